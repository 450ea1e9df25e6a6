// The probe client's cost per answered echo: 100 one-time ping tasks of 10 echoes each, run by the
// client (its loop, timers and matching) towards the kernel of a private network namespace, against
// a plain loop that sends and matches the same 1000 echoes on one raw socket. Figures are the
// process's CPU time and voluntary context switches (wake-ups) per answered echo; the summary gives
// the ratio of the client's CPU per reply to the loop's.
// And its cost per emulated packet: 50 one-time UDP emulations at 50 packets/s for 4 s (job set-up,
// paced data packets and heartbeats) against a sink that a child process runs, compared with a
// plain loop that sends the same packets on 50 sockets at the same pace.
// Needs root: the program runs itself again inside a new network namespace (unshare), where
// loopback is the peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_msg_worker.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

// Marks the second run. main sets it through env when it starts the program again, and finding it
// set is what stops the program from unsharing over and over.
constexpr const char *kInNs = "QN_BENCH_PROBE_IN_NETNS";
constexpr uint32_t kTasks = 100, kEchoes = 10, kLoopback = 0x7F000001;

// A reading of running totals since the process began; only the difference between two readings
// means anything.
struct Usage {
    double CpuUs;
    long Wakeups;
};

// RUSAGE_SELF sums all threads of this process, so work done on the probe client's own threads is
// included, while the forked sink is not. User and system time are added: 1.25 s and 0.05 s give
// 1300000 us.
Usage Now()
{
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    double us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    return {us, ru.ru_nvcsw};
}

void Report(benchmark::State &State, const Usage &A, const Usage &B, uint64_t Replies)
{
    // With no reply at all the divisor becomes 1, so the counters then hold the plain totals and
    // the replies counter shows 0.
    double n = Replies > 0 ? static_cast<double>(Replies) : 1;
    State.counters["cpu_us_per_reply"] = (B.CpuUs - A.CpuUs) / n;
    State.counters["wakeups_per_reply"] = static_cast<double>(B.Wakeups - A.Wakeups) / n;
    State.counters["replies"] = static_cast<double>(Replies);
}

// The baseline: one raw socket, each echo sent and its reply matched by identifier and sequence.
void BM_PlainLoopSameEchoes(benchmark::State &State)
{
    QN_SOCKET fd = -1;
    if (QN_CreateIcmpRawSocket(&fd, 0, 1000000) != 0) {
        State.SkipWithError("no raw socket");
        return;
    }
    for (auto _ : State) {
        Usage a = Now();
        uint64_t replies = 0;
        uint16_t seq = 1;
        // The sequence runs from 1 to 1000 and so stays within 16 bits; no two echoes of one pass
        // share a number. It also advances past an echo whose send failed, which is simply not
        // counted.
        for (uint32_t i = 0; i < kTasks * kEchoes; i++, seq++) {
            uint8_t pkt[64] = {0};
            // The identifier is the low 16 bits of the descriptor, the same value the reply is
            // compared with below.
            QN_CreateRawSockIcmpEchoRequstPkt(reinterpret_cast<QN_ICMP_PKT *>(pkt), seq, static_cast<uint16_t>(fd));
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(kLoopback);
            if (sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) < 0)
                continue;
            // A raw ICMP socket on loopback also sees the requests this loop sends, and may see
            // other ICMP traffic. Packets that do not match are read and dropped until the right
            // reply arrives or a receive fails.
            for (;;) {
                uint8_t buf[1024];
                struct sockaddr_in from = {};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
                // A failed receive gives up on this echo alone: it stays uncounted and the outer
                // loop goes on with the next sequence number.
                if (n < 0)
                    break;
                uint16_t id = 0, s = 0;
                if (QN_GetRawSockIcmpEchoReplyInfo(buf, static_cast<size_t>(n), &from, kLoopback, &id, &s) == 0 &&
                    id == static_cast<uint16_t>(fd) && s == seq) {
                    replies++;
                    break;
                }
            }
        }
        Report(State, a, Now(), replies);
    }
    QN_SocketClose(fd);
}
// One iteration already covers all 1000 echoes. Iterations(1) and UseRealTime also add
// "/iterations:1/real_time" to the reported name, which the summary in main looks up literally.
BENCHMARK(BM_PlainLoopSameEchoes)->Iterations(1)->UseRealTime();

// Packs one configuration message with 100 probe objects of one ping task each. All tasks point at
// the same settings and destination, which packing writes out again for every task, so the
// returned bytes depend on none of the static storage.
std::vector<uint8_t> PingObjects()
{
    // The vectors get their full size here and never grow, because the messages keep raw pointers
    // to their elements.
    static std::vector<ProbeObject> objects(kTasks);
    static std::vector<ProbeObject *> objectPtrs(kTasks);
    static std::vector<ProbeTask> tasks(kTasks);
    static std::vector<ProbeTask *> taskPtrs(kTasks);
    static ProbeConfigItem conf;
    static FiveTuple match;
    static IpType dst;
    static IpType *dstPtr = &dst;
    static std::vector<std::string> keys(kTasks);
    probe_config_item__init(&conf);
    conf.has_txtotalpkt = conf.has_txpktinterval = conf.has_txpktlength = 1;
    conf.has_durationtime = conf.has_perpkttimeout = 1;
    conf.txtotalpkt = kEchoes;
    // The unit is microseconds, as the pace computed in UdpObjects shows. Ten echoes 10 ms apart
    // take about 100 ms, well inside the duration of 2000 ms.
    conf.txpktinterval = 10000;
    conf.txpktlength = 64;
    conf.durationtime = 2000;
    conf.perpkttimeout = 500000;
    five_tuple__init(&match);
    ip_type__init(&dst);
    dst.has_ip = 1;
    dst.ip = kLoopback;
    match.n_dstips = 1;
    match.dstips = &dstPtr;
    for (uint32_t i = 0; i < kTasks; i++) {
        probe_task__init(&tasks[i]);
        tasks[i].probeprotocol = QN_PROBE_PROTO_ICMP_PING;
        tasks[i].frequency = 1;
        tasks[i].match = &match;
        tasks[i].configure = &conf;
        taskPtrs[i] = &tasks[i];
        probe_object__init(&objects[i]);
        objects[i].probeid = i + 1;
        // Each object gets its own key. The message borrows the string's buffer, so the string
        // must be stored in its final place before c_str() is taken and stay unchanged until
        // packing.
        keys[i] = "bench-" + std::to_string(i);
        objects[i].probetaskid = const_cast<char *>(keys[i].c_str());
        objects[i].n_probetasks = 1;
        objects[i].probetasks = &taskPtrs[i];
        objectPtrs[i] = &objects[i];
    }
    BaseConfigureO2C base;
    base_configure__o2_c__init(&base);
    base.category = 19;
    base.method = 1;
    base.n_probeobject = kTasks;
    base.probeobject = objectPtrs.data();
    std::vector<uint8_t> packed(base_configure__o2_c__get_packed_size(&base));
    base_configure__o2_c__pack(&base, packed.data());
    return packed;
}

// The answered echoes once every task has ended, or -1 while some still run.
int64_t AnsweredWhenAllEnded()
{
    int64_t sum = 0;
    uint32_t ended = 0;
    // Held over the whole walk, since the client's threads may be updating the lists and counters
    // meanwhile. Nothing between here and the unlock leaves the function.
    QN_LockProbeObjectList();
    QN_LIST_HEAD *head = QN_GetProbeObjectListHead();
    for (QN_LIST_HEAD *o = head->next; o != head; o = o->next) {
        // The lists are circular and link nodes embedded in the elements. The heads belong to no
        // element of the list they start, so each walk stops on reaching its head again, before
        // converting it to an element.
        auto *obj = QN_PROBE_CONTAINER_OF(o, QN_PROBE_OBJECT_LIST_NODE, List);
        for (QN_LIST_HEAD *t = obj->ProtocolListHead.next; t != &obj->ProtocolListHead; t = t->next) {
            auto *task = QN_PROBE_CONTAINER_OF(t, QN_PROBE_PROTOCOL_LIST_NODE, List);
            sum += task->IcmpPingResult.PktRecvCnt;
            // Both sides must have ended: after the last send, replies may still be on their way,
            // and the sum would come out too low.
            ended += task->IsTxTaskEnd && task->IsRxTaskEnd ? 1 : 0;
        }
    }
    QN_UnLockProbeObjectList();
    // Compared with the full number of tasks, so a list that is still empty or only partly filled
    // counts as not ended.
    return ended == kTasks ? sum : -1;
}

void BM_ProbeClient100Pings(benchmark::State &State)
{
    std::vector<uint8_t> packed = PingObjects();
    for (auto _ : State) {
        if (QN_StartProbeClientThread() != 0) {
            State.SkipWithError("probe client did not start");
            return;
        }
        // Read after the client has started, so the thread start is left out, while unpacking and
        // adding the objects is counted.
        Usage a = Now();
        // Queued as the dispatcher queues category 19; the work procedure frees it.
        BaseConfigureO2C *conf = base_configure__o2_c__unpack(nullptr, packed.size(), packed.data());
        QN_WORKER_MSG *wm = QN_CreateConfigWorkerMsg(conf);
        // Released before the checks, so it is freed whether or not a worker message was created;
        // what follows uses only wm.
        base_configure__o2_c__free_unpacked(conf, nullptr);
        if (wm == nullptr || _QN_AgentProbeMsgHandleWorkProc(wm) != 0) {
            State.SkipWithError("objects not added");
            QN_StopProbeClientThread();
            return;
        }
        int64_t replies = -1;
        // A limit for tasks that never end. The configured duration is 2 s, so 30 s is reached
        // only when something is stuck.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The wait runs in the measured process, so its polls, about 20 a second, add slightly to
        // the CPU time and wake-ups reported for the client.
        while ((replies = AnsweredWhenAllEnded()) < 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Read before the client is stopped, which keeps the shutdown out of the figures. The stop
        // then runs on the timeout path too.
        Usage b = Now();
        QN_StopProbeClientThread();
        if (replies < 0) {
            State.SkipWithError("tasks did not end");
            return;
        }
        Report(State, a, b, static_cast<uint64_t>(replies));
    }
}
BENCHMARK(BM_ProbeClient100Pings)->Iterations(1)->UseRealTime();

// ---- Emulations

constexpr uint32_t kStreams = 50, kPktPerSec = 50, kSeconds = 4;
// Jobs are requested over TCP on the first port; the data packets go over UDP to the second, which
// the sink names in its answer.
constexpr uint16_t kCtlPort = 18500, kSinkPort = 18501;
// Process id of the sink, or -1 while none runs. StartSink sets it, both UDP benchmarks share the
// one child, and main ends it after the last benchmark.
pid_t g_Sink = -1;

// The probe server's least part, in a child process so that its CPU is not counted: create-jobs
// answered with the sink's port, everything sent to the sink drained.
void RunSink()
{
    int ctl = socket(AF_INET, SOCK_STREAM, 0);
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Lets the control port be bound again while closed connections from an earlier listener still
    // linger on it.
    setsockopt(ctl, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(kCtlPort);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the parent. StartSink then finds nobody listening and reports failure.
    if (bind(ctl, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(ctl, 64) != 0)
        _exit(1);
    a.sin_port = htons(kSinkPort);
    if (bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        _exit(1);
    struct pollfd fds[2] = {{ctl, POLLIN, 0}, {sink, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            char buf[2048];
            // Reads until the socket is empty. Without MSG_DONTWAIT the last recv would block and
            // keep new jobs from being accepted.
            while (recv(sink, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            // One connection is taken per round; poll reports the listener again while others are
            // queued.
            int c = accept(ctl, nullptr, nullptr);
            if (c < 0)
                continue;
            uint8_t req[84];
            size_t got = 0;
            ssize_t n;
            // TCP may deliver the 84 bytes in pieces, so reading goes on until all are there, or
            // ends early when the peer closes or an error occurs.
            while (got < sizeof(req) && (n = recv(c, req + got, sizeof(req) - got, 0)) > 0)
                got += static_cast<size_t>(n);
            uint8_t ack[84] = {0};
            ack[3] = 84;
            ack[5] = 3; // acknowledgement
            // The port is written high byte first: 18501 is 0x4845, so the two bytes are 0x48 and
            // 0x45.
            ack[6] = kSinkPort >> 8;
            ack[7] = kSinkPort & 0xff;
            (void)send(c, ack, sizeof(ack), MSG_NOSIGNAL);
            close(c);
        }
    }
}

// Starts the sink on the first call and returns true at once on later ones. If fork fails, g_Sink
// is -1, the waiting loop is skipped and the result is false.
bool StartSink()
{
    if (g_Sink > 0)
        return true;
    g_Sink = fork();
    // The child never comes back from RunSink, so only the parent reaches the code below.
    if (g_Sink == 0)
        RunSink();
    // Ready once the control port takes a connection.
    for (int i = 0; i < 200 && g_Sink > 0; i++) {
        // A fresh socket for each attempt, since one whose connect failed cannot be relied on for
        // another.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(kCtlPort);
        bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        if (up) {
            // The sink reads a whole request from every connection it accepts, so this trial
            // connection sends 84 zero bytes to complete one.
            uint8_t req[84] = {0};
            (void)send(s, req, sizeof(req), MSG_NOSIGNAL);
        }
        close(s);
        if (up)
            return true;
        // With 200 attempts the sink gets about 2 s to come up.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ReportPkts(benchmark::State &State, const Usage &A, const Usage &B, uint64_t Pkts)
{
    double n = Pkts > 0 ? static_cast<double>(Pkts) : 1;
    // These counter names are read back as text by the summary in main, so a change has to be made
    // in both places.
    State.counters["cpu_us_per_pkt"] = (B.CpuUs - A.CpuUs) / n;
    State.counters["wakeups_per_pkt"] = static_cast<double>(B.Wakeups - A.Wakeups) / n;
    State.counters["pkts"] = static_cast<double>(Pkts);
}

// The baseline: 50 connected UDP sockets, one 84-byte packet on each every 20 ms for 4 s.
void BM_PlainPacedSender50x50(benchmark::State &State)
{
    if (!StartSink()) {
        State.SkipWithError("no sink");
        return;
    }
    std::vector<int> socks;
    for (uint32_t i = 0; i < kStreams; i++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(kSinkPort);
        // Connecting a UDP socket sends nothing; it fixes the destination, so the paced loop can
        // call send without an address.
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socks.push_back(s);
    }
    for (auto _ : State) {
        Usage a = Now();
        uint64_t pkts = 0;
        auto next = std::chrono::steady_clock::now();
        // 200 slots with one packet on each of 50 sockets make 10000 packets.
        for (uint32_t slot = 0; slot < kPktPerSec * kSeconds; slot++) {
            for (int s : socks) {
                uint8_t pkt[84] = {0};
                pkt[3] = 84;
                if (send(s, pkt, sizeof(pkt), 0) == static_cast<ssize_t>(sizeof(pkt)))
                    pkts++;
            }
            // Each deadline is the previous one plus 20000 us, not the current time plus 20000 us,
            // so the time spent sending does not add up and slow the pace.
            next += std::chrono::microseconds(1000000 / kPktPerSec);
            // One sleep serves the 50 packets of a slot, so about 0.02 wake-ups per packet can be
            // expected from the pacing.
            std::this_thread::sleep_until(next);
        }
        ReportPkts(State, a, Now(), pkts);
    }
    for (int s : socks)
        close(s);
}
BENCHMARK(BM_PlainPacedSender50x50)->Iterations(1)->UseRealTime();

// Built like PingObjects, with the same need for storage that stays in place until packing, but
// with UDP tasks and a destination port.
std::vector<uint8_t> UdpObjects()
{
    static std::vector<ProbeObject> objects(kStreams);
    static std::vector<ProbeObject *> objectPtrs(kStreams);
    static std::vector<ProbeTask> tasks(kStreams);
    static std::vector<ProbeTask *> taskPtrs(kStreams);
    static ProbeConfigItem conf;
    static FiveTuple match;
    static IpType dst;
    static IpType *dstPtr = &dst;
    static Range port;
    static Range *portPtr = &port;
    static std::vector<std::string> keys(kStreams);
    probe_config_item__init(&conf);
    conf.has_txpktinterval = conf.has_rxpktinterval = conf.has_durationtime = 1;
    // 1000000 / 50 gives 20000 us between packets, the same step as in the plain sender. Together
    // with the 4000 ms duration below, this keeps the two packet counts comparable.
    conf.txpktinterval = 1000000 / kPktPerSec;
    conf.rxpktinterval = 1000000;
    conf.durationtime = kSeconds * 1000;
    five_tuple__init(&match);
    ip_type__init(&dst);
    dst.has_ip = 1;
    dst.ip = kLoopback;
    match.n_dstips = 1;
    match.dstips = &dstPtr;
    range__init(&port);
    // The tasks are given the control port, not the sink's: the data port reaches the client only
    // through the acknowledgement.
    port.begin = kCtlPort;
    match.n_dstports = 1;
    match.dstports = &portPtr;
    for (uint32_t i = 0; i < kStreams; i++) {
        probe_task__init(&tasks[i]);
        tasks[i].probeprotocol = QN_PROBE_PROTO_UDP;
        tasks[i].frequency = 1;
        tasks[i].match = &match;
        tasks[i].configure = &conf;
        taskPtrs[i] = &tasks[i];
        probe_object__init(&objects[i]);
        objects[i].probeid = i + 1;
        keys[i] = "emu-" + std::to_string(i);
        objects[i].probetaskid = const_cast<char *>(keys[i].c_str());
        objects[i].n_probetasks = 1;
        objects[i].probetasks = &taskPtrs[i];
        objectPtrs[i] = &objects[i];
    }
    BaseConfigureO2C base;
    base_configure__o2_c__init(&base);
    base.category = 19;
    base.method = 1;
    base.n_probeobject = kStreams;
    base.probeobject = objectPtrs.data();
    std::vector<uint8_t> packed(base_configure__o2_c__get_packed_size(&base));
    base_configure__o2_c__pack(&base, packed.data());
    return packed;
}

// The data packets sent once every task has sent its last, or -1 while some still send.
int64_t SentWhenAllDone()
{
    int64_t sum = 0;
    uint32_t done = 0;
    QN_LockProbeObjectList();
    QN_LIST_HEAD *head = QN_GetProbeObjectListHead();
    for (QN_LIST_HEAD *o = head->next; o != head; o = o->next) {
        auto *obj = QN_PROBE_CONTAINER_OF(o, QN_PROBE_OBJECT_LIST_NODE, List);
        for (QN_LIST_HEAD *t = obj->ProtocolListHead.next; t != &obj->ProtocolListHead; t = t->next) {
            auto *task = QN_PROBE_CONTAINER_OF(t, QN_PROBE_PROTOCOL_LIST_NODE, List);
            sum += task->ProbeStats.PacketSendCounter;
            // Only the sending side is looked at, unlike in AnsweredWhenAllEnded, because the sink
            // never answers a data packet and the figure is per packet sent.
            done += task->IsTxTaskEnd ? 1 : 0;
        }
    }
    QN_UnLockProbeObjectList();
    return done == kStreams ? sum : -1;
}

// Follows the steps of BM_ProbeClient100Pings, but needs the sink running first and divides by
// packets sent, not replies. Job set-up and heartbeats fall inside the measured span, so their
// cost is spread over the data packets.
void BM_ProbeClient50UdpEmulations(benchmark::State &State)
{
    if (!StartSink()) {
        State.SkipWithError("no sink");
        return;
    }
    std::vector<uint8_t> packed = UdpObjects();
    for (auto _ : State) {
        if (QN_StartProbeClientThread() != 0) {
            State.SkipWithError("probe client did not start");
            return;
        }
        Usage a = Now();
        BaseConfigureO2C *conf = base_configure__o2_c__unpack(nullptr, packed.size(), packed.data());
        QN_WORKER_MSG *wm = QN_CreateConfigWorkerMsg(conf);
        base_configure__o2_c__free_unpacked(conf, nullptr);
        if (wm == nullptr || _QN_AgentProbeMsgHandleWorkProc(wm) != 0) {
            State.SkipWithError("objects not added");
            QN_StopProbeClientThread();
            return;
        }
        int64_t pkts = -1;
        // 16 s, four times the sending time, which leaves room for setting up the jobs.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds * 4);
        while ((pkts = SentWhenAllDone()) < 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Usage b = Now();
        QN_StopProbeClientThread();
        if (pkts < 0) {
            State.SkipWithError("tasks did not end");
            return;
        }
        ReportPkts(State, a, b, static_cast<uint64_t>(pkts));
    }
}
BENCHMARK(BM_ProbeClient50UdpEmulations)->Iterations(1)->UseRealTime();

} // namespace

// Runs in two passes: the first replaces itself with a copy inside a new network namespace, and
// the second brings up loopback, runs the benchmarks and ends the sink.
int main(int argc, char **argv)
{
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process. An ignored signal stays ignored across fork and exec, so the sink and the second
    // pass inherit this.
    signal(SIGPIPE, SIG_IGN);
    if (getenv(kInNs) == nullptr) {
        if (geteuid() != 0) {
            fprintf(stderr, "bench_probe_client needs root (a network namespace and raw sockets)\n");
            // Returns 0, so a run without root counts as skipped, not failed.
            return 0;
        }
        // The resulting command is unshare --net -- env QN_BENCH_PROBE_IN_NETNS=1 followed by this
        // program's own name and arguments, so benchmark options reach the second pass unchanged.
        std::vector<char *> args = {const_cast<char *>("/usr/bin/unshare"), const_cast<char *>("--net"),
                                    const_cast<char *>("--"), const_cast<char *>("/usr/bin/env")};
        std::string env = std::string(kInNs) + "=1";
        args.push_back(const_cast<char *>(env.c_str()));
        for (int i = 0; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        // execv returns only when it fails, so the lines after it are the error path.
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
    // The order matters: waitpid is tried only if fork worked, and the exit code is read only if
    // the child ended normally. A missing ip program shows up here as 127.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    if (QN_AgentMemModuleRegister() != 0)
        return 1;
    QN_TimerModuleInit(nullptr);
    QN_EventGlobalInit();
    int ret = qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        // The suffixes come from Iterations(1) and UseRealTime. If a registration changes, these
        // strings must follow, or the lookup misses and the summary prints "failed".
        const char *probe = "BM_ProbeClient100Pings/iterations:1/real_time";
        const char *base = "BM_PlainLoopSameEchoes/iterations:1/real_time";
        const qnbench::Reporter::Run *p = R.Find(probe);
        const qnbench::Reporter::Run *b = R.Find(base);
        if (p == nullptr || b == nullptr) {
            printf("probe client CPU per answered echo / plain loop: failed\n");
        } else {
            double pc = qnbench::Reporter::Value(*p, "cpu_us_per_reply");
            double bc = qnbench::Reporter::Value(*b, "cpu_us_per_reply");
            printf("probe client CPU per answered echo / plain loop: %.2f (%.1f us / %.1f us); wake-ups per reply "
                   "%.2f / %.2f\n",
                   bc > 0 ? pc / bc : 0, pc, bc, qnbench::Reporter::Value(*p, "wakeups_per_reply"),
                   qnbench::Reporter::Value(*b, "wakeups_per_reply"));
        }
        const qnbench::Reporter::Run *e = R.Find("BM_ProbeClient50UdpEmulations/iterations:1/real_time");
        const qnbench::Reporter::Run *l = R.Find("BM_PlainPacedSender50x50/iterations:1/real_time");
        // Also taken when a filter on the command line left one of the two benchmarks out. The
        // return leaves only the summary function, so the clean-up below still runs.
        if (e == nullptr || l == nullptr) {
            printf("probe client CPU per emulated packet / plain paced sender: failed\n");
            return;
        }
        double ec = qnbench::Reporter::Value(*e, "cpu_us_per_pkt");
        double lc = qnbench::Reporter::Value(*l, "cpu_us_per_pkt");
        printf("probe client CPU per emulated packet / plain paced sender: %.2f (%.1f us / %.1f us, %.0f / %.0f "
               "packets); wake-ups per packet %.2f / %.2f\n",
               lc > 0 ? ec / lc : 0, ec, lc, qnbench::Reporter::Value(*e, "pkts"), qnbench::Reporter::Value(*l, "pkts"),
               qnbench::Reporter::Value(*e, "wakeups_per_pkt"), qnbench::Reporter::Value(*l, "wakeups_per_pkt"));
    });
    // The sink loops for ever and would outlive the benchmark, so it is killed, then waited for so
    // that no zombie stays behind. The check skips this when no UDP benchmark started it.
    if (g_Sink > 0) {
        kill(g_Sink, SIGKILL);
        waitpid(g_Sink, nullptr, 0);
    }
    return ret;
}
