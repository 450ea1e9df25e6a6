// The DNS table: its rules choose where a new DNS flow goes, and a query addressed to this host
// is turned into one for a real resolver (the chosen WAN's DNS servers, or the default servers
// of tunnel connections). The two resolver redirections are shared with the Policy rules and
// the access-name policies.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_DNS_LOG(Level, ...) QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, __VA_ARGS__)

namespace {

constexpr uint8_t kLan = QN_CONF_DP_IF_TYPE_LAN, kWan = QN_CONF_DP_IF_TYPE_WAN, kLocal = QN_CONF_DP_IF_TYPE_LOCAL,
                  kDrop = QN_CONF_DP_IF_TYPE_DROP, kC2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C,
                  kC2p = QN_CONF_DP_IF_TYPE_QNCONN_C2P, kPhy = QN_DP_IF_TYPE_PHY,
                  kToLanByEngine = QN_DP_IF_TYPE_LAN_BY_ENGINE, kToLanByConn = QN_DP_IF_TYPE_LAN_BY_CONN;

using namespace qnflowact;

bool IsZero(const uint8_t *A, size_t L)
{
    for (size_t i = 0; i < L; i++)
        if (A[i] != 0)
            return false;
    return true;
}

// A resolver pair of one family: 4 or 16 bytes each, all zero for none.
struct Servers {
    uint8_t Primary[16] = {};
    uint8_t Secondary[16] = {};
};

// The family of the query: 0 IPv4, 1 IPv6, -1 neither.
int Family(const QN_DP_KEY *K)
{
    if (QN_DpKeyIsIpv4(K))
        return 0;
    if (QN_DpKeyIsIpv6(K))
        return 1;
    return -1;
}

const char *ZeroText(int Family)
{
    return Family == 0 ? "0.0.0.0" : "[::]";
}

// The query goes to primary, or to secondary when primary's reply direction is taken by a live
// flow; when both are taken the new flow is dropped instead of colliding.
void Redirect(QN_DP_KEY *K, QN_DUAL_FLOW *F, int Family, const Servers &S, uint8_t *T, uint32_t *O)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    const size_t L = Family == 0 ? 4 : 16;
    uint8_t *src = Family == 0 ? reinterpret_cast<uint8_t *>(&rev->Key.Ip.V4.SrcAddr) : rev->Key.Ip.V6.SrcAddr;
    uint8_t *dst = Family == 0 ? reinterpret_cast<uint8_t *>(&K->FlowKey.Ip.V4.DstAddr) : K->FlowKey.Ip.V6.DstAddr;
    const bool haveSecondary = !IsZero(S.Secondary, L);
    if (memcmp(src, S.Primary, L) == 0 || (haveSecondary && memcmp(src, S.Secondary, L) == 0))
        return;
    uint8_t first[16];
    memcpy(first, src, L);
    QN_DP_KEY probe;
    memset(&probe, 0, sizeof(probe));
    auto taken = [&](const uint8_t *Server) {
        memcpy(src, Server, L);
        probe.FlowKey = rev->Key;
        return QN_FlowCheckGenerate(&probe, 0, rev->Gtp) != 0;
    };
    const uint8_t *chosen = S.Primary;
    if (taken(S.Primary)) {
        chosen = haveSecondary && !taken(S.Secondary) ? S.Secondary : nullptr;
    }
    if (chosen == nullptr) {
        memcpy(src, first, L);
        *T = kDrop;
        *O = 0;
        return;
    }
    memcpy(dst, chosen, L);
    _QN_RuleKeySetAnswersForget(K, false, true);
    fwd->Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
    rev->Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
}

bool InNameserverSet(const QN_DP_KEY *K, int Family)
{
    const uint32_t set = QN_GetNameserverIpsetId();
    const int q = Family == 0
                      ? QN_IPSetQueryIpById(static_cast<int32_t>(set), K->FlowKey.Ip.V4.DstAddr, nullptr, nullptr)
                      : QN_IPSetQueryIp6ById(static_cast<int32_t>(set), K->FlowKey.Ip.V6.DstAddr, nullptr, nullptr);
    return q == 0;
}

void WanDefaults(int Family, Servers *S)
{
    if (Family == 0) {
        const QN_BE32 a = QN_GetWanDefaultDns1Ip(), b = QN_GetWanDefaultDns2Ip();
        memcpy(S->Primary, &a, 4);
        memcpy(S->Secondary, &b, 4);
    } else {
        QN_IN6_ADDR a, b;
        QN_GetWanDefaultDns1Ip6(&a);
        QN_GetWanDefaultDns2Ip6(&b);
        memcpy(S->Primary, &a, 16);
        memcpy(S->Secondary, &b, 16);
    }
}

void ConnDefaults(int Family, Servers *S)
{
    if (Family == 0) {
        const QN_BE32 a = QN_GetQNConnDefaultDns1Ip(), b = QN_GetQNConnDefaultDns2Ip();
        memcpy(S->Primary, &a, 4);
        memcpy(S->Secondary, &b, 4);
    } else {
        QN_IN6_ADDR a, b;
        QN_GetQNConnDefaultDns1Ip6(&a);
        QN_GetQNConnDefaultDns2Ip6(&b);
        memcpy(S->Primary, &a, 16);
        memcpy(S->Secondary, &b, 16);
    }
}

} // namespace

int _QN_UpdateDualFlowFromWanDns(QN_DP_KEY *K, QN_DUAL_FLOW *F, uint8_t *T, uint32_t *O)
{
    if (*T != kWan) {
        QN_DNS_LOG(QN_LOG_LEVEL_ERROR, "OutputIdType is NOT WAN Interface.\n");
        return -EINVAL;
    }
    const int fam = Family(K);
    if (fam < 0) {
        QN_DNS_LOG(QN_LOG_LEVEL_ERROR, "The ethernet type does not need to update from wan dns.\n");
        return -EINVAL;
    }
    if (InNameserverSet(K, fam))
        return 0;
    const size_t L = fam == 0 ? 4 : 16;
    Servers s;
    QN_WanGetDns(static_cast<uint8_t>(*O), fam, s.Primary, s.Secondary);
    if (IsZero(s.Primary, L)) {
        if (K->OutPortType != kLocal) {
            QN_DNS_LOG(QN_LOG_LEVEL_INFO,
                       "Invalid primary DNS server IP: %s, so we don't DNAT to a DNS Server.TransactionId=%u\n",
                       ZeroText(fam), K->FlowKey.TransactionId);
            return 0;
        }
        QN_DNS_LOG(QN_LOG_LEVEL_WARN,
                   "Invalid primary DNS server IP: %s, but we must DNAT to a DNS Server. TransactionId=%u, "
                   "Inport=%u:%u, Outport=%u:%u\n",
                   ZeroText(fam), K->FlowKey.TransactionId, K->InPortType, K->InPortId, K->OutPortType, K->OutPortId);
        WanDefaults(fam, &s);
        if (IsZero(s.Primary, L)) {
            QN_DNS_LOG(QN_LOG_LEVEL_WARN,
                       "Invalid Default WAN DNS server IP: %s, but we must DNAT to a DNS Server. TransactionId=%u, "
                       "Inport=%u:%u, Outport=%u:%u\n",
                       ZeroText(fam), K->FlowKey.TransactionId, K->InPortType, K->InPortId, K->OutPortType,
                       K->OutPortId);
            return -EINVAL;
        }
    }
    Redirect(K, F, fam, s, T, O);
    return 0;
}

int _QN_UpdateDualFlowFromQNConnDns(QN_DP_KEY *K, QN_DUAL_FLOW *F, uint8_t *T, uint32_t *O)
{
    if (!IsConn(*T)) {
        QN_DNS_LOG(QN_LOG_LEVEL_ERROR, "OutputIdType is NOT qn connection.\n");
        return -EINVAL;
    }
    const int fam = Family(K);
    if (fam < 0) {
        QN_DNS_LOG(QN_LOG_LEVEL_ERROR, "The ethernet type does not need to update from qnconn dns.\n");
        return -EINVAL;
    }
    Servers s;
    ConnDefaults(fam, &s);
    if (IsZero(s.Primary, fam == 0 ? 4 : 16)) {
        QN_DNS_LOG(QN_LOG_LEVEL_ERROR, "Invalid primary DNS server IP: %s.\n", ZeroText(fam));
        return -EINVAL;
    }
    Redirect(K, F, fam, s, T, O);
    return 0;
}

int _QN_UpdateDualFlowFromDnsRule_NL(QN_DP_KEY *K, QN_RULE_ENTRY *R, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F,
                                     int32_t RuleVer)
{
    if (K == nullptr || R == nullptr || M == nullptr || F == nullptr) {
        QN_DNS_LOG(QN_LOG_LEVEL_ERROR, "NULL pointer for update flow from DNS table.\n");
        return -EINVAL;
    }
    if (R->CustomerId == 0 && R->PolicyId == 0) {
        QN_DNS_LOG(QN_LOG_LEVEL_WARN, "The Rule has been deleted!\n");
        return -EINVAL;
    }
    if (R->CustomerId != M->CustomerId || R->PolicyId != M->Id) {
        QN_DNS_LOG(QN_LOG_LEVEL_WARN, "The Rule is not consistent with match result!\n");
        return -EINVAL;
    }
    const QN_RULE_ACTIONS *A = QN_RcuDereference(R->Actions);
    if (A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_SNAT))
        QN_DNS_LOG(QN_LOG_LEVEL_INFO, "Invalid SNAT Flag in DNS table and we will ignore.\n");
    if (A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_DNAT))
        QN_DNS_LOG(QN_LOG_LEVEL_INFO, "Invalid DNAT Flag in DNS table and we will ignore.\n");
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    const bool isTcp = K->FlowKey.Proto == 6 && (QN_DpKeyIsIpv4(K) || QN_DpKeyIsIpv6(K));
    const bool a = A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_ACCE) && isTcp &&
                   (K->ParseFlags & QN_DP_KEY_PF_TCP_AUTH_OPT) == 0 &&
                   !QN_FlagTest(&fwd->Flags1, QN_FLOW_F1_ASYM_ROUTING);
    for (QN_FLOW *f : {fwd, rev}) {
        f->RuleTblType = QN_CONF_RULE_TBL_TYPE_DNS;
        f->CustomerId = R->CustomerId;
        f->PolicyId = R->PolicyId;
        f->RuleIdx = M->Index;
        f->AcsNameId = 0;
        f->PolicyVer = RuleVer;
        QN_FlagAssign(&f->Flags3, QN_FLOW_F3_RELATED, (R->Flags & QN_RULE_ENTRY_F_RELATED) != 0);
        QN_FlagAssign(&f->Flags1, QN_FLOW_F1_CONTROL, (R->Flags & QN_RULE_ENTRY_F_CTRL_FLOW) != 0);
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_POLICY_PROBE, (M->Flags & QN_RULE_MATCH_F_PROBE_OUTPUT) != 0);
        f->OrchDomainSetId = M->OrchDomainSetId;
        f->OrchIpSetId = M->OrchIpsetId;
        f->OrchAppId = M->OrchAppId;
        QN_FlagClear(&f->Flags1, QN_FLOW_F1_PASS_ID);
    }
    QN_FlagClear(&fwd->Flags1, QN_FLOW_F1_DIR);
    QN_FlagSet(&rev->Flags1, QN_FLOW_F1_DIR);

    uint8_t T = M->Output.Type;
    uint32_t O = M->Output.Id;
    const bool P = (M->Output.Flags & QN_RULE_OUTPUT_F_PRIORITY) != 0;
    if ((T == 0 && O == 0) || (!IsConn(T) && O == QN_RULE_OUTPUT_WILDCARD_ID)) {
        T = K->OutPortType;
        O = K->OutPortId;
    }
    if (K->OutPortType == kLocal) {
        int rc = 0;
        if (T == kWan)
            rc = _QN_UpdateDualFlowFromWanDns(K, F, &T, &O);
        else if (IsConn(T))
            rc = _QN_UpdateDualFlowFromQNConnDns(K, F, &T, &O);
        if (rc < 0)
            return -EINVAL;
    }
    const uint8_t I = K->InPortType;
    const uint32_t i = K->InPortId;
    // The query came in by the WAN it would leave by: dropped rather than sent back.
    if (T == kWan && I == kWan && i == O) {
        T = kDrop;
        O = 0;
    }
    bool outRaw = false, inRaw = false;
    if (QN_ConnRawCntGet() > 0) {
        outRaw = T == kC2c && QN_ConnIsRawConn(O) != 0;
        inRaw = I == kC2c && QN_ConnIsRawConn(i) != 0;
    }
    if (M->Flags & QN_RULE_MATCH_F_PROBE_OUTPUT)
        (void)_QN_UpdateDualFlowFromSnatInfo(K, F, 1, 0, 0, 0, nullptr, nullptr);
    const bool inAcc = (K->MatchFlags & QN_DP_KEY_MF_ACCELERATED) != 0;
    QN_FLOW_ACTIONS &fl = fwd->Acts[0], &fw = fwd->Acts[1], &rl = rev->Acts[0], &rw = rev->Acts[1];
    bool keyAcce = false;
    if (T == kWan) {
        if (I == kWan) {
            QN_DNS_LOG(QN_LOG_LEVEL_WARN, "The WAN-WAN is not allowed in DNS Table!\n");
            return -EINVAL;
        }
        if (IsConn(I)) {
            Act(&fl, kWan, O);
            L2Conn(&fl, false);
            if (inRaw) {
                Act(&fw, kToLanByConn, i);
                Acce(&fw, inAcc);
            } else {
                Act(&fw, kDrop, 0);
            }
            Act(&rl, I, i);
            L2Conn(&rl, QN_ConnIsL2Conn(i));
            Acce(&rl, inAcc);
            Act(&rw, kToLanByEngine, 0);
        } else {
            if (I == kLocal && !_QN_IsDHCPRelay(K) && !(K->OutPortType == T && K->OutPortId == O)) {
                QN_IP_TYPE_ADDR src;
                memset(&src, 0, sizeof(src));
                if (QN_DpKeyIsIpv4(K)) {
                    src.AddrType = QN_IN_ADDR_TYPE_IPV4;
                    src.Addr.Ip = K->FlowKey.Ip.V4.SrcAddr;
                } else {
                    src.AddrType = QN_IN_ADDR_TYPE_IPV6;
                    memcpy(&src.Addr, K->FlowKey.Ip.V6.SrcAddr, 16);
                }
                QN_IF_ATTR attr;
                const bool owned = QN_IfGetAttrbyVpnIdAndAddr(&src, K->InVpnId, &attr) == 0;
                if (!owned || (attr.WanId != 0 && attr.WanId != O)) {
                    const int rc = _QN_UpdateDualFlowFromSnatInfo(K, F, 0, 0, T, O, nullptr, nullptr);
                    if (rc < 0)
                        return rc;
                }
            }
            Act(&fl, kWan, O);
            L2Conn(&fl, false);
            Acce(&fl, a);
            Prio(&fl, P);
            Act(&fw, kDrop, 0);
            Act(&rl, I, I == kLocal ? 0 : i);
            L2Conn(&rl, false);
            Acce(&rl, a);
            Prio(&rl, P);
            Act(&rw, kToLanByEngine, 0);
            Acce(&rw, a);
            Prio(&rw, P);
        }
        keyAcce = a;
    } else if (IsConn(T)) {
        if (I == kWan) {
            QN_DNS_LOG(QN_LOG_LEVEL_WARN, "The WAN-QN is not allowed in DNS Table!\n");
            return -EINVAL;
        }
        Act(&fl, T, O);
        L2Conn(&fl, QN_ConnIsL2Conn(O));
        Acce(&fl, a);
        Act(&fw, kDrop, 0);
        Act(&rl, I, i);
        L2Conn(&rl, QN_ConnIsL2Conn(i));
        if (outRaw) {
            Act(&rw, kToLanByConn, M->Output.Id);
            Acce(&rw, a);
        } else {
            Act(&rw, kDrop, 0);
        }
        keyAcce = a;
    } else if (T == kLan || T == kLocal || T == kPhy) {
        if (I == kWan) {
            QN_DNS_LOG(QN_LOG_LEVEL_WARN, "The WAN-LAN/LOCAL is not allowed in DNS Table!\n");
            return -EINVAL;
        }
        O = T == kLocal ? 0 : O;
        Act(&fl, T, O);
        Act(&rl, I, i);
        L2Conn(&rl, QN_ConnIsL2Conn(i));
        Act(&rw, kDrop, 0);
        if (IsConn(I)) {
            if (inRaw) {
                Act(&fw, kToLanByConn, i);
                Acce(&fw, inAcc);
            } else {
                Act(&fw, kDrop, 0);
            }
            Acce(&rl, inAcc);
        } else {
            Act(&fw, kDrop, 0);
        }
    } else {
        for (QN_FLOW_ACTIONS *x : {&fl, &fw, &rl, &rw})
            Act(x, kDrop, 0);
        T = kDrop;
        O = 0;
    }
    K->OutPortType = T;
    K->OutPortId = O;
    K->RuleFlags =
        static_cast<uint8_t>(keyAcce ? (K->RuleFlags | QN_DP_KEY_RF_ACCE) : (K->RuleFlags & ~QN_DP_KEY_RF_ACCE));

    // A rule without a VPN of its own keeps the query in its VPN.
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
    if (A != nullptr) {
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
    return 0;
}

int _QN_DnsTableLookup(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_DNS);
    if (t == nullptr)
        return 0;
    const bool probeOn = K->InPortType == kLocal && QN_GetPolicyProbeOn();
    QN_LIST_HEAD *head = &t->Zones[0].Head;
    for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
        const uint16_t idx = QN_ListEntry(p, QN_RULE_NODE, List)->Index;
        QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, idx);
        if (e == nullptr)
            continue;
        uint32_t flags, vpn, cust, id;
        int32_t ver; // before the classifier and actions: what the flow records
        {
            QN_SpinGuard g(&e->Lock);
            ver = e->Version.load(std::memory_order_acquire);
            flags = e->Flags;
            vpn = e->VpnId;
            cust = e->CustomerId;
            id = e->PolicyId;
            if ((cust == 0 && id == 0) || (flags & QN_RULE_ENTRY_F_INVALID) ||
                (vpn != QN_RULE_VPN_ANY && vpn != K->FlowKey.VpnId))
                continue;
            if (flags & QN_RULE_ENTRY_F_UNAVAILABLE) {
                if (QN_FlowNow() <= e->UnavailTime + QN_RULE_UNAVAIL_MAX_TIME_MS)
                    continue;
                e->Flags &= ~QN_RULE_ENTRY_F_UNAVAILABLE;
                e->UnavailTime = 0;
            }
        }
        if ((flags & QN_RULE_ENTRY_F_RELATED) && (K->ParseFlags & QN_DP_KEY_PF_PROBE_NO_RELATED))
            continue;
        // A live probe of the rule's policy matches it whatever its fields and leaves by the
        // output its probe entry names.
        uint32_t probeSub = 0;
        const bool probe = _QN_RuleProbeMark(K, probeOn, flags, cust, id, &probeSub);
        bool matched;
        {
            QN_RcuReadGuard r;
            matched = _QN_RuleMatch(0, e, K, nullptr) == 1;
        }
        K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_POLICY_PROBE);
        if (!matched)
            continue;
        QN_RULE_MATCH_RESULT m;
        memset(&m, 0, sizeof(m));
        uint32_t outVpn = vpn;
        QN_RULE_ACTIONS *acts = QN_RcuDereference(e->Actions);
        if (probe && _QN_RuleProbeOutput(K, acts, cust, id, probeSub, &m) == 0)
            outVpn = m.OutVpnId;
        else if (QN_RuleActionsGetOutput(K, acts, &outVpn, &m.Output) < 0) {
            QN_SpinGuard g(&e->Lock);
            e->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
            e->UnavailTime = QN_FlowNow();
            continue;
        }
        m.CustomerId = cust;
        m.Id = id;
        m.Index = idx;
        m.OutVpnId = outVpn;
        int rc;
        {
            QN_SpinGuard g(&e->Lock);
            QN_RcuReadGuard r;
            rc = _QN_UpdateDualFlowFromDnsRule_NL(K, e, &m, F, ver);
        }
        return rc < 0 ? rc : 1;
    }
    return 0;
}
