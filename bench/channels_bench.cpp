// Round trips per second on loopback: a dispatch request through the client and server, an IMC
// set through the configuration client and server, and, measured in the same run for
// comparison, a minimal blocking echo over the same 8-byte framing (one thread, no handler
// table, no peer check, no descriptors). Each channel reports its rate as a share of the echo's
// ("vs_echo"); the summary at the end repeats the ratios. A channel that does not start or
// fails a round trip gives no rate: the summary names it failed and the program ends non-zero.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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
    uint16_t port = FreePort();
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
    const char *const kChannels[][2] = {
        {"dispatch", "BM_DispatchRoundTrip/real_time"}, {"imc", "BM_ImcRoundTrip/real_time"}, {"echo", kEcho}};
    // vs_echo: items (round trips) per second over real time, as a share of the echo's.
    qnbench::Reporter reporter([&](const qnbench::Reporter &Kept, benchmark::BenchmarkReporter::Run &Run) {
        const double echo = Kept.Counter(kEcho, "items_per_second");
        if (echo > 0 && Run.benchmark_name() != kEcho)
            Run.counters["vs_echo"] = qnbench::Reporter::Value(Run, "items_per_second") / echo;
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double echo = reporter.Counter(kEcho, "items_per_second");
    printf("\nround trips per second on loopback (%zu-byte payloads):\n", kPayload);
    for (const auto &c : kChannels) {
        const double r = reporter.Counter(c[1], "items_per_second");
        if (reporter.Failure(c[1]) != nullptr)
            printf("  %-9s failed: %s\n", c[0], reporter.Failure(c[1]));
        else if (r > 0 && echo > 0)
            printf("  %-9s %10.0f  %5.2f of the blocking echo\n", c[0], r, r / echo);
        else if (r > 0)
            printf("  %-9s %10.0f  (no blocking echo to compare with)\n", c[0], r);
    }
    QN_FileLogRelease();
    return reporter.ExitCode(argv[0]);
}
