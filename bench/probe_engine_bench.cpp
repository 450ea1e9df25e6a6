// The probe task engine's cost per answered probe: QN_BENCH_PROBE_TASKS (1000) periodic ping
// tasks, one echo per 1 s cycle, run by the engine for QN_BENCH_PROBE_SECS (30) seconds toward
// the kernel of a private network namespace, against a plain loop that sends and matches the same
// number of echoes on one raw socket; then as many periodic TCP-ping tasks, one connection attempt
// per 1 s cycle toward a listener of the namespace, against a plain loop that makes the same
// number of non-blocking connects and waits for each. Figures: process CPU per answered probe,
// the ratio of the two, and for the engine the sockets open and the resident set in the middle of
// the run and the lateness of cycle results after their period (p50, p99).
// Needs root: the program runs itself again inside a new network namespace, where loopback is the
// peer.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "tessel/linux-uspace/qn_socket.h"

namespace {

constexpr const char *kInNs = "QN_BENCH_PROBE_ENGINE_IN_NETNS";
constexpr uint32_t kLoopback = 0x7F000001;

uint32_t EnvOr(const char *Name, uint32_t Def)
{
    const char *v = getenv(Name);
    return v != nullptr && atoi(v) > 0 ? static_cast<uint32_t>(atoi(v)) : Def;
}

const uint32_t kTasks = EnvOr("QN_BENCH_PROBE_TASKS", 1000);
const uint32_t kSecs = EnvOr("QN_BENCH_PROBE_SECS", 30);

double CpuUs()
{
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

uint64_t NowUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

std::atomic<uint64_t> s_Answered{0};
std::mutex s_Lock;
std::vector<uint64_t> s_Last;      // per task: time of its previous result
std::vector<int64_t> s_LatenessUs; // result interval beyond the 1 s period

void OnResult(QNCTRL_PROBE_C_TASK_RESULT *R)
{
    if (R->ErrCode == 0 && R->PingResult.PktLoss == 0)
        s_Answered++;
    uint64_t now = NowUs();
    std::lock_guard<std::mutex> g(s_Lock);
    uint16_t i = R->TaskConf.TaskId;
    if (i < s_Last.size()) {
        if (s_Last[i] != 0)
            s_LatenessUs.push_back(static_cast<int64_t>(now - s_Last[i]) - 1000000);
        s_Last[i] = now;
    }
}

size_t OpenFds()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n > 2 ? n - 2 : 0;
}

long RssKb()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = atol(line + 6);
    if (f != nullptr)
        fclose(f);
    return kb;
}

double Pct(std::vector<int64_t> V, double P)
{
    if (V.empty())
        return 0;
    std::sort(V.begin(), V.end());
    return static_cast<double>(V[std::min(V.size() - 1, static_cast<size_t>(P * V.size()))]);
}

constexpr uint16_t kListenPort = 7300;

// A listener on loopback that accepts and closes every connection, for the TCP-ping runs.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kListenPort);
        a.sin_addr.s_addr = htonl(kLoopback);
        ok_ = bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 4096) == 0;
        if (ok_)
            thread_ = std::thread([this] {
                // Connections are held for a second: one closed at once could be seen closing
                // before the prober looks at its state.
                std::deque<std::pair<uint64_t, int>> held;
                while (!stop_) {
                    uint64_t now = NowUs();
                    while (!held.empty() && now - held.front().first > 1000000) {
                        close(held.front().second);
                        held.pop_front();
                    }
                    struct pollfd p = {fd_, POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0)
                        continue;
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0)
                        held.emplace_back(now, c);
                }
                for (auto &h : held)
                    close(h.second);
            });
    }
    ~Listener()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    bool Ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The engine with kTasks periodic tasks made by Make for kSecs, its figures into State.
void RunEngine(benchmark::State &State, const std::function<void(QNCTRL_PROBE_C_TASK_CONF &, uint32_t)> &Make)
{
    if (QNCtrl_ProbeClientInit() != 0) {
        State.SkipWithError("engine start failed");
        return;
    }
    s_Answered = 0;
    {
        std::lock_guard<std::mutex> g(s_Lock);
        s_Last.assign(kTasks + 1, 0);
        s_LatenessUs.clear();
    }
    double a = CpuUs();
    for (uint32_t i = 1; i <= kTasks; i++) {
        QNCTRL_PROBE_C_TASK_CONF c;
        memset(&c, 0, sizeof(c));
        c.ModuleId = 1;
        c.TaskId = static_cast<uint16_t>(i);
        c.SrcAddrType = QN_NET_ADDR_IPV4;
        c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
        c.DstMatch.Ipv4 = kLoopback;
        c.TaskTimeOutMs = 1000;
        c.TaskIntervalMs = 1000;
        Make(c, i);
        QNCtrl_ProbeCAddTask(&c, OnResult);
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSecs / 2));
    State.counters["sockets_open"] = static_cast<double>(OpenFds());
    State.counters["rss_kb"] = static_cast<double>(RssKb());
    std::this_thread::sleep_for(std::chrono::seconds(kSecs - kSecs / 2));
    double b = CpuUs();
    uint64_t n = s_Answered.load();
    QNCtrl_ProbeClientExit();
    State.counters["answered"] = static_cast<double>(n);
    State.counters["cpu_us_per_probe"] = n > 0 ? (b - a) / static_cast<double>(n) : 0;
    std::lock_guard<std::mutex> g(s_Lock);
    State.counters["late_p50_us"] = Pct(s_LatenessUs, 0.50);
    State.counters["late_p99_us"] = Pct(s_LatenessUs, 0.99);
}

void BM_EnginePeriodicTcpings(benchmark::State &State)
{
    Listener l;
    if (!l.Ok()) {
        State.SkipWithError("no listener");
        return;
    }
    for (auto _ : State)
        RunEngine(State, [](QNCTRL_PROBE_C_TASK_CONF &c, uint32_t) {
            c.Protocol = QN_PROBE_PROTO_TCP_PING;
            c.DstPort = kListenPort;
            c.TcpingConf = {1, 10, 500};
        });
}
BENCHMARK(BM_EnginePeriodicTcpings)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The baseline: the same number of connection attempts, each a non-blocking connect waited for,
// kTasks of them each second as the engine makes them (the local ports they leave waiting are
// freed for reuse a second later).
void BM_PlainLoopSameConnects(benchmark::State &State)
{
    Listener l;
    if (!l.Ok()) {
        State.SkipWithError("no listener");
        return;
    }
    for (auto _ : State) {
        double a = CpuUs();
        uint64_t ok = 0;
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(kListenPort);
        to.sin_addr.s_addr = htonl(kLoopback);
        auto second = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTasks * kSecs; i++) {
            if (i != 0 && i % kTasks == 0) {
                second += std::chrono::seconds(1);
                std::this_thread::sleep_until(second);
            }
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0)
                continue;
            int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
            if (rc != 0 && errno == EINPROGRESS) {
                struct pollfd p = {fd, POLLOUT, 0};
                rc = poll(&p, 1, 500) == 1 ? 0 : -1;
            }
            int err = 0;
            socklen_t len = sizeof(err);
            if (rc == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                ok++;
            close(fd);
        }
        State.counters["answered"] = static_cast<double>(ok);
        State.counters["cpu_us_per_probe"] = ok > 0 ? (CpuUs() - a) / static_cast<double>(ok) : 0;
    }
}
BENCHMARK(BM_PlainLoopSameConnects)->Iterations(1)->UseRealTime();

void BM_EnginePeriodicPings(benchmark::State &State)
{
    for (auto _ : State)
        RunEngine(State, [](QNCTRL_PROBE_C_TASK_CONF &c, uint32_t i) {
            c.Protocol = QN_PROBE_PROTO_ICMP_PING;
            c.PingConf = {1, 10, 500, 64, static_cast<uint16_t>(i)};
        });
}
BENCHMARK(BM_EnginePeriodicPings)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The baseline: the same number of echoes, each sent and its reply matched on one raw socket.
void BM_PlainLoopSameEchoes(benchmark::State &State)
{
    QN_SOCKET fd = -1;
    if (QN_CreateIcmpRawSocket(&fd, 0, 1000000) != 0) {
        State.SkipWithError("no raw socket");
        return;
    }
    for (auto _ : State) {
        double a = CpuUs();
        uint64_t replies = 0;
        uint16_t seq = 1;
        for (uint32_t i = 0; i < kTasks * kSecs; i++, seq++) {
            uint8_t pkt[64] = {0};
            QN_CreateRawSockIcmpEchoRequstPkt(reinterpret_cast<QN_ICMP_PKT *>(pkt), seq, 7);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(kLoopback);
            if (sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) < 0)
                continue;
            for (;;) {
                uint8_t buf[1024];
                struct sockaddr_in from = {};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
                if (n < 0)
                    break;
                uint16_t id = 0, s = 0;
                if (QN_GetRawSockIcmpEchoReplyInfo(buf, static_cast<size_t>(n), &from, kLoopback, &id, &s) == 0 &&
                    id == 7 && s == seq) {
                    replies++;
                    break;
                }
            }
        }
        State.counters["answered"] = static_cast<double>(replies);
        State.counters["cpu_us_per_probe"] = replies > 0 ? (CpuUs() - a) / static_cast<double>(replies) : 0;
    }
    QN_SocketClose(fd);
}
BENCHMARK(BM_PlainLoopSameEchoes)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (getenv(kInNs) == nullptr) {
        if (geteuid() != 0) {
            fprintf(stderr, "bench_probe_engine needs root (a network namespace and raw sockets)\n");
            return 0;
        }
        std::vector<char *> args = {const_cast<char *>("/usr/bin/unshare"), const_cast<char *>("--net"),
                                    const_cast<char *>("--"), const_cast<char *>("/usr/bin/env")};
        std::string env = std::string(kInNs) + "=1";
        args.push_back(const_cast<char *>(env.c_str()));
        for (int i = 0; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror("unshare");
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/sbin/ip", "ip", "link", "set", "lo", "up", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    // Sixty thousand short connections within a minute leave as many local ports waiting: the
    // namespace's own port range is widened so that neither side runs out of them.
    for (const auto &kv : {std::make_pair("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535\n"),
                           std::make_pair("/proc/sys/net/ipv4/tcp_tw_reuse", "1\n")}) {
        FILE *f = fopen(kv.first, "w");
        if (f != nullptr) {
            fputs(kv.second, f);
            fclose(f);
        }
    }
    if (QN_AgentMemModuleRegister() != 0)
        return 1;
    struct rlimit rl = {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &rl);
    QN_EventGlobalInit();
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const struct {
            const char *What, *Engine, *Plain;
        } pairs[] = {
            {"ping", "BM_EnginePeriodicPings/iterations:1/real_time", "BM_PlainLoopSameEchoes/iterations:1/real_time"},
            {"TCP ping", "BM_EnginePeriodicTcpings/iterations:1/real_time",
             "BM_PlainLoopSameConnects/iterations:1/real_time"},
        };
        for (const auto &p : pairs) {
            const qnbench::Reporter::Run *e = R.Find(p.Engine);
            const qnbench::Reporter::Run *b = R.Find(p.Plain);
            if (e == nullptr || b == nullptr) {
                printf("probe engine %s CPU per answered probe / plain loop: failed\n", p.What);
                continue;
            }
            double ec = qnbench::Reporter::Value(*e, "cpu_us_per_probe");
            double bc = qnbench::Reporter::Value(*b, "cpu_us_per_probe");
            printf("probe engine %s CPU per answered probe / plain loop: %.2f (%.1f us / %.1f us; %.0f / %.0f "
                   "answered); cycle results late p50 %.0f us, p99 %.0f us; sockets open %.0f; RSS %.0f kB\n",
                   p.What, bc > 0 ? ec / bc : 0, ec, bc, qnbench::Reporter::Value(*e, "answered"),
                   qnbench::Reporter::Value(*b, "answered"), qnbench::Reporter::Value(*e, "late_p50_us"),
                   qnbench::Reporter::Value(*e, "late_p99_us"), qnbench::Reporter::Value(*e, "sockets_open"),
                   qnbench::Reporter::Value(*e, "rss_kb"));
        }
    });
}
