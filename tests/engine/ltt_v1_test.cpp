// Version 1 tunnels on a real engine: a transparent flow's first datagram starts the tunnel (its
// SYN and the datagram queued for the run loop), datagrams that arrive during the handshake are
// held and released in order ahead of other pending work, the seventeenth is dropped, and a
// client that gives up lets them pass. Every packet must be sent, queued or freed by the end.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelV1.h"

namespace {

constexpr uint32_t kWanIf = 1, kLanIf = 257;
constexpr uint32_t kLocalIp = 0x0a000002, kPeerIp = 0x0a010002;

uint64_t g_Ms = 100000;
int g_Sent = 0;
std::vector<std::vector<uint8_t>> g_SentBytes;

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

ORV_LTT_V1 *V1OfExt(ORV_FLOW_TCP_EXT *Ext)
{
    return QN_CONTAINER_OF(ORV_ELttOf(Ext), ORV_LTT_V1, Ltt);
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

// A LAN packet of Proto with the given ports and PayloadLen payload bytes; Tag goes into the
// first payload byte so the tests can tell datagrams apart. V6 builds an IPv6 header.
QN_OPAQUE_PACKET *LanPacket(uint8_t Proto, uint16_t SrcPort, uint16_t DstPort, uint8_t Tag, bool V6 = false,
                            uint32_t PayloadLen = 32)
{
    const uint32_t l3h = V6 ? 40 : 20, l4h = Proto == 6 ? 28 : 8;
    const uint32_t total = l3h + l4h + (Proto == 6 ? 0 : PayloadLen);
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.L4Offset = static_cast<uint16_t>(64 + l3h);
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    if (V6) {
        ip[0] = 0x60;
        Put16(ip + 4, static_cast<uint16_t>(total - 40));
        ip[6] = Proto;
        ip[7] = 64;
        ip[8] = 0xfd;
        ip[23] = 2;
        ip[24] = 0xfd;
        ip[25] = 1;
        ip[39] = 2;
    } else {
        ip[0] = 0x45;
        Put16(ip + 2, static_cast<uint16_t>(total));
        ip[8] = 64;
        ip[9] = Proto;
        Put32(ip + 12, kLocalIp);
        Put32(ip + 16, kPeerIp);
    }
    uint8_t *l4 = ip + l3h;
    Put16(l4, SrcPort);
    Put16(l4 + 2, DstPort);
    if (Proto == 6) {
        Put32(l4 + 4, 1000);
        l4[12] = 7 << 4;
        l4[13] = 0x02;
        Put16(l4 + 14, 65535);
        const uint8_t opts[8] = {2, 4, 0x05, 0xb4, 4, 2, 0, 0};
        memcpy(l4 + 20, opts, sizeof(opts));
    } else {
        Put16(l4 + 4, static_cast<uint16_t>(8 + PayloadLen));
        l4[8] = Tag;
    }
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->Flags = ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_CHKSUM_IP;
    p->CtxType = 130;
    p->CtxId = 7;
    return p;
}

class LttV1 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        ops = QN_ENGINE_PLATFORM_OPS{};
        ops.BaseSendPacket = [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
            g_Sent++;
            g_SentBytes.emplace_back(P->EnvPacket.Buf + P->EnvPacket.L3Offset, P->EnvPacket.Tail);
            QN_OpaquePacketDestory(P);
            return 0;
        };
        g_Sent = 0;
        g_SentBytes.clear();
        ops.GetMilliSecondTicks = [] { return g_Ms; };
        ops.GetMicroSecondTicks = [] { return g_Ms * 1000; };
        ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
        ASSERT_NE(nullptr, engine);
        ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr));
        engine->Flags = 0x1006;
        savedFlags = ORV_ECfg.TcpFlags;
        savedPending = ORV_ECfg.LttMaxSynPending;
        live = LivePackets();
    }
    void TearDown() override
    {
        ORV_ECfg.TcpFlags = savedFlags;
        ORV_ECfg.LttMaxSynPending = savedPending;
        DrainPending();
        QN_BaseEngineDestroy(0);
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
    }
    void DrainPending()
    {
        while (QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(engine, nullptr))
            QN_OpaquePacketDestory(p);
    }
    ORV_LTT_MGR *Mgr() { return ORV_ELttMgrOf(engine); }
    // The pending list: each packet with its transit.
    std::vector<std::pair<const QN_OPAQUE_PACKET *, ORV_TRANSIT>> Pending()
    {
        std::vector<std::pair<const QN_OPAQUE_PACKET *, ORV_TRANSIT>> v;
        for (ORV_LIST *l = Mgr()->PendingList.Next; l != &Mgr()->PendingList; l = l->Next) {
            const ORV_PACKET_BASE *pb = QN_CONTAINER_OF(l, ORV_PACKET_BASE, ListNode);
            v.emplace_back(pb->OpaquePacket, pb->Transit);
        }
        return v;
    }
    // A version 1 tunnel flow opened by a LAN SYN on the tunnel ports, its tunnel in SYN_SENT.
    ORV_FLOW_TCP_EXT *OpenV1Tunnel()
    {
        ORV_TRANSIT t{};
        t.InIfIndex = kLanIf;
        t.OutIfIndex = kWanIf;
        t.Actions = ORV_FLOW_ACTION_ACC;
        QN_OPAQUE_PACKET *syn = LanPacket(6, 18000, 18000, 0);
        syn->CtxId = 0;
        ORV_EngineProcessEvents(engine, syn, &t);
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = kLocalIp;
        k.DstIp.V4 = kPeerIp;
        k.SrcPort = k.DstPort = 18000;
        k.Protocol = 6;
        ORV_FLOW *f = ORV_EFlowFindFlowByKey(engine->FlowMgr, &k, FALSE);
        if (!f || !ORV_EFlowIsAccelerated(f))
            return nullptr;
        f->IsV1Tunnel = 1;
        ORV_FLOW_TCP_EXT *ext = ORV_ELttExtOf(f);
        if (!_ORV_ELttAlloc(ext, FALSE))
            return nullptr;
        ORV_ELttOf(ext)->State = ORV_LTT_STATE_SYN_SENT;
        DrainPending();
        return ext;
    }
    static uint8_t TagOf(const QN_OPAQUE_PACKET *P) { return P->EnvPacket.Buf[P->EnvPacket.L4Offset + 8]; }

    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe = nullptr;
    ORV_ENGINE *engine = nullptr;
    uint32_t savedFlags = 0;
    uint16_t savedPending = 0;
    uint64_t live = 0;
};

TEST_F(LttV1, TheFirstDatagramStartsTheTunnelWithItsSynAhead)
{
    ORV_TRANSIT t{};
    t.InIfIndex = kLanIf;
    t.OutIfIndex = kWanIf;
    t.Actions = ORV_FLOW_ACTION_LTT_V1;
    t.ShaperId = 0;
    t.Priority = 5;
    t.PolicyId = 44;
    t.FlowId = 9;
    t.HashIdxWord = 0x80000123u;
    t.ReverseHashIdxWord = 0x00000456u;
    t.LanRateLimitId = 3;
    t.WanRateLimitId = 4;

    struct Row {
        const char *Name;
        bool V6;
        uint16_t UdpDst;
        uint16_t TakenBy; // a peer UDP port another tunnel port pair already mapped onto UdpDst
        uint32_t EngineFlags;
        bool Started;
    } rows[] = {
        {"ipv4", false, 5060, 0, 0x1006, true},
        {"ipv6 needs no NAT entry", true, 5060, 0, 0x1006, true},
        {"no flow control", false, 5060, 0, 0x1002, false},
        {"the destination port is mapped for another tunnel", false, 6000, 6000, 0x1006, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        engine->Flags = r.EngineFlags;
        if (r.TakenBy) {
            ORV_LTT_NATD other = {18001, 18001, r.TakenBy};
            ASSERT_EQ(r.UdpDst, ORV_ELttNatForward(Mgr()->NatMap, 7, kLocalIp, kPeerIp, &other));
        }
        QN_OPAQUE_PACKET *trigger = LanPacket(17, 4000, r.UdpDst, 0xA1, r.V6);
        trigger->Tid = 0;
        g_Ms += 3;
        QN_OPAQUE_PACKET *back = ORV_ELttInitiateTunnel(engine, trigger, &t, 18000, 18000);
        const uint32_t tick = static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks());
        if (!r.Started) {
            EXPECT_EQ(trigger, back);
            EXPECT_TRUE(Pending().empty());
            QN_OpaquePacketDestory(trigger);
            continue;
        }
        ASSERT_EQ(nullptr, back);
        auto pend = Pending();
        ASSERT_EQ(2u, pend.size());
        const QN_OPAQUE_PACKET *syn = pend[0].first;
        const ORV_TRANSIT &st = pend[0].second;
        const uint32_t l3h = r.V6 ? 40 : 20;
        EXPECT_EQ(l3h + 20 + ORV_LTT_SYN_OPT_LEN_V1, syn->EnvPacket.DataLen);
        EXPECT_EQ(r.V6 ? 0x409u : 0x429u, syn->Flags);
        EXPECT_EQ(7u, syn->CtxId);
        const uint8_t *ip = syn->EnvPacket.Buf + syn->EnvPacket.L3Offset;
        const uint8_t *tcp = ip + l3h;
        EXPECT_EQ(tcp, syn->EnvPacket.Buf + syn->EnvPacket.L4Offset);
        if (r.V6) {
            EXPECT_EQ(0x60, ip[0] & 0xf0);
            EXPECT_EQ(0xfd, ip[8]);
            EXPECT_EQ(1, ip[25]);
        } else {
            EXPECT_EQ(static_cast<uint16_t>(tick * 17405u - 24893u), Get16(ip + 4));
            EXPECT_EQ(kLocalIp, (uint32_t(Get16(ip + 12)) << 16) | Get16(ip + 14));
            EXPECT_EQ(kPeerIp, (uint32_t(Get16(ip + 16)) << 16) | Get16(ip + 18));
        }
        EXPECT_EQ(18000, Get16(tcp));
        EXPECT_EQ(18000, Get16(tcp + 2));
        EXPECT_EQ(tick, (uint32_t(Get16(tcp + 4)) << 16) | Get16(tcp + 6));
        EXPECT_EQ(0x02, tcp[13]);
        EXPECT_EQ(ORV_LTT_MAGIC_WIN_V1, Get16(tcp + 14));
        EXPECT_EQ(uint32_t(ORV_LTT_SYN_TYPE_V1),
                  ORV_ELttCheckTcpPacketOptions(nullptr, tcp, 20 + ORV_LTT_SYN_OPT_LEN_V1));
        // The SYN is accelerated, first priority, no policy, no flow; hash flags kept, indexes not.
        EXPECT_EQ(kLanIf, st.InIfIndex);
        EXPECT_EQ(kWanIf, st.OutIfIndex);
        EXPECT_EQ(ORV_FLOW_ACTION_ACC, st.Actions);
        EXPECT_EQ(1, st.Priority);
        EXPECT_EQ(0u, st.PolicyId);
        EXPECT_EQ(0u, st.FlowId);
        EXPECT_EQ(0x80000000u, st.HashIdxWord);
        EXPECT_EQ(0u, st.ReverseHashIdxWord);
        EXPECT_EQ(3u, st.LanRateLimitId);
        EXPECT_EQ(4u, st.WanRateLimitId);
        // The trigger follows with its own transit.
        EXPECT_EQ(trigger, pend[1].first);
        EXPECT_EQ(0, memcmp(&t, &pend[1].second, sizeof(t)));
        DrainPending();
    }
}

TEST_F(LttV1, DatagramsHeldDuringTheHandshakeAreReleasedInOrderAheadOfOtherWork)
{
    ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
    ASSERT_NE(nullptr, ext);
    ORV_TRANSIT t{};
    t.InIfIndex = kLanIf;
    t.OutIfIndex = kWanIf;
    t.PolicyId = 12;
    // Something else already waits on the pending list.
    ORV_TRANSIT other{};
    other.PolicyId = 99;
    ASSERT_EQ(ORV_STATUS_OK, _ORV_ELttQueuePendingPacket(engine, LanPacket(17, 1, 2, 0xEE), &other));

    for (uint8_t i = 0; i < 17; i++) {
        t.FlowId = i;
        EXPECT_EQ(nullptr, ORV_ELttProcessWithoutEstablishedTunnelV1(ext, LanPacket(17, 4000, 5060, i), &t)) << int(i);
    }
    EXPECT_EQ(16, V1OfExt(ext)->InitialPacketCnt);
    EXPECT_EQ(1u, engine->Statistics.Ltt.TunnelFullDiscards) << "the seventeenth is dropped";
    EXPECT_EQ(1u, Pending().size());

    ORV_ELttOf(ext)->State = ORV_LTT_STATE_ESTABLISHED;
    ORV_ELttProcessInitialPacketsV1(ext);
    EXPECT_EQ(0, V1OfExt(ext)->InitialPacketCnt);
    auto pend = Pending();
    ASSERT_EQ(17u, pend.size());
    for (uint8_t i = 0; i < 16; i++) {
        EXPECT_EQ(i, TagOf(pend[i].first));
        EXPECT_EQ(i, pend[i].second.FlowId) << "each keeps its own transit";
        EXPECT_EQ(12u, pend[i].second.PolicyId);
    }
    EXPECT_EQ(0xEE, TagOf(pend[16].first));
    EXPECT_EQ(99u, pend[16].second.PolicyId);

    // Once established, nothing is held any more.
    QN_OPAQUE_PACKET *p = LanPacket(17, 4000, 5060, 0x30);
    EXPECT_EQ(p, ORV_ELttProcessWithoutEstablishedTunnelV1(ext, p, &t));
    QN_OpaquePacketDestory(p);
}

TEST_F(LttV1, WhatHoldsAndWhatPasses)
{
    ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
    ASSERT_NE(nullptr, ext);
    ORV_LTT *ltt = ORV_ELttOf(ext);
    struct Row {
        ORV_LTT_STATE State;
        uint32_t Flags;
        bool Held;
    } rows[] = {
        {ORV_LTT_STATE_INIT, 0, true},     {ORV_LTT_STATE_SYN_SENT, 0, true},
        {ORV_LTT_STATE_SYN_RCVD, 0, true}, {ORV_LTT_STATE_ESTABLISHED, 0, false},
        {ORV_LTT_STATE_BYPASS, 0, false},  {ORV_LTT_STATE_SYN_SENT, ORV_LTT_FLAGS_RESET, false},
    };
    ORV_TRANSIT t{};
    for (const Row &r : rows) {
        ltt->State = r.State;
        ltt->Flags = r.Flags;
        QN_OPAQUE_PACKET *p = LanPacket(17, 4000, 5060, 1);
        QN_OPAQUE_PACKET *back = ORV_ELttProcessWithoutEstablishedTunnelV1(ext, p, &t);
        EXPECT_EQ(r.Held ? nullptr : p, back) << r.State << " " << r.Flags;
        if (back)
            QN_OpaquePacketDestory(back);
    }
    EXPECT_EQ(3, V1OfExt(ext)->InitialPacketCnt);
    ltt->Flags = 0;

    // A reset frees what was held.
    ORV_ELttReset(ext);
    EXPECT_EQ(0, V1OfExt(ext)->InitialPacketCnt);
    EXPECT_TRUE(Pending().empty());
}

TEST_F(LttV1, AClientThatGivesUpLetsItsDatagramsPass)
{
    ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
    ASSERT_NE(nullptr, ext);
    ORV_LTT *ltt = ORV_ELttOf(ext);
    struct Row {
        ORV_LTT_STATE State;
        uint32_t Flags;
        ORV_LTT_STATE After;
    } rows[] = {
        {ORV_LTT_STATE_SYN_SENT, 0, ORV_LTT_STATE_BYPASS},
        {ORV_LTT_STATE_SYN_SENT, ORV_LTT_FLAGS_RESET, ORV_LTT_STATE_SYN_SENT},
        {ORV_LTT_STATE_SYN_RCVD, 0, ORV_LTT_STATE_SYN_RCVD},
        {ORV_LTT_STATE_INIT, 0, ORV_LTT_STATE_INIT},
    };
    ORV_TRANSIT t{};
    for (const Row &r : rows) {
        ltt->State = r.State;
        ltt->Flags = 0;
        ASSERT_EQ(nullptr, ORV_ELttProcessWithoutEstablishedTunnelV1(ext, LanPacket(17, 4000, 5060, 1), &t));
        ASSERT_EQ(nullptr, ORV_ELttProcessWithoutEstablishedTunnelV1(ext, LanPacket(17, 4000, 5060, 2), &t));
        ltt->Flags = r.Flags;
        ORV_ELttBypassForClientV1(ext);
        EXPECT_EQ(r.After, ltt->State) << r.State << " " << r.Flags;
        auto pend = Pending();
        ASSERT_EQ(2u, pend.size()) << "held datagrams are released in every case";
        EXPECT_EQ(1, TagOf(pend[0].first));
        EXPECT_EQ(2, TagOf(pend[1].first));
        DrainPending();
    }
}

TEST_F(LttV1, AnIpv6TunnelIsFoundByItsAddressPair)
{
    ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
    ASSERT_NE(nullptr, ext);
    ORV_LTT_V1 *v1 = V1OfExt(ext);
    const uint8_t a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t b[16] = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    v1->Map6Node.Viid = 7;
    memcpy(v1->Map6Node.SrcIp, a, 16);
    memcpy(v1->Map6Node.DstIp, b, 16);
    ORV_ELttIp6Insert(&Mgr()->Ip6Map, &v1->Map6Node);
    EXPECT_EQ(ext->L2W.TcpLink.Flow, ORV_ELttIp6FindLttFlow(Mgr(), 7, a, b));
    EXPECT_EQ(nullptr, ORV_ELttIp6FindLttFlow(Mgr(), 8, a, b)) << "another virtual interface";
    EXPECT_EQ(nullptr, ORV_ELttIp6FindLttFlow(Mgr(), 7, b, a)) << "the pair is ordered";
    // Destroying the tunnel takes it out of the map.
    ORV_EFlowForceDestroyFlow(ext->L2W.TcpLink.Flow);
    EXPECT_EQ(nullptr, ORV_ELttIp6FindLttFlow(Mgr(), 7, a, b));
}

TEST_F(LttV1, DatagramsBecomeTunnelSegmentsOrAreCutOrRefused)
{
    ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
    ASSERT_NE(nullptr, ext);
    ORV_ELttOf(ext)->State = ORV_LTT_STATE_ESTABLISHED;
    ORV_ELttOf(ext)->MtuCut = 0;
    ORV_ELttOf(ext)->Flags &= ~ORV_LTT_FLAGS_OPTION;
    ext->L2W.TcpLink.Mss = 600;
    const uint32_t m = 600 - 4; // the longest UDP datagram one segment carries
    struct Row {
        const char *Name;
        bool V6, Df, Fixed;
        uint32_t UdpLen;
        bool Sent;
        std::vector<uint32_t> ExtraPayloads;
        uint32_t IcmpMtu;
    } rows[] = {
        {"exactly m bytes", false, false, false, m, true, {}, 0},
        {"one byte more is cut", false, false, false, m + 1, true, {1}, 0},
        {"cut into several", false, false, false, 3 * m, true, {m + 4, m - 4}, 0},
        {"a packet without room is copied", false, false, true, m + 1, true, {1}, 0},
        {"ipv6 fits", true, false, false, m, true, {}, 0},
        {"one byte more with don't fragment", false, true, false, m + 1, false, {}, m + 20},
        {"ipv6 never fragments", true, false, false, m + 1, false, {}, m + 40},
        {"longer than the peer reassembles", false, false, false, 3941, false, {}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        QN_OPAQUE_PACKET *p = LanPacket(17, 4000, 5060, 0x77, r.V6, r.UdpLen - 8);
        uint8_t *ip = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
        if (r.Df)
            ip[6] = 0x40;
        if (r.Fixed)
            p->Flags |= ORV_TRANSIT_FLAG_FIXED;
        std::vector<uint8_t> udp(p->EnvPacket.Buf + p->EnvPacket.L4Offset,
                                 p->EnvPacket.Buf + p->EnvPacket.L4Offset + r.UdpLen);
        for (size_t i = 9; i < udp.size(); i++)
            udp[i] = p->EnvPacket.Buf[p->EnvPacket.L4Offset + i] = static_cast<uint8_t>(i * 7);
        const uint64_t mtuDiscards = engine->Statistics.Ltt.TunnelMtuDiscards;
        g_Sent = 0;
        g_SentBytes.clear();
        ORV_PACKET *extra = nullptr;
        QN_OPAQUE_PACKET *seg = ORV_ELttV1TunnelPacketize(ext, p, &extra);
        if (!r.Sent) {
            EXPECT_EQ(nullptr, seg);
            EXPECT_EQ(nullptr, extra);
            EXPECT_EQ(mtuDiscards + 1, engine->Statistics.Ltt.TunnelMtuDiscards);
            EXPECT_EQ(r.IcmpMtu ? 1 : 0, g_Sent) << "too big and not to be fragmented: ICMP";
            if (r.IcmpMtu && !g_SentBytes.empty()) {
                const std::vector<uint8_t> &icmp = g_SentBytes[0];
                const size_t at = r.V6 ? 40 + 4 : 20 + 6; // MTU of packet too big / fragmentation needed
                ASSERT_GT(icmp.size(), at + 2);
                EXPECT_EQ(r.IcmpMtu, r.V6 ? (uint32_t(Get16(&icmp[at])) << 16) | Get16(&icmp[at + 2])
                                          : uint32_t(Get16(&icmp[at])));
            }
            QN_OpaquePacketDestory(p); // still the caller's
            continue;
        }
        ASSERT_NE(nullptr, seg);
        EXPECT_EQ(mtuDiscards, engine->Statistics.Ltt.TunnelMtuDiscards);
        const uint32_t l3h = r.V6 ? 40 : 20;
        const uint32_t first = r.ExtraPayloads.empty() ? r.UdpLen : m;
        const QN_ENV_PACKET &env = seg->EnvPacket;
        ASSERT_EQ(l3h + 20 + 4 + first, env.DataLen);
        const uint8_t *oip = env.Buf + env.L3Offset;
        if (r.V6) {
            EXPECT_EQ(env.DataLen - 40u, Get16(oip + 4));
            EXPECT_EQ(6, oip[6]);
            EXPECT_EQ(0x409u, seg->Flags);
        } else {
            EXPECT_EQ(env.DataLen, Get16(oip + 2));
            EXPECT_EQ(6, oip[9]);
            EXPECT_EQ(kLocalIp, (uint32_t(Get16(oip + 12)) << 16) | Get16(oip + 14)) << "the datagram's own header";
            EXPECT_EQ(0x429u, seg->Flags);
        }
        const uint8_t *tcp = oip + l3h;
        EXPECT_EQ(tcp, env.Buf + env.L4Offset);
        EXPECT_EQ(18000, Get16(tcp));
        EXPECT_EQ(18000, Get16(tcp + 2));
        EXPECT_EQ(0x18, tcp[13]);
        // The receiver's own check accepts the record, and the datagram follows unchanged.
        alignas(4) uint8_t hdr[ORV_LTT_V1_HDR_CHECK_LEN];
        memcpy(hdr, tcp + 20, sizeof(hdr));
        ORV_LTT_HDR_CHECK check = {TRUE, 1460, 3940, 0};
        EXPECT_EQ(r.UdpLen, _ORV_ELttVerifyHeader(&check, hdr) & 0xFFFF);
        EXPECT_EQ(0, memcmp(tcp + 24, udp.data(), first));
        std::vector<uint32_t> got;
        uint32_t at = first;
        for (ORV_PACKET *x = extra; x; x = x->Next) {
            const uint32_t pay = x->L4Len - x->Tcp.HdrLen;
            got.push_back(pay);
            const uint8_t *xt = x->Head + x->L4Offset;
            EXPECT_EQ(0x18, x->Tcp.Flags);
            EXPECT_EQ(18000, Get16(xt));
            EXPECT_EQ(0xFFFF, Get16(xt + 14));
            EXPECT_EQ(0, memcmp(xt + x->Tcp.HdrLen, udp.data() + at, pay));
            at += pay;
        }
        EXPECT_EQ(r.ExtraPayloads, got);
        if (extra)
            ORV_EReleasePacketList(extra);
        QN_OpaquePacketDestory(seg);
    }
}

// A datagram as it leaves the tunnel: the segment's IP header (peer to local), the UDP header from
// the peer's port, then Payload.
QN_OPAQUE_PACKET *FromTunnel(bool V6, uint16_t PeerPort, uint16_t DstPort, const std::string &Payload, uint32_t *L3Size)
{
    const uint32_t l3h = V6 ? 40 : 20, total = l3h + 8 + static_cast<uint32_t>(Payload.size());
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 512, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    if (V6) {
        ip[0] = 0x60;
        ip[6] = 6; // still the segment's TCP
        ip[8] = 0xfd;
        ip[9] = 1;
        ip[23] = 2;
        ip[24] = 0xfd;
        ip[39] = 2;
    } else {
        ip[0] = 0x45;
        Put16(ip + 2, 999); // the segment's length
        ip[6] = 0x40;
        ip[8] = 64;
        ip[9] = 6;
        Put32(ip + 12, kPeerIp);
        Put32(ip + 16, kLocalIp);
    }
    uint8_t *udp = ip + l3h;
    Put16(udp, PeerPort);
    Put16(udp + 2, DstPort);
    Put16(udp + 4, static_cast<uint16_t>(8 + Payload.size()));
    memcpy(udp + 8, Payload.data(), Payload.size());
    *L3Size = total;
    return p;
}

TEST_F(LttV1, ReceivedDatagramsTakeTheirNatPortTowardTheLan)
{
    ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
    ASSERT_NE(nullptr, ext);
    ORV_FLOW *f = ext->L2W.TcpLink.Flow;
    // The same peer port through another tunnel port pair holds 6000 already.
    const ORV_LTT_NATD other = {18001, 18001, 6000};
    ASSERT_EQ(6000, ORV_ELttNatForward(Mgr()->NatMap, f->Key.Viid, kLocalIp, kPeerIp, &other));
    struct Row {
        const char *Name;
        bool V6;
        uint16_t PeerPort, DstPort;
        std::string Payload;
        uint16_t WantSrcPort;
        std::string WantPayload;
    } rows[] = {
        {"first from its port", false, 7000, 4000, "hello", 7000, "hello"},
        {"a port taken by another tunnel", false, 6000, 4000, "x", 6001, "x"},
        {"the same again", false, 6000, 4000, "y", 6001, "y"},
        {"sip names the mapped port", false, 6000, 5060, "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.9.9.9\r\n\r\n",
         6001, "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.1.0.2:6001\r\n\r\n"},
        {"ipv6 keeps its port", true, 6000, 4000, "v6", 6000, "v6"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        uint32_t l3 = 0;
        QN_OPAQUE_PACKET *p = FromTunnel(r.V6, r.PeerPort, r.DstPort, r.Payload, &l3);
        ASSERT_EQ(ORV_STATUS_OK, _ORV_ELttV1SendPacketLan(ext, p, l3));
        auto pend = Pending();
        ASSERT_EQ(1u, pend.size());
        const QN_OPAQUE_PACKET *q = pend[0].first;
        const ORV_TRANSIT &t = pend[0].second;
        const uint32_t l3h = r.V6 ? 40 : 20, want = l3h + 8 + static_cast<uint32_t>(r.WantPayload.size());
        const uint8_t *ip = q->EnvPacket.Buf + q->EnvPacket.L3Offset;
        ASSERT_EQ(want, q->EnvPacket.DataLen);
        EXPECT_EQ(want, q->L2Len);
        if (r.V6) {
            EXPECT_EQ(want - 40, Get16(ip + 4));
            EXPECT_EQ(17, ip[6]);
            EXPECT_EQ(uint16_t(ORV_TRANSIT_FLAG_CHKSUM_UDP | ORV_TRANSIT_FLAG_W2L | 0x800), q->Flags);
        } else {
            EXPECT_EQ(want, Get16(ip + 2));
            EXPECT_EQ(0, Get16(ip + 6)) << "don't fragment cleared";
            EXPECT_EQ(17, ip[9]);
            EXPECT_EQ(uint16_t(ORV_TRANSIT_FLAG_CHKSUM_UDP | ORV_TRANSIT_FLAG_W2L | 0x800 | ORV_TRANSIT_FLAG_CHKSUM_IP),
                      q->Flags);
        }
        const uint8_t *udp = ip + l3h;
        EXPECT_EQ(udp, q->EnvPacket.Buf + q->EnvPacket.L4Offset);
        EXPECT_EQ(r.WantSrcPort, Get16(udp));
        EXPECT_EQ(r.DstPort, Get16(udp + 2));
        EXPECT_EQ(r.WantPayload, std::string(reinterpret_cast<const char *>(udp + 8), r.WantPayload.size()));
        EXPECT_EQ(f->WanIfIndex, t.InIfIndex);
        EXPECT_EQ(f->LanIfIndex, t.OutIfIndex);
        EXPECT_EQ(0, t.Actions);
        EXPECT_EQ(1, t.Priority);
        EXPECT_EQ(0u, t.PolicyId);
        DrainPending();
    }
    // Headers that do not fit what the record held are dropped.
    uint32_t l3 = 0;
    QN_OPAQUE_PACKET *p = FromTunnel(false, 7000, 4000, "", &l3);
    EXPECT_EQ(ORV_STATUS_MALFORMED, _ORV_ELttV1SendPacketLan(ext, p, 20 + 7));
    EXPECT_TRUE(Pending().empty());
}

TEST_F(LttV1, TheHandshakeReleasesWhatWasHeld)
{
    struct Row {
        const char *Name;
        ORV_LTT_STATE Before;
        bool Timer; // the SYN timer fired with every retry spent, else the handshake completed
        ORV_LTT_STATE After;
    } rows[] = {
        {"established", ORV_LTT_STATE_SYN_RCVD, false, ORV_LTT_STATE_ESTABLISHED},
        {"a client gives up", ORV_LTT_STATE_SYN_SENT, true, ORV_LTT_STATE_BYPASS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ECfg.TcpFlags = savedFlags | ORV_ETCP_FLAG_LTT_CLIENT;
        ORV_FLOW_TCP_EXT *ext = OpenV1Tunnel();
        ASSERT_NE(nullptr, ext);
        ORV_LTT *ltt = ORV_ELttOf(ext);
        ltt->State = r.Before;
        ltt->SynCnt = ORV_ECfg.LttMaxSynRetries;
        ORV_TRANSIT t{};
        for (uint8_t i = 1; i <= 3; i++)
            ASSERT_EQ(nullptr, ORV_ELttProcessWithoutEstablishedTunnelV1(ext, LanPacket(17, 4000, 5060, i), &t));
        ORV_ELttProcessSyn(ext, r.Timer ? ORV_LTT_SYN_TIMER_PACKET : nullptr);
        EXPECT_EQ(r.After, ltt->State);
        auto pend = Pending();
        ASSERT_EQ(3u, pend.size()) << "the held datagrams go on, in order";
        for (uint8_t i = 0; i < 3; i++)
            EXPECT_EQ(i + 1, TagOf(pend[i].first));
        DrainPending();
        ORV_EFlowForceDestroyFlow(ext->L2W.TcpLink.Flow);
    }
}

} // namespace

namespace {

// The NAT map ages with the engine's own steps: an entry nobody uses leaves after its lifetime of
// 200 ms flow ticks (300 for the default count of 0), one in use stays, and a port it held is
// free again for another peer port.
TEST_F(LttV1, NatEntriesAgeOutAsTheEngineRuns)
{
    const uint16_t savedCnt = ORV_ECfg.LttNatTimeoutCnt;
    ORV_LTT_NAT_MAP *map = Mgr()->NatMap;
    auto step = [&](int Ticks) {
        for (int i = 0; i < Ticks; i++) {
            g_Ms += 200;
            ORV_EngineProcessEvents(engine, nullptr, nullptr);
        }
    };
    struct Row {
        uint16_t Count;
        int Ticks; // ticks it lives unused
    } rows[] = {{0, 300}, {5, 5}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Count);
        ORV_ECfg.LttNatTimeoutCnt = r.Count;
        const ORV_LTT_NATD idle = {18000, 18000, 7000}, used = {18000, 18000, 7100};
        ASSERT_EQ(7000, ORV_ELttNatForward(map, 7, kLocalIp, kPeerIp, &idle));
        ASSERT_EQ(7100, ORV_ELttNatForward(map, 7, kLocalIp, kPeerIp, &used));
        for (int t = 0; t < 2 * r.Ticks; t++) {
            step(1);
            if (t % 2 == 0) { // the second one carries a datagram every other tick
                ASSERT_EQ(7100, ORV_ELttNatReverse(map, 7, kLocalIp, kPeerIp, 7100).PeerUPort);
            }
        }
        EXPECT_EQ(0, ORV_ELttNatReverse(map, 7, kLocalIp, kPeerIp, 7000).PeerUPort) << "the idle entry is gone";
        EXPECT_EQ(7100, ORV_ELttNatReverse(map, 7, kLocalIp, kPeerIp, 7100).PeerUPort);
        // Its port serves another tunnel's peer port now.
        const ORV_LTT_NATD other = {18001, 18001, 7000};
        EXPECT_EQ(7000, ORV_ELttNatForward(map, 7, kLocalIp, kPeerIp, &other));
        step(r.Count ? r.Ticks + 1 : 301);
        EXPECT_EQ(0u, map->NatCnt) << "nothing in use: the map empties";
    }
    ORV_ECfg.LttNatTimeoutCnt = savedCnt;
}

} // namespace
