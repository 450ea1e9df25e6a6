// Threads. Every thread is started through QN_ThreadRun, optionally with a name the operating
// system shows (1 to 15 characters; longer names start the thread unnamed). Threads are stopped
// cooperatively: the owner calls QN_ThreadSetStop, wakes the thread by whatever it waits on and
// joins Tid; the thread tests QN_ThreadShouldStop at the top of every loop turn.
#ifndef QN_THREAD_H
#define QN_THREAD_H

#include <pthread.h>

#include "tessel/include/qn_types.h"

typedef void *(*QN_PLATFORM_THREAD_FUNC)(void *Arg);
typedef QN_PLATFORM_THREAD_FUNC QN_THREAD_FUNC;

typedef struct _QN_PLATFORM_THREAD_T {
    pthread_t Tid; // 0 until started
    BOOL IsStop;   // set by the owner; read and written atomically
} QN_PLATFORM_THREAD_T;
typedef QN_PLATFORM_THREAD_T QN_THREAD_T;

typedef struct _QN_PLATFORM_THREAD_ARG {
    void *FuncArg;
    QN_PLATFORM_THREAD_FUNC Func;
    char ThreadName[16];
} QN_PLATFORM_THREAD_ARG;

#define QN_THREAD_NAME_MAX 15

// 0 and Thread filled; -12 when the start record cannot be allocated; the negative error of a
// failed start (Tid stays 0).
int QN_ThreadRun(QN_THREAD_T *Thread, const pthread_attr_t *Attr, QN_THREAD_FUNC Func, void *Arg, const char *Name);
int QN_PlatformThreadRun(QN_THREAD_T *Thread, const pthread_attr_t *Attr, QN_THREAD_FUNC Func, void *Arg,
                         const char *Name);
// CpuId is not used: the scheduler places threads.
int QN_ThreadRunOn(QN_THREAD_T *Thread, const pthread_attr_t *Attr, QN_THREAD_FUNC Func, void *Arg, const char *Name,
                   int CpuId);

// The owner's stop flag as it is at the moment of the call.
BOOL QN_ThreadShouldStop(const QN_THREAD_T &Thread);
static inline void QN_ThreadSetStop(QN_THREAD_T *Thread)
{
    __atomic_store_n(&Thread->IsStop, TRUE, __ATOMIC_RELEASE);
}

void QN_ThreadAddStopTestPoint(void);

// The calling thread's name; 0 or the positive error of the system (Size below 16).
int QN_ThreadGetName(char *Buf, size_t Size);

#endif
