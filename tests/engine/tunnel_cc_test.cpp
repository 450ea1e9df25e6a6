// The congestion control of an engine tunnel over a path with delay (25 ms each way unless a test
// sets it), on the two engines and the path of tunnel_path_world.h: loss of listed segments, cuts
// both ways, segments held longer, stalls.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <vector>

#include "tests/engine/tunnel_path_world.h"

namespace {

using namespace tunnel_path;

class TunnelPath : public World {};

// One segment lost while the tunnel's window is still small is chance, not a sign that the path
// is narrow: the recovery it starts keeps the window and the tunnel goes on to a window the path
// can fill. A burst that takes a large share of what was sent is congestion, and makes the tunnel
// conservative, as it would a plain flow.
TEST_F(TunnelPath, ALossAmongTheFirstSegmentsLeavesTheWindowFreeToGrow)
{
    struct Row {
        const char *Name;
        std::function<bool(uint64_t, uint64_t)> Lose;
        bool WantConservative;
    } rows[] = {
        {"nothing lost", nullptr, false},
        {"the 30th segment lost", [](uint64_t N, uint64_t) { return N == 30; }, false},
        {"the 3rd segment lost", [](uint64_t N, uint64_t) { return N == 3; }, false},
        {"the 30th and 31st lost", [](uint64_t N, uint64_t) { return N == 30 || N == 31; }, false},
        {"the 30th to 34th lost: one in sixteen", [](uint64_t N, uint64_t) { return N >= 30 && N < 35; }, false},
        {"the 30th to 39th lost: one in eight", [](uint64_t N, uint64_t) { return N >= 30 && N < 40; }, true},
        {"the 30th to 59th lost: one in three", [](uint64_t N, uint64_t) { return N >= 30 && N < 60; }, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        ASSERT_TRUE(Establish());
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        ASSERT_LT(l.Cst.CWnd, ORV_ECfg.HalfCwndLowLimit) << "the window starts small";
        ASSERT_TRUE(l.Out.CanSendSack) << "the tunnel's ends use SACK";
        path.LoseFromA = r.Lose;
        int32_t past1M = -1;
        uint32_t smallest = l.Cst.CWnd;
        Transfer(2000, [&](uint32_t T, const ORV_TCPLINK &L) {
            if (past1M < 0 && L.Cst.CWnd > (1u << 20))
                past1M = static_cast<int32_t>(T);
            if (path.DataSegsFromA > 30 && L.Cst.CWnd < smallest)
                smallest = L.Cst.CWnd;
        });
        EXPECT_EQ(r.Lose ? 1u : 0u, path.Lost ? 1u : 0u) << "the loss happened";
        EXPECT_EQ(r.WantConservative, l.IsConservative != 0);
        EXPECT_EQ(0u, l.IsCongest) << "no mark waits for a later recovery";
        if (!r.WantConservative) {
            EXPECT_GT(past1M, 0) << "the window passed 1 MB within 2 s; smallest after the loss " << smallest
                                 << ", now " << l.Cst.CWnd;
            EXPECT_EQ(0u, a->IStats.RecEnterCongests);
            EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshHigh) * l.Mss, l.MinSsThresh);
        } else {
            EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshLow) * l.Mss, l.MinSsThresh);
            EXPECT_LT(l.Cst.CWnd, 1u << 20) << "congestion holds the window down";
        }
        EXPECT_GT(path.DeliveredToB, 1000u);
    }
}

// Conservative mode, however the tunnel came to it (a burst of losses on its small window, or a
// time-out while the window was small), ends when a later recovery is judged random: the path has
// shown chance loss since, and the window is free to grow again. The later loss comes soon after,
// well within the span without loss that would end the mode too. An engine set up conservative
// keeps its tunnels so.
TEST_F(TunnelPath, ConservativeModeEndsWhenALaterRecoveryIsJudgedRandom)
{
    constexpr uint64_t kLaterMs = 1500; // after the recovery that left the tunnel conservative ended
    struct Row {
        const char *Name;
        uint32_t EngineFlags;
        // What makes the tunnel conservative: A's data segment, by number and by the time since
        // the transfer began.
        std::function<bool(uint64_t, uint64_t)> First;
        bool WantLeft;
    } rows[] = {
        {"a burst on the small window", 0x1006, [](uint64_t N, uint64_t) { return N >= 30 && N < 60; }, true},
        {"a time-out of the small window", 0x1006, [](uint64_t N, uint64_t Ms) { return N >= 30 && Ms < 1500; }, true},
        {"an engine set up conservative", 0x1006 | ORV_ENGINE_FLAG_CONSERV, [](uint64_t, uint64_t) { return false; },
         false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh(r.EngineFlags);
        ASSERT_TRUE(Establish());
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        uint64_t laterNth = 0, calm = 0, laterAt = 0;
        const uint64_t t0 = path.Ms;
        path.LoseFromA = [&](uint64_t N, uint64_t Ms) {
            if (r.First(N, Ms - t0))
                return true;
            // One segment lost a while after the recovery that left the tunnel conservative.
            if (calm && !laterNth && Ms >= calm + kLaterMs) {
                laterNth = N;
                laterAt = Ms - t0;
            }
            return N == laterNth;
        };
        int32_t entered = l.IsConservative ? 0 : -1, left = -1, past1M = -1;
        uint32_t recoveriesAtLeave = 0;
        Transfer(8000, [&](uint32_t T, const ORV_TCPLINK &L) {
            if (entered < 0 && L.IsConservative)
                entered = static_cast<int32_t>(T);
            if (!calm && L.IsConservative && !L.IsInFastRecovery &&
                (!path.Lost || a->IStats.RecLeaveNormals + a->IStats.RecLeaveCongests))
                calm = path.Ms;
            if (entered >= 0 && left < 0 && !L.IsConservative) {
                left = static_cast<int32_t>(T);
                recoveriesAtLeave = a->IStats.RecLeaveNormals;
            }
            if (left >= 0 && past1M < 0 && L.Cst.CWnd > (1u << 20))
                past1M = static_cast<int32_t>(T);
        });
        ASSERT_GE(entered, 0) << "never conservative";
        ASSERT_NE(0u, laterNth) << "the later segment was lost";
        if (r.WantLeft) {
            EXPECT_GE(left, 0) << "conservative to the end; window " << l.Cst.CWnd;
            if (left >= 0) {
                EXPECT_GE(recoveriesAtLeave, 1u) << "left at a recovery's end";
                EXPECT_GE(static_cast<uint64_t>(left), laterAt) << "left at the later loss's recovery";
                EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshHigh) * l.Mss, l.MinSsThresh);
                EXPECT_GT(past1M, 0) << "the window grew past 1 MB after; now " << l.Cst.CWnd;
            }
        } else {
            EXPECT_LT(left, 0) << "left conservative mode";
            EXPECT_TRUE(l.IsConservative);
        }
    }
}

// Under steady chance loss one recovery follows another: each resends what it lost (taking that
// from the window), ends judged random and gives the window back, and the next often starts a few
// milliseconds later, before the link has sent a round trip at the window given back. That next
// recovery keeps the window the one before kept: what was resent does not stay cut from it, so the
// window does not shrink recovery by recovery, nor collapse to the few segments still unanswered
// when a hole has just been filled.
TEST_F(TunnelPath, ARandomRecoveryRightAfterAnotherKeepsItsWindow)
{
    ASSERT_TRUE(Establish());
    uint64_t seed = 12345;
    path.LoseFromA = [&seed](uint64_t, uint64_t) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % 1000 < 10; // one in a hundred
    };
    uint32_t entries = 0, leaves = 0, lastLeave = 0, kept = 0, worstAfter = 0, worstBefore = 0, followed = 0;
    double worst = 2.0;
    Transfer(8000, [&](uint32_t T, const ORV_TCPLINK &L) {
        if (a->IStats.RecLeaveNormals != leaves) {
            leaves = a->IStats.RecLeaveNormals;
            lastLeave = T;
        }
        if (a->IStats.RecEnterNormals == entries)
            return;
        entries = a->IStats.RecEnterNormals;
        // A recovery entered within a round trip of the last one's end, that one having kept a
        // window of its own.
        if (kept && lastLeave && T - lastLeave < static_cast<uint32_t>(L.SRtt)) {
            followed++;
            const double r = static_cast<double>(L.Cst.CWnd) / kept;
            if (r < worst) {
                worst = r;
                worstAfter = L.Cst.CWnd;
                worstBefore = kept;
            }
        }
        kept = L.Cst.CWnd;
    });
    EXPECT_EQ(0u, a->IStats.RecEnterCongests);
    EXPECT_EQ(0u, a->IStats.RtoCnt);
    EXPECT_FALSE(a->L2W.TcpLink.IsConservative);
    ASSERT_GT(followed, 20u) << "recoveries that followed one another: " << followed << " of " << entries;
    EXPECT_GE(worst, 0.9) << "a recovery right after another sized its window to " << worstAfter << " from the "
                          << worstBefore << " the one before kept";
}

// A tunnel's receiver lets one acknowledgement cover what reached it within a millisecond, so
// a bulk transfer draws a fraction of the frames back that a segment each would, and the sender's
// window grows as fast; a gap is still answered at once, so a lost segment is resent as soon as
// with an acknowledgement for every segment.
TEST_F(TunnelPath, TheReceiverAcknowledgesByTheMillisecondAndAGapAtOnce)
{
    const uint16_t saved = ORV_ECfg.LttDelayedAckMS;
    ASSERT_EQ(1u, saved) << "the built-in value";
    struct Result {
        uint64_t Acks, Data, Delivered;
        int32_t Past1M, Resent;
    };
    auto run = [&](uint16_t DelayMs, uint64_t LoseNth) {
        Fresh();
        ORV_ECfg.LttDelayedAckMS = DelayMs;
        Result r{};
        if (!Establish()) {
            ADD_FAILURE() << "no tunnel";
            return r;
        }
        path.LoseFromA = [LoseNth](uint64_t N, uint64_t) { return N == LoseNth; };
        const uint64_t acks0 = path.AcksFromB;
        r.Past1M = r.Resent = -1;
        int32_t lostAt = -1;
        Transfer(2000, [&](uint32_t T, const ORV_TCPLINK &L) {
            if (r.Past1M < 0 && L.Cst.CWnd > (1u << 20))
                r.Past1M = static_cast<int32_t>(T);
            if (lostAt < 0 && path.Lost)
                lostAt = static_cast<int32_t>(T);
            if (lostAt >= 0 && r.Resent < 0 && a->IStats.RecLeaveNormals)
                r.Resent = static_cast<int32_t>(T) - lostAt;
        });
        r.Acks = path.AcksFromB - acks0;
        r.Data = path.DataSegsFromA;
        r.Delivered = path.DeliveredToB;
        ORV_ECfg.LttDelayedAckMS = saved;
        return r;
    };
    for (const uint64_t lose : {uint64_t(0), uint64_t(3000)}) {
        SCOPED_TRACE(lose ? "the 3000th segment lost" : "nothing lost");
        const Result each = run(0, lose), byMs = run(saved, lose);
        EXPECT_GT(each.Acks * 10, each.Data * 9) << "a segment each: " << each.Acks << " for " << each.Data;
        EXPECT_LT(byMs.Acks * 4, byMs.Data) << "by the millisecond: " << byMs.Acks << " for " << byMs.Data;
        EXPECT_GT(byMs.Past1M, 0) << "the window passed 1 MB within 2 s";
        EXPECT_GE(byMs.Delivered * 10, each.Delivered * 9)
            << "delivered " << byMs.Delivered << " against " << each.Delivered;
        if (lose) {
            ASSERT_GE(each.Resent, 0);
            ASSERT_GE(byMs.Resent, 0) << "the recovery ended";
            EXPECT_LE(byMs.Resent, each.Resent + 2) << "the gap was answered at once";
        }
    }
}

// A cut of the path takes the whole flight and every acknowledgement with it, and nothing above
// the lost flight is ever SACKed. Once a segment sent after it gets through (a loss probe, or the
// time-out's resend after a longer cut), what was sent a round trip before is out of the network:
// its resends go as the window allows, and the transfer is back at its rate within a few round
// trips, however long its queue, instead of resending only what each resend's acknowledgement
// freed (about 60 datagrams a second, for tens of seconds).
TEST_F(TunnelPath, AfterACutOfThePathTheTransferIsBackAtItsRateWithinAFewRoundTrips)
{
    constexpr uint32_t kWarm = 3000, kRttMs = 2 * kOneWayMs, kAfter = 30000;
    struct Row {
        uint32_t CutMs, Queued;
    } rows[] = {
        {500, 100}, {500, 1000}, {500, 4000}, {200, 1000}, {1500, 1000}, {2000, 1000}, {2500, 4000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "a cut of " << r.CutMs << " ms, " << r.Queued << " datagrams queued");
        Fresh();
        queued = r.Queued;
        ASSERT_TRUE(Establish());
        std::vector<uint64_t> del;
        const uint32_t cutEnd = kWarm + r.CutMs;
        path.CutFrom = path.Ms + kWarm + 1; // both ways, from the step after kWarm
        path.CutTo = path.CutFrom + r.CutMs;
        double before = 0;
        int32_t first = -1, back = -1;
        uint32_t outOfFlight = 0;
        TransferWhile(cutEnd + kAfter, [&](uint32_t T, const ORV_TCPLINK &) {
            del.push_back(path.DeliveredToB);
            if (T == kWarm)
                before = DeliveredIn(del, T, 1000) / 1000.0;
            outOfFlight = std::max(outOfFlight, ListedOutOfFlight());
            if (T <= cutEnd)
                return true;
            if (first < 0 && del[T - 1] != del[T - 2])
                first = static_cast<int32_t>(T - cutEnd);
            if (T >= cutEnd + 100 && DeliveredIn(del, T, 100) >= 0.9 * before * 100)
                back = static_cast<int32_t>(T - cutEnd);
            return back < 0;
        });
        ASSERT_GT(before, 1.5) << "datagrams a millisecond before the cut";
        ASSERT_GE(first, 0) << "nothing got through after the cut";
        if (back < 0) {
            ADD_FAILURE() << "not back at 90 % of " << before << " datagrams a millisecond within " << kAfter
                          << " ms; first through after " << first << " ms";
            continue;
        }
        printf("a cut of %u ms, %u queued: %.1f datagrams/ms before; first through %d ms and back at 90 %% %d ms "
               "after the cut\n",
               r.CutMs, r.Queued, before, first, back);
        EXPECT_LE(back - first, static_cast<int32_t>(10 * kRttMs))
            << "back within ten round trips of the first through";
        EXPECT_LE(back, 1500) << "back within 1.5 s of the cut's end";
        EXPECT_GT(outOfFlight, 0u) << "the lost flight left the flight while its resends waited";
        EXPECT_FALSE(a->L2W.TcpLink.IsConservative);
    }
}

// Nothing that is still on its way is taken out of the flight: a path that holds some segments a
// fifth or four fifths of a round trip longer (so that later ones overtake them and are SACKed
// first), or that stalls both ways for a while and then delivers everything in order, loses
// nothing, and no segment the tunnel lists is counted out of its flight. The cut is the control:
// there the same reading sees the lost flight leave it.
TEST_F(TunnelPath, ReorderingOrADelaySpikeTakesNothingOutOfTheFlight)
{
    constexpr uint32_t kWarm = 3000, kRun = 4000;
    struct Row {
        const char *Name;
        std::function<uint64_t(uint8_t, bool, uint64_t, uint64_t)> Hold;
        uint64_t CutMs;
        bool WantOut;
    } rows[] = {
        {"every 40th data segment held 10 ms",
         [](uint8_t From, bool Data, uint64_t Nth, uint64_t) { return From == 0 && Data && Nth % 40 == 0 ? 10u : 0u; },
         0, false},
        {"every 500th data segment held 40 ms",
         [](uint8_t From, bool Data, uint64_t Nth, uint64_t) { return From == 0 && Data && Nth % 500 == 0 ? 40u : 0u; },
         0, false},
        {"the path stalls 600 ms both ways", nullptr, 0, false},
        {"the path is cut 500 ms both ways", nullptr, 500, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        ASSERT_TRUE(Establish());
        const uint64_t stall = path.Ms + kWarm, stallEnd = stall + 600;
        path.Hold = r.Hold;
        if (!r.Hold && !r.CutMs)
            path.Hold = [stall, stallEnd](uint8_t, bool, uint64_t, uint64_t Ms) {
                return Ms >= stall && Ms < stallEnd ? stallEnd - Ms : 0u;
            };
        if (r.CutMs) {
            path.CutFrom = stall;
            path.CutTo = stall + r.CutMs;
        }
        uint32_t out = 0, outAt = 0;
        const uint64_t resent0 = engine[0]->Statistics.TcpUp.RetransmitPackets;
        Transfer(kWarm + kRun, [&](uint32_t T, const ORV_TCPLINK &) {
            const uint32_t n = ListedOutOfFlight();
            if (n > out) {
                out = n;
                outAt = T;
            }
        });
        const uint64_t resent = engine[0]->Statistics.TcpUp.RetransmitPackets - resent0;
        printf("%s: %lu resent, at most %u listed out of the flight\n", r.Name, static_cast<unsigned long>(resent),
               out);
        if (!r.WantOut) {
            EXPECT_EQ(0u, out) << "listed and counted out of the flight at " << outAt << " ms";
            EXPECT_EQ(0u, path.Lost);
            EXPECT_EQ(0u, a->IStats.RtoCnt);
            EXPECT_EQ(0u, a->IStats.RecEnterCongests);
            EXPECT_FALSE(a->L2W.TcpLink.IsConservative);
        } else {
            EXPECT_GT(out, 0u);
        }
    }
}

// A path that reorders, as paths over several links or queues do: every 40th data segment held
// 10 ms (a fifth of the round trip), or every 50th overtaken by the three sent after it. The first
// late one may be taken for lost and sent again; its first copy is then answered sooner than the
// copy could be, which shows the path reorders, and from then on a segment later ones overtook
// is given a reordering window before it goes again: a few copies in all, where every late one
// used to go again, and the tunnel runs at the rate of a path that keeps its order.
TEST_F(TunnelPath, AReorderingPathIsLearnedAndItsLateSegmentsAreNotSentAgain)
{
    constexpr uint32_t kRun = 4000;
    const struct {
        const char *Name;
        uint64_t HoldEvery, HoldMs, LateEvery, LatePlaces;
    } rows[] = {
        {"nothing late", 0, 0, 0, 0},
        {"every 40th data segment held 10 ms", 40, 10, 0, 0},
        {"every 50th data segment three places late", 0, 0, 50, 3},
    };
    double inOrder = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        ASSERT_TRUE(Establish());
        const uint64_t every = r.HoldEvery, ms = r.HoldMs;
        if (every)
            path.Hold = [every, ms](uint8_t From, bool Data, uint64_t Nth, uint64_t) {
                return From == 0 && Data && Nth % every == 0 ? ms : 0u;
            };
        path.LateEvery = r.LateEvery;
        path.LatePlaces = r.LatePlaces;
        const uint64_t resent0 = engine[0]->Statistics.TcpUp.RetransmitPackets, got0 = path.DeliveredToB;
        Transfer(kRun, [](uint32_t, const ORV_TCPLINK &) {});
        const uint64_t resent = engine[0]->Statistics.TcpUp.RetransmitPackets - resent0;
        const uint64_t late = every ? path.DataSegsFromA / every : path.Late;
        const double rate = double(path.DeliveredToB - got0) / kRun;
        printf("%s: %lu late, %lu sent again; %.1f datagrams a millisecond\n", r.Name, static_cast<unsigned long>(late),
               static_cast<unsigned long>(resent), rate);
        EXPECT_EQ(0u, path.Lost);
        EXPECT_EQ(0u, a->IStats.RtoCnt);
        if (!every && !r.LateEvery) {
            inOrder = rate;
            EXPECT_EQ(0u, resent);
            continue;
        }
        EXPECT_GT(late, 1000u);
        EXPECT_LE(resent, 5u) << "of " << late << " late segments";
        EXPECT_TRUE(a->L2W.TcpLink.Out.IsReordered);
        EXPECT_EQ(0u, a->L2W.TcpLink.IsCongest) << "no first-loss mark waits for a recovery";
        EXPECT_FALSE(a->L2W.TcpLink.IsConservative);
        EXPECT_GE(rate, 0.9 * inOrder) << "against " << inOrder << " on a path that keeps its order";
    }
}

// The windows a tunnel gives a late segment follow the round trip, from a link across a room to
// one through a satellite: a path that holds every 40th data segment a fifth of its round trip
// longer is learned after a copy or two, and one that loses 1 % has each loss sent again about
// once, with no time-out, at 2, 50 and 600 ms.
TEST_F(TunnelPath, LateAndLostSegmentsAreJudgedByTheRoundTripFrom2To600Ms)
{
    const struct {
        uint64_t OneWayMs;
        uint32_t RunMs;
    } trips[] = {{1, 3000}, {25, 4000}, {300, 15000}};
    for (const auto &trip : trips)
        for (const bool lossy : {false, true}) {
            SCOPED_TRACE(testing::Message() << 2 * trip.OneWayMs << " ms round trip, "
                                            << (lossy ? "1 % lost" : "every 40th held a fifth of it"));
            Fresh();
            path.OneWayMs = trip.OneWayMs;
            ASSERT_TRUE(Establish());
            const uint64_t hold = std::max<uint64_t>(1, 2 * trip.OneWayMs / 5);
            uint64_t seed = 99;
            if (lossy)
                path.LoseFromA = [&seed](uint64_t, uint64_t) {
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    return (seed >> 33) % 1000 < 10;
                };
            else
                path.Hold = [hold](uint8_t From, bool Data, uint64_t Nth, uint64_t) {
                    return From == 0 && Data && Nth % 40 == 0 ? hold : 0u;
                };
            const uint64_t resent0 = engine[0]->Statistics.TcpUp.RetransmitPackets;
            Transfer(trip.RunMs, [](uint32_t, const ORV_TCPLINK &) {});
            const uint64_t resent = engine[0]->Statistics.TcpUp.RetransmitPackets - resent0;
            const uint64_t late = lossy ? 0 : path.DataSegsFromA / 40;
            printf(
                "%lu ms round trip, %s: %lu late, %lu lost, %lu sent again, %lu time-outs; reordering window %d ms\n",
                static_cast<unsigned long>(2 * trip.OneWayMs), lossy ? "1 % lost" : "every 40th held",
                static_cast<unsigned long>(late), static_cast<unsigned long>(path.Lost),
                static_cast<unsigned long>(resent), static_cast<unsigned long>(a->IStats.RtoCnt),
                _ORV_ETcpReorderWindowMS(&a->L2W.TcpLink));
            EXPECT_EQ(0u, a->IStats.RtoCnt);
            if (lossy) {
                EXPECT_GT(path.Lost, 20u);
                EXPECT_LE(resent * 10, path.Lost * 11 + 50) << "about once each";
            } else {
                EXPECT_GT(late, 50u);
                EXPECT_LE(resent, 10u) << "of " << late << " late segments";
            }
        }
}

// A cut of 300 ms among a tunnel's first segments takes a large share of its small window, and
// the tunnel turns conservative (so does a time-out of the small window). The path loses nothing
// after: a span without loss ends the mode, and the tunnel comes back to the rate of a tunnel
// whose path was never cut. An engine set up conservative keeps its tunnels so.
TEST_F(TunnelPath, ConservativeModeEndsAfterASpanWithoutLoss)
{
    constexpr uint32_t kRun = 20000, kLast = 5000;
    auto lastRate = [](const std::vector<uint64_t> &Del) {
        return DeliveredIn(Del, static_cast<uint32_t>(Del.size()), kLast) / double(kLast);
    };
    std::vector<uint64_t> del;
    ASSERT_TRUE(Establish());
    Transfer(2 * kLast, [&](uint32_t, const ORV_TCPLINK &) { del.push_back(path.DeliveredToB); });
    const double clean = lastRate(del);
    printf("never cut: %.1f datagrams a millisecond over the last %u ms\n", clean, kLast);
    struct Row {
        const char *Name;
        uint32_t EngineFlags;
        uint64_t CutMs;
        bool WantLeft;
    } rows[] = {
        {"a 300 ms cut among the first segments", 0x1006, 300, true},
        {"a 1500 ms cut: a time-out of the small window", 0x1006, 1500, true},
        {"an engine set up conservative", 0x1006 | ORV_ENGINE_FLAG_CONSERV, 300, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh(r.EngineFlags);
        ASSERT_TRUE(Establish());
        path.CutAtNth = 30;
        path.CutForMs = r.CutMs;
        del.clear();
        int32_t entered = -1, left = -1;
        Transfer(kRun, [&](uint32_t T, const ORV_TCPLINK &L) {
            del.push_back(path.DeliveredToB);
            if (entered < 0 && L.IsConservative)
                entered = static_cast<int32_t>(T);
            if (entered >= 0 && left < 0 && !L.IsConservative)
                left = static_cast<int32_t>(T);
        });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double rate = lastRate(del);
        printf("%s: conservative from %d ms to %d ms; %.1f datagrams a millisecond over the last %u ms\n", r.Name,
               entered, left, rate, kLast);
        ASSERT_GE(entered, 0) << "never conservative";
        EXPECT_LT(path.CutTo, path.Ms - kRun + 2000u) << "the cut came early";
        if (r.WantLeft) {
            EXPECT_GE(left, 0) << "conservative to the end; window " << l.Cst.CWnd;
            if (left >= 0) {
                EXPECT_GT(left - entered, static_cast<int32_t>(20 * kOneWayMs)) << "the mode lasted some round trips";
            }
            EXPECT_EQ(uint32_t(ORV_ECfg.MinSsThreshHigh) * l.Mss, l.MinSsThresh);
            EXPECT_GE(rate, 0.9 * clean) << "the rate came back";
        } else {
            EXPECT_LT(left, 0) << "left conservative mode";
            EXPECT_LT(rate, 0.5 * clean);
        }
    }
}

} // namespace
