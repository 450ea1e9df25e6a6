// The probe task engine's runtime: event workers, memory module, resolution with a time-out,
// the request queue with its task-control thread, and the life of a task from creation through
// its cycles to deletion.
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include <event2/thread.h>

#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

// Two event workers drive the probe engine, each a libevent loop on its own thread to which other
// threads add timers. A timer's callback receives the task's 32-bit key in place of a node
// pointer, so it has to look the task up and may find it gone. Allocations go through a registered
// memory module and yield null without one. Name lookups run on a cycle thread while the caller
// waits about 2 s at most. An event must not be deleted after its worker's exit, which frees the
// event base.
QNCTRL_PROBE_EVENT_WORKER sg_ProbeCTaskSchedulerT;
QNCTRL_PROBE_EVENT_WORKER sg_ProbeCPktSenderT;

namespace {

std::atomic<int> sg_ProbeCMemId{-1};

void WorkerKeepalive(evutil_socket_t, short, void *) {}

bool EventIsZero(const struct event *Ev)
{
    // An all-zero event stands for one that was never added or is already deleted.
    // QNCtrl_ProbeCEventWorkerDelEvent relies on this, so event storage must start zeroed.
    static const struct event zero = {};
    return memcmp(Ev, &zero, sizeof(zero)) == 0;
}

void *KeyArg(uint32_t Key)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(Key));
}

} // namespace

uint32_t QnProbeCKeyOf(void *Arg)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Arg));
}

QN_ERR_T QNCtrl_ProbeCEventWorkerInit(QNCTRL_PROBE_EVENT_WORKER *Worker, const char *ThreadName)
{
    if (Worker == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(Worker->Lock);
    // A second init of a running worker succeeds and keeps the first thread and its name.
    if (Worker->IsRunning.load())
        return 0;
    Worker->EventBase = event_base_new();
    if (Worker->EventBase == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init worker event base failed! ret %d\n", -ENOMEM);
        return -ENOMEM;
    }
    // Other threads add and delete events while this loop sleeps; the base must be notifiable so
    // that they can wake it.
    int rc = evthread_make_base_notifiable(Worker->EventBase);
    if (rc == 0)
        rc = event_assign(&Worker->KeepaliveEv, Worker->EventBase, -1, EV_READ | EV_PERSIST, WorkerKeepalive, nullptr);
    struct timeval one = {1, 0};
    if (rc == 0)
        rc = event_add(&Worker->KeepaliveEv, &one);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add keepalive event failed! ret %d\n", rc);
        event_base_free(Worker->EventBase);
        Worker->EventBase = nullptr;
        return -EINVAL;
    }
    Worker->ThreadName = ThreadName;
    // Set before the thread starts, since its loop tests the flag and would otherwise end at once.
    Worker->IsRunning = TRUE;
    try {
        Worker->Thread = std::thread([Worker]() {
            // Linux takes names of up to 15 characters here; "ProbeTaskScdler" has exactly 15.
            // Only the pointer is kept, so the text must outlive the init call.
            pthread_setname_np(pthread_self(), Worker->ThreadName);
            // Makes the first round return at once instead of waiting for the keepalive's first
            // second.
            event_active(&Worker->KeepaliveEv, EV_READ, 0);
            // A break asked for before the loop runs would be lost, so the flag is looked at
            // again after every round; the keepalive wakes the loop at least once a second.
            while (Worker->IsRunning.load()) {
                if (event_base_loop(Worker->EventBase, EVLOOP_ONCE) < 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch event base faield! ret %d\n", -1);
                    break;
                }
            }
            event_del(&Worker->KeepaliveEv);
        });
    } catch (...) {
        Worker->IsRunning = FALSE;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run worker thread failed! ret %d\n", -EAGAIN);
        event_del(&Worker->KeepaliveEv);
        event_base_free(Worker->EventBase);
        Worker->EventBase = nullptr;
        return -EAGAIN;
    }
    return 0;
}

BOOL QNCtrl_ProbeCEventWorkerIsRunning(const QNCTRL_PROBE_EVENT_WORKER *Worker)
{
    return Worker != nullptr && Worker->IsRunning.load() ? TRUE : FALSE;
}

QN_ERR_T QNCtrl_ProbeCEventWorkerAddEvent(QNCTRL_PROBE_EVENT_WORKER *Worker, evutil_socket_t Fd, short Flags,
                                          QNCTRL_PROBE_EVENT_CB Cb, uint32_t Arg, const struct timeval *Delay,
                                          struct event *Ev)
{
    if (Worker == nullptr || Ev == nullptr || !Worker->IsRunning.load())
        return -ENOSYS;
    int rc = event_assign(Ev, Worker->EventBase, Fd, Flags, Cb, KeyArg(Arg));
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Assign failed! ret %d", rc);
        return rc;
    }
    rc = event_add(Ev, Delay);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add failed! ret %d", rc);
        // Zeroed storage makes a later delete skip the event that could not be added.
        memset(Ev, 0, sizeof(*Ev));
        return rc;
    }
    return 0;
}

void QNCtrl_ProbeCEventWorkerDelEvent(struct event *Ev)
{
    if (Ev == nullptr || EventIsZero(Ev))
        return;
    // Called from another thread, event_del waits for a callback in progress, so the caller must
    // hold no lock that the callback takes. Zeroing afterwards makes a second delete do nothing.
    event_del(Ev);
    memset(Ev, 0, sizeof(*Ev));
}

void QNCtrl_ProbeCEventWorkerExit(QNCTRL_PROBE_EVENT_WORKER *Worker)
{
    if (Worker == nullptr)
        return;
    // No callback on a worker's loop starts or stops that same worker, so the join may wait
    // under the lock.
    std::lock_guard<std::mutex> g(Worker->Lock);
    if (!Worker->IsRunning.exchange(FALSE))
        return;
    event_base_loopbreak(Worker->EventBase);
    if (Worker->Thread.joinable())
        Worker->Thread.join();
    // The base goes after the join: the thread still deletes its keepalive event from it on the
    // way out.
    event_base_free(Worker->EventBase);
    Worker->EventBase = nullptr;
}

QN_ERR_T QNCtrl_ProbeCMemRegister(void)
{
    if (sg_ProbeCMemId.load() >= 0)
        return 0;
    int id = QN_MemModRegister("ProbeClient", 11);
    if (id < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ProbeClient mem mod register failed!\n");
        return -ENOMEM;
    }
    sg_ProbeCMemId = id;
    return 0;
}

void QNCtrl_ProbeCMemUnregister(void)
{
    // From here on allocations return null and frees do nothing, so memory must be given back
    // before the module is unregistered.
    int id = sg_ProbeCMemId.exchange(-1);
    if (id >= 0)
        QN_MemModUnRegister(id);
}

void *QNCtrl_ProbeCMemAlloc(size_t Size)
{
    int id = sg_ProbeCMemId.load();
    if (Size == 0 || id < 0)
        return nullptr;
    // Zeroed memory: Enqueue and TriggerCbWithErrCode leave fields unset and count on them being
    // zero.
    return QN_MemZeroAlloc_NoTrace(id, Size, 0);
}

void QNCtrl_ProbeCMemFree(void *Ptr)
{
    int id = sg_ProbeCMemId.load();
    if (Ptr != nullptr && id >= 0)
        QN_MemFree_NoTrace(id, Ptr);
}

void QNCtrl_ProbeCMemUsage(uint32_t *MemUsage, uint32_t *VmemUsage)
{
    QN_USEAGE_INFO info;
    memset(&info, 0, sizeof(info));
    int id = sg_ProbeCMemId.load();
    if (id >= 0)
        QN_MemGetUsage(id, &info);
    *MemUsage = info.MemUsage;
    *VmemUsage = info.VmemUsage;
}

namespace {

// Shared by a waiting caller and its resolver thread; whichever side is last lets it go.
struct ParseDomainArg {
    char Domain[QNCTRL_PROBE_C_DOMAIN_LEN];
    int Family;
    uint8_t Addr[16];
    int Rc = -EINVAL;
    bool Done = false;
    std::mutex Lock;
    std::condition_variable Cond;
};

void *ParseDomain(void *Ref)
{
    // Takes over the heap-held reference, so the argument outlives a caller that has timed out. It
    // is declared before the lock guard below and thus destroyed after it: the mutex is unlocked
    // before the last reference can free it.
    std::unique_ptr<std::shared_ptr<ParseDomainArg>> ref(static_cast<std::shared_ptr<ParseDomainArg> *>(Ref));
    ParseDomainArg *arg = ref->get();
    // The lookup writes to a local buffer without the lock; holding it would keep the waiter from
    // returning when its 2 s are over.
    uint8_t addr[16] = {};
    int rc = -EINVAL;
    if (arg->Family == AF_INET || arg->Family == AF_INET6)
        rc = QN_GetIpNumByDomain(arg->Domain, arg->Family, addr, arg->Family == AF_INET ? 4 : 16);
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid family %d\n", arg->Family);
    std::lock_guard<std::mutex> g(arg->Lock);
    memcpy(arg->Addr, addr, sizeof(addr));
    arg->Rc = rc;
    arg->Done = true;
    arg->Cond.notify_all();
    return nullptr;
}

} // namespace

QN_ERR_T QNCtrl_ProbeGetIpNumByDomainWithTimeout(const char *Domain, int Family, void *IpNum, size_t IpNumLen,
                                                 uint32_t VpnId)
{
    (void)VpnId; // the system resolver serves every VPN
    if (Domain == nullptr || strnlen(Domain, QNCTRL_PROBE_C_DOMAIN_LEN) >= QNCTRL_PROBE_C_DOMAIN_LEN ||
        IpNum == nullptr || IpNumLen == 0) {
        const char *shown = Domain != nullptr ? Domain : "";
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid domain %.*s.\n", QN_Utf8PrintLen(shown, 255), shown);
        return -EINVAL;
    }
    std::shared_ptr<ParseDomainArg> arg;
    try {
        arg = std::make_shared<ParseDomainArg>();
    } catch (...) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        return -ENOMEM;
    }
    snprintf(arg->Domain, sizeof(arg->Domain), "%s", Domain);
    arg->Family = Family;
    // The lookup may outlast the wait below: the thread keeps its own reference, and the engine's
    // stop joins it (the system resolver cannot be interrupted) before the log and memory go.
    auto *ref = new (std::nothrow) std::shared_ptr<ParseDomainArg>(arg);
    if (ref == nullptr || _QNCtrl_ProbeCCycleThreadRun(ParseDomain, ref, nullptr) != 0) {
        // No thread has taken the reference over, so it is released here.
        delete ref;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run probe parse domain thread faield!\n");
        return -EAGAIN;
    }
    std::unique_lock<std::mutex> lk(arg->Lock);
    // The predicate covers a lookup that finished before the wait began as well as spurious
    // wake-ups.
    if (!arg->Cond.wait_for(lk, std::chrono::seconds(2), [&] { return arg->Done; })) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Wait timeout!\n");
        return -ETIMEDOUT;
    }
    size_t need = Family == AF_INET ? 4 : 16;
    bool zero = true;
    for (size_t i = 0; i < need; ++i)
        zero = zero && arg->Addr[i] == 0;
    // An IPv6 address needs 16 bytes: with IpNumLen 4 the call fails and writes nothing to IpNum.
    if (arg->Rc != 0 || zero || IpNumLen < need) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip failed!\n");
        return -EINVAL;
    }
    memcpy(IpNum, arg->Addr, need);
    return 0;
}
