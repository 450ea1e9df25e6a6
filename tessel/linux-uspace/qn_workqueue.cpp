#include "tessel/linux-uspace/qn_workqueue.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/common/qn_safe_str.h"

namespace {

QN_WORKQUEUE *gs_WorkQueue = nullptr;
QN_WORKSTRUCT *gs_DummyWork = nullptr;
uint16_t gs_WorkQueueSchedDelayMS = 2;
int gs_TesselMemModId = -1;

constexpr useconds_t kPollUs = 1000;

// The worker sleeps here while the queue is empty. s_Idle tells a scheduler that it must wake
// it; the worker sets it before it looks at the queue a last time, so an item queued meanwhile
// is either seen by that look or finds s_Idle set.
// Never destroyed: a thread may still wait on it while the process exits, and destroying a
// condition with a waiter blocks the exit for good.
std::mutex &s_IdleMutex = *new std::mutex;
std::condition_variable &s_IdleCond = *new std::condition_variable;
std::atomic<bool> s_Idle{false};

void WakeWorker()
{
    std::lock_guard<std::mutex> lock(s_IdleMutex);
    // Every sleeper: the worker of a queue that was exited and started again may still sleep on
    // this condition until its stop is seen, and waking only that one would leave the new
    // queue's worker asleep with work queued.
    s_IdleCond.notify_all();
}

bool QueueEmpty(QN_WORKQUEUE *Queue)
{
    QN_SpinGuard guard(&Queue->Lock);
    return QN_ListEmpty(&Queue->Head);
}

// Sleeps until an item is queued or the worker is asked to stop.
void WaitForWork(QN_WORKQUEUE *Queue)
{
    std::unique_lock<std::mutex> lock(s_IdleMutex);
    s_Idle.store(true, std::memory_order_seq_cst);
    while (QueueEmpty(Queue) && !QN_ThreadShouldStop(Queue->Thread))
        s_IdleCond.wait(lock);
    s_Idle.store(false, std::memory_order_relaxed);
}

QN_WORKQUEUE *Queue()
{
    return __atomic_load_n(&gs_WorkQueue, __ATOMIC_ACQUIRE);
}

// Bits are changed under the item's lock and stored atomically for the waits that poll them.
void SetBits_NL(QN_WORKSTRUCT *Work, uint16_t Set, uint16_t Clear)
{
    uint16_t bits = __atomic_load_n(&Work->Bits, __ATOMIC_RELAXED);
    __atomic_store_n(&Work->Bits, static_cast<uint16_t>((bits | Set) & ~Clear), __ATOMIC_RELEASE);
}

uint16_t Bits(const QN_WORKSTRUCT *Work)
{
    return __atomic_load_n(&Work->Bits, __ATOMIC_ACQUIRE);
}

// The bits as the item's lock sees them. Reading them under the lock, not just atomically,
// means the worker has also let go of the lock once they read idle: an owner may destroy or
// free the item as soon as a flush or cancel returns.
uint16_t LockedBits(QN_WORKSTRUCT *Work)
{
    QN_SpinGuard guard(&Work->Lock);
    return Bits(Work);
}

// Polls until the item is neither waiting nor running; TRUE when it slept.
BOOL WaitIdle(QN_WORKSTRUCT *Work)
{
    BOOL slept = FALSE;
    while (LockedBits(Work) & QN_WORK_IS_SCHEDULING) {
        usleep(kPollUs);
        slept = TRUE;
    }
    while (LockedBits(Work) & QN_WORK_IS_RUNNING) {
        usleep(kPollUs);
        slept = TRUE;
    }
    return slept;
}

// Runs one batch, newest item first; no lock is held while a job runs.
void RunBatch(QN_LIST_HEAD *Batch)
{
    while (!QN_ListEmpty(Batch)) {
        QN_WORKSTRUCT *work = QN_ListFirstEntry(Batch, QN_WORKSTRUCT, List);
        bool toRun = false;
        bool canceled;
        {
            QN_SpinGuard guard(&work->Lock);
            QN_ListDelInit(&work->List);
            if (!(Bits(work) & QN_WORK_IS_RUNNING)) {
                SetBits_NL(work, QN_WORK_IS_RUNNING, QN_WORK_IS_SCHEDULING);
                toRun = true;
            }
            canceled = (Bits(work) & QN_WORK_IS_CANCELED) != 0;
        }
        if (toRun && !canceled && work->Func != nullptr)
            work->Func(work);
        if (toRun) {
            QN_SpinGuard guard(&work->Lock);
            SetBits_NL(work, 0, QN_WORK_IS_RUNNING);
        }
    }
}

void *_QN_WorkQueueThread(void *Arg)
{
    auto *queue = static_cast<QN_WORKQUEUE *>(Arg);
    QN_RcuRegisterThread();
    for (;;) {
        if (QN_ThreadShouldStop(queue->Thread))
            break;
        QN_LIST_HEAD batch;
        QN_InitListHead(&batch);
        {
            QN_SpinGuard guard(&queue->Lock);
            QN_ListSplice(&queue->Head, &batch);
            QN_InitListHead(&queue->Head);
            queue->WorkNums = 0;
        }
        if (QN_ListEmpty(&batch)) {
            // Nothing to do: sleep until something is queued rather than poll.
            WaitForWork(queue);
            continue;
        }
        RunBatch(&batch);
        // The pause after a batch still gathers the items of the next one.
        usleep(static_cast<useconds_t>(QN_WorkQueueSchedDelayGet()) * 1000U);
    }
    QN_RcuUnregisterThread();
    return nullptr;
}

// Leaves every item that is still queued idle; the worker has ended.
void DropQueued(QN_WORKQUEUE *Queue)
{
    for (;;) {
        QN_WORKSTRUCT *work;
        {
            QN_SpinGuard guard(&Queue->Lock);
            if (QN_ListEmpty(&Queue->Head))
                return;
            work = QN_ListFirstEntry(&Queue->Head, QN_WORKSTRUCT, List);
        }
        // Item lock before queue lock, as queueing takes them.
        QN_SpinGuard item(&work->Lock);
        QN_SpinGuard guard(&Queue->Lock);
        QN_ListDelInit(&work->List);
        SetBits_NL(work, 0, QN_WORK_IS_SCHEDULING);
    }
}

} // namespace

void QN_PrepareWork(QN_WORKSTRUCT *Work, QN_WORK_CALLBACK_FN Func)
{
    Work->Func = Func;
    __atomic_store_n(&Work->Bits, static_cast<uint16_t>(0), __ATOMIC_RELEASE);
    QN_InitListHead(&Work->List);
    Work->CpuId = 0;
    QN_SpinlockInit(&Work->Lock);
}

void QN_DestroyWork(QN_WORKSTRUCT *Work)
{
    QN_SpinlockDestroy(&Work->Lock);
}

QN_ERR_T QN_WorkQueueInit(void)
{
    gs_TesselMemModId = QN_MemModRegister("memmod_tessel", 11);
    if (gs_TesselMemModId < 0) {
        gs_TesselMemModId = -1;
        return -ENOMEM;
    }

    auto *queue = static_cast<QN_WORKQUEUE *>(calloc(1, sizeof(QN_WORKQUEUE)));
    if (queue == nullptr) {
        QN_WorkQueueExit();
        return -ENOMEM;
    }
    QN_InitListHead(&queue->Head);
    QN_SpinlockInit(&queue->Lock);
    queue->CpuId = 0;
    __atomic_store_n(&gs_WorkQueue, queue, __ATOMIC_RELEASE);

    char name[32];
    QN_SNPrintf(name, sizeof(name), "%s%d", "QN_WorkQueue", 0);
    QN_ERR_T ret = QN_ThreadRunOn(&queue->Thread, nullptr, _QN_WorkQueueThread, queue, name, 0);
    if (ret != 0) {
        QN_WorkQueueExit();
        return ret;
    }

    auto *dummy = static_cast<QN_WORKSTRUCT *>(calloc(1, sizeof(QN_WORKSTRUCT)));
    if (dummy == nullptr) {
        QN_WorkQueueExit();
        return -ENOMEM;
    }
    QN_PrepareWork(dummy, nullptr);
    gs_DummyWork = dummy;
    return 0;
}

void QN_WorkQueueExit(void)
{
    if (gs_DummyWork != nullptr) {
        QN_FlushAllWork();
        QN_DestroyWork(gs_DummyWork);
        free(gs_DummyWork);
        gs_DummyWork = nullptr;
    }
    QN_WORKQUEUE *queue = Queue();
    if (queue != nullptr) {
        if (queue->Thread.Tid != 0) {
            QN_ThreadSetStop(&queue->Thread);
            WakeWorker();
            pthread_join(queue->Thread.Tid, nullptr);
            queue->Thread.Tid = 0;
        }
        __atomic_store_n(&gs_WorkQueue, static_cast<QN_WORKQUEUE *>(nullptr), __ATOMIC_RELEASE);
        DropQueued(queue);
        QN_SpinlockDestroy(&queue->Lock);
        free(queue);
    }
    if (gs_TesselMemModId != -1) {
        QN_MemModUnRegister(gs_TesselMemModId);
        gs_TesselMemModId = -1;
    }
}

BOOL QN_ScheduleWork(QN_WORKSTRUCT *Work)
{
    if (Work == nullptr)
        return FALSE;
    QN_WORKQUEUE *queue = Queue();
    {
        QN_SpinGuard guard(&Work->Lock);
        if (Bits(Work) & QN_WORK_IS_SCHEDULING)
            return FALSE;
        if (queue == nullptr)
            return FALSE;
        if (Work->CpuId < QN_WORKQUEUE_CPU_MAX) {
            SetBits_NL(Work, QN_WORK_IS_SCHEDULING, 0);
            QN_SpinGuard queueGuard(&queue->Lock);
            QN_ListAdd(&Work->List, &queue->Head);
            queue->WorkNums++;
        }
    }
    if (Work->CpuId < QN_WORKQUEUE_CPU_MAX) {
        // Only an idle worker needs the wake-up; a busy one takes the item on its next pass.
        if (s_Idle.load(std::memory_order_seq_cst))
            WakeWorker();
        return TRUE;
    }
    // Refused: the waiting mark is not set, so a flush or cancel of the item still returns.
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Work->CpuId = %d, online cpus=%d", Work->CpuId, 1);
    return TRUE;
}

BOOL QN_FlushWork(QN_WORKSTRUCT *Work)
{
    if (Work == nullptr)
        return FALSE;
    return WaitIdle(Work);
}

BOOL QN_CancelWorkSync(QN_WORKSTRUCT *Work)
{
    if (Work == nullptr)
        return FALSE;
    {
        QN_SpinGuard guard(&Work->Lock);
        SetBits_NL(Work, QN_WORK_IS_CANCELED, 0);
    }
    BOOL waited = WaitIdle(Work);
    {
        QN_SpinGuard guard(&Work->Lock);
        SetBits_NL(Work, 0, QN_WORK_IS_CANCELED);
    }
    return waited;
}

void QN_FlushAllWork(void)
{
    QN_WORKSTRUCT *dummy = gs_DummyWork;
    if (dummy == nullptr)
        return;
    QN_ScheduleWork(dummy);
    WaitIdle(dummy);
}

void QN_WorkQueueSchedDelaySet(uint16_t WorkQueueSchedDelayMS)
{
    __atomic_store_n(&gs_WorkQueueSchedDelayMS, WorkQueueSchedDelayMS, __ATOMIC_RELAXED);
}

uint16_t QN_WorkQueueSchedDelayGet(void)
{
    return __atomic_load_n(&gs_WorkQueueSchedDelayMS, __ATOMIC_RELAXED);
}
