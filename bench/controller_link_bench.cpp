// Frames per second on the controller link: a small report built by QN_SendMsg, put on the send
// queue, taken off and written by the transport (legacy: DES-CBC over TCP; TLS: the hand-over
// and the TLS write, both on this thread) to a loopback reader that drains it; beside, in the
// same run, a plain send() of frames of the same size to the same kind of reader. Each mode
// reports its rate as a share of the plain write's ("vs_plain"); the summary repeats them. A
// mode that fails gives no rate, and the program ends non-zero.
// Each mode runs twice: the whole path, and the transport alone with the same frame (the
// message buffer's two zeroed MiB per message dominate the whole path). A last mode runs the
// client itself in legacy mode against a loopback comm server: its send thread takes each
// report off the queue, and the next report goes only when the server has the previous one
// (the pace of a request and its answer).
// Beside those, what one report costs the agent: a statistics report of N policy records built
// in a new message and handed to QN_SendMsg until its frame is on the send queue, against
// packing the same envelope alone ("report over pack" in the summary: 1 is a report that costs
// no more than its packing).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/common/tls/tls_loopback.h"

namespace {

// A TCP listener on a free loopback port; Addr gets its address.
int ListenLoopback(struct sockaddr_in *Addr)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *Addr = {};
    Addr->sin_family = AF_INET;
    Addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*Addr);
    bind(ls, reinterpret_cast<sockaddr *>(Addr), sizeof(*Addr));
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr *>(Addr), &len);
    return ls;
}

// A TCP pair on loopback whose far end a thread drains until it closes.
struct DrainedPair {
    int Near = -1;
    std::thread Reader;
    DrainedPair()
    {
        struct sockaddr_in a;
        int ls = ListenLoopback(&a);
        Near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(Near, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int far = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        close(ls);
        Reader = std::thread([far] {
            char buf[65536];
            while (recv(far, buf, sizeof(buf), 0) > 0) {
            }
            close(far);
        });
    }
    ~DrainedPair()
    {
        if (Near >= 0) {
            shutdown(Near, SHUT_WR);
            close(Near);
        }
        Reader.join();
    }
};

// Frames per second by the wall clock, as counter "frames_per_s" of the run; the summary reads
// it from the finished run.
class Rate {
public:
    explicit Rate(benchmark::State &State) : State_(State) {}
    // Counts only the time given here instead of the whole run.
    void Add(std::chrono::steady_clock::duration Part)
    {
        parts_ += Part;
        partial_ = true;
    }
    ~Rate()
    {
        double secs =
            std::chrono::duration<double>(partial_ ? parts_ : std::chrono::steady_clock::now() - start_).count();
        State_.SetItemsProcessed(State_.iterations());
        State_.counters["frames_per_s"] = secs > 0 ? static_cast<double>(State_.iterations()) / secs : 0;
    }

private:
    benchmark::State &State_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration parts_{};
    bool partial_ = false;
};

// One report through QN_SendMsg and the queue to the transport; with Frame given, only the
// transport with that frame's bytes (the message buffer's own cost left out).
bool SendOne(QN_CLIENT_TEP *Tep, const std::vector<uint8_t> *Frame)
{
    QN_ERR_T rc;
    if (Frame != nullptr) {
        std::vector<uint8_t> copy(*Frame);
        rc = QN_ClientTepSendOneMsg(Tep, copy.data(), static_cast<uint32_t>(copy.size()));
    } else {
        QN_MSG *m = QN_AllocMsg();
        if (m == nullptr || QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr) != 0)
            return false;
        QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
        if (n == nullptr)
            return false;
        rc = QN_ClientTepSendOneMsg(Tep, n->Data, n->Len);
        QN_CommClientMemFree(n);
    }
    // TLS: what the receive thread does when the hand-over wakes it.
    if (rc == 0 && QN_ClientTepWakeFd(Tep) >= 0)
        rc = QN_ClientTepOnWake(Tep);
    return rc == 0;
}

// The frame QN_SendMsg makes for the report, in the current client mode.
std::vector<uint8_t> OneFrame()
{
    std::vector<uint8_t> out;
    QN_MSG *m = QN_AllocMsg();
    if (m == nullptr || QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr) != 0)
        return out;
    QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
    if (n != nullptr) {
        out.assign(n->Data, n->Data + n->Len);
        QN_CommClientMemFree(n);
    }
    return out;
}

void Drive(benchmark::State &State, QN_CLIENT_TEP *Tep)
{
    std::vector<uint8_t> frame;
    bool only = State.range(0) != 0;
    if (only)
        frame = OneFrame();
    Rate rate(State);
    for (auto _ : State) {
        if (!SendOne(Tep, only ? &frame : nullptr)) {
            State.SkipWithError("send failed");
            break;
        }
    }
}

void BM_PlainWrite(benchmark::State &State)
{
    DrainedPair pair;
    // The size of one legacy frame of the same report: header and payload enciphered.
    char frame[64] = {};
    Rate rate(State);
    for (auto _ : State) {
        if (send(pair.Near, frame, sizeof(frame), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(frame))) {
            State.SkipWithError("send failed");
            break;
        }
    }
}

void BM_LegacyTransport(benchmark::State &State)
{
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    DrainedPair pair;
    QN_CLIENT_TEP *tep = nullptr;
    if (QN_ClientSockTepCreate(&tep, pair.Near) != 0) {
        State.SkipWithError("no legacy endpoint (legacy.key must be root's, 0600: run as root)");
        return;
    }
    pair.Near = -1; // the endpoint owns the socket now
    Drive(State, tep);
    shutdown(tep->Sd, SHUT_WR);
    QN_ClientTepDestory(tep);
}

void BM_TlsTransport(benchmark::State &State)
{
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_TLS;
    const qntest::Certs &certs = qntest::TheCerts();
    if (!certs.ok()) {
        State.SkipWithError("openssl could not make the certificates");
        return;
    }
    qntest::TlsServer server([](SSL *ssl) {
        char buf[65536];
        size_t n;
        while (SSL_read_ex(ssl, buf, sizeof(buf), &n) == 1) {
        }
    });
    int sd = server.Connect();
    QN_CLIENT_TEP *tep = nullptr;
    if (sd < 0 || QN_ClientTlsTepCreate(&tep, sd, certs.at("test-ca.crt").c_str(), certs.at("client.crt").c_str(),
                                        certs.at("client.key").c_str(), "127.0.0.1") != 0) {
        if (sd >= 0)
            close(sd);
        State.SkipWithError("no TLS endpoint");
        return;
    }
    Drive(State, tep);
    QN_ClientTepDestory(tep);
    server.Join();
}

// A loopback comm server that takes one connection and counts the bytes it receives.
class CountingServer {
public:
    CountingServer()
    {
        struct sockaddr_in a;
        listen_ = ListenLoopback(&a);
        Port = ntohs(a.sin_port);
        reader_ = std::thread([this] {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            {
                std::lock_guard<std::mutex> g(lock_);
                accepted_ = fd >= 0;
                cond_.notify_all();
            }
            char buf[65536];
            ssize_t n;
            while (fd >= 0 && (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
                std::lock_guard<std::mutex> g(lock_);
                bytes_ += static_cast<size_t>(n);
                cond_.notify_all();
            }
            if (fd >= 0)
                close(fd);
        });
    }
    ~CountingServer()
    {
        shutdown(listen_, SHUT_RDWR);
        reader_.join();
        close(listen_);
    }
    // Waits until at least Want bytes arrived: the count then, or what arrived by the deadline.
    size_t WaitFor(size_t Want, std::chrono::milliseconds Deadline)
    {
        std::unique_lock<std::mutex> g(lock_);
        cond_.wait_for(g, Deadline, [&] { return bytes_ >= Want; });
        return bytes_;
    }
    bool WaitAccepted(std::chrono::milliseconds Deadline)
    {
        std::unique_lock<std::mutex> g(lock_);
        return cond_.wait_for(g, Deadline, [&] { return accepted_; });
    }
    // The count once nothing more arrived for Quiet.
    size_t Settle(std::chrono::milliseconds Quiet)
    {
        size_t before = WaitFor(0, std::chrono::milliseconds(0));
        for (;;) {
            std::this_thread::sleep_for(Quiet);
            size_t now = WaitFor(0, std::chrono::milliseconds(0));
            if (now == before)
                return now;
            before = now;
        }
    }
    uint16_t Port = 0;

private:
    int listen_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable cond_;
    size_t bytes_ = 0;
    bool accepted_ = false;
};

// Queues one report; Queued (when given) is when QN_SendMsg had put it on the queue.
bool SendReport(std::chrono::steady_clock::time_point *Queued = nullptr)
{
    QN_MSG *m = QN_AllocMsg();
    bool ok = m != nullptr && QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr) == 0;
    if (Queued != nullptr)
        *Queued = std::chrono::steady_clock::now();
    return ok;
}

void BM_ClientSendThread(benchmark::State &State)
{
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    CountingServer server;
    QN_BASE_CONF_CSVR csvr = {};
    snprintf(csvr.CsvrAddr, sizeof(csvr.CsvrAddr), "127.0.0.1");
    csvr.CsvrPort = server.Port;
    if (QN_AgentCsvrListUpdate(&csvr, 1) != 0 || QN_CommClientModuleStart() != 0) {
        State.SkipWithError("the client did not start");
        return;
    }
    // The connection sends its login first; reports pass once the agent counts as running.
    if (!server.WaitAccepted(std::chrono::seconds(5))) {
        State.SkipWithError("the client did not connect");
        QN_CommClientModuleStop();
        return;
    }
    size_t seen = server.Settle(std::chrono::milliseconds(200));
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    size_t frame = 0;
    if (SendReport())
        frame = server.Settle(std::chrono::milliseconds(100)) - seen;
    if (frame == 0) {
        State.SkipWithError("no frame reached the comm server");
        QN_CommClientModuleStop();
        return;
    }
    size_t want = seen + frame;
    const bool queueOnly = State.range(0) != 0;
    {
        Rate rate(State);
        for (auto _ : State) {
            want += frame;
            std::chrono::steady_clock::time_point queued;
            if (!SendReport(&queued) || server.WaitFor(want, std::chrono::seconds(2)) < want) {
                State.SkipWithError("a frame did not arrive");
                break;
            }
            if (queueOnly)
                rate.Add(std::chrono::steady_clock::now() - queued);
        }
    }
    QN_CommClientModuleStop();
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
}

// A statistics report of N policy records, built in Msg the way the reporters build it.
BaseType *BuildStatsReport(QN_MSG *Msg, int N)
{
    BaseType *base = Msg->Payload->msgbase;
    auto *report = QnArenaNew(Msg, stats_report_v2__c2_o__init);
    auto **reports = QnArenaArray<StatsReportV2C2O *>(Msg, 1);
    auto **policies = QnArenaArray<PolicyStats *>(Msg, static_cast<size_t>(N));
    if (report == nullptr || reports == nullptr || policies == nullptr)
        return nullptr;
    report->has_vpnid = 1;
    report->timestamp = 1700000000000ull;
    report->has_totalactiveflows = 1;
    report->totalactiveflows = 12345;
    for (int i = 0; i < N; i++) {
        PolicyStats *p = QnArenaNew(Msg, policy_stats__init);
        if (p == nullptr)
            return nullptr;
        uint64_t k = static_cast<uint64_t>(i) + 1;
        p->policyid = 10000 + static_cast<uint32_t>(i);
        p->rxbytes = k * 123456789u;
        p->txbytes = k * 98765432u;
        p->rxbps = k * 1000000u;
        p->txbps = k * 2000000u;
        p->rxpackets = k * 100000u;
        p->txpackets = k * 90000u;
        p->rxpps = k * 1000u;
        p->txpps = k * 900u;
        p->has_activeflows = 1;
        p->activeflows = static_cast<uint32_t>(k * 7);
        policies[i] = p;
    }
    report->n_policystats = static_cast<size_t>(N);
    report->policystats = policies;
    reports[0] = report;
    base->n_statsreportv2 = 1;
    base->statsreportv2 = reports;
    return base;
}

// One report: a new message, built, through QN_SendMsg onto the send queue; the queue's copy is
// then taken off and freed as the send thread would.
void BM_Report(benchmark::State &State)
{
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    const int n = static_cast<int>(State.range(0));
    for (auto _ : State) {
        QN_MSG *m = QN_AllocMsg();
        BaseType *base = m != nullptr ? BuildStatsReport(m, n) : nullptr;
        if (base == nullptr || QN_SendMsg(m, base, 635, 0, nullptr) != 0) {
            QN_FreeMsg(m);
            State.SkipWithError("the report was not queued");
            break;
        }
        QN_CommClientMemFree(QN_FetchMsgQueue());
    }
}

// Packing the same envelope alone: its size, then its bytes.
void BM_ReportPack(benchmark::State &State)
{
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    QN_MSG *m = QN_AllocMsg();
    BaseType *base = m != nullptr ? BuildStatsReport(m, static_cast<int>(State.range(0))) : nullptr;
    if (base == nullptr) {
        QN_FreeMsg(m);
        State.SkipWithError("the report does not fit");
        return;
    }
    PayloadType *env = m->Payload;
    env->has_transactionid = 1;
    env->transactionid = 1;
    std::vector<uint8_t> out(payload_type__get_packed_size(env));
    for (auto _ : State) {
        size_t len = payload_type__get_packed_size(env);
        benchmark::DoNotOptimize(payload_type__pack(env, out.data()));
        benchmark::DoNotOptimize(len);
    }
    State.counters["wire_bytes"] = static_cast<double>(out.size());
    QN_FreeMsg(m);
}

BENCHMARK(BM_PlainWrite)->UseRealTime();
// Argument 0: the whole path from QN_SendMsg; 1: the transport alone.
BENCHMARK(BM_LegacyTransport)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TlsTransport)->Arg(0)->Arg(1)->UseRealTime();
// Argument 0: each report from QN_SendMsg until the server has it; 1: only from the moment it
// is queued until the server has it (the message buffer's cost left out).
BENCHMARK(BM_ClientSendThread)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
// Argument: policy records in the report.
BENCHMARK(BM_ReportPack)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_Report)->Arg(1)->Arg(64)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // The link logs every frame it queues: keep the benchmark's output to its numbers.
    QN_FileLogInit("/dev/null", sizeof("/dev/null") - 1, 0, 0);
    qntest::TempDir work;
    QN_LinuxAgentFilePathInit(work.path().c_str(), work.path().c_str());
    int fd = open(work.file("legacy.key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const char key[] = "key=abcdefghijklm\niv=nopqrstu\n";
        (void)!write(fd, key, sizeof(key) - 1);
        close(fd);
    }
    if (QN_AgentMemModuleRegister() != 0 || QN_FlexMsgInit() != 0 || QN_CommClientMemModuleRegister() != 0) {
        fprintf(stderr, "bench_controller_link: the memory modules did not start\n");
        return 1;
    }
    QN_InitMsgQueue();
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char *const kPlain = "BM_PlainWrite/real_time";
    const char *const kModes[][2] = {{"plain", kPlain},
                                     {"legacy", "BM_LegacyTransport/0/real_time"},
                                     {"legacy transport only", "BM_LegacyTransport/1/real_time"},
                                     {"tls", "BM_TlsTransport/0/real_time"},
                                     {"tls transport only", "BM_TlsTransport/1/real_time"},
                                     {"send thread", "BM_ClientSendThread/0/min_time:1.000/real_time"},
                                     {"send thread, queue to wire", "BM_ClientSendThread/1/min_time:1.000/real_time"}};
    qnbench::Reporter reporter([&](const qnbench::Reporter &Kept, benchmark::BenchmarkReporter::Run &Run) {
        const double plain = Kept.Counter(kPlain, "frames_per_s");
        if (plain > 0 && Run.benchmark_name() != kPlain)
            Run.counters["vs_plain"] = qnbench::Reporter::Value(Run, "frames_per_s") / plain;
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double plain = reporter.Counter(kPlain, "frames_per_s");
    printf("\nframes per second to a loopback reader:\n");
    for (const auto &m : kModes) {
        const double r = reporter.Counter(m[1], "frames_per_s");
        if (reporter.Failure(m[1]) != nullptr)
            printf("  %-26s failed: %s\n", m[0], reporter.Failure(m[1]));
        else if (r > 0 && plain > 0)
            printf("  %-26s %10.0f  %5.3f of a plain write\n", m[0], r, r / plain);
        else if (r > 0)
            printf("  %-26s %10.0f\n", m[0], r);
    }
    const char *const kReports[][2] = {{"1", "BM_Report/1/real_time"}, {"64", "BM_Report/64/real_time"}};
    printf("\none statistics report queued, over packing it:\n");
    for (const auto &r : kReports) {
        const std::string pack = std::string("BM_ReportPack/") + r[0] + "/real_time";
        if (reporter.Ran(r[1]))
            printf("  %2s policy records  %s (%.0f ns over %.0f ns)\n", r[0], reporter.TimeRatio(r[1], pack).c_str(),
                   reporter.Seconds(r[1]) * 1e9, reporter.Seconds(pack) * 1e9);
    }
    QN_FileLogRelease();
    return reporter.ExitCode(argv[0]);
}
