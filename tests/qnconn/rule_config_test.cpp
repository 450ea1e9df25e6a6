// Rule records into rule tables: the match decoder and its classifier, the actions decoder, and
// insert, update (serial versions), delete and order of whole records. Every count a record
// carries is read as at most its array's bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_config.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/log_capture.h"

namespace {

uint32_t HostIp(const char *Text)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1) << Text;
    return ntohl(a.s_addr);
}

std::unique_ptr<QN_CONF_RULE> NewRule(uint32_t Id, uint8_t Zone = 1, uint32_t Vpn = 0, uint32_t PreId = 1)
{
    std::unique_ptr<QN_CONF_RULE> r(new QN_CONF_RULE());
    r->Zone = Zone;
    r->VpnId = Vpn;
    r->Id = Id;
    r->PreId = PreId;
    r->CustomerId = 7;
    r->Actions.OutputNum = 1;
    r->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    r->Actions.OutputArray[0].Id = 1;
    return r;
}

QN_DP_KEY V4Key(const char *Src, const char *Dst, uint8_t Proto = 17, uint16_t SPort = 1000, uint16_t DPort = 7000)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = Proto;
    k.FlowKey.Ip.V4.SrcAddr = htonl(HostIp(Src));
    k.FlowKey.Ip.V4.DstAddr = htonl(HostIp(Dst));
    k.FlowKey.SrcPort = SPort;
    k.FlowKey.DstPort = DPort;
    return k;
}

// 1 when every field of the classifier matches the key.
int MatchAll(QN_RULE_CLS *Cls, QN_DP_KEY *Key)
{
    QN_CLS_FOR_EACH(Cls, m)
    if (!QN_ClsMatch(0, m, Key, nullptr))
        return 0;
    return 1;
}

struct ClsPtr {
    QN_RULE_CLS *P = nullptr;
    ~ClsPtr() { QN_RuleClsFree(P); }
};

QN_CLS_MATCH *Field(QN_RULE_CLS *Cls, uint8_t Attr)
{
    QN_CLS_FOR_EACH(Cls, m)
    if (m->KeyAttr == Attr)
        return m;
    return nullptr;
}

class RuleConfigTest : public ::testing::Test {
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
        QN_RcuEnsureThreadRegistered();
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

    static std::vector<uint32_t> Ids(uint8_t Zone = 1, uint32_t Kind = 0)
    {
        std::vector<uint32_t> out;
        QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
        QN_RcuReadGuard g;
        QN_LIST_HEAD *head = &t->Zones[Zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next))
            out.push_back(_QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index)->PolicyId);
        return out;
    }

    static QN_RULE_ENTRY *Find(uint32_t Id, uint8_t Zone = 1, uint32_t Kind = 0)
    {
        QN_RULE_ENTRY *e = nullptr;
        QN_RcuReadGuard g;
        return QN_RuleFind(Kind, Zone, 0, 7, Id, 1, &e) > 0 ? e : nullptr;
    }
};

TEST_F(RuleConfigTest, MatchDecodeNormalisesAndBoundsEveryList)
{
    struct Case {
        const char *Name;
        void (*Fill)(QN_CONF_RULE_MATCH *);
        const char *Src, *Dst;
        uint16_t DPort;
        int Want;
    } cases[] = {
        {"no field matches everything", [](QN_CONF_RULE_MATCH *) {}, "1.2.3.4", "5.6.7.8", 1, 1},
        {"prefix cut to its network",
         [](QN_CONF_RULE_MATCH *M) {
             M->SrcIpNum = 1;
             M->Src.Ip[0].Ip = HostIp("10.1.2.3");
             M->Src.Ip[0].Mask = 8;
         },
         "10.200.0.1", "5.6.7.8", 1, 1},
        {"prefix of another network",
         [](QN_CONF_RULE_MATCH *M) {
             M->SrcIpNum = 1;
             M->Src.Ip[0].Ip = HostIp("10.1.2.3");
             M->Src.Ip[0].Mask = 8;
         },
         "11.0.0.1", "5.6.7.8", 1, 0},
        {"a 33-bit IPv4 prefix matches nothing, the next entry works",
         [](QN_CONF_RULE_MATCH *M) {
             M->DstIpNum = 2;
             M->Dst.Ip[0].Ip = HostIp("5.6.7.8");
             M->Dst.Ip[0].Mask = 33;
             M->Dst.Ip[1].Ip = HostIp("9.9.9.9");
             M->Dst.Ip[1].Mask = 32;
         },
         "1.1.1.1", "5.6.7.8", 1, 0},
        {"reversed address range put in order",
         [](QN_CONF_RULE_MATCH *M) {
             M->DstIpNum = 1;
             M->Flags = QN_CONF_RULE_MATCH_DST_IP_RANGE;
             M->Dst.IpRange[0].LowerIp.Ip = HostIp("10.0.0.20");
             M->Dst.IpRange[0].UpperIp.Ip = HostIp("10.0.0.10");
         },
         "1.1.1.1", "10.0.0.20", 1, 1},
        {"range end excluded past it",
         [](QN_CONF_RULE_MATCH *M) {
             M->DstIpNum = 1;
             M->Flags = QN_CONF_RULE_MATCH_DST_IP_RANGE;
             M->Dst.IpRange[0].LowerIp.Ip = HostIp("10.0.0.10");
             M->Dst.IpRange[0].UpperIp.Ip = HostIp("10.0.0.20");
         },
         "1.1.1.1", "10.0.0.21", 1, 0},
        {"reversed port range put in order",
         [](QN_CONF_RULE_MATCH *M) {
             M->DstPortNum = 1;
             M->DstPort[0] = {443, 80};
         },
         "1.1.1.1", "2.2.2.2", 100, 1},
        {"port count above 1024 read as 1024",
         [](QN_CONF_RULE_MATCH *M) {
             M->DstPortNum = 60000;
             for (auto &p : M->DstPort)
                 p = {5, 5};
         },
         "1.1.1.1", "2.2.2.2", 5, 1},
        {"ether type in network order",
         [](QN_CONF_RULE_MATCH *M) {
             M->EthTypeNum = 1;
             M->EthType[0] = QN_ETH_TYPE_IPV4;
         },
         "1.1.1.1", "2.2.2.2", 1, 1},
        {"protocol list",
         [](QN_CONF_RULE_MATCH *M) {
             M->ProtoNum = 2;
             M->Proto[0] = 6;
             M->Proto[1] = 58;
         },
         "1.1.1.1", "2.2.2.2", 1, 0},
        {"address set flag loses to an address count",
         [](QN_CONF_RULE_MATCH *M) {
             M->SrcIpNum = 1;
             M->Src.Ip[0].Ip = HostIp("1.1.1.1");
             M->Src.Ip[0].Mask = 32;
             M->Flags = QN_CONF_RULE_MATCH_SRC_IPSET;
         },
         "1.1.1.1", "2.2.2.2", 1, 1},
    };
    for (const Case &c : cases) {
        std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
        c.Fill(&r->Match);
        ClsPtr cls;
        ASSERT_EQ(QN_RuleMatchDecode(&r->Match, &cls.P), 0) << c.Name;
        QN_DP_KEY k = V4Key(c.Src, c.Dst, 17, 1000, c.DPort);
        EXPECT_EQ(MatchAll(cls.P, &k), c.Want) << c.Name;
    }
}

TEST_F(RuleConfigTest, MatchDecodeClampsCountsToTheirArrays)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
    QN_CONF_RULE_MATCH &m = r->Match;
    m.SrcIpNum = 200;
    m.ProtoNum = 255;
    m.InPortNum = 255;
    m.RegNum = 255;
    ClsPtr cls;
    ASSERT_EQ(QN_RuleMatchDecode(&m, &cls.P), 0);
    EXPECT_EQ(reinterpret_cast<QN_CLS_MATCH_MASK *>(Field(cls.P, QN_KEY_ATTR_SIP))->Num, QN_CONF_RULE_LIST_MAX);
    for (uint8_t a : {QN_KEY_ATTR_PROTO, QN_KEY_ATTR_INPORT, QN_KEY_ATTR_REG})
        EXPECT_EQ(reinterpret_cast<QN_CLS_MATCH_EXACT *>(Field(cls.P, a))->Num, QN_CONF_RULE_LIST_MAX) << int(a);
    // Fields come in ascending attribute order.
    int last = -1;
    QN_CLS_FOR_EACH(cls.P, f)
    {
        EXPECT_GT(f->KeyAttr, last);
        last = f->KeyAttr;
    }
}

TEST_F(RuleConfigTest, MatchDecodeRefusesUnknownSetsWithNothingLeft)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
    r->Match.Flags = QN_CONF_RULE_MATCH_DST_IPSET;
    memset(r->Match.Dst.IpSetName, 'x', sizeof(r->Match.Dst.IpSetName)); // no NUL in its 64 bytes
    QN_RULE_CLS *cls = reinterpret_cast<QN_RULE_CLS *>(1);
    EXPECT_LT(QN_RuleMatchDecode(&r->Match, &cls), 0);
    EXPECT_EQ(cls, nullptr);

    ASSERT_EQ(QN_IPSetCreate("dst1", 4, QN_IPSET_TYPE_HASH_NET, 0), 0);
    strcpy(r->Match.Dst.IpSetName, "dst1");
    ClsPtr ok;
    ASSERT_EQ(QN_RuleMatchDecode(&r->Match, &ok.P), 0);
    QN_CLS_MATCH *f = Field(ok.P, QN_KEY_ATTR_DIP);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Mode, QN_CLS_MODE_SET);
}

TEST_F(RuleConfigTest, ExactPortsVpnAndProbe)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
    r->Match.InPortNum = 1;
    r->Match.InPort[0].Type = QN_CONF_DP_IF_TYPE_LAN; // id 0: every LAN
    r->Match.Flags = QN_CONF_RULE_MATCH_IN_VPN;
    r->Match.InVpnId = 4;
    ClsPtr cls;
    ASSERT_EQ(QN_RuleMatchDecode(&r->Match, &cls.P), 0);
    struct Case {
        const char *Name;
        uint8_t InType;
        uint32_t InVpn;
        uint8_t MatchFlags;
        int Want;
    } cases[] = {
        {"any LAN id, its VPN", QN_CONF_DP_IF_TYPE_LAN, 4, 0, 1},
        {"a WAN", QN_CONF_DP_IF_TYPE_WAN, 4, 0, 0},
        {"another VPN", QN_CONF_DP_IF_TYPE_LAN, 5, 0, 0},
        {"a key of any VPN", QN_CONF_DP_IF_TYPE_LAN, 0xFFFFFFFFU, 0, 1},
        {"a policy-probe key matches every field", QN_CONF_DP_IF_TYPE_WAN, 5, QN_DP_KEY_MF_POLICY_PROBE, 1},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = V4Key("1.1.1.1", "2.2.2.2");
        k.InPortType = c.InType;
        k.InPortId = 3;
        k.InVpnId = c.InVpn;
        k.MatchFlags = c.MatchFlags;
        EXPECT_EQ(MatchAll(cls.P, &k), c.Want) << c.Name;
    }
    QN_CONF_RULE_MATCH_KEY_IFPORT exact = {QN_CONF_DP_IF_TYPE_LAN, {}, 7};
    EXPECT_EQ(QN_ClsMatchInPort(Field(cls.P, QN_KEY_ATTR_INPORT), &exact), 0) << "no wildcard for the exact query";
}

TEST_F(RuleConfigTest, IndexAndOffsetOfAnAddress)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
    r->Match.DstIpNum = 2;
    r->Match.Dst.Ip[0] = {};
    r->Match.Dst.Ip[0].Ip = HostIp("10.0.0.0");
    r->Match.Dst.Ip[0].Mask = 8;
    r->Match.Dst.Ip[1].Ip = HostIp("192.168.1.0");
    r->Match.Dst.Ip[1].Mask = 24;
    ClsPtr cls;
    ASSERT_EQ(QN_RuleMatchDecode(&r->Match, &cls.P), 0);
    QN_IP_TYPE_ADDR a = {};
    a.Addr.Ip = htonl(HostIp("192.168.1.77"));
    uint16_t idx = 0;
    QN_INET_ADDR off;
    ASSERT_EQ(QN_ClsGetIpIndexAndOffset(Field(cls.P, QN_KEY_ATTR_DIP), &a, &idx, &off), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(ntohl(off.Ip), 77U);
    a.Addr.Ip = htonl(HostIp("172.16.0.1"));
    EXPECT_EQ(QN_ClsGetIpIndexAndOffset(Field(cls.P, QN_KEY_ATTR_DIP), &a, &idx, &off), -ENOENT);
}

TEST_F(RuleConfigTest, ActionsDecode)
{
    struct Case {
        const char *Name;
        void (*Fill)(QN_CONF_RULE_ACTIONS *);
        int Want;
        uint8_t OutputNum = 0, FirstType = 0, Strategy = 0;
        uint16_t PortLow = 0, PortHigh = 0;
        uint8_t NatNum = 0;
        int Continue = 0;
    } cases[] = {
        {"SNAT without outputs continues",
         [](QN_CONF_RULE_ACTIONS *A) {
             A->OutputNum = 0;
             A->Flags = QN_CONF_RULE_ACTION_SNAT;
         },
         0, 1, QN_CONF_DP_IF_TYPE_CONTINUE, 0, 0, 0, 0, 1},
        {"DNAT with a normal output continues",
         [](QN_CONF_RULE_ACTIONS *A) {
             A->Flags = QN_CONF_RULE_ACTION_DNAT;
             A->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_NORMAL;
         },
         0, 1, QN_CONF_DP_IF_TYPE_CONTINUE, 0, 0, 0, 0, 1},
        {"DNAT keeps a WAN", [](QN_CONF_RULE_ACTIONS *A) { A->Flags = QN_CONF_RULE_ACTION_DNAT; }, 0, 1,
         QN_CONF_DP_IF_TYPE_WAN, 0, 0, 0, 0, 0},
        {"both NAT flags refused",
         [](QN_CONF_RULE_ACTIONS *A) { A->Flags = QN_CONF_RULE_ACTION_SNAT | QN_CONF_RULE_ACTION_DNAT; }, -EINVAL},
        {"no output refused", [](QN_CONF_RULE_ACTIONS *A) { A->OutputNum = 0; }, -EINVAL},
        {"70 outputs read as 64",
         [](QN_CONF_RULE_ACTIONS *A) {
             A->OutputNum = 70;
             for (auto &o : A->OutputArray)
                 o.Type = QN_CONF_DP_IF_TYPE_WAN;
         },
         0, 64, QN_CONF_DP_IF_TYPE_WAN},
        {"strategy 5 becomes failover", [](QN_CONF_RULE_ACTIONS *A) { A->OutputStrategy = 5; }, 0, 1,
         QN_CONF_DP_IF_TYPE_WAN, 0},
        {"output type 11 refused", [](QN_CONF_RULE_ACTIONS *A) { A->OutputArray[0].Type = 11; }, -EINVAL},
        {"output type 13 refused", [](QN_CONF_RULE_ACTIONS *A) { A->OutputArray[0].Type = 13; }, -EINVAL},
        {"reversed SNAT ports swapped",
         [](QN_CONF_RULE_ACTIONS *A) {
             A->Flags = QN_CONF_RULE_ACTION_SNAT;
             A->NatInfo.PortRange.Min = 20000;
             A->NatInfo.PortRange.Max = 10000;
         },
         0, 1, QN_CONF_DP_IF_TYPE_WAN, 0, 10000, 20000},
        {"NAT address count read as at most 64, empty entries skipped",
         [](QN_CONF_RULE_ACTIONS *A) {
             A->Flags = QN_CONF_RULE_ACTION_SNAT;
             A->NatInfo.IpNum = 255;
             for (uint32_t i = 0; i < QN_CONF_RULE_LIST_MAX; i += 2)
                 A->NatInfo.Ip[i] = 0x0a000001U + i;
         },
         0, 1, QN_CONF_DP_IF_TYPE_WAN, 0, 0, 0, 32},
    };
    for (const Case &c : cases) {
        std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
        c.Fill(&r->Actions);
        QN_RULE_ACTIONS *a = nullptr;
        int cont = 0;
        ASSERT_EQ(QN_RuleActionsDecode(7, &r->Actions, &a, &cont), c.Want) << c.Name;
        if (c.Want != 0) {
            EXPECT_EQ(a, nullptr) << c.Name;
            continue;
        }
        EXPECT_EQ(a->OutputNum, c.OutputNum) << c.Name;
        EXPECT_EQ(a->Output[0].Type, c.FirstType) << c.Name;
        EXPECT_EQ(r->Actions.OutputArray[0].Type, c.FirstType) << c.Name << ": the record follows";
        EXPECT_EQ(a->Strategy, c.Strategy) << c.Name;
        EXPECT_EQ(a->NatPortLow, c.PortLow) << c.Name;
        EXPECT_EQ(a->NatPortHigh, c.PortHigh) << c.Name;
        EXPECT_EQ(a->NatAddrs == nullptr ? 0 : a->NatAddrs->Num, c.NatNum) << c.Name;
        EXPECT_EQ(cont, c.Continue) << c.Name;
        QN_RuleActionsFree(a);
    }
}

TEST_F(RuleConfigTest, NatMaskEntriesCutToTheirPrefix)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
    r->Actions.Flags = QN_CONF_RULE_ACTION_SNAT;
    QN_CONF_RULE_ACTION_NAT &n = r->Actions.NatInfo;
    n.NatIpMode = QN_CONF_RULE_NAT_IP_MODE_MASK;
    n.IpNum = 2;
    n.IpMask[0] = {}; // address 0, mask 0: not counted
    n.IpMask[1].Ip = HostIp("10.1.2.3");
    n.IpMask[1].Mask = 16;
    QN_RULE_ACTIONS *a = nullptr;
    int cont = 0;
    ASSERT_EQ(QN_RuleActionsDecode(7, &r->Actions, &a, &cont), 0);
    ASSERT_NE(a->NatAddrs, nullptr);
    ASSERT_EQ(a->NatAddrs->Num, 1);
    EXPECT_EQ(ntohl(a->NatAddrs->Entry[0].Addr.Ip), HostIp("10.1.0.0"));
    EXPECT_EQ(a->NatAddrs->Entry[0].Prefix, 16);
    QN_RuleActionsFree(a);

    // A prefix beyond its family refuses the rule.
    for (uint8_t bad : {33, 200}) {
        n.IpMask[1].Mask = bad;
        a = nullptr;
        EXPECT_EQ(QN_RuleActionsDecode(7, &r->Actions, &a, &cont), -EINVAL) << int(bad);
        EXPECT_EQ(a, nullptr);
    }
    n.IpType = 1;
    n.IpMask[1].Mask = 129;
    EXPECT_EQ(QN_RuleActionsDecode(7, &r->Actions, &a, &cont), -EINVAL);
}

TEST_F(RuleConfigTest, VersionsCompareInSerialArithmetic)
{
    struct Case {
        int32_t Stored, Sent;
        int Want;
    } cases[] = {
        {static_cast<int32_t>(0x80000000U), 0x7FFFFFFF, -EINVAL},
        {static_cast<int32_t>(0x80000000U), static_cast<int32_t>(0x80000001U), 0},
        {5, 5, 0},
        {5, 0, 0},
        {5, 4, -EINVAL},
        {0x7FFFFFFF, static_cast<int32_t>(0x80000000U), 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<QN_CONF_RULE> r = NewRule(10);
        r->RuleVer = c.Stored;
        ASSERT_EQ(QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_INSERT, 0), 0);
        r->RuleVer = c.Sent;
        r->Actions.OutputArray[0].Id = 2;
        EXPECT_EQ(QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_UPDATE, 0), c.Want) << c.Stored << " <- " << c.Sent;
        QN_RULE_ENTRY *e = Find(10);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Actions->Output[0].Id, c.Want == 0 ? 2U : 1U) << "a refused update leaves the rule";
        ASSERT_EQ(QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_DELETE, 0), 0);
    }
}

TEST_F(RuleConfigTest, InsertUpdateDeleteOrder)
{
    for (uint32_t id : {10U, 11U, 12U})
        ASSERT_EQ(QN_RuleConfig(NewRule(id).get(), QN_CONF_RULE_OP_TYPE_INSERT, 0), 0);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(_QN_GetRuleTbl(0)->RuleNum.load(), 3U);

    // The same record again is an update: still one rule.
    EXPECT_EQ(QN_RuleConfig(NewRule(11).get(), QN_CONF_RULE_OP_TYPE_INSERT, 0), 0);
    EXPECT_EQ(_QN_GetRuleTbl(0)->RuleNum.load(), 3U);

    // An update that changes only the pre-id moves the rule and keeps its counters.
    Find(12)->Packets[0].store(5);
    EXPECT_EQ(QN_RuleConfig(NewRule(12, 1, 0, 0).get(), QN_CONF_RULE_OP_TYPE_UPDATE, 0), 0);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{12, 10, 11}));
    EXPECT_EQ(Find(12)->Packets[0].load(), 5U);

    // Order puts 10 behind 11; an unknown pre-id answers -57 and moves nothing.
    EXPECT_EQ(QN_RuleConfig(NewRule(10, 1, 0, 11).get(), QN_CONF_RULE_OP_TYPE_ORDER, 0), 0);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{12, 11, 10}));
    EXPECT_EQ(QN_RuleConfig(NewRule(10, 1, 0, 99).get(), QN_CONF_RULE_OP_TYPE_ORDER, 0), -EBADSLT);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{12, 11, 10}));

    // An insert whose pre-rule is missing is appended and answers -57.
    EXPECT_EQ(QN_RuleConfig(NewRule(13, 1, 0, 99).get(), QN_CONF_RULE_OP_TYPE_INSERT, 0), -EBADSLT);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{12, 11, 10, 13}));

    // Delete looks at zone, customer and id only; again answers -2.
    EXPECT_EQ(QN_RuleConfig(NewRule(11, 1, 77).get(), QN_CONF_RULE_OP_TYPE_DELETE, 0), 0);
    EXPECT_EQ(QN_RuleConfig(NewRule(11).get(), QN_CONF_RULE_OP_TYPE_DELETE, 0), -ENOENT);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{12, 10, 13}));
}

TEST_F(RuleConfigTest, RefusedRecordsLeaveNoTrace)
{
    struct Case {
        const char *Name;
        uint8_t Op, Table, Zone;
        void (*Spoil)(QN_CONF_RULE *);
        int Want;
    } cases[] = {
        {"table 6", 0, 6, 1, nullptr, -EINVAL},
        {"operation 6", 6, 0, 1, nullptr, -EINVAL},
        {"SNAT zone 3", 0, 1, 3, nullptr, -EINVAL},
        {"bad output type", 0, 0, 1, [](QN_CONF_RULE *R) { R->Actions.OutputArray[0].Type = 12; }, -EINVAL},
        {"unknown set", 0, 0, 1,
         [](QN_CONF_RULE *R) {
             R->Match.Flags = QN_CONF_RULE_MATCH_SRC_IPSET;
             strcpy(R->Match.Src.IpSetName, "nosuchset");
         },
         -ENOENT},
    };
    for (const Case &c : cases) {
        std::unique_ptr<QN_CONF_RULE> r = NewRule(20, c.Zone);
        if (c.Spoil != nullptr)
            c.Spoil(r.get());
        EXPECT_EQ(QN_RuleConfig(r.get(), c.Op, c.Table), c.Want) << c.Name;
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            EXPECT_EQ(_QN_GetRuleTbl(k)->RuleNum.load(), 0U) << c.Name;
    }
    // The recycled node is still usable.
    EXPECT_EQ(QN_RuleConfig(NewRule(20, 2).get(), 0, 1), 0);
    EXPECT_EQ(_QN_GetRuleTbl(1)->RuleNum.load(), 1U);
}

TEST_F(RuleConfigTest, FlagsLayersAndTransparentConnections)
{
    struct Case {
        uint8_t Zone;
        uint16_t Flags;
        uint32_t Want;
    } cases[] = {
        {8, 0, QN_RULE_ENTRY_F_L2},
        {9, 0, QN_RULE_ENTRY_F_L3},
        {7, 0, QN_RULE_ENTRY_F_L3},
        {3, 0, QN_RULE_ENTRY_F_L2 | QN_RULE_ENTRY_F_L3},
        {8, QN_CONF_RULE_L3, QN_RULE_ENTRY_F_L3},
    };
    uint32_t id = 30;
    for (const Case &c : cases) {
        std::unique_ptr<QN_CONF_RULE> r = NewRule(id, c.Zone);
        r->Flags = c.Flags | QN_CONF_RULE_DUAL;
        ASSERT_EQ(QN_RuleConfig(r.get(), 0, 0), 0);
        QN_RULE_ENTRY *e = Find(id, c.Zone);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Flags & (QN_RULE_ENTRY_F_L2 | QN_RULE_ENTRY_F_L3), c.Want) << int(c.Zone);
        EXPECT_NE(e->Flags & QN_RULE_ENTRY_F_DUAL, 0U);
        id++;
    }
    QN_RuleTblSetInited(true);
    std::unique_ptr<QN_CONF_RULE> t = NewRule(50);
    t->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_TRANSCONN;
    ASSERT_EQ(QN_RuleConfig(t.get(), 0, 0), 0);
    EXPECT_EQ(QN_IsTransConnRuleExist(), 1);
    t->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    ASSERT_EQ(QN_RuleConfig(t.get(), 1, 0), 0);
    EXPECT_EQ(QN_IsTransConnRuleExist(), 0) << "updated to another output";
    t->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_TRANSCONN;
    ASSERT_EQ(QN_RuleConfig(t.get(), 1, 0), 0);
    EXPECT_EQ(QN_IsTransConnRuleExist(), 1);
    ASSERT_EQ(QN_RuleConfig(t.get(), 2, 0), 0);
    EXPECT_EQ(QN_IsTransConnRuleExist(), 0) << "deleted";
    QN_RuleTblSetInited(false);
}

// The engines are told whenever the last transparent-connection rule may have gone: a delete, a
// table flush, the end of a full configuration that drops it. Each path leaves the hook's last
// look at the rules saying none is left.
std::atomic<int> s_HookRuns{0}, s_HookSawRule{-1};
int RecordHook(void)
{
    s_HookRuns++;
    s_HookSawRule = QN_IsTransConnRuleExist();
    return 0;
}

TEST_F(RuleConfigTest, TheLastTransparentConnectionRuleGoingReachesTheEnginesOnEveryPath)
{
    struct Path {
        const char *What;
        std::function<void(QN_CONF_RULE *)> Remove;
    } paths[] = {
        {"a delete record", [](QN_CONF_RULE *R) { ASSERT_EQ(QN_RuleConfig(R, QN_CONF_RULE_OP_TYPE_DELETE, 0), 0); }},
        {"a table flush", [](QN_CONF_RULE *) { ASSERT_EQ(QN_RuleTableFlush(0), 0); }},
        {"a full configuration without it",
         [](QN_CONF_RULE *) {
             ASSERT_EQ(QN_RuleFullConfigStart(), 0);
             QN_RuleFullConfigEnd();
         }},
    };
    QN_RuleTblSetInited(true);
    QN_RuleFullConfigTableInit();
    const QN_RULE_TRANSCONN_HOOK prev = QN_RuleTransConnHookSet(RecordHook);
    for (const Path &p : paths) {
        SCOPED_TRACE(p.What);
        std::unique_ptr<QN_CONF_RULE> t = NewRule(70);
        t->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_TRANSCONN;
        ASSERT_EQ(QN_RuleConfig(t.get(), QN_CONF_RULE_OP_TYPE_INSERT, 0), 0);
        EXPECT_EQ(s_HookSawRule.load(), 1);
        const int runs = s_HookRuns.load();
        p.Remove(t.get());
        EXPECT_EQ(QN_IsTransConnRuleExist(), 0);
        EXPECT_GT(s_HookRuns.load(), runs);
        EXPECT_EQ(s_HookSawRule.load(), 0);
    }
    QN_RuleTransConnHookSet(prev);
    QN_RuleFullConfigTableExit();
    QN_RuleTblSetInited(false);
}

// A refresh of the engines' switch that fails leaves the configuration's result as it is and
// says so once, at error level.
TEST_F(RuleConfigTest, AFailedEngineSwitchRefreshIsLoggedAndChangesNoResult)
{
    qntest::LogCapture log{QN_LOG_MOD_DATAPATH};
    const QN_RULE_TRANSCONN_HOOK prev = QN_RuleTransConnHookSet([]() { return -EIO; });
    std::unique_ptr<QN_CONF_RULE> r = NewRule(71);
    EXPECT_EQ(QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_INSERT, 0), 0);
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_ERROR, "Refresh lttv1 switch failed.\n"), 1);
    QN_RuleTransConnHookSet([]() { return 0; });
    EXPECT_EQ(QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_DELETE, 0), 0);
    EXPECT_EQ(log.Count("Refresh lttv1 switch failed."), 1);
    QN_RuleTransConnHookSet(prev);
}

TEST_F(RuleConfigTest, RevalidationVersionMovesAsRecordsAsk)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(60);
    int32_t v = QN_GetRevalidateVersion();
    ASSERT_EQ(QN_RuleConfig(r.get(), 0, 0), 0);
    EXPECT_EQ(QN_GetRevalidateVersion(), v) << "insert without RevalFlag";
    r->Flags = QN_CONF_RULE_REVAL;
    ASSERT_EQ(QN_RuleConfig(r.get(), 1, 0), 0);
    EXPECT_NE(QN_GetRevalidateVersion(), v);
    v = QN_GetRevalidateVersion();
    r->Flags = 0;
    ASSERT_EQ(QN_RuleConfig(r.get(), 2, 0), 0);
    EXPECT_NE(QN_GetRevalidateVersion(), v) << "a delete always bumps";
}

} // namespace

// The rule engine's allocations come from its own memory module "memmod_rule": zeroed blocks it
// accounts for, the classifiers the match decoder builds among them, each returned on release.
TEST_F(RuleConfigTest, RuleAllocationsAreAccountedInTheRuleMemoryModule)
{
    const int mod = QN_GetRuleMemModId();
    ASSERT_GE(mod, 0);
    EXPECT_EQ(mod, QN_MemModRegister("memmod_rule", sizeof("memmod_rule") - 1)) << "one module by its name";
    auto blocks = [mod] {
        QN_USEAGE_INFO u;
        QN_MemGetUsage(mod, &u);
        return u.MemCounter;
    };
    const uint32_t before = blocks();
    auto *p = static_cast<uint8_t *>(QN_RuleMemZeroAlloc(100, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::count(p, p + 100, 0), 100);
    EXPECT_EQ(blocks(), before + 1);
    QN_RuleMemFree(p);
    QN_RuleMemFree(nullptr);
    EXPECT_EQ(blocks(), before);

    std::unique_ptr<QN_CONF_RULE> r = NewRule(1);
    r->Match.SrcIpNum = 1;
    r->Match.Src.Ip[0].Ip = HostIp("10.1.2.3");
    r->Match.Src.Ip[0].Mask = 8;
    {
        ClsPtr cls;
        ASSERT_EQ(QN_RuleMatchDecode(&r->Match, &cls.P), 0);
        EXPECT_EQ(blocks(), before + 1) << "the classifier is the rule module's";
    }
    EXPECT_EQ(blocks(), before);
}
