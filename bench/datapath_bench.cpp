// Throughput of the datapath's host side on one veth pair, both directions, against two
// baselines measured in the same run and set-up, interleaved: plain kernel forwarding (the
// datapath's rules do not match: the bypass is in place), a minimal NFQUEUE loop built the same
// strong way as the datapath (queue drained with recvmmsg, one batched verdict per pass, GSO
// queues, the datapath's priority) that accepts every packet, and the datapath itself
// (NFQUEUE, packet I/O, datapath worker, TUN) with the peer whitelisted after its start, as the
// datapath process runs it: its threads at the process's raised priority, its queue read on the
// serving CPU as the accept loop's, its processor placed by the scheduler off the CPUs of the
// sender and the receiver, the peer and the local end at the default priority. For each: 64-byte
// UDP datagrams per second
// delivered at the receiver (sent counts nothing) from an unpaced sender on its own CPU, the
// share delivered, TCP throughput coming in (peer to desktop) and going out (desktop to peer),
// and CPU seconds of the serving threads per million packets. The ratios are of medians.
//
//   bench_datapath [--busy] [--rounds N]
//
// --busy adds a competing load: one busy loop per online CPU, each pinned to its CPU at the
// default priority, for the whole run. The report gives the CPU count and the load average. It
// never fails a build. Needs root; everything runs in network namespaces made for the run. A
// set-up that fails says so and ends the program non-zero.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "service/datapath_base.h"
#include "service/netfilter_rules.h"
#include "service/nfqueue.h"
#include "service/packet_datapath.h"
#include "service/proc_env.h"
#include "service/tun_device.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr int kPackets = 300000;
constexpr int kPayload = 64;
constexpr uint16_t kUdpPort = 9000, kTcpInPort = 9001, kTcpOutPort = 9002;
constexpr double kTcpSecs = 2.0;
int s_Rounds = 3;
// The datapath process's priority (it raises every thread of its own).
constexpr int kServePriority = -20;
const char *const kLocalAddr = "10.201.0.1";
const char *const kPeerAddr = "10.201.0.2";

// CPUs: the serving threads, the sender, the receiver (when the machine has them).
int s_CpuServe = -1, s_CpuPeer = -1, s_CpuRecv = -1;

double NowSec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Pin(int Cpu)
{
    if (Cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(Cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

int Quiet(const std::vector<std::string> &Argv)
{
    QN_RUN_CMD_OPTS o = {0, FALSE, TRUE};
    return QN_RunCmdVec(Argv, &o, nullptr);
}

struct sockaddr_in Addr(const char *Ip, uint16_t Port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    inet_pton(AF_INET, Ip, &a.sin_addr);
    return a;
}

// Sends bytes for Secs on a connected socket; the bytes sent.
long long TcpSend(int Fd, double Secs)
{
    static char buf[1 << 16];
    long long total = 0;
    double end = NowSec() + Secs;
    while (NowSec() < end) {
        ssize_t n = send(Fd, buf, sizeof(buf), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        total += n;
    }
    return total;
}

long long TcpDrain(int Fd)
{
    static char buf[1 << 16];
    long long total = 0;
    ssize_t n;
    while ((n = recv(Fd, buf, sizeof(buf), 0)) > 0)
        total += n;
    return total;
}

// The peer: a child in a namespace of its own, told what to do over a pipe.
struct Peer {
    pid_t Pid = -1;
    int Go = -1;
    int Done = -1;

    void Serve(int GoFd, int DoneFd)
    {
        Pin(s_CpuPeer);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = Addr(kLocalAddr, kUdpPort);
        char buf[kPayload] = {};
        char c;
        while (read(GoFd, &c, 1) == 1) {
            long long result = 0;
            if (c == 'u') {
                // Unpaced: as fast as the socket takes them.
                for (int i = 0; i < kPackets; i++)
                    while (sendto(s, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) < 0 &&
                           errno == ENOBUFS)
                        sched_yield();
            } else if (c == 't') {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in a = Addr(kLocalAddr, kTcpInPort);
                if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0)
                    result = TcpSend(fd, kTcpSecs);
                close(fd);
            } else if (c == 'r') {
                int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
                struct sockaddr_in a = Addr(kPeerAddr, kTcpOutPort);
                bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
                listen(l, 1);
                char r = 'l';
                if (write(DoneFd, &r, 1) != 1)
                    break;
                int fd = accept(l, nullptr, nullptr);
                result = fd >= 0 ? TcpDrain(fd) : 0;
                close(fd);
                close(l);
            }
            if (write(DoneFd, &result, sizeof(result)) != sizeof(result))
                break;
        }
        _exit(0);
    }

    bool Start()
    {
        int go[2], ready[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
            return false;
        Pid = fork();
        if (Pid == 0) {
            close(go[1]);
            close(ready[0]);
            if (unshare(CLONE_NEWNET) != 0)
                _exit(1);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(1);
            Quiet({"ip", "link", "set", "lo", "up"});
            Quiet({"ip", "addr", "add", std::string(kPeerAddr) + "/24", "dev", "qbench1"});
            Quiet({"ip", "link", "set", "qbench1", "up"});
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            Serve(go[0], ready[1]);
        }
        close(go[0]);
        close(ready[1]);
        Go = go[1];
        Done = ready[0];
        char c;
        return Pid > 0 && read(Done, &c, 1) == 1;
    }
    bool Configure()
    {
        char c = 'c';
        if (Quiet({"ip", "link", "set", "qbench1", "netns", std::to_string(Pid)}) != 0)
            return false;
        return write(Go, &c, 1) == 1 && read(Done, &c, 1) == 1;
    }
    bool Tell(char C) { return write(Go, &C, 1) == 1; }
    long long Result()
    {
        long long r = 0;
        if (read(Done, &r, sizeof(r)) != sizeof(r))
            return -1;
        return r;
    }
    void Stop()
    {
        close(Go);
        close(Done);
        waitpid(Pid, nullptr, 0);
    }
};

// CPU seconds of this process's threads, except the ones listed.
double ThreadsCpu(const std::vector<pid_t> &Except)
{
    double total = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    long tick = sysconf(_SC_CLK_TCK);
    while (struct dirent *e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        if (tid <= 0 || std::find(Except.begin(), Except.end(), tid) != Except.end())
            continue;
        char path[64], buf[1024];
        snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        const char *p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            total += static_cast<double>(ut + st) / static_cast<double>(tick);
    }
    closedir(d);
    return total;
}

struct Result {
    double Pps = 0, Share = 0, CpuPerMpkt = 0, TcpIn = 0, TcpOut = 0; // TCP in Mbit/s
};

// One UDP burst and the two TCP transfers while Reader serves the queue (none: kernel only).
Result Measure(Peer *P, const std::function<void(std::atomic<bool> *)> &Reader)
{
    Result r;
    std::atomic<bool> stop{false};
    std::thread reader;
    if (Reader)
        reader = std::thread([&] { Reader(&stop); });
    usleep(100000);

    // UDP: the receiver counts on its own CPU.
    pid_t recvTid = 0;
    std::atomic<long> count{0};
    std::atomic<bool> udpReady{false};
    double first = 0, last = 0;
    std::thread recvThread([&] {
        Pin(s_CpuRecv);
        recvTid = static_cast<pid_t>(syscall(SYS_gettid));
        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 32 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        struct sockaddr_in a = Addr(kLocalAddr, kUdpPort);
        bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        udpReady = true;
        char buf[2048];
        long n = 0;
        for (;;) {
            struct pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                break;
            while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                last = NowSec();
                if (n++ == 0)
                    first = last;
            }
        }
        count = n;
        close(rx);
    });
    while (!udpReady)
        usleep(1000);
    double cpu0 = ThreadsCpu({recvTid, static_cast<pid_t>(getpid())});
    P->Tell('u');
    P->Result();
    recvThread.join();
    double cpu1 = ThreadsCpu({recvTid, static_cast<pid_t>(getpid())});
    long n = count.load();
    r.Pps = last > first ? static_cast<double>(n - 1) / (last - first) : 0;
    r.Share = static_cast<double>(n) / kPackets;
    r.CpuPerMpkt = n > 0 ? (cpu1 - cpu0) * 1e6 / static_cast<double>(n) : 0;

    // TCP from the peer to here.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = Addr(kLocalAddr, kTcpInPort);
    bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    listen(l, 1);
    P->Tell('t');
    double t0 = NowSec();
    int fd = accept(l, nullptr, nullptr);
    long long got = fd >= 0 ? TcpDrain(fd) : 0;
    double t1 = NowSec();
    close(fd);
    close(l);
    P->Result();
    r.TcpIn = static_cast<double>(got) * 8 / (t1 - t0) / 1e6;

    // TCP from here to the peer.
    P->Tell('r');
    char c;
    if (read(P->Done, &c, 1) == 1) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in b = Addr(kPeerAddr, kTcpOutPort);
        t0 = NowSec();
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&b), sizeof(b)) == 0)
            TcpSend(fd, kTcpSecs);
        shutdown(fd, SHUT_WR);
        long long recvd = P->Result();
        t1 = NowSec();
        close(fd);
        r.TcpOut = static_cast<double>(recvd) * 8 / (t1 - t0) / 1e6;
    }
    stop = true;
    if (reader.joinable())
        reader.join();
    return r;
}

// The datapath: its NFQUEUE reader in a poll loop; packet I/O and the worker do the rest.
void DatapathReader(std::atomic<bool> *Stop)
{
    Pin(s_CpuServe);
    setpriority(PRIO_PROCESS, 0, kServePriority);
    struct pollfd p = {QNEnv_NfqFd(sg_QNBase.Nfq), POLLIN, 0};
    while (!*Stop)
        if (poll(&p, 1, 100) == 1)
            QNEnv_NfqReadPackets(sg_QNBase.Nfq);
}

struct AcceptState {
    struct nfq_q_handle *Qh[2];
    uint32_t MaxId[2];
    bool Pending[2];
};

int AcceptCallback(struct nfq_q_handle *Qh, struct nfgenmsg *, struct nfq_data *Nfa, void *Data)
{
    AcceptState *st = static_cast<AcceptState *>(Data);
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(Nfa);
    int i = Qh == st->Qh[0] ? 0 : 1;
    if (ph != nullptr) {
        st->MaxId[i] = ntohl(ph->packet_id);
        st->Pending[i] = true;
    }
    return 0;
}

// The accept loop built the strong way: drain with recvmmsg, one batched verdict per queue per
// pass, GSO queues.
void AcceptReader(std::atomic<bool> *Stop)
{
    Pin(s_CpuServe);
    setpriority(PRIO_PROCESS, 0, kServePriority);
    AcceptState st = {};
    struct nfq_handle *h = nfq_open();
    nfq_bind_pf(h, AF_INET);
    for (int i = 0; i < 2; i++) {
        st.Qh[i] = nfq_create_queue(h, static_cast<uint16_t>(i), AcceptCallback, &st);
        nfq_set_mode(st.Qh[i], NFQNL_COPY_PACKET, 0xffff);
        nfq_set_queue_maxlen(st.Qh[i], QNENV_NFQ_QUEUE_MAXLEN);
        nfq_set_queue_flags(st.Qh[i], NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    }
    nfnl_rcvbufsiz(nfq_nfnlh(h), QNENV_NFQ_RCVBUF_SIZE);
    int one = 1;
    setsockopt(nfq_fd(h), 270, 5, &one, sizeof(one));
    const size_t bufSize = QNENV_NFQ_RX_BUF_SIZE;
    std::vector<char> buf(bufSize * QNENV_NFQ_RX_BATCH);
    struct mmsghdr msgs[QNENV_NFQ_RX_BATCH];
    struct iovec iov[QNENV_NFQ_RX_BATCH];
    struct pollfd p = {nfq_fd(h), POLLIN, 0};
    while (!*Stop) {
        if (poll(&p, 1, 100) != 1)
            continue;
        for (uint32_t total = 0; total < QNENV_NFQ_RX_BUDGET;) {
            memset(msgs, 0, sizeof(msgs));
            for (uint32_t i = 0; i < QNENV_NFQ_RX_BATCH; i++) {
                iov[i] = {buf.data() + i * bufSize, bufSize};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(p.fd, msgs, QNENV_NFQ_RX_BATCH, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            for (int i = 0; i < n; i++)
                nfq_handle_packet(h, static_cast<char *>(iov[i].iov_base), static_cast<int>(msgs[i].msg_len));
            for (int q = 0; q < 2; q++) {
                if (st.Pending[q])
                    nfq_set_verdict_batch(st.Qh[q], st.MaxId[q], NF_ACCEPT);
                st.Pending[q] = false;
            }
            total += static_cast<uint32_t>(n);
            if (static_cast<uint32_t>(n) < QNENV_NFQ_RX_BATCH)
                break;
        }
    }
    for (int i = 0; i < 2; i++)
        nfq_destroy_queue(st.Qh[i]);
    nfq_close(h);
}

void AddQueueRules(bool Add)
{
    QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "qbench0", 0, 0, Add ? TRUE : FALSE, FALSE);
}

void Print(FILE *Out, const char *Name, const std::vector<Result> &Rs)
{
    for (const Result &r : Rs)
        fprintf(Out, "%-36s %11.0f %8.2f %10.2f %10.0f %10.0f\n", Name, r.Pps, r.Share, r.CpuPerMpkt, r.TcpIn,
                r.TcpOut);
}

double Median(std::vector<double> V)
{
    if (V.empty())
        return 0;
    std::sort(V.begin(), V.end());
    size_t n = V.size();
    return n % 2 != 0 ? V[n / 2] : (V[n / 2 - 1] + V[n / 2]) / 2;
}

Result MedianOf(const std::vector<Result> &Rs)
{
    auto of = [&](double Result::*F) {
        std::vector<double> v;
        for (const Result &r : Rs)
            v.push_back(r.*F);
        return Median(v);
    };
    Result m;
    m.Pps = of(&Result::Pps);
    m.Share = of(&Result::Share);
    m.CpuPerMpkt = of(&Result::CpuPerMpkt);
    m.TcpIn = of(&Result::TcpIn);
    m.TcpOut = of(&Result::TcpOut);
    return m;
}

std::string LoadAverage()
{
    char buf[128] = {};
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // The three averages only.
    size_t cut = 0;
    for (int i = 0; i < 3 && cut != std::string::npos; i++)
        cut = s.find(' ', cut + (i > 0 ? 1 : 0));
    return cut != std::string::npos ? s.substr(0, cut) : s;
}

// The competing load: a busy loop per CPU, each pinned to it at the default priority.
std::vector<pid_t> StartBusyLoops(long Cpus)
{
    std::vector<pid_t> pids;
    for (long c = 0; c < Cpus; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            Pin(static_cast<int>(c));
            setpriority(PRIO_PROCESS, 0, 0);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

void StopBusyLoops(const std::vector<pid_t> &Pids)
{
    for (pid_t p : Pids)
        kill(p, SIGKILL);
    for (pid_t p : Pids)
        waitpid(p, nullptr, 0);
}

int RunInNamespace(bool Busy)
{
    if (unshare(CLONE_NEWNET) != 0) {
        printf("datapath benchmark: failed (cannot make a network namespace: %s)\n", strerror(errno));
        return 1;
    }
    int outFd = dup(1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    close(devnull);
    FILE *out = fdopen(outFd, "w");
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus >= 3) {
        s_CpuServe = 0;
        s_CpuPeer = 1;
        s_CpuRecv = 2;
    }
    Quiet({"ip", "link", "set", "lo", "up"});
    Peer peer;
    if (!peer.Start() || Quiet({"ip", "link", "add", "qbench0", "type", "veth", "peer", "name", "qbench1"}) != 0 ||
        !peer.Configure()) {
        fprintf(out, "datapath benchmark: failed (could not set up the namespaces)\n");
        fclose(out);
        return 1;
    }
    Quiet({"ip", "addr", "add", std::string(kLocalAddr) + "/24", "dev", "qbench0"});
    Quiet({"ip", "link", "set", "qbench0", "up"});
    Quiet({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"});

    // The datapath as its process starts it: its own threads where the scheduler puts them (the
    // process pins none) except on the CPUs of the sender and the receiver, which the baselines
    // leave to them too; its queue read on the serving CPU as the accept loop's; its rules with
    // the bypass off, the peer whitelisted.
    cpu_set_t serving;
    CPU_ZERO(&serving);
    for (long i = 0; i < cpus; i++)
        if (i != s_CpuPeer && i != s_CpuRecv)
            CPU_SET(i, &serving);
    sched_setaffinity(0, sizeof(serving), &serving);
    QN_TimerModuleInit(nullptr);
    QN_DispatchSetServerPort(0, 0);
    QN_ImcSetServerPort(0, 0);
    QNEnv_IptSetup("tun99", 999, TRUE);
    QNEnv_TunCreate("tun99", &sg_QNBase.Tun);
    QN_TunFdSet(sg_QNBase.Tun);
    if (QN_PacketDatapathInit() < 0) {
        fprintf(out, "datapath benchmark: failed (the datapath did not start)\n");
        fclose(out);
        return 1;
    }
    // After the start: the datapath's IP filter empties the sets when it starts.
    Quiet({"ipset", "add", "qn_whitelist", kPeerAddr});
    Quiet({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long i = 0; i < cpus; i++)
        CPU_SET(i, &all);
    sched_setaffinity(0, sizeof(all), &all);

    // The datapath's threads at the process's priority, as its process sets them; this thread
    // (the local end of every transfer, and the threads it starts) back at the default one.
    QNEnv_SetProcessPriority(kServePriority);
    setpriority(PRIO_PROCESS, 0, 0);

    std::vector<pid_t> busy;
    if (Busy)
        busy = StartBusyLoops(cpus);
    std::string loadStart = LoadAverage();
    std::vector<Result> dp, acc, kern;
    for (int round = 0; round < s_Rounds; round++) {
        QNEnv_NfqCreate(0, 999, &sg_QNBase.Nfq);
        QNENV_INTF_SET set = {};
        set.Count = 1;
        snprintf(set.Intf[0].Name, sizeof(set.Intf[0].Name), "qbench0");
        set.Intf[0].HasIpv4 = 1;
        QNEnv_NfqUpdate(sg_QNBase.Nfq, &set);
        dp.push_back(Measure(&peer, DatapathReader));
        QNEnv_NfqDestroy(sg_QNBase.Nfq);
        sg_QNBase.Nfq = nullptr;

        AddQueueRules(true);
        acc.push_back(Measure(&peer, AcceptReader));
        AddQueueRules(false);

        kern.push_back(Measure(&peer, nullptr));
    }

    std::string loadEnd = LoadAverage();
    StopBusyLoops(busy);

    fprintf(out, "%ld CPUs; competing load: %s; load average at start %s, at end %s\n", cpus,
            Busy ? "one busy loop per CPU" : "none", loadStart.c_str(), loadEnd.c_str());
    fprintf(out, "%-36s %11s %8s %10s %10s %10s\n", "veth pair, one serving CPU", "UDP pkt/s", "share", "CPU s/Mpkt",
            "TCP in", "TCP out");
    fprintf(out, "%-36s %11s %8s %10s %10s %10s\n", "", "(64 B)", "deliv.", "(serving)", "Mbit/s", "Mbit/s");
    Print(out, "kernel forwarding (bypass)", kern);
    Print(out, "NFQUEUE accept loop (batched)", acc);
    Print(out, "datapath (NFQUEUE, packet I/O, TUN)", dp);
    Result d = MedianOf(dp), a = MedianOf(acc), k = MedianOf(kern);
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    fprintf(out, "ratios of medians (%d interleaved runs each), datapath / baseline:\n", s_Rounds);
    fprintf(out, "  %-34s %6.2f  (target 0.9; %.0f / %.0f pkt/s)\n", "UDP 64 B pkt/s / accept loop",
            ratio(d.Pps, a.Pps), d.Pps, a.Pps);
    fprintf(out, "  %-34s %6.2f  (target 0.5; %.0f / %.0f Mbit/s)\n", "TCP in (peer to desktop) / kernel",
            ratio(d.TcpIn, k.TcpIn), d.TcpIn, k.TcpIn);
    fprintf(out, "  %-34s %6.2f  (target 0.5; %.0f / %.0f Mbit/s)\n", "TCP out (desktop to peer) / kernel",
            ratio(d.TcpOut, k.TcpOut), d.TcpOut, k.TcpOut);
    fprintf(out, "  %-34s %6.2f  (%.0f / %.0f pkt/s)\n", "UDP 64 B pkt/s / kernel", ratio(d.Pps, k.Pps), d.Pps, k.Pps);
    fprintf(out, "  %-34s %6.2f  (%.0f / %.0f Mbit/s)\n", "TCP in / accept loop", ratio(d.TcpIn, a.TcpIn), d.TcpIn,
            a.TcpIn);
    fprintf(out, "  %-34s %6.2f  (%.0f / %.0f Mbit/s)\n", "TCP out / accept loop", ratio(d.TcpOut, a.TcpOut), d.TcpOut,
            a.TcpOut);
    fprintf(out, "  %-34s %6.2f  (%.2f / %.2f)\n", "CPU s/Mpkt / accept loop", ratio(d.CpuPerMpkt, a.CpuPerMpkt),
            d.CpuPerMpkt, a.CpuPerMpkt);

    // Where the datapath's own packets went, over every run: the worker queue's drops when the
    // processor falls behind, and the processor's cool-downs.
    QN_PROCESSOR_STATS ps = {};
    QN_ProcessorStats(0, &ps);
    QN_DP_WORKER_STATS ws = {};
    QN_DpWorkerStats(0, &ws);
    fprintf(out,
            "datapath worker 0: %lu packets queued, %u dropped on a full queue; processor: %u runs rescheduled, "
            "%u cool-downs\n",
            (unsigned long)ws.DpWorkerEnqueuePkt, ws.DpWorkerEnQueueFullDiscard, ps.ReschedCnt, ps.CoolDownCnt);
    peer.Stop();
    QN_PacketDatapathRelease();
    QN_TunFdSet(nullptr);
    QNEnv_TunDestroy(sg_QNBase.Tun);
    QNEnv_IptSetup("tun99", 999, FALSE);
    fclose(out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool busy = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--busy") == 0) {
            busy = true;
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            s_Rounds = std::max(1, atoi(argv[++i]));
        } else {
            printf("usage: bench_datapath [--busy] [--rounds N]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        printf("datapath benchmark: skipped (needs root)\n");
        return 0;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int r = RunInNamespace(busy);
        fflush(stdout);
        _exit(r);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) {
        printf("datapath benchmark: failed (the measuring process did not finish)\n");
        return 1;
    }
    return WEXITSTATUS(st);
}
