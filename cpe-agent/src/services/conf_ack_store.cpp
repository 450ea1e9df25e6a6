#include "cpe-agent/src/services/conf_ack_store.h"

QN_CONF_STORE_ACTION QN_ConfAckStoreAction(const QN_CONF_ACK *Ack, BOOL FullConfig)
{
    const bool update = (Ack->Flags & QN_CONF_ACK_IS_UPDATE) != 0;
    const bool oldP = (Ack->Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0;
    const bool newP = (Ack->Flags & QN_CONF_ACK_NEW_PERSISTENT) != 0;
    if (update && !FullConfig) {
        if (oldP != newP)
            return newP ? QN_CONF_STORE_ADD : QN_CONF_STORE_DEL;
        return newP ? QN_CONF_STORE_UPDATE : QN_CONF_STORE_NONE;
    }
    return newP ? QN_CONF_STORE_ADD : QN_CONF_STORE_NONE;
}
