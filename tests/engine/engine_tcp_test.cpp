// Split TCP behind a fake datapath: a scripted LAN host (the desktop) and WAN host (the server)
// exchange segments through one accelerated flow. Every packet the engine sends is parsed and
// its checksums are checked; every packet handed in must come out or be freed.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEnginePmtu.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"

namespace {

constexpr uint32_t kWanIf = 1, kLanIf = 257;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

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
uint32_t Get32(const uint8_t *P)
{
    return static_cast<uint32_t>(Get16(P)) << 16 | Get16(P + 2);
}

// What the engine sent, parsed.
struct Seg {
    bool ToWan = false;
    uint8_t Flags = 0;
    uint32_t Seq = 0, Ack = 0;
    uint16_t Win = 0;
    uint32_t L2Len = 0; // the packet's length as the platform sends it
    std::vector<uint8_t> Opts;
    std::vector<uint8_t> Data;
    bool ChecksumOk = false;
    uint16_t Mss() const
    {
        for (size_t i = 0; i + 1 < Opts.size();) {
            if (Opts[i] == 0)
                break;
            if (Opts[i] == 1) {
                i++;
                continue;
            }
            if (Opts[i] == 2 && i + 3 < Opts.size())
                return Get16(&Opts[i + 2]);
            i += Opts[i + 1] ? Opts[i + 1] : 1;
        }
        return 0;
    }
    bool HasOption(uint8_t Kind) const
    {
        for (size_t i = 0; i < Opts.size();) {
            if (Opts[i] == 0)
                break;
            if (Opts[i] == 1) {
                i++;
                continue;
            }
            if (Opts[i] == Kind)
                return true;
            if (i + 1 >= Opts.size() || Opts[i + 1] < 2)
                break;
            i += Opts[i + 1];
        }
        return false;
    }
};

struct Fake {
    uint64_t Ms = 100000, Us = 100000000;
    uint16_t Mtu = 1500;
    std::vector<Seg> Sent;
    std::set<uint32_t> Throttled; // rate limits over their budget
};
Fake *g_Fake;

uint32_t SumBytes(const uint8_t *P, size_t N, uint32_t S)
{
    for (size_t i = 0; i + 1 < N; i += 2)
        S += static_cast<uint32_t>(P[i] << 8 | P[i + 1]);
    if (N & 1)
        S += static_cast<uint32_t>(P[N - 1] << 8);
    return S;
}
uint16_t FoldSum(uint32_t S)
{
    while (S >> 16)
        S = (S & 0xffff) + (S >> 16);
    return static_cast<uint16_t>(S);
}

int SendOp(uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    QN_ENV_PACKET &e = P->EnvPacket;
    uint8_t *ip = e.Buf + e.L3Offset;
    // What the datapath completes before the wire, after reading the IP version and transport.
    if (ip + 40 <= e.Tail && (ip[0] >> 4) == 6) {
        P->PacketFlags |= QN_PKT_FLAG_IPV6;
        e.L4Proto = ip[6];
    }
    ORV_TxChecksum(P);
    Seg s;
    s.ToWan = T->OutIfIndex == kWanIf;
    s.L2Len = P->L2Len;
    const bool v6 = (ip[0] >> 4) == 6;
    const uint32_t ihl = v6 ? 40u : (ip[0] & 0xf) * 4u;
    const uint32_t total = v6 ? 40u + Get16(ip + 4) : Get16(ip + 2);
    const uint8_t proto = v6 ? ip[6] : ip[9];
    if (proto == 6 && total >= ihl + 20 && e.L3Offset + total <= static_cast<uint32_t>(e.Tail - e.Buf)) {
        uint8_t *t = ip + ihl;
        // A sum still partial is completed by the kernel as the packet leaves: the segment summed
        // with the field as it stands.
        if (P->PacketFlags & QN_PKT_FLAG_NEEDSUM)
            Put16(t + 16, static_cast<uint16_t>(~FoldSum(SumBytes(t, total - ihl, 0))));
        const uint32_t hl = (t[12] >> 4) * 4u, l4 = total - ihl;
        s.Seq = Get32(t + 4);
        s.Ack = Get32(t + 8);
        s.Flags = t[13];
        s.Win = Get16(t + 14);
        if (hl >= 20 && hl <= l4) {
            s.Opts.assign(t + 20, t + hl);
            s.Data.assign(t + hl, t + l4);
        }
        uint32_t sum = (v6 ? SumBytes(ip + 8, 32, 0) : SumBytes(ip + 12, 8, 0)) + 6 + l4;
        sum = SumBytes(t, l4, sum);
        const bool ipOk = v6 || FoldSum(SumBytes(ip, ihl, 0)) == 0xffff;
        s.ChecksumOk = FoldSum(sum) == 0xffff && ipOk;
    } else {
        s.ChecksumOk = FoldSum(SumBytes(ip, ihl, 0)) == 0xffff;
    }
    g_Fake->Sent.push_back(s);
    QN_OpaquePacketDestory(P);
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

constexpr uint32_t kLanIp = 0x0a000002, kWanIp = 0x0a010002;
constexpr uint16_t kLanPort = 40000, kWanPort = 80;
// The same hosts over IPv6: the LAN host fd00::a00:2, the WAN host 2001:db8::a01:2.
constexpr uint8_t kLanIp6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 2};
constexpr uint8_t kWanIp6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 1, 0, 2};

// A segment a host sends.
struct In {
    bool FromWan = false;
    uint8_t Flags = kAck;
    uint32_t Seq = 0, Ack = 0;
    uint16_t Win = 65535;
    std::vector<uint8_t> Opts;
    uint32_t Payload = 0;
    uint8_t Fill = 0;
    bool Df = true;
    int DoffOverride = 0;
    uint16_t LanPort = kLanPort; // another connection between the same two hosts
    // The sender left its TCP checksum to its card: the field holds the pseudo-header sum.
    bool PartialSum = false;
    bool V6 = false;
};

QN_OPAQUE_PACKET *Make(const In &S)
{
    std::vector<uint8_t> opts = S.Opts;
    while (opts.size() % 4)
        opts.push_back(0);
    const uint32_t l4h = 20 + static_cast<uint32_t>(opts.size());
    const uint32_t l3h = S.V6 ? 40 : 20;
    const uint32_t total = l3h + l4h + S.Payload;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    if (S.V6) {
        ip[0] = 0x60;
        Put16(ip + 4, static_cast<uint16_t>(l4h + S.Payload));
        ip[6] = 6;
        ip[7] = 64;
        memcpy(ip + 8, S.FromWan ? kWanIp6 : kLanIp6, 16);
        memcpy(ip + 24, S.FromWan ? kLanIp6 : kWanIp6, 16);
    } else {
        ip[0] = 0x45;
        Put16(ip + 2, static_cast<uint16_t>(total));
        Put16(ip + 4, 7);
        Put16(ip + 6, S.Df ? 0x4000 : 0);
        ip[8] = 64;
        ip[9] = 6;
        Put32(ip + 12, S.FromWan ? kWanIp : kLanIp);
        Put32(ip + 16, S.FromWan ? kLanIp : kWanIp);
    }
    uint8_t *t = ip + l3h;
    Put16(t, S.FromWan ? kWanPort : S.LanPort);
    Put16(t + 2, S.FromWan ? S.LanPort : kWanPort);
    Put32(t + 4, S.Seq);
    Put32(t + 8, S.Ack);
    t[12] = static_cast<uint8_t>((S.DoffOverride ? S.DoffOverride : l4h / 4) << 4);
    t[13] = S.Flags;
    Put16(t + 14, S.Win);
    if (!opts.empty())
        memcpy(t + 20, opts.data(), opts.size());
    for (uint32_t i = 0; i < S.Payload; i++)
        t[l4h + i] = static_cast<uint8_t>(S.Fill + i);
    const uint32_t pseudo = (S.V6 ? SumBytes(ip + 8, 32, 0) : SumBytes(ip + 12, 8, 0)) + 6 + l4h + S.Payload;
    if (S.PartialSum) {
        Put16(t + 16, FoldSum(pseudo));
        p->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    } else {
        Put16(t + 16, static_cast<uint16_t>(~FoldSum(SumBytes(t, l4h + S.Payload, pseudo))));
    }
    if (S.V6)
        p->PacketFlags |= QN_PKT_FLAG_IPV6;
    else
        Put16(ip + 10, static_cast<uint16_t>(~FoldSum(SumBytes(ip, 20, 0))));
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->Flags = S.FromWan ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    return p;
}

const std::vector<uint8_t> kMss1460 = {2, 4, 0x05, 0xb4};
const std::vector<uint8_t> kSackPerm = {4, 2};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts)
{
    std::vector<uint8_t> v;
    for (const auto &p : Parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

std::vector<uint8_t> SackBytes(const std::vector<std::pair<uint32_t, uint32_t>> &Blocks)
{
    std::vector<uint8_t> v;
    for (const auto &b : Blocks) {
        uint8_t x[8];
        Put32(x, b.first);
        Put32(x + 4, b.second);
        v.insert(v.end(), x, x + 8);
    }
    return v;
}

class SplitTcp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        g_Fake = &fake;
        ops = QN_ENGINE_PLATFORM_OPS{};
        ops.BaseSendPacket = SendOp;
        ops.GetMilliSecondTicks = [] { return g_Fake->Ms; };
        ops.GetMicroSecondTicks = [] { return g_Fake->Us; };
        ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return g_Fake->Mtu; };
        ops.RateLimitIsThrottle = [](uint32_t Id) { return g_Fake->Throttled.count(Id) ? 1u : 0u; };
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
        ASSERT_NE(nullptr, engine);
        ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr));
        engine->Flags = 0x1006;
        live = LivePackets();
    }
    void TearDown() override
    {
        QN_BaseEngineDestroy(0);
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
        for (const Seg &s : all)
            EXPECT_TRUE(s.ChecksumOk) << "seq " << s.Seq << " flags " << int(s.Flags);
    }
    // The engine again from nothing, for the next case of a table.
    void FreshEngine()
    {
        QN_BaseEngineDestroy(0);
        engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
        ASSERT_NE(nullptr, engine);
        ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr));
        engine->Flags = 0x1006;
    }
    // One segment through the engine's event step; answers what left.
    std::vector<Seg> Rx(const In &S)
    {
        fake.Sent.clear();
        ORV_TRANSIT t{};
        t.InIfIndex = S.FromWan ? kWanIf : kLanIf;
        t.OutIfIndex = S.FromWan ? kLanIf : kWanIf;
        t.Actions = static_cast<uint16_t>(ORV_FLOW_ACTION_ACC | rxActions);
        t.LanRateLimitId = rxLanRateLimitId;
        t.Priority = rxPriority;
        In s = S;
        s.PartialSum = s.PartialSum || partialSums;
        s.V6 = s.V6 || v6;
        ORV_EngineProcessEvents(engine, Make(s), &t);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        return fake.Sent;
    }
    std::vector<Seg> Tick(uint32_t Ms)
    {
        fake.Sent.clear();
        fake.Ms += Ms;
        fake.Us += Ms * 1000ull;
        ORV_EngineProcessEvents(engine, nullptr, nullptr);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        return fake.Sent;
    }
    static std::vector<Seg> Only(const std::vector<Seg> &V, bool ToWan)
    {
        std::vector<Seg> o;
        for (const Seg &s : V)
            if (s.ToWan == ToWan)
                o.push_back(s);
        return o;
    }
    ORV_FLOW *Flow(uint16_t LanPort = kLanPort)
    {
        ORV_FLOW_KEY k{};
        if (v6) {
            k.IsV6 = 1;
            memcpy(k.SrcIp.V6, kLanIp6, 16);
            memcpy(k.DstIp.V6, kWanIp6, 16);
        } else {
            k.SrcIp.V4 = kLanIp;
            k.DstIp.V4 = kWanIp;
        }
        k.SrcPort = LanPort;
        k.DstPort = kWanPort;
        k.Protocol = 6;
        return ORV_EFlowFindFlowByKey(engine->FlowMgr, &k, FALSE);
    }
    ORV_FLOW_TCP_EXT *Ext(uint16_t LanPort = kLanPort)
    {
        ORV_FLOW *f = Flow(LanPort);
        return f && ORV_EFlowIsAccelerated(f) ? static_cast<ORV_FLOW_TCP_EXT *>(f->Ext) : nullptr;
    }
    ORV_TCPLINK *L2W() { return &Ext()->L2W.TcpLink; }
    ORV_TCPLINK *W2L() { return &Ext()->W2L; }

    // The three-way handshake: LAN ISN 1000, WAN ISN 5000; options as given to both SYNs.
    void Open(const std::vector<uint8_t> &LanOpts = Cat({kMss1460, kSackPerm}),
              const std::vector<uint8_t> &WanOpts = Cat({kMss1460, kSackPerm}), uint16_t LanWin = 65535,
              uint16_t WanWin = 65535, uint32_t SynAckAfterMs = 0)
    {
        In syn;
        syn.Flags = kSyn;
        syn.Seq = lanIsn;
        syn.Win = LanWin;
        syn.Opts = LanOpts;
        auto out = Rx(syn);
        ASSERT_EQ(1u, out.size());
        ASSERT_TRUE(out[0].ToWan);
        ASSERT_NE(nullptr, Ext()) << "the flow was not accelerated";
        fake.Ms += SynAckAfterMs; // the WAN round trip the SYN-ACK takes
        fake.Us += SynAckAfterMs * 1000ull;
        In synAck;
        synAck.FromWan = true;
        synAck.Flags = kSyn | kAck;
        synAck.Seq = wanIsn;
        synAck.Ack = lanIsn + 1;
        synAck.Win = WanWin;
        synAck.Opts = WanOpts;
        out = Rx(synAck);
        ASSERT_EQ(1u, out.size());
        ASSERT_FALSE(out[0].ToWan);
        ASSERT_NE(nullptr, Ext());
        In ack;
        ack.Seq = lanIsn + 1;
        ack.Ack = wanIsn + 1;
        ack.Win = LanWin;
        out = Rx(ack);
        ASSERT_EQ(1u, out.size());
        ASSERT_TRUE(out[0].ToWan);
        ASSERT_EQ(LINK_ESTABLISHED, L2W()->State);
        ASSERT_EQ(LINK_ESTABLISHED, W2L()->State);
        lanNext = lanIsn + 1;
        wanNext = wanIsn + 1;
    }
    // Data from the LAN host at lanNext (advanced).
    std::vector<Seg> LanData(uint32_t Len, uint8_t Flags = kAck, uint16_t Win = 65535)
    {
        In d;
        d.Seq = lanNext;
        d.Ack = wanAcked;
        d.Payload = Len;
        d.Fill = static_cast<uint8_t>(lanNext);
        d.Flags = Flags;
        d.Win = Win;
        lanNext += Len + ((Flags & kFin) ? 1 : 0);
        if (!wanAcked)
            d.Ack = wanIsn + 1;
        return Rx(d);
    }
    std::vector<Seg> WanSeg(uint32_t Seq, uint32_t Len, uint32_t Ack, uint8_t Flags = kAck, uint16_t Win = 65535)
    {
        In d;
        d.FromWan = true;
        d.Seq = Seq;
        d.Ack = Ack;
        d.Payload = Len;
        d.Fill = static_cast<uint8_t>(Seq);
        d.Flags = Flags;
        d.Win = Win;
        return Rx(d);
    }
    std::vector<Seg> LanAck(uint32_t Ack, uint16_t Win = 65535, uint8_t Flags = kAck)
    {
        In a;
        a.Seq = lanNext;
        a.Ack = Ack;
        a.Win = Win;
        a.Flags = Flags;
        return Rx(a);
    }
    std::vector<Seg> WanAck(uint32_t Ack, uint16_t Win = 65535)
    {
        In a;
        a.FromWan = true;
        a.Seq = wanNext;
        a.Ack = Ack;
        a.Win = Win;
        return Rx(a);
    }

    Fake fake;
    QN_ENGINE_PLATFORM_OPS ops{};
    ORV_OPAQUE_ENGINE *oe = nullptr;
    ORV_ENGINE *engine = nullptr;
    uint64_t live = 0;
    std::vector<Seg> all;
    uint32_t lanIsn = 1000, wanIsn = 5000;
    uint32_t lanNext = 0, wanNext = 0, wanAcked = 0;
    // What the datapath's rate limiter marks on every segment it hands in.
    uint16_t rxActions = 0;
    uint32_t rxLanRateLimitId = 0;
    uint8_t rxPriority = 0;   // the flow's priority as the datapath classified it
    bool partialSums = false; // both hosts leave their TCP checksums partial
    bool v6 = false;          // both hosts speak IPv6
};

TEST_F(SplitTcp, SynOptionsMssAndDowngrades)
{
    struct Case {
        const char *Name;
        uint16_t Mtu;
        std::vector<uint8_t> Opts;
        uint16_t Win;
        bool WantAcc;
        uint16_t WantMss;     // relayed MSS
        uint16_t WantLinkMss; // what the W2L link sends with
    } cases[] = {
        {"MSS 1460 over MTU 1400", 1400, Cat({kMss1460, kSackPerm}), 65535, true, 1360, 1360},
        {"MSS 1460 over MTU 1500", 1500, Cat({kMss1460, kSackPerm}), 65535, true, 1460, 1460},
        {"MSS 1200 kept", 1500, {2, 4, 0x04, 0xb0, 4, 2}, 65535, true, 1200, 1200},
        {"no MSS option", 1500, kSackPerm, 65535, true, 536, 536},
        {"MSS 100 kept", 1500, {2, 4, 0, 100}, 65535, true, 100, 100},
        {"MSS 80: the link sends the floor, 88", 1500, {2, 4, 0, 80}, 65535, true, 80, 88},
        {"MSS 60 is malformed", 1500, {2, 4, 0, 60}, 65535, false, 0, 0},
        {"two MSS options", 1500, Cat({kMss1460, kMss1460}), 65535, false, 0, 0},
        {"MSS of length 3", 1500, {2, 3, 5, 1}, 65535, false, 0, 0},
        {"option past the header", 1500, {8, 40, 0, 0}, 65535, false, 0, 0},
        {"window of the no-acceleration mark", 1500, Cat({kMss1460, kSackPerm}), 21841, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        fake.Mtu = c.Mtu;
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        In syn;
        syn.Flags = kSyn;
        syn.Seq = lanIsn;
        syn.Win = c.Win;
        syn.Opts = c.Opts;
        auto out = Rx(syn);
        ASSERT_EQ(1u, out.size());
        EXPECT_TRUE(out[0].ToWan);
        EXPECT_EQ(c.WantAcc, Ext() != nullptr || (Flow() && ORV_EFlowIsAccelerated(Flow())));
        if (c.WantAcc) {
            EXPECT_EQ(ORV_ETCP_SYN_WIN_LAN, out[0].Win);
            EXPECT_EQ(c.WantMss, out[0].Mss());
            EXPECT_EQ(c.WantLinkMss, W2L()->Mss);
            EXPECT_EQ(0u, out[0].Opts.size() % 4);
            EXPECT_LE(out[0].Opts.size(), 40u);
        } else {
            // Relayed as it came.
            EXPECT_EQ(c.Win, out[0].Win);
            std::vector<uint8_t> padded = c.Opts;
            while (padded.size() % 4)
                padded.push_back(0);
            EXPECT_EQ(padded, out[0].Opts);
            EXPECT_FALSE(Flow() && ORV_EFlowIsAccelerated(Flow()));
        }
    }
}

// The WAN host's SYN-ACK sets the size of what the engine sends it: any MSS it offers down to
// the floor of 88 (narrow paths offer less than 536), and the LAN host's large writes are cut to
// it, less the options each segment carries (timestamps); an offer below the floor sends at the
// floor.
TEST_F(SplitTcp, TheSynAcksMssBindsWhatGoesToTheWanHostDownToTheFloor)
{
    const std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 0};
    const struct {
        uint16_t Offer;
        bool Timestamps;
        uint16_t Mss;  // the link's
        uint16_t Data; // what one segment carries
    } rows[] = {{1460, false, 1460, 1460}, {536, false, 536, 536}, {512, false, 512, 512}, {400, false, 400, 400},
                {256, false, 256, 256},    {100, false, 100, 100}, {88, false, 88, 88},    {80, false, 88, 88},
                {1460, true, 1460, 1448},  {536, true, 536, 524},  {400, true, 400, 388},  {88, true, 88, 76}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.Offer) + (r.Timestamps ? " with timestamps" : ""));
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        const std::vector<uint8_t> mss = {2, 4, static_cast<uint8_t>(r.Offer >> 8), static_cast<uint8_t>(r.Offer)};
        const std::vector<uint8_t> opts = r.Timestamps ? ts : std::vector<uint8_t>{};
        Open(Cat({kMss1460, kSackPerm, opts}), Cat({mss, kSackPerm, opts}));
        EXPECT_EQ(r.Mss, L2W()->Mss);
        In d;
        d.Seq = lanNext;
        d.Ack = wanIsn + 1;
        d.Opts = opts;
        d.Payload = 3000;
        d.Fill = static_cast<uint8_t>(lanNext);
        lanNext += d.Payload;
        const auto wan = Only(Rx(d), true);
        ASSERT_FALSE(wan.empty());
        EXPECT_EQ(r.Data, wan[0].Data.size());
        for (const Seg &s : wan)
            EXPECT_LE(s.Opts.size() + s.Data.size(), r.Mss);
    }
}

TEST_F(SplitTcp, OptionListsAreRebuiltOnFourByteBoundaries)
{
    // Timestamps, window scale, SACK permitted and an unknown option, in awkward places.
    const std::vector<uint8_t> opts = {1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 30, 3, 1, 2, 4, 0x05, 0xb4};
    In syn;
    syn.Flags = kSyn;
    syn.Seq = lanIsn;
    syn.Opts = opts;
    auto out = Rx(syn);
    ASSERT_EQ(1u, out.size());
    const Seg &s = out[0];
    EXPECT_EQ(0u, s.Opts.size() % 4);
    EXPECT_LE(s.Opts.size(), 40u);
    EXPECT_TRUE(s.HasOption(2));
    EXPECT_TRUE(s.HasOption(3));
    EXPECT_TRUE(s.HasOption(4));
    EXPECT_TRUE(s.HasOption(8));
    EXPECT_TRUE(s.HasOption(30));
    EXPECT_EQ(1460, s.Mss());
    // Every option other than padding starts where its NOPs end it on a 4-byte boundary.
    for (size_t i = 0; i < s.Opts.size();) {
        if (s.Opts[i] == 0)
            break;
        if (s.Opts[i] == 1) {
            i++;
            continue;
        }
        EXPECT_EQ(0u, (i + s.Opts[i + 1]) % 4) << "option " << int(s.Opts[i]);
        i += s.Opts[i + 1];
    }
    EXPECT_EQ(7, L2W()->In.SrcWinScale);
    EXPECT_TRUE(W2L()->Out.IsTsEnabled);
}

// Hosts whose TCP checksums stay partial (the desktop's own stack offloads them, and a peer's
// reach the datapath as it sent them over a link that keeps them): the engine relays their
// segments with new acknowledgement numbers, windows, timestamps and wiped SACK blocks, and
// every segment must still reach its receiver with a right checksum once the kernel has
// completed what is left to it (the fixture checks every sent segment at its end).
TEST_F(SplitTcp, SegmentsWhoseSumsArePartialLeaveRightAfterEveryRewrite)
{
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial sums" : "complete sums");
        FreshEngine();
        fake.Sent.clear();
        all.clear();
        partialSums = partial;
        const std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0};
        Open(Cat({kMss1460, kSackPerm, ts}), Cat({kMss1460, kSackPerm, ts}));
        ASSERT_TRUE(W2L()->Out.IsTsEnabled);
        In lan;
        lan.Opts = ts;
        for (int i = 0; i < 3; i++) {
            lan.Seq = lanNext;
            lan.Ack = wanNext;
            lan.Payload = 1000;
            lanNext += 1000;
            ASSERT_EQ(1u, Only(Rx(lan), true).size()) << "relayed toward the WAN";
        }
        // The WAN host's data, one segment out of order, then the hole filled by a segment that
        // also carries a SACK block (wiped on its way to the LAN host).
        In wan;
        wan.FromWan = true;
        wan.Opts = ts;
        wan.Ack = lanNext;
        wan.Seq = wanNext + 1000;
        wan.Payload = 1000;
        Rx(wan);
        wan.Seq = wanNext;
        std::vector<uint8_t> sack = {1, 1, 5, 10};
        const auto block = SackBytes({{lanNext - 1000, lanNext}});
        sack.insert(sack.end(), block.begin(), block.end());
        wan.Opts = Cat({ts, sack});
        const auto out = Rx(wan);
        EXPECT_EQ(2u, Only(out, false).size()) << "both go to the LAN host";
        wanNext += 2000;
        for (const Seg &s : Only(out, false))
            EXPECT_FALSE(s.HasOption(5)) << "the WAN host's SACK blocks stay in the engine";
        Tick(50);
        ASSERT_FALSE(all.empty());
        for (const Seg &s : all)
            EXPECT_TRUE(s.ChecksumOk) << (s.ToWan ? "to the WAN" : "to the LAN") << ", seq " << s.Seq << " flags "
                                      << int(s.Flags);
    }
}

TEST_F(SplitTcp, HandshakeEstablishesThePairAndRelaysTheThirdAck)
{
    Open();
    const Seg &third = all.back();
    EXPECT_TRUE(third.ToWan);
    EXPECT_EQ(lanIsn + 1, third.Seq);
    EXPECT_EQ(wanIsn + 1, third.Ack);
    EXPECT_EQ(L2W()->Out.PrevAdvWin, third.Win);
    EXPECT_EQ(16u * 1460u, Ext()->L2W.InitialAdvWin);
    // The SYN-ACK toward the LAN host.
    const Seg &synAck = all[1];
    EXPECT_EQ(kSyn | kAck, synAck.Flags);
    EXPECT_EQ(1460, synAck.Mss());
    EXPECT_EQ(18u * 1460u, L2W()->Cst.CWnd);
    EXPECT_EQ(32u * 1460u, W2L()->Cst.CWnd);
    // The range maximum scaled by the pool's free share: nearly all of it is free here.
    EXPECT_LE(L2W()->QLimit, uint32_t(ORV_ECfg.L2WLinkLimitMax));
    EXPECT_GE(L2W()->QLimit, uint32_t(ORV_ECfg.L2WLinkLimitMax) - 8u);
}

TEST_F(SplitTcp, HandshakeWithoutSackEitherWayIsDowngraded)
{
    In syn;
    syn.Flags = kSyn;
    syn.Seq = lanIsn;
    syn.Opts = kMss1460;
    Rx(syn);
    ASSERT_NE(nullptr, Ext());
    In synAck;
    synAck.FromWan = true;
    synAck.Flags = kSyn | kAck;
    synAck.Seq = wanIsn;
    synAck.Ack = lanIsn + 1;
    synAck.Opts = kMss1460;
    auto out = Rx(synAck);
    ASSERT_EQ(1u, out.size());
    EXPECT_FALSE(out[0].ToWan);
    EXPECT_FALSE(ORV_EFlowIsAccelerated(Flow()));
}

TEST_F(SplitTcp, BrokenThirdAckResetsBothSides)
{
    struct Case {
        const char *Name;
        uint32_t SeqDelta, Ack;
    } cases[] = {
        {"ACK short of the SYN-ACK", 1, 5000},
        {"sequence far ahead", 0x20000, 5001},
        {"sequence behind", 0xffffffff, 5001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        In syn;
        syn.Flags = kSyn;
        syn.Seq = lanIsn;
        syn.Opts = Cat({kMss1460, kSackPerm});
        Rx(syn);
        In synAck;
        synAck.FromWan = true;
        synAck.Flags = kSyn | kAck;
        synAck.Seq = wanIsn;
        synAck.Ack = lanIsn + 1;
        synAck.Opts = Cat({kMss1460, kSackPerm});
        Rx(synAck);
        In ack;
        ack.Seq = lanIsn + c.SeqDelta;
        ack.Ack = c.Ack;
        auto out = Rx(ack);
        EXPECT_EQ(LINK_TERMINATED, L2W()->State);
        EXPECT_EQ(LINK_TERMINATED, W2L()->State);
        ASSERT_EQ(2u, out.size());
        EXPECT_TRUE(out[0].Flags & kRst);
        EXPECT_TRUE(out[1].Flags & kRst);
    }
}

TEST_F(SplitTcp, LanDataIsAcknowledgedAtOnceAndRelayedToTheWan)
{
    Open();
    for (int i = 0; i < 3; i++) {
        const uint32_t seq = lanNext;
        auto out = LanData(1000);
        auto lan = Only(out, false), wan = Only(out, true);
        ASSERT_EQ(1u, lan.size());
        EXPECT_EQ(lanNext, lan[0].Ack) << "the LAN host's data is acknowledged by the engine";
        EXPECT_EQ(16u * 1460u, lan[0].Win);
        ASSERT_EQ(1u, wan.size());
        EXPECT_EQ(seq, wan[0].Seq);
        EXPECT_EQ(1000u, wan[0].Data.size());
        EXPECT_EQ(static_cast<uint8_t>(seq), wan[0].Data[0]);
        EXPECT_EQ(wanIsn + 1, wan[0].Ack);
    }
    EXPECT_EQ(3u, L2W()->Out.NumOfPackets) << "kept until the WAN host acknowledges";
    auto out = WanAck(lanNext);
    EXPECT_TRUE(out.empty()) << "a pure ACK is consumed";
    EXPECT_EQ(0u, L2W()->Out.NumOfPackets);
    EXPECT_EQ(3000u, Ext()->FStats.TxDataBytes);
}

TEST_F(SplitTcp, OffloadBatchesAreCutAtTheMss)
{
    Open();
    // The desktop's stack hands over 2.5 segments at once; the WAN host gets MSS-sized ones.
    const uint32_t seq = lanNext;
    auto out = LanData(1460 * 2 + 730);
    auto wan = Only(out, true);
    ASSERT_EQ(3u, wan.size());
    const uint32_t want[] = {1460, 1460, 730};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(want[i], wan[i].Data.size());
        EXPECT_EQ(seq + 1460 * i, wan[i].Seq);
        EXPECT_EQ(static_cast<uint8_t>(seq + 1460 * i), wan[i].Data[0]) << "the bytes stay in place";
    }
    // And the other way: a batch from the WAN host reaches the LAN host in MSS pieces.
    out = WanSeg(wanNext, 1460 * 3, lanNext);
    auto lan = Only(out, false);
    size_t bytes = 0;
    for (const Seg &s : lan) {
        EXPECT_LE(s.Data.size(), 1460u);
        bytes += s.Data.size();
    }
    EXPECT_EQ(1460u * 3, bytes);
}

TEST_F(SplitTcp, OffloadBatchesWithTimestampsAreCutSoEverySegmentFitsTheMtu)
{
    // The MSS counts no options: a host that sends timestamps puts 1448 bytes in a 1500-byte
    // packet, and so does the engine when it cuts that host's batches.
    const std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 0};
    Open(Cat({kMss1460, kSackPerm, ts}), Cat({kMss1460, kSackPerm, ts}));
    struct Case {
        const char *Name;
        uint32_t Len;
        std::vector<uint32_t> Want;
    } cases[] = {
        {"three full segments", 1448 * 3, {1448, 1448, 1448}},
        {"two and a bit", 1448 * 2 + 100, {1448, 1448, 100}},
        {"one segment stays whole", 1448, {1448}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        In d;
        d.Seq = lanNext;
        d.Ack = wanIsn + 1;
        d.Opts = ts;
        d.Payload = c.Len;
        d.Fill = static_cast<uint8_t>(lanNext);
        const uint32_t seq = lanNext;
        lanNext += c.Len;
        auto wan = Only(Rx(d), true);
        ASSERT_EQ(c.Want.size(), wan.size());
        uint32_t at = seq;
        for (size_t i = 0; i < wan.size(); i++) {
            EXPECT_EQ(c.Want[i], wan[i].Data.size());
            EXPECT_EQ(at, wan[i].Seq);
            EXPECT_EQ(12u, wan[i].Opts.size()) << "every piece keeps the timestamps";
            EXPECT_LE(20 + 20 + wan[i].Opts.size() + wan[i].Data.size(), 1500u);
            at += static_cast<uint32_t>(wan[i].Data.size());
        }
    }
}

TEST_F(SplitTcp, AWindowTooSmallForOneSegmentIsReopenedWhenTheQueueDrains)
{
    // Both hosts scale their windows by 2^10, so the room left in a nearly full queue rounds
    // down to a window below one segment: the LAN host then waits as for a closed window.
    const std::vector<uint8_t> ws = {1, 3, 3, 10};
    Open(Cat({kMss1460, kSackPerm, ws}), Cat({kMss1460, kSackPerm, ws}), 64, 65535);
    const uint16_t lo = ORV_ECfg.L2WLinkLimitMin, hi = ORV_ECfg.L2WLinkLimitMax;
    ORV_ECfg.L2WLinkLimitMin = 20;
    ORV_ECfg.L2WLinkLimitMax = 20;
    // Neither the congestion window nor pacing holds anything back: all of it is in flight.
    L2W()->Cst.CWnd = 1u << 20;
    Ext()->L2W.SmBpms = 1000000;
    Ext()->L2W.SmTokenBytes = 1000000;
    for (int i = 0; i < 18; i++)
        LanData(1460, kAck, 64);
    // The 19th segment fills the window the LAN host was given.
    W2L()->Out.AdvWinRightEdge = static_cast<int32_t>(lanNext + 1460);
    auto lan = Only(LanData(1460, kAck, 64), false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_NE(0u, lan[0].Win);
    EXPECT_LT(static_cast<uint32_t>(lan[0].Win) << 10, 1460u) << "room for less than a segment";
    EXPECT_TRUE(L2W()->In.IsThrottlingSrc) << "the LAN host is held";
    // A byte inside that small window is data, not a window probe.
    lan = Only(LanData(1, kAck, 64), false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_EQ(lanNext, lan[0].Ack);
    EXPECT_EQ(20u, L2W()->Out.NumOfPackets);
    // The WAN host acknowledges everything: the queue is empty and the LAN host hears so at once.
    lan = Only(WanAck(lanNext), false);
    ASSERT_EQ(1u, lan.size()) << "a window update";
    EXPECT_EQ(lanNext, lan[0].Ack);
    EXPECT_GE(static_cast<uint32_t>(lan[0].Win) << 10, 1460u);
    EXPECT_FALSE(L2W()->In.IsThrottlingSrc);
    ORV_ECfg.L2WLinkLimitMin = lo;
    ORV_ECfg.L2WLinkLimitMax = hi;
}

// A connection whose LAN side is over its rate limit: the LAN host's window closes as it is used
// up and stays closed while the limit throttles; once the limit lets traffic through, the engine
// reopens it by itself, without waiting for the host's probe.
TEST_F(SplitTcp, ARateLimitHoldsTheLanHostAtAClosedWindowUntilTheLimitClears)
{
    Open();
    fake.Throttled = {9};
    rxActions = ORV_FLOW_ACTION_LAN_THROTTLE;
    rxLanRateLimitId = 9;
    uint16_t win = 1;
    for (int i = 0; i < 100 && win; i++) {
        const auto lan = Only(LanData(1000), false);
        ASSERT_EQ(1u, lan.size());
        win = lan[0].Win;
        WanAck(lanNext); // the WAN host takes everything: only the limit holds the LAN host
    }
    ASSERT_EQ(0u, win) << "the LAN host's window closes";
    EXPECT_TRUE(ORV_ListIsNodeLinked(&Ext()->Base.L2W.ListNode)) << "waiting for its limit";
    for (const Seg &s : Only(Tick(100), false))
        EXPECT_EQ(0u, s.Win) << "still over its limit";
    fake.Throttled.clear();
    const auto lan = Only(Tick(40), false);
    ASSERT_EQ(1u, lan.size()) << "a window update";
    EXPECT_EQ(lanNext, lan[0].Ack);
    EXPECT_GT(lan[0].Win, 0u);
    EXPECT_FALSE(Ext()->Base.L2W.IsThrottle);
    EXPECT_FALSE(L2W()->In.IsThrottlingSrc);
    // Should that update be lost, it goes again while the LAN host stays silent.
    std::vector<Seg> again;
    for (uint32_t ms = 0; ms < 4 * ORV_ECfg.ZeroWinUpdateMS && again.empty(); ms += 32)
        again = Only(Tick(32), false);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(lanNext, again[0].Ack);
    EXPECT_GT(again[0].Win, 0u);
}

TEST_F(SplitTcp, WanDataHeldBehindAHoleIsReleasedInOrder)
{
    Open();
    // Segment 2 arrives first and is held; segment 1 fills the hole and both go on.
    auto out = WanSeg(wanNext + 1000, 1000, lanNext);
    EXPECT_TRUE(Only(out, false).empty());
    EXPECT_EQ(1u, W2L()->Reseq.NumOfPackets);
    out = WanSeg(wanNext, 1000, lanNext);
    auto lan = Only(out, false), wan = Only(out, true);
    ASSERT_EQ(2u, lan.size());
    EXPECT_EQ(wanNext, lan[0].Seq);
    EXPECT_EQ(wanNext + 1000, lan[1].Seq);
    ASSERT_FALSE(wan.empty());
    EXPECT_EQ(wanNext + 2000, wan.back().Ack);
    EXPECT_EQ(0u, W2L()->Reseq.NumOfPackets);
    wanNext += 2000;

    // A held segment whose hole stays open goes on after 32 to 64 ms.
    out = WanSeg(wanNext + 500, 700, lanNext);
    EXPECT_TRUE(Only(out, false).empty());
    std::vector<Seg> acks;
    for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4) {
        auto t = Tick(4);
        acks.insert(acks.end(), t.begin(), t.end());
    }
    EXPECT_EQ(0u, W2L()->Reseq.NumOfPackets);
    EXPECT_NE(nullptr, W2L()->In.OutOfSeq) << "now out of order in the In list";
    // Three duplicate ACKs at the old point tell the WAN host of the hole.
    auto dup = Only(acks, true);
    ASSERT_EQ(3u, dup.size());
    for (const Seg &s : dup)
        EXPECT_EQ(wanNext, s.Ack);
}

// The WAN host's data was lost and its next segment is a bare ACK from beyond what arrived: with
// loss indication on, a burst of duplicate ACKs at the old point lets it resend at once; more bare
// segments draw nothing until data fills in. Without loss indication, or when the burst was
// already sent, nothing answers.
TEST_F(SplitTcp, ABareSegmentBeyondWhatArrivedDrawsOneDuplicateAckBurst)
{
    const struct {
        const char *Name;
        bool LossInd, Tolerant;
        size_t Want;
    } rows[] = {
        {"loss indication on", true, false, size_t(ORV_ECfg.DLDupAckMostCnt)},
        {"loss indication off", false, false, 0},
        {"the hole was already reported", true, true, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        Open();
        ASSERT_TRUE(L2W()->Out.IsLossIndEnabled);
        L2W()->Out.IsLossIndEnabled = r.LossInd;
        W2L()->In.TolerateOutOfSeq = r.Tolerant;
        auto bare = [&] {
            In a;
            a.FromWan = true;
            a.Seq = wanNext + 1000; // [wanNext, wanNext + 1000) was lost
            a.Ack = lanNext;
            auto out = Only(Rx(a), true);
            for (int ms = 0; ms < 100; ms += 4) {
                auto t = Only(Tick(4), true);
                out.insert(out.end(), t.begin(), t.end());
            }
            return out;
        };
        auto acks = bare();
        ASSERT_EQ(r.Want, acks.size());
        for (const Seg &s : acks) {
            EXPECT_EQ(wanNext, s.Ack);
            EXPECT_TRUE(s.Data.empty());
        }
        EXPECT_TRUE(bare().empty()) << "the next one draws nothing";
        // The resent data goes on and is acknowledged.
        auto out = WanSeg(wanNext, 1000, lanNext);
        EXPECT_EQ(1u, Only(out, false).size());
        EXPECT_EQ(wanNext + 1000, uint32_t(W2L()->In.NextRecvSeq));
    }
}

// Each WAN segment that becomes the new tail beyond a gap counts the segments the gap would hold
// (at the link's MSS) as to be resent; other segments count nothing.
TEST_F(SplitTcp, AGapBeforeANewTailCountsItsSegmentsAsResent)
{
    Open();
    ASSERT_EQ(1460, W2L()->Mss);
    const uint32_t base = wanNext;
    const struct {
        const char *Name;
        uint32_t Off, Len;
        uint64_t Want;
    } steps[] = {
        {"4000 bytes beyond", 4000, 1000, 3},         {"right behind it", 5000, 1000, 0},
        {"2000 bytes beyond the last", 8000, 500, 2}, {"inside a gap: no new tail", 6500, 500, 0},
        {"the first hole filled", 0, 4000, 0},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        const uint64_t before = engine->Statistics.TcpDown.RetransmitPackets;
        WanSeg(base + st.Off, st.Len, lanNext);
        for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4)
            Tick(4);
        EXPECT_EQ(before + st.Want, engine->Statistics.TcpDown.RetransmitPackets);
    }
}

// A WAN hole filled within half a round trip of the data behind it is reordering and counted;
// one filled later, or before any round trip was measured, is loss.
TEST_F(SplitTcp, OnlyAHoleFilledWithinHalfARoundTripCountsAsReordering)
{
    const struct {
        const char *Name;
        int32_t RttMin;
        uint32_t FillAfterMs;
        uint32_t Want;
    } rows[] = {
        {"filled soon after", 100, 4, 1},
        {"filled after half a round trip", 100, 60, 0},
        {"no round trip measured", -1, 4, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        Open();
        L2W()->RttMin = r.RttMin;
        WanSeg(wanNext + 1000, 1000, lanNext);
        for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4)
            Tick(4);
        ASSERT_NE(nullptr, W2L()->In.OutOfSeq) << "the data behind the hole is filed";
        Tick(r.FillAfterMs);
        WanSeg(wanNext, 1000, lanNext);
        EXPECT_EQ(nullptr, W2L()->In.OutOfSeq);
        EXPECT_EQ(r.Want, Ext()->FStats.RxReorderCnt);
    }
}

// A WAN host that ignores the window it was given cannot make the engine hold its data without
// bound: far beyond any window, in small pieces behind a hole, or in order while the LAN host
// reads nothing, what finds no room is dropped and counted; the hole's own data still goes on.
TEST_F(SplitTcp, AWanHostIgnoringItsWindowHoldsNoMoreThanAFewQueueLimits)
{
    const struct {
        const char *Name;
        uint32_t First, Stride, Len; // the flood, relative to the WAN host's next byte
        bool LanReadsNothing;
        bool FarBeyond;
    } rows[] = {
        {"far beyond any window", 20000000, 2000, 1000, false, true},
        {"small pieces behind a hole", 1000, 3, 1, false, false},
        {"in order while the LAN host reads nothing", 0, 1000, 1000, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        Open();
        if (r.LanReadsNothing)
            LanAck(wanNext, 0);
        const uint32_t avail = ORV_EGetNumOfAvailablePackets(engine, 0);
        // More than a few queue limits of the link; the pieces behind the hole all lie within the
        // window the WAN host may have been offered.
        const uint32_t n = 4 * W2L()->QLimit + 1000;
        if (r.Len < 10) {
            ASSERT_LT(uint64_t(r.First) + uint64_t(n) * r.Stride, 0xffffu);
        }
        for (uint32_t i = 0; i < n; i++)
            WanSeg(wanNext + r.First + i * r.Stride, r.Len, lanNext);
        Tick(100);
        const uint64_t cap = 4ull * (W2L()->QLimit > 32 ? W2L()->QLimit : 32);
        const uint64_t held = uint64_t(W2L()->In.NumOfPackets) + W2L()->Reseq.NumOfPackets + W2L()->Out.NumOfPackets;
        EXPECT_LE(held, cap);
        EXPECT_GE(ORV_EGetNumOfAvailablePackets(engine, 0) + cap + 8, avail) << "the pool keeps its packets";
        EXPECT_EQ(r.FarBeyond ? n : n - held, engine->Statistics.Tcp.AccPacketMemLowDiscards);
        EXPECT_EQ(engine->Statistics.Tcp.AccPacketMemLowDiscards, Ext()->IStats.MemLowDiscards);
        if (!r.LanReadsNothing) {
            WanSeg(wanNext, 1000, lanNext);
            EXPECT_LT(int32_t(wanNext + 1000 - uint32_t(W2L()->In.NextRecvSeq)), 1) << "the hole's data goes on";
        }
    }
}

// At establishment a max-transmit link starts from the max-transmit thresholds, and with the long
// latency flag a link takes its first WAN round trip as the measure of a very slow (2G) path: its
// minimum RTT, its thresholds and its optimal-RTT bound follow from it.
TEST_F(SplitTcp, EstablishmentStartsMaxTransmitAndSlowPathLinksFromTheirThresholds)
{
    const uint32_t savedFlags = ORV_ECfg.TcpFlags;
    const struct {
        const char *Name;
        bool MaxTx, LongLatency;
        uint32_t RttMs;
        int32_t WantRttMin;
        bool Want2G;
        uint32_t WantMinSsThreshMss; // 0: MaxTxMinSsThresh
        uint16_t WantMaxOptRtt;
    } rows[] = {
        {"a plain link", false, false, 100, 100, false, 24, 400},
        {"max transmit", true, false, 100, 100, false, 0, 400},
        {"long latency, a 2G round trip", false, true, 1200, 1200, true, 8, 3200},
        {"long latency, between the two thresholds", false, true, 600, 1000, true, 8, 3200},
        {"long latency, a short round trip", false, true, 100, 400, false, 24, 1280},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_NO_FATAL_FAILURE(FreshEngine()); // which sets the flags of this system
        ORV_ECfg.TcpFlags = r.LongLatency ? savedFlags | ORV_ETCP_FLAG_LONG_LATENCY : savedFlags;
        if (r.MaxTx)
            engine->Flags |= ORV_ENGINE_FLAG_MAX_TX;
        Open(Cat({kMss1460, kSackPerm}), Cat({kMss1460, kSackPerm}), 65535, 65535, r.RttMs);
        const ORV_TCPLINK *l = L2W();
        EXPECT_EQ(r.WantRttMin, l->RttMin);
        EXPECT_EQ(r.Want2G, l->Is2GMode != 0);
        EXPECT_EQ(r.WantMaxOptRtt, Ext()->L2W.Trend.MaxOptRtt);
        const uint32_t minSs =
            r.WantMinSsThreshMss ? r.WantMinSsThreshMss * l->Mss : uint32_t(ORV_ECfg.MaxTxMinSsThresh);
        EXPECT_EQ(minSs, l->MinSsThresh);
        EXPECT_GE(l->Cst.SsThresh, minSs);
    }
    ORV_ECfg.TcpFlags = savedFlags;
}

// A sender whose ACKs were lost (the path was down for a while) resends data the engine already
// took: the resend is answered with the current acknowledgement, else the sender backs off until
// the connection dies. Copies right behind it draw no more ACKs until about a round trip passed.
TEST_F(SplitTcp, ResentOldDataDrawsTheAcknowledgementAgainAtAMeasuredRate)
{
    for (const bool fromWan : {true, false}) {
        SCOPED_TRACE(fromWan ? "download: the WAN host resends" : "upload: the LAN host resends");
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        Open();
        uint32_t old = 0, want = 0;
        if (fromWan) {
            old = wanNext;
            WanSeg(wanNext, 1000, lanNext);
            wanNext += 1000;
            want = wanNext;
        } else {
            old = lanNext;
            LanData(1000);
            want = lanNext;
            WanAck(want); // the WAN host took it too: nothing of it stays queued
        }
        Tick(300); // whatever acknowledgements were due went, and were lost
        auto resend = [&] {
            auto out = fromWan ? WanSeg(old, 1000, lanNext) : [&] {
                In d;
                d.Seq = old;
                d.Ack = wanNext;
                d.Payload = 1000;
                d.Fill = static_cast<uint8_t>(old);
                return Rx(d);
            }();
            auto more = Tick(1);
            out.insert(out.end(), more.begin(), more.end());
            return Only(out, fromWan);
        };
        auto acks = resend();
        ASSERT_EQ(1u, acks.size());
        EXPECT_EQ(want, acks[0].Ack);
        EXPECT_TRUE(acks[0].Data.empty());
        EXPECT_EQ(kAck, acks[0].Flags & (kAck | kSyn | kFin | kRst));
        for (int i = 0; i < 5; i++)
            EXPECT_TRUE(resend().empty()) << "copy " << i;
        Tick(250);
        acks = resend();
        ASSERT_EQ(1u, acks.size()) << "a round trip later the resend is answered again";
        EXPECT_EQ(want, acks[0].Ack);
    }
}

// Anyone who knows a connection's addresses and ports can send a SYN as if from the WAN host. On
// a connection that is up it changes nothing: the LAN host never sees it, the segment sizes the
// handshake taught stay, at most an ACK answers it, and data keeps crossing both ways.
TEST_F(SplitTcp, AForgedWanSynOnAnEstablishedConnectionChangesNothing)
{
    const struct {
        const char *Name;
        std::vector<uint8_t> Opts;
        bool HandshakeSeq; // the SYN repeats the WAN host's first sequence number
    } rows[] = {
        {"tiny MSS, another sequence", Cat({{2, 4, 0, 100}, kSackPerm}), false},
        {"MSS 0, another sequence", Cat({{2, 4, 0, 0}, kSackPerm}), false},
        {"tiny MSS, the handshake's sequence", Cat({{2, 4, 0, 100}, kSackPerm}), true},
        {"no options", {}, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        Open();
        const uint16_t l2wMss = L2W()->Mss, w2lMss = W2L()->Mss;
        In syn;
        syn.FromWan = true;
        syn.Flags = kSyn;
        syn.Seq = r.HandshakeSeq ? wanIsn : wanIsn + 700000;
        syn.Opts = r.Opts;
        auto out = Rx(syn);
        auto more = Tick(1);
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_TRUE(Only(out, false).empty()) << "nothing reaches the LAN host";
        const auto acks = Only(out, true);
        ASSERT_LE(acks.size(), 1u);
        for (const Seg &a : acks) {
            EXPECT_EQ(kAck, a.Flags & (kAck | kSyn | kFin | kRst));
            EXPECT_EQ(wanNext, a.Ack);
        }
        EXPECT_EQ(LINK_ESTABLISHED, L2W()->State);
        EXPECT_EQ(LINK_ESTABLISHED, W2L()->State);
        EXPECT_EQ(l2wMss, L2W()->Mss);
        EXPECT_EQ(w2lMss, W2L()->Mss);
        const uint32_t lanSeq = lanNext;
        const auto up = Only(LanData(1000), true);
        ASSERT_EQ(1u, up.size()) << "the LAN host's data leaves";
        EXPECT_EQ(lanSeq, up[0].Seq);
        const auto down = Only(WanSeg(wanNext, 1000, lanNext), false);
        ASSERT_EQ(1u, down.size()) << "the WAN host's data arrives";
        EXPECT_EQ(wanNext, down[0].Seq);
        wanNext += 1000;
    }
}

// The same SYN in every state past the opening: one side's FIN sent or acknowledged, both sent,
// either acknowledged. Only the opening handshake changes a pair: the SYN reaches no LAN host and
// leaves both links and their MSS as they were. A pair whose FINs are both acknowledged is
// finished, and a new SYN starts a new connection over it.
TEST_F(SplitTcp, AForgedWanSynOnAClosingConnectionChangesNothing)
{
    enum Step { kLanFin, kWanAcksIt, kWanFin, kLanAcksIt };
    const struct {
        const char *Name;
        std::vector<Step> Steps;
        uint32_t L2WState, W2LState;
    } rows[] = {
        {"the LAN host's FIN sent", {kLanFin}, LINK_FINSEEN, LINK_ESTABLISHED},
        {"the LAN host's FIN acknowledged", {kLanFin, kWanAcksIt}, LINK_FINACKED, LINK_ESTABLISHED},
        {"the WAN host's FIN sent", {kWanFin}, LINK_ESTABLISHED, LINK_FINSEEN},
        {"the WAN host's FIN acknowledged", {kWanFin, kLanAcksIt}, LINK_ESTABLISHED, LINK_FINACKED},
        {"both FINs sent", {kWanFin, kLanFin}, LINK_FINSEEN, LINK_FINSEEN},
        {"the LAN host's FIN acknowledged, the WAN host's sent",
         {kLanFin, kWanAcksIt, kWanFin},
         LINK_FINACKED,
         LINK_FINSEEN},
        {"the WAN host's FIN acknowledged, the LAN host's sent",
         {kWanFin, kLanAcksIt, kLanFin},
         LINK_FINSEEN,
         LINK_FINACKED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        Open();
        for (Step st : r.Steps) {
            if (st == kLanFin) {
                LanData(0, kAck | kFin);
            } else if (st == kWanAcksIt) {
                WanAck(lanNext);
            } else if (st == kWanFin) {
                WanSeg(wanNext, 0, lanNext, kAck | kFin);
                wanNext += 1;
            } else {
                LanAck(wanNext);
            }
        }
        ASSERT_EQ(r.L2WState, L2W()->State);
        ASSERT_EQ(r.W2LState, W2L()->State);
        const uint16_t l2wMss = L2W()->Mss, w2lMss = W2L()->Mss;
        In syn;
        syn.FromWan = true;
        syn.Flags = kSyn;
        syn.Seq = wanIsn + 700000;
        syn.Opts = Cat({{2, 4, 0, 100}, kSackPerm});
        auto out = Rx(syn);
        auto more = Tick(1);
        out.insert(out.end(), more.begin(), more.end());
        for (const Seg &s : Only(out, false))
            EXPECT_FALSE(s.Flags & kSyn) << "no SYN reaches the LAN host";
        const auto wan = Only(out, true);
        ASSERT_LE(wan.size(), 1u);
        for (const Seg &a : wan)
            EXPECT_EQ(kAck, a.Flags & (kAck | kSyn | kRst)) << "at most an ACK answers it";
        EXPECT_EQ(r.L2WState, L2W()->State);
        EXPECT_EQ(r.W2LState, W2L()->State);
        EXPECT_EQ(l2wMss, L2W()->Mss);
        EXPECT_EQ(w2lMss, W2L()->Mss);
    }
    // Both FINs acknowledged: the pair is finished and the SYN opens a new connection.
    ASSERT_NO_FATAL_FAILURE(FreshEngine());
    Open();
    LanData(0, kAck | kFin);
    WanAck(lanNext);
    WanSeg(wanNext, 0, lanNext, kAck | kFin);
    wanNext += 1;
    LanAck(wanNext);
    ASSERT_EQ(LINK_TERMINATED, L2W()->State);
    In syn;
    syn.FromWan = true;
    syn.Flags = kSyn;
    syn.Seq = wanIsn + 700000;
    syn.Opts = Cat({kMss1460, kSackPerm});
    const auto lan = Only(Rx(syn), false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_EQ(kSyn, lan[0].Flags & (kSyn | kAck | kRst)) << "the new connection's SYN reaches the LAN host";
    EXPECT_EQ(LINK_SYNSEEN, W2L()->State);
}

// Data from the WAN host, then silence: the ACKs may have died on the way (an outage), so the
// acknowledgement goes again at doubling intervals, six times; the sender's next segment ends the
// series and its next data starts a new one. A sender that has closed hears no repeats.
TEST_F(SplitTcp, SilentWanSenderHearsTheAcknowledgementAgainAtDoublingIntervals)
{
    Open();
    auto repeats = [&](uint32_t Ms) {
        std::vector<std::pair<uint32_t, Seg>> got;
        for (uint32_t t = 10; t <= Ms; t += 10)
            for (const Seg &s : Only(Tick(10), true))
                got.emplace_back(t, s);
        return got;
    };
    WanSeg(wanNext, 1000, lanNext);
    wanNext += 1000;
    Tick(1); // the acknowledgement itself
    const auto series = repeats(25000);
    ASSERT_EQ(6u, series.size());
    for (size_t i = 0; i < series.size(); i++) {
        SCOPED_TRACE(i);
        const uint32_t gap = series[i].first - (i ? series[i - 1].first : 0), want = 300u << i;
        EXPECT_GE(gap, want);
        EXPECT_LE(gap, want + 80) << "the calendar's 32 ms bins, and one more";
        EXPECT_EQ(wanNext, series[i].second.Ack);
        EXPECT_TRUE(series[i].second.Data.empty());
        EXPECT_EQ(kAck, series[i].second.Flags & (kAck | kSyn | kFin | kRst));
    }

    WanSeg(wanNext, 1000, lanNext);
    wanNext += 1000;
    Tick(1);
    EXPECT_EQ(2u, repeats(1000).size()) << "new data starts a new series";
    WanAck(lanNext);
    EXPECT_TRUE(repeats(25000).empty()) << "a segment from the sender ends it";

    WanSeg(wanNext, 1000, lanNext, kAck | kFin);
    wanNext += 1001;
    Tick(1);
    EXPECT_TRUE(repeats(25000).empty()) << "a sender that closed sends nothing more to wait for";
}

TEST_F(SplitTcp, LanSegmentsOutOfOrderFormBunches)
{
    Open();
    const uint32_t base = lanNext;
    auto seg = [&](uint32_t Off, uint32_t Len) {
        In d;
        d.Seq = base + Off;
        d.Ack = wanIsn + 1;
        d.Payload = Len;
        d.Fill = static_cast<uint8_t>(base + Off);
        return Rx(d);
    };
    struct Step {
        const char *Name;
        uint32_t Off, Len;
        size_t WantLanAcks;   // ACK-only packets to the LAN host
        uint32_t WantAck;     // their acknowledgement, relative to base
        size_t WantWanData;   // segments relayed to the WAN host
        uint32_t WantInQueue; // packets held in the L2W In list
    } steps[] = {
        {"opens a hole", 1000, 1000, 1, 0, 0, 1},
        {"joins the bunch behind", 2000, 1000, 1, 0, 0, 2},
        {"a second bunch", 4000, 1000, 1, 0, 0, 3},
        {"covered by a bunch: one ACK, dropped", 1200, 500, 1, 0, 0, 3},
        {"fills the first hole and half the bunch", 0, 1400, 1, 3000, 3, 1},
        {"old data: the acknowledgement again", 0, 1000, 1, 3000, 0, 1},
        {"fills the second hole", 3000, 1000, 1, 5000, 2, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.Name);
        auto out = seg(s.Off, s.Len);
        auto lan = Only(out, false);
        ASSERT_EQ(s.WantLanAcks, lan.size());
        for (const Seg &a : lan)
            EXPECT_EQ(base + s.WantAck, a.Ack);
        EXPECT_EQ(s.WantWanData, Only(out, true).size());
        EXPECT_EQ(s.WantInQueue, L2W()->In.NumOfPackets);
    }
    EXPECT_EQ(base + 5000, L2W()->In.NextRecvSeq);
}

TEST_F(SplitTcp, AdvertisedWindowTowardTheLanHost)
{
    Open();
    ORV_TCPLINK *w2l = W2L();
    const int32_t ack = L2W()->In.NextRecvSeq;
    EXPECT_EQ(23360, _ORV_ETcpComputeAdvWin(w2l, ack)) << "LanMaxBuff 16 x MSS 1460";
    // With 9 free packets in the pool nothing reaches beyond the data received.
    std::vector<ORV_PACKET *> taken;
    while (ORV_EGetNumOfAvailablePackets(engine, 0) > 9)
        taken.push_back(_ORV_EAllocPacket(engine, 0));
    w2l->Out.AdvWinRightEdge = ack;
    EXPECT_EQ(0, _ORV_ETcpComputeAdvWin(w2l, ack));
    EXPECT_TRUE(L2W()->In.IsThrottlingSrc) << "the LAN host is held";
    for (ORV_PACKET *p : taken)
        _ORV_EFreePacket(engine, p);
    // A right edge advertised before is never pulled in while it lies an MSS or more away.
    w2l->Out.AdvWinRightEdge = ack + 40000;
    EXPECT_EQ(40000, _ORV_ETcpComputeAdvWin(w2l, ack));
    EXPECT_FALSE(L2W()->In.IsThrottlingSrc);
}

TEST_F(SplitTcp, LanOutputBoundsAndSmallWindows)
{
    Open();
    // The LAN host's window shrinks to 79 bytes, then opens to 80.
    auto out = LanAck(wanNext, 79);
    out = WanSeg(wanNext, 1000, lanNext);
    EXPECT_TRUE(Only(out, false).empty()) << "79 bytes: nothing sent, probed later";
    out = LanAck(wanNext, 80);
    auto lan = Only(out, false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_EQ(80u, lan[0].Data.size()) << "80 bytes: split at the window's edge";
    EXPECT_EQ(2u, W2L()->Out.NumOfPackets);
    out = LanAck(wanNext + 80, 65535);
    lan = Only(out, false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_EQ(920u, lan[0].Data.size());
    out = LanAck(wanNext + 1000, 65535);
    wanNext += 1000;
    // One output call sends at most MaxCwndLan bytes.
    size_t sentBytes = 0;
    for (int i = 0; i < 14; i++) {
        out = WanSeg(wanNext + i * 1460u, 1460, lanNext);
        for (const Seg &s : Only(out, false))
            sentBytes += s.Data.size();
    }
    EXPECT_EQ(14u * 1460u, sentBytes);
    EXPECT_LE(W2L()->Out.InFlight, 32u * 1460u);
}

TEST_F(SplitTcp, EngineBuiltPacketsLeaveTheLastEightPoolPackets)
{
    struct Case {
        uint32_t Free;
        size_t WantRsts;
    } cases[] = {{10, 2}, {9, 2}, {8, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Free);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        std::vector<ORV_PACKET *> taken;
        while (ORV_EGetNumOfAvailablePackets(engine, 0) > c.Free)
            taken.push_back(_ORV_EAllocPacket(engine, 0));
        const uint64_t fails = engine->Statistics.TcpPacketLimitFails;
        fake.Sent.clear();
        ORV_ETcpTerminateLinkPairAndSendRst(L2W());
        EXPECT_EQ(c.WantRsts, fake.Sent.size());
        EXPECT_EQ(fails + 2 - c.WantRsts, engine->Statistics.TcpPacketLimitFails);
        EXPECT_EQ(c.Free, ORV_EGetNumOfAvailablePackets(engine, 0));
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        for (ORV_PACKET *p : taken)
            _ORV_EFreePacket(engine, p);
    }
}

TEST_F(SplitTcp, ResetsAreCheckedAgainstTheSequenceSpace)
{
    struct Case {
        const char *Name;
        int32_t SeqDelta;
        bool WantTerminated;
        size_t WantChallengeAcks;
        bool WantRelayed;
    } cases[] = {
        {"RST at +1000: challenge ACK", 1000, false, 1, false},
        {"RST far out of the window", 0x100000, false, 0, false},
        {"RST before the window", -10, false, 0, false},
        {"RST exactly at the next byte", 0, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        all.clear();
        Open();
        In rst;
        rst.FromWan = true;
        rst.Flags = kRst;
        rst.Seq = wanNext + c.SeqDelta;
        auto out = Rx(rst);
        EXPECT_EQ(c.WantTerminated, L2W()->State == LINK_TERMINATED);
        EXPECT_EQ(c.WantTerminated, W2L()->State == LINK_TERMINATED);
        size_t acks = 0, relayed = 0;
        for (const Seg &s : out) {
            if (!s.ToWan && (s.Flags & kRst))
                relayed++;
            if (s.ToWan && s.Flags == kAck)
                acks++;
        }
        EXPECT_EQ(c.WantChallengeAcks, acks);
        EXPECT_EQ(c.WantRelayed ? 1u : 0u, relayed);
    }
}

TEST_F(SplitTcp, AfterAnAbortAtMostFiveStraySegmentsDrawAReset)
{
    Open();
    In rst;
    rst.Flags = kRst;
    rst.Seq = lanNext;
    Rx(rst);
    ASSERT_EQ(LINK_TERMINATED, L2W()->State);
    for (int i = 0; i < 7; i++) {
        auto out = WanSeg(wanNext, 100, lanNext);
        const size_t rsts = out.size() == 1 && (out[0].Flags & kRst) && out[0].ToWan ? 1 : 0;
        EXPECT_EQ(i < 5 ? 1u : 0u, rsts) << "stray segment " << i + 1;
        EXPECT_EQ(i < 5 ? 1u : 0u, out.size());
    }
}

TEST_F(SplitTcp, ResetAfterFinWithQueuedDataWaitsForTheFinToBeAcknowledged)
{
    Open();
    LanData(500, kAck | kFin);
    ASSERT_EQ(LINK_FINSEEN, L2W()->State);
    In rst;
    rst.Flags = kRst;
    rst.Seq = lanNext;
    Rx(rst);
    EXPECT_TRUE(L2W()->IsFinThenRst);
    EXPECT_NE(LINK_TERMINATED, L2W()->State);
    auto out = WanAck(lanNext);
    EXPECT_EQ(LINK_TERMINATED, L2W()->State);
    size_t rsts = 0;
    for (const Seg &s : out)
        rsts += (s.Flags & kRst) ? 1 : 0;
    EXPECT_EQ(2u, rsts) << "both hosts are reset instead of a graceful end";
}

TEST_F(SplitTcp, GracefulEndBothWays)
{
    Open();
    // The LAN host ends first: its FIN is relayed, and acknowledged only once the WAN host has.
    auto out = LanData(0, kAck | kFin);
    auto wan = Only(out, true);
    ASSERT_EQ(1u, wan.size());
    EXPECT_TRUE(wan[0].Flags & kFin);
    for (const Seg &s : Only(out, false))
        EXPECT_NE(lanNext, s.Ack) << "the FIN is not acknowledged before the WAN host did";
    out = WanAck(lanNext);
    auto lan = Only(out, false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_EQ(lanNext, lan[0].Ack);
    EXPECT_EQ(LINK_FINACKED, L2W()->State);
    // Then the WAN host ends.
    out = WanSeg(wanNext, 0, lanNext, kAck | kFin);
    lan = Only(out, false);
    ASSERT_EQ(1u, lan.size());
    EXPECT_TRUE(lan[0].Flags & kFin);
    wanNext += 1;
    out = LanAck(wanNext);
    wan = Only(out, true);
    ASSERT_EQ(1u, wan.size());
    EXPECT_EQ(wanNext, wan[0].Ack);
    EXPECT_EQ(LINK_TERMINATED, L2W()->State);
    EXPECT_TRUE(L2W()->IsGraceful);
    for (const Seg &s : all)
        EXPECT_FALSE(s.Flags & kRst);
    // A retransmitted FIN is acknowledged again, a pure ACK absorbed.
    out = WanSeg(wanNext - 1, 0, lanNext, kAck | kFin);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(wanNext, out[0].Ack);
    EXPECT_TRUE(LanAck(wanNext).empty());
}

// The WAN host ends first and the LAN host's answer acknowledges the FIN together with data or
// its own FIN: the WAN host still gets the acknowledgement of its FIN (the segments relayed to it
// carry the ACK last sent, which the engine held one short of the FIN until then).
TEST_F(SplitTcp, AWanHostsFinAnsweredWithDataOrAFinIsAcknowledged)
{
    struct Row {
        const char *Name;
        uint8_t Flags;
        uint32_t Payload;
    } rows[] = {{"a FIN", kAck | kFin, 0}, {"data", kAck | 0x08, 100}, {"a plain ACK", kAck, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        FreshEngine();
        Open();
        auto lan = Only(WanSeg(wanNext, 0, lanNext, kAck | kFin), false);
        ASSERT_EQ(1u, lan.size());
        EXPECT_TRUE(lan[0].Flags & kFin);
        wanNext += 1;
        In a;
        a.Seq = lanNext;
        a.Ack = wanNext;
        a.Flags = r.Flags;
        a.Payload = r.Payload;
        lanNext += r.Payload + ((r.Flags & kFin) ? 1 : 0);
        auto wan = Only(Rx(a), true);
        for (const Seg &s : Only(Tick(50), true))
            wan.push_back(s);
        bool acked = false;
        for (const Seg &s : wan)
            acked = acked || s.Ack == wanNext;
        EXPECT_TRUE(acked) << "the WAN host's FIN is acknowledged";
    }
}

TEST_F(SplitTcp, StatisticsLeaveOutAnAcknowledgedFin)
{
    Open();
    LanData(1000);
    WanAck(lanNext);
    ORV_TCP_FLOW_STATS st;
    ORV_TCP_FLOW_STATS_INTERNAL in;
    ORV_ETcpGetStats(Ext(), &st, &in);
    EXPECT_EQ(1000u, st.TxDataBytes);
    EXPECT_EQ(L2W()->Cst.CWnd, in.CWnd);
    // The FIN's sequence number is acknowledged too, and is not counted as data.
    LanData(0, kAck | kFin);
    WanAck(lanNext);
    ASSERT_TRUE(L2W()->IsFinAcked);
    ORV_ETcpGetStats(Ext(), &st, nullptr);
    EXPECT_EQ(1000u, st.TxDataBytes);
    EXPECT_EQ(1001u, Ext()->FStats.TxDataBytes);
}

TEST_F(SplitTcp, AnIdleActiveFlowSurvivesSevenTimeOutsWhileTheEngineIsLight)
{
    Open();
    ORV_FLOW *f = Flow();
    ASSERT_TRUE(f->Flags & ORV_FLOW_FLAG_LONGEVITY);
    fake.Sent.clear();
    for (int i = 1; i <= 7; i++)
        EXPECT_FALSE(ORV_ETcpOnCalendarTimeout(f)) << "time-out " << i;
    EXPECT_TRUE(ORV_ETcpOnCalendarTimeout(f)) << "the eighth destroys it";
    EXPECT_TRUE(fake.Sent.empty()) << "no RST with the default flags";
    // A segment in between starts the count again.
    Ext()->TimeoutCnt = 0;
    LanData(10);
    EXPECT_EQ(0, Ext()->TimeoutCnt);
}

TEST_F(SplitTcp, UnacknowledgedDataIsResentAfterItsRtoAndBacksOff)
{
    Open();
    LanData(1000);
    std::vector<int> resendAt;
    int ms = 0;
    size_t rsts[2] = {0, 0};
    while (ms < 600000 && L2W()->State != LINK_TERMINATED) {
        auto out = Tick(32);
        ms += 32;
        for (const Seg &s : Only(out, true))
            if (!s.Data.empty())
                resendAt.push_back(ms);
        for (const Seg &s : out)
            if (s.Flags & kRst)
                rsts[s.ToWan ? 1 : 0]++;
    }
    EXPECT_EQ(1u, rsts[0]) << "the LAN host is reset";
    EXPECT_EQ(1u, rsts[1]) << "so is the WAN host";
    ASSERT_GE(resendAt.size(), 3u);
    EXPECT_EQ(resendAt.size(), engine->Statistics.TcpUp.RetransmitPackets) << "every resend is counted";
    // The first resend follows the initial RTO; each later gap doubles.
    EXPECT_GE(resendAt[0], 3000);
    const int g1 = resendAt[1] - resendAt[0], g2 = resendAt[2] - resendAt[1];
    EXPECT_GE(g2, g1 * 2 - 64);
    EXPECT_EQ(LINK_TERMINATED, L2W()->State) << "the back-offs run out";
}

TEST_F(SplitTcp, HeaderThatClaimsMoreThanTheSegmentIsDropped)
{
    Open();
    struct Case {
        const char *Name;
        In S;
    } cases[3];
    cases[0].Name = "data offset past the segment";
    cases[0].S.FromWan = true;
    cases[0].S.Seq = wanNext;
    cases[0].S.Ack = lanNext;
    cases[0].S.DoffOverride = 15;
    cases[1].Name = "SACK option of a bad length";
    cases[1].S = cases[0].S;
    cases[1].S.DoffOverride = 0;
    cases[1].S.Opts = {5, 7, 0, 0, 0, 0, 0};
    cases[1].S.Payload = 10;
    cases[2].Name = "option running past the header";
    cases[2].S = cases[1].S;
    cases[2].S.Opts = {1, 1, 8, 30};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The flow layer refuses what it can see is broken; the split-TCP code the rest.
        const uint64_t before = engine->Statistics.Tcp.BadPacketDiscards + engine->Statistics.V4.MalformedDiscards;
        auto out = Rx(c.S);
        EXPECT_TRUE(Only(out, false).empty());
        EXPECT_EQ(before + 1, engine->Statistics.Tcp.BadPacketDiscards + engine->Statistics.V4.MalformedDiscards);
        EXPECT_EQ(LINK_ESTABLISHED, W2L()->State);
    }
}

TEST_F(SplitTcp, TimerPassesAbsorbLateness)
{
    Open();
    ORV_TCP_ENGINE_X *x = ORV_ETcpEngineOf(engine);
    ORV_CALENDAR &cal = x->TcpCalendar;
    struct Case {
        const char *Name;
        int32_t Late;
        uint16_t L2WSlot, W2LSlot; // slots ahead of the current one
        bool WantL2WHandled, WantW2LHandled;
        int WantNextIn;
    } cases[] = {
        {"on time: only the current slot", 0, 0, 1, true, false, 32},
        {"100 ms late: three more slots", 100, 3, 4, true, false, 28},
        {"more than 4096 slots late: every slot once", 4097 * 32 + 5, 7, 4000, true, true, 0x7fffffff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ORV_ECacheCurrentTime(engine);
        ORV_TCPLINK *links[2] = {L2W(), W2L()};
        const uint16_t slots[2] = {c.L2WSlot, c.W2LSlot};
        for (int i = 0; i < 2; i++) {
            ASSERT_FALSE(ORV_ListIsNodeLinked(&links[i]->TimerListNode));
            ORV_ListInsertTailNode(&cal.Bins[(cal.CurrentBin + slots[i]) % cal.BinCnt], &links[i]->TimerListNode);
            cal.NodeCnt++;
        }
        const uint16_t bin = cal.CurrentBin;
        engine->Tcp.NextTimeoutTime = engine->CurTime - c.Late;
        ORV_ETcpOnReceiveTimer(engine);
        EXPECT_EQ((bin + 1) % cal.BinCnt, cal.CurrentBin) << "one slot per pass";
        EXPECT_EQ(c.WantL2WHandled, !ORV_ListIsNodeLinked(&L2W()->TimerListNode));
        EXPECT_EQ(c.WantW2LHandled, !ORV_ListIsNodeLinked(&W2L()->TimerListNode));
        EXPECT_EQ(c.WantNextIn, engine->Tcp.NextTimeoutTime - engine->CurTime);
        for (ORV_TCPLINK *l : links)
            if (ORV_ListIsNodeLinked(&l->TimerListNode)) {
                ORV_ListRemoveNode(&l->TimerListNode);
                cal.NodeCnt--;
            }
    }
    // Nothing anywhere: no pass is due.
    ORV_ECacheCurrentTime(engine);
    engine->Tcp.NextTimeoutTime = engine->CurTime;
    ORV_ETcpOnReceiveTimer(engine);
    EXPECT_EQ(0x7fffffff, engine->Tcp.NextTimeoutTime - engine->CurTime);
}

TEST_F(SplitTcp, WindowScaleArithmetic)
{
    struct Case {
        uint32_t Limit;
        uint16_t Mss;
        uint8_t Want;
    } cases[] = {{1024, 1460, 5}, {0, 1460, 0}, {44, 1460, 1}, {45, 1460, 2}, {2048, 1460, 6}, {0xffffffff, 65535, 14}};
    for (const Case &c : cases)
        EXPECT_EQ(c.Want, ORV_ETcpComputeWinScale(c.Limit, c.Mss)) << c.Limit << " x " << c.Mss;
}

} // namespace

// Data toward the WAN host waits in the scheduler's transmit list until the scheduler serves the
// link; one turn sends about one segment's worth (quantum Mss - 40 = 1420 bytes here).
TEST_F(SplitTcp, TransmitTurnsSendAboutOneSegmentOfData)
{
    Open();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    auto setTokens = [&](int32_t T) {
        for (auto &b : s->Shaper.Out)
            b.TokenBytes = T;
    };
    const struct {
        uint32_t Size;
        size_t PerTurn;
    } cases[] = {{200, 8}, {500, 3}, {1000, 2}, {1420, 2}, {1460, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Size);
        // The shaper is on and its buckets are empty: nothing may leave.
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        setTokens(-1000000);
        const uint32_t first = lanNext;
        size_t held = 0;
        for (int i = 0; i < 8; i++) {
            auto out = LanData(c.Size);
            EXPECT_EQ(1u, Only(out, false).size()) << "the LAN host is acknowledged at once";
            held += Only(out, true).size();
        }
        EXPECT_EQ(0u, held) << "data waits for the scheduler";
        ASSERT_EQ(ORV_TCP_SCHD_TRANSMIT, L2W()->SchdList);
        ORV_SCHD_AGGR_TX &a = Flow()->SchdAggr->Transmit[Flow()->Key.L2WPriority & 7];
        setTokens(1 << 30);
        fake.Sent.clear();
        EXPECT_EQ(ORV_SCHD_SEND_OK, ORV_ETcpSendOneScheduledTransmitPacket(s, &a.TcpLinkList));
        auto wan = Only(fake.Sent, true);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        ASSERT_EQ(c.PerTurn, wan.size());
        for (size_t i = 0; i < wan.size(); i++) {
            EXPECT_EQ(first + i * c.Size, wan[i].Seq);
            EXPECT_EQ(c.Size, wan[i].Data.size());
        }
        // The rest leaves on the scheduler's next runs; the link leaves the list when empty.
        engine->Flags = 0x1006;
        size_t rest = 0;
        for (int i = 0; i < 4; i++)
            rest += Only(Tick(1), true).size();
        EXPECT_EQ(8u - c.PerTurn, rest);
        EXPECT_EQ(ORV_TCP_SCHD_MAX, L2W()->SchdList);
        EXPECT_TRUE(WanAck(lanNext).empty());
        wanAcked = wanNext;
        EXPECT_EQ(0u, L2W()->Out.NumOfPackets);
    }
}

// With the shaper on, accelerated data toward the WAN host leaves at the shaper's rate and is
// charged to its outbound bucket; without it, the same data leaves at once.
TEST_F(SplitTcp, ShaperPacesAcceleratedDataTowardTheWan)
{
    Open();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    ORV_ESchdSetBandwidth(s, ORV_OUTBOUND, 1000); // 1000 bytes per ms
    engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
    Tick(1);
    for (auto &b : s->Shaper.Out)
        b.TokenBytes = 0;
    const uint32_t first = lanNext;
    size_t sent = 0;
    for (int i = 0; i < 20; i++)
        sent += Only(LanData(1000), true).size();
    EXPECT_LE(sent, 1u) << "an empty bucket lets at most the segment that drives it negative go";
    std::vector<Seg> wan;
    for (int ms = 1; ms <= 60 && wan.size() < 20; ms++) {
        auto out = Only(Tick(1), true);
        wan.insert(wan.end(), out.begin(), out.end());
        uint64_t bytes = 0;
        for (const Seg &w : wan)
            bytes += w.Data.size();
        // Each segment also carries 54 bytes of headers on the wire.
        EXPECT_LE(bytes, uint64_t(ms) * 1000u + 2u * 1000u) << "at " << ms << " ms";
        if (!out.empty())
            WanAck(out.back().Seq + static_cast<uint32_t>(out.back().Data.size()));
    }
    ASSERT_GE(wan.size() + sent, 20u) << "everything leaves in the end";
    for (size_t i = 0; i < wan.size(); i++)
        EXPECT_EQ(first + (i + sent) * 1000u, wan[i].Seq);
    EXPECT_LT(s->Shaper.Out[s->Shaper.PriorityToIndex[Flow()->Key.L2WPriority & 7]].TokenBytes, 1000)
        << "the bucket was charged";
}

// ACKs toward the WAN host wait in the flow's ring until the scheduler releases them; small
// steps merge into the newest value, one release sends the oldest value still pending.
TEST_F(SplitTcp, AcksTowardTheWanWaitInTheRingForTheScheduler)
{
    const struct {
        const char *Name;
        std::vector<uint32_t> Sizes;
        std::vector<uint32_t> Acks; // offsets from the first byte
    } cases[] = {
        {"1000-byte steps merge until an increment reaches 1024", {1000, 1000, 1000, 1000}, {1000, 3000, 4000}},
        {"full segments stay apart", {1460, 1460, 1460}, {1460, 2920, 4380}},
        {"small steps merge", {100, 100, 100, 100, 100}, {100, 500}},
        {"one segment, one ACK", {700}, {700}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        all.clear();
        engine->Flags = 0x1006;
        Open();
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
        ASSERT_NE(nullptr, s);
        auto setTokens = [&](int32_t T) {
            for (auto &b : s->Shaper.Out)
                b.TokenBytes = T;
            for (auto &b : s->Shaper.In)
                b.TokenBytes = T;
        };
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        setTokens(-1000000);
        const uint32_t first = wanNext;
        for (uint32_t n : c.Sizes) {
            auto out = WanSeg(wanNext, n, lanNext);
            wanNext += n;
            EXPECT_EQ(1u, Only(out, false).size()) << "the data goes on to the LAN host at once";
            EXPECT_TRUE(Only(out, true).empty()) << "the ACK waits for the scheduler";
        }
        ORV_SCHD_AGGR_ACK &a = Flow()->SchdAggr->Ack[Flow()->Key.W2LPriority & 7];
        ASSERT_FALSE(ORV_ListIsEmpty(&a.TcpLinkList)) << "the flow is on the ACK list";
        setTokens(1 << 30);
        std::vector<uint32_t> acks;
        for (int i = 0; i < 10 && !ORV_ListIsEmpty(&a.TcpLinkList); i++) {
            fake.Sent.clear();
            EXPECT_EQ(ORV_SCHD_SEND_OK, ORV_ETcpSendOneScheduledAckPacket(s, &a.TcpLinkList));
            all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
            for (const Seg &w : Only(fake.Sent, true)) {
                EXPECT_EQ(kAck, w.Flags);
                acks.push_back(w.Ack - first);
            }
        }
        EXPECT_EQ(c.Acks, acks);
        EXPECT_TRUE(ORV_ListIsEmpty(&a.TcpLinkList)) << "an empty ring leaves the list";
        EXPECT_EQ(ORV_SCHD_SEND_OK, ORV_ETcpSendOneScheduledAckPacket(s, &a.TcpLinkList)) << "an empty list";
        engine->Flags = 0x1006;
    }
}

// With the shaper on, the scheduler releases the ring's ACKs as the buckets refill.
TEST_F(SplitTcp, ScheduledAcksLeaveWhenTheShaperHasTokens)
{
    Open();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
    for (auto &b : s->Shaper.In)
        b.TokenBytes = -1;
    uint32_t last = 0;
    for (int i = 0; i < 5; i++) {
        auto out = WanSeg(wanNext, 1460, lanNext);
        wanNext += 1460;
        for (const Seg &w : Only(out, true))
            last = w.Ack;
    }
    for (int ms = 0; ms < 100 && last != wanNext; ms++)
        for (const Seg &w : Only(Tick(1), true))
            last = w.Ack;
    EXPECT_EQ(wanNext, last) << "the newest acknowledgement reaches the WAN host";
}

// An inbound link paced by the ACK scheduler: each ACK toward the WAN host charges the inbound
// bucket with what it acknowledges, so the WAN host hears of its data only as fast as the
// bucket refills, whether or not the LAN host sends data meanwhile. The LAN host's data toward
// the WAN host carries the acknowledgement the scheduler released last, never a newer one.
TEST_F(SplitTcp, DataTowardTheWanCarriesNoAckAheadOfThePacedAcks)
{
    const struct {
        const char *Name;
        bool LanSends;
    } rows[] = {{"one way: the LAN host only acknowledges", false}, {"two ways: the LAN host sends too", true}};
    std::vector<std::vector<uint32_t>> heard; // per row and ms: bytes the WAN host saw acknowledged
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        FreshEngine();
        Open();
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
        ASSERT_NE(nullptr, s);
        ORV_ESchdSetBandwidth(s, ORV_INBOUND, 100); // bytes per ms toward the LAN host
        ORV_ESchdSetBandwidth(s, ORV_OUTBOUND, 100000);
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        Tick(1);
        for (auto &b : s->Shaper.In)
            b.TokenBytes = 0;
        const uint32_t base = wanNext;
        uint32_t released = wanNext, known = wanNext, lanSent = lanNext;
        size_t data = 0;
        int ms = 0;
        auto check = [&](const std::vector<Seg> &Out) {
            for (const Seg &w : Only(Out, true)) {
                if (static_cast<int32_t>(w.Ack - known) > 0)
                    known = w.Ack;
                if (w.Data.empty()) {
                    if (static_cast<int32_t>(w.Ack - released) > 0)
                        released = w.Ack;
                    continue;
                }
                data++;
                lanSent = w.Seq + static_cast<uint32_t>(w.Data.size());
                EXPECT_EQ(released - base, w.Ack - base) << "data at " << ms << " ms";
            }
        };
        for (int i = 0; i < 10; i++) {
            check(WanSeg(wanNext, 1460, lanNext));
            wanNext += 1460;
        }
        heard.emplace_back();
        for (ms = 1; ms <= 400 && released != wanNext; ms++) {
            check(Tick(1));
            if (r.LanSends)
                check(LanData(200));
            check(WanAck(lanSent));
            heard.back().push_back(known - base);
            // Each ACK charges what it acknowledges: beyond the rate, one segment's ACK at most.
            EXPECT_LE(known - base, 100u * ms + 1460u) << "at " << ms << " ms";
        }
        EXPECT_EQ(wanNext, released) << "the paced ACKs acknowledge everything in the end";
        // Each ms's data leaves on the next tick: all but the last ms's have gone.
        EXPECT_EQ(r.LanSends ? heard.back().size() - 1 : 0u, data) << "the LAN host's data left each ms";
    }
    ASSERT_EQ(2u, heard.size());
    EXPECT_GT(heard[0].size(), 2u) << "the inbound bucket holds the ACKs back";
    EXPECT_EQ(heard[0], heard[1]) << "the LAN host's data acknowledges nothing sooner";
}

// The window offered to the WAN host grows with an ACK the scheduler releases only while the
// inbound bucket (its tokens above half its burst, before the ACK's charge) covers the ACKs still
// pending: a WAN host the inbound rate holds back is offered no more room.
TEST_F(SplitTcp, TheWanWindowGrowsOnlyWhileTheInboundBucketCoversThePendingAcks)
{
    const struct {
        const char *Name;
        int32_t Room; // inbound tokens above half the burst when the ACK goes
        bool Grows;
    } rows[] = {
        {"spent bucket", -1000, false},
        {"room for less than the pending ACKs", 1000, false},
        {"room for every pending ACK", 10 * 1460, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        FreshEngine();
        all.clear();
        Open();
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
        ASSERT_NE(nullptr, s);
        ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 100000); // the window's cap far away
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        ORV_SHAPER &sh = s->Shaper;
        const uint8_t i = sh.PriorityToIndex[Flow()->Key.W2LPriority & 7];
        sh.In[i].TokenBytes = -1000000;
        for (int k = 0; k < 4; k++) {
            EXPECT_TRUE(Only(WanSeg(wanNext, 1460, lanNext), true).empty()) << "the ACK waits";
            wanNext += 1460;
        }
        const uint32_t before = Ext()->L2W.IdealMaxAdvWin;
        sh.In[i].TokenBytes = static_cast<int32_t>(sh.In[i].BurstBytes / 2) + r.Room;
        for (auto &b : sh.Out)
            b.TokenBytes = 1 << 29;
        ORV_SCHD_AGGR_ACK &a = Flow()->SchdAggr->Ack[Flow()->Key.W2LPriority & 7];
        fake.Sent.clear();
        EXPECT_EQ(ORV_SCHD_SEND_OK, ORV_ETcpSendOneScheduledAckPacket(s, &a.TcpLinkList));
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        ASSERT_EQ(1u, Only(fake.Sent, true).size()) << "one ACK released";
        EXPECT_EQ(wanIsn + 1 + 1460, Only(fake.Sent, true)[0].Ack);
        if (r.Grows)
            EXPECT_EQ(before + 1460, Ext()->L2W.IdealMaxAdvWin);
        else
            EXPECT_EQ(before, Ext()->L2W.IdealMaxAdvWin);
        engine->Flags = 0x1006;
        ORV_EFlowForceDestroyFlow(Flow());
    }
}

// The window offered to the WAN host is held to what the inbound rate of the flow's own priority
// carries in a round trip: the rate of another priority (priority 0's, or none at all when 0 has
// no inbound rate) must not hold it, and a priority without a bucket of its own is not held.
TEST_F(SplitTcp, TheWanWindowCapFollowsTheFlowsOwnPriority)
{
    constexpr uint32_t kStart = 167000, kGrown = kStart + 1460;
    constexpr uint32_t kCap = 1024u * (16 + 25) * 4; // 1024 bytes a ms over a 16 ms round trip
    const struct {
        const char *Name;
        std::vector<ORV_PRIORITY_BW> Limits; // priority, inbound, outbound
        uint8_t Priority;
        uint32_t Want;
    } rows[] = {
        {"priority 0 without an inbound rate, flow at 7 with its own", {{0, 0, 1000}, {7, 1024, 1024}}, 7, kCap},
        {"priority 0 without an inbound rate, flow without a bucket", {{0, 0, 1000}, {7, 1024, 1024}}, 3, kGrown},
        {"priority 0 slower than the flow's", {{0, 100, 100}, {7, 1024, 1024}}, 7, kCap},
        {"a priority sharing the bucket below it", {{0, 100, 100}, {4, 1024, 1024}}, 6, kCap},
        {"the flow at priority 0 keeps its cap", {{0, 100, 100}, {7, 1024, 1024}}, 0, kStart},
        {"priority 0 faster than the flow's", {{0, 100000, 100000}, {7, 1024, 1024}}, 7, kCap},
        {"a shaper without any rate", {{0, 0, 0}}, 7, kGrown},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        FreshEngine();
        all.clear();
        wanAcked = 0;
        rxPriority = r.Priority;
        Open();
        ASSERT_EQ(r.Priority, Flow()->Key.W2LPriority);
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, Flow()->ShaperId);
        ASSERT_NE(nullptr, s);
        ORV_ESchdSetBandwidthLimits(s, r.Limits.data(), static_cast<uint32_t>(r.Limits.size()), 0);
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        ORV_SHAPER &sh = s->Shaper;
        for (int i = 0; i < 8; i++) // every bucket has room: only the cap holds the window
            sh.Out[i].TokenBytes = sh.In[i].TokenBytes = 1 << 29;
        L2W()->SRtt = 16;
        Ext()->L2W.IdealMaxAdvWin = kStart;
        WanSeg(wanNext, 1460, lanNext);
        wanNext += 1460;
        for (int k = 0; k < 5 && Ext()->Base.LastSentAck != static_cast<int32_t>(wanNext); k++)
            Tick(50);
        ASSERT_EQ(static_cast<int32_t>(wanNext), Ext()->Base.LastSentAck) << "the segment was acknowledged";
        EXPECT_EQ(r.Want, Ext()->L2W.IdealMaxAdvWin);
        engine->Flags = 0x1006;
        ORV_EFlowForceDestroyFlow(Flow());
    }
    rxPriority = 0;
}

// The ACKs still pending stay what the WAN host sent: an ACK released from the ring leaves the
// newest queued acknowledgement where it was, so what arrives after it is queued at its own
// number, never beyond the data received.
TEST_F(SplitTcp, AcksQueuedAfterAReleaseAcknowledgeNoMoreThanArrived)
{
    Open();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
    ORV_SHAPER &sh = s->Shaper;
    for (auto &b : sh.In)
        b.TokenBytes = -1000000;
    ORV_SCHD_AGGR_ACK &a = Flow()->SchdAggr->Ack[Flow()->Key.W2LPriority & 7];
    std::vector<uint32_t> acks;
    auto release = [&] {
        for (auto &b : sh.In)
            b.TokenBytes = 1 << 29;
        fake.Sent.clear();
        ORV_ETcpSendOneScheduledAckPacket(s, &a.TcpLinkList);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        for (const Seg &w : Only(fake.Sent, true))
            acks.push_back(w.Ack);
        for (auto &b : sh.In)
            b.TokenBytes = -1000000;
    };
    for (int k = 0; k < 3; k++) {
        WanSeg(wanNext, 1460, lanNext);
        wanNext += 1460;
    }
    release();
    for (int k = 0; k < 3; k++) {
        WanSeg(wanNext, 1460, lanNext);
        wanNext += 1460;
        release();
    }
    for (int k = 0; k < 10 && !ORV_ListIsEmpty(&a.TcpLinkList); k++)
        release();
    ASSERT_FALSE(acks.empty());
    for (uint32_t v : acks)
        EXPECT_LE(static_cast<int32_t>(v - wanNext), 0) << "ACK " << v - wanIsn << " beyond " << wanNext - wanIsn;
    EXPECT_EQ(wanNext, acks.back()) << "everything acknowledged in the end";
    engine->Flags = 0x1006;
}

// Each packet toward the WAN host, data and ACKs alike, is charged to the outbound bucket with the
// tunnel's extra header bytes it carries on the wire; a segment from the WAN host pays them with
// its headers to the inbound bucket.
TEST_F(SplitTcp, TheOutboundChargeCountsTheTunnelsExtraHeaderBytes)
{
    std::vector<int32_t> inPaid;
    for (uint16_t extra : {0, 40}) {
        SCOPED_TRACE(extra);
        FreshEngine();
        all.clear();
        Open();
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
        ASSERT_NE(nullptr, s);
        Ext()->LttD.ExtraHeaderBytes = extra;
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        ORV_SHAPER &sh = s->Shaper;
        const uint8_t i = sh.PriorityToIndex[Flow()->Key.W2LPriority & 7];
        ASSERT_EQ(i, sh.PriorityToIndex[Flow()->Key.L2WPriority & 7]) << "one bucket for both";
        // Full buckets: the scheduler's refill before it sends leaves them as they are.
        for (auto &b : sh.Out)
            b.TokenBytes = static_cast<int32_t>(b.BurstBytes);
        for (auto &b : sh.In)
            b.TokenBytes = static_cast<int32_t>(b.BurstBytes);
        const int32_t start = sh.Out[i].TokenBytes, inStart = sh.In[i].TokenBytes;
        std::vector<Seg> wan;
        auto keep = [&](const std::vector<Seg> &V) {
            for (const Seg &w : Only(V, true))
                wan.push_back(w);
        };
        keep(LanData(1000));
        keep(Tick(1)); // the data leaves on the scheduler's run
        keep(WanSeg(wanNext, 1460, lanNext));
        wanNext += 1460;
        ORV_SCHD_AGGR_ACK &a = Flow()->SchdAggr->Ack[Flow()->Key.W2LPriority & 7];
        for (int k = 0; k < 5 && !ORV_ListIsEmpty(&a.TcpLinkList); k++) {
            fake.Sent.clear();
            ORV_ETcpSendOneScheduledAckPacket(s, &a.TcpLinkList);
            all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
            keep(fake.Sent);
        }
        bool data = false, ack = false;
        int64_t paid = 0;
        for (const Seg &w : wan) {
            (w.Data.empty() ? ack : data) = true;
            paid += w.L2Len + extra;
        }
        ASSERT_TRUE(data && ack) << "data and an ACK went toward the WAN host";
        EXPECT_EQ(start - paid, sh.Out[i].TokenBytes);
        inPaid.push_back(inStart - sh.In[i].TokenBytes);
        engine->Flags = 0x1006;
        ORV_EFlowForceDestroyFlow(Flow());
    }
    ASSERT_EQ(2u, inPaid.size());
    EXPECT_EQ(inPaid[0] + 40, inPaid[1]) << "the WAN host's segment pays the extra header bytes inbound";
}

// A low packet pool closes the window toward the host that sends and parks the receiving link on
// the pool's throttle list. Once the pool has recovered, the timer pass gives the link the queue
// limit of the recovered pool (the one it had was cut while the pool was low) and reopens the
// window with an update that is repeated while the host stays silent, so one lost update does not
// leave the host waiting.
TEST_F(SplitTcp, LowPoolParksTheLinkUntilTheTimerPassReopensIt)
{
    const struct {
        const char *Name;
        bool FromWan;
    } rows[] = {{"the WAN host sends", true}, {"the LAN host sends", false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        // A new connection in a new engine each time (a window once offered is never taken back).
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        wanAcked = 0;
        Open();
        ORV_TCPLINK *parked = r.FromWan ? W2L() : L2W();
        std::vector<ORV_PACKET *> taken;
        while (!ORV_EIsPacketPoolLow(engine, 0)) {
            ORV_PACKET *p = _ORV_EAllocPacket(engine, 0);
            ASSERT_NE(nullptr, p);
            taken.push_back(p);
        }
        std::vector<Seg> toSender;
        if (r.FromWan) {
            toSender = Only(WanSeg(wanNext, 1000, lanNext), true);
            wanNext += 1000;
        } else {
            toSender = Only(LanData(1000), false);
            WanAck(lanNext);
        }
        ASSERT_FALSE(toSender.empty());
        EXPECT_EQ(0u, toSender.back().Win) << "a low pool closes the window";
        EXPECT_EQ(ORV_TCP_SCHD_POOLLOW, parked->SchdList);
        const uint32_t lowLimit = parked->QLimit;
        Tick(40);
        EXPECT_EQ(ORV_TCP_SCHD_POOLLOW, parked->SchdList) << "still low: the link stays parked";
        for (ORV_PACKET *p : taken)
            _ORV_EFreePacket(engine, p);
        ASSERT_FALSE(ORV_EIsPacketPoolLow(engine, 0));
        int updates = 0;
        for (int ms = 0; ms < 200 && !updates; ms += 8)
            for (const Seg &s : Only(Tick(8), r.FromWan))
                updates += s.Win && s.Data.empty();
        ASSERT_EQ(1, updates) << "a window update reaches the sending host";
        EXPECT_EQ(ORV_TCP_SCHD_MAX, parked->SchdList);
        EXPECT_EQ(_ORV_ETcpScaledLinkPacketLimit(parked), parked->QLimit);
        EXPECT_GT(parked->QLimit, lowLimit);
        for (int ms = 0; ms < 1000; ms += 8)
            for (const Seg &s : Only(Tick(8), r.FromWan))
                updates += s.Win && s.Data.empty();
        EXPECT_GE(updates, 2) << "the update is repeated while the host is silent";
    }
}

// ---- the sender's control: windows, loss verdicts, SACK, RTO, pacing, queue limits ----

namespace {

// A WAN host's ACK carrying a SACK option with the given blocks (absolute sequence numbers).
In WanSackAck(uint32_t Seq, uint32_t Ack, const std::vector<std::pair<uint32_t, uint32_t>> &Blocks)
{
    In a;
    a.FromWan = true;
    a.Seq = Seq;
    a.Ack = Ack;
    a.Opts = {1, 1, 5, static_cast<uint8_t>(2 + 8 * Blocks.size())};
    for (const auto &b : Blocks) {
        uint8_t v[8];
        Put32(v, b.first);
        Put32(v + 4, b.second);
        a.Opts.insert(a.Opts.end(), v, v + 8);
    }
    return a;
}

} // namespace

TEST(SplitTcpSender, LossVerdictFoldsRecentLossIntoTheLongTermRate)
{
    const struct {
        const char *Name;
        uint32_t TotTran, TotLost, SubTran, SubLost;
        LOSS_VERDICT Want;
        uint32_t WantTotTran, WantTotLost;
    } cases[] = {
        // 1000 x 1 <= 102 x 4 fails, but after the fold 6 < 1102 >> 6 = 17 forces random.
        {"100 sent, 2 twice, 4 lost in 1000 before", 1000, 4, 102, 2, LOSS_RANDOM, 1102, 6},
        {"fewer than two recent losses", 1000, 500, 50, 1, LOSS_RANDOM, 1050, 501},
        {"no long-term loss yet, recent rate within 1/8", 0, 0, 100, 10, LOSS_RANDOM, 100, 10},
        {"no long-term loss yet, recent rate above 1/8", 0, 0, 100, 40, LOSS_CONGESTED, 100, 40},
        {"recent rate well above the long-term rate", 1000, 100, 100, 30, LOSS_CONGESTED, 1100, 130},
        {"recent rate at the long-term rate", 1000, 100, 100, 11, LOSS_RANDOM, 1100, 111},
        // 130 x 3 > 60 x 2, but two losses are no long-term rate: the absolute limit judges.
        {"a chance burst against a record of two losses", 130, 2, 60, 4, LOSS_RANDOM, 190, 6},
        {"a heavy burst against a record of two losses", 130, 2, 60, 30, LOSS_CONGESTED, 190, 32},
        {"a burst above a record of sixteen losses", 800, 16, 100, 6, LOSS_CONGESTED, 900, 22},
        // A recovery that loses one in five is congestion on both sides of the sixteen-loss mark,
        // however many clean transmissions the record holds.
        {"a heavy recovery against a record of fifteen losses", 1000, 15, 200, 40, LOSS_CONGESTED, 1200, 55},
        {"a heavy recovery against a record of sixteen losses", 1000, 16, 200, 40, LOSS_CONGESTED, 1200, 56},
        {"a heavy recovery against a record of no loss", 1000, 0, 200, 40, LOSS_CONGESTED, 1200, 40},
        // One in ten, ten times the record's rate: nearly full, the record judges as when full.
        {"a light recovery against a record of fifteen losses", 1000, 15, 200, 20, LOSS_CONGESTED, 1200, 35},
        {"a light recovery against a record of no loss", 1000, 0, 200, 20, LOSS_RANDOM, 1200, 20},
        {"totals halved before they overflow", 0xfffffff0u, 0x100u, 0x20u, 0u, LOSS_RANDOM, 0x7ffffff8u + 0x20u, 0x80u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ORV_TCPLINK_LOSS t{};
        t.TotalPacketsTran = c.TotTran;
        t.TotalPacketsLost = c.TotLost;
        t.SubPacketsTran = c.SubTran;
        t.SubPacketsLost = c.SubLost;
        t.SubBytesTran = 12345;
        EXPECT_EQ(c.Want, _ORV_ETcpUpdateLossTrackTotals(&t));
        EXPECT_EQ(c.WantTotTran, t.TotalPacketsTran);
        EXPECT_EQ(c.WantTotLost, t.TotalPacketsLost);
        EXPECT_EQ(0u, t.SubPacketsTran + t.SubPacketsLost + t.SubBytesTran) << "the recent counts start again";
    }
}

// The limit a recovery's losses are judged by slides from the absolute one (1/8) to the record's
// own rate as the record fills to sixteen losses: the verdict has no step there. A burst between
// the record's rate and 1/8 (60 of 500 against a record of 1 in 200) reads the same against
// fifteen and sixteen recorded losses, and the least burst judged congested moves by a few losses
// from one record size to the next.
TEST(SplitTcpSender, LossVerdictIsContinuousInTheRecordsSize)
{
    const struct {
        uint32_t TotTran, TotLost, SubTran, SubLost;
    } rows[] = {{3000, 15, 500, 60}, {3200, 16, 500, 60}, {2800, 14, 500, 60}, {3400, 17, 500, 60},
                {3000, 15, 500, 30}, {3200, 16, 500, 30}, {3000, 15, 500, 10}, {3200, 16, 500, 10}};
    auto verdict = [](uint32_t TotTran, uint32_t TotLost, uint32_t SubTran, uint32_t SubLost) {
        ORV_TCPLINK_LOSS t{};
        t.TotalPacketsTran = TotTran;
        t.TotalPacketsLost = TotLost;
        t.SubPacketsTran = SubTran;
        t.SubPacketsLost = SubLost;
        return _ORV_ETcpUpdateLossTrackTotals(&t);
    };
    for (size_t i = 0; i + 1 < sizeof(rows) / sizeof(rows[0]); i += 2) {
        const auto &a = rows[i], &b = rows[i + 1];
        EXPECT_EQ(verdict(a.TotTran, a.TotLost, a.SubTran, a.SubLost),
                  verdict(b.TotTran, b.TotLost, b.SubTran, b.SubLost))
            << a.SubLost << " of " << a.SubTran << " against " << a.TotLost << "/" << a.TotTran << " and " << b.TotLost
            << "/" << b.TotTran;
    }
    // The least of 500 judged congested, for records of one loss in 200 and one in 50, of 0 to 32
    // losses.
    for (const uint32_t per : {200u, 50u}) {
        uint32_t prev = 0;
        for (uint32_t lost = 0; lost <= 32; lost++) {
            SCOPED_TRACE(std::to_string(lost) + " recorded losses, one in " + std::to_string(per));
            uint32_t least = 2;
            while (least <= 500 && verdict(per * lost, lost, 500, least) == LOSS_RANDOM)
                least++;
            ASSERT_LE(least, 500u);
            if (lost > 0) {
                EXPECT_LE(least > prev ? least - prev : prev - least, 5u) << "a step from " << lost - 1;
            }
            prev = least;
        }
    }
}

TEST(SplitTcpSender, BackOffAndWindowArithmeticSaturate)
{
    const struct {
        int32_t Rto;
        uint8_t Cnt;
        int32_t Want;
    } backoff[] = {{1250, 0, 1250},  {1250, 1, 2500},   {1250, 5, 40000}, {1250, 6, 65535},
                   {300, 16, 65535}, {65535, 0, 65535}, {0, 3, 0},        {0x7fffffff, 1, 65535}};
    for (const auto &c : backoff) {
        ORV_TCPLINK l{};
        l.Rto = c.Rto;
        l.RtoBackOffCnt = c.Cnt;
        EXPECT_EQ(c.Want, _ORV_ETcpBackOffRto(&l)) << c.Rto << " << " << int(c.Cnt);
    }
    // The window keeps its packet count when the MSS changes; zero sizes change nothing.
    const struct {
        uint16_t Old, New;
        uint32_t Win, Ceiling, Want;
    } grow[] = {{1360, 1452, 27200, 1073741824u, 29040},
                {1360, 1452, 27200, 29040, 29040},
                {1360, 1452, 27201, 1073741824u, 21 * 1452},
                {0, 1452, 5000, 1000000, 5000},
                {1460, 0, 5000, 1000000, 5000},
                {1, 65535, 0xffffffffu, 0xffffffffu, 0xffffffffu}};
    for (const auto &c : grow)
        EXPECT_EQ(c.Want, _ORV_ETcpCWndMssGrow(c.Old, c.New, c.Win, c.Ceiling)) << c.Old << " -> " << c.New;
}

TEST_F(SplitTcp, CongestionWindowGrowthShiftFloorAndCeiling)
{
    Open();
    ORV_TCPLINK *l = L2W();
    const uint16_t mss = l->Mss;
    const struct {
        const char *Name;
        uint32_t CWnd, SsThresh, MaxCWnd, MinCWnd;
        uint8_t Shift;
        bool ExpnInc, Conservative;
        std::vector<uint32_t> Acks;
        uint32_t WantCWnd;
        uint8_t WantShift;
    } cases[] = {
        {"slow start grows by what is acknowledged",
         10000,
         100000,
         1u << 30,
         0,
         0,
         false,
         false,
         {1000, 2000},
         13000,
         0},
        {"avoidance: one MSS per window", 20000, 10000, 1u << 30, 0, 0, false, false, {10000, 9999}, 20000, 0},
        {"avoidance: the window's worth adds one MSS",
         20000,
         10000,
         1u << 30,
         0,
         0,
         false,
         false,
         {10000, 10000},
         20000u + mss,
         0},
        // 80000 >> 3 = 10000 bytes for one MSS; the shift then grows to 4.
        {"growth shift 3 with exponential probing", 80000, 1000, 1u << 30, 0, 3, true, false, {10000}, 80000u + mss, 4},
        {"the next step needs about 5000 bytes",
         80000u + mss,
         1000,
         1u << 30,
         0,
         4,
         true,
         false,
         {5100},
         80000u + 2u * mss,
         5},
        {"at the ceiling nothing grows", 50000, 100000, 50000, 0, 0, false, false, {1000}, 50000, 0},
        {"one increment may pass the ceiling", 49500, 100000, 50000, 0, 0, false, false, {1000, 1000}, 50500, 0},
        {"the floor holds", 3000, 100000, 1u << 30, 90000, 0, false, false, {100}, 90000, 0},
        {"an idle conservative window does not grow", 100000, 1000, 1u << 30, 0, 0, false, true, {50000}, 100000, 0},
    };
    const uint32_t burst = ORV_ECfg.SmBurstMS;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ORV_ECfg.SmBurstMS = c.Conservative ? 0 : burst;
        l->Cst.CWnd = c.CWnd;
        l->Cst.SsThresh = c.SsThresh;
        l->MaxCWnd = c.MaxCWnd;
        l->MinCWnd = c.MinCWnd;
        l->GrowShift = c.Shift;
        l->ExpnInc = c.ExpnInc;
        l->IsConservative = c.Conservative;
        l->AccuAcked = 0;
        l->Out.InFlight = 0;
        for (uint32_t b : c.Acks)
            _ORV_ETcpCongestionAck(l, b);
        EXPECT_EQ(c.WantCWnd, l->Cst.CWnd);
        EXPECT_EQ(c.WantShift, l->GrowShift);
    }
    ORV_ECfg.SmBurstMS = burst;
    l->IsConservative = 0;
    l->MinCWnd = 0;
    l->MaxCWnd = ORV_ECfg.MaxCwndWan;
}

TEST_F(SplitTcp, RtoFromSamplesFloorsAndExhaustion)
{
    Open();
    struct Case {
        const char *Name;
        bool Wan;
        int32_t SRtt, RttVar;
        int32_t Sample;
        int32_t WantSRtt, WantRttVar, WantRto;
    } cases[] = {
        {"a first sample of 0", true, 0, 0, 0, 1, 0, 300},
        {"a first sample of 0 on the LAN side", false, 0, 0, 0, 1, 0, 300},
        {"SRTT 1000, no variation", true, 1000, 0, 1000, 1000, 0, 1250},
        {"a first sample of 80", true, 0, 0, 80, 80, 10, 300},
        {"a slower sample", true, 100, 0, 900, 200, 200, 200 + 1600 + 50},
        {"a sample of the largest time", true, 1000, 0, 0x7fffffff, 268436330, 536870661, 0x7fffffff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ORV_TCPLINK *l = c.Wan ? L2W() : W2L();
        l->SRtt = c.SRtt;
        l->RttVar = c.RttVar;
        l->IsConservative = 0;
        _ORV_ETcpUpdateRto(l, c.Sample);
        EXPECT_EQ(c.WantSRtt, l->SRtt);
        EXPECT_EQ(c.WantRttVar, l->RttVar);
        EXPECT_EQ(c.WantRto, l->Rto);
    }
    // Exhaustion: 6 expiries on the WAN link, 4 on the LAN link; a time limit ends it sooner.
    struct Ex {
        const char *Name;
        bool Wan;
        uint32_t MaxRtoMS;
        int32_t InitAgo;
        uint8_t BackOffs;
        RTO_S Want;
    } ex[] = {
        {"WAN after 5 expiries", true, 0, 0, 5, RTO_NOW},
        {"WAN after 6 expiries", true, 0, 0, 6, RTO_EXHAUSTED},
        {"LAN after 3 expiries", false, 0, 0, 3, RTO_NOW},
        {"LAN after 4 expiries", false, 0, 0, 4, RTO_EXHAUSTED},
        {"20 s limit not yet reached", true, 20000, 19000, 1, RTO_NOW},
        {"20 s limit passed with back-offs left", true, 20000, 20001, 1, RTO_EXHAUSTED},
    };
    for (const Ex &c : ex) {
        SCOPED_TRACE(c.Name);
        ORV_ECfg.MaxRtoMS = c.MaxRtoMS;
        ORV_TCPLINK *l = c.Wan ? L2W() : W2L();
        ORV_ECacheCurrentTime(engine);
        l->Rto = 300;
        l->RtoBackOffCnt = c.BackOffs;
        // Started long enough ago for the backed-off RTO to have passed.
        l->RtoStartTimeNZ = engine->CurTime - _ORV_ETcpBackOffRto(l) - 1;
        l->RtoInitTimeNZ = engine->CurTime - c.InitAgo;
        EXPECT_EQ(c.Want, _ORV_ETcpCheckRto(l));
    }
    ORV_ECfg.MaxRtoMS = 0;
    // Not yet due: the timer is re-armed for the rest.
    ORV_TCPLINK *l = L2W();
    l->RtoBackOffCnt = 0;
    l->RtoStartTimeNZ = engine->CurTime;
    EXPECT_EQ(RTO_WAIT, _ORV_ETcpCheckRto(l));
    EXPECT_TRUE(ORV_ListIsNodeLinked(&l->TimerListNode));
}

TEST_F(SplitTcp, PacingTokensAreCappedAndWaitsStayShort)
{
    Open();
    ORV_TCPLINK *l = L2W();
    ORV_TCPLINK_L2W *w = &Ext()->L2W;
    ORV_ECacheCurrentTime(engine);
    const int32_t now = engine->CurTime;
    const struct {
        const char *Name;
        uint32_t SmBpms;
        int32_t Tokens, Elapsed;
        bool Extra;
        int32_t Want;
    } cases[] = {
        {"rate 128: the cap is 16000", 127, 0, 1000, false, 16000},
        {"rate 1000: the cap is 33768", 999, 0, 1000, false, 33768},
        {"a debt is repaid at the rate", 127, -5000, 10, false, -5000 + 1280},
        {"no time passed: nothing", 127, -5000, 0, false, -5000},
        {"the extra segment", 127, 0, 0, true, 1460},
        {"the largest rate", 0xffffffffu, 0, 1, false, 0x7fffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        w->SmBpms = c.SmBpms;
        w->SmTokenBytes = c.Tokens;
        w->LastSmTimeMS = now - c.Elapsed;
        _ORV_ETcpUpdateSmTokens(l, now, c.Extra ? TRUE : FALSE);
        EXPECT_EQ(c.Want, w->SmTokenBytes);
        EXPECT_EQ(now, w->LastSmTimeMS);
    }
    // A spent bucket parks the link on its S-timer, at most 128 ms ahead.
    w->SmBpms = 0;
    ORV_ETcpRetranCalendarInsert(l, -1);
    _ORV_ETcpWaitSmTokens(l, 128);
    EXPECT_EQ(ORV_TCP_SCHD_SMWAIT, l->SchdList);
    EXPECT_EQ(now + 128, w->SmWaitToTime);
    EXPECT_EQ(1u, engine->Tcp.SCalendarCnt);
    // The S-timer pass hands it back to the scheduler.
    for (int i = 0; i < 140 && l->SchdList == ORV_TCP_SCHD_SMWAIT; i++)
        Tick(1);
    EXPECT_NE(ORV_TCP_SCHD_SMWAIT, l->SchdList);
}

// A paced link sends when its wait is over, whatever else lies on the 1 ms calendar: another
// connection's S-timer far ahead (after a pass has moved the calendar's position on over the
// empty slots), or a delayed ACK armed on the same link with a later deadline. Timed by the
// engine's clock.
TEST_F(SplitTcp, APacingWaitEndsOnTimeWhateverElseIsOnTheSCalendar)
{
    const uint16_t delayedAck = ORV_ECfg.DelayedAckMS;
    Open();
    // A second connection between the same two hosts.
    const uint16_t otherPort = kLanPort + 1;
    In syn;
    syn.Flags = kSyn;
    syn.Seq = 7000;
    syn.Opts = Cat({kMss1460, kSackPerm});
    syn.LanPort = otherPort;
    Rx(syn);
    In synAck = syn;
    synAck.FromWan = true;
    synAck.Flags = kSyn | kAck;
    synAck.Seq = 9000;
    synAck.Ack = 7001;
    Rx(synAck);
    In ack;
    ack.Seq = 7001;
    ack.Ack = 9001;
    ack.LanPort = otherPort;
    Rx(ack);
    ORV_FLOW_TCP_EXT *other = Ext(otherPort);
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(LINK_ESTABLISHED, other->L2W.TcpLink.State);

    ORV_TCPLINK *l = L2W();
    ORV_TCPLINK_L2W *w = &Ext()->L2W;
    // LAN data that the link may send only after a 3 ms pacing wait (a debt of 300 bytes at the
    // floor rate of 128 bytes a ms).
    auto pacedData = [&]() {
        ORV_ECacheCurrentTime(engine);
        l->SRtt = 50;
        w->SmBpms = 0;
        w->SmTokenBytes = -300;
        w->LastSmTimeMS = engine->CurTime;
        EXPECT_TRUE(Only(LanData(1000), true).empty());
        EXPECT_EQ(ORV_TCP_SCHD_SMWAIT, l->SchdList);
    };
    // The engine-clock ms after which the data leaves toward the WAN host, and what it acknowledges.
    uint32_t dataAck = 0;
    auto dataLeavesAfter = [&]() {
        for (int ms = 1; ms <= 200; ms++)
            for (const Seg &s : Only(Tick(1), true))
                if (!s.Data.empty()) {
                    dataAck = s.Ack;
                    return ms;
                }
        return -1;
    };
    {
        SCOPED_TRACE("another connection's S-timer 100 ms ahead");
        ORV_ECacheCurrentTime(engine);
        const int32_t otherDue = engine->CurTime + 100;
        _ORV_ETcpWaitSmTokens(&other->L2W.TcpLink, 100);
        Tick(1);
        pacedData();
        EXPECT_EQ(3, dataLeavesAfter());
        EXPECT_EQ(ORV_TCP_SCHD_SMWAIT, other->L2W.TcpLink.SchdList) << "the other connection still waits";
        for (int i = 0; i < 200 && other->L2W.TcpLink.SchdList == ORV_TCP_SCHD_SMWAIT; i++)
            Tick(1);
        ORV_ECacheCurrentTime(engine);
        EXPECT_EQ(otherDue, engine->CurTime) << "and leaves its wait on time too";
        WanAck(lanNext);
    }
    {
        SCOPED_TRACE("a delayed ACK armed after the wait began");
        ORV_ECfg.DelayedAckMS = 40;
        ORV_TCPLINK_ACK &a = w->AckSchd;
        a.QuickAckCnt = 0;
        ORV_ECacheCurrentTime(engine);
        a.LastAckSchdTime = engine->CurTime;
        const uint32_t sent = lanNext;
        pacedData();
        auto out = Only(WanSeg(wanNext, 100, sent), true);
        wanNext += 100;
        EXPECT_TRUE(out.empty()) << "the ACK is delayed";
        EXPECT_TRUE(a.IsDatoArmed);
        EXPECT_EQ(ORV_TCP_SCHD_SMWAIT, l->SchdList);
        EXPECT_EQ(3, dataLeavesAfter());
        EXPECT_EQ(wanNext - 100, dataAck) << "the data carries the acknowledgement released last";
        uint32_t delayed = 0;
        for (int ms = 0; ms < 200 && !delayed; ms++)
            for (const Seg &s : Only(Tick(1), true))
                if (s.Data.empty() && s.Ack == wanNext)
                    delayed = s.Ack;
        EXPECT_EQ(wanNext, delayed) << "the delayed ACK goes at its deadline";
    }
    ORV_ECfg.DelayedAckMS = delayedAck;
}

TEST_F(SplitTcp, QueueLimitFollowsThePoolAndTheBandwidthDelayProduct)
{
    Open();
    ORV_TCPLINK *l = L2W();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    const uint32_t pool = engine->PacketPool[0].PoolSize;
    // The cases below are worked out for a 32..1024 range, whatever the engine's default.
    const uint16_t lo = ORV_ECfg.L2WLinkLimitMin, hi = ORV_ECfg.L2WLinkLimitMax;
    ORV_ECfg.L2WLinkLimitMin = 32;
    ORV_ECfg.L2WLinkLimitMax = 1024;
    const struct {
        const char *Name;
        uint32_t Free;
        bool Shaper;
        uint32_t Bpms;
        int32_t SRtt;
        uint16_t Mss;
        uint32_t Want;
    } cases[] = {
        {"half the pool free: half the range maximum", pool / 2, false, 0, 0, 1460, 512},
        {"never below the range minimum", pool / 64, false, 0, 0, 1460, 32},
        {"never above the free packets", 20, false, 0, 0, 1460, 20},
        {"eight bandwidth-delay products", pool / 2, true, 1000, 50, 1460, 273},
        {"at least two packets, then the minimum", pool / 2, true, 1, 1, 1460, 32},
        {"a product past 32 bits is not used", pool / 2, true, 0x10000000, 50, 1460, 512},
        {"zero MSS: the quotient is 0, then the minimum", pool / 2, true, 1000, 50, 0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<ORV_PACKET *> taken;
        while (ORV_EGetNumOfAvailablePackets(engine, 0) > c.Free)
            taken.push_back(_ORV_EAllocPacket(engine, 0));
        engine->Flags = 0x1006 | (c.Shaper ? ORV_ENGINE_FLAG_SHAPER : 0);
        ORV_ESchdSetBandwidth(s, ORV_OUTBOUND, c.Bpms ? c.Bpms : 1000);
        l->SRtt = c.SRtt;
        const uint16_t mss = l->Mss;
        l->Mss = c.Mss;
        const uint32_t bw = ORV_ESchdGetPriorityBandwidth(s, Flow()->Key.L2WPriority, ORV_OUTBOUND);
        uint32_t want = c.Want;
        if (c.Shaper && c.Bpms == 1000 && c.Mss)
            want = std::max<uint32_t>(32, std::min<uint32_t>(512, uint32_t(uint64_t(bw) * 50 * 8 / c.Mss)));
        EXPECT_EQ(want, _ORV_ETcpScaledLinkPacketLimit(l));
        l->Mss = mss;
        engine->Flags = 0x1006;
        for (ORV_PACKET *p : taken)
            _ORV_EFreePacket(engine, p);
    }
    ORV_ECfg.L2WLinkLimitMin = lo;
    ORV_ECfg.L2WLinkLimitMax = hi;
}

// A link's queue is kept to eight bandwidth-delay products of its own priority's rate (outbound
// for the WAN link, inbound for the LAN link); a priority without a rate of its own keeps the
// limit it had, it is not cut to two packets.
TEST_F(SplitTcp, TheQueueLimitFollowsOnlyAPriorityWithARate)
{
    Open();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, Flow()->ShaperId);
    ASSERT_NE(nullptr, s);
    L2W()->SRtt = 50;
    L2W()->Mss = W2L()->Mss = 1460;
    constexpr uint32_t kLimit = 1000, kOwn = 1024u * 50 * 8 / 1460, kShared = 100u * 50 * 8 / 1460;
    const std::vector<ORV_PRIORITY_BW> noInZero = {{0, 0, 1000}, {7, 1024, 1024}},
                                       slowZero = {{0, 100, 100}, {7, 1024, 1024}};
    const struct {
        const char *Name;
        std::vector<ORV_PRIORITY_BW> Limits; // priority, inbound, outbound
        uint8_t Priority;
        bool Wan;
        uint32_t Want;
    } rows[] = {
        {"WAN link, priority without a bucket", noInZero, 3, true, kLimit},
        {"LAN link, priority without a bucket", noInZero, 3, false, kLimit},
        {"WAN link, priority with its own bucket", noInZero, 7, true, kOwn},
        {"LAN link, priority with its own bucket", noInZero, 7, false, kOwn},
        {"WAN link, priority in priority 0's bucket", slowZero, 3, true, kShared},
        {"LAN link, priority in priority 0's bucket", slowZero, 3, false, kShared},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ESchdSetBandwidthLimits(s, r.Limits.data(), static_cast<uint32_t>(r.Limits.size()), 0);
        ORV_ETcpOnPriorityChange(Flow(), r.Priority, r.Priority);
        EXPECT_EQ(r.Want, _ORV_ETcpCapScaledLimit(s, r.Wan ? L2W() : W2L(), kLimit));
    }
    ORV_ETcpOnPriorityChange(Flow(), 0, 0);
}

// Ten segments toward the WAN host; the WAN host's ACKs carry SACK blocks.
TEST_F(SplitTcp, SackBlocksMoveTheScoreboardOnlyWhenTheWholeOptionIsSound)
{
    Open();
    const uint32_t base = lanNext;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(1u, Only(LanData(1000), true).size());
    ORV_TCPLINK *l = L2W();
    auto sacked = [&] {
        std::vector<int> v;
        int i = 0;
        for (ORV_PACKET *q = l->Out.Send; q; q = q->Next, i++)
            if (q->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED)
                v.push_back(i);
        return v;
    };
    const struct {
        const char *Name;
        std::vector<std::pair<uint32_t, uint32_t>> Blocks;
        uint32_t WantResult;
        std::vector<int> WantSacked;
    } cases[] = {
        {"a D-SACK below the acknowledged point", {{base - 100, base}}, ORV_SACK_RESULT_DSACK, {}},
        {"a block one byte beyond what was sent", {{base + 9000, base + 10001}}, 0, {}},
        {"a reversed block", {{base + 3000, base + 2000}}, 0, {}},
        {"a good block then a bad one", {{base + 5000, base + 6000}, {base + 9000, base + 10001}}, 0, {}},
        {"one segment", {{base + 5000, base + 6000}}, ORV_SACK_RESULT_DONE | ORV_SACK_RESULT_SRTT, {5}},
        {"two blocks out of order",
         {{base + 8000, base + 10000}, {base + 6000, base + 7000}},
         ORV_SACK_RESULT_DONE | ORV_SACK_RESULT_SRTT,
         {5, 6, 8, 9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const auto bytes = SackBytes(c.Blocks);
        const uint32_t r = _ORV_ETcpProcessSackBlocks(l, bytes.data(), static_cast<uint32_t>(bytes.size()), FALSE);
        EXPECT_EQ(c.WantResult, r);
        EXPECT_EQ(c.WantSacked, sacked());
    }
    // Runs join: 5..6 and 8..9 become one run when 7 is SACKed.
    const auto bytes = SackBytes({{base + 7000, base + 8000}});
    _ORV_ETcpProcessSackBlocks(l, bytes.data(), 8, FALSE);
    ORV_PACKET *five = l->Out.Send;
    for (int i = 0; i < 5; i++)
        five = five->Next;
    ASSERT_NE(nullptr, ORV_ETcpTx(five)->SackJump);
    EXPECT_EQ(l->Out.Tail, ORV_ETcpTx(five)->SackJump) << "the run 5..9 links its ends";
    EXPECT_EQ(five, ORV_ETcpTx(l->Out.Tail)->SackJump);
    // Only the first four accepted blocks of a longer list are used.
    const auto five_blocks = SackBytes({{base + 1000, base + 2000},
                                        {base + 2000, base + 3000},
                                        {base + 3000, base + 4000},
                                        {base + 4000, base + 4500},
                                        {base + 4500, base + 5000}});
    _ORV_ETcpProcessSackBlocks(l, five_blocks.data(), static_cast<uint32_t>(five_blocks.size()), FALSE);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5, 6, 7, 8, 9}), sacked());
}

// The 3rd, 4th and 5th segments are lost: one ACK with SACK lists them, they go again at once,
// and the ACK of everything ends the recovery without a time-out.
TEST_F(SplitTcp, LostSegmentsAreResentFromOneSackRound)
{
    Open();
    const uint32_t base = lanNext;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(1u, Only(LanData(1000), true).size());
    auto out = Rx(WanSackAck(wanNext, base + 2000, {{base + 5000, base + 10000}}));
    auto wan = Only(out, true);
    std::vector<uint32_t> resent;
    for (const Seg &s : wan)
        if (!s.Data.empty())
            resent.push_back(s.Seq - base);
    EXPECT_EQ((std::vector<uint32_t>{2000, 3000, 4000}), resent);
    EXPECT_TRUE(L2W()->IsInFastRecovery);
    const ORV_TCP_ISTATS &st = Ext()->IStats;
    EXPECT_EQ(1u, st.RecEnterNormals + st.RecEnterCongests);
    out = WanAck(base + 10000);
    EXPECT_FALSE(L2W()->IsInFastRecovery);
    EXPECT_EQ(1u, st.RecLeaveNormals + st.RecLeaveCongests);
    EXPECT_EQ(0u, st.RtoCnt);
    EXPECT_EQ(0u, L2W()->Out.NumOfPackets);
    EXPECT_EQ(0u, L2W()->Out.InFlight);
}

// A segment one or two transmissions behind the newest known arrival may be reordered: it is
// listed only after the wait of 32 ms.
TEST_F(SplitTcp, ASmallOrderGapWaitsBeforeTheSegmentIsListed)
{
    Open();
    const uint32_t base = lanNext;
    for (int i = 0; i < 4; i++)
        LanData(1000);
    auto out = Rx(WanSackAck(wanNext, base, {{base + 1000, base + 3000}}));
    for (const Seg &s : Only(out, true))
        EXPECT_TRUE(s.Data.empty()) << "diff 2: nothing resent yet";
    EXPECT_FALSE(L2W()->IsInFastRecovery);
    std::vector<Seg> later;
    for (int ms = 0; ms < 100 && later.empty(); ms += 8)
        for (const Seg &s : Only(Tick(8), true))
            if (!s.Data.empty())
                later.push_back(s);
    ASSERT_EQ(1u, later.size());
    EXPECT_EQ(base, later[0].Seq);
}

// A listed segment that the WAN host SACKs was only reordered: the tolerance grows and, with no
// other segment listed, the window from before the recovery comes back.
TEST_F(SplitTcp, ReorderingUndoesASpuriousRecovery)
{
    Open();
    const uint32_t base = lanNext;
    for (int i = 0; i < 8; i++)
        LanData(1000);
    ORV_TCPLINK *l = L2W();
    const ORV_TCPLINK_CONG before = l->Cst;
    // Segments 2..7 arrived: segments 0 and 1 are six and more transmissions behind: listed.
    auto bytes = SackBytes({{base + 2000, base + 8000}});
    EXPECT_EQ(ORV_SACK_RESULT_DONE | ORV_SACK_RESULT_SRTT, _ORV_ETcpProcessSackBlocks(l, bytes.data(), 8, FALSE));
    _ORV_ETcpScanQueuedPacketsForRetran(l);
    ASSERT_TRUE(l->IsInFastRecovery);
    ORV_PACKET *zero = l->Out.Send, *first = zero->Next;
    ASSERT_TRUE(_ORV_ETcpIsRetranPacket(zero));
    ASSERT_TRUE(_ORV_ETcpIsRetranPacket(first));
    _ORV_ETcpPostRetranWan(l, zero); // the oldest was sent again
    EXPECT_EQ(2, Ext()->L2W.LD.RetranDiff);
    // Then it is SACKed after all: it was only late.
    bytes = SackBytes({{base + 1000, base + 2000}});
    _ORV_ETcpProcessSackBlocks(l, bytes.data(), 8, FALSE);
    EXPECT_FALSE(_ORV_ETcpIsRetranPacket(first));
    EXPECT_EQ(7, Ext()->L2W.LD.RetranDiff) << "min(distance 6 + 1, max(2 x 2, 8))";
    EXPECT_TRUE(l->Out.IsReordered);
    EXPECT_FALSE(l->IsInFastRecovery) << "nothing else listed: the recovery is undone";
    EXPECT_EQ(before.CWnd, l->Cst.CWnd);
    EXPECT_EQ(before.SsThresh, l->Cst.SsThresh);
    EXPECT_TRUE(l->ExpnInc);
}

// An RTO of a SACK link whose peer has SACKed data keeps the SACKed segments and resends the
// oldest; without SACKed data everything unacknowledged goes again.
TEST_F(SplitTcp, RtoResendsOnlyTheOldestWhenTheWanHostHasSackedData)
{
    for (bool withSack : {true, false}) {
        SCOPED_TRACE(withSack ? "SACKed data" : "nothing SACKed");
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        const uint32_t base = lanNext;
        for (int i = 0; i < 6; i++)
            LanData(1000);
        if (withSack)
            Rx(WanSackAck(wanNext, base, {{base + 4000, base + 6000}})); // 0..3 go again by order
        std::vector<uint32_t> resent;
        for (int ms = 0; ms < 8000 && !Ext()->IStats.RtoCnt; ms += 32) {
            auto out = Only(Tick(32), true);
            if (!Ext()->IStats.RtoCnt)
                continue;
            for (const Seg &s : out)
                if (!s.Data.empty())
                    resent.push_back(s.Seq - base);
        }
        EXPECT_EQ(1u, Ext()->IStats.RtoCnt);
        if (withSack) {
            ASSERT_FALSE(resent.empty());
            EXPECT_EQ(0u, resent[0]) << "the oldest first";
            for (uint32_t r : resent)
                EXPECT_LT(r, 4000u) << "SACKed segments stay";
            EXPECT_LE(resent.size(), 2u) << "the oldest and at most one more";
            EXPECT_TRUE(L2W()->Out.IsInRto);
        } else {
            EXPECT_EQ((std::vector<uint32_t>{0, 1000, 2000, 3000, 4000, 5000}), resent);
        }
    }
}

// A cut of the path toward a WAN host that was recovering a lost segment: the resends and the
// time-out's go nowhere, and once the path is back the host SACKs what arrives. Each resend that
// arrives shows what was sent a round trip before it lost: that leaves the flight, and the queue
// goes within a few round trips; counted in flight, the lost flight held the resends back to the
// few that each acknowledgement freed, and to one a time-out.
TEST_F(SplitTcp, AfterACutTheWanHostHasTheQueueWithinAFewRoundTrips)
{
    constexpr uint32_t kRtt = 40, kCutMs = 800, kSegs = 40;
    Open(Cat({kMss1460, kSackPerm}), Cat({kMss1460, kSackPerm}), 65535, 65535, kRtt);
    ORV_TCPLINK *l = L2W();
    l->Cst.CWnd = 64000; // room for the whole flight
    const uint32_t base = lanNext;
    for (uint32_t i = 0; i < kSegs; i++)
        LanData(1000);
    ASSERT_EQ(kSegs, l->Out.NumOfPackets);
    // What the host holds, by offset from base: 0..9 and 11 arrived before the path was cut.
    std::set<uint32_t> got;
    for (uint32_t k = 0; k < 12; k++)
        if (k != 10)
            got.insert(k * 1000);
    struct Flying {
        uint32_t At, Off;
    };
    std::vector<Flying> flying; // what leaves after the cut: answered a round trip later
    auto answer = [&](uint32_t Now) {
        bool arrived = false;
        for (auto it = flying.begin(); it != flying.end();)
            if (it->At <= Now) {
                got.insert(it->Off);
                it = flying.erase(it);
                arrived = true;
            } else {
                ++it;
            }
        if (!arrived)
            return std::vector<Seg>{};
        uint32_t cum = 0;
        while (got.count(cum))
            cum += 1000;
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        for (auto it = got.upper_bound(cum); it != got.end() && blocks.size() < 3; ++it) {
            if (!blocks.empty() && blocks.back().second == base + *it)
                blocks.back().second += 1000;
            else
                blocks.push_back({base + *it, base + *it + 1000});
        }
        return Rx(WanSackAck(wanNext, base + cum, blocks));
    };
    auto carry = [&](const std::vector<Seg> &Out, uint32_t Now, bool Cut) {
        for (const Seg &s : Only(Out, true))
            if (!s.Data.empty() && !Cut)
                flying.push_back({Now + kRtt, s.Seq - base});
    };
    uint32_t now = 0;
    carry(Rx(WanSackAck(wanNext, base + 10000, {{base + 11000, base + 12000}})), now, true);
    for (; now < kCutMs; now++)
        carry(Tick(1), now, true);
    uint32_t back = 0;
    const uint32_t wait = static_cast<uint32_t>(_ORV_ETcpBackOffRto(l)); // the time-out the return may wait for
    for (; back < 20000 && l->Out.NumOfPackets; back++, now++) {
        carry(Tick(1), now, false);
        carry(answer(now), now, false);
    }
    printf("the host had the queue %u ms after the path came back (%u time-outs)\n", back, Ext()->IStats.RtoCnt);
    EXPECT_EQ(0u, l->Out.NumOfPackets);
    EXPECT_LE(back, wait + 4 * kRtt) << "the time-out that finds the path back, then a few round trips";
}

// A time-out of a link whose host has SACKed data is undone when the host acknowledges a segment
// the time-out did not resend and the host had not SACKed: that segment had only been slow, so
// the time-out was spurious. A segment the host had SACKed before, acknowledged now that the
// resend filled the hole below it, shows that the resend arrived, not that it was needless.
TEST_F(SplitTcp, ATimeOutIsUndoneOnlyByASegmentItNeedNotHaveResent)
{
    struct Case {
        const char *Name;
        std::vector<std::pair<uint32_t, uint32_t>> Sacked; // offsets SACKed before the time-out
        uint32_t Ack;                                      // offset the host acknowledges after it
        bool WantUndone;
    } cases[] = {
        {"a segment sent once arrives", {{3000, 4000}}, 2000, true},
        {"the resend fills the hole below SACKed data", {{1000, 4000}}, 4000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open(Cat({kMss1460, kSackPerm}), Cat({kMss1460, kSackPerm}), 65535, 65535, 20);
        const uint32_t base = lanNext;
        for (int i = 0; i < 5; i++)
            LanData(1000);
        ORV_TCPLINK *l = L2W();
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        for (const auto &b : c.Sacked)
            blocks.push_back({base + b.first, base + b.second});
        const auto bytes = SackBytes(blocks);
        ASSERT_NE(0u, _ORV_ETcpProcessSackBlocks(l, bytes.data(), static_cast<uint32_t>(bytes.size()), FALSE));
        l->Out.IsSacked = 1;
        const ORV_TCPLINK_CONG before = l->Cst;
        fake.Ms += 400;
        fake.Us += 400000;
        fake.Sent.clear();
        _ORV_ETcpSendRto(engine, l);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        ASSERT_TRUE(l->Out.IsInRto);
        ASSERT_TRUE(l->IsInFastRecovery);
        ASSERT_LT(l->Cst.CWnd, before.CWnd) << "the time-out cut the window";
        uint32_t resent = 0;
        for (const Seg &s : Only(Tick(1), true))
            resent += s.Data.empty() ? 0u : 1u;
        ASSERT_GE(resent, 1u) << "the oldest went again";
        fake.Ms += 20;
        fake.Us += 20000;
        WanAck(base + c.Ack);
        if (c.WantUndone) {
            EXPECT_FALSE(l->Out.IsInRto);
            EXPECT_FALSE(l->IsInFastRecovery);
            EXPECT_GE(l->Cst.CWnd, before.CWnd) << "the window from before the time-out";
        } else {
            EXPECT_TRUE(l->Out.IsInRto);
            EXPECT_TRUE(l->IsInFastRecovery) << "segment 4 is still to be recovered";
            EXPECT_LT(l->Cst.CWnd, before.CWnd);
        }
    }
}

// A WAN host behind a path of some milliseconds each way that delivers some of the engine's
// segments late (a few places behind the ones sent after them, or held a while) or loses some, and
// that
// acknowledges as a Linux host does: every arrival at once, with SACK blocks for what it holds
// beyond the next byte it expects (the block of the newest arrival first, then those it reported
// before) and, when a segment brings nothing new, a duplicate report (D-SACK) of it first. The
// LAN host keeps the engine's queue fed; every millisecond the clock moves on.
class SplitTcpPath : public SplitTcp {
protected:
    static constexpr uint32_t kSeg = 1448;
    struct Shape {
        uint32_t OneWay = 25;                   // ms each way
        uint32_t LateEvery = 0, LatePlaces = 0; // every LateEvery-th data segment arrives after the next LatePlaces
        uint32_t HoldEvery = 0, HoldMs = 0;     // every HoldEvery-th data segment arrives HoldMs late
        uint32_t LosePermille = 0;              // chance loss of data segments
        bool Dsack = true;                      // the host reports what it got twice
        uint32_t Bytes = 0;                     // the transfer's size (0: as much as the run takes)
    };
    struct Result {
        uint64_t Sent = 0, Late = 0, Lost = 0, Resent = 0;
        uint64_t LateAfter = 0, ResentAfter = 0; // once the engine had LearnMs to learn the path
        uint32_t Delivered = 0;                  // bytes the host has in order
    };
    Result RunPath(const Shape &S, uint32_t Ms, uint32_t LearnMs)
    {
        const std::vector<uint8_t> opts = Cat({kMss1460, kSackPerm, {1, 3, 3, 7}});
        Open(opts, opts, 65535, 65535, 2 * S.OneWay);
        Result r;
        const uint32_t base = lanNext;
        std::map<uint32_t, uint32_t> held; // what the host holds beyond cum: start -> end (offsets)
        uint32_t cum = 0;
        std::vector<uint32_t> recent; // a byte of each block the host holds, newest arrival first
        std::multimap<uint64_t, std::pair<uint32_t, uint32_t>> toHost; // arrival -> (offset, length)
        std::multimap<uint64_t, In> toEngine;
        std::set<uint32_t> seen;
        struct Waiting {
            bool On;
            uint32_t Off, Len;
            uint64_t After;
        } waiting{false, 0, 0, 0};
        uint64_t nth = 0, rng = 88172645463325252ull;
        uint32_t lanAck = lanNext, t = 0;
        uint64_t lanWin = 65535;
        auto carry = [&](const std::vector<Seg> &Out) {
            for (const Seg &s : Out) {
                EXPECT_TRUE(s.ChecksumOk);
                if (!s.ToWan) {
                    if (s.Flags & kAck) {
                        lanAck = s.Ack;
                        lanWin = uint64_t(s.Win) << W2L()->Out.WinScale;
                    }
                    continue;
                }
                if (s.Data.empty())
                    continue;
                const uint32_t off = s.Seq - base, len = static_cast<uint32_t>(s.Data.size());
                const bool after = t >= LearnMs;
                r.Sent++;
                if (!seen.insert(off).second) {
                    r.Resent++;
                    r.ResentAfter += after;
                }
                nth++;
                rng ^= rng << 13;
                rng ^= rng >> 7;
                rng ^= rng << 17;
                if (S.LosePermille && rng % 1000 < S.LosePermille) {
                    r.Lost++;
                    continue;
                }
                uint64_t at = fake.Ms + S.OneWay;
                if (S.HoldEvery && nth % S.HoldEvery == 0) {
                    at += S.HoldMs;
                    r.Late++;
                    r.LateAfter += after;
                }
                if (S.LateEvery && !waiting.On && nth % S.LateEvery == 0) {
                    waiting = {true, off, len, nth + S.LatePlaces};
                    r.Late++;
                    r.LateAfter += after;
                    continue;
                }
                toHost.emplace(at, std::make_pair(off, len));
                if (waiting.On && nth >= waiting.After) {
                    toHost.emplace(at, std::make_pair(waiting.Off, waiting.Len));
                    waiting.On = false;
                }
            }
            all.clear();
        };
        auto arrive = [&](uint32_t Off, uint32_t Len) {
            const uint32_t end = Off + Len;
            bool dup = end <= cum;
            if (!dup) {
                auto it = held.upper_bound(Off);
                dup = it != held.begin() && std::prev(it)->second >= end;
            }
            if (!dup) {
                uint32_t s = Off, e = end;
                auto it = held.lower_bound(s);
                if (it != held.begin() && std::prev(it)->second >= s)
                    --it;
                while (it != held.end() && it->first <= e) {
                    s = std::min(s, it->first);
                    e = std::max(e, it->second);
                    it = held.erase(it);
                }
                held[s] = e;
                while (!held.empty() && held.begin()->first <= cum) {
                    cum = std::max(cum, held.begin()->second);
                    held.erase(held.begin());
                }
                recent.insert(recent.begin(), Off);
            }
            std::vector<std::pair<uint32_t, uint32_t>> blocks;
            if (dup && S.Dsack)
                blocks.push_back({base + Off, base + end});
            std::vector<uint32_t> keep;
            for (uint32_t p : recent) {
                auto it = held.upper_bound(p);
                if (p < cum || it == held.begin() || std::prev(it)->second <= p)
                    continue;
                --it;
                bool again = false;
                for (uint32_t q : keep)
                    again = again || (q >= it->first && q < it->second);
                if (again)
                    continue;
                keep.push_back(p);
                if (blocks.size() < 4)
                    blocks.push_back({base + it->first, base + it->second});
            }
            recent.swap(keep);
            In a = blocks.empty() ? In{} : WanSackAck(wanNext, base + cum, blocks);
            a.FromWan = true;
            a.Seq = wanNext;
            a.Ack = base + cum;
            return a;
        };
        for (t = 0; t < Ms && (!S.Bytes || cum < S.Bytes); t++) {
            while (!toHost.empty() && toHost.begin()->first <= fake.Ms) {
                const auto seg = toHost.begin()->second;
                toHost.erase(toHost.begin());
                toEngine.emplace(fake.Ms + S.OneWay, arrive(seg.first, seg.second));
            }
            while (!toEngine.empty() && toEngine.begin()->first <= fake.Ms) {
                const In a = toEngine.begin()->second;
                toEngine.erase(toEngine.begin());
                carry(Rx(a));
            }
            uint32_t unsent = 0;
            for (const ORV_PACKET *q = L2W()->Out.SendNext; q && unsent < 64; q = q->Next)
                unsent++;
            for (; unsent < 64 && lanNext + kSeg - lanAck <= lanWin && (!S.Bytes || lanNext - base < S.Bytes); unsent++)
                carry(LanData(kSeg));
            carry(Tick(1));
        }
        r.Delivered = cum;
        return r;
    }
};

// A path that reorders: every 50th segment overtaken by the three sent after it, or every 40th held
// 10 ms (a fifth of the round trip), toward a host that reports what it got twice or one that
// does not. The first late one may be taken for lost and sent again; its first copy is then
// answered sooner than the copy could be (or reported twice), which shows the path reorders, and
// from then on a segment later ones overtook is sent again only once it is overdue by a
// reordering window: a few copies at the start and none after, where every late segment used to
// go again. A path that loses 1 % and keeps its order is not taken for one that reorders, and its
// losses go again about once each; with reordering besides, no more.
TEST_F(SplitTcpPath, AReorderingPathIsLearnedAndItsLateSegmentsAreNotSentAgain)
{
    const struct {
        const char *Name;
        Shape S;
        uint32_t Ms;
    } rows[] = {
        {"5 MB on a fresh connection, every 50th segment three places late", {25, 50, 3, 0, 0, 0, true, 5000000}, 4000},
        {"every 50th segment three places late", {25, 50, 3, 0, 0, 0, true, 0}, 3000},
        {"every 50th segment three places late, no duplicate reports", {25, 50, 3, 0, 0, 0, false, 0}, 3000},
        {"every 40th segment held 10 ms", {25, 0, 0, 40, 10, 0, true, 0}, 3000},
        {"every 40th segment held 10 ms, no duplicate reports", {25, 0, 0, 40, 10, 0, false, 0}, 3000},
        {"1 % lost", {25, 0, 0, 0, 0, 10, true, 0}, 3000},
        {"1 % lost, every 50th segment three places late", {25, 50, 3, 0, 0, 10, true, 0}, 3000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        const Result r = RunPath(row.S, row.Ms, 1000);
        printf("%s: %lu sent, %lu late, %lu lost, %lu sent again (%lu of them after the first second, when %lu "
               "were late); %.1f MB delivered\n",
               row.Name, (unsigned long)r.Sent, (unsigned long)r.Late, (unsigned long)r.Lost, (unsigned long)r.Resent,
               (unsigned long)r.ResentAfter, (unsigned long)r.LateAfter, r.Delivered / 1e6);
        EXPECT_EQ(0u, Ext()->IStats.RtoCnt);
        if (row.S.Bytes) {
            EXPECT_GE(r.Delivered, row.S.Bytes) << "the transfer ended";
        }
        if (!row.S.LosePermille) {
            EXPECT_GT(r.Late, 50u);
            EXPECT_LE(r.Resent, 5u) << "of " << r.Late << " late segments";
            EXPECT_LE(r.ResentAfter, 1u);
            EXPECT_TRUE(L2W()->Out.IsReordered);
        } else if (!r.Late) {
            EXPECT_FALSE(L2W()->Out.IsReordered) << "a path that keeps its order";
            EXPECT_GE(r.Resent * 10, r.Lost * 9);
            EXPECT_LE(r.Resent * 10, r.Lost * 11);
        } else {
            EXPECT_LE(r.Resent * 10, r.Lost * 11 + 5 * 10) << "the losses and a few late segments";
        }
    }
}
// A resend turns out needless when its segment is acknowledged or SACKed sooner after the resend
// than the path's least round trip, or when the host reports it got that data twice (a D-SACK
// block below its acknowledgement, or first and inside the block that follows): the path
// reorders, and the reordering window opens at a quarter of the least round trip. A resend
// acknowledged a round trip after it was wanted; a single byte reported twice is a keep-alive's
// or a probe's, and a duplicate reported long after the last recovery is one the path made.
// Each later recovery with a needless resend widens the window by a step, up to the smoothed
// round trip; sixteen recoveries in a row without one (counting the last that widened it) bring it
// back to one step.
TEST_F(SplitTcp, ANeedlessResendOpensTheReorderingWindow)
{
    constexpr uint32_t kRtt = 40;
    enum Answer { Ack, Sack, DsackBelow, DsackInside, DsackByte };
    const struct {
        const char *Name;
        uint32_t AfterMs, QuietMs;
        Answer How;
        bool WantReordered;
    } cases[] = {
        {"acknowledged 5 ms after the resend", 5, 0, Ack, true},
        {"SACKed 5 ms after the resend", 5, 0, Sack, true},
        {"acknowledged a round trip after the resend", kRtt + 5, 0, Ack, false},
        {"SACKed a round trip after the resend", kRtt + 5, 0, Sack, false},
        {"reported twice below the acknowledgement", kRtt + 5, 0, DsackBelow, true},
        {"reported twice first and inside the next block", kRtt + 5, 0, DsackInside, true},
        {"a single byte reported twice", kRtt + 5, 0, DsackByte, false},
        {"reported twice long after the recovery", kRtt + 5, 400, DsackBelow, false},
    };
    auto later = [&](uint32_t Ms) {
        fake.Ms += Ms;
        fake.Us += Ms * 1000ull;
    };
    // Ten segments from Base, a round trip, then 3 to 9 SACKed: 0 to 2 go again (at once, or
    // when the reordering window has passed).
    auto resendThree = [&](uint32_t Base) {
        for (int i = 0; i < 10; i++)
            LanData(1000);
        later(kRtt);
        uint32_t resent = 0;
        auto count = [&resent](const std::vector<Seg> &Out) {
            for (const Seg &s : Only(Out, true))
                resent += s.Data.empty() ? 0u : 1u;
        };
        count(Rx(WanSackAck(wanNext, Base, {{Base + 3000, Base + 10000}})));
        for (int ms = 0; ms < 100 && resent < 3; ms++)
            count(Tick(1));
        return resent;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open(Cat({kMss1460, kSackPerm}), Cat({kMss1460, kSackPerm}), 65535, 65535, kRtt);
        ORV_TCPLINK *l = L2W();
        l->Cst.CWnd = 64000;
        const uint32_t base = lanNext;
        ASSERT_EQ(3u, resendThree(base)) << "segments 0 to 2 went again";
        later(c.AfterMs);
        if (c.How == Ack) {
            WanAck(base + 10000);
        } else if (c.How == Sack) {
            Rx(WanSackAck(wanNext, base, {{base + 1000, base + 10000}}));
        } else if (c.How == DsackInside) {
            Rx(WanSackAck(wanNext, base, {{base + 1000, base + 2000}, {base + 1000, base + 10000}}));
        } else {
            WanAck(base + 10000);
            later(c.QuietMs);
            LanData(1000); // something left to acknowledge
            const uint32_t left = c.How == DsackByte ? base + 9999 : base + 1000;
            Rx(WanSackAck(wanNext, base + 10000, {{left, c.How == DsackByte ? base + 10000 : base + 2000}}));
        }
        EXPECT_EQ(c.WantReordered, l->Out.IsReordered != 0);
        EXPECT_EQ(c.WantReordered ? int32_t(kRtt / 4) : 0, _ORV_ETcpReorderWindowMS(l));
    }
    // Recovery after recovery with a needless resend, then sixteen without.
    ORV_EFlowForceDestroyFlow(Flow());
    Open(Cat({kMss1460, kSackPerm}), Cat({kMss1460, kSackPerm}), 65535, 65535, kRtt);
    ORV_TCPLINK *l = L2W();
    l->Cst.CWnd = 64000;
    uint32_t base = lanNext;
    std::vector<int32_t> windows, want;
    for (int k = 0; k < 6; k++, base += 10000) {
        ASSERT_EQ(3u, resendThree(base));
        later(5);
        WanAck(base + 10000);
        windows.push_back(_ORV_ETcpReorderWindowMS(l));
        want.push_back(std::min(int32_t(kRtt / 4) * (k + 1), l->SRtt));
    }
    EXPECT_EQ(want, windows) << "a step each, up to the smoothed round trip";
    // The recovery that widened it last was the first of sixteen.
    for (int k = 0; k < 15; k++, base += 10000) {
        ASSERT_EQ(3u, resendThree(base));
        later(kRtt + 5);
        if (k == 14) {
            EXPECT_EQ(l->SRtt, _ORV_ETcpReorderWindowMS(l)) << "fifteen recoveries";
        }
        WanAck(base + 10000);
    }
    EXPECT_EQ(int32_t(kRtt / 4), _ORV_ETcpReorderWindowMS(l)) << "sixteen: back to one step";
    EXPECT_TRUE(l->Out.IsReordered) << "the path still reorders";
}

TEST_F(SplitTcp, LossProbesTakeBytesBackwardsFromTheSegmentEnd)
{
    Open();
    const uint32_t flags = ORV_ECfg.TcpFlags;
    ORV_ECfg.TcpFlags = flags & ~ORV_ETCP_FLAG_NO_PROBE;
    const uint32_t base = lanNext;
    LanData(1000);
    ORV_TCPLINK *l = L2W();
    ORV_TCPLINK_PROBE &pr = Ext()->L2W.LD.Probe;
    ASSERT_EQ(l->Out.Send, pr.UsePacket);
    std::vector<uint32_t> offsets;
    for (int i = 0; i < 6; i++) {
        fake.Sent.clear();
        _ORV_ETcpSendOneByteProbe(engine, l);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        auto wan = Only(fake.Sent, true);
        ASSERT_EQ(1u, wan.size());
        ASSERT_EQ(1u, wan[0].Data.size());
        offsets.push_back(wan[0].Seq - base);
        EXPECT_EQ(static_cast<uint8_t>(base + offsets.back()), wan[0].Data[0]) << "the byte at that place";
        // The probe slot index never leaves the ring.
        EXPECT_LT(pr.Head, ORV_TCP_PROBE_SLOTS);
        // The WAN host's SACK of the byte answers it.
        EXPECT_EQ(ORV_PROBE_RESULT_SRTT, _ORV_ETcpProcessProbeSack(l, static_cast<int32_t>(base + offsets.back())));
    }
    EXPECT_EQ((std::vector<uint32_t>{997, 995, 993, 991, 989, 987}), offsets);
    // Unanswered, the newest probe's byte is sent again and gives no RTT any more.
    for (int i = 0; i < 2; i++) {
        fake.Sent.clear();
        _ORV_ETcpSendOneByteProbe(engine, l);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
    }
    auto wan = Only(fake.Sent, true);
    ASSERT_EQ(1u, wan.size());
    EXPECT_EQ(base + 985, wan[0].Seq);
    EXPECT_TRUE(pr.List[pr.Head].IsAmbiguous);
    EXPECT_EQ(ORV_PROBE_RESULT_PROCESSED, _ORV_ETcpProcessProbeSack(l, static_cast<int32_t>(base + 985)));
    EXPECT_EQ(ORV_PROBE_RESULT_NONE, _ORV_ETcpProcessProbeSack(l, static_cast<int32_t>(base + 985))) << "released";
    ORV_ECfg.TcpFlags = flags;
}

// Out-of-order data from the LAN host is held in bunches (runs of contiguous data whose first and
// last packets point at each other). Each case files segments behind a hole (offsets from the
// first missing byte, which never arrives here) and checks the held runs and packets afterwards;
// the sound layout is: packets in order, none covered by another, each run's ends linked.
class SplitTcpBunches : public SplitTcp {
protected:
    struct Run {
        uint32_t Begin, End, Packets;
        bool operator==(const Run &O) const { return Begin == O.Begin && End == O.End && Packets == O.Packets; }
    };
    // The runs held by the L2W link, relative to Base; fails the test when the layout is broken.
    std::vector<Run> Held(uint32_t Base)
    {
        ORV_TCPLINK *l = L2W();
        std::vector<Run> runs;
        uint32_t n = 0;
        ORV_PACKET *prev = nullptr, *first = nullptr;
        bool held = false;
        for (ORV_PACKET *p = l->In.Recv; p; prev = p, p = p->Next) {
            n++;
            EXPECT_EQ(prev, p->Prev);
            const uint32_t b = p->Tcp.Seq - Base, e = b + p->L4Len - p->Tcp.HdrLen;
            if (p == l->In.OutOfSeq) {
                held = true;
                EXPECT_GT(static_cast<int32_t>(p->Tcp.Seq - l->In.NextRecvSeq), 0) << "a hole before the held data";
            }
            if (!held)
                continue;
            if (!runs.empty() && b <= runs.back().End) {
                EXPECT_GT(b, prev->Tcp.Seq - Base) << "covered packet at " << b;
                EXPECT_GT(e, runs.back().End) << "covered packet at " << b;
                if (prev != first) {
                    EXPECT_EQ(nullptr, ORV_ETcpRx(prev)->Bunch) << "a packet inside a run points nowhere";
                }
                runs.back().End = e;
                runs.back().Packets++;
            } else {
                if (!runs.empty()) {
                    EXPECT_EQ(first, ORV_ETcpRx(prev)->Bunch) << "the last packet of a run points at its first";
                    EXPECT_EQ(prev, ORV_ETcpRx(first)->Bunch) << "the first packet of a run points at its last";
                }
                runs.push_back({b, e, 1});
                first = p;
            }
        }
        if (!runs.empty()) {
            EXPECT_EQ(first, ORV_ETcpRx(prev)->Bunch);
            EXPECT_EQ(prev, ORV_ETcpRx(first)->Bunch);
        }
        EXPECT_EQ(prev, l->In.Tail);
        EXPECT_EQ(n, l->In.NumOfPackets);
        EXPECT_EQ(held, l->In.OutOfSeq != nullptr);
        return runs;
    }
    std::vector<Seg> LanAt(uint32_t Seq, uint32_t Len)
    {
        In d;
        d.Seq = Seq;
        d.Ack = wanNext;
        d.Payload = Len;
        d.Fill = static_cast<uint8_t>(Seq);
        return Rx(d);
    }
};

TEST_F(SplitTcpBunches, SegmentsBehindAHoleJoinSplitAndCoverRuns)
{
    const struct {
        const char *Name;
        std::vector<std::pair<uint32_t, uint32_t>> Arrivals; // offset, length
        std::vector<Run> Want;
    } cases[] = {
        {"one segment", {{1000, 500}}, {{1000, 1500, 1}}},
        {"the next one joins the run", {{1000, 500}, {1500, 500}}, {{1000, 2000, 2}}},
        {"a gap starts a second run", {{1000, 500}, {2500, 500}}, {{1000, 1500, 1}, {2500, 3000, 1}}},
        {"a segment bridges two runs", {{1000, 500}, {2000, 500}, {1500, 500}}, {{1000, 2500, 3}}},
        {"a segment covers a held one", {{1200, 100}, {1000, 500}}, {{1000, 1500, 1}}},
        {"a segment reaches into the front of a run", {{1200, 500}, {1000, 300}}, {{1000, 1700, 2}}},
        {"a segment reaches past the end of a run", {{1000, 500}, {1300, 500}}, {{1000, 1800, 2}}},
        {"a duplicate inside a run changes nothing",
         {{1000, 500}, {3000, 500}, {1100, 200}},
         {{1000, 1500, 1}, {3000, 3500, 1}}},
        {"between runs far from both ends",
         {{1000, 100}, {2000, 100}, {3000, 100}, {4000, 100}, {5000, 100}, {2500, 100}},
         {{1000, 1100, 1}, {2000, 2100, 1}, {2500, 2600, 1}, {3000, 3100, 1}, {4000, 4100, 1}, {5000, 5100, 1}}},
        {"near the first run",
         {{1000, 100}, {5000, 100}, {9000, 100}, {1100, 100}},
         {{1000, 1200, 2}, {5000, 5100, 1}, {9000, 9100, 1}}},
        {"from inside one run over a whole run into a third",
         {{1000, 500}, {2000, 100}, {3000, 500}, {1200, 2000}},
         {{1000, 3500, 3}}},
        {"over several runs with the ends kept",
         {{1000, 100}, {1500, 100}, {2000, 100}, {900, 1150}},
         {{900, 2100, 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        const uint32_t base = lanNext;
        for (const auto &a : c.Arrivals) {
            auto out = LanAt(base + a.first, a.second);
            EXPECT_TRUE(Only(out, true).empty()) << "nothing goes on past the hole";
            for (const Seg &s : Only(out, false))
                EXPECT_EQ(base, s.Ack) << "the LAN host hears of the hole";
            Held(base);
        }
        EXPECT_EQ(c.Want, Held(base));
        // The missing bytes arrive: what joins goes on in order, later runs stay as they were.
        auto out = LanAt(base, 1000);
        std::vector<Run> rest = c.Want;
        uint32_t upTo = 1000;
        while (!rest.empty() && rest.front().Begin <= upTo) {
            upTo = std::max(upTo, rest.front().End);
            rest.erase(rest.begin());
        }
        EXPECT_EQ(base + upTo, L2W()->In.NextRecvSeq);
        for (Run &r : rest)
            r.Packets = 0;
        auto held = Held(base);
        for (Run &r : held)
            r.Packets = 0;
        EXPECT_EQ(rest, held);
    }
}

// Segments of one stream arrive cut, repeated and shuffled (seeded): after every arrival the held
// runs keep their shape, and the WAN host receives exactly the stream.
TEST_F(SplitTcpBunches, ShuffledOverlappingSegmentsRelayTheStreamIntact)
{
    for (unsigned seed : {1u, 7u, 42u, 1234u, 99991u}) {
        SCOPED_TRACE(seed);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        const uint32_t base = lanNext, total = 12000;
        std::mt19937 rng(seed);
        std::vector<std::pair<uint32_t, uint32_t>> segs;
        for (uint32_t off = 0; off < total;) {
            const uint32_t len = std::min<uint32_t>(total - off, 1 + rng() % 1400);
            segs.emplace_back(off, len);
            // Now and then a copy that starts inside and reaches beyond.
            if (rng() % 4 == 0) {
                const uint32_t o = off + rng() % len, l = std::min<uint32_t>(total - o, 1 + rng() % 1400);
                segs.emplace_back(o, l);
            }
            off += len;
        }
        std::shuffle(segs.begin(), segs.end(), rng);
        std::vector<int> got(total, -1);
        for (const auto &sg : segs) {
            for (const Seg &w : Only(LanAt(base + sg.first, sg.second), true)) {
                for (size_t i = 0; i < w.Data.size(); i++) {
                    const uint32_t at = w.Seq - base + static_cast<uint32_t>(i);
                    ASSERT_LT(at, total);
                    EXPECT_EQ(static_cast<uint8_t>(base + at), w.Data[i]) << "byte " << at;
                    got[at] = w.Data[i];
                }
                WanAck(w.Seq + static_cast<uint32_t>(w.Data.size()));
            }
            Held(base);
        }
        EXPECT_EQ(base + total, L2W()->In.NextRecvSeq);
        EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), -1)) << "every byte reached the WAN host";
    }
}

// The transmit and ACK lists are kept per priority and per scheduler aggregate: when the flow's
// priorities or its scheduler change, a link waiting to send and a flow with ACKs pending move to
// the lists the scheduler now serves for them, and what waited leaves from there.
TEST_F(SplitTcp, ListedLinksMoveWithAPriorityOrSchedulerChange)
{
    ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 1, nullptr, nullptr, nullptr));
    auto holds = [](const ORV_LIST *Head, const ORV_LIST *Node) {
        for (const ORV_LIST *n = Head->Next; n && n != Head; n = n->Next)
            if (n == Node)
                return true;
        return false;
    };
    auto setTokens = [&](int32_t T) {
        for (uint8_t id : {0, 1})
            for (ORV_TOKEN_BUCKET *b :
                 {ORV_ESchdGetScheduler(engine, id)->Shaper.Out, ORV_ESchdGetScheduler(engine, id)->Shaper.In})
                for (int i = 0; i < 8; i++)
                    b[i].TokenBytes = T;
    };
    const struct {
        const char *Name;
        uint8_t L2WPrio, W2LPrio, ShaperId;
    } cases[] = {
        {"data priority up", 5, 0, 0},
        {"ACK priority up", 0, 3, 0},
        {"both priorities", 6, 2, 0},
        {"another scheduler", 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        engine->Flags = 0x1006;
        wanAcked = 0;
        Open();
        ORV_FLOW *f = Flow();
        ASSERT_EQ(0, f->Key.L2WPriority);
        ASSERT_EQ(0, f->Key.W2LPriority);
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        setTokens(-1000000);
        const uint32_t wanSaw = lanNext;
        EXPECT_TRUE(Only(LanData(500), true).empty());
        const uint32_t wanData = wanNext;
        auto out = WanSeg(wanNext, 300, wanSaw);
        EXPECT_EQ(1u, Only(out, false).size());
        EXPECT_TRUE(Only(out, true).empty());
        wanNext += 300;
        ORV_TCPLINK_L2W &l2w = Ext()->L2W;
        ASSERT_EQ(ORV_TCP_SCHD_TRANSMIT, l2w.TcpLink.SchdList);
        ASSERT_TRUE(ORV_ListIsNodeLinked(&l2w.AckSchd.ListNode));
        ORV_SCHD_AGGR *oldAggr = f->SchdAggr;
        if (c.ShaperId != f->ShaperId)
            ORV_ETcpOnSchedulerChange(f, ORV_ESchdGetSysAggr(ORV_ESchdGetScheduler(engine, c.ShaperId), FALSE),
                                      c.ShaperId);
        else
            ORV_ETcpOnPriorityChange(f, c.L2WPrio, c.W2LPrio);
        EXPECT_EQ(c.L2WPrio, f->Key.L2WPriority);
        EXPECT_EQ(c.W2LPrio, f->Key.W2LPriority);
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, f->ShaperId);
        ORV_SCHD_AGGR *a = f->SchdAggr;
        EXPECT_EQ(c.ShaperId != 0, a != oldAggr);
        EXPECT_TRUE(holds(&a->Transmit[c.L2WPrio].TcpLinkList, &l2w.TcpLink.SchdListNode));
        EXPECT_TRUE(holds(&s->Transmit[c.L2WPrio].AggrList, &a->Transmit[c.L2WPrio].AggrNode));
        EXPECT_TRUE(holds(&a->Ack[c.W2LPrio].TcpLinkList, &l2w.AckSchd.ListNode));
        EXPECT_TRUE(holds(&s->Ack[c.W2LPrio].AggrList, &a->Ack[c.W2LPrio].AggrNode));
        for (uint8_t p = 0; p < 8; p++) {
            EXPECT_EQ(a == oldAggr && p == c.L2WPrio,
                      holds(&oldAggr->Transmit[p].TcpLinkList, &l2w.TcpLink.SchdListNode));
            EXPECT_EQ(a == oldAggr && p == c.W2LPrio, holds(&oldAggr->Ack[p].TcpLinkList, &l2w.AckSchd.ListNode));
        }
        // The buckets refill: the segment and the ACK leave from the new lists.
        setTokens(1 << 30);
        out = Only(Tick(1), true);
        bool data = false, ack = false;
        for (const Seg &w : out) {
            data |= w.Data.size() == 500;
            ack |= w.Data.empty() && w.Ack == wanData + 300;
        }
        EXPECT_TRUE(data);
        EXPECT_TRUE(ack);
        ORV_ETcpOnPriorityChange(f, 0, 0);
        if (c.ShaperId)
            ORV_ETcpOnSchedulerChange(f, oldAggr, 0);
    }
}

// Packets the engine builds for the WAN host inside its run step (loss probes here, relayed RSTs
// below) wait in the link's send list for the scheduler and leave at the start of the next turn,
// before queued data; the classifier's hold mark makes one wait a turn (with the next-aggregate
// mark) or drops it (alone).
TEST_F(SplitTcp, PacketsTheEngineBuildsWaitInTheSendListAndLeaveFirst)
{
    const uint32_t flags = ORV_ECfg.TcpFlags;
    ORV_ECfg.TcpFlags = flags & ~ORV_ETCP_FLAG_NO_PROBE;
    auto fresh = [&] {
        ASSERT_NO_FATAL_FAILURE(FreshEngine());
        wanAcked = 0;
        Open();
    };
    auto setTokens = [&](int32_t T) {
        for (auto &b : ORV_ESchdGetScheduler(engine, 0)->Shaper.Out)
            b.TokenBytes = T;
    };
    auto turn = [&](ORV_SCHD_SEND_RESULT *R) {
        ORV_SCHD_AGGR_TX &a = Flow()->SchdAggr->Transmit[Flow()->Key.L2WPriority & 7];
        fake.Sent.clear();
        *R = ORV_ETcpSendOneScheduledTransmitPacket(ORV_ESchdGetScheduler(engine, 0), &a.TcpLinkList);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        std::vector<size_t> sizes;
        for (const Seg &w : Only(fake.Sent, true))
            sizes.push_back(w.Data.size());
        return sizes;
    };
    const struct {
        const char *Name;
        uint16_t Marks;
        ORV_SCHD_SEND_RESULT First;
        std::vector<size_t> Turn1, Turn2;
        uint32_t NoSends, Discards;
    } cases[] = {
        {"unmarked: the probe byte, then the data", 0, ORV_SCHD_SEND_OK, {1, 500}, {}, 0, 0},
        {"held for the next aggregate: one turn later", 0x6000, ORV_SCHD_SEND_OTHER, {}, {1, 500}, 1, 0},
        {"held alone: dropped, the data goes", 0x4000, ORV_SCHD_SEND_OTHER, {}, {500}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        fresh();
        ASSERT_EQ(1u, Only(LanData(1000), true).size());
        // The shaper is on and its buckets are empty: nothing leaves toward the WAN host.
        engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
        setTokens(-1000000);
        EXPECT_TRUE(Only(LanData(500), true).empty());
        ORV_TCPLINK_L2W &l2w = Ext()->L2W;
        // The loss-probe timer runs inside the engine's run step.
        engine->InUse++;
        fake.Sent.clear();
        _ORV_ETcpSendOneByteProbe(engine, &l2w.TcpLink);
        engine->InUse--;
        EXPECT_TRUE(fake.Sent.empty()) << "the probe waits for the scheduler";
        ASSERT_FALSE(ORV_ListIsEmpty(&l2w.SendList));
        QN_CONTAINER_OF(l2w.SendList.Next, ORV_PACKET_BASE, ListNode)->OpaquePacket->Flags |= c.Marks;
        EXPECT_EQ(ORV_TCP_SCHD_TRANSMIT, l2w.TcpLink.SchdList);
        const uint32_t noSends = engine->Statistics.Tcp.AccClsfNoSends;
        const uint32_t discards = engine->Statistics.Tcp.AccClsfSendDiscards;
        setTokens(1 << 30);
        ORV_SCHD_SEND_RESULT r;
        EXPECT_EQ(c.Turn1, turn(&r));
        EXPECT_EQ(c.First, r);
        EXPECT_EQ(c.Turn2, turn(&r));
        EXPECT_TRUE(ORV_ListIsEmpty(&l2w.SendList));
        EXPECT_EQ(noSends + c.NoSends, engine->Statistics.Tcp.AccClsfNoSends);
        EXPECT_EQ(discards + c.Discards, engine->Statistics.Tcp.AccClsfSendDiscards);
    }
    // A RST from the LAN host ends the pair at once; its relay waits for the scheduler like any
    // packet the engine sends on.
    fresh();
    engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
    setTokens(-1000000);
    EXPECT_TRUE(Only(LanData(0, kRst | kAck), true).empty());
    EXPECT_EQ(LINK_TERMINATED, L2W()->State);
    setTokens(1 << 30);
    auto out = Only(Tick(1), true);
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(out[0].Flags & kRst);
    EXPECT_EQ(lanNext, out[0].Seq);
    // A packet still queued when the flow goes is freed with it (the fixture counts packets).
    fresh();
    ASSERT_EQ(1u, Only(LanData(1000), true).size());
    engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
    setTokens(-1000000);
    engine->InUse++;
    _ORV_ETcpSendOneByteProbe(engine, L2W());
    engine->InUse--;
    EXPECT_FALSE(ORV_ListIsEmpty(&Ext()->L2W.SendList));
    ORV_ECfg.TcpFlags = flags;
}

// Data from the WAN host held behind a hole is reported in the duplicate ACKs' SACK option, the
// newest run first, older runs after it; the option never reaches past the TCP header.
TEST_F(SplitTcp, DuplicateAcksTowardTheWanCarrySackBlocks)
{
    Open();
    const uint32_t base = wanNext;
    auto blocksOf = [](const Seg &S) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (size_t i = 0; i < S.Opts.size();) {
            if (S.Opts[i] == 0)
                break;
            if (S.Opts[i] == 1) {
                i++;
                continue;
            }
            if (S.Opts[i] == 5)
                for (size_t k = i + 2; k + 8 <= i + S.Opts[i + 1]; k += 8)
                    v.emplace_back(Get32(&S.Opts[k]), Get32(&S.Opts[k + 4]));
            i += S.Opts[i + 1] ? S.Opts[i + 1] : 1;
        }
        return v;
    };
    const struct {
        const char *Name;
        uint32_t Off, Len;
        std::vector<std::pair<uint32_t, uint32_t>> Want; // relative to base
    } steps[] = {
        {"one run", 1000, 1000, {{1000, 2000}}},
        {"the run grows", 2000, 1000, {{1000, 3000}}},
        {"a second run above it comes first", 5000, 500, {{5000, 5500}, {1000, 3000}}},
        {"a third run", 7000, 500, {{7000, 7500}, {5000, 5500}, {1000, 3000}}},
        {"a repeat inside the oldest run reports that run first",
         1200,
         200,
         {{1000, 3000}, {7000, 7500}, {5000, 5500}}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        WanSeg(base + st.Off, st.Len, lanNext);
        std::vector<Seg> acks;
        for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4) {
            auto t = Only(Tick(4), true);
            acks.insert(acks.end(), t.begin(), t.end());
        }
        // Held segments that join a run already out of order are acknowledged at once.
        if (acks.empty())
            acks = Only(fake.Sent, true);
        ASSERT_FALSE(acks.empty());
        for (const Seg &a : acks) {
            EXPECT_EQ(base, a.Ack);
            EXPECT_LE(a.Opts.size(), 40u);
            auto got = blocksOf(a);
            for (auto &b : got) {
                b.first -= base;
                b.second -= base;
            }
            EXPECT_EQ(st.Want, got);
        }
    }
    // The hole filled: the ACK covers everything up to the next hole and reports what is above.
    auto out = Only(WanSeg(base, 1000, lanNext), true);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(base + 3000, out.back().Ack);
}

// Resent data fills a hole from its start while a further hole stays open. Once the in-order
// data reaches what the last duplicate-ACK burst reported, the WAN host hears of the new hole by a
// fresh burst when that one is younger than an RTO; otherwise, and short of that point, one ACK
// goes now and the ACK calendar sends a burst after 200 ms if the hole is still open then.
TEST_F(SplitTcp, AHoleLeftBehindResentDataIsReportedByABurstOrTheAckCalendar)
{
    const struct {
        const char *Name;
        uint32_t FillLen; // the resent segment, from the hole's start
        bool AfterRto;    // it comes more than an RTO after the burst
        size_t WantNow;   // ACKs toward the WAN host at once
        bool WantCalendar;
    } cases[] = {
        {"short of the reported data: one ACK, the calendar later", 500, false, 1, true},
        // Four are built; the ACK queue keeps no more than three unchanged repeats.
        {"up to the reported data within an RTO: a fresh burst", 1000, false, 3, false},
        {"up to the reported data after an RTO: one ACK, the calendar later", 1000, true, 1, true},
    };
    Open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const uint32_t base = wanNext;
        // A hole at [0, 1000): the held segment becomes out of order and a burst reports it.
        WanSeg(base + 1000, 1000, lanNext);
        std::vector<Seg> burst;
        for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4) {
            auto t = Only(Tick(4), true);
            burst.insert(burst.end(), t.begin(), t.end());
        }
        ASSERT_EQ(3u, burst.size());
        // A second hole at [2000, 3000).
        WanSeg(base + 3000, 1000, lanNext);
        for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4)
            Tick(4);
        ASSERT_EQ(0u, W2L()->Reseq.NumOfPackets);
        Tick(c.AfterRto ? static_cast<uint32_t>(L2W()->Rto) + 64u : 4u);
        const uint32_t acked = base + (c.FillLen < 1000 ? c.FillLen : 2000);
        auto now = Only(WanSeg(base, c.FillLen, lanNext), true);
        ASSERT_NE(nullptr, W2L()->In.OutOfSeq) << "a hole stays";
        EXPECT_EQ(c.WantNow, now.size());
        for (const Seg &a : now) {
            EXPECT_EQ(acked, a.Ack);
            EXPECT_TRUE(a.HasOption(5)) << "the held data is reported";
        }
        EXPECT_EQ(c.WantCalendar, ORV_ListIsNodeLinked(&Ext()->L2W.AckTimeoutListNode) != 0);
        EXPECT_EQ(c.WantCalendar, L2W()->Out.IsDelayedBulkAck != 0);
        // The calendar, when armed, repeats the burst once the hole has stayed open 200 ms.
        std::vector<Seg> later;
        int firstAt = -1;
        for (int ms = 4; ms <= 400; ms += 4) {
            auto t = Only(Tick(4), true);
            if (!t.empty() && firstAt < 0)
                firstAt = ms;
            later.insert(later.end(), t.begin(), t.end());
        }
        if (c.WantCalendar) {
            ASSERT_EQ(size_t(ORV_ECfg.DLDupAckMoreCnt), later.size());
            EXPECT_GE(firstAt, 190);
            for (const Seg &a : later)
                EXPECT_EQ(acked, a.Ack);
        } else {
            EXPECT_TRUE(later.empty());
        }
        EXPECT_FALSE(L2W()->Out.IsDelayedBulkAck);
        // The rest arrives; the stream is whole again for the next case.
        if (c.FillLen < 1000)
            WanSeg(base + c.FillLen, 1000 - c.FillLen, lanNext);
        WanSeg(base + 2000, 1000, lanNext);
        EXPECT_EQ(nullptr, W2L()->In.OutOfSeq);
        EXPECT_EQ(base + 4000, uint32_t(W2L()->In.NextRecvSeq));
        wanNext = base + 4000;
    }
}

// A bare PSH ACK from the peer of a real-time skip-ACK tunnel covers data the peer skipped: it
// gives no RTT sample, and every segment it covers counts as sent once, and also as lost unless
// the peer had SACKed it. Any other ACK is an ordinary one.
TEST_F(SplitTcp, ASkipAckTakesNoRttSampleAndCountsWhatItSkippedAsLost)
{
    constexpr uint8_t kPsh = 0x08;
    const struct {
        const char *Name;
        bool SkipAckTunnel;
        uint8_t Flags;
        bool SackThird; // the WAN host SACKed the third segment first
        bool WantSample;
        uint32_t WantLost;
    } cases[] = {
        {"an ordinary flow's PSH ACK", false, kAck | kPsh, false, true, 0},
        {"a skip-ACK tunnel's bare ACK without PSH", true, kAck, false, true, 0},
        {"a skip-ACK tunnel's bare PSH ACK", true, kAck | kPsh, false, false, 3},
        {"the same over data partly SACKed", true, kAck | kPsh, true, false, 2},
    };
    Open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Ext()->LttD.IsRealtimeSkipAck = c.SkipAckTunnel;
        const uint32_t base = lanNext;
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(1u, Only(LanData(1000), true).size());
        Tick(50);
        if (c.SackThird)
            Rx(WanSackAck(wanNext, base, {{base + 2000, base + 3000}}));
        ORV_TCPLINK *l = L2W();
        l->RttMin = 500;
        l->SRtt = 400; // well above the 50 ms a sample would bring
        l->IsFalseLoss = 1;
        const int32_t srtt = l->SRtt;
        const ORV_TCPLINK_LOSS before = Ext()->L2W.LossTrack;
        In a;
        a.FromWan = true;
        a.Seq = wanNext;
        a.Ack = base + 3000;
        a.Flags = c.Flags;
        Rx(a);
        ASSERT_EQ(0u, l->Out.NumOfPackets) << "all three acknowledged";
        const ORV_TCPLINK_LOSS &after = Ext()->L2W.LossTrack;
        EXPECT_EQ(c.WantSample, l->RttMin != 500) << "minimum RTT " << l->RttMin;
        EXPECT_EQ(c.WantSample, l->SRtt != srtt) << "smoothed RTT " << l->SRtt;
        EXPECT_EQ(3u, after.SubPacketsTran - before.SubPacketsTran);
        EXPECT_EQ(c.WantLost, after.SubPacketsLost - before.SubPacketsLost);
        EXPECT_EQ(3000u + 1000u * c.WantLost, after.SubBytesTran - before.SubBytesTran);
        EXPECT_EQ(c.WantLost == 0, l->IsFalseLoss != 0);
    }
    Ext()->LttD.IsRealtimeSkipAck = 0;
}

// The LAN host's window closes while data waits: probes at 500, 1000, 2000, 4000, 4000 ... ms;
// the twentieth probe unanswered ends the pair with resets both ways.
TEST_F(SplitTcp, ZeroWindowProbesBackOffAndGiveUpAfterTwenty)
{
    Open();
    LanAck(wanNext, 0);
    auto out = WanSeg(wanNext, 1000, lanNext);
    EXPECT_TRUE(Only(out, false).empty());
    EXPECT_TRUE(W2L()->Win0ProbeTimeNZ != 0) << "probing is scheduled";
    std::vector<int> at;
    int ms = 0;
    bool reset = false;
    while (ms < 120000 && !reset) {
        out = Tick(16);
        ms += 16;
        for (const Seg &s : Only(out, false)) {
            if (s.Flags & kRst) {
                reset = true;
                continue;
            }
            EXPECT_TRUE(s.Data.empty()) << "a keepalive-style probe";
            EXPECT_EQ(wanNext - 1, s.Seq);
            at.push_back(ms);
        }
    }
    ASSERT_EQ(20u, at.size());
    EXPECT_TRUE(reset);
    EXPECT_EQ(LINK_TERMINATED, W2L()->State);
    const int want[] = {500, 1000, 2000, 4000, 4000, 4000};
    for (size_t i = 1; i < 6; i++) {
        const int gap = at[i] - at[i - 1];
        EXPECT_GE(gap, want[i]) << "probe " << i;
        EXPECT_LE(gap, want[i] + 64) << "probe " << i;
    }
}

TEST_F(SplitTcp, AWindowOf79BytesIsClosedAndOf80Open)
{
    const struct {
        uint16_t Win;
        bool WantProbing;
        size_t WantData;
    } cases[] = {{79, true, 0}, {80, false, 80}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Win);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        LanAck(wanNext, c.Win);
        auto lan = Only(WanSeg(wanNext, 1000, lanNext), false);
        size_t bytes = 0;
        for (const Seg &s : lan)
            bytes += s.Data.size();
        EXPECT_EQ(c.WantData, bytes);
        EXPECT_EQ(c.WantProbing, W2L()->Win0ProbeTimeNZ != 0);
    }
}

// An own window that opens again is announced at once and repeated after 300, 600, 1200, 2400,
// 4800 and 9600 ms while the link stays idle.
TEST_F(SplitTcp, AReopenedWindowIsAnnouncedAgainAtDoublingIntervals)
{
    Open();
    fake.Sent.clear();
    _ORV_ETcpProcessSendZeroWinUpdate(L2W());
    all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
    // Queued as an explicit ACK, it leaves with the scheduler's next run, at the same time.
    auto first = Only(fake.Sent, true);
    if (first.empty())
        first = Only(Tick(0), true);
    ASSERT_EQ(1u, first.size()) << "at once";
    std::vector<int> at;
    for (int ms = 0; ms < 40000; ms += 16)
        for (const Seg &s : Only(Tick(16), true)) {
            EXPECT_TRUE(s.Data.empty());
            EXPECT_NE(0, s.Win);
            at.push_back(ms + 16);
        }
    ASSERT_EQ(6u, at.size());
    const int want[] = {300, 600, 1200, 2400, 4800, 9600};
    int prev = 0;
    for (size_t i = 0; i < 6; i++) {
        EXPECT_GE(at[i] - prev, want[i] - 32) << i;
        EXPECT_LE(at[i] - prev, want[i] + 64) << i;
        prev = at[i];
    }
}

// A keepalive from the LAN host on an idle pair goes on to the WAN host; the LAN host's answer
// waits for the WAN host's.
TEST_F(SplitTcp, KeepalivesArePassedOnAndAnsweredWhenTheOtherHostAnswers)
{
    Open();
    In ka;
    ka.Seq = lanNext - 1;
    ka.Ack = wanNext;
    auto out = Rx(ka);
    EXPECT_TRUE(Only(out, false).empty()) << "the window was advertised already: the answer waits";
    auto wan = Only(out, true);
    ASSERT_EQ(1u, wan.size()) << "passed on";
    EXPECT_TRUE(wan[0].Data.empty());
    EXPECT_EQ(lanNext - 1, wan[0].Seq);
    out = WanAck(lanNext);
    auto lan = Only(out, false);
    ASSERT_EQ(1u, lan.size()) << "the WAN host answered: so does the engine";
    EXPECT_EQ(lanNext, lan[0].Ack);
    EXPECT_EQ(wanNext, lan[0].Seq);
    EXPECT_TRUE(lan[0].Data.empty());
}

// A lowered MSS is tried one path-MTU step larger when its interval has passed and data arrives,
// confirmed by the first full-size segment acknowledged; the window keeps its packet count.
TEST_F(SplitTcp, MssRegrowsOneTableStepAtATime)
{
    Open();
    ORV_TCPLINK *l = L2W();
    ASSERT_EQ(1460, l->Pmtu.OrigMss);
    ORV_ETcpUpdateL2WMss(l, 1360); // what a report of 1400 leaves
    l->Cst.CWnd = 20 * 1360;
    l->MaxCWnd = ORV_ECfg.MaxCwndWan;
    ORV_ECacheCurrentTime(engine);
    _ORV_ETcpPmtuArmRegrowTimerIfNeeded(engine, l);
    EXPECT_EQ(static_cast<int32_t>(engine->CurTime + 600000), l->Pmtu.NextRegrowTimeMS);
    const struct {
        const char *Name;
        uint16_t WantMss;
        bool WantRegrow;
    } steps[] = {
        {"1360 + 40 = 1400: the next step is 1492", 1452, true},
        {"1452 + 40 = 1492: the next step is 1500, within 1460", 1460, true},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        l->Pmtu.NextRegrowTimeMS = engine->CurTime - 1; // the interval has passed
        const uint32_t before = l->Cst.CWnd, old = l->Mss;
        auto wan = Only(LanData(1460), true);
        EXPECT_EQ(st.WantMss, l->Mss);
        EXPECT_EQ(st.WantRegrow, l->Pmtu.IsRegrow != 0);
        // 20 segments of 1360 (27200 bytes) become 20 of 1452 (29040): the packet count stays.
        EXPECT_EQ((before + old - 1) / old * st.WantMss, l->Cst.CWnd);
        ASSERT_FALSE(wan.empty());
        EXPECT_EQ(st.WantMss, wan[0].Data.size()) << "the first piece has the new size";
        // The WAN host acknowledges everything: the full-size segment confirms the size.
        WanAck(lanNext);
        EXPECT_FALSE(l->Pmtu.IsRegrow);
    }
    EXPECT_EQ(0, l->Pmtu.NextRegrowTimeMS) << "back at the peer's MSS: no further attempt";
    // With the interval at 0 a lowered MSS stays.
    const uint32_t iv = ORV_ECfg.PmtuRegrowMS;
    ORV_ECfg.PmtuRegrowMS = 0;
    ORV_ETcpUpdateL2WMss(l, 1360);
    _ORV_ETcpPmtuArmRegrowTimerIfNeeded(engine, l);
    EXPECT_EQ(0, l->Pmtu.NextRegrowTimeMS);
    ORV_ECfg.PmtuRegrowMS = iv;
}

// The oldest segment resent again and again lowers the MSS one step from its own size, once the
// count passes PmtuMaxBHRetranCnt, and only with a path-MTU cache.
TEST_F(SplitTcp, BlackHoleStepsTakeTheSizeOfTheSegmentResent)
{
    const uint8_t most = ORV_ECfg.PmtuMaxBHRetranCnt;
    const struct {
        const char *Name;
        bool Cache;
        uint32_t Payload;
        uint16_t WantMss;
        bool WantDetect;
    } cases[] = {
        {"1500 bytes: 1492 - 40", true, 1460, 1452, true},
        {"770 bytes: 576 - 40", true, 730, 536, true},
        {"576 bytes never lower it", true, 536, 1460, false},
        {"no cache: nothing", false, 1460, 1460, false},
    };
    int dummy = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        ORV_ECfg.PmtuMaxBHRetranCnt = 2;
        LanData(c.Payload);
        ORV_TCPLINK *l = L2W();
        ASSERT_NE(nullptr, l->Out.Send);
        engine->Pmtud = c.Cache ? &dummy : nullptr;
        for (int i = 0; i < 2; i++) {
            _ORV_ETcpPmtuBlackHole(l, l->Out.Send);
            EXPECT_EQ(1460, l->Mss) << "not before the third time";
        }
        _ORV_ETcpPmtuBlackHole(l, l->Out.Send);
        engine->Pmtud = nullptr;
        EXPECT_EQ(c.WantMss, l->Mss);
        EXPECT_EQ(c.WantDetect, l->Pmtu.IsBHDetect != 0);
        ORV_ECfg.PmtuMaxBHRetranCnt = most;
    }
}

// After the MSS is lowered, segments already sent that fit are not sent again; a larger one is
// sent again in pieces of the new size.
TEST_F(SplitTcp, AfterAnMssDecreaseOnlyWhatNoLongerFitsGoesAgain)
{
    Open();
    const uint32_t base = lanNext;
    for (uint32_t n : {1000u, 1400u, 1000u})
        LanData(n);
    ORV_TCPLINK *l = L2W();
    ORV_ETcpUpdateL2WMss(l, 1200);
    fake.Sent.clear();
    _ORV_ETcpPmtuScheduleWan(l);
    for (int i = 0; i < 3; i++)
        Tick(1);
    all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
    std::vector<std::pair<uint32_t, size_t>> got;
    for (const Seg &s : Only(all, true))
        if (!s.Data.empty() && s.Seq - base >= 1000 && got.size() < 8)
            got.emplace_back(s.Seq - base, s.Data.size());
    // Before the decrease: 1000@1000 (1400 bytes) and 2400; after it: 1200@1000 and 200@2200.
    const std::vector<std::pair<uint32_t, size_t>> want = {{1000, 1400}, {2400, 1000}, {1000, 1200}, {2200, 200}};
    EXPECT_EQ(want, got);
    WanAck(lanNext);
    EXPECT_EQ(0u, l->Out.NumOfPackets);
}

// An ICMP fragmentation-needed report: FromWan, a router on the WAN side reports a packet the
// LAN host sent; otherwise the LAN side reports one the WAN host sent. The quoted packet is its
// IPv4 header and the first 8 bytes of its layer 4.
QN_OPAQUE_PACKET *MakeFragNeeded(bool FromWan, uint16_t Mtu, uint8_t QuotedProto, uint16_t LanPort)
{
    const uint32_t total = 20 + 8 + 20 + 8;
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
    Put16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = 1;
    Put32(ip + 12, FromWan ? 0x0a010001u : 0x0a000001u);
    Put32(ip + 16, FromWan ? kLanIp : kWanIp);
    Put16(ip + 10, static_cast<uint16_t>(~FoldSum(SumBytes(ip, 20, 0))));
    uint8_t *icmp = ip + 20;
    icmp[0] = 3;
    icmp[1] = 4;
    Put16(icmp + 6, Mtu);
    uint8_t *q = icmp + 8;
    q[0] = 0x45;
    Put16(q + 2, 1500);
    Put16(q + 6, 0x4000);
    q[8] = 64;
    q[9] = QuotedProto;
    Put32(q + 12, FromWan ? kLanIp : kWanIp);
    Put32(q + 16, FromWan ? kWanIp : kLanIp);
    Put16(q + 10, static_cast<uint16_t>(~FoldSum(SumBytes(q, 20, 0))));
    Put16(q + 20, FromWan ? LanPort : kWanPort);
    Put16(q + 22, FromWan ? kWanPort : LanPort);
    Put16(icmp + 2, static_cast<uint16_t>(~FoldSum(SumBytes(icmp, total - 20, 0))));
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->Flags = FromWan ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    return p;
}

// A path-MTU report naming an accelerated connection lowers the MSS of the link that sends the
// quoted packet's way, is consumed, and what no longer fits goes again in pieces of the new size.
// Reports the engine cannot place pass on untouched.
TEST_F(SplitTcp, PathMtuReportsLowerTheMssOfTheLinkSendingThatWay)
{
    const uint32_t timeout = ORV_ECfg.PmtuTimeoutMS;
    ORV_ECfg.PmtuTimeoutMS = 600000;
    const struct {
        const char *Name;
        bool FromWan;
        uint16_t Mtu;
        uint8_t Proto;
        uint16_t LanPort;
        bool Cache;
        bool WantConsumed;
        uint16_t WantL2WMss, WantW2LMss;
        std::vector<size_t> WantResent; // pieces of the 1460-byte segment in flight sent again
    } cases[] = {
        {"the WAN side reports 1400", true, 1400, 6, kLanPort, true, true, 1360, 1460, {1360, 100}},
        {"the LAN side reports 1200", false, 1200, 6, kLanPort, true, true, 1460, 1160, {}},
        {"a report above the peer's MSS", true, 1600, 6, kLanPort, true, true, 1460, 1460, {}},
        {"another connection's report", true, 1400, 6, kLanPort + 1, true, false, 1460, 1460, {}},
        {"a quoted UDP packet", true, 1400, 17, kLanPort, true, false, 1460, 1460, {}},
        {"no path-MTU cache", true, 1400, 6, kLanPort, false, false, 1460, 1460, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        ORV_EPmtuDestroy(engine);
        Open();
        if (c.Cache) {
            ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuCreate(127, engine));
        }
        const uint32_t seq = lanNext;
        const size_t from = all.size();
        ASSERT_EQ(1u, Only(LanData(1460), true).size());
        const uint32_t consumes = engine->Statistics.Misc.PacketConsumes;
        fake.Sent.clear();
        ORV_TRANSIT t{};
        t.InIfIndex = c.FromWan ? kWanIf : kLanIf;
        t.OutIfIndex = c.FromWan ? kLanIf : kWanIf;
        ORV_EngineProcessEvents(engine, MakeFragNeeded(c.FromWan, c.Mtu, c.Proto, c.LanPort), &t);
        all.insert(all.end(), fake.Sent.begin(), fake.Sent.end());
        const int32_t at = engine->CurTime;
        for (int i = 0; i < 3; i++)
            Tick(1);
        EXPECT_EQ(c.WantConsumed ? consumes + 1 : consumes, engine->Statistics.Misc.PacketConsumes);
        EXPECT_EQ(c.WantL2WMss, L2W()->Mss);
        EXPECT_EQ(c.WantW2LMss, W2L()->Mss);
        std::vector<size_t> resent;
        for (size_t i = from; i < all.size(); i++)
            if (all[i].ToWan && !all[i].Data.empty() && all[i].Seq - seq < 1460)
                resent.push_back(all[i].Data.size());
        ASSERT_FALSE(resent.empty());
        EXPECT_EQ(1460u, resent[0]) << "the first send";
        resent.erase(resent.begin());
        EXPECT_EQ(c.WantResent, resent);
        for (ORV_TCPLINK *l : {L2W(), W2L()}) {
            if (l->Mss < 1460)
                EXPECT_EQ(at + 600000, l->Pmtu.NextRegrowTimeMS) << "a lowered MSS is tried larger later";
            else
                EXPECT_EQ(0, l->Pmtu.NextRegrowTimeMS);
        }
        WanAck(lanNext);
    }
    ORV_EPmtuDestroy(engine);
    ORV_ECfg.PmtuTimeoutMS = timeout;
}

// After a report of 1400 the MSS regrows one table step at a time; each confirmed size is kept
// in the path-MTU cache for the WAN host, which has no entry for the full 1500.
TEST_F(SplitTcp, ConfirmedRegrowthIsKeptInThePathMtuCache)
{
    const uint32_t timeout = ORV_ECfg.PmtuTimeoutMS;
    ORV_ECfg.PmtuTimeoutMS = 600000;
    Open();
    ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuCreate(127, engine));
    ORV_TRANSIT t{};
    t.InIfIndex = kWanIf;
    t.OutIfIndex = kLanIf;
    ORV_EngineProcessEvents(engine, MakeFragNeeded(true, 1400, 6, kLanPort), &t);
    ORV_TCPLINK *l = L2W();
    ASSERT_EQ(1360, l->Mss);
    EXPECT_EQ(1400, ORV_EPmtuLookupV4(engine, 0, kWanIp)) << "the report itself";
    const struct {
        const char *Name;
        uint16_t WantMss;
        uint16_t WantCached;
        int32_t WantNextTry; // after the confirmation, from now; 0: none
    } steps[] = {
        {"1400 grows to 1492", 1452, 1492, 600000},
        {"1492 grows to 1500, within the peer's 1460", 1460, 1492, 0},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        l->Pmtu.NextRegrowTimeMS = engine->CurTime - 1; // the interval has passed
        LanData(1460);
        EXPECT_EQ(st.WantMss, l->Mss);
        EXPECT_TRUE(l->Pmtu.IsRegrow);
        WanAck(lanNext);
        EXPECT_FALSE(l->Pmtu.IsRegrow);
        EXPECT_EQ(st.WantCached, ORV_EPmtuLookupV4(engine, 0, kWanIp));
        EXPECT_EQ(st.WantNextTry ? static_cast<int32_t>(engine->CurTime + st.WantNextTry) : 0,
                  l->Pmtu.NextRegrowTimeMS);
    }
    ORV_EPmtuDestroy(engine);
    ORV_ECfg.PmtuTimeoutMS = timeout;
}

// A WAN link that runs through loss recoveries one after another, each judged by the loss tracker:
// `Clean` segments acknowledged, sent once, before the recovery; `Sent` during it, `Lost` of them
// twice. A chance burst early in the link's life must not end its slow start for good, while a
// path whose recoveries keep losing more than its long-term rate is still judged congested.
TEST_F(SplitTcp, AnEarlyChanceLossBurstDoesNotHoldTheWindowDown)
{
    struct Round {
        uint32_t Clean, Sent, Lost;
    };
    const Round burst = {130, 60, 4}, steady = {300, 700, 7}, heavy = {200, 300, 10};
    const struct {
        const char *Name;
        std::vector<Round> Rounds;
        bool WantCongested; // some recovery ends as congestion
    } cases[] = {
        {"1 % loss with three losses in an early recovery",
         {{100, 30, 1}, burst, steady, steady, steady, steady},
         false},
        {"1 % loss throughout", {{100, 30, 1}, {100, 60, 1}, steady, steady, steady, steady}, false},
        {"recoveries that keep losing 3 %", {heavy, heavy, heavy, heavy, heavy, heavy}, true},
        {"an early recovery that loses one in five", {{100, 30, 1}, {1000, 160, 40}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        ASSERT_EQ(1u, Only(LanData(1000), true).size()); // the queue holds data in every recovery
        ORV_TCPLINK *l = L2W();
        ORV_TCPLINK_LOSS &t = Ext()->L2W.LossTrack;
        ASSERT_TRUE(l->Out.CanSendSack);
        l->IsTrackLoss = 1;
        l->RttMin = l->SRtt = 50;
        l->Cst.CWnd = 60 * l->Mss;
        const uint32_t ssThresh = l->Cst.SsThresh;
        ASSERT_GT(ssThresh, 2 * l->Cst.CWnd) << "slow start is open at first";
        t = ORV_TCPLINK_LOSS{};
        bool congested = false;
        for (size_t i = 0; i < c.Rounds.size(); i++) {
            const Round &r = c.Rounds[i];
            t.SubPacketsTran += r.Clean;
            t.SubBytesTran += r.Clean * l->Mss;
            _ORV_ETcpEnterFastRecoveryWan(l);
            ASSERT_TRUE(l->IsRandomLossMode) << "recovery " << i;
            l->Cst.CWnd += r.Sent * l->Mss / 2; // grown while the recovery ran
            t.SubPacketsTran += r.Sent + r.Lost;
            t.SubPacketsLost += r.Lost;
            t.SubBytesTran += (r.Sent + r.Lost) * l->Mss;
            l->IsFalseLoss = 0; // a segment sent twice was acknowledged
            l->IsInFastRecovery = 0;
            const bool random = _ORV_ETcpUpdateSsThreshCWndAfterRecovery(l, l->Out.RecoveryEndSeq) != 0;
            congested = congested || !random;
        }
        EXPECT_EQ(c.WantCongested, congested);
        if (c.WantCongested)
            EXPECT_LT(l->Cst.SsThresh, ssThresh) << "congestion ends slow start";
        else
            EXPECT_EQ(ssThresh, l->Cst.SsThresh) << "random loss leaves slow start open";
    }
}

// A random-loss recovery's resends take their payload from the window and its end gives the window
// back. The next recovery, when it starts before the flight that one kept has been acknowledged
// past its end, keeps that flight rather than the flight still short by the resends; once such a
// flight has been acknowledged since, or after a recovery judged congested, the window is sized to
// the flight again.
TEST_F(SplitTcp, ARandomRecoveryRightAfterAnotherKeepsTheFlightTheLastOneKept)
{
    const struct {
        const char *Name;
        uint32_t AckedPastEnd; // segments acknowledged past the first recovery's end
        uint32_t Lost;         // of the 100 the first recovery sent
        bool WantKept;
    } cases[] = {
        {"right after a recovery judged random", 10, 1, true},
        {"a kept flight acknowledged since", 120, 1, false},
        {"right after a recovery judged congested", 10, 60, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        ASSERT_EQ(1u, Only(LanData(1000), true).size()); // the queue holds data
        ORV_TCPLINK *l = L2W();
        ORV_TCPLINK_LOSS &t = Ext()->L2W.LossTrack;
        ASSERT_TRUE(l->Out.CanSendSack);
        const uint32_t mss = l->Mss, flight = 100 * mss, resent = 10 * mss;
        l->IsTrackLoss = 1;
        l->RttMin = l->SRtt = 50;
        t = ORV_TCPLINK_LOSS{};
        t.SubPacketsTran = 2000;
        t.SubBytesTran = 2000 * mss;
        l->Cst.CWnd = flight;
        l->Out.InFlight = flight;
        _ORV_ETcpEnterFastRecoveryWan(l);
        ASSERT_TRUE(l->IsRandomLossMode);
        ASSERT_EQ(flight + 2 * mss, l->Cst.CWnd);
        l->Cst.CWnd -= resent; // what its resends took
        t.SubPacketsTran += 100 + c.Lost;
        t.SubPacketsLost += c.Lost;
        t.SubBytesTran += (100 + c.Lost) * mss;
        l->IsFalseLoss = 0;
        l->IsInFastRecovery = 0;
        const int32_t end = l->Out.RecoveryEndSeq, una = l->Out.SndUnaSeq;
        ASSERT_EQ(c.Lost < 2, _ORV_ETcpUpdateSsThreshCWndAfterRecovery(l, end) != 0);
        // The next loss is found while the flight is still short by the resends.
        l->Out.InFlight = flight - resent;
        l->Out.SndUnaSeq = end + static_cast<int32_t>(c.AckedPastEnd * mss);
        _ORV_ETcpEnterFastRecoveryWan(l);
        l->Out.SndUnaSeq = una;
        ASSERT_TRUE(l->IsRandomLossMode);
        if (c.WantKept) // the window given back (one segment grown), within the kept flight's reach
            EXPECT_EQ(flight + mss, l->Cst.CWnd);
        else
            EXPECT_EQ(flight - resent + 2 * mss, l->Cst.CWnd);
        l->IsInFastRecovery = 0;
    }
}

// The first-loss mark (a segment lost while the window was small and nothing had been lost
// before) is judged by the recovery it starts: one loss is chance and the window stays free, a
// share of the window lost makes the flow conservative with its window halved. A mark whose
// premise has passed by the time a recovery starts is dropped. A plain flow that is conservative
// stays so through a random recovery (an engine tunnel would not).
TEST_F(SplitTcp, TheFirstLossMarkIsJudgedByTheRecoveryItStarts)
{
    const struct {
        const char *Name;
        uint32_t WindowMss;  // the window when the recovery starts
        bool Conservative;   // the flow is conservative already
        uint32_t Sent, Lost; // the recovery's transmissions and losses
        bool WantConservative;
        // The window at the end: 'k' as at entry (and one segment more), 'h' half of it, '-' as
        // the loss record's verdict alone sizes it.
        char WantWindow;
    } cases[] = {
        {"one loss", 30, false, 30, 1, false, 'k'},
        {"two losses", 30, false, 30, 2, false, 'k'},
        {"one in five lost", 30, false, 30, 8, true, 'h'},
        {"the window grew past the limit before the recovery", 60, false, 30, 8, false, '-'},
        {"already conservative, one loss", 30, true, 30, 1, true, 'k'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open();
        ASSERT_EQ(1u, Only(LanData(1000), true).size());
        ORV_TCPLINK *l = L2W();
        ORV_TCPLINK_LOSS &t = Ext()->L2W.LossTrack;
        ASSERT_TRUE(l->Out.CanSendSack);
        l->IsTrackLoss = 1;
        l->RttMin = l->SRtt = 50;
        l->IsConservative = c.Conservative;
        if (c.Conservative)
            l->MinSsThresh = ORV_ECfg.MinSsThreshLow * l->Mss;
        l->Cst.CWnd = c.WindowMss * l->Mss;
        const uint32_t entryWnd = l->Cst.CWnd, ssThresh = l->Cst.SsThresh;
        t = ORV_TCPLINK_LOSS{};
        t.SubPacketsTran = 40; // clean so far
        t.SubBytesTran = 40 * l->Mss;
        l->IsCongest = 1;
        _ORV_ETcpEnterFastRecoveryWan(l);
        EXPECT_TRUE(l->IsRandomLossMode) << "entered keeping the window";
        EXPECT_EQ(entryWnd >= ORV_ECfg.HalfCwndLowLimit ? 0u : 1u, l->IsCongest) << "the mark waits or goes";
        EXPECT_EQ(c.Conservative, l->IsConservative != 0) << "nothing decided at entry";
        t.SubPacketsTran += c.Sent + c.Lost;
        t.SubPacketsLost += c.Lost;
        t.SubBytesTran += (c.Sent + c.Lost) * l->Mss;
        l->IsFalseLoss = 0;
        l->IsInFastRecovery = 0;
        _ORV_ETcpUpdateSsThreshCWndAfterRecovery(l, l->Out.RecoveryEndSeq);
        EXPECT_EQ(0u, l->IsCongest);
        EXPECT_EQ(c.WantConservative, l->IsConservative != 0);
        EXPECT_EQ((c.WantConservative ? ORV_ECfg.MinSsThreshLow : ORV_ECfg.MinSsThreshHigh) * l->Mss, l->MinSsThresh);
        if (c.WantWindow == 'h') {
            EXPECT_EQ(entryWnd / 2, l->Cst.SsThresh);
            EXPECT_EQ(entryWnd / 2, l->Cst.CWnd);
        } else if (c.WantWindow == 'k') {
            EXPECT_EQ(entryWnd + l->Mss, l->Cst.CWnd);
            EXPECT_EQ(ssThresh, l->Cst.SsThresh) << "slow start stays open";
        }
    }
}

// A tunnel's WAN link leaves conservative mode at the end of a recovery whose losses are judged
// chance; not at one that found nothing lost, nor at one judged congestion, nor on an engine set
// up conservative. (The links of the tunnel fixture over a path are in tunnel_cc_test.cpp; here
// the flow stands for a tunnel's by its tunnel pointer alone, for the one call.)
TEST_F(SplitTcp, ATunnelLeavesConservativeModeOnlyAtLossesJudgedChance)
{
    const struct {
        const char *Name;
        bool Tunnel;
        uint32_t EngineFlags;
        uint32_t Lost; // of 30 sent in the recovery
        bool FalseLoss;
        bool WantLeft;
    } cases[] = {
        {"a tunnel, one loss", true, 0x1006, 1, false, true},
        {"a tunnel, nothing lost after all", true, 0x1006, 0, true, false},
        {"a tunnel, half lost", true, 0x1006, 30, false, false},
        {"a tunnel of an engine set up conservative", true, 0x1006 | ORV_ENGINE_FLAG_CONSERV, 1, false, false},
        {"a plain flow, one loss", false, 0x1006, 1, false, false},
    };
    int stand = 0; // what the tunnel pointer points at does not matter to these steps
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        engine->Flags = c.EngineFlags;
        Open();
        ASSERT_EQ(1u, Only(LanData(1000), true).size());
        ORV_TCPLINK *l = L2W();
        ORV_TCPLINK_LOSS &t = Ext()->L2W.LossTrack;
        l->IsTrackLoss = 1;
        l->RttMin = l->SRtt = 50;
        l->IsConservative = 1;
        l->MinSsThresh = ORV_ECfg.MinSsThreshLow * l->Mss;
        l->Cst.CWnd = 100 * l->Mss;
        t = ORV_TCPLINK_LOSS{};
        t.SubPacketsTran = 1000;
        t.SubBytesTran = 1000 * l->Mss;
        _ORV_ETcpEnterFastRecoveryWan(l);
        ASSERT_TRUE(l->IsRandomLossMode);
        t.SubPacketsTran += 30 + c.Lost;
        t.SubPacketsLost += c.Lost;
        t.SubBytesTran += (30 + c.Lost) * l->Mss;
        l->IsFalseLoss = c.FalseLoss;
        l->IsInFastRecovery = 0;
        Ext()->Ltt = c.Tunnel ? &stand : nullptr;
        _ORV_ETcpUpdateSsThreshCWndAfterRecovery(l, l->Out.RecoveryEndSeq);
        Ext()->Ltt = nullptr;
        EXPECT_EQ(c.WantLeft, l->IsConservative == 0);
        EXPECT_EQ((c.WantLeft ? ORV_ECfg.MinSsThreshHigh : ORV_ECfg.MinSsThreshLow) * l->Mss, l->MinSsThresh);
        if (c.WantLeft) {
            EXPECT_TRUE(l->ExpnInc) << "the growth probes again";
        }
    }
    engine->Flags = 0x1006;
}

// A recovery undone because its loss was only reordering takes a waiting first-loss mark with it.
TEST_F(SplitTcp, ARecoveryUndoneByReorderingDropsTheFirstLossMark)
{
    Open();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(1u, Only(LanData(1000), true).size());
    ORV_TCPLINK *l = L2W();
    ASSERT_LT(l->Cst.CWnd, ORV_ECfg.HalfCwndLowLimit);
    l->IsTrackLoss = 1;
    l->RttMin = l->SRtt = 50;
    l->IsCongest = 1;
    ORV_PACKET *first = l->Out.Send;
    _ORV_ETcpEnlistQueuedPacketForRetran(l, first);
    ASSERT_TRUE(l->IsInFastRecovery);
    ASSERT_TRUE(l->IsCongest) << "waiting for the verdict";
    _ORV_ETcpReorderDetected(l, first);
    EXPECT_FALSE(l->IsInFastRecovery) << "undone";
    EXPECT_EQ(0u, l->IsCongest);
    EXPECT_EQ(0u, l->IsConservative);
}

// The flow statistics report the loss tracker's transmission and loss factors.
TEST_F(SplitTcp, StatisticsCarryTheRetransmissionFactors)
{
    Open();
    ORV_TCPLINK_LOSS &t = Ext()->L2W.LossTrack;
    const struct {
        uint32_t TotTran, TotLost, SubTran, SubLost, WantTx, WantLoss;
    } cases[] = {
        {1000, 10, 50, 2, 1050, 12},
        {0, 0, 7, 1, 7, 1},
        {0xfffffff0u, 0x10u, 0x20u, 1, 0x7ffffff8u + 0x20u, 9},
    };
    for (const auto &c : cases) {
        t.TotalPacketsTran = c.TotTran;
        t.TotalPacketsLost = c.TotLost;
        t.SubPacketsTran = c.SubTran;
        t.SubPacketsLost = c.SubLost;
        ORV_TCP_FLOW_STATS st;
        ORV_ETcpGetStats(Ext(), &st, nullptr);
        EXPECT_EQ(c.WantTx, st.TxFactor) << c.TotTran;
        EXPECT_EQ(c.WantLoss, st.LossFactor) << c.TotTran;
    }
}

// SACK is agreed end to end: with the safe bypass (the default) the SYN goes to the WAN host with
// the LAN host's options and the SYN-ACK comes back with the WAN host's answer, so a WAN host
// without SACK leaves the connection without SACK in both directions, which the no-SACK bypass
// does not accelerate. Without the safe bypass the engine offers SACK to the WAN host itself.
TEST_F(SplitTcp, ConnectionsThatAgreeNoSackAreBypassed)
{
    const uint32_t flags = ORV_ECfg.TcpFlags;
    const uint32_t safe = ORV_ETCP_FLAG_SAFE_BYPASS, nosack = ORV_ETCP_FLAG_BYPASS_NOSACK;
    const struct {
        const char *Name;
        uint32_t Flags;
        bool LanSack, WanSack;
        bool WantSackToWan, WantSackToLan, WantAcc;
    } cases[] = {
        {"both hosts", safe | nosack, true, true, true, true, true},
        {"the WAN host without", safe | nosack, true, false, true, false, false},
        {"neither host", safe | nosack, false, false, false, false, false},
        {"the WAN host without, no bypass", safe, true, false, true, false, true},
        {"the LAN host without, the engine offers it", nosack, false, true, true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        ORV_ECfg.TcpFlags = (flags & ~(safe | nosack)) | c.Flags;
        In syn;
        syn.Flags = kSyn;
        syn.Seq = lanIsn;
        syn.Opts = c.LanSack ? Cat({kMss1460, kSackPerm}) : kMss1460;
        auto out = Only(Rx(syn), true);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(c.WantSackToWan, out[0].HasOption(4));
        In synAck;
        synAck.FromWan = true;
        synAck.Flags = kSyn | kAck;
        synAck.Seq = wanIsn;
        synAck.Ack = lanIsn + 1;
        synAck.Opts = c.WanSack ? Cat({kMss1460, kSackPerm}) : kMss1460;
        out = Only(Rx(synAck), false);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(c.WantSackToLan, out[0].HasOption(4));
        EXPECT_EQ(c.WantAcc, Ext() != nullptr);
    }
    ORV_ECfg.TcpFlags = flags;
}

// A WAN host without SACK: the second counted duplicate ACK sends the oldest segment again and
// takes the two after it out of the flight; a duplicate ACK that comes sooner than half the
// effective RTT after the oldest segment left does not count.
TEST_F(SplitTcp, DuplicateAcksWithoutSackResendTheOldestSegment)
{
    const struct {
        const char *Name;
        uint32_t WaitMs;
        uint16_t EffectiveRtt;
        bool WantResent;
    } cases[] = {
        {"counted duplicate ACKs", 5, 0, true},
        {"too soon after the segment left", 5, 100, false},
    };
    // A pair where one host lacks SACK stays accelerated without the bypass flag.
    const uint32_t flags = ORV_ECfg.TcpFlags;
    ORV_ECfg.TcpFlags = flags & ~ORV_ETCP_FLAG_BYPASS_NOSACK;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow())
            ORV_EFlowForceDestroyFlow(Flow());
        Open(Cat({kMss1460, kSackPerm}), kMss1460);
        ASSERT_FALSE(L2W()->Out.CanSendSack);
        const uint32_t base = lanNext;
        for (int i = 0; i < 6; i++)
            LanData(1000);
        Tick(c.WaitMs);
        L2W()->EffectiveRtt = c.EffectiveRtt;
        const uint32_t flight = L2W()->Out.InFlight;
        std::vector<uint32_t> resent;
        for (int i = 0; i < 2; i++)
            for (const Seg &s : Only(WanAck(base), true))
                if (!s.Data.empty())
                    resent.push_back(s.Seq - base);
        if (c.WantResent) {
            EXPECT_EQ(std::vector<uint32_t>{0}, resent);
            EXPECT_TRUE(L2W()->IsInFastRecovery);
            EXPECT_EQ(flight - 2000u, L2W()->Out.InFlight) << "two segments taken as delivered, one resent";
        } else {
            EXPECT_TRUE(resent.empty());
            EXPECT_FALSE(L2W()->IsInFastRecovery);
        }
        WanAck(lanNext);
        EXPECT_EQ(0u, L2W()->Out.NumOfPackets);
        EXPECT_FALSE(L2W()->IsInFastRecovery);
    }
    ORV_ECfg.TcpFlags = flags;
}

// A pure duplicate ACK counts toward a resend only when the oldest segment sent fits the window
// it announces: a host that closed its window to 500 bytes repeats its acknowledgement because it
// has no room, not because a 1,000-byte segment was lost, and resending into that window only
// adds to what it must drop. Both hosts, both address families.
TEST_F(SplitTcp, DuplicateAcksCountOnlyWhenTheOldestSegmentFitsTheirWindow)
{
    const struct {
        const char *Name;
        bool FromWan; // the duplicate ACKs are the WAN host's (it took no SACK), else the LAN host's
        uint16_t Win;
        bool WantResent;
    } cases[] = {
        {"LAN host, room for the segment", false, 65535, true},
        {"LAN host, a 500-byte window", false, 500, false},
        {"WAN host, room for the segment", true, 65535, true},
        {"WAN host, a 500-byte window", true, 500, false},
    };
    const uint32_t flags = ORV_ECfg.TcpFlags;
    ORV_ECfg.TcpFlags = flags & ~ORV_ETCP_FLAG_BYPASS_NOSACK;
    for (const bool six : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(six ? "IPv6, " : "IPv4, ") + c.Name);
            if (Flow())
                ORV_EFlowForceDestroyFlow(Flow());
            v6 = six;
            wanAcked = 0;
            std::vector<uint32_t> resent;
            ORV_TCPLINK *link = nullptr;
            if (c.FromWan) {
                Open(Cat({kMss1460, kSackPerm}), kMss1460);
                link = L2W();
                const uint32_t base = lanNext;
                for (int i = 0; i < 6; i++)
                    LanData(1000);
                Tick(5);
                link->EffectiveRtt = 0;
                for (int i = 0; i < 3; i++)
                    for (const Seg &s : Only(WanAck(base, c.Win), true))
                        if (!s.Data.empty())
                            resent.push_back(s.Seq - base);
            } else {
                Open();
                link = W2L();
                const uint32_t base = wanNext;
                for (int i = 0; i < 4; i++, wanNext += 1000)
                    ASSERT_EQ(1u, Only(WanSeg(wanNext, 1000, lanNext), false).size()) << "relayed at once";
                ASSERT_NE(link->Out.Send, link->Out.SendNext) << "sent and not yet acknowledged";
                for (int i = 0; i < 3; i++)
                    for (const Seg &s : Only(LanAck(base, c.Win), false))
                        if (!s.Data.empty())
                            resent.push_back(s.Seq - base);
            }
            ASSERT_NE(nullptr, Ext());
            EXPECT_EQ(c.WantResent ? std::vector<uint32_t>{0} : std::vector<uint32_t>{}, resent);
            EXPECT_EQ(c.WantResent, link->IsInFastRecovery != 0);
            EXPECT_EQ(c.WantResent ? 1u : 0u, link->Out.Send->Tcp.SendCnt - 1u) << "the oldest segment";
        }
    v6 = false;
    ORV_ECfg.TcpFlags = flags;
}

// Duplicate ACKs toward the WAN host queue as explicit ACK packets for the scheduler; unchanged
// repeats beyond three make the older ones go, and a new acknowledgement makes them all stale.
TEST_F(SplitTcp, ExplicitAcksWaitForTheSchedulerAndRepeatsAreTrimmed)
{
    Open();
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    auto setTokens = [&](int32_t T) {
        for (auto &b : s->Shaper.Out)
            b.TokenBytes = T;
        for (auto &b : s->Shaper.In)
            b.TokenBytes = T;
    };
    engine->Flags = 0x1006 | ORV_ENGINE_FLAG_SHAPER;
    setTokens(-1000000);
    const uint32_t base = wanNext;
    ORV_TCPLINK_ACK &a = Ext()->L2W.AckSchd;
    WanSeg(base + 1000, 1000, lanNext);
    for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4)
        EXPECT_TRUE(Only(Tick(4), true).empty()) << "the shaper holds the ACKs";
    ASSERT_NE(nullptr, W2L()->In.OutOfSeq);
    EXPECT_EQ(3u, a.AckPacketCnt) << "three duplicate ACKs queued";
    // The same data again: each repeat draws an unchanged duplicate ACK.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(Only(WanSeg(base + 1000, 1000, lanNext), true).empty());
        EXPECT_LE(a.AckPacketCnt, 3u) << "repeat " << i;
    }
    // Tokens: the queued ACKs leave, each with its SACK block.
    setTokens(1 << 30);
    std::vector<Seg> acks;
    for (int i = 0; i < 5; i++) {
        auto t = Only(Tick(1), true);
        acks.insert(acks.end(), t.begin(), t.end());
    }
    ASSERT_FALSE(acks.empty());
    EXPECT_LE(acks.size(), 3u);
    for (const Seg &ack : acks) {
        EXPECT_EQ(base, ack.Ack);
        EXPECT_TRUE(ack.HasOption(5));
    }
    EXPECT_EQ(0u, a.AckPacketCnt);
    // Held again, then the hole fills: the new acknowledgement makes the queued repeats stale.
    setTokens(-1000000);
    WanSeg(base + 1000, 1000, lanNext);
    EXPECT_GE(a.AckPacketCnt, 1u);
    WanSeg(base, 1000, lanNext);
    EXPECT_EQ(0u, a.AckPacketCnt);
    setTokens(1 << 30);
    std::vector<Seg> last;
    for (int i = 0; i < 5; i++) {
        auto t = Only(Tick(1), true);
        last.insert(last.end(), t.begin(), t.end());
    }
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(base + 2000, last.back().Ack);
    engine->Flags = 0x1006;
}

// Once a hole is filled and nothing is held out of order, the WAN host gets quick ACKs again
// even where its quick ACKs were used up: the recovery's number of them, then delayed ones.
TEST_F(SplitTcp, AFilledHoleBringsBackQuickAcks)
{
    const uint16_t delay = ORV_ECfg.DelayedAckMS;
    const uint16_t quick = ORV_ECfg.MaxQuickAcks;
    const uint16_t recovery = ORV_ECfg.RecoveryQuickAcks;
    ORV_ECfg.DelayedAckMS = 40;
    ORV_ECfg.MaxQuickAcks = 1;
    ORV_ECfg.RecoveryQuickAcks = 2;
    Open();
    // The one quick ACK goes; the next ACK waits for its deadline.
    EXPECT_FALSE(Only(WanSeg(wanNext, 100, lanNext), true).empty());
    wanNext += 100;
    EXPECT_TRUE(Only(WanSeg(wanNext, 100, lanNext), true).empty());
    wanNext += 100;
    Tick(60);
    // A hole, reported, then filled.
    WanSeg(wanNext + 1000, 1000, lanNext);
    for (int ms = 0; ms < 80 && W2L()->Reseq.NumOfPackets; ms += 4)
        Tick(4);
    ASSERT_NE(nullptr, W2L()->In.OutOfSeq);
    auto filled = Only(WanSeg(wanNext, 1000, lanNext), true);
    ASSERT_FALSE(filled.empty());
    wanNext += 2000;
    EXPECT_EQ(wanNext, filled.back().Ack);
    ASSERT_EQ(nullptr, W2L()->In.OutOfSeq);
    const struct {
        const char *Name;
        bool WantAtOnce;
    } steps[] = {
        {"the first quick ACK of the recovery", true},
        {"the second", true},
        {"then delayed again", false},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        auto wan = Only(WanSeg(wanNext, 100, lanNext), true);
        wanNext += 100;
        EXPECT_EQ(st.WantAtOnce, !wan.empty());
        if (!wan.empty()) {
            EXPECT_EQ(wanNext, wan.back().Ack);
        }
    }
    Tick(60);
    ORV_ECfg.DelayedAckMS = delay;
    ORV_ECfg.MaxQuickAcks = quick;
    ORV_ECfg.RecoveryQuickAcks = recovery;
}

// With a delayed-ACK time, the quick ACKs go first; then an ACK toward the WAN host waits for
// its deadline unless the segment carries PSH or much is left unacknowledged.
TEST_F(SplitTcp, DelayedAcksWaitForTheirDeadlineAfterTheQuickOnes)
{
    const uint16_t delay = ORV_ECfg.DelayedAckMS;
    const uint16_t quick = ORV_ECfg.MaxQuickAcks;
    ORV_ECfg.DelayedAckMS = 40;
    ORV_ECfg.MaxQuickAcks = 2;
    const struct {
        const char *Name;
        uint8_t Flags;
        bool WantAtOnce;
    } steps[] = {
        {"the first quick ACK", kAck, true},
        {"the second quick ACK", kAck, true},
        {"then delayed", kAck, false},
        {"a push is acknowledged at once", kAck | 0x08, true},
    };
    Open();
    for (const auto &st : steps) {
        SCOPED_TRACE(st.Name);
        auto out = WanSeg(wanNext, 100, lanNext, st.Flags);
        wanNext += 100;
        auto wan = Only(out, true);
        EXPECT_EQ(st.WantAtOnce, !wan.empty());
        if (st.WantAtOnce) {
            EXPECT_EQ(wanNext, wan.back().Ack);
            continue;
        }
        // Held until the 40 ms deadline.
        int at = -1;
        for (int ms = 1; ms <= 60 && at < 0; ms++)
            for (const Seg &s : Only(Tick(1), true))
                if (s.Ack == wanNext)
                    at = ms;
        EXPECT_GE(at, 39);
        EXPECT_LE(at, 42);
    }
    ORV_ECfg.DelayedAckMS = delay;
    ORV_ECfg.MaxQuickAcks = quick;
}
