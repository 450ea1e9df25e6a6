/*
 * Times TCP handshakes. An attempt connects a non-blocking socket and either finishes at once or
 * is parked on its run's list and registered with one event loop thread. Timer handlers start
 * attempts and end runs; the loop's callback settles parked attempts as connected or lost, closes
 * their sockets and, after the last one, fires the task timer so that the run ends there. Both
 * sides share the run record, which has its own mutex and counted references, and the registration
 * map, guarded by the loop lock. Parking fails until the loop is up.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// The run record behind TcpingResult.Head. Refs: one for the run itself (dropped by its release)
// and one per registration with the reply loop. Task is null once the run is released; Stopping is
// set before the run's timers are deleted. Both change under Head.Mutex.
struct QN_TCPING_RUN {
    // Must stay the first member: RunOf casts a pointer to it straight back to the whole record.
    QN_AGENT_PROBE_PING_PKT_LIST_HEAD Head;
    // With two attempts registered the count is 3. A release brings it to 2, and the second
    // callback to finish brings it to 0 and frees the record.
    std::atomic<int> Refs;
    QN_PROBE_PROTOCOL_LIST_NODE *Task;
    bool Stopping;
};

// Guards the loop flags and the registration map. The callback takes it inside a run's mutex,
// while the tear-down takes run mutexes inside it. Both nestings happen on the reply thread, so
// they cannot block each other; another thread must not hold one while waiting for the other.
QN_MUTEX_T sg_TcpingReplyEventLock;
// The mutex needs a run-time set-up and the entry points may be called in any order, so each
// public one that locks goes through this flag first.
std::once_flag sg_TcpingLockOnce;
// TRUE only while the loop can take registrations; adding and deleting both refuse with -EINVAL
// otherwise.
BOOL sg_TcpingEventInited = FALSE;
// Set by the module's exit (under the lock): a thread that has not started its loop does not.
BOOL sg_TcpingStopping = FALSE;
QN_EVENT_T sg_TcpingEvent;
// A Tid of 0 means there is no thread to join.
QN_THREAD_T sg_TcpingThread;
// Registered descriptors and the run each belongs to, so that a tear-down closes them.
std::map<int, QN_TCPING_RUN *> sg_TcpingRegistered;

QN_TCPING_RUN *RunOf(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    // Null before the first init and after a release; the handlers take it as "no run" and leave
    // early.
    if (T->TcpingResult.Head == nullptr)
        return nullptr;
    return reinterpret_cast<QN_TCPING_RUN *>(T->TcpingResult.Head);
}

// Drops one reference; the last one out frees the record. The caller must not hold Head.Mutex,
// since it may be destroyed here, and must not touch Run afterwards.
void RunPut(QN_TCPING_RUN *Run)
{
    // fetch_sub returns the count before the drop: 2 means another holder remains, 1 means this
    // was the last. The acquire-release order makes the other holders' writes visible before the
    // record is torn down.
    if (Run->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Nodes whose registration never settled are gone with their sockets already; any left here
    // never got a registration.
    while (!QN_ListEmpty(&Run->Head.PktHead)) {
        // Read from the head on each pass, because the node of the previous pass has been freed.
        QN_LIST_HEAD *pos = Run->Head.PktHead.next;
        QN_ListDel(pos);
        auto *node = QN_PROBE_CONTAINER_OF(pos, QN_AGENT_PROBE_TCPING_PKT_NODE, List);
        if (!QN_SocketIsErr(node->Sock))
            QN_SocketClose(node->Sock);
        QN_AgentMemFree(node);
    }
    QN_MutexDestroy(&Run->Head.Mutex);
    // Pairs with the placement new in QN_InitProbeTcpingTask: the memory comes from the agent's
    // allocator, so the destructor is called by hand before it goes back.
    Run->~QN_TCPING_RUN();
    QN_AgentMemFree(Run);
}

// Unlinks and returns the pending attempt on Fd, or null when the list has none. The caller holds
// Head.Mutex and becomes the owner of the node; the socket stays open. A descriptor identifies one
// attempt because a node leaves the list before its socket is closed.
QN_AGENT_PROBE_TCPING_PKT_NODE *TakeNode_NL(QN_TCPING_RUN *Run, QN_SOCKET Fd)
{
    for (QN_LIST_HEAD *pos = Run->Head.PktHead.next; pos != &Run->Head.PktHead; pos = pos->next) {
        auto *node = QN_PROBE_CONTAINER_OF(pos, QN_AGENT_PROBE_TCPING_PKT_NODE, List);
        if (node->Sock == Fd) {
            QN_ListDel(pos);
            return node;
        }
    }
    return nullptr;
}

// Counts by walking the list, so the answer holds only while the caller keeps Head.Mutex.
uint32_t Pending_NL(QN_TCPING_RUN *Run)
{
    uint32_t n = 0;
    for (QN_LIST_HEAD *pos = Run->Head.PktHead.next; pos != &Run->Head.PktHead; pos = pos->next)
        n++;
    return n;
}

QN_ERR_T NowUs(uint64_t *Us)
{
    // Latencies are intervals: from the monotonic clock, a step of the wall clock is no latency.
    *Us = QN_GetCurrentUsecs();
    // A reading of 0 is the clock's failure value. The caller gets -EINVAL whatever errno says.
    if (*Us == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get monotonic time failed(%d:%s)\n", errno, strerror(errno));
        return -EINVAL;
    }
    return 0;
}

// Steps back from a timer embedded in a task node to the node itself. Each handler has to name the
// very member its timer is, or the computed address points at no task.
template <QN_TIMER_S QN_PROBE_PROTOCOL_LIST_NODE::*Member>
QN_PROBE_PROTOCOL_LIST_NODE *TaskOfTimer(QN_TIMER_S *Timer)
{
    const QN_PROBE_PROTOCOL_LIST_NODE *probe = nullptr;
    // The member's address in a node placed at 0 is its offset. With an offset of 0x40, a timer at
    // 0x1040 belongs to the task at 0x1000.
    const size_t off = reinterpret_cast<size_t>(&(probe->*Member));
    return reinterpret_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(reinterpret_cast<char *>(Timer) - off);
}

// The casts are unsigned, so a negative field in Ts would become a huge value; the configured
// times must not be negative.
QN_ERR_T ArmTimer(QN_TIMER_S *Timer, const struct timespec &Ts)
{
    return QN_TimerMod(Timer, static_cast<uint64_t>(Ts.tv_sec), static_cast<uint64_t>(Ts.tv_nsec));
}

// Runs the reply loop and settles what is left when it ends. The loop lock is held during the
// set-up, so other threads see either no loop or one that is ready.
void *_QN_TcpingReplyThread(void *)
{
    QN_MutexLock(&sg_TcpingReplyEventLock);
    // The periodic event on descriptor -1 keeps one event pending at all times; without it the
    // loop would return as soon as no attempt was registered.
    const struct timeval keepAlive = {10, 0};
    if (sg_TcpingStopping) {
        // The module's exit came before the loop: it is not started.
    } else if (QN_EventInit(&sg_TcpingEvent) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Tcping reply thread event init failed.\n");
    } else if (QN_EventPersistAdd(&sg_TcpingEvent, -1, _QN_KeepTcpingThreadRun, &keepAlive) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Tcping replay thread event add failed.\n");
    } else {
        sg_TcpingEventInited = TRUE;
        // Released while the loop runs, because registering and deleting both need this lock.
        QN_MutexUnlock(&sg_TcpingReplyEventLock);
        (void)QN_EventRun(&sg_TcpingEvent);
        QN_MutexLock(&sg_TcpingReplyEventLock);
    }
    // From here a registration waiting for the lock is refused, so nothing is added behind the
    // walk below.
    sg_TcpingEventInited = FALSE;
    // Attempts still registered are settled as lost: their sockets close and their runs let go.
    for (auto &r : sg_TcpingRegistered) {
        QN_TCPING_RUN *run = r.second;
        QN_MutexLock(&run->Head.Mutex);
        QN_AGENT_PROBE_TCPING_PKT_NODE *node = TakeNode_NL(run, r.first);
        // Unlocked before RunPut, which may destroy this mutex. The run may already have lost its
        // task; only the record is used here.
        QN_MutexUnlock(&run->Head.Mutex);
        QN_AgentMemFree(node);
        QN_SocketClose(r.first);
        RunPut(run);
    }
    sg_TcpingRegistered.clear();
    QN_EventExit(&sg_TcpingEvent);
    QN_MutexUnlock(&sg_TcpingReplyEventLock);
    return nullptr;
}

// Hands Fd to the loop with its time-out. On failure the caller still owns the socket, the node
// and the reference it took for the registration. Call it without a run's mutex held, because the
// tear-down waits for run mutexes while holding the loop lock.
QN_ERR_T _QN_TcpingProbeEventAdd(QN_SOCKET Fd, QN_EVENT_FUNC Func, QN_TCPING_RUN *Run, struct timeval Timeout)
{
    QN_MutexGuard g(&sg_TcpingReplyEventLock);
    if (!sg_TcpingEventInited)
        return -EINVAL;
    // The callback may fire on the other thread before the map entry below exists. Its delete step
    // needs the lock held here, so the erase still comes after the insert.
    QN_ERR_T ret = QN_EventPersistReadWriteAdd(&sg_TcpingEvent, Fd, Func, Run, &Timeout);
    if (ret == 0)
        sg_TcpingRegistered[Fd] = Run;
    return ret;
}

// The end of a run, on the timer thread only: figures, and for a periodic task the immediate
// report and the release.
void EndRun(QN_PROBE_PROTOCOL_LIST_NODE *T, QN_TCPING_RUN *Run)
{
    // The figures before the flag: a report that sees the run ended reads them whole.
    {
        // Attempts may still be open when the task times out, and their callbacks write the same
        // figures under this mutex.
        QN_MutexGuard g(&Run->Head.Mutex);
        QN_PingProbeCalculateResult(&T->TcpingResult);
    }
    __atomic_store_n(&T->IsRxTaskEnd, TRUE, __ATOMIC_RELEASE);
    // May release the run of a periodic task, so both callers return right after EndRun without
    // touching the run again.
    _QN_ProbeEndPeriodicRun(T, QN_ReleaseProbePingTask);
}

// Ends the run once sending is over and nothing is open. With 5 attempts sent and 2 still open it
// returns, and the callback that settles the last of them fires the task timer instead.
void _QN_DealWithProbeTcpingTaskEnd(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_TCPING_RUN *run = RunOf(T);
    if (run == nullptr)
        return;
    {
        // The scope ends before EndRun, which locks the same mutex.
        QN_MutexGuard g(&run->Head.Mutex);
        if (Pending_NL(run) != 0)
            return;
    }
    EndRun(T, run);
}

// Binds to the task's source address, starts the connect and counts the attempt. Returns 0 when
// connected at once, -EINPROGRESS when the handshake is under way, otherwise another negative
// error.
QN_ERR_T _QN_ProbeTcpingConnectServer(QN_PROBE_PROTOCOL_LIST_NODE *T, QN_SOCKET Fd, QN_NET_ADDR_TYPE ProbeAddrType)
{
    QN_ERR_T ret;
    if (ProbeAddrType == QN_NET_ADDR_IPV4) {
        struct sockaddr_in src = {};
        src.sin_family = AF_INET;
        // IPv4 addresses are kept in host order and swapped here, whereas the 16 IPv6 bytes below
        // are copied as they are.
        src.sin_addr.s_addr = htonl(T->SrcIp);
        // The source port stays 0, so the kernel picks a free one. A failed bind is only logged;
        // the connect then goes out from an address the kernel chooses.
        if ((ret = QN_Bind(Fd, reinterpret_cast<struct sockaddr *>(&src), sizeof(src))) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "bind socket failed(%d:%s)\n", -ret, strerror(-ret));
        struct sockaddr_in dst = {};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(T->DstIp);
        dst.sin_port = htons(T->TcpingConf.DstPort);
        ret = QN_Connect(Fd, reinterpret_cast<struct sockaddr *>(&dst), sizeof(dst));
    } else if (ProbeAddrType == QN_NET_ADDR_IPV6) {
        struct sockaddr_in6 src = {};
        src.sin6_family = AF_INET6;
        memcpy(&src.sin6_addr, &T->SrcIpv6, 16);
        if ((ret = QN_Bind(Fd, reinterpret_cast<struct sockaddr *>(&src), sizeof(src))) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "bind socket failed(%d:%s)\n", -ret, strerror(-ret));
        struct sockaddr_in6 dst = {};
        dst.sin6_family = AF_INET6;
        memcpy(&dst.sin6_addr, &T->DstIpv6, 16);
        dst.sin6_port = htons(T->TcpingConf.DstPort);
        ret = QN_Connect(Fd, reinterpret_cast<struct sockaddr *>(&dst), sizeof(dst));
    } else {
        // An unknown family returns before the counting below, so no attempt is recorded.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid net addr type %d\n", static_cast<int>(ProbeAddrType));
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "connect return %d:%s\n", -ret, strerror(-ret));
    QN_TCPING_RUN *run = RunOf(T);
    if (run != nullptr) {
        QN_MutexGuard g(&run->Head.Mutex);
        // Counted whatever the connect returned, so a refused attempt shows up as sent without a
        // latency, which is a loss. TxCurrentPktNum also tells QN_ProbeTcpingRequest when to stop.
        T->TxCurrentPktNum++;
        T->TcpingResult.PktSendCnt++;
    }
    return ret;
}

} // namespace

// Starts the reply thread, or returns 0 when its loop is already up. A 0 after a fresh start says
// only that the thread was created; registrations are refused until it has set up the loop.
QN_ERR_T QN_ProbeTcpingReplyModuleInit(void)
{
    std::call_once(sg_TcpingLockOnce, [] { QN_MutexInit(&sg_TcpingReplyEventLock); });
    {
        QN_MutexGuard g(&sg_TcpingReplyEventLock);
        if (sg_TcpingThread.Tid != 0 && sg_TcpingEventInited)
            return 0;
    }
    // A thread whose loop ended on its own is joined before the next one starts.
    if (sg_TcpingThread.Tid != 0) {
        pthread_join(sg_TcpingThread.Tid, nullptr);
        sg_TcpingThread.Tid = 0;
    }
    {
        QN_MutexGuard g(&sg_TcpingReplyEventLock);
        // Clears the mark of an earlier exit before the thread starts, otherwise the new thread
        // would skip its loop.
        sg_TcpingStopping = FALSE;
    }
    // Joinable: the exit waits until the attempts still registered are settled.
    QN_ERR_T ret = QN_ThreadRun(&sg_TcpingThread, nullptr, _QN_TcpingReplyThread, nullptr, "TcpingReply");
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to run tcping reply thread!\n");
    return ret;
}

void QN_ProbeTcpingReplyModuleExit(void)
{
    std::call_once(sg_TcpingLockOnce, [] { QN_MutexInit(&sg_TcpingReplyEventLock); });
    {
        QN_MutexGuard g(&sg_TcpingReplyEventLock);
        // Set before the loop flag is tested, which covers both cases: a running loop is stopped,
        // and a thread still waiting to start one finds the mark.
        sg_TcpingStopping = TRUE;
        if (sg_TcpingEventInited)
            (void)QN_EventStop(&sg_TcpingEvent);
    }
    // The thread settles the attempts still registered (their runs, sockets and memory) before
    // the probe objects and the agent's memory go.
    if (sg_TcpingThread.Tid != 0) {
        // Joined with the lock free, since the thread needs it to settle its attempts. Resetting
        // Tid makes a second exit skip the join.
        pthread_join(sg_TcpingThread.Tid, nullptr);
        sg_TcpingThread.Tid = 0;
    }
}

BOOL QN_ProbeTcpingReplyIsRunning(void)
{
    std::call_once(sg_TcpingLockOnce, [] { QN_MutexInit(&sg_TcpingReplyEventLock); });
    QN_MutexGuard g(&sg_TcpingReplyEventLock);
    return sg_TcpingEventInited;
}

void _QN_KeepTcpingThreadRun(evutil_socket_t, short, void *)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Tcping reply thread is running\n");
}

// Takes Fd out of the loop and the map only. Closing the socket and dropping the run's reference
// are left to the ready callback.
QN_ERR_T QN_TcpingProbeEventDelete(QN_SOCKET Fd)
{
    std::call_once(sg_TcpingLockOnce, [] { QN_MutexInit(&sg_TcpingReplyEventLock); });
    QN_MutexGuard g(&sg_TcpingReplyEventLock);
    if (!sg_TcpingEventInited)
        return -EINVAL;
    QN_ERR_T ret = QN_EventDel(&sg_TcpingEvent, Fd);
    // Erased even when the loop reports an error: the callback goes on to close Fd and drop its
    // reference, and an entry left here would make the tear-down do both again.
    sg_TcpingRegistered.erase(Fd);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete tcping event failed, fd %d, ret %d\n", Fd, -ret);
    return ret;
}

// SOCK_CLOEXEC keeps the probe sockets out of programs the agent executes. *Fd is written last, so
// it changes only on success.
QN_ERR_T QN_CreateNonBlockTcpSock(QN_SOCKET *Fd, QN_NET_ADDR_TYPE ProbeAddrType)
{
    if (ProbeAddrType != QN_NET_ADDR_IPV4 && ProbeAddrType != QN_NET_ADDR_IPV6) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set socket non-block failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    QN_SOCKET s = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(ProbeAddrType == QN_NET_ADDR_IPV4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0, &s);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create socket fd failed (%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    int on = 1;
    // Without this the connect would hold the timer thread for the whole handshake.
    if (ioctl(s, FIONBIO, &on) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set socket non-block failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        QN_SocketClose(s);
        return -EINVAL;
    }
    *Fd = s;
    return 0;
}

// Judges an attempt from the socket's state rather than from the event that woke the loop. After a
// time-out the socket is still connecting, which counts as not accepted.
QN_ERR_T QN_ProbeGetTcpConnReadyResult(QN_SOCKET Fd)
{
    struct tcp_info info;
    // The kernel may fill in less than the structure. One byte is enough, because tcpi_state comes
    // first, and the rest then reads as 0.
    memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tcp socket option failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    // A peer that accepted and closed (close-wait) or reset at once still answered the attempt: a
    // reset reaches a connecting socket as "refused", and as "reset" (or "broken pipe" after the
    // peer's close) only once it was accepted.
    int soErr = 0;
    // Reading SO_ERROR also clears it, so a second call on the same socket would no longer
    // recognise a reset after acceptance. It is read only in the closed state.
    socklen_t errLen = sizeof(soErr);
    const bool accepted = info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT ||
                          (info.tcpi_state == TCP_CLOSE && getsockopt(Fd, SOL_SOCKET, SO_ERROR, &soErr, &errLen) == 0 &&
                           (soErr == ECONNRESET || soErr == EPIPE));
    if (accepted) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "tcp connection is established, fd = %d\n", Fd);
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Tcp connection is not established, fd = %d\n", Fd);
    return -EINVAL;
}

namespace {

// The attempt of Fd settled as lost: its node goes, nothing is recorded. Run lock held.
void _QN_DealWithProbeTcpConnFailed_NL(QN_TCPING_RUN *Run, QN_SOCKET Fd)
{
    QN_AgentMemFree(TakeNode_NL(Run, Fd));
}

// The attempt of Fd established: its node goes and its connection time is recorded; the output is
// looked up while the connection is still open, once in the task's life. Run lock held.
void _QN_DealWithProbeTcpConnSuccess_NL(QN_TCPING_RUN *Run, QN_SOCKET Fd)
{
    // Taken before the task is looked at: the node has to go even when the run was released and
    // there is no task left to record into.
    QN_AGENT_PROBE_TCPING_PKT_NODE *node = TakeNode_NL(Run, Fd);
    QN_PROBE_PROTOCOL_LIST_NODE *T = Run->Task;
    if (T != nullptr && node != nullptr) {
        // The latency runs from just before the connect to this point: a start of 5000000 and a
        // reading of 5023400 record 23400 microseconds.
        uint64_t now = 0;
        if (NowUs(&now) == 0)
            QN_UpdateCurrentPingResult(&T->TcpingResult, static_cast<uint32_t>(now - node->SendPktTimeStamp));
        if (T->ReportOutput && !T->GotOutput) {
            if (QN_FillTaskResultOutput_NL(T) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get flow failed!\n");
            // Set after a failed lookup too, so that it is not tried again for each later attempt.
            T->GotOutput = TRUE;
        }
    }
    QN_AgentMemFree(node);
}

} // namespace

// Settles one attempt on the reply thread, whether its socket became ready or its time-out passed.
// The reference taken at registration keeps the run valid until the last line.
void _QN_ProbeTcpConnReadyCallBack(evutil_socket_t Fd, short, void *Arg)
{
    auto *run = static_cast<QN_TCPING_RUN *>(Arg);
    const bool established = QN_ProbeGetTcpConnReadyResult(Fd) == 0;
    {
        QN_MutexGuard g(&run->Head.Mutex);
        // Null once the run was released. The attempt is still unlinked, closed and let go, but no
        // figure is written and no timer is armed.
        QN_PROBE_PROTOCOL_LIST_NODE *T = run->Task;
        if (established)
            _QN_DealWithProbeTcpConnSuccess_NL(run, Fd);
        else
            _QN_DealWithProbeTcpConnFailed_NL(run, Fd);
        // This callback is on the loop's own thread, so the removal does not wait for itself.
        (void)QN_TcpingProbeEventDelete(Fd);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Close Fd = %d\n", Fd);
        // Closed after the node and the registration are gone: the kernel may give the same number
        // to the next attempt at once, and a leftover entry would then match the wrong socket.
        QN_SocketClose(Fd);
        // The end step belongs to the timer thread: the task timer, fired now, runs it there.
        if (T != nullptr && !run->Stopping && T->IsTxTaskEnd && Pending_NL(run) == 0)
            (void)QN_TimerMod(&T->TaskTimeoutTimer, 0, 0);
    }
    // Outside the guard's scope, because the last reference destroys the mutex the guard would
    // still have to unlock.
    RunPut(run);
}

// The callback tests Stopping and arms the timer under this same mutex. Once this returns, no
// callback can be between the two, so a timer deleted afterwards is not armed again.
void _QN_StopProbeTcpingRun(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_TCPING_RUN *run = RunOf(T);
    if (run == nullptr)
        return;
    QN_MutexGuard g(&run->Head.Mutex);
    run->Stopping = true;
}

// Detaches the task without waiting for open attempts. Callbacks use the task only under the run's
// mutex, so after Task is cleared here none of them reaches it again.
void _QN_ReleaseProbeTcpingTaskResult(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_TCPING_RUN *run = RunOf(T);
    if (run != nullptr) {
        {
            QN_MutexGuard g(&run->Head.Mutex);
            run->Stopping = true;
            run->Task = nullptr;
        }
        RunPut(run);
    }
    // Also clears Head, so RunOf finds no run and a repeated release does not drop a second
    // reference.
    memset(&T->TcpingResult, 0, sizeof(T->TcpingResult));
}

uint32_t QN_ProbeTcpingPendingCount(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_TCPING_RUN *run = RunOf(T);
    if (run == nullptr)
        return 0;
    QN_MutexGuard g(&run->Head.Mutex);
    return Pending_NL(run);
}

// Prepares a fresh run. An earlier run must have been released first, because zeroing the result
// forgets its Head without dropping the reference.
QN_ERR_T QN_InitProbeTcpingTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    T->Fd = QN_INVALID_SOCKET;
    T->TxCurrentPktNum = 0;
    T->ErrorCode = 0;
    T->IsRxTaskEnd = FALSE;
    T->IsTxTaskEnd = FALSE;
    T->LastTxPktTimeStamp = 0;
    QN_ERR_T ret = _QN_InitProbeTaskTimer(T);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe task timer failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    memset(&T->TcpingResult, 0, sizeof(T->TcpingResult));
    auto *run = static_cast<QN_TCPING_RUN *>(QN_AgentMemZeroAlloc(sizeof(QN_TCPING_RUN)));
    if (run == nullptr) {
        ret = -ENOMEM;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe ping task result failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    new (run) QN_TCPING_RUN();
    run->Refs.store(1);
    run->Task = T;
    run->Stopping = false;
    QN_InitListHead(&run->Head.PktHead);
    QN_MutexInit(&run->Head.Mutex);
    // Set last: a non-null Head is what lets the handlers in, and by now the list and the mutex
    // are ready.
    T->TcpingResult.Head = &run->Head;
    return 0;
}

// Makes one attempt per firing and then arms itself for the next or marks the sending as over.
void QN_ProbeTcpingRequest(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::SendPktTimer>(Timer);
    QN_TCPING_RUN *run = RunOf(T);
    if (run == nullptr)
        return;
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_CreateNonBlockTcpSock(&fd, T->ProbeAddrType);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create non-block tcp socket failed(%d:%s)\n", -ret, strerror(-ret));
        return;
    }
    uint64_t start = 0;
    if (NowUs(&start) != 0) {
        QN_SocketClose(fd);
        return;
    }
    ret = _QN_ProbeTcpingConnectServer(T, fd, T->ProbeAddrType);
    // Connected within the call, so the time is recorded directly and neither a list node nor the
    // reply loop is involved.
    if (ret == 0) {
        uint64_t end = 0;
        if (NowUs(&end) != 0) {
            QN_SocketClose(fd);
            return;
        }
        {
            QN_MutexGuard g(&run->Head.Mutex);
            QN_UpdateCurrentPingResult(&T->TcpingResult, static_cast<uint32_t>(end - start));
        }
        QN_SocketClose(fd);
    } else if (ret == -EINPROGRESS) {
        auto *node =
            static_cast<QN_AGENT_PROBE_TCPING_PKT_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_AGENT_PROBE_TCPING_PKT_NODE)));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memroy failed\n");
            QN_SocketClose(fd);
            return;
        }
        node->Sock = fd;
        node->SendPktTimeStamp = start;
        {
            // Listed before the registration, since the callback may run on the reply thread at
            // once and must find the node. After a successful registration the node belongs to the
            // callback and is not touched here again.
            QN_MutexGuard g(&run->Head.Mutex);
            QN_ListAddTail(&node->List, &run->Head.PktHead);
        }
        const uint32_t to = T->TcpingConf.PerPktTimeOut;
        // Microseconds split into two fields: 2500000 becomes 2 s and 500000 us.
        struct timeval timeout = {static_cast<time_t>(to / 1000000u), static_cast<suseconds_t>(to % 1000000u)};
        // Taken before registering, because a quick callback drops it, perhaps before the call
        // below returns.
        run->Refs.fetch_add(1, std::memory_order_acq_rel);
        ret = _QN_TcpingProbeEventAdd(fd, _QN_ProbeTcpConnReadyCallBack, run, timeout);
        // No callback will come for this descriptor, so the listing, the socket and the extra
        // reference are undone here.
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add fd to connection ready event failed(%d:%s)\n", -ret, strerror(-ret));
            {
                QN_MutexGuard g(&run->Head.Mutex);
                QN_ListDel(&node->List);
            }
            QN_AgentMemFree(node);
            QN_SocketClose(fd);
            RunPut(run);
            return;
        }
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to connect socket Server!  %s\n", strerror(-ret));
        QN_SocketClose(fd);
    }
    if (T->TxTotalPktNum == 0)
        return;
    // The count already includes this attempt. With a total of 3, the first two firings arm the
    // timer again and the third falls through to the end step.
    if (T->TxCurrentPktNum < T->TxTotalPktNum) {
        if (ArmTimer(&T->SendPktTimer, T->SendPktTime) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Mod send data pkt timer failed!\n");
        return;
    }
    T->LastTxPktTimeStamp = QN_ProbeClockSecs();
    // Set before the check for open attempts. One that settles after that check then sees the flag
    // and fires the task timer; set later, the last attempt could finish without ending the run.
    T->IsTxTaskEnd = TRUE;
    _QN_DealWithProbeTcpingTaskEnd(T);
}

// Reached at the task's deadline or when the callback fires the timer early. Open attempts are not
// waited for: they were counted as sent and have no latency yet, so they weigh as lost.
void QN_TcpingProbeTaskTimeout(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::TaskTimeoutTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe task timeout event\n");
    QN_TCPING_RUN *run = RunOf(T);
    if (run == nullptr)
        return;
    T->IsTxTaskEnd = TRUE;
    EndRun(T, run);
}

void QN_ProbeTcpingTaskStartAgain(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::TaskFrequencyTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe tcping task start again event\n");
    if (RunOf(T) != nullptr)
        QN_ReleaseProbePingTask(T);
    // Armed before the new run is prepared, so a failed init or start costs this period only and
    // the next one still comes.
    QN_ERR_T ret = ArmTimer(&T->TaskFrequencyTimer, T->TaskFrequencyTime);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create task frequency timer failed! ret = %d\n", ret);
        return;
    }
    if ((ret = QN_InitProbeTcpingTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init Probe Tcping task failed(%d:%s)\n", -ret, strerror(-ret));
    else if ((ret = QN_StartPingProbeTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start tcping probe failed(%d:%s)\n", -ret, strerror(-ret));
}
