// The offline-mode setting: path table, agent log, engine parameters and mobile defaults
// pushed over an IMC client that is opened and closed around them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "agent_test_util.h"
#include "mobile_wan_internal.h"
#include "offline_mode.h"
#include "stubs/agent_dispatch_services.h"
#include "stubs/engine_key_services.h"
#include "stubs/imc_client_standin.h"
#include "stubs/rtc_client_services.h"

namespace {

using qnagenttest::TempDir;
using qnagenttest::WriteFile;

class OfflineMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&log_, 0, sizeof(log_));
        snprintf(log_.LogPathRoot, sizeof(log_.LogPathRoot), "%s", work_.path().c_str());
        QN_EngineStandinReset();
        QN_ImcStandinSetInitResult(0);
        QN_RtcStandinReset();
        QN_MobileWanReset();
    }
    void TearDown() override
    {
        QN_AgentLogDtor();
        QN_AgentFilePathRelease();
        QN_ImcStandinSetInitResult(0);
        QN_RtcStandinReset();
        QN_MobileWanReset();
    }
    TempDir work_;
    QN_LINUX_FILE_LOG log_;
};

TEST_F(OfflineMode, MissingDirectoriesAreRefused)
{
    EXPECT_EQ(QN_DpOfflineModeSetting(nullptr, work_.path().c_str(), &log_), -22);
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), nullptr, &log_), -22);
}

TEST_F(OfflineMode, WithoutFileLogOnlyThePathTableIsSetUp)
{
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), nullptr), 0);
    EXPECT_EQ(std::string(QN_AgentPathEngineConf()), work_.file("engine.conf"));
    EXPECT_EQ(QN_AgentLogHandle(), -1);
    EXPECT_EQ(QN_EngineStandinLoadCount(), 0u);
}

TEST_F(OfflineMode, MissingEngineConfStopsBeforeTheImcClient)
{
    int32_t open = QN_ImcStandinOpenCount();
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -2);
    EXPECT_EQ(QN_ImcStandinOpenCount(), open);
    EXPECT_EQ(QN_RtcStandinCount(QN_RTC_STANDIN_IF_ADD), 0u);
}

TEST_F(OfflineMode, ImcClientFailureIsReturned)
{
    WriteFile(work_.file("engine.conf"), "{\"engine\":{}}\n");
    QN_ImcStandinSetInitResult(-111);
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -111);
    EXPECT_EQ(QN_EngineStandinPushCount(), 0u);
}

TEST_F(OfflineMode, PushesDefaultsAndEngineParametersThenClosesTheClient)
{
    WriteFile(work_.file("engine.conf"), "{\"engine\":{}}\n");
    int32_t open = QN_ImcStandinOpenCount();
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), 0);
    EXPECT_EQ(QN_EngineStandinLoadCount(), 1u);
    EXPECT_EQ(QN_EngineStandinPushCount(), 1u);
    EXPECT_EQ(QN_ImcStandinOpenCount(), open);
    EXPECT_EQ(QN_RtcStandinCount(QN_RTC_STANDIN_LAN_ADD), 1u);
    EXPECT_EQ(QN_RtcStandinCount(QN_RTC_STANDIN_WAN_ADD), 1u);
    EXPECT_GE(QN_AgentLogHandle(), 0);
    QN_DpOffLineModesettingClear();
}

TEST_F(OfflineMode, DefaultsFailureSkipsTheEnginePushButClosesTheClient)
{
    WriteFile(work_.file("engine.conf"), "{\"engine\":{}}\n");
    QN_RtcStandinSetResult(QN_RTC_STANDIN_WAN_ADD, -5);
    int32_t open = QN_ImcStandinOpenCount();
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -5);
    EXPECT_EQ(QN_EngineStandinPushCount(), 0u);
    EXPECT_EQ(QN_ImcStandinOpenCount(), open);
}

} // namespace
