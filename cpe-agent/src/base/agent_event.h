// One thread's event loop over a libevent base, with its own list of registrations so that a
// registration can be found and removed by its descriptor and everything freed at the end.
// The owning thread calls QN_EventInit, registers, then QN_EventRun; any thread may call
// QN_EventStop.
//   QN_EventInit(&loop);
//   QN_EventPersistAdd(&loop, -1, OnTimer, &threeSeconds);   // a periodic timer
//   QN_EventRun(&loop); QN_EventExit(&loop);
#ifndef QN_AGENT_EVENT_H
#define QN_AGENT_EVENT_H

#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"

typedef void (*QN_EVENT_FUNC)(evutil_socket_t Fd, short Events, void *Arg);

typedef struct _QN_LIBEVENT {
    int32_t Fd;
    QN_EVENT_FUNC Func;
    struct event Event;
    uint32_t Id;
    char ModName[64];
    QN_LIST_HEAD List;
} QN_LIBEVENT;

typedef struct _QN_EVENT_T {
    QN_LIST_HEAD Head; // registrations, newest first
    QN_MUTEX_T Lock;   // guards Head
    struct event_base *Base;
    std::atomic<BOOL> Inited;
    uint32_t Id; // last timer id handed out
} QN_EVENT_T;

// pthreads locking for libevent, its debug log off, its messages into the agent log. -22 when
// the locking cannot be enabled.
QN_ERR_T QN_EventGlobalInit(void);
void QN_EventGlobalExit(void);

QN_ERR_T QN_EventInit(QN_EVENT_T *Event);
BOOL QN_IsEventInited(const QN_EVENT_T *Event);
QN_ERR_T QN_EventPersistReadAdd(QN_EVENT_T *Event, int32_t Fd, QN_EVENT_FUNC Func, void *Arg,
                                const struct timeval *Timeout);
QN_ERR_T QN_EventPersistReadWriteAdd(QN_EVENT_T *Event, int32_t Fd, QN_EVENT_FUNC Func, void *Arg,
                                     const struct timeval *Timeout);
// EV_READ | EV_PERSIST with no argument; with Fd -1 and a time-out, a periodic timer.
QN_ERR_T QN_EventPersistAdd(QN_EVENT_T *Event, int32_t Fd, QN_EVENT_FUNC Func, const struct timeval *Timeout);
QN_ERR_T QN_EventAddTimer(const char *ModName, QN_EVENT_T *Event, QN_EVENT_FUNC Func, const struct timeval *Timeout);
QN_ERR_T QN_EventDelTimer(QN_EVENT_T *Event, uint32_t Id);
// Removes the newest registration of Fd: 0, or -2 when there is none.
QN_ERR_T QN_EventDel(QN_EVENT_T *Event, int32_t Fd);
BOOL QN_EventExist(QN_EVENT_T *Event, int32_t Fd);
QN_ERR_T QN_EventRun(QN_EVENT_T *Event);
QN_ERR_T QN_EventStop(QN_EVENT_T *Event);
void QN_EventExit(QN_EVENT_T *Event);

#endif
