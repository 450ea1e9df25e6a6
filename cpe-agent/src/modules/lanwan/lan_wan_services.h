// Stand-in for what the agent's LAN and WAN module offers the platform layer: the mobile
// device's serial and token and its LAN hook. Replaced when that
// module lands.
#ifndef QN_LAN_WAN_SERVICES_H
#define QN_LAN_WAN_SERVICES_H

#include <stddef.h>

#include "cpe-agent/src/core/agent_registry.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// -22 for none; -75 when longer than 255 (serial) or 127 (token) characters; else 0.
int QN_SetMobileDevSn(const char *Sn);
int QN_SetMobileDevToken(const char *Token);
// Copies of what is stored (for the modules that read them, and for tests).
void QN_GetMobileDevSn(char *Out, size_t Size);
void QN_GetMobileDevToken(char *Out, size_t Size);

void QN_AgentSetLinuxLanOps(void);
BOOL QN_AgentLinuxLanOpsInstalled(void);

// Reads filterConfig.conf as JSON (the filters themselves are not applied yet): 0, -22 when the
// file is missing or not a JSON object.
int QN_AgentIpFilterConfig(void);
int QN_AgentLanInit(void);
// Replays of the stored LANs and sets at start: 0 or the last failure.
int QN_AgentLanPersistentConfRecovery(void);
int QN_AgentIpsetPersistentConfRecovery(void);
void QN_AgentLanExit(void);
// The peer-site module with its "PeerSubnet" thread.
int QN_SiteSubnetInit(void);
void QN_SiteSubnetRelease(void);
void QN_DumpPeerSiteInfo(void);
// -22 without a message, -11 before the module started.
int QN_DumpPeerSiteInfoToFlexMsg(QN_FLEXIBLE_MSG *FlexMsg);

// Hands the core its LAN and WAN hooks: the mobile serial and token, the start-up replay.
void QN_LanWanServicesRegister(void);

#endif
