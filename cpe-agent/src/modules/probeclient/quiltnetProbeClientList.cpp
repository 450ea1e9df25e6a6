#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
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
    if (!*Inited)
        return;
    // The flag goes first, so the timer is deleted at most once.
    *Inited = FALSE;
    QN_ERR_T ret = QN_TimerDel(Timer);
    if (ret != 0)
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

void ReleaseTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    uint32_t p = T->Protocol;
    if (p != QN_PROBE_PROTO_HTTP && p != QN_PROBE_PROTO_HTTPS && p != QN_PROBE_PROTO_TRACE_RT) {
        DelTimer(&T->SendPktTimerInited, &T->SendPktTimer, "send pkt", p);
        DelTimer(&T->CtrlTimerInited, &T->CtrlTimer, "ctrl", p);
        DelTimer(&T->TaskFrequencyTimerInited, &T->TaskFrequencyTimer, "task frequency", p);
        DelTimer(&T->LastPktTimeoutTimerInited, &T->LastPktTimeoutTimer, "last pkt timeout", p);
        DelTimer(&T->TaskTimeoutTimerInited, &T->TaskTimeoutTimer, "task timeout", p);
        FreePktList<QN_AGENT_PROBE_PING_PKT_NODE>(&T->IcmpPingResult.Head);
        FreePktList<QN_AGENT_PROBE_PING_PKT_NODE>(&T->TcpingResult.Head);
        FreePktList<QN_AGENT_PROBE_DNS_PKT_NODE>(&T->DNSResult.Head);
        if (!QN_SocketIsErr(T->Fd)) {
            QN_DelProbeEventMap(T->Fd);
            QN_SocketClose(T->Fd);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Close fd = %d which protoid is %u\n", T->Fd, p);
            T->Fd = QN_INVALID_SOCKET;
        }
    }
    QN_ListDelInit(&T->List);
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
    // The cancel message belongs to the emulations, which this client does not build yet.
    (void)isCancelRxTask;
    if (ProbeObjectItem == nullptr)
        return;
    while (!QN_ListEmpty(&ProbeObjectItem->ProtocolListHead))
        ReleaseTask(QN_PROBE_CONTAINER_OF(ProbeObjectItem->ProtocolListHead.next, QN_PROBE_PROTOCOL_LIST_NODE, List));
    QN_AgentMemFree(ProbeObjectItem);
}
