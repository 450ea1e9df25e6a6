// The test program's own clock_gettime and gettimeofday: they pass every call on to the C
// library's, and move the real-time clock back while a WallClockBackwards asks for it, or ahead
// while a WallClockAhead does.
#include "tests/cpe-agent/wall_clock_backwards.h"

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::atomic<bool> s_Active{false};
std::atomic<long> s_Steps{0};
std::atomic<long> s_Ahead{0}; // 0: backwards
char s_Thread[16];

using ClockFn = int (*)(clockid_t, struct timespec *);

int RealClock(clockid_t Id, struct timespec *Ts)
{
    static const ClockFn real = reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (real != nullptr)
        return real(Id, Ts);
    return static_cast<int>(syscall(SYS_clock_gettime, Id, Ts));
}

bool OnChosenThread()
{
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && strcmp(name, s_Thread) == 0;
}

} // namespace

extern "C" int clock_gettime(clockid_t Id, struct timespec *Ts) noexcept
{
    const int rc = RealClock(Id, Ts);
    if (rc == 0 && Id == CLOCK_REALTIME && s_Active.load() && OnChosenThread()) {
        const long ahead = s_Ahead.load();
        Ts->tv_sec += ahead != 0 ? ahead : -(s_Steps.fetch_add(1) + 1);
    }
    return rc;
}

extern "C" int gettimeofday(struct timeval *__restrict Tv, void *__restrict Tz) noexcept
{
    (void)Tz;
    struct timespec ts;
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        Tv->tv_sec = ts.tv_sec;
        Tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return rc;
}

namespace qnagenttest {

WallClockBackwards::WallClockBackwards(const std::string &ThreadName)
{
    strncpy(s_Thread, ThreadName.c_str(), sizeof(s_Thread) - 1);
    s_Steps = 0;
    s_Ahead = 0;
    s_Active = true;
}

WallClockBackwards::~WallClockBackwards()
{
    s_Active = false;
}

WallClockAhead::WallClockAhead(const std::string &ThreadName, long Seconds)
{
    strncpy(s_Thread, ThreadName.c_str(), sizeof(s_Thread) - 1);
    s_Ahead = Seconds;
    s_Active = true;
}

WallClockAhead::~WallClockAhead()
{
    s_Active = false;
    s_Ahead = 0;
}

} // namespace qnagenttest

namespace {

// The tool itself: the named thread's wall clock goes back at every read, others' does not.
TEST(WallClockBackwards, OnlyTheNamedThreadSeesItGoBack)
{
    auto twoReads = [](const char *Name) {
        long first = 0, second = 0;
        std::thread t([&] {
            pthread_setname_np(pthread_self(), Name);
            struct timeval a, b;
            gettimeofday(&a, nullptr);
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            gettimeofday(&b, nullptr);
            first = a.tv_sec;
            second = b.tv_sec;
        });
        t.join();
        return second - first;
    };
    qnagenttest::WallClockBackwards back("wcb-chosen");
    EXPECT_LT(twoReads("wcb-chosen"), 0) << "the later read is earlier";
    EXPECT_GE(twoReads("wcb-other"), 0);
}

// The step ahead: the named thread reads the real time plus the step, others the real time.
TEST(WallClockBackwards, AheadOnlyOnTheNamedThread)
{
    auto read = [](const char *Name) {
        long secs = 0;
        std::thread t([&] {
            pthread_setname_np(pthread_self(), Name);
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            secs = tv.tv_sec;
        });
        t.join();
        return secs;
    };
    qnagenttest::WallClockAhead ahead("wca-chosen", 3600);
    const long real = time(nullptr);
    EXPECT_GE(read("wca-chosen") - real, 3599);
    EXPECT_LE(read("wca-other") - real, 1);
}

} // namespace
