// What the datapath's acknowledgement of an add means for the stored copy of the object, the
// same for every persistable kind (shapers, rate limits, ...).
#ifndef QN_CONF_ACK_STORE_H
#define QN_CONF_ACK_STORE_H

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_CONF_STORE_ACTION {
    QN_CONF_STORE_NONE = 0,
    QN_CONF_STORE_ADD = 1,
    QN_CONF_STORE_DEL = 2,
    QN_CONF_STORE_UPDATE = 3,
} QN_CONF_STORE_ACTION;

// An update outside a full configuration follows the change of the persistent mark; a new
// object, or any object while a full configuration runs, is stored when its new mark is set.
QN_CONF_STORE_ACTION QN_ConfAckStoreAction(const QN_CONF_ACK *Ack, BOOL FullConfig);

#endif
