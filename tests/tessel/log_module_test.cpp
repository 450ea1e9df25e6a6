/*
 * Follows log statements from the QN_LOG macros through the gate QN_LogTest to a sink in
 * g_QNLogImpl. With the fixture's sink in place, a statement that passes the gate ends as text in
 * g_Captured, where the tests compare it. The gate depends on the module table: a module must be
 * registered, and the statement's level must reach the module's. Other tests work on that table
 * directly, with its names, levels and rate limits, and one lets QN_LogModuleInit direct the
 * statements to the process log instead.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tessel/common/qn_log.h"
#include "tessel/include/qn_log_thread.h"
#include "tests/tessel/test_util.h"

namespace {

// Global because a sink is a bare function pointer without a context argument. g_Tags[i] belongs
// to g_Captured[i]; there is no lock, so statements must come from one thread at a time.
std::vector<std::string> g_Captured;
std::vector<std::string> g_Tags;

void CaptureValist(const char *Tag, uint8_t, const char *Format, va_list Args)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), Format, Args);
    g_Captured.push_back(buf);
    g_Tags.push_back(Tag);
}

void Capture(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    CaptureValist(Tag, Level, Format, ap);
    va_end(ap);
}

// Installs the capturing sink in all four places and removes every registration on the way out.
class LogModuleTest : public testing::Test {
protected:
    // Leaves the module table as it is: tests rely on finding their ids unregistered, which
    // TearDown sees to for the next one.
    void SetUp() override
    {
        for (int i = 0; i < QN_LOG_IMP_MAX; i++)
            saved_[i] = g_QNLogImpl[i];
        for (uint32_t i = 0; i < QN_LOG_IMP_MAX; i++)
            QN_LogImplInit(i, Capture, CaptureValist, QN_LogLevelStr);
        g_Captured.clear();
        g_Tags.clear();
    }
    void TearDown() override
    {
        for (unsigned id = 0; id < QN_LOG_MOD_MAX; id++)
            QN_LogModuleUnregister(static_cast<uint8_t>(id));
        for (int i = 0; i < QN_LOG_IMP_MAX; i++)
            g_QNLogImpl[i] = saved_[i];
    }

private:
    QN_LOG_IMPL_S saved_[QN_LOG_IMP_MAX];
};

} // namespace

TEST_F(LogModuleTest, StatementPrefixesCarryLevelModuleFunctionAndLine)
{
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_NETIO, "NETIO", QN_LOG_LEVEL_INFO, 0, 0), 0);
    // The statements below must stay on consecutive lines: their numbers are expected as line,
    // line + 1, line + 3 and line + 4, so anything put between them, a comment included, breaks
    // the comparison.
    int r = 3, a = 4;
    // clang-format off
    int line = __LINE__; QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "Get NULL packet from queue, Remove=%d, Add=%d\n", r, a);
    QN_LOG_NC(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "no colon %s\n", "x");
    QN_LOG_SHORT(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "short %d\n", 1);
    QN_LOG_DP(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "pipeline\n");
    QN_LOG_EX(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "", "[7]", QN_LOG_PREFIX_NOCOLON, "agent %s\n", "style");
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG, "below the module level\n");
    // clang-format on
    const std::string l = std::to_string(line);
    // Six statements, five captured: debug(1) is below the module's info(2).
    ASSERT_EQ(g_Captured.size(), 5U);
    // The variants differ in the prefix: QN_LOG_NC drops the colon before the module name,
    // QN_LOG_SHORT also the function and line, QN_LOG_DP adds datapath, and QN_LOG_EX puts its own
    // text ahead of the function. TestBody is the method gtest generates around the test.
    EXPECT_EQ(g_Captured[0], "<QNLog:Error:NETIO>[TestBody:" + l + "] Get NULL packet from queue, Remove=3, Add=4\n");
    EXPECT_EQ(g_Captured[1], "<QNLog:WarnNETIO>[TestBody:" + std::to_string(line + 1) + "] no colon x\n");
    EXPECT_EQ(g_Captured[2], "<QNLog:InfoNETIO> short 1\n");
    EXPECT_EQ(g_Captured[3], "<QNLog:Info:NETIO:datapath>[TestBody:" + std::to_string(line + 3) + "] pipeline\n");
    EXPECT_EQ(g_Captured[4], "<QNLog:InfoNETIO>[7][TestBody:" + std::to_string(line + 4) + "] agent style\n");
    EXPECT_EQ(g_Tags[0], "qn");
    EXPECT_EQ(g_Tags[4], "");
}

TEST_F(LogModuleTest, GateNeedsARegisteredModuleAndASink)
{
    // Module 63 in a process that never ran QN_LogModuleInit: dropped.
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_FATAL, "dropped\n");
    EXPECT_TRUE(g_Captured.empty());
    // Ids end at 63, so larger ones do not pass even at the highest statement level.
    EXPECT_FALSE(QN_LogTest(64, QN_LOG_LEVEL_FATAL, FALSE, "f"));
    EXPECT_FALSE(QN_LogTest(200, QN_LOG_LEVEL_FATAL, FALSE, "f"));

    // Modules 40 and 33 pass the gate once registered, and are then dropped by a sink without
    // functions.
    ASSERT_EQ(QN_LogModuleRegister(40, "phone", QN_LOG_LEVEL_TRACE, 0, 0), 0);
    ASSERT_EQ(QN_LogModuleRegister(33, "agentx", QN_LOG_LEVEL_TRACE, 0, 0), 0);
    EXPECT_TRUE(QN_LogTest(40, QN_LOG_LEVEL_INFO, TRUE, "f"));
    // Module 40 writes to this sink and module 33 to the agent's. Null functions must be skipped,
    // not called, even though the gate has passed.
    QN_LogImplInit(QN_LOG_IMP_ANDROID_PHONE, nullptr, nullptr, nullptr);
    QN_LogImplInit(QN_LOG_IMP_AGENT, nullptr, nullptr, nullptr);
    QN_LOG(40, QN_LOG_LEVEL_INFO, "dropped\n");
    QN_LOG(33, QN_LOG_LEVEL_INFO, "dropped\n");
    EXPECT_TRUE(g_Captured.empty());
    QN_LogImplInit(7, Capture, nullptr, nullptr); // beyond the four sinks: ignored
}

TEST_F(LogModuleTest, SinkWithoutLevelTextGivesEmptyLevel)
{
    QN_LogImplInit(QN_LOG_IMP_DATAPATH, Capture, CaptureValist, nullptr);
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", QN_LOG_LEVEL_WARN, 5, 30), 0);
    QN_LOG_SHORT(QN_LOG_MOD_ACS, QN_LOG_LEVEL_ERROR, "x\n");
    ASSERT_EQ(g_Captured.size(), 1U);
    // The QNLog text is part of what the level function returns, so without one only the module
    // name is left.
    EXPECT_EQ(g_Captured[0], "<ACS> x\n");
}

TEST_F(LogModuleTest, LevelsAndRateLimitSettings)
{
    ASSERT_EQ(QN_LogModuleRegister(5, "RATELIMIT", QN_LOG_LEVEL_INFO, 5, 30), 0);
    EXPECT_EQ(QN_LogModuleRegister(5, "OTHER", QN_LOG_LEVEL_INFO, 5, 30), -17);
    EXPECT_STREQ(QN_LogGetModuleName(5), "RATELIMIT");
    EXPECT_EQ(QN_LogModuleRegister(64, "X", 0, 0, 0), -22);

    EXPECT_TRUE(QN_LogTest(5, QN_LOG_LEVEL_INFO, FALSE, "f"));
    EXPECT_EQ(QN_LogModuleSetLevel(5, QN_LOG_LEVEL_DISABLE), 0);
    EXPECT_FALSE(QN_LogTest(5, QN_LOG_LEVEL_FATAL, FALSE, "f"));
    EXPECT_EQ(QN_LogModuleSetLevel(5, 7), -22);
    EXPECT_EQ(g_QNLogModuleState[5].Level, QN_LOG_LEVEL_DISABLE);
    EXPECT_EQ(QN_LogModuleSetLevel(6, QN_LOG_LEVEL_INFO), -22) << "unregistered";
    EXPECT_EQ(QN_LogModuleSetLevel(64, QN_LOG_LEVEL_INFO), -22);

    // Set by hand so that the checks can tell a kept counter (3) from a fresh one (0).
    g_QNLogModuleState[5].RateLimit.printed = 3;
    EXPECT_EQ(QN_LogModuleSetRatelimit(5, 10, 60), 0);
    EXPECT_EQ(g_QNLogModuleState[5].RateLimit.interval, 10);
    EXPECT_EQ(g_QNLogModuleState[5].RateLimit.burst, 60);
    EXPECT_EQ(g_QNLogModuleState[5].RateLimit.printed, 3) << "counters are kept";
    EXPECT_EQ(QN_LogModuleSetRatelimit(6, 1, 1), -22);

    // A level above 6 at registration is kept and silences every statement.
    ASSERT_EQ(QN_LogModuleRegister(6, "LSW", 9, 0, 0), 0);
    EXPECT_FALSE(QN_LogTest(6, QN_LOG_LEVEL_FATAL, FALSE, "f"));

    QN_LogModuleUnregister(5);
    EXPECT_STREQ(QN_LogGetModuleName(5), "");
    EXPECT_EQ(QN_LogModuleRegister(5, "AGAIN", QN_LOG_LEVEL_INFO, 5, 30), 0);
    EXPECT_EQ(g_QNLogModuleState[5].RateLimit.printed, 0) << "counters start afresh";
}

TEST_F(LogModuleTest, NamesLookupsAndTables)
{
    ASSERT_EQ(QN_LogModuleRegister(0, "ACS", 3, 5, 30), 0);
    ASSERT_EQ(QN_LogModuleRegister(7, "SECURITY", 2, 5, 30), 0);
    ASSERT_EQ(QN_LogModuleRegister(9, "SecurityEngine", 2, 5, 150), 0);
    ASSERT_EQ(QN_LogModuleRegister(62, "Agent", 2, 0, 300), 0);
    ASSERT_EQ(QN_LogModuleRegister(63, "Default", 2, 5, 150), 0);
    ASSERT_EQ(QN_LogModuleRegister(10, "a-name-that-is-longer-than-31-characters", 2, 5, 150), 0);

    uint8_t id = 99;
    const char *rest = QN_LogModuleGetIdByName("acs=4", &id);
    ASSERT_NE(rest, nullptr);
    // Case does not matter: acs finds ACS, and 3 letters plus one separator are skipped, which
    // leaves 4.
    EXPECT_EQ(id, 0);
    EXPECT_STREQ(rest, "4");
    // A prefix match: the text that begins with SecurityEngine finds SECURITY, whose id is lower.
    rest = QN_LogModuleGetIdByName("SecurityEngine=1", &id);
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(rest, "ngine=1"); // the name and one separator character are skipped
    // A bare name: the result stays on the text's end.
    rest = QN_LogModuleGetIdByName("ACS", nullptr);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(QN_LogModuleGetIdByName("nothing=1", &id), nullptr);
    EXPECT_EQ(QN_LogModuleGetIdByName(nullptr, &id), nullptr);

    // Modules 62 and 63 are registered with names, yet read as empty; in the same way a statement
    // of Default shows no module name in its prefix.
    EXPECT_STREQ(QN_LogGetModuleName(62), "");
    EXPECT_STREQ(QN_LogGetModuleName(63), "");
    EXPECT_STREQ(QN_LogGetModuleName(9), "SecurityEngine");
    EXPECT_STREQ(QN_LogGetModuleName(10), "a-name-that-is-longer-than-31-c");

    std::vector<int> ids;
    // Visits filled slots by id, not in order of registration: 10 was added last and comes fourth.
    QN_LogModuleScanLists(
        [](void *arg, QN_LOG_MODULE_STATE_S *s) -> int32_t {
            static_cast<std::vector<int> *>(arg)->push_back(s->Module);
            return 0;
        },
        &ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 7, 9, 10, 62, 63}));

    const char *levels[] = {"trace", "debug", "info", "warning", "error", "critical", "disable", ""};
    // Indexed by level. disable(6) has a name for settings but no statement text, and 7 has
    // neither.
    const char *texts[] = {"QNLog:Trace", "QNLog:Debug", "QNLog:Info", "QNLog:Warn",
                           "QNLog:Error", "QNLog:Fatal", "",           ""};
    for (uint8_t l = 0; l < 8; l++) {
        EXPECT_STREQ(QN_LOGModuleGetLevelStr(l), levels[l]);
        EXPECT_STREQ(QN_LogLevelStr(l), texts[l]);
    }

    // Sink 3 takes the ids outside the other groups, 11 and 35 as well as 64 and 300 beyond the
    // table, so even these give a valid index into g_QNLogImpl.
    struct {
        uint32_t id;
        uint32_t sink;
    } sinks[] = {{0, 0}, {10, 0}, {63, 0}, {11, 3}, {32, 1}, {34, 1}, {62, 1}, {35, 3}, {40, 2}, {64, 3}, {300, 3}};
    for (const auto &s : sinks)
        EXPECT_EQ(QN_LogModuleId2ImpType(s.id), s.sink) << s.id;
    EXPECT_EQ(QN_LogGetImplItem(33), &g_QNLogImpl[1]);
}

TEST_F(LogModuleTest, ModuleInitWritesThroughTheProcessLog)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    // Statements go to the process log from here on, no longer to the fixture's sink, and Default
    // is registered with info, 5 and 150.
    ASSERT_EQ(QN_LogModuleInit(), 0);
    EXPECT_EQ(QN_LogModuleInit(), -17) << "a second start finds Default registered";
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_QNCONN, "QNCONN", QN_LOG_LEVEL_INFO, 5, 30), 0);
    // Again fixed by position: the first statement must stand right below this line and the second
    // right below that.
    int line = __LINE__ + 1;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "conn %d down\n", 7);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "default module\n");
    // Comes before the lines are read, because the unregister message checked last is written
    // here.
    QN_LogModuleExit();
    auto lines = log.Lines();
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:register Default[63](info ratalimit=5,150) log module success."));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:register QNCONN[3](info ratalimit=5,30) log module success."));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Warn:QNCONN>[TestBody:" + std::to_string(line) + "] conn 7 down"));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:>[TestBody:" + std::to_string(line + 1) + "] default module"));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:unregister Default[63] log module success."));
}

TEST_F(LogModuleTest, ArgumentsAreNotEvaluatedWhenTheGateSaysNo)
{
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_ENGINE, "ENGINE", QN_LOG_LEVEL_ERROR, 0, 0), 0);
    int calls = 0;
    auto count = [&] { return ++calls; };
    // The macro asks the gate before it touches the arguments, so count() does not run for a debug
    // statement of a module at error level.
    QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_DEBUG, "%d\n", count());
    EXPECT_EQ(calls, 0);
    QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR, "%d %s\n", count(), QN_LogGetThreadInfo());
    EXPECT_EQ(calls, 1);
}
