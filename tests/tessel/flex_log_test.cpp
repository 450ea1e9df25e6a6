/*
 * Checks the log that a thread keeps for itself: formatted fragments pile up in one buffer behind
 * a depth prefix until a reset or an error statement empties it. Two cases call its functions
 * directly and compare the buffer's text or the return codes. The last one goes through
 * QN_LOG_FLEX with Capture set as the agent's output, so the printed lines land in g_Lines for the
 * test to inspect.
 */
#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/common/qn_flex_log.h"
#include "tessel/include/qn_log_thread.h"

namespace {

// Written by Capture on the worker thread and read by the test after join(), which puts the two in
// order without a lock. It outlives a test, so it is cleared before each phase.
std::vector<std::string> g_Lines;

void Capture(const char *, uint8_t, const char *Format, ...)
{
    // A line over 8191 characters is cut by vsnprintf, not written past the buffer.
    char buf[8192];
    va_list ap;
    va_start(ap, Format);
    vsnprintf(buf, sizeof(buf), Format, ap);
    va_end(ap);
    g_Lines.push_back(buf);
}

} // namespace

// Each case runs on a thread of its own: a flex log belongs to the thread that opened it.
TEST(FlexLog, ThreadsWithoutAFlexLogAppendNothing)
{
    std::thread([] {
        int ret = QN_FlexLogSetFormatData("x");
        EXPECT_TRUE(ret == -200 || ret == -74) << ret;
        EXPECT_EQ(QN_FlexLogGetFormatBuff(), nullptr);
        QN_FlexLogDataReset();
    }).join();
}

TEST(FlexLog, FragmentsUpToTheMaximumDepth)
{
    std::thread([] {
        ASSERT_EQ(QN_FlexLogInit(), 0);
        EXPECT_EQ(QN_FlexLogInit(), 0) << "a second call keeps the thread's log";
        EXPECT_EQ(QN_FlexLogSetFormatData("first %d\n", 1), 0);
        EXPECT_EQ(QN_FlexLogSetFormatData("second\n"), 0);
        EXPECT_STREQ(QN_FlexLogGetFormatBuff(), "[flexlog][depth:0]: first 1\n[flexlog][depth:1]: second\n");
        for (int i = 2; i < QN_FLEXLOG_MAX_DEPTH; i++)
            ASSERT_EQ(QN_FlexLogSetFormatData("f\n"), 0);
        // The 65th fragment is refused after one overflow notice; later ones silently.
        EXPECT_EQ(QN_FlexLogSetFormatData("overflow\n"), -61);
        // Copied because the pointer leads to the live buffer: the refused call below must be
        // compared with the text as it was before.
        std::string text = QN_FlexLogGetFormatBuff();
        EXPECT_NE(text.find("[flexlog][depth:65]: the depth more than max depth:64\n"), std::string::npos);
        EXPECT_EQ(text.find("overflow"), std::string::npos);
        EXPECT_EQ(QN_FlexLogSetFormatData("again\n"), -61);
        EXPECT_EQ(std::string(QN_FlexLogGetFormatBuff()), text);

        QN_FlexLogDataReset();
        EXPECT_STREQ(QN_FlexLogGetFormatBuff(), "");
        EXPECT_EQ(QN_FlexLogSetFormatData("fresh\n"), 0);
        EXPECT_STREQ(QN_FlexLogGetFormatBuff(), "[flexlog][depth:0]: fresh\n");
    }).join();
}

TEST(FlexLog, ErrorStatementDumpsTheThreadsStory)
{
    // The slot is shared by the whole process; without putting it back, later tests would log into
    // Capture.
    QN_LOG_IMPL_S saved = g_QNLogImpl[QN_LOG_IMP_AGENT];
    QN_LogImplInit(QN_LOG_IMP_AGENT, Capture, nullptr, [](uint8_t l) -> const char * {
        static const char *const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
        return l < 6 ? names[l] : "";
    });
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_AGENT, "Agent", QN_LOG_LEVEL_INFO, 0, 300), 0);
    g_Lines.clear();
    std::thread([] {
        ASSERT_EQ(QN_FlexLogInit(), 0);
        QN_LOG_FLEX(QN_LOG_MOD_AGENT, QN_LOG_LEVEL_WARN, "", "", "link %d slow\n", 3);
        QN_LOG_FLEX(QN_LOG_MOD_AGENT, QN_LOG_LEVEL_INFO, "", "", "not kept\n");
        QN_LOG_FLEX(QN_LOG_MOD_AGENT, QN_LOG_LEVEL_ERROR, "", "", "report %s failed\n", "stats");
        EXPECT_STREQ(QN_FlexLogGetFormatBuff(), "") << "the error statement empties the flex log";
    }).join();
    ASSERT_EQ(g_Lines.size(), 4U);
    // The statements stand in a lambda, so the function name in the prefix is operator().
    EXPECT_NE(g_Lines[0].find("<WARN>[operator():"), std::string::npos) << g_Lines[0];
    EXPECT_NE(g_Lines[0].find("] link 3 slow\n"), std::string::npos);
    EXPECT_NE(g_Lines[2].find("] report stats failed\n"), std::string::npos);
    const std::string &dump = g_Lines[3];
    // With position 0, rfind can match at the start only, which makes this a prefix test.
    EXPECT_EQ(dump.rfind("<ERROR>[", 0), 0U) << dump;
    EXPECT_NE(dump.find("] dump flexlog:\n[flexlog][depth:0]: link 3 slow\n[flexlog][depth:1]: report stats failed\n"),
              std::string::npos)
        << dump;

    // On a thread without a flex log an error statement writes its line only.
    g_Lines.clear();
    std::thread([] { QN_LOG_FLEX(QN_LOG_MOD_AGENT, QN_LOG_LEVEL_ERROR, "", "", "plain\n"); }).join();
    EXPECT_EQ(g_Lines.size(), 1U);
    QN_LogModuleUnregister(QN_LOG_MOD_AGENT);
    g_QNLogImpl[QN_LOG_IMP_AGENT] = saved;
}
