// The "mobile" defaults and the route monitor callback. The scenarios that read routes run in
// a network namespace of their own (MobileWanInNs), started by MobileWanNetns through unshare;
// the namespace, its veth pairs and routes vanish with that process, also when it fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/mobile_wan.h"
#include "cpe-agent/src/services/mobile_wan_internal.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_netlink_monitor.h"
#include "tessel/common/imc_conf_client.h"
#include "tests/common/netio_dp_peer.h"
#include "tests/common/run_process.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/imc_recorder.h"

namespace {

using qnagenttest::ImcRecorder;
using qnagenttest::WaitUntil;

constexpr const char *kIp = "/usr/sbin/ip";
constexpr const char *kUnshare = "/usr/bin/unshare";
constexpr const char *kNetnsEnv = "QN_TEST_IN_NETNS";

bool MobileIf(QN_CONF_IF *out)
{
    return QN_RtcNetioInterfaceGet(QN_MOBILE_IF_NAME, out) == 0;
}

// The IPv4 MTU the datapath holds for the interface under WAN 1 ("mobile"): its interface read
// does not carry the MTU back.
uint16_t DatapathMobileMtu(void)
{
    uint16_t mtu = 0;
    return QN_NetIoGetIfMtu(0, 1, 2, &mtu, 0) == 0 ? mtu : 0;
}

// The datapath's NETIO tables and a recorder of its shaper module behind a real IMC server on a
// free loopback port, and the agent's IMC client toward it.
bool DatapathUp(ImcRecorder &Imc)
{
    return QnNetioDpStart() == 0 && Imc.Start({QN_IMC_MOD_SHAPER});
}

void DatapathDown(ImcRecorder &Imc)
{
    Imc.Stop();
    QnNetioDpStop();
}

TEST(ConfIpMask, ZeroTest)
{
    QN_CONF_IP_MASK m;
    memset(&m, 0, sizeof(m));
    EXPECT_TRUE(QN_ConfIpMaskIsZero(&m));
    m.Mask = 24;
    EXPECT_TRUE(QN_ConfIpMaskIsZero(&m)); // the prefix length does not count
    m.Ip = 0x0A000000;
    EXPECT_FALSE(QN_ConfIpMaskIsZero(&m));
    memset(&m, 0, sizeof(m));
    m.IpType = QN_IN_ADDR_TYPE_IPV6;
    EXPECT_TRUE(QN_ConfIpMaskIsZero(&m));
    m.Ip6.In6.U6Addr8[15] = 1;
    EXPECT_FALSE(QN_ConfIpMaskIsZero(&m));
}

// The default shaper goes to the datapath's shaper module over IMC: a recorder stands in.
class MobileWanSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_MobileWanReset();
        ASSERT_TRUE(DatapathUp(imc_));
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        DatapathDown(imc_);
        QN_MobileWanReset();
    }
    ImcRecorder imc_;
};

TEST_F(MobileWanSteps, DefaultRecordsAreNamedMobile)
{
    ASSERT_EQ(_QN_DefaultMobileInterfaceAdd(), 0);
    QN_CONF_IF ifConf;
    ASSERT_TRUE(MobileIf(&ifConf));
    EXPECT_EQ(QN_ConfIfGetType(&ifConf), QN_CONF_IF_TYPE_MOBILE);
    EXPECT_EQ(ifConf.CommConf.IpMulti.IpCnt, 0);

    ASSERT_EQ(_QN_DefaultMobileWanAdd(), 0);
    QN_CONF_WAN wan;
    ASSERT_EQ(QN_RtcNetioWanGetByName("mobile", &wan), 0);
    EXPECT_EQ(QN_ConfWanGetType(&wan.CommConf), WAN_TYPE_MOBILE);
    EXPECT_EQ(wan.CommConf.WanId, 1);
    EXPECT_EQ(wan.CommConf.ShaperId, 0);
    EXPECT_STREQ(wan.PhyIfName, "mobile");
}

// Each step's failure ends the start-up with its code and nothing after it runs.
TEST_F(MobileWanSteps, StartUpStopsAtTheFirstFailingStep)
{
    struct Case {
        const char *Name;
        uint16_t Op; // 0: the shaper
        int Rc;
        uint32_t Lans, Shapers, Wans; // requests that reached the datapath
    } cases[] = {
        {"Interface", QN_IMC_NETIO_OPTYPE_ADD_IF, -5, 0, 0, 0},
        {"Lan", QN_IMC_NETIO_OPTYPE_ADD_LANIF, -110, 1, 0, 0},
        {"Shaper", 0, -12, 1, 1, 0},
        {"Wan", QN_IMC_NETIO_OPTYPE_ADD_WANIF, -17, 1, 1, 1},
    };
    for (const Case &c : cases) {
        ImcRecorder::Clear();
        if (c.Op == 0)
            ImcRecorder::Answer(c.Rc);
        else
            QnNetioDpFailNext(c.Op, c.Rc);
        const uint32_t lans = QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_LANIF);
        const uint32_t wans = QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_WANIF);
        EXPECT_EQ(QN_PlatformPersisentSetting(), c.Rc) << c.Name;
        EXPECT_EQ(QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_LANIF) - lans, c.Lans) << c.Name;
        EXPECT_EQ(QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_WANIF) - wans, c.Wans) << c.Name;
        EXPECT_EQ(QN_MobileWanMonitorCallbackId(), -1) << c.Name;
        EXPECT_EQ(ImcRecorder::Requests().size(), c.Shapers) << c.Name << ": the shaper follows the LAN";
    }
}

// Shaper 0 at 1,000,000 kbit/s each way with bursts of 4 ms, sent as a plain add and never
// asked to be kept.
TEST_F(MobileWanSteps, DefaultShaperIsOneRecordOnModule15)
{
    ASSERT_EQ(QN_ConfigSetDefaultShaper(), 0);
    std::vector<qnagenttest::ImcRequest> sent = ImcRecorder::Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Mod, QN_IMC_MOD_SHAPER);
    EXPECT_EQ(sent[0].Op, QN_IMC_TYPE_SHAPER_ADD);
    ASSERT_EQ(sent[0].Payload.size(), 224u);
    QN_CONF_SHAPER want;
    memset(&want, 0, sizeof(want));
    want.SharedNum = 1;
    want.WanKbps = want.WanInKbps = 1000000;
    want.InBurstMs = want.OutBurstMs = 4;
    EXPECT_EQ(memcmp(sent[0].Payload.data(), &want, sizeof(want)), 0);
}

TEST_F(MobileWanSteps, MtuEventsWithoutAKnownDefaultRouteAreIgnored)
{
    QN_RTC_MONITOR_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = MONITOR_LINK;
    n.LinkNotify.Type = QN_NETIO_NOTIFY_TYPE_IFMTU;
    strcpy(n.LinkNotify.IfName, "eth0");
    n.LinkNotify.Mtu = 1400;
    EXPECT_EQ(_QN_LinuxMonitorCallBack(0, &n, nullptr), 0);
    n.LinkNotify.Type = QN_NETIO_NOTIFY_TYPE_IFSTATE;
    EXPECT_EQ(_QN_LinuxMonitorCallBack(0, &n, nullptr), 0);
    n.Type = MONITOR_NEIGH;
    EXPECT_EQ(_QN_LinuxMonitorCallBack(0, &n, nullptr), 0);
    EXPECT_EQ(_QN_LinuxMonitorCallBack(0, nullptr, nullptr), 0);
    EXPECT_EQ(QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_IF), 0u);
}

TEST_F(MobileWanSteps, WithoutAPolicyFileNoRuleIsAdded)
{
    // This layout names no persistent policy file.
    EXPECT_EQ(_QN_PersistentPolicyAdd(), 0);
}

// Runs the namespace scenarios below in a fresh network namespace.
TEST(MobileWanNetns, ScenariosInOwnNamespace)
{
    if (geteuid() != 0 || access(kUnshare, X_OK) != 0 || access(kIp, X_OK) != 0)
        GTEST_SKIP() << "needs root, unshare and ip";
    if (getenv(kNetnsEnv) != nullptr)
        GTEST_SKIP() << "already inside the namespace";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    int status = QnTestRun({kUnshare, "--net", "--", "/usr/bin/env", std::string(kNetnsEnv) + "=1", self,
                            "--gtest_filter=MobileWanInNs.*", "--gtest_color=no"},
                           "", &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

// Inside the namespace: veth pairs a0-a1 (10.1.0.2/24) and b0-b1 (10.2.0.2/24), default routes
// through a0 (metric 100) and b0 (metric 200).
class MobileWanInNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv(kNetnsEnv) == nullptr)
            GTEST_SKIP() << "runs inside the namespace made by MobileWanNetns";
        QN_MobileWanReset();
        Ip({"link", "set", "lo", "up"});
        ASSERT_TRUE(DatapathUp(imc_));
        for (const char *pair : {"a", "b"}) {
            std::string p = pair;
            Ip({"link", "add", p + "0", "type", "veth", "peer", "name", p + "1"});
            Ip({"link", "set", p + "0", "up"});
            Ip({"link", "set", p + "1", "up"});
            Ip({"addr", "add", p == "a" ? "10.1.0.2/24" : "10.2.0.2/24", "dev", p + "0"});
        }
        Ip({"route", "add", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100"});
        Ip({"route", "add", "default", "via", "10.2.0.1", "dev", "b0", "metric", "200"});
        ASSERT_EQ(QN_RTCMonitorInit(), 0);
    }
    void TearDown() override
    {
        if (getenv(kNetnsEnv) == nullptr)
            return;
        QN_RTCMonitorUninit();
        RunIp({"link", "del", "a0"});
        RunIp({"link", "del", "b0"});
        RunIp({"link", "del", "c0"});
        DatapathDown(imc_);
        QN_MobileWanReset();
    }

    static int RunIp(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kIp};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        return QnTestRun(argv, "", &out);
    }
    static void Ip(const std::vector<std::string> &args)
    {
        std::string cmd;
        for (const std::string &a : args)
            cmd += " " + a;
        ASSERT_EQ(RunIp(args), 0) << "ip" << cmd;
    }

    static uint32_t Addr(const char *text)
    {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        return ntohl(a.s_addr);
    }
    ImcRecorder imc_;
};

TEST_F(MobileWanInNs, FollowsTheLowestMetricDefaultRoute)
{
    ASSERT_EQ(QN_PlatformPersisentSetting(), 0);
    EXPECT_GE(QN_MobileWanMonitorCallbackId(), 0);

    QN_CONF_IF ifConf;
    ASSERT_TRUE(MobileIf(&ifConf));
    EXPECT_EQ(QN_ConfIfGetType(&ifConf), QN_CONF_IF_TYPE_MOBILE);
    EXPECT_STREQ(ifConf.CommConf.IfName, "mobile");
    ASSERT_EQ(ifConf.CommConf.IpMulti.IpCnt, 1);
    EXPECT_EQ(ifConf.CommConf.IpMulti.Ip[0], Addr("10.1.0.2"));
    EXPECT_EQ(ifConf.CommConf.IpMulti.Mask[0], 24);
    EXPECT_EQ(DatapathMobileMtu(), 1500);
    QN_DEFAULT_ROUTE_DATA route;
    QN_MobileWanGetDefaultRoute(&route);
    EXPECT_STREQ(route.IfName, "a0");
    EXPECT_EQ(route.MinPriority, 100u);

    QN_CONF_LAN lan;
    ASSERT_EQ(QN_RtcNetioLanGetByName("mobile", &lan), 0);
    EXPECT_EQ(lan.CommConf.Id, 1);
    EXPECT_STREQ(lan.PhyIfName, "mobile");

    // The best route goes away: the next route event moves the address to b0.
    Ip({"route", "del", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100"});
    EXPECT_TRUE(WaitUntil([&] { return MobileIf(&ifConf) && ifConf.CommConf.IpMulti.Ip[0] == Addr("10.2.0.2"); }));
    QN_MobileWanGetDefaultRoute(&route);
    EXPECT_STREQ(route.IfName, "b0");

    // An MTU change of the default route's interface reaches the record.
    Ip({"link", "set", "b0", "mtu", "1300"});
    EXPECT_TRUE(WaitUntil([&] { return DatapathMobileMtu() == 1300; }));
    ASSERT_TRUE(MobileIf(&ifConf));
    EXPECT_EQ(ifConf.CommConf.IpMulti.Ip[0], Addr("10.2.0.2")); // the address stays

    // Another interface's MTU changes nothing.
    uint32_t adds = QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_IF);
    Ip({"link", "set", "a0", "mtu", "1280"});
    // A route that does not change the default sends nothing; the MTU change after it does,
    // and the monitor handles events in order.
    Ip({"route", "add", "10.9.0.0/24", "via", "10.2.0.1", "dev", "b0"});
    Ip({"link", "set", "b0", "mtu", "1400"});
    EXPECT_TRUE(WaitUntil([&] { return DatapathMobileMtu() == 1400; }));
    EXPECT_EQ(QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_IF), adds + 1);
}

TEST_F(MobileWanInNs, WithoutADefaultRouteTheInterfaceHasNoAddress)
{
    Ip({"route", "del", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100"});
    Ip({"route", "del", "default", "via", "10.2.0.1", "dev", "b0", "metric", "200"});
    EXPECT_EQ(QN_PlatformPersisentSetting(), 0);
    QN_CONF_IF ifConf;
    ASSERT_TRUE(MobileIf(&ifConf));
    EXPECT_EQ(ifConf.CommConf.IpMulti.IpCnt, 0);

    // The first default route to appear gives the address.
    Ip({"route", "add", "default", "via", "10.2.0.1", "dev", "b0", "metric", "300"});
    EXPECT_TRUE(WaitUntil([&] { return MobileIf(&ifConf) && ifConf.CommConf.IpMulti.Ip[0] == Addr("10.2.0.2"); }));
}

TEST_F(MobileWanInNs, AnInterfaceWithoutAddressNeverLendsItsNameToAnother)
{
    // c0 carries the best default route but has no IPv4 address: its interface cannot be read,
    // so the data must stay that of a0 as a whole, name, address and MTU alike. a0's route is
    // moved to table 50, which the dump walks before the main table, so that c0 comes second.
    Ip({"route", "del", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100"});
    Ip({"route", "add", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100", "table", "50"});
    Ip({"link", "add", "c0", "type", "veth", "peer", "name", "c1"});
    Ip({"link", "set", "c0", "mtu", "1000"});
    Ip({"link", "set", "c0", "up"});
    Ip({"link", "set", "c1", "up"});
    Ip({"route", "add", "default", "dev", "c0", "metric", "50"});
    ASSERT_EQ(QN_PlatformPersisentSetting(), 0);
    QN_DEFAULT_ROUTE_DATA route;
    QN_MobileWanGetDefaultRoute(&route);
    EXPECT_STREQ(route.IfName, "a0");
    EXPECT_EQ(route.Mtu, 1500);
    EXPECT_EQ(route.IpMul.Ip[0], Addr("10.1.0.2"));
}

} // namespace
