// The agent log: level file, construction, the module listing and the module change.
#include <gtest/gtest.h>

#include <string>

#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/common/qn_test_common.h"

namespace {

using qntest::ReadFile;
using qntest::TempDir;
using qntest::WriteFile;

// Checks how the agent log takes its level from a file, what it writes, and how a text command
// lists and changes levels and rate limits per module. The log and the module table are global, so
// TearDown closes the log and unregisters the extra module to keep one test's state from the next.
// Ctor writes a level file, opens the log with it and returns the log's path, so that tests can
// read back what was written.
class AgentLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_FlexMsgInit();
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
    }
    void TearDown() override
    {
        QN_AgentLogDtor();
        QN_LogModuleUnregister(QN_LOG_MOD_COMM_CLIENT);
        QN_FlexMsgRelease();
    }
    std::string Ctor(const std::string &LevelText)
    {
        std::string level = dir_.file("TempManual.conf");
        WriteFile(level, LevelText);
        // EXPECT is used because an ASSERT returns without a value and so cannot stand in a
        // function that returns a string.
        EXPECT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), level.c_str()), 0);
        return dir_.file("qn_agent.log");
    }
    TempDir dir_;
};

TEST_F(AgentLog, LevelFileFirstLoglevelLineDecides)
{
    // The first line that contains "loglevel=" anywhere decides, even inside a comment. An unknown
    // value there ends the search too: after "bogus" the later "error" is not used and the level
    // stays as it was.
    const struct {
        const char *Text;
        uint8_t Level;
    } cases[] = {
        {"loglevel=info\n", QN_LOG_LEVEL_INFO},
        {"loglevel=INFO\n", QN_LOG_LEVEL_DEBUG}, // case-sensitive: unchanged
        {"loglevel=warning\n", QN_LOG_LEVEL_WARN},
        {"loglevel=error\n", QN_LOG_LEVEL_ERROR},
        {"loglevel=debug\n", QN_LOG_LEVEL_DEBUG},
        {"# loglevel=warn in a comment\nloglevel=error\n", QN_LOG_LEVEL_WARN},
        {"x=1\nloglevel=bogus\nloglevel=error\n", QN_LOG_LEVEL_DEBUG},
        {"nothing here\n", QN_LOG_LEVEL_DEBUG},
    };
    for (const auto &c : cases) {
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
        // The level starts at debug, so an expected debug in the table can mean "left unchanged".
        uint8_t level = QN_LOG_LEVEL_DEBUG;
        std::string path = dir_.file("level.conf");
        WriteFile(path, c.Text);
        _QN_AgentZovorivuLevel(&level, path.c_str());
        EXPECT_EQ(level, c.Level) << c.Text;
    }
    uint8_t level = 3;
    // A file that cannot be opened leaves the caller's value alone.
    _QN_AgentZovorivuLevel(&level, dir_.file("missing").c_str());
    EXPECT_EQ(level, 3);
}

TEST_F(AgentLog, InfoLevelDropsDebugLinesAndShowsTheLevelName)
{
    std::string log = Ctor("loglevel=info\n");
    // SetUp chose debug, so info here must come from the level file.
    EXPECT_EQ(QN_AgentLogGetInitLevel(), QN_LOG_LEVEL_INFO);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "hidden line\n");
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "shown line\n");
    QN_DumpInfo("banner %d\n", 7);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("log start..."), std::string::npos);
    EXPECT_EQ(text.find("hidden line"), std::string::npos);
    EXPECT_NE(text.find("<INFO>"), std::string::npos);
    EXPECT_NE(text.find("shown line"), std::string::npos);
    // The banner text follows directly on a closing bracket, with its format arguments filled in.
    EXPECT_NE(text.find("]banner 7\n"), std::string::npos);
}

TEST_F(AgentLog, ConstructorRefusals)
{
    EXPECT_EQ(QN_AgentFileLogCtor(nullptr, nullptr), -22);
    std::string base = dir_.path() + "/";
    // Padding to the length of the temporary folder makes the path exactly 127 characters, which
    // fits 128 bytes with its terminator. One more character gives -75.
    std::string p127 = base + std::string(127 - base.size(), 'a');
    std::string p128 = p127 + "b";
    EXPECT_EQ(QN_AgentFileLogCtor(p128.c_str(), nullptr), -75);
    EXPECT_EQ(QN_AgentFileLogCtor((dir_.path() + "/no/such/dir/x.log").c_str(), nullptr), -2);
    EXPECT_EQ(QN_AgentLogFileSetMaxSize(1024), -22);
    // The refusals above must not leave a half-open log behind, or this call would fail like the
    // repeated one after it (-17).
    ASSERT_EQ(QN_AgentFileLogCtor(p127.c_str(), nullptr), 0);
    EXPECT_EQ(QN_AgentFileLogCtor(p127.c_str(), nullptr), -17);
    EXPECT_EQ(QN_AgentLogFileSetNum(3), 0);
}

TEST_F(AgentLog, ListingShowsEveryModuleThenLevelsAndUsage)
{
    Ctor("loglevel=info\n");
    // The three numbers are level, interval and burst; they return in the same order as
    // "CommClient(2,5,30)" in the listing.
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_COMM_CLIENT, "CommClient", 2, 5, 30), 0);
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(QN_AgentLogGetModuleStatusInfo(msg), 0);
    // The string is built from Pos, the number of bytes used, and does not depend on a terminator.
    std::string text(msg->FlexBuf, msg->Pos);
    QN_FlexMsgFree(msg);
    EXPECT_NE(text.find("CommClient(2,5,30)   Agent(2,0,300)   \nlevel: trace(0) debug(1) info(2) warning(3) "
                        "error(4) critical(5) disable(6)\nset log level and ratelimit: setLogLevelRatelimit "
                        "\"<module>=<loglevel[,interval,burst]>\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(QN_AgentLogGetModuleStatusInfo(nullptr), -22);
}

TEST_F(AgentLog, ModuleChangeTexts)
{
    Ctor("loglevel=debug\n");
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_COMM_CLIENT, "CommClient", 2, 5, 30), 0);
    // Items are applied from left to right up to the first failure, and what was already set
    // stays. In "CommClient=4 Agent=3,0,300" the first item sets level 4 and then fails for lack
    // of a rate limit, so Agent keeps its 1. Module names match in any case, and 0x10 is read as
    // 16. The overlong name in the last row is passed over with 0, unlike the unknown "Nobody".
    const struct {
        const char *Text;
        int Rc;
        uint8_t AgentLevel;
        int32_t AgentInterval;
        uint8_t CommLevel;
        const char *FailedItem;
    } cases[] = {
        {"Agent=2,5,300", 0, 2, 5, 2, nullptr},
        {"agent=3,0x10,010", 0, 3, 16, 2, nullptr},
        // A level without its rate limit: the level is set, the item still fails.
        {"Agent=2", -22, 2, 0, 2, "Agent=2"},
        {"CommClient=4,0,30 Agent=3", -22, 3, 0, 4, "Agent=3"},
        {"CommClient=4 Agent=3,0,300", -22, 1, 0, 4, "CommClient=4"},
        {"Agent=4,1,2 CommClient=x", -22, 4, 1, 2, "CommClient=x"},
        {"CommClient=1,2,3 Agent=3,7,9", 0, 3, 7, 1, nullptr},
        {"Nobody=1,2,3", -22, 1, 0, 2, "Nobody=1,2,3"},
        {"Agent=3,4", -22, 3, 4, 2, "Agent=3,4"},
        {"Agent=2,5,300 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=1", 0, 2, 5, 2, nullptr},
    };
    for (const auto &c : cases) {
        // Both modules go back to known values before each row, because failed rows also leave
        // changes behind.
        QN_LogModuleSetLevel(QN_LOG_MOD_AGENT, 1);
        QN_LogModuleSetRatelimit(QN_LOG_MOD_AGENT, 0, 300);
        QN_LogModuleSetLevel(QN_LOG_MOD_COMM_CLIENT, 2);
        QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
        std::string text = c.Text;
        EXPECT_EQ(QN_AgentLogSetModuleStatus(text.data(), static_cast<uint16_t>(text.size()), msg), c.Rc) << c.Text;
        EXPECT_EQ(g_QNLogModuleState[QN_LOG_MOD_AGENT].Level, c.AgentLevel) << c.Text;
        EXPECT_EQ(g_QNLogModuleState[QN_LOG_MOD_COMM_CLIENT].Level, c.CommLevel) << c.Text;
        // The interval is compared only on success; in failing rows the column is not checked.
        if (c.Rc == 0) {
            EXPECT_EQ(g_QNLogModuleState[QN_LOG_MOD_AGENT].RateLimit.interval, c.AgentInterval) << c.Text;
        }
        std::string out(msg->FlexBuf, msg->Pos);
        std::string want;
        // Success writes nothing to the message. A failure names just the item that failed,
        // followed by the usage.
        if (c.FailedItem != nullptr)
            want = std::string("set log level and ratelimit: ") + c.FailedItem +
                   " failed!\nthe right format: " QN_AGENT_LOG_SET_USAGE "\n";
        EXPECT_EQ(out, want) << c.Text;
        QN_FlexMsgFree(msg);
    }
    EXPECT_EQ(QN_AgentLogSetModuleStatus(nullptr, 3, nullptr), -22);
    EXPECT_EQ(QN_AgentLogSetModuleStatus("Agent=1,1,1", 0, nullptr), -22);
    // Only Len bytes are read: the text need not be terminated.
    char unterminated[5] = {'A', 'g', 'e', 'n', 't'};
    // The five bytes hold a module name without "=", so the item is refused after reading no
    // further than its end.
    EXPECT_EQ(QN_AgentLogSetModuleStatus(unterminated, sizeof(unterminated), nullptr), -22);
}

} // namespace
