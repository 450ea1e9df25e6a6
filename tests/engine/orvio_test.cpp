// The engine registry and configuration events: refusals without an engine, the 48 slots, and
// posters on other threads against an engine thread that drains between its passes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseCfg.h"

namespace {

std::vector<int32_t> g_AsyncResults;

class Registry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ORV_BaseCfgInit(); }
    static void TearDownTestSuite() { ORV_BaseCfgRelease(); }
    void SetUp() override
    {
        g_AsyncResults.clear();
        QN_ENGINE_PLATFORM_OPS ops{};
        ops.AsynEventResultCallback = [](ORV_IO_EVENT *Ev) { g_AsyncResults.push_back(Ev->Result.load()); };
        QN_EnginePlatformSetOps(&ops);
        // Settings answer their tunnel id doubled; a tunnel deletion changes tunnels; a failed
        // tunnel creation answers the engine's status.
        ORV_BaseIoSetEventHandler(ORV_IO_EVENT_ENGINE_SET, [](ORV_OPAQUE_ENGINE *, ORV_IO_EVENT *Ev, BOOL *) {
            return static_cast<int32_t>(Ev->EngineConf.TunnelId * 2);
        });
        ORV_BaseIoSetEventHandler(ORV_IO_EVENT_LTT_TUNNEL_DELETE,
                                  [](ORV_OPAQUE_ENGINE *, ORV_IO_EVENT *, BOOL *Changed) {
                                      *Changed = TRUE;
                                      return 0;
                                  });
        ORV_BaseIoSetEventHandler(ORV_IO_EVENT_LTT_TUNNEL_CREATE, [](ORV_OPAQUE_ENGINE *, ORV_IO_EVENT *, BOOL *) {
            return static_cast<int32_t>(ORV_STATUS_TUNNELLIMIT);
        });
        // The configuration text's handlers (registered by an engine start) stay out of these
        // cases, which show what the queue does for a type without a handler.
        ORV_BaseIoSetEventHandler(ORV_IO_EVENT_PROC_GET, nullptr);
        ORV_BaseIoSetEventHandler(ORV_IO_EVENT_PROC_SET, nullptr);
    }
    void TearDown() override
    {
        for (uint8_t t : {ORV_IO_EVENT_ENGINE_SET, ORV_IO_EVENT_LTT_TUNNEL_DELETE, ORV_IO_EVENT_LTT_TUNNEL_CREATE})
            ORV_BaseIoSetEventHandler(t, nullptr);
        ORV_BaseCfgTextInit();
        QN_EnginePlatformSetOps(nullptr);
    }
    static ORV_IO_EVENT *HeapEvent(uint8_t Type, uint8_t SubType = 0)
    {
        auto *ev = new (ORV_BaseMemAllocZero(sizeof(ORV_IO_EVENT))) ORV_IO_EVENT{};
        ev->Type = Type;
        ev->SubType = SubType;
        return ev;
    }
};

TEST_F(Registry, WithoutAnEngineEveryPostingIsRefused)
{
    ORV_OPAQUE_ENGINE oe{};
    ORV_IO_EVENT ev{};
    EXPECT_EQ(-22, QN_BaseAddEventsWait(&oe, &ev));
    EXPECT_EQ(-22, QN_BaseAddEventsNoWait(&oe, &ev));
    char buf[8] = "keep";
    EXPECT_EQ(0, QN_BaseEngineConfigGet(&oe, buf, sizeof(buf), 3));
    EXPECT_EQ(0, QN_BaseEngineConfigSet(&oe, buf, sizeof(buf), 3));
    EXPECT_STREQ("keep", buf);
    EXPECT_EQ(nullptr, orvexEngineHashByID(0));
}

TEST_F(Registry, SlotsByEngineId)
{
    ORV_OPAQUE_ENGINE e3{}, e48{}, other{};
    e3.EngineId = 3;
    e48.EngineId = 48;
    other.EngineId = 3; // the slot is taken
    ORV_BaseEngineCfgInit(&e3);
    ORV_BaseEngineCfgInit(&e48);
    ORV_BaseEngineCfgInit(&other);
    EXPECT_NE(nullptr, e3.Config);
    EXPECT_EQ(nullptr, e48.Config);
    EXPECT_EQ(nullptr, other.Config);
    EXPECT_EQ(1, QN_BaseGetEngineNum());
    EXPECT_EQ(&e3, orvexEngineHashByID(3));
    EXPECT_EQ(nullptr, orvexEngineHashByID(48));
    EXPECT_EQ(nullptr, orvexEngineHashByID(4));
    ORV_IO_EVENT ev{};
    EXPECT_EQ(-2, QN_BaseAddEventsWait(&e48, &ev)); // registered engines exist, this one is not one
    EXPECT_EQ(-2, QN_BaseAddEventsWait(nullptr, &ev));
    ORV_BaseEngineCfgRelease(&other);
    ORV_BaseEngineCfgRelease(&e48);
    EXPECT_EQ(&e3, orvexEngineHashByID(3));
    ORV_BaseEngineCfgRelease(&e3);
    EXPECT_EQ(0, QN_BaseGetEngineNum());
    EXPECT_EQ(nullptr, orvexEngineHashByID(3));
}

// Two threads post synchronous events to one engine; each returns only after its own event ran,
// with its own result, however the engine thread's passes fall.
TEST_F(Registry, SynchronousPostersEachWaitForTheirOwnEvent)
{
    ORV_OPAQUE_ENGINE oe{};
    ORV_BaseEngineCfgInit(&oe);
    ASSERT_NE(nullptr, oe.Config);
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        while (!stop)
            ORV_BaseIoEventHandler(&oe);
    });
    auto poster = [&](uint32_t Base, std::vector<int32_t> *Results) {
        for (uint32_t i = 0; i < 300; ++i) {
            ORV_IO_EVENT ev{};
            ev.Type = ORV_IO_EVENT_ENGINE_SET;
            ev.EngineConf.TunnelId = Base + i;
            ASSERT_EQ(0, QN_BaseAddEventsWait(&oe, &ev));
            EXPECT_EQ(1u, ev.Done.load());
            Results->push_back(ev.Result.load());
        }
    };
    std::vector<int32_t> r1, r2;
    std::thread t1(poster, 1000, &r1), t2(poster, 5000, &r2);
    t1.join();
    t2.join();
    stop = true;
    engine.join();
    ASSERT_EQ(300u, r1.size());
    ASSERT_EQ(300u, r2.size());
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(2 * (1000 + i), r1[i]);
        EXPECT_EQ(2 * (5000 + i), r2[i]);
    }
    ORV_BaseEngineCfgRelease(&oe);
}

TEST_F(Registry, PassesRunEventsInOrderAndReportTunnelChanges)
{
    ORV_OPAQUE_ENGINE oe{};
    ORV_BaseEngineCfgInit(&oe);
    ASSERT_NE(nullptr, oe.Config);
    struct Case {
        const char *Name;
        std::vector<uint8_t> Types;
        BOOL WantChanged;
        std::vector<int32_t> WantAsync;
    } cases[] = {
        {"empty pass", {}, FALSE, {}},
        {"settings only", {ORV_IO_EVENT_ENGINE_SET}, FALSE, {0}},
        {"a tunnel deletion", {ORV_IO_EVENT_ENGINE_SET, ORV_IO_EVENT_LTT_TUNNEL_DELETE}, TRUE, {0, 0}},
        // A failed creation reaches the integration with its status, then the event is freed.
        {"failed creation", {ORV_IO_EVENT_LTT_TUNNEL_CREATE}, FALSE, {static_cast<int32_t>(ORV_STATUS_TUNNELLIMIT)}},
        // Types without a handler answer -1 (text reads) or have no effect.
        {"unhandled", {ORV_IO_EVENT_PROC_GET, ORV_IO_EVENT_TRACE}, FALSE, {-1, 0}},
    };
    for (const Case &c : cases) {
        g_AsyncResults.clear();
        for (uint8_t t : c.Types)
            ASSERT_EQ(0, QN_BaseAddEventsNoWait(&oe, HeapEvent(t)));
        EXPECT_EQ(c.WantChanged, ORV_BaseIoEventHandler(&oe)) << c.Name;
        EXPECT_EQ(c.WantAsync, g_AsyncResults) << c.Name;
    }
    // Events left pending when the engine goes are freed with its queue.
    ASSERT_EQ(0, QN_BaseAddEventsNoWait(&oe, HeapEvent(ORV_IO_EVENT_ENGINE_SET)));
    ORV_BaseEngineCfgRelease(&oe);
    EXPECT_FALSE(ORV_BaseIoEventHandler(&oe));
}

TEST_F(Registry, ConfigTextCommandsPassTheHandlersFailureOn)
{
    ORV_OPAQUE_ENGINE oe{};
    ORV_BaseEngineCfgInit(&oe);
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        while (!stop)
            ORV_BaseIoEventHandler(&oe);
    });
    char buf[16] = "";
    EXPECT_EQ(-1, QN_BaseEngineConfigGet(&oe, buf, sizeof(buf), 5)); // no reader registered
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_PROC_SET, [](ORV_OPAQUE_ENGINE *, ORV_IO_EVENT *Ev, BOOL *) {
        return Ev->SubType == (0x85 & 0x7f) ? 3 : -22; // a positive count is not passed on
    });
    EXPECT_EQ(0, QN_BaseEngineConfigSet(&oe, buf, sizeof(buf), 0x85));
    EXPECT_EQ(-22, QN_BaseEngineConfigSet(&oe, buf, sizeof(buf), 0x06));
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_PROC_SET, nullptr);
    stop = true;
    engine.join();
    ORV_BaseEngineCfgRelease(&oe);
}

} // namespace
