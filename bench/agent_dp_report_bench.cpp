// One flow notice of 512 records (half IPv4, half IPv6) through the agent's report entry: the
// records read, the FlowReport_C2O built in the message arena, packed by QN_SendMsg and copied
// into the send queue; beside it, packing the same report alone (the queued frame decoded, then
// packed again), the part no report can do without. Reports both per notice and their ratio.
#include <benchmark/benchmark.h>

#include <string.h>
#include <time.h>

#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

constexpr uint16_t kRecords = 512;

uint64_t NowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool Prepare(void)
{
    static bool ok = QN_AgentMemModuleRegister() == 0 && QN_FlexMsgInit() == 0 && QN_CommClientMemModuleRegister() == 0;
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    QN_InitMsgQueue();
    QN_FlushMsgQueue();
    return ok;
}

// The notice as the receiver hands it: the head, then the records back to back.
std::vector<uint64_t> Notice(void)
{
    const size_t len = sizeof(QN_DP_NOTIFY_INFO) + kRecords * sizeof(QN_DP_REPORT_FLOW_STATS);
    std::vector<uint64_t> buf(len / 8 + 1, 0);
    QN_DP_NOTIFY_INFO head = {QN_DP_REPORT_TYPE_FLOW_STATS, kRecords, static_cast<uint32_t>(len)};
    memcpy(buf.data(), &head, sizeof(head));
    for (uint16_t i = 0; i < kRecords; i++) {
        QN_DP_REPORT_FLOW_STATS r;
        memset(&r, 0, sizeof(r));
        r.IpType = i % 2;
        if (r.IpType == 0) {
            r.Src.Ip = 0x0a000001u + i;
            r.Dst.Ip = 0xc0a80001u + i;
        } else {
            for (int b = 0; b < 16; b++) {
                r.Src.Ip6[b] = static_cast<uint8_t>(0x20 + b + i);
                r.Dst.Ip6[b] = static_cast<uint8_t>(0x40 + b + i);
            }
        }
        r.SrcPort = static_cast<uint16_t>(30000 + i);
        r.DstPort = 443;
        r.Protocol = 6;
        r.Flags = i % 3 == 0 ? QN_DP_REPORT_RELATED : 0;
        r.OutputType = 2;
        r.OutputId = i;
        r.InputType = 1;
        r.InputId = 7;
        r.VpnId = i % 10;
        r.CustomerId = i % 4 == 0 ? 0 : 1000 + i;
        r.PolicyId = 100 + i;
        r.CreateTime = 1700000000000ULL + i;
        r.TxBytes = 1000000ULL * i;
        r.RxBytes = 2000000ULL * i;
        r.TxPackets = 1000ULL + i;
        r.RxPackets = 2000ULL + i;
        r.IsFirstReport = i % 2;
        r.NextReportInterval = 30;
        r.OrchDomainSetId = i % 5 == 0 ? 9 : 0;
        r.OrchIpSetId = i % 7 == 0 ? 11 : 0;
        r.OrchAppId = i % 3 == 0 ? 13 : 0;
        memcpy(reinterpret_cast<uint8_t *>(buf.data()) + sizeof(head) + i * sizeof(r), &r, sizeof(r));
    }
    return buf;
}

// The frames now in the queue, decoded.
std::vector<PayloadType *> Drain(void)
{
    std::vector<PayloadType *> out;
    while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
        const size_t hs = sizeof(QN_MSG_HEADER_V2);
        PayloadType *p = payload_type__unpack(nullptr, n->Len - hs, n->Data + hs);
        if (p != nullptr)
            out.push_back(p);
        QN_CommClientMemFree(n);
    }
    return out;
}

void BM_FlowNoticeToFrame(benchmark::State &State)
{
    if (!Prepare()) {
        State.SkipWithError("memory modules");
        return;
    }
    const std::vector<uint64_t> notice = Notice();
    size_t entries = 0;
    for (auto _ : State) {
        const uint64_t t0 = NowNs();
        int rc = QN_DataPathStatsReportEntry(notice.data());
        const uint64_t t1 = NowNs();
        std::vector<PayloadType *> sent = Drain();
        if (rc != 0 || sent.size() != 1 || sent[0]->msgbase->flowreport == nullptr) {
            State.SkipWithError("the report failed");
            return;
        }
        entries = sent[0]->msgbase->flowreport->n_flowstats;
        for (PayloadType *p : sent)
            payload_type__free_unpacked(p, nullptr);
        State.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    }
    State.counters["entries"] = static_cast<double>(entries);
}

void BM_PackSameReport(benchmark::State &State)
{
    if (!Prepare()) {
        State.SkipWithError("memory modules");
        return;
    }
    const std::vector<uint64_t> notice = Notice();
    if (QN_DataPathStatsReportEntry(notice.data()) != 0) {
        State.SkipWithError("the report failed");
        return;
    }
    std::vector<PayloadType *> sent = Drain();
    if (sent.size() != 1) {
        State.SkipWithError("no frame");
        return;
    }
    std::vector<uint8_t> buf(QN_MSG_DATA_SIZE);
    size_t bytes = 0;
    for (auto _ : State) {
        const uint64_t t0 = NowNs();
        bytes = payload_type__pack(sent[0], buf.data());
        State.SetIterationTime(static_cast<double>(NowNs() - t0) / 1e9);
        benchmark::DoNotOptimize(buf.data());
    }
    State.counters["bytes"] = static_cast<double>(bytes);
    payload_type__free_unpacked(sent[0], nullptr);
}

BENCHMARK(BM_FlowNoticeToFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackSameReport)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("a %u-record flow notice to a queued 609 frame over packing the same report alone: %s\n", kRecords,
               R.TimeRatio("BM_FlowNoticeToFrame/manual_time", "BM_PackSameReport/manual_time").c_str());
    });
}
