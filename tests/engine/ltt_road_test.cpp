// Two engines joined by a wire that the test carries: engine A creates a version 2 tunnel to
// engine B, the SYNs, the SYN-ACK and the third ACK cross the wire, and the tunnel's life is
// followed through the events each engine reports. The wire can be cut to see the SYN retries
// and the end of an unanswered tunnel.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseCfg.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
#include "engine/private/orvexEnginePmtu.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelMigrate.h"

namespace {

constexpr uint32_t kWanIf = 1, kLanIf = 257;
constexpr uint32_t kIpA = 0x0a000002, kIpB = 0x0a010002;
constexpr uint16_t kPort = 0x4500;
constexpr uint32_t kTid = 0x05A00100;
// The same tunnel recreated by its connection's recovery: on its back port, the recreation bit of
// its id flipped.
constexpr uint16_t kBackPort = kPort ^ 0x20;
constexpr uint32_t kBackTid = kTid ^ 0x20;

// A tunnel of a kind (TCP or NON-TCP) over an address family.
struct TunnelEnds {
    const char *Name;
    bool V6;
    bool SkipAck; // the NON-TCP kind
};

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
    int KeepOnlyFill = -1; // when set, A's segments with data are lost unless their record has this fill
    std::function<bool(const uint8_t *Ip, size_t Len)> LoseFromA; // A's segments it says true for are lost
    bool CutBToA = false;                                         // everything B sends is lost
    std::function<bool(const uint8_t *Ip, size_t Len)> LoseFromB; // B's segments it says true for are lost
    std::function<void(uint8_t Engine, const std::vector<uint8_t> &Ip)> OnDelivered; // as each leaves a tunnel
    bool ClosedBToA = false; // B's segments arrive announcing a closed window
    bool BackPort = false;   // the connection names the tunnel recreated on its back port too
};
Wire *g_Wire;

uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

uint32_t Get32(const uint8_t *P)
{
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

// The datapath's interface numbers for tunnels: a tunnel's own segments leave by its id + 128, the
// inner packets it delivers by its id.
int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    const QN_ENV_PACKET &e = P->EnvPacket;
    if (T->OutIfIndex == kTid || (g_Wire->BackPort && T->OutIfIndex == kBackTid)) {
        const uint8_t *l3 = e.Buf + e.L3Offset;
        g_Wire->Delivered[EngineId].emplace_back(l3, l3 + (P->L2Len - (e.L3Offset - e.L2Offset)));
        if (g_Wire->OnDelivered)
            g_Wire->OnDelivered(EngineId, g_Wire->Delivered[EngineId].back());
        QN_OpaquePacketDestory(P);
        return 0;
    }
    const bool road = T->OutIfIndex == kTid + 128 || (g_Wire->BackPort && T->OutIfIndex == kBackTid + 128);
    if (!road || g_Wire->Cut) {
        if (!road)
            g_Wire->Stray++;
        QN_OpaquePacketDestory(P);
        return 0;
    }
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint8_t *end = e.Buf + e.L2Offset + P->L2Len;
    if ((EngineId == 0 && g_Wire->LoseFromA && g_Wire->LoseFromA(ip, static_cast<size_t>(end - ip))) ||
        (EngineId == 1 &&
         (g_Wire->CutBToA || (g_Wire->LoseFromB && g_Wire->LoseFromB(ip, static_cast<size_t>(end - ip)))))) {
        QN_OpaquePacketDestory(P);
        return 0;
    }
    if (g_Wire->KeepOnlyFill >= 0 && EngineId == 0) {
        // A record's inner IPv4 identification (its fill) lies 12 bytes into it.
        const uint32_t data = 20u + (ip[32] >> 4) * 4u;
        if (static_cast<uint32_t>(end - ip) > data &&
            (static_cast<uint32_t>(end - ip) < data + 13 || ip[data + 12] != g_Wire->KeepOnlyFill)) {
            QN_OpaquePacketDestory(P);
            return 0;
        }
    }
    if (EngineId == 1 && g_Wire->ClosedBToA) {
        uint8_t *tcp = e.Buf + e.L3Offset + (ip[0] >> 4 == 6 ? 40 : (ip[0] & 0x0F) * 4);
        tcp[14] = tcp[15] = 0;
    }
    g_Wire->Seen.emplace_back(ip, end);
    g_Wire->InFlight.push_back({static_cast<uint8_t>(EngineId ^ 1), P});
    return 0;
}

int CfgQuery(ORV_OPAQUE_ENGINE *Oe, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    const auto it = g_Wire->Cfg.find(g_Wire->Ids[Oe]);
    const bool back = g_Wire->BackPort && Key->SrcPort == kBackPort;
    if ((Key->SrcPort != kPort && !back) || it == g_Wire->Cfg.end())
        return -2;
    *Cfg = it->second;
    if (back)
        Cfg->TunnelId = kBackTid;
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
                t.OutIfIndex = wireOutIf;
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
    // A's ends of the tunnel of that kind and address family (its connection's settings at both
    // ends follow the kind).
    ORV_FLOW_KEY Ends(const TunnelEnds &T)
    {
        ORV_FLOW_KEY k = Key(0);
        if (T.V6) {
            const uint8_t a[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
            const uint8_t b[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 0, 2};
            k.IsV6 = 1;
            memcpy(k.SrcIp.V6, a, 16);
            memcpy(k.DstIp.V6, b, 16);
        }
        for (auto &c : wire.Cfg)
            c.second.IsSkipAck = T.SkipAck;
        return k;
    }
    static ORV_FLOW_KEY Reversed(ORV_FLOW_KEY K)
    {
        std::swap(K.SrcIp, K.DstIp);
        std::swap(K.SrcPort, K.DstPort);
        return K;
    }
    // A segment from From's end to the other (From's end first in the key), with the given TCP
    // flags, made by engine At.
    QN_OPAQUE_PACKET *TunnelSegment(uint8_t At, const ORV_FLOW_KEY &From, uint8_t Flags)
    {
        QN_OPAQUE_PACKET *p = _ORV_ELttCreateInternalSynPacket(engine[At], &From, 1400, ORV_LTT_SYN_FLAGS_NONE);
        p->EnvPacket.Buf[p->EnvPacket.L4Offset + 13] = Flags;
        return p;
    }
    // What arrives at engine To from the WAN side, on the interface InIf.
    void Arrive(uint8_t To, QN_OPAQUE_PACKET *P, uint32_t InIf)
    {
        ORV_TRANSIT t{};
        t.InIfIndex = InIf;
        t.OutIfIndex = wireOutIf;
        t.Actions = ORV_FLOW_ACTION_ACC;
        P->Flags = ORV_TRANSIT_FLAG_W2L;
        P->Tid = 0;
        ORV_EngineProcessEvents(engine[To], P, &t);
    }
    // Both ends' tunnels established, or null.
    bool Establish(const ORV_FLOW_KEY &K)
    {
        if (ORV_EngineLttCreate(engine[0], &K, 0, ORV_LTT_TYPE_V2) != ORV_STATUS_OK)
            return false;
        for (int i = 0; i < 4 * ORV_ECfg.LttSynRetryMS / 20; i++) {
            if (ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) &&
                ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid))
                return true;
            Run(20);
        }
        return false;
    }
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
        p->Tid = hostTid;
        ORV_TRANSIT t{};
        t.InIfIndex = hostTid;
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
    // The accelerated connection an engine carries in the tunnel, or null.
    ORV_FLOW_TCP_EXT *InnerConnection(uint8_t Side)
    {
        const ORV_FLOW_MGR *m = engine[Side]->FlowMgr;
        for (uint32_t b = 0; b <= m->FlowHashMask; b++)
            for (const ORV_FLOW *f = m->FlowHashTable[b]; f; f = f->Next)
                if (f->Key.TunnelId == kTid && (f->Actions & ORV_FLOW_ACTION_ACC) && f->Ext &&
                    !static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)->Ltt)
                    return static_cast<ORV_FLOW_TCP_EXT *>(f->Ext);
        return nullptr;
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
    // Where what comes off the wire is bound inside the engine (version 1 tunnels have no route
    // of their own: their LAN side is this).
    uint32_t wireOutIf = 0xFFFFFFFFu;
    // The tunnel id the datapath gives the hosts' packets (their connection's tunnel of the moment).
    uint32_t hostTid = kTid;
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

// One segment of the handshake lost on the wire: the SYN (A's), the SYN-ACK (B's) or the third ACK
// (A's). Each end is then established within two SYN retry intervals, without a new handshake,
// and a datagram crosses each way. The third ACK is the one A never sends again (A is already
// established): B's SYN-ACK, sent again while B waits, draws it. Data from A would do as well, but
// a connection sends none until both its ends report their tunnels up, and its keep-alives travel
// beside the tunnels: without it a single lost ACK timed the connection out.
TEST_F(LttRoad, ALostSegmentOfTheHandshakeIsSentAgainAndBothEndsComeUp)
{
    struct Row {
        const char *Name;
        bool FromA;    // the lost segment is A's (else B's)
        uint8_t Flags; // its TCP flags
    } rows[] = {{"A's SYN", true, 0x02}, {"B's SYN-ACK", false, 0x12}, {"A's third ACK", true, 0x10}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Events.clear();
        wire.Delivered.clear();
        bool lost = false;
        auto lose = [&](const uint8_t *Ip, size_t Len) {
            const uint8_t *tcp = Ip + 20;
            // Only the first of its kind, and only a segment without data.
            if (lost || Len != 20u + (tcp[12] >> 4) * 4u || tcp[13] != r.Flags)
                return false;
            lost = true;
            return true;
        };
        wire.LoseFromA = nullptr;
        wire.LoseFromB = nullptr;
        if (r.FromA)
            wire.LoseFromA = lose;
        else
            wire.LoseFromB = lose;
        const ORV_FLOW_KEY k = Key(0);
        ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2));
        int ms = 0;
        for (; ms < 4 * ORV_ECfg.LttSynRetryMS && !(ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) &&
                                                    ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid));
             ms += 20)
            Run(20);
        EXPECT_TRUE(lost) << "the segment was on the wire";
        ASSERT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid)) << "A after " << ms << " ms";
        ASSERT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid)) << "B after " << ms << " ms";
        EXPECT_LE(ms, 2 * ORV_ECfg.LttSynRetryMS) << "within two retry intervals";
        Run(20, 5);
        for (uint8_t side = 0; side < 2; side++) {
            int established = 0;
            for (const ORV_LTT_INFO &i : wire.Events[side]) {
                established += i.Status == ORV_LTT_STATUS_ESTABLISHED;
                EXPECT_NE(ORV_LTT_STATUS_N_NO_RSP, i.Status);
                EXPECT_NE(ORV_LTT_STATUS_DESTROYED, i.Status);
            }
            EXPECT_EQ(1, established) << (side == 0 ? "A" : "B") << " reports its tunnel up once";
        }
        for (uint8_t from = 0; from < 2; from++) {
            const std::vector<uint8_t> ip = Udp(600, true, static_cast<uint8_t>(0x30 + from));
            Send(from, ip);
            Run(1, 4);
            ASSERT_EQ(1u, wire.Delivered[from ^ 1].size()) << "from " << (from == 0 ? "A" : "B");
            EXPECT_EQ(ip, wire.Delivered[from ^ 1][0]);
        }
        ORV_EngineLttDestroy(engine[0], kTid, ORV_LTT_EOP_FORCE);
        ORV_EngineLttDestroy(engine[1], kTid, ORV_LTT_EOP_FORCE);
        Run(20, 10);
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid));
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[1], kTid));
    }
}

// B's tunnel ended while it waits for the third ACK (its connection went down meanwhile): whichever
// way it ends, its SYN-ACK goes no more.
TEST_F(LttRoad, AHalfOpenTunnelThatEndsSendsItsSynAckNoMore)
{
    const ORV_LTT_EOP ends[] = {ORV_LTT_EOP_NORMAL, ORV_LTT_EOP_RESET, ORV_LTT_EOP_FORCE};
    for (const ORV_LTT_EOP end : ends) {
        SCOPED_TRACE(end);
        // Every third ACK of A is lost: B stays half open.
        wire.LoseFromA = [](const uint8_t *Ip, size_t Len) {
            const uint8_t *tcp = Ip + 20;
            return Len == 20u + (tcp[12] >> 4) * 4u && tcp[13] == 0x10;
        };
        const ORV_FLOW_KEY k = Key(0);
        ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2));
        wire.Seen.clear();
        Run(20, (3 * ORV_ECfg.LttSynRetryMS / 2) / 20);
        ASSERT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid));
        ASSERT_NE(nullptr, ORV_ELttGetTunnelFlowById(engine[1], kTid));
        ASSERT_EQ(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid));
        auto synAcks = [&]() {
            int n = 0;
            for (const std::vector<uint8_t> &seg : wire.Seen)
                n += seg.size() >= 40 && seg[20 + 13] == 0x12;
            return n;
        };
        EXPECT_EQ(2, synAcks()) << "the first SYN-ACK and one sent again while B waits";
        ORV_EngineLttDestroy(engine[1], kTid, end);
        wire.Seen.clear();
        Run(20, 4 * ORV_ECfg.LttSynRetryMS / 20);
        EXPECT_EQ(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid));
        if (end == ORV_LTT_EOP_FORCE) {
            EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[1], kTid));
        }
        EXPECT_EQ(0, synAcks());
        wire.LoseFromA = nullptr;
        ORV_EngineLttDestroy(engine[0], kTid, ORV_LTT_EOP_FORCE);
        Run(20, 10);
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid));
    }
}

TEST_F(LttRoad, AFullFlowTableStillLetsTheConnectionsOwnTunnelUp)
{
    // Both tables hold as many flows as they may (closed connections linger there for a while).
    for (ORV_ENGINE *e : engine)
        ORV_EngineSetMaxNumOfFlows(e, e->FlowMgr->FlowCnt);
    ASSERT_TRUE(Establish()) << "the tunnel's SYN was refused by one of the full tables";

    // A user's new flow is still refused.
    const uint32_t flows = engine[0]->FlowMgr->FlowCnt;
    const uint32_t refused = engine[0]->Statistics.Udp.FlowNullDiscards;
    const size_t seen = wire.Seen.size();
    Send(0, Udp(200, false, 7));
    Run(1, 3);
    EXPECT_EQ(flows, engine[0]->FlowMgr->FlowCnt);
    EXPECT_EQ(refused + 1, engine[0]->Statistics.Udp.FlowNullDiscards);
    EXPECT_EQ(seen, wire.Seen.size()) << "the refused datagram reached the wire";
}

// The ends of the tunnel of each kind and address family.
const TunnelEnds kTunnelEnds[] = {
    {"TCP tunnel, IPv4", false, false},
    {"NON-TCP tunnel, IPv4", false, true},
    {"TCP tunnel, IPv6", true, false},
    {"NON-TCP tunnel, IPv6", true, true},
};

// A segment of a tunnel that is gone (its end, or its connection's deletion, overtook it on its
// way through the connection) reaches an end that has no tunnel, whose connection names none for
// its key now: it is dropped there and leaves no flow, at either end, for each kind of tunnel and
// address family; the next tunnel on those ends then comes up. While the connection names the
// tunnel it is answered with a RST as before, and the same segment from a WAN interface, outside
// any connection, is a user's packet that makes its flow as before.
TEST_F(LttRoad, ASegmentOfATunnelThatIsGoneLeavesNoFlowOnItsEnds)
{
    struct Row {
        TunnelEnds Ends;
        uint8_t At;
        bool Road;       // it came through the connection's road, else from a WAN interface
        bool Configured; // the connection names the tunnel when it comes
    };
    std::vector<Row> rows;
    for (const TunnelEnds &t : kTunnelEnds)
        rows.push_back({t, 1, true, false});
    rows.push_back({{"NON-TCP tunnel, IPv4, at A", false, true}, 0, true, false});
    rows.push_back({{"named by the connection: a RST", false, true}, 1, true, true});
    rows.push_back({{"from a WAN interface: a user's flow", false, true}, 1, false, false});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Ends.Name);
        wire.Events.clear();
        const ORV_FLOW_KEY k = Ends(r.Ends);
        const ORV_FLOW_KEY here = r.At == 1 ? Reversed(k) : k;
        const ORV_LTT_CFG cfg = wire.Cfg[r.At];
        if (!r.Configured)
            wire.Cfg.erase(r.At);
        const ORV_ENGINE_STATISTICS before = engine[r.At]->Statistics;
        const int stray = wire.Stray;
        // As the other end's tunnel sent it: data behind the handshake.
        Arrive(r.At, TunnelSegment(r.At, Reversed(here), 0x18), r.Road ? kTid + 128 : kWanIf);
        const ORV_FLOW *left = ORV_EFlowFindFlowByKey(engine[r.At]->FlowMgr, &here, FALSE);
        const ORV_LTT_TRAFFIC &now = engine[r.At]->Statistics.Ltt;
        wire.Cfg[r.At] = cfg;
        if (!r.Road) {
            ASSERT_NE(nullptr, left) << "a user's flow";
            EXPECT_EQ(before.Ltt.NoTunnelDiscards, now.NoTunnelDiscards);
            ORV_EFlowForceDestroyFlow(const_cast<ORV_FLOW *>(left));
            continue;
        }
        EXPECT_EQ(nullptr, left) << "the segment left a flow";
        EXPECT_EQ(before.Ltt.NoTunnelDiscards + !r.Configured, now.NoTunnelDiscards);
        EXPECT_EQ(before.Ltt.ConflictFlowDiscards + r.Configured, now.ConflictFlowDiscards);
        EXPECT_EQ(stray + r.Configured, wire.Stray) << "nothing but the RST went out";
        EXPECT_TRUE(wire.InFlight.empty());
        ASSERT_TRUE(Establish(k)) << "the next tunnel on the ends";
        ORV_EngineLttDestroy(engine[0], kTid, ORV_LTT_EOP_FORCE);
        ORV_EngineLttDestroy(engine[1], kTid, ORV_LTT_EOP_FORCE);
        Run(20, 5);
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid));
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[1], kTid));
    }
}

// A plain flow holds the tunnel's ends at an end (made before its connection named them, from a
// segment that came from a WAN interface): the peer's SYN for the tunnel, through the connection,
// makes it give way, for each kind of tunnel and address family, as A's own tunnel does at A. A
// SYN for the ends that no connection names, or one from a WAN interface, leaves the flow as it is.
TEST_F(LttRoad, APlainFlowOnTheTunnelsEndsGivesWayToTheTunnelsSyn)
{
    enum class Syn { Opens, Unnamed, FromWan };
    struct Row {
        TunnelEnds Ends;
        uint8_t At;
        Syn How;
    };
    std::vector<Row> rows;
    for (const TunnelEnds &t : kTunnelEnds)
        rows.push_back({t, 1, Syn::Opens});
    rows.push_back({{"NON-TCP tunnel, IPv4, at A", false, true}, 0, Syn::Opens});
    rows.push_back({{"no connection names the ends", false, true}, 1, Syn::Unnamed});
    rows.push_back({{"the SYN from a WAN interface", false, true}, 1, Syn::FromWan});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Ends.Name);
        wire.Events.clear();
        const ORV_FLOW_KEY k = Ends(r.Ends);
        const ORV_FLOW_KEY here = r.At == 1 ? Reversed(k) : k;
        const ORV_LTT_CFG cfg = wire.Cfg[r.At];
        wire.Cfg.erase(r.At);
        Arrive(r.At, TunnelSegment(r.At, Reversed(here), 0x10), kWanIf);
        ORV_FLOW *plain = ORV_EFlowFindFlowByKey(engine[r.At]->FlowMgr, &here, FALSE);
        ASSERT_NE(nullptr, plain);
        ASSERT_FALSE(plain->IsV2Tunnel);
        const int stray = wire.Stray;
        if (r.How != Syn::Unnamed)
            wire.Cfg[r.At] = cfg;
        if (r.How != Syn::Opens) {
            // A's SYN for the tunnel, as A's engine makes it.
            QN_OPAQUE_PACKET *syn = _ORV_ELttCreateInternalSynPacket(engine[0], &k, 1400, ORV_LTT_SYN_FLAGS_NONE);
            ASSERT_NE(nullptr, syn);
            Arrive(1, syn, r.How == Syn::FromWan ? kWanIf : kTid + 128);
            EXPECT_EQ(plain, ORV_EFlowFindFlowByKey(engine[1]->FlowMgr, &here, FALSE)) << "the flow stays";
            EXPECT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[1], kTid));
            EXPECT_TRUE(wire.Events[1].empty()) << "no tunnel began at B";
            ORV_EFlowForceDestroyFlow(plain);
            wire.Cfg[1] = cfg;
            continue;
        }
        ASSERT_TRUE(Establish(k));
        const ORV_FLOW *now = ORV_EFlowFindFlowByKey(engine[r.At]->FlowMgr, &here, FALSE);
        ASSERT_NE(nullptr, now);
        EXPECT_TRUE(now->IsV2Tunnel) << "the tunnel holds the ends";
        EXPECT_EQ(stray, wire.Stray) << "nothing of the handshake went anywhere but the wire";
        ORV_EngineLttDestroy(engine[0], kTid, ORV_LTT_EOP_FORCE);
        ORV_EngineLttDestroy(engine[1], kTid, ORV_LTT_EOP_FORCE);
        Run(20, 5);
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[0], kTid));
        ASSERT_EQ(nullptr, ORV_ELttGetTunnelFlowById(engine[1], kTid));
    }
}

// A tunnel's links keep a queue limit from the range of their kind of tunnel: a real-time
// skip-ACK tunnel has ranges of its own, in each direction.
TEST_F(LttRoad, ATunnelsQueueLimitComesFromTheRangeOfItsKind)
{
    auto &c = ORV_ECfg;
    const uint16_t saved[8] = {c.LttL2WTLinkLimitMin, c.LttL2WTLinkLimitMax, c.LttW2LTLinkLimitMin,
                               c.LttW2LTLinkLimitMax, c.LttL2WULinkLimitMin, c.LttL2WULinkLimitMax,
                               c.LttW2LULinkLimitMin, c.LttW2LULinkLimitMax};
    c.LttL2WTLinkLimitMin = 50;
    c.LttL2WTLinkLimitMax = 50;
    c.LttW2LTLinkLimitMin = 60;
    c.LttW2LTLinkLimitMax = 60;
    c.LttL2WULinkLimitMin = 40;
    c.LttL2WULinkLimitMax = 40;
    c.LttW2LULinkLimitMin = 45;
    c.LttW2LULinkLimitMax = 45;
    const struct {
        const char *Name;
        bool SkipAck;
        uint32_t WantL2W, WantW2L;
    } rows[] = {{"an ordinary tunnel", false, 50, 60}, {"a real-time skip-ACK tunnel", true, 40, 45}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Cfg[0].IsSkipAck = wire.Cfg[1].IsSkipAck = r.SkipAck;
        ASSERT_TRUE(Establish());
        Send(0, Udp(300, false, 1));
        Run(5, 4);
        for (uint8_t side = 0; side < 2; side++) {
            SCOPED_TRACE(side == 0 ? "A" : "B");
            ORV_FLOW_TCP_EXT *t = ORV_ELttGetEstablishedTunnelFlowById(engine[side], kTid);
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(r.WantL2W, _ORV_ETcpScaledLinkPacketLimit(&t->L2W.TcpLink));
            EXPECT_EQ(r.WantW2L, _ORV_ETcpScaledLinkPacketLimit(&t->W2L));
            EXPECT_EQ(r.WantL2W, t->L2W.TcpLink.QLimit);
            EXPECT_EQ(r.WantW2L, t->W2L.QLimit);
        }
        for (ORV_ENGINE *e : engine)
            ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
        Run(1, 3);
    }
    c.LttL2WTLinkLimitMin = saved[0];
    c.LttL2WTLinkLimitMax = saved[1];
    c.LttW2LTLinkLimitMin = saved[2];
    c.LttW2LTLinkLimitMax = saved[3];
    c.LttL2WULinkLimitMin = saved[4];
    c.LttL2WULinkLimitMax = saved[5];
    c.LttW2LULinkLimitMin = saved[6];
    c.LttW2LULinkLimitMax = saved[7];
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

// A tunnel whose queue toward its peer stands a quarter above its limit tells its connection once
// (with the queue's length), and once more when the queue is back below the limit.
TEST_F(LttRoad, ATunnelsLongOutQueueIsReportedOnceAndItsEndToo)
{
    ASSERT_TRUE(Establish());
    ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    ASSERT_NE(nullptr, a);
    // B hears nothing of A's records, so A's queue stays as it was filled.
    wire.LoseFromA = [](const uint8_t *Ip, size_t Len) { return Len > 20u + (Ip[32] >> 4) * 4u; };
    for (uint8_t i = 0; i < 40; i++)
        Send(0, Udp(200, true, i));
    Run(1, 2);
    const uint32_t queued = a->L2W.TcpLink.Out.NumOfPackets;
    ASSERT_GE(queued, 20u);
    auto outQueue = [&] {
        std::vector<std::pair<ORV_LTT_SLA, uint32_t>> v;
        for (const ORV_LTT_INFO &i : wire.Events[0])
            if (i.Status == ORV_LTT_STATUS_N_OUT_Q_LEN)
                v.emplace_back(i.SlaEvents, i.OutQueueLen);
        return v;
    };
    const struct {
        const char *Name;
        uint32_t QLimit;
        std::vector<std::pair<ORV_LTT_SLA, uint32_t>> Want; // every notice so far
    } steps[] = {
        {"within a quarter above the limit: nothing", queued * 4 / 5 + 1, {}},
        {"more than a quarter above", queued / 2, {{ORV_LTT_SLA_CONGESTED, queued}}},
        {"still above: nothing more", queued / 2, {{ORV_LTT_SLA_CONGESTED, queued}}},
        {"back below the limit", queued + 1, {{ORV_LTT_SLA_CONGESTED, queued}, {ORV_LTT_SLA_NONE, queued}}},
        {"still below: nothing more", queued + 1, {{ORV_LTT_SLA_CONGESTED, queued}, {ORV_LTT_SLA_NONE, queued}}},
    };
    uint8_t fill = 100;
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        a->L2W.TcpLink.QLimit = st.QLimit;
        Send(1, Udp(200, true, fill++)); // B's record reaches A's tunnel
        Run(1);
        EXPECT_EQ(queued, a->L2W.TcpLink.Out.NumOfPackets);
        EXPECT_EQ(st.Want, outQueue());
    }
}

// A stranger who knows both ends of a version 2 tunnel sends a SYN on its address and port pair,
// as if from the peer, to either end: the tunnel that is up stays up with its own sequence space
// (at most an ACK answers) and inner packets keep crossing. An end that really starts its tunnel
// again still gets it back: the old end's ACK draws its RST, and its next SYN gets through.
TEST_F(LttRoad, ASpoofedSynForAVersion2TunnelThatIsUpChangesNothing)
{
    ASSERT_TRUE(Establish());
    uint8_t fill = 1;
    auto crosses = [&](uint8_t From) {
        const size_t before = wire.Delivered[From ^ 1].size();
        Send(From, Udp(200, true, fill++));
        Run(1, 4);
        return wire.Delivered[From ^ 1].size() == before + 1;
    };
    for (uint8_t to : {1, 0}) {
        SCOPED_TRACE(to == 1 ? "to B, which took the tunnel" : "to A, which opened it");
        ORV_FLOW_TCP_EXT *t = ORV_ELttGetEstablishedTunnelFlowById(engine[to], kTid);
        ASSERT_NE(nullptr, t);
        const int32_t isnOut = t->L2W.TcpLink.Out.Isn, isnIn = t->W2L.Out.Isn;
        ORV_FLOW_KEY_I k{};
        k.SrcIp.V4 = to == 1 ? kIpA : kIpB;
        k.DstIp.V4 = to == 1 ? kIpB : kIpA;
        k.SrcPort = k.DstPort = kPort;
        k.Protocol = 6;
        QN_OPAQUE_PACKET *syn = _ORV_ELttCreateInternalSynPacket(engine[to], &k, 1400, ORV_LTT_SYN_FLAGS_NONE);
        ASSERT_NE(nullptr, syn);
        wire.Seen.clear();
        wire.InFlight.push_back({to, syn});
        Run(1, 3);
        ASSERT_EQ(t, ORV_ELttGetEstablishedTunnelFlowById(engine[to], kTid)) << "the same tunnel, still up";
        EXPECT_EQ(isnOut, t->L2W.TcpLink.Out.Isn);
        EXPECT_EQ(isnIn, t->W2L.Out.Isn);
        for (const std::vector<uint8_t> &w : wire.Seen)
            EXPECT_EQ(0, w[33] & 0x06) << "neither a SYN-ACK nor a RST answers it";
        EXPECT_LE(wire.Seen.size(), 1u);
        EXPECT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[to ^ 1], kTid));
        EXPECT_TRUE(crosses(0)) << "A to B still crosses";
        EXPECT_TRUE(crosses(1)) << "B to A still crosses";
    }
    // A really starts its tunnel again while B's old one is still up.
    ORV_EFlowForceDestroyFlow(ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid)->L2W.TcpLink.Flow);
    Run(1, 2);
    const ORV_FLOW_KEY k = Key(0);
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2));
    for (int i = 0; i < 100 && !(ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) &&
                                 ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid) && crosses(0));
         i++)
        Run(100);
    ASSERT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid));
    EXPECT_TRUE(crosses(0)) << "the restarted tunnel carries";
    EXPECT_TRUE(crosses(1));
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

// An inner TCP segment between host 192.168.1.10:40000 (behind A, or the client port given) and
// 192.168.2.20:80 (behind B).
std::vector<uint8_t> Tcp(bool FromA, uint32_t Seq, uint32_t Ack, uint8_t Flags, uint32_t Payload, uint8_t Fill,
                         uint16_t Client = 40000)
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
    const uint16_t sp = FromA ? Client : 80, dp = FromA ? 80 : Client;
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
    // A's host resets the connection: it ends and no longer counts among the tunnel's connections.
    ORV_FLOW_TCP_EXT *inner = InnerConnection(0);
    ASSERT_NE(nullptr, inner);
    EXPECT_TRUE(ORV_ListIsNodeLinked(&inner->LttD.ListNode));
    Send(0, Tcp(true, 4001, 5001, 0x14, 0, 0), true);
    Run(1, 2);
    ASSERT_EQ(inner, InnerConnection(0)) << "the ended connection lingers for its late segments";
    EXPECT_EQ(LINK_TERMINATED, inner->L2W.TcpLink.State);
    EXPECT_FALSE(ORV_ListIsNodeLinked(&inner->LttD.ListNode));
}

// The TCP segments an engine put toward its host (out of the tunnel's inner side): (flags, seq,
// payload length) of each.
struct HostSegment {
    uint8_t Flags;
    uint32_t Seq, Ack, Payload;
};
std::vector<HostSegment> HostSegments(const std::vector<std::vector<uint8_t>> &Delivered)
{
    std::vector<HostSegment> v;
    for (const auto &p : Delivered)
        if (p.size() >= 40 && p[9] == 6) {
            const uint32_t th = (p[32] >> 4) * 4u;
            v.push_back({p[33], Get32(&p[24]), Get32(&p[28]), static_cast<uint32_t>(p.size() - 20 - th)});
        }
    return v;
}

// The segments an engine put toward its host for one connection (by A's host's port).
std::vector<HostSegment> HostSegmentsOf(const std::vector<std::vector<uint8_t>> &Delivered, uint16_t Client)
{
    std::vector<std::vector<uint8_t>> mine;
    for (const auto &p : Delivered)
        if (p.size() >= 40 && p[9] == 6 && (Get16(&p[20]) == Client || Get16(&p[22]) == Client))
            mine.push_back(p);
    return HostSegments(mine);
}

// A connection between the two LAN hosts inside the tunnel, the test playing both hosts: A's
// host's port and each host's next sequence.
struct Hosts {
    uint16_t Client;
    uint32_t A = 1001, B = 5001;
};

// How a connection stands when its tunnel goes: everything acknowledged both ways (the client may
// have closed its side), or data (or the client's FIN) its engine took from its host and lost in
// the tunnel, from either side.
enum class Stand { Idle, HalfClosed, ClientData, ServerData, ClientFin };

class LttRoadAnew : public LttRoad {
protected:
    void Open(Hosts &C)
    {
        Send(0, Tcp(true, C.A - 1, 0, 0x02, 0, 0, C.Client), true);
        Run(1, 4);
        Send(1, Tcp(false, C.B - 1, C.A, 0x12, 0, 0, C.Client), true);
        Run(1, 4);
        Send(0, Tcp(true, C.A, C.B, 0x10, 0, 0, C.Client), true);
        Run(1, 4);
    }
    // A host sends (Len bytes with PSH, or a FIN); the other, when it gets it, acknowledges.
    void Say(Hosts &C, bool FromA, uint32_t Len, bool Fin = false)
    {
        uint32_t &seq = FromA ? C.A : C.B;
        const uint32_t at = seq;
        Send(FromA ? 0 : 1, Tcp(FromA, at, FromA ? C.B : C.A, Fin ? 0x11 : 0x18, Len, uint8_t(at), C.Client), true);
        seq += Len + (Fin ? 1 : 0);
        Run(1, 4);
        if (!wire.Cut)
            Send(FromA ? 1 : 0, Tcp(!FromA, FromA ? C.B : C.A, seq, 0x10, 0, 0, C.Client), true);
        Run(1, 4);
    }
    // The connection an engine carries for A's host's port, or null.
    ORV_FLOW_TCP_EXT *Inner(uint8_t Side, uint16_t Client)
    {
        const ORV_FLOW_MGR *m = engine[Side]->FlowMgr;
        for (uint32_t b = 0; b <= m->FlowHashMask; b++)
            for (const ORV_FLOW *f = m->FlowHashTable[b]; f; f = f->Next)
                if (f->Key.TunnelId == kTid && f->Ext && !static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)->Ltt &&
                    (f->Actions & ORV_FLOW_ACTION_ACC) && (f->Key.SrcPort == Client || f->Key.DstPort == Client))
                    return static_cast<ORV_FLOW_TCP_EXT *>(f->Ext);
        return nullptr;
    }
    // Brings a connection to its stand; where it ends up busy, which end holds the lost data.
    void Stage(Hosts &C, Stand S)
    {
        Open(C);
        Say(C, true, 300);  // a request
        Say(C, false, 700); // its answer
        if (S == Stand::HalfClosed)
            Say(C, true, 0, true);
        Run(1, 20);
        wire.Cut = S == Stand::ClientData || S == Stand::ServerData || S == Stand::ClientFin;
        if (S == Stand::ClientData)
            Say(C, true, 1000);
        if (S == Stand::ServerData)
            Say(C, false, 1000);
        if (S == Stand::ClientFin)
            Say(C, true, 0, true);
        wire.Cut = false;
    }
};

// A connection's engine tunnel goes and is made anew (its connection went down and up: both ends
// delete it, or end it with a reset, or one end does and the other hears it from its peer, or the
// tunnel is exported and made again from its export at both ends; then it is open again on the
// same ports and id). A connection inside it that lost nothing (everything acknowledged both ways,
// its client's side closed or not) goes on in the new tunnel: its hosts hear nothing of it, and
// its next segment reaches the far host at the sequence that host expects, either way. One whose
// engine had taken data from its host (told it had arrived) that went with the tunnel cannot go
// on: that end resets it toward its host at once, and the far end, which lost nothing itself, is
// told through the new tunnel and resets its own host; each host gets its reset at the sequence
// it waits for and nothing else, whichever side's data, or the client's FIN, was lost.
TEST_F(LttRoadAnew, AnIdleConnectionGoesOnInATunnelMadeAnewAndABusyOneIsResetAtBothHosts)
{
    enum class Anew { Deleted, EndedByReset, EndedByPeer, Exported };
    const struct {
        const char *Name;
        Anew How;
        bool V6;
    } hows[] = {
        {"deleted at both ends", Anew::Deleted, false},
        {"deleted at both ends, IPv6 tunnel", Anew::Deleted, true},
        {"ended with a reset at both ends", Anew::EndedByReset, false},
        {"ended with a reset by A, B hears it from its peer", Anew::EndedByPeer, false},
        {"exported, deleted and made again from its export at both ends", Anew::Exported, false},
    };
    const struct {
        const char *Name;
        Stand Idle, Busy;
        uint8_t BusyEnd; // the end that lost its host's data
    } pairs[] = {
        {"idle beside the client's data lost", Stand::Idle, Stand::ClientData, 0},
        {"half-closed beside the server's data lost", Stand::HalfClosed, Stand::ServerData, 1},
        {"idle beside the client's FIN lost", Stand::Idle, Stand::ClientFin, 0},
    };
    for (const auto &h : hows)
        for (const auto &pr : pairs) {
            SCOPED_TRACE(std::string(h.Name) + "; " + pr.Name);
            TearDown();
            wire.~Wire();
            new (&wire) Wire();
            SetUp();
            const TunnelEnds ends = {h.Name, h.V6, false};
            const ORV_FLOW_KEY k = Ends(ends);
            for (auto &c : wire.Cfg)
                c.second.IsMultiLtt = h.How == Anew::Exported;
            ASSERT_TRUE(Establish(k));
            Hosts idle{40000}, busy{40001};
            Stage(idle, pr.Idle);
            Stage(busy, pr.Busy);
            // What each host of the busy one has of the other: all but what was lost.
            const uint32_t gotAtB = busy.A - (pr.Busy == Stand::ClientData  ? 1000
                                              : pr.Busy == Stand::ClientFin ? 1
                                                                            : 0);
            const uint32_t gotAtA = busy.B - (pr.Busy == Stand::ServerData ? 1000 : 0);
            for (uint8_t side = 0; side < 2; side++) {
                ORV_FLOW_TCP_EXT *i = Inner(side, idle.Client), *b = Inner(side, busy.Client);
                ASSERT_NE(nullptr, i);
                ASSERT_NE(nullptr, b);
                EXPECT_FALSE(_ORV_ELttInnerHoldsUnacked(i)) << "everything acknowledged, end " << int(side);
                EXPECT_EQ(side == pr.BusyEnd, _ORV_ELttInnerHoldsUnacked(b) != FALSE) << "end " << int(side);
            }
            uint64_t resets[2], waits[2];
            for (uint8_t e = 0; e < 2; e++) {
                resets[e] = engine[e]->Statistics.Ltt.TunnelInnerResets;
                waits[e] = engine[e]->Statistics.Ltt.TunnelInnerWaits;
            }
            wire.Delivered.clear();
            // Down and up again.
            ORV_LTT_SRL srl[2];
            for (uint8_t e = 0; e < 2; e++) {
                if (h.How == Anew::Exported) {
                    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttSerialize(engine[e], kTid, &srl[e]));
                }
                if (h.How != Anew::EndedByPeer || e == 0)
                    ORV_EngineLttDestroy(engine[e], kTid,
                                         h.How == Anew::Deleted || h.How == Anew::Exported ? ORV_LTT_EOP_FORCE
                                                                                           : ORV_LTT_EOP_RESET);
            }
            Run(5, 4);
            for (uint8_t e = 0; e < 2; e++) {
                EXPECT_EQ(resets[e] + (e == pr.BusyEnd ? 1 : 0), engine[e]->Statistics.Ltt.TunnelInnerResets);
                EXPECT_EQ(waits[e] + (e == pr.BusyEnd ? 1 : 2), engine[e]->Statistics.Ltt.TunnelInnerWaits);
            }
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], idle.Client).empty())
                << "nothing to A's host of the idle one";
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], idle.Client).empty())
                << "nothing to B's host of the idle one";
            if (h.How == Anew::Exported) {
                for (uint8_t e = 0; e < 2; e++)
                    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttDeserialize(engine[e], &srl[e], nullptr));
            } else {
                ASSERT_TRUE(Establish(k)) << "the tunnel comes up anew";
            }
            Run(1, 40);
            // The busy one: each host is reset at the sequence it waits for, and gets nothing else.
            const std::vector<HostSegment> atA = HostSegmentsOf(wire.Delivered[0], busy.Client),
                                           atB = HostSegmentsOf(wire.Delivered[1], busy.Client);
            ASSERT_FALSE(atA.empty()) << "A's host of the busy one is reset";
            ASSERT_FALSE(atB.empty()) << "B's host of the busy one is reset";
            EXPECT_TRUE(atA[0].Flags & 0x04);
            EXPECT_EQ(gotAtA, atA[0].Seq) << "A's host";
            EXPECT_TRUE(atB[0].Flags & 0x04);
            EXPECT_EQ(gotAtB, atB[0].Seq) << "B's host";
            for (const auto &v : {atA, atB})
                for (const HostSegment &x : v)
                    EXPECT_TRUE(x.Flags & 0x04) << "only resets";
            for (uint8_t e = 0; e < 2; e++) {
                ORV_FLOW_TCP_EXT *i = Inner(e, idle.Client);
                ASSERT_NE(nullptr, i);
                EXPECT_TRUE(ORV_ListIsNodeLinked(&i->LttD.ListNode)) << "among the new tunnel's connections";
            }
            // The idle one goes on: its next segment reaches the far host where it waits, and the
            // answer comes back, no reset to either host.
            wire.Delivered.clear();
            const bool fromA = pr.Idle != Stand::HalfClosed;
            const uint32_t at = fromA ? idle.A : idle.B;
            Say(idle, fromA, 200);
            const std::vector<HostSegment> far = HostSegmentsOf(wire.Delivered[fromA ? 1 : 0], idle.Client);
            ASSERT_EQ(1u, far.size()) << "the idle one's segment crossed once";
            EXPECT_EQ(at, far[0].Seq);
            EXPECT_EQ(200u, far[0].Payload);
            EXPECT_FALSE(far[0].Flags & 0x04);
            // The answer comes back (the server's FIN to the client that closed its side).
            wire.Delivered.clear();
            const uint32_t back = fromA ? idle.B : idle.A;
            if (fromA)
                Say(idle, false, 100);
            else
                Say(idle, false, 0, true);
            const std::vector<HostSegment> near = HostSegmentsOf(wire.Delivered[0], idle.Client);
            ASSERT_EQ(1u, near.size()) << "and the answer";
            EXPECT_EQ(fromA ? back : idle.B - 1, near[0].Seq);
            EXPECT_EQ(fromA ? 0x18 : 0x11, near[0].Flags & 0x1F);
            for (uint8_t e = 0; e < 2; e++) {
                EXPECT_EQ(resets[e] + (e == pr.BusyEnd ? 1 : 0), engine[e]->Statistics.Ltt.TunnelInnerResets);
                // Each end kept what it lost nothing of, the far end's busy one too until told.
                EXPECT_EQ(e == pr.BusyEnd ? 1u : 2u, engine[e]->Statistics.Ltt.TunnelInnerResumes) << "end " << int(e);
            }
            EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[0])->Waiting));
            EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[1])->Waiting));
            // The busy one's host that was reset sends on: it is reset again, and nothing of it
            // reaches the other host.
            wire.Delivered.clear();
            Send(0, Tcp(true, busy.A, 4000, 0x18, 500, 3, busy.Client), true);
            Run(1, 4);
            const std::vector<HostSegment> again = HostSegmentsOf(wire.Delivered[0], busy.Client);
            ASSERT_EQ(1u, again.size());
            EXPECT_TRUE(again[0].Flags & 0x04);
            EXPECT_EQ(4000u, again[0].Seq);
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], busy.Client).empty());
        }
}

// The busy connection's data that went with the tunnel ran to the very edge of the window the far
// end had given (the far host read nothing since), so the reset its engine sends through the tunnel
// made anew at the sequence it sent up to falls just outside the far end's window, which refuses
// it unanswered. The far end's connection, which lost nothing itself, goes on in the new tunnel and
// says where it stands there: the busy end answers with a reset at exactly that, and the far host
// is reset within a round trip; the idle connection beside it goes on untouched, either way round.
TEST_F(LttRoadAnew, AResetThatFallsAtTheEdgeOfTheFarWindowStillReachesTheFarHost)
{
    const struct {
        const char *Name;
        Stand Busy;
        uint8_t BusyEnd;
        bool AtEdge;
    } cases[] = {
        {"the server's data lost, its reset inside A's window", Stand::ServerData, 1, false},
        {"the server's data lost to the edge of A's window", Stand::ServerData, 1, true},
        {"the client's data lost, its reset inside B's window", Stand::ClientData, 0, false},
        {"the client's data lost to the edge of B's window", Stand::ClientData, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        wire.~Wire();
        new (&wire) Wire();
        SetUp();
        const ORV_FLOW_KEY k = Key(0);
        ASSERT_TRUE(Establish(k));
        Hosts idle{40000}, busy{40001};
        Stage(idle, Stand::Idle);
        Stage(busy, c.Busy);
        const uint8_t far = c.BusyEnd ^ 1;
        ORV_FLOW_TCP_EXT *sent = Inner(c.BusyEnd, busy.Client), *got = Inner(far, busy.Client);
        ASSERT_NE(nullptr, sent);
        ASSERT_NE(nullptr, got);
        const int32_t lost = int32_t(uint32_t(sent->W2L.Out.NextSendSeq) - uint32_t(got->L2W.TcpLink.In.NextRecvSeq));
        ASSERT_EQ(1000, lost) << "what went with the tunnel";
        if (c.AtEdge)
            got->W2L.Out.PrevAdvWin = static_cast<uint16_t>(uint32_t(lost) >> got->W2L.Out.WinScale);
        const uint32_t waitsAt = (c.BusyEnd == 1 ? busy.B : busy.A) - 1000; // what the far host waits for
        wire.Delivered.clear();
        for (uint8_t e = 0; e < 2; e++)
            ORV_EngineLttDestroy(engine[e], kTid, ORV_LTT_EOP_FORCE);
        Run(5, 4);
        ASSERT_TRUE(Establish(k)) << "the tunnel comes up anew";
        Run(1, 4);
        const std::vector<HostSegment> atFar = HostSegmentsOf(wire.Delivered[far], busy.Client);
        if (atFar.empty()) {
            ADD_FAILURE() << "the far host of the busy one is never reset";
            continue;
        }
        EXPECT_TRUE(atFar[0].Flags & 0x04);
        EXPECT_EQ(waitsAt, atFar[0].Seq);
        for (const HostSegment &x : atFar)
            EXPECT_TRUE(x.Flags & 0x04) << "only resets";
        EXPECT_FALSE(HostSegmentsOf(wire.Delivered[c.BusyEnd], busy.Client).empty()) << "and its own host";
        EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], idle.Client).empty()) << "nothing to A's host of the idle one";
        EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], idle.Client).empty()) << "nothing to B's host of the idle one";
        // The idle one goes on: a request and its answer cross, no reset.
        wire.Delivered.clear();
        const uint32_t at = idle.A, back = idle.B;
        Say(idle, true, 200);
        const std::vector<HostSegment> toB = HostSegmentsOf(wire.Delivered[1], idle.Client);
        wire.Delivered.clear();
        Say(idle, false, 100);
        const std::vector<HostSegment> toA = HostSegmentsOf(wire.Delivered[0], idle.Client);
        ASSERT_EQ(1u, toB.size());
        EXPECT_EQ(at, toB[0].Seq);
        EXPECT_EQ(200u, toB[0].Payload);
        ASSERT_EQ(1u, toA.size());
        EXPECT_EQ(back, toA[0].Seq);
        EXPECT_EQ(100u, toA[0].Payload);
        EXPECT_EQ(0x18, toA[0].Flags & 0x1F);
        EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[0])->Waiting));
        EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[1])->Waiting));
    }
}

// A connection's tunnel is deleted at both ends and nothing takes its place (its connection is
// gone for good, or stays down). The idle connection inside it waits for a tunnel made anew as
// long as the engine waits out a failed tunnel (lttFailWaitSec): meanwhile its hosts hear
// nothing and what they send is refused at the engine, never acknowledged (so nothing more is
// taken that could be lost); then both hosts are told it ended, each with a reset at the
// sequence it waits for, as are both hosts of a busy one (its host at the end that lost data at
// once, the other when the wait is over): neither end keeps what the other reset. A tunnel made
// anew after that carries nothing of them.
TEST_F(LttRoadAnew, WithoutATunnelMadeAnewTheWaitEndsWithBothHostsOfEachConnectionReset)
{
    const uint16_t savedWait = ORV_ECfg.LttMaxFailWaitSec;
    ORV_ECfg.LttMaxFailWaitSec = uint16_t(20);
    const ORV_FLOW_KEY k = Key(0);
    ASSERT_TRUE(Establish(k));
    Hosts idle{40000}, busy{40001};
    Stage(idle, Stand::Idle);
    Stage(busy, Stand::ClientData);
    const uint32_t busyAtB = busy.A - 1000;
    wire.Delivered.clear();
    for (ORV_ENGINE *e : engine)
        ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
    Run(5, 4);
    const auto only = [&](uint8_t Side, uint16_t Client) { return HostSegmentsOf(wire.Delivered[Side], Client); };
    ASSERT_EQ(1u, only(0, busy.Client).size()) << "A's host of the busy one is reset at once";
    EXPECT_TRUE(only(0, busy.Client)[0].Flags & 0x04);
    EXPECT_TRUE(only(1, busy.Client).empty());
    EXPECT_TRUE(only(0, idle.Client).empty());
    EXPECT_TRUE(only(1, idle.Client).empty());
    // Most of the wait: A's host of the idle one sends, and it is neither acknowledged nor carried.
    const uint64_t refused = engine[0]->Statistics.Ltt.NoTunnelDiscards;
    Send(0, Tcp(true, idle.A, idle.B, 0x18, 100, 9, idle.Client), true);
    for (int i = 0; i < 18; i++)
        Run(1000);
    EXPECT_GT(engine[0]->Statistics.Ltt.NoTunnelDiscards, refused);
    for (const HostSegment &x : only(0, idle.Client))
        EXPECT_NE(idle.A + 100, x.Ack) << "acknowledged to A's host with no tunnel to carry it";
    EXPECT_TRUE(only(1, idle.Client).empty());
    EXPECT_TRUE(only(1, busy.Client).empty()) << "B's host of the busy one is told only when the wait is over";
    ORV_FLOW_TCP_EXT *kept = Inner(1, idle.Client);
    ASSERT_NE(nullptr, kept);
    EXPECT_NE(LINK_TERMINATED, kept->L2W.TcpLink.State);
    // The wait is over: every host still holding one of them is reset where it waits.
    wire.Delivered.clear();
    for (int i = 0; i < 4; i++)
        Run(1000);
    const struct {
        uint8_t Side;
        uint16_t Client;
        uint32_t Seq;
    } want[] = {{0, idle.Client, idle.B}, {1, idle.Client, idle.A}, {1, busy.Client, busyAtB}};
    for (const auto &w : want) {
        SCOPED_TRACE(std::string(w.Side ? "B" : "A") + "'s host of port " + std::to_string(w.Client));
        const std::vector<HostSegment> v = only(w.Side, w.Client);
        ASSERT_EQ(1u, v.size());
        EXPECT_TRUE(v[0].Flags & 0x04);
        EXPECT_EQ(w.Seq, v[0].Seq);
    }
    EXPECT_TRUE(only(0, busy.Client).empty()) << "A's host of the busy one was told before";
    EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[0])->Waiting));
    EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[1])->Waiting));
    // A tunnel made anew now carries nothing of them: what a host still sends is answered with a
    // reset where it is.
    ASSERT_TRUE(Establish(k));
    wire.Delivered.clear();
    Send(0, Tcp(true, idle.A, idle.B, 0x18, 100, 9, idle.Client), true);
    Run(1, 10);
    ASSERT_EQ(1u, only(0, idle.Client).size());
    EXPECT_TRUE(only(0, idle.Client)[0].Flags & 0x04);
    EXPECT_TRUE(only(1, idle.Client).empty());
    ORV_ECfg.LttMaxFailWaitSec = savedWait;
}

// A tunnel in trouble is recreated by its connection's recovery at both ends: on its back port,
// the recreation bit of its id flipped. The idle connections inside it cannot move onto the new
// one (their keys hold the old id), but their hosts' segments, which now carry the new id, cross
// it as flows the engine never split, each at the sequence the far host expects. Once the fail
// wait is over the engine lets go of a kept split connection whose hosts went on so without a
// word (a reset from it would cut a session that goes on); one whose hosts sent nothing
// meanwhile is reset at both hosts, as any that waited in vain (its far end may have reset its
// own host).
TEST_F(LttRoadAnew, AnIdleConnectionGoesOnAsItsHostsOwnThroughATunnelRecreatedUnderAnotherId)
{
    const uint16_t savedWait = ORV_ECfg.LttMaxFailWaitSec;
    ORV_ECfg.LttMaxFailWaitSec = uint16_t(20);
    wire.BackPort = true;
    const ORV_FLOW_KEY k = Key(0);
    ASSERT_TRUE(Establish(k));
    Hosts idle{40000}, quiet{40002};
    Stage(idle, Stand::Idle);
    Stage(quiet, Stand::Idle);
    wire.Delivered.clear();
    for (ORV_ENGINE *e : engine)
        ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
    Run(5, 4);
    ORV_FLOW_KEY back = k;
    back.SrcPort = back.DstPort = kBackPort;
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &back, 0, ORV_LTT_TYPE_V2));
    for (int i = 0; i < 100 && !(ORV_ELttGetEstablishedTunnelFlowById(engine[0], kBackTid) &&
                                 ORV_ELttGetEstablishedTunnelFlowById(engine[1], kBackTid));
         i++)
        Run(20);
    ASSERT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kBackTid));
    ASSERT_NE(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[1], kBackTid));
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], idle.Client).empty()) << "A's host hears nothing of it";
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], idle.Client).empty()) << "B's host hears nothing of it";
    hostTid = kBackTid;
    const auto crosses = [&](bool FromA, uint32_t Len) {
        SCOPED_TRACE(FromA ? "from A's host" : "from B's host");
        wire.Delivered.clear();
        const uint32_t at = FromA ? idle.A : idle.B;
        Say(idle, FromA, Len);
        const std::vector<HostSegment> far = HostSegmentsOf(wire.Delivered[FromA ? 1 : 0], idle.Client);
        ASSERT_EQ(1u, far.size());
        EXPECT_EQ(at, far[0].Seq);
        EXPECT_EQ(Len, far[0].Payload);
        // What comes back is the far host's own acknowledgement of it.
        for (const HostSegment &x : HostSegmentsOf(wire.Delivered[FromA ? 0 : 1], idle.Client)) {
            EXPECT_FALSE(x.Flags & 0x04);
            EXPECT_EQ(at + Len, x.Ack);
        }
    };
    crosses(true, 200);
    crosses(false, 100);
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], quiet.Client).empty());
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], quiet.Client).empty());
    // The fail wait passes: nothing reaches either host of the one that went on, and its kept
    // connections are gone; both hosts of the quiet one are reset where they wait.
    wire.Delivered.clear();
    for (int i = 0; i < 22; i++)
        Run(1000);
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], idle.Client).empty());
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], idle.Client).empty());
    EXPECT_EQ(nullptr, Inner(0, idle.Client));
    EXPECT_EQ(nullptr, Inner(1, idle.Client));
    for (uint8_t side = 0; side < 2; side++) {
        const std::vector<HostSegment> v = HostSegmentsOf(wire.Delivered[side], quiet.Client);
        ASSERT_EQ(1u, v.size()) << "end " << int(side);
        EXPECT_TRUE(v[0].Flags & 0x04);
        EXPECT_EQ(side ? quiet.A : quiet.B, v[0].Seq);
    }
    EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[0])->Waiting));
    EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[1])->Waiting));
    crosses(true, 300);
    crosses(false, 50);
    ORV_ECfg.LttMaxFailWaitSec = savedWait;
}

// The controller deletes a connection and adds one under the same id with other tunnel addresses:
// a tunnel with the id of one that went, whose connections wait for it, comes up to another peer.
// An idle connection kept for its own peer goes on only in a tunnel to that peer: neither the
// tunnel to the other peer nor that tunnel's going and coming back takes it in, its hosts hear
// nothing meanwhile, and both are reset once its own fail wait is over, counted from when its
// own tunnel went (another's going later never lengthens it). The other peer's idle connection
// goes on in that peer's tunnel made anew.
TEST_F(LttRoadAnew, AKeptConnectionGoesOnOnlyInATunnelToItsOwnPeer)
{
    // The fail wait comes back however the test ends.
    struct Wait {
        uint16_t Saved = ORV_ECfg.LttMaxFailWaitSec;
        ~Wait() { ORV_ECfg.LttMaxFailWaitSec = Saved; }
    } saved;
    ORV_ECfg.LttMaxFailWaitSec = uint16_t(20);
    const ORV_FLOW_KEY first = Key(0);
    ORV_FLOW_KEY other = first;
    other.SrcIp.V4 = kIpA + 1;
    other.DstIp.V4 = 0x0a020002;
    // Whether the engine's tunnel with the id carries the connection of A's host's port.
    const auto carries = [&](uint8_t Side, uint16_t Client) {
        ORV_FLOW_TCP_EXT *t = ORV_ELttGetTunnelFlowById(engine[Side], kTid);
        ORV_FLOW_TCP_EXT *in = Inner(Side, Client);
        if (!t || !in)
            return false;
        const ORV_LIST *head = &QN_CONTAINER_OF(ORV_ELttOf(t), ORV_LTT_V2, Ltt)->InnerFlows;
        for (const ORV_LIST *n = head->Next; n != head; n = n->Next)
            if (n == &in->LttD.ListNode)
                return true;
        return false;
    };
    // The records of the connections waiting at an engine, each as the count of its connections.
    const auto records = [&](uint8_t Side) {
        std::vector<size_t> v;
        ORV_LIST *head = &ORV_ELttMgrOf(engine[Side])->Waiting;
        for (ORV_LIST *n = head->Next; n != head; n = n->Next) {
            const ORV_LIST *flows = &QN_CONTAINER_OF(n, ORV_LTT_WAIT, Node)->Flows;
            size_t c = 0;
            for (const ORV_LIST *m = flows->Next; m != flows; m = m->Next)
                c++;
            v.push_back(c);
        }
        return v;
    };
    ASSERT_TRUE(Establish(first));
    Hosts kept{40000}, theirs{40001}, kept2{40002};
    Stage(kept, Stand::Idle);
    Stage(kept2, Stand::Idle);
    uint64_t resumes[2];
    for (uint8_t e = 0; e < 2; e++)
        resumes[e] = engine[e]->Statistics.Ltt.TunnelInnerResumes;
    wire.Delivered.clear();
    for (ORV_ENGINE *e : engine)
        ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
    const uint64_t went = wire.Ms;
    Run(5, 4);
    EXPECT_EQ(std::vector<size_t>{2}, records(0)) << "one record for the connections of one going";
    EXPECT_EQ(std::vector<size_t>{2}, records(1));
    for (int i = 0; i < 6; i++)
        Run(1000);
    ASSERT_TRUE(Establish(other)) << "the id comes up to the other peer";
    Run(1, 40);
    for (uint8_t e = 0; e < 2; e++)
        EXPECT_FALSE(carries(e, kept.Client)) << "end " << int(e);
    // The kept one's host sends: refused, neither acknowledged nor carried to the other peer.
    const uint64_t refused = engine[0]->Statistics.Ltt.NoTunnelDiscards;
    Send(0, Tcp(true, kept.A, kept.B, 0x18, 100, 9, kept.Client), true);
    Run(1, 10);
    EXPECT_GT(engine[0]->Statistics.Ltt.NoTunnelDiscards, refused);
    for (const HostSegment &x : HostSegmentsOf(wire.Delivered[0], kept.Client))
        EXPECT_NE(kept.A + 100, x.Ack) << "acknowledged to A's host with no tunnel of its own";
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], kept.Client).empty()) << "carried to the other peer";
    Stage(theirs, Stand::Idle);
    ASSERT_TRUE(carries(0, theirs.Client));
    ASSERT_TRUE(carries(1, theirs.Client));
    wire.Delivered.clear();
    // The other peer's tunnel goes with its own idle connection, and comes back.
    for (ORV_ENGINE *e : engine)
        ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
    Run(5, 4);
    EXPECT_EQ((std::vector<size_t>{2, 1}), records(0)) << "each going and peer its own";
    EXPECT_EQ((std::vector<size_t>{2, 1}), records(1));
    for (int i = 0; i < 2; i++)
        Run(1000);
    ASSERT_TRUE(Establish(other)) << "the other peer's tunnel comes back";
    Run(1, 40);
    for (uint8_t e = 0; e < 2; e++) {
        SCOPED_TRACE("end " + std::to_string(e));
        EXPECT_FALSE(carries(e, kept.Client)) << "the kept one is not in a tunnel to another peer";
        EXPECT_FALSE(carries(e, kept2.Client));
        EXPECT_TRUE(carries(e, theirs.Client)) << "the other peer's one goes on in its tunnel";
        EXPECT_EQ(resumes[e] + 1, engine[e]->Statistics.Ltt.TunnelInnerResumes);
    }
    // Up to just before its own wait is over its hosts hear nothing; then each is reset where it
    // waits.
    while (wire.Ms + 1000 < went + 20000)
        Run(1000);
    for (const Hosts *c : {&kept, &kept2}) {
        EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], c->Client).empty());
        EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], c->Client).empty());
    }
    EXPECT_EQ(std::vector<size_t>{2}, records(0));
    EXPECT_EQ(std::vector<size_t>{2}, records(1));
    while (wire.Ms < went + 21000)
        Run(500);
    for (const Hosts *c : {&kept, &kept2})
        for (uint8_t side = 0; side < 2; side++) {
            SCOPED_TRACE(std::string(side ? "B's host of port " : "A's host of port ") + std::to_string(c->Client));
            const std::vector<HostSegment> v = HostSegmentsOf(wire.Delivered[side], c->Client);
            ASSERT_EQ(1u, v.size()) << "reset once its own wait is over";
            EXPECT_TRUE(v[0].Flags & 0x04);
            EXPECT_EQ(side ? c->A : c->B, v[0].Seq);
        }
    EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[0])->Waiting));
    EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[1])->Waiting));
    // The other peer's one goes on: its next segment reaches the far host where it waits.
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], theirs.Client).empty());
    EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], theirs.Client).empty());
    wire.Delivered.clear();
    const uint32_t at = theirs.A;
    Say(theirs, true, 200);
    const std::vector<HostSegment> far = HostSegmentsOf(wire.Delivered[1], theirs.Client);
    ASSERT_EQ(1u, far.size());
    EXPECT_EQ(at, far[0].Seq);
    EXPECT_EQ(200u, far[0].Payload);
}

// One end ends the tunnel with its FIN while its host's data waits for the tunnel's room (taken
// from the host and acknowledged to it, never handed over): the tunnel is no longer established,
// and the next segment that still crosses from the other end (the other host's data, or the other
// end's acknowledgement of the first of that data, which the other host has) finds that connection
// with nowhere to send what it holds. Its host is told with a reset at the sequence it waits for;
// before, the connection ended without a word and its host took its data for delivered. The other
// end lost nothing of its own host's in the second case and keeps the connection for a tunnel
// made anew: once the tunnel is, the other host is reset there too, where it waits, as for a
// connection reset when its tunnel went; before, it waited for good for the rest of the data. An
// idle connection beside it hears nothing and goes on in the new tunnel. Either end.
TEST_F(LttRoadAnew, AConnectionLeftWithNoTunnelForItsHostsDataResetsBothHosts)
{
    // The tunnel's queue limits come back however the test ends.
    struct Limits {
        uint16_t Min = ORV_ECfg.LttL2WTLinkLimitMin, Max = ORV_ECfg.LttL2WTLinkLimitMax;
        ~Limits()
        {
            ORV_ECfg.LttL2WTLinkLimitMin = Min;
            ORV_ECfg.LttL2WTLinkLimitMax = Max;
        }
    } saved;
    enum class Last { OthersData, OthersAck };
    const struct {
        const char *Name;
        Last What;
    } rows[] = {
        {"the other host's data crosses last", Last::OthersData},
        {"the other end's acknowledgement of the first of the data crosses last", Last::OthersAck},
    };
    for (const auto &row : rows)
        for (const uint8_t end : {uint8_t(0), uint8_t(1)}) {
            SCOPED_TRACE(std::string(row.Name) + (end ? "; B ends the tunnel" : "; A ends the tunnel"));
            TearDown();
            wire.~Wire();
            new (&wire) Wire();
            SetUp();
            ASSERT_TRUE(Establish());
            Hosts idle{40000}, busy{40001};
            Stage(idle, Stand::Idle);
            Stage(busy, Stand::Idle);
            // The ending end's tunnel holds four segments: its host's data fills it and waits
            // behind. Either what it sends is lost, or it crosses and the other end's answer is held
            // on the wire until the FIN is sent.
            ORV_FLOW_TCP_EXT *t = ORV_ELttGetEstablishedTunnelFlowById(engine[end], kTid);
            ASSERT_NE(nullptr, t);
            ORV_ECfg.LttL2WTLinkLimitMin = uint16_t(4);
            ORV_ECfg.LttL2WTLinkLimitMax = uint16_t(4);
            t->L2W.TcpLink.QLimit = 4;
            const bool fromA = end == 0;
            if (row.What == Last::OthersData) {
                if (end)
                    wire.CutBToA = true;
                else
                    wire.LoseFromA = [](const uint8_t *, size_t) { return true; };
            }
            uint32_t &seq = fromA ? busy.A : busy.B;
            uint32_t reached = seq; // what the other host has of it
            wire.Delivered.clear();
            for (int i = 0; i < 12; i++, seq += 1000)
                Send(end, Tcp(fromA, seq, fromA ? busy.B : busy.A, 0x18, 1000, uint8_t(i), busy.Client), true);
            uint32_t &other = fromA ? busy.B : busy.A;
            const uint32_t waits = other; // where the host waits for the other's bytes
            if (row.What == Last::OthersData) {
                Run(1, 2);
            } else {
                // What the ending end sends reaches the other host, which acknowledges it; what the
                // other end sends back is held on the wire.
                const auto data = [&] {
                    uint32_t n = 0;
                    for (const HostSegment &x : HostSegmentsOf(wire.Delivered[end ^ 1], busy.Client))
                        n += x.Payload;
                    return n;
                };
                std::deque<Segment> back;
                bool acked = false;
                for (int ms = 0, after = 0; ms < 200 && after < 20; ms++) {
                    while (!wire.InFlight.empty()) {
                        Segment s = wire.InFlight.front();
                        wire.InFlight.pop_front();
                        if (s.ToEngine == end) {
                            back.push_back(s);
                            continue;
                        }
                        ORV_TRANSIT tr{};
                        tr.InIfIndex = kTid + 128;
                        tr.OutIfIndex = wireOutIf;
                        tr.Actions = ORV_FLOW_ACTION_ACC;
                        s.Packet->Flags = ORV_TRANSIT_FLAG_W2L;
                        s.Packet->Tid = 0;
                        ORV_EngineProcessEvents(engine[s.ToEngine], s.Packet, &tr);
                    }
                    if (acked)
                        after++;
                    if (!acked && ms == 50) {
                        reached += data();
                        Send(end ^ 1, Tcp(!fromA, other, reached, 0x10, 0, 0, busy.Client), true);
                        acked = true;
                    }
                    wire.Ms += 1;
                    wire.Us += 1000;
                    for (ORV_ENGINE *e : engine)
                        ORV_EngineProcessEvents(e, nullptr, nullptr);
                }
                wire.InFlight.insert(wire.InFlight.end(), back.begin(), back.end());
                ASSERT_TRUE(acked) << "the other host has what the tunnel took";
                ASSERT_NE(0u, data()) << "what the full tunnel took crossed";
                ASSERT_EQ(data(), reached - (seq - 12000)) << "and nothing after the acknowledgement";
                ASSERT_FALSE(back.empty()) << "the other end answers";
            }
            ASSERT_TRUE(ORV_ELttIsTunnelFull(t));
            ORV_FLOW_TCP_EXT *in = Inner(end, busy.Client);
            ASSERT_NE(nullptr, in);
            ASSERT_NE(nullptr, in->W2L.Out.SendNext) << "the host's data waits for the tunnel";
            const std::vector<HostSegment> acks = HostSegmentsOf(wire.Delivered[end], busy.Client);
            ASSERT_FALSE(acks.empty());
            EXPECT_EQ(seq, acks.back().Ack) << "all of it acknowledged to its host";
            wire.Delivered.clear();
            if (row.What == Last::OthersData) {
                // The other host's segment is on its way when the end sends its FIN, and arrives
                // before anything else happens there.
                Send(end ^ 1, Tcp(!fromA, other, reached, 0x18, 100, 7, busy.Client), true);
                other += 100;
                for (int i = 0; i < 5 && wire.InFlight.empty(); i++) {
                    wire.Ms += 1;
                    wire.Us += 1000;
                    ORV_EngineProcessEvents(engine[end ^ 1], nullptr, nullptr);
                }
                ASSERT_FALSE(wire.InFlight.empty());
            }
            ORV_EngineLttDestroy(engine[end], kTid, ORV_LTT_EOP_NORMAL);
            ASSERT_EQ(nullptr, ORV_ELttGetEstablishedTunnelFlowById(engine[end], kTid));
            Run(1);
            const std::vector<HostSegment> got = HostSegmentsOf(wire.Delivered[end], busy.Client);
            if (got.empty()) {
                ADD_FAILURE() << "the host whose data was taken is told nothing";
                continue;
            }
            EXPECT_TRUE(got[0].Flags & 0x04);
            EXPECT_EQ(waits, got[0].Seq) << "at the sequence it waits for";
            for (const HostSegment &x : got)
                EXPECT_TRUE(x.Flags & 0x04) << "only resets";
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], idle.Client).empty())
                << "nothing to A's host of the idle one";
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], idle.Client).empty())
                << "nothing to B's host of the idle one";
            ORV_FLOW_TCP_EXT *kept = Inner(end, idle.Client);
            ASSERT_NE(nullptr, kept);
            EXPECT_NE(LINK_TERMINATED, kept->L2W.TcpLink.State) << "the idle one is kept";
            // The connection goes down and up: the tunnel is deleted at both ends and made anew.
            wire.LoseFromA = nullptr;
            wire.CutBToA = false;
            ORV_ECfg.LttL2WTLinkLimitMin = saved.Min;
            ORV_ECfg.LttL2WTLinkLimitMax = saved.Max;
            for (ORV_ENGINE *e : engine)
                ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
            Run(5, 4);
            ASSERT_TRUE(Establish()) << "the tunnel comes up anew";
            Run(1, 40);
            // What the other host hears of it after its own data's acknowledgement: a reset where
            // it waits, nothing more of the data.
            const std::vector<HostSegment> far = HostSegmentsOf(wire.Delivered[end ^ 1], busy.Client);
            const auto rst = std::find_if(far.begin(), far.end(), [](const HostSegment &x) { return x.Flags & 0x04; });
            if (rst == far.end()) {
                ADD_FAILURE() << "the other host is told nothing";
            } else {
                EXPECT_EQ(reached, rst->Seq) << "where it waits";
                for (auto x = rst; x != far.end(); ++x)
                    EXPECT_TRUE(x->Flags & 0x04) << "only resets";
            }
            for (const HostSegment &x : far)
                EXPECT_EQ(0u, x.Payload) << "nothing more of the data";
            for (const HostSegment &x : HostSegmentsOf(wire.Delivered[end], busy.Client))
                EXPECT_TRUE(x.Flags & 0x04) << "only resets";
            EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[0])->Waiting));
            EXPECT_TRUE(ORV_ListIsEmpty(&ORV_ELttMgrOf(engine[1])->Waiting));
            // The idle one heard nothing and goes on in the new tunnel.
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[0], idle.Client).empty());
            EXPECT_TRUE(HostSegmentsOf(wire.Delivered[1], idle.Client).empty());
            wire.Delivered.clear();
            const uint32_t at = idle.A;
            Say(idle, true, 200);
            const std::vector<HostSegment> crossed = HostSegmentsOf(wire.Delivered[1], idle.Client);
            ASSERT_EQ(1u, crossed.size()) << "the idle one's segment crossed once";
            EXPECT_EQ(at, crossed[0].Seq);
            EXPECT_EQ(200u, crossed[0].Payload);
            for (const HostSegment &x : HostSegmentsOf(wire.Delivered[0], idle.Client))
                EXPECT_FALSE(x.Flags & 0x04);
        }
}

// With path-MTU discovery the tunnel follows the unit its connection allows: unchanged while the
// connection's unit is the one the tunnel was made with, smaller as soon as that shrinks.
TEST_F(LttRoad, TheTunnelsSegmentsFollowTheUnitOfItsConnection)
{
    for (ORV_ENGINE *e : engine)
        ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuCreate(e->FlowMgr->FlowHashMask >> 5, e));
    ASSERT_TRUE(Establish());
    ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    ASSERT_NE(nullptr, a);
    const uint16_t made = a->L2W.TcpLink.Mss;
    Send(0, Udp(500, true, 1));
    Run(1, 4);
    EXPECT_EQ(made, a->L2W.TcpLink.Mss);
    wire.Cfg[0].Mtu = 1200;
    Send(0, Udp(500, true, 2));
    Run(1, 4);
    EXPECT_LE(a->L2W.TcpLink.Mss, made - 192) << "200 bytes less unit, the option's room aside";
    EXPECT_GE(a->L2W.TcpLink.Mss, made - 200);
    EXPECT_EQ(2u, wire.Delivered[1].size());
}

// The tunnel's unit shrinks while a segment it carries for a connection is still unanswered: the
// connection handed its data to the tunnel and keeps no copy to send again, so the tunnel resends
// what it carries cut to its new unit; nothing is refused as too big and B's host gets the data
// once.
TEST_F(LttRoad, AShrunkenTunnelResendsTheConnectionsDataCutToFit)
{
    for (ORV_ENGINE *e : engine)
        ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuCreate(e->FlowMgr->FlowHashMask >> 5, e)) << "path-MTU discovery runs";
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    wire.Delivered.clear();
    // 1000 bytes go; what B's engine answers is lost for a while, so A's tunnel sends them again.
    wire.CutBToA = true;
    const std::vector<uint8_t> seg = Tcp(true, 1001, 5001, 0x18, 1000, 7);
    Send(0, seg, true);
    Run(1, 4);
    ASSERT_FALSE(wire.Delivered[1].empty());
    Send(1, Tcp(false, 5001, 2001, 0x10, 0, 0), true); // B's host has it all
    ORV_FLOW_TCP_EXT *inner = InnerConnection(0);
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(0u, inner->W2L.Out.NumOfPackets) << "the connection keeps nothing the tunnel took";
    ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    ASSERT_NE(nullptr, a);
    // The connection's unit shrinks: the tunnel takes it at its next time-out, a segment of at most
    // 600 bytes.
    wire.Cfg[0].Mtu = 600 - 16;
    const size_t seen = wire.Seen.size();
    // The tunnel's first retransmission time-out comes within seconds.
    Run(100, 150);
    wire.CutBToA = false;
    Run(100, 10);
    EXPECT_EQ(0u, engine[0]->Statistics.Ltt.TunnelMtuDiscards) << "nothing was refused as too big";
    uint32_t resent = 0, oversized = 0;
    for (size_t i = seen; i < wire.Seen.size(); i++) {
        const std::vector<uint8_t> &w = wire.Seen[i];
        const uint32_t data = 20u + (w[32] >> 4) * 4u;
        if (Get16(&w[12]) != (kIpA >> 16) || w.size() <= data)
            continue;
        resent += static_cast<uint32_t>(w.size() - data);
        if (w.size() - data > 600)
            oversized++;
    }
    EXPECT_GE(resent, 1000u) << "the data was sent again";
    EXPECT_EQ(0u, oversized) << "every segment sent again fits the new unit";
    std::vector<uint8_t> got;
    for (const auto &p : wire.Delivered[1])
        if (p.size() > 40u && p[9] == 6)
            got.insert(got.end(), p.begin() + 20 + (p[32] >> 4) * 4u, p.end());
    EXPECT_TRUE(std::vector<uint8_t>(seg.begin() + 40, seg.end()) == got) << "B's host got the data once";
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

// Losses on the tunnel's path are the tunnel's to repair: the connection inside it hands its data
// over once, never sends it again for a loss or a silence of the path, and keeps its window; B's
// host gets every byte in order.
TEST_F(LttRoad, AConnectionInsideTheTunnelLeavesLossesToTheTunnel)
{
    struct Case {
        const char *Name;
        std::function<bool(uint32_t)> Lose; // by the order of A's segments with data on the wire
        uint32_t SilentFromMs, SilentMs;    // B's answers lost for a while
    } cases[] = {
        {"one segment in ten lost once", [](uint32_t i) { return i % 10 == 5; }, 0, 0},
        {"six segments lost in a row", [](uint32_t i) { return i >= 10 && i < 16; }, 0, 0},
        {"B's answers lost for longer than the connection's time-out", [](uint32_t) { return false; }, 5, 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        wire.~Wire();
        new (&wire) Wire();
        SetUp();
        ASSERT_TRUE(Establish());
        Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
        Run(1, 4);
        Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
        Run(1, 4);
        Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
        Run(1, 4);
        wire.Delivered.clear();
        ORV_FLOW_TCP_EXT *inner = InnerConnection(0);
        ASSERT_NE(nullptr, inner);
        const uint32_t cwnd = inner->W2L.Cst.CWnd;
        uint32_t least = cwnd;
        // What A puts on the wire for the first time (by the tunnel's own sequence numbers).
        uint32_t dataSegs = 0, fresh = 0;
        bool haveTop = false;
        uint32_t top = 0;
        wire.LoseFromA = [&](const uint8_t *Ip, size_t Len) {
            const uint32_t data = 20u + (Ip[32] >> 4) * 4u;
            if (Len <= data)
                return false;
            const uint32_t seq = uint32_t(Ip[24]) << 24 | uint32_t(Ip[25]) << 16 | uint32_t(Ip[26]) << 8 | Ip[27];
            const uint32_t end = seq + static_cast<uint32_t>(Len - data);
            if (!haveTop || static_cast<int32_t>(end - top) > 0) {
                fresh += haveTop && static_cast<int32_t>(seq - top) < 0 ? end - top : end - seq;
                top = end;
                haveTop = true;
            }
            return c.Lose(dataSegs++);
        };
        const uint32_t segs = 60;
        std::vector<uint8_t> sent;
        std::map<uint32_t, std::vector<uint8_t>> bySeq;
        uint32_t acked = 1001, next = 0;
        for (uint32_t ms = 0; ms < 60000 && acked < 1001 + segs * 1000; ms++) {
            wire.CutBToA = c.SilentMs && ms >= c.SilentFromMs && ms < c.SilentFromMs + c.SilentMs;
            for (int k = 0; k < 3 && next < segs; k++, next++) {
                const std::vector<uint8_t> seg =
                    Tcp(true, 1001 + next * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(next));
                sent.insert(sent.end(), seg.begin() + 40, seg.end());
                Send(0, seg, true);
            }
            Run(1);
            for (const auto &p : wire.Delivered[1])
                if (p.size() > 40u && p[9] == 6) {
                    const uint32_t seq = uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27];
                    const size_t off = 20 + (p[32] >> 4) * 4u;
                    if (p.size() > off)
                        bySeq[seq] = std::vector<uint8_t>(p.begin() + off, p.end());
                }
            wire.Delivered[1].clear();
            const uint32_t was = acked;
            while (bySeq.count(acked))
                acked += static_cast<uint32_t>(bySeq[acked].size());
            if (acked != was)
                Send(1, Tcp(false, 5001, acked, 0x10, 0, 0), true);
            least = std::min(least, inner->W2L.Cst.CWnd);
        }
        EXPECT_EQ(cwnd, least) << "the connection's window never shrank";
        std::vector<uint8_t> got;
        for (const auto &kv : bySeq)
            got.insert(got.end(), kv.second.begin(), kv.second.end());
        EXPECT_TRUE(sent == got) << "every byte, in order";
        EXPECT_EQ(0u, inner->W2L.Out.NumOfPackets);
        EXPECT_EQ(0u, inner->W2L.RtoBackOffCnt);
        // Each segment crossed as one record (its 40 header bytes, 8 of record) and a few small
        // records of the connection's own: none of its data went into the tunnel twice.
        EXPECT_LE(fresh, segs * (1000u + 40u + 8u) + 20u * 48u);
        EXPECT_GE(fresh, segs * (1000u + 40u + 8u));
        wire.LoseFromA = nullptr;
    }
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
        // Created after a delete the peer never heard of, the tunnel first ends the peer's old one
        // (the peer's answer to its SYN draws its RST) and comes up with the SYN after.
        for (int i = 0; i < 20 && r.WantTunnel && !ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid); i++)
            Run(300);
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
        bool Fed;      // the tunnel's users keep sending while the peer is silent
    } rows[] = {{"the only tunnel of its connection", false, false, false},
                {"one of several", true, true, false},
                {"one of several, its users sending on", true, true, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Cfg[0].IsMultiLtt = wire.Cfg[1].IsMultiLtt = r.Multi;
        ASSERT_TRUE(Establish());
        wire.Events[0].clear();
        wire.Cut = true;
        Send(0, Udp(500, true, 9));
        bool noRsp = false;
        for (int ms = 0; ms < 900000 && !noRsp; ms += 100) {
            if (r.Fed && ms < 120000)
                for (int i = 0; i < 5; i++)
                    Send(0, Udp(1000, true, 9));
            Run(100);
            for (const ORV_LTT_INFO &i : wire.Events[0])
                noRsp = noRsp || i.Status == ORV_LTT_STATUS_N_NO_RSP;
        }
        EXPECT_TRUE(noRsp);
        int slaRto = 0;
        for (const ORV_LTT_INFO &i : wire.Events[0])
            slaRto += i.Status == ORV_LTT_STATUS_N_SLA && i.SlaEvents == ORV_LTT_SLA_RTO;
        EXPECT_EQ(1, slaRto) << "the third time-out in a row is reported once";
        Run(100, 5);
        EXPECT_EQ(r.WantKept, ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid) != nullptr);
        wire.Cut = false;
        if (r.WantKept) {
            // The peer answers again: the tunnel's next retransmission is acknowledged.
            bool recovered = false;
            for (int ms = 0; ms < 300000 && !recovered; ms += 100) {
                Run(100);
                for (const ORV_LTT_INFO &i : wire.Events[0])
                    recovered = recovered || i.Status == ORV_LTT_STATUS_N_RECOVERED;
            }
            EXPECT_TRUE(recovered);
            const ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
            ASSERT_NE(nullptr, a);
            EXPECT_EQ(0, a->LttD.IsNoResponse);
        }
        for (ORV_ENGINE *e : engine)
            ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
        Run(1, 3);
    }
}

// A tunnel whose peer keeps its window closed while the engine probes it is reported once as a long
// zero window after 5 s, and once as recovered when the window opens; a shorter closure is not.
TEST_F(LttRoad, APeerWindowClosedLongIsReportedOnceAndItsReopeningToo)
{
    struct Row {
        const char *Name;
        int ClosedMs;
        bool WantLong0Win;
    } rows[] = {{"closed 2 s", 2000, false}, {"closed 9 s", 9000, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Cfg[0].IsMultiLtt = wire.Cfg[1].IsMultiLtt = true;
        ASSERT_TRUE(Establish());
        wire.Events[0].clear();
        wire.ClosedBToA = true;
        // The first record's acknowledgement closes the window; the others wait behind it. B's own
        // records keep coming, each announcing the closed window, then one the open window.
        Send(0, Udp(1200, true, 9));
        Run(100, 2);
        for (int i = 0; i < 9; i++)
            Send(0, Udp(1200, true, 9));
        for (int ms = 0; ms < r.ClosedMs; ms += 500) {
            Send(1, Udp(300, true, 7));
            Run(100, 5);
        }
        EXPECT_EQ(1u, wire.Delivered[1].size()) << "nothing crosses a closed window";
        wire.ClosedBToA = false;
        Send(1, Udp(300, true, 7));
        Run(100, 100);
        int long0 = 0, opened = 0;
        for (const ORV_LTT_INFO &i : wire.Events[0]) {
            long0 += i.Status == ORV_LTT_STATUS_N_LONG_0WIN;
            opened += i.Status == ORV_LTT_STATUS_N_0WIN_RECOVERED;
        }
        EXPECT_EQ(r.WantLong0Win ? 1 : 0, long0);
        EXPECT_EQ(r.WantLong0Win ? 1 : 0, opened);
        const ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
        ASSERT_NE(nullptr, a) << "one of several tunnels keeps probing, never reset";
        EXPECT_EQ(0, a->LttD.IsLong0Win);
        EXPECT_EQ(10u, wire.Delivered[1].size()) << "everything crosses once the window opens";
        for (ORV_ENGINE *e : engine)
            ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
        Run(1, 3);
        wire.Delivered.clear();
    }
}

// The data segments of a tunnel with the delay option: the option says how long the data has
// been in the tunnel (plus half the tunnel's smoothed RTT), so a segment sent again says more.
TEST_F(LttRoad, TunnelSegmentsSayHowLongTheirDataHasBeenInTheTunnel)
{
    ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags | ORV_ETCP_FLAG_LTT_DELAY_OPT;
    ASSERT_TRUE(Establish());
    Run(5, 4);
    const ORV_FLOW_TCP_EXT *a = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    ASSERT_NE(nullptr, a);
    // The delay a data segment on the wire carries, or -1 when it has no delay option.
    auto delayOf = [](const std::vector<uint8_t> &Seg) -> int {
        const uint8_t *tcp = Seg.data() + 20;
        if ((tcp[12] >> 4) * 4 != 28 || tcp[20] != 254 || tcp[21] != 6 || tcp[22] != 0x4F || tcp[23] != 0x56 ||
            tcp[26] || tcp[27])
            return -1;
        return Get16(tcp + 24);
    };
    auto halfRtt = [&] { return a->L2W.TcpLink.SRtt > 0 ? a->L2W.TcpLink.SRtt / 2 : 0; };

    struct Row {
        const char *Name;
        uint32_t LostForMs; // the first copy is lost; the copy sent again is looked at
    } rows[] = {{"sent at once", 0}, {"sent again after a loss", 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        const size_t seen = wire.Seen.size();
        const uint64_t entered = wire.Ms;
        Send(0, Udp(300, false, 3));
        ASSERT_EQ(seen + 1, wire.Seen.size());
        const int first = delayOf(wire.Seen.back());
        EXPECT_EQ(halfRtt(), first) << "no time in the tunnel yet";
        if (!r.LostForMs) {
            Run(1, 3);
            continue;
        }
        // The copy on the wire is lost; the tunnel's retransmission comes later and says so.
        ASSERT_FALSE(wire.InFlight.empty());
        QN_OpaquePacketDestory(wire.InFlight.back().Packet);
        wire.InFlight.pop_back();
        int again = -1;
        for (int i = 0; i < 400 && again < 0; i++) {
            const size_t before = wire.Seen.size();
            Run(10);
            for (size_t j = before; j < wire.Seen.size(); j++)
                if (wire.Seen[j].size() == 20 + 28 + 8 + 300u && delayOf(wire.Seen[j]) >= 0)
                    again = delayOf(wire.Seen[j]);
        }
        ASSERT_GE(again, 0) << "the lost segment was sent again";
        EXPECT_EQ(int(wire.Ms - entered) + halfRtt(), again);
        EXPECT_GT(again, first);
        Run(1, 3);
    }
    // Every record that crossed the wire carried the option (a one-byte loss probe is no record).
    for (const std::vector<uint8_t> &w : wire.Seen) {
        if (w.size() > 20u + ((w[32] >> 4) * 4u) + 1u) {
            EXPECT_GE(delayOf(w), 0);
        }
    }
}

// Data behind a lost tunnel segment: a tunnel without a delay limit hands it on at once, one with
// a limit once the data has waited that long, and a real-time skip-ACK tunnel gives up on the
// hole then (the lost data is acknowledged as skipped and never delivered). Whatever was handed
// on early is not handed on again when the hole is filled.
TEST_F(LttRoad, DataBehindALostSegmentLeavesTheTunnelAsItsDelayLimitAllows)
{
    struct Row {
        const char *Name;
        uint16_t MaxDelayMS;
        bool SkipAck;
        int EarliestMs, LatestMs; // when the data behind the hole is out, after it arrived
        bool LostDelivered;       // the lost datagram arrives too (sent again)
    } rows[] = {
        {"no delay limit: as soon as the held-back segment is filed", 0, false, 1, 70, true},
        {"a 50 ms limit: held that long", 50, false, 50, 130, true},
        {"a real-time skip-ACK tunnel: the hole is skipped", 50, true, 50, 130, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Delivered.clear();
        wire.Seen.clear();
        wire.Cfg[0].MaxDelayMS = wire.Cfg[1].MaxDelayMS = r.MaxDelayMS;
        wire.Cfg[0].IsSkipAck = wire.Cfg[1].IsSkipAck = r.SkipAck;
        ASSERT_TRUE(Establish());
        Run(5, 4);
        auto count = [&](uint8_t Fill) {
            int n = 0;
            for (const auto &d : wire.Delivered[1])
                n += d[4] == Fill;
            return n;
        };
        // The first datagram's segment is lost on the wire (and so is every copy sent again while
        // the hole is watched); the second one arrives.
        wire.KeepOnlyFill = 0x22;
        Send(0, Udp(300, false, 0x11));
        Send(0, Udp(300, false, 0x22));
        Run(0);
        int outAfter = count(0x22) ? 0 : -1;
        for (int ms = 1; ms <= 400 && outAfter < 0; ms++) {
            Run(1);
            if (count(0x22))
                outAfter = ms;
        }
        EXPECT_GE(outAfter, r.EarliestMs);
        EXPECT_LE(outAfter, r.LatestMs);
        EXPECT_EQ(0, count(0x11)) << "the lost datagram cannot have arrived yet";
        // B's acknowledgements without data that say PSH: only over skipped data.
        int skipAcks = 0;
        for (const std::vector<uint8_t> &w : wire.Seen)
            skipAcks += Get16(&w[12]) == (kIpB >> 16) && Get16(&w[14]) == (kIpB & 0xFFFF) &&
                        w.size() == 20u + (w[32] >> 4) * 4u && w[33] == 0x18;
        EXPECT_EQ(r.SkipAck, skipAcks > 0);
        // Time for the sender to try again; then the stream goes on.
        wire.KeepOnlyFill = -1;
        Run(50, 100);
        Send(0, Udp(300, false, 0x33));
        Run(5, 10);
        EXPECT_EQ(r.LostDelivered ? 1 : 0, count(0x11));
        EXPECT_EQ(1, count(0x22)) << "handed on once only";
        EXPECT_EQ(1, count(0x33)) << "the stream goes on after the hole";
        const ORV_FLOW_TCP_EXT *b = ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(nullptr, b->W2L.In.Recv) << "nothing left held";
        for (ORV_ENGINE *e : engine)
            ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
        Run(1, 3);
    }
}

// ---- version 1: UDP between the same two hosts, carried over the engines' own tunnel ----

// A UDP datagram of Total bytes (IP header included) between the LAN hosts of the two sides, from
// Side's host, ports as given; IPv6 when V6. The payload counts up from Fill.
std::vector<uint8_t> HostUdp(uint8_t Side, bool V6, uint32_t Total, uint16_t SrcPort, uint16_t DstPort, uint8_t Fill)
{
    const uint32_t l3h = V6 ? 40 : 20;
    std::vector<uint8_t> v(Total);
    const uint8_t a4[4] = {192, 168, 1, 10}, b4[4] = {192, 168, 2, 20};
    uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1}, b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2};
    a6[15] = 10;
    b6[15] = 20;
    if (V6) {
        v[0] = 0x60;
        v[4] = static_cast<uint8_t>((Total - 40) >> 8);
        v[5] = static_cast<uint8_t>(Total - 40);
        v[6] = 17;
        v[7] = 64;
        memcpy(&v[8], Side == 0 ? a6 : b6, 16);
        memcpy(&v[24], Side == 0 ? b6 : a6, 16);
    } else {
        v[0] = 0x45;
        v[2] = static_cast<uint8_t>(Total >> 8);
        v[3] = static_cast<uint8_t>(Total);
        v[8] = 64;
        v[9] = 17;
        memcpy(&v[12], Side == 0 ? a4 : b4, 4);
        memcpy(&v[16], Side == 0 ? b4 : a4, 4);
    }
    uint8_t *u = &v[l3h];
    u[0] = static_cast<uint8_t>(SrcPort >> 8);
    u[1] = static_cast<uint8_t>(SrcPort);
    u[2] = static_cast<uint8_t>(DstPort >> 8);
    u[3] = static_cast<uint8_t>(DstPort);
    u[4] = static_cast<uint8_t>((Total - l3h) >> 8);
    u[5] = static_cast<uint8_t>(Total - l3h);
    for (uint32_t i = l3h + 8; i < Total; i++)
        v[i] = static_cast<uint8_t>(Fill + i);
    return v;
}

class LttV1Road : public LttRoad {
protected:
    void SetUp() override
    {
        LttRoad::SetUp();
        ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags | ORV_ETCP_FLAG_LTT_V1;
        wireOutIf = kTid;
    }
    // A datagram from Side's LAN host, as the datagram path hands it to the engine: toward the
    // wire, asking for a version 1 tunnel when Transparent.
    void SendHost(uint8_t Side, const std::vector<uint8_t> &Ip, bool Transparent)
    {
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size()) + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.Data = e.Buf + 128;
        memcpy(e.Data, Ip.data(), Ip.size());
        e.DataLen = static_cast<uint16_t>(Ip.size());
        e.Tail = e.Data + Ip.size();
        e.L4Offset = static_cast<uint16_t>(128 + ((Ip[0] >> 4) == 6 ? 40 : (Ip[0] & 0x0F) * 4));
        p->L2Len = static_cast<uint16_t>(Ip.size());
        p->Flags = ORV_TRANSIT_FLAG_L2W;
        p->CtxType = 1;
        ORV_TRANSIT t{};
        t.InIfIndex = kTid;
        t.OutIfIndex = kTid + 128;
        t.Actions = Transparent ? ORV_FLOW_ACTION_LTT_V1 : 0;
        ORV_EngineProcessEvents(engine[Side], p, &t);
    }
    // The datagrams Side's LAN host has received.
    std::vector<std::vector<uint8_t>> &Got(uint8_t Side) { return wire.Delivered[Side]; }
    // Side's version 1 tunnel between the two hosts on the tunnel port, or null.
    ORV_FLOW_TCP_EXT *TunnelV1(uint8_t Side)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = Side == 0 ? kHostA : kHostB;
        k.DstIp.V4 = Side == 0 ? kHostB : kHostA;
        k.SrcPort = k.DstPort = ORV_ECfg.LttPort;
        k.Protocol = 6;
        ORV_FLOW *f = ORV_EFlowFindFlowByKey(engine[Side]->FlowMgr, &k, FALSE);
        return f && f->IsV1Tunnel ? ORV_ELttExtOf(f) : nullptr;
    }
    // A version 1 SYN from the other side's host, source port SrcPort, to Side's host on the tunnel
    // port (or DstPort), put on the wire toward Side as a stranger would.
    void SpoofSyn(uint8_t Side, uint16_t SrcPort, uint16_t DstPort = 0)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = Side == 0 ? kHostB : kHostA;
        k.DstIp.V4 = Side == 0 ? kHostA : kHostB;
        k.SrcPort = SrcPort;
        k.DstPort = DstPort ? DstPort : uint16_t(ORV_ECfg.LttPort);
        k.Protocol = 6;
        QN_OPAQUE_PACKET *p = _ORV_ELttCreateInternalSynPacket(engine[Side], &k, 1400, ORV_LTT_SYN_FLAGS_V1);
        ASSERT_NE(nullptr, p);
        wire.InFlight.push_back({Side, p});
    }
    static constexpr uint32_t kHostA = 0xC0A8010A, kHostB = 0xC0A80214;
};

uint16_t UdpPort(const std::vector<uint8_t> &Ip, int Which)
{
    const uint32_t l3h = (Ip[0] >> 4) == 6 ? 40 : (Ip[0] & 0x0F) * 4u;
    return Get16(&Ip[l3h + 2 * Which]);
}
std::vector<uint8_t> UdpPayload(const std::vector<uint8_t> &Ip)
{
    const uint32_t l3h = (Ip[0] >> 4) == 6 ? 40 : (Ip[0] & 0x0F) * 4u;
    return std::vector<uint8_t>(Ip.begin() + l3h + 8, Ip.end());
}

TEST_F(LttV1Road, DatagramsCrossBothWaysAndTheAnswersFindTheirPorts)
{
    struct Row {
        const char *Name;
        bool V6;
        uint32_t Total;   // datagram bytes, IP header included
        bool WantCarried; // an IPv6 datagram longer than a segment cannot be cut: refused
    } rows[] = {
        {"IPv4, one segment", false, 300, true},
        {"IPv4, longer than a segment: cut and gathered again", false, 3200, true},
        {"IPv6, one segment", true, 300, true},
        {"IPv6, longer than a segment", true, 3200, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        wire.Delivered.clear();
        wire.Seen.clear();
        wire.Stray = 0;
        const uint16_t hostA = 12345, hostB = 5000;
        // A's host starts; the tunnel comes up between the two hosts' own addresses on port 18000,
        // and the datagram waits for it.
        const std::vector<uint8_t> first = HostUdp(0, r.V6, 300, hostA, hostB, 1);
        SendHost(0, first, true);
        Run(1, 10);
        ASSERT_FALSE(wire.Seen.empty());
        const std::vector<uint8_t> &syn = wire.Seen.front();
        const uint8_t *tcp = syn.data() + (r.V6 ? 40 : 20);
        EXPECT_EQ(ORV_LTT_MAGIC_WIN_V1, Get16(tcp + 14));
        EXPECT_EQ(uint16_t(ORV_ECfg.LttPort), Get16(tcp));
        ASSERT_EQ(1u, Got(1).size()) << "the first datagram reaches B's host once the tunnel is up";
        EXPECT_EQ(UdpPayload(first), UdpPayload(Got(1)[0]));
        EXPECT_EQ(hostB, UdpPort(Got(1)[0], 1));
        const uint16_t seenAtB = UdpPort(Got(1)[0], 0);
        EXPECT_EQ(hostA, seenAtB) << "a free port keeps its number";

        // Then the datagram of the row, and B's answer to the port B's host saw.
        const std::vector<uint8_t> d = HostUdp(0, r.V6, r.Total, hostA, hostB, 7);
        SendHost(0, d, true);
        Run(1, 10);
        if (r.WantCarried) {
            ASSERT_EQ(2u, Got(1).size());
            EXPECT_EQ(UdpPayload(d), UdpPayload(Got(1)[1]));
            EXPECT_EQ(r.Total, Got(1)[1].size());
        } else {
            EXPECT_EQ(1u, Got(1).size());
        }
        const std::vector<uint8_t> answer = HostUdp(1, r.V6, 200, hostB, seenAtB, 9);
        SendHost(1, answer, false);
        Run(1, 10);
        ASSERT_EQ(1u, Got(0).size()) << "the answer rides the same tunnel back";
        EXPECT_EQ(UdpPayload(answer), UdpPayload(Got(0)[0]));
        EXPECT_EQ(hostB, UdpPort(Got(0)[0], 0));
        EXPECT_EQ(hostA, UdpPort(Got(0)[0], 1));
        // Nothing left the engines untunnelled: only tunnel segments crossed the wire.
        for (const std::vector<uint8_t> &w : wire.Seen)
            EXPECT_EQ(6, w[(w[0] >> 4) == 6 ? 6 : 9]);
        // A refused datagram is answered with a too-big message toward A's host, nothing else.
        EXPECT_EQ(r.WantCarried ? 0 : 1, wire.Stray);
        EXPECT_EQ(r.WantCarried ? 0u : 1u, engine[0]->Statistics.Ltt.TunnelMtuDiscards);
        for (ORV_ENGINE *e : engine)
            EXPECT_EQ(1u, e->Statistics.Ltt.NumOfV1Tunnels);
        // The next row starts from fresh engines' tunnels.
        TearDown();
        SetUp();
    }
}

// A real-time skip-ACK version 1 tunnel loses the middle of a datagram that spans segments: once
// the hole has waited the tunnel's delay limit it is skipped, what follows it is delivered, and
// the datagram the hole cut is given up, so that long datagrams after it are gathered again.
TEST_F(LttV1Road, ASkippedHoleGivesUpTheDatagramItCutAndTheNextOnesCrossWhole)
{
    const uint16_t savedDelay = ORV_ECfg.LttMaxUDelayMS;
    ORV_ECfg.LttMaxUDelayMS = 50;
    const uint16_t hostA = 12345, hostB = 5000;
    SendHost(0, HostUdp(0, false, 300, hostA, hostB, 1), true);
    Run(1, 10);
    ASSERT_EQ(1u, Got(1).size()) << "the tunnel is up";
    ORV_FLOW_TCP_EXT *b = nullptr;
    for (uint32_t i = 0; i <= engine[1]->FlowMgr->FlowHashMask && !b; i++)
        for (ORV_FLOW *f = engine[1]->FlowMgr->FlowHashTable[i]; f && !b; f = f->Next)
            if (f->IsV1Tunnel)
                b = ORV_ELttExtOf(f);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, b->LttD.IsRealtimeSkipAck);

    // The rest of a 3200-byte datagram (the segments that do not begin a record) is lost, and
    // every copy of it while the hole is watched; a small datagram follows.
    bool lose = true;
    wire.LoseFromA = [&](const uint8_t *Ip, size_t Len) {
        const size_t data = 20u + (Ip[32] >> 4) * 4u;
        return lose && Len >= data + 2 && (Ip[data] || Ip[data + 1]);
    };
    const std::vector<uint8_t> cut = HostUdp(0, false, 3200, hostA, hostB, 2);
    const std::vector<uint8_t> small = HostUdp(0, false, 200, hostA, hostB, 3);
    SendHost(0, cut, true);
    SendHost(0, small, true);
    Run(1, 200);
    lose = false;
    wire.LoseFromA = nullptr;
    ASSERT_EQ(2u, Got(1).size());
    EXPECT_EQ(UdpPayload(small), UdpPayload(Got(1)[1])) << "what follows the hole is delivered";

    // Long datagrams after the skip are gathered whole.
    for (uint8_t fill = 4; fill < 6; fill++) {
        const std::vector<uint8_t> d = HostUdp(0, false, 3200, hostA, hostB, fill);
        SendHost(0, d, true);
        Run(1, 10);
        ASSERT_FALSE(Got(1).empty());
        EXPECT_EQ(UdpPayload(d), UdpPayload(Got(1).back()));
    }
    EXPECT_EQ(4u, Got(1).size());
    ORV_ECfg.LttMaxUDelayMS = savedDelay;
}

// Plain datagrams of the tunnel's peer host that arrive untunnelled take local ports from the
// same NAT map: a peer port the tunnel already maps gets the next free local port, so B's host
// tells the two apart, and its answer to that port leaves with the peer's own port again.
TEST_F(LttV1Road, UntunnelledDatagramsShareTheNatMapWithTheTunnel)
{
    const uint16_t hostA = 12345, hostB = 5000;
    SendHost(0, HostUdp(0, false, 300, hostA, hostB, 1), true);
    Run(1, 10);
    ASSERT_EQ(1u, Got(1).size()) << "the tunnel is up and maps A's port " << hostA;
    struct Row {
        const char *Name;
        uint16_t PeerPort;
        uint16_t WantLocal;
    } rows[] = {{"a port the tunnel maps", hostA, uint16_t(hostA + 1)}, {"a port nobody maps", 7777, 7777}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Got(1).clear();
        wire.Seen.clear();
        // A plain datagram of A's host reaches B from the WAN.
        const std::vector<uint8_t> d = HostUdp(0, false, 120, r.PeerPort, hostB, 4);
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(d.size()) + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.L4Offset = 148;
        e.Data = e.Buf + 128;
        memcpy(e.Data, d.data(), d.size());
        e.DataLen = static_cast<uint16_t>(d.size());
        e.Tail = e.Data + d.size();
        p->L2Len = static_cast<uint16_t>(d.size());
        p->Flags = ORV_TRANSIT_FLAG_W2L;
        ORV_TRANSIT t{};
        t.InIfIndex = kTid + 128;
        t.OutIfIndex = kTid;
        ORV_EngineProcessEvents(engine[1], p, &t);
        Run(1, 2);
        ASSERT_EQ(1u, Got(1).size());
        EXPECT_EQ(r.WantLocal, UdpPort(Got(1)[0], 0));
        EXPECT_EQ(UdpPayload(d), UdpPayload(Got(1)[0]));
        // B's host answers the port it saw; the answer leaves untunnelled, to the peer's port.
        SendHost(1, HostUdp(1, false, 100, hostB, r.WantLocal, 5), false);
        int answers = 0;
        for (const std::vector<uint8_t> &w : wire.Seen)
            if (w[9] == 17) {
                answers++;
                EXPECT_EQ(r.PeerPort, UdpPort(w, 1));
                EXPECT_EQ(hostB, UdpPort(w, 0));
            }
        EXPECT_EQ(1, answers);
    }
}

// A stranger who knows the two hosts' addresses sends a version 1 SYN on the tunnel's own port
// pair, as if from the peer, to either end: the tunnel that is up stays up with its own sequence
// space (at most an ACK answers), and datagrams keep crossing both ways.
TEST_F(LttV1Road, ASpoofedSynForTheTunnelThatIsUpChangesNothing)
{
    const uint16_t hostA = 12345, hostB = 5000;
    SendHost(0, HostUdp(0, false, 300, hostA, hostB, 1), true);
    Run(1, 10);
    ASSERT_EQ(1u, Got(1).size()) << "the tunnel is up";
    for (uint8_t to : {1, 0}) {
        SCOPED_TRACE(to == 1 ? "to B, which took the tunnel" : "to A, which opened it");
        ORV_FLOW_TCP_EXT *t = TunnelV1(to);
        ASSERT_NE(nullptr, t);
        const int32_t isnOut = t->L2W.TcpLink.Out.Isn, isnIn = t->W2L.Out.Isn;
        wire.Seen.clear();
        SpoofSyn(to, uint16_t(ORV_ECfg.LttPort));
        Run(1, 3);
        ASSERT_EQ(t, TunnelV1(to)) << "the same tunnel";
        EXPECT_EQ(LINK_ESTABLISHED, t->L2W.TcpLink.State);
        EXPECT_EQ(LINK_ESTABLISHED, t->W2L.State);
        EXPECT_EQ(isnOut, t->L2W.TcpLink.Out.Isn);
        EXPECT_EQ(isnIn, t->W2L.Out.Isn);
        for (const std::vector<uint8_t> &w : wire.Seen)
            EXPECT_EQ(0, w[33] & 0x06) << "neither a SYN-ACK nor a RST answers it";
        EXPECT_LE(wire.Seen.size(), 1u);
        const size_t a = Got(0).size(), b = Got(1).size();
        SendHost(0, HostUdp(0, false, 200, hostA, hostB, 3), true);
        SendHost(1, HostUdp(1, false, 200, hostB, hostA, 4), false);
        Run(1, 5);
        EXPECT_EQ(b + 1, Got(1).size()) << "A to B still crosses";
        EXPECT_EQ(a + 1, Got(0).size()) << "B to A still crosses";
        for (ORV_ENGINE *e : engine)
            EXPECT_EQ(1u, e->Statistics.Ltt.NumOfV1Tunnels);
    }
    // A that really starts its tunnel again: B's ACK to the new SYN draws A's RST, which ends B's
    // old tunnel, and A's next SYN gets through.
    ORV_EFlowForceDestroyFlow(TunnelV1(0)->L2W.TcpLink.Flow);
    Run(1, 2);
    const size_t b = Got(1).size();
    SendHost(0, HostUdp(0, false, 200, hostA, hostB, 5), true);
    for (int i = 0; i < 50 && Got(1).size() == b; i++)
        Run(100);
    EXPECT_EQ(b + 1, Got(1).size()) << "the restarted tunnel carries";
}

// A flood of version 1 SYNs from the peer's address on other ports opens a few tunnels at most,
// answers only those, and each ends a few seconds later unless its handshake completed; the
// tunnel that is up keeps carrying meanwhile.
TEST_F(LttV1Road, HalfOpenTunnelsAreFewPerPeerAndEndSoon)
{
    const uint16_t hostA = 12345, hostB = 5000;
    SendHost(0, HostUdp(0, false, 300, hostA, hostB, 1), true);
    Run(1, 10);
    ASSERT_EQ(1u, Got(1).size()) << "the tunnel is up";
    const uint32_t before = engine[1]->FlowMgr->FlowCnt;
    // B's answers to the spoofed ports reach no one.
    wire.LoseFromB = [](const uint8_t *Ip, size_t) { return Get16(Ip + 22) != ORV_ECfg.LttPort; };
    wire.Seen.clear();
    for (uint16_t port = 20000; port < 20200; port++)
        SpoofSyn(1, port);
    Run(1, 2);
    EXPECT_LE(engine[1]->FlowMgr->FlowCnt, before + ORV_LTT_V1_HALF_OPEN_PER_PEER);
    EXPECT_LE(engine[1]->Statistics.Ltt.NumOfV1Tunnels, 1u + ORV_LTT_V1_HALF_OPEN_PER_PEER);
    int synAcks = 0;
    for (const std::vector<uint8_t> &w : wire.Seen)
        synAcks += Get16(&w[12]) == 0xC0A8 && (w[33] & 0x12) == 0x12;
    EXPECT_LE(synAcks, int(ORV_LTT_V1_HALF_OPEN_PER_PEER));
    const size_t b = Got(1).size();
    SendHost(0, HostUdp(0, false, 200, hostA, hostB, 3), true);
    Run(1, 5);
    EXPECT_EQ(b + 1, Got(1).size()) << "the road still carries";
    // A few seconds on, only the tunnel that is up is left.
    for (int i = 0; i < 60 && engine[1]->FlowMgr->FlowCnt > before; i++)
        Run(100);
    EXPECT_EQ(before, engine[1]->FlowMgr->FlowCnt);
    EXPECT_EQ(1u, engine[1]->Statistics.Ltt.NumOfV1Tunnels);
    EXPECT_NE(nullptr, TunnelV1(1));
}

// Version 1 SYNs that no tunnel takes cost nothing that stays: whether the engine refuses them
// for their port, because it only opens tunnels itself, or because their peer has its few
// half-open tunnels already, each one's flow goes with it, so no flood of them (each from a new
// source port) fills the flow table, and new flows still come up beside the tunnel that is up.
TEST_F(LttV1Road, RefusedSynsLeaveNoFlowBehind)
{
    const uint16_t hostA = 12345, hostB = 5000;
    SendHost(0, HostUdp(0, false, 300, hostA, hostB, 1), true);
    Run(1, 10);
    ASSERT_EQ(1u, Got(1).size()) << "the tunnel is up";
    // Answers to the spoofed ports reach no one; the tables have room for a few more flows only.
    wire.LoseFromB = [](const uint8_t *Ip, size_t) { return Get16(Ip + 22) != ORV_ECfg.LttPort; };
    for (ORV_ENGINE *e : engine)
        ORV_EngineSetMaxNumOfFlows(e, e->FlowMgr->FlowCnt + 64);
    const uint32_t flags = ORV_ECfg.TcpFlags;
    const struct {
        const char *Name;
        uint8_t To;
        uint16_t DstPort; // 0: the tunnel port
        bool Client;
        uint32_t MayStay;
    } rows[] = {
        {"to a port no tunnel listens on", 1, uint16_t(ORV_ECfg.LttPort + 1), false, 0},
        {"to an engine that only opens tunnels itself", 0, 0, true, 0},
        {"more than a peer may have half-open", 1, 0, false, ORV_LTT_V1_HALF_OPEN_PER_PEER},
    };
    uint16_t from = 20000, hostPort = 7000;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ENGINE *e = engine[r.To];
        const uint32_t before = e->FlowMgr->FlowCnt;
        ORV_ECfg.TcpFlags = r.Client ? flags | ORV_ETCP_FLAG_LTT_CLIENT : flags;
        for (int i = 0; i < 300; i++) {
            SpoofSyn(r.To, from++, r.DstPort);
            if (i % 100 == 99)
                Run(0);
        }
        Run(1, 2);
        ORV_ECfg.TcpFlags = flags;
        EXPECT_LE(e->FlowMgr->FlowCnt, before + r.MayStay);
        // A new flow of each host still crosses the tunnel.
        const size_t a = Got(0).size(), b = Got(1).size();
        SendHost(0, HostUdp(0, false, 200, hostPort, hostB, 3), true);
        SendHost(1, HostUdp(1, false, 200, hostPort, hostA, 4), false);
        hostPort++;
        Run(1, 5);
        EXPECT_EQ(b + 1, Got(1).size()) << "A to B crosses";
        EXPECT_EQ(a + 1, Got(0).size()) << "B to A crosses";
    }
    EXPECT_NE(nullptr, TunnelV1(0));
    EXPECT_NE(nullptr, TunnelV1(1));
}

// SYNs with the version 1 tunnel option from A's own LAN side (another accelerator's, or a host
// that forges them, each from a new port): the engine passes each on as a tunnel flow that has not
// opened, each costing a split-TCP extension, so a flood of them is held by the flow table alone:
// no more flows than its limit, the rest refused and counted, every one gone with its short
// time-out, and the table takes flows again after.
TEST_F(LttV1Road, ALanFloodOfTunnelSynsTakesNoMoreThanTheFlowTable)
{
    const uint32_t limit = 256;
    ORV_EngineSetMaxNumOfFlows(engine[0], limit);
    const uint32_t before = engine[0]->FlowMgr->FlowCnt;
    const uint32_t refused = engine[0]->Statistics.Tcp.FlowNullDiscards;
    auto lanSyn = [](uint16_t SrcPort) {
        std::vector<uint8_t> v(20 + 36);
        v[0] = 0x45;
        v[3] = static_cast<uint8_t>(v.size());
        v[6] = 0x40;
        v[8] = 64;
        v[9] = 6;
        const uint8_t a[4] = {192, 168, 1, 10}, b[4] = {192, 168, 2, 20};
        memcpy(&v[12], a, 4);
        memcpy(&v[16], b, 4);
        uint8_t *t = &v[20];
        t[0] = static_cast<uint8_t>(SrcPort >> 8);
        t[1] = static_cast<uint8_t>(SrcPort);
        t[2] = static_cast<uint8_t>(ORV_ECfg.LttPort >> 8);
        t[3] = static_cast<uint8_t>(ORV_ECfg.LttPort);
        t[7] = 1;
        t[12] = 9 << 4;
        t[13] = 0x02;
        t[14] = static_cast<uint8_t>(ORV_LTT_MAGIC_WIN_V1 >> 8);
        t[15] = static_cast<uint8_t>(ORV_LTT_MAGIC_WIN_V1);
        const uint8_t o[16] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2, 254, 4, 0x4F, 0x56};
        memcpy(t + 20, o, sizeof(o));
        return v;
    };
    const uint32_t count = 4 * limit;
    wire.Cut = true; // no one answers them
    for (uint32_t i = 0; i < count; i++) {
        SendHost(0, lanSyn(static_cast<uint16_t>(20000 + i)), false);
        if (i % 64 == 63)
            Run(0);
    }
    Run(1, 2);
    EXPECT_EQ(limit, engine[0]->FlowMgr->FlowCnt) << "the flood fills the table and no more";
    uint32_t tunnelFlows = 0;
    const ORV_FLOW_MGR *m = engine[0]->FlowMgr;
    for (uint32_t b = 0; b <= m->FlowHashMask; b++)
        for (const ORV_FLOW *f = m->FlowHashTable[b]; f; f = f->Next)
            tunnelFlows += f->IsV1Tunnel && ORV_EFlowIsAccelerated(f) && !ORV_ELttExtOf(const_cast<ORV_FLOW *>(f))->Ltt;
    EXPECT_EQ(limit - before, tunnelFlows) << "each a tunnel flow that has not opened";
    EXPECT_EQ(refused + count - (limit - before), engine[0]->Statistics.Tcp.FlowNullDiscards);
    // Their short time-out, and the table is empty of them.
    for (int i = 0; i < 5 * 35 && engine[0]->FlowMgr->FlowCnt > before; i++)
        Run(200);
    EXPECT_EQ(before, engine[0]->FlowMgr->FlowCnt);
    SendHost(0, lanSyn(19999), false);
    Run(1, 2);
    EXPECT_EQ(before + 1, engine[0]->FlowMgr->FlowCnt) << "a new flow after the flood";
}

// The peer answers a tunnel's carrier with a RST, while the tunnel opens or once it is up: the
// connection layer hears of the reset, and a version 1 client lets the datagrams it held for the
// opening, and those after, pass untunnelled, in order, none lost.
TEST_F(LttV1Road, ACarrierResetIsReportedAndAClientsHeldDatagramsPass)
{
    const struct {
        const char *Name;
        bool V1;
        bool Opening; // the RST answers the SYN; else it ends the tunnel that is up
        bool Client;
    } rows[] = {
        {"version 1 client, the SYN answered by a RST", true, true, true},
        {"version 2, the SYN answered by a RST", false, true, false},
        {"version 2, a RST on the tunnel that is up", false, false, false},
    };
    const uint16_t hostA = 12345, hostB = 5000;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        if (r.Client)
            ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags | ORV_ETCP_FLAG_LTT_CLIENT;
        if (!r.V1)
            wireOutIf = 0xFFFFFFFFu;
        // A's SYN never reaches B; its bytes make the RST that answers it.
        std::vector<uint8_t> syn;
        if (r.Opening)
            wire.LoseFromA = [&](const uint8_t *Ip, size_t Len) {
                if (Len < 40 || Ip[9] != 6 || !(Ip[33] & 0x02))
                    return false;
                syn.assign(Ip, Ip + 40);
                return true;
            };
        std::vector<std::vector<uint8_t>> sent;
        ORV_FLOW_TCP_EXT *t = nullptr;
        if (r.V1) {
            for (uint8_t i = 0; i < 3; i++) {
                sent.push_back(HostUdp(0, false, 200, hostA, hostB, static_cast<uint8_t>(10 * i)));
                SendHost(0, sent.back(), true);
                Run(1, 2);
            }
            t = TunnelV1(0);
            ASSERT_NE(nullptr, t);
            ASSERT_EQ(ORV_LTT_STATE_SYN_SENT, ORV_ELttOf(t)->State);
            EXPECT_TRUE(Got(1).empty()) << "held while the SYN waits";
        } else if (r.Opening) {
            const ORV_FLOW_KEY k = Key(0);
            ASSERT_EQ(ORV_STATUS_OK, ORV_EngineLttCreate(engine[0], &k, 0, ORV_LTT_TYPE_V2));
            Run(1, 2);
            t = ORV_ELttGetTunnelFlowById(engine[0], kTid);
            ASSERT_NE(nullptr, t);
        } else {
            ASSERT_TRUE(Establish());
            t = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
            ASSERT_NE(nullptr, t);
            syn.assign(40, 0);
            syn[0] = 0x45;
            syn[9] = 6;
            const ORV_FLOW_KEY k = Key(0);
            for (int i = 0; i < 4; i++) {
                syn[12 + i] = static_cast<uint8_t>(k.SrcIp.V4 >> (24 - 8 * i));
                syn[16 + i] = static_cast<uint8_t>(k.DstIp.V4 >> (24 - 8 * i));
            }
            syn[20] = syn[22] = static_cast<uint8_t>(kPort >> 8);
            syn[21] = syn[23] = static_cast<uint8_t>(kPort);
        }
        ASSERT_EQ(40u, syn.size()) << "A's SYN was seen";
        // The RST from B: addresses and ports turned round; at what A expects next.
        std::vector<uint8_t> rst(syn);
        rst[2] = 0;
        rst[3] = 40;
        std::swap_ranges(rst.begin() + 12, rst.begin() + 16, rst.begin() + 16);
        std::swap_ranges(rst.begin() + 20, rst.begin() + 22, rst.begin() + 22);
        const uint32_t seq = r.Opening ? 0u : static_cast<uint32_t>(t->W2L.In.NextRecvSeq);
        const uint32_t ack = r.Opening ? (uint32_t(Get16(&syn[24])) << 16 | Get16(&syn[26])) + 1u : 0u;
        for (int i = 0; i < 4; i++) {
            rst[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
            rst[28 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
        }
        rst[32] = 5 << 4;
        rst[33] = r.Opening ? 0x14 : 0x04;
        rst[34] = rst[35] = 0;
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(256 + 40, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.L4Offset = 148;
        e.Data = e.Buf + 128;
        memcpy(e.Data, rst.data(), rst.size());
        e.DataLen = 40;
        e.Tail = e.Data + 40;
        p->L2Len = 40;
        wire.LoseFromA = nullptr;
        wire.InFlight.push_back({0, p});
        Run(1, 5);
        const std::vector<ORV_LTT_STATUS> st = Statuses(0);
        EXPECT_NE(st.end(), std::find(st.begin(), st.end(), ORV_LTT_STATUS_N_RST)) << "the reset is reported";
        if (r.V1) {
            ASSERT_EQ(t, TunnelV1(0));
            EXPECT_EQ(ORV_LTT_STATE_BYPASS, ORV_ELttOf(t)->State);
            // And what comes after passes too.
            sent.push_back(HostUdp(0, false, 200, hostA, hostB, 40));
            SendHost(0, sent.back(), true);
            Run(1, 3);
            EXPECT_EQ(sent.size(), Got(1).size()) << "every held datagram reaches B's host";
            for (size_t i = 0; i < sent.size() && i < Got(1).size(); i++)
                EXPECT_EQ(UdpPayload(sent[i]), UdpPayload(Got(1)[i])) << i;
        }
        TearDown();
        SetUp();
    }
}

// A client whose version 1 tunnel gets no answer lets its datagrams pass untunnelled, and keeps
// doing so for as long as they come: each one that passes keeps the bypassed tunnel, so no new
// handshake holds the traffic (and drops what the hold has no room for) a minute later. Four
// minutes of a datagram every 200 ms on the engines' clock, a peer that never answers.
TEST_F(LttV1Road, ABypassedTunnelStaysBypassedWhileItsDatagramsPass)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags | ORV_ETCP_FLAG_LTT_CLIENT;
        Got(1).clear();
        // A's tunnel SYNs are lost; each handshake's SYNs share their first sequence number.
        std::set<uint32_t> handshakes;
        wire.LoseFromA = [&](const uint8_t *Ip, size_t Len) {
            const uint32_t l3h = (Ip[0] >> 4) == 6 ? 40u : 20u;
            if (Len < l3h + 20 || (l3h == 40 ? Ip[6] : Ip[9]) != 6 || !(Ip[l3h + 13] & 0x02))
                return false;
            handshakes.insert(Get32(Ip + l3h + 4));
            return true;
        };
        const int count = 240 * 5;
        int firstPassed = -1, stalls = 0;
        for (int i = 0; i < count; i++) {
            const size_t before = Got(1).size();
            SendHost(0, HostUdp(0, v6, 120, 12345, 5000, static_cast<uint8_t>(i)), true);
            Run(200);
            if (Got(1).size() > before && firstPassed < 0)
                firstPassed = i;
            else if (firstPassed >= 0 && Got(1).size() == before)
                stalls++;
        }
        ASSERT_GE(firstPassed, 0) << "the client never gave up on its tunnel";
        EXPECT_EQ(1u, handshakes.size()) << "handshakes over " << count / 5 << " s";
        EXPECT_EQ(0, stalls) << "datagrams held or dropped after the bypass began at " << firstPassed / 5 << " s; "
                             << Got(1).size() << " of " << count << " reached B's host";
        // The held ones and every one from the bypass on, in order.
        EXPECT_EQ(size_t(ORV_ECfg.LttMaxSynPending) + size_t(count - firstPassed), Got(1).size());
        // Once its datagrams stop for the tunnel's fail wait, the bypass ends: the next datagram
        // tries the tunnel again.
        Run(200, (ORV_ECfg.LttMaxFailWaitSec + 1) * 5);
        SendHost(0, HostUdp(0, v6, 120, 12345, 5000, 0), true);
        Run(200, 2);
        EXPECT_EQ(2u, handshakes.size()) << "a new handshake after the pause";
        wire.LoseFromA = nullptr;
        TearDown();
        SetUp();
    }
}

// B's version 1 tunnel takes any cut of its record stream: a segment that is one record (the
// datagram is rebuilt in place), several records in one segment (each copied behind the
// segment's IP header) and a record split over segments (gathered behind the IP header of the
// segment it began in), each delivered to B's host whole with the port its NAT entry gives.
TEST_F(LttV1Road, RecordsAreRebuiltWhateverTheSegmentsHoldOfThem)
{
    const uint16_t hostA = 12345, hostB = 5000;
    SendHost(0, HostUdp(0, false, 300, hostA, hostB, 1), true);
    Run(1, 10);
    ASSERT_EQ(1u, Got(1).size()) << "the tunnel is up";
    ORV_FLOW_TCP_EXT *b = nullptr;
    for (uint32_t i = 0; i <= engine[1]->FlowMgr->FlowHashMask && !b; i++)
        for (ORV_FLOW *f = engine[1]->FlowMgr->FlowHashTable[i]; f && !b; f = f->Next)
            if (f->IsV1Tunnel)
                b = ORV_ELttExtOf(f);
    ASSERT_NE(nullptr, b);
    // A version 1 record of a datagram from A's host with Payload bytes counting up from Fill.
    auto record = [&](uint32_t Payload, uint8_t Fill) {
        std::vector<uint8_t> r(4 + 8 + Payload);
        uint8_t *u = &r[4];
        u[0] = hostA >> 8;
        u[1] = hostA & 0xFF;
        u[2] = hostB >> 8;
        u[3] = hostB & 0xFF;
        u[4] = static_cast<uint8_t>((8 + Payload) >> 8);
        u[5] = static_cast<uint8_t>(8 + Payload);
        for (uint32_t i = 0; i < Payload; i++)
            u[8 + i] = static_cast<uint8_t>(Fill + i);
        _ORV_ELttFillV1RecordPrefix(r.data());
        return r;
    };
    // A's next segment of the stream to B, carrying Bytes; the first of a record keeps the IP
    // header of the datagram (its TOS and TTL), later ones have the engine's own.
    auto segment = [&](const std::vector<uint8_t> &Bytes, bool First) {
        std::vector<uint8_t> v(40 + Bytes.size());
        v[0] = 0x45;
        v[1] = First ? 0x28 : 0;
        v[2] = static_cast<uint8_t>(v.size() >> 8);
        v[3] = static_cast<uint8_t>(v.size());
        v[8] = First ? 33 : 127;
        v[9] = 6;
        const uint8_t a4[4] = {192, 168, 1, 10}, b4[4] = {192, 168, 2, 20};
        memcpy(&v[12], a4, 4);
        memcpy(&v[16], b4, 4);
        uint8_t *t = &v[20];
        const uint16_t port = ORV_ECfg.LttPort;
        t[0] = t[2] = static_cast<uint8_t>(port >> 8);
        t[1] = t[3] = static_cast<uint8_t>(port);
        const uint32_t seq = static_cast<uint32_t>(b->W2L.In.NextRecvSeq);
        const uint32_t ack = static_cast<uint32_t>(b->L2W.TcpLink.Out.SndUnaSeq);
        for (int i = 0; i < 4; i++) {
            t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
            t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
        }
        t[12] = 5 << 4;
        t[13] = 0x18;
        t[14] = t[15] = 0xFF;
        memcpy(t + 20, Bytes.data(), Bytes.size());
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(v.size()) + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.L4Offset = 148;
        e.Data = e.Buf + 128;
        memcpy(e.Data, v.data(), v.size());
        e.DataLen = static_cast<uint16_t>(v.size());
        e.Tail = e.Data + v.size();
        p->L2Len = static_cast<uint16_t>(v.size());
        p->Flags = ORV_TRANSIT_FLAG_W2L;
        ORV_TRANSIT tr{};
        tr.InIfIndex = kTid + 128;
        tr.OutIfIndex = kTid;
        tr.Actions = ORV_FLOW_ACTION_ACC;
        ORV_EngineProcessEvents(engine[1], p, &tr);
        Run(1);
    };
    struct Row {
        const char *Name;
        std::vector<uint32_t> Payloads; // the datagrams' payload sizes, their records back to back
        std::vector<uint32_t> Cuts;     // the stream's bytes per segment (the rest in the last)
    } rows[] = {
        {"one record, one segment", {200}, {}},
        {"three records in one segment", {10, 300, 0}, {}},
        {"a record split 5 + rest", {400}, {5}},
        {"two records and the head of a third, then the rest", {50, 60, 500}, {4 + 58 + 4 + 68 + 10}},
    };
    uint8_t fill = 10;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Got(1).clear();
        std::vector<uint8_t> stream;
        std::vector<std::vector<uint8_t>> want;
        for (uint32_t pay : r.Payloads) {
            const std::vector<uint8_t> rec = record(pay, fill);
            stream.insert(stream.end(), rec.begin(), rec.end());
            want.emplace_back(rec.begin() + 12, rec.end());
            fill = static_cast<uint8_t>(fill + 40);
        }
        size_t off = 0;
        for (uint32_t cut : r.Cuts) {
            segment(std::vector<uint8_t>(stream.begin() + off, stream.begin() + off + cut), off == 0);
            off += cut;
        }
        segment(std::vector<uint8_t>(stream.begin() + off, stream.end()), off == 0);
        Run(1, 3);
        ASSERT_EQ(want.size(), Got(1).size());
        for (size_t i = 0; i < want.size(); i++) {
            const std::vector<uint8_t> &g = Got(1)[i];
            EXPECT_EQ(want[i], UdpPayload(g)) << "datagram " << i;
            EXPECT_EQ(20u + 8u + want[i].size(), g.size());
            EXPECT_EQ(17, g[9]);
            EXPECT_EQ(0x28, g[1]) << "the datagram's own TOS";
            EXPECT_EQ(33, g[8]) << "the datagram's own TTL";
            EXPECT_EQ(hostA, UdpPort(g, 0));
            EXPECT_EQ(hostB, UdpPort(g, 1));
        }
    }
}

} // namespace

// The window an engine offers across a tunnel to the inner connection's other engine answers to
// the tunnel's round trip and to what the tunnel lets through (its own ideal window), not to the
// few segments a LAN host is given: a LAN-sized window held such a connection to 16 segments per
// tunnel round trip, whatever the path could carry.
TEST_F(LttRoad, AnInnerConnectionsWindowIntoTheTunnelFollowsTheTunnel)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    ORV_FLOW_TCP_EXT *tunnel = ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid);
    ASSERT_NE(nullptr, tunnel);
    ORV_FLOW_TCP_EXT *inner = nullptr;
    const ORV_FLOW_MGR *m = engine[1]->FlowMgr;
    for (uint32_t b = 0; b <= m->FlowHashMask && !inner; b++)
        for (const ORV_FLOW *f = m->FlowHashTable[b]; f && !inner; f = f->Next)
            if (f->Key.TunnelId == kTid && (f->Actions & ORV_FLOW_ACTION_ACC) && f->Ext &&
                !static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)->Ltt)
                inner = static_cast<ORV_FLOW_TCP_EXT *>(f->Ext);
    ASSERT_NE(nullptr, inner) << "B's engine splits the inner connection";
    ORV_TCPLINK *toTunnel = &inner->W2L;
    const uint32_t mss = toTunnel->Partner->Mss;
    const uint32_t lanBuff = ORV_ECfg.LanMaxBuff;
    const uint32_t lanWindow = (lanBuff ? lanBuff : 16u) * mss;
    struct Case {
        const char *Name;
        int32_t TunnelRtt;     // the tunnel's smoothed round trip
        uint32_t TunnelWindow; // what the tunnel lets through (its ideal window)
        uint64_t Min, Max;     // bytes the offered window lies within
    } cases[] = {
        {"a long tunnel that lets much through: beyond a LAN host's window", 240, 4u << 20, uint64_t(lanWindow) + 1,
         4u << 20},
        {"bounded by what the tunnel lets through", 240, 30000, 1, 30000 + 65535},
        {"a tunnel that lets nothing through yet", 240, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        tunnel->L2W.TcpLink.SRtt = c.TunnelRtt;
        tunnel->L2W.IdealMaxAdvWin = c.TunnelWindow;
        toTunnel->Partner->In.IsRedLight = 0;
        const int32_t ack = toTunnel->Partner->In.NextRecvSeq;
        toTunnel->Out.AdvWinRightEdge = ack;
        const uint64_t win = static_cast<uint64_t>(_ORV_ETcpComputeAdvWin(toTunnel, ack)) << toTunnel->Out.WinScale;
        EXPECT_GE(win, c.Min);
        EXPECT_LE(win, c.Max);
    }
}

// The window a connection inside a tunnel offers the host that feeds it follows the tunnel: closed
// while the tunnel is full, about what the tunnel takes away over its round trip once both round
// trips are known (at least 32 segments), and the connection's queue room before that.
TEST_F(LttRoad, TheWindowOfAHostFeedingTheTunnelFollowsTheTunnel)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    ORV_FLOW_TCP_EXT *tunnel = ORV_ELttGetEstablishedTunnelFlowById(engine[0], kTid);
    ORV_FLOW_TCP_EXT *inner = InnerConnection(0);
    ASSERT_NE(nullptr, tunnel);
    ASSERT_NE(nullptr, inner);
    ORV_TCPLINK *toHost = &inner->L2W.TcpLink;
    const uint32_t mss = toHost->Partner->Mss;
    ASSERT_EQ(0u, toHost->Out.WinScale);
    struct Case {
        const char *Name;
        bool Full;            // the tunnel's queue holds all it may
        int32_t TunnelRtt;    // 0: not measured yet
        uint32_t IdealWindow; // what the connection's acknowledgements opened so far
        uint64_t Min, Max;
    } cases[] = {
        {"a full tunnel holds the host", true, 30, 1u << 20, 0, 0},
        {"a tunnel with room: what it takes away over its round trip, at least 32 segments", false, 30, 1u << 20,
         32ull * mss, 32ull * mss},
        {"no round trip of the tunnel yet: the connection's queue room, as opened so far", false, 0, 20000, 20000,
         20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ORV_TCPLINK &tl = tunnel->L2W.TcpLink;
        const uint32_t queued = tl.Out.NumOfPackets;
        if (c.Full)
            tl.Out.NumOfPackets = tl.QLimit + 1;
        tl.SRtt = c.TunnelRtt;
        tl.Cst.CWnd = 1u << 20;
        toHost->SRtt = 1;
        inner->L2W.IdealMaxAdvWin = c.IdealWindow;
        toHost->Partner->In.IsRedLight = 0;
        const int32_t ack = toHost->Partner->In.NextRecvSeq;
        toHost->Out.AdvWinRightEdge = ack;
        const uint64_t win = static_cast<uint64_t>(_ORV_ETcpComputeAdvWin(toHost, ack)) << toHost->Out.WinScale;
        tl.Out.NumOfPackets = queued;
        ORV_ELttIsTunnelFull(tunnel); // the queue as it was
        EXPECT_GE(win, c.Min);
        EXPECT_LE(win, c.Max);
    }
}

// Each acknowledgement a tunnel sends opens the window it offers four times what it acknowledges:
// the connections it carries share that window.
TEST_F(LttRoad, ATunnelsWindowOpensFourTimesWhatItAcknowledges)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    ORV_FLOW_TCP_EXT *b = ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid);
    ASSERT_NE(nullptr, b);
    const uint32_t before = b->L2W.IdealMaxAdvWin;
    const int32_t ackedBefore = b->Base.LastSentAck;
    for (uint32_t i = 0; i < 10; i++) {
        Send(0, Tcp(true, 1001 + i * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(i)), true);
        Run(1, 2);
    }
    Run(1, 10);
    const uint32_t acked = static_cast<uint32_t>(b->Base.LastSentAck - ackedBefore);
    ASSERT_GE(acked, 10u * 1000u) << "B's tunnel acknowledged the records";
    EXPECT_GE(static_cast<uint64_t>(b->L2W.IdealMaxAdvWin) - before, 4ull * acked);
}

// The MSS each host of a connection inside the tunnel is offered fits the tunnel's records: a
// full segment of the host crosses whole, as one record, instead of being cut in two or refused.
TEST_F(LttRoad, HostsOfAConnectionInsideTheTunnelAreOfferedWhatItsRecordsHold)
{
    // The hosts' own SYNs ask for 1460 (their header sums are left for the engine to make).
    auto withMss = [](std::vector<uint8_t> V, uint16_t Mss) {
        V[20 + 22] = static_cast<uint8_t>(Mss >> 8);
        V[20 + 23] = static_cast<uint8_t>(Mss);
        return V;
    };
    auto mssOf = [](const std::vector<uint8_t> &P) {
        return P.size() >= 48u && P[40] == 2 ? Get16(&P[42]) : uint16_t(0);
    };
    ASSERT_TRUE(Establish());
    const uint16_t unit = ORV_ELttGetMaxUnit(engine[0], kTid, 0, TRUE);
    ASSERT_LT(unit, 1500) << "the tunnel's records hold less than a whole frame";
    Send(0, withMss(Tcp(true, 1000, 0, 0x02, 0, 0), 1460), true, ORV_TRANSIT_FLAG_CHKSUM_TCP);
    Run(1, 4);
    ASSERT_EQ(1u, wire.Delivered[1].size());
    EXPECT_LE(mssOf(wire.Delivered[1][0]) + 40u, ORV_ELttGetMaxUnit(engine[1], kTid, 0, FALSE) + 0u);
    Send(1, withMss(Tcp(false, 5000, 1001, 0x12, 0, 0), 1460), true, ORV_TRANSIT_FLAG_CHKSUM_TCP);
    Run(1, 4);
    ASSERT_EQ(1u, wire.Delivered[0].size());
    const uint16_t mss = mssOf(wire.Delivered[0][0]);
    EXPECT_GT(mss, 0u);
    EXPECT_LE(mss + 40u, unit + 0u) << "A's host may send no more than a record holds";
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    wire.Delivered.clear();
    const size_t seen = wire.Seen.size();
    const std::vector<uint8_t> full = Tcp(true, 1001, 5001, 0x18, mss, 9);
    Send(0, full, true);
    Run(1, 4);
    uint32_t records = 0;
    for (size_t i = seen; i < wire.Seen.size(); i++)
        if (Get16(&wire.Seen[i][12]) == (kIpA >> 16) && wire.Seen[i].size() > 20u + (wire.Seen[i][32] >> 4) * 4u)
            records++;
    EXPECT_EQ(1u, records) << "one full segment, one record";
    ASSERT_EQ(1u, wire.Delivered[1].size());
    EXPECT_TRUE(std::equal(full.begin() + 40, full.end(), wire.Delivered[1][0].begin() + 40));
    EXPECT_EQ(0u, engine[0]->Statistics.Ltt.TunnelMtuDiscards);
}

// A host held with a closed window because the connection's queue toward the tunnel was full has
// its window reopened as soon as the tunnel takes data from that queue, while more still waits,
// not only once the whole queue went (the host would otherwise sit until its own probe).
TEST_F(LttRoad, AHostHeldByAFullQueueIsReopenedAsTheTunnelTakesFromIt)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    ORV_FLOW_TCP_EXT *inner = InnerConnection(0);
    ASSERT_NE(nullptr, inner);
    // B's host reads nothing for a while: B's engine closes its window, A's connection queues
    // what its host sends until its queue is full and its host's window closes.
    uint32_t seq = 1001;
    bool closed = false;
    for (int i = 0; i < 5000 && !closed; i++) {
        wire.Delivered[0].clear();
        Send(0, Tcp(true, seq, 5001, 0x18, 1000, static_cast<uint8_t>(i)), true);
        seq += 1000;
        Run(1);
        for (const auto &p : wire.Delivered[0])
            if (p.size() >= 40u && p[9] == 6 && Get16(&p[34]) == 0)
                closed = true;
    }
    ASSERT_TRUE(closed) << "A's host was held";
    ASSERT_NE(nullptr, inner->W2L.Out.SendNext) << "its data waits for the tunnel";
    bool reopened = false, stillWaiting = false;
    wire.OnDelivered = [&](uint8_t Engine, const std::vector<uint8_t> &P) {
        if (Engine == 0 && !reopened && P.size() >= 40u && P[9] == 6 && Get16(&P[34]) != 0) {
            reopened = true;
            stillWaiting = inner->W2L.Out.SendNext != nullptr;
        }
    };
    // B's host now takes everything it gets.
    uint32_t got = 1001;
    for (int i = 0; i < 2000 && !reopened; i++) {
        const uint32_t was = got;
        for (const auto &p : wire.Delivered[1])
            if (p.size() > 40u && p[9] == 6)
                got = std::max(got, Get16(&p[2]) - 40u +
                                        (uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27]));
        wire.Delivered[1].clear();
        if (got != was || i == 0)
            Send(1, Tcp(false, 5001, got, 0x10, 0, 0), true);
        Run(1);
    }
    wire.OnDelivered = nullptr;
    EXPECT_TRUE(reopened);
    EXPECT_TRUE(stillWaiting) << "reopened while the connection's data still went into the tunnel";
}

// B's engine acknowledges the data of a connection inside the tunnel through the tunnel sparingly:
// each acknowledgement is a record, so one goes per quarter of the window it offered (and when the
// window closes or opens), not one per segment; A's connection still sees all of its data
// acknowledged, its FIN too.
TEST_F(LttRoad, AcknowledgementsThroughTheTunnelGoByQuarterWindows)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    ORV_FLOW_TCP_EXT *a = InnerConnection(0);
    ASSERT_NE(nullptr, a);
    const size_t seen = wire.Seen.size();
    const uint32_t segs = 64;
    uint32_t acked = 1001;
    for (uint32_t i = 0; i < segs; i++) {
        Send(0, Tcp(true, 1001 + i * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(i)), true);
        Run(1);
        // B's host takes everything at once.
        for (const auto &p : wire.Delivered[1])
            if (p.size() > 40u && p[9] == 6)
                acked += static_cast<uint32_t>(p.size() - 20 - (p[32] >> 4) * 4u);
        wire.Delivered[1].clear();
        Send(1, Tcp(false, 5001, acked, 0x10, 0, 0), true);
    }
    Run(1, 10);
    uint32_t records = 0;
    for (size_t i = seen; i < wire.Seen.size(); i++) {
        const std::vector<uint8_t> &w = wire.Seen[i];
        if (Get16(&w[12]) == (kIpB >> 16) && w.size() > 20u + (w[32] >> 4) * 4u)
            records++;
    }
    EXPECT_GE(records, 1u);
    EXPECT_LE(records, segs / 4) << "acknowledgements by quarter windows, not per segment";
    // The end: A's host closes, and the FIN is acknowledged through the tunnel.
    Send(0, Tcp(true, 1001 + segs * 1000, 5001, 0x11, 0, 0), true);
    Run(1, 4);
    for (const auto &p : wire.Delivered[1])
        if (p.size() >= 40u && p[9] == 6 && (p[33] & 0x01))
            Send(1, Tcp(false, 5001, 1002 + segs * 1000, 0x10, 0, 0), true);
    Run(1, 10);
    EXPECT_EQ(static_cast<int32_t>(1002 + segs * 1000), a->W2L.Out.SndUnaSeq) << "all acknowledged, the FIN too";
    EXPECT_TRUE(a->W2L.IsFinAcked);
}

namespace {

// The accelerated flows an engine's enumeration lists, all of them.
// While A sends, B's side of the tunnel carries only what answers it: a few small records that
// never fill B's window. One of them lost by chance is no sign that B's window is too big for the
// path, and B's side must not turn conservative for the tunnel's life (B's own transfers then
// crawled at a fraction of A's). A side that does fill its window keeps that reaction to a burst
// of losses, which chance does not explain; one loss there is chance too.
TEST_F(LttRoad, AChanceLossOnTheQuietSideOfATunnelLeavesItsWindowFree)
{
    struct Case {
        const char *Name;
        uint32_t Size, PerMs, Count; // B's datagrams: bytes, how many per millisecond, how many
        uint32_t LoseNth;            // B's segment with data (by order on the wire) that is lost
        uint32_t LoseCount;          // and how many from it
        bool WantConservative;
    } cases[] = {
        {"B answers with a small record now and then", 80, 1, 40, 5, 1, false},
        {"B answers with two small records at a time", 120, 2, 40, 9, 1, false},
        {"B fills its window and loses one", 1200, 40, 40, 14, 1, false},
        {"B fills its window and loses a burst", 1200, 40, 40, 14, 12, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        wire.~Wire();
        new (&wire) Wire();
        SetUp();
        ASSERT_TRUE(Establish());
        const ORV_FLOW_TCP_EXT *b = ORV_ELttGetEstablishedTunnelFlowById(engine[1], kTid);
        ASSERT_NE(nullptr, b);
        ASSERT_LT(b->L2W.TcpLink.Cst.CWnd, ORV_ECfg.HalfCwndLowLimit) << "a window the first loss used to judge";
        uint32_t dataSegs = 0;
        wire.LoseFromB = [&](const uint8_t *Ip, size_t Len) {
            if (Len <= 20u + (Ip[32] >> 4) * 4u)
                return false;
            const uint32_t nth = dataSegs++;
            return nth >= c.LoseNth && nth < c.LoseNth + c.LoseCount;
        };
        uint8_t fill = 1;
        for (uint32_t sent = 0; sent < c.Count;) {
            for (uint32_t k = 0; k < c.PerMs && sent < c.Count; k++, sent++)
                Send(1, Udp(c.Size, true, fill++));
            Run(1);
        }
        Run(1, 400);
        ASSERT_GT(dataSegs, c.LoseNth) << "the loss happened";
        EXPECT_EQ(c.Count, wire.Delivered[0].size()) << "every datagram crossed";
        EXPECT_EQ(0u, b->L2W.TcpLink.Out.NumOfPackets) << "all acknowledged";
        EXPECT_EQ(c.WantConservative, b->L2W.TcpLink.IsConservative != 0);
        // A first loss is judged by its recovery's losses, at the recovery's end.
        EXPECT_EQ(0u, b->IStats.RecEnterCongests);
        EXPECT_EQ(c.WantConservative ? 1u : 0u, b->IStats.RecLeaveCongests);
        wire.LoseFromB = nullptr;
    }
}

std::vector<ORV_FLOW_STATS_TCP_ACC> AccFlows(ORV_ENGINE *Engine, std::vector<ORV_TCP_FLOW_STATS_INTERNAL> *Internal)
{
    std::vector<ORV_FLOW_STATS_TCP_ACC> all;
    ORV_FLOW_ENUM *en = ORV_EngineCreateFlowEnum(Engine, ORV_FLOW_TYPE_TCP_ACC);
    EXPECT_NE(nullptr, en);
    if (!en)
        return all;
    for (;;) {
        ORV_FLOW_STATS_TCP_ACC batch[3];
        ORV_TCP_FLOW_STATS_INTERNAL in[3];
        memset(static_cast<void *>(batch), 0xEE, sizeof(batch));
        const uint32_t got = ORV_EngineEnumTcpAccFlows(Engine, en, batch, Internal ? in : nullptr, 3);
        all.insert(all.end(), batch, batch + got);
        if (Internal)
            Internal->insert(Internal->end(), in, in + got);
        if (got < 3)
            break;
    }
    ORV_EngineDestroyFlowEnum(Engine, en);
    return all;
}

// A counter's value in an engine's statistics text, or -1 when the text lacks it.
long long StatsCounter(ORV_OPAQUE_ENGINE *Oe, const std::string &Name)
{
    std::vector<char> page(16384);
    const int n = ORV_BaseCfgRead(Oe, 7, 0, page.data(), static_cast<uint32_t>(page.size()));
    const std::string text(page.data(), n > 0 ? static_cast<size_t>(n) : 0);
    const std::string key = "\n" + Name + " ";
    const size_t at = ("\n" + text).find(key);
    if (at == std::string::npos)
        return -1;
    const size_t eq = text.find('=', at);
    return eq == std::string::npos ? -1 : atoll(text.c_str() + eq + 1);
}

ORV_TCP_FLOW_STATS TcpStatsOf(const ORV_FLOW_STATS_TCP_ACC &R)
{
    ORV_TCP_FLOW_STATS s;
    memcpy(&s, R.TcpAcc, sizeof(s));
    return s;
}

} // namespace

// The engine's readouts while a connection is split inside a tunnel: the accelerated-flow list names
// each flow (the tunnel's own and the connection's, with addresses, ports, tunnel id and bits) with
// its statistics, the same ones a look-up by key gives, and the statistics text counts exactly the
// flows the list holds, before and after the connection ends. The list once named no flow and
// carried zeroes only.
TEST_F(LttRoad, TheReadoutsListAndCountTheTunnelAndTheConnectionSplitInsideIt)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
    Run(1, 4);
    Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
    Run(1, 4);
    for (uint32_t i = 0; i < 3; i++) {
        Send(0, Tcp(true, 1001 + i * 1000, 5001, 0x18, 1000, static_cast<uint8_t>(i * 3)), true);
        Run(1, 2);
    }
    Send(1, Tcp(false, 5001, 4001, 0x10, 0, 0), true); // B's host takes the data
    Run(1, 10);

    const uint32_t hostA = 0xC0A8010A, hostB = 0xC0A80214;
    struct Row {
        uint32_t Src, Dst;
        uint16_t SrcPort, DstPort;
        uint32_t TunnelId;
        bool IsV2Tunnel;
        // Sent plus received, as the flow's end saw them taken. A counts what B's engine acknowledged
        // through the tunnel, which goes by quarter windows, so less than B's host took.
        uint64_t MinDataBytes;
    };
    struct Case {
        const char *Name;
        uint8_t Side;
        bool ConnectionEnded;
        std::vector<Row> Rows;
    } cases[] = {
        {"A: its tunnel and the connection inside it",
         0,
         false,
         {{kIpA, kIpB, kPort, kPort, 0, true, 0}, {hostB, hostA, 80, 40000, kTid, false, 1000}}},
        {"B: its tunnel and the connection inside it",
         1,
         false,
         {{kIpB, kIpA, kPort, kPort, 0, true, 0}, {hostA, hostB, 40000, 80, kTid, false, 3000}}},
        {"A: the tunnel alone once the connection ended", 0, true, {{kIpA, kIpB, kPort, kPort, 0, true, 0}}},
        {"B: the tunnel alone once the connection ended", 1, true, {{kIpB, kIpA, kPort, kPort, 0, true, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ORV_ENGINE *e = engine[c.Side];
        if (c.ConnectionEnded) {
            ORV_FLOW_KEY k{};
            k.SrcIp.V4 = c.Side == 0 ? hostB : hostA;
            k.DstIp.V4 = c.Side == 0 ? hostA : hostB;
            k.SrcPort = c.Side == 0 ? 80 : 40000;
            k.DstPort = c.Side == 0 ? 40000 : 80;
            k.Protocol = 6;
            k.TunnelId = kTid;
            ORV_FLOW *f = ORV_EFlowFindFlowByKey(e->FlowMgr, &k, TRUE);
            ASSERT_NE(nullptr, f);
            ORV_EFlowForceDestroyFlow(f);
            ORV_TCP_FLOW_STATS st;
            EXPECT_EQ(ORV_STATUS_NOTEXIST, ORV_EngineGetFlowStats(e, &k, &st, nullptr));
        }
        std::vector<ORV_TCP_FLOW_STATS_INTERNAL> internal;
        const std::vector<ORV_FLOW_STATS_TCP_ACC> got = AccFlows(e, &internal);
        ASSERT_EQ(c.Rows.size(), got.size());
        EXPECT_EQ(static_cast<long long>(c.Rows.size()), StatsCounter(oe[c.Side], "NumOfAccFlows"));
        EXPECT_EQ(static_cast<long long>(c.Rows.size()), StatsCounter(oe[c.Side], "V4.NumOfAccFlows"));
        EXPECT_EQ(0, StatsCounter(oe[c.Side], "V6NumOfAccFlows"));
        for (size_t i = 0; i < got.size(); i++) {
            const Row &want = c.Rows[i];
            const ORV_FLOW_INFO &f = got[i].Flow;
            EXPECT_EQ(want.Src, f.Key.SrcIp.V4) << i;
            EXPECT_EQ(want.Dst, f.Key.DstIp.V4) << i;
            EXPECT_EQ(want.SrcPort, f.Key.SrcPort) << i;
            EXPECT_EQ(want.DstPort, f.Key.DstPort) << i;
            EXPECT_EQ(6, f.Key.Protocol) << i;
            EXPECT_EQ(want.TunnelId, f.Key.TunnelId) << i;
            EXPECT_EQ(want.IsV2Tunnel ? 1u : 0u, f.IsV2Tunnel) << i;
            EXPECT_EQ(0u, f.IsV1Tunnel) << i;
            const ORV_TCP_FLOW_STATS st = TcpStatsOf(got[i]);
            EXPECT_GT(st.LifeTimeMS, 0u) << i;
            EXPECT_GE(st.TxDataBytes + st.RxDataBytes, want.MinDataBytes) << i;
            EXPECT_GT(internal[i].CWnd, 0u) << i << ": the internal statistics come with the row";
            // A look-up by the row's key gives the same statistics.
            ORV_TCP_FLOW_STATS byKey;
            ORV_TCP_FLOW_STATS_INTERNAL byKeyInternal;
            ASSERT_EQ(ORV_STATUS_OK, ORV_EngineGetFlowStats(e, &f.Key, &byKey, &byKeyInternal)) << i;
            EXPECT_EQ(0, memcmp(&st, &byKey, sizeof(st))) << i;
            EXPECT_EQ(internal[i].CWnd, byKeyInternal.CWnd) << i;
        }
    }
}

// A flow that ends while an enumeration of the accelerated flows is under way moves the cursor past
// itself: the enumeration goes on with the flows that remain.
TEST_F(LttRoad, AnEnumerationGoesOnPastAFlowThatEnds)
{
    ASSERT_TRUE(Establish());
    Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
    Run(1, 4);
    ORV_ENGINE *e = engine[0];
    ORV_FLOW_ENUM *en = ORV_EngineCreateFlowEnum(e, ORV_FLOW_TYPE_TCP_ACC);
    ASSERT_NE(nullptr, en);
    ORV_FLOW_STATS_TCP_ACC row[2];
    ASSERT_EQ(1u, ORV_EngineEnumTcpAccFlows(e, en, row, nullptr, 1));
    EXPECT_EQ(1u, row[0].Flow.IsV2Tunnel) << "the tunnel's flow comes first";
    ORV_FLOW_STATS_TCP_ACC all[2];
    ORV_FLOW_ENUM *whole = ORV_EngineCreateFlowEnum(e, ORV_FLOW_TYPE_TCP_ACC);
    ASSERT_EQ(2u, ORV_EngineEnumTcpAccFlows(e, whole, all, nullptr, 2));
    ORV_EngineDestroyFlowEnum(e, whole);
    ORV_FLOW *inner = ORV_EFlowFindFlowByKey(e->FlowMgr, &all[1].Flow.Key, TRUE);
    ASSERT_NE(nullptr, inner);
    ORV_EFlowForceDestroyFlow(inner);
    EXPECT_EQ(0u, ORV_EngineEnumTcpAccFlows(e, en, row, nullptr, 2)) << "nothing is left behind the cursor";
    ORV_EngineDestroyFlowEnum(e, en);
}

// An inner connection's last segments toward the far host leave as the connection ends: the ACK
// of the far host's FIN that completes a close, and a RST its own host sent or the engine made.
// Through an encrypted tunnel they come back from encryption after the connection ended there,
// and still cross: dropped, the far host would wait for them forever (LAST-ACK, or a connection
// that never hears of its reset).
TEST_F(LttRoad, AnInnerConnectionsLastSegmentsCrossAnEncryptedTunnelAfterItEnds)
{
    struct Row {
        const char *Name;
        Crypt Mode;
        bool Reset;        // A's host resets instead of closing
        bool BClosesFirst; // B's host sends its FIN first
    } rows[] = {
        {"a close, encryption answered at once", Crypt::Inline, false, false},
        {"a close, encryption answered later", Crypt::Later, false, false},
        {"a close begun by B, encryption answered later", Crypt::Later, false, true},
        {"a reset, encryption answered later", Crypt::Later, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        TearDown();
        wire.~Wire();
        new (&wire) Wire();
        SetUp();
        wire.Cfg[0].IsEncrypted = wire.Cfg[1].IsEncrypted = 1;
        ASSERT_TRUE(Establish());
        wire.Mode = r.Mode;
        auto pump = [&](int Steps) {
            for (int i = 0; i < Steps; i++) {
                CompleteCrypto();
                Run(1);
            }
        };
        // The TCP segments a host got out of the tunnel, as (flags, ack).
        auto got = [&](uint8_t Side) {
            std::vector<std::pair<uint8_t, uint32_t>> v;
            for (const auto &p : wire.Delivered[Side])
                if (p.size() >= 40u && p[9] == 6)
                    v.emplace_back(p[33], Get32(&p[28]));
            return v;
        };
        auto has = [&](uint8_t Side, uint8_t Flags, uint32_t Ack) {
            for (const auto &s : got(Side))
                if ((s.first & Flags) == Flags && (!(Flags & 0x10) || s.second == Ack))
                    return true;
            return false;
        };
        Send(0, Tcp(true, 1000, 0, 0x02, 0, 0), true);
        pump(4);
        Send(1, Tcp(false, 5000, 1001, 0x12, 0, 0), true);
        pump(4);
        Send(0, Tcp(true, 1001, 5001, 0x10, 0, 0), true);
        pump(4);
        Send(0, Tcp(true, 1001, 5001, 0x18, 1000, 3), true);
        pump(4);
        Send(1, Tcp(false, 5001, 2001, 0x10, 0, 0), true);
        pump(4);
        if (!InnerConnection(0) || !InnerConnection(1)) {
            ADD_FAILURE() << "the connection is carried on both sides";
            continue;
        }
        wire.Delivered.clear();
        if (r.Reset) {
            Send(0, Tcp(true, 2001, 5001, 0x14, 0, 0), true);
            pump(6);
            EXPECT_TRUE(has(1, 0x04, 0)) << "B's host hears of the reset";
            continue;
        }
        // One host closes, the other answers with its own FIN, the first acknowledges it.
        const uint8_t first = r.BClosesFirst ? 1 : 0, second = first ^ 1;
        const uint32_t seqFirst = first == 0 ? 2001 : 5001, seqSecond = second == 0 ? 2001 : 5001;
        Send(first, Tcp(first == 0, seqFirst, seqSecond, 0x11, 0, 0), true);
        pump(6);
        if (!has(second, 0x01, 0)) {
            ADD_FAILURE() << "the first FIN crosses";
            continue;
        }
        Send(second, Tcp(second == 0, seqSecond, seqFirst + 1, 0x11, 0, 0), true);
        pump(6);
        if (!has(first, 0x11, seqFirst + 1)) {
            ADD_FAILURE() << "the second FIN crosses with the ACK of the first";
            continue;
        }
        Send(first, Tcp(first == 0, seqFirst + 1, seqSecond + 1, 0x10, 0, 0), true);
        pump(6);
        EXPECT_EQ(LINK_TERMINATED, InnerConnection(first)->L2W.TcpLink.State) << "the close ended the connection";
        EXPECT_TRUE(has(second, 0x10, seqSecond + 1)) << "the host that closed second gets the ACK of its FIN";
        // Its FIN sent again (that ACK lost on the way) is answered again.
        wire.Delivered.clear();
        Send(second, Tcp(second == 0, seqSecond, seqFirst + 1, 0x11, 0, 0), true);
        pump(6);
        EXPECT_TRUE(has(second, 0x10, seqSecond + 1)) << "a FIN sent again is acknowledged again";
        EXPECT_EQ(wire.HandOffs, wire.Answers);
    }
    EXPECT_EQ(0, wire.Stray);
}
