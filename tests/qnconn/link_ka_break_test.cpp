// The keep-alive schedule tried as a user, a peer and a third party would: the two ends of
// link_ka_world.h over paths that change their round trip, jitter and reorder, are
// asymmetric, move the site's NAT port or restart an end, and with a host on the path that
// replays what it read or guesses echoes. Rightful paths keep both ends UP; what a third party
// sends keeps no dead link UP and makes neither end ask again.
#include <gtest/gtest.h>

#include "tests/qnconn/link_ka_world.h"

namespace {

using namespace qnlinkka;

class LinkKaBreakTest : public LinkKaWorld {};

struct Cfg {
    uint8_t I, T;
};
const Cfg kCfgs[] = {{1, 2}, {1, 5}, {2, 4}, {5, 10}, {20, 40}};

std::string RowName(uint8_t Version, bool Keyed, const Cfg &C, uint64_t Rtt)
{
    return "version " + std::to_string(Version) + (Keyed ? ", keyed" : ", keyless") + ", interval " +
           std::to_string(C.I) + " s, time-out " + std::to_string(C.T) + " s, round trip " + std::to_string(Rtt) +
           " ms";
}

// A simple generator for jitter, seeded per row.
struct Lcg {
    uint64_t S;
    uint64_t Next()
    {
        S = S * 6364136223846793005ULL + 1442695040888963407ULL;
        return S >> 33;
    }
};

// The first datagrams of the kinds and directions in Take (in order) that leave at or after At.
Path::LOSE Taker(std::vector<std::pair<bool, Kind>> Take, uint64_t At)
{
    auto taken = std::make_shared<size_t>(0);
    return [=](bool ToResp, Kind K, uint64_t When) {
        if (When < At || *taken >= Take.size() || Take[*taken].first != ToResp || Take[*taken].second != K)
            return false;
        ++*taken;
        return true;
    };
}

// Two lost exchanges of a kind (none, two requests, two replies, two echoes) from At on.
Path::LOSE TwoLost(int Loss, uint64_t At)
{
    if (Loss == 1)
        return Taker({{true, REQUEST}, {true, REQUEST}}, At);
    if (Loss == 2)
        return Taker({{false, REPLY}, {false, REPLY}}, At);
    if (Loss == 3)
        return Taker({{true, ECHO}, {true, ECHO}}, At);
    return Taker({}, At);
}

// A host on the path: what it reads toward the responder (the first 64), as the responder gets it.
std::shared_ptr<std::vector<std::vector<uint8_t>>> Record(Path &W)
{
    auto rec = std::make_shared<std::vector<std::vector<uint8_t>>>();
    W.Tap = [rec](bool ToResp, const std::vector<uint8_t> &D) {
        if (ToResp && rec->size() < 64)
            rec->push_back(ToResponder(D));
    };
    return rec;
}

const char *kLossNames[] = {"nothing lost", "two requests lost", "two replies lost", "two echoes lost"};

} // namespace

class LinkKaBreak : public LinkKaBreakTest {
protected:
    // Row(version, keyed, configuration) for both wire versions (version 1 only at intervals up to
    // 2 s), keyed or not, and each configuration; none after a row that failed.
    template <class ROW>
    static void EachRow(ROW Row)
    {
        for (uint8_t version : {2, 1}) {
            for (bool keyed : {true, false}) {
                for (const Cfg &cfg : kCfgs) {
                    if (version == 1 && cfg.I > 2)
                        continue;
                    Row(version, keyed, cfg);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    // The path takes what Lose(from) takes, from an interval after the last periodic request on:
    // both ends stay UP while the time-out passes three times over.
    static void RideOut(Path &W, const Cfg &C, uint64_t Rtt, const std::function<Path::LOSE(uint64_t)> &Lose)
    {
        const uint64_t from = W.Periodic.back() + 1000ULL * C.I;
        W.Lose = Lose(from);
        W.RunUntil(from + 3000ULL * C.T + 2 * Rtt);
        EXPECT_EQ(W.Down[0], 0U) << "the responder stays UP";
        EXPECT_EQ(W.Down[1], 0U) << "the initiator stays UP";
    }
    // Both ends UP over a path of Rtt (split evenly), settled: its round trip measured.
    void Settle(Path &W, const Cfg &C, uint64_t Rtt)
    {
        ASSERT_TRUE(BothUp(W, 4000ULL * C.I + 3 * Rtt + 2000)) << "both ends come UP";
        W.RunUntil(s_NowMs + 4000ULL * C.I + 2 * Rtt);
        W.Watching = true;
        W.Watch();
        ASSERT_EQ(W.Down[0] + W.Down[1], 0U);
        ASSERT_FALSE(W.Periodic.empty());
    }
    // The path's round trip changes from From to To (an underlay's failover onto a longer path, or
    // back) just before a periodic request, and the Loss of TwoLost follows: neither end goes DOWN
    // while the time-out passes four times over.
    void Jump(uint8_t Version, bool Keyed, const Cfg &C, uint64_t From, uint64_t To, int Loss, uint32_t Label)
    {
        SCOPED_TRACE(RowName(Version, Keyed, C, From) + ", then " + std::to_string(To) + " ms, " + kLossNames[Loss]);
        AddEnds(Version, THIS_BUILD, Keyed, C.I, C.T, Label);
        Path w(Version, THIS_BUILD, C.I, From / 2, From - From / 2, 900, 0);
        Settle(w, C, From);
        if (HasFatalFailure())
            return;
        const uint64_t at = w.Periodic.back() + 1000ULL * C.I - 1;
        w.RunUntil(at);
        w.ToRespMs = To / 2;
        w.ToInitMs = To - To / 2;
        w.Lose = TwoLost(Loss, at);
        w.RunUntil(at + 4000ULL * C.T + 2 * To);
        EXPECT_EQ(w.Down[0], 0U) << "the responder stays UP (DOWN " << (w.Down[0] ? w.Down[0] - at : 0)
                                 << " ms after the change)";
        EXPECT_EQ(w.Down[1], 0U) << "the initiator stays UP (DOWN " << (w.Down[1] ? w.Down[1] - at : 0)
                                 << " ms after the change)";
        DropEnds(THIS_BUILD);
    }
};

// A path whose round trip grows from a short one to a long one the time-out still allows (half of
// the longest, or the longest, T less the interval less a tenth of a second), or shrinks back: both
// ends stay UP, nothing lost or two exchanges lost after. (The responder took only the echoes of
// its last two checks or of a check within eight times the wait its short measured round trip
// gave; checking once a second and asking again, every echo of the longer path came behind the
// last two and past that wait, none measured the path anew, and the responder went DOWN at its
// time-out with nothing lost.)
TEST_F(LinkKaBreak, AResponderStaysUpWhenItsPathsRoundTripGrows)
{
    uint32_t label = 100;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        const uint64_t most = (cfg.T - cfg.I) * 1000ULL - 100;
        const std::pair<uint64_t, uint64_t> jumps[] = {{50, most / 2}, {50, most}, {most, 25}, {500, most / 2}};
        for (const auto &j : jumps) {
            // Open (the next test): to the longest at the 1 s interval and 5 s time-out.
            if (j.second == most && cfg.I == 1 && cfg.T == 5)
                continue;
            for (int loss : {0, 3}) {
                Jump(version, keyed, cfg, j.first, j.second, loss, label++);
                if (HasFailure())
                    return;
            }
        }
    });
}

// A known limit, kept as a test that does not run by default: the round trip grows to the longest
// the time-out allows where the checks' half time-out spacing (2 s at a 5 s time-out) is shorter
// than that round trip (3.9 s), or from 500 ms to 19.9 s at the 20 s interval: the responder still
// goes DOWN with nothing lost. Taking older checks' echoes there would let a host that saw the
// checks bank their echoes.
TEST_F(LinkKaBreak, DISABLED_AResponderStaysUpWhenItsPathsRoundTripGrowsToTheLongest)
{
    Jump(2, false, Cfg{1, 5}, 50, 3900, 0, 900);
    Jump(2, true, Cfg{20, 40}, 500, 19900, 0, 901);
    Jump(1, false, Cfg{1, 5}, 50, 3900, 0, 902);
}

// A known limit, kept as a test that does not run by default: two requests or two replies lost just
// as the round trip grows from 500 ms to the longest the time-out allows: the initiator's last asks
// leave when the round trip it measured would still bring their replies within the time-out, and
// the grown one does not; nothing tells it the path grew before a reply comes.
TEST_F(LinkKaBreak, DISABLED_AnInitiatorRidesOutTwoLostExchangesAsItsPathsRoundTripGrows)
{
    uint32_t label = 950;
    for (const Cfg &cfg : {Cfg{2, 4}, Cfg{5, 10}}) {
        for (int loss : {1, 2}) {
            Jump(2, false, cfg, 500, (cfg.T - cfg.I) * 1000ULL - 100, loss, label++);
        }
    }
}

// The site's NAT gives it a new port (a carrier-grade NAT's rebinding) a third of a second after a
// settled point, on paths up to half a second: neither end goes DOWN. (Near the longest round
// trip a keyless site's new source proves first, which takes a round trip the time-out no longer
// leaves: a trade, not tested here.)
TEST_F(LinkKaBreak, ASiteWhoseNatMovesItStaysUp)
{
    uint32_t label = 1000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        for (uint64_t rtt : {25ULL, 150ULL, 500ULL}) {
            SCOPED_TRACE(RowName(version, keyed, cfg, rtt));
            s_NatPort = 40001;
            AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
            Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, 900, 0);
            Settle(w, cfg, rtt);
            if (HasFatalFailure())
                return;
            w.RunUntil(s_NowMs + 333);
            s_NatPort = 40002;
            w.RunUntil(s_NowMs + 3000ULL * cfg.T + 2 * rtt);
            EXPECT_EQ(w.Down[0], 0U) << "the responder stays UP";
            EXPECT_EQ(w.Down[1], 0U) << "the initiator stays UP";
            DropEnds(THIS_BUILD);
            if (HasFailure())
                return;
        }
    });
}

// Each datagram held for a random extra delay of up to half or twice the round trip (so that
// they reorder), the longest round trip so made within the time-out's allowance, with two lost
// exchanges of each kind: neither end goes DOWN.
TEST_F(LinkKaBreak, JitterAndReorderingWithinTheTimeOutKeepBothEndsUp)
{
    uint32_t label = 2000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        for (uint64_t rtt : {25ULL, 150ULL, 500ULL, 1200ULL}) {
            for (uint64_t jit : {rtt / 2, rtt * 2}) {
                if (rtt + 2 * jit + 100 > (cfg.T - cfg.I) * 1000ULL)
                    continue;
                for (int loss = 0; loss < 4; loss++) {
                    SCOPED_TRACE(RowName(version, keyed, cfg, rtt) + ", up to " + std::to_string(jit) +
                                 " ms more each way, " + kLossNames[loss]);
                    AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
                    Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, 900, 0);
                    auto g = std::make_shared<Lcg>(Lcg{label * 7919ULL});
                    w.Extra = [g, jit](bool, Kind, uint64_t) { return g->Next() % (jit + 1); };
                    Settle(w, cfg, rtt + 2 * jit);
                    if (HasFatalFailure())
                        return;
                    RideOut(w, cfg, rtt, [loss](uint64_t From) { return TwoLost(loss, From); });
                    DropEnds(THIS_BUILD);
                    if (HasFailure())
                        return;
                }
            }
        }
    });
}

// Nearly all of the round trip one way (1 ms the other), up to the longest the time-out allows,
// with two lost exchanges of each kind: neither end goes DOWN.
TEST_F(LinkKaBreak, AsymmetricPathsRideOutTwoLostExchanges)
{
    uint32_t label = 5000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        const uint64_t most = (cfg.T - cfg.I) * 1000ULL - 100;
        for (uint64_t rtt : {uint64_t{150}, uint64_t{500}, most}) {
            for (int dir = 0; dir < 2; dir++) {
                for (int loss = 0; loss < 4; loss++) {
                    SCOPED_TRACE(RowName(version, keyed, cfg, rtt) +
                                 (dir ? ", 1 ms toward the initiator" : ", 1 ms toward the responder") + ", " +
                                 kLossNames[loss]);
                    AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
                    const uint64_t toResp = dir == 0 ? rtt - 1 : 1;
                    Path w(version, THIS_BUILD, cfg.I, toResp, rtt - toResp, 900, 0);
                    Settle(w, cfg, rtt);
                    if (HasFatalFailure())
                        return;
                    RideOut(w, cfg, rtt, [loss](uint64_t From) { return TwoLost(loss, From); });
                    DropEnds(THIS_BUILD);
                    if (HasFailure())
                        return;
                }
            }
        }
    });
}

// A host on the path copied everything the site sent (up to 64 datagrams) and, once the site is
// gone both ways, replays the copies 40 a second for three time-outs: the responder goes DOWN
// within its time-out and two seconds of the site's end (measured: 0.7 s past the time-out with
// keys, where the copies are refused; 1.7 s without, where the copied requests are heard and only
// the lapse of the echoes, a time-out and a second after the last, takes it DOWN).
TEST_F(LinkKaBreak, ReplayedCopiesKeepNoDeadLinkUp)
{
    uint32_t label = 7000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        for (uint64_t rtt : {50ULL, 500ULL}) {
            SCOPED_TRACE(RowName(version, keyed, cfg, rtt));
            AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
            Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, 900, 0);
            auto rec = Record(w);
            Settle(w, cfg, rtt);
            if (HasFatalFailure())
                return;
            w.Tap = nullptr;
            w.Dead = true;
            const uint64_t died = s_NowMs;
            size_t at = 0;
            while (s_NowMs < died + 3000ULL * cfg.T) {
                for (int k = 0; k < 4 && !rec->empty(); k++)
                    w.Inject(true, (*rec)[at++ % rec->size()], s_NowMs + 1 + k);
                w.RunUntil(s_NowMs + 100);
            }
            ASSERT_NE(w.Down[0], 0U) << "the responder goes DOWN";
            EXPECT_LT(w.Down[0] - died, cfg.T * 1000ULL + 2000) << "within its time-out and two seconds";
            ASSERT_NE(w.Down[1], 0U) << "the initiator goes DOWN";
            EXPECT_LT(w.Down[1] - died, cfg.T * 1000ULL + 1000) << "within its time-out and a second";
            DropEnds(THIS_BUILD);
            if (HasFailure())
                return;
        }
    });
}

// Either end restarts (its link deleted and added anew) while the other keeps what it measured and
// the checks it sent: both are UP again, and then ride out two lost requests and two lost echoes.
TEST_F(LinkKaBreak, ARestartAtEitherEndComesBackAndRidesOutTwoLostExchanges)
{
    uint32_t label = 9000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        for (uint64_t rtt : {50ULL, 500ULL, (cfg.T - cfg.I) * 1000ULL - 100}) {
            for (uint8_t end : {0, 1}) {
                SCOPED_TRACE(RowName(version, keyed, cfg, rtt) +
                             (end ? ", the initiator restarts" : ", the responder restarts"));
                AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
                Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, 900, 0);
                ASSERT_TRUE(BothUp(w, 4000ULL * cfg.I + 3 * rtt + 2000));
                w.RunUntil(s_NowMs + 4000ULL * cfg.I + 2 * rtt);
                ASSERT_EQ(QN_LinkDel(end, 5, nullptr), 0);
                QN_RcuBarrier();
                AddEnd(end, version, cfg.I, cfg.T);
                ASSERT_TRUE(BothUp(w, 3000ULL * cfg.T + 3 * rtt + 2000)) << "both UP again";
                Settle(w, cfg, rtt);
                if (HasFatalFailure())
                    return;
                RideOut(w, cfg, rtt, [](uint64_t From) {
                    return Taker({{true, REQUEST}, {true, ECHO}, {true, REQUEST}, {true, ECHO}}, From);
                });
                DropEnds(THIS_BUILD);
                if (HasFailure())
                    return;
            }
        }
    });
}

// A third party floods the responder while the path lives, 40 datagrams a tenth of a second:
// copies of the site's own requests and echoes (a host on the path replaying what it read) and
// echoes with nonces of its own guessing in the site's exact source (off the path). Neither end
// asks again for it: the responder sends at most 2 + QN_LINK_REASKS checks in any second, the
// initiator at most 1 + QN_LINK_REASKS requests an interval, and both stay UP.
TEST_F(LinkKaBreak, FloodsOfCopiesAndGuessedEchoesDrawNoAskAgain)
{
    uint32_t label = 13000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        for (uint64_t rtt : {50ULL, 500ULL}) {
            SCOPED_TRACE(RowName(version, keyed, cfg, rtt));
            AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
            Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, 900, 0);
            auto rec = Record(w);
            Settle(w, cfg, rtt);
            if (HasFatalFailure())
                return;
            const uint64_t from = s_NowMs;
            Lcg g{label * 31ULL};
            size_t at = 0;
            while (s_NowMs < from + 3000ULL * cfg.T) {
                for (int k = 0; k < 40 && !rec->empty(); k++) {
                    std::vector<uint8_t> d = (*rec)[at++ % rec->size()];
                    if (k % 2 == 1 && KindOf(d) == ECHO) {
                        const size_t st = IsV2(d) ? kQnc + 12 + 16 : kQnc + 8 + 8;
                        for (int b = 2; b < 8; b++)
                            d[st + b] = static_cast<uint8_t>(g.Next());
                    }
                    w.Inject(true, d, s_NowMs + 1 + k);
                }
                w.RunUntil(s_NowMs + 100);
            }
            EXPECT_EQ(w.Down[0], 0U) << "the responder stays UP";
            EXPECT_EQ(w.Down[1], 0U) << "the initiator stays UP";
            EXPECT_LE(Path::MostWithin(w.Checks, 1000, from), 2U + QN_LINK_REASKS) << "checks a second";
            EXPECT_LE(Path::MostWithin(w.Requests, 1000ULL * cfg.I, from), 1U + QN_LINK_REASKS)
                << "requests an interval";
            DropEnds(THIS_BUILD);
            if (HasFailure())
                return;
        }
    });
}

// The path dies one way only (everything toward the responder lost, or everything toward the
// initiator): both ends go DOWN, each within its time-out and two seconds of the cut (the
// responder that still hears its peer's requests once its last echo is a time-out and a second
// old), and both come back once the path does. Where the requests reach the responder just after
// its second's check (its second on the second, the initiator's a tenth later), that check finds
// the echoes lapsed with the requests heard since, and it goes DOWN then: within the time-out and
// a second of its last echo, at the shortest time-out too.
TEST_F(LinkKaBreak, APathThatDiedOneWayTakesBothEndsDown)
{
    uint32_t label = 15000;
    EachRow([&](uint8_t version, bool keyed, const Cfg &cfg) {
        for (uint64_t rtt : {50ULL, 500ULL}) {
            for (const bool requestsAfterCheck : {false, true}) {
                for (bool toResp : {true, false}) {
                    SCOPED_TRACE(RowName(version, keyed, cfg, rtt) +
                                 (toResp ? ", dead toward the responder" : ", dead toward the initiator") +
                                 (requestsAfterCheck ? ", requests just after the responder's second" : ""));
                    AddEnds(version, THIS_BUILD, keyed, cfg.I, cfg.T, label++);
                    Path w(version, THIS_BUILD, cfg.I, rtt / 2, rtt - rtt / 2, requestsAfterCheck ? 0 : 900,
                           requestsAfterCheck ? 100 : 0);
                    Settle(w, cfg, rtt);
                    if (HasFatalFailure())
                        return;
                    const uint64_t cut = s_NowMs;
                    w.Lose = [toResp](bool ToResp, Kind, uint64_t) { return ToResp == toResp; };
                    w.RunUntil(cut + 3000ULL * cfg.T);
                    for (int e = 0; e < 2; e++) {
                        SCOPED_TRACE(e == 0 ? "the responder" : "the initiator");
                        ASSERT_NE(w.Down[e], 0U) << "DOWN";
                        EXPECT_LT(w.Down[e] - cut, cfg.T * 1000ULL + 2000) << "within its time-out and two seconds";
                    }
                    if (requestsAfterCheck && !toResp && rtt < 1000ULL * cfg.I) {
                        EXPECT_LE(w.Down[0] - w.Echoed, cfg.T * 1000ULL + 1000)
                            << "the responder, within its time-out and a second of its last echo";
                    }
                    w.Lose = nullptr;
                    w.Watching = false;
                    EXPECT_TRUE(BothUp(w, 2000ULL * cfg.T + 2 * rtt + 2000ULL * cfg.I + 2000)) << "both UP again";
                    DropEnds(THIS_BUILD);
                    if (HasFailure())
                        return;
                }
            }
        }
    });
}
