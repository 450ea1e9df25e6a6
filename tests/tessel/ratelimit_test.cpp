#include <gtest/gtest.h>

#include <string>

#include "tessel/common/qn_log_ratelimit.h"
#include "tests/tessel/test_util.h"

namespace {

// Moves the window start back, as if Seconds had passed since it began.
void Age(QN_RATELIMIT_STATE_S *State, int Seconds)
{
    State->ts.tv_sec -= Seconds;
}

int Admitted(QN_RATELIMIT_STATE_S *State, int Statements)
{
    int n = 0;
    for (int i = 0; i < Statements; i++)
        n += QN_LogRatelimit(State, "worker") ? 1 : 0;
    return n;
}

} // namespace

TEST(Ratelimit, BurstPerWindowAndReportAtTheNextWindow)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    QN_RATELIMIT_STATE_S s{};
    QN_LogRatelimitInit(&s, 5, 30);
    EXPECT_EQ(Admitted(&s, 40), 30);
    EXPECT_EQ(s.missed, 10);
    EXPECT_FALSE(QN_TimeIsBeforeCurrent(&s));

    // Still inside the window after 4 seconds.
    Age(&s, 4);
    EXPECT_FALSE(QN_LogRatelimit(&s, "worker"));
    EXPECT_EQ(s.missed, 11);

    // At 5 seconds the window has run out: the count is reported and the statement admitted.
    Age(&s, 1);
    EXPECT_TRUE(QN_TimeIsBeforeCurrent(&s));
    EXPECT_TRUE(QN_LogRatelimit(&s, "worker"));
    EXPECT_TRUE(qntest::HasLine(log.Lines(), "<QNLog:Warn:worker: 11 callbacks suppressed"));
    EXPECT_EQ(s.missed, 0);
    EXPECT_EQ(s.printed, 1);
    // The new window starts with the next statement.
    EXPECT_EQ(s.ts.tv_sec, 0);
    EXPECT_TRUE(QN_LogRatelimit(&s, "worker"));
    EXPECT_NE(s.ts.tv_sec, 0);
    EXPECT_EQ(Admitted(&s, 40), 28);
}

TEST(Ratelimit, BurstZeroRefusesAndReportsOncePerWindow)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    QN_RATELIMIT_STATE_S s{};
    QN_LogRatelimitInit(&s, 5, 0);
    EXPECT_EQ(Admitted(&s, 3), 0);
    Age(&s, 5);
    EXPECT_FALSE(QN_LogRatelimit(&s, "quiet"));
    EXPECT_EQ(Admitted(&s, 2), 0);
    auto lines = log.Lines();
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Warn:quiet: 3 callbacks suppressed"));
    int reports = 0;
    for (const auto &l : lines)
        reports += l.find("callbacks suppressed") != std::string::npos;
    EXPECT_EQ(reports, 1);
}

TEST(Ratelimit, IntervalZeroAdmitsEverything)
{
    QN_RATELIMIT_STATE_S s{};
    QN_LogRatelimitInit(&s, 0, 0);
    EXPECT_EQ(Admitted(&s, 1000), 1000);
    QN_LogRatelimitSet(&s, 5, 2);
    EXPECT_EQ(Admitted(&s, 5), 2);
}

TEST(Ratelimit, WindowsFollowTheMonotonicClock)
{
    // Setting the wall clock back must not hold a window open: the start is a monotonic time.
    QN_RATELIMIT_STATE_S s{};
    QN_LogRatelimitInit(&s, 5, 1);
    EXPECT_TRUE(QN_LogRatelimit(&s, "f"));
    QN_TIMESPEC mono;
    ASSERT_EQ(_QN_LogTimespecInit(&mono), 0);
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    EXPECT_LE(s.ts.tv_sec, mono.tv_sec);
    EXPECT_LT(s.ts.tv_sec, real.tv_sec - 1000000) << "the window start is not a wall-clock time";
}
