// The asker's rings and the answering end's cookie (qn_asks.h), on a controlled clock.
#include <gtest/gtest.h>

#include <stdint.h>

#include "qnconn/conn/qn_asks.h"

namespace {

const uint64_t kSecond = 1000;
const uint64_t kPeriod = QN_COOKIE_SECS * kSecond;

// Whether a request carrying Value at At is taken; a taken one carries a good cookie.
bool Admit(QN_ASK_COOKIE *C, uint32_t Value, uint64_t At)
{
    bool good = false;
    const bool taken = QN_AskCookieAdmit(C, Value, At, &good);
    EXPECT_TRUE(good || !taken);
    return taken;
}

// A cookie is good in its own period and the one after it, never 0, never a guess, and each second
// takes at most QN_COOKIE_PER_SEC requests carrying it.
TEST(AskCookie, GoodForItsPeriodAndTheNextOneWithinItsBudget)
{
    QN_ASK_COOKIE c = {};
    const uint64_t t0 = 40 * kPeriod + 3 * kSecond;
    EXPECT_FALSE(Admit(&c, 1, t0)) << "none made yet";
    ASSERT_TRUE(QN_AskCookieDue(&c, t0));
    const uint32_t first = QN_AskCookieTurn(&c, t0, QN_AskCookieNew());
    ASSERT_NE(first, 0U);
    EXPECT_FALSE(QN_AskCookieDue(&c, t0 + kSecond));
    EXPECT_EQ(QN_AskCookieTurn(&c, t0 + kSecond, 12345), first) << "the same period, the same cookie";
    const struct {
        const char *What;
        uint32_t Value;
        uint64_t At;
        bool Admitted;
    } rows[] = {
        {"the cookie of this period", first, t0 + kSecond, true},
        {"0: an earlier build's keep-alive", 0, t0 + kSecond, false},
        {"a guess", first ^ 0x00010000U, t0 + kSecond, false},
        {"the cookie of the period before, once the next began", first, t0 + kPeriod, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        EXPECT_EQ(Admit(&c, r.Value, r.At), r.Admitted);
    }
    ASSERT_TRUE(QN_AskCookieDue(&c, t0 + kPeriod));
    const uint32_t second = QN_AskCookieTurn(&c, t0 + kPeriod, QN_AskCookieNew());
    EXPECT_NE(second, first) << "renewed";
    EXPECT_TRUE(Admit(&c, second, t0 + kPeriod + kSecond));
    EXPECT_FALSE(Admit(&c, first, t0 + 2 * kPeriod)) << "two periods on, the first is gone";
    EXPECT_TRUE(Admit(&c, second, t0 + 2 * kPeriod)) << "the one before stays good";
    // A cookie with no echo since is good for its period and the next, no longer.
    QN_ASK_COOKIE idle = {};
    const uint32_t old = QN_AskCookieTurn(&idle, t0, QN_AskCookieNew());
    EXPECT_TRUE(Admit(&idle, old, t0 + kPeriod)) << "no echo since: still good the period after";
    EXPECT_FALSE(Admit(&idle, old, t0 + 2 * kPeriod));
    EXPECT_FALSE(Admit(&idle, old, t0 + 5 * kPeriod));

    // The budget of a second, then the next second's.
    QN_ASK_COOKIE b = {};
    const uint64_t t1 = 7 * kPeriod;
    const uint32_t v = QN_AskCookieTurn(&b, t1, QN_AskCookieNew());
    for (unsigned i = 0; i < QN_COOKIE_PER_SEC; i++)
        ASSERT_TRUE(Admit(&b, v, t1 + i)) << i;
    EXPECT_FALSE(Admit(&b, v, t1 + 999)) << "the second's budget is spent";
    EXPECT_TRUE(Admit(&b, v, t1 + kSecond));
    bool good = false;
    for (unsigned i = 0; i < QN_COOKIE_PER_SEC; i++)
        (void)QN_AskCookieAdmit(&b, v, t1 + kSecond + 1, &good);
    EXPECT_FALSE(QN_AskCookieAdmit(&b, v, t1 + kSecond + 2, &good));
    EXPECT_TRUE(good) << "past the budget, the cookie is still good";
    EXPECT_FALSE(QN_AskCookieAdmit(&b, v ^ 1U, t1 + kSecond + 3, &good));
    EXPECT_FALSE(good);
}

// Whether the asker carries the cookie: once a request carried it, it does until its connection
// comes up again, whatever silence follows (its own, or a path that loses its requests: a third
// party's requests without the cookie never make it an earlier build again); an asker that never
// did is not known to carry none (an earlier build) until the window after the first cookie was
// made or its connection came up.
TEST(AskCookie, WhetherTheAskerCarriesItIsKnownOnlyOnceItHadTheTimeAndIsKept)
{
    const uint32_t w = 4000;
    const uint64_t t0 = 9 * kPeriod + 500;
    QN_ASK_COOKIE none = {};
    EXPECT_EQ(QN_AskCookieCarry(&none, t0, w), QN_ASK_CARRY_UNKNOWN) << "no cookie made yet";
    QN_ASK_COOKIE made = {};
    const uint32_t v = QN_AskCookieTurn(&made, t0, QN_AskCookieNew());
    QN_ASK_COOKIE carried = made;
    ASSERT_TRUE(Admit(&carried, v, t0 + 1000));
    QN_ASK_COOKIE restarted = carried;
    QN_AskCookieRestart(&restarted, t0 + 30000);
    const struct {
        const char *What;
        const QN_ASK_COOKIE *C;
        uint64_t At;
        QN_ASK_CARRY Carry;
    } rows[] = {
        {"never carried, just made", &made, t0, QN_ASK_CARRY_UNKNOWN},
        {"never carried, just short of the window", &made, t0 + w - 1, QN_ASK_CARRY_UNKNOWN},
        {"never carried, the window on: an earlier build", &made, t0 + w, QN_ASK_CARRIES_NONE},
        {"a guess carries nothing", &made, t0 + 5 * w, QN_ASK_CARRIES_NONE},
        {"carried, at once", &carried, t0 + 1000, QN_ASK_CARRIES},
        {"carried, then missed for a window", &carried, t0 + 1000 + w, QN_ASK_CARRIES},
        {"carried, then missed for an hour", &carried, t0 + 3600000, QN_ASK_CARRIES},
        {"its connection came up again", &restarted, t0 + 30000, QN_ASK_CARRY_UNKNOWN},
        {"up again, the window on", &restarted, t0 + 30000 + w, QN_ASK_CARRIES_NONE},
    };
    QN_ASK_COOKIE guessed = made;
    EXPECT_FALSE(Admit(&guessed, v ^ 4U, t0 + 5 * w));
    EXPECT_FALSE(Admit(&guessed, 0, t0 + 5 * w));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        EXPECT_EQ(QN_AskCookieCarry(r.C, r.At, w), r.Carry);
    }
    EXPECT_EQ(QN_AskCookieCarry(&guessed, t0 + 5 * w, w), QN_ASK_CARRIES_NONE);
    ASSERT_TRUE(Admit(&restarted, v, t0 + 30500)) << "carried again";
    EXPECT_EQ(QN_AskCookieCarry(&restarted, t0 + 30500, w), QN_ASK_CARRIES);
}

// A re-measurement draws two requests of each sequence after a periodic request, however many
// replies of a sequence show the jump: the ring of 16 holds them with the periodic ones.
TEST(AskRing, AReMeasurementDrawsTwoRequestsOfEachSequenceOnce)
{
    QN_ASK_RING r = {};
    QN_AskKeep(&r, 0, 1, 100);
    unsigned drawn[8] = {};
    // Every reply shows the jump: the periodic one's, then both of each sequence's.
    unsigned replies[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t seq = 0; seq <= 5; seq++) {
        for (unsigned i = 0; i < replies[seq]; i++) {
            if (QN_AskRemeasureDue(&r, seq)) {
                drawn[seq + 1] += 2;
                replies[seq + 1] += 2;
                for (int k = 0; k < 2; k++)
                    QN_AskKeep(&r, static_cast<uint8_t>(seq + 1), 1000 + seq * 2 + k, 100);
            }
        }
    }
    for (uint8_t seq = 1; seq <= 5; seq++)
        EXPECT_EQ(drawn[seq], 2U) << static_cast<int>(seq);
    EXPECT_EQ(drawn[6], 0U) << "nothing past sequence 5";
    EXPECT_FALSE(QN_AskRemeasureDue(&r, 1)) << "sequence 2 was drawn";
    QN_AskKeep(&r, 0, 2, 1100);
    EXPECT_TRUE(QN_AskRemeasureDue(&r, 1)) << "a new periodic request may be measured again";

    // The same on the paths of a fanned request: each path's own.
    QN_FAN_ASK_RING f = {};
    QN_FanAskKeep(&f, 0, 7, 100, 0x3);
    EXPECT_TRUE(QN_FanAskRemeasureDue(&f, 0, 0));
    QN_FanAskKeep(&f, 1, 8, 100, 0x1);
    QN_FanAskKeep(&f, 1, 9, 100, 0x1);
    EXPECT_FALSE(QN_FanAskRemeasureDue(&f, 0, 0)) << "path 0 drew its sequence 1";
    EXPECT_TRUE(QN_FanAskRemeasureDue(&f, 0, 1)) << "path 1 did not";
    EXPECT_TRUE(QN_FanAskRemeasureDue(&f, 1, 0));
    QN_FanAskKeep(&f, 0, 10, 1100, 0x3);
    EXPECT_TRUE(QN_FanAskRemeasureDue(&f, 0, 0)) << "behind a new periodic request";
    EXPECT_FALSE(QN_FanAskRemeasureDue(&f, 5, 0));
    EXPECT_FALSE(QN_FanAskRemeasureDue(&f, 0, 64));
}

} // namespace
