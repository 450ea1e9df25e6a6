// The work queue: short jobs of the datapath deferred to one worker thread, "QN_WorkQueue0".
// A job is a work item that its owner embeds; scheduling an item that is already waiting does
// nothing, so many requests collapse into one run. The worker takes the whole queue at once,
// runs that batch newest first, sleeps QN_WorkQueueSchedDelayGet() ms and looks again; finding
// the queue empty, it sleeps until an item is queued (an idle queue costs no wake-ups). No lock
// is held while a job runs; a job may schedule its own item again (it then runs in a later
// batch), but must not flush or cancel items of this queue: the worker would wait for itself.
// Usage:
//   QN_PrepareWork(&s->Work, OnWork);   // once
//   QN_ScheduleWork(&s->Work);          // from any thread
//   QN_CancelWorkSync(&s->Work);        // before s goes away
#ifndef QN_WORKQUEUE_H
#define QN_WORKQUEUE_H

#include <stdint.h>

#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/include/qn_types.h"

// Bits of QN_WORKSTRUCT.Bits.
#define QN_WORK_IS_SCHEDULING 0x1U // queued and not yet started
#define QN_WORK_IS_RUNNING 0x2U    // taken by the worker and not yet finished
#define QN_WORK_IS_CANCELED 0x4U   // a synchronous cancel is in progress: dropped without a call

// Items are accepted for queue numbers below this; one queue serves them all.
#define QN_WORKQUEUE_CPU_MAX 2

struct _QN_WORKSTRUCT;
typedef void (*QN_WORK_CALLBACK_FN)(struct _QN_WORKSTRUCT *Work);

typedef struct _QN_WORKSTRUCT {
    QN_WORK_CALLBACK_FN Func; // may be null: the item runs as an empty job
    QN_LIST_HEAD List;        // link in the queue or the batch; empty while idle
    uint16_t CpuId;           // queue number; owners keep 0
    uint16_t Bits;            // QN_WORK_IS_*; changed under Lock, read atomically by the waits
    QN_SPINLOCK_T Lock;       // guards Bits and List
} QN_WORKSTRUCT;

typedef struct _QN_WORKQUEUE {
    QN_SPINLOCK_T Lock; // guards Head and WorkNums
    QN_LIST_HEAD Head;  // queued items, newest first
    QN_THREAD_T Thread;
    int32_t CpuId;
    int32_t WorkNums; // items queued since the worker last took the queue
} QN_WORKQUEUE;

// Prepares an item once before first use: Func set, bits clear, List empty, CpuId 0, Lock made.
void QN_PrepareWork(QN_WORKSTRUCT *Work, QN_WORK_CALLBACK_FN Func);
// Releases what QN_PrepareWork made; the item must be idle.
void QN_DestroyWork(QN_WORKSTRUCT *Work);
// Whether the item is waiting, running or being cancelled at this moment.
static inline uint16_t QN_WorkBits(const QN_WORKSTRUCT *Work)
{
    return __atomic_load_n(&Work->Bits, __ATOMIC_ACQUIRE);
}

// 0; -12 (memory module or allocation); the negative result of the thread start.
QN_ERR_T QN_WorkQueueInit(void);
// Flushes all work, stops and joins the worker and frees the queue. Items still queued then are
// dropped (left idle) so that a later flush or cancel of them returns.
void QN_WorkQueueExit(void);

// TRUE when this call queued the item; FALSE when it was already waiting or there is no queue.
// An item with a CpuId of QN_WORKQUEUE_CPU_MAX or more is logged and left idle (TRUE).
BOOL QN_ScheduleWork(QN_WORKSTRUCT *Work);
// Waits (polling every 1 ms) until the item is neither waiting nor running; TRUE when it waited.
BOOL QN_FlushWork(QN_WORKSTRUCT *Work);
// Drops a waiting item without calling its Func, waits for a running one to finish; returns with
// the item idle. TRUE when it waited.
BOOL QN_CancelWorkSync(QN_WORKSTRUCT *Work);
// Queues a marker and waits for it: every item of earlier batches has finished and every item
// queued before the call has been taken by the worker.
void QN_FlushAllWork(void);

void QN_WorkQueueSchedDelaySet(uint16_t WorkQueueSchedDelayMS);
uint16_t QN_WorkQueueSchedDelayGet(void);

#endif
