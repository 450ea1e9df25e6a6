// What the datapath workers and the transmit-queue workers share: one record per CPU of a
// CPU mask, each with a packet ring that many producers fill under its lock and the processor
// of that CPU drains alone.
#ifndef QN_WORKER_QUEUE_H
#define QN_WORKER_QUEUE_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"
#include "tessel/common/packet_queue.h"

typedef struct _QN_WORKER_QUEUE {
    uint8_t CpuId;
    uint8_t Index;
    QN_PACKET_QUEUE *Queue;
    std::atomic<uint64_t> EnqueuePkt;
    std::atomic<uint64_t> ProcessPkt; // the consumer's; atomic so that readers never tear it
    std::atomic<uint64_t> CrossCorePkt;
    std::atomic<uint32_t> EnQueueFullDiscard;
    std::atomic<uint32_t> FnCallCnt;
} QN_WORKER_QUEUE;

// The workers of one kind.
typedef struct _QN_WORKER_SET {
    std::atomic<QN_WORKER_QUEUE *> Workers;
    std::atomic<uint8_t> Num;
    int ModId; // the memory module the records came from
} QN_WORKER_SET;

// One worker per CPU set in Mask (128 bits), numbered in CPU order. 0; -EINVAL when the mask
// selects no CPU (packets are spread modulo the count); -ENOMEM (nothing stays allocated).
int QN_WorkerSetBuild(QN_WORKER_SET *Set, const uint64_t *Mask);
// Destroys the packets still queued and frees the records. Safe on an empty set.
void QN_WorkerSetRelease(QN_WORKER_SET *Set);
// The worker of that index, or nullptr.
QN_WORKER_QUEUE *QN_WorkerSetGet(QN_WORKER_SET *Set, uint8_t Index);
// Queues the packet (destroyed and counted when the ring is full) and wakes the worker's
// processor with TaskType.
void QN_WorkerQueuePut(QN_WORKER_QUEUE *Worker, QN_OPAQUE_PACKET *Packet, uint32_t TaskType);
// The next packet, counted as processed, or nullptr. The consumer only.
QN_OPAQUE_PACKET *QN_WorkerQueueTake(QN_WORKER_QUEUE *Worker);

#endif
