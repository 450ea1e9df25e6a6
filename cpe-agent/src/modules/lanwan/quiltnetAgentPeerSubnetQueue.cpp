/*
 * Passes route, policy and site events from the threads that receive them to a single worker
 * thread, which handles them one at a time in queue order. Each insert function copies its input
 * into a zeroed node, and the worker fetches the node, dispatches it by message type and releases
 * it. A route table is first compared with the waiting items of the same port, so that stale or
 * repeated tables are not handled. Between fetches the worker also drives the version report and
 * the site timeout check. The queue has to be started before anything is inserted, and its release
 * joins the worker before it drops what is left.
 */
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentDynRtAlarm.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "librtc/agent_log.h"

namespace {

// List and Size change together under Lock; the capacity test and the backup request rely on Size
// matching the list.
struct QN_PEERSUBNET_QUEUE {
    QN_LIST_HEAD List = QN_LIST_HEAD_INIT(List);
    size_t Size = 0;
    // One mutex guards the list and the wait, so a producer's wake-up cannot fall between the
    // worker's test of the list and its wait.
    std::recursive_mutex Lock;
    // The _any variant is needed because std::condition_variable accepts only a std::mutex lock. A
    // wait gives up one level of the recursive lock, so the waiting thread must hold it exactly
    // once; a second level would shut producers out for the whole wait.
    std::condition_variable_any Event;
};

QN_PEERSUBNET_QUEUE s_PeerSubnetQueue;
// Gate for inserting, fetching and emptying: while it is false, those calls return without
// touching the list.
std::atomic<bool> s_PeerSubnetQueueInited{false};
std::thread s_PeerSubnetThread;
std::atomic<uint32_t> sg_PeerSubnetThreadShouldExit{0};
// Counts empty waits in a row for the log; read and written under the queue lock.
uint32_t s_TimeoutLogNum = 0;
// Set to 1 by each processed item other than a backup and cleared after a backup has run, so a
// backup is queued only when something has been processed since the last one.
std::atomic<uint32_t> isNeedBackUp{0};
std::atomic<uint32_t> s_MsgId{0};

// Indexed directly by message type, so the order must follow the QN_PEERSUBNET_MSG_ values, and a
// new type needs its name at the matching position.
const char *const s_msgName[] = {
    "dynrt all msg and reset route",
    "dynrt all msg",
    "dynrt update msg",
    "dynrt policy add",
    "dynrt policy del",
    "dynrt full conf start",
    "dynrt full conf end",
    "dynrt policy unavailable",
    "dynrt peer site unreachable",
    "dynrt persistent backup",
    "dynrt dummy wan up",
    "dynrt policy available",
    "dynrt msg retry",
    "dynrt policy retry",
    "dynrt syn ver reply process",
};

BOOL _QN_PeerSubnetThreadShouldBeExit(void)
{
    return sg_PeerSubnetThreadShouldExit.load() != 0 ? TRUE : FALSE;
}

void _QN_PeerSubnetThreadExitFlag(uint32_t Flag)
{
    sg_PeerSubnetThreadShouldExit.store(Flag);
}

// Relies on the full table kinds and the update being numbered lowest, with
// QN_PEERSUBNET_MSG_DYNROUTE the last of them. A kind inserted below it would have its payload
// treated as a route table.
bool IsRouteKind(uint32_t Kind)
{
    return Kind <= QN_PEERSUBNET_MSG_DYNROUTE;
}

// Extra asks for room directly behind the node, in the same block, so one free releases both. The
// memory is zeroed, and the insert functions count on that for the fields they leave out.
QN_PEERSUBNET_QUEUE_NODE *NodeAlloc(size_t Extra)
{
    auto *node =
        static_cast<QN_PEERSUBNET_QUEUE_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_PEERSUBNET_QUEUE_NODE) + Extra));
    if (node == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No memory available!\n");
        return nullptr;
    }
    QN_InitListHead(&node->List);
    return node;
}

// The static flag is compared as true or false, so two different nonzero values still match. A
// static and a dynamic table of one port count as different and do not replace each other.
bool SameRoutePort(const QN_SITE_SUBNET_PEERSUBNET_CONF &A, const QN_SITE_SUBNET_PEERSUBNET_CONF &B)
{
    return A.CustomerId == B.CustomerId && A.ClientId == B.ClientId && A.PortType == B.PortType &&
           A.PortId == B.PortId && A.VpnId == B.VpnId && (A.IsStaticRt != FALSE) == (B.IsStaticRt != FALSE);
}

// Decides under the queue lock whether the new route item is queued, removing the waiting items
// of the same port that it supersedes.
bool _QN_DeleteMatchPeerSubnetNodeAndCheck(QN_PEERSUBNET_QUEUE_NODE *New)
{
    bool resetSeen = false;
    const QN_SITE_SUBNET_PEERSUBNET_CONF &n = New->RtConf;
    QN_PEERSUBNET_QUEUE_NODE *q;
    QN_PEERSUBNET_QUEUE_NODE *next;
    // The walk may unlink and free q, so the next item has to be remembered beforehand, which the
    // Safe form does.
    QN_ListForEachEntrySafe(q, next, &s_PeerSubnetQueue.List, List)
    {
        if (!IsRouteKind(q->MsgType) || !SameRoutePort(q->RtConf, n))
            continue;
        // A table older than one already waiting is refused: version 6 does not get in behind a
        // waiting 7.
        if (n.IpsetVersion < q->RtConf.IpsetVersion)
            return false;
        if (n.IpsetVersion == q->RtConf.IpsetVersion)
            // Another fragment of a split table of the same version is wanted; a repeated
            // unsplit table is not.
            return q->RtConf.FragMsgInfo.TotalFragCnt > 1;
        // Noted before the item is removed, because its type is gone afterwards.
        if (q->MsgType == QN_PEERSUBNET_MSG_DYNROUTE_ALL_SRESET)
            resetSeen = true;
        // An update does not stand in for the older items ahead of it, so they stay in the queue
        // and are handled before it.
        if (New->MsgType == QN_PEERSUBNET_MSG_DYNROUTE)
            return true;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Delete PeerSubnet info with MsgType=%u VpnId = %u CustomerId = %u ClientId = %u PortType = %u "
                     "PortId = %u IsStaticRt=%u, IpsetVersion=%lu. \n",
                     q->MsgType, n.VpnId, n.CustomerId, n.ClientId, n.PortType, n.PortId, n.IsStaticRt,
                     static_cast<unsigned long>(q->RtConf.IpsetVersion));
        // Only a full table gets this far, and it makes the older waiting item needless: a full
        // table of version 8 removes a waiting update of version 7.
        QN_ListDelInit(&q->List);
        _QN_PeerSubnetQueueNodeRelease(q);
        s_PeerSubnetQueue.Size--;
    }
    // A newer full table inherits the route reset of the full table it replaced.
    if (resetSeen && New->MsgType == QN_PEERSUBNET_MSG_DYNROUTE_ALL)
        New->MsgType = QN_PEERSUBNET_MSG_DYNROUTE_ALL_SRESET;
    return true;
}

// Appends the item while at most QN_PEERSUBNET_QUEUE_MAX wait: true and the new size, or false
// (the caller discards it).
bool QN_InsetPeeerSubnetQueue(QN_PEERSUBNET_QUEUE_NODE *Node, size_t *QueueSize)
{
    QN_InitListHead(&Node->List);
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> g(s_PeerSubnetQueue.Lock);
        // The size is tested before the item is added, so with exactly QN_PEERSUBNET_QUEUE_MAX
        // items waiting one more still gets in.
        if (s_PeerSubnetQueue.Size <= QN_PEERSUBNET_QUEUE_MAX) {
            QN_ListAddTail(&Node->List, &s_PeerSubnetQueue.List);
            s_PeerSubnetQueue.Size++;
            queued = true;
        }
        *QueueSize = s_PeerSubnetQueue.Size;
        // Signalled under the lock the worker waits with: the wake-up cannot be lost.
        if (queued)
            s_PeerSubnetQueue.Event.notify_one();
    }
    return queued;
}

// True means the caller must stop; the warning has then been logged already.
bool NotInited(const char *What)
{
    if (s_PeerSubnetQueueInited.load())
        return false;
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "PeerSubnetQueue is not initialized. Skipping the insertion of PeerSubnet %s.\n",
                 What);
    return true;
}

// fetch_add returns the value before the addition, so the first id is 1. Ids only link log lines
// and may wrap.
uint32_t NextMsgId(void)
{
    return s_MsgId.fetch_add(1) + 1;
}

// Wall clock in milliseconds, or 0 if it cannot be read: 2 s and 500000 us give 2500. It serves
// only for the duration in the log.
uint64_t WallMs(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void _QN_ClearPeerSubnetQueue(void)
{
    QN_LIST_HEAD all;
    QN_InitListHead(&all);
    // Must start at 0, since QN_PeerSubnetQueuePopAll leaves it alone when the queue is empty. The
    // nodes are released after that call has dropped the queue lock.
    size_t num = 0;
    if (QN_PeerSubnetQueuePopAll(&all, &num) != 0)
        return;
    QN_PEERSUBNET_QUEUE_NODE *node;
    QN_PEERSUBNET_QUEUE_NODE *next;
    QN_ListForEachEntrySafe(node, next, &all, List)
    {
        QN_ListDelInit(&node->List);
        _QN_PeerSubnetQueueNodeRelease(node);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Clear msg queue, queue size = %zu!\n", num);
}

// Body of the worker thread. The exit flag is tested once per round, so an item already fetched is
// still completed before the thread ends.
void _QN_PeerSubnetThread(void)
{
    pthread_setname_np(pthread_self(), "PeerSubnet");
    if (QN_AgentHeathMonitorRegister("PeerSubnet", 0) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Register PeerSubnet thread for health monitor failed\n");
    while (!_QN_PeerSubnetThreadShouldBeExit()) {
        // Both calls run once per round, ahead of the fetch. On an idle queue the fetch timeout
        // therefore sets how often they run, and a long-running item delays them.
        QN_SiteSubnetSynVerReport();
        QN_PeerSiteCheckTimeoutCallback();
        uint32_t timeout = 0;
        QN_PEERSUBNET_QUEUE_NODE *node = QN_FetchPeerSubnetQueue(QN_PEERSUBNET_FETCH_TIMEOUT_MS, &timeout);
        QN_AgentHeathMonitorCleanTimeCount();
        // Null means a timeout or a wake-up for exit; the loop condition tells which.
        if (node == nullptr)
            continue;
        _QN_PeerSubnetProcess(node);
        QN_AgentHeathMonitorCleanTimeCount();
        // The handlers work on pointers into this node, and a route table still attached to it is
        // freed here. A handler that wants to keep the table has to clear the node's pointer
        // first.
        _QN_PeerSubnetQueueNodeRelease(node);
    }
    QN_AgentHeathMonitorUnRegister();
}

} // namespace

const char *_QN_GetPeerSubnetMsgName(uint32_t MsgType)
{
    // The bound keeps a type of QN_PEERSUBNET_MSG_MAX, which some insert functions set for
    // unrecognised input, from indexing past the table.
    return MsgType < QN_PEERSUBNET_MSG_MAX ? s_msgName[MsgType] : "Unknown";
}

void _QN_PeerSubnetQueueNodeRelease(QN_PEERSUBNET_QUEUE_NODE *Node)
{
    if (Node == nullptr)
        return;
    // Only these kinds carry RtConf, so Table is read for them alone; in other kinds that memory
    // is not a route table. MsgType must therefore be set before a node is released.
    if (IsRouteKind(Node->MsgType) || Node->MsgType == QN_PEERSUBNET_MSG_DYNROUTE_RETRY) {
        QN_PeerSiteFragTableFree(Node->RtConf.Table);
        Node->RtConf.Table = nullptr;
    }
    QN_AgentMemFree(Node);
}

BOOL QN_PeerSubnetQueueInited(void)
{
    return s_PeerSubnetQueueInited.load() ? TRUE : FALSE;
}

// A snapshot: the size may change as soon as the lock is dropped.
size_t QN_PeerSubnetQueueSize(void)
{
    std::lock_guard<std::recursive_mutex> g(s_PeerSubnetQueue.Lock);
    return s_PeerSubnetQueue.Size;
}

namespace {

// Starts the queue, with or without its worker. If it is already running, the call returns 0 and
// changes nothing, so waiting items survive a second call.
int StartQueue(bool Worker)
{
    if (s_PeerSubnetQueueInited.load())
        return 0;
    {
        std::lock_guard<std::recursive_mutex> g(s_PeerSubnetQueue.Lock);
        QN_InitListHead(&s_PeerSubnetQueue.List);
        s_PeerSubnetQueue.Size = 0;
        s_TimeoutLogNum = 0;
    }
    // QN_ReleasePeerSubnetQueue leaves the flag at 1. Without this, a worker started after a
    // release would end before its first round.
    _QN_PeerSubnetThreadExitFlag(0);
    // Marked before the worker starts, so that its first fetch already waits.
    s_PeerSubnetQueueInited.store(true);
    if (!Worker)
        return 0;
    // The std::thread constructor throws if the system cannot create a thread. The queue is then
    // marked as not started again, so that nothing gets queued with no worker to take it.
    try {
        s_PeerSubnetThread = std::thread(_QN_PeerSubnetThread);
    } catch (const std::system_error &e) {
        s_PeerSubnetQueueInited.store(false);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create PeerSubnet Thread failed, error = %d.\n", -e.code().value());
        return -e.code().value();
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "PeerSubnet thread started\n");
    return 0;
}

} // namespace

int QN_InitPeerSubnetQueue(void)
{
    return StartQueue(true);
}

// With no worker, the caller has to take items out itself through QN_FetchPeerSubnetQueue and
// handle and release them.
int _QN_InitPeerSubnetQueueWithoutWorker(void)
{
    return StartQueue(false);
}

// Stops the worker, then drops what still waits without processing it. It must not be called on
// the worker thread, which cannot join itself.
void QN_ReleasePeerSubnetQueue(void)
{
    if (!s_PeerSubnetQueueInited.load())
        return;
    if (s_PeerSubnetThread.joinable()) {
        {
            // The flag is raised under the lock, so the worker cannot miss it between its test and
            // its wait. The block ends before the join because the worker needs this lock to wake
            // up and leave.
            std::lock_guard<std::recursive_mutex> g(s_PeerSubnetQueue.Lock);
            _QN_PeerSubnetThreadExitFlag(1);
            s_PeerSubnetQueue.Event.notify_all();
        }
        s_PeerSubnetThread.join();
    }
    // Has to come before the flag is cleared: QN_PeerSubnetQueuePopAll refuses a queue that is not
    // started, and the remaining nodes would be left behind.
    _QN_ClearPeerSubnetQueue();
    s_PeerSubnetQueueInited.store(false);
}

// Moves all waiting items to the tail of OutList, which the caller must have initialised, and the
// caller then has to release them. On an empty queue it returns 0 and writes neither output.
int QN_PeerSubnetQueuePopAll(QN_LIST_HEAD *OutList, size_t *Num)
{
    if (!s_PeerSubnetQueueInited.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "PeerSubnetQueue is not initialized. Skipping the Deletion of the PeerSubnet site.\n");
        return -EINVAL;
    }
    std::lock_guard<std::recursive_mutex> g(s_PeerSubnetQueue.Lock);
    if (QN_ListEmpty(&s_PeerSubnetQueue.List))
        return 0;
    QN_ListSpliceTail(&s_PeerSubnetQueue.List, OutList);
    // The head is set up afresh after the splice, so that the queue no longer refers to nodes that
    // now belong to OutList.
    QN_InitListHead(&s_PeerSubnetQueue.List);
    *Num = s_PeerSubnetQueue.Size;
    s_PeerSubnetQueue.Size = 0;
    return 0;
}

// Takes the oldest item, waiting for one if the queue is empty. Null means not started, timed out
// or told to exit; IsTimeout, which may be null, is 1 only for the timeout.
QN_PEERSUBNET_QUEUE_NODE *QN_FetchPeerSubnetQueue(uint32_t TimeoutMs, uint32_t *IsTimeout)
{
    if (IsTimeout != nullptr)
        *IsTimeout = 0;
    if (!s_PeerSubnetQueueInited.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "PeerSubnetQueue is not initialized. Skipping the fetching of messages from "
                                        "the PeerSubnet queue.\n");
        return nullptr;
    }
    std::unique_lock<std::recursive_mutex> lk(s_PeerSubnetQueue.Lock);
    if (QN_ListEmpty(&s_PeerSubnetQueue.List) && !_QN_PeerSubnetThreadShouldBeExit()) {
        auto ready = [] { return !QN_ListEmpty(&s_PeerSubnetQueue.List) || _QN_PeerSubnetThreadShouldBeExit(); };
        bool woke = true;
        // A timeout of 0 means wait without limit, not return at once.
        if (TimeoutMs == 0)
            s_PeerSubnetQueue.Event.wait(lk, ready);
        else
            woke = s_PeerSubnetQueue.Event.wait_for(lk, std::chrono::milliseconds(TimeoutMs), ready);
        // wait_for returns the final value of ready, so false means that at the end of the time
        // there was neither an item nor a request to exit.
        if (!woke) {
            if (IsTimeout != nullptr)
                *IsTimeout = 1;
            // Logs the first three timeouts in a row, numbered 1 to 3, and then stays quiet until
            // an item is fetched and the count returns to 0.
            if (s_TimeoutLogNum <= 2) {
                s_TimeoutLogNum++;
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "QN_SigEventWaitTimeout is timeout(num:%u).\n", s_TimeoutLogNum);
            }
        }
    }
    if (QN_ListEmpty(&s_PeerSubnetQueue.List))
        return nullptr;
    s_TimeoutLogNum = 0;
    QN_PEERSUBNET_QUEUE_NODE *node = QN_ListFirstEntry(&s_PeerSubnetQueue.List, QN_PEERSUBNET_QUEUE_NODE, List);
    QN_ListDelInit(&node->List);
    s_PeerSubnetQueue.Size--;
    return node;
}

// Converts a received table into Conf, whose Table the caller must have allocated for at least
// n_table items. After an error Conf may be partly filled, and the caller releases it.
int _QN_PeerSubnetProtobuf2Conf(const RouteTable *Rt, QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    if (Rt == nullptr || Conf == nullptr || Conf->Table == nullptr)
        return -EINVAL;
    Conf->PortType = 1;
    Conf->PortId = 1;
    Conf->CustomerId = Rt->customerid;
    Conf->ClientId = Rt->clientid;
    if (Rt->has_porttype && Rt->porttype != 1)
        return -EINVAL;
    // Version and static flag are read only if a port id is present. Without one, the port stays 1
    // and the version keeps its earlier value, which is 0 in a new node.
    if (Rt->has_portid) {
        Conf->PortId = Rt->portid;
        Conf->IpsetVersion = Rt->has_ipsetversion ? Rt->ipsetversion : Rt->timestamp;
        Conf->IsStaticRt = Rt->has_isstaticroute && Rt->isstaticroute ? TRUE : FALSE;
        // With no previous version given, a static table is taken to follow directly on its
        // predecessor: version 7 gives 6. A dynamic table gets 0, and the test for 0 keeps the
        // subtraction from wrapping.
        if (Rt->has_lastipsetver)
            Conf->LastIpsetVer = Rt->lastipsetver;
        else if (Conf->IsStaticRt && Conf->IpsetVersion != 0)
            Conf->LastIpsetVer = Conf->IpsetVersion - 1;
        else
            Conf->LastIpsetVer = 0;
    }
    Conf->VpnId = Rt->has_vpnid ? Rt->vpnid : 0;
    Conf->PersistentFlag = Rt->has_persistentflag && Rt->persistentflag ? TRUE : FALSE;
    Conf->HistoryPersistent = Rt->has_historypersistent && Rt->historypersistent ? TRUE : FALSE;
    if (Rt->fragmsginfo != nullptr) {
        // A count of 0 would make a reassembly that looks complete with nothing in it, later
        // applied as an empty full table; a fragment holds at least one item (an empty table is
        // one fragment), so more fragments than items cannot be either.
        const uint32_t total = Rt->fragmsginfo->totalfragcnt;
        const uint32_t items = Rt->fragmsginfo->totalitemcnt;
        // Seq counts from 0, so of 3 fragments 0 to 2 are valid and 3 is refused. For 5 items up
        // to 5 fragments pass and 6 do not; for 0 items only fragment 0 of 1 passes.
        if (total == 0 || total > (items == 0 ? 1 : items) || Rt->fragmsginfo->seq >= total) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "Route table refused: fragment %u of %u for %u items(customerId: %u clientId: %u).\n",
                         Rt->fragmsginfo->seq, total, items, Rt->customerid, Rt->clientid);
            return -EINVAL;
        }
        Conf->FragMsgInfo.Seq = Rt->fragmsginfo->seq;
        Conf->FragMsgInfo.TotalFragCnt = Rt->fragmsginfo->totalfragcnt;
        Conf->FragMsgInfo.StartOffset = Rt->fragmsginfo->startoffset;
        Conf->FragMsgInfo.EndOffset = Rt->fragmsginfo->endoffset;
        Conf->FragMsgInfo.TotalItemCnt = Rt->fragmsginfo->totalitemcnt;
    } else {
        // An unsplit table is described as a single fragment, so later code needs no separate
        // case. EndOffset is inclusive: 4 items give 0 to 3. An empty table also gives 0 to 0, and
        // only TotalItemCnt tells it from a table of one.
        Conf->FragMsgInfo.Seq = 0;
        Conf->FragMsgInfo.TotalFragCnt = 1;
        Conf->FragMsgInfo.StartOffset = 0;
        Conf->FragMsgInfo.EndOffset = Rt->n_table == 0 ? 0 : static_cast<uint32_t>(Rt->n_table - 1);
        Conf->FragMsgInfo.TotalItemCnt = static_cast<uint32_t>(Rt->n_table);
    }
    size_t n = 0;
    for (size_t i = 0; i < Rt->n_table; i++) {
        const RouteItem *item = Rt->table[i];
        // Items with no address of either family are skipped and the rest close up, so n never
        // passes i and stays inside the allocated table. RouteCnt can thus be smaller than
        // n_table.
        if (item == nullptr || (item->addrs == nullptr && item->ipv6addrs == nullptr))
            continue;
        QN_PEER_SITE_ROUTE_ITEM *out = &Conf->Table->Items[n];
        out->Method = item->method;
        int ret = QN_GetConfIpMaskFromIpCdir(item->addrs, item->ipv6addrs, &out->Addrs);
        // One address that cannot be converted refuses the whole table, so it is not applied with
        // a route left out.
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_GetConfIpMaskFromIpCdir failed(ret = %d).\n", ret);
            return ret;
        }
        n++;
    }
    Conf->Table->RouteCnt = n;
    return 0;
}

// Queues a received route table. The return value reports bad input or lack of memory; a table
// discarded as stale, repeated or over capacity still returns 0 and shows only in the log.
int QN_InsertPeerSubnetQueue_RT(RouteTable *Rt, uint16_t RtMsgType)
{
    if (NotInited("Site"))
        return -EINVAL;
    if (Rt == nullptr)
        return -EINVAL;
    QN_PEER_SITE_FRAG_TABLE *table = QN_PeerSiteFragTableAlloc(Rt->n_table);
    if (table == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No Memory available!\n");
        return -ENOMEM;
    }
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr) {
        QN_PeerSiteFragTableFree(table);
        return -ENOMEM;
    }
    switch (RtMsgType) {
    case QN_MSG_ORCH_DYNROUTE:
        node->MsgType = QN_PEERSUBNET_MSG_DYNROUTE;
        break;
    case QN_MSG_ORCH_DYNROUTE_ALL:
        node->MsgType = QN_PEERSUBNET_MSG_DYNROUTE_ALL;
        break;
    case QN_MSG_ORCH_DYNROUTE_ALL_SRESET:
        node->MsgType = QN_PEERSUBNET_MSG_DYNROUTE_ALL_SRESET;
        break;
    default:
        node->MsgType = QN_PEERSUBNET_MSG_MAX;
        break;
    }
    node->RtConf.Table = table;
    int ret = _QN_PeerSubnetProtobuf2Conf(Rt, &node->RtConf);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSubnetProtobuf2Conf error!\n");
        _QN_PeerSubnetQueueNodeRelease(node);
        return ret;
    }
    bool queued = false;
    size_t size = 0;
    {
        // Comparison and append share one hold of the lock, so no other table for this port can be
        // queued between them. The comparison runs first and may remove items, which can make room
        // in a full queue.
        std::lock_guard<std::recursive_mutex> g(s_PeerSubnetQueue.Lock);
        if (_QN_DeleteMatchPeerSubnetNodeAndCheck(node) && s_PeerSubnetQueue.Size <= QN_PEERSUBNET_QUEUE_MAX) {
            QN_ListAddTail(&node->List, &s_PeerSubnetQueue.List);
            s_PeerSubnetQueue.Size++;
            // Set before the lock is dropped, so the worker sees the id when it fetches the node.
            // A discarded table uses none.
            node->MsgId = NextMsgId();
            queued = true;
            s_PeerSubnetQueue.Event.notify_one();
        }
        size = s_PeerSubnetQueue.Size;
    }
    // For the log only: it shows 0 where the conversion fell back to the timestamp.
    const unsigned long ver = static_cast<unsigned long>(Rt->has_ipsetversion ? Rt->ipsetversion : 0);
    if (queued) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Insert PeerSubnet info[MsgType:%u VpnId:%u CustomerId:%u ClientId:%u PortType:%u PortId:%u "
                     "IsStaticRt:%u IpsetVersion:%lu MsgId:%u QueueSize:%zu].\n",
                     RtMsgType, Rt->has_vpnid ? Rt->vpnid : 0, Rt->customerid, Rt->clientid,
                     Rt->has_porttype ? Rt->porttype : 0, Rt->has_portid ? Rt->portid : 0,
                     Rt->has_isstaticroute ? Rt->isstaticroute : 0, ver, node->MsgId, size);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Discard PeerSubnet info[MsgType:%u VpnId:%u CustomerId:%u ClientId:%u PortType:%u PortId:%u "
                     "IsStaticRt:%u IpsetVersion:%lu QueueSize:%zu].\n",
                     RtMsgType, Rt->has_vpnid ? Rt->vpnid : 0, Rt->customerid, Rt->clientid,
                     Rt->has_porttype ? Rt->porttype : 0, Rt->has_portid ? Rt->portid : 0,
                     Rt->has_isstaticroute ? Rt->isstaticroute : 0, ver, size);
        _QN_PeerSubnetQueueNodeRelease(node);
    }
    return 0;
}

namespace {

// Queues a built item; logs Insert or Discard with the kind's own words.
int Queue(QN_PEERSUBNET_QUEUE_NODE *Node, const char *What)
{
    // The id is taken before the insertion, so a discarded item leaves a gap in the numbering. A
    // discard also returns 0, so callers cannot tell it from success.
    Node->MsgId = NextMsgId();
    size_t size = 0;
    if (QN_InsetPeeerSubnetQueue(Node, &size)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Insert PeerSubnet %s[MsgType:%u MsgId:%u QueueSize:%zu].\n", What,
                     Node->MsgType, Node->MsgId, size);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Discard PeerSubnet %s[MsgType:%u QueueSize:%zu].\n", What, Node->MsgType,
                     size);
        _QN_PeerSubnetQueueNodeRelease(Node);
    }
    return 0;
}

} // namespace

int QN_InsertPeerSubnetQueue_PolicyAdd(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsPolicyInvalid,
                                       BOOL RevalFlag, BOOL IsTransitPolicy, const PolicyMatch *Match,
                                       BOOL IsDropPolicy)
{
    if (NotInited("Site"))
        return -EINVAL;
    // First pass counts the ports that have an id, to size the space behind the node. The second
    // pass must skip by the same test, or it would write past that space.
    size_t ports = 0;
    if (Match != nullptr)
        for (size_t i = 0; i < Match->n_dstportipsets; i++)
            if (Match->dstportipsets[i] != nullptr && Match->dstportipsets[i]->has_portid)
                ports++;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(ports * sizeof(QN_SITE_SUBNET_PORT_IPSET_CONF));
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_POLICY_ADD;
    QN_SITE_SUBNET_POLICY_CONF *c = &node->PolicyConf;
    c->VpnId = VpnId;
    // Without a match, or with fields missing from it, the destination ids are 0.
    c->CustomerId = Match != nullptr && Match->has_dstcustomerid ? Match->dstcustomerid : 0;
    c->ClientId = Match != nullptr && Match->has_dstclientid ? Match->dstclientid : 0;
    c->PolicyId = PolicyId;
    // Only the low 8 bits of the zone id are kept: 0x105 becomes 5.
    c->ZoneId = static_cast<uint8_t>(ZoneId & 0xff);
    c->IsInvalid = IsPolicyInvalid;
    c->RevalFlag = RevalFlag;
    c->IsTransit = IsTransitPolicy;
    c->IsDrop = IsDropPolicy;
    // The port array starts directly behind the node and is freed with it, so PortVersion must not
    // be freed separately. With no ports it points at the end of the block, and PortNum 0 keeps it
    // from being read.
    c->PortVersion = reinterpret_cast<QN_SITE_SUBNET_PORT_IPSET_CONF *>(node + 1);
    size_t n = 0;
    if (Match != nullptr)
        for (size_t i = 0; i < Match->n_dstportipsets; i++) {
            const PolicyMatchPort *p = Match->dstportipsets[i];
            if (p == nullptr || !p->has_portid)
                continue;
            c->PortVersion[n].PortType = static_cast<uint8_t>(p->porttype);
            c->PortVersion[n].PortId = p->portid;
            // A version missing from the message is stored as 0.
            c->PortVersion[n].DynIpsetVersion = p->has_dynipsetversion ? p->dynipsetversion : 0;
            c->PortVersion[n].StaticIpsetVersion = p->has_staticipsetversion ? p->staticipsetversion : 0;
            n++;
        }
    c->PortNum = n;
    return Queue(node, "policy add");
}

int QN_InsertPeerSubnetQueue_PolicyDel(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_POLICY_DEL;
    node->PolicyConf.VpnId = VpnId;
    node->PolicyConf.PolicyId = PolicyId;
    node->PolicyConf.ZoneId = static_cast<uint8_t>(ZoneId & 0xff);
    return Queue(node, "policy del");
}

int QN_InsertPeerSubnetQueue_FullConf(uint32_t MsgType)
{
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    // Any other type is still queued, as QN_PEERSUBNET_MSG_MAX; no handler runs for it in
    // _QN_PeerSubnetProcess.
    node->MsgType = MsgType == 11   ? QN_PEERSUBNET_MSG_FULL_CONF_START
                    : MsgType == 13 ? QN_PEERSUBNET_MSG_FULL_CONF_END
                                    : QN_PEERSUBNET_MSG_MAX;
    return Queue(node, "full config");
}

int QN_InsertPeerSubnetQueue_PolicyUnavailable(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsUnavailable)
{
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    // One entry point for both directions: the flag picks the message type, and the payload is the
    // same.
    node->MsgType = IsUnavailable ? QN_PEERSUBNET_MSG_POLICY_UNAVAILABLE : QN_PEERSUBNET_MSG_POLICY_AVAILABLE;
    node->PolicyConf.VpnId = VpnId;
    node->PolicyConf.PolicyId = PolicyId;
    node->PolicyConf.ZoneId = static_cast<uint8_t>(ZoneId & 0xff);
    return Queue(node, "Policy Unavailable option");
}

int QN_InsertPeerSubnetQueue_SiteUnreachable(const CpeUnreachableInfo *UnreachInfo)
{
    // A notice that does not ask for the set to be cleaned is refused before anything is queued,
    // so IsClear is TRUE in each item queued here.
    if (UnreachInfo == nullptr || !UnreachInfo->cleanipset)
        return -EINVAL;
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_SITE_UNREACHABLE;
    node->UnreachInfoConf.VpnId = UnreachInfo->has_vpnid ? UnreachInfo->vpnid : 0;
    node->UnreachInfoConf.CustomerId = UnreachInfo->peercustomerid;
    node->UnreachInfoConf.ClientId = UnreachInfo->peerclientid;
    node->UnreachInfoConf.IsClear = UnreachInfo->cleanipset ? TRUE : FALSE;
    return Queue(node, "Site Unreachable option");
}

int QN_InsertPeerSubnetQueue_BackUp(void)
{
    if (!s_PeerSubnetQueueInited.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "PeerSubnetQueue is not initialized. Skipping the insertion of PeerSubnet Site Backup.\n");
        return -EINVAL;
    }
    // A backup is queued only if something was processed since the last one and nothing is
    // waiting, so it does not hold up route changes. A skipped request returns 0, and the flag
    // stays set for a later call.
    if (isNeedBackUp.load() == 0 || QN_PeerSubnetQueueSize() != 0)
        return 0;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_SITE_BACKUP;
    return Queue(node, "Site Backup option");
}

int QN_InsertPeerSubnetQueue_DummyWanUp(uint32_t VpnId)
{
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_SITE_DUMMY_WAN_UP;
    node->VpnId = VpnId;
    return Queue(node, "Site dummy up option");
}

// Copies just the port key and the version; Table stays null. The item goes in through the plain
// append and is not a route kind, so it neither replaces waiting tables nor is replaced by them.
int QN_InsertPeerSubnetQueue_RtRetry(const QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    if (Conf == nullptr || NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_DYNROUTE_RETRY;
    QN_SITE_SUBNET_PEERSUBNET_CONF *c = &node->RtConf;
    c->VpnId = Conf->VpnId;
    c->CustomerId = Conf->CustomerId;
    c->ClientId = Conf->ClientId;
    c->PortType = Conf->PortType;
    c->PortId = Conf->PortId;
    c->IsStaticRt = Conf->IsStaticRt;
    c->IpsetVersion = Conf->IpsetVersion;
    node->MsgId = NextMsgId();
    size_t size = 0;
    if (QN_InsetPeeerSubnetQueue(node, &size)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Insert PeerSubnet retry msg. VpnId:%u CustomerId:%u ClientId:%u PortType:%u PortId:%u "
                     "IsStaticRt:%u, IpsetVersion:%lu MsgId:%u QueueSize:%zu.\n",
                     c->VpnId, c->CustomerId, c->ClientId, c->PortType, c->PortId, c->IsStaticRt,
                     static_cast<unsigned long>(c->IpsetVersion), node->MsgId, size);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "Discard PeerSubnet retry msg. VpnId:%u CustomerId:%u ClientId:%u PortType:%u PortId:%u "
                     "IsStaticRt:%u, IpsetVersion:%lu QueueSize:%zu.\n",
                     c->VpnId, c->CustomerId, c->ClientId, c->PortType, c->PortId, c->IsStaticRt,
                     static_cast<unsigned long>(c->IpsetVersion), size);
        _QN_PeerSubnetQueueNodeRelease(node);
    }
    return 0;
}

int QN_InsertPeerSubnetQueue_Retry(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId)
{
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_SITE_RETRY;
    // The site key travels in the policy payload, which is what QN_PeerSiteRetry is given; the
    // policy and zone ids stay 0.
    node->PolicyConf.VpnId = VpnId;
    node->PolicyConf.CustomerId = CustomerId;
    node->PolicyConf.ClientId = ClientId;
    return Queue(node, "site retry msg");
}

int QN_InsertPeerSubnetQueue_SynVerReply(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint8_t PortType,
                                         uint32_t PortId, BOOL HasStaticVer, uint64_t StaticVer, BOOL HasTimeStamp,
                                         uint64_t TimeStamp)
{
    if (NotInited("Site"))
        return -EINVAL;
    QN_PEERSUBNET_QUEUE_NODE *node = NodeAlloc(0);
    if (node == nullptr)
        return -ENOMEM;
    node->MsgType = QN_PEERSUBNET_MSG_SYN_VER_REPLY_PROCESS;
    QN_SITE_PEERSUBNET_VER_REPLY *r = &node->SynVerReply;
    r->VpnId = VpnId;
    r->CustomerId = CustomerId;
    r->ClientId = ClientId;
    r->PortType = PortType;
    r->PortId = PortId;
    r->HasStaticVer = HasStaticVer;
    // An absent version is stored as 0, which _QN_PeerSubnetSynVerCheck treats as nothing to
    // compare.
    r->StaticVer = HasStaticVer ? StaticVer : 0;
    r->HasTimeStamp = HasTimeStamp;
    r->TimeStamp = HasTimeStamp ? TimeStamp : 0;
    return Queue(node, "syn ver reply msg");
}

// Runs the handler for one item and reports its result to the alarm code. The node stays with the
// caller, which releases it afterwards.
int _QN_PeerSubnetProcess(QN_PEERSUBNET_QUEUE_NODE *Node)
{
    if (Node == nullptr)
        return -EINVAL;
    const uint64_t start = WallMs();
    // Set before the handler runs and whatever its result, so even a failed change leads to a
    // later backup.
    if (Node->MsgType != QN_PEERSUBNET_MSG_SITE_BACKUP)
        isNeedBackUp.store(1);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "PeerSubnet process start: MsgId:%u MsgType:%d(%s) \n", Node->MsgId,
                 static_cast<int>(Node->MsgType), _QN_GetPeerSubnetMsgName(Node->MsgType));
    QN_AgentAlarmInit();
    int ret = 0;
    switch (Node->MsgType) {
    case QN_PEERSUBNET_MSG_DYNROUTE_ALL_SRESET:
        ret = QN_PeerSiteSubnetAllReplySResetASync(&Node->RtConf);
        break;
    case QN_PEERSUBNET_MSG_DYNROUTE_ALL:
        ret = QN_PeerSiteSubnetAllReplyASync(&Node->RtConf);
        break;
    case QN_PEERSUBNET_MSG_DYNROUTE:
        ret = QN_PeerSiteSubnetUpdate(&Node->RtConf);
        break;
    case QN_PEERSUBNET_MSG_POLICY_ADD:
        ret = QN_SiteSubnetPolicyAddSync(&Node->PolicyConf);
        break;
    case QN_PEERSUBNET_MSG_POLICY_DEL:
        ret = QN_SiteSubnetPolicyDelSync(Node->PolicyConf.VpnId, Node->PolicyConf.ZoneId, Node->PolicyConf.PolicyId);
        break;
    case QN_PEERSUBNET_MSG_FULL_CONF_START:
        QN_SiteSubnetFullConfStartSync();
        break;
    case QN_PEERSUBNET_MSG_FULL_CONF_END:
        QN_SiteSubnetFullConfEndSync();
        break;
    case QN_PEERSUBNET_MSG_POLICY_UNAVAILABLE:
        ret = QN_DealwithPeerHostUnAvailableSync(Node->PolicyConf.VpnId, Node->PolicyConf.ZoneId,
                                                 Node->PolicyConf.PolicyId);
        break;
    case QN_PEERSUBNET_MSG_SITE_UNREACHABLE:
        ret = QN_PeerSiteUnreachableInfoConfSync(&Node->UnreachInfoConf);
        break;
    case QN_PEERSUBNET_MSG_SITE_BACKUP:
        // Tested again because a second backup can be queued while the first is running: the queue
        // is empty then and the flag still 1. Once the first has cleared the flag, the second does
        // nothing.
        if (isNeedBackUp.load() != 0) {
            QN_PeerNetPersistentBackUpSync();
            isNeedBackUp.store(0);
        }
        break;
    case QN_PEERSUBNET_MSG_POLICY_AVAILABLE:
        ret = QN_DealwithPeerSitePolicyAvailableSync(Node->PolicyConf.VpnId, Node->PolicyConf.ZoneId,
                                                     Node->PolicyConf.PolicyId);
        break;
    case QN_PEERSUBNET_MSG_DYNROUTE_RETRY:
        ret = QN_PeerSiteSubnetRetry(&Node->RtConf);
        break;
    case QN_PEERSUBNET_MSG_SITE_RETRY:
        ret = QN_PeerSiteRetry(&Node->PolicyConf);
        break;
    case QN_PEERSUBNET_MSG_SYN_VER_REPLY_PROCESS:
        // The handler's result is not taken over, so ret stays 0 and the alarm code sees no error
        // for this kind.
        QN_PeerSubnetSynVerReplyProcessSync(&Node->SynVerReply);
        break;
    default:
        break;
    }
    QN_AgentAlarmIpsetError(ret);
    QN_AgentAlarmProcess();
    const uint64_t end = WallMs();
    // The wall clock can be set back while an item is handled; the duration is then logged as 0
    // instead of a huge unsigned difference.
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "PeerSubnet process end. MsgId:%u MsgType:%u(%s) ret:%d useTime:%lums.\n",
                 Node->MsgId, Node->MsgType, _QN_GetPeerSubnetMsgName(Node->MsgType), ret,
                 static_cast<unsigned long>(start < end ? end - start : 0));
    return ret;
}
