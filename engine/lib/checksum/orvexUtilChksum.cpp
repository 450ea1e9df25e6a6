// The engine's checksum library. Sums are taken in the machine's own order over words loaded as
// they lie in memory: the one's-complement sum is the same in either byte order once stored
// back, so only the pseudo-header's numbers are put into network order.
#include "engine/lib/checksum/orvexUtilChksum.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmp6 = 58;

inline uint16_t Load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void Store16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, sizeof(v));
}

inline uint16_t Be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Sum of the 8 address bytes (IPv4 source and destination) or 32 (IPv6) and of the protocol and
// the layer-4 length as the pseudo-header carries them.
uint64_t PseudoSum(const uint8_t *Addrs, size_t AddrLen, uint8_t Protocol, uint32_t L4Len)
{
    uint64_t sum = ORV_UtilChecksumPartial(Addrs, AddrLen, 0);
    sum += htons(Protocol);
    sum += htons(static_cast<uint16_t>(L4Len >> 16));
    sum += htons(static_cast<uint16_t>(L4Len & 0xffff));
    return sum;
}

// Checksum field at Field inside Seg[0, Len): complement of Pseudo plus the bytes, with the field
// counted as zero.
uint16_t L4Checksum(uint8_t *Seg, uint32_t Len, uint32_t Field, uint64_t Pseudo)
{
    Store16(Seg + Field, 0);
    return static_cast<uint16_t>(~ORV_UtilChecksumFold(ORV_UtilChecksumPartial(Seg, Len, Pseudo)));
}

bool L4Valid(const uint8_t *Seg, uint32_t Len, uint64_t Pseudo)
{
    return ORV_UtilChecksumFold(ORV_UtilChecksumPartial(Seg, Len, Pseudo)) == 0xffff;
}

// The layer-4 length and checksum field offset an IPv6 packet allows for Protocol; false when
// the lengths do not fit.
bool Ip6L4(const uint8_t *p, uint32_t Hl, uint8_t Protocol, uint32_t *L4Len, uint32_t *Field)
{
    const uint32_t l3 = Be16(p + 4) + 40u;
    if (Hl < 40 || Hl % 4 != 0 || Hl >= l3)
        return false;
    uint32_t l4 = l3 - Hl;
    switch (Protocol) {
    case kProtoTcp:
        if (l4 < 20)
            return false;
        *Field = 16;
        break;
    case kProtoUdp: {
        if (l4 < 8)
            return false;
        const uint32_t ulen = Be16(p + Hl + 4);
        if (ulen < 8 || ulen > l4)
            return false;
        l4 = ulen;
        *Field = 6;
        break;
    }
    case kProtoIcmp6:
        if (l4 < 8)
            return false;
        *Field = 2;
        break;
    default:
        return false;
    }
    *L4Len = l4;
    return true;
}

} // namespace

uint64_t ORV_UtilChecksumPartial(const void *Data, size_t Len, uint64_t Initial)
{
    const uint8_t *p = static_cast<const uint8_t *>(Data);
    // 64-bit words with their carries counted apart (one's-complement addition is end-around
    // carry), four chains so that the adds of one do not wait for another.
    uint64_t s0 = Initial, s1 = 0, s2 = 0, s3 = 0, c0 = 0, c1 = 0;
    while (Len >= 32) {
        uint64_t w[4];
        memcpy(w, p, sizeof(w));
        c0 += __builtin_add_overflow(s0, w[0], &s0);
        c1 += __builtin_add_overflow(s1, w[1], &s1);
        c0 += __builtin_add_overflow(s2, w[2], &s2);
        c1 += __builtin_add_overflow(s3, w[3], &s3);
        p += 32;
        Len -= 32;
    }
    // Fold the chains to 32-bit halves (2^32 and 2^64 are 1 modulo 0xffff) before the tail adds.
    s0 = (s0 & 0xffffffffu) + (s0 >> 32) + (s2 & 0xffffffffu) + (s2 >> 32);
    uint64_t sum = s0 + (s1 & 0xffffffffu) + (s1 >> 32) + (s3 & 0xffffffffu) + (s3 >> 32) + c0 + c1;
    while (Len >= 4) {
        uint32_t w;
        memcpy(&w, p, sizeof(w));
        sum += w;
        p += 4;
        Len -= 4;
    }
    if (Len >= 2) {
        sum += Load16(p);
        p += 2;
        Len -= 2;
    }
    if (Len) {
        const uint8_t last[2] = {p[0], 0};
        sum += Load16(last);
    }
    return sum;
}

uint16_t ORV_UtilChecksumFold(uint64_t Sum)
{
    // Fold the 32-bit halves first: a 32-bit word summed in either half order is the same
    // one's-complement value modulo 0xffff.
    Sum = (Sum & 0xffffffffu) + (Sum >> 32);
    Sum = (Sum & 0xffffffffu) + (Sum >> 32);
    Sum = (Sum & 0xffff) + (Sum >> 16);
    Sum = (Sum & 0xffff) + (Sum >> 16);
    Sum = (Sum & 0xffff) + (Sum >> 16);
    return static_cast<uint16_t>(Sum);
}

void ORV_UtilIp4AlignedChecksums(void *Packet, uint32_t Bytes, ORV_TRANSIT_FLAGS Flags)
{
    uint8_t *p = static_cast<uint8_t *>(Packet);
    if (Bytes < 1)
        return;
    const uint32_t h = (p[0] & 0x0fu) * 4u;
    if (h < 20 || Bytes < h)
        return;
    if (Flags & ORV_TRANSIT_FLAG_CHKSUM_IP) {
        Store16(p + 10, 0);
        Store16(p + 10, static_cast<uint16_t>(~ORV_UtilChecksumFold(ORV_UtilChecksumPartial(p, h, 0))));
    }
    const uint32_t l = Be16(p + 2);
    if (Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP) {
        if (Bytes < l || l < h + 20)
            return;
        Store16(p + h + 16, L4Checksum(p + h, l - h, 16, PseudoSum(p + 12, 8, p[9], l - h)));
    } else if (Flags & ORV_TRANSIT_FLAG_CHKSUM_UDP) {
        if (Bytes < l || l < h + 8)
            return;
        const uint32_t ulen = Be16(p + h + 4);
        if (ulen > l - h)
            return;
        uint16_t c = L4Checksum(p + h, ulen, 6, PseudoSum(p + 12, 8, p[9], ulen));
        Store16(p + h + 6, c == 0 ? 0xffff : c);
    }
}

BOOL ORV_UtilIp4AlignedVerifyChecksums(const void *Packet, uint32_t Bytes, ORV_TRANSIT_FLAGS Flags)
{
    const uint8_t *p = static_cast<const uint8_t *>(Packet);
    if (Bytes < 1)
        return FALSE;
    const uint32_t h = (p[0] & 0x0fu) * 4u;
    if (h < 20 || Bytes < h)
        return FALSE;
    if ((Flags & ORV_TRANSIT_FLAG_CHKSUM_IP) && ORV_UtilChecksumFold(ORV_UtilChecksumPartial(p, h, 0)) != 0xffff)
        return FALSE;
    const uint32_t l = Be16(p + 2);
    if (Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP) {
        if (Bytes < l || l < h + 20)
            return FALSE;
        return L4Valid(p + h, l - h, PseudoSum(p + 12, 8, p[9], l - h)) ? TRUE : FALSE;
    }
    if (Flags & ORV_TRANSIT_FLAG_CHKSUM_UDP) {
        if (Bytes < l || l < h + 8)
            return FALSE;
        const uint32_t ulen = Be16(p + h + 4);
        if (ulen > l - h)
            return FALSE;
        if (Load16(p + h + 6) == 0)
            return TRUE; // the sender computed no checksum
        return L4Valid(p + h, ulen, PseudoSum(p + 12, 8, p[9], ulen)) ? TRUE : FALSE;
    }
    return TRUE;
}

void ORV_UtilIp6AlignedChecksums(void *Packet, uint32_t L3HdrLen, uint8_t Protocol)
{
    uint8_t *p = static_cast<uint8_t *>(Packet);
    uint32_t l4 = 0, field = 0;
    if (!Ip6L4(p, L3HdrLen, Protocol, &l4, &field))
        return;
    uint16_t c = L4Checksum(p + L3HdrLen, l4, field, PseudoSum(p + 8, 32, Protocol, l4));
    if (c == 0 && Protocol == kProtoUdp)
        c = 0xffff;
    Store16(p + L3HdrLen + field, c);
}

BOOL ORV_UtilIp6AlignedVerifyChecksums(const void *Packet, uint32_t L3HdrLen, uint8_t Protocol)
{
    const uint8_t *p = static_cast<const uint8_t *>(Packet);
    uint32_t l4 = 0, field = 0;
    if (!Ip6L4(p, L3HdrLen, Protocol, &l4, &field))
        return FALSE;
    return L4Valid(p + L3HdrLen, l4, PseudoSum(p + 8, 32, Protocol, l4)) ? TRUE : FALSE;
}

uint16_t ORV_UtilIpIncUpdateChecksum16(uint16_t OldChecksum, uint16_t Old, uint16_t New)
{
    uint64_t sum = static_cast<uint16_t>(~OldChecksum);
    sum += static_cast<uint16_t>(~Old);
    sum += New;
    return static_cast<uint16_t>(~ORV_UtilChecksumFold(sum));
}

uint16_t ORV_UtilIpIncUpdateChecksum32(uint16_t OldChecksum, uint32_t Old, uint32_t New)
{
    uint64_t sum = static_cast<uint16_t>(~OldChecksum);
    sum += static_cast<uint16_t>(~(Old >> 16));
    sum += static_cast<uint16_t>(~(Old & 0xffff));
    sum += New >> 16;
    sum += New & 0xffff;
    return static_cast<uint16_t>(~ORV_UtilChecksumFold(sum));
}

void ORV_UtilL4ChecksumReplace16(uint8_t *Sum, uint16_t Old, uint16_t New, BOOL Partial, BOOL PseudoHdr)
{
    if (Partial && !PseudoHdr)
        return;
    const uint16_t ck = Load16(Sum);
    // A partial field is an uncomplemented sum: the update of a complement, complemented.
    Store16(Sum, Partial ? static_cast<uint16_t>(~ORV_UtilIpIncUpdateChecksum16(static_cast<uint16_t>(~ck), Old, New))
                         : ORV_UtilIpIncUpdateChecksum16(ck, Old, New));
}

void ORV_UtilL4ChecksumReplace32(uint8_t *Sum, uint32_t Old, uint32_t New, BOOL Partial, BOOL PseudoHdr)
{
    if (Partial && !PseudoHdr)
        return;
    const uint16_t ck = Load16(Sum);
    Store16(Sum, Partial ? static_cast<uint16_t>(~ORV_UtilIpIncUpdateChecksum32(static_cast<uint16_t>(~ck), Old, New))
                         : ORV_UtilIpIncUpdateChecksum32(ck, Old, New));
}
