// Rule offload over real rule records: which rules need the offload check, and which LAN or WAN
// finds which zone-3 or zone-4 offload rule.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <memory>
#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_config.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

// A rule record from its match and actions texts, with an attack-zone extension when asked.
std::unique_ptr<QN_CONF_RULE> Record(uint8_t Zone, uint32_t Id, uint32_t PreId, const char *Match, const char *Actions,
                                     bool AtkZone)
{
    // Builds the configuration record as the rule engine would receive it, without inserting it;
    // WhichRulesNeedTheOffloadCheck uses it as it is, while Insert passes it on to QN_RuleConfig.
    std::unique_ptr<QN_CONF_RULE> r(new QN_CONF_RULE);
    // Everything not set below must read as zero: otherwise another slot of ExtensionArray could
    // look available, and the id string written further down would have no terminator.
    memset(r.get(), 0, sizeof(*r));
    r->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    r->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    r->Zone = Zone;
    // Entry looks rules up with QN_RULE_VPN_ANY and customer 5, so this VPN id and the customer id
    // below have to agree with it.
    r->VpnId = 0xFFFFFFFFU;
    r->CustomerId = 5;
    r->Id = Id;
    r->PreId = PreId;
    // The parsers take a writable char pointer, so they are given copies and not the string
    // literals of the tests.
    std::string m = Match, a = Actions;
    EXPECT_EQ(QN_RuleMatchParse(&m[0], &r->Match), 0) << Match;
    EXPECT_EQ(QN_RuleActionsParse(&a[0], &r->Actions), 0) << Actions;
    if (AtkZone) {
        QN_CONF_RULE_ACTION_EXT &e = r->Actions.ExtensionArray[QN_CONF_RULE_ACTION_EXT_TYPE_ATK_ZONE];
        e.Avail = 1;
        // One byte less than the array is copied; the last one stays zero from the memset and ends
        // the string.
        strncpy(e.IdStr, "zone-a", sizeof(e.IdStr) - 1);
    }
    return r;
}

// Timers, work queue and flex messages are started once for the suite, while statistics, IP sets
// and rules are rebuilt for each test, so no rule survives into the next one. Both teardowns undo
// their setup in reverse order.
class RuleOffloadTest : public ::testing::Test {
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
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
    }
    void TearDown() override
    {
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_DpHooksInstall();
    }
    static void Insert(uint8_t Zone, uint32_t Id, uint32_t PreId, const char *Match, const char *Actions, bool AtkZone)
    {
        // PreId names the rule that the new one is placed behind, and 0 names none. A failed
        // assertion here ends only this helper, and the calling test runs on.
        auto r = Record(Zone, Id, PreId, Match, Actions, AtkZone);
        ASSERT_EQ(QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_INSERT, QN_CONF_RULE_TBL_TYPE_POLICY), 0) << Id;
    }
    static QN_RULE_ENTRY *Entry(uint8_t Zone, uint32_t Id)
    {
        QN_RULE_ENTRY *e = nullptr;
        // The guard is released on return, so callers use the pointer outside it. That relies on
        // the rule staying in the table until TearDown.
        QN_RcuReadGuard g;
        return QN_RuleFind(QN_CONF_RULE_TBL_TYPE_POLICY, Zone, QN_RULE_VPN_ANY, 5, Id, 1, &e) > 0 ? e : nullptr;
    }
};

TEST_F(RuleOffloadTest, WhichRulesNeedTheOffloadCheck)
{
    // The first case is the plain rule that needs the check. Every later case changes one thing in
    // it, so a wrong answer points at that one condition.
    struct Case {
        const char *Name;
        const char *Match;
        const char *Actions;
        bool AtkZone;
        int Need;
    } cases[] = {
        {"in-port only, continue, attack zone", "(inport=1:5)", "(output=9)", true, 1},
        {"an ether-type match does not count", "(inport=1:5;ethtype=0x0800)", "(output=9)", true, 1},
        {"a protocol match does", "(inport=1:5;proto=6)", "(output=9)", true, 0},
        {"a destination port does", "(inport=1:5;dstport=80)", "(output=9)", true, 0},
        {"an out-port does", "(inport=1:5;outport=2)", "(output=9)", true, 0},
        {"no in-port", "()", "(output=9)", true, 0},
        {"no attack zone", "(inport=1:5)", "(output=9)", false, 0},
        {"an output other than continue", "(inport=1:5)", "(output=2:1)", true, 0},
        {"two outputs", "(inport=1:5)", "(output=9,2:1)", true, 0},
    };
    for (const Case &c : cases) {
        auto r = Record(3, 1, 0, c.Match, c.Actions, c.AtkZone);
        // Starts at a value that is neither answer, so a call that returns 0 without writing the
        // result fails the comparison.
        int need = -1;
        EXPECT_EQ(QN_RuleIsNeedOffloadCheck(r.get(), &need), 0) << c.Name;
        EXPECT_EQ(need, c.Need) << c.Name;
    }
}

TEST_F(RuleOffloadTest, LansAndWansFindTheirOffloadRule)
{
    // Zone 3: an offload rule for LAN 5. Zone 4: a rule that can stop packets, then an offload
    // rule for WAN 2 behind it; zone 3 also holds one for WAN 3 at its head.
    Insert(3, 501, 0, "(inport=1:5)", "(output=9)", true);
    Insert(3, 502, 501, "(inport=2:3)", "(output=9)", true);
    Insert(4, 601, 0, "(proto=6)", "(output=2:1)", false);
    // Its own match and actions would make it an offload rule for WAN 2, but it sits behind 601,
    // whose output is not continue. The WAN 2 case below therefore expects nothing.
    Insert(4, 602, 601, "(inport=2:2)", "(output=9)", true);
    QN_RULE_ENTRY *lanRule = Entry(3, 501);
    ASSERT_NE(lanRule, nullptr);
    EXPECT_NE(lanRule->Flags & QN_RULE_ENTRY_F_OFFLOAD, 0U);
    EXPECT_NE(lanRule->Flags & QN_RULE_ENTRY_F_UNAVAILABLE, 0U) << "no attack zone is ever resolved";

    // Interfaces are written type:id in the rules, 1 for LAN and 2 for WAN, so "1:5" is LAN 5 and
    // "2:3" is WAN 3. Rule is not read when Num is 0.
    struct Case {
        const char *Name;
        bool Lan;
        uint16_t Id;
        uint16_t Num;
        uint32_t Rule;
    } cases[] = {
        {"LAN 5", true, 5, 1, 501},
        {"LAN 6: none", true, 6, 0, 0},
        {"WAN 5 is not LAN 5", false, 5, 0, 0},
        {"WAN 3", false, 3, 1, 502},
        {"WAN 2: hidden behind a rule without continue", false, 2, 0, 0},
    };
    for (const Case &c : cases) {
        QN_RULE_OFFLOAD_INFO info;
        // Filled with a pattern so that a Num left unwritten reads as neither 0 nor 1.
        memset(&info, 0xA5, sizeof(info));
        const int rc =
            c.Lan ? QN_RuleOffloadRevalidateByLanId(c.Id, &info) : QN_RuleOffloadRevalidateByWanId(c.Id, &info);
        // Finding no rule is not an error: the call still returns 0 and reports it through Num.
        // Rule 501 is found even though it is marked unavailable.
        EXPECT_EQ(rc, 0) << c.Name;
        EXPECT_EQ(info.Num, c.Num) << c.Name;
        if (c.Num == 0)
            continue;
        EXPECT_EQ(info.Entry[0].Table, QN_CONF_RULE_TBL_TYPE_POLICY) << c.Name;
        EXPECT_EQ(info.Entry[0].RuleId, c.Rule) << c.Name;
        // The reported index must lead back to the very entry that a search by id finds. Zone 3 is
        // fixed here because both expected rules, 501 and 502, are in it.
        EXPECT_EQ(QN_GetRuleEntry(QN_CONF_RULE_TBL_TYPE_POLICY, info.Entry[0].Index), Entry(3, c.Rule)) << c.Name;
    }

    // The re-check of all offload rules keeps them unavailable, and the offload actions let
    // every packet go on.
    EXPECT_EQ(QN_RuleOffloadPolicyRevalidate(), 0);
    EXPECT_NE(lanRule->Flags & QN_RULE_ENTRY_F_UNAVAILABLE, 0U);
    QN_CONF_RULE_MATCH_KEY_IFPORT lan5 = {};
    lan5.Type = QN_CONF_DP_IF_TYPE_LAN;
    lan5.Id = 5;
    EXPECT_EQ(QN_DoRuleOffloadActions(nullptr, &lan5), 1);
    EXPECT_EQ(QN_DoRuleOffloadActions(nullptr, nullptr), 1);
    {
        QN_RcuReadGuard g;
        EXPECT_EQ(QN_ClsMatchAtkInport(lanRule, &lan5), 1);
        // Only the id changes, from 5 to 6, so the second answer shows that the in-port's id is
        // compared and not just its type.
        lan5.Id = 6;
        EXPECT_EQ(QN_ClsMatchAtkInport(lanRule, &lan5), 0);
    }
}

} // namespace
