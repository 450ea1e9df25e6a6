// TCP segmentation in software.
#include "qnconn/netio/qn_segment.h"

#include <errno.h>
#include <string.h>

#include <atomic>

namespace {

// Space left in front of the IP header of the packets built in this file. It is part of the
// allocation size as well as the amount reserved, so both uses must keep the same value or the
// data would not fit.
const uint16_t kHeadroom = 128;

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

uint32_t Rd32(const uint8_t *P)
{
    return (static_cast<uint32_t>(Rd16(P)) << 16) | Rd16(P + 2);
}

void Wr16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

void Wr32(uint8_t *P, uint32_t V)
{
    Wr16(P, static_cast<uint16_t>(V >> 16));
    Wr16(P + 2, static_cast<uint16_t>(V));
}

// Adds big-endian 16-bit words onto S without folding, so several ranges can be chained into one
// checksum. 65535 bytes add less than 2^31, so the 32-bit total does not overflow. An odd last
// byte counts as the high half of a word padded with zero.
uint32_t Sum(const uint8_t *P, uint32_t Len, uint32_t S)
{
    for (uint32_t i = 0; i + 1 < Len; i += 2)
        S += Rd16(P + i);
    if ((Len & 1) != 0)
        S += static_cast<uint32_t>(P[Len - 1]) << 8;
    return S;
}

uint16_t Fold(uint32_t S)
{
    // One pass can produce a new carry, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the
    // result is 0xFFFE.
    while ((S >> 16) != 0)
        S = (S & 0xFFFF) + (S >> 16);
    return static_cast<uint16_t>(~S);
}

// IP header length, TCP header length and total length of a TCP packet at P, or false.
bool Parse(const uint8_t *P, uint32_t DataLen, uint32_t *IpLen, uint32_t *TcpLen, uint32_t *Total, bool *V6)
{
    if (DataLen < 20)
        return false;
    const uint8_t ver = P[0] >> 4;
    if (ver == 4) {
        *V6 = false;
        *IpLen = (P[0] & 0x0F) * 4U;
        *Total = Rd16(P + 2);
        // The mask 0x3FFF covers the more-fragments bit and the offset but not don't-fragment:
        // 0x4000 passes, 0x2000 is refused, because a fragment does not hold the whole TCP
        // segment.
        if (*IpLen < 20 || P[9] != 6 || (Rd16(P + 6) & 0x3FFF) != 0)
            return false;
    } else if (ver == 6) {
        *V6 = true;
        *IpLen = 40;
        // TCP must follow the fixed header directly. That is what allows IpLen to be a constant
        // 40.
        if (DataLen < 40 || P[6] != 6)
            return false;
        *Total = 40U + Rd16(P + 4);
    } else {
        return false;
    }
    // Bytes behind the IP total length are tolerated and ignored. The lower bound keeps the read
    // of the TCP data-offset byte below inside the packet.
    if (*Total > DataLen || *Total < *IpLen + 20)
        return false;
    *TcpLen = (P[*IpLen + 12] >> 4) * 4U;
    return *TcpLen >= 20 && *IpLen + *TcpLen <= *Total;
}

// A failed allocation gives back the N pieces made so far and leaves none counted.
int PiecesUndo(QN_OPAQUE_PACKET **Frags, uint32_t N, uint32_t *Count)
{
    for (uint32_t k = 0; k < N; k++)
        QN_OpaquePacketDestory(Frags[k]);
    *Count = 0;
    return -ENOMEM;
}

// A packet of Len bytes behind the headroom, with the descriptor fields of From.
QN_OPAQUE_PACKET *Piece(const QN_OPAQUE_PACKET *From, uint32_t Len, uint8_t **Data)
{
    QN_OPAQUE_PACKET *s = QN_OpaquePacketAllocWithBuf(kHeadroom + Len, QN_OpaquePacketSrc(From));
    if (s == nullptr)
        return nullptr;
    QN_ENV_PACKET *e = &s->EnvPacket;
    // The reserve must precede the put, which then returns a data pointer behind the headroom.
    QN_PlatformOpaquePacketReserve(e, kHeadroom);
    *Data = QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(Len));
    const uint16_t at = static_cast<uint16_t>(*Data - e->Buf);
    e->L2Offset = e->L3Offset = at;
    // Both offsets point at the IP header while L2Len holds the whole length. QN_NetIoPktHasL3
    // compares L3Offset with L2Offset + L2Len, so the piece counts as having an L3 header: with at
    // = 128 and Len = 1500, 128 differs from 1628.
    s->L2Len = static_cast<uint16_t>(Len);
    // The flag must not be inherited: a transport checksum spans the whole datagram and cannot be
    // calculated over one fragment.
    s->PacketFlags = From->PacketFlags & ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    s->PolicyId = From->PolicyId;
    s->HashIdxWord = From->HashIdxWord;
    s->CtxId = From->CtxId;
    s->ShaperId = From->ShaperId;
    s->Priority = From->Priority;
    s->WanRateLimitId = From->WanRateLimitId;
    s->LanRateLimitId = From->LanRateLimitId;
    s->OrigPktL3Size = Len;
    memcpy(s->WorkerPriData, From->WorkerPriData, sizeof(s->WorkerPriData));
    return s;
}

} // namespace

int QN_NetIoIpv4Fragment(const QN_OPAQUE_PACKET *Pkt, uint32_t Mtu, QN_OPAQUE_PACKET **Frags, uint32_t MaxFrags,
                         uint32_t *Count)
{
    *Count = 0;
    const uint8_t *p = Pkt->EnvPacket.Data;
    const uint32_t dataLen = Pkt->EnvPacket.DataLen;
    // Only a plain 20-byte header is accepted, as it is copied into each fragment unchanged. The
    // minimum Mtu of 68 gives a chunk of at least 48 bytes, so the division below cannot be by
    // zero.
    if (dataLen < 20 || (p[0] >> 4) != 4 || (p[0] & 0x0F) != 5 || Mtu < 68)
        return -EINVAL;
    const uint32_t total = Rd16(p + 2);
    const uint16_t frag = Rd16(p + 6);
    if (total > dataLen || total <= 20 || (frag & 0x4000) != 0)
        return -EINVAL;
    const uint32_t payload = total - 20;
    // The offset field counts units of 8 bytes, so the chunk is rounded down: an Mtu of 1400
    // leaves 1380 bytes, of which 1376 are used.
    const uint32_t chunk = (Mtu - 20) & ~7U;
    // Rounds up: a 3000-byte packet at Mtu 1500 has 2980 payload bytes and a chunk of 1480, which
    // gives 3 fragments of 1480, 1480 and 20 bytes.
    const uint32_t n = (payload + chunk - 1) / chunk;
    if (n > MaxFrags)
        return -EINVAL;
    // The input may be a fragment itself. Its own offset is then added to each piece, and its
    // more-fragments bit is kept on the last one.
    const bool moreAfter = (frag & 0x2000) != 0;
    const uint32_t baseOff = (frag & 0x1FFFU) * 8U;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t off = i * chunk;
        const uint32_t len = payload - off < chunk ? payload - off : chunk;
        uint8_t *d = nullptr;
        QN_OPAQUE_PACKET *f = Piece(Pkt, 20 + len, &d);
        if (f == nullptr)
            return PiecesUndo(Frags, i, Count);
        memcpy(d, p, 20);
        memcpy(d + 20, p + 20 + off, len);
        Wr16(d + 2, static_cast<uint16_t>(20 + len));
        const bool more = i + 1 < n || moreAfter;
        // For an input at byte offset 1480 and a chunk of 1376, the second piece gets (1480 +
        // 1376) / 8 = 357.
        Wr16(d + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | ((baseOff + off) / 8U)));
        // The checksum field lies inside the summed range, so it has to be zero first. The length
        // and offset must already be final.
        d[10] = d[11] = 0;
        Wr16(d + 10, Fold(Sum(d, 20, 0)));
        f->EnvPacket.L4Offset = static_cast<uint16_t>(f->EnvPacket.L3Offset + 20);
        f->PacketFlags |= QN_PKT_FLAG_FRAGMENT;
        Frags[i] = f;
    }
    *Count = n;
    return 0;
}

int QN_NetIoIpv6Fragment(const QN_OPAQUE_PACKET *Pkt, uint32_t Mtu, QN_OPAQUE_PACKET **Frags, uint32_t MaxFrags,
                         uint32_t *Count)
{
    // Identifications of this host's fragments: only their pairing with the addresses must not
    // repeat while fragments of one datagram may still be in flight.
    static std::atomic<uint32_t> s_Ident{0x51a7e000U};
    *Count = 0;
    const uint8_t *p = Pkt->EnvPacket.Data;
    const uint32_t dataLen = Pkt->EnvPacket.DataLen;
    if (dataLen < 40 || (p[0] >> 4) != 6 || Mtu < 96)
        return -EINVAL;
    const uint8_t nh = p[6];
    if (nh == 0 || nh == 43 || nh == 44 || nh == 60)
        return -EINVAL;
    const uint32_t total = 40U + Rd16(p + 4);
    // A packet that already fits is refused, so the caller has to compare the length with the Mtu
    // first.
    if (total > dataLen || total <= Mtu)
        return -EINVAL;
    const uint32_t payload = total - 40;
    // Room is taken off for the IPv6 header and the 8-byte fragment header: Mtu 1500 leaves 1452,
    // rounded down to 1448. The minimum Mtu of 96 keeps this at 48 or more.
    const uint32_t chunk = (Mtu - 40 - 8) & ~7U;
    const uint32_t n = (payload + chunk - 1) / chunk;
    if (n > MaxFrags)
        return -EINVAL;
    // Taken once per packet, after the checks, so the fragments share it and a refused packet uses
    // none up. The atomic increment alone keeps concurrent callers apart; no other data depends on
    // its order.
    const uint32_t ident = s_Ident.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t off = i * chunk;
        const uint32_t len = payload - off < chunk ? payload - off : chunk;
        uint8_t *d = nullptr;
        QN_OPAQUE_PACKET *f = Piece(Pkt, 48 + len, &d);
        if (f == nullptr)
            return PiecesUndo(Frags, i, Count);
        memcpy(d, p, 40);
        d[6] = 44;
        // The IPv6 payload length excludes the 40-byte header but includes the fragment header.
        Wr16(d + 4, static_cast<uint16_t>(8 + len));
        // The original next header moves here, since byte 6 of the IPv6 header now announces the
        // fragment header.
        d[40] = nh;
        d[41] = 0;
        // The offset is a multiple of 8, so its low three bits are free and bit 0 carries
        // more-fragments: the piece at 1448 is written as 1449, or as 1448 when it is the last.
        Wr16(d + 42, static_cast<uint16_t>(off | (i + 1 < n ? 1U : 0U)));
        Wr32(d + 44, ident);
        memcpy(d + 48, p + 40 + off, len);
        // L4Offset and L4Proto describe the fragment header, not the transport header behind it.
        f->EnvPacket.L4Offset = static_cast<uint16_t>(f->EnvPacket.L3Offset + 40);
        f->EnvPacket.L4Proto = 44;
        f->PacketFlags |= QN_PKT_FLAG_FRAGMENT;
        Frags[i] = f;
    }
    *Count = n;
    return 0;
}

uint16_t QN_NetIoTcpMssFor(const QN_OPAQUE_PACKET *Pkt, uint32_t IpMtu)
{
    uint32_t ip, tcp, total;
    bool v6;
    if (!Parse(Pkt->EnvPacket.Data, Pkt->EnvPacket.DataLen, &ip, &tcp, &total, &v6) || IpMtu <= ip + tcp)
        return 0;
    // Uses the packet's real header lengths, options included: 1500 - 20 - 32 = 1448. The answer
    // is 0 when the packet does not parse or no payload byte would fit, and QN_NetIoTcpSegment
    // refuses an Mss of 0.
    const uint32_t mss = IpMtu - ip - tcp;
    return static_cast<uint16_t>(mss > 0xFFFF ? 0xFFFF : mss);
}

int QN_NetIoTcpSegment(const QN_OPAQUE_PACKET *Pkt, uint16_t Mss, QN_OPAQUE_PACKET **Segs, uint32_t MaxSegs,
                       uint32_t *Count)
{
    *Count = 0;
    const uint8_t *p = Pkt->EnvPacket.Data;
    uint32_t ipLen, tcpLen, total;
    bool v6;
    if (Mss == 0 || !Parse(p, Pkt->EnvPacket.DataLen, &ipLen, &tcpLen, &total, &v6))
        return -EINVAL;
    const uint32_t hdr = ipLen + tcpLen;
    const uint32_t payload = total - hdr;
    // A packet without payload still yields one segment. 3000 bytes at an Mss of 1448 yield 3, the
    // last with 104 bytes.
    const uint32_t n = payload == 0 ? 1 : (payload + Mss - 1) / Mss;
    if (n > MaxSegs)
        return -EINVAL;
    const uint32_t seq = Rd32(p + ipLen + 4);
    const uint8_t flags = p[ipLen + 13];
    const uint16_t ipId = v6 ? 0 : Rd16(p + 4);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t off = i * Mss;
        const uint32_t len = payload - off < Mss ? payload - off : Mss;
        QN_OPAQUE_PACKET *s = QN_OpaquePacketAllocWithBuf(kHeadroom + hdr + len, QN_OpaquePacketSrc(Pkt));
        if (s == nullptr) {
            for (uint32_t k = 0; k < i; k++)
                QN_OpaquePacketDestory(Segs[k]);
            *Count = 0;
            return -ENOMEM;
        }
        QN_ENV_PACKET *e = &s->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, kHeadroom);
        uint8_t *d = QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(hdr + len));
        memcpy(d, p, hdr);
        memcpy(d + hdr, p + hdr + off, len);
        uint8_t *tcp = d + ipLen;
        if (v6) {
            Wr16(d + 4, static_cast<uint16_t>(tcpLen + len));
        } else {
            Wr16(d + 2, static_cast<uint16_t>(hdr + len));
            // Identifications run on from the original and wrap at 16 bits. IPv6 has no such field
            // in its fixed header.
            Wr16(d + 4, static_cast<uint16_t>(ipId + i));
            d[10] = d[11] = 0;
            Wr16(d + 10, Fold(Sum(d, ipLen, 0)));
        }
        // Unsigned wrap-around at 2^32 is what TCP sequence numbers require.
        Wr32(tcp + 4, seq + off);
        // FIN and PSH end the last segment only; CWR belongs to the first.
        uint8_t f = flags;
        if (i + 1 < n)
            f = static_cast<uint8_t>(f & ~0x09);
        if (i > 0)
            f = static_cast<uint8_t>(f & ~0x80);
        tcp[13] = f;
        tcp[16] = tcp[17] = 0;
        // Runs after the sequence number and flags are final and the checksum field is zero. The
        // pseudo-header follows: the addresses, the TCP length and protocol 6.
        uint32_t ps = Sum(tcp, tcpLen + len, 0);
        if (v6) {
            ps = Sum(d + 8, 32, ps);
            ps += tcpLen + len;
        } else {
            ps = Sum(d + 12, 8, ps);
            ps += tcpLen + len;
        }
        ps += 6;
        Wr16(tcp + 16, Fold(ps));
        const uint16_t at = static_cast<uint16_t>(d - e->Buf);
        e->L2Offset = e->L3Offset = at;
        e->L4Offset = static_cast<uint16_t>(at + ipLen);
        s->L2Len = static_cast<uint16_t>(hdr + len);
        // Both checksums are complete at this point, so the segment must not ask for another
        // calculation.
        s->PacketFlags = Pkt->PacketFlags & ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
        s->PolicyId = Pkt->PolicyId;
        s->HashIdxWord = Pkt->HashIdxWord;
        s->CtxId = Pkt->CtxId;
        s->ShaperId = Pkt->ShaperId;
        s->Priority = Pkt->Priority;
        s->WanRateLimitId = Pkt->WanRateLimitId;
        s->LanRateLimitId = Pkt->LanRateLimitId;
        s->OrigPktL3Size = hdr + len;
        memcpy(s->WorkerPriData, Pkt->WorkerPriData, sizeof(s->WorkerPriData));
        Segs[i] = s;
    }
    *Count = n;
    return 0;
}
