// Helpers shared by the agent's tests: private folders, whole-file reads and writes, and
// waiting for a condition with a deadline.
#ifndef QN_AGENT_TEST_UTIL_H
#define QN_AGENT_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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

} // namespace qnagenttest

#endif
