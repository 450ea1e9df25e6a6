// Helpers for the tests of the datapath's host side: every test that touches netfilter, NFQUEUE,
// TUN devices or /proc/sys/net runs in a forked child inside a network namespace of its own. The
// namespace, and every rule, set, queue and link in it, vanishes when the child ends, also when
// it fails or crashes; the host's own rules and interfaces are never touched.
#ifndef QN_TEST_NETNS_UTIL_H
#define QN_TEST_NETNS_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/linux-uspace/qn_fork.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace qntest {

inline bool NetnsUsable()
{
    if (geteuid() != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

#define QN_REQUIRE_NETNS()                                                                                             \
    do {                                                                                                               \
        if (!::qntest::NetnsUsable())                                                                                  \
            GTEST_SKIP() << "needs root and network namespaces";                                                       \
    } while (0)

// Runs Body in a child process inside a fresh network namespace (loopback up). The body uses the
// ordinary EXPECT/ASSERT macros; their messages appear in the test output and a failure fails
// the calling test. The body may start the datapath after tests of this process ran theirs: the
// fork leaves the child nothing of RCU that waits for the parent's threads.
inline void RunInNetns(const std::function<void()> &Body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = QN_ForkProcess();
    ASSERT_GE(pid, 0) << "fork: " << strerror(errno);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(3);
        QN_RUN_CMD_OPTS quiet = {0, FALSE, TRUE};
        QN_RunCmdVec({"ip", "link", "set", "lo", "up"}, &quiet, nullptr);
        Body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(st)) << "the namespace child ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    if (WIFEXITED(st)) {
        EXPECT_EQ(0, WEXITSTATUS(st)) << "the namespace child reported failures (see above)";
    }
}

// Runs a command quietly and returns its standard output ("" when it failed to run).
inline std::string Out(const std::vector<std::string> &Argv, int *Status = nullptr)
{
    QN_RUN_CMD_OPTS quiet = {0, FALSE, TRUE};
    QN_RUN_CMD_RESULT res;
    int st = QN_RunCmdVec(Argv, &quiet, &res);
    if (Status != nullptr)
        *Status = st;
    return res.Output;
}

inline int Cmd(const std::vector<std::string> &Argv)
{
    QN_RUN_CMD_OPTS quiet = {0, FALSE, TRUE};
    return QN_RunCmdVec(Argv, &quiet, nullptr);
}

// The rule lines of an iptables-save dump ("-A ..." and chain declarations ":name"), without
// comments, COMMIT lines and counters, in order.
inline std::vector<std::string> SaveLines(const std::string &Tool, const std::string &Table)
{
    std::vector<std::string> lines;
    for (const std::string &l : QN_RunCmdSplitLines(Out({Tool, "-t", Table}))) {
        if (l.empty() || l[0] == '#' || l == "COMMIT" || l[0] == '*')
            continue;
        if (l[0] == ':') {
            lines.push_back(l.substr(0, l.find(' ')));
            continue;
        }
        lines.push_back(l);
    }
    return lines;
}

inline bool Contains(const std::vector<std::string> &Lines, const std::string &Line)
{
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

inline bool ContainsText(const std::vector<std::string> &Lines, const std::string &Part)
{
    for (const std::string &l : Lines)
        if (l.find(Part) != std::string::npos)
            return true;
    return false;
}

inline uint64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

// Polls Cond every 20 ms until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()> &Cond, uint64_t TimeoutMs)
{
    uint64_t end = NowMs() + TimeoutMs;
    for (;;) {
        if (Cond())
            return true;
        if (NowMs() >= end)
            return false;
        poll(nullptr, 0, 20);
    }
}

// Adds an IPv6 address to Dev without duplicate detection and waits until the host takes
// packets for it. The command returns before the address is in use: the kernel installs its
// local route from a work item that needs the routing lock, which other namespaces being made
// or removed may hold for a while, and packets sent to the address before then are dropped.
inline bool AddAddr6(const std::string &AddrPrefix, const std::string &Dev, uint64_t TimeoutMs = 10000)
{
    if (Cmd({"ip", "-6", "addr", "add", AddrPrefix, "dev", Dev, "nodad"}) != 0)
        return false;
    const std::string addr = AddrPrefix.substr(0, AddrPrefix.find('/'));
    return WaitFor([&] { return !Out({"ip", "-6", "route", "show", "table", "local", addr}).empty(); }, TimeoutMs);
}

inline bool FileExistsNoFollow(const std::string &Path)
{
    return faccessat(AT_FDCWD, Path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

inline std::string ReadText(const std::string &Path)
{
    FILE *f = fopen(Path.c_str(), "re");
    if (f == nullptr)
        return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

} // namespace qntest

#endif
