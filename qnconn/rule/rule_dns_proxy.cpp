// The DNS-proxy table: its rules send a new flow's DNS queries to a configured DNS server (the
// first address of the rule's NAT information) and let the pipeline go on.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_DNSPROXY_LOG(Level, ...) QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, __VA_ARGS__)

namespace {

constexpr uint8_t kContinue = QN_CONF_DP_IF_TYPE_CONTINUE, kDrop = QN_CONF_DP_IF_TYPE_DROP;

int Drop(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    for (QN_FLOW &f : F->Flow)
        for (QN_FLOW_ACTIONS &a : f.Acts) {
            a.OutputIdType = kDrop;
            a.OutputId = 0;
        }
    K->OutPortType = kDrop;
    K->OutPortId = 0;
    K->RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_ACCE);
    return 0;
}

} // namespace

int _QN_UpdateDualFlowFromDnsProxyRule_NL(QN_DP_KEY *K, QN_RULE_ENTRY *R, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F)
{
    if (K == nullptr || R == nullptr) {
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_ERROR, "NULL pointer for update flow from DNS Proxy table.\n");
        return -EINVAL;
    }
    if (R->CustomerId == 0 && R->PolicyId == 0) {
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_WARN, "The Rule has been deleted!\n");
        return -EINVAL;
    }
    if (R->CustomerId != M->CustomerId || R->PolicyId != M->Id) {
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_WARN, "The Rule is not consistent with match result!\n");
        return -EINVAL;
    }
    const QN_RULE_ACTIONS *a = QN_RcuDereference(R->Actions);
    if (a == nullptr)
        return -EINVAL;
    if (a->Flags & QN_CONF_RULE_ACTION_SNAT)
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_INFO, "Invalid SNAT Flag in DNS Proxy table and we will ignore.\n");
    if (M->Output.Type != kContinue)
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_INFO, "Invalid outputtype in DNS Proxy table and we will ignore: %u.\n",
                        M->Output.Type);
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    fwd->DnsProxyId = R->PolicyId;
    if (M->Output.Type == kDrop)
        return Drop(K, F);
    if (a->Flags & QN_CONF_RULE_ACTION_SET_REG)
        QN_DpKeyReg(K) = a->SetRegValue;
    if (!(a->Flags & QN_CONF_RULE_ACTION_DNAT))
        return 0;
    const bool v4 = QN_DpKeyIsIpv4(K);
    if (!v4 && !QN_DpKeyIsIpv6(K)) {
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_ERROR, "Invalid ethernet type for DNS server: 0x%04x.\n",
                        ntohs(K->FlowKey.EthType));
        return -EINVAL;
    }
    const size_t L = v4 ? 4 : 16;
    const QN_RULE_NAT_ADDRS *n = QN_RcuDereference(a->NatAddrs);
    // No DNS server to send to: nothing is rewritten, and the query makes no flow.
    if (n == nullptr)
        return -EINVAL;
    if (n->Family != (v4 ? 0 : 1)) {
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_ERROR,
                        "The DNS server IP type is not matched with ethernet type: dnatiptype=%u, ethtype=0x%04x.\n",
                        n->Family, ntohs(K->FlowKey.EthType));
        return -EINVAL;
    }
    if (n->Num == 0) {
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_ERROR, "The  DNS server IP number is 0.\n");
        return -EINVAL;
    }
    const QN_INET_ADDR &server = n->Entry[0].Addr;
    QN_INET_ADDR zero;
    memset(&zero, 0, sizeof(zero));
    if (memcmp(&server, &zero, L) == 0) {
        if (v4)
            QN_DNSPROXY_LOG(QN_LOG_LEVEL_ERROR, "Invalid DNS server IP for DNS Proxy: 0.0.0.0.\n");
        else
            QN_DNSPROXY_LOG(QN_LOG_LEVEL_ERROR, "Invalid DNS server IP for DNS Proxy: [::].\n");
        return -EINVAL;
    }
    fwd->Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
    rev->Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
    memcpy(v4 ? static_cast<void *>(&rev->Key.Ip.V4.SrcAddr) : static_cast<void *>(rev->Key.Ip.V6.SrcAddr), &server, L);
    memcpy(v4 ? static_cast<void *>(&K->FlowKey.Ip.V4.DstAddr) : static_cast<void *>(K->FlowKey.Ip.V6.DstAddr), &server,
           L);
    _QN_RuleKeySetAnswersForget(K, false, true);
    if (a->NatPortLow != 0 && a->NatPortLow != 53)
        QN_DNSPROXY_LOG(QN_LOG_LEVEL_WARN, "Invalid DNAT port for DNS Proxy: %u.\n", a->NatPortLow);
    QN_DP_KEY probe;
    probe.FlowKey = rev->Key;
    if (QN_FlowCheckGenerate(&probe, 0, rev->Gtp) == 0)
        return 0;
    return Drop(K, F);
}

int _QN_DnsProxyTableLookup(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_DNSPROXY);
    if (t == nullptr)
        return 0;
    QN_LIST_HEAD *head = &t->Zones[0].Head;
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
        {
            QN_RcuReadGuard r;
            if (_QN_RuleMatch(1, e, K, nullptr) != 1)
                continue;
        }
        QN_RULE_MATCH_RESULT m;
        memset(&m, 0, sizeof(m));
        const int rc = _QN_RuleApplyMatched(K, e, vpn, cust, id, idx, &m, _QN_UpdateDualFlowFromDnsProxyRule_NL, F);
        if (rc != 0)
            return rc;
    }
    return 0;
}
