// One engine behind a fake datapath: its creation parameters, the event step, the receive path
// with its drops and counters, flows and their calendar, the classifier and the default flow
// operations. Every packet handed in must come out (sent) or be freed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineClsf.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineIpReas.h"
#include "engine/private/orvexEnginePmtu.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelNat.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/platform/quiltnetBaseCfg.h"
#include "test_engine_paths.h"
#include "tests/common/source_revision.h"

namespace {

struct SentPacket {
    uint32_t OutIfIndex;
    uint16_t Flags;
    uint8_t Priority;
    std::vector<uint8_t> L3; // as the engine handed it over
    // As the datapath writes it out after the platform's completions, and whether its transport
    // sum is then still partial (left to the kernel).
    std::vector<uint8_t> Wire;
    bool Partial;
};

struct Fake {
    uint64_t Ms = 100000, Us = 100000000;
    std::vector<SentPacket> Sent;
    // What the datapath's rate limiter answers for the even (LAN-to-WAN) and odd flow ids: the
    // throttling rate limit, or a negative value for none.
    uint32_t L2WThrottle = 0xffffffffu, W2LThrottle = 0xffffffffu;
};
Fake *g_Fake;

std::vector<uint8_t> L3Bytes(const QN_OPAQUE_PACKET *P)
{
    const QN_ENV_PACKET &e = P->EnvPacket;
    return std::vector<uint8_t>(e.Buf + e.L3Offset, e.Tail > e.Buf + e.L3Offset ? e.Tail : e.Buf + e.L3Offset);
}

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T) {
        SentPacket s{T->OutIfIndex, P->Flags, T->Priority, L3Bytes(P), {}, false};
        // The datapath's send reads the IP version and the transport (no extension headers
        // here) and completes what the transit flags ask for.
        QN_ENV_PACKET &e = P->EnvPacket;
        const uint8_t *ip = e.Buf + e.L3Offset;
        if (ip + 40 <= e.Tail && (ip[0] >> 4) == 6) {
            P->PacketFlags |= QN_PKT_FLAG_IPV6;
            e.L4Proto = ip[6];
        } else if (ip + 20 <= e.Tail) {
            P->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
            e.L4Proto = ip[9];
        }
        ORV_TxChecksum(P);
        s.Wire = L3Bytes(P);
        s.Partial = (P->PacketFlags & QN_PKT_FLAG_NEEDSUM) != 0;
        g_Fake->Sent.push_back(std::move(s));
        QN_OpaquePacketDestory(P);
        return 0;
    },
    [](uint32_t FlowId, uint32_t) { return (FlowId & 1) ? g_Fake->W2LThrottle : g_Fake->L2WThrottle; },
    nullptr,
    nullptr,
    nullptr,
    [] { return g_Fake->Ms; },
    [] { return g_Fake->Us; },
    nullptr,
    [](QN_OPAQUE_PACKET *, uint32_t TunnelIfIndex, ORV_TRANSIT *T) {
        T->OutIfIndex = TunnelIfIndex + 128;
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

// Buffers the engine's reassembly holds for datagrams in progress.
uint64_t HeldReasBuffers(ORV_ENGINE *Engine)
{
    auto *r = static_cast<ORV_IP_REAS *>(Engine->IpReas);
    uint64_t n = 0;
    for (ORV_LIST *l = r->TimeoutList.Next; l != &r->TimeoutList; l = l->Next)
        n++;
    return n;
}

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
uint32_t Get32(const uint8_t *P)
{
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

// How a test packet's checksums stand: none written, complete, or partial as a sender that
// leaves the transport checksum to its card writes it (the pseudo-header sum, not complemented).
enum class Sums { None, Complete, Partial };

// The header length and transport protocol of an IPv4 packet, or of an IPv6 one without
// extension headers.
uint32_t L3Len(const uint8_t *Ip)
{
    return (Ip[0] >> 4) == 6 ? 40u : (Ip[0] & 0x0f) * 4u;
}
uint8_t L4Proto(const uint8_t *Ip)
{
    return (Ip[0] >> 4) == 6 ? Ip[6] : Ip[9];
}
uint16_t L4SumOffset(const uint8_t *Ip)
{
    return static_cast<uint16_t>(L3Len(Ip) + (L4Proto(Ip) == 6 ? 16 : 6));
}

void WriteSums(uint8_t *Ip, uint32_t Total, Sums How)
{
    const uint8_t proto = L4Proto(Ip);
    const bool v6 = (Ip[0] >> 4) == 6;
    if (v6)
        ORV_UtilIp6AlignedChecksums(Ip, 40, proto);
    else
        ORV_UtilIp4AlignedChecksums(Ip, Total,
                                    ORV_TRANSIT_FLAG_CHKSUM_IP |
                                        (proto == 6 ? ORV_TRANSIT_FLAG_CHKSUM_TCP : ORV_TRANSIT_FLAG_CHKSUM_UDP));
    if (How != Sums::Partial)
        return;
    const uint32_t l4 = Total - L3Len(Ip);
    const uint64_t addrs = v6 ? ORV_UtilChecksumPartial(Ip + 8, 32, 0) : ORV_UtilChecksumPartial(Ip + 12, 8, 0);
    const uint16_t pseudo = ORV_UtilChecksumFold(addrs + htons(proto) + htons(static_cast<uint16_t>(l4)));
    memcpy(Ip + L4SumOffset(Ip), &pseudo, 2);
}

// A receiver's view of a packet the datapath wrote: a partial sum is first completed as the
// kernel completes it (the segment summed from its header on, the field with what it holds),
// then the IPv4 header and the transport checksum are verified in full.
bool ArrivesValid(const SentPacket &S)
{
    std::vector<uint8_t> w = S.Wire;
    if (w.size() < 28)
        return false;
    const uint32_t hl = L3Len(w.data());
    const uint8_t proto = L4Proto(w.data());
    if (S.Partial) {
        uint16_t ck = static_cast<uint16_t>(~ORV_UtilChecksumFold(ORV_UtilChecksumPartial(&w[hl], w.size() - hl, 0)));
        if (proto == 17 && ck == 0)
            ck = 0xffff;
        memcpy(&w[L4SumOffset(w.data())], &ck, 2);
    }
    if (hl == 40)
        return ORV_UtilIp6AlignedVerifyChecksums(w.data(), 40, proto) == TRUE;
    return ORV_UtilIp4AlignedVerifyChecksums(
               w.data(), static_cast<uint32_t>(w.size()),
               ORV_TRANSIT_FLAG_CHKSUM_IP | (proto == 6 ? ORV_TRANSIT_FLAG_CHKSUM_TCP : ORV_TRANSIT_FLAG_CHKSUM_UDP)) ==
           TRUE;
}

// What a test packet looks like; the defaults are a LAN-to-WAN TCP ACK.
struct Spec {
    uint8_t Proto = 6;
    uint32_t Src = 0x0a000002, Dst = 0x0a010002; // 10.0.0.2 -> 10.1.0.2
    uint16_t Sport = 40000, Dport = 80;
    uint8_t TcpFlags = 0x10;
    uint16_t Window = 1000;
    uint16_t Ip4Id = 1;
    uint16_t FragWord = 0;
    uint32_t Payload = 0;
    bool Inbound = false;
    uint32_t Tid = 0;
    std::vector<uint8_t> TcpOptions;
    int IhlOverride = 0;   // header length field, in words
    int DoffOverride = 0;  // TCP data offset field, in words
    int TotalLenDelta = 0; // added to the IPv4 total length field
    uint32_t L2Len = 0;    // 0: frame length
    uint32_t Seq = 0, Ack = 0;
    Sums Sum = Sums::None;
    uint16_t OpFlags = 0; // further opaque-packet flags
    // IPv6 without extension headers: the addresses are fd00:: and 2001:db8:: with Src and Dst in
    // their last four bytes.
    bool V6 = false;
};

// The transport header, the sums and the packet's flags, the same for both families (Doff and
// L2Len 0: the header's own length and the frame's).
QN_OPAQUE_PACKET *Finish(QN_OPAQUE_PACKET *p, uint8_t *ip, uint32_t IpLen, uint32_t l4h, uint32_t total, const Spec &S,
                         int Doff, uint32_t L2Len)
{
    uint8_t *l4 = ip + IpLen;
    Put16(l4, S.Inbound ? S.Dport : S.Sport);
    Put16(l4 + 2, S.Inbound ? S.Sport : S.Dport);
    if (S.Proto == 6) {
        l4[12] = static_cast<uint8_t>((Doff ? Doff : l4h / 4) << 4);
        l4[13] = S.TcpFlags;
        for (int i = 0; i < 4; i++) {
            l4[4 + i] = static_cast<uint8_t>(S.Seq >> (24 - 8 * i));
            l4[8 + i] = static_cast<uint8_t>(S.Ack >> (24 - 8 * i));
        }
        Put16(l4 + 14, S.Window);
        if (!S.TcpOptions.empty())
            memcpy(l4 + 20, S.TcpOptions.data(), S.TcpOptions.size());
    } else {
        Put16(l4 + 4, static_cast<uint16_t>(l4h + S.Payload));
    }
    if (S.Sum != Sums::None)
        WriteSums(ip, total, S.Sum);
    if (S.Sum == Sums::Partial)
        p->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    p->L2Len = static_cast<uint16_t>(L2Len ? L2Len : total + 14);
    p->Flags = static_cast<uint16_t>((S.Inbound ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W) | S.OpFlags);
    p->Tid = S.Tid;
    p->CtxType = 130;
    return p;
}

QN_OPAQUE_PACKET *MakeV6(const Spec &S);

QN_OPAQUE_PACKET *MakeV4(const Spec &S)
{
    if (S.V6)
        return MakeV6(S);
    const uint32_t l4h = S.Proto == 6 ? 20 + static_cast<uint32_t>(S.TcpOptions.size()) : 8;
    const uint32_t total = 20 + l4h + S.Payload;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    ip[0] = static_cast<uint8_t>(0x40 | (S.IhlOverride ? S.IhlOverride : 5));
    Put16(ip + 2, static_cast<uint16_t>(total + S.TotalLenDelta));
    Put16(ip + 4, S.Ip4Id);
    Put16(ip + 6, S.FragWord);
    ip[8] = 64;
    ip[9] = S.Proto;
    const uint32_t src = S.Inbound ? S.Dst : S.Src, dst = S.Inbound ? S.Src : S.Dst;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        ip[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    return Finish(p, ip, 20, l4h, total, S, S.DoffOverride, S.L2Len);
}

// The IPv6 form of a test packet: the fields of S that IPv6 has, the same transport.
QN_OPAQUE_PACKET *MakeV6(const Spec &S)
{
    const uint32_t l4h = S.Proto == 6 ? 20 + static_cast<uint32_t>(S.TcpOptions.size()) : 8;
    const uint32_t total = 40 + l4h + S.Payload;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    ip[0] = 0x60;
    Put16(ip + 4, static_cast<uint16_t>(l4h + S.Payload));
    ip[6] = S.Proto;
    ip[7] = 64;
    // The LAN host fd00::Src, the WAN host 2001:db8::Dst (a global address: the engine passes
    // flows to unique-local ones by).
    uint8_t lan[16] = {0xfd}, wan[16] = {0x20, 0x01, 0x0d, 0xb8};
    for (int i = 0; i < 4; i++) {
        lan[12 + i] = static_cast<uint8_t>(S.Src >> (24 - 8 * i));
        wan[12 + i] = static_cast<uint8_t>(S.Dst >> (24 - 8 * i));
    }
    memcpy(ip + 8, S.Inbound ? wan : lan, 16);
    memcpy(ip + 24, S.Inbound ? lan : wan, 16);
    return Finish(p, ip, 40, l4h, total, S, 0, 0);
}

class EngineFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        g_Fake = &fake;
        QN_EnginePlatformSetOps(&kOps);
        ASSERT_EQ(0, QN_BaseEngineInit());
        engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
        ASSERT_NE(nullptr, engine);
        // The datapath creates shaper 0 for its default WAN.
        ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr));
        live = LivePackets();
    }
    void TearDown() override
    {
        QN_BaseEngineDestroy(0);
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        EXPECT_EQ(live, LivePackets()) << "a packet was neither sent nor freed";
    }
    ORV_TRANSIT Transit(bool Inbound, uint8_t Priority = 0)
    {
        ORV_TRANSIT t{};
        t.InIfIndex = Inbound ? 1 : 257;
        t.OutIfIndex = Inbound ? 257 : 1;
        t.Priority = Priority;
        return t;
    }
    ORV_STATUS Rx(const Spec &S, uint8_t Priority = 0)
    {
        ORV_TRANSIT t = Transit(S.Inbound, Priority);
        const ORV_STATUS st = ORV_EFlowProcessOpaquePacket(engine, MakeV4(S), &t);
        ORV_ESchdProcess(engine); // what the scheduler queued leaves in the same step
        return st;
    }
    ORV_FLOW *FlowOf(const Spec &S)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = S.Src;
        k.DstIp.V4 = S.Dst;
        k.SrcPort = S.Sport;
        k.DstPort = S.Dport;
        k.Protocol = S.Proto;
        k.TunnelId = S.Tid;
        return ORV_EFlowFindFlowByKey(engine->FlowMgr, &k, FALSE);
    }
    Fake fake;
    ORV_OPAQUE_ENGINE *oe = nullptr;
    ORV_ENGINE *engine = nullptr;
    uint64_t live = 0;
};

TEST_F(EngineFlow, CreationParametersAndTunables)
{
    EXPECT_EQ(32768u, oe->Param.PacketPoolSize);
    EXPECT_EQ(511u, oe->Param.PacketPoolLowThreshold);
    EXPECT_EQ(1025u, oe->Param.PacketPoolHighThreshold);
    EXPECT_EQ(8192u, oe->Param.LttPacketPoolSize);
    EXPECT_EQ(2048u, oe->Param.MaxNumOfLTTv2Tunnels);
    EXPECT_EQ(0x1006u, oe->Flags);
    EXPECT_EQ(0x1006u, engine->Flags);
    EXPECT_EQ(0x583800u, static_cast<uint32_t>(ORV_ECfg.TcpFlags));
    EXPECT_EQ(0u, static_cast<uint32_t>(ORV_ECfg.PmtuTimeoutMS));
    EXPECT_EQ(64u, static_cast<uint32_t>(ORV_ECfg.SmBurstMS));
    EXPECT_EQ(4095u, engine->FlowMgr->FlowHashMask);
    EXPECT_EQ(32768u, engine->PacketBasePool.PoolSize);
    EXPECT_EQ(0u, oe->MsTick);
    EXPECT_EQ(oe, orvexEngineHashByID(0));
    // The LTT pool's marks scale with its size.
    EXPECT_EQ(127u, engine->PacketPool[1].PoolLowThreshold);
    EXPECT_EQ(256u, engine->PacketPool[1].PoolHighThreshold);
}

TEST_F(EngineFlow, AnEngineThatCannotBeRegisteredIsNotLeftRunning)
{
    // Id 0 is taken: a second engine 0 starts but finds no registry slot.
    ORV_OPAQUE_ENGINE *second = nullptr;
    EXPECT_EQ(nullptr, QN_BaseEngineCreate(0, 0, 2048, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, QN_BaseGetEngineNum());
    EXPECT_EQ(oe, orvexEngineHashByID(0));
    ORV_OPAQUE_ENGINE *high = nullptr;
    EXPECT_EQ(nullptr, QN_BaseEngineCreate(48, 0, 2048, &high));
    EXPECT_EQ(1, QN_BaseGetEngineNum());
}

TEST_F(EngineFlow, PmtuTimeoutOverride)
{
    struct Case {
        uint32_t Base, Want;
    } cases[] = {{0, 0}, {0xffffffffu, 600000}, {5000, 5000}};
    for (const Case &c : cases) {
        ORV_ECfg.PmtuTimeoutMS = 600000;
        QN_ENGINE_PARAMS p = QN_BaseEngineParams();
        p.PmtuTimeoutMS = c.Base;
        p.EngineId = 5;
        ORV_OPAQUE_ENGINE *o = QN_OpaqueEngineCreate(5, &p);
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(c.Want, static_cast<uint32_t>(ORV_ECfg.PmtuTimeoutMS)) << c.Base;
        // The path-MTU cache exists from start to stop only with a time-out: 4096 flow buckets
        // give it 128 per family.
        ASSERT_NE(nullptr, o->Engine);
        if (c.Want) {
            ASSERT_NE(nullptr, o->Engine->Pmtud) << c.Base;
            EXPECT_EQ(127u, static_cast<ORV_PMTUD *>(o->Engine->Pmtud)->HashMask);
        } else {
            EXPECT_EQ(nullptr, o->Engine->Pmtud) << c.Base;
        }
        QN_OpaqueEngineDestroy(o);
        QN_EnginePlatformSetClockEngine(oe);
    }
    ORV_ECfg.PmtuTimeoutMS = 0;
}

TEST_F(EngineFlow, ReceivePathOutcomes)
{
    Spec udp;
    udp.Proto = 17;
    udp.Payload = 10;
    struct Case {
        const char *Name;
        Spec S;
        ORV_STATUS Want;
        size_t WantSent;
        uint32_t ORV_ENGINE_STATISTICS::*Counter; // null: none checked
    };
    Spec synFin;
    synFin.TcpFlags = 0x03;
    Spec pshOnly;
    pshOnly.TcpFlags = 0x08;
    Spec ihlPastBuffer = udp;
    ihlPastBuffer.IhlOverride = 15;
    ihlPastBuffer.Payload = 0;
    Spec doffPastBuffer;
    doffPastBuffer.DoffOverride = 15;
    Spec doffBelow5;
    doffBelow5.DoffOverride = 4;
    Spec totalPastBuffer = udp;
    totalPastBuffer.TotalLenDelta = 1;
    Spec multicast = udp;
    multicast.Dst = 0xef010101; // 239.1.1.1
    Spec udpFrag = udp;
    udpFrag.FragWord = 0x2000;
    Spec tcpFrag;
    tcpFrag.FragWord = 0x0010;
    Spec tunnelIn = udp;
    tunnelIn.Inbound = true;
    tunnelIn.Tid = 0x1200;
    Spec plain = udp;
    Spec l2NoTunnel = udp;
    l2NoTunnel.L2Len = 14;
    Case cases[] = {
        {"SYN and FIN", synFin, ORV_STATUS_MALFORMED, 0, nullptr},
        {"PSH only", pshOnly, ORV_STATUS_MALFORMED, 0, nullptr},
        {"IPv4 header past buffer", ihlPastBuffer, ORV_STATUS_BUFTOOSMALL, 0, nullptr},
        {"IPv4 total length past buffer", totalPastBuffer, ORV_STATUS_BUFTOOSMALL, 0, nullptr},
        {"TCP offset past buffer", doffPastBuffer, ORV_STATUS_BUFTOOSMALL, 0, nullptr},
        {"TCP offset below 5", doffBelow5, ORV_STATUS_BUFTOOSMALL, 0, nullptr},
        {"multicast passes", multicast, ORV_STATUS_BYPASSED, 1, nullptr},
        {"UDP fragment held for reassembly", udpFrag, ORV_STATUS_FALSE, 0, nullptr},
        {"TCP fragment held for reassembly", tcpFrag, ORV_STATUS_FALSE, 0, nullptr},
        {"from a tunnel not established", tunnelIn, ORV_STATUS_NOTUNNEL, 1, nullptr},
        {"layer-2 frame without tunnel", l2NoTunnel, ORV_STATUS_NOTUNNEL, 0, nullptr},
        {"plain UDP", plain, ORV_STATUS_OK, 1, nullptr},
    };
    for (const Case &c : cases) {
        fake.Sent.clear();
        const ORV_ENGINE_STATISTICS before = engine->Statistics;
        EXPECT_EQ(c.Want, Rx(c.S)) << c.Name;
        EXPECT_EQ(c.WantSent, fake.Sent.size()) << c.Name;
        EXPECT_EQ(live + HeldReasBuffers(engine), LivePackets()) << c.Name;
        const ORV_ENGINE_STATISTICS &after = engine->Statistics;
        if (c.Want == ORV_STATUS_MALFORMED) {
            EXPECT_EQ(before.Tcp.BadPacketDiscards + 1, after.Tcp.BadPacketDiscards) << c.Name;
        }
        if (c.Want == ORV_STATUS_BUFTOOSMALL) {
            EXPECT_EQ(before.V4.MalformedDiscards + 1, after.V4.MalformedDiscards) << c.Name;
        }
        if (c.Want == ORV_STATUS_FALSE) {
            EXPECT_EQ(before.V4.RecvFragments + 1, after.V4.RecvFragments) << c.Name;
        }
        if (c.Want == ORV_STATUS_NOTUNNEL && c.S.Tid) {
            EXPECT_EQ(before.Ltt.NoTunnelDiscards + 1, after.Ltt.NoTunnelDiscards) << c.Name;
        }
    }
    // The unreachable sent back for the tunnel packet quotes its header and 8 bytes.
    fake.Sent.clear();
    Rx(tunnelIn);
    ASSERT_EQ(1u, fake.Sent.size());
    EXPECT_EQ(56u, fake.Sent[0].L3.size());
    EXPECT_EQ(1, fake.Sent[0].L3[9]);
    EXPECT_EQ(3, fake.Sent[0].L3[20]);
    EXPECT_EQ(0, fake.Sent[0].L3[21]);
}

// The unreachable for an IPv4 packet: back to its sender with TTL 127, its header and 8 bytes
// quoted, a code or, from 256 on, fragmentation needed with the next-hop MTU.
TEST_F(EngineFlow, Icmp4UnreachableQuotesTheOffenderAndCarriesItsCodeOrMtu)
{
    Spec udp;
    udp.Proto = 17;
    udp.Payload = 100;
    QN_OPAQUE_PACKET *p = MakeV4(udp);
    const uint8_t *off = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    struct Row {
        uint32_t CodeMtu;
        uint8_t Code;
        uint16_t Mtu;
    } rows[] = {{3, 3, 0}, {13, 13, 0}, {1400, 4, 1400}};
    for (const Row &r : rows) {
        fake.Sent.clear();
        ORV_ESendIcmp4Unreach(engine, p, nullptr, r.CodeMtu, 5);
        ASSERT_EQ(1u, fake.Sent.size()) << r.CodeMtu;
        const std::vector<uint8_t> &ip = fake.Sent[0].L3;
        ASSERT_EQ(56u, ip.size());
        EXPECT_EQ(56, Get16(&ip[2]));
        EXPECT_EQ(127, ip[8]);
        EXPECT_EQ(1, ip[9]);
        EXPECT_TRUE(std::equal(off + 16, off + 20, &ip[12])) << "from the offender's destination";
        EXPECT_TRUE(std::equal(off + 12, off + 16, &ip[16])) << "to its source";
        EXPECT_EQ(3, ip[20]);
        EXPECT_EQ(r.Code, ip[21]);
        EXPECT_EQ(r.Mtu, Get16(&ip[26]));
        EXPECT_TRUE(std::equal(off, off + 28, &ip[28])) << "header and 8 bytes quoted";
    }
    QN_OpaquePacketDestory(p);
}

// An aggregate starts with empty lists on no priority list; taken down, its entries leave the
// scheduler's priority lists they were on.
TEST_F(EngineFlow, AnAggregateTakenDownLeavesTheSchedulersPriorityLists)
{
    ORV_SCHD_AGGR a;
    ORV_ESchdInitSchdAggr(engine, &a);
    EXPECT_EQ(engine, a.Engine);
    for (int p = 0; p < 8; p++) {
        EXPECT_TRUE(ORV_ListIsEmpty(&a.Ack[p].TcpLinkList) && ORV_ListIsEmpty(&a.Ack[p].FlowList));
        EXPECT_TRUE(ORV_ListIsEmpty(&a.Transmit[p].TcpLinkList) && ORV_ListIsEmpty(&a.Transmit[p].FlowList));
        EXPECT_FALSE(ORV_ListIsNodeLinked(&a.Ack[p].AggrNode) || ORV_ListIsNodeLinked(&a.Transmit[p].AggrNode));
    }
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ASSERT_NE(nullptr, s);
    ORV_ListInsertTailNode(&s->Transmit[3].AggrList, &a.Transmit[3].AggrNode);
    ORV_ListInsertTailNode(&s->Ack[5].AggrList, &a.Ack[5].AggrNode);
    ORV_ESchdUninitSchdAggr(&a);
    EXPECT_TRUE(ORV_ListIsEmpty(&s->Transmit[3].AggrList));
    EXPECT_TRUE(ORV_ListIsEmpty(&s->Ack[5].AggrList));
    EXPECT_FALSE(ORV_ListIsNodeLinked(&a.Transmit[3].AggrNode));
}

// Fragments of one TCP segment go through the receive path: the first is held (counted as a
// reassembly discard), the last brings the whole segment, which is processed and sent as one.
TEST_F(EngineFlow, FragmentedSegmentIsReassembledBeforeFlowProcessing)
{
    struct Case {
        const char *Name;
        bool Reversed;
    } cases[] = {{"in order", false}, {"last first", true}};
    uint16_t id = 500;
    for (const Case &c : cases) {
        Spec whole;
        whole.Payload = 1200;
        whole.Ip4Id = id++;
        whole.Sport = static_cast<uint16_t>(41000 + id);
        QN_OPAQUE_PACKET *w = MakeV4(whole);
        uint8_t *wip = w->EnvPacket.Buf + w->EnvPacket.L3Offset;
        const uint32_t total = Get16(wip + 2);
        ORV_UtilIp4AlignedChecksums(wip, total, ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP);
        const std::vector<uint8_t> bytes(wip, wip + total);
        QN_OpaquePacketDestory(w);
        std::vector<QN_OPAQUE_PACKET *> frags;
        for (const auto &piece : {std::pair<uint32_t, uint32_t>{0, 600}, {600, total - 20}}) {
            const uint32_t len = 20 + piece.second - piece.first;
            QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(len + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
            QN_ENV_PACKET &n = p->EnvPacket;
            n.L2Offset = 50;
            n.L3Offset = 64;
            n.Data = n.Buf + 64;
            n.Tail = n.Data + len;
            n.DataLen = static_cast<uint16_t>(len);
            memcpy(n.Data, bytes.data(), 20);
            memcpy(n.Data + 20, bytes.data() + 20 + piece.first, len - 20);
            Put16(n.Data + 2, static_cast<uint16_t>(len));
            Put16(n.Data + 6, static_cast<uint16_t>(piece.first / 8 | (piece.first == 0 ? 0x2000 : 0)));
            ORV_UtilIp4AlignedChecksums(n.Data, 20, ORV_TRANSIT_FLAG_CHKSUM_IP);
            p->L2Len = static_cast<uint16_t>(len + 14);
            p->Flags = ORV_TRANSIT_FLAG_L2W;
            p->CtxType = 130;
            frags.push_back(p);
        }
        if (c.Reversed)
            std::swap(frags[0], frags[1]);
        fake.Sent.clear();
        const ORV_GEN_STATISTICS before = engine->Statistics.V4;
        ORV_TRANSIT t = Transit(false);
        EXPECT_EQ(ORV_STATUS_FALSE, ORV_EFlowProcessOpaquePacket(engine, frags[0], &t)) << c.Name;
        EXPECT_EQ(1u, HeldReasBuffers(engine)) << c.Name;
        t = Transit(false);
        EXPECT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, frags[1], &t)) << c.Name;
        ORV_ESchdProcess(engine);
        EXPECT_EQ(0u, HeldReasBuffers(engine)) << c.Name;
        const ORV_GEN_STATISTICS &after = engine->Statistics.V4;
        EXPECT_EQ(before.RecvFragments + 2, after.RecvFragments) << c.Name;
        EXPECT_EQ(before.ReasDiscards + 1, after.ReasDiscards) << c.Name;
        EXPECT_EQ(before.ReasPackets + 1, after.ReasPackets) << c.Name;
        ASSERT_EQ(1u, fake.Sent.size()) << c.Name;
        EXPECT_EQ(total, fake.Sent[0].L3.size()) << c.Name;
        EXPECT_EQ(0, Get16(fake.Sent[0].L3.data() + 6)) << c.Name;
        EXPECT_EQ(0, memcmp(fake.Sent[0].L3.data() + 20, bytes.data() + 20, total - 20)) << c.Name;
        EXPECT_NE(nullptr, FlowOf(whole)) << c.Name;
    }
}

TEST_F(EngineFlow, FlowLimitWithAndWithoutOverflowBypass)
{
    ORV_EngineSetMaxNumOfFlows(engine, 1);
    Spec a;
    a.Proto = 17;
    Spec b = a;
    b.Sport = 40001;
    EXPECT_EQ(ORV_STATUS_OK, Rx(a));
    struct Case {
        ORV_ENGINE_FLAGS Flags;
        size_t WantSent;
    } cases[] = {{0x1006, 0}, {0x1006 | ORV_ENGINE_FLAG_BYPASS_OVFL, 1}};
    for (const Case &c : cases) {
        engine->Flags = c.Flags;
        fake.Sent.clear();
        EXPECT_EQ(ORV_STATUS_OFFLIMIT, Rx(b)) << c.Flags;
        EXPECT_EQ(c.WantSent, fake.Sent.size()) << c.Flags;
    }
    EXPECT_EQ(1u, engine->Statistics.Udp.FlowNullDiscards);
}

TEST_F(EngineFlow, FlowKeyIsLanOrientedAndOutputGoesToTheFlowsSide)
{
    Spec out;
    out.Proto = 17;
    Spec in = out;
    in.Inbound = true;
    EXPECT_EQ(ORV_STATUS_OK, Rx(out, 3));
    EXPECT_EQ(ORV_STATUS_OK, Rx(in, 5));
    ASSERT_EQ(2u, fake.Sent.size());
    EXPECT_EQ(1u, fake.Sent[0].OutIfIndex);
    EXPECT_EQ(257u, fake.Sent[1].OutIfIndex);
    EXPECT_EQ(1u, engine->FlowMgr->FlowCnt);
    ORV_FLOW *f = FlowOf(out);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(3, f->Key.L2WPriority);
    EXPECT_EQ(5, f->Key.W2LPriority);
}

TEST_F(EngineFlow, ClassifierPrioritiesAndAcceleration)
{
    struct Case {
        const char *Name;
        Spec S;
        ORV_ENGINE_FLAGS Flags;
        uint8_t WantPriority;
        bool WantAccAllowed;
    };
    Spec dns;
    dns.Proto = 17;
    dns.Dport = 53;
    Spec dhcp = dns;
    dhcp.Sport = 68;
    dhcp.Dport = 67;
    Spec syn;
    syn.TcpFlags = 0x02;
    Spec synAck = syn;
    synAck.TcpFlags = 0x12;
    Spec ftp = syn;
    ftp.Dport = 21;
    Spec accWin = syn;
    accWin.Window = 63463;
    Spec wanAccWin = syn;
    wanAccWin.Inbound = true;
    wanAccWin.Window = 61155;
    Case cases[] = {
        {"DNS with flags", dns, 0x1006, 7, false},
        {"DNS without flags", dns, 0, 1, false},
        {"DHCP", dhcp, 0x1006, 7, false},
        {"plain SYN", syn, 0x1006, 0, true},
        {"SYN-ACK", synAck, 0x1006, 0, false},
        {"FTP", ftp, 0x1006, 0, false},
        {"accelerator window LAN side", accWin, 0x1006, 0, false},
        {"accelerator window WAN side", wanAccWin, 0x1006, 0, false},
        {"no flow control", syn, 0x2, 0, false},
    };
    for (const Case &c : cases) {
        engine->Flags = c.Flags;
        QN_OPAQUE_PACKET *p = MakeV4(c.S);
        p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + 20);
        ORV_FLOW f{};
        f.Engine = engine;
        f.Key.Protocol = c.S.Proto;
        f.Key.SrcPort = c.S.Sport;
        f.Key.DstPort = c.S.Dport;
        ORV_TRANSIT t{};
        t.Actions = ORV_FLOW_ACTION_ACC | ORV_FLOW_ACTION_COMP;
        EXPECT_TRUE(ORV_EClsfFlowCreate(&f, p, &t));
        EXPECT_EQ(c.WantPriority, f.Key.L2WPriority) << c.Name;
        EXPECT_EQ(c.WantPriority, f.Key.W2LPriority) << c.Name;
        if (c.WantPriority == 0) {
            EXPECT_EQ(c.WantAccAllowed, (f.Actions & ORV_FLOW_ACTION_ACC) != 0) << c.Name;
        }
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(EngineFlow, ClassifierFilters)
{
    ORV_CLSF_FILTER_CFG f[3] = {};
    f[0].Field = ORV_CLSF_FILTER_SRC_PORT;
    f[0].Port.Val1 = 1000;
    f[0].Port.Val2 = 2000;
    f[1].Field = ORV_CLSF_FILTER_SRC_PORT;
    f[1].Port.Val1 = 3000;
    f[1].Port.Val2 = 4000;
    f[2].Field = ORV_CLSF_FILTER_PROTO;
    f[2].Protocol.Val = 6;
    struct Case {
        uint16_t Port;
        uint8_t Proto;
        bool Want;
    } cases[] = {{3500, 6, true}, {1500, 6, true}, {2500, 6, false}, {3500, 17, false}};
    for (const Case &c : cases) {
        ORV_FLOW_KEY_I k{};
        k.SrcPort = c.Port;
        k.Protocol = c.Proto;
        EXPECT_EQ(c.Want, ORV_EClsfMatchFilters(f, 3, &k) != 0) << c.Port << "/" << int(c.Proto);
    }
    EXPECT_FALSE(ORV_EClsfMatchFilters(f, 0, nullptr));
}

TEST_F(EngineFlow, ClassifierConfigurationRefusedWholeAndBoundedByItsBuffer)
{
    auto profile = [](uint8_t Priority) {
        std::vector<uint8_t> v(sizeof(ORV_CLSF_PROFILE_CFG), 0);
        ORV_CLSF_PROFILE_CFG c{};
        c.ID = (1u << 29) | 1;
        c.Priority[0] = Priority;
        memcpy(v.data(), &c, sizeof(c));
        return v;
    };
    auto config = [](std::vector<std::vector<uint8_t>> Items, uint32_t ExtraClaim) {
        std::vector<uint8_t> v(4);
        for (auto &i : Items)
            v.insert(v.end(), i.begin(), i.end());
        const uint32_t len = static_cast<uint32_t>(v.size() - 4) + ExtraClaim;
        memcpy(v.data(), &len, 4);
        return v;
    };
    struct Case {
        const char *Name;
        std::vector<uint8_t> Buf;
        ORV_STATUS Want;
        bool WantProfile;
    } cases[] = {
        {"two good profiles", config({profile(1), profile(2)}, 0), ORV_STATUS_OK, true},
        {"second has priority 8", config({profile(1), profile(8)}, 0), ORV_STATUS_INVALIDARG, false},
        {"length claims past the buffer", config({profile(1)}, 64), ORV_STATUS_INVALIDARG, false},
        {"short item", config({std::vector<uint8_t>{1, 0, 0, 0x20, 0, 0}}, 0), ORV_STATUS_INVALIDARG, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.Want, ORV_ClsfSetConfig(engine, c.Buf.data(), static_cast<uint32_t>(c.Buf.size()))) << c.Name;
        if (c.Want == ORV_STATUS_OK) {
            EXPECT_EQ(c.WantProfile, engine->Clsf.Profiles != nullptr) << c.Name;
        } else if (c.Buf.size() > 64) { // refused after parsing began: nothing is kept
            EXPECT_EQ(nullptr, engine->Clsf.Profiles) << c.Name;
        }
    }
}

TEST_F(EngineFlow, MssClampOfSyns)
{
    struct Case {
        const char *Name;
        std::vector<uint8_t> Options;
        uint16_t WantMss; // 0: no MSS option to read
    } cases[] = {
        {"larger clamped", {2, 4, 0x05, 0xdc}, 1460},       {"smaller kept", {2, 4, 0x05, 0x00}, 1280},
        {"after no-ops", {1, 1, 2, 4, 0x23, 0x28}, 1460},   {"bad MSS length stops", {2, 3, 0x23, 0x28}, 0},
        {"option past the header stops", {8, 40, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        fake.Sent.clear();
        Spec s;
        s.TcpFlags = 0x02;
        s.TcpOptions = c.Options;
        while (s.TcpOptions.size() % 4)
            s.TcpOptions.push_back(0);
        s.Sport = static_cast<uint16_t>(41000 + fake.Sent.size() + (&c - cases));
        EXPECT_EQ(ORV_STATUS_OK, Rx(s)) << c.Name;
        ASSERT_EQ(1u, fake.Sent.size()) << c.Name;
        const std::vector<uint8_t> &ip = fake.Sent[0].L3;
        if (c.WantMss) {
            const size_t at = 40 + (c.Options[0] == 1 ? 4 : 2);
            EXPECT_EQ(c.WantMss, Get16(&ip[at])) << c.Name;
        } else {
            EXPECT_EQ(0, memcmp(&ip[40], c.Options.data(), c.Options.size())) << c.Name;
        }
    }
}

TEST_F(EngineFlow, TcpLongevityAndCalendar)
{
    Spec syn;
    syn.TcpFlags = 0x02;
    Spec synAck = syn;
    synAck.Inbound = true;
    synAck.TcpFlags = 0x12;
    EXPECT_EQ(ORV_STATUS_OK, Rx(syn));
    ORV_FLOW *f = FlowOf(syn);
    ASSERT_NE(nullptr, f);
    EXPECT_FALSE(f->Flags & ORV_FLOW_FLAG_LONGEVITY);
    EXPECT_EQ(ORV_STATUS_OK, Rx(synAck));
    EXPECT_TRUE(f->Flags & ORV_FLOW_FLAG_LONGEVITY);
    EXPECT_EQ(1u, engine->Statistics.V4.NumOfActFlows);
    Spec fin = syn;
    fin.TcpFlags = 0x11;
    Spec finIn = synAck;
    finIn.TcpFlags = 0x11;
    Rx(fin);
    Rx(finIn);
    EXPECT_FALSE(f->Flags & ORV_FLOW_FLAG_LONGEVITY);
    EXPECT_EQ(0u, engine->Statistics.V4.NumOfActFlows);
    // Short-lived: 150 bins of 200 ms later it is gone, not one bin before.
    for (int i = 0; i < 149; i++) {
        fake.Ms += 200;
        ORV_EngineProcessEvents(engine, nullptr, nullptr);
    }
    EXPECT_NE(nullptr, FlowOf(syn));
    fake.Ms += 200;
    ORV_EngineProcessEvents(engine, nullptr, nullptr);
    EXPECT_EQ(nullptr, FlowOf(syn));
    EXPECT_EQ(0u, engine->FlowMgr->FlowCnt);
}

TEST_F(EngineFlow, ShortLivedFlowsEndOnTimeAcrossTheWrapOfTheMillisecondClock)
{
    // The engine's millisecond clock is 32 bits: it wraps after 24.8 days and its times are
    // compared through their difference, which must wrap with it.
    fake.Ms += 0x80000000ull - 1000 - static_cast<uint32_t>(engine->CurTime);
    ORV_EngineProcessEvents(engine, nullptr, nullptr);
    Spec syn;
    syn.TcpFlags = 0x02;
    Spec synAck = syn;
    synAck.Inbound = true;
    synAck.TcpFlags = 0x12;
    Spec fin = syn;
    fin.TcpFlags = 0x11;
    Spec finIn = synAck;
    finIn.TcpFlags = 0x11;
    for (const Spec *s : {&syn, &synAck, &fin, &finIn})
        Rx(*s);
    ASSERT_NE(nullptr, FlowOf(syn));
    for (int i = 0; i < 149; i++) {
        fake.Ms += 200;
        ORV_EngineProcessEvents(engine, nullptr, nullptr);
    }
    EXPECT_LT(engine->CurTime, 0) << "the clock has wrapped";
    EXPECT_NE(nullptr, FlowOf(syn));
    fake.Ms += 200;
    ORV_EngineProcessEvents(engine, nullptr, nullptr);
    EXPECT_EQ(nullptr, FlowOf(syn));
}

TEST_F(EngineFlow, CalendarAdvancesOneBinPerCallAndSurvivesAClockSteppedBack)
{
    Spec udp;
    udp.Proto = 17;
    ASSERT_EQ(ORV_STATUS_OK, Rx(udp)); // a flow the calendar keeps
    const uint16_t bin = engine->FlowMgr->CurCalendar;
    fake.Ms += 2000;
    ORV_EngineProcessEvents(engine, nullptr, nullptr);
    EXPECT_EQ(bin + 1, engine->FlowMgr->CurCalendar);
    // The wall clock stepped back 10 s: engine time stands still instead of running backwards.
    const int32_t before = engine->CurTime;
    fake.Ms -= 10000;
    ORV_EngineProcessEvents(engine, nullptr, nullptr);
    EXPECT_GE(engine->CurTime - before, 0);
    fake.Ms += 200;
    ORV_EngineProcessEvents(engine, nullptr, nullptr);
    EXPECT_GE(engine->CurTime - before, 0);
}

TEST_F(EngineFlow, EventStepAnswersAtLeastOneMillisecond)
{
    // With nothing on the flow calendar the engine has no event of its own: the caller's cap
    // (one second) decides, and the calendar stands still.
    const uint16_t bin = engine->FlowMgr->CurCalendar;
    for (int i = 0; i < 5; i++) {
        EXPECT_GE(ORV_EngineProcessEvents(engine, nullptr, nullptr), 1000);
        fake.Ms += 237;
    }
    EXPECT_EQ(bin, engine->FlowMgr->CurCalendar);
    // A flow puts the calendar's 200 ms tick back, counted from then.
    Spec udp;
    udp.Proto = 17;
    ASSERT_EQ(ORV_STATUS_OK, Rx(udp));
    for (int i = 0; i < 5; i++) {
        const int32_t t = ORV_EngineProcessEvents(engine, nullptr, nullptr);
        EXPECT_GE(t, 1);
        EXPECT_LE(t, 200);
        fake.Ms += 37;
    }
    EXPECT_EQ(bin + 1, engine->FlowMgr->CurCalendar);
    // Flags outside the flow path send a packet untouched, making no flow.
    fake.Sent.clear();
    engine->Flags = 0x2;
    Spec s;
    s.Proto = 17;
    ORV_TRANSIT t = Transit(false);
    t.OutIfIndex = 9;
    EXPECT_GE(ORV_EngineProcessEvents(engine, MakeV4(s), &t), 1);
    ASSERT_EQ(1u, fake.Sent.size());
    EXPECT_EQ(9u, fake.Sent[0].OutIfIndex);
    EXPECT_EQ(1u, engine->FlowMgr->FlowCnt);
}

TEST_F(EngineFlow, ZeroWindowThrottleOfPlainTcpAndItsEnd)
{
    Spec syn;
    syn.TcpFlags = 0x02;
    Rx(syn);
    Spec data;
    data.Payload = 100;
    data.TcpFlags = 0x18;
    data.Window = 5000;
    data.Inbound = true;
    // The LAN side's rate limit throttles: data toward the LAN carries window 0.
    ORV_TRANSIT t = Transit(true);
    t.Actions = ORV_FLOW_ACTION_LAN_THROTTLE;
    t.LanRateLimitId = 9;
    fake.Sent.clear();
    EXPECT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(data), &t));
    ASSERT_EQ(1u, fake.Sent.size());
    EXPECT_EQ(0, Get16(&fake.Sent[0].L3[34]));
    // The throttle ends: one pure ACK toward the LAN restores the window, identification + 1.
    fake.Sent.clear();
    t.Actions = 0;
    EXPECT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(data), &t));
    ASSERT_EQ(2u, fake.Sent.size());
    const std::vector<uint8_t> &ack = fake.Sent[0].L3;
    ASSERT_EQ(40u, ack.size());
    EXPECT_EQ(257u, fake.Sent[0].OutIfIndex);
    EXPECT_EQ(0x10, ack[33]);
    EXPECT_EQ(5000, Get16(&ack[34]));
    EXPECT_EQ(2, Get16(&ack[4]));
    EXPECT_EQ(5000, Get16(&fake.Sent[1].L3[34]));
}

// A held direction's window is set to 0 on its way. A complete checksum follows the change; a
// partial one (the host's own packets, or a peer's over a link that keeps offloaded sums) holds
// the pseudo-header sum, which the kernel completes over the window as it then stands: adjusted
// too, it came out wrong by the old window. Every packet must reach its receiver with right sums.
TEST_F(EngineFlow, ZeroWindowLeavesEveryChecksumRightWhetherPartialOrComplete)
{
    struct Case {
        const char *Name;
        bool Inbound;
        uint32_t Payload;
        bool Held;
    } cases[] = {
        {"data toward the LAN, held", true, 100, true},  {"data toward the LAN", true, 100, false},
        {"ACK toward the LAN, held", true, 0, true},     {"ACK toward the LAN", true, 0, false},
        {"data toward the WAN, held", false, 100, true}, {"data toward the WAN", false, 100, false},
        {"ACK toward the WAN, held", false, 0, true},    {"ACK toward the WAN", false, 0, false},
    };
    uint16_t port = 42000;
    for (const Case &c : cases) {
        for (const auto &form : {std::make_pair(Sums::Complete, false), std::make_pair(Sums::Partial, false),
                                 std::make_pair(Sums::Complete, true), std::make_pair(Sums::Partial, true)}) {
            const Sums sum = form.first;
            const bool v6 = form.second;
            const std::string name = std::string(c.Name) + (sum == Sums::Partial ? ", partial sum" : ", complete sum") +
                                     (v6 ? ", IPv6" : "");
            Spec syn;
            syn.V6 = v6;
            syn.TcpFlags = 0x02;
            syn.Sport = port++;
            ASSERT_EQ(ORV_STATUS_OK, Rx(syn)) << name;
            Spec seg = syn;
            seg.TcpFlags = c.Payload ? 0x18 : 0x10;
            seg.Payload = c.Payload;
            seg.Window = 0x1f3a;
            seg.Seq = 1;
            seg.Inbound = c.Inbound;
            seg.Sum = sum;
            ORV_TRANSIT t = Transit(c.Inbound);
            if (c.Held) {
                // A held download closes the desktop's window toward the WAN, a held upload the
                // server's toward the LAN.
                t.Actions = c.Inbound ? ORV_FLOW_ACTION_LAN_THROTTLE : ORV_FLOW_ACTION_WAN_THROTTLE;
                (c.Inbound ? t.LanRateLimitId : t.WanRateLimitId) = 9;
            }
            fake.Sent.clear();
            ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(seg), &t)) << name;
            ORV_ESchdProcess(engine);
            ASSERT_EQ(1u, fake.Sent.size()) << name;
            const SentPacket &out = fake.Sent[0];
            EXPECT_EQ(c.Held ? 0 : 0x1f3a, Get16(&out.Wire[(v6 ? 40 : 20) + 14])) << name;
            EXPECT_EQ(sum == Sums::Partial, out.Partial) << name << ": the sum stays left to the kernel";
            EXPECT_TRUE(ArrivesValid(out)) << name;
            // The next packet of the flow goes unheld (and the throttle's end sends its ACK).
            Spec next = seg;
            next.Seq = 1 + c.Payload;
            ORV_TRANSIT free = Transit(c.Inbound);
            fake.Sent.clear();
            ORV_EFlowProcessOpaquePacket(engine, MakeV4(next), &free);
            ORV_ESchdProcess(engine);
            for (const SentPacket &p : fake.Sent)
                EXPECT_TRUE(ArrivesValid(p)) << name << ": after the throttle";
        }
    }
}

// Other rewrites of the default operations on packets whose sums are complete or partial: the MSS
// of a SYN (computed in full by the platform, which then leaves nothing partial for the kernel to
// complete again), the sequence number a SYN-less segment is put back to (the scheduler), and the
// acknowledgement number and FIN bit that data gives to a queued ACK while the inbound bucket is
// in debt.
TEST_F(EngineFlow, RewritesOfPlainFlowsLeaveEveryChecksumRightWhetherPartialOrComplete)
{
    for (Sums sum : {Sums::Complete, Sums::Partial}) {
        SCOPED_TRACE(sum == Sums::Partial ? "partial sums" : "complete sums");
        // MSS clamp, both ways.
        for (bool inbound : {false, true}) {
            Spec syn;
            syn.TcpFlags = inbound ? 0x12 : 0x02;
            syn.Inbound = inbound;
            syn.Sport = inbound ? 43001 : 43000;
            syn.TcpOptions = {2, 4, 0x05, 0xdc};
            syn.Sum = sum;
            if (inbound) {
                Spec first = syn;
                first.Inbound = false;
                first.TcpFlags = 0x02;
                first.Sum = Sums::None;
                first.TcpOptions.clear();
                Rx(first);
            }
            fake.Sent.clear();
            ASSERT_EQ(ORV_STATUS_OK, Rx(syn));
            ASSERT_EQ(1u, fake.Sent.size());
            EXPECT_EQ(1460, Get16(&fake.Sent[0].Wire[42])) << "clamped";
            EXPECT_FALSE(fake.Sent[0].Partial) << "computed in full";
            EXPECT_TRUE(ArrivesValid(fake.Sent[0])) << (inbound ? "SYN-ACK" : "SYN");
        }
    }
    // The scheduler's rewrites: an ACK waits behind an inbound bucket in debt, data takes over
    // its number and FIN.
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 100);
    engine->Flags |= ORV_ENGINE_FLAG_SHAPER;
    uint16_t port = 43100;
    for (Sums sum : {Sums::Complete, Sums::Partial}) {
        SCOPED_TRACE(sum == Sums::Partial ? "partial sums" : "complete sums");
        Spec syn;
        syn.TcpFlags = 0x02;
        syn.Seq = 1000;
        syn.Sport = port++;
        ASSERT_EQ(ORV_STATUS_OK, Rx(syn));
        Spec synAck = syn;
        synAck.Inbound = true;
        synAck.TcpFlags = 0x12;
        synAck.Seq = 5000;
        synAck.Ack = 1001;
        Rx(synAck);
        Spec data = synAck;
        data.TcpFlags = 0x18;
        data.Seq = 5001;
        data.Payload = 100;
        Rx(data);
        fake.Us += 1000;
        ORV_ESchdProcess(engine);
        fake.Sent.clear();
        for (int i = 0; i < 8; i++) {
            s->Shaper.In[i].TokenBytes = -100000;
            s->Shaper.Out[i].TokenBytes = 0x3fffffff;
        }
        Spec ack = syn;
        ack.TcpFlags = 0x10;
        ack.Seq = 1001;
        ack.Ack = 5051;
        ack.Sum = sum;
        ORV_TRANSIT t = Transit(false);
        ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(ack), &t));
        Spec mine = ack;
        mine.TcpFlags = 0x11; // the desktop's last data: ACK and FIN
        mine.Ack = 5101;
        mine.Payload = 40;
        ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(mine), &t));
        fake.Us += 1000;
        ORV_ESchdProcess(engine);
        ASSERT_EQ(1u, fake.Sent.size()) << "the data leaves, the ACK waits";
        EXPECT_EQ(0x10, fake.Sent[0].Wire[33]) << "the FIN moved to the waiting ACK";
        EXPECT_TRUE(ArrivesValid(fake.Sent[0])) << "data with the old acknowledgement";
        for (int i = 0; i < 8; i++)
            s->Shaper.In[i].TokenBytes = 0x3fffffff;
        fake.Sent.clear();
        fake.Us += 1000;
        ORV_ESchdProcess(engine);
        ASSERT_EQ(1u, fake.Sent.size());
        EXPECT_EQ(5101u, Get32(&fake.Sent[0].Wire[28]));
        EXPECT_EQ(0x11, fake.Sent[0].Wire[33]);
        EXPECT_TRUE(ArrivesValid(fake.Sent[0])) << "the ACK with the new number and the FIN";
    }
    engine->Flags &= ~ORV_ENGINE_FLAG_SHAPER;
}

// With version 1 tunnels on, a datagram from a peer host takes the local port the NAT map gives
// the peer's port: the new port is no pseudo-header word, so a partial sum is left for its
// completion, a complete one follows it, and a datagram sent without a checksum keeps none.
TEST_F(EngineFlow, UdpNatPortOfVersionOneTunnelsKeepsTheChecksumRightWhetherPartialOrComplete)
{
    const uint32_t saved = ORV_ECfg.TcpFlags;
    ORV_ECfg.TcpFlags = (saved | ORV_ETCP_FLAG_LTT_V1) & ~ORV_ETCP_FLAG_LTT_CLIENT;
    Spec d;
    d.Proto = 17;
    d.Inbound = true;
    d.Sport = 4000; // the LAN host's port
    d.Dport = 6000; // the peer's
    d.Payload = 10;
    // Another tunnel's peer holds 6000 already: this peer's 6000 becomes 6001.
    const ORV_LTT_NATD other = {18001, 18001, 6000};
    ASSERT_EQ(6000, ORV_ELttNatForward(ORV_ELttMgrOf(engine)->NatMap, 0, d.Src, d.Dst, &other));
    for (Sums sum : {Sums::Complete, Sums::Partial, Sums::None}) {
        SCOPED_TRACE(sum == Sums::Partial ? "partial sum" : sum == Sums::Complete ? "complete sum" : "no sum");
        d.Sum = sum;
        fake.Sent.clear();
        ASSERT_EQ(ORV_STATUS_OK, Rx(d));
        ASSERT_EQ(1u, fake.Sent.size());
        const SentPacket &out = fake.Sent[0];
        EXPECT_EQ(6001, Get16(&out.Wire[20]));
        if (sum == Sums::None) {
            EXPECT_EQ(0, Get16(&out.Wire[26])) << "no checksum";
        } else {
            EXPECT_EQ(sum == Sums::Partial, out.Partial);
            EXPECT_TRUE(ArrivesValid(out));
        }
    }
    ORV_ECfg.TcpFlags = saved;
}

// A WAN host's segments of a plain flow pay their headers (link, IP and TCP) into the inbound
// buckets of their priority and the shared range as they arrive: the ACKs that let them come
// count only their data.
TEST_F(EngineFlow, InboundSegmentsOfPlainFlowsPayTheirHeaders)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 1000);
    const ORV_PRIORITY_BW limits[] = {{7, 100, 100}, {3, 300, 300}};
    ORV_ESchdSetBandwidthLimits(s, limits, 2, 0); // buckets: 0 priority 7, 1 priorities 3-6, 2 total
    ORV_SHAPER &sh = s->Shaper;
    ASSERT_EQ(3, sh.BucketCnt);
    struct Case {
        const char *Name;
        bool Inbound;
        uint8_t Priority;
        std::vector<uint8_t> Options;
        int32_t Start; // every bucket's tokens before
        int32_t Taken[3];
    } cases[] = {
        {"priority 7: own bucket and the total", true, 7, {}, 1000, {54, 0, 54}},
        {"priority 4", true, 4, {}, 1000, {0, 54, 54}},
        {"priority 0: the total", true, 0, {}, 1000, {0, 0, 54}},
        {"TCP options count", true, 7, {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0}, 1000, {66, 0, 66}},
        {"a bucket in debt pays on", true, 7, {}, -5000, {54, 0, 54}},
        {"a debt at its floor is not wrapped", true, 7, {}, INT32_MIN + 10, {0, 0, 0}},
        {"the desktop's segments pay nothing here", false, 7, {}, 1000, {0, 0, 0}},
    };
    uint16_t port = 44000;
    for (const Case &c : cases) {
        Spec syn;
        syn.TcpFlags = 0x02;
        syn.Sport = port++;
        ASSERT_EQ(ORV_STATUS_OK, Rx(syn, c.Priority)) << c.Name;
        Spec seg = syn;
        seg.TcpFlags = 0x18;
        seg.Payload = 100;
        seg.Inbound = c.Inbound;
        seg.TcpOptions = c.Options;
        for (int i = 0; i < 3; i++)
            sh.In[i].TokenBytes = c.Start;
        ORV_TRANSIT t = Transit(c.Inbound, c.Priority);
        ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(seg), &t)) << c.Name;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.Start - c.Taken[i], sh.In[i].TokenBytes) << c.Name << ", bucket " << i;
        for (int i = 0; i < 3; i++)
            sh.In[i].TokenBytes = 0x3fffffff;
        ORV_ESchdProcess(engine);
    }
}

// A tunnel flow's acknowledgement that comes out of its tunnel passed no rate limiter: while its
// window toward the WAN is held, it first asks the platform whether the limits still hold both
// directions. Segments with data, segments from elsewhere and flows without a tunnel do not ask.
TEST_F(EngineFlow, AckOutOfATunnelRefreshesTheThrottleFromThePlatform)
{
    struct Case {
        const char *Name;
        uint32_t Tid;
        uint16_t OpFlags;
        uint32_t Payload;
        uint32_t PlatformW2L; // the platform's answer for the WAN-to-LAN direction
        bool WindowHeld;
    } cases[] = {
        {"no longer throttled: the window stays open", 0x1200, 0x800, 0, 0xffffffffu, false},
        {"one byte asks too", 0x1200, 0x800, 1, 0xffffffffu, false},
        {"still throttled", 0x1200, 0x800, 0, 7, true},
        {"data does not ask", 0x1200, 0x800, 2, 0xffffffffu, true},
        {"not out of a tunnel", 0x1200, 0, 0, 0xffffffffu, true},
        {"no tunnel", 0, 0x800, 0, 0xffffffffu, true},
    };
    uint16_t port = 45000;
    for (const Case &c : cases) {
        fake.W2LThrottle = 0xffffffffu;
        Spec first;
        first.Tid = c.Tid;
        first.Sport = port++;
        first.TcpFlags = 0x10;
        ORV_TRANSIT held = Transit(false);
        held.Actions = ORV_FLOW_ACTION_WAN_THROTTLE;
        held.WanRateLimitId = 9;
        Rx(first);
        ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(first), &held)) << c.Name;
        ORV_ESchdProcess(engine);
        ORV_FLOW *f = FlowOf(first);
        ASSERT_NE(nullptr, f) << c.Name;
        auto *x = static_cast<ORV_FLOW_TCP_EXT_NA *>(f->Ext);
        ASSERT_TRUE(x->Base.W2L.IsThrottle) << c.Name;
        fake.W2LThrottle = c.PlatformW2L;
        Spec seg = first;
        seg.OpFlags = c.OpFlags;
        seg.Payload = c.Payload;
        seg.Seq = 1;
        fake.Sent.clear();
        // The limiter still holds the direction as far as the datapath's transit says; what came
        // out of a tunnel carries no such word.
        ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(seg), &held)) << c.Name;
        ORV_ESchdProcess(engine);
        ASSERT_FALSE(fake.Sent.empty()) << c.Name;
        EXPECT_EQ(c.WindowHeld ? 0 : 1000, Get16(&fake.Sent.back().Wire[34])) << c.Name;
        EXPECT_EQ(c.WindowHeld, x->Base.W2L.IsThrottle != 0) << c.Name;
        if (c.PlatformW2L != 0xffffffffu && c.WindowHeld) {
            EXPECT_EQ(c.PlatformW2L, x->Base.W2L.RateLimitId) << c.Name;
        }
    }
    fake.W2LThrottle = 0xffffffffu;
}

TEST_F(EngineFlow, PacketPoolMarksAndBaseAdmission)
{
    ORV_PACKET_POOL &pool = engine->PacketPool[0];
    std::vector<ORV_PACKET *> taken;
    while (pool.NumAvailable > pool.PoolLowThreshold + 1)
        taken.push_back(_ORV_EAllocPacket(engine, 0));
    EXPECT_FALSE(pool.IsPoolLow);
    taken.push_back(_ORV_EAllocPacket(engine, 0));
    EXPECT_TRUE(pool.IsPoolLow);
    while (pool.NumAvailable + 1 < pool.PoolHighThreshold) {
        _ORV_EFreePacket(engine, taken.back());
        taken.pop_back();
        EXPECT_TRUE(pool.IsPoolLow);
    }
    _ORV_EFreePacket(engine, taken.back());
    taken.pop_back();
    EXPECT_FALSE(pool.IsPoolLow);
    for (ORV_PACKET *p : taken)
        _ORV_EFreePacket(engine, p);

    // Packet-base admission: priority 7 while any entry is free, plain UDP keeps P/8 back, a
    // pure TCP ACK P/16.
    ORV_PACKET_BASE_POOL &bp = engine->PacketBasePool;
    const uint32_t P = bp.PoolSize;
    std::vector<ORV_PACKET_BASE *> held;
    while (bp.NumAvailable > P / 8)
        held.push_back(ORV_EAcquireRawPacketBase(engine));
    ORV_FLOW f{};
    f.Engine = engine;
    Spec udp;
    udp.Proto = 17;
    Spec ack;
    struct Case {
        const char *Name;
        uint8_t Proto;
        uint8_t Priority;
        const Spec *S;
        bool Want;
    } cases[] = {
        {"UDP at P/8", 17, 0, &udp, false},
        {"ACK at P/8", 6, 0, &ack, true},
        {"priority 7", 17, 7, &udp, true},
    };
    for (const Case &c : cases) {
        f.Key.Protocol = c.Proto;
        f.Key.L2WPriority = c.Priority;
        QN_OPAQUE_PACKET *p = MakeV4(*c.S);
        p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + 20);
        ORV_PACKET_BASE *b = ORV_EOpaquePacketToPacketBase(_ORV_DFlowFromFlow(&f, 0), p, nullptr);
        EXPECT_EQ(c.Want, b != nullptr) << c.Name;
        if (b)
            ORV_EReleasePacketBase(b, nullptr);
    }
    for (ORV_PACKET_BASE *b : held)
        ORV_EReleaseRawPacketBase(b);
    EXPECT_EQ(P, bp.NumAvailable);
}

TEST_F(EngineFlow, HashMaskAndEnumeratorLimit)
{
    struct Case {
        uint32_t Size, Mask;
    } cases[] = {{4096, 4095}, {5000, 4095}, {1, 1}, {0, 1}, {3, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(c.Mask, ORV_ESizeToMask(c.Size)) << c.Size;
    ORV_FLOW_ENUM *e[5];
    for (int i = 0; i < 4; i++)
        EXPECT_NE(nullptr, e[i] = ORV_EngineCreateFlowEnum(engine, ORV_FLOW_TYPE_TCP_ACC));
    EXPECT_EQ(nullptr, e[4] = ORV_EngineCreateFlowEnum(engine, ORV_FLOW_TYPE_TCP_ACC));
    EXPECT_EQ(nullptr, ORV_EngineCreateFlowEnum(engine, 1));
    ORV_EngineDestroyFlowEnum(engine, e[0]);
    EXPECT_NE(nullptr, e[0] = ORV_EngineCreateFlowEnum(engine, ORV_FLOW_TYPE_TCP_ACC));
    // The rest are destroyed with the engine.
}

TEST_F(EngineFlow, FlowContextsOfAnyTypeAreTypeAndSizeOnly)
{
    for (uint8_t type : {0, 1, 7, 130, 131, 134, 200, 255}) {
        ORV_OPAQUE_FCTX ctx{};
        _ORV_LinuxFlowCtxInit(&ctx, type);
        EXPECT_EQ(type, ctx.CtxType);
        EXPECT_EQ(2, ctx.CtxSize);
        ORV_OPAQUE_FCTX copy{};
        _ORV_LinuxFlowCtxCopy(&copy, &ctx);
        EXPECT_EQ(type, copy.CtxType);
    }
}

TEST_F(EngineFlow, ShaperSettingsChecksAndTables)
{
    ORV_PRIORITY_BW two[2] = {{1, 10, 11}, {3, 30, 31}};
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineSetBandwidthLimits(engine, 0, two, 2, 7));
    const ORV_SHAPER &sh = ORV_ESchdGetScheduler(engine, 0)->Shaper;
    const ORV_SHAPER_CFG &cfg = sh.Cfg;
    for (uint32_t p = 1; p < 8; p++)
        EXPECT_EQ(p == 1 ? 10u : p == 3 ? 30u : 0u, cfg.InBpms[p]) << p;
    EXPECT_EQ(3u, sh.BucketCnt) << "priorities 3 and 1 beside the total";
    ORV_PRIORITY_BW withZero[1] = {{0, 5, 5}};
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineSetBandwidthLimits(engine, 0, withZero, 1, 0));
    EXPECT_EQ(5u, cfg.InBpms[0]);
    EXPECT_EQ(1u, sh.BucketCnt);
    struct Case {
        const char *Name;
        ORV_STATUS Got, Want;
    };
    ORV_PRIORITY_BW bad7[1] = {{7, 1, 1}}, bad8[1] = {{8, 1, 1}}, nine[9] = {};
    ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 3, nullptr, nullptr, nullptr));
    const Case cases[] = {
        {"limits, shared priority 8", ORV_EngineSetBandwidthLimits(engine, 0, two, 2, 8), ORV_STATUS_INVALIDARG},
        {"limits, priority 8", ORV_EngineSetBandwidthLimits(engine, 0, bad8, 1, 0), ORV_STATUS_INVALIDARG},
        {"guarantees, priority 7", ORV_EngineSetBandwidthGuarantees(engine, 0, bad7, 1), ORV_STATUS_INVALIDARG},
        {"guarantees, 9 entries", ORV_EngineSetBandwidthGuarantees(engine, 0, nine, 9), ORV_STATUS_INVALIDARG},
        {"guarantees, none", ORV_EngineSetBandwidthGuarantees(engine, 0, nullptr, 0), ORV_STATUS_OK},
        {"bandwidth", ORV_EngineSetWanIfBandwidth(engine, 3, ORV_INBOUND | ORV_OUTBOUND, 1250), ORV_STATUS_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Want, c.Got) << c.Name;
    uint32_t bpms = 0;
    EXPECT_EQ(ORV_STATUS_OK, ORV_EngineGetWanIfBandwidth(engine, 3, ORV_INBOUND, &bpms));
    EXPECT_EQ(1250u, bpms);
    ORV_TOKEN_BUCKET b = {100, 301, 0, 0};
    EXPECT_EQ(-50, ORV_ShaperLimitTokens(&b));
}

TEST_F(EngineFlow, PoolInfoRadRatesAndDscp)
{
    ORV_ENGINE_MPOOL_INFO info[5];
    ORV_ENGINE_MPOOL_PARAMS params = {2, 16384, 1024, 2048};
    EXPECT_EQ(ORV_STATUS_BUFTOOSMALL, ORV_EngineQueryPoolInfo(info, 4, &params));
    ASSERT_EQ(ORV_STATUS_OK, ORV_EngineQueryPoolInfo(info, 5, &params));
    EXPECT_EQ(256u, info[0].EntrySize);
    EXPECT_EQ(32768u, info[0].EntryCnt);
    EXPECT_EQ(122u, info[1].EntrySize);
    EXPECT_EQ(1410u, info[2].EntrySize);
    EXPECT_EQ(2048u, info[2].EntryCnt);
    EXPECT_EQ(20480u, info[4].EntrySize);

    ORV_EngineSetRadAdaptedBandwidth(engine, ORV_INBOUND, 700);
    EXPECT_EQ(700u, ORV_EngineGetRadAdaptedBandwidth(engine, ORV_INBOUND));
    EXPECT_EQ(0u, ORV_EngineGetRadAdaptedBandwidth(engine, ORV_OUTBOUND));
    ORV_EngineResetRad(engine, TRUE); // without automatic shaping nothing changes
    EXPECT_EQ(700u, ORV_EngineGetRadAdaptedBandwidth(engine, ORV_INBOUND));
    engine->Flags |= ORV_ENGINE_FLAG_SHAPER_AUTO;
    ORV_EngineResetRad(engine, TRUE);
    // The start rate is stored as 112 x 1024; rates read back are divided by 8192.
    EXPECT_EQ(14u, ORV_EngineGetRadAdaptedBandwidth(engine, ORV_OUTBOUND));
    engine->Flags = 0x1006;

    Spec s;
    s.Proto = 17;
    QN_OPAQUE_PACKET *p = MakeV4(s);
    uint8_t *ip = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    ip[1] = 0x01; // ECN bits kept
    ORV_UtilIp4AlignedChecksums(ip, 28, ORV_TRANSIT_FLAG_CHKSUM_IP);
    ORV_FLOW f{};
    f.Key.Dscp = 46;
    ORV_EMarkPacketDscp(&f, p);
    EXPECT_EQ((46 << 2) | 1, ip[1]);
    EXPECT_TRUE(ORV_UtilIp4AlignedVerifyChecksums(ip, 28, ORV_TRANSIT_FLAG_CHKSUM_IP));
    QN_OpaquePacketDestory(p);
}

// An IPv6 packet from the LAN: the header, Ext as extension bytes (Next names the first), then
// Upper bytes of protocol UpperProto.
QN_OPAQUE_PACKET *MakeV6(uint8_t Next, const std::vector<uint8_t> &Ext, uint8_t UpperProto, std::vector<uint8_t> Upper,
                         int PayloadDelta = 0)
{
    (void)UpperProto;
    const uint32_t plen = static_cast<uint32_t>(Ext.size() + Upper.size());
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(40 + plen + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + 40 + plen;
    e.DataLen = static_cast<uint16_t>(40 + plen);
    uint8_t *ip = e.Data;
    memset(ip, 0, 40);
    ip[0] = 0x60;
    Put16(ip + 4, static_cast<uint16_t>(plen + PayloadDelta));
    ip[6] = Next;
    ip[7] = 64;
    ip[8] = 0xfd;
    ip[23] = 2;
    ip[24] = 0x20; // 2001:db8::2, a global address on the WAN side
    ip[25] = 0x01;
    ip[26] = 0x0d;
    ip[27] = 0xb8;
    ip[39] = 2;
    if (!Ext.empty())
        memcpy(ip + 40, Ext.data(), Ext.size());
    if (!Upper.empty())
        memcpy(ip + 40 + Ext.size(), Upper.data(), Upper.size());
    p->L2Len = static_cast<uint16_t>(40 + plen + 14);
    p->Flags = ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    return p;
}

TEST_F(EngineFlow, Ipv6HeaderLengthsAreCheckedBeforeTheyAreRead)
{
    const std::vector<uint8_t> udp = {0x9c, 0x40, 0, 53, 0, 8, 0, 0};
    std::vector<uint8_t> tcp(20, 0);
    tcp[12] = 0x50;
    tcp[13] = 0x10;
    // Hop-by-hop options whose length (2 -> 24 bytes) runs past the packet.
    const std::vector<uint8_t> longHbh = {17, 2, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> hbh = {17, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> firstFragTcp = {6, 0, 0, 0, 0, 0, 0, 1}; // offset 0, more to come
    std::vector<uint8_t> tcpCut(12, 0);
    struct Case {
        const char *Name;
        QN_OPAQUE_PACKET *Packet;
        ORV_STATUS Want;
        uint32_t WantMalformed; // V6.MalformedDiscards added
    } cases[] = {
        {"plain UDP", MakeV6(17, {}, 17, udp), ORV_STATUS_OK, 0},
        {"hop-by-hop then UDP", MakeV6(0, hbh, 17, udp), ORV_STATUS_OK, 0},
        {"hop-by-hop past the end", MakeV6(0, longHbh, 17, udp), ORV_STATUS_BUFTOOSMALL, 1},
        {"header past the buffer", MakeV6(17, {}, 17, {}, 0), ORV_STATUS_BUFTOOSMALL, 1},
        {"first fragment with its TCP header cut", MakeV6(44, firstFragTcp, 6, tcpCut), ORV_STATUS_MALFORMED, 1},
        {"payload length past the buffer", MakeV6(6, {}, 6, tcp, 40), ORV_STATUS_BUFTOOSMALL, 1},
        {"TCP", MakeV6(6, {}, 6, tcp), ORV_STATUS_OK, 0},
    };
    // A header that claims no payload at all yet carries nothing is still too short for UDP.
    cases[3].Packet->EnvPacket.Tail -= 1;
    cases[3].Packet->EnvPacket.DataLen -= 1;
    for (const Case &c : cases) {
        const uint32_t before = engine->Statistics.V6.MalformedDiscards;
        const uint64_t alive = LivePackets();
        ORV_TRANSIT t = Transit(false);
        EXPECT_EQ(c.Want, ORV_EFlowProcessOpaquePacket(engine, c.Packet, &t)) << c.Name;
        ORV_ESchdProcess(engine);
        EXPECT_EQ(before + c.WantMalformed, engine->Statistics.V6.MalformedDiscards) << c.Name;
        EXPECT_EQ(alive - 1, LivePackets()) << c.Name << ": the packet is sent or freed";
    }
}

// An ICMPv6 packet-too-big message from the WAN side to the LAN host fd00::2 quoting what that
// host sent to 2001:db8::2: the quoted IPv6 header (next header QuotedNext, payload length 1400),
// then Quoted bytes (extension headers and the start of layer 4).
QN_OPAQUE_PACKET *MakePacketTooBig(uint8_t QuotedNext, const std::vector<uint8_t> &Quoted, uint32_t Mtu = 1280)
{
    std::vector<uint8_t> icmp(8 + 40, 0);
    icmp[0] = 2;
    icmp[4] = static_cast<uint8_t>(Mtu >> 24);
    icmp[5] = static_cast<uint8_t>(Mtu >> 16);
    icmp[6] = static_cast<uint8_t>(Mtu >> 8);
    icmp[7] = static_cast<uint8_t>(Mtu);
    uint8_t *q = icmp.data() + 8;
    q[0] = 0x60;
    Put16(q + 4, 1400);
    q[6] = QuotedNext;
    q[7] = 64;
    q[8] = 0xfd;
    q[23] = 2;
    q[24] = 0x20;
    q[25] = 0x01;
    q[26] = 0x0d;
    q[27] = 0xb8;
    q[39] = 2;
    icmp.insert(icmp.end(), Quoted.begin(), Quoted.end());
    QN_OPAQUE_PACKET *p = MakeV6(58, {}, 58, icmp);
    uint8_t *ip = p->EnvPacket.Data;
    // From the router 2001:db8::1 to the LAN host.
    memcpy(ip + 24, ip + 8, 16);
    memset(ip + 8, 0, 16);
    ip[8] = 0x20;
    ip[9] = 0x01;
    ip[10] = 0x0d;
    ip[11] = 0xb8;
    ip[23] = 1;
    p->Flags = ORV_TRANSIT_FLAG_W2L;
    return p;
}

// A packet-too-big report whose quoted TCP packet (after its extension headers, not a fragment)
// names an accelerated connection is consumed for that connection; anything else passes on.
TEST_F(EngineFlow, PacketTooBigReportsAreTakenOnlyForAcceleratedConnections)
{
    const uint32_t timeout = ORV_ECfg.PmtuTimeoutMS;
    ORV_ECfg.PmtuTimeoutMS = 600000;
    ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuCreate(127, engine));
    // The LAN host fd00::2 port 40000 opens a connection to port 80.
    std::vector<uint8_t> syn(20, 0);
    Put16(syn.data(), 40000);
    Put16(syn.data() + 2, 80);
    syn[12] = 0x50;
    syn[13] = 0x02;
    Put16(syn.data() + 14, 65535);
    ORV_TRANSIT t = Transit(false);
    t.Actions = ORV_FLOW_ACTION_ACC;
    ORV_EFlowProcessOpaquePacket(engine, MakeV6(6, {}, 6, syn), &t);
    ORV_ESchdProcess(engine);
    const std::vector<uint8_t> ports = {0x9c, 0x40, 0, 80, 0, 0, 0, 1};
    const std::vector<uint8_t> otherPorts = {0x9c, 0x41, 0, 80, 0, 0, 0, 1};
    std::vector<uint8_t> dstOpts = {6, 0, 1, 4, 0, 0, 0, 0};
    dstOpts.insert(dstOpts.end(), ports.begin(), ports.end());
    std::vector<uint8_t> frag = {6, 0, 0, 0, 0, 0, 0, 1};
    frag.insert(frag.end(), ports.begin(), ports.end());
    const std::vector<uint8_t> longOpts = {6, 4, 1, 4, 0, 0, 0, 0, 0x9c, 0x40, 0, 80};
    struct Case {
        const char *Name;
        QN_OPAQUE_PACKET *Packet;
        bool WantConsumed;
    } cases[] = {
        {"the connection's segment", MakePacketTooBig(6, ports), true},
        {"behind destination options", MakePacketTooBig(60, dstOpts), true},
        {"a fragment of it", MakePacketTooBig(44, frag), false},
        {"options running past the report", MakePacketTooBig(60, longOpts), false},
        {"another connection", MakePacketTooBig(6, otherPorts), false},
        {"only 2 bytes of TCP quoted", MakePacketTooBig(6, {0x9c, 0x40}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const uint32_t before = engine->Statistics.Misc.PacketConsumes;
        const uint64_t alive = LivePackets();
        ORV_TRANSIT in = Transit(true);
        const ORV_STATUS st = ORV_EFlowProcessOpaquePacket(engine, c.Packet, &in);
        ORV_ESchdProcess(engine);
        EXPECT_EQ(c.WantConsumed, st == ORV_STATUS_CONSUMED) << st;
        EXPECT_EQ(before + (c.WantConsumed ? 1u : 0u), engine->Statistics.Misc.PacketConsumes);
        EXPECT_EQ(alive - 1, LivePackets()) << "the report is sent or freed";
    }
    ORV_EPmtuDestroy(engine);
    ORV_ECfg.PmtuTimeoutMS = timeout;
}

TEST_F(EngineFlow, RstReplyGoesBackTheWayTheSegmentCame)
{
    Spec s;
    s.TcpFlags = 0x10;
    QN_OPAQUE_PACKET *p = MakeV4(s);
    p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + 20);
    uint8_t *tcp = p->EnvPacket.Buf + p->EnvPacket.L4Offset;
    tcp[4] = 0x11; // sequence 0x11000000
    tcp[8] = 0x22; // acknowledgement 0x22000000
    p->CtxId = 9;
    _ORV_EFlowReplyRst(engine, p);
    QN_OpaquePacketDestory(p);
    ASSERT_EQ(1u, fake.Sent.size());
    const std::vector<uint8_t> &r = fake.Sent[0].L3;
    ASSERT_EQ(40u, r.size());
    EXPECT_EQ(0x45, r[0]);
    EXPECT_EQ(0x4000, Get16(&r[6]));
    EXPECT_EQ(127, r[8]);
    EXPECT_EQ(0x0a010002u, uint32_t(r[12]) << 24 | uint32_t(r[13]) << 16 | uint32_t(r[14]) << 8 | r[15]);
    EXPECT_EQ(80, Get16(&r[20]));
    EXPECT_EQ(40000, Get16(&r[22]));
    EXPECT_EQ(0x22, r[24]);
    EXPECT_EQ(0x11, r[28]);
    EXPECT_EQ(0x14, r[33]);
    EXPECT_EQ(0, Get16(&r[34]));
    EXPECT_TRUE(fake.Sent[0].Flags & ORV_TRANSIT_FLAG_W2L);
    EXPECT_EQ(7, fake.Sent[0].Priority);
}

TEST_F(EngineFlow, NoSchedulerForTheShaperId)
{
    Spec s;
    s.Proto = 17;
    ORV_TRANSIT t = Transit(false);
    t.ShaperId = 200; // no scheduler has an id beyond 127
    EXPECT_EQ(ORV_STATUS_NOTREADY, ORV_EFlowProcessOpaquePacket(engine, MakeV4(s), &t));
    EXPECT_EQ(1u, engine->Statistics.NoSchedulerDiscards);
    EXPECT_EQ(0u, engine->FlowMgr->FlowCnt);
    EXPECT_TRUE(fake.Sent.empty());
    EXPECT_EQ(ORV_STATUS_NOTREADY, ORV_EngineSetWanIfBandwidth(engine, 200, ORV_INBOUND, 1));
}

} // namespace

// Bucket layouts: one pair per configured priority, the higher first; unconfigured priorities
// fall into the next configured one below; a send is charged to its own bucket and the shared
// range after it.
TEST_F(EngineFlow, ShaperBucketLayoutsAndCharging)
{
    ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 5, nullptr, nullptr, nullptr));
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 5);
    ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 1000);
    ORV_ESchdSetBurstMS(s, 10, 10);
    struct Case {
        const char *Name;
        std::vector<ORV_PRIORITY_BW> Limits;
        uint8_t Shared;
        uint8_t BucketCnt, SkipTo;
        uint8_t Index[8];
        uint8_t ChargePriority;
        bool Charged[3];
    } cases[] = {
        {"total only", {}, 0, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 7, {true}},
        {"7 and 3 beside the total",
         {{7, 100, 100}, {3, 300, 300}},
         0,
         3,
         2,
         {2, 2, 2, 1, 1, 1, 1, 0},
         7,
         {true, false, true}},
        {"shared from the highest",
         {{7, 100, 100}, {3, 300, 300}},
         7,
         3,
         0,
         {2, 2, 2, 1, 1, 1, 1, 0},
         3,
         {false, true, true}},
    };
    for (const Case &c : cases) {
        ORV_ESchdSetBandwidthLimits(s, nullptr, 0, 0);
        ORV_ESchdSetBandwidthLimits(s, c.Limits.empty() ? nullptr : c.Limits.data(),
                                    static_cast<uint32_t>(c.Limits.size()), c.Shared);
        const ORV_SHAPER &sh = s->Shaper;
        ASSERT_EQ(c.BucketCnt, sh.BucketCnt) << c.Name;
        EXPECT_EQ(c.SkipTo, sh.SkipToIndex) << c.Name;
        for (int p = 0; p < 8; p++)
            EXPECT_EQ(c.Index[p], sh.PriorityToIndex[p]) << c.Name << " priority " << p;
        for (int i = 0; i < sh.BucketCnt; i++) {
            EXPECT_EQ(int32_t(sh.Out[i].BurstBytes / 2), sh.Out[i].TokenBytes) << c.Name << ": starts half full";
            EXPECT_EQ(-int32_t(sh.Out[i].Bpms * 10000), sh.Out[i].MinTokenBytes) << c.Name;
        }
        int32_t before[3];
        for (int i = 0; i < c.BucketCnt; i++)
            before[i] = sh.Out[i].TokenBytes;
        ORV_ESchdShaperCharge(s, c.ChargePriority, FALSE, 100);
        for (int i = 0; i < c.BucketCnt; i++)
            EXPECT_EQ(before[i] - (c.Charged[i] ? 100 : 0), sh.Out[i].TokenBytes) << c.Name << " bucket " << i;
    }
}

// A priority-0 limit below one byte per ms in one direction leaves priority 0 without a bucket,
// and the priorities under the lowest configured one test the slot past the last bucket, which
// nothing refills: the total's bucket of the layout before, in debt, must not hold them there.
TEST_F(EngineFlow, PrioritiesWithoutABucketAreNotHeldByAnEarlierLayout)
{
    ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 6, nullptr, nullptr, nullptr));
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 6);
    ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 1000);
    ORV_ESchdSetBurstMS(s, 10, 10);
    const ORV_PRIORITY_BW seven = {7, 100, 100};
    ORV_SHAPER &sh = s->Shaper;
    const struct {
        const char *Name;
        ORV_PRIORITY_BW Zero; // priority 0, one direction below a byte per ms
    } rows[] = {{"no inbound rate", {0, 0, 1000}}, {"no outbound rate", {0, 1000, 0}}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 1000);
        ORV_ESchdSetBandwidthLimits(s, &seven, 1, 0);
        ASSERT_EQ(2, sh.BucketCnt);
        ASSERT_EQ(1, sh.PriorityToIndex[3]) << "priority 3 in the total's bucket";
        for (int i = 0; i < 2; i++) {
            sh.Out[i].TokenBytes = sh.In[i].TokenBytes = -100000; // spent
            sh.ExtraAcks[i] = 30;
        }
        const ORV_PRIORITY_BW limits[] = {seven, r.Zero};
        ORV_ESchdSetBandwidthLimits(s, limits, 2, 0);
        ASSERT_EQ(1, sh.BucketCnt) << "priority 7 alone has a bucket";
        ASSERT_EQ(1, sh.PriorityToIndex[3]) << "priority 3 tests the slot past it";
        for (uint8_t p = 0; p < 7; p++) {
            EXPECT_EQ(ORV_SCHD_RES_CONT, ORV_ESchdShaperTest(&sh, p, FALSE)) << "outbound, priority " << int(p);
            EXPECT_EQ(ORV_SCHD_RES_CONT, ORV_ESchdShaperTest(&sh, p, TRUE)) << "ACKs, priority " << int(p);
        }
        ORV_ESchdShaperCharge(s, 7, FALSE, 100000);
        EXPECT_EQ(ORV_SCHD_RES_LIMIT, ORV_ESchdShaperTest(&sh, 7, FALSE)) << "priority 7 keeps its own limit";
    }
}

TEST_F(EngineFlow, TokenRefillAndNextRunTime)
{
    struct Refill {
        const char *Name;
        ORV_TOKEN_BUCKET B;
        uint32_t ElapsedUS, Ovfl;
        int32_t Tokens;
        uint32_t OvflAfter;
    } refills[] = {
        {"long pause fills bucket and pool", {0, 1000, 0, 1000}, 10000000, 0, 1000, 1000},
        {"debt paid in part", {-500, 1000, 0, 100}, 10000, 0, 500, 0},
        {"overflow into the pool", {900, 1000, 0, 100}, 5000, 0, 1000, 400},
        {"pool never exceeds the burst", {900, 1000, 0, 100}, 5000, 800, 1000, 1000},
        {"beyond twice the burst", {2000, 1000, 0, 0}, 0, 7, 1000, 1000},
    };
    for (const Refill &r : refills) {
        ORV_TOKEN_BUCKET b = r.B;
        uint32_t o = r.Ovfl;
        ORV_ESchdUpdateTokenBucket(r.ElapsedUS, &b, &o, TRUE);
        EXPECT_EQ(r.Tokens, b.TokenBytes) << r.Name;
        EXPECT_EQ(r.OvflAfter, o) << r.Name;
    }
    struct Timeout {
        const char *Name;
        int32_t OutTokens;
        uint32_t OutBurst, OutBpms;
        uint32_t OutResult;
        int32_t Ms;
    } timeouts[] = {
        {"debt below one millisecond of rate", -50, 0, 100, ORV_SCHD_RES_LIMIT, 1},
        {"debt of fifty milliseconds", -5000, 0, 100, ORV_SCHD_RES_LIMIT, 50},
        {"until half the burst", 0, 4000, 100, ORV_SCHD_RES_LIMIT, 20},
        {"nothing queued", -5000, 0, 100, ORV_SCHD_RES_DONE, 0x7fffffff},
    };
    for (const Timeout &t : timeouts) {
        ORV_SHAPER sh{};
        sh.BucketCnt = 1;
        sh.In[0] = {1000, 1000, 0, 100};
        sh.Out[0] = {t.OutTokens, t.OutBurst, 0, t.OutBpms};
        EXPECT_EQ(t.Ms, ORV_ESchdComputeShaperTimeout(&sh, ORV_SCHD_RES_DONE, t.OutResult)) << t.Name;
    }
    ORV_TOKEN_BUCKET half = {100, 301, 0, 0};
    EXPECT_EQ(-50, ORV_ShaperLimitTokens(&half));
}

// ACK pacing: small acknowledgement advances merge into the newest queued ACK; the ACK side
// admits at most 393 packets at the smallest threshold; an outbound data segment that
// acknowledges new bytes while the inbound bucket is in debt leaves with the old number, and
// its FIN moves to the queued ACK.
TEST_F(EngineFlow, AckMergeAdmissionAndDeferredAck)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 100); // thresholds at their 73728 floor
    Spec syn;
    syn.TcpFlags = 0x02;
    syn.Seq = 1000;
    ASSERT_EQ(ORV_STATUS_OK, Rx(syn));
    Spec synAck = syn;
    synAck.Inbound = true;
    synAck.TcpFlags = 0x12;
    synAck.Seq = 5000;
    synAck.Ack = 1001;
    Rx(synAck);
    fake.Sent.clear();
    const uint64_t merges = engine->Statistics.Tcp.SchdAckMergeDiscards;
    auto ack = [&](uint32_t A) {
        Spec a = syn;
        a.TcpFlags = 0x10;
        a.Seq = 1001;
        a.Ack = A;
        ORV_TRANSIT t = Transit(false);
        return ORV_EFlowProcessOpaquePacket(engine, MakeV4(a), &t);
    };
    ASSERT_EQ(ORV_STATUS_OK, ack(6001));
    ASSERT_EQ(ORV_STATUS_OK, ack(8001));  // 2000 more: merged
    ASSERT_EQ(ORV_STATUS_OK, ack(14001)); // 6000 more: queued on its own
    EXPECT_EQ(merges + 1, engine->Statistics.Tcp.SchdAckMergeDiscards);
    EXPECT_EQ(2u, s->Ack[0].QueueLen);
    uint32_t a = 14001, refused = 0;
    for (int i = 0; i < 400; i++)
        refused += ack(a += 6000) == ORV_STATUS_QUEUEFULL ? 1 : 0;
    EXPECT_EQ(393u, s->Ack[0].QueueLen) << "73728 * 4 * 2 / 1500 ACKs at most";
    EXPECT_EQ(9u, refused);
    ORV_ESchdProcess(engine);
    ASSERT_FALSE(fake.Sent.empty());
    EXPECT_EQ(8001u, Get32(fake.Sent[0].L3.data() + 28)) << "the merged ACK carries the newer number";
    fake.Sent.clear();

    // Put the inbound bucket in debt and shape: data that acknowledges new bytes keeps the old
    // number; the new one goes out later in a queued ACK, which also takes the FIN when it was
    // already waiting.
    engine->Flags |= ORV_ENGINE_FLAG_SHAPER;
    ORV_FLOW *f = FlowOf(syn);
    ASSERT_NE(nullptr, f);
    auto *x = static_cast<ORV_FLOW_TCP_EXT_NA *>(f->Ext);
    struct Case {
        const char *Name;
        bool AckWaiting;
        uint8_t DataFlags;
        bool QueuedFin;
        uint32_t Creates;
    } cases[] = {
        {"an ACK already waits", true, 0x10, true, 0},
        {"no ACK waits: one is made from the data", false, 0x11, false, 1},
    };
    uint32_t seq = 1001;
    for (const Case &c : cases) {
        fake.Us += 1000;
        ORV_ESchdProcess(engine);
        fake.Sent.clear();
        const int32_t sent = x->Base.LastSentAck;
        for (int i = 0; i < 8; i++) {
            s->Shaper.In[i].TokenBytes = -100000;
            s->Shaper.Out[i].TokenBytes = 0x3fffffff;
        }
        const uint32_t creates = engine->Statistics.Tcp.SchdAckCreates;
        if (c.AckWaiting) {
            ASSERT_EQ(ORV_STATUS_OK, ack(uint32_t(sent) + 1000)) << c.Name;
        }
        Spec data = syn;
        data.TcpFlags = 0x11; // ACK and FIN
        data.Seq = seq;
        data.Ack = uint32_t(sent) + 3000;
        data.Payload = 100;
        seq += 101;
        ORV_TRANSIT t = Transit(false);
        ASSERT_EQ(ORV_STATUS_OK, ORV_EFlowProcessOpaquePacket(engine, MakeV4(data), &t)) << c.Name;
        fake.Us += 1000;
        ORV_ESchdProcess(engine);
        ASSERT_EQ(1u, fake.Sent.size()) << c.Name << ": the ACK waits for the inbound bucket";
        EXPECT_EQ(uint32_t(sent), Get32(fake.Sent[0].L3.data() + 28)) << c.Name << ": data keeps the old number";
        EXPECT_EQ(c.DataFlags, fake.Sent[0].L3[33]) << c.Name;
        EXPECT_EQ(creates + c.Creates, engine->Statistics.Tcp.SchdAckCreates) << c.Name;
        ASSERT_FALSE(ORV_ListIsEmpty(&f->AckQueue)) << c.Name;
        QN_OPAQUE_PACKET *q = QN_CONTAINER_OF(f->AckQueue.Prev, ORV_PACKET_BASE, ListNode)->OpaquePacket;
        const uint8_t *qt = q->EnvPacket.Buf + q->EnvPacket.L4Offset;
        EXPECT_EQ(uint32_t(sent) + 3000, Get32(qt + 8)) << c.Name;
        EXPECT_EQ(c.QueuedFin, (qt[13] & 0x01) != 0) << c.Name;
        if (!c.AckWaiting) {
            EXPECT_EQ(40u, q->EnvPacket.L4Offset - q->EnvPacket.L3Offset + 20u) << "a bare 40-byte ACK";
        }
        for (int i = 0; i < 8; i++)
            s->Shaper.In[i].TokenBytes = 0x3fffffff; // release it
        fake.Us += 1000;
        ORV_ESchdProcess(engine);
    }
    engine->Flags &= ~ORV_ENGINE_FLAG_SHAPER;
}

// An ACK charges the inbound buckets of its flow's priority with what it acknowledges, at most
// what one ACK may stand for at that priority's rate. A priority without a rate of its own (when
// priority 0 has no inbound rate, those below the lowest configured one have no bucket) has no
// such bound: a guarantee of that priority counts all its ACKs acknowledge.
TEST_F(EngineFlow, AcksOfAPriorityWithoutARateAreChargedInFull)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(engine, 0);
    ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 1000);
    const ORV_PRIORITY_BW limits[] = {{0, 0, 1000}, {7, 1000, 1000}};
    ORV_ESchdSetBandwidthLimits(s, limits, 2, 0);
    const ORV_PRIORITY_BW guarantee = {3, 500, 500};
    ORV_ESchdSetBandwidthGuarantees(s, &guarantee, 1);
    ASSERT_GE(s->Shaper.PriorityToIndex[3], s->Shaper.BucketCnt) << "priority 3 has no bucket of its own";
    ASSERT_EQ(0, s->BottomShaper.PriorityToIndex[3]);
    Spec syn;
    syn.TcpFlags = 0x02;
    syn.Seq = 1000;
    ASSERT_EQ(ORV_STATUS_OK, Rx(syn, 3));
    Spec synAck = syn;
    synAck.Inbound = true;
    synAck.TcpFlags = 0x12;
    synAck.Seq = 5000;
    synAck.Ack = 1001;
    Rx(synAck, 3);
    Spec data = synAck;
    data.TcpFlags = 0x10;
    data.Seq = 5001;
    data.Payload = 1000;
    Rx(data, 3);
    engine->Flags |= ORV_ENGINE_FLAG_SHAPER;
    ORV_TOKEN_BUCKET &in = s->BottomShaper.In[0];
    in.TokenBytes = 0;
    const uint64_t over = engine->Statistics.Tcp.SchdAckOverLimits;
    Spec ack = syn;
    ack.TcpFlags = 0x10;
    ack.Seq = 1001;
    ack.Ack = 6001;
    fake.Sent.clear();
    ASSERT_EQ(ORV_STATUS_OK, Rx(ack, 3));
    fake.Us += 1000; // the scheduler's next turn, which refills the guarantee by 500 bytes
    ORV_ESchdProcess(engine);
    ASSERT_EQ(1u, fake.Sent.size()) << "the ACK left";
    EXPECT_EQ(over, engine->Statistics.Tcp.SchdAckOverLimits);
    EXPECT_LT(in.TokenBytes, 0) << "the guarantee counted the 1000 bytes acknowledged";
    engine->Flags &= ~ORV_ENGINE_FLAG_SHAPER;
}

// A flow whose priority or shaper changes while its packets wait in a scheduler takes them along:
// once they are sent every count of the queues it left and joined is back at zero, and the
// queue it moved to still admits packets.
TEST_F(EngineFlow, WaitingPacketsMoveWithTheirFlowsPriorityAndShaper)
{
    ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(engine, 1, nullptr, nullptr, nullptr));
    ORV_SCHEDULER *const scheds[] = {ORV_ESchdGetScheduler(engine, 0), ORV_ESchdGetScheduler(engine, 1)};
    for (ORV_SCHEDULER *s : scheds)
        ORV_ESchdSetBandwidth(s, ORV_INBOUND | ORV_OUTBOUND, 100);
    auto tokens = [&](int32_t Out, int32_t In) {
        for (ORV_SCHEDULER *s : scheds)
            for (int i = 0; i < 8; i++) {
                s->Shaper.Out[i].TokenBytes = Out;
                s->Shaper.In[i].TokenBytes = In;
            }
    };
    auto rx = [&](const Spec &S, uint8_t Priority, uint8_t ShaperId) {
        ORV_TRANSIT t = Transit(S.Inbound, Priority);
        t.ShaperId = ShaperId;
        const ORV_STATUS st = ORV_EFlowProcessOpaquePacket(engine, MakeV4(S), &t);
        ORV_ESchdProcess(engine);
        return st;
    };
    // Buckets of 100 bytes refilled each millisecond let one packet go per run.
    auto drain = [&] {
        for (int i = 0; i < 8; i++) {
            tokens(0x3fffffff, 0x3fffffff);
            fake.Us += 1000;
            ORV_ESchdProcess(engine);
        }
    };
    auto queuesEmpty = [&](const char *Name) {
        for (int k = 0; k < 2; k++) {
            const ORV_SCHEDULER *s = scheds[k];
            for (int p = 0; p < 8; p++) {
                SCOPED_TRACE(testing::Message() << Name << ": shaper " << k << " priority " << p);
                EXPECT_EQ(0u, s->Transmit[p].QueueLen);
                EXPECT_EQ(0u, s->Transmit[p].NonAccAggrCnt);
                EXPECT_EQ(0u, s->QueueBytes[p]);
                EXPECT_EQ(0u, s->Ack[p].QueueLen);
                EXPECT_EQ(0u, s->Ack[p].NonAccAggrCnt);
                for (const ORV_SCHD_AGGR &a : s->SystemSchdAggr) {
                    EXPECT_EQ(0u, a.Transmit[p].FlowTxCnt);
                    EXPECT_EQ(0u, a.Ack[p].FlowAckCnt);
                }
            }
        }
    };
    struct Case {
        const char *Name;
        bool Ack; // ACKs wait (else data)
        uint8_t Priority, NewPriority;
        uint8_t NewShaper;
    } cases[] = {
        {"data, LAN-to-WAN priority 0 to 3", false, 0, 3, 0},
        {"data, shaper 0 to 1", false, 2, 2, 1},
        {"ACKs, WAN-to-LAN priority 0 to 5", true, 0, 5, 0},
        {"ACKs, shaper 0 to 1", true, 4, 4, 1},
    };
    uint16_t port = 41000;
    engine->Flags |= ORV_ENGINE_FLAG_SHAPER;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        drain();
        Spec out;
        out.Sport = port++;
        size_t waiting = 0;
        if (!c.Ack) {
            out.Proto = 17;
            out.Payload = 200;
            tokens(-100000, 0x3fffffff);
            ASSERT_EQ(ORV_STATUS_OK, rx(out, c.Priority, 0));
            fake.Sent.clear();
            ASSERT_EQ(ORV_STATUS_OK, rx(out, c.NewPriority, c.NewShaper));
            waiting = 2;
        } else {
            out.TcpFlags = 0x02;
            out.Seq = 1000;
            ASSERT_EQ(ORV_STATUS_OK, rx(out, c.Priority, 0));
            Spec synAck = out;
            synAck.Inbound = true;
            synAck.TcpFlags = 0x12;
            synAck.Seq = 5000;
            synAck.Ack = 1001;
            rx(synAck, c.Priority, 0);
            drain(); // the handshake leaves
            tokens(0x3fffffff, -100000);
            Spec ack = out;
            ack.TcpFlags = 0x10;
            ack.Seq = 1001;
            ack.Ack = 5001;
            ASSERT_EQ(ORV_STATUS_OK, rx(ack, c.Priority, 0));
            fake.Sent.clear();
            // Data toward the LAN host brings the new WAN-to-LAN priority or shaper.
            Spec data = synAck;
            data.TcpFlags = 0x18;
            data.Seq = 5001;
            data.Payload = 100;
            ASSERT_EQ(ORV_STATUS_OK, rx(data, c.NewPriority, c.NewShaper));
            ASSERT_EQ(1u, fake.Sent.size()) << "data toward the LAN is not held";
            fake.Sent.clear();
            waiting = 1;
        }
        ORV_FLOW *f = FlowOf(out);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(c.NewShaper, f->ShaperId);
        EXPECT_TRUE(fake.Sent.empty()) << "the packets wait for their buckets";
        drain();
        EXPECT_EQ(waiting, fake.Sent.size()) << "every waiting packet leaves";
        EXPECT_EQ(0u, f->TxCnt + f->AckCnt);
        queuesEmpty(c.Name);
        if (!c.Ack) {
            fake.Sent.clear();
            EXPECT_EQ(ORV_STATUS_OK, rx(out, c.NewPriority, c.NewShaper)) << "the new queue admits";
            drain();
            EXPECT_EQ(1u, fake.Sent.size());
            queuesEmpty(c.Name);
        }
    }
    engine->Flags &= ~ORV_ENGINE_FLAG_SHAPER;
}

// Multi-value settings as the engine thread applies them.
TEST_F(EngineFlow, MultiValueSettingRows)
{
    struct Row {
        const char *Name;
        uint8_t Type, Num;
        uint32_t V0, V1;
        int Result;
        uint16_t Min, Max; // LttL2WTLinkLimitMin/Max afterwards
    } rows[] = {
        {"tunnel queue limits in order", 86, 2, 100, 900, 0, 100, 900},
        {"tunnel queue limits reversed", 86, 2, 900, 200, 0, 200, 900},
        {"zero refused", 86, 2, 0, 900, -EINVAL, 200, 900},
        {"past 65535 refused", 86, 2, 10, 70000, -EINVAL, 200, 900},
        {"link queue limits reversed refused", 71, 2, 900, 200, -EINVAL, 200, 900},
        {"unknown code refused", 118, 2, 1, 1, -EINVAL, 200, 900},
        {"engine needs three numbers", 33, 2, 1000, 100, -EINVAL, 200, 900},
    };
    for (const Row &r : rows) {
        QN_CONF_ENGINE_MULTI_VALUE m{};
        m.Type = r.Type;
        m.Num = r.Num;
        m.Value[0] = r.V0;
        m.Value[1] = r.V1;
        EXPECT_EQ(r.Result, QN_DpConfEngineMultiFunc(oe, &m)) << r.Name;
        EXPECT_EQ(r.Min, uint16_t(ORV_ECfg.LttL2WTLinkLimitMin)) << r.Name;
        EXPECT_EQ(r.Max, uint16_t(ORV_ECfg.LttL2WTLinkLimitMax)) << r.Name;
    }
    QN_CONF_ENGINE_MULTI_VALUE flows{};
    flows.Type = 33;
    flows.Num = 3;
    flows.Value[0] = 5000;
    flows.Value[1] = 500;
    EXPECT_EQ(0, QN_DpConfEngineMultiFunc(oe, &flows));
    EXPECT_EQ(5000u, oe->Param.MaxNumOfFlows);
    EXPECT_EQ(500u, oe->Param.MaxNumOfAccFlows);
    QN_CONF_ENGINE_MULTI_VALUE restore{};
    restore.Type = 86;
    restore.Num = 2;
    restore.Value[0] = 512;
    restore.Value[1] = 8192;
    EXPECT_EQ(0, QN_DpConfEngineMultiFunc(oe, &restore));
}

// Single-value settings: ranges, caps and flags as the engine thread applies them.
TEST_F(EngineFlow, SingleValueSettingRows)
{
    struct Row {
        const char *Name;
        uint8_t Type;
        uint32_t Value;
        int Result;
        uint32_t (*Read)(ORV_OPAQUE_ENGINE *, ORV_ENGINE *);
        uint32_t Want;
    } rows[] = {
        {"wanKbps 5 is 1024 kbit/s", 1, 5, 0,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *E) { return ORV_ESchdGetScheduler(E, 0)->Shaper.Cfg.OutBpms[0]; }, 128},
        {"wanKbps 0 refused", 1, 0, -EINVAL,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *E) { return ORV_ESchdGetScheduler(E, 0)->Shaper.Cfg.OutBpms[0]; }, 128},
        {"pcapFileNum 0 refused: two files stay", 40, 0, -EINVAL,
         [](ORV_OPAQUE_ENGINE *O, ORV_ENGINE *) { return O->PcapFileTotalNum; }, 2},
        {"pcapFileNum 255", 40, 255, 0, [](ORV_OPAQUE_ENGINE *O, ORV_ENGINE *) { return O->PcapFileTotalNum; }, 255},
        {"pcapFileNum 256 refused", 40, 256, -EINVAL,
         [](ORV_OPAQUE_ENGINE *O, ORV_ENGINE *) { return O->PcapFileTotalNum; }, 255},
        {"pcapPktLen 70000", 39, 70000, 0, [](ORV_OPAQUE_ENGINE *O, ORV_ENGINE *) { return O->PcapPacketSize; }, 65535},
        {"pcapPktLen 128", 39, 128, 0, [](ORV_OPAQUE_ENGINE *O, ORV_ENGINE *) { return O->PcapPacketSize; }, 128},
        {"pcapFileSize 1000", 38, 1000, 0, [](ORV_OPAQUE_ENGINE *O, ORV_ENGINE *) { return O->PcapFileSize; }, 65535},
        {"tcpFlags all", 73, 0xffffffffu, 0,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return uint32_t(ORV_ECfg.TcpFlags); }, 0xffffffdfu},
        {"lttIdleSec 120", 91, 120, 0,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return uint32_t(ORV_ECfg.LttIdleTimeoutCnt); }, 600},
        {"lttIdleSec 2000", 91, 2000, 0,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return uint32_t(ORV_ECfg.LttIdleTimeoutCnt); }, 6000},
        {"lttIdleSec 3000000", 91, 3000000, 0,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return uint32_t(ORV_ECfg.LttIdleTimeoutCnt); }, 0},
        {"MaxReasL4Size 70000", 61, 70000, 0,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return uint32_t(ORV_ECfg.MaxReasL4Size); }, 65515},
        {"lttPort past 65535 refused", 81, 70000, -EINVAL,
         [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return uint32_t(ORV_ECfg.LttPort); }, 18000},
        {"shaperEnable", 6, 1, 0, [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *E) { return uint32_t(E->Flags & 0x20u); }, 0x20},
        {"shaperEnable off", 6, 0, 0, [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *E) { return uint32_t(E->Flags & 0x20u); }, 0},
        {"stats read-only", 7, 1, -EINVAL, [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return 0u; }, 0},
        {"past the last code", 119, 1, -EINVAL, [](ORV_OPAQUE_ENGINE *, ORV_ENGINE *) { return 0u; }, 0},
    };
    const uint32_t tcpFlags = ORV_ECfg.TcpFlags;
    const uint16_t idle = ORV_ECfg.LttIdleTimeoutCnt, reas = ORV_ECfg.MaxReasL4Size;
    for (const Row &r : rows) {
        QN_CONF_ENGINE_SINGLE c = {r.Type, 0, {}, r.Value};
        EXPECT_EQ(r.Result, QN_DpConfEngineFunc(oe, &c)) << r.Name;
        EXPECT_EQ(r.Want, r.Read(oe, engine)) << r.Name;
    }
    ORV_ECfg.TcpFlags = tcpFlags;
    ORV_ECfg.LttIdleTimeoutCnt = idle;
    ORV_ECfg.MaxReasL4Size = reas;
}

// The configuration text: numbered reads, numeric writes and "name value" lines.
// The flow enumeration posters wait for the engine thread (a thread of the test here): an
// enumerator is made for accelerated TCP flows only and at most four at a time; no flow is
// accelerated in this engine, so a batch is empty. And the opaque engine's accessors.
TEST_F(EngineFlow, FlowEnumerationPostersAndAccessors)
{
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load())
            ORV_BaseIoEventHandler(oe);
    });
    EXPECT_EQ(nullptr, QN_BaseEngineCreateFlowEnum(nullptr, ORV_FLOW_TYPE_TCP_ACC));
    EXPECT_EQ(nullptr, QN_BaseEngineCreateFlowEnum(oe, 1)) << "no other kind of flow is enumerated";
    std::vector<ORV_FLOW_ENUM *> enums;
    for (int i = 0; i < 4; i++) {
        enums.push_back(QN_BaseEngineCreateFlowEnum(oe, ORV_FLOW_TYPE_TCP_ACC));
        EXPECT_NE(nullptr, enums.back()) << i;
    }
    EXPECT_EQ(nullptr, QN_BaseEngineCreateFlowEnum(oe, ORV_FLOW_TYPE_TCP_ACC)) << "four at a time";
    std::vector<ORV_FLOW_STATS_TCP_ACC> stats(8);
    EXPECT_EQ(0u, QN_BaseEngineEnumTcpAccFlows(oe, enums[0], stats.data(), nullptr, 8));
    EXPECT_EQ(0u, QN_BaseEngineEnumTcpAccFlows(oe, enums[0], nullptr, nullptr, 8));
    EXPECT_EQ(0u, QN_BaseEngineEnumTcpAccFlows(oe, nullptr, stats.data(), nullptr, 8));
    EXPECT_EQ(0u, QN_BaseEngineEnumTcpAccFlows(nullptr, enums[0], stats.data(), nullptr, 8));
    for (ORV_FLOW_ENUM *e : enums)
        QN_BaseEngineDestroyFlowEnum(oe, e);
    QN_BaseEngineDestroyFlowEnum(nullptr, nullptr);
    ORV_FLOW_ENUM *again = QN_BaseEngineCreateFlowEnum(oe, ORV_FLOW_TYPE_TCP_ACC);
    EXPECT_NE(nullptr, again) << "destroyed enumerators free their places";
    QN_BaseEngineDestroyFlowEnum(oe, again);
    // One tunnel's statistics are read on the engine thread too: a tunnel it does not hold gives
    // the engine's status with its sign inverted; a missing engine or record gives -14.
    ORV_TCP_FLOW_STATS st{};
    ORV_TCP_FLOW_STATS_INTERNAL in{};
    EXPECT_EQ(-static_cast<int32_t>(ORV_STATUS_NOTEXIST), QN_BaseEngineLttGetTunnelStats(oe, 0x05A00123, &st, &in));
    EXPECT_EQ(-14, QN_BaseEngineLttGetTunnelStats(nullptr, 0x05A00123, &st, &in));
    EXPECT_EQ(-14, QN_BaseEngineLttGetTunnelStats(oe, 0x05A00123, nullptr, &in));
    stop = true;
    worker.join();

    EXPECT_EQ(engine, QN_BaseOrvEngineGet(oe));
    EXPECT_EQ(nullptr, QN_BaseOrvEngineGet(nullptr));
    EXPECT_EQ(0, QN_BaseEngineIdGet(oe));
    EXPECT_EQ(255, QN_BaseEngineIdGet(nullptr));
    QN_BaseOpaqueEngineEventTimeSet(oe, 500);
    EXPECT_EQ(static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks()) + 500u, oe->EventTime);
}

// The settings text (read 15) from the default tunables, after the three directly stored items
// and the listen ports were written through the text itself.
TEST_F(EngineFlow, SettingsTextGolden)
{
    // Earlier tests of this process may have moved the shared tunables: start from their defaults.
    ORV_ECfg.~ORV_ENGINE_CONFIG();
    new (&ORV_ECfg) ORV_ENGINE_CONFIG();
    const char *writes[] = {
        "lanSegment C0A80000/16 C0A80100/24 1",
        "pcapFilterIp c0a80101 0a000000/8",
        "ipFilter AC100000/12",
        "lttListenPort 18000 18001 0 18002",
    };
    for (const char *w : writes) {
        const uint32_t len = static_cast<uint32_t>(strlen(w));
        ASSERT_EQ(static_cast<int>(len), ORV_BaseCfgWrite(oe, 15, w, len)) << w;
    }
    std::vector<char> page(8192);
    const int n = ORV_BaseCfgRead(oe, 15, 0, page.data(), static_cast<uint32_t>(page.size()));
    const char *golden = "engine: 16384 1024 0\n"
                         "displayLevel: 10\n"
                         "udpBurst: 16000\n"
                         "lanSegment: C0A80000/16 C0A80100/24 1\n"
                         "pcapFilterConnId: 0\n"
                         "pcapFilterInnerIp: 0\n"
                         "pcapFilterIp: c0a80101 0a000000/8\n"
                         "pcapFilterProto: 0\n"
                         "pcapFilterSplit(1~16): 0\n"
                         "pcapFileSize: 100000000\n"
                         "pcapPktLen: 128\n"
                         "pcapFileNum: 2\n"
                         "pcapDir(RO): /mnt/asec/orvex/log/0\n"
                         "reservePage: 0\n"
                         "initialCwndLan: 32\n"
                         "initialCwndWan: 18\n"
                         "maxCwndLan: 16384\n"
                         "maxCwndWan: 1073741824\n"
                         "maxAdvWinLan: 16\n"
                         "maxAdvWinWan: 0\n"
                         "halfCwndMinSRtt: 500\n"
                         "halfCwndLossRateShift: 3\n"
                         "halfCwndLowLimit: 65536\n"
                         "srttThresh: 0\n"
                         "maxTxMinSsThresh: 1048576\n"
                         "maxTxMinAdvWinWan: 1048576\n"
                         "maxTxEffectiveMS: 0\n"
                         "minSsThresh: 8 24\n"
                         "flowShortTimeout: 30000\n"
                         "maxAccFlowTxKbps: 0\n"
                         "MaxReasL4Size: 3940\n"
                         "retranDupAckCnt: 0\n"
                         "retranWaitListMS: 32\n"
                         "reseqPacketCnt: 3\n"
                         "rtoScale: 1\n"
                         "rtoLimit: 6 0\n"
                         "rtoMin: 300\n"
                         "ipFilter: AC100000/12\n"
                         "l2wQLimit: 256 2048\n"
                         "w2lQLimit: 256 2048\n"
                         "l2wQLimitBL: 256 2048\n"
                         "w2lQLimitBL: 256 2048\n"
                         "tcpFlags: 0x0\n"
                         "bypassOverFlows: 0\n"
                         "smBurstMS: 0\n"
                         "smBurstMin: 16000\n"
                         "smBurstTolerance: 32768\n"
                         "smMinKbps: 512\n"
                         "dbcMinInFlight: 0\n"
                         "dbcRttThreshMS: 400 1000\n"
                         "MaxQuickAcks: 128\n"
                         "RecoveryQuickAcks: 16\n"
                         "DelayedAckMS: 0\n"
                         "DelayedAckWinDivShift: 3\n"
                         "DelayedAckIdleMS: 5000\n"
                         "LttDelayedAckMS: 1\n"
                         "lttPort: 18000\n"
                         "lttListenPort: 18000 18001\n"
                         "lttSipPort: 5060\n"
                         "lttSynRetryMS: 1000\n"
                         "lttSynRetries: 15\n"
                         "lttSynPending: 16\n"
                         "lttFailWaitSec: 60\n"
                         "lttMaxFailRetries: 100\n"
                         "lttL2WTQLimit: 512 8192\n"
                         "lttL2WUQLimit: 512 8192\n"
                         "lttW2LTQLimit: 512 8192\n"
                         "lttW2LUQLimit: 512 8192\n"
                         "lttRtoMin: 1000\n"
                         "lttIdleSec: 1200\n"
                         "MaxNumOfLTTv2Tunnels(RO): 2048\n"
                         "tcpOnly: 1\n"
                         "pmtuBhRetrans: 255\n"
                         "PmtuRegrowMS: 600000\n"
                         "LttPmtuRegrowMS: 3600000\n"
                         "LttNotifyPmtuIgnMS: 3000\n"
                         "LttNotifyPmtuIgnCnt: 10\n"
                         "ultraBoostWin: 0\n"
                         "SchdMinDeltaUS: 50\n";
    EXPECT_EQ(static_cast<int>(strlen(golden)), n);
    EXPECT_STREQ(golden, page.data());
    // A page too small for the text keeps what fits, terminated.
    char small[16];
    EXPECT_EQ(15, ORV_BaseCfgRead(oe, 15, 0, small, sizeof(small)));
    EXPECT_STREQ("engine: 16384 1", small);
}

// The three items command 15 stores directly, the listen ports and the engine sizes, each read
// back from the engine as the text wrote it.
TEST_F(EngineFlow, SettingsTextStoredItems)
{
    struct Seg {
        const char *Text;
        std::vector<std::pair<uint32_t, uint32_t>> Want;
        uint8_t Acc, Has;
    } segs[] = {
        {"lanSegment C0A80000/16 C0A80100/24 1", {{0xc0a80000, 16}, {0xc0a80100, 24}}, 1, 1},
        {"lanSegment C0A80000/16 0", {{0xc0a80000, 16}}, 0, 1},
        {"lanSegment C0A80000/40", {{0xc0a80000, 32}}, 0, 1},      // lengths above 32 are 32
        {"lanSegment C0A80000/16x 1", {}, 0, 0},                   // glued character: no flag
        {"lanSegment C0A80000/16 zz 1", {{0xc0a80000, 16}}, 0, 1}, // unparsable: ends, no flag
        {"lanSegment 1", {}, 0, 0},                                // a flag alone
        {"lanSegment 0/8 C0A80100/24 1", {}, 0, 0},                // a zero first address
        {"lanSegment", {}, 0, 0},
    };
    for (const Seg &c : segs) {
        const uint32_t len = static_cast<uint32_t>(strlen(c.Text));
        ASSERT_EQ(static_cast<int>(len), ORV_BaseCfgWrite(oe, 15, c.Text, len)) << c.Text;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (int i = 0; i < 32 && oe->LanSegment[i] != 0; i++)
            got.emplace_back(oe->LanSegment[i], oe->LanSegmentLen[i]);
        EXPECT_EQ(c.Want, got) << c.Text;
        EXPECT_EQ(c.Acc, oe->LanSegmentAcc) << c.Text;
        EXPECT_EQ(c.Has, oe->HasLanSegment) << c.Text;
    }

    struct Filter {
        const char *Text;
        int Result; // 0: the text's length
        uint32_t Addr, Len;
    } filters[] = {
        {"ipFilter AC100000/12", 0, 0xac100000, 12},
        {"ipFilter C0A80101/32", 0, 0xc0a80101, 32},
        {"ipFilter C0A80101", -EINVAL, 0, 0}, // no length: cleared and refused
        {"ipFilter C0A80101/33", -EINVAL, 0, 0},
        {"ipFilter C0A80101/8x", -EINVAL, 0, 0},
        {"ipFilter", -EINVAL, 0, 0},
    };
    for (const Filter &c : filters) {
        oe->IpFilter[0] = 0x01020304;
        oe->IpFilter[1] = 7;
        const uint32_t len = static_cast<uint32_t>(strlen(c.Text));
        EXPECT_EQ(c.Result ? c.Result : static_cast<int>(len), ORV_BaseCfgWrite(oe, 15, c.Text, len)) << c.Text;
        EXPECT_EQ(c.Addr, oe->IpFilter[0]) << c.Text;
        EXPECT_EQ(c.Len, oe->IpFilter[1]) << c.Text;
    }

    struct Ports {
        const char *Text;
        int Result;
        std::vector<uint16_t> Want;
    } ports[] = {
        {"lttListenPort 18000 0 18001", 0, {18000}},
        {"lttListenPort 18000 18001", 0, {18000, 18001}},
        {"lttListenPort 1 2 3 4 5 6 7 8 9", 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"lttListenPort 18000 x 5", 0, {18000}},
        {"lttListenPort 70000", -EINVAL, {18000}}, // refused: the list stays
        {"lttListenPort", 0, {}},
    };
    for (const Ports &c : ports) {
        const uint32_t len = static_cast<uint32_t>(strlen(c.Text));
        EXPECT_EQ(c.Result ? c.Result : static_cast<int>(len), ORV_BaseCfgWrite(oe, 15, c.Text, len)) << c.Text;
        uint16_t got[8];
        ORV_EngineLttGetListenPorts(engine, got, 8);
        std::vector<uint16_t> v;
        for (int i = 0; i < 8 && got[i]; i++)
            v.push_back(got[i]);
        EXPECT_EQ(c.Want, v) << c.Text;
    }
    // Nine ports in one record are refused and leave the list as it was.
    QN_CONF_ENGINE_MULTI_VALUE m = {};
    m.Type = 109;
    m.Num = 9;
    EXPECT_EQ(-ENOMEM, QN_DpConfEngineMultiFunc(oe, &m));

    const uint32_t flows = oe->Param.MaxNumOfFlows;
    EXPECT_EQ(-EINVAL, ORV_BaseCfgWrite(oe, 15, "engine 1000 100", 15)) << "three numbers needed";
    EXPECT_EQ(flows, oe->Param.MaxNumOfFlows);
    EXPECT_EQ(13, ORV_BaseCfgWrite(oe, 15, "reservePage 5", 13));
    EXPECT_EQ(5u, oe->PageReserve);
}

// The statistics text by display level: nothing up to 4, flows and traffic from 5, non-zero
// failure and discard counters from 6, non-zero base counters from 7.
TEST_F(EngineFlow, StatisticsTextByDisplayLevel)
{
    ORV_ENGINE_STATISTICS &st = engine->Statistics;
    const ORV_ENGINE_STATISTICS saved = st;
    st = ORV_ENGINE_STATISTICS{};
    st.V4.NumOfFlows = 3;
    st.V6.NumOfFlows = 1;
    st.V4.Traffic.TotalBytes[0][0] = 100; // LAN in
    st.V6.Traffic.TotalBytes[0][0] = 20;
    st.V4.Traffic.TotalBytes[1][0] = 7;   // WAN out
    st.V4.Traffic.TotalPackets[1][1] = 9; // WAN in
    st.Udp.PacketBasePoolLowDiscards = 4;
    st.Ltt.NoTunnelDiscards = 2;
    oe->Counter[ORV_BASE_CNT_TCP_ONLY_BYPASS] = 6;
    const std::string level5 = "NumOfFlows                  = 4\n"
                               "NumOfTcpFlows               = 0\n"
                               "NumOfAccFlows               = 0\n"
                               "NumOfActFlows               = 0\n"
                               "V4.NumOfFlows               = 3\n"
                               "V4.NumOfTcpFlows            = 0\n"
                               "V4.NumOfAccFlows            = 0\n"
                               "V4.NumOfActFlows            = 0\n"
                               "V6NumOfFlows                = 1\n"
                               "V6NumOfTcpFlows             = 0\n"
                               "V6NumOfAccFlows             = 0\n"
                               "V6NumOfActFlows             = 0\n"
                               "LanInBytes                  = 120\n"
                               "LanOutBytes                 = 0\n"
                               "WanInBytes                  = 0\n"
                               "WanOutBytes                 = 7\n"
                               "LanInPackets                = 0\n"
                               "LanOutPackets               = 0\n"
                               "WanInPackets                = 9\n"
                               "WanOutPackets               = 0\n"
                               "V4.LanInBytes               = 100\n"
                               "V4.LanOutBytes              = 0\n"
                               "V4.WanInBytes               = 0\n"
                               "V4.WanOutBytes              = 7\n"
                               "V4.LanInPackets             = 0\n"
                               "V4.LanOutPackets            = 0\n"
                               "V4.WanInPackets             = 9\n"
                               "V4.WanOutPackets            = 0\n"
                               "V6LanInBytes                = 20\n"
                               "V6LanOutBytes               = 0\n"
                               "V6WanInBytes                = 0\n"
                               "V6WanOutBytes               = 0\n"
                               "V6LanInPackets              = 0\n"
                               "V6LanOutPackets             = 0\n"
                               "V6WanInPackets              = 0\n"
                               "V6WanOutPackets             = 0\n";
    // The pools report what is free, so their lines show at level 6 too.
    char pools[128];
    snprintf(pools, sizeof(pools), "AvailPackets                = %u\nAvailPacketBases            = %u\n",
             engine->PacketPool[0].NumAvailable, engine->PacketBasePool.NumAvailable);
    const std::string level6 = level5 + pools +
                               "Udp.PacketBasePoolLowDiscads= 4\n" // a label of 28 characters
                               "Ltt.NoTunnelDiscards        = 2\n";
    const std::string level7 = level6 + "BaseTcpOnlyBypass           = 6\n";
    struct Case {
        uint8_t Level;
        std::string Want;
    } cases[] = {{4, ""}, {5, level5}, {6, level6}, {7, level7}, {200, level7}, {255, "UNSUPPORTED.\n"}};
    std::vector<char> page(8192);
    for (const Case &c : cases) {
        oe->DisplayLevel = c.Level;
        const int n = ORV_BaseCfgRead(oe, 7, 0, page.data(), static_cast<uint32_t>(page.size()));
        EXPECT_EQ(static_cast<int>(c.Want.size()), n) << int(c.Level);
        EXPECT_EQ(c.Want, std::string(page.data())) << int(c.Level);
    }
    oe->Counter[ORV_BASE_CNT_TCP_ONLY_BYPASS] = 0;
    st = saved;
}

TEST_F(EngineFlow, ConfigurationTextRowsAndVersion)
{
    struct Write {
        uint32_t Cmd;
        const char *Text;
        int Result; // 0: the text's length
    } writes[] = {
        {6, "1", 0},
        {6, "abc", 0}, // no digits: 0, the flag goes off again
        {6, "0x1", 0},
        {15, "lttL2WTQLimit 900 100", 0},
        {15, "lttL2WTQLimitAndMore 900 300", 0}, // a name beginning with a listed one matches it
        {15, "noSuchSetting 5", 0},              // accepted, changes nothing
        {15, "tcpFlags", -EINVAL},
        {15, "", -EINVAL},
        {15, "pcapFileNum 256", -EINVAL},
        {15, "lttListenPort 70000", -EINVAL},
        {12, "1", -EFAULT},
        {99, "1", -EFAULT},
    };
    for (const Write &w : writes) {
        const uint32_t len = static_cast<uint32_t>(strlen(w.Text));
        EXPECT_EQ(w.Result ? w.Result : static_cast<int>(len), ORV_BaseCfgWrite(oe, w.Cmd, w.Text, len))
            << w.Cmd << " " << w.Text;
    }
    EXPECT_EQ(300u, uint32_t(ORV_ECfg.LttL2WTLinkLimitMin));
    EXPECT_EQ(900u, uint32_t(ORV_ECfg.LttL2WTLinkLimitMax));
    char page[256];
    // The version page names a commit of the tree it was built from (none for a tree without git).
    ASSERT_GT(ORV_BaseCfgRead(oe, 8, 0, page, sizeof(page)), 0);
    const std::string rev = qntest::BannerRevision(page, "engine  : ", "\n");
    EXPECT_TRUE(qntest::NamesACommitOf(QN_SOURCE_DIR, rev));
    const std::string version = "3.12.8.0\nengine  : " + rev + "\nclsf    : " + rev + "\nbasecode: " + rev + "\n";
    struct Read {
        uint32_t Cmd;
        const char *Text; // null: -14
    } reads[] = {
        {6, "1\n"},  {3, "1\n"}, // flow control is on by default
        {20, "0\n"}, {8, version.c_str()}, {12, nullptr}, {2, nullptr},
    };
    for (const Read &r : reads) {
        const int n = ORV_BaseCfgRead(oe, r.Cmd, 0, page, sizeof(page));
        if (!r.Text) {
            EXPECT_EQ(-EFAULT, n) << r.Cmd;
            continue;
        }
        EXPECT_EQ(static_cast<int>(strlen(r.Text)), n) << r.Cmd;
        EXPECT_STREQ(r.Text, page) << r.Cmd;
    }
    char small[5];
    EXPECT_EQ(4, ORV_BaseCfgRead(oe, 8, 0, small, sizeof(small))) << "cut at the page, still terminated";
    EXPECT_STREQ("3.12", small);
    ORV_BaseCfgWrite(oe, 6, "0", 1);
    ORV_BaseCfgWrite(oe, 15, "lttL2WTQLimit 512 8192", 22);
}
