/*
 * Puts argument checks, the 1 ms floor and the choice between adding and re-arming on top of the
 * epoll timer engine, which does the actual timing. Initialising stores the type and handler that
 * arming relies on, so it has to come first. Deletion and the pending test go straight to the
 * engine once the pointer is known not to be null.
 */
#include <errno.h>
#include "tessel/linux-uspace/qn_timer.h"

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ULL;
constexpr uint64_t kMinExpiryNs = 1000000ULL; // the resolution: 1 ms

} // namespace

QN_ERR_T QN_TimerModuleInit(const QN_TIMER_MODULE_PARAMS_S *Params)
{
    return QN_EpollTimerModuleInit(Params);
}

void QN_TimerModuleExit(void)
{
    QN_EpollTimerModuleExit();
}

QN_ERR_T QN_TimerInit(QN_TIMER_S *Timer, QN_TIMER_FUNCTION_F Func, QN_TIMER_TYPE_E Type, uint32_t Flags)
{
    (void)Flags;
    if (Timer == nullptr)
        return -EINVAL;
    // Runs first, so a failure returns before Type and Function are written here.
    QN_ERR_T ret = QN_EpollTimerInit(&Timer->Timer);
    if (ret != 0)
        return ret;
    Timer->Timer.Type = Type;
    Timer->Timer.Function = Func;
    return 0;
}

QN_ERR_T QN_TimerMod(QN_TIMER_S *Timer, uint64_t Secs, uint64_t NSecs)
{
    if (Timer == nullptr)
        return -EINVAL;
    // The sum of both parts decides: 1 s + 0 ns passes unchanged, while 0 s + 500000 ns is armed
    // as 0 s + 1000000 ns, and so is 0 s + 0 ns.
    if (Secs * kNsPerSec + NSecs < kMinExpiryNs) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Timer expire set %lu ns, less than 1ms, currently not supported",
               static_cast<unsigned long>(NSecs));
        NSecs = kMinExpiryNs;
    }
    QN_EPOLLTIMER_S *t = &Timer->Timer;
    // The engine's lock is recursive: holding it here makes the choice between adding and
    // re-arming and the arming itself one step, which the timer thread cannot split by
    // disarming a one-shot timer that just fired.
    QN_EpollTimerLockGuard guard;
    t->Its.it_value.tv_sec = static_cast<time_t>(Secs);
    t->Its.it_value.tv_nsec = static_cast<long>(NSecs);
    if (t->IsAdd)
        return QN_EpollTimerMod(t);
    // A loop timer repeats at its first delay, so 5 s gives an interval of 5 s too. For a single
    // timer the interval is zeroed, since Its may still hold one from earlier use.
    if (t->Type == QN_TIMER_TYPE_LOOP) {
        t->Its.it_interval = t->Its.it_value;
    } else {
        t->Its.it_interval.tv_sec = 0;
        t->Its.it_interval.tv_nsec = 0;
    }
    return QN_EpollTimerAdd(t);
}

QN_ERR_T QN_TimerAddOnCpu(QN_TIMER_S *Timer, uint64_t Secs, uint64_t NSecs, int32_t CpuId)
{
    (void)CpuId;
    return QN_TimerMod(Timer, Secs, NSecs);
}

QN_ERR_T QN_TimerDel(QN_TIMER_S *Timer)
{
    if (Timer == nullptr)
        return -EINVAL;
    return QN_EpollTimerDel(&Timer->Timer);
}

QN_ERR_T QN_TimerDelSync(QN_TIMER_S *Timer)
{
    return QN_TimerDel(Timer);
}

BOOL QN_TimerIsPending(QN_TIMER_S *Timer)
{
    if (Timer == nullptr)
        return FALSE;
    return QN_EpollTimerIsPending(&Timer->Timer);
}

void QN_TimerLongDurationThreshSet(uint32_t ThreshSecs)
{
    (void)ThreshSecs;
}

uint32_t QN_TimerLongDurationThreshGet(void)
{
    return 0;
}
