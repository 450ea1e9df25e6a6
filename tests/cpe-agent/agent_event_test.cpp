// The per-thread event loop (newest-first removal, periodic timers on descriptor -1, a stop
// requested from another thread, libevent's own messages in the agent log) and the command-line
// client against real servers in a network namespace of its own: a root agent server, and a
// server of another uid that must receive nothing; the server's start while its name is taken.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <event2/event.h>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_fork.h"
#include "tests/cpe-agent/agent_test_util.h"

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WaitUntil;

namespace {

const struct timeval kTenMs = {0, 10000};
const struct timeval kOneHour = {3600, 0};

struct Ticks {
    std::atomic<int> Count{0};
    std::atomic<short> Flags{0};
};

void CountTick(evutil_socket_t, short Events, void *Arg)
{
    auto *t = static_cast<Ticks *>(Arg);
    t->Flags.store(Events);
    t->Count.fetch_add(1);
}

void Nothing(evutil_socket_t, short, void *) {}

// Runs the loop on its own thread until Done holds, then stops it from this thread.
void RunUntil(QN_EVENT_T *Loop, const std::function<bool()> &Done)
{
    std::atomic<int> rc{1};
    std::thread t([&] { rc.store(QN_EventRun(Loop)); });
    bool done = WaitUntil(Done, std::chrono::seconds(10));
    EXPECT_EQ(0, QN_EventStop(Loop));
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(0, rc.load());
}

TEST(AgentEvent, RemovalByDescriptorTakesTheNewestFirst)
{
    QN_EVENT_T loop = {};
    ASSERT_EQ(0, QN_EventInit(&loop));
    Ticks older, newer;
    ASSERT_EQ(0, QN_EventPersistReadWriteAdd(&loop, -1, CountTick, &older, &kTenMs));
    ASSERT_EQ(0, QN_EventPersistReadWriteAdd(&loop, -1, CountTick, &newer, &kTenMs));
    EXPECT_TRUE(QN_EventExist(&loop, -1));

    ASSERT_EQ(0, QN_EventDel(&loop, -1));
    EXPECT_TRUE(QN_EventExist(&loop, -1));
    RunUntil(&loop, [&] { return older.Count.load() >= 3; });
    EXPECT_EQ(0, newer.Count.load());
    // Periodic timers on descriptor -1 report the time-out.
    EXPECT_EQ(EV_TIMEOUT, older.Flags.load());

    EXPECT_EQ(0, QN_EventDel(&loop, -1));
    EXPECT_FALSE(QN_EventExist(&loop, -1));
    EXPECT_EQ(-ENOENT, QN_EventDel(&loop, -1));
    QN_EventExit(&loop);
}

TEST(AgentEvent, StopFromAnotherThreadEndsAnIdleLoopAndKeepsRegistrations)
{
    // The process-wide set-up the agent does first: without it no other thread can wake a loop.
    ASSERT_EQ(0, QN_EventGlobalInit());
    auto *loop = new QN_EVENT_T{};
    ASSERT_EQ(0, QN_EventInit(loop));
    ASSERT_EQ(0, QN_EventPersistAdd(loop, -1, Nothing, &kOneHour));
    std::atomic<bool> returned{false};
    std::thread t([loop, &returned] {
        QN_EventRun(loop);
        returned.store(true);
    });
    // The loop sleeps on an hour-long timer: only the cross-thread wake-up can end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(0, QN_EventStop(loop));
    if (!WaitUntil([&] { return returned.load(); }, std::chrono::seconds(10))) {
        t.detach(); // the loop and its thread are left behind; the test has failed anyway
        FAIL() << "the loop did not stop";
    }
    t.join();
    EXPECT_TRUE(QN_EventExist(loop, -1));
    QN_EventExit(loop);
    EXPECT_FALSE(QN_IsEventInited(loop));
    delete loop;
}

// A registration deleted from another thread while its callback runs: the delete waits for the
// callback, and the callback may still use its own loop meanwhile.
struct DelCtx {
    QN_EVENT_T *Loop;
    std::atomic<int> Stage{0}; // 1 callback running, 2 delete begun, 3 callback done
    std::atomic<bool> Found{false};
};

void UseLoopWhileDeleted(evutil_socket_t Fd, short, void *Arg)
{
    auto *c = static_cast<DelCtx *>(Arg);
    char b;
    (void)read(Fd, &b, 1);
    if (c->Stage.load() != 0)
        return;
    c->Stage.store(1);
    WaitUntil([c] { return c->Stage.load() == 2; }, std::chrono::seconds(10));
    // Give the other thread time to reach the delete's wait for this callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->Found.store(QN_EventExist(c->Loop, -1) == TRUE);
    c->Stage.store(3);
}

TEST(AgentEvent, DeleteFromAnotherThreadLetsTheRunningCallbackUseItsLoop)
{
    // With libevent's locking on, a delete from another thread waits for a running callback.
    ASSERT_EQ(0, QN_EventGlobalInit());
    auto *loop = new QN_EVENT_T{};
    ASSERT_EQ(0, QN_EventInit(loop));
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    auto *ctx = new DelCtx;
    ctx->Loop = loop;
    ASSERT_EQ(0, QN_EventPersistAdd(loop, -1, Nothing, &kOneHour));
    ASSERT_EQ(0, QN_EventPersistReadAdd(loop, fds[0], UseLoopWhileDeleted, ctx, nullptr));
    std::thread runner([loop] { QN_EventRun(loop); });
    ASSERT_EQ(1, write(fds[1], "x", 1));
    ASSERT_TRUE(WaitUntil([ctx] { return ctx->Stage.load() == 1; }, std::chrono::seconds(10)));
    std::atomic<int> delRc{1};
    std::thread deleter([loop, ctx, &fds, &delRc] {
        ctx->Stage.store(2);
        delRc.store(QN_EventDel(loop, fds[0]));
    });
    if (!WaitUntil([&] { return ctx->Stage.load() == 3 && delRc.load() != 1; }, std::chrono::seconds(10))) {
        // Both threads hang on each other: leave them (and what they use) behind.
        runner.detach();
        deleter.detach();
        FAIL() << "the delete and the running callback wait for each other";
    }
    deleter.join();
    EXPECT_EQ(0, delRc.load());
    EXPECT_TRUE(ctx->Found.load());
    EXPECT_FALSE(QN_EventExist(loop, fds[0]));
    EXPECT_EQ(0, QN_EventStop(loop));
    runner.join();
    QN_EventExit(loop);
    close(fds[0]);
    close(fds[1]);
    delete ctx;
    delete loop;
}

TEST(AgentEvent, TimerIdsAndALoopThatIsNotInitialised)
{
    QN_EVENT_T loop = {};
    // Not initialised: every add -22, removal -2, timer removal 0, run and stop -22.
    EXPECT_EQ(-EINVAL, QN_EventPersistAdd(&loop, -1, Nothing, &kTenMs));
    EXPECT_EQ(-EINVAL, QN_EventPersistReadAdd(&loop, 0, Nothing, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, QN_EventAddTimer("mod", &loop, Nothing, &kTenMs));
    EXPECT_EQ(-ENOENT, QN_EventDel(&loop, -1));
    EXPECT_EQ(0, QN_EventDelTimer(&loop, 1));
    EXPECT_FALSE(QN_EventExist(&loop, -1));
    EXPECT_EQ(-EINVAL, QN_EventRun(&loop));
    EXPECT_EQ(-EINVAL, QN_EventStop(&loop));
    EXPECT_EQ(-EINVAL, QN_EventRun(nullptr));
    QN_EventExit(&loop);

    for (int round = 0; round < 2; round++) { // a loop may be initialised again after its exit
        ASSERT_EQ(0, QN_EventInit(&loop));
        EXPECT_EQ(-EINVAL, QN_EventAddTimer(nullptr, &loop, Nothing, &kTenMs));
        EXPECT_EQ(-EINVAL, QN_EventAddTimer("mod", &loop, Nothing, nullptr));
        EXPECT_EQ(0, QN_EventAddTimer("first", &loop, Nothing, &kOneHour));
        EXPECT_EQ(0, QN_EventAddTimer("second", &loop, Nothing, &kOneHour));
        EXPECT_EQ(2u, loop.Id) << "a timer refused for its arguments takes no id";
        EXPECT_EQ(-EINVAL, QN_EventDelTimer(&loop, 0));
        EXPECT_EQ(0, QN_EventDelTimer(&loop, 2));
        EXPECT_EQ(0, QN_EventDelTimer(&loop, 2)); // no such timer any more
        // The timers wait on descriptor 0.
        EXPECT_TRUE(QN_EventExist(&loop, 0));
        EXPECT_EQ(0, QN_EventDel(&loop, 0));
        EXPECT_FALSE(QN_EventExist(&loop, 0));
        QN_EventExit(&loop);
    }
}

class AgentEventLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, QN_AgentFileLogCtor(log_.file("agent.log").c_str(), "")); }
    void TearDown() override { QN_AgentLogDtor(); }
    TempDir log_;
};

TEST_F(AgentEventLog, LibeventsOwnMessagesReachTheAgentLog)
{
    ASSERT_EQ(0, QN_EventGlobalInit());
    QN_EVENT_T loop = {};
    ASSERT_EQ(0, QN_EventInit(&loop));
    // libevent refuses a signal event that also waits for reading, with a warning of its own.
    struct event ev;
    EXPECT_NE(0, event_assign(&ev, loop.Base, SIGUSR1, EV_SIGNAL | EV_READ, Nothing, nullptr));
    QN_EventExit(&loop);
    std::string log = ReadFile(log_.file("agent.log"));
    EXPECT_NE(std::string::npos, log.find("[LibEvent] event_assign: EV_SIGNAL is not compatible")) << log;
    QN_EventGlobalExit();
}

// Runs Body in a child process with a network namespace of its own (the command-line socket's
// abstract name is per namespace) and standard output in Out. The child's result is Body's.
int InOwnNetns(const std::string &Out, const std::function<int()> &Body)
{
    fflush(stdout);
    pid_t pid = QN_ForkProcess();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        int fd = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(90);
        int rc = Body();
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Forks a server that runs Serve and reports readiness by writing one byte to the pipe it gets.
pid_t StartServer(const std::function<void(int Ready)> &Serve)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = QN_ForkProcess();
    if (pid == 0) {
        close(p[0]);
        Serve(p[1]);
        _exit(0);
    }
    close(p[1]);
    char c;
    ssize_t n = read(p[0], &c, 1);
    close(p[0]);
    return n == 1 ? pid : -1;
}

TEST(AgentCmdLineClient, TalksToTheRootAgentServerAndPrintsItsReplies)
{
    TempDir dir;
    const std::string out = dir.file("out");
    int rc = InOwnNetns(out, [] {
        pid_t server = StartServer([](int Ready) {
            QN_EVENT_T loop = {};
            if (QN_EventInit(&loop) != 0 || QN_CmdLineServerInit(&loop) != 0)
                _exit(1);
            QN_CmdLineSetOperations(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_CONFIGURE_STATS,
                                    QN_ConfigureStatsCmdPrint);
            QN_CmdLineSetOperations(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_CONFIGURE_RESET,
                                    QN_ConfigureStatsCmdReset);
            if (write(Ready, "r", 1) != 1)
                _exit(1);
            QN_EventRun(&loop);
        });
        if (server < 0)
            return 10;
        int result = 0;
        if (QN_CmdLineClientInit() != 0 || QN_CmdLineSendAndGetReply(1, AGENT_CMD_LINE_CMD_CONFIGURE_RESET) != 0)
            result = 11;
        else if (QN_CmdLineClientInit() != 0 || QN_CmdLineSendAndGetReply(1, AGENT_CMD_LINE_CMD_CONFIGURE_STATS) != 0)
            result = 12;
        // A command without a handler: the server closes without a reply, nothing is printed.
        else if (QN_CmdLineClientInit() != 0 ||
                 QN_CmdLineSendAndGetReply(1, AGENT_CMD_LINE_CMD_CLEAR_DCPE) != -EREMOTEIO)
            result = 13;
        // Refused before any byte is sent, and the client is still released.
        else if (QN_CmdLineClientInit() != 0 || QN_CmdLineSendAndGetReply(3, 1) != -EINVAL ||
                 QN_CmdLineClientInit() != 0 || QN_CmdLineSendAndGetReply(1, AGENT_CMD_LINE_CMD_MAX) != -EINVAL)
            result = 14;
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return result;
    });
    if (rc == 77)
        GTEST_SKIP() << "no network namespace here (needs root)";
    ASSERT_EQ(0, rc) << ReadFile(out);
    std::string text = ReadFile(out);
    EXPECT_NE(std::string::npos, text.find("zovorivu rest category stats\n")) << text;
    // After the reset only the header row remains.
    EXPECT_NE(std::string::npos, text.find("Category")) << text;
    EXPECT_NE(std::string::npos, text.find("Time/recv (ms)")) << text;
    EXPECT_EQ(std::string::npos, text.find("Return Code")) << text;
}

TEST(AgentCmdLineClient, SendsNothingToAServerThatIsNotRoot)
{
    TempDir dir;
    const std::string out = dir.file("out");
    int rc = InOwnNetns(out, [] {
        // Another user took the agent's abstract name first.
        pid_t server = StartServer([](int Ready) {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            memcpy(a.sun_path + 1, "UNIX.domain", 11);
            if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), QN_CMD_LINE_ADDR_LEN) != 0 ||
                listen(s, 5) != 0 || write(Ready, "r", 1) != 1)
                _exit(2);
            int c = accept(s, nullptr, nullptr);
            struct timeval tv = {5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char buf[16];
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            _exit(n == 0 ? 0 : 3); // 0: the client closed without sending a byte
        });
        if (server < 0)
            return 20;
        int result = 0;
        if (QN_CmdLineClientInit() != -EACCES)
            result = 21;
        else if (QN_CmdLineSendAndGetReply(1, AGENT_CMD_LINE_CMD_CONFIGURE_STATS) == 0)
            result = 22;
        int status = 0;
        waitpid(server, &status, 0);
        if (result == 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
            result = 23;
        return result;
    });
    if (rc == 77)
        GTEST_SKIP() << "no network namespace here (needs root)";
    EXPECT_EQ(0, rc) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("Command line server uid 65534 is not root")) << ReadFile(out);
}

// A socket of the calling process bound to the agent's command-line name, listening when
// Listen holds; -1 when it cannot be had.
int BindCmdLineName(bool Listen)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, "UNIX.domain", 11);
    if (s >= 0 && bind(s, reinterpret_cast<struct sockaddr *>(&a), QN_CMD_LINE_ADDR_LEN) == 0 &&
        (!Listen || listen(s, 5) == 0))
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

// The uid listening on the command-line name, or -1 when nothing takes a connection there.
long CmdLineNameHolder()
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, "UNIX.domain", 11);
    long uid = -1;
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (s >= 0 && connect(s, reinterpret_cast<struct sockaddr *>(&a), QN_CMD_LINE_ADDR_LEN) == 0 &&
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        uid = static_cast<long>(cred.uid);
    if (s >= 0)
        close(s);
    return uid;
}

void AnswerServed(QN_CMD_LINE_MSG *Msg)
{
    QN_CmdLineReply(Msg->Fd, 0, "served by the agent\n");
}

// The server's start with its name already taken, the agent's log in log_.
class AgentCmdLineServer : public AgentEventLog {};

TEST_F(AgentCmdLineServer, StartsWhileAnotherUserHoldsItsNameAndServesOnceTheNameIsFree)
{
    struct Case {
        bool Listens;         // the other user's socket listens (else it is only bound)
        long HolderWhileHeld; // what a connect to the name learns meanwhile
        const char *Logged;
    };
    const Case cases[] = {
        {true, 65534, "Command line name is held by uid 65534, command line off until the name is free"},
        {false, -1, "Command line name is held by a socket that takes no connection (-111)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Logged);
        const std::string out = log_.file("out");
        const size_t logBefore = ReadFile(log_.file("agent.log")).size();
        int rc = InOwnNetns(out, [&c] {
            pid_t squatter = StartServer([&c](int Ready) {
                if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                    _exit(2);
                if (BindCmdLineName(c.Listens) < 0 || write(Ready, "r", 1) != 1)
                    _exit(2);
                pause();
            });
            if (squatter < 0)
                return 30;
            QN_EVENT_T loop = {};
            int result = 0;
            // The loop sleeps on the retry timer and is stopped from this thread.
            if (QN_EventGlobalInit() != 0 || QN_EventInit(&loop) != 0)
                result = 31;
            // The agent's start goes on without its command line.
            else if (QN_CmdLineServerInit(&loop) != 0)
                result = 32;
            if (result != 0) {
                kill(squatter, SIGKILL);
                waitpid(squatter, nullptr, 0);
                return result;
            }
            QN_CmdLineSetOperations(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_VERSION, AnswerServed);
            std::thread runner([&loop] { QN_EventRun(&loop); });
            if (CmdLineNameHolder() != c.HolderWhileHeld)
                result = 33;
            kill(squatter, SIGKILL);
            waitpid(squatter, nullptr, 0);
            // The name is tried every 3 s.
            if (result == 0 && !WaitUntil([] { return CmdLineNameHolder() == 0; }, std::chrono::seconds(8)))
                result = 34;
            else if (result == 0 &&
                     (QN_CmdLineClientInit() != 0 ||
                      QN_CmdLineSendAndGetReply(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_VERSION) != 0))
                result = 35;
            QN_EventStop(&loop);
            runner.join();
            QN_CmdLineServerRelease(&loop);
            if (result == 0 && CmdLineNameHolder() != -1)
                result = 36;
            QN_EventExit(&loop);
            return result;
        });
        if (rc == 77)
            GTEST_SKIP() << "no network namespace here (needs root)";
        ASSERT_EQ(0, rc) << ReadFile(out);
        EXPECT_NE(std::string::npos, ReadFile(out).find("served by the agent\n")) << ReadFile(out);
        std::string log = ReadFile(log_.file("agent.log")).substr(logBefore);
        EXPECT_NE(std::string::npos, log.find(c.Logged)) << log;
        EXPECT_NE(std::string::npos, log.find("Command line name is free, command line on")) << log;
    }
}

TEST_F(AgentCmdLineServer, DoesNotStartWhileRootHoldsItsName)
{
    const std::string out = log_.file("out");
    int rc = InOwnNetns(out, [] {
        int held = BindCmdLineName(true);
        QN_EVENT_T loop = {};
        if (held < 0 || QN_EventInit(&loop) != 0)
            return 40;
        int result = QN_CmdLineServerInit(&loop) == -EINVAL ? 0 : 41;
        // Nothing is left on the loop: no retry timer waits for the name.
        if (result == 0 && !QN_ListEmpty(&loop.Head))
            result = 42;
        close(held);
        QN_EventExit(&loop);
        return result;
    });
    if (rc == 77)
        GTEST_SKIP() << "no network namespace here (needs root)";
    ASSERT_EQ(0, rc) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(log_.file("agent.log")).find("Command line name is held by root"));
}

} // namespace
