// The full-configuration start and end through the real IMC client and server, against a module 2
// handler that records each request and answers what the test asks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "librtc/agent_log.h"
#include "librtc/rtc_full_config.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/common/qn_test_common.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

std::mutex g_Lock;
std::vector<uint16_t> g_Ops;
int g_Code = 0;

QN_ERR_T Module2(QN_FLEXIBLE_MSG *Msg)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Ops.push_back(QN_ImcRequestHdr(Msg)->OpType);
    QN_ImcReplyInitHdr(Msg, g_Code);
    return g_Code;
}

class RtcFullConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_FlexMsgInit();
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
        QN_FullConfigCtrlInit();
        port_ = qnagenttest::FreeLoopbackPort();
        QN_ImcSetServerPort(port_, 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, Module2), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        Answer(0);
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        for (int fd : held_)
            close(fd);
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
        QN_FullConfigCtrlInit();
        QN_AgentLogDtor();
        QN_FlexMsgRelease();
    }
    static void Answer(int Code)
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Code = Code;
        g_Ops.clear();
    }
    static std::vector<uint16_t> Ops()
    {
        std::lock_guard<std::mutex> g(g_Lock);
        return g_Ops;
    }
    // A client of the datapath's channel that holds a connection and sends nothing.
    int Hold()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0)
            held_.push_back(fd);
        return fd;
    }

    qntest::TempDir dir_;
    uint16_t port_ = 0;
    std::vector<int> held_;
};

} // namespace

// While other clients take every place on the datapath's channel, a start or an end is closed
// unread; it is sent again, and reaches the datapath once a place is free.
TEST_F(RtcFullConfig, AStartOrEndClosedUnreadIsSentAgain)
{
    const uint16_t ops[] = {QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_START, QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_END};
    for (uint16_t op : ops) {
        SCOPED_TRACE(op);
        QN_ImcConfClientRelease(); // its own connection would hold a place
        Answer(0);
        for (int i = 0; i < QN_IMC_CONF_MAX_CONN; i++)
            ASSERT_GE(Hold(), 0);
        // The server has taken them all before the request comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::thread freeOne([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            close(held_.back());
            held_.pop_back();
        });
        if (op == QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_START)
            QN_FullConfigCtrlStart();
        else
            QN_FullConfigCtrlEnd();
        freeOne.join();
        EXPECT_EQ(Ops(), std::vector<uint16_t>{op});
        for (int fd : held_)
            close(fd);
        held_.clear();
    }
}

// What the datapath answers is the result: the controller's reply carries it.
TEST_F(RtcFullConfig, TheDatapathsAnswerIsTheResult)
{
    const struct {
        int Code;
        bool Start;
    } rows[] = {{0, true}, {-11002, true}, {0, false}, {-11400, false}};
    for (const auto &r : rows) {
        Answer(r.Code);
        int rc = r.Start ? QN_FullConfigCtrlStart() : QN_FullConfigCtrlEnd();
        EXPECT_EQ(rc, r.Code) << (r.Start ? "start " : "end ") << r.Code;
        EXPECT_EQ(Ops().size(), 1u) << "a definite answer is not asked again";
    }
    std::string log = qntest::ReadFile(dir_.file("qn_agent.log"));
    EXPECT_NE(log.find("Set full configuration start flag to datapath failed"), std::string::npos);
    EXPECT_NE(log.find("Set full configuration end flag to datapath failed"), std::string::npos);
}
