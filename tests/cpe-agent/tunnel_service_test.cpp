// The tunnel service's notices: exact json-c spaced text with its NUL, the wait for pending access
// names driven tick by tick, and the close that cancels a pending open.
#include "cpe-agent/src/services/tunnel_service.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpe-agent/src/core/agent_registry.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/cpe-agent/bypass_recorder.h"

namespace {

// The access-name module as the tunnel service sees it through the core's hooks: whether names
// are still downloading, how often the download list was emptied, and the desktop UI name calls.
std::atomic<bool> g_AcsPending{false};
// Atomic because the real timer can call the hooks while the test thread sleeps or reads the
// count.
std::atomic<uint32_t> g_AcsClears{0};
// What the name hook returns: 0 for success, or the negative errno a test sets.
std::atomic<int> g_MobileUIResult{0};
std::mutex g_MobileUILock;
// Each call appends its name and a semicolon, so one string shows both order and number of calls.
// Guarded by g_MobileUILock.
std::string g_MobileUICalls;

BOOL FakeIsAcsNameReady(void)
{
    return g_AcsPending.load() ? FALSE : TRUE;
}
void FakeClearAccessUnitList(void)
{
    g_AcsClears++;
}
int FakeSetMobileUIAccessUnit(const char *AcsName)
{
    std::lock_guard<std::mutex> g(g_MobileUILock);
    // The null case is recorded as text, since building a std::string from a null pointer is
    // undefined. The call is noted before the result is chosen, so failing calls show up too.
    g_MobileUICalls += std::string(AcsName != nullptr ? AcsName : "(null)") + ";";
    return g_MobileUIResult.load();
}
void FakeAcsSetPending(bool Pending)
{
    g_AcsPending.store(Pending);
}
uint32_t FakeAcsClearCount(void)
{
    return g_AcsClears.load();
}
std::string FakeAcsMobileUICalls(void)
{
    std::lock_guard<std::mutex> g(g_MobileUILock);
    return g_MobileUICalls;
}
void FakeAcsSetMobileUIResult(int Result)
{
    g_MobileUIResult.store(Result);
}
void FakeAcsReset(void)
{
    // The lock is for the string; the other three are atomic by themselves.
    std::lock_guard<std::mutex> g(g_MobileUILock);
    g_AcsPending.store(false);
    g_AcsClears.store(0);
    g_MobileUIResult.store(0);
    g_MobileUICalls.clear();
}

std::mutex g_SentLock;
std::vector<std::string> g_Sent;
// Returned after the notice has been recorded, so a failing hook still leaves its notice in
// g_Sent.
int g_HookResult = 0;

// Keeps the bytes exactly as handed over, NUL included.
int CaptureHook(const void *Data, size_t Size)
{
    std::lock_guard<std::mutex> g(g_SentLock);
    // Size sets the length, so an embedded or final NUL is kept and can be compared.
    g_Sent.emplace_back(static_cast<const char *>(Data), Size);
    return g_HookResult;
}

// Returns a copy, which the test can compare without holding the lock while the timer may still
// add notices.
std::vector<std::string> Sent()
{
    std::lock_guard<std::mutex> g(g_SentLock);
    return g_Sent;
}

// Takes strlen + 1 bytes; the usual conversion from a C string would stop before the NUL. "{
// \"type\": 0 }" has 13 characters and gives 14 bytes, the size the hook must receive.
std::string Nul(const char *Text)
{
    return std::string(Text, strlen(Text) + 1);
}

const std::string kOpen = Nul("{ \"type\": 0 }");
const std::string kTimeout = Nul("{ \"type\": 10 }");

class TunnelServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service keeps its state between tests, so it is reset first. With manual ticks, time
        // moves only when a test calls the tick function, which makes the waiting tests exact and
        // fast.
        QN_TunnelServiceReset();
        QN_TunnelServiceSetManualTicks(TRUE);
        saved_ = g_AgentCoreHooks;
        g_AgentCoreHooks.IsAcsNameReady = FakeIsAcsNameReady;
        g_AgentCoreHooks.ClearAccessUnitListAfterVpnEnable = FakeClearAccessUnitList;
        g_AgentCoreHooks.SetMobileUIAccessUnit = FakeSetMobileUIAccessUnit;
        FakeAcsReset();
        qnagenttest::BypassRecorderInstall();
        QN_AgentSetVpnServiceOps(CaptureHook);
        std::lock_guard<std::mutex> g(g_SentLock);
        g_Sent.clear();
        g_HookResult = 0;
    }
    void TearDown() override
    {
        // Done while the fakes are still in the hook table, before it is replaced below.
        QN_TunnelServiceReset();
        QN_TunnelServiceSetManualTicks(FALSE);
        FakeAcsReset();
        g_AgentCoreHooks = saved_;
    }
    QN_AGENT_CORE_HOOKS saved_;
    // The initialiser leaves has_errorcode at 0, so the task carries no code unless a test sets
    // both the flag and the value.
    static EnableVPN Enable(bool On)
    {
        EnableVPN m = ENABLE_VPN__INIT;
        m.enable = On;
        return m;
    }
};

TEST_F(TunnelServiceTest, EnableWithNamesReadyOpensAtOnce)
{
    EnableVPN m = Enable(true);
    // With no names pending, the notice is sent within the call itself, without a tick.
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{kOpen});
    EXPECT_TRUE(QN_IsEnableVpn());
    EXPECT_EQ(FakeAcsClearCount(), 1U);
    EXPECT_EQ(FakeAcsMobileUICalls(), "AcesMobileUI;");
    EXPECT_EQ(qnagenttest::BypassCalls(), "0:AcesMobileUI:4;");

    // A repeated enable runs the whole open sequence again.
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EXPECT_EQ(Sent().size(), 2U);
    EXPECT_EQ(qnagenttest::BypassCalls(), "0:AcesMobileUI:4;0:AcesMobileUI:4;");
}

TEST_F(TunnelServiceTest, AccessNameFailureSkipsBypassButStillOpens)
{
    // The name hook's failure is not passed on: the task still returns 0 and sends the open
    // notice, and only the bypass call is left out.
    FakeAcsSetMobileUIResult(-ENOENT);
    EnableVPN m = Enable(true);
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{kOpen});
    EXPECT_EQ(qnagenttest::BypassCalls(), "");
}

TEST_F(TunnelServiceTest, CloseNoticesCarryTheErrorCode)
{
    struct Case {
        bool HasCode;
        // The field is unsigned but the notice prints it signed: -5 is stored as 4294967291 and
        // must come out as -5. Without a code the notice carries 0.
        uint32_t Code;
        std::string Want;
    } cases[] = {
        {false, 0, Nul("{ \"type\": 1, \"errorCode\": 0 }")},
        {true, static_cast<uint32_t>(-5), Nul("{ \"type\": 1, \"errorCode\": -5 }")},
        {true, 17, Nul("{ \"type\": 1, \"errorCode\": 17 }")},
    };
    for (const Case &c : cases) {
        // Empties g_Sent for each case, as the comparison below expects exactly one notice.
        SetUp();
        EnableVPN m = Enable(false);
        m.has_errorcode = c.HasCode;
        m.errorcode = c.Code;
        EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
        EXPECT_EQ(Sent(), std::vector<std::string>{c.Want});
        EXPECT_FALSE(QN_IsEnableVpn());
    }
}

TEST_F(TunnelServiceTest, RefusedTasksSendNothing)
{
    EnableVPN withCode = Enable(true);
    // An error code belongs to a close; an enable that carries one is refused.
    withCode.has_errorcode = 1;
    withCode.errorcode = 3;
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&withCode), -EINVAL);
    EXPECT_EQ(QN_ConfigClientTunnelSetting(nullptr), -EINVAL);
    EXPECT_EQ(QN_ConfigClientTrafficSetting(nullptr), -EINVAL);

    // Two servers are the most accepted: the notice test sends two, and a third gets the whole
    // task refused, not shortened.
    uint32_t three[] = {0x08080808, 0x01010101, 0x09090909};
    MobileTrafficObject t = MOBILE_TRAFFIC_OBJECT__INIT;
    t.n_dns = 3;
    t.dns = three;
    EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), -EINVAL);

    // A count without values is refused too.
    t.n_dns = 1;
    t.dns = nullptr;
    EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), -EINVAL);

    // Many values: the debug summary is cut at its buffer, then the task is refused.
    std::vector<uint32_t> many(500, 0xffffffffU);
    t.n_dns = many.size();
    t.dns = many.data();
    EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), -EINVAL);

    // Checked once at the end, so it covers all the refusals above.
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(QN_IsEnableVpn());
}

TEST_F(TunnelServiceTest, DnsAndInterfaceNotices)
{
    // The highest byte comes first in the address: 0xC0A80001 is C0.A8.00.01, that is 192.168.0.1.
    uint32_t two[] = {0x08080808, 0x01010101};
    MobileTrafficObject t = MOBILE_TRAFFIC_OBJECT__INIT;
    EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), 0); // no server: nothing to send
    t.n_dns = 2;
    t.dns = two;
    EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), 0);
    t.n_dns = 1;
    uint32_t one[] = {0xC0A80001};
    t.dns = one;
    EXPECT_EQ(QN_ConfigClientTrafficSetting(&t), 0);
    EXPECT_EQ(QN_SetTunnelServiceIntfIp("10.8.0.2/24"), 0);
    std::vector<std::string> want = {
        Nul("{ \"dnsList\": [ \"8.8.8.8\", \"1.1.1.1\" ], \"type\": 7 }"),
        Nul("{ \"dnsList\": [ \"192.168.0.1\" ], \"type\": 7 }"),
        Nul("{ \"type\": 6, \"vpnIntfIp\": \"10.8.0.2\\/24\" }"),
    };
    // Four calls give three notices, as the one without servers succeeds silently. json-c escapes
    // the slash of the prefix length as \/, and the keys must keep this order because the text is
    // compared exactly.
    EXPECT_EQ(Sent(), want);
}

TEST_F(TunnelServiceTest, HookMissingOrFailing)
{
    QN_AgentSetVpnServiceOps(nullptr);
    EnableVPN m = Enable(true);
    // Without a hook the result is -ENOSYS; with a failing one, the hook's own error comes back
    // unchanged.
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), -ENOSYS);
    EXPECT_EQ(QN_SetTunnelServiceIntfIp("10.0.0.1/32"), -ENOSYS);
    EXPECT_FALSE(QN_IsEnableVpn());

    QN_AgentSetVpnServiceOps(CaptureHook);
    g_HookResult = -ECONNREFUSED;
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), -ECONNREFUSED);
    EXPECT_FALSE(QN_IsEnableVpn());
    // A failed notice leaves the tunnel not enabled and the download list alone, so both steps
    // depend on the notice having been sent.
    EXPECT_EQ(FakeAcsClearCount(), 0U);
}

TEST_F(TunnelServiceTest, PendingNamesWaitThenOpenOnTicks)
{
    FakeAcsSetPending(true);
    EnableVPN m = Enable(true);
    // 0 here means accepted, not opened: the open is left to the check.
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EXPECT_TRUE(QN_TunnelServiceCheckPending());
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0); // a second enable while waiting: nothing
    EXPECT_TRUE(Sent().empty());

    // 20 ticks of 500 ms: one time-out notice at each 10 s.
    for (int i = 1; i <= 19; i++)
        QN_TunnelServiceCheckTick();
    EXPECT_TRUE(Sent().empty());
    QN_TunnelServiceCheckTick();
    EXPECT_EQ(Sent(), std::vector<std::string>{kTimeout});
    for (int i = 1; i <= 20; i++)
        QN_TunnelServiceCheckTick();
    EXPECT_EQ(Sent(), (std::vector<std::string>{kTimeout, kTimeout}));

    FakeAcsSetPending(false);
    // One tick is enough once the names are ready; the open does not wait for the next 10 s mark.
    QN_TunnelServiceCheckTick();
    EXPECT_EQ(Sent(), (std::vector<std::string>{kTimeout, kTimeout, kOpen}));
    EXPECT_FALSE(QN_TunnelServiceCheckPending());
    // The check's path neither marks the tunnel enabled nor empties the download list.
    EXPECT_FALSE(QN_IsEnableVpn());
    EXPECT_EQ(FakeAcsClearCount(), 0U);
    QN_TunnelServiceCheckTick(); // a late tick after the check ended sends nothing
    EXPECT_EQ(Sent().size(), 3U);
}

TEST_F(TunnelServiceTest, CloseWhileWaitingCancelsTheCheck)
{
    FakeAcsSetPending(true);
    EnableVPN m = Enable(true);
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EnableVPN close = Enable(false);
    close.has_errorcode = 1;
    close.errorcode = 9;
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&close), 0);
    EXPECT_FALSE(QN_TunnelServiceCheckPending());
    FakeAcsSetPending(false);
    // The names are ready now and 40 ticks stand for 20 s, long enough for an open or two time-out
    // notices if the check were still alive.
    for (int i = 0; i < 40; i++)
        QN_TunnelServiceCheckTick();
    EXPECT_EQ(Sent(), std::vector<std::string>{Nul("{ \"type\": 1, \"errorCode\": 9 }")});

    // A later enable with names pending starts a new check.
    FakeAcsSetPending(true);
    EXPECT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EXPECT_TRUE(QN_TunnelServiceCheckPending());
}

// The real timer: the open notice follows soon after the names become ready.
TEST_F(TunnelServiceTest, RealTimerOpensOnceNamesAreReady)
{
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    // Undoes the manual mode set by SetUp, so that the timer drives the check.
    QN_TunnelServiceSetManualTicks(FALSE);
    FakeAcsSetPending(true);
    EnableVPN m = Enable(true);
    ASSERT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    // Longer than one 500 ms period, giving the timer a chance to run the check while the names
    // are still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(Sent().empty());
    FakeAcsSetPending(false);
    // 700 ms plus 5 s stays below the 10 s time-out, so the only notice that can arrive is the
    // open. Polling ends as soon as it does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Sent().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Sent(), std::vector<std::string>{kOpen});
    EXPECT_FALSE(QN_TunnelServiceCheckPending());

    // A close right after an enable stops the armed check: no open follows.
    FakeAcsSetPending(true);
    ASSERT_EQ(QN_ConfigClientTunnelSetting(&m), 0);
    EnableVPN close = Enable(false);
    ASSERT_EQ(QN_ConfigClientTunnelSetting(&close), 0);
    FakeAcsSetPending(false);
    // Covers two full 500 ms periods, in which a check left armed would have sent an open.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The two are the open from the first half and the close just sent.
    EXPECT_EQ(Sent().size(), 2U);
}

} // namespace
