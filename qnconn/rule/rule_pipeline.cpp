// The new-flow pipeline: a packet without a flow is classified on a private copy of its key,
// its dual flow filled by the deciding rules, counted on them and linked into the flow table.
// Everything here runs on the packet path: rules are read under RCU, the copy lives on the
// stack, and the only allocation is the dual flow itself.
#include "qnconn/rule/rule_pipeline.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_RULE_LOG(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", "<%s:%s:rule>%s[%s:%d] ", Format, ##__VA_ARGS__)
#define QN_RULE_KEY_ERR(Err, Msg, Cur, Orig) QN_FlowKeyErrLog(__func__, __LINE__, Err, Msg, Cur, Orig)

namespace {

uint8_t L2Kind(const QN_DP_KEY *K)
{
    return static_cast<uint8_t>((K->ParseFlags & QN_DP_KEY_PF_L2_KIND_MASK) >> QN_DP_KEY_PF_L2_KIND_SHIFT);
}

bool IsDrop(const QN_DP_KEY *K)
{
    return K->OutPortType == QN_CONF_DP_IF_TYPE_DROP;
}

// Keys whose addresses and ports a table may rewrite.
bool Rewritable(const QN_DP_KEY *K)
{
    return L2Kind(K) != QN_DP_KEY_L2_KIND_INTRANET && (K->ParseFlags & QN_DP_KEY_PF_TCP_AUTH_OPT) == 0 &&
           (K->ParseFlags & QN_DP_KEY_PF_REPLY) == 0;
}

bool Consistent(const QN_FLOW *F, const QN_RULE_ENTRY *E)
{
    return F->CustomerId == E->CustomerId && F->PolicyId == E->PolicyId;
}

void CountRulePacket(QN_RULE_ENTRY *E, uint8_t Kind, uint32_t Bytes)
{
    if (Bytes == 0)
        return;
    const int d = Kind == QN_POLICY_MATCH_REVERSE ? 1 : 0;
    E->Packets[d].fetch_add(1, std::memory_order_relaxed);
    E->Bytes[d].fetch_add(Bytes, std::memory_order_relaxed);
}

void Routing(QN_DP_KEY *K)
{
    uint8_t type = 0;
    int32_t id = 0;
    int ret = -EINVAL;
    if (QN_DpKeyIsIpv4(K))
        ret = QN_GetOutputInfo(K->FlowKey.VpnId, K->FlowKey.Ip.V4.SrcAddr, K->FlowKey.Ip.V4.DstAddr, K->InPortType,
                               K->InPortId, &type, &id);
    else if (QN_DpKeyIsIpv6(K))
        ret = QN_GetOutputInfoIp6(K->FlowKey.VpnId, K->FlowKey.Ip.V6.SrcAddr, K->FlowKey.Ip.V6.DstAddr, K->InPortType,
                                  K->InPortId, &type, &id);
    else
        ret = 0;
    if (ret != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_INFO, "Error happened in looking up System Routing Table.\n");
        type = 0;
        id = 0;
    }
    K->OutPortType = type;
    K->OutPortId = static_cast<uint32_t>(id);
}

// A flow toward an address that a DNS answer named takes that name from the VPN's flow-audit
// set, so that its flow record and audit report carry it. 1 with Out filled and K pointing at
// it, 0 when nothing is known, -12 without a query result.
int AuditDomain(QN_DP_KEY *K, QN_DP_KEY_DOMAIN_INFO *Out)
{
    uint32_t set = 0;
    const bool v4 = QN_DpKeyIsIpv4(K);
    if ((!v4 && !QN_DpKeyIsIpv6(K)) || QN_DpVpnGetFlowAuditIpset(K->FlowKey.VpnId, &set) != 0)
        return 0;
    QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
    if (res == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpIpsetQueryResultAllocFail);
        return -ENOMEM;
    }
    QN_CONF_IPSET_QUERY_OPTION opt;
    memset(&opt, 0, sizeof(opt));
    opt.IsNeedDomain = TRUE;
    const int q = v4 ? QN_IPSetQueryIpById(static_cast<int32_t>(set), K->FlowKey.Ip.V4.DstAddr, &opt, res)
                     : QN_IPSetQueryIp6ById(static_cast<int32_t>(set), K->FlowKey.Ip.V6.DstAddr, &opt, res);
    int found = 0;
    if (q == 0 && res->Domain != nullptr && res->Domain->DomainNum > 0) {
        if (K->DomainInfo != nullptr)
            *Out = *K->DomainInfo;
        else
            memset(Out, 0, sizeof(*Out));
        const size_t n = strnlen(res->Domain->Domain[0], sizeof(Out->Domain) - 1);
        memcpy(Out->Domain, res->Domain->Domain[0], n);
        Out->Domain[n] = '\0';
        K->DomainInfo = Out;
        found = 1;
    }
    QN_IPSetQueryResultFree(res);
    return found;
}

uint64_t WallSeconds(void)
{
    struct timespec ts;
    return clock_gettime(CLOCK_REALTIME, &ts) == 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

} // namespace

void _QN_RuleKeySetAnswersForget(QN_DP_KEY *Key, bool Src, bool Dst)
{
    QN_DP_KEY_IPSET_MATCHED *c = Key->IpsetMatched;
    if (c == nullptr)
        return;
    const uint32_t words = (QN_IPSetArrSizeGet() + 63) / 64;
    for (uint64_t *map :
         {Src ? c->SrcIn : nullptr, Src ? c->SrcNotIn : nullptr, Dst ? c->DstIn : nullptr, Dst ? c->DstNotIn : nullptr})
        if (map != nullptr)
            memset(map, 0, words * sizeof(uint64_t));
}

bool _QN_RuleProbeMark(QN_DP_KEY *K, bool ProbeOn, uint32_t Flags, uint32_t CustomerId, uint32_t Id, uint32_t *Sub)
{
    const bool probe =
        ProbeOn && (Flags & QN_RULE_ENTRY_F_PROBE) != 0 && QN_PolicyProbeTestDpKey(K, CustomerId, Id, Sub);
    K->MatchFlags = static_cast<uint8_t>(probe ? (K->MatchFlags | QN_DP_KEY_MF_POLICY_PROBE)
                                               : (K->MatchFlags & ~QN_DP_KEY_MF_POLICY_PROBE));
    return probe;
}

int _QN_RuleProbeOutput(const QN_DP_KEY *K, const QN_RULE_ACTIONS *Actions, uint32_t CustomerId, uint32_t Id,
                        uint32_t Sub, QN_RULE_MATCH_RESULT *M)
{
    QN_CONF_RULE_ACTION_OUTPUT o;
    memset(&o, 0, sizeof(o));
    const int rc = QN_PolicyProbeGetOutput(CustomerId, Id, Sub, &o);
    if (rc < 0)
        return rc;
    M->Output.Id = o.Id;
    M->Output.Type = o.Type;
    M->Output.Flags = (o.Bits & QN_CONF_RULE_OUTPUT_PRIORITY) != 0 ? QN_RULE_OUTPUT_F_PRIORITY : 0;
    M->Flags |= QN_RULE_MATCH_F_PROBE_OUTPUT;
    uint32_t vpn = K->FlowKey.VpnId;
    if (QN_RuleActionsGetOutVpnIdFromOutput(K, Actions, &M->Output, &vpn) == 0)
        M->OutVpnId = vpn;
    return 0;
}

int _QN_RuleApplyMatched(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, uint32_t VpnId, uint32_t CustomerId, uint32_t Id,
                         uint16_t Index, QN_RULE_MATCH_RESULT *Result, QN_RULE_APPLY_FN Apply, QN_DUAL_FLOW *DualFlow)
{
    uint32_t outVpn = VpnId;
    QN_RULE_OUTPUT out;
    memset(&out, 0, sizeof(out));
    if (QN_RuleActionsGetOutput(Key, QN_RcuDereference(Entry->Actions), &outVpn, &out) < 0) {
        QN_SpinGuard g(&Entry->Lock);
        Entry->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
        Entry->UnavailTime = QN_FlowNow();
        return 0;
    }
    Result->CustomerId = CustomerId;
    Result->Id = Id;
    Result->Index = Index;
    Result->OutVpnId = outVpn;
    Result->Output = out;
    int rc;
    {
        QN_SpinGuard g(&Entry->Lock);
        QN_RcuReadGuard r;
        rc = Apply(Key, Entry, Result, DualFlow);
    }
    if (rc < 0)
        return rc;
    Entry->Flows[0].fetch_add(1, std::memory_order_relaxed);
    Entry->Flows[1].fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int _QN_RuleMatch(uint8_t Mode, QN_RULE_ENTRY *Entry, QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result)
{
    QN_RULE_CLS *cls = QN_RcuDereference(Entry->Cls);
    if (cls == nullptr)
        return 0;
    if (cls->Len == 0)
        return 1;
    if (Mode == 1 || Mode == 3) {
        int running = 0;
        bool optionalHeld = true, acsHit = false;
        QN_CLS_FOR_EACH(cls, m)
        {
            if (m->KeyAttr == QN_KEY_ATTR_DIP) {
                running = QN_ClsMatch(1, m, Key, Result);
                if (running && Result != nullptr && Result->AcsNameId != 0)
                    acsHit = true;
            } else if (m->KeyAttr == QN_KEY_ATTR_SPORT || m->KeyAttr == QN_KEY_ATTR_DPORT ||
                       m->KeyAttr == QN_KEY_ATTR_PROTO) {
                if (optionalHeld) {
                    if (QN_ClsMatch(0, m, Key, Result))
                        running = 1;
                    else
                        optionalHeld = false;
                }
            } else {
                running = QN_ClsMatch(0, m, Key, Result);
            }
            if (running == 0)
                break;
        }
        const int hit = running != 0 && (optionalHeld || acsHit) ? 1 : 0;
        if (Mode == 1 || hit)
            return hit;
    }
    QN_CLS_FOR_EACH(cls, m)
    if (!QN_ClsMatch(0, m, Key, Result))
        return 0;
    return 1;
}

void _QN_RuleAndRevruleLock(QN_RULE_ENTRY *Rule, QN_RULE_ENTRY *RevRule, uint32_t Id, uint32_t RevId)
{
    if (Id < RevId) {
        QN_SpinLock(&Rule->Lock);
        QN_SpinLock(&RevRule->Lock);
    } else {
        QN_SpinLock(&RevRule->Lock);
        QN_SpinLock(&Rule->Lock);
    }
}

void _QN_RuleAndRevruleUnlock(QN_RULE_ENTRY *Rule, QN_RULE_ENTRY *RevRule, uint32_t Id, uint32_t RevId)
{
    if (Id < RevId) {
        QN_SpinUnlock(&RevRule->Lock);
        QN_SpinUnlock(&Rule->Lock);
    } else {
        QN_SpinUnlock(&Rule->Lock);
        QN_SpinUnlock(&RevRule->Lock);
    }
}

int _QN_RuleTablePipelineLookup(QN_DP_KEY *K, uint8_t MatchType, uint8_t DnsKind, QN_DUAL_FLOW *F)
{
    int d = 0, r;
    uint8_t policyDns = DnsKind;
    if (DnsKind == 1 && (K->L4Info & QN_DP_KEY_L4_DNS_QR) != 0)
        policyDns = 0;
    if (QN_GetDpDeviceAuthFeature() != 0 && K->InPortType == QN_CONF_DP_IF_TYPE_LAN) {
        QN_RcuReadGuard g;
        r = _QN_AuthTableLookup(K, F);
        if (r < 0) {
            QN_RULE_KEY_ERR(r, "Error happened in looking up Auth Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchAuthErr);
            return r;
        }
        if (r > 0 && IsDrop(K)) {
            QN_StatsInc(QN_STATS_IDX_DpMatchAuthDrop);
            return 0;
        }
    }
    if (DnsKind == 1 && !IsDrop(K) && Rewritable(K)) {
        QN_RcuReadGuard g;
        r = _QN_DnsProxyTableLookup(K, F);
        if (r < 0) {
            QN_RULE_KEY_ERR(r, "Error happened in looking up DNS Proxy Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchDnsProxyErr);
            return r;
        }
        if (r > 0) {
            if (IsDrop(K)) {
                QN_StatsInc(QN_STATS_IDX_DpMatchDnsProxyDrop);
                return 0;
            }
            policyDns = 2;
        }
    }
    if (!IsDrop(K) && Rewritable(K)) {
        QN_RcuReadGuard g;
        r = _QN_DnatTableLookup(K, F);
        if (r < 0) {
            QN_RULE_KEY_ERR(r, "Error happened in looking up DNAT Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchDnatErr);
            return r;
        }
        if (r > 0) {
            if (IsDrop(K)) {
                QN_StatsInc(QN_STATS_IDX_DpMatchDnatDrop);
                return 0;
            }
            K->ParseFlags &= static_cast<uint8_t>(~(QN_DP_KEY_PF_L2_KIND_MASK | QN_DP_KEY_PF_L2));
        }
    }
    // Only VPN 0 has the system's routing table: no VPN of this datapath has a namespace.
    if (K->OutPortType == 0 && L2Kind(K) == QN_DP_KEY_L2_KIND_NONE && K->FlowKey.VpnId == 0)
        Routing(K);
    if (!IsDrop(K) && L2Kind(K) != QN_DP_KEY_L2_KIND_INTRANET && DnsKind == 1) {
        QN_RcuReadGuard g;
        d = _QN_AcsNameLookupFromSystemPolicy(K, F);
        if (d < 0) {
            QN_RULE_KEY_ERR(d, "Error happened in Access Name System Policy Lookup.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchToOrchErr);
            return d;
        }
    }
    if (d == 0 && !IsDrop(K) && Rewritable(K) && (DnsKind == 1 || DnsKind == 2)) {
        QN_RcuReadGuard g;
        d = _QN_DnsTableLookup(K, F);
        if (d < 0) {
            QN_RULE_KEY_ERR(d, "Error happened in looking up DNS Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchDnsErr);
            return d;
        }
        if (d > 0) {
            r = _QN_AcsNameLookupFromUserPolicy(K, F);
            if (r < 0) {
                QN_RULE_KEY_ERR(r, "Error happened in Access Name User Policy Lookup.", K, nullptr);
                QN_StatsInc(QN_STATS_IDX_DpMatchDnsErr);
                return r;
            }
        }
    }
    if (d == 0 && !IsDrop(K)) {
        QN_RcuReadGuard g;
        d = _QN_PolicyTableLookup(K, MatchType, policyDns, F);
        if (d < 0) {
            QN_RULE_KEY_ERR(d, "Error happened in looking up Policy Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchPolicyErr);
            return d;
        }
        if (d == 0) {
            QN_RULE_KEY_ERR(0, "No matched rule in looking up Policy Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchPolicyNotMatch);
            return 0;
        }
    }
    if (!IsDrop(K) && L2Kind(K) != QN_DP_KEY_L2_KIND_INTRANET && (K->ParseFlags & QN_DP_KEY_PF_TCP_AUTH_OPT) == 0 &&
        ((K->ParseFlags & QN_DP_KEY_PF_REPLY) == 0 || (K->MatchFlags & QN_DP_KEY_MF_PROXY_PROTOCOL) != 0)) {
        QN_RcuReadGuard g;
        r = _QN_SnatTableLookup(K, F);
        if (r < 0) {
            QN_RULE_KEY_ERR(r, "Error happened in looking up SNAT Table.", K, nullptr);
            QN_StatsInc(QN_STATS_IDX_DpMatchSnatErr);
            return r;
        }
    }
    // Layer-2 output: kept for intranet packets, and for hooked ones leaving untranslated by a
    // LAN, a WAN, a physical port or a transparent connection.
    bool l2 = false;
    if (L2Kind(K) == QN_DP_KEY_L2_KIND_INTRANET) {
        l2 = (K->ParseFlags & QN_DP_KEY_PF_L2) != 0;
    } else if (L2Kind(K) == QN_DP_KEY_L2_KIND_HOOKED && (K->ParseFlags & QN_DP_KEY_PF_L2) != 0) {
        const uint8_t t = K->OutPortType;
        const QN_FLOW_ACTIONS &la = F->Flow[0].Acts[0];
        l2 = (t == QN_CONF_DP_IF_TYPE_LAN || t == QN_CONF_DP_IF_TYPE_WAN || t == QN_DP_IF_TYPE_PHY ||
              t == QN_CONF_DP_IF_TYPE_TRANSCONN) &&
             (la.Flags & (QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT)) == 0;
    }
    K->ParseFlags = static_cast<uint8_t>(l2 ? (K->ParseFlags | QN_DP_KEY_PF_L2) : (K->ParseFlags & ~QN_DP_KEY_PF_L2));
    for (QN_FLOW &fl : F->Flow)
        for (QN_FLOW_ACTIONS &a : fl.Acts)
            a.Flags = static_cast<uint8_t>(l2 ? (a.Flags | QN_FLOW_ACT_F_L2) : (a.Flags & ~QN_FLOW_ACT_F_L2));
    if (K->FlowKey.Proto == 6) {
        QN_FLOW *f = &F->Flow[0];
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_SYN, (K->L4Info & QN_DP_KEY_L4_SYN) != 0);
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_FIN, (K->L4Info & QN_DP_KEY_L4_FIN) != 0);
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_RST, (K->L4Info & QN_DP_KEY_L4_RST) != 0);
        if (K->L4Info & QN_DP_KEY_L4_SYN)
            F->SynTime = QN_FlowNow();
    }
    F->CreateTime = WallSeconds();
    F->TimeOut.store(QN_GetFlowDefaultTimeOutFromKey(K));
    F->LastUsedTime.store(0);
    return d;
}

int _QN_RuleTableInsertDualFlow(QN_DP_KEY *K, QN_DUAL_FLOW *F, uint8_t Kind, QN_OPAQUE_PACKET *Packet, uint32_t Bytes,
                                int InsertMode, int InsertMerge, QN_FLOW **Out)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    QN_RcuReadGuard g;
    QN_RULE_ENTRY *rule = QN_GetRuleEntry(fwd->RuleTblType, fwd->RuleIdx);
    QN_RULE_ENTRY *revRule = QN_GetRuleEntry(rev->RuleTblType, rev->RuleIdx);
    auto warnFwd = [&]() {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Inconsistent policy Id in generated flow and rule: (%u:%u, %u:%u).\n",
                    fwd->CustomerId, fwd->PolicyId, rule->CustomerId, rule->PolicyId);
    };
    auto warnRev = [&]() {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Inconsistent policyId in generated flow and revRule: (%u:%u, %u:%u).\n",
                    rev->CustomerId, rev->PolicyId, revRule->CustomerId, revRule->PolicyId);
    };
    if (rule != nullptr && Consistent(fwd, rule) && (rule->Flags & QN_RULE_ENTRY_F_NO_GEN_FLOW) != 0) {
        *Out = fwd;
        if (Kind == QN_POLICY_MATCH_BIDIR) {
            rule->Flows[0].fetch_add(1, std::memory_order_relaxed);
            CountRulePacket(rule, Kind, Bytes);
            if (revRule != nullptr) {
                if (Consistent(rev, revRule))
                    revRule->Flows[0].fetch_add(1, std::memory_order_relaxed);
                else
                    warnRev();
            }
        } else {
            rule->Flows[0].fetch_add(1, std::memory_order_relaxed);
            rule->Flows[1].fetch_add(1, std::memory_order_relaxed);
            CountRulePacket(rule, Kind, Bytes);
        }
        return 3;
    }
    int r = QN_DualFlowInsert(K, F, Packet, Out, InsertMode, InsertMerge);
    if (r == 1) {
        if (rule != nullptr) {
            if (Consistent(fwd, rule))
                CountRulePacket(rule, Kind, Bytes);
            else
                warnFwd();
        }
        return 1;
    }
    if (r != 0) {
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowInsertErr);
        QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Dual Flow Insert Error: %d", r);
        return r;
    }
    if (rule == nullptr)
        return 2;
    if (!Consistent(fwd, rule)) {
        warnFwd();
        return 2;
    }
    if (Kind == QN_POLICY_MATCH_BIDIR) {
        rule->ActiveFlows.fetch_add(1, std::memory_order_relaxed);
        rule->Flows[0].fetch_add(1, std::memory_order_relaxed);
        CountRulePacket(rule, Kind, Bytes);
        if (revRule != nullptr && Consistent(rev, revRule)) {
            revRule->ActiveFlows.fetch_add(1, std::memory_order_relaxed);
            revRule->Flows[0].fetch_add(1, std::memory_order_relaxed);
        } else if (revRule != nullptr) {
            warnRev();
        }
    } else {
        rule->ActiveFlows.fetch_add(2, std::memory_order_relaxed);
        rule->Flows[0].fetch_add(1, std::memory_order_relaxed);
        rule->Flows[1].fetch_add(1, std::memory_order_relaxed);
        CountRulePacket(rule, Kind, Bytes);
    }
    return 2;
}

int _QN_RuleTableNeedResubmit(const QN_DP_KEY *Before, const QN_DP_KEY *After)
{
    if ((After->RuleFlags & QN_DP_KEY_RF_RESUBMIT_REQ) == 0 || L2Kind(After) == QN_DP_KEY_L2_KIND_INTRANET)
        return 0;
    if (memcmp(&Before->FlowKey, &After->FlowKey, sizeof(QN_FLOW_KEY)) != 0)
        return 1;
    QN_RULE_KEY_ERR(0, "The flow key will have conflicts for the resubmit flow and the current flow.", After, Before);
    return 0;
}

int _QN_RuleTableResubmit(const QN_DP_KEY *K, uint8_t DnsKind, QN_OPAQUE_PACKET *Packet)
{
    QN_DP_KEY k2 = *K;
    QN_DUAL_FLOW *f2 = QN_DualFlowAlloc();
    if (f2 == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpDualFlowAllocFail);
        return -ENOMEM;
    }
    // The packet leaves a WAN or a raw tunnel connection: it comes back as one that arrived there.
    const bool rawOut = K->OutPortType == QN_CONF_DP_IF_TYPE_QNCONN_C2C && QN_ConnRawCntGet() > 0 &&
                        QN_ConnIsRawConn(K->OutPortId) != 0;
    const uint8_t stage = K->OutPortType == QN_CONF_DP_IF_TYPE_WAN || rawOut ? 1 : 0;
    k2.FlowKey.VpnId = K->OutVpnId;
    k2.InVpnId = K->OutVpnId;
    k2.InPolicyId[QN_DP_KEY_POLICY_RECEIVED] = 0;
    k2.InPolicyId[QN_DP_KEY_POLICY_REV_MARK] = K->InPolicyId[QN_DP_KEY_POLICY_FWD_MARK];
    k2.InPortType = K->OutPortType;
    k2.InPortId = K->OutPortId;
    k2.OutPortType = 0;
    k2.OutPortId = 0;
    k2.MatchFlags = static_cast<uint8_t>((k2.MatchFlags & ~QN_DP_KEY_MF_ACCELERATED) |
                                         ((K->RuleFlags & QN_DP_KEY_RF_ACCE) ? QN_DP_KEY_MF_ACCELERATED : 0));
    k2.RuleFlags =
        static_cast<uint8_t>((k2.RuleFlags & ~(QN_DP_KEY_RF_ACCE | QN_DP_KEY_RF_RESUBMIT_REQ | QN_DP_KEY_RF_RESUBMIT)) |
                             ((K->RuleFlags & QN_DP_KEY_RF_RESUBMIT_REQ) ? QN_DP_KEY_RF_RESUBMIT : 0));
    QN_DualFlowInitFromKey(&k2, f2);
    f2->GenerateType = 3;
    int r = _QN_RuleTablePipelineLookup(&k2, stage, DnsKind, f2);
    int ret = 0;
    if (r > 0) {
        if (IsDrop(&k2)) {
            QN_StatsInc(QN_STATS_IDX_DpMatchPolicyDrop);
            QN_RULE_LOG(QN_LOG_LEVEL_INFO, "The output is drop for the resubmited flow.");
        } else if (memcmp(&k2.FlowKey, &K->FlowKey, sizeof(QN_FLOW_KEY)) == 0) {
            QN_RULE_LOG(QN_LOG_LEVEL_INFO, "The flow key has conflicts for the resubmited flow and the original flow.");
        } else {
            QN_FLOW *out = nullptr;
            ret = _QN_RuleTableInsertDualFlow(&k2, f2, static_cast<uint8_t>(r), Packet, 0, 0, 1, &out);
            if (ret == 1 && out != nullptr)
                QN_FlowUnref(out);
        }
    } else if (r < 0) {
        QN_RULE_KEY_ERR(r, "Error happened in looking up Rule Table Pipeline.", &k2, K);
        ret = r;
    }
    QN_DualFlowUnref(f2);
    return ret;
}

int QN_RuleTableLookup(QN_DP_KEY *Key, uint8_t MatchType, uint8_t MatchMode, QN_OPAQUE_PACKET *Packet,
                       uint32_t PacketLen, QN_FLOW **Flow)
{
    // The private copy: every rewrite stays in it and in the new flow.
    QN_DP_KEY k = *Key;
    QN_DP_KEY_DOMAIN_INFO audited;
    if (k.DomainInfo == nullptr || k.DomainInfo->Domain[0] == '\0') {
        const int rc = AuditDomain(&k, &audited);
        if (rc < 0)
            return rc;
    }
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpDualFlowAllocFail);
        return -ENOMEM;
    }
    QN_DualFlowInitFromKey(&k, d);
    d->GenerateType = 0;
    _QN_RuleKeySetAnswersForget(&k, true, true);
    const uint8_t proto = k.FlowKey.Proto;
    bool asym = false;
    if (QN_DpKeyIsIpv4(&k) && proto == 1 && k.L4Info == 0)
        asym = true;
    else if (QN_DpKeyIsIpv6(&k) && proto == 58 && k.L4Info == 129)
        asym = true;
    else if (proto == 6 &&
             (k.L4Info & (QN_DP_KEY_L4_SYN | QN_DP_KEY_L4_ACK)) == (QN_DP_KEY_L4_SYN | QN_DP_KEY_L4_ACK)) {
        asym = true;
        k.L4Info &= static_cast<uint8_t>(~(QN_DP_KEY_L4_SYN | QN_DP_KEY_L4_ACK));
    } else if (MatchMode == 1 && (k.L4Info & QN_DP_KEY_L4_DNS_QR) != 0) {
        asym = true;
    }
    if (asym) {
        k.ParseFlags |= QN_DP_KEY_PF_REPLY;
        QN_StatsInc(QN_STATS_IDX_DpMatchAsymRoute);
    }
    if (MatchType == 1 && QN_ConnRawCntGet() > 0) {
        QN_RcuReadGuard g;
        if (_QN_RawConnInportLookupFromLPMPolicy_NL(&k) > 0)
            QN_RULE_LOG(QN_LOG_LEVEL_DEBUG,
                        "Find the raw connection inport from LPM Policy.\nCurrent Inport: qnconn-c2c:<netid=%u vni=%u "
                        "label=%u>\nOriginal Inport: wan:%u\n",
                        k.InPortId >> 24, (k.InPortId >> 21) & 0x7U, k.InPortId & 0x1FFFFFU, Key->InPortId);
    }
    int ret = _QN_RuleTablePipelineLookup(&k, MatchType, MatchMode, d);
    if (ret < 0) {
        QN_RULE_KEY_ERR(ret, "Error happened in looking up Rule Table Pipeline.", &k, Key);
        QN_DualFlowUnref(d);
        return ret;
    }
    if (ret == 0) {
        QN_DualFlowUnref(d);
        return 0;
    }
    const uint8_t kind = static_cast<uint8_t>(ret);
    QN_FLOW *fwd = &d->Flow[0], *rev = &d->Flow[1];
    if (IsDrop(&k)) {
        QN_StatsInc(QN_STATS_IDX_DpMatchPolicyDrop);
        const uint8_t nat = QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT;
        if (((fwd->Acts[0].Flags | fwd->Acts[1].Flags) & nat) != 0) {
            // A dropped flow carries no translation: its reverse mirrors the packet as it came.
            for (QN_FLOW *x : {fwd, rev})
                for (QN_FLOW_ACTIONS &a : x->Acts)
                    a.Flags &= static_cast<uint8_t>(~nat);
            if (QN_DpKeyIsIpv4(Key)) {
                rev->Key.Ip.V4.SrcAddr = Key->FlowKey.Ip.V4.DstAddr;
                rev->Key.Ip.V4.DstAddr = Key->FlowKey.Ip.V4.SrcAddr;
            } else {
                memcpy(rev->Key.Ip.V6.SrcAddr, Key->FlowKey.Ip.V6.DstAddr, 16);
                memcpy(rev->Key.Ip.V6.DstAddr, Key->FlowKey.Ip.V6.SrcAddr, 16);
            }
            rev->Key.SrcPort = Key->FlowKey.DstPort;
            rev->Key.DstPort = Key->FlowKey.SrcPort;
        }
    }
    if (k.OutPortType == QN_CONF_DP_IF_TYPE_LAN)
        QN_FlagSet(&rev->Flags3, QN_FLOW_F3_LAN_IP_ADD);
    if ((k.RuleFlags & QN_DP_KEY_RF_RESUBMIT_REQ) && (k.ParseFlags & QN_DP_KEY_PF_L2) == 0 &&
        _QN_RuleTableNeedResubmit(Key, &k) && QN_FlowCheckResubmitted(&k, fwd->PolicyId, 0) == 0) {
        const int rr = _QN_RuleTableResubmit(&k, MatchMode, Packet);
        if (rr != 1 && rr != 2) {
            QN_FlagClear(&fwd->Acts[0].Flags2, QN_FLOW_ACT_F2_RESUBMIT);
            QN_RULE_KEY_ERR(rr, "The resubmit flow is not ready.", &k, Key);
        }
    }
    {
        QN_SpinGuard g(&d->Lock);
        QN_FLOW_STATS &s = fwd->Stats;
        uint64_t *side = MatchType == 0 ? &s.LanMatchPackets : &s.WanMatchPackets;
        if (QN_DpKeyIsIcmpErr(Key)) {
            s.IcmpErrPackets++;
            s.IcmpErrBytes += PacketLen;
            side[2]++;
            side[3] += PacketLen;
        } else {
            s.Packets++;
            s.Bytes += PacketLen;
            side[0]++;
            side[1] += PacketLen;
        }
    }
    QN_FLOW *out = nullptr;
    ret = _QN_RuleTableInsertDualFlow(&k, d, kind, Packet, PacketLen, 0, 1, &out);
    if (ret == 2 || ret == 3) {
        *Flow = out;
        return ret;
    }
    QN_DualFlowUnref(d);
    if (ret == 1) {
        *Flow = out;
        return 1;
    }
    return ret;
}

int _QN_RuleMatchDstIp_RCU(QN_RULE_ENTRY *Entry, const QN_RULE_IP_ADDR *Addr)
{
    QN_RULE_CLS *cls = QN_RcuDereference(Entry->Cls);
    if (cls == nullptr || cls->Len == 0)
        return 0;
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    if (Addr->IpType == 0) {
        k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
        memcpy(&k.FlowKey.Ip.V4.DstAddr, Addr->Addr, 4);
    } else if (Addr->IpType == 1) {
        k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV6);
        memcpy(k.FlowKey.Ip.V6.DstAddr, Addr->Addr, 16);
    } else {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Unsupported IpType: %u.\n", Addr->IpType);
    }
    QN_CLS_FOR_EACH(cls, m)
    if (m->KeyAttr == QN_KEY_ATTR_DIP)
        return QN_ClsMatch(0, m, &k, nullptr);
    return 0;
}

int QN_SIPMediaServerLookUp(QN_RULE_ENTRY *Entry, const QN_RULE_IP_ADDR *Addr)
{
    if (Entry == nullptr || Addr == nullptr)
        return 0;
    QN_RcuReadGuard g;
    return _QN_RuleMatchDstIp_RCU(Entry, Addr);
}

int QN_RuleGetIpIndexAndOffset_RCU(uint8_t Selector, QN_RULE_ENTRY *Entry, const QN_IP_TYPE_ADDR *Addr, uint16_t *Index,
                                   QN_INET_ADDR *Offset)
{
    if (Selector != QN_KEY_ATTR_SIP && Selector != QN_KEY_ATTR_DIP)
        return -EINVAL;
    QN_RULE_CLS *cls = QN_RcuDereference(Entry->Cls);
    if (cls == nullptr || cls->Len == 0)
        return -EINVAL;
    QN_CLS_FOR_EACH(cls, m)
    if (m->KeyAttr == Selector)
        return QN_ClsGetIpIndexAndOffset(m, Addr, Index, Offset);
    return -EINVAL;
}
