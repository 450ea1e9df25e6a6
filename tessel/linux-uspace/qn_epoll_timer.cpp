#include "tessel/linux-uspace/qn_epoll_timer.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_timer.h"

int g_QNEpollTimerFd = -1;
QN_THREAD_T g_QNEpollTimerTid = {0, TRUE};

namespace {

constexpr int kMaxEvents = 128;
constexpr long kDefaultMapSize = 1024;

// Leads the timer thread from a ready descriptor to its timer. Every change of a timer's
// descriptor, registration and slot happens under Mutex, so a slot that holds a timer always
// names that timer's open descriptor. The mutex exists for the life of the process: owners may
// delete their timers after the module has stopped.
struct _QN_TIMER_MAP {
    int32_t MapSize;
    QN_EPOLLTIMER_S **Map;
    QN_MUTEX_T Mutex;
};

_QN_TIMER_MAP s_TimerMap = {0, nullptr, QN_MUTEX_INITIALIZER};
// Signalled under the map mutex when a handler has returned (see QN_EpollTimerDel).
pthread_cond_t s_HandlerDone = PTHREAD_COND_INITIALIZER;
// The timer whose handler runs at this moment; guarded by the map mutex.
QN_EPOLLTIMER_S *s_RunningTimer = nullptr;

// Serialises module start and stop.
QN_MUTEX_T s_ModuleLock = QN_MUTEX_INITIALIZER;
int sg_EpollTimerInited = 0;
// Wakes the timer thread to stop: part of the epoll set.
int s_StopFd = -1;
QN_TIMER_MODULE_PARAMS_S s_Params = {nullptr, nullptr, nullptr};
bool s_HaveParams = false;

int EpollFd()
{
    return __atomic_load_n(&g_QNEpollTimerFd, __ATOMIC_ACQUIRE);
}

bool OnTimerThread()
{
    pthread_t tid = __atomic_load_n(&g_QNEpollTimerTid.Tid, __ATOMIC_ACQUIRE);
    return tid != 0 && pthread_equal(tid, pthread_self());
}

long MapSizeFromLimit()
{
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 0 || limit > INT_MAX)
        return kDefaultMapSize;
    return limit;
}

// Empties the slot of Fd when it holds Timer; map mutex held.
void ClearSlot_NL(int Fd, const QN_EPOLLTIMER_S *Timer)
{
    if (s_TimerMap.Map != nullptr && Fd >= 0 && Fd < s_TimerMap.MapSize && s_TimerMap.Map[Fd] == Timer)
        s_TimerMap.Map[Fd] = nullptr;
}

// Disarms: slot emptied, epoll registration removed, descriptor closed. Map mutex held.
QN_ERR_T Disarm_NL(QN_EPOLLTIMER_S *Timer)
{
    QN_ERR_T ret = 0;
    int fd = Timer->Fd;
    ClearSlot_NL(fd, Timer);
    // A timer that was never registered, or whose set is gone with the module, has nothing to
    // remove.
    int epfd = EpollFd();
    if (Timer->IsAdd && epfd >= 0 && epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0)
        ret = -errno;
    close(fd);
    Timer->Fd = -1;
    Timer->Status = QN_EPOLLTIMER_STATUS_PENDED;
    Timer->IsAdd = FALSE;
    return ret;
}

// Calls the handler of a ready descriptor. The map mutex is held for the look-up and the
// bookkeeping around the call, not during it.
void _QN_TimerEventHandler(int Fd)
{
    QN_EPOLLTIMER_S *timer;
    QN_TIMER_FUNCTION_F func;
    {
        QN_MutexGuard guard(&s_TimerMap.Mutex);
        if (s_TimerMap.Map == nullptr || Fd < 0 || Fd >= s_TimerMap.MapSize)
            return;
        timer = s_TimerMap.Map[Fd];
        if (timer == nullptr)
            return;
        // Read only while the slot vouches for the descriptor: outside the lock the number
        // could already belong to another file. Nothing to read means the timer was re-armed
        // after it became ready, and that expiry is gone.
        uint64_t expiries;
        if (read(Fd, &expiries, sizeof(expiries)) != static_cast<ssize_t>(sizeof(expiries)))
            return;
        timer->IsMod = FALSE;
        func = timer->Function;
        s_RunningTimer = timer;
    }

    if (func != nullptr)
        func(reinterpret_cast<QN_TIMER_S *>(timer));

    QN_MutexGuard guard(&s_TimerMap.Mutex);
    // A one-shot timer fires once, unless its handler (or another thread) armed it again. A
    // handler that deleted its own timer has emptied the slot (and may have freed the timer):
    // the slot is looked at before the timer is.
    if (s_TimerMap.Map != nullptr && s_TimerMap.Map[Fd] == timer && timer->Fd == Fd && !timer->IsMod &&
        timer->Type == QN_TIMER_TYPE_SINGLE)
        Disarm_NL(timer);
    s_RunningTimer = nullptr;
    pthread_cond_broadcast(&s_HandlerDone);
}

void *_QN_EpollTimerSchedule(void *Arg)
{
    (void)Arg;
    // Known before any handler runs, so that a handler deleting its own timer is recognised.
    __atomic_store_n(&g_QNEpollTimerTid.Tid, pthread_self(), __ATOMIC_RELEASE);
    if (s_HaveParams && s_Params.InitFunc != nullptr)
        s_Params.InitFunc();

    int epfd = EpollFd();
    struct epoll_event events[kMaxEvents];
    bool stop = false;
    while (!stop) {
        int n = epoll_wait(epfd, events, kMaxEvents, -1);
        if (n < 0) {
            if (errno != EINTR)
                QN_FileLog("<QNLog:Error:timer alert epoll_wait failed : %s\n", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == s_StopFd) {
                stop = QN_ThreadShouldStop(g_QNEpollTimerTid);
                continue;
            }
            if (events[i].events & EPOLLIN)
                _QN_TimerEventHandler(fd);
        }
    }

    if (s_HaveParams && s_Params.ExitFunc != nullptr)
        s_Params.ExitFunc();
    QN_FileLog("<QNLog:Info:Timer Schedule Thread quit\n");
    return nullptr;
}

void CloseModuleFds()
{
    int epfd = EpollFd();
    if (epfd >= 0)
        close(epfd);
    __atomic_store_n(&g_QNEpollTimerFd, -1, __ATOMIC_RELEASE);
    if (s_StopFd >= 0)
        close(s_StopFd);
    s_StopFd = -1;
}

void FreeMap()
{
    QN_MutexGuard guard(&s_TimerMap.Mutex);
    free(s_TimerMap.Map);
    s_TimerMap.Map = nullptr;
    s_TimerMap.MapSize = 0;
}

} // namespace

QN_ERR_T QN_EpollTimerModuleInit(const QN_TIMER_MODULE_PARAMS_S *Params)
{
    QN_MutexGuard module(&s_ModuleLock);
    if (sg_EpollTimerInited)
        return 0;

    long size = MapSizeFromLimit();
    {
        QN_MutexGuard guard(&s_TimerMap.Mutex);
        s_TimerMap.Map = static_cast<QN_EPOLLTIMER_S **>(calloc(static_cast<size_t>(size), sizeof(QN_EPOLLTIMER_S *)));
        if (s_TimerMap.Map == nullptr)
            return -ENOMEM;
        s_TimerMap.MapSize = static_cast<int32_t>(size);
    }

    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        int err = errno;
        QN_FileLog("<QNLog:Error:epoll_create1 failed: %s.\n", strerror(err));
        FreeMap();
        return -err;
    }
    __atomic_store_n(&g_QNEpollTimerFd, epfd, __ATOMIC_RELEASE);

    s_StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = s_StopFd;
    if (s_StopFd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, s_StopFd, &ev) != 0) {
        int err = errno;
        QN_FileLog("<QNLog:Error:timer stop event failed: %s.\n", strerror(err));
        CloseModuleFds();
        FreeMap();
        return -err;
    }

    s_HaveParams = Params != nullptr;
    s_Params = Params != nullptr ? *Params : QN_TIMER_MODULE_PARAMS_S{nullptr, nullptr, nullptr};
    // Joinable: the module stop waits for the thread instead of signalling it.
    QN_THREAD_T thread;
    int ret = QN_ThreadRun(&thread, nullptr, _QN_EpollTimerSchedule, nullptr, "TimerSchedule");
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:QN_ThreadRun failed(ret = %d).\n", ret);
        QN_FileLog("<QNLog:Error:QN_EpollTimerThread failed.\n");
        CloseModuleFds();
        FreeMap();
        return ret;
    }
    __atomic_store_n(&g_QNEpollTimerTid.IsStop, FALSE, __ATOMIC_RELEASE);
    __atomic_store_n(&g_QNEpollTimerTid.Tid, thread.Tid, __ATOMIC_RELEASE);
    QN_FileLog("<QNLog:Info:Initialzation Timer Module successfully.\n");
    sg_EpollTimerInited = 1;
    return 0;
}

void QN_EpollTimerModuleExit(void)
{
    if (OnTimerThread()) {
        QN_FileLog("<QNLog:Error:QN_EpollTimerModuleExit called from a timer handler, ignored.\n");
        return;
    }
    QN_MutexGuard module(&s_ModuleLock);
    if (!sg_EpollTimerInited)
        return;
    pthread_t tid = __atomic_load_n(&g_QNEpollTimerTid.Tid, __ATOMIC_ACQUIRE);
    if (tid != 0) {
        QN_ThreadSetStop(&g_QNEpollTimerTid);
        uint64_t one = 1;
        if (write(s_StopFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
            QN_FileLog("<QNLog:Error:timer stop event write failed: %s.\n", strerror(errno));
        // The thread may be in a handler; joining means nothing below overlaps it.
        pthread_join(tid, nullptr);
        __atomic_store_n(&g_QNEpollTimerTid.Tid, static_cast<pthread_t>(0), __ATOMIC_RELEASE);
    }
    CloseModuleFds();
    FreeMap();
    sg_EpollTimerInited = 0;
    QN_FileLog("<QNLog:Info:QN_EpollTimerModuleExit.\n");
}

QN_ERR_T QN_EpollTimerInit(QN_EPOLLTIMER_S *Timer)
{
    if (Timer == nullptr)
        return -EINVAL;
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Timer->Status = QN_EPOLLTIMER_STATUS_INVALID;
        return -err;
    }
    Timer->Fd = fd;
    Timer->Status = QN_EPOLLTIMER_STATUS_INIT;
    Timer->IsAdd = FALSE;
    return 0;
}

QN_ERR_T QN_EpollTimerAdd(QN_EPOLLTIMER_S *Timer)
{
    if (Timer == nullptr)
        return -EINVAL;
    QN_MutexGuard guard(&s_TimerMap.Mutex);
    if (Timer->Status == QN_EPOLLTIMER_STATUS_INVALID ||
        (Timer->Status == QN_EPOLLTIMER_STATUS_PENDED && Timer->Fd == -1)) {
        QN_ERR_T ret = QN_EpollTimerInit(Timer);
        if (ret != 0)
            return ret;
    }

    int fd = Timer->Fd;
    QN_ERR_T ret = 0;
    bool slotFilled = false;
    if (timerfd_settime(fd, 0, &Timer->Its, nullptr) != 0) {
        ret = -errno;
        QN_FileLog("<QNLog:Error:timerfd_settime() failed: errno=%s\n", strerror(-ret));
    } else if (s_TimerMap.Map == nullptr || fd < 0 || fd >= s_TimerMap.MapSize) {
        ret = -EINVAL;
    } else {
        s_TimerMap.Map[fd] = Timer;
        slotFilled = true;
        Timer->Status = QN_EPOLLTIMER_STATUS_PENDING;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(EpollFd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            ret = -errno;
            QN_FileLog("<QNLog:Error:EPOLL_CTL_ADD () failed: errno=%s\n", strerror(-ret));
        } else {
            Timer->IsAdd = TRUE;
            // Tells the dispatcher that a handler which deleted and re-armed its own one-shot
            // timer wants it kept.
            Timer->IsMod = TRUE;
        }
    }
    if (ret != 0) {
        if (slotFilled)
            ClearSlot_NL(fd, Timer);
        if (fd >= 0)
            close(fd);
        Timer->Fd = -1;
    }
    return ret;
}

QN_ERR_T QN_EpollTimerMod(QN_EPOLLTIMER_S *Timer)
{
    if (Timer == nullptr)
        return -EINVAL;
    // Taken although owners serialise their own arming: the timer thread disarms fired one-shot
    // timers, and a re-arm must not meet a descriptor it is closing.
    QN_MutexGuard guard(&s_TimerMap.Mutex);
    Timer->Its.it_interval = Timer->Its.it_value;
    int fd = Timer->Fd;
    QN_ERR_T ret = 0;
    if (timerfd_settime(fd, 0, &Timer->Its, nullptr) != 0) {
        ret = -errno;
        QN_FileLog("<QNLog:Error:timerfd_settime() failed: errno=%s\n", strerror(-ret));
    } else {
        Timer->Status = QN_EPOLLTIMER_STATUS_PENDING;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(EpollFd(), EPOLL_CTL_MOD, fd, &ev) != 0) {
            ret = -errno;
            QN_FileLog("<QNLog:Error:EPOLL_CTL_MOD () failed: errno=%s\n", strerror(-ret));
        } else {
            Timer->IsMod = TRUE;
        }
    }
    if (ret != 0) {
        ClearSlot_NL(fd, Timer);
        if (fd >= 0)
            close(fd);
        Timer->Fd = -1;
    }
    return ret;
}

QN_ERR_T QN_EpollTimerDel(QN_EPOLLTIMER_S *Timer)
{
    if (Timer == nullptr)
        return -EINVAL;
    QN_MutexGuard guard(&s_TimerMap.Mutex);
    // After this call the owner may free the timer: let a running handler of it finish first.
    // Its own thread cannot wait for itself, and needs not: the dispatcher re-checks the slot.
    if (!OnTimerThread()) {
        while (s_RunningTimer == Timer)
            QN_LOCK_CHECK("pthread_cond_wait", pthread_cond_wait(&s_HandlerDone, &s_TimerMap.Mutex));
    }
    if (Timer->Status == QN_EPOLLTIMER_STATUS_INVALID || Timer->Fd == -1)
        return 0;
    return Disarm_NL(Timer);
}

BOOL QN_EpollTimerIsPending(QN_EPOLLTIMER_S *Timer)
{
    if (Timer == nullptr)
        return FALSE;
    QN_MutexGuard guard(&s_TimerMap.Mutex);
    return Timer->Status == QN_EPOLLTIMER_STATUS_PENDING;
}

QN_EpollTimerLockGuard::QN_EpollTimerLockGuard()
{
    QN_MutexLock(&s_TimerMap.Mutex);
}

QN_EpollTimerLockGuard::~QN_EpollTimerLockGuard()
{
    QN_MutexUnlock(&s_TimerMap.Mutex);
}
