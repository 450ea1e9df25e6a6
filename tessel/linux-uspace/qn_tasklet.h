// Tasklets: a named function with one data word that runs on a thread of its own whenever
// someone asks for it. Requests made while a run is pending collapse into one run; a request
// made while the function runs causes one more run afterwards. The thread ("QN_tasklet<n>", or
// "QN_tasklet<n>_<cpu>" for a tasklet bound to a CPU, n counting creations in the process)
// sleeps until a request comes.
// Usage:
//   QN_TaskletInitOnCpu(&p->Tasklet, Wake, (uintptr_t)p, 0);
//   QN_TaskletSchedule(&p->Tasklet);   // from any thread, never blocks
//   QN_TaskletKill(&p->Tasklet);       // the thread has ended when this returns
#ifndef QN_TASKLET_H
#define QN_TASKLET_H

#include <stdint.h>

#include "tessel/linux-uspace/qn_sigevent.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/include/qn_types.h"

// Bit of QN_TASKLET.State: a run is requested.
#define QN_TASKLET_STATE_SCHED 0x1ULL

typedef void (*QN_TASKLET_FUNC)(uintptr_t Data);

typedef struct _QN_TASKLET {
    char Name[16];
    QN_TASKLET_FUNC Func;
    uintptr_t Data;
    uint64_t State; // QN_TASKLET_STATE_SCHED; changed by atomic read-modify-write only
    QN_THREAD_T SchedTask;
    QN_SIGNAL_EVENT SigEvent; // wakes the thread; destroyed by QN_TaskletKill once the thread ended
} QN_TASKLET;

// Creates the tasklet and starts its thread. 0; -75 when the name does not fit in 15
// characters (no thread is started); the negative result of the thread start.
QN_ERR_T QN_TaskletInit(QN_TASKLET *Tasklet, QN_TASKLET_FUNC Func, uintptr_t Data);
QN_ERR_T QN_TaskletInitOnCpu(QN_TASKLET *Tasklet, QN_TASKLET_FUNC Func, uintptr_t Data, int CpuId);
// Requests one run; one atomic operation, and a wake-up only when no run was pending.
void QN_TaskletSchedule(QN_TASKLET *Tasklet);
// Stops the thread without a further call of Func and waits for it to end, then
// destroys the signal event; the record then reads Tid 0, IsStop 1. The tasklet is not
// scheduled again without a new creation. Called from the tasklet's own Func, it cannot wait:
// the thread then ends after Func returns, leaving the event as it is (a request that woke it
// may still be signalling it), and its record reads Tid 0 once it no longer touches it.
void QN_TaskletKill(QN_TASKLET *Tasklet);

#endif
