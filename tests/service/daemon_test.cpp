// The daemon's own bookkeeping: the device information of "start", the port search.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/agent_platform.h"
#include "service/service_daemon.h"
#include "tests/service/netns_util.h"

namespace {

struct DevInfoCase {
    const char *name;
    std::string text;
    int ret;
    std::string sn, token, domains; // what the next agent start gets
};

TEST(DaemonDevInfo, SaveAndGet)
{
    std::string sn255(255, 's'), token127(127, 't'), dom1023(1023, 'd');
    const DevInfoCase cases[] = {
        {"three words", " SN1 tok=en a.example,b.example", 0, "SN1", "tok=en", "a.example,b.example"},
        {"no domains", " SN2 tok2", 0, "SN2", "tok2", ""},
        {"white space of any kind", "\tSN3 \n tok3\t\td3 ignored", 0, "SN3", "tok3", "d3"},
        {"letters right after start", "XYZ tok", 0, "XYZ", "tok", ""},
        {"longest fields", " " + sn255 + " " + token127 + " " + dom1023, 0, sn255, token127, dom1023},
        // A text that does not fit changes nothing: the last start's fields stay whole.
        {"serial too long", " " + sn255 + "s tok", -105, sn255, token127, dom1023},
        {"token missing", " SN4", -105, sn255, token127, dom1023},
        {"token too long", " SN5 " + token127 + "t", -105, sn255, token127, dom1023},
        {"domains too long", " SN6 tok6 " + dom1023 + "d", -105, sn255, token127, dom1023},
    };
    for (const DevInfoCase &c : cases) {
        EXPECT_EQ(_QN_LinuxAgentSaveMobileDevInfo(c.text.c_str()), c.ret) << c.name;
        QN_LINUX_AGENT_PARAMS p = {};
        EXPECT_EQ(QN_LinuxAgentGetMobileDevInfo(&p), 0) << c.name;
        EXPECT_EQ(std::string(p.Sn), c.sn) << c.name;
        EXPECT_EQ(std::string(p.Token), c.token) << c.name;
        EXPECT_EQ(std::string(p.Domains), c.domains) << c.name;
    }
}

TEST(DaemonDevInfo, EmptyTextKeepsTheSavedInformation)
{
    ASSERT_EQ(_QN_LinuxAgentSaveMobileDevInfo(" SN7 tok7 d7"), 0);
    EXPECT_EQ(_QN_LinuxAgentSaveMobileDevInfo(""), 0);
    EXPECT_EQ(_QN_LinuxAgentSaveMobileDevInfo("   "), 0);
    EXPECT_EQ(_QN_LinuxAgentSaveMobileDevInfo(nullptr), 0);
    QN_LINUX_AGENT_PARAMS p = {};
    ASSERT_EQ(QN_LinuxAgentGetMobileDevInfo(&p), 0);
    EXPECT_STREQ(p.Sn, "SN7");
    EXPECT_STREQ(p.Token, "tok7");
    EXPECT_STREQ(p.Domains, "d7");
}

TEST(DaemonPorts, FirstBindablePortAtOrAbove)
{
    // Hold a port, then search from it: the next free one is found.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(held, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
    uint16_t taken = ntohs(addr.sin_port);
    ASSERT_LT(taken, 65534);
    uint16_t port = taken;
    EXPECT_EQ(_QN_FindAvaliablePort(&port), 0);
    EXPECT_GT(port, taken);
    close(held);

    EXPECT_EQ(_QN_FindAvaliablePort(nullptr), -EINVAL);
}

TEST(DaemonPorts, LastPortIsTriedAndNoneLeftIsAddressInUse)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        uint16_t port = 65535;
        EXPECT_EQ(_QN_FindAvaliablePort(&port), 0);
        EXPECT_EQ(port, 65535);
        int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(held, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(65535);
        ASSERT_EQ(bind(held, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(_QN_FindAvaliablePort(&port), -EADDRINUSE);
        close(held);
    });
}

} // namespace
