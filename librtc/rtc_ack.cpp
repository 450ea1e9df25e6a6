#include "librtc/rtc_ack.h"

#include "librtc/rtc_full_config.h"

QN_RTC_ACK_ACTION QN_RtcAckDecide(const QN_CONF_ACK *Ack)
{
    const BOOL isUpdate = (Ack->Flags & QN_CONF_ACK_IS_UPDATE) != 0;
    const BOOL oldP = (Ack->Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0;
    const BOOL newP = (Ack->Flags & QN_CONF_ACK_NEW_PERSISTENT) != 0;
    if (isUpdate && !QN_IsFullConfig()) {
        if (!oldP && newP)
            return QN_RTC_ACK_ADD;
        if (oldP && !newP)
            return QN_RTC_ACK_DELETE;
        if (oldP && newP)
            return QN_RTC_ACK_UPDATE;
        return QN_RTC_ACK_NOTHING;
    }
    return newP ? QN_RTC_ACK_ADD : QN_RTC_ACK_NOTHING;
}
