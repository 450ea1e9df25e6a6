#include <gtest/gtest.h>

#include "tessel/common/link_quality.h"

TEST(LinkQuality, LossSamples)
{
    struct Case {
        const char *name;
        uint32_t lastSend, send, lastRecv, recv;
        uint16_t smoothedBefore;
        bool sampled;
        uint16_t cur, smoothedAfter;
    } cases[] = {
        {"99 sent is too few", 0, 99, 0, 0, 500, false, 0, 500},
        {"10 % loss", 0, 100, 0, 90, 0, true, 800, 100},
        {"total loss is capped at 25 %", 0, 100, 0, 0, 0, true, 2000, 250},
        {"more received than sent", 0, 100, 0, 150, 800, true, 0, 700},
        {"counters wrap", 0xffffffc0, 0x40, 0xffffffc0, 0x30, 0, true, 1000, 125},
        {"large counts do not overflow", 0, 0x7fffffff, 0, 0x5fffffff, 0, true, 2000, 250},
        {"smoothing weight 1/8", 1000, 1200, 500, 690, 1000, true, 400, 925},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t lastSend = c.lastSend, lastRecv = c.lastRecv;
        uint16_t smoothed = c.smoothedBefore, cur = 0xbeef;
        EXPECT_EQ(QN_LossRate(c.send, &lastSend, c.recv, &lastRecv, &smoothed, &cur), c.sampled ? TRUE : FALSE);
        EXPECT_EQ(smoothed, c.smoothedAfter);
        if (c.sampled) {
            EXPECT_EQ(cur, c.cur);
            EXPECT_EQ(lastSend, c.send);
            EXPECT_EQ(lastRecv, c.recv);
        } else {
            EXPECT_EQ(cur, 0xbeef);
            EXPECT_EQ(lastSend, c.lastSend);
        }
    }
    // A count below the last one is a sender that started anew (its count from 1): no sample, and
    // the next one runs from there instead of reading four billion packets as sent.
    {
        uint32_t lastSend = 5000, lastRecv = 4000;
        uint16_t smoothed = 80, cur = 0xbeef;
        EXPECT_FALSE(QN_LossRate(10, &lastSend, 4002, &lastRecv, &smoothed, &cur));
        EXPECT_EQ(lastSend, 10U);
        EXPECT_EQ(lastRecv, 4002U);
        EXPECT_EQ(smoothed, 80);
        EXPECT_TRUE(QN_LossRate(210, &lastSend, 4202, &lastRecv, &smoothed, &cur));
        EXPECT_EQ(cur, 0) << "what was sent since arrived";
    }
    uint32_t s = 0, r = 0;
    EXPECT_FALSE(QN_LossRate(200, &s, 200, &r, nullptr, nullptr));
    uint16_t sm = 0;
    EXPECT_TRUE(QN_LossRate(200, &s, 200, &r, &sm, nullptr)) << "the current rate is optional";
}

TEST(LinkQuality, DualLoss)
{
    uint16_t out = 0;
    EXPECT_EQ(QN_DualLossRate(800, 800, &out), 1520);
    EXPECT_EQ(out, 1520);
    EXPECT_EQ(QN_DualLossRate(0, 0, nullptr), 0);
    EXPECT_EQ(QN_DualLossRate(8000, 0, nullptr), 8000);
    EXPECT_EQ(QN_DualLossRate(4000, 4000, nullptr), 6000);
}

TEST(LinkQuality, LatencyAndJitter)
{
    struct Case {
        const char *name;
        uint32_t send, recv;
        uint16_t latBefore, jitBefore;
        bool explosion;
        uint16_t latAfter, jitAfter, curLat, curJit;
    } cases[] = {
        {"first sample", 1000, 1010, 0, 0, false, 80, 0, 80, 0},
        {"same millisecond counts as 1 ms", 1000, 1000, 0, 0, false, 8, 0, 8, 0},
        {"rise from 5 ms to 50 ms", 1000, 1050, 40, 0, true, 85, 45, 400, 360},
        {"rise from 100 ms", 1000, 1131, 800, 100, true, 831, 118, 1048, 248},
        {"from 6 ms at most to 16 ms", 0, 250, 50, 0, true, 128, 243, 2000, 1950},
        {"from 8 ms exactly also to 16 ms", 0, 100, 64, 0, true, 128, 92, 800, 736},
        {"at most doubles above 8 ms", 0, 200, 100, 0, true, 200, 187, 1600, 1500},
        {"steady", 0, 10, 80, 8, false, 80, 7, 80, 0},
        {"jitter at most doubles", 0, 20, 80, 4, false, 90, 8, 160, 80},
        {"counters wrap", 0xfffffff0, 0x10, 0, 0, false, 256, 0, 256, 0},
        {"a very late reply saturates", 0, 9000, 0, 0, false, 0xffff, 0, 0xffff, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t lat = c.latBefore, jit = c.jitBefore, curLat = 0, curJit = 0;
        EXPECT_EQ(QN_LatencyJitter(c.recv, c.send, &lat, &curLat, &jit, &curJit), c.explosion ? TRUE : FALSE);
        EXPECT_EQ(lat, c.latAfter);
        EXPECT_EQ(jit, c.jitAfter);
        EXPECT_EQ(curLat, c.curLat);
        EXPECT_EQ(curJit, c.curJit);
    }
    uint16_t lat = 0;
    EXPECT_FALSE(QN_LatencyJitter(10, 0, &lat, nullptr, nullptr, nullptr));
    EXPECT_EQ(lat, 0) << "nothing is written without both smoothed values";
    EXPECT_EQ(QN_Diff32(0xfffffffe, 1), 3u);
}
