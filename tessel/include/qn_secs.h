// Wall-clock seconds.
#ifndef QN_SECS_H
#define QN_SECS_H

#include <stdint.h>
#include <time.h>

// Seconds of the real-time clock; 0 when the clock cannot be read.
static inline uint64_t QN_GetCurrectSecs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec);
}

#endif
