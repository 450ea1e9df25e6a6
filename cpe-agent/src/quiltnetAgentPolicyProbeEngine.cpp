/*
 * Carries tasks of the policy probe into the probe client engine and brings their results back. A
 * task is copied into an engine configuration of its protocol and queued; when the engine reports,
 * the figures of that protocol are reduced to one common result and given to the policy probe's
 * callback. The working functions are private here and reach the probe through a table of hooks,
 * so the wiring call has to come before any task.
 */
#include "cpe-agent/src/quiltnetAgentPolicyProbeEngine.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCHttp.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTcping.h"

namespace {

// Goes both into the ping configuration and into the hooks, so the probe and the engine work with
// the same packet timeout.
const uint32_t kPktTimeoutMs = 2000;

void EngineResult(QNCTRL_PROBE_C_TASK_RESULT *R)
{
    if (R == nullptr)
        return;
    // Zeroed first: an HTTP result sets no jitter or loss, and these then read 0. The struct lives
    // on the stack, so its pointer is good only during the callback.
    QN_POLICY_PROBE_ENGINE_RESULT out;
    memset(&out, 0, sizeof(out));
    memcpy(out.TaskKey, R->TaskConf.TaskKey, sizeof(out.TaskKey));
    out.Protocol = R->TaskConf.Protocol;
    out.ErrCode = R->ErrCode;
    if (out.Protocol == QN_PROBE_PROTO_HTTP || out.Protocol == QN_PROBE_PROTO_HTTPS) {
        out.Latency = R->HttpResult.Latency;
    } else if (out.Protocol == QN_PROBE_PROTO_ICMP_PING) {
        out.Latency = R->PingResult.Latency;
        out.Jitter = R->PingResult.Jitter;
        out.PktLoss = R->PingResult.PktLoss;
    } else if (out.Protocol == QN_PROBE_PROTO_TCP_PING) {
        out.Latency = R->TcpingResult.Latency;
        out.Jitter = R->TcpingResult.Jitter;
        out.PktLoss = R->TcpingResult.PktLoss;
    }
    QNCtrl_PolicyProbeTaskCallback(&out);
}

// Null stands for an unknown protocol as well as for a failed allocation; AddTask answers -ENOMEM
// to both. The caller owns the configuration and has to release it.
QNCTRL_PROBE_C_TASK_CONF *NewConf(uint32_t Protocol)
{
    switch (Protocol) {
    case QN_PROBE_PROTO_HTTP:
        return QNCtrl_ProbeCNewHttpTaskConf();
    case QN_PROBE_PROTO_HTTPS:
        return QNCtrl_ProbeCNewHttpsTaskConf();
    case QN_PROBE_PROTO_TCP_PING:
        return QNCtrl_ProbeCNewTcpingTaskConf();
    case QN_PROBE_PROTO_ICMP_PING: {
        QNCTRL_PROBE_C_TASK_CONF *c = QNCtrl_ProbeCNewPingTaskConf();
        if (c != nullptr)
            c->PingConf.PktTimeoutMs = kPktTimeoutMs;
        return c;
    }
    default:
        return nullptr;
    }
}

// The function argument is not used: results of these tasks come back through EngineResult,
// whatever the caller passes.
QN_ERR_T AddTask(const QN_POLICY_PROBE_ENGINE_TASK *T, QN_POLICY_PROBE_RESULT_FN)
{
    QNCTRL_PROBE_C_TASK_CONF *c = NewConf(T->Protocol);
    if (c == nullptr)
        return -ENOMEM;
    c->ModuleId = QNCTRL_PROBE_INTERNAL_MOD_POLICY;
    c->TaskId = T->TaskId;
    memcpy(c->TaskKey, T->TaskKey, sizeof(T->TaskKey));
    c->VpnId = T->VpnId;
    c->SrcAddrType = T->IsIpv6 ? QN_NET_ADDR_IPV6 : QN_NET_ADDR_IPV4;
    c->SrcPortStart = T->SrcPortStart;
    c->SrcPortEnd = T->SrcPortEnd;
    c->DstType = T->DstType;
    if (T->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4)
        c->DstMatch.Ipv4 = T->DstIpv4;
    else if (T->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6)
        c->DstMatch.Ipv6 = T->DstIpv6;
    else
        memcpy(c->DstMatch.Domain, T->Domain, sizeof(c->DstMatch.Domain));
    c->DstPort = T->DstPort;
    c->TaskTimeOutMs = T->TaskTimeOutMs;
    // An interval of 0 makes this a task without repetition.
    c->TaskIntervalMs = 0;
    if (T->Protocol == QN_PROBE_PROTO_ICMP_PING) {
        c->PingConf.PktNum = T->PktNum;
        c->PingConf.PktIntervalMs = T->PktIntervalMs;
        c->PingConf.EchoId = T->EchoId;
    } else if (T->Protocol == QN_PROBE_PROTO_TCP_PING) {
        c->TcpingConf.PktNum = T->PktNum;
        c->TcpingConf.PktIntervalMs = T->PktIntervalMs;
    } else {
        // Only HTTP and HTTPS get here, since NewConf has turned down other protocols. For a
        // domain target the address already resolved goes along, with type 0 for IPv4 and 1 for
        // IPv6.
        c->HttpConf.CtrlTimeoutMs = T->CtrlTimeoutMs;
        if (T->DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4) {
            c->HttpConf.ParsedIp.IpType = 0;
            c->HttpConf.ParsedIp.Ip = T->ParsedIp.Addr.Ip;
        } else if (T->DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6) {
            c->HttpConf.ParsedIp.IpType = 1;
            memcpy(c->HttpConf.ParsedIp.Ip6, T->ParsedIp.Addr.In6.In6.U6Addr8, 16);
        }
    }
    QN_ERR_T rc = QNCtrl_ProbeCAddTask(c, EngineResult);
    // The configuration is released whether or not the engine accepted the task; the engine's code
    // is kept in rc before that.
    QNCtrl_ProbeCReleaseTaskConf(c);
    return rc;
}

} // namespace

void QN_PolicyProbeWireEngine(void)
{
    QN_POLICY_PROBE_ENGINE_HOOKS h = {};
    h.PktTimeoutMs = kPktTimeoutMs;
    h.ApplyIcmpEchoIdBlock = QNCtrl_ProbeCApplyIcmpEchoIdBlock;
    h.FreeIcmpEchoIdBlock = QNCtrl_ProbeCFreeIcmpEchoIdBlock;
    h.GetIpNumByDomainWithTimeout = QNCtrl_ProbeGetIpNumByDomainWithTimeout;
    h.AddTask = AddTask;
    h.ProtoStrByType = QNCtrl_ProbeProtoStrByType;
    QN_PolicyProbeSetEngineHooks(&h);
}
