// The checksum library against a plain byte-by-byte RFC 1071 reference, and its length checks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/private/orvexEngineInternal.h"

namespace {

// The reference: big-endian 16-bit words, an odd byte padded with zero, end-around carry.
uint32_t RefSum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    return sum;
}
uint16_t RefFold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
uint16_t Be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void PutBe16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The reference checksum of a layer-4 segment with its field at Field counted as zero.
uint16_t RefL4(std::vector<uint8_t> seg, size_t Field, uint32_t Pseudo)
{
    seg[Field] = seg[Field + 1] = 0;
    return static_cast<uint16_t>(~RefFold(RefSum(seg.data(), seg.size(), Pseudo)));
}

std::vector<uint8_t> Ip4Packet(std::mt19937 &rng, uint32_t Hl, uint32_t L4Len, uint8_t Proto)
{
    std::vector<uint8_t> p(Hl + L4Len);
    for (auto &b : p)
        b = static_cast<uint8_t>(rng());
    p[0] = static_cast<uint8_t>(0x40 | (Hl / 4));
    PutBe16(&p[2], Hl + L4Len);
    p[9] = Proto;
    if (Proto == 17)
        PutBe16(&p[Hl + 4], L4Len);
    return p;
}

TEST(Checksum, PartialSumMatchesReferenceAtEveryLengthAndAlignment)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(1600);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    for (size_t off : {0u, 1u, 2u, 3u}) {
        for (size_t len = 0; len < 200; ++len) {
            const uint16_t got = ORV_UtilChecksumFold(ORV_UtilChecksumPartial(&buf[off], len, 0));
            // Memory order back to the reference's big-endian value.
            const uint8_t *g = reinterpret_cast<const uint8_t *>(&got);
            EXPECT_EQ(RefFold(RefSum(&buf[off], len)), Be16(g)) << off << "/" << len;
        }
    }
}

// Long buffers of all-ones words carry out of every accumulator word.
TEST(Checksum, PartialSumCarriesOverLongBuffers)
{
    for (uint8_t fill : {0xffu, 0xfeu, 0x80u}) {
        for (size_t len : {1500u, 9001u, 65535u}) {
            std::vector<uint8_t> buf(len, fill);
            const uint16_t got = ORV_UtilChecksumFold(ORV_UtilChecksumPartial(buf.data(), len, 0));
            const uint8_t *g = reinterpret_cast<const uint8_t *>(&got);
            EXPECT_EQ(RefFold(RefSum(buf.data(), len)), Be16(g)) << int(fill) << "/" << len;
        }
    }
}

// The engine's word checksum leaves a trailing odd byte out.
TEST(Checksum, AlignedWordChecksumIgnoresTheOddByte)
{
    std::mt19937 rng(13);
    alignas(2) uint8_t buf[64];
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    for (uint32_t len : {0u, 2u, 20u, 21u, 63u}) {
        const uint16_t got = ORV_EAlignedNetOrderUINT16Checksum(buf, len);
        const uint16_t want = static_cast<uint16_t>(~RefFold(RefSum(buf, len & ~1u)));
        EXPECT_EQ(want, Be16(reinterpret_cast<const uint8_t *>(&got))) << len;
    }
}

TEST(Checksum, Ip4ChecksumsMatchReferenceOverRandomPackets)
{
    std::mt19937 rng(11);
    struct Case {
        uint8_t Proto;
        ORV_TRANSIT_FLAGS Flags;
        size_t Field; // offset of the layer-4 field
    } cases[] = {
        {6, ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_CHKSUM_TCP, 16},
        {17, ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_CHKSUM_UDP, 6},
        // TCP wins when both are asked for.
        {6, ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_UDP, 16},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 200; ++i) {
            const uint32_t hl = 20 + 4 * (rng() % 11);
            const uint32_t l4 = 20 + rng() % 1461;
            auto p = Ip4Packet(rng, hl, l4, c.Proto);
            std::vector<uint8_t> seg(p.begin() + hl, p.end());
            const uint32_t pseudo = RefSum(&p[12], 8, c.Proto + l4);
            uint16_t want = RefL4(seg, c.Field, pseudo);
            if (c.Proto == 17 && want == 0)
                want = 0xffff;
            auto hdr = std::vector<uint8_t>(p.begin(), p.begin() + hl);
            hdr[10] = hdr[11] = 0;
            const uint16_t wantIp = static_cast<uint16_t>(~RefFold(RefSum(hdr.data(), hl)));

            ORV_UtilIp4AlignedChecksums(p.data(), static_cast<uint32_t>(p.size()), c.Flags);
            EXPECT_EQ(want, Be16(&p[hl + c.Field]));
            if (c.Flags & ORV_TRANSIT_FLAG_CHKSUM_IP) {
                EXPECT_EQ(wantIp, Be16(&p[10]));
            }
            EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(p.data(), static_cast<uint32_t>(p.size()), c.Flags));
            p[hl + l4 - 1] ^= 0x01; // any changed bit is found
            EXPECT_FALSE(ORV_UtilIp4AlignedVerifyChecksums(p.data(), static_cast<uint32_t>(p.size()), c.Flags));
        }
    }
}

// Lengths that do not fit leave the packet as it was and never verify.
TEST(Checksum, Ip4InconsistentLengthsChangeNothing)
{
    std::mt19937 rng(3);
    struct Case {
        const char *Name;
        uint32_t Hl, L4Len, Bytes;
        uint8_t Proto;
        int TotalLenDelta, UdpLen; // UdpLen -1: as built
        ORV_TRANSIT_FLAGS Flags;
    } cases[] = {
        {"header below 20", 16, 40, 56, 6, 0, -1, ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_CHKSUM_TCP},
        {"buffer shorter than header", 60, 40, 40, 6, 0, -1, ORV_TRANSIT_FLAG_CHKSUM_IP},
        {"tcp segment below 20", 20, 19, 39, 6, 0, -1, ORV_TRANSIT_FLAG_CHKSUM_TCP},
        {"total length past buffer", 20, 40, 60, 6, 1, -1, ORV_TRANSIT_FLAG_CHKSUM_TCP},
        {"udp below 8", 20, 7, 27, 17, 0, 7, ORV_TRANSIT_FLAG_CHKSUM_UDP},
        {"udp length past datagram", 20, 40, 60, 17, 0, 41, ORV_TRANSIT_FLAG_CHKSUM_UDP},
    };
    for (const Case &c : cases) {
        auto p = Ip4Packet(rng, c.Hl < 20 ? 20 : c.Hl, c.L4Len, c.Proto);
        p[0] = static_cast<uint8_t>(0x40 | (c.Hl / 4));
        PutBe16(&p[2], Be16(&p[2]) + c.TotalLenDelta);
        if (c.UdpLen >= 0 && p.size() >= 28)
            PutBe16(&p[24], static_cast<uint32_t>(c.UdpLen));
        const auto before = p;
        ORV_UtilIp4AlignedChecksums(p.data(), c.Bytes, c.Flags);
        EXPECT_EQ(before, p) << c.Name;
        EXPECT_FALSE(ORV_UtilIp4AlignedVerifyChecksums(p.data(), c.Bytes, c.Flags)) << c.Name;
    }
}

TEST(Checksum, UdpZeroResultIsWrittenAllOnesAndFieldZeroVerifiesUnsummed)
{
    // A datagram whose sum is 0xffff before complementing: payload chosen to make it so.
    std::vector<uint8_t> p(20 + 10, 0);
    p[0] = 0x45;
    PutBe16(&p[2], 30);
    p[9] = 17;
    PutBe16(&p[24], 10);
    const uint32_t partial = RefFold(RefSum(&p[12], 8, 17 + 10) + RefSum(&p[20], 10));
    PutBe16(&p[28], 0xffff - partial);
    ORV_UtilIp4AlignedChecksums(p.data(), 30, ORV_TRANSIT_FLAG_CHKSUM_UDP);
    EXPECT_EQ(0xffff, Be16(&p[26]));
    EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(p.data(), 30, ORV_TRANSIT_FLAG_CHKSUM_UDP));
    p[26] = p[27] = 0;
    p[29] ^= 0x55; // no checksum: nothing is summed
    EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(p.data(), 30, ORV_TRANSIT_FLAG_CHKSUM_UDP));
}

TEST(Checksum, Ip6ChecksumsMatchReference)
{
    std::mt19937 rng(5);
    struct Case {
        uint8_t Proto;
        size_t Field;
    } cases[] = {{6, 16}, {17, 6}, {58, 2}};
    for (const Case &c : cases) {
        for (int i = 0; i < 100; ++i) {
            const uint32_t hl = 40 + 8 * (rng() % 3);
            const uint32_t l4 = 20 + rng() % 1400;
            std::vector<uint8_t> p(hl + l4);
            for (auto &b : p)
                b = static_cast<uint8_t>(rng());
            PutBe16(&p[4], hl + l4 - 40);
            if (c.Proto == 17)
                PutBe16(&p[hl + 4], l4);
            std::vector<uint8_t> seg(p.begin() + hl, p.end());
            uint16_t want = RefL4(seg, c.Field, RefSum(&p[8], 32, c.Proto + l4));
            if (c.Proto == 17 && want == 0)
                want = 0xffff;
            ORV_UtilIp6AlignedChecksums(p.data(), hl, c.Proto);
            EXPECT_EQ(want, Be16(&p[hl + c.Field]));
            EXPECT_TRUE(ORV_UtilIp6AlignedVerifyChecksums(p.data(), hl, c.Proto));
            p[hl + l4 - 1] ^= 0x80;
            EXPECT_FALSE(ORV_UtilIp6AlignedVerifyChecksums(p.data(), hl, c.Proto));
        }
    }
}

TEST(Checksum, Ip6HeaderLengthsThatDoNotFitComputeNothing)
{
    struct Case {
        const char *Name;
        uint32_t Hl, PayloadLen;
        uint8_t Proto;
        uint32_t UdpLen;
    } cases[] = {
        {"header below 40", 36, 40, 6, 0},        {"header not a multiple of 4", 42, 40, 6, 0},
        {"header reaches the end", 80, 40, 6, 0}, {"tcp below 20", 40, 19, 6, 0},
        {"udp length below 8", 40, 20, 17, 7},    {"udp length past payload", 40, 20, 17, 21},
        {"icmpv6 below 8", 40, 7, 58, 0},         {"other protocol", 40, 40, 1, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p(40 + 80, 0xa5);
        PutBe16(&p[4], c.PayloadLen);
        PutBe16(&p[44], c.UdpLen);
        const auto before = p;
        ORV_UtilIp6AlignedChecksums(p.data(), c.Hl, c.Proto);
        EXPECT_EQ(before, p) << c.Name;
        EXPECT_FALSE(ORV_UtilIp6AlignedVerifyChecksums(p.data(), c.Hl, c.Proto)) << c.Name;
    }
}

// The incremental update gives what a full recomputation gives after a 16- or 32-bit field of the
// header changed (an address or the TTL word, as NAT and TTL handling change them).
TEST(Checksum, IncrementalUpdateMatchesRecomputation)
{
    std::mt19937 rng(9);
    for (int i = 0; i < 2000; ++i) {
        auto p = Ip4Packet(rng, 20, 0, 6);
        ORV_UtilIp4AlignedChecksums(p.data(), 20, ORV_TRANSIT_FLAG_CHKSUM_IP);
        uint16_t check;
        memcpy(&check, &p[10], 2);
        if (i % 2) {
            uint16_t oldw, neww = static_cast<uint16_t>(rng());
            memcpy(&oldw, &p[8], 2);
            memcpy(&p[8], &neww, 2);
            check = ORV_UtilIpIncUpdateChecksum16(check, oldw, neww);
        } else {
            uint32_t olda, newa = static_cast<uint32_t>(rng());
            memcpy(&olda, &p[12], 4);
            memcpy(&p[12], &newa, 4);
            check = ORV_UtilIpIncUpdateChecksum32(check, olda, newa);
        }
        memcpy(&p[10], &check, 2);
        EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(p.data(), 20, ORV_TRANSIT_FLAG_CHKSUM_IP));
        auto full = p;
        ORV_UtilIp4AlignedChecksums(full.data(), 20, ORV_TRANSIT_FLAG_CHKSUM_IP);
        EXPECT_EQ(full, p);
    }
}

// The replace of a word under a TCP or UDP checksum, as a receiver sees the result: a partial
// field (the pseudo-header sum) is completed the way a kernel completes it, summing the segment
// with the field in it, and the outcome must equal a full computation over the changed packet.
// The changed word is a port, the window or an acknowledgement (the segment's own bytes) or an
// address (the pseudo-header's).
TEST(Checksum, ReplaceUnderAPartialOrCompleteTransportSumMatchesRecomputation)
{
    struct Case {
        const char *Name;
        uint8_t Proto;
        uint32_t Offset; // from the IPv4 header
        uint32_t Width;  // 2 or 4
        bool PseudoHdr;
    } cases[] = {
        {"TCP destination port", 6, 22, 2, false},    {"TCP window", 6, 34, 2, false},
        {"TCP acknowledgement", 6, 28, 4, false},     {"TCP source address", 6, 12, 4, true},
        {"TCP address half", 6, 18, 2, true},         {"UDP destination port", 17, 22, 2, false},
        {"UDP destination address", 17, 16, 4, true},
    };
    std::mt19937 rng(21);
    for (const Case &c : cases) {
        for (bool partial : {false, true}) {
            for (int i = 0; i < 300; ++i) {
                const uint32_t l4 = (c.Proto == 6 ? 20 : 8) + rng() % 200;
                auto p = Ip4Packet(rng, 20, l4, c.Proto);
                p[6] = p[7] = 0; // no fragment
                const uint32_t flags = c.Proto == 6 ? ORV_TRANSIT_FLAG_CHKSUM_TCP : ORV_TRANSIT_FLAG_CHKSUM_UDP;
                ORV_UtilIp4AlignedChecksums(p.data(), 20 + l4, ORV_TRANSIT_FLAG_CHKSUM_IP | flags);
                const uint32_t field = 20 + (c.Proto == 6 ? 16 : 6);
                if (partial) {
                    const uint32_t pseudo = RefSum(&p[12], 8, c.Proto + l4);
                    PutBe16(&p[field], RefFold(pseudo));
                }
                uint8_t old[4], neu[4];
                memcpy(old, &p[c.Offset], c.Width);
                for (uint32_t k = 0; k < c.Width; k++)
                    neu[k] = static_cast<uint8_t>(rng());
                memcpy(&p[c.Offset], neu, c.Width);
                if (c.Width == 2) {
                    uint16_t o, n;
                    memcpy(&o, old, 2);
                    memcpy(&n, neu, 2);
                    ORV_UtilL4ChecksumReplace16(&p[field], o, n, partial ? TRUE : FALSE, c.PseudoHdr ? TRUE : FALSE);
                } else {
                    uint32_t o, n;
                    memcpy(&o, old, 4);
                    memcpy(&n, neu, 4);
                    ORV_UtilL4ChecksumReplace32(&p[field], o, n, partial ? TRUE : FALSE, c.PseudoHdr ? TRUE : FALSE);
                }
                if (partial) {
                    uint16_t done = static_cast<uint16_t>(~RefFold(RefSum(&p[20], l4)));
                    if (c.Proto == 17 && done == 0)
                        done = 0xffff;
                    PutBe16(&p[field], done);
                }
                // The IPv4 header checksum is not this test's: recomputed for the address cases.
                ORV_UtilIp4AlignedChecksums(p.data(), 20, ORV_TRANSIT_FLAG_CHKSUM_IP);
                auto full = p;
                const uint16_t want = RefL4(std::vector<uint8_t>(full.begin() + 20, full.end()), field - 20,
                                            RefSum(&full[12], 8, c.Proto + l4));
                const uint16_t got = Be16(&p[field]);
                // Zero and all ones are the same TCP sum; UDP sends a computed zero as all ones.
                EXPECT_TRUE(got == want || (got == 0xffff && want == 0) || (got == 0 && want == 0xffff))
                    << c.Name << (partial ? ", partial" : ", complete") << " #" << i << ": " << got << " vs " << want;
            }
        }
    }
}

} // namespace
