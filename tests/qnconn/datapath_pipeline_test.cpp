// The per-packet pipeline's roads that end inside the datapath: tunnel packets handed on without
// a key, drops before and after the key parse, a local packet that would go back to the local
// host, the flow and counters a packet leaves behind, and the DNS road's learning.
#include <gtest/gtest.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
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
    QN_SetDomainAuditFeature(0);
    QN_SetDpDnsMatchFeature(0);
    QN_DpReportExit();
    QN_DpVpnExit();
    QN_AcsNameExit();
    QN_IPSetExit();
}

} // namespace
