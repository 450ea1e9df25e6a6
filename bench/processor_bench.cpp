// The datapath's hand-over from the poll thread to the pipeline: packets per second through
// QN_DpWorkerEnqueuePkt, the processor thread and the worker into QN_DpProcess, beside a bare
// insert/take loop on the same kind of ring in the same run (their ratio is printed after the
// table); and the median delay from the enqueue of a lone packet to its hand-over, which the
// wake-up rule (dropped within 100 us of a run, else at once) and the 4 ms loop timer bound.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "bench/bench_report.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/packet_queue.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

constexpr int kBatch = 1000;

uint64_t Processed(void)
{
    QN_DP_WORKER_STATS stats = {};
    QN_DpWorkerStats(0, &stats);
    return stats.DpWorkerProcessPkt;
}

bool StartProcessors(void)
{
    static bool ok = [] {
        QN_TimerModuleInit(nullptr);
        QN_WorkQueueInit();
        QN_OpaquePacketCacheInit();
        return QN_ProcessorInit() == 0;
    }();
    return ok;
}

QN_OPAQUE_PACKET *Packet(void)
{
    return QN_OpaquePacketAllocWithBuf(128, QN_OPAQUE_PACKET_SRC_OTHERS);
}

void WaitProcessed(uint64_t Target)
{
    while (Processed() < Target) {
        struct timespec ts = {0, 20000};
        nanosleep(&ts, nullptr);
    }
}

void BM_WorkerRing(benchmark::State &state)
{
    if (!StartProcessors()) {
        state.SkipWithError("the processors did not start");
        return;
    }
    QN_DP_WORKER_INPUT input = {};
    uint64_t target = Processed();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            QN_DpWorkerEnqueuePkt(Packet(), &input, 0, QN_DP_WORKER_BY_HASH);
        target += kBatch;
        WaitProcessed(target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WorkerRing)->UseRealTime();

void BM_BareRing(benchmark::State &state)
{
    StartProcessors();
    QN_PACKET_QUEUE *queue = nullptr;
    if (!QN_QueueInit(&queue)) {
        state.SkipWithError("no queue");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            QN_QueueInsert(Packet(), queue, QN_PACKET_QUEUE_RESERVE);
        for (int i = 0; i < kBatch; i++)
            QN_OpaquePacketDestory(QN_QueueGetOnePacket(queue));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    QN_QueueRelease(queue);
}
BENCHMARK(BM_BareRing)->UseRealTime();

// One packet at a time, at spaced moments: the median time until the worker has taken it.
void BM_LonePacketDelay(benchmark::State &state)
{
    if (!StartProcessors()) {
        state.SkipWithError("the processors did not start");
        return;
    }
    QN_DP_WORKER_INPUT input = {};
    std::vector<double> delays;
    uint64_t target = Processed();
    unsigned spacing = 0;
    for (auto _ : state) {
        // Spacing from 0 to 5 ms: some enqueues land within 100 us of the last run.
        struct timespec gap = {0, static_cast<long>((spacing++ % 50) * 100000)};
        nanosleep(&gap, nullptr);
        uint64_t t0 = QN_GetCurrentUsecs();
        QN_DpWorkerEnqueuePkt(Packet(), &input, 0, QN_DP_WORKER_BY_HASH);
        target++;
        while (Processed() < target) {
        }
        double us = static_cast<double>(QN_GetCurrentUsecs() - t0);
        delays.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        state.counters["median_us"] = delays[delays.size() / 2];
        state.counters["max_us"] = delays.back();
    }
}
BENCHMARK(BM_LonePacketDelay)->UseManualTime()->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &Reporter) {
        // Time per packet over real time: the batches' time per iteration, both of kBatch packets.
        const char *ring = "BM_WorkerRing/real_time", *bare = "BM_BareRing/real_time";
        if (Reporter.Ran(ring) && Reporter.Ran(bare))
            printf("worker ring with processor thread: %s x the bare insert/take loop per packet\n",
                   Reporter.TimeRatio(ring, bare).c_str());
    });
}
