// Helpers shared by the agent's tests: private folders, whole-file reads and writes, waiting for
// a condition with a deadline, and the threads of the test process by name.
#ifndef QN_AGENT_TEST_UTIL_H
#define QN_AGENT_TEST_UTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/common/qn_test_common.h"

namespace qnagenttest {

using qntest::AppendFile;
using qntest::ReadFile;
using qntest::TempDir;
using qntest::WaitUntil;
using qntest::WriteFile;

// A loopback TCP port that was free a moment ago.
inline uint16_t FreeLoopbackPort(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Threads of this process with the given name (what the system shows for each).
inline size_t ThreadsNamedNow(const std::string &Name)
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        n += comm == Name ? 1 : 0;
    }
    closedir(d);
    return n;
}

// The same a moment later: a joined thread may still be listed while the kernel finishes its end
// (the join returns once it has left its stack), so a count of 0 is waited for briefly.
inline size_t ThreadsNamed(const std::string &Name)
{
    size_t n = ThreadsNamedNow(Name);
    if (n != 0)
        WaitUntil([&] { return (n = ThreadsNamedNow(Name)) == 0; }, std::chrono::seconds(2));
    return n;
}

} // namespace qnagenttest

#endif
