// The agent's peer sites: for every other site of the overlay that this device reaches through
// site-to-site policies, the policies that lead to it and, per LAN port, the state of its dynamic
// and static route tables (versions, flags, the fragments of a table being received). The
// prefixes themselves live in the datapath's peer LAN sets and the VPN's longest-prefix policy
// set; this model keeps only what decides when and how they change. One recursive lock guards
// all of it; nearly every change runs on the "PeerSubnet" worker.
#ifndef QN_AGENT_PEER_SITE_H
#define QN_AGENT_PEER_SITE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

typedef uint64_t QN_TIME_T;

// Frame types of the controller's route tables.
#define QN_MSG_ORCH_DYNROUTE 31
#define QN_MSG_ORCH_DYNROUTE_ALL 37
#define QN_MSG_ORCH_DYNROUTE_ALL_SRESET 39

// Failed applications a new reassembly may still retry.
#define QN_PEER_SITE_FRAG_RETRY_MAX 5
// Seconds of the wait for the controller's unreachable notice, and between retries of failed
// longest-prefix or publish steps.
#define QN_PEER_SITE_WAIT_TIMEOUT_SECS 30
#define QN_PEER_SITE_RETRY_SECS 30

typedef struct _QN_PEER_SITE_ROUTE_ITEM {
    uint32_t Method; // 2 adds the prefix; anything else removes it
    QN_CONF_IP_MASK Addrs;
} QN_PEER_SITE_ROUTE_ITEM;

typedef struct _QN_PEER_SITE_FRAG_TABLE {
    size_t RouteCnt;
    QN_PEER_SITE_ROUTE_ITEM Items[];
} QN_PEER_SITE_FRAG_TABLE;

typedef struct _QN_PEER_SITE_FRAG_INFO {
    BOOL IsStaticRt;
    uint8_t RetryOptCount;
    uint16_t RouteMsgType;
    uint32_t TotalFragCnt;
    uint32_t RecvFragCnt;
    uint64_t IpsetVersion;
    uint64_t LastIpsetVer;
    QN_PEER_SITE_FRAG_TABLE **FragTable; // TotalFragCnt slots
} QN_PEER_SITE_FRAG_INFO;

typedef struct _QN_PEER_SITE_ROUTE_VERSION_INFO {
    BOOL IsNeedDiff;
    BOOL IsStaticRt;
    uint16_t LastRouteMsgType;
    uint64_t LastRecvIpsetVersion;
    uint64_t LastRecvTime; // monotonic seconds of the last accepted table; 0 never
    uint64_t IpsetVersion;
    uint64_t LastIpsetVer;
    QN_PEER_SITE_FRAG_INFO *FragInfo;
} QN_PEER_SITE_ROUTE_VERSION_INFO;

typedef struct _QN_PEER_SITE_DYNRT_INTF_ENTRY {
    BOOL IsNeedDel;
    uint8_t PortType;
    uint32_t PortId;
    QN_PEER_SITE_ROUTE_VERSION_INFO dynRouteInfo;
    QN_PEER_SITE_ROUTE_VERSION_INFO staticRouteInfo;
    QN_LIST_HEAD List;
} QN_PEER_SITE_DYNRT_INTF_ENTRY;

typedef struct _QN_PEER_SITE_POLICY_ENTRY {
    BOOL IsInvalid;
    BOOL IsNeedDel;
    BOOL IsDrop;
    BOOL IsTransit;
    BOOL IsUnavailable;
    uint8_t ZoneId;
    uint32_t PolicyId;
    QN_LIST_HEAD List;
} QN_PEER_SITE_POLICY_ENTRY;

typedef struct _QN_PEER_SITE_ENTRY {
    BOOL IsUnreachable;
    BOOL IsRecvUnAvailable;
    BOOL IsWaitTimeout;
    BOOL IsNeedDel;
    BOOL IsPublishRoute;
    BOOL IsPublishRouteFail;
    BOOL IsSetLPMFail;
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t ClientId;
    uint32_t PolicyId; // the zone-5 policy whose id marks the site's longest-prefix entries
    QN_TIME_T WaitPolicyTimeout;
    QN_TIME_T RetryTimeout;
    QN_LIST_HEAD PolicyListHead;
    QN_LIST_HEAD IntfListHead;
    QN_LIST_HEAD List;
} QN_PEER_SITE_ENTRY;

typedef struct _QN_SITE_SUBNET_FRAGMSGINFO_CONF {
    uint32_t Seq;
    uint32_t TotalFragCnt;
    uint32_t StartOffset;
    uint32_t EndOffset;
    uint32_t TotalItemCnt;
} QN_SITE_SUBNET_FRAGMSGINFO_CONF;

typedef struct _QN_SITE_SUBNET_PEERSUBNET_CONF {
    BOOL PersistentFlag;
    BOOL HistoryPersistent;
    BOOL IsStaticRt;
    uint8_t PortType;
    uint32_t CustomerId;
    uint32_t ClientId;
    uint32_t PortId;
    uint32_t VpnId;
    uint64_t IpsetVersion;
    uint64_t LastIpsetVer;
    QN_SITE_SUBNET_FRAGMSGINFO_CONF FragMsgInfo;
    QN_PEER_SITE_FRAG_TABLE *Table; // taken over (and set to null) when the fragment is stored
} QN_SITE_SUBNET_PEERSUBNET_CONF;

typedef struct _QN_SITE_SUBNET_PORT_IPSET_CONF {
    uint8_t PortType;
    uint32_t PortId;
    uint64_t DynIpsetVersion;
    uint64_t StaticIpsetVersion;
} QN_SITE_SUBNET_PORT_IPSET_CONF;

typedef struct _QN_SITE_SUBNET_POLICY_CONF {
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t ClientId;
    uint32_t PolicyId;
    uint8_t ZoneId;
    BOOL IsInvalid;
    BOOL RevalFlag;
    BOOL IsTransit;
    BOOL IsDrop;
    size_t PortNum;
    QN_SITE_SUBNET_PORT_IPSET_CONF *PortVersion; // PortNum entries, in the same allocation as the record
} QN_SITE_SUBNET_POLICY_CONF;

typedef struct _QN_SITE_UNREACHABLE_INFO_CONF {
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t ClientId;
    BOOL IsClear;
} QN_SITE_UNREACHABLE_INFO_CONF;

typedef struct _QN_SITE_PEERSUBNET_VER_REPLY {
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t ClientId;
    uint32_t PortId;
    uint8_t PortType;
    BOOL HasStaticVer;
    BOOL HasTimeStamp;
    uint64_t StaticVer;
    uint64_t TimeStamp;
} QN_SITE_PEERSUBNET_VER_REPLY;

typedef struct _QN_SYN_VER_INFO_ {
    uint32_t CurSchedCnt;
    uint32_t MaxSchedCnt;
    uint32_t SendMsgCnt;
    uint64_t MaxLocalTimestamp;
} QN_SYN_VER_INFO;

typedef struct _QN_SYN_VER_INTERVAL_ {
    uint64_t LastSendSec; // monotonic seconds of the last report
    uint32_t CurrentIntervalSec;
    uint32_t MaxIntervalSec;
} QN_SYN_VER_INTERVAL;

typedef struct _QN_RTC_LIST_WITH_LOCK {
    QN_LIST_HEAD Head;
    std::recursive_mutex Lock;
} QN_RTC_LIST_WITH_LOCK;

// ---- Module state (owned by quiltnetAgentPeerSite.cpp). ----
extern QN_RTC_LIST_WITH_LOCK s_PeerSiteHead;
extern uint32_t s_PeerSiteCount;
// Read by the command-line thread while start and stop write it.
extern std::atomic<BOOL> s_SiteSubnetInitialized;
extern QN_SYN_VER_INFO gs_SynVerInfo;
extern QN_SYN_VER_INTERVAL gs_SynVerInterval;

// The clocks the module reads: milliseconds of the raw monotonic clock and wall-clock seconds.
// Tests put controlled clocks in their place; null restores the real ones.
typedef uint64_t (*QN_PEER_SITE_CLOCK_FUNC)(void);
void QN_PeerSiteSetClocks(QN_PEER_SITE_CLOCK_FUNC MonoMs, QN_PEER_SITE_CLOCK_FUNC WallSecs);
uint64_t QN_PeerSiteNowMs(void);
// Seconds of the monotonic clock: what durations are measured in, whatever the wall clock does.
uint64_t QN_PeerSiteNowSecs(void);
// Wall-clock seconds; 0 when the clock cannot be read.
uint64_t QN_CurrentTimeAsSecond(void);

// ---- Records. ----
QN_PEER_SITE_ENTRY *_QN_PeerSiteEntryAlloc(void);
void _QN_PeerSiteEntryFree(QN_PEER_SITE_ENTRY *Site);
QN_PEER_SITE_ENTRY *_QN_PeerSiteListLookup(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId);
void _QN_PeerSiteEntryRelease(QN_PEER_SITE_ENTRY *Site);
void QN_PeerSiteListRelease(void);
// Appends a site allocated by the caller and counts it (lock held).
void _QN_PeerSiteListAdd_NL(QN_PEER_SITE_ENTRY *Site);

QN_PEER_SITE_DYNRT_INTF_ENTRY *_QN_PeerSiteDynRtIntfEntryAlloc(void);
void _QN_PeerSiteDynRtIntfEntryFree(QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf);
QN_PEER_SITE_DYNRT_INTF_ENTRY *_QN_PeerSiteDynRtIntfListLookup(QN_LIST_HEAD *Head, uint8_t PortType, uint32_t PortId);
void _QN_PeerSiteDynRtIntfListRelease(QN_LIST_HEAD *Head);
void _QN_PeerSiteDynRtIntfClearDiffFlag(QN_LIST_HEAD *Head);
void _QN_PeerSiteDynRtIntfClearDiffFlagByPort(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint8_t PortType,
                                              uint32_t PortId);
void _QN_PeerSiteDynRtIntfClearDiffFlagByPeerId(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId);

QN_PEER_SITE_POLICY_ENTRY *_QN_PeerSitePolicyEntryAlloc(void);
void _QN_PeerSitePolicyEntryFree(QN_PEER_SITE_POLICY_ENTRY *Policy);
QN_PEER_SITE_POLICY_ENTRY *_QN_PeerSitePolicyListLookup(QN_LIST_HEAD *Head, uint32_t PolicyId);
void _QN_PeerSitePolicyListRelease(QN_LIST_HEAD *Head);
// Adds the policy from the spare (*Spare becomes null when used) or refreshes the entry that
// holds the id (its zone stays); either way the flags are set and the marks cleared.
void _QN_PeerSitePolicyListAddPolicy(QN_LIST_HEAD *Head, QN_PEER_SITE_POLICY_ENTRY **Spare, uint32_t PolicyId,
                                     uint8_t ZoneId, BOOL IsDrop, BOOL IsTransit, BOOL IsInvalid);
void _QN_PolicyListDelByPolicyId_NL(QN_LIST_HEAD *Head, uint32_t PolicyId);
// Takes the policy out of the first site that holds it; a site left without policies is
// removed with its stored LAN sets and its super set.
void _QN_PeerSitePolicyListDelByPolicyId(uint32_t PolicyId);
void _QN_PeerSiteUpdateAndDealPolicyStatus_NL(QN_PEER_SITE_ENTRY *Site);
void _QN_PeerSiteSubnetIpsetFlushAll(QN_PEER_SITE_ENTRY *Site);

QN_PEER_SITE_FRAG_INFO *_QN_PeerSiteFragInfoAlloc(uint32_t TotalFragCnt);
void _QN_PeerSiteFragInfoRelease(QN_PEER_SITE_FRAG_INFO *FragInfo);
// Frees a fragment table (null is fine).
void QN_PeerSiteFragTableFree(QN_PEER_SITE_FRAG_TABLE *Table);
// A zeroed table with room for Count items (RouteCnt 0); null when memory is short.
QN_PEER_SITE_FRAG_TABLE *QN_PeerSiteFragTableAlloc(size_t Count);

// The route info of a port for the table kind.
static inline QN_PEER_SITE_ROUTE_VERSION_INFO *QN_PeerSiteRouteInfo(QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                                                    BOOL IsStaticRt)
{
    return IsStaticRt ? &Intf->staticRouteInfo : &Intf->dynRouteInfo;
}

// ---- Start, stop and dumps. ----
int QN_SiteSubnetInit(void);
void QN_SiteSubnetRelease(void);
void QN_DumpPeerSiteInfo(void);
int QN_DumpPeerSiteInfoToFlexMsg(QN_FLEXIBLE_MSG *Buf);

#endif
