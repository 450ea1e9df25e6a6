// The timer engine: one timer descriptor (timerfd, monotonic clock) per armed timer, all in one
// process-wide epoll set, served by the thread "TimerSchedule". The public interface is the
// QN_Timer layer (qn_timer.h); these functions are what it stands on.
//
// Handlers and locks. Every handler runs on the one timer thread, one at a time, so a handler
// that blocks delays the expiries of every other timer until it returns (they then fire, late,
// once each). The timer map lock, which every arm, re-arm and delete takes, is NOT held while a
// handler runs: other threads can arm, re-arm and delete timers while a handler blocks. The one
// call that waits for a handler is a delete (QN_TimerDel / QN_TimerDelSync) of the timer whose
// handler is running, from another thread: it returns once that handler has finished, so the
// owner may free the timer afterwards. Hence the rule for handlers: keep them short, and never
// wait in a handler for a thread that may be deleting that same timer. A handler may arm,
// re-arm or delete its own timer or any other timer.
#ifndef QN_EPOLL_TIMER_H
#define QN_EPOLL_TIMER_H

#include <stdint.h>
#include <sys/timerfd.h>

#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_TIMER_TYPE {
    QN_TIMER_TYPE_SINGLE = 0, // one-shot
    QN_TIMER_TYPE_LOOP = 1,   // periodic
} QN_TIMER_TYPE_E;

typedef enum _QN_EPOLLTIMER_STATUS {
    QN_EPOLLTIMER_STATUS_INVALID = 0, // no descriptor
    QN_EPOLLTIMER_STATUS_INIT = 1,    // descriptor created, never armed
    QN_EPOLLTIMER_STATUS_PENDING = 2, // armed
    QN_EPOLLTIMER_STATUS_PENDED = 3,  // fired once or deleted: descriptor closed
    QN_EPOLLTIMER_STATUS_MAX = 4,
} QN_EPOLLTIMER_STATUS_E;

struct _QN_TIMER;
typedef void (*QN_TIMER_FUNCTION_F)(struct _QN_TIMER *Timer);

// Embedded by its owner (inside QN_TIMER_S). Every field but Data belongs to the module.
typedef struct _QN_EPOLLTIMER {
    struct itimerspec Its; // it_value: requested expiry; it_interval: re-fire interval
    QN_TIMER_FUNCTION_F Function;
    uint64_t Data; // the owner's word; never read or written by the module
    QN_TIMER_TYPE_E Type;
    int32_t Fd; // -1 when there is none
    QN_EPOLLTIMER_STATUS_E Status;
    BOOL IsAdd; // registered in the epoll set
    BOOL IsMod; // set by every successful arm; cleared just before the handler is called
} QN_EPOLLTIMER_S;

typedef void (*QN_TIMER_MODULE_HOOK_F)(void);

// InitFunc runs on the timer thread when it starts, ExitFunc when it ends (the datapath passes
// its RCU registration and unregistration). Sched is carried and not used.
typedef struct _QN_TIMER_MODULE_PARAMS {
    QN_TIMER_MODULE_HOOK_F InitFunc;
    QN_TIMER_MODULE_HOOK_F ExitFunc;
    void *Sched;
} QN_TIMER_MODULE_PARAMS_S;

// Module state of the process: the epoll descriptor (-1 while the module is down) and the
// record of the timer thread (Tid 0 and IsStop 1 while there is none).
extern int g_QNEpollTimerFd;
extern QN_THREAD_T g_QNEpollTimerTid;

// Starts the module once per process (later calls return 0 and change nothing): the map of
// descriptors (sized by the open-file limit), the epoll set and the timer thread. 0 or -errno.
QN_ERR_T QN_EpollTimerModuleInit(const QN_TIMER_MODULE_PARAMS_S *Params);
// Stops and joins the timer thread, then releases the set and the map; armed timers keep their
// descriptors until their owners delete them. Does nothing when the module is down, and refuses
// (logs) when called from a handler, which cannot wait for its own thread.
void QN_EpollTimerModuleExit(void);

// Creates the timer's descriptor: Fd set, Status INIT, IsAdd 0; or Status INVALID and -errno.
QN_ERR_T QN_EpollTimerInit(QN_EPOLLTIMER_S *Timer);
// Arms a timer that is not registered, with Its as relative times (creating a new descriptor
// for a timer whose descriptor was closed). 0 or -errno; a failure closes the descriptor.
QN_ERR_T QN_EpollTimerAdd(QN_EPOLLTIMER_S *Timer);
// Re-arms a registered timer with it_value as both expiry and interval. 0 or -errno; a failure
// closes the descriptor, after which only a new QN_EpollTimerInit makes the timer usable.
QN_ERR_T QN_EpollTimerMod(QN_EPOLLTIMER_S *Timer);
// Disarms the timer and closes its descriptor (nothing for a timer without one). Called from a
// thread other than the timer thread while the timer's handler runs, it waits for the handler
// to return. 0, or the -errno of the epoll removal.
QN_ERR_T QN_EpollTimerDel(QN_EPOLLTIMER_S *Timer);
BOOL QN_EpollTimerIsPending(QN_EPOLLTIMER_S *Timer);

// Holds the timer map lock (recursive) for a scope, so that several of the calls above act as
// one step. Never held across a handler call.
class QN_EpollTimerLockGuard {
public:
    QN_EpollTimerLockGuard();
    ~QN_EpollTimerLockGuard();
    QN_EpollTimerLockGuard(const QN_EpollTimerLockGuard &) = delete;
    QN_EpollTimerLockGuard &operator=(const QN_EpollTimerLockGuard &) = delete;
};

#endif
