#include <errno.h>
#include "tessel/linux-uspace/qn_tasklet.h"

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Numbers the tasklets of the process; a creation that then fails uses up its number too.
int s_TaskletCreated = 0;

// Set when the tasklet was killed from its own Func, which cannot wait for its thread.
thread_local bool t_KilledBySelf = false;

void *_QN_TaskletThread(void *Arg)
{
    auto *tasklet = static_cast<QN_TASKLET *>(Arg);
    QN_RcuRegisterThread();
    while (!QN_ThreadShouldStop(tasklet->SchedTask)) {
        if (!(__atomic_load_n(&tasklet->State, __ATOMIC_ACQUIRE) & QN_TASKLET_STATE_SCHED)) {
            // Sleeps until a request comes, with no time-out: an idle tasklet costs nothing. The
            // bit is tested again under the event's lock, which a request takes to signal, so a
            // request made just before the wait cannot be missed.
            QN_MutexLock(&tasklet->SigEvent.Lock);
            if (!(__atomic_load_n(&tasklet->State, __ATOMIC_ACQUIRE) & QN_TASKLET_STATE_SCHED) &&
                !QN_ThreadShouldStop(tasklet->SchedTask))
                QN_SigEventWait_NL(&tasklet->SigEvent);
            QN_MutexUnlock(&tasklet->SigEvent.Lock);
        }
        if (QN_ThreadShouldStop(tasklet->SchedTask))
            break;
        uint64_t old = __atomic_fetch_and(&tasklet->State, ~QN_TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL);
        if ((old & QN_TASKLET_STATE_SCHED) && tasklet->Func != nullptr) {
            tasklet->Func(tasklet->Data);
            if (t_KilledBySelf)
                break;
        }
    }
    QN_FileLog("<QNLog:Info:<QNLog:Info>taskletThread(%s) terminal.\n", tasklet->Name);
    if (t_KilledBySelf) {
        // Nobody joins a thread that stopped itself, and a request that woke it may still be
        // signalling the event: it is left in place (it holds no resources), not destroyed
        // under a signaller's feet.
        __atomic_store_n(&tasklet->SchedTask.IsStop, TRUE, __ATOMIC_RELEASE);
        // The last touch of the record: the owner may let it go once it reads Tid 0.
        __atomic_store_n(&tasklet->SchedTask.Tid, static_cast<pthread_t>(0), __ATOMIC_RELEASE);
    }
    QN_RcuUnregisterThread();
    return nullptr;
}

QN_ERR_T _QN_TaskletInit(QN_TASKLET *Tasklet, QN_TASKLET_FUNC Func, uintptr_t Data, BOOL IsBindCpu, int CpuId)
{
    if (Tasklet == nullptr)
        return -EINVAL;
    Tasklet->Func = Func;
    Tasklet->Data = Data;
    __atomic_store_n(&Tasklet->State, 0ULL, __ATOMIC_RELEASE);
    Tasklet->SchedTask.Tid = 0;
    Tasklet->SchedTask.IsStop = FALSE;
    QN_SigEventInit(&Tasklet->SigEvent);

    int number = __atomic_fetch_add(&s_TaskletCreated, 1, __ATOMIC_RELAXED);
    uint32_t len = IsBindCpu ? QN_SNPrintf(Tasklet->Name, sizeof(Tasklet->Name), "QN_tasklet%d_%d", number, CpuId)
                             : QN_SNPrintf(Tasklet->Name, sizeof(Tasklet->Name), "QN_tasklet%d", number);
    QN_ERR_T ret;
    if (len >= sizeof(Tasklet->Name)) {
        ret = -EOVERFLOW;
        QN_FileLog("<QNLog:Error:<QNLog:Error>tasklet name is overflow.\n");
    } else {
        // Joinable: QN_TaskletKill waits for the thread before it destroys the signal event.
        ret = IsBindCpu ? QN_ThreadRunOn(&Tasklet->SchedTask, nullptr, _QN_TaskletThread, Tasklet, Tasklet->Name, CpuId)
                        : QN_ThreadRun(&Tasklet->SchedTask, nullptr, _QN_TaskletThread, Tasklet, Tasklet->Name);
        if (ret < 0)
            QN_FileLog("<QNLog:Error:<QNLog:Error>QN_ThreadRun(%s) failed(ret = %d).\n", Tasklet->Name, ret);
        else
            QN_FileLog("<QNLog:Info:<QNLog:Info>taskletThread(%s) created.\n", Tasklet->Name);
    }
    if (ret < 0)
        QN_SigEventDestroy(&Tasklet->SigEvent);
    return ret;
}

} // namespace

QN_ERR_T QN_TaskletInit(QN_TASKLET *Tasklet, QN_TASKLET_FUNC Func, uintptr_t Data)
{
    return _QN_TaskletInit(Tasklet, Func, Data, FALSE, 0);
}

QN_ERR_T QN_TaskletInitOnCpu(QN_TASKLET *Tasklet, QN_TASKLET_FUNC Func, uintptr_t Data, int CpuId)
{
    return _QN_TaskletInit(Tasklet, Func, Data, TRUE, CpuId);
}

void QN_TaskletSchedule(QN_TASKLET *Tasklet)
{
    if (Tasklet == nullptr)
        return;
    uint64_t old = __atomic_fetch_or(&Tasklet->State, QN_TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL);
    if (!(old & QN_TASKLET_STATE_SCHED)) {
        // Under the lock: the thread either sees the bit before it waits or is already waiting.
        // Taken only when the bit was clear, so once per run, not once per request.
        QN_MutexLock(&Tasklet->SigEvent.Lock);
        QN_SigEventSend(&Tasklet->SigEvent);
        QN_MutexUnlock(&Tasklet->SigEvent.Lock);
    }
}

void QN_TaskletKill(QN_TASKLET *Tasklet)
{
    if (Tasklet == nullptr)
        return;
    pthread_t tid = __atomic_load_n(&Tasklet->SchedTask.Tid, __ATOMIC_ACQUIRE);
    if (tid == 0)
        return;
    QN_ThreadSetStop(&Tasklet->SchedTask);
    if (pthread_equal(tid, pthread_self())) {
        t_KilledBySelf = true;
        pthread_detach(tid);
        return;
    }
    QN_TaskletSchedule(Tasklet);
    pthread_join(tid, nullptr);
    QN_SigEventDestroy(&Tasklet->SigEvent);
    __atomic_store_n(&Tasklet->SchedTask.Tid, static_cast<pthread_t>(0), __ATOMIC_RELEASE);
    __atomic_store_n(&Tasklet->SchedTask.IsStop, TRUE, __ATOMIC_RELEASE);
}
