// The engine-wide tunables: their built-in defaults, and a value written by a configuration
// thread while an engine thread reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/private/orvexEngineInternal.h"

namespace {

TEST(EngineConfig, Defaults)
{
    // The built-in values, as the process starts with them: the process's own tunables are
    // changed by every engine created (its forced flags) and by the tests that tune them.
    const auto fresh = std::make_unique<ORV_ENGINE_CONFIG>();
    const ORV_ENGINE_CONFIG &d = *fresh;
    struct Case {
        const char *Name;
        int64_t Got, Want;
    } cases[] = {
        {"MaxMss", d.MaxMss, 1460},
        {"DelayedAckWinDivShift", d.DelayedAckWinDivShift, 3},
        {"LttDelayedAckMS", d.LttDelayedAckMS, 1},
        {"MaxCwndWan", d.MaxCwndWan, 1073741824},
        {"HalfCwndMinSRtt", d.HalfCwndMinSRtt, 500},
        {"L2WLinkLimitMin", d.L2WLinkLimitMin, 256},
        {"TcpFlags", d.TcpFlags, 0},
        {"PmtuTimeoutMS", d.PmtuTimeoutMS, 600000},
        {"FlowShortTimeoutCnt", d.FlowShortTimeoutCnt, 150},
        {"LttPort", d.LttPort, 18000},
        {"LttIdleTimeoutCnt", d.LttIdleTimeoutCnt, 6000},
        {"LttPmtuRegrowMS", d.LttPmtuRegrowMS, 3600000},
        {"ClsfWanAutoOutNonConservDelay", d.ClsfWanAutoOutNonConservDelay, 8000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Want, c.Got) << c.Name;
    // The flags in force once the integration has created an engine.
    EXPECT_EQ(0x583800u, ORV_ETCP_FLAG_SAFE_BYPASS | ORV_ETCP_FLAG_BYPASS_NOSACK | ORV_ETCP_FLAG_NO_PROBE |
                             ORV_ETCP_FLAG_LTT_V2 | ORV_ETCP_FLAG_LTT_DELAY_OPT | ORV_ETCP_FLAG_LTT_CLIENT);
    EXPECT_EQ(0x1006u, ORV_ENGINE_FLAG_DOWN_CTRL | ORV_ENGINE_FLAG_FLOW_CTRL | ORV_ENGINE_FLAG_TRACK_LOSS);
}

// A configuration thread rewrites a 32-bit tunable while an engine thread reads it: the reader
// only ever sees one of the values written (the sanitizer builds check the access itself).
TEST(EngineConfig, ValueWrittenOnOneThreadIsSeenWholeOnAnother)
{
    const uint32_t saved = ORV_ECfg.TcpFlags;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            ORV_ECfg.TcpFlags = (i % 2) ? 0x583800u : 0xa7c47ffu;
        ORV_ECfg.TcpFlags = 0x12345678u;
        done = true;
    });
    bool torn = false;
    while (!done || ORV_ECfg.TcpFlags != 0x12345678u) {
        const uint32_t v = ORV_ECfg.TcpFlags;
        torn |= v != saved && v != 0x583800u && v != 0xa7c47ffu && v != 0x12345678u;
    }
    writer.join();
    EXPECT_FALSE(torn);
    ORV_ECfg.TcpFlags = saved;
}

} // namespace
