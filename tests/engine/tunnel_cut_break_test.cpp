// An engine tunnel's recovery where a path is hard on it: cuts of one way or both, again and
// again, loss on a path that keeps its order, round trips from 2 to 600 ms. Engine A opens a
// version 2 tunnel to engine B across a wire that holds every segment 25 ms each way (or as set)
// and may lose listed segments of A's, be cut for a while, hold some segments longer (as one
// queue each way, if asked); A's LAN host sends datagrams into the tunnel as fast as the tunnel
// takes them (at most 64 a millisecond, 614 Mbit/s). The clock is the test's: every step moves
// both engines one millisecond on.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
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
    // The path is cut both ways: everything put on the wire in [CutFrom, CutTo) is lost. A cut
    // of CutForMs may also begin as A puts its data segment CutAtNth on the wire.
    uint64_t CutFrom = 0, CutTo = 0, CutAtNth = 0, CutForMs = 0;
    // Which ways a cut takes: bit 0 A's segments toward B, bit 1 B's toward A.
    uint8_t CutWays = 3;
    // Further cuts, each [from, to) on the path's clock, both ways.
    std::vector<std::pair<uint64_t, uint64_t>> MoreCuts;
    // The wire is one queue each way: a segment never overtakes one put on before it.
    bool Fifo = false;
    uint64_t LastAt[2] = {0, 0};
    // Milliseconds a segment is held beyond the one-way delay (Data: it carries data; Nth: A's
    // data segment count); the wire stays in order of arrival.
    std::function<uint64_t(uint8_t FromEngine, bool Data, uint64_t Nth, uint64_t Ms)> Hold;
    // Every LateEvery-th of A's data segments arrives right behind the LatePlaces-th sent after it.
    uint64_t LateEvery = 0, LatePlaces = 0, Late = 0;
    struct {
        QN_OPAQUE_PACKET *Packet = nullptr;
        uint64_t After = 0;
    } Waiting;
    uint64_t OneWayMs = kOneWayMs;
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
    const bool data = len > 20u + (ip[32] >> 4) * 4u;
    uint64_t nth = 0;
    if (EngineId == 0 && data) {
        nth = ++g_Path->DataSegsFromA;
        if (nth == g_Path->CutAtNth) {
            g_Path->CutFrom = g_Path->Ms;
            g_Path->CutTo = g_Path->Ms + g_Path->CutForMs;
        }
    }
    if (g_Path->Ms >= g_Path->CutFrom && g_Path->Ms < g_Path->CutTo && (g_Path->CutWays >> EngineId & 1)) {
        QN_OpaquePacketDestory(P);
        return 0;
    }
    for (const auto &c : g_Path->MoreCuts)
        if (g_Path->Ms >= c.first && g_Path->Ms < c.second) {
            QN_OpaquePacketDestory(P);
            return 0;
        }
    if (nth && g_Path->LoseFromA && g_Path->LoseFromA(nth, g_Path->Ms)) {
        g_Path->Lost++;
        QN_OpaquePacketDestory(P);
        return 0;
    }
    uint64_t at = g_Path->Ms + g_Path->OneWayMs + (g_Path->Hold ? g_Path->Hold(EngineId, data, nth, g_Path->Ms) : 0u);
    if (g_Path->Fifo) {
        at = std::max(at, g_Path->LastAt[EngineId]);
        g_Path->LastAt[EngineId] = at;
    }
    auto put = [at, EngineId](QN_OPAQUE_PACKET *Q) {
        auto pos = g_Path->Wire.end();
        while (pos != g_Path->Wire.begin() && std::prev(pos)->At > at)
            --pos;
        g_Path->Wire.insert(pos, {at, static_cast<uint8_t>(EngineId ^ 1), Q});
    };
    if (nth && g_Path->LateEvery && !g_Path->Waiting.Packet && nth % g_Path->LateEvery == 0) {
        g_Path->Waiting = {P, nth + g_Path->LatePlaces};
        g_Path->Late++;
        return 0;
    }
    put(P);
    if (nth && g_Path->Waiting.Packet && nth >= g_Path->Waiting.After) {
        put(g_Path->Waiting.Packet);
        g_Path->Waiting.Packet = nullptr;
    }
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

class CutPath : public ::testing::Test {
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
        if (path.Waiting.Packet)
            QN_OpaquePacketDestory(path.Waiting.Packet);
        path.Waiting.Packet = nullptr;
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
        queued = 0xffffffffu;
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
    // dozen, whatever the window lets go, and the tunnel holds at most `queued` of its datagrams.
    void Feed()
    {
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        uint32_t unsent = 0;
        for (const ORV_PACKET *q = l.Out.SendNext; q && unsent < 64; q = q->Next)
            unsent++;
        for (; unsent < 64 && l.Out.NumOfPackets + 8 < l.QLimit && l.Out.NumOfPackets < queued; unsent++)
            Send(datagram);
    }
    // Runs Ms milliseconds of A sending; Watch sees A's tunnel link after each.
    void Transfer(uint32_t Ms, const std::function<void(uint32_t, const ORV_TCPLINK &)> &Watch)
    {
        TransferWhile(Ms, [&](uint32_t T, const ORV_TCPLINK &L) {
            Watch(T, L);
            return true;
        });
    }
    // The same until Watch says stop.
    void TransferWhile(uint32_t Ms, const std::function<bool(uint32_t, const ORV_TCPLINK &)> &Watch)
    {
        for (uint32_t t = 1; t <= Ms; t++) {
            Feed();
            Step();
            if (!Watch(t, a->L2W.TcpLink))
                return;
        }
    }
    // A's segments listed as lost that no longer count in its flight, but for the first: the
    // sender takes that one's old copy out as it turns to send it again, and may find no room.
    uint32_t ListedOutOfFlight() const
    {
        const ORV_LIST *h = &a->L2W.TcpLink.Out.RetranList;
        uint32_t n = 0;
        for (const ORV_LIST *q = h->Next->Next; h->Next != h && q != h; q = q->Next) {
            const ORV_PACKET *p = reinterpret_cast<const ORV_PACKET *>(
                reinterpret_cast<const uint8_t *>(q) - offsetof(ORV_PACKET, Tcp) -
                offsetof(ORV_PACKET_TCP, ListOverlay) - offsetof(ORV_PACKET_TCP_TX, Retran));
            if (!(p->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT))
                n++;
        }
        return n;
    }

    Path path;
    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe[2] = {};
    ORV_ENGINE *engine[2] = {};
    ORV_FLOW_TCP_EXT *a = nullptr, *b = nullptr;
    uint32_t engineFlags = 0x1006;
    uint32_t queued = 0xffffffffu; // the most datagrams A's host keeps in the tunnel
    uint32_t savedFlags = 0;
    uint64_t live = 0;
    const std::vector<uint8_t> datagram = Datagram(kDatagram);
};
uint64_t DeliveredIn(const std::vector<uint64_t> &Del, uint32_t T, uint32_t Ms)
{
    return Del[T - 1] - (T > Ms ? Del[T - 1 - Ms] : 0u);
}

// A path that loses one datagram in a hundred but keeps its order: at such a rate the host has more
// holes than SACK blocks and reports some arrivals a while late, so a segment may go again that
// had arrived. That is a needless resend but no reordering (nothing sent after the segment was
// SACKed before it): the tunnel learns no reordering window, which would hold back the resend of
// every later loss, and runs as fast as before it could learn one.
TEST_F(CutPath, APathThatLosesButKeepsItsOrderIsNotLearnedAsReordering)
{
    const struct {
        uint64_t OneWayMs;
        uint32_t RunMs, PerMille;
    } trips[] = {{25, 8000, 10}, {25, 8000, 30}, {1, 4000, 10}, {300, 25000, 10}};
    for (const auto &trip : trips) {
        SCOPED_TRACE(testing::Message() << 2 * trip.OneWayMs << " ms round trip, " << trip.PerMille << " in 1000 lost");
        Fresh();
        queued = 4000;
        path.OneWayMs = trip.OneWayMs;
        path.Fifo = true;
        ASSERT_TRUE(Establish());
        uint64_t seed = 7;
        const uint32_t perMille = trip.PerMille;
        path.LoseFromA = [&seed, perMille](uint64_t, uint64_t) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % 1000 < perMille;
        };
        const uint64_t resent0 = engine[0]->Statistics.TcpUp.RetransmitPackets, got0 = path.DeliveredToB;
        Transfer(trip.RunMs, [](uint32_t, const ORV_TCPLINK &) {});
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const uint64_t resent = engine[0]->Statistics.TcpUp.RetransmitPackets - resent0;
        printf("%lu ms round trip, %u in 1000 lost: %lu lost, %lu sent again; %.2f datagrams a millisecond; reordering "
               "window %d ms\n",
               static_cast<unsigned long>(2 * trip.OneWayMs), perMille, static_cast<unsigned long>(path.Lost),
               static_cast<unsigned long>(resent), double(path.DeliveredToB - got0) / trip.RunMs,
               _ORV_ETcpReorderWindowMS(&l));
        EXPECT_GT(path.Lost, 50u);
        EXPECT_FALSE(l.Out.IsReordered) << "a path that keeps its order was learned as reordering";
        EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l));
        EXPECT_EQ(0u, a->IStats.RtoCnt);
    }
}
// Nor is a cut of the path: what arrived before it is acknowledged only once the cut is over, by
// the acknowledgement of the resend that fills the hole below it, sooner than that resend could
// be answered. Nothing overtook it. Cuts of one and three seconds, both ways, and two of half a
// second 100 ms apart; the tunnel is back at its rate after each.
TEST_F(CutPath, ACutOfThePathIsNotLearnedAsReordering)
{
    const struct {
        const char *Name;
        uint64_t From, To, From2, To2;
    } rows[] = {
        {"a 1 s cut", 0, 1000, 0, 0},
        {"a 3 s cut", 0, 3000, 0, 0},
        {"two 500 ms cuts 100 ms apart", 0, 500, 600, 1100},
    };
    constexpr uint32_t kWarm = 3000, kAfter = 4000;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        queued = 1000;
        ASSERT_TRUE(Establish());
        const uint64_t t0 = path.Ms + kWarm + 1;
        path.CutFrom = t0 + r.From;
        path.CutTo = t0 + r.To;
        if (r.To2)
            path.MoreCuts.push_back({t0 + r.From2, t0 + r.To2});
        const uint32_t end = kWarm + static_cast<uint32_t>(r.To2 ? r.To2 : r.To);
        std::vector<uint64_t> del;
        Transfer(end + kAfter, [&](uint32_t, const ORV_TCPLINK &) { del.push_back(path.DeliveredToB); });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double before = DeliveredIn(del, kWarm, 1000) / 1000.0;
        const double after = DeliveredIn(del, end + kAfter, 1000) / 1000.0;
        printf("%s: %.1f datagrams a millisecond before, %.1f in the last second; %u time-outs; reordering window "
               "%d ms\n",
               r.Name, before, after, unsigned(a->IStats.RtoCnt), _ORV_ETcpReorderWindowMS(&l));
        EXPECT_GE(after, 0.9 * before);
        EXPECT_FALSE(l.Out.IsReordered) << "a path that keeps its order was learned as reordering";
        EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l));
    }
}

// Cuts beyond the one of both ways for a while: of one way only (A's segments, or B's
// acknowledgements), again and again (a second cut while the tunnel recovers from the first, three
// short ones), of 6 and 10 s (time-outs backed off), with 20 datagrams queued or as many as the
// tunnel takes, and over paths of 2 and 600 ms. After each the tunnel is back at 90 % of its rate
// (over two round trips, or 100 ms) within 1.5 s of the last cut's end, 3 s after a cut of
// several seconds, 15 round trips on the 600 ms path; it runs at its rate a few seconds on, is not
// conservative, and has learned no reordering.
TEST_F(CutPath, EveryKindOfCutIsRiddenOut)
{
    struct Row {
        const char *Name;
        uint64_t OneWayMs;
        uint32_t Queued, WarmMs, BackMs;
        std::vector<std::pair<uint64_t, uint64_t>> Cuts; // from the end of the warm-up: [from, to)
        uint8_t Ways;
    };
    const std::vector<Row> rows = {
        {"both ways 100 ms", 25, 1000, 3000, 1500, {{0, 100}}, 3},
        {"both ways 6 s", 25, 1000, 3000, 3000, {{0, 6000}}, 3},
        {"both ways 10 s", 25, 1000, 3000, 3000, {{0, 10000}}, 3},
        {"A to B only, 500 ms", 25, 1000, 3000, 1500, {{0, 500}}, 1},
        {"A to B only, 2 s", 25, 1000, 3000, 1500, {{0, 2000}}, 1},
        {"B to A only, 500 ms", 25, 1000, 3000, 1500, {{0, 500}}, 2},
        {"B to A only, 2 s", 25, 1000, 3000, 1500, {{0, 2000}}, 2},
        {"500 ms, 300 ms back, 500 ms", 25, 1000, 3000, 1500, {{0, 500}, {800, 1300}}, 3},
        {"three of 200 ms, 400 ms apart", 25, 1000, 3000, 1500, {{0, 200}, {600, 800}, {1200, 1400}}, 3},
        {"500 ms, 20 datagrams queued", 25, 20, 3000, 1500, {{0, 500}}, 3},
        {"500 ms, as many queued as it takes", 25, 0xffffffffu, 3000, 1500, {{0, 500}}, 3},
        {"500 ms over a 2 ms path", 1, 1000, 3000, 1500, {{0, 500}}, 3},
        {"500 ms over a 600 ms path", 300, 4000, 20000, 9000, {{0, 500}}, 3},
        {"2 s over a 600 ms path", 300, 4000, 20000, 9000, {{0, 2000}}, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        queued = r.Queued;
        path.OneWayMs = r.OneWayMs;
        ASSERT_TRUE(Establish());
        const uint64_t t0 = path.Ms + r.WarmMs + 1;
        path.CutFrom = t0 + r.Cuts[0].first;
        path.CutTo = t0 + r.Cuts[0].second;
        path.CutWays = r.Ways;
        for (size_t i = 1; i < r.Cuts.size(); i++)
            path.MoreCuts.push_back({t0 + r.Cuts[i].first, t0 + r.Cuts[i].second});
        const uint32_t cutEnd = r.WarmMs + static_cast<uint32_t>(r.Cuts.back().second);
        const uint32_t span = std::max<uint32_t>(100, 4 * static_cast<uint32_t>(r.OneWayMs));
        std::vector<uint64_t> del;
        double before = 0;
        int32_t back = -1;
        TransferWhile(cutEnd + 30000, [&](uint32_t T, const ORV_TCPLINK &) {
            del.push_back(path.DeliveredToB);
            if (T == r.WarmMs)
                before = DeliveredIn(del, T, 2000) / 2000.0;
            if (T >= cutEnd + span && back < 0 && DeliveredIn(del, T, span) >= 0.9 * before * span)
                back = static_cast<int32_t>(T - cutEnd);
            return back < 0 || T < cutEnd + back + 5000;
        });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double end = DeliveredIn(del, static_cast<uint32_t>(del.size()), 2000) / 2000.0;
        printf("%s: %.1f datagrams a millisecond before; back at 90 %% %d ms after the cut, %.1f two seconds later; "
               "%u time-outs\n",
               r.Name, before, back, end, unsigned(a->IStats.RtoCnt));
        ASSERT_GT(before, 0.3);
        EXPECT_GE(back, 0) << "not back at 90 % within 30 s";
        EXPECT_LE(back, static_cast<int32_t>(r.BackMs));
        EXPECT_GE(end, 0.9 * before);
        EXPECT_FALSE(l.IsConservative);
        EXPECT_FALSE(l.Out.IsReordered);
    }
}

// A path that reorders for a while (a failover onto a path of two links, a change of route) and
// then only loses, as most do: the reordering window the tunnel learned falls back to a step and
// then closes, and the tunnel runs at the rate of one whose path never reordered. One whose path
// goes on reordering (and losing) keeps its window open.
TEST_F(CutPath, AReorderingWindowClosesOnceThePathNoLongerReorders)
{
    constexpr uint32_t kRun = 12000, kLast = 5000;
    const struct {
        const char *Name;
        uint64_t ReorderMs; // from the start; 0: never, ~0: always
        bool WantOpen;
    } rows[] = {
        {"never reordered", 0, false},
        {"reordered for 3 s, then only losing", 3000, false},
        {"reordering and losing throughout", ~0ull, true},
    };
    double clean = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        queued = 4000;
        ASSERT_TRUE(Establish());
        const uint64_t start = path.Ms, until = r.ReorderMs == ~0ull ? ~0ull : start + r.ReorderMs;
        path.Hold = [until](uint8_t From, bool Data, uint64_t Nth, uint64_t Ms) {
            return Ms < until && From == 0 && Data && Nth % 40 == 0 ? 10u : 0u;
        };
        uint64_t seed = 3;
        const uint64_t lossFrom = start + 4000;
        path.LoseFromA = [&seed, lossFrom](uint64_t, uint64_t Ms) {
            if (Ms < lossFrom)
                return false;
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % 1000 < 10;
        };
        std::vector<uint64_t> del;
        bool learned = false;
        Transfer(kRun, [&](uint32_t, const ORV_TCPLINK &L) {
            del.push_back(path.DeliveredToB);
            learned = learned || _ORV_ETcpReorderWindowMS(&L) > 0;
        });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double rate = DeliveredIn(del, kRun, kLast) / double(kLast);
        printf("%s: %.2f datagrams a millisecond over the last %u ms at 1 %% loss; reordering window %d ms\n", r.Name,
               rate, kLast, _ORV_ETcpReorderWindowMS(&l));
        if (!r.ReorderMs) {
            clean = rate;
            EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l));
            continue;
        }
        EXPECT_TRUE(learned) << "the reordering was learned";
        if (r.WantOpen) {
            EXPECT_GT(_ORV_ETcpReorderWindowMS(&l), 0) << "the path still reorders";
        } else {
            EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l)) << "the window outlasted the reordering";
            EXPECT_GE(rate, 0.95 * clean) << "against " << clean << " on a path that never reordered";
        }
    }
}

} // namespace
