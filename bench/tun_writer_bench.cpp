// What emitting a packet costs the packet thread: QNEnv_TunSend handing it to the TUN writer
// thread, beside the same call writing to the device itself (the writer stopped), in the same
// run and namespace. Each iteration emits a batch of 1400-byte UDP datagrams to an address of the
// device and waits until a receiver has them all. Per packet: the sending thread's CPU time
// ("thread_ns"), and the wall time until delivery ("wall_ns"). The summary gives writer / itself
// for both. Needs root (a private network namespace is made for the run); never fails a build.
//
// BM_TunTcp: a TCP stream to a socket of the host through the writer, its segments (1400 bytes,
// within the host's window, ACKs read back from the device) merged into offload frames by the
// writer ("coalesce:1") or written one by one ("coalesce:0"): Mbit/s delivered (bound by the
// peer's own thread, which builds every segment), the writer thread's CPU per KB delivered (the
// kernel's receive path runs on it), and the share of packets that left inside frames. The
// summary gives coalesced / one by one.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "service/tun_device.h"
#include "service/tun_writer.h"
#include "tessel/linux-uspace/run_cmd.h"
#include "tests/service/tun_tcp_peer.h"

namespace {

constexpr uint32_t kBatch = 256;
constexpr uint32_t kPayload = 1400;
constexpr uint32_t kLocal = 0x0a4e0001; // 10.78.0.1 on the device
constexpr uint16_t kPort = 4000;
constexpr uint16_t kTcpPort = 5002;
constexpr uint64_t kTcpBytes = 8U << 20; // per iteration

QNENV_TUN *s_Tun = nullptr;
int s_Rx = -1;

double ThreadSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint16_t HeaderSum(const uint8_t *H)
{
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(H[i] << 8 | H[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP datagram from 10.78.0.2 to the device's address (no UDP checksum).
std::vector<uint8_t> Datagram()
{
    const uint32_t total = 28 + kPayload;
    std::vector<uint8_t> p(total, 0x61);
    memset(p.data(), 0, 28);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    const uint32_t src = kLocal + 1;
    for (int i = 0; i < 4; i++) {
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(kLocal >> (24 - 8 * i));
    }
    const uint16_t sum = HeaderSum(p.data());
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = 0x13;
    p[21] = 0x88; // source port 5000
    p[22] = static_cast<uint8_t>(kPort >> 8);
    p[23] = static_cast<uint8_t>(kPort);
    p[24] = static_cast<uint8_t>((8 + kPayload) >> 8);
    p[25] = static_cast<uint8_t>(8 + kPayload);
    return p;
}

void BM_TunSend(benchmark::State &state)
{
    const bool writer = state.range(0) != 0;
    if (s_Tun == nullptr) {
        state.SkipWithError("no TUN device (needs root)");
        return;
    }
    QN_TunFdSet(s_Tun); // with its writer
    if (!writer)
        QNEnv_TunWriterStop(); // the descriptor stays published: each call writes itself
    const std::vector<uint8_t> pkt = Datagram();
    std::vector<char> buf(4096);
    double cpu = 0, wall = 0;
    uint64_t lost = 0;
    for (auto _ : state) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = ThreadSeconds();
        for (uint32_t i = 0; i < kBatch; i++)
            QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), 0);
        cpu += ThreadSeconds() - c0;
        uint32_t got = 0;
        while (got < kBatch) {
            struct pollfd p = {s_Rx, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                break;
            while (recv(s_Rx, buf.data(), buf.size(), MSG_DONTWAIT) > 0)
                got++;
        }
        lost += kBatch - got;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    QN_TunFdSet(nullptr);
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["thread_ns"] = cpu / n * 1e9;
    state.counters["wall_ns"] = wall / n * 1e9;
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_TunSend)->ArgName("writer")->Arg(1)->Arg(0)->UseRealTime();

// Nanoseconds the TUN writer threads have run (their writes run the kernel's receive path), from
// the scheduler's account of the process's threads; 0 when none is found.
uint64_t WriterThreadNs()
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    uint64_t ns = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = {};
        FILE *f = fopen((base + "/comm").c_str(), "re");
        if (f == nullptr)
            continue;
        const bool writer = fgets(comm, sizeof(comm), f) != nullptr && strncmp(comm, "QN_TunWriter", 12) == 0;
        fclose(f);
        if (!writer || (f = fopen((base + "/schedstat").c_str(), "re")) == nullptr)
            continue;
        unsigned long long run = 0;
        if (fscanf(f, "%llu", &run) == 1)
            ns += run;
        fclose(f);
    }
    closedir(d);
    return ns;
}

void BM_TunTcp(benchmark::State &state)
{
    const bool coalesce = state.range(0) != 0;
    if (s_Tun == nullptr || !s_Tun->Offload) {
        state.SkipWithError("no TUN device with offload (needs root)");
        return;
    }
    QN_TunFdSet(s_Tun);
    QNEnv_TunWriterStop();
    QNEnv_TunWriterStart(s_Tun->QueueFds, s_Tun->Queues, coalesce ? QNENV_TUN_WRITER_COALESCE : 0);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    a.sin_addr.s_addr = htonl(kLocal);
    if (bind(ls, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0) {
        close(ls);
        QN_TunFdSet(nullptr);
        state.SkipWithError("no listening socket");
        return;
    }
    // A port of its own for each call: the previous call's connection may still be closing.
    static uint16_t s_SPort = 40000;
    qntest::TunPeer peer(s_Tun->Fd, false, false, kLocal + 1, kLocal, kTcpPort, s_SPort++);
    peer.ReadQueues(s_Tun->QueueFds, s_Tun->Queues);
    int cs = -1;
    struct pollfd pa = {ls, POLLIN, 0};
    if (peer.Connect() && poll(&pa, 1, 5000) == 1)
        cs = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (cs < 0) {
        close(ls);
        QN_TunFdSet(nullptr);
        state.SkipWithError("no connection through the device");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (!stop.load()) {
            struct pollfd p = {cs, POLLIN, 0};
            if (poll(&p, 1, 100) == 1 && recv(cs, buf.data(), buf.size(), 0) <= 0)
                break;
        }
    });
    const uint64_t merged0 = QNEnv_TunWriterMerged();
    const uint64_t writer0 = WriterThreadNs();
    uint64_t bytes = 0;
    bool ok = true;
    for (auto _ : state) {
        ok = peer.Stream(kTcpBytes, true);
        if (!ok)
            break;
        bytes += kTcpBytes;
    }
    const uint64_t merged = QNEnv_TunWriterMerged() - merged0;
    const uint64_t writerNs = WriterThreadNs() - writer0;
    stop = true;
    reader.join();
    close(cs);
    close(ls);
    QN_TunFdSet(nullptr);
    if (!ok) {
        state.SkipWithError("the host's window stayed shut");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["writer_ns_per_kb"] =
        bytes > 0 ? static_cast<double>(writerNs) / (static_cast<double>(bytes) / 1024) : 0;
    state.counters["merged_share"] =
        bytes > 0 ? static_cast<double>(merged) / (static_cast<double>(bytes) / 1400.0) : 0;
    state.counters["Mbit_s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunTcp)->ArgName("coalesce")->Arg(1)->Arg(0)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

// Made once for the program, in its own network namespace.
bool SetUp()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    if (QNEnv_TunCreate("qnbtun0", &s_Tun) != 0)
        return false;
    if (QN_RunArgv({"ip", "addr", "add", "10.78.0.1/24", "dev", "qnbtun0"}) != 0)
        return false;
    s_Rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 32 << 20;
    setsockopt(s_Rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(kLocal);
    return bind(s_Rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!SetUp())
        fprintf(stderr, "bench_tun_writer: no TUN device in a private namespace (needs root)\n");
    const int status = qnbench::Main(argc, argv, [](const qnbench::Reporter &r) {
        const char *w = "BM_TunSend/writer:1/real_time", *d = "BM_TunSend/writer:0/real_time";
        const double tw = r.Counter(w, "thread_ns"), td = r.Counter(d, "thread_ns");
        const double ww = r.Counter(w, "wall_ns"), wd = r.Counter(d, "wall_ns");
        printf("packet thread's CPU per packet, writer / itself: %.2f (%.0f ns / %.0f ns)\n", td > 0 ? tw / td : 0, tw,
               td);
        printf("wall time per delivered packet, writer / itself: %.2f (%.0f ns / %.0f ns)\n", wd > 0 ? ww / wd : 0, ww,
               wd);
        // Each arm ran twice, in turn; the summary takes its later run.
        const char *tc = "BM_TunTcp/coalesce:1/min_time:2.000/real_time",
                   *tp = "BM_TunTcp/coalesce:0/min_time:2.000/real_time";
        const double mc = r.Counter(tc, "Mbit_s"), mp = r.Counter(tp, "Mbit_s");
        printf("TCP to a socket through the writer, coalesced / one by one: %.2f (%.0f / %.0f Mbit/s)\n",
               mp > 0 ? mc / mp : 0, mc, mp);
        const double wc = r.Counter(tc, "writer_ns_per_kb"), wp = r.Counter(tp, "writer_ns_per_kb");
        printf("writer thread's CPU per KB delivered, coalesced / one by one: %.2f (%.0f ns / %.0f ns)\n",
               wp > 0 ? wc / wp : 0, wc, wp);
        printf("cores %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    });
    if (s_Rx >= 0)
        close(s_Rx);
    QNEnv_TunDestroy(s_Tun);
    return status;
}
