// A fixed ring of packet pointers between many producers (under the queue's spin lock) and one
// consumer (without it). Producers keep a reserve of free slots.
#ifndef QN_PACKET_QUEUE_H
#define QN_PACKET_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_lock.h"

#define QN_PACKET_QUEUE_SIZE 14336
#define QN_PACKET_QUEUE_RESERVE 8 // the reserve producers pass

typedef struct _QN_PACKET_QUEUE {
    QN_SPINLOCK_T Lock;
    std::atomic<uint32_t> Add;    // next slot to fill
    std::atomic<uint32_t> Remove; // next slot to take
    QN_OPAQUE_PACKET *Packets[QN_PACKET_QUEUE_SIZE];
} QN_PACKET_QUEUE;

static_assert(sizeof(std::atomic<uint32_t>) == 4, "ring indexes are 32-bit words");
static_assert(offsetof(QN_PACKET_QUEUE, Packets) == 16, "QN_PACKET_QUEUE layout");
static_assert(sizeof(QN_PACKET_QUEUE) == 114704, "QN_PACKET_QUEUE is one 114704-byte block");

// 1, with the new queue stored through QueuePtr; 0 when it cannot be allocated.
int QN_QueueInit(QN_PACKET_QUEUE **QueuePtr);
// 1 when the packet was queued; 0 (the caller keeps the packet) when fewer than Reserve
// slots are free.
int QN_QueueInsert(QN_OPAQUE_PACKET *Packet, QN_PACKET_QUEUE *Queue, uint32_t Reserve);
// The oldest packet, or nullptr when the queue is empty. One consumer only.
QN_OPAQUE_PACKET *QN_QueueGetOnePacket(QN_PACKET_QUEUE *Queue);
// Packets waiting, read without the lock (a snapshot).
static inline uint32_t QN_QueueCount(const QN_PACKET_QUEUE *Queue)
{
    uint32_t add = Queue->Add.load(std::memory_order_relaxed);
    uint32_t remove = Queue->Remove.load(std::memory_order_relaxed);
    return add - remove + (add < remove ? QN_PACKET_QUEUE_SIZE : 0);
}
// Destroys every queued packet and frees the queue; producers have stopped.
void QN_QueueRelease(QN_PACKET_QUEUE *Queue);

#endif
