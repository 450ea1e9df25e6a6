// Throughput of a site-to-site connection against the plain veth pair it runs over, in one run,
// arms interleaved and each run --rounds times (3): plain veth between two namespaces (kernel
// forwarding, no quiltnet), wireguard-go (Debian's, default settings) on the sites' own veth pair,
// and the tunnel between the real daemons of two sites (bench/tunnel_sites.py: connection 5 over
// link 7, a Policy rule sending each site's LAN address to it) with suites 0 (no encryption) and
// 3 (AES-256-CBC, HMAC-SHA256) over version 2 of the tunnel protocol, and suite 0 over version 1.
// The veths keep their default offloads: each site's merged tunnel packets reach the other as
// whole frames. For each: iperf3 TCP Mbit/s each way (A to B, and B to A with -R), 64-byte UDP
// datagrams per second delivered at B (--udp 0 leaves it out), the CPU seconds the datapath
// processes of both sites spent in the UDP run (per side) and the datagrams per CPU second of
// them. Printed: medians with their ranges, the ratios to plain veth and to wireguard-go the same
// way, and of the two directions (goals for each tunnel arm: each direction 0.7 or more of the
// other and 0.9 or more of wireguard-go's), the cores and the load average at each arm's start.
// With --baseline, another build's tunnel arms run each right before this build's.
//
// With --shim, a second table at 30 ms RTT (15 ms each way in wan_shim, between the sites in a
// middle namespace) at 0 % and at 1 % random loss, one run per arm: the plain path, the tunnel
// with suites 0 and 3, and wireguard-go (Debian's, default settings) between the same two
// namespaces. Per arm: TCP Mbit/s each way, the CPU seconds of the tunnel's processes per side in
// the A to B run, and memory per engine tunnel (the growth of each datapath's resident size
// between adding the connection and its UP, over its two tunnels; for wireguard-go the resident
// size of its process, which holds its one tunnel); the ratios to wireguard-go (goals: 0.8 or
// more at 0 %, 3 or more at 1 %). An arm that cannot run here says why in its row. The
// accelerated arms (suites 0 and 3) have their TCP split by both sites' engines and carried on the
// connection's TCP engine tunnel; their ratio to the same suite unaccelerated is printed too. With
// --baseline, another build's accelerated arms run right before this build's here too, and the
// ratio of this build to it is printed. --shim-only 1 leaves out the first table.
//
//   bench_tunnel --quiltnet PATH --driver PATH [--fixture bench/tunnel_sites.py] [--secs N]
//                [--shim build/tests/stubs/wan_shim] [--baseline OTHER/quiltnet] [--shim-only 1]
//                [--rounds N] [--udp 0]
//
// Needs root and iperf3 (and wireguard-go, wg for its arm: scripts/install-bench-deps.sh);
// everything runs in network namespaces made for the run. An arm whose set-up fails says why in
// its row; a plain veth pair that cannot be made ends the program non-zero. It never fails a
// build.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

int s_Secs = 5;
const char *const kPlainA = "10.209.0.1";
const char *const kPlainB = "10.209.0.2";

struct Child {
    pid_t Pid = -1;
    int Out = -1; // its standard output
    int In = -1;  // its standard input
};

// Starts Argv with pipes on its standard input and output; stderr goes to /dev/null unless
// Errors is set.
Child Spawn(const std::vector<std::string> &Argv, bool Errors = false)
{
    int out[2], in[2];
    Child c;
    if (pipe(out) != 0 || pipe(in) != 0)
        return c;
    c.Pid = fork();
    if (c.Pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (!Errors) {
            int nul = open("/dev/null", O_WRONLY);
            if (nul >= 0)
                dup2(nul, 2);
        }
        close(in[1]);
        close(out[0]);
        std::vector<char *> v;
        for (const std::string &a : Argv)
            v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.Out = out[0];
    c.In = in[1];
    return c;
}

// Runs Argv to its end: its exit status and standard output.
int Run(const std::vector<std::string> &Argv, std::string *Out = nullptr)
{
    Child c = Spawn(Argv);
    if (c.Pid < 0)
        return -1;
    close(c.In);
    char buf[4096];
    ssize_t n;
    while ((n = read(c.Out, buf, sizeof(buf))) > 0)
        if (Out != nullptr)
            Out->append(buf, static_cast<size_t>(n));
    close(c.Out);
    int st = 0;
    waitpid(c.Pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadLine(int Fd)
{
    std::string line;
    char ch;
    while (read(Fd, &ch, 1) == 1 && ch != '\n')
        line.push_back(ch);
    return line;
}

void End(Child &C)
{
    if (C.In >= 0)
        close(C.In);
    if (C.Out >= 0)
        close(C.Out);
    if (C.Pid > 0) {
        int st;
        waitpid(C.Pid, &st, 0);
    }
    C = Child();
}

std::vector<std::string> InNs(const std::string &Ns, std::vector<std::string> Argv)
{
    Argv.insert(Argv.begin(), {"ip", "netns", "exec", Ns});
    return Argv;
}

// The number after "Key" that follows the last "Object" of Json (iperf3 puts its totals last),
// or -1.
double JsonNumber(const std::string &Json, const std::string &Object, const std::string &Key)
{
    size_t at = Json.rfind("\"" + Object + "\"");
    if (at == std::string::npos)
        return -1;
    at = Json.find("\"" + Key + "\"", at);
    if (at == std::string::npos)
        return -1;
    at = Json.find(':', at);
    return at == std::string::npos ? -1 : strtod(Json.c_str() + at + 1, nullptr);
}

// CPU seconds (user and system) of the processes so far, threads included.
double ProcsCpu(const std::vector<int> &Pids)
{
    double total = 0;
    const long tick = sysconf(_SC_CLK_TCK);
    for (int pid : Pids) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            total += static_cast<double>(ut + st) / static_cast<double>(tick);
    }
    return total;
}

struct Where {
    std::string NsA, NsB, AddrA, AddrB;
    std::vector<int> PidsA, PidsB; // the datapath processes of each site (none for plain veth)
};

struct Figures {
    double TcpOut = -1, TcpIn = -1; // Mbit/s, A to B and B to A
    double UdpPps = -1;             // 64-byte datagrams per second delivered at B
    double CpuA = 0, CpuB = 0;      // CPU seconds of the datapaths in the UDP run
};

// iperf3 between the two ends: TCP each way and 64-byte UDP from A to B. Without Udp, the CPU
// seconds are those of the TCP run from A to B.
bool Measure(const Where &W, Figures *F, bool Udp = true)
{
    Child srv = Spawn(InNs(W.NsB, {"iperf3", "-s", "-B", W.AddrB, "-p", "5301"}));
    usleep(500000);
    const std::string secs = std::to_string(s_Secs);
    std::string out;
    bool ok = true;
    for (int reverse = 0; reverse < 2; reverse++) {
        out.clear();
        std::vector<std::string> a = {"iperf3", "-c", W.AddrB, "-B", W.AddrA, "-p", "5301", "-t", secs, "-J"};
        if (reverse)
            a.push_back("-R");
        const double a0 = ProcsCpu(W.PidsA), b0 = ProcsCpu(W.PidsB);
        const int rc = Run(InNs(W.NsA, a), &out);
        if (!Udp && !reverse) {
            F->CpuA = ProcsCpu(W.PidsA) - a0;
            F->CpuB = ProcsCpu(W.PidsB) - b0;
        }
        if (rc != 0) {
            ok = false;
            continue;
        }
        const double bps = JsonNumber(out, "sum_received", "bits_per_second");
        (reverse ? F->TcpIn : F->TcpOut) = bps / 1e6;
    }
    if (!Udp) {
        kill(srv.Pid, SIGTERM);
        End(srv);
        return ok;
    }
    out.clear();
    const double a0 = ProcsCpu(W.PidsA), b0 = ProcsCpu(W.PidsB);
    if (Run(InNs(W.NsA,
                 {"iperf3", "-c", W.AddrB, "-B", W.AddrA, "-p", "5301", "-u", "-l", "64", "-b", "0", "-t", secs, "-J"}),
            &out) == 0) {
        const double pkts = JsonNumber(out, "sum", "packets");
        const double lost = JsonNumber(out, "sum", "lost_packets");
        if (pkts >= 0 && lost >= 0)
            F->UdpPps = (pkts - lost) / s_Secs;
    } else {
        ok = false;
    }
    F->CpuA = ProcsCpu(W.PidsA) - a0;
    F->CpuB = ProcsCpu(W.PidsB) - b0;
    kill(srv.Pid, SIGTERM);
    End(srv);
    return ok;
}

bool PlainUp(const std::string &NsA, const std::string &NsB)
{
    bool ok = Run({"ip", "netns", "add", NsA}) == 0 && Run({"ip", "netns", "add", NsB}) == 0 &&
              Run({"ip", "-n", NsA, "link", "add", "tbA", "type", "veth", "peer", "name", "tbB", "netns", NsB}) == 0;
    ok = ok && Run({"ip", "-n", NsA, "addr", "add", std::string(kPlainA) + "/24", "dev", "tbA"}) == 0 &&
         Run({"ip", "-n", NsB, "addr", "add", std::string(kPlainB) + "/24", "dev", "tbB"}) == 0 &&
         Run({"ip", "-n", NsA, "link", "set", "tbA", "up"}) == 0 &&
         Run({"ip", "-n", NsB, "link", "set", "tbB", "up"}) == 0 &&
         Run({"ip", "-n", NsA, "link", "set", "lo", "up"}) == 0 &&
         Run({"ip", "-n", NsB, "link", "set", "lo", "up"}) == 0;
    return ok;
}

void PlainDown(const std::string &NsA, const std::string &NsB)
{
    Run({"ip", "netns", "del", NsA});
    Run({"ip", "netns", "del", NsB});
}

std::vector<int> ParsePids(const std::string &Csv)
{
    std::vector<int> out;
    for (const char *p = Csv.c_str(); *p != 0;) {
        out.push_back(atoi(p));
        const char *c = strchr(p, ',');
        if (c == nullptr)
            break;
        p = c + 1;
    }
    return out;
}

// Starts the fixture with Argv and reads its ready line into W (and the memory figures of a
// "mem=A,B" ending); false with Why when it failed. Fx holds the fixture until End.
bool HoldFixture(const std::vector<std::string> &Argv, Child *Fx, Where *W, double *MemA, double *MemB,
                 std::string *Why)
{
    *Fx = Spawn(Argv, true);
    // The fixture names its steps first; its last line says ready or failed.
    std::string line;
    do {
        line = ReadLine(Fx->Out);
    } while (!line.empty() && line.rfind("ready ", 0) != 0 && line.rfind("failed", 0) != 0);
    if (line.rfind("ready ", 0) != 0) {
        *Why = line.empty() ? "the fixture ended" : line;
        End(*Fx);
        return false;
    }
    char a[64], b[64], la[32], lb[32], pids[256];
    if (sscanf(line.c_str(), "ready %63s %63s %31s %31s %255s", a, b, la, lb, pids) != 5) {
        *Why = "unexpected fixture line: " + line;
        End(*Fx);
        return false;
    }
    *W = Where{a, b, la, lb, {}, {}};
    std::vector<int> all = strcmp(pids, "-") == 0 ? std::vector<int>() : ParsePids(pids);
    // The first process listed is site A's, the second site B's.
    if (!all.empty())
        W->PidsA.push_back(all[0]);
    if (all.size() > 1)
        W->PidsB.push_back(all[1]);
    const size_t mem = line.find(" mem=");
    if (mem != std::string::npos && MemA != nullptr && MemB != nullptr)
        sscanf(line.c_str() + mem, " mem=%lf,%lf", MemA, MemB);
    return true;
}

// The 30 ms table: each arm at 0 % and 1 % loss through wan_shim, one run each. The accelerated
// arms set the rule's accelerate action (tunnel_sites.py --accelerate): the sites' engines split
// the TCP and carry it on the connection's TCP engine tunnel. With a baseline build, its
// accelerated arms run right before this build's, under the same load.
int ShimTable(const std::string &Fixture, const std::string &Quiltnet, const std::string &Driver,
              const std::string &Shim, const std::string &Baseline)
{
    struct ShimArm {
        const char *Name;
        const char *Kind; // the fixture's --arm
        int Suite;
        bool Accelerate;
        bool Base;         // runs the baseline build
        int Unaccelerated; // the row of the same suite without acceleration, or -1
    };
    std::vector<ShimArm> arms = {{"plain path", "plain", 0, false, false, -1},
                                 {"tunnel suite 0", "quiltnet", 0, false, false, -1},
                                 {"tunnel suite 3", "quiltnet", 3, false, false, -1}};
    for (int suite : {0, 3}) {
        const int unacc = suite == 0 ? 1 : 2;
        if (!Baseline.empty())
            arms.push_back({suite == 0 ? "s0 accel (base)" : "s3 accel (base)", "quiltnet", suite, true, true, unacc});
        arms.push_back({suite == 0 ? "s0 accelerated" : "s3 accelerated", "quiltnet", suite, true, false, unacc});
    }
    arms.push_back({"wireguard-go", "wireguard-go", 0, false, false, -1});
    const size_t n = arms.size(), wgRow = n - 1;
    const int losses[] = {0, 10}; // permille
    struct Row {
        Figures F;
        double MemA = -1, MemB = -1;
        std::string Why;
    };
    std::vector<Row> rows[2] = {std::vector<Row>(n), std::vector<Row>(n)};
    printf("\n30 ms RTT through wan_shim (15 ms each way), one run per arm:\n");
    for (int l = 0; l < 2; l++) {
        for (size_t i = 0; i < n; i++) {
            Row &r = rows[l][i];
            const ShimArm &a = arms[i];
            std::vector<std::string> argv = {"/usr/bin/python3",
                                             Fixture,
                                             "--quiltnet",
                                             a.Base ? Baseline : Quiltnet,
                                             "--driver",
                                             Driver,
                                             "--shim",
                                             Shim,
                                             "--delay-ms",
                                             "15",
                                             "--loss",
                                             std::to_string(losses[l]),
                                             "--arm",
                                             a.Kind,
                                             "--suite",
                                             std::to_string(a.Suite)};
            if (a.Accelerate)
                argv.push_back("--accelerate");
            Child fx;
            Where w;
            double load[3] = {-1, -1, -1};
            getloadavg(load, 3);
            if (!HoldFixture(argv, &fx, &w, &r.MemA, &r.MemB, &r.Why)) {
                printf("  %.1f %% loss %-16s cannot run here: %s\n", losses[l] / 10.0, a.Name, r.Why.c_str());
                continue;
            }
            if (!Measure(w, &r.F, false) && r.F.TcpOut < 0)
                r.Why = "iperf3 failed";
            End(fx);
            printf("  %.1f %% loss %-16s TCP A->B %8.1f Mbit/s  B->A %8.1f Mbit/s  CPU A %.2f s  B %.2f s  load %.2f\n",
                   losses[l] / 10.0, a.Name, r.F.TcpOut, r.F.TcpIn, r.F.CpuA, r.F.CpuB, load[0]);
            fflush(stdout);
        }
    }
    printf("\n30 ms RTT table (ratios of TCP A->B: to wireguard-go, to the same suite unaccelerated, and "
           "of this build to the baseline):\n");
    printf("  %-6s %-16s %12s %12s %8s %8s %8s %9s %9s %16s\n", "loss", "arm", "A->B Mbit/s", "B->A Mbit/s", "x wg",
           "x unacc", "x base", "CPU A s", "CPU B s", "mem/tunnel KiB");
    for (int l = 0; l < 2; l++) {
        const double wg = rows[l][wgRow].F.TcpOut;
        for (size_t i = 0; i < n; i++) {
            const Row &r = rows[l][i];
            const ShimArm &a = arms[i];
            if (!r.Why.empty()) {
                printf("  %-6s %-16s %s\n", l ? "1 %" : "0 %", a.Name, r.Why.c_str());
                continue;
            }
            char mem[48] = "-", out[24] = "failed", in[24] = "failed", unacc[16] = "-", base[16] = "-";
            if (r.MemA >= 0 && r.MemB >= 0)
                snprintf(mem, sizeof(mem), "%.0f / %.0f", r.MemA, r.MemB);
            // A run iperf3 could not finish has no figure (-1).
            if (r.F.TcpOut >= 0)
                snprintf(out, sizeof(out), "%.1f", r.F.TcpOut);
            if (r.F.TcpIn >= 0)
                snprintf(in, sizeof(in), "%.1f", r.F.TcpIn);
            if (a.Unaccelerated >= 0 && rows[l][a.Unaccelerated].F.TcpOut > 0 && r.F.TcpOut >= 0)
                snprintf(unacc, sizeof(unacc), "%.2f", r.F.TcpOut / rows[l][a.Unaccelerated].F.TcpOut);
            // This build's accelerated row against the baseline's row just before it.
            if (a.Accelerate && !a.Base && i > 0 && arms[i - 1].Base && rows[l][i - 1].F.TcpOut > 0 && r.F.TcpOut >= 0)
                snprintf(base, sizeof(base), "%.2f", r.F.TcpOut / rows[l][i - 1].F.TcpOut);
            printf("  %-6s %-16s %12s %12s %8.2f %8s %8s %9.2f %9.2f %16s\n", l ? "1 %" : "0 %", a.Name, out, in,
                   wg > 0 && r.F.TcpOut >= 0 ? r.F.TcpOut / wg : 0, unacc, base, r.F.CpuA, r.F.CpuB, mem);
        }
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0)
        load[0] = -1;
    printf("load average %.2f at the end of the 30 ms table\n", load[0]);
    const double goal[2] = {0.8, 3};
    for (int l = 0; l < 2; l++) {
        const double wg = rows[l][wgRow].F.TcpOut;
        for (size_t i = 1; i < n - 1; i++) {
            if (arms[i].Base)
                continue;
            printf("goal %s >= %.1f x wireguard-go at %s loss: %s\n", arms[i].Name, goal[l], l ? "1 %" : "0 %",
                   wg > 0 && rows[l][i].F.TcpOut >= goal[l] * wg ? "met" : "not met");
        }
    }
    return 0;
}

struct Arm {
    const char *Name;
    int Suite;   // -1: plain veth; -2: wireguard-go on the sites' veth pair
    int Version; // of the tunnel protocol
    bool Base;   // runs the baseline build
    std::vector<Figures> Runs;
};

double Median(std::vector<double> V)
{
    V.erase(std::remove_if(V.begin(), V.end(), [](double x) { return x < 0; }), V.end());
    if (V.empty())
        return -1;
    std::sort(V.begin(), V.end());
    const size_t n = V.size();
    return n % 2 ? V[n / 2] : (V[n / 2 - 1] + V[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string quiltnet, driver, shim, baseline, fixture = std::string(QN_BENCH_SOURCE_DIR) + "/tunnel_sites.py";
    bool shimOnly = false, udp = true;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--quiltnet") == 0)
            quiltnet = argv[i + 1];
        else if (strcmp(argv[i], "--driver") == 0)
            driver = argv[i + 1];
        else if (strcmp(argv[i], "--fixture") == 0)
            fixture = argv[i + 1];
        else if (strcmp(argv[i], "--secs") == 0)
            s_Secs = std::max(1, atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--shim") == 0)
            shim = argv[i + 1];
        else if (strcmp(argv[i], "--baseline") == 0)
            baseline = argv[i + 1];
        else if (strcmp(argv[i], "--shim-only") == 0)
            shimOnly = atoi(argv[i + 1]) != 0;
        else if (strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--udp") == 0)
            udp = atoi(argv[i + 1]) != 0;
    }
    if (quiltnet.empty() || driver.empty()) {
        fprintf(stderr, "usage: bench_tunnel --quiltnet PATH --driver PATH [--fixture PATH] [--secs N] [--shim PATH]\n"
                        "                    [--baseline OTHER/quiltnet] [--shim-only 1] [--rounds N] [--udp 0]\n");
        return 2;
    }
    if (geteuid() != 0) {
        printf("bench_tunnel: needs root (network namespaces); nothing measured\n");
        return 0;
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0)
        load[0] = -1;
    printf("tunnel benchmark: %ld cores, load average %.2f at the start, %d s per iperf3 run, "
           "engine: the datapath's own (engine tunnels of the connection; split TCP only in the accelerated arms)\n",
           sysconf(_SC_NPROCESSORS_ONLN), load[0], s_Secs);

    if (shimOnly && !shim.empty())
        return ShimTable(fixture, quiltnet, driver, shim, baseline);
    // The tunnel arms: suites 0 and 3 over version 2, suite 0 over version 1; with a baseline,
    // the same arms of that build, each right before this build's.
    std::vector<Arm> arms = {{"plain veth", -1, 2, false, {}}, {"wireguard-go", -2, 2, false, {}}};
    const struct {
        const char *Name, *BaseName;
        int Suite, Version;
    } tunnels[] = {{"tunnel suite 0", "s0 (base)", 0, 2},
                   {"tunnel suite 3", "s3 (base)", 3, 2},
                   {"tunnel v1 s0", "v1 s0 (base)", 0, 1}};
    for (const auto &t : tunnels) {
        if (!baseline.empty())
            arms.push_back({t.BaseName, t.Suite, t.Version, true, {}});
        arms.push_back({t.Name, t.Suite, t.Version, false, {}});
    }
    const std::string nsA = "qn_tb_A_" + std::to_string(getpid()), nsB = "qn_tb_B_" + std::to_string(getpid());
    for (int round = 0; round < rounds; round++) {
        for (Arm &arm : arms) {
            Figures f;
            double load[3] = {-1, -1, -1};
            getloadavg(load, 3);
            if (arm.Suite == -1) {
                if (!PlainUp(nsA, nsB)) {
                    PlainDown(nsA, nsB);
                    fprintf(stderr, "bench_tunnel: the plain veth pair could not be made\n");
                    return 1;
                }
                Where w{nsA, nsB, kPlainA, kPlainB, {}, {}};
                Measure(w, &f, udp);
                PlainDown(nsA, nsB);
            } else {
                Child fx;
                Where w;
                std::string why;
                std::vector<std::string> argv = {
                    "/usr/bin/python3", fixture, "--quiltnet", arm.Base ? baseline : quiltnet, "--driver", driver};
                if (arm.Suite == -2) {
                    argv.insert(argv.end(), {"--arm", "wireguard-go"});
                } else {
                    argv.insert(argv.end(),
                                {"--suite", std::to_string(arm.Suite), "--version", std::to_string(arm.Version)});
                }
                if (!HoldFixture(argv, &fx, &w, nullptr, nullptr, &why)) {
                    printf("  round %d %-15s cannot run here: %s\n", round + 1, arm.Name, why.c_str());
                    arm.Runs.push_back(f);
                    continue;
                }
                Measure(w, &f, udp);
                End(fx);
            }
            printf("  round %d %-15s TCP A->B %8.1f Mbit/s  B->A %8.1f Mbit/s  UDP64 %9.0f pkt/s  CPU A %.2f s  "
                   "B %.2f s  load %.2f\n",
                   round + 1, arm.Name, f.TcpOut, f.TcpIn, f.UdpPps, f.CpuA, f.CpuB, load[0]);
            fflush(stdout);
            arm.Runs.push_back(f);
        }
    }

    auto med = [](const Arm &A, double Figures::*M) {
        std::vector<double> v;
        for (const Figures &f : A.Runs)
            v.push_back(f.*M);
        return Median(v);
    };
    auto range = [](const Arm &A, double Figures::*M) {
        double lo = -1, hi = -1;
        for (const Figures &f : A.Runs) {
            const double x = f.*M;
            if (x < 0)
                continue;
            lo = lo < 0 ? x : std::min(lo, x);
            hi = std::max(hi, x);
        }
        char buf[48];
        snprintf(buf, sizeof(buf), "%.1f-%.1f", lo, hi);
        return std::string(buf);
    };
    const double baseOut = med(arms[0], &Figures::TcpOut), baseIn = med(arms[0], &Figures::TcpIn);
    const double baseUdp = med(arms[0], &Figures::UdpPps);
    const double wgOut = med(arms[1], &Figures::TcpOut), wgIn = med(arms[1], &Figures::TcpIn);
    printf("\nmedians of %d rounds (range; ratio to plain veth; to wireguard-go the same way; of the two "
           "directions):\n",
           rounds);
    for (const Arm &arm : arms) {
        const double out = med(arm, &Figures::TcpOut), in = med(arm, &Figures::TcpIn);
        const double udpPps = med(arm, &Figures::UdpPps);
        const double cpuA = med(arm, &Figures::CpuA), cpuB = med(arm, &Figures::CpuB);
        const double cpu = cpuA + cpuB;
        printf("  %-15s TCP A->B %8.1f Mbit/s (%s; %.2f; x wg %.2f)  B->A %8.1f Mbit/s (%s; %.2f; x wg %.2f)  "
               "A->B/B->A %.2f",
               arm.Name, out, range(arm, &Figures::TcpOut).c_str(), baseOut > 0 ? out / baseOut : 0,
               wgOut > 0 ? out / wgOut : 0, in, range(arm, &Figures::TcpIn).c_str(), baseIn > 0 ? in / baseIn : 0,
               wgIn > 0 ? in / wgIn : 0, in > 0 ? out / in : 0);
        if (udp)
            printf("  UDP64 %9.0f pkt/s (%.2f)", udpPps, baseUdp > 0 ? udpPps / baseUdp : 0);
        if (arm.Suite >= 0 && udp)
            printf("  datapath CPU A %.2f s B %.2f s, %.0f pkt per CPU second", cpuA, cpuB,
                   cpu > 0 ? udpPps * s_Secs / cpu : 0);
        printf("\n");
    }
    // Each direction of each tunnel arm: at least 0.7 x the other direction and 0.9 x
    // wireguard-go's same direction.
    for (const Arm &arm : arms) {
        if (arm.Suite < 0)
            continue;
        const double out = med(arm, &Figures::TcpOut), in = med(arm, &Figures::TcpIn);
        const bool both = out > 0 && in > 0 && out >= 0.7 * in && in >= 0.7 * out;
        const bool wg = wgOut > 0 && wgIn > 0 && out >= 0.9 * wgOut && in >= 0.9 * wgIn;
        printf("goal %s: each direction >= 0.7 x the other: %s; >= 0.9 x wireguard-go's: %s\n", arm.Name,
               both ? "met" : "not met", wg ? "met" : "not met");
    }
    double endLoad[3] = {-1, -1, -1};
    getloadavg(endLoad, 3);
    printf("load average %.2f at the end of the first table\n", endLoad[0]);
    if (!shim.empty())
        return ShimTable(fixture, quiltnet, driver, shim, baseline);
    return 0;
}
