/*
 * Tests the timer module against real time, real descriptors and its one "TimerSchedule" thread. A
 * Probe wraps a timer and records its handler's calls; tests arm it, wait for the call count with
 * WaitUntil, then inspect the times, the timer's fields or the kernel's view of the descriptor.
 * The TimerModule tests start and stop the module by hand, while TimerTest does it around each
 * test. Gates hold a handler at a known point so that other calls can be made while the timer
 * thread is busy.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/tessel/deferred_test_util.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_timer.h"

using qntest::Clock;
using qntest::milliseconds;
using qntest::WaitUntil;

namespace {

// A timer with a record of its handler's calls.
struct Probe {
    QN_TIMER_S Timer{};
    std::atomic<int> Calls{0};
    std::mutex Mu;
    std::vector<Clock::time_point> At;
    // Optional extra work for the handler. It is read without a lock on the timer thread, so it
    // must be set before the timer is armed.
    std::function<void(Probe *)> OnFire;

    explicit Probe(QN_TIMER_TYPE_E Type)
    {
        // Descriptor 0 is a valid one, so "none" has to be written as -1.
        Timer.Timer.Fd = -1;
        EXPECT_EQ(QN_TimerInit(&Timer, Fire, Type, 0), 0);
        // The data word carries the Probe to the static handler, which gets only the timer. It
        // must be set before the timer is armed.
        QN_TIMER_DATA(&Timer) = reinterpret_cast<uintptr_t>(this);
    }
    // The synchronous delete waits for a running handler, so Fire() cannot touch a Probe that is
    // gone. Whatever OnFire captures by reference should be declared before the Probe, to outlive
    // this wait.
    ~Probe() { QN_TimerDelSync(&Timer); }

    static void Fire(QN_TIMER_S *T)
    {
        auto *p = reinterpret_cast<Probe *>(QN_TIMER_DATA(T));
        {
            // Held only for the record, not during OnFire, so Times() can be called while a
            // handler blocks.
            std::lock_guard<std::mutex> lock(p->Mu);
            p->At.push_back(Clock::now());
        }
        if (p->OnFire)
            p->OnFire(p);
        // Counted last, so inside OnFire Calls is the number of earlier calls, 0 on the first. A
        // test that sees the count rise knows that the time is recorded and OnFire has returned.
        p->Calls++;
    }
    std::vector<Clock::time_point> Times()
    {
        std::lock_guard<std::mutex> lock(Mu);
        return At;
    }
    // The timer's fields as the timer thread left them (read under the map lock).
    QN_EPOLLTIMER_S E()
    {
        QN_EpollTimerLockGuard guard;
        return Timer.Timer;
    }
};

double MsBetween(Clock::time_point A, Clock::time_point B)
{
    return std::chrono::duration<double, std::milli>(B - A).count();
}

// The kernel's view of a timer descriptor: "clockid", "it_value", "it_interval" and so on.
std::string FdInfoField(int Fd, const std::string &Key)
{
    std::string text = qntest::ReadFile("/proc/self/fdinfo/" + std::to_string(Fd));
    // The newline and colon around the key make it match a whole field name at the start of a
    // line.
    size_t at = text.find("\n" + Key + ":");
    if (at == std::string::npos)
        return "";
    // Skips the newline, the key and the colon, hence size + 2, then the blanks. For "clockid: 1"
    // the result is "1".
    size_t start = text.find_first_not_of(" \t", at + Key.size() + 2);
    return text.substr(start, text.find('\n', start) - start);
}

// F_GETFD changes nothing and fails on a closed descriptor, which makes it a cheap probe. A number
// can be reused once closed, so the answer holds only while nothing else opens files.
bool FdIsOpen(int Fd)
{
    return Fd >= 0 && fcntl(Fd, F_GETFD) != -1;
}

// The log is a member, so it is open before the module starts and closes after it stops. Probes
// local to a test body are deleted before TearDown(), while the timer thread still runs.
class TimerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    }
    void TearDown() override { QN_TimerModuleExit(); }
    qntest::ProcessLog log_;
};

} // namespace

// ---- module start and stop

namespace {

std::atomic<int> g_HookInits{0};
std::atomic<int> g_HookExits{0};
// A plain string shared between threads: HookInit() writes it before raising g_HookInits, and the
// test reads it only after seeing that count.
std::string g_HookThread;

void HookInit()
{
    char name[16] = "";
    QN_ThreadGetName(name, sizeof(name));
    g_HookThread = name;
    g_HookInits++;
}

void HookExit()
{
    g_HookExits++;
}

} // namespace

TEST(TimerModule, StartsOneThreadAndStopsItWithoutASignal)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    g_HookInits = 0;
    g_HookExits = 0;
    // With a null new action, sigaction only reports the present one.
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &before), 0);
    // The counts below are of the whole process, so no timer thread may be left from an earlier
    // test.
    ASSERT_EQ(qntest::CountThreads("TimerSchedule"), 0);

    QN_TIMER_MODULE_PARAMS_S hooks = {HookInit, HookExit, nullptr};
    ASSERT_EQ(QN_TimerModuleInit(&hooks), 0);
    EXPECT_GE(g_QNEpollTimerFd, 0);
    // Waits, as the new thread may take a moment to appear under its name.
    EXPECT_TRUE(WaitUntil([] { return qntest::CountThreads("TimerSchedule") == 1; }));
    ASSERT_TRUE(WaitUntil([] { return g_HookInits.load() == 1; }));
    EXPECT_EQ(g_HookThread, "TimerSchedule") << "the init hook runs on the timer thread";

    // A second start changes nothing, whatever it is given.
    QN_TIMER_MODULE_PARAMS_S other = {HookExit, HookExit, nullptr};
    EXPECT_EQ(QN_TimerModuleInit(&other), 0);
    EXPECT_EQ(QN_TimerModuleInit(nullptr), 0);
    EXPECT_EQ(qntest::CountThreads("TimerSchedule"), 1);

    // The process's SIGQUIT is left as it was: an outside SIGQUIT is no way to stop a thread.
    struct sigaction during = {};
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &during), 0);
    EXPECT_EQ(during.sa_handler, before.sa_handler);

    QN_TimerModuleExit();
    // Joined: the thread is gone when the call returns, and its exit hook ran on it.
    EXPECT_EQ(qntest::CountThreads("TimerSchedule"), 0);
    EXPECT_EQ(g_HookExits.load(), 1);
    EXPECT_EQ(g_HookInits.load(), 1);
    EXPECT_EQ(g_QNEpollTimerFd, -1);
    EXPECT_EQ(g_QNEpollTimerTid.Tid, 0U);
    EXPECT_TRUE(g_QNEpollTimerTid.IsStop);
    QN_TimerModuleExit(); // a second stop does nothing

    auto lines = log.Lines();
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:Initialzation Timer Module successfully."));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:Timer Schedule Thread quit"));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Info:QN_EpollTimerModuleExit."));

    // And it starts again.
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    // Outlives the module stop at the end of the test, so its destructor also deletes a timer with
    // no timer thread running.
    Probe p(QN_TIMER_TYPE_SINGLE);
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 2000000), 0);
    EXPECT_TRUE(WaitUntil([&] { return p.Calls == 1; }));
    QN_TimerModuleExit();
}

TEST(TimerModule, StopWaitsForARunningHandlerAndOwnersDeleteAfterwards)
{
    qntest::ProcessLog log;
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    qntest::Gate entered, release;
    std::atomic<bool> finished{false};
    Probe slow(QN_TIMER_TYPE_LOOP);
    // The sleep after the gate opens widens the gap: a stop that did not wait for the handler
    // would return before finished is set.
    slow.OnFire = [&](Probe *) {
        entered.Open();
        release.Wait();
        std::this_thread::sleep_for(milliseconds(20));
        finished = true;
    };
    Probe idle(QN_TIMER_TYPE_LOOP);
    ASSERT_EQ(QN_TimerMod(&slow.Timer, 0, 1000000), 0);
    // Due only after 100 s, so it is still armed when the module stops.
    ASSERT_EQ(QN_TimerMod(&idle.Timer, 100, 0), 0);
    entered.Wait();
    // The test thread is about to block in the stop call, so another thread has to let the handler
    // go on.
    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(10));
        release.Open();
    });
    QN_TimerModuleExit();
    EXPECT_TRUE(finished) << "the module stop returned while a handler still ran";
    opener.join();
    // Armed timers keep their descriptors; deleting them after the stop closes them cleanly.
    int fd = idle.E().Fd;
    EXPECT_TRUE(FdIsOpen(fd));
    EXPECT_EQ(QN_TimerDel(&idle.Timer), 0);
    EXPECT_FALSE(FdIsOpen(fd));
    EXPECT_EQ(QN_TimerDel(&slow.Timer), 0);
}

TEST(TimerModule, ExitFromAHandlerIsRefused)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    Probe p(QN_TIMER_TYPE_SINGLE);
    // The handler runs on the timer thread, and a stop joins that thread, so carrying it out here
    // would mean the thread waiting for itself.
    p.OnFire = [](Probe *) { QN_TimerModuleExit(); };
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 1000000), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.Calls == 1; }));
    EXPECT_EQ(qntest::CountThreads("TimerSchedule"), 1);
    EXPECT_TRUE(
        qntest::HasLine(log.Lines(), "<QNLog:Error:QN_EpollTimerModuleExit called from a timer handler, ignored."));
    QN_TimerModuleExit();
    EXPECT_EQ(qntest::CountThreads("TimerSchedule"), 0);
}

// ---- arming

TEST_F(TimerTest, DescriptorIsOnTheMonotonicClockWithTheInterval)
{
    // A periodic timer repeats at its expiry value, while a one-shot has a zero interval, which
    // tells the kernel not to repeat.
    struct Case {
        QN_TIMER_TYPE_E type;
        uint64_t secs;
        const char *interval;
    } cases[] = {
        {QN_TIMER_TYPE_LOOP, 2, "(2, 0)"},
        {QN_TIMER_TYPE_SINGLE, 3, "(0, 0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Probe p(c.type);
        EXPECT_EQ(p.E().Status, QN_EPOLLTIMER_STATUS_INIT);
        EXPECT_FALSE(p.E().IsAdd);
        ASSERT_EQ(QN_TimerMod(&p.Timer, c.secs, 0), 0);
        EXPECT_EQ(FdInfoField(p.E().Fd, "clockid"), "1") << "CLOCK_MONOTONIC";
        EXPECT_EQ(FdInfoField(p.E().Fd, "it_interval"), c.interval);
        // The countdown has already begun when it is read, so the whole seconds are one below the
        // value set: 2 s reads as "(1, 99...)".
        EXPECT_TRUE(
            qntest::Matches(FdInfoField(p.E().Fd, "it_value"), "\\(" + std::to_string(c.secs - 1) + ", [0-9]+\\)"));
        int flags = fcntl(p.E().Fd, F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
        EXPECT_EQ(p.E().Status, QN_EPOLLTIMER_STATUS_PENDING);
        EXPECT_TRUE(QN_TimerIsPending(&p.Timer));
        EXPECT_TRUE(p.E().IsAdd);
    }
    // A periodic timer re-armed while armed takes the new value as its interval.
    Probe p(QN_TIMER_TYPE_LOOP);
    ASSERT_EQ(QN_TimerMod(&p.Timer, 2, 0), 0);
    ASSERT_EQ(QN_TimerAddOnCpu(&p.Timer, 5, 0, 3), 0);
    EXPECT_EQ(FdInfoField(p.E().Fd, "it_interval"), "(5, 0)");
    EXPECT_EQ(QN_TimerLongDurationThreshGet(), 0U);
    // The long-duration threshold is not kept: the getter still gives 0 after 30 is set.
    QN_TimerLongDurationThreshSet(30);
    EXPECT_EQ(QN_TimerLongDurationThreshGet(), 0U);
}

TEST_F(TimerTest, ExpiriesBelowOneMillisecondBecomeOneMillisecond)
{
    ASSERT_EQ(QN_LogModuleInit(), 0);
    struct Case {
        uint64_t nsecs;
        // One nanosecond below the limit is raised and logged; exactly 1000000 is taken as it is,
        // with no message.
        bool logged;
    } cases[] = {{0, true}, {999999, true}, {1000000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nsecs);
        Probe p(QN_TIMER_TYPE_SINGLE);
        auto start = Clock::now();
        ASSERT_EQ(QN_TimerMod(&p.Timer, 0, c.nsecs), 0);
        EXPECT_EQ(p.E().Its.it_value.tv_sec, 0);
        EXPECT_EQ(p.E().Its.it_value.tv_nsec, 1000000);
        ASSERT_TRUE(WaitUntil([&] { return p.Calls == 1; }));
        // Slightly under 1 ms, to allow for small differences between the clock readings.
        EXPECT_GE(MsBetween(start, p.Times()[0]), 0.95);
        std::string text =
            "Timer expire set " + std::to_string(c.nsecs) + " ns, less than 1ms, currently not supported";
        EXPECT_EQ(log_.Text().find(text) != std::string::npos, c.logged) << log_.Text();
    }
    EXPECT_TRUE(log_.Text().find("<QNLog:Info:>[QN_TimerMod:") != std::string::npos);
    // Nanoseconds of a second or more are refused by the descriptor, which is then closed.
    Probe bad(QN_TIMER_TYPE_SINGLE);
    // The seconds and nanoseconds are not normalised: 10^9 ns is not turned into 1 s, and the
    // kernel answers EINVAL, here -22.
    EXPECT_EQ(QN_TimerMod(&bad.Timer, 0, 1000000000ULL), -22);
    EXPECT_EQ(bad.E().Fd, -1);
    EXPECT_NE(log_.Text().find("<QNLog:Error:timerfd_settime() failed: errno=Invalid argument\n"), std::string::npos);
    QN_LogModuleExit();
}

TEST_F(TimerTest, OneShotFiresOnceAndCanBeArmedAgain)
{
    Probe p(QN_TIMER_TYPE_SINGLE);
    // Preparing the timer already opened a descriptor, so it can be noted before arming.
    int firstFd = p.E().Fd;
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 5000000), 0);
    // The call count alone is not enough, since the fields below are checked in their disarmed
    // state; the status is awaited as well.
    ASSERT_TRUE(WaitUntil([&] { return p.Calls == 1 && p.E().Status == QN_EPOLLTIMER_STATUS_PENDED; }));
    // Six times the 5 ms expiry, enough for a wrongly repeated call to show.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(p.Calls, 1);
    EXPECT_FALSE(QN_TimerIsPending(&p.Timer));
    EXPECT_EQ(p.E().Fd, -1);
    EXPECT_FALSE(p.E().IsAdd);
    EXPECT_FALSE(FdIsOpen(firstFd));

    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 5000000), 0);
    EXPECT_GE(p.E().Fd, 0) << "a new descriptor";
    EXPECT_TRUE(QN_TimerIsPending(&p.Timer));
    ASSERT_TRUE(WaitUntil([&] { return p.Calls == 2; }));
}

TEST_F(TimerTest, OneShotRearmedByItsHandlerFiresAgain)
{
    Probe p(QN_TIMER_TYPE_SINGLE);
    p.OnFire = [](Probe *self) {
        // Calls is 0 and then 1 in the first two calls, which re-arm. The third sees 2 and does
        // not, so the total is 3.
        if (self->Calls < 2)
            QN_TimerMod(&self->Timer, 0, 3000000);
    };
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 3000000), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.Calls == 3; }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(p.Calls, 3);
    // A handler that re-armed its timer keeps it armed; only the last call, which did not, leaves
    // it disarmed.
    EXPECT_EQ(p.E().Status, QN_EPOLLTIMER_STATUS_PENDED);
    auto at = p.Times();
    EXPECT_GE(MsBetween(at[0], at[1]), 2.9);
    EXPECT_GE(MsBetween(at[1], at[2]), 2.9);
}

TEST_F(TimerTest, OneShotDeletedAndRearmedByItsHandlerIsKept)
{
    Probe p(QN_TIMER_TYPE_SINGLE);
    p.OnFire = [](Probe *self) {
        if (self->Calls == 0) {
            // The delete closes the descriptor in the middle of the call and the re-arm makes the
            // timer live again. The clean-up after a one-shot's handler must not take that new
            // arming for the old one.
            QN_TimerDel(&self->Timer);
            QN_TimerMod(&self->Timer, 0, 3000000);
        }
    };
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 2000000), 0);
    EXPECT_TRUE(WaitUntil([&] { return p.Calls == 2; }));
}

TEST_F(TimerTest, PeriodicRearmedWhileArmedTakesTheNewPeriod)
{
    Probe p(QN_TIMER_TYPE_LOOP);
    // The old period is long enough that no load on the machine makes the two expiries meet.
    ASSERT_EQ(QN_TimerMod(&p.Timer, 30, 0), 0);
    std::this_thread::sleep_for(milliseconds(50));
    // Read before the call, so the measured times can only be longer than the true ones and the
    // lower bounds hold.
    auto rearmed = Clock::now();
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 20000000), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.Calls >= 4; }));
    auto at = p.Times();
    EXPECT_GE(MsBetween(rearmed, at[0]), 19.5);
    EXPECT_LT(MsBetween(rearmed, at[0]), 29000) << "the old 30 s expiry was overtaken";
    // Expiries fall on the new grid: call i comes no earlier than i + 1 periods after the re-arm.
    for (size_t i = 0; i < at.size(); i++)
        EXPECT_GE(MsBetween(rearmed, at[i]), 20.0 * static_cast<double>(i + 1) - 0.5) << i;
}

TEST_F(TimerTest, PeriodicDeletedInsideItsOwnHandlerStops)
{
    Probe p(QN_TIMER_TYPE_LOOP);
    p.OnFire = [](Probe *self) {
        // Calls is 2 during the third call, so the timer stops itself there and the count ends at
        // 3. This delete must not wait for the handler it is called from.
        if (self->Calls == 2) {
            EXPECT_EQ(QN_TimerDel(&self->Timer), 0);
        }
    };
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 2000000), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.Calls == 3; }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(p.Calls, 3);
    EXPECT_EQ(p.E().Status, QN_EPOLLTIMER_STATUS_PENDED);
    EXPECT_EQ(p.E().Fd, -1);
}

TEST_F(TimerTest, DeleteOfUnarmedAndDeletedTimers)
{
    Probe p(QN_TIMER_TYPE_LOOP);
    // The descriptor exists from preparation on, so even a timer that was never armed has one to
    // close.
    int fd = p.E().Fd;
    ASSERT_TRUE(FdIsOpen(fd));
    EXPECT_EQ(QN_TimerDel(&p.Timer), 0) << "never armed";
    EXPECT_FALSE(FdIsOpen(fd));
    EXPECT_EQ(p.E().Status, QN_EPOLLTIMER_STATUS_PENDED);
    EXPECT_EQ(QN_TimerDel(&p.Timer), 0) << "already deleted";
    EXPECT_EQ(QN_TimerDelSync(&p.Timer), 0);

    // A zeroed timer with no descriptor, never passed to QN_TimerInit; deleting it succeeds with
    // nothing to do.
    QN_TIMER_S invalid{};
    invalid.Timer.Fd = -1;
    EXPECT_EQ(QN_TimerDel(&invalid), 0);
    EXPECT_EQ(QN_TimerDel(nullptr), -22);
    EXPECT_EQ(QN_TimerMod(nullptr, 1, 0), -22);
    EXPECT_FALSE(QN_TimerIsPending(nullptr));
}

TEST_F(TimerTest, DataWordIsTheOwners)
{
    QN_TIMER_S t{};
    // Both fields are set before the preparation, to show that it does not clear them. Probe
    // relies on the same rule for its data word.
    t.Timer.Data = 0x1234;
    t.Timer.IsMod = TRUE;
    ASSERT_EQ(QN_TimerInit(&t, nullptr, QN_TIMER_TYPE_SINGLE, 0xff), 0);
    EXPECT_EQ(t.Timer.Data, 0x1234U);
    EXPECT_TRUE(t.Timer.IsMod) << "left alone by the preparation";
    ASSERT_EQ(QN_TimerMod(&t, 0, 1000000), 0);
    // A timer without a handler still fires (and is disarmed) quietly.
    EXPECT_TRUE(WaitUntil([&] { return !QN_TimerIsPending(&t); }));
    EXPECT_EQ(t.Timer.Data, 0x1234U);
}

// ---- accuracy

TEST_F(TimerTest, FiresOnTimeUnderLoad)
{
    qntest::CpuLoad load;
    Probe once(QN_TIMER_TYPE_SINGLE);
    Probe tick(QN_TIMER_TYPE_LOOP);
    // Taken before both timers are armed, so neither can look early because of the time the calls
    // take.
    auto start = Clock::now();
    ASSERT_EQ(QN_TimerMod(&once.Timer, 0, 30000000), 0);
    ASSERT_EQ(QN_TimerMod(&tick.Timer, 0, 10000000), 0);
    // Twenty periodic calls are needed, because at[19] is read below.
    ASSERT_TRUE(WaitUntil([&] { return once.Calls == 1 && tick.Calls >= 20; }));
    QN_TimerDel(&tick.Timer);

    // Never early; late only within a tolerance that a loaded, instrumented build still meets.
    double onceMs = MsBetween(start, once.Times()[0]);
    EXPECT_GE(onceMs, 29.5);
    EXPECT_LE(onceMs, 30 + 500.0);
    auto at = tick.Times();
    for (size_t i = 0; i < at.size(); i++)
        EXPECT_GE(MsBetween(start, at[i]), 10.0 * static_cast<double>(i + 1) - 0.5) << i;
    // Late expiries are not made up for with extra calls: at most one call per period.
    EXPECT_LE(MsBetween(start, at[19]), 200 + 1000.0);
}

// ---- handlers and the map lock

TEST_F(TimerTest, BlockingHandlerStallsExpiriesButNotArmingOrDeleting)
{
    // The gates come before the probe whose handler uses them, so they still exist when its
    // destructor waits.
    qntest::Gate entered, release;
    Probe blocker(QN_TIMER_TYPE_SINGLE);
    blocker.OnFire = [&](Probe *) {
        entered.Open();
        release.Wait();
    };
    Probe ticker(QN_TIMER_TYPE_LOOP);
    Probe other(QN_TIMER_TYPE_LOOP);
    Probe added(QN_TIMER_TYPE_SINGLE);
    ASSERT_EQ(QN_TimerMod(&other.Timer, 10, 0), 0);
    ASSERT_EQ(QN_TimerMod(&ticker.Timer, 0, 2000000), 0);
    ASSERT_EQ(QN_TimerMod(&blocker.Timer, 0, 1000000), 0);
    // From here on the timer thread is known to be inside the blocker's handler.
    entered.Wait();

    // While the handler blocks, no other handler runs ...
    int ticks = ticker.Calls;
    // Fifteen of the ticker's 2 ms periods, so a handler running elsewhere would raise the count.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(ticker.Calls, ticks);
    // ... but every other timer can be re-armed, added and deleted without waiting for it.
    EXPECT_EQ(QN_TimerMod(&other.Timer, 20, 0), 0);
    EXPECT_EQ(QN_TimerMod(&added.Timer, 0, 1000000), 0);
    EXPECT_EQ(QN_TimerDel(&other.Timer), 0);
    EXPECT_EQ(other.E().Status, QN_EPOLLTIMER_STATUS_PENDED);
    EXPECT_FALSE(release.IsOpen()) << "all of that happened while the handler still blocked";

    release.Open();
    // The stalled timers fire afterwards, each once for the expiries it missed.
    EXPECT_TRUE(WaitUntil([&] { return ticker.Calls > ticks + 2 && added.Calls == 1; }));
    // Its 10 s and 20 s expiries lie far beyond the test, and it was deleted meanwhile.
    EXPECT_EQ(other.Calls, 0);
}

TEST_F(TimerTest, HandlerMayWaitForAThreadThatDeletesAnotherTimer)
{
    Probe victim(QN_TIMER_TYPE_LOOP);
    ASSERT_EQ(QN_TimerMod(&victim.Timer, 5, 0), 0);
    std::atomic<bool> deleted{false};
    Probe waiter(QN_TIMER_TYPE_SINGLE);
    waiter.OnFire = [&](Probe *) {
        // Another thread deletes a timer while this handler waits for it.
        std::thread t([&] {
            // The synchronous delete needs the map lock and waits for the victim's own handler
            // only. If the lock were held during handlers, or the delete waited for whichever
            // handler is running, the join below would never end.
            QN_TimerDelSync(&victim.Timer);
            deleted = true;
        });
        t.join();
    };
    ASSERT_EQ(QN_TimerMod(&waiter.Timer, 0, 1000000), 0);
    // Bounded, so that a deadlock is reported as a failed wait.
    ASSERT_TRUE(WaitUntil([&] { return waiter.Calls == 1; }, milliseconds(5000))) << "deadlock";
    EXPECT_TRUE(deleted);
}

TEST_F(TimerTest, DeleteOfARunningTimerWaitsForItsHandler)
{
    qntest::Gate entered, release;
    std::atomic<bool> finished{false};
    Probe p(QN_TIMER_TYPE_LOOP);
    p.OnFire = [&](Probe *self) {
        // The timer is periodic, and only its first call takes part in the hand-over; a later one
        // returns at once.
        if (self->Calls > 0)
            return;
        entered.Open();
        release.Wait();
        std::this_thread::sleep_for(milliseconds(20));
        finished = true;
    };
    ASSERT_EQ(QN_TimerMod(&p.Timer, 0, 1000000), 0);
    entered.Wait();
    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(10));
        release.Open();
    });
    // Called while the handler is held at the gate, so it has to outlast the gate's opening and
    // the 20 ms sleep after it.
    EXPECT_EQ(QN_TimerDelSync(&p.Timer), 0);
    EXPECT_TRUE(finished) << "the delete returned while the handler still ran";
    // Read after the delete has returned, when the count must be final; 20 ms are twenty periods
    // in which a stray call would show.
    int calls = p.Calls;
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(p.Calls, calls) << "no call after the delete";
    opener.join();
}

TEST_F(TimerTest, ExpiryOvertakenByARearmIsNotCalled)
{
    qntest::Gate entered, release;
    Probe blocker(QN_TIMER_TYPE_SINGLE);
    blocker.OnFire = [&](Probe *) {
        entered.Open();
        release.Wait();
    };
    Probe late(QN_TIMER_TYPE_SINGLE);
    ASSERT_EQ(QN_TimerMod(&blocker.Timer, 0, 1000000), 0);
    // The timer thread must be held before the second timer is armed, or it could handle that
    // expiry at once.
    entered.Wait();
    ASSERT_EQ(QN_TimerMod(&late.Timer, 0, 1000000), 0);
    // Expired while the timer thread is busy, then re-armed far out before it reads.
    ASSERT_TRUE(WaitUntil([&] { return FdInfoField(late.E().Fd, "ticks") == "1"; }));
    // Setting the descriptor again clears the unread expiry, so the thread finds nothing to read
    // and must not call the handler.
    ASSERT_EQ(QN_TimerMod(&late.Timer, 60, 0), 0);
    release.Open();
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(late.Calls, 0);
    EXPECT_TRUE(QN_TimerIsPending(&late.Timer));
}

TEST_F(TimerTest, ManyTimersFromManyThreads)
{
    constexpr int kThreads = 4;
    constexpr int kTimers = 16;
    std::vector<std::unique_ptr<Probe>> probes;
    // Alternates the kinds, so each thread's block of 16 holds 8 periodic and 8 one-shot timers.
    for (int i = 0; i < kThreads * kTimers; i++)
        probes.push_back(std::make_unique<Probe>(i % 2 ? QN_TIMER_TYPE_LOOP : QN_TIMER_TYPE_SINGLE));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so each thread draws the same sequence on every
            // run, though the interleaving still varies.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < 50; round++) {
                // Thread t uses only indexes t * 16 to t * 16 + 15, for example 32 to 47 for t =
                // 2. The threads therefore compete for the module's shared state but do not arm or
                // delete the same timer.
                Probe &p = *probes[static_cast<size_t>(t * kTimers + static_cast<int>(rng() % kTimers))];
                if (rng() % 3 == 0)
                    EXPECT_EQ(QN_TimerDel(&p.Timer), 0);
                else
                    EXPECT_EQ(QN_TimerMod(&p.Timer, 0, 1000000 + rng() % 3000000), 0);
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
        });
    for (auto &t : threads)
        t.join();
    int total = 0;
    for (auto &p : probes) {
        // Deleted before its count is added, so no handler can still raise it.
        EXPECT_EQ(QN_TimerDelSync(&p->Timer), 0);
        total += p->Calls;
    }
    // How many timers fire depends on scheduling, so the test asks only that some did; its main
    // point is that every call succeeds and nothing hangs.
    EXPECT_GT(total, 0);
}
