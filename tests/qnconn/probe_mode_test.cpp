// The datapath probe mode (IMC module 17) and the policy-probe table (IMC module 23) on a
// controlled clock: the latest end wins and related flows only fall, expiry on the timer run,
// add-or-replace by the three ids, deletes by policy, key tests of live entries only, forced
// outputs, aging, and both text forms.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "qnconn/flow/qn_flow_key.h"
#include "qnconn/pipeline/qn_dp_probe.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/common/qn_log.h"
#include "tests/common/qn_test_common.h"
#include "tests/tessel/test_util.h"

namespace {

std::atomic<uint64_t> g_NowMs{1000000};

uint64_t TestNow(void)
{
    return g_NowMs.load();
}

void Advance(uint32_t Secs)
{
    g_NowMs += static_cast<uint64_t>(Secs) * 1000;
}

int32_t Imc(uint8_t Mod, uint16_t Op, const void *Payload, size_t Len)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, Mod, Op);
    if (Len > 0) {
        EXPECT_EQ(QN_ImcSafeSetRequestPayload(m, Payload, Len), 0);
    }
    if (Mod == QN_IMC_MOD_PROBE)
        _QN_DpProbeImcConfFunc(m);
    else
        _QN_PolicyProbeImcConfFunc(m);
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    int32_t rc = h->RetCode;
    EXPECT_EQ(h->PayloadBytes, 0u);
    QN_FlexMsgFree(m);
    return rc;
}

int32_t ProbeSet(uint32_t TimeOut, uint8_t AllowRelated)
{
    QN_CONF_PROBE c = {};
    c.Flags = AllowRelated;
    c.TimeOut = TimeOut;
    return Imc(QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_SET, &c, sizeof(c));
}

std::string ProbeText(void)
{
    char buf[256];
    uint32_t n = QN_DpProbePrintf(buf, sizeof(buf));
    return std::string(buf, n);
}

class ProbeModeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuEnsureThreadRegistered();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        QN_LogModuleInit();
        QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", QN_LOG_LEVEL_DEBUG, 5, 1000);
    }
    static void TearDownTestSuite()
    {
        QN_LogModuleUnregister(QN_LOG_MOD_DATAPATH);
        QN_LogModuleExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override
    {
        _QN_DpProbeClockSet(TestNow);
        _QN_PolicyProbeClockSet(TestNow);
        ASSERT_EQ(QN_PolicyProbeInit(), 0);
        ASSERT_EQ(QN_DpProbeInit(), 0);
        ASSERT_TRUE(log_.ok());
    }
    void TearDown() override
    {
        QN_DpProbeConfig(nullptr, QN_CONF_PROBE_OP_TYPE_RESET);
        QN_DpProbeExit();
        QN_PolicyProbeExit();
        _QN_DpProbeClockSet(nullptr);
        _QN_PolicyProbeClockSet(nullptr);
    }
    bool Logged(const std::string &Text) const { return log_.Text().find(Text) != std::string::npos; }
    qntest::ProcessLog log_;
};

TEST_F(ProbeModeTest, LatestEndWinsAndRelatedFlowsOnlyFall)
{
    // Each step: a set (or a reset, TimeOut ~0u), then the seconds until the timer run, and what
    // the flags read after it.
    struct Step {
        uint32_t TimeOut; // ~0u: reset
        uint8_t Allow;    // the record's flags byte
        uint32_t Wait;
        uint32_t On, AllowAfter;
    } steps[] = {
        {30, 1, 0, 1, 1},                      // on for 30 s, related flows allowed
        {10, 0, 0, 1, 0},                      // a shorter set keeps the end and lowers allowRelated
        {10, 1, 0, 1, 0},                      // a later 1 does not raise it again
        {~0u, 0, 0, 0, 0},                     // reset
        {~0u, 0, 0, 0, 0},                     // reset while off: stays off
        {5, 1, 4, 1, 1},                       // still on before its end
        {0, 0, 2, 0, 0},                       // 6 s after the 5 s set: the timer run ends it
        {~0u, 0, 0, 0, 0}, {5, 0xFE, 0, 1, 0}, // only bit 0 allows related flows
        {~0u, 0, 0, 0, 0}, {5, 0xFF, 0, 1, 1},
    };
    for (const Step &s : steps) {
        int32_t rc = s.TimeOut == ~0u ? Imc(QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_RESET, nullptr, 0)
                                      : (s.TimeOut == 0 ? 0 : ProbeSet(s.TimeOut, s.Allow));
        EXPECT_EQ(rc, 0);
        Advance(s.Wait);
        _QN_DpProbeTimerFunc();
        EXPECT_EQ(QN_GetDpProbeOn(), s.On) << s.TimeOut << "/" << int(s.Allow);
        EXPECT_EQ(QN_GetDpProbeAllowRelated(), s.AllowAfter) << s.TimeOut << "/" << int(s.Allow);
    }
    EXPECT_TRUE(Logged("The datapath probe has a timeout."));
}

TEST_F(ProbeModeTest, EndStaysAtTheFirstSetsEnd)
{
    ASSERT_EQ(ProbeSet(30, 0), 0);
    ASSERT_EQ(ProbeSet(10, 0), 0);
    Advance(29);
    _QN_DpProbeTimerFunc();
    EXPECT_EQ(QN_GetDpProbeOn(), 1u) << "the 10 s set must not shorten the 30 s one";
    EXPECT_EQ(ProbeText(), "Probe status: On\nProbe timeout: 1\nProbe allowRelated: 0\n");
    Advance(2);
    EXPECT_EQ(ProbeText(), "Probe status: On\nProbe timeout: exceeded(1)\nProbe allowRelated: 0\n");
    _QN_DpProbeTimerFunc();
    EXPECT_EQ(QN_GetDpProbeOn(), 0u);
    EXPECT_EQ(ProbeText(), "Probe status: Off\nProbe timeout: n/a\nProbe allowRelated: n/a\n");
}

TEST_F(ProbeModeTest, ImcRequestChecks)
{
    QN_CONF_PROBE c = {};
    c.TimeOut = 30;
    c.Flags = QN_CONF_PROBE_BIT0_ALLOW_RELATED;
    EXPECT_EQ(Imc(QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_SET, &c, 4), -EINVAL);
    EXPECT_EQ(QN_GetDpProbeOn(), 0u) << "a short set changes nothing";
    EXPECT_TRUE(Logged("The length of payload is less than QN_CONF_PROBE for set: 4, 8."));
    EXPECT_EQ(Imc(QN_IMC_MOD_PROBE, 2, &c, sizeof(c)), -EINVAL);
    EXPECT_TRUE(Logged("Invalid probe operation from Imc: 2."));
    EXPECT_EQ(QN_DpProbeConfig(nullptr, QN_CONF_PROBE_OP_TYPE_SET), -EINVAL);
    EXPECT_EQ(QN_DpProbeConfig(&c, 7), -EINVAL);
    EXPECT_EQ(QN_GetDpProbeOn(), 0u);
}

TEST_F(ProbeModeTest, TimerIntervalIgnoresZeroAndTheCurrentValue)
{
    const uint32_t before = QN_GetDpProbeTimerInterval();
    QN_SetDpProbeTimerInterval(0);
    EXPECT_EQ(QN_GetDpProbeTimerInterval(), before);
    QN_SetDpProbeTimerInterval(10);
    EXPECT_EQ(QN_GetDpProbeTimerInterval(), 10u);
    _QN_DpProbeTimerFunc(); // re-arms the real timer with 10 s
    QN_SetDpProbeTimerInterval(before);
    _QN_DpProbeTimerFunc();
    EXPECT_EQ(QN_GetDpProbeTimerInterval(), before);
}

TEST(ProbeModeText, Parse)
{
    struct Case {
        const char *Text;
        int Rc;
        uint8_t Op;
        uint32_t TimeOut;
        uint8_t Allow;
    } cases[] = {
        {"set 30 1", 0, QN_CONF_PROBE_OP_TYPE_SET, 30, 1},
        {"SET,45", 0, QN_CONF_PROBE_OP_TYPE_SET, 45, 0},
        {"set 45 2", 0, QN_CONF_PROBE_OP_TYPE_SET, 45, 0},
        {"set 45 yes", 0, QN_CONF_PROBE_OP_TYPE_SET, 45, 0},
        {"Reset", 0, QN_CONF_PROBE_OP_TYPE_RESET, 0, 0},
        {"set", -EINVAL, 0, 0, 0},
        {"set -5", -EINVAL, 0, 0, 0},
        {"set 99999999999", -EINVAL, 0, 0, 0},
        {"setx 5", -EINVAL, 0, 0, 0},
        {"", -EINVAL, 0, 0, 0},
    };
    for (const Case &c : cases) {
        QN_CONF_PROBE conf;
        uint8_t op = 0xff;
        EXPECT_EQ(QN_DpProbeCmdParse(c.Text, &conf, &op), c.Rc) << c.Text;
        if (c.Rc != 0)
            continue;
        EXPECT_EQ(op, c.Op) << c.Text;
        if (op == QN_CONF_PROBE_OP_TYPE_SET) {
            EXPECT_EQ(conf.TimeOut, c.TimeOut) << c.Text;
            EXPECT_EQ(conf.Flags, c.Allow) << c.Text;
        }
    }
}

// ---- the policy-probe table ----

QN_CONF_POLICY_PROBE_ENTRY Entry(uint32_t Customer, uint32_t Policy, uint32_t Sub, uint32_t TimeOut = 60)
{
    QN_CONF_POLICY_PROBE_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.CustomerId = Customer;
    e.PolicyId = Policy;
    e.ProbeSubId = Sub;
    e.TimeOut = TimeOut;
    e.Output.Type = QN_CONF_DP_IF_TYPE_WAN;
    e.Output.Id = Sub + 100;
    return e;
}

QN_CONF_POLICY_PROBE_ENTRY Icmp(uint32_t Customer, uint32_t Policy, uint32_t Sub, uint16_t A, uint16_t B)
{
    QN_CONF_POLICY_PROBE_ENTRY e = Entry(Customer, Policy, Sub);
    e.Icmp.Enable = 1;
    e.Icmp.LowerEchoId = A;
    e.Icmp.UpperEchoId = B;
    return e;
}

QN_CONF_POLICY_PROBE_ENTRY Tcp(uint32_t Customer, uint32_t Policy, uint32_t Sub, uint16_t A, uint16_t B)
{
    QN_CONF_POLICY_PROBE_ENTRY e = Entry(Customer, Policy, Sub);
    e.Tcp.Enable = 1;
    e.Tcp.LowerSrcPort = A;
    e.Tcp.UpperSrcPort = B;
    return e;
}

QN_CONF_POLICY_PROBE_ENTRY Dns(uint32_t Customer, uint32_t Policy, uint32_t Sub, const char *Domain)
{
    QN_CONF_POLICY_PROBE_ENTRY e = Entry(Customer, Policy, Sub);
    e.Dns.Enable = 1;
    snprintf(e.Dns.Domain, sizeof(e.Dns.Domain), "%s", Domain);
    return e;
}

int32_t Add(const QN_CONF_POLICY_PROBE_ENTRY &E)
{
    return Imc(QN_IMC_MOD_POLICY_PROBE, QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY, &E, sizeof(E));
}

int32_t Del(uint32_t Customer, uint32_t Policy, uint32_t Sub, uint8_t Option)
{
    QN_CONF_POLICY_PROBE_ENTRY e = Entry(Customer, Policy, Sub);
    e.DelOption = Option;
    return Imc(QN_IMC_MOD_POLICY_PROBE, QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY, &e, sizeof(e));
}

struct Key {
    QN_DP_KEY K;
    QN_DP_KEY_DOMAIN_INFO D;
    Key(uint8_t Proto, uint16_t Port, const char *Domain = nullptr)
    {
        memset(&K, 0, sizeof(K));
        memset(&D, 0, sizeof(D));
        K.FlowKey.Proto = Proto;
        K.FlowKey.SrcPort = Port;
        if (Domain != nullptr) {
            K.MatchFlags |= QN_DP_KEY_MF_DNS;
            snprintf(D.Domain, sizeof(D.Domain), "%s", Domain);
            D.Flags = QN_DP_KEY_DOMAIN_PRESENT;
            K.DomainInfo = &D;
        }
    }
};

// The sub id a key finds in the customer's policy, or -1.
int64_t SubOf(const Key &K, uint32_t Customer, uint32_t Policy)
{
    uint32_t sub = 0;
    return QN_PolicyProbeTestDpKey(&K.K, Customer, Policy, &sub) ? int64_t(sub) : -1;
}

TEST_F(ProbeModeTest, KeyTestsByProtocol)
{
    EXPECT_FALSE(QN_GetPolicyProbeOn()) << "empty table: rule lookups skip the key test";
    ASSERT_EQ(Add(Icmp(1, 7, 1, 200, 100)), 0); // bounds in either order
    ASSERT_EQ(Add(Tcp(1, 7, 2, 40000, 40010)), 0);
    ASSERT_EQ(Add(Dns(1, 7, 3, "Probe.Example.com")), 0);
    EXPECT_TRUE(QN_GetPolicyProbeOn());
    struct Case {
        uint8_t Proto;
        uint16_t Port;
        const char *Domain;
        int64_t Sub;
    } cases[] = {
        {1, 100, nullptr, 1},
        {1, 150, nullptr, 1},
        {1, 200, nullptr, 1},
        {1, 99, nullptr, -1},
        {1, 201, nullptr, -1},
        {58, 120, nullptr, 1}, // ICMPv6 too
        {6, 40000, nullptr, 2},
        {6, 40010, nullptr, 2},
        {6, 40011, nullptr, -1},
        {6, 150, nullptr, -1},
        {6, 40005, "probe.example.com", 2}, // TCP only by port
        {17, 53, "PROBE.example.COM", 3},   // name ignoring case
        {17, 53, "other.example.com", -1},
        {17, 150, nullptr, -1}, // UDP without a parsed DNS header
    };
    for (const Case &c : cases)
        EXPECT_EQ(SubOf(Key(c.Proto, c.Port, c.Domain), 1, 7), c.Sub)
            << int(c.Proto) << " " << c.Port << " " << (c.Domain ? c.Domain : "");
    EXPECT_EQ(SubOf(Key(1, 150), 2, 7), -1) << "another customer's policy 7";
    EXPECT_EQ(SubOf(Key(1, 150), 1, 8), -1) << "another policy";
}

TEST_F(ProbeModeTest, ReplaceKeepsTheCountAndTakesTheNewRangeAndOutput)
{
    ASSERT_EQ(Add(Icmp(1, 7, 1, 100, 200)), 0);
    Advance(50);
    QN_CONF_POLICY_PROBE_ENTRY again = Icmp(1, 7, 1, 300, 400);
    again.Output.Id = 999;
    again.Output.Type = QN_CONF_DP_IF_TYPE_QNCONN_C2P;
    again.Output.Bits = QN_CONF_RULE_OUTPUT_PRIORITY | QN_CONF_RULE_OUTPUT_PROBE;
    ASSERT_EQ(Add(again), 0);
    EXPECT_EQ(QN_PolicyProbeEntryCount(), 1);
    EXPECT_EQ(SubOf(Key(1, 150), 1, 7), -1);
    EXPECT_EQ(SubOf(Key(1, 350), 1, 7), 1);
    QN_CONF_RULE_ACTION_OUTPUT out = {};
    out.Bits = QN_CONF_RULE_OUTPUT_PROBE; // the other bits stay as they were
    ASSERT_EQ(QN_PolicyProbeGetOutput(1, 7, 1, &out), 0);
    EXPECT_EQ(out.Id, 999u);
    EXPECT_EQ(out.Type, QN_CONF_DP_IF_TYPE_QNCONN_C2P);
    EXPECT_EQ(out.Bits, QN_CONF_RULE_OUTPUT_PRIORITY | QN_CONF_RULE_OUTPUT_PROBE);
    Advance(30); // 80 s after the first add, 30 s after the replacement: still live
    EXPECT_EQ(QN_PolicyProbeGetOutput(1, 7, 1, &out), 0) << "the replacement has a fresh creation time";
    EXPECT_EQ(QN_PolicyProbeGetOutput(1, 7, 2, &out), -ENOENT);
}

TEST_F(ProbeModeTest, ExpiredEntriesStopMatchingBeforeTheAgingRemovesThem)
{
    ASSERT_EQ(Add(Icmp(1, 7, 1, 100, 200)), 0); // 60 s
    QN_CONF_POLICY_PROBE_ENTRY longer = Icmp(1, 7, 2, 300, 400);
    longer.TimeOut = 600;
    ASSERT_EQ(Add(longer), 0);
    Advance(61);
    EXPECT_EQ(SubOf(Key(1, 150), 1, 7), -1);
    QN_CONF_RULE_ACTION_OUTPUT out = {};
    EXPECT_EQ(QN_PolicyProbeGetOutput(1, 7, 1, &out), -ENOENT);
    EXPECT_EQ(QN_PolicyProbeEntryCount(), 2) << "still in the table until the timer run";
    _QN_DpProbeTimerFunc(); // the probe timer ages the table
    EXPECT_EQ(QN_PolicyProbeEntryCount(), 1);
    EXPECT_EQ(SubOf(Key(1, 350), 1, 7), 2);
}

TEST_F(ProbeModeTest, DeletesByPolicy)
{
    struct Case {
        const char *What;
        uint32_t Sub;
        uint8_t Option;
        int32_t Rc;
        std::vector<int64_t> Left; // sub ids still found by keys of ICMP 150, TCP 40005, DNS
    } cases[] = {
        {"non-wildcard: the first entry with the sub id", 2, 0, 0, {1, -1, 3}},
        {"wildcard with SkipDns keeps the DNS entry",
         0,
         QN_CONF_POLICY_PROBE_DEL_WILDCARD | QN_CONF_POLICY_PROBE_DEL_SKIP_DNS,
         0,
         {-1, -1, 3}},
        {"wildcard takes everything", 0, QN_CONF_POLICY_PROBE_DEL_WILDCARD, 0, {-1, -1, -1}},
        {"non-wildcard of an unknown sub id", 9, 0, -ENOENT, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(Add(Icmp(1, 7, 1, 100, 200)), 0);
        ASSERT_EQ(Add(Tcp(1, 7, 2, 40000, 40010)), 0);
        ASSERT_EQ(Add(Dns(1, 7, 3, "a.example")), 0);
        EXPECT_EQ(Del(1, 7, c.Sub, c.Option), c.Rc) << c.What;
        std::vector<int64_t> left = {SubOf(Key(1, 150), 1, 7), SubOf(Key(6, 40005), 1, 7),
                                     SubOf(Key(17, 53, "a.example"), 1, 7)};
        EXPECT_EQ(left, c.Left) << c.What;
        Del(1, 7, 0, QN_CONF_POLICY_PROBE_DEL_WILDCARD);
        EXPECT_EQ(QN_PolicyProbeEntryCount(), 0) << c.What;
    }
    // Only the policy id is compared: customer 1's delete of policy 7 takes customer 2's entry.
    ASSERT_EQ(Add(Icmp(2, 7, 1, 100, 200)), 0);
    EXPECT_EQ(Del(1, 7, 1, 0), 0);
    EXPECT_EQ(QN_PolicyProbeEntryCount(), 0);
    EXPECT_EQ(Del(1, 7, 1, 0), -ENOENT);
    EXPECT_TRUE(Logged("Failed to delete policy probe: customer_id=1, policy_id=7, errno=-2."));
}

TEST_F(ProbeModeTest, PolicyProbeImcChecks)
{
    QN_CONF_POLICY_PROBE_ENTRY e = Icmp(1, 7, 1, 100, 200);
    EXPECT_EQ(Imc(QN_IMC_MOD_POLICY_PROBE, QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY, &e, 300), -EINVAL);
    EXPECT_EQ(Imc(QN_IMC_MOD_POLICY_PROBE, QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY, &e, 300), -EINVAL);
    EXPECT_EQ(QN_PolicyProbeEntryCount(), 0) << "a 300-byte request changes nothing";
    EXPECT_TRUE(Logged("The length of payload is less than QN_CONF_POLICY_PROBE_ENTRY: 300, 304."));
    EXPECT_EQ(Imc(QN_IMC_MOD_POLICY_PROBE, 2, &e, sizeof(e)), -EINVAL);
    EXPECT_TRUE(Logged("Invalid policy probe operation from Imc: 2."));
    // An unterminated name stays inside its field.
    QN_CONF_POLICY_PROBE_ENTRY d = Dns(1, 7, 4, "");
    memset(d.Dns.Domain, 'a', sizeof(d.Dns.Domain));
    EXPECT_EQ(Add(d), 0);
    EXPECT_EQ(SubOf(Key(17, 53, std::string(255, 'a').c_str()), 1, 7), 4);
    QN_PolicyProbeExit();
    EXPECT_EQ(Add(e), -ESRCH) << "not running";
    EXPECT_FALSE(QN_GetPolicyProbeOn());
    QN_CONF_RULE_ACTION_OUTPUT out = {};
    EXPECT_EQ(QN_PolicyProbeGetOutput(1, 7, 1, &out), -ESRCH);
    ASSERT_EQ(QN_PolicyProbeInit(), 0);
}

TEST_F(ProbeModeTest, TableText)
{
    QN_CONF_POLICY_PROBE_ENTRY a = Icmp(1, 7, 1, 200, 100);
    a.Output.Type = QN_CONF_DP_IF_TYPE_QNCONN_C2P;
    a.Output.Id = (3u << 24) | (2u << 21) | 17u;
    a.Output.Bits = QN_CONF_RULE_OUTPUT_PRIORITY;
    ASSERT_EQ(Add(a), 0);
    char head[512];
    uint32_t n = QN_PolicyProbeTableInfoPrintf(head, sizeof(head));
    std::string h(head, n);
    EXPECT_NE(h.find("Policy Probe Table\nVersion v."), std::string::npos) << h;
    EXPECT_NE(
        h.find("Table Size: 1024\nEntry Number: 1\n\nCustomer Id    Policy Id      Probe SubId    "
               "Output Type    Output Id      Priority  Timeout   TCP Probe Port ICMP Probe Echo Id  DNS Probe\n"),
        std::string::npos)
        << h;
    Advance(20);
    std::string rows;
    uint32_t bucket = 0;
    do {
        char buf[1024];
        rows.append(buf, QN_PolicyProbeEntryPrintf(buf, sizeof(buf), bucket));
    } while (QN_PolicyProbeEntryNext(&bucket));
    EXPECT_EQ(rows, "1              7              1              4              3:17:2         1         40        "
                    "n/a            100-200             n/a\n");
    Advance(50);
    rows.clear();
    bucket = 0;
    do {
        char buf[1024];
        rows.append(buf, QN_PolicyProbeEntryPrintf(buf, sizeof(buf), bucket));
    } while (QN_PolicyProbeEntryNext(&bucket));
    EXPECT_NE(rows.find("exceeded(10)"), std::string::npos) << rows;
}

TEST(PolicyProbeText, Parse)
{
    struct Case {
        const char *Text;
        int Rc;
        uint8_t Op;
        uint32_t Customer, Policy, Sub, TimeOut;
        uint8_t OutType;
        uint32_t OutId;
        uint8_t Priority, IcmpOn, TcpOn, DnsOn;
        uint16_t Low, High;
    } cases[] = {
        {"add customerid=1,policyid=7,probesubid=2,output=2:5,timeout=60,icmp=200-100", 0, 0, 1, 7, 2, 60, 2, 5, 0, 1,
         0, 0, 200, 100},
        {"DEL customerid:1 policyid:7 probesubid:2 output:6 timeout:0 tcp:80 dns priority=1", 0, 1, 1, 7, 2, 0, 6, 0, 1,
         0, 1, 1, 80, 80},
        {"add customerid=1,policyid=7,probesubid=2,output=10,timeout=5,priority=5,color=red", 0, 0, 1, 7, 2, 5, 10, 0,
         0, 0, 0, 0, 0, 0},
    };
    const char *bad[] = {
        "add customerid=1,policyid=7,probesubid=2,output=2,timeout=5",   // type 2 needs an id
        "add customerid=1,policyid=7,probesubid=2,output=7:1,timeout=5", // no such type
        "add customerid=1,policyid=7,probesubid=2,output=2:1,timeout=5,priority=8",
        "add customerid=1,policyid=7,output=2:1,timeout=5", // no probesubid
        "add customerid=x,policyid=7,probesubid=2,output=2:1,timeout=5",
        "add customerid=1,policyid=7,probesubid=2,output=2:1,timeout=5,icmp=1-70000",
        "update customerid=1",
    };
    for (const char *text : bad) {
        QN_CONF_POLICY_PROBE_ENTRY e;
        uint8_t op = 0xff;
        EXPECT_EQ(QN_PolicyProbeCmdParse(text, &e, &op), -EINVAL) << text;
    }
    for (const Case &c : cases) {
        QN_CONF_POLICY_PROBE_ENTRY e;
        uint8_t op = 0xff;
        ASSERT_EQ(QN_PolicyProbeCmdParse(c.Text, &e, &op), c.Rc) << c.Text;
        if (c.Rc != 0)
            continue;
        EXPECT_EQ(op, c.Op) << c.Text;
        EXPECT_EQ(e.CustomerId, c.Customer) << c.Text;
        EXPECT_EQ(e.PolicyId, c.Policy) << c.Text;
        EXPECT_EQ(e.ProbeSubId, c.Sub) << c.Text;
        EXPECT_EQ(e.TimeOut, c.TimeOut) << c.Text;
        EXPECT_EQ(e.Output.Type, c.OutType) << c.Text;
        EXPECT_EQ(e.Output.Id, c.OutId) << c.Text;
        EXPECT_EQ(e.Output.Bits & QN_CONF_RULE_OUTPUT_PRIORITY, c.Priority) << c.Text;
        EXPECT_EQ(e.Icmp.Enable, c.IcmpOn) << c.Text;
        EXPECT_EQ(e.Tcp.Enable, c.TcpOn) << c.Text;
        EXPECT_EQ(e.Dns.Enable, c.DnsOn) << c.Text;
        EXPECT_EQ(e.Dns.Domain[0], '\0') << "the text form sets no domain";
        if (c.IcmpOn) {
            EXPECT_EQ(e.Icmp.LowerEchoId, c.Low);
            EXPECT_EQ(e.Icmp.UpperEchoId, c.High);
        }
        if (c.TcpOn) {
            EXPECT_EQ(e.Tcp.LowerSrcPort, c.Low);
            EXPECT_EQ(e.Tcp.UpperSrcPort, c.High);
        }
    }
}

} // namespace
