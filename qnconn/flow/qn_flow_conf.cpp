// The flow table made visible: the resumable enumerator, the text form of flows, keys and the
// table header, the conversion into the agent's records, and the handler of IMC module 11.
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_settings.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rculist.h"

namespace {

QN_DUAL_FLOW_ENUM s_Enum;
std::atomic<int32_t> s_EnumUsers{0};
std::atomic<uint32_t> s_EnumGen{0};
bool s_ImcConfInitOk = false;

uint32_t NewGen(void)
{
    uint32_t g;
    do {
        g = s_EnumGen.fetch_add(1) + 1;
    } while (g == 0);
    return g;
}

// Appends formatted text at *Len; false (nothing kept) when it does not fit.
bool Append(char *Buf, uint32_t Size, uint32_t *Len, const char *Fmt, ...) __attribute__((format(printf, 4, 5)));
bool Append(char *Buf, uint32_t Size, uint32_t *Len, const char *Fmt, ...)
{
    if (*Len >= Size)
        return false;
    va_list ap;
    va_start(ap, Fmt);
    int n = vsnprintf(Buf + *Len, Size - *Len, Fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<uint32_t>(n) >= Size - *Len) {
        Buf[*Len] = '\0';
        return false;
    }
    *Len += static_cast<uint32_t>(n);
    return true;
}

// The final blank of a group becomes its closing parenthesis.
void CloseGroup(char *Buf, uint32_t Len)
{
    if (Len > 0 && Buf[Len - 1] == ' ')
        Buf[Len - 1] = ')';
}

const char *EthTypeText(uint16_t EthType, char *Tmp, uint32_t Size)
{
    switch (EthType) {
    case 0x0800:
        return "ip";
    case 0x86DD:
        return "ipv6";
    case 0x0806:
        return "arp";
    default:
        QN_SNPrintf(Tmp, Size, "0x%04x", EthType);
        return Tmp;
    }
}

const char *ProtoText(uint16_t EthType, uint8_t Proto, char *Tmp, uint32_t Size)
{
    if (EthType == 0x0800 || EthType == 0x86DD) {
        switch (Proto) {
        case 1:
            if (EthType == 0x0800)
                return "icmp";
            break;
        case 6:
            return "tcp";
        case 17:
            return "udp";
        case 47:
            return "gre";
        case 58:
            if (EthType == 0x86DD)
                return "icmpv6";
            break;
        case 89:
            return "ospf";
        default:
            break;
        }
    }
    QN_SNPrintf(Tmp, Size, "%u", Proto);
    return Tmp;
}

const char *GenerateTypeText(uint8_t T)
{
    switch (T) {
    case QN_FLOW_GENERATE_NORMAL:
        return "normal";
    case QN_FLOW_GENERATE_REVALIDATE:
        return "revalidate";
    case QN_FLOW_GENERATE_CORRECT:
        return "correct";
    case QN_FLOW_GENERATE_RESUBMIT:
        return "resubmit";
    case QN_FLOW_GENERATE_EXP_FLOW:
        return "exp_flow";
    default:
        return "unknown";
    }
}

bool KeyText(char *Buf, uint32_t Size, uint32_t *Len, const QN_FLOW_KEY *K, bool WithTid)
{
    char src[64], dst[64], eth[16], proto[8];
    uint16_t et = ntohs(K->EthType);
    QN_FlowKeyAddrText(src, sizeof(src), K, true);
    QN_FlowKeyAddrText(dst, sizeof(dst), K, false);
    if (!Append(Buf, Size, Len, "match=(%svpn=%u ethtype=%s srcip=%s dstip=%s proto=%s srcport=%u dstport=%u ", "",
                K->VpnId, EthTypeText(et, eth, sizeof(eth)), src, dst, ProtoText(et, K->Proto, proto, sizeof(proto)),
                K->SrcPort, K->DstPort))
        return false;
    if (WithTid && !Append(Buf, Size, Len, "transactionid=%u ", K->TransactionId))
        return false;
    if (K->MetaFlags & QN_FLOW_KEY_META_PRESENT) {
        bool ok = K->MetaType == QN_FLOW_KEY_META_TYPE_L2NETWORK
                      ? Append(Buf, Size, Len, "metadata=<type=l2network,dir=%s,lanid=%u> ",
                               (K->MetaDir & QN_FLOW_KEY_META_DIR_INBOUND) ? "inbound" : "outbound", K->LanId)
                      : Append(Buf, Size, Len, "metadata=<unknown metadata type %u> ", K->MetaType);
        if (!ok)
            return false;
    }
    CloseGroup(Buf, *Len);
    return true;
}

bool StatsText(char *Buf, uint32_t Size, uint32_t *Len, const QN_FLOW *F)
{
    const QN_DUAL_FLOW *d = QN_Flow2DualFlow(F);
    const QN_FLOW_STATS &s = F->Stats;
    uint64_t now = QN_FlowNow();
    uint64_t last = d->LastUsedTime.load(std::memory_order_relaxed);
    unsigned long idle = static_cast<unsigned long>(now > last ? (now - last) / 1000 : 0);
    auto u = [](uint64_t v) { return static_cast<unsigned long>(v); };
    if (!Append(Buf, Size, Len,
                "stats=(n_packets=%lu(Mlan:%lu Mwan:%lu) n_bytes=%lu(Mlan:%lu Mwan:%lu) "
                "n_icmperrorpackets=%lu(Mlan:%lu Mwan:%lu) n_icmperrorbytes=%lu(Mlan:%lu Mwan:%lu) "
                "create_time=%lu idle_time(s)=%lu time_out(s)=%lu ",
                u(s.Packets), u(s.LanMatchPackets), u(s.WanMatchPackets), u(s.Bytes), u(s.LanMatchBytes),
                u(s.WanMatchBytes), u(s.IcmpErrPackets), u(s.LanMatchIcmpErrPackets), u(s.WanMatchIcmpErrPackets),
                u(s.IcmpErrBytes), u(s.LanMatchIcmpErrBytes), u(s.WanMatchIcmpErrBytes), u(d->CreateTime), idle,
                u(d->TimeOut.load(std::memory_order_relaxed))))
        return false;
    uint16_t et = ntohs(F->Key.EthType);
    if ((et == 0x0800 || et == 0x86DD) && F->Key.Proto == 6) {
        if (!Append(Buf, Size, Len, "syn_rtt(ms)=%lu syn_flag=%u fin_flag=%u rst_flag=%u zero_win=%u ", u(d->SynRtt),
                    QN_FlagTest(&F->Flags2, QN_FLOW_F2_SYN) ? 1U : 0U,
                    QN_FlagTest(&F->Flags2, QN_FLOW_F2_FIN) ? 1U : 0U,
                    QN_FlagTest(&F->Flags2, QN_FLOW_F2_RST) ? 1U : 0U,
                    QN_FlagTest(&F->Flags2, QN_FLOW_F2_ZERO_WIN) ? 1U : 0U))
            return false;
        if (QN_FlagTest(&F->Flags1, QN_FLOW_F1_URL_AUDIT) && d->Url != nullptr &&
            !Append(Buf, Size, Len, "url=%s ", static_cast<const char *>(d->Url)))
            return false;
    }
    struct {
        bool On;
        const char *Text;
    } marks[] = {
        {QN_FlagTest(&F->Flags3, QN_FLOW_F3_RELATED), "related=1 "},
        {QN_FlagTest(&F->Flags1, QN_FLOW_F1_ASYM_ROUTING), "asym_routing=1 "},
        {QN_FlagTest(&F->Flags2, QN_FLOW_F2_NOT_LEARN_ACTION), "not_learn_action=1 "},
        {QN_FlagTest(&F->Flags3, QN_FLOW_F3_LAN_IP_ADD), "lan_ip_add=1 "},
        {QN_FlagTest(&F->Flags1, QN_FLOW_F1_RESUBMIT), "resubmit_flow=1 "},
        {QN_FlagTest(&F->Flags1, QN_FLOW_F1_CONTROL), "control_flow=1 "},
        {QN_FlagTest(&F->Flags2, QN_FLOW_F2_PROBE), "probe_flow=1 "},
        {QN_FlagTest(&F->Flags2, QN_FLOW_F2_POLICY_PROBE), "policy_probe_flow=1 "},
    };
    for (const auto &m : marks)
        if (m.On && !Append(Buf, Size, Len, "%s", m.Text))
            return false;
    CloseGroup(Buf, *Len);
    return true;
}

bool ActionsText(char *Buf, uint32_t Size, uint32_t *Len, uint8_t Side, const QN_FLOW_ACTIONS *A)
{
    if (!Append(Buf, Size, Len, "%s", Side == 0 ? "lan_actions=(" : "wan_actions=("))
        return false;
    uint8_t f = A->Flags, f2 = __atomic_load_n(&A->Flags2, __ATOMIC_RELAXED);
    if ((f & QN_FLOW_ACT_F_SNAT) && !Append(Buf, Size, Len, "snat "))
        return false;
    if ((f & QN_FLOW_ACT_F_DNAT) && !Append(Buf, Size, Len, "dnat "))
        return false;
    if ((f & QN_FLOW_ACT_F_SET_VPNID) && !Append(Buf, Size, Len, "set_vpnid "))
        return false;
    if ((f & QN_FLOW_ACT_F_SET_POLICYID) && !Append(Buf, Size, Len, "set_policyid=%u ", A->SetPolicyId))
        return false;
    if ((f & QN_FLOW_ACT_F_SET_DSCP) && !Append(Buf, Size, Len, "set_dscp_field=%u ", A->Dscp))
        return false;
    if ((f & QN_FLOW_ACT_F_LEARN_ASYM) && !Append(Buf, Size, Len, "learn_asym "))
        return false;
    if (A->Proxy == 1 && !Append(Buf, Size, Len, "proxy:sip "))
        return false;
    if ((f2 & QN_FLOW_ACT_F2_CLEAR_DF) && !Append(Buf, Size, Len, "clearDF "))
        return false;
    uint32_t id = A->OutputId, netid = id >> 24, vni = (id >> 21) & 7, label = id & 0x1fffff;
    bool ok;
    switch (A->OutputIdType) {
    case 0:
        ok = Append(Buf, Size, Len, "output=normal ");
        break;
    case 1:
        ok = Append(Buf, Size, Len, "output=lan:%u ", id);
        break;
    case 2:
        ok = Append(Buf, Size, Len, "output=wan:%u ", id);
        break;
    case 3:
        ok = Append(Buf, Size, Len, "output=qnconn:<c2c netid=%u vni=%u label=%u> ", netid, vni, label);
        break;
    case 4:
        ok = Append(Buf, Size, Len, "output=qnconn:<c2p netid=%u vni=%u label=%u> ", netid, vni, label);
        break;
    case 5:
        ok = Append(Buf, Size, Len, "output=transconn:%u ", id);
        break;
    case 6:
        ok = Append(Buf, Size, Len, "output=local ");
        break;
    case 10:
        ok = Append(Buf, Size, Len, "output=drop ");
        break;
    case 11:
        ok = Side == 1 ? Append(Buf, Size, Len, "output=tolanmatch-engine ")
                       : Append(Buf, Size, Len, "output=tolanmatch-engine(not supported in lan match) ");
        break;
    case 12:
        ok = Side == 1
                 ? Append(Buf, Size, Len, "output=tolanmatch-qnconn:<netid=%u vni=%u label=%u> ", netid, vni, label)
                 : Append(Buf, Size, Len, "output=tolanmatch-qnconn(not supported in lan match) ");
        break;
    case 14:
        ok = Append(Buf, Size, Len, "output=physical:%u ", id);
        break;
    default:
        ok = Append(Buf, Size, Len, "Invalid output:%u ", A->OutputIdType);
        break;
    }
    if (!ok || !Append(Buf, Size, Len, "%s", (f & QN_FLOW_ACT_F_L2) ? "layer-2 " : "layer-3 "))
        return false;
    if ((f & QN_FLOW_ACT_F_HIGH_PRIO) && !Append(Buf, Size, Len, "priority=high "))
        return false;
    if (f2 & QN_FLOW_ACT_F2_ACCE) {
        if (!Append(Buf, Size, Len, "%s",
                    (f2 & QN_FLOW_ACT_F2_ACCE_TBD) ? "acce=true(to be determined) " : "acce=true "))
            return false;
    }
    if ((f2 & QN_FLOW_ACT_F2_RESUBMIT) && !Append(Buf, Size, Len, "resubmit "))
        return false;
    if ((f2 & QN_FLOW_ACT_F2_REV_REVALIDATED) && !Append(Buf, Size, Len, "rev_revalidated "))
        return false;
    CloseGroup(Buf, *Len);
    return true;
}

void OuterAddrText(char *Buf, uint32_t Size, uint32_t Type, const uint8_t *A)
{
    if (Type == 0)
        QN_SNPrintf(Buf, Size, "%u.%u.%u.%u", A[0], A[1], A[2], A[3]);
    else if (Type == 1)
        QN_SNPrintf(Buf, Size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", A[0], A[1],
                    A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]);
    else
        QN_SNPrintf(Buf, Size, "n/a");
}

bool QueryMatch(const QN_FLOW *F, const QN_FLOW_QUERY_KEY *Q)
{
    const QN_FLOW *o = QN_Flow2RevFlow(F);
    // A query that names an address matches only flows of its family: read from a flow of the
    // other, the address would be bytes of some other field.
    if (Q->IpType == QN_IN_ADDR_TYPE_IPV4) {
        if ((Q->Addr.V4.SrcAddr != 0 || Q->Addr.V4.DstAddr != 0) && F->Key.EthType != htons(QN_ETH_TYPE_IPV4))
            return false;
        if (Q->Addr.V4.SrcAddr != 0 && Q->Addr.V4.SrcAddr != F->Key.Ip.V4.SrcAddr)
            return false;
        if (Q->Addr.V4.DstAddr != 0 && Q->Addr.V4.DstAddr != F->Key.Ip.V4.DstAddr)
            return false;
    } else if (Q->IpType == QN_IN_ADDR_TYPE_IPV6) {
        static const uint8_t zero[16] = {0};
        const bool src = memcmp(Q->Addr.V6.SrcAddr, zero, 16) != 0, dst = memcmp(Q->Addr.V6.DstAddr, zero, 16) != 0;
        if ((src || dst) && F->Key.EthType != htons(QN_ETH_TYPE_IPV6))
            return false;
        if (src && memcmp(Q->Addr.V6.SrcAddr, F->Key.Ip.V6.SrcAddr, 16) != 0)
            return false;
        if (dst && memcmp(Q->Addr.V6.DstAddr, F->Key.Ip.V6.DstAddr, 16) != 0)
            return false;
    }
    if ((Q->Proto != 0 && Q->Proto != F->Key.Proto) || (Q->SrcPort != 0 && Q->SrcPort != F->Key.SrcPort) ||
        (Q->DstPort != 0 && Q->DstPort != F->Key.DstPort))
        return false;
    if (Q->InputIdType != 0) {
        if (Q->InputIdType != o->Acts[0].OutputIdType)
            return false;
        if (Q->InputId != 0 && Q->InputId != o->Acts[0].OutputId)
            return false;
    }
    return true;
}

const uint8_t *RequestPayload(const QN_FLEXIBLE_MSG *Msg, size_t *Len)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    size_t have = Msg->Pos > QN_IMC_HDR_LEN ? Msg->Pos - QN_IMC_HDR_LEN : 0;
    *Len = hdr->PayloadBytes < have ? static_cast<size_t>(hdr->PayloadBytes) : have;
    return reinterpret_cast<const uint8_t *>(Msg->FlexBuf) + QN_IMC_HDR_LEN;
}

} // namespace

void QN_FlowKeyDumpToConf_RCU(QN_CONF_FLOW_KEY *Dst, const QN_FLOW_KEY *Src)
{
    Dst->VpnId = Src->VpnId;
    Dst->InDirType = Src->InDirType;
    Dst->Proto = Src->Proto;
    Dst->SrcPort = Src->SrcPort;
    Dst->DstPort = Src->DstPort;
    Dst->TransactionId = Src->TransactionId;
    if (Src->EthType == htons(QN_ETH_TYPE_IPV4)) {
        Dst->IpType = QN_IN_ADDR_TYPE_IPV4;
        Dst->Addr.V4.SrcAddr = Src->Ip.V4.SrcAddr;
        Dst->Addr.V4.DstAddr = Src->Ip.V4.DstAddr;
    } else if (Src->EthType == htons(QN_ETH_TYPE_IPV6)) {
        Dst->IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(Dst->Addr.V6.SrcAddr, Src->Ip.V6.SrcAddr, 16);
        memcpy(Dst->Addr.V6.DstAddr, Src->Ip.V6.DstAddr, 16);
    }
}

void QN_FlowStatsDumpToConf_RCU(QN_CONF_FLOW_STATS *Dst, const QN_FLOW_STATS *Src)
{
    Dst->PacketCount = Src->Packets;
    Dst->ByteCount = Src->Bytes;
}

void QN_FlowActionsDumpToConf_RCU(QN_CONF_FLOW_ACTIONS *Dst, const QN_FLOW_ACTIONS *Src)
{
    Dst->OutputId = Src->OutputId;
    Dst->OutputPhyIfIndex = Src->OutputPhyIfIndex;
    Dst->OutputIdType = Src->OutputIdType;
}

void QN_FlowDumpToConf_RCU(QN_CONF_FLOW *Dst, const QN_FLOW *Src)
{
    QN_FlowKeyDumpToConf_RCU(&Dst->FlowKey, &Src->Key);
    Dst->RuleTblType = Src->RuleTblType;
    Dst->Related = QN_FlagTest(&Src->Flags3, QN_FLOW_F3_RELATED) ? 1 : 0;
    Dst->RevalVer = Src->RevalVer;
    Dst->PolicyVer = Src->PolicyVer;
    Dst->CustomerId = Src->CustomerId;
    Dst->FlowId = Src->FlowId;
    Dst->AcsNameId = Src->AcsNameId;
    Dst->AuthedSetId = Src->AuthedSetId;
    Dst->PolicyId = Src->PolicyId;
    QN_FlowStatsDumpToConf_RCU(&Dst->FlowStats, &Src->Stats);
    for (int i = 0; i < 2; i++)
        QN_FlowActionsDumpToConf_RCU(&Dst->FlowActs[i], &Src->Acts[i]);
}

// The record is zeroed first: a dual flow without a domain, or a key of another ether type,
// leaves nothing of an earlier record behind.
void QN_DualFlowDumpToConf_RCU(QN_CONF_DUAL_FLOW *Dst, const QN_DUAL_FLOW *Src)
{
    memset(Dst, 0, sizeof(*Dst));
    Dst->StartTime = Src->CreateTime;
    Dst->TimeOut = Src->TimeOut.load(std::memory_order_relaxed);
    if (Src->Domain != nullptr)
        memcpy(Dst->Domain, Src->Domain, QN_CONF_DUAL_FLOW_DOMAIN_LEN);
    QN_FlowDumpToConf_RCU(&Dst->Flow[0], &Src->Flow[0]);
    QN_FlowDumpToConf_RCU(&Dst->Flow[1], &Src->Flow[1]);
}

void QN_FlowKeyAddrText(char *Buf, uint32_t Size, const QN_FLOW_KEY *Key, bool Src)
{
    if (Key->EthType == htons(QN_ETH_TYPE_IPV4)) {
        const uint8_t *a = reinterpret_cast<const uint8_t *>(Src ? &Key->Ip.V4.SrcAddr : &Key->Ip.V4.DstAddr);
        QN_SNPrintf(Buf, Size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else if (Key->EthType == htons(QN_ETH_TYPE_IPV6)) {
        QN_IN6_ADDR a;
        memcpy(&a, Src ? Key->Ip.V6.SrcAddr : Key->Ip.V6.DstAddr, 16);
        QN_SafeStrFormatIp6Addr(Buf, Size, &a);
    } else {
        QN_SNPrintf(Buf, Size, "n/a");
    }
}

uint32_t QN_FlowKeySrcIpPrintf(char *Buf, uint32_t Size, const QN_DP_KEY *Key)
{
    QN_FlowKeyAddrText(Buf, Size, &Key->FlowKey, true);
    return static_cast<uint32_t>(strnlen(Buf, Size));
}

uint32_t QN_FlowKeyDstIpPrintf(char *Buf, uint32_t Size, const QN_DP_KEY *Key)
{
    QN_FlowKeyAddrText(Buf, Size, &Key->FlowKey, false);
    return static_cast<uint32_t>(strnlen(Buf, Size));
}

void _QN_FlowEnumInit(void)
{
    memset(&s_Enum, 0, sizeof(s_Enum));
    s_Enum.Bucket = QN_GetFlowTableSize();
    s_EnumUsers.store(0);
}

QN_DUAL_FLOW_ENUM *QN_DualFlowEnumAlloc(void)
{
    if (s_EnumUsers.fetch_add(1) + 1 != 1) {
        s_EnumUsers.fetch_sub(1);
        return nullptr;
    }
    memset(&s_Enum, 0, sizeof(s_Enum));
    s_Enum.Gen = NewGen();
    return &s_Enum;
}

int QN_DualFlowEnumNext(QN_DUAL_FLOW_ENUM *E)
{
    uint32_t size = QN_GetFlowTableSize();
    QN_DUAL_FLOW *found = nullptr;
    while (found == nullptr && E->Bucket < size) {
        QN_FLOW_BUCKET *b = QN_GetFlowTableBucket(E->Bucket);
        {
            QN_SpinGuard g(&b->Lock);
            QN_HLIST_NODE *start;
            if (QN_HlistEmpty(&b->Head)) {
                E->Pos = nullptr;
                E->Moved = 0;
                start = nullptr;
            } else if (E->Moved) {
                start = E->Pos != nullptr ? &E->Pos->Node : nullptr;
                if (E->Pos != nullptr)
                    QN_Flow2DualFlow(E->Pos)->EnumPos = nullptr;
                E->Pos = nullptr;
                E->Moved = 0;
            } else if (E->Pos != nullptr) {
                QN_Flow2DualFlow(E->Pos)->EnumPos = nullptr;
                start = E->Pos->Node.next;
            } else {
                start = b->Head.next;
            }
            for (QN_HLIST_NODE *n = start; n != nullptr; n = n->next) {
                QN_FLOW *f = QN_HlistEntry(n, QN_FLOW, Node);
                QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
                if (d->EnumGen == E->Gen)
                    continue;
                d->EnumGen = E->Gen;
                d->EnumPos = E;
                QN_DualFlowRef(d);
                E->Count++;
                E->Pos = f;
                found = d;
                break;
            }
            if (found == nullptr)
                E->Pos = nullptr;
        }
        if (found == nullptr)
            E->Bucket++;
    }
    QN_DualFlowUnref(E->Current);
    E->Current = found;
    return found != nullptr ? 1 : 0;
}

// The enumerator stands on a flow of this dual flow: move it to the next node of the chain.
void _QN_DualFlowMoveEnum_NL(QN_DUAL_FLOW *D)
{
    auto *e = static_cast<QN_DUAL_FLOW_ENUM *>(D->EnumPos);
    if (e == nullptr)
        return;
    D->EnumPos = nullptr;
    QN_FLOW *pos = e->Pos;
    if (pos == nullptr || QN_Flow2DualFlow(pos) != D)
        return;
    QN_HLIST_NODE *next = pos->Node.next;
    // The other direction of this dual flow may follow in the same chain: skip it too.
    while (next != nullptr && QN_Flow2DualFlow(QN_HlistEntry(next, QN_FLOW, Node)) == D)
        next = next->next;
    e->Pos = next != nullptr ? QN_HlistEntry(next, QN_FLOW, Node) : nullptr;
    e->Moved = 1;
    if (e->Pos != nullptr)
        QN_Flow2DualFlow(e->Pos)->EnumPos = e;
}

uint32_t QN_DualFlowEnumCnt(const QN_DUAL_FLOW_ENUM *Enum)
{
    return Enum->Count;
}

QN_DUAL_FLOW *QN_DualFlowEnumCurrent(const QN_DUAL_FLOW_ENUM *Enum)
{
    return Enum->Current;
}

void QN_DualFlowEnumReset(QN_DUAL_FLOW_ENUM *E)
{
    if (E->Bucket < QN_GetFlowTableSize()) {
        QN_FLOW_BUCKET *b = QN_GetFlowTableBucket(E->Bucket);
        QN_SpinGuard g(&b->Lock);
        if (E->Pos != nullptr)
            QN_Flow2DualFlow(E->Pos)->EnumPos = nullptr;
        E->Pos = nullptr;
    }
    E->Gen = NewGen();
    E->Count = 0;
    QN_DualFlowUnref(E->Current);
    E->Current = nullptr;
    E->Pos = nullptr;
    E->Bucket = 0;
    E->Moved = 0;
}

void QN_DualFlowEnumFree(QN_DUAL_FLOW_ENUM *E)
{
    if (E != &s_Enum)
        return;
    QN_DualFlowUnref(E->Current);
    E->Current = nullptr;
    E->Bucket = QN_GetFlowTableSize();
    s_EnumUsers.fetch_sub(1);
}

uint32_t QN_FlowTblInfoPrintf(char *Buf, uint32_t Size)
{
    return QN_SNPrintf(Buf, Size, "Flow Table\nVersion v.%s\nFlow Revalidate: %u\nTable Size: %u\nFlow Number: %d\n\n",
                       QN_DpVersion(), QN_GetFlowRevalidate(), QN_GetFlowTableSize(), QN_GetFlowNum());
}

uint32_t _QN_FlowPrintf(char *Buf, uint32_t Size, const QN_FLOW *F, uint32_t Number)
{
    if (Buf == nullptr || Size == 0)
        return Size;
    Buf[0] = '\0';
    uint32_t len = 0;
    const QN_DUAL_FLOW *d = QN_Flow2DualFlow(F);
    char label[32];
    uint32_t rev = QN_FlowIsRev(F) ? 1 : 0;
    if (Number != 0)
        QN_SNPrintf(label, sizeof(label), "flow[%u:%u]", Number, rev);
    else
        QN_SNPrintf(label, sizeof(label), "flow[%u]", rev);
    if (strlen(label) > 19)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "QN_FLOW_STR_LEN is too small.\n");
    bool local = (F->PolicyId & 0x80000000U) != 0;
    uint32_t hash = QN_FlowHashIdx(F);
    bool ok = Append(Buf, Size, &len, "%-20s", label) &&
              Append(Buf, Size, &len,
                     "flowid=%u customerid=%u %s=%u(%s:%u) hashidx=%u flowhashidx=%u lttindex=%u engineid=%u dir=%u "
                     "revalver=%u policyver=%u passid=%u ",
                     F->FlowId >> 1, F->CustomerId, F->RuleTblType == 3 ? "dnspolicyid" : "policyid", F->PolicyId,
                     local ? "local" : "remote", F->PolicyId & 0x7fffffffU, hash,
                     _QN_FlowGetFlowHashIdxFromRssHashIdx(hash), F->LttIndex, F->EngineId,
                     QN_FlagTest(&F->Flags1, QN_FLOW_F1_DIR) ? 1U : 0U, static_cast<uint32_t>(F->RevalVer),
                     static_cast<uint32_t>(F->PolicyVer), QN_FlagTest(&F->Flags1, QN_FLOW_F1_PASS_ID) ? 1U : 0U);
    if (ok && d->GenerateType != QN_FLOW_GENERATE_NORMAL)
        ok = Append(Buf, Size, &len, "generatetype=%s ", GenerateTypeText(d->GenerateType));
    if (ok && QN_FlagTest(&d->Flags, QN_DUAL_FLOW_F_REVALIDATED))
        ok = Append(Buf, Size, &len, "revalidated=1 ");
    struct {
        const char *Fmt;
        uint32_t Val;
    } ids[] = {{"dnsproxyid=%u ", F->DnsProxyId}, {"snatid=%u ", F->SnatId}, {"dnatid=%u ", F->DnatId}};
    for (const auto &i : ids)
        if (ok && i.Val != 0)
            ok = Append(Buf, Size, &len, i.Fmt, i.Val);
    if (ok && d->Domain != nullptr && d->Domain[0] != '\0')
        ok = Append(Buf, Size, &len, "domain=%s ", d->Domain);
    bool dns = QN_FlagTest(&d->Flags, QN_DUAL_FLOW_F_DNS);
    if (ok && dns)
        ok = Append(Buf, Size, &len, "acsnameid=%u ", F->AcsNameId);
    struct {
        const char *Fmt;
        uint32_t Val;
    } orch[] = {{"orchdomainsetid=%u ", F->OrchDomainSetId},
                {"orchipsetid=%u ", F->OrchIpSetId},
                {"orchappid=%u ", F->OrchAppId}};
    for (const auto &i : orch)
        if (ok && i.Val != 0)
            ok = Append(Buf, Size, &len, i.Fmt, i.Val);
    if (ok && QN_FlagTest(&F->Flags3, QN_FLOW_F3_AUTH_SET))
        ok = Append(Buf, Size, &len, "authsetid=%u ", F->AuthedSetId);
    if (ok && F->DstIpSetId != 0)
        ok = Append(Buf, Size, &len, "dstipsetid=%u ", F->DstIpSetId);
    if (ok && QN_FlagTest(&F->Flags3, QN_FLOW_F3_PMTU_IGNORED))
        ok = Append(Buf, Size, &len, "pmtu_ignored ");
    if (ok && QN_FlagTest(&d->Flags, QN_DUAL_FLOW_F_DNS_TTL_EXPIRED))
        ok = Append(Buf, Size, &len, "dnsttlexpired ");
    ok = ok && StatsText(Buf, Size, &len, F) && Append(Buf, Size, &len, " ") &&
         KeyText(Buf, Size, &len, &F->Key, dns) && Append(Buf, Size, &len, " ");
    if (ok && F->Gtp == 1) {
        char s[48], t[48];
        OuterAddrText(s, sizeof(s), F->OuterIpType, F->OuterSrcIp);
        OuterAddrText(t, sizeof(t), F->OuterIpType, F->OuterDstIp);
        ok = Append(Buf, Size, &len,
                    "(gtp: outer_sip=%s outer_dip=%s outer_proto=udp outer_srcport=%u outer_dstport=%u) ", s, t,
                    F->OuterSrcPort, F->OuterDstPort);
    }
    ok = ok && ActionsText(Buf, Size, &len, 0, &F->Acts[0]) && Append(Buf, Size, &len, " ") &&
         ActionsText(Buf, Size, &len, 1, &F->Acts[1]) && Append(Buf, Size, &len, "\n");
    return ok ? len : Size;
}

uint32_t QN_DualFlowPrintf(char *Buf, uint32_t Size, const QN_DUAL_FLOW *DualFlow, uint32_t Number)
{
    if (DualFlow == nullptr)
        return 0;
    uint32_t a = _QN_FlowPrintf(Buf, Size, &DualFlow->Flow[0], Number);
    if (a >= Size)
        return Size;
    uint32_t b = _QN_FlowPrintf(Buf + a, Size - a, &DualFlow->Flow[1], Number);
    if (b >= Size - a)
        return Size;
    return a + b;
}

void QN_FlowKeyErrLog(const char *Func, size_t Line, int ErrCode, const char *Msg, const QN_DP_KEY *CurKey,
                      const QN_DP_KEY *PktKey)
{
    char cs[64] = "", cd[64] = "", ps[64] = "", pd[64] = "";
    if (CurKey != nullptr) {
        QN_FlowKeySrcIpPrintf(cs, sizeof(cs), CurKey);
        QN_FlowKeyDstIpPrintf(cd, sizeof(cd), CurKey);
    }
    if (PktKey != nullptr) {
        QN_FlowKeySrcIpPrintf(ps, sizeof(ps), PktKey);
        QN_FlowKeyDstIpPrintf(pd, sizeof(pd), PktKey);
    }
    if (CurKey != nullptr && PktKey != nullptr)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "[%s:%zu]%s ErrCode = %d\nCurrent Flow Key: vpnid = %u srcip=%s dstip=%s proto=%u srcport=%u "
                  "dstport=%u\nOriginal Flow Key: vpnid = %u srcip=%s dstip=%s proto=%u srcport=%u dstport=%u\n",
                  Func, Line, Msg, ErrCode, CurKey->FlowKey.VpnId, cs, cd, CurKey->FlowKey.Proto,
                  CurKey->FlowKey.SrcPort, CurKey->FlowKey.DstPort, PktKey->FlowKey.VpnId, ps, pd,
                  PktKey->FlowKey.Proto, PktKey->FlowKey.SrcPort, PktKey->FlowKey.DstPort);
    else if (CurKey != nullptr)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "[%s:%zu]%s ErrCode = %d\nCurrent Flow Key: vpnid = %u srcip=%s dstip=%s proto=%u srcport=%u "
                  "dstport=%u\n",
                  Func, Line, Msg, ErrCode, CurKey->FlowKey.VpnId, cs, cd, CurKey->FlowKey.Proto,
                  CurKey->FlowKey.SrcPort, CurKey->FlowKey.DstPort);
    else if (PktKey != nullptr)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "[%s:%zu]%s ErrCode = %d\nOriginal Flow Key: vpnid = %u srcip=%s dstip=%s proto=%u srcport=%u "
                  "dstport=%u\n",
                  Func, Line, Msg, ErrCode, PktKey->FlowKey.VpnId, ps, pd, PktKey->FlowKey.Proto,
                  PktKey->FlowKey.SrcPort, PktKey->FlowKey.DstPort);
}

void _QN_DualFlowWarnLog(const QN_DUAL_FLOW *D)
{
    if (D == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "DualFlow is NULL when logging.\n");
        return;
    }
    char *buf = QN_FlowBufMemPoolAlloc();
    if (buf == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "No Memory for flow buffer when logging.\n");
        return;
    }
    for (const QN_FLOW &f : D->Flow) {
        if (_QN_FlowPrintf(buf, QN_FLOW_BUF_LEN, &f, 0) >= QN_FLOW_BUF_LEN) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "The flow is too long to display when logging.\n%s",
                      buf);
            break;
        }
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "%s", buf);
    }
    QN_FlowBufMemPoolFree(buf);
}

int QN_FlowDeleteDualFlowById(uint32_t Id)
{
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "FlowId:%u\n", Id);
    uint32_t size = QN_GetFlowTableSize();
    for (uint32_t i = 0; i < size; i++) {
        QN_DUAL_FLOW *d = nullptr;
        {
            QN_RcuReadGuard rcu;
            QN_HLIST_NODE *n;
            QN_HlistForEach_RCU(n, QN_GetFlowTableHlist(i))
            {
                QN_FLOW *f = QN_HlistEntry(n, QN_FLOW, Node);
                if ((f->FlowId >> 1) == Id) {
                    d = QN_Flow2DualFlow(f);
                    QN_DualFlowRef(d);
                    break;
                }
            }
        }
        if (d != nullptr) {
            QN_DualFlowScheduleDestroy(d);
            QN_DualFlowUnref(d);
            return 0;
        }
    }
    return -ENOENT;
}

int QN_FlowImcConfGetDualFlowArray(QN_FLEXIBLE_MSG *Msg)
{
    size_t len = 0;
    const uint8_t *payload = RequestPayload(Msg, &len);
    if (len < sizeof(QN_FLOW_QUERY_PARAM)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "The length of payload is less than QN_FLOW_QUERY_PARAM: %u, %u.\n", static_cast<uint32_t>(len),
                  static_cast<uint32_t>(sizeof(QN_FLOW_QUERY_PARAM)));
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    QN_FLOW_QUERY_PARAM q;
    memcpy(&q, payload, sizeof(q));
    if (q.DualFlowNum > QN_MAX_QUERY_DUALFLOW_NUM) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "The Dualflownum is large than QN_MAX_QUERY_DUALFLOW_NUM: %u, %u.\n", q.DualFlowNum,
                  QN_MAX_QUERY_DUALFLOW_NUM);
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    QN_ImcReplyInitHdr(Msg, 0);
    size_t need = sizeof(QN_CONF_DUAL_FLOW_ARRAY) + static_cast<size_t>(q.DualFlowNum) * sizeof(QN_CONF_DUAL_FLOW);
    QN_CONF_DUAL_FLOW_ARRAY head;
    memset(&head, 0, sizeof(head));
    if (!QN_FlexMsgDataMaybePull(Msg, need) || QN_ImcSafeSetReplyPayload(Msg, &head, sizeof(head)) != 0) {
        QN_ImcReplyInitHdr(Msg, -ENOMEM);
        return -ENOMEM;
    }
    uint32_t count = 0;
    QN_CONF_DUAL_FLOW rec;
    uint32_t size = QN_GetFlowTableSize();
    // A query for no dual flow answers an empty array.
    for (uint32_t i = 0; i < size && count < q.DualFlowNum; i++) {
        QN_RcuReadGuard rcu;
        QN_HLIST_NODE *n;
        QN_HlistForEach_RCU(n, QN_GetFlowTableHlist(i))
        {
            QN_FLOW *f = QN_HlistEntry(n, QN_FLOW, Node);
            if (!QueryMatch(f, &q.QueryKey))
                continue;
            QN_DualFlowDumpToConf_RCU(&rec, QN_Flow2DualFlow(f));
            QN_ImcSafeSetReplyPayload(Msg, &rec, sizeof(rec));
            if (++count >= q.DualFlowNum)
                break;
        }
    }
    memcpy(Msg->FlexBuf + QN_IMC_HDR_LEN, &count, sizeof(count));
    return 0;
}

QN_ERR_T _QN_FlowImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    uint8_t op = static_cast<uint8_t>(QN_ImcRequestHdr(Msg)->OpType & 0xff);
    switch (op) {
    case QN_CONF_FLOW_OP_TYPE_REVALIDATE:
        QN_SetFlowRevalidate();
        QN_ImcReplyInitHdr(Msg, 0);
        return 0;
    case QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_NUM: {
        uint32_t num = static_cast<uint32_t>(QN_GetFlowNum()) / 2;
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "get dual flow number, dualFlowNum:%d\n",
                  static_cast<int>(num));
        QN_ImcReplyInitHdr(Msg, 0);
        if (QN_ImcSafeSetReplyPayload(Msg, &num, sizeof(num)) != 0) {
            QN_ImcReplyInitHdr(Msg, -ENOMEM);
            return -ENOMEM;
        }
        return 0;
    }
    case QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY:
        return QN_FlowImcConfGetDualFlowArray(Msg);
    case QN_CONF_FLOW_OP_TYPE_DEL_DUALFLOW: {
        size_t len = 0;
        const uint8_t *payload = RequestPayload(Msg, &len);
        if (len < sizeof(QN_CONF_FLOW_DEL_PARAM)) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "The length of payload is less than QN_CONF_FLOW_DEL_PARAM: %u, %u.\n",
                      static_cast<uint32_t>(len), static_cast<uint32_t>(sizeof(QN_CONF_FLOW_DEL_PARAM)));
            QN_ImcReplyInitHdr(Msg, -EINVAL);
            return -EINVAL;
        }
        QN_CONF_FLOW_DEL_PARAM p;
        memcpy(&p, payload, sizeof(p));
        int ret = QN_FlowDeleteDualFlowById(p.DualFlowId);
        if (ret != 0)
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Del flow failed, FlowId:%u\n", p.DualFlowId);
        QN_ImcReplyInitHdr(Msg, ret);
        return ret;
    }
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid flow operation from Imc: %u.\n", op);
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
}

int QN_FlowImcConfInit(void)
{
    int ret = QN_ImcConfRegister(QN_IMC_MOD_FLOW, _QN_FlowImcConfFunc);
    s_ImcConfInitOk = ret == 0;
    return ret;
}

void QN_FlowImcConfExit(void)
{
    if (s_ImcConfInitOk)
        QN_ImcConfUnregister(QN_IMC_MOD_FLOW);
    s_ImcConfInitOk = false;
}
