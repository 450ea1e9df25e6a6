// The engine's platform hooks behind a fake datapath: the engine clocks, the interface MTU
// answers, the packets the engine builds, and what the hooks hand to the datapath.
#include <gtest/gtest.h>

#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/platform/quiltnetBasePlatform.h"

namespace {

struct Fake {
    uint64_t Ms = 0, Us = 0;
    std::vector<uint32_t> MtuAsks; // interface numbers asked for
    uint16_t WanLanMtu = 0;
    uint32_t ConnId = 2; // the one connection that exists
    uint16_t ConnPmtu = 1350;
    uint32_t Throttle = 0;
    std::vector<uint8_t> SentEngines;
    uint16_t LttMtu = 1400; // the tunnel unit of the connection owning port 0x4500
};
Fake *g_Fake;

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *) {
        g_Fake->SentEngines.push_back(EngineId);
        QN_OpaquePacketDestory(Packet);
        return 0;
    },
    [](uint32_t, uint32_t) { return g_Fake->Throttle; },
    [](uint32_t Id) { return Id == 7 ? 1u : 0u; },
    [](uint32_t, uint8_t IfId) {
        g_Fake->MtuAsks.push_back(IfId);
        return g_Fake->WanLanMtu;
    },
    [](uint32_t LocalId, QN_CONN_ATTR *Attr) {
        if (LocalId != g_Fake->ConnId)
            return -2;
        Attr->UnderlayPmtu = g_Fake->ConnPmtu;
        return 0;
    },
    [] { return g_Fake->Ms; },
    [] { return g_Fake->Us; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg) {
        if (Key->SrcPort != 0x4500)
            return -2;
        Cfg->Mtu = g_Fake->LttMtu;
        return 0;
    },
    nullptr,
};

class Platform : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        g_Fake = &fake;
        QN_EnginePlatformSetOps(&kOps);
        QN_EnginePlatformSetClockEngine(&oe);
        oe.EngineId = 3;
    }
    void TearDown() override
    {
        QN_EnginePlatformSetClockEngine(nullptr);
        QN_EnginePlatformSetOps(nullptr);
    }
    Fake fake;
    ORV_OPAQUE_ENGINE oe{};
};

// Engine time starts where creation left it and never runs backwards: a step back of the wall
// clock is absorbed, and only time after the new reading counts.
TEST_F(Platform, EngineClocksAbsorbAWallClockSteppedBack)
{
    struct Step {
        uint64_t WallMs;
        int32_t WantMs;
    } steps[] = {
        {1000000, 0},   // creation's first reading
        {1000250, 250}, // forward
        {990250, 250},  // stepped back ten seconds: unchanged
        {990300, 300},  // only the 50 ms after the new reading
        {990300, 300},  // no time passed
    };
    for (const Step &s : steps) {
        fake.Ms = s.WallMs;
        fake.Us = s.WallMs * 1000;
        if (&s == &steps[0]) {
            ORV_BaseGetMilliSecondTicks();
            ORV_BaseGetMicroSecondTicks();
            oe.MsTick = oe.UsTick = 0;
        }
        EXPECT_EQ(s.WantMs, ORV_BaseGetMilliSecondTicks()) << s.WallMs;
        EXPECT_EQ(static_cast<int32_t>(s.WantMs * 1000), ORV_BaseGetMicroSecondTicks()) << s.WallMs;
    }
}

TEST_F(Platform, EngineClockWrapsAt32Bits)
{
    fake.Ms = 5;
    ORV_BaseGetMilliSecondTicks();
    oe.MsTick = 0xfffffff0u;
    fake.Ms = 5 + 0x20;
    EXPECT_EQ(0x10, ORV_BaseGetMilliSecondTicks());
}

TEST_F(Platform, InterfaceMtuByIndex)
{
    struct Case {
        ORV_IF_INDEX IfIndex;
        uint16_t WanLanMtu;
        bool ConnExists;
        int AskedIf; // -1: packet I/O not asked
        uint16_t Want;
    } cases[] = {
        {5, 1480, true, 5, 1480},     // WAN interface 5
        {257, 1400, true, 1, 1400},   // LAN interface 1
        {256, 0, true, 0, 1500},      // nothing known: 1500
        {600, 0, true, -1, 1350},     // LTT of connection 2: its underlay path MTU
        {600, 0, false, -1, 1404},    // connection 2 gone
        {728, 0, true, -1, 65535},    // bit 7 set: the other side of the LTT interface
        {0x1280, 0, true, -1, 65535}, // connection 0x12, bit 7 set
        {0x1200, 0, false, -1, 1404}, // connection 0x12, not there
    };
    for (const Case &c : cases) {
        fake.MtuAsks.clear();
        fake.WanLanMtu = c.WanLanMtu;
        fake.ConnId = c.ConnExists ? 2 : 99;
        EXPECT_EQ(c.Want, ORV_BaseQueryIfMaxUnit(&oe, 0, 0, c.IfIndex, nullptr)) << c.IfIndex;
        if (c.AskedIf < 0) {
            EXPECT_TRUE(fake.MtuAsks.empty()) << c.IfIndex;
        } else {
            EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(c.AskedIf)}, fake.MtuAsks) << c.IfIndex;
        }
    }
}

TEST_F(Platform, NewPacketLeavesHeadroomAndTakesDirection)
{
    for (BOOL toLan : {TRUE, FALSE}) {
        QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacket(&oe, 134, toLan, 1400);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(136, p->EnvPacket.L2Offset);
        EXPECT_EQ(136, p->EnvPacket.L3Offset);
        EXPECT_EQ(1400, p->EnvPacket.DataLen);
        EXPECT_EQ(p->EnvPacket.Buf + 136, p->EnvPacket.Data);
        EXPECT_EQ(p->EnvPacket.Data + 1400, p->EnvPacket.Tail);
        EXPECT_LE(136u + 1400u, p->EnvPacket.BufSize);
        EXPECT_EQ(toLan ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W, p->Flags);
        EXPECT_EQ(134, p->CtxType);
        EXPECT_EQ(QN_OPAQUE_PACKET_SRC_ENGINE, QN_OpaquePacketSrc(p));
        ORV_BaseFreeOpaquePacket(&oe, p);
    }
    // A size the descriptor cannot hold is refused and counted, never wrapped.
    EXPECT_EQ(nullptr, ORV_BaseAllocOpaquePacket(&oe, -1, FALSE, 0xffff));
    EXPECT_EQ(1u, oe.Counter[ORV_BASE_CNT_ALLOC_OPKT_FAIL]);
}

TEST_F(Platform, TemplatePacketDirectionAndKeptFlags)
{
    struct Case {
        uint16_t TmplFlags;
        BOOL IsReverse;
        uint16_t Want;
    } cases[] = {
        {ORV_TRANSIT_FLAG_W2L, TRUE, ORV_TRANSIT_FLAG_L2W},
        {ORV_TRANSIT_FLAG_L2W, TRUE, ORV_TRANSIT_FLAG_W2L},
        {0, TRUE, ORV_TRANSIT_FLAG_L2W}, // neither: L2W
        {ORV_TRANSIT_FLAG_W2L, FALSE, ORV_TRANSIT_FLAG_W2L},
        {0, FALSE, 0},
        // SUBNET, REDIRECT, LOOPBACK and ACC stay; checksum and other bits do not.
        {ORV_TRANSIT_FLAG_L2W | 0x384 | ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_INTERNAL, FALSE,
         ORV_TRANSIT_FLAG_L2W | 0x384},
    };
    QN_OPAQUE_PACKET *tmpl = ORV_BaseAllocOpaquePacket(&oe, 1, FALSE, 60);
    ASSERT_NE(nullptr, tmpl);
    tmpl->EnvPacket.L3Offset = 50;
    tmpl->IfIndex = 257;
    tmpl->CtxId = 9;
    tmpl->Tid = 0x1280;
    tmpl->PolicyId = 44;
    tmpl->Actions = 3;
    for (const Case &c : cases) {
        tmpl->Flags = c.TmplFlags;
        QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacketByTmpl(&oe, tmpl, 100, c.IsReverse);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.Want, p->Flags) << c.TmplFlags << "/" << c.IsReverse;
        EXPECT_EQ(50, p->EnvPacket.L3Offset);
        EXPECT_EQ(100, p->EnvPacket.DataLen);
        EXPECT_EQ(0, p->L2Len);
        EXPECT_EQ(257u, p->IfIndex);
        EXPECT_EQ(1, p->CtxType);
        EXPECT_EQ(9u, p->CtxId);
        EXPECT_EQ(0x1280u, p->Tid);
        EXPECT_EQ(44u, p->PolicyId);
        EXPECT_EQ(3, p->Actions);
        ORV_BaseFreeOpaquePacket(&oe, p);
    }
    ORV_BaseFreeOpaquePacket(&oe, tmpl);
}

TEST_F(Platform, CloneHasItsOwnBufferAndTheSourcesFields)
{
    QN_OPAQUE_PACKET *src = ORV_BaseAllocOpaquePacket(&oe, 130, TRUE, 64);
    ASSERT_NE(nullptr, src);
    memset(src->EnvPacket.Data, 0x5a, 64);
    src->L2Len = 14;
    src->IfIndex = 3;
    src->CtxId = 77;
    QN_OPAQUE_PACKET *c = ORV_BaseCloneOpaquePacket(&oe, src);
    ASSERT_NE(nullptr, c);
    EXPECT_NE(src->EnvPacket.Buf, c->EnvPacket.Buf);
    EXPECT_EQ(0, memcmp(src->EnvPacket.Data, c->EnvPacket.Data, 64));
    EXPECT_EQ(QN_OPAQUE_PACKET_SRC_ENGINE_COPY, QN_OpaquePacketSrc(c));
    EXPECT_EQ(130, c->CtxType);
    EXPECT_EQ(ORV_TRANSIT_FLAG_W2L, c->Flags);
    EXPECT_EQ(14, c->L2Len);
    EXPECT_EQ(3u, c->IfIndex);
    EXPECT_EQ(77u, c->CtxId);
    ORV_BaseFreeOpaquePacket(&oe, c);
    ORV_BaseFreeOpaquePacket(&oe, src);
}

TEST_F(Platform, HooksHandTheDatapathsAnswersThrough)
{
    QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacket(&oe, -1, FALSE, 40);
    ASSERT_NE(nullptr, p);
    ORV_TRANSIT t{};
    EXPECT_EQ(ORV_STATUS_OK, ORV_BaseSendPacket(&oe, p, &t));
    EXPECT_EQ(std::vector<uint8_t>{3}, fake.SentEngines);
    for (uint32_t answer : {0u, 1u, 0x80000001u}) {
        fake.Throttle = answer;
        EXPECT_EQ(answer, ORV_BaseRateLimitFlow(1, 2));
    }
    EXPECT_TRUE(ORV_BaseIsRateLimitThrottle(7));
    EXPECT_FALSE(ORV_BaseIsRateLimitThrottle(8));
    EXPECT_FALSE(ORV_BaseIsIfCongested(&oe, 1));
    EXPECT_EQ(54, ORV_BaseGetRealL2Length(&oe, 1, 54));
    EXPECT_EQ(ORV_STATUS_OK, ORV_BaseSetIfBandwidth(&oe, 1, nullptr));
}

// Without a datapath nothing throttles: the flow answer is negative, never rate limit 0.
TEST_F(Platform, NoFlowTableMeansNoThrottle)
{
    QN_EnginePlatformSetOps(nullptr);
    EXPECT_LT(static_cast<int32_t>(ORV_BaseRateLimitFlow(1, 2)), 0);
    EXPECT_FALSE(ORV_BaseIsRateLimitThrottle(7));
}

// A tunnel flow's path MTU is what its connection lets one record of the tunnel unit need on the
// wire: IP and TCP headers, the delay option's room and the record header; unknown (0) without a
// connection or a unit.
TEST_F(Platform, TheTunnelsPathMtuComesFromItsConnection)
{
    ORV_FLOW_KEY_I v4{}, v6{}, other{};
    v4.SrcPort = v6.SrcPort = 0x4500;
    v6.IsV6 = 1;
    other.SrcPort = 0x4501;
    EXPECT_EQ(20 + 20 + 8 + 8 + 1400, ORV_BaseQueryPmtu(&oe, &v4, 1));
    EXPECT_EQ(40 + 20 + 8 + 8 + 1400, ORV_BaseQueryPmtu(&oe, &v6, 1));
    fake.LttMtu = 1200;
    EXPECT_EQ(20 + 20 + 8 + 8 + 1200, ORV_BaseQueryPmtu(&oe, &v4, 1)) << "it follows the connection";
    EXPECT_EQ(0, ORV_BaseQueryPmtu(&oe, &other, 1));
    fake.LttMtu = 0;
    EXPECT_EQ(0, ORV_BaseQueryPmtu(&oe, &v4, 1));
}

// The transmit checksum completes what the transit flags ask for.
TEST_F(Platform, TxChecksumCompletesTheHeaderChecksum)
{
    QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacket(&oe, -1, FALSE, 20);
    ASSERT_NE(nullptr, p);
    uint8_t *ip = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    const uint8_t hdr[20] = {0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(ip, hdr, sizeof(hdr));
    p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + 20);
    p->EnvPacket.L4Proto = 17;
    p->L2Len = 20; // the frame as the engine leaves it: no layer-2 header yet
    p->Flags |= ORV_TRANSIT_FLAG_CHKSUM_IP;
    ORV_TxChecksum(p);
    EXPECT_FALSE(p->Flags & ORV_TRANSIT_FLAG_CHKSUM_IP);
    EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(ip, 20, ORV_TRANSIT_FLAG_CHKSUM_IP));
    ORV_BaseFreeOpaquePacket(&oe, p);
}

TEST(PlatformPrimitives, StoppingAThreadThatNeverStartedOnlyAsksItToStop)
{
    QN_THREAD_T t;
    t.Tid = 0;
    t.IsStop.store(FALSE);
    QN_BaseThreadStop(&t);
    EXPECT_TRUE(QN_BaseThreadShouldStop(&t));
    EXPECT_EQ(0u, static_cast<uint64_t>(t.Tid));
    QN_BaseThreadStop(nullptr);
}

// A started thread sees the stop request and is joined; the recursive mutex can be taken again by
// its owner; a signal wakes the waiter.
TEST(PlatformPrimitives, ThreadStopsOnRequestAndSignalWakesWaiter)
{
    struct Shared {
        QN_THREAD_T Thread;
        QN_MUTEX_T Mutex;
        QN_SIG_EVENT_T Event;
        bool Ready = false;
    } s;
    QN_MutexInit(&s.Mutex);
    QN_SignalEventInit(&s.Event);
    ASSERT_EQ(0, QN_ThreadCreate(
                     &s.Thread,
                     [](void *Arg) -> void * {
                         auto *sh = static_cast<Shared *>(Arg);
                         QN_MutexLock(&sh->Mutex);
                         QN_MutexLock(&sh->Mutex); // recursive
                         sh->Ready = true;
                         QN_SignalEventSend(&sh->Event);
                         QN_MutexUnlock(&sh->Mutex);
                         QN_MutexUnlock(&sh->Mutex);
                         while (!QN_BaseThreadShouldStop(&sh->Thread))
                             QN_SleepMs(1);
                         return nullptr;
                     },
                     &s, "EngineTestThreadLongName"));
    QN_MutexLock(&s.Mutex);
    while (!s.Ready)
        QN_SignalEventWaitTimeout(&s.Event, &s.Mutex, 100);
    QN_MutexUnlock(&s.Mutex);
    QN_BaseThreadStop(&s.Thread);
    EXPECT_EQ(0u, static_cast<uint64_t>(s.Thread.Tid));
    QN_SignalEventDestroy(&s.Event);
    QN_MutexDestroy(&s.Mutex);
}

} // namespace
