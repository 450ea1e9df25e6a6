// The probe task engine running: start and stop, the request queue, cycles of ping tasks toward
// loopback and a silent neighbour, periodic restarts, failed resolutions and the probe switch.
// Raw sockets need root: the tests re-run themselves in a network namespace of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/agent_cmdline_ops.h"
#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCHttp.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTraceRt.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "tests/common/qn_test_common.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/common/run_process.h"
#include "tests/common/tls/tls_loopback.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/slow_sends.h"
#include "tests/cpe-agent/wall_clock_backwards.h"

namespace {

constexpr const char *kEngineNetnsEnv = "QN_TEST_PROBE_ENGINE_IN_NETNS";

bool WaitFor(const std::function<bool()> &Done, int Seconds = 15)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Done();
}

void RunIp(const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    int status = QnTestRun(argv, "", &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// What the callbacks were handed, kept by copy.
std::mutex s_Lock;
std::vector<QNCTRL_PROBE_C_TASK_RESULT> s_Results;

void Collect(QNCTRL_PROBE_C_TASK_RESULT *R)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Results.push_back(*R);
}

std::vector<QNCTRL_PROBE_C_TASK_RESULT> ResultsOf(uint16_t TaskId)
{
    std::lock_guard<std::mutex> g(s_Lock);
    std::vector<QNCTRL_PROBE_C_TASK_RESULT> out;
    for (const auto &r : s_Results)
        if (r.TaskConf.TaskId == TaskId)
            out.push_back(r);
    return out;
}

QNCTRL_PROBE_C_TASK_CONF Ping(uint16_t TaskId, uint32_t Dst, uint32_t PktNum = 3)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 1;
    c.TaskId = TaskId;
    snprintf(c.TaskKey, sizeof(c.TaskKey), "key%u", TaskId);
    c.Protocol = QN_PROBE_PROTO_ICMP_PING;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c.DstMatch.Ipv4 = Dst;
    c.PingConf = {PktNum, 50, 300, 64, static_cast<uint16_t>(100 + TaskId)};
    c.TaskTimeOutMs = 2000;
    return c;
}

// A periodic one-packet ping toward a name that the system resolver has to look up.
QNCTRL_PROBE_C_TASK_CONF DomainPing(uint16_t TaskId, const char *Domain, uint32_t TimeoutMs, uint32_t IntervalMs)
{
    QNCTRL_PROBE_C_TASK_CONF c = Ping(TaskId, 0, 1);
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
    snprintf(c.DstMatch.Domain, sizeof(c.DstMatch.Domain), "%s", Domain);
    c.TaskTimeOutMs = TimeoutMs;
    c.TaskIntervalMs = IntervalMs;
    return c;
}

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kSilent = 0x0a090102; // on the veth's subnet; nothing answers

TEST(ProbeEngineNetns, RunInOwnNamespace)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs root, unshare and ip";
    if (getenv(kEngineNetnsEnv) != nullptr)
        GTEST_SKIP() << "already inside the namespace";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    int status =
        QnTestRun({"/usr/bin/unshare", "--net", "--mount", "--", "/usr/bin/env", std::string(kEngineNetnsEnv) + "=1",
                   self, "--gtest_filter=ProbeEngineInNs.*", "--gtest_color=no"},
                  "", &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

TEST(ProbeEngineStopped, PublicOperationsRefuse)
{
    QNCTRL_PROBE_C_TASK_CONF c = Ping(1, kLoopback);
    EXPECT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), -38);
    EXPECT_EQ(QNCtrl_ProbeCDelTask(1, 1), -38);
    QNCTRL_PROBE_C_TASK_RESULT r;
    EXPECT_EQ(QNCtrl_ProbeCGetTaskResult(1, 1, &r), -2);
    EXPECT_EQ(QNCtrl_ProbeCGetTaskResult(1, 1, nullptr), -22);
    EXPECT_EQ(QNCtrl_ProbeCTaskStats(1, 1), QNCTRL_PROBE_TASK_STATS_NOENT);
    char buf[64];
    EXPECT_EQ(QNCtrl_ProbeCGetStatus(buf, sizeof(buf)), -38);
    QNCtrl_ProbeClientExit(); // stopping a stopped engine does nothing
}

// Inside the namespace: lo up and a veth pv0 (10.9.1.1/24) whose peer answers nothing.
class ProbeEngineInNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv(kEngineNetnsEnv) == nullptr)
            GTEST_SKIP() << "runs inside the namespace made by ProbeEngineNetns";
        static bool once = false;
        if (!once) {
            once = true;
            RunIp({"link", "set", "lo", "up"});
            RunIp({"link", "add", "pv0", "type", "veth", "peer", "name", "pv1"});
            RunIp({"addr", "add", "10.9.1.1/24", "dev", "pv0"});
            RunIp({"link", "set", "pv0", "up"});
            RunIp({"link", "set", "pv1", "up"});
            ASSERT_EQ(QN_EventGlobalInit(), 0);
        }
        ASSERT_TRUE(imc_.Start({QN_IMC_MOD_FLOW, QN_IMC_MOD_PROBE}));
        {
            std::lock_guard<std::mutex> g(s_Lock);
            s_Results.clear();
        }
        ASSERT_EQ(QNCtrl_ProbeClientInit(), 0);
        ASSERT_EQ(QNCtrl_ProbeClientInit(), 0) << "a second start changes nothing";
    }
    void TearDown() override
    {
        QNCtrl_ProbeClientExit();
        QNCtrl_ProbeClientExit();
        imc_.Stop();
    }
    static std::string Status()
    {
        char buf[4096];
        if (QNCtrl_ProbeCGetStatus(buf, sizeof(buf)) != 0)
            return "(stopped)";
        return buf;
    }
    qnagenttest::ImcRecorder imc_;
};

TEST_F(ProbeEngineInNs, OneShotPingsReportOnceAndLeave)
{
    struct Case {
        uint16_t TaskId;
        uint32_t Dst;
        uint32_t Loss;
    } cases[] = {{1, kLoopback, 0}, {2, kSilent, 1000}};
    for (const auto &k : cases) {
        QNCTRL_PROBE_C_TASK_CONF c = Ping(k.TaskId, k.Dst);
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    }
    for (const auto &k : cases) {
        SCOPED_TRACE(k.TaskId);
        ASSERT_TRUE(WaitFor([&] { return !ResultsOf(k.TaskId).empty(); }));
        ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, k.TaskId) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
        auto rs = ResultsOf(k.TaskId);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].ErrCode, 0u);
        EXPECT_EQ(rs[0].IsNotExecPeriodically, FALSE);
        EXPECT_EQ(rs[0].PingResult.PktLoss, k.Loss);
        EXPECT_EQ(std::string(rs[0].TaskConf.TaskKey), "key" + std::to_string(k.TaskId));
        if (k.Loss == 0) {
            EXPECT_GT(rs[0].PingResult.MaxLatency, 0u);
            EXPECT_LE(rs[0].PingResult.MinLatency, rs[0].PingResult.Latency);
            EXPECT_LE(rs[0].PingResult.Latency, rs[0].PingResult.MaxLatency);
            EXPECT_EQ(rs[0].PingResult.DstIp.Ip, kLoopback);
        } else {
            EXPECT_EQ(rs[0].PingResult.Latency, 0u);
            EXPECT_EQ(rs[0].PingResult.DstIp.Ip, 0u);
        }
    }
    EXPECT_EQ(Status().substr(0, 10), "TaskCnt: 0");
}

TEST_F(ProbeEngineInNs, PeriodicPingRestartsUntilDeleted)
{
    QNCTRL_PROBE_C_TASK_CONF c = Ping(3, kLoopback, 2);
    c.TaskTimeOutMs = 1000;
    c.TaskIntervalMs = 1000;
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    ASSERT_TRUE(WaitFor([] { return ResultsOf(3).size() >= 2; }));
    EXPECT_NE(QNCtrl_ProbeCTaskStats(1, 3), QNCTRL_PROBE_TASK_STATS_NOENT);
    EXPECT_NE(Status().find("Task: ModId=1 TaskId=3 TaskKey=key3 \n"), std::string::npos) << Status();
    for (const auto &r : ResultsOf(3)) {
        EXPECT_EQ(r.PingResult.PktLoss, 0u);
        EXPECT_EQ(r.IsNotExecPeriodically, FALSE);
    }
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, 3), 0);
    ASSERT_TRUE(WaitFor([] { return QNCtrl_ProbeCTaskStats(1, 3) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
    size_t after = ResultsOf(3).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ResultsOf(3).size(), after) << "no result after the deletion";
}

// With no request queued the task-control thread sleeps instead of looking every 10 ms, and a
// task added to the sleeping thread still starts and reports.
TEST_F(ProbeEngineInNs, IdleTaskControlSleepsUntilARequest)
{
    ASSERT_TRUE(WaitFor([] { return qntest::ThreadRuns("PrbTskMsgCtlr") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past its start
    // Polling every 10 ms it would run some 30 times.
    EXPECT_LE(qntest::IdleRuns("PrbTskMsgCtlr", std::chrono::milliseconds(300)), 5u);
    QNCTRL_PROBE_C_TASK_CONF c = Ping(4, kLoopback, 1);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    ASSERT_TRUE(WaitFor([] { return !ResultsOf(4).empty(); }));
    EXPECT_EQ(ResultsOf(4)[0].PingResult.PktLoss, 0u);
}

TEST_F(ProbeEngineInNs, UnresolvedDomainRetriesWhenPeriodicAndEndsWhenOneShot)
{
    QNCTRL_PROBE_C_TASK_CONF p = Ping(4, 0);
    p.DstType = QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
    strcpy(p.DstMatch.Domain, "no-such-host.invalid");
    p.TaskTimeOutMs = 1000;
    p.TaskIntervalMs = 1000;
    QNCTRL_PROBE_C_TASK_CONF o = p;
    o.TaskId = 5;
    o.PingConf.EchoId = 105;
    o.TaskIntervalMs = 0;
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&p, Collect), 0);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&o, Collect), 0);
    ASSERT_TRUE(WaitFor([] { return ResultsOf(4).size() >= 2 && !ResultsOf(5).empty(); }, 20));
    for (const auto &r : ResultsOf(4)) {
        EXPECT_EQ(r.ErrCode, 259u);
        EXPECT_EQ(r.IsNotExecPeriodically, FALSE);
    }
    auto one = ResultsOf(5);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ErrCode, 259u);
    EXPECT_EQ(one[0].IsNotExecPeriodically, TRUE);
    EXPECT_EQ(QNCtrl_ProbeCTaskStats(1, 5), QNCTRL_PROBE_TASK_STATS_NOENT);
    EXPECT_NE(QNCtrl_ProbeCTaskStats(1, 4), QNCTRL_PROBE_TASK_STATS_NOENT);
}

// A name server on the veth's own address that answers only when the test says so.
class HeldNameServer {
public:
    HeldNameServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(0x0a090101);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        // The resolver of this process asks it, in this mount namespace only.
        char tmpl[] = "/tmp/qn-resolv-XXXXXX";
        int f = mkstemp(tmpl);
        const char text[] = "nameserver 10.9.1.1\noptions timeout:10 attempts:1\n";
        ok_ = ok_ && f >= 0 && write(f, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
        if (f >= 0)
            close(f);
        conf_ = tmpl;
        ok_ = ok_ && mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~HeldNameServer()
    {
        umount2("/etc/resolv.conf", MNT_DETACH);
        unlink(conf_.c_str());
        close(fd_);
    }
    bool Ok() const { return ok_; }
    // The next query, waiting at most Seconds.
    bool Next(int Seconds)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, Seconds * 1000) != 1)
            return false;
        from_len_ = sizeof(from_);
        ssize_t n = recvfrom(fd_, query_, sizeof(query_), 0, reinterpret_cast<sockaddr *>(&from_), &from_len_);
        query_len_ = n > 12 ? static_cast<size_t>(n) : 0;
        return query_len_ != 0;
    }
    // Answers the last query with one A record, 10.9.1.2.
    void Answer()
    {
        std::vector<uint8_t> r(query_, query_ + query_len_);
        r[2] = 0x81;
        r[3] = 0x80;
        r[7] = 1; // one answer
        r[8] = r[9] = r[10] = r[11] = 0;
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 1, 2};
        r.insert(r.end(), rr, rr + sizeof(rr));
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from_), from_len_);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string conf_;
    uint8_t query_[512];
    size_t query_len_ = 0;
    struct sockaddr_in from_ = {};
    socklen_t from_len_ = 0;
};

// A periodic restart resolves its domain without the task's bucket lock: while the name server
// keeps the answer back, the task's bucket can be locked (a status query), and the answer then
// given in time lets the cycle run. Held across the resolution, the lock would keep the query
// waiting until the resolution gave up, and the cycle would end with 259.
TEST_F(ProbeEngineInNs, RestartResolvesItsDomainWithoutTheBucketLock)
{
    HeldNameServer ns;
    ASSERT_TRUE(ns.Ok());
    QNCTRL_PROBE_C_TASK_CONF c = DomainPing(40, "slow.probe.test", 1000, 3000);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    // The creation's resolution is left unanswered until it has given up (259).
    ASSERT_TRUE(ns.Next(10));
    ASSERT_TRUE(WaitFor([] { return ResultsOf(40).size() == 1; }));
    EXPECT_EQ(ResultsOf(40)[0].ErrCode, 259u);
    ns.Answer();
    // The restart asks again; a status query of the task's bucket is answered while it waits.
    ASSERT_TRUE(ns.Next(10));
    std::atomic<bool> asked{false};
    std::thread query([&] {
        (void)QNCtrl_ProbeCTaskStats(1, 40 + 64);
        asked = true;
    });
    EXPECT_TRUE(WaitFor([&] { return asked.load(); }, 10));
    query.join();
    ns.Answer();
    ASSERT_TRUE(WaitFor([] { return ResultsOf(40).size() >= 2; }));
    auto rs = ResultsOf(40);
    EXPECT_EQ(rs[1].ErrCode, 0u) << "the restart's resolution got its answer";
    EXPECT_EQ(rs[1].PingResult.PktLoss, 1000u) << "10.9.1.2 does not answer";
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, 40), 0);
    ASSERT_TRUE(WaitFor([] { return QNCtrl_ProbeCTaskStats(1, 40) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
}

// A stop while the task-control thread is starting a task (held by its name's resolution) lets
// that start finish on live workers. Stopped first, the scheduler had freed its event base under
// the task's restart timer: the start failed, reported that failure, and deleted the timer from
// the freed base (a hang or a crash of the stop, as the freed memory happened to be).
TEST_F(ProbeEngineInNs, AStopDuringATaskStartLetsItFinish)
{
    HeldNameServer ns;
    ASSERT_TRUE(ns.Ok());
    // No cycle ends during the test; periodic, its restart timer is on the scheduler before the
    // name is asked for.
    QNCTRL_PROBE_C_TASK_CONF c = DomainPing(41, "held.probe.test", 60000, 60000);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    ASSERT_TRUE(ns.Next(10)) << "the start asks for the name";
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        QNCtrl_ProbeClientExit();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the stop is under way
    ns.Answer();
    if (!WaitFor([&] { return stopped.load(); }, 10)) {
        ADD_FAILURE() << "the stop does not end";
        fflush(stdout);
        std::_Exit(1); // the stop holds the engine's start lock for good: nothing after it could run
    }
    stop.join();
    EXPECT_TRUE(ResultsOf(41).empty()) << "the start failed: " << ResultsOf(41)[0].ErrCode;
    const std::vector<std::string> engine = {"PrbTskMsgCtlr",   "ProbePktSender", "ProbeTaskScdler",
                                             "ProbePingRecver", "ProbeDnsRecver", "ProbeTcpingRecv"};
    for (const std::string &n : qntest::ThreadNames())
        EXPECT_EQ(std::find(engine.begin(), engine.end(), n), engine.end()) << n << " still runs after the stop";
}

TEST_F(ProbeEngineInNs, RefusedTasksGetNoCallbackAndDuplicatesLeaveTheFirst)
{
    QNCTRL_PROBE_C_TASK_CONF bad = Ping(6, kLoopback);
    bad.PingConf.EchoId = 0;
    QNCTRL_PROBE_C_TASK_CONF first = Ping(7, kSilent, 30);
    first.TaskTimeOutMs = 60000;
    QNCTRL_PROBE_C_TASK_CONF dup = Ping(7, kLoopback);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&bad, Collect), 0);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&first, Collect), 0);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&dup, Collect), 0);
    ASSERT_TRUE(WaitFor([] { return QNCtrl_ProbeCTaskStats(1, 7) == QNCTRL_PROBE_TASK_STATS_RUNNING; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ResultsOf(6).empty());
    EXPECT_TRUE(ResultsOf(7).empty()) << "the duplicate did not replace the running task";
    QNCTRL_PROBE_C_TASK_RESULT r;
    memset(&r, 0, sizeof(r));
    r.IsNotExecPeriodically = TRUE;
    ASSERT_EQ(QNCtrl_ProbeCGetTaskResult(1, 7, &r), 0);
    EXPECT_EQ(r.TaskConf.DstMatch.Ipv4, kSilent);
    EXPECT_EQ(r.IsNotExecPeriodically, TRUE) << "left as the caller had it";
    // Deleting mid-cycle delivers nothing for that cycle.
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, 7), 0);
    ASSERT_TRUE(WaitFor([] { return QNCtrl_ProbeCTaskStats(1, 7) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
    EXPECT_TRUE(ResultsOf(7).empty());
}

TEST_F(ProbeEngineInNs, SwitchResetOnlyAfterTheLastTaskThatNeedsIt)
{
    auto ops = [] {
        std::vector<uint16_t> v;
        for (const auto &r : qnagenttest::ImcRecorder::Requests())
            if (r.Mod == QN_IMC_MOD_PROBE)
                v.push_back(r.Op);
        return v;
    };
    QNCTRL_PROBE_C_TASK_CONF a = Ping(8, kLoopback, 2), b = Ping(9, kLoopback, 2);
    for (auto *c : {&a, &b}) {
        c->HasAllowRelated = TRUE;
        c->AllowRelated = TRUE;
        c->TaskTimeOutMs = 1000;
        c->TaskIntervalMs = 1000;
        ASSERT_EQ(QNCtrl_ProbeCAddTask(c, Collect), 0);
    }
    // Restarts renew the SET without raising the count.
    ASSERT_TRUE(WaitFor([] { return ResultsOf(8).size() >= 3 && ResultsOf(9).size() >= 3; }));
    EXPECT_EQ(QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_ENGINE), 2u);
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, 8), 0);
    ASSERT_TRUE(WaitFor([] { return QNCtrl_ProbeCTaskStats(1, 8) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
    for (uint16_t op : ops())
        EXPECT_EQ(op, QN_CONF_PROBE_OP_TYPE_SET);
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, 9), 0);
    ASSERT_TRUE(WaitFor([&] { return !ops().empty() && ops().back() == QN_CONF_PROBE_OP_TYPE_RESET; }));
    EXPECT_EQ(QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_ENGINE), 0u);
}

} // namespace

namespace {

// A DNS server on 127.0.0.1:53 that answers every A query with 10.0.0.7 and a CNAME before it,
// sending each answer Copies times (0: it reads and never answers).
class LocalDnsServer {
public:
    explicit LocalDnsServer(int Copies) : copies_(Copies)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(kLoopback);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
        struct timeval tv = {0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (ok_)
            thread_ = std::thread([this] { Serve(); });
    }
    ~LocalDnsServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return ok_; }

private:
    void Serve()
    {
        while (!stop_) {
            uint8_t q[512];
            struct sockaddr_in from = {};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
            if (n < 12)
                continue;
            std::vector<uint8_t> r(q, q + n);
            r[2] = 0x81;
            r[3] = 0x80;
            r[7] = 2; // ANCOUNT
            const uint8_t cname[] = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'c', 0xC0, 12};
            const uint8_t a[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 7};
            r.insert(r.end(), cname, cname + sizeof(cname));
            r.insert(r.end(), a, a + sizeof(a));
            for (int i = 0; i < copies_; ++i)
                sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr *>(&from), fl);
        }
    }
    int copies_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

QNCTRL_PROBE_C_TASK_CONF Dns(uint16_t TaskId, uint32_t Server, uint32_t PktNum = 3)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 1;
    c.TaskId = TaskId;
    snprintf(c.TaskKey, sizeof(c.TaskKey), "key%u", TaskId);
    c.Protocol = QN_PROBE_PROTO_DNS;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c.DstMatch.Ipv4 = Server;
    c.DnsConf.PktNum = PktNum;
    c.DnsConf.PktIntervalMs = 50;
    c.DnsConf.PktTimeoutMs = 300;
    snprintf(c.DnsConf.QuestionDomain, sizeof(c.DnsConf.QuestionDomain), "probe.example");
    c.TaskTimeOutMs = 2000;
    return c;
}

} // namespace

TEST_F(ProbeEngineInNs, DnsTasksMeasureTheServer)
{
    struct Case {
        const char *Name;
        int Copies; // answers per query; -1: no server
        uint32_t Server;
        uint32_t WantLoss;
    } cases[] = {
        {"answered", 1, kLoopback, 0},
        {"every answer twice counts once", 2, kLoopback, 0},
        {"server reads but never answers", 0, kLoopback, 1000},
        {"nothing at the address", -1, kSilent, 1000},
    };
    uint16_t id = 40;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.Name);
        std::unique_ptr<LocalDnsServer> srv;
        if (k.Copies >= 0) {
            srv.reset(new LocalDnsServer(k.Copies));
            ASSERT_TRUE(srv->Ok());
        }
        ++id;
        QNCTRL_PROBE_C_TASK_CONF c = Dns(id, k.Server);
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
        ASSERT_TRUE(WaitFor([&] { return !ResultsOf(id).empty(); }));
        ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, id) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
        auto rs = ResultsOf(id);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].ErrCode, 0u);
        const QNCTRL_PROBE_C_TASK_DNS_RESULT &d = rs[0].DnsResult;
        EXPECT_EQ(d.PktLoss, k.WantLoss);
        if (k.WantLoss == 1000) {
            EXPECT_EQ(d.AnswerArrNum, 0u);
            EXPECT_EQ(d.Latency, 0u);
            continue;
        }
        EXPECT_GT(d.MaxLatency, 0u);
        EXPECT_LE(d.MinLatency, d.Latency);
        EXPECT_LE(d.Latency, d.MaxLatency);
        ASSERT_EQ(d.AnswerArrNum, 3u);
        for (uint32_t i = 0; i < d.AnswerArrNum; ++i) {
            EXPECT_EQ(d.Answers[i].Success, 1u);
            EXPECT_EQ(d.Answers[i].ErrorCode, 0u);
            ASSERT_EQ(d.Answers[i].AnswerIpCount, 1u);
            EXPECT_EQ(d.Answers[i].AnswerIp[0].Ip, 0x0a000007u);
        }
    }
    EXPECT_EQ(Status().substr(0, 10), "TaskCnt: 0");
}

namespace {

QNCTRL_PROBE_C_TASK_CONF Tcping(uint16_t TaskId, uint32_t Dst, uint16_t Port, uint16_t SrcStart = 0,
                                uint16_t SrcEnd = 0)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 1;
    c.TaskId = TaskId;
    snprintf(c.TaskKey, sizeof(c.TaskKey), "key%u", TaskId);
    c.Protocol = QN_PROBE_PROTO_TCP_PING;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.SrcPortStart = SrcStart;
    c.SrcPortEnd = SrcEnd;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c.DstMatch.Ipv4 = Dst;
    c.DstPort = Port;
    c.TcpingConf = {3, 50, 300};
    c.TaskTimeOutMs = 2000;
    return c;
}

} // namespace

TEST_F(ProbeEngineInNs, TcpingTasksConnectToThePort)
{
    // A listener on loopback; the backlog takes the handshakes without any accept.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(7001);
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 64), 0);
    // A local port already taken, so that a range starting there has to move on.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in b = a;
    b.sin_port = htons(41000);
    b.sin_addr.s_addr = htonl(0);
    ASSERT_EQ(bind(busy, reinterpret_cast<struct sockaddr *>(&b), sizeof(b)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    struct Case {
        const char *Name;
        uint32_t Dst;
        uint16_t Port, SrcStart, SrcEnd;
        uint32_t WantLoss;
    } cases[] = {
        {"listening port", kLoopback, 7001, 0, 0, 0},
        {"source range past a taken port", kLoopback, 7001, 41000, 41005, 0},
        {"only a taken source port", kLoopback, 7001, 41000, 41000, 1000},
        {"closed port is refused", kLoopback, 7002, 0, 0, 1000},
        {"silent neighbour times out", kSilent, 7001, 0, 0, 1000},
    };
    uint16_t id = 60;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.Name);
        ++id;
        QNCTRL_PROBE_C_TASK_CONF c = Tcping(id, k.Dst, k.Port, k.SrcStart, k.SrcEnd);
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
        ASSERT_TRUE(WaitFor([&] { return !ResultsOf(id).empty(); }));
        ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, id) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
        auto rs = ResultsOf(id);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].ErrCode, 0u);
        const QNCTRL_PROBE_C_TASK_TCPING_RESULT &t = rs[0].TcpingResult;
        EXPECT_EQ(t.PktLoss, k.WantLoss);
        if (k.WantLoss == 0) {
            EXPECT_GT(t.MaxLatency, 0u);
            EXPECT_LE(t.MinLatency, t.Latency);
            EXPECT_LE(t.Latency, t.MaxLatency);
            EXPECT_EQ(t.DstIp.Ip, kLoopback);
        } else {
            EXPECT_EQ(t.Latency, 0u);
        }
    }
    EXPECT_EQ(Status().substr(0, 10), "TaskCnt: 0");
    close(busy);
    close(lfd);
}

// The stop frees every task without clearing it: the sockets that its tasks still hold (a DNS
// task's socket, a TCP ping's attempts) are closed with them, as is every other descriptor the
// engine opened, and none that was not its own.
TEST_F(ProbeEngineInNs, AStopClosesTheSocketsOfEveryTask)
{
    QNCtrl_ProbeClientExit();
    const std::map<int, std::string> before = qntest::OpenDescriptors();
    ASSERT_EQ(QNCtrl_ProbeClientInit(), 0);
    QNCTRL_PROBE_C_TASK_CONF dns = Dns(161, kSilent), tcp = Tcping(162, kSilent, 7141);
    dns.DnsConf = {3, 100, 5000, "probe.example"};
    tcp.TcpingConf = {3, 100, 5000};
    dns.TaskTimeOutMs = tcp.TaskTimeOutMs = 10000;
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&dns, Collect), 0);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&tcp, Collect), 0);
    // Both tasks run, and the TCP ping's attempts wait for a neighbour that never answers.
    ASSERT_TRUE(WaitFor([] { return Status().find("TaskCnt: 2") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(350)); // past the first attempts
    const std::string running = qntest::DescriptorChanges(before, qntest::OpenDescriptors());
    EXPECT_NE(running.find("udp:"), std::string::npos) << "the DNS task's socket is seen:\n" << running;
    EXPECT_NE(running.find("tcp:"), std::string::npos) << "a TCP ping's attempt is seen:\n" << running;
    QNCtrl_ProbeClientExit();
    EXPECT_EQ(qntest::DescriptorChanges(before, qntest::OpenDescriptors()), "");
    EXPECT_TRUE(ResultsOf(161).empty() && ResultsOf(162).empty());
}

namespace {

// A web server on one loopback port: every request gets the response text the test set last.
class LocalWebServer {
public:
    // With Tls the server speaks HTTPS with the tests' server certificate, which names 127.0.0.1
    // and comm.example only.
    LocalWebServer(uint16_t Port, std::string Response, uint32_t Addr = kLoopback, bool Tls = false)
        : resp_(std::move(Response))
    {
        if (Tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (ctx_ == nullptr || !qntest::TheCerts().ok() ||
                SSL_CTX_use_certificate_file(ctx_, qntest::TheCerts().at("server.crt").c_str(), SSL_FILETYPE_PEM) !=
                    1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, qntest::TheCerts().at("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(Port);
        a.sin_addr.s_addr = htonl(Addr);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 16) == 0;
        if (ok_)
            thread_ = std::thread([this] { Serve(); });
    }
    ~LocalWebServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool Ok() const { return ok_; }
    void Respond(const std::string &R)
    {
        std::lock_guard<std::mutex> g(lock_);
        resp_ = R;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    void Serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            struct timeval tv = {2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            SSL *ssl = nullptr;
            if (ctx_ != nullptr) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    close(c);
                    continue;
                }
            }
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof(buf)) : static_cast<int>(read(c, buf, sizeof(buf)));
                if (n <= 0)
                    break;
                req.append(buf, static_cast<size_t>(n));
            }
            std::string r;
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(req);
                r = resp_;
            }
            if (ssl != nullptr) {
                SSL_write(ssl, r.data(), static_cast<int>(r.size()));
                SSL_shutdown(ssl);
                SSL_free(ssl);
            } else if (write(c, r.data(), r.size()) < 0) {
            }
            close(c);
        }
    }
    std::mutex lock_;
    std::string resp_;
    std::vector<std::string> requests_;
    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string HttpReply(int Code, const std::string &Extra = "")
{
    return "HTTP/1.1 " + std::to_string(Code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n" + Extra + "\r\n";
}

QNCTRL_PROBE_C_TASK_CONF Http(uint16_t TaskId, uint32_t Proto = QN_PROBE_PROTO_HTTP)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 1;
    c.TaskId = TaskId;
    snprintf(c.TaskKey, sizeof(c.TaskKey), "key%u", TaskId);
    c.Protocol = Proto;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c.DstMatch.Ipv4 = kLoopback;
    c.HttpConf.CtrlTimeoutMs = 3000;
    c.TaskTimeOutMs = 5000;
    return c;
}

QNCTRL_PROBE_C_TASK_CONF Trace(uint16_t TaskId, uint32_t Dst, uint32_t MaxTtl, uint32_t PerTtl, uint32_t TimeoutMs)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 1;
    c.TaskId = TaskId;
    snprintf(c.TaskKey, sizeof(c.TaskKey), "key%u", TaskId);
    c.Protocol = QN_PROBE_PROTO_TRACE_RT;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c.DstMatch.Ipv4 = Dst;
    c.TraceRtConf = {static_cast<uint16_t>(900 + TaskId), MaxTtl, PerTtl, TimeoutMs, 0, FALSE, QN_IP_PROTO_ICMP};
    c.TaskTimeOutMs = MaxTtl * PerTtl * TimeoutMs + 1000;
    return c;
}

QNCTRL_PROBE_C_TASK_RESULT OnlyResult(uint16_t Id)
{
    EXPECT_TRUE(WaitFor([&] { return !ResultsOf(Id).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, Id) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
    auto rs = ResultsOf(Id);
    EXPECT_EQ(rs.size(), 1u);
    QNCTRL_PROBE_C_TASK_RESULT r;
    memset(&r, 0, sizeof(r));
    if (!rs.empty())
        r = rs[0];
    return r;
}

} // namespace

// The probe-client status command with more tasks than one reply holds answers with the first
// part of the list: the text cut at the buffer's size plus its newline went past the reply's
// limit, and nothing was sent.
TEST_F(ProbeEngineInNs, StatusCommandAnswersAlsoWithManyTasks)
{
    const uint16_t kTasks = 450; // some 160 characters a line
    for (uint16_t i = 0; i < kTasks; ++i) {
        QNCTRL_PROBE_C_TASK_CONF c = Tcping(static_cast<uint16_t>(1000 + i), kSilent, 7151);
        snprintf(c.TaskKey, sizeof(c.TaskKey), "%0127u", 1000u + i);
        c.TcpingConf = {1, 10000000, 1000};
        c.TaskTimeOutMs = 2000;
        c.TaskIntervalMs = 10000000; // the task stays, sleeping, between its rare cycles
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, 1000 + kTasks - 1) != QNCTRL_PROBE_TASK_STATS_NOENT; }));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct timeval tv = {2, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    alignas(QN_CMD_LINE_MSG) char buf[sizeof(QN_CMD_LINE_MSG) + 8] = {};
    auto *msg = reinterpret_cast<QN_CMD_LINE_MSG *>(buf);
    msg->Fd = sv[0];
    _QN_AgentCmdLineGetProbeClientStatus(msg);
    QN_CMD_LINE_REPLY_HDR hdr = {};
    ASSERT_EQ(recv(sv[1], &hdr, sizeof(hdr), MSG_WAITALL), static_cast<ssize_t>(sizeof(hdr))) << "no reply";
    EXPECT_EQ(hdr.RetCode, 0);
    std::string text(hdr.BuffLength, '\0');
    ASSERT_EQ(recv(sv[1], &text[0], text.size(), MSG_WAITALL), static_cast<ssize_t>(text.size()));
    EXPECT_LE(text.size(), static_cast<size_t>(QN_CMD_LINE_REPLY_TEXT_MAX));
    EXPECT_EQ(text.compare(0, 6, "Task: "), 0);
    close(sv[0]);
    close(sv[1]);
    for (uint16_t i = 0; i < kTasks; ++i)
        QNCtrl_ProbeCDelTask(1, static_cast<uint16_t>(1000 + i));
    ASSERT_TRUE(WaitFor([] { return Status().substr(0, 10) == "TaskCnt: 0"; }));
}

// The engine's stop with an HTTP cycle waiting on a server that never answers: the transfer is cut
// and the cycle's thread joined, instead of the stop waiting out the cycle's own limit (60 s
// here).
TEST_F(ProbeEngineInNs, AStopCutsAnHttpCycleThatWaitsOnItsServer)
{
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(silent, 4), 0); // accepted into the backlog, never answered
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len), 0);
    QNCTRL_PROBE_C_TASK_CONF c = Http(95);
    c.DstPort = ntohs(a.sin_port);
    c.HttpConf.CtrlTimeoutMs = 60000;
    c.TaskTimeOutMs = 70000;
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    ASSERT_TRUE(WaitFor([] { return qnagenttest::ThreadsNamedNow("ProbeHttpT") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the transfer
    const auto start = std::chrono::steady_clock::now();
    QNCtrl_ProbeClientExit();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 30000) << "the stop took " << ms << " ms";
    EXPECT_EQ(qnagenttest::ThreadsNamed("ProbeHttpT"), 0u) << "joined when the stop returns";
    close(silent);
}

TEST_F(ProbeEngineInNs, HttpTasksAskForTheHeaders)
{
    LocalWebServer ok(7101, HttpReply(200)), missing(7102, HttpReply(404)),
        moved(7103, HttpReply(302, "Location: http://127.0.0.1:7101/there\r\n")), web(80, HttpReply(200));
    ASSERT_TRUE(ok.Ok() && missing.Ok() && moved.Ok() && web.Ok());
    struct Case {
        const char *Name;
        std::function<void(QNCTRL_PROBE_C_TASK_CONF &)> Set;
        std::string WebResponse; // of the server on port 80
        uint32_t WantErr, WantCode;
        uint16_t WantPort;
    };
    auto toDomain = [](QNCTRL_PROBE_C_TASK_CONF &c) {
        c.DstType = QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
        strcpy(c.DstMatch.Domain, "probe.test");
        c.HttpConf.ParsedIp.Ip = kLoopback; // handed to libcurl, no DNS query
    };
    const std::vector<Case> cases = {
        {"status 200", [](QNCTRL_PROBE_C_TASK_CONF &c) { c.DstPort = 7101; }, HttpReply(200), 0, 200, 7101},
        {"status 404", [](QNCTRL_PROBE_C_TASK_CONF &c) { c.DstPort = 7102; }, HttpReply(200), 5, 404, 7102},
        {"redirect followed: the last connection's port", [](QNCTRL_PROBE_C_TASK_CONF &c) { c.DstPort = 7103; },
         HttpReply(200), 0, 200, 7101},
        {"refused connection", [](QNCTRL_PROBE_C_TASK_CONF &c) { c.DstPort = 7109; }, HttpReply(200), 7, 0, 7109},
        {"no port: 80", [](QNCTRL_PROBE_C_TASK_CONF &c) { c.DstPort = 0; }, HttpReply(200), 0, 200, 80},
        {"domain answered in its own domain", toDomain, HttpReply(200), 0, 200, 80},
        {"domain redirected elsewhere", toDomain, HttpReply(301, "Location: http://127.0.0.1:7101/\r\n"), 262, 200, 80},
    };
    uint16_t id = 80;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        web.Respond(k.WebResponse);
        QNCTRL_PROBE_C_TASK_CONF c = Http(++id);
        k.Set(c);
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
        QNCTRL_PROBE_C_TASK_RESULT r = OnlyResult(id);
        EXPECT_EQ(r.ErrCode, k.WantErr);
        EXPECT_EQ(r.HttpResult.HttpCode, k.WantCode);
        if (k.WantErr == 0) {
            EXPECT_EQ(r.HttpResult.ParseDstIp.IpType, QN_IN_ADDR_TYPE_IPV4);
            EXPECT_EQ(r.HttpResult.ParseDstIp.Ip, kLoopback);
            EXPECT_EQ(r.TaskConf.DstPort, k.WantPort);
        } else {
            EXPECT_EQ(r.HttpResult.ParseDstIp.Ip, 0u);
            EXPECT_EQ(r.HttpResult.Latency, 0u);
        }
    }
    // Header requests only.
    for (const auto &req : ok.Requests())
        EXPECT_EQ(req.compare(0, 5, "HEAD "), 0) << req;
    EXPECT_EQ(Status().substr(0, 10), "TaskCnt: 0");
}

// A server that takes the connection and never answers, with the transfer limit equal to the
// cycle's budget (as the policy probe sets them): the budget ends the cycle first, and its result
// is a time-out, never a success with nothing measured.
TEST_F(ProbeEngineInNs, HttpCycleEndedByItsBudgetIsATimeOut)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(7121);
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 16), 0); // never accepted: the handshake completes, no reply ever comes
    for (uint32_t proto : {QN_PROBE_PROTO_HTTP, QN_PROBE_PROTO_HTTPS}) {
        SCOPED_TRACE(proto);
        QNCTRL_PROBE_C_TASK_CONF c = Http(proto == QN_PROBE_PROTO_HTTP ? 171 : 172, proto);
        c.DstPort = 7121;
        c.HttpConf.CtrlTimeoutMs = 800;
        c.TaskTimeOutMs = 800;
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
        ASSERT_TRUE(WaitFor([&] { return !ResultsOf(c.TaskId).empty(); }));
        const QNCTRL_PROBE_C_TASK_RESULT r = ResultsOf(c.TaskId)[0];
        EXPECT_EQ(r.ErrCode, 28u) << "the transfer did not end within the budget";
        EXPECT_EQ(r.HttpResult.HttpCode, 0u);
        EXPECT_EQ(r.HttpResult.Latency, 0u);
    }
    close(fd);
}

// A trace whose thread outlasts its cycle's budget (its one send is held 1.2 s, three times the
// budget), repeated every 500 ms: every cycle is ended by its budget and is a time-out with no
// hops, never a success with nothing measured; and the thread's late write-back (loopback
// answers: reached at one hop), which comes in the middle of the cycle two after its own, does
// not end that cycle with its result.
TEST_F(ProbeEngineInNs, TraceCycleEndedByItsBudgetIsATimeOut)
{
    qnagenttest::SlowSends slow("ProbeTraceRtT", std::chrono::milliseconds(1200));
    QNCTRL_PROBE_C_TASK_CONF c = Trace(174, kLoopback, 2, 1, 200); // one probe, answered at once
    c.TaskTimeOutMs = 400;
    c.TaskIntervalMs = 500;
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    const size_t kCycles = 6;
    EXPECT_TRUE(WaitFor([&] { return ResultsOf(c.TaskId).size() >= kCycles; }));
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, c.TaskId), 0);
    ASSERT_TRUE(WaitFor([] { return Status().substr(0, 10) == "TaskCnt: 0"; }));
    const std::vector<QNCTRL_PROBE_C_TASK_RESULT> rs = ResultsOf(c.TaskId);
    ASSERT_GE(rs.size(), kCycles);
    for (size_t i = 0; i < rs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rs[i].ErrCode, static_cast<uint32_t>(ETIMEDOUT)) << "the trace did not end within the budget";
        EXPECT_EQ(rs[i].TraceRtResult.Reachable, FALSE);
        EXPECT_EQ(rs[i].TraceRtResult.TTLResNum, 0u);
    }
}

// An HTTPS probe asks whether the server answers, not who it is: a server whose certificate
// names neither the address probed nor anything else asked for is reachable all the same.
TEST_F(ProbeEngineInNs, HttpsProbeReachesAServerWhateverItsCertificateNames)
{
    const uint32_t other = 0x7f000002; // not named by the server's certificate
    LocalWebServer named(7131, HttpReply(200), kLoopback, true), unnamed(7131, HttpReply(200), other, true);
    ASSERT_TRUE(named.Ok() && unnamed.Ok());
    struct Case {
        const char *Name;
        uint32_t Dst;
    } cases[] = {{"address the certificate names", kLoopback}, {"address it does not name", other}};
    uint16_t id = 180;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        QNCTRL_PROBE_C_TASK_CONF c = Http(++id, QN_PROBE_PROTO_HTTPS);
        c.DstMatch.Ipv4 = k.Dst;
        c.DstPort = 7131;
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
        QNCTRL_PROBE_C_TASK_RESULT r = OnlyResult(id);
        EXPECT_EQ(r.ErrCode, 0u);
        EXPECT_EQ(r.HttpResult.HttpCode, 200u);
        EXPECT_EQ(r.HttpResult.ParseDstIp.Ip, k.Dst);
    }
}

TEST_F(ProbeEngineInNs, OutputLookedUpOncePerTask)
{
    LocalWebServer ok(7111, HttpReply(200));
    ASSERT_TRUE(ok.Ok());
    struct Case {
        const char *Name;
        QNCTRL_PROBE_C_TASK_CONF Conf;
        uint8_t Proto;
        uint16_t Port;
    } cases[] = {
        {"ping", Ping(121, kLoopback, 2), 1, 0},
        {"tcp ping", Tcping(122, kLoopback, 7111), 6, 7111},
        {"http", Http(123), 6, 7111},
    };
    cases[2].Conf.DstPort = 7111;
    cases[2].Conf.HttpConf.CtrlTimeoutMs = 400;
    for (auto &k : cases) {
        SCOPED_TRACE(k.Name);
        imc_.Clear();
        k.Conf.ReportOutput = TRUE;
        k.Conf.TaskIntervalMs = 600;
        k.Conf.TaskTimeOutMs = 500;
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&k.Conf, Collect), 0);
        // Two periods: the first asks, the later ones know.
        ASSERT_TRUE(WaitFor([&] { return ResultsOf(k.Conf.TaskId).size() >= 2; }));
        ASSERT_EQ(QNCtrl_ProbeCDelTask(1, k.Conf.TaskId), 0);
        ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, k.Conf.TaskId) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
        std::vector<QN_FLOW_QUERY_PARAM> asked;
        for (const auto &q : imc_.Requests()) {
            if (q.Mod != QN_IMC_MOD_FLOW)
                continue;
            EXPECT_EQ(q.Op, QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY);
            ASSERT_EQ(q.Payload.size(), sizeof(QN_FLOW_QUERY_PARAM));
            QN_FLOW_QUERY_PARAM p;
            memcpy(&p, q.Payload.data(), sizeof(p));
            asked.push_back(p);
        }
        ASSERT_EQ(asked.size(), 1u) << "one lookup in the task's life";
        EXPECT_EQ(asked[0].QueryKey.Proto, k.Proto);
        EXPECT_EQ(asked[0].QueryKey.DstPort, k.Port);
        EXPECT_EQ(asked[0].QueryKey.Addr.V4.DstAddr, htonl(kLoopback));
        EXPECT_EQ(asked[0].QueryKey.Addr.V4.SrcAddr, 0u);
        EXPECT_EQ(asked[0].DualFlowNum, 1u);
    }
}

// The output lookup asks for the flow of the task's own destination in the destination's family:
// an IPv6 task for its IPv6 flow (an IPv6 ping's flow is ICMPv6). A task that knows no
// destination asks nothing and keeps no output: a key without an address names any flow, and
// its output would be a stranger's.
TEST_F(ProbeEngineInNs, OutputLookupAsksForTheTasksOwnFlow)
{
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    struct Case {
        const char *Name;
        uint32_t Protocol;
        uint32_t DstType;    // of an HTTP task
        uint32_t AddrType;   // of a ping or TCP ping destination
        uint32_t Dst4;       // host order
        const uint8_t *Dst6; // null: none
        uint8_t ParseType;   // of the address an HTTP cycle reached (0 with 0: none)
        uint32_t Parse4;
        const uint8_t *Parse6;
        // The query wanted; Asked false: none is sent.
        bool Asked;
        uint32_t WantType;
        uint32_t Want4; // host order
        const uint8_t *Want6;
        uint8_t WantProto;
        uint16_t WantPort;
    };
    const Case cases[] = {
        {"ICMP ping to IPv4", QN_PROBE_PROTO_ICMP_PING, 0, QN_NET_ADDR_IPV4, 0x0A010203, nullptr, 0, 0, nullptr, true,
         0, 0x0A010203, nullptr, IPPROTO_ICMP, 0},
        {"ICMP ping to IPv6", QN_PROBE_PROTO_ICMP_PING, 0, QN_NET_ADDR_IPV6, 0, v6, 0, 0, nullptr, true, 1, 0, v6,
         IPPROTO_ICMPV6, 0},
        {"TCP ping to IPv6", QN_PROBE_PROTO_TCP_PING, 0, QN_NET_ADDR_IPV6, 0, v6, 0, 0, nullptr, true, 1, 0, v6,
         IPPROTO_TCP, 8443},
        {"HTTPS to an IPv6 address", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_IP_V6, 0, 0, v6, 0, 0, nullptr, true,
         1, 0, v6, IPPROTO_TCP, 8443},
        {"HTTP to a domain reached over IPv6", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6, 0, 0, nullptr, 1,
         0, v6, true, 1, 0, v6, IPPROTO_TCP, 8443},
        {"HTTPS to a domain reached over IPv4", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0, 0, nullptr,
         0, 0xC0000207, nullptr, true, 0, 0xC0000207, nullptr, IPPROTO_TCP, 8443},
        {"HTTP to a domain before any address was reached", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0,
         0, nullptr, 0, 0, nullptr, false, 0, 0, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        imc_.Clear();
        QN_CONF_DUAL_FLOW_ARRAY head = {};
        head.DualFlowNum = 1;
        QN_CONF_DUAL_FLOW flow;
        memset(&flow, 0, sizeof(flow));
        flow.Flow[0].FlowActs[0].OutputIdType = 4;
        flow.Flow[0].FlowActs[0].OutputId = 17;
        imc_.ReplyPayload(QN_IMC_MOD_FLOW, std::string(reinterpret_cast<const char *>(&head), sizeof(head)) +
                                               std::string(reinterpret_cast<const char *>(&flow), sizeof(flow)));
        std::unique_ptr<QNCTRL_PROBE_C_LIST_NODE, decltype(&free)> n(
            static_cast<QNCTRL_PROBE_C_LIST_NODE *>(calloc(1, sizeof(QNCTRL_PROBE_C_LIST_NODE))), free);
        ASSERT_NE(n, nullptr);
        n->TaskConf.Protocol = c.Protocol;
        n->TaskConf.ReportOutput = TRUE;
        n->TaskConf.DstPort = 8443;
        n->TaskConf.DstType = c.DstType;
        if (c.Protocol == QN_PROBE_PROTO_HTTP || c.Protocol == QN_PROBE_PROTO_HTTPS) {
            if (c.Dst6 != nullptr)
                memcpy(n->TaskConf.DstMatch.Ipv6.In6.U6Addr8, c.Dst6, 16);
            n->HttpStat.ParseDstIp.IpType = c.ParseType;
            if (c.Parse6 != nullptr)
                memcpy(n->HttpStat.ParseDstIp.Ip6, c.Parse6, 16);
            else
                n->HttpStat.ParseDstIp.Ip = c.Parse4;
        } else if (c.Protocol == QN_PROBE_PROTO_TCP_PING) {
            n->MethodConf.TcpingConf.DstAddrType = static_cast<QN_NET_ADDR_TYPE>(c.AddrType);
            n->MethodConf.TcpingConf.DstIp.Ipv4 = c.Dst4;
            if (c.Dst6 != nullptr)
                memcpy(n->MethodConf.TcpingConf.DstIp.Ipv6.In6.U6Addr8, c.Dst6, 16);
        } else {
            n->MethodConf.PingConf.DstAddrType = static_cast<QN_NET_ADDR_TYPE>(c.AddrType);
            n->MethodConf.PingConf.DstIp.Ipv4 = c.Dst4;
            if (c.Dst6 != nullptr)
                memcpy(n->MethodConf.PingConf.DstIp.Ipv6.In6.U6Addr8, c.Dst6, 16);
        }
        QNCtrl_ProbeCGetOutput_NL(n.get());
        std::vector<QN_FLOW_QUERY_PARAM> asked;
        for (const auto &q : imc_.Requests()) {
            if (q.Mod != QN_IMC_MOD_FLOW)
                continue;
            ASSERT_EQ(q.Payload.size(), sizeof(QN_FLOW_QUERY_PARAM));
            QN_FLOW_QUERY_PARAM p;
            memcpy(&p, q.Payload.data(), sizeof(p));
            asked.push_back(p);
        }
        if (!c.Asked) {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(n->OutputType, 0u);
            EXPECT_EQ(n->OutputId, 0u);
            EXPECT_FALSE(n->GotOutput) << "a later cycle that reaches an address still asks";
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        const QN_FLOW_QUERY_KEY &k = asked[0].QueryKey;
        EXPECT_EQ(k.IpType, c.WantType);
        EXPECT_EQ(k.Proto, c.WantProto);
        EXPECT_EQ(k.DstPort, c.WantPort);
        QN_CONF_FLOW_ADDR_PAIR want;
        memset(&want, 0, sizeof(want));
        if (c.Want6 != nullptr)
            memcpy(want.V6.DstAddr, c.Want6, 16);
        else
            want.V4.DstAddr = htonl(c.Want4);
        EXPECT_EQ(memcmp(&k.Addr, &want, sizeof(want)), 0) << "only the destination address, in its family";
        EXPECT_EQ(asked[0].DualFlowNum, 1u);
        EXPECT_TRUE(n->GotOutput);
        EXPECT_EQ(n->OutputType, 4u);
        EXPECT_EQ(n->OutputId, 17u);
    }
    imc_.Clear();
}

TEST_F(ProbeEngineInNs, TraceTasksFollowTheTtl)
{
    struct Case {
        const char *Name;
        uint32_t Dst, MaxTtl, PerTtl;
        uint32_t WantErr;
        BOOL WantReached;
        uint32_t WantHops;
    } cases[] = {
        {"loopback answers at TTL 1", kLoopback, 4, 2, 0, TRUE, 1},
        {"MaxTTL 1 probes nothing", kLoopback, 1, 2, 0, FALSE, 0},
        {"silent neighbour", kSilent, 3, 1, 0, FALSE, 0},
        {"no route: the send's error", 0xc0000201, 4, 1, ENETUNREACH, FALSE, 0},
    };
    uint16_t id = 130;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        QNCTRL_PROBE_C_TASK_CONF c = Trace(++id, k.Dst, k.MaxTtl, k.PerTtl, 300);
        ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
        QNCTRL_PROBE_C_TASK_RESULT r = OnlyResult(id);
        const QNCTRL_PROBE_C_TASK_TRACERT_RESULT &t = r.TraceRtResult;
        if (k.Dst != kSilent) { // a neighbour that never answers may also fail the send
            EXPECT_EQ(r.ErrCode, k.WantErr);
        }
        EXPECT_EQ(t.Reachable, k.WantReached);
        EXPECT_EQ(t.DstIp.Ip, k.Dst);
        ASSERT_EQ(t.TTLResNum, k.WantHops);
        if (k.WantHops == 1) {
            EXPECT_EQ(t.TTLRes[0].ThisTTL, 1u);
            EXPECT_EQ(t.TTLRes[0].Ip.Ip, kLoopback);
            EXPECT_EQ(t.TTLRes[0].PktResNum, k.PerTtl);
        }
    }
    EXPECT_EQ(Status().substr(0, 10), "TaskCnt: 0");
}

// With the wall clock going back while the trace waits, the reply still arrives in time and its
// latency is the real round trip, not the step of the clock (never 0, which is a probe without an
// answer, however fast the loopback answers).
TEST_F(ProbeEngineInNs, TraceLatencyIgnoresTheWallClock)
{
    qnagenttest::WallClockBackwards back("ProbeTraceRtT");
    QNCTRL_PROBE_C_TASK_CONF c = Trace(150, kLoopback, 4, 3, 500);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    QNCTRL_PROBE_C_TASK_RESULT r = OnlyResult(150);
    const QNCTRL_PROBE_C_TASK_TRACERT_RESULT &t = r.TraceRtResult;
    EXPECT_EQ(r.ErrCode, 0u);
    EXPECT_EQ(t.Reachable, TRUE);
    ASSERT_EQ(t.TTLResNum, 1u);
    ASSERT_EQ(t.TTLRes[0].PktResNum, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_LT(t.TTLRes[0].PktRes[i].Latency, 500000u) << "probe " << i;
        EXPECT_GT(t.TTLRes[0].PktRes[i].Latency, 0u) << "probe " << i << " was answered: 0 is no answer";
    }
}

namespace {

// A network namespace of its own held by a sleeping child; it goes with the child.
class ChildNs {
public:
    ChildNs()
    {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/unshare", "unshare", "--net", "--", "/usr/bin/sleep", "120", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~ChildNs()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Pid() const { return std::to_string(pid_); }
    // ip (or another command) inside the namespace, once the child is in it.
    bool Run(const std::vector<std::string> &Args) const
    {
        std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", Pid(), "-n", "--"};
        argv.insert(argv.end(), Args.begin(), Args.end());
        std::string out;
        int status = QnTestRun(argv, "", &out);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool Ready() const
    {
        auto link = [](const std::string &Path) {
            char buf[64] = {};
            ssize_t n = readlink(Path.c_str(), buf, sizeof(buf) - 1);
            return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        };
        return WaitFor([&] {
            std::string child = link("/proc/" + Pid() + "/ns/net");
            return !child.empty() && child != link("/proc/self/ns/net");
        });
    }

private:
    pid_t pid_ = -1;
};

} // namespace

TEST_F(ProbeEngineInNs, TraceThroughARouter)
{
    // This namespace (10.50.1.1) - router R (10.50.1.2 | 10.50.2.1) - destination D (10.50.2.2).
    ChildNs r, d;
    ASSERT_TRUE(r.Ready() && d.Ready());
    RunIp({"link", "add", "tr0", "type", "veth", "peer", "name", "tr1", "netns", r.Pid()});
    RunIp({"link", "add", "td0", "netns", r.Pid(), "type", "veth", "peer", "name", "td1", "netns", d.Pid()});
    RunIp({"addr", "add", "10.50.1.1/24", "dev", "tr0"});
    RunIp({"link", "set", "tr0", "up"});
    RunIp({"route", "add", "10.50.2.0/24", "via", "10.50.1.2"});
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"/usr/sbin/ip", "addr", "add", "10.50.1.2/24", "dev", "tr1"},
                                               {"/usr/sbin/ip", "addr", "add", "10.50.2.1/24", "dev", "td0"},
                                               {"/usr/sbin/ip", "link", "set", "tr1", "up"},
                                               {"/usr/sbin/ip", "link", "set", "td0", "up"},
                                               {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"},
                                               // Every probe gets its time-exceeded, however close together they go.
                                               {"/usr/sbin/sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"}})
        ASSERT_TRUE(r.Run(args)) << args[1];
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"/usr/sbin/ip", "addr", "add", "10.50.2.2/24", "dev", "td1"},
                                               {"/usr/sbin/ip", "link", "set", "td1", "up"},
                                               {"/usr/sbin/ip", "route", "add", "default", "via", "10.50.2.1"}})
        ASSERT_TRUE(d.Run(args)) << args[1];
    // A ping of the destination first, so that neighbours are known before the trace.
    QNCTRL_PROBE_C_TASK_CONF p = Ping(160, 0x0a320202, 1);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&p, Collect), 0);
    ASSERT_TRUE(WaitFor([&] { return !ResultsOf(160).empty(); }));

    QNCTRL_PROBE_C_TASK_CONF c = Trace(161, 0x0a320202, 6, 3, 500);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    QNCTRL_PROBE_C_TASK_RESULT res = OnlyResult(161);
    const QNCTRL_PROBE_C_TASK_TRACERT_RESULT &t = res.TraceRtResult;
    EXPECT_EQ(res.ErrCode, 0u);
    EXPECT_EQ(t.Reachable, TRUE);
    ASSERT_EQ(t.TTLResNum, 2u) << "no TTL past the destination";
    EXPECT_EQ(t.TTLRes[0].ThisTTL, 1u);
    EXPECT_EQ(t.TTLRes[0].Ip.Ip, 0x0a320102u) << "the router's time-exceeded";
    EXPECT_EQ(t.TTLRes[1].ThisTTL, 2u);
    EXPECT_EQ(t.TTLRes[1].Ip.Ip, 0x0a320202u) << "the destination's echo reply";
    // Every probe has its record; a reply already queued when the send returns takes 0 us.
    for (uint32_t i = 0; i < t.TTLResNum; ++i)
        EXPECT_EQ(t.TTLRes[i].PktResNum, 3u);
}

TEST_F(ProbeEngineInNs, TraceOverIcmpv6)
{
    QNCTRL_PROBE_C_TASK_CONF c = Trace(140, 0, 4, 2, 300);
    c.SrcAddrType = QN_NET_ADDR_IPV6;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V6;
    memset(&c.DstMatch, 0, sizeof(c.DstMatch));
    c.DstMatch.Ipv6.In6.U6Addr8[15] = 1; // ::1
    c.TraceRtConf.TraceProto = QN_IP_PROTO_ICMPV6;
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    QNCTRL_PROBE_C_TASK_RESULT r = OnlyResult(140);
    const QNCTRL_PROBE_C_TASK_TRACERT_RESULT &t = r.TraceRtResult;
    EXPECT_EQ(r.ErrCode, 0u);
    EXPECT_EQ(t.Reachable, TRUE);
    EXPECT_EQ(t.DstIp.IpType, QN_IN_ADDR_TYPE_IPV6);
    ASSERT_EQ(t.TTLResNum, 1u);
    EXPECT_EQ(t.TTLRes[0].ThisTTL, 1u);
    EXPECT_EQ(t.TTLRes[0].Ip.IpType, QN_IN_ADDR_TYPE_IPV6);
    EXPECT_EQ(memcmp(t.TTLRes[0].Ip.Ip6, c.DstMatch.Ipv6.In6.U6Addr8, 16), 0);
    EXPECT_EQ(t.TTLRes[0].PktResNum, 2u);
}

TEST_F(ProbeEngineInNs, TraceDeletedWhileItsCycleWaits)
{
    // A long trace toward a silent neighbour, deleted while its thread waits for a reply: the
    // deletion does not wait for the thread, the thread finds the task gone and reports nothing,
    // and sockets opened meanwhile are left alone.
    QNCTRL_PROBE_C_TASK_CONF c = Trace(150, kSilent, 10, 2, 300);
    ASSERT_EQ(QNCtrl_ProbeCAddTask(&c, Collect), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(QNCtrl_ProbeCDelTask(1, 150), 0);
    ASSERT_TRUE(WaitFor([] { return Status().substr(0, 10) == "TaskCnt: 0"; }, 2));
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i)
        fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(ResultsOf(150).empty());
    for (int fd : fds) {
        int ttl = 0;
        socklen_t l = sizeof(ttl);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &l), 0);
        EXPECT_EQ(ttl, 64) << "a socket of the process got the trace's TTL";
        close(fd);
    }
}
