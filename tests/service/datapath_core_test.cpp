// The datapath's start through packet I/O's entry: the datapath core's modules come up in order
// (log modules, processor memory, dispatch server, IMC server) on the ports the process
// inherited, go down again at release, and a start that fails leaves nothing started.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qnconn/uspace_datapath.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tests/service/loopback_port.h"

namespace {

const char kVersionText[] = "Version:6.1.0.1436    Version Type:release\n";

int Output(int Direction, const uint8_t *Bytes, uint32_t Length, int Arg)
{
    (void)Direction;
    (void)Bytes;
    (void)Length;
    (void)Arg;
    return 0;
}

// Ports of the three servers, free a moment ago, set as the daemon sets them before a fork.
struct Ports {
    uint16_t Dispatch = 0, Notify = 0, Imc = 0;
};

Ports ChoosePorts()
{
    Ports p;
    while (p.Dispatch == 0 || p.Notify == 0 || p.Imc == 0 || p.Dispatch == p.Notify || p.Imc == p.Dispatch ||
           p.Imc == p.Notify) {
        p.Dispatch = qntest::FreeLoopbackPort();
        p.Notify = qntest::FreeLoopbackPort();
        p.Imc = qntest::FreeLoopbackPort();
    }
    QN_DispatchSetServerPort(p.Dispatch, p.Notify);
    QN_ImcSetServerPort(p.Imc, 0);
    return p;
}

int StartDatapath()
{
    QN_USPACE_DATAPATH_CFG cfg = {};
    cfg.OutputFunc = Output;
    return QN_UspaceDatapathInit(&cfg);
}

// Whether something listens on the port (a refused connect means nothing does).
bool Listens(uint16_t Port)
{
    int fd = qntest::ConnectLoopback(Port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The reply text to a version request on the dispatch configuration port, "" when none came.
std::string AskVersion(uint16_t Port)
{
    int fd = qntest::ConnectLoopback(Port);
    if (fd < 0)
        return "";
    QN_DISPATCH_HDR req = {0, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, QN_DISPATCH_HDR_LEN};
    std::string reply;
    if (send(fd, &req, sizeof(req), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(req))) {
        char buf[512];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            reply.append(buf, static_cast<size_t>(n));
            QN_DISPATCH_HDR hdr;
            if (reply.size() >= sizeof(hdr)) {
                memcpy(&hdr, reply.data(), sizeof(hdr));
                if (reply.size() >= hdr.Length)
                    break;
            }
        }
    }
    close(fd);
    return reply.size() > QN_DISPATCH_HDR_LEN ? reply.substr(QN_DISPATCH_HDR_LEN) : "";
}

// The datapath's log modules are up: "Default" takes statements and the log commands serve
// dispatch module 8.
bool LogModulesUp()
{
    return QN_LogTest(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_FATAL, FALSE, __func__) &&
           QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_LOG) == _QN_LogConfigFunc;
}

class DatapathCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The servers admit root and the owner: the test's own user is the owner.
        QN_DispatchServerSetOwner(getuid());
        ports_ = ChoosePorts();
    }
    void TearDown() override { QN_DispatchServerSetOwner(QN_DISPATCH_NO_OWNER); }
    Ports ports_;
};

TEST_F(DatapathCore, StartsTheChannelServersOnTheInheritedPortsAndStopsThem)
{
    ASSERT_EQ(StartDatapath(), 0);
    EXPECT_TRUE(LogModulesUp());
    EXPECT_EQ(AskVersion(ports_.Dispatch), kVersionText);
    EXPECT_TRUE(Listens(ports_.Notify));
    EXPECT_TRUE(Listens(ports_.Imc));

    QN_UspaceDatapathRelease();
    EXPECT_FALSE(Listens(ports_.Dispatch));
    EXPECT_FALSE(Listens(ports_.Notify));
    EXPECT_FALSE(Listens(ports_.Imc));
    EXPECT_FALSE(LogModulesUp());

    // The release left nothing behind that keeps a second start from working.
    ports_ = ChoosePorts();
    ASSERT_EQ(StartDatapath(), 0);
    EXPECT_EQ(AskVersion(ports_.Dispatch), kVersionText);
    QN_UspaceDatapathRelease();
}

// A port held by someone else fails the start; the modules started before the failing one are
// stopped again, and once the port is free the next start succeeds.
TEST_F(DatapathCore, FailedStartUndoesItself)
{
    struct Case {
        const char *What;
        bool HoldImc; // else the dispatch configuration port is held
    };
    const Case cases[] = {{"dispatch port taken", false}, {"IMC port taken", true}};
    for (const Case &c : cases) {
        ports_ = ChoosePorts();
        const uint16_t held = c.HoldImc ? ports_.Imc : ports_.Dispatch;
        int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = qntest::LoopbackAddr(held);
        ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof(sa))) << c.What << strerror(errno);
        ASSERT_EQ(0, listen(holder, 1)) << c.What;

        EXPECT_LT(StartDatapath(), 0) << c.What;
        EXPECT_FALSE(LogModulesUp()) << c.What;
        if (c.HoldImc) {
            EXPECT_FALSE(Listens(ports_.Dispatch)) << c.What;
            EXPECT_FALSE(Listens(ports_.Notify)) << c.What;
        } else {
            EXPECT_FALSE(Listens(ports_.Imc)) << c.What;
        }
        close(holder);

        ASSERT_EQ(StartDatapath(), 0) << c.What;
        EXPECT_EQ(AskVersion(ports_.Dispatch), kVersionText) << c.What;
        QN_UspaceDatapathRelease();
    }
}

} // namespace
