/*
 * Checks the text report made from a snapshot of counters: a time heading, then one table per
 * module with a row for each counter whose total is not zero. Whether a previous snapshot exists
 * decides between one and two number columns. Two tests compare the full text byte by byte, one
 * walks all counters by index, and the last covers buffers that are too small and bad arguments.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tessel/common/stats_text.h"

namespace {

// Zeroes the struct first so that the fields not set here hold no leftover bytes.
QN_SYSTIME_T Time(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint16_t ms = 0)
{
    QN_SYSTIME_T t;
    memset(&t, 0, sizeof(t));
    t.Year = y;
    t.Month = mo;
    t.Day = d;
    t.Hour = h;
    t.Minute = mi;
    t.Second = s;
    t.Milliseconds = ms;
    return t;
}

// Renders into a buffer of the given size. Without ret the call must succeed; with it the caller
// judges the result, as the tests for cut text need. The 'z' filling leaves no zero bytes, so the
// text ends only where QN_StatsToStr itself put a terminator.
std::string Render(const QN_STATS_SHOW &show, size_t size = 65536, QN_ERR_T *ret = nullptr)
{
    std::vector<char> buf(size, 'z');
    QN_ERR_T r = QN_StatsToStr(&show, buf.data(), (uint32_t)size);
    if (ret != nullptr)
        *ret = r;
    else
        EXPECT_EQ(r, 0);
    return std::string(buf.data());
}

} // namespace

TEST(StatsText, FirstSnapshotHasTwoColumns)
{
    QN_STATS_SHOW show;
    memset(&show, 0, sizeof(show));
    show.CurrentTime = Time(2024, 3, 5, 7, 8, 9);
    show.LastTime.Milliseconds = 500; // milliseconds alone do not make a previous snapshot
    show.Total.L2RxBypassInDevNull = 1;
    show.Total.RLProcessPkts = 5;
    // Set before DpKeyParseFailDrop but expected after it: rows follow the table's order.
    show.Total.DPTTLZeroDrop = 4;
    show.Total.DpKeyParseFailDrop = 3;
    show.Total.DpIpsetQueryResultAllocFail = 9; // in no table
    show.Total.DpIpsetQueryResultPolicyAllocFail = 9;
    // The largest value has 20 digits, twice the column's width of 10. The width is a minimum, so
    // the number must come out whole.
    show.Total.DpMatchFtpNatContent = UINT64_MAX;
    // Must leave no trace in the text, since there is no increment column without a previous
    // snapshot.
    show.Inc.RLProcessPkts = 5;
    EXPECT_EQ(Render(show), "CurrentTime: 2024/03/05 07:08:09\n"
                            "Total: Total amount from start to now\n"
                            "\n"
                            "Module: NetIO\n"
                            "item                          \tTotal     \n"
                            "L2RxBypassInDevNull           \t1         \n"
                            "\n"
                            "Module: RateLimit\n"
                            "item                          \tTotal     \n"
                            "RLProcessPkts                 \t5         \n"
                            "\n"
                            "Module: Datapath\n"
                            "item                          \tTotal     \n"
                            "DpKeyParseFailDrop            \t3         \n"
                            "DPTTLZeroDrop                 \t4         \n"
                            "\n"
                            "Module: Match\n"
                            "item                          \tTotal     \n"
                            "DpMatchFtpNatContent          \t18446744073709551615\n"
                            "\n");
}

TEST(StatsText, LaterSnapshotHasIncrements)
{
    QN_STATS_SHOW show;
    memset(&show, 0, sizeof(show));
    show.CurrentTime = Time(2024, 3, 5, 7, 8, 9);
    // A real date here, ten seconds before the current time, brings in the LastTime and Inc lines
    // and the second number column.
    show.LastTime = Time(2024, 3, 5, 7, 7, 59);
    show.Total.RLProcessPkts = 5;
    show.Inc.RLProcessPkts = 2;
    show.Inc.L2RxHookPkts = 7; // a counter whose total is 0 is not listed
    EXPECT_EQ(Render(show), "CurrentTime: 2024/03/05 07:08:09\n"
                            "LastTime:    2024/03/05 07:07:59\n"
                            "Total: Total amount from start to now\n"
                            "Inc:   Increment from last read\n"
                            "\n"
                            "Module: NetIO\n"
                            "item                          \tTotal     \tInc       \n"
                            "\n"
                            "Module: RateLimit\n"
                            "item                          \tTotal     \tInc       \n"
                            "RLProcessPkts                 \t5         \t2         \n"
                            "\n"
                            "Module: Datapath\n"
                            "item                          \tTotal     \tInc       \n"
                            "\n"
                            "Module: Match\n"
                            "item                          \tTotal     \tInc       \n"
                            "\n");
}

TEST(StatsText, EveryCounterIsListedUnderItsName)
{
    QN_STATS_SHOW show;
    memset(&show, 0, sizeof(show));
    // Views the totals as a flat array, so that counters can be filled by index and matched with
    // their names.
    uint64_t *total = QN_StatsCounters(&show.Total);
    // Gives each counter a nonzero value of its own, so a row under the wrong name is caught:
    // index 0 prints 1000 and index 329 prints 1329.
    for (uint32_t i = 0; i < QN_STATS_NUM; i++)
        total[i] = 1000 + i;
    std::string text = Render(show);
    int listed = 0;
    for (uint32_t i = 0; i < QN_STATS_NUM; i++) {
        std::string name = QN_StatsCounterName(i);
        char row[128];
        // The leading newline ties the name to the start of a line, so a name that is the tail of
        // a longer one cannot match there.
        snprintf(row, sizeof(row), "\n%-30s\t%-10u\n", name.c_str(), 1000 + i);
        bool shown = text.find(row) != std::string::npos;
        // These two belong to no table, so their rows must be absent even though their totals are
        // not zero.
        bool hidden =
            i == QN_STATS_IDX_DpIpsetQueryResultAllocFail || i == QN_STATS_IDX_DpIpsetQueryResultPolicyAllocFail;
        EXPECT_EQ(shown, !hidden) << name;
        listed += shown;
    }
    // The sum is 328: the 330 counters less the two that are hidden.
    EXPECT_EQ(listed, 160 + 10 + 79 + 79);
    EXPECT_EQ(QN_StatsCounterName(0), std::string("L2RxBypassInDevNull"));
    EXPECT_EQ(QN_StatsCounterName(329), std::string("DpMatchFtpNatContent"));
    // One past the last index gives null instead of a name, so callers can detect the end.
    EXPECT_EQ(QN_StatsCounterName(330), nullptr);
    // Tables appear in their order, with their counters.
    size_t netio = text.find("Module: NetIO"), rl = text.find("Module: RateLimit"), dp = text.find("Module: Datapath"),
           match = text.find("Module: Match");
    EXPECT_LT(netio, rl);
    EXPECT_LT(rl, dp);
    EXPECT_LT(dp, match);
    // A row belongs to a module when it lies between that module's heading and the next one.
    EXPECT_GT(text.find("RLBonusNoRLO"), rl);
    EXPECT_LT(text.find("RLBonusNoRLO"), dp);
    EXPECT_GT(text.find("EngInIpLenMismatch"), dp);
    EXPECT_LT(text.find("EngInIpLenMismatch"), match);
}

TEST(StatsText, SmallBufferIsCutAndReported)
{
    QN_STATS_SHOW show;
    memset(&show, 0, sizeof(show));
    show.CurrentTime = Time(2024, 1, 1, 0, 0, 0);
    // Counters are all zero here, so the full text is just the times and the table headings.
    std::string whole = Render(show);
    QN_ERR_T ret = 0;
    // 40 bytes hold 39 characters and the terminator, so cut text is still a valid string. The -75
    // is EOVERFLOW.
    std::string cut = Render(show, 40, &ret);
    EXPECT_EQ(ret, -75);
    EXPECT_EQ(cut, whole.substr(0, 39));
    // Exactly enough room is not a cut.
    EXPECT_EQ(Render(show, whole.size() + 1, &ret), whole);
    EXPECT_EQ(ret, 0);
    // One byte less than needed: the characters would fit, but not the terminator, and that counts
    // as a cut.
    Render(show, whole.size(), &ret);
    EXPECT_EQ(ret, -75);

    char buf[8];
    // A missing snapshot and a buffer of size 0 are both refused with EINVAL; the latter has no
    // room even for a terminator.
    EXPECT_EQ(QN_StatsToStr(nullptr, buf, sizeof(buf)), -22);
    EXPECT_EQ(QN_StatsToStr(&show, buf, 0), -22);
}
