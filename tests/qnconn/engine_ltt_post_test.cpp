// A connection's engine tunnels created and deleted on a real engine through its configuration
// events: only the master of each half is created at first, a passive connection creates nothing,
// and deletion leaves every entry Idle and the engine without the tunnels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "engine/platform/orvapi.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelMigrate.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_engine.h"
#include "qnconn/qn_engineltt.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

constexpr uint32_t kConnId = 0x05A00123;
constexpr uint16_t kBase = 0x4500;
constexpr uint16_t kSinglePort = 0x4577; // configured as a connection's only tunnel (no MULTI)

std::set<uint16_t> *g_Configured; // local ports the fake connection layer answers for
std::atomic<int> g_Results{0};    // asynchronous configuration events the engine ran

// While set, the engine reports this entry's tunnel established as soon as its creation is
// posted, before the post returns: what the event handling does then, under the set lock (an
// entry not Creating is taken for an old tunnel and left alone).
QN_ENG_LTT_CFG *g_EstablishSet;
QN_LTT_TUN_INFO *g_EstablishEntry;
void (*g_EventPosted)(uint8_t EngineId);
void EstablishOnPost(uint8_t EngineId)
{
    if (g_EstablishEntry) {
        QN_SpinLock_BH(&g_EstablishSet->Lock);
        QN_LTT_TUN_INFO *e = g_EstablishEntry;
        if (QN_EngLttState(e) == QN_ENG_LTT_STATE_CREATING)
            e->Flags = static_cast<uint8_t>((e->Flags & ~(QN_ENG_LTT_STATE_MASK | QN_LTT_TUN_FLAG_RECOVERING)) |
                                            QN_ENG_LTT_STATE_CREATED);
        QN_SpinUnlock_BH(&g_EstablishSet->Lock);
    }
    if (g_EventPosted)
        g_EventPosted(EngineId);
}

struct SetDeleter {
    void operator()(QN_ENG_LTT_CFG *S) const
    {
        QN_SpinlockDestroy(&S->Lock);
        free(S);
    }
};
using SetPtr = std::unique_ptr<QN_ENG_LTT_CFG, SetDeleter>;

class EngineLttPost : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuEnsureThreadRegistered();
        ownCache = QN_OpaquePacketCacheInit() == 0;
        QN_StatsInit();
        QN_ProcessorThreadsSet(false);
        ASSERT_EQ(0, QN_ProcessorInit());
        ASSERT_EQ(1, QN_EngineNum());
        // The datapath's table with a connection layer that knows this test's tunnels.
        ops = *QN_EnginePlatformOps();
        ops.LttQueryCfg = [](struct _ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg) {
            if (!g_Configured->count(Key->SrcPort))
                return -2;
            Cfg->TunnelId = kConnId * 256u + (Key->SrcPort & 0x5Fu);
            Cfg->Mtu = 1400;
            Cfg->IsMultiLtt = Key->SrcPort == kSinglePort ? 0 : 1;
            return 0;
        };
        ops.AsynEventResultCallback = [](struct _ORV_IO_EVENT *) { g_Results++; };
        g_EventPosted = ops.EventPosted;
        ops.EventPosted = EstablishOnPost;
        g_EstablishEntry = nullptr;
        QN_EnginePlatformSetOps(&ops);
        g_Configured = &configured;
        g_Results = 0;
        savedFlags = ORV_ECfg.TcpFlags;
        ORV_ECfg.TcpFlags = savedFlags | ORV_ETCP_FLAG_LTT_V2;
        // The tunnels' shaper.
        QN_CONF_SHAPER c;
        memset(&c, 0, sizeof(c));
        c.ShaperId = 1;
        c.WanKbps = 100000;
        c.WanInKbps = 100000;
        c.InBurstMs = 30;
        c.OutBurstMs = 30;
        Running([&] { ASSERT_EQ(0, QN_CtlShaperAdd(&c, nullptr)); }, 0);
    }
    void TearDown() override
    {
        Running([] { QN_ShaperDel(1, 1); }, 0);
        ORV_ECfg.TcpFlags = savedFlags;
        QN_ProcessorExit();
        QN_ProcessorThreadsSet(true);
        QN_StatsRelease();
        if (ownCache)
            QN_OpaquePacketCacheRelease();
    }
    SetPtr NewSet()
    {
        SetPtr s(static_cast<QN_ENG_LTT_CFG *>(calloc(1, QN_EngLttCfgSize(4))));
        EXPECT_EQ(0, QN_EngLttInitCfg(kConnId, s.get(), 0, htonl(0x0a000002), htonl(0x0a010002), nullptr, nullptr,
                                      kBase, kBase, 2, 2));
        for (uint32_t i = 0; i < 4; i++)
            configured.insert(s->Entry[i].SrcPort);
        return s;
    }
    // The engine has a tunnel on this local port.
    static bool HasTunnel(uint16_t Port)
    {
        QN_ENGINE_FLOW_TUPLE t{};
        t.IpType = QN_IN_ADDR_TYPE_IPV4;
        const uint32_t a = htonl(0x0a000002), b = htonl(0x0a010002);
        memcpy(&t.SrcIp, &a, 4);
        memcpy(&t.DstIp, &b, 4);
        t.SrcPort = Port;
        t.DstPort = Port;
        t.Proto = 6;
        ORV_TCP_FLOW_STATS st{};
        ORV_TCP_FLOW_STATS_INTERNAL in{};
        // The query waits for the engine's thread, which reads its flow table.
        bool has = false;
        Running([&] { has = QN_EngineLttGetStatsByFlowHook(&t, 0, &st, &in) == 0; }, 0);
        return has;
    }
    // The engine's thread runs while Fn does and until Want events have run (or a deadline passed);
    // the engine is looked at only once it stopped.
    template <typename F>
    static void Running(F Fn, int Want)
    {
        std::atomic<bool> stop{false};
        std::thread runner([&] {
            while (!stop.load())
                QN_EngineWorker(0, 64);
        });
        Fn();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_Results.load() < Want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.store(true);
        runner.join();
    }
    std::set<uint16_t> configured;
    uint32_t savedFlags = 0;
    QN_ENGINE_PLATFORM_OPS ops{};
    bool ownCache = false;
};

TEST_F(EngineLttPost, OnlyTheMastersAreCreatedAndDeletionEndsThemAll)
{
    struct Row {
        const char *Name;
        bool Passive;
        int WantPosted;
        bool StaysClient; // the engines still refuse tunnels a peer opens
    } rows[] = {{"active: the master of each half", false, 2, true},
                {"passive: the peer opens them, so the engines answer", true, 0, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        SetPtr s = NewSet();
        g_Results = 0;
        ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags | ORV_ETCP_FLAG_LTT_CLIENT;
        Running([&] { EXPECT_EQ(0, QN_EngLttCreate(s.get(), kConnId, 0, r.Passive, 1)); }, r.WantPosted);
        EXPECT_EQ(r.WantPosted, g_Results.load());
        EXPECT_EQ(r.StaysClient, (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT) != 0);
        for (uint32_t i = 0; i < 4; i++) {
            EXPECT_EQ(QN_ENG_LTT_STATE_CREATING, QN_EngLttState(&s->Entry[i])) << i;
            const bool master = i == 0 || i == 2;
            EXPECT_EQ(master && !r.Passive, HasTunnel(s->Entry[i].SrcPort)) << "entry " << i;
        }
        EXPECT_NE(0, s->Flags & QN_ENG_LTT_CFG_FLAG_CREATING);

        g_Results = 0;
        Running([&] { EXPECT_EQ(0, QN_EngLttDelete(s.get(), false)); }, 4);
        EXPECT_EQ(4, g_Results.load()) << "every entry that was not Idle is deleted on its engine";
        EXPECT_EQ(0, s->Flags & QN_ENG_LTT_CFG_FLAG_CREATING);
        for (uint32_t i = 0; i < 4; i++) {
            EXPECT_EQ(QN_ENG_LTT_STATE_IDLE, QN_EngLttState(&s->Entry[i]));
            EXPECT_FALSE(HasTunnel(s->Entry[i].SrcPort));
        }
        // A set already Idle has nothing to delete.
        g_Results = 0;
        Running([&] { EXPECT_EQ(0, QN_EngLttDelete(s.get(), true)); }, 0);
        EXPECT_EQ(0, g_Results.load());
    }
    EXPECT_EQ(0, QN_EngLttDelete(nullptr, false));
}

TEST_F(EngineLttPost, AnEntryOnAnEngineThatDoesNotExistIsRefused)
{
    SetPtr s = NewSet();
    s->Entry[0].EngineId = 7;
    EXPECT_EQ(-QN_ERR_NOENGINE, _QN_LttCreate(s.get(), &s->Entry[0], kConnId, 0, 0));
    EXPECT_EQ(QN_ENG_LTT_STATE_IDLE, QN_EngLttState(&s->Entry[0]));
    // Its deletion cannot reach the engine: the entry stays as it is.
    s->Entry[0].Flags = QN_ENG_LTT_STATE_CREATING;
    _QN_LttDelete_NL(s.get(), &s->Entry[0], false);
    EXPECT_EQ(QN_ENG_LTT_STATE_CREATING, QN_EngLttState(&s->Entry[0]));
}

// The engine may report a new tunnel established before the post of its creation has returned;
// that Created stands, for a connection's first tunnels (the entry already Creating) and for a
// recreation (the entry Idle after the old tunnel's deletion). A creation that never reached the
// engine leaves the entry as it was.
TEST_F(EngineLttPost, ATunnelEstablishedWhileItsCreationIsPostedStaysCreated)
{
    const uint8_t idleRecovering = QN_ENG_LTT_STATE_IDLE | QN_LTT_TUN_FLAG_RECOVERING;
    struct Row {
        const char *Name;
        uint8_t Before;   // state and flags of the entry before the creation
        bool Established; // the engine reports it while the post is under way
        bool Refused;     // the engine takes no events
        uint32_t Want;
    } rows[] = {
        {"first tunnels, established during the post", QN_ENG_LTT_STATE_CREATING, true, false,
         QN_ENG_LTT_STATE_CREATED},
        {"recreation, established during the post", idleRecovering, true, false, QN_ENG_LTT_STATE_CREATED},
        {"recreation, not yet established", idleRecovering, false, false, QN_ENG_LTT_STATE_CREATING},
        {"first tunnels, refused", QN_ENG_LTT_STATE_CREATING, false, true, QN_ENG_LTT_STATE_CREATING},
        {"recreation, refused", idleRecovering, false, true, QN_ENG_LTT_STATE_IDLE},
    };
    bool closed = false;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        SetPtr s = NewSet();
        QN_LTT_TUN_INFO *e = &s->Entry[0];
        e->Flags = static_cast<uint8_t>((e->Flags & ~(QN_ENG_LTT_STATE_MASK | QN_LTT_TUN_FLAG_RECOVERING)) | r.Before);
        if (r.Refused && !closed) {
            // From here on (the last rows) the engine takes no more events, as when it stops.
            QN_ENGINE_CTX *eng = QN_EngineGet(0);
            ASSERT_NE(nullptr, eng);
            QN_BaseEngineCloseEvents(QN_EngineOpaque(eng));
            QN_EnginePut(eng);
            closed = true;
        }
        g_EstablishSet = s.get();
        g_EstablishEntry = r.Established ? e : nullptr;
        g_Results = 0;
        int ret = 1;
        Running([&] { ret = _QN_LttCreate(s.get(), e, kConnId, 0, 1); }, r.Refused ? 0 : 1);
        g_EstablishEntry = nullptr;
        EXPECT_EQ(r.Refused ? -QN_ERR_ENGINE_LTT_CREATE_FAILED : 0, ret);
        EXPECT_EQ(r.Want, QN_EngLttState(e));
        EXPECT_EQ(r.Refused, !HasTunnel(e->SrcPort));
        g_Results = 0;
        const int posted = closed || QN_EngLttState(e) == QN_ENG_LTT_STATE_IDLE ? 0 : 1;
        Running([&] { EXPECT_EQ(0, QN_EngLttDelete(s.get(), false)); }, posted);
        EXPECT_FALSE(HasTunnel(e->SrcPort));
    }
}

// A slave is made on its engine, established at once, from its master's export; what the engine
// answers comes back, so a slave it refused is never taken as made.
TEST_F(EngineLttPost, ASlaveIsMadeFromItsMastersExportOrItsEnginesRefusalComesBack)
{
    SetPtr s = NewSet();
    configured.insert(kSinglePort);
    auto exportOf = [](uint16_t Port) {
        ORV_LTT_SRL x;
        memset(&x, 0, sizeof(x));
        x.Params.FlowKey.SrcIp.V4 = 0x0a000002;
        x.Params.FlowKey.DstIp.V4 = 0x0a010002;
        x.Params.FlowKey.SrcPort = Port;
        x.Params.FlowKey.DstPort = Port;
        x.Params.FlowKey.Protocol = 6;
        x.Params.ShaperId = 1;
        x.Params.L2WPriority = x.Params.W2LPriority = 1;
        for (ORV_LTT_TCP_INFO *t : {&x.Internals.TcpL2W, &x.Internals.TcpW2L}) {
            t->Isn = 1000;
            t->SrcWin = 65535;
            t->Mss = 1408;
            t->Rtt = 20;
        }
        return x;
    };
    struct Row {
        const char *Name;
        uint8_t Engine;
        uint16_t Port;
        int Want;
        bool Made;
    } rows[] = {
        {"the slave's own ports", 0, static_cast<uint16_t>(kBase + 1), 0, true},
        {"ports no connection owns", 0, 0x4599, static_cast<int32_t>(ORV_STATUS_NOTEXIST), false},
        {"a tunnel that is not one of several", 0, kSinglePort, static_cast<int32_t>(ORV_STATUS_CONFLICT), false},
        {"an engine that does not exist", 7, static_cast<uint16_t>(kBase + 2), -QN_ERR_NOENGINE, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        const ORV_LTT_SRL x = exportOf(r.Port);
        int ret = 1;
        Running([&] { ret = _QN_CreateSlaverLttOnEngineWait(r.Engine, &x); }, 0);
        EXPECT_EQ(r.Want, ret);
        EXPECT_EQ(r.Made, HasTunnel(r.Port));
    }
    // The set's deletion ends the slave on its engine.
    for (uint32_t i = 0; i < 4; i++)
        s->Entry[i].Flags = QN_ENG_LTT_STATE_CREATING;
    g_Results = 0;
    Running([&] { EXPECT_EQ(0, QN_EngLttDelete(s.get(), false)); }, 4);
    EXPECT_FALSE(HasTunnel(static_cast<uint16_t>(kBase + 1)));
}

} // namespace
