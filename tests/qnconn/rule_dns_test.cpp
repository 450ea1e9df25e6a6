// The DNS table and the access-name policies over real rules, a real WAN table (for the WANs' DNS servers) and the real
// flow table, with the output checks stubbed: a query for the host's own resolver sent to the chosen WAN's servers or
// the defaults, a second server when the first one's reply direction is taken, the "Nameserver" exemption, tunnel
// outputs, refused WAN pairs and the 30 s retry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_settings.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/file_log_watch.h"

namespace {

constexpr uint8_t kWan = QN_CONF_DP_IF_TYPE_WAN, kLan = QN_CONF_DP_IF_TYPE_LAN, kLocal = QN_CONF_DP_IF_TYPE_LOCAL,
                  kDrop = QN_CONF_DP_IF_TYPE_DROP, kC2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
constexpr uint32_t kConn = 18874373;
const char kHost[] = "192.0.2.53"; // the host's own resolver address the query names
uint64_t s_Now;
std::map<std::pair<uint8_t, uint32_t>, bool> g_Up;

uint64_t TestNow(void)
{
    return s_Now;
}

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
        *Id = 3;
        return 0;
    },
    [](uint32_t, const uint8_t *, const uint8_t *, uint8_t, uint32_t, uint8_t *, int32_t *) { return -EINVAL; },
};

uint32_t HostIp(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1);
    return ntohl(a.s_addr);
}

QN_BE32 NetIp(const char *Text)
{
    return htonl(HostIp(Text));
}

std::string Ip(QN_BE32 A)
{
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &A, b, sizeof(b));
    return b;
}

// A DNS query from a LAN host (or the host itself) to Dst:53, routed to OutType:OutId.
QN_DP_KEY Query(uint16_t SPort, uint8_t InType = kLan, uint32_t InId = 3, uint8_t OutType = kLocal, uint32_t OutId = 0,
                const char *Dst = kHost)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = 17;
    k.FlowKey.Ip.V4.SrcAddr = NetIp("10.1.1.5");
    k.FlowKey.Ip.V4.DstAddr = NetIp(Dst);
    k.FlowKey.SrcPort = SPort;
    k.FlowKey.DstPort = 53;
    k.FlowKey.TransactionId = 0x1234;
    k.MatchFlags = QN_DP_KEY_MF_DNS;
    k.InPortType = InType;
    k.InPortId = InId;
    k.OutPortType = OutType;
    k.OutPortId = OutId;
    return k;
}

struct Outcome {
    int Ret;
    std::string Dst;    // the key's destination afterwards
    std::string RevSrc; // the reply direction's source
    uint8_t Out;
    uint32_t OutId;
    bool Dnat; // fwd LAN carries dnat and rev LAN snat
    uint8_t Acts[4];
    uint8_t TblType;
    uint32_t Policy;
};

class RuleDnsTest : public ::testing::Test {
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
        g_Up = {{{kWan, 2}, true}, {{kWan, 3}, true}, {{kWan, 4}, true},
                {{kWan, 5}, true}, {{kLan, 3}, true}, {{kC2c, kConn}, true}};
        QN_RuleOutputOpsSet(&kStub);
        QN_RuleSnatMasqueradeFnSet([](uint32_t, uint8_t, uint32_t Id, uint32_t, QN_INET_ADDR *A) {
            memset(A, 0, sizeof(*A));
            A->Ip = htonl(0xC0000200U + Id);
            return 0;
        });
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
        ASSERT_EQ(QN_NetIoMemModRegister(), 0);
        ASSERT_EQ(QN_NetIoVirtualIpInit(), 0);
        ASSERT_EQ(QN_IfTblInit(), 0);
        ASSERT_EQ(QN_LanTblInit(), 0);
        ASSERT_EQ(QN_WanTblInit(), 0);
        ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
        // WAN 3 has two IPv4 servers, WAN 4 none.
        AddWan(3, "mobile", "10.0.0.53", "10.0.0.54");
        AddWan(4, "wan4", nullptr, nullptr);
        QN_SetWanDefaultDns1Ip(NetIp("8.8.8.8"));
        QN_SetWanDefaultDns2Ip(NetIp("8.8.4.4"));
        QN_SetQNConnDefaultDns1Ip(NetIp("10.0.1.53"));
        QN_SetQNConnDefaultDns2Ip(NetIp("10.0.1.54"));
    }
    void TearDown() override
    {
        QN_SetWanDefaultDns1Ip(NetIp("8.8.8.8"));
        QN_SetWanDefaultDns2Ip(NetIp("8.8.4.4"));
        QN_SetQNConnDefaultDns1Ip(NetIp("8.8.8.8"));
        QN_SetQNConnDefaultDns2Ip(NetIp("8.8.4.4"));
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        QN_NetIoVirtualIpSet(0);
        QN_NetIoVirtualIpExit();
        QN_NetIoMemModUnregister();
        QN_FlowExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_DpHooksInstall();
        QN_FlowClockSet(nullptr);
        // The table's exit releases the flows it keeps: a flow released once too often before
        // would be reported here (and read after its release).
        for (const std::string &l : log_.MemoryFaults())
            ADD_FAILURE() << l;
    }
    qntest::FileLogWatch log_;
    // A WAN on an interface of its own: an interface carries one WAN.
    static void AddWan(uint8_t Id, const char *If, const char *Dns1, const char *Dns2)
    {
        QN_CONF_IF c;
        memset(&c, 0, sizeof(c));
        strncpy(c.CommConf.IfName, If, sizeof(c.CommConf.IfName) - 1);
        ASSERT_GE(QN_IfConf(&c), 0);
        QN_CONF_WAN w = {};
        w.CommConf.WanId = Id;
        strncpy(w.PhyIfName, If, sizeof(w.PhyIfName) - 1);
        if (Dns1 != nullptr)
            w.CommConf.DnsIp[0] = HostIp(Dns1);
        if (Dns2 != nullptr)
            w.CommConf.DnsIp[1] = HostIp(Dns2);
        ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
    }
    static void Cmd(const std::string &Line, uint32_t Kind)
    {
        std::string copy = Line;
        ASSERT_GE(QN_RuleCmdConfig(&copy[0], Kind), 0) << Line;
    }
    // A DNS rule for queries from source port SPort.
    static void DnsRule(uint32_t Id, uint16_t SPort, const std::string &Actions)
    {
        Cmd("insert zone=0 vpn=any customer=5 preid=1 id=" + std::to_string(Id) +
                " timestamp=0 match=(proto=17;srcport=" + std::to_string(SPort) + ") actions=(" + Actions + ")",
            QN_CONF_RULE_TBL_TYPE_DNS);
    }
    // Runs the lookup (Dns) or the Policy table with DNS kind 1; with Keep the flow is inserted.
    static Outcome Run(QN_DP_KEY K, bool Keep = false, bool Policy = false)
    {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&K, d);
        Outcome o;
        {
            QN_RcuReadGuard g;
            o.Ret = Policy ? _QN_PolicyTableLookup(&K, 0, 1, d) : _QN_DnsTableLookup(&K, d);
        }
        o.Dst = Ip(K.FlowKey.Ip.V4.DstAddr);
        o.RevSrc = Ip(d->Flow[1].Key.Ip.V4.SrcAddr);
        o.Out = K.OutPortType;
        o.OutId = K.OutPortId;
        o.Dnat = (d->Flow[0].Acts[0].Flags & QN_FLOW_ACT_F_DNAT) && (d->Flow[1].Acts[0].Flags & QN_FLOW_ACT_F_SNAT);
        o.Acts[0] = d->Flow[0].Acts[0].OutputIdType;
        o.Acts[1] = d->Flow[0].Acts[1].OutputIdType;
        o.Acts[2] = d->Flow[1].Acts[0].OutputIdType;
        o.Acts[3] = d->Flow[1].Acts[1].OutputIdType;
        o.TblType = d->Flow[0].RuleTblType;
        o.Policy = d->Flow[0].PolicyId;
        if (Keep && o.Ret > 0) {
            QN_FLOW *out = nullptr;
            const int in = QN_DualFlowInsert(&K, d, nullptr, &out, 0, 1);
            EXPECT_GE(in, 0);
            // Linked, the table holds a reference of its own and out none; merged into a flow
            // already there, out carries a reference to that flow.
            if (in == 1) {
                QN_FlowUnref(out);
            } else if (in == 0) {
                EXPECT_EQ(d->RefCnt.load(), 2) << "ours and the table's";
            }
        }
        QN_DualFlowUnref(d);
        return o;
    }
    static QN_RULE_ENTRY *Entry(uint32_t Id)
    {
        QN_RULE_ENTRY *e = nullptr;
        QN_RcuReadGuard g;
        return QN_RuleFind(QN_CONF_RULE_TBL_TYPE_DNS, 0, QN_RULE_VPN_ANY, 5, Id, 1, &e) > 0 ? e : nullptr;
    }
};

// One rule per row, told apart by the query's source port.
TEST_F(RuleDnsTest, ResolverRedirection)
{
    DnsRule(101, 5001, "output=2:3");
    DnsRule(102, 5002, "output=2:4");
    DnsRule(103, 5003, "output=3:" + std::to_string(kConn));
    DnsRule(104, 5004, "output=2:2");
    DnsRule(105, 5005, "output=2:5");
    DnsRule(106, 5006, "output=10");
    DnsRule(107, 5007, "output=1:3");
    ASSERT_EQ(QN_IPSetAddIpById(static_cast<int32_t>(QN_GetNameserverIpsetId()), NetIp("192.0.2.99"), 0), 0);
    struct Case {
        const char *Name;
        QN_DP_KEY K;
        int Ret;
        const char *Dst;
        uint8_t Out;
        uint32_t OutId;
        bool Dnat;
    } cases[] = {
        {"for the host: the WAN's first server", Query(5001), 1, "10.0.0.53", kWan, 3, true},
        {"for the host, the WAN has no server: the WAN default", Query(5002), 1, "8.8.8.8", kWan, 4, true},
        {"routed out a WAN without server: nothing rewritten", Query(5002, kLan, 3, kWan, 4, "9.9.9.9"), 1, "9.9.9.9",
         kWan, 4, false},
        {"a known name server is never rewritten", Query(5001, kLan, 3, kLocal, 0, "192.0.2.99"), 1, "192.0.2.99", kWan,
         3, false},
        {"a tunnel output: the connections' default server", Query(5003), 1, "10.0.1.53", kC2c, kConn, true},
        {"in by WAN 2, out by WAN 2: dropped", Query(5004, kWan, 2, kWan, 2, "9.9.9.9"), 1, "9.9.9.9", kDrop, 0, false},
        {"in by WAN 2, out by WAN 5: refused", Query(5005, kWan, 2, kWan, 2, "9.9.9.9"), -EINVAL, "9.9.9.9", kWan, 2,
         false},
        {"a drop rule", Query(5006), 1, kHost, kDrop, 0, false},
        {"a LAN output from a WAN is refused", Query(5007, kWan, 2, kWan, 2, "9.9.9.9"), -EINVAL, "9.9.9.9", kWan, 2,
         false},
        {"a LAN output from a LAN", Query(5007), 1, kHost, kLan, 3, false},
        {"no rule", Query(5099), 0, kHost, kLocal, 0, false},
    };
    for (const Case &c : cases) {
        const Outcome o = Run(c.K);
        EXPECT_EQ(o.Ret, c.Ret) << c.Name;
        EXPECT_EQ(o.Dst, c.Dst) << c.Name;
        if (c.Ret < 0)
            continue;
        EXPECT_EQ(o.RevSrc, c.Dst) << c.Name << ": the reply comes from where the query goes";
        EXPECT_EQ(o.Out, c.Out) << c.Name;
        EXPECT_EQ(o.OutId, c.OutId) << c.Name;
        EXPECT_EQ(o.Dnat, c.Dnat) << c.Name;
        if (c.Ret == 1) {
            EXPECT_EQ(o.TblType, QN_CONF_RULE_TBL_TYPE_DNS) << c.Name;
        }
    }
    // A redirected query from the LAN: out the WAN, replies back to the LAN through the engine.
    const Outcome o = Run(Query(5001));
    EXPECT_EQ(o.Acts[0], kWan);
    EXPECT_EQ(o.Acts[1], kDrop);
    EXPECT_EQ(o.Acts[2], kLan);
    EXPECT_EQ(o.Acts[3], QN_DP_IF_TYPE_LAN_BY_ENGINE);
    EXPECT_EQ(o.Policy, 101U);
}

// A redirection whose reply direction is taken by a live flow takes the second server, and
// drops the query when both are taken.
TEST_F(RuleDnsTest, ASecondServerWhenTheFirstReplyDirectionIsTaken)
{
    DnsRule(101, 5001, "output=2:3");
    // The same client port to three of the host's addresses: three flows, one reply direction
    // per server.
    const Outcome first = Run(Query(5001), true);
    EXPECT_EQ(first.Dst, "10.0.0.53");
    const Outcome second = Run(Query(5001, kLan, 3, kLocal, 0, "192.0.2.54"), true);
    EXPECT_EQ(second.Ret, 1);
    EXPECT_EQ(second.Dst, "10.0.0.54");
    EXPECT_TRUE(second.Dnat);
    const Outcome third = Run(Query(5001, kLan, 3, kLocal, 0, "192.0.2.55"));
    EXPECT_EQ(third.Ret, 1);
    EXPECT_EQ(third.Out, kDrop);
    EXPECT_EQ(third.Dst, "192.0.2.55");
    EXPECT_EQ(third.RevSrc, "192.0.2.55") << "the reply direction keeps the query's first destination";
    EXPECT_FALSE(third.Dnat);
    for (uint8_t a : third.Acts)
        EXPECT_EQ(a, kDrop);
}

TEST_F(RuleDnsTest, DefaultServersMissing)
{
    DnsRule(102, 5002, "output=2:4");
    DnsRule(103, 5003, "output=3:" + std::to_string(kConn));
    QN_SetWanDefaultDns1Ip(0);
    QN_SetQNConnDefaultDns1Ip(0);
    EXPECT_EQ(Run(Query(5002)).Ret, -EINVAL) << "a query for the host must go somewhere";
    EXPECT_EQ(Run(Query(5003)).Ret, -EINVAL);
    const Outcome routed = Run(Query(5002, kLan, 3, kWan, 4, "9.9.9.9"));
    EXPECT_EQ(routed.Ret, 1) << "a routed query goes on to the server it named";
    EXPECT_EQ(routed.Dst, "9.9.9.9");
}

// A rule whose output cannot be chosen is passed over, and tried again 30 s later.
TEST_F(RuleDnsTest, ARuleWithoutOutputIsRetriedAfterThirtySeconds)
{
    DnsRule(108, 5008, "output=2:6");
    DnsRule(109, 5008, "output=2:3");
    Outcome o = Run(Query(5008));
    EXPECT_EQ(o.Policy, 109U) << "falls to the next rule";
    QN_RULE_ENTRY *e = Entry(108);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->Flags & QN_RULE_ENTRY_F_UNAVAILABLE, 0U);
    g_Up[{kWan, 6}] = true;
    s_Now += 10000;
    EXPECT_EQ(Run(Query(5008)).Policy, 109U) << "still within 30 s";
    s_Now += 25000;
    o = Run(Query(5008));
    EXPECT_EQ(o.Policy, 108U);
    EXPECT_EQ(o.OutId, 6U);
    EXPECT_EQ(e->Flags & QN_RULE_ENTRY_F_UNAVAILABLE, 0U);
}

// A Policy rule deciding a DNS query for the host rewrites it the same way.
TEST_F(RuleDnsTest, PolicyRulesRedirectQueriesForTheHost)
{
    Cmd("insert zone=4 vpn=any customer=5 preid=1 id=201 timestamp=0 match=(proto=17;srcport=5101) "
        "actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    Cmd("insert zone=4 vpn=any customer=5 preid=201 id=202 timestamp=0 match=(proto=17;srcport=5102) "
        "actions=(output=3:" +
            std::to_string(kConn) + ")",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    const Outcome wan = Run(Query(5101), false, true);
    EXPECT_EQ(wan.Ret, QN_POLICY_MATCH_FORWARD);
    EXPECT_EQ(wan.Dst, "10.0.0.53");
    EXPECT_TRUE(wan.Dnat);
    const Outcome conn = Run(Query(5102), false, true);
    EXPECT_EQ(conn.Dst, "10.0.1.53");
    EXPECT_EQ(conn.Out, kC2c);
    const Outcome routed = Run(Query(5101, kLan, 3, kWan, 3, "9.9.9.9"), false, true);
    EXPECT_EQ(routed.Dst, "9.9.9.9") << "a query from the LAN routed out a WAN keeps its server";
}

// Access-name policies over real access names: a query whose name is one of an access name's
// domains is routed by the zone-2 rule naming it (the system policy), or, after a DNS rule,
// recorded and rerouted by a zone-3 or zone-4 rule (the user policy).
class RuleAcsNamePolicyTest : public RuleDnsTest {
protected:
    void SetUp() override
    {
        RuleDnsTest::SetUp();
        ASSERT_EQ(QN_AcsNameInit(), 0);
        ASSERT_EQ(QN_DpVpnInit(), 0);
        m_Video = Acs("video", "example.com", 77, 88);
        // VPN 7's own LAN DNS serves example.com too.
        Acs("vpn7_lan_dns", "example.com", 0, 0);
        ASSERT_EQ(QN_DpVpnEntryAdd(QN_CONF_VPN_TYPE_OVERLAY, 7, 1), 0);
        ASSERT_EQ(QN_DpVpnEntryAddLanDnsAcs(7), 0);
    }
    void TearDown() override
    {
        QN_DpVpnExit();
        for (uint8_t k = 0; k < QN_RULE_TBL_NUM; k++)
            QN_RuleTableFlush(k);
        QN_AcsNameExit();
        RuleDnsTest::TearDown();
    }
    static uint32_t Acs(const std::string &Name, const std::string &Domain, uint32_t DomainSet, uint32_t App)
    {
        EXPECT_EQ(QN_AcsNameCreate(Name.c_str(), Name.size(), 16, 16), 0) << Name;
        uint32_t id = 0;
        EXPECT_EQ(QN_AcsNameIdGet(Name.c_str(), Name.size(), &id), 0);
        EXPECT_EQ(QN_AcsNameAddAcsEntry(id, Domain.c_str(), Domain.size(), 0, DomainSet, App), 0);
        return id;
    }
    struct Named {
        int Ret;
        uint16_t AcsName[2]; // both flows
        uint32_t DomainSet, App;
        std::string Dst;
        uint8_t Out;
        uint32_t Policy;
    };
    // A query for Name through the system (System) or user policy.
    static Named Ask(QN_DP_KEY K, const char *Name, bool System, uint32_t Vpn = 0)
    {
        QN_DP_KEY_DOMAIN_INFO info;
        memset(&info, 0, sizeof(info));
        info.Flags = QN_DP_KEY_DOMAIN_PRESENT;
        strncpy(info.Domain, Name, sizeof(info.Domain) - 1);
        K.DomainInfo = &info;
        K.FlowKey.VpnId = Vpn;
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&K, d);
        Named r;
        {
            QN_RcuReadGuard g;
            r.Ret = System ? _QN_AcsNameLookupFromSystemPolicy(&K, d) : _QN_AcsNameLookupFromUserPolicy(&K, d);
        }
        r.AcsName[0] = d->Flow[0].AcsNameId;
        r.AcsName[1] = d->Flow[1].AcsNameId;
        r.DomainSet = d->Flow[0].OrchDomainSetId;
        r.App = d->Flow[0].OrchAppId;
        r.Dst = Ip(K.FlowKey.Ip.V4.DstAddr);
        r.Out = K.OutPortType;
        r.Policy = d->Flow[0].PolicyId;
        QN_DualFlowUnref(d);
        return r;
    }
    uint32_t m_Video = 0;
};

TEST_F(RuleAcsNamePolicyTest, SystemPolicy)
{
    Cmd("insert zone=2 vpn=any customer=5 preid=1 id=301 timestamp=0 match=(dstacsname=video) actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    // Matches the query's addresses and ports, but through no access name.
    Cmd("insert zone=2 vpn=any customer=5 preid=301 id=302 timestamp=0 match=(proto=17;srcport=6002) "
        "actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    const uint16_t v = static_cast<uint16_t>(m_Video), none = 0xFFFF;
    struct Case {
        const char *Name;
        const char *Domain;
        uint16_t SPort;
        int Ret;
        uint16_t AcsName;
        const char *Dst;
        uint8_t Out;
    } cases[] = {
        {"a name of the access name: routed by its rule, to the WAN's resolver", "www.example.com", 6001, 1, v,
         "10.0.0.53", kWan},
        {"the access name itself", "example.com", 6001, 1, v, "10.0.0.53", kWan},
        {"a rule matching without its access name is not taken", "other.org", 6002, 0, none, kHost, kLocal},
        {"no rule", "other.org", 6003, 0, none, kHost, kLocal},
    };
    for (const Case &c : cases) {
        const Named r = Ask(Query(c.SPort), c.Domain, true);
        EXPECT_EQ(r.Ret, c.Ret) << c.Name;
        EXPECT_EQ(r.AcsName[0], c.AcsName) << c.Name;
        EXPECT_EQ(r.AcsName[1], c.AcsName) << c.Name;
        EXPECT_EQ(r.Dst, c.Dst) << c.Name;
        EXPECT_EQ(r.Out, c.Out) << c.Name;
        if (c.Ret == 1) {
            EXPECT_EQ(r.Policy, 301U) << c.Name;
            EXPECT_EQ(r.DomainSet, 77U) << c.Name;
            EXPECT_EQ(r.App, 88U) << c.Name;
        }
    }
}

TEST_F(RuleAcsNamePolicyTest, UserPolicy)
{
    Cmd("insert zone=3 vpn=any customer=5 preid=1 id=401 timestamp=0 match=(dstacsname=video) actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    const uint16_t v = static_cast<uint16_t>(m_Video), none = 0xFFFF;
    struct Case {
        const char *Name;
        QN_DP_KEY K;
        const char *Domain;
        uint32_t Vpn;
        int Ret;
        uint16_t AcsName;
        const char *Dst;
        uint8_t Out;
        uint32_t Policy; // the forward flow's rule afterwards (0: untouched)
    } cases[] = {
        {"a query for the host: rerouted to the rule's WAN resolver", Query(6101), "www.example.com", 0, 1, v,
         "10.0.0.53", kWan, 401},
        {"a query for an outside resolver: only the identity", Query(6101, kLan, 3, kWan, 4, "9.9.9.9"),
         "www.example.com", 0, 1, v, "9.9.9.9", kWan, 0},
        {"a name of the VPN's LAN DNS: only the identity", Query(6101), "www.example.com", 7, 1, v, kHost, kLocal, 0},
        {"from a WAN out a WAN: refused, the DNS rule stands", Query(6101, kWan, 2), "www.example.com", 0, 0, none,
         kHost, kLocal, 0},
        {"no rule", Query(6101), "other.org", 0, 0, none, kHost, kLocal, 0},
    };
    for (const Case &c : cases) {
        const Named r = Ask(c.K, c.Domain, false, c.Vpn);
        EXPECT_EQ(r.Ret, c.Ret) << c.Name;
        EXPECT_EQ(r.AcsName[0], c.AcsName) << c.Name;
        EXPECT_EQ(r.AcsName[1], c.AcsName) << c.Name;
        EXPECT_EQ(r.Dst, c.Dst) << c.Name;
        EXPECT_EQ(r.Out, c.Out) << c.Name;
        EXPECT_EQ(r.Policy, c.Policy) << c.Name;
        if (c.Ret == 1) {
            EXPECT_EQ(r.DomainSet, 77U) << c.Name;
            EXPECT_EQ(r.App, 88U) << c.Name;
        }
    }
}

// A rule naming an access name the datapath does not have is refused when it is configured.
TEST_F(RuleAcsNamePolicyTest, AnUnknownAccessNameIsRefused)
{
    std::string cmd = "insert zone=2 vpn=any customer=5 preid=1 id=303 timestamp=0 match=(dstacsname=nosuch) "
                      "actions=(output=2:3)";
    EXPECT_LT(QN_RuleCmdConfig(&cmd[0], QN_CONF_RULE_TBL_TYPE_POLICY), 0);
}

} // namespace

namespace {

// A DNS probe of a policy (a query the host sends for the probe entry's name while probing is
// on) leaves by the output its probe entry names, whether the policy is a DNS-table rule or an
// access-name policy; an ordinary query of the same rule keeps the rule's own output.
TEST_F(RuleAcsNamePolicyTest, DnsProbesLeaveByTheirEntrysOutput)
{
    _QN_PolicyProbeClockSet(TestNow);
    ASSERT_EQ(QN_PolicyProbeInit(), 0);
    Cmd("insert zone=2 vpn=any customer=5 preid=1 id=311 probeflag=1 timestamp=0 match=(dstacsname=video) "
        "actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=511 probeflag=1 timestamp=0 match=(proto=17;srcport=6201) "
        "actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_DNS);
    for (uint32_t policy : {311U, 511U}) {
        QN_CONF_POLICY_PROBE_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.CustomerId = 5;
        e.PolicyId = policy;
        e.ProbeSubId = 2;
        e.TimeOut = 60;
        e.Dns.Enable = 1;
        strncpy(e.Dns.Domain, "www.example.com", sizeof(e.Dns.Domain) - 1);
        e.Output.Type = kWan;
        e.Output.Id = 4;
        ASSERT_EQ(QN_PolicyProbeConfig(&e, QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY), 0);
    }
    struct Case {
        const char *Name;
        bool System; // the access-name system policy, else the DNS table
        const char *Domain;
        uint8_t InType;
        uint32_t WantOut;
    } cases[] = {
        {"access name: the probe's WAN 4", true, "www.example.com", kLocal, 4},
        {"access name: an ordinary query, the rule's WAN 3", true, "mail.example.com", kLocal, 3},
        {"access name: not sent by the host, the rule's WAN 3", true, "www.example.com", kLan, 3},
        {"DNS table: the probe's WAN 4", false, "www.example.com", kLocal, 4},
        {"DNS table: an ordinary query, the rule's WAN 3", false, "mail.example.com", kLocal, 3},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = Query(6201, c.InType, c.InType == kLocal ? 0 : 3);
        QN_DP_KEY_DOMAIN_INFO info;
        memset(&info, 0, sizeof(info));
        info.Flags = QN_DP_KEY_DOMAIN_PRESENT;
        strncpy(info.Domain, c.Domain, sizeof(info.Domain) - 1);
        k.DomainInfo = &info;
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        int ret;
        {
            QN_RcuReadGuard g;
            ret = c.System ? _QN_AcsNameLookupFromSystemPolicy(&k, d) : _QN_DnsTableLookup(&k, d);
        }
        EXPECT_EQ(ret, 1) << c.Name;
        EXPECT_EQ(k.OutPortType, kWan) << c.Name;
        EXPECT_EQ(k.OutPortId, c.WantOut) << c.Name;
        EXPECT_EQ(d->Flow[0].Acts[0].OutputId, c.WantOut) << c.Name;
        QN_DualFlowUnref(d);
    }
    QN_PolicyProbeExit();
    _QN_PolicyProbeClockSet(nullptr);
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

// A query's rule updated (a newer version, another WAN) after the lookup matched it and before
// it applied it: the query's flow may come out with either rule, but never with the old WAN
// under the new version.
TEST_F(RuleAcsNamePolicyTest, AnUpdateRacingAQueryNeverLeavesTheOldOutputUnderTheNewVersion)
{
    s_Racing = kStub;
    s_Racing.GetDpIfStatus = RacingStatus;
    QN_RuleOutputOpsSet(&s_Racing);
    enum Kind { kDnsTable, kSystem, kUser };
    struct Case {
        const char *Name;
        Kind How;
        uint32_t Table;
        uint8_t Zone;
        const char *Match;
    } cases[] = {
        {"a DNS-table rule", kDnsTable, QN_CONF_RULE_TBL_TYPE_DNS, 0, "proto=17;srcport=6301"},
        {"an access-name system policy", kSystem, QN_CONF_RULE_TBL_TYPE_POLICY, 2, "dstacsname=video"},
        {"an access-name user policy", kUser, QN_CONF_RULE_TBL_TYPE_POLICY, 3, "dstacsname=video"},
    };
    uint32_t id = 630;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        id++;
        const std::string rule = "zone=" + std::to_string(c.Zone) +
                                 " vpn=any customer=5 preid=1 id=" + std::to_string(id) +
                                 " revalflag=0 timestamp=0 match=(" + c.Match + ") ";
        Cmd("insert " + rule + "ver=1 actions=(output=2:3)", c.Table);
        g_OnOutputCheck = [&] { Cmd("update " + rule + "ver=2 actions=(output=2:4)", c.Table); };
        QN_DP_KEY k = Query(6301);
        QN_DP_KEY_DOMAIN_INFO info;
        memset(&info, 0, sizeof(info));
        info.Flags = QN_DP_KEY_DOMAIN_PRESENT;
        strncpy(info.Domain, "www.example.com", sizeof(info.Domain) - 1);
        k.DomainInfo = &info;
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        int ret;
        {
            QN_RcuReadGuard g;
            ret = c.How == kDnsTable ? _QN_DnsTableLookup(&k, d)
                  : c.How == kSystem ? _QN_AcsNameLookupFromSystemPolicy(&k, d)
                                     : _QN_AcsNameLookupFromUserPolicy(&k, d);
        }
        EXPECT_EQ(ret, 1);
        EXPECT_FALSE(g_OnOutputCheck) << "the update ran during the lookup";
        EXPECT_EQ(d->Flow[0].PolicyId, id);
        for (const QN_FLOW &f : d->Flow) {
            const bool oldWan = f.Acts[0].OutputIdType == kWan && f.Acts[0].OutputId == 3;
            EXPECT_FALSE(oldWan && f.PolicyVer == 2) << "the old rule's WAN under the new version";
        }
        EXPECT_EQ(k.OutPortId, 3U) << "the rule as it was matched";
        QN_DualFlowUnref(d);
        g_OnOutputCheck = nullptr;
        QN_RuleTableFlush(static_cast<uint8_t>(c.Table));
    }
    QN_RuleOutputOpsSet(&kStub);
}

} // namespace
