// The gateway over rtnetlink in a network namespace of the test's own, with 200 routes ahead of
// the gatewayed one (a fixed 4096-byte buffer lost it at about 47).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "QN-LinuxUI/util.h"
#include "tests/gui/gui_test_env.h"

TEST(Gateway, FoundBehindTwoHundredRoutesInANamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    // This thread alone moves to a namespace of its own and goes back at the end, however the
    // test ends: the program's other threads (Qt's network thread) never left the first one, and
    // the tests after this one run where they started. The namespace ends when nothing is in it.
    struct BackHome {
        int Fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ~BackHome()
        {
            if (Fd >= 0) {
                EXPECT_EQ(setns(Fd, CLONE_NEWNET), 0);
                close(Fd);
            }
        }
    } home;
    ASSERT_GE(home.Fd, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    bool ok = false;
    EXPECT_EQ(Util::getGateway(&ok), 0u);
    EXPECT_TRUE(ok) << "an empty table is read, without a gateway";
    EXPECT_TRUE(Util::getNICIp().isNull());

    QByteArray batch = "link add v0 type veth peer name v1\n"
                       "addr add 10.9.0.2/24 dev v0\nlink set v0 up\nlink set v1 up\nlink set lo up\n";
    for (int i = 0; i < 200; ++i)
        batch += QString("route add 10.%1.%2.0/24 dev v0\n").arg(20 + i / 100).arg(i % 100).toUtf8();
    batch += "route add 192.168.77.0/24 via 10.9.0.1 dev v0\n";
    int code = -1;
    guitest::run("ip", {"-batch", "-"}, &code, batch);
    ASSERT_EQ(code, 0);
    in_addr want = {};
    inet_pton(AF_INET, "10.9.0.1", &want);
    EXPECT_EQ(Util::getGateway(&ok), want.s_addr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Util::getGateway(nullptr), want.s_addr);
    EXPECT_EQ(Util::getNICIp(), "10.9.0.2");
}
