// Round trips per second on loopback: a dispatch request through the client and server, an IMC
// set through the configuration client and server, and, measured in the same run for
// comparison, a minimal blocking echo over the same 8-byte framing (one thread, no handler
// table, no peer check, no descriptors). Each channel reports its rate as a share of the echo's
// ("vs_echo"). The three run in five rounds, each channel against the echo of its own round, the
// order turned round every other round, so that a machine's changing load weighs on both sides
// of a ratio; the summary gives each channel's median ratio and the rounds' ratios. A channel
// that does not start or fails a round trip gives no rate: the summary names it failed and the
// program ends non-zero. A --benchmark_filter runs what it names once, as usual.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

constexpr size_t kPayload = 64;

uint16_t FreePort()
{
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
        close(fd);
        uint16_t port = ntohs(addr.sin_port);
        if (port != 0 && port < 65535)
            return port;
    }
}

// A free port whose next port is free as well: the dispatch server listens on both.
uint16_t FreePortPair()
{
    for (;;) {
        uint16_t port = FreePort();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port + 1));
        bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (free && port + 1 < 65535)
            return port;
    }
}

bool ReadAll(int Fd, void *Buf, size_t Len)
{
    char *p = static_cast<char *>(Buf);
    while (Len > 0) {
        ssize_t n = recv(Fd, p, Len, 0);
        if (n <= 0)
            return false;
        p += n;
        Len -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int Fd, const void *Buf, size_t Len)
{
    const char *p = static_cast<const char *>(Buf);
    while (Len > 0) {
        ssize_t n = send(Fd, p, Len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        Len -= static_cast<size_t>(n);
    }
    return true;
}

QN_DISPATCH_DESC *Echo(QN_DISPATCH_DESC *Desc)
{
    return Desc;
}

QN_ERR_T ImcEcho(QN_FLEXIBLE_MSG *Msg)
{
    char copy[kPayload];
    memcpy(copy, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(copy));
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, copy, sizeof(copy));
}

void BM_BlockingEcho(benchmark::State &State)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 1) != 0) {
        State.SkipWithError("echo start failed");
        close(lfd);
        return;
    }
    getsockname(lfd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    std::thread server([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        char buf[8 + kPayload];
        QN_DISPATCH_HDR hdr;
        while (ReadAll(fd, &hdr, sizeof(hdr)) && hdr.Length == sizeof(buf) && ReadAll(fd, buf + 8, hdr.Length - 8)) {
            memcpy(buf, &hdr, sizeof(hdr));
            if (!WriteAll(fd, buf, hdr.Length))
                break;
        }
        if (fd >= 0)
            close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        State.SkipWithError("echo start failed");
        shutdown(lfd, SHUT_RDWR); // ends the server's accept
    }
    char frame[8 + kPayload];
    QN_DISPATCH_HDR hdr = {0, 3, 1, sizeof(frame)};
    memcpy(frame, &hdr, sizeof(hdr));
    memset(frame + 8, 'e', kPayload);
    char reply[sizeof(frame)];
    for (auto _ : State) {
        if (!WriteAll(fd, frame, sizeof(frame)) || !ReadAll(fd, reply, sizeof(reply))) {
            State.SkipWithError("echo failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
    close(fd);
    server.join();
    close(lfd);
}
BENCHMARK(BM_BlockingEcho)->UseRealTime();

void BM_DispatchRoundTrip(benchmark::State &State)
{
    uint16_t port = FreePortPair();
    QN_DispatchSetServerPort(port, static_cast<uint16_t>(port + 1));
    QN_DispatchServerSetOwner(getuid());
    QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, Echo);
    if (QN_DispatchServerInit(0, 0) != 0 || QN_DispatchClientInitNoNotify() != 0) {
        State.SkipWithError("dispatch start failed");
        QN_DispatchServerExit();
        return;
    }
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    std::string payload(kPayload, 'd');
    for (auto _ : State) {
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DATAPATH, 1);
        QN_DispatchPut(d, payload.data(), kPayload);
        if (QN_DispatchConfigure(d) != 0) {
            State.SkipWithError("request failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
    QN_DispatchFreeDesc(d);
    QN_DispatchClientExit();
    QN_DispatchServerExit();
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, Echo);
}
BENCHMARK(BM_DispatchRoundTrip)->UseRealTime();

void BM_ImcRoundTrip(benchmark::State &State)
{
    if (geteuid() != 0) {
        State.SkipWithError("the IMC server serves root only");
        return;
    }
    QN_ImcSetServerPort(FreePort(), 0);
    QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, ImcEcho);
    if (QN_ImcConfServerInit() != 0 || QN_ImcConfClientInit() != 0) {
        State.SkipWithError("IMC start failed");
        QN_ImcConfServerRelease();
        return;
    }
    std::string payload(kPayload, 'i');
    for (auto _ : State) {
        if (QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, payload.data(), kPayload) != 0) {
            State.SkipWithError("request failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
}
BENCHMARK(BM_ImcRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The channels log every connection: keep the benchmark's output to its numbers.
    QN_FileLogInit("/dev/null", sizeof("/dev/null") - 1, 0, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char *const kEcho = "BM_BlockingEcho/real_time";
    const char *const kChannels[][3] = {{"dispatch", "BM_DispatchRoundTrip/real_time", "^BM_DispatchRoundTrip/"},
                                        {"imc", "BM_ImcRoundTrip/real_time", "^BM_ImcRoundTrip/"}};
    // vs_echo: items (round trips) per second over real time, as a share of the echo's of the
    // same round.
    qnbench::Reporter reporter([&](const qnbench::Reporter &Kept, benchmark::BenchmarkReporter::Run &Run) {
        const double echo = Kept.Counter(kEcho, "items_per_second");
        if (echo > 0 && Run.benchmark_name() != kEcho)
            Run.counters["vs_echo"] = qnbench::Reporter::Value(Run, "items_per_second") / echo;
    });
    const std::string filter = benchmark::GetBenchmarkFilter();
    if (!filter.empty() && filter != "." && filter != "all") {
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        QN_FileLogRelease();
        return reporter.ExitCode(argv[0]);
    }
    constexpr int kRounds = 5;
    std::vector<double> ratios[2];
    std::vector<double> rates[2];
    for (int round = 0; round < kRounds; round++) {
        // Echo first in even rounds, last in odd ones: the ratios use this round's echo.
        std::vector<std::string> order = {"^BM_BlockingEcho/", kChannels[0][2], kChannels[1][2]};
        if (round % 2 == 1)
            std::reverse(order.begin(), order.end());
        double rate[3] = {};
        for (const std::string &spec : order) {
            benchmark::RunSpecifiedBenchmarks(&reporter, spec);
            if (spec == "^BM_BlockingEcho/")
                rate[2] = reporter.Counter(kEcho, "items_per_second");
            for (int c = 0; c < 2; c++) {
                if (spec == kChannels[c][2])
                    rate[c] = reporter.Counter(kChannels[c][1], "items_per_second");
            }
        }
        for (int c = 0; c < 2; c++) {
            if (rate[c] > 0 && rate[2] > 0) {
                ratios[c].push_back(rate[c] / rate[2]);
                rates[c].push_back(rate[c]);
            }
        }
    }
    benchmark::Shutdown();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    printf("\nround trips per second on loopback (%zu-byte payloads), median of %d interleaved rounds:\n", kPayload,
           kRounds);
    for (int c = 0; c < 2; c++) {
        if (reporter.Failure(kChannels[c][1]) != nullptr) {
            printf("  %-9s failed: %s\n", kChannels[c][0], reporter.Failure(kChannels[c][1]));
            continue;
        }
        if (ratios[c].empty())
            continue;
        printf("  %-9s %10.0f  %5.2f of the blocking echo (rounds:", kChannels[c][0], median(rates[c]),
               median(ratios[c]));
        for (double r : ratios[c])
            printf(" %.2f", r);
        printf(")\n");
    }
    QN_FileLogRelease();
    return reporter.ExitCode(argv[0]);
}
