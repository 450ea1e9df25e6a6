// How supervision spaces the restarts of a child that keeps ending soon after its start.
#include <gtest/gtest.h>

#include <vector>

#include "service/child_backoff.h"

namespace {

TEST(ChildBackoff, IntervalDoublesUpToItsCap)
{
    const struct {
        uint32_t Failures, Ticks;
    } cases[] = {{0, 1},  {1, 1},  {2, 2},  {3, 4},   {4, 8},          {5, 16},
                 {6, 32}, {7, 64}, {8, 64}, {40, 64}, {UINT32_MAX, 64}};
    for (const auto &c : cases)
        EXPECT_EQ(QN_ChildBackoffInterval(c.Failures), c.Ticks) << c.Failures;
}

// Runs supervision's ticks over a child that lives the given ticks after each start (the list
// is used in turn); the result is, for each end, the ticks from the end to the next start.
std::vector<uint32_t> Gaps(const std::vector<uint32_t> &Lifetimes)
{
    QN_CHILD_BACKOFF b = {};
    QN_ChildBackoffStarted(&b);
    std::vector<uint32_t> gaps;
    size_t run = 0;
    uint32_t lived = 0, waited = 0;
    bool alive = true;
    for (int tick = 0; tick < 2000 && run < Lifetimes.size(); tick++) {
        if (alive && lived == Lifetimes[run]) {
            alive = false;
            waited = 0;
        }
        if (alive) {
            QN_ChildBackoffAlive(&b);
            lived++;
            continue;
        }
        uint32_t ends = 0, wait = 0;
        waited++;
        if (QN_ChildBackoffDue(&b, &ends, &wait)) {
            gaps.push_back(waited);
            QN_ChildBackoffStarted(&b);
            alive = true;
            lived = 0;
            run++;
        }
    }
    return gaps;
}

TEST(ChildBackoff, RestartsSpreadOutWhileTheChildKeepsFailing)
{
    const struct {
        const char *Name;
        std::vector<uint32_t> Lifetimes;
        std::vector<uint32_t> Gaps;
    } cases[] = {
        {"ends at once every time", std::vector<uint32_t>(9, 0), {1, 2, 4, 8, 16, 32, 64, 64, 64}},
        {"ends after a few ticks every time", {3, 3, 3, 3}, {1, 2, 4, 8}},
        {"one end after a long life restarts at once", {200}, {1}},
        {"a long life clears the count", {0, 0, 0, 12, 0, 0}, {1, 2, 4, 1, 2, 4}},
        {"a life just short of stable keeps counting", {0, 0, 11, 0}, {1, 2, 4, 8}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Gaps(c.Lifetimes), c.Gaps) << c.Name;
}

} // namespace
