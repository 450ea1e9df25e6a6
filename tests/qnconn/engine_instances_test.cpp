// The engine instances behind QN_EngineIn, run without processor threads: the length check, the
// unknown engine, the rings' reserve, the worker's budget split and the engine output by
// interface number.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineInternal.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_engine.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_settings.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_timer.h"

int QN_TestEngineCaptureSet(uint8_t EngineId, uint32_t On);
ORV_ENGINE_STATISTICS *QN_TestEngineStatistics(uint8_t EngineId);
void QN_TestEngineCaptureFlush(void);

namespace {

// Reads 0 while no statistics block exists. The tests compare against a value taken beforehand, so
// earlier counts do not disturb them.
uint64_t Stat(uint32_t Index)
{
    return g_QnStats ? QN_StatsCounters(g_QnStats)[Index] : 0;
}

// An IPv4 UDP (or TCP with the given flags) packet as the datapath hands it over.
QN_OPAQUE_PACKET *Ip4(bool W2L, int TotalLenDelta = 0, uint8_t Proto = 17, uint8_t TcpFlags = 0x10)
{
    // 20 bytes of IPv4 header and 20 behind it: a TCP header without options, or a UDP header of 8
    // with 12 bytes of payload.
    const uint32_t total = 40;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    // The 14 bytes between the layer-2 and layer-3 offsets stand for an Ethernet header; the data
    // itself starts at the IP header.
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.L4Offset = 84;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = total;
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    ip[0] = 0x45;
    ip[2] = 0;
    // Only the length written in the header moves with the delta, not DataLen: a delta of 1 claims
    // 41 bytes where 40 are present.
    ip[3] = static_cast<uint8_t>(total + TotalLenDelta);
    ip[8] = 64;
    ip[9] = Proto;
    const uint8_t a[4] = {10, 0, 0, 2}, b[4] = {10, 1, 0, 2};
    memcpy(ip + 12, W2L ? b : a, 4);
    memcpy(ip + 16, W2L ? a : b, 4);
    ip[20] = 0x9c;
    ip[21] = 0x40;
    ip[23] = 53 + 1;
    if (Proto == 6) {
        ip[32] = 0x50;
        ip[33] = TcpFlags;
    } else {
        // The UDP length covers its own header: 8 + 12 = 20.
        ip[25] = 20;
    }
    // Counts the Ethernet header as well, 54 in all; the byte statistics checked further down use
    // this figure.
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->IfIndex = 1;
    if (W2L)
        p->PacketFlags |= QN_PKT_FLAG_W2L;
    return p;
}

// Builds one engine without processor threads for each test. Queued packets therefore stay in the
// rings until the test itself calls the worker, which makes the counters exact.
class EngineInstances : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A return other than 0 means this fixture did not make the cache, and TearDown then
        // leaves it alone.
        ownCache = QN_OpaquePacketCacheInit() == 0;
        QN_StatsInit();
        // Must come before QN_ProcessorInit, so that no thread is started that would drain the
        // rings behind the test's back.
        QN_ProcessorThreadsSet(false);
        ASSERT_EQ(0, QN_ProcessorInit());
        ASSERT_EQ(1, QN_EngineNum());
    }
    void TearDown() override
    {
        // The processor goes first, while the statistics and the packet cache it uses still exist;
        // the thread setting is put back for the suites that follow.
        QN_ProcessorExit();
        QN_ProcessorThreadsSet(true);
        QN_StatsRelease();
        // Suites after this one start the datapath, which makes the packet cache itself.
        if (ownCache)
            QN_OpaquePacketCacheRelease();
    }
    bool ownCache = false;
    static QN_ENGINE_WORKER_STATS Stats()
    {
        QN_ENGINE_WORKER_STATS s{};
        EXPECT_EQ(1, QN_EngineStats(0, &s, nullptr));
        return s;
    }
};

// A packet with a wrong length is dropped yet answered with 0, so the return value alone cannot
// tell it from an accepted one. The LAN enqueue counter and the two drop counters settle which it
// was.
TEST_F(EngineInstances, EntryChecksAndUnknownEngine)
{
    const uint64_t mismatch = Stat(QN_STATS_IDX_EngInIpLenMismatch);
    const uint64_t noEngine = Stat(QN_STATS_IDX_DpNoEngineDrop);
    struct Case {
        const char *Name;
        int Delta;
        uint32_t ExtraFlags;
        uint8_t EngineId;
        int Want;
        bool WantQueued;
    } cases[] = {
        {"length agrees", 0, 0, 0, 0, true},
        {"one byte more", 1, 0, 0, 0, false},
        {"one byte less", -1, 0, 0, 0, false},
        {"IPv6 flag skips the check", 1, QN_PKT_FLAG_IPV6, 0, 0, true},
        {"engine id equal to the count", 0, 0, 1, -QN_ERR_NOENGINE, false},
    };
    // Running totals: the table adds to them as it goes and the counters are compared once at the
    // end.
    uint64_t wantMismatch = mismatch, wantNoEngine = noEngine;
    for (const Case &c : cases) {
        const uint32_t before = static_cast<uint32_t>(Stats().LanEnqueuePkt);
        QN_OPAQUE_PACKET *p = Ip4(false, c.Delta);
        p->PacketFlags |= c.ExtraFlags;
        EXPECT_EQ(c.Want, QN_EngineIn(p, c.EngineId)) << c.Name;
        EXPECT_EQ(before + (c.WantQueued ? 1 : 0), Stats().LanEnqueuePkt) << c.Name;
        // Result 0 without a queued packet can only be the length check in this table, which is
        // how the two rows with a delta and no IPv6 flag are counted.
        if (!c.WantQueued && c.Want == 0)
            wantMismatch++;
        if (c.Want == -QN_ERR_NOENGINE)
            wantNoEngine++;
    }
    EXPECT_EQ(wantMismatch, Stat(QN_STATS_IDX_EngInIpLenMismatch));
    EXPECT_EQ(wantNoEngine, Stat(QN_STATS_IDX_DpNoEngineDrop));
    // A null packet is accepted quietly with 0.
    EXPECT_EQ(0, QN_EngineIn(nullptr, 0));
    // A value the call would hardly produce by itself: finding it again shows that an unknown
    // engine leaves the output untouched.
    uint32_t nextEvent = 12345;
    QN_ENGINE_WORKER_STATS s;
    EXPECT_EQ(0, QN_EngineStats(3, &s, &nextEvent));
    EXPECT_EQ(12345u, nextEvent);
}

// No worker runs here, so nothing leaves the ring while it is filled and the limit is met at an
// exact count.
TEST_F(EngineInstances, RingKeepsEightSlotsFree)
{
    for (uint32_t i = 0; i < 14328; i++)
        ASSERT_EQ(0, QN_EngineIn(Ip4(false), 0));
    uint32_t lan = 0, wan = 0;
    QN_EngineQueueEleNum(0, &lan, &wan);
    EXPECT_EQ(14328u, lan);
    EXPECT_EQ(0, QN_EngineIn(Ip4(false), 0)); // the 14329th still fits
    EXPECT_EQ(0u, Stats().IncomingQueueFullDisc);
    // The refusal shows in IncomingQueueFullDisc and in the unchanged ring count, not in the
    // return value, which stays 0.
    EXPECT_EQ(0, QN_EngineIn(Ip4(false), 0)); // and the next is refused
    EXPECT_EQ(1u, Stats().IncomingQueueFullDisc);
    QN_EngineQueueEleNum(0, &lan, &wan);
    EXPECT_EQ(14329u, lan);
    // An id with bit 7 set leaves the outputs alone.
    lan = wan = 7;
    QN_EngineQueueEleNum(0x80, &lan, &wan);
    EXPECT_EQ(7u, lan);
}

TEST_F(EngineInstances, WorkerSplitsItsBudgetBetweenTheRings)
{
    // Segments the engine refuses (SYN with FIN) are still taken from the rings and freed.
    for (int i = 0; i < 100; i++)
        QN_EngineIn(Ip4(false, 0, 6, 0x03), 0);
    for (int i = 0; i < 10; i++)
        QN_EngineIn(Ip4(true, 0, 6, 0x03), 0);
    // 100 LAN and 10 WAN packets meet a budget of 64. Half of it, 32, goes to the LAN ring, the
    // WAN ring gives its 10, and the remaining 22 go to the LAN ring again: 32 + 10 + 22 = 64.
    EXPECT_EQ(64, QN_EngineWorker(0, 64));
    QN_ENGINE_WORKER_STATS s = Stats();
    EXPECT_EQ(54u, s.LanQProcessPkt); // 32 in the first pass, 22 in the second
    EXPECT_EQ(10u, s.WanQProcessPkt);
    uint32_t lan = 0, wan = 0;
    QN_EngineQueueEleNum(0, &lan, &wan);
    EXPECT_EQ(46u, lan);
    EXPECT_EQ(0u, wan);
    // The 46 left over are fewer than the budget, so the worker returns what it took; after that
    // it finds nothing. An engine number that does not exist also gives 0.
    EXPECT_EQ(46, QN_EngineWorker(0, 64));
    EXPECT_EQ(0, QN_EngineWorker(0, 64));
    EXPECT_EQ(0, QN_EngineWorker(9, 64));
}

TEST_F(EngineInstances, TunnelOutputByInterfaceBit)
{
    // Bit 7 of the output interface sends into a connection's tunnel, its absence out of one;
    // with no connection 0x12 each ends at the connection layer's own drop counter.
    struct Case {
        // The connection is the byte above the low one: 0x1280 is connection 0x12 with bit 7 set,
        // 0x1300 connection 0x13 with it clear.
        uint32_t OutIfIndex;
        uint16_t Flags;
        char WantKind;
    } cases[] = {
        {0x1280, ORV_TRANSIT_FLAG_L2W, 'T'},
        {0x1200, ORV_TRANSIT_FLAG_L2W, 'R'},
        {0x1300, ORV_TRANSIT_FLAG_W2L, 'R'}, // out of the tunnel toward the LAN side
    };
    for (const Case &c : cases) {
        // The tunnel counters are global and keep what earlier rows added, so each row measures
        // only its own step.
        const uint64_t tx = g_ConnTunnelStats.tx_conn_no_conn_drop.load();
        const uint64_t rx = g_ConnTunnelStats.rx_cont_no_conn_drop.load();
        QN_OPAQUE_PACKET *p = Ip4(false);
        p->Flags = c.Flags;
        ORV_TRANSIT t{};
        t.OutIfIndex = c.OutIfIndex;
        t.PolicyId = 0x20000005;
        EXPECT_EQ(0, QN_TxqSendPacket(0, p, &t));
        // Both counters are checked for each row, so a packet that took the wrong road shows up
        // twice: missing in one and surplus in the other.
        EXPECT_EQ(tx + (c.WantKind == 'T' ? 1 : 0), g_ConnTunnelStats.tx_conn_no_conn_drop.load())
            << std::hex << c.OutIfIndex;
        EXPECT_EQ(rx + (c.WantKind == 'R' ? 1 : 0), g_ConnTunnelStats.rx_cont_no_conn_drop.load())
            << std::hex << c.OutIfIndex;
    }
}

// With policy statistics counting what is really sent, a packet the engine sends toward the WAN
// counts for its policy; one toward the LAN or into a tunnel connection does not count here.
TEST_F(EngineInstances, PacketsSentTowardTheWanCountForTheirPolicy)
{
    // The rule table may already be up from elsewhere in the process. Only what this test starts
    // does it stop again, in the reverse order: rules, sets, timers.
    const bool ownRules = !QN_RuleTblIsInited();
    if (ownRules) {
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
    }
    char rule[] = "insert zone=1 vpn=any customer=3 preid=0 id=4242 timestamp=0 match=() actions=(output=0)";
    ASSERT_EQ(QN_RuleCmdConfig(rule, 0), 0);
    QN_RULE_ENTRY *e = nullptr;
    // The slot the rule landed in is not known beforehand, so the first 16 are searched for its
    // policy id.
    for (uint16_t i = 0; i < 16 && e == nullptr; i++) {
        QN_RULE_ENTRY *r = QN_GetRuleEntry(0, i);
        if (r != nullptr && r->PolicyId == 4242)
            e = r;
    }
    ASSERT_NE(e, nullptr);
    const uint32_t policy = e->PolicyId;
    // The setting belongs to no single rule or engine, so it is switched off again below and later
    // tests start without it.
    QN_RuleSetPolicyStatsRealSendCountEnable(true);
    struct Out {
        uint32_t OutIfIndex;
        uint16_t Flags;
        uint64_t Counted;
    } outs[] = {{1, ORV_TRANSIT_FLAG_L2W, 1}, {257, ORV_TRANSIT_FLAG_W2L, 0}, {0x1280, ORV_TRANSIT_FLAG_L2W, 0}};
    for (const Out &o : outs) {
        const uint64_t packets = e->PacketsSend.load(), bytes = e->BytesSend.load();
        QN_OPAQUE_PACKET *p = Ip4(o.Flags == ORV_TRANSIT_FLAG_W2L);
        p->Flags = o.Flags;
        // Taken before the send, which consumes the packet; reading it from the packet afterwards
        // would touch memory that may be gone.
        const uint16_t l2Len = p->L2Len;
        ORV_TRANSIT t{};
        t.OutIfIndex = o.OutIfIndex;
        // The policy travels with the engine's mark added. The counters of rule 4242 move only if
        // the mark is removed again before the lookup.
        t.PolicyId = policy | QN_ENGINE_POLICY_MARK; // as it entered the engine
        EXPECT_EQ(0, QN_TxqSendPacket(0, p, &t));
        EXPECT_EQ(packets + o.Counted, e->PacketsSend.load()) << o.OutIfIndex;
        // The bytes are counted with the Ethernet header: the one packet that counts adds 54, the
        // others 0.
        EXPECT_EQ(bytes + o.Counted * l2Len, e->BytesSend.load()) << o.OutIfIndex;
    }
    QN_RuleSetPolicyStatsRealSendCountEnable(false);
    if (ownRules) {
        QN_RuleExit();
        QN_IPSetExit();
        QN_TimerModuleExit();
    }
}

// With a single engine any flow must land on engine 0. The rest checks the hash, the reference
// pair and the answers for engines that do not exist.
TEST_F(EngineInstances, EngineChoiceAndReferences)
{
    const uint8_t a[4] = {10, 0, 0, 2}, b[4] = {10, 1, 0, 2};
    EXPECT_EQ(0, QN_EngineIdGetBy5TupleHash(0, a, b, 1000, 80));
    // Both directions of a flow hash alike.
    EXPECT_EQ(QN_DoCalcToeplitzHash(0, a, b, 1000, 80), QN_DoCalcToeplitzHash(0, b, a, 80, 1000));
    // Bit 31 is clear, so the hash stays non-negative when it is held in a signed 32-bit integer.
    EXPECT_EQ(0u, QN_DoCalcToeplitzHash(0, a, b, 1000, 80) & 0x80000000u);
    QN_ENGINE_CTX *e = QN_EngineGet(0);
    ASSERT_NE(nullptr, e);
    // Gives back the reference QN_EngineGet took. One left over would matter at teardown, since
    // releasing an engine has to deal with the references still held.
    QN_EnginePut(e);
    EXPECT_EQ(nullptr, QN_EngineGet(1));
    QN_EnginePut(nullptr);
    EXPECT_EQ(0, QN_EngineGetCpuId(0));
    // 255 stands for no processor, the answer for an engine number without an engine.
    EXPECT_EQ(255, QN_EngineGetCpuId(4));
    char buf[64] = "";
    EXPECT_EQ(-QN_ERR_NOENGINE, QN_EngineConfigGet(2, buf, sizeof(buf), 3));
}

// One record of a capture file: the IPv4 pair of a packet (behind its 14-byte pseudo Ethernet
// header), or a marker's code and value.
struct CapturedRec {
    // Decides how A and B are read: code and value for a marker, source and destination address
    // for a packet.
    bool Marker;
    uint32_t A, B;
};

uint32_t Be32(const uint8_t *P)
{
    // Capture payloads are in network order; bytes 0a 00 00 02 give 0x0a000002 on any machine.
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

std::vector<CapturedRec> Captured(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<CapturedRec> out;
    // Reading starts behind the first 64 bytes of the file. Each step needs a whole 16-byte record
    // header, and off then moves over the header and the data, so an empty or missing file simply
    // yields no records.
    for (size_t off = 64; off + 16 <= b.size();) {
        uint32_t h[4];
        memcpy(h, &b[off], 16);
        off += 16;
        // The third header word is the number of bytes stored. A last record cut short ends the
        // reading instead of running past the buffer.
        if (off + h[2] > b.size())
            break;
        const uint8_t *r = &b[off];
        // A marker is exactly 24 bytes: its name at the start, the code at 16 and the value at 20.
        // The length is compared first, so memcmp stays within the record.
        if (h[2] == 24 && memcmp(r, "ORVEX-MARKER", 12) == 0)
            out.push_back(CapturedRec{true, Be32(r + 16), Be32(r + 20)});
        else if (h[2] >= 14 + 20)
            out.push_back(CapturedRec{false, Be32(r + 14 + 12), Be32(r + 14 + 16)});
        off += h[2];
    }
    return out;
}

// Counts exact matches of kind and both values, so a packet seen in the opposite direction is a
// different record.
size_t Count(const std::vector<CapturedRec> &V, bool Marker, uint32_t A, uint32_t B)
{
    size_t n = 0;
    for (const CapturedRec &r : V)
        n += (r.Marker == Marker && r.A == A && r.B == B) ? 1 : 0;
    return n;
}

// Sends two packets in and four out, then reads the LAN and WAN capture files back. Direction is
// recognised by the address order, since Ip4 swaps the addresses for W2L.
TEST_F(EngineInstances, CaptureSeesWhatEntersAndLeavesTheEngine)
{
    char tmpl[] = "/tmp/qn-engine-cap-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    // The length passed includes the terminating zero.
    ASSERT_EQ(0, QN_NetIoPcapDirRootSet(root.c_str(), static_cast<uint32_t>(root.size() + 1)));
    // No processor thread runs here: the test is the engine thread.
    ASSERT_EQ(0, QN_TestEngineCaptureSet(0, 1));

    const uint32_t lanHost = 0x0a000002, wanHost = 0x0a010002;
    // Into the engine from both rings. No shaper exists in this fixture, so the engine drops both
    // (reason 28) and marks each drop in the file of the side it came from.
    ASSERT_EQ(0, QN_EngineIn(Ip4(false), 0));
    ASSERT_EQ(0, QN_EngineIn(Ip4(true), 0));
    // Both packets count as processed although the engine drops them: the worker's result is what
    // it took from the rings.
    EXPECT_EQ(2, QN_EngineWorker(0, 64));
    // Out of the engine: to an interface on either side, into and out of a tunnel connection.
    struct Out {
        uint32_t OutIfIndex;
        uint16_t Flags;
    } outs[] = {{1, ORV_TRANSIT_FLAG_L2W},
                {257, ORV_TRANSIT_FLAG_W2L},
                {0x1280, ORV_TRANSIT_FLAG_L2W},
                {0x1300, ORV_TRANSIT_FLAG_W2L}};
    for (const Out &o : outs) {
        QN_OPAQUE_PACKET *p = Ip4(o.Flags == ORV_TRANSIT_FLAG_W2L);
        p->Flags = o.Flags;
        ORV_TRANSIT t{};
        t.OutIfIndex = o.OutIfIndex;
        EXPECT_EQ(0, QN_TxqSendPacket(0, p, &t));
    }
    // Needed before the files are read: records not yet written out would otherwise be missing
    // from the counts below.
    QN_TestEngineCaptureFlush();
    ASSERT_EQ(0, QN_TestEngineCaptureSet(0, 0));

    const std::vector<CapturedRec> lan = Captured(root + "/0/lan0.pcap");
    const std::vector<CapturedRec> wan = Captured(root + "/0/wan0.pcap");
    // 28 is 0x1c, so the code is 0xf01c0000; an identification other than 0 would show in the low
    // 16 bits.
    const uint32_t dropMarker = 0xf0000000u | (28u << 16); // IPv4 identification 0
    EXPECT_EQ(1u, Count(lan, false, lanHost, wanHost)) << "from the LAN ring";
    EXPECT_EQ(2u, Count(lan, false, wanHost, lanHost)) << "sent to the LAN, out of the tunnel";
    // The marker's value is the WAN host in both files: the destination of the packet from the LAN
    // ring and the source of the one from the WAN ring.
    EXPECT_EQ(1u, Count(lan, true, dropMarker, wanHost));
    EXPECT_EQ(1u, Count(wan, false, wanHost, lanHost)) << "from the WAN ring";
    EXPECT_EQ(2u, Count(wan, false, lanHost, wanHost)) << "sent to the WAN, into the tunnel";
    EXPECT_EQ(1u, Count(wan, true, dropMarker, wanHost));
    // One packet in, two out and one marker make 4 records per file; the totals prove that nothing
    // else was captured.
    EXPECT_EQ(4u, lan.size());
    EXPECT_EQ(4u, wan.size());
    EXPECT_EQ(0, system(("rm -rf '" + root + "'").c_str()));
}

TEST(EnginePppoeFix, CarriedPppoeHeaderGetsTheInnerLength)
{
    // Outer IPv4 + TCP, an LTT v2 record of 8 bytes, an inner IPv4 packet of 40 bytes, then the
    // carried layer-2 header of 22 bytes (Ethernet, PPPoE session, PPP protocol).
    struct Case {
        const char *Name;
        uint16_t EtherType;
        uint8_t RecordByte0;
        // 40 bytes of inner packet and the 2 bytes of PPP protocol, which the PPPoE length covers,
        // give 42.
        uint16_t Want; // PPPoE length after the fix
    } cases[] = {
        {"PPPoE carried", 0x8864, 0x20, 42},
        {"not PPPoE", 0x0800, 0x20, 0x1111},
        {"record bit 3 set", 0x8864, 0x28, 0x1111},
        {"not a version 2 record", 0x8864, 0x10, 0x1111},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buf(256, 0);
        // 20 + 20 + 8 + 40 + 22 = 110 bytes. Starting at 64 they end at 174, inside the 256-byte
        // buffer, and the length still fits the single low byte written to ip[3].
        const uint32_t n = 40, l2 = 22, total = 20 + 20 + 8 + n + l2;
        uint8_t *ip = &buf[64];
        ip[0] = 0x45;
        ip[2] = 0;
        ip[3] = static_cast<uint8_t>(total);
        ip[9] = 6;
        ip[32] = 0x50;
        uint8_t *rec = ip + 40;
        // The record's first byte carries the version in its upper half, 0x20 for version 2, and
        // its second the length of the carried layer-2 header.
        rec[0] = c.RecordByte0;
        rec[1] = l2;
        rec[8] = 0x45;
        // The inner packet starts 8 bytes into the record, so rec[11] is the low byte of its IPv4
        // total length.
        rec[11] = n;
        // The carried header is the last 22 bytes, from offset 88: EtherType at 12, PPPoE length
        // at 18, PPP protocol at 20.
        uint8_t *hdr = ip + total - l2;
        hdr[12] = static_cast<uint8_t>(c.EtherType >> 8);
        hdr[13] = static_cast<uint8_t>(c.EtherType);
        // A filler no row computes, so finding 0x1111 afterwards proves the field was not written.
        hdr[18] = hdr[19] = 0x11;
        QN_OPAQUE_PACKET p{};
        p.EnvPacket.Buf = buf.data();
        p.EnvPacket.BufSize = static_cast<uint16_t>(buf.size());
        p.EnvPacket.L3Offset = 64;
        p.EnvPacket.Tail = ip + total;
        _ORV_BaseLttUpdatePPPoeEPayloadLen(&p, ip);
        EXPECT_EQ(c.Want, hdr[18] << 8 | hdr[19]) << c.Name;
    }
}

// The engines' discard counters as one record: each field from the engine counter of its name
// (IPv4 and IPv6 general counters added), what the record does not carry left out; and IMC
// module 3 op 32, which sums them over the engines there are.
TEST_F(EngineInstances, EngineStatisticsRecord)
{
    // Set fills engine counters and Want the record they must give. Counters set without a partner
    // in Want, such as CreateFlows, are those the record leaves out.
    struct Row {
        const char *What;
        std::function<void(ORV_ENGINE_STATISTICS &)> Set;
        std::function<void(QN_ENGINE_STATS &)> Want;
    } rows[] = {
        {"reassembly drops of both families add",
         [](ORV_ENGINE_STATISTICS &e) {
             e.V4.ReasDiscards = 3;
             e.V6.ReasDiscards = 4;
             e.V6.ReasBadChksumDiscards = 2;
         },
         [](QN_ENGINE_STATS &w) {
             w.IPV.ReasDiscards = 7;
             w.IPV.ReasBadChksumDiscards = 2;
         }},
        {"malformed and untunnelled",
         [](ORV_ENGINE_STATISTICS &e) {
             e.V4.MalformedDiscards = 1;
             e.V6.MalformedDiscards = 2;
             e.L2.UntunneledDiscards = 5;
         },
         [](QN_ENGINE_STATS &w) {
             w.IPV.MalformedDiscards = 3;
             w.L2_UntunneledDiscards = 5;
         }},
        {"packet and flow failures",
         [](ORV_ENGINE_STATISTICS &e) {
             // Larger than 32 bits can hold, so a copy through a narrower type would lose it.
             e.AcquirePacketFails = 1ULL << 33;
             e.BadComps = 6;
             e.ByteCacheEdgeFails = 7;
             e.AcquirePacketBaseFails = 8;
             e.CreateFlows = 95;
         },
         [](QN_ENGINE_STATS &w) {
             w.AcquirePacketFails = 1ULL << 33;
             w.BadComps = 6;
             w.ByteCacheEdgeFails = 7;
             w.AcquirePacketBaseFails = 8;
         }},
        {"TCP counters by name, past the ones the record leaves out",
         [](ORV_ENGINE_STATISTICS &e) {
             e.Tcp.SchdAckMergeDiscards = 9;
             // This and the next value are left out of the record but lie between ones that are
             // carried; a copy by position instead of by name would let 99 or 98 through.
             e.Tcp.SchdAckOverLimits = 99;
             e.Tcp.AccClsfNoSends = 98;
             e.Tcp.AccClsfSendDiscards = 10;
             e.Tcp.AccPacketMemLowDiscards = 11;
         },
         [](QN_ENGINE_STATS &w) {
             w.Tcp.SchdAckMergeDiscards = 9;
             w.Tcp.AccClsfSendDiscards = 10;
             w.Tcp.AccPacketMemLowDiscards = 11;
         }},
        {"UDP and other protocols apart",
         [](ORV_ENGINE_STATISTICS &e) {
             e.Udp.FlowNullDiscards = 12;
             // The figures for other protocols sit one level deeper in the engine, under Misc.Udp,
             // while the record has them directly under Misc.
             e.Misc.Udp.SchdQueueFullDiscards = 13;
             e.Misc.PacketConsumes = 97;
         },
         [](QN_ENGINE_STATS &w) {
             w.Udp.FlowNullDiscards = 12;
             w.Misc.SchdQueueFullDiscards = 13;
         }},
        {"tunnel counters and the scheduler",
         [](ORV_ENGINE_STATISTICS &e) {
             e.Ltt.TunnelNatSipFails = 14;
             e.Ltt.FragPackets = 96;
             e.Ltt.CryptNoFlowDiscards = 15;
             e.NoSchedulerDiscards = 16;
         },
         [](QN_ENGINE_STATS &w) {
             w.Ltt.TunnelNatSipFails = 14;
             w.Ltt.CryptNoFlowDiscards = 15;
             w.NoSchedulerDiscards = 16;
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        ORV_ENGINE_STATISTICS one{};
        r.Set(one);
        QN_ENGINE_STATS want, sum;
        // Zeroed with memset because the records are compared with memcmp: padding bytes must
        // agree as well, and an initializer need not clear them.
        memset(&want, 0, sizeof(want));
        memset(&sum, 0, sizeof(sum));
        r.Want(want);
        // The function adds to the sum rather than overwriting it, so the caller has to start from
        // zero.
        QN_ConnEngineStatsAdd(&sum, &one);
        EXPECT_EQ(memcmp(&sum, &want, sizeof(want)), 0);
        // A second engine with the same counters doubles every field.
        QN_ConnEngineStatsAdd(&sum, &one);
        QN_ConnEngineStatsAdd(&want, &one);
        EXPECT_EQ(memcmp(&sum, &want, sizeof(want)), 0);
    }

    ORV_ENGINE_STATISTICS out{};
    // Only a slot with an engine answers. A null output, an empty slot and the number 48 give the
    // same -ENOENT.
    EXPECT_EQ(QN_BaseEngineStatGet(0, &out), 0);
    EXPECT_EQ(QN_BaseEngineStatGet(0, nullptr), -ENOENT);
    EXPECT_EQ(QN_BaseEngineStatGet(1, &out), -ENOENT) << "an empty slot";
    EXPECT_EQ(QN_BaseEngineStatGet(48, &out), -ENOENT);

    // The one engine of this fixture, through the IMC handler.
    QN_ENGINE_STATS want;
    memset(&want, 0, sizeof(want));
    ASSERT_EQ(QN_BaseEngineStatGet(0, &out), 0);
    // The expected record comes from the same adding function, so this part tests the handler's
    // road and not the mapping. With no processor threads the counters stand still between this
    // reading and the request.
    QN_ConnEngineStatsAdd(&want, &out);
    ASSERT_EQ(QN_FlexMsgInit(), 0);
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    ASSERT_NE(m, nullptr);
    // Request and reply share one message: the header is written here, and after the handler the
    // reply is read from the same m.
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_ENGINE_STAT);
    EXPECT_EQ(_QNCon_ImcConf(m), 0);
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    EXPECT_EQ(h->RetCode, 0);
    EXPECT_EQ(h->PayloadBytes, sizeof(QN_ENGINE_STATS));
    // The payload is compared only when it has the full size; a shorter one would make memcmp read
    // beyond it.
    if (h->PayloadBytes == sizeof(QN_ENGINE_STATS)) {
        EXPECT_EQ(memcmp(QN_ImcReplyPayload(m), &want, sizeof(want)), 0);
    }
    QN_FlexMsgFree(m);
    QN_FlexMsgRelease();
}

// One counter of the engine record and the engine counters of its name that it sums (the IPv4 and
// IPv6 general counters both; one otherwise).
struct EngineCounterSource {
    const char *Name;
    size_t RecOff, RecWidth;
    // Offsets of the engine counters to add; SIZE_MAX in the second place means there is only one.
    size_t EngOff[2];
    size_t EngWidth;
};

// Builds a row from member names, so offset and width follow the structures by themselves. The
// sizeof operand is not evaluated, so the null pointer is never followed. The width comes from the
// first counter alone, so a and b must be equally wide.
#define QN_ENG_TWO(rec, a, b)                                                                                          \
    EngineCounterSource                                                                                                \
    {                                                                                                                  \
#rec, offsetof(QN_ENGINE_STATS, rec), sizeof(static_cast <QN_ENGINE_STATS *>(nullptr)->rec),                   \
            {offsetof(ORV_ENGINE_STATISTICS, a), offsetof(ORV_ENGINE_STATISTICS, b) },                                 \
             sizeof(static_cast <ORV_ENGINE_STATISTICS *>(nullptr)->a)                                                 \
    }
// The form for one source counter.
#define QN_ENG_ONE(rec, a)                                                                                             \
    EngineCounterSource                                                                                                \
    {                                                                                                                  \
#rec, offsetof(QN_ENGINE_STATS, rec), sizeof(static_cast <QN_ENGINE_STATS *>(nullptr)->rec),                   \
            {offsetof(ORV_ENGINE_STATISTICS, a), SIZE_MAX }, sizeof(static_cast <ORV_ENGINE_STATISTICS *>(nullptr)->a) \
    }

// Copies a counter of 4 or 8 bytes into a zeroed 64-bit value, so on a little-endian machine the
// narrower one comes out extended with zeros. Width must not exceed 8.
uint64_t ReadWidth(const void *Base, size_t Off, size_t Width)
{
    uint64_t v = 0;
    memcpy(&v, static_cast<const uint8_t *>(Base) + Off, Width);
    return v;
}

// With every 32-bit word of the engine's figures its own value, each of the 70 counters of the
// record that IMC module 3 operation 32 answers is the engine counter of its name (IPv4 and IPv6
// added for the general ones), and the record's other bytes stay 0.
TEST_F(EngineInstances, EngineStatisticsRecordCounterByCounter)
{
    static const EngineCounterSource kRows[] = {
        QN_ENG_TWO(IPV.ReasDiscards, V4.ReasDiscards, V6.ReasDiscards),
        QN_ENG_TWO(IPV.ReasBadFragDiscards, V4.ReasBadFragDiscards, V6.ReasBadFragDiscards),
        QN_ENG_TWO(IPV.ReasBadPacketDiscards, V4.ReasBadPacketDiscards, V6.ReasBadPacketDiscards),
        QN_ENG_TWO(IPV.ReasBadChksumDiscards, V4.ReasBadChksumDiscards, V6.ReasBadChksumDiscards),
        QN_ENG_TWO(IPV.MalformedDiscards, V4.MalformedDiscards, V6.MalformedDiscards),
        QN_ENG_ONE(L2_UntunneledDiscards, L2.UntunneledDiscards),
        QN_ENG_ONE(AcquirePacketFails, AcquirePacketFails),
        QN_ENG_ONE(AcquireOpaquePacketFails, AcquireOpaquePacketFails),
        QN_ENG_ONE(CloneOpaquePacketFails, CloneOpaquePacketFails),
        QN_ENG_ONE(TcpPacketLimitFails, TcpPacketLimitFails),
        QN_ENG_ONE(CreateFlowFails, CreateFlowFails),
        QN_ENG_ONE(CreateTcpFlowFails, CreateTcpFlowFails),
        QN_ENG_ONE(CreateCompLinkFails, CreateCompLinkFails),
        QN_ENG_ONE(BadComps, BadComps),
        QN_ENG_ONE(ByteCacheEdgeFails, ByteCacheEdgeFails),
        QN_ENG_ONE(AcquirePacketBaseFails, AcquirePacketBaseFails),
        QN_ENG_ONE(Tcp.IntfLanOutDiscards, Tcp.IntfLanOutDiscards),
        QN_ENG_ONE(Tcp.IntfWanOutDiscards, Tcp.IntfWanOutDiscards),
        QN_ENG_ONE(Tcp.ClsfRecvDiscards, Tcp.ClsfRecvDiscards),
        QN_ENG_ONE(Tcp.ClsfSendDiscards, Tcp.ClsfSendDiscards),
        QN_ENG_ONE(Tcp.PacketPoolLowDiscards, Tcp.PacketPoolLowDiscards),
        QN_ENG_ONE(Tcp.PacketBasePoolLowDiscards, Tcp.PacketBasePoolLowDiscards),
        QN_ENG_ONE(Tcp.MssDiscards, Tcp.MssDiscards),
        QN_ENG_ONE(Tcp.BadAckDiscards, Tcp.BadAckDiscards),
        QN_ENG_ONE(Tcp.BadPacketDiscards, Tcp.BadPacketDiscards),
        QN_ENG_ONE(Tcp.FlowNullDiscards, Tcp.FlowNullDiscards),
        QN_ENG_ONE(Tcp.FlowDropDiscards, Tcp.FlowDropDiscards),
        QN_ENG_ONE(Tcp.FlowDestroyDiscards, Tcp.FlowDestroyDiscards),
        QN_ENG_ONE(Tcp.FlowDestroyAckDiscards, Tcp.FlowDestroyAckDiscards),
        QN_ENG_ONE(Tcp.SchdQueueFullDiscards, Tcp.SchdQueueFullDiscards),
        QN_ENG_ONE(Tcp.SchdAckQueueFullDiscards, Tcp.SchdAckQueueFullDiscards),
        QN_ENG_ONE(Tcp.SchdAckMergeDiscards, Tcp.SchdAckMergeDiscards),
        QN_ENG_ONE(Tcp.AccClsfSendDiscards, Tcp.AccClsfSendDiscards),
        QN_ENG_ONE(Tcp.AccPacketPoolLowDiscards, Tcp.AccPacketPoolLowDiscards),
        QN_ENG_ONE(Tcp.AccPacketMemLowDiscards, Tcp.AccPacketMemLowDiscards),
        QN_ENG_ONE(Udp.IntfLanOutDiscards, Udp.IntfLanOutDiscards),
        QN_ENG_ONE(Udp.IntfWanOutDiscards, Udp.IntfWanOutDiscards),
        QN_ENG_ONE(Udp.ClsfRecvDiscards, Udp.ClsfRecvDiscards),
        QN_ENG_ONE(Udp.ClsfSendDiscards, Udp.ClsfSendDiscards),
        QN_ENG_ONE(Udp.PacketPoolLowDiscards, Udp.PacketPoolLowDiscards),
        QN_ENG_ONE(Udp.PacketBasePoolLowDiscards, Udp.PacketBasePoolLowDiscards),
        QN_ENG_ONE(Udp.FlowNullDiscards, Udp.FlowNullDiscards),
        QN_ENG_ONE(Udp.FlowDropDiscards, Udp.FlowDropDiscards),
        QN_ENG_ONE(Udp.FlowDestroyDiscards, Udp.FlowDestroyDiscards),
        QN_ENG_ONE(Udp.SchdQueueFullDiscards, Udp.SchdQueueFullDiscards),
        QN_ENG_ONE(Misc.IntfLanOutDiscards, Misc.Udp.IntfLanOutDiscards),
        QN_ENG_ONE(Misc.IntfWanOutDiscards, Misc.Udp.IntfWanOutDiscards),
        QN_ENG_ONE(Misc.ClsfRecvDiscards, Misc.Udp.ClsfRecvDiscards),
        QN_ENG_ONE(Misc.ClsfSendDiscards, Misc.Udp.ClsfSendDiscards),
        QN_ENG_ONE(Misc.PacketPoolLowDiscards, Misc.Udp.PacketPoolLowDiscards),
        QN_ENG_ONE(Misc.PacketBasePoolLowDiscards, Misc.Udp.PacketBasePoolLowDiscards),
        QN_ENG_ONE(Misc.FlowNullDiscards, Misc.Udp.FlowNullDiscards),
        QN_ENG_ONE(Misc.FlowDropDiscards, Misc.Udp.FlowDropDiscards),
        QN_ENG_ONE(Misc.FlowDestroyDiscards, Misc.Udp.FlowDestroyDiscards),
        QN_ENG_ONE(Misc.SchdQueueFullDiscards, Misc.Udp.SchdQueueFullDiscards),
        QN_ENG_ONE(Ltt.TunnelLimitFails, Ltt.TunnelLimitFails),
        QN_ENG_ONE(Ltt.TunnelNatSipFails, Ltt.TunnelNatSipFails),
        QN_ENG_ONE(Ltt.TunnelNoRouteDiscards, Ltt.TunnelNoRouteDiscards),
        QN_ENG_ONE(Ltt.TunnelMtuDiscards, Ltt.TunnelMtuDiscards),
        QN_ENG_ONE(Ltt.TunnelFullDiscards, Ltt.TunnelFullDiscards),
        QN_ENG_ONE(Ltt.TunnelResDiscards, Ltt.TunnelResDiscards),
        QN_ENG_ONE(Ltt.TunnelNatDiscards, Ltt.TunnelNatDiscards),
        QN_ENG_ONE(Ltt.NoTunnelDiscards, Ltt.NoTunnelDiscards),
        QN_ENG_ONE(Ltt.ConflictFlowDiscards, Ltt.ConflictFlowDiscards),
        QN_ENG_ONE(Ltt.L2HeaderTooBigDiscards, Ltt.L2HeaderTooBigDiscards),
        QN_ENG_ONE(Ltt.CryptEncapFailDiscards, Ltt.CryptEncapFailDiscards),
        QN_ENG_ONE(Ltt.CryptEncapMtuDiscards, Ltt.CryptEncapMtuDiscards),
        QN_ENG_ONE(Ltt.CryptDecapFailDiscards, Ltt.CryptDecapFailDiscards),
        QN_ENG_ONE(Ltt.CryptNoFlowDiscards, Ltt.CryptNoFlowDiscards),
        QN_ENG_ONE(NoSchedulerDiscards, NoSchedulerDiscards),
    };
    // Guards the table itself: a row lost or added by mistake is noticed here.
    ASSERT_EQ(sizeof(kRows) / sizeof(kRows[0]), 70u);
    // Points at the engine's own figures, not at a copy; what is written there is what the handler
    // will sum.
    ORV_ENGINE_STATISTICS *live = QN_TestEngineStatistics(0);
    ASSERT_NE(live, nullptr);
    // Kept so that the invented figures can be taken out again as soon as the handler has
    // answered.
    const ORV_ENGINE_STATISTICS saved = *live;
    ORV_ENGINE_STATISTICS filled;
    std::vector<uint32_t> words(sizeof(filled) / 4);
    // Word 0 is 0x00010000, word 1 is 0x00020011, word 2 is 0x00030022. As no two are alike, a
    // counter taken from a neighbouring field gives a wrong sum.
    for (size_t i = 0; i < words.size(); i++)
        words[i] = 0x00010000u * static_cast<uint32_t>(i + 1) + 0x11u * static_cast<uint32_t>(i);
    memcpy(&filled, words.data(), words.size() * 4);
    *live = filled;
    ASSERT_EQ(QN_FlexMsgInit(), 0);
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    ASSERT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_ENGINE_STAT);
    // The handler reads the live figures during this call and its answer lies in the message, so
    // they can be restored right after it.
    EXPECT_EQ(_QNCon_ImcConf(m), 0);
    *live = saved;
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    ASSERT_EQ(h->PayloadBytes, sizeof(QN_ENGINE_STATS));
    QN_ENGINE_STATS got;
    // Copied out because the message is freed before the comparison starts.
    memcpy(&got, QN_ImcReplyPayload(m), sizeof(got));
    QN_FlexMsgFree(m);
    QN_FlexMsgRelease();
    // One flag for each byte of the record, set for the bytes the table accounts for.
    std::vector<bool> covered(sizeof(got), false);
    for (const EngineCounterSource &r : kRows) {
        uint64_t want = 0;
        for (size_t off : r.EngOff) {
            // Skips the unused second place of a single-source row.
            if (off != SIZE_MAX)
                want += ReadWidth(&filled, off, r.EngWidth);
        }
        // A narrower sum wraps as it does in the record: 4 bytes give the mask 0xffffffff. Eight
        // bytes need none, and shifting by 64 would be undefined.
        if (r.RecWidth < 8)
            want &= (1ULL << (8 * r.RecWidth)) - 1;
        EXPECT_EQ(ReadWidth(&got, r.RecOff, r.RecWidth), want) << r.Name;
        for (size_t b = r.RecOff; b < r.RecOff + r.RecWidth; b++)
            covered[b] = true;
    }
    // Whatever no row claimed must be 0. This finds padding sent uncleared as well as a counter
    // added to the record but not to the table.
    for (size_t b = 0; b < sizeof(got); b++) {
        if (!covered[b]) {
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(&got)[b], 0) << "padding byte " << b;
        }
    }
}

#undef QN_ENG_TWO
#undef QN_ENG_ONE

// Posters still waiting for an engine when the datapath stops: the engine's thread no longer runs
// its events (here it never ran), and the release answers each poster before the engine goes,
// instead of waiting for the poster's reference for ever or freeing the condition it sleeps on.
TEST(EngineRelease, PostersStillWaitingAreAnsweredBeforeTheEngineGoes)
{
    // Post runs on a thread of its own and blocks until it is answered; Want is the result it must
    // then return.
    struct Case {
        const char *Name;
        std::function<int()> Post;
        int Want;
    } cases[] = {
        {"engine setting text, holding a reference",
         [] {
             char text[64] = {};
             return QN_EngineConfigGet(0, text, sizeof(text), 3);
         },
         -QN_ERR_ENGINE_CONF_FAILED},
        {"tunnel statistics, holding a reference",
         [] {
             ORV_TCP_FLOW_STATS stats{};
             return QN_EngineLttGetStatsByTidHook(0, 0x100, &stats, nullptr);
         },
         -QN_ERR_ENGINE_CONF_FAILED},
        {"shaper setting, by engine id",
         [] {
             QN_CONF_ENGINE_SINGLE c{};
             c.Type = QN_ENGINE_DATA_SchdMaxDelayMS;
             c.Value = 10;
             return QN_BaseDpConfEngineSet(0, &c);
         },
         -ESHUTDOWN},
    };
    using Clock = std::chrono::steady_clock;
    // Each row builds and stops a datapath of its own, since the stop is what is being tested and
    // uses up the engine.
    for (const Case &c : cases) {
        const bool ownCache = QN_OpaquePacketCacheInit() == 0;
        QN_StatsInit();
        // Without threads nobody can answer the poster in the ordinary way, so an answer can only
        // come from the release.
        QN_ProcessorThreadsSet(false);
        ASSERT_EQ(0, QN_ProcessorInit()) << c.Name;
        std::atomic<bool> answered{false}, released{false};
        int got = 0;
        std::thread poster([&] {
            got = c.Post();
            answered.store(true);
        });
        // Gives the poster time to post and fall asleep; the check after it shows that the call
        // really waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(answered.load()) << c.Name << ": nothing runs the engine's events";
        // The stop gets its own thread so that a release that hangs leaves the test free to notice
        // it.
        std::thread stopper([&] {
            QN_ProcessorExit();
            released.store(true);
        });
        // Both sides must be done within 20 seconds: the poster answered and the release returned.
        // Either one alone would not show that the wait was resolved.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!(answered.load() && released.load()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!answered.load() || !released.load()) {
            // Joining a stuck thread would block for ever, and destroying a joinable std::thread
            // ends the whole program; detaching lets the failure be reported.
            poster.detach();
            stopper.detach();
            FAIL() << c.Name << ": answered " << answered.load() << ", released " << released.load();
        }
        // got is a plain int; after the join the poster's write to it is complete and visible
        // here.
        poster.join();
        stopper.join();
        EXPECT_EQ(got, c.Want) << c.Name;
        // Put back for the next row and for later suites; statistics and cache go only after the
        // stopper has finished.
        QN_ProcessorThreadsSet(true);
        QN_StatsRelease();
        if (ownCache)
            QN_OpaquePacketCacheRelease();
    }
}

} // namespace
