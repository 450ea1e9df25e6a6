// The request queue and "PrbTskMsgCtlr": creation, restart and deletion of tasks, the cycle's
// time-out, result delivery and the public operations of the engine.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCHttp.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTraceRt.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// Public calls and the period timer queue add, delete and restart requests, and one thread handles
// them in order, so creation, restart and deletion of a node never overlap. A started cycle has a
// time-out timer on the scheduler plus either a send timer on the packet sender or a thread of its
// own. At its end the result goes to the owner's callback under the bucket lock; a one-shot task
// then queues its own deletion, while a periodic one is restarted by its loop timer. The queue
// lock may be taken inside a bucket lock, never the other way round.
uint32_t QnProbeCKeyOf(void *Arg);

namespace {

// One request, allocated zeroed and freed by the task-control thread or DropQueue. Conf and
// ResultCallBack are filled for an add; a delete or restart needs just the key in TaskId.
struct QNCTRL_PROBE_C_TASK_QUEUE_NODE {
    uint32_t Method;
    uint32_t TaskId;
    QNCTRL_PROBE_C_TASK_CONF Conf;
    ProbeClientCallback ResultCallBack;
};

// Gates Enqueue and keeps the TaskCtrl loop going; clearing it is the first step of a stop.
std::atomic<BOOL> sg_ProbeClientInited{FALSE};
// Guards sg_Queue. std::condition_variable accepts only std::mutex, which is why the condition
// below is a condition_variable_any.
std::recursive_mutex sg_QueueLock;
std::deque<QNCTRL_PROBE_C_TASK_QUEUE_NODE *> sg_Queue;
// Wakes the task-control thread when a request is queued or the module stops: it sleeps while
// the queue is empty instead of looking every few milliseconds.
// Never destroyed: a thread may still wait on it while the process exits, and destroying a
// condition with a waiter blocks the exit for good.
std::condition_variable_any &sg_QueueCond = *new std::condition_variable_any;
std::thread sg_TaskCtrlThread;
// Runs the name lookups and other work handed to _QNCtrl_ProbeCCycleThreadRun. The module's stop
// waits for these threads before the table and the memory module go.
QN_AGENT_THREAD_GROUP sg_CycleThreads;
// Serialises start and stop.
std::mutex sg_InitLock;

// Copies the configuration into the request, so the caller may release its own as soon as this
// returns. Returns -ENOSYS while the module is stopped and -ENOMEM when no request can be
// allocated; 0 means queued, not carried out.
QN_ERR_T Enqueue(uint32_t Method, uint32_t Key, const QNCTRL_PROBE_C_TASK_CONF *Conf, ProbeClientCallback Cb)
{
    if (!sg_ProbeClientInited.load())
        return -ENOSYS;
    auto *req =
        static_cast<QNCTRL_PROBE_C_TASK_QUEUE_NODE *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_QUEUE_NODE)));
    if (req == nullptr)
        return -ENOMEM;
    req->Method = Method;
    req->TaskId = Key;
    if (Conf != nullptr)
        req->Conf = *Conf;
    req->ResultCallBack = Cb;
    std::lock_guard<std::recursive_mutex> g(sg_QueueLock);
    sg_Queue.push_back(req);
    sg_QueueCond.notify_one();
    return 0;
}

// Wakes the task-control thread to see that the module stops.
void WakeTaskCtrl()
{
    // The stop flag is cleared without this lock. Taking it here means the thread either already
    // waits and gets the wake-up, or has yet to test the flag and sees it cleared; without it the
    // wake-up could fall between test and wait.
    std::lock_guard<std::recursive_mutex> g(sg_QueueLock);
    sg_QueueCond.notify_all();
}

// Splits milliseconds so that tv_usec stays below one million: 2500 ms gives 2 s and 500000 us.
void TimevalFromMs(struct timeval *Tv, uint32_t Ms)
{
    Tv->tv_sec = Ms / 1000;
    Tv->tv_usec = static_cast<suseconds_t>(Ms % 1000) * 1000;
}

void TaskTimeout(evutil_socket_t, short, void *Arg);
void TaskStartAgain(evutil_socket_t, short, void *Arg);

// Derives the key and both timer intervals from TaskConf and arms the loop timer. A restart
// deletes that timer and comes through here again, so a period counts from the latest
// initialisation, not from the end of the cycle.
QN_ERR_T InitCommonConf(QNCTRL_PROBE_C_LIST_NODE *N)
{
    N->TaskId = QNCtrl_ProbeCTaskKey(N->TaskConf.ModuleId, N->TaskConf.TaskId);
    TimevalFromMs(&N->TaskLoopTime, N->TaskConf.TaskIntervalMs);
    TimevalFromMs(&N->TaskTimeoutTime, N->TaskConf.TaskTimeOutMs);
    // An interval of 0 marks a one-shot task: it gets no loop timer and is deleted after its
    // cycle.
    if (N->TaskConf.TaskIntervalMs == 0)
        return 0;
    QN_ERR_T rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCTaskSchedulerT, -1, EV_PERSIST, TaskStartAgain, N->TaskId,
                                                   &N->TaskLoopTime, &N->TaskLoopEvent);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add task event failed! ret = %d\n", rc);
    return rc;
}

// Hands the method its part of the node. ShouldRetry reaches just the two ping methods; for DNS,
// HTTP and traceroute the caller's FALSE stands, so a failed init there ends even a periodic task.
QN_ERR_T InitSpecConf(QNCTRL_PROBE_C_LIST_NODE *N, BOOL *ShouldRetry)
{
    switch (N->TaskConf.Protocol) {
    case QN_PROBE_PROTO_ICMP_PING:
        return QNCtrl_ProbeCPingInitConf(N, &N->MethodConf.PingConf, ShouldRetry);
    case QN_PROBE_PROTO_DNS:
        return QNCtrl_ProbeCDnsInitConf(N, &N->MethodConf.DnsConf);
    case QN_PROBE_PROTO_TCP_PING:
        return QNCtrl_ProbeCTcpingInitConf(N, &N->MethodConf.TcpingConf, ShouldRetry);
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        return QNCtrl_ProbeCHttpInitConf(N, &N->MethodConf.HttpConf);
    case QN_PROBE_PROTO_TRACE_RT:
        return QNCtrl_ProbeCTraceRtInitConf(N, &N->MethodConf.TraceRtConf);
    default:
        return -ENOSYS;
    }
}

// Cycle state, timers and method state; the output learned survives.
void ClearTaskNodeConf(QNCTRL_PROBE_C_LIST_NODE *N)
{
    // Callers pass a node that is not in the table. Timer callbacks search by key and so cannot
    // pick it up while it is being cleared.
    N->IsSingleTaskEnd = FALSE;
    N->ErrCode = 0;
    if (N->TaskConf.Protocol == QN_PROBE_PROTO_ICMP_PING) {
        memset(&N->PingStat, 0, sizeof(N->PingStat));
        // SpecReserved holds SpecCount entries whose type depends on the protocol, so the size
        // must be computed with the matching type.
        memset(N->SpecReserved, 0, N->SpecCount * sizeof(QNCTRL_PROBE_C_PING_PKT_INFO));
    } else if (N->TaskConf.Protocol == QN_PROBE_PROTO_DNS) {
        memset(&N->DnsStat, 0, sizeof(N->DnsStat));
        memset(N->SpecReserved, 0, N->SpecCount * sizeof(QNCTRL_PROBE_C_DNS_PKT_INFO));
    } else if (N->TaskConf.Protocol == QN_PROBE_PROTO_TCP_PING) {
        memset(&N->TcpingStat, 0, sizeof(N->TcpingStat));
        // TCP ping entries are closed through their own function instead of being overwritten with
        // zeros like the others.
        QNCtrl_ProbeCTcpingClosePkts(N);
    } else if (N->TaskConf.Protocol == QN_PROBE_PROTO_HTTP || N->TaskConf.Protocol == QN_PROBE_PROTO_HTTPS) {
        memset(&N->HttpStat, 0, sizeof(N->HttpStat));
    } else if (N->TaskConf.Protocol == QN_PROBE_PROTO_TRACE_RT) {
        memset(&N->TraceRtStat, 0, sizeof(N->TraceRtStat));
        memset(N->SpecReserved, 0, N->SpecCount * sizeof(QNCTRL_PROBE_C_TRACERT_LTT_RES));
    }
    // Must run without the bucket lock: the delete can wait for a TaskTimeout in progress, and
    // that callback may itself be waiting for the lock.
    QNCtrl_ProbeCEventWorkerDelEvent(&N->TaskLoopEvent);
    QNCtrl_ProbeCEventWorkerDelEvent(&N->TaskTimeoutEvent);
    if (N->TaskConf.Protocol == QN_PROBE_PROTO_ICMP_PING)
        QNCtrl_ProbeCPingClearConf(&N->MethodConf.PingConf);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_DNS)
        QNCtrl_ProbeCDNSClearConf(&N->MethodConf.DnsConf);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_TCP_PING)
        QNCtrl_ProbeCTcpingClearConf(&N->MethodConf.TcpingConf);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_TRACE_RT)
        QNCtrl_ProbeCTraceRtClearConf(&N->MethodConf.TraceRtConf);
}

// Called with the bucket lock held, so a TaskTimeout that fires early waits until the start is
// complete. On failure timers may stay armed; FailStart removes them through ClearTaskNodeConf.
QN_ERR_T StartTaskNode(QNCTRL_PROBE_C_LIST_NODE *N)
{
    // Goes up at each start, so two successive cycles of a task carry different numbers.
    N->CycleSeq++;
    // Armed before the method starts, so that a running cycle has a limit from its first moment.
    // The timer repeats; IsSingleTaskEnd makes later firings do nothing.
    QN_ERR_T rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCTaskSchedulerT, -1, EV_PERSIST, TaskTimeout, N->TaskId,
                                                   &N->TaskTimeoutTime, &N->TaskTimeoutEvent);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create task timeout event failed! ret = %d\n", rc);
        return rc;
    }
    switch (N->TaskConf.Protocol) {
    case QN_PROBE_PROTO_ICMP_PING:
        QNCtrl_ProbeCPingInitStat(&N->PingStat);
        // The send timer lives on the packet sender while the time-out lives on the scheduler, so
        // a slow send does not delay time-outs. The first packet goes out after one SendPktTime,
        // not at once.
        rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCPktSenderT, -1, EV_PERSIST, QNCtrl_ProbeCPingSendRequest,
                                              N->TaskId, &N->MethodConf.PingConf.SendPktTime,
                                              &N->MethodConf.PingConf.SendPktEvent);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start ping pkt sender failed! ret %d\n", rc);
        return rc;
    case QN_PROBE_PROTO_DNS:
        QNCtrl_ProbeCDnsInitStat(&N->DnsStat);
        rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCPktSenderT, -1, EV_PERSIST, QNCtrl_ProbeCDnsSendRequest,
                                              N->TaskId, &N->MethodConf.DnsConf.SendPktTime,
                                              &N->MethodConf.DnsConf.SendPktEvent);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start dns pkt sender failed! ret %d\n", rc);
        return rc;
    case QN_PROBE_PROTO_TCP_PING:
        memset(&N->TcpingStat, 0, sizeof(N->TcpingStat));
        rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCPktSenderT, -1, EV_PERSIST, QNCtrl_ProbeCTcpingSendRequest,
                                              N->TaskId, &N->MethodConf.TcpingConf.SendPktTime,
                                              &N->MethodConf.TcpingConf.SendPktEvent);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start tcping pkt sender failed! ret %d\n", rc);
        return rc;
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        // HTTP and traceroute get a thread per cycle in place of a send timer, which keeps their
        // work off the event loops shared by the tasks.
        if ((rc = QNCtrl_ProbeCHttpRunThread(N)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start http thread failed! ret %d\n", rc);
        return rc;
    case QN_PROBE_PROTO_TRACE_RT:
        if ((rc = QNCtrl_ProbeCTraceRtRunThread(N)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start tracert thread failed! ret %d\n", rc);
        return rc;
    default:
        return -ENOSYS;
    }
}

// Every cycle's start renews the SET; the count goes up once per task, so that the deletion of
// the last task needing the switch brings it back to 0 and sends RESET.
void SetAllowRelated(QNCTRL_PROBE_C_LIST_NODE *N)
{
    if (!N->TaskConf.HasAllowRelated)
        return;
    // The new user is acquired before the old one is released. With a single task the count goes
    // 1, 2, 1; in the reverse order it would touch 0 and send RESET in the middle of the task's
    // life.
    QN_ERR_T rc = QN_ProbeSwitchAcquire(QN_PROBE_SWITCH_USER_ENGINE, N->TaskConf.AllowRelated ? TRUE : FALSE,
                                        N->TaskConf.TaskTimeOutMs / 1000);
    if (N->SwitchHeld)
        QN_ProbeSwitchRelease(QN_PROBE_SWITCH_USER_ENGINE, 1, nullptr);
    // Set whatever the acquire returned, so that ResetAllowRelated later makes the matching
    // release.
    N->SwitchHeld = TRUE;
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set datapath probe failed!\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set probe allowrelated:%u, timeout:%u, Current probetask num: %u.\n",
                     N->TaskConf.AllowRelated ? 1u : 0u, N->TaskConf.TaskTimeOutMs / 1000,
                     QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_ENGINE));
}

void ResetAllowRelated(QNCTRL_PROBE_C_LIST_NODE *N)
{
    // SwitchHeld makes the release happen once per task; a node that never took the switch, or has
    // given it back, passes through unchanged.
    if (!N->SwitchHeld)
        return;
    N->SwitchHeld = FALSE;
    // Tells whether this release was the one that sent RESET. With other users left nothing is
    // sent, and nothing is logged.
    BOOL sent = FALSE;
    QN_ERR_T rc = QN_ProbeSwitchRelease(QN_PROBE_SWITCH_USER_ENGINE, 1, &sent);
    if (sent && rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ReSet datapath probe failed!\n");
    else if (sent)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "ReSet datapath probe , current task num %d\n", 0);
}

// Fills the part common to all methods, then lets the task's method work out its own part from the
// node's statistics. Both callers hold the bucket lock, because sender and cycle code can change
// those statistics.
void CaculateResult(QNCTRL_PROBE_C_LIST_NODE *N, QNCTRL_PROBE_C_TASK_RESULT *R)
{
    R->TaskConf = N->TaskConf;
    R->ErrCode = N->ErrCode;
    R->OutputId = N->OutputId;
    R->OutputType = N->OutputType;
    if (N->TaskConf.Protocol == QN_PROBE_PROTO_ICMP_PING)
        QNCtrl_ProbeCPingCaculateResult(N, &R->PingResult);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_DNS)
        QNCtrl_ProbeCDnsCaculateResult(N, &R->DnsResult);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_TCP_PING)
        QNCtrl_ProbeCTcpingCaculateResult(N, &R->TcpingResult);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_HTTP || N->TaskConf.Protocol == QN_PROBE_PROTO_HTTPS)
        QNCtrl_ProbeCHttpCaculateResult(N, &R->HttpResult);
    else if (N->TaskConf.Protocol == QN_PROBE_PROTO_TRACE_RT)
        QNCtrl_ProbeCTraceRtCaculateResult(N, &R->TraceRtResult);
}

// Reports a start that failed, so the result carries just the error, the configuration and the
// periodic flag; the measurements stay zero. The result is freed when the callback returns, so the
// owner must copy what it wants to keep. When the allocation fails, the owner is not told.
void TriggerCbWithErrCode(QNCTRL_PROBE_C_LIST_NODE *N, uint32_t ErrCode, BOOL NotPeriodic)
{
    if (N->ResultCallBack == nullptr)
        return;
    auto *r = static_cast<QNCTRL_PROBE_C_TASK_RESULT *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_RESULT)));
    if (r == nullptr)
        return;
    r->ErrCode = ErrCode;
    r->IsNotExecPeriodically = NotPeriodic;
    r->TaskConf = N->TaskConf;
    N->ResultCallBack(r);
    QNCtrl_ProbeCMemFree(r);
}

// Appends to a bounded text; false once something did not fit.
struct TaskLine {
    char *Buf;
    size_t Size;
    // Length without the terminating zero. It stays below Size, so Size - Len never reaches 0.
    size_t Len = 0;
    bool Ok = true;
    // The attribute counts the hidden this pointer as argument 1, hence 2 for the format and 3 for
    // its values.
    void Add(const char *Fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // After one overflow nothing more is added; otherwise a later, shorter piece could follow
        // a cut one.
        if (!Ok)
            return;
        va_list ap;
        va_start(ap, Fmt);
        int n = vsnprintf(Buf + Len, Size - Len, Fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, without the terminator. With Size 1024 and Len
        // 1000, 24 bytes are left: 23 characters fit, 24 do not.
        if (n < 0 || static_cast<size_t>(n) >= Size - Len) {
            Ok = false;
            return;
        }
        Len += static_cast<size_t>(n);
    }
    // Expects the address in host byte order: 0xC0A80001 prints as 192.168.0.1.
    void V4(const char *Tag, uint32_t Ip)
    {
        Add("%s:%u.%u.%u.%u, ", Tag, Ip >> 24, (Ip >> 16) & 0xff, (Ip >> 8) & 0xff, Ip & 0xff);
    }
    // Prints the 16 bytes in order and in full, with no shortening of zero groups.
    void V6(const char *Tag, const uint8_t *B)
    {
        Add("%s:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x, ", Tag, B[0], B[1], B[2], B[3],
            B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
    }
};

bool AllZero(const uint8_t *B, size_t N)
{
    for (size_t i = 0; i < N; ++i)
        if (B[i] != 0)
            return false;
    return true;
}

} // namespace

// Writes the task as one line of text. On -EOVERFLOW the buffer still holds a terminated but
// incomplete beginning, so the return value decides whether the text may be used.
QN_ERR_T _QNCtrl_ProbeCFormatTask(const QNCTRL_PROBE_C_TASK_CONF *C, BOOL HasCallback, const char *Prefix, char *Buf,
                                  size_t Size)
{
    if (C == nullptr || Buf == nullptr || Size == 0)
        return -EINVAL;
    TaskLine l{Buf, Size};
    Buf[0] = '\0';
    if (Prefix != nullptr)
        l.Add("%s: ", Prefix);
    char key[QNCTRL_PROBE_C_TASK_KEY_LEN];
    // The precision limits how much of TaskKey is read, so a key that fills its array without a
    // terminator is cut instead of read past its end. The domains below are bounded the same way.
    snprintf(key, sizeof(key), "%.*s", QNCTRL_PROBE_C_TASK_KEY_LEN - 1, C->TaskKey);
    l.Add("ModuleId:%u, TaskId:%u, TaskKey:%s, Protocol:%s, VpnId:%u, SrcAddrType:%d, ", C->ModuleId, C->TaskId, key,
          QNCtrl_ProbeProtoStrByType(C->Protocol), C->VpnId, static_cast<int>(C->SrcAddrType));
    if (C->SrcAddrType == QN_NET_ADDR_IPV4)
        l.V4("SrcIp", C->SrcMatch.Ipv4);
    else
        l.V6("SrcIpv6", C->SrcMatch.Ipv6.In6.U6Addr8);
    l.Add("SrcPortStart:%u, SrcPortEnd:%u, DstType:%d, ", C->SrcPortStart, C->SrcPortEnd, static_cast<int>(C->DstType));
    if (C->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4)
        l.V4("DstIp", C->DstMatch.Ipv4);
    else if (C->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6)
        l.V6("DstIpv6", C->DstMatch.Ipv6.In6.U6Addr8);
    else
        l.Add("DstDomain:%.*s, ", QNCTRL_PROBE_C_DOMAIN_LEN - 1, C->DstMatch.Domain);
    l.Add("DstPort:%u, ", C->DstPort);
    switch (C->Protocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS: {
        l.Add("CtrlTimeoutMs:%u, ", C->HttpConf.CtrlTimeoutMs);
        // The address is printed when it has been set; zero in either family counts as unset.
        const QN_AGENT_NET_ADDR &a = C->HttpConf.ParsedIp;
        if (a.IpType == QN_IN_ADDR_TYPE_IPV4 && a.Ip != 0)
            l.V4("ParseIp", a.Ip);
        else if (a.IpType == QN_IN_ADDR_TYPE_IPV6 && !AllZero(a.Ip6, 16))
            l.V6("ParseIp", a.Ip6);
        break;
    }
    case QN_PROBE_PROTO_TRACE_RT: {
        const auto &t = C->TraceRtConf;
        l.Add("EchoId:%u, MaxTTL:%u, PktNumPerTTL:%u, PktTimeoutMs:%u, PayloadLen:%u, DontFragment:%u, "
              "TraceProto:%u, ",
              t.EchoId, t.MaxTTL, t.PktNumPerTTL, t.PktTimeoutMs, t.PayloadLen, t.DontFragment ? 1u : 0u, t.TraceProto);
        break;
    }
    case QN_PROBE_PROTO_ICMP_PING: {
        const auto &p = C->PingConf;
        l.Add("PktNum:%u, PktIntervalMs:%u, PktTimeoutMs:%u, PktLen:%u, EchoId:%u, ", p.PktNum, p.PktIntervalMs,
              p.PktTimeoutMs, p.PktLen, p.EchoId);
        break;
    }
    case QN_PROBE_PROTO_TCP_PING:
        l.Add("PktNum:%u, PktIntervalMs:%u, PktTimeoutMs:%u, ", C->TcpingConf.PktNum, C->TcpingConf.PktIntervalMs,
              C->TcpingConf.PktTimeoutMs);
        break;
    case QN_PROBE_PROTO_DNS:
        l.Add("PktNum:%u, PktIntervalMs:%u, PktTimeoutMs:%u, QuestionDomain:%.*s, ", C->DnsConf.PktNum,
              C->DnsConf.PktIntervalMs, C->DnsConf.PktTimeoutMs, QNCTRL_PROBE_C_DOMAIN_LEN - 1,
              C->DnsConf.QuestionDomain);
        break;
    default:
        break;
    }
    l.Add("TaskTimeoutMs:%u, TaskIntervalMs:%u, ResultCallBack is %sNULL\n", C->TaskTimeOutMs, C->TaskIntervalMs,
          HasCallback ? "not " : "");
    return l.Ok ? 0 : -EOVERFLOW;
}

namespace {

void PrintTask(const QNCTRL_PROBE_C_LIST_NODE *N, const char *Prefix)
{
    // The limit includes the terminator. A line that does not fit is not printed in part: the
    // error is logged in its place, as it also is when the buffer cannot be allocated.
    const size_t size = 1024;
    auto *buf = static_cast<char *>(QNCtrl_ProbeCMemAlloc(size));
    if (buf == nullptr ||
        _QNCtrl_ProbeCFormatTask(&N->TaskConf, N->ResultCallBack != nullptr ? TRUE : FALSE, Prefix, buf, size) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too long msg!\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s", buf);
    QNCtrl_ProbeCMemFree(buf);
}

// The node must already be out of the table. Clearing comes before freeing, because timers still
// armed on the node point into its memory.
void DelTaskNode(QNCTRL_PROBE_C_LIST_NODE *N)
{
    ResetAllowRelated(N);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Delete this task: moduleid: %u, taskid: %u\n", N->TaskConf.ModuleId,
                 N->TaskConf.TaskId);
    ClearTaskNodeConf(N);
    QNCtrl_ProbeCFreeTaskNode(N);
}

// A key that is no longer in the table is ignored. This happens when the owner deletes a one-shot
// task that has queued its own deletion as well: the second request finds nothing.
void DelTask(uint32_t Key)
{
    QNCTRL_PROBE_C_LIST_NODE *n = _QNCtrl_ProbeCUnlinkFromHashMap(Key);
    if (n != nullptr)
        DelTaskNode(n);
}

// Reports the failure and either keeps the periodic task waiting for its next period or removes it.
void FailStart(QNCTRL_PROBE_C_LIST_NODE *N, QN_ERR_T Rc, BOOL ShouldRetry, bool Inserted)
{
    // Internal codes are negative and the owner gets them positive: -EINVAL is reported as EINVAL.
    uint32_t r = static_cast<uint32_t>(-Rc);
    // Out of the table before the clearing below, which must run without the bucket lock and on a
    // node that callbacks cannot find.
    if (Inserted)
        _QNCtrl_ProbeCUnlinkFromHashMap(N->TaskId);
    ClearTaskNodeConf(N);
    if (ShouldRetry && N->TaskConf.TaskIntervalMs != 0) {
        // Stored after ClearTaskNodeConf, which sets ErrCode to 0.
        N->ErrCode = r;
        // Back in the table before its owner hears of the failure: a status query that the report
        // prompts finds the task waiting for its next period. Only this thread deletes a task,
        // and the callback reads only the task's fixed configuration.
        QN_ERR_T rc = InitCommonConf(N);
        const bool back = rc == 0 && _QNCtrl_ProbeCAddIntoHashMap(N) == 0;
        if (!back)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init Common Conf failed, ret %d\n", rc);
        TriggerCbWithErrCode(N, r, FALSE);
        if (!back) {
            ClearTaskNodeConf(N);
            if (Inserted)
                ResetAllowRelated(N);
            QNCtrl_ProbeCFreeTaskNode(N);
        }
        return;
    }
    // TRUE tells the owner that no further cycle follows. The report comes before the free because
    // it reads the callback and the configuration from the node.
    TriggerCbWithErrCode(N, r, TRUE);
    if (Inserted)
        ResetAllowRelated(N);
    QNCtrl_ProbeCFreeTaskNode(N);
}

// Runs on the task-control thread. Failures up to the node's allocation go just to the log through
// the return value; from then on FailStart also reports them to the owner's callback.
QN_ERR_T AddTask(QNCTRL_PROBE_C_TASK_QUEUE_NODE *Req)
{
    // The module may have begun to stop after the request was queued.
    if (!sg_ProbeClientInited.load())
        return -QNCTRL_PROBE_ERROR_MODULE_NOT_INITED;
    if (!_QNCtrl_ProbeCIsTaskParamOk(&Req->Conf)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid task conf.\n");
        return -QNCTRL_PROBE_ERROR_INVALID_PARAM;
    }
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCNewTaskNode(&Req->Conf);
    if (n == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "New list node failed!\n");
        return -QNCTRL_PROBE_ERROR_ALLOC_MEM_FAILED;
    }
    n->TaskConf = Req->Conf;
    n->ResultCallBack = Req->ResultCallBack;
    // Stays FALSE unless the method's init asks for a retry; FailStart then keeps a periodic task
    // for its next period.
    BOOL retry = FALSE;
    QN_ERR_T rc = InitCommonConf(n);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe common conf failed! ret %d\n", rc);
    } else if ((rc = InitSpecConf(n, &retry)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe special conf failed! protocol %d, ret %d\n",
                     static_cast<int>(n->TaskConf.Protocol), rc);
    }
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init task node failed! ret %d\n", rc);
        // The node has not been in the table yet, so there is nothing to unlink.
        FailStart(n, rc, retry, false);
        return rc;
    }
    // The node is complete before any other thread can find it; its cycle starts under the lock.
    QNCtrl_ProbeCLockHashMap(n->TaskId);
    _QNCtrl_ProbeCAddIntoHashMap(n);
    SetAllowRelated(n);
    // The result is checked after the unlock, since FailStart unlinks the node and deletes its
    // timers.
    rc = StartTaskNode(n);
    QNCtrl_ProbeCUnlockHashMap(n->TaskId);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start task node failed! ret %d\n", rc);
        // With ShouldRetry FALSE, a first cycle that cannot start removes the task even if it is
        // periodic.
        FailStart(n, -QNCTRL_PROBE_ERROR_START_TASK_FAILED, FALSE, true);
        return -QNCTRL_PROBE_ERROR_START_TASK_FAILED;
    }
    // The node may be read here without the lock. A one-shot task that has already ended has
    // merely queued its deletion, which this same thread handles later.
    PrintTask(n, "Add this task success");
    return 0;
}

QN_ERR_T RestartTask(uint32_t Key)
{
    // Taking the node out ends the old cycle for everyone who searches by key. Until it is put
    // back, a status query answers NOENT.
    QNCTRL_PROBE_C_LIST_NODE *n = _QNCtrl_ProbeCUnlinkFromHashMap(Key);
    // Happens when a deletion was handled ahead of a restart still in the queue.
    if (n == nullptr)
        return -ENODATA;
    // Timers and sockets go without the bucket lock: deleting an event waits for its callback.
    ClearTaskNodeConf(n);
    // The node is out of the table and this thread's alone, so it is initialised without the
    // bucket lock as at its creation: the method's init may wait up to 2 s for a name, and the
    // timers of every task in the bucket would wait with it.
    BOOL retry = FALSE;
    QN_ERR_T rc = InitCommonConf(n);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init task common conf failed! ret %d\n", rc);
    else if ((rc = InitSpecConf(n, &retry)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init task special conf failed! ret %d\n", rc);
    QNCtrl_ProbeCLockHashMap(Key);
    bool inserted = false;
    // Reached with an error, the node stays out of the table, and inserted tells FailStart whether
    // to unlink it.
    if (rc == 0) {
        _QNCtrl_ProbeCAddIntoHashMap(n);
        inserted = true;
        SetAllowRelated(n);
        if ((rc = StartTaskNode(n)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start task failed! ret %d\n", rc);
    }
    QNCtrl_ProbeCUnlockHashMap(Key);
    if (rc != 0)
        FailStart(n, rc, retry, inserted);
    return rc;
}

void TaskTimeout(evutil_socket_t, short, void *Arg)
{
    // The timer carries the key, not the node, so a task deleted in the meantime is simply not
    // found.
    uint32_t key = QnProbeCKeyOf(Arg);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    // The overall time-out and a timer from QNCtrl_ProbeCAddTimeoutSchduler both arrive here, and
    // both repeat. The first to fire ends the cycle; for the rest the flag is already set, so the
    // owner gets one result per cycle.
    if (n != nullptr && !n->IsSingleTaskEnd) {
        // A cycle thread that has not written back by now did not finish within the budget: the
        // cycle is a time-out, not a result with nothing measured and no error.
        if (n->ErrCode == 0) {
            if (n->TaskConf.Protocol == QN_PROBE_PROTO_HTTP || n->TaskConf.Protocol == QN_PROBE_PROTO_HTTPS)
                n->ErrCode = QNCTRL_PROBE_C_HTTP_TIMEDOUT;
            else if (n->TaskConf.Protocol == QN_PROBE_PROTO_TRACE_RT)
                n->ErrCode = ETIMEDOUT;
        }
        // Must be set first: the call below returns at once for a cycle that has not ended.
        n->IsSingleTaskEnd = TRUE;
        QNCtrl_ProbeCHandleSingleTaskEnd_NL(n);
    }
    QNCtrl_ProbeCUnlockHashMap(key);
}

// Runs on the scheduler's thread and therefore just queues. A restart can wait for a name, and
// waiting here would hold up the timers of all tasks.
void TaskStartAgain(evutil_socket_t, short, void *Arg)
{
    QN_ERR_T rc = Enqueue(QNCTRL_PROBE_C_TASK_CTRL_METHOD_RESTART, QnProbeCKeyOf(Arg), nullptr, nullptr);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Restart failed, ret %d\n", rc);
}

void TaskCtrl()
{
    pthread_setname_np(pthread_self(), "PrbTskMsgCtlr");
    while (sg_ProbeClientInited.load()) {
        QNCTRL_PROBE_C_TASK_QUEUE_NODE *req = nullptr;
        {
            std::unique_lock<std::recursive_mutex> g(sg_QueueLock);
            // The predicate is tested under the lock before sleeping, so a request queued earlier
            // is not missed. On a stop the wait ends even with an empty queue.
            sg_QueueCond.wait(g, [] { return !sg_Queue.empty() || !sg_ProbeClientInited.load(); });
            if (!sg_Queue.empty()) {
                // One request is taken per round and the queue lock is dropped before it is
                // handled. Handling takes bucket locks, while a cycle's end queues a deletion with
                // its bucket lock held; keeping both here could deadlock the two threads.
                req = sg_Queue.front();
                sg_Queue.pop_front();
            }
        }
        // Woken by the stop with nothing queued; the loop condition then ends the thread.
        if (req == nullptr)
            continue;
        QN_ERR_T rc = 0;
        switch (req->Method) {
        case QNCTRL_PROBE_C_TASK_CTRL_METHOD_ADD:
            if ((rc = AddTask(req)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add task failed! ret %d\n", rc);
            break;
        case QNCTRL_PROBE_C_TASK_CTRL_METHOD_DEL:
            DelTask(req->TaskId);
            break;
        case QNCTRL_PROBE_C_TASK_CTRL_METHOD_RESTART:
            if ((rc = RestartTask(req->TaskId)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "restart task failed! ret %d\n", rc);
            break;
        default:
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown method %u, ignore it!\n", req->Method);
        }
        QNCtrl_ProbeCMemFree(req);
    }
}

// Frees requests that were never handled. It has to run after the task-control thread is joined
// and before the memory module is unregistered, as a free without a module does nothing.
void DropQueue()
{
    std::lock_guard<std::recursive_mutex> g(sg_QueueLock);
    for (auto *r : sg_Queue)
        QNCtrl_ProbeCMemFree(r);
    sg_Queue.clear();
}

} // namespace

// Delivers the result of an ended cycle. TaskTimeout calls it with the bucket lock held, so the
// owner's callback runs under that lock and delays other tasks of the bucket for as long as it
// takes.
void QNCtrl_ProbeCHandleSingleTaskEnd_NL(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr || !Node->IsSingleTaskEnd)
        return;
    if (Node->ResultCallBack != nullptr) {
        auto *r = static_cast<QNCTRL_PROBE_C_TASK_RESULT *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_RESULT)));
        // Without memory for the result the callback is skipped, but a one-shot task is still
        // deleted below.
        if (r != nullptr) {
            CaculateResult(Node, r);
            Node->ResultCallBack(r);
            QNCtrl_ProbeCMemFree(r);
        }
    }
    // The deletion is queued, not done here: the caller still uses the node and holds its bucket
    // lock, and this may be the callback of one of the timers to be deleted.
    if (Node->TaskConf.TaskIntervalMs == 0)
        QNCtrl_ProbeCDelTask(Node->TaskConf.ModuleId, Node->TaskConf.TaskId);
}

// Asks the flow table which output carries the probe's flow and stores type and id in the node for
// later results. It does nothing unless the task wants the output reported, and stops asking once
// GotOutput is set.
void QNCtrl_ProbeCGetOutput_NL(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr || !Node->TaskConf.ReportOutput || Node->GotOutput)
        return;
    // Room for the header and one flow, in step with DualFlowNum set to 1 below.
    const size_t replySize = sizeof(QN_CONF_DUAL_FLOW_ARRAY) + sizeof(QN_CONF_DUAL_FLOW);
    auto *req = static_cast<QN_FLOW_QUERY_PARAM *>(QNCtrl_ProbeCMemAlloc(sizeof(QN_FLOW_QUERY_PARAM)));
    auto *reply = static_cast<uint8_t *>(QNCtrl_ProbeCMemAlloc(replySize));
    QN_ERR_T rc = 0;
    if (req == nullptr || reply == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        rc = -ENOMEM;
    } else {
        const QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
        req->DualFlowNum = 1;
        // IPv4 in host byte order, with 0 meaning unknown; dst6 is the IPv6 counterpart, with null
        // meaning unknown.
        uint32_t dst = 0;
        const uint8_t *dst6 = nullptr;
        switch (c.Protocol) {
        case QN_PROBE_PROTO_HTTP:
        case QN_PROBE_PROTO_HTTPS: {
            req->QueryKey.Proto = IPPROTO_TCP;
            req->QueryKey.DstPort = c.DstPort;
            // For a destination given as a domain, the address comes from the cycle's HTTP
            // statistics.
            const QN_AGENT_NET_ADDR &p = Node->HttpStat.ParseDstIp;
            if (c.DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4)
                dst = c.DstMatch.Ipv4;
            else if (c.DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6)
                dst6 = c.DstMatch.Ipv6.In6.U6Addr8;
            else if (p.IpType == QN_IN_ADDR_TYPE_IPV4)
                dst = p.Ip;
            else if (p.IpType == QN_IN_ADDR_TYPE_IPV6)
                dst6 = p.Ip6;
            break;
        }
        case QN_PROBE_PROTO_TCP_PING: {
            req->QueryKey.Proto = IPPROTO_TCP;
            req->QueryKey.DstPort = c.DstPort;
            // Ping and TCP ping take the address from the method's configuration and not from
            // TaskConf, whose destination may be a domain.
            const QNCTRL_PROBE_C_TCPING_TASK_CONF &t = Node->MethodConf.TcpingConf;
            if (t.DstAddrType == QN_NET_ADDR_IPV4)
                dst = t.DstIp.Ipv4;
            else if (t.DstAddrType == QN_NET_ADDR_IPV6)
                dst6 = t.DstIp.Ipv6.In6.U6Addr8;
            break;
        }
        case QN_PROBE_PROTO_ICMP_PING: {
            const QNCTRL_PROBE_C_PING_TASK_CONF &p = Node->MethodConf.PingConf;
            // An IPv6 ping's packets are ICMPv6.
            req->QueryKey.Proto =
                static_cast<uint8_t>(p.DstAddrType == QN_NET_ADDR_IPV6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
            if (p.DstAddrType == QN_NET_ADDR_IPV4)
                dst = p.DstIp.Ipv4;
            else if (p.DstAddrType == QN_NET_ADDR_IPV6)
                dst6 = p.DstIp.Ipv6.In6.U6Addr8;
            break;
        }
        default:
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupported report probe protocol %d!\n", static_cast<int>(c.Protocol));
            rc = -ENOSYS;
        }
        // An IPv6 address of zeros is treated like a missing one.
        static const uint8_t zero[16] = {0};
        if (dst6 != nullptr && memcmp(dst6, zero, 16) == 0)
            dst6 = nullptr;
        // Without its own address the query would name any flow of the protocol, a stranger's
        // output: the task reports none until a run learns where it went.
        if (rc == 0 && dst == 0 && dst6 == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "No destination address to look the output up by\n");
        } else if (rc == 0) {
            if (dst6 != nullptr) {
                req->QueryKey.IpType = QN_IN_ADDR_TYPE_IPV6;
                memcpy(req->QueryKey.Addr.V6.DstAddr, dst6, 16);
                char text[INET6_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET6, dst6, text, sizeof(text));
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "FLOW_QUERY_PARAM:[Proto:%u][DstPort:%u][DstAddr6:%s]\n",
                             static_cast<unsigned>(req->QueryKey.Proto), static_cast<unsigned>(req->QueryKey.DstPort),
                             text);
            } else {
                req->QueryKey.IpType = QN_IN_ADDR_TYPE_IPV4;
                // The query holds the address in network byte order, whereas the task keeps it in
                // host order.
                req->QueryKey.Addr.V4.DstAddr = htonl(dst);
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "FLOW_QUERY_PARAM:[Proto:%u][DstPort:%u][DstAddr:%u]\n",
                             static_cast<unsigned>(req->QueryKey.Proto), static_cast<unsigned>(req->QueryKey.DstPort),
                             req->QueryKey.Addr.V4.DstAddr);
            }
            rc = QN_ImcConfGet(QN_IMC_MOD_FLOW, QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, req, sizeof(*req), reply,
                               replySize);
            if (rc < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get flow via imc failed. ret = %d\n", rc);
            } else {
                // Non-negative returns all count as success; without this a positive one would be
                // logged as an error at the end.
                rc = 0;
                QN_CONF_DUAL_FLOW_ARRAY head;
                // Copied out because the reply is a plain byte buffer; the first flow starts right
                // behind the header.
                memcpy(&head, reply, sizeof(head));
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "DUAL_FLOW_ARRAY:[DualFlowNum:%u]\n", head.DualFlowNum);
                // An answer without a flow leaves the output learned earlier untouched.
                if (head.DualFlowNum != 0) {
                    QN_CONF_DUAL_FLOW flow;
                    memcpy(&flow, reply + sizeof(head), sizeof(flow));
                    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "OutputIdType %u, OutputId %u, RelatedAu %u\n",
                                 static_cast<unsigned>(flow.Flow[0].FlowActs[0].OutputIdType),
                                 flow.Flow[0].FlowActs[0].OutputId, static_cast<unsigned>(flow.Flow[0].Related));
                    Node->OutputType = flow.Flow[0].FlowActs[0].OutputIdType;
                    Node->OutputId = flow.Flow[0].FlowActs[0].OutputId;
                }
                Node->GotOutput = TRUE;
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get flow via imc success.\n");
            }
        }
    }
    // Either pointer may be null after a failed allocation, which the free ignores.
    QNCtrl_ProbeCMemFree(req);
    QNCtrl_ProbeCMemFree(reply);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get flow via imc failed! ret %d\n", rc);
}

// Lets a method end its cycle before the overall time-out, for example some time after its last
// packet. The caller owns Ev and must delete it before the event's memory is reused.
QN_ERR_T QNCtrl_ProbeCAddTimeoutSchduler(uint32_t Key, const struct timeval *Delay, struct event *Ev)
{
    return QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCTaskSchedulerT, -1, EV_PERSIST, TaskTimeout, Key, Delay, Ev);
}

QN_ERR_T QNCtrl_ProbeClientInit(void)
{
    std::lock_guard<std::mutex> g(sg_InitLock);
    if (sg_ProbeClientInited.load())
        return 0;
    // Set before the thread is created, because TaskCtrl leaves its loop as soon as it reads
    // FALSE.
    sg_ProbeClientInited = TRUE;
    QN_ERR_T rc = QNCtrl_ProbeCMemRegister();
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe client mem register failed! ret %d\n", rc);
        sg_ProbeClientInited = FALSE;
        return rc;
    }
    _QNCtrl_ProbeCInitHashMap();
    try {
        sg_TaskCtrlThread = std::thread(TaskCtrl);
    } catch (...) {
        rc = -EAGAIN;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run ProbeTaskCtrl thread failed! ret %d\n", rc);
    }
    // Each step runs only if the earlier ones succeeded, so rc keeps the first error for the
    // common clean-up below.
    if (rc == 0 && (rc = QNCtrl_ProbeCEventWorkerInit(&sg_ProbeCPktSenderT, "ProbePktSender")) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init ProbePktSender failed! ret %d\n", rc);
    if (rc == 0 && (rc = QNCtrl_ProbeCEventWorkerInit(&sg_ProbeCTaskSchedulerT, "ProbeTaskScdler")) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init ProbeTaskScdler failed! ret %d\n", rc);
    if (rc != 0) {
        sg_ProbeClientInited = FALSE;
        // The task-control thread first: a request in hand uses the workers' event bases.
        WakeTaskCtrl();
        // Not joinable when creating the thread was what failed.
        if (sg_TaskCtrlThread.joinable())
            sg_TaskCtrlThread.join();
        // Exit returns at once for a worker that was not started, so one clean-up serves every
        // point of failure.
        QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCPktSenderT);
        QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCTaskSchedulerT);
        DropQueue();
        _QNCtrl_ProbeCReleaseHashMap();
        QNCtrl_ProbeCMemUnregister();
        return rc;
    }
    QNCtrl_ProbeCPingMethodInit();
    return 0;
}

void QNCtrl_ProbeClientExit(void)
{
    std::lock_guard<std::mutex> g(sg_InitLock);
    // Clearing the flag first makes Enqueue refuse new requests; a second stop finds it cleared
    // and returns.
    if (!sg_ProbeClientInited.exchange(FALSE))
        return;
    // Each thread stops before the workers whose event bases it uses: a worker's base is freed
    // with it, and a timer added to or deleted from it afterwards hangs or corrupts the heap.
    // The task-control thread ends after the request in hand (a start may wait 2 s for a name),
    // which adds and deletes timers on every worker and starts the receivers.
    WakeTaskCtrl();
    if (sg_TaskCtrlThread.joinable())
        sg_TaskCtrlThread.join();
    // The packet sender adds the scheduler's last-packet timers and starts the TCP ping receiver.
    QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCPktSenderT);
    QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCTaskSchedulerT);
    // Nothing is left that could start a receiver again.
    QNCtrl_ProbeCPingMethodExit();
    QNCtrl_ProbeCDNSMethodExit();
    QNCtrl_ProbeCTcpingMethodExit();
    // HTTP and traceroute cycles still running look at the table once more: a trace ends at its
    // next probe, a transfer is cut; name lookups end within the resolver's own time-out.
    sg_CycleThreads.Stop(nullptr, true);
    DropQueue();
    // Tasks still in the table give their probe-switch users back.
    QN_ProbeSwitchReleaseAll(QN_PROBE_SWITCH_USER_ENGINE, nullptr);
    _QNCtrl_ProbeCReleaseHashMap();
    // Last, because the queue and the table give their memory back through this module.
    QNCtrl_ProbeCMemUnregister();
}

BOOL QNCtrl_ProbeCIsStarted(void)
{
    return sg_ProbeClientInited.load();
}

// On success the thread owns Arg, on failure the caller still does. Func must come to an end by
// itself, as the stop waits for it.
QN_ERR_T _QNCtrl_ProbeCCycleThreadRun(QN_THREAD_FUNC Func, void *Arg, const char *Name)
{
    return sg_CycleThreads.Run(Func, Arg, Name);
}

size_t _QNCtrl_ProbeCCycleThreadsRunning(void)
{
    return sg_CycleThreads.Running();
}

// Returns a zeroed configuration, or null while no memory module is registered. It must be
// released before the module stops, since the release does nothing afterwards.
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewTaskConf(void)
{
    return static_cast<QNCTRL_PROBE_C_TASK_CONF *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_CONF)));
}

void QNCtrl_ProbeCReleaseTaskConf(QNCTRL_PROBE_C_TASK_CONF *Conf)
{
    QNCtrl_ProbeCMemFree(Conf);
}

// A return of 0 says that the request is queued. The parameters are checked later on the
// task-control thread, so an invalid configuration is not visible in this return value.
QN_ERR_T QNCtrl_ProbeCAddTask(const QNCTRL_PROBE_C_TASK_CONF *Conf, ProbeClientCallback Cb)
{
    if (Conf == nullptr)
        return -EINVAL;
    return Enqueue(QNCTRL_PROBE_C_TASK_CTRL_METHOD_ADD, QNCtrl_ProbeCTaskKey(Conf->ModuleId, Conf->TaskId), Conf, Cb);
}

// The task lives on until the request is handled, so its callback can still be called after this
// returns.
QN_ERR_T QNCtrl_ProbeCDelTask(uint16_t ModuleId, uint16_t TaskId)
{
    QN_ERR_T rc =
        Enqueue(QNCTRL_PROBE_C_TASK_CTRL_METHOD_DEL, QNCtrl_ProbeCTaskKey(ModuleId, TaskId), nullptr, nullptr);
    if (rc == -ENOMEM)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del task failed! ret %d\n", rc);
    return rc;
}

QNCTRL_PROBE_TASK_STATS QNCtrl_ProbeCTaskStats(uint16_t ModuleId, uint16_t TaskId)
{
    if (!sg_ProbeClientInited.load())
        return QNCTRL_PROBE_TASK_STATS_NOENT;
    uint32_t key = QNCtrl_ProbeCTaskKey(ModuleId, TaskId);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    // A cycle that has ended leaves the node in the table: a periodic task sleeps until its
    // restart, a one-shot until its queued deletion is handled.
    QNCTRL_PROBE_TASK_STATS st = n == nullptr         ? QNCTRL_PROBE_TASK_STATS_NOENT
                                 : n->IsSingleTaskEnd ? QNCTRL_PROBE_TASK_STATS_SLEEPING
                                                      : QNCTRL_PROBE_TASK_STATS_RUNNING;
    QNCtrl_ProbeCUnlockHashMap(key);
    return st;
}

// Takes a snapshot at any moment, so in the middle of a cycle the figures cover what has been
// measured so far. An unknown task returns -ENOENT and leaves Result as it was.
QN_ERR_T QNCtrl_ProbeCGetTaskResult(uint16_t ModuleId, uint16_t TaskId, QNCTRL_PROBE_C_TASK_RESULT *Result)
{
    if (Result == nullptr)
        return -EINVAL;
    uint32_t key = QNCtrl_ProbeCTaskKey(ModuleId, TaskId);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n != nullptr) {
        // The periodic flag belongs to the caller here, so it is put back whatever the calculation
        // does to it.
        BOOL keep = Result->IsNotExecPeriodically;
        CaculateResult(n, Result);
        Result->IsNotExecPeriodically = keep;
    }
    QNCtrl_ProbeCUnlockHashMap(key);
    return n != nullptr ? 0 : -ENOENT;
}

// While the module is stopped this returns -ENOSYS and does not touch Buff.
int QNCtrl_ProbeCGetStatus(char *Buff, size_t Len)
{
    if (!sg_ProbeClientInited.load())
        return -ENOSYS;
    uint32_t mem = 0, vmem = 0;
    QNCtrl_ProbeCMemUsage(&mem, &vmem);
    QNCtrl_ProbeCFillStatus(Buff, Len, mem, vmem);
    return 0;
}
