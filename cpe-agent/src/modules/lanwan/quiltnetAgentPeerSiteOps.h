// The site-subnet steps that change peer sites. The ASync halves run on the producers' threads
// and only queue work; every other step runs on the "PeerSubnet" worker under the peer-site lock
// (names ending in _NL, and the steps the text says so of, expect the caller to hold it).
#ifndef QN_AGENT_PEER_SITE_OPS_H
#define QN_AGENT_PEER_SITE_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

// ---- Route tables: reassembly, versions, requests. ----
typedef enum _QN_PEER_SITE_DEFRAG_STATUS {
    QN_PEER_SITE_DEFRAG_SUCCESS = 0,
    QN_PEER_SITE_DEFRAG_CONTINUE = 1,
    QN_PEER_SITE_DEFRAG_DUP_DROP = 2,
    QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP = 3,
    QN_PEER_SITE_DEFRAG_INVALID_MSG_TYPE_DROP = 4,
    QN_PEER_SITE_DEFRAG_INVALID_TIMESTAMP_DROP = 5,
    QN_PEER_SITE_DEFRAG_REBUILD_FAILED = 6,
    QN_PEER_SITE_DEFRAG_CLONE_FAILED_DROP = 7,
    QN_PEER_SITE_DEFRAG_MAX = 8,
} QN_PEER_SITE_DEFRAG_STATUS;

typedef enum _QN_DYNRT_REQUEST_REASON {
    QN_DYNRT_REQUEST_REASON_POLICY_UPDATE = 0,
    QN_DYNRT_REQUEST_REASON_MSG_OUT_ORDER = 1,
    QN_DYNRT_REQUEST_REASON_SYN_VERSION = 2,
    QN_DYNRT_REQUEST_REASON_MAX = 3,
} QN_DYNRT_REQUEST_REASON;

#define QN_MSG_TYPE_ROUTE_REQUEST 439
#define QN_MSG_TYPE_PEER_SITE_POLICY_STATE 473
#define QN_MSG_TYPE_SITE_IPSET_REQUEST 475
#define QN_MSG_TYPE_SYN_DYNROUTE_VERSION 619
#define QN_MSG_TYPE_ALARM_REPORT 679

int QN_PeerSiteSubnetAllReplyASync(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
int QN_PeerSiteSubnetAllReplySResetASync(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
int QN_PeerSiteSubnetUpdate(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
int QN_PeerSiteSubnetRetry(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
int _QN_PeerSiteSubnetAllReplyFragProcess(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
int _QN_PeerSiteSubnetUpdateFragProcess(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
QN_PEER_SITE_DEFRAG_STATUS _QN_PeerSiteDefrag(QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo,
                                              QN_SITE_SUBNET_PEERSUBNET_CONF *Conf, uint16_t FrameType);
int _QN_PeerSiteFragRebuild(QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo, QN_SITE_SUBNET_PEERSUBNET_CONF *Conf,
                            uint16_t FrameType);

int _QN_PeerSiteSubnetVersionProcess(BOOL AllReply, QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                     QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo, BOOL *IsNeedRequest);
int _QN_PeerSiteAllSubnetRequest(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PortId,
                                 BOOL IsStaticRt, uint64_t IpsetVersion, uint32_t RequestReason);

// ---- Applying complete tables. ----
int _QN_PeerSiteSubnetUpdateFromFrag(QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                     QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo);
int _QN_PeerSubnetAllReplyProcessFromFragInfo(QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                              QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo);
BOOL _QN_PeerSubnetDelCheckIfSubnetExistOnOtherLan(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                                                   uint32_t PortId, const QN_CONF_IP_MASK *Prefix, BOOL IsStaticRt);
// The difference between the port's controller set and its LAN set of that kind.
int _QN_PeerSiteDiffIpset(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PortId, QN_LIST_HEAD *Head1,
                          QN_LIST_HEAD *Head2, BOOL IsStaticRt);
int _QN_PeerSubnetDelFromList(QN_LIST_HEAD *List, uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                              uint32_t PortId, uint32_t PolicyId, BOOL IsStaticRt);

// ---- Route-version synchronisation. ----
void _QN_SynVerInfoReset(void);
void QN_SiteSubnetSynVerReport(void);
BOOL _QN_IsNeedSendSynVerMsg(void);
int _QN_SynVerMsgReport(void);
int QN_SiteSubnetSynVerReply(SynDynRouteVersionC2O *Ver);
// Hands one entry of the controller's version notice to the peer-subnet worker.
void QN_PeerSubnetSynVerReplyProcessASync(uint32_t VpnId, uint8_t PortType, uint32_t PortId,
                                          const DynRouteVersion *Ver);
int QN_PeerSubnetSynVerReplyProcessSync(QN_SITE_PEERSUBNET_VER_REPLY *Reply);
uint32_t QN_SynVerMsgCntGet(void);
uint64_t QN_SynVerLocalTimestampGet(void);

// ---- Reachability and policy state. ----
uint32_t QN_IsZoneNeedTreatUnAvailable(uint32_t ZoneId);
BOOL _QN_CheckIsAllUnavailable(QN_PEER_SITE_ENTRY *Site);
int QN_DealwithPeerHostUnAvailableASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_DealwithPeerSitePolicyAvailableASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_DealwithPeerHostUnAvailableSync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_DealwithPeerSitePolicyAvailableSync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_DealwithPeerSitePolicyAvailableStateToOrch(BOOL Available, uint32_t PolicyId);
int32_t QN_PeerSiteUnreachableInfoConfASync(CpeUnreachableInfo *Item);
int QN_PeerSiteUnreachableInfoConfSync(QN_SITE_UNREACHABLE_INFO_CONF *Conf);
int QN_DealRouteWithTimeout(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t IsNeedReport);
// The unconditional form: the site's LPM entries go first, then it becomes unreachable.
int QN_DealLPMAndRoutewithTimeout(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t IsNeedReport);
// Reachability comes back only through a valid policy: this does nothing.
int QN_DealwithPeerHostReachable(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
// The first site of the VPN whose policies hold PolicyId (lock held), or null.
QN_PEER_SITE_ENTRY *_QN_PeerSiteListLookupByPolicyId(uint32_t VpnId, uint32_t PolicyId);
void QN_PeerSiteCheckTimeoutCallback(void);
void _QN_PeerSiteLanIpsetPersistDestroy(QN_PEER_SITE_ENTRY *Site);

// ---- Site-subnet policies. ----
int QN_SiteSubnetPolicyAddASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsPolicyInvalid,
                                BOOL RevalFlag, BOOL IsTransitPolicy, const PolicyMatch *Match, BOOL IsDropPolicy);
int QN_SiteSubnetPolicyDelASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_SiteSubnetPolicyAddSync(QN_SITE_SUBNET_POLICY_CONF *Conf);
int QN_SiteSubnetPolicyDelSync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_PeerSiteRetry(QN_SITE_SUBNET_POLICY_CONF *Conf);
int _QN_PeerSiteReAddLPMAndRoute(QN_PEER_SITE_ENTRY *Site, BOOL IsAddRoute, BOOL IsAddLPM);
int _QN_PeerSiteReachablePolicyProcess(QN_SITE_SUBNET_POLICY_CONF *Conf);

// ---- Full configuration, recovery, login, interval, backup. ----
void QN_SiteSubnetFullConfStartASync(void);
void QN_SiteSubnetFullConfEndASync(void);
void QN_SiteSubnetFullConfStartSync(void);
void QN_SiteSubnetFullConfEndSync(void);
int QN_RecoverPeerSiteEntry(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PolicyId);
int QN_RecoverPeerSiteIntfEntry(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId,
                                uint32_t *PolicyId);
void QN_PeerSiteClearDiffFlag(void);
int32_t QN_RouteSyncIntervalConf(RouteSyncInterval *Conf);
uint32_t QN_RouteSyncIntervalGet(void);
void QN_PeerNetPersistentBackUpASync(void);
void QN_PeerNetPersistentBackUpSync(void);

// Hands the core the site-subnet policy entry points (g_AgentCoreHooks).
void QN_SiteSubnetServicesRegister(void);

#endif
