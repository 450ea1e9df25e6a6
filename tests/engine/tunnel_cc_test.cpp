// The congestion control of an engine tunnel over a path with delay: engine A opens a version 2
// tunnel to engine B across a wire that holds every segment 25 ms each way (a 50 ms round trip)
// and may lose listed segments of A's; A's LAN host sends datagrams into the tunnel as fast as the
// tunnel takes them. The clock is the test's: every step moves both engines one millisecond on.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <functional>
#include <vector>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseCfg.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

namespace {

constexpr uint32_t kIpA = 0x0a000002, kIpB = 0x0a010002;
constexpr uint16_t kPort = 0x4500;
constexpr uint32_t kTid = 0x05A00100;
constexpr uint32_t kOneWayMs = 25;
constexpr uint32_t kDatagram = 1200;

struct OnWire {
    uint64_t At; // when it reaches the other engine
    uint8_t ToEngine;
    QN_OPAQUE_PACKET *Packet;
};

struct Path {
    uint64_t Ms = 100000, Us = 100000000;
    std::deque<OnWire> Wire;
    uint64_t DataSegsFromA = 0; // A's segments with data put on the wire so far
    // A's data segment (counted from 1) that it says true for is lost; Ms is the clock.
    std::function<bool(uint64_t Nth, uint64_t Ms)> LoseFromA;
    uint64_t Lost = 0;
    uint64_t DeliveredToB = 0; // datagrams out of B's end of the tunnel
    uint64_t AcksFromB = 0;    // B's tunnel segments without data
    void (*EncapCb)(QN_OPAQUE_PACKET *, void *) = nullptr;
    void (*DecapCb)(QN_OPAQUE_PACKET *, void *) = nullptr;
};
Path *g_Path;

int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    if (T->OutIfIndex == kTid) {
        if (EngineId == 1)
            g_Path->DeliveredToB++;
        QN_OpaquePacketDestory(P);
        return 0;
    }
    if (T->OutIfIndex != kTid + 128) {
        QN_OpaquePacketDestory(P);
        return 0;
    }
    const QN_ENV_PACKET &e = P->EnvPacket;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const size_t len = static_cast<size_t>(e.Buf + e.L2Offset + P->L2Len - ip);
    if (EngineId == 1 && len <= 20u + (ip[32] >> 4) * 4u)
        g_Path->AcksFromB++;
    if (EngineId == 0 && len > 20u + (ip[32] >> 4) * 4u) {
        const uint64_t nth = ++g_Path->DataSegsFromA;
        if (g_Path->LoseFromA && g_Path->LoseFromA(nth, g_Path->Ms)) {
            g_Path->Lost++;
            QN_OpaquePacketDestory(P);
            return 0;
        }
    }
    g_Path->Wire.push_back({g_Path->Ms + kOneWayMs, static_cast<uint8_t>(EngineId ^ 1), P});
    return 0;
}

int CfgQuery(ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    if (Key->SrcPort != kPort)
        return -2;
    *Cfg = ORV_LTT_CFG{};
    Cfg->TunnelId = kTid;
    Cfg->Mtu = 1400;
    return 0;
}

int DeriveRoute(QN_OPAQUE_PACKET *P, uint32_t TunnelIfIndex, ORV_TRANSIT *T)
{
    T->InIfIndex = 0xFFFFFFFFu;
    T->OutIfIndex = (P->Flags & ORV_TRANSIT_FLAG_INTERNAL) ? TunnelIfIndex + 128 : TunnelIfIndex;
    T->Priority = 0;
    return 0;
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

// An inner IPv4 UDP datagram of Total bytes from A's LAN to B's.
std::vector<uint8_t> Datagram(uint32_t Total)
{
    std::vector<uint8_t> v(Total);
    v[0] = 0x45;
    v[2] = static_cast<uint8_t>(Total >> 8);
    v[3] = static_cast<uint8_t>(Total);
    v[8] = 64;
    v[9] = 17;
    const uint8_t src[4] = {192, 168, 1, 10}, dst[4] = {192, 168, 2, 20};
    memcpy(&v[12], src, 4);
    memcpy(&v[16], dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(v[i] << 8 | v[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    v[10] = static_cast<uint8_t>(~sum >> 8);
    v[11] = static_cast<uint8_t>(~sum);
    v[20] = 0x30;
    v[21] = 0x39;
    v[22] = 0x30;
    v[23] = 0x3a;
    v[24] = static_cast<uint8_t>((Total - 20) >> 8);
    v[25] = static_cast<uint8_t>(Total - 20);
    return v;
}

class TunnelPath : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override { Start(); }
    void Start()
    {
        g_Path = &path;
        ops = QN_ENGINE_PLATFORM_OPS{};
        ops.BaseSendPacket = SendOp;
        ops.GetMilliSecondTicks = [] { return g_Path->Ms; };
        ops.GetMicroSecondTicks = [] { return g_Path->Us; };
        ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
        ops.LttIfDeriveFlowCtx = DeriveRoute;
        ops.LttQueryCfg = CfgQuery;
        ops.AsyncCryptInit = [](ORV_OPAQUE_ENGINE *, void (*E)(QN_OPAQUE_PACKET *, void *),
                                void (*D)(QN_OPAQUE_PACKET *, void *)) {
            g_Path->EncapCb = E;
            g_Path->DecapCb = D;
        };
        // Encryption answers at once and changes nothing.
        ops.AsyncCryptEncap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { g_Path->EncapCb(P, C); };
        ops.AsyncCryptDecap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { g_Path->DecapCb(P, C); };
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        for (uint8_t i = 0; i < 2; i++) {
            engine[i] = QN_BaseEngineCreate(i, 0, 2048, &oe[i]);
            ASSERT_NE(nullptr, engine[i]);
            ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine[i], 0, nullptr, nullptr, nullptr));
            engine[i]->Flags = engineFlags;
        }
        savedFlags = ORV_ECfg.TcpFlags;
        ORV_ECfg.TcpFlags = (savedFlags & ~ORV_ETCP_FLAG_LTT_CLIENT) | ORV_ETCP_FLAG_LTT_V2;
        live = LivePackets();
    }
    void TearDown() override { Stop(); }
    void Stop()
    {
        ORV_ECfg.TcpFlags = savedFlags;
        for (OnWire &w : path.Wire)
            QN_OpaquePacketDestory(w.Packet);
        path.Wire.clear();
        for (uint8_t i = 0; i < 2; i++) {
            ORV_TRANSIT t;
            while (QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(engine[i], &t))
                QN_OpaquePacketDestory(p);
            QN_BaseEngineDestroy(i);
        }
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
    }
    // Both engines and the path again from nothing, for the next row of a table.
    void Fresh(uint32_t EngineFlags = 0x1006)
    {
        Stop();
        path.~Path();
        new (&path) Path();
        engineFlags = EngineFlags;
        Start();
    }
    // One millisecond: what reaches an engine now arrives, then both run their timers.
    void Step()
    {
        path.Ms++;
        path.Us += 1000;
        while (!path.Wire.empty() && path.Wire.front().At <= path.Ms) {
            OnWire w = path.Wire.front();
            path.Wire.pop_front();
            ORV_TRANSIT t{};
            t.InIfIndex = kTid + 128;
            t.OutIfIndex = 0xFFFFFFFFu;
            t.Actions = ORV_FLOW_ACTION_ACC;
            w.Packet->Flags = ORV_TRANSIT_FLAG_W2L;
            w.Packet->Tid = 0;
            ORV_EngineProcessEvents(engine[w.ToEngine], w.Packet, &t);
        }
        for (uint8_t e = 0; e < 2; e++)
            ORV_EngineProcessEvents(engine[e], nullptr, nullptr);
    }
    bool Establish()
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = kIpA;
        k.DstIp.V4 = kIpB;
        k.SrcPort = k.DstPort = kPort;
        k.Protocol = 6;
        if (ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2) != ORV_STATUS_OK)
            return false;
        for (int i = 0; i < 2000; i++) {
            a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
            b = ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid);
            if (a && b)
                return true;
            Step();
        }
        return false;
    }
    // A datagram from A's LAN host into the tunnel.
    void Send(const std::vector<uint8_t> &Ip)
    {
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size()) + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.Data = e.Buf + 128;
        memcpy(e.Data, Ip.data(), Ip.size());
        e.DataLen = static_cast<uint16_t>(Ip.size());
        e.Tail = e.Data + Ip.size();
        e.L4Offset = static_cast<uint16_t>(128 + 20);
        p->L2Len = static_cast<uint16_t>(Ip.size());
        p->Flags = ORV_TRANSIT_FLAG_W2L;
        p->CtxType = 1;
        p->Tid = kTid;
        ORV_TRANSIT t{};
        t.InIfIndex = kTid;
        t.OutIfIndex = 0xFFFFFFFFu;
        ORV_EngineProcessEvents(engine[0], p, &t);
    }
    // A's host keeps the tunnel's queue from running dry: the segments not yet sent stay a few
    // dozen, whatever the window lets go.
    void Feed()
    {
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        uint32_t unsent = 0;
        for (const ORV_PACKET *q = l.Out.SendNext; q && unsent < 64; q = q->Next)
            unsent++;
        for (; unsent < 64 && l.Out.NumOfPackets + 8 < l.QLimit; unsent++)
            Send(datagram);
    }
    // Runs Ms milliseconds of A sending; Watch sees A's tunnel link after each.
    void Transfer(uint32_t Ms, const std::function<void(uint32_t, const ORV_TCPLINK &)> &Watch)
    {
        for (uint32_t t = 1; t <= Ms; t++) {
            Feed();
            Step();
            Watch(t, a->L2W.TcpLink);
        }
    }

    Path path;
    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe[2] = {};
    ORV_ENGINE *engine[2] = {};
    ORV_FLOW_TCP_EXT *a = nullptr, *b = nullptr;
    uint32_t engineFlags = 0x1006;
    uint32_t savedFlags = 0;
    uint64_t live = 0;
    const std::vector<uint8_t> datagram = Datagram(kDatagram);
};

// One segment lost while the tunnel's window is still small is chance, not a sign that the path
// is narrow: the recovery it starts keeps the window and the tunnel goes on to a window the path
// can fill. A burst that takes a large share of what was sent is congestion, and makes the tunnel
// conservative, as it would a plain flow.
TEST_F(TunnelPath, ALossAmongTheFirstSegmentsLeavesTheWindowFreeToGrow)
{
    struct Row {
        const char *Name;
        std::function<bool(uint64_t, uint64_t)> Lose;
        bool WantConservative;
    } rows[] = {
        {"nothing lost", nullptr, false},
        {"the 30th segment lost", [](uint64_t N, uint64_t) { return N == 30; }, false},
        {"the 3rd segment lost", [](uint64_t N, uint64_t) { return N == 3; }, false},
        {"the 30th and 31st lost", [](uint64_t N, uint64_t) { return N == 30 || N == 31; }, false},
        {"the 30th to 34th lost: one in sixteen", [](uint64_t N, uint64_t) { return N >= 30 && N < 35; }, false},
        {"the 30th to 39th lost: one in eight", [](uint64_t N, uint64_t) { return N >= 30 && N < 40; }, true},
        {"the 30th to 59th lost: one in three", [](uint64_t N, uint64_t) { return N >= 30 && N < 60; }, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        ASSERT_TRUE(Establish());
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        ASSERT_LT(l.Cst.CWnd, ORV_ECfg.HalfCwndLowLimit) << "the window starts small";
        ASSERT_TRUE(l.Out.CanSendSack) << "the tunnel's ends use SACK";
        path.LoseFromA = r.Lose;
        int32_t past1M = -1;
        uint32_t smallest = l.Cst.CWnd;
        Transfer(2000, [&](uint32_t T, const ORV_TCPLINK &L) {
            if (past1M < 0 && L.Cst.CWnd > (1u << 20))
                past1M = static_cast<int32_t>(T);
            if (path.DataSegsFromA > 30 && L.Cst.CWnd < smallest)
                smallest = L.Cst.CWnd;
        });
        EXPECT_EQ(r.Lose ? 1u : 0u, path.Lost ? 1u : 0u) << "the loss happened";
        EXPECT_EQ(r.WantConservative, l.IsConservative != 0);
        EXPECT_EQ(0u, l.IsCongest) << "no mark waits for a later recovery";
        if (!r.WantConservative) {
            EXPECT_GT(past1M, 0) << "the window passed 1 MB within 2 s; smallest after the loss " << smallest
                                 << ", now " << l.Cst.CWnd;
            EXPECT_EQ(0u, a->IStats.RecEnterCongests);
            EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshHigh) * l.Mss, l.MinSsThresh);
        } else {
            EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshLow) * l.Mss, l.MinSsThresh);
            EXPECT_LT(l.Cst.CWnd, 1u << 20) << "congestion holds the window down";
        }
        EXPECT_GT(path.DeliveredToB, 1000u);
    }
}

// Conservative mode, however the tunnel came to it (a burst of losses on its small window, or a
// time-out while the window was small), lasts until a recovery is judged random: the path has
// shown chance loss since, and the window is free to grow again. An engine set up conservative
// keeps its tunnels so.
TEST_F(TunnelPath, ConservativeModeEndsWhenALaterRecoveryIsJudgedRandom)
{
    constexpr uint64_t kLater = 3000; // the 1 s mark, about
    struct Row {
        const char *Name;
        uint32_t EngineFlags;
        // What makes the tunnel conservative: A's data segment, by number and by the time since
        // the transfer began.
        std::function<bool(uint64_t, uint64_t)> First;
        bool WantLeft;
    } rows[] = {
        {"a burst on the small window", 0x1006, [](uint64_t N, uint64_t) { return N >= 30 && N < 60; }, true},
        {"a time-out of the small window", 0x1006, [](uint64_t N, uint64_t Ms) { return N >= 30 && Ms < 1500; }, true},
        {"an engine set up conservative", 0x1006 | ORV_ENGINE_FLAG_CONSERV, [](uint64_t, uint64_t) { return false; },
         false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh(r.EngineFlags);
        ASSERT_TRUE(Establish());
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        uint64_t laterNth = 0;
        const uint64_t t0 = path.Ms;
        path.LoseFromA = [&](uint64_t N, uint64_t Ms) {
            if (r.First(N, Ms - t0))
                return true;
            // One segment lost once the tunnel has moved kLater more.
            if (l.IsConservative && !laterNth && N > kLater)
                laterNth = N;
            return N == laterNth;
        };
        int32_t entered = l.IsConservative ? 0 : -1, left = -1, past1M = -1;
        uint32_t recoveriesAtLeave = 0;
        Transfer(8000, [&](uint32_t T, const ORV_TCPLINK &L) {
            if (entered < 0 && L.IsConservative)
                entered = static_cast<int32_t>(T);
            if (entered >= 0 && left < 0 && !L.IsConservative) {
                left = static_cast<int32_t>(T);
                recoveriesAtLeave = a->IStats.RecLeaveNormals;
            }
            if (left >= 0 && past1M < 0 && L.Cst.CWnd > (1u << 20))
                past1M = static_cast<int32_t>(T);
        });
        ASSERT_GE(entered, 0) << "never conservative";
        ASSERT_NE(0u, laterNth) << "the later segment was lost";
        if (r.WantLeft) {
            EXPECT_GE(left, 0) << "conservative to the end; window " << l.Cst.CWnd;
            if (left >= 0) {
                EXPECT_GE(recoveriesAtLeave, 1u) << "left at a recovery's end";
                EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshHigh) * l.Mss, l.MinSsThresh);
                EXPECT_GT(past1M, 0) << "the window grew past 1 MB after; now " << l.Cst.CWnd;
            }
        } else {
            EXPECT_LT(left, 0) << "left conservative mode";
            EXPECT_TRUE(l.IsConservative);
        }
    }
}

// Under steady chance loss one recovery follows another: each resends what it lost (taking that
// from the window), ends judged random and gives the window back, and the next often starts a few
// milliseconds later, before the link has sent a round trip at the window given back. That next
// recovery keeps the window the one before kept: what was resent does not stay cut from it, so the
// window does not shrink recovery by recovery, nor collapse to the few segments still unanswered
// when a hole has just been filled.
TEST_F(TunnelPath, ARandomRecoveryRightAfterAnotherKeepsItsWindow)
{
    ASSERT_TRUE(Establish());
    uint64_t seed = 12345;
    path.LoseFromA = [&seed](uint64_t, uint64_t) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % 1000 < 10; // one in a hundred
    };
    uint32_t entries = 0, leaves = 0, lastLeave = 0, kept = 0, worstAfter = 0, worstBefore = 0, followed = 0;
    double worst = 2.0;
    Transfer(8000, [&](uint32_t T, const ORV_TCPLINK &L) {
        if (a->IStats.RecLeaveNormals != leaves) {
            leaves = a->IStats.RecLeaveNormals;
            lastLeave = T;
        }
        if (a->IStats.RecEnterNormals == entries)
            return;
        entries = a->IStats.RecEnterNormals;
        // A recovery entered within a round trip of the last one's end, that one having kept a
        // window of its own.
        if (kept && lastLeave && T - lastLeave < static_cast<uint32_t>(L.SRtt)) {
            followed++;
            const double r = static_cast<double>(L.Cst.CWnd) / kept;
            if (r < worst) {
                worst = r;
                worstAfter = L.Cst.CWnd;
                worstBefore = kept;
            }
        }
        kept = L.Cst.CWnd;
    });
    EXPECT_EQ(0u, a->IStats.RecEnterCongests);
    EXPECT_EQ(0u, a->IStats.RtoCnt);
    EXPECT_FALSE(a->L2W.TcpLink.IsConservative);
    ASSERT_GT(followed, 20u) << "recoveries that followed one another: " << followed << " of " << entries;
    EXPECT_GE(worst, 0.9) << "a recovery right after another sized its window to " << worstAfter << " from the "
                          << worstBefore << " the one before kept";
}

// A tunnel's receiver lets one acknowledgement cover what reached it within a millisecond, so
// a bulk transfer draws a fraction of the frames back that a segment each would, and the sender's
// window grows as fast; a gap is still answered at once, so a lost segment is resent as soon as
// with an acknowledgement for every segment.
TEST_F(TunnelPath, TheReceiverAcknowledgesByTheMillisecondAndAGapAtOnce)
{
    const uint16_t saved = ORV_ECfg.LttDelayedAckMS;
    ASSERT_EQ(1u, saved) << "the built-in value";
    struct Result {
        uint64_t Acks, Data, Delivered;
        int32_t Past1M, Resent;
    };
    auto run = [&](uint16_t DelayMs, uint64_t LoseNth) {
        Fresh();
        ORV_ECfg.LttDelayedAckMS = DelayMs;
        Result r{};
        if (!Establish()) {
            ADD_FAILURE() << "no tunnel";
            return r;
        }
        path.LoseFromA = [LoseNth](uint64_t N, uint64_t) { return N == LoseNth; };
        const uint64_t acks0 = path.AcksFromB;
        r.Past1M = r.Resent = -1;
        int32_t lostAt = -1;
        Transfer(2000, [&](uint32_t T, const ORV_TCPLINK &L) {
            if (r.Past1M < 0 && L.Cst.CWnd > (1u << 20))
                r.Past1M = static_cast<int32_t>(T);
            if (lostAt < 0 && path.Lost)
                lostAt = static_cast<int32_t>(T);
            if (lostAt >= 0 && r.Resent < 0 && a->IStats.RecLeaveNormals)
                r.Resent = static_cast<int32_t>(T) - lostAt;
        });
        r.Acks = path.AcksFromB - acks0;
        r.Data = path.DataSegsFromA;
        r.Delivered = path.DeliveredToB;
        ORV_ECfg.LttDelayedAckMS = saved;
        return r;
    };
    for (const uint64_t lose : {uint64_t(0), uint64_t(3000)}) {
        SCOPED_TRACE(lose ? "the 3000th segment lost" : "nothing lost");
        const Result each = run(0, lose), byMs = run(saved, lose);
        EXPECT_GT(each.Acks * 10, each.Data * 9) << "a segment each: " << each.Acks << " for " << each.Data;
        EXPECT_LT(byMs.Acks * 4, byMs.Data) << "by the millisecond: " << byMs.Acks << " for " << byMs.Data;
        EXPECT_GT(byMs.Past1M, 0) << "the window passed 1 MB within 2 s";
        EXPECT_GE(byMs.Delivered * 10, each.Delivered * 9)
            << "delivered " << byMs.Delivered << " against " << each.Delivered;
        if (lose) {
            ASSERT_GE(each.Resent, 0);
            ASSERT_GE(byMs.Resent, 0) << "the recovery ended";
            EXPECT_LE(byMs.Resent, each.Resent + 2) << "the gap was answered at once";
        }
    }
}

} // namespace
