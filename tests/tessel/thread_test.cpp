/*
 * Checks how threads are started, named, stopped and identified in the log, how signal events wait
 * and wake, and what the version banner says. Thread bodies report through their argument or
 * through static variables, because a lambda without captures is what converts to the plain
 * function pointer that the start call takes. Tests join a thread before they read its plain
 * results, so the join orders those reads after the writes. Waiting threads test a flag in a loop
 * around the event, and the flag is set before the event is sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessel/include/qn_log_thread.h"
#include "tessel/linux-uspace/qn_sigevent.h"
#include "tessel/common/qn_tessel_version.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"
#include "test_tessel_paths.h"
#include "tests/common/source_revision.h"
#include "tests/tessel/test_util.h"

namespace {

// Filled in by RecordName() on the new thread and read by the test after the join.
struct NameProbe {
    char Name[32];
    int Ret;
};

void *RecordName(void *Arg)
{
    auto *probe = static_cast<NameProbe *>(Arg);
    // Passes 16, the room for a Linux thread name of 15 characters and its NUL, though the array
    // is larger.
    probe->Ret = QN_ThreadGetName(probe->Name, 16);
    return nullptr;
}

void *ReturnArg(void *Arg)
{
    return Arg;
}

} // namespace

TEST(Thread, NamesOfUpToFifteenCharactersAreSet)
{
    // Fifteen characters and the NUL fill the kernel's 16 bytes exactly. A sixteenth no longer
    // fits, and the thread then still starts but goes unnamed, as it does for an empty or null
    // name.
    struct {
        const char *name;
        bool named;
    } cases[] = {{"fifteen_chars_x", true}, {"sixteen_chars_xx", false}, {"", false}, {nullptr, false}};
    // A new thread inherits its creator's name, so the test thread's own name is what an unnamed
    // thread must report.
    char own[16];
    ASSERT_EQ(QN_ThreadGetName(own, sizeof(own)), 0);
    for (const auto &c : cases) {
        NameProbe probe{};
        QN_THREAD_T t;
        ASSERT_EQ(QN_ThreadRun(&t, nullptr, RecordName, &probe, c.name), 0);
        EXPECT_NE(t.Tid, 0U);
        // The probe lives in this loop round, so the thread must have ended before it is read or
        // goes out of scope.
        pthread_join(t.Tid, nullptr);
        ASSERT_EQ(probe.Ret, 0);
        if (c.named)
            EXPECT_STREQ(probe.Name, c.name);
        else
            EXPECT_STREQ(probe.Name, own) << "an unnamed thread keeps the name it inherits";
    }
}

TEST(Thread, UnnamedThreadReturnsItsFunctionsValue)
{
    int marker = 0;
    QN_THREAD_T t;
    // With a null name the thread's own function supplies the value that the join collects, so the
    // address of marker comes back.
    ASSERT_EQ(QN_ThreadRunOn(&t, nullptr, ReturnArg, &marker, nullptr, 3), 0);
    void *result = nullptr;
    pthread_join(t.Tid, &result);
    EXPECT_EQ(result, &marker);

    ASSERT_EQ(QN_ThreadRun(&t, nullptr, ReturnArg, &marker, "named"), 0);
    pthread_join(t.Tid, &result);
    EXPECT_EQ(result, nullptr) << "the named trampoline drops the value";
}

TEST(Thread, FailedStartLeavesTidZero)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stack far beyond what the system can map makes the start fail.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46), 0);
    QN_THREAD_T t;
    int ret = QN_ThreadRun(&t, &attr, ReturnArg, nullptr, "toobig");
    pthread_attr_destroy(&attr);
    EXPECT_LT(ret, 0);
    // t was not initialised here, so the zero must have been written by the failed start itself.
    EXPECT_EQ(t.Tid, 0U);
}

TEST(Thread, GetNameNeedsSixteenBytes)
{
    char small[8];
    EXPECT_GT(QN_ThreadGetName(small, sizeof(small)), 0);
}

TEST(Thread, StopIsCooperativeAndLogged)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    // Static, so that the captureless body below can reach both objects.
    static QN_THREAD_T s_Worker;
    static QN_SIGNAL_EVENT s_Wake;
    ASSERT_EQ(QN_SigEventInit(&s_Wake), 0);
    // Stopping takes the flag and the wake-up together: the flag ends the loop, and the event cuts
    // the wait short. A signal sent between the test and the wait is lost, but the bounded wait
    // returns and the flag is tested again.
    auto body = [](void *) -> void * {
        while (!QN_ThreadShouldStop(s_Worker))
            QN_SigEventWaitTimeout(&s_Wake, 1000, nullptr);
        return nullptr;
    };
    ASSERT_EQ(QN_ThreadRun(&s_Worker, nullptr, body, nullptr, "stopper"), 0);
    EXPECT_FALSE(QN_ThreadShouldStop(s_Worker));
    // Counted after the stop test above has returned false; a line written by it would raise the
    // count past two.
    EXPECT_TRUE(log.Lines().size() == 2) << "a running thread's test writes nothing";
    // The flag goes first: a worker woken before it is set would find nothing to do and wait
    // again.
    QN_ThreadSetStop(&s_Worker);
    QN_SigEventSend(&s_Wake);
    pthread_join(s_Worker.Tid, nullptr);
    EXPECT_TRUE(qntest::HasLine(log.Lines(), "<QNLog:Debug:isStop : 1"));
    QN_SigEventDestroy(&s_Wake);
    QN_ThreadAddStopTestPoint();
}

namespace {

// The dump callback has no context argument, so its output is gathered in a global, which the test
// clears before use.
std::string g_Dumped;

int DumpInto(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // Appends, because the dump may call back more than once. One call can add at most 255
    // characters, since vsnprintf cuts at the buffer's size and always ends the text.
    g_Dumped += buf;
    return n;
}

} // namespace

TEST(Thread, VersionDump)
{
    std::string &s_Text = g_Dumped;
    s_Text.clear();
    QN_TesselVersionDump(DumpInto);
    // The revision names a commit of the tree it was built from (none for a tree without git).
    EXPECT_EQ(s_Text.rfind("QN Tessel version: 6.1.0.1436, git: ", 0), 0u) << s_Text;
    EXPECT_TRUE(qntest::NamesACommitOf(QN_SOURCE_DIR, qntest::BannerRevision(s_Text)));
    EXPECT_TRUE(qntest::Matches(s_Text, ("QN Tessel version: [^\n]*, build: [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} "
                                         "[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << s_Text;
    EXPECT_STREQ(QN_TesselGetVersionTypeString(), "release");
}

TEST(SignalEvent, BoundedWaitTimesOut)
{
    QN_SIGNAL_EVENT ev;
    ASSERT_EQ(QN_SigEventInit(&ev), 0);
    BOOL timedOut = FALSE;
    uint64_t start = QN_GetCurrentTime();
    EXPECT_EQ(QN_SigEventWaitTimeout(&ev, 10, &timedOut), 0);
    uint64_t waited = QN_GetCurrentTime() - start;
    EXPECT_TRUE(timedOut);
    // One less than the 10 asked for, which leaves room for the clock's rounding at both ends.
    EXPECT_GE(waited, 9U);
    EXPECT_EQ(QN_SigEventDestroy(&ev), 0);
}

TEST(SignalEvent, SendWakesAWaiter)
{
    static QN_SIGNAL_EVENT s_Ev;
    static std::atomic<bool> s_Ready;
    ASSERT_EQ(QN_SigEventInit(&s_Ev), 0);
    s_Ready = false;
    QN_THREAD_T t;
    static BOOL s_TimedOut;
    s_TimedOut = TRUE;
    ASSERT_EQ(QN_ThreadRun(
                  &t, nullptr,
                  [](void *) -> void * {
                      // Re-check our own state around the wait: there is no predicate.
                      while (!s_Ready.load())
                          QN_SigEventWaitTimeout(&s_Ev, 5000, &s_TimedOut);
                      return nullptr;
                  },
                  nullptr, "waiter"),
              0);
    // Set before the send, so a woken waiter finds it true. If the send comes before the thread
    // waits, the loop either sees the flag at once or sees it after the bounded wait.
    s_Ready = true;
    QN_SigEventSend(&s_Ev);
    pthread_join(t.Tid, nullptr);
    QN_SigEventDestroy(&s_Ev);
    SUCCEED();
}

TEST(SignalEvent, WaitWithoutDeadlineReturnsOnSignal)
{
    static QN_SIGNAL_EVENT s_Ev;
    ASSERT_EQ(QN_SigEventInit(&s_Ev), 0);
    static std::atomic<bool> s_Waiting{false};
    static std::atomic<bool> s_Done{false};
    QN_THREAD_T t;
    ASSERT_EQ(QN_ThreadRun(
                  &t, nullptr,
                  [](void *) -> void * {
                      BOOL timedOut = TRUE;
                      // Taken before s_Waiting is set and given up only inside the wait. Once the
                      // test gets this lock, the thread is therefore really waiting, and the
                      // signal cannot be missed by a wait that has no deadline.
                      QN_MutexLock(&s_Ev.Lock);
                      s_Waiting = true;
                      while (!s_Done.load())
                          QN_SigEventWait_NL(&s_Ev);
                      QN_MutexUnlock(&s_Ev.Lock);
                      EXPECT_EQ(QN_SigEventWaitTimeout(&s_Ev, 1, &timedOut), 0);
                      return nullptr;
                  },
                  nullptr, nullptr),
              0);
    while (!s_Waiting.load())
        usleep(100);
    // Changing s_Done under the event's lock keeps the change from falling between the waiter's
    // test of it and its going to sleep.
    QN_MutexLock(&s_Ev.Lock);
    s_Done = true;
    QN_MutexUnlock(&s_Ev.Lock);
    QN_SigEventSend(&s_Ev);
    pthread_join(t.Tid, nullptr);
    QN_SigEventDestroy(&s_Ev);
}

TEST(ThreadIdentity, LogThreadTextIsPerThread)
{
    // Copied into a string, because the call returns a pointer to a buffer that is compared again
    // at the end.
    std::string main = QN_LogGetThreadInfo();
    // Only the prefix is compared, for example "[1200:1200:", as the name after it depends on how
    // the test program is called.
    std::string expected = "[" + std::to_string(getpid()) + ":" + std::to_string(QN_PlatformGetCurrentThreadId()) + ":";
    EXPECT_EQ(main.rfind(expected, 0), 0U) << main;
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(QN_PlatformGetCurrentThreadId(), static_cast<uint64_t>(getpid())) << "the test runs on the main thread";

    const char *mainBuf = QN_LogGetThreadInfo();
    static std::string s_Other;
    static const char *s_OtherBuf;
    QN_THREAD_T t;
    ASSERT_EQ(QN_ThreadRun(
                  &t, nullptr,
                  [](void *) -> void * {
                      // The thread copies the text while it is alive. The test afterwards compares
                      // only the pointer's value and does not read through it.
                      s_OtherBuf = QN_LogGetThreadInfo();
                      s_Other = s_OtherBuf;
                      return nullptr;
                  },
                  nullptr, "logname"),
              0);
    pthread_join(t.Tid, nullptr);
    EXPECT_NE(s_OtherBuf, mainBuf) << "each thread formats into its own buffer";
    EXPECT_TRUE(qntest::Matches(s_Other, ("\\[[0-9]+:[0-9]+:logname\\]"))) << s_Other;
    EXPECT_EQ(std::string(mainBuf), main) << "another thread's call left ours alone";
}
