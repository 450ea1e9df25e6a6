// Packets per second through the datapath's host side: UDP datagrams from a peer namespace are
// steered into NFQUEUE by the datapath's rules, handed over, written back through the TUN device
// by the relay and delivered to a local socket. Beside it, in the same run and the same setup, a
// minimal NFQUEUE loop that accepts every packet. It reports the two rates and their ratio and
// never fails a build. Needs root; everything runs in network namespaces made for the run.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/datapath_base.h"
#include "service/netfilter_rules.h"
#include "service/nfqueue.h"
#include "service/packet_datapath.h"
#include "tessel/linux-uspace/run_cmd.h"
#include "service/tun_device.h"

namespace {

constexpr int kPackets = 200000;
constexpr int kPayload = 64;
constexpr uint16_t kPort = 9000;
const char *const kLocalAddr = "10.201.0.1";
const char *const kPeerAddr = "10.201.0.2";

double NowSec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Quiet(const std::vector<std::string> &Argv)
{
    QN_RUN_CMD_OPTS o = {0, FALSE, TRUE};
    return QN_RunCmdVec(Argv, &o, nullptr);
}

// The peer: a child in a namespace of its own that sends the datagrams when told.
struct Peer {
    pid_t Pid = -1;
    int Go = -1; // write a byte: send a burst
    int Done = -1;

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
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            // Configured once the parent has moved the link in.
            if (read(go[0], &c, 1) != 1)
                _exit(1);
            Quiet({"ip", "link", "set", "lo", "up"});
            Quiet({"ip", "addr", "add", std::string(kPeerAddr) + "/24", "dev", "qbench1"});
            Quiet({"ip", "link", "set", "qbench1", "up"});
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            inet_pton(AF_INET, kLocalAddr, &to.sin_addr);
            char buf[kPayload] = {};
            while (read(go[0], &c, 1) == 1) {
                for (int i = 0; i < kPackets; i++) {
                    while (sendto(s, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) < 0 &&
                           errno == ENOBUFS)
                        sched_yield();
                    // Paced a little so that the queue is not simply overrun.
                    if ((i & 63) == 63)
                        usleep(50);
                }
                if (write(ready[1], &c, 1) != 1)
                    break;
            }
            _exit(0);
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
    void Stop()
    {
        close(Go);
        close(Done);
        waitpid(Pid, nullptr, 0);
    }
};

// Counts datagrams at the local socket while a burst runs; the rate over the burst.
double Measure(Peer *P, const std::function<void(std::atomic<bool> *)> &Reader, long *Delivered)
{
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, kLocalAddr, &a.sin_addr);
    bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    std::atomic<bool> stop{false};
    std::thread reader([&] { Reader(&stop); });

    char c = 'g';
    if (write(P->Go, &c, 1) != 1)
        return 0;
    long count = 0;
    double first = 0, last = 0;
    char buf[2048];
    for (;;) {
        struct pollfd p = {rx, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            break; // quiet for a second: the burst is over
        while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            last = NowSec();
            if (count++ == 0)
                first = last;
        }
    }
    if (read(P->Done, &c, 1) != 1) {
    }
    stop = true;
    reader.join();
    close(rx);
    *Delivered = count;
    return last > first ? static_cast<double>(count - 1) / (last - first) : 0;
}

// The datapath: QNEnv_NfqReadPackets in a poll loop, hand-over to the relay, out through the TUN.
void DatapathReader(std::atomic<bool> *Stop)
{
    struct pollfd p = {QNEnv_NfqFd(sg_QNBase.Nfq), POLLIN, 0};
    while (!*Stop)
        if (poll(&p, 1, 100) == 1)
            QNEnv_NfqReadPackets(sg_QNBase.Nfq);
}

int AcceptCallback(struct nfq_q_handle *Qh, struct nfgenmsg *, struct nfq_data *Nfa, void *)
{
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(Nfa);
    return nfq_set_verdict(Qh, ph != nullptr ? ntohl(ph->packet_id) : 0, NF_ACCEPT, 0, nullptr);
}

// The minimal loop: one queue, every packet accepted as it is.
void AcceptReader(std::atomic<bool> *Stop)
{
    struct nfq_handle *h = nfq_open();
    nfq_bind_pf(h, AF_INET);
    struct nfq_q_handle *q = nfq_create_queue(h, 0, AcceptCallback, nullptr);
    nfq_set_mode(q, NFQNL_COPY_PACKET, 0xffff);
    nfq_set_queue_maxlen(q, 1024);
    nfnl_rcvbufsiz(nfq_nfnlh(h), 0x400000);
    std::vector<char> buf(0x10000 + 4096);
    struct pollfd p = {nfq_fd(h), POLLIN, 0};
    while (!*Stop) {
        if (poll(&p, 1, 100) != 1)
            continue;
        ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0)
            nfq_handle_packet(h, buf.data(), static_cast<int>(n));
    }
    nfq_destroy_queue(q);
    nfq_close(h);
}

int RunInNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        printf("datapath benchmark: skipped (needs root and network namespaces)\n");
        return 0;
    }
    // The commands' log lines go nowhere; the results to the real standard output.
    int outFd = dup(1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    close(devnull);
    FILE *out = fdopen(outFd, "w");
    Quiet({"ip", "link", "set", "lo", "up"});
    Peer peer;
    if (!peer.Start() || Quiet({"ip", "link", "add", "qbench0", "type", "veth", "peer", "name", "qbench1"}) != 0 ||
        !peer.Configure()) {
        fprintf(out, "datapath benchmark: skipped (could not set up the namespaces)\n");
        fclose(out);
        return 0;
    }
    Quiet({"ip", "addr", "add", std::string(kLocalAddr) + "/24", "dev", "qbench0"});
    Quiet({"ip", "link", "set", "qbench0", "up"});
    Quiet({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"});

    // The datapath's own rules, queue, TUN device and relay; the bypass stays off.
    QNEnv_IptSetup("tun99", 999, TRUE);
    Quiet({"ipset", "add", "qn_whitelist", kPeerAddr});
    QNEnv_TunCreate("tun99", &sg_QNBase.Tun);
    QN_TunFdSet(sg_QNBase.Tun);
    QNEnv_NfqCreate(0, 999, &sg_QNBase.Nfq);
    QN_PacketDatapathInit();
    QNENV_INTF_SET set = {};
    set.Count = 1;
    snprintf(set.Intf[0].Name, sizeof(set.Intf[0].Name), "qbench0");
    set.Intf[0].HasIpv4 = 1;
    QNEnv_NfqUpdate(sg_QNBase.Nfq, &set);

    long relayed = 0, accepted = 0;
    double relayPps = Measure(&peer, DatapathReader, &relayed);
    // The same queue number and rules, served by the minimal loop instead.
    QNEnv_NfqDestroy(sg_QNBase.Nfq);
    sg_QNBase.Nfq = nullptr;
    QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "qbench0", 0, 0, TRUE);
    double acceptPps = Measure(&peer, AcceptReader, &accepted);

    fprintf(out, "%-44s %12s %12s\n", "datapath host side (UDP, 64-byte payload)", "packets/s", "delivered");
    fprintf(out, "%-44s %12.0f %12ld\n", "NFQUEUE -> relay -> TUN -> socket", relayPps, relayed);
    fprintf(out, "%-44s %12.0f %12ld\n", "NFQUEUE accept loop -> socket", acceptPps, accepted);
    fprintf(out, "%-44s %12.2f\n", "ratio relay / accept", acceptPps > 0 ? relayPps / acceptPps : 0.0);

    peer.Stop();
    QN_PacketDatapathRelease();
    QN_TunFdSet(nullptr);
    QNEnv_TunDestroy(sg_QNBase.Tun);
    QNEnv_IptSetup("tun99", 999, FALSE);
    fclose(out);
    return 0;
}

} // namespace

int main()
{
    if (geteuid() != 0) {
        printf("datapath benchmark: skipped (needs root)\n");
        return 0;
    }
    // A child of its own, so the namespaces vanish with it whatever happens.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int r = RunInNamespace();
        fflush(stdout);
        _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return 0;
}
