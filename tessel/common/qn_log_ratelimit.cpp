#include "tessel/common/qn_log_ratelimit.h"

#include <errno.h>
#include <string.h>

#include "tessel/linux-uspace/qn_atomic.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

// A lock word rather than a pthread spin lock: a zero-filled state is ready to use, and the
// module table clears whole slots.
class RatelimitLock {
public:
    explicit RatelimitLock(uint32_t *Word) : Word_(Word)
    {
        while (__atomic_exchange_n(Word_, 1U, __ATOMIC_ACQUIRE) != 0) {
            while (__atomic_load_n(Word_, __ATOMIC_RELAXED) != 0)
                QN_CpuRelax();
        }
    }
    ~RatelimitLock() { __atomic_store_n(Word_, 0U, __ATOMIC_RELEASE); }
    RatelimitLock(const RatelimitLock &) = delete;
    RatelimitLock &operator=(const RatelimitLock &) = delete;

private:
    uint32_t *Word_;
};

bool WindowRunOut(const QN_RATELIMIT_STATE_S *State)
{
    QN_TIMESPEC now;
    if (_QN_LogTimespecInit(&now) != 0)
        return true;
    time_t endSec = State->ts.tv_sec + State->interval;
    if (now.tv_sec != endSec)
        return now.tv_sec > endSec;
    return now.tv_nsec >= State->ts.tv_nsec;
}

} // namespace

int _QN_LogTimespecInit(QN_TIMESPEC *Time)
{
    return clock_gettime(CLOCK_MONOTONIC, Time) == 0 ? 0 : -errno;
}

void QN_LogRatelimitInit(QN_RATELIMIT_STATE_S *State, int32_t Interval, int32_t Burst)
{
    RatelimitLock lock(&State->Lock);
    State->interval = Interval;
    State->burst = Burst;
    State->printed = 0;
    State->missed = 0;
    State->ts.tv_sec = 0;
    State->ts.tv_nsec = 0;
}

void QN_LogRatelimitSet(QN_RATELIMIT_STATE_S *State, int32_t Interval, int32_t Burst)
{
    RatelimitLock lock(&State->Lock);
    State->interval = Interval;
    State->burst = Burst;
}

BOOL QN_TimeIsBeforeCurrent(const QN_RATELIMIT_STATE_S *State)
{
    return WindowRunOut(State);
}

BOOL QN_LogRatelimit(QN_RATELIMIT_STATE_S *State, const char *Func)
{
    int32_t suppressed = 0;
    BOOL admit;
    {
        RatelimitLock lock(&State->Lock);
        if (State->interval == 0)
            return TRUE;
        if (State->ts.tv_sec == 0 && State->ts.tv_nsec == 0 && _QN_LogTimespecInit(&State->ts) != 0) {
            State->ts.tv_sec = 0;
            State->ts.tv_nsec = 0;
            return FALSE;
        }
        if (WindowRunOut(State)) {
            // The next window starts with the statement after this one.
            suppressed = State->missed;
            State->ts.tv_sec = 0;
            State->ts.tv_nsec = 0;
            State->printed = 0;
            State->missed = 0;
        }
        if (State->burst != 0 && State->printed < State->burst) {
            State->printed++;
            admit = TRUE;
        } else {
            State->missed++;
            admit = FALSE;
        }
    }
    // Reported outside the lock: writing a line is file I/O.
    if (suppressed != 0)
        QN_FileLog("<QNLog:Warn:%s: %d callbacks suppressed\n", Func != nullptr ? Func : "", suppressed);
    return admit;
}
