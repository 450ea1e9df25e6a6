// The feature handlers that the configuration dispatcher calls for modules built elsewhere (LAN
// and WAN, rules, access names, probes, the tunnel service, key
// information, audit reports). Each returns 0 or a negative errno value; the
// dispatcher turns a failure into the task's positive reply code.
#ifndef QN_CONFIGURE_HANDLERS_H
#define QN_CONFIGURE_HANDLERS_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

// LAN handlers may write an error text (at most *ErrMsgLen bytes) for the reply's envelope.
int32_t QN_ConfigAddLan(LanItem *Item, char *ErrorMsg, size_t *ErrMsgLen);
int32_t QN_ConfigDelLan(LanItem *Item, char *ErrorMsg, size_t *ErrMsgLen);
int32_t QN_ConfigWanV2(uint32_t Method, WanItem **List, size_t Count);
int32_t QN_ConfigSnat(SnatItem *Item, uint32_t Method);
int32_t QN_ConfigDnat(DnatItem *Item, uint32_t Method);
int32_t QN_ConfigPolicy(PolicyItem *Item, uint32_t Method);
int32_t QN_ConfigAccessUnit(size_t Count, AccessUnitItem **List, uint32_t Method);
// Queues the whole task for the message worker and returns at once.
int32_t QN_ProbeTaskSchedule(BaseConfigureO2C *Task);
int32_t QN_PeerSiteUnreachableInfoConfASync(CpeUnreachableInfo *Item);
int32_t QN_ConfigNatAlg(NatSwitchItem *Item);
int32_t QN_ConfigDnsPolicy(DnsPolicyItem *Item, uint32_t Method);
// The tunnel service's handlers (categories 45 and 46) are in tunnel_service.h.
int32_t QN_ConfigClientTrafficSetting(MobileTrafficObject *Item);
int32_t QN_ConfigClientTunnelSetting(EnableVPN *Item);
int32_t QN_RouteSyncIntervalConf(RouteSyncInterval *Item);
int32_t QN_AddValidatedIpset(ValidatedIpItem *Item);
int32_t QN_DelValidatedIpset(ValidatedIpItem *Item);
int32_t QN_SetLanTrustValidationEnabled(BOOL Enable);
int32_t QNCtrl_PolicyProbeConfig(PolicyProbeConf *Item);
int32_t QN_ConfigSiteIpSet(SiteIpset *Item);
int32_t QNCtrl_KMKeyInfoConfig(KMKeyInfo *Item);
int32_t QN_AgentAuditReportConfig(AuditReportConfig *Item);

// Registers the categories of these handlers with the configuration dispatcher
// (configure_categories.cpp).
void QN_ConfigureHandlersRegister(void);

#endif
