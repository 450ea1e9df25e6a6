// Moving an established version 2 tunnel between two real engines: the export of one engine's
// tunnel is re-created on the other, established at once with the same TCP state, and the
// refusals leave no flow behind. The tunnel configuration of a key is answered by the test.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <vector>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"
#include "engine/private/orvexEngineTcpTunnelMigrate.h"

namespace {

constexpr uint32_t kLocalIp = 0x0a000002, kPeerIp = 0x0a010002;
constexpr uint32_t kWanIf = 1, kLanIf = 257;
uint64_t g_Ms = 200000;
std::map<uint16_t, ORV_LTT_CFG> *g_Cfg;
std::vector<ORV_LTT_INFO> g_Events;

void OnEvent(ORV_OPAQUE_ENGINE *, const ORV_LTT_INFO *Info)
{
    g_Events.push_back(*Info);
}

int CfgQuery(ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    auto it = g_Cfg->find(Key->SrcPort);
    if (it == g_Cfg->end())
        return -2;
    *Cfg = it->second;
    return 0;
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

ORV_FLOW_KEY Key(uint16_t Port)
{
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = kLocalIp;
    k.DstIp.V4 = kPeerIp;
    k.SrcPort = k.DstPort = Port;
    k.Protocol = 6;
    return k;
}

// A record as an exporting engine would write it.
ORV_LTT_SRL Record(uint16_t Port)
{
    ORV_LTT_SRL s{};
    s.Params.FlowKey = Key(Port);
    s.Params.PolicyId = 77;
    s.Params.ShaperId = 0;
    s.Params.L2WPriority = 2;
    s.Params.W2LPriority = 3;
    s.Internals.TcpL2W = {0x10000000, 262144, 7, 6, 1408, 40};
    s.Internals.TcpW2L = {static_cast<int32_t>(0xF0000000u), 131072, 5, 8, 1400, 42};
    return s;
}

class LttMigrate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        g_Cfg = &cfg;
        ops = QN_ENGINE_PLATFORM_OPS{};
        ops.BaseSendPacket = [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
            QN_OpaquePacketDestory(P);
            return 0;
        };
        ops.GetMilliSecondTicks = [] { return g_Ms; };
        ops.GetMicroSecondTicks = [] { return g_Ms * 1000; };
        ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
        ops.LttIfDeriveFlowCtx = DeriveRoute;
        ops.LttQueryCfg = CfgQuery;
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        for (uint32_t i = 0; i < 2; i++) {
            engine[i] = QN_BaseEngineCreate(i, 0, 2048, &oe[i]);
            ASSERT_NE(nullptr, engine[i]);
            ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine[i], 0, nullptr, nullptr, nullptr));
            engine[i]->Flags = 0x1006;
        }
        savedFlags = ORV_ECfg.TcpFlags;
        ORV_ECfg.TcpFlags = savedFlags | ORV_ETCP_FLAG_LTT_V2;
        live = LivePackets();
    }
    void TearDown() override
    {
        ORV_ECfg.TcpFlags = savedFlags;
        for (uint32_t i = 0; i < 2; i++)
            QN_BaseEngineDestroy(i);
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
    }
    void Configure(uint16_t Port, uint32_t TunnelId, bool Multi)
    {
        ORV_LTT_CFG c{};
        c.TunnelId = TunnelId;
        c.Mtu = 1400;
        c.IsMultiLtt = Multi;
        cfg[Port] = c;
    }
    ORV_FLOW *Flow(ORV_ENGINE *E, uint16_t Port)
    {
        const ORV_FLOW_KEY k = Key(Port);
        return ORV_EFlowFindFlowByKey(E->FlowMgr, &k, FALSE);
    }

    std::map<uint16_t, ORV_LTT_CFG> cfg;
    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe[2] = {};
    ORV_ENGINE *engine[2] = {};
    uint32_t savedFlags = 0;
    uint64_t live = 0;
};

TEST_F(LttMigrate, AnExportedTunnelIsRecreatedEstablishedOnAnotherEngine)
{
    Configure(0x4500, 0x05A00100, true);
    Configure(0x4501, 0x05A00101, true);
    // The master, as engine 0 holds it after its handshake.
    uint32_t tid = 0;
    ORV_LTT_SRL in = Record(0x4500);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttDeserialize(engine[0], &in, &tid));
    EXPECT_EQ(0x05A00100u, tid);

    ORV_LTT_SRL out{};
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSerialize(engine[0], 0x05A00100, &out));
    EXPECT_EQ(0, memcmp(&in.Internals, &out.Internals, sizeof(in.Internals))) << "the TCP state survives a round trip";
    EXPECT_EQ(0x4500, out.Params.FlowKey.SrcPort);
    EXPECT_EQ(kLocalIp, out.Params.FlowKey.SrcIp.V4);
    EXPECT_EQ(kPeerIp, out.Params.FlowKey.DstIp.V4);
    EXPECT_EQ(77u, out.Params.PolicyId);
    EXPECT_EQ(2, out.Params.L2WPriority);
    EXPECT_EQ(3, out.Params.W2LPriority);

    // A slave on the next ports goes to engine 1 from the master's export.
    out.Params.FlowKey.SrcPort = out.Params.FlowKey.DstPort = 0x4501;
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttDeserialize(engine[1], &out, &tid));
    EXPECT_EQ(0x05A00101u, tid);
    ORV_FLOW_TCP_EXT *x = ORV_ELttGetEstablishedTunnelFlowById(engine[1], 0x05A00101);
    ASSERT_NE(nullptr, x) << "established without a handshake";
    ORV_FLOW *f = x->L2W.TcpLink.Flow;
    EXPECT_EQ(1, f->IsV2Tunnel);
    EXPECT_TRUE(f->Flags & ORV_FLOW_FLAG_PEER_ACC);
    EXPECT_TRUE(ORV_ELttIsMultiLtt(x));
    EXPECT_EQ(ORV_LTT_STATE_ESTABLISHED, ORV_ELttOf(x)->State);
    EXPECT_EQ(77u, f->QN.PolicyId);
    EXPECT_EQ(2, f->Key.L2WPriority);
    EXPECT_EQ(3, f->Key.W2LPriority);
    const ORV_TCPLINK &l2w = x->L2W.TcpLink, &w2l = x->W2L;
    EXPECT_EQ(1408, l2w.Mss);
    EXPECT_EQ(1408, l2w.Pmtu.OrigMss);
    EXPECT_EQ(1400, w2l.Mss);
    EXPECT_EQ(0x10000001, l2w.Out.NextSendSeq);
    EXPECT_EQ(0x10000001, l2w.In.NextRecvSeq);
    EXPECT_EQ(static_cast<int32_t>(0xF0000001u), w2l.Out.NextSendSeq);
    EXPECT_EQ(262144u, l2w.In.SrcWin);
    EXPECT_EQ(7, l2w.In.SrcWinScale);
    EXPECT_EQ(6, l2w.Out.WinScale);
    EXPECT_EQ(8, w2l.Out.WinScale);
    EXPECT_EQ(40, l2w.RttMin);
    EXPECT_EQ(42, w2l.RttMin);
    EXPECT_EQ(1, l2w.Out.CanSendSack);
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[1], 0x05A00100)) << "the master stays where it was";
}

TEST_F(LttMigrate, RefusalsLeaveNoFlowBehind)
{
    Configure(0x4600, 0x05A00200, true);
    Configure(0x4601, 0x05A00201, false);
    Configure(0x4602, 0x05A00202, true);
    Configure(0x4604, 0x05A00200, true); // the id of a tunnel this engine already has
    uint32_t tid = 0;
    ORV_LTT_SRL master = Record(0x4600);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttDeserialize(engine[0], &master, &tid));
    ORV_FLOW *masterFlow = Flow(engine[0], 0x4600);
    ASSERT_NE(nullptr, masterFlow);

    const uint32_t v2 = ORV_ETCP_FLAG_LTT_V2;
    struct Row {
        const char *Name;
        uint16_t Port;
        uint32_t TcpFlags;
        bool FlowCtrl, Route;
        ORV_STATUS Want;
        bool FlowAfter;
    } rows[] = {
        {"version 2 not enabled", 0x4602, 0, true, true, ORV_STATUS_CANNOTAGREE, false},
        {"no flow control", 0x4602, v2, false, true, ORV_STATUS_CANNOTAGREE, false},
        {"no configuration for the key", 0x4603, v2, true, true, ORV_STATUS_NOTEXIST, false},
        {"no route for the tunnel", 0x4602, v2, true, false, ORV_STATUS_NOTUNNEL, false},
        {"a tunnel without MULTI", 0x4601, v2, true, true, ORV_STATUS_CONFLICT, false},
        {"the key already has an established MULTI tunnel", 0x4600, v2, true, true, ORV_STATUS_ALREADYEXIST, true},
        {"the tunnel id is taken by another key", 0x4604, v2, true, true, ORV_STATUS_OUTOFMEMORY, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ECfg.TcpFlags = (savedFlags & ~v2) | r.TcpFlags;
        engine[0]->Flags = r.FlowCtrl ? 0x1006 : 0x1002;
        ops.LttIfDeriveFlowCtx = r.Route ? DeriveRoute : nullptr;
        QN_EnginePlatformSetOps(&ops);
        ORV_LTT_SRL s = Record(r.Port);
        tid = 0xFFFFFFFF;
        EXPECT_EQ(r.Want, ORV_EngineLttDeserialize(engine[0], &s, &tid));
        EXPECT_EQ(0xFFFFFFFFu, tid) << "no id for a refusal";
        EXPECT_EQ(r.FlowAfter, Flow(engine[0], r.Port) != nullptr);
    }
    EXPECT_EQ(masterFlow, Flow(engine[0], 0x4600)) << "the running tunnel is left untouched";
    EXPECT_EQ(masterFlow, ORV_ELttGetEstablishedTunnelFlowById(engine[0], 0x05A00200)->L2W.TcpLink.Flow);
    EXPECT_EQ(1u, ORV_ELttMgrOf(engine[0])->TunnelCnt);
}

TEST_F(LttMigrate, OnlyAnEstablishedTunnelIsExported)
{
    Configure(0x4700, 0x05A00300, true);
    uint32_t tid = 0;
    ORV_LTT_SRL s = Record(0x4700);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttDeserialize(engine[0], &s, &tid));
    ORV_FLOW_TCP_EXT *x = ORV_ELttGetTunnelFlowById(engine[0], tid);
    ASSERT_NE(nullptr, x);
    struct Row {
        ORV_LINK_STATE L2W, W2L;
        ORV_STATUS Want;
    } rows[] = {
        {LINK_ESTABLISHED, LINK_ESTABLISHED, ORV_STATUS_OK},
        {LINK_ESTABLISHED, LINK_SYNSEEN, ORV_STATUS_NOTESTABLISHED},
        {LINK_SYNSEEN, LINK_ESTABLISHED, ORV_STATUS_NOTESTABLISHED},
    };
    for (const Row &r : rows) {
        x->L2W.TcpLink.State = r.L2W;
        x->W2L.State = r.W2L;
        ORV_LTT_SRL out{};
        EXPECT_EQ(r.Want, ORV_EngineLttSerialize(engine[0], tid, &out)) << r.L2W << " " << r.W2L;
    }
    x->L2W.TcpLink.State = x->W2L.State = LINK_ESTABLISHED;
    ORV_LTT_SRL out{};
    EXPECT_EQ(ORV_STATUS_NOTEXIST, ORV_EngineLttSerialize(engine[0], tid + 1, &out));
}

TEST_F(LttMigrate, ATunnelWhoseWanSegmentsShrinkReportsItsEffectiveMtu)
{
    Configure(0x4800, 0x05A00400, true);
    uint32_t tid = 0;
    ORV_LTT_SRL s = Record(0x4800);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttDeserialize(engine[0], &s, &tid));
    ORV_FLOW_TCP_EXT *x = ORV_ELttGetTunnelFlowById(engine[0], tid);
    ASSERT_NE(nullptr, x);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine[0], OnEvent));
    g_Events.clear();
    // The path lowered the WAN link's MSS: the tunnel tells the platform what its records now hold.
    x->L2W.TcpLink.Mss = 1200;
    _ORV_ETcpPmtuScheduleWan(&x->L2W.TcpLink);
    ASSERT_EQ(1u, g_Events.size());
    EXPECT_EQ(ORV_LTT_STATUS_N_PMTU, g_Events[0].Status);
    EXPECT_EQ(tid, g_Events[0].Cfg.TunnelId);
    EXPECT_EQ(1200 - ORV_LTT_V2_REC_HDR_LEN, g_Events[0].EffectiveMtu);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine[0], nullptr));
}

} // namespace
