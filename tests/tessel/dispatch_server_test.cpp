// The dispatch server in this process: its handler table, its notifications and its stop.
#include <gtest/gtest.h>

#include <algorithm>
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
        // A new thread bears its creator's name until it has named itself: wait for every name.
        ASSERT_TRUE(qntest::WaitFor(
            [] {
                return qntest::CountThreads("config") == 3 && qntest::CountThreads("Notify") == 2 &&
                       qntest::CountThreads("NtfSend") == 2;
            },
            3000));
        EXPECT_EQ(qntest::CountThreads("notifyListen"), 1);
        // The exit does not sit out its deadlock waits: the log below has no such line.
        QN_DispatchServerExit();
        // Listeners and connection threads have all ended before the exit returned.
        EXPECT_EQ(qntest::CountThreads("config"), 0);
        EXPECT_EQ(qntest::CountThreads("Notify"), 0);
        EXPECT_EQ(qntest::CountThreads("NtfSend"), 0);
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

// A notify client that stops reading never holds the thread that notifies: every notice reaches
// the client that reads, in order, and is reported handed on. The one that does not read keeps
// its connection while little waits for it; it is dropped once more than a few megabytes have
// waited longer than a frame may take, or, however recent, more than the largest frame.
TEST(DispatchServer, AClientThatStopsReadingIsDroppedNotWaitedFor)
{
    struct Case {
        const char *Name;
        uint32_t StallMs; // the frame time-out, which a stalled client's backlog may not outlast
        size_t Later;     // the size of each notice after the first few
    };
    for (const Case &c : {Case{"stalled", 1000, 100}, Case{"beyond the largest frame", 60000, 1 << 20}}) {
        SCOPED_TRACE(c.Name);
        qntest::ProcessLog log;
        QN_ChannelServerSetTimeouts(0, c.StallMs);
        RunningServer server;
        ASSERT_TRUE(server.ok());
        int reader = qntest::ConnectLoopback(server.notify());
        ASSERT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchNotifyCtx) == 1; }, 3000));
        int stuck = qntest::ConnectLoopback(server.notify());
        int rcv = 4096;
        setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
        ASSERT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchNotifyCtx) == 2; }, 3000));

        // Each frame is whole and the next in order: its type counts the frames, its payload is
        // its count's letter.
        std::atomic<int> got{0}, bad{0};
        std::thread rd([&] {
            QN_DISPATCH_HDR hdr;
            std::string body;
            while (qntest::RecvAll(reader, &hdr, sizeof(hdr), 20000)) {
                body.assign(hdr.Length - 8, '\0');
                if (!qntest::RecvAll(reader, &body[0], body.size(), 20000))
                    break;
                const char letter = static_cast<char>('a' + hdr.Type % 26);
                if (hdr.Type != got || body.find_first_not_of(letter) != std::string::npos)
                    bad++;
                got++;
            }
        });
        // Each notice is handed on at once, where a send to the stuck client would wait for its
        // time-out (two seconds and a half).
        int sent = 0, failed = 0;
        int64_t slowest = 0;
        auto notify = [&](size_t Size) {
            const std::string data(Size, static_cast<char>('a' + sent % 26));
            const int64_t start = qntest::NowMs();
            failed += QN_DispatchNotify(3, static_cast<uint16_t>(sent), data.data(), static_cast<uint32_t>(Size)) != 0;
            slowest = std::max(slowest, qntest::NowMs() - start);
            sent++;
        };
        // More than the stuck client has read, less than may wait for it.
        for (int i = 0; i < 3; i++)
            notify(1 << 20);
        EXPECT_TRUE(qntest::WaitFor([&] { return got == sent; }, 10000)) << got << " of " << sent;
        EXPECT_EQ(QN_ChannelServerConnCount(&g_DispatchNotifyCtx), 2) << "a client is not dropped for a moment's wait";
        // Beyond what the socket takes (its send buffer grows to a few megabytes), more than a
        // stalled client may leave waiting.
        for (int i = 0; i < 9; i++)
            notify(1 << 20);
        // More notices until the stuck client is dropped.
        for (int64_t end = qntest::NowMs() + 20000;
             qntest::NowMs() < end && sent < 5000 && QN_ChannelServerConnCount(&g_DispatchNotifyCtx) == 2;) {
            notify(c.Later);
            poll(nullptr, 0, 10);
        }
        EXPECT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchNotifyCtx) == 1; }, 3000));
        EXPECT_EQ(failed, 0);
        EXPECT_LT(slowest, 1500);
        EXPECT_TRUE(qntest::WaitFor([&] { return got == sent; }, 10000)) << got << " of " << sent;
        EXPECT_EQ(bad, 0);
        EXPECT_NE(log.Text().find("Drop notify client[1]"), std::string::npos) << log.Text();
        shutdown(reader, SHUT_RDWR);
        rd.join();
        close(reader);
        close(stuck);
    }
    QN_ChannelServerSetTimeouts(0, 0);
}
