// Two engines and the path between them, for the tests of an engine tunnel over a path that is
// hard on it: engine A opens a version 2 tunnel to engine B across a wire that holds every
// segment 25 ms each way (or as set) and may lose listed segments of A's, be cut for a while,
// hold some segments longer (as one queue each way, if asked); A's LAN host sends datagrams into
// the tunnel as fast as the tunnel takes them (at most 64 a millisecond, 614 Mbit/s). The clock is
// the test's: every step moves both engines one millisecond on.
#ifndef QN_TEST_ENGINE_TUNNEL_PATH_WORLD_H
#define QN_TEST_ENGINE_TUNNEL_PATH_WORLD_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <deque>
#include <functional>
#include <new>
#include <utility>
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

namespace tunnel_path {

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
extern Path *g_Path;

// The platform's send: a segment goes on the wire (or is lost there); a datagram out of a
// tunnel's LAN end is counted and freed.
int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T);
int CfgQuery(ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg);
int DeriveRoute(QN_OPAQUE_PACKET *P, uint32_t TunnelIfIndex, ORV_TRANSIT *T);
// Packets allocated and not yet freed.
uint64_t LivePackets();
// An inner IPv4 UDP datagram of Total bytes from A's LAN to B's.
std::vector<uint8_t> Datagram(uint32_t Total);
// Datagrams delivered out of B's end in the Ms milliseconds before T, from the count after each
// millisecond (Del[t - 1] after millisecond t).
uint64_t DeliveredIn(const std::vector<uint64_t> &Del, uint32_t T, uint32_t Ms);

// Both engines on the path, set up afresh for each test.
class World : public ::testing::Test {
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

} // namespace tunnel_path

#endif
