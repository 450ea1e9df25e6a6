// One statistics report cycle over 2,000 links and 2,000 connections (in ten VPNs): the
// collectors, the rate buffers, the fragments and their way through QN_SendMsg into the send
// queue; beside it, packing the same report's fragments alone (their decoded form packed again),
// the part no report can do without. Reports both per report and their ratio.
#include <benchmark/benchmark.h>

#include <string.h>
#include <time.h>

#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "cpe-agent/src/services/base_conf.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_query.h"
#include "tessel/common/qn_flex_msg.h"

namespace {

// Builds made-up link and connection lists, turns them into report messages, and empties the send
// queue by decoding what was put there. Both benchmarks rest on OneCycle followed by Drain: the
// first times the cycle, the second times only the packing of the fragments one cycle left. The
// queue is shared state, so it has to be drained after a cycle or its fragments would count
// towards the next. Prepare must succeed before either starts. Times are set by hand, which keeps
// building and releasing the lists out of them.
constexpr uint32_t kLinks = 2000;
constexpr uint32_t kConns = 2000;
constexpr uint32_t kVpns = 10;

// The monotonic clock does not jump when the wall clock is set, so a difference of two readings is
// a true duration.
uint64_t NowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool Prepare(void)
{
    // Runs once per process, however often the benchmarks are entered, and stops at the first step
    // that fails. The settings below are made again on each call.
    static bool ok = QN_AgentMemModuleRegister() == 0 && QN_FlexMsgInit() == 0 &&
                     QN_CommClientMemModuleRegister() == 0 && QN_LibrtcMemModuleEnsure() == 0 &&
                     _QN_StatsReportBufferInit() == 0;
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    g_CpuNum = 4;
    _QN_CalculateStatsPbMsgSize();
    QN_InitMsgQueue();
    // Drops whatever an earlier run left in the queue, so that Drain sees only this run's
    // fragments.
    QN_FlushMsgQueue();
    QN_AGENT_CREATE_REPORT_STAT ops = {};
    ops.CreateConnStat = _QN_CreateConnStat;
    _QN_AgentStatSetCreateOpsTable(&ops);
    return ok;
}

QN_LIST_HEAD *Links(uint32_t Round)
{
    auto *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    QN_InitListHead(head);
    for (uint32_t i = 0; i < kLinks; i++) {
        auto *n = static_cast<QN_RTCLinkListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCLinkListNode)));
        memset(n, 0, sizeof(*n));
        QN_ConfLinkSetIds(&n->LinkInfo.LinkConf, 1, i + 1);
        n->LinkInfo.LinkConf.Flags = 1u << QN_CONF_LINK_TYPE_SHIFT;
        n->LinkInfo.LocalIp.Ip = 0x0A000001 + i;
        n->LinkInfo.PeerIp.Ip = 0x0B000001 + i;
        // The counters grow with Round, so successive reports differ: link i = 4 sends 5000 bytes
        // more each round. The ULL keeps the product in 64 bits; at round 2200 the last link
        // reaches 4,400,000,000, more than 32 bits hold.
        n->LinkInfo.LinkStats.SendBytes = 1000ULL * Round * (i + 1);
        n->LinkInfo.LinkStats.RecvBytes = 2000ULL * Round * (i + 1);
        QN_ListAddTail(&n->list, head);
    }
    return head;
}

void Conns(QN_AGENT_MULTI_VPN_LIST_HEAD *List, uint32_t Round)
{
    List->VpnNum = 0;
    QN_InitListHead(&List->Head);
    std::vector<QN_AGENT_MULTI_VPN_LIST_NODE *> nodes;
    // The VPN nodes come first, since the connections below are hung into them by index.
    for (uint32_t v = 0; v < kVpns; v++) {
        QN_AGENT_MULTI_VPN_LIST_NODE *node = _QN_CreateMultiVpnStatsNode();
        node->VpnId = v;
        QN_ListAddTail(&node->List, &List->Head);
        List->VpnNum++;
        nodes.push_back(node);
    }
    for (uint32_t i = 0; i < kConns; i++) {
        // The node is followed by room for three entries, as many as the 2 TCP and 1 UDP tunnels
        // set below.
        const size_t bytes = sizeof(QN_RTCConnectionListNode) + 3 * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO);
        auto *n = static_cast<QN_RTCConnectionListNode *>(QN_LibrtcMemAlloc(bytes));
        memset(n, 0, bytes);
        const int32_t up = 3;
        memcpy(&n->ConnInfo, &up, sizeof(up));
        // The low bits hold a number from 1 to 2000, far below bit 24, so it never runs into the 2
        // in the top byte. The first connection gets 0x02000001.
        n->ConnInfo.Config.IdWord = (2u << 24) | (i + 1);
        n->ConnInfo.Config.TcpTunNum = 2;
        n->ConnInfo.Config.UdpTunNum = 1;
        QN_CONN_STATISTICS st = {};
        st.UserRxBytes = 5000ULL * Round * (i + 1);
        st.RxBytes = 6000ULL * Round * (i + 1);
        // The statistics lie at a byte offset inside ConnInfo; memcpy puts them there without
        // asking for alignment.
        memcpy(reinterpret_cast<uint8_t *>(&n->ConnInfo) + QN_IMC_CONN_INFO_STATS_OFFSET, &st, sizeof(st));
        // Deals the connections out in turn: 0, 10, 20 and so on go to VPN 0, which makes 200 for
        // each VPN.
        QN_AGENT_MULTI_VPN_LIST_NODE *node = nodes[i % kVpns];
        QN_ListAddTail(&n->list, &node->ConnList);
        node->ConnNum++;
    }
}

// One report: element 0 with the links, the VPN elements with the connections, every fragment
// through QN_SendMsg; the time of that alone.
uint64_t OneCycle(uint32_t Round)
{
    QN_LIST_HEAD *links = Links(Round);
    QN_AGENT_MULTI_VPN_LIST_HEAD list;
    Conns(&list, Round);
    // Both lists are complete before the clock starts, and are released after it stops.
    const uint64_t t0 = NowNs();
    QN_MSG *m = _QN_CreateStatsMsg(0);
    StatsReportV2C2O *e0 = QnArenaNew(m, stats_report_v2__c2_o__init);
    e0->timestamp = Round;
    m->Payload->msgbase->statsreportv2[0] = e0;
    m->Payload->msgbase->n_statsreportv2 = 1;
    uint32_t seq = 0;
    // The fillers get the address of m and so can put another message in its place or leave it
    // null, hence the test below. seq runs on from the links to the VPN part.
    int rc = _QN_FillLinkStats(&m, &seq, links, kLinks);
    if (rc == 0)
        rc = _QN_AgentFillVpnStatReport(&m, &seq, &list, Round);
    if (m != nullptr) {
        // The message still in hand is the last fragment and is marked as such before it goes out.
        m->Payload->fraginfo->endflag = TRUE;
        // The message is freed here only when sending failed.
        if (QN_SendMsg(m, m->Payload->msgbase, QN_STATS_MSG_TYPE, 0, nullptr) != 0)
            QN_FreeMsg(m);
    }
    const uint64_t t1 = NowNs();
    QN_RTCQNConnNodeListRelease(links);
    _QN_ReleaseMultiVpnStatsList(&list);
    // 0 tells the caller that a filler failed.
    return rc == 0 ? t1 - t0 : 0;
}

// The fragments now in the queue, decoded.
std::vector<PayloadType *> Drain(void)
{
    // The caller owns the decoded messages and frees each with payload_type__free_unpacked.
    std::vector<PayloadType *> out;
    while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
        // Len counts the header too, so the packed payload is Len - hs bytes long and starts hs
        // bytes in.
        const size_t hs = sizeof(QN_MSG_HEADER_V2);
        PayloadType *p = payload_type__unpack(nullptr, n->Len - hs, n->Data + hs);
        if (p != nullptr)
            out.push_back(p);
        // The decoded message has its own copy of the data, so the node can go, whether or not
        // decoding worked.
        QN_CommClientMemFree(n);
    }
    return out;
}

void BM_StatReportCycle(benchmark::State &State)
{
    if (!Prepare()) {
        State.SkipWithError("memory modules");
        return;
    }
    // Rises with each iteration to give every report larger counters than the one before.
    uint32_t round = 1;
    size_t frags = 0;
    for (auto _ : State) {
        uint64_t ns = OneCycle(round++);
        std::vector<PayloadType *> sent = Drain();
        frags = sent.size();
        // Freed before the failure test, so the early return leaks nothing.
        for (PayloadType *p : sent)
            payload_type__free_unpacked(p, nullptr);
        if (ns == 0) {
            State.SkipWithError("the report failed");
            return;
        }
        State.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    State.counters["fragments"] = static_cast<double>(frags);
}

void BM_PackSameReport(benchmark::State &State)
{
    if (!Prepare()) {
        State.SkipWithError("memory modules");
        return;
    }
    OneCycle(1);
    std::vector<PayloadType *> sent = Drain();
    // Every fragment is packed over the one before. payload_type__pack is given no size, so each
    // has to fit in QN_MSG_DATA_SIZE.
    std::vector<uint8_t> buf(QN_MSG_DATA_SIZE);
    size_t bytes = 0;
    for (auto _ : State) {
        const uint64_t t0 = NowNs();
        // Starts again for each iteration, so the counter shows the size of one report, not the
        // sum of all.
        bytes = 0;
        for (PayloadType *p : sent)
            bytes += payload_type__pack(p, buf.data());
        State.SetIterationTime(static_cast<double>(NowNs() - t0) / 1e9);
        benchmark::DoNotOptimize(buf.data());
    }
    State.counters["bytes"] = static_cast<double>(bytes);
    for (PayloadType *p : sent)
        payload_type__free_unpacked(p, nullptr);
}

// UseManualTime makes the library report the times set above and adds "/manual_time" to the
// benchmark's name; main looks the results up under that longer name.
BENCHMARK(BM_StatReportCycle)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackSameReport)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("one report of %u links and %u connections over packing it alone: %s\n", kLinks, kConns,
               R.TimeRatio("BM_StatReportCycle/manual_time", "BM_PackSameReport/manual_time").c_str());
    });
}
