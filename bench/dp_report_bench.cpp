// One flow-report run over a full flow table (as many dual flows as the dual-flow pool holds,
// 32,768 tried, in the 65,536 buckets of the default table: every bucket walked, every dual flow
// turned into its record, a notice per 400 records), beside a bare RCU walk of the same buckets
// that reads the same counters and builds nothing. The ratio is printed after the table.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

constexpr uint32_t kDualFlows = QN_DUAL_FLOW_POOL_BLOCKS;

// A clock that stands still: no flow ages out while the runs are measured.
uint64_t FrozenNow(void)
{
    return 1000000;
}

bool Start(void)
{
    static bool ok = [] {
        QN_RcuRegisterThread();
        QN_TimerModuleInit(nullptr);
        QN_FlowClockSet(FrozenNow);
        QN_FlexMsgInit();
        QN_WorkQueueInit();
        if (QN_IPSetInit() != 0 || QN_RuleInit() != 0 || QN_FlowInit() != 0 || QN_FlowReportInit() != 0) {
            fprintf(stderr, "datapath start failed\n");
            return false;
        }
        for (uint32_t i = 0; i < kDualFlows; i++) {
            QN_DP_KEY k;
            memset(&k, 0, sizeof(k));
            k.FlowKey.EthType = __builtin_bswap16(QN_ETH_TYPE_IPV4);
            k.FlowKey.Proto = 17;
            k.FlowKey.Ip.V4.SrcAddr = __builtin_bswap32(0x0a000000U | (i >> 8));
            k.FlowKey.Ip.V4.DstAddr = __builtin_bswap32(0xc0000201U);
            // The symmetric hash folds addresses and ports into 16 bits: spread the ports as hosts do.
            k.FlowKey.SrcPort = static_cast<uint16_t>((i * 2654435761U) >> 16);
            k.FlowKey.DstPort = 7000;
            k.InPortType = 6;
            QN_DUAL_FLOW *d = QN_DualFlowAlloc();
            if (d == nullptr) {
                fprintf(stderr, "no dual flow after %u\n", i);
                return false;
            }
            QN_DualFlowInitFromKey(&k, d);
            d->Flow[0].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_WAN;
            d->Flow[0].Acts[0].OutputId = 1;
            d->Flow[1].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
            QN_FLOW *out = nullptr;
            int ret = QN_DualFlowInsert(&k, d, nullptr, &out, 0, 1);
            if (ret == 1)
                QN_FlowUnref(out);
            QN_DualFlowUnref(d);
        }
        // One run covers the whole table, and no minimum interval holds the next run back.
        QN_SetFlowReportMaxNumEachInterval(2 * kDualFlows);
        QN_SetFlowReportMinInterval(10);
        return true;
    }();
    return ok;
}

void BM_FlowReportRun(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("datapath start failed");
        return;
    }
    uint64_t records = 0;
    for (auto _ : State)
        records += QN_FlowReport();
    State.counters["dual_flows"] = static_cast<double>(QN_GetFlowNum() / 2);
    State.counters["records_per_run"] = State.iterations() > 0 ? static_cast<double>(records) / State.iterations() : 0;
}
BENCHMARK(BM_FlowReportRun)->Unit(benchmark::kMillisecond);

void BM_BareRcuWalk(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("datapath start failed");
        return;
    }
    uint64_t sum = 0;
    for (auto _ : State) {
        uint32_t buckets = QN_GetFlowTableSize();
        for (uint32_t b = 0; b < buckets; b++) {
            QN_RcuReadGuard rcu;
            QN_HLIST_NODE *n;
            QN_HlistForEach_RCU(n, QN_GetFlowTableHlist(b))
            {
                QN_FLOW *f = QN_HlistEntry(n, QN_FLOW, Node);
                if (QN_FlowIsRev(f))
                    continue;
                QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
                sum += d->Flow[0].Stats.Bytes + d->Flow[1].Stats.Bytes + d->Flow[0].Acts[0].OutputIdType;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_BareRcuWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &Reporter) {
        const char *run = "BM_FlowReportRun", *bare = "BM_BareRcuWalk";
        if (Reporter.Ran(run) && Reporter.Ran(bare))
            printf("flow report run over %u dual flows: %s x the bare RCU walk of the same buckets\n", kDualFlows,
                   Reporter.TimeRatio(run, bare).c_str());
    });
}
