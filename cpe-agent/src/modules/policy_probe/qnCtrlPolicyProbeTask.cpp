/*
 * Drives the probe rounds. A thread runs a pass every 200 ms that moves the status from READY to
 * RUNNING to COMPLETE and back. Starting a round counts up the round number, rebuilds the task
 * records of each usable entry and hands the tasks to the probe engine, whose results come back
 * through the callback and are matched by the key copied into each task. A round ends when the
 * finished entries reach the total or its deadline passes, and then the report goes out. Task
 * records change only under their slot's write lock; the counters shared with the callback are
 * atomic.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

// Moved by the pass and read by the result callback, which drops results outside RUNNING.
std::atomic<int> s_PolicyProbeStatus{POLICY_PROBE_ENTRY_STATUS_READY};
// In seconds; its users multiply by 1000.
std::atomic<uint32_t> s_PolicyProbeInterval{10};
// Serves twice, in monotonic milliseconds: the earliest start of the next round and the deadline
// of the running one.
std::atomic<QN_TIME_T> s_NextTaskBeginTime{0};
std::atomic<uint32_t> s_PolicyProbeTotalEntryNum{0};
std::atomic<uint32_t> s_PolicyProbeCompleteEntryNum{0};
std::atomic<uint32_t> s_PolicyProbeTaskRound{0};
// Wraps from 65535 to 0. Results are matched by the task key and not by this id, so a repeated
// value does no harm to the matching.
uint16_t s_PolicyProbeTaskId = 0;
const uint32_t s_PolicyProbeIcmpPktNum = 50;
const uint32_t s_PolicyProbeTcpingPktNum = 10;
// With the size below, source ports run from 52000 to 59999.
const uint16_t s_PolicyProbeTaskSrcPortBegin = 52000;
const uint16_t s_PolicyProbeTaskSrcPortRangeSize = 8000;
// The next values are kept wider than 16 bits: a block that ends at 65535 would otherwise wrap
// its next value to 0 and hand out values outside the block.
uint32_t s_PolicyProbeTaskSrcPort = 52000;
uint16_t s_PolicyProbeTaskEchoIdBegin = 1;
uint16_t s_PolicyProbeTaskEchoIdRangeSize = 1024;
uint32_t s_PolicyProbeTaskEchoId = 1;
QN_PLATFORM_THREAD_T s_PolicyProbeTask = {0, TRUE};

// Hands out Num consecutive values from the range that starts at Begin and returns the first. A
// block is never split: with Begin 52000, Size 8000 and Next at 59990, a request for 20 would
// reach 60010, so it gets 52000 and Next becomes 52020, leaving the last ten values unused this
// time. Num must be at most Size.
uint16_t Assign(uint16_t Begin, uint16_t Size, uint32_t *Next, uint32_t Num)
{
    // An exact fit still passes: 59980 plus 20 equals the end 60000, which is not greater.
    if (*Next + Num > static_cast<uint32_t>(Begin) + Size) {
        *Next = static_cast<uint32_t>(Begin) + Num;
        return Begin;
    }
    uint16_t out = static_cast<uint16_t>(*Next);
    *Next += Num;
    return out;
}

// Zero marks a target without a usable address. A domain target looks like this before its first
// answer and again after its third failure in a row, when the resolver clears the record.
bool AddrIsZero(const QN_IP_TYPE_ADDR &A)
{
    for (uint32_t w : A.Addr.All)
        if (w != 0)
            return false;
    return true;
}

// IPv4 addresses are kept in network byte order and the engine task takes them in host order; IPv6
// bytes are copied unchanged. Whatever is not marked IPv6 is treated as IPv4.
void FillDst(QN_POLICY_PROBE_ENGINE_TASK *T, const QN_IP_TYPE_ADDR &A)
{
    if (A.AddrType == QN_IN_ADDR_TYPE_IPV6) {
        T->IsIpv6 = TRUE;
        T->DstType = POLICY_PROBE_DST_TYPE_IP_V6;
        T->DstIpv6 = A.Addr.In6;
    } else {
        T->IsIpv6 = FALSE;
        T->DstType = POLICY_PROBE_DST_TYPE_IP_V4;
        T->DstIpv4 = ntohl(A.Addr.Ip);
    }
}

// Spreads the packets over the task time and leaves one packet time-out at the end for the last
// reply. With 8000 ms for the task, 1000 ms per packet and 50 packets, the gap is 140 ms. A task
// time no longer than the packet time-out gives 0, which also keeps the unsigned subtraction from
// wrapping.
uint32_t PktInterval(uint32_t TimeOutMs, uint32_t PktNum)
{
    uint32_t pkt = QN_PolicyProbeEngineHooks()->PktTimeoutMs;
    return TimeOutMs > pkt ? (TimeOutMs - pkt) / PktNum : 0;
}

void KeyDump(const POLICY_PROBE_TASK_KEY &K)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "CustomerId: %u, PolicyId: %u, Round: %u, OutputIndex: %u, ProtocolIndex: %u, TargetIndex: %u",
                 K.CustomerId, K.PolicyId, K.Round, K.OutputIndex, K.ProtocolIndex, K.TargetIndex);
}

void *QN_PolicyProbeTaskThread(void *)
{
    while (!QN_ThreadShouldStop(s_PolicyProbeTask)) {
        QNCtrl_PolicyProbeTaskPass(QNCtrl_PolicyProbeNowMs());
        usleep(200 * 1000);
    }
    return nullptr;
}

} // namespace

// TaskTimeOutMs must be set before this call, since the packet gap is derived from it. On -EINVAL
// the scheduler books the task as failed and does not hand it to the engine.
int QNCtrl_PolicyProbeFillIcmpTaskConf(QN_POLICY_PROBE_ENGINE_TASK *T, const POLICY_PROBE_TASK_PER_TARGET &Task)
{
    if (AddrIsZero(Task.ProbeTarget.IpAddr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Target addr is zero");
        return -EINVAL;
    }
    FillDst(T, Task.ProbeTarget.IpAddr);
    T->DstPort = 0;
    T->PktNum = s_PolicyProbeIcmpPktNum;
    T->PktIntervalMs = PktInterval(T->TaskTimeOutMs, T->PktNum);
    T->EchoId = Task.EchoId;
    return 0;
}

int QNCtrl_PolicyProbeFillTcpPingTaskConf(QN_POLICY_PROBE_ENGINE_TASK *T, const POLICY_PROBE_TASK_PER_TARGET &Task)
{
    if (AddrIsZero(Task.ProbeTarget.IpAddr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Target addr is zero");
        return -EINVAL;
    }
    FillDst(T, Task.ProbeTarget.IpAddr);
    // Without a configured port the ping goes to port 80.
    T->DstPort = Task.DstPort != 0 ? Task.DstPort : 80;
    T->PktNum = s_PolicyProbeTcpingPktNum;
    T->PktIntervalMs = PktInterval(T->TaskTimeOutMs, T->PktNum);
    return 0;
}

int QNCtrl_PolicyProbeFillHttpTaskConf(QN_POLICY_PROBE_ENGINE_TASK *T, const POLICY_PROBE_TASK_PER_TARGET &Task)
{
    const QN_IP_TYPE_ADDR &a = Task.ProbeTarget.IpAddr;
    if (AddrIsZero(a)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Target addr is zero");
        return -EINVAL;
    }
    // A domain target carries both its name and the address already resolved for this output; an
    // IP target needs only the address.
    if (Task.ProbeTarget.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN) {
        T->IsIpv6 = a.AddrType == QN_IN_ADDR_TYPE_IPV6;
        T->DstType = T->IsIpv6 ? POLICY_PROBE_DST_TYPE_DOMAIN_V6 : POLICY_PROBE_DST_TYPE_DOMAIN_V4;
        // The last byte is left alone: the scheduler zeroed the task beforehand, so the name stays
        // terminated even when it fills the field.
        memcpy(T->Domain, Task.ProbeTarget.Domain, sizeof(T->Domain) - 1);
        // This is a copy, so turning its IPv4 address to host order below leaves the task record
        // in network order.
        T->ParsedIp = a;
        if (!T->IsIpv6)
            T->ParsedIp.Addr.Ip = ntohl(a.Addr.Ip);
    } else {
        FillDst(T, a);
    }
    // The default port depends on Protocol, which therefore has to be filled in before this call.
    T->DstPort = Task.DstPort != 0 ? Task.DstPort : (T->Protocol == POLICY_PROBE_PROTO_HTTPS ? 443 : 80);
    T->CtrlTimeoutMs = T->TaskTimeOutMs;
    return 0;
}

// Monotonic time keeps round deadlines unaffected when the wall clock is set. For example, 12 s
// and 345678901 ns become 12345.
QN_TIME_T QNCtrl_PolicyProbeNowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<QN_TIME_T>(ts.tv_sec) * 1000u + static_cast<QN_TIME_T>(ts.tv_nsec / 1000000);
}

uint16_t QNCtrl_PolicyProbeTaskEchoIdBeginGet(void)
{
    return s_PolicyProbeTaskEchoIdBegin;
}
void QNCtrl_PolicyProbeTaskEchoIdBeginSet(uint16_t EchoId)
{
    // The cursor moves along with the start; left behind, it could hand out ids outside the new
    // range.
    s_PolicyProbeTaskEchoIdBegin = EchoId;
    s_PolicyProbeTaskEchoId = EchoId;
}
void QNCtrl_PolicyProbeTaskEchoIdRangeSizeSet(uint16_t Size)
{
    // The cursor stays where it is; if it no longer fits the new size, the next assignment starts
    // again at the beginning.
    s_PolicyProbeTaskEchoIdRangeSize = Size;
}
POLICY_PROBE_ENTRY_STATUS QNCtrl_PolicyProbeStatusGet(void)
{
    return static_cast<POLICY_PROBE_ENTRY_STATUS>(s_PolicyProbeStatus.load());
}
QN_TIME_T QNCtrl_PolicyProbeNextTaskBeginTimeGet(void)
{
    return s_NextTaskBeginTime.load();
}
uint32_t QNCtrl_PolicyProbeIntervalGet(void)
{
    return s_PolicyProbeInterval.load();
}
void QNCtrl_PolicyProbeIntervalSet(uint32_t Interval)
{
    s_PolicyProbeInterval = Interval;
}
void QNCtrl_PolicyProbeCompleteEntryNumReset(void)
{
    s_PolicyProbeCompleteEntryNum = 0;
}
uint32_t QNCtrl_PolicyProbeCompleteEntryNumGet(void)
{
    return s_PolicyProbeCompleteEntryNum.load();
}
void QNCtrl_PolicyProbeCompleteEntryNumInc(void)
{
    ++s_PolicyProbeCompleteEntryNum;
}
void QNCtrl_PolicyProbeTotalEntryNumSet(uint32_t Num)
{
    s_PolicyProbeTotalEntryNum = Num;
}
uint32_t QNCtrl_PolicyProbeTotalEntryNumGet(void)
{
    return s_PolicyProbeTotalEntryNum.load();
}
uint32_t QNCtrl_PolicyProbeTaskRoundInc(void)
{
    return ++s_PolicyProbeTaskRound;
}
uint32_t QNCtrl_PolicyProbeTaskRoundGet(void)
{
    return s_PolicyProbeTaskRound.load();
}
// Holds at once when a round scheduled no entry, as 0 equals 0. The comparison means something
// only after the start has stored the total, which is why the pass asks on a later turn.
BOOL QNCtrl_PolicyProbeIsPorbeComplete(void)
{
    return QNCtrl_PolicyProbeCompleteEntryNumGet() == QNCtrl_PolicyProbeTotalEntryNumGet();
}

uint16_t QNCtrl_PolicyProbeTaskAssignEchoIds(uint32_t Num)
{
    return Assign(s_PolicyProbeTaskEchoIdBegin, s_PolicyProbeTaskEchoIdRangeSize, &s_PolicyProbeTaskEchoId, Num);
}

uint16_t QNCtrl_PolicyProbeTaskAssignPorts(uint32_t Num)
{
    return Assign(s_PolicyProbeTaskSrcPortBegin, s_PolicyProbeTaskSrcPortRangeSize, &s_PolicyProbeTaskSrcPort, Num);
}

// Interval, round number and task id are kept. Because the round number goes on counting, a result
// from before the reset does not match a round started after it.
void QNCtrl_PolicyProbeTaskStateReset(void)
{
    s_PolicyProbeStatus = POLICY_PROBE_ENTRY_STATUS_READY;
    s_NextTaskBeginTime = 0;
    s_PolicyProbeTotalEntryNum = 0;
    s_PolicyProbeCompleteEntryNum = 0;
    s_PolicyProbeTaskSrcPort = s_PolicyProbeTaskSrcPortBegin;
    s_PolicyProbeTaskEchoIdBegin = 1;
    s_PolicyProbeTaskEchoIdRangeSize = 1024;
    s_PolicyProbeTaskEchoId = 1;
}

BOOL QNCtrl_PolicyProbeIsOutputUp(const QN_CONF_RULE_ACTION_OUTPUT *Output, uint32_t VpnId)
{
    QN_CONF_DP_IF_KEY key;
    // The key is passed on as raw bytes with its full size, so padding is cleared too.
    memset(&key, 0, sizeof(key));
    key.VpnId = VpnId;
    key.DpIfType = Output->Type;
    key.DpIfId = Output->Id;
    uint8_t status = 0;
    int rc =
        QN_ImcConfGet(QN_IMC_MOD_DP_IF, QN_CONF_DP_IF_OP_TYPE_GET_STATUS, &key, sizeof(key), &status, sizeof(status));
    // A failed status query counts as up: the output is still probed, and the probe's own outcome
    // then decides what is reported.
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "imc get if statue failed, ret: %d", rc);
        return TRUE;
    }
    if (status != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "ifStatus: %u, VpnId: %u, IfType: %u, IfId: %u", status, VpnId, Output->Type,
                     Output->Id);
    // Status 0 means up, any other value down.
    return status == 0 ? TRUE : FALSE;
}

// Prepares entries between rounds, on each pass in READY and not only when a round is due, so
// changes are picked up while the interval is still running.
void QNCtrl_PolicyProbeTableReadyCheck(void)
{
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            // The start and the domain resolver both pass over an entry while this flag is set.
            if (e->IsNeedUpdateAu)
                QNCtrl_PolicyProbeEntryUpdateAu_NL(e);
            if (e->IsUpdateOutput) {
                // Results are kept by output index, so after a change of outputs an old average
                // could be continued for a different output. Current and smoothed figures
                // therefore start from zero.
                for (uint32_t o = 0; o < e->Task.OutputNum && o < POLICY_PROBE_OUTPUT_MAX; ++o) {
                    memset(&e->Task.PerOutputTask[o].CurResult, 0, sizeof(POLICY_PROBE_TASK_RESULT));
                    memset(&e->Task.PerOutputTask[o].SmoothResult, 0, sizeof(POLICY_PROBE_TASK_RESULT));
                }
                e->IsUpdateOutput = 0;
                // Asks the resolver to empty the addresses, which are kept per output as well.
                // Until it has done so and cleared the flag, rounds leave the entry out of the
                // report.
                e->IsNeedResetAddr = 1;
            }
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
}

// Rebuilds the entry's task records for a new round from its present outputs, protocols and
// targets: totals first, then one block of echo ids and one of source ports per output, then the
// tasks, which take their share of these blocks in order. The caller holds the slot's write lock.
void QNCtrl_PolicyProbeEntryTaskReset_NL(POLICY_PROBE_ENTRY *Entry)
{
    POLICY_PROBE_TASK &t = Entry->Task;
    const QN_CONF_ACS_PROBE &p = Entry->Probe;
    t.OutputNum = Entry->OutputNum;
    t.TaskNum = 0;
    t.TaskCompleteNum = 0;
    uint32_t protos = p.ProtocolNum < POLICY_PROBE_PROTOCOL_MAX ? p.ProtocolNum : POLICY_PROBE_PROTOCOL_MAX;
    uint32_t targets = p.TargetNum < POLICY_PROBE_TARGET_MAX ? p.TargetNum : POLICY_PROBE_TARGET_MAX;
    Entry->IsSkipReport = !(Entry->OutputNum > 0 && protos > 0 && targets > 0 && !Entry->IsNeedResetAddr);
    for (uint32_t i = 0; i < t.OutputNum && i < POLICY_PROBE_OUTPUT_MAX; ++i) {
        POLICY_PROBE_TASK_PER_OUTPUT &o = t.PerOutputTask[i];
        o.Output = Entry->OutputArray[i];
        o.ProtocolNum = static_cast<uint8_t>(protos);
        o.TargetNum = static_cast<uint8_t>(targets);
        // Each protocol is tried on each target: 2 protocols and 3 targets give 6 tasks per
        // output, and with 2 outputs the entry's total is 12.
        o.TaskNum = static_cast<uint16_t>(protos * targets);
        o.TaskCompleteNum = 0;
        t.TaskNum = static_cast<uint16_t>(t.TaskNum + o.TaskNum);
        // One port unit is ten ports: an HTTP or HTTPS task takes one, a TCP ping two. These
        // weights must agree with the steps of 10 and 20 in the task loop below, or tasks would
        // run past the output's block.
        uint32_t portUnits = 0, echoUnits = 0;
        for (uint32_t j = 0; j < protos; ++j) {
            uint32_t pr = p.Protocol[j];
            if (pr == POLICY_PROBE_PROTO_HTTP || pr == POLICY_PROBE_PROTO_HTTPS)
                portUnits += 1;
            else if (pr == POLICY_PROBE_PROTO_TCP_PING)
                portUnits += 2;
            else if (pr == POLICY_PROBE_PROTO_ICMP_PING)
                echoUnits += 1;
        }
        o.LowerEchoId = o.UpperEchoId = 0;
        if (echoUnits != 0) {
            // One id per ICMP task: with 2 targets and the cursor at 1, the output gets ids 1 and
            // 2.
            uint32_t n = targets * echoUnits;
            o.LowerEchoId = QNCtrl_PolicyProbeTaskAssignEchoIds(n);
            o.UpperEchoId = static_cast<uint16_t>(o.LowerEchoId + n - 1);
        }
        o.LowerSrcPort = o.UpperSrcPort = 0;
        if (portUnits != 0) {
            // HTTP and TCP ping on 2 targets need 3 * 2 * 10 = 60 ports, for example 52000 to
            // 52059. The loop below then gives the HTTP tasks 52000-52009 and 52010-52019, and the
            // pings 52020-52039 and 52040-52059.
            uint32_t n = portUnits * targets * 10;
            o.LowerSrcPort = QNCtrl_PolicyProbeTaskAssignPorts(n);
            o.UpperSrcPort = static_cast<uint16_t>(o.LowerSrcPort + n - 1);
        }
        uint16_t nextEcho = o.LowerEchoId;
        uint16_t nextPort = o.LowerSrcPort;
        for (uint32_t j = 0; j < protos; ++j) {
            for (uint32_t k = 0; k < targets; ++k) {
                POLICY_PROBE_TASK_PER_TARGET &tk = o.Task[j][k];
                tk.TaskId = s_PolicyProbeTaskId++;
                tk.Status = POLICY_PROBE_TASK_STATUS_READY;
                // The cleared error code matters later: a task that ends without an engine result
                // keeps 0, which the report turns into output down.
                memset(&tk.Result, 0, sizeof(tk.Result));
                tk.ProbeProtocol = p.Protocol[j];
                memset(&tk.ProbeTarget, 0, sizeof(tk.ProbeTarget));
                tk.ProbeTarget.Type = p.Target[k].Type;
                if (p.Target[k].Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN) {
                    memcpy(tk.ProbeTarget.Domain, p.Target[k].Domain, sizeof(tk.ProbeTarget.Domain) - 1);
                    // Taken per output, because the resolver looks a domain up separately through
                    // each one. An unresolved domain leaves a zero address here, which the fill
                    // functions refuse.
                    tk.ProbeTarget.IpAddr = Entry->Addr.TargetAddr[i][k].Addr;
                } else if (p.Target[k].Type == QN_CONF_ACS_PROBE_TARGET_TYPE_IP) {
                    tk.ProbeTarget.IpAddr = p.Target[k].Ip;
                }
                tk.EchoId = 0;
                tk.SrcPortStart = tk.SrcPortEnd = 0;
                if (tk.ProbeProtocol == POLICY_PROBE_PROTO_ICMP_PING) {
                    tk.EchoId = nextEcho++;
                } else if (tk.ProbeProtocol == POLICY_PROBE_PROTO_TCP_PING) {
                    tk.SrcPortStart = nextPort;
                    tk.SrcPortEnd = static_cast<uint16_t>(nextPort + 19);
                    nextPort = static_cast<uint16_t>(nextPort + 20);
                } else if (tk.ProbeProtocol == POLICY_PROBE_PROTO_HTTP ||
                           tk.ProbeProtocol == POLICY_PROBE_PROTO_HTTPS) {
                    tk.SrcPortStart = nextPort;
                    tk.SrcPortEnd = static_cast<uint16_t>(nextPort + 9);
                    nextPort = static_cast<uint16_t>(nextPort + 10);
                }
            }
        }
    }
}

// Hands the entry's tasks to the engine. A task that cannot be started is counted as complete on
// the spot, since no result will arrive for it and the round would otherwise wait for its
// deadline. The caller holds the slot's write lock and has just reset the tasks.
int QNCtrl_PolicyProbeTaskSchedule_NL(POLICY_PROBE_ENTRY *Entry)
{
    POLICY_PROBE_TASK_KEY key;
    memset(&key, 0, sizeof(key));
    key.CustomerId = Entry->CustomerId;
    key.PolicyId = Entry->PolicyId;
    // Stamps the tasks with their round so that a late answer can be told from one of the current
    // round.
    key.Round = QNCtrl_PolicyProbeTaskRoundGet();
    POLICY_PROBE_TASK &t = Entry->Task;
    int rc = 0;
    const uint32_t interval = QNCtrl_PolicyProbeIntervalGet();
    for (uint32_t i = 0; i < t.OutputNum && i < POLICY_PROBE_OUTPUT_MAX; ++i) {
        POLICY_PROBE_TASK_PER_OUTPUT &o = t.PerOutputTask[i];
        // The tasks of a down output are all booked as failed and finished without reaching the
        // engine.
        if (!QNCtrl_PolicyProbeIsOutputUp(&o.Output, Entry->VpnId)) {
            o.CurResult.ErrCode = POLICY_PROBE_TASK_ERRCODE_OUTPUT_DOWN;
            o.SmoothResult.ErrCode = POLICY_PROBE_TASK_ERRCODE_OUTPUT_DOWN;
            o.TaskCompleteNum = o.TaskNum;
            t.TaskCompleteNum = static_cast<uint16_t>(t.TaskCompleteNum + o.TaskNum);
            for (uint32_t j = 0; j < o.ProtocolNum; ++j)
                for (uint32_t k = 0; k < o.TargetNum; ++k)
                    o.Task[j][k].Status = POLICY_PROBE_TASK_STATUS_FAILED;
            continue;
        }
        for (uint32_t j = 0; j < o.ProtocolNum; ++j) {
            for (uint32_t k = 0; k < o.TargetNum; ++k) {
                POLICY_PROBE_TASK_PER_TARGET &tk = o.Task[j][k];
                key.OutputIndex = static_cast<uint8_t>(i);
                key.ProtocolIndex = static_cast<uint8_t>(j);
                key.TargetIndex = static_cast<uint8_t>(k);
                uint32_t pr = tk.ProbeProtocol;
                if (pr != POLICY_PROBE_PROTO_HTTP && pr != POLICY_PROBE_PROTO_HTTPS &&
                    pr != POLICY_PROBE_PROTO_ICMP_PING && pr != POLICY_PROBE_PROTO_TCP_PING) {
                    tk.Status = POLICY_PROBE_TASK_STATUS_FAILED;
                    ++o.TaskCompleteNum;
                    ++t.TaskCompleteNum;
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QNCtrl_PolicyProbeTaskConfAlloc failed");
                    continue;
                }
                if (Entry->Probe.DstPort != 0)
                    tk.DstPort = Entry->Probe.DstPort;
                QN_POLICY_PROBE_ENGINE_TASK conf;
                memset(&conf, 0, sizeof(conf));
                // The key travels by value and the callback copies it back out. No pointer to the
                // entry is handed over, so the entry may be gone by the time the result arrives.
                memcpy(conf.TaskKey, &key, sizeof(key));
                conf.TaskId = tk.TaskId;
                conf.Protocol = pr;
                conf.VpnId = Entry->VpnId;
                conf.SrcPortStart = tk.SrcPortStart;
                conf.SrcPortEnd = tk.SrcPortEnd;
                // Ends the tasks 2 s before the round's deadline, so their results can still come
                // in: an interval of 10 s gives 8000 ms. The interval must be at least 2 s, or the
                // unsigned subtraction would wrap.
                conf.TaskTimeOutMs = interval * 1000u - 2000u;
                if (pr == POLICY_PROBE_PROTO_ICMP_PING)
                    rc = QNCtrl_PolicyProbeFillIcmpTaskConf(&conf, tk);
                else if (pr == POLICY_PROBE_PROTO_TCP_PING)
                    rc = QNCtrl_PolicyProbeFillTcpPingTaskConf(&conf, tk);
                else
                    rc = QNCtrl_PolicyProbeFillHttpTaskConf(&conf, tk);
                if (rc != 0) {
                    tk.Status = POLICY_PROBE_TASK_STATUS_FAILED;
                    ++o.TaskCompleteNum;
                    ++t.TaskCompleteNum;
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "fill task conf failed, ret:%d", rc);
                    continue;
                }
                // The slot is still locked by the caller. A result delivered from another thread
                // has to wait for that lock and so finds the status set below, not the old one.
                rc = QN_PolicyProbeEngineHooks()->AddTask(&conf, QNCtrl_PolicyProbeTaskCallback);
                if (rc != 0) {
                    tk.Status = POLICY_PROBE_TASK_STATUS_FAILED;
                    ++o.TaskCompleteNum;
                    ++t.TaskCompleteNum;
                } else {
                    tk.Status = POLICY_PROBE_TASK_STATUS_RUNNING;
                }
                KeyDump(key);
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Add probe task ret: %d", rc);
            }
        }
    }
    // Covers an entry with nothing left to wait for, including one without tasks. Otherwise the
    // last result or the time-out does this counting, so the entry is counted once per round.
    if (t.TaskCompleteNum == t.TaskNum)
        QNCtrl_PolicyProbeCompleteEntryNumInc();
    return rc;
}

void QNCtrl_PolicyProbeStart(void)
{
    // The round number goes up before any slot is touched. A result that still waits for a slot
    // lock then sees the new number and cannot complete a freshly reset task.
    QNCtrl_PolicyProbeTaskRoundInc();
    // Must come before the scheduling, which may already count entries as complete.
    QNCtrl_PolicyProbeCompleteEntryNumReset();
    uint32_t scheduled = 0;
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            // Entries passed over here are not in the total either, so the round does not wait for
            // them.
            if (e->IsNeedDelete || e->IsNeedUpdateAu)
                continue;
            QNCtrl_PolicyProbeEntryTaskReset_NL(e);
            // Comes after the reset, which fills in the task's outputs, and before the first probe
            // of the entry is sent.
            for (uint32_t o = 0; o < e->Task.OutputNum; ++o)
                QNCtrl_PolicyProbeOutputDpConfig_NL(e, o);
            QNCtrl_PolicyProbeTaskSchedule_NL(e);
            ++scheduled;
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
    // Known only at the end of the walk. The pass compares it on the same thread after this
    // function has returned, so a half-built total is never compared.
    QNCtrl_PolicyProbeTotalEntryNumSet(scheduled);
}

void QNCtrl_PolicyProbeTableTimeOut(void)
{
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            POLICY_PROBE_TASK &t = e->Task;
            // A finished entry has already been counted; going on would count it a second time at
            // the check below.
            if (t.TaskCompleteNum >= t.TaskNum)
                continue;
            for (uint32_t o = 0; o < t.OutputNum && o < POLICY_PROBE_OUTPUT_MAX; ++o) {
                POLICY_PROBE_TASK_PER_OUTPUT &po = t.PerOutputTask[o];
                for (uint32_t j = 0; j < po.ProtocolNum; ++j)
                    for (uint32_t k = 0; k < po.TargetNum; ++k)
                        if (po.Task[j][k].Status == POLICY_PROBE_TASK_STATUS_RUNNING) {
                            // Leaving RUNNING also shuts out a result that arrives later. The
                            // error code stays 0, so the report shows output down.
                            po.Task[j][k].Status = POLICY_PROBE_TASK_STATUS_TIMEOUT;
                            ++po.TaskCompleteNum;
                            ++t.TaskCompleteNum;
                        }
            }
            if (t.TaskCompleteNum == t.TaskNum)
                QNCtrl_PolicyProbeCompleteEntryNumInc();
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
}

// Makes at most one step from READY or RUNNING, chosen by the status read at the top; the check at
// the end reads it anew, so a round that completes is reported in the same pass.
void QNCtrl_PolicyProbeTaskPass(QN_TIME_T Now)
{
    int st = s_PolicyProbeStatus.load();
    if (st == POLICY_PROBE_ENTRY_STATUS_READY && QNCtrl_PolicyProbeEntryNumGet() != 0) {
        QNCtrl_PolicyProbeTableReadyCheck();
        if (Now >= s_NextTaskBeginTime.load()) {
            // Set before the start, because results may arrive while later entries are still being
            // scheduled and the callback accepts them only in RUNNING.
            s_PolicyProbeStatus = POLICY_PROBE_ENTRY_STATUS_RUNNING;
            // Counted from the start of this round and not from its end: with 10 s, a round begun
            // at 5000 that finishes at 7000 is followed by the next at 15000.
            s_NextTaskBeginTime = Now + static_cast<QN_TIME_T>(QNCtrl_PolicyProbeIntervalGet()) * 1000u;
            QNCtrl_PolicyProbeStart();
        }
    } else if (st == POLICY_PROBE_ENTRY_STATUS_RUNNING) {
        // Asked before the deadline, so a round that is complete never goes through the time-out
        // walk.
        if (QNCtrl_PolicyProbeIsPorbeComplete()) {
            s_PolicyProbeStatus = POLICY_PROBE_ENTRY_STATUS_COMPLETE;
        } else if (Now >= s_NextTaskBeginTime.load()) {
            QNCtrl_PolicyProbeTableTimeOut();
            s_PolicyProbeStatus = POLICY_PROBE_ENTRY_STATUS_COMPLETE;
        }
    }
    if (s_PolicyProbeStatus.load() == POLICY_PROBE_ENTRY_STATUS_COMPLETE) {
        // The report runs before the status returns to READY, so no new round resets the results
        // while they are being read.
        QNCtrl_PolicyProbeReport();
        s_PolicyProbeStatus = POLICY_PROBE_ENTRY_STATUS_READY;
    }
}

int QNCtrl_PolicyProbeTaskInit(void)
{
    // Cleared before the thread runs, as its loop asks this structure whether to stop. A failed
    // start sets it back.
    s_PolicyProbeTask.IsStop = FALSE;
    int rc = QN_ThreadRun(&s_PolicyProbeTask, nullptr, QN_PolicyProbeTaskThread, nullptr, "pol_pb_task");
    if (rc != 0)
        s_PolicyProbeTask.IsStop = TRUE;
    return rc;
}

void QNCtrl_PolicyProbeTaskExit(void)
{
    // A zero Tid means no thread to join, which makes a repeated call harmless.
    if (s_PolicyProbeTask.Tid == 0)
        return;
    QN_ThreadSetStop(&s_PolicyProbeTask);
    // Waits for the pass in progress and the sleep after it, up to 200 ms. The Tid is cleared only
    // after the join.
    pthread_join(s_PolicyProbeTask.Tid, nullptr);
    s_PolicyProbeTask.Tid = 0;
}

void QNCtrl_PolicyProbeTaskCallback(const QN_POLICY_PROBE_ENGINE_RESULT *Result)
{
    if (Result == nullptr)
        return;
    POLICY_PROBE_TASK_KEY key;
    memcpy(&key, Result->TaskKey, sizeof(key));
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Result.ErrCode: %u", Result->ErrCode);
    KeyDump(key);
    // A first check without the lock that drops stale results cheaply; the one that counts is made
    // again under the slot lock.
    if (QNCtrl_PolicyProbeStatusGet() == POLICY_PROBE_ENTRY_STATUS_RUNNING &&
        key.Round == QNCtrl_PolicyProbeTaskRoundGet())
        QNCtrl_PolicyProbeTableUpdateResult(Result);
}

// Stores one engine result in its task record and counts the task as complete. It returns 0 as
// well when the result is dropped because the round, the entry or the task no longer fits.
int QNCtrl_PolicyProbeTableUpdateResult(const QN_POLICY_PROBE_ENGINE_RESULT *Result)
{
    POLICY_PROBE_TASK_KEY key;
    memcpy(&key, Result->TaskKey, sizeof(key));
    uint32_t slot = QNCtrl_PolicyProbeTableHashKey(key.CustomerId, key.PolicyId);
    // The result changes the entry's task records: the slot is held exclusively.
    QNCtrl_PolicyProbeTableSlotWriteLock(slot);
    // The round is asked again under the slot: a round that began since the caller asked has
    // reset these tasks for itself (under this lock, after counting up), and a late result of the
    // round before must not complete one of them.
    const bool current = QNCtrl_PolicyProbeStatusGet() == POLICY_PROBE_ENTRY_STATUS_RUNNING &&
                         key.Round == QNCtrl_PolicyProbeTaskRoundGet();
    POLICY_PROBE_ENTRY *e = current ? QNCtrl_PolicyProbeEntryFind_NL(key.CustomerId, key.PolicyId) : nullptr;
    // The indices come from the key, while the entry may have been replaced since the task was
    // sent, so they are checked against the present record before use.
    if (e != nullptr && key.OutputIndex < e->Task.OutputNum && key.OutputIndex < POLICY_PROBE_OUTPUT_MAX) {
        POLICY_PROBE_TASK_PER_OUTPUT &o = e->Task.PerOutputTask[key.OutputIndex];
        // Only a RUNNING task takes a result: a duplicate, or an answer after the time-out, would
        // otherwise raise the completion counts twice.
        if (key.ProtocolIndex < o.ProtocolNum && key.TargetIndex < o.TargetNum &&
            o.Task[key.ProtocolIndex][key.TargetIndex].Status == POLICY_PROBE_TASK_STATUS_RUNNING) {
            POLICY_PROBE_TASK_PER_TARGET &tk = o.Task[key.ProtocolIndex][key.TargetIndex];
            tk.Result.ErrCode = Result->ErrCode;
            if (Result->ErrCode != 0) {
                tk.Status = POLICY_PROBE_TASK_STATUS_FAILED;
            } else if (Result->Protocol == POLICY_PROBE_PROTO_HTTP || Result->Protocol == POLICY_PROBE_PROTO_HTTPS) {
                tk.Status = POLICY_PROBE_TASK_STATUS_SUCCESS;
                // HTTP and HTTPS supply latency only; jitter and loss keep the zeros from the
                // reset.
                tk.Result.Latency = Result->Latency;
            } else if (Result->Protocol == POLICY_PROBE_PROTO_ICMP_PING ||
                       Result->Protocol == POLICY_PROBE_PROTO_TCP_PING) {
                tk.Status = POLICY_PROBE_TASK_STATUS_SUCCESS;
                tk.Result.Latency = Result->Latency;
                tk.Result.Jitter = Result->Jitter;
                tk.Result.PktLoss = Result->PktLoss;
            } else {
                // A result without an error but with an unknown protocol is booked as failed, yet
                // still counted below so that the round can finish.
                tk.Status = POLICY_PROBE_TASK_STATUS_FAILED;
            }
            ++o.TaskCompleteNum;
            // The counter meets the total on exactly one result, the last one, so the entry is
            // counted as complete once.
            if (++e->Task.TaskCompleteNum == e->Task.TaskNum)
                QNCtrl_PolicyProbeCompleteEntryNumInc();
        }
    }
    QNCtrl_PolicyProbeTableSlotWriteUnLock(slot);
    return 0;
}
