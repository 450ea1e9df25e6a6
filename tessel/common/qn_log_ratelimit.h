// Rate limit of log statements: at most `burst` statements per window of `interval` seconds on
// the monotonic clock; the statements refused are counted and reported when the next window
// begins ("<func>: <n> callbacks suppressed").
#ifndef QN_LOG_RATELIMIT_H
#define QN_LOG_RATELIMIT_H

#include <stdint.h>

#include "tessel/linux-uspace/qn_time.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_RATELIMIT_STATE {
    int32_t interval; // window length in seconds; 0 switches the limit off
    int32_t burst;    // statements admitted per window; 0 admits none while the limit is on
    int32_t printed;  // admitted in the current window
    int32_t missed;   // refused since the last report
    QN_TIMESPEC ts;   // start of the current window (monotonic clock); zero: none started
    uint32_t Lock;    // guards the fields above for a few instructions; 0 is unlocked
} QN_RATELIMIT_STATE_S;

void QN_LogRatelimitInit(QN_RATELIMIT_STATE_S *State, int32_t Interval, int32_t Burst);
// Changes the limit of a state in use; the counters and the window are kept.
void QN_LogRatelimitSet(QN_RATELIMIT_STATE_S *State, int32_t Interval, int32_t Burst);
// TRUE to admit the statement. Func is the name the suppression report carries.
BOOL QN_LogRatelimit(QN_RATELIMIT_STATE_S *State, const char *Func);
// TRUE when the window start plus `interval` seconds is not after now (or the clock fails).
BOOL QN_TimeIsBeforeCurrent(const QN_RATELIMIT_STATE_S *State);
// Reads the monotonic clock; 0 or the negative errno.
int _QN_LogTimespecInit(QN_TIMESPEC *Time);

#endif
