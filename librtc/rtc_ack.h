// What the stored copy of an object does after the datapath acknowledged its add: the one
// decision that links, link addresses, LANs, WANs and the other persistable objects share.
#ifndef QN_RTC_ACK_H
#define QN_RTC_ACK_H

#include "tessel/include/dpconf/qn_conf_records.h"

typedef enum _QN_RTC_ACK_ACTION {
    QN_RTC_ACK_NOTHING = 0,
    QN_RTC_ACK_ADD = 1,
    QN_RTC_ACK_UPDATE = 2,
    QN_RTC_ACK_DELETE = 3,
} QN_RTC_ACK_ACTION;

// A replacement outside a full configuration follows the old and new persistent flags (0 1
// add, 1 0 delete, 1 1 update, 0 0 nothing); anything else adds when the new object is
// persistent. The full-configuration flag is read only for a replacement.
QN_RTC_ACK_ACTION QN_RtcAckDecide(const QN_CONF_ACK *Ack);

// Runs the store operation the decision names: its result, or Result when none runs.
template <typename Add, typename Update, typename Del>
int QN_RtcAckApply(const QN_CONF_ACK *Ack, int Result, Add AddStore, Update UpdateStore, Del DelStore)
{
    switch (QN_RtcAckDecide(Ack)) {
    case QN_RTC_ACK_ADD:
        return AddStore();
    case QN_RTC_ACK_UPDATE:
        return UpdateStore();
    case QN_RTC_ACK_DELETE:
        return DelStore();
    default:
        return Result;
    }
}

#endif
