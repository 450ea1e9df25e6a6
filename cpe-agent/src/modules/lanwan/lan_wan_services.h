// Stand-in for what the agent's LAN and WAN module offers the platform layer: the mobile
// device's serial and token and its LAN hook. Replaced when that
// module lands.
#ifndef QN_LAN_WAN_SERVICES_H
#define QN_LAN_WAN_SERVICES_H

#include <stddef.h>

#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpFilter.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// The device's serial and login token from the agent's start parameters. -22 for none; 0 and
// no change for an empty text; -75 when longer than 255 (serial) or 127 (token) characters,
// the head that fits then being stored; else 0.
int QN_SetMobileDevSn(const char *Sn);
int QN_SetMobileDevToken(const char *Token);
// The stored texts (empty before any set); valid for the life of the process.
const char *QN_GetMobileDevSn(void);
const char *QN_GetMobileDevToken(void);

void QN_AgentSetLinuxLanOps(void);
BOOL QN_AgentLinuxLanOpsInstalled(void);

int QN_AgentLanInit(void);
// Replays of the stored LANs and sets at start: 0 or the last failure.
int QN_AgentLanPersistentConfRecovery(void);
int QN_AgentIpsetPersistentConfRecovery(void);
void QN_AgentLanExit(void);
// The peer-site module with its "PeerSubnet" thread.
int QN_SiteSubnetInit(void);
void QN_SiteSubnetRelease(void);
void QN_DumpPeerSiteInfo(void);
// Removes the VPN's longest-prefix entries of one policy id; none there counts as success.
int QN_LPMPolicyDelByPolicyId(uint32_t VpnId, uint32_t PolicyId);
// -22 without a message, -11 before the module started.
int QN_DumpPeerSiteInfoToFlexMsg(QN_FLEXIBLE_MSG *FlexMsg);

// Hands the core its LAN and WAN hooks: the mobile serial and token, the start-up replay.
void QN_LanWanServicesRegister(void);

#endif
