// Dispatch module 3 in the datapath: the handler on the real rule engine, flow table and VPN
// table, called as the dispatch server calls it (outside a request the caller counts as root).
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/qn_dp_config.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/flow_test_util.h"

namespace {

class DpConfig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuEnsureThreadRegistered();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
        QN_OpaquePacketCacheInit();
    }
    static void TearDownTestSuite()
    {
        QN_OpaquePacketCacheRelease();
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_DpKeyInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
        ASSERT_EQ(QN_DpVpnInit(), 0);
        g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
    }
    void TearDown() override
    {
        QN_MemModUnRegister(g_MemModId);
        g_MemModId = -1;
        QN_DpVpnExit();
        QN_FlowExit();
        QN_DpKeyExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_DpHooksInstall();
    }

    struct Reply {
        bool Code;
        int32_t Ret;
        std::string Text;
    };
    // One request of module 3 through the handler.
    static Reply Ask(uint16_t Type, const std::string &Payload = "")
    {
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        EXPECT_NE(d, nullptr);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DATAPATH, Type);
        if (!Payload.empty()) {
            EXPECT_EQ(QN_DispatchPut(d, Payload.data(), static_cast<uint32_t>(Payload.size())), 0);
        }
        d = _QN_DpConfigFunc(d);
        Reply r;
        const QN_DISPATCH_HDR *h = QN_DispatchHeader(d);
        r.Text.assign(QN_DispatchPayload(d), h->Length - QN_DISPATCH_HDR_LEN);
        r.Code = r.Text.size() == 4;
        r.Ret = r.Code ? QN_DispatchGetRetCode(d) : 0;
        QN_DispatchFreeDesc(d);
        return r;
    }
    static bool HasRule(uint32_t Kind, uint32_t Id)
    {
        QN_RULE_ENTRY *e = nullptr;
        QN_RcuReadGuard g;
        return QN_RuleFind(Kind, 1, QN_RULE_VPN_ANY, 5, Id, 1, &e) > 0;
    }
    static std::string Rule(uint32_t Id)
    {
        return "insert zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(Id) +
               " timestamp=0 match=(proto=17) actions=(output=10)";
    }
};

TEST_F(DpConfig, WritesLineByLineUntilTheFirstFailure)
{
    struct Case {
        const char *What;
        uint16_t Type;
        std::string Payload;
        bool WantOk;
        std::vector<uint32_t> Applied, NotApplied;
    } cases[] = {
        {"three lines, the second fails",
         3,
         Rule(11) + "\n" + "insert zone=0 bogus\n" + Rule(12) + "\n",
         false,
         {11},
         {12}},
        {"CR LF and blank lines",
         3,
         "\r\n\r\n  " + Rule(21) + "\r\n\r\n\t" + Rule(22) + "\r\n\r\n",
         true,
         {21, 22},
         {}},
        {"a last line without a line end", 4 + 1, Rule(31), true, {31}, {}},
        {"an empty payload succeeds", 6, "", true, {}, {}},
        {"a blank payload succeeds", 3, " \r\n\t", true, {}, {}},
    };
    for (const Case &c : cases) {
        const Reply r = Ask(c.Type, c.Payload);
        ASSERT_TRUE(r.Code) << c.What;
        if (c.WantOk)
            EXPECT_EQ(r.Ret, 0) << c.What;
        else
            EXPECT_LT(r.Ret, 0) << c.What;
        for (uint32_t id : c.Applied)
            EXPECT_TRUE(HasRule(0, id)) << c.What << " " << id;
        for (uint32_t id : c.NotApplied)
            EXPECT_FALSE(HasRule(0, id)) << c.What << " " << id;
    }
    // The listing of the policy table: its header, then the rules written.
    const Reply list = Ask(QN_DISPATCH_TYPE_DP_GET_POLICY_RULE);
    EXPECT_FALSE(list.Code);
    EXPECT_NE(list.Text.find(" id=11(remote:11) "), std::string::npos) << list.Text;
    EXPECT_EQ(list.Text.find(" id=12("), std::string::npos) << list.Text;
    EXPECT_EQ(list.Text.back(), '\n');
}

TEST_F(DpConfig, EachTableTakesItsOwnTypes)
{
    const std::string snat = "insert zone=1 vpn=any customer=5 preid=1 id=41 timestamp=0 match=(proto=17) "
                             "actions=(snat=10.99.0.1:20000-20009)";
    ASSERT_EQ(Ask(QN_DISPATCH_TYPE_DP_ADD_SNAT_RULE, snat).Ret, 0);
    EXPECT_TRUE(HasRule(QN_CONF_RULE_TBL_TYPE_SNAT, 41));
    EXPECT_FALSE(HasRule(QN_CONF_RULE_TBL_TYPE_POLICY, 41));
    const Reply s = Ask(QN_DISPATCH_TYPE_DP_GET_SNAT_RULE);
    EXPECT_NE(s.Text.find(" id=41(remote:41) "), std::string::npos) << s.Text;
    EXPECT_EQ(Ask(QN_DISPATCH_TYPE_DP_GET_POLICY_RULE).Text.find(" id=41("), std::string::npos);
    // Every listing type answers text (its header), never a code.
    for (uint16_t t : {2, 7, 12, 17, 22, 33}) {
        const Reply r = Ask(t);
        EXPECT_FALSE(r.Text.empty()) << t;
        EXPECT_EQ(r.Text.back(), '\n') << t;
    }
}

TEST_F(DpConfig, RefusedTypesAndMalformedPayloads)
{
    for (uint16_t t : {0, 29, 30, 32, 38, 39, 40, 0xFFFF}) {
        const Reply r = Ask(t, "x");
        EXPECT_TRUE(r.Code) << t;
        EXPECT_EQ(r.Ret, -EINVAL) << t;
    }
    // A write whose payload fills the whole buffer without a NUL.
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(64);
    ASSERT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_ADD_POLICY_RULE);
    memset(QN_DispatchPayload(d), 'a', QN_DispatchSize(d) - QN_DISPATCH_HDR_LEN);
    QN_DispatchHeader(d)->Length = QN_DispatchSize(d);
    d = _QN_DpConfigFunc(d);
    EXPECT_EQ(QN_DispatchGetRetCode(d), -EINVAL);
    QN_DispatchFreeDesc(d);
}

// A write applies only text that ends within the request: the receive leaves a NUL right after
// every frame, and a request without one is refused whole, never ended by the handler.
TEST_F(DpConfig, WriteNeedsTheTextToEndWithinTheRequest)
{
    const std::string rule = Rule(51);
    struct Case {
        const char *What;
        std::string Frame; // the payload bytes the header counts
        char After;        // the byte after the frame ('\0' as the receive leaves it)
        bool Fill;         // the rest of the buffer after that byte is 'x', not zero
        bool WantOk;
    } cases[] = {
        {"a NUL right after the frame", rule, '\0', true, true},
        {"a NUL inside the frame ends the text", rule + std::string(1, '\0') + "garbage", 'x', true, true},
        {"no NUL anywhere in the buffer", rule, 'x', true, false},
        {"no NUL after the frame, one later in the buffer", rule, 'x', false, false},
    };
    for (const Case &c : cases) {
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(static_cast<uint32_t>(c.Frame.size() + 64));
        ASSERT_NE(d, nullptr);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_ADD_POLICY_RULE);
        char *p = QN_DispatchPayload(d);
        const uint32_t room = QN_DispatchSize(d) - QN_DISPATCH_HDR_LEN;
        ASSERT_LT(c.Frame.size() + 1, room);
        memcpy(p, c.Frame.data(), c.Frame.size());
        if (c.Fill)
            memset(p + c.Frame.size(), 'x', room - c.Frame.size());
        p[c.Frame.size()] = c.After;
        QN_DispatchHeader(d)->Length = static_cast<uint32_t>(QN_DISPATCH_HDR_LEN + c.Frame.size());
        d = _QN_DpConfigFunc(d);
        EXPECT_EQ(QN_DispatchHeader(d)->Length, QN_DISPATCH_HDR_LEN + 4) << c.What;
        EXPECT_EQ(QN_DispatchGetRetCode(d), c.WantOk ? 0 : -EINVAL) << c.What;
        EXPECT_EQ(HasRule(0, 51), c.WantOk) << c.What;
        QN_DispatchFreeDesc(d);
        Ask(QN_DISPATCH_TYPE_DP_DEL_POLICY_RULE, "delete zone=1 customer=5 id=51");
        ASSERT_FALSE(HasRule(0, 51)) << c.What;
    }
}

TEST_F(DpConfig, LanOnlineCountsRevalidationAndFlush)
{
    ASSERT_EQ(QN_DpVpnEntryAdd(2, 7, 1), 0);
    const std::string one = std::to_string(QN_DpVpnGetLanOnlineIpNum(7)) + "\n";
    const std::string all = std::to_string(QN_DpVpnGetAllLanOnlineIpNum()) + "\n";
    struct Case {
        const char *Payload;
        std::string Want;
    } cases[] = {
        {"7", one}, {"  7\n", one}, {"0x7", one}, {"07", one}, {"", all}, {"vpn", all}, {"-7", all},
    };
    for (const Case &c : cases) {
        const Reply r = Ask(QN_DISPATCH_TYPE_DP_GET_LAN_ONLINE_IP_STATS, c.Payload);
        EXPECT_EQ(r.Text, c.Want) << "'" << c.Payload << "'";
    }
    QN_ResetFlowRevalidate();
    const uint32_t before = QN_GetFlowRevalidate();
    const Reply rv = Ask(QN_DISPATCH_TYPE_DP_SET_FLOW_REVALIDATE);
    EXPECT_TRUE(rv.Code);
    EXPECT_EQ(rv.Ret, 0);
    EXPECT_NE(QN_GetFlowRevalidate(), before);
    const Reply fl = Ask(QN_DISPATCH_TYPE_DP_FLUSH_LAN_ONLINE_IP_STATS);
    EXPECT_TRUE(fl.Code);
    EXPECT_EQ(fl.Ret, 0);
}

TEST_F(DpConfig, EmptyFlowTableListsItsHeaderOnly)
{
    char head[2048];
    const uint32_t n = QN_FlowTblInfoPrintf(head, sizeof(head));
    ASSERT_LT(n, sizeof(head));
    const Reply r = Ask(QN_DISPATCH_TYPE_DP_GET_FLOW);
    EXPECT_EQ(r.Text, std::string(head, n) + "\n");
    // The table's mutex and its enumerator are given back: a second listing is the same.
    EXPECT_EQ(Ask(QN_DISPATCH_TYPE_DP_GET_FLOW).Text, r.Text);
}

// The forward source ports of the dual flows a flow listing names (its UDP flows to port 7000),
// in the order it lists them.
std::vector<uint16_t> ListedPorts(const std::string &Text)
{
    std::vector<uint16_t> ports;
    const std::string tail = " dstport=7000)", head = "srcport=";
    for (size_t at = Text.find(tail); at != std::string::npos; at = Text.find(tail, at + 1)) {
        const size_t from = Text.rfind(head, at);
        if (from != std::string::npos)
            ports.push_back(
                static_cast<uint16_t>(std::stoul(Text.substr(from + head.size(), at - from - head.size()))));
    }
    return ports;
}

// A listing whose reply cannot grow past its first buffer stops on a flow that does not fit and
// leaves no dual flow pointing at its enumerator: when that flow then goes, the next listing
// still names every remaining flow exactly once.
TEST_F(DpConfig, FlowListingCutShortLeavesNoFlowPointingAtItsEnumerator)
{
    constexpr uint16_t kFirstPort = 1001, kFlows = 12;
    struct Held {
        std::vector<QN_DUAL_FLOW *> Flows; // one reference each, given back at the end
        ~Held()
        {
            for (QN_DUAL_FLOW *d : Flows)
                QN_DualFlowUnref(d);
        }
    } held;
    const QN_DP_WORKER_INPUT in = qnflow::Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_WAN, 1);
    for (uint16_t i = 0; i < kFlows; i++) {
        QN_DP_KEY k;
        memset(&k, 0, sizeof(k));
        QN_OPAQUE_PACKET *p = qnflow::Packet(qnflow::Ip4(17, qnflow::Udp(kFirstPort + i, 7000)));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(QN_DpKeyParse(p, &in, &k, 1), 0);
        QN_OpaquePacketDestory(p);
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        held.Flows.push_back(d);
        QN_DualFlowInitFromKey(&k, d);
        for (QN_FLOW &f : d->Flow) {
            f.PolicyId = 0x80000014U; // the built-in local-out policy
            f.RuleIdx = 1;
        }
        d->Flow[0].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
        d->Flow[0].Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
        d->Flow[1].Acts[0].OutputIdType = k.InPortType;
        d->Flow[1].Acts[1].OutputIdType = QN_DP_IF_TYPE_LAN_BY_ENGINE;
        d->TimeOut.store(60);
        QN_FLOW *out = nullptr;
        ASSERT_EQ(QN_DualFlowInsert(&k, d, nullptr, &out, 0, 1), 0) << i;
    }
    const std::vector<uint16_t> order = ListedPorts(Ask(QN_DISPATCH_TYPE_DP_GET_FLOW).Text);
    ASSERT_EQ(order.size(), kFlows);

    // The reply's memory module is out of reach while the handler writes: its first buffer is
    // all the room there is.
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    ASSERT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_GET_FLOW);
    const int32_t mod = d->MemModId;
    d->MemModId = -1;
    d = _QN_DpConfigFunc(d);
    d->MemModId = mod;
    const std::vector<uint16_t> cut =
        ListedPorts(std::string(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN));
    QN_DispatchFreeDesc(d);
    ASSERT_GT(cut.size(), 0u);
    ASSERT_LT(cut.size(), order.size()) << "the reply held every flow";
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), order.begin()));
    for (size_t i = 0; i < held.Flows.size(); i++)
        EXPECT_EQ(held.Flows[i]->EnumPos, nullptr) << "port " << kFirstPort + i << " points at the enumerator";

    // The flow the listing stopped on goes.
    const uint16_t gone = order[cut.size()];
    QN_DualFlowScheduleDestroy(held.Flows[gone - kFirstPort]);
    std::vector<uint16_t> want = order;
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(cut.size()));
    EXPECT_EQ(ListedPorts(Ask(QN_DISPATCH_TYPE_DP_GET_FLOW).Text), want) << "port " << gone << " went";
}

} // namespace
