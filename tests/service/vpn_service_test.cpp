// The GUI socket client: the exact bytes of its texts, one connection per text, and the notices
// applied inside quiltnet whether or not the GUI listens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../stubs/gui_socket_standin.h"
#include "netfilter_rules.h"
#include "netns_util.h"
#include "test_util.h"
#include "vpn_service.h"

namespace {

// A text as quiltnet sends its JSON: with one terminating zero byte.
std::string Z(const char *Text)
{
    return std::string(Text, strlen(Text) + 1);
}

TEST(VpnService, SocketPathLimit)
{
    EXPECT_EQ(QN_LinuxVpnServiceSockAddrSet("/tmp", nullptr), 0);
    EXPECT_STREQ(QN_LinuxVpnServiceSockAddrGet(), "/tmp/UI_SOCKET");
    EXPECT_EQ(QN_LinuxVpnServiceSockAddrSet("/tmp", "other"), 0);
    EXPECT_STREQ(QN_LinuxVpnServiceSockAddrGet(), "/tmp/other");
    std::string dir88(88, 'd'); // 88 + 1 + 9 = 98
    EXPECT_EQ(QN_LinuxVpnServiceSockAddrSet(dir88.c_str(), nullptr), 0);
    std::string dir89(89, 'd');
    EXPECT_EQ(QN_LinuxVpnServiceSockAddrSet(dir89.c_str(), nullptr), -75);
    EXPECT_STREQ(QN_LinuxVpnServiceSockAddrGet(), "");
    // Every later send fails.
    EXPECT_LT(_QN_LinuxVpnServiceSendToUI("x", 1), 0);
}

TEST(VpnService, TextsOnTheWire)
{
    qntest::TempDir dir;
    qntest::GuiSocket gui(dir.file("UI_SOCKET"));
    ASSERT_TRUE(gui.ok());
    ASSERT_EQ(QN_LinuxVpnServiceSockAddrSet(dir.path().c_str(), nullptr), 0);

    EXPECT_EQ(QN_LinuxVpnServiceSendDispatchConfPort(54321), 0);
    EXPECT_EQ(QN_LinuxVpnServiceSendDispatchConfPort(65535), 0);
    EXPECT_EQ(QN_LinuxVpnServiceProbe(), 0);
    std::vector<std::string> got = gui.Wait(3);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0], Z("{ \"type\": 8, \"dispatchConfPort\": 54321 }"));
    EXPECT_EQ(got[1], Z("{ \"type\": 8, \"dispatchConfPort\": 65535 }"));
    EXPECT_EQ(got[2], Z("hello"));
}

TEST(VpnService, ProbeWithoutGuiFails)
{
    qntest::TempDir dir;
    ASSERT_EQ(QN_LinuxVpnServiceSockAddrSet(dir.path().c_str(), nullptr), 0);
    struct stat st;
    if (lstat(QN_VPN_SERVICE_DEBUG_MARKER, &st) == 0)
        GTEST_SKIP() << QN_VPN_SERVICE_DEBUG_MARKER << " exists on this host";
    EXPECT_EQ(QN_LinuxVpnServiceProbe(), -2); // no socket file
}

TEST(VpnService, DebugMarkerCountsOnlyWhenRootOwnsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own and give away the marker";
    qntest::TempDir dir;
    ASSERT_EQ(QN_LinuxVpnServiceSockAddrSet(dir.path().c_str(), nullptr), 0); // nobody listens
    std::string marker = dir.file("qn_debug");
    QN_LinuxVpnServiceSetDebugMarker(marker.c_str());
    EXPECT_LT(QN_LinuxVpnServiceProbe(), 0); // no marker: probed, and it fails

    FILE *f = fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(QN_LinuxVpnServiceProbe(), 0); // root's marker: not probed

    ASSERT_EQ(chown(marker.c_str(), 65534, 65534), 0);
    EXPECT_LT(QN_LinuxVpnServiceProbe(), 0); // anyone else's marker is ignored

    ASSERT_EQ(chown(marker.c_str(), 0, 0), 0);
    ASSERT_EQ(unlink(marker.c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", marker.c_str()), 0);
    EXPECT_LT(QN_LinuxVpnServiceProbe(), 0); // a link is no marker
    QN_LinuxVpnServiceSetDebugMarker(nullptr);
}

// The bypass follows the notices: the full configuration ended (type 0) lets traffic into the
// datapath, a forced disconnect (type 1) bypasses it again. Rules change only inside a namespace
// of the test's own.
TEST(VpnService, NoticesAreAppliedEvenWithoutGui)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        qntest::TempDir dir;
        ASSERT_EQ(QN_LinuxVpnServiceSockAddrSet(dir.path().c_str(), nullptr), 0);
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        ASSERT_EQ(0, QNEnv_BypassDpIptSetup(TRUE));
        auto bypassed = [] { return qntest::Contains(qntest::SaveLines("iptables-save", "mangle"), "-A INPUT -j ACCEPT"); };
        ASSERT_TRUE(bypassed());
        const char open[] = "{ \"type\": 0 }";
        const char close[] = "{ \"type\": 1, \"errorCode\": 3 }";
        // The send fails (nobody listens): that is the result, but the bypass still follows.
        EXPECT_LT(QN_LinuxVpnServiceConfig(open, sizeof(open)), 0);
        EXPECT_FALSE(bypassed());
        EXPECT_LT(QN_LinuxVpnServiceConfig(close, sizeof(close)), 0);
        EXPECT_TRUE(bypassed());
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

TEST(VpnService, LocalResults)
{
    qntest::TempDir dir;
    qntest::GuiSocket gui(dir.file("UI_SOCKET"));
    ASSERT_TRUE(gui.ok());
    ASSERT_EQ(QN_LinuxVpnServiceSockAddrSet(dir.path().c_str(), nullptr), 0);
    struct Case {
        std::string text;
        int ret;
    };
    const Case cases[] = {
        {Z("{ \"dnsList\": [ \"1.1.1.1\", \"8.8.8.8\" ], \"type\": 7 }"), 0},
        {Z("{ \"type\": 10 }"), 0},
        {Z("{ \"type\": 6, \"vpnIntfIp\": \"not-an-address\" }"), 0}, // logged, ignored
        {Z("{ \"type\": 6 }"), -22},                                 // no vpnIntfIp
        {Z("{ \"kind\": 0 }"), -22},                                 // no type
        {Z("{ \"type\": 300 }"), -75},
        {"firewall enabled", -22}, // not JSON: only sent
        {"rule not found", -22},
        {Z("{ \"type\": 0 } trailing"), -22},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_LinuxVpnServiceConfig(c.text.data(), c.text.size()), c.ret) << c.text;
    std::vector<std::string> got = gui.Wait(sizeof(cases) / sizeof(cases[0]));
    ASSERT_EQ(got.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].text);
}

} // namespace
