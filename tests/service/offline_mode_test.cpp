// The offline-mode setting: path table, agent log, engine parameters and mobile defaults
// pushed over the real IMC client, which is opened and closed around them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cpe-agent/agent_test_util.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "cpe-agent/src/mobile_wan_internal.h"
#include "service/offline_mode.h"
#include "cpe-agent/src/agent_dispatch_services.h"
#include "cpe-agent/src/engine_key_services.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_client_standin.h"

namespace {

using qnagenttest::TempDir;
using qnagenttest::WriteFile;

// The datapath's IMC configuration port as the client sees it: a loopback socket whose port the
// process's IMC port pair names. Listening, the client's connections wait in its backlog, so the
// test sees whether one was opened and whether the client closed it again; not listening, every
// connect is refused.
class ImcPort {
public:
    explicit ImcPort(bool Listen)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
              (!Listen || listen(fd_, 8) == 0) && getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
        QN_ImcSetServerPort(ntohs(sa.sin_port), 0);
    }
    ~ImcPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

    // One entry per connection made so far: whether its client has closed it.
    std::vector<bool> Connections()
    {
        std::vector<bool> out;
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return out;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return out;
            struct pollfd q = {c, POLLIN, 0};
            char byte;
            out.push_back(poll(&q, 1, 2000) == 1 && recv(c, &byte, 1, 0) == 0);
            close(c);
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class OfflineMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&log_, 0, sizeof(log_));
        snprintf(log_.LogPathRoot, sizeof(log_.LogPathRoot), "%s", work_.path().c_str());
        QN_EngineStandinReset();
        QN_RtcStandinReset();
        QN_MobileWanReset();
    }
    void TearDown() override
    {
        QN_AgentLogDtor();
        QN_AgentFilePathRelease();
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
    ImcPort imc(true);
    ASSERT_TRUE(imc.ok());
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -2);
    EXPECT_TRUE(imc.Connections().empty());
    EXPECT_EQ(QN_RtcStandinCount(QN_RTC_STANDIN_IF_ADD), 0u);
}

TEST_F(OfflineMode, ImcClientFailureIsReturned)
{
    WriteFile(work_.file("engine.conf"), "{\"engine\":{}}\n");
    ImcPort imc(false);
    ASSERT_TRUE(imc.ok());
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -111);
    EXPECT_EQ(QN_EngineStandinPushCount(), 0u);
}

TEST_F(OfflineMode, PushesDefaultsAndEngineParametersThenClosesTheClient)
{
    WriteFile(work_.file("engine.conf"), "{\"engine\":{}}\n");
    ImcPort imc(true);
    ASSERT_TRUE(imc.ok());
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), 0);
    EXPECT_EQ(QN_EngineStandinLoadCount(), 1u);
    EXPECT_EQ(QN_EngineStandinPushCount(), 1u);
    EXPECT_EQ(imc.Connections(), std::vector<bool>{true}) << "one connection, closed again";
    EXPECT_EQ(QN_RtcStandinCount(QN_RTC_STANDIN_LAN_ADD), 1u);
    EXPECT_EQ(QN_RtcStandinCount(QN_RTC_STANDIN_WAN_ADD), 1u);
    EXPECT_GE(QN_AgentLogHandle(), 0);
    QN_DpOffLineModesettingClear();
}

TEST_F(OfflineMode, DefaultsFailureSkipsTheEnginePushButClosesTheClient)
{
    WriteFile(work_.file("engine.conf"), "{\"engine\":{}}\n");
    QN_RtcStandinSetResult(QN_RTC_STANDIN_WAN_ADD, -5);
    ImcPort imc(true);
    ASSERT_TRUE(imc.ok());
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -5);
    EXPECT_EQ(QN_EngineStandinPushCount(), 0u);
    EXPECT_EQ(imc.Connections(), std::vector<bool>{true}) << "one connection, closed again";
}

} // namespace
