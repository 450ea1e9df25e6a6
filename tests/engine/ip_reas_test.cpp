// The engine's IPv4 reassembly: datagrams rebuilt from fragments in any order, fragments refused
// before anything is copied, whole datagrams that fail their checks, records running out, the
// 15 s time-out, and a fragmented SYN through the receive path. Every buffer is accounted for.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineIpReas.h"

namespace {

uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
void PutBe16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

// A whole IPv4 datagram with a 20-byte header and valid checksums: TCP (20-byte header) or UDP
// (8-byte header) followed by L4Payload counting bytes.
std::vector<uint8_t> Datagram(uint8_t Proto, uint32_t L4Payload, uint16_t Id = 0x4242, uint32_t Src = 0x0a000002)
{
    const uint32_t l4h = Proto == 6 ? 20 : Proto == 17 ? 8 : 0;
    const uint32_t total = 20 + l4h + L4Payload;
    std::vector<uint8_t> d(total);
    uint8_t *ip = d.data();
    ip[0] = 0x45;
    PutBe16(ip + 2, total);
    PutBe16(ip + 4, Id);
    ip[8] = 64;
    ip[9] = Proto;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = static_cast<uint8_t>(Src >> (24 - 8 * i));
        ip[16 + i] = static_cast<uint8_t>(0x0a010002 >> (24 - 8 * i));
    }
    uint8_t *l4 = ip + 20;
    PutBe16(l4, 40000);
    PutBe16(l4 + 2, 80);
    if (Proto == 6) {
        l4[12] = 5 << 4;
        l4[13] = 0x18;
        PutBe16(l4 + 14, 1000);
    } else if (Proto == 17) {
        PutBe16(l4 + 4, l4h + L4Payload);
    }
    for (uint32_t i = 0; i < L4Payload; i++)
        l4[l4h + i] = static_cast<uint8_t>(i * 7 + 3);
    const ORV_TRANSIT_FLAGS f = Proto == 6    ? ORV_TRANSIT_FLAG_CHKSUM_TCP
                                : Proto == 17 ? ORV_TRANSIT_FLAG_CHKSUM_UDP
                                              : 0;
    ORV_UtilIp4AlignedChecksums(ip, total, f | ORV_TRANSIT_FLAG_CHKSUM_IP);
    return d;
}

// One fragment of a datagram: payload bytes [Start, End) of its IP payload.
struct FragSpec {
    uint32_t Start, End;
    bool Mf;
    uint8_t Options = 0;  // option bytes after the 20-byte header (no-operations)
    int Ihl = 0;          // header length field, in words (0: as built)
    int LenDelta = 0;     // added to the total length field
    int FlipPayload = -1; // payload offset of a byte changed in this copy
    uint8_t FlipMask = 0xff;
};

QN_OPAQUE_PACKET *MakeFrag(const std::vector<uint8_t> &D, const FragSpec &F)
{
    const uint32_t hl = 20 + F.Options, len = hl + (F.End - F.Start);
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(len + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + len;
    e.DataLen = static_cast<uint16_t>(len);
    uint8_t *ip = e.Data;
    memcpy(ip, D.data(), 20);
    memset(ip + 20, 1, F.Options);
    memcpy(ip + hl, D.data() + 20 + F.Start, F.End - F.Start);
    ip[0] = static_cast<uint8_t>(0x40 | (F.Ihl ? F.Ihl : static_cast<int>(hl / 4)));
    PutBe16(ip + 2, static_cast<uint32_t>(static_cast<int>(len) + F.LenDelta));
    PutBe16(ip + 6, (F.Start / 8) | (F.Mf ? 0x2000u : 0u));
    if (F.FlipPayload >= 0)
        ip[hl + F.FlipPayload] ^= F.FlipMask;
    ORV_UtilIp4AlignedChecksums(ip, hl, ORV_TRANSIT_FLAG_CHKSUM_IP);
    p->L2Len = static_cast<uint16_t>(len + 14);
    p->Flags = ORV_TRANSIT_FLAG_W2L;
    p->Tid = 0x1200;
    p->CtxId = 7;
    return p;
}

class IpReas : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        engine.OpaqueEngine = &oe;
        engine.CurTime = 5000;
        live = LivePackets();
        ASSERT_EQ(ORV_STATUS_OK, ORV_IpReasCreate(128, 128, &engine));
    }
    void TearDown() override
    {
        for (QN_OPAQUE_PACKET *p : made)
            QN_OpaquePacketDestory(p);
        ORV_IpReasDestroy(&engine);
        EXPECT_EQ(nullptr, engine.IpReas);
        EXPECT_EQ(live, LivePackets()) << "a buffer was neither handed out nor freed";
    }
    // Feeds the fragments in order; answers the whole datagram of the last one that completed one.
    QN_OPAQUE_PACKET *Feed(const std::vector<uint8_t> &D, const std::vector<FragSpec> &Frags)
    {
        QN_OPAQUE_PACKET *whole = nullptr;
        for (const FragSpec &f : Frags) {
            QN_OPAQUE_PACKET *r = ORV_IpReasOnReceivePacket(&engine, MakeFrag(D, f));
            if (r) {
                made.push_back(r);
                whole = r;
            }
        }
        return whole;
    }
    uint32_t InProgress()
    {
        auto *r = static_cast<ORV_IP_REAS *>(engine.IpReas);
        uint32_t n = 0;
        for (ORV_LIST *l = r->TimeoutList.Next; l != &r->TimeoutList; l = l->Next)
            n++;
        return n;
    }
    ORV_OPAQUE_ENGINE oe{};
    ORV_ENGINE engine{};
    std::vector<QN_OPAQUE_PACKET *> made;
    uint64_t live = 0;
};

// The datagram that comes out: Hl header bytes, then the original IP payload; lengths, fragment
// word and header checksum rewritten; placed for the receive path.
void ExpectWhole(const QN_OPAQUE_PACKET *W, const std::vector<uint8_t> &D, uint32_t Hl, const std::string &Name)
{
    ASSERT_NE(nullptr, W) << Name;
    const QN_ENV_PACKET &e = W->EnvPacket;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint32_t payload = static_cast<uint32_t>(D.size()) - 20;
    EXPECT_EQ(Hl + payload, static_cast<uint32_t>(e.Tail - ip)) << Name;
    EXPECT_EQ(Hl + payload, Be16(ip + 2)) << Name;
    EXPECT_EQ(Hl / 4, ip[0] & 0x0fu) << Name;
    EXPECT_EQ(0, Be16(ip + 6)) << Name;
    EXPECT_EQ(0, memcmp(ip + 12, D.data() + 12, 8)) << Name;
    EXPECT_EQ(0, memcmp(ip + Hl, D.data() + 20, payload)) << Name;
    EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(ip, Hl + payload, ORV_TRANSIT_FLAG_CHKSUM_IP)) << Name;
    EXPECT_EQ(e.L3Offset + Hl, e.L4Offset) << Name;
    EXPECT_EQ(Hl + payload + e.L3Offset - e.L2Offset, W->L2Len) << Name;
    EXPECT_EQ(0x1200u, W->Tid) << Name;
    EXPECT_EQ(7u, W->CtxId) << Name;
}

TEST_F(IpReas, FragmentTable)
{
    using C = uint32_t ORV_GEN_STATISTICS::*;
    struct Case {
        const char *Name;
        uint8_t Proto;
        uint32_t L4Payload;
        std::vector<FragSpec> Frags;
        uint32_t WantHl; // 0: no datagram comes out
        C Counter;       // the one counter that rises, with how much
        uint32_t CounterRise;
    };
    const FragSpec a{0, 1480, true}, b{1480, 2000, false};
    const Case cases[] = {
        {"two fragments in order", 6, 1980, {a, b}, 20, &ORV_GEN_STATISTICS::ReasPackets, 1},
        {"two fragments reversed", 6, 1980, {b, a}, 20, &ORV_GEN_STATISTICS::ReasPackets, 1},
        {"a duplicate changes nothing", 6, 1980, {a, a, b, b}, 20, &ORV_GEN_STATISTICS::ReasPackets, 1},
        {"a bridging fragment merges two ranges",
         17,
         1992,
         {{0, 400, true}, {1600, 2000, false}, {800, 1200, true}, {400, 800, true}, {1200, 1600, true}},
         20,
         &ORV_GEN_STATISTICS::ReasPackets,
         1},
        {"ranges before the first range",
         17,
         1592,
         {{1200, 1600, false}, {800, 1200, true}, {0, 400, true}, {400, 800, true}},
         20,
         &ORV_GEN_STATISTICS::ReasPackets,
         1},
        {"a 24-byte first header after later fragments",
         6,
         1980,
         {b, {0, 1480, true, 4}},
         24,
         &ORV_GEN_STATISTICS::ReasPackets,
         1},
        {"a 24-byte first header before them",
         6,
         1980,
         {{0, 1480, true, 4}, b},
         24,
         &ORV_GEN_STATISTICS::ReasPackets,
         1},
        {"a non-TCP protocol (tunnel engines)", 47, 2000, {a, b}, 20, &ORV_GEN_STATISTICS::ReasPackets, 1},
        // Fragments refused before anything is copied.
        {"first TCP fragment of 56 bytes", 6, 1980, {{0, 56, true}}, 0, &ORV_GEN_STATISTICS::ReasBadFragDiscards, 1},
        {"first UDP fragment of 56 bytes is fine",
         17,
         56,
         {{0, 56, true}, {56, 64, false}},
         20,
         &ORV_GEN_STATISTICS::ReasPackets,
         1},
        {"ending beyond 3940 payload bytes",
         17,
         3992,
         {{0, 2000, true}, {2000, 4000, false}},
         0,
         &ORV_GEN_STATISTICS::ReasBadFragDiscards,
         1},
        {"header length below 20", 6, 1980, {{0, 1480, true, 0, 4}}, 0, &ORV_GEN_STATISTICS::ReasBadFragDiscards, 1},
        {"header as long as the packet",
         17,
         1992,
         {{0, 40, true, 0, 15}},
         0,
         &ORV_GEN_STATISTICS::ReasBadFragDiscards,
         1},
        {"total length beyond the descriptor",
         6,
         1980,
         {{1480, 2000, false, 0, 0, 1}},
         0,
         &ORV_GEN_STATISTICS::ReasBadFragDiscards,
         1},
        {"an overlap with other bytes",
         6,
         1980,
         {a, {1400, 2000, false, 0, 0, 0, 10}},
         0,
         &ORV_GEN_STATISTICS::ReasBadFragDiscards,
         1},
        {"the good copy still completes it",
         6,
         1980,
         {a, {1400, 2000, false, 0, 0, 0, 10}, b},
         20,
         &ORV_GEN_STATISTICS::ReasPackets,
         1},
        {"a last fragment ending before held bytes",
         17,
         1992,
         {{1600, 2000, true}, {0, 1000, false}},
         0,
         &ORV_GEN_STATISTICS::ReasBadFragDiscards,
         1},
        {"a fragment past the last one's end",
         17,
         2072,
         {{1000, 2000, false}, {1600, 2080, true}},
         0,
         &ORV_GEN_STATISTICS::ReasBadFragDiscards,
         1},
        // Whole datagrams that fail their checks.
        {"a corrupted TCP payload",
         6,
         1980,
         {{0, 1480, true, 0, 0, 0, 100}, b},
         0,
         &ORV_GEN_STATISTICS::ReasBadChksumDiscards,
         1},
        {"a corrupted UDP payload",
         17,
         1992,
         {{0, 1480, true, 0, 0, 0, 100}, b},
         0,
         &ORV_GEN_STATISTICS::ReasBadChksumDiscards,
         1},
        {"a TCP header below 20 bytes",
         6,
         1980,
         {{0, 1480, true, 0, 0, 0, 12, 0x10}, b},
         0,
         &ORV_GEN_STATISTICS::ReasBadPacketDiscards,
         1},
        {"a UDP length beyond the payload",
         17,
         1992,
         {{0, 1480, true, 0, 0, 0, 4}, b},
         0,
         &ORV_GEN_STATISTICS::ReasBadPacketDiscards,
         1},
    };
    uint16_t id = 100;
    for (const Case &c : cases) {
        // Each case is its own datagram.
        const std::vector<uint8_t> d = Datagram(c.Proto, c.L4Payload, id++);
        const ORV_GEN_STATISTICS before = engine.Statistics.V4;
        QN_OPAQUE_PACKET *w = Feed(d, c.Frags);
        if (c.WantHl)
            ExpectWhole(w, d, c.WantHl, c.Name);
        else
            EXPECT_EQ(nullptr, w) << c.Name;
        EXPECT_EQ(before.*c.Counter + c.CounterRise, engine.Statistics.V4.*c.Counter) << c.Name;
        if (c.Counter != &ORV_GEN_STATISTICS::ReasPackets) {
            EXPECT_EQ(before.ReasPackets, engine.Statistics.V4.ReasPackets) << c.Name;
        }
        // A completed or failed datagram leaves no record behind; refused fragments leave the
        // datagram waiting for the rest.
        ORV_IpReasOnTimer(&engine);
        engine.CurTime += 15000;
        ORV_IpReasOnTimer(&engine);
        EXPECT_EQ(0u, InProgress()) << c.Name;
    }
}

TEST_F(IpReas, The129thDatagramEvictsTheOldest)
{
    std::vector<std::vector<uint8_t>> ds;
    for (uint16_t i = 0; i < 129; i++)
        ds.push_back(Datagram(6, 1980, static_cast<uint16_t>(1000 + i)));
    for (const auto &d : ds)
        EXPECT_EQ(nullptr, Feed(d, {{1480, 2000, false}}));
    EXPECT_EQ(128u, InProgress());
    EXPECT_EQ(1u, engine.Statistics.V4.ReasNoResources);
    // The oldest is gone: its first half starts a new datagram; the newest completes.
    EXPECT_EQ(nullptr, Feed(ds[0], {{0, 1480, true}}));
    ExpectWhole(Feed(ds[128], {{0, 1480, true}}), ds[128], 20, "newest");
    EXPECT_EQ(2u, engine.Statistics.V4.ReasNoResources);
}

TEST_F(IpReas, RangeRecordsRunOutOldestHolderFirst)
{
    // Each datagram holds two extra ranges; 64 of them take every range record.
    std::vector<std::vector<uint8_t>> ds;
    for (uint16_t i = 0; i < 65; i++)
        ds.push_back(Datagram(17, 2392, static_cast<uint16_t>(2000 + i), 0x0a000003));
    for (uint16_t i = 0; i < 64; i++)
        Feed(ds[i], {{0, 400, true}, {800, 1200, true}, {1600, 2000, true}});
    EXPECT_EQ(64u, InProgress());
    EXPECT_EQ(0u, engine.Statistics.V4.ReasNoResources);
    // The 65th needs a range record: the oldest datagram that holds ranges gives them up.
    Feed(ds[64], {{0, 400, true}, {800, 1200, true}});
    EXPECT_EQ(64u, InProgress());
    EXPECT_EQ(1u, engine.Statistics.V4.ReasNoResources);
    ExpectWhole(Feed(ds[64], {{400, 800, true}, {1200, 2400, false}}), ds[64], 20, "the 65th");
    // With no range record to be had at all, the datagram that needs one is dropped itself.
    ORV_IpReasDestroy(&engine);
    ASSERT_EQ(ORV_STATUS_OK, ORV_IpReasCreate(4, 0, &engine));
    EXPECT_EQ(nullptr, Feed(ds[0], {{0, 400, true}, {800, 1200, true}}));
    EXPECT_EQ(0u, InProgress());
    EXPECT_EQ(2u, engine.Statistics.V4.ReasNoResources);
}

TEST_F(IpReas, DatagramsOlderThanFifteenSecondsAreDropped)
{
    const auto d1 = Datagram(6, 1980, 1), d2 = Datagram(6, 1980, 2);
    Feed(d1, {{0, 1480, true}});
    engine.CurTime += 10000;
    Feed(d2, {{0, 1480, true}});
    engine.CurTime += 4999;
    ORV_IpReasOnTimer(&engine);
    EXPECT_EQ(2u, InProgress());
    engine.CurTime += 1;
    ORV_IpReasOnTimer(&engine);
    EXPECT_EQ(1u, InProgress());
    EXPECT_EQ(1u, engine.Statistics.V4.ReasTimeouts);
    // The late second half of the first starts afresh; the second still completes.
    EXPECT_EQ(nullptr, Feed(d1, {{1480, 2000, false}}));
    ExpectWhole(Feed(d2, {{1480, 2000, false}}), d2, 20, "second");
    // The clock wraps: deadlines compare modulo 2^32.
    engine.CurTime = 0x7ffff000;
    ORV_IpReasOnTimer(&engine);
    EXPECT_EQ(0u, InProgress());
    const auto d3 = Datagram(6, 1980, 3);
    Feed(d3, {{0, 1480, true}});
    engine.CurTime = static_cast<int32_t>(0x7ffff000u + 14999u);
    ORV_IpReasOnTimer(&engine);
    EXPECT_EQ(1u, InProgress());
    engine.CurTime = static_cast<int32_t>(0x7ffff000u + 15000u);
    ORV_IpReasOnTimer(&engine);
    EXPECT_EQ(0u, InProgress());
    EXPECT_EQ(3u, engine.Statistics.V4.ReasTimeouts);
}

TEST_F(IpReas, DestroyWithoutBlockAndFragmentsWithoutOne)
{
    ORV_IpReasDestroy(&engine);
    ORV_IpReasDestroy(&engine);
    const auto d = Datagram(6, 1980);
    EXPECT_EQ(nullptr, Feed(d, {{0, 1480, true}}));
    EXPECT_EQ(ORV_STATUS_OK, ORV_IpReasCreate(0, 0, &engine));
    // No record at all: the fragment is dropped, counted, and nothing is held.
    EXPECT_EQ(nullptr, Feed(d, {{0, 1480, true}}));
    EXPECT_EQ(1u, engine.Statistics.V4.ReasNoResources);
    EXPECT_EQ(0u, InProgress());
}

TEST_F(IpReas, ATunableRaisedMidwayNeverWritesPastTheBuffer)
{
    const auto d = Datagram(17, 3912, 77);
    ORV_ECfg.MaxReasL4Size = 2000;
    EXPECT_EQ(nullptr, Feed(d, {{0, 1480, true}}));
    ORV_ECfg.MaxReasL4Size = 16000;
    EXPECT_EQ(nullptr, Feed(d, {{1480, 3920, false}}));
    ORV_ECfg.MaxReasL4Size = 3940;
    EXPECT_EQ(1u, engine.Statistics.V4.ReasBadFragDiscards);
}

} // namespace
