// IP neighbours and bridge forwarding entries: one kernel neighbour message as a notify record
// (for the netlink monitor), a dump of every bridge forwarding entry to a callback, and the MAC
// address of one IP neighbour on one interface.
#ifndef QN_RTC_NEIGHBOR_H
#define QN_RTC_NEIGHBOR_H

#include <linux/netlink.h>
#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/common/qn_conf_netio.h"

struct nl_msg;

typedef struct _QN_RTC_NEIGHBOR_CONF {
    QN_CONF_IP_MASK Ip; // IPv4 in host order, IPv6 in network order
    uint8_t Mac[6];     // the answer; cleared by the caller
    char IfName[QN_CONF_IF_NAME_LEN];
} QN_RTC_NEIGHBOR_CONF;

typedef struct _QN_RTC_FDB_CALLBACK_WITH_ARG {
    NotifyCallback Callback;
    void *Arg;
} QN_RTC_FDB_CALLBACK_WITH_ARG;

// MsgHdr: one neighbour message whose nlmsg_len bytes are readable. 0; -22 for a message that
// is not a bridge forwarding entry (or an IP neighbour) of the kinds reported, or whose
// attributes are malformed; or the translated libnl error.
int QN_RTCFdbConvertNlMsgToNotifyInfo(struct nlmsghdr *MsgHdr, QN_FDB_NOTIFY *FdbNotify);
int QN_RTCNeighborConvertNlMsgToNotifyInfo(struct nlmsghdr *MsgHdr, QN_NEIGHBOR_NOTIFY *NeighborNotify);
// Hands every bridge forwarding entry of the kernel to Callback: 0 or a negative code.
int QN_RTCFdbGetAll(uint32_t VpnId, NotifyCallback Callback, void *Arg);
// 0 with the MAC of Ip on IfName in Mac; -2 when there is none; -22 for a null record.
int QN_RTCNeighborGet(uint32_t VpnId, QN_RTC_NEIGHBOR_CONF *NeighborConf);

int _QN_RTCFdbParseCallback(struct nl_msg *Msg, void *Arg);
void _QN_NeighborGetByNetlinkCallback(const struct nlmsghdr *Msg, void *Arg);

#endif
