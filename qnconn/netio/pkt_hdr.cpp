#include "qnconn/netio/pkt_hdr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "qnconn/base/dp_stats.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "tessel/common/checksum.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr int kMaxExtHdrs = 8;
constexpr uint16_t kEthIpv4 = 0x0800, kEthIpv6 = 0x86dd, kEthVlan = 0x8100, kEthQinQ = 0x88a8;
constexpr uint16_t kEthMplsUc = 0x8847, kEthMplsMc = 0x8848, kEthPppoeSess = 0x8864;

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

// The walk shared by the skip and the last-header lookup; Last receives the last extension
// header walked (nullptr when none).
int SkipExt(const QN_OPAQUE_PACKET *Pkt, uint8_t *NextHdr, uint16_t *Offset, const uint8_t **Last)
{
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    // Offsets count from Buf; the data ends DataLen bytes after Data.
    uint32_t end = static_cast<uint32_t>(e.Data - e.Buf) + e.DataLen;
    uint8_t nh = *NextHdr;
    uint32_t off = *Offset;
    int count = 0;
    if (Last != nullptr)
        *Last = nullptr;
    while (QN_Ipv6IsExtHdr(nh)) {
        if (++count > kMaxExtHdrs)
            return -EINVAL;
        if (nh == QN_IPV6_NEXTHDR_NONE) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "The IPv6 next header is none.\n");
            return -EPROTO;
        }
        if (nh == QN_IPV6_NEXTHDR_FRAGMENT)
            break;
        uint32_t len = 0;
        if (off + 2 <= end) {
            const uint8_t *h = e.Buf + off;
            len = nh == QN_IPV6_NEXTHDR_AUTH ? (h[1] + 2U) * 4U : (h[1] + 1U) * 8U;
        }
        if (off + 2 > end || off + len > end) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR,
                   "Parse IPv6 extension header error: skb_len=%u, ipv6_ext_offset=%u.\n", e.DataLen, off);
            return -EINVAL;
        }
        if (Last != nullptr)
            *Last = e.Buf + off;
        nh = e.Buf[off];
        off += len;
    }
    *NextHdr = nh;
    *Offset = static_cast<uint16_t>(off);
    return 0;
}

} // namespace

void QN_Ipv6FlowHdrConstruct(void *Ip6Hdr, uint8_t TClass, QN_BE32 FlowLabel)
{
    uint32_t w = htonl(0x60000000U | (static_cast<uint32_t>(TClass) << 20)) | FlowLabel;
    memcpy(Ip6Hdr, &w, sizeof(w));
}

void QN_IpSelectIdent(uint32_t CtxId, QN_OPAQUE_PACKET *Pkt)
{
    (void)CtxId;
    uint16_t id = QN_OpaquePacketIpSelectIdent();
    memcpy(Pkt->EnvPacket.Data + offsetof(QN_IP4_HEADER, Id), &id, sizeof(id));
}

QN_OPAQUE_PACKET *QN_EncapIpv4Hdr(QN_OPAQUE_PACKET *Pkt, QN_BE32 Src, QN_BE32 Dst, uint8_t Proto, uint8_t Tos,
                                  uint8_t Ttl, QN_BE16 FragOff)
{
    if (Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return nullptr;
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    uint8_t *h = QN_PlatformOpaquePacketPush(e, QN_IP4_HDR_MIN_LEN);
    e->L2Offset = e->L3Offset = static_cast<uint16_t>(h - e->Buf);
    Pkt->L2Len = e->DataLen;
    QN_IP4_HEADER *ip = reinterpret_cast<QN_IP4_HEADER *>(h);
    memset(ip, 0, sizeof(*ip));
    ip->VerHLen = 0x45;
    ip->Tos = Tos;
    ip->TotalLen = htons(e->DataLen);
    ip->FragOfs = FragOff;
    ip->Ttl = Ttl;
    ip->Protocol = Proto;
    ip->SrcAddr = Src;
    ip->DstAddr = Dst;
    QN_IpSelectIdent(0, Pkt);
    QN_IpSendCheck(Pkt, ip, TRUE);
    Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
    return Pkt;
}

QN_OPAQUE_PACKET *QN_EncapIpv6Hdr(QN_OPAQUE_PACKET *Pkt, const QN_IN6_ADDR *Src, const QN_IN6_ADDR *Dst,
                                  uint8_t NextHdr, uint8_t TClass, uint8_t HopLimit, uint32_t FlowLabel)
{
    if (Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return nullptr;
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    uint8_t *h = QN_PlatformOpaquePacketPush(e, QN_IP6_HDR_LEN);
    e->L2Offset = e->L3Offset = static_cast<uint16_t>(h - e->Buf);
    Pkt->L2Len = e->DataLen;
    memset(h, 0, QN_IP6_HDR_LEN);
    QN_Ipv6FlowHdrConstruct(h, TClass, htonl(FlowLabel));
    uint16_t plen = htons(static_cast<uint16_t>(e->DataLen - QN_IP6_HDR_LEN));
    memcpy(h + 4, &plen, 2);
    h[6] = NextHdr;
    h[7] = HopLimit;
    memcpy(h + 8, Src, 16);
    memcpy(h + 24, Dst, 16);
    Pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
    return Pkt;
}

static QN_UDP_HEADER *PushUdp(QN_OPAQUE_PACKET *Pkt, QN_BE16 SrcPort, QN_BE16 DstPort)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    uint8_t *h = QN_PlatformOpaquePacketPush(e, QN_UDP_HDR_LEN);
    e->L4Offset = static_cast<uint16_t>(h - e->Buf);
    e->L4Proto = QN_IPPROTO_UDP;
    QN_UDP_HEADER *udp = reinterpret_cast<QN_UDP_HEADER *>(h);
    udp->SrcPort = SrcPort;
    udp->DstPort = DstPort;
    udp->Len = htons(e->DataLen);
    udp->Checksum = 0;
    return udp;
}

QN_OPAQUE_PACKET *QN_EncapUdpIpv4Hdr(QN_OPAQUE_PACKET *Pkt, QN_BE32 Src, QN_BE32 Dst, uint8_t Tos, uint8_t Ttl,
                                     QN_BE16 FragOff, QN_BE16 SrcPort, QN_BE16 DstPort, bool Csum)
{
    if (Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return nullptr;
    QN_UDP_HEADER *udp = PushUdp(Pkt, SrcPort, DstPort);
    if (Csum)
        QN_UdpV4SendCheck(Pkt, udp, Pkt->EnvPacket.DataLen, Src, Dst, FALSE, TRUE);
    return QN_EncapIpv4Hdr(Pkt, Src, Dst, QN_IPPROTO_UDP, Tos, Ttl, FragOff);
}

QN_OPAQUE_PACKET *QN_EncapUdpIpv6Hdr(QN_OPAQUE_PACKET *Pkt, const QN_IN6_ADDR *Src, const QN_IN6_ADDR *Dst,
                                     uint8_t TClass, uint8_t HopLimit, uint32_t FlowLabel, QN_BE16 SrcPort,
                                     QN_BE16 DstPort, bool Csum)
{
    if (Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return nullptr;
    QN_UDP_HEADER *udp = PushUdp(Pkt, SrcPort, DstPort);
    if (Csum)
        QN_UdpV6SendCheck(Pkt, udp, Pkt->EnvPacket.DataLen, Src, Dst, FALSE, TRUE);
    return QN_EncapIpv6Hdr(Pkt, Src, Dst, QN_IPPROTO_UDP, TClass, HopLimit, FlowLabel);
}

int QN_Ipv6IsExtHdr(uint8_t NextHdr)
{
    switch (NextHdr) {
    case QN_IPV6_NEXTHDR_HOP:
    case QN_IPV6_NEXTHDR_ROUTING:
    case QN_IPV6_NEXTHDR_FRAGMENT:
    case QN_IPV6_NEXTHDR_AUTH:
    case QN_IPV6_NEXTHDR_NONE:
    case QN_IPV6_NEXTHDR_DEST:
        return 1;
    default:
        return 0;
    }
}

int QN_SkipIpv6ExtHdr(const QN_OPAQUE_PACKET *Pkt, uint8_t *NextHdr, uint16_t *Offset)
{
    return SkipExt(Pkt, NextHdr, Offset, nullptr);
}

const uint8_t *QN_FindIpv6LastExtHdr(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    uint8_t nh = e.Buf[e.L3Offset + 6];
    uint16_t off = static_cast<uint16_t>(e.L3Offset + QN_IP6_HDR_LEN);
    const uint8_t *last = nullptr;
    SkipExt(Pkt, &nh, &off, &last);
    return last;
}

static bool IsIpv6(const QN_OPAQUE_PACKET *Pkt)
{
    return !QN_NetIoPktHasL3(Pkt) || (Pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
}

void QN_GetIpaddrFromIpHdr(const QN_OPAQUE_PACKET *Pkt, int *IsIpv6Out, uint8_t *Src, uint8_t *Dst)
{
    const uint8_t *h = Pkt->EnvPacket.Buf + Pkt->EnvPacket.L3Offset;
    if (IsIpv6(Pkt)) {
        *IsIpv6Out = 1;
        memcpy(Src, h + 8, 16);
        memcpy(Dst, h + 24, 16);
    } else {
        *IsIpv6Out = 0;
        memcpy(Src, h + 12, 4);
        memcpy(Dst, h + 16, 4);
    }
}

uint8_t QN_GetTosFromIpHdr(const QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *h = Pkt->EnvPacket.Buf + Pkt->EnvPacket.L3Offset;
    if (IsIpv6(Pkt))
        return static_cast<uint8_t>(((h[0] << 4) | (h[1] >> 4)) & 0xff);
    return h[1];
}

uint8_t QN_GetTtlFromIpHdr(const QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *h = Pkt->EnvPacket.Buf + Pkt->EnvPacket.L3Offset;
    return IsIpv6(Pkt) ? h[7] : h[8];
}

int QN_NetIoTcpSynMssUpdate(QN_OPAQUE_PACKET *Pkt, uint16_t Mtu, uint16_t Overhead, uint16_t *OldMss, uint16_t *NewMss)
{
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    uint32_t l3len = static_cast<uint32_t>(e.L4Offset - e.L3Offset);
    if (static_cast<uint32_t>(Overhead) + l3len + QN_TCP_HDR_MIN_LEN >= Mtu)
        return 0;
    // The header as far as the data holds it: option reads never leave it or the data.
    uint32_t avail = static_cast<uint32_t>(e.Data - e.Buf) + e.DataLen;
    if (e.L4Offset + static_cast<uint32_t>(QN_TCP_HDR_MIN_LEN) > avail)
        return 0;
    uint8_t *tcp = e.Buf + e.L4Offset;
    uint32_t hlen = (tcp[12] >> 4) * 4U;
    if ((tcp[13] & 0x02) == 0 || hlen <= QN_TCP_HDR_MIN_LEN || hlen > 60 || e.L4Offset + hlen > avail)
        return 0;
    uint16_t mss = static_cast<uint16_t>(Mtu - Overhead - l3len - QN_TCP_HDR_MIN_LEN);
    uint32_t i = QN_TCP_HDR_MIN_LEN;
    while (i < hlen) {
        uint8_t kind = tcp[i];
        if (kind == 0 || kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hlen)
            break;
        uint8_t len = tcp[i + 1];
        if (kind == 2 && len == 4 && i + 4 <= hlen) {
            uint16_t old = Rd16(tcp + i + 2);
            if (mss >= old)
                return 0;
            tcp[i + 2] = static_cast<uint8_t>(mss >> 8);
            tcp[i + 3] = static_cast<uint8_t>(mss);
            if (OldMss != nullptr)
                *OldMss = old;
            if (NewMss != nullptr)
                *NewMss = mss;
            return 1;
        }
        i += len != 0 ? len : 2;
    }
    return 0;
}

uint16_t QN_LinuxBridgeMtuReduceForL3Packet(const uint8_t *EthHdr, uint32_t Limit, uint16_t *EtherType)
{
    uint16_t type = Rd16(EthHdr + 12), outType = 0, reduce = 0;
    if (type == kEthIpv4 || type == kEthIpv6) {
        outType = type;
    } else if (type == kEthVlan || type == kEthQinQ) {
        uint32_t off = 0;
        uint16_t inner = Rd16(EthHdr + 14 + 2);
        uint16_t tags = 1;
        while (inner == kEthVlan || inner == kEthQinQ) {
            off += 4;
            if (off >= Limit) {
                QN_StatsInc(QN_STATS_IDX_VLANPktMtuReduceCalcOverflow);
                tags = 0;
                break;
            }
            inner = Rd16(EthHdr + 14 + off + 2);
            tags++;
        }
        if (tags != 0 && (inner == kEthIpv4 || inner == kEthIpv6)) {
            reduce = static_cast<uint16_t>(4 * tags);
            outType = inner;
        }
    } else if (type == kEthMplsUc || type == kEthMplsMc) {
        uint32_t off = 0;
        for (;;) {
            if (off >= Limit) {
                QN_StatsInc(QN_STATS_IDX_MPLSPktMtuReduceCalcOverflow);
                reduce = 0;
                break;
            }
            reduce = static_cast<uint16_t>(reduce + 4);
            if ((EthHdr[14 + off + 2] & 0x01) != 0)
                break;
            off += 4;
        }
    } else if (type == kEthPppoeSess) {
        uint16_t ppp = Rd16(EthHdr + 20);
        if (ppp == 0x0021) {
            reduce = 8;
            outType = kEthIpv4;
        } else if (ppp == 0x0057) {
            reduce = 8;
            outType = kEthIpv6;
        }
    }
    if (EtherType != nullptr)
        *EtherType = htons(outType);
    return reduce;
}

namespace {

// ICMP errors toward the host: at most 1000 a second with bursts of 50, as the kernel's own
// limit, so a flood of oversized packets cannot become a flood of answers. A generic cell rate
// check on one atomic word: no lock and no system call on the packet path.
constexpr int64_t kIcmpIntervalNs = 1000000, kIcmpBurst = 50;
std::atomic<int64_t> s_IcmpTat{0};

bool IcmpAllowed(void)
{
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t tat = s_IcmpTat.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t base = tat > now ? tat : now;
        if (base - now > (kIcmpBurst - 1) * kIcmpIntervalNs)
            return false;
        if (s_IcmpTat.compare_exchange_weak(tat, base + kIcmpIntervalNs, std::memory_order_relaxed))
            return true;
    }
}

void Wr16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

// The packet's IP header and how many bytes of it the descriptor holds, or nullptr.
uint8_t *L3Of(QN_OPAQUE_PACKET *Pkt, uint32_t *Avail, uint32_t *Room)
{
    QN_ENV_PACKET &e = Pkt->EnvPacket;
    if (e.Buf == nullptr || e.Data == nullptr)
        return nullptr;
    uint8_t *ip = e.Buf + e.L3Offset;
    const uint8_t *end = e.Data + e.DataLen;
    if (ip < e.Data || ip >= end || e.L3Offset >= e.BufSize)
        return nullptr;
    *Avail = static_cast<uint32_t>(end - ip);
    *Room = e.BufSize - e.L3Offset;
    return ip;
}

void SetL3Packet(QN_OPAQUE_PACKET *Pkt, uint8_t *Ip, uint32_t Len, uint16_t L3Hdr, uint8_t Proto, bool V6)
{
    QN_ENV_PACKET &e = Pkt->EnvPacket;
    e.Data = Ip;
    e.DataLen = static_cast<uint16_t>(Len);
    e.Tail = Ip + Len;
    e.L4Offset = static_cast<uint16_t>(e.L3Offset + L3Hdr);
    e.L4Proto = Proto;
    Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    if (V6)
        Pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
    else
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
}

} // namespace

int QN_NetIoIcmpBuild(QN_OPAQUE_PACKET *Pkt, uint8_t Type, uint8_t Code, uint32_t Info)
{
    uint32_t avail = 0, room = 0;
    uint8_t *ip = L3Of(Pkt, &avail, &room);
    if (ip == nullptr || avail < 20 || (ip[0] >> 4) != 4)
        return -EINVAL;
    const uint32_t ihl = (ip[0] & 0x0fU) * 4U;
    if (ihl < 20 || ihl > avail)
        return -EINVAL;
    // Never about a later fragment, an ICMP error, or to a source that cannot be answered.
    if ((Rd16(ip + 6) & 0x1fffU) != 0)
        return -EPERM;
    if (ip[9] == QN_IPPROTO_ICMP && avail > ihl) {
        const uint8_t t = ip[ihl];
        if (t != 0 && t != 8 && t != 13 && t != 14 && t != 15 && t != 16 && t != 17 && t != 18)
            return -EPERM;
    }
    if (ip[12] == 0 || ip[12] >= 224 || ip[12] == 127)
        return -EPERM;
    uint32_t quote = Rd16(ip + 2);
    quote = quote < avail ? quote : avail;
    // The reply stays within the 576 bytes every host accepts.
    quote = quote < 576 - 28 ? quote : 576 - 28;
    if (28 + quote > room)
        quote = room - 28;
    if (quote < ihl)
        return -ENOSPC;
    uint8_t src[4], dst[4];
    memcpy(src, ip + 16, 4); // the reply comes from where the packet was going
    memcpy(dst, ip + 12, 4);
    memmove(ip + 28, ip, quote);
    const uint32_t total = 28 + quote;
    memset(ip, 0, 28);
    ip[0] = 0x45;
    Wr16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = QN_IPPROTO_ICMP;
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    QN_IP4_HEADER *h = reinterpret_cast<QN_IP4_HEADER *>(ip);
    h->Checksum = QN_CsumIpFast(ip, 20);
    QN_ICMP_HEADER *icmp = reinterpret_cast<QN_ICMP_HEADER *>(ip + 20);
    icmp->Type = Type;
    icmp->Code = Code;
    if (Type == 3 && Code == 4)
        Wr16(ip + 26, static_cast<uint16_t>(Info > 0xffff ? 0xffff : Info)); // next-hop MTU
    SetL3Packet(Pkt, ip, total, 20, QN_IPPROTO_ICMP, false);
    QN_IcmpSendCheck(Pkt, icmp, 8 + quote);
    return 0;
}

int QN_NetIoIcmp6Build(QN_OPAQUE_PACKET *Pkt, uint8_t Type, uint8_t Code, uint32_t Info)
{
    uint32_t avail = 0, room = 0;
    uint8_t *ip = L3Of(Pkt, &avail, &room);
    if (ip == nullptr || avail < 40 || (ip[0] >> 4) != 6)
        return -EINVAL;
    static const uint8_t kUnspec[16] = {};
    if (memcmp(ip + 8, kUnspec, 16) == 0 || ip[8] == 0xff)
        return -EPERM;
    if (ip[6] == QN_IPPROTO_ICMPV6 && avail > 40 && ip[40] < 128)
        return -EPERM;
    uint32_t quote = Rd16(ip + 4) + 40U;
    quote = quote < avail ? quote : avail;
    // As much as fits in the minimum IPv6 MTU.
    quote = quote < 1280 - 48 ? quote : 1280 - 48;
    if (48 + quote > room)
        quote = room - 48;
    if (quote < 40)
        return -ENOSPC;
    uint8_t src[16], dst[16];
    memcpy(src, ip + 24, 16);
    memcpy(dst, ip + 8, 16);
    memmove(ip + 48, ip, quote);
    memset(ip, 0, 48);
    ip[0] = 0x60;
    Wr16(ip + 4, static_cast<uint16_t>(8 + quote));
    ip[6] = QN_IPPROTO_ICMPV6;
    ip[7] = 64;
    memcpy(ip + 8, src, 16);
    memcpy(ip + 24, dst, 16);
    ip[40] = Type;
    ip[41] = Code;
    ip[44] = static_cast<uint8_t>(Info >> 24); // MTU, pointer or unused
    ip[45] = static_cast<uint8_t>(Info >> 16);
    ip[46] = static_cast<uint8_t>(Info >> 8);
    ip[47] = static_cast<uint8_t>(Info);
    SetL3Packet(Pkt, ip, 48 + quote, 40, QN_IPPROTO_ICMPV6, true);
    QN_IcmpV6SendCheck(Pkt, reinterpret_cast<QN_ICMP6_HEADER *>(ip + 40), 8 + quote,
                       reinterpret_cast<const QN_IN6_ADDR *>(ip + 8), reinterpret_cast<const QN_IN6_ADDR *>(ip + 24));
    return 0;
}

// The datapath serves this host's own traffic, so the error goes to the host, whose stack takes
// it to the sending socket (a path-MTU update for "fragmentation needed" and "packet too big").
void QN_NetIoIcmpSend(QN_OPAQUE_PACKET *Pkt, uint32_t Ctx, uint8_t Type, uint8_t Code, uint32_t Info)
{
    (void)Ctx;
    if (!IcmpAllowed() || QN_NetIoIcmpBuild(Pkt, Type, Code, Info) != 0) {
        QN_OpaquePacketDestory(Pkt);
        return;
    }
    QN_XmitPacketToLocal(Pkt, 0, 0, 0);
}

void QN_NetIoIcmp6Send(QN_OPAQUE_PACKET *Pkt, uint32_t Ctx, uint8_t Type, uint8_t Code, uint32_t Info)
{
    (void)Ctx;
    if (!IcmpAllowed() || QN_NetIoIcmp6Build(Pkt, Type, Code, Info) != 0) {
        QN_OpaquePacketDestory(Pkt);
        return;
    }
    QN_XmitPacketToLocal(Pkt, 0, 0, 0);
}

int QN_NetIoQueryPmtu(const QN_OPAQUE_PACKET *Pkt, uint32_t Value, const void *Local, const void *Remote, uint16_t *Mtu)
{
    (void)Pkt;
    (void)Value;
    (void)Local;
    (void)Remote;
    if (Mtu != nullptr)
        *Mtu = 1500;
    return 0;
}
