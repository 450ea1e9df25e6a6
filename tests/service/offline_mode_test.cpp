// The offline-mode setting: path table, agent log, engine parameters and mobile defaults
// pushed over the real IMC client, which is opened and closed around them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "cpe-agent/src/quiltnetAgentEngineParam.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/mobile_wan_internal.h"
#include "librtc/rtc_client.h"
#include "qnconn/qos/shaper_stats.h"
#include "service/offline_mode.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tests/common/netio_dp_peer.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::TempDir;
using qnagenttest::WriteFile;

// One set row: "lttPort" (row 47, setting 81).
const char kEngineConf[] = "{\"singleValue\":{\"lttPort\":18001}}\n";
constexpr size_t kLttPortRow = 47;

// The engines' module of the datapath: counts the requests and answers 0.
std::atomic<int> s_EngineRequests{0};
QN_ERR_T EngineModule(QN_FLEXIBLE_MSG *Msg)
{
    s_EngineRequests++;
    QN_ImcReplyInitHdr(Msg, 0);
    return 0;
}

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

// Established loopback TCP connections that have Port at one end (both ends are listed).
int EstablishedOn(uint16_t Port)
{
    std::string table = qnagenttest::ReadFile("/proc/net/tcp");
    char needle[16];
    snprintf(needle, sizeof(needle), ":%04X ", Port);
    int n = 0;
    size_t at = 0;
    while ((at = table.find('\n', at)) != std::string::npos) {
        size_t end = table.find('\n', at + 1);
        std::string line = table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // sl local rem st ...: the state 01 is ESTABLISHED.
        if (line.find(needle) != std::string::npos && line.find(" 01 ") != std::string::npos)
            n++;
        at = end;
    }
    return n;
}

class OfflineMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&log_, 0, sizeof(log_));
        snprintf(log_.LogPathRoot, sizeof(log_.LogPathRoot), "%s", work_.path().c_str());
        QN_EngineParamReset();
        s_EngineRequests = 0;
        QN_MobileWanReset();
    }
    void TearDown() override
    {
        QN_AgentLogDtor();
        QN_AgentFilePathRelease();
        if (datapath_) {
            QN_ImcConfServerRelease();
            QN_ImcConfUnregister(QN_IMC_MOD_SHAPER);
            QN_ImcConfUnregister(QN_IMC_MOD_ENGINE);
            QnNetioDpStop();
        }
        QN_MobileWanReset();
    }
    // The datapath's NETIO tables and shapers behind a real IMC server, for the pushes that need
    // answers.
    void DatapathUp()
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
        ASSERT_EQ(QnNetioDpStart(), 0);
        datapath_ = true;
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_SHAPER, _QN_Shaper_ImcConf), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_ENGINE, EngineModule), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        QN_ImcGetServerPort(&port_, nullptr);
    }
    bool datapath_ = false;
    uint16_t port_ = 0;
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
    EXPECT_FALSE(QN_EngineSingleParamRow(kLttPortRow)->IsSet);
}

TEST_F(OfflineMode, MissingEngineConfStopsBeforeTheImcClient)
{
    ImcPort imc(true);
    ASSERT_TRUE(imc.ok());
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -2);
    EXPECT_TRUE(imc.Connections().empty());
}

TEST_F(OfflineMode, ImcClientFailureIsReturned)
{
    WriteFile(work_.file("engine.conf"), kEngineConf);
    ImcPort imc(false);
    ASSERT_TRUE(imc.ok());
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -111);
    // Loaded, and never pushed (a failed push would have cleared the mark).
    EXPECT_TRUE(QN_EngineSingleParamRow(kLttPortRow)->IsSet);
    EXPECT_EQ(QN_EngineSingleParamRow(kLttPortRow)->Value, 18001u);
}

TEST_F(OfflineMode, PushesDefaultsAndEngineParametersThenClosesTheClient)
{
    WriteFile(work_.file("engine.conf"), kEngineConf);
    DatapathUp();
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), 0);
    EXPECT_EQ(s_EngineRequests.load(), 1);
    EXPECT_TRUE(QN_EngineSingleParamRow(kLttPortRow)->IsSet);
    EXPECT_EQ(QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_LANIF), 1u);
    EXPECT_EQ(QnNetioDpCount(QN_IMC_NETIO_OPTYPE_ADD_WANIF), 1u);
    EXPECT_TRUE(qnagenttest::WaitUntil([&] { return EstablishedOn(port_) == 0; })) << "the client closed again";
    EXPECT_GE(QN_AgentLogHandle(), 0);
    QN_DpOffLineModesettingClear();
}

TEST_F(OfflineMode, DefaultsFailureSkipsTheEnginePushButClosesTheClient)
{
    WriteFile(work_.file("engine.conf"), kEngineConf);
    DatapathUp();
    QnNetioDpFailNext(QN_IMC_NETIO_OPTYPE_ADD_WANIF, -5);
    EXPECT_EQ(QN_DpOfflineModeSetting(work_.path().c_str(), work_.path().c_str(), &log_), -5);
    EXPECT_EQ(s_EngineRequests.load(), 0);
    EXPECT_TRUE(qnagenttest::WaitUntil([&] { return EstablishedOn(port_) == 0; })) << "the client closed again";
}

} // namespace
