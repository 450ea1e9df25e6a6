// Source translation of new flows: the SNAT table's rules, and the choice of a flow's translated
// source address and port, shared with the masquerade of the Policy, access-name and DNS updates.
// The choice writes the reverse direction of the dual flow and the key; the flow table then
// translates both directions.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_SNAT_LOG(Level, ...) QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, __VA_ARGS__)

namespace {

// Ports kept for expected flows.
constexpr uint16_t kExpPortLow = 50000, kExpPortHigh = 52047;
constexpr uint8_t kContinue = QN_CONF_DP_IF_TYPE_CONTINUE, kDrop = QN_CONF_DP_IF_TYPE_DROP;

std::atomic<QN_RULE_SNAT_MASQ_FN> s_Masq{nullptr};

bool IsIcmp(const QN_DP_KEY *K)
{
    return (QN_DpKeyIsIpv4(K) && K->FlowKey.Proto == 1) || (QN_DpKeyIsIpv6(K) && K->FlowKey.Proto == 58);
}

bool IsPortProto(const QN_DP_KEY *K)
{
    return IsIcmp(K) || K->FlowKey.Proto == 6 || K->FlowKey.Proto == 17;
}

void *SrcOf(QN_FLOW_KEY *K, bool V4)
{
    return V4 ? static_cast<void *>(&K->Ip.V4.SrcAddr) : static_cast<void *>(K->Ip.V6.SrcAddr);
}

void *DstOf(QN_FLOW_KEY *K, bool V4)
{
    return V4 ? static_cast<void *>(&K->Ip.V4.DstAddr) : static_cast<void *>(K->Ip.V6.DstAddr);
}

bool Collides(const QN_FLOW *Rev)
{
    // Only the flow key of the probe is read.
    QN_DP_KEY probe;
    probe.FlowKey = Rev->Key;
    return QN_FlowCheckGenerate(&probe, 0, Rev->Gtp) != 0;
}

void Marks(QN_DUAL_FLOW *F)
{
    F->Flow[0].Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
    F->Flow[1].Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
}

// The key's new source; set answers found for the old one are forgotten.
void SetKeySrc(QN_DP_KEY *K, const QN_INET_ADDR &A, size_t L, bool V4)
{
    if (memcmp(SrcOf(&K->FlowKey, V4), &A, L) != 0)
        _QN_RuleKeySetAnswersForget(K, true, false);
    memcpy(SrcOf(&K->FlowKey, V4), &A, L);
}

void WriteAddr(QN_DP_KEY *K, QN_DUAL_FLOW *F, const QN_INET_ADDR &A, size_t L, bool V4)
{
    memcpy(DstOf(&F->Flow[1].Key, V4), &A, L);
    SetKeySrc(K, A, L, V4);
}

void WritePort(QN_DP_KEY *K, QN_DUAL_FLOW *F, uint16_t P)
{
    F->Flow[1].Key.DstPort = P;
    K->FlowKey.SrcPort = P;
    if (IsIcmp(K)) {
        // Echo messages carry the identifier in both port fields.
        F->Flow[1].Key.SrcPort = P;
        K->FlowKey.DstPort = P;
    }
}

// Whether an address of the list equals A.
bool ListHolds(const QN_RULE_NAT_ADDRS *N, const QN_INET_ADDR &A, size_t L)
{
    for (uint8_t i = 0; i < N->Num; i++)
        if (memcmp(&N->Entry[i].Addr, &A, L) == 0)
            return true;
    return false;
}

uint32_t SrcHash(const QN_DP_KEY *K, bool V4)
{
    uint32_t w[4];
    if (V4) {
        memcpy(w, &K->FlowKey.Ip.V4.SrcAddr, 4);
        return QN_Jhash2(w, 1, 0);
    }
    memcpy(w, K->FlowKey.Ip.V6.SrcAddr, 16);
    return QN_Jhash2(w, 4, 0);
}

// Adds a 64-bit offset to an address: IPv4 in host order, IPv6 over all 128 bits.
void AddOffset(QN_INET_ADDR *A, uint64_t Off, bool V4)
{
    if (V4) {
        A->Ip = htonl(static_cast<uint32_t>(ntohl(A->Ip) + Off));
        return;
    }
    QN_IN6_ADDR o;
    memset(&o, 0, sizeof(o));
    for (int i = 0; i < 8; i++)
        o.In6.U6Addr8[15 - i] = static_cast<uint8_t>(Off >> (8 * i));
    QN_IN6_ADDR sum;
    QN_Ipv6AddrAdd(&sum, &A->In6, &o);
    A->In6 = sum;
}

uint64_t Low64(const QN_INET_ADDR &A)
{
    uint64_t v = 0;
    for (int i = 8; i < 16; i++)
        v = (v << 8) | A.In6.In6.U6Addr8[i];
    return v;
}

// Normal NAT over a prefix or a range: the block start plus the source hash modulo the block's
// size, counted in 64 bits (IPv6 in its low 64 bits).
QN_INET_ADDR PickInBlock(const QN_RULE_NAT_ADDRS *N, const QN_RULE_NAT_ADDR &E, uint32_t Hash, bool V4)
{
    QN_INET_ADDR start = E.Addr;
    uint64_t size;
    if (N->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
        if (V4) {
            const uint32_t mask = E.Prefix == 0 ? 0 : (0xFFFFFFFFU << (32 - E.Prefix));
            start.Ip = htonl(ntohl(start.Ip) & mask);
            size = 1ULL << (32 - E.Prefix);
        } else {
            QN_Ipv6AddrPrefix(&start.In6, &E.Addr.In6, E.Prefix);
            size = E.Prefix <= 64 ? 0 : (1ULL << (128 - E.Prefix));
        }
    } else if (V4) {
        const uint32_t lo = ntohl(E.Addr.Ip), hi = ntohl(E.Upper.Ip);
        size = hi >= lo ? static_cast<uint64_t>(hi - lo) + 1 : 1;
    } else {
        const uint64_t lo = Low64(E.Addr), hi = Low64(E.Upper);
        size = hi >= lo ? hi - lo + 1 : 1;
    }
    // A size of 0 stands for the whole 64-bit space.
    AddOffset(&start, size == 0 ? Hash : Hash % size, V4);
    return start;
}

// Step 3's rule addresses: 1 with A chosen, 0 to masquerade, < 0 an error. RCU read side held.
int RuleAddress(QN_DP_KEY *K, const QN_RULE_ACTIONS *N, QN_RULE_ENTRY *E, bool V4, size_t L, QN_INET_ADDR *A,
                bool *NoEntry)
{
    const QN_RULE_NAT_ADDRS *list = QN_RcuDereference(N->NatAddrs);
    if (list == nullptr || list->Num == 0 || list->Family != (V4 ? 0 : 1))
        return 0;
    if (N->NatMode == QN_CONF_RULE_NAT_MODE_STATIC) {
        if (E == nullptr) {
            *NoEntry = true;
            return 0;
        }
        QN_IP_TYPE_ADDR src;
        memset(&src, 0, sizeof(src));
        src.AddrType = V4 ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
        memcpy(&src.Addr, SrcOf(&K->FlowKey, V4), L);
        uint16_t idx = 0;
        QN_INET_ADDR off;
        const int rc = QN_RuleGetIpIndexAndOffset_RCU(0, E, &src, &idx, &off);
        if (rc < 0)
            return rc;
        if (idx >= list->Num)
            return -EINVAL;
        const QN_RULE_NAT_ADDR &e = list->Entry[idx];
        if (list->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_SINGLE) {
            *A = e.Addr;
            return 1;
        }
        QN_INET_ADDR base = e.Addr;
        if (list->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
            if (V4) {
                const uint32_t mask = e.Prefix == 0 ? 0 : (0xFFFFFFFFU << (32 - e.Prefix));
                base.Ip = htonl(ntohl(base.Ip) & mask);
            } else {
                QN_Ipv6AddrPrefix(&base.In6, &e.Addr.In6, e.Prefix);
            }
        }
        if (V4) {
            base.Ip = htonl(ntohl(base.Ip) + ntohl(off.Ip));
        } else {
            QN_IN6_ADDR sum;
            QN_Ipv6AddrAdd(&sum, &base.In6, &off.In6);
            base.In6 = sum;
        }
        *A = base;
        return 1;
    }
    if (list->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_SINGLE) {
        if ((K->RuleFlags & (QN_DP_KEY_RF_REVALIDATE | QN_DP_KEY_RF_HAD_SNAT)) ==
                (QN_DP_KEY_RF_REVALIDATE | QN_DP_KEY_RF_HAD_SNAT) &&
            ListHolds(list, K->PrevSnatAddr, L)) {
            *A = K->PrevSnatAddr;
            return 1;
        }
        *A = list->Entry[(SrcHash(K, V4) & 63) % list->Num].Addr;
        return 1;
    }
    const uint32_t h = SrcHash(K, V4);
    *A = PickInBlock(list, list->Entry[(h & 63) % list->Num], h, V4);
    return 1;
}

bool Tried(const uint16_t *T, uint32_t N, uint32_t P)
{
    for (uint32_t i = 0; i < N; i++)
        if (T[i] == P)
            return true;
    return false;
}

// The first port after P, wrapping from Max to Min, not tried yet; P itself when there is none.
uint32_t NextUntried(const uint16_t *T, uint32_t N, uint32_t P, uint16_t Min, uint16_t Max)
{
    uint32_t q = P;
    for (uint32_t left = static_cast<uint32_t>(Max - Min) + 1; left > 0; left--) {
        q = q >= Max ? Min : q + 1;
        if (!Tried(T, N, q))
            return q;
    }
    return P;
}

// Whether P may be kept: inside [Min, Max] unless the rule gave addresses but no range, and
// accepted by the port check.
bool KeepPort(const QN_DP_KEY *K, uint16_t P, bool Masq, bool Global, uint16_t Min, uint16_t Max)
{
    if (!(!Masq && Global) && (P < Min || P > Max))
        return false;
    return _QN_SnatPortCheckGenerate(K->FlowKey.EthType, K->FlowKey.Proto, P) == 0;
}

} // namespace

void QN_RuleSnatMasqueradeFnSet(QN_RULE_SNAT_MASQ_FN Fn)
{
    s_Masq.store(Fn, std::memory_order_release);
}

int _QN_IsDHCPRelay(const QN_DP_KEY *Key)
{
    return (QN_DpKeyIsIpv4(Key) || QN_DpKeyIsIpv6(Key)) && Key->FlowKey.Proto == 17 && Key->FlowKey.SrcPort == 67 &&
                   Key->FlowKey.DstPort == 67
               ? 1
               : 0;
}

int _QN_SnatPortCheckGenerate(uint16_t EthType, uint8_t Proto, uint16_t Port)
{
    if (Port >= kExpPortLow && Port <= kExpPortHigh) {
        QN_StatsInc(QN_STATS_IDX_DpMatchSnatProtConflictWithExp);
        return -EINVAL;
    }
    const bool ip = EthType == htons(QN_ETH_TYPE_IPV4) || EthType == htons(QN_ETH_TYPE_IPV6);
    if (ip && ((Proto == 17 && QN_IsConnPkt(Port)) || (Proto == 6 && QN_IsTransConnPkt(Port)))) {
        QN_StatsInc(QN_STATS_IDX_DpMatchSnatProtConflictWithLTT);
        return -EINVAL;
    }
    return 0;
}

int _QN_UpdateDualFlowFromSnatInfo(QN_DP_KEY *K, QN_DUAL_FLOW *F, uint8_t LanFlag, uint32_t OutVpn, uint8_t OutType,
                                   uint32_t OutId, const QN_RULE_ACTIONS *Nat, QN_RULE_ENTRY *E)
{
    const bool v4 = QN_DpKeyIsIpv4(K);
    if (QN_DpKeyIsIpv6(K) && K->FlowKey.Ip.V6.SrcAddr[0] == 0xFE && (K->FlowKey.Ip.V6.SrcAddr[1] & 0xC0) == 0x80)
        return 0;
    if (!v4 && !QN_DpKeyIsIpv6(K)) {
        QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ethernet type for SNAT: 0x%04x.\n", ntohs(K->FlowKey.EthType));
        return -EINVAL;
    }
    const size_t L = v4 ? 4 : 16;
    QN_INET_ADDR A;
    memset(&A, 0, sizeof(A));
    bool masq = true, lan = LanFlag != 0, global = true;
    uint16_t mn = 0, mx = 0;
    if (!lan && Nat != nullptr && Nat->NatMode == QN_CONF_RULE_NAT_MODE_LAN_MASQUERADE) {
        lan = true;
    } else if (!lan && Nat != nullptr) {
        global = Nat->NatPortLow == 0 && Nat->NatPortHigh == 0;
        mn = Nat->NatPortLow;
        mx = Nat->NatPortHigh;
        bool noEntry = false;
        int rc;
        {
            QN_RcuReadGuard g;
            rc = RuleAddress(K, Nat, E, v4, L, &A, &noEntry);
        }
        if (noEntry) {
            QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "Invalid SnatRule\n");
            return 0;
        }
        if (rc < 0)
            return rc;
        masq = rc == 0;
    }
    if (masq && lan) {
        QN_IP_TYPE_ADDR src;
        memset(&src, 0, sizeof(src));
        src.AddrType = v4 ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
        memcpy(&src.Addr, SrcOf(&K->FlowKey, v4), L);
        QN_IF_ATTR attr;
        int rc = QN_IfGetAttrbyVpnIdAndAddr(&src, K->InVpnId, &attr);
        if (rc == 0 && attr.LanId != 0)
            memcpy(&A, &src.Addr, L);
        else if (rc == 0)
            rc = QN_LanGetSnatByVpnId(K->InVpnId, v4 ? 0 : 1, &A);
        if (rc < 0) {
            QN_SNAT_LOG(QN_LOG_LEVEL_ERROR,
                        "Invalid SNAT MASQUERADE to use lan source ip for the security zone: (%u).\n", K->InVpnId);
            return rc;
        }
    } else if (masq) {
        const QN_RULE_SNAT_MASQ_FN fn = s_Masq.load(std::memory_order_acquire);
        const int rc = fn == nullptr ? -EINVAL : fn(OutVpn, OutType, OutId, v4 ? 0 : 1, &A);
        if (rc < 0) {
            QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "Invalid SNAT MASQUERADE: (%u:%u).\n", OutType, OutId);
            return rc;
        }
    }
    if (global)
        QN_GetSnatPortRange(&mn, &mx);
    const bool reval = (K->RuleFlags & QN_DP_KEY_RF_REVALIDATE) != 0;
    const bool hadSnat = (K->RuleFlags & QN_DP_KEY_RF_HAD_SNAT) != 0;
    QN_FLOW *rev = &F->Flow[1];
    // Local traffic already leaving from the translated address.
    if (K->InPortType == QN_CONF_DP_IF_TYPE_LOCAL && memcmp(SrcOf(&K->FlowKey, v4), &A, L) == 0 &&
        (global || (K->FlowKey.SrcPort >= mn && K->FlowKey.SrcPort <= mx))) {
        if (reval && !hadSnat)
            return 0;
        if (!reval && !Collides(rev))
            return 0;
    }
    const bool ports = IsPortProto(K);
    // Already translated to A.
    if ((F->Flow[0].Acts[0].Flags & QN_FLOW_ACT_F_SNAT) && (rev->Acts[0].Flags & QN_FLOW_ACT_F_DNAT) &&
        memcmp(DstOf(&rev->Key, v4), &A, L) == 0) {
        QN_StatsInc(QN_STATS_IDX_DpMatchSnatDualFlowSnatEnd);
        if (!ports) {
            SetKeySrc(K, A, L, v4);
            return 0;
        }
        const uint16_t p = rev->Key.DstPort;
        if (KeepPort(K, p, masq, global, mn, mx)) {
            K->FlowKey.SrcPort = p;
            if (IsIcmp(K))
                K->FlowKey.DstPort = p;
            return 0;
        }
    } else if (reval && hadSnat && memcmp(&K->PrevSnatAddr, &A, L) == 0) {
        // A revalidated flow keeping its address, and its port while still allowed.
        QN_StatsInc(QN_STATS_IDX_DpMatchSnatRevalidate);
        if (!ports) {
            Marks(F);
            WriteAddr(K, F, A, L, v4);
            return 0;
        }
        const uint16_t p = K->PrevSnatPort;
        if (KeepPort(K, p, masq, global, mn, mx)) {
            Marks(F);
            WriteAddr(K, F, A, L, v4);
            WritePort(K, F, p);
            return 0;
        }
    }
    if (!ports) {
        Marks(F);
        WriteAddr(K, F, A, L, v4);
        if (Collides(rev)) {
            if (v4)
                QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "SNAT Generate Err for non-ICMP/TCP/UDP flow!\n");
            else
                QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "SNAT Generate Err for non-ICMPv6/TCP/UDP flow!\n");
            return -EEXIST;
        }
        return 0;
    }
    if (!masq) {
        const uint16_t p = rev->Key.DstPort;
        if ((global || (p >= mn && p <= mx)) && _QN_SnatPortCheckGenerate(rev->Key.EthType, rev->Key.Proto, p) == 0) {
            Marks(F);
            WriteAddr(K, F, A, L, v4);
            if (!Collides(rev)) {
                QN_StatsInc(QN_STATS_IDX_DpMatchSnatSPortRevFlowNoExist);
                return 0;
            }
        }
    }
    if (mn > mx) {
        QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "Snat min port is bigger than max port: %u-%u\n", mn, mx);
        return -EINVAL;
    }
    Marks(F);
    if (mn == mx) {
        if (_QN_SnatPortCheckGenerate(K->FlowKey.EthType, K->FlowKey.Proto, mn) != 0)
            return -EINVAL;
        WriteAddr(K, F, A, L, v4);
        WritePort(K, F, mn);
        if (Collides(rev)) {
            QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "SNAT Port Generate Err for ICMP/TCP/UDP flow: %u\n", mn);
            return -EEXIST;
        }
        return 0;
    }
    const uint32_t seed = QN_Crc32(0xFFFFFFFFU, &K->FlowKey, QN_FLOW_KEY_LEN);
    WriteAddr(K, F, A, L, v4);
    const uint32_t span = static_cast<uint32_t>(mx - mn) + 1;
    const uint8_t attempts = QN_GetSnatMaxAttemptTimes();
    // Each hash step depends on the previous candidate alone: once it comes back to a port already
    // tried, it would cycle through tried ports only (in a small range a key can land on the one
    // port a lingering flow holds at every attempt). Such a step walks on to the next untried
    // port instead, so each attempt tries a port of its own; while the hash finds new ports the
    // choice stays the hash's.
    uint16_t tried[UINT8_MAX];
    uint32_t n = 0;
    uint32_t c = 0;
    for (uint8_t i = 0; i < attempts && n < span; i++) {
        c = mn + QN_Hash32(seed + c, 16) % span;
        if (Tried(tried, n, c))
            c = NextUntried(tried, n, c, mn, mx);
        const uint16_t p = static_cast<uint16_t>(c);
        tried[n++] = p;
        if (_QN_SnatPortCheckGenerate(K->FlowKey.EthType, K->FlowKey.Proto, p) != 0)
            continue;
        WritePort(K, F, p);
        if (!Collides(rev))
            return 0;
    }
    QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "SNAT Port Generate Err for ICMP/TCP/UDP flow: %u-%u\n", mn, mx);
    return -EEXIST;
}

int _QN_UpdateDualFlowFromSnatRule_NL(QN_DP_KEY *K, QN_RULE_ENTRY *E, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F)
{
    if (K == nullptr || E == nullptr) {
        QN_SNAT_LOG(QN_LOG_LEVEL_ERROR, "NULL pointer for update flow from SNAT table.\n");
        return -EINVAL;
    }
    if (E->CustomerId == 0 && E->PolicyId == 0) {
        QN_SNAT_LOG(QN_LOG_LEVEL_WARN, "The Rule has been deleted!\n");
        return -EINVAL;
    }
    if (E->CustomerId != M->CustomerId || E->PolicyId != M->Id) {
        QN_SNAT_LOG(QN_LOG_LEVEL_WARN, "The Rule is not consistent with match result!\n");
        return -EINVAL;
    }
    const QN_RULE_ACTIONS *a = QN_RcuDereference(E->Actions);
    if (a == nullptr)
        return -EINVAL;
    if (a->Flags & QN_CONF_RULE_ACTION_DNAT)
        QN_SNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid DNAT Flag in SNAT table and we will ignore.\n");
    if (M->Output.Type != kContinue)
        QN_SNAT_LOG(QN_LOG_LEVEL_INFO, "Invalid output type in SNAT table and we will ignore: %u.\n", M->Output.Type);
    if (M->Output.Type == kDrop) {
        for (QN_FLOW &f : F->Flow)
            for (QN_FLOW_ACTIONS &x : f.Acts) {
                x.OutputIdType = kDrop;
                x.OutputId = 0;
            }
        K->OutPortType = kDrop;
        K->OutPortId = 0;
        K->RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_ACCE);
        return 0;
    }
    if (F->Flow[0].Acts[0].OutputIdType == kDrop || _QN_IsDHCPRelay(K))
        return 0;
    if (a->Flags & QN_CONF_RULE_ACTION_SET_REG)
        QN_DpKeyReg(K) = a->SetRegValue;
    if (!(a->Flags & QN_CONF_RULE_ACTION_SNAT))
        return 0;
    F->Flow[0].SnatId = E->PolicyId;
    F->Flow[1].SnatId = E->PolicyId;
    const int rc = _QN_UpdateDualFlowFromSnatInfo(K, F, 0, K->OutVpnId, K->OutPortType, K->OutPortId, a, E);
    return rc == 0 ? QN_NatAuditRecordGenerate(K, E) : rc;
}

int _QN_SnatTableLookup(QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_SNAT);
    if (t == nullptr)
        return 0;
    for (uint8_t zone = 0; zone <= 2 && zone <= t->ZoneMax; zone++) {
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
            if (!_QN_RuleMatch(0, e, K, &m))
                continue;
            const int rc = _QN_RuleApplyMatched(K, e, vpn, cust, id, idx, &m, _QN_UpdateDualFlowFromSnatRule_NL, F);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}
