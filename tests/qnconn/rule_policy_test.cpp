// The Policy table's walk for a new flow over real rules and stubbed output checks: forward and
// reverse (DualFlag) matches and what they write into the dual flow, failover past absent
// outputs, a drop rule, and the 30 s retry of a rule without usable output on a controlled clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_init.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_settings.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/flow_test_util.h"

namespace {

constexpr uint8_t kWan = QN_CONF_DP_IF_TYPE_WAN;
uint64_t s_Now;
std::map<std::pair<uint8_t, uint32_t>, bool> g_Up; // absent: no such output

struct Notice {
    uint32_t Policy;
    uint8_t Zone, State;
    bool operator==(const Notice &O) const { return Policy == O.Policy && Zone == O.Zone && State == O.State; }
};
std::vector<Notice> g_Notices;

uint64_t TestNow(void)
{
    return s_Now;
}

// Outputs that are no interface (normal, local, continue, drop) are always up, as in the datapath.
bool IsIf(uint8_t T)
{
    return (T >= QN_CONF_DP_IF_TYPE_LAN && T <= QN_CONF_DP_IF_TYPE_TRANSCONN) || T == QN_DP_IF_TYPE_PHY;
}

const QN_RULE_OUTPUT_OPS kStub = {
    [](uint32_t, uint8_t T, uint32_t Id) {
        auto it = g_Up.find({T, Id});
        return !IsIf(T) || (it != g_Up.end() && it->second) ? 0 : 1;
    },
    [](uint32_t, uint8_t T, uint32_t Id) {
        return !IsIf(T) || g_Up.count({T, Id}) != 0;
    },
    [](uint8_t T, uint32_t Id) {
        return g_Up.count({T, Id}) != 0 ? 0 : -1;
    },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t, uint32_t, uint8_t, uint8_t, uint64_t *, uint64_t *) { return -ENOENT; },
    []() -> uint64_t { return 10240; },
    [](uint32_t, QN_BE32, QN_BE32, uint8_t, uint32_t, uint8_t *T, int32_t *Id) {
        *T = kWan;
        *Id = 1;
        return 0;
    },
    [](uint32_t, const uint8_t *, const uint8_t *, uint8_t, uint32_t, uint8_t *, int32_t *) { return -EINVAL; },
};

QN_DP_KEY Key(uint8_t InType, uint32_t InId, const char *Src, const char *Dst, uint16_t SPort, uint16_t DPort,
              uint8_t OutType = 0, uint32_t OutId = 0)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = 17;
    inet_pton(AF_INET, Src, &k.FlowKey.Ip.V4.SrcAddr);
    inet_pton(AF_INET, Dst, &k.FlowKey.Ip.V4.DstAddr);
    k.FlowKey.SrcPort = SPort;
    k.FlowKey.DstPort = DPort;
    k.InPortType = InType;
    k.InPortId = InId;
    k.OutPortType = OutType;
    k.OutPortId = OutId;
    return k;
}

struct Decision {
    int State;
    uint32_t FwdPolicy, RevPolicy;
    uint8_t FwdLan, FwdWan, RevLan, RevWan; // output types of the four actions
    uint32_t FwdLanId;
};

class RulePolicyTest : public ::testing::Test {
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
        s_Now = 1000000;
        QN_FlowClockSet(TestNow);
        g_Up = {{{kWan, 1}, true}, {{kWan, 2}, true}};
        QN_RuleOutputOpsSet(&kStub);
        // Every WAN masquerades behind an address of its own.
        QN_RuleSnatMasqueradeFnSet([](uint32_t, uint8_t, uint32_t Id, uint32_t, QN_INET_ADDR *A) {
            memset(A, 0, sizeof(*A));
            A->Ip = htonl(0xC0000200U + Id);
            return 0;
        });
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
    }
    void TearDown() override
    {
        QN_FlowExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_DpHooksInstall();
        QN_FlowClockSet(nullptr);
    }
    static void Cmd(const std::string &Line)
    {
        std::string copy = Line;
        ASSERT_GE(QN_RuleCmdConfig(&copy[0], 0), 0) << Line;
    }
    // The walk's decision for the key, with the four actions it wrote; *OutVpn the VPN the flow
    // leaves in (its reverse direction's key).
    static Decision Walk(QN_DP_KEY K, uint32_t *OutVpn = nullptr)
    {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&K, d);
        Decision r;
        {
            QN_RcuReadGuard g;
            r.State = _QN_PolicyTableLookup(&K, K.InPortType == kWan ? 1 : 0, 0, d);
        }
        const QN_FLOW &f = d->Flow[0], &v = d->Flow[1];
        r.FwdPolicy = f.PolicyId;
        r.RevPolicy = v.PolicyId;
        r.FwdLan = f.Acts[0].OutputIdType;
        r.FwdWan = f.Acts[1].OutputIdType;
        r.RevLan = v.Acts[0].OutputIdType;
        r.RevWan = v.Acts[1].OutputIdType;
        r.FwdLanId = f.Acts[0].OutputId;
        if (OutVpn != nullptr)
            *OutVpn = v.Key.VpnId;
        QN_DualFlowUnref(d);
        return r;
    }
    static QN_RULE_ENTRY *Entry(uint8_t Zone, uint32_t Id)
    {
        QN_RULE_ENTRY *e = nullptr;
        QN_RcuReadGuard g;
        return QN_RuleFind(0, Zone, QN_RULE_VPN_ANY, 5, Id, 1, &e) > 0 ? e : nullptr;
    }
};

TEST_F(RulePolicyTest, DecisionsAndTheActionsTheyWrite)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=101 timestamp=0 match=(proto=17;dstip=10.203.0.2;dstport=7000) "
        "actions=(output=2:9,2:1)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=102 timestamp=0 match=(proto=17;dstport=7001) "
        "actions=(output=10)");
    Cmd("insert zone=2 vpn=any customer=5 preid=1 id=103 dualflag timestamp=0 match=(proto=17;srcport=5353) "
        "actions=(output=2:2)");
    constexpr uint8_t L = QN_CONF_DP_IF_TYPE_LOCAL, D = QN_CONF_DP_IF_TYPE_DROP, E = QN_DP_IF_TYPE_LAN_BY_ENGINE;
    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        Decision Want;
    } cases[] = {
        {"forward: the absent WAN 9 skipped, WAN 1 taken",
         Key(L, 0, "10.203.0.1", "10.203.0.2", 4000, 7000, kWan, 1),
         {QN_POLICY_MATCH_FORWARD, 101, 101, kWan, D, L, E, 1}},
        {"a drop rule drops all four directions",
         Key(L, 0, "10.203.0.1", "10.203.0.2", 4000, 7001, kWan, 1),
         {QN_POLICY_MATCH_FORWARD, 102, 102, D, D, D, D, 0}},
        {"reverse of a dual rule: its return traffic from WAN 2 to LAN 3",
         Key(kWan, 2, "10.9.9.9", "10.203.0.1", 4000, 5353, QN_CONF_DP_IF_TYPE_LAN, 3),
         {QN_POLICY_MATCH_REVERSE, 103, 103, QN_CONF_DP_IF_TYPE_LAN, E, kWan, D, 3}},
        {"no rule of zones 1 and 2: the local-out default of zone 9",
         Key(L, 0, "10.203.0.1", "10.203.0.2", 4000, 9999, kWan, 1),
         {QN_POLICY_MATCH_FORWARD, 0x80000014U, 0x80000014U, kWan, D, L, E, 1}},
        {"WAN to the host: the local-in default of zone 0",
         Key(kWan, 1, "10.203.0.2", "10.203.0.1", 7000, 4000, L, 0),
         {QN_POLICY_MATCH_FORWARD, 0x8000000aU, 0x8000000aU, L, E, kWan, D, 0}},
    };
    for (const Case &c : cases) {
        Decision got = Walk(c.Key);
        EXPECT_EQ(got.State, c.Want.State) << c.Name;
        EXPECT_EQ(got.FwdPolicy, c.Want.FwdPolicy) << c.Name;
        EXPECT_EQ(got.RevPolicy, c.Want.RevPolicy) << c.Name;
        EXPECT_EQ(got.FwdLan, c.Want.FwdLan) << c.Name;
        EXPECT_EQ(got.FwdWan, c.Want.FwdWan) << c.Name;
        EXPECT_EQ(got.RevLan, c.Want.RevLan) << c.Name;
        EXPECT_EQ(got.RevWan, c.Want.RevWan) << c.Name;
        EXPECT_EQ(got.FwdLanId, c.Want.FwdLanId) << c.Name;
    }
}

TEST_F(RulePolicyTest, ARuleWithoutOutputIsRetriedAfterThirtySeconds)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=201 timestamp=0 match=(proto=17;dstport=7000) "
        "actions=(output=2:7)");
    const QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.203.0.1", "10.203.0.2", 4000, 7000, kWan, 1);
    QN_RULE_ENTRY *e = Entry(1, 201);
    ASSERT_NE(e, nullptr);
    struct Step {
        const char *Name;
        uint64_t After;  // ms since the start
        bool WanUp;      // WAN 7 exists and is up
        uint32_t Policy; // the rule that decides
        bool Unavail;
    } steps[] = {
        {"no usable output: marked, the next zone decides", 0, false, 0x80000014U, true},
        {"10 s later the rule is not even tested", 10000, true, 0x80000014U, true},
        {"31 s later it is tested again and its output is back", 31000, true, 201, false},
        {"it stays available", 32000, true, 201, false},
    };
    QN_DirectNotifyFuncSet([](uint8_t Module, uint16_t Type, const void *Info, uint32_t Size) {
        if (Module != 3 || Type != 38 || Size != sizeof(QN_NOTIFY_POLICY_STATE))
            return;
        QN_NOTIFY_POLICY_STATE n;
        memcpy(&n, Info, sizeof(n));
        g_Notices.push_back({n.PolicyId, n.ZoneId, n.State});
    });
    g_Notices.clear();
    for (const Step &s : steps) {
        s_Now = 1000000 + s.After;
        if (s.WanUp)
            g_Up[{kWan, 7}] = true;
        else
            g_Up.erase({kWan, 7});
        EXPECT_EQ(Walk(k).FwdPolicy, s.Policy) << s.Name;
        EXPECT_EQ((e->Flags & QN_RULE_ENTRY_F_UNAVAILABLE) != 0, s.Unavail) << s.Name;
    }
    QN_DirectNotifyFuncSet(nullptr);
    // One notice when the rule lost its outputs, one when it found one again (type 38).
    EXPECT_EQ(g_Notices,
              (std::vector<Notice>{{201, 1, QN_POLICY_STATE_UNAVAILABLE}, {201, 1, QN_POLICY_STATE_AVAILABLE}}));
}

} // namespace

namespace {

uint64_t Stat(uint32_t Index)
{
    return QN_StatsCounters(g_QnStats)[Index];
}

TEST_F(RulePolicyTest, TheLookupOfANewFlow)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=301 timestamp=0 match=(proto=17;dstport=7301) "
        "actions=(output=2:1)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=302 nogenflowflag timestamp=0 match=(proto=17;dstport=7302) "
        "actions=(output=2:1)");
    QN_RULE_ENTRY *counted = Entry(1, 301), *noFlow = Entry(1, 302);
    ASSERT_NE(counted, nullptr);
    ASSERT_NE(noFlow, nullptr);
    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        int Want;
        uint32_t Policy;
    } cases[] = {
        {"a new flow is inserted", Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, 7301, kWan, 1), 2,
         301},
        {"another source port: a second flow",
         Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, 7301, kWan, 1), 2, 301},
        {"a rule without flows: served, not inserted",
         Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, 7302, kWan, 1), 3, 302},
    };
    cases[1].Key.FlowKey.SrcPort = 4001;
    for (Case &c : cases) {
        QN_FLOW *f = nullptr;
        EXPECT_EQ(QN_RuleTableLookup(&c.Key, 0, 0, nullptr, 60, &f), c.Want) << c.Name;
        ASSERT_NE(f, nullptr) << c.Name;
        EXPECT_EQ(f->PolicyId, c.Policy) << c.Name;
        QN_FlowUnref(f);
    }
    EXPECT_EQ(counted->ActiveFlows.load(), 4) << "two dual flows";
    EXPECT_EQ(counted->Flows[0].load(), 2U);
    EXPECT_EQ(counted->Packets[0].load(), 2U);
    EXPECT_EQ(counted->Bytes[0].load(), 120U);
    EXPECT_EQ(noFlow->ActiveFlows.load(), 0) << "nothing inserted";
    EXPECT_EQ(noFlow->Flows[0].load(), 1U);
    EXPECT_EQ(QN_GetFlowNum(), 4) << "two dual flows of two flows each";

    // A TCP SYN+ACK without a flow is marked asymmetric once; the caller's key keeps its bits.
    QN_DP_KEY syn = Key(kWan, 1, "10.0.0.2", "10.0.0.1", 7301, 4000, QN_CONF_DP_IF_TYPE_LOCAL, 0);
    syn.FlowKey.Proto = 6;
    syn.L4Info = QN_DP_KEY_L4_SYN | QN_DP_KEY_L4_ACK;
    const uint64_t asym = Stat(QN_STATS_IDX_DpMatchAsymRoute);
    QN_FLOW *f = nullptr;
    EXPECT_GT(QN_RuleTableLookup(&syn, 1, 0, nullptr, 60, &f), 0);
    if (f != nullptr)
        QN_FlowUnref(f);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchAsymRoute), asym + 1);
    EXPECT_EQ(syn.L4Info, QN_DP_KEY_L4_SYN | QN_DP_KEY_L4_ACK);
}

// A rule with the probe flag: a locally sent packet that a live policy-probe entry of the rule's
// policy recognises takes that rule whatever its fields, and leaves by the entry's output, in the
// VPN of that output: the packet's own, or the one the rule sets.
TEST_F(RulePolicyTest, PolicyProbePacketsLeaveByTheirEntrysOutput)
{
    _QN_PolicyProbeClockSet(TestNow);
    ASSERT_EQ(QN_PolicyProbeInit(), 0);
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=401 probeflag=1 timestamp=0 match=(proto=17;dstport=7400) "
        "actions=(output=2:1)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=402 probeflag=1 timestamp=0 match=(proto=17;dstport=7401) "
        "actions=(output=2:1;set_vpnid=6)");
    struct Probe {
        uint32_t Policy;
        uint16_t Lower, Upper;
    } probes[] = {{401, 100, 200}, {402, 500, 600}};
    for (const Probe &p : probes) {
        QN_CONF_POLICY_PROBE_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.CustomerId = 5;
        e.PolicyId = p.Policy;
        e.ProbeSubId = 3;
        e.TimeOut = 60;
        e.Icmp.Enable = 1;
        e.Icmp.LowerEchoId = p.Lower;
        e.Icmp.UpperEchoId = p.Upper;
        e.Output.Type = kWan;
        e.Output.Id = 2;
        ASSERT_EQ(QN_PolicyProbeConfig(&e, QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY), 0) << p.Policy;
    }
    constexpr uint8_t L = QN_CONF_DP_IF_TYPE_LOCAL;
    struct Case {
        const char *Name;
        uint8_t InType;
        uint16_t EchoId;
        uint32_t Vpn;
        uint32_t Policy;
        uint32_t OutId;
        uint32_t OutVpn;
    } cases[] = {
        {"an echo id in the range: the probe rule, WAN 2", L, 150, 0, 401, 2, 0},
        {"the same in VPN 3: it stays in VPN 3", L, 150, 3, 401, 2, 3},
        {"a probe of the rule that sets VPN 6: WAN 2 in VPN 6", L, 550, 3, 402, 2, 6},
        {"outside the range: the local-out default", L, 300, 0, 0x80000014U, 1, 0},
        {"not sent by the host itself", QN_CONF_DP_IF_TYPE_LAN, 150, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = Key(c.InType, c.InType == L ? 0 : 3, "10.0.0.1", "10.0.0.2", c.EchoId, 0, kWan, 1);
        k.FlowKey.Proto = 1;
        k.FlowKey.VpnId = c.Vpn;
        k.InVpnId = c.Vpn;
        uint32_t outVpn = 0;
        Decision d = Walk(k, &outVpn);
        if (c.Policy == 0) {
            EXPECT_NE(d.FwdPolicy, 401U) << c.Name;
            continue;
        }
        EXPECT_EQ(d.FwdPolicy, c.Policy) << c.Name;
        EXPECT_EQ(d.FwdLan, kWan) << c.Name;
        EXPECT_EQ(d.FwdLanId, c.OutId) << c.Name;
        EXPECT_EQ(outVpn, c.OutVpn) << c.Name;
    }
    s_Now += 61000; // the entry expires: the probe packet is an ordinary one again
    QN_DP_KEY k = Key(L, 0, "10.0.0.1", "10.0.0.2", 150, 0, kWan, 1);
    k.FlowKey.Proto = 1;
    uint32_t sub = 0;
    EXPECT_FALSE(QN_PolicyProbeTestDpKey(&k, 5, 401, &sub)) << s_Now;
    EXPECT_NE(Walk(k).FwdPolicy, 401U);
    QN_PolicyProbeExit();
    _QN_PolicyProbeClockSet(nullptr);
}

TEST_F(RulePolicyTest, DestinationAddressOfARule)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=401 timestamp=0 match=(dstip=10.0.0.0/8,192.168.1.0/24) "
        "actions=(output=2:1)");
    QN_RULE_ENTRY *e = Entry(1, 401);
    ASSERT_NE(e, nullptr);
    QN_RULE_IP_ADDR in = {0, {192, 168, 1, 77}}, out = {0, {172, 16, 0, 1}};
    EXPECT_EQ(QN_SIPMediaServerLookUp(e, &in), 1);
    EXPECT_EQ(QN_SIPMediaServerLookUp(e, &out), 0);
    EXPECT_EQ(QN_SIPMediaServerLookUp(nullptr, &in), 0);
    QN_IP_TYPE_ADDR a = {};
    memcpy(&a.Addr, in.Addr, 4);
    uint16_t idx = 0;
    QN_INET_ADDR off;
    QN_RcuReadGuard g;
    EXPECT_EQ(QN_RuleGetIpIndexAndOffset_RCU(QN_KEY_ATTR_DIP, e, &a, &idx, &off), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(ntohl(off.Ip), 77U);
    EXPECT_EQ(QN_RuleGetIpIndexAndOffset_RCU(QN_KEY_ATTR_SPORT, e, &a, &idx, &off), -EINVAL);
    EXPECT_EQ(QN_RuleGetIpIndexAndOffset_RCU(QN_KEY_ATTR_SIP, e, &a, &idx, &off), -EINVAL) << "no source field";
}

} // namespace

namespace {

TEST_F(RulePolicyTest, ReApplyingTheRulesOfAnExistingFlow)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=501 timestamp=0 match=(proto=17;dstport=7501) "
        "actions=(output=2:9,2:2)");
    QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, 7501, kWan, 1);
    QN_DUAL_FLOW *old = QN_DualFlowAlloc();
    ASSERT_NE(old, nullptr);
    QN_DualFlowInitFromKey(&k, old);
    {
        QN_DP_KEY copy = k;
        QN_RcuReadGuard g;
        ASSERT_EQ(_QN_PolicyTableLookup(&copy, 0, 0, old), QN_POLICY_MATCH_FORWARD);
    }
    struct Case {
        const char *Name;
        void (*Change)(QN_DUAL_FLOW *);
        int Want;
    } cases[] = {
        {"the rules still stand", [](QN_DUAL_FLOW *) {}, QN_POLICY_MATCH_FORWARD},
        {"its rule's index names a block never made", [](QN_DUAL_FLOW *O) { O->Flow[0].RuleIdx = 40000; },
         QN_FLOW_ERR_NO_RULE},
        {"its rule's id now belongs to another rule", [](QN_DUAL_FLOW *O) { O->Flow[1].PolicyId = 77; },
         QN_FLOW_ERR_DIFF_RULE},
        {"a reverse-matched forward flow", [](QN_DUAL_FLOW *O) { QN_FlagSet(&O->Flow[0].Flags1, QN_FLOW_F1_DIR); },
         -EINVAL},
    };
    for (const Case &c : cases) {
        QN_DUAL_FLOW *o = QN_DualFlowAlloc(), *n = QN_DualFlowAlloc();
        ASSERT_NE(o, nullptr);
        ASSERT_NE(n, nullptr);
        QN_DualFlowInitFromKey(&k, o);
        QN_DualFlowInitFromKey(&k, n);
        for (int i = 0; i < 2; i++) {
            QN_FLOW &f = o->Flow[i], &src = old->Flow[i];
            f.RuleTblType = src.RuleTblType;
            f.RuleIdx = src.RuleIdx;
            f.CustomerId = src.CustomerId;
            f.PolicyId = src.PolicyId;
            f.Flags1 = src.Flags1;
        }
        c.Change(o);
        QN_DP_KEY copy = k;
        {
            QN_RcuReadGuard g;
            EXPECT_EQ(_QN_UpdateDualFlowFromUpdatedPolicyRule(&copy, 0, o, n), c.Want) << c.Name;
        }
        if (c.Want > 0) {
            EXPECT_EQ(n->Flow[0].PolicyId, 501U) << c.Name;
            EXPECT_EQ(n->Flow[0].Acts[0].OutputId, 2U) << c.Name << ": WAN 9 is absent, WAN 2 chosen";
        }
        QN_DualFlowUnref(o);
        QN_DualFlowUnref(n);
    }
    QN_DualFlowUnref(old);
}

} // namespace

namespace {

TEST_F(RulePolicyTest, PeerSitePrefixesSelectTheLpmZones)
{
    Cmd("insert zone=5 vpn=any customer=5 preid=1 id=601 timestamp=0 match=(proto=17) actions=(output=2:1)");
    const QN_DP_KEY toPeer = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.60.1.1", 4000, 53, kWan, 1);
    const QN_DP_KEY elsewhere = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.70.1.1", 4000, 53, kWan, 1);
    EXPECT_EQ(Walk(elsewhere).FwdPolicy, 601U) << "without an LPM set zone 5 is an ordinary zone";

    int32_t lpm = -1;
    ASSERT_EQ(QN_RuleLpmPolicyIpsetCreate(0, &lpm), 0);
    in_addr net;
    inet_pton(AF_INET, "10.60.0.0", &net);
    ASSERT_EQ(QN_IPSetAddNetWithPolicyById(lpm, net.s_addr, 16, 601, 0), 0);
    EXPECT_EQ(Walk(toPeer).FwdPolicy, 601U) << "the destination's prefix names the rule";
    EXPECT_EQ(Walk(elsewhere).FwdPolicy, 0x80000014U) << "neither address in a prefix: zones 5 to 7 skipped";
    ASSERT_EQ(QN_IPSetDelNetWithPolicyById(lpm, net.s_addr, 16, 601), 0);
    ASSERT_EQ(QN_IPSetAddNetWithPolicyById(lpm, net.s_addr, 16, 999, 0), 0);
    EXPECT_EQ(Walk(toPeer).FwdPolicy, 0x80000014U) << "a prefix of another rule: the zone's rule is not tested";
    QN_RuleLpmPolicyIpsetDestroy(lpm);
}

} // namespace

namespace {

TEST_F(RulePolicyTest, TransitBetweenTwoPeerSiteConnections)
{
    constexpr uint8_t C2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C, D = QN_CONF_DP_IF_TYPE_DROP;
    g_Up[{C2c, 0x01200005U}] = true;
    g_Up[{C2c, 0x01200001U}] = true;
    // Zone 6 pairs the rule toward the destination site with the rule toward the source site.
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=701 timestamp=0 match=(dstip=10.80.0.0/16) "
        "actions=(output=3:18874373)");
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=702 timestamp=0 match=(dstip=10.90.0.0/16) "
        "actions=(output=3:18874369)");
    Decision d = Walk(Key(C2c, 0x01200001U, "10.90.1.1", "10.80.1.1", 4000, 80, C2c, 0x01200001U));
    EXPECT_EQ(d.State, QN_POLICY_MATCH_BIDIR);
    EXPECT_EQ(d.FwdPolicy, 701U);
    EXPECT_EQ(d.RevPolicy, 702U);
    EXPECT_EQ(d.FwdLan, C2c);
    EXPECT_EQ(d.FwdLanId, 0x01200005U);
    EXPECT_EQ(d.FwdWan, D) << "no raw connection";
    EXPECT_EQ(d.RevLan, C2c) << "back into the connection it came from";
    EXPECT_EQ(d.RevWan, D);

    // The same rule for both directions pairs nothing: the zone does not decide on it alone.
    Cmd("delete zone=6 customer=5 id=702");
    d = Walk(Key(C2c, 0x01200001U, "10.90.1.1", "10.80.1.1", 4000, 80, C2c, 0x01200001U));
    EXPECT_NE(d.State, QN_POLICY_MATCH_BIDIR);
    EXPECT_NE(d.FwdPolicy, 701U) << "a transit rule without its partner does not decide";
}

} // namespace

namespace {

// A flow's revalidation after its rule changed: what the flow table then holds for the key.
TEST_F(RulePolicyTest, RevalidationFollowsTheChangedRule)
{
    struct Case {
        const char *Name;
        const char *Actions; // the rule's actions after the update
        int Ret;             // 0 kept or updated in place, 2 replaced by a new dual flow
        uint8_t Out;         // the forward flow's output afterwards
        uint32_t OutId;
        bool SameSnat; // the reply direction keeps its flow key (translated address and port)
    } cases[] = {
        {"the output stays: the flow stays", "output=2:1,2:2", 0, kWan, 1, true},
        {"output drop: the flow drops at once, in place", "output=10", 0, QN_CONF_DP_IF_TYPE_DROP, 0, true},
        // The host's traffic routed to WAN 1 but sent by WAN 2 leaves behind WAN 2's address.
        {"another WAN: a new translation, so a new dual flow", "output=2:2", 2, kWan, 2, false},
    };
    uint32_t port = 7600;
    for (const Case &c : cases) {
        port++;
        const std::string match = "match=(proto=17;dstport=" + std::to_string(port) + ")";
        Cmd("insert zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(port) + " timestamp=0 " + match +
            " actions=(output=2:1)");
        QN_DP_KEY k =
            Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, static_cast<uint16_t>(port), kWan, 1);
        QN_FLOW *flow = nullptr;
        QN_DP_KEY first = k;
        ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0) << c.Name;
        ASSERT_NE(flow, nullptr) << c.Name;
        const QN_FLOW_KEY before = QN_Flow2RevFlow(flow)->Key;
        Cmd("update zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(port) + " timestamp=0 " + match +
            " actions=(" + c.Actions + ")");
        QN_DP_KEY again = k;
        const int ret = QN_RuleTableRevalidateFlowForPolicy(&again, 0, nullptr, 100, &flow);
        EXPECT_EQ(ret, c.Ret) << c.Name;
        ASSERT_NE(flow, nullptr) << c.Name;
        EXPECT_EQ(flow->Acts[0].OutputIdType, c.Out) << c.Name;
        EXPECT_EQ(flow->Acts[0].OutputId, c.OutId) << c.Name;
        const QN_FLOW_KEY after = QN_Flow2RevFlow(flow)->Key;
        EXPECT_EQ(memcmp(&before, &after, sizeof(before)) == 0, c.SameSnat) << c.Name;
        if (c.Ret == 2) {
            QN_INET_ADDR wan2;
            memset(&wan2, 0, sizeof(wan2));
            wan2.Ip = htonl(0xC0000202U);
            EXPECT_EQ(after.Ip.V4.DstAddr, wan2.Ip) << c.Name << ": behind WAN 2";
        }
        QN_FlowUnref(flow);
    }
}

} // namespace

namespace {

// The flow table itself revalidates a flow once the revalidation version moves.
TEST_F(RulePolicyTest, AFlowHitAfterARevalidatingUpdateTakesTheNewOutput)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=701 timestamp=0 match=(proto=17;dstport=7701) actions=(output=6)");
    QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, 7701, QN_CONF_DP_IF_TYPE_LOCAL, 0);
    QN_DP_KEY first = k;
    QN_FLOW *flow = nullptr;
    ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0);
    QN_FlowUnref(flow);
    Cmd("update zone=1 vpn=any customer=5 preid=1 id=701 revalflag=1 timestamp=0 match=(proto=17;dstport=7701) "
        "actions=(output=10)");
    QN_DP_KEY again = k;
    QN_FLOW *hit = nullptr;
    ASSERT_GT(QN_FlowTableLookup(&again, 0, nullptr, 100, 1, 0, &hit), 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->Acts[0].OutputIdType, QN_CONF_DP_IF_TYPE_DROP);
    QN_FlowUnref(hit);
}

} // namespace

namespace {

// The report tick marks rules without a usable output; a connection coming up clears the marks
// of the rules that may use it, with one revalidation bump for all of them.
TEST_F(RulePolicyTest, AvailabilityFromTheReportTickAndConnectionsComingUp)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=801 timestamp=0 match=(proto=17;dstport=7801) "
        "actions=(output=2:7)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=802 timestamp=0 match=(proto=17;dstport=7802) "
        "actions=(output=2:1)");
    std::string dns = "insert zone=0 vpn=any customer=5 preid=1 id=803 timestamp=0 match=(proto=17;dstport=53) "
                      "actions=(output=2:7)";
    ASSERT_GE(QN_RuleCmdConfig(&dns[0], QN_CONF_RULE_TBL_TYPE_DNS), 0);
    QN_RULE_ENTRY *dnsRule = nullptr;
    {
        QN_RcuReadGuard g;
        ASSERT_GT(QN_RuleFind(QN_CONF_RULE_TBL_TYPE_DNS, 0, QN_RULE_VPN_ANY, 5, 803, 1, &dnsRule), 0);
    }
    QN_RULE_ENTRY *gone = Entry(1, 801), *up = Entry(1, 802);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(up, nullptr);
    QN_DirectNotifyFuncSet([](uint8_t Module, uint16_t Type, const void *Info, uint32_t Size) {
        if (Module != 3 || Type != 38 || Size != sizeof(QN_NOTIFY_POLICY_STATE))
            return;
        QN_NOTIFY_POLICY_STATE n;
        memcpy(&n, Info, sizeof(n));
        g_Notices.push_back({n.PolicyId, n.ZoneId, n.State});
    });
    auto unavail = [](QN_RULE_ENTRY *E) { return (E->Flags & QN_RULE_ENTRY_F_UNAVAILABLE) != 0; };
    struct Step {
        const char *Name;
        int Op; // 0 the report tick, else a WAN with that id comes up
        bool Bumps;
        bool Gone, Up, Dns; // marked afterwards
        std::vector<Notice> Notices;
    } steps[] = {
        {"the tick marks the rules of the absent WAN, the DNS rule without notice",
         0,
         false,
         true,
         false,
         true,
         {{801, 1, QN_POLICY_STATE_UNAVAILABLE}}},
        {"a second tick changes nothing", 0, false, true, false, true, {}},
        {"a WAN no marked rule uses comes up: nothing", 9, false, true, false, true, {}},
        {"their WAN comes up: both clear, one bump",
         7,
         true,
         false,
         false,
         false,
         {{801, 1, QN_POLICY_STATE_AVAILABLE}}},
    };
    for (const Step &s : steps) {
        g_Notices.clear();
        const int32_t before = QN_GetRevalidateVersion();
        if (s.Op == 0) {
            QN_RuleTableCheckOutput();
        } else {
            const int32_t r = QN_RuleTableResetFlags(kWan, static_cast<uint32_t>(s.Op));
            EXPECT_EQ(r != 0, s.Bumps) << s.Name;
            if (s.Bumps) {
                EXPECT_EQ(r, QN_GetRevalidateVersion()) << s.Name;
            }
        }
        EXPECT_EQ(QN_GetRevalidateVersion() != before, s.Bumps) << s.Name;
        EXPECT_EQ(unavail(gone), s.Gone) << s.Name;
        EXPECT_EQ(unavail(up), s.Up) << s.Name;
        EXPECT_EQ(unavail(dnsRule), s.Dns) << s.Name;
        EXPECT_EQ(g_Notices, s.Notices) << s.Name;
    }
    QN_DirectNotifyFuncSet(nullptr);
}

} // namespace

namespace {

// A failover rule whose first output was away sends its flows to the next one; when the first
// comes up again (a connection reaching UP) the flows go back to it at their next packet,
// though the rule itself was never unavailable: its second output stayed up. WANs stand for the
// connections here (no connection table): the reset takes any output.
TEST_F(RulePolicyTest, FailoverFlowsGoBackToTheFirstOutputWhenItComesUp)
{
    struct Case {
        const char *Name;
        uint32_t ComingUp;    // the output that comes up
        bool FirstBack;       // WAN 7, the first output, is usable again by then
        bool Bumps;           // the revalidation version moves
        uint32_t OutputAfter; // the WAN the flow's next packet leaves by
    } cases[] = {
        {"the first output comes up again: the flow goes back to it", 7, true, true, 7},
        {"an output no rule names comes up: the flow stays", 9, false, false, 2},
        {"the output the flow uses comes up again, the first still away: the flow stays", 2, false, true, 2},
    };
    // The flow table asks the same stubbed outputs whether a flow's output is still up.
    static QN_FLOW_HOOKS hooks;
    hooks = *QN_FlowHooks();
    hooks.GetDpIfStatus = kStub.GetDpIfStatus;
    QN_FlowHooksSet(&hooks);
    uint16_t port = 7810;
    uint32_t id = 810;
    for (const Case &c : cases) {
        port++;
        id++;
        g_Up = {{{kWan, 1}, true}, {{kWan, 2}, true}};
        Cmd("insert zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(id) +
            " timestamp=0 match=(proto=17;dstport=" + std::to_string(port) + ") actions=(output=2:7,2:2)");
        const QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.204.0.1", "10.204.0.2", 4000, port, kWan, 1);
        QN_DP_KEY first = k;
        QN_FLOW *flow = nullptr;
        ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0) << c.Name;
        ASSERT_NE(flow, nullptr) << c.Name;
        EXPECT_EQ(flow->Acts[0].OutputIdType, kWan) << c.Name;
        EXPECT_EQ(flow->Acts[0].OutputId, 2U) << c.Name << ": WAN 7 is away";
        QN_FlowUnref(flow);
        QN_RULE_ENTRY *e = Entry(1, id);
        ASSERT_NE(e, nullptr) << c.Name;
        QN_RuleTableCheckOutput();
        EXPECT_EQ(e->Flags & QN_RULE_ENTRY_F_UNAVAILABLE, 0) << c.Name << ": WAN 2 still serves the rule";

        if (c.FirstBack)
            g_Up[{kWan, 7}] = true;
        g_Up[{kWan, c.ComingUp}] = true;
        const int32_t before = QN_GetRevalidateVersion();
        const int32_t r = QN_RuleTableResetFlags(kWan, c.ComingUp);
        EXPECT_EQ(QN_GetRevalidateVersion() != before, c.Bumps) << c.Name;
        EXPECT_EQ(r, c.Bumps ? QN_GetRevalidateVersion() : 0) << c.Name;

        QN_DP_KEY next = k;
        QN_FLOW *hit = nullptr;
        ASSERT_GT(QN_FlowTableLookup(&next, 0, nullptr, 100, 1, 0, &hit), 0) << c.Name;
        ASSERT_NE(hit, nullptr) << c.Name;
        EXPECT_EQ(hit->Acts[0].OutputIdType, kWan) << c.Name;
        EXPECT_EQ(hit->Acts[0].OutputId, c.OutputAfter) << c.Name;
        QN_FlowUnref(hit);
    }
}

} // namespace

namespace {

// The text of a table's rules, as the rule read pages show them.
TEST_F(RulePolicyTest, RuleText)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=2147483649 timestamp=7 dualflag=1 "
        "match=(proto=17;dstport=7901) actions=(output=2:1)");
    Cmd("insert zone=2 vpn=3 customer=5 preid=1 id=902 timestamp=0 match=(proto=6) actions=(output=10)");
    std::string snat = "insert zone=0 vpn=any customer=5 preid=1 id=903 timestamp=0 match=(proto=17;dstport=7100) "
                       "actions=(snat=10.99.0.1:20000-20009)";
    ASSERT_GE(QN_RuleCmdConfig(&snat[0], QN_CONF_RULE_TBL_TYPE_SNAT), 0);
    struct Case {
        uint32_t Kind;
        uint8_t Zone;
        uint32_t Vpn, Id;
        const char *Want;
    } cases[] = {
        // Without an enumerator the zone reads 0.
        {0, 1, QN_RULE_VPN_ANY, 2147483649U,
         "zone=0 vpn=any customer=5 id=2147483649(local:1) ver=0 flags=(D|L2|L3) timestamp=7 stats=(active_flows:0 "
         "n_flows:0 n_revflows:0 n_packets:0 n_revpackets:0 n_bytes:0 n_revbytes:0) match=(dstport=[7901] "
         "proto=[udp]) actions=(output=<wan:1>)"},
        {0, 2, 3, 902,
         "zone=0 vpn=3 customer=5 id=902(remote:902) ver=0 flags=(L2|L3) timestamp=0 stats=(active_flows:0 n_flows:0 "
         "n_revflows:0 n_packets:0 n_revpackets:0 n_bytes:0 n_revbytes:0) match=(proto=[tcp]) actions=(output=drop)"},
        {1, 0, QN_RULE_VPN_ANY, 903,
         "zone=0 vpn=any customer=5 id=903(remote:903) ver=0 flags=(C|L2|L3) timestamp=0 stats=(n_flows:0) "
         "match=(dstport=[7100] proto=[udp]) actions=(snat=[10.99.0.1]:20000-20009)"},
    };
    for (const Case &c : cases) {
        QN_RULE_ENTRY *e = nullptr;
        QN_RcuReadGuard g;
        ASSERT_GT(QN_RuleFind(c.Kind, c.Zone, c.Vpn, 5, c.Id, 1, &e), 0) << c.Id;
        char buf[2048];
        const int n = QN_RulePrintf(buf, sizeof(buf), c.Kind, e, nullptr);
        ASSERT_GT(n, 0) << c.Id;
        ASSERT_LT(n, static_cast<int>(sizeof(buf))) << c.Id;
        const std::string text(buf, static_cast<size_t>(n));
        EXPECT_EQ(text, c.Want);
        char small[40];
        EXPECT_EQ(QN_RulePrintf(small, sizeof(small), c.Kind, e, nullptr), static_cast<int>(sizeof(small)))
            << "a line that does not fit";
    }
    char head[2048];
    const int n = QN_RuleTblInfoPrintf(head, sizeof(head), QN_CONF_RULE_TBL_TYPE_SNAT);
    EXPECT_EQ(std::string(head, static_cast<size_t>(n)).compare(0, 11, "SNAT Table\n"), 0) << head;
    EXPECT_NE(strstr(head, "Rule Number: 1\t"), nullptr) << head;
    EXPECT_NE(strstr(head, "             L3 - The rule will be matched with layer-3 packets.\n"), nullptr) << head;
    EXPECT_EQ(QN_RuleTblInfoPrintf(head, sizeof(head), 9), static_cast<int>(strlen("Unknown Rule Table\n")));
}

} // namespace

namespace {

// Correction of a reply-direction flow by the Policy rule its own direction matches: a LAN
// host's UDP flow to a WAN server (rule 801), whose replies from WAN 1 meet rule 802.
TEST_F(RulePolicyTest, CorrectionOfAReplyDirectionFlow)
{
    constexpr uint8_t kLan = QN_CONF_DP_IF_TYPE_LAN, kDrop = QN_CONF_DP_IF_TYPE_DROP;
    g_Up[{kLan, 3}] = true;
    g_Up[{kLan, 4}] = true;
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=801 timestamp=0 match=(inport=1;proto=17) actions=(output=2:1)");
    struct Case {
        const char *Name;
        const char *Reply; // rule 802's actions, or none
        bool Reverse;      // correct the reply-direction flow (else the forward one)
        bool LoopBack;     // the reply flow already leaves by the WAN the replies come in by
        int Ret;
        uint8_t Out; // the reply flow's LAN output afterwards
        uint32_t OutId;
        uint32_t Policy; // the reply flow's rule afterwards
        uint32_t Stat;   // a counter that moves by one
    } cases[] = {
        {"another LAN: the reply flow follows its own rule", "output=1:4", true, false, 0, kLan, 4, 802,
         QN_STATS_IDX_DpMatchFlowCorrect},
        {"the same output: only the stamps move", "output=1:3", true, false, 0, kLan, 3, 801,
         QN_STATS_IDX_DpMatchFlowCorrect},
        {"back out by the port it came in: dropped", "output=2:1", true, true, 0, kDrop, 0, 802,
         QN_STATS_IDX_DpMatchFlowLoopDrop},
        {"a forward flow is refused", "output=1:4", false, false, -EINVAL, kWan, 1, 801,
         QN_STATS_IDX_DpMatchFlowCorrect},
        {"no rule for the replies", nullptr, true, false, -ENOENT, kLan, 3, 801, QN_STATS_IDX_DpMatchPolicyNotMatch},
    };
    // Without the catch-all default, replies no rule names find no rule at all.
    Cmd("delete zone=10 customer=0 id=2147483678");
    for (const Case &c : cases) {
        if (c.Reply != nullptr)
            Cmd(std::string("insert zone=1 vpn=any customer=5 preid=1 id=802 timestamp=0 "
                            "match=(inport=2;proto=17;srcport=7801) actions=(") +
                c.Reply + ")");
        QN_DP_KEY k = Key(kLan, 3, "10.1.1.5", "10.203.0.2", 4000, 7801, kWan, 1);
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        {
            QN_RcuReadGuard g;
            ASSERT_EQ(_QN_PolicyTableLookup(&k, 0, 0, d), QN_POLICY_MATCH_FORWARD) << c.Name;
        }
        QN_FLOW *rev = &d->Flow[1], *f = c.Reverse ? rev : &d->Flow[0];
        ASSERT_EQ(rev->Acts[0].OutputIdType, kLan) << c.Name;
        if (c.LoopBack) {
            rev->Acts[0].OutputIdType = kWan;
            rev->Acts[0].OutputId = 1;
        }
        const uint64_t before = Stat(c.Stat);
        QN_DP_KEY reply = Key(kWan, 1, "10.203.0.2", "10.1.1.5", 7801, 4000);
        EXPECT_EQ(QN_RuleTableCorrectFlow(&reply, 1, f), c.Ret) << c.Name;
        EXPECT_EQ(Stat(c.Stat), before + 1) << c.Name;
        EXPECT_EQ(f->Acts[0].OutputIdType, c.Out) << c.Name;
        EXPECT_EQ(f->Acts[0].OutputId, c.OutId) << c.Name;
        EXPECT_EQ(f->PolicyId, c.Policy) << c.Name;
        const bool replaced = c.Ret == 0 && c.Policy == 802;
        EXPECT_EQ(QN_FlagTest(&f->Flags1, QN_FLOW_F1_ASYM_ROUTING), replaced) << c.Name;
        if (c.LoopBack) {
            for (const QN_FLOW &x : {d->Flow[1]})
                for (const QN_FLOW_ACTIONS &a : x.Acts)
                    EXPECT_EQ(a.OutputIdType, kDrop) << c.Name;
        }
        QN_DualFlowUnref(d);
        if (c.Reply != nullptr)
            Cmd("delete zone=1 customer=5 id=802");
    }
}

// A correction whose rule entries are gone leaves the flow as it was.
TEST_F(RulePolicyTest, ACorrectionWithoutItsRuleEntryChangesNothing)
{
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=801 timestamp=0 match=(inport=1;proto=17) actions=(output=2:1)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=802 timestamp=0 match=(inport=2;proto=17) actions=(output=1:4)");
    g_Up[{QN_CONF_DP_IF_TYPE_LAN, 4}] = true;
    QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.203.0.2", 4000, 7801, kWan, 1);
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    ASSERT_NE(d, nullptr);
    QN_DualFlowInitFromKey(&k, d);
    {
        QN_RcuReadGuard g;
        ASSERT_EQ(_QN_PolicyTableLookup(&k, 0, 0, d), QN_POLICY_MATCH_FORWARD);
    }
    QN_FLOW *rev = &d->Flow[1];
    rev->RuleIdx = 0xFFF0; // a slot never allocated
    const QN_FLOW_ACTIONS acts = rev->Acts[0];
    const uint64_t before = Stat(QN_STATS_IDX_DpMatchFlowNullRule);
    QN_DP_KEY reply = Key(kWan, 1, "10.203.0.2", "10.1.1.5", 7801, 4000);
    EXPECT_EQ(QN_RuleTableCorrectFlow(&reply, 1, rev), QN_FLOW_ERR_NO_RULE);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchFlowNullRule), before + 1);
    EXPECT_EQ(memcmp(&rev->Acts[0], &acts, sizeof(acts)), 0);
    QN_DualFlowUnref(d);
}

} // namespace

namespace {

// A revalidation that moves a destination-translated flow to another output keeps its
// translation: the flow stays (its keys do not change) and its replies still come from the target.
TEST_F(RulePolicyTest, ARevalidatedFlowKeepsItsDestinationTranslation)
{
    std::string dnat = "insert zone=0 vpn=any customer=5 preid=1 id=41 timestamp=0 "
                       "match=(proto=17;dstip=10.77.0.0/24) actions=(dnat=10.203.0.2:7200)";
    ASSERT_EQ(QN_RuleCmdConfig(&dnat[0], QN_CONF_RULE_TBL_TYPE_DNAT), 0);
    const std::string match = "match=(proto=17;dstport=7200)";
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=901 timestamp=0 " + match + " actions=(output=2:1)");
    const QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.77.0.2", 4000, 7200, kWan, 1);
    QN_DP_KEY first = k;
    QN_FLOW *flow = nullptr;
    ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0);
    ASSERT_NE(flow, nullptr);
    const QN_FLOW_KEY before = QN_Flow2RevFlow(flow)->Key;
    EXPECT_NE(flow->Acts[0].Flags & QN_FLOW_ACT_F_DNAT, 0);
    Cmd("update zone=1 vpn=any customer=5 preid=1 id=901 timestamp=0 " + match + " actions=(output=2:2)");
    // The Policy-only form moves the flow to WAN 2, the all-rules form back to WAN 1.
    for (bool allRules : {false, true}) {
        QN_DP_KEY again = k;
        const int ret = allRules ? QN_RuleTableRevalidateFlowForAllRules(&again, 0, nullptr, 100, &flow)
                                 : QN_RuleTableRevalidateFlowForPolicy(&again, 0, nullptr, 100, &flow);
        EXPECT_EQ(ret, 0) << allRules << ": updated in place";
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->Acts[0].OutputIdType, kWan);
        EXPECT_EQ(flow->Acts[0].OutputId, allRules ? 1U : 2U) << allRules << ": the rule's output at that time";
        EXPECT_NE(flow->Acts[0].Flags & QN_FLOW_ACT_F_DNAT, 0) << allRules;
        const QN_FLOW *rev = QN_Flow2RevFlow(flow);
        EXPECT_EQ(memcmp(&before, &rev->Key, sizeof(before)), 0) << allRules << ": replies from the same target";
        EXPECT_NE(rev->Acts[0].Flags & QN_FLOW_ACT_F_SNAT, 0) << allRules;
        Cmd("update zone=1 vpn=any customer=5 preid=1 id=901 timestamp=0 " + match + " actions=(output=2:1)");
    }
    QN_FlowUnref(flow);
}

} // namespace

namespace {

// A flow replaced by its revalidation keeps the name it was made for, although the packet
// that revalidates it carries none.
TEST_F(RulePolicyTest, AReplacedFlowKeepsItsName)
{
    const std::string match = "match=(proto=17;dstport=7950)";
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=950 timestamp=0 " + match + " actions=(output=2:1)");
    const QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, 7950, kWan, 1);
    QN_DP_KEY_DOMAIN_INFO info;
    memset(&info, 0, sizeof(info));
    info.Flags = QN_DP_KEY_DOMAIN_PRESENT;
    strncpy(info.Domain, "www.example.com", sizeof(info.Domain) - 1);
    QN_DP_KEY first = k;
    first.DomainInfo = &info;
    QN_FLOW *flow = nullptr;
    ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0);
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(QN_Flow2DualFlow(flow)->Domain, nullptr);
    // Sent by WAN 2 the host's traffic leaves behind WAN 2's address: a new dual flow.
    Cmd("update zone=1 vpn=any customer=5 preid=1 id=950 timestamp=0 " + match + " actions=(output=2:2)");
    QN_DP_KEY again = k;
    ASSERT_EQ(QN_RuleTableRevalidateFlowForPolicy(&again, 0, nullptr, 100, &flow), 2);
    ASSERT_NE(flow, nullptr);
    const char *name = QN_Flow2DualFlow(flow)->Domain;
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "www.example.com");
    QN_FlowUnref(flow);
}

} // namespace

namespace {

// An echo reply revalidated onto another output is an asymmetric-route packet as its first one
// was: a masquerading SNAT-table rule leaves it untranslated, so the flow stays in place.
TEST_F(RulePolicyTest, ARevalidatedEchoReplyIsNotTranslated)
{
    std::string snat = "insert zone=0 vpn=any customer=5 preid=1 id=61 timestamp=0 match=(proto=1) actions=(snat)";
    ASSERT_EQ(QN_RuleCmdConfig(&snat[0], QN_CONF_RULE_TBL_TYPE_SNAT), 0);
    const std::string match = "match=(proto=1)";
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=960 timestamp=0 " + match + " actions=(output=2:1)");
    QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.203.0.2", 0, 0, kWan, 1);
    k.FlowKey.Proto = 1;
    k.L4Info = 0; // echo reply
    QN_DP_KEY first = k;
    QN_FLOW *flow = nullptr;
    ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->Acts[0].Flags & QN_FLOW_ACT_F_SNAT, 0);
    Cmd("update zone=1 vpn=any customer=5 preid=1 id=960 timestamp=0 " + match + " actions=(output=2:2)");
    QN_DP_KEY again = k;
    EXPECT_EQ(QN_RuleTableRevalidateFlowForPolicy(&again, 0, nullptr, 100, &flow), 0);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->Acts[0].OutputId, 2U);
    EXPECT_EQ(flow->Acts[0].Flags & QN_FLOW_ACT_F_SNAT, 0);
    QN_FlowUnref(flow);
}

} // namespace

namespace {

// A flow moved in place to another tunnel connection takes that connection's engine tunnel: an
// index kept from a connection with more tunnels would be refused by the send path.
TEST_F(RulePolicyTest, AFlowMovedToAnotherTunnelTakesThatTunnelsPlacement)
{
    constexpr uint8_t kC2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
    struct Case {
        const char *Name;
        const char *From, *To; // the rule's actions before and after
        uint8_t ToType;
        uint32_t ToId;
    } cases[] = {
        {"four tunnels to one", "output=3:1", "output=3:2", kC2c, 2},
        {"one tunnel to four", "output=3:2", "output=3:1", kC2c, 1},
        {"four tunnels to a WAN", "output=3:1", "output=2:1", kWan, 1},
    };
    // Connection 1 has four tunnels, connection 2 one; the engine is the tunnel's own.
    static QN_FLOW_HOOKS hooks;
    hooks = *QN_FlowHooks();
    hooks.ConnGetLttIndexAndEngineIdByHashIdx = [](uint32_t ConnId, uint32_t Hash, uint8_t, uint16_t *Ltt,
                                                   uint8_t *Engine) {
        const uint32_t tunnels = ConnId == 1 ? 4 : 1;
        *Ltt = static_cast<uint16_t>((Hash & 0x7FU) % tunnels);
        *Engine = static_cast<uint8_t>(10 * ConnId + *Ltt);
        return 0;
    };
    hooks.EngineNum = []() -> uint8_t { return 4; };
    QN_FlowHooksSet(&hooks);
    g_Up[{kC2c, 1}] = true;
    g_Up[{kC2c, 2}] = true;
    uint32_t id = 970;
    for (const Case &c : cases) {
        id++;
        const std::string match = "match=(proto=17;dstport=" + std::to_string(id) + ")";
        Cmd("insert zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(id) + " timestamp=0 " + match +
            " actions=(" + c.From + ")");
        std::vector<QN_FLOW *> flows;
        std::vector<QN_DP_KEY> keys;
        for (uint16_t sport = 5000; sport < 5032; sport++) {
            keys.push_back(Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.2.2.5", sport, static_cast<uint16_t>(id)));
            QN_DP_KEY first = keys.back();
            QN_FLOW *flow = nullptr;
            ASSERT_GT(QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &flow), 0) << c.Name;
            ASSERT_NE(flow, nullptr) << c.Name;
            flows.push_back(flow);
        }
        Cmd("update zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(id) + " timestamp=0 " + match +
            " actions=(" + c.To + ")");
        for (size_t i = 0; i < flows.size(); i++) {
            QN_DP_KEY again = keys[i];
            ASSERT_EQ(QN_RuleTableRevalidateFlowForPolicy(&again, 0, nullptr, 100, &flows[i]), 0) << c.Name;
            QN_FLOW *f = flows[i];
            ASSERT_NE(f, nullptr) << c.Name;
            EXPECT_EQ(f->Acts[0].OutputIdType, c.ToType) << c.Name;
            EXPECT_EQ(f->Acts[0].OutputId, c.ToId) << c.Name;
            const uint32_t h = QN_FlowHashIdx(f) & 0x7FU;
            if (c.ToType == kC2c) {
                const uint32_t tunnels = c.ToId == 1 ? 4 : 1;
                EXPECT_EQ(f->LttIndex, h % tunnels) << c.Name << ", source port " << keys[i].FlowKey.SrcPort;
                EXPECT_EQ(f->EngineId, 10 * c.ToId + h % tunnels) << c.Name;
            } else {
                EXPECT_EQ(f->LttIndex, 0) << c.Name;
                EXPECT_EQ(f->EngineId, h % 4) << c.Name;
            }
            QN_FlowUnref(f);
        }
    }
}

} // namespace

namespace {

// The register a table before the Policy table sets is what a Policy rule's "reg=" sees: a
// DNAT rule and an authentication rule each steer the flow to the rule that names their value.
TEST_F(RulePolicyTest, ARegisterSetBeforeThePolicyTableSteersIt)
{
    QN_SetDpDeviceAuthFeature(1);
    struct Case {
        const char *Name;
        uint8_t Table;
        const char *Rule;
        uint16_t Port;
        uint32_t Want;
    } cases[] = {
        {"DNAT", QN_CONF_RULE_TBL_TYPE_DNAT,
         "insert zone=0 vpn=any customer=5 preid=1 id=43 timestamp=0 match=(proto=17;dstport=7543) "
         "actions=(output=9;set_reg_field=7)",
         7543, 943},
        {"authentication", QN_CONF_RULE_TBL_TYPE_AUTH,
         "insert zone=0 vpn=any customer=5 preid=1 id=44 timestamp=0 match=(proto=17;dstport=7544) "
         "actions=(output=9;set_reg_field=8)",
         7544, 944},
    };
    Cmd("insert zone=1 vpn=any customer=5 preid=0 id=943 timestamp=0 match=(proto=17;reg=7) actions=(output=2:2)");
    Cmd("insert zone=1 vpn=any customer=5 preid=0 id=944 timestamp=0 match=(proto=17;reg=8) actions=(output=2:2)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=945 timestamp=0 match=(proto=17) actions=(output=2:1)");
    for (const Case &c : cases) {
        std::string rule = c.Rule;
        ASSERT_EQ(QN_RuleCmdConfig(&rule[0], c.Table), 0) << c.Name;
        QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.9.9.9", 4000, c.Port, kWan, 1);
        QN_FLOW *f = nullptr;
        ASSERT_GT(QN_RuleTableLookup(&k, 0, 0, nullptr, 60, &f), 0) << c.Name;
        ASSERT_NE(f, nullptr) << c.Name;
        EXPECT_EQ(f->PolicyId, c.Want) << c.Name;
        QN_FlowUnref(f);
    }
    QN_SetDpDeviceAuthFeature(0);
}

// A point of presence opens a flow in a VPN that routing does not serve: the reverse match
// takes the layer-3 default of zone 9 as the flow's output instead of none. In VPN 0 routing
// gave the output and it stays.
TEST_F(RulePolicyTest, AReverseMatchFromAPointOfPresenceTakesTheZoneNineDefault)
{
    constexpr uint8_t kC2p = QN_CONF_DP_IF_TYPE_QNCONN_C2P, kLan = QN_CONF_DP_IF_TYPE_LAN;
    g_Up[{kC2p, 7}] = true;
    g_Up[{kLan, 3}] = true;
    Cmd("insert zone=9 vpn=any customer=5 preid=0 id=990 timestamp=0 match=(inport=4) actions=(output=1:3)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=991 dualflag timestamp=0 match=(proto=17;srcport=7991) "
        "actions=(output=4:7)");
    struct Case {
        const char *Name;
        uint32_t Vpn;
        uint8_t RoutedType;
        uint32_t RoutedId;
        uint8_t WantType;
        uint32_t WantId;
    } cases[] = {
        {"VPN 5: zone 9's LAN 3", 5, 0, 0, kLan, 3},
        {"VPN 0: routing's LAN 4", 0, kLan, 4, kLan, 4},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = Key(kC2p, 7, "10.9.9.9", "10.1.1.5", 53, 7991, c.RoutedType, c.RoutedId);
        k.FlowKey.VpnId = c.Vpn;
        k.InVpnId = c.Vpn;
        const Decision d = Walk(k);
        EXPECT_EQ(d.State, QN_POLICY_MATCH_REVERSE) << c.Name;
        EXPECT_EQ(d.FwdPolicy, 991U) << c.Name;
        EXPECT_EQ(d.FwdLan, c.WantType) << c.Name;
        EXPECT_EQ(d.FwdLanId, c.WantId) << c.Name;
    }
}

} // namespace

namespace {

// A set of one address, made for a test.
void OneAddressSet(const char *Name, const char *Addr)
{
    ASSERT_EQ(QN_IPSetCreate(Name, strlen(Name), QN_IPSET_TYPE_HASH_IP, 16), 0);
    in_addr a{};
    inet_pton(AF_INET, Addr, &a);
    ASSERT_EQ(QN_IPSetAddIpByName(Name, strlen(Name), a.s_addr, 0), 0);
}

// The lookup of a new flow with a key that caches its set answers, as the datapath's keys do.
int LookupCachingSets(QN_DP_KEY K, QN_FLOW **Flow)
{
    EXPECT_EQ(QN_DpKeyInit(), 0);
    K.IpsetMatched = QN_DpKeyIpsetMatchedZeroAlloc();
    EXPECT_NE(K.IpsetMatched, nullptr);
    const int looked = QN_RuleTableLookup(&K, 0, 0, nullptr, 60, Flow);
    QN_DpKeyIpsetMatchedFree(K.IpsetMatched);
    QN_DpKeyExit();
    return looked;
}

// A flow whose rule asks for resubmission is classified again as it leaves its output, with the
// source the SNAT table gave it: a set of the original source must not match the translated
// one, so the second pass takes the rule for the translated address (and the flow is made).
TEST_F(RulePolicyTest, AResubmittedFlowIsMatchedWithItsOwnAddresses)
{
    OneAddressSet("lanS", "10.1.1.5");
    Cmd("insert zone=1 vpn=any customer=5 preid=0 id=961 timestamp=0 match=(proto=17;srcipset=lanS;dstport=7610) "
        "actions=(output=2:1;resubmit)");
    // Ahead of 961: asked in the second pass only (its input is the WAN the first pass chose).
    Cmd("insert zone=1 vpn=any customer=5 preid=0 id=963 timestamp=0 match=(proto=17;inport=2;dstport=7610) "
        "actions=(output=2:2)");
    Cmd("insert zone=1 vpn=any customer=5 preid=0 id=962 timestamp=0 "
        "match=(proto=17;srcipset=lanS;inport=2;dstport=7610) actions=(output=10)");
    // Each pass translates the source: from the LAN to 203.0.113.7, from the WAN to 198.51.100.9.
    for (std::string snat : {"insert zone=0 vpn=any customer=5 preid=1 id=61 timestamp=0 "
                             "match=(proto=17;inport=1;dstport=7610) actions=(snat=203.0.113.7)",
                             "insert zone=0 vpn=any customer=5 preid=1 id=62 timestamp=0 "
                             "match=(proto=17;inport=2;dstport=7610) actions=(snat=198.51.100.9)"})
        ASSERT_EQ(QN_RuleCmdConfig(&snat[0], QN_CONF_RULE_TBL_TYPE_SNAT), 0);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(LookupCachingSets(Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.9.9.9", 4000, 7610, kWan, 1), &f), 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->PolicyId, 961U);
    QN_FlowUnref(f);
    QN_RULE_ENTRY *dropped = Entry(1, 962), *resubmitted = Entry(1, 963);
    ASSERT_NE(dropped, nullptr);
    ASSERT_NE(resubmitted, nullptr);
    EXPECT_EQ(dropped->Flows[0].load(), 0U) << "203.0.113.7 is not in lanS";
    EXPECT_EQ(resubmitted->Flows[0].load(), 1U);
    EXPECT_EQ(QN_GetFlowNum(), 4) << "the flow and its resubmitted flow";
}

} // namespace

namespace {

// A DNAT rule rewrites the destination before the Policy table: set answers the DNAT match
// found for the old destination must not decide the Policy rules for the new one.
TEST_F(RulePolicyTest, ThePolicyTableSeesTheSetsOfTheTranslatedDestination)
{
    OneAddressSet("vipS", "10.77.0.2");
    std::string dnat = "insert zone=0 vpn=any customer=5 preid=1 id=45 timestamp=0 "
                       "match=(proto=17;dstipset=vipS;dstport=7620) actions=(dnat=10.203.0.2)";
    ASSERT_EQ(QN_RuleCmdConfig(&dnat[0], QN_CONF_RULE_TBL_TYPE_DNAT), 0);
    Cmd("insert zone=1 vpn=any customer=5 preid=0 id=971 timestamp=0 match=(proto=17;dstipset=vipS;dstport=7620) "
        "actions=(output=10)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=972 timestamp=0 match=(proto=17;dstport=7620) "
        "actions=(output=2:1)");
    QN_FLOW *f = nullptr;
    ASSERT_EQ(LookupCachingSets(Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", "10.77.0.2", 4000, 7620, kWan, 1), &f), 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->PolicyId, 972U) << "10.203.0.2 is not in vipS";
    EXPECT_NE(f->Acts[0].Flags & QN_FLOW_ACT_F_DNAT, 0);
    QN_FlowUnref(f);
}

} // namespace

namespace {

// A flow toward an address that a DNS answer named (learned into the VPN's flow-audit set)
// carries that name on its dual flow, which its flow record and audit report show.
TEST_F(RulePolicyTest, AFlowToALearnedAddressCarriesItsName)
{
    ASSERT_EQ(QN_DpVpnInit(), 0); // VPN 0 with its sets
    uint32_t set = 0;
    ASSERT_EQ(QN_DpVpnGetFlowAuditIpset(0, &set), 0);
    in_addr a{};
    inet_pton(AF_INET, "10.9.9.9", &a);
    ASSERT_EQ(QN_IPSetAddIpWithDomainById(static_cast<int32_t>(set), a.s_addr, "www.example.com", 600, 600, 0, 0, 0),
              0);
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=981 timestamp=0 match=(proto=17;dstport=7630) "
        "actions=(output=2:1)");
    struct Case {
        const char *Name;
        const char *Dst;
        const char *Want;
    } cases[] = {{"a learned address", "10.9.9.9", "www.example.com"}, {"another one", "10.9.9.8", ""}};
    for (const Case &c : cases) {
        QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LAN, 3, "10.1.1.5", c.Dst, 4000, 7630, kWan, 1);
        QN_FLOW *f = nullptr;
        ASSERT_EQ(QN_RuleTableLookup(&k, 0, 0, nullptr, 60, &f), 2) << c.Name;
        const char *got = QN_Flow2DualFlow(f)->Domain;
        EXPECT_STREQ(got == nullptr ? "" : got, c.Want) << c.Name;
        EXPECT_EQ(k.DomainInfo, nullptr) << c.Name << ": the caller's key is left as it was";
        QN_FlowUnref(f);
    }
    QN_DpVpnExit();
}

// A WAN-in decision toward a WAN whose destination routes back to the host is refused in both
// families, and the destination is remembered in "LoopDst".
TEST_F(RulePolicyTest, AWanDecisionThatLoopsBackToTheHostIsRefusedInBothFamilies)
{
    // The route lookup answers "local" when it is asked about one of the two host addresses
    // below, WAN 1 otherwise.
    QN_NetIoRegGetIp4RouteInfoFunc([](uint32_t, QN_BE32 A, QN_BE32 B, uint8_t, uint32_t, uint8_t *T, int32_t *Id) {
        in_addr host{};
        inet_pton(AF_INET, "10.203.0.9", &host);
        const bool local = A == host.s_addr || B == host.s_addr;
        *T = local ? static_cast<uint8_t>(QN_CONF_DP_IF_TYPE_LOCAL) : kWan;
        *Id = 1;
        return 0;
    });
    QN_NetIoRegGetIp6RouteInfoFunc(
        [](uint32_t, const uint8_t *A, const uint8_t *B, uint8_t, uint32_t, uint8_t *T, int32_t *Id) {
            in6_addr host{};
            inet_pton(AF_INET6, "2001:db8::9", &host);
            const bool local = memcmp(A, &host, 16) == 0 || memcmp(B, &host, 16) == 0;
            *T = local ? static_cast<uint8_t>(QN_CONF_DP_IF_TYPE_LOCAL) : kWan;
            *Id = 1;
            return 0;
        });
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=991 timestamp=0 match=(proto=17;dstport=7640) "
        "actions=(output=2:1)");
    int32_t loopDst = QN_RuleLoopDstIpsetId();
    ASSERT_GE(loopDst, 0);
    struct Case {
        const char *Name;
        bool V6;
        const char *Src, *Dst;
        bool Loops;
    } cases[] = {
        {"IPv4 toward the host", false, "10.9.9.9", "10.203.0.9", true},
        {"IPv4 elsewhere", false, "10.9.9.9", "10.203.0.8", false},
        {"IPv6 toward the host", true, "2001:db8:1::1", "2001:db8::9", true},
        {"IPv6 elsewhere", true, "2001:db8:1::1", "2001:db8::8", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_DP_KEY k = Key(kWan, 2, "0.0.0.0", "0.0.0.0", 4000, 7640, kWan, 1);
        uint8_t dst[16] = {};
        if (c.V6) {
            k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV6);
            memset(&k.FlowKey.Ip, 0, sizeof(k.FlowKey.Ip));
            inet_pton(AF_INET6, c.Src, k.FlowKey.Ip.V6.SrcAddr);
            inet_pton(AF_INET6, c.Dst, k.FlowKey.Ip.V6.DstAddr);
            memcpy(dst, k.FlowKey.Ip.V6.DstAddr, 16);
        } else {
            inet_pton(AF_INET, c.Src, &k.FlowKey.Ip.V4.SrcAddr);
            inet_pton(AF_INET, c.Dst, &k.FlowKey.Ip.V4.DstAddr);
        }
        const Decision got = Walk(k);
        const bool remembered = (c.V6 ? QN_IPSetQueryIp6ById(loopDst, dst, nullptr, nullptr)
                                      : QN_IPSetQueryIpById(loopDst, k.FlowKey.Ip.V4.DstAddr, nullptr, nullptr)) == 0;
        EXPECT_EQ(remembered, c.Loops);
        if (c.Loops) {
            EXPECT_NE(got.FwdPolicy, 991U) << "the looping decision is not taken";
        } else {
            EXPECT_EQ(got.FwdPolicy, 991U);
        }
    }
    QN_NetIoRegGetIp4RouteInfoFunc(nullptr);
    QN_NetIoRegGetIp6RouteInfoFunc(nullptr);
}

} // namespace

namespace {

// A configuration change that lands while a packet thread stands between its match and its
// application: the next output check runs it, once, on the packet thread itself.
std::function<void()> g_OnOutputCheck;
QN_RULE_OUTPUT_OPS s_Racing;

int RacingStatus(uint32_t Vpn, uint8_t T, uint32_t Id)
{
    std::function<void()> f;
    f.swap(g_OnOutputCheck);
    if (f)
        f();
    return kStub.GetDpIfStatus(Vpn, T, Id);
}

// Each lookup meets an update of its rule (a newer version, another WAN) after it matched the
// rule and before it applied it. The flow may come out with either rule, but never with the old
// output under the new version: such a flow would look current and keep the old output until a
// full revalidation. The next packet follows the new rule.
TEST_F(RulePolicyTest, AnUpdateRacingALookupNeverLeavesTheOldOutputUnderTheNewVersion)
{
    s_Racing = kStub;
    s_Racing.GetDpIfStatus = RacingStatus;
    QN_RuleOutputOpsSet(&s_Racing);
    // The flow table asks the same stubbed outputs whether a flow's output is still up.
    static QN_FLOW_HOOKS hooks;
    hooks = *QN_FlowHooks();
    hooks.GetDpIfStatus = kStub.GetDpIfStatus;
    QN_FlowHooksSet(&hooks);
    struct Case {
        const char *Name;
        bool Revalidation; // the update races the revalidation of an existing flow
    } cases[] = {
        {"the lookup of a new flow", false},
        {"the re-application of a flow's rule after its version moved", true},
    };
    uint16_t port = 7660;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        port++;
        // No revalidation bump: the rule's version is all that tells a flow its rule changed.
        const std::string rule = "zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(port) +
                                 " revalflag=0 timestamp=0 match=(proto=17;dstport=" + std::to_string(port) + ") ";
        Cmd("insert " + rule + "ver=1 actions=(output=2:1)");
        int32_t racing = 2;
        const QN_DP_KEY k = Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 4000, port, kWan, 1);
        QN_FLOW *flow = nullptr;
        QN_DP_KEY pk = k;
        if (c.Revalidation) {
            ASSERT_GT(QN_RuleTableLookup(&pk, 0, 0, nullptr, 100, &flow), 0);
            QN_FlowUnref(flow);
            flow = nullptr;
            // The same output under a newer version: the next packet re-applies the rule.
            Cmd("update " + rule + "ver=2 actions=(output=2:1)");
            racing = 3;
        }
        g_OnOutputCheck = [&] { Cmd("update " + rule + "ver=" + std::to_string(racing) + " actions=(output=2:2)"); };
        pk = k;
        if (c.Revalidation)
            ASSERT_GT(QN_FlowTableLookup(&pk, 0, nullptr, 100, 1, 0, &flow), 0);
        else
            ASSERT_GT(QN_RuleTableLookup(&pk, 0, 0, nullptr, 100, &flow), 0);
        ASSERT_FALSE(g_OnOutputCheck) << "the update ran during the lookup";
        ASSERT_NE(flow, nullptr);
        const bool oldOutput = flow->Acts[0].OutputIdType == kWan && flow->Acts[0].OutputId == 1;
        EXPECT_FALSE(oldOutput && flow->PolicyVer == racing)
            << "the old rule's output under the new version " << flow->PolicyVer;
        QN_FlowUnref(flow);
        flow = nullptr;
        s_Now += 1000;
        pk = k;
        ASSERT_GT(QN_FlowTableLookup(&pk, 0, nullptr, 100, 1, 0, &flow), 0);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->Acts[0].OutputId, 2U) << "the next packet takes the new rule's WAN";
        EXPECT_EQ(flow->PolicyVer, racing);
        QN_FlowUnref(flow);
    }
    QN_RuleOutputOpsSet(&kStub);
}

} // namespace

namespace {

// What a policy decision gave one packet: the state, the four actions and the key's
// acceleration bit.
struct Applied {
    int State = 0;
    QN_FLOW_ACTIONS FwdLan{}, FwdWan{}, RevLan{}, RevWan{};
    bool KeyAcce = false;
    uint8_t FwdFlags2 = 0, RevFlags2 = 0;
};

bool Acce(const QN_FLOW_ACTIONS &A)
{
    return QN_FlagTest(&A.Flags2, QN_FLOW_ACT_F2_ACCE);
}

Applied Apply(QN_DP_KEY K)
{
    Applied r;
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return r;
    QN_DualFlowInitFromKey(&K, d);
    {
        QN_RcuReadGuard g;
        r.State = _QN_PolicyTableLookup(&K, K.InPortType == kWan ? 1 : 0, 0, d);
    }
    r.FwdLan = d->Flow[0].Acts[0];
    r.FwdWan = d->Flow[0].Acts[1];
    r.RevLan = d->Flow[1].Acts[0];
    r.RevWan = d->Flow[1].Acts[1];
    r.FwdFlags2 = d->Flow[0].Flags2;
    r.RevFlags2 = d->Flow[1].Flags2;
    r.KeyAcce = (K.RuleFlags & QN_DP_KEY_RF_ACCE) != 0;
    QN_DualFlowUnref(d);
    return r;
}

// The key the parser makes of a TCP SYN (or a UDP datagram) with the given options, as it
// arrives from a peer-site connection and is routed back into it.
QN_DP_KEY ParsedKey(bool V6, uint8_t Proto, const qnflow::Bytes &TcpOpts, uint8_t InType, uint32_t InId,
                    uint8_t OutType, uint32_t OutId, const char *Src, const char *Dst)
{
    using namespace qnflow;
    const Bytes l4 = Proto == 6 ? Tcp(40000, 179, 0x02, TcpOpts) : Udp(40000, 179);
    const Bytes pkt = V6 ? Ip6(Proto, l4, Src, Dst) : Ip4(Proto, l4, Src, Dst);
    QN_DP_WORKER_INPUT in = Input(InType, InId, V6, OutType, OutId);
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    QN_OPAQUE_PACKET *p = Packet(pkt);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
        EXPECT_EQ(QN_DpKeyParse(p, &in, &k, 1), 0);
        QN_OpaquePacketDestory(p);
    }
    return k;
}

constexpr uint8_t kC2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
constexpr uint32_t kSiteA = 0x01200001U, kSiteB = 0x01200005U; // 18874369 and 18874373
const qnflow::Bytes kNoOpts = {};
// MSS, an MD5 signature (kind 19, 16 bytes of digest), two NOPs.
const qnflow::Bytes kMd5 = qnflow::Cat(qnflow::Cat({2, 4, 5, 0xb4, 19, 18}, qnflow::Bytes(16, 0)), {1, 1});
const qnflow::Bytes kTcpAo = {29, 4, 0, 0}; // an authentication option (kind 29)

// A TCP flow from one peer site to another is accelerated by the transit pair between their
// connections exactly when a forward rule toward the same connection would accelerate it: in
// both families, never when its segments are signed (the end hosts' session cannot be split),
// never a flow that is not TCP.
TEST_F(RulePolicyTest, ATransitPairAcceleratesOnlyWhatAForwardRuleWould)
{
    g_Up[{kC2c, kSiteA}] = true;
    g_Up[{kC2c, kSiteB}] = true;
    // The pair: toward site B's prefixes through B's connection, toward A's through A's. Output 3
    // accelerates unless the rule says otherwise.
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=711 timestamp=0 match=(dstip=10.80.0.0/16) "
        "actions=(output=3:18874373)");
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=712 timestamp=0 match=(dstip=10.90.0.0/16) "
        "actions=(output=3:18874369)");
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=713 timestamp=0 match=(dstip=2001:db8:80::/48) "
        "actions=(output=3:18874373)");
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=714 timestamp=0 match=(dstip=2001:db8:90::/48) "
        "actions=(output=3:18874369)");
    struct Case {
        const char *Name;
        bool V6;
        uint8_t Proto;
        const qnflow::Bytes *Opts;
        bool Acce;
    } cases[] = {
        {"IPv4 TCP", false, 6, &kNoOpts, true},
        {"IPv4 TCP signed with MD5", false, 6, &kMd5, false},
        {"IPv4 TCP with an authentication option", false, 6, &kTcpAo, false},
        {"IPv4 UDP", false, 17, &kNoOpts, false},
        {"IPv6 TCP", true, 6, &kNoOpts, true},
        {"IPv6 TCP signed with MD5", true, 6, &kMd5, false},
        {"IPv6 TCP with an authentication option", true, 6, &kTcpAo, false},
        {"IPv6 UDP", true, 17, &kNoOpts, false},
    };
    auto key = [](const Case &C) {
        return ParsedKey(C.V6, C.Proto, *C.Opts, kC2c, kSiteA, kC2c, kSiteA, C.V6 ? "2001:db8:90::1" : "10.90.1.1",
                         C.V6 ? "2001:db8:80::1" : "10.80.1.1");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("transit: ") + c.Name);
        const Applied a = Apply(key(c));
        ASSERT_EQ(a.State, QN_POLICY_MATCH_BIDIR);
        EXPECT_EQ(a.FwdLan.OutputIdType, kC2c);
        EXPECT_EQ(a.FwdLan.OutputId, kSiteB);
        EXPECT_EQ(Acce(a.FwdLan), c.Acce);
        EXPECT_TRUE(QN_FlagTest(&a.FwdLan.Flags2, QN_FLOW_ACT_F2_ACCE_TBD)) << "confirmed by the reply";
        EXPECT_EQ(a.KeyAcce, c.Acce);
    }
    // The same flows under a forward rule toward the same connection.
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=715 timestamp=0 match=(srcport=40000) "
        "actions=(output=3:18874373)");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("forward: ") + c.Name);
        const Applied a = Apply(key(c));
        ASSERT_EQ(a.State, QN_POLICY_MATCH_FORWARD);
        EXPECT_EQ(a.FwdLan.OutputId, kSiteB);
        EXPECT_EQ(Acce(a.FwdLan), c.Acce);
        EXPECT_TRUE(QN_FlagTest(&a.FwdLan.Flags2, QN_FLOW_ACT_F2_ACCE_TBD));
        EXPECT_EQ(a.KeyAcce, c.Acce);
    }
}

} // namespace

namespace {

struct Caught {
    uint8_t Module;
    uint16_t Type;
    std::vector<uint8_t> Data;
};
std::vector<Caught> g_Caught;

// The agent's own probe traffic: a flow that a probe entry forced onto its output is marked in
// both directions, and the flow audit, the URL audit and the flow report leave it out, while an
// ordinary flow of the same rule is audited and reported.
TEST_F(RulePolicyTest, ProbeFlowsAreMarkedAndLeftOutOfAuditsAndReports)
{
    _QN_PolicyProbeClockSet(TestNow);
    ASSERT_EQ(QN_PolicyProbeInit(), 0);
    ASSERT_EQ(QN_FlowReportInit(), 0);
    QN_DirectNotifyFuncSet([](uint8_t Module, uint16_t Type, const void *Info, uint32_t Size) {
        const uint8_t *b = static_cast<const uint8_t *>(Info);
        g_Caught.push_back({Module, Type, std::vector<uint8_t>(b, b + Size)});
    });
    g_Caught.clear();
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=731 probeflag=1 timestamp=0 match=(proto=17;dstport=7731) "
        "actions=(output=2:1)");
    QN_CONF_POLICY_PROBE_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.CustomerId = 5;
    e.PolicyId = 731;
    e.ProbeSubId = 3;
    e.TimeOut = 60;
    e.Icmp.Enable = 1;
    e.Icmp.LowerEchoId = 100;
    e.Icmp.UpperEchoId = 200;
    e.Output.Type = kWan;
    e.Output.Id = 2;
    ASSERT_EQ(QN_PolicyProbeConfig(&e, QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY), 0);
    QN_SetFlowAuditType(2);

    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        bool Probe;
        uint32_t OutId;
    } cases[] = {
        {"a probe echo of the rule's policy", Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.2", 150, 0, kWan, 1),
         true, 2},
        {"an ordinary datagram of the same rule",
         Key(QN_CONF_DP_IF_TYPE_LOCAL, 0, "10.0.0.1", "10.0.0.3", 4000, 7731, kWan, 1), false, 1},
    };
    cases[0].Key.FlowKey.Proto = 1;
    uint32_t audited = 0;
    size_t urls = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_FLOW *f = nullptr;
        ASSERT_EQ(QN_RuleTableLookup(&c.Key, 0, 0, nullptr, 60, &f), 2);
        ASSERT_NE(f, nullptr);
        QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
        EXPECT_EQ(d->Flow[0].PolicyId, 731U);
        EXPECT_EQ(d->Flow[0].Acts[0].OutputId, c.OutId);
        EXPECT_EQ(QN_FlagTest(&d->Flow[0].Flags2, QN_FLOW_F2_POLICY_PROBE), c.Probe);
        EXPECT_EQ(QN_FlagTest(&d->Flow[1].Flags2, QN_FLOW_F2_POLICY_PROBE), c.Probe);

        const uint32_t before = QN_FlowAuditGetRecordNum();
        QN_FlowAuditCheckAndGenerate(d);
        const uint32_t made = QN_FlowAuditGetRecordNum() - before;
        EXPECT_EQ(made > 0, !c.Probe) << made << " audit records";
        audited += made;

        char *url = QN_DualFlowUrlAlloc(d, 32);
        ASSERT_NE(url, nullptr);
        strcpy(url, "http://a.example/");
        const size_t n = g_Caught.size();
        QN_FlowUrlNotify(d);
        size_t sent = 0;
        for (size_t i = n; i < g_Caught.size(); i++)
            sent += g_Caught[i].Type == QN_DP_NOTIFY_TYPE_URL_AUDIT ? 1 : 0;
        EXPECT_EQ(sent, c.Probe ? 0U : 1U) << "URL audit records";
        urls += sent;
        QN_DualFlowUrlFree(d);
        QN_FlowUnref(f);
    }
    EXPECT_GT(audited, 0U);
    EXPECT_EQ(urls, 1U);

    g_Caught.clear();
    EXPECT_EQ(QN_FlowReport(), 1U) << "only the ordinary flow is reported";
    uint32_t reported = 0;
    for (const Caught &c : g_Caught) {
        if (c.Type != QN_DP_NOTIFY_TYPE_REPORT || c.Data.size() < sizeof(QN_DP_NOTIFY_INFO))
            continue;
        QN_DP_NOTIFY_INFO h;
        memcpy(&h, c.Data.data(), sizeof(h));
        if (h.DataType == QN_DP_REPORT_TYPE_FLOW_STATS)
            reported += h.DataNum;
    }
    EXPECT_EQ(reported, 1U);

    QN_SetFlowAuditType(0);
    QN_DirectNotifyFuncSet(nullptr);
    QN_FlowReportExit();
    QN_PolicyProbeExit();
    _QN_PolicyProbeClockSet(nullptr);
}

} // namespace

namespace {

// Two raw peer-site connections, A and B, in the connection table for one test.
class RawConns {
public:
    RawConns()
    {
        EXPECT_EQ(QN_ConnHashTblInit(), 0);
        for (uint32_t id : {kSiteA, kSiteB}) {
            m_Conns.emplace_back(new QN_CONN);
            QN_CONN *c = m_Conns.back().get();
            c->Id = id;
            QN_ConnModeStateSet(c, QN_CONN_MODE_RAW, QNCONN_STATE_UP, true);
            QN_ConnAddToIdHtbl_RCU(c);
            QN_ConnRawCntInc();
        }
    }
    ~RawConns()
    {
        for (auto &c : m_Conns) {
            QN_ConnUnhashFromIdHtbl_RCU(c.get());
            QN_ConnRawCntDec();
        }
        QN_ConnHashTblRelease();
    }

private:
    std::vector<std::unique_ptr<QN_CONN>> m_Conns;
};

// Between raw connections the decisions hand packets straight to a connection (output 12) and
// back into one, and those actions carry the rule's acceleration too: the reverse match and the
// transit pair give them exactly when a forward rule would accelerate, never to a signed flow.
TEST_F(RulePolicyTest, RawConnectionActionsAccelerateOnlyWhatAForwardRuleWould)
{
    RawConns raw;
    g_Up[{kC2c, kSiteA}] = true;
    g_Up[{kC2c, kSiteB}] = true;
    constexpr uint8_t ByConn = QN_DP_IF_TYPE_LAN_BY_CONN, Lan = QN_CONF_DP_IF_TYPE_LAN;
    struct Family {
        bool V6;
        const char *SiteA, *SiteB, *Host, *NetA, *NetB, *HostNet;
    } families[] = {
        {false, "10.90.1.1", "10.80.1.1", "10.203.0.1", "10.90.0.0/16", "10.80.0.0/16", "10.203.0.0/16"},
        {true, "2001:db8:90::1", "2001:db8:80::1", "2001:db8:203::1", "2001:db8:90::/48", "2001:db8:80::/48",
         "2001:db8:203::/48"},
    };
    uint32_t id = 740;
    for (const Family &fa : families) {
        const std::string a = fa.NetA, b = fa.NetB;
        // The transit pair of zone 6, and in zone 1 a dual rule from the LAN's hosts to site B
        // through A's connection: a flow from B's connection to a LAN host matches it in reverse.
        Cmd("insert zone=6 vpn=any customer=5 preid=1 id=" + std::to_string(id++) + " timestamp=0 match=(dstip=" + b +
            ") actions=(output=3:18874373)");
        Cmd("insert zone=6 vpn=any customer=5 preid=1 id=" + std::to_string(id++) + " timestamp=0 match=(dstip=" + a +
            ") actions=(output=3:18874369)");
        Cmd("insert zone=1 vpn=any customer=5 preid=1 id=" + std::to_string(id++) +
            " dualflag timestamp=0 match=(srcip=" + std::string(fa.HostNet) + ";dstip=" + b +
            ") actions=(output=3:18874369)");
        for (const qnflow::Bytes *opts : {&kNoOpts, &kMd5}) {
            const bool acce = opts == &kNoOpts;
            SCOPED_TRACE(std::string(fa.V6 ? "IPv6" : "IPv4") + (acce ? "" : ", signed with MD5"));
            {
                SCOPED_TRACE("transit from A to B");
                const Applied t = Apply(ParsedKey(fa.V6, 6, *opts, kC2c, kSiteA, kC2c, kSiteA, fa.SiteA, fa.SiteB));
                ASSERT_EQ(t.State, QN_POLICY_MATCH_BIDIR);
                EXPECT_EQ(Acce(t.FwdLan), acce);
                EXPECT_EQ(t.FwdWan.OutputIdType, ByConn);
                EXPECT_EQ(t.FwdWan.OutputId, kSiteA);
                EXPECT_EQ(Acce(t.FwdWan), acce);
                EXPECT_EQ(t.RevLan.OutputIdType, kC2c);
                EXPECT_EQ(t.RevLan.OutputId, kSiteA);
                EXPECT_EQ(Acce(t.RevLan), acce);
                EXPECT_EQ(t.RevWan.OutputIdType, ByConn);
                EXPECT_EQ(t.RevWan.OutputId, kSiteB);
                EXPECT_EQ(Acce(t.RevWan), acce);
            }
            {
                SCOPED_TRACE("reverse match from B to the LAN");
                const Applied r = Apply(ParsedKey(fa.V6, 6, *opts, kC2c, kSiteB, Lan, 3, fa.SiteB, fa.Host));
                ASSERT_EQ(r.State, QN_POLICY_MATCH_REVERSE);
                EXPECT_EQ(r.FwdWan.OutputIdType, ByConn);
                EXPECT_EQ(r.FwdWan.OutputId, kSiteA);
                EXPECT_EQ(Acce(r.FwdWan), acce);
                EXPECT_EQ(r.RevLan.OutputIdType, kC2c);
                EXPECT_EQ(r.RevLan.OutputId, kSiteA);
                EXPECT_EQ(Acce(r.RevLan), acce);
            }
        }
    }
}

} // namespace

namespace {

// The datapath's default interface configuration, and WANs of a given type (2 MPLS) added to
// it, for one test.
class Wans {
public:
    Wans()
    {
        EXPECT_EQ(QN_NetIoMemModRegister(), 0);
        EXPECT_EQ(QN_IfTblInit(), 0);
        EXPECT_EQ(QN_LanTblInit(), 0);
        EXPECT_EQ(QN_WanTblInit(), 0);
        EXPECT_EQ(QN_NetIoDefaultConfAdd(), 0);
    }
    ~Wans()
    {
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        QN_NetIoMemModUnregister();
    }
    static void Add(uint8_t Id, uint8_t Type)
    {
        QN_CONF_WAN w = {};
        w.CommConf.WanId = Id;
        w.CommConf.Flags = 0x08; // sub-interfaces of its own: no physical interface named
        QN_ConfWanSetType(&w.CommConf, Type);
        ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
    }
};

// A packet from a peer site's prefix arriving on an MPLS WAN is re-homed by the LPM policy onto
// that site's raw connection, and counts as arriving accelerated only where the connection's
// rule would accelerate it: plain TCP of either family, never TCP signed with MD5 (a BGP
// session between the end hosts) nor UDP. What the decision then gives the packet's way toward
// the LAN follows that bit. On an ordinary WAN nothing is re-homed, and a packet that came on
// the connection keeps the bit the peer's engine gave it.
TEST_F(RulePolicyTest, AnLpmReHomedArrivalIsAcceleratedOnlyWhereItsRuleWould)
{
    RawConns raw;
    Wans wans;
    Wans::Add(2, WAN_TYPE_MPLS);
    Wans::Add(3, 0);
    ASSERT_EQ(QN_WanIsSupportRawMode(2), 1);
    ASSERT_EQ(QN_WanIsSupportRawMode(3), 0);
    g_Up[{kC2c, kSiteA}] = true;
    g_Up[{kWan, 2}] = true;
    // Site A's rule, named by its prefixes' LPM entries; and from the raw connection, a forward
    // rule of the flows toward port 179 out of WAN 1.
    Cmd("insert zone=6 vpn=any customer=5 preid=1 id=801 timestamp=0 match=(dstip=10.80.0.0/16) "
        "actions=(output=3:18874369)");
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=802 timestamp=0 match=(dstport=179) actions=(output=2:1)");
    int32_t lpm = -1;
    ASSERT_EQ(QN_RuleLpmPolicyIpsetCreate(0, &lpm), 0);
    in_addr net4;
    inet_pton(AF_INET, "10.90.0.0", &net4);
    ASSERT_EQ(QN_IPSetAddNetWithPolicyById(lpm, net4.s_addr, 16, 801, 0), 0);
    in6_addr net6;
    inet_pton(AF_INET6, "2001:db8:90::", &net6);
    ASSERT_EQ(QN_IPSetAddNet6WithPolicyById(lpm, &net6, 48, 801, 0), 0);
    struct Case {
        const char *Name;
        bool V6;
        uint8_t Proto;
        const qnflow::Bytes *Opts;
        bool Acce;
    } cases[] = {
        {"IPv4 TCP", false, 6, &kNoOpts, true},
        {"IPv4 TCP signed with MD5", false, 6, &kMd5, false},
        {"IPv4 TCP with an authentication option", false, 6, &kTcpAo, false},
        {"IPv4 UDP", false, 17, &kNoOpts, false},
        {"IPv6 TCP", true, 6, &kNoOpts, true},
        {"IPv6 TCP signed with MD5", true, 6, &kMd5, false},
        {"IPv6 TCP with an authentication option", true, 6, &kTcpAo, false},
        {"IPv6 UDP", true, 17, &kNoOpts, false},
    };
    uint16_t port = 41000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_DP_KEY k = ParsedKey(c.V6, c.Proto, *c.Opts, kWan, 2, 0, 0, c.V6 ? "2001:db8:90::1" : "10.90.1.1",
                                c.V6 ? "2001:db8:203::1" : "10.203.0.1");
        k.FlowKey.SrcPort = port++;
        {
            QN_DP_KEY h = k;
            int r;
            {
                QN_RcuReadGuard g;
                r = _QN_RawConnInportLookupFromLPMPolicy_NL(&h);
            }
            ASSERT_EQ(r, 1);
            EXPECT_EQ(h.InPortType, kC2c);
            EXPECT_EQ(h.InPortId, kSiteA);
            EXPECT_NE(h.MatchFlags & QN_DP_KEY_MF_TUNNEL_IN, 0);
            EXPECT_EQ((h.MatchFlags & QN_DP_KEY_MF_ACCELERATED) != 0, c.Acce);
            QN_DP_KEY o = k;
            o.InPortId = 3;
            {
                QN_RcuReadGuard g;
                r = _QN_RawConnInportLookupFromLPMPolicy_NL(&o);
            }
            EXPECT_EQ(r, 0) << "an ordinary WAN";
            EXPECT_EQ(o.InPortType, kWan);
            EXPECT_EQ(o.MatchFlags & QN_DP_KEY_MF_ACCELERATED, 0);
            // What arrived accelerated from the peer's engine on the connection itself keeps
            // its bit, whatever it carries: the road is the WANs' alone.
            QN_DP_KEY e = k;
            e.InPortType = kC2c;
            e.InPortId = kSiteA;
            e.MatchFlags |= QN_DP_KEY_MF_ACCELERATED | QN_DP_KEY_MF_TUNNEL_IN;
            {
                QN_RcuReadGuard g;
                r = _QN_RawConnInportLookupFromLPMPolicy_NL(&e);
            }
            EXPECT_EQ(r, 0) << "an arrival on the connection";
            EXPECT_NE(e.MatchFlags & QN_DP_KEY_MF_ACCELERATED, 0);
        }
        QN_FLOW *f = nullptr;
        ASSERT_GT(QN_RuleTableLookup(&k, 1, 0, nullptr, 60, &f), 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->PolicyId, 802U);
        EXPECT_EQ(f->Acts[1].OutputIdType, QN_DP_IF_TYPE_LAN_BY_CONN);
        EXPECT_EQ(f->Acts[1].OutputId, kSiteA);
        EXPECT_EQ(Acce(f->Acts[1]), c.Acce);
        QN_FlowUnref(f);
    }
    QN_RuleLpmPolicyIpsetDestroy(lpm);
}

} // namespace
