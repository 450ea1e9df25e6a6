// Stand-in for what the agent's LAN and WAN module offers the platform layer: the mobile
// device's serial and token and its LAN hook. Replaced when that
// module lands.
#ifndef QN_LAN_WAN_SERVICES_H
#define QN_LAN_WAN_SERVICES_H

#include <stddef.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

#define QN_MOBILE_DEV_SN_LEN 256
#define QN_MOBILE_DEV_TOKEN_LEN 128

// -22 for none; -75 when longer than 255 (serial) or 127 (token) characters; else 0.
int QN_SetMobileDevSn(const char *Sn);
int QN_SetMobileDevToken(const char *Token);
// Copies of what is stored (for the modules that read them, and for tests).
void QN_GetMobileDevSn(char *Out, size_t Size);
void QN_GetMobileDevToken(char *Out, size_t Size);

void QN_AgentSetLinuxLanOps(void);
BOOL QN_AgentLinuxLanOpsInstalled(void);

#endif
