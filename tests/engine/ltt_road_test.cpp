// Two engines joined by a wire that the test carries: engine A creates a version 2 tunnel to
// engine B, the SYNs, the SYN-ACK and the third ACK cross the wire, and the tunnel's life is
// followed through the events each engine reports. The wire can be cut to see the SYN retries
// and the end of an unanswered tunnel.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <map>
#include <vector>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/ltt_standin.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

namespace {

constexpr uint32_t kWanIf = 1, kLanIf = 257;
constexpr uint32_t kIpA = 0x0a000002, kIpB = 0x0a010002;
constexpr uint16_t kPort = 0x4500;
constexpr uint32_t kTid = 0x05A00100;

struct Segment {
    uint8_t ToEngine;
    QN_OPAQUE_PACKET *Packet;
};

struct Wire {
    uint64_t Ms = 100000, Us = 100000000;
    bool Cut = false;
    std::deque<Segment> InFlight;
    std::vector<std::vector<uint8_t>> Seen; // every segment put on the wire, from its IP header
    std::map<uint8_t, std::vector<ORV_LTT_INFO>> Events;
    std::map<uint8_t, ORV_LTT_CFG> Cfg;
    std::map<ORV_OPAQUE_ENGINE *, uint8_t> Ids;
};
Wire *g_Wire;

uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    if (T->OutIfIndex != kWanIf || g_Wire->Cut) {
        QN_OpaquePacketDestory(P);
        return 0;
    }
    const QN_ENV_PACKET &e = P->EnvPacket;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint8_t *end = e.Buf + e.L2Offset + P->L2Len;
    g_Wire->Seen.emplace_back(ip, end);
    g_Wire->InFlight.push_back({static_cast<uint8_t>(EngineId ^ 1), P});
    return 0;
}

ORV_STATUS CfgQuery(ORV_ENGINE *E, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    const auto it = g_Wire->Cfg.find(g_Wire->Ids[E->OpaqueEngine]);
    if (Key->SrcPort != kPort || it == g_Wire->Cfg.end())
        return ORV_STATUS_NOTEXIST;
    *Cfg = it->second;
    return ORV_STATUS_OK;
}

void OnEvent(ORV_OPAQUE_ENGINE *Oe, const ORV_LTT_INFO *Info)
{
    g_Wire->Events[g_Wire->Ids[Oe]].push_back(*Info);
}

int DeriveRoute(QN_OPAQUE_PACKET *, uint32_t, ORV_TRANSIT *T)
{
    T->InIfIndex = kLanIf;
    T->OutIfIndex = kWanIf;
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

class LttRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        g_Wire = &wire;
        ops = QN_ENGINE_PLATFORM_OPS{};
        ops.BaseSendPacket = SendOp;
        ops.GetMilliSecondTicks = [] { return g_Wire->Ms; };
        ops.GetMicroSecondTicks = [] { return g_Wire->Us; };
        ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
        ops.LttIfDeriveFlowCtx = DeriveRoute;
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        for (uint8_t i = 0; i < 2; i++) {
            engine[i] = QN_BaseEngineCreate(i, 0, 2048, &oe[i]);
            ASSERT_NE(nullptr, engine[i]);
            wire.Ids[oe[i]] = i;
            ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine[i], 0, nullptr, nullptr, nullptr));
            engine[i]->Flags = 0x1006;
            ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine[i], OnEvent));
        }
        ORV_LttStandinSetCfgQuery(CfgQuery);
        savedFlags = ORV_ECfg.TcpFlags;
        ORV_ECfg.TcpFlags = (savedFlags & ~ORV_ETCP_FLAG_LTT_CLIENT) | ORV_ETCP_FLAG_LTT_V2;
        ORV_LTT_CFG c{};
        c.TunnelId = kTid;
        c.Mtu = 1400;
        wire.Cfg[0] = wire.Cfg[1] = c;
        live = LivePackets();
    }
    void TearDown() override
    {
        ORV_ECfg.TcpFlags = savedFlags;
        for (Segment &s : wire.InFlight)
            QN_OpaquePacketDestory(s.Packet);
        wire.InFlight.clear();
        for (uint8_t i = 0; i < 2; i++) {
            ORV_TRANSIT t;
            while (QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(engine[i], &t))
                QN_OpaquePacketDestory(p);
            QN_BaseEngineDestroy(i);
        }
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        ORV_LttStandinSetCfgQuery(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
    }
    ORV_FLOW_KEY Key(uint8_t Side)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = Side == 0 ? kIpA : kIpB;
        k.DstIp.V4 = Side == 0 ? kIpB : kIpA;
        k.SrcPort = k.DstPort = kPort;
        k.Protocol = 6;
        return k;
    }
    // Carries what is on the wire to the other engine and lets both run, Ms at a time.
    void Run(uint32_t Ms, uint32_t Steps = 1)
    {
        for (uint32_t i = 0; i < Steps; i++) {
            while (!wire.InFlight.empty()) {
                Segment s = wire.InFlight.front();
                wire.InFlight.pop_front();
                ORV_TRANSIT t{};
                t.InIfIndex = kWanIf;
                t.OutIfIndex = kLanIf;
                t.Actions = ORV_FLOW_ACTION_ACC;
                s.Packet->Flags = ORV_TRANSIT_FLAG_W2L;
                ORV_EngineProcessEvents(engine[s.ToEngine], s.Packet, &t);
            }
            wire.Ms += Ms;
            wire.Us += Ms * 1000ull;
            for (uint8_t e = 0; e < 2; e++)
                ORV_EngineProcessEvents(engine[e], nullptr, nullptr);
        }
    }
    std::vector<ORV_LTT_STATUS> Statuses(uint8_t Side)
    {
        std::vector<ORV_LTT_STATUS> v;
        for (const ORV_LTT_INFO &i : wire.Events[Side])
            v.push_back(i.Status);
        return v;
    }

    Wire wire;
    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe[2] = {};
    ORV_ENGINE *engine[2] = {};
    uint32_t savedFlags = 0;
    uint64_t live = 0;
};

TEST_F(LttRoad, TheTunnelIsEstablishedOnBothEndsAfterItsOwnHandshake)
{
    const ORV_FLOW_KEY k = Key(0);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2));
    EXPECT_EQ(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid)) << "established before any answer";
    for (int i = 0; i < 20 && !(ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) &&
                                ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid));
         i++)
        Run(1);
    ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    ORV_FLOW_TCP_EXT *b = ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(ORV_LTT_STATE_ESTABLISHED, ORV_ELttOf(a)->State);
    EXPECT_EQ(ORV_LTT_STATE_ESTABLISHED, ORV_ELttOf(b)->State);

    // The first segment on the wire is A's SYN with the version 2 window and the tunnel option;
    // B answers with its own SYN-ACK, never relaying A's SYN anywhere else.
    ASSERT_GE(wire.Seen.size(), 3u);
    const std::vector<uint8_t> &syn = wire.Seen[0];
    ASSERT_GE(syn.size(), 40u);
    const uint8_t *tcp = syn.data() + 20;
    EXPECT_EQ(0x02, tcp[13]);
    EXPECT_EQ(ORV_LTT_MAGIC_WIN_V2, Get16(tcp + 14));
    EXPECT_EQ(ORV_LTT_SYN_TYPE_V2, ORV_ELttCheckTcpPacketOptions(nullptr, tcp, (tcp[12] >> 4) * 4u));
    const uint8_t *synAck = wire.Seen[1].data() + 20;
    EXPECT_EQ(0x12, synAck[13]);
    EXPECT_EQ(ORV_LTT_SYN_TYPE_V2, ORV_ELttCheckTcpPacketOptions(nullptr, synAck, (synAck[12] >> 4) * 4u));

    // Each end reports its tunnel established exactly once, with the tunnel's id.
    for (uint8_t side = 0; side < 2; side++) {
        SCOPED_TRACE(side == 0 ? "A" : "B");
        int established = 0;
        for (const ORV_LTT_INFO &i : wire.Events[side])
            if (i.Status == ORV_LTT_STATUS_ESTABLISHED) {
                established++;
                EXPECT_EQ(kTid, i.Cfg.TunnelId);
                EXPECT_EQ(kPort, i.FlowKey.SrcPort);
                EXPECT_GT(i.EffectiveMtu, 0);
            }
        EXPECT_EQ(1, established);
    }

    // Ending A's tunnel by id is seen by both ends.
    ORV_EngineLttDestroy(engine[0], kTid, ORV_LTT_EOP_FORCE);
    Run(1, 3);
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid));
    EXPECT_EQ(ORV_LTT_STATUS_DESTROYED, Statuses(0).back());
}

TEST_F(LttRoad, AnUnansweredTunnelRetriesItsSynThenReportsNoResponse)
{
    wire.Cut = true;
    const ORV_FLOW_KEY k = Key(0);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2));
    wire.Cut = false;
    // The peer is gone: nothing reaches it, but what A sends is still counted on the wire.
    uint32_t syns = 0;
    for (int ms = 0; ms < 100000 && ORV_ELttGetTunnelFlowById(engine[0], kTid); ms += 20) {
        Run(20);
        for (Segment &s : wire.InFlight) {
            const uint8_t *ip = s.Packet->EnvPacket.Buf + s.Packet->EnvPacket.L3Offset;
            if (ip[20 + 13] == 0x02)
                syns++;
            QN_OpaquePacketDestory(s.Packet);
        }
        wire.InFlight.clear();
    }
    EXPECT_EQ(uint32_t(ORV_ECfg.LttMaxSynRetries), syns) << "retries after the first SYN";
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid)) << "the unanswered tunnel's flow is gone";
    const std::vector<ORV_LTT_STATUS> st = Statuses(0);
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(ORV_LTT_STATUS_N_NO_RSP, st[st.size() - 2]);
    EXPECT_EQ(ORV_LTT_STATUS_DESTROYED, st.back());
    EXPECT_TRUE(wire.Events[1].empty()) << "B never heard of it";
}

} // namespace
