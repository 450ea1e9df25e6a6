// IMC module 4 over the real rule tables: the operation word's checks, the payload bound, the
// statistics reply of a whole table, the flush of one table, and the full-configuration notes.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_imc.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

// The test program links with --wrap for the table unlock (tests/qnconn/CMakeLists.txt): a test
// may run a step of its own at the moment a given thread lets the table go, as a thread waiting
// for the lock would get it there.
extern "C" void __real__Z24QN_RuleTableAccessUnlockj(uint32_t Kind);

namespace {

std::atomic<std::thread::id> s_UnlockThread{};
std::function<void()> s_AtUnlock;

} // namespace

extern "C" void __wrap__Z24QN_RuleTableAccessUnlockj(uint32_t Kind)
{
    __real__Z24QN_RuleTableAccessUnlockj(Kind);
    if (s_UnlockThread.load() == std::this_thread::get_id()) {
        s_UnlockThread = std::thread::id();
        s_AtUnlock();
    }
}

namespace {

struct Reply {
    int32_t Ret;
    std::vector<uint8_t> Data;
};

Reply Imc(uint16_t Op, const void *Payload, size_t Len)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_RULE, Op);
    if (Len > 0) {
        EXPECT_EQ(QN_ImcSafeSetRequestPayload(m, Payload, Len), 0);
    }
    _QN_RuleImcConfFunc(m);
    Reply r;
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    r.Ret = h->RetCode;
    EXPECT_EQ(m->Pos, QN_IMC_HDR_LEN + h->PayloadBytes) << "op " << Op;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(QN_ImcReplyPayload(m));
    r.Data.assign(p, p + h->PayloadBytes);
    QN_FlexMsgFree(m);
    return r;
}

std::unique_ptr<QN_CONF_RULE> NewRule(uint32_t Id, uint8_t Zone = 1, uint32_t PreId = 1)
{
    std::unique_ptr<QN_CONF_RULE> r(new QN_CONF_RULE());
    r->Zone = Zone;
    r->Id = Id;
    r->PreId = PreId;
    r->CustomerId = 7;
    r->Actions.OutputNum = 1;
    r->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    r->Actions.OutputArray[0].Id = 1;
    return r;
}

int32_t Send(uint8_t Table, uint8_t Action, const QN_CONF_RULE &R)
{
    return Imc(QN_IMC_OP_TYPE_RULE(Table, Action), &R, sizeof(R)).Ret;
}

// The rule ids of a statistics reply, after checking its head.
std::vector<uint32_t> StatIds(const Reply &R, uint8_t Last = 1)
{
    std::vector<uint32_t> ids;
    EXPECT_EQ(R.Ret, 0);
    EXPECT_GE(R.Data.size(), sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD));
    QN_CONF_MULTI_ENTRY_MSG_HEAD h;
    memcpy(&h, R.Data.data(), sizeof(h));
    EXPECT_EQ(h.IsLastEntry, Last);
    EXPECT_EQ(h.TotalCount, h.Count);
    EXPECT_EQ(h.DataLen, h.Count * sizeof(QN_CONF_RULE_STATS));
    EXPECT_EQ(R.Data.size(), sizeof(h) + h.DataLen);
    for (uint32_t i = 0; i < h.Count; i++) {
        QN_CONF_RULE_STATS s;
        memcpy(&s, R.Data.data() + sizeof(h) + i * sizeof(s), sizeof(s));
        ids.push_back(s.RuleId);
    }
    return ids;
}

class RuleImcTest : public ::testing::Test {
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
        QN_RuleFullConfigStop();
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            _QN_RuleTableExit(k);
        QN_IPSetExit();
    }
};

TEST_F(RuleImcTest, OperationWordAndPayloadChecks)
{
    std::unique_ptr<QN_CONF_RULE> r = NewRule(5);
    struct Case {
        const char *Name;
        uint16_t Op;
        size_t Len;
        int32_t Want;
    } cases[] = {
        {"table 6", 0x0600, sizeof(QN_CONF_RULE), -EINVAL},
        {"action 6", 0x0006, sizeof(QN_CONF_RULE), -EINVAL},
        {"a 17543-byte payload", 0x0000, sizeof(QN_CONF_RULE) - 1, -EINVAL},
        {"no payload", 0x0000, 0, -EINVAL},
        {"a whole record", 0x0000, sizeof(QN_CONF_RULE), 0},
        {"delete", 0x0002, sizeof(QN_CONF_RULE), 0},
        {"delete again", 0x0002, sizeof(QN_CONF_RULE), -ENOENT},
    };
    std::vector<uint8_t> big(sizeof(QN_CONF_RULE) + 8, 0);
    memcpy(big.data(), r.get(), sizeof(QN_CONF_RULE));
    for (const Case &c : cases) {
        Reply rep = Imc(c.Op, big.data(), c.Len);
        EXPECT_EQ(rep.Ret, c.Want) << c.Name;
        EXPECT_TRUE(rep.Data.empty()) << c.Name << ": a bare reply header";
    }
}

TEST_F(RuleImcTest, StatisticsOfAWholeTable)
{
    EXPECT_EQ(StatIds(Imc(QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, nullptr, 0)), std::vector<uint32_t>{});
    for (uint32_t id = 1; id <= 60; id++)
        ASSERT_EQ(Send(0, 0, *NewRule(id, static_cast<uint8_t>(id % 3))), 0);
    ASSERT_EQ(Send(0, 0, *NewRule(0x80000005U, 0)), 0);
    Reply all = Imc(QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, nullptr, 0);
    std::vector<uint32_t> ids = StatIds(all);
    EXPECT_EQ(ids.size(), 61U) << "one reply of 36 + 72 x N bytes, grown past its first 4096";
    EXPECT_EQ(all.Data.size() + QN_IMC_HDR_LEN, 36U + 72U * 61U);
    EXPECT_EQ(ids[0], 3U) << "zone 0 first";
    EXPECT_EQ(ids[20], 0x80000005U) << "zone 0's 20 rules, then the local one with its id bit";

    // While another walk holds the table's enumerator: an empty answer, not the last.
    QN_RULE_ENUM *held = QN_RuleEnumAlloc(0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(StatIds(Imc(QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, nullptr, 0), 0), std::vector<uint32_t>{});
    QN_RuleEnumFree(held, 0);
}

TEST_F(RuleImcTest, FlushTouchesOneTable)
{
    ASSERT_EQ(Send(0, 0, *NewRule(1)), 0);
    ASSERT_EQ(Send(4, 0, *NewRule(2, 0)), 0);
    ASSERT_EQ(Send(1, 0, *NewRule(3)), 0);
    Reply r = Imc(QN_IMC_OP_TYPE_RULE_DNSPROXY_FLUSH, nullptr, 0);
    EXPECT_EQ(r.Ret, 0);
    EXPECT_TRUE(r.Data.empty());
    EXPECT_EQ(_QN_GetRuleTbl(4)->RuleNum.load(), 0U);
    EXPECT_EQ(_QN_GetRuleTbl(0)->RuleNum.load(), 1U);
    EXPECT_EQ(_QN_GetRuleTbl(1)->RuleNum.load(), 1U);
}

TEST_F(RuleImcTest, FullConfigurationRemovesWhatWasNotSentAgain)
{
    for (uint32_t id : {1U, 2U, 3U})
        ASSERT_EQ(Send(0, 0, *NewRule(id)), 0);
    ASSERT_EQ(Send(0, 0, *NewRule(0x80000009U)), 0);
    QN_RuleFullConfigStart();
    EXPECT_EQ(Send(0, 1, *NewRule(1)), 0) << "an update strikes the rule off";
    EXPECT_EQ(Send(0, 0, *NewRule(2, 1, 77)), -EBADSLT) << "an insert placed at the end still counts";
    EXPECT_EQ(Send(0, 3, *NewRule(3, 1, 0)), 0) << "an order does not";
    QN_RuleFullConfigEnd();
    EXPECT_EQ(StatIds(Imc(QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, nullptr, 0)),
              (std::vector<uint32_t>{1U, 2U, 0x80000009U}));
}

} // namespace

namespace {

std::vector<uint32_t> TableIds(uint8_t Table)
{
    return StatIds(Imc(QN_IMC_OP_TYPE_RULE(Table, QN_CONF_RULE_OP_TYPE_GET_STATS_ALL), nullptr, 0));
}

TEST_F(RuleImcTest, FullConfigurationOverEveryTable)
{
    constexpr uint8_t kInsert = QN_CONF_RULE_OP_TYPE_INSERT, kUpdate = QN_CONF_RULE_OP_TYPE_UPDATE;
    struct Rule {
        uint8_t Table, Zone;
        uint32_t Id;
    };
    const Rule before[] = {{0, 1, 1}, {0, 1, 2}, {0, 1, 8}, {0, 2, 8}, {0, 1, 0x80000009U},
                           {1, 0, 3}, {3, 0, 4}, {5, 0, 5}, {4, 0, 6}};
    for (const Rule &r : before)
        ASSERT_EQ(Send(r.Table, kInsert, *NewRule(r.Id, r.Zone)), 0) << r.Table << ":" << r.Id;

    ASSERT_EQ(QN_RuleFullConfigStart(), 0);
    struct Resend {
        const char *Name;
        uint8_t Table, Action, Zone;
        uint32_t Id;
        bool BadOutput; // the record is refused
        int32_t Ret;
    } resends[] = {
        {"an update strikes its rule", 0, kUpdate, 1, 1, false, 0},
        {"one of two namesakes in two zones keeps both", 0, kUpdate, 2, 8, false, 0},
        {"a SNAT-table rule", 1, kUpdate, 0, 3, false, 0},
        {"a refused insert strikes nothing", 3, kInsert, 0, 4, true, -EINVAL},
        {"a DNS-proxy rule sent again", 4, kUpdate, 0, 6, false, 0},
    };
    for (const Resend &r : resends) {
        std::unique_ptr<QN_CONF_RULE> rule = NewRule(r.Id, r.Zone);
        if (r.BadOutput)
            rule->Actions.OutputArray[0].Type = 200;
        EXPECT_EQ(Send(r.Table, r.Action, *rule), r.Ret) << r.Name;
    }
    QN_RuleFullConfigEnd();
    struct Left {
        uint8_t Table;
        std::vector<uint32_t> Ids;
    } left[] = {
        // zone 1 before zone 2
        {0, {1U, 8U, 0x80000009U, 8U}}, {1, {3U}}, {2, {}}, {3, {}}, {4, {6U}}, {5, {}},
    };
    for (const Left &l : left)
        EXPECT_EQ(TableIds(l.Table), l.Ids) << "table " << int(l.Table);

    // A stop forgets the records: an end after it removes nothing.
    ASSERT_EQ(QN_RuleFullConfigStart(), 0);
    QN_RuleFullConfigStop();
    QN_RuleFullConfigEnd();
    EXPECT_EQ(TableIds(0), (std::vector<uint32_t>{1U, 8U, 0x80000009U, 8U}));
}

// A statistics reply waiting for the table's access lock holds no enumerator meanwhile, so the
// full-configuration start that holds the lock records its table.
TEST_F(RuleImcTest, AStatisticsReplyWaitingForTheTableLeavesItsEnumeratorFree)
{
    ASSERT_EQ(Send(0, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(1)), 0);
    QN_RuleTableAccessLock(0);
    std::atomic<bool> done{false};
    std::thread reply([&done]() {
        QN_RcuEnsureThreadRegistered();
        TableIds(0);
        done = true;
    });
    // Give the reply the time to reach the lock; nothing here depends on how long it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QN_RULE_ENUM *e = QN_RuleEnumAlloc(0);
    EXPECT_NE(e, nullptr);
    if (e != nullptr)
        QN_RuleEnumFree(e, 0);
    EXPECT_FALSE(done.load());
    QN_RuleTableAccessUnlock(0);
    reply.join();
    EXPECT_TRUE(done.load());
}

} // namespace

namespace {

// A full-configuration start that gets the table the moment a statistics reply releases it
// finds the enumerator free, records the table, and its end removes the rules not sent again.
TEST_F(RuleImcTest, AFullConfigurationStartRightAfterAStatisticsReplyRecordsTheTable)
{
    for (uint32_t id : {1U, 2U, 3U, 4U})
        ASSERT_EQ(Send(0, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(id)), 0);
    s_AtUnlock = []() {
        std::thread start([]() {
            QN_RcuEnsureThreadRegistered();
            QN_RuleFullConfigStart();
        });
        start.join();
    };
    s_UnlockThread = std::this_thread::get_id();
    EXPECT_EQ(TableIds(0), (std::vector<uint32_t>{1U, 2U, 3U, 4U}));
    ASSERT_EQ(s_UnlockThread.load(), std::thread::id()) << "the start ran at the reply's unlock";
    EXPECT_EQ(Send(0, QN_CONF_RULE_OP_TYPE_UPDATE, *NewRule(2)), 0);
    QN_RuleFullConfigEnd();
    EXPECT_EQ(TableIds(0), (std::vector<uint32_t>{2U})) << "the rules not sent again are gone";
}

// A table of thousands of rules in several zones comes back whole, zone by zone, each zone in
// its order, every record naming its rule and zone.
TEST_F(RuleImcTest, StatisticsOfALargeTableInOrder)
{
    constexpr uint32_t kRules = 6000;
    std::vector<std::pair<uint32_t, uint32_t>> want; // zone, id
    for (uint32_t zone : {0U, 1U, 2U})
        for (uint32_t id = 1; id <= kRules; id++)
            if (id % 3 == zone)
                want.emplace_back(zone, id);
    for (uint32_t id = 1; id <= kRules; id++)
        ASSERT_EQ(Send(0, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(id, static_cast<uint8_t>(id % 3))), 0) << id;
    const Reply r = Imc(QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, nullptr, 0);
    ASSERT_EQ(StatIds(r).size(), kRules);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (uint32_t i = 0; i < kRules; i++) {
        QN_CONF_RULE_STATS st;
        memcpy(&st, r.Data.data() + sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD) + i * sizeof(st), sizeof(st));
        EXPECT_EQ(st.CustomerId, 7U);
        got.emplace_back(st.ZoneId, st.RuleId);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.Data.size() + QN_IMC_HDR_LEN, 36U + 72U * kRules);
}

} // namespace

namespace {

// A full-configuration start while a reader walks the table (a statistics reply or a listing
// holding the table's access mutex and its enumerator, or a walk holding the enumerator alone):
// the start neither waits for the walk nor leaves the table unrecorded, so the rule that is not
// sent again is gone at the end.
TEST_F(RuleImcTest, AFullConfigurationStartDuringAWalkRecordsTheTable)
{
    constexpr uint8_t kSnat = QN_CONF_RULE_TBL_TYPE_SNAT;
    constexpr uint32_t kRules = 12, kLeft = 9;
    struct Case {
        const char *Name;
        bool HoldsLock;
    } cases[] = {{"access mutex and enumerator", true}, {"enumerator alone", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        for (uint32_t id = 1; id <= kRules; id++)
            ASSERT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(id, static_cast<uint8_t>(id % 3), 0)), 0);
        if (c.HoldsLock)
            QN_RuleTableAccessLock(kSnat);
        QN_RULE_ENUM *walk = QN_RuleEnumAlloc(kSnat);
        ASSERT_NE(walk, nullptr);
        ASSERT_GT(QN_RuleEnumNext(walk, kSnat), 0);
        std::atomic<bool> started{false};
        std::thread start([&started]() {
            QN_RcuEnsureThreadRegistered();
            QN_RuleFullConfigStart();
            started = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!started.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(started.load()) << "the start waited for the walk";
        QN_RuleEnumFree(walk, kSnat);
        if (c.HoldsLock)
            QN_RuleTableAccessUnlock(kSnat);
        start.join();
        for (uint32_t id = 1; id <= kRules; id++) {
            if (id != kLeft) {
                EXPECT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(id, static_cast<uint8_t>(id % 3), 0)), 0);
            }
        }
        QN_RuleFullConfigEnd();
        const std::vector<uint32_t> ids = TableIds(kSnat);
        EXPECT_EQ(ids.size(), kRules - 1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), kLeft), 0) << "the rule not sent again is gone";
        ASSERT_EQ(QN_RuleTableFlush(kSnat), 0);
    }
}

} // namespace

namespace {

// Two requests for one rule at once (the IMC server serves three connections) leave one copy:
// a second copy would keep matching after the controller deletes the rule.
TEST_F(RuleImcTest, TwoInsertsOfOneRuleAtOnceLeaveOneCopy)
{
    constexpr uint8_t kSnat = QN_CONF_RULE_TBL_TYPE_SNAT;
    for (int round = 0; round < 300; round++) {
        std::atomic<int> ready{0};
        auto insert = [&ready]() {
            QN_RcuEnsureThreadRegistered();
            ready++;
            while (ready.load() < 2) {
            }
            EXPECT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(91, 0, 0)), 0);
        };
        std::thread a(insert), b(insert);
        a.join();
        b.join();
        ASSERT_EQ(TableIds(kSnat), (std::vector<uint32_t>{91})) << "round " << round;
        ASSERT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_DELETE, *NewRule(91, 0, 0)), 0);
        ASSERT_EQ(TableIds(kSnat), (std::vector<uint32_t>{}));
    }
}

// Full configurations while statistics replies walk the table and another client adds and
// removes a rule of the same zone: every transaction keeps exactly the rules sent again (each
// re-sent first in its zone, so that it moves) and removes the one that was not.
TEST_F(RuleImcTest, FullConfigurationsAgainstWalksKeepExactlyWhatWasSentAgain)
{
    constexpr uint8_t kSnat = QN_CONF_RULE_TBL_TYPE_SNAT;
    constexpr uint32_t kLeft = 91, kChurn = 500;
    const std::vector<uint32_t> resent = {11, 12, 13, 14, 15, 16};
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int w = 0; w < 2; w++)
        others.emplace_back([&stop]() {
            QN_RcuEnsureThreadRegistered();
            while (!stop.load())
                Imc(QN_IMC_OP_TYPE_RULE(kSnat, QN_CONF_RULE_OP_TYPE_GET_STATS_ALL), nullptr, 0);
        });
    others.emplace_back([&stop]() {
        QN_RcuEnsureThreadRegistered();
        while (!stop.load()) {
            Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(kChurn, 0, 0));
            Send(kSnat, QN_CONF_RULE_OP_TYPE_DELETE, *NewRule(kChurn, 0, 0));
        }
    });
    for (int round = 0; round < 600; round++) {
        ASSERT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(kLeft, 0, 0)), 0);
        for (uint32_t id : resent)
            ASSERT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(id, 0, 0)), 0);
        ASSERT_EQ(QN_RuleFullConfigStart(), 0);
        for (uint32_t id : resent)
            ASSERT_EQ(Send(kSnat, QN_CONF_RULE_OP_TYPE_INSERT, *NewRule(id, 0, 0)), 0);
        QN_RuleFullConfigEnd();
        std::vector<uint32_t> ids = TableIds(kSnat);
        ids.erase(std::remove(ids.begin(), ids.end(), kChurn), ids.end());
        std::sort(ids.begin(), ids.end());
        ASSERT_EQ(ids, resent) << "round " << round;
    }
    stop.store(true);
    for (std::thread &t : others)
        t.join();
}

} // namespace
