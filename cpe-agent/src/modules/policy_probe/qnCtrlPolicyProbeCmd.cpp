#include <string.h>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_safe_str.h"

namespace {

#define APPEND(...)                                                                                                    \
    do {                                                                                                               \
        int rc_ = QN_FlexMsgSetFormatData(Msg, __VA_ARGS__);                                                           \
        if (rc_ < 0)                                                                                                   \
            return rc_;                                                                                                \
    } while (0)

const char *AddrText(char *Buf, uint32_t Size, const QN_IP_TYPE_ADDR &A)
{
    Buf[0] = '\0';
    QN_SafeStrFormatIpTypeAddr(Buf, Size, &A);
    return Buf;
}

int _QNCtrl_PolicyProbeOutputDumpToFlexMsg(QN_FLEXIBLE_MSG *Msg, const POLICY_PROBE_ENTRY *E)
{
    APPEND("  Output: ");
    for (uint32_t i = 0; i < E->OutputNum && i < POLICY_PROBE_OUTPUT_MAX; ++i)
        APPEND("%u:%u ", E->OutputArray[i].Type, E->OutputArray[i].Id);
    APPEND("\n");
    return 0;
}

int _QNCtrl_PolicyProbeConfigTargetDumpToFlexMsg(QN_FLEXIBLE_MSG *Msg, const QN_CONF_ACS_PROBE_TARGET &T)
{
    char buf[46];
    if (T.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN)
        APPEND("%.*s ", static_cast<int>(sizeof(T.Domain)), T.Domain);
    else if (T.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_IP)
        APPEND("%s ", AddrText(buf, sizeof(buf), T.Ip));
    return 0;
}

int _QNCtrl_PolicyProbeConfigDumpToFlexMsg(QN_FLEXIBLE_MSG *Msg, const POLICY_PROBE_ENTRY *E)
{
    const QN_CONF_ACS_PROBE &p = E->Probe;
    if (p.ProtocolNum == 0 || p.TargetNum == 0)
        return 0;
    APPEND("  ProbeConf:\n");
    APPEND("    IpType: %s\n", p.IpType == QN_IN_ADDR_TYPE_IPV6 ? "Ipv6" : "Ipv4");
    APPEND("    Protocol: ");
    for (uint32_t j = 0; j < p.ProtocolNum && j < POLICY_PROBE_PROTOCOL_MAX; ++j)
        APPEND("%s ", QN_PolicyProbeEngineHooks()->ProtoStrByType(p.Protocol[j]));
    APPEND("\n");
    APPEND("    Target: ");
    for (uint32_t k = 0; k < p.TargetNum && k < POLICY_PROBE_TARGET_MAX; ++k) {
        int rc = _QNCtrl_PolicyProbeConfigTargetDumpToFlexMsg(Msg, p.Target[k]);
        if (rc < 0)
            return rc;
    }
    APPEND("\n");
    return 0;
}

int _QNCtrl_PolicyProbeTaskResultDumpToFlexMsg(QN_FLEXIBLE_MSG *Msg, const POLICY_PROBE_TASK_RESULT &R)
{
    APPEND("ErrCode: %u Latency: %u Jitter: %u PktLoss: %u ", R.ErrCode, R.Latency / 1000, R.Jitter / 1000, R.PktLoss);
    return 0;
}

int _QNCtrl_PolicyProbeTaskTargetDumpToFlexMsg(QN_FLEXIBLE_MSG *Msg, const POLICY_PROBE_TASK_PER_TARGET &T)
{
    char buf[46];
    APPEND("    TaskId: %u Status: %u Protocol: %s Target: ", T.TaskId, static_cast<unsigned>(T.Status),
           QN_PolicyProbeEngineHooks()->ProtoStrByType(T.ProbeProtocol));
    if (T.ProbeTarget.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN) {
        APPEND("%.*s ", static_cast<int>(sizeof(T.ProbeTarget.Domain)), T.ProbeTarget.Domain);
        APPEND("%s ", AddrText(buf, sizeof(buf), T.ProbeTarget.IpAddr));
    } else if (T.ProbeTarget.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_IP) {
        APPEND("%s ", AddrText(buf, sizeof(buf), T.ProbeTarget.IpAddr));
    }
    if (T.ProbeProtocol == POLICY_PROBE_PROTO_ICMP_PING)
        APPEND("EchoId: %u ", T.EchoId);
    else if (T.ProbeProtocol == POLICY_PROBE_PROTO_TCP_PING || T.ProbeProtocol == POLICY_PROBE_PROTO_HTTP ||
             T.ProbeProtocol == POLICY_PROBE_PROTO_HTTPS)
        APPEND("SrcPortRange: %u-%u ", T.SrcPortStart, T.SrcPortEnd);
    if (T.Status == POLICY_PROBE_TASK_STATUS_SUCCESS) {
        int rc = _QNCtrl_PolicyProbeTaskResultDumpToFlexMsg(Msg, T.Result);
        if (rc < 0)
            return rc;
    }
    APPEND("\n");
    return 0;
}

int _QNCtrl_PolicyProbeTaskDumpToFlexMsg(QN_FLEXIBLE_MSG *Msg, const POLICY_PROBE_ENTRY *E)
{
    const POLICY_PROBE_TASK &t = E->Task;
    if (t.TaskNum == 0)
        return 0;
    APPEND("  ProbeTask:\n");
    APPEND("  Complete:%u/%u\n", t.TaskCompleteNum, t.TaskNum);
    for (uint32_t i = 0; i < t.OutputNum && i < POLICY_PROBE_OUTPUT_MAX; ++i) {
        const POLICY_PROBE_TASK_PER_OUTPUT &o = t.PerOutputTask[i];
        APPEND("  Output:%u:%u Complete:%u/%u ", o.Output.Type, o.Output.Id, o.TaskCompleteNum, o.TaskNum);
        if (o.LowerEchoId != 0 || o.UpperEchoId != 0)
            APPEND("EchoIdRange: %u-%u ", o.LowerEchoId, o.UpperEchoId);
        if (o.LowerSrcPort != 0 || o.UpperSrcPort != 0)
            APPEND("SrcPortRange: %u-%u ", o.LowerSrcPort, o.UpperSrcPort);
        APPEND("\n");
        APPEND("    LastResult(realtime): ");
        int rc = _QNCtrl_PolicyProbeTaskResultDumpToFlexMsg(Msg, o.CurResult);
        if (rc < 0)
            return rc;
        APPEND("\n");
        APPEND("    LastResult(smooth): ");
        if ((rc = _QNCtrl_PolicyProbeTaskResultDumpToFlexMsg(Msg, o.SmoothResult)) < 0)
            return rc;
        APPEND("\n");
        for (uint32_t j = 0; j < o.ProtocolNum && j < POLICY_PROBE_PROTOCOL_MAX; ++j)
            for (uint32_t k = 0; k < o.TargetNum && k < POLICY_PROBE_TARGET_MAX; ++k)
                if ((rc = _QNCtrl_PolicyProbeTaskTargetDumpToFlexMsg(Msg, o.Task[j][k])) < 0)
                    return rc;
    }
    APPEND("\n");
    return 0;
}

int EntryDump(QN_FLEXIBLE_MSG *Msg, const POLICY_PROBE_ENTRY *E)
{
    APPEND("CustomerId: %u, VpnId: %u, PolicyId: %u, AcsName: %.*s\n", E->CustomerId, E->VpnId, E->PolicyId,
           static_cast<int>(sizeof(E->AcsName)), E->AcsName);
    int rc = _QNCtrl_PolicyProbeOutputDumpToFlexMsg(Msg, E);
    if (rc == 0)
        rc = _QNCtrl_PolicyProbeConfigDumpToFlexMsg(Msg, E);
    if (rc == 0)
        rc = _QNCtrl_PolicyProbeTaskDumpToFlexMsg(Msg, E);
    return rc;
}

uint32_t SecondsToNext(void)
{
    QN_TIME_T now = QNCtrl_PolicyProbeNowMs();
    QN_TIME_T next = QNCtrl_PolicyProbeNextTaskBeginTimeGet();
    return static_cast<uint32_t>((next > now ? next - now : now - next) / 1000u);
}

QN_FLEXIBLE_MSG *NewText(void)
{
    if (QN_FlexMsgInit() != 0)
        return nullptr;
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    if (m == nullptr) {
        QN_FlexMsgRelease();
        return nullptr;
    }
    return m;
}

void FreeText(QN_FLEXIBLE_MSG *M)
{
    QN_FlexMsgFree(M);
    QN_FlexMsgRelease();
}

} // namespace

int QNCtrl_PolicyProbeStatusText(QN_FLEXIBLE_MSG *Msg)
{
    POLICY_PROBE_ENTRY_STATUS st = QNCtrl_PolicyProbeStatusGet();
    uint32_t num = QNCtrl_PolicyProbeEntryNumGet();
    APPEND("ProbeStatus: %u, ProbeEntryNum: %u, ProbeInterval: %u\n", static_cast<unsigned>(st), num,
           QNCtrl_PolicyProbeIntervalGet());
    if (st == POLICY_PROBE_ENTRY_STATUS_READY && num != 0) {
        APPEND("NextProbeTime: %u\n", SecondsToNext());
    } else if (st == POLICY_PROBE_ENTRY_STATUS_RUNNING) {
        uint32_t done = QNCtrl_PolicyProbeCompleteEntryNumGet(), total = QNCtrl_PolicyProbeTotalEntryNumGet();
        APPEND("ProbeComplete: %u/%u ", done, total);
        if (done < total)
            APPEND("TimeOut: %u ", SecondsToNext());
        APPEND("\n");
    }
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotReadLock(i);
        int rc = 0;
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            if ((rc = EntryDump(Msg, QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList))) < 0)
                break;
        }
        QNCtrl_PolicyProbeTableSlotReadUnLock(i);
        if (rc < 0)
            return rc;
    }
    return 0;
}

void QNCtrl_PolicyProbeStatusCmdPrint(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!");
        return;
    }
    QN_FLEXIBLE_MSG *text = NewText();
    if (text == nullptr)
        return;
    QNCtrl_PolicyProbeStatusText(text); // a failed append replies with what was built
    // A large table gives more than one reply holds: the operator gets its first part, not silence.
    const size_t len = text->Pos < QN_CMD_LINE_REPLY_TEXT_MAX ? text->Pos : QN_CMD_LINE_REPLY_TEXT_MAX;
    QN_CmdLineReply(Msg->Fd, 0, "%.*s", static_cast<int>(len), QN_FlexMsgDataHead(text));
    FreeText(text);
}

void QNCtrl_PolicyProbeSetIntervalCmd(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr || Msg->Len == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!");
        return;
    }
    char arg[128];
    size_t n = Msg->Len < sizeof(arg) - 1 ? Msg->Len : sizeof(arg) - 1;
    memcpy(arg, Msg->Buff, n);
    arg[n] = '\0';
    // Read wide, so that a number above 32 bits is refused rather than cut to its low bits.
    uint64_t wide = 0;
    const bool isNum = QN_SafeStrGetU64(arg, 0, &wide) != nullptr && arg[strspn(arg, " \t")] != '-';
    const uint32_t v = static_cast<uint32_t>(wide);
    if (!isNum) {
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %s failed\n", arg);
    } else if (wide < POLICY_PROBE_INTERVAL_MIN) {
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %u failed, Must be greater than or equal to %d\n", v,
                        POLICY_PROBE_INTERVAL_MIN);
    } else if (wide > POLICY_PROBE_INTERVAL_MAX) {
        // Its task time-out would not fit 32 bits: refused, never wrapped.
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %s failed\n", arg);
    } else {
        QNCtrl_PolicyProbeIntervalSet(v);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set policy probe interval %u", v);
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %u success\n", v);
    }
}
