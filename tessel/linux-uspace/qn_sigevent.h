// Signal events: one thread wakes another that waits with or without a deadline. There is no
// predicate: a wait returns on a signal, a spurious wake-up or its deadline, and the caller
// re-checks its own state. Results are the thread library's codes (0 or a positive error),
// except a failed clock read of a bounded wait (-1).
#ifndef QN_SIGEVENT_H
#define QN_SIGEVENT_H

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_SIGNAL_EVENT {
    QN_MUTEX_T Lock;
    pthread_cond_t Cond; // on the monotonic clock
} QN_SIGNAL_EVENT;

static inline int QN_SigEventInit(QN_SIGNAL_EVENT *SigEvent)
{
    QN_MutexInit(&SigEvent->Lock);
    pthread_condattr_t attr;
    int ret = pthread_condattr_init(&attr);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_condattr_init failed(ret = %d(%s)).\n", ret, strerror(ret));
        return ret;
    }
    ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_condattr_setclock failed(ret = %d(%s)).\n", ret, strerror(ret));
        pthread_condattr_destroy(&attr);
        return ret;
    }
    ret = pthread_cond_init(&SigEvent->Cond, &attr);
    pthread_condattr_destroy(&attr);
    if (ret != 0)
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_cond_init failed(ret = %d(%s)).\n", ret, strerror(ret));
    return ret;
}

// Signals one waiter, without taking Lock.
static inline int QN_SigEventSend(QN_SIGNAL_EVENT *SigEvent)
{
    int ret = pthread_cond_signal(&SigEvent->Cond);
    if (ret != 0)
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_cond_signal failed(ret = %d(%s)).\n", ret, strerror(ret));
    return ret;
}

// Waits with Lock already held by the caller.
static inline int QN_SigEventWait_NL(QN_SIGNAL_EVENT *SigEvent)
{
    int ret = pthread_cond_wait(&SigEvent->Cond, &SigEvent->Lock);
    if (ret != 0)
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_cond_wait failed(ret = %d(%s)).\n", ret, strerror(ret));
    return ret;
}

static inline int QN_SigEventWait(QN_SIGNAL_EVENT *SigEvent)
{
    QN_MutexLock(&SigEvent->Lock);
    int ret = QN_SigEventWait_NL(SigEvent);
    QN_MutexUnlock(&SigEvent->Lock);
    return ret;
}

// Waits at most TimeoutMS milliseconds (0: without a deadline). IsTimeout, when given, tells
// whether the deadline passed.
static inline int QN_SigEventWaitTimeout(QN_SIGNAL_EVENT *SigEvent, uint32_t TimeoutMS, BOOL *IsTimeout)
{
    if (TimeoutMS == 0) {
        int ret = QN_SigEventWait(SigEvent);
        if (ret >= 0 && IsTimeout != nullptr)
            *IsTimeout = FALSE;
        return ret;
    }
    struct timespec now;
    int ret = clock_gettime(CLOCK_MONOTONIC, &now);
    if (ret != 0) {
        int err = errno;
        QN_FileLog("<QNLog:Error:<QNLog:Error> clock_gettime CLOCK_MONOTONIC failed(ret = %d errno = %d(%s)).\n", ret,
                   err, strerror(err));
        return ret;
    }
    uint64_t ms = static_cast<uint64_t>(now.tv_nsec) / 1000000 + TimeoutMS;
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
    deadline.tv_nsec = static_cast<long>((ms % 1000) * 1000000 + static_cast<uint64_t>(now.tv_nsec) % 1000000);

    QN_MutexLock(&SigEvent->Lock);
    ret = pthread_cond_timedwait(&SigEvent->Cond, &SigEvent->Lock, &deadline);
    QN_MutexUnlock(&SigEvent->Lock);
    if (ret != 0 && ret != ETIMEDOUT) {
        int err = errno;
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_cond_timedwait failed(ret = %d errno = %d(%s) timeoutms = "
                   "%u).\n",
                   ret, err, strerror(err), TimeoutMS);
        return ret;
    }
    if (IsTimeout != nullptr)
        *IsTimeout = ret == ETIMEDOUT ? TRUE : FALSE;
    return 0;
}

static inline int QN_SigEventDestroy(QN_SIGNAL_EVENT *SigEvent)
{
    QN_MutexDestroy(&SigEvent->Lock);
    int ret = pthread_cond_destroy(&SigEvent->Cond);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:<QNLog:Error> pthread_cond_destroy failed(ret = %d(%s)).\n", ret, strerror(ret));
        QN_LockAbort("QN_SigEventDestroy", __FILE__, __LINE__, ret);
    }
    return ret;
}

#endif
