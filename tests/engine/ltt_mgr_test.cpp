// The tunnel manager on real engine flows: accelerated TCP flows are opened by LAN SYNs through a
// fake datapath, marked as tunnel flows, and given their tunnels from a configuration table the
// test answers. Every packet the engine builds must be sent, queued or freed by the end.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"

namespace {

constexpr uint32_t kWanIf = 1, kLanIf = 257;
constexpr uint32_t kLocalIp = 0x0a000002, kPeerIp = 0x0a010002;
constexpr uint16_t kPeerPort = 18000;

struct Fake {
    uint64_t Ms = 100000, Us = 100000000;
    int Sent = 0;
    std::map<uint16_t, ORV_LTT_CFG> Cfg; // by local port
    std::vector<ORV_LTT_INFO> Events;
};
Fake *g_Fake;

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
void Put32(uint8_t *P, uint32_t V)
{
    Put16(P, static_cast<uint16_t>(V >> 16));
    Put16(P + 2, static_cast<uint16_t>(V));
}
uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

int SendOp(uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *)
{
    g_Fake->Sent++;
    QN_OpaquePacketDestory(P);
    return 0;
}

int CfgQuery(ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    auto it = g_Fake->Cfg.find(Key->SrcPort);
    if (it == g_Fake->Cfg.end())
        return -2;
    *Cfg = it->second;
    return 0;
}

void OnEvent(ORV_OPAQUE_ENGINE *, const ORV_LTT_INFO *Info)
{
    g_Fake->Events.push_back(*Info);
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

// A LAN SYN with MSS and SACK permitted from the local port to the peer.
QN_OPAQUE_PACKET *LanSyn(uint16_t LocalPort, uint32_t Isn = 1000)
{
    const uint32_t total = 20 + 28;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    ip[0] = 0x45;
    Put16(ip + 2, total);
    Put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, kLocalIp);
    Put32(ip + 16, kPeerIp);
    uint8_t *t = ip + 20;
    Put16(t, LocalPort);
    Put16(t + 2, kPeerPort);
    Put32(t + 4, Isn);
    t[12] = 7 << 4;
    t[13] = 0x02;
    Put16(t + 14, 65535);
    const uint8_t opts[8] = {2, 4, 0x05, 0xb4, 4, 2, 0, 0};
    memcpy(t + 20, opts, sizeof(opts));
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->Flags = ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
    p->CtxType = 130;
    return p;
}

class LttMgr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        g_Fake = &fake;
        ops = QN_ENGINE_PLATFORM_OPS{};
        ops.BaseSendPacket = SendOp;
        ops.GetMilliSecondTicks = [] { return g_Fake->Ms; };
        ops.GetMicroSecondTicks = [] { return g_Fake->Us; };
        ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
        ops.LttQueryCfg = CfgQuery;
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
        ASSERT_NE(nullptr, engine);
        ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr));
        engine->Flags = 0x1006;
        ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine, OnEvent));
        savedFlags = ORV_ECfg.TcpFlags;
        live = LivePackets();
    }
    void TearDown() override
    {
        ORV_ECfg.TcpFlags = savedFlags;
        DrainPending();
        QN_BaseEngineDestroy(0);
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
    }
    void DrainPending()
    {
        ORV_TRANSIT t;
        while (QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(engine, &t))
            QN_OpaquePacketDestory(p);
    }
    // The accelerated flow of the local port toward the peer (in the tunnel TunnelId), or null.
    ORV_FLOW *AccFlow(uint16_t LocalPort, uint32_t TunnelId = 0)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = kLocalIp;
        k.DstIp.V4 = kPeerIp;
        k.SrcPort = LocalPort;
        k.DstPort = kPeerPort;
        k.Protocol = 6;
        k.TunnelId = TunnelId;
        ORV_FLOW *f = ORV_EFlowFindFlowByKey(engine->FlowMgr, &k, FALSE);
        return f && ORV_EFlowIsAccelerated(f) ? f : nullptr;
    }
    // An accelerated flow opened by a LAN SYN, marked as a tunnel flow of the given version.
    ORV_FLOW_TCP_EXT *OpenFlow(uint16_t LocalPort, bool V2 = true)
    {
        ORV_TRANSIT t{};
        t.InIfIndex = kLanIf;
        t.OutIfIndex = kWanIf;
        t.Actions = ORV_FLOW_ACTION_ACC;
        ORV_EngineProcessEvents(engine, LanSyn(LocalPort), &t);
        ORV_FLOW *f = AccFlow(LocalPort);
        if (!f)
            return nullptr;
        f->IsV2Tunnel = V2 ? 1 : 0;
        f->IsV1Tunnel = V2 ? 0 : 1;
        return ORV_ELttExtOf(f);
    }
    // An accelerated connection inside the established tunnel TunnelId, opened as the datapath
    // hands the engine a host's SYN bound for a tunnel: from the WAN side, the tunnel id in the
    // packet, so the flow's key holds it from the start (a key never changes while its flow is in
    // the table). Its SYN goes into the tunnel. Without a tunnel id: a plain accelerated flow.
    ORV_FLOW *InnerFlow(uint16_t LocalPort, uint32_t TunnelId = 0)
    {
        if (!TunnelId) {
            ORV_FLOW_TCP_EXT *ext = OpenFlow(LocalPort);
            if (!ext)
                return nullptr;
            ext->L2W.TcpLink.Flow->IsV2Tunnel = 0;
            return ext->L2W.TcpLink.Flow;
        }
        QN_OPAQUE_PACKET *syn = LanSyn(LocalPort);
        uint8_t *ip = syn->EnvPacket.Data;
        Put32(ip + 12, kPeerIp);
        Put32(ip + 16, kLocalIp);
        Put16(ip + 20, kPeerPort);
        Put16(ip + 22, LocalPort);
        syn->Flags = ORV_TRANSIT_FLAG_W2L | ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
        syn->Tid = TunnelId;
        ORV_TRANSIT t{};
        t.InIfIndex = kWanIf;
        t.OutIfIndex = kLanIf;
        t.Actions = ORV_FLOW_ACTION_ACC;
        ORV_EngineProcessEvents(engine, syn, &t);
        return AccFlow(LocalPort, TunnelId);
    }
    ORV_FLOW_TCP_EXT *OpenTunnel(uint16_t LocalPort, uint32_t TunnelId, uint16_t Mtu = 1400)
    {
        ORV_LTT_CFG c{};
        c.TunnelId = TunnelId;
        c.Mtu = Mtu;
        fake.Cfg[LocalPort] = c;
        ORV_FLOW_TCP_EXT *ext = OpenFlow(LocalPort);
        if (!ext || !_ORV_ELttAlloc(ext, TRUE))
            return nullptr;
        return ext;
    }
    ORV_LTT_MGR *Mgr() { return ORV_ELttMgrOf(engine); }
    size_t PendingCount()
    {
        size_t n = 0;
        for (ORV_LIST *l = Mgr()->PendingList.Next; l != &Mgr()->PendingList; l = l->Next)
            n++;
        return n;
    }
    // The TCP flags of the pending packets, in order.
    std::vector<uint8_t> PendingFlags()
    {
        std::vector<uint8_t> v;
        for (ORV_LIST *l = Mgr()->PendingList.Next; l != &Mgr()->PendingList; l = l->Next) {
            const QN_OPAQUE_PACKET *p = QN_CONTAINER_OF(l, ORV_PACKET_BASE, ListNode)->OpaquePacket;
            v.push_back(p->EnvPacket.Buf[p->EnvPacket.L4Offset + 13]);
        }
        return v;
    }

    Fake fake;
    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe = nullptr;
    ORV_ENGINE *engine = nullptr;
    uint32_t savedFlags = 0;
    uint64_t live = 0;
};

TEST_F(LttMgr, HashSizesBecomeMasksAndEveryTunnelIsFoundById)
{
    struct Row {
        uint32_t Size, Mask;
    } rows[] = {{1, 0}, {32, 31}, {33, 31}, {100, 63}, {1024, 1023}};
    for (const Row &r : rows) {
        ORV_ENGINE *e = static_cast<ORV_ENGINE *>(calloc(1, sizeof(ORV_ENGINE)));
        ASSERT_EQ(ORV_STATUS_OK, ORV_ELttCreateEngineLttMgr(e, r.Size));
        EXPECT_EQ(r.Mask, ORV_ELttMgrOf(e)->HashMask) << r.Size;
        EXPECT_EQ(e->CurTime + ORV_LTT_NO_TIMEOUT, ORV_ELttMgrOf(e)->NextTimeoutTime);
        ORV_ELttDestroyEngineLttMgr(e);
        EXPECT_EQ(nullptr, e->LttMgr);
        free(e);
    }

    // More tunnels than buckets: chains hold several, and removing one leaves the others.
    const uint32_t ids[] = {
        0x05A00120, 0x05A00121, 0x05A00160, 0x05A00161, 0x00000001, 0xFFFFFF7F, 0x12345600, 0x12345640, 0x0BADF000,
        0x0BADF001, 0x0BADF020, 0x0BADF040, 0x00FF0000, 0x00FF0001, 0x00FF0002, 0x00FF0003, 0x77770000, 0x77770040,
        0x77770020, 0x77770060, 0x01000000, 0x02000000, 0x03000000, 0x04000000, 0x05000000, 0x06000000, 0x07000000,
        0x08000000, 0x09000000, 0x0A000000, 0x0B000000, 0x0C000000, 0x0D000000, 0x0E000000, 0x0F000000, 0x10000000};
    std::vector<ORV_FLOW_TCP_EXT *> exts;
    uint16_t port = 30000;
    for (uint32_t id : ids) {
        ORV_FLOW_TCP_EXT *x = OpenTunnel(port++, id);
        ASSERT_NE(nullptr, x) << std::hex << id;
        exts.push_back(x);
    }
    EXPECT_EQ(sizeof(ids) / sizeof(ids[0]), Mgr()->TunnelCnt);
    EXPECT_EQ(Mgr()->TunnelCnt, engine->Statistics.Ltt.NumOfV2Tunnels);
    for (size_t i = 0; i < exts.size(); i++)
        EXPECT_EQ(exts[i], ORV_ELttGetTunnelFlowById(engine, ids[i])) << std::hex << ids[i];
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine, 0x05A00122));

    for (size_t i = 0; i < exts.size(); i += 3)
        ORV_EFlowForceDestroyFlow(exts[i]->L2W.TcpLink.Flow);
    for (size_t i = 0; i < exts.size(); i++)
        EXPECT_EQ(i % 3 ? exts[i] : nullptr, ORV_ELttGetTunnelFlowById(engine, ids[i])) << std::hex << ids[i];
    EXPECT_EQ(Mgr()->TunnelCnt, engine->Statistics.Ltt.NumOfV2Tunnels);
    EXPECT_EQ(exts.size() - (exts.size() + 2) / 3, Mgr()->TunnelCnt);
}

TEST_F(LttMgr, AllocationTakesTheConfigurationOrReportsWhyNot)
{
    ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags | ORV_ETCP_FLAG_LTT_DELAY_OPT;
    ORV_LTT_CFG full{};
    full.TunnelId = 0x05A00123;
    full.MinTxKBps = 250;
    full.Mtu = 1400;
    full.MaxDelayMS = 40;
    full.IsMaxTxMode = 1;
    full.IsSkipAck = 1;
    full.IsDupConn = 1;
    full.IsL2Tunnel = 1;
    full.IsEncrypted = 1;
    full.IsMultiLtt = 1;
    full.ExtraHeaderBytes = 12;
    full.EncryptBloat = 36;
    fake.Cfg[40001] = full;
    ORV_FLOW_TCP_EXT *a = OpenFlow(40001);
    ASSERT_NE(nullptr, a);
    fake.Events.clear();
    ASSERT_TRUE(_ORV_ELttAlloc(a, TRUE));
    const ORV_LTT *ltt = ORV_ELttOf(a);
    ASSERT_NE(nullptr, ltt);
    EXPECT_EQ(ORV_LTT_STATE_INIT, ltt->State);
    EXPECT_EQ(ORV_LTT_FLAGS_OPTION | ORV_LTT_FLAGS_L2 | ORV_LTT_FLAGS_ENCRYPTED | ORV_LTT_FLAGS_MULTI, ltt->Flags);
    EXPECT_EQ(36, ltt->MtuCut);
    EXPECT_EQ(a, ltt->TcpExt);
    EXPECT_EQ(1400, reinterpret_cast<const ORV_LTT_V2 *>(ltt)->Mru);
    EXPECT_EQ(250u, a->L2W.MinTxBpms);
    EXPECT_EQ(1, a->L2W.TcpLink.IsMaxTxMode);
    EXPECT_EQ(1, a->L2W.TcpLink.Out.IsReordered);
    EXPECT_EQ(40, a->LttD.MaxDelayMS);
    EXPECT_EQ(1, a->LttD.IsRealtimeSkipAck);
    EXPECT_EQ(1, a->LttD.IsDupConn);
    EXPECT_EQ(12, a->LttD.ExtraHeaderBytes);
    EXPECT_TRUE(ORV_ELttIsMultiLtt(a));
    ASSERT_EQ(1u, fake.Events.size());
    EXPECT_EQ(ORV_LTT_STATUS_CREATING, fake.Events[0].Status);
    EXPECT_EQ(0x05A00123u, fake.Events[0].Cfg.TunnelId);
    EXPECT_EQ(1, fake.Events[0].IsV2Tunnel);
    EXPECT_EQ(a->L2W.TcpLink.Mss - 36 - 8, fake.Events[0].EffectiveMtu);

    // A second allocation of the same flow finds its own tunnel again and counts nothing twice.
    a->Ltt = nullptr;
    ASSERT_TRUE(_ORV_ELttAlloc(a, FALSE));
    EXPECT_EQ(ltt, ORV_ELttOf(a));
    EXPECT_EQ(1u, Mgr()->TunnelCnt);
    EXPECT_EQ(1u, engine->Statistics.Ltt.NumOfV2Tunnels);

    // A SYN that starts the connection again sets the pair up anew; the tunnel's settings stay,
    // and a duplicated connection still takes its segments' order as reordered.
    {
        ORV_TRANSIT t{};
        t.InIfIndex = kLanIf;
        t.OutIfIndex = kWanIf;
        t.Actions = ORV_FLOW_ACTION_ACC;
        ORV_EngineProcessEvents(engine, LanSyn(40001, 7000), &t);
    }
    EXPECT_EQ(ltt, ORV_ELttOf(a));
    EXPECT_EQ(1, a->LttD.IsDupConn);
    EXPECT_EQ(1, a->L2W.TcpLink.Out.IsReordered);
    EXPECT_EQ(250u, a->L2W.MinTxBpms);

    // Flows that cannot have a tunnel stay without one, and say why.
    struct Row {
        uint16_t Port;
        bool HasCfg;
        uint32_t Id;
        uint32_t WantReportedId;
    } rows[] = {
        {40002, false, 0, 0},                  // no configuration for the key
        {40003, true, 0x05A00123, 0x05A00123}, // the id belongs to another flow
    };
    for (const Row &r : rows) {
        if (r.HasCfg) {
            ORV_LTT_CFG c{};
            c.TunnelId = r.Id;
            fake.Cfg[r.Port] = c;
        }
        ORV_FLOW_TCP_EXT *x = OpenFlow(r.Port);
        ASSERT_NE(nullptr, x);
        fake.Events.clear();
        EXPECT_FALSE(_ORV_ELttAlloc(x, TRUE)) << r.Port;
        EXPECT_EQ(nullptr, x->Ltt);
        ASSERT_EQ(1u, fake.Events.size()) << r.Port;
        EXPECT_EQ(ORV_LTT_STATUS_N_EXIST_ID, fake.Events[0].Status);
        EXPECT_EQ(r.WantReportedId, fake.Events[0].Cfg.TunnelId);
        EXPECT_EQ(0, fake.Events[0].EffectiveMtu);
    }
    EXPECT_EQ(a, ORV_ELttGetTunnelFlowById(engine, 0x05A00123));

    // A version 1 tunnel is always a U tunnel and is not known by id.
    ORV_FLOW_TCP_EXT *v1 = OpenFlow(40004, false);
    ASSERT_NE(nullptr, v1);
    ASSERT_TRUE(_ORV_ELttAlloc(v1, FALSE));
    EXPECT_EQ(1, v1->LttD.IsRealtimeSkipAck);
    EXPECT_EQ(ORV_ECfg.LttMaxUDelayMS, v1->LttD.MaxDelayMS);
    EXPECT_EQ(ORV_LTT_FLAGS_OPTION, ORV_ELttOf(v1)->Flags);
    EXPECT_EQ(1u, engine->Statistics.Ltt.NumOfV1Tunnels);
    EXPECT_FALSE(ORV_ELttIsMultiLtt(v1));

    // Destroying the flows ends their tunnels: DESTROYED with the id, counters back to 0.
    fake.Events.clear();
    ORV_EFlowForceDestroyFlow(a->L2W.TcpLink.Flow);
    ORV_EFlowForceDestroyFlow(v1->L2W.TcpLink.Flow);
    ASSERT_EQ(2u, fake.Events.size());
    EXPECT_EQ(ORV_LTT_STATUS_DESTROYED, fake.Events[0].Status);
    EXPECT_EQ(0x05A00123u, fake.Events[0].Cfg.TunnelId);
    EXPECT_EQ(ORV_LTT_STATUS_DESTROYED, fake.Events[1].Status);
    EXPECT_EQ(0u, engine->Statistics.Ltt.NumOfV1Tunnels);
    EXPECT_EQ(0u, engine->Statistics.Ltt.NumOfV2Tunnels);
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine, 0x05A00123));
}

TEST_F(LttMgr, MaxUnitsAndTheEstablishedLookup)
{
    ORV_FLOW_TCP_EXT *x = OpenTunnel(40010, 77);
    ASSERT_NE(nullptr, x);
    ORV_LTT *ltt = ORV_ELttOf(x);
    x->L2W.TcpLink.Mss = 1400;
    x->W2L.Mss = 1300;
    ltt->MtuCut = 40;
    struct Row {
        uint32_t Id;
        bool L2Flag;
        uint32_t L2Len;
        BOOL IsMtu;
        uint16_t Want;
    } rows[] = {
        {78, false, 0, TRUE, 0xFFFF},         {77, false, 14, TRUE, 1400 - 40 - 8},
        {77, false, 14, FALSE, 1300 - 8},     {77, true, 14, TRUE, 1400 - 40 - 8 - 14},
        {77, true, 14, FALSE, 1300 - 8 - 14},
    };
    for (const Row &r : rows) {
        ltt->Flags = r.L2Flag ? ORV_LTT_FLAGS_L2 : 0;
        EXPECT_EQ(r.Want, ORV_ELttGetMaxUnit(engine, r.Id, r.L2Len, r.IsMtu)) << r.Id << " " << r.IsMtu;
    }
    // Only both links established make the tunnel usable.
    const ORV_LINK_STATE states[][2] = {{LINK_SYNSEEN, LINK_SYNSEEN},
                                        {LINK_ESTABLISHED, LINK_SYNSEEN},
                                        {LINK_SYNSEEN, LINK_ESTABLISHED},
                                        {LINK_ESTABLISHED, LINK_ESTABLISHED}};
    const ORV_LINK_STATE l2w = x->L2W.TcpLink.State, w2l = x->W2L.State;
    for (const auto &s : states) {
        x->L2W.TcpLink.State = s[0];
        x->W2L.State = s[1];
        const bool both = s[0] == LINK_ESTABLISHED && s[1] == LINK_ESTABLISHED;
        EXPECT_EQ(both ? x : nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine, 77));
    }
    x->L2W.TcpLink.State = l2w;
    x->W2L.State = w2l;
}

// The engine's own control segments take their numbers from the tunnel's links: sequence,
// acknowledgment and IPv4 identification by kind, the SYN options and window of the version, and
// the announced MSS from the configured tunnel MTU while the LAN-to-WAN link is still initial.
TEST_F(LttMgr, InternalSegmentsAreNumberedFromTheirLinks)
{
    ORV_FLOW_TCP_EXT *x = OpenTunnel(40020, 0x2F00, 1400);
    ASSERT_NE(nullptr, x);
    ORV_TCPLINK *l2w = &x->L2W.TcpLink;
    const ORV_LINK_STATE saved = l2w->State;
    l2w->Out.Isn = 0x11223344;
    l2w->Out.DfIp4Id = 0x0FFF;
    l2w->In.NextRecvSeq = 0x55667788;
    x->W2L.In.NextRecvSeq = 0x0A0B0C0D;
    x->W2L.Mss = 1300;
    // The engine's millisecond tick (the fake clock stands still during the test).
    const uint32_t tick = static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks());
    const uint16_t randomId = static_cast<uint16_t>(tick * 17405u - 24893u);
    struct Row {
        const char *Name;
        uint8_t Ctrl;
        ORV_LINK_STATE L2wState;
        uint32_t Seq, Ack;
        uint16_t IpId;
        uint16_t Mss; // 0: no options
    } rows[] = {
        {"SYN", 0x02, LINK_ESTABLISHED, 0x11223344, 0, 0x1000, 1300},
        {"SYN-ACK, first answer", 0x12, LINK_INIT, tick, 0x0A0B0C0D, randomId, 1400 + 8},
        {"SYN-ACK, link under way", 0x12, LINK_ESTABLISHED, 0x11223344, 0x0A0B0C0D, 0x1000, 1300},
        {"ACK", 0x10, LINK_ESTABLISHED, 0x55667788, 0x0A0B0C0D, 0, 0},
        {"FIN-ACK", 0x11, LINK_ESTABLISHED, 0x55667788, 0x0A0B0C0D, 0, 0},
        {"RST", 0x04, LINK_ESTABLISHED, 0x55667788, 0x0A0B0C0D, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        l2w->State = r.L2wState;
        QN_OPAQUE_PACKET *p = _ORV_ELttCreateInternalPacket(x, r.Ctrl);
        l2w->State = saved;
        ASSERT_NE(nullptr, p);
        const uint8_t *ip = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
        const uint8_t *tcp = ip + 20;
        const uint32_t opt = r.Mss ? 20u : 0u;
        EXPECT_EQ(0x45, ip[0]);
        EXPECT_EQ(40u + opt, Get16(ip + 2));
        EXPECT_EQ(r.IpId, Get16(ip + 4));
        EXPECT_EQ(0x4000, Get16(ip + 6));
        EXPECT_EQ(127, ip[8]);
        EXPECT_EQ(6, ip[9]);
        EXPECT_EQ(40020, Get16(tcp));
        EXPECT_EQ(kPeerPort, Get16(tcp + 2));
        EXPECT_EQ(r.Seq, uint32_t(Get16(tcp + 4)) << 16 | Get16(tcp + 6));
        EXPECT_EQ(r.Ack, uint32_t(Get16(tcp + 8)) << 16 | Get16(tcp + 10));
        EXPECT_EQ((20u + opt) / 4, uint32_t(tcp[12] >> 4));
        EXPECT_EQ(r.Ctrl, tcp[13]);
        EXPECT_EQ(r.Mss ? ORV_LTT_MAGIC_WIN_V2 : 0xFFFFu, Get16(tcp + 14));
        if (r.Mss) {
            EXPECT_EQ(2, tcp[20]);
            EXPECT_EQ(r.Mss, Get16(tcp + 22));
            EXPECT_EQ(uint32_t(ORV_LTT_SYN_TYPE_V2), ORV_ELttCheckTcpPacketOptions(nullptr, tcp, 20 + opt));
        }
        EXPECT_TRUE(p->Flags & ORV_TRANSIT_FLAG_INTERNAL);
        EXPECT_TRUE(p->Flags & ORV_TRANSIT_FLAG_CHKSUM_IP);
        EXPECT_TRUE(p->Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP);
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(LttMgr, HandshakeStatesAndTheirResults)
{
    const uint32_t client = ORV_ETCP_FLAG_LTT_CLIENT;
    struct Row {
        const char *Name;
        bool V2;
        uint32_t Flags;
        uint16_t Port;
        ORV_LTT_STATE From;
        bool HasLtt;
        int Packet; // 0: handshake complete, 1: SYN timer, 2: LAN SYN, 3: WAN SYN
        bool Internal;
        uint8_t TcpFlags;
        int32_t SynType;
        bool PeerSack;
        ORV_LTT_RESULT Want;
        ORV_LTT_STATE WantState;
        std::vector<uint8_t> WantPending;
        ORV_LTT_STATUS WantEvent; // AUTO: none
    } rows[] = {
        {"engine SYN starts the handshake",
         true,
         0,
         41000,
         ORV_LTT_STATE_INIT,
         true,
         2,
         true,
         0x02,
         2,
         true,
         ORV_LTT_RESULT_TIMER,
         ORV_LTT_STATE_SYN_SENT,
         {},
         ORV_LTT_STATUS_AUTO},
        {"a host's SYN passes",
         true,
         0,
         41000,
         ORV_LTT_STATE_INIT,
         true,
         2,
         false,
         0x02,
         2,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_INIT,
         {},
         ORV_LTT_STATUS_AUTO},
        {"engine SYN of an established tunnel",
         true,
         0,
         41000,
         ORV_LTT_STATE_ESTABLISHED,
         true,
         2,
         true,
         0x02,
         2,
         true,
         ORV_LTT_RESULT_RESET,
         ORV_LTT_STATE_ESTABLISHED,
         {},
         ORV_LTT_STATUS_N_UNEXPECTED},
        {"SYN of the other version",
         true,
         0,
         41000,
         ORV_LTT_STATE_INIT,
         true,
         2,
         true,
         0x02,
         1,
         true,
         ORV_LTT_RESULT_RESET,
         ORV_LTT_STATE_INIT,
         {},
         ORV_LTT_STATUS_N_CONFLICT},
        {"SYN timer resends",
         true,
         0,
         41000,
         ORV_LTT_STATE_SYN_SENT,
         true,
         1,
         false,
         0,
         0,
         true,
         ORV_LTT_RESULT_TIMER,
         ORV_LTT_STATE_SYN_SENT,
         {0x02},
         ORV_LTT_STATUS_AUTO},
        {"SYN timer while the third ACK is awaited resends the SYN-ACK",
         true,
         0,
         41000,
         ORV_LTT_STATE_SYN_RCVD,
         true,
         1,
         false,
         0,
         0,
         true,
         ORV_LTT_RESULT_TIMER,
         ORV_LTT_STATE_SYN_RCVD,
         {0x12},
         ORV_LTT_STATUS_AUTO},
        {"version 1: SYN timer while the third ACK is awaited",
         false,
         0,
         18000,
         ORV_LTT_STATE_SYN_RCVD,
         true,
         1,
         false,
         0,
         0,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_SYN_RCVD,
         {},
         ORV_LTT_STATUS_AUTO},
        {"our SYN-ACK leaves with the SYN timer",
         true,
         0,
         41000,
         ORV_LTT_STATE_SYN_RCVD,
         true,
         2,
         true,
         0x12,
         2,
         true,
         ORV_LTT_RESULT_TIMER,
         ORV_LTT_STATE_SYN_RCVD,
         {},
         ORV_LTT_STATUS_AUTO},
        {"version 1: our SYN-ACK leaves without it",
         false,
         0,
         18000,
         ORV_LTT_STATE_SYN_RCVD,
         true,
         2,
         true,
         0x12,
         1,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_SYN_RCVD,
         {},
         ORV_LTT_STATUS_AUTO},
        {"SYN timer after the handshake",
         true,
         0,
         41000,
         ORV_LTT_STATE_ESTABLISHED,
         true,
         1,
         false,
         0,
         0,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_ESTABLISHED,
         {},
         ORV_LTT_STATUS_AUTO},
        {"SYN-ACK from the peer",
         true,
         0,
         41000,
         ORV_LTT_STATE_SYN_SENT,
         true,
         3,
         false,
         0x12,
         2,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_ESTABLISHED,
         {0x10},
         ORV_LTT_STATUS_AUTO},
        {"peer without SACK",
         true,
         0,
         41000,
         ORV_LTT_STATE_SYN_SENT,
         true,
         3,
         false,
         0x12,
         2,
         false,
         ORV_LTT_RESULT_RESET,
         ORV_LTT_STATE_SYN_SENT,
         {},
         ORV_LTT_STATUS_N_CONFLICT},
        {"peer SYN accepted",
         true,
         0,
         41000,
         ORV_LTT_STATE_INIT,
         false,
         3,
         false,
         0x02,
         2,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_SYN_RCVD,
         {0x12},
         ORV_LTT_STATUS_CREATING},
        {"a client never answers a SYN",
         true,
         client,
         41000,
         ORV_LTT_STATE_INIT,
         true,
         3,
         false,
         0x02,
         2,
         true,
         ORV_LTT_RESULT_RESET,
         ORV_LTT_STATE_INIT,
         {},
         ORV_LTT_STATUS_N_UNEXPECTED},
        {"version 1 SYN on LttPort",
         false,
         0,
         18000,
         ORV_LTT_STATE_INIT,
         false,
         3,
         false,
         0x02,
         1,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_SYN_RCVD,
         {0x12},
         ORV_LTT_STATUS_CREATING},
        {"version 1 SYN on a listen port",
         false,
         0,
         18010,
         ORV_LTT_STATE_INIT,
         false,
         3,
         false,
         0x02,
         1,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_SYN_RCVD,
         {0x12},
         ORV_LTT_STATUS_CREATING},
        {"version 1 SYN on another port",
         false,
         0,
         18011,
         ORV_LTT_STATE_INIT,
         false,
         3,
         false,
         0x02,
         1,
         true,
         ORV_LTT_RESULT_RESET,
         ORV_LTT_STATE_INIT,
         {},
         ORV_LTT_STATUS_AUTO},
        {"handshake completes",
         true,
         0,
         41000,
         ORV_LTT_STATE_SYN_RCVD,
         true,
         0,
         false,
         0,
         0,
         true,
         ORV_LTT_RESULT_OK,
         ORV_LTT_STATE_ESTABLISHED,
         {},
         ORV_LTT_STATUS_AUTO},
        {"completion without a SYN",
         true,
         0,
         41000,
         ORV_LTT_STATE_INIT,
         true,
         0,
         false,
         0,
         0,
         true,
         ORV_LTT_RESULT_RESET,
         ORV_LTT_STATE_INIT,
         {},
         ORV_LTT_STATUS_N_UNEXPECTED},
    };
    const uint16_t listen[] = {18010};
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetListenPorts(engine, listen, 1));
    uint16_t port = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ECfg.TcpFlags = (savedFlags & ~client) | r.Flags;
        ORV_LTT_CFG c{};
        c.TunnelId = 0x100u + port;
        c.Mtu = 1400;
        fake.Cfg[r.Port] = c;
        ORV_FLOW_TCP_EXT *x = OpenFlow(r.Port, r.V2);
        ASSERT_NE(nullptr, x);
        port++;
        if (r.HasLtt) {
            ASSERT_TRUE(_ORV_ELttAlloc(x, FALSE));
            ORV_ELttOf(x)->State = r.From;
        }
        x->L2W.TcpLink.Out.CanSendSack = r.PeerSack;
        DrainPending();
        fake.Events.clear();
        ORV_PACKET pk{};
        ORV_PACKET *arg = nullptr;
        QN_OPAQUE_PACKET *op = nullptr;
        if (r.Packet == 1) {
            arg = ORV_LTT_SYN_TIMER_PACKET;
        } else if (r.Packet >= 2) {
            op = LanSyn(r.Port);
            if (r.Internal)
                op->Flags |= ORV_TRANSIT_FLAG_INTERNAL;
            pk.OpaquePacket = op;
            pk.DFlow = _ORV_DFlowFromFlow(x->L2W.TcpLink.Flow, r.Packet == 3);
            pk.Tcp.Flags = r.TcpFlags;
            pk.Tcp.Ltt = r.SynType;
            arg = &pk;
        }
        EXPECT_EQ(r.Want, ORV_ELttProcessSyn(x, arg));
        if (op)
            QN_OpaquePacketDestory(op);
        const ORV_LTT *ltt = ORV_ELttOf(x);
        if (ltt)
            EXPECT_EQ(r.WantState, ltt->State);
        else
            EXPECT_EQ(ORV_LTT_STATE_INIT, r.WantState);
        EXPECT_EQ(r.WantPending, PendingFlags());
        if (r.WantEvent == ORV_LTT_STATUS_AUTO) {
            EXPECT_TRUE(fake.Events.empty());
        } else {
            ASSERT_FALSE(fake.Events.empty());
            EXPECT_EQ(r.WantEvent, fake.Events.back().Status);
        }
        DrainPending();
        ORV_EFlowForceDestroyFlow(x->L2W.TcpLink.Flow);
    }
}

TEST_F(LttMgr, SynRetriesRunOutIntoNoResponse)
{
    ORV_FLOW_TCP_EXT *x = OpenTunnel(42000, 0x05A00100);
    ASSERT_NE(nullptr, x);
    ORV_ELttOf(x)->State = ORV_LTT_STATE_SYN_SENT;
    // The tunnel's own SYNs: its L2W link has not started yet.
    const ORV_LINK_STATE l2w = x->L2W.TcpLink.State;
    x->L2W.TcpLink.State = LINK_INIT;
    fake.Events.clear();
    uint32_t sent = 0;
    for (;;) {
        const ORV_LTT_RESULT r = ORV_ELttProcessSyn(x, ORV_LTT_SYN_TIMER_PACKET);
        if (r != ORV_LTT_RESULT_TIMER) {
            EXPECT_EQ(ORV_LTT_RESULT_RESET, r);
            break;
        }
        ORV_TRANSIT t;
        QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(engine, &t);
        ASSERT_NE(nullptr, p);
        const uint8_t *tcp = p->EnvPacket.Buf + p->EnvPacket.L4Offset;
        EXPECT_EQ(0x02, tcp[13]);
        EXPECT_EQ(ORV_LTT_MAGIC_WIN_V2, Get16(tcp + 14));
        EXPECT_EQ(1400 + 8, Get16(tcp + 22)) << "MSS of a SYN before the link has started";
        EXPECT_EQ(ORV_LTT_OPT_KIND, tcp[32]);
        EXPECT_EQ(kLanIf, t.InIfIndex);
        EXPECT_TRUE(p->Flags & ORV_TRANSIT_FLAG_INTERNAL);
        QN_OpaquePacketDestory(p);
        sent++;
        ASSERT_LE(sent, 100u);
    }
    x->L2W.TcpLink.State = l2w;
    EXPECT_EQ(uint32_t(ORV_ECfg.LttMaxSynRetries), sent);
    ASSERT_EQ(1u, fake.Events.size());
    EXPECT_EQ(ORV_LTT_STATUS_N_NO_RSP, fake.Events[0].Status);
    EXPECT_EQ(0x05A00100u, fake.Events[0].Cfg.TunnelId);
}

TEST_F(LttMgr, SynAckRetriesEndQuietly)
{
    ORV_FLOW_TCP_EXT *x = OpenTunnel(42001, 0x05A00200);
    ASSERT_NE(nullptr, x);
    ORV_LTT *ltt = ORV_ELttOf(x);
    ltt->State = ORV_LTT_STATE_SYN_RCVD;
    ltt->SynCnt = 0;
    DrainPending();
    fake.Events.clear();
    uint32_t sent = 0;
    for (;;) {
        const ORV_LTT_RESULT r = ORV_ELttProcessSyn(x, ORV_LTT_SYN_TIMER_PACKET);
        if (r != ORV_LTT_RESULT_TIMER) {
            EXPECT_EQ(ORV_LTT_RESULT_OK, r);
            break;
        }
        EXPECT_EQ(std::vector<uint8_t>{0x12}, PendingFlags());
        DrainPending();
        sent++;
        ASSERT_LE(sent, 100u);
    }
    EXPECT_EQ(uint32_t(ORV_ECfg.LttMaxSynRetries), sent);
    EXPECT_TRUE(PendingFlags().empty());
    // The tunnel stays as it was, waiting for its peer, and nothing is reported: the peer that
    // sent the SYN may still complete it, and its connection decides when to give up.
    EXPECT_EQ(ORV_LTT_STATE_SYN_RCVD, ltt->State);
    EXPECT_TRUE(fake.Events.empty());
    ORV_EFlowForceDestroyFlow(x->L2W.TcpLink.Flow);
}

TEST_F(LttMgr, NoResponseResetsAllButMultiTunnels)
{
    struct Row {
        bool Multi;
        BOOL WantReset;
    } rows[] = {{false, TRUE}, {true, FALSE}};
    uint16_t port = 43000;
    for (const Row &r : rows) {
        ORV_LTT_CFG c{};
        c.TunnelId = port;
        c.IsMultiLtt = r.Multi;
        fake.Cfg[port] = c;
        ORV_FLOW_TCP_EXT *x = OpenFlow(port++);
        ASSERT_NE(nullptr, x);
        ASSERT_TRUE(_ORV_ELttAlloc(x, FALSE));
        fake.Events.clear();
        EXPECT_EQ(r.WantReset, ORV_ELttTcpNoResponse(x));
        EXPECT_EQ(1, x->LttD.IsNoResponse);
        ASSERT_EQ(1u, fake.Events.size());
        EXPECT_EQ(ORV_LTT_STATUS_N_NO_RSP, fake.Events[0].Status);
    }
}

// The connections of a tunnel that ends (with a reset, or gracefully) are seen to 32 per timer
// call, 4 ms apart. These lost nothing (their handshakes were under way): each is kept, waiting
// for a tunnel made anew, and the tunnel goes (a graceful end keeps its flow for the FIN
// exchange). None comes: once the fail wait is over they are reset toward their hosts, 32 per
// call as well.
TEST_F(LttMgr, InnerFlowsOfAnEndedTunnelAreSeenToThirtyTwoPerTimerCall)
{
    struct Row {
        ORV_LTT_EOP How;
        uint32_t Inner;
        bool WantFlowKept; // a graceful end keeps the tunnel flow for its FIN exchange
    } rows[] = {{ORV_LTT_EOP_RESET, 100, false}, {ORV_LTT_EOP_RESET, 0, false}, {ORV_LTT_EOP_NORMAL, 40, true}};
    uint16_t port = 44000;
    const auto waiting = [&] {
        uint32_t n = 0;
        for (ORV_LIST *w = Mgr()->Waiting.Next; w != &Mgr()->Waiting; w = w->Next) {
            const ORV_LIST *flows = &QN_CONTAINER_OF(w, ORV_LTT_WAIT, Node)->Flows;
            for (const ORV_LIST *l = flows->Next; l != flows; l = l->Next)
                n++;
        }
        return n;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Inner);
        const uint16_t tunnelPort = port++;
        ORV_FLOW_TCP_EXT *x = OpenTunnel(tunnelPort, tunnelPort);
        ASSERT_NE(nullptr, x);
        std::vector<ORV_FLOW_TCP_EXT *> inner;
        for (uint32_t i = 0; i < r.Inner; i++) {
            ORV_FLOW_TCP_EXT *in = OpenFlow(port++);
            ASSERT_NE(nullptr, in);
            in->L2W.TcpLink.Flow->IsV2Tunnel = 0;
            ORV_ELttAddInnerFlow(x, in);
            inner.push_back(in);
        }
        const uint32_t flowsBefore = engine->FlowMgr->FlowCnt;
        fake.Events.clear();
        _ORV_ELttTunnelEnd(x, r.How);
        ASSERT_TRUE(ORV_ListIsNodeLinked(&x->LttD.ListNode));
        EXPECT_EQ(engine->CurTime, Mgr()->NextTimeoutTime);
        uint32_t left = r.Inner, calls = 0;
        for (;;) {
            const int32_t next = ORV_ELttProcessTimer(engine);
            calls++;
            const uint32_t want = left > ORV_LTT_RESET_BUDGET ? ORV_LTT_RESET_BUDGET : left;
            if (ORV_ListIsEmpty(&Mgr()->ResetTunnels)) {
                EXPECT_EQ(r.Inner ? ORV_LTT_WAIT_CHECK_MS : ORV_LTT_NO_TIMEOUT, next);
                EXPECT_EQ(r.Inner, waiting());
                EXPECT_EQ(r.WantFlowKept ? 0u : 1u, flowsBefore - engine->FlowMgr->FlowCnt) << "the tunnel alone";
                break;
            }
            EXPECT_EQ(ORV_LTT_RESET_PAUSE_MS, next);
            EXPECT_EQ(r.Inner - left + want, waiting());
            left -= want;
            // Nothing happens before the pause is over.
            EXPECT_EQ(ORV_LTT_RESET_PAUSE_MS, ORV_ELttProcessTimer(engine));
            EXPECT_EQ(r.Inner - left, waiting());
            engine->CurTime += ORV_LTT_RESET_PAUSE_MS;
            ASSERT_LE(calls, 10u);
        }
        EXPECT_EQ((r.Inner + ORV_LTT_RESET_BUDGET - 1) / ORV_LTT_RESET_BUDGET + (r.Inner % 32 == 0 ? 1 : 0), calls);
        if (r.WantFlowKept) {
            ASSERT_NE(nullptr, ORV_ELttOf(x));
            EXPECT_TRUE(ORV_ELttOf(x)->Flags & ORV_LTT_FLAGS_GRACEFUL);
            ORV_EFlowForceDestroyFlow(x->L2W.TcpLink.Flow);
        } else {
            ASSERT_FALSE(fake.Events.empty());
            EXPECT_EQ(ORV_LTT_STATUS_DESTROYED, fake.Events.back().Status);
            EXPECT_EQ(uint32_t(tunnelPort), fake.Events.back().Cfg.TunnelId);
        }
        EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine, tunnelPort));
        for (ORV_FLOW_TCP_EXT *in : inner)
            EXPECT_NE(LINK_TERMINATED, in->L2W.TcpLink.State) << "kept as it was";
        // The fail wait passes without a tunnel for them.
        engine->CurTime += static_cast<int32_t>(ORV_ECfg.LttMaxFailWaitSec) * 1000;
        const uint64_t resets = engine->Statistics.Ltt.TunnelInnerResets;
        calls = 0;
        int32_t last = 0;
        while (waiting()) {
            const uint32_t before = waiting();
            last = ORV_ELttProcessTimer(engine);
            EXPECT_EQ(std::min<uint32_t>(before, ORV_LTT_RESET_BUDGET), before - waiting());
            engine->CurTime += ORV_LTT_RESET_PAUSE_MS;
            ASSERT_LE(++calls, 10u);
        }
        EXPECT_EQ(resets + r.Inner, engine->Statistics.Ltt.TunnelInnerResets);
        for (ORV_FLOW_TCP_EXT *in : inner)
            EXPECT_EQ(LINK_TERMINATED, in->L2W.TcpLink.State);
        EXPECT_TRUE(ORV_ListIsEmpty(&Mgr()->Waiting));
        if (r.Inner) {
            EXPECT_EQ(ORV_LTT_NO_TIMEOUT, last) << "nothing waits any more";
        }
        DrainPending();
    }
}

// A tunnel destroyed while its inner flows wait on the reset list sees to them itself: these lost
// nothing, so they are kept as they are, leave its list and wait for a tunnel made anew, and the
// tunnel leaves the reset list.
TEST_F(LttMgr, DestroyingATunnelKeepsItsIdleInnerFlowsWaitingAndLeavesTheResetList)
{
    ORV_FLOW_TCP_EXT *x = OpenTunnel(45000, 9);
    ASSERT_NE(nullptr, x);
    std::vector<ORV_FLOW_TCP_EXT *> inner;
    for (uint16_t p = 45001; p < 45006; p++) {
        ORV_FLOW_TCP_EXT *in = OpenFlow(p);
        ASSERT_NE(nullptr, in);
        in->L2W.TcpLink.Flow->IsV2Tunnel = 0;
        ORV_ELttAddInnerFlow(x, in);
        inner.push_back(in);
    }
    // An inner flow that ends on its own leaves its tunnel's list.
    ORV_EFlowForceDestroyFlow(inner[0]->L2W.TcpLink.Flow);
    inner.erase(inner.begin());
    const uint32_t before = engine->FlowMgr->FlowCnt;
    _ORV_ELttTunnelEnd(x, ORV_LTT_EOP_NORMAL);
    ASSERT_FALSE(ORV_ListIsEmpty(&Mgr()->ResetTunnels));
    const uint64_t resets = engine->Statistics.Ltt.TunnelInnerResets;
    const uint64_t waits = engine->Statistics.Ltt.TunnelInnerWaits;
    ORV_EFlowForceDestroyFlow(x->L2W.TcpLink.Flow);
    EXPECT_EQ(before - 1, engine->FlowMgr->FlowCnt) << "the tunnel alone";
    EXPECT_EQ(resets, engine->Statistics.Ltt.TunnelInnerResets);
    EXPECT_EQ(waits + inner.size(), engine->Statistics.Ltt.TunnelInnerWaits);
    ASSERT_FALSE(ORV_ListIsEmpty(&Mgr()->Waiting));
    const ORV_LIST *flows = &QN_CONTAINER_OF(Mgr()->Waiting.Next, ORV_LTT_WAIT, Node)->Flows;
    for (ORV_FLOW_TCP_EXT *in : inner) {
        EXPECT_NE(LINK_TERMINATED, in->L2W.TcpLink.State);
        bool found = false;
        for (const ORV_LIST *l = flows->Next; l != flows; l = l->Next)
            found = found || l == &in->LttD.ListNode;
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(ORV_ListIsEmpty(&Mgr()->ResetTunnels));
    EXPECT_EQ(ORV_LTT_WAIT_CHECK_MS, ORV_ELttProcessTimer(engine));
    // A waiting flow that ends on its own leaves the wait too.
    ORV_EFlowForceDestroyFlow(inner[0]->L2W.TcpLink.Flow);
    EXPECT_NE(flows->Next, &inner[0]->LttD.ListNode);
}

TEST_F(LttMgr, PendingPacketsComeBackInOrderWithTheirTransit)
{
    std::vector<QN_OPAQUE_PACKET *> in;
    for (uint32_t i = 0; i < 3; i++) {
        QN_OPAQUE_PACKET *p = LanSyn(static_cast<uint16_t>(46000 + i));
        ORV_TRANSIT t{};
        t.PolicyId = 100 + i;
        t.InIfIndex = kLanIf;
        ASSERT_EQ(ORV_STATUS_OK, _ORV_ELttQueuePendingPacket(engine, p, &t));
        in.push_back(p);
    }
    const uint32_t avail = engine->PacketBasePool.NumAvailable;
    for (uint32_t i = 0; i < 3; i++) {
        ORV_TRANSIT t{};
        QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(engine, &t);
        EXPECT_EQ(in[i], p);
        EXPECT_EQ(100 + i, t.PolicyId);
        QN_OpaquePacketDestory(p);
    }
    EXPECT_EQ(avail + 3, engine->PacketBasePool.NumAvailable);
    EXPECT_EQ(nullptr, ORV_ELttDequeuePendingPacket(engine, nullptr));

    // Without a record the packet is freed and counted.
    std::vector<ORV_PACKET_BASE *> held;
    while (ORV_PACKET_BASE *pb = ORV_EAcquireRawPacketBase(engine))
        held.push_back(pb);
    ORV_TRANSIT t{};
    EXPECT_EQ(ORV_STATUS_OUTOFMEMORY, _ORV_ELttQueuePendingPacket(engine, LanSyn(46010), &t));
    EXPECT_EQ(1u, engine->Statistics.Ltt.TunnelResDiscards);
    for (ORV_PACKET_BASE *pb : held)
        ORV_EReleaseRawPacketBase(pb);
}

TEST_F(LttMgr, ListenPortsAndTheCallbackLiveInTheManager)
{
    const uint16_t ports[] = {19000, 19001, 19002};
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetListenPorts(engine, ports, 3));
    uint16_t got[8];
    ORV_EngineLttGetListenPorts(engine, got, 8);
    EXPECT_EQ(19002, got[2]);
    EXPECT_EQ(0, got[3]);
    struct Row {
        uint16_t Port;
        BOOL Want;
    } rows[] = {{18000, TRUE}, {19000, TRUE}, {19002, TRUE}, {19003, FALSE}, {0, FALSE}};
    for (const Row &r : rows)
        EXPECT_EQ(r.Want, _ORV_ELttIsListenPort(engine, r.Port)) << r.Port;
    const uint16_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(ORV_STATUS_INVALIDARG, ORV_EngineLttSetListenPorts(engine, nine, 9));
    ORV_EngineLttGetListenPorts(engine, got, 8);
    EXPECT_EQ(19000, got[0]) << "a refused list changes nothing";

    // Without a callback no event is built.
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine, nullptr));
    ORV_FLOW_TCP_EXT *x = OpenTunnel(47000, 5);
    ASSERT_NE(nullptr, x);
    ORV_ELttNotify(x, ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, nullptr);
    EXPECT_TRUE(fake.Events.empty());
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine, OnEvent));
    ORV_ELttNotify(x, ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, nullptr);
    ASSERT_EQ(1u, fake.Events.size());
    EXPECT_EQ(ORV_LTT_STATUS_N_SLA, fake.Events[0].Status);
    EXPECT_EQ(ORV_LTT_SLA_RTO, fake.Events[0].SlaEvents);
    EXPECT_EQ(5u, fake.Events[0].Cfg.TunnelId);
    EXPECT_EQ(1400, fake.Events[0].Cfg.Mtu);
    EXPECT_EQ(kLocalIp, fake.Events[0].FlowKey.SrcIp.V4);
    EXPECT_EQ(47000, fake.Events[0].FlowKey.SrcPort);
}

// An inner IPv4 UDP packet of L3 bytes behind L2 bytes of layer-2 header, with Head bytes of room
// in front of that header and Tail bytes behind the packet.
QN_OPAQUE_PACKET *InnerPacket(uint32_t L3, uint32_t L2, uint32_t Head, bool Df, uint32_t Tail = 64)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(Head + L2 + L3 + Tail, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = static_cast<uint16_t>(Head);
    e.L3Offset = static_cast<uint16_t>(Head + L2);
    e.Data = e.Buf + Head;
    e.Tail = e.Data + L2 + L3;
    e.DataLen = static_cast<uint16_t>(L2 + L3);
    for (uint32_t i = 0; i < L2; i++)
        e.Buf[Head + i] = static_cast<uint8_t>(0xE0 + i);
    uint8_t *ip = e.Buf + e.L3Offset;
    if (L3 >= 28) {
        memset(ip, 0, L3);
        ip[0] = 0x45;
        Put16(ip + 2, static_cast<uint16_t>(L3));
        Put16(ip + 4, 0x1234);
        Put16(ip + 6, Df ? 0x4000 : 0);
        ip[8] = 64;
        ip[9] = 17;
        Put32(ip + 12, 0xC0A80102);
        Put32(ip + 16, 0xC0A80202);
        Put16(ip + 20, 5000);
        Put16(ip + 22, 5001);
        Put16(ip + 24, static_cast<uint16_t>(L3 - 20));
        for (uint32_t i = 28; i < L3; i++)
            ip[i] = static_cast<uint8_t>(i);
    }
    p->L2Len = static_cast<uint16_t>(L2 + L3);
    p->Flags = ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    p->Tid = 0x05A00123;
    p->CtxId = 7;
    return p;
}

class LttTx : public LttMgr {
protected:
    // An established version 2 tunnel with a 1400-byte L2W MSS.
    ORV_FLOW_TCP_EXT *Tunnel(uint16_t Port, uint32_t Id = 0x05A00123)
    {
        ORV_FLOW_TCP_EXT *x = OpenTunnel(Port, Id);
        if (!x)
            return nullptr;
        x->L2W.TcpLink.Mss = 1400;
        x->L2W.TcpLink.State = LINK_ESTABLISHED;
        x->W2L.State = LINK_ESTABLISHED;
        x->L2W.TcpLink.QLimit = 32;
        return x;
    }
};

TEST_F(LttTx, QueueLimitReportsCongestionAndItsEnd)
{
    ORV_FLOW_TCP_EXT *x = Tunnel(48000);
    ASSERT_NE(nullptr, x);
    struct Row {
        uint32_t Queued;
        BOOL WantFull;
        int WantSla; // -1: no event
    } rows[] = {{32, FALSE, -1}, {33, TRUE, ORV_LTT_SLA_CONGESTED}, {40, TRUE, -1}, {32, FALSE, -1},
                {30, FALSE, -1}, {29, FALSE, ORV_LTT_SLA_NONE},     {0, FALSE, -1}, {33, TRUE, ORV_LTT_SLA_CONGESTED}};
    for (const Row &r : rows) {
        fake.Events.clear();
        x->L2W.TcpLink.Out.NumOfPackets = r.Queued;
        EXPECT_EQ(r.WantFull, ORV_ELttIsTunnelFull(x)) << r.Queued;
        if (r.WantSla < 0) {
            EXPECT_TRUE(fake.Events.empty()) << r.Queued;
        } else {
            ASSERT_EQ(1u, fake.Events.size()) << r.Queued;
            EXPECT_EQ(ORV_LTT_STATUS_N_SLA, fake.Events[0].Status);
            EXPECT_EQ(uint32_t(r.WantSla), fake.Events[0].SlaEvents);
        }
    }
    x->L2W.TcpLink.Out.NumOfPackets = 0;
}

TEST_F(LttTx, RecordsCarryTheInnerPacketInPlaceOrCopied)
{
    ORV_FLOW_TCP_EXT *x = Tunnel(48100);
    ASSERT_NE(nullptr, x);
    struct Row {
        const char *Name;
        uint32_t L3, L2, Head;
        bool L2Flag, Option, Fixed;
        bool WantInPlace;
        uint16_t WantWord;
    } rows[] = {
        {"head room: in place", 200, 0, 128, false, false, false, true, 0x2000},
        {"just enough head room", 200, 0, 48, false, false, false, true, 0x2000},
        {"delay option needs more head room", 200, 0, 50, false, true, false, false, 0x2000},
        {"too little head room: copied", 200, 0, 40, false, false, false, false, 0x2000},
        {"fixed buffer: copied", 200, 0, 128, false, false, true, false, 0x2000},
        {"layer-2 header left out without L2", 200, 14, 128, false, false, false, true, 0x2000},
        {"layer-2 header behind the packet", 200, 14, 128, true, false, false, false, 0x2000 | 14},
        {"layer-2 only frame", 0, 60, 128, true, false, false, false, 0x2800 | 60},
    };
    ORV_LTT *ltt = ORV_ELttOf(x);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ltt->Flags = (r.L2Flag ? ORV_LTT_FLAGS_L2 : 0) | (r.Option ? ORV_LTT_FLAGS_OPTION : 0);
        QN_OPAQUE_PACKET *p = InnerPacket(r.L3, r.L2, r.Head, true);
        if (r.Fixed)
            p->Flags |= ORV_TRANSIT_FLAG_FIXED;
        std::vector<uint8_t> l3(p->EnvPacket.Buf + p->EnvPacket.L3Offset,
                                p->EnvPacket.Buf + p->EnvPacket.L3Offset + r.L3);
        std::vector<uint8_t> l2(p->EnvPacket.Buf + p->EnvPacket.L2Offset,
                                p->EnvPacket.Buf + p->EnvPacket.L2Offset + r.L2);
        const uint64_t inBytes = engine->Statistics.Ltt.TunnelT.InBytes;
        const uint32_t origL2Len = p->L2Len;
        QN_OPAQUE_PACKET *out = _ORV_ELttV2TunnelPacketize(x, p, 4242);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(r.WantInPlace, out == p);
        const uint32_t o = r.Option ? 8 : 0;
        const uint32_t inner = r.L2Flag ? r.L2 + r.L3 : r.L3;
        const uint8_t *ip = out->EnvPacket.Buf + out->EnvPacket.L3Offset;
        EXPECT_EQ(0x45, ip[0]);
        EXPECT_EQ(48 + o + inner, Get16(ip + 2));
        const uint8_t *tcp = ip + 20;
        EXPECT_EQ(out->EnvPacket.L4Offset, out->EnvPacket.L3Offset + 20);
        EXPECT_EQ(48100, Get16(tcp));
        EXPECT_EQ(kPeerPort, Get16(tcp + 2));
        EXPECT_EQ(0x18, tcp[13]);
        EXPECT_EQ((20 + o) / 4, tcp[12] >> 4);
        const uint8_t *rec = tcp + 20 + o;
        EXPECT_EQ(r.WantWord, Get16(rec));
        alignas(4) uint8_t hdr[16];
        memcpy(hdr, rec, 16);
        ORV_LTT_HDR_CHECK chk{};
        chk.W2LMss = 1460;
        const uint32_t lens = _ORV_ELttVerifyHeader(&chk, hdr);
        EXPECT_EQ((r.L2Flag ? r.L2 : 0u) << 16 | r.L3, lens);
        EXPECT_EQ(4242u, chk.HeaderPolicyId);
        EXPECT_TRUE(std::equal(l3.begin(), l3.end(), rec + 8));
        if (r.L2Flag) {
            EXPECT_TRUE(std::equal(l2.begin(), l2.end(), rec + 8 + r.L3));
        }
        EXPECT_EQ(0x429, out->Flags);
        EXPECT_EQ(0u, out->Tid);
        EXPECT_EQ(48 + o + inner, out->L2Len);
        EXPECT_EQ(ORV_FCTX_TYPE_LTTV2, out->CtxType);
        EXPECT_EQ(7u, out->CtxId);
        EXPECT_EQ(inBytes + origL2Len, engine->Statistics.Ltt.TunnelT.InBytes);
        QN_OpaquePacketDestory(out);
    }
}

TEST_F(LttTx, QueueingFragmentsDropsAndCounts)
{
    ORV_FLOW_TCP_EXT *x = Tunnel(48200);
    ASSERT_NE(nullptr, x);
    ORV_FLOW_TCP_EXT *inner = OpenFlow(48201);
    ASSERT_NE(nullptr, inner);
    inner->L2W.TcpLink.Flow->IsV2Tunnel = 0;
    const int32_t usable = 1400 - 8;
    struct Row {
        const char *Name;
        uint32_t L3;
        bool Df;
        uint32_t Tid;
        uint32_t Queued;
        bool Encrypted;
        ORV_STATUS Want;
        std::vector<uint32_t> WantRecords; // inner lengths of the queued records
    } rows[] = {
        {"fits", uint32_t(usable), true, 0x05A00123, 0, false, ORV_STATUS_OK, {uint32_t(usable)}},
        {"no such tunnel", 100, true, 0x05A00999, 0, false, ORV_STATUS_NOTUNNEL, {}},
        {"tunnel full", 100, true, 0x05A00123, 33, false, ORV_STATUS_TUNNELFULL, {}},
        // The packet came from the tunnel's side: its too-big ICMP goes back through the tunnel.
        {"one byte too big with DF", uint32_t(usable) + 1, true, 0x05A00123, 0, false, ORV_STATUS_OFFLIMIT, {56}},
        {"too big without DF: fragments", 1500, false, 0x05A00123, 0, false, ORV_STATUS_OK, {1388, 132}},
        // Handed to the platform's encryption; without any, the hand-off is answered as failed.
        {"encrypted tunnel", 100, true, 0x05A00123, 0, true, ORV_STATUS_OK, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        DrainPending();
        ORV_ELttOf(x)->Flags = r.Encrypted ? ORV_LTT_FLAGS_ENCRYPTED : 0;
        x->L2W.TcpLink.Out.NumOfPackets = r.Queued;
        const ORV_LTT_TRAFFIC before = engine->Statistics.Ltt;
        const int sentBefore = fake.Sent;
        QN_OPAQUE_PACKET *p = InnerPacket(r.L3, 0, 128, r.Df);
        p->Tid = r.Tid;
        EXPECT_EQ(r.Want, ORV_ELttEnqueueForV2TunnelWithLimit(engine, p, inner->L2W.TcpLink.Flow));
        x->L2W.TcpLink.Out.NumOfPackets = 0;
        const ORV_LTT_TRAFFIC &now = engine->Statistics.Ltt;
        std::vector<uint32_t> got;
        for (ORV_LIST *l = Mgr()->PendingList.Next; l != &Mgr()->PendingList; l = l->Next) {
            const ORV_PACKET_BASE *pb = QN_CONTAINER_OF(l, ORV_PACKET_BASE, ListNode);
            const uint8_t *ip = pb->OpaquePacket->EnvPacket.Buf + pb->OpaquePacket->EnvPacket.L3Offset;
            got.push_back(Get16(ip + 2) - 48u);
            EXPECT_EQ(kLanIf, pb->Transit.InIfIndex);
            EXPECT_EQ(kWanIf, pb->Transit.OutIfIndex);
            EXPECT_EQ(1, pb->Transit.Actions);
        }
        EXPECT_EQ(r.WantRecords, got);
        // (The too-big ICMP of an inner flow is itself bound back through its tunnel.)
        if (r.Want != ORV_STATUS_OFFLIMIT) {
            EXPECT_EQ(before.NoTunnelDiscards + (r.Want == ORV_STATUS_NOTUNNEL), now.NoTunnelDiscards);
        }
        EXPECT_EQ(before.TunnelFullDiscards + (r.Want == ORV_STATUS_TUNNELFULL), now.TunnelFullDiscards);
        EXPECT_EQ(before.TunnelMtuDiscards + (r.Want == ORV_STATUS_OFFLIMIT), now.TunnelMtuDiscards);
        EXPECT_EQ(before.CryptEncapFailDiscards + (r.Encrypted ? 1 : 0), now.CryptEncapFailDiscards);
        const bool frag = r.WantRecords.size() > 1;
        EXPECT_EQ(before.FragPackets + (frag ? 1 : 0), now.FragPackets);
        EXPECT_EQ(before.FragCreates + (frag ? r.WantRecords.size() : 0), now.FragCreates);
        EXPECT_EQ(sentBefore, fake.Sent) << "records wait for the run loop";
    }
}

int DeriveRoute(QN_OPAQUE_PACKET *, uint32_t, ORV_TRANSIT *T)
{
    T->InIfIndex = kLanIf;
    T->OutIfIndex = kWanIf;
    T->Priority = 0;
    return 0;
}

class LttOps : public LttMgr {
protected:
    ORV_FLOW_KEY Key(uint16_t LocalPort)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = kLocalIp;
        k.DstIp.V4 = kPeerIp;
        k.SrcPort = LocalPort;
        k.DstPort = kPeerPort;
        k.Protocol = 6;
        return k;
    }
    void Route(bool On)
    {
        ops.LttIfDeriveFlowCtx = On ? DeriveRoute : nullptr;
        QN_EnginePlatformSetOps(&ops);
    }
    // The statistics of the tunnel of flow K asked for from another thread, as the datapath's
    // commands do, while this one (the engine's) runs its events.
    int StatsByFlow(const ORV_FLOW_KEY &K)
    {
        std::atomic<bool> done{false};
        int answer = 1;
        std::thread asker([&] {
            ORV_TCP_FLOW_STATS st{};
            ORV_TCP_FLOW_STATS_INTERNAL in{};
            answer = QN_BaseEngineLttGetTunnelStatsByFlow(oe, &K, &st, &in);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            ORV_BaseIoEventHandler(oe);
        if (!done.load()) {
            ADD_FAILURE() << "the query was never answered";
            ORV_BaseEngineCfgClose(oe); // answers the waiting poster
        }
        asker.join();
        return answer;
    }
};

TEST_F(LttOps, CreationRefusalsAndASecondCreate)
{
    const uint32_t v1v2 = ORV_ETCP_FLAG_LTT_V1 | ORV_ETCP_FLAG_LTT_V2;
    ORV_LTT_CFG c{};
    c.TunnelId = 0x05A00123;
    c.Mtu = 1400;
    c.Priority = 3;
    fake.Cfg[49000] = c;
    struct Row {
        const char *Name;
        uint32_t TcpFlags;
        bool FlowCtrl, Route;
        uint16_t Port;
        ORV_LTT_TYPE Type;
        ORV_STATUS Want;
    } rows[] = {
        {"version 1 not enabled", ORV_ETCP_FLAG_LTT_V2, true, true, 49000, ORV_LTT_TYPE_V1, ORV_STATUS_CANNOTAGREE},
        {"version 2 not enabled", ORV_ETCP_FLAG_LTT_V1, true, true, 49000, ORV_LTT_TYPE_V2, ORV_STATUS_CANNOTAGREE},
        {"no flow control", v1v2, false, true, 49000, ORV_LTT_TYPE_V2, ORV_STATUS_CANNOTAGREE},
        {"no configuration for the key", v1v2, true, true, 49001, ORV_LTT_TYPE_V2, ORV_STATUS_NOTEXIST},
        {"no route to the peer", v1v2, true, false, 49000, ORV_LTT_TYPE_V2, ORV_STATUS_NOTUNNEL},
        {"created", v1v2, true, true, 49000, ORV_LTT_TYPE_V2, ORV_STATUS_OK},
        {"created again", v1v2, true, true, 49000, ORV_LTT_TYPE_V2, ORV_STATUS_OK},
        {"the other version on the same key", v1v2, true, true, 49000, ORV_LTT_TYPE_V1, ORV_STATUS_ALREADYEXIST},
    };
    const uint32_t engineFlags = engine->Flags;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ECfg.TcpFlags = (savedFlags & ~(v1v2 | ORV_ETCP_FLAG_LTT_CLIENT)) | r.TcpFlags;
        engine->Flags = r.FlowCtrl ? engineFlags : (engineFlags & ~ORV_ENGINE_FLAG_FLOW_CTRL);
        Route(r.Route);
        fake.Sent = 0;
        const uint64_t noRoute = engine->Statistics.Ltt.TunnelNoRouteDiscards;
        const ORV_FLOW_KEY k = Key(r.Port);
        EXPECT_EQ(r.Want, ORV_EngineLttCreate(engine, &k, 0, r.Type));
        EXPECT_EQ(noRoute + (r.Want == ORV_STATUS_NOTUNNEL), engine->Statistics.Ltt.TunnelNoRouteDiscards);
        const bool first = strcmp(r.Name, "created") == 0;
        EXPECT_EQ(first ? 1 : 0, fake.Sent) << "only the first creation sends a SYN";
        if (first) {
            ORV_FLOW_TCP_EXT *x = ORV_ELttGetTunnelFlowById(engine, 0x05A00123);
            ASSERT_NE(nullptr, x);
            EXPECT_EQ(ORV_LTT_STATE_SYN_SENT, ORV_ELttOf(x)->State);
            EXPECT_EQ(1, x->L2W.TcpLink.Flow->IsV2Tunnel);
        }
    }
    engine->Flags = engineFlags;

    // The same tunnel id asked for another key is refused.
    ORV_LTT_CFG c2 = c;
    fake.Cfg[49002] = c2;
    const ORV_FLOW_KEY other = Key(49002);
    EXPECT_EQ(ORV_STATUS_FAIL, ORV_EngineLttCreate(engine, &other, 0, ORV_LTT_TYPE_V2));

    // Queries by id and by key, statistics, then the end by id.
    ORV_LTT_INFO info{};
    EXPECT_EQ(ORV_STATUS_NOTEXIST, ORV_EngineLttQuery(engine, 0x05A00124, &info));
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttQuery(engine, 0x05A00123, &info));
    EXPECT_EQ(49000, info.FlowKey.SrcPort);
    EXPECT_EQ(ORV_LTT_STATUS_CREATING, info.Status);
    const ORV_FLOW_KEY k = Key(49000);
    ORV_LTT_INFO byFlow{};
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttQueryByFlow(engine, &k, &byFlow));
    EXPECT_EQ(0x05A00123u, byFlow.Cfg.TunnelId);
    const ORV_FLOW_KEY none = Key(49003);
    EXPECT_EQ(ORV_STATUS_NOTEXIST, ORV_EngineLttQueryByFlow(engine, &none, &byFlow));
    ORV_TCP_FLOW_STATS st{};
    ORV_TCP_FLOW_STATS_INTERNAL in{};
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineLttGetTunnelStats(engine, 0x05A00123, &st, &in));
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineLttGetTunnelStatsByFlow(engine, &k, &st, &in));
    EXPECT_EQ(0, StatsByFlow(k));
    EXPECT_GT(0, StatsByFlow(none));

    fake.Events.clear();
    ORV_EngineLttDestroy(engine, 0x05A00124, ORV_LTT_EOP_FORCE);
    EXPECT_TRUE(fake.Events.empty());
    ORV_EngineLttDestroy(engine, 0x05A00123, ORV_LTT_EOP_FORCE);
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine, 0x05A00123));
    ASSERT_FALSE(fake.Events.empty());
    EXPECT_EQ(ORV_LTT_STATUS_DESTROYED, fake.Events.back().Status);
    Route(false);
}

TEST_F(LttOps, ThePreviousCallbackIsHandedBack)
{
    ORV_LTT_CALLBACK_FN prev = nullptr;
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine, nullptr, &prev));
    EXPECT_EQ(&OnEvent, prev);
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineLttSetCallback(engine, OnEvent, &prev));
    EXPECT_EQ(nullptr, prev);
    const uint16_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSetListenPorts(engine, eight, 8));
    uint16_t got[8];
    ORV_EngineLttGetListenPorts(engine, got, 8);
    EXPECT_EQ(8, got[7]) << "eight ports leave no room for a closing 0";
}

TEST_F(LttMgr, IdleTunnelsEndAndVersion1TunnelsStartAgain)
{
    struct Idle {
        const char *Name;
        bool V2, Established;
        bool WantEnd;
    } idle[] = {
        {"idle version 1 tunnel", false, true, true},
        {"established version 2 tunnel", true, true, false},
        {"version 2 tunnel still opening", true, false, true},
    };
    uint16_t port = 50000;
    for (const Idle &r : idle) {
        SCOPED_TRACE(r.Name);
        fake.Cfg[port] = ORV_LTT_CFG{};
        fake.Cfg[port].TunnelId = port;
        ORV_FLOW_TCP_EXT *x = OpenFlow(port++, r.V2);
        ASSERT_NE(nullptr, x);
        ASSERT_TRUE(_ORV_ELttAlloc(x, FALSE));
        if (r.Established) {
            x->L2W.TcpLink.State = LINK_ESTABLISHED;
            x->W2L.State = LINK_ESTABLISHED;
        }
        ORV_ELttOnIdleTimeout(x);
        ASSERT_NE(nullptr, ORV_ELttOf(x));
        EXPECT_EQ(r.WantEnd, (ORV_ELttOf(x)->Flags & ORV_LTT_FLAGS_GRACEFUL) != 0);
        EXPECT_EQ(r.WantEnd && r.V2, ORV_ListIsNodeLinked(&x->LttD.ListNode) != 0);
        DrainPending();
        ORV_EFlowForceDestroyFlow(x->L2W.TcpLink.Flow);
    }

    struct Restart {
        const char *Name;
        bool V2;
        ORV_LTT_STATE State;
        uint16_t Retries;
        BOOL WantDone;
    } restart[] = {
        {"version 2", true, ORV_LTT_STATE_INIT, 0, TRUE},
        {"not in INIT", false, ORV_LTT_STATE_SYN_SENT, 0, TRUE},
        {"retries used up", false, ORV_LTT_STATE_INIT, 100, TRUE},
        {"starts again, the flow is kept", false, ORV_LTT_STATE_INIT, 3, FALSE},
    };
    for (const Restart &r : restart) {
        SCOPED_TRACE(r.Name);
        fake.Cfg[port] = ORV_LTT_CFG{};
        fake.Cfg[port].TunnelId = port;
        ORV_FLOW_TCP_EXT *x = OpenFlow(port++, r.V2);
        ASSERT_NE(nullptr, x);
        ASSERT_TRUE(_ORV_ELttAlloc(x, FALSE));
        ORV_ELttOf(x)->State = r.State;
        if (!r.V2)
            reinterpret_cast<ORV_LTT_V1 *>(ORV_ELttOf(x))->RetryCnt = r.Retries;
        EXPECT_EQ(r.WantDone, ORV_ELttRestart(x));
        DrainPending();
        ORV_EFlowForceDestroyFlow(x->L2W.TcpLink.Flow);
    }
}

TEST_F(LttTx, AnInnerSenderIgnoringTooBigIsReportedOnce)
{
    ORV_FLOW_TCP_EXT *x = Tunnel(51000);
    ASSERT_NE(nullptr, x);
    ORV_FLOW_TCP_EXT *in = OpenFlow(51001);
    ASSERT_NE(nullptr, in);
    in->L2W.TcpLink.Flow->IsV2Tunnel = 0;
    const uint8_t savedCnt = ORV_ECfg.LttNotifyPmtuIgnCnt;
    const uint32_t savedMs = ORV_ECfg.LttNotifyPmtuIgnMS;
    ORV_ECfg.LttNotifyPmtuIgnCnt = 3;
    ORV_ECfg.LttNotifyPmtuIgnMS = 3000;
    struct Step {
        int32_t AdvanceMs;
        uint32_t Mtu;
        uint32_t Seq;
        bool WantIgnored;
    } steps[] = {
        {0, 1392, 1000, false},                              // the first ICMP starts the grace time
        {1000, 1392, 1000, false},                           // within the grace time
        {1000, 1392, 1000, false}, {1500, 1392, 1000, true}, // grace over, three ICMPs sent, the same segment again
        {10, 1392, 2000, false},                             // another segment: the sender moved on
        {10, 1300, 1000, false},                             // a new MTU starts a new grace time
        {10, 1300, 1000, false},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.Seq);
        engine->CurTime += st.AdvanceMs;
        QN_OPAQUE_PACKET *p = LanSyn(51001);
        p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + 20);
        Put32(p->EnvPacket.Buf + p->EnvPacket.L4Offset + 4, st.Seq);
        fake.Events.clear();
        ORV_ELttPmtuSendIcmpAndNotify(x, p, in->L2W.TcpLink.Flow, st.Mtu);
        EXPECT_EQ(st.WantIgnored, !fake.Events.empty());
        if (!fake.Events.empty()) {
            EXPECT_EQ(ORV_LTT_STATUS_N_PMTU_IGNORED, fake.Events[0].Status);
            EXPECT_EQ(p, fake.Events[0].OpaquePacket);
        }
        QN_OpaquePacketDestory(p);
    }
    ORV_ECfg.LttNotifyPmtuIgnCnt = savedCnt;
    ORV_ECfg.LttNotifyPmtuIgnMS = savedMs;
}

// A packet of a plain inner flow that is too big for the tunnel and may not be cut is answered
// with a too-big ICMP; a sender that keeps sending it past the grace time is reported once the
// ICMPs reached their count, so the connection can have such packets cut instead.
TEST_F(LttTx, AnInnerSenderIgnoringTooBigThroughTheQueueIsReported)
{
    ORV_FLOW_TCP_EXT *x = Tunnel(53000);
    ASSERT_NE(nullptr, x);
    ORV_FLOW *inner = InnerFlow(53001);
    ASSERT_NE(nullptr, inner);
    const uint8_t savedCnt = ORV_ECfg.LttNotifyPmtuIgnCnt;
    const uint32_t savedMs = ORV_ECfg.LttNotifyPmtuIgnMS;
    ORV_ECfg.LttNotifyPmtuIgnCnt = 3;
    ORV_ECfg.LttNotifyPmtuIgnMS = 3000;
    const uint32_t usable = 1400 - 8;
    // One send a second: the grace time of 3 s ends at the fourth.
    const bool wantIgnored[] = {false, false, false, true};
    for (size_t i = 0; i < sizeof(wantIgnored) / sizeof(wantIgnored[0]); i++) {
        SCOPED_TRACE(i);
        engine->CurTime += 1000;
        fake.Events.clear();
        const uint64_t discards = engine->Statistics.Ltt.TunnelMtuDiscards;
        QN_OPAQUE_PACKET *p = InnerPacket(usable + 1, 0, 128, true);
        p->Tid = 0x05A00123;
        EXPECT_EQ(ORV_STATUS_OFFLIMIT, ORV_ELttEnqueueForV2TunnelWithLimit(engine, p, inner));
        EXPECT_EQ(discards + 1, engine->Statistics.Ltt.TunnelMtuDiscards);
        EXPECT_EQ(wantIgnored[i], !fake.Events.empty());
        if (!fake.Events.empty()) {
            EXPECT_EQ(ORV_LTT_STATUS_N_PMTU_IGNORED, fake.Events[0].Status);
            EXPECT_EQ(0x05A00123u, fake.Events[0].Cfg.TunnelId);
        }
        DrainPending(); // the ICMP went back toward the inner sender through the tunnel
    }
    ORV_ECfg.LttNotifyPmtuIgnCnt = savedCnt;
    ORV_ECfg.LttNotifyPmtuIgnMS = savedMs;
}

TEST_F(LttTx, InnerTcpFlowsJoinOnlyAnEstablishedTunnel)
{
    ORV_FLOW_TCP_EXT *x = Tunnel(52000, 0x05A00200);
    ASSERT_NE(nullptr, x);
    EXPECT_TRUE(ORV_ELttIsBlockedNotFullV2(x));
    struct Row {
        uint32_t Tid;
        bool Established;
        bool WantJoined;
    } rows[] = {{0x05A00200, true, true}, {0x05A00201, true, false}, {0x05A00200, false, false}};
    uint16_t port = 52001;
    for (const Row &r : rows) {
        // A connection opens only into a tunnel that is up; the one of another id ends before
        // the connection's handshake does.
        ORV_FLOW_TCP_EXT *other = r.Tid != 0x05A00200 ? Tunnel(port++, r.Tid) : nullptr;
        ORV_FLOW *f = InnerFlow(port++, r.Tid);
        ASSERT_NE(nullptr, f);
        ORV_FLOW_TCP_EXT *in = ORV_ELttExtOf(f);
        if (other)
            ORV_EFlowForceDestroyFlow(other->L2W.TcpLink.Flow);
        x->W2L.State = r.Established ? LINK_ESTABLISHED : LINK_SYNSEEN;
        ORV_ELttInnerTcpAdd(in);
        EXPECT_EQ(r.WantJoined, ORV_ListIsNodeLinked(&in->LttD.ListNode) != 0) << std::hex << r.Tid;
    }
    x->W2L.State = LINK_ESTABLISHED;
}

} // namespace

namespace {
// The platform's encryption as a queue the test answers.
std::vector<std::pair<QN_OPAQUE_PACKET *, void *>> *g_Encaps;
} // namespace

TEST_F(LttTx, CrucialSendsAndTheirEncryptionHoldExactlyWhatTheyRelease)
{
    std::vector<std::pair<QN_OPAQUE_PACKET *, void *>> encaps;
    g_Encaps = &encaps;
    ops.AsyncCryptEncap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { g_Encaps->emplace_back(P, C); };
    QN_EnginePlatformSetOps(&ops);
    ORV_FLOW_TCP_EXT *x = Tunnel(48300);
    ASSERT_NE(nullptr, x);
    ORV_FLOW *inner = InnerFlow(48301, 0x05A00123);
    ASSERT_NE(nullptr, inner);
    const int32_t usable = 1400 - 8;
    struct Row {
        const char *Name;
        uint32_t L3;
        bool Df, Encrypted;
        int Want;           // the send's answer
        size_t WantEncaps;  // hand-offs to the platform
        size_t WantRecords; // records that reach the tunnel once every hand-off is answered
    } rows[] = {
        {"fits", 1000, true, false, 0, 0, 1},
        {"one byte too big with DF: the usable size comes back", uint32_t(usable) + 1, true, false, usable, 0, 0},
        {"too big without DF: one record per fragment", 2000, false, false, 0, 0, 2},
        {"encrypted, fits: parked and sent after the answer", 1000, true, true, 0, 1, 1},
        {"encrypted fragments: each handed over with its own reference", 2000, false, true, 0, 2, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        DrainPending();
        encaps.clear();
        ORV_ELttOf(x)->Flags = r.Encrypted ? ORV_LTT_FLAGS_ENCRYPTED : 0;
        const uint32_t queuedBefore = x->L2W.TcpLink.Out.NumOfPackets + x->L2W.TcpLink.In.NumOfPackets;
        QN_OPAQUE_PACKET *op = InnerPacket(r.L3, 0, 128, r.Df);
        op->Flags = ORV_TRANSIT_FLAG_W2L;
        ORV_PACKET *p = ORV_EOpaquePacketToEnginePacket(inner, op);
        ASSERT_NE(nullptr, p);
        const int got = ORV_ELttSendIntoV2Tunnel(x, p);
        EXPECT_EQ(r.Want, got);
        if (got != 0)
            ORV_EReleasePacket(p); // refused: the caller still owns it
        EXPECT_EQ(r.WantEncaps, encaps.size());
        EXPECT_EQ(r.WantEncaps, inner->RefCnt) << "one reference per waiting hand-off";
        for (auto &e : encaps)
            EXPECT_EQ(ORV_STATUS_OK, ORV_ELttCryptEncapCallback(e.first, e.second));
        EXPECT_EQ(0u, inner->RefCnt) << "every reference went with its answer";
        EXPECT_EQ(nullptr, inner->CrucialCache) << "no engine packet stays parked";
        // Crucial records went through the tunnel flow itself, fragments of an encrypted
        // tunnel through the pending list.
        const size_t sent = x->L2W.TcpLink.Out.NumOfPackets + x->L2W.TcpLink.In.NumOfPackets - queuedBefore;
        EXPECT_EQ(r.WantRecords, sent + PendingCount());
    }
    ops.AsyncCryptEncap = nullptr;
    QN_EnginePlatformSetOps(&ops);
}

namespace {

// The one's-complement sum of big-endian 16-bit words, folded (not complemented), from Sum.
uint32_t WordSum(const uint8_t *P, uint32_t Len, uint32_t Sum = 0)
{
    uint64_t s = Sum;
    for (uint32_t i = 0; i + 1 < Len; i += 2)
        s += Get16(P + i);
    if (Len & 1)
        s += uint32_t(P[Len - 1]) << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint32_t>(s);
}

// An inner datagram of L3 bytes (IPv4 without DF, or IPv6 as the datapath hands it on, its
// transport found) of the transport Proto (TCP or UDP). Its transport sum is whole, or, as a host
// that leaves the sum to its card sends it, the packet is marked partial and the field holds the
// pseudo-header sum alone.
QN_OPAQUE_PACKET *TransportPacket(uint32_t L3, uint8_t Proto, bool Partial, bool V6 = false)
{
    QN_OPAQUE_PACKET *p = InnerPacket(L3, 0, 128, false);
    uint8_t *ip = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    const uint32_t h = V6 ? 40 : 20;
    uint8_t *l4 = ip + h;
    if (V6) {
        memset(ip, 0, 48);
        ip[0] = 0x60;
        Put16(ip + 4, static_cast<uint16_t>(L3 - h));
        ip[6] = Proto;
        ip[7] = 64;
        ip[8] = ip[24] = 0xfd;
        ip[23] = 1;
        ip[39] = 2;
        Put16(l4, 5000);
        Put16(l4 + 2, 5001);
        p->PacketFlags |= QN_PKT_FLAG_IPV6;
        p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + h);
        p->EnvPacket.L4Proto = Proto;
    } else {
        ip[9] = Proto;
    }
    if (Proto == 6) {
        Put32(l4 + 4, 1000);
        Put32(l4 + 8, 2000);
        l4[12] = 5 << 4;
        l4[13] = 0x18;
        Put16(l4 + 14, 65535);
        Put16(l4 + 16, 0);
        Put16(l4 + 18, 0);
    } else {
        Put16(l4 + 4, static_cast<uint16_t>(L3 - h));
        Put16(l4 + 6, 0);
    }
    if (!V6)
        Put16(ip + 10, static_cast<uint16_t>(~WordSum(ip, 20)));
    uint8_t *sum = l4 + (Proto == 6 ? 16 : 6);
    const uint32_t pseudo = V6 ? WordSum(ip + 8, 32, Proto + (L3 - h)) : WordSum(ip + 12, 8, Proto + (L3 - h));
    if (Partial) {
        Put16(sum, static_cast<uint16_t>(pseudo));
        p->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    } else {
        Put16(sum, static_cast<uint16_t>(~WordSum(l4, L3 - h, pseudo)));
    }
    return p;
}

// The inner IPv4 fragments put back together as the final host does (in order of their offsets,
// each byte once, the last without more-fragments; the header of the first with the datagram's
// length and its own sum), or empty when they do not make one datagram.
std::vector<uint8_t> Reassembled(const std::vector<std::vector<uint8_t>> &Frags)
{
    std::map<uint32_t, const std::vector<uint8_t> *> byOff;
    for (const auto &f : Frags) {
        if (f.size() < 20 || (f[0] & 0x0F) != 5 || Get16(&f[2]) != f.size())
            return {};
        byOff[(Get16(&f[6]) & 0x1FFF) * 8u] = &f;
    }
    if (byOff.empty() || byOff.begin()->first != 0)
        return {};
    std::vector<uint8_t> all(byOff.begin()->second->begin(), byOff.begin()->second->begin() + 20);
    bool last = false;
    for (const auto &kv : byOff) {
        if (last || kv.first != all.size() - 20)
            return {};
        all.insert(all.end(), kv.second->begin() + 20, kv.second->end());
        last = (Get16(&(*kv.second)[6]) & 0x2000) == 0;
    }
    if (!last)
        return {};
    Put16(&all[2], static_cast<uint16_t>(all.size()));
    Put16(&all[6], 0);
    Put16(&all[10], 0);
    Put16(&all[10], static_cast<uint16_t>(~WordSum(all.data(), 20)));
    return all;
}

} // namespace

// An inner datagram too big for the tunnel and free to be cut is fragmented: queued for the run
// loop, sent through the tunnel for an accelerated connection, or handed to encryption. The
// final host checks the transport sum of the datagram it reassembles, and nothing on the way
// completes a sum inside fragments, so a sum the host left partial is made before the cut: the
// reassembled datagram holds its whole sum, whether it came partial or whole, TCP or UDP. So is
// one before encryption seals it whole.
TEST_F(LttTx, InnerPacketsCutOrSealedCarryTheirWholeTransportSum)
{
    std::vector<std::pair<QN_OPAQUE_PACKET *, void *>> encaps;
    g_Encaps = &encaps;
    ops.AsyncCryptEncap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { g_Encaps->emplace_back(P, C); };
    QN_EnginePlatformSetOps(&ops);
    ORV_FLOW_TCP_EXT *x = Tunnel(48500);
    ASSERT_NE(nullptr, x);
    ORV_FLOW *inner = InnerFlow(48501, 0x05A00123);
    ASSERT_NE(nullptr, inner);
    struct Row {
        const char *Name;
        uint8_t Proto;
        bool Partial, Crucial, Encrypted;
        uint32_t L3;
        size_t WantPieces; // inner packets entering the tunnel (1392 bytes fit)
        bool V6 = false;
    } rows[] = {
        {"queued UDP, partial", 17, true, false, false, 3000, 3},
        {"queued TCP, partial", 6, true, false, false, 3000, 3},
        {"queued UDP, whole", 17, false, false, false, 3000, 3},
        {"queued TCP, whole", 6, false, false, false, 3000, 3},
        {"queued UDP, partial, encrypted", 17, true, false, true, 3000, 3},
        {"queued UDP, partial, encrypted uncut", 17, true, false, true, 1000, 1},
        {"crucial TCP, partial", 6, true, true, false, 3000, 3},
        {"crucial TCP, whole", 6, false, true, false, 3000, 3},
        {"crucial TCP, partial, encrypted", 6, true, true, true, 3000, 3},
        {"crucial UDP, partial, encrypted", 17, true, true, true, 2000, 2},
        {"crucial TCP, partial, encrypted uncut", 6, true, true, true, 1000, 1},
        {"IPv6 queued UDP, partial, encrypted", 17, true, false, true, 1000, 1, true},
        {"IPv6 crucial TCP, partial, encrypted", 6, true, true, true, 1000, 1, true},
        {"IPv6 queued UDP, whole, encrypted", 17, false, false, true, 1000, 1, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        DrainPending();
        encaps.clear();
        ORV_ELttOf(x)->Flags = r.Encrypted ? ORV_LTT_FLAGS_ENCRYPTED : 0;
        QN_OPAQUE_PACKET *op = TransportPacket(r.L3, r.Proto, r.Partial, r.V6);
        const uint8_t *ip = op->EnvPacket.Buf + op->EnvPacket.L3Offset;
        const std::vector<uint8_t> sent(ip, ip + r.L3);
        ORV_PACKET *before = x->L2W.TcpLink.Out.Tail;
        if (r.Crucial) {
            op->Flags = ORV_TRANSIT_FLAG_W2L;
            ORV_PACKET *p = ORV_EOpaquePacketToEnginePacket(inner, op);
            ASSERT_NE(nullptr, p);
            ASSERT_EQ(0, ORV_ELttSendIntoV2Tunnel(x, p));
        } else {
            ASSERT_EQ(ORV_STATUS_OK, ORV_ELttEnqueueForV2TunnelWithLimit(engine, op, inner));
        }
        // The inner packets as they enter the tunnel: handed to encryption, or in the records
        // queued for the run loop or in the tunnel's own send queue (behind an 8-byte record
        // header).
        std::vector<std::vector<uint8_t>> pieces;
        auto keep = [&pieces](const uint8_t *Ip) {
            pieces.emplace_back(Ip, Ip + ((Ip[0] >> 4) == 6 ? 40u + Get16(Ip + 4) : Get16(Ip + 2)));
        };
        for (auto &e : encaps) {
            EXPECT_FALSE(ORV_BaseIsL4ChecksumPartial(e.first)) << "sealed with its sum made";
            keep(e.first->EnvPacket.Buf + e.first->EnvPacket.L3Offset);
            EXPECT_EQ(ORV_STATUS_OK, ORV_ELttCryptEncapCallback(e.first, e.second));
        }
        auto fromRecord = [&keep](const QN_OPAQUE_PACKET *Rec) {
            const uint8_t *o = Rec->EnvPacket.Buf + Rec->EnvPacket.L3Offset;
            keep(o + 20u + (o[32] >> 4) * 4u + 8u);
        };
        if (!r.Encrypted) {
            for (ORV_LIST *l = Mgr()->PendingList.Next; l != &Mgr()->PendingList; l = l->Next)
                fromRecord(QN_CONTAINER_OF(l, ORV_PACKET_BASE, ListNode)->OpaquePacket);
            for (ORV_PACKET *q = before ? before->Next : x->L2W.TcpLink.Out.Send; q; q = q->Next)
                fromRecord(q->OpaquePacket);
        }
        ASSERT_EQ(r.WantPieces, pieces.size());
        const std::vector<uint8_t> got = r.V6 ? pieces[0] : Reassembled(pieces);
        ASSERT_EQ(sent.size(), got.size()) << "the pieces make the datagram again";
        const uint32_t h = r.V6 ? 40 : 20;
        const ORV_TRANSIT_FLAGS sum = r.Proto == 6 ? ORV_TRANSIT_FLAG_CHKSUM_TCP : ORV_TRANSIT_FLAG_CHKSUM_UDP;
        EXPECT_TRUE(r.V6 ? ORV_UtilIp6AlignedVerifyChecksums(got.data(), h, r.Proto)
                         : ORV_UtilIp4AlignedVerifyChecksums(got.data(), static_cast<uint32_t>(got.size()), sum))
            << "the final host finds the transport sum right";
        // Nothing else of the datagram changed.
        const size_t at = h + (r.Proto == 6 ? 16 : 6);
        EXPECT_TRUE(std::equal(sent.begin() + h, sent.begin() + at, got.begin() + h));
        EXPECT_TRUE(std::equal(sent.begin() + at + 2, sent.end(), got.begin() + at + 2));
        if (!r.Partial) {
            EXPECT_EQ(sent, got) << "a whole sum is carried as it came";
        }
    }
    ops.AsyncCryptEncap = nullptr;
    QN_EnginePlatformSetOps(&ops);
}

// Encryption that fails for an accelerated inner connection's segment resets that connection (at
// once, or after the hand-off when the answer came inside it) and leaves the tunnel as it was;
// the parked segment and the reference go with the answer.
TEST_F(LttTx, AnInnerConnectionWhoseEncryptionFailsIsResetNotTheTunnel)
{
    std::vector<std::pair<QN_OPAQUE_PACKET *, void *>> encaps;
    g_Encaps = &encaps;
    ORV_FLOW_TCP_EXT *x = Tunnel(48400);
    ASSERT_NE(nullptr, x);
    ORV_ELttOf(x)->Flags = ORV_LTT_FLAGS_ENCRYPTED;
    struct Row {
        const char *Name;
        bool Inline; // the platform answers inside the hand-off
        uint16_t Port;
    } rows[] = {{"failure answered later", false, 48401}, {"failure answered inside the hand-off", true, 48402}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        // The connection opens while its tunnel's encryption works: its SYN is sealed and goes.
        encaps.clear();
        ops.AsyncCryptEncap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { g_Encaps->emplace_back(P, C); };
        QN_EnginePlatformSetOps(&ops);
        ORV_FLOW *inner = InnerFlow(r.Port, 0x05A00123);
        ASSERT_NE(nullptr, inner);
        ORV_FLOW_TCP_EXT *innerExt = ORV_ELttExtOf(inner);
        for (auto &e : encaps)
            EXPECT_EQ(ORV_STATUS_OK, ORV_ELttCryptEncapCallback(e.first, e.second));
        DrainPending();
        ASSERT_NE(LINK_TERMINATED, innerExt->L2W.TcpLink.State);
        encaps.clear();
        if (r.Inline)
            ops.AsyncCryptEncap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) {
                QN_OpaquePacketDestory(P);
                ORV_ELttCryptEncapCallback(nullptr, C);
            };
        QN_EnginePlatformSetOps(&ops);
        const uint64_t failsBefore = engine->Statistics.Ltt.CryptEncapFailDiscards;
        const uint32_t tunnelQueued = x->L2W.TcpLink.Out.NumOfPackets;
        QN_OPAQUE_PACKET *op = InnerPacket(1000, 0, 128, true);
        op->Flags = ORV_TRANSIT_FLAG_W2L;
        ORV_PACKET *p = ORV_EOpaquePacketToEnginePacket(inner, op);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, ORV_ELttSendIntoV2Tunnel(x, p)) << "handed to encryption: the engine packet is parked";
        // Every hand-off fails, the reset the inner connection sends toward the far end too (it
        // is handed over while an earlier answer runs, so the list may grow as it is answered).
        for (size_t i = 0; i < encaps.size(); i++) {
            const std::pair<QN_OPAQUE_PACKET *, void *> e = encaps[i];
            QN_OpaquePacketDestory(e.first);
            EXPECT_EQ(ORV_STATUS_OK, ORV_ELttCryptEncapCallback(nullptr, e.second));
        }
        EXPECT_EQ(failsBefore + 2, engine->Statistics.Ltt.CryptEncapFailDiscards)
            << "the segment and the inner connection's reset";
        EXPECT_EQ(0u, inner->RefCnt);
        EXPECT_EQ(nullptr, inner->CrucialCache);
        EXPECT_EQ(LINK_TERMINATED, innerExt->L2W.TcpLink.State) << "the inner connection is reset";
        EXPECT_EQ(0, innerExt->LttD.IsOnHold);
        EXPECT_EQ(0, innerExt->LttD.IsPendingRst);
        // The tunnel carries on: still established, nothing of the failed segment in it.
        EXPECT_EQ(x, ORV_ELttGetEstablishedTunnelFlowById(engine, 0x05A00123));
        EXPECT_EQ(tunnelQueued, x->L2W.TcpLink.Out.NumOfPackets);
        EXPECT_EQ(0u, PendingCount());
    }
    ops.AsyncCryptEncap = nullptr;
    QN_EnginePlatformSetOps(&ops);
}

// A tunnel's statistics asked for by its flow are read on the engine's thread, through its event
// queue, as those asked for by the tunnel's id: the flow table changes there. A query from another
// thread waits while the engine tears the tunnel down and builds it again, and is then answered
// from the tunnel that stands; queries from another thread while the engine thread does so in a
// loop read no flow it frees (the sanitizer build would tell).
TEST_F(LttOps, TunnelStatisticsByFlowAreReadOnTheEngineThread)
{
    ORV_LTT_CFG c{};
    c.TunnelId = 0x05A00123;
    c.Mtu = 1400;
    fake.Cfg[49000] = c;
    ORV_ECfg.TcpFlags = (savedFlags & ~ORV_ETCP_FLAG_LTT_CLIENT) | ORV_ETCP_FLAG_LTT_V2;
    Route(true);
    const ORV_FLOW_KEY k = Key(49000);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine, &k, 0, ORV_LTT_TYPE_V2));
    auto queued = [&] {
        QN_MutexLock(&oe->Config->Mutex);
        const bool any = !ORV_ListIsEmpty(&oe->Config->List);
        QN_MutexUnlock(&oe->Config->Mutex);
        return any;
    };
    const struct {
        const char *Name;
        bool Rebuilt; // the tunnel stands again when the engine thread comes to the query
        int Want;
    } rows[] = {{"torn down and built again", true, 0}, {"torn down", false, -ENOENT}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        std::atomic<int> answer{1};
        std::atomic<bool> done{false};
        std::thread asker([&] {
            ORV_TCP_FLOW_STATS st{};
            ORV_TCP_FLOW_STATS_INTERNAL in{};
            answer = QN_BaseEngineLttGetTunnelStatsByFlow(oe, &k, &st, &in);
            done = true;
        });
        // This thread is the engine's: the query must wait in its queue, not read the table now.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!queued() && !done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(done.load()) << "answered off the engine thread";
        ORV_EngineLttDestroy(engine, c.TunnelId, ORV_LTT_EOP_FORCE);
        if (r.Rebuilt) {
            ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine, &k, 0, ORV_LTT_TYPE_V2));
        }
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            ORV_BaseIoEventHandler(oe);
        if (!done.load()) {
            ADD_FAILURE() << "the query was never answered";
            ORV_BaseEngineCfgClose(oe); // answers the waiting poster
        }
        asker.join();
        EXPECT_EQ(r.Want, answer.load());
    }
    // Queries while the engine thread tears the tunnel down and builds it again in a loop.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread engineThread([&] {
        while (!stop.load()) {
            if (ORV_EngineLttCreate(engine, &k, 0, ORV_LTT_TYPE_V2) == ORV_STATUS_OK)
                rounds++;
            ORV_BaseIoEventHandler(oe);
            ORV_EngineLttDestroy(engine, c.TunnelId, ORV_LTT_EOP_FORCE);
            ORV_BaseIoEventHandler(oe);
            DrainPending();
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int asked = 0, bad = 0;
    // At least one query meets the loop, however far the engine thread got before this one ran.
    while (asked == 0 || (rounds.load() < 200 && std::chrono::steady_clock::now() < end)) {
        ORV_TCP_FLOW_STATS st{};
        ORV_TCP_FLOW_STATS_INTERNAL in{};
        const int a = QN_BaseEngineLttGetTunnelStatsByFlow(oe, &k, &st, &in);
        bad += a != 0 && a != -ENOENT;
        asked++;
    }
    stop = true;
    engineThread.join();
    EXPECT_EQ(0, bad);
    EXPECT_GT(asked, 0);
    EXPECT_GT(rounds.load(), 0);
}
