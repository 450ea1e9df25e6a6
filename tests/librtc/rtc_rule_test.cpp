// The rule text dumps (golden lines), the stored tables of the rule operations, and what the
// pushes do to the caller's record and the log when the datapath cannot be reached.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "librtc/agent_log.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_rule.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_frame.h"
#include "tests/common/qn_test_common.h"

namespace {

// The first octet lands in the top byte, so Ip(10, 1, 0, 0) is 167772160 + 65536 = 167837696, the
// number the dump prints in brackets behind the dotted address.
uint32_t Ip(unsigned A, unsigned B, unsigned C, unsigned D)
{
    return (A << 24) | (B << 16) | (C << 8) | D;
}

std::unique_ptr<QN_CONF_RULE> ZeroRule()
{
    auto r = std::make_unique<QN_CONF_RULE>();
    // With counts and flags at 0, a test sets just the fields whose text it looks for. Table 0 and
    // OpType 0 print as "Insert Policy" and OutputStrategy 0 as failover; PolicyRule relies on
    // these without setting them.
    memset(r.get(), 0, sizeof(*r));
    return r;
}

// Controller policy 5 of customer 7 in zone 1: 10.1.0.0/16, ports 80-88, TCP, out by WAN 1.
std::unique_ptr<QN_CONF_RULE> PolicyRule()
{
    auto r = ZeroRule();
    r->Zone = 1;
    r->Id = 5;
    r->CustomerId = 7;
    r->Match.SrcIpNum = 1;
    r->Match.Src.Ip[0].Ip = Ip(10, 1, 0, 0);
    r->Match.Src.Ip[0].Mask = 16;
    r->Match.DstPortNum = 1;
    r->Match.DstPort[0] = {80, 88};
    r->Match.ProtoNum = 1;
    r->Match.Proto[0] = 6;
    r->Actions.OutputNum = 1;
    r->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    r->Actions.OutputArray[0].Id = 1;
    return r;
}

// The text up to the match section, shared by two tests: one wants it exactly, the other wants it
// absent from the log. It mirrors zone 1, customer 7 and id 5 of PolicyRule with the rest zero, so
// a change to that record or to the head's format has to be made here too.
const char kPolicyHead[] = "Insert Policy: insert zone=1 vpnid=0 customerId=7 preid=0 id=5(Remote:5) ver=0 revalflag=0 "
                           "dualflag=0 invalidFlag=0 excluFlag=0 RelatedFlag=0 CtrlFlowFlag=0 TimeStamp=0;";

class RtcRule : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_FlexMsgInit();
        QN_FlexLogInit();
        // Nothing listens on port 1: requests that are sent fail at once.
        QN_ImcSetServerPort(1, 0);
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        QN_SetDbDataTransOp(nullptr);
        QN_AgentLogDtor();
        QN_FlexMsgRelease();
    }
    // Hands the formatter's return code back by Rc. The text is copied by length, up to Pos,
    // before the message is freed, so it needs no terminator and outlives the buffer.
    std::string Text(const QN_CONF_RULE &Rule, int *Rc)
    {
        QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
        *Rc = _QN_RtcConfRuleText(&Rule, msg);
        std::string text(msg->FlexBuf, msg->Pos);
        QN_FlexMsgFree(msg);
        return text;
    }
    std::string Log() { return qntest::ReadFile(dir_.file("qn_agent.log")); }
    qntest::TempDir dir_;
};

TEST_F(RtcRule, DumpLines)
{
    int rc = 0;
    auto policy = PolicyRule();
    EXPECT_EQ(Text(*policy, &rc), std::string(kPolicyHead) +
                                      "match:{srcip=10.1.0.0(167837696)/16;dstport=80-88;proto=6;} actions:{output:{"
                                      "Type=WAN(2) id=1 priority=0;} outputstrategy=Failover output strategy(0) }\n");
    EXPECT_EQ(rc, 0);

    auto local = PolicyRule();
    // The local mark is the top bit: 2147483648 + 5 = 2147483653. The dump shows the marked number
    // first and the bare id behind Local.
    local->Id = 5 | QN_CONF_RULE_LOCAL_ID;
    EXPECT_NE(Text(*local, &rc).find("id=2147483653(Local:5) "), std::string::npos);

    // Ports: an upper bound of 0 prints the lower alone, 80-80 prints both; two entries.
    auto ports = ZeroRule();
    ports->Match.DstPortNum = 2;
    ports->Match.DstPort[0] = {80, 0};
    ports->Match.DstPort[1] = {443, 443};
    EXPECT_NE(Text(*ports, &rc).find("match:{dstport=80,443-443;} actions:{}\n"), std::string::npos);

    // Source NAT with two addresses, then the port range.
    auto snat = ZeroRule();
    // The table picks the word in the line's head while the operation stays 0, hence "Insert
    // SNAT". Both addresses end with a space in the text, the last one too, before the port range
    // follows.
    snat->Table = QN_CONF_RULE_TBL_TYPE_SNAT;
    snat->Actions.Flags = QN_CONF_RULE_ACTION_SNAT;
    snat->Actions.NatInfo.IpNum = 2;
    snat->Actions.NatInfo.Ip[0] = Ip(192, 168, 1, 10);
    snat->Actions.NatInfo.Ip[1] = Ip(192, 168, 1, 20);
    snat->Actions.NatInfo.PortRange.Min = 10000;
    snat->Actions.NatInfo.PortRange.Max = 20000;
    std::string text = Text(*snat, &rc);
    EXPECT_EQ(text.rfind("Insert SNAT: ", 0), 0U) << text;
    EXPECT_NE(
        text.find("actions:{snat=1;Ip=192.168.1.10(3232235786) 192.168.1.20(3232235796) ;PortRange:10000-20000;}\n"),
        std::string::npos)
        << text;

    // 65 source addresses: no source section at all. A set name fills its whole field and
    // prints bounded by it.
    auto many = ZeroRule();
    many->Match.SrcIpNum = 65;
    many->Match.Flags = QN_CONF_RULE_MATCH_DST_IPSET;
    memset(many->Match.Dst.IpSetName, 'n', sizeof(many->Match.Dst.IpSetName));
    many->Match.AcsName[0] = 'x'; // right behind the destination union: must not be printed
    text = Text(*many, &rc);
    EXPECT_EQ(text.find("srcip="), std::string::npos);
    // The closing ";}" matters: a print that ran past the 64 bytes would put the x between the
    // last n and the semicolon, and the search would fail.
    EXPECT_NE(text.find("DstIpSetName=" + std::string(64, 'n') + ";}"), std::string::npos) << text;

    // Flags, rate limits and in-ports.
    auto flags = ZeroRule();
    flags->Flags = QN_CONF_RULE_REVAL | QN_CONF_RULE_CTRL_FLOW;
    flags->Match.InPortNum = 2;
    flags->Match.InPort[0].Type = QN_CONF_DP_IF_TYPE_LAN;
    flags->Match.InPort[0].Id = 3;
    flags->Match.InPort[1].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    flags->Actions.Flags = QN_CONF_RULE_ACTION_ACCE | QN_CONF_RULE_ACTION_SET_VPN;
    flags->Actions.SetVpnId = 9;
    flags->Actions.MoreFlags = QN_CONF_RULE_ACTION_RESUBMIT;
    flags->Actions.InboundRateLimitId = 4;
    text = Text(*flags, &rc);
    EXPECT_NE(text.find("revalflag=1 dualflag=0 invalidFlag=0 excluFlag=0 RelatedFlag=0 CtrlFlowFlag=1 "),
              std::string::npos);
    EXPECT_NE(text.find("match:{inport Interface Type=LAN(1) Id=3,Type=LOCAL(6) ;} actions:{inbound_ratelimitid=4;"
                        "acce=1;setvpnid=9;resubmit=1;}\n"),
              std::string::npos)
        << text;
}

TEST_F(RtcRule, DumpRefusals)
{
    // Each Spoil breaks one field of a fresh policy rule, and Line is the reason looked for in the
    // log. 0x12 must be reported as 18: the strategy is judged as a whole value, with no bits
    // masked off first. Spoiling the output type has an effect because PolicyRule has one output
    // entry.
    const struct {
        const char *What;
        void (*Spoil)(QN_CONF_RULE *);
        const char *Line;
    } cases[] = {
        {"strategy 3", [](QN_CONF_RULE *R) { R->Actions.OutputStrategy = 3; }, "unknow outputstragegy : 3"},
        {"strategy high bits", [](QN_CONF_RULE *R) { R->Actions.OutputStrategy = 0x12; }, "unknow outputstragegy : 18"},
        {"operation 4", [](QN_CONF_RULE *R) { R->OpType = 4; }, "unknow type : 4"},
        {"table 6", [](QN_CONF_RULE *R) { R->Table = 6; }, "unknow rule table : 6"},
        {"output type 7", [](QN_CONF_RULE *R) { R->Actions.OutputArray[0].Type = 7; }, "set format data failed"},
    };
    for (const auto &c : cases) {
        auto r = PolicyRule();
        c.Spoil(r.get());
        EXPECT_EQ(_QN_RtcConfDumpRule(r.get()), -22) << c.What;
        EXPECT_NE(Log().find(c.Line), std::string::npos) << c.What;
    }
    // The log still holds what all five cases wrote, so one search covers them. The strategy and
    // output type lie behind the head in the line, where a dump that logged piece by piece would
    // already have written it.
    EXPECT_EQ(Log().find(kPolicyHead), std::string::npos) << "no partial line reaches the log";
    EXPECT_EQ(_QN_RtcConfDumpRule(nullptr), -22);
    EXPECT_NE(Log().find("conf rule is NULL"), std::string::npos);
}

TEST_F(RtcRule, RemovalLines)
{
    const struct {
        uint16_t Op;
        uint8_t Zone;
        uint32_t Id;
        const char *Line; // nullptr: refused with -22
    } cases[] = {
        {QN_IMC_OP_TYPE_RULE_POLICY_DELETE, 2, 6 | QN_CONF_RULE_LOCAL_ID,
         "Delete Policy: Zone:2 Id:2147483654 CustomerId:0 (Local:6)\n"},
        {QN_IMC_OP_TYPE_RULE_SNAT_DELETE, 1, 9, "Delete SNAT: Zone:1 Id:9 CustomerId:0 (Remote:9)\n"},
        {QN_IMC_OP_TYPE_RULE_DNSPROXY_ORDER, 0, 1, "Order DNS PROXY: Zone:0 Id:1 CustomerId:0 (Remote:1)\n"},
        {QN_IMC_OP_TYPE_RULE_AUTH_DELETE, 0, 1, nullptr},
        {QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, 0, 1, nullptr},
        {QN_IMC_OP_TYPE_RULE_DNSPROXY_FLUSH, 0, 1, nullptr},
    };
    for (const auto &c : cases) {
        QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
        // The customer id is passed as 0, which is what the expected lines show. Refused
        // operations give -22 (-EINVAL on Linux) and their text is not looked at. The first id is
        // 2147483648 + 6 = 2147483654, printed as Local:6.
        int rc = _QN_RtcConfRuleOpsText(c.Zone, c.Id, 0, c.Op, msg);
        EXPECT_EQ(rc, c.Line != nullptr ? 0 : -22) << c.Op;
        if (c.Line != nullptr) {
            EXPECT_EQ(std::string(msg->FlexBuf, msg->Pos), c.Line);
        }
        QN_FlexMsgFree(msg);
    }
}

TEST_F(RtcRule, StoredTables)
{
    // An operation code holds the rule family in its high byte and the operation in its low byte:
    // 515 is 2 * 256 + 3, operation 3 of the DNAT family. Families 0 to 3 have a stored table; 772
    // (3 * 256 + 4) is refused for its operation, 1024 (4 * 256) for its family. In refused rows
    // Table is a filler that is not compared.
    const struct {
        uint16_t Op;
        int Rc;
        QN_SQL_CONF_TBL Table;
    } cases[] = {
        {0, 0, QN_SQL_CONF_POLICY},      {1, 0, QN_SQL_CONF_POLICY},      {3, 0, QN_SQL_CONF_POLICY},
        {4, -22, QN_SQL_CONF_POLICY},    {257, 0, QN_SQL_CONF_SNAT},      {515, 0, QN_SQL_CONF_DNAT},
        {769, 0, QN_SQL_CONF_DNS},       {772, -22, QN_SQL_CONF_POLICY},  {1024, -22, QN_SQL_CONF_POLICY},
        {1029, -22, QN_SQL_CONF_POLICY}, {1280, -22, QN_SQL_CONF_POLICY}, {1536, -22, QN_SQL_CONF_POLICY},
    };
    for (const auto &c : cases) {
        QN_SQL_CONF_TBL table = QN_SQL_CONF_POLICY;
        EXPECT_EQ(_QN_RtcRuleOpTypeToConfTble(c.Op, &table), c.Rc) << c.Op;
        if (c.Rc == 0) {
            EXPECT_EQ(table, c.Table) << c.Op;
        }
    }
    // The converter is asked only for a stored table; a converter without text is -12.
    static int calls;
    // A lambda without captures converts to a plain function pointer, so the counter has to be
    // static. It is reset because a static keeps its value if the test is repeated in one process.
    calls = 0;
    QN_DATA_CONTENT_TRANS_OP ops;
    memset(&ops, 0, sizeof(ops));
    ops.RuleConfToStr = [](const QN_CONF_RULE *) -> char * {
        calls++;
        return nullptr;
    };
    QN_SetDbDataTransOp(&ops);
    auto rule = PolicyRule();
    // The DNS proxy insert has no stored table and must be refused before the record is converted,
    // which the counter at 0 shows. The next two calls do reach the converter, and its null answer
    // becomes -12 (-ENOMEM).
    EXPECT_EQ(QN_RtcRuleAddPersistentConf(rule.get(), QN_IMC_OP_TYPE_RULE_DNSPROXY_INSERT), -22);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(QN_RtcRuleAddPersistentConf(rule.get(), QN_IMC_OP_TYPE_RULE_POLICY_INSERT), -12);
    EXPECT_EQ(QN_RtcRuleUpdatePersistentConf(rule.get(), QN_IMC_OP_TYPE_RULE_DNS_UPDATE), -12);
    EXPECT_EQ(calls, 2);
    ops.RuleConfToStr = [](const QN_CONF_RULE *) { return strdup("{}"); };
    ops.DataTransJsonStrFree = [](char *Text) { free(Text); };
    QN_SetDbDataTransOp(&ops);
    EXPECT_EQ(QN_RtcRuleAddPersistentConf(rule.get(), QN_IMC_OP_TYPE_RULE_POLICY_INSERT), 0);
    EXPECT_EQ(QN_RtcRuleDelPersistentconf(rule.get(), QN_IMC_OP_TYPE_RULE_SNAT_DELETE), 0);
    EXPECT_EQ(QN_RtcRuleDelPersistentconf(rule.get(), QN_IMC_OP_TYPE_RULE_AUTH_DELETE), -22);
}

TEST_F(RtcRule, LocalMarkOnTheCallersRecordAndNothingSentOnRefusal)
{
    auto rule = PolicyRule();
    // The record starts with the mark set so that the push with FALSE has something to clear; the
    // same record then goes through TRUE, which must set it again. The caller's Id is thus changed
    // even when the push fails.
    rule->Id = 5 | QN_CONF_RULE_LOCAL_ID;
    // With no datapath the send fails: the error is returned, and the mark is as asked.
    int rc = QN_RtcRuleConfAdd(rule.get(), QN_IMC_OP_TYPE_RULE_POLICY_INSERT, FALSE);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(rule->Id, 5U);
    rc = QN_RtcRuleConfAdd(rule.get(), QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(rule->Id, 5U | QN_CONF_RULE_LOCAL_ID);
    const std::string log = Log();
    EXPECT_NE(log.find("Add rule(zone:1 id:2147483653) to datapath failed("), std::string::npos) << log;
    // The failure line is followed by the thread's story, which holds the rule's dump.
    EXPECT_NE(log.find("dump flexlog:"), std::string::npos);
    EXPECT_EQ(QN_RtcRuleConfAdd(nullptr, 0, FALSE), -22);
    // A send would fail here, as the pushes above did, so a result of 0 is the proof that none was
    // tried.
    EXPECT_EQ(QN_RTCLPMPolicyIpsetEntryAddForIpsecService(rule.get()), 0) << "zone 1 sends nothing";
}

} // namespace
