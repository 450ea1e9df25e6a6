// Reading zovorivu.conf into the base configuration and the comm-server list.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::TempDir;
using qnagenttest::WriteFile;

struct Server {
    std::string Addr;
    uint16_t Port;
    bool operator==(const Server &o) const { return Addr == o.Addr && Port == o.Port; }
};

std::ostream &operator<<(std::ostream &os, const Server &s)
{
    return os << s.Addr << ":" << s.Port;
}

std::vector<Server> CsvrList()
{
    QN_BASE_CONF_CSVR list[QN_BASE_CONF_CSVR_MAX + 2];
    uint32_t n = QN_AgentCsvrListGet(list, QN_BASE_CONF_CSVR_MAX + 2);
    std::vector<Server> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back({list[i].CsvrAddr, list[i].CsvrPort});
    return out;
}

std::string ElevenServers()
{
    std::string s = "cpeid=1\ncustomerid=2\n";
    for (int i = 1; i <= 11; i++)
        s += (i == 1 ? "commaddr=10.0.0." : "bakcommaddr=10.0.0.") + std::to_string(i) + ":443\n";
    return s;
}

std::vector<Server> TenServers()
{
    std::vector<Server> v;
    for (int i = 1; i <= 10; i++)
        v.push_back({"10.0.0." + std::to_string(i), 443});
    return v;
}

struct BaseConfCase {
    const char *Name;
    std::string Content;
    int Rc;
    uint32_t DeviceId, CustomerId, OrchId, Mode;
    std::vector<Server> Servers; // expected list after a successful read
};

class BaseConfRead : public ::testing::TestWithParam<BaseConfCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), dir_.path().c_str()), 0);
        memset(&g_AgentBaseConf, 0, sizeof(g_AgentBaseConf));
        QN_AgentCsvrListClear();
    }
    void TearDown() override { QN_AgentFilePathRelease(); }
    TempDir dir_;
};

TEST_P(BaseConfRead, Table)
{
    const BaseConfCase &c = GetParam();
    WriteFile(QN_AgentPathBaseConf(), c.Content);
    EXPECT_EQ(QN_PlatformGetBasicConf(QN_AgentPathBaseConf()), c.Rc);
    EXPECT_EQ(QN_PlatformGetDeviceId(), c.DeviceId);
    EXPECT_EQ(QN_PlatformGetCustomerId(), c.CustomerId);
    EXPECT_EQ(QN_PlatformGetOrchId(), c.OrchId);
    EXPECT_EQ(QN_PlatformGetClientMode(), c.Mode);
    EXPECT_EQ(CsvrList(), c.Servers);
}

const std::string kLongComment = "#" + std::string(1100, 'x') + "cpeid=9\n";

INSTANTIATE_TEST_SUITE_P(
    ZovorivuConf, BaseConfRead,
    ::testing::Values(
        BaseConfCase{"Complete",
                     "orchid=3\ncpeid=1234\ncustomerid=7\ncommaddr=10.0.0.1:443\nbakcommaddr=cs.example:8443\n",
                     0,
                     1234,
                     7,
                     3,
                     0,
                     {{"10.0.0.1", 443}, {"cs.example", 8443}}},
        BaseConfCase{"BracketedIpv6KeepsBrackets",
                     "cpeid=1\ncustomerid=2\ncommaddr=[2001:db8::1]:443\n",
                     0,
                     1,
                     2,
                     0,
                     0,
                     {{"[2001:db8::1]", 443}}},
        BaseConfCase{
            "NoFinalNewline", "orchid=3\ncpeid=1234\ncustomerid=7\ncommaddr=10.0.0.1:443", -22, 1234, 7, 3, 0, {}},
        BaseConfCase{"NoCpeid", "orchid=3\ncustomerid=7\ncommaddr=10.0.0.1:443\n", -1, 0, 7, 3, 0, {}},
        BaseConfCase{"NoCustomerId", "cpeid=5\ncommaddr=10.0.0.1:443\n", -22, 5, 0, 0, 0, {}},
        BaseConfCase{"NoServer", "cpeid=5\ncustomerid=6\n", -22, 5, 6, 0, 0, {}},
        BaseConfCase{"ElevenServersKeepTen", ElevenServers(), 0, 1, 2, 0, 0, TenServers()},
        BaseConfCase{"RepeatedServerCountedOnce",
                     "cpeid=1\ncustomerid=2\ncommaddr=a:1\nbakcommaddr=a:1\nbakcommaddr=a:2\n",
                     0,
                     1,
                     2,
                     0,
                     0,
                     {{"a", 1}, {"a", 2}}},
        BaseConfCase{"ServerWithoutPort", "cpeid=1\ncustomerid=2\ncommaddr=10.0.0.1\n", -22, 1, 2, 0, 0, {}},
        BaseConfCase{"ServerWithEmptyAddress", "cpeid=1\ncustomerid=2\ncommaddr=:443\n", -22, 1, 2, 0, 0, {}},
        BaseConfCase{"ClientModeTls", "clientMode=1\ncpeid=1\ncustomerid=2\ncommaddr=h:1\n", 0, 1, 2, 0, 1, {{"h", 1}}},
        BaseConfCase{
            "ClientModeTwoRefused", "cpeid=1\ncustomerid=2\ncommaddr=h:1\nclientMode=2\n", -22, 1, 2, 0, 0, {}},
        BaseConfCase{"KeysAreCaseSensitive", "CPEID=1\ncustomerid=2\ncommaddr=h:1\n", -1, 0, 2, 0, 0, {}},
        BaseConfCase{"CommentsAndOtherLinesSkipped",
                     "# written by the GUI\nnoequals\nunknown=1\ncpeid=1\ncustomerid=2\ncommaddr=h:1\n",
                     0,
                     1,
                     2,
                     0,
                     0,
                     {{"h", 1}}},
        BaseConfCase{"LongCommentTailIsNoSetting",
                     kLongComment + "cpeid=1\ncustomerid=2\ncommaddr=h:1\n",
                     0,
                     1,
                     2,
                     0,
                     0,
                     {{"h", 1}}},
        BaseConfCase{
            "LineTooLong", "cpeid=1\ncustomerid=2\ncommaddr=" + std::string(1100, 'h') + ":1\n", -22, 1, 2, 0, 0, {}},
        BaseConfCase{"LongAddressCutTo255",
                     "cpeid=1\ncustomerid=2\ncommaddr=" + std::string(300, 'h') + ":7\n",
                     0,
                     1,
                     2,
                     0,
                     0,
                     {{std::string(255, 'h'), 7}}},
        // The ids are unsigned 32-bit numbers as the GUI writes them, never clamped at 2^31 - 1.
        BaseConfCase{"IdsOfThirtyTwoBits",
                     "orchid=2147483648\ncpeid=3000000000\ncustomerid=4294967295\ncommaddr=h:1\n",
                     0,
                     3000000000U,
                     4294967295U,
                     2147483648U,
                     0,
                     {{"h", 1}}},
        BaseConfCase{"IdBeyondThirtyTwoBits", "cpeid=4294967296\ncustomerid=2\ncommaddr=h:1\n", -22, 0, 0, 0, 0, {}},
        BaseConfCase{
            "IdThatIsNoNumberIsZero", "orchid=x\ncpeid=1\ncustomerid=2\ncommaddr=h:1\n", 0, 1, 2, 0, 0, {{"h", 1}}},
        BaseConfCase{"EmptyFile", "", -2, 0, 0, 0, 0, {}}),
    [](const ::testing::TestParamInfo<BaseConfCase> &info) { return std::string(info.param.Name); });

TEST(BaseConfFile, MissingFileGivesMinusTwo)
{
    TempDir dir;
    EXPECT_EQ(QN_PlatformGetBasicConf(dir.file("absent.conf").c_str()), -2);
    EXPECT_EQ(QN_PlatformGetBasicConf(dir.path().c_str()), -2);
    EXPECT_EQ(QN_PlatformGetBasicConf(nullptr), -22);
}

TEST(BaseConfFile, LaterReadKeepsEarlierFieldsAndResetsMode)
{
    TempDir dir;
    memset(&g_AgentBaseConf, 0, sizeof(g_AgentBaseConf));
    WriteFile(dir.file("a"), "clientMode=1\norchid=9\ncpeid=1\ncustomerid=2\ncommaddr=h:1\n");
    ASSERT_EQ(QN_PlatformGetBasicConf(dir.file("a").c_str()), 0);
    EXPECT_EQ(QN_PlatformGetClientMode(), 1u);
    WriteFile(dir.file("b"), "cpeid=3\ncustomerid=4\ncommaddr=h:2\n");
    ASSERT_EQ(QN_PlatformGetBasicConf(dir.file("b").c_str()), 0);
    EXPECT_EQ(QN_PlatformGetOrchId(), 9u);
    EXPECT_EQ(QN_PlatformGetDeviceId(), 3u);
    EXPECT_EQ(QN_PlatformGetClientMode(), 0u);
}

TEST(BaseConfFile, ServerValueParsing)
{
    struct Case {
        const char *Value;
        int Rc;
        const char *Addr;
        uint16_t Port;
    } cases[] = {
        {"10.0.0.1:443", 0, "10.0.0.1", 443},
        {"[fe80::1]:8443", 0, "[fe80::1]", 8443},
        {"host:65535", 0, "host", 65535},
        // A port that the record cannot hold would become another one: refused.
        {"host:notaport", -22, "", 0},
        {"host:0", -22, "", 0},
        {"host:65536", -22, "", 0},
        {"host:99999999999", -22, "", 0},
        {"host:-443", -22, "", 0},
        {"nocolon", -22, "", 0},
        {":80", -22, "", 0},
    };
    for (const Case &c : cases) {
        QN_BASE_CONF_CSVR csvr;
        memset(&csvr, 0, sizeof(csvr));
        EXPECT_EQ(_QN_GetCommuServerInfoByConf(&csvr, c.Value), c.Rc) << c.Value;
        if (c.Rc == 0) {
            EXPECT_STREQ(csvr.CsvrAddr, c.Addr) << c.Value;
            EXPECT_EQ(csvr.CsvrPort, c.Port) << c.Value;
        }
    }
}

} // namespace
