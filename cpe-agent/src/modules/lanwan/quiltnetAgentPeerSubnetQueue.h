// The peer-subnet work queue and its worker "PeerSubnet": every change to peer sites (route
// tables, site policies, reachability notices, version replies) is turned by its producer into
// one work item and applied later, one at a time, on the worker. Waiting route tables of the same
// port are de-duplicated; at most 100001 items wait. The worker tests the list and waits under
// one mutex, so a wake-up is never lost; it still wakes at least once a second for its periodic
// steps (route-version report, peer-site time-outs).
#ifndef QN_AGENT_PEER_SUBNET_QUEUE_H
#define QN_AGENT_PEER_SUBNET_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

typedef enum _QN_PEERSUBNET_MSG_E {
    QN_PEERSUBNET_MSG_DYNROUTE_ALL_SRESET = 0,
    QN_PEERSUBNET_MSG_DYNROUTE_ALL = 1,
    QN_PEERSUBNET_MSG_DYNROUTE = 2,
    QN_PEERSUBNET_MSG_POLICY_ADD = 3,
    QN_PEERSUBNET_MSG_POLICY_DEL = 4,
    QN_PEERSUBNET_MSG_FULL_CONF_START = 5,
    QN_PEERSUBNET_MSG_FULL_CONF_END = 6,
    QN_PEERSUBNET_MSG_POLICY_UNAVAILABLE = 7,
    QN_PEERSUBNET_MSG_SITE_UNREACHABLE = 8,
    QN_PEERSUBNET_MSG_SITE_BACKUP = 9,
    QN_PEERSUBNET_MSG_SITE_DUMMY_WAN_UP = 10,
    QN_PEERSUBNET_MSG_POLICY_AVAILABLE = 11,
    QN_PEERSUBNET_MSG_DYNROUTE_RETRY = 12,
    QN_PEERSUBNET_MSG_SITE_RETRY = 13,
    QN_PEERSUBNET_MSG_SYN_VER_REPLY_PROCESS = 14,
    QN_PEERSUBNET_MSG_MAX = 15,
} QN_PEERSUBNET_MSG;

// Items may wait while at most this many already wait.
#define QN_PEERSUBNET_QUEUE_MAX 100000u
// The worker's longest wait for an item.
#define QN_PEERSUBNET_FETCH_TIMEOUT_MS 1000u

typedef struct _QN_PEERSUBNET_QUEUE_NODE {
    QN_LIST_HEAD List;
    uint32_t MsgType;
    uint32_t MsgId;
    union {
        QN_SITE_SUBNET_PEERSUBNET_CONF RtConf;
        QN_SITE_SUBNET_POLICY_CONF PolicyConf;
        QN_SITE_UNREACHABLE_INFO_CONF UnreachInfoConf;
        QN_SITE_PEERSUBNET_VER_REPLY SynVerReply;
        uint32_t VpnId;
    };
} QN_PEERSUBNET_QUEUE_NODE;

int QN_InitPeerSubnetQueue(void);
void QN_ReleasePeerSubnetQueue(void);
// The queue without its worker, for tests that fetch and process items themselves.
int _QN_InitPeerSubnetQueueWithoutWorker(void);
// Moves every waiting item to OutList (an initialised empty head) and reports their number;
// -22 when the queue is not started.
int QN_PeerSubnetQueuePopAll(QN_LIST_HEAD *OutList, size_t *Num);
size_t QN_PeerSubnetQueueSize(void);
BOOL QN_PeerSubnetQueueInited(void);

// The route table into a work record whose Table is allocated (one item per table entry);
// -22 for a port type other than 1 or an unreadable prefix.
int _QN_PeerSubnetProtobuf2Conf(const RouteTable *Rt, QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);

// Inserts: 0 when queued or discarded (a full queue), -12 when memory is short, -22 when the
// queue is not started (or, for the route table, the conversion refused it).
int QN_InsertPeerSubnetQueue_RT(RouteTable *Rt, uint16_t RtMsgType);
int QN_InsertPeerSubnetQueue_PolicyAdd(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsPolicyInvalid,
                                       BOOL RevalFlag, BOOL IsTransitPolicy, const PolicyMatch *Match,
                                       BOOL IsDropPolicy);
int QN_InsertPeerSubnetQueue_PolicyDel(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId);
int QN_InsertPeerSubnetQueue_FullConf(uint32_t MsgType);
int QN_InsertPeerSubnetQueue_PolicyUnavailable(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsUnavailable);
int QN_InsertPeerSubnetQueue_SiteUnreachable(const CpeUnreachableInfo *UnreachInfo);
int QN_InsertPeerSubnetQueue_BackUp(void);
int QN_InsertPeerSubnetQueue_DummyWanUp(uint32_t VpnId);
int QN_InsertPeerSubnetQueue_RtRetry(const QN_SITE_SUBNET_PEERSUBNET_CONF *Conf);
int QN_InsertPeerSubnetQueue_Retry(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId);
int QN_InsertPeerSubnetQueue_SynVerReply(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint8_t PortType,
                                         uint32_t PortId, BOOL HasStaticVer, uint64_t StaticVer, BOOL HasTimeStamp,
                                         uint64_t TimeStamp);

// The worker side: the next item (null after TimeoutMs, or when the queue is not started).
QN_PEERSUBNET_QUEUE_NODE *QN_FetchPeerSubnetQueue(uint32_t TimeoutMs, uint32_t *IsTimeout);
// Runs one item's step, its alarms and its report; the item stays the caller's.
int _QN_PeerSubnetProcess(QN_PEERSUBNET_QUEUE_NODE *Node);
void _QN_PeerSubnetQueueNodeRelease(QN_PEERSUBNET_QUEUE_NODE *Node);
const char *_QN_GetPeerSubnetMsgName(uint32_t MsgType);

#endif
