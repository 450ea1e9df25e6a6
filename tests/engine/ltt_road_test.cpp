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
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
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

// How the fake platform's encryption answers a hand-off.
enum class Crypt { Inline, Later, Fail };

struct Wire {
    uint64_t Ms = 100000, Us = 100000000;
    bool Cut = false;
    std::deque<Segment> InFlight;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> Delivered; // inner packets out of a tunnel
    int Stray = 0;                                                  // anything sent elsewhere
    Crypt Mode = Crypt::Inline;
    void (*EncapCb)(QN_OPAQUE_PACKET *, void *) = nullptr;
    void (*DecapCb)(QN_OPAQUE_PACKET *, void *) = nullptr;
    struct Work {
        bool Encap;
        QN_OPAQUE_PACKET *Packet;
        void *Ctx;
    };
    std::deque<Work> CryptQueue;
    int HandOffs = 0, Answers = 0;
    std::vector<std::pair<uint8_t, int32_t>> EventResults; // (type, result) of asynchronous events
    std::vector<std::vector<uint8_t>> Seen;                // every segment put on the wire, from its IP header
    std::map<uint8_t, std::vector<ORV_LTT_INFO>> Events;
    std::map<uint8_t, ORV_LTT_CFG> Cfg;
    std::map<ORV_OPAQUE_ENGINE *, uint8_t> Ids;
};
Wire *g_Wire;

uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

// The datapath's interface numbers for tunnels: a tunnel's own segments leave by its id + 128, the
// inner packets it delivers by its id.
int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    const QN_ENV_PACKET &e = P->EnvPacket;
    if (T->OutIfIndex == kTid) {
        const uint8_t *l3 = e.Buf + e.L3Offset;
        g_Wire->Delivered[EngineId].emplace_back(l3, l3 + (P->L2Len - (e.L3Offset - e.L2Offset)));
        QN_OpaquePacketDestory(P);
        return 0;
    }
    if (T->OutIfIndex != kTid + 128 || g_Wire->Cut) {
        if (T->OutIfIndex != kTid + 128)
            g_Wire->Stray++;
        QN_OpaquePacketDestory(P);
        return 0;
    }
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint8_t *end = e.Buf + e.L2Offset + P->L2Len;
    g_Wire->Seen.emplace_back(ip, end);
    g_Wire->InFlight.push_back({static_cast<uint8_t>(EngineId ^ 1), P});
    return 0;
}

int CfgQuery(ORV_OPAQUE_ENGINE *Oe, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    const auto it = g_Wire->Cfg.find(g_Wire->Ids[Oe]);
    if (Key->SrcPort != kPort || it == g_Wire->Cfg.end())
        return -2;
    *Cfg = it->second;
    return 0;
}

void OnEvent(ORV_OPAQUE_ENGINE *Oe, const ORV_LTT_INFO *Info)
{
    g_Wire->Events[g_Wire->Ids[Oe]].push_back(*Info);
}

int DeriveRoute(QN_OPAQUE_PACKET *P, uint32_t TunnelIfIndex, ORV_TRANSIT *T)
{
    T->InIfIndex = 0xFFFFFFFFu;
    T->OutIfIndex = (P->Flags & ORV_TRANSIT_FLAG_INTERNAL) ? TunnelIfIndex + 128 : TunnelIfIndex;
    T->Priority = 0;
    return 0;
}

// The fake encryption turns every byte behind the IP header around (xor 0x5A) and back.
void Scramble(QN_OPAQUE_PACKET *P)
{
    QN_ENV_PACKET &e = P->EnvPacket;
    const uint32_t l2 = e.L3Offset - e.L2Offset;
    const uint32_t ihl = (e.Buf[e.L3Offset] & 0x0F) * 4u;
    for (uint32_t i = ihl; i + l2 < P->L2Len; i++)
        e.Buf[e.L3Offset + i] ^= 0x5A;
}

void Answer(const Wire::Work &W)
{
    g_Wire->Answers++;
    QN_OPAQUE_PACKET *p = W.Packet;
    if (g_Wire->Mode == Crypt::Fail) {
        QN_OpaquePacketDestory(p);
        p = nullptr;
    } else {
        Scramble(p);
    }
    (W.Encap ? g_Wire->EncapCb : g_Wire->DecapCb)(p, W.Ctx);
}

void HandOff(bool Encap, QN_OPAQUE_PACKET *P, void *Ctx)
{
    g_Wire->HandOffs++;
    const Wire::Work w{Encap, P, Ctx};
    if (g_Wire->Mode == Crypt::Later)
        g_Wire->CryptQueue.push_back(w);
    else
        Answer(w);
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
        ops.LttQueryCfg = CfgQuery;
        ops.AsynEventResultCallback = [](ORV_IO_EVENT *E) {
            g_Wire->EventResults.emplace_back(E->Type, E->Result.load());
        };
        ops.AsyncCryptInit = [](ORV_OPAQUE_ENGINE *, void (*E)(QN_OPAQUE_PACKET *, void *),
                                void (*D)(QN_OPAQUE_PACKET *, void *)) {
            g_Wire->EncapCb = E;
            g_Wire->DecapCb = D;
        };
        ops.AsyncCryptEncap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { HandOff(true, P, C); };
        ops.AsyncCryptDecap = [](ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *P, void *C) { HandOff(false, P, C); };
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
        for (const Wire::Work &w : wire.CryptQueue)
            QN_OpaquePacketDestory(w.Packet);
        wire.CryptQueue.clear();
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
                t.InIfIndex = kTid + 128;
                t.OutIfIndex = 0xFFFFFFFFu;
                t.Actions = ORV_FLOW_ACTION_ACC;
                s.Packet->Flags = ORV_TRANSIT_FLAG_W2L;
                s.Packet->Tid = 0;
                ORV_EngineProcessEvents(engine[s.ToEngine], s.Packet, &t);
            }
            wire.Ms += Ms;
            wire.Us += Ms * 1000ull;
            for (uint8_t e = 0; e < 2; e++)
                ORV_EngineProcessEvents(engine[e], nullptr, nullptr);
        }
    }
    // Both ends' tunnels established, or null.
    bool Establish()
    {
        const ORV_FLOW_KEY k = Key(0);
        if (ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2) != ORV_STATUS_OK)
            return false;
        for (int i = 0; i < 20; i++) {
            if (ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) &&
                ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid))
                return true;
            Run(1);
        }
        return false;
    }
    // A user packet for the tunnel, as the datapath hands it to the engine.
    void Send(uint8_t Side, const std::vector<uint8_t> &Ip, bool Acc = false, uint16_t SumFlags = 0)
    {
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size()) + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.Data = e.Buf + 128;
        memcpy(e.Data, Ip.data(), Ip.size());
        e.DataLen = static_cast<uint16_t>(Ip.size());
        e.Tail = e.Data + Ip.size();
        e.L4Offset = static_cast<uint16_t>(128 + (Ip[0] & 0x0F) * 4);
        p->L2Len = static_cast<uint16_t>(Ip.size());
        p->Flags = static_cast<uint16_t>(ORV_TRANSIT_FLAG_W2L | SumFlags);
        p->CtxType = 1;
        p->Tid = kTid;
        ORV_TRANSIT t{};
        t.InIfIndex = kTid;
        t.OutIfIndex = 0xFFFFFFFFu;
        t.Actions = Acc ? ORV_FLOW_ACTION_ACC : 0;
        ORV_EngineProcessEvents(engine[Side], p, &t);
    }
    // Answers every hand-off to the platform's encryption that waits.
    void CompleteCrypto()
    {
        while (!wire.CryptQueue.empty()) {
            const Wire::Work w = wire.CryptQueue.front();
            wire.CryptQueue.pop_front();
            Answer(w);
        }
    }
    // References held on the flows of an engine (each hand-off to encryption holds one).
    uint32_t FlowRefs(uint8_t Side)
    {
        uint32_t n = 0;
        const ORV_FLOW_MGR *m = engine[Side]->FlowMgr;
        for (uint32_t b = 0; b <= m->FlowHashMask; b++)
            for (const ORV_FLOW *f = m->FlowHashTable[b]; f; f = f->Next)
                n += f->RefCnt;
        return n;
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

// An inner IPv4 UDP datagram of Total bytes from one LAN host to the other.
std::vector<uint8_t> Udp(uint32_t Total, bool Df, uint8_t Fill)
{
    std::vector<uint8_t> v(Total);
    v[0] = 0x45;
    v[2] = static_cast<uint8_t>(Total >> 8);
    v[3] = static_cast<uint8_t>(Total);
    v[4] = Fill;
    v[6] = Df ? 0x40 : 0;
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
    for (uint32_t i = 28; i < Total; i++)
        v[i] = static_cast<uint8_t>(Fill + i);
    return v;
}

// The UDP payload put back together from delivered fragments (in order of their offsets).
std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>> &Frags)
{
    std::map<uint32_t, std::vector<uint8_t>> byOff;
    for (const auto &f : Frags)
        byOff[(Get16(&f[6]) & 0x1FFF) * 8u] = std::vector<uint8_t>(f.begin() + 20, f.end());
    std::vector<uint8_t> all;
    for (const auto &kv : byOff) {
        if (kv.first != all.size())
            return {};
        all.insert(all.end(), kv.second.begin(), kv.second.end());
    }
    return all;
}

TEST_F(LttRoad, InnerDatagramsCrossTheTunnelAsRecordsBothWays)
{
    ASSERT_TRUE(Establish());
    const ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    const uint32_t usable = a->L2W.TcpLink.Mss - 8u;
    struct Row {
        const char *Name;
        uint8_t From;
        uint32_t Total;
        bool Df;
        size_t WantPieces; // packets the far side delivers (0: none, the sender is told)
    } rows[] = {
        {"smallest", 0, 28, true, 1},
        {"a usual one", 0, 1000, true, 1},
        {"exactly the usable size", 0, usable, true, 1},
        {"the other way", 1, 1200, true, 1},
        {"one byte too big with DF", 0, usable + 1, true, 0},
        {"too big without DF: fragments, each its own record", 0, 3000, false, 2},
    };
    uint8_t fill = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Delivered.clear();
        wire.Seen.clear();
        const std::vector<uint8_t> ip = Udp(r.Total, r.Df, fill++);
        Send(r.From, ip);
        Run(1, 4);
        const uint8_t to = r.From ^ 1;
        const auto &got = wire.Delivered[to];
        if (r.WantPieces <= 1) {
            ASSERT_EQ(r.WantPieces, got.size());
        }
        if (r.WantPieces == 1) {
            EXPECT_EQ(ip, got[0]) << "the inner packet arrives as it was sent";
            // On the wire: one segment with one 8-byte record header in front of the packet.
            bool found = false;
            for (const auto &seg : wire.Seen) {
                const size_t at = 20 + (seg[32] >> 4) * 4u + 8;
                if (seg.size() == at + ip.size() && std::equal(ip.begin(), ip.end(), seg.begin() + at))
                    found = true;
            }
            EXPECT_TRUE(found);
        } else if (r.WantPieces == 0) {
            // The sender hears the size that fits: fragmentation needed with the usable size.
            ASSERT_EQ(1u, wire.Delivered[r.From].size());
            const std::vector<uint8_t> &icmp = wire.Delivered[r.From][0];
            ASSERT_GE(icmp.size(), 28u);
            EXPECT_EQ(1, icmp[9]);
            EXPECT_EQ(3, icmp[20]);
            EXPECT_EQ(4, icmp[21]);
            EXPECT_EQ(usable, Get16(&icmp[26]));
        } else {
            // The far engine puts the fragments together again before its inner flow sees them.
            uint32_t records = 0;
            for (const auto &seg : wire.Seen)
                if (seg.size() > 20 + (seg[32] >> 4) * 4u + 8 && seg[20 + (seg[32] >> 4) * 4u + 8] == 0x45)
                    records++;
            EXPECT_GE(records, r.WantPieces) << "one record per fragment";
            ASSERT_FALSE(got.empty());
            if (got.size() == 1)
                EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 20, ip.end()),
                          std::vector<uint8_t>(got[0].begin() + 20, got[0].end()));
            else
                EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 20, ip.end()), Joined(got));
        }
    }
    EXPECT_EQ(0, wire.Stray) << "nothing leaves toward a tunnel's LAN side";
}

TEST_F(LttRoad, EncryptedTunnelsAnswerEveryHandOffOnceAndReleaseWhatTheyHold)
{
    wire.Cfg[0].IsEncrypted = wire.Cfg[1].IsEncrypted = 1;
    ASSERT_TRUE(Establish());
    ASSERT_NE(nullptr, wire.EncapCb) << "the engine registers its callbacks with the platform";
    const ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    const uint32_t usable = a->L2W.TcpLink.Mss - 8u;
    struct Row {
        const char *Name;
        Crypt Mode;
        uint32_t Total;
        bool Df;
        int WantEncaps;   // hand-offs of the sender
        bool WantArrives; // the datagram reaches the far side whole
    } rows[] = {
        {"answered inside the hand-off", Crypt::Inline, 1000, true, 1, true},
        {"answered later", Crypt::Later, 1000, true, 1, true},
        {"failed", Crypt::Fail, 1000, true, 1, false},
        // Each fragment goes to encryption by itself, with a reference of its own.
        {"fragments answered later", Crypt::Later, usable + 600, false, 2, true},
        {"fragments failed", Crypt::Fail, usable + 600, false, 2, false},
    };
    uint8_t fill = 7;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Mode = r.Mode;
        wire.Delivered.clear();
        const ORV_LTT_TRAFFIC before = engine[0]->Statistics.Ltt;
        const ORV_LTT_TRAFFIC beforeB = engine[1]->Statistics.Ltt;
        const std::vector<uint8_t> ip = Udp(r.Total, r.Df, fill++);
        wire.HandOffs = wire.Answers = 0;
        Send(0, ip);
        const int encaps = wire.HandOffs;
        EXPECT_EQ(r.WantEncaps, encaps);
        if (r.Mode == Crypt::Later) {
            EXPECT_EQ(uint32_t(r.WantEncaps), FlowRefs(0)) << "each waiting hand-off holds its flow";
        }
        for (int i = 0; i < 6; i++) {
            CompleteCrypto();
            Run(1);
        }
        EXPECT_EQ(wire.HandOffs, wire.Answers);
        EXPECT_EQ(0u, FlowRefs(0));
        EXPECT_EQ(0u, FlowRefs(1));
        const auto &got = wire.Delivered[1];
        if (r.WantArrives) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 20, ip.end()),
                      std::vector<uint8_t>(got[0].begin() + 20, got[0].end()));
            EXPECT_EQ(beforeB.CryptDecapFailDiscards, engine[1]->Statistics.Ltt.CryptDecapFailDiscards);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(before.CryptEncapFailDiscards + uint64_t(r.WantEncaps),
                      engine[0]->Statistics.Ltt.CryptEncapFailDiscards);
        }
    }
    EXPECT_EQ(0, wire.Stray);
}

// An inner TCP segment between host 192.168.1.10:40000 (behind A) and 192.168.2.20:80 (behind B).
std::vector<uint8_t> Tcp(bool FromA, uint32_t Seq, uint32_t Ack, uint8_t Flags, uint32_t Payload, uint8_t Fill)
{
    const bool syn = (Flags & 0x02) != 0;
    const uint32_t th = syn ? 28 : 20;
    const uint32_t total = 20 + th + Payload;
    std::vector<uint8_t> v(total);
    v[0] = 0x45;
    v[2] = static_cast<uint8_t>(total >> 8);
    v[3] = static_cast<uint8_t>(total);
    v[6] = 0x40;
    v[8] = 64;
    v[9] = 6;
    const uint8_t a[4] = {192, 168, 1, 10}, b[4] = {192, 168, 2, 20};
    memcpy(&v[12], FromA ? a : b, 4);
    memcpy(&v[16], FromA ? b : a, 4);
    uint8_t *t = &v[20];
    const uint16_t sp = FromA ? 40000 : 80, dp = FromA ? 80 : 40000;
    t[0] = static_cast<uint8_t>(sp >> 8);
    t[1] = static_cast<uint8_t>(sp);
    t[2] = static_cast<uint8_t>(dp >> 8);
    t[3] = static_cast<uint8_t>(dp);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = static_cast<uint8_t>(Seq >> (24 - 8 * i));
        t[8 + i] = static_cast<uint8_t>(Ack >> (24 - 8 * i));
    }
    t[12] = static_cast<uint8_t>((th / 4) << 4);
    t[13] = Flags;
    t[14] = 0xFF;
    t[15] = 0xFF;
    if (syn) {
        const uint8_t o[8] = {2, 4, 0x05, 0x00, 4, 2, 1, 1};
        memcpy(t + 20, o, 8);
    }
    for (uint32_t i = 0; i < Payload; i++)
        t[th + i] = static_cast<uint8_t>(Fill + i);
    auto fold = [](uint32_t x) {
        while (x >> 16)
            x = (x & 0xFFFF) + (x >> 16);
        return static_cast<uint16_t>(~x);
    };
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(v[i] << 8 | v[i + 1]);
    const uint16_t ipSum = fold(sum);
    v[10] = static_cast<uint8_t>(ipSum >> 8);
    v[11] = static_cast<uint8_t>(ipSum);
    sum = 6 + th + Payload;
    for (int i = 12; i < 20; i += 2)
        sum += static_cast<uint32_t>(v[i] << 8 | v[i + 1]);
    for (uint32_t i = 0; i < th + Payload; i += 2)
        sum += static_cast<uint32_t>(t[i] << 8 | (i + 1 < th + Payload ? t[i + 1] : 0));
    const uint16_t tcpSum = fold(sum);
    t[16] = static_cast<uint8_t>(tcpSum >> 8);
    t[17] = static_cast<uint8_t>(tcpSum);
    return v;
}

// A packet whose transport sum was left for the send (a host's own packet, or one the engine
// rewrote) is sealed by encryption: the sum is made before the hand-off, or the far side gets a
// packet its stack refuses.
TEST_F(LttRoad, EncryptionGetsInnerPacketsWithTheirSumsMade)
{
    wire.Cfg[0].IsEncrypted = wire.Cfg[1].IsEncrypted = 1;
    ASSERT_TRUE(Establish());
    wire.Mode = Crypt::Later;
    std::vector<uint8_t> ip = Udp(300, true, 3);
    ip[26] = 0x12; // not the sum: the send was to make it
    ip[27] = 0x34;
    // The UDP sum over the pseudo-header: all ones when it is right.
    auto sumOk = [](const uint8_t *L3) {
        uint32_t sum = 17 + 280;
        for (int i = 12; i < 300; i += 2)
            sum += Get16(L3 + i);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return sum == 0xFFFF;
    };
    ASSERT_FALSE(sumOk(ip.data()));
    wire.HandOffs = 0;
    Send(0, ip, false, ORV_TRANSIT_FLAG_CHKSUM_UDP);
    ASSERT_EQ(1, wire.HandOffs);
    ASSERT_FALSE(wire.CryptQueue.empty());
    const QN_OPAQUE_PACKET *p = wire.CryptQueue.front().Packet;
    EXPECT_TRUE(sumOk(p->EnvPacket.Buf + p->EnvPacket.L3Offset)) << "whole when encryption takes the packet";
    for (int i = 0; i < 6; i++) {
        CompleteCrypto();
        Run(1);
    }
    ASSERT_FALSE(wire.Delivered[1].empty());
    EXPECT_TRUE(sumOk(wire.Delivered[1][0].data())) << "the far side gets it whole";
}

TEST_F(LttRoad, AnAcceleratedInnerConnectionCrossesTheTunnel)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    ASSERT_EQ(1u, wire.Delivered[1].size()) << "the inner SYN reaches B's host";
    EXPECT_EQ(0x02, wire.Delivered[1][0][33]);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    ASSERT_EQ(1u, wire.Delivered[0].size()) << "the SYN-ACK reaches A's host";
    EXPECT_EQ(0x12, wire.Delivered[0][0][33]);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    // Data from A's host, in three segments, reaches B's host in order and whole.
    wire.Delivered.clear();
    std::vector<uint8_t> sent, got;
    for (uint32_t i = 0; i < 3; i++) {
        const std::vector<uint8_t> seg = Tcp(true, 1001 + i * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(i * 3));
        sent.insert(sent.end(), seg.begin() + 40, seg.end());
        Send(0, seg, true);
        Run(1, 2);
    }
    Run(1, 10);
    for (const auto &p : wire.Delivered[1])
        if (p.size() > 40u && p[9] == 6)
            got.insert(got.end(), p.begin() + 20 + (p[32] >> 4) * 4u, p.end());
    EXPECT_EQ(sent, got);
    EXPECT_EQ(0, wire.Stray);
}

TEST_F(LttRoad, ConnectionsWaitForAFullTunnelAndLoseNothing)
{
    ASSERT_TRUE(Establish());
    ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    wire.Delivered.clear();
    // A tunnel that holds few segments, on a path that goes dark for a while: the connection
    // sends more than the tunnel may hold and waits for its room.
    const uint16_t savedMin = ORV_ECfg.LttL2WTLinkLimitMin, savedMax = ORV_ECfg.LttL2WTLinkLimitMax;
    ORV_ECfg.LttL2WTLinkLimitMin = uint16_t(4);
    ORV_ECfg.LttL2WTLinkLimitMax = uint16_t(4);
    a->L2W.TcpLink.QLimit = 4;
    wire.Cut = true;
    std::vector<uint8_t> sent;
    const uint32_t segs = 40;
    for (uint32_t i = 0; i < segs; i++) {
        const std::vector<uint8_t> seg = Tcp(true, 1001 + i * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(i));
        sent.insert(sent.end(), seg.begin() + 40, seg.end());
        Send(0, seg, true);
    }
    Run(1, 2);
    EXPECT_TRUE(ORV_ELttIsTunnelFull(a));
    wire.Cut = false;
    // B's host takes the data in sequence and acknowledges it.
    std::map<uint32_t, std::vector<uint8_t>> bySeq;
    uint32_t acked = 1001;
    for (int ms = 0; ms < 60000 && acked < 1001 + sent.size(); ms += 10) {
        Run(10);
        for (const auto &p : wire.Delivered[1])
            if (p.size() > 40u && p[9] == 6) {
                const uint32_t seq = uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27];
                const size_t off = 20 + (p[32] >> 4) * 4u;
                if (p.size() > off)
                    bySeq[seq] = std::vector<uint8_t>(p.begin() + off, p.end());
            }
        wire.Delivered[1].clear();
        while (bySeq.count(acked))
            acked += static_cast<uint32_t>(bySeq[acked].size());
        Send(1, Tcp(false, 5001, acked, 0x10, 0, 0), true);
    }
    ORV_ECfg.LttL2WTLinkLimitMin = savedMin;
    ORV_ECfg.LttL2WTLinkLimitMax = savedMax;
    std::vector<uint8_t> got;
    for (const auto &kv : bySeq)
        got.insert(got.end(), kv.second.begin(), kv.second.end());
    EXPECT_TRUE(sent == got) << "every byte, in order";
    EXPECT_EQ(0u, engine[0]->Statistics.Ltt.TunnelFullDiscards) << "nothing was pushed into a full tunnel";
    EXPECT_EQ(0, wire.Stray);
}

TEST_F(LttRoad, AMalformedRecordIsReportedOnceForItsSegment)
{
    ASSERT_TRUE(Establish());
    // A's next record has its header spoilt on the way: B reports it once, with the segment, and
    // delivers nothing of it, however long the pair goes on.
    wire.Events[1].clear();
    Send(0, Udp(100, true, 3));
    ASSERT_EQ(1u, wire.InFlight.size());
    QN_OPAQUE_PACKET *seg = wire.InFlight.back().Packet;
    uint8_t *ip = seg->EnvPacket.Buf + seg->EnvPacket.L3Offset;
    uint8_t *rec = ip + 20 + (ip[32] >> 4) * 4u;
    rec[3] ^= 0x40; // the inner L3 length, which the header's sum covers
    Run(1, 3);
    Run(100, 20);
    int malformed = 0;
    for (const ORV_LTT_INFO &i : wire.Events[1])
        if (i.Status == ORV_LTT_STATUS_N_MALFORMED) {
            malformed++;
            EXPECT_NE(nullptr, i.OpaquePacket) << "the event carries the segment";
        }
    EXPECT_EQ(1, malformed);
    EXPECT_TRUE(wire.Delivered[1].empty()) << "nothing of the bad stream is delivered";
}

// A configuration event as the datapath posts it: the request lives in the event's own block, so
// the engine frees both at once.
struct LttEventBlock {
    ORV_IO_EVENT Event;
    QN_CONF_ENGINE_LTT Request;
};

void PostLtt(ORV_OPAQUE_ENGINE *Oe, uint8_t Type, uint8_t SubType, uint32_t TunnelId, const ORV_FLOW_KEY *Key)
{
    auto *b = new (ORV_BaseMemAllocZero(sizeof(LttEventBlock))) LttEventBlock{};
    b->Event.Type = Type;
    b->Event.SubType = SubType & 0x7F;
    b->Event.EngineConf.TunnelId = TunnelId;
    if (Key) {
        b->Request.FlowKey = *Key;
        b->Event.EngineConf.Conf = &b->Request;
    }
    ASSERT_EQ(0, QN_BaseAddEventsNoWait(Oe, &b->Event));
}

TEST_F(LttRoad, TheDatapathCreatesAndEndsTunnelsThroughEngineEvents)
{
    const ORV_FLOW_KEY k = Key(0);
    struct Row {
        const char *Name;
        uint8_t Type, SubType;
        bool WithKey;
        bool WantTunnel; // A has the tunnel established afterwards
        bool WantFailure;
    } rows[] = {
        {"a slave needs an exported tunnel", ORV_IO_EVENT_LTT_TUNNEL_CREATE, QN_CONF_ENGINE_TYPE_CREATE_SLAVER_LTT,
         false, false, true},
        {"a master without its request", ORV_IO_EVENT_LTT_TUNNEL_CREATE, QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT, false,
         false, true},
        {"a master", ORV_IO_EVENT_LTT_TUNNEL_CREATE, QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT, true, true, false},
        {"deleted with a reset", ORV_IO_EVENT_LTT_TUNNEL_DELETE, ORV_LTT_EOP_RESET, false, false, false},
        {"created again", ORV_IO_EVENT_LTT_TUNNEL_CREATE, QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT, true, true, false},
        {"deleted at once", ORV_IO_EVENT_LTT_TUNNEL_DELETE, ORV_LTT_EOP_FORCE, false, false, false},
        {"created once more", ORV_IO_EVENT_LTT_TUNNEL_CREATE, QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT, true, true, false},
        {"ended with a FIN", ORV_IO_EVENT_LTT_TUNNEL_DELETE, ORV_LTT_EOP_NORMAL, false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.EventResults.clear();
        PostLtt(oe[0], r.Type, r.SubType, kTid, r.WithKey ? &k : nullptr);
        EXPECT_TRUE(ORV_BaseIoEventHandler(oe[0]) || r.WantFailure);
        ASSERT_EQ(1u, wire.EventResults.size());
        EXPECT_EQ(r.WantFailure, wire.EventResults[0].second < 0);
        Run(1, 10);
        Run(300, 10);
        EXPECT_EQ(r.WantTunnel, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) != nullptr);
        // Ended with a FIN or a reset, the peer's end is no longer established either.
        if (r.Type == ORV_IO_EVENT_LTT_TUNNEL_DELETE && r.SubType != ORV_LTT_EOP_FORCE) {
            EXPECT_EQ(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid));
        }
    }
}

TEST_F(LttRoad, ATunnelDestroyedWhileConnectionsWaitForItLetsThemGo)
{
    ASSERT_TRUE(Establish());
    ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    const uint16_t savedMin = ORV_ECfg.LttL2WTLinkLimitMin, savedMax = ORV_ECfg.LttL2WTLinkLimitMax;
    ORV_ECfg.LttL2WTLinkLimitMin = uint16_t(4);
    ORV_ECfg.LttL2WTLinkLimitMax = uint16_t(4);
    a->L2W.TcpLink.QLimit = 4;
    wire.Cut = true;
    for (uint32_t i = 0; i < 20; i++)
        Send(0, Tcp(true, 1001 + i * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(i)), true);
    Run(1, 2);
    const ORV_LTT_V2 *v2 = QN_CONTAINER_OF(ORV_ELttOf(a), ORV_LTT_V2, Ltt);
    ASSERT_FALSE(ORV_ListIsEmpty(&v2->SchdFlows)) << "the connection waits for the tunnel";
    // A connection that joined before this tunnel was made is not among its inner flows: the
    // tunnel's end does not end it, yet it waits on the tunnel's list.
    ORV_TCPLINK *waiting = QN_CONTAINER_OF(v2->SchdFlows.Next, ORV_TCPLINK, SchdListNode);
    ORV_FLOW_TCP_EXT *innerExt = static_cast<ORV_FLOW_TCP_EXT *>(waiting->Flow->Ext);
    if (ORV_ListIsNodeLinked(&innerExt->LttD.ListNode))
        ORV_ListRemoveNode(&innerExt->LttD.ListNode);
    // The tunnel goes at once; the waiting connection (and later its own end) must not touch it.
    ORV_EngineLttDestroy(engine[0], kTid, ORV_LTT_EOP_FORCE);
    wire.Cut = false;
    Run(10, 50);
    ORV_ECfg.LttL2WTLinkLimitMin = savedMin;
    ORV_ECfg.LttL2WTLinkLimitMax = savedMax;
    EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid));
}

TEST_F(LttRoad, ATunnelWhosePeerStopsAnsweringReportsNoResponse)
{
    struct Row {
        const char *Name;
        bool Multi;
        bool WantKept; // one of several tunnels of a connection is kept and retransmits on
    } rows[] = {{"the only tunnel of its connection", false, false}, {"one of several", true, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Cfg[0].IsMultiLtt = wire.Cfg[1].IsMultiLtt = r.Multi;
        ASSERT_TRUE(Establish());
        wire.Events[0].clear();
        wire.Cut = true;
        Send(0, Udp(500, true, 9));
        bool noRsp = false;
        for (int ms = 0; ms < 900000 && !noRsp; ms += 100) {
            Run(100);
            for (const ORV_LTT_INFO &i : wire.Events[0])
                noRsp = noRsp || i.Status == ORV_LTT_STATUS_N_NO_RSP;
        }
        EXPECT_TRUE(noRsp);
        Run(100, 5);
        EXPECT_EQ(r.WantKept, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) != nullptr);
        wire.Cut = false;
        for (ORV_ENGINE *e : engine)
            ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
        Run(1, 3);
    }
}

} // namespace
