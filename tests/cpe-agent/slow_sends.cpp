// The test program's own sendto: it passes every call on to the C library's, after a wait on the
// thread that a SlowSends names.
#include "tests/cpe-agent/slow_sends.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::atomic<bool> s_Active{false};
std::atomic<long> s_DelayMs{0};
char s_Thread[16];

using SendToFn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);

bool OnChosenThread()
{
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && strcmp(name, s_Thread) == 0;
}

} // namespace

extern "C" ssize_t sendto(int Fd, const void *Buf, size_t Len, int Flags, const struct sockaddr *Addr,
                          socklen_t AddrLen)
{
    if (s_Active.load() && OnChosenThread())
        std::this_thread::sleep_for(std::chrono::milliseconds(s_DelayMs.load()));
    static const SendToFn real = reinterpret_cast<SendToFn>(dlsym(RTLD_NEXT, "sendto"));
    if (real != nullptr)
        return real(Fd, Buf, Len, Flags, Addr, AddrLen);
    return static_cast<ssize_t>(syscall(SYS_sendto, Fd, Buf, Len, Flags, Addr, AddrLen));
}

namespace qnagenttest {

SlowSends::SlowSends(const std::string &ThreadName, std::chrono::milliseconds Delay)
{
    strncpy(s_Thread, ThreadName.c_str(), sizeof(s_Thread) - 1);
    s_DelayMs = static_cast<long>(Delay.count());
    s_Active = true;
}

SlowSends::~SlowSends()
{
    s_Active = false;
}

} // namespace qnagenttest

namespace {

// The tool itself: a send of the named thread waits, one of another thread does not, and both go.
TEST(SlowSends, OnlyTheNamedThreadWaits)
{
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof(a);
    ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(rx, reinterpret_cast<struct sockaddr *>(&a), &al), 0);
    auto timedSend = [&](const char *Name) {
        long ms = -1;
        ssize_t sent = -1;
        std::thread t([&] {
            pthread_setname_np(pthread_self(), Name);
            int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            auto start = std::chrono::steady_clock::now();
            sent = sendto(tx, "x", 1, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
            ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            close(tx);
        });
        t.join();
        EXPECT_EQ(sent, 1) << Name;
        return ms;
    };
    qnagenttest::SlowSends slow("ss-chosen", std::chrono::milliseconds(300));
    EXPECT_GE(timedSend("ss-chosen"), 300);
    EXPECT_LT(timedSend("ss-other"), 300);
    char buf[4];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 1);
    EXPECT_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 1);
    close(rx);
}

} // namespace
