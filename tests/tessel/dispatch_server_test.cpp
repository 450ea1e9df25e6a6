// The dispatch server in this process: its handler table, its notifications and its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/tessel/channel_test_util.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_mem.h"

namespace {

QN_DISPATCH_DESC *FuncA(QN_DISPATCH_DESC *Desc)
{
    return Desc;
}

QN_DISPATCH_DESC *FuncB(QN_DISPATCH_DESC *Desc)
{
    return Desc;
}

// A running server on fresh ports, this process's user as its owner.
class RunningServer {
public:
    RunningServer()
    {
        std::vector<uint16_t> ports = qntest::FreePorts(1);
        config_ = ports[0];
        QN_DispatchSetServerPort(config_, static_cast<uint16_t>(config_ + 1));
        QN_DispatchServerSetOwner(getuid());
        ok_ = QN_DispatchServerInit(0, 0) == 0;
    }
    ~RunningServer()
    {
        QN_DispatchServerExit();
        QN_DispatchServerSetOwner(QN_DISPATCH_NO_OWNER);
        QN_DispatchSetServerPort(54321, 54322);
    }
    bool ok() const { return ok_; }
    uint16_t config() const { return config_; }
    uint16_t notify() const { return static_cast<uint16_t>(config_ + 1); }

private:
    uint16_t config_ = 0;
    bool ok_ = false;
};

} // namespace

TEST(DispatchServer, HandlerTableSlotsAreTakenOnce)
{
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), nullptr);
    ASSERT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_STATS, FuncA), 0);
    EXPECT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_STATS, FuncA), -52);
    EXPECT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_STATS, FuncB), -52);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), FuncA);
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_STATS, FuncB);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), FuncA) << "only the registered handler is removed";
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_STATS, FuncA);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), nullptr);
    EXPECT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_MAX, FuncA), -22);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_MAX), nullptr);
}

TEST(DispatchServer, NotificationsWithoutClientsSendNothing)
{
    RunningServer server;
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(QN_DispatchNotify(3, 1, "x", 1), 0);
}

TEST(DispatchServer, StopJoinsEveryThreadBeforeItsMemoryGoes)
{
    qntest::ProcessLog log;
    int fds[4];
    {
        RunningServer server;
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(QN_DispatchServerInit(0, 0), 0) << "a second start is harmless";
        fds[0] = qntest::ConnectLoopback(server.config());
        fds[1] = qntest::ConnectLoopback(server.config());
        fds[2] = qntest::ConnectLoopback(server.notify());
        fds[3] = qntest::ConnectLoopback(server.notify());
        ASSERT_TRUE(qntest::WaitFor(
            [] { return qntest::CountThreads("config") == 3 && qntest::CountThreads("Notify") == 2; }, 3000));
        EXPECT_EQ(qntest::CountThreads("notifyListen"), 1);
        // The exit does not sit out its deadlock waits: the log below has no such line.
        QN_DispatchServerExit();
        // Listeners and connection threads have all ended before the exit returned.
        EXPECT_EQ(qntest::CountThreads("config"), 0);
        EXPECT_EQ(qntest::CountThreads("Notify"), 0);
        EXPECT_EQ(qntest::CountThreads("notifyListen"), 0);
        for (int fd : fds) {
            EXPECT_TRUE(qntest::ClosedWithoutReply(fd, 1000));
            close(fd);
        }
        // After the stop has begun nothing is sent.
        EXPECT_EQ(QN_DispatchNotify(3, 1, "x", 1), 0);
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("unregister memory module dispatch_server"), std::string::npos);
    EXPECT_EQ(text.find("memory leak"), std::string::npos) << text;
    EXPECT_EQ(text.find("is not registered"), std::string::npos) << text;
    EXPECT_EQ(text.find("a deadlock may exist"), std::string::npos) << text;

    // It starts again in the same process.
    RunningServer again;
    EXPECT_TRUE(again.ok());
}

TEST(DispatchServer, ConcurrentNotificationsNeverInterleave)
{
    RunningServer server;
    ASSERT_TRUE(server.ok());
    int fd = qntest::ConnectLoopback(server.notify());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qntest::WaitFor([] { return qntest::CountThreads("Notify") == 1; }, 3000));
    ASSERT_TRUE(qntest::WaitFor([] { return g_DispatchNotifyCtx.Conn[0].Sock >= 0; }, 3000));

    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([t, &failed] {
            for (int i = 0; i < kEach; i++) {
                // Sizes from a few bytes to well above a socket buffer's worth.
                std::string data(static_cast<size_t>((i * 7919 + t * 104729) % 150000 + 1), static_cast<char>('A' + t));
                if (QN_DispatchNotify(static_cast<uint8_t>(t), static_cast<uint16_t>(i), data.data(),
                                      static_cast<uint32_t>(data.size())) != 0)
                    failed++;
            }
        });
    }
    int frames = 0, bad = 0;
    for (; frames < kThreads * kEach; frames++) {
        QN_DISPATCH_HDR hdr;
        if (!qntest::RecvAll(fd, &hdr, sizeof(hdr), 10000))
            break;
        std::string payload(hdr.Length - 8, '\0');
        if (!qntest::RecvAll(fd, &payload[0], payload.size(), 10000))
            break;
        // Each frame is whole: its payload is all its sender's letter.
        if (hdr.Module >= kThreads ||
            payload.find_first_not_of(static_cast<char>('A' + hdr.Module)) != std::string::npos)
            bad++;
    }
    for (auto &s : senders)
        s.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(frames, kThreads * kEach);
    EXPECT_EQ(bad, 0);
    close(fd);
}

TEST(DispatchServer, AClientThatStopsReadingIsDroppedNotWaitedFor)
{
    qntest::ProcessLog log;
    RunningServer server;
    ASSERT_TRUE(server.ok());
    int fd = qntest::ConnectLoopback(server.notify());
    int rcv = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    ASSERT_TRUE(qntest::WaitFor([] { return g_DispatchNotifyCtx.Conn[0].Sock >= 0; }, 3000));
    // It never reads: once the buffers are full the sends fail and the connection is ended.
    std::string data(1 << 20, 'n');
    int ret = 0;
    int64_t start = qntest::NowMs();
    for (int i = 0; i < 64 && ret == 0; i++)
        ret = QN_DispatchNotify(3, 1, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(ret, -11);
    EXPECT_LT(qntest::NowMs() - start, 15000);
    EXPECT_TRUE(qntest::WaitFor([] { return g_DispatchNotifyCtx.Conn[0].Sock < 0; }, 3000));
    EXPECT_NE(log.Text().find("Fail to send notify to socket[0]! retcode=-11"), std::string::npos);
    close(fd);
}
