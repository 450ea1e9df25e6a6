// Stand-in for what the agent's LAN and WAN module offers the platform layer: the mobile
// device's serial and token, its LAN hook, and the agent-side LAN record. Replaced when that
// module lands.
#ifndef QN_LAN_WAN_SERVICES_H
#define QN_LAN_WAN_SERVICES_H

#include <stddef.h>

#include "qn_conf_netio.h"
#include "qn_types.h"

#define QN_MOBILE_DEV_SN_LEN 256
#define QN_MOBILE_DEV_TOKEN_LEN 128

// The agent's LAN record: the datapath's part first; the LAN module's own state follows.
typedef struct _QN_RTC_NETIO_CONF_LAN {
    QN_CONF_LAN DpLanConf;
    void *RtcLanConf;
    char *LanPbMsgStr;
} QN_RTC_NETIO_CONF_LAN;

// -22 for none; -75 when longer than 255 (serial) or 127 (token) characters; else 0.
int QN_SetMobileDevSn(const char *Sn);
int QN_SetMobileDevToken(const char *Token);
// Copies of what is stored (for the modules that read them, and for tests).
void QN_GetMobileDevSn(char *Out, size_t Size);
void QN_GetMobileDevToken(char *Out, size_t Size);

void QN_AgentSetLinuxLanOps(void);
BOOL QN_AgentLinuxLanOpsInstalled(void);

#endif
