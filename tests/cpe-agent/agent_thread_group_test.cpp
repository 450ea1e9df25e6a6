// Thread groups: a stop wakes every way a thread of the group waits (a pause, a transfer, a host
// command, a wait of the owner's own) and joins them all; threads that ended on their own are
// joined at the next start; a closed group takes no thread again, a reopened one does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "tessel/linux-uspace/run_cmd.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::WaitUntil;

struct Seen {
    std::atomic<int> Started{0};
    std::atomic<int> Ended{0};
    std::atomic<int> Outcome{0}; // what the way of waiting gave
};

// A loopback HTTP server that accepts and never answers.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentServer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

uint16_t g_SilentPort = 0;

void *Pause(void *Arg)
{
    auto *s = static_cast<Seen *>(Arg);
    s->Started++;
    s->Outcome = QN_AgentThreadSleepMs(3600 * 1000) ? 1 : -1;
    s->Ended++;
    return nullptr;
}

void *Transfer(void *Arg)
{
    auto *s = static_cast<Seen *>(Arg);
    CURL *c = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(g_SilentPort) + "/";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
    s->Started++;
    s->Outcome = static_cast<int>(QN_AgentCurlPerform(c));
    curl_easy_cleanup(c);
    s->Ended++;
    return nullptr;
}

void *Command(void *Arg)
{
    auto *s = static_cast<Seen *>(Arg);
    QN_RUN_CMD_OPTS opts = {600000, FALSE, TRUE};
    QN_RUN_CMD_RESULT r;
    s->Started++;
    QN_RunCmdVec({"sleep", "600"}, &opts, &r);
    s->Outcome = r.Canceled ? -1 : 1;
    s->Ended++;
    return nullptr;
}

std::mutex g_OwnMu;
std::condition_variable g_OwnCv;
bool g_OwnStop = false;

void *OwnWait(void *Arg)
{
    auto *s = static_cast<Seen *>(Arg);
    s->Started++;
    std::unique_lock<std::mutex> lk(g_OwnMu);
    g_OwnCv.wait(lk, [] { return g_OwnStop; });
    s->Outcome = QN_AgentThreadStopping() ? -1 : 1;
    s->Ended++;
    return nullptr;
}

void *Quick(void *Arg)
{
    auto *s = static_cast<Seen *>(Arg);
    s->Started++;
    s->Ended++;
    return nullptr;
}

TEST(AgentThreadGroup, AStopWakesEveryWayOfWaitingAndJoinsThem)
{
    SilentServer srv;
    ASSERT_NE(srv.port(), 0);
    g_SilentPort = srv.port();
    curl_global_init(CURL_GLOBAL_ALL);
    const struct {
        const char *Name;
        QN_THREAD_FUNC Func;
        int Cut; // the outcome of the cut wait
    } cases[] = {
        {"pause", Pause, -1},
        {"transfer to a server that never answers", Transfer, CURLE_ABORTED_BY_CALLBACK},
        {"host command", Command, -1},
        {"wait of the owner's own", OwnWait, -1},
    };
    static QN_AGENT_THREAD_GROUP group;
    for (const auto &c : cases) {
        Seen seen;
        g_OwnStop = false;
        ASSERT_EQ(group.Run(c.Func, &seen, "GroupTest"), 0) << c.Name;
        ASSERT_TRUE(WaitUntil([&] { return seen.Started.load() == 1; })) << c.Name;
        // Into its wait (the transfer connects, the command starts).
        usleep(200 * 1000);
        EXPECT_EQ(group.Running(), 1u) << c.Name;
        EXPECT_EQ(seen.Ended.load(), 0) << c.Name;
        group.Stop(
            [] {
                std::lock_guard<std::mutex> lk(g_OwnMu);
                g_OwnStop = true;
                g_OwnCv.notify_all();
            },
            true);
        EXPECT_EQ(seen.Ended.load(), 1) << c.Name << ": joined when the stop returns";
        EXPECT_EQ(seen.Outcome.load(), c.Cut) << c.Name;
        EXPECT_EQ(group.Running(), 0u) << c.Name;
    }
    curl_global_cleanup();
}

TEST(AgentThreadGroup, EndedThreadsAreJoinedAndAClosedGroupTakesNoMore)
{
    // The test closes its group for good: each run of it takes a group of its own, held to the
    // end as the agent's groups are.
    static auto *groups = new std::deque<QN_AGENT_THREAD_GROUP>;
    QN_AGENT_THREAD_GROUP &group = groups->emplace_back();
    Seen seen;
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(group.Run(Quick, &seen, "GroupTest"), 0);
    ASSERT_TRUE(WaitUntil([&] { return seen.Ended.load() == 50 && group.Running() == 0; }));
    // Outside a group nothing stops and a pause lasts.
    EXPECT_EQ(QN_AgentThreadStopping(), FALSE);
    EXPECT_EQ(QN_AgentThreadStopFd(), -1);
    EXPECT_EQ(QN_AgentThreadSleepMs(1), TRUE);
    // Reopened, the group takes threads again, and its threads pause in full.
    group.Stop(nullptr, true);
    Seen paused;
    ASSERT_EQ(group.Run(
                  [](void *Arg) -> void * {
                      auto *s = static_cast<Seen *>(Arg);
                      s->Outcome = QN_AgentThreadSleepMs(20) && !QN_AgentThreadStopping() && QN_AgentThreadStopFd() >= 0
                                       ? 1
                                       : -1;
                      s->Ended++;
                      return nullptr;
                  },
                  &paused, "GroupTest"),
              0);
    ASSERT_TRUE(WaitUntil([&] { return paused.Ended.load() == 1; }));
    EXPECT_EQ(paused.Outcome.load(), 1);
    // Closed, it refuses.
    group.Stop(nullptr, false);
    EXPECT_EQ(group.Run(Quick, &seen, "GroupTest"), -ECANCELED);
    group.Stop(nullptr, true);
    EXPECT_EQ(group.Run(Quick, &seen, "GroupTest"), -ECANCELED) << "a closed group stays closed";
}

} // namespace
