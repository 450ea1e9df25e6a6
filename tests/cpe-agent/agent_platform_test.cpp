// Preparing the agent process: file paths, agent log, platform hooks and device texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/accessname/access_name_services.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_init.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WriteFile;

std::string s_VpnSent;

int RecordVpnService(const void *Data, size_t Size)
{
    s_VpnSent.assign(static_cast<const char *>(Data), Size);
    return static_cast<int>(Size);
}

class AgentPlatformInit : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&params_, 0, sizeof(params_));
        params_.WorkerName = "rezazor";
        params_.Tag = "quiltnet";
        params_.WorkerDir = work_.path().c_str();
        params_.ProductConfDir = work_.path().c_str();
        snprintf(params_.FileLogConf.LogPathRoot, sizeof(params_.FileLogConf.LogPathRoot), "%s", logs_.path().c_str());
        params_.VpnServiceConfig = RecordVpnService;
        snprintf(params_.Sn, sizeof(params_.Sn), "SN-0001");
        snprintf(params_.Token, sizeof(params_.Token), "tok-123");
        snprintf(params_.Domains, sizeof(params_.Domains), "a.example,b.example");
    }
    void TearDown() override { QN_LinuxAgentRelease(); }

    TempDir work_;
    TempDir logs_;
    QN_LINUX_AGENT_PARAMS params_;
};

TEST_F(AgentPlatformInit, PreparesPathsLogHooksAndDeviceTexts)
{
    WriteFile(work_.file("TempManual.conf"), "loglevel=debug\n");
    ASSERT_EQ(QN_LinuxAgentInit(&params_), 0);

    EXPECT_EQ(std::string(QN_AgentPathBaseConf()), work_.file("zovorivu.conf"));
    EXPECT_EQ(std::string(QN_AgentPathTempManualConfFile()), work_.file("TempManual.conf"));
    EXPECT_EQ(QN_AgentLogGetInitLevel(), QN_LOG_LEVEL_DEBUG);

    EXPECT_TRUE(QN_AgentLinuxLanOpsInstalled());
    EXPECT_STREQ(QN_AgentGetPlatformVersion(), "5.1.1");
    ASSERT_NE(QN_AgentGetDpHealthOps(), nullptr);
    EXPECT_EQ(QN_AgentGetDpHealthOps()(), 1);
    EXPECT_TRUE(QN_AgentLinuxDevGlobalConfOpsInstalled());
    EXPECT_TRUE(QN_AgentStatMobileCreateOpsInstalled());
    EXPECT_TRUE(QN_IsPersistentConfEnable());
    EXPECT_NE(nullptr, QN_GetDbDataTransOp());

    char buf[QN_MOBILE_UI_DOMAINS_LEN];
    EXPECT_STREQ(QN_GetMobileDevSn(), "SN-0001");
    EXPECT_STREQ(QN_GetMobileDevToken(), "tok-123");
    QN_GetMobileUIDomains(buf, sizeof(buf));
    EXPECT_STREQ(buf, "a.example,b.example");

    const char notice[] = "{\"type\":0}";
    EXPECT_EQ(QN_ConfigVPNServiceSetting(notice, sizeof(notice)), int(sizeof(notice)));
    EXPECT_EQ(s_VpnSent, std::string(notice, sizeof(notice)));

    // The agent's statements reach qn_agent.log through the agent's sink.
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "platform test line %d\n", 42);
    std::string log = ReadFile(logs_.file("qn_agent.log"));
    EXPECT_NE(log.find("<ERROR>"), std::string::npos) << log;
    EXPECT_NE(log.find("platform test line 42"), std::string::npos) << log;
}

TEST_F(AgentPlatformInit, ReadingTheBaseConfLogsIntoTheAgentLog)
{
    ASSERT_EQ(QN_LinuxAgentInit(&params_), 0);
    WriteFile(QN_AgentPathBaseConf(), "cpeid=1\ncustomerid=2\nroot:$6$hash:19000:0:99999:7:::\napikey=s3cr3tvalue\n");
    EXPECT_EQ(QN_PlatformGetBasicConf(QN_AgentPathBaseConf()), -22);
    std::string log = ReadFile(logs_.file("qn_agent.log"));
    // The key of each line, never a value nor the text of a line it does not know.
    EXPECT_NE(log.find("QN_ReadBasicConf read 'cpeid' ."), std::string::npos) << log;
    for (const char *hidden : {"cpeid=1", "$6$hash", "apikey", "s3cr3tvalue"})
        EXPECT_EQ(log.find(hidden), std::string::npos) << hidden << "\n" << log;
    EXPECT_NE(log.find("Set commserver list failed"), std::string::npos) << log;
}

TEST_F(AgentPlatformInit, FailuresReleaseWhatWasSetUp)
{
    struct Case {
        const char *Name;
        void (*Spoil)(QN_LINUX_AGENT_PARAMS *);
        int Rc;
    } cases[] = {
        {"NoWorkDir", [](QN_LINUX_AGENT_PARAMS *p) { p->WorkerDir = nullptr; }, -22},
        {"EmptyLogRoot", [](QN_LINUX_AGENT_PARAMS *p) { p->FileLogConf.LogPathRoot[0] = '\0'; }, -22},
        {"LogPathTooLong",
         [](QN_LINUX_AGENT_PARAMS *p) {
             memset(p->FileLogConf.LogPathRoot, 'd', sizeof(p->FileLogConf.LogPathRoot) - 1);
             p->FileLogConf.LogPathRoot[sizeof(p->FileLogConf.LogPathRoot) - 1] = '\0';
         },
         -75},
        {"TokenWithoutTerminator", [](QN_LINUX_AGENT_PARAMS *p) { memset(p->Token, 't', sizeof(p->Token)); }, -75},
    };
    for (const Case &c : cases) {
        QN_LINUX_AGENT_PARAMS p = params_;
        c.Spoil(&p);
        EXPECT_EQ(QN_LinuxAgentInit(&p), c.Rc) << c.Name;
        EXPECT_STREQ(QN_AgentPathBaseConf(), "") << c.Name;
        EXPECT_EQ(QN_AgentLogHandle(), -1) << c.Name;
    }
    EXPECT_EQ(QN_LinuxAgentInit(nullptr), -22);
}

TEST(AgentFileLog, SizeAndCountSettingsApply)
{
    TempDir logs;
    QN_LINUX_FILE_LOG conf;
    memset(&conf, 0, sizeof(conf));
    snprintf(conf.LogPathRoot, sizeof(conf.LogPathRoot), "%s", logs.path().c_str());
    conf.LogMaxSize = 4096;
    conf.LogNum = 2;
    ASSERT_EQ(QN_LinuxAgentSetFileLog(&conf), 0);
    uint32_t size = 0, num = 0;
    BOOL rotate = FALSE;
    EXPECT_EQ(QN_LogFileGetMaxFileSize(QN_AgentLogHandle(), &size), 0);
    EXPECT_EQ(QN_LogFileGetFileNum(QN_AgentLogHandle(), &num), 0);
    EXPECT_EQ(QN_LogFileGetFileRotate(QN_AgentLogHandle(), &rotate), 0);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(num, 2u);
    EXPECT_TRUE(rotate);
    QN_AgentLogDtor();
    EXPECT_EQ(QN_LinuxAgentSetFileLog(nullptr), -22);
}

TEST(AgentPlatformQueries, StatsBufferHeads)
{
    struct Case {
        int Type;
        QN_STATS_REPORT_HEAD *Head;
    } cases[] = {
        {QN_WAN_STATS, &g_StatsReportBuf.WanHead},
        {QN_CONN_STATS, &g_StatsReportBuf.ConnHead},
        {QN_TUNNEL_STATS, &g_StatsReportBuf.TunnelHead},
        {QN_POLICY_STATS, &g_StatsReportBuf.PolicyHead},
        {QN_WAN_PRI_STATS, &g_StatsReportBuf.WanPriHead},
        {QN_LAN_STATS, &g_StatsReportBuf.LanHead},
        {QN_LINK_STATS, &g_StatsReportBuf.LinkHead},
        {QN_LINK_DIAG_STATS, nullptr},
        {QN_CPOP_STATS, &g_StatsReportBuf.CPopHead},
        {QN_STATS_MAX, nullptr},
        {-1, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_PlatformGetStatsBufHead(static_cast<QN_STATS_BUF_TYPE>(c.Type)), c.Head) << c.Type;
}

TEST(AgentPlatformQueries, PackageVersion)
{
    char buf[16];
    EXPECT_EQ(QN_PlatformGetPackageVersion(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "5.0.0");
    char small[4];
    EXPECT_EQ(QN_PlatformGetPackageVersion(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "5.0");
    EXPECT_EQ(QN_PlatformGetPackageVersion(nullptr, 8), -22);
}

} // namespace
