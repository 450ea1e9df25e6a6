#include "tessel/common/checksum.h"

#include <arpa/inet.h>
#include <string.h>

#include <array>

namespace {

inline uint32_t Load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint32_t Fold64To32(uint64_t s)
{
    s = (s & 0xffffffffU) + (s >> 32);
    s = (s & 0xffffffffU) + (s >> 32);
    return (uint32_t)s;
}

inline uint32_t Fold32To16(uint32_t s)
{
    s = (s & 0xffffU) + (s >> 16);
    s = (s & 0xffffU) + (s >> 16);
    return s;
}

// The 16-bit one's-complement sum of a buffer, as 16-bit words of host order laid out from its
// first byte. Unaligned loads make the start address irrelevant; 32-bit words are added into
// 64-bit accumulators, which cannot overflow for any int length, and folded once at the end.
uint32_t DoCsum(const uint8_t *p, size_t len)
{
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    while (len >= 16) {
        s0 += Load32(p);
        s1 += Load32(p + 4);
        s2 += Load32(p + 8);
        s3 += Load32(p + 12);
        p += 16;
        len -= 16;
    }
    while (len >= 4) {
        s0 += Load32(p);
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        s1 += w;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        // The last byte is the first byte of a word whose second byte is zero.
        uint8_t bytes[2] = {p[0], 0};
        uint16_t w;
        memcpy(&w, bytes, 2);
        s2 += w;
    }
    // Four sums below 2^62 each: their total does not overflow.
    return Fold32To16(Fold64To32(s0 + s1 + s2 + s3));
}

inline QN_WSUM AddCarry(QN_WSUM a, QN_WSUM b)
{
    QN_WSUM r = a + b;
    return r + (r < b);
}

} // namespace

QN_WSUM QN_CsumPartial(const void *Buff, int Len, QN_WSUM Wsum)
{
    if (Buff == nullptr || Len <= 0)
        return Wsum;
    return AddCarry(DoCsum((const uint8_t *)Buff, (size_t)Len), Wsum);
}

QN_SUM16 QN_CsumFold(QN_WSUM Csum32)
{
    return (QN_SUM16)~Fold32To16(Csum32);
}

QN_SUM16 QN_CsumIpFast(const void *IpHdr, uint32_t IpHdrLen)
{
    return (QN_SUM16)~DoCsum((const uint8_t *)IpHdr, IpHdrLen);
}

QN_SUM16 QN_CsumIpv4PseudoHdr(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint16_t Len, uint8_t Proto, QN_WSUM BaseSum)
{
    uint64_t s = (uint64_t)BaseSum + SrcAddr + DstAddr + htons(Len) + htons(Proto);
    return QN_CsumFold(Fold64To32(s));
}

QN_SUM16 QN_CsumTcpV4Magic(uint16_t Len, QN_BE32 SrcAddr, QN_BE32 DstAddr, QN_WSUM BaseSum)
{
    return QN_CsumIpv4PseudoHdr(SrcAddr, DstAddr, Len, QN_IPPROTO_TCP, BaseSum);
}

QN_SUM16 QN_CsumUdpV4Magic(uint16_t Len, QN_BE32 SrcAddr, QN_BE32 DstAddr, QN_WSUM BaseSum)
{
    return QN_CsumIpv4PseudoHdr(SrcAddr, DstAddr, Len, QN_IPPROTO_UDP, BaseSum);
}

QN_SUM16 QN_CsumIpv6Magic(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint32_t Len, uint8_t Proto,
                          QN_WSUM BaseSum)
{
    // Byte-wise loads: the addresses usually lie in a packet header at any alignment.
    const uint8_t *src = reinterpret_cast<const uint8_t *>(SrcAddr);
    const uint8_t *dst = reinterpret_cast<const uint8_t *>(DstAddr);
    uint64_t s = BaseSum;
    for (int i = 0; i < 16; i += 4)
        s += (uint64_t)Load32(src + i) + Load32(dst + i);
    s += htonl((uint16_t)Len);
    s += htonl(Proto);
    return QN_CsumFold(Fold64To32(s));
}

QN_SUM16 QN_CsumTcpV6Magic(uint32_t Len, const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, QN_WSUM BaseSum)
{
    return QN_CsumIpv6Magic(SrcAddr, DstAddr, Len, QN_IPPROTO_TCP, BaseSum);
}

QN_SUM16 QN_CsumUdpV6Magic(uint32_t Len, const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, QN_WSUM BaseSum)
{
    return QN_CsumIpv6Magic(SrcAddr, DstAddr, Len, QN_IPPROTO_UDP, BaseSum);
}

void QN_IpSendCheck(QN_OPAQUE_PACKET *, QN_IP4_HEADER *IpHdr, BOOL)
{
    IpHdr->Checksum = 0;
    IpHdr->Checksum = QN_CsumIpFast(IpHdr, (uint32_t)(IpHdr->VerHLen & 0x0f) * 4);
}

void QN_IcmpSendCheck(QN_OPAQUE_PACKET *, QN_ICMP_HEADER *IcmpHdr, uint32_t IcmpLen)
{
    IcmpHdr->Checksum = 0;
    IcmpHdr->Checksum = QN_CsumFold(QN_CsumPartial(IcmpHdr, (int)IcmpLen, 0));
}

void QN_TcpV4SendCheck(QN_OPAQUE_PACKET *, QN_TCP_HEADER *TcpHdr, uint32_t TcpLen, QN_BE32 SrcAddr, QN_BE32 DstAddr,
                       BOOL)
{
    TcpHdr->Checksum = 0;
    TcpHdr->Checksum = QN_CsumTcpV4Magic((uint16_t)TcpLen, SrcAddr, DstAddr, QN_CsumPartial(TcpHdr, (int)TcpLen, 0));
}

QN_ERR_T QN_UdpV4SendCheck(QN_OPAQUE_PACKET *, QN_UDP_HEADER *UdpHdr, uint32_t UdpLen, QN_BE32 SrcAddr, QN_BE32 DstAddr,
                           BOOL NoCheck, BOOL)
{
    UdpHdr->Checksum = 0;
    if (NoCheck)
        return 0;
    if ((uint16_t)UdpLen != ntohs(UdpHdr->Len))
        return QN_ERR_UDP_LEN_MISMATCH;
    QN_SUM16 sum = QN_CsumUdpV4Magic((uint16_t)UdpLen, SrcAddr, DstAddr, QN_CsumPartial(UdpHdr, (int)UdpLen, 0));
    // A computed 0 goes out as all ones: 0 on the wire means "no checksum".
    UdpHdr->Checksum = sum == 0 ? 0xffff : sum;
    return 0;
}

void QN_IcmpV6SendCheck(QN_OPAQUE_PACKET *, QN_ICMP6_HEADER *Icmp6Hdr, uint32_t Icmp6Len, const QN_IN6_ADDR *SrcAddr,
                        const QN_IN6_ADDR *DstAddr)
{
    Icmp6Hdr->Checksum = 0;
    Icmp6Hdr->Checksum =
        QN_CsumIpv6Magic(SrcAddr, DstAddr, Icmp6Len, QN_IPPROTO_ICMPV6, QN_CsumPartial(Icmp6Hdr, (int)Icmp6Len, 0));
}

void QN_TcpV6SendCheck(QN_OPAQUE_PACKET *, QN_TCP_HEADER *TcpHdr, uint32_t TcpLen, const QN_IN6_ADDR *SrcAddr,
                       const QN_IN6_ADDR *DstAddr, BOOL)
{
    TcpHdr->Checksum = 0;
    TcpHdr->Checksum = QN_CsumTcpV6Magic(TcpLen, SrcAddr, DstAddr, QN_CsumPartial(TcpHdr, (int)TcpLen, 0));
}

void QN_UdpV6SendCheck(QN_OPAQUE_PACKET *, QN_UDP_HEADER *UdpHdr, uint32_t UdpLen, const QN_IN6_ADDR *SrcAddr,
                       const QN_IN6_ADDR *DstAddr, BOOL NoCheck, BOOL)
{
    UdpHdr->Checksum = 0;
    if (NoCheck)
        return;
    QN_SUM16 sum = QN_CsumUdpV6Magic(UdpLen, SrcAddr, DstAddr, QN_CsumPartial(UdpHdr, (int)UdpLen, 0));
    UdpHdr->Checksum = sum == 0 ? 0xffff : sum;
}

namespace {

// Which checksums a completion writes.
struct CsumRequest {
    bool Ip;
    bool Tcp;
    bool Udp;
    bool Icmp; // ICMP on IPv4, ICMPv6 on IPv6
};

// [Offset, Offset + Len) lies within the packet's bytes. The completions run on packets whose
// headers came from outside, so every length read from a header is checked before it is used.
bool InPacket(const QN_ENV_PACKET *Env, int64_t Offset, int64_t Len)
{
    if (Offset < 0 || Len < 0 || Env->Tail < Env->Buf || Env->Tail > Env->Buf + Env->BufSize)
        return false;
    return Offset + Len <= Env->Tail - Env->Buf;
}

// Returns the request flags that were honoured (so the caller can clear them).
CsumRequest CompleteIpv4(QN_OPAQUE_PACKET *Pkt, CsumRequest req)
{
    CsumRequest done = {};
    QN_ENV_PACKET *env = &Pkt->EnvPacket;
    if (!InPacket(env, env->L3Offset, QN_IP4_HDR_MIN_LEN))
        return done;
    auto *ip = (QN_IP4_HEADER *)(env->Buf + env->L3Offset);
    uint32_t hdrLen = (uint32_t)(ip->VerHLen & 0x0f) * 4;
    uint32_t totalLen = ntohs(ip->TotalLen);
    if (hdrLen < QN_IP4_HDR_MIN_LEN || !InPacket(env, env->L3Offset, hdrLen))
        return done;
    if (req.Ip) {
        QN_IpSendCheck(Pkt, ip, TRUE);
        done.Ip = true;
    }
    // A fragment holds only part of the transport data (and a later fragment no transport
    // header at all): its transport checksum cannot be computed here and must not be written.
    if (ntohs(ip->FragOfs) & (QN_IP4_FRAG_MF | QN_IP4_FRAG_OFFSET_MASK))
        return done;
    if (totalLen < hdrLen || !InPacket(env, env->L3Offset, totalLen))
        return done;
    uint8_t *l4 = (uint8_t *)ip + hdrLen;
    uint32_t l4Len = totalLen - hdrLen;
    switch (ip->Protocol) {
    case QN_IPPROTO_TCP:
        if (req.Tcp && l4Len >= QN_TCP_HDR_MIN_LEN) {
            QN_TcpV4SendCheck(Pkt, (QN_TCP_HEADER *)l4, l4Len, ip->SrcAddr, ip->DstAddr, TRUE);
            done.Tcp = true;
        }
        break;
    case QN_IPPROTO_UDP:
        if (req.Udp && l4Len >= QN_UDP_HDR_LEN) {
            auto *udp = (QN_UDP_HEADER *)l4;
            QN_UdpV4SendCheck(Pkt, udp, l4Len, ip->SrcAddr, ip->DstAddr, udp->Checksum == 0, TRUE);
            done.Udp = true;
        }
        break;
    case QN_IPPROTO_ICMP:
        if (req.Icmp && l4Len >= QN_ICMP_HDR_LEN) {
            QN_IcmpSendCheck(Pkt, (QN_ICMP_HEADER *)l4, l4Len);
            done.Icmp = true;
        }
        break;
    default:
        break;
    }
    return done;
}

CsumRequest CompleteIpv6(QN_OPAQUE_PACKET *Pkt, CsumRequest req)
{
    CsumRequest done = {};
    QN_ENV_PACKET *env = &Pkt->EnvPacket;
    if (Pkt->PacketFlags & QN_PKT_FLAG_FRAGMENT)
        return done;
    if (!InPacket(env, env->L3Offset, QN_IP6_HDR_LEN))
        return done;
    auto *ip = (QN_IP6_HEADER *)(env->Buf + env->L3Offset);
    int64_t l4Len = (int64_t)ntohs(ip->PayloadLen) + QN_IP6_HDR_LEN - ((int64_t)env->L4Offset - env->L3Offset);
    if (env->L4Offset < env->L3Offset + QN_IP6_HDR_LEN || !InPacket(env, env->L4Offset, l4Len))
        return done;
    uint8_t *l4 = env->Buf + env->L4Offset;
    switch (env->L4Proto) {
    case QN_IPPROTO_TCP:
        if (req.Tcp && l4Len >= QN_TCP_HDR_MIN_LEN) {
            QN_TcpV6SendCheck(Pkt, (QN_TCP_HEADER *)l4, (uint32_t)l4Len, QN_Ip6HdrSrcAddr(ip), QN_Ip6HdrDstAddr(ip),
                              TRUE);
            done.Tcp = true;
        }
        break;
    case QN_IPPROTO_UDP:
        if (req.Udp && l4Len >= QN_UDP_HDR_LEN) {
            auto *udp = (QN_UDP_HEADER *)l4;
            QN_UdpV6SendCheck(Pkt, udp, (uint32_t)l4Len, QN_Ip6HdrSrcAddr(ip), QN_Ip6HdrDstAddr(ip), udp->Checksum == 0,
                              TRUE);
            done.Udp = true;
        }
        break;
    case QN_IPPROTO_ICMPV6:
        if (req.Icmp && l4Len >= QN_ICMP_HDR_LEN) {
            QN_IcmpV6SendCheck(Pkt, (QN_ICMP6_HEADER *)l4, (uint32_t)l4Len, QN_Ip6HdrSrcAddr(ip), QN_Ip6HdrDstAddr(ip));
            done.Icmp = true;
        }
        break;
    default:
        break;
    }
    return done;
}

bool HasL3(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *env = &Pkt->EnvPacket;
    return env->Buf != nullptr && (uint32_t)env->L3Offset != (uint32_t)env->L2Offset + Pkt->L2Len;
}

} // namespace

void QN_TxCsumCalc(QN_OPAQUE_PACKET *Pkt)
{
    if (Pkt == nullptr || !HasL3(Pkt))
        return;
    const CsumRequest all = {true, true, true, true};
    if (Pkt->PacketFlags & QN_PKT_FLAG_IPV6)
        CompleteIpv6(Pkt, all);
    else
        CompleteIpv4(Pkt, all);
}

void QN_TxCsumCalcWithTransitFlag(QN_OPAQUE_PACKET *Pkt)
{
    if (Pkt == nullptr || !HasL3(Pkt))
        return;
    uint16_t flags = Pkt->Flags;
    CsumRequest req = {};
    req.Tcp = (flags & QN_TRANSIT_FLAG_CHKSUM_TCP) != 0;
    req.Udp = (flags & QN_TRANSIT_FLAG_CHKSUM_UDP) != 0;
    if (Pkt->PacketFlags & QN_PKT_FLAG_IPV6) {
        req.Icmp = (flags & QN_TRANSIT_FLAG_CHKSUM_ICMP6) != 0;
        CsumRequest done = CompleteIpv6(Pkt, req);
        if (done.Tcp)
            flags &= ~QN_TRANSIT_FLAG_CHKSUM_TCP;
        if (done.Udp)
            flags &= ~QN_TRANSIT_FLAG_CHKSUM_UDP;
        if (done.Icmp)
            flags &= ~QN_TRANSIT_FLAG_CHKSUM_ICMP6;
        if (done.Tcp || done.Udp)
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    } else {
        req.Ip = (flags & QN_TRANSIT_FLAG_CHKSUM_IP) != 0;
        req.Icmp = true; // ICMP is completed whatever the flags say
        const QN_ENV_PACKET *env = &Pkt->EnvPacket;
        if (InPacket(env, env->L3Offset, QN_IP4_HDR_MIN_LEN)) {
            const auto *ip = (const QN_IP4_HEADER *)(env->Buf + env->L3Offset);
            // Transport checksums of a fragment are not asked for any more.
            if (ntohs(ip->FragOfs) & (QN_IP4_FRAG_MF | QN_IP4_FRAG_OFFSET_MASK))
                flags &= ~(QN_TRANSIT_FLAG_CHKSUM_TCP | QN_TRANSIT_FLAG_CHKSUM_UDP);
        }
        CsumRequest done = CompleteIpv4(Pkt, req);
        if (done.Ip)
            flags &= ~QN_TRANSIT_FLAG_CHKSUM_IP;
        if (done.Tcp)
            flags &= ~QN_TRANSIT_FLAG_CHKSUM_TCP;
        if (done.Udp)
            flags &= ~QN_TRANSIT_FLAG_CHKSUM_UDP;
        if (done.Tcp || done.Udp)
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    }
    Pkt->Flags = flags;
}

namespace {

constexpr std::array<uint32_t, 256> MakeCrc32Table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320U : c >> 1;
        t[i] = c;
    }
    return t;
}

} // namespace

const std::array<uint32_t, 256> crc32table_le = MakeCrc32Table();

uint32_t crc32_le_generic(uint32_t Crc, const uint8_t *P, size_t Len, const uint32_t *Tab, uint32_t)
{
    for (size_t i = 0; i < Len; i++)
        Crc = (Crc >> 8) ^ Tab[(Crc ^ P[i]) & 0xff];
    return Crc;
}

uint32_t QN_Crc32(uint32_t Crc, const void *P, size_t Len)
{
    if (P == nullptr)
        return Crc;
    return crc32_le_generic(Crc, (const uint8_t *)P, Len, crc32table_le.data(), 0xedb88320U);
}
