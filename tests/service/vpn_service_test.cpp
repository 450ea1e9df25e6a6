// The GUI socket client: the exact bytes of its texts, one connection per text, and the notices
// applied inside quiltnet whether or not the GUI listens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/stubs/gui_socket_standin.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tests/service/loopback_port.h"
#include "service/netfilter_rules.h"
#include "tests/service/netns_util.h"
#include "tests/tessel/test_util.h"
#include "service/vpn_service.h"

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
        auto bypassed = [] {
            return qntest::Contains(qntest::SaveLines("iptables-save", "mangle"), "-A INPUT -j ACCEPT");
        };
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
        {Z("{ \"type\": 6 }"), -22},                                  // no vpnIntfIp
        {Z("{ \"kind\": 0 }"), -22},                                  // no type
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

// The datapath's side of IMC module 5 (packet I/O): keeps each request and answers with the
// code the test chose.
struct NetioRequest {
    uint16_t OpType;
    std::string Payload;
};
std::mutex s_NetioLock;
std::vector<NetioRequest> s_NetioRequests;
int32_t s_NetioRetCode = 0;

QN_ERR_T RecordNetio(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    std::lock_guard<std::mutex> guard(s_NetioLock);
    s_NetioRequests.push_back({hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes)});
    QN_ImcReplyInitHdr(Msg, s_NetioRetCode);
    return s_NetioRetCode;
}

// The tunnel interface address of a type 6 notice reaches the datapath through the real IMC
// client: module 5, operation 21, the 20-byte address record; the datapath's code is the result.
TEST(VpnService, VirtualAddressGoesToTheDatapathOverImc)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the IMC server admits root only";
    qntest::TempDir dir;
    qntest::GuiSocket gui(dir.file("UI_SOCKET"));
    ASSERT_TRUE(gui.ok());
    ASSERT_EQ(QN_LinuxVpnServiceSockAddrSet(dir.path().c_str(), nullptr), 0);
    const uint16_t port = qntest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    QN_ImcSetServerPort(port, 0);
    ASSERT_EQ(0, QN_ImcConfRegister(QN_IMC_MOD_NETIO, RecordNetio));
    ASSERT_EQ(0, QN_ImcConfServerInit());

    const struct {
        const char *Ip;
        int32_t DatapathCode;
    } cases[] = {{"10.8.0.2", 0}, {"fd00:8::2", 0}, {"10.8.0.3", -22}};
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> guard(s_NetioLock);
            s_NetioRequests.clear();
            s_NetioRetCode = c.DatapathCode;
        }
        const std::string text = Z(("{ \"type\": 6, \"vpnIntfIp\": \"" + std::string(c.Ip) + "\" }").c_str());
        EXPECT_EQ(QN_LinuxVpnServiceConfig(text.data(), text.size()), c.DatapathCode) << c.Ip;
        QN_IP_TYPE_ADDR want;
        memset(&want, 0, sizeof(want));
        ASSERT_TRUE(QN_SafeStrGetIpTypeAddr(c.Ip, static_cast<uint32_t>(strlen(c.Ip)), &want));
        std::lock_guard<std::mutex> guard(s_NetioLock);
        ASSERT_EQ(s_NetioRequests.size(), 1U) << c.Ip;
        EXPECT_EQ(s_NetioRequests[0].OpType, 21) << c.Ip;
        ASSERT_EQ(s_NetioRequests[0].Payload.size(), sizeof(want)) << c.Ip;
        EXPECT_EQ(0, memcmp(s_NetioRequests[0].Payload.data(), &want, sizeof(want))) << c.Ip;
    }

    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
    EXPECT_EQ(gui.Wait(3).size(), 3U) << "each notice also goes to the GUI";
}

} // namespace
