// The per-packet pipeline's roads that end inside the datapath: tunnel packets handed on without
// a key, drops before and after the key parse, a local packet that would go back to the local
// host, the flow and counters a packet leaves behind, and the DNS road's learning.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "ipset/src/qn_ipset_internal.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/acs_name_config.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/dns_test_packet.h"
#include "tests/qnconn/flow_test_util.h"
#include "tests/tessel/log_capture.h"

using namespace qnflow;

namespace {

uint64_t Stat(uint32_t Index)
{
    return QN_StatsCounters(g_QnStats)[Index];
}

class DatapathPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        QN_OpaquePacketCacheInit();
    }
    static void TearDownTestSuite()
    {
        QN_OpaquePacketCacheRelease();
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_DpKeyInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
    }
    void TearDown() override
    {
        QN_FlowExit();
        QN_DpKeyExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
    }
    // Hands Data to the pipeline as the worker would, with its input record and match type.
    static void Process(const Bytes &Data, const QN_DP_WORKER_INPUT &In, uint8_t MatchType, uint32_t Flags = 0)
    {
        QN_OPAQUE_PACKET *p = Packet(Data);
        ASSERT_NE(p, nullptr);
        p->PacketFlags |= Flags;
        memcpy(p->WorkerPriData, &In, sizeof(In));
        p->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] = MatchType;
        QN_DpProcess(p);
    }
};

TEST_F(DatapathPipeline, RoadsThatEndInsideTheDatapath)
{
    QN_DP_WORKER_INPUT wan = Input(QN_NETIO_TYPE_WAN, 1);
    struct Case {
        const char *Name;
        Bytes Data;
        uint32_t Flags;
        uint32_t Counter;
    } cases[] = {
        {"tunnel packet", Ip4(17, Udp(1, 2)), QN_PKT_FLAG_PROXY_CONN, QN_STATS_IDX_DpRxQNConnPkts},
        {"transparent connection packet", Ip4(6, Tcp(1, 2, 0x10)), QN_PKT_FLAG_TRANS_CONN,
         QN_STATS_IDX_DpRxTransConnPkts},
        {"ttl 0", Ip4(17, Udp(1, 2), "10.0.0.1", "10.0.0.2", 0), 0, QN_STATS_IDX_DPTTLZeroDrop},
        {"header past the data",
         [] {
             Bytes b = Ip4(17, Udp(1, 2));
             b[0] = 0x4f;
             return b;
         }(),
         0, QN_STATS_IDX_DpKeyParseFailDrop},
        {"nested icmp error", Ip4(1, Icmp(3, 1, 0, Ip4(1, Icmp(11, 0, 0, Ip4(17, Udp(1, 2)))))), 0,
         QN_STATS_IDX_DpKeyParseFailDrop},
    };
    for (const Case &c : cases) {
        uint64_t before = Stat(c.Counter), pkts = Stat(QN_STATS_IDX_DpProcessPkts);
        Process(c.Data, wan, 1, c.Flags);
        EXPECT_EQ(Stat(c.Counter), before + 1) << c.Name;
        EXPECT_EQ(Stat(QN_STATS_IDX_DpProcessPkts), pkts + 1) << c.Name;
        EXPECT_EQ(QN_GetFlowNum(), 0) << c.Name << ": no flow made";
    }
}

TEST_F(DatapathPipeline, LocalPacketBackToTheLocalHostIsDroppedAfterItsFlowIsMade)
{
    QN_DP_WORKER_INPUT in = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_LOCAL, 0);
    uint64_t drops = Stat(QN_STATS_IDX_DpLocalToLocalDrop);
    uint64_t normal = Stat(QN_STATS_IDX_DpNormalReturn);
    Process(Ip4(17, Udp(1000, 7000)), in, 0);
    Process(Ip4(17, Udp(1000, 7000)), in, 0);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpLocalToLocalDrop), drops + 2);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpNormalReturn), normal + 2);
    EXPECT_EQ(QN_GetFlowNum(), 2) << "one dual flow for both packets";
    // Zone 9 is passed over for packets to the host: the datapath default (zone 10) takes them.
    EXPECT_EQ(QN_GetRuleEntry(0, 2)->PolicyId, 0x8000001eU);
    EXPECT_EQ(QN_GetRuleEntry(0, 2)->Packets[0].load(), 2u) << "the datapath default counted both";
}

// Each decision that ends in a drop is counted in the tunnel layer's block, once per packet and
// on its own side; a packet handed on counts nothing there.
TEST_F(DatapathPipeline, ActionDropsAreCountedPerSide)
{
    uint64_t *block = g_DpStatistics;
    ASSERT_NE(block, nullptr);
    QN_DP_KEY key;
    memset(&key, 0, sizeof(key));
    key.InPortType = QN_MATCH_TYPE_LAN;
    key.InPortId = 1;
    struct Case {
        const char *Name;
        uint8_t Side; // 0 the LAN-side decision, 1 the WAN-side one
        uint8_t OutType;
        uint8_t InType;
    } cases[] = {
        {"lan drop output", 0, QN_CONF_DP_IF_TYPE_DROP, QN_MATCH_TYPE_LAN},
        {"lan invalid output", 0, 13, QN_MATCH_TYPE_LAN},
        {"lan local to local", 0, QN_CONF_DP_IF_TYPE_LOCAL, QN_NETIO_TYPE_LOCAL},
        {"wan drop output", 1, QN_CONF_DP_IF_TYPE_DROP, QN_NETIO_TYPE_WAN},
        {"wan lan output", 1, QN_CONF_DP_IF_TYPE_LAN, QN_NETIO_TYPE_WAN},
    };
    for (const Case &c : cases) {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_FlagSet(&d->Flow[1].Flags1, QN_FLOW_F1_IS_REV);
        d->Flow[0].Acts[c.Side].OutputIdType = c.OutType;
        key.InPortType = c.InType;
        uint64_t lan = block[QN_DP_STATISTICS_LAN_ACTION_DROP], wan = block[QN_DP_STATISTICS_WAN_ACTION_DROP];
        QN_OPAQUE_PACKET *p = Packet(Ip4(17, Udp(1000, 7000)));
        EXPECT_EQ(_QN_DoActions(p, &d->Flow[0], c.Side, &key), 0) << c.Name;
        QN_OpaquePacketDestory(p);
        EXPECT_EQ(block[QN_DP_STATISTICS_LAN_ACTION_DROP], lan + (c.Side == 0 ? 1 : 0)) << c.Name;
        EXPECT_EQ(block[QN_DP_STATISTICS_WAN_ACTION_DROP], wan + (c.Side == 1 ? 1 : 0)) << c.Name;
        QN_DualFlowUnref(d);
    }
}

// A flood of new flows past the pool: every refused packet is counted, while the refusal is
// logged once a window of its own, so neither a log line per packet is written nor the
// datapath's shared log budget spent (its other statements still get through).
TEST_F(DatapathPipeline, AFloodPastTheFlowPoolIsCountedPerPacketAndLoggedWithinItsOwnBudget)
{
    std::vector<QN_DUAL_FLOW *> held;
    for (uint32_t i = 0; i < QN_DUAL_FLOW_POOL_BLOCKS; i++) {
        held.push_back(QN_DualFlowAlloc());
        ASSERT_NE(held.back(), nullptr) << i;
    }
    qntest::LogCapture log({QN_LOG_MOD_DATAPATH});
    QN_DP_WORKER_INPUT in = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_WAN, 1);
    const uint64_t refused = Stat(QN_STATS_IDX_DpDualFlowAllocFail);
    struct Case {
        const char *Name;
        int32_t Interval, Burst; // the datapath module's own limit
    } cases[] = {{"the module's limit of the datapath", 5, 30}, {"the module's limit switched off", 0, 0}};
    uint16_t port = 1000;
    for (const Case &c : cases) {
        ASSERT_EQ(QN_LogModuleSetRatelimit(QN_LOG_MOD_DATAPATH, c.Interval, c.Burst), 0);
        const int before = log.Count("QN_DualFlowAlloc fails.");
        for (int i = 0; i < 500; i++)
            Process(Ip4(17, Udp(port++, 7000)), in, 0);
        EXPECT_LE(log.Count("QN_DualFlowAlloc fails.") - before, 1) << c.Name;
        EXPECT_LE(log.Count("Error happened in Match"), 5) << c.Name;
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "another statement of the datapath\n");
        EXPECT_EQ(log.Count("another statement of the datapath"), &c == cases ? 1 : 2) << c.Name;
    }
    EXPECT_EQ(Stat(QN_STATS_IDX_DpDualFlowAllocFail), refused + 1000);
    EXPECT_EQ(QN_GetFlowNum(), 0);
    for (QN_DUAL_FLOW *d : held)
        QN_DualFlowUnref(d);
    QN_RcuBarrier();
}

// A TCP connection's segment size is the MSS of its SYN lowered to that of its SYN-ACK, kept in
// its flow and carried by each of its packets; a SYN-ACK with a larger MSS, none, or malformed
// options leaves it, and so does a later SYN; other protocols carry none.
TEST_F(DatapathPipeline, TcpSegmentSizeIsLearntFromTheHandshake)
{
    auto mss = [](uint16_t V) {
        return Bytes{1, 1, 2, 4, static_cast<uint8_t>(V >> 8), static_cast<uint8_t>(V), 1, 1};
    };
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const uint16_t small = v6 ? 1340 : 1360, big = v6 ? 1440 : 1460;
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_FlagSet(&d->Flow[1].Flags1, QN_FLOW_F1_IS_REV);
        struct Case {
            const char *Name;
            uint8_t TcpFlags;
            Bytes Options;
            uint16_t Want;
        } cases[] = {
            {"syn", 0x02, mss(big), big},
            {"data before the answer", 0x10, {}, big},
            {"syn-ack of a clamped path", 0x12, mss(small), small},
            {"data", 0x18, {}, small},
            {"syn-ack with a larger mss", 0x12, mss(9000), small},
            {"syn-ack without mss", 0x12, {1, 1, 1, 1}, small},
            {"syn-ack with an option of length 0", 0x12, {1, 1, 8, 0}, small},
            {"syn-ack with an mss of length 3", 0x12, {2, 3, 5, 0}, small},
            {"syn-ack with an option past the header", 0x12, {1, 1, 8, 10}, small},
            {"a later syn without mss", 0x02, {1, 1, 1, 1}, small},
            {"data after it", 0x10, {}, small},
            {"a later syn-ack", 0x12, mss(small), small},
        };
        for (const Case &c : cases) {
            QN_DP_KEY key;
            memset(&key, 0, sizeof(key));
            key.FlowKey.Proto = 6;
            key.L4Info = static_cast<uint8_t>(((c.TcpFlags & 0x02) ? QN_DP_KEY_L4_SYN : 0) |
                                              ((c.TcpFlags & 0x10) ? QN_DP_KEY_L4_ACK : 0));
            Bytes seg = Tcp(40000, 80, c.TcpFlags, c.Options);
            if (!(c.TcpFlags & 0x02))
                seg.resize(seg.size() + 1000, 0x5a);
            QN_OPAQUE_PACKET *p = Packet(v6 ? Ip6(6, seg) : Ip4(6, seg));
            ASSERT_NE(p, nullptr);
            _QN_DpTcpSegSize(p, &d->Flow[c.TcpFlags == 0x12 ? 1 : 0], &key);
            EXPECT_EQ(c.Want, p->TcpSegSize) << c.Name;
            EXPECT_EQ(c.Want, d->TcpMss.load() & 0xffff) << c.Name;
            QN_OpaquePacketDestory(p);
        }
        QN_DP_KEY key;
        memset(&key, 0, sizeof(key));
        key.FlowKey.Proto = 17;
        QN_OPAQUE_PACKET *p = Packet(v6 ? Ip6(17, Udp(1000, 7000)) : Ip4(17, Udp(1000, 7000)));
        ASSERT_NE(p, nullptr);
        _QN_DpTcpSegSize(p, &d->Flow[0], &key);
        EXPECT_EQ(0, p->TcpSegSize) << "a datagram carries no segment size";
        QN_OpaquePacketDestory(p);
        QN_DualFlowUnref(d);
    }
}

// Only the opening teaches the segment size: a SYN that anyone on the path can forge with the
// flow's addresses and ports, once the SYN has been answered or both sides are past their SYN,
// must not cut the host's large writes into other segments.
TEST_F(DatapathPipeline, TcpSegmentSizeIgnoresSynsOutsideTheOpening)
{
    struct Step {
        uint8_t Dir; // 0 the connecting side's flow, 1 the answering side's
        uint8_t TcpFlags;
        uint16_t Mss; // a SYN's MSS option
        uint16_t Want;
    };
    struct Case {
        const char *Name;
        std::vector<Step> Steps;
    } cases[] = {
        {"forged syn from the answering side after the handshake",
         {{0, 0x02, 1460, 1460}, {1, 0x12, 1400, 1400}, {0, 0x10, 0, 1400}, {1, 0x02, 100, 1400}, {0, 0x18, 0, 1400}}},
        {"forged syn from the connecting side after the handshake",
         {{0, 0x02, 1460, 1460}, {1, 0x12, 1400, 1400}, {0, 0x02, 100, 1400}, {0, 0x02, 0, 1400}}},
        {"forged syn-ack after the handshake",
         {{0, 0x02, 1460, 1460}, {1, 0x12, 1400, 1400}, {1, 0x12, 100, 1400}, {1, 0x12, 600, 1400}}},
        {"syn with mss 0 teaches nothing", {{0, 0x02, 0, 0}, {1, 0x12, 1400, 1400}, {0, 0x10, 0, 1400}}},
        {"syn with an mss below 536 is taken", {{0, 0x02, 100, 100}, {1, 0x12, 1400, 100}}},
        {"syn-ack with an mss below 536 lowers it", {{0, 0x02, 1460, 1460}, {1, 0x12, 100, 100}}},
        {"an mss below the floor counts as 88", {{0, 0x02, 1460, 1460}, {1, 0x12, 40, 88}}},
        {"a repeated syn before the answer is still the opening",
         {{0, 0x02, 1460, 1460}, {0, 0x02, 1300, 1300}, {1, 0x12, 1400, 1300}}},
        {"a syn from the other side during the opening is no answer",
         {{0, 0x02, 1460, 1460}, {1, 0x02, 600, 1460}, {1, 0x12, 1400, 1400}}},
        {"a syn-ack from the connecting side is no answer",
         {{0, 0x02, 1460, 1460}, {0, 0x12, 600, 1460}, {1, 0x12, 1400, 1400}}},
        {"a flow met mid-connection learns nothing",
         {{0, 0x10, 0, 0}, {1, 0x10, 0, 0}, {1, 0x02, 1000, 0}, {0, 0x12, 1000, 0}, {0, 0x18, 0, 0}}},
    };
    for (const bool v6 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(v6 ? "IPv6: " : "IPv4: ") + c.Name);
            QN_DUAL_FLOW *d = QN_DualFlowAlloc();
            ASSERT_NE(d, nullptr);
            QN_FlagSet(&d->Flow[1].Flags1, QN_FLOW_F1_IS_REV);
            for (size_t i = 0; i < c.Steps.size(); i++) {
                const Step &st = c.Steps[i];
                QN_DP_KEY key;
                memset(&key, 0, sizeof(key));
                key.FlowKey.Proto = 6;
                key.L4Info = static_cast<uint8_t>(((st.TcpFlags & 0x02) ? QN_DP_KEY_L4_SYN : 0) |
                                                  ((st.TcpFlags & 0x10) ? QN_DP_KEY_L4_ACK : 0));
                Bytes opts{1, 1, 1, 1};
                if (st.TcpFlags & 0x02)
                    opts = Bytes{2, 4, static_cast<uint8_t>(st.Mss >> 8), static_cast<uint8_t>(st.Mss), 1, 1, 1, 1};
                Bytes seg = Tcp(st.Dir == 0 ? 40000 : 80, st.Dir == 0 ? 80 : 40000, st.TcpFlags, opts);
                if (!(st.TcpFlags & 0x02))
                    seg.resize(seg.size() + 8000, 0x5a);
                QN_OPAQUE_PACKET *p = Packet(v6 ? Ip6(6, seg) : Ip4(6, seg));
                ASSERT_NE(p, nullptr);
                _QN_DpTcpSegSize(p, &d->Flow[st.Dir], &key);
                EXPECT_EQ(st.Want, p->TcpSegSize) << "step " << i;
                QN_OpaquePacketDestory(p);
            }
            QN_DualFlowUnref(d);
        }
    }
}

// The opening's MSS is taken whatever its size down to the floor of 88 (narrow paths offer less
// than 536, and the host's large writes must be cut to it); an offer below the floor counts as
// 88, and an MSS of 0 teaches nothing. The SYN's offer stands alone; the SYN-ACK's lowers it.
TEST_F(DatapathPipeline, TcpSegmentSizeTakesTheOpeningsMssDownToTheFloor)
{
    const struct {
        uint16_t Offer;
        uint16_t Taken; // 0: none
    } rows[] = {{1460, 1460}, {536, 536}, {512, 512}, {400, 400}, {256, 256},
                {100, 100},   {88, 88},   {87, 88},   {1, 88},    {0, 0}};
    for (const bool v6 : {false, true}) {
        for (const bool synAck : {false, true}) {
            for (const auto &r : rows) {
                SCOPED_TRACE(std::string(v6 ? "IPv6, " : "IPv4, ") + (synAck ? "syn-ack " : "syn ") +
                             std::to_string(r.Offer));
                QN_DUAL_FLOW *d = QN_DualFlowAlloc();
                ASSERT_NE(d, nullptr);
                QN_FlagSet(&d->Flow[1].Flags1, QN_FLOW_F1_IS_REV);
                // The SYN offers 1460 when the SYN-ACK's offer is looked at.
                const uint16_t synOffer = synAck ? 1460 : r.Offer;
                const uint16_t want = synAck ? (r.Taken ? r.Taken : 1460) : r.Taken;
                for (int step = 0; step < (synAck ? 2 : 1); step++) {
                    const bool answer = step == 1;
                    const uint16_t offer = answer ? r.Offer : synOffer;
                    QN_DP_KEY key;
                    memset(&key, 0, sizeof(key));
                    key.FlowKey.Proto = 6;
                    key.L4Info = static_cast<uint8_t>(QN_DP_KEY_L4_SYN | (answer ? QN_DP_KEY_L4_ACK : 0));
                    Bytes opts{2, 4, static_cast<uint8_t>(offer >> 8), static_cast<uint8_t>(offer), 1, 1, 1, 1};
                    Bytes seg = Tcp(answer ? 80 : 40000, answer ? 40000 : 80, answer ? 0x12 : 0x02, opts);
                    QN_OPAQUE_PACKET *p = Packet(v6 ? Ip6(6, seg) : Ip4(6, seg));
                    ASSERT_NE(p, nullptr);
                    _QN_DpTcpSegSize(p, &d->Flow[answer ? 1 : 0], &key);
                    if (step == (synAck ? 1 : 0)) {
                        EXPECT_EQ(want, p->TcpSegSize);
                    }
                    QN_OpaquePacketDestory(p);
                }
                // The host's large write after the opening carries it.
                QN_DP_KEY key;
                memset(&key, 0, sizeof(key));
                key.FlowKey.Proto = 6;
                key.L4Info = QN_DP_KEY_L4_ACK;
                Bytes seg = Tcp(40000, 80, 0x18, Bytes{1, 1, 1, 1});
                seg.resize(seg.size() + 8000, 0x5a);
                QN_OPAQUE_PACKET *p = Packet(v6 ? Ip6(6, seg) : Ip4(6, seg));
                ASSERT_NE(p, nullptr);
                _QN_DpTcpSegSize(p, &d->Flow[0], &key);
                EXPECT_EQ(want, p->TcpSegSize) << "the write after the opening";
                QN_OpaquePacketDestory(p);
                QN_DualFlowUnref(d);
            }
        }
    }
}

// A request and its answer as the resolver's and the client's packets carry them.
Bytes DnsQuery(uint16_t Id, bool Reply, uint32_t Answer = 0)
{
    Bytes d(12);
    Put16(d, 0, Id);
    d[2] = Reply ? 0x81 : 0x01;
    d[3] = Reply ? 0x80 : 0x00;
    Put16(d, 4, 1);
    Put16(d, 6, Reply ? 1 : 0);
    const uint8_t name[] = {4, 't', 'e', 's', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    d.insert(d.end(), name, name + sizeof(name));
    if (Reply) {
        const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4};
        d.insert(d.end(), rr, rr + sizeof(rr));
        for (int i = 3; i >= 0; i--)
            d.push_back(static_cast<uint8_t>(Answer >> (8 * i)));
    }
    return d;
}

// The DNS road with the names read: the request's flow takes the queried name, and its answer
// is learnt into the domain audit and the VPN's flow-audit set.
TEST_F(DatapathPipeline, DnsAnswerLearntIntoTheDomainAuditAndTheFlowAuditSet)
{
    ASSERT_EQ(QN_IPSetInit(), 0);
    ASSERT_EQ(QN_AcsNameInit(), 0);
    ASSERT_EQ(QN_DpVpnInit(), 0);
    ASSERT_EQ(QN_DpReportInit(), 0);
    // Switched on for this test and put back as found: other tests read them.
    const uint32_t dnsMatch = QN_GetDpDnsMatchFeature(), domainAudit = QN_GetDomainAuditFeature();
    QN_SetDpDnsMatchFeature(1);
    QN_SetDomainAuditFeature(1);
    qntest::LogCapture log{QN_LOG_MOD_DATAPATH};
    // A resolver on a LAN: its answers come in on the LAN side, where the DNS road reads them.
    QN_DP_WORKER_INPUT local = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_MATCH_TYPE_LAN, 1);
    QN_DP_WORKER_INPUT lan = Input(QN_MATCH_TYPE_LAN, 1);
    Process(Ip4(17, Udp(3333, 53, DnsQuery(0x4242, false)), "10.0.0.1", "10.0.0.53"), local, 0);
    Process(Ip4(17, Udp(53, 3333, DnsQuery(0x4242, true, 0xc0000277)), "10.0.0.53", "10.0.0.1"), lan, 0);
    std::string lines;
    for (const std::string &l : log.Lines())
        lines += l;
    EXPECT_EQ(QN_GetDomainAuditRecordNum(), 1u) << "the answer of the one request\n" << lines;
    uint32_t set = 0;
    ASSERT_EQ(QN_DpVpnGetFlowAuditIpset(0, &set), 0);
    uint32_t entries = 0;
    ASSERT_EQ(QN_IPSetGetEntryNumById(static_cast<int32_t>(set), &entries), 0);
    EXPECT_EQ(entries, 1u) << "192.0.2.119 with its domain";
    QN_SetDomainAuditFeature(domainAudit);
    QN_SetDpDnsMatchFeature(dnsMatch);
    QN_DpReportExit();
    QN_DpVpnExit();
    QN_AcsNameExit();
    QN_IPSetExit();
}

// Every output is up: the access-name rule below sends its queries to LAN 3.
const QN_RULE_OUTPUT_OPS kAllUp = {
    [](uint32_t, uint8_t, uint32_t) { return 0; },
    [](uint32_t, uint8_t, uint32_t) { return true; },
    [](uint8_t, uint32_t) { return 0; },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t, uint32_t, uint8_t, uint8_t, uint64_t *, uint64_t *) { return -ENOENT; },
    []() -> uint64_t { return 10240; },
    [](uint32_t, QN_BE32, QN_BE32, uint8_t, uint32_t, uint8_t *, int32_t *) { return -EINVAL; },
    [](uint32_t, const uint8_t *, const uint8_t *, uint8_t, uint32_t, uint8_t *, int32_t *) { return -EINVAL; },
};

// The DNS road of an access name: a query for one of its names is steered by the access name's
// rule and marks its flow; the answer through that flow teaches the access name. What a hostile
// or careless resolver puts into a CNAME must never become a prefix of the access name's set, a
// top-level domain, or a name that never leaves.
class DnsLearning : public DatapathPipeline {
protected:
    void SetUp() override
    {
        DatapathPipeline::SetUp();
        ASSERT_EQ(QN_AcsNameInit(), 0);
        ASSERT_EQ(QN_DpVpnInit(), 0);
        ASSERT_EQ(QN_DpReportInit(), 0);
        QN_RuleOutputOpsSet(&kAllUp);
        m_DnsMatch = QN_GetDpDnsMatchFeature();
        QN_SetDpDnsMatchFeature(1);
        const std::string name = "video", domain = "example.com";
        ASSERT_EQ(QN_AcsNameCreate(name.c_str(), name.size(), 16, 16), 0);
        ASSERT_EQ(QN_AcsNameIdGet(name.c_str(), name.size(), &m_Acs), 0);
        ASSERT_EQ(QN_AcsNameAddAcsEntry(m_Acs, domain.c_str(), domain.size(), 0, 77, 88), 0);
        ASSERT_EQ(QN_AcsNameGetIpsetId(m_Acs, &m_Set), 0);
        std::string rule = "insert zone=2 vpn=any customer=5 preid=1 id=301 timestamp=0 match=(dstacsname=video) "
                           "actions=(output=1:3)";
        ASSERT_EQ(QN_RuleCmdConfig(&rule[0], QN_CONF_RULE_TBL_TYPE_POLICY), 0);
    }
    void TearDown() override
    {
        QN_SetDpDnsMatchFeature(m_DnsMatch);
        QN_DpHooksInstall();
        QN_DpReportExit();
        QN_DpVpnExit();
        QN_AcsNameExit();
        DatapathPipeline::TearDown();
    }
    // A query for Name from the host to the LAN resolver, then the resolver's answer (Answer built
    // on the same question) through the query's flow.
    void Ask(uint16_t Id, const std::string &Name, uint16_t QType, dnstest::Msg Answer)
    {
        QN_DP_WORKER_INPUT local = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_MATCH_TYPE_LAN, 1);
        QN_DP_WORKER_INPUT lan = Input(QN_MATCH_TYPE_LAN, 1);
        dnstest::Msg q(false, 1);
        q.Question(Name, QType);
        Put16(q.B, 0, Id);
        Put16(Answer.B, 0, Id);
        Process(Ip4(17, Udp(Id, 53, q.B), "10.0.0.1", "10.0.0.53"), local, 0);
        Process(Ip4(17, Udp(53, Id, Answer.B), "10.0.0.53", "10.0.0.1"), lan, 0);
    }
    bool Member(const char *Ip) const
    {
        QN_RcuReadGuard g;
        if (strchr(Ip, ':') != nullptr) {
            uint8_t a[16];
            inet_pton(AF_INET6, Ip, a);
            return QN_IPSetQueryIp6ById(static_cast<int32_t>(m_Set), a, nullptr, nullptr) == 0;
        }
        return QN_IPSetQueryIpById(static_cast<int32_t>(m_Set), Addr4(Ip), nullptr, nullptr) == 0;
    }
    bool Covers(const std::string &Domain) const
    {
        return QN_AcsNameSearchDomain(m_Acs, Domain.c_str(), Domain.size(), nullptr, nullptr) == 0;
    }
    // The seconds a held name has left as the domain dump gives them (LONG_MAX for a permanent
    // one), or -1 when it is not held. 16 domains make 256 buckets.
    long SecondsLeft(const std::string &Domain) const
    {
        for (uint32_t b = 0; b < 256; b++) {
            char buf[8192] = "";
            QN_AcsNameDomainEntryPrintf(buf, sizeof(buf), m_Acs, b);
            const std::string text = "\n" + std::string(buf), key = "\n" + Domain + " ";
            const size_t at = text.find(key);
            if (at == std::string::npos)
                continue;
            const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            const size_t t = line.find("timeout=");
            return t == std::string::npos ? LONG_MAX : strtol(line.c_str() + t + 8, nullptr, 10);
        }
        return -1;
    }
    uint32_t m_Acs = 0, m_Set = 0;
    uint32_t m_DnsMatch = 0;
};

TEST_F(DnsLearning, ACnameNeverBecomesAPrefixOfTheAccessName)
{
    struct Case {
        const char *What;
        uint16_t QType;
        const char *Target;  // labels split at the dots, as the resolver sent them
        const char *Learnt;  // the answer's own address, learnt in any case
        const char *Outside; // addresses that must stay outside the access name
    } cases[] = {
        {"an IPv4 prefix spelt by the labels", QN_DNS_TYPE_A, "'1.0.0.0/1'", "192.0.2.10", "8.8.8.8"},
        {"an IPv4 host", QN_DNS_TYPE_A, "'100.64.1.1'", "192.0.2.11", "100.64.1.1"},
        {"an IPv6 prefix in one label", QN_DNS_TYPE_AAAA, "'8000::/1'", "2001:db8::10", "fd00::53"},
    };
    uint16_t id = 0x5000;
    for (const Case &c : cases) {
        dnstest::Msg a(true, 1, 2);
        a.Question("www.example.com", c.QType).Cname(c.Target, 3600);
        c.QType == QN_DNS_TYPE_A ? a.A(c.Learnt) : a.AAAA(c.Learnt);
        Ask(id++, "www.example.com", c.QType, a);
        EXPECT_TRUE(Member(c.Learnt)) << c.What << ": the answer went through the access name's road";
        EXPECT_FALSE(Member(c.Outside)) << c.What;
        EXPECT_FALSE(Member("127.0.0.1")) << c.What;
        EXPECT_EQ(QN_AcsNameGetIpEntryNum(m_Acs), 0u) << c.What << ": no prefix entry";
        QN_AcsNameHandleTimeoutDomain();
        EXPECT_FALSE(Member(c.Outside)) << c.What << ": after the sweep";
    }
    EXPECT_EQ(QN_AcsNameGetDomainNumById(m_Acs), 1u) << "example.com alone: no quoted name learnt";
}

// A learnt name is a domain below the top level and below every public suffix (before, "co.uk"
// was learnt and covered every name under it for a day); it leaves when its time is up.
TEST_F(DnsLearning, LearntNamesAreDomainsBelowTheTopLevelAndLeave)
{
    struct Case {
        const char *What;
        const char *Target;
        uint32_t Ttl;
        bool Learnt;
        const char *Probe; // a name the access name then covers, or must not cover
    } cases[] = {
        {"a CDN name", "edge.cdn.example.net", 300, true, "a.edge.cdn.example.net"},
        {"a top-level domain", "com", 0xFFFFFFFFu, false, "anything.com"},
        {"another top-level domain", "net", 60, false, "cdn.net"},
        {"a name with a blank", "a b.example.org", 60, false, "a b.example.org"},
        {"a name with a slash", "a/b.example.org", 60, false, "a/b.example.org"},
        {"a name of the longest life", "far.example.org", 0xFFFFFFFFu, true, "x.far.example.org"},
        // Public suffixes: names below them belong to anyone.
        {"a country's second level", "co.uk", 86400, false, "shop.co.uk"},
        {"another country's second level", "com.cn", 60, false, "shop.com.cn"},
        {"a third", "org.au", 60, false, "shop.org.au"},
        {"in capitals", "CO.UK", 60, false, "other.co.uk"},
        {"a hosting suffix", "github.io", 60, false, "someone.github.io"},
        {"a name registered below a public suffix", "cdn.co.uk", 300, true, "img.cdn.co.uk"},
    };
    uint16_t id = 0x6000;
    for (const Case &c : cases) {
        dnstest::Msg a(true, 1, 2);
        a.Question("www.example.com", QN_DNS_TYPE_A).Cname(c.Target, c.Ttl).A("192.0.2.20");
        Ask(id++, "www.example.com", QN_DNS_TYPE_A, a);
        EXPECT_EQ(Covers(c.Probe), c.Learnt) << c.What;
    }
    // The answer's own address with the longest TTL there is: learnt for a day at most too.
    dnstest::Msg a(true, 1, 1);
    a.Question("www.example.com", QN_DNS_TYPE_A).A("192.0.2.21", 0xFFFFFFFFu);
    Ask(id++, "www.example.com", QN_DNS_TYPE_A, a);
    EXPECT_TRUE(Member("192.0.2.21"));
    QN_LIST_HEAD *list = QN_DumpListAlloc();
    ASSERT_EQ(QN_IPSetDump2ListById(static_cast<int32_t>(m_Set), list), 0);
    uint32_t addrLeft = 0;
    QN_IPSET_DUMP_HEAD *rec;
    QN_ListForEachEntry(rec, list, List)
    {
        const auto *e = reinterpret_cast<const QN_IPSET_DUMP_NET_EXT *>(rec);
        if (rec->Kind == QN_IPSET_DUMP_TYPE_NET_EXT && e->IpType == 0 && memcmp(e->Addr, "\xc0\x00\x02\x15", 4) == 0)
            addrLeft = e->TimeOut;
    }
    QN_DumpListRelease(list);
    EXPECT_GT(addrLeft, 0u);
    EXPECT_LE(addrLeft, QN_ACSNAME_LEARNED_MAX_SECS) << "the address is never kept for the TTL's 136 years";
    const long left = SecondsLeft("far.example.org");
    EXPECT_GT(left, 0) << "a learnt name is never permanent";
    EXPECT_LE(left, static_cast<long>(QN_ACSNAME_LEARNED_MAX_SECS)) << "however long its TTL";
    EXPECT_GT(SecondsLeft("edge.cdn.example.net"), 0);
    EXPECT_LE(SecondsLeft("edge.cdn.example.net"), 300);
}

} // namespace
