// Timers of a process: one-shot (QN_TIMER_TYPE_SINGLE) or periodic (QN_TIMER_TYPE_LOOP), with a
// resolution of 1 ms (shorter expiries are raised to 1 ms). The owner embeds a QN_TIMER_S,
// prepares it once with QN_TimerInit, arms it with QN_TimerMod and stops it with QN_TimerDel;
// its handler runs on the thread "TimerSchedule" (see qn_epoll_timer.h for what a handler may
// do and which calls wait for it).
// Usage:
//   QN_TimerModuleInit(nullptr);
//   QN_TimerInit(&s->Timer, OnTick, QN_TIMER_TYPE_LOOP, 0);
//   QN_TimerMod(&s->Timer, 5, 0);      // every 5 s from now on
//   ...
//   QN_TimerDelSync(&s->Timer);        // no handler of it runs after this returns
#ifndef QN_TIMER_H
#define QN_TIMER_H

#include <stdint.h>

#include "tessel/linux-uspace/qn_epoll_timer.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_TIMER {
    QN_EPOLLTIMER_S Timer;
} QN_TIMER_S;

// The owner's data word of a timer.
#define QN_TIMER_DATA(t) ((t)->Timer.Data)

QN_ERR_T QN_TimerModuleInit(const QN_TIMER_MODULE_PARAMS_S *Params);
void QN_TimerModuleExit(void);

// Creates the timer's descriptor, then sets Type and Func; Data and IsMod are left alone. Flags
// are ignored. Called once before first use, never on an armed timer.
QN_ERR_T QN_TimerInit(QN_TIMER_S *Timer, QN_TIMER_FUNCTION_F Func, QN_TIMER_TYPE_E Type, uint32_t Flags);
// Arms the timer to expire Secs + NSecs from now, or re-arms it when it is armed; a periodic
// timer then fires every Secs + NSecs. A fired one-shot or a deleted timer is armed again
// without a new QN_TimerInit. 0 or -errno (-22 for NSecs of 1e9 or more).
QN_ERR_T QN_TimerMod(QN_TIMER_S *Timer, uint64_t Secs, uint64_t NSecs);
// The same; the CPU is not used.
QN_ERR_T QN_TimerAddOnCpu(QN_TIMER_S *Timer, uint64_t Secs, uint64_t NSecs, int32_t CpuId);
// Disarms the timer and closes its descriptor; afterwards its handler is not running and will
// not run (unless the caller is that handler). 0 or the -errno of the epoll removal.
QN_ERR_T QN_TimerDel(QN_TIMER_S *Timer);
QN_ERR_T QN_TimerDelSync(QN_TIMER_S *Timer);
BOOL QN_TimerIsPending(QN_TIMER_S *Timer);
// Kept for callers that set a threshold for long handlers; it has no effect.
void QN_TimerLongDurationThreshSet(uint32_t ThreshSecs);
uint32_t QN_TimerLongDurationThreshGet(void);

#endif
