// The per-packet pipeline's roads that end inside the datapath: tunnel packets handed on without
// a key, drops before and after the key parse, a local packet that would go back to the local
// host, and the flow and counters a packet leaves behind.
#include <gtest/gtest.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/dp_modules.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/flow_test_util.h"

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

} // namespace
