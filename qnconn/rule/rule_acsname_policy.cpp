// Access-name policies: a Policy rule whose destination is an access name steers the DNS query
// for one of its names toward the resolver of the rule's output, and records on the query's flow
// which access name and which controller ids it belongs to. The system policy (zone 2) decides
// the query itself; the user policy (zones 3 and 4) runs after a DNS-table rule decided it.
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "qnconn/acsname/acs_name.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_ACSPOLICY_LOG(Level, ...) QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, __VA_ARGS__)

namespace {

constexpr uint8_t kLan = QN_CONF_DP_IF_TYPE_LAN, kWan = QN_CONF_DP_IF_TYPE_WAN, kLocal = QN_CONF_DP_IF_TYPE_LOCAL,
                  kDrop = QN_CONF_DP_IF_TYPE_DROP, kC2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C,
                  kC2p = QN_CONF_DP_IF_TYPE_QNCONN_C2P, kPhy = QN_DP_IF_TYPE_PHY,
                  kToLanByEngine = QN_DP_IF_TYPE_LAN_BY_ENGINE;
// What a flow records when an access-name lookup ran for its query without applying a rule.
constexpr uint16_t kNoAcsName = 0xFFFF;

using namespace qnflowact;

void MarkNoAcsName(QN_DUAL_FLOW *F)
{
    F->Flow[0].AcsNameId = kNoAcsName;
    F->Flow[1].AcsNameId = kNoAcsName;
}

// The rule's identity on one direction, leaving its direction marks, held set and proxy byte;
// Ver the rule's version as read before its match.
void Stamp(QN_FLOW *F, const QN_RULE_ENTRY *R, int32_t Ver, const QN_RULE_MATCH_RESULT *M)
{
    F->RuleTblType = QN_CONF_RULE_TBL_TYPE_POLICY;
    F->CustomerId = R->CustomerId;
    F->PolicyId = R->PolicyId;
    F->RuleIdx = M->Index;
    F->PolicyVer = Ver;
    QN_FlagAssign(&F->Flags3, QN_FLOW_F3_RELATED, (R->Flags & QN_RULE_ENTRY_F_RELATED) != 0);
    QN_FlagAssign(&F->Flags1, QN_FLOW_F1_CONTROL, (R->Flags & QN_RULE_ENTRY_F_CTRL_FLOW) != 0);
    QN_FlagAssign(&F->Flags2, QN_FLOW_F2_PROBE, (M->Flags & QN_RULE_MATCH_F_PROBE_OUTPUT) != 0);
}

// VPN change, policy marks, register, DSCP and resubmission of the applied rule.
void FinalSteps(QN_DP_KEY *K, QN_DUAL_FLOW *F, const QN_RULE_ACTIONS *A, const QN_RULE_MATCH_RESULT *M)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    QN_FLOW_ACTIONS &fl = fwd->Acts[0], &rl = rev->Acts[0];
    if (M->OutVpnId == K->FlowKey.VpnId || M->OutVpnId == QN_RULE_VPN_ANY) {
        K->OutVpnId = K->FlowKey.VpnId;
    } else {
        fl.Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rl.Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rev->Key.VpnId = M->OutVpnId;
        K->FlowKey.VpnId = M->OutVpnId;
        K->OutVpnId = M->OutVpnId;
    }
    const uint32_t mark = A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_SET_POLICY) ? A->SetPolicyId : fwd->PolicyId;
    K->InPolicyId[QN_DP_KEY_POLICY_FWD_MARK] = mark;
    if (mark != fwd->PolicyId) {
        fl.Flags |= QN_FLOW_ACT_F_SET_POLICYID;
        fl.SetPolicyId = mark;
    }
    const uint32_t revMark = K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK];
    if (revMark != 0 && revMark != rev->PolicyId) {
        rl.Flags |= QN_FLOW_ACT_F_SET_POLICYID;
        rl.SetPolicyId = revMark;
    }
    if (A == nullptr)
        return;
    if (A->Flags & QN_CONF_RULE_ACTION_SET_REG)
        QN_DpKeyReg(K) = A->SetRegValue;
    if (A->Flags & QN_CONF_RULE_ACTION_SET_DSCP) {
        fl.Flags |= QN_FLOW_ACT_F_SET_DSCP;
        fl.Dscp = A->SetDscpValue;
    }
    if (A->Flags2 & QN_RULE_ACTIONS_F2_RESUBMIT) {
        QN_FlagSet(&fl.Flags2, QN_FLOW_ACT_F2_RESUBMIT);
        K->RuleFlags |= QN_DP_KEY_RF_RESUBMIT_REQ;
    }
}

// The walk shared by both lookups: the first candidate matched through its access name with a
// usable output is applied. 1 applied, 0 not (both flows then read 0xFFFF).
int Lookup(QN_DP_KEY *K, QN_DUAL_FLOW *F, std::initializer_list<uint8_t> Zones, bool System)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (t == nullptr) {
        MarkNoAcsName(F);
        return 0;
    }
    const bool probeOn = K->InPortType == kLocal && QN_GetPolicyProbeOn();
    for (uint8_t zone : Zones) {
        if (zone > t->ZoneMax)
            continue;
        QN_LIST_HEAD *head = &t->Zones[zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
            const uint16_t idx = QN_ListEntry(p, QN_RULE_NODE, List)->Index;
            QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, idx);
            if (e == nullptr)
                continue;
            uint32_t flags, vpn, cust, id, dc, dcl;
            uint64_t since;
            int32_t ver; // before the classifier and actions: what the flow records
            {
                QN_SpinGuard g(&e->Lock);
                ver = e->Version.load(std::memory_order_acquire);
                flags = e->Flags;
                vpn = e->VpnId;
                cust = e->CustomerId;
                id = e->PolicyId;
                since = e->UnavailTime;
                dc = e->DstCustomerId;
                dcl = e->DstClientId;
            }
            if ((cust == 0 && id == 0) || (flags & QN_RULE_ENTRY_F_INVALID) ||
                (vpn != QN_RULE_VPN_ANY && vpn != K->FlowKey.VpnId))
                continue;
            const bool unavail = (flags & QN_RULE_ENTRY_F_UNAVAILABLE) != 0;
            if (unavail && QN_FlowNow() <= since + QN_RULE_UNAVAIL_MAX_TIME_MS)
                continue;
            if ((flags & QN_RULE_ENTRY_F_RELATED) && (K->ParseFlags & QN_DP_KEY_PF_PROBE_NO_RELATED))
                continue;
            // A live probe of the rule's policy is matched through its access name like any
            // query, and leaves by the output its probe entry names.
            uint32_t probeSub = 0;
            const bool probe = _QN_RuleProbeMark(K, probeOn, flags, cust, id, &probeSub);
            QN_RULE_MATCH_RESULT m;
            memset(&m, 0, sizeof(m));
            bool matched;
            {
                QN_RcuReadGuard r;
                matched = _QN_RuleMatch(1, e, K, &m) == 1 && m.AcsNameId != 0;
            }
            K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_POLICY_PROBE);
            if (!matched)
                continue;
            uint32_t outVpn = vpn;
            QN_RULE_ACTIONS *acts = QN_RcuDereference(e->Actions);
            if (probe && _QN_RuleProbeOutput(K, acts, cust, id, probeSub, &m) == 0)
                outVpn = m.OutVpnId;
            else if (QN_RuleActionsGetOutput(K, acts, &outVpn, &m.Output) < 0) {
                if (!unavail) {
                    {
                        QN_SpinGuard g(&e->Lock);
                        e->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
                        e->UnavailTime = QN_FlowNow();
                    }
                    _QN_PolicyStateNotify(vpn, cust, id, zone, QN_POLICY_STATE_UNAVAILABLE, dc, dcl);
                }
                continue;
            }
            if (unavail) {
                {
                    QN_SpinGuard g(&e->Lock);
                    e->Flags &= ~QN_RULE_ENTRY_F_UNAVAILABLE;
                    e->UnavailTime = 0;
                }
                _QN_PolicyStateNotify(vpn, cust, id, zone, QN_POLICY_STATE_AVAILABLE, dc, dcl);
            }
            m.OutVpnId = outVpn;
            m.CustomerId = cust;
            m.Id = id;
            m.Index = idx;
            int rc;
            {
                QN_SpinGuard g(&e->Lock);
                QN_RcuReadGuard r;
                rc = System ? _QN_UpdateDualFlowFromPolicyRule_NL(K, 0, 1, 1, QN_POLICY_MATCH_FORWARD, e, nullptr, &m,
                                                                  nullptr, F, ver, 0)
                            : _QN_UpdateDualFlowFromAcsNameUserPolicy_NL(K, e, &m, F, ver);
            }
            if (rc >= 0)
                return 1;
            // A failed application leaves the decision to the tables after it.
            MarkNoAcsName(F);
            return 0;
        }
    }
    MarkNoAcsName(F);
    return 0;
}

} // namespace

int _QN_UpdateDualFlowFromAcsNameUserPolicy_NL(QN_DP_KEY *K, QN_RULE_ENTRY *R, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F,
                                               int32_t RuleVer)
{
    if (R == nullptr || K == nullptr || M == nullptr || F == nullptr) {
        QN_ACSPOLICY_LOG(QN_LOG_LEVEL_ERROR, "NULL pointer for update flow from access name.\n");
        return -EINVAL;
    }
    if (R->CustomerId == 0 && R->PolicyId == 0) {
        QN_ACSPOLICY_LOG(QN_LOG_LEVEL_WARN, "The Rule has been deleted!\n");
        return -EINVAL;
    }
    if (R->CustomerId != M->CustomerId || R->PolicyId != M->Id) {
        QN_ACSPOLICY_LOG(QN_LOG_LEVEL_WARN, "The Rule is not consistent with match result!\n");
        return -EINVAL;
    }
    if (M->AcsNameId == 0) {
        QN_ACSPOLICY_LOG(QN_LOG_LEVEL_WARN, "The Access Name Id is 0!\n");
        return -EINVAL;
    }
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    for (QN_FLOW *f : {fwd, rev}) {
        f->AcsNameId = M->AcsNameId;
        f->OrchDomainSetId = M->OrchDomainSetId;
        f->OrchIpSetId = M->OrchIpsetId;
        f->OrchAppId = M->OrchAppId;
    }
    const bool expired = (M->Flags & QN_RULE_MATCH_F_DNS_TTL_EXPIRED) != 0;
    QN_FlagAssign(&F->Flags, QN_DUAL_FLOW_F_DNS_TTL_EXPIRED, expired);
    if (expired)
        QN_StatsInc(QN_STATS_IDX_DpMatchDnsTtlExpired);
    // A name of the VPN's own LAN DNS stays with it: only the identity is recorded.
    uint32_t lanDns = 0;
    const QN_DP_KEY_DOMAIN_INFO *d = K->DomainInfo;
    if (QN_DpVpnGetLanDnsAcsId(K->FlowKey.VpnId, &lanDns) == 0 && d != nullptr &&
        (d->Flags & QN_DP_KEY_DOMAIN_PRESENT) != 0) {
        uint32_t ds = 0, app = 0;
        if (QN_AcsNameSearchDomain(lanDns, d->Domain, strnlen(d->Domain, sizeof(d->Domain)), &ds, &app) == 0)
            return 0;
    }
    const QN_RULE_ACTIONS *A = QN_RcuDereference(R->Actions);
    uint8_t t = M->Output.Type;
    uint32_t n = M->Output.Id;
    const bool p = (M->Output.Flags & QN_RULE_OUTPUT_F_PRIORITY) != 0;
    const bool isTcp = K->FlowKey.Proto == 6 && (QN_DpKeyIsIpv4(K) || QN_DpKeyIsIpv6(K));
    const bool acc = A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_ACCE) && isTcp &&
                     (K->ParseFlags & QN_DP_KEY_PF_TCP_AUTH_OPT) == 0 &&
                     !QN_FlagTest(&fwd->Flags1, QN_FLOW_F1_ASYM_ROUTING);
    // Only a query for the datapath's own resolver is rerouted.
    if (K->OutPortType != kLocal)
        return 0;
    const uint8_t I = K->InPortType;
    const uint32_t i = K->InPortId;
    // Refused pairs are refused before anything is rewritten: the DNS rule's decision stands
    // as it was.
    if (t == kWan && !(IsConn(I) || I == kLan || I == kPhy)) {
        QN_ACSPOLICY_LOG(QN_LOG_LEVEL_WARN,
                         "The WAN/LOCAL-WAN is not allowed for updating flow policy of access name!\n");
        return -EINVAL;
    }
    if (IsConn(t) && I == kWan) {
        QN_ACSPOLICY_LOG(QN_LOG_LEVEL_WARN, "The WAN-QN is not allowed for updating flow policy of access name!!\n");
        return -EINVAL;
    }
    int rc;
    if (t == kWan)
        rc = _QN_UpdateDualFlowFromWanDns(K, F, &t, &n);
    else if (IsConn(t))
        rc = _QN_UpdateDualFlowFromQNConnDns(K, F, &t, &n);
    else
        return 0;
    if (rc < 0)
        return -EINVAL;
    Stamp(fwd, R, RuleVer, M);
    Stamp(rev, R, RuleVer, M);
    if (M->Flags & QN_RULE_MATCH_F_PROBE_OUTPUT)
        (void)_QN_UpdateDualFlowFromSnatInfo(K, F, 1, 0, 0, 0, nullptr, nullptr);
    QN_FLOW_ACTIONS &fl = fwd->Acts[0], &fw = fwd->Acts[1], &rl = rev->Acts[0], &rw = rev->Acts[1];
    if (t == kWan) {
        if (IsConn(I)) {
            Act(&fl, kWan, n);
            L2Conn(&fl, false);
            Act(&fw, kDrop, 0);
            Act(&rl, I, i);
            L2Conn(&rl, QN_ConnIsL2Conn(i));
            Act(&rw, kToLanByEngine, 0);
        } else if (I == kLan || I == kPhy) {
            Act(&fl, kWan, n);
            L2Conn(&fl, false);
            Acce(&fl, acc);
            Prio(&fl, p);
            Act(&fw, kDrop, 0);
            Act(&rl, I, i);
            L2Conn(&rl, false);
            Acce(&rl, acc);
            Prio(&rl, p);
            Act(&rw, kToLanByEngine, 0);
            Acce(&rw, acc);
            Prio(&rw, p);
        }
    } else {
        // A tunnel output, or drop when the resolver's reply direction is taken.
        Act(&fl, t, n);
        L2Conn(&fl, QN_ConnIsL2Conn(n));
        Act(&fw, kDrop, 0);
        Act(&rl, I, i);
        L2Conn(&rl, QN_ConnIsL2Conn(i));
        Act(&rw, kDrop, 0);
    }
    K->OutPortType = t;
    K->OutPortId = n;
    K->RuleFlags = static_cast<uint8_t>(acc ? (K->RuleFlags | QN_DP_KEY_RF_ACCE) : (K->RuleFlags & ~QN_DP_KEY_RF_ACCE));
    FinalSteps(K, F, A, M);
    return 0;
}

int _QN_AcsNameLookupFromSystemPolicy(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    return Lookup(K, F, {2}, true);
}

int _QN_AcsNameLookupFromUserPolicy(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    return Lookup(K, F, {3, 4}, false);
}
