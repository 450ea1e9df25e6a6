#include "qnconn/netio/pkt_hdr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/base/dp_stats.h"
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

void QN_NetIoIcmpSend(QN_OPAQUE_PACKET *Pkt, uint32_t Ctx, uint8_t Type, uint8_t Code, uint32_t Info)
{
    (void)Ctx;
    (void)Type;
    (void)Code;
    (void)Info;
    QN_OpaquePacketDestory(Pkt);
}

void QN_NetIoIcmp6Send(QN_OPAQUE_PACKET *Pkt, uint32_t Ctx, uint8_t Type, uint8_t Code, uint32_t Info)
{
    (void)Ctx;
    (void)Type;
    (void)Code;
    (void)Info;
    QN_OpaquePacketDestory(Pkt);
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
