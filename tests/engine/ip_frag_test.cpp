// IPv4 fragmentation: the pieces' sizes and fragment words, the options later fragments repeat,
// and packets whose lengths do not fit their buffer.
#include <gtest/gtest.h>

#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineIpFrag.h"

namespace {

uint16_t Be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

class IpFrag : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override { engine.OpaqueEngine = &oe; }
    void TearDown() override
    {
        for (QN_OPAQUE_PACKET *p : made)
            ORV_BaseFreeOpaquePacket(&oe, p);
    }
    // An IPv4 packet of Total bytes with the given options and fragment word; payload bytes
    // count up so each fragment's piece can be checked.
    QN_OPAQUE_PACKET *Packet(uint32_t Total, const std::vector<uint8_t> &Options, uint16_t FragWord)
    {
        QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacket(&oe, -1, FALSE, Total);
        made.push_back(p);
        uint8_t *ip = L3(p);
        const uint32_t hl = 20 + static_cast<uint32_t>(Options.size());
        for (uint32_t i = 0; i < Total; ++i)
            ip[i] = static_cast<uint8_t>(i - hl);
        memset(ip, 0, 20);
        ip[0] = static_cast<uint8_t>(0x40 | hl / 4);
        ip[2] = static_cast<uint8_t>(Total >> 8);
        ip[3] = static_cast<uint8_t>(Total);
        ip[6] = static_cast<uint8_t>(FragWord >> 8);
        ip[7] = static_cast<uint8_t>(FragWord);
        ip[8] = 64;
        ip[9] = 17;
        if (!Options.empty())
            memcpy(ip + 20, Options.data(), Options.size());
        p->Tid = 0x1280;
        p->CtxId = 4;
        return p;
    }
    static uint8_t *L3(const QN_OPAQUE_PACKET *p) { return p->EnvPacket.Buf + p->EnvPacket.L3Offset; }
    // Every fragment of In for Mtu.
    std::vector<QN_OPAQUE_PACKET *> All(QN_OPAQUE_PACKET *In, uint32_t Mtu)
    {
        ORV_IP_FRAG_INFO info;
        ORV_IpFragInitInfo(&info);
        std::vector<QN_OPAQUE_PACKET *> out;
        do {
            QN_OPAQUE_PACKET *f = ORV_IpFrag(&engine, In, Mtu, &info);
            if (!f)
                break;
            made.push_back(f);
            out.push_back(f);
        } while (!ORV_IpFragIsDone(&info) && out.size() < 100);
        return out;
    }
    ORV_OPAQUE_ENGINE oe{};
    ORV_ENGINE engine{};
    std::vector<QN_OPAQUE_PACKET *> made;
};

TEST_F(IpFrag, PiecesAndFragmentWords)
{
    struct Case {
        const char *Name;
        uint32_t Total, Mtu;
        uint16_t FragWord;
        std::vector<uint16_t> WantLens, WantWords;
    } cases[] = {
        {"1500 into 1000", 1500, 1000, 0, {996, 524}, {0x2000, 0x007a}},
        {"don't fragment kept", 1500, 1000, 0x4000, {996, 524}, {0x6000, 0x407a}},
        // A fragment cut again keeps its MF on the last piece and its offset grows.
        {"a fragment again", 1500, 1000, 0x2000 | 10, {996, 524}, {0x200a, 0x2084}},
        {"fits whole", 600, 1000, 0, {600}, {0}},
        {"three pieces", 1500, 600, 0, {596, 596, 348}, {0x2000, 0x2048, 0x0090}},
    };
    for (const Case &c : cases) {
        QN_OPAQUE_PACKET *in = Packet(c.Total, {}, c.FragWord);
        auto frags = All(in, c.Mtu);
        ASSERT_EQ(c.WantLens.size(), frags.size()) << c.Name;
        uint32_t payloadAt = 0;
        for (size_t i = 0; i < frags.size(); ++i) {
            const uint8_t *f = L3(frags[i]);
            EXPECT_EQ(c.WantLens[i], Be16(f + 2)) << c.Name << i;
            EXPECT_EQ(c.WantWords[i], Be16(f + 6)) << c.Name << i;
            EXPECT_EQ(0x45, f[0]);
            EXPECT_EQ(0x1280u, frags[i]->Tid);
            EXPECT_EQ(4u, frags[i]->CtxId);
            EXPECT_TRUE(frags[i]->Flags & ORV_TRANSIT_FLAG_CHKSUM_IP);
            EXPECT_EQ(frags[i]->EnvPacket.L3Offset + 20, frags[i]->EnvPacket.L4Offset);
            // The piece is the input's payload at this offset.
            for (uint32_t b = 0; b < Be16(f + 2) - 20u; ++b)
                ASSERT_EQ(static_cast<uint8_t>(payloadAt + b), f[20 + b]) << c.Name << i;
            payloadAt += Be16(f + 2) - 20u;
            ORV_UtilIp4AlignedChecksums(L3(frags[i]), Be16(f + 2), ORV_TRANSIT_FLAG_CHKSUM_IP);
            EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(f, Be16(f + 2), ORV_TRANSIT_FLAG_CHKSUM_IP));
        }
        EXPECT_EQ(c.Total - 20, payloadAt) << c.Name;
    }
}

TEST_F(IpFrag, LaterFragmentsRepeatOnlyCopiedOptionsAtTheirOffsetModulo4)
{
    // Record route (7, not copied, 7 bytes) then a security option (0x82, copied, 11 bytes),
    // padded to 20 bytes of options.
    const std::vector<uint8_t> rr = {7, 7, 4, 0, 0, 0, 0};
    const std::vector<uint8_t> sec = {0x82, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint8_t> opts = rr;
    opts.insert(opts.end(), sec.begin(), sec.end());
    opts.resize(20, 0);
    struct Case {
        const char *Name;
        std::vector<uint8_t> Options;
        std::vector<uint8_t> WantLater; // options of every later fragment
    } cases[] = {
        // The security option sat at offset 7 (3 modulo 4): three no-operations in front.
        {"copied after one not copied", opts, {1, 1, 1, 0x82, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}},
        {"length 0 ends the scan", {0x83, 0, 0x82, 4, 1, 2, 0, 0}, {}},
        {"longer than the area ends the scan", {0x82, 4, 1, 2, 0x83, 9, 0, 0}, {0x82, 4, 1, 2}},
        {"nothing copied", {7, 3, 4, 0}, {}},
    };
    for (const Case &c : cases) {
        QN_OPAQUE_PACKET *in = Packet(1500, c.Options, 0);
        auto frags = All(in, 1000);
        ASSERT_LE(2u, frags.size()) << c.Name;
        const uint8_t *first = L3(frags[0]);
        EXPECT_EQ(0x40 | (20 + c.Options.size()) / 4, first[0]) << c.Name;
        EXPECT_EQ(0, memcmp(first + 20, c.Options.data(), c.Options.size())) << c.Name;
        for (size_t i = 1; i < frags.size(); ++i) {
            const uint8_t *f = L3(frags[i]);
            const uint32_t hl = (f[0] & 0xfu) * 4u;
            EXPECT_EQ(c.WantLater, std::vector<uint8_t>(f + 20, f + hl)) << c.Name << i;
        }
    }
}

TEST_F(IpFrag, RefusedWithoutChangingTheState)
{
    QN_OPAQUE_PACKET *in = Packet(1500, {}, 0);
    ORV_IP_FRAG_INFO info;
    ORV_IpFragInitInfo(&info);
    EXPECT_EQ(nullptr, ORV_IpFrag(&engine, in, 127, &info));
    EXPECT_TRUE(ORV_IpFragIsDone(&info));

    struct Case {
        const char *Name;
        uint8_t VerIhl;
        uint16_t Total;
    } bad[] = {
        {"header below 20", 0x44, 1500},
        {"total below header", 0x4f, 40},
        {"total past the buffer", 0x45, 1501},
    };
    for (const Case &c : bad) {
        QN_OPAQUE_PACKET *p = Packet(1500, {}, 0);
        L3(p)[0] = c.VerIhl;
        L3(p)[2] = static_cast<uint8_t>(c.Total >> 8);
        L3(p)[3] = static_cast<uint8_t>(c.Total);
        ORV_IpFragInitInfo(&info);
        EXPECT_EQ(nullptr, ORV_IpFrag(&engine, p, 1000, &info)) << c.Name;
        EXPECT_TRUE(ORV_IpFragIsDone(&info)) << c.Name;
    }
    EXPECT_EQ(0u, engine.Statistics.AcquireOpaquePacketFails);
}

} // namespace

namespace {

// The engine's packet wrappers count what the platform refuses, and a clone's layer-4 start
// follows its data.
TEST_F(IpFrag, EnginePacketWrappers)
{
    EXPECT_EQ(nullptr, ORV_EAllocOpaquePacket(&engine, -1, TRUE, 0xffff));
    EXPECT_EQ(nullptr, ORV_EAllocOpaquePacketReversed(&engine, Packet(100, {}, 0), 0xffff));
    EXPECT_EQ(2u, engine.Statistics.AcquireOpaquePacketFails);

    QN_OPAQUE_PACKET *src = Packet(100, {}, 0);
    src->EnvPacket.L2Offset = 122;
    src->EnvPacket.L4Offset = src->EnvPacket.L3Offset + 20;
    QN_OPAQUE_PACKET *c = ORV_ECloneOpaquePacket(&engine, src);
    ASSERT_NE(nullptr, c);
    made.push_back(c);
    EXPECT_EQ(c->EnvPacket.L3Offset + 20, c->EnvPacket.L4Offset);
    EXPECT_EQ(0x1280u, c->Tid);
    EXPECT_EQ(4u, c->CtxId);
    EXPECT_EQ(114, ORV_ESetOpaquePacketL2Len(src, 100)); // 14 bytes of layer 2 in front
    EXPECT_EQ(114, src->L2Len);

    ORV_ENGINE_FLAGS flags = 0;
    ORV_EngineSetEngineFlags(&engine, 0x1006);
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineGetEngineFlags(&engine, &flags));
    EXPECT_EQ(0x1006u, flags);
}

} // namespace
