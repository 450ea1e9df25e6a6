#include "qnconn/processor/qn_worker_queue.h"

#include <errno.h>

#include <new>

#include "qnconn/processor/qn_processor.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_bitset.h"

int QN_WorkerSetBuild(QN_WORKER_SET *Set, const uint64_t *Mask)
{
    uint32_t count = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS; cpu++)
        count += QN_TestBit(Mask, cpu) ? 1 : 0;
    if (count == 0)
        return -EINVAL;
    int modId = QN_ProcessorMemModId();
    void *mem = QN_MemZeroAlloc_NoTrace(modId, sizeof(QN_WORKER_QUEUE) * count, 0);
    if (mem == nullptr)
        return -ENOMEM;
    QN_WORKER_QUEUE *workers = static_cast<QN_WORKER_QUEUE *>(mem);
    for (uint32_t i = 0; i < count; i++)
        new (&workers[i]) QN_WORKER_QUEUE();
    Set->ModId = modId;
    Set->Workers.store(workers, std::memory_order_release);
    Set->Num.store(static_cast<uint8_t>(count), std::memory_order_release);
    uint32_t index = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS && index < count; cpu++) {
        if (!QN_TestBit(Mask, cpu))
            continue;
        QN_WORKER_QUEUE *w = &workers[index];
        w->CpuId = static_cast<uint8_t>(cpu);
        w->Index = static_cast<uint8_t>(index);
        if (!QN_QueueInit(&w->Queue)) {
            QN_WorkerSetRelease(Set);
            return -ENOMEM;
        }
        index++;
    }
    return 0;
}

void QN_WorkerSetRelease(QN_WORKER_SET *Set)
{
    QN_WORKER_QUEUE *workers = Set->Workers.load(std::memory_order_acquire);
    uint8_t count = Set->Num.load(std::memory_order_acquire);
    Set->Num.store(0, std::memory_order_release);
    Set->Workers.store(nullptr, std::memory_order_release);
    if (workers == nullptr)
        return;
    for (uint8_t i = 0; i < count; i++) {
        QN_QueueRelease(workers[i].Queue); // nullptr for records a failed build never reached
        workers[i].~QN_WORKER_QUEUE();
    }
    QN_MemFree_NoTrace(Set->ModId, workers);
}

QN_WORKER_QUEUE *QN_WorkerSetGet(QN_WORKER_SET *Set, uint8_t Index)
{
    QN_WORKER_QUEUE *workers = Set->Workers.load(std::memory_order_acquire);
    if (workers == nullptr || Index >= Set->Num.load(std::memory_order_acquire))
        return nullptr;
    return &workers[Index];
}

void QN_WorkerQueuePut(QN_WORKER_QUEUE *Worker, QN_OPAQUE_PACKET *Packet, uint32_t TaskType)
{
    if (!QN_QueueInsert(Packet, Worker->Queue, QN_PACKET_QUEUE_RESERVE)) {
        Worker->EnQueueFullDiscard.fetch_add(1, std::memory_order_relaxed);
        QN_OpaquePacketDestory(Packet);
        return;
    }
    Worker->EnqueuePkt.fetch_add(1, std::memory_order_relaxed);
    // The producer's CPU is taken as CPU 0 throughout the datapath.
    if (Worker->CpuId != 0)
        Worker->CrossCorePkt.fetch_add(1, std::memory_order_relaxed);
    QN_ProcessorSched(Worker->CpuId, TaskType);
}

QN_OPAQUE_PACKET *QN_WorkerQueueTake(QN_WORKER_QUEUE *Worker)
{
    QN_OPAQUE_PACKET *pkt = QN_QueueGetOnePacket(Worker->Queue);
    if (pkt != nullptr)
        Worker->ProcessPkt.store(Worker->ProcessPkt.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return pkt;
}
