/*
 * Takes probe configurations from the message worker, turns probe objects into lists of tasks,
 * runs these and reports the results to the controller. An object is checked, built with its
 * sockets and timers, started and put on the shared list. Timers then send the requests, the loop
 * thread matches the replies, and worker threads carry trace routes, HTTP runs and name lookups. A
 * report walks the list under its lock, copies due results into one message and releases the
 * objects that ended. The start has to come before other work; the stop disables the client, joins
 * the loop, ends the workers, then frees the list and the loop.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/agent_random.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/core/agent_msg_worker.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentRtpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeGB28181.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeH323.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeHttp.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeRTSP.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeSipPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeWebRtc.h"
#include "cpe-agent/src/services/probe_object_hook.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_secs.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Optional protobuf fields carry a presence flag beside the value. A field passes when it is
// present and not 0, so an absent field and a present 0 are refused alike by the checks that use
// this.
bool NonZero(protobuf_c_boolean Has, uint32_t Value)
{
    return Has && Value != 0;
}

bool HasDomain(const ProbeConfigItem *C)
{
    return C->dstdomain != nullptr;
}

// Logs the reason and gives -EINVAL, so that a check can refuse in a single return statement.
// _QN_AddProbeObjectItem later sends the positive form of this code back to the controller as the
// error of the object's tasks.
QN_ERR_T Refuse(const char *Text)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s\n", Text);
    return -EINVAL;
}

// Ping, TCP ping and DNS take at most one address of each family.
bool AtMostOneEach(const FiveTuple *M)
{
    // An IPv4 and an IPv6 address may stand side by side. The ping and DNS creators then take the
    // IPv4 one and leave the other aside.
    return M->n_dstips <= 1 && M->n_dstipv6s <= 1;
}

// A name is enough as a target, because the ping creator can resolve it. When an address is given
// as well, the creator uses the address and does not look the name up.
bool PingTarget(const FiveTuple *M, const ProbeConfigItem *C)
{
    return HasDomain(C) || M->n_dstips == 1 || M->n_dstipv6s == 1;
}

// Checks a task that runs against a probe server. The one IPv4 address and the one port range name
// the server's control endpoint; _QN_CreateProbeTaskWithServer reads element 0 of both lists
// without testing again, so a looser test here would let it follow a null pointer.
QN_ERR_T CheckEmulation(const ProbeTask *T, const FiveTuple *M, const ProbeConfigItem *C)
{
    if (M->n_dstips != 1 || M->dstips[0] == nullptr || !M->dstips[0]->has_ip || M->n_dstports != 1 ||
        M->dstports[0] == nullptr)
        return Refuse("Ip or Port range invalid!");
    // Source ports are optional and there may be several ranges. A null entry refuses the task
    // here, although _QN_ProbeClientBindPort would step over it.
    for (size_t i = 0; i < M->n_srcports; i++) {
        if (M->srcports[i] == nullptr)
            return Refuse("Port range invalid!");
    }
    switch (T->probeprotocol) {
    case QN_PROBE_PROTO_UDP:
        // Both directions need a pace: the transmit interval drives this side's send timer, and
        // the receive interval is sent to the server as its own. A one-time task also needs the
        // duration, from which both packet counts are computed; a task that runs until stopped has
        // no use for it.
        if (!NonZero(C->has_txpktinterval, C->txpktinterval) || !NonZero(C->has_rxpktinterval, C->rxpktinterval))
            return Refuse("UDP must has pktInterval!");
        if (T->frequency == QN_PROBE_DISPOSABLE && !C->has_durationtime)
            return Refuse("UDP one-time task must has durationtime!");
        return 0;
    case QN_PROBE_PROTO_TCP_SIP:
    case QN_PROBE_PROTO_UDP_SIP:
    case QN_PROBE_PROTO_WEBRTC_TCP:
    case QN_PROBE_PROTO_RTSP_TCP:
    case QN_PROBE_PROTO_GB28181_TCP:
    case QN_PROBE_PROTO_H323_TCP:
        // A signalling task takes its packet count straight from txtotalpkt and not from a
        // duration. Its interval paces the sending and is also set as the receive time-out of its
        // socket, where 0 would mean to wait without limit.
        if (!NonZero(C->has_txpktinterval, C->txpktinterval) || !NonZero(C->has_txtotalpkt, C->txtotalpkt))
            return Refuse("Must has txpktinterval and txtotalpkt");
        return 0;
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO:
    case QN_PROBE_PROTO_VIDEO_RTP:
        // Media tasks name a bit rate and a packet length for each direction, and
        // _QN_ProbeTaskConfigHandler computes the interval from them. Presence alone is tested
        // here; a zero, or a rate below one packet a second, gives an interval of 0 and is refused
        // there.
        if (!C->has_txbandwidth || !C->has_txpktlength || !C->has_rxbandwidth || !C->has_rxpktlength)
            return Refuse("audio/vedio has no bandwidth or pktLength!");
        if (T->frequency == QN_PROBE_DISPOSABLE && !C->has_durationtime)
            return Refuse("UDP one-time task must has durationtime!");
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unknown protocol(%u)\n", T->probeprotocol);
        return -EINVAL;
    }
}

// The state leaves INIT once, under Lock: the waiter turns it to TIMEOUT or the lookup thread
// turns it to WORKDOWN. After TIMEOUT the thread has to free the record, after WORKDOWN the waiter
// has to.
typedef enum _QN_PROBE_PARSE_DOMAIN_STATUS {
    QN_PROBE_PARSE_DOMAIN_STATUS_INIT = 0,
    QN_PROBE_PARSE_DOMAIN_STATUS_TIMEOUT = 1,
    QN_PROBE_PARSE_DOMAIN_STATUS_WORKDOWN = 2,
} QN_PROBE_PARSE_DOMAIN_STATUS;

// Shared by the caller and the lookup thread; whichever decides second under Lock frees it.
typedef struct _QN_PROBE_PARSE_DOMAIN_ARG {
    // Room for 255 characters and the terminator. The record is allocated zeroed, so a shorter
    // name copied in without its terminator still ends in a zero byte.
    char Domain[256];
    int32_t Family;
    // Written on a successful lookup. The record starts zeroed and no error code is handed back,
    // so an address still zero after WORKDOWN tells the waiter that the lookup failed. The same
    // goes for Ipv6.
    uint32_t Ipv4;
    QN_IN6_ADDR Ipv6;
    pthread_mutex_t Lock;
    // Created with the monotonic clock, to match the clock the waiter takes its deadline from. If
    // the two differed, the wait would end at a meaningless time.
    pthread_cond_t Cond;
    QN_PROBE_PARSE_DOMAIN_STATUS Status;
} QN_PROBE_PARSE_DOMAIN_ARG;

// The resolver to use in place of QN_GetIpNumByDomain; null selects that default. Atomic, because
// lookup threads load it while another thread may be storing a new one.
std::atomic<QN_PROBE_DOMAIN_LOOKUP_F> s_DomainLookup{nullptr};

// To be called by the one side that owns the record in the end, and after it has unlocked Lock:
// destroying a mutex that is still locked is undefined behaviour.
void FreeParseArg(QN_PROBE_PARSE_DOMAIN_ARG *Arg)
{
    pthread_cond_destroy(&Arg->Cond);
    pthread_mutex_destroy(&Arg->Lock);
    QN_AgentMemFree(Arg);
}

// Runs the blocking lookup on a worker thread without holding the lock, then settles under Lock
// which side ends the record. It works on its own copies of the name and the family, and it writes
// the address into the record before it signals, so the woken caller finds it complete.
void *_QN_AgentProbeParseDomainProc(void *ThreadArg)
{
    auto *arg = static_cast<QN_PROBE_PARSE_DOMAIN_ARG *>(ThreadArg);
    char domain[256];
    int32_t family;
    // The caller holds Lock until it waits on Cond.
    pthread_mutex_lock(&arg->Lock);
    memcpy(domain, arg->Domain, sizeof(domain));
    family = arg->Family;
    pthread_mutex_unlock(&arg->Lock);

    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Entering damain parse func...\n");
    // Loaded once, so a resolver stored while this lookup runs takes effect from the next lookup
    // on.
    QN_PROBE_DOMAIN_LOOKUP_F lookup = s_DomainLookup.load();
    if (lookup == nullptr)
        lookup = QN_GetIpNumByDomain;
    uint32_t ipv4 = 0;
    QN_IN6_ADDR ipv6 = {};
    int ret;
    if (family == AF_INET) {
        ret = lookup(domain, AF_INET, &ipv4, sizeof(ipv4));
    } else if (family == AF_INET6) {
        ret = lookup(domain, AF_INET6, &ipv6, sizeof(ipv6));
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid family %d\n", family);
        ret = -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Exit damain parse func.\n");

    pthread_mutex_lock(&arg->Lock);
    // The waiter has given up and returned, so the answer has no reader and the record no other
    // owner. It is unlocked first and then freed here; without this branch each timed-out lookup
    // would leak its record.
    if (arg->Status == QN_PROBE_PARSE_DOMAIN_STATUS_TIMEOUT) {
        pthread_mutex_unlock(&arg->Lock);
        FreeParseArg(arg);
        return nullptr;
    }
    // Set after a failed lookup as well. The waiter is waiting for this change of state, and
    // without it a name that does not resolve would hold it until the deadline instead of failing
    // at once.
    arg->Status = QN_PROBE_PARSE_DOMAIN_STATUS_WORKDOWN;
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip by domain failed! Domain:%s Family:%d, ret %d \n", domain, family,
                     ret);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get ip by domain success\n");
        if (family == AF_INET)
            arg->Ipv4 = ipv4;
        else
            arg->Ipv6 = ipv6;
    }
    // The waiter needs Lock to come out of its wait, so it can free the record at the earliest
    // after the unlock below. That unlock is this thread's last use of the record, and nothing
    // that touches arg may be added after it.
    pthread_cond_signal(&arg->Cond);
    pthread_mutex_unlock(&arg->Lock);
    return nullptr;
}

} // namespace

namespace {

// The client's short-lived threads: HTTP runs, trace routes and name lookups.
QN_AGENT_THREAD_GROUP s_ProbeWorkers;

} // namespace

// Starts a thread that belongs to the client's worker group, whose Stop is called before the
// object list is destroyed. A thread that uses a task has to be started through here; one started
// beside the group could still be writing to a task when its memory goes.
QN_ERR_T _QN_ProbeWorkerRun(QN_THREAD_FUNC Func, void *Arg, const char *Name)
{
    return s_ProbeWorkers.Run(Func, Arg, Name);
}

size_t _QN_ProbeWorkersRunning(void)
{
    return s_ProbeWorkers.Running();
}

// Null brings the default resolver back. Lookups that have already loaded the pointer finish with
// the function they loaded, so that function must stay callable for a while after it was replaced.
void QN_ProbeSetDomainLookup(QN_PROBE_DOMAIN_LOOKUP_F Lookup)
{
    s_DomainLookup.store(Lookup);
}

// Looks a name up with a limit of two seconds. The resolver may block for longer, so it runs on a
// worker thread while the caller waits on a condition; at the deadline the caller leaves the
// thread and its record behind. Gives 0 with the address in IpNum, -ETIMEDOUT at the deadline,
// -EINVAL for bad arguments or a lookup without an address, or the code of the set-up step that
// failed.
QN_ERR_T QN_ProbeGetIpNumByDomainWithTimeout(const char *Domain, int32_t Family, void *IpNum, size_t IpNumLen)
{
    // strnlen stops counting at 256, so a name of 255 characters passes and one of 256 does not.
    // That is what fits into the record's 256 bytes together with a terminator.
    if (Domain == nullptr || strnlen(Domain, 256) > 255 || IpNum == nullptr || IpNumLen == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid domain %s.\n", Domain != nullptr ? Domain : "null");
        return -EINVAL;
    }
    auto *arg = static_cast<QN_PROBE_PARSE_DOMAIN_ARG *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_PARSE_DOMAIN_ARG)));
    if (arg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        return -ENOMEM;
    }
    memcpy(arg->Domain, Domain, strnlen(Domain, 255));
    arg->Family = Family;
    arg->Status = QN_PROBE_PARSE_DOMAIN_STATUS_INIT;
    pthread_mutex_init(&arg->Lock, nullptr);
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    // A timed wait compares the deadline with the condition's own clock, which is the wall clock
    // unless set. On the monotonic clock a correction of the system time can neither cut the two
    // seconds short nor stretch them.
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&arg->Cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (rc != 0) {
        pthread_mutex_destroy(&arg->Lock);
        QN_AgentMemFree(arg);
        return -rc;
    }
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        int e = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get clock time failed!ret %d:%s\n", e, strerror(e));
        FreeParseArg(arg);
        return -e;
    }
    // An absolute deadline, fixed before the thread is started: the start counts towards the two
    // seconds, and a spurious wake-up waits for what is left of them rather than for two new
    // seconds.
    deadline.tv_sec += 2;
    pthread_mutex_lock(&arg->Lock);
    rc = _QN_ProbeWorkerRun(_QN_AgentProbeParseDomainProc, arg, "ProbeParseDomain");
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run probe parse domain thread faield!\n");
        // No thread was started, so nothing else knows the record and it is the caller's to unlock
        // and free.
        pthread_mutex_unlock(&arg->Lock);
        FreeParseArg(arg);
        return rc;
    }
    // Loops because a condition may wake without a signal. After ETIMEDOUT the state is looked at
    // once more, since the thread may have finished just as the time ran out; its answer is then
    // used and the loop ends by its own condition.
    while (arg->Status == QN_PROBE_PARSE_DOMAIN_STATUS_INIT) {
        if (pthread_cond_timedwait(&arg->Cond, &arg->Lock, &deadline) == ETIMEDOUT &&
            arg->Status == QN_PROBE_PARSE_DOMAIN_STATUS_INIT) {
            // The record is the thread's from here on.
            arg->Status = QN_PROBE_PARSE_DOMAIN_STATUS_TIMEOUT;
            pthread_mutex_unlock(&arg->Lock);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Wait timeout!\n");
            return -ETIMEDOUT;
        }
    }
    pthread_mutex_unlock(&arg->Lock);
    // Reached with WORKDOWN alone, so the thread is through with the record and it can be read
    // without Lock. A zero address stands for a failed lookup. A buffer below 4 bytes for IPv4 or
    // 16 for IPv6 is refused with the same code, as is another family.
    QN_ERR_T ret = -EINVAL;
    static const QN_IN6_ADDR zero6 = {};
    if (Family == AF_INET && arg->Ipv4 != 0 && IpNumLen >= 4) {
        memcpy(IpNum, &arg->Ipv4, 4);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get ip %u.\n", arg->Ipv4);
        ret = 0;
    } else if (Family == AF_INET6 && memcmp(&arg->Ipv6, &zero6, 16) != 0 && IpNumLen >= 16) {
        memcpy(IpNum, &arg->Ipv6, 16);
        ret = 0;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip failed!\n");
    }
    FreeParseArg(arg);
    return ret;
}

// Checks one task before anything is allocated for it, and gives 0 or -EINVAL. The creators read
// many of these fields without looking at the presence flags, so a field that a creator newly
// relies on has to be added to the test of its protocol here.
QN_ERR_T _QN_CheckProbeTaskParam(const ProbeTask *ProbeTaskItem)
{
    if (ProbeTaskItem == nullptr || ProbeTaskItem->match == nullptr || ProbeTaskItem->configure == nullptr)
        return Refuse("probe task match or configure is null!");
    const FiveTuple *m = ProbeTaskItem->match;
    const ProbeConfigItem *c = ProbeTaskItem->configure;
    switch (ProbeTaskItem->probeprotocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        if (HasDomain(c) || m->n_dstips > 0 || m->n_dstipv6s > 0)
            return 0;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe %s has no domain or dstips!\n",
                     ProbeTaskItem->probeprotocol == QN_PROBE_PROTO_HTTP ? "http" : "https");
        return -EINVAL;
    case QN_PROBE_PROTO_TRACE_RT:
        // An IPv6 address does not count as a target, because this trace route sends over IPv4.
        // The TTL bounds the length of the path and txtotalpkt is the number of pings for a hop,
        // so neither may be 0.
        if ((HasDomain(c) || m->n_dstips > 0) && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_tracettl, c->tracettl))
            return 0;
        return Refuse("probe trace route is invalid!");
    case QN_PROBE_PROTO_DNS:
        // A DNS task needs the address of the server to ask and also the name to ask for, whereas
        // for a ping either one is enough as the target. The count, the interval and the two time
        // limits size the run and its timers, so a zero in one of them is refused.
        if (AtMostOneEach(m) && (m->n_dstips + m->n_dstipv6s) >= 1 && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_txpktinterval, c->txpktinterval) && NonZero(c->has_durationtime, c->durationtime) &&
            NonZero(c->has_perpkttimeout, c->perpkttimeout) && HasDomain(c))
            return 0;
        return Refuse("probe dns is invalid!");
    case QN_PROBE_PROTO_ICMP_PING:
        // The packet length is asked for here and not for a TCP ping, since the echo request is
        // built to this size while the TCP ping creator does not read the field.
        if (AtMostOneEach(m) && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_txpktinterval, c->txpktinterval) && NonZero(c->has_txpktlength, c->txpktlength) &&
            NonZero(c->has_durationtime, c->durationtime) && NonZero(c->has_perpkttimeout, c->perpkttimeout) &&
            PingTarget(m, c))
            return 0;
        return Refuse("probe icmp ping is invalid!");
    case QN_PROBE_PROTO_TCP_PING:
        // One port range is required, and the creator takes its first port as the port to connect
        // to.
        if (AtMostOneEach(m) && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_txpktinterval, c->txpktinterval) && NonZero(c->has_durationtime, c->durationtime) &&
            NonZero(c->has_perpkttimeout, c->perpkttimeout) && m->n_dstports == 1 && PingTarget(m, c))
            return 0;
        return Refuse("probe tcping is invalid!");
    default:
        // Whatever has no case above is treated as an emulation against a probe server; a protocol
        // number that is not known is refused by the default branch there.
        return CheckEmulation(ProbeTaskItem, m, c);
    }
}

// One bad task refuses the whole object: the first failing code is returned, and
// _QN_AddProbeObjectItem reports it for the object's tasks. An empty list is refused too, so the
// later steps can count on at least one task, and on no entry being null.
QN_ERR_T _QN_CheckProbeObjectParam(const ProbeObject *ProbeObjectItem)
{
    if (ProbeObjectItem == nullptr || ProbeObjectItem->n_probetasks == 0 || ProbeObjectItem->probetasks == nullptr)
        return Refuse("probe object item task is null!");
    for (size_t i = 0; i < ProbeObjectItem->n_probetasks; i++) {
        const ProbeTask *t = ProbeObjectItem->probetasks[i];
        if (t == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe object item %u is null!\n", static_cast<unsigned>(i));
            return -EINVAL;
        }
        QN_ERR_T ret = _QN_CheckProbeTaskParam(t);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// The frequency doubles as the mode of the task: with both parts 0 it runs once. A periodic task
// is reported run by run and keeps its object on the list until it is deleted, while an object of
// one-time tasks leaves the list with its last result.
BOOL QN_IsProbeTaskPeriodic(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode)
{
    return ProbeTaskNode->TaskFrequencyTime.tv_sec != 0 || ProbeTaskNode->TaskFrequencyTime.tv_nsec != 0;
}

// The clock value divided by 1000, with 0 replaced by 1, because LastTxPktTimeStamp uses 0 for a
// task whose last packet has not been sent. A clock value of 999 would give 0 and is returned as
// 1. Compare two such stamps by their unsigned difference, as TxLongEnded does.
uint32_t QN_ProbeClockSecs(void)
{
    const uint32_t secs = static_cast<uint32_t>(QN_GetCurrentTime() / 1000u);
    return secs != 0 ? secs : 1;
}

// Adds the latency of one reply to the running figures. Jitter is the sum of the steps between
// neighbouring replies: latencies of 10, 14 and 11 give a LatencySum of 35 and a JitterSum of 4 +
// 3 = 7. Replies have to be passed in their order of arrival, as LastLatency is overwritten by
// each call.
void QN_UpdateCurrentPingResult(QN_AGENT_PROBE_PING_RESULT *ProbePingResult, uint32_t Latency)
{
    QN_AGENT_PROBE_PING_RESULT *r = ProbePingResult;
    // The result starts zeroed, so 0 means that no minimum has been set yet. Without this test the
    // first real latency would not be below the stored 0 and would not be taken.
    if (r->MinLatency == 0 || Latency < r->MinLatency)
        r->MinLatency = Latency;
    if (r->MaxLatency == 0 || Latency > r->MaxLatency)
        r->MaxLatency = Latency;
    r->LatencySum += Latency;
    // The first reply has no neighbour to differ from and adds no jitter. The larger value is put
    // first in the subtraction because both are unsigned.
    if (r->LastLatency != 0)
        r->JitterSum += Latency > r->LastLatency ? Latency - r->LastLatency : r->LastLatency - Latency;
    r->LastLatency = Latency;
    r->PktRecvCnt += 1;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "MinLatency = %u, MaxLatency = %u LatencySum = %u, JitterSum = %u LastLatency = %u PktRecvCnt = %u "
                 "PktSendCnd = %u\n",
                 r->MinLatency, r->MaxLatency, r->LatencySum, r->JitterSum, r->LastLatency, r->PktRecvCnt,
                 r->PktSendCnt);
}

// Turns the sums into the figures that are reported, so it has to run before the end flags are
// set. Loss is in thousandths: 10 sent and 7 received give 3 * 1000 / 10 = 300. Averages are
// integer divisions: sums of 35 and 7 over three replies give 11 and 2. Without replies the
// averages are 0, and without requests the loss is 0, which also avoids a division by zero.
void QN_PingProbeCalculateResult(QN_AGENT_PROBE_PING_RESULT *PingRes)
{
    if (PingRes->PktRecvCnt > 0) {
        PingRes->LatencyAvg = PingRes->LatencySum / PingRes->PktRecvCnt;
        PingRes->JitterAvg = PingRes->JitterSum / PingRes->PktRecvCnt;
    } else {
        PingRes->LatencyAvg = 0;
        PingRes->JitterAvg = 0;
    }
    PingRes->MaxLatencyDiff = PingRes->MaxLatency - PingRes->MinLatency;
    PingRes->PktLoss =
        PingRes->PktSendCnt > 0 ? (PingRes->PktSendCnt - PingRes->PktRecvCnt) * 1000 / PingRes->PktSendCnt : 0;
}

namespace {

// Writes one address of either family into a protobuf address; Ipv6 selects which of the two last
// arguments is read. has_ipv6 is set after the conversion succeeded, so a failed one leaves no
// address marked as present.
QN_ERR_T FillNetAddr(QN_MSG *PMsg, NetAddr *Addr, bool Ipv6, uint32_t Ipv4, const QN_IN6_ADDR *V6)
{
    if (!Ipv6) {
        Addr->addrtype = QN_NET_ADDR_IPV4;
        Addr->has_ipv4 = 1;
        Addr->ipv4 = Ipv4;
        return 0;
    }
    Addr->addrtype = QN_NET_ADDR_IPV6;
    int ret = QN_SetIpv6PbByIpv6Addr(PMsg, V6->In6.U6Addr8, &Addr->ipv6);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set ipv6 protobuf by ipv6 addr failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    Addr->has_ipv6 = 1;
    return 0;
}

// Logs the failure and passes the caller's code through. The choice of code matters:
// _QN_CreateProbeTasksMsg_NL hands -EOVERFLOW on, which makes the message builder take the object
// back and leave it for a later report. Another code becomes -EINVAL there, with which the object
// adds nothing to this report and the walk goes on.
QN_ERR_T NoArena(QN_ERR_T Code)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
    return Code;
}

} // namespace

// Writes the source address and one record for each query into the DNS result, which the caller
// has to attach to ProbeTaskResultItem beforehand. Call it with the object list lock held: at its
// end it clears the end flags of a periodic task, and _QN_ProbeEndPeriodicRun reads them under
// that lock. Memory comes from the message's arena, so the early returns have nothing to free.
QN_ERR_T _QN_FillTaskDNSResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask,
                                  ProbeTaskResult *ProbeTaskResultItem)
{
    if (PMsg == nullptr || ProbeTask == nullptr || ProbeTaskResultItem == nullptr ||
        ProbeTaskResultItem->dnsresult == nullptr)
        return -EINVAL;
    DNSResult *res = ProbeTaskResultItem->dnsresult;
    // The family follows from the server's address, as a task with an IPv6 server leaves DstIp at
    // 0. QN_ProbeSendDNSRequest picks the query type by the same test, so the answers copied below
    // are of this family. Both places have to change together.
    const bool v6 = ProbeTask->DstIp == 0;
    NetAddr *src = QnArenaNew<NetAddr>(PMsg, net_addr__init);
    if (src == nullptr)
        return NoArena(-ENOMEM);
    QN_ERR_T ret = FillNetAddr(PMsg, src, v6, ProbeTask->SrcIp, &ProbeTask->SrcIpv6);
    if (ret != 0)
        return ret;
    res->srcaddr = src;

    // One record for each configured query, sent or not. With 130 queries, records 128 and 129 are
    // created too, but they have no entry to copy from and keep their initial values.
    const uint32_t n = ProbeTask->TxTotalPktNum;
    ResRecord **records = n > 0 ? QnArenaArray<ResRecord *>(PMsg, n) : nullptr;
    if (n > 0 && records == nullptr)
        return NoArena(-ENOMEM);
    for (uint32_t i = 0; i < n; i++) {
        ResRecord *rec = QnArenaNew<ResRecord>(PMsg, res_record__init);
        if (rec == nullptr)
            return NoArena(-EOVERFLOW);
        records[i] = rec;
        // Only the first 128 queries of a cycle have an entry; the others read as unanswered.
        if (i >= QN_PROBE_DNS_PKT_MAX)
            continue;
        const QN_AGENT_PROBE_DNS_PKT &pkt = ProbeTask->DNSResult.DnsPkt[i];
        // The error code is passed on for queries marked as successful. Addresses follow when the
        // code is 0 and the answer held at least one.
        rec->success = pkt.Success;
        if (pkt.Success != 0) {
            rec->has_errorcode = 1;
            rec->errorcode = pkt.ErrorCode;
        }
        // Capped to the size of the address arrays, because the value is a loop bound for them and
        // for the array taken from the arena.
        uint32_t ips = pkt.RecvIpCount < QN_PROBE_DNS_IP_MAX ? pkt.RecvIpCount : QN_PROBE_DNS_IP_MAX;
        if (pkt.ErrorCode != 0 || ips == 0)
            continue;
        NetAddr **addrs = QnArenaArray<NetAddr *>(PMsg, ips);
        if (addrs == nullptr)
            return NoArena(-ENOMEM);
        for (uint32_t j = 0; j < ips; j++) {
            addrs[j] = QnArenaNew<NetAddr>(PMsg, net_addr__init);
            if (addrs[j] == nullptr)
                return NoArena(-ENOMEM);
            ret = FillNetAddr(PMsg, addrs[j], v6, pkt.ResIpv4[j], &pkt.ResIpv6[j]);
            if (ret != 0)
                return ret;
        }
        // Set when the array is complete, so a failure halfway leaves the record without addresses
        // and not with a count that covers unfilled entries.
        rec->n_dstaddr = ips;
        rec->dstaddr = addrs;
    }
    res->n_resrecords = n;
    res->resrecords = records;
    // The release that follows a periodic cycle sets both again; until then no report repeats it.
    if (QN_IsProbeTaskPeriodic(ProbeTask)) {
        ProbeTask->IsRxTaskEnd = FALSE;
        ProbeTask->IsTxTaskEnd = FALSE;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The module: the "ProbeClient" thread with its event loop, and the configuration entry.

QN_PLATFORM_THREAD_T g_ProbeThreadId;

namespace {

// Stored before the loop thread starts and swapped back to null after it was joined. Code that
// needs the loop loads it each time and takes null to mean that the client is not running:
// AddReadEvent then gives -ENOSYS and DropRunSocket leaves out the removal of the read event.
std::atomic<QN_EVENT_T *> sg_ProbeEventBase{nullptr};
// Clearing it is the request to stop. The loop's check each second, the message worker and the
// report read it from their own threads, hence the atomic.
std::atomic<BOOL> g_ProbeEnable{FALSE};
// Held by the message worker while it adds or deletes objects: the stop waits for that work to
// end before it releases the list, and later work finds the client disabled.
std::mutex s_WorkLock;

// Runs on the loop thread once a second and ends the loop when the client was disabled. The stop
// therefore needs no call into a loop that another thread is running; the price is that its join
// may take up to about a second.
void _QN_ProbeClientStatusCheck(evutil_socket_t, short, void *)
{
    QN_EVENT_T *base = sg_ProbeEventBase.load();
    if (!g_ProbeEnable.load() && base != nullptr)
        QN_EventStop(base);
}

// Adds the check before it enters the loop: it is the handler that ends the loop, so without it
// QN_EventRun would not return when the client is disabled and the join in the stop would hang.
// The descriptor -1 makes it a pure timer event.
void *_QN_ProbeClientEntry(void *)
{
    QN_EVENT_T *base = sg_ProbeEventBase.load();
    const struct timeval oneSecond = {1, 0};
    (void)QN_EventPersistAdd(base, -1, _QN_ProbeClientStatusCheck, &oneSecond);
    QN_EventRun(base);
    return nullptr;
}

} // namespace

BOOL _QN_GetProbeEnableFlag(void)
{
    return g_ProbeEnable.load();
}

void _QN_SetProbeEnableFlag(BOOL IsEnable)
{
    g_ProbeEnable.store(IsEnable);
}

// Takes the mutex that the message worker holds while it applies a configuration, so for the
// holder no object is being added or deleted by that worker. It is not recursive: a thread that
// holds it must not call _QN_AgentProbeMsgHandleWorkProc or QN_StopProbeClientThread, which lock
// it themselves.
void QN_LockProbeClientWork(void)
{
    s_WorkLock.lock();
}

void QN_UnlockProbeClientWork(void)
{
    s_WorkLock.unlock();
}

QN_EVENT_T *_QN_GetProbeEventBase(void)
{
    return sg_ProbeEventBase.load();
}

// Brings the parts up in the order they depend on each other: loop, object list, descriptor map,
// enable flag, thread. The flag has to be TRUE before the thread runs, or the loop's first check
// would end it again. Gives 0 or a negative code; a thread that cannot be created gives -EINVAL
// whatever the cause was.
QN_ERR_T QN_StartProbeClientThread(void)
{
    auto *base = static_cast<QN_EVENT_T *>(QN_AgentMemZeroAlloc(sizeof(QN_EVENT_T)));
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe event base failed! (%d:%s)\n", ENOMEM, strerror(ENOMEM));
        return -ENOMEM;
    }
    // The allocator returns raw zeroed memory, so the object is constructed in place. For the same
    // reason the destructor is called by hand before the memory is given back, both below and in
    // the stop.
    new (base) QN_EVENT_T();
    QN_ERR_T ret = QN_EventInit(base);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe event base failed! (%d:%s)\n", -ret, strerror(-ret));
        base->~QN_EVENT_T();
        QN_AgentMemFree(base);
        return ret;
    }
    sg_ProbeEventBase.store(base);
    QN_InitProbeObjectList();
    ret = QN_InitProbeEventMap();
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe object list failed, error = %d:%s.\n", -ret, strerror(-ret));
        return ret;
    }
    _QN_SetProbeEnableFlag(TRUE);
    ret = QN_ThreadRun(&g_ProbeThreadId, nullptr, _QN_ProbeClientEntry, nullptr, "ProbeClient");
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe client thread failed, error = %d:%s.\n", -ret, strerror(-ret));
        _QN_SetProbeEnableFlag(FALSE);
        return -EINVAL;
    }
    return 0;
}

// Takes the client down: no new work, loop joined, workers ended, objects released, map and loop
// freed last. A second call returns at once, as Tid is 0 by then. Do not call it from the loop
// thread, which would be joining itself, nor from a worker thread it waits for, nor with the work
// lock held.
void QN_StopProbeClientThread(void)
{
    if (g_ProbeThreadId.Tid == 0)
        return;
    {
        // Work already running on the message worker ends first; later work sees the flag.
        std::lock_guard<std::mutex> g(s_WorkLock);
        _QN_SetProbeEnableFlag(FALSE);
    }
    int rc = pthread_join(g_ProbeThreadId.Tid, nullptr);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe thread join failed\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe thread join successfully\n");
    g_ProbeThreadId.Tid = 0;
    // Runs still under way hand their records back before the list goes: a transfer is cut, a
    // trace ends at its next probe, a name lookup within the resolver's own time-out.
    s_ProbeWorkers.Stop(nullptr, true);
    // The objects go while the loop still exists (not running): their releases remove their read
    // events from it, and no timer handler can reach a freed loop.
    QN_DestroyProbeObjectList();
    // The map goes after the objects, because the release of a run takes its descriptor out of the
    // map.
    QN_DestroyProbeEventMap();
    // Swapped to null before it is freed, so that code loading the pointer from now on finds no
    // loop instead of a freed one.
    QN_EVENT_T *base = sg_ProbeEventBase.exchange(nullptr);
    if (base != nullptr) {
        QN_EventExit(base);
        base->~QN_EVENT_T();
        QN_AgentMemFree(base);
    }
}

// Hands a configuration to the message worker, so that name lookups and the negotiation with a
// probe server, which can block for seconds, happen there and not on the caller's thread. When the
// scheduling succeeds the message belongs to the worker, which frees it; after a negative result
// it is freed here.
int32_t QN_ProbeTaskSchedule(BaseConfigureO2C *BaseConfigure)
{
    QN_WORKER_MSG *msg = QN_CreateConfigWorkerMsg(BaseConfigure);
    if (msg == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = QN_AgentMsgWorkerSchedule(_QN_AgentProbeMsgHandleWorkProc, msg);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Add probe task to msg worker failed, ret %d\n", -ret);
        QN_FreeWorkerMsg(msg);
    }
    return ret;
}

// Unpacks one configuration and applies it on the message worker thread. The work lock is held
// while objects are added or deleted, so a stop waits for that, and a message handled after the
// stop gets -ENOSYS. Once the message is unpacked, both it and the unpacked form are freed
// whatever the outcome.
QN_ERR_T _QN_AgentProbeMsgHandleWorkProc(void *ProbeTaskArg)
{
    auto *workerMsg = static_cast<QN_WORKER_MSG *>(ProbeTaskArg);
    if (workerMsg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Invalid workerMsg\n");
        return -EINVAL;
    }
    BaseConfigureO2C *conf = QN_UnpackConfigWorkerMsg(workerMsg);
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Unpack worker msg failed\n");
        QN_FreeWorkerMsg(workerMsg);
        return -EINVAL;
    }
    QN_ERR_T ret;
    {
        std::lock_guard<std::mutex> g(s_WorkLock);
        // Tested with the lock held: tested before it, the flag could be cleared and the list
        // destroyed between the test and the add. Methods 1 and 2 add the objects; another value
        // deletes them.
        if (!_QN_GetProbeEnableFlag())
            ret = -ENOSYS;
        else if (conf->method == 1 || conf->method == 2)
            ret = QN_AddProbeObject(conf->probeobject, static_cast<uint32_t>(conf->n_probeobject),
                                    workerMsg->TimestampMs);
        else
            ret = QN_DelProbeObject(conf->probeobject, static_cast<uint32_t>(conf->n_probeobject));
    }
    QN_FreeUnpackedConfigWorkerMsg(conf);
    QN_FreeWorkerMsg(workerMsg);
    return ret;
}

namespace {

// Objects with a module id from 1 to 3 are handed over to the other probe engine whole. The add
// and the delete share this test, so that an object is deleted where it was added.
bool EngineModId(const ProbeObject *O)
{
    return O->has_modid && O->modid >= 1 && O->modid <= 3;
}

} // namespace

// Adds the objects in turn and stops at the first invalid entry or negative result, while those
// added before it stay. An object that is too old or already listed is skipped without an error.
// One that is refused by _QN_AddProbeObjectItem does not stop the loop either, since that function
// reports the refusal itself and returns no negative code.
QN_ERR_T QN_AddProbeObject(ProbeObject **ProbeObjects, uint32_t ProbeOjbectsNum, uint32_t TimeStampMs)
{
    if (ProbeObjects == nullptr || ProbeOjbectsNum == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe objects is null!\n");
        return -EINVAL;
    }
    QN_ERR_T ret = 0;
    for (uint32_t i = 0; i < ProbeOjbectsNum; i++) {
        ProbeObject *o = ProbeObjects[i];
        if (o == nullptr || o->probeid == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe object is null or probe id is invalid!\n");
            return -EINVAL;
        }
        if (o->has_queuehandlertimeoutms && o->queuehandlertimeoutms != 0 && TimeStampMs != 0) {
            // The age of the configuration in the queue. Unsigned subtraction stays right when the
            // 32-bit counter wraps: a stamp of 4294967000 and a current value of 500 give an age
            // of 796. A stamp of 0 or a time-out of 0 turns the check off.
            uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
            if (now - TimeStampMs > o->queuehandlertimeoutms) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                             "This probe object has reached timeout, ignore it. TimeoutMs = %u, TimeStampMs = %u, "
                             "currentTimeMs = %u.\n",
                             o->queuehandlertimeoutms, TimeStampMs, now);
                continue;
            }
        }
        if (EngineModId(o)) {
            ret = QN_PrbCMngrHandOverAdd(o);
        } else if (o->probetaskid != nullptr && QN_IsProbeObjectExist(o->probetaskid)) {
            // An id that is already listed is taken for a repeat of the same object, and the one
            // that runs is left untouched. The test comes before the build, so no second socket is
            // opened and no second run reported under the same id.
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Probe object is already exist, no need to add\n");
            continue;
        } else {
            ret = _QN_AddProbeObjectItem(o);
        }
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add probe object item(probeid = %u) failed!(error:%d)\n", o->probeid,
                         ret);
            return ret;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Add probe object item(probeid = %u) success!\n", o->probeid);
    }
    return ret;
}

// Deletes by task id. An id that is not listed counts as done, so a repeated delete gives 0 as
// well. A null or incomplete entry ends the loop with -EINVAL, and the objects before it are gone
// by then. Do not call it with the object list lock held, as it takes that lock itself.
QN_ERR_T QN_DelProbeObject(ProbeObject **ProbeObjects, uint32_t ProbeOjbectsNum)
{
    if (ProbeObjects == nullptr || ProbeOjbectsNum == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe objects is null!\n");
        return -EINVAL;
    }
    for (uint32_t i = 0; i < ProbeOjbectsNum; i++) {
        ProbeObject *o = ProbeObjects[i];
        if (o == nullptr || o->probeid == 0 || o->probetaskid == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe object is null or probe id or probe task id is invalid!\n");
            return -EINVAL;
        }
        if (EngineModId(o)) {
            QN_ERR_T ret = QN_PrbCMngrHandOverDel(o);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del probe object item(probeid = %u) failed!(error:%d)\n", o->probeid,
                             ret);
                return ret;
            }
            continue;
        }
        // Unlinked under the lock, released after it: the release waits for running timer
        // handlers, which may themselves wait for the list lock.
        QN_LockProbeObjectList();
        QN_PROBE_OBJECT_LIST_NODE *node = QN_FetchProbeObject_NL(o->probetaskid);
        QN_UnLockProbeObjectList();
        if (node != nullptr)
            QN_ReleaseProbeObject(node, TRUE);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Del probe object item(probeid = %u probetaskid = %s) success!\n", o->probeid,
                     o->probetaskid);
    }
    return 0;
}

// Checks, builds and starts one object and lists it when all of this succeeded. A failure is not
// passed back as one: what was built is released and an error result with the positive code goes
// to the controller, for instance 22 for -EINVAL. The caller thus goes on with the next object.
QN_ERR_T _QN_AddProbeObjectItem(ProbeObject *ProbeObjectItem)
{
    QN_PROBE_OBJECT_LIST_NODE *node = nullptr;
    QN_ERR_T ret = _QN_CheckProbeObjectParam(ProbeObjectItem);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe(id = %u) is invalid!\n", ProbeObjectItem->probeid);
    } else if ((node = static_cast<QN_PROBE_OBJECT_LIST_NODE *>(
                    QN_AgentMemZeroAlloc(sizeof(QN_PROBE_OBJECT_LIST_NODE)))) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        ret = -ENOMEM;
    } else {
        QN_InitListHead(&node->List);
        QN_InitListHead(&node->ProtocolListHead);
        node->ModId = ProbeObjectItem->has_modid ? ProbeObjectItem->modid : 0;
        ret = _QN_CreateProbeObject(ProbeObjectItem, node);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create probe object failed, probe id = %u ret = %d!\n",
                         ProbeObjectItem->probeid, ret);
        } else {
            ret = _QN_StartProbeObject(node);
            if (ret < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start probe object failed, probe id = %u ret = %d!\n",
                             ProbeObjectItem->probeid, ret);
        }
        if (ret >= 0) {
            // Listed after the start, so neither a report nor a delete, which find objects through
            // the list, can meet one whose tasks are still being armed.
            QN_AddProbeObjectNode(node);
            return ret;
        }
    }
    QN_ReleaseProbeObject(node, TRUE);
    QN_ERR_T rep = _QN_ProbeResultErrorReport(ProbeObjectItem, static_cast<uint32_t>(-ret));
    if (rep < 0) {
        // The refusal is handled all the same: a report that cannot leave (the link down, no
        // memory) must not cost the objects after it in the same configuration.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Report probe error reulst failed, probe id = %u ret = %d!\n",
                     ProbeObjectItem->probeid, rep);
        return 0;
    }
    return rep;
}

// ---------------------------------------------------------------------------------------------
// Objects: build, start; their tasks' timers.

namespace {

// Splits microseconds into seconds and nanoseconds: 1500000 become 1 s and 500000000 ns. The
// remainder keeps tv_nsec below one second, as a timespec requires.
void SetTimespecUs(struct timespec *Ts, uint32_t Us)
{
    Ts->tv_sec = Us / 1000000u;
    Ts->tv_nsec = static_cast<long>(Us % 1000000u) * 1000;
}

// The same for milliseconds: 2500 become 2 s and 500000000 ns. The configuration uses both units,
// so picking the wrong helper is off by a factor of 1000.
void SetTimespecMs(struct timespec *Ts, uint32_t Ms)
{
    Ts->tv_sec = Ms / 1000u;
    Ts->tv_nsec = static_cast<long>(Ms % 1000u) * 1000000;
}

QN_ERR_T ArmTimer(QN_TIMER_S *Timer, const struct timespec &Ts)
{
    return QN_TimerMod(Timer, static_cast<uint64_t>(Ts.tv_sec), static_cast<uint64_t>(Ts.tv_nsec));
}

// The flag goes first, so a timer is deleted at most once.
void DelFlagged(BOOL *Inited, QN_TIMER_S *Timer, const char *Text, uint32_t Protocol)
{
    // The exchange is atomic, because a release and a timer handler may come here for the same
    // timer on two threads. The one that reads TRUE deletes the timer, the other one leaves.
    if (!__atomic_exchange_n(Inited, FALSE, __ATOMIC_ACQ_REL))
        return;
    QN_ERR_T ret = QN_TimerDel(Timer);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s failed proto protocol = %u, ret %d\n", Text, Protocol, ret);
}

// Creates a timer without arming it; the start step does that. The flag is raised after the
// creation succeeded, so DelFlagged later passes over timers that were not created.
QN_ERR_T InitTimer(QN_TIMER_S *Timer, BOOL *Inited, QN_TIMER_FUNCTION_F Func,
                   QN_TIMER_TYPE_E Type = QN_TIMER_TYPE_SINGLE)
{
    QN_ERR_T ret = QN_TimerInit(Timer, Func, Type, 0);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe task timer failed! ret = %d\n", ret);
        return ret;
    }
    *Inited = TRUE;
    return 0;
}

// Gets from a timer to the task it is embedded in by subtracting the member's offset: a timer that
// lies 200 bytes into the record is moved back by 200. The template argument has to name the very
// member the handler was registered with, here or in _QN_InitProbeTaskTimer; with another one the
// result points beside the record.
template <QN_TIMER_S QN_PROBE_PROTOCOL_LIST_NODE::*Member>
QN_PROBE_PROTOCOL_LIST_NODE *TaskOfTimer(QN_TIMER_S *Timer)
{
    const QN_PROBE_PROTOCOL_LIST_NODE *probe = nullptr;
    const size_t off = reinterpret_cast<size_t>(&(probe->*Member));
    return reinterpret_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(reinterpret_cast<char *>(Timer) - off);
}

// Reads the first address of an interface in the family asked for. One of the two out parameters
// is filled and the other stays as the caller set it; the mask that comes along is not used.
QN_ERR_T FirstIpOfIf(const char *IfName, bool V6, uint32_t *Ip, QN_IN6_ADDR *Ip6)
{
    uint8_t mask = 0;
    return V6 ? QN_RtcNetioInterfaceGetFirstIpv6(IfName, Ip6, &mask)
              : QN_RtcNetioInterfaceGetFirstIpv4(IfName, Ip, &mask);
}

bool IsZeroV6(const QN_IN6_ADDR &A)
{
    for (uint8_t b : A.In6.U6Addr8) {
        if (b != 0)
            return false;
    }
    return true;
}

// A task that reports its output goes out from the first address of a LAN of the default VPN;
// without one it stays unbound.
QN_ERR_T SourceFromLans(QN_PROBE_PROTOCOL_LIST_NODE *T, bool V6)
{
    uint32_t count = 0;
    QN_LIST_HEAD *lans = QN_RtcNetioLanGetAll(&count);
    if (lans == nullptr || count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get all lan failed!\n");
        // A list may have been handed out even with a count of 0, and it has to be given back in
        // that case too.
        if (lans != nullptr)
            QN_RtcNetioNodeListRelease(lans);
        return -EINVAL;
    }
    for (QN_LIST_HEAD *pos = lans->next; pos != lans; pos = pos->next) {
        const QN_CONF_LAN &lan = QN_PROBE_CONTAINER_OF(pos, QN_RTCLanListNode, list)->LanConf;
        if (lan.CommConf.VpnId != 0)
            continue;
        // One byte longer than the field and zeroed, so a name that fills PhyIfName completely is
        // still terminated.
        char ifName[sizeof(lan.PhyIfName) + 1] = {0};
        memcpy(ifName, lan.PhyIfName, sizeof(lan.PhyIfName));
        uint32_t ip = 0;
        QN_IN6_ADDR ip6 = {};
        // A LAN that cannot be read, or that has no address in this family, is passed over and the
        // next one is tried. The first LAN with an address ends the search.
        if (FirstIpOfIf(ifName, V6, &ip, &ip6) != 0 || (!V6 && ip == 0) || (V6 && IsZeroV6(ip6)))
            continue;
        if (V6) {
            T->SrcIpv6 = ip6;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get src ipv6 from lanid %d.\n", static_cast<int>(lan.CommConf.Id));
        } else {
            T->SrcIp = ip;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get src ip %u from lanid %d.\n", ip, static_cast<int>(lan.CommConf.Id));
        }
        break;
    }
    // Given back after the loop, whose lan reference points into its nodes. A search without a hit
    // still ends with 0, as the task can run without a fixed source.
    QN_RtcNetioNodeListRelease(lans);
    return 0;
}

// The source of a ping or DNS task from its LAN or WAN; 0 when none is asked for. A ping takes an
// interface that cannot be read for one without an address (-EINVAL); a DNS task tells the two
// apart, the failed read being -EOVERFLOW.
QN_ERR_T SourceFromLink(const ProbeConfigItem *C, QN_PROBE_PROTOCOL_LIST_NODE *T, bool V6, bool ReadFailsApart)
{
    // As wide as a LAN's name field. The copy from the LAN leaves the last byte alone, so the zero
    // fill terminates the name, and snprintf does so for the WAN. The LAN id is looked at first: a
    // task that gives both ids leaves through the LAN.
    char ifName[sizeof(((QN_CONF_LAN *)nullptr)->PhyIfName)] = {0};
    if (C->has_lanid) {
        QN_CONF_LAN lan = {};
        QN_ERR_T ret = QN_RtcNetioLanGetById(static_cast<uint16_t>(C->lanid), &lan);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get LanConf from Lanid failed!\n");
            return ret;
        }
        memcpy(ifName, lan.PhyIfName, sizeof(ifName) - 1);
    } else if (C->has_wanid) {
        QN_CONF_WAN wan = {};
        QN_ERR_T ret = QN_RtcNetioWanGetById(static_cast<uint8_t>(C->wanid), &wan);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get WanConf from Wanid failed!\n");
            return ret;
        }
        snprintf(ifName, sizeof(ifName), "%s", wan.PhyIfName);
    } else {
        return 0;
    }
    uint32_t ip = 0;
    QN_IN6_ADDR ip6 = {};
    // With ReadFailsApart false a failed read does not return here but falls through to the zero
    // test below, where an interface that could not be read and one without an address get the
    // same code.
    if (FirstIpOfIf(ifName, V6, &ip, &ip6) != 0 && ReadFailsApart) {
        if (V6)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 by PhyIfName failed!\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv4 by PhyIfName failed!\n");
        return -EOVERFLOW;
    }
    if ((!V6 && ip == 0) || (V6 && IsZeroV6(ip6))) {
        if (V6)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get null srcipv6 by lan id!\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get null srcipv4 by lan id!\n");
        return -EINVAL;
    }
    if (V6)
        T->SrcIpv6 = ip6;
    else
        T->SrcIp = ip;
    return 0;
}

} // namespace

// Creates the timers a protocol's run needs and binds them to their handlers; the start arms them.
// It is called for each cycle of an ICMP ping or DNS task, since the release of a run deletes
// them. After a failure the timers that exist are deleted, the frequency timer included, so the
// caller need not know how far the creation came.
QN_ERR_T _QN_InitProbeTaskTimer(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_ERR_T ret = 0;
    switch (T->Protocol) {
    case QN_PROBE_PROTO_ICMP_PING:
        // The && chain stops at the first timer that cannot be created, and ret keeps that code. A
        // timer added to a run belongs into this chain, into the clean-up at the end and into
        // EndRunTimers.
        if ((ret = InitTimer(&T->SendPktTimer, &T->SendPktTimerInited, QN_ProbeSendIcmpEchoRequest)) == 0 &&
            (ret = InitTimer(&T->LastPktTimeoutTimer, &T->LastPktTimeoutTimerInited, QN_ProbeIcmpLastPktTimeout)) == 0)
            ret = InitTimer(&T->TaskTimeoutTimer, &T->TaskTimeoutTimerInited, QN_PingProbeTaskTimeout);
        break;
    case QN_PROBE_PROTO_TCP_PING:
        if ((ret = InitTimer(&T->SendPktTimer, &T->SendPktTimerInited, QN_ProbeTcpingRequest)) == 0)
            ret = InitTimer(&T->TaskTimeoutTimer, &T->TaskTimeoutTimerInited, QN_TcpingProbeTaskTimeout);
        break;
    case QN_PROBE_PROTO_DNS:
        if ((ret = InitTimer(&T->SendPktTimer, &T->SendPktTimerInited, QN_ProbeSendDNSRequest)) == 0 &&
            (ret = InitTimer(&T->LastPktTimeoutTimer, &T->LastPktTimeoutTimerInited, QN_ProbeDNSLastPktTimeout)) == 0)
            ret = InitTimer(&T->TaskTimeoutTimer, &T->TaskTimeoutTimerInited, QN_DNSProbeTaskTimeout);
        break;
    case QN_PROBE_PROTO_UDP:
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO:
    case QN_PROBE_PROTO_VIDEO_RTP: {
        // A task without a packet count runs until it is stopped: its timers repeat by themselves.
        const QN_TIMER_TYPE_E type = T->TxTotalPktNum == 0 ? QN_TIMER_TYPE_LOOP : QN_TIMER_TYPE_SINGLE;
        if ((ret = InitTimer(&T->SendPktTimer, &T->SendPktTimerInited, QN_ProbeSendDataPkt, type)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create send data pkt timer failed! ret = %d\n", ret);
            break;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Create send data pkt timer success\n");
        if ((ret = InitTimer(&T->CtrlTimer, &T->CtrlTimerInited, QN_ProbeSendHeartBeatPkt, type)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create send ctrl pkt timer failed! ret = %d\n", ret);
            break;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Create send ctrl pkt timer success\n");
        break;
    }
    case QN_PROBE_PROTO_TCP_SIP:
    case QN_PROBE_PROTO_UDP_SIP:
    case QN_PROBE_PROTO_WEBRTC_TCP:
    case QN_PROBE_PROTO_RTSP_TCP:
    case QN_PROBE_PROTO_GB28181_TCP:
    case QN_PROBE_PROTO_H323_TCP:
        ret = InitTimer(&T->SendPktTimer, &T->SendPktTimerInited, QN_ProbeSendDataPkt);
        break;
    case QN_PROBE_PROTO_TCP:
    case QN_PROBE_PROTO_HTTP:
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe protocol (%u) invalid\n", T->Protocol);
        ret = -EINVAL;
        break;
    }
    if (ret < 0) {
        // DelFlagged does nothing for a timer whose flag is FALSE, so the same five calls serve a
        // failure at whichever step it occurred.
        DelFlagged(&T->CtrlTimerInited, &T->CtrlTimer, "Delete ctrl timer", T->Protocol);
        DelFlagged(&T->SendPktTimerInited, &T->SendPktTimer, "Delete send pkt timer", T->Protocol);
        DelFlagged(&T->TaskFrequencyTimerInited, &T->TaskFrequencyTimer, "Delete frequency timer", T->Protocol);
        DelFlagged(&T->LastPktTimeoutTimerInited, &T->LastPktTimeoutTimer, "Delete last pkt timer", T->Protocol);
        DelFlagged(&T->TaskTimeoutTimerInited, &T->TaskTimeoutTimer, "Delete task timer", T->Protocol);
    }
    return ret;
}

namespace {

// Fills a ping or TCP ping task from its configuration and prepares its first run. An IPv4 address
// is taken first, then an IPv6 one, then the name; the family found this way decides the socket,
// the source address and the destination in the report. The task has passed
// _QN_CheckProbeTaskParam, so the numbers read here are present and not 0.
QN_ERR_T _QN_CreateProbePingTask(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    const FiveTuple *m = Item->match;
    const ProbeConfigItem *c = Item->configure;
    T->TxTotalPktNum = c->txtotalpkt;
    QN_ERR_T ret;
    if (m->n_dstips > 0 && m->dstips[0] != nullptr) {
        T->DstIp = m->dstips[0]->ip;
        T->ProbeAddrType = QN_NET_ADDR_IPV4;
    } else if (m->n_dstipv6s > 0 && m->dstipv6s[0] != nullptr) {
        if ((ret = QN_GetIpv6AddrFromIpv6Pb(&m->dstipv6s[0]->ipv6, &T->DstIpv6)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
        T->ProbeAddrType = QN_NET_ADDR_IPV6;
    } else if (c->dstdomain != nullptr) {
        // A netaddrtype of 2 asks for the name's IPv6 address, otherwise the IPv4 address is
        // looked up. There is no fall-back: a name without an address of that family fails the
        // task. The lookup may hold this thread for up to two seconds.
        const bool v6 = c->has_netaddrtype && c->netaddrtype == 2;
        ret = v6 ? QN_ProbeGetIpNumByDomainWithTimeout(c->dstdomain, AF_INET6, &T->DstIpv6, sizeof(T->DstIpv6))
                 : QN_ProbeGetIpNumByDomainWithTimeout(c->dstdomain, AF_INET, &T->DstIp, sizeof(T->DstIp));
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip number by domain %s failed\n", c->dstdomain);
            return ret;
        }
        T->ProbeAddrType = v6 ? QN_NET_ADDR_IPV6 : QN_NET_ADDR_IPV4;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unmatched five tuple addr type!\n");
        return -EINVAL;
    }
    const bool v6 = T->ProbeAddrType == QN_NET_ADDR_IPV6;
    // The source comes from the first of these that applies: an address of the destination's
    // family in the match, the LAN or WAN the task names, or a LAN's address for a task that
    // reports its output. Otherwise it stays zero.
    T->SrcIp = 0;
    if (!v6 && m->n_srcips > 0 && m->srcips[0] != nullptr) {
        T->SrcIp = m->srcips[0]->ip;
    } else if (v6 && m->n_srcipv6s > 0 && m->srcipv6s[0] != nullptr) {
        if ((ret = QN_GetIpv6AddrFromIpv6Pb(&m->srcipv6s[0]->ipv6, &T->SrcIpv6)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    } else if (c->has_lanid || c->has_wanid) {
        if ((ret = SourceFromLink(c, T, v6, false)) != 0)
            return ret;
    } else if (T->ReportOutput && (ret = SourceFromLans(T, v6)) != 0) {
        return ret;
    }
    // The units differ from field to field: the packet interval and the time-out for one packet
    // are in microseconds, the duration is in milliseconds and the frequency in seconds.
    SetTimespecUs(&T->SendPktTime, c->txpktinterval);
    SetTimespecMs(&T->TaskTimeoutTime, c->durationtime);
    T->TaskFrequencyTime.tv_sec = Item->has_taskfrequency ? Item->taskfrequency : 0;
    T->TaskFrequencyTime.tv_nsec = 0;
    // A TCP ping returns within this branch. It gets its time-out for one packet through
    // TcpingConf and has no timer for the last packet, so the fields set further down do not
    // concern it.
    if (T->Protocol == QN_PROBE_PROTO_TCP_PING) {
        if (m->n_dstports > 0 && m->dstports[0] != nullptr)
            T->TcpingConf.DstPort = static_cast<uint16_t>(m->dstports[0]->begin);
        T->TcpingConf.DurationTime = c->durationtime;
        T->TcpingConf.PerPktTimeOut = c->perpkttimeout;
        // The restart timer is made for periodic tasks alone. It belongs to the task and not to a
        // single run: EndRunTimers leaves it in place, so it is there to begin the next cycle
        // after the run was released.
        if (QN_IsProbeTaskPeriodic(T) && (ret = InitTimer(&T->TaskFrequencyTimer, &T->TaskFrequencyTimerInited,
                                                          QN_ProbeTcpingTaskStartAgain)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create restart tpcing probe task timer failed! ret = %d\n", ret);
            return ret;
        }
        if ((ret = QN_InitProbeTcpingTask(T)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe tcping task failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    SetTimespecUs(&T->LastPktTimeoutTime, c->perpkttimeout);
    T->TxPktLen = c->txpktlength;
    T->IcmpPingConf.DurationTime = c->durationtime;
    T->IcmpPingConf.PerPktTimeOut = c->perpkttimeout;
    if (QN_IsProbeTaskPeriodic(T) &&
        (ret = InitTimer(&T->TaskFrequencyTimer, &T->TaskFrequencyTimerInited, QN_ProbeIcmpTaskStartAgain)) != 0)
        return ret;
    if ((ret = QN_InitProbeIcmpPingTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe ping task failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

// Prepares a DNS task. The address in the match is the server to ask, and the domain is the name
// to ask it for; the name is not resolved here. The steps match those of a ping, but the server
// must be given as an address.
QN_ERR_T _QN_CreateProbeDNSTask(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    const FiveTuple *m = Item->match;
    const ProbeConfigItem *c = Item->configure;
    T->TxTotalPktNum = c->txtotalpkt;
    // The name has to fit together with its terminator. A name cut to size would be a question
    // about another domain, so a long one is refused and not shortened.
    if (c->dstdomain == nullptr || strlen(c->dstdomain) >= sizeof(T->Domain)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS probe is string is overflow\n");
        return -EOVERFLOW;
    }
    snprintf(T->Domain, sizeof(T->Domain), "%s", c->dstdomain);
    QN_ERR_T ret;
    if (m->n_dstips > 0 && m->dstips[0] != nullptr) {
        T->DstIp = m->dstips[0]->ip;
        T->ProbeAddrType = QN_NET_ADDR_IPV4;
    } else if (m->n_dstipv6s > 0 && m->dstipv6s[0] != nullptr) {
        if ((ret = QN_GetIpv6AddrFromIpv6Pb(&m->dstipv6s[0]->ipv6, &T->DstIpv6)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
        T->ProbeAddrType = QN_NET_ADDR_IPV6;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set dstip failed \n");
        return -EINVAL;
    }
    T->SrcIp = 0;
    // Unlike a ping, a DNS task takes no source address from the match: the LAN or WAN is the one
    // way to fix it. An interface that cannot be read gives -EOVERFLOW here, one without an
    // address -EINVAL.
    if ((ret = SourceFromLink(c, T, T->ProbeAddrType == QN_NET_ADDR_IPV6, true)) != 0)
        return ret;
    SetTimespecUs(&T->SendPktTime, c->txpktinterval);
    SetTimespecMs(&T->TaskTimeoutTime, c->durationtime);
    SetTimespecUs(&T->LastPktTimeoutTime, c->perpkttimeout);
    T->TaskFrequencyTime.tv_sec = Item->has_taskfrequency ? Item->taskfrequency : 0;
    T->TaskFrequencyTime.tv_nsec = 0;
    T->DNSConf.DurationTime = c->durationtime;
    T->DNSConf.PerPktTimeOut = c->perpkttimeout;
    if (QN_IsProbeTaskPeriodic(T) &&
        (ret = InitTimer(&T->TaskFrequencyTimer, &T->TaskFrequencyTimerInited, QN_ProbeDNSTaskStartAgain)) != 0)
        return ret;
    if ((ret = QN_InitProbeDNSTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe dns task failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

} // namespace

// Sets the fields all kinds share, lets the protocol's creator do the rest and closes the socket
// when that failed. Fd is made invalid first: the record comes zeroed, and 0 is a valid descriptor
// that the clean-up below would otherwise close.
QN_ERR_T _QN_CreateProbeTask(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    T->Fd = QN_INVALID_SOCKET;
    T->Protocol = Item->probeprotocol;
    T->VpnId = Item->has_vpnid ? Item->vpnid : 0;
    T->ReportOutput = Item->has_reportoutput && Item->reportoutput ? TRUE : FALSE;
    T->AllowRelated = Item->has_allowrelated && Item->allowrelated ? TRUE : FALSE;
    uint32_t timeOut = 0;
    QN_ERR_T ret;
    switch (T->Protocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        // Milliseconds to whole seconds, for the probe switch: 2500 give 2, and less than 1000
        // give 0. A task that does not report its output does not take the switch, so the value is
        // of no use to it.
        timeOut = T->ReportOutput ? Item->configure->durationtime / 1000 : 0;
        ret = _QN_CreateProbeHttpTask(Item, T);
        break;
    case QN_PROBE_PROTO_TRACE_RT:
        ret = _QN_CreateProbeTraceRouteTask(Item, T);
        break;
    case QN_PROBE_PROTO_ICMP_PING:
    case QN_PROBE_PROTO_TCP_PING:
        timeOut = T->ReportOutput ? Item->configure->durationtime / 1000 : 0;
        ret = _QN_CreateProbePingTask(Item, T);
        break;
    case QN_PROBE_PROTO_DNS:
        ret = _QN_CreateProbeDNSTask(Item, T);
        break;
    default:
        ret = _QN_CreateProbeTaskWithServer(Item, T);
        break;
    }
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe task failed! protocol = %u\n", T->Protocol);
        // Fd is made invalid after the close. A later release would otherwise close the same
        // number again, which may belong to a different socket by then.
        if (!QN_SocketIsErr(T->Fd)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Close fd = %d\n", T->Fd);
            QN_SocketClose(T->Fd);
            T->Fd = QN_INVALID_SOCKET;
        }
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Create probe task success! protocol = %u\n", T->Protocol);
    }
    // The switch is counted whether the creator succeeded or not; the release gives it back.
    if (T->ReportOutput)
        (void)QN_ProbeSwitchAcquire(QN_PROBE_SWITCH_USER_CLIENT, T->AllowRelated, timeOut);
    return ret;
}

// Builds the task list of an object. A task that cannot be created does not fail the object: it
// stays in the list with its code and both end flags set, so a report delivers the code while the
// other tasks run. The object itself fails on an id that is too long, on memory or on the
// descriptor map; the caller then releases what has been linked.
QN_ERR_T _QN_CreateProbeObject(const ProbeObject *Item, QN_PROBE_OBJECT_LIST_NODE *Node)
{
    Node->ProbeID = Item->probeid;
    if (Item->probetaskid != nullptr) {
        if (strlen(Item->probetaskid) >= sizeof(Node->ProbeSoleId)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sole probe is string is overflow\n");
            return -EOVERFLOW;
        }
        snprintf(Node->ProbeSoleId, sizeof(Node->ProbeSoleId), "%s", Item->probetaskid);
    }
    QN_InitListHead(&Node->ProtocolListHead);
    for (size_t i = 0; i < Item->n_probetasks; i++) {
        auto *t = static_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_PROTOCOL_LIST_NODE)));
        if (t == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
            return -ENOMEM;
        }
        // Filled in before the task is created, because log lines written during the creation
        // already name this id.
        memcpy(t->ProbeSoleId, Node->ProbeSoleId, sizeof(t->ProbeSoleId));
        t->ModId = Node->ModId;
        QN_ERR_T ret = _QN_CreateProbeTask(Item->probetasks[i], t);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create probe object(probeid = %u) task(%u) failed, ret = %d!\n",
                         Item->probeid, static_cast<unsigned>(i), ret);
            // Error codes are kept positive in the task. An acknowledgement time-out of -257, for
            // example, is stored and reported as 257. Since 0 means no error, the start step uses
            // this field to leave the task alone.
            t->ErrorCode = static_cast<uint32_t>(-ret);
            t->IsTxTaskEnd = TRUE;
            t->IsRxTaskEnd = TRUE;
        }
        // Linked before the map entry is attempted, so that after a failure there the task is
        // found and freed by the release of the object.
        QN_ListAddTail(&t->List, &Node->ProtocolListHead);
        if (ret >= 0 && (ret = QN_AddProbeEventMap(t)) < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add probe event map (probeid = %u) task(%u) failed, ret = %d!\n",
                         Item->probeid, static_cast<unsigned>(i), ret);
            return ret;
        }
    }
    return 0;
}

namespace {
// Declared ahead for the start function below; the definition stands with the other helpers for
// runs.
QN_ERR_T AddReadEvent(QN_PROBE_PROTOCOL_LIST_NODE *T, QN_EVENT_FUNC Func, const char *What);
} // namespace

// Sets the tasks of a built object going: socket kinds get their timers and read events, HTTP and
// trace routes are started through their own functions. It stops at the first failure, when tasks
// before it may already be running, and relies on the caller to release the whole object.
QN_ERR_T _QN_StartProbeObject(QN_PROBE_OBJECT_LIST_NODE *Node)
{
    QN_ERR_T ret = 0;
    for (QN_LIST_HEAD *pos = Node->ProtocolListHead.next; pos != &Node->ProtocolListHead; pos = pos->next) {
        QN_PROBE_PROTOCOL_LIST_NODE *t = QN_PROBE_CONTAINER_OF(pos, QN_PROBE_PROTOCOL_LIST_NODE, List);
        // The creation of this task failed, so it has neither socket nor timers to start. Its code
        // waits in the list for the next report.
        if (t->ErrorCode != 0)
            continue;
        switch (t->Protocol) {
        case QN_PROBE_PROTO_ICMP_PING:
        case QN_PROBE_PROTO_TCP_PING:
        case QN_PROBE_PROTO_DNS:
            // The restart timer is armed before the run starts, so the period is measured from
            // start to start: with 60 s between cycles, a run of 5 s leaves 55 s of rest.
            if (QN_IsProbeTaskPeriodic(t) && (ret = ArmTimer(&t->TaskFrequencyTimer, t->TaskFrequencyTime)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create task frequency timer failed! ret = %d\n", ret);
                return ret;
            }
            ret = t->Protocol == QN_PROBE_PROTO_DNS ? QN_StartDNSProbeTask(t) : QN_StartPingProbeTask(t);
            if (ret != 0) {
                if (t->Protocol == QN_PROBE_PROTO_DNS)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start dns probe failed(%d:%s)\n", -ret, strerror(-ret));
                else
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start ping probe failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
            break;
        case QN_PROBE_PROTO_TRACE_RT:
            if ((ret = _QN_StartProbeTraceRoute(t)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start probe trace route failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
            break;
        case QN_PROBE_PROTO_HTTP:
        case QN_PROBE_PROTO_HTTPS:
            if ((ret = _QN_StartHttpProbeTask(t)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start probe http or https failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
            break;
        case QN_PROBE_PROTO_UDP:
        case QN_PROBE_PROTO_AUDIO:
        case QN_PROBE_PROTO_AUDIO_RTP:
        case QN_PROBE_PROTO_VIDEO:
        case QN_PROBE_PROTO_VIDEO_RTP:
            // Traffic emulations have a second timer for heartbeats beside the one for data. After
            // arming it they fall through, as the remaining steps are the same as for the
            // signalling kinds.
            if ((ret = ArmTimer(&t->CtrlTimer, t->CtrlTime)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start send ctrl pkt Timer failed!\n");
                return ret;
            }
            [[fallthrough]];
        case QN_PROBE_PROTO_TCP_SIP:
        case QN_PROBE_PROTO_UDP_SIP:
        case QN_PROBE_PROTO_WEBRTC_TCP:
        case QN_PROBE_PROTO_RTSP_TCP:
        case QN_PROBE_PROTO_GB28181_TCP:
        case QN_PROBE_PROTO_H323_TCP: {
            if ((ret = ArmTimer(&t->SendPktTimer, t->SendPktTime)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start send data pkt Timer failed!\n");
                return ret;
            }
            const bool rtp = t->Protocol == QN_PROBE_PROTO_AUDIO_RTP || t->Protocol == QN_PROBE_PROTO_VIDEO_RTP;
            if ((ret = AddReadEvent(t, rtp ? QN_ProbeRecvRtpPkt : QN_ProbeRecvPkt, "emulation")) != 0)
                return ret;
            break;
        }
        default:
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown probe protocol(%u)\n", t->Protocol);
            ret = -EINVAL;
            break;
        }
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Runs of ping (101) and DNS (103) tasks. Their timers fire on the timer thread, their replies
// arrive on the "ProbeClient" loop; a run's release takes its map entry out first, so a reply
// being matched finishes before the pending list goes.

namespace {

QN_ERR_T NowUs(uint64_t *Us)
{
    // Latencies are intervals: from the monotonic clock, a step of the wall clock is no latency.
    *Us = QN_GetCurrentUsecs();
    if (*Us == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get monotonic time failed(%d:%s)\n", errno, strerror(errno));
        return -EINVAL;
    }
    return 0;
}

// The first sequence (1 to 65535) an answer must carry back: not foreseeable from the clock.
uint16_t FirstSeq(void)
{
    // The remainder lies between 0 and 65534 and the + 1 moves it to 1 to 65535, so 0 does not
    // come out. A random value of 65535 has the remainder 0 and gives 1.
    return static_cast<uint16_t>(QN_AgentRandom16() % 65535 + 1);
}

// Counts up to 65535 and goes on at 1, leaving out 0 as FirstSeq does. A plain 16-bit increment
// would pass through 0.
uint16_t NextSeq(uint16_t Seq)
{
    return Seq == 65535 ? 1 : static_cast<uint16_t>(Seq + 1);
}

// Registers the task's socket with the loop for reading and without a time-out; What appears in
// the log alone. The descriptor should be in the event map by then, because the read handlers get
// nothing but the descriptor and find their task through that map.
QN_ERR_T AddReadEvent(QN_PROBE_PROTOCOL_LIST_NODE *T, QN_EVENT_FUNC Func, const char *What)
{
    QN_EVENT_T *base = sg_ProbeEventBase.load();
    QN_ERR_T ret = base != nullptr ? QN_EventPersistAdd(base, T->Fd, Func, nullptr) : -ENOSYS;
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add recv pkt event failed!\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Add Fd(%d) to epoll for %s probe task\n", T->Fd, What);
    return ret;
}

// Ends the socket side of a run: map entry, read event, descriptor.
void DropRunSocket(QN_PROBE_PROTOCOL_LIST_NODE *T, const char *What)
{
    // An invalid descriptor means that the socket side is already gone, so a second release of the
    // same run stops here.
    if (QN_SocketIsErr(T->Fd))
        return;
    // The order matters. Out of the map first, so that a reply arriving now finds no task; then
    // out of the loop; closed last, because the number can be given to a new socket as soon as it
    // is free and the first two steps would then hit that one.
    QN_DelProbeEventMap(T->Fd);
    QN_EVENT_T *base = sg_ProbeEventBase.load();
    if (base != nullptr)
        (void)QN_EventDel(base, T->Fd);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Delete Fd(%d) from epoll for %s probe task\n", T->Fd, What);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Close fd = %d\n", T->Fd);
    QN_SocketClose(T->Fd);
    T->Fd = QN_INVALID_SOCKET;
}

// Starts a cycle of an ICMP ping or DNS task: the send timer, the limit for the whole run and the
// read event. The first request leaves when the send timer fires, one interval from now. The timer
// for the last replies is not armed here; ScheduleNext does it at the final request.
QN_ERR_T StartRun(QN_PROBE_PROTOCOL_LIST_NODE *T, QN_EVENT_FUNC Recv, const char *What)
{
    QN_ERR_T ret = ArmTimer(&T->SendPktTimer, T->SendPktTime);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start send data pkt Timer failed!\n");
        return ret;
    }
    if ((ret = ArmTimer(&T->TaskTimeoutTimer, T->TaskTimeoutTime)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start task tiemout Timer failed!\n");
        return ret;
    }
    return AddReadEvent(T, Recv, What);
}

// Deletes the timers of one run. The frequency timer is left out on purpose of the design: it
// belongs to the task and begins the next run.
void EndRunTimers(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    DelFlagged(&T->TaskTimeoutTimerInited, &T->TaskTimeoutTimer, "Delete TaskTimeoutTimer", T->Protocol);
    DelFlagged(&T->SendPktTimerInited, &T->SendPktTimer, "Delete send pkt timer", T->Protocol);
    DelFlagged(&T->LastPktTimeoutTimerInited, &T->LastPktTimeoutTimer, "Delete LastPktTimeoutTimer", T->Protocol);
}

// Puts a released run into its resting state. Both end flags are TRUE then, just as in a finished
// run; for ICMP pings and DNS the invalid Fd is what keeps a report from taking it for a result
// that is due. The set-up of the next cycle sets the flags to FALSE again.
void ResetRun(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    T->TxCurrentPktNum = 0;
    T->ErrorCode = 0;
    T->IsRxTaskEnd = TRUE;
    T->IsTxTaskEnd = TRUE;
    T->LastTxPktTimeStamp = 0;
    T->Fd = QN_INVALID_SOCKET;
}

template <typename Node, typename Head>
void FreePending(Head **H)
{
    // Frees the requests that are still waiting for a reply, then the list head with its mutex. A
    // null head belongs to a run whose result was not set up or has been released before.
    if (*H == nullptr)
        return;
    // Waits for a handler that is in the list at the moment. The mutex is destroyed right after,
    // so nobody may come to lock it again; that is why the callers end the timers and the socket
    // first.
    QN_MutexLock(&(*H)->Mutex);
    while (!QN_ListEmpty(&(*H)->PktHead)) {
        QN_LIST_HEAD *pos = (*H)->PktHead.next;
        QN_ListDel(pos);
        QN_AgentMemFree(QN_PROBE_CONTAINER_OF(pos, Node, List));
    }
    QN_MutexUnlock(&(*H)->Mutex);
    QN_MutexDestroy(&(*H)->Mutex);
    QN_AgentMemFree(*H);
    *H = nullptr;
}

// The arming of what follows a request: the next one, or the wait for the last replies.
QN_ERR_T ScheduleNext(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    // A total of 0 schedules nothing. Otherwise this has to be called before TxCurrentPktNum is
    // advanced, hence the + 1 below: with 3 requests the counter reads 0, 1 and 2 at the three
    // calls, so the first two arm the send timer and the third arms the wait for the last replies.
    if (T->TxTotalPktNum == 0)
        return 0;
    if (T->TxCurrentPktNum + 1 < T->TxTotalPktNum) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "TxCurrentPktNum %u, TxTotalPktNum %u\n", T->TxCurrentPktNum,
                     T->TxTotalPktNum);
        QN_ERR_T ret = ArmTimer(&T->SendPktTimer, T->SendPktTime);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Mod send data pkt timer failed!\n");
        return ret;
    }
    // The stamp lets TxLongEnded end a task whose receive side does not finish. Setting the
    // transmit flag here means that the last-packet handler has just the receive flag left to set.
    T->LastTxPktTimeStamp = QN_ProbeClockSecs();
    T->IsTxTaskEnd = TRUE;
    QN_ERR_T ret = ArmTimer(&T->LastPktTimeoutTimer, T->LastPktTimeoutTime);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Mod task timeout timer failed!\n");
    return ret;
}

} // namespace

// Prepares one ping cycle: counters, end flags, a new first sequence number, the raw socket, the
// timers and an empty result. It serves the first run and the restarts alike. When a step after
// the socket fails, the socket stays in T->Fd, where _QN_CreateProbeTask finds and closes it.
QN_ERR_T QN_InitProbeIcmpPingTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    T->TxCurrentPktNum = 0;
    T->ErrorCode = 0;
    T->IsRxTaskEnd = FALSE;
    T->IsTxTaskEnd = FALSE;
    T->LastTxPktTimeStamp = 0;
    T->IcmpPingConf.CurSeqNo = FirstSeq();
    QN_ERR_T ret;
    if (T->ProbeAddrType == QN_NET_ADDR_IPV4) {
        ret = QN_CreateIcmpRawSocket(&T->Fd, T->SrcIp, T->IcmpPingConf.PerPktTimeOut);
    } else if (T->ProbeAddrType == QN_NET_ADDR_IPV6) {
        ret = QN_CreateIcmpv6RawSocket(&T->Fd, T->IcmpPingConf.PerPktTimeOut, T->SrcIpv6);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid probe type %d\n", static_cast<int>(T->ProbeAddrType));
        return -EINVAL;
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe socket fd failed! protocol = %u ret = %d\n", T->Protocol, ret);
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "create socket %d for probesoleid %s!\n", T->Fd, T->ProbeSoleId);
    if ((ret = _QN_InitProbeTaskTimer(T)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe task timer failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    if ((ret = _QN_InitProbePingTaskResult(&T->IcmpPingResult)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe ping task result failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

// Starts either kind of ping. A TCP ping arms its two timers and adds no read event, since Fd is
// not the socket its attempts use. Another protocol is left alone with 0.
QN_ERR_T QN_StartPingProbeTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    if (T->Protocol == QN_PROBE_PROTO_TCP_PING) {
        // The attempts register their own sockets with the reply loop.
        QN_ERR_T ret = ArmTimer(&T->SendPktTimer, T->SendPktTime);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start send data pkt Timer failed!\n");
            return ret;
        }
        if ((ret = ArmTimer(&T->TaskTimeoutTimer, T->TaskTimeoutTime)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start task tiemout Timer failed!\n");
        return ret;
    }
    if (T->Protocol != QN_PROBE_PROTO_ICMP_PING)
        return 0;
    return StartRun(T, QN_ProbeRecvIcmpPkt, "icmp ping");
}

// Frees the pending list and zeroes the rest, so the sums, the minimum and the counters of the
// next run start from nothing. Calling it again finds a null head and does no more than the
// zeroing.
void _QN_ReleaseProbePingTaskResult(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    FreePending<QN_AGENT_PROBE_PING_PKT_NODE>(&T->IcmpPingResult.Head);
    memset(&T->IcmpPingResult, 0, sizeof(T->IcmpPingResult));
}

// Ends a run in the order its handlers need: the timers first, as the send handler uses both the
// socket and the pending list; then the socket, so that no more replies come; then the list. The
// frequency timer stays, and the task can be set up again afterwards.
void QN_ReleaseProbePingTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    if (T->Protocol == QN_PROBE_PROTO_TCP_PING) {
        // Its ready callbacks arm no timer once the timers go.
        _QN_StopProbeTcpingRun(T);
        EndRunTimers(T);
        _QN_ReleaseProbeTcpingTaskResult(T);
        ResetRun(T);
        return;
    }
    EndRunTimers(T);
    DropRunSocket(T, "icmp ping");
    _QN_ReleaseProbePingTaskResult(T);
    ResetRun(T);
}

// Timer handler that sends one echo request. It builds the packet, arms what follows, lists the
// request as pending and then sends it, so that even an immediate reply finds its entry. Arming
// before the send keeps the run going when a single send fails. linked records whether the request
// was listed and counted, and the clean-up at the end goes by it.
void QN_ProbeSendIcmpEchoRequest(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::SendPktTimer>(Timer);
    const bool v6 = T->ProbeAddrType == QN_NET_ADDR_IPV6;
    // The configured length is raised to at least 16 bytes for IPv4 and 8 for IPv6, so that the
    // buffer can hold the header written into it below: a length of 4 becomes 16 or 8, a length of
    // 64 stays.
    const size_t len = std::max<size_t>(T->TxPktLen, v6 ? 8 : 16);
    // The descriptor, cut to 16 bits, serves as the echo identifier, so sockets open at the same
    // time send different ones as long as their numbers differ in these bits.
    const uint16_t id = static_cast<uint16_t>(T->Fd);
    QN_AGENT_PROBE_PING_PKT_LIST_HEAD *head = T->IcmpPingResult.Head;
    QN_AGENT_PROBE_PING_PKT_NODE *node = nullptr;
    bool linked = false;
    QN_ERR_T ret = 0;
    std::vector<uint8_t> pkt;
    // The vector throws when there is no memory. The exception is turned into a code here, as it
    // must not travel up into the timer thread that called this handler.
    try {
        pkt.assign(len, 0);
    } catch (...) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't apply memory!\n");
        ret = -ENOMEM;
    }
    if (ret == 0) {
        if (v6)
            QN_CreateRawSockIcmpv6EchoRequstPkt(reinterpret_cast<struct icmp6_hdr *>(pkt.data()),
                                                T->IcmpPingConf.CurSeqNo, id);
        else if ((ret = QN_CreateRawSockIcmpEchoRequstPkt(reinterpret_cast<QN_ICMP_PKT *>(pkt.data()),
                                                          T->IcmpPingConf.CurSeqNo, id)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create icmp pkt failed!\n");
    }
    if (ret == 0)
        ret = ScheduleNext(T);
    uint64_t now = 0;
    // Without memory for the entry nothing is sent, because a reply could not be matched to
    // anything. ret stays 0 in that case: the next request is already scheduled, and the counters
    // below still move on.
    if (ret == 0 && head != nullptr &&
        (node = static_cast<QN_AGENT_PROBE_PING_PKT_NODE *>(QN_AgentMemZeroAlloc(sizeof(*node)))) == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
    if (node != nullptr && (ret = NowUs(&now)) == 0) {
        node->SeqNum = T->IcmpPingConf.CurSeqNo;
        node->SendPktTimeStamp = now;
        // The guard ends with this block, before the send, so the reply handler is not kept out
        // while the request leaves. The entry is complete when it is linked; a reply may use it
        // from then on.
        QN_MutexGuard g(&head->Mutex);
        QN_ListAddTail(&node->List, &head->PktHead);
        T->IcmpPingResult.PktSendCnt++;
        linked = true;
    }
    if (linked) {
        // On the timer thread every agent timer shares: a request the socket has no room for is
        // lost, never waited for.
        ssize_t n;
        if (v6) {
            struct sockaddr_in6 to = {};
            to.sin6_family = AF_INET6;
            memcpy(&to.sin6_addr, T->DstIpv6.In6.U6Addr8, 16);
            n = sendto(T->Fd, pkt.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof(to));
        } else {
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(T->DstIp);
            n = sendto(T->Fd, pkt.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof(to));
        }
        if (n < 0) {
            ret = -errno;
            if (v6)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmpv6 pkt failed!(%d:%s), Fd=%d, probeid=%s\n", -ret,
                             strerror(-ret), T->Fd, T->ProbeSoleId);
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmp pkt failed!(%d:%s), Fd=%d, probeid=%s\n", -ret,
                             strerror(-ret), T->Fd, T->ProbeSoleId);
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Send echo request success, n = %d timestamp = %lu \n",
                         static_cast<int>(n), static_cast<unsigned long>(now));
        }
    }
    // Done whatever happened above: a request that failed uses up its turn, and the one after it
    // gets a sequence number of its own, so a late reply is not credited to the wrong request.
    T->IcmpPingConf.CurSeqNo = NextSeq(T->IcmpPingConf.CurSeqNo);
    T->TxCurrentPktNum++;
    if (ret < 0) {
        if (linked) {
            // The request stays counted as sent, so it counts as lost.
            QN_MutexGuard g(&head->Mutex);
            // Taken out before it is freed below; the list would otherwise keep a pointer to freed
            // memory for the reply handler and the release to follow.
            QN_ListDel(&node->List);
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send data pkt failed!\n");
        QN_AgentMemFree(node);
    } else if (node != nullptr && !linked) {
        QN_AgentMemFree(node);
    }
}

// Read handler on the loop thread. The family is copied while the map lock is held, since the task
// may be released once the lock is open. After that T is compared with null and not followed, and
// the update function is given the descriptor rather than the pointer.
void QN_ProbeRecvIcmpPkt(evutil_socket_t Fd, short, void *)
{
    QN_NET_ADDR_TYPE type = 0;
    QN_LockProbeMapList();
    QN_PROBE_PROTOCOL_LIST_NODE *T = QN_GetProbeTaskInEventMapByFd_NL(Fd);
    if (T != nullptr)
        type = T->ProbeAddrType;
    QN_UnLockProbeMapList();
    if (T == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get net addr type failed!\n");
        return;
    }
    uint8_t buf[1024];
    struct sockaddr_in from = {};
    struct sockaddr_in6 from6 = {};
    // recvfrom takes the size of the address structure and fills it, so size and pointer have to
    // belong to the same family. The structure of the other family stays zeroed, and both are
    // passed on.
    socklen_t fromLen = type == QN_NET_ADDR_IPV6 ? sizeof(from6) : sizeof(from);
    struct sockaddr *sa = type == QN_NET_ADDR_IPV6 ? reinterpret_cast<struct sockaddr *>(&from6)
                                                   : reinterpret_cast<struct sockaddr *>(&from);
    // Does not wait: if the socket was reported readable but holds nothing any more, a blocking
    // read would stop the whole loop. A packet longer than the buffer is cut to 1024 bytes.
    ssize_t n = recvfrom(Fd, buf, sizeof(buf), MSG_DONTWAIT, sa, &fromLen);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv icmp pkt timeout\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv icmp pkt failed(%d:%s)\n", err, strerror(err));
        return;
    }
    if (QN_ProbeEventUpdatePingResult(Fd, buf, static_cast<size_t>(n), &from, &from6) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv echo reply is invalid\n");
}

// Called at the end of a run, with its figures complete and its flags set. For a periodic task it
// sends a report at once and releases the run if the report took the result. A one-time task
// returns at the top and stays listed until a report has carried it. The object list lock must not
// be held, because the report takes it.
void _QN_ProbeEndPeriodicRun(QN_PROBE_PROTOCOL_LIST_NODE *T, void (*Release)(QN_PROBE_PROTOCOL_LIST_NODE *))
{
    if (!QN_IsProbeTaskPeriodic(T))
        return;
    QN_ProbeResultReport(0, 0, nullptr);
    // A report that carries a periodic run's result clears its end flags (under the list lock);
    // still set, the result is still due and the run must not go yet. Nothing may end it a second
    // time meanwhile: its timers stop, and a TCP ping's outstanding attempts no longer end it.
    QN_LockProbeObjectList();
    const bool waits = T->IsTxTaskEnd && T->IsRxTaskEnd;
    QN_UnLockProbeObjectList();
    if (!waits) {
        Release(T);
        return;
    }
    if (T->Protocol == QN_PROBE_PROTO_TCP_PING)
        _QN_StopProbeTcpingRun(T);
    // The run keeps its result and loses its timers. The frequency timer is still there; for ping
    // and DNS, the start of the next cycle releases the run if no report has taken the result
    // until then.
    EndRunTimers(T);
}

// Fires when the wait after the final request is over. ScheduleNext has already set the transmit
// flag, so the receive flag set here is what makes the run count as ended.
void QN_ProbeIcmpLastPktTimeout(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::LastPktTimeoutTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe icmp last pkt timeout event, Fd %d\n", T->Fd);
    // The figures before the flag: a report that sees the run ended reads them whole.
    QN_PingProbeCalculateResult(&T->IcmpPingResult);
    __atomic_store_n(&T->IsRxTaskEnd, TRUE, __ATOMIC_RELEASE);
    _QN_ProbeEndPeriodicRun(T, QN_ReleaseProbePingTask);
}

// The limit for the whole run. Requests may still be unsent or unanswered at this point, so both
// flags are set here. Requests without a reply count as lost, because the figures are computed
// from what was sent and received so far.
void QN_PingProbeTaskTimeout(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::TaskTimeoutTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe task timeout event\n");
    // The run has been released already and its result zeroed. Going on would set the end flags
    // for figures that no longer exist.
    if (QN_SocketIsErr(T->Fd))
        return;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe task timeout event, Fd = %d\n", T->Fd);
    QN_PingProbeCalculateResult(&T->IcmpPingResult);
    __atomic_store_n(&T->IsTxTaskEnd, TRUE, __ATOMIC_RELEASE);
    __atomic_store_n(&T->IsRxTaskEnd, TRUE, __ATOMIC_RELEASE);
    _QN_ProbeEndPeriodicRun(T, QN_ReleaseProbePingTask);
}

// Begins the next cycle of a periodic ping. A valid socket means that the last run was not
// released, for instance because its result waited for the controller link. It is released now,
// and its result gives way to the new run.
void QN_ProbeIcmpTaskStartAgain(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::TaskFrequencyTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe icmp task start again event\n");
    if (!QN_SocketIsErr(T->Fd))
        QN_ReleaseProbePingTask(T);
    // Armed again before the new run is set up, so that a cycle whose socket cannot be opened
    // costs one period and the next one is tried in its turn.
    QN_ERR_T ret = ArmTimer(&T->TaskFrequencyTimer, T->TaskFrequencyTime);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create task frequency timer failed! ret = %d\n", ret);
        return;
    }
    // The order is fixed: the set-up opens the socket, the map entry makes the task findable by
    // that descriptor, and the start adds the read event, from which moment replies can arrive.
    if ((ret = QN_InitProbeIcmpPingTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init Probe Ping task failed(%d:%s)\n", -ret, strerror(-ret));
    else if ((ret = QN_AddProbeEventMap(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add probe event map failed(%d:%s)\n", -ret, strerror(-ret));
    else if ((ret = QN_StartPingProbeTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start ping probe failed(%d:%s)\n", -ret, strerror(-ret));
}

// Prepares one DNS cycle in the same steps as a ping. The socket is created with the server's
// address, and the send handler depends on that, since it sends without naming a destination.
QN_ERR_T QN_InitProbeDNSTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    T->TxCurrentPktNum = 0;
    T->ErrorCode = 0;
    T->IsRxTaskEnd = FALSE;
    T->IsTxTaskEnd = FALSE;
    T->LastTxPktTimeStamp = 0;
    T->DNSConf.CurSeqNo = FirstSeq();
    QN_ERR_T ret = T->ProbeAddrType == QN_NET_ADDR_IPV6
                       ? QN_CreateIpv6DNSDgramSocket(&T->Fd, T->DNSConf.PerPktTimeOut, &T->SrcIpv6, &T->DstIpv6)
                       : QN_CreateIpv4DNSDgramSocket(&T->Fd, T->DNSConf.PerPktTimeOut, T->SrcIp, T->DstIp);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe socket fd failed! protocol = %u ret = %d\n", T->Protocol, ret);
        return ret;
    }
    if ((ret = _QN_InitProbeTaskTimer(T)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe task timer failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    if ((ret = _QN_InitProbeDNSTaskResult(&T->DNSResult)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe dns task result failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

QN_ERR_T QN_StartDNSProbeTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    return StartRun(T, QN_ProbeRecvDNSPkt, "dns");
}

void _QN_ReleaseProbeDNSTaskResult(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    FreePending<QN_AGENT_PROBE_DNS_PKT_NODE>(&T->DNSResult.Head);
    memset(&T->DNSResult, 0, sizeof(T->DNSResult));
}

// The same order as for a ping and for the same reason: first the timers, whose handlers use the
// rest, then the socket, then the pending list.
void QN_ReleaseProbeDNSTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    EndRunTimers(T);
    DropRunSocket(T, "dns");
    _QN_ReleaseProbeDNSTaskResult(T);
    ResetRun(T);
}

// Timer handler that sends one DNS query. The counters are handled differently from a ping: they
// move on after a successful send, so a query that did not leave is not counted as sent, and its
// sequence number is used by the next one.
void QN_ProbeSendDNSRequest(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::SendPktTimer>(Timer);
    QN_AGENT_PROBE_DNS_PKT_LIST_HEAD *head = T->DNSResult.Head;
    // A query is the name plus 18 bytes; the name is at most 255.
    uint8_t buf[512];
    // Passes the room in buf to the query builder; afterwards it is the number of bytes to send.
    size_t len = sizeof(buf);
    auto *node = static_cast<QN_AGENT_PROBE_DNS_PKT_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_AGENT_PROBE_DNS_PKT_NODE)));
    if (node == nullptr || head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
        QN_AgentMemFree(node);
        return;
    }
    // The record type follows the family of the server: A is asked of an IPv4 server and AAAA of
    // an IPv6 one. The report reads the answers back by the same test.
    const uint16_t qtype = T->DstIp != 0 ? QN_DNS_QUERY_TYPE_A : QN_DNS_QUERY_TYPE_AAAA;
    QN_ERR_T ret = QN_InitDNSSendPkt(T->Domain, qtype, T->DNSConf.CurSeqNo, buf, &len);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init dns pkt failed!\n");
    if (ret == 0)
        ret = ScheduleNext(T);
    uint64_t now = 0;
    if (ret == 0 && (ret = NowUs(&now)) == 0) {
        node->SendPktLength = len;
        node->SendPktTimeStamp = now;
        node->SeqNum = T->DNSConf.CurSeqNo;
        // Linked before the send, so an answer at once finds its query.
        QN_MutexGuard g(&head->Mutex);
        // The lock is kept until the send has returned and the entry is settled. An answer that
        // comes in at once has to wait, so it cannot take away the entry that the failure branch
        // is about to unlink.
        QN_ListAddTail(&node->List, &head->PktHead);
        // On the timer thread: a query the socket has no room for is not waited for.
        ssize_t n = send(T->Fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            ret = -errno;
            QN_ListDel(&node->List);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send dns pkt failed!(%d:%s)\n", -ret, strerror(-ret));
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Send request success, n = %zd timestamp = %lu \n", n,
                         static_cast<unsigned long>(now));
            T->DNSResult.PktSendCnt++;
            T->DNSConf.CurSeqNo = NextSeq(T->DNSConf.CurSeqNo);
            T->TxCurrentPktNum++;
        }
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send data pkt failed!\n");
        QN_AgentMemFree(node);
    }
}

// Read handler of DNS tasks on the loop thread. It needs no task of its own: the answer is passed
// on with the descriptor, through which the update function finds the run. The read does not wait,
// so a readiness that turns out empty does not stop the loop.
void QN_ProbeRecvDNSPkt(evutil_socket_t Fd, short, void *)
{
    uint8_t buf[4096];
    ssize_t n = recv(Fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv dns pkt failed(%d:%s)\n", err, strerror(err));
        return;
    }
    if (QN_ProbeEventUpdateDNSResult(Fd, buf, static_cast<size_t>(n)) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv dns reply is invalid\n");
}

void QN_ProbeDNSLastPktTimeout(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::LastPktTimeoutTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe dns last pkt timeout event\n");
    // The figures before the flag: a report that sees the cycle ended reads them whole.
    QN_DNSProbeCalculateResult(&T->DNSResult);
    __atomic_store_n(&T->IsRxTaskEnd, TRUE, __ATOMIC_RELEASE);
    _QN_ProbeEndPeriodicRun(T, QN_ReleaseProbeDNSTask);
}

// The limit for a whole DNS cycle; both flags are set, since queries may still be unsent. The test
// of the socket keeps it from ending a run that has been released and zeroed.
void QN_DNSProbeTaskTimeout(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::TaskTimeoutTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe task timeout event\n");
    if (QN_SocketIsErr(T->Fd))
        return;
    QN_DNSProbeCalculateResult(&T->DNSResult);
    __atomic_store_n(&T->IsTxTaskEnd, TRUE, __ATOMIC_RELEASE);
    __atomic_store_n(&T->IsRxTaskEnd, TRUE, __ATOMIC_RELEASE);
    _QN_ProbeEndPeriodicRun(T, QN_ReleaseProbeDNSTask);
}

// Begins the next cycle of a periodic DNS task in the same order as the ping restart: release a
// run that is left over, arm the period again, then set up, enter into the map and start.
void QN_ProbeDNSTaskStartAgain(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::TaskFrequencyTimer>(Timer);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe dns task start again event\n");
    if (!QN_SocketIsErr(T->Fd))
        QN_ReleaseProbeDNSTask(T);
    QN_ERR_T ret = ArmTimer(&T->TaskFrequencyTimer, T->TaskFrequencyTime);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create task frequency timer failed! ret = %d\n", ret);
        return;
    }
    if ((ret = QN_InitProbeDNSTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init Probe dns task failed(%d:%s)\n", -ret, strerror(-ret));
    else if ((ret = QN_AddProbeEventMap(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add probe event map failed(%d:%s)\n", -ret, strerror(-ret));
    else if ((ret = QN_StartDNSProbeTask(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start dns probe failed(%d:%s)\n", -ret, strerror(-ret));
}

// ---------------------------------------------------------------------------------------------
// The report.

namespace {

// Serves two limits: the number of ProbeResults in a message and the number of task results in one
// ProbeResult.
#define QN_PROBE_REPORT_MAX 128
#define QN_PROBE_MSG_TYPE_RESULT 629
// Seconds after the last packet at which a task is taken as ended even though its receive side has
// not finished.
#define QN_PROBE_TASK_END_WAIT_SECS 10

// For an arena that is full. The code -EOVERFLOW is the one _QN_CreateProbeResultMsg_NL looks for:
// it rolls the object back and leaves it for a later report, so functions that fill the message
// should pass it on unchanged.
QN_ERR_T TooLong(void)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
    return -EOVERFLOW;
}

bool IsEmulation(uint32_t P)
{
    return P == QN_PROBE_PROTO_UDP || P == QN_PROBE_PROTO_AUDIO || P == QN_PROBE_PROTO_AUDIO_RTP ||
           P == QN_PROBE_PROTO_VIDEO || P == QN_PROBE_PROTO_VIDEO_RTP;
}

// One of three signs is enough: packets received here, packets the peer says it sent, or the stamp
// of our last transmission. Before that the statistics hold nothing but zeros and would report a
// link that has not been measured.
bool SawTraffic(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    if (T->ProbeStats.LastPacketReceiveCounter != 0 || T->ProbeStats.LastPeerPacketSendCounter != 0 ||
        T->LastTxPktTimeStamp != 0)
        return true;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "probe heartbeat msg has not recived yet, no need to report probe stats\n");
    return false;
}

// Compares by unsigned difference: a last packet at second 100 counts as long gone from second 110
// on. A stamp of 0 says that the last packet has not been sent, which is why QN_ProbeClockSecs
// does not return 0.
bool TxLongEnded(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    return T->LastTxPktTimeStamp != 0 && QN_ProbeClockSecs() - T->LastTxPktTimeStamp >= QN_PROBE_TASK_END_WAIT_SECS;
}

// Wall-clock time for the message stamp, in contrast to NowUs, whose values serve to measure
// intervals. The seconds are widened to 64 bits before the multiplication, as the product does not
// fit into 32.
QN_ERR_T NowStampUs(uint64_t *Us)
{
    struct timeval tv;
    QN_ERR_T ret = QN_GetTimeOfDay(&tv);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get timestamp failed %d.\n", ret);
        return ret;
    }
    *Us = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    return 0;
}

// Copies the figures of a finished ping; they were computed when the run ended. For a periodic
// task it clears the end flags, by which _QN_ProbeEndPeriodicRun sees that the result was taken.
// It therefore needs the object list lock, and the caller has to remember the old flags in case
// the message does not leave.
QN_ERR_T FillPing(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *T, ProbeTaskResult *R)
{
    const QN_AGENT_PROBE_PING_RESULT &src =
        T->Protocol == QN_PROBE_PROTO_ICMP_PING ? T->IcmpPingResult : T->TcpingResult;
    PingResult *p = QnArenaNew<PingResult>(PMsg, ping_result__init);
    if (p == nullptr)
        return TooLong();
    p->latency = src.LatencyAvg;
    p->jitter = src.JitterAvg;
    p->pktloss = src.PktLoss;
    p->has_maxlatencydiff = 1;
    p->maxlatencydiff = src.MaxLatencyDiff;
    p->has_minlatency = 1;
    p->minlatency = src.MinLatency;
    p->has_maxlatency = 1;
    p->maxlatency = src.MaxLatency;
    if (T->ProbeAddrType == QN_NET_ADDR_IPV4 && T->DstIp != 0) {
        p->has_dstip = 1;
        p->dstip = T->DstIp;
    } else if (T->ProbeAddrType == QN_NET_ADDR_IPV6 && !IsZeroV6(T->DstIpv6)) {
        int ret = QN_SetIpv6PbByIpv6Addr(PMsg, T->DstIpv6.In6.U6Addr8, &p->dstipv6);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set ipv6 protobuf by ipv6 addr failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
        p->has_dstipv6 = 1;
    }
    R->pingresult = p;
    if (QN_IsProbeTaskPeriodic(T)) {
        T->IsTxTaskEnd = FALSE;
        T->IsRxTaskEnd = FALSE;
    }
    return 0;
}

// The new result is attached to R before the records are written, because _QN_FillTaskDNSResult_NL
// looks for it there. That function also clears the end flags of a periodic task, so this one does
// not.
QN_ERR_T FillDns(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *T, ProbeTaskResult *R)
{
    DNSResult *d = QnArenaNew<DNSResult>(PMsg, dnsresult__init);
    if (d == nullptr)
        return TooLong();
    const QN_AGENT_PROBE_DNS_RESULT &s = T->DNSResult;
    d->has_latency = d->has_jitter = d->has_pktloss = 1;
    d->has_maxlatencydiff = d->has_minlatency = d->has_maxlatency = 1;
    d->latency = s.LatencyAvg;
    d->jitter = s.JitterAvg;
    d->pktloss = s.PktLoss;
    d->maxlatencydiff = s.MaxLatencyDiff;
    d->minlatency = s.MinLatency;
    d->maxlatency = s.MaxLatency;
    R->dnsresult = d;
    QN_ERR_T ret = _QN_FillTaskDNSResult_NL(PMsg, T, R);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fill dns probe task result failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

// The ProbeResult of one object holding Num task results; null when the arena is full.
ProbeResult *NewProbeResult(QN_MSG *PMsg, const QN_PROBE_OBJECT_LIST_NODE *Obj, ProbeTaskResult *const *Tasks,
                            size_t Num)
{
    ProbeResult *r = QnArenaNew<ProbeResult>(PMsg, probe_result__init);
    ProbeTaskResult **arr = QnArenaArray<ProbeTaskResult *>(PMsg, Num);
    if (r == nullptr || arr == nullptr)
        return nullptr;
    r->probeid = Obj->ProbeID;
    if (Obj->ModId != 0) {
        r->has_modid = 1;
        r->modid = Obj->ModId;
    }
    if (Obj->ProbeSoleId[0] != '\0' && (r->probetaskid = QnArenaStrDup(PMsg, Obj->ProbeSoleId)) == nullptr)
        return nullptr;
    // The pointers were collected in an array on the caller's stack, which is used again for the
    // next chunk. The copy lies in the arena and lasts as long as the message.
    memcpy(arr, Tasks, Num * sizeof(*arr));
    r->n_taskresult = Num;
    r->taskresult = arr;
    return r;
}

// A periodic run whose result a fill took: the fill clears its end flags, so that the result is
// reported once. A report that does not carry the result after all gives them back.
struct TakenRun {
    // Not owned. The pointer is used while the object list lock is held, from the fill to the
    // outcome of the send, so the task stays on its list for that time.
    QN_PROBE_PROTOCOL_LIST_NODE *Task;
    BOOL TxEnd, RxEnd;
};

// Gives runs their end flags back, from the newest entry down to index From: with 5 entries and
// From at 3 the last two are restored and removed. A From of 0 restores the whole list.
void GiveBack(std::vector<TakenRun> *Taken, size_t From)
{
    while (Taken->size() > From) {
        const TakenRun &t = Taken->back();
        t.Task->IsTxTaskEnd = t.TxEnd;
        t.Task->IsRxTaskEnd = t.RxEnd;
        Taken->pop_back();
    }
}

// The task results of one object, appended to Results (at most 128 entries in all) as ProbeResults
// of at most 128 task results each, so that an object of more tasks is carried whole. *AllEnd:
// every task was visited, due, ended and one-time, and all of them fit this message. 0; -75 when
// the arena is full (the cycle is abandoned); another error when a fill failed (the object then
// adds nothing and *N is as it was). Every periodic run whose result went into Results is added to
// Taken; a result that did not (a failure, or no room left) is given back to its run.
QN_ERR_T _QN_CreateProbeTasksMsg_NL(QN_MSG *PMsg, QN_PROBE_OBJECT_LIST_NODE *Obj, ProbeResult **Results, size_t *N,
                                    BOOL *AllEnd, std::vector<TakenRun> *Taken)
{
    *AllEnd = FALSE;
    // The two marks a failure goes back to, so that an object adds either all that was taken or
    // nothing.
    const size_t first = *N;
    const size_t takenFirst = Taken->size();
    ProbeTaskResult *chunk[QN_PROBE_REPORT_MAX];
    // The runs of the results in chunk, appended to Taken with it.
    std::vector<TakenRun> pending;
    size_t m = 0, visited = 0, finished = 0, total = 0;
    bool cut = false;
    // Closes the collected chunk as one ProbeResult; an object with 300 due tasks becomes three
    // entries of 128, 128 and 44. When the message has no entry left it sets cut and keeps m and
    // pending, which lets the end of the function give those runs back. An empty chunk is no
    // error.
    auto flush = [&]() -> QN_ERR_T {
        if (m == 0)
            return 0;
        if (*N >= QN_PROBE_REPORT_MAX) {
            cut = true;
            return 0;
        }
        ProbeResult *r = NewProbeResult(PMsg, Obj, chunk, m);
        if (r == nullptr)
            return TooLong();
        Results[(*N)++] = r;
        m = 0;
        // The runs move over together with their chunk, as their results are part of the message
        // from here on.
        Taken->insert(Taken->end(), pending.begin(), pending.end());
        pending.clear();
        return 0;
    };
    // Undoes the object. The runs of the open chunk are appended first, so that one GiveBack
    // restores them and those of the chunks already closed. Resetting *N drops the entries; the
    // caller looks after the arena.
    auto fail = [&](QN_ERR_T Ret) {
        Taken->insert(Taken->end(), pending.begin(), pending.end());
        GiveBack(Taken, takenFirst);
        *N = first;
        return Ret;
    };
    for (QN_LIST_HEAD *pos = Obj->ProtocolListHead.next; pos != &Obj->ProtocolListHead && !cut; pos = pos->next) {
        QN_PROBE_PROTOCOL_LIST_NODE *t = QN_PROBE_CONTAINER_OF(pos, QN_PROBE_PROTOCOL_LIST_NODE, List);
        _QN_PrintProbeTask(t);
        // Counted before the test whether the task is due. A task with nothing to report thus
        // leaves visited above finished, and the object is not taken for ended.
        visited++;
        if (!_QN_IsNeedReportProbeResult(t))
            continue;
        ProbeTaskResult *r = QnArenaNew<ProbeTaskResult>(PMsg, probe_task_result__init);
        if (r == nullptr)
            return fail(TooLong());
        r->probeprotocol = t->Protocol;
        // The error test has to come before the end test: a code that is set here makes
        // _QN_CheckProbeTaskEnd say that the task ended.
        _QN_CheckAndSetProbeTaskErrorCode(t);
        r->istaskend = _QN_CheckProbeTaskEnd(t);
        // A periodic task that has finished a run is not counted, so an object with such a task
        // stays on the list and runs on.
        if (r->istaskend && !QN_IsProbeTaskPeriodic(t))
            finished++;
        if (t->ReportOutput) {
            r->has_outputtype = 1;
            r->has_outputid = 1;
        }
        // A failed task delivers its code without figures. No fill runs for it, so no flags are
        // cleared and there is nothing to note in pending.
        if (t->ErrorCode != 0) {
            r->errorcode = t->ErrorCode;
        } else {
            // Noted before the fill, because the fill is what clears the two flags.
            if (QN_IsProbeTaskPeriodic(t))
                pending.push_back({t, t->IsTxTaskEnd, t->IsRxTaskEnd});
            QN_ERR_T ret = _QN_FillTaskResult_NL(PMsg, t, r);
            // -EOVERFLOW is kept apart from other errors, since it alone tells the caller that the
            // object would fit into a different message.
            if (ret != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fill task result failed\n");
                return fail(ret == -EOVERFLOW ? ret : -EINVAL);
            }
        }
        chunk[m++] = r;
        total++;
        if (m == QN_PROBE_REPORT_MAX) {
            QN_ERR_T ret = flush();
            if (ret != 0)
                return fail(ret);
        }
    }
    QN_ERR_T ret = flush();
    if (ret != 0)
        return fail(ret);
    // Results left out for want of room in the message stay with their runs.
    Taken->insert(Taken->end(), pending.begin(), pending.end());
    GiveBack(Taken, Taken->size() - pending.size());
    *AllEnd = !cut && total > 0 && visited == finished ? TRUE : FALSE;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Task Num = %zu isTaskEnd = %d\n", total, static_cast<int>(*AllEnd));
    return 0;
}

// Builds the message; objects that ended are unlinked into Ended for the caller to release. An
// object whose results do not fit what is left of the message takes nothing of it and waits for
// a later report; one that does not fit even an empty message is passed over, so that it holds up
// none of the others.
QN_ERR_T _QN_CreateProbeResultMsg_NL(QN_MSG *PMsg, QN_LIST_HEAD *Head, ProbeResultC2O *Msg,
                                     std::vector<QN_PROBE_OBJECT_LIST_NODE *> *Ended, std::vector<TakenRun> *Taken)
{
    // The table and the time stamp first: a full arena then costs only the object that filled it.
    ProbeResult **results = QnArenaArray<ProbeResult *>(PMsg, QN_PROBE_REPORT_MAX);
    if (results == nullptr)
        return TooLong();
    uint64_t us = 0;
    // Read before the walk, so that a failing clock ends the report while no object has been
    // touched and no flag cleared.
    QN_ERR_T ret = NowStampUs(&us);
    if (ret != 0)
        return ret;
    size_t n = 0;
    QN_LIST_HEAD *pos = Head->next;
    while (pos != Head && n < QN_PROBE_REPORT_MAX) {
        // Read ahead, because an object that ended is unlinked further down and its own next
        // pointer then no longer leads on.
        QN_LIST_HEAD *next = pos->next;
        QN_PROBE_OBJECT_LIST_NODE *obj = QN_PROBE_CONTAINER_OF(pos, QN_PROBE_OBJECT_LIST_NODE, List);
        const size_t before = n;
        // A mark in the arena. Setting Pos back to it drops what this object has taken, and
        // together with the restored n the message is as it was before the object.
        const uint32_t arenaPos = PMsg->Pos;
        BOOL allEnd = FALSE;
        ret = _QN_CreateProbeTasksMsg_NL(PMsg, obj, results, &n, &allEnd, Taken);
        if (ret == -EOVERFLOW) {
            PMsg->Pos = arenaPos;
            n = before;
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Probe object %u(%s) waits for a report with room for it\n", obj->ProbeID,
                         obj->ProbeSoleId);
            if (n > 0)
                break;
            pos = next;
            continue;
        }
        if (ret == 0 && n > before) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s is end : %s\n", obj->ProbeSoleId, allEnd ? "true" : "false");
            if (allEnd) {
                // Leaves the node linked to itself, so it can be put back on the list after a
                // failed send or released as an unlinked one. The object is released by the caller
                // after the list lock is open.
                QN_ListDelInit(&obj->List);
                Ended->push_back(obj);
            }
        }
        pos = next;
    }
    // Nothing is due. The report takes this code as the ordinary case and drops the message
    // without logging an error.
    if (n == 0)
        return -ENOENT;
    Msg->n_proberesult = n;
    Msg->proberesult = results;
    Msg->has_timestamp = 1;
    Msg->timestamp = us;
    return 0;
}

} // namespace

// Says whether a task has something to report now. It is more than a test: for audio and video it
// advances CurrentPrepareNo, so an extra call would use up one of the reports that are held back.
// Call it once for each report, with the object list lock held.
BOOL _QN_IsNeedReportProbeResult(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    const bool ended = T->IsTxTaskEnd && T->IsRxTaskEnd;
    switch (T->Protocol) {
    case QN_PROBE_PROTO_UDP:
        // A set-up that failed never sees traffic: its code is due at once, as for the signalling
        // protocols, so that the controller learns it and the object can go.
        return T->ErrorCode != 0 || SawTraffic(T);
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO:
    case QN_PROBE_PROTO_VIDEO_RTP:
        if (T->ErrorCode != 0)
            return TRUE;
        if (!SawTraffic(T))
            return FALSE;
        // Holds back the first two reports after traffic was seen: with the counter at 0 and 1 the
        // answer is FALSE, and the third call gives TRUE. _QN_ProbeTaskConfigHandler sets the
        // counter to 0.
        if (T->ProbeStats.CurrentPrepareNo <= 1) {
            T->ProbeStats.CurrentPrepareNo++;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Preparing for probe...\n");
            return FALSE;
        }
        return TRUE;
    case QN_PROBE_PROTO_TCP_SIP:
    case QN_PROBE_PROTO_UDP_SIP:
    case QN_PROBE_PROTO_WEBRTC_TCP:
    case QN_PROBE_PROTO_RTSP_TCP:
    case QN_PROBE_PROTO_GB28181_TCP:
    case QN_PROBE_PROTO_H323_TCP:
        return TRUE;
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
    case QN_PROBE_PROTO_TRACE_RT:
        return ended;
    case QN_PROBE_PROTO_DNS:
        // A released run has both end flags set as well, so the open socket is what shows that a
        // result stands behind them. A set-up that failed has no socket, and its error code lets
        // it through.
        return ended && (!QN_SocketIsErr(T->Fd) || T->ErrorCode != 0);
    case QN_PROBE_PROTO_ICMP_PING:
        // As for DNS, with one more way: a last packet sent at least 10 s ago. A released run has
        // the stamp 0 and does not pass by it.
        return ended && (!QN_SocketIsErr(T->Fd) || T->ErrorCode != 0 || TxLongEnded(T));
    case QN_PROBE_PROTO_TCP_PING:
        // The socket in Fd cannot serve as the sign here, because the attempts of a TCP ping have
        // sockets of their own. The list head of the result takes that part.
        return T->ErrorCode != 0 || (ended && T->TcpingResult.Head != nullptr);
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input protocol is invalid\n");
        return FALSE;
    }
}

// Not a pure test either: a task whose last packet left 10 s ago is declared ended here and marked
// as having lost packets, even if its receive side never finished. Otherwise a one-time task would
// stay listed for good when the replies stay out.
BOOL _QN_CheckProbeTaskEnd(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    if ((T->IsTxTaskEnd && T->IsRxTaskEnd) || T->ErrorCode != 0)
        return TRUE;
    if (TxLongEnded(T)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Recv Rx probe task timeout(%u sec), then set task end\n",
                     static_cast<unsigned>(QN_PROBE_TASK_END_WAIT_SECS));
        T->SharedResult.IsPktLoss = 1;
        return TRUE;
    }
    return FALSE;
}

// Judges the link of a traffic emulation at report time. The smoothed figures are stored at eight
// times their value, so the limit of 500 is reached at a SmoothedSRtt of 4000 and the loss limit
// of 200 at a stored 1600. A code set here takes the place of the figures in the report and ends
// the task.
void _QN_CheckAndSetProbeTaskErrorCode(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    // A code already set (a failed set-up) is the one to report.
    if (!IsEmulation(T->Protocol) || T->ErrorCode != 0)
        return;
    if (T->ProbeStats.LastPacketReceiveCounter == 0 && T->ProbeStats.PacketReceiveCounter == 0) {
        T->ErrorCode = 113;
        return;
    }
    if (T->ProbeStats.SmoothedSRtt / 8 >= 500 || T->ProbeStats.SmoothedPacketLoss / 8 >= 200 ||
        T->ProbeStats.SmoothedPeerPacketLoss / 8 >= 200) {
        T->ErrorCode = 256;
        // The server stops its side of a task whose link is this bad.
        if (_QN_ProbeSendCancelRxTaskMsg(T->Fd) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Send cancel rx task msg to probe server failed\n");
    }
}

// Fills the part of the result that belongs to the protocol. The report calls it with the object
// list lock held, for due tasks without an error code. It gives 0, -EOVERFLOW when the arena is
// full, or another negative code. A new protocol needs a case here and in
// _QN_IsNeedReportProbeResult.
QN_ERR_T _QN_FillTaskResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *T, ProbeTaskResult *R)
{
    // PktLoss is in thousandths: 1000 means that nothing came back, so values up to 999 count as
    // reached. For HTTP both codes have to be 0, the same condition that sets reachable further
    // down.
    const bool reached = (T->Protocol == QN_PROBE_PROTO_ICMP_PING && T->IcmpPingResult.PktLoss <= 999) ||
                         (T->Protocol == QN_PROBE_PROTO_TCP_PING && T->TcpingResult.PktLoss <= 999) ||
                         ((T->Protocol == QN_PROBE_PROTO_HTTP || T->Protocol == QN_PROBE_PROTO_HTTPS) &&
                          T->HttpResult.ErrCode == 0 && T->HttpResult.HttpCode == 0);
    // The output is passed on for a target that was reached. For the others the report keeps the
    // default values, so that an output stored by an earlier run is not shown for a run that
    // failed.
    if (T->ReportOutput && reached) {
        R->has_outputid = R->has_outputtype = 1;
        R->outputid = T->OutputId;
        R->outputtype = T->OutputType;
    }
    switch (T->Protocol) {
    case QN_PROBE_PROTO_ICMP_PING:
    case QN_PROBE_PROTO_TCP_PING:
        return FillPing(PMsg, T, R);
    case QN_PROBE_PROTO_DNS:
        return FillDns(PMsg, T, R);
    case QN_PROBE_PROTO_UDP:
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO:
    case QN_PROBE_PROTO_VIDEO_RTP: {
        TransResult *tr = QnArenaNew<TransResult>(PMsg, trans_result__init);
        if (tr == nullptr)
            return TooLong();
        const QN_AGENT_PROBE_STATS &s = T->ProbeStats;
        tr->latency = s.SmoothedSRtt / 8u;
        tr->jitter = s.SmoothedJitter / 8u;
        // A loss that rounds to 0 while the last sample saw one is reported as 1.
        tr->txpktloss = s.SmoothedPacketLoss / 8u;
        // Division by eight drops small losses: a stored value of 7 gives 0 although packets were
        // lost, and is raised to 1 when the flag is set.
        if (tr->txpktloss == 0 && s.IsHasPktLoss)
            tr->txpktloss = 1;
        tr->rxpktloss = s.SmoothedPeerPacketLoss / 8u;
        if (tr->rxpktloss == 0 && s.IsHasPktLoss)
            tr->rxpktloss = 1;
        R->transresult = tr;
        return 0;
    }
    case QN_PROBE_PROTO_TCP_SIP:
    case QN_PROBE_PROTO_UDP_SIP:
    case QN_PROBE_PROTO_H323_TCP:
    case QN_PROBE_PROTO_WEBRTC_TCP:
    case QN_PROBE_PROTO_RTSP_TCP:
    case QN_PROBE_PROTO_GB28181_TCP: {
        const QN_AGENT_PROBE_SHARED_RESULT &s = T->SharedResult;
        // The five results carry the same three flags.
        auto flags = [&](auto *r) {
            // A null is passed through, so that one comparison after the assignment covers the
            // failed allocation for each of the result types.
            if (r != nullptr) {
                r->has_ispktloss = r->has_isnat = r->has_iscomplete = 1;
                r->ispktloss = s.IsPktLoss;
                r->isnat = s.IsNat;
                r->iscomplete = s.IsComplete;
            }
            return r;
        };
        bool ok;
        switch (T->Protocol) {
        case QN_PROBE_PROTO_H323_TCP:
            ok = (R->h323result = flags(QnArenaNew<H323Result>(PMsg, h323_result__init))) != nullptr;
            break;
        case QN_PROBE_PROTO_WEBRTC_TCP:
            ok = (R->webrtcresult = flags(QnArenaNew<WebRtcResult>(PMsg, web_rtc_result__init))) != nullptr;
            break;
        case QN_PROBE_PROTO_RTSP_TCP:
            ok = (R->rtspresult = flags(QnArenaNew<RtspResult>(PMsg, rtsp_result__init))) != nullptr;
            break;
        case QN_PROBE_PROTO_GB28181_TCP:
            ok = (R->gb28181result = flags(QnArenaNew<GB28181Result>(PMsg, gb28181_result__init))) != nullptr;
            break;
        default:
            ok = (R->sipresult = flags(QnArenaNew<SIPResult>(PMsg, sipresult__init))) != nullptr;
            break;
        }
        return ok ? 0 : TooLong();
    }
    case QN_PROBE_PROTO_TRACE_RT: {
        QN_ERR_T ret = _QN_FillTraceRouteTaskResult_NL(PMsg, T, R);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fill trace route task result failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS: {
        HttpResult *h = QnArenaNew<HttpResult>(PMsg, http_result__init);
        if (h == nullptr)
            return TooLong();
        const QN_AGENT_PROBE_HTTP_RESULT &r = T->HttpResult;
        h->reachable = r.ErrCode == 0 && r.HttpCode == 0 ? 1 : 0;
        // The address is added for a reached target with an IPv4 address; IpType 0 is IPv4, as the
        // debug print treats it too.
        if (h->reachable && r.ParseDstIp.IpType == 0 && r.ParseDstIp.Ip != 0) {
            h->has_dstip = 1;
            h->dstip = r.ParseDstIp.Ip;
        }
        R->httpresult = h;
        return 0;
    }
    default:
        // The other kinds are reported by their own fills once they are built; here they only
        // ever end with an error code and never reach the fill.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown probe protocol %u!\n", T->Protocol);
        return -EINVAL;
    }
}

namespace {

// The 16 bytes as eight groups of two hexadecimal bytes.
std::string Ip6Groups(const QN_IN6_ADDR &A)
{
    const uint8_t *b = A.In6.U6Addr8;
    // Eight groups of four digits and seven colons make 39 characters, and one more for the
    // terminator.
    char text[40];
    snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace

// Writes the state of a task into one debug line: the common fields first, then those of its
// protocol. p is the write position that each step hands to the next, with end as their common
// limit. The text lies on the stack of the calling thread, 4096 bytes of it.
void _QN_PrintProbeTask(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    char text[4096];
    QN_TEXT_END end = QN_TextEnd(text, sizeof(text));
    auto b = [](BOOL v) { return v ? "TRUE" : "FALSE"; };
    // The strings from Ip6Groups are temporaries that live until this call is complete. Their
    // c_str() may therefore be used as arguments here, but must not be kept in a variable for a
    // later step.
    char *p = QN_SEPrintf(
        text, end,
        "Probe Task : TaskID=%s Fd=%d, Protocol=%u, TxTotalPktNum=%u, TxCurrentPktNum=%u, TxPktLen=%u, "
        "ErrorCode=%u, SrcIp=%u.%u.%u.%u, DstIp=%u.%u.%u.%u, SrcIpv6=%s, DstIpv6=%s, IsTxTaskEnd=%s "
        "IsRxTaskEnd=%s LastTxPktTimeStamp=%u ReportOutput=%s ",
        T->ProbeSoleId, T->Fd, T->Protocol, T->TxTotalPktNum, T->TxCurrentPktNum, T->TxPktLen, T->ErrorCode,
        T->SrcIp >> 24, (T->SrcIp >> 16) & 0xff, (T->SrcIp >> 8) & 0xff, T->SrcIp & 0xff, T->DstIp >> 24,
        (T->DstIp >> 16) & 0xff, (T->DstIp >> 8) & 0xff, T->DstIp & 0xff, Ip6Groups(T->SrcIpv6).c_str(),
        Ip6Groups(T->DstIpv6).c_str(), b(T->IsTxTaskEnd), b(T->IsRxTaskEnd), T->LastTxPktTimeStamp, b(T->ReportOutput));
    if (T->Protocol == QN_PROBE_PROTO_ICMP_PING) {
        const QN_AGENT_PROBE_PING_RESULT &r = T->IcmpPingResult;
        p = QN_SEPrintf(
            p, end,
            "DurationTime=%u ms, PerPktTimeOut=%u us, LatencyAvg=%u, JitterAvg=%u MaxLatencyDiff=%u PktLoss=%u "
            "TaskStartTimeStamp=%u MinLatency=%u MaxLatency=%u LatencySum=%u JitterSum=%u LastLatency=%u "
            "PktSendCnt=%u PktRecvCnt=%u CurSeqNo=%u",
            T->IcmpPingConf.DurationTime, T->IcmpPingConf.PerPktTimeOut, r.LatencyAvg, r.JitterAvg, r.MaxLatencyDiff,
            r.PktLoss, r.TaskStartTimeStamp, r.MinLatency, r.MaxLatency, r.LatencySum, r.JitterSum, r.LastLatency,
            r.PktSendCnt, r.PktRecvCnt, T->IcmpPingConf.CurSeqNo);
    } else if (IsEmulation(T->Protocol)) {
        const QN_AGENT_PROBE_STATS &s = T->ProbeStats;
        p = QN_SEPrintf(p, end,
                        "PacketSendCounter=%u, LastPeerPacketSendCounter=%u, PacketReceiveCounter=%u, "
                        "LastPacketReceiveCounter=%u, SmoothedSRtt=%u, SmoothedJitter=%u, SmoothedPacketLoss=%u, "
                        "PacketLoss=%u, SmoothedPeerPacketLoss=%u, IsHasPktLoss=%s ",
                        s.PacketSendCounter, s.LastPeerPacketSendCounter, s.PacketReceiveCounter,
                        s.LastPacketReceiveCounter, s.SmoothedSRtt, s.SmoothedJitter, s.SmoothedPacketLoss,
                        s.PacketLoss, s.SmoothedPeerPacketLoss, b(s.IsHasPktLoss));
    } else if (T->Protocol == QN_PROBE_PROTO_TCP_SIP || T->Protocol == QN_PROBE_PROTO_UDP_SIP ||
               T->Protocol == QN_PROBE_PROTO_WEBRTC_TCP || T->Protocol == QN_PROBE_PROTO_RTSP_TCP ||
               T->Protocol == QN_PROBE_PROTO_GB28181_TCP || T->Protocol == QN_PROBE_PROTO_H323_TCP) {
        p = QN_SEPrintf(p, end, "SharedResult.IsComplete=%s, SharedResult.IsNat=%s, SharedResult.IsPktLoss=%s ",
                        b(T->SharedResult.IsComplete), b(T->SharedResult.IsNat), b(T->SharedResult.IsPktLoss));
    } else if (T->Protocol == QN_PROBE_PROTO_TRACE_RT) {
        const uint32_t d = T->TraceConf.TraceDstIp;
        p = QN_SEPrintf(p, end, "TraceDstIp=%u.%u.%u.%u, Ttl=%u, TraceResult.IsReachable=%s TraceResult.IpNum=%u, ",
                        d >> 24, (d >> 16) & 0xff, (d >> 8) & 0xff, d & 0xff, static_cast<unsigned>(T->TraceConf.Ttl),
                        b(T->TraceResult.IsReachable), T->TraceResult.IpNum);
        // Both loops are capped to the array sizes and not to the counts alone, since the print
        // comes before the test whether the task is due and so covers traces that are still
        // running.
        const uint32_t rtts = std::min<uint32_t>(T->TxTotalPktNum, QN_PROBE_TRACE_RTT_MAX);
        for (uint32_t i = 0; i < std::min<uint32_t>(T->TraceResult.IpNum, QN_PROBE_TRACE_HOP_MAX); i++) {
            char ip[16] = {0};
            (void)QN_IPNum2IPStr(T->TraceResult.Path[i].Ip, 0, ip, sizeof(ip));
            p = QN_SEPrintf(p, end, "ip=%s: [", ip);
            for (uint32_t j = 0; j < rtts; j++) {
                p = QN_SEPrintf(p, end, "%u ", T->TraceResult.Path[i].Rtt[j]);
            }
            p = QN_SEPrintf(p, end, "] ");
        }
    } else if (T->Protocol == QN_PROBE_PROTO_HTTP || T->Protocol == QN_PROBE_PROTO_HTTPS) {
        char dst[50] = {0};
        const QN_AGENT_NET_ADDR &a = T->HttpResult.ParseDstIp;
        if (a.IpType == 0)
            (void)QN_IPNum2IPStr(a.Ip, 0, dst, sizeof(dst));
        else if (a.IpType == 1)
            (void)inet_ntop(AF_INET6, a.Ip6, dst, sizeof(dst));
        p = QN_SEPrintf(p, end,
                        "DstPort=%u, Domain=%.255s, BindIfName=%.15s, SrcIp=%u, TimeoutMs=%u, Url=%.2048s, ErrCode=%d, "
                        "HttpCode=%u, "
                        "ParseDstIp=%s ",
                        static_cast<unsigned>(T->DstPort), T->Domain, T->HttpConf.BindIfName, T->HttpConf.SrcIp,
                        T->HttpConf.TimeoutMs, T->HttpConf.Url, T->HttpResult.ErrCode, T->HttpResult.HttpCode, dst);
    } else if (T->Protocol == QN_PROBE_PROTO_TCP_PING) {
        const QN_AGENT_PROBE_PING_RESULT &r = T->TcpingResult;
        p = QN_SEPrintf(
            p, end,
            "DstPort=%u DurationTime=%u ms, PerPktTimeOut=%u us, LatencyAvg=%u, JitterAvg=%u MaxLatencyDiff=%u "
            "PktLoss=%u TaskStartTimeStamp=%u MinLatency=%u MaxLatency=%u LatencySum=%u JitterSum=%u "
            "LastLatency=%u PktSendCnt=%u PktRecvCnt=%u",
            static_cast<unsigned>(T->TcpingConf.DstPort), T->TcpingConf.DurationTime, T->TcpingConf.PerPktTimeOut,
            r.LatencyAvg, r.JitterAvg, r.MaxLatencyDiff, r.PktLoss, r.TaskStartTimeStamp, r.MinLatency, r.MaxLatency,
            r.LatencySum, r.JitterSum, r.LastLatency, r.PktSendCnt, r.PktRecvCnt);
    } else if (T->Protocol == QN_PROBE_PROTO_DNS) {
        const QN_AGENT_PROBE_DNS_RESULT &r = T->DNSResult;
        p = QN_SEPrintf(p, end,
                        "DurationTime=%u ms, PerPktTimeOut=%u us, LatencyAvg=%u us, JitterAvg=%u us MaxLatencyDiff=%u "
                        "PktLoss=%u TaskStartTimeStamp=%u MinLatency=%u MaxLatency=%u LatencySum=%u JitterSum=%u "
                        "LastLatency=%u PktSendCnt=%u PktRecvCnt=%u CurSeqNo=%d",
                        T->DNSConf.DurationTime, T->DNSConf.PerPktTimeOut, r.LatencyAvg, r.JitterAvg, r.MaxLatencyDiff,
                        r.PktLoss, r.TaskStartTimeStamp, r.MinLatency, r.MaxLatency, r.LatencySum, r.JitterSum,
                        r.LastLatency, r.PktSendCnt, r.PktRecvCnt, static_cast<int>(T->DNSConf.CurSeqNo));
    }
    // A long trace does not fit the line: its end says so.
    if (end.Cut)
        QN_TextMarkCut(text, sizeof(text));
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", text);
}

// Builds and sends one message with the results that are due; the arguments are not used. The
// object list lock is held from the walk to the outcome of the send, so that flags cleared by a
// fill are back in place before another thread can look at them. The caller must not hold that
// lock or be inside the report already.
void QN_ProbeResultReport(int, short, void *)
{
    if (!_QN_GetProbeEnableFlag()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe client has not been inited\n");
        return;
    }
    // While the controller link lets no result out, the results wait in their tasks: a report
    // built now would be dropped at the send, and the objects it ended released unreported.
    if (!_QN_SendMsgStatusCheck(QN_PROBE_MSG_TYPE_RESULT)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe results wait for the controller link\n");
        return;
    }
    std::vector<QN_PROBE_OBJECT_LIST_NODE *> ended;
    std::vector<TakenRun> taken;
    QN_LockProbeObjectList();
    QN_LIST_HEAD *head = QN_GetProbeObjectListHead();
    if (!QN_ListEmpty(head)) {
        // Taken when the list is known not to be empty, so an idle client does not allocate a
        // message at each call.
        QN_MSG *msg = QN_AllocMsg();
        if (msg == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        } else {
            ProbeResultC2O *res = QnArenaNew<ProbeResultC2O>(msg, probe_result__c2_o__init);
            QN_ERR_T ret;
            if (res == nullptr) {
                ret = TooLong();
            } else {
                msg->Payload->msgbase->proberesult = res;
                ret = _QN_CreateProbeResultMsg_NL(msg, head, res, &ended, &taken);
                if (ret < 0 && ret != -ENOENT)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe result Msg failed! ret = %d.\n", ret);
            }
            if (ret == 0) {
                // 0: the message layer has queued and freed it; otherwise it is still ours.
                ret = QN_SendMsg(msg, msg->Payload->msgbase, QN_PROBE_MSG_TYPE_RESULT, 0, nullptr);
                if (ret != 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send probe result msg failed, ret = %d\n", ret);
                    QN_FreeMsg(msg);
                    // Unsent, the objects that ended stay listed and the periodic runs keep their
                    // results: the next report carries them.
                    for (QN_PROBE_OBJECT_LIST_NODE *o : ended)
                        QN_ListAddTail(&o->List, head);
                    ended.clear();
                    GiveBack(&taken, 0);
                }
            } else {
                QN_FreeMsg(msg);
                GiveBack(&taken, 0);
            }
        }
    }
    QN_UnLockProbeObjectList();
    // Released after the lock is given back: a release waits for running timer handlers, and a
    // handler may be waiting for this lock.
    for (QN_PROBE_OBJECT_LIST_NODE *o : ended)
        QN_ReleaseProbeObject(o, FALSE);
}

// Tells the controller that an object was refused, with the same positive code for its tasks,
// which are marked as ended. It reads the configuration and not the object, which may not have
// been built or is already released. It gives 0 when the message was handed over; on the other
// paths the message is freed here.
QN_ERR_T _QN_ProbeResultErrorReport(const ProbeObject *O, uint32_t Errorcode)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    QN_ERR_T ret = 0;
    ProbeResultC2O *res = QnArenaNew<ProbeResultC2O>(msg, probe_result__c2_o__init);
    ProbeResult **arr = QnArenaArray<ProbeResult *>(msg, 1);
    ProbeResult *r = QnArenaNew<ProbeResult>(msg, probe_result__init);
    ProbeTaskResult **tasks = O->n_probetasks > 0 ? QnArenaArray<ProbeTaskResult *>(msg, O->n_probetasks) : nullptr;
    uint64_t us = 0;
    // The allocations are tested together, as a full arena has the same consequence for each. A
    // null tasks array is in order for an object without tasks, whose report then carries no task
    // results.
    if (res == nullptr || arr == nullptr || r == nullptr || (O->n_probetasks > 0 && tasks == nullptr)) {
        ret = TooLong();
    } else if ((ret = NowStampUs(&us)) == 0) {
        msg->Payload->msgbase->proberesult = res;
        res->has_timestamp = 1;
        res->timestamp = us;
        arr[0] = r;
        res->n_proberesult = 1;
        res->proberesult = arr;
        if (O->has_modid) {
            r->has_modid = 1;
            r->modid = O->modid;
        }
        r->probeid = O->probeid;
        if (O->probetaskid != nullptr && (r->probetaskid = QnArenaStrDup(msg, O->probetaskid)) == nullptr)
            ret = TooLong();
        for (size_t i = 0; ret == 0 && i < O->n_probetasks; i++) {
            if (O->probetasks[i] == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe task is null\n");
                ret = -EINVAL;
            } else if ((tasks[i] = QnArenaNew<ProbeTaskResult>(msg, probe_task_result__init)) == nullptr) {
                ret = TooLong();
            } else {
                tasks[i]->istaskend = 1;
                tasks[i]->probeprotocol = O->probetasks[i]->probeprotocol;
                tasks[i]->errorcode = Errorcode;
            }
        }
        r->n_taskresult = O->n_probetasks;
        r->taskresult = tasks;
    }
    if (ret == 0) {
        ret = QN_SendMsg(msg, msg->Payload->msgbase, QN_PROBE_MSG_TYPE_RESULT, 0, nullptr);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send probe error report msg failed, ret = %d!\n\n", ret);
        else
            return 0;
    }
    QN_FreeMsg(msg);
    return ret;
}

namespace {

// The address the probe's packets went to, in the query key's family and network byte order:
// false when the task knows none, for a key without an address would match any flow.
bool OutputQueryDst(const QN_PROBE_PROTOCOL_LIST_NODE *T, QN_FLOW_QUERY_KEY *K)
{
    // Kept in host order up to the end of the function, where it is converted once.
    uint32_t v4 = 0;
    const uint8_t *v6 = nullptr;
    if (T->Protocol == QN_PROBE_PROTO_HTTP || T->Protocol == QN_PROBE_PROTO_HTTPS) {
        const QN_AGENT_NET_ADDR &p = T->HttpResult.ParseDstIp;
        static const uint8_t zero[16] = {0};
        // For HTTP a fixed IPv4 destination goes first, then the address the run has found for the
        // name, then a fixed IPv6 one. The first that is not zero wins.
        if (T->DstIp != 0)
            v4 = T->DstIp;
        else if (p.IpType == QN_IN_ADDR_TYPE_IPV4 && p.Ip != 0)
            v4 = p.Ip;
        else if (p.IpType == QN_IN_ADDR_TYPE_IPV6 && memcmp(p.Ip6, zero, 16) != 0)
            v6 = p.Ip6;
        else if (!IsZeroV6(T->DstIpv6))
            v6 = T->DstIpv6.In6.U6Addr8;
    } else if (T->ProbeAddrType == QN_NET_ADDR_IPV6) {
        if (!IsZeroV6(T->DstIpv6))
            v6 = T->DstIpv6.In6.U6Addr8;
    } else {
        v4 = T->DstIp;
    }
    if (v6 != nullptr) {
        K->IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(K->Addr.V6.DstAddr, v6, 16);
        return true;
    }
    // The key is filled even for an address of 0, but the result is false then, and the caller
    // gives the query up.
    K->IpType = QN_IN_ADDR_TYPE_IPV4;
    K->Addr.V4.DstAddr = htonl(v4);
    return v4 != 0;
}

} // namespace

// Asks the flow module which output the probe's packets took and stores its type and id in the
// task, from where _QN_FillTaskResult_NL copies them. When no flow is found it gives 0 and the
// task keeps its earlier values. -ENOSYS stands for a protocol without such a query, -EDESTADDRREQ
// for a task without a destination; a failed query gives its own code.
QN_ERR_T QN_FillTaskResultOutput_NL(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_FLOW_QUERY_PARAM req = {};
    // Room for the array header and one flow record, which is what a DualFlowNum of 1 asks for. A
    // larger number in the request needs a larger buffer here.
    alignas(8) uint8_t reply[sizeof(QN_CONF_DUAL_FLOW_ARRAY) + sizeof(QN_CONF_DUAL_FLOW)] = {0};
    req.DualFlowNum = 1;
    switch (T->Protocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        req.QueryKey.Proto = IPPROTO_TCP;
        req.QueryKey.DstPort = T->DstPort;
        break;
    case QN_PROBE_PROTO_TCP_PING:
        req.QueryKey.Proto = IPPROTO_TCP;
        req.QueryKey.DstPort = T->TcpingConf.DstPort;
        break;
    case QN_PROBE_PROTO_ICMP_PING:
        // An IPv6 ping's packets are ICMPv6.
        req.QueryKey.Proto =
            static_cast<uint8_t>(T->ProbeAddrType == QN_NET_ADDR_IPV6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupported report probe protocol %d!\n", static_cast<int>(T->Protocol));
        return -ENOSYS;
    }
    // Without its own address the query would name any flow of the protocol, a stranger's output.
    if (!OutputQueryDst(T, &req.QueryKey)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "No destination address to look the output up by\n");
        return -EDESTADDRREQ;
    }
    if (req.QueryKey.IpType == QN_IN_ADDR_TYPE_IPV4) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "FLOW_QUERY_PARAM:[Proto:%u][DstPort:%u][DstAddr:%u]\n",
                     static_cast<unsigned>(req.QueryKey.Proto), static_cast<unsigned>(req.QueryKey.DstPort),
                     req.QueryKey.Addr.V4.DstAddr);
    } else {
        char text[INET6_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET6, req.QueryKey.Addr.V6.DstAddr, text, sizeof(text));
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "FLOW_QUERY_PARAM:[Proto:%u][DstPort:%u][DstAddr6:%s]\n",
                     static_cast<unsigned>(req.QueryKey.Proto), static_cast<unsigned>(req.QueryKey.DstPort), text);
    }
    QN_ERR_T ret = QN_ImcConfGet(QN_IMC_MOD_FLOW, QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &req, sizeof(req), reply,
                                 sizeof(reply));
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get flow via imc failed. ret = %d\n", ret);
    } else {
        // A positive result is a success like 0, and is made 0 so that callers can test for that.
        ret = 0;
        QN_CONF_DUAL_FLOW_ARRAY headRec;
        memcpy(&headRec, reply, sizeof(headRec));
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "DUAL_FLOW_ARRAY:[DualFlowNum:%u]\n", headRec.DualFlowNum);
        if (headRec.DualFlowNum >= 1) {
            QN_CONF_DUAL_FLOW flow;
            // Copied out of the byte buffer instead of being read through a cast pointer, because
            // the record behind the header need not be aligned for its type.
            memcpy(&flow, reply + sizeof(headRec), sizeof(flow));
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "OutputIdType %u, OutputId %u, RelatedAu %u\n",
                         static_cast<unsigned>(flow.Flow[0].FlowActs[0].OutputIdType),
                         flow.Flow[0].FlowActs[0].OutputId, static_cast<unsigned>(flow.Flow[0].Related));
            T->OutputType = flow.Flow[0].FlowActs[0].OutputIdType;
            T->OutputId = flow.Flow[0].FlowActs[0].OutputId;
        }
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get flow via imc %s.\n", ret == 0 ? "success" : "failed");
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Traceroute (5).

namespace {

// Thread body of a trace route: it finds the hops on the path, then pings each one for its round
// trips. It writes into the task without a lock. That works because the report takes the result
// once both end flags are set, and they are stored after the data with release order.
void *_QN_RunProbeTraceRoute(void *Arg)
{
    auto *T = static_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(Arg);
    QN_ERR_T ret = 0;
    auto *ttls = static_cast<uint8_t *>(QN_AgentMemZeroAlloc(QN_PROBE_TRACE_HOP_MAX));
    if (ttls == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply mem failed!\n");
        ret = -ENOMEM;
    } else {
        uint32_t ips[QN_PROBE_TRACE_HOP_MAX] = {0};
        // Goes in as the room in ips and ttls and is afterwards used as the number of hops found.
        size_t num = QN_PROBE_TRACE_HOP_MAX;
        BOOL reachable = FALSE;
        ret = QN_AgentProbeGetTraceRoute(T->TraceConf.TraceDstIp, T->SrcIp, T->TraceConf.Ttl, &num, ips, ttls,
                                         &reachable, T->VpnId);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get trace route passing ip failed\n");
        } else {
            T->TraceResult.IsReachable = reachable;
            // A target that cannot be reached is a valid outcome and no error: no hops are stored,
            // and the report says that it was not reachable.
            if (!reachable) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trace dst ip is unreachable\n");
            } else {
                const uint32_t pings = std::min<uint32_t>(T->TxTotalPktNum, QN_PROBE_TRACE_RTT_MAX);
                T->TraceResult.IpNum = static_cast<uint32_t>(num);
                for (size_t i = 0; i < num; i++) {
                    QN_AGENT_PROBE_TRACE_PATH &hop = T->TraceResult.Path[i];
                    hop.Ip = ips[i];
                    hop.Ttl = ttls[i];
                    // A task released meanwhile gets no more pings.
                    for (uint32_t j = 0; j < pings && __atomic_load_n(&T->TraceHold, __ATOMIC_ACQUIRE) == 1 &&
                                         !QN_AgentThreadStopping();
                         j++) {
                        uint32_t rtt = 0;
                        // Numbers run on from hop to hop: with 3 pings a hop, the hop with index 2
                        // uses 6, 7 and 8. A late reply to an earlier ping thus does not carry the
                        // number that is being waited for.
                        const uint16_t seq = static_cast<uint16_t>(i * T->TxTotalPktNum + j);
                        // A failed ping is stored as 0, which _QN_TransTraceRouteResult reads as
                        // no answer.
                        hop.Rtt[j] = QN_AgentProbePingPkt(hop.Ip, T->SrcIp, seq, &rtt, T->VpnId) < 0 ? 0 : rtt;
                    }
                }
            }
        }
    }
    if (ret < 0)
        T->ErrorCode = static_cast<uint32_t>(-ret);
    QN_AgentMemFree(ttls);
    __atomic_store_n(&T->IsTxTaskEnd, TRUE, __ATOMIC_RELEASE);
    __atomic_store_n(&T->IsRxTaskEnd, TRUE, __ATOMIC_RELEASE);
    // Hand the record back; when its object was released meanwhile, it is this thread's to free.
    uint32_t running = 1;
    if (!__atomic_compare_exchange_n(&T->TraceHold, &running, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        QN_AgentMemFree(T);
    return nullptr;
}

} // namespace

// Reads the settings of a trace; it opens no socket and creates no timer, as the thread does the
// work. When both a name and an address are given the name is used, the reverse of a ping task.
// The lookup may take up to two seconds.
QN_ERR_T _QN_CreateProbeTraceRouteTask(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    const FiveTuple *m = Item->match;
    const ProbeConfigItem *c = Item->configure;
    T->TxTotalPktNum = c->txtotalpkt;
    if (T->TxTotalPktNum > QN_PROBE_TRACE_RTT_MAX) {
        // A hop keeps 128 round trips.
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Trace route pings per hop %u are more than %u, %u are sent\n",
                     T->TxTotalPktNum, QN_PROBE_TRACE_RTT_MAX, QN_PROBE_TRACE_RTT_MAX);
        T->TxTotalPktNum = QN_PROBE_TRACE_RTT_MAX;
    }
    T->ProbeAddrType = c->has_netaddrtype ? c->netaddrtype : QN_NET_ADDR_IPV4;
    // This trace route speaks ICMP over IPv4 only: a task that names an IPv6 destination, or
    // asks for a name's IPv6 address, is refused rather than traced toward an IPv4 address it
    // never named (the probe task engine traces IPv6).
    const bool dst4 = m->n_dstips > 0 && m->dstips[0] != nullptr;
    if (T->ProbeAddrType == QN_NET_ADDR_IPV6 ||
        (!dst4 && c->dstdomain == nullptr && m->n_dstipv6s > 0 && m->dstipv6s[0] != nullptr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trace route takes IPv4 destinations only\n");
        return -EAFNOSUPPORT;
    }
    if (m->n_srcips > 0 && m->srcips[0] != nullptr && m->srcips[0]->has_ip)
        T->SrcIp = m->srcips[0]->ip;
    T->TraceConf.Ttl = static_cast<uint8_t>(c->tracettl);
    if (c->dstdomain != nullptr) {
        QN_ERR_T ret = QN_ProbeGetIpNumByDomainWithTimeout(c->dstdomain, AF_INET, &T->TraceConf.TraceDstIp,
                                                           sizeof(T->TraceConf.TraceDstIp));
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip number by domain %s failed\n", c->dstdomain);
            return ret;
        }
        const uint32_t d = T->TraceConf.TraceDstIp;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get ip %u.%u.%u.%u by domain %s\n", d >> 24, (d >> 16) & 0xff,
                     (d >> 8) & 0xff, d & 0xff, c->dstdomain);
    } else if (m->n_dstips > 0 && m->dstips[0] != nullptr) {
        T->TraceConf.TraceDstIp = m->dstips[0]->ip;
    }
    return 0;
}

// TraceHold is raised before the thread starts. A quick trace might otherwise reach its end while
// the value is still 0, fail its exchange from 1 to 0 and free a task that is still listed. When
// no thread could be started the value goes back to 0, so that the release frees the task itself.
QN_ERR_T _QN_StartProbeTraceRoute(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    __atomic_store_n(&T->TraceHold, 1, __ATOMIC_RELEASE);
    QN_ERR_T ret = _QN_ProbeWorkerRun(_QN_RunProbeTraceRoute, T, "traceroute");
    if (ret != 0) {
        __atomic_store_n(&T->TraceHold, 0, __ATOMIC_RELEASE);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "failed to create trace route thread!\n");
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "trace route thread running!\n");
    return 0;
}

// For a release, to settle who frees the record. TraceHold is 0 without a running thread, 1 while
// it runs and 2 when the record was left to it. TRUE means that the thread still runs and will
// free the record, so the caller must not touch it again; FALSE leaves it with the caller. The
// exchange is atomic, so the two sides cannot both become the owner.
BOOL _QN_HandOverTraceRouteTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    uint32_t running = 1;
    return __atomic_compare_exchange_n(&T->TraceHold, &running, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ? TRUE
                                                                                                              : FALSE;
}

// Copies a trace result and leaves out hops that answered no ping. kept moves on after a hop that
// answered: of three hops with the second one silent, the first and third land in slots 0 and 1
// and IpNum is 2. Out has to come zeroed, since an unreachable result returns before IpNum is
// written.
void _QN_TransTraceRouteResult(const QN_PROBE_PROTOCOL_LIST_NODE *T, QN_AGENT_PROBE_TRACE_RESULT *Out)
{
    Out->IsReachable = T->TraceResult.IsReachable;
    if (!Out->IsReachable)
        return;
    const uint32_t pings = std::min<uint32_t>(T->TxTotalPktNum, QN_PROBE_TRACE_RTT_MAX);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(T->TraceResult.IpNum, QN_PROBE_TRACE_HOP_MAX); i++) {
        const QN_AGENT_PROBE_TRACE_PATH &hop = T->TraceResult.Path[i];
        QN_AGENT_PROBE_TRACE_PATH &slot = Out->Path[kept];
        slot.Ip = hop.Ip;
        slot.Ttl = hop.Ttl;
        bool answered = false;
        for (uint32_t j = 0; j < pings; j++) {
            slot.Rtt[j] = hop.Rtt[j];
            answered = answered || hop.Rtt[j] != 0;
        }
        // The slot of a silent hop is cleared and used for the next one. If no other follows, the
        // clearing also leaves no half-filled entry behind the count.
        if (answered)
            kept++;
        else
            memset(&slot, 0, sizeof(slot));
    }
    Out->IpNum = kept;
}

// Fills the trace part of a report from a filtered copy of the result. The copy is on the heap and
// freed at the single exit, so errors below set ret and do not return directly. An unreachable
// target gives a result without hops. To be called with the object list lock held.
QN_ERR_T _QN_FillTraceRouteTaskResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *T, ProbeTaskResult *R)
{
    auto *c = static_cast<QN_AGENT_PROBE_TRACE_RESULT *>(QN_AgentMemZeroAlloc(sizeof(QN_AGENT_PROBE_TRACE_RESULT)));
    if (c == nullptr)
        return -ENOMEM;
    _QN_TransTraceRouteResult(T, c);
    QN_ERR_T ret = 0;
    TraceResult *tr = QnArenaNew<TraceResult>(PMsg, trace_result__init);
    if (tr == nullptr) {
        ret = TooLong();
    } else {
        R->traceresult = tr;
        if (T->TraceConf.TraceDstIp != 0) {
            tr->has_dstip = 1;
            tr->dstip = T->TraceConf.TraceDstIp;
        }
        tr->isreachable = c->IsReachable ? 1 : 0;
        const uint32_t pings = std::min<uint32_t>(T->TxTotalPktNum, QN_PROBE_TRACE_RTT_MAX);
        TraceResultItem **items = c->IpNum > 0 ? QnArenaArray<TraceResultItem *>(PMsg, c->IpNum) : nullptr;
        if (c->IpNum > 0 && items == nullptr) {
            ret = TooLong();
        } else {
            tr->traceresitem = items;
            for (uint32_t i = 0; i < c->IpNum && ret == 0; i++) {
                TraceResultItem *it = QnArenaNew<TraceResultItem>(PMsg, trace_result_item__init);
                // Each hop carries the same number of round trips; one that got no answer is
                // included as 0, so the position still tells which ping it was.
                uint32_t *rtt = pings > 0 ? QnArenaArray<uint32_t>(PMsg, pings) : nullptr;
                if (it == nullptr || (pings > 0 && rtt == nullptr)) {
                    ret = TooLong();
                    break;
                }
                it->ip = c->Path[i].Ip;
                it->has_ttl = 1;
                it->ttl = c->Path[i].Ttl;
                memcpy(rtt, c->Path[i].Rtt, pings * sizeof(uint32_t));
                it->n_rtt = pings;
                it->rtt = rtt;
                items[i] = it;
                // Raised item by item, so the count covers filled entries alone when the arena
                // runs out halfway.
                tr->n_traceresitem = i + 1;
            }
        }
    }
    QN_AgentMemFree(c);
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Traffic emulations: the probe-server protocol and the set-up of a task's job.

namespace {

// Seconds to wait for a read on the control connection, and also the receive time-out of the data
// sockets of UDP and media tasks.
#define QN_PROBE_CTRL_RECV_TIMEOUT_SEC 15
// The code for a server that does not acknowledge in time. It travels up as -257 and ends as 257
// in the task's ErrorCode.
#define QN_PROBE_ACK_TIMEOUT 257
#define QN_PROBE_AV_EXTRA_DURATION_MS 20000

// The six signalling kinds. _QN_SetProbeFdRecvTimeout and _QN_ProbeTaskConfigHandler choose by
// this list, so a new kind has to be added here as well as to the switches over the protocol.
bool IsSignalling(uint32_t P)
{
    return P == QN_PROBE_PROTO_TCP_SIP || P == QN_PROBE_PROTO_UDP_SIP || P == QN_PROBE_PROTO_WEBRTC_TCP ||
           P == QN_PROBE_PROTO_RTSP_TCP || P == QN_PROBE_PROTO_GB28181_TCP || P == QN_PROBE_PROTO_H323_TCP;
}

bool IsAudioVideo(uint32_t P)
{
    return P == QN_PROBE_PROTO_AUDIO || P == QN_PROBE_PROTO_AUDIO_RTP || P == QN_PROBE_PROTO_VIDEO ||
           P == QN_PROBE_PROTO_VIDEO_RTP;
}

// The signalling kinds that run over TCP, which is the list of IsSignalling without UDP SIP. A
// kind that is in neither this list nor the datagram branch of _QN_CreateProbeSocketFd gets no
// socket.
bool IsStreamProtocol(uint32_t P)
{
    return P == QN_PROBE_PROTO_TCP_SIP || P == QN_PROBE_PROTO_WEBRTC_TCP || P == QN_PROBE_PROTO_RTSP_TCP ||
           P == QN_PROBE_PROTO_GB28181_TCP || P == QN_PROBE_PROTO_H323_TCP;
}

// A division that gives 0 for a divisor of 0. Rates that make no sense thus come out as an
// interval or count of 0, which _QN_ProbeTaskConfigHandler refuses, and do not crash on the way.
// The quotient is cut to 32 bits.
uint32_t Div32(uint64_t A, uint64_t B)
{
    return B == 0 ? 0 : static_cast<uint32_t>(A / B);
}

// The interval in microseconds that a bit rate and a packet length give.
uint32_t IntervalUs(uint32_t Bandwidth, uint32_t PktLength)
{
    // First the packets a second, then the gap between them: 64000 bit/s and 160 bytes give 8000 /
    // 160 = 50 packets and 20000 us. Integer division turns slow rates into 0: 8000 bit/s with
    // 1200 bytes are 1000 / 1200 = 0 packets a second, and the interval becomes 0.
    return Div32(1000000u, Div32(Bandwidth / 8u, PktLength));
}

// Sends all Len bytes, a partial send continued where it stopped.
QN_ERR_T SendWhole(QN_SOCKET Fd, const uint8_t *Buf, size_t Len)
{
    size_t off = 0;
    while (off < Len) {
        QN_LEN_ERR_T n = QN_Send(Fd, Buf + off, Len - off, MSG_NOSIGNAL);
        // QN_Send returns the error as a negative number and not through errno. These two mean
        // that nothing was sent this time, so the same piece is tried again from off.
        if (n == -EAGAIN || n == -EINTR)
            continue;
        if (n < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send rx probe task failed(%d:%s)\n", static_cast<int>(-n),
                         strerror(static_cast<int>(-n)));
            return static_cast<QN_ERR_T>(n);
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

// Limits how long a read on the socket blocks. On Linux a time of 0 stands for no limit, so
// callers have to pass a time above 0 to get one.
QN_ERR_T SetRecvTimeout(QN_SOCKET Fd, uint32_t Sec, uint32_t USec)
{
    struct timeval tv = {static_cast<time_t>(Sec), static_cast<suseconds_t>(USec)};
    QN_ERR_T ret = QN_SetSockOpt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set Socket option failed!\n");
    return ret;
}

} // namespace

// Asks the server to create its side of the job. Both headers are converted to network order in
// place: afterwards the caller's copies no longer hold usable numbers, and sending the same ones
// again would convert them twice. The protocol is kept in a local variable, as the switch needs it
// in host order.
QN_ERR_T _QN_ProbeSendRxTaskMsg(QN_SOCKET Fd, QN_AGENT_PROBE_MSG_HEADER *MsgHeader,
                                QN_PROBE_DATA_MSG_HEADER *DataHeader)
{
    MsgHeader->Type = QN_PROBE_DATA_MSG;
    MsgHeader->Command = 0;
    MsgHeader->Length = htons(QN_PROBE_DATA_MSG_LEN);
    DataHeader->Operation = htons(QN_PROBE_CREATE_JOB);
    const uint32_t protocol = DataHeader->Protocol;
    switch (protocol) {
    case QN_PROBE_PROTO_UDP:
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO:
    case QN_PROBE_PROTO_VIDEO_RTP:
        // These four describe what the server has to send, that is the receive side of this task
        // as _QN_ProbeTaskConfigHandler put it in.
        DataHeader->PktLen = htonl(DataHeader->PktLen);
        DataHeader->PktNum = htonl(DataHeader->PktNum);
        DataHeader->PktIntervalSec = htonl(DataHeader->PktIntervalSec);
        DataHeader->PktIntervalUSec = htonl(DataHeader->PktIntervalUSec);
        break;
    case QN_PROBE_PROTO_TCP_SIP:
    case QN_PROBE_PROTO_UDP_SIP:
        // PktNum stays as it is: the server reads a signalling task's count little-endian.
        for (int i = 0; i < QN_PROBE_SIP_MEDIA_MAX; i++) {
            DataHeader->SipInfo.AudioPort[i] = htons(DataHeader->SipInfo.AudioPort[i]);
            DataHeader->SipInfo.VedioPort[i] = htons(DataHeader->SipInfo.VedioPort[i]);
            DataHeader->SipInfo.AppPort[i] = htons(DataHeader->SipInfo.AppPort[i]);
        }
        break;
    case QN_PROBE_PROTO_WEBRTC_TCP:
    case QN_PROBE_PROTO_RTSP_TCP:
    case QN_PROBE_PROTO_GB28181_TCP:
    case QN_PROBE_PROTO_H323_TCP:
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe protocol (%u) invalid\n", protocol);
        return -EINVAL;
    }
    DataHeader->Protocol = htonl(protocol);
    // One block of fixed size: the message header, the data header and zeros for the rest. The
    // acknowledgement is read with the same size, so both ends can tell where a message stops.
    uint8_t msg[QN_PROBE_DATA_MSG_LEN] = {0};
    memcpy(msg, MsgHeader, sizeof(*MsgHeader));
    memcpy(msg + sizeof(*MsgHeader), DataHeader, sizeof(*DataHeader));
    return SendWhole(Fd, msg, sizeof(msg));
}

// Waits for the answer to the job request. It gives 0 with the server's data port in host order,
// -ENODATA when the connection was closed first, -257 when the time-out passed and -EBADMSG for a
// message of another kind. DataPort is written on success alone.
QN_ERR_T _QN_ProbeRecvDataPort(QN_SOCKET Fd, uint16_t *DataPort)
{
    uint8_t msg[QN_PROBE_DATA_MSG_LEN] = {0};
    size_t got = 0;
    // Exactly one acknowledgement, never more: a partial read is continued.
    while (got < sizeof(msg)) {
        QN_LEN_ERR_T n = QN_Recv(Fd, msg + got, sizeof(msg) - got, 0);
        if (n == 0)
            return -ENODATA;
        // A read that runs into the socket's receive time-out fails with EAGAIN. The limit holds
        // for each single read, so an answer that trickles in may take longer in total.
        if (n == -EAGAIN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv probe task ack timeout\n");
            return -QN_PROBE_ACK_TIMEOUT;
        }
        if (n == -EINTR)
            continue;
        if (n < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv probe task ack failed(%d:%s)\n", static_cast<int>(-n),
                         strerror(static_cast<int>(-n)));
            return static_cast<QN_ERR_T>(n);
        }
        got += static_cast<size_t>(n);
    }
    QN_AGENT_PROBE_MSG_HEADER h;
    QN_PROBE_DATA_MSG_HEADER d;
    // Copied into real structures, because the byte buffer need not have their alignment.
    memcpy(&h, msg, sizeof(h));
    memcpy(&d, msg + sizeof(h), sizeof(d));
    if (h.Type != QN_PROBE_DATA_MSG) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv msg is not data msg\n");
        return -EBADMSG;
    }
    if (ntohs(d.Operation) != QN_PROBE_JOB_ACK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "It is not a job ack\n");
        return -EBADMSG;
    }
    *DataPort = ntohs(d.PeerPort);
    return 0;
}

// Writes the cancel message by hand, in the layout that _QN_ProbeSendRxTaskMsg uses: the length at
// byte 2, the operation at byte 4 and zeros elsewhere. The offsets are plain numbers, so a change
// to the header structures has to be followed here.
QN_ERR_T _QN_ProbeSendCancelRxTaskMsg(QN_SOCKET Fd)
{
    uint8_t msg[QN_PROBE_DATA_MSG_LEN] = {0};
    const uint16_t len = htons(QN_PROBE_DATA_MSG_LEN);
    memcpy(msg + 2, &len, 2);
    const uint16_t op = htons(QN_PROBE_CANCEL_JOB);
    memcpy(msg + 4, &op, 2);
    return SendWhole(Fd, msg, sizeof(msg));
}

// Binds the socket to the first free port of the configured source ranges, or to one the system
// picks when there are no ranges or their ports are in use. The control connection and the data
// socket of a task both come through here and search on their own, so they need not end up with
// the same port.
QN_ERR_T _QN_ProbeClientBindPort(struct sockaddr_in *LocalAddr, QN_SOCKET Fd, const FiveTuple *Match)
{
    QN_ERR_T last = 0;
    for (size_t i = 0; Match != nullptr && i < Match->n_srcports; i++) {
        const Range *r = Match->srcports[i];
        if (r == nullptr)
            continue;
        if (r->begin > 65534) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too big port begin %u\n", r->begin);
            return last;
        }
        // A range that begins at 5000 with a length of 3 covers 5000 to 5002; without a length it
        // is the one port.
        const uint16_t begin = static_cast<uint16_t>(r->begin);
        const uint16_t end = r->has_len ? static_cast<uint16_t>(begin + r->len - 1) : begin;
        // The counter is wider than a port number. With 16 bits a range that ends at 65535 would
        // wrap to 0 after its last port and the loop would not end.
        for (uint32_t port = begin; port <= end; port++) {
            LocalAddr->sin_port = htons(static_cast<uint16_t>(port));
            last = QN_Bind(Fd, reinterpret_cast<struct sockaddr *>(LocalAddr), sizeof(*LocalAddr));
            if (last == 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "probe client use port %u\n", port);
                return 0;
            }
            // Only a port in use sends the search on: an address the host does not have fails
            // every port alike, and any port too.
            if (last != -EADDRINUSE) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No available port can be used!(%d:%s)\n", -last, strerror(-last));
                return last;
            }
        }
    }
    // Port 0 lets the system choose a free port. Reached without a source range, or after the
    // ports tried were in use.
    LocalAddr->sin_port = 0;
    QN_ERR_T ret = QN_Bind(Fd, reinterpret_cast<struct sockaddr *>(LocalAddr), sizeof(*LocalAddr));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No available port can be used!(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "probe client use any port\n");
    return 0;
}

// Sets how long a read on the data socket may block. A signalling socket waits for one packet
// interval: 1500000 us become 1 s and 500000 us. UDP and media sockets wait for 15 s.
QN_ERR_T _QN_SetProbeFdRecvTimeout(QN_SOCKET Fd, const ProbeTask *Item)
{
    const uint32_t p = Item->probeprotocol;
    if (p == QN_PROBE_PROTO_UDP || IsAudioVideo(p))
        return SetRecvTimeout(Fd, QN_PROBE_CTRL_RECV_TIMEOUT_SEC, 0);
    if (IsSignalling(p)) {
        const uint32_t us = Item->configure->txpktinterval;
        return SetRecvTimeout(Fd, us / 1000000u, us % 1000000u);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown probe protocol %u!\n", p);
    return -EINVAL;
}

// Opens the data socket of an emulation, bound and with its time-out but not connected, since the
// server's data port is known after the negotiation. *Fd is invalid unless 0 is returned; a socket
// that could not be prepared is closed here and does not reach the task.
QN_ERR_T _QN_CreateProbeSocketFd(const ProbeTask *Item, QN_SOCKET *Fd)
{
    const uint32_t p = Item->probeprotocol;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Probe task protocol is %u\n", p);
    *Fd = QN_INVALID_SOCKET;
    int type;
    if (p == QN_PROBE_PROTO_UDP || p == QN_PROBE_PROTO_UDP_SIP || IsAudioVideo(p)) {
        type = SOCK_DGRAM;
    } else if (IsStreamProtocol(p)) {
        type = SOCK_STREAM;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown probe protocol %u!\n", p);
        return -EINVAL;
    }
    QN_SOCKET s = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(AF_INET, type | SOCK_CLOEXEC, 0, &s);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create socket fd failed (%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((ret = _QN_ProbeClientBindPort(&local, s, Item->match)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe client bind port failed, ret = %d\n", ret);
    } else if ((ret = _QN_SetProbeFdRecvTimeout(s, Item)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set timeout failed! (%d:%s)\n", -ret, strerror(-ret));
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Close fd = %d\n", s);
        QN_SocketClose(s);
        return ret;
    }
    *Fd = s;
    return 0;
}

// Derives the run from the configuration. What this side sends goes into the task, what the server
// is to send goes into D, so tx values end up in T and rx values in D. D is filled in host order;
// the conversion happens when it is sent.
QN_ERR_T _QN_ProbeTaskConfigHandler(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T, QN_PROBE_DATA_MSG_HEADER *D)
{
    const ProbeConfigItem *c = Item->configure;
    const uint32_t p = Item->probeprotocol;
    // Audio and video run 20 s longer than configured.
    uint32_t duration = c->durationtime;
    if (IsAudioVideo(p)) {
        duration += QN_PROBE_AV_EXTRA_DURATION_MS;
        T->ProbeStats.CurrentPrepareNo = 0;
    }
    D->Protocol = p;
    const bool once = Item->frequency == QN_PROBE_DISPOSABLE;
    if (p == QN_PROBE_PROTO_UDP || IsAudioVideo(p)) {
        uint32_t txUs, rxUs;
        if (p == QN_PROBE_PROTO_UDP) {
            txUs = c->txpktinterval;
            rxUs = c->rxpktinterval;
            // A length that is not configured is replaced by the size of a control message, for
            // both directions separately.
            T->TxPktLen = c->has_txpktlength ? c->txpktlength : QN_PROBE_DATA_MSG_LEN;
            D->PktLen = c->has_rxpktlength ? c->rxpktlength : QN_PROBE_DATA_MSG_LEN;
        } else {
            txUs = IntervalUs(c->txbandwidth, c->txpktlength);
            rxUs = IntervalUs(c->rxbandwidth, c->rxpktlength);
            T->TxPktLen = c->txpktlength;
            D->PktLen = c->rxpktlength;
        }
        // A rate that gives no interval would be paced at the timer's floor of 1 ms, on either side.
        if (txUs == 0 || rxUs == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe protocol %u has no packet interval (tx %u us, rx %u us)\n", p, txUs,
                         rxUs);
            return -EINVAL;
        }
        SetTimespecUs(&T->SendPktTime, txUs);
        D->PktIntervalSec = rxUs / 1000000u;
        D->PktIntervalUSec = rxUs % 1000000u;
        if (once) {
            // The duration in milliseconds times 1000 is in microseconds: 10000 ms at 20000 us
            // give 500 packets. The product is computed in 64 bits, as 32 would overflow beyond
            // about 4294 s. The server's count is computed the same way from its own interval.
            T->TxTotalPktNum = Div32(static_cast<uint64_t>(duration) * 1000u, txUs);
            D->PktNum = Div32(static_cast<uint64_t>(duration) * 1000u,
                              static_cast<uint64_t>(D->PktIntervalSec) * 1000000u + D->PktIntervalUSec);
            // A count of 0 means "until cancelled" to both sides: a one-time task would never end.
            if (T->TxTotalPktNum == 0 || D->PktNum == 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "One-time probe of %u ms sends no packet (tx %u, rx %u)\n", duration,
                             T->TxTotalPktNum, D->PktNum);
                return -EINVAL;
            }
        } else {
            // A count of 0 makes _QN_InitProbeTaskTimer create repeating timers, so the task sends
            // until it is stopped.
            T->TxTotalPktNum = 0;
        }
        T->CtrlTime.tv_sec = 1;
        T->CtrlTime.tv_nsec = 0;
        if (p == QN_PROBE_PROTO_AUDIO_RTP || p == QN_PROBE_PROTO_VIDEO_RTP) {
            struct timeval tv;
            QN_ERR_T ret = QN_GetTimeOfDay(&tv);
            if (ret != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_GetTimeOfDay failed.\n");
                return ret;
            }
            // The low 32 bits of the time in microseconds, so streams set up at different moments
            // are unlikely to share an identifier.
            T->RtpConf.Ssrc =
                static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
            // The step of the RTP time stamp from one packet to the next: 20000 us are 50 packets
            // a second, and 90000 / 50 gives 1800.
            T->RtpConf.RtpIncTimeStamp = Div32(90000u, Div32(1000000u, D->PktIntervalUSec));
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "RTP_CONF: Protocol = %u SSRC = 0x%x RTP_INC_TIMESTAMP = %u\n", p,
                         T->RtpConf.Ssrc, T->RtpConf.RtpIncTimeStamp);
        }
        return 0;
    }
    if (IsSignalling(p)) {
        SetTimespecUs(&T->SendPktTime, c->txpktinterval);
        T->TxTotalPktNum = c->txtotalpkt;
        // The result starts out as complete, without address translation or loss.
        // _QN_CheckProbeTaskEnd raises IsPktLoss when the receive side has not finished 10 s after
        // the last packet.
        T->SharedResult.IsComplete = 1;
        T->SharedResult.IsNat = 0;
        T->SharedResult.IsPktLoss = 0;
        QN_ERR_T ret;
        switch (p) {
        case QN_PROBE_PROTO_TCP_SIP:
            ret = QN_GetTcpSipPktInfo(&D->SipInfo);
            break;
        case QN_PROBE_PROTO_UDP_SIP:
            ret = QN_GetUdpSipPktInfo(&D->SipInfo);
            break;
        case QN_PROBE_PROTO_H323_TCP:
            ret = QN_GetH323PktInfo(&D->H323Info);
            break;
        case QN_PROBE_PROTO_WEBRTC_TCP:
            ret = QN_GetWebRtcPktInfo(&D->WebRtcInfo);
            break;
        case QN_PROBE_PROTO_RTSP_TCP:
            ret = QN_GetRtspPktInfo(&D->RtspInfo);
            break;
        // GB28181 is the one kind left: IsSignalling admits six, and the other five have their
        // case above. A seventh kind added there would end up here unnoticed.
        default:
            ret = QN_GetGB28181PktInfo(&D->GB28181Info);
            break;
        }
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get pkt info by protocol %u failed failed(%d:%s)\n", p, -ret,
                         strerror(-ret));
            return ret;
        }
        D->PktNum = T->TxTotalPktNum;
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unknown protocol(%u)\n", p);
    return -EINVAL;
}

// Opens a control connection to the server, sends the job and waits for the port at which the
// server expects the data. The connection is closed in the end, after a success too, as the data
// goes through the task's own socket. DataHeader is in network order afterwards.
QN_ERR_T _QN_NegotiateProbeWitchProbeServer(const ProbeTask *Item, QN_AGENT_PROBE_MSG_HEADER *MsgHeader,
                                            QN_PROBE_DATA_MSG_HEADER *DataHeader, uint32_t ServerIP,
                                            uint16_t ServerPort, uint16_t *DataPort)
{
    QN_SOCKET s = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0, &s);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create socket fd failed (%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    struct sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(ServerIP);
    server.sin_port = htons(ServerPort);
    // One chain of steps: the first failure leaves its code in ret, skips the rest and arrives at
    // the common close below. A new step belongs into the chain, so that the socket is closed for
    // it as well.
    if ((ret = _QN_ProbeClientBindPort(&local, s, Item->match)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe client bind port failed, ret = %d\n", ret);
    } else if ((ret = SetRecvTimeout(s, QN_PROBE_CTRL_RECV_TIMEOUT_SEC, 0)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set timeout failed! (%d:%s)\n", -ret, strerror(-ret));
    } else if ((ret = QN_Connect(s, reinterpret_cast<struct sockaddr *>(&server), sizeof(server))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to connect socket Server! %d %s\n", -ret, strerror(-ret));
    } else if ((ret = _QN_ProbeSendRxTaskMsg(s, MsgHeader, DataHeader)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send rx configuration failed! protocol = %u ret = %d\n", Item->probeprotocol,
                     ret);
    } else if ((ret = _QN_ProbeRecvDataPort(s, DataPort)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv probe server data port failed! protocol = %u ret = %d\n",
                     Item->probeprotocol, ret);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recv probe data port success, data port is %u\n",
                     static_cast<unsigned>(*DataPort));
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Close fd = %d\n", s);
    QN_SocketClose(s);
    return ret;
}

// For a datagram socket this sends nothing: it fixes the peer, so that later sends need no address
// and packets from elsewhere are not delivered. For a stream socket it makes the connection and
// may block while doing so.
QN_ERR_T _QN_ConnectProbeServer(QN_SOCKET Fd, uint32_t ServerIp, uint16_t DataPort)
{
    struct sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(ServerIp);
    server.sin_port = htons(DataPort);
    QN_ERR_T ret = QN_Connect(Fd, reinterpret_cast<struct sockaddr *>(&server), sizeof(server));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connect server failed (%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "connect server Success!\n");
    return 0;
}

// Sets up an emulation: data socket, configuration, negotiation, connection, and the timers at the
// end. A failure returns with the socket still in T->Fd, which _QN_CreateProbeTask closes. The
// negotiation can block for 15 s on a single read; when the message worker calls this it holds the
// work lock meanwhile, and a stop has to wait.
QN_ERR_T _QN_CreateProbeTaskWithServer(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_AGENT_PROBE_MSG_HEADER msgHeader;
    QN_PROBE_DATA_MSG_HEADER dataHeader;
    // Zeroed as a whole, including bytes no field covers, because the structures are sent as they
    // lie in memory.
    memset(&msgHeader, 0, sizeof(msgHeader));
    memset(&dataHeader, 0, sizeof(dataHeader));
    QN_ERR_T ret = _QN_CreateProbeSocketFd(Item, &T->Fd);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create probe socket fd failed! protocol = %u ret = %d\n", Item->probeprotocol,
                     ret);
        return ret;
    }
    const FiveTuple *m = Item->match;
    // Read without a test: CheckEmulation has let the task through with exactly one address and
    // one port range, neither of them null.
    const uint32_t serverIp = m->dstips[0]->ip;
    const uint16_t serverPort = static_cast<uint16_t>(m->dstports[0]->begin);
    char text[16] = {0};
    (void)QN_IPNum2IPStr(serverIp, 0, text, sizeof(text));
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Create probe socket fd success, server ip is %x %s,server port is %u\n", serverIp,
                 text, static_cast<unsigned>(serverPort));
    if ((ret = _QN_ProbeTaskConfigHandler(Item, T, &dataHeader)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get configuration failed! protocol = %u ret = %d\n", Item->probeprotocol,
                     ret);
        return ret;
    }
    uint16_t dataPort = 0;
    if ((ret = _QN_NegotiateProbeWitchProbeServer(Item, &msgHeader, &dataHeader, serverIp, serverPort, &dataPort)) !=
        0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "negotiate probe task with probe server failed, ret = %d\n", ret);
        return ret;
    }
    if ((ret = _QN_ConnectProbeServer(T->Fd, serverIp, dataPort)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connect probe server failed! protocol = %u ret = %d\n", Item->probeprotocol,
                     ret);
        return ret;
    }
    // From here on the task names the negotiated data port; the configured port was that of the
    // control connection.
    T->DstIp = serverIp;
    T->DstPort = dataPort;
    // Created after the steps that talk to the server, so a failure in one of those has no timers
    // to take down.
    if ((ret = _QN_InitProbeTaskTimer(T)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init probe task timer failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}
