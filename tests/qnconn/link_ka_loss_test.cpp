// A link's two ends over a path of a given round trip, on a driven clock: the site's initiator
// (net 1) and this end's responder (net 0) of link 5, each with its second at a phase of its own
// and its tenth-of-a-second run (the asks again) on that phase's grain, the datagrams held for the
// delay of their direction. Two lost exchanges (two requests, two replies, one of each; two checks
// of the responder, two echoes, one of each) leave the link UP at both ends for every interval and
// time-out the datapath takes and every round trip the time-out allows, keyed or not, in both wire
// versions, and toward a peer of an earlier build; a path that really died takes each end DOWN
// within a second after its time-out passed since it last heard the other, and both come back
// once it returns; a reply held up behind the next ones reads as no loss, and every latency the
// initiator measures is the round trip of the request it answers.
#include <gtest/gtest.h>

#include "tests/qnconn/link_ka_world.h"

namespace {

using namespace qnlinkka;

// The receive loss of an end (its current sample and its smoothed one, 1/8000).
std::pair<uint16_t, uint16_t> LossOf(int End)
{
    QN_LINK *l = Path::LinkOf(End);
    std::pair<uint16_t, uint16_t> v;
    {
        std::lock_guard<std::mutex> lg(l->Lock);
        v = {l->RealTimeRcvLossRate, l->RcvLossRate};
    }
    QN_LinkPut(l);
    return v;
}

class LinkKaLossTest : public LinkKaWorld {};

// The configurations of the table: each interval at its shortest time-out (twice the interval),
// and longer ones up to the longest the datapath takes.
struct Config {
    uint8_t I, T;
};
const Config kConfigs[] = {{1, 2}, {1, 5}, {2, 4}, {5, 10}, {20, 40}, {20, 128}};

// The round trips of the table: from a metro path to a satellite's, and one near the longest the
// time-out allows (T less the interval, less a tenth of a second).
std::vector<uint64_t> RoundTrips(const Config &C)
{
    return {25, 75, 150, 250, 500, (C.T - C.I) * 1000ULL - 100};
}

// What the path takes away: the first datagrams of the kinds and directions listed (in order)
// that leave at or after the loss starts.
struct Loss {
    const char *What;
    std::vector<std::pair<bool, Kind>> Take; // (toward the responder, kind)
    bool Checks;                             // it takes the responder's checks or their echoes
};
const Loss kLosses[] = {
    {"nothing lost", {}, false},
    {"two requests lost", {{true, REQUEST}, {true, REQUEST}}, false},
    {"two replies lost", {{false, REPLY}, {false, REPLY}}, false},
    {"a request lost, then a reply", {{true, REQUEST}, {false, REPLY}}, false},
    {"a reply lost, then a request", {{false, REPLY}, {true, REQUEST}}, false},
    {"two checks lost", {{false, CHECK}, {false, CHECK}}, true},
    {"two echoes of checks lost", {{true, ECHO}, {true, ECHO}}, true},
    {"a check lost, then an echo", {{false, CHECK}, {true, ECHO}}, true},
    {"two requests and two echoes lost", {{true, REQUEST}, {true, ECHO}, {true, REQUEST}, {true, ECHO}}, true},
};

// Strictly in the order listed.
Path::LOSE Taker(const Loss &L, uint64_t From, std::shared_ptr<size_t> Taken)
{
    const std::vector<std::pair<bool, Kind>> take = L.Take;
    return [=](bool ToResp, Kind K, uint64_t At) {
        if (At < From || *Taken >= take.size() || take[*Taken].first != ToResp || take[*Taken].second != K)
            return false;
        ++*Taken;
        return true;
    };
}

std::string Name(uint8_t Version, Peer Who, bool Keyed, const Config &C, uint64_t Rtt)
{
    return "version " + std::to_string(Version) + ", " +
           (Who == THIS_BUILD          ? std::string(Keyed ? "keyed" : "keyless")
            : Who == EARLIER_INITIATOR ? std::string("toward an earlier build's initiator")
                                       : std::string("toward an earlier build's responder")) +
           ", interval " + std::to_string(C.I) + " s, time-out " + std::to_string(C.T) + " s, round trip " +
           std::to_string(Rtt) + " ms";
}

} // namespace

// Runs the loss table for one kind of ends: over a path of each round trip (split evenly between
// the directions, or a fifth of it toward the responder), at each interval and time-out, each loss
// of kLosses from a periodic request once the round trip is measured (or half an interval later):
// neither end goes DOWN while the time-out passes three times over, the initiator sends at most
// 1 + QN_LINK_REASKS requests within any interval and the responder at most 2 + QN_LINK_REASKS
// checks within any second; on a path that loses nothing, neither end reads a loss, and the
// initiator sends one request an interval wherever the round trip leaves the time to learn of a
// loss (0.2 s or more below the time-out less the interval). The ends' seconds run at phases of
// their own (the responder's at 900 ms, the initiator's at 0, and the other way round).
class LinkKaLossTable : public LinkKaLossTest {
protected:
    void Run(uint8_t Version, Peer Who, bool Keyed)
    {
        uint32_t label = 100;
        for (const Config &cfg : kConfigs) {
            // Version 1 and the earlier builds: at the shortest intervals.
            if ((Version == 1 || Who != THIS_BUILD) && cfg.I > 2)
                continue;
            for (uint64_t rtt : RoundTrips(cfg)) {
                for (const Loss &loss : kLosses) {
                    if (Who == EARLIER_RESPONDER && loss.Checks)
                        continue; // it sends no checks
                    for (int variant = 0; variant < 2; variant++) {
                        SCOPED_TRACE(Name(Version, Who, Keyed, cfg, rtt) + ", " + loss.What +
                                     (variant == 0 ? ", from a periodic request, even split, phases 900/0"
                                                   : ", half an interval on, a fifth toward the responder, "
                                                     "phases 0/900"));
                        AddEnds(Version, Who, Keyed, cfg.I, cfg.T, label++);
                        const uint64_t toResp = variant == 0 ? rtt / 2 : rtt / 5;
                        Path w(Version, Who, cfg.I, toResp, rtt - toResp, variant == 0 ? 900 : 0,
                               variant == 0 ? 0 : 900);
                        ASSERT_TRUE(BothUp(w, 4000ULL * cfg.I + 3 * rtt + 2000)) << "both ends come UP";
                        // The round trip measured, the path loses from a periodic request on.
                        w.RunUntil(s_NowMs + 4000ULL * cfg.I + 2 * rtt);
                        const uint64_t settle = s_NowMs;
                        w.Watching = true;
                        w.Watch();
                        ASSERT_EQ(w.Down[0] + w.Down[1], 0U);
                        ASSERT_FALSE(w.Periodic.empty());
                        const uint64_t from = w.Periodic.back() + 1000ULL * cfg.I - (variant == 0 ? 0 : 500ULL * cfg.I);
                        auto taken = std::make_shared<size_t>(0);
                        w.Lose = Taker(loss, from, taken);
                        w.RunUntil(from + 3000ULL * cfg.T + 2 * rtt);
                        EXPECT_EQ(*taken, loss.Take.size()) << "taken away";
                        EXPECT_EQ(w.Down[0], 0U) << "the responder stays UP";
                        EXPECT_EQ(w.Down[1], 0U) << "the initiator stays UP";
                        if (w.Live(1)) {
                            EXPECT_LE(Path::MostWithin(w.Requests, 1000ULL * cfg.I, settle), 1U + QN_LINK_REASKS)
                                << "requests an interval";
                        }
                        if (w.Live(0)) {
                            EXPECT_LE(Path::MostWithin(w.Checks, 1000, settle), 2U + QN_LINK_REASKS)
                                << "checks a second";
                        }
                        if (loss.Take.empty()) {
                            for (int e = 0; e < 2; e++) {
                                if (w.Live(e)) {
                                    EXPECT_EQ(LossOf(e), std::make_pair(uint16_t{0}, uint16_t{0}))
                                        << (e == 0 ? "the responder" : "the initiator") << " reads no loss";
                                }
                            }
                            if (w.Live(1) && rtt + 200 <= (cfg.T - cfg.I) * 1000ULL) {
                                EXPECT_EQ(Path::MostWithin(w.Requests, 1000ULL * cfg.I, settle), 1U)
                                    << "nothing lost: one request an interval";
                            }
                        }
                        DropEnds(Who);
                        if (HasFailure())
                            return;
                    }
                }
            }
        }
    }
};

TEST_F(LinkKaLossTable, TwoLostExchangesAreRiddenOutOnEveryPathTheTimeOutAllowsKeyed)
{
    Run(2, THIS_BUILD, true);
}

TEST_F(LinkKaLossTable, TwoLostExchangesAreRiddenOutOnEveryPathTheTimeOutAllowsKeyless)
{
    Run(2, THIS_BUILD, false);
}

TEST_F(LinkKaLossTable, TwoLostExchangesAreRiddenOutInVersionOne)
{
    Run(1, THIS_BUILD, true);
    if (!HasFailure())
        Run(1, THIS_BUILD, false);
}

TEST_F(LinkKaLossTable, TwoLostExchangesAreRiddenOutTowardAnEarlierBuild)
{
    for (uint8_t version : {2, 1}) {
        Run(version, EARLIER_INITIATOR, false);
        if (!HasFailure())
            Run(version, EARLIER_RESPONDER, false);
        if (HasFailure())
            return;
    }
}

// A path that really died takes each end DOWN once its time-out has passed since it last heard
// the other (a request or an echo at the responder, a reply at the initiator), and within a second
// after: the asks again for the answers that no longer come keep nothing UP. Rows: each interval
// and time-out of the table over a path of 150 ms and one near the time-out's limit, keyed and
// not, both versions at the shortest intervals; the path dies a third of an interval after a
// periodic request. Then it comes back: both ends come UP again within the time-out and two
// round trips (the responder still knows the checks it sent while its peer was away, and waits for
// the echo of its loss marker's check as long as the round trip takes).
TEST_F(LinkKaLossTest, APathThatDiedTakesBothEndsDownAtTheirTimeOutAndBothComeBack)
{
    uint32_t label = 3000;
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {true, false}) {
            for (const Config &cfg : kConfigs) {
                if (version == 1 && cfg.I > 2)
                    continue;
                for (uint64_t rtt : {150ULL, (cfg.T - cfg.I) * 1000ULL - 100}) {
                    SCOPED_TRACE(Name(version, THIS_BUILD, keyed, cfg, rtt));
                    AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
                    Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, 600, 300);
                    ASSERT_TRUE(BothUp(w, 4000ULL * cfg.I + 3 * rtt + 2000));
                    w.RunUntil(s_NowMs + 4000ULL * cfg.I + 2 * rtt);
                    ASSERT_FALSE(w.Periodic.empty());
                    w.RunUntil(w.Periodic.back() + 1000ULL * cfg.I + 333ULL * cfg.I);
                    w.Watching = true;
                    w.Watch();
                    ASSERT_EQ(w.Down[0] + w.Down[1], 0U);
                    w.Dead = true;
                    const uint64_t t = cfg.T * 1000ULL;
                    w.RunUntil(s_NowMs + rtt + t + 3000);
                    for (int e = 0; e < 2; e++) {
                        SCOPED_TRACE(e == 0 ? "the responder" : "the initiator");
                        ASSERT_NE(w.Down[e], 0U) << "DOWN";
                        EXPECT_GE(w.Down[e] - w.Heard[e], t) << "not before its time-out";
                        EXPECT_LT(w.Down[e] - w.Heard[e], t + 1000) << "within a second of it";
                    }
                    w.Dead = false;
                    w.Watching = false;
                    EXPECT_TRUE(BothUp(w, t + 2 * rtt + 2000ULL * cfg.I + 2000)) << "both UP again";
                    DropEnds(THIS_BUILD);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// A reply held up on the path behind the replies to the next requests (1.2 s at a round trip of
// 150 ms, past the reply to the request asked again for it and to the next periodic one) is
// believed once it comes: neither end reads a loss, in either version, keyed or not; and every
// latency sample the initiator takes is the round trip of the very request its reply answers (an
// ask again is timed from its own sending, never from its original's), so the largest is the held
// one's and nothing reads above it.
TEST_F(LinkKaLossTest, AReplyHeldUpBehindTheNextOnesReadsAsNoLossAndAsTheRoundTripItHad)
{
    uint32_t label = 4000;
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::string("version ") + std::to_string(version) + (keyed ? ", keyed" : ", keyless"));
            AddEnds(version, THIS_BUILD, keyed, 1, 5, label++);
            Path w(version, THIS_BUILD, 1, 75, 75, 900, 0);
            ASSERT_TRUE(BothUp(w, 8000));
            w.RunUntil(s_NowMs + 6000);
            ASSERT_EQ(LossOf(0), std::make_pair(uint16_t{0}, uint16_t{0}));
            ASSERT_EQ(LossOf(1), std::make_pair(uint16_t{0}, uint16_t{0}));
            const size_t asked = w.Requests.size() - w.Periodic.size();
            w.HoldFrom = w.Periodic.back() + 1000;
            w.HoldMs = 1200;
            w.TrueRtt.clear();
            std::vector<uint16_t> seen;
            for (int i = 0; i < 100; i++) {
                w.RunUntil(s_NowMs + 100);
                QN_LINK *l = Path::LinkOf(1);
                {
                    std::lock_guard<std::mutex> lg(l->Lock);
                    if (seen.empty() || seen.back() != l->RealTimeLatency)
                        seen.push_back(l->RealTimeLatency);
                }
                QN_LinkPut(l);
            }
            EXPECT_EQ(w.HoldMs, 0U) << "a reply was held up";
            EXPECT_GT(w.Requests.size() - w.Periodic.size(), asked) << "it asked again meanwhile";
            EXPECT_EQ(LossOf(0), std::make_pair(uint16_t{0}, uint16_t{0})) << "the responder reads no loss";
            EXPECT_EQ(LossOf(1), std::make_pair(uint16_t{0}, uint16_t{0})) << "the initiator reads no loss";
            ASSERT_FALSE(w.TrueRtt.empty());
            const uint64_t longest = *std::max_element(w.TrueRtt.begin(), w.TrueRtt.end());
            EXPECT_GE(longest, 1350U) << "the held one's";
            for (uint16_t v : seen) {
                const uint64_t ms = v / 8U;
                EXPECT_TRUE(std::find(w.TrueRtt.begin(), w.TrueRtt.end(), ms) != w.TrueRtt.end() || v == 0)
                    << "a latency of " << ms << " ms is no request's round trip";
                EXPECT_LE(ms, longest);
            }
            DropEnds(THIS_BUILD);
            if (HasFailure())
                return;
        }
    }
}
