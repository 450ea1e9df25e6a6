// Interface, LAN and WAN records pushed to the datapath (IMC module NETIO).
#ifndef QN_RTC_NETIO_H
#define QN_RTC_NETIO_H

#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

// The agent's LAN record: the datapath's part first; the LAN module's own state follows.
typedef struct _QN_RTC_NETIO_CONF_LAN {
    QN_CONF_LAN DpLanConf;
    void *RtcLanConf;
    char *LanPbMsgStr;
} QN_RTC_NETIO_CONF_LAN;

int QN_RtcNetioInterfaceAdd(const QN_CONF_IF *Inf);
// -75 for a name of 16 characters or more; -2 when the datapath holds no such interface.
int QN_RtcNetioInterfaceGet(const char *IfName, QN_CONF_IF *OutIfConf);
int QN_RtcNetioLanAdd(const QN_RTC_NETIO_CONF_LAN *Lan, BOOL IsHistoryPersistentFlag);
int QN_RtcNetioWanAdd(QN_CONF_WAN *Wan, BOOL IsHistoryPersistent);
// TRUE when the datapath holds the WAN (low 8 bits of Wanid) and its shaper is not 0; else
// FALSE with a warning naming the reason.
BOOL QN_RtcNetioWanIsValidForConnection(uint32_t Wanid);

#endif
