// Lookups of the set engine on the packet path, each beside a baseline in the same run:
//   BM_HashNetLpm / BM_LinearLpm            10,000 prefixes over 8 lengths, random addresses
//   BM_HashNetExtPolicy                     the same prefixes with policy ids, result asked
//   BM_HashIp / BM_UnorderedSet             100,000 addresses, half the lookups hit
//   BM_KernelHashNet                        the same prefixes and probes in the kernel's
//                                           hash:net, asked through one "ipset -" process per
//                                           batch (time per test, netlink included); only as
//                                           root, in a network namespace the run makes for
//                                           itself (unshare), which ends with the process
// The ratio of each pair is the figure to watch; nothing here fails a build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <random>
#include <unordered_set>
#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

struct Prefix {
    uint32_t Net; // host order
    uint8_t Len;
};

struct World {
    std::vector<Prefix> Prefixes;
    std::vector<uint32_t> Probes; // host order
    std::vector<uint32_t> Hosts;  // host order
    int32_t NetId = 0, ExtId = 0, IpId = 0;
    std::unordered_set<uint32_t> Baseline;

    World()
    {
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        QN_WorkQueueInit();
        QN_IPSetInit();
        std::mt19937 rng(42);
        const uint8_t lens[8] = {8, 12, 16, 20, 22, 24, 28, 32};
        QN_IPSetCreateWithIdOut("bench_net", 9, 4, 16384, &NetId);
        QN_IPSetCreateWithIdOut("bench_ext", 9, 5, 16384, &ExtId);
        QN_IPSetCreateWithIdOut("bench_ip", 8, 1, 131072, &IpId);
        while (Prefixes.size() < 10000) {
            uint8_t len = lens[rng() % 8];
            uint32_t net = static_cast<uint32_t>(rng()) & (len == 0 ? 0 : ~0U << (32 - len));
            if (QN_IPSetAddNetById(NetId, htonl(net), len, 0, 0, 0) != 0)
                continue;
            QN_IPSetAddNetWithPolicyById(ExtId, htonl(net), len, static_cast<uint32_t>(Prefixes.size()), 0);
            Prefixes.push_back({net, len});
        }
        for (int i = 0; i < 4096; i++) {
            // Half inside a known prefix, half anywhere.
            const Prefix &p = Prefixes[rng() % Prefixes.size()];
            uint32_t host = p.Len == 32 ? 0 : static_cast<uint32_t>(rng()) & ~(~0U << (32 - p.Len));
            Probes.push_back(i % 2 == 0 ? (p.Net | host) : static_cast<uint32_t>(rng()));
        }
        for (int i = 0; i < 100000; i++) {
            uint32_t a = static_cast<uint32_t>(rng());
            if (QN_IPSetAddIpById(IpId, htonl(a), 0) == 0)
                Baseline.insert(a);
            Hosts.push_back(i % 2 == 0 ? a : static_cast<uint32_t>(rng()));
        }
    }
};

World &W()
{
    static World w;
    return w;
}

void BM_HashNetLpm(benchmark::State &State)
{
    World &w = W();
    QN_RcuRegisterThread();
    size_t i = 0;
    for (auto _ : State) {
        int r = QN_IPSetQueryIpById(w.NetId, htonl(w.Probes[i++ & 4095]), nullptr, nullptr);
        benchmark::DoNotOptimize(r);
    }
    QN_RcuUnregisterThread();
    State.SetItemsProcessed(State.iterations()); // tests per second, beside the kernel's
}
BENCHMARK(BM_HashNetLpm);

void BM_LinearLpm(benchmark::State &State)
{
    World &w = W();
    size_t i = 0;
    for (auto _ : State) {
        uint32_t a = w.Probes[i++ & 4095];
        int best = -1;
        for (const Prefix &p : w.Prefixes) {
            uint32_t mask = p.Len == 0 ? 0 : ~0U << (32 - p.Len);
            if ((a & mask) == p.Net && p.Len > best)
                best = p.Len;
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_LinearLpm);

void BM_HashNetExtPolicy(benchmark::State &State)
{
    World &w = W();
    QN_RcuRegisterThread();
    QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
    size_t i = 0;
    for (auto _ : State) {
        int r = QN_IPSetQueryIpById(w.ExtId, htonl(w.Probes[i++ & 4095]), nullptr, res);
        benchmark::DoNotOptimize(r);
    }
    QN_IPSetQueryResultFree(res);
    QN_RcuUnregisterThread();
}
BENCHMARK(BM_HashNetExtPolicy);

void BM_HashIp(benchmark::State &State)
{
    World &w = W();
    QN_RcuRegisterThread();
    size_t i = 0;
    for (auto _ : State) {
        int r = QN_IPSetQueryIpById(w.IpId, htonl(w.Hosts[i++ % w.Hosts.size()]), nullptr, nullptr);
        benchmark::DoNotOptimize(r);
    }
    QN_RcuUnregisterThread();
}
BENCHMARK(BM_HashIp);

void BM_UnorderedSet(benchmark::State &State)
{
    World &w = W();
    size_t i = 0;
    for (auto _ : State) {
        bool r = w.Baseline.count(w.Hosts[i++ % w.Hosts.size()]) != 0;
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_UnorderedSet);

std::string Dotted(uint32_t HostOrder)
{
    return std::to_string(HostOrder >> 24) + "." + std::to_string((HostOrder >> 16) & 255) + "." +
           std::to_string((HostOrder >> 8) & 255) + "." + std::to_string(HostOrder & 255);
}

// Runs "ipset -" with Input on its standard input; its standard output and error, or -1.
int IpsetBatch(const std::string &Input, std::string *Out)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl("/usr/sbin/ipset", "ipset", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread writer([&] {
        size_t off = 0;
        while (pid > 0 && off < Input.size()) {
            ssize_t n = write(in[1], Input.data() + off, Input.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(in[1]);
    });
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        Out->append(buf, static_cast<size_t>(n));
    close(out[0]);
    writer.join();
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The kernel set with the world's prefixes, in a namespace of this process: "" or why not.
const char *KernelReady(void)
{
    static const char *why = [] {
        if (geteuid() != 0 || access("/usr/sbin/ipset", X_OK) != 0)
            return "needs root and the ipset tool";
        if (unshare(CLONE_NEWNET) != 0)
            return "cannot make a network namespace";
        std::string cmds = "create kbench hash:net hashsize 16384\n", out;
        for (const Prefix &p : W().Prefixes)
            cmds += "add kbench " + Dotted(p.Net) + "/" + std::to_string(p.Len) + "\n";
        return IpsetBatch(cmds, &out) == 0 ? "" : "the kernel set cannot be filled";
    }();
    return why;
}

void BM_KernelHashNet(benchmark::State &State)
{
    const char *why = KernelReady();
    if (why[0] != '\0') {
        State.SkipWithError(why);
        return;
    }
    std::string tests;
    for (uint32_t a : W().Probes)
        tests += "test kbench " + Dotted(a) + "\n";
    for (auto _ : State) {
        std::string out;
        IpsetBatch(tests, &out);
        benchmark::DoNotOptimize(out.size());
    }
    State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(W().Probes.size()));
}
BENCHMARK(BM_KernelHashNet)->Unit(benchmark::kMillisecond);

} // namespace

// A run that ends with SkipWithError makes the program end non-zero.
int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv);
}
