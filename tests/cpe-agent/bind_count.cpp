// The test program's own bind: it passes every call on to the C library's, and counts those of the
// thread a BindCount watches.
#include "tests/cpe-agent/bind_count.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

namespace {

thread_local bool t_Watched = false;
std::atomic<size_t> s_Calls{0};

using BindFn = int (*)(int, const struct sockaddr *, socklen_t);

} // namespace

extern "C" int bind(int Fd, const struct sockaddr *Addr, socklen_t AddrLen)
{
    if (t_Watched)
        s_Calls++;
    static const BindFn real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
    if (real != nullptr)
        return real(Fd, Addr, AddrLen);
    return static_cast<int>(syscall(SYS_bind, Fd, Addr, AddrLen));
}

namespace qnagenttest {

BindCount::BindCount()
{
    s_Calls = 0;
    t_Watched = true;
}

BindCount::~BindCount()
{
    t_Watched = false;
}

size_t BindCount::Calls() const
{
    return s_Calls.load();
}

} // namespace qnagenttest

namespace {

// The tool itself: the watching thread's binds are counted and still bind; another thread's are not.
TEST(BindCount, CountsTheWatchingThreadOnly)
{
    qnagenttest::BindCount count;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
    EXPECT_NE(a.sin_port, 0) << "the real bind ran";
    std::thread other([] {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in b = {};
        b.sin_family = AF_INET;
        (void)bind(s, reinterpret_cast<struct sockaddr *>(&b), sizeof(b));
        close(s);
    });
    other.join();
    EXPECT_EQ(count.Calls(), 1u);
    close(fd);
}

} // namespace
