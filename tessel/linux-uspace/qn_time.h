// Clocks. Millisecond times are unsigned 64-bit counts of the raw monotonic clock, compared
// with the wrap-safe helpers below; wall-clock values are only for display and time stamps.
#ifndef QN_TIME_H
#define QN_TIME_H

#include <errno.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "tessel/include/qn_secs.h"
#include "tessel/include/qn_types.h"

typedef struct timespec QN_TIMESPEC;

typedef struct _QN_SYSTIME_T {
    uint16_t Year;
    uint8_t Month; // 1-12
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint16_t Milliseconds;
} QN_SYSTIME_T;

// Wall-clock time; 0 or the negative errno.
static inline int QN_GetTimeOfDay(struct timeval *Tv)
{
    return gettimeofday(Tv, nullptr) == 0 ? 0 : -errno;
}

// Raw monotonic clock in milliseconds; 0 when the clock fails.
static inline uint64_t QN_GetCurrentTime(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

static inline uint64_t QN_GetCurrentMsecs(void)
{
    return QN_GetCurrentTime();
}

static inline uint64_t QN_GetCurrentUsecs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The product is taken in 64 bits: a long time-out must not wrap to a short one.
static inline uint64_t QN_GetTimeAfterSecs(uint64_t Base, uint32_t Secs)
{
    return Base + static_cast<uint64_t>(Secs) * 1000U;
}

static inline uint64_t QN_GetTimeAfterMSecs(uint64_t Base, uint64_t MSecs)
{
    return Base + MSecs;
}

// TRUE when T1 is later than T2, across the wrap-around too.
static inline BOOL QN_TimeAfter(uint64_t T1, uint64_t T2)
{
    return static_cast<int64_t>(T2 - T1) < 0;
}

static inline BOOL QN_TimeAfterEq(uint64_t T1, uint64_t T2)
{
    return static_cast<int64_t>(T2 - T1 - 1) < 0;
}

static inline BOOL QN_TimeBefore(uint64_t T1, uint64_t T2)
{
    return QN_TimeAfter(T2, T1);
}

static inline uint32_t QN_TimeDiffMSecs(uint64_t T1, uint64_t T2)
{
    return static_cast<uint32_t>(T1 > T2 ? T1 - T2 : T2 - T1);
}

static inline uint32_t QN_TimeDiffSecs(uint64_t T1, uint64_t T2)
{
    return static_cast<uint32_t>((T1 > T2 ? T1 - T2 : T2 - T1) / 1000);
}

// For 32-bit sequence numbers: TRUE when A comes before B.
#define QN_BEFORE(A, B) (static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B)) < 0)

// Local time from the wall clock; 0, the clock's negative errno, or -22 when the conversion
// to local time fails.
static inline int QN_GetSystime(QN_SYSTIME_T *Systime)
{
    struct timeval tv;
    int ret = QN_GetTimeOfDay(&tv);
    if (ret != 0)
        return ret;
    struct tm tm;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tm) == nullptr)
        return -EINVAL;
    Systime->Year = static_cast<uint16_t>(tm.tm_year + 1900);
    Systime->Month = static_cast<uint8_t>(tm.tm_mon + 1);
    Systime->Day = static_cast<uint8_t>(tm.tm_mday);
    Systime->Hour = static_cast<uint8_t>(tm.tm_hour);
    Systime->Minute = static_cast<uint8_t>(tm.tm_min);
    Systime->Second = static_cast<uint8_t>(tm.tm_sec);
    Systime->Milliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
    return 0;
}

#endif
