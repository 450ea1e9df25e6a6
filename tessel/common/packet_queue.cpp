#include "tessel/common/packet_queue.h"

#include <new>

#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

namespace {

// The queues belong to the datapath's processors: they are accounted under the processors'
// memory module, found by its name so that this layer needs nothing of the processors.
int32_t ProcessorMemModId(void)
{
    static const int32_t id = [] {
        static const char name[] = "DpProcessor";
        return QN_MemModRegister(name, sizeof(name) - 1);
    }();
    return id;
}

} // namespace

int QN_QueueInit(QN_PACKET_QUEUE **QueuePtr)
{
    void *mem = QN_MemZeroAlloc_NoTrace(ProcessorMemModId(), sizeof(QN_PACKET_QUEUE), 0);
    if (mem == nullptr)
        return 0;
    auto *queue = new (mem) QN_PACKET_QUEUE;
    queue->Add.store(0);
    queue->Remove.store(0);
    QN_SpinlockInit(&queue->Lock);
    *QueuePtr = queue;
    return 1;
}

int QN_QueueInsert(QN_OPAQUE_PACKET *Packet, QN_PACKET_QUEUE *Queue, uint32_t Reserve)
{
    QN_SpinLock(&Queue->Lock);
    uint32_t add = Queue->Add.load(std::memory_order_relaxed);
    uint32_t remove = Queue->Remove.load(std::memory_order_acquire);
    uint32_t freeSlots = remove - add + (add >= remove ? QN_PACKET_QUEUE_SIZE : 0);
    // One slot always stays empty: a full ring would look like an empty one.
    if (freeSlots < Reserve || freeSlots < 2) {
        QN_SpinUnlock(&Queue->Lock);
        return 0;
    }
    Queue->Packets[add] = Packet;
    Queue->Add.store(add + 1 == QN_PACKET_QUEUE_SIZE ? 0 : add + 1, std::memory_order_release);
    QN_SpinUnlock(&Queue->Lock);
    return 1;
}

QN_OPAQUE_PACKET *QN_QueueGetOnePacket(QN_PACKET_QUEUE *Queue)
{
    uint32_t remove = Queue->Remove.load(std::memory_order_relaxed);
    uint32_t add = Queue->Add.load(std::memory_order_acquire);
    if (remove == add)
        return nullptr;
    QN_OPAQUE_PACKET *pkt = Queue->Packets[remove];
    Queue->Packets[remove] = nullptr;
    Queue->Remove.store(remove + 1 == QN_PACKET_QUEUE_SIZE ? 0 : remove + 1, std::memory_order_release);
    if (pkt == nullptr)
        QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR, "Get NULL packet from queue, Remove=%d, Add=%d", (int)remove,
               (int)add);
    return pkt;
}

void QN_QueueRelease(QN_PACKET_QUEUE *Queue)
{
    if (Queue == nullptr)
        return;
    // Producers have stopped; taking the lock once waits out the last of them.
    QN_SpinLock(&Queue->Lock);
    QN_SpinUnlock(&Queue->Lock);
    uint32_t add = Queue->Add.load(std::memory_order_acquire);
    for (uint32_t i = Queue->Remove.load(); i != add; i = (i + 1 == QN_PACKET_QUEUE_SIZE ? 0 : i + 1)) {
        QN_OpaquePacketDestory(Queue->Packets[i]);
        Queue->Packets[i] = nullptr;
    }
    QN_SpinlockDestroy(&Queue->Lock);
    Queue->~QN_PACKET_QUEUE();
    QN_MemFree_NoTrace(ProcessorMemModId(), Queue);
}
