// An engine tunnel's recovery where a path is hard on it: cuts of one way or both, again and
// again, loss on a path that keeps its order, round trips from 2 to 600 ms, on the two engines and
// the path of tunnel_path_world.h.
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

class CutPath : public World {};

// A path that loses one datagram in a hundred but keeps its order: at such a rate the host has more
// holes than SACK blocks and reports some arrivals a while late, so a segment may go again that
// had arrived. That is a needless resend but no reordering (nothing sent after the segment was
// SACKed before it): the tunnel learns no reordering window, which would hold back the resend of
// every later loss, and runs as fast as before it could learn one.
TEST_F(CutPath, APathThatLosesButKeepsItsOrderIsNotLearnedAsReordering)
{
    const struct {
        uint64_t OneWayMs;
        uint32_t RunMs, PerMille;
    } trips[] = {{25, 8000, 10}, {25, 8000, 30}, {1, 4000, 10}, {300, 25000, 10}};
    for (const auto &trip : trips) {
        SCOPED_TRACE(testing::Message() << 2 * trip.OneWayMs << " ms round trip, " << trip.PerMille << " in 1000 lost");
        Fresh();
        queued = 4000;
        path.OneWayMs = trip.OneWayMs;
        path.Fifo = true;
        ASSERT_TRUE(Establish());
        uint64_t seed = 7;
        const uint32_t perMille = trip.PerMille;
        path.LoseFromA = [&seed, perMille](uint64_t, uint64_t) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % 1000 < perMille;
        };
        const uint64_t resent0 = engine[0]->Statistics.TcpUp.RetransmitPackets, got0 = path.DeliveredToB;
        Transfer(trip.RunMs, [](uint32_t, const ORV_TCPLINK &) {});
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const uint64_t resent = engine[0]->Statistics.TcpUp.RetransmitPackets - resent0;
        printf("%lu ms round trip, %u in 1000 lost: %lu lost, %lu sent again; %.2f datagrams a millisecond; reordering "
               "window %d ms\n",
               static_cast<unsigned long>(2 * trip.OneWayMs), perMille, static_cast<unsigned long>(path.Lost),
               static_cast<unsigned long>(resent), double(path.DeliveredToB - got0) / trip.RunMs,
               _ORV_ETcpReorderWindowMS(&l));
        EXPECT_GT(path.Lost, 50u);
        EXPECT_FALSE(l.Out.IsReordered) << "a path that keeps its order was learned as reordering";
        EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l));
        EXPECT_EQ(0u, a->IStats.RtoCnt);
    }
}
// Nor is a cut of the path: what arrived before it is acknowledged only once the cut is over, by
// the acknowledgement of the resend that fills the hole below it, sooner than that resend could
// be answered. Nothing overtook it. Cuts of one and three seconds, both ways, and two of half a
// second 100 ms apart; the tunnel is back at its rate after each.
TEST_F(CutPath, ACutOfThePathIsNotLearnedAsReordering)
{
    const struct {
        const char *Name;
        uint64_t From, To, From2, To2;
    } rows[] = {
        {"a 1 s cut", 0, 1000, 0, 0},
        {"a 3 s cut", 0, 3000, 0, 0},
        {"two 500 ms cuts 100 ms apart", 0, 500, 600, 1100},
    };
    constexpr uint32_t kWarm = 3000, kAfter = 4000;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        queued = 1000;
        ASSERT_TRUE(Establish());
        const uint64_t t0 = path.Ms + kWarm + 1;
        path.CutFrom = t0 + r.From;
        path.CutTo = t0 + r.To;
        if (r.To2)
            path.MoreCuts.push_back({t0 + r.From2, t0 + r.To2});
        const uint32_t end = kWarm + static_cast<uint32_t>(r.To2 ? r.To2 : r.To);
        std::vector<uint64_t> del;
        Transfer(end + kAfter, [&](uint32_t, const ORV_TCPLINK &) { del.push_back(path.DeliveredToB); });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double before = DeliveredIn(del, kWarm, 1000) / 1000.0;
        const double after = DeliveredIn(del, end + kAfter, 1000) / 1000.0;
        printf("%s: %.1f datagrams a millisecond before, %.1f in the last second; %u time-outs; reordering window "
               "%d ms\n",
               r.Name, before, after, unsigned(a->IStats.RtoCnt), _ORV_ETcpReorderWindowMS(&l));
        EXPECT_GE(after, 0.9 * before);
        EXPECT_FALSE(l.Out.IsReordered) << "a path that keeps its order was learned as reordering";
        EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l));
    }
}

// Cuts beyond the one of both ways for a while: of one way only (A's segments, or B's
// acknowledgements), again and again (a second cut while the tunnel recovers from the first, three
// short ones), of 6 and 10 s (time-outs backed off), with 20 datagrams queued or as many as the
// tunnel takes, and over paths of 2 and 600 ms. After each the tunnel is back at 90 % of its rate
// (over two round trips, or 100 ms) within 1.5 s of the last cut's end, 3 s after a cut of
// several seconds, 15 round trips on the 600 ms path; it runs at its rate a few seconds on, is not
// conservative, and has learned no reordering.
TEST_F(CutPath, EveryKindOfCutIsRiddenOut)
{
    struct Row {
        const char *Name;
        uint64_t OneWayMs;
        uint32_t Queued, WarmMs, BackMs;
        std::vector<std::pair<uint64_t, uint64_t>> Cuts; // from the end of the warm-up: [from, to)
        uint8_t Ways;
    };
    const std::vector<Row> rows = {
        {"both ways 100 ms", 25, 1000, 3000, 1500, {{0, 100}}, 3},
        {"both ways 6 s", 25, 1000, 3000, 3000, {{0, 6000}}, 3},
        {"both ways 10 s", 25, 1000, 3000, 3000, {{0, 10000}}, 3},
        {"A to B only, 500 ms", 25, 1000, 3000, 1500, {{0, 500}}, 1},
        {"A to B only, 2 s", 25, 1000, 3000, 1500, {{0, 2000}}, 1},
        {"B to A only, 500 ms", 25, 1000, 3000, 1500, {{0, 500}}, 2},
        {"B to A only, 2 s", 25, 1000, 3000, 1500, {{0, 2000}}, 2},
        {"500 ms, 300 ms back, 500 ms", 25, 1000, 3000, 1500, {{0, 500}, {800, 1300}}, 3},
        {"three of 200 ms, 400 ms apart", 25, 1000, 3000, 1500, {{0, 200}, {600, 800}, {1200, 1400}}, 3},
        {"500 ms, 20 datagrams queued", 25, 20, 3000, 1500, {{0, 500}}, 3},
        {"500 ms, as many queued as it takes", 25, 0xffffffffu, 3000, 1500, {{0, 500}}, 3},
        {"500 ms over a 2 ms path", 1, 1000, 3000, 1500, {{0, 500}}, 3},
        {"500 ms over a 600 ms path", 300, 4000, 20000, 9000, {{0, 500}}, 3},
        {"2 s over a 600 ms path", 300, 4000, 20000, 9000, {{0, 2000}}, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        queued = r.Queued;
        path.OneWayMs = r.OneWayMs;
        ASSERT_TRUE(Establish());
        const uint64_t t0 = path.Ms + r.WarmMs + 1;
        path.CutFrom = t0 + r.Cuts[0].first;
        path.CutTo = t0 + r.Cuts[0].second;
        path.CutWays = r.Ways;
        for (size_t i = 1; i < r.Cuts.size(); i++)
            path.MoreCuts.push_back({t0 + r.Cuts[i].first, t0 + r.Cuts[i].second});
        const uint32_t cutEnd = r.WarmMs + static_cast<uint32_t>(r.Cuts.back().second);
        const uint32_t span = std::max<uint32_t>(100, 4 * static_cast<uint32_t>(r.OneWayMs));
        std::vector<uint64_t> del;
        double before = 0;
        int32_t back = -1;
        TransferWhile(cutEnd + 30000, [&](uint32_t T, const ORV_TCPLINK &) {
            del.push_back(path.DeliveredToB);
            if (T == r.WarmMs)
                before = DeliveredIn(del, T, 2000) / 2000.0;
            if (T >= cutEnd + span && back < 0 && DeliveredIn(del, T, span) >= 0.9 * before * span)
                back = static_cast<int32_t>(T - cutEnd);
            return back < 0 || T < cutEnd + back + 5000;
        });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double end = DeliveredIn(del, static_cast<uint32_t>(del.size()), 2000) / 2000.0;
        printf("%s: %.1f datagrams a millisecond before; back at 90 %% %d ms after the cut, %.1f two seconds later; "
               "%u time-outs\n",
               r.Name, before, back, end, unsigned(a->IStats.RtoCnt));
        ASSERT_GT(before, 0.3);
        EXPECT_GE(back, 0) << "not back at 90 % within 30 s";
        EXPECT_LE(back, static_cast<int32_t>(r.BackMs));
        EXPECT_GE(end, 0.9 * before);
        EXPECT_FALSE(l.IsConservative);
        EXPECT_FALSE(l.Out.IsReordered);
    }
}

// A path that reorders for a while (a failover onto a path of two links, a change of route) and
// then only loses, as most do: the reordering window the tunnel learned falls back to a step and
// then closes, and the tunnel runs at the rate of one whose path never reordered. One whose path
// goes on reordering (and losing) keeps its window open.
TEST_F(CutPath, AReorderingWindowClosesOnceThePathNoLongerReorders)
{
    constexpr uint32_t kRun = 12000, kLast = 5000;
    const struct {
        const char *Name;
        uint64_t ReorderMs; // from the start; 0: never, ~0: always
        bool WantOpen;
    } rows[] = {
        {"never reordered", 0, false},
        {"reordered for 3 s, then only losing", 3000, false},
        {"reordering and losing throughout", ~0ull, true},
    };
    double clean = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        Fresh();
        queued = 4000;
        ASSERT_TRUE(Establish());
        const uint64_t start = path.Ms, until = r.ReorderMs == ~0ull ? ~0ull : start + r.ReorderMs;
        path.Hold = [until](uint8_t From, bool Data, uint64_t Nth, uint64_t Ms) {
            return Ms < until && From == 0 && Data && Nth % 40 == 0 ? 10u : 0u;
        };
        uint64_t seed = 3;
        const uint64_t lossFrom = start + 4000;
        path.LoseFromA = [&seed, lossFrom](uint64_t, uint64_t Ms) {
            if (Ms < lossFrom)
                return false;
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % 1000 < 10;
        };
        std::vector<uint64_t> del;
        bool learned = false;
        Transfer(kRun, [&](uint32_t, const ORV_TCPLINK &L) {
            del.push_back(path.DeliveredToB);
            learned = learned || _ORV_ETcpReorderWindowMS(&L) > 0;
        });
        const ORV_TCPLINK &l = a->L2W.TcpLink;
        const double rate = DeliveredIn(del, kRun, kLast) / double(kLast);
        printf("%s: %.2f datagrams a millisecond over the last %u ms at 1 %% loss; reordering window %d ms\n", r.Name,
               rate, kLast, _ORV_ETcpReorderWindowMS(&l));
        if (!r.ReorderMs) {
            clean = rate;
            EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l));
            continue;
        }
        EXPECT_TRUE(learned) << "the reordering was learned";
        if (r.WantOpen) {
            EXPECT_GT(_ORV_ETcpReorderWindowMS(&l), 0) << "the path still reorders";
        } else {
            EXPECT_EQ(0, _ORV_ETcpReorderWindowMS(&l)) << "the window outlasted the reordering";
            EXPECT_GE(rate, 0.95 * clean) << "against " << clean << " on a path that never reordered";
        }
    }
}

} // namespace
