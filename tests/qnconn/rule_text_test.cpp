// Text rules: command lines applied to the tables, match and actions texts parsed into a record,
// decoded and listed again (golden listings), and lists longer than their arrays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_init.h"
#include "qnconn/rule/rule_settings.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

// The listing of a match text as the rule listings print it; "error <n>" when it fails.
std::string MatchListing(const std::string &Text)
{
    std::unique_ptr<QN_CONF_RULE_MATCH> m(new QN_CONF_RULE_MATCH());
    std::string copy = Text;
    int rc = QN_RuleMatchParse(&copy[0], m.get());
    if (rc != 0)
        return "error " + std::to_string(rc);
    QN_RULE_CLS *cls = nullptr;
    rc = QN_RuleMatchDecode(m.get(), &cls);
    if (rc != 0)
        return "decode " + std::to_string(rc);
    char buf[4096];
    QN_RuleClsPrintf(buf, sizeof(buf), cls);
    QN_RuleClsFree(cls);
    return buf;
}

std::string ActionsListing(const std::string &Text)
{
    std::unique_ptr<QN_CONF_RULE_ACTIONS> a(new QN_CONF_RULE_ACTIONS());
    std::string copy = Text;
    int rc = QN_RuleActionsParse(&copy[0], a.get());
    if (rc != 0)
        return "error " + std::to_string(rc);
    QN_RULE_ACTIONS *acts = nullptr;
    int cont = 0;
    rc = QN_RuleActionsDecode(0, a.get(), &acts, &cont);
    if (rc != 0)
        return "decode " + std::to_string(rc);
    char buf[4096];
    QN_RuleActionsPrintf(buf, sizeof(buf), acts);
    QN_RuleActionsFree(acts);
    return buf;
}

std::string Repeat(const std::string &Item, int N)
{
    std::string out;
    for (int i = 0; i < N; i++)
        out += (i ? "," : "") + Item;
    return out;
}

class RuleTextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuEnsureThreadRegistered();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            ASSERT_EQ(_QN_RuleTableInit(k), 0);
    }
    void TearDown() override
    {
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            _QN_RuleTableExit(k);
        QN_IPSetExit();
    }

    static std::vector<uint32_t> Ids(uint8_t Zone, uint32_t Kind = 0)
    {
        std::vector<uint32_t> out;
        QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
        QN_RcuReadGuard g;
        QN_LIST_HEAD *head = &t->Zones[Zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next))
            out.push_back(_QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index)->PolicyId);
        return out;
    }
};

TEST_F(RuleTextTest, MatchTextListsAsDecoded)
{
    struct Case {
        std::string Text;
        std::string Want;
    } cases[] = {
        {"()", "match=() "},
        {"", "match=() "},
        {"(inport=2;proto=6;dstport=20080,20022,179;outport=6)",
         "match=(dstport=[20080,20022,179] proto=[tcp] inport=[wan] outport=[local]) "},
        {"(PROTO=1,58)", "match=(proto=[icmp,icmpv6]) "},
        {"(dstip=Interface)", "match=(dstip=interface) "},
        {"(dstip=10.1.2.3)", "match=(dstip=[10.1.2.3]) "},
        {"(srcip=10.1.2.3/8,2001:db8::/32)", "match=(srcip=[10.0.0.0/8,2001:db8::/32]) "},
        {"(srcip=10.0.0.1/x)", "match=(srcip=[10.0.0.1]) "},
        {"(srcport=1000-2000,80)", "match=(srcport=[1000-2000,80]) "},
        {"(srcport=2000-1000)", "match=(srcport=[1000-2000]) "},
        {"(inport=3:16777217)", "match=(inport=[qnconn:<c2c netid=1 vni=0 label=1>]) "},
        {"(ethtype=0x86dd)", "match=(ethtype=[ipv6]) "},
        {"(dscp=63)", "match=(dscp=[63]) "},
        {"(proto=6;;dscp=10)", "match=(proto=[tcp]) "},
        {"(invpnid=0xffffffff;inpolicyid=7;reg=5)", "match=(reg=[5] invpnid=[any] inpolicyid=[7]) "},
        {"(protocol=6)", "error -22"},
        {"(pro=6)", "error -22"},
        {"(srcip=10.0.0.1/33)", "error -22"},
        {"(srcip=nonsense)", "error -22"},
        {"(ethtype=65536)", "error -22"},
        {"(dscp=64)", "error -22"},
        {"(inport=7)", "error -22"},
        {"(srcipset=" + std::string(64, 'a') + ")", "error -22"},
        {"(dstipset=nosuchset)", "decode -2"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MatchListing(c.Text), c.Want) << c.Text;
}

TEST_F(RuleTextTest, ListsLongerThanTheirArraysKeepTheirFirstItems)
{
    // 64 protocols are all kept; a 65th (and more) is dropped with a warning, never written.
    std::unique_ptr<QN_CONF_RULE_MATCH> m(new QN_CONF_RULE_MATCH());
    std::string text = "(proto=" + Repeat("6", 64) + ")";
    ASSERT_EQ(QN_RuleMatchParse(&text[0], m.get()), 0);
    EXPECT_EQ(m->ProtoNum, 64);
    struct Case {
        std::string Text;
        size_t Offset; // count field
        uint32_t Want;
    } cases[] = {
        {"(proto=" + Repeat("17", 300) + ")", offsetof(QN_CONF_RULE_MATCH, ProtoNum), 64},
        {"(dscp=" + Repeat("1", 65) + ")", offsetof(QN_CONF_RULE_MATCH, DscpNum), 64},
        {"(inport=" + Repeat("1:2", 65) + ")", offsetof(QN_CONF_RULE_MATCH, InPortNum), 64},
        {"(srcip=" + Repeat("10.0.0.1", 65) + ")", offsetof(QN_CONF_RULE_MATCH, SrcIpNum), 64},
        {"(reg=" + Repeat("3", 100) + ")", offsetof(QN_CONF_RULE_MATCH, RegNum), 64},
    };
    for (Case &c : cases) {
        m.reset(new QN_CONF_RULE_MATCH());
        ASSERT_EQ(QN_RuleMatchParse(&c.Text[0], m.get()), 0);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(m.get())[c.Offset], c.Want) << c.Text.substr(0, 12);
    }
    m.reset(new QN_CONF_RULE_MATCH());
    text = "(dstport=" + Repeat("80", 1100) + ")";
    ASSERT_EQ(QN_RuleMatchParse(&text[0], m.get()), 0);
    EXPECT_EQ(m->DstPortNum, 1024);

    std::unique_ptr<QN_CONF_RULE_ACTIONS> a(new QN_CONF_RULE_ACTIONS());
    text = "(output=" + Repeat("2:1", 70) + ";priority=" + Repeat("1", 70) + ")";
    ASSERT_EQ(QN_RuleActionsParse(&text[0], a.get()), 0);
    EXPECT_EQ(a->OutputNum, 64);
    EXPECT_EQ(a->OutputArray[63].Bits & QN_CONF_RULE_OUTPUT_PRIORITY, QN_CONF_RULE_OUTPUT_PRIORITY);
    a.reset(new QN_CONF_RULE_ACTIONS());
    text = "(snat=[" + Repeat("10.0.0.1", 70) + "]:100-200)";
    ASSERT_EQ(QN_RuleActionsParse(&text[0], a.get()), 0);
    EXPECT_EQ(a->NatInfo.IpNum, 64);
    EXPECT_EQ(a->NatInfo.PortRange.Max, 200) << "ports behind the list are still read";
}

TEST_F(RuleTextTest, ActionsTextListsAsDecoded)
{
    struct Case {
        const char *Text;
        const char *Want;
    } cases[] = {
        {"(output=0)", "output=<normal>"},
        {"(output=6;priority=1)", "output=<local>"}, // local outputs carry no priority once decoded
        {"(output=2:3,2:4;outputstrategy=2;priority=1,0)",
         "output=[<wan:3 count=0 priority=high>,<wan:4 count=0>] outputstrategy=load-sharing<remaining bandwidth>"},
        {"(output=2:9,2:1)", "output=[<wan:9 count=0>,<wan:1 count=0>] outputstrategy=failover"},
        {"(output=10)", "output=drop"},
        {"(output=3:16777217)", "output=<qnconn-c2c netid=1 vni=0 label=1> acce=true"},
        {"(acce=0;output=3:5)", "output=<qnconn-c2c netid=0 vni=0 label=5>"},
        {"(output=3:5;acce=0)", "output=<qnconn-c2c netid=0 vni=0 label=5>"},
        {"(snat=[10.0.0.1,10.0.0.2]:10000-20000)", "snat=[10.0.0.1,10.0.0.2]:10000-20000"},
        {"(snat=2000-3000)", "snat=2000-3000"},
        {"(snat)", "snat=MASQUERADE"},
        {"(snat=lanmasquerade)", "snat=LAN_MASQUERADE"},
        {"(dnat=10.1.1.1:8080)", "dnat=[10.1.1.1]:8080"},
        {"(snat=1.2.3.4;dnat=5.6.7.8)", "snat=[1.2.3.4]"},
        {"(OUTPUT=1:2;SET_VPNID=4;set_policyid=77;set_dscp_field=10;resubmit;revoutforce)",
         "set_vpnid=4 set_policyid=77 revoutforce=true set_dscp_field=10 output=<lan:2> resubmit"},
        {"(output=2)", "error -22"},
        {"(output=7)", "error -22"},
        {"(outptu=2:1)", "error -22"},
        {"(output=11)", "decode -22"},
        {"(output=2:1;outputstrategy=3)", "error -22"},
        {"(output=2:1;priority=8)", "error -22"},
        {"(output=2:1;acce=2)", "error -22"},
        {"(output=2:1;set_dscp_field=64)", "error -22"},
        {"(snat=[10.0.0.1,::1])", "error -22"},
        {"(snat=10.0.0.1:)", "error -22"},
        {"(snat=300-200)", "error -22"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ActionsListing(c.Text), c.Want) << c.Text;
}

// A single translated port is a range of one, not a range from 0 to it; an address is the whole
// text before its ports, and each end of a range the whole text of its side.
TEST_F(RuleTextTest, NatTextTakesOnePortAsARangeOfOneAndAddressesWhole)
{
    struct Case {
        const char *Text;
        const char *Want;
    } cases[] = {
        {"(snat=10.99.0.1:1000)", "snat=[10.99.0.1]:1000"},
        {"(snat=1000)", "snat=1000"},
        {"(snat=[10.0.0.1,10.0.0.2]:65535)", "snat=[10.0.0.1,10.0.0.2]:65535"},
        {"(snat=[2001:db8::1]:1000)", "snat=[2001:db8::1]:1000"},
        {"(snat=10.99.0.1:1000-1000)", "snat=[10.99.0.1]:1000"},
        {"(snat=10.99.0.1: 1000 )", "snat=[10.99.0.1]:1000"},
        {"(dnat=10.1.1.1:8080)", "dnat=[10.1.1.1]:8080"},
        {"(dnat=10.1.1.1)", "dnat=[10.1.1.1]"},
        {"(snat=1.2.3.4x)", "error -22"},
        {"(snat=1.2.3.4.5:80)", "error -22"},
        {"(snat=1.2.3.4x:80)", "error -22"},
        {"(dnat=1.2.3.4x:80)", "error -22"},
        {"(snat=[1.2.3.4x])", "error -22"},
        {"(snat=[10.0.0.1,1.2.3.4.5])", "error -22"},
        {"(snat=[2001:db8::1x]:80)", "error -22"},
        {"(snat=10.99.0.1:1000x)", "error -22"},
        {"(snat=10.99.0.1:1000x-2000)", "error -22"},
        {"(snat=10.99.0.1:1000-2000x)", "error -22"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ActionsListing(c.Text), c.Want) << c.Text;
    EXPECT_EQ(MatchListing("(srcip=1.2.3.4x)"), "error -22");
    EXPECT_EQ(MatchListing("(dstip=2001:db8::1x/64)"), "error -22");
    EXPECT_EQ(MatchListing("(srcip=10.0.0.1/x)"), MatchListing("(srcip=10.0.0.1)")) << "the prefix stays lenient";

    // The record a single port leaves: both ends of the range hold it.
    std::unique_ptr<QN_CONF_RULE_ACTIONS> a(new QN_CONF_RULE_ACTIONS());
    char text[] = "(snat=10.99.0.1:1000)";
    ASSERT_EQ(QN_RuleActionsParse(text, a.get()), 0);
    EXPECT_EQ(a->NatInfo.PortRange.Min, 1000);
    EXPECT_EQ(a->NatInfo.PortRange.Max, 1000);
}

TEST_F(RuleTextTest, CommandLines)
{
    struct Case {
        const char *Line;
        int Want;
        std::vector<uint32_t> Zone1; // ids of Policy zone 1 afterwards
    } cases[] = {
        {"   ", 0, {}},
        {"insert zone=1 vpn=any customer=3 preid=0 id=10 timestamp=0 match=() actions=(output=0)", 0, {10}},
        {"INSERT ZONE=1 VPN=ANY CUSTOMER=3 PREID=10 ID=11 TIMESTAMP=0 MATCH=() ACTIONS=(output=6)", 0, {10, 11}},
        {"insert zone=1 vpn=any customer=3 preid=10 id=12 persistflag=0 timestamp=0 match=() actions=(output=0)",
         0,
         {10, 12, 11}},
        {"insert zone=1 vpn=any customer=3 preid=99 id=13 timestamp=0 match=() actions=(output=0)",
         -EBADSLT,
         {10, 12, 11, 13}},
        {"delete zone=1 customer=3 id=12", 0, {10, 11, 13}},
        {"delete zone=1 customer=3 id=12", -ENOENT, {10, 11, 13}},
        {"delete zone=1 vpn=0 customer=3", -EINVAL, {10, 11, 13}},
        {"order zone=1 vpn=any customer=3 id=13 preid=0", 0, {13, 10, 11}},
        {"insert zone=1 vpn=any customer=3 customer=3 id=14 timestamp=0 match=() actions=(output=0)",
         -EINVAL,
         {13, 10, 11}},
        {"insert zone=11 vpn=any customer=3 preid=0 id=14 timestamp=0 match=() actions=(output=0)",
         -EINVAL,
         {13, 10, 11}},
        {"insert zone=1 vpn=any customer=3 preid=0 id=14 match=() actions=(output=0)", -EINVAL, {13, 10, 11}},
        {"insert zone=1 vpn=any customer=3 preid=0 id=14 dualflag=2 timestamp=0 match=() actions=(output=0)",
         -EINVAL,
         {13, 10, 11}},
        {"remove zone=1 customer=3 id=13", -EINVAL, {13, 10, 11}},
        {"insert zone=1 vpn=any customer=3 preid=0 id=14 timestamp=0 match=(proto=6) actions=(output=2)",
         -EINVAL,
         {13, 10, 11}},
        // A number beyond its 32 bits names nothing: cut, it would be zone 1, rule 10, UDP.
        {"insert zone=4294967297 vpn=any customer=3 preid=0 id=14 timestamp=0 match=() actions=(output=0)",
         -EINVAL,
         {13, 10, 11}},
        {"delete zone=1 customer=3 id=4294967306", -EINVAL, {13, 10, 11}},
        {"delete zone=1 customer=3 id=-4294967286", -EINVAL, {13, 10, 11}},
        {"insert zone=1 vpn=any customer=3 preid=0 id=14 timestamp=0 match=(proto=4294967313) actions=(output=0)",
         -EINVAL,
         {13, 10, 11}},
    };
    for (const Case &c : cases) {
        std::string line = c.Line;
        EXPECT_EQ(QN_RuleCmdConfig(&line[0], 0), c.Want) << c.Line;
        EXPECT_EQ(Ids(1), c.Zone1) << c.Line;
    }
    std::string snat = "insert zone=3 vpn=0 customer=0 preid=0 id=1 timestamp=0 match=() actions=(snat)";
    EXPECT_EQ(QN_RuleCmdConfig(&snat[0], 1), -EINVAL) << "SNAT's highest zone is 2";
    EXPECT_EQ(QN_RuleCmdConfig(&snat[0], 6), -EINVAL);

    // Flags: no value sets a flag; the text revalidates unless it says otherwise.
    int32_t v = QN_GetRevalidateVersion();
    std::string quiet =
        "insert zone=2 vpn=0 customer=3 preid=0 id=20 revalflag=0 dualflag timestamp=0 match=() actions=(output=0)";
    ASSERT_EQ(QN_RuleCmdConfig(&quiet[0], 0), 0);
    EXPECT_EQ(QN_GetRevalidateVersion(), v);
    QN_RULE_ENTRY *e = nullptr;
    {
        QN_RcuReadGuard g;
        ASSERT_GT(QN_RuleFind(0, 2, 0, 3, 20, 0, &e), 0);
    }
    EXPECT_NE(e->Flags & QN_RULE_ENTRY_F_DUAL, 0U);
    std::string loud = "insert zone=2 vpn=0 customer=3 preid=0 id=21 timestamp=0 match=() actions=(output=0)";
    ASSERT_EQ(QN_RuleCmdConfig(&loud[0], 0), 0);
    EXPECT_NE(QN_GetRevalidateVersion(), v);
}

} // namespace

namespace {

class RuleInitTest : public RuleTextTest {
protected:
    void SetUp() override { ASSERT_EQ(QN_IPSetInit(), 0); }
    void TearDown() override { QN_IPSetExit(); }
};

TEST_F(RuleInitTest, StartInstallsTheBuiltInPoliciesAndStopReleasesAll)
{
    ASSERT_EQ(QN_RuleInit(), 0);
    EXPECT_EQ(Ids(0), (std::vector<uint32_t>{0x8000000aU}));
    EXPECT_EQ(Ids(9), (std::vector<uint32_t>{0x80000014U}));
    EXPECT_EQ(Ids(10), (std::vector<uint32_t>{0x8000001eU}));
    EXPECT_EQ(_QN_GetRuleTbl(0)->RuleNum.load(), 3U);
    EXPECT_EQ(_QN_GetRuleTbl(1)->RuleNum.load(), 0U) << "no default SNAT rule";
    EXPECT_EQ(QN_GetRevalidateVersion(), 0) << "the built-in rules revalidate nothing";
    int32_t id = -1;
    EXPECT_EQ(QN_IPSetGetIdByName("LoopDst", 7, &id), 0);
    EXPECT_EQ(QN_IPSetGetIdByName("Nameserver", 10, &id), 0);
    EXPECT_EQ(QN_GetNameserverIpsetId(), static_cast<uint32_t>(id));
    QN_RULE_ENTRY *e = QN_GetRuleEntry(0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->PolicyId, 0x80000014U);
    EXPECT_EQ(e->Flags & (QN_RULE_ENTRY_F_L2 | QN_RULE_ENTRY_F_L3), QN_RULE_ENTRY_F_L3) << "zone 9: layer 3 only";
    EXPECT_EQ(QN_GetRuleEntry(0, 300), nullptr) << "a block never allocated";
    QN_RuleExit();
    EXPECT_EQ(_QN_GetRuleTbl(0), nullptr);
    EXPECT_NE(QN_IPSetGetIdByName("LoopDst", 7, &id), 0);
}

TEST_F(RuleInitTest, AFailedStartLeavesNothingBehind)
{
    ASSERT_EQ(QN_IPSetCreate("Nameserver", 10, QN_IPSET_TYPE_HASH_NET, 0), 0);
    EXPECT_LT(QN_RuleInit(), 0);
    int32_t id = -1;
    EXPECT_NE(QN_IPSetGetIdByName("LoopDst", 7, &id), 0);
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        EXPECT_EQ(_QN_GetRuleTbl(k), nullptr) << k;
}

} // namespace

namespace {

TEST_F(RuleInitTest, SettingsKeepTheirDefaultsAndRefuseWhatMakesNoSense)
{
    ASSERT_EQ(QN_RuleInit(), 0);
    char text[QN_IP6_ADDR_STR_LEN];
    QN_IN6_ADDR a;
    QN_GetWanDefaultDns2Ip6(&a);
    QN_SafeStrFormatIp6Addr(text, sizeof(text), &a);
    EXPECT_STREQ(text, "2001:4860:4860::8844");
    QN_GetQNConnDefaultDns1Ip6(&a);
    QN_SafeStrFormatIp6Addr(text, sizeof(text), &a);
    EXPECT_STREQ(text, "2001:4860:4860::8888");
    EXPECT_EQ(QN_GetWanDefaultDns1Ip(), htonl(0x08080808U));
    EXPECT_EQ(QN_GetQNConnDefaultDns2Ip(), htonl(0x08080404U));

    struct Range {
        uint16_t Min, Max, WantMin, WantMax;
    } ranges[] = {
        {20000, 10000, 10000, 65534}, {5000, 5000, 5000, 5000}, {1, 0, 5000, 5000}, {10000, 65534, 10000, 65534}};
    for (const Range &r : ranges) {
        QN_SetSnatPortRange(r.Min, r.Max);
        uint16_t lo = 0, hi = 0;
        QN_GetSnatPortRange(&lo, &hi);
        EXPECT_EQ(lo, r.WantMin) << r.Min << "-" << r.Max;
        EXPECT_EQ(hi, r.WantMax) << r.Min << "-" << r.Max;
    }
    QN_SetSnatMaxAttemptTimes(0);
    EXPECT_EQ(QN_GetSnatMaxAttemptTimes(), 20) << "0 is ignored";
    QN_SetSnatMaxAttemptTimes(5);
    EXPECT_EQ(QN_GetSnatMaxAttemptTimes(), 5);
    QN_SetSnatMaxAttemptTimes(20);

    int32_t lpm = -1;
    ASSERT_EQ(QN_RuleLpmPolicyIpsetCreate(3, &lpm), 0);
    int32_t id = -1;
    EXPECT_EQ(QN_IPSetGetIdByName("vpn3_LPMPolicy", 14, &id), 0);
    EXPECT_EQ(id, lpm);
    QN_RuleLpmPolicyIpsetDestroy(lpm);
    EXPECT_NE(QN_IPSetGetIdByName("vpn3_LPMPolicy", 14, &id), 0);

    // Really-sent counting: off by default; on, the first rule with the id counts.
    QN_RULE_ENTRY *e = QN_GetRuleEntry(0, 1);
    ASSERT_NE(e, nullptr);
    QN_PolicyRealSendPacketCountCallback(0x80000014U, 100);
    EXPECT_EQ(e->PacketsSend.load(), 0U);
    QN_RuleSetPolicyStatsRealSendCountEnable(true);
    QN_PolicyRealSendPacketCountCallback(0x80000014U, 100);
    QN_RuleSetPolicyStatsRealSendCountEnable(false);
    EXPECT_EQ(e->PacketsSend.load(), 1U);
    EXPECT_EQ(e->BytesSend.load(), 100U);
    QN_RuleExit();
}

} // namespace
