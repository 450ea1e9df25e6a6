/*
 * Checks tasklets: each has a thread of its own that runs a function when scheduled, and requests
 * made while one is pending merge into a single call. The tests pass a Counter as the function's
 * data and watch it, the tasklet's State bit and the process's thread list. Since calls happen on
 * another thread, results are mostly awaited with WaitUntil. The Counter and the tasklet are
 * locals, so each test has to end the thread before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/tessel/deferred_test_util.h"
#include "tessel/linux-uspace/qn_tasklet.h"

using qntest::milliseconds;
using qntest::WaitUntil;

namespace {

// What a tasklet's function sees: its calls, and an optional hook.
struct Counter {
    // Atomic because the tasklet's thread writes these while the test's thread reads them.
    std::atomic<int> Calls{0};
    std::atomic<int> InFlight{0};
    std::atomic<bool> Overlapped{false};
    std::function<void()> OnCall;
};

// The function given to the tasklets; Data carries the address of a Counter. Calls goes up only
// after the hook has returned, so a hook sees the number of finished calls, which is 0 during the
// first.
void Count(uintptr_t Data)
{
    auto *c = reinterpret_cast<Counter *>(Data);
    // fetch_add returns the value before the addition, so anything but 0 means that another call
    // is still running.
    if (c->InFlight.fetch_add(1) != 0)
        c->Overlapped = true;
    if (c->OnCall)
        c->OnCall();
    c->Calls++;
    c->InFlight--;
}

int NumberOf(const char *Name)
{
    // Skips the prefix and lets atoi stop at the first non-digit: "QN_tasklet12_0" gives 12.
    return atoi(Name + strlen("QN_tasklet"));
}

} // namespace

// Creation numbers count from 0 in each process: checked in a fresh one.
TEST(TaskletDeathTest, NamesCountCreationsOfTheProcess)
{
    // This style runs the test binary anew for the child, so the creation counter starts at 0
    // whatever tests ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        qntest::ProcessLog log;
        Counter c;
        QN_TASKLET bound, unbound, overflow, after;
        // Failures in the child are gathered in ok and reported through the exit code. The name is
        // made of the creation number and then the CPU, both 0 here.
        bool ok = QN_TaskletInitOnCpu(&bound, Count, reinterpret_cast<uintptr_t>(&c), 0) == 0 &&
                  strcmp(bound.Name, "QN_tasklet0_0") == 0;
        ok = ok && QN_TaskletInit(&unbound, Count, reinterpret_cast<uintptr_t>(&c)) == 0 &&
             strcmp(unbound.Name, "QN_tasklet1") == 0;
        // 18 characters: refused, and its number is used up.
        ok = ok && QN_TaskletInitOnCpu(&overflow, Count, 0, 123456) == -75;
        // Number 2 went to the refused tasklet, so this one gets 3.
        ok = ok && QN_TaskletInit(&after, Count, 0) == 0 && strcmp(after.Name, "QN_tasklet3") == 0;
        ok = ok && WaitUntil([] {
                 return qntest::CountThreads("QN_tasklet0_0") == 1 && qntest::CountThreads("QN_tasklet1") == 1;
             });
        auto lines = log.Lines();
        ok = ok && qntest::HasLine(lines, "<QNLog:Info:<QNLog:Info>taskletThread(QN_tasklet0_0) created.") &&
             qntest::HasLine(lines, "<QNLog:Error:<QNLog:Error>tasklet name is overflow.");
        // The refused tasklet is left out, because its init failed.
        QN_TaskletKill(&bound);
        QN_TaskletKill(&unbound);
        QN_TaskletKill(&after);
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST(Tasklet, NamesFollowTheCreationCounter)
{
    Counter c;
    QN_TASKLET a, b;
    ASSERT_EQ(QN_TaskletInitOnCpu(&a, Count, reinterpret_cast<uintptr_t>(&c), 0), 0);
    ASSERT_EQ(QN_TaskletInit(&b, Count, reinterpret_cast<uintptr_t>(&c)), 0);
    EXPECT_TRUE(qntest::Matches(a.Name, "QN_tasklet[0-9]+_0"));
    EXPECT_TRUE(qntest::Matches(b.Name, "QN_tasklet[0-9]+"));
    // Compares the two numbers with each other, since earlier tests in the same process may
    // already have moved the counter.
    EXPECT_EQ(NumberOf(b.Name), NumberOf(a.Name) + 1);
    EXPECT_TRUE(WaitUntil([&] { return qntest::CountThreads(a.Name) == 1 && qntest::CountThreads(b.Name) == 1; }));
    QN_TaskletKill(&a);
    QN_TaskletKill(&b);
}

TEST(Tasklet, RequestsWhilePendingCollapseIntoOneCall)
{
    qntest::Gate entered, release;
    Counter c;
    // Holds up the first call only: entered tells the test that the call has begun, and release
    // lets it finish. Later calls find Calls above 0 and pass straight through.
    c.OnCall = [&] {
        if (c.Calls == 0) {
            entered.Open();
            release.Wait();
        }
    };
    QN_TASKLET t;
    ASSERT_EQ(QN_TaskletInit(&t, Count, reinterpret_cast<uintptr_t>(&c)), 0);
    QN_TaskletSchedule(&t);
    entered.Wait();
    // Ten requests while the first call runs: one more call afterwards.
    for (int i = 0; i < 10; i++)
        QN_TaskletSchedule(&t);
    // The bit is set again although the first call has not returned, so it was cleared before the
    // function ran. That is how a request made during a call is kept for another one.
    EXPECT_EQ(__atomic_load_n(&t.State, __ATOMIC_ACQUIRE), QN_TASKLET_STATE_SCHED);
    release.Open();
    ASSERT_TRUE(WaitUntil([&] { return c.Calls == 2; }));
    // Gives a wrong third call time to show itself before the count is read again.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(c.Calls, 2);
    EXPECT_EQ(__atomic_load_n(&t.State, __ATOMIC_ACQUIRE), 0U);
    QN_TaskletKill(&t);
}

TEST(Tasklet, KillEndsTheThreadWithoutAnotherCall)
{
    qntest::ProcessLog log;
    Counter c;
    QN_TASKLET t;
    ASSERT_EQ(QN_TaskletInit(&t, Count, reinterpret_cast<uintptr_t>(&c)), 0);
    std::string name = t.Name;
    QN_TaskletSchedule(&t);
    ASSERT_TRUE(WaitUntil([&] { return c.Calls == 1; }));
    QN_TaskletKill(&t);
    // Joined: the thread is gone and its record reads stopped when the call returns.
    EXPECT_EQ(t.SchedTask.Tid, 0U);
    EXPECT_TRUE(t.SchedTask.IsStop);
    EXPECT_EQ(qntest::CountThreads(name), 0);
    EXPECT_EQ(c.Calls, 1) << "the wake-up of the kill is not a call";
    EXPECT_TRUE(qntest::HasLine(log.Lines(), "<QNLog:Info:<QNLog:Info>taskletThread(" + name + ") terminal."));
    QN_TaskletKill(&t); // a second kill does nothing
}

TEST(Tasklet, KillFromItsOwnFunction)
{
    QN_TASKLET t;
    Counter c;
    // A thread cannot join itself, so this kill cannot wait for the end; the test polls for it
    // below.
    c.OnCall = [&] { QN_TaskletKill(&t); };
    ASSERT_EQ(QN_TaskletInit(&t, Count, reinterpret_cast<uintptr_t>(&c)), 0);
    std::string name = t.Name;
    QN_TaskletSchedule(&t);
    ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&t.SchedTask.Tid, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return qntest::CountThreads(name) == 0; }));
    // Read after the thread is gone, because Count adds to Calls only once the hook with the kill
    // has returned.
    EXPECT_EQ(c.Calls, 1);
}

TEST(Tasklet, ManyRequestersNeverLoseTheLastRequest)
{
    Counter c;
    QN_TASKLET t;
    ASSERT_EQ(QN_TaskletInitOnCpu(&t, Count, reinterpret_cast<uintptr_t>(&c), 1), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; n++)
                QN_TaskletSchedule(&t);
        });
    for (auto &th : threads)
        th.join();
    // Every request is followed by a call that started after it.
    ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&t.State, __ATOMIC_ACQUIRE) == 0 && c.InFlight == 0; }));
    int calls = c.Calls;
    EXPECT_GE(calls, 1);
    // 4 threads with 2000 requests each make 8000, and merging can only lower the number of calls.
    EXPECT_LE(calls, 8000);
    EXPECT_FALSE(c.Overlapped) << "the function ran twice at the same time";
    // One more request shows that the tasklet still answers after the rush.
    QN_TaskletSchedule(&t);
    EXPECT_TRUE(WaitUntil([&] { return c.Calls > calls; }));
    QN_TaskletKill(&t);
}

// An idle tasklet sleeps until a request comes: it does not wake to look at its request bit,
// and a request still reaches it at once however long it slept.
TEST(Tasklet, IdleThreadSleepsUntilARequest)
{
    Counter c;
    QN_TASKLET t;
    ASSERT_EQ(QN_TaskletInit(&t, Count, reinterpret_cast<uintptr_t>(&c)), 0);
    std::string name = t.Name;
    ASSERT_TRUE(WaitUntil([&] { return qntest::CountThreads(name) == 1; }));
    std::this_thread::sleep_for(milliseconds(20)); // past its start
    // A thread that polled each millisecond would run some 300 times.
    EXPECT_LE(qntest::IdleRuns(name, milliseconds(300)), 5U);
    // Each request is awaited before the next is made, so none merge and Calls equals the round
    // number.
    for (int round = 1; round <= 3; round++) {
        QN_TaskletSchedule(&t);
        ASSERT_TRUE(WaitUntil([&] { return c.Calls == round; }));
        EXPECT_LE(qntest::IdleRuns(name, milliseconds(50)), 2U);
    }
    QN_TaskletKill(&t);
    EXPECT_EQ(qntest::CountThreads(name), 0);
}
