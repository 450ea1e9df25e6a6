#include "cpe-agent/src/Client/send_queue.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"

#define COMM_LOG(Level, Format, ...)                                                                                   \
    QN_LOG_FLEX(QN_LOG_MOD_COMM_CLIENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

typedef struct _QN_CLIENT_MSG_QUEUE {
    QN_LIST_HEAD List;
    size_t Size;
    QN_SPINLOCK_T Lock;
} QN_CLIENT_MSG_QUEUE;

namespace {

QN_CLIENT_MSG_QUEUE g_ClientMsgQueue = {QN_LIST_HEAD_INIT(g_ClientMsgQueue.List), 0, {}};

// The spin lock needs its own initialisation before the first use, whoever comes first.
QN_SPINLOCK_T *QueueLock(void)
{
    static std::once_flag once;
    std::call_once(once, [] { QN_SpinlockInit(&g_ClientMsgQueue.Lock); });
    return &g_ClientMsgQueue.Lock;
}
std::atomic<bool> sg_ClientQueueInited{false};

// The sender's wait: the queue itself stays under its spin lock; an insert or a wake-up bumps
// the generation under this mutex, so a waiter that found the queue empty cannot miss it.
std::mutex s_WaitLock;
std::condition_variable s_WaitCond;
uint64_t s_WaitGen = 0; // under s_WaitLock

void WakeWaiter(void)
{
    {
        std::lock_guard<std::mutex> g(s_WaitLock);
        s_WaitGen++;
    }
    s_WaitCond.notify_all();
}

size_t HeaderSize(void)
{
    return QN_PlatformGetClientMode() != 0 ? sizeof(QN_MSG_HEADER_V3) : sizeof(QN_MSG_HEADER_V2);
}

void NodeTypeAndId(const QN_CLIENT_MSG_NODE *Node, uint16_t *Type, uint32_t *Id)
{
    if (QN_PlatformGetClientMode() != 0) {
        QN_MSG_HEADER_V3 h;
        memcpy(&h, Node->Data, sizeof(h));
        *Type = h.Type;
        *Id = h.TransactionId;
    } else {
        QN_MSG_HEADER_V2 h;
        memcpy(&h, Node->Data, sizeof(h));
        *Type = h.Type;
        *Id = h.TransactionId;
    }
}

// Unlinks the nodes that Drop selects, under the lock; logs and frees them after it.
enum class Why { Match, Rollback, Timeout, Flush };

template <typename Pred>
void RemoveWhere(Pred Drop, bool FirstOnly, Why Reason)
{
    QN_LIST_HEAD removed = QN_LIST_HEAD_INIT(removed);
    // The sizes logged are those the queue had under the lock: after the last removal, and one
    // more for each node removed after this one.
    size_t sizeAfterAll = 0, removedCount = 0;
    {
        QN_SpinGuard g(QueueLock());
        QN_CLIENT_MSG_NODE *n, *next;
        QN_ListForEachEntrySafe(n, next, &g_ClientMsgQueue.List, List)
        {
            if (!Drop(n))
                continue;
            QN_ListDel(&n->List);
            QN_ListAddTail(&n->List, &removed);
            g_ClientMsgQueue.Size--;
            removedCount++;
            if (FirstOnly)
                break;
        }
        sizeAfterAll = g_ClientMsgQueue.Size;
    }
    QN_CLIENT_MSG_NODE *n, *next;
    QN_ListForEachEntrySafe(n, next, &removed, List)
    {
        uint16_t type;
        uint32_t id;
        NodeTypeAndId(n, &type, &id);
        const size_t size = sizeAfterAll + --removedCount;
        switch (Reason) {
        case Why::Match:
            COMM_LOG(QN_LOG_LEVEL_INFO,
                     "CommClient: delete match msg with TransactionId = %u, Type = %u, queue size = %zu!\n", id, type,
                     size + 1);
            break;
        case Why::Rollback:
            COMM_LOG(QN_LOG_LEVEL_INFO,
                     "CommClient: Timestamp rollback msg will be deleted, msg with TransactionId = %u, Type = %u, "
                     "queue size = %zu!\n",
                     id, type, size);
            break;
        case Why::Timeout:
            COMM_LOG(QN_LOG_LEVEL_INFO,
                     "CommClient: delete timeout msg with TransactionId = %u, Type = %u, queue size = %zu!\n", id, type,
                     size);
            break;
        case Why::Flush:
            break;
        }
        QN_ListDel(&n->List);
        QN_CommClientMemFree(n);
    }
}

} // namespace

void QN_InitMsgQueue(void)
{
    QN_SpinGuard g(QueueLock());
    QN_InitListHead(&g_ClientMsgQueue.List);
    g_ClientMsgQueue.Size = 0;
    sg_ClientQueueInited.store(true);
}

int QN_InsertMsgQueue(QN_MSG *PMsg)
{
    if (PMsg == nullptr || PMsg->U.HeaderV2 == nullptr) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: The param is invalid!\n");
        return -EINVAL;
    }
    size_t hs = HeaderSize();
    uint32_t len;
    if (hs == sizeof(QN_MSG_HEADER_V3))
        len = PMsg->U.HeaderV3->Len;
    else
        len = PMsg->U.HeaderV2->Len;
    if (len > QN_MSG_FRAME_MAX - hs) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: The Msg Data length is invalid!\n");
        return -EINVAL;
    }
    size_t frame = hs + len;
    auto *node = static_cast<QN_CLIENT_MSG_NODE *>(QN_CommClientMemAlloc(sizeof(QN_CLIENT_MSG_NODE) + frame));
    if (node == nullptr) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: No memory available!\n");
        return -ENOMEM;
    }
    memset(node, 0, sizeof(*node));
    memcpy(node->Data, PMsg->Data, frame);
    node->Timestamp = PMsg->Timestamp;
    node->Len = static_cast<uint32_t>(frame);
    uint16_t type;
    uint32_t id;
    NodeTypeAndId(node, &type, &id);
    size_t size;
    {
        QN_SpinGuard g(QueueLock());
        QN_ListAddTail(&node->List, &g_ClientMsgQueue.List);
        size = ++g_ClientMsgQueue.Size;
    }
    WakeWaiter();
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Insert msg with TransactionId = %u, Type = %u, queue size = %zu!\n", id,
             type, size);
    QN_FreeMsg(PMsg);
    return 0;
}

QN_CLIENT_MSG_NODE *QN_FetchMsgQueue(void)
{
    QN_SpinGuard g(QueueLock());
    if (QN_ListEmpty(&g_ClientMsgQueue.List))
        return nullptr;
    QN_CLIENT_MSG_NODE *n = QN_ListFirstEntry(&g_ClientMsgQueue.List, QN_CLIENT_MSG_NODE, List);
    QN_ListDel(&n->List);
    g_ClientMsgQueue.Size--;
    return n;
}

QN_CLIENT_MSG_NODE *QN_FetchMsgQueueWait(uint32_t TimeoutMs)
{
    uint64_t gen;
    {
        std::lock_guard<std::mutex> g(s_WaitLock);
        gen = s_WaitGen;
    }
    QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
    if (n != nullptr)
        return n;
    {
        std::unique_lock<std::mutex> g(s_WaitLock);
        s_WaitCond.wait_for(g, std::chrono::milliseconds(TimeoutMs), [gen] { return s_WaitGen != gen; });
    }
    return QN_FetchMsgQueue();
}

void QN_WakeMsgQueue(void)
{
    WakeWaiter();
}

void QN_DeleteMatchMsgNode(uint32_t TransactionId, uint16_t Type)
{
    RemoveWhere(
        [&](const QN_CLIENT_MSG_NODE *n) {
            uint16_t t;
            uint32_t id;
            NodeTypeAndId(n, &t, &id);
            return t == Type && (TransactionId == 0 || id == TransactionId);
        },
        true, Why::Match);
}

void QN_CleanTimeoutMsgAt(uint32_t Secs, uint64_t NowMs)
{
    RemoveWhere([&](const QN_CLIENT_MSG_NODE *n) { return n->Timestamp > NowMs; }, false, Why::Rollback);
    RemoveWhere([&](const QN_CLIENT_MSG_NODE *n) { return NowMs - n->Timestamp > uint64_t{Secs} * 1000u; }, false,
                Why::Timeout);
}

void QN_CleanTimeoutMsg(uint32_t Secs)
{
    QN_CleanTimeoutMsgAt(Secs, QN_GetMsgAgeMs());
}

BOOL QN_IsMsgExistInQueueByType(uint16_t MsgType)
{
    {
        QN_SpinGuard g(QueueLock());
        QN_CLIENT_MSG_NODE *n;
        QN_ListForEachEntry(n, &g_ClientMsgQueue.List, List)
        {
            uint16_t t;
            uint32_t id;
            NodeTypeAndId(n, &t, &id);
            if (t == MsgType)
                return TRUE;
        }
    }
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Msg not Exist with Type = %u!\n", MsgType);
    return FALSE;
}

size_t QN_MsgQueueSize(void)
{
    QN_SpinGuard g(QueueLock());
    return g_ClientMsgQueue.Size;
}

void QN_FlushMsgQueue(void)
{
    size_t n = 0;
    RemoveWhere(
        [&](const QN_CLIENT_MSG_NODE *) {
            n++;
            return true;
        },
        false, Why::Flush);
    COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Clear msg queue, queue size = %zu!\n", n);
}

void QN_ReleaseMsgQueue(void)
{
    if (sg_ClientQueueInited.load())
        QN_FlushMsgQueue();
}
