// The responder's reading of a lapse of its checks' echoes, tried as a real path would try it: the
// two ends of link_ka_world.h over a path that dies both ways (after lost echoes or checks, with
// jitter, or with its last requests late), the moment of the death swept across the checks'
// schedule, or one way with jitter.
// A path dead both ways takes the responder DOWN no earlier than its time-out after it last heard
// the peer, and within a second after; one dead toward the initiator takes it DOWN within the
// time-out and a second of its last echo where the phases let the lapse second read it.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/qnconn/link_ka_world.h"

namespace {

using namespace qnlinkka;

struct Cfg {
    uint8_t I, T;
};

struct Lcg {
    uint64_t S;
    uint64_t Next()
    {
        S = S * 6364136223846793005ULL + 1442695040888963407ULL;
        return S >> 33;
    }
};

// One way a path goes: its configuration, round trip (ToResp of it toward the responder), the
// ends' phases, the jitter each datagram may take on top, and what it loses before it dies.
struct Way {
    uint8_t Version;
    bool Keyed;
    Cfg C;
    uint64_t ToResp, ToInit;
    uint64_t PhResp, PhInit;
    uint64_t Jitter;
    int LostBefore;     // 0: nothing; 1: the next echo; 2: the next check; 3: two echoes; 4: two checks
    uint64_t Spike = 0; // more delay for the requests of the last second before it died
};

const char *const kLost[] = {"", ", an echo lost first", ", a check lost first", ", two echoes lost first",
                             ", two checks lost first"};

std::string Name(const Way &W)
{
    std::ostringstream o;
    o << "version " << int(W.Version) << (W.Keyed ? ", keyed" : ", keyless") << ", interval " << int(W.C.I)
      << " s, time-out " << int(W.C.T) << " s, " << W.ToResp << " ms toward the responder, " << W.ToInit
      << " ms toward the initiator, phases " << W.PhResp << "/" << W.PhInit << ", jitter up to " << W.Jitter << " ms"
      << kLost[W.LostBefore];
    if (W.Spike != 0)
        o << ", the requests of its last second " << W.Spike << " ms late";
    return o.str();
}

class LinkLapseBreak : public LinkKaWorld {
protected:
    // Both ends UP over W's path, settled and watched; false when they did not come UP.
    bool Settle(Path &P, const Way &W)
    {
        const uint64_t rtt = W.ToResp + W.ToInit + 2 * W.Jitter;
        if (!BothUp(P, 4000ULL * W.C.I + 3 * rtt + 2000))
            return false;
        P.RunUntil(s_NowMs + 4000ULL * W.C.I + 2 * rtt);
        P.Watching = true;
        P.Watch();
        return P.Down[0] + P.Down[1] == 0 && !P.Periodic.empty();
    }
    // The path of W dies both ways At ms after the last periodic request (what it loses first
    // from that request on): how long after it last heard the peer the responder went DOWN (-1:
    // it did not, -2: the ends did not come UP).
    int64_t BothWays(const Way &W, uint64_t At, uint32_t Label)
    {
        AddEnds(W.Version, THIS_BUILD, W.Keyed, W.C.I, W.C.T, Label);
        Path p(W.Version, THIS_BUILD, W.C.I, W.ToResp, W.ToInit, W.PhResp, W.PhInit);
        if (W.Jitter != 0) {
            auto g = std::make_shared<Lcg>(Lcg{Label * 7919ULL});
            const uint64_t j = W.Jitter;
            p.Extra = [g, j](bool, Kind, uint64_t) { return g->Next() % (j + 1); };
        }
        int64_t r = -2;
        if (Settle(p, W)) {
            const uint64_t from = p.Periodic.back();
            if (W.Spike != 0) {
                const uint64_t spike = W.Spike, since = from + At > 1000 ? from + At - 1000 : 0;
                p.Extra = [spike, since](bool ToResp, Kind K, uint64_t When) {
                    return ToResp && K == REQUEST && When >= since ? spike : 0;
                };
            }
            if (W.LostBefore != 0) {
                auto taken = std::make_shared<int>(0);
                const int n = W.LostBefore > 2 ? 2 : 1;
                const bool toResp = W.LostBefore % 2 == 1;
                const Kind k = toResp ? ECHO : CHECK;
                p.Lose = [=](bool ToResp, Kind K, uint64_t When) {
                    if (*taken >= n || When < from || ToResp != toResp || K != k)
                        return false;
                    ++*taken;
                    return true;
                };
            }
            p.RunUntil(from + At);
            p.Dead = true;
            p.RunUntil(s_NowMs + 1000ULL * W.C.T + W.ToResp + W.ToInit + 2 * W.Jitter + 3000);
            r = p.Down[0] == 0 ? -1 : static_cast<int64_t>(p.Down[0] - p.Heard[0]);
        }
        DropEnds(THIS_BUILD);
        return r;
    }
    // Each death from the last periodic request on, Step ms apart over two checks' spacing and an
    // interval: the responder DOWN no earlier than its time-out after it last heard the peer, and
    // within a second after. Every row that fails is told, with the figures.
    void Sweep(const std::vector<Way> &Ways, uint64_t Step, uint32_t Label)
    {
        for (const Way &w : Ways) {
            const uint64_t span = 1000ULL * (w.C.T / 2 + 1) * 2 + 1000ULL * w.C.I;
            const int64_t t = 1000LL * w.C.T;
            for (uint64_t at = 0; at < span; at += Step) {
                const int64_t d = BothWays(w, at, Label++);
                if (d == -2) {
                    ADD_FAILURE() << Name(w) << ", dies " << at << " ms after a periodic request: the ends came UP";
                    return;
                }
                EXPECT_TRUE(d >= t && d < t + 1000)
                    << Name(w) << ", dies " << at << " ms after a periodic request: the responder DOWN "
                    << (d < 0 ? std::string("never") : std::to_string(d) + " ms after it last heard the peer")
                    << " (time-out " << t << " ms)";
            }
        }
    }
};

} // namespace

// A path that loses one or two echoes (or checks) and then dies both ways, the death swept across
// the checks' schedule, on a steady path of 50 ms: the asks again for the lost ones leave within
// the second, so the requests heard after the last echo still fit the checks' spacing, and the
// responder waits for its time-out from what it last heard.
TEST_F(LinkLapseBreak, APathThatLostEchoesAndThenDiedBothWaysWaitsForItsTimeOut)
{
    std::vector<Way> ways;
    for (const Cfg c : {Cfg{1, 2}, Cfg{1, 5}, Cfg{2, 4}, Cfg{5, 10}})
        for (int lost : {1, 2, 3, 4})
            ways.push_back(Way{2, false, c, 25, 25, 900, 0, 0, lost});
    Sweep(ways, 200, 100);
}

// Jitter within the time-out (each datagram up to Jitter more) on a path that dies both ways,
// nothing lost first, the death swept: the responder DOWN no earlier than its time-out after it
// last heard the peer, and within a second after.
TEST_F(LinkLapseBreak, APathWithJitterThatDiedBothWaysWaitsForItsTimeOut)
{
    std::vector<Way> ways;
    for (const Cfg c : {Cfg{1, 2}, Cfg{1, 5}, Cfg{2, 4}, Cfg{5, 10}})
        for (uint64_t j : {20ULL, 300ULL})
            if (50 + 2 * j + 100 <= (c.T - c.I) * 1000ULL)
                ways.push_back(Way{2, false, c, 25, 25, 900, 0, j, 0});
    Sweep(ways, 200, 2000);
}

// The path dies toward the initiator only, with a few ms of jitter (any real path's), the
// requests reaching the responder just after its second's check: the lapse second finds the
// echoes lapsed and the requests heard since, and takes it DOWN within the time-out and a second of
// its last echo, at the shortest time-out too. (Read in whole seconds, any measured variation of
// the round trip made the bound of a path dead both ways two seconds at a time-out of 2 s, which
// the lapse second cannot read there: DOWN 3.9 s after the last echo, a second late.)
TEST_F(LinkLapseBreak, APathWithJitterThatDiedTowardTheInitiatorGoesDownAtTheLapse)
{
    uint32_t label = 4000;
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {true, false}) {
            for (const Cfg c : {Cfg{1, 2}, Cfg{1, 3}, Cfg{2, 4}}) {
                for (uint64_t j : {10ULL, 40ULL}) {
                    const Way w{version, keyed, c, 25, 25, 0, 100, j, 0};
                    SCOPED_TRACE(Name(w));
                    AddEnds(version, THIS_BUILD, keyed, c.I, c.T, label++);
                    Path p(version, THIS_BUILD, c.I, w.ToResp, w.ToInit, w.PhResp, w.PhInit);
                    if (j != 0) {
                        auto g = std::make_shared<Lcg>(Lcg{label * 7919ULL});
                        p.Extra = [g, j](bool, Kind, uint64_t) { return g->Next() % (j + 1); };
                    }
                    ASSERT_TRUE(Settle(p, w));
                    const uint64_t cut = s_NowMs;
                    p.Lose = [](bool ToResp, Kind, uint64_t) { return !ToResp; };
                    p.RunUntil(cut + 3000ULL * c.T);
                    ASSERT_NE(p.Down[0], 0U) << "DOWN";
                    EXPECT_LT(p.Down[0] - cut, c.T * 1000ULL + 2000) << "within its time-out and two seconds";
                    EXPECT_LE(p.Down[0] - p.Echoed, c.T * 1000ULL + 1000)
                        << "within its time-out and a second of its last echo";
                    DropEnds(THIS_BUILD);
                }
            }
        }
    }
}

// A steady path whose queue toward the responder fills as it fails: the requests of its last
// second come late (a delay spike the time-out allows: the round trip and the spike within the
// time-out less the interval), then it dies both ways, the death swept across the checks'
// schedule: each request heard draws the next check, so the late ones stay within the checks'
// spacing of the last echo, and the responder waits for its time-out from what it last heard.
TEST_F(LinkLapseBreak, APathWhoseLastRequestsCameLateAndThenDiedBothWaysWaitsForItsTimeOut)
{
    std::vector<Way> ways;
    for (uint8_t version : {2, 1})
        for (const Cfg c : {Cfg{1, 2}, Cfg{1, 5}, Cfg{2, 4}, Cfg{5, 10}})
            for (uint64_t spike : {400ULL, 900ULL})
                if (version == 2 || c.I <= 2) {
                    Way w{version, false, c, 25, 25, 900, 0, 0, 0};
                    w.Spike = spike;
                    ways.push_back(w);
                }
    Sweep(ways, 200, 6000);
}
