#include "cpe-agent/src/base/agent_event.h"

#include <errno.h>
#include <string.h>

#include <event2/thread.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

void _QN_EventLogCallBack(int Severity, const char *Msg)
{
    if (Msg == nullptr)
        return;
    switch (Severity) {
    case EVENT_LOG_DEBUG:
        return;
    case EVENT_LOG_MSG:
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "[LibEvent] %s\n", Msg);
        return;
    case EVENT_LOG_WARN:
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "[LibEvent] %s\n", Msg);
        return;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "[LibEvent] %s\n", Msg);
        return;
    }
}

QN_ERR_T _QN_EventAdd(QN_EVENT_T *Event, int32_t Fd, short Flags, QN_EVENT_FUNC Func, void *Arg,
                      const struct timeval *Timeout, uint32_t Id, const char *ModName)
{
    if (!QN_IsEventInited(Event) || Func == nullptr)
        return -EINVAL;
    auto *ev = static_cast<QN_LIBEVENT *>(QN_AgentMemZeroAlloc(sizeof(QN_LIBEVENT)));
    if (ev == nullptr)
        return -ENOMEM;
    ev->Fd = Fd;
    ev->Func = Func;
    ev->Id = Id;
    if (ModName != nullptr)
        QN_SafeStrCopy(ev->ModName, sizeof(ev->ModName), ModName);
    int rc = event_assign(&ev->Event, Event->Base, Fd, Flags, Func, Arg);
    if (rc == 0)
        rc = event_add(&ev->Event, Timeout);
    if (rc != 0) {
        QN_AgentMemFree(ev);
        return rc < 0 ? rc : -EINVAL;
    }
    QN_MutexGuard guard(&Event->Lock);
    QN_ListAdd(&ev->List, &Event->Head);
    return 0;
}

// Takes the newest registration that Match accepts out of the list: no other caller can find it
// afterwards.
template <typename MatchFn>
QN_LIBEVENT *Unlink(QN_EVENT_T *Event, MatchFn Match)
{
    QN_MutexGuard guard(&Event->Lock);
    QN_LIBEVENT *ev, *n;
    QN_ListForEachEntrySafe(ev, n, &Event->Head, List)
    {
        if (Match(ev)) {
            QN_ListDel(&ev->List);
            return ev;
        }
    }
    return nullptr;
}

// Deletes an unlinked registration's event and frees it. Called without the list lock: from
// another thread the delete waits until a callback of this registration that is running has
// returned, and that callback may take the lock for its own adds, deletes and lookups.
QN_ERR_T Release(QN_LIBEVENT *Ev)
{
    int rc = event_del(&Ev->Event);
    QN_AgentMemFree(Ev);
    return rc;
}

} // namespace

QN_ERR_T QN_EventGlobalInit(void)
{
    int rc = evthread_use_pthreads();
    event_enable_debug_logging(EVENT_DBG_NONE);
    event_set_log_callback(_QN_EventLogCallBack);
    return rc == 0 ? 0 : -EINVAL;
}

void QN_EventGlobalExit(void) {}

QN_ERR_T QN_EventInit(QN_EVENT_T *Event)
{
    if (Event == nullptr)
        return -EINVAL;
    Event->Base = event_base_new();
    if (Event->Base == nullptr)
        return -EINVAL;
    if (evthread_make_base_notifiable(Event->Base) != 0) {
        event_base_free(Event->Base);
        Event->Base = nullptr;
        return -EINVAL;
    }
    Event->Id = 0;
    QN_InitListHead(&Event->Head);
    QN_MutexInit(&Event->Lock);
    Event->Inited.store(TRUE);
    return 0;
}

BOOL QN_IsEventInited(const QN_EVENT_T *Event)
{
    return Event != nullptr && Event->Inited.load();
}

QN_ERR_T QN_EventPersistReadAdd(QN_EVENT_T *Event, int32_t Fd, QN_EVENT_FUNC Func, void *Arg,
                                const struct timeval *Timeout)
{
    return _QN_EventAdd(Event, Fd, EV_READ | EV_PERSIST, Func, Arg, Timeout, 0, nullptr);
}

QN_ERR_T QN_EventPersistReadWriteAdd(QN_EVENT_T *Event, int32_t Fd, QN_EVENT_FUNC Func, void *Arg,
                                     const struct timeval *Timeout)
{
    return _QN_EventAdd(Event, Fd, EV_READ | EV_WRITE | EV_PERSIST, Func, Arg, Timeout, 0, nullptr);
}

QN_ERR_T QN_EventPersistAdd(QN_EVENT_T *Event, int32_t Fd, QN_EVENT_FUNC Func, const struct timeval *Timeout)
{
    return _QN_EventAdd(Event, Fd, EV_READ | EV_PERSIST, Func, nullptr, Timeout, 0, nullptr);
}

QN_ERR_T QN_EventAddTimer(const char *ModName, QN_EVENT_T *Event, QN_EVENT_FUNC Func, const struct timeval *Timeout)
{
    if (!QN_IsEventInited(Event) || ModName == nullptr || Func == nullptr || Timeout == nullptr)
        return -EINVAL;
    uint32_t id;
    {
        QN_MutexGuard guard(&Event->Lock);
        id = ++Event->Id;
    }
    return _QN_EventAdd(Event, 0, EV_TIMEOUT | EV_PERSIST, Func, nullptr, Timeout, id, ModName);
}

QN_ERR_T QN_EventDelTimer(QN_EVENT_T *Event, uint32_t Id)
{
    if (Event == nullptr || Id == 0)
        return -EINVAL;
    if (!QN_IsEventInited(Event))
        return 0;
    QN_LIBEVENT *ev = Unlink(Event, [Id](const QN_LIBEVENT *E) { return E->Id == Id; });
    return ev != nullptr ? Release(ev) : 0;
}

QN_ERR_T QN_EventDel(QN_EVENT_T *Event, int32_t Fd)
{
    if (!QN_IsEventInited(Event))
        return -ENOENT;
    QN_LIBEVENT *ev = Unlink(Event, [Fd](const QN_LIBEVENT *E) { return E->Fd == Fd; });
    return ev != nullptr ? Release(ev) : -ENOENT;
}

BOOL QN_EventExist(QN_EVENT_T *Event, int32_t Fd)
{
    if (!QN_IsEventInited(Event))
        return FALSE;
    QN_MutexGuard guard(&Event->Lock);
    QN_LIBEVENT *ev;
    QN_ListForEachEntry(ev, &Event->Head, List)
    {
        if (ev->Fd == Fd)
            return TRUE;
    }
    return FALSE;
}

QN_ERR_T QN_EventRun(QN_EVENT_T *Event)
{
    if (!QN_IsEventInited(Event))
        return -EINVAL;
    return event_base_dispatch(Event->Base);
}

QN_ERR_T QN_EventStop(QN_EVENT_T *Event)
{
    if (!QN_IsEventInited(Event))
        return -EINVAL;
    struct timeval zero = {0, 0};
    return event_base_loopexit(Event->Base, &zero);
}

void QN_EventExit(QN_EVENT_T *Event)
{
    if (!QN_IsEventInited(Event))
        return;
    QN_MutexLock(&Event->Lock);
    Event->Inited.store(FALSE);
    QN_LIBEVENT *ev, *n;
    QN_ListForEachEntrySafe(ev, n, &Event->Head, List)
    {
        QN_ListDel(&ev->List);
        event_del(&ev->Event);
        QN_AgentMemFree(ev);
    }
    event_base_free(Event->Base);
    Event->Base = nullptr;
    QN_MutexUnlock(&Event->Lock);
    QN_MutexDestroy(&Event->Lock);
    QN_InitListHead(&Event->Head);
}
