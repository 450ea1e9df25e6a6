#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <arpa/inet.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeHB.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "tessel/linux-uspace/qn_time.h"
#include "librtc/agent_log.h"

QN_PROBE_OBJECT_LIST_HEAD g_ProbeObjectListHead;
QN_PROBE_EVENT_MAP g_ProbeEventMap;

namespace {

QN_PROBE_OBJECT_LIST_NODE *ObjectOf(QN_LIST_HEAD *Link)
{
    return QN_PROBE_CONTAINER_OF(Link, QN_PROBE_OBJECT_LIST_NODE, List);
}

QN_PROBE_LIST_MAP_NODE *MapNodeOf(QN_LIST_HEAD *Link)
{
    return QN_PROBE_CONTAINER_OF(Link, QN_PROBE_LIST_MAP_NODE, ListNode);
}

bool NeverMapped(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    return T->Protocol == QN_PROBE_PROTO_TRACE_RT || T->Protocol == QN_PROBE_PROTO_TCP_PING ||
           T->Protocol == QN_PROBE_PROTO_HTTP || T->Protocol == QN_PROBE_PROTO_HTTPS || T->Fd == QN_INVALID_SOCKET;
}

void DelTimer(BOOL *Inited, QN_TIMER_S *Timer, const char *What, uint32_t Protocol)
{
    // The flag goes first, so the timer is deleted at most once. A timer whose flag a run's own
    // release cleared is still waited for: deleting it again is a no-op that returns only once
    // its handler, which may be that release, has finished.
    BOOL was = __atomic_exchange_n(Inited, FALSE, __ATOMIC_ACQ_REL);
    QN_ERR_T ret = QN_TimerDel(Timer);
    if (was && ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Delete %s timer failed proto protocol = %u, ret = %d\n", What, Protocol, ret);
}

template <typename Node, typename Head>
void FreePktList(Head **H)
{
    if (*H == nullptr)
        return;
    QN_MutexLock(&(*H)->Mutex);
    QN_LIST_HEAD *pos = (*H)->PktHead.next;
    while (pos != &(*H)->PktHead) {
        QN_LIST_HEAD *next = pos->next;
        QN_ListDel(pos);
        QN_AgentMemFree(QN_PROBE_CONTAINER_OF(pos, Node, List));
        pos = next;
    }
    QN_MutexUnlock(&(*H)->Mutex);
    QN_MutexDestroy(&(*H)->Mutex);
    QN_AgentMemFree(*H);
    *H = nullptr;
}

void ReleaseTask(QN_PROBE_PROTOCOL_LIST_NODE *T, BOOL IsCancelRxTask)
{
    uint32_t p = T->Protocol;
    if (p != QN_PROBE_PROTO_HTTP && p != QN_PROBE_PROTO_HTTPS && p != QN_PROBE_PROTO_TRACE_RT) {
        // In the order in which handlers arm each other (the restart arms the send and task
        // timers, the send arms the last-packet timer): once a timer is deleted nothing re-arms
        // the ones after it.
        DelTimer(&T->TaskFrequencyTimerInited, &T->TaskFrequencyTimer, "task frequency", p);
        // No new run can start now; the running one's ready callbacks arm no timer from here on.
        if (p == QN_PROBE_PROTO_TCP_PING)
            _QN_StopProbeTcpingRun(T);
        DelTimer(&T->SendPktTimerInited, &T->SendPktTimer, "send pkt", p);
        DelTimer(&T->CtrlTimerInited, &T->CtrlTimer, "ctrl", p);
        DelTimer(&T->TaskTimeoutTimerInited, &T->TaskTimeoutTimer, "task timeout", p);
        // The server's side of a packet stream stops with the cancel on the data socket.
        const bool stream = p == QN_PROBE_PROTO_UDP || p == QN_PROBE_PROTO_AUDIO || p == QN_PROBE_PROTO_AUDIO_RTP ||
                            p == QN_PROBE_PROTO_VIDEO || p == QN_PROBE_PROTO_VIDEO_RTP;
        if (stream && IsCancelRxTask && !QN_SocketIsErr(T->Fd) && _QN_ProbeSendCancelRxTaskMsg(T->Fd) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Cancel probe task failed\n");
        DelTimer(&T->LastPktTimeoutTimerInited, &T->LastPktTimeoutTimer, "last pkt timeout", p);
        // The map entry goes before the pending lists: a reply being matched finishes first.
        if (!QN_SocketIsErr(T->Fd)) {
            QN_DelProbeEventMap(T->Fd);
            QN_EVENT_T *base = _QN_GetProbeEventBase();
            if (base != nullptr)
                (void)QN_EventDel(base, T->Fd);
            QN_SocketClose(T->Fd);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Close fd = %d which protoid is %u\n", T->Fd, p);
            T->Fd = QN_INVALID_SOCKET;
        }
        QN_ProbeDropPendingTx(T);
        FreePktList<QN_AGENT_PROBE_PING_PKT_NODE>(&T->IcmpPingResult.Head);
        if (p == QN_PROBE_PROTO_TCP_PING)
            _QN_ReleaseProbeTcpingTaskResult(T);
        FreePktList<QN_AGENT_PROBE_DNS_PKT_NODE>(&T->DNSResult.Head);
    }
    QN_ListDelInit(&T->List);
    if (p == QN_PROBE_PROTO_TRACE_RT && _QN_HandOverTraceRouteTask(T))
        return;
    QN_AgentMemFree(T);
}

} // namespace

void QN_InitProbeObjectList(void)
{
    QN_InitListHead(&g_ProbeObjectListHead.Head);
    QN_MutexInit(&g_ProbeObjectListHead.Mutex);
}

void QN_LockProbeObjectList(void)
{
    QN_MutexLock(&g_ProbeObjectListHead.Mutex);
}

void QN_UnLockProbeObjectList(void)
{
    QN_MutexUnlock(&g_ProbeObjectListHead.Mutex);
}

QN_LIST_HEAD *QN_GetProbeObjectListHead(void)
{
    return &g_ProbeObjectListHead.Head;
}

void QN_AddProbeObjectNode(QN_PROBE_OBJECT_LIST_NODE *ProbeObjectItem)
{
    QN_LockProbeObjectList();
    QN_ListAddTail(&ProbeObjectItem->List, &g_ProbeObjectListHead.Head);
    QN_UnLockProbeObjectList();
}

BOOL QN_IsProbeObjectExist(const char *SoleProbeId)
{
    BOOL found = FALSE;
    QN_LockProbeObjectList();
    for (QN_LIST_HEAD *pos = g_ProbeObjectListHead.Head.next; pos != &g_ProbeObjectListHead.Head; pos = pos->next) {
        if (strcmp(ObjectOf(pos)->ProbeSoleId, SoleProbeId) == 0) {
            found = TRUE;
            break;
        }
    }
    QN_UnLockProbeObjectList();
    return found;
}

QN_PROBE_OBJECT_LIST_NODE *QN_FetchProbeObject_NL(const char *SoleProbeId)
{
    for (QN_LIST_HEAD *pos = g_ProbeObjectListHead.Head.next; pos != &g_ProbeObjectListHead.Head; pos = pos->next) {
        QN_PROBE_OBJECT_LIST_NODE *node = ObjectOf(pos);
        if (strcmp(node->ProbeSoleId, SoleProbeId) == 0) {
            QN_ListDelInit(&node->List);
            return node;
        }
    }
    return nullptr;
}

void QN_ReleaseProbeObjectList(void)
{
    QN_LIST_HEAD taken;
    QN_InitListHead(&taken);
    QN_LockProbeObjectList();
    QN_ListSpliceTail(&g_ProbeObjectListHead.Head, &taken);
    QN_InitListHead(&g_ProbeObjectListHead.Head);
    QN_UnLockProbeObjectList();
    while (!QN_ListEmpty(&taken)) {
        QN_PROBE_OBJECT_LIST_NODE *node = ObjectOf(taken.next);
        QN_ListDelInit(&node->List);
        QN_ReleaseProbeObject(node, TRUE);
    }
}

void QN_DestroyProbeObjectList(void)
{
    QN_ReleaseProbeObjectList();
    QN_MutexDestroy(&g_ProbeObjectListHead.Mutex);
}

QN_ERR_T QN_InitProbeEventMap(void)
{
    QN_InitListHead(&g_ProbeEventMap.ListMap);
    QN_MutexInit(&g_ProbeEventMap.Mutex);
    return 0;
}

void QN_LockProbeMapList(void)
{
    QN_MutexLock(&g_ProbeEventMap.Mutex);
}

void QN_UnLockProbeMapList(void)
{
    QN_MutexUnlock(&g_ProbeEventMap.Mutex);
}

QN_ERR_T QN_AddProbeEventMap(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask)
{
    if (ProbeTask == nullptr || NeverMapped(ProbeTask))
        return 0;
    auto *entry = static_cast<QN_PROBE_LIST_MAP_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_LIST_MAP_NODE)));
    if (entry == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        return -ENOMEM;
    }
    entry->ProbeListNode = ProbeTask;
    QN_LockProbeMapList();
    QN_ListAddTail(&entry->ListNode, &g_ProbeEventMap.ListMap);
    QN_UnLockProbeMapList();
    return 0;
}

void QN_DelProbeEventMap(QN_SOCKET Fd)
{
    QN_LockProbeMapList();
    for (QN_LIST_HEAD *pos = g_ProbeEventMap.ListMap.next; pos != &g_ProbeEventMap.ListMap; pos = pos->next) {
        QN_PROBE_LIST_MAP_NODE *entry = MapNodeOf(pos);
        if (entry->ProbeListNode != nullptr && entry->ProbeListNode->Fd == Fd) {
            QN_ListDel(pos);
            QN_AgentMemFree(entry);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Del node fd %d\n", Fd);
            break;
        }
    }
    QN_UnLockProbeMapList();
}

QN_PROBE_PROTOCOL_LIST_NODE *QN_GetProbeTaskInEventMapByFd_NL(QN_SOCKET Fd)
{
    for (QN_LIST_HEAD *pos = g_ProbeEventMap.ListMap.next; pos != &g_ProbeEventMap.ListMap; pos = pos->next) {
        QN_PROBE_LIST_MAP_NODE *entry = MapNodeOf(pos);
        if (entry->ProbeListNode != nullptr && entry->ProbeListNode->Fd == Fd)
            return entry->ProbeListNode;
    }
    return nullptr;
}

void QN_DestroyProbeEventMap(void)
{
    QN_LIST_HEAD *pos = g_ProbeEventMap.ListMap.next;
    while (pos != &g_ProbeEventMap.ListMap) {
        QN_LIST_HEAD *next = pos->next;
        QN_AgentMemFree(MapNodeOf(pos));
        pos = next;
    }
    QN_MutexDestroy(&g_ProbeEventMap.Mutex);
}

void QN_ReleaseProbeObject(QN_PROBE_OBJECT_LIST_NODE *ProbeObjectItem, BOOL isCancelRxTask)
{
    if (ProbeObjectItem == nullptr)
        return;
    // Every task that switched the datapath probe on gives it back, however its object ends.
    uint32_t users = 0;
    for (QN_LIST_HEAD *pos = ProbeObjectItem->ProtocolListHead.next; pos != &ProbeObjectItem->ProtocolListHead;
         pos = pos->next) {
        if (QN_PROBE_CONTAINER_OF(pos, QN_PROBE_PROTOCOL_LIST_NODE, List)->ReportOutput)
            users++;
    }
    while (!QN_ListEmpty(&ProbeObjectItem->ProtocolListHead))
        ReleaseTask(QN_PROBE_CONTAINER_OF(ProbeObjectItem->ProtocolListHead.next, QN_PROBE_PROTOCOL_LIST_NODE, List),
                    isCancelRxTask);
    QN_AgentMemFree(ProbeObjectItem);
    if (users != 0) {
        BOOL sent = FALSE;
        QN_ERR_T ret = QN_ProbeSwitchRelease(QN_PROBE_SWITCH_USER_CLIENT, users, &sent);
        if (sent && ret == 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "ReSet datapath probe , current task num %d\n", 0);
    }
}

namespace {

template <typename Head>
QN_ERR_T InitPktHead(Head **H)
{
    *H = static_cast<Head *>(QN_AgentMemZeroAlloc(sizeof(Head)));
    if (*H == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
        return -ENOMEM;
    }
    QN_InitListHead(&(*H)->PktHead);
    QN_MutexInit(&(*H)->Mutex);
    return 0;
}

QN_ERR_T NowUs(uint64_t *Us)
{
    // Latencies are intervals: from the monotonic clock, a step of the wall clock is no latency.
    *Us = QN_GetCurrentUsecs();
    if (*Us == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get monotonic time failed(%d:%s)\n", errno, strerror(errno));
        return -EINVAL;
    }
    return 0;
}

} // namespace

QN_ERR_T _QN_InitProbePingTaskResult(QN_AGENT_PROBE_PING_RESULT *ProbePingResult)
{
    memset(ProbePingResult, 0, sizeof(*ProbePingResult));
    return InitPktHead(&ProbePingResult->Head);
}

QN_ERR_T _QN_InitProbeDNSTaskResult(QN_AGENT_PROBE_DNS_RESULT *ProbeDNSResult)
{
    memset(ProbeDNSResult, 0, sizeof(*ProbeDNSResult));
    return InitPktHead(&ProbeDNSResult->Head);
}

QN_ERR_T QN_ProbeEventUpdatePingResult(QN_SOCKET Fd, const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in *From,
                                       const struct sockaddr_in6 *From6)
{
    QN_MutexGuard mapLock(&g_ProbeEventMap.Mutex);
    QN_PROBE_PROTOCOL_LIST_NODE *task = QN_GetProbeTaskInEventMapByFd_NL(Fd);
    if (task == nullptr || task->IcmpPingResult.Head == nullptr)
        return -ENOENT;
    uint16_t id = 0, seq = 0;
    QN_ERR_T ret = task->ProbeAddrType == QN_NET_ADDR_IPV6
                       ? QN_GetRawSockIcmpv6EchoReplyInfo(Pkt, PktLen, From6, task->DstIpv6, &id, &seq)
                       : QN_GetRawSockIcmpEchoReplyInfo(Pkt, PktLen, From, task->DstIp, &id, &seq);
    if (ret == -ENOENT)
        return 0;
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get icmp echo reply info failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    // Every raw ICMP socket sees every reply: the identifier tells whose request it answers.
    if (id != static_cast<uint16_t>(task->Fd)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get icmp echo reply from wrong task , current fd:%u, recv fd:%u\n",
                     static_cast<unsigned>(static_cast<uint16_t>(task->Fd)), static_cast<unsigned>(id));
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "recv icmp pkt seq is %u\n", static_cast<unsigned>(seq));
    uint64_t now = 0;
    ret = NowUs(&now);
    if (ret != 0)
        return ret;
    QN_AGENT_PROBE_PING_PKT_LIST_HEAD *head = task->IcmpPingResult.Head;
    bool matched = false;
    QN_MutexGuard listLock(&head->Mutex);
    QN_LIST_HEAD *pos = head->PktHead.next;
    while (pos != &head->PktHead) {
        QN_LIST_HEAD *next = pos->next;
        auto *node = QN_PROBE_CONTAINER_OF(pos, QN_AGENT_PROBE_PING_PKT_NODE, List);
        if (node->SendPktTimeStamp + task->IcmpPingConf.PerPktTimeOut < now) {
            QN_ListDel(pos);
            QN_AgentMemFree(node);
        } else if (node->SeqNum == seq) {
            QN_UpdateCurrentPingResult(&task->IcmpPingResult, static_cast<uint32_t>(now - node->SendPktTimeStamp));
            QN_ListDel(pos);
            QN_AgentMemFree(node);
            matched = true;
            break;
        }
        pos = next;
    }
    // The output is looked up once per task, after its first answered request.
    if (matched && task->ReportOutput && !task->GotOutput) {
        ret = QN_FillTaskResultOutput_NL(task);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get flow failed!\n");
        task->GotOutput = TRUE;
        return ret;
    }
    return 0;
}

QN_ERR_T QN_ProbeEventUpdateDNSResult(QN_SOCKET Fd, const uint8_t *Pkt, size_t PktLen)
{
    QN_MutexGuard mapLock(&g_ProbeEventMap.Mutex);
    QN_PROBE_PROTOCOL_LIST_NODE *task = QN_GetProbeTaskInEventMapByFd_NL(Fd);
    if (task == nullptr || task->DNSResult.Head == nullptr)
        return -ENOENT;
    uint16_t seq = 0;
    QN_ERR_T ret = QN_GetDgramSockDNSReplyInfo(Pkt, PktLen, &seq);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dns reply info failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recv dns pkt seq is %u\n", static_cast<unsigned>(seq));
    uint64_t now = 0;
    ret = NowUs(&now);
    if (ret != 0)
        return ret;
    QN_AGENT_PROBE_DNS_PKT_LIST_HEAD *head = task->DNSResult.Head;
    QN_MutexGuard listLock(&head->Mutex);
    QN_LIST_HEAD *pos = head->PktHead.next;
    while (pos != &head->PktHead) {
        QN_LIST_HEAD *next = pos->next;
        auto *node = QN_PROBE_CONTAINER_OF(pos, QN_AGENT_PROBE_DNS_PKT_NODE, List);
        if (node->SendPktTimeStamp + task->DNSConf.PerPktTimeOut < now) {
            QN_ListDel(pos);
            QN_AgentMemFree(node);
        } else if (node->SeqNum == seq) {
            QN_UpdateCurrentDNSResult(&task->DNSResult, static_cast<uint32_t>(now - node->SendPktTimeStamp), Pkt,
                                      PktLen, node->SendPktLength);
            QN_ListDel(pos);
            QN_AgentMemFree(node);
            break;
        }
        pos = next;
    }
    return 0;
}

namespace {

template <typename F>
QN_ERR_T WithTask(QN_SOCKET Fd, F Change)
{
    QN_MutexGuard mapLock(&g_ProbeEventMap.Mutex);
    QN_PROBE_PROTOCOL_LIST_NODE *task = QN_GetProbeTaskInEventMapByFd_NL(Fd);
    if (task == nullptr)
        return -ENOENT;
    Change(task);
    return 0;
}

// The flags move one way only: complete to not complete, no loss or NAT to loss or NAT.
void MergeCommon(QN_PROBE_PROTOCOL_LIST_NODE *T, uint8_t IsComplete, uint8_t IsPktLoss)
{
    if (T->SharedResult.IsComplete == 1 && IsComplete == 0)
        T->SharedResult.IsComplete = 0;
    if (T->SharedResult.IsPktLoss == 0 && IsPktLoss == 1)
        T->SharedResult.IsPktLoss = 1;
    if (T->ProbeStats.PacketReceiveCounter >= T->TxTotalPktNum)
        T->IsRxTaskEnd = TRUE;
}

// Both: a NAT shows in the address and the port; otherwise in either.
QN_ERR_T MergeServerResult(QN_SOCKET Fd, const QN_AGENT_PROBE_H323_RESULT_FROM_SERVER *R, bool Both)
{
    struct sockaddr_in local = {};
    socklen_t len = sizeof(local);
    if (getsockname(Fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get local addr failed!\n");
        return -EINVAL;
    }
    return WithTask(Fd, [&](QN_PROBE_PROTOCOL_LIST_NODE *T) {
        if (T->SharedResult.IsComplete == 1 && R->IsComplete == 0)
            T->SharedResult.IsComplete = 0;
        if (T->SharedResult.IsNat == 0) {
            const bool ipDiffers = R->PeerIpv4 != local.sin_addr.s_addr;
            const bool portDiffers = R->PeerPort != local.sin_port;
            if (Both ? (ipDiffers && portDiffers) : (ipDiffers || portDiffers)) {
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "ret ip %u, ret port %u, local ip %u, local port %u, set nat true.\n",
                             ntohl(R->PeerIpv4), static_cast<unsigned>(ntohs(R->PeerPort)),
                             ntohl(local.sin_addr.s_addr), static_cast<unsigned>(ntohs(local.sin_port)));
                T->SharedResult.IsNat = 1;
            }
        }
        if (T->SharedResult.IsPktLoss == 0 && R->IsPktLoss == 1)
            T->SharedResult.IsPktLoss = 1;
        if (T->ProbeStats.PacketReceiveCounter >= T->TxTotalPktNum)
            T->IsRxTaskEnd = TRUE;
    });
}

} // namespace

QN_ERR_T QN_ProbeEventIncRecvPktCnt(QN_SOCKET Fd)
{
    return WithTask(Fd, [](QN_PROBE_PROTOCOL_LIST_NODE *T) { T->ProbeStats.PacketReceiveCounter++; });
}

QN_ERR_T QN_ProbeEventSetRxTaskEndFlag(QN_SOCKET Fd)
{
    return WithTask(Fd, [](QN_PROBE_PROTOCOL_LIST_NODE *T) { T->IsRxTaskEnd = TRUE; });
}

QN_ERR_T QN_ProbeEventUpdateSharedResult(QN_SOCKET Fd, const QN_AGENT_PROBE_SHARED_RESULT *R)
{
    return WithTask(Fd, [&](QN_PROBE_PROTOCOL_LIST_NODE *T) {
        if (T->SharedResult.IsNat == 0 && R->IsNat == 1)
            T->SharedResult.IsNat = 1;
        MergeCommon(T, R->IsComplete, R->IsPktLoss);
    });
}

QN_ERR_T QN_ProbeEventUpdateH323Result(QN_SOCKET Fd, const QN_AGENT_PROBE_H323_RESULT_FROM_SERVER *R)
{
    return MergeServerResult(Fd, R, false);
}

QN_ERR_T QN_ProbeEventUpdateWebRtcResult(QN_SOCKET Fd, const QN_AGENT_PROBE_WEBRTC_RESULT_FROM_SERVER *R)
{
    return MergeServerResult(Fd, R, false);
}

QN_ERR_T QN_ProbeEventUpdateRtspResult(QN_SOCKET Fd, const QN_AGENT_PROBE_RTSP_RESULT_FROM_SERVER *R)
{
    return MergeServerResult(Fd, R, false);
}

QN_ERR_T QN_ProbeEventUpdateGB28181Result(QN_SOCKET Fd, const QN_AGENT_PROBE_GB28181_RESULT_FROM_SERVER *R)
{
    return MergeServerResult(Fd, R, true);
}

QN_ERR_T QN_UpdateProbeStatsByCtrlMsg(uint32_t PacketSendCounter, uint32_t TimeStamp, QN_SOCKET Fd,
                                      uint16_t SmoothPktLoss)
{
    return WithTask(Fd, [&](QN_PROBE_PROTOCOL_LIST_NODE *T) {
        T->ProbeStats.SmoothedPacketLoss = SmoothPktLoss;
        (void)QN_CalculateProbeStats(PacketSendCounter, TimeStamp, T);
        T->ProbeStats.IsHasPktLoss = T->ProbeStats.PacketLoss != 0 ? TRUE : FALSE;
    });
}

QN_ERR_T QN_GetProbeProtocolByFd(QN_SOCKET Fd, QN_PROBE_PROTOCOL *Protocol)
{
    return WithTask(Fd,
                    [&](QN_PROBE_PROTOCOL_LIST_NODE *T) { *Protocol = static_cast<QN_PROBE_PROTOCOL>(T->Protocol); });
}

QN_ERR_T QN_ProbeEventEndOfStream(QN_SOCKET Fd)
{
    // The read event goes while the map lock is held: a release takes the task out of the map
    // before it removes the event, so either it finds nothing to wait for here, or this finds no
    // task.
    return WithTask(Fd, [&](QN_PROBE_PROTOCOL_LIST_NODE *T) {
        T->IsRxTaskEnd = TRUE;
        QN_EVENT_T *base = _QN_GetProbeEventBase();
        if (base != nullptr)
            (void)QN_EventDel(base, Fd);
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Probe server closed fd %d, its reception ends\n", Fd);
    });
}
