// Rule tables: placement by VPN id and pre-id, find, reorder, remove, the 16-bit index space with
// recycling after a grace period, and the table enumerator while rules move under it.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "qnconn/base/qn_err.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"

namespace {

constexpr uint32_t kCust = 3;

struct Rule {
    uint32_t Vpn;
    uint32_t Id;
};

class RuleTblTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuEnsureThreadRegistered();
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            ASSERT_EQ(_QN_RuleTableInit(k), 0);
    }
    void TearDown() override
    {
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            _QN_RuleTableExit(k);
    }

    static int Add(uint32_t Vpn, uint32_t Id, uint32_t PreId, uint8_t Zone = 1, uint32_t Kind = 0)
    {
        QN_RULE_NODE *node = nullptr;
        QN_RULE_ENTRY *e = nullptr;
        int rc = QN_RuleAssign(Kind, &node, &e);
        if (rc != 0)
            return rc;
        e->CustomerId = kCust;
        e->PolicyId = Id;
        e->VpnId = Vpn;
        rc = QN_RuleInsert(Kind, Zone, Vpn, kCust, PreId, node, e);
        if (rc < 0) {
            e->CustomerId = e->PolicyId = 0;
            QN_RuleNodeRelease(node);
        }
        return rc;
    }

    // Rule ids of a zone in list order.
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

    // Zone 1 of the Policy table holds VPN 5 (ids 10, 11) and VPN 9 (id 12).
    static void Base(void)
    {
        ASSERT_EQ(Add(5, 10, QN_RULE_PREID_LAST), 0);
        ASSERT_EQ(Add(5, 11, QN_RULE_PREID_LAST), 0);
        ASSERT_EQ(Add(9, 12, QN_RULE_PREID_LAST), 0);
        ASSERT_EQ(Ids(), (std::vector<uint32_t>{10, 11, 12}));
    }
};

TEST_F(RuleTblTest, InsertPlacesByVpnThenPreId)
{
    struct Case {
        const char *Name;
        uint32_t Vpn, PreId;
        int Ret;
        std::vector<uint32_t> Order;
    } cases[] = {
        {"vpn 7 first of its group", 7, QN_RULE_PREID_FIRST, 0, {10, 11, 20, 12}},
        {"vpn 7 last of its group", 7, QN_RULE_PREID_LAST, 0, {10, 11, 20, 12}},
        {"vpn 5 last", 5, QN_RULE_PREID_LAST, 0, {10, 11, 20, 12}},
        {"vpn 5 first", 5, QN_RULE_PREID_FIRST, 0, {20, 10, 11, 12}},
        {"behind a rule of its group", 5, 10, 0, {10, 20, 11, 12}},
        {"behind the last rule of a lower group", 9, 11, 0, {10, 11, 20, 12}},
        {"pre-rule in a higher group", 5, 12, 1, {10, 11, 20, 12}},
        {"unknown pre-rule", 5, 77, 1, {10, 11, 20, 12}},
        {"lowest vpn with unknown pre-rule", 3, 7, 1, {20, 10, 11, 12}},
        {"any vpn sorts last", QN_RULE_VPN_ANY, QN_RULE_PREID_FIRST, 0, {10, 11, 12, 20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        Base();
        EXPECT_EQ(Add(c.Vpn, 20, c.PreId), c.Ret);
        EXPECT_EQ(Ids(), c.Order);
        EXPECT_EQ(_QN_GetRuleTbl(0)->RuleNum.load(), 4U);
    }
}

TEST_F(RuleTblTest, InsertIntoEmptyZoneAndBadZone)
{
    EXPECT_EQ(Add(5, 20, 7), 1);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{20}));
    // SNAT has zones 0 to 2; the refused rule leaves no trace in any zone.
    EXPECT_EQ(Add(5, 21, QN_RULE_PREID_LAST, 3, QN_CONF_RULE_TBL_TYPE_SNAT), -EINVAL);
    for (uint8_t z = 0; z <= 2; z++)
        EXPECT_TRUE(Ids(z, QN_CONF_RULE_TBL_TYPE_SNAT).empty());
    EXPECT_EQ(_QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_SNAT)->RuleNum.load(), 0U);
    EXPECT_EQ(Add(5, 22, QN_RULE_PREID_LAST, 11), -EINVAL);
}

TEST_F(RuleTblTest, FindTellsWhetherTheRuleStandsInPlace)
{
    Base();
    struct Case {
        uint32_t Vpn, Id, PreId;
        int Ret;
    } cases[] = {
        {5, 10, QN_RULE_PREID_FIRST, 2}, {5, 11, 10, 2}, {5, 11, QN_RULE_PREID_LAST, 2},
        {9, 12, QN_RULE_PREID_FIRST, 2}, {5, 10, 11, 1}, {9, 12, 10, 1},
        {5, 10, QN_RULE_PREID_LAST, 1},  {5, 99, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.Id) + " pre " + std::to_string(c.PreId));
        QN_RcuReadGuard g;
        QN_RULE_ENTRY *e = nullptr;
        EXPECT_EQ(QN_RuleFind(0, 1, c.Vpn, kCust, c.Id, c.PreId, &e), c.Ret);
        if (c.Ret > 0) {
            ASSERT_TRUE(e != nullptr && e->PolicyId == c.Id);
        }
    }
    QN_RULE_ENTRY *e = nullptr;
    EXPECT_EQ(QN_RuleFind(0, 11, 5, kCust, 10, 0, &e), -EINVAL);
}

TEST_F(RuleTblTest, OrderMovesOrRefuses)
{
    struct Case {
        const char *Name;
        uint32_t Vpn, Id, PreId;
        int Ret;
        std::vector<uint32_t> Order;
    } cases[] = {
        {"behind another rule", 5, 10, 11, 0, {11, 10, 12}},
        {"to the front", 5, 11, QN_RULE_PREID_FIRST, 0, {11, 10, 12}},
        {"already in place", 5, 11, 10, 0, {10, 11, 12}},
        {"own id as pre-id", 5, 10, 10, 0, {10, 11, 12}},
        {"last of the zone already", 9, 12, QN_RULE_PREID_LAST, 0, {10, 11, 12}},
        {"missing pre-rule", 5, 10, 99, -EBADSLT, {10, 11, 12}},
        {"pre-rule in a higher group", 5, 10, 12, -EBADSLT, {10, 11, 12}},
        {"missing rule", 5, 99, QN_RULE_PREID_LAST, -EINVAL, {10, 11, 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        Base();
        EXPECT_EQ(QN_RuleOrder(0, 1, c.Vpn, kCust, c.Id, c.PreId), c.Ret);
        EXPECT_EQ(Ids(), c.Order);
    }
    EXPECT_EQ(QN_RuleOrder(0, 2, 5, kCust, 10, 0), -EINVAL); // empty zone
    EXPECT_EQ(QN_RuleOrder(0, 11, 5, kCust, 10, 0), -EINVAL);
}

TEST_F(RuleTblTest, RemoveIgnoresVpnAndAnswersMissingRules)
{
    Base();
    EXPECT_EQ(QN_RuleRemove(0, 1, kCust, 11), 0);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{10, 12}));
    EXPECT_EQ(QN_RuleRemove(0, 1, kCust, 11), -ENOENT);
    EXPECT_EQ(QN_RuleRemove(0, 1, kCust + 1, 10), -ENOENT);
    EXPECT_EQ(QN_RuleRemove(0, 11, kCust, 10), -EINVAL);
    EXPECT_EQ(_QN_GetRuleTbl(0)->RuleNum.load(), 2U);
}

TEST_F(RuleTblTest, IndexSpaceHoldsEveryRuleAndRecyclesSlots)
{
    // One rule in place, then every other index of the table handed out.
    ASSERT_EQ(Add(5, 10, QN_RULE_PREID_LAST), 0);
    std::vector<QN_RULE_NODE *> held;
    QN_RULE_NODE *node = nullptr;
    QN_RULE_ENTRY *e = nullptr;
    while (QN_RuleAssign(0, &node, &e) == 0)
        held.push_back(node);
    EXPECT_EQ(held.size(), 65535U);
    EXPECT_EQ(_QN_GetRuleTbl(0)->AllocNum.load(), 65536U);
    EXPECT_EQ(QN_RuleAssign(0, &node, &e), -ENOMEM);
    QN_RULE_ENTRY *removed = nullptr;
    {
        QN_RcuReadGuard g;
        ASSERT_EQ(QN_RuleFind(0, 1, 5, kCust, 10, QN_RULE_PREID_FIRST, &removed), 2);
    }
    removed->Packets[0].store(9);
    ASSERT_EQ(QN_RuleRemove(0, 1, kCust, 10), 0);
    QN_RcuBarrier();
    // The slot comes back reset, and a rule can be placed with it.
    ASSERT_EQ(QN_RuleAssign(0, &node, &e), 0);
    EXPECT_EQ(e, removed);
    EXPECT_EQ(e->CustomerId, 0U);
    EXPECT_EQ(e->PolicyId, 0U);
    EXPECT_EQ(e->Packets[0].load(), 0U);
    e->CustomerId = kCust;
    e->PolicyId = 30;
    e->VpnId = 5;
    EXPECT_EQ(QN_RuleInsert(0, 1, 5, kCust, QN_RULE_PREID_LAST, node, e), 0);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{30}));
    for (QN_RULE_NODE *n : held)
        QN_RuleNodeRelease(n);
}

// Walks the Policy table: (zone, id) of each rule the enumerator returns; Between runs after
// each step with the ids returned so far.
std::vector<std::pair<uint8_t, uint32_t>> Walk(const std::function<void(size_t)> &Between)
{
    std::vector<std::pair<uint8_t, uint32_t>> out;
    QN_RuleTableAccessLock(0);
    QN_RULE_ENUM *en = QN_RuleEnumAlloc(0);
    EXPECT_NE(en, nullptr);
    EXPECT_EQ(QN_RuleEnumAlloc(0), nullptr); // one enumerator per table
    while (en != nullptr && QN_RuleEnumNext(en, 0) == 1) {
        out.emplace_back(QN_RuleEnumZoneIndex(en), QN_RuleEnumCurrent(en)->PolicyId);
        Between(out.size());
    }
    EXPECT_EQ(QN_RuleEnumCnt(en), out.size());
    QN_RuleEnumFree(en, 0);
    QN_RuleTableAccessUnlock(0);
    return out;
}

TEST_F(RuleTblTest, EnumeratorFollowsRulesThatMoveUnderIt)
{
    using Seen = std::vector<std::pair<uint8_t, uint32_t>>;
    struct Case {
        const char *Name;
        size_t After; // rules returned before the change
        std::function<void()> Change;
        Seen Want;
    } cases[] = {
        {"no change", 0, [] {}, {{1, 10}, {1, 11}, {1, 12}, {4, 40}}},
        {"current rule removed", 1, [] { QN_RuleRemove(0, 1, kCust, 10); }, {{1, 10}, {1, 11}, {1, 12}, {4, 40}}},
        {"last rule of a zone removed",
         3,
         [] { QN_RuleRemove(0, 1, kCust, 12); },
         {{1, 10}, {1, 11}, {1, 12}, {4, 40}}},
        {"next rule removed", 1, [] { QN_RuleRemove(0, 1, kCust, 11); }, {{1, 10}, {1, 12}, {4, 40}}},
        {"returned rule moved behind",
         2,
         [] { QN_RuleOrder(0, 1, 9, kCust, 10, QN_RULE_PREID_LAST); },
         {{1, 10}, {1, 11}, {1, 12}, {4, 40}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        Base();
        ASSERT_EQ(Add(2, 40, QN_RULE_PREID_LAST, 4), 0);
        Seen got = Walk([&](size_t n) {
            if (n == c.After)
                c.Change();
        });
        EXPECT_EQ(got, c.Want);
    }
    // Freed, the enumerator can be taken again.
    EXPECT_EQ(Walk([](size_t) {}).size(), 4U);
}

TEST_F(RuleTblTest, FlushEmptiesOneTableOnly)
{
    Base();
    for (uint32_t id : {50U, 51U})
        ASSERT_EQ(Add(5, id, QN_RULE_PREID_LAST, 0, QN_CONF_RULE_TBL_TYPE_DNSPROXY), 0);
    EXPECT_EQ(QN_RuleTableFlush(QN_CONF_RULE_TBL_TYPE_DNSPROXY), 0);
    EXPECT_TRUE(Ids(0, QN_CONF_RULE_TBL_TYPE_DNSPROXY).empty());
    EXPECT_EQ(_QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_DNSPROXY)->RuleNum.load(), 0U);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{10, 11, 12}));
    // The flushed rules' slots are handed out again before the index space grows.
    QN_RcuBarrier();
    ASSERT_EQ(Add(5, 52, QN_RULE_PREID_LAST, 0, QN_CONF_RULE_TBL_TYPE_DNSPROXY), 0);
    EXPECT_EQ(_QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_DNSPROXY)->AllocNum.load(), 2U);
}

TEST_F(RuleTblTest, StatRecordsComeFromTheCurrentRule)
{
    Base();
    ASSERT_EQ(Add(QN_RULE_VPN_ANY, QN_CONF_RULE_LOCAL_ID | 7, QN_RULE_PREID_LAST, 4), 0);
    QN_RULE_ENTRY *e = nullptr;
    {
        QN_RcuReadGuard g;
        ASSERT_EQ(QN_RuleFind(0, 4, QN_RULE_VPN_ANY, kCust, QN_CONF_RULE_LOCAL_ID | 7, QN_RULE_PREID_LAST, &e), 2);
    }
    e->Flags |= QN_RULE_ENTRY_F_EXCLUSIVE | QN_RULE_ENTRY_F_DUAL;
    e->ActiveFlows.store(2);
    e->Packets[0].store(10);
    e->Packets[1].store(8);
    e->Bytes[0].store(1200);
    e->Bytes[1].store(900);
    e->PacketsSend.store(6);
    e->BytesSend.store(600);
    QN_RULE_ENUM *en = QN_RuleEnumAlloc(0);
    ASSERT_NE(en, nullptr);
    std::vector<QN_CONF_RULE_STATS> got;
    while (QN_RuleEnumNext(en, 0) == 1) {
        QN_CONF_RULE_STATS st;
        memset(&st, 0, sizeof(st));
        st.Flags = 0x80; // bits other than the two marks stay as the caller left them
        if (QN_RuleDumpStatInfo(QN_RuleEnumCurrent(en), en, &st) == 0)
            got.push_back(st);
    }
    ASSERT_EQ(got.size(), 4U);
    const QN_CONF_RULE_STATS &s = got[3];
    EXPECT_EQ(s.ZoneId, 4U);
    EXPECT_EQ(s.VpnId, QN_RULE_VPN_ANY);
    EXPECT_EQ(s.CustomerId, kCust);
    EXPECT_EQ(s.RuleId, QN_CONF_RULE_LOCAL_ID | 7);
    EXPECT_EQ(s.ActiveFlows, 2U);
    EXPECT_EQ(s.Flags, 0x80 | QN_CONF_RULE_STATS_EXCLU);
    EXPECT_EQ(s.TxPackets, 10U);
    EXPECT_EQ(s.RxPackets, 8U);
    EXPECT_EQ(s.TxBytes, 1200U);
    EXPECT_EQ(s.RxBytes, 900U);
    EXPECT_EQ(s.TxPacketsRealSend, 6U);
    EXPECT_EQ(s.TxBytesRealSend, 600U);
    EXPECT_EQ(got[0].RuleId, 10U);
    EXPECT_EQ(got[0].Flags, 0x80);
    // A rule removed under the enumerator, and an empty entry, give no record.
    QN_RuleEnumReset(en, 0);
    ASSERT_EQ(QN_RuleEnumNext(en, 0), 1);
    QN_RULE_ENTRY *first = QN_RuleEnumCurrent(en);
    ASSERT_EQ(QN_RuleRemove(0, 1, kCust, 10), 0);
    QN_CONF_RULE_STATS st;
    memset(&st, 0xAB, sizeof(st));
    EXPECT_EQ(QN_RuleDumpStatInfo(first, en, &st), QN_ERR_MATCH_RULE_NOT_EXIST);
    EXPECT_EQ(st.RuleId, 0xABABABABU);
    QN_RuleEnumFree(en, 0);
    QN_RcuBarrier();
    QN_RULE_NODE *node = nullptr;
    ASSERT_EQ(QN_RuleAssign(0, &node, &e), 0);
    en = QN_RuleEnumAlloc(0);
    EXPECT_EQ(QN_RuleDumpStatInfo(e, en, &st), QN_ERR_MATCH_RULE_NOT_EXIST);
    QN_RuleEnumFree(en, 0);
    QN_RuleNodeRelease(node);
}

TEST(RuleTblAccessors, SetQueryResultPolicyLookup)
{
    // A count byte followed by that many ids, as a set query leaves them.
    alignas(QN_IPSET_QUERY_RESULT_POLICY) uint8_t buf[sizeof(QN_IPSET_QUERY_RESULT_POLICY) + 3 * sizeof(uint32_t)] = {};
    auto *pol = reinterpret_cast<QN_IPSET_QUERY_RESULT_POLICY *>(buf);
    pol->PolicyIdNum = 2;
    pol->PolicyId[0] = 0x80000014U;
    pol->PolicyId[1] = 7;
    pol->PolicyId[2] = 9; // beyond the count
    QN_IPSET_QUERY_RESULT withIds = {}, noIds = {};
    withIds.Policy = pol;
    struct Case {
        const QN_IPSET_QUERY_RESULT *Result;
        uint32_t Id;
        int Want;
    } cases[] = {{&withIds, 0x80000014U, 1}, {&withIds, 7, 1}, {&withIds, 9, 0},
                 {&withIds, 0, 0},           {&noIds, 7, 0},   {nullptr, 7, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Id);
        EXPECT_EQ(QN_IPSetQueryResultPolicyLookup(c.Result, c.Id), c.Want);
    }
    EXPECT_FALSE(QN_RuleGetPolicyStatsRealSendCountEnable());
    QN_RuleSetPolicyStatsRealSendCountEnable(true);
    EXPECT_TRUE(QN_RuleGetPolicyStatsRealSendCountEnable());
    QN_RuleSetPolicyStatsRealSendCountEnable(false);
}

TEST_F(RuleTblTest, KindAccessorsFallBackToPolicy)
{
    struct Case {
        uint32_t Kind;
        uint8_t ZoneMax;
        uint32_t Same;
    } cases[] = {{0, 10, 0}, {1, 2, 1}, {2, 2, 2}, {3, 0, 3}, {5, 0, 5}, {6, 0, 0}, {0x105, 0, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Kind);
        EXPECT_EQ(_QN_GetRuleTblZoneMax(c.Kind), c.ZoneMax);
        EXPECT_EQ(_QN_GetRuleTbl(c.Kind), _QN_GetRuleTbl(c.Same));
    }
    EXPECT_EQ(_QN_RuleTableInit(0), -EEXIST);
}

} // namespace
