// The datapath key: pools, allocation and copy, and the parser that fills a key from a packet.
// The parser reads headers in place, each only after checking that it lies inside the data.
#include "qnconn/pipeline/qn_datapath_key.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/acsname/qn_dns.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/pipeline/qn_dp_probe.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/linux-uspace/qn_lock.h"

namespace {

int s_IpsetPool = -1;
int s_BitmapPool = -1;
int s_DomainPool = -1;
int s_KeyPool = -1;

// The keys of "mempool_dpkey", taken from the pool once at start: a packet takes one from this
// stack and gives it back, so the packet path allocates nothing.
QN_SPINLOCK_T s_KeyStackLock;
bool s_KeyStackLockInit = false;
QN_DP_KEY *s_KeyStack[QN_DP_KEY_POOL_BLOCKS];
uint32_t s_KeyStackTop = 0;

uint32_t BitmapBytes(void)
{
    return ((QN_IPSetArrSizeGet() + 63) / 64) * 8;
}

int CreatePool(const char *Name, size_t Size)
{
    return QN_MemPoolCreate(Name, static_cast<uint32_t>(strlen(Name)), Size, QN_DP_KEY_POOL_BLOCKS, 0);
}

void DestroyPool(int *Id)
{
    if (*Id >= 0)
        QN_MemPoolDestroy(*Id);
    *Id = -1;
}

// The parse of one packet: the descriptor, its data and the permission to describe an error
// payload.
struct Parse {
    QN_OPAQUE_PACKET *Pkt;
    QN_DP_KEY *Key;
    const uint8_t *Data;
    uint32_t Len;

    bool Has(uint32_t Pos, uint32_t Bytes) const { return Pos + Bytes <= Len; }
    bool Local() const { return Key->InPortType == QN_NETIO_TYPE_LOCAL; }
    bool ErrPayload() const { return (Key->ParseFlags & QN_DP_KEY_PF_ICMP_ERR) != 0; }
    // An error payload that did not come from the local host is seen from the other side.
    bool Reverse() const { return ErrPayload() && !Local(); }
};

int ParseIpv4(Parse &P, uint32_t Pos, int Allow);
int ParseIpv6(Parse &P, uint32_t Pos, int Allow);

void ZeroPorts(QN_DP_KEY *Key)
{
    Key->FlowKey.SrcPort = 0;
    Key->FlowKey.DstPort = 0;
    Key->FlowKey.TransactionId = 0;
}

void SetPorts(Parse &P, uint16_t Src, uint16_t Dst)
{
    if (P.Reverse()) {
        P.Key->FlowKey.SrcPort = Dst;
        P.Key->FlowKey.DstPort = Src;
    } else {
        P.Key->FlowKey.SrcPort = Src;
        P.Key->FlowKey.DstPort = Dst;
    }
}

void SetL4(Parse &P, uint32_t L3, uint32_t L4, uint8_t Proto)
{
    if (P.ErrPayload()) {
        P.Key->InnerL3Offset = static_cast<uint16_t>(L3);
        P.Key->InnerL4Offset = static_cast<uint16_t>(L4);
        P.Key->InnerL4Proto = Proto;
    } else {
        P.Key->L3Offset = static_cast<uint16_t>(L3);
        P.Key->L4Offset = static_cast<uint16_t>(L4);
        P.Key->L4Proto = Proto;
    }
}

// The options end at the header's length or at the end of the data, whichever comes first.
void WalkTcpOptions(Parse &P, uint32_t Pos, uint32_t HdrLen)
{
    if (HdrLen < 20 || HdrLen > 60) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "Parse TCP Option Error: the tcp header length is invalid, tcpHdrlen=%u.\n", HdrLen);
        return;
    }
    uint32_t optLen = HdrLen - 20;
    uint32_t avail = P.Len - (Pos + 20);
    if (optLen > avail)
        optLen = avail;
    const uint8_t *opt = P.Data + Pos + 20;
    uint32_t i = 0;
    while (i < optLen) {
        uint8_t kind = opt[i];
        if (kind == 0 || kind == 1) {
            i++;
            continue;
        }
        if (optLen - i < 2) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "Invalid TCP Option: kind=%u, parse_len=%u, tcp_opt_len=%u.\n", kind, i, optLen);
            return;
        }
        uint8_t len = opt[i + 1];
        if (len == 0 || len > optLen - i) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "Invalid TCP Option: kind=%u, len=%u, parse_len=%u, tcp_opt_len=%u.\n", kind, len, i, optLen);
            return;
        }
        if (kind == 19 || kind == 29)
            P.Key->ParseFlags |= QN_DP_KEY_PF_TCP_AUTH_OPT;
        i += len;
    }
}

int ParseTcp(Parse &P, uint32_t Pos)
{
    if (P.ErrPayload()) {
        if (!P.Has(Pos, 8)) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "Parse Inner TCP Packet Error: skb_len=%u, tcp_offset=%u.\n", P.Len, Pos);
            return -EINVAL;
        }
        const auto *tcp = reinterpret_cast<const QN_TCP_HEADER *>(P.Data + Pos);
        SetPorts(P, ntohs(tcp->SrcPort), ntohs(tcp->DstPort));
        P.Key->FlowKey.TransactionId = 0;
        return 0;
    }
    if (!P.Has(Pos, 20)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse TCP Packet Error: skb_len=%u, tcp_offset=%u.\n",
                  P.Len, Pos);
        return -EINVAL;
    }
    const auto *tcp = reinterpret_cast<const QN_TCP_HEADER *>(P.Data + Pos);
    P.Key->FlowKey.SrcPort = ntohs(tcp->SrcPort);
    P.Key->FlowKey.DstPort = ntohs(tcp->DstPort);
    uint8_t f = tcp->Flags;
    uint8_t info = 0;
    if (f & 0x02)
        info |= QN_DP_KEY_L4_SYN;
    if (f & 0x10)
        info |= QN_DP_KEY_L4_ACK;
    if (f & 0x01)
        info |= QN_DP_KEY_L4_FIN;
    if (f & 0x04)
        info |= QN_DP_KEY_L4_RST;
    P.Key->L4Info = info;
    WalkTcpOptions(P, Pos, (tcp->DataOffset >> 4) * 4U);
    P.Key->FlowKey.TransactionId = 0;
    return 0;
}

int ParseDns(Parse &P, uint32_t Pos, uint32_t N)
{
    QN_DP_KEY *key = P.Key;
    if (!P.Has(Pos, 12)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Parse DNS Packet Error: skb_len=%u, dns_offset=%u.\n", P.Len,
                  Pos);
        key->FlowKey.TransactionId = 0;
        return -EINVAL;
    }
    const uint8_t *dns = P.Data + Pos;
    if (((dns[2] >> 3) & 0xf) != 0) {
        key->FlowKey.TransactionId = 0;
        return 0;
    }
    int qr = (dns[2] >> 7) & 1;
    bool reverse = P.Reverse();
    bool ok;
    if (!reverse)
        ok = qr ? key->FlowKey.SrcPort == 53 : key->FlowKey.DstPort == 53;
    else
        ok = qr ? key->FlowKey.DstPort == 53 : key->FlowKey.SrcPort == 53;
    if (!ok) {
        char src[64], dst[64];
        QN_FlowKeySrcIpPrintf(src, sizeof(src), key);
        QN_FlowKeyDstIpPrintf(dst, sizeof(dst), key);
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "The DNS QR flag is not consistent with the port: %s:%u-->%s:%u qr=%d reverse=%u \n", src,
                  key->FlowKey.SrcPort, dst, key->FlowKey.DstPort, qr, reverse ? 1U : 0U);
        key->FlowKey.TransactionId = 0;
        return -EINVAL;
    }
    if (qr)
        key->L4Info |= QN_DP_KEY_L4_DNS_QR;
    else
        key->L4Info &= static_cast<uint8_t>(~QN_DP_KEY_L4_DNS_QR);
    // An ICMP error quotes the start of the message only: its header gives the flow key, and the
    // body, cut by definition, is not looked at.
    if (P.ErrPayload()) {
        key->FlowKey.TransactionId = static_cast<uint16_t>((dns[0] << 8) | dns[1]);
        key->MatchFlags |= QN_DP_KEY_MF_DNS;
        return 0;
    }
    if (!P.Has(Pos, N)) {
        key->FlowKey.TransactionId = 0;
        return -EINVAL;
    }
    int ret = QN_AcsNameCheckDnsPacketValid(reinterpret_cast<const QN_DNS_HEADER *>(dns), N);
    if (ret < 0) {
        key->FlowKey.TransactionId = 0;
        return ret;
    }
    key->FlowKey.TransactionId = static_cast<uint16_t>((dns[0] << 8) | dns[1]);
    key->MatchFlags |= QN_DP_KEY_MF_DNS;
    return 0;
}

int ParseUdp(Parse &P, uint32_t Pos)
{
    QN_DP_KEY *key = P.Key;
    if (!P.Has(Pos, 8)) {
        if (P.ErrPayload())
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "Parse Inner UDP Packet Error: skb_len=%u, udp_offset=%u.\n", P.Len, Pos);
        else
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse UDP Packet Error: skb_len=%u, udp_offset=%u.\n",
                      P.Len, Pos);
        return -EINVAL;
    }
    const auto *udp = reinterpret_cast<const QN_UDP_HEADER *>(P.Data + Pos);
    SetPorts(P, ntohs(udp->SrcPort), ntohs(udp->DstPort));
    QN_OPAQUE_PACKET *pkt = P.Pkt;
    if (pkt->UTunnelInfo.TunnelProto == 1) {
        pkt->UTunnelInfo.TunnelProto = 0;
        if (QN_DpKeyIsIpv4(key)) {
            key->OuterIpType = 0;
            memset(key->OuterSrcAddr, 0, sizeof(key->OuterSrcAddr));
            memset(key->OuterDstAddr, 0, sizeof(key->OuterDstAddr));
            memcpy(key->OuterSrcAddr, &key->FlowKey.Ip.V4.SrcAddr, 4);
            memcpy(key->OuterDstAddr, &key->FlowKey.Ip.V4.DstAddr, 4);
        } else {
            key->OuterIpType = 1;
            memcpy(key->OuterSrcAddr, key->FlowKey.Ip.V6.SrcAddr, 16);
            memcpy(key->OuterDstAddr, key->FlowKey.Ip.V6.DstAddr, 16);
        }
        key->GtpMarker = 1;
        key->OuterSrcPort = key->FlowKey.SrcPort;
        key->OuterDstPort = key->FlowKey.DstPort;
        int32_t inner =
            static_cast<int32_t>(Pos) + 8 + pkt->UTunnelInfo.InnerL3Offset - pkt->UTunnelInfo.TunnelPayloadOffset;
        if (inner < 0)
            return 0;
        if (pkt->UTunnelInfo.InnerL3IpType == 0) {
            key->FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
            memset(&key->FlowKey.Ip, 0, sizeof(key->FlowKey.Ip));
            ParseIpv4(P, static_cast<uint32_t>(inner), 1);
        } else if (pkt->UTunnelInfo.InnerL3IpType == 1) {
            key->FlowKey.EthType = htons(QN_ETH_TYPE_IPV6);
            ParseIpv6(P, static_cast<uint32_t>(inner), 1);
        }
        return 0;
    }
    uint16_t sport = key->FlowKey.SrcPort, dport = key->FlowKey.DstPort;
    if (QN_GetDpDnsMatchFeature() && (sport == 53 || dport == 53)) {
        uint16_t udpLen = ntohs(udp->Len);
        uint32_t n = udpLen >= 8 ? udpLen - 8U : 0U;
        return ParseDns(P, Pos + 8, n);
    }
    key->FlowKey.TransactionId = 0;
    return 0;
}

struct IcmpKind {
    bool V6;
    bool (*IsError)(uint8_t);
    bool (*IsEcho)(uint8_t);
    int (*Inner)(Parse &, uint32_t, int);
};

const IcmpKind kIcmp4 = {
    false,
    [](uint8_t t) { return t == 3 || t == 11 || t == 12; },
    [](uint8_t t) { return t == 0 || t == 8; },
    ParseIpv4,
};
const IcmpKind kIcmp6 = {
    true,
    [](uint8_t t) { return t >= 1 && t <= 4; },
    [](uint8_t t) { return t == 128 || t == 129; },
    ParseIpv6,
};

int ParseIcmp(Parse &P, uint32_t Pos, int Allow, const IcmpKind &K)
{
    if (!P.Has(Pos, 8)) {
        if (K.V6)
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "Parse ICMPv6 Packet Error: skb_len=%u, icmpv6_offset=%u.\n", P.Len, Pos);
        else
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse ICMP Packet Error: skb_len=%u, icmp_offset=%u.\n",
                      P.Len, Pos);
        return -EINVAL;
    }
    const uint8_t *h = P.Data + Pos;
    uint8_t type = h[0];
    if (K.IsError(type) && Allow == 1) {
        if (P.ErrPayload()) {
            if (K.V6)
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The packet is ICMPv6 error nesting, we drop it.\n");
            else
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The packet is ICMP error nesting, we drop it.\n");
            return -EINVAL;
        }
        P.Key->ParseFlags |= QN_DP_KEY_PF_ICMP_ERR;
        return K.Inner(P, Pos + 8, Allow);
    }
    if (K.IsEcho(type)) {
        uint16_t id = static_cast<uint16_t>((h[4] << 8) | h[5]);
        P.Key->FlowKey.SrcPort = id;
        P.Key->FlowKey.DstPort = id;
    } else {
        P.Key->FlowKey.SrcPort = 0;
        P.Key->FlowKey.DstPort = 0;
    }
    P.Key->L4Info = type;
    P.Key->IcmpCode = h[1];
    P.Key->FlowKey.TransactionId = 0;
    return 0;
}

int ParseL4(Parse &P, uint8_t Proto, uint32_t Pos, int Allow, bool V6)
{
    switch (Proto) {
    case QN_IPPROTO_TCP:
        return ParseTcp(P, Pos);
    case QN_IPPROTO_UDP:
        return ParseUdp(P, Pos);
    case QN_IPPROTO_ICMP:
        if (!V6)
            return ParseIcmp(P, Pos, Allow, kIcmp4);
        break;
    case QN_IPPROTO_ICMPV6:
        if (V6)
            return ParseIcmp(P, Pos, Allow, kIcmp6);
        break;
    default:
        break;
    }
    ZeroPorts(P.Key);
    return 1; // no L4 parser: the caller decides
}

bool GtpInnerPortsHidden(const Parse &P)
{
    return P.Key->GtpMarker == 1 && (__atomic_load_n(&g_IsMatchInner5Tuple, __ATOMIC_RELAXED) == 0 ||
                                     QN_UTunnelInnerIsIpFragment(&P.Pkt->UTunnelInfo));
}

int ParseIpv4(Parse &P, uint32_t Pos, int Allow)
{
    QN_DP_KEY *key = P.Key;
    if (!P.Has(Pos, 20)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse IP Packet Error: skb_len=%u, ipv4_offset=%u.\n",
                  P.Len, Pos);
        return -EINVAL;
    }
    const auto *ip = reinterpret_cast<const QN_IP4_HEADER *>(P.Data + Pos);
    if ((ip->VerHLen >> 4) != 4)
        return -EINVAL;
    uint32_t h = (ip->VerHLen & 0xfU) * 4U;
    // A header length below the fixed header would put the L4 header inside the IP header.
    if (h < 20 || !P.Has(Pos, h)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "Parse IP Packet Error: skb_len=%u, ipv4_offset=%u, ip len=%u.\n", P.Len, Pos, h);
        return -EINVAL;
    }
    key->FlowKey.Proto = ip->Protocol;
    key->Dscp = static_cast<uint8_t>(ip->Tos >> 2);
    if (P.Reverse()) {
        key->FlowKey.Ip.V4.SrcAddr = ip->DstAddr;
        key->FlowKey.Ip.V4.DstAddr = ip->SrcAddr;
    } else {
        key->FlowKey.Ip.V4.SrcAddr = ip->SrcAddr;
        key->FlowKey.Ip.V4.DstAddr = ip->DstAddr;
    }
    SetL4(P, Pos, Pos + h, ip->Protocol);
    if (GtpInnerPortsHidden(P)) {
        ZeroPorts(key);
        return 0;
    }
    int ret = ParseL4(P, ip->Protocol, Pos + h, Allow, false);
    return ret == 1 ? 0 : ret;
}

int ParseIpv6(Parse &P, uint32_t Pos, int Allow)
{
    QN_DP_KEY *key = P.Key;
    if (!P.Has(Pos, 40)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse IPv6 Packet Error: skb_len=%u, ipv6_offset=%u.\n",
                  P.Len, Pos);
        return -EINVAL;
    }
    const uint8_t *ip = P.Data + Pos;
    if ((ip[0] >> 4) != 6)
        return -EINVAL;
    uint8_t nh = ip[6];
    uint32_t base = static_cast<uint32_t>(P.Data - P.Pkt->EnvPacket.Buf);
    uint16_t off = static_cast<uint16_t>(base + Pos + 40);
    int walk = QN_SkipIpv6ExtHdr(P.Pkt, &nh, &off);
    uint32_t l4 = Pos + 40;
    if (walk == 0) {
        key->FlowKey.Proto = nh;
        l4 = off - base;
    } else {
        key->FlowKey.Proto = ip[6];
    }
    key->Dscp = static_cast<uint8_t>((((ip[0] & 0xf) << 4) | (ip[1] >> 4)) >> 2);
    if (P.Reverse()) {
        memcpy(key->FlowKey.Ip.V6.SrcAddr, ip + 24, 16);
        memcpy(key->FlowKey.Ip.V6.DstAddr, ip + 8, 16);
    } else {
        memcpy(key->FlowKey.Ip.V6.SrcAddr, ip + 8, 16);
        memcpy(key->FlowKey.Ip.V6.DstAddr, ip + 24, 16);
    }
    if (key->GtpMarker == 1)
        key->FlowKey.Proto = P.Pkt->UTunnelInfo.InnerL4Proto;
    SetL4(P, Pos, l4, key->FlowKey.Proto);
    if (GtpInnerPortsHidden(P)) {
        ZeroPorts(key);
        return 0;
    }
    uint8_t proto = key->FlowKey.Proto;
    if (proto == QN_IPPROTO_TCP || proto == QN_IPPROTO_UDP || proto == QN_IPPROTO_ICMPV6)
        return ParseL4(P, proto, l4, Allow, true);
    ZeroPorts(key);
    return walk;
}

int ParseNetwork(Parse &P, uint32_t Pos, int Allow)
{
    uint16_t eth = ntohs(P.Key->FlowKey.EthType);
    if (eth == QN_ETH_TYPE_IPV4)
        return ParseIpv4(P, Pos, Allow);
    if (eth == QN_ETH_TYPE_IPV6)
        return ParseIpv6(P, Pos, Allow);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Unsupported layer-3 protocol: %u.\n", eth);
    return 0;
}

} // namespace

int QN_DpKeyInit(void)
{
    s_IpsetPool = CreatePool("mempool_dpkey_ipset", sizeof(QN_DP_KEY_IPSET_MATCHED));
    if (s_IpsetPool >= 0)
        s_BitmapPool = CreatePool("mempool_dpkey_ipset_bitmap", BitmapBytes());
    if (s_BitmapPool >= 0)
        s_DomainPool = CreatePool("mempool_dpkey_domain", sizeof(QN_DP_KEY_DOMAIN_INFO));
    if (s_DomainPool >= 0)
        s_KeyPool = CreatePool("mempool_dpkey", sizeof(QN_DP_KEY));
    if (!s_KeyStackLockInit) {
        QN_SpinlockInit(&s_KeyStackLock);
        s_KeyStackLockInit = true;
    }
    s_KeyStackTop = 0;
    for (uint32_t i = 0; s_KeyPool >= 0 && i < QN_DP_KEY_POOL_BLOCKS; i++) {
        auto *k = static_cast<QN_DP_KEY *>(QN_MemPoolZeroAlloc(s_KeyPool));
        if (k == nullptr)
            break;
        s_KeyStack[s_KeyStackTop++] = k;
    }
    if (s_IpsetPool < 0 || s_BitmapPool < 0 || s_DomainPool < 0 || s_KeyPool < 0 ||
        s_KeyStackTop != QN_DP_KEY_POOL_BLOCKS) {
        QN_DpKeyExit();
        return -ENOMEM;
    }
    return 0;
}

void QN_DpKeyExit(void)
{
    if (s_KeyStackLockInit) {
        QN_SpinGuard g(&s_KeyStackLock);
        while (s_KeyStackTop > 0)
            QN_MemPoolFree(s_KeyPool, s_KeyStack[--s_KeyStackTop]);
    }
    DestroyPool(&s_KeyPool);
    DestroyPool(&s_DomainPool);
    DestroyPool(&s_BitmapPool);
    DestroyPool(&s_IpsetPool);
}

QN_DP_KEY *QN_DpKeyZeroAlloc(void)
{
    QN_DP_KEY *k = nullptr;
    if (!s_KeyStackLockInit)
        return nullptr;
    {
        QN_SpinGuard g(&s_KeyStackLock);
        if (s_KeyStackTop > 0)
            k = s_KeyStack[--s_KeyStackTop];
    }
    if (k != nullptr)
        memset(k, 0, sizeof(*k));
    return k;
}

void QN_DpKeyFree(QN_DP_KEY *Key)
{
    if (Key == nullptr)
        return;
    QN_DpKeyIpsetMatchedFree(Key->IpsetMatched);
    QN_DpKeyDomainInfoFree(Key->DomainInfo);
    QN_SpinGuard g(&s_KeyStackLock);
    if (s_KeyStackTop < QN_DP_KEY_POOL_BLOCKS)
        s_KeyStack[s_KeyStackTop++] = Key;
}

uint64_t *QN_DpKeyIpsetBitmapZeroAlloc(void)
{
    return static_cast<uint64_t *>(QN_MemPoolZeroAlloc(s_BitmapPool));
}

void QN_DpKeyIpsetBitmapFree(uint64_t *Bitmap)
{
    if (Bitmap != nullptr)
        QN_MemPoolFree(s_BitmapPool, Bitmap);
}

QN_DP_KEY_IPSET_MATCHED *QN_DpKeyIpsetMatchedZeroAlloc(void)
{
    auto *rec = static_cast<QN_DP_KEY_IPSET_MATCHED *>(QN_MemPoolZeroAlloc(s_IpsetPool));
    if (rec == nullptr)
        return nullptr;
    rec->SrcIn = QN_DpKeyIpsetBitmapZeroAlloc();
    rec->SrcNotIn = QN_DpKeyIpsetBitmapZeroAlloc();
    rec->DstIn = QN_DpKeyIpsetBitmapZeroAlloc();
    rec->DstNotIn = QN_DpKeyIpsetBitmapZeroAlloc();
    if (rec->SrcIn == nullptr || rec->SrcNotIn == nullptr || rec->DstIn == nullptr || rec->DstNotIn == nullptr) {
        QN_DpKeyIpsetMatchedFree(rec);
        return nullptr;
    }
    return rec;
}

void QN_DpKeyIpsetMatchedFree(QN_DP_KEY_IPSET_MATCHED *Rec)
{
    if (Rec == nullptr)
        return;
    QN_DpKeyIpsetBitmapFree(Rec->SrcIn);
    QN_DpKeyIpsetBitmapFree(Rec->SrcNotIn);
    QN_DpKeyIpsetBitmapFree(Rec->DstIn);
    QN_DpKeyIpsetBitmapFree(Rec->DstNotIn);
    QN_MemPoolFree(s_IpsetPool, Rec);
}

QN_DP_KEY_DOMAIN_INFO *QN_DpKeyDomainInfoZeroAlloc(void)
{
    return static_cast<QN_DP_KEY_DOMAIN_INFO *>(QN_MemPoolZeroAlloc(s_DomainPool));
}

void QN_DpKeyDomainInfoFree(QN_DP_KEY_DOMAIN_INFO *Rec)
{
    if (Rec != nullptr)
        QN_MemPoolFree(s_DomainPool, Rec);
}

void QN_BitmapCopy(uint64_t *Dst, const uint64_t *Src, uint32_t Bits)
{
    memcpy(Dst, Src, ((Bits + 63) / 64) * sizeof(uint64_t));
}

void QN_DpKeyCopy(QN_DP_KEY *Dst, const QN_DP_KEY *Src)
{
    if (Dst == nullptr || Src == nullptr || Dst == Src)
        return;
    QN_DpKeyIpsetMatchedFree(Dst->IpsetMatched);
    QN_DpKeyDomainInfoFree(Dst->DomainInfo);
    memcpy(Dst, Src, sizeof(*Dst));
    Dst->IpsetMatched = nullptr;
    Dst->DomainInfo = nullptr;
    if (Src->IpsetMatched != nullptr) {
        QN_DP_KEY_IPSET_MATCHED *rec = QN_DpKeyIpsetMatchedZeroAlloc();
        if (rec == nullptr) {
            QN_StatsInc(QN_STATS_IDX_DpKeyIpsetMatchedAllocFail);
        } else {
            uint32_t bits = QN_IPSetArrSizeGet();
            QN_BitmapCopy(rec->SrcIn, Src->IpsetMatched->SrcIn, bits);
            QN_BitmapCopy(rec->SrcNotIn, Src->IpsetMatched->SrcNotIn, bits);
            QN_BitmapCopy(rec->DstIn, Src->IpsetMatched->DstIn, bits);
            QN_BitmapCopy(rec->DstNotIn, Src->IpsetMatched->DstNotIn, bits);
            Dst->IpsetMatched = rec;
        }
    }
    if (Src->DomainInfo != nullptr) {
        QN_DP_KEY_DOMAIN_INFO *rec = QN_DpKeyDomainInfoZeroAlloc();
        if (rec == nullptr) {
            QN_StatsInc(QN_STATS_IDX_DpKeyDomainInfoAllocFail);
        } else {
            memcpy(rec, Src->DomainInfo, sizeof(*rec));
            Dst->DomainInfo = rec;
        }
    }
}

int QN_DpKeyParse(QN_OPAQUE_PACKET *Packet, const QN_DP_WORKER_INPUT *Input, QN_DP_KEY *Key, int ParseErrorPayload)
{
    if (Packet == nullptr || Input == nullptr || Key == nullptr || Packet->EnvPacket.Data == nullptr)
        return -EINVAL;
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(Input);
    Key->FlowKey.EthType = Input->L3Proto;
    memcpy(&Key->InPortType, rec, 32);
    for (uint32_t &id : Key->InPolicyId)
        id = Input->Tag;
    Key->ParseFlags &= static_cast<uint8_t>(~(QN_DP_KEY_PF_ICMP_ERR | QN_DP_KEY_PF_INREC_BIT0));
    if (Input->Flags & 1)
        Key->ParseFlags |= QN_DP_KEY_PF_INREC_BIT0;
    Key->PhyIfIndex = Packet->PhyIfIndex;
    Key->FlowKey.VpnId = Packet->CtxId;
    Key->InVpnId = Packet->CtxId;
    Key->OutVpnId = Packet->CtxId;

    uint8_t kind = QN_DP_KEY_L2_KIND_NONE;
    Key->ParseFlags &= static_cast<uint8_t>(~(QN_DP_KEY_PF_L2 | QN_DP_KEY_PF_L2_KIND_MASK));
    if (Packet->PacketFlags & QN_PKT_FLAG_INTRANET_L2)
        kind = QN_DP_KEY_L2_KIND_INTRANET;
    else if (Packet->PacketFlags & QN_PKT_FLAG_HOOK_L2)
        kind = QN_DP_KEY_L2_KIND_HOOKED;
    if (kind != QN_DP_KEY_L2_KIND_NONE)
        Key->ParseFlags |= static_cast<uint8_t>(QN_DP_KEY_PF_L2 | (kind << QN_DP_KEY_PF_L2_KIND_SHIFT));

    uint8_t inType = Input->InType;
    if (inType == QN_NETIO_TYPE_C2C || inType == QN_NETIO_TYPE_C2P) {
        Key->MatchFlags |= QN_DP_KEY_MF_TUNNEL_IN;
        if (Packet->PacketFlags & QN_PKT_FLAG_ACC)
            Key->MatchFlags |= QN_DP_KEY_MF_ACCELERATED;
        else
            Key->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_ACCELERATED);
    } else if (inType == QN_NETIO_TYPE_LOCAL) {
        if (QN_GetDpProbeOn()) {
            Key->MatchFlags |= QN_DP_KEY_MF_PROBE;
            if (!QN_GetDpProbeAllowRelated())
                Key->ParseFlags |= QN_DP_KEY_PF_PROBE_NO_RELATED;
        }
    } else if (inType == QN_NETIO_TYPE_WAN && rec[16] == 12) {
        Key->MatchFlags |= QN_DP_KEY_MF_TUNNEL_IN;
    }

    Parse p{Packet, Key, Packet->EnvPacket.Data, Packet->EnvPacket.DataLen};
    uint16_t l3 = Packet->EnvPacket.L3Offset;
    uint32_t dataStart = static_cast<uint32_t>(Packet->EnvPacket.Data - Packet->EnvPacket.Buf);
    // An L3 offset in front of the data names no header: nothing can be parsed there.
    uint32_t pos = l3 >= dataStart ? l3 - dataStart : UINT32_MAX / 2;
    if (kind != QN_DP_KEY_L2_KIND_INTRANET)
        return ParseNetwork(p, pos, ParseErrorPayload);

    if (inType != QN_MATCH_TYPE_LAN && inType != QN_DP_IF_TYPE_PHY && inType != QN_NETIO_TYPE_C2C) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid Inport Type for L2 Packets: %u\n", inType);
        return -EINVAL;
    }
    Key->FlowKey.MetaFlags = QN_FLOW_KEY_META_PRESENT;
    Key->FlowKey.MetaType = QN_FLOW_KEY_META_TYPE_L2NETWORK;
    if (inType == QN_NETIO_TYPE_C2C) {
        Key->FlowKey.MetaDir = QN_FLOW_KEY_META_DIR_INBOUND;
        Key->FlowKey.LanId = static_cast<uint16_t>(Packet->IfIndex);
        Key->OutPortType = QN_MATCH_TYPE_LAN;
        Key->OutPortId = Packet->IfIndex;
    } else {
        Key->FlowKey.MetaDir = 0;
        Key->FlowKey.LanId = static_cast<uint16_t>(Input->InId);
        Key->OutPortType = 0;
        Key->OutPortId = 0;
    }
    if (QN_NetIoPktHasL3(Packet))
        (void)ParseNetwork(p, pos, ParseErrorPayload);
    return 0;
}
