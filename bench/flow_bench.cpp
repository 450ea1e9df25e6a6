// Flow-table lookups per second with 1,000 and 30,000 dual flows: the chain search alone and
// the whole QN_FlowTableLookup (checks, accounting, time stamps), beside std::unordered_map on
// the same 56-byte keys and the same hash in the same run; and packets per second through
// QN_DpProcess on a flow hit (key, lookup, actions; the flow sends the local host's packet back
// to it, which the actions drop) beside the same descriptors made and released without it.
// Ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_internal.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

struct KeyHash {
    size_t operator()(const QN_FLOW_KEY &K) const { return _QN_FlowHash(&K, 0); }
};
struct KeyEq {
    bool operator()(const QN_FLOW_KEY &A, const QN_FLOW_KEY &B) const { return memcmp(&A, &B, sizeof(A)) == 0; }
};

std::vector<QN_DP_KEY> s_Keys;

bool Start(void)
{
    static bool ok = [] {
        QN_RcuRegisterThread();
        QN_TimerModuleInit(nullptr);
        QN_FlexMsgInit();
        QN_WorkQueueInit();
        return QN_IPSetInit() == 0 && QN_RuleInit() == 0 && QN_FlowInit() == 0;
    }();
    return ok;
}

QN_DP_KEY MakeKey(uint32_t I)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = __builtin_bswap16(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = 17;
    // The symmetric hash folds addresses and ports into 16 bits: spread the ports as hosts do.
    k.FlowKey.Ip.V4.SrcAddr = __builtin_bswap32(0x0a000000U | (I >> 8));
    k.FlowKey.Ip.V4.DstAddr = __builtin_bswap32(0xc0000201U);
    k.FlowKey.SrcPort = static_cast<uint16_t>((I * 2654435761U) >> 16);
    k.FlowKey.DstPort = 7000;
    k.InPortType = 6;
    return k;
}

// Fills the table with N dual flows (and nothing else).
void Fill(uint32_t N)
{
    if (s_Keys.size() == N)
        return;
    QN_FlowExit();
    QN_FlowInit();
    s_Keys.clear();
    for (uint32_t i = 0; i < N; i++) {
        QN_DP_KEY k = MakeKey(i);
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        if (d == nullptr)
            break;
        QN_DualFlowInitFromKey(&k, d);
        for (QN_FLOW &f : d->Flow) {
            f.PolicyId = 0x80000014U;
            f.PolicyVer = 1;
        }
        d->Flow[0].Acts[0].OutputIdType = 6;
        d->Flow[1].Acts[0].OutputIdType = 6;
        d->TimeOut.store(60);
        QN_FLOW *out = nullptr;
        QN_DualFlowInsert(&k, d, nullptr, &out, 0, 1);
        QN_DualFlowUnref(d);
        s_Keys.push_back(k);
    }
}

void BM_FlowFind(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("flow table did not start");
        return;
    }
    Fill(static_cast<uint32_t>(State.range(0)));
    size_t i = 0;
    for (auto _ : State) {
        const QN_DP_KEY &k = s_Keys[i++ % s_Keys.size()];
        uint32_t b = _QN_FlowGetFlowHashIdxFromRssHashIdx(_QN_FlowHash(&k.FlowKey, 0));
        QN_FLOW *f = _QN_FlowFindRef(&k.FlowKey, b, false);
        benchmark::DoNotOptimize(f);
        QN_FlowUnref(f);
    }
    State.SetItemsProcessed(State.iterations());
}

void BM_FlowTableLookup(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("flow table did not start");
        return;
    }
    Fill(static_cast<uint32_t>(State.range(0)));
    size_t i = 0;
    for (auto _ : State) {
        QN_DP_KEY &k = s_Keys[i++ % s_Keys.size()];
        QN_FLOW *f = nullptr;
        int r = QN_FlowTableLookup(&k, 0, nullptr, 100, 1, 0, &f);
        benchmark::DoNotOptimize(r);
        QN_FlowUnref(f);
    }
    State.SetItemsProcessed(State.iterations());
}

void BM_UnorderedMap(benchmark::State &State)
{
    std::unordered_map<QN_FLOW_KEY, uint64_t, KeyHash, KeyEq> map;
    std::vector<QN_DP_KEY> keys;
    for (uint32_t n = 0; n < static_cast<uint32_t>(State.range(0)); n++) {
        keys.push_back(MakeKey(n));
        map.emplace(keys.back().FlowKey, n);
        QN_FLOW_KEY rev = keys.back().FlowKey;
        std::swap(rev.SrcPort, rev.DstPort);
        std::swap(rev.Ip.V4.SrcAddr, rev.Ip.V4.DstAddr);
        map.emplace(rev, n);
    }
    size_t i = 0;
    for (auto _ : State) {
        auto it = map.find(keys[i++ % keys.size()].FlowKey);
        benchmark::DoNotOptimize(it);
    }
    State.SetItemsProcessed(State.iterations());
}

// A UDP packet from the local host whose output is the local host again, as a descriptor.
QN_OPAQUE_PACKET *LocalPacket(void)
{
    static const uint8_t ip[] = {0x45, 0, 0, 32, 0,    0,    0x40, 0,    64, 17, 0, 0, 10, 0, 0, 1,
                                 10,   0, 0, 2,  0x03, 0xe8, 0x1b, 0x58, 0,  12, 0, 0, 1,  2, 3, 4};
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(256, QN_OPAQUE_PACKET_SRC_OTHERS);
    if (p == nullptr)
        return nullptr;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.Data = e.Buf + 64;
    memcpy(e.Data, ip, sizeof(ip));
    e.DataLen = sizeof(ip);
    e.Tail = e.Data + sizeof(ip);
    e.L2Offset = e.L3Offset = 64;
    e.L4Offset = 84;
    e.L4Proto = 17;
    p->L2Len = sizeof(ip);
    QN_DP_WORKER_INPUT in;
    memset(&in, 0, sizeof(in));
    in.InType = in.OutType = 6;
    in.L3Proto = __builtin_bswap16(QN_ETH_TYPE_IPV4);
    memcpy(p->WorkerPriData, &in, sizeof(in));
    p->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] = 0;
    return p;
}

bool StartPipeline(void)
{
    static bool ok = Start() && QN_OpaquePacketCacheInit() == 0 && QN_StatsInit() == 0 && QN_DpKeyInit() == 0;
    return ok;
}

void BM_DescriptorsOnly(benchmark::State &State)
{
    if (!StartPipeline()) {
        State.SkipWithError("pipeline did not start");
        return;
    }
    for (auto _ : State)
        QN_OpaquePacketDestory(LocalPacket());
    State.SetItemsProcessed(State.iterations());
}

void BM_DpProcessFlowHit(benchmark::State &State)
{
    if (!StartPipeline()) {
        State.SkipWithError("pipeline did not start");
        return;
    }
    QN_DpProcess(LocalPacket()); // makes the flow
    for (auto _ : State)
        QN_DpProcess(LocalPacket());
    State.SetItemsProcessed(State.iterations());
}

BENCHMARK(BM_UnorderedMap)->Arg(1000)->Arg(30000);
BENCHMARK(BM_DescriptorsOnly);
BENCHMARK(BM_DpProcessFlowHit);
BENCHMARK(BM_FlowFind)->Arg(1000)->Arg(30000);
BENCHMARK(BM_FlowTableLookup)->Arg(1000)->Arg(30000);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    qnbench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Each run's time per lookup relative to the map's with the same flow count.
    for (const std::string n : {"1000", "30000"}) {
        const std::string base = "BM_UnorderedMap/" + n;
        if (reporter.Ran(base))
            printf("flows=%s find/map=%s lookup/map=%s\n", n.c_str(),
                   reporter.TimeRatio("BM_FlowFind/" + n, base).c_str(),
                   reporter.TimeRatio("BM_FlowTableLookup/" + n, base).c_str());
    }
    if (reporter.Ran("BM_DescriptorsOnly"))
        printf("QN_DpProcess on a flow hit / descriptors alone = %s\n",
               reporter.TimeRatio("BM_DpProcessFlowHit", "BM_DescriptorsOnly").c_str());
    return reporter.ExitCode(argv[0]);
}
