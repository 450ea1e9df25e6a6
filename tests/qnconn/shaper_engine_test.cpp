// Shapers pushed into a running engine: a helper thread plays the engine's processor and runs
// its configuration events while the control API waits on them.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/platform/quiltnetDpConfEngine.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_mem_quarantine.h"
#include "tessel/linux-uspace/qn_rcu.h"

ORV_SCHEDULER *QN_TestEngineScheduler(uint8_t EngineId, uint8_t ShaperId);
void QN_TestEngineShaperBucketState(uint8_t EngineId, uint8_t ShaperId, ORV_BUCKET_STATE *In, ORV_BUCKET_STATE *Out);

namespace {

class ShaperEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuEnsureThreadRegistered();
        ownCache = QN_OpaquePacketCacheInit() == 0;
        QN_StatsInit();
        QN_ProcessorThreadsSet(false);
        ASSERT_EQ(0, QN_ProcessorInit());
        ASSERT_EQ(1, QN_EngineNum());
        runner = std::thread([this] {
            while (!stop.load()) {
                if (held.load()) {
                    parked.store(true);
                    std::this_thread::yield();
                    continue;
                }
                parked.store(false);
                QN_EngineWorker(0, 0);
                // The engine's thread stops, when asked, as soon as it made a shaper's scheduler.
                const int id = holdWhenMade.load();
                if (id >= 0 && QN_TestEngineScheduler(0, static_cast<uint8_t>(id)) != nullptr) {
                    holdWhenMade.store(-1);
                    held.store(true);
                }
            }
        });
    }
    void TearDown() override
    {
        for (uint32_t id = 0; id < QN_SHAPER_MAX; id++)
            QN_ShaperDel(static_cast<uint8_t>(id), 0);
        stop.store(true);
        runner.join();
        QN_ProcessorExit();
        QN_ProcessorThreadsSet(true);
        QN_StatsRelease();
        if (ownCache)
            QN_OpaquePacketCacheRelease();
    }
    // The engine's scheduler of a shaper id (read while no event runs).
    static ORV_SCHEDULER *Scheduler(uint8_t Id)
    {
        ORV_SCHEDULER *s = QN_TestEngineScheduler(0, Id);
        EXPECT_NE(s, nullptr);
        return s;
    }
    bool ownCache = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> held{false};
    std::atomic<bool> parked{false}; // the engine's thread saw held and runs no event
    std::atomic<int> holdWhenMade{-1};
    std::thread runner;
};

TEST_F(ShaperEngine, AddPushesRatesBurstsLimitsAndGuarantees)
{
    QN_CONF_SHAPER c;
    memset(&c, 0, sizeof(c));
    c.ShaperId = 12;
    c.WanKbps = 20000;
    c.WanInKbps = 10000;
    c.SharedNum = 2;
    c.InBurstMs = 30;
    c.OutBurstMs = 40;
    c.BandLimit.Num = 2;
    c.BandLimit.BandLimit[0] = {2, {}, 800, 1600};
    c.BandLimit.BandLimit[1] = {5, {}, 80, 160};
    c.BandDist[1] = 10;
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    const ORV_SHAPER &s = Scheduler(12)->Shaper;
    struct Row {
        const char *What;
        uint32_t Got, Want;
    } rows[] = {
        {"out bytes/ms", s.Cfg.OutBpms[0], 20000 / 8},
        {"in bytes/ms", s.Cfg.InBpms[0], 10000 / 8},
        {"out maximum (scale 2)", s.Cfg.OutMaxBpms, 40000 / 8},
        {"in maximum (scale 2)", s.Cfg.InMaxBpms, 20000 / 8},
        {"in burst ms", s.Cfg.InBurstMS, 30},
        {"out burst ms", s.Cfg.OutBurstMS, 40},
        {"shared priority", s.Cfg.SharedPriority, 7},
        {"priority 2 summed limit out", s.Cfg.OutBpms[2], (1600 + 160) / 8},
        {"priority 5 limit out", s.Cfg.OutBpms[5], 160 / 8},
        {"buckets: 5, 2 and the total", s.BucketCnt, 3},
        {"guarantees", Scheduler(12)->BottomShaper.BucketCnt, 1},
        {"guarantee bucket of priority 1", Scheduler(12)->BottomShaper.PriorityToIndex[1], 0},
        {"guarantee out", Scheduler(12)->BottomShaper.Out[0].Bpms, 2000 / 8},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.Got, r.Want) << r.What;
    EXPECT_NE(Scheduler(12)->Dist.AgentTokenTS, nullptr) << "the token stamp is bound at creation";
    EXPECT_NE(Scheduler(12)->Dist.InExtra, nullptr);

    // The band-limit poster hands back the engine's own shaper, filled on its thread.
    ORV_SHAPER copy;
    memset(&copy, 0xab, sizeof(copy));
    QN_CONF_ENGINE_BANDLIMIT l;
    memset(&l, 0, sizeof(l));
    l.ShaperId = 12;
    l.SharePriority = 7;
    l.Num = 1;
    l.BandLimit[0] = {0, {}, 8000, 16000};
    ASSERT_EQ(QN_BaseDpConfEngineBandLimitSet(0, &l, TRUE, &copy), 0);
    EXPECT_EQ(copy.Cfg.OutBpms[0], 2000u);
    EXPECT_EQ(copy.BucketCnt, s.BucketCnt);
    EXPECT_EQ(copy.Out[copy.BucketCnt - 1].Bpms, 2000u) << "the total's bucket comes last";
    EXPECT_EQ(QN_BaseDpConfEngineBandLimitSet(3, &l, TRUE, &copy), -ENOENT) << "no engine 3";

    QN_ShaperDel(12, 0);
    EXPECT_EQ(QN_TestEngineScheduler(0, 12), nullptr) << "the engine's scheduler goes with the delete";
}

// A band limit of priority 8 (the agent takes priorities up to 8) is no priority of the engines:
// both shapers of such a task install, the entry left out of the engines' limits, not refused.
// A new shaper whose add fails after the engine made its scheduler (its rates here overflow the
// engine's range) is taken out of the engine by the engine's own thread, which may be running
// packets through that scheduler: the add waits for it, and touches nothing of the engine while
// its thread is busy.
TEST_F(ShaperEngine, AFailedFirstAddLeavesTheSchedulerToTheEnginesThread)
{
    QN_CONF_SHAPER c;
    memset(&c, 0, sizeof(c));
    c.ShaperId = 21;
    c.WanKbps = 1000;
    c.WanInKbps = 0xFFFFFFFFu;
    c.SharedNum = 2;
    c.InBurstMs = 10;
    c.OutBurstMs = 20;
    holdWhenMade.store(21);
    std::atomic<bool> done{false};
    int ret = 0;
    std::thread adder([&] {
        QN_RcuEnsureThreadRegistered();
        ret = QN_CtlShaperAdd(&c, nullptr);
        done.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held.load()) << "the engine made the scheduler";
    // The engine's thread is away: the failed add must not reach into the engine now.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!done.load() && std::chrono::steady_clock::now() < quiet)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done.load()) << "the add went on without the engine's thread";
    EXPECT_NE(QN_TestEngineScheduler(0, 21), nullptr) << "destroyed behind the engine's back";
    held.store(false);
    adder.join();
    EXPECT_EQ(ret, -QN_ERR_ENGINE_CONF_FAILED);
    EXPECT_EQ(QN_IsShaperExist(21), 0);
    EXPECT_EQ(QN_TestEngineScheduler(0, 21), nullptr) << "gone once the engine's thread ran again";
}

// An update of a shaper that fails halfway (its inbound rate overflows the engine's range) leaves
// the older entry in place: the engine's shaper, which the update had bound to the new entry's
// token stamp and bucket states, reads the older entry's again before the new one is freed, and
// its buckets keep sane tokens. A good update after it still takes effect.
TEST_F(ShaperEngine, AFailedUpdateLeavesTheEngineOnTheEntryInPlace)
{
    QN_CONF_SHAPER c;
    memset(&c, 0, sizeof(c));
    c.ShaperId = 12;
    c.WanKbps = c.WanInKbps = 20000;
    c.SharedNum = 1;
    c.InBurstMs = c.OutBurstMs = 10;
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    const ORV_SHAPER_DIST before = Scheduler(12)->Dist;
    ASSERT_NE(before.AgentTokenTS, nullptr);

    QN_CONF_SHAPER bad = c;
    bad.WanInKbps = 0xFFFFFFFFu;
    bad.SharedNum = 2;
    EXPECT_EQ(QN_CtlShaperAdd(&bad, nullptr), -QN_ERR_ENGINE_CONF_FAILED);
    QN_CONF_SHAPER stored;
    ASSERT_EQ(QN_ShaperConfGet(12, &stored), 0);
    EXPECT_EQ(stored.WanInKbps, 20000u) << "the older entry stays";
    const ORV_SHAPER_DIST &after = Scheduler(12)->Dist;
    auto at = [](const volatile void *P) { return reinterpret_cast<uintptr_t>(P); };
    EXPECT_EQ(at(after.AgentTokenTS), at(before.AgentTokenTS)) << "the stamp is the older entry's again";
    EXPECT_EQ(at(after.InExtra), at(before.InExtra));
    EXPECT_EQ(at(after.OutExtra), at(before.OutExtra));

    // The freed entry goes back to the system (held back no longer), then the engine refills.
    QN_MemQuarantineDrain();
    held.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!parked.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(parked.load());
    ORV_BUCKET_STATE in[8] = {}, out[8] = {};
    QN_TestEngineShaperBucketState(0, 12, in, out);
    const ORV_SHAPER &s = Scheduler(12)->Shaper;
    ASSERT_GE(s.BucketCnt, 1u);
    for (int i = 0; i < s.BucketCnt; i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(s.Out[i].TokenBytes, 0) << "no debt from a stray order";
        EXPECT_LE(s.Out[i].TokenBytes, static_cast<int32_t>(s.Out[i].BurstBytes));
        EXPECT_GE(s.In[i].TokenBytes, 0);
        EXPECT_LE(s.In[i].TokenBytes, static_cast<int32_t>(s.In[i].BurstBytes));
        EXPECT_EQ(s.Out[i].BurstBytes, 20000u / 8 * 10) << "the bucket keeps its size";
    }
    held.store(false);

    QN_CONF_SHAPER good = c;
    good.WanKbps = 40000;
    ASSERT_EQ(QN_CtlShaperAdd(&good, nullptr), 0);
    EXPECT_EQ(Scheduler(12)->Shaper.Cfg.OutBpms[0], 40000u / 8);
    EXPECT_NE(at(Scheduler(12)->Dist.AgentTokenTS), at(before.AgentTokenTS)) << "bound to the replacing entry";
}

// A residual delete of a full configuration, which does not take the control API's mutex, waits
// for an update of the same shaper that is running: the failing update binds the engine back to
// the entry in place, and the delete then takes the engine's scheduler and that entry away. Run
// side by side, the delete took the scheduler away first and the update made it anew, bound to
// an entry nothing owned any more.
TEST_F(ShaperEngine, ADeleteWaitsForARunningUpdateOfTheSameShaper)
{
    QN_CONF_SHAPER c;
    memset(&c, 0, sizeof(c));
    c.ShaperId = 12;
    c.WanKbps = c.WanInKbps = 20000;
    c.SharedNum = 1;
    c.InBurstMs = c.OutBurstMs = 10;
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    held.store(true); // the update's first setting waits for the engine's thread
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!parked.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(parked.load());
    QN_CONF_SHAPER bad = c;
    bad.WanInKbps = 0xFFFFFFFFu;
    bad.SharedNum = 2;
    int ret = 0;
    std::atomic<bool> deleted{false};
    std::thread updater([&] {
        QN_RcuEnsureThreadRegistered();
        ret = QN_CtlShaperAdd(&bad, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread deleter([&] {
        QN_RcuEnsureThreadRegistered();
        QN_ShaperDel(12, 0);
        deleted.store(true);
    });
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!deleted.load() && std::chrono::steady_clock::now() < quiet)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held.store(false);
    updater.join();
    deleter.join();
    EXPECT_EQ(ret, -QN_ERR_ENGINE_CONF_FAILED);
    EXPECT_EQ(QN_IsShaperExist(12), 0);
    EXPECT_EQ(QN_TestEngineScheduler(0, 12), nullptr) << "the delete came last: no scheduler left";
}

TEST_F(ShaperEngine, BandLimitOfPriorityEightInstallsWithoutIt)
{
    for (uint8_t id : {3, 4}) {
        SCOPED_TRACE(static_cast<int>(id));
        QN_CONF_SHAPER c;
        memset(&c, 0, sizeof(c));
        c.ShaperId = id;
        c.WanKbps = 2000;
        c.WanInKbps = 3000;
        c.SharedNum = 1;
        c.InBurstMs = 10;
        c.OutBurstMs = 20;
        memset(c.BandDist, 10, sizeof(c.BandDist));
        c.BandLimit.Num = 1;
        c.BandLimit.BandLimit[0] = {8, {}, 100, 200};
        ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
        const ORV_SHAPER &s = Scheduler(id)->Shaper;
        EXPECT_EQ(s.Cfg.OutBpms[0], 2000u / 8) << "the total";
        for (int p = 1; p < 8; p++)
            EXPECT_EQ(s.Cfg.OutBpms[p], 0u) << "no limit of priority " << p;
        EXPECT_EQ(Scheduler(id)->BottomShaper.BucketCnt, 7u) << "guarantees of priorities 0 to 6 from the distribution";
        QN_CONF_SHAPER stored;
        ASSERT_EQ(QN_ShaperConfGet(id, &stored), 0);
        EXPECT_EQ(stored.BandLimit.Num, 1u) << "the record keeps what was sent";
        EXPECT_EQ(stored.BandLimit.BandLimit[0].Priority, 8u);
    }
}

TEST_F(ShaperEngine, SettingRowsAsTheEngineTakesThem)
{
    struct Row {
        uint8_t Type;
        uint32_t Value;
        int Result;
    } rows[] = {
        {QN_ENGINE_DATA_wanKbps, 5, 0},       // below 8: 1024 kbit/s
        {QN_ENGINE_DATA_wanKbps, 0, -EINVAL}, // refused
        {QN_ENGINE_DATA_wanInKbps, 16000, 0},  {QN_ENGINE_DATA_wanBurstBytes, 0, -EINVAL},
        {QN_ENGINE_DATA_SchdMaxDelayMS, 0, 0}, // no effect
        {QN_ENGINE_DATA_wanBw, 1, -EINVAL},    // multi-value only
        {QN_ENGINE_CMD_burstMS, 1, -EINVAL},   // multi-value only
    };
    QN_CONF_SHAPER c;
    memset(&c, 0, sizeof(c));
    c.ShaperId = 3;
    c.WanKbps = c.WanInKbps = 1000;
    c.InBurstMs = c.OutBurstMs = 10;
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    for (const Row &r : rows) {
        QN_CONF_ENGINE_SINGLE s = {r.Type, 3, {}, r.Value};
        EXPECT_EQ(QN_BaseDpConfEngineSet(0, &s), r.Result) << int(r.Type) << "=" << r.Value;
    }
    EXPECT_EQ(Scheduler(3)->Shaper.Cfg.OutBpms[0], 128u);
    EXPECT_EQ(Scheduler(3)->Shaper.Cfg.InBpms[0], 2000u);
    EXPECT_EQ(QN_BaseDpConfEngineSet(0, nullptr), -EINVAL);
    EXPECT_EQ(QN_BaseDpConfEngineBandwidthGuaranteesSet(0, nullptr), -EFAULT);
}

} // namespace
