// The two tables asked before the Policy table: the DNAT table rewrites a new flow's destination
// (and prepares the reply direction to carry the original one back), the authentication table
// lets a flow from a LAN continue (marking it authenticated) or drops it.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_DNAT_LOG(Level, ...) QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, __VA_ARGS__)

namespace {

constexpr uint8_t kContinue = QN_CONF_DP_IF_TYPE_CONTINUE, kDrop = QN_CONF_DP_IF_TYPE_DROP;

void DropAll(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    for (QN_FLOW &f : F->Flow)
        for (QN_FLOW_ACTIONS &a : f.Acts) {
            a.OutputIdType = kDrop;
            a.OutputId = 0;
        }
    K->OutPortType = kDrop;
    K->OutPortId = 0;
    K->RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_ACCE);
}

// The checks both applications start with: 0, or -22.
int Checks(const QN_DP_KEY *K, const QN_RULE_ENTRY *R, const QN_RULE_MATCH_RESULT *M, const char *Null)
{
    if (K == nullptr || R == nullptr) {
        QN_DNAT_LOG(QN_LOG_LEVEL_ERROR, "%s", Null);
        return -EINVAL;
    }
    if (R->CustomerId == 0 && R->PolicyId == 0) {
        QN_DNAT_LOG(QN_LOG_LEVEL_WARN, "The Rule has been deleted!\n");
        return -EINVAL;
    }
    if (R->CustomerId != M->CustomerId || R->PolicyId != M->Id) {
        QN_DNAT_LOG(QN_LOG_LEVEL_WARN, "The Rule is not consistent with match result!\n");
        return -EINVAL;
    }
    return 0;
}

using Apply = int (*)(QN_DP_KEY *, QN_RULE_ENTRY *, QN_RULE_MATCH_RESULT *, QN_DUAL_FLOW *);

// The first rule of the zones that matches and has an output is applied: 1, 0 or its error.
// The match result is zeroed, so that the classifier can report the authenticated set.
int Lookup(uint32_t Kind, uint8_t LastZone, Apply Fn, QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr)
        return 0;
    for (uint8_t zone = 0; zone <= LastZone && zone <= t->ZoneMax; zone++) {
        QN_LIST_HEAD *head = &t->Zones[zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
            const uint16_t idx = QN_ListEntry(p, QN_RULE_NODE, List)->Index;
            QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, idx);
            if (e == nullptr)
                continue;
            uint32_t flags, vpn, cust, id;
            {
                QN_SpinGuard g(&e->Lock);
                flags = e->Flags;
                vpn = e->VpnId;
                cust = e->CustomerId;
                id = e->PolicyId;
            }
            if ((cust == 0 && id == 0) || (flags & QN_RULE_ENTRY_F_INVALID) ||
                (vpn != QN_RULE_VPN_ANY && vpn != K->FlowKey.VpnId))
                continue;
            QN_RULE_MATCH_RESULT m;
            memset(&m, 0, sizeof(m));
            if (_QN_RuleMatch(0, e, K, &m) != 1)
                continue;
            const int rc = _QN_RuleApplyMatched(K, e, vpn, cust, id, idx, &m, Fn, F);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

} // namespace

int _QN_UpdateDualFlowFromDnatRule_NL(QN_DP_KEY *K, QN_RULE_ENTRY *R, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F)
{
    int rc = Checks(K, R, M, "NULL pointer for update flow from DNAT table.\n");
    if (rc < 0)
        return rc;
    const QN_RULE_ACTIONS *a = QN_RcuDereference(R->Actions);
    if (a == nullptr)
        return -EINVAL;
    if (a->Flags & QN_CONF_RULE_ACTION_SNAT)
        QN_DNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid SNAT Flag in DNAT table and we will ignore.\n");
    if (M->Output.Type != kContinue)
        QN_DNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid outputtype in DNAT table and we will ignore: %u.\n", M->Output.Type);
    if (M->Output.Type == kDrop) {
        DropAll(K, F);
        return 0;
    }
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    if (a->Flags & QN_CONF_RULE_ACTION_SET_VPN) {
        fwd->Acts[0].Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rev->Acts[0].Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rev->Key.VpnId = a->SetVpnId;
        K->FlowKey.VpnId = a->SetVpnId;
    }
    // The register is what a later table's rule may match ("reg="): set before the Policy table.
    if (a->Flags & QN_CONF_RULE_ACTION_SET_REG)
        QN_DpKeyReg(K) = a->SetRegValue;
    if (!(a->Flags & QN_CONF_RULE_ACTION_DNAT))
        return 0;
    fwd->DnatId = R->PolicyId;
    rev->DnatId = R->PolicyId;
    const bool v4 = QN_DpKeyIsIpv4(K);
    if (!v4 && !QN_DpKeyIsIpv6(K)) {
        QN_DNAT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ethernet type for DNAT: 0x%04x.\n", ntohs(K->FlowKey.EthType));
        return -EINVAL;
    }
    const size_t L = v4 ? 4 : 16;
    const QN_RULE_NAT_ADDRS *n = QN_RcuDereference(a->NatAddrs);
    if (n == nullptr)
        return 0;
    if (n->Family != (v4 ? 0 : 1)) {
        QN_DNAT_LOG(QN_LOG_LEVEL_ERROR,
                    "The DNAT IP type is not matched with ethernet type: dnatiptype=%u, ethtype=0x%04x.\n", n->Family,
                    ntohs(K->FlowKey.EthType));
        return -EINVAL;
    }
    if (n->Num == 0) {
        QN_DNAT_LOG(QN_LOG_LEVEL_ERROR, "The DNAT IP number is 0.\n");
        return -EINVAL;
    }
    QN_INET_ADDR d;
    memset(&d, 0, sizeof(d));
    void *dst = v4 ? static_cast<void *>(&K->FlowKey.Ip.V4.DstAddr) : static_cast<void *>(K->FlowKey.Ip.V6.DstAddr);
    if (a->NatMode == QN_CONF_RULE_NAT_MODE_STATIC) {
        QN_IP_TYPE_ADDR cur;
        memset(&cur, 0, sizeof(cur));
        cur.AddrType = v4 ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
        memcpy(&cur.Addr, dst, L);
        uint16_t x = 0;
        QN_INET_ADDR o;
        rc = QN_RuleGetIpIndexAndOffset_RCU(1, R, &cur, &x, &o);
        if (rc < 0)
            return rc;
        if (x >= n->Num)
            return -EINVAL;
        const QN_RULE_NAT_ADDR &e = n->Entry[x];
        d = e.Addr;
        if (n->NatIpMode != QN_CONF_RULE_NAT_IP_MODE_SINGLE) {
            if (n->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
                if (v4)
                    QN_Ipv4AddrPrefix(&d.Ip, e.Addr.Ip, e.Prefix);
                else
                    QN_Ipv6AddrPrefix(&d.In6, &e.Addr.In6, e.Prefix);
            }
            if (v4) {
                d.Ip = htonl(ntohl(d.Ip) + ntohl(o.Ip));
            } else {
                QN_IN6_ADDR sum;
                QN_Ipv6AddrAdd(&sum, &d.In6, &o.In6);
                d.In6 = sum;
            }
        }
    } else {
        if (n->NatIpMode != QN_CONF_RULE_NAT_IP_MODE_SINGLE)
            return 0;
        d = n->Entry[0].Addr;
        QN_INET_ADDR zero;
        memset(&zero, 0, sizeof(zero));
        if (memcmp(&d, &zero, L) == 0) {
            if (v4)
                QN_DNAT_LOG(QN_LOG_LEVEL_ERROR, "Invalid DNAT IP: 0.0.0.0.\n");
            else
                QN_DNAT_LOG(QN_LOG_LEVEL_ERROR, "Invalid DNAT IP: [::].\n");
            return -EINVAL;
        }
    }
    fwd->Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
    rev->Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
    memcpy(v4 ? static_cast<void *>(&rev->Key.Ip.V4.SrcAddr) : static_cast<void *>(rev->Key.Ip.V6.SrcAddr), &d, L);
    memcpy(dst, &d, L);
    // Set answers found for the old destination do not hold for the new one.
    _QN_RuleKeySetAnswersForget(K, false, true);
    if (a->NatPortLow != 0) {
        rev->Key.SrcPort = a->NatPortLow;
        K->FlowKey.DstPort = a->NatPortLow;
    }
    QN_DP_KEY probe;
    probe.FlowKey = rev->Key;
    if (QN_FlowCheckGenerate(&probe, 0, rev->Gtp) < 0) {
        if (QN_DpKeyIsDns(K)) {
            DropAll(K, F);
            return 0;
        }
        return -EINVAL;
    }
    return QN_NatAuditRecordGenerate(K, R);
}

int _QN_UpdateDualFlowFromAuthRule_NL(QN_DP_KEY *K, QN_RULE_ENTRY *R, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F)
{
    const int rc = Checks(K, R, M, "NULL pointer for update flow from Auth table.\n");
    if (rc < 0)
        return rc;
    const QN_RULE_ACTIONS *a = QN_RcuDereference(R->Actions);
    if (a == nullptr)
        return -EINVAL;
    if (a->Flags & QN_CONF_RULE_ACTION_SNAT)
        QN_DNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid SNAT Flag in Auth table and we will ignore.\n");
    if (a->Flags & QN_CONF_RULE_ACTION_DNAT)
        QN_DNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid DNAT Flag in Auth table and we will ignore.\n");
    if (M->Output.Type == kContinue) {
        if (a->Flags & QN_CONF_RULE_ACTION_SET_REG)
            QN_DpKeyReg(K) = a->SetRegValue;
        if ((a->Flags & QN_CONF_RULE_ACTION_AUTHED) && M->AuthSetId != 0) {
            QN_FlagSet(&F->Flow[0].Flags3, QN_FLOW_F3_AUTH_SET);
            F->Flow[0].AuthedSetId = M->AuthSetId;
        }
    } else if (M->Output.Type == kDrop) {
        DropAll(K, F);
    } else {
        QN_DNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid output type in Auth table and we will ignore: %u.\n", M->Output.Type);
    }
    return 0;
}

int _QN_DnatTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    return Lookup(QN_CONF_RULE_TBL_TYPE_DNAT, 2, _QN_UpdateDualFlowFromDnatRule_NL, Key, DualFlow);
}

int _QN_AuthTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    return Lookup(QN_CONF_RULE_TBL_TYPE_AUTH, 0, _QN_UpdateDualFlowFromAuthRule_NL, Key, DualFlow);
}
