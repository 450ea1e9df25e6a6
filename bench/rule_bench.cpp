// The rule engine on the packet path. (1) The Policy table's walk with 65,536 rules in one zone
// (each: a source /24, a destination port, UDP), the deciding rule first, in the middle and
// last, beside a plain first-match scan of the same rules held in a std::vector. (2) Packets per
// second through QN_DpProcess when every packet starts a new flow (the whole new-flow pipeline
// and the insertion), beside flow hits on the same descriptors. (3) New flows per second through
// QN_RuleTableLookup with a SNAT-table rule that masquerades every flow behind its output,
// beside the same lookup without the rule. (4) Revalidations per second of a flow whose rule
// still decides the same, beside flow-table lookups of the valid flow. Ratios are printed after
// the table.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

constexpr uint32_t kRules = 65536;

// The same rule as the table holds it, for the plain scan.
struct PlainRule {
    uint32_t Net, Mask; // host order
    uint16_t PortLo, PortHi;
    uint8_t Proto;
    uint32_t Id;
};
std::vector<PlainRule> s_Plain;

uint32_t NetOf(uint32_t I)
{
    return 0x0a000000U | (I << 8); // 10.x.y.0/24
}

uint16_t PortOf(uint32_t I)
{
    return static_cast<uint16_t>(1000 + I % 60000);
}

bool s_Started = false;

bool Start(void)
{
    static bool ok = [] {
        QN_RcuRegisterThread();
        QN_TimerModuleInit(nullptr);
        QN_FlexMsgInit();
        QN_WorkQueueInit();
        return QN_OpaquePacketCacheInit() == 0 && QN_StatsInit() == 0 && QN_IPSetInit() == 0 && QN_RuleInit() == 0 &&
               QN_DpKeyInit() == 0 && QN_FlowInit() == 0;
    }();
    return ok;
}

// 65,536 Policy rules in zone 1 of a table of their own (the built-in policies moved aside).
bool FillPolicy(void)
{
    if (s_Started)
        return true;
    if (!Start())
        return false;
    _QN_RuleTableExit(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (_QN_RuleTableInit(QN_CONF_RULE_TBL_TYPE_POLICY) != 0)
        return false;
    std::unique_ptr<QN_CONF_RULE> r(new QN_CONF_RULE());
    for (uint32_t i = 0; i < kRules; i++) {
        memset(r.get(), 0, sizeof(*r));
        r->Zone = 1;
        r->VpnId = QN_RULE_VPN_ANY;
        r->Id = i + 2;
        r->PreId = 1;
        r->CustomerId = 1;
        r->Flags = QN_CONF_RULE_L3;
        QN_CONF_RULE_MATCH &m = r->Match;
        m.SrcIpNum = 1;
        m.Src.Ip[0].Ip = NetOf(i);
        m.Src.Ip[0].Mask = 24;
        m.DstPortNum = 1;
        m.DstPort[0] = {PortOf(i), PortOf(i)};
        m.ProtoNum = 1;
        m.Proto[0] = 17;
        r->Actions.OutputNum = 1; // normal: the key's own output
        if (QN_RuleConfig(r.get(), QN_CONF_RULE_OP_TYPE_INSERT, QN_CONF_RULE_TBL_TYPE_POLICY) != 0)
            return false;
        s_Plain.push_back({NetOf(i), 0xFFFFFF00U, PortOf(i), PortOf(i), 17, i + 2});
    }
    s_Started = true;
    return true;
}

QN_DP_KEY KeyFor(uint32_t I)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = 17;
    k.FlowKey.Ip.V4.SrcAddr = htonl(NetOf(I) | 5);
    k.FlowKey.Ip.V4.DstAddr = htonl(0xc0000201U);
    k.FlowKey.SrcPort = 40000;
    k.FlowKey.DstPort = PortOf(I);
    k.InPortType = QN_CONF_DP_IF_TYPE_LOCAL;
    k.OutPortType = QN_CONF_DP_IF_TYPE_WAN;
    k.OutPortId = 1;
    return k;
}

uint32_t Where(int64_t Arg)
{
    return Arg == 0 ? 0 : Arg == 1 ? kRules / 2 : kRules - 1;
}

void BM_PolicyTableLookup(benchmark::State &State)
{
    if (!FillPolicy()) {
        State.SkipWithError("rule tables did not fill");
        return;
    }
    const uint32_t want = Where(State.range(0));
    const QN_DP_KEY key = KeyFor(want);
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr) {
        State.SkipWithError("no dual flow");
        return;
    }
    QN_DualFlowInitFromKey(&key, d);
    for (auto _ : State) {
        QN_DP_KEY k = key;
        QN_RcuReadGuard g;
        int r = _QN_PolicyTableLookup(&k, 0, 0, d);
        benchmark::DoNotOptimize(r);
    }
    if (d->Flow[0].PolicyId != want + 2)
        State.SkipWithError("another rule decided");
    QN_DualFlowUnref(d);
    State.SetItemsProcessed(State.iterations());
}

void BM_PlainScan(benchmark::State &State)
{
    if (!FillPolicy()) {
        State.SkipWithError("rule tables did not fill");
        return;
    }
    const uint32_t want = Where(State.range(0));
    const QN_DP_KEY key = KeyFor(want);
    uint32_t found = 0;
    for (auto _ : State) {
        const uint32_t src = ntohl(key.FlowKey.Ip.V4.SrcAddr);
        found = 0;
        for (const PlainRule &r : s_Plain)
            if ((src & r.Mask) == r.Net && key.FlowKey.DstPort >= r.PortLo && key.FlowKey.DstPort <= r.PortHi &&
                key.FlowKey.Proto == r.Proto) {
                found = r.Id;
                break;
            }
        benchmark::DoNotOptimize(found);
    }
    if (found != want + 2)
        State.SkipWithError("the scan found another rule");
    State.SetItemsProcessed(State.iterations());
}

// A UDP packet from the local host back to it, from source port Port, as a descriptor.
QN_OPAQUE_PACKET *LocalPacket(uint16_t Port)
{
    uint8_t ip[] = {0x45, 0, 0, 32, 0,    0,    0x40, 0,    64, 17, 0, 0, 10, 0, 0, 1,
                    10,   0, 0, 2,  0x03, 0xe8, 0x1b, 0x58, 0,  12, 0, 0, 1,  2, 3, 4};
    ip[20] = static_cast<uint8_t>(Port >> 8);
    ip[21] = static_cast<uint8_t>(Port);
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

// The built-in policies again, for the pipeline runs.
bool StartPipeline(void)
{
    if (!Start())
        return false;
    if (s_Started) {
        QN_FlowExit();
        QN_RuleExit();
        s_Started = false;
        if (QN_RuleInit() != 0 || QN_FlowInit() != 0)
            return false;
    }
    return true;
}

void BM_DpProcessFlowHit(benchmark::State &State)
{
    if (!StartPipeline()) {
        State.SkipWithError("pipeline did not start");
        return;
    }
    QN_DpProcess(LocalPacket(1000)); // makes the flow
    for (auto _ : State)
        QN_DpProcess(LocalPacket(1000));
    State.SetItemsProcessed(State.iterations());
}

void BM_DpProcessNewFlow(benchmark::State &State)
{
    if (!StartPipeline()) {
        State.SkipWithError("pipeline did not start");
        return;
    }
    // Every packet has a source port of its own; the table is emptied, outside the timing,
    // before the ports come round again.
    uint32_t n = 0;
    for (auto _ : State) {
        QN_DpProcess(LocalPacket(static_cast<uint16_t>(2000 + n)));
        if (++n == 8192) {
            State.PauseTiming();
            n = 0;
            QN_FlowExit();
            QN_FlowInit();
            State.ResumeTiming();
        }
    }
    State.SetItemsProcessed(State.iterations());
}

int Masquerade(uint32_t, uint8_t, uint32_t, uint32_t, QN_INET_ADDR *Addr)
{
    memset(Addr, 0, sizeof(*Addr));
    Addr->Ip = htonl(0xc0000263U);
    return 0;
}

// Arg 0: no SNAT-table rule; 1: one rule masquerading every UDP flow.
void BM_RuleTableLookupNewFlow(benchmark::State &State)
{
    if (!StartPipeline()) {
        State.SkipWithError("pipeline did not start");
        return;
    }
    QN_RuleSnatMasqueradeFnSet(Masquerade);
    QN_RuleTableFlush(QN_CONF_RULE_TBL_TYPE_SNAT);
    if (State.range(0) == 1) {
        std::string cmd = "insert zone=0 vpn=any customer=1 preid=0 id=900 timestamp=0 match=(proto=17) actions=(snat)";
        if (QN_SnatRuleCmdConfig(&cmd[0]) < 0) {
            State.SkipWithError("the SNAT-table rule was refused");
            return;
        }
    }
    QN_DP_KEY key = KeyFor(7);
    uint32_t n = 0;
    int64_t made = 0;
    for (auto _ : State) {
        QN_DP_KEY k = key;
        k.FlowKey.SrcPort = static_cast<uint16_t>(2000 + n);
        QN_FLOW *f = nullptr;
        made += QN_RuleTableLookup(&k, 0, 0, nullptr, 100, &f) > 0;
        if (f != nullptr)
            QN_FlowUnref(f);
        if (++n == 8192) {
            State.PauseTiming();
            n = 0;
            QN_FlowExit();
            QN_FlowInit();
            State.ResumeTiming();
        }
    }
    if (made != static_cast<int64_t>(State.iterations()))
        State.SkipWithError("a lookup made no flow");
    QN_RuleTableFlush(QN_CONF_RULE_TBL_TYPE_SNAT);
    State.SetItemsProcessed(State.iterations());
}

// Arg 0: flow-table lookups of a valid flow; 1: revalidations of it that keep it.
void BM_FlowRevalidation(benchmark::State &State)
{
    if (!StartPipeline()) {
        State.SkipWithError("pipeline did not start");
        return;
    }
    // Local to local: the flow-table lookup finds its output up without an interface.
    QN_DP_KEY key = KeyFor(9);
    key.OutPortType = QN_CONF_DP_IF_TYPE_LOCAL;
    key.OutPortId = 0;
    QN_DP_KEY first = key;
    QN_FLOW *f = nullptr;
    if (QN_RuleTableLookup(&first, 0, 0, nullptr, 100, &f) <= 0 || f == nullptr) {
        State.SkipWithError("no flow");
        return;
    }
    const bool reval = State.range(0) == 1;
    int64_t ok = 0;
    for (auto _ : State) {
        QN_DP_KEY k = key;
        if (reval) {
            ok += QN_RuleTableRevalidateFlowForPolicy(&k, 0, nullptr, 100, &f) == 0 && f != nullptr;
        } else {
            QN_FLOW *hit = nullptr;
            ok += QN_FlowTableLookup(&k, 0, nullptr, 100, 0, 0, &hit) > 0;
            if (hit != nullptr)
                QN_FlowUnref(hit);
        }
    }
    if (f != nullptr)
        QN_FlowUnref(f);
    if (ok != static_cast<int64_t>(State.iterations()))
        State.SkipWithError("the flow did not stay");
    State.SetItemsProcessed(State.iterations());
}

BENCHMARK(BM_PlainScan)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_RuleTableLookupNewFlow)->Arg(0)->Arg(1);
BENCHMARK(BM_FlowRevalidation)->Arg(0)->Arg(1);
BENCHMARK(BM_PolicyTableLookup)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_DpProcessFlowHit);
BENCHMARK(BM_DpProcessNewFlow);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const char *where[] = {"first", "middle", "last"};
        for (int i = 0; i < 3; i++) {
            const std::string arg = std::to_string(i);
            if (R.Ran("BM_PlainScan/" + arg))
                printf("policy walk / plain scan, hit %s of 65536: %s\n", where[i],
                       R.TimeRatio("BM_PolicyTableLookup/" + arg, "BM_PlainScan/" + arg).c_str());
        }
        if (R.Ran("BM_DpProcessFlowHit"))
            printf("QN_DpProcess: a new flow per packet / a flow hit = %s\n",
                   R.TimeRatio("BM_DpProcessNewFlow", "BM_DpProcessFlowHit").c_str());
        if (R.Ran("BM_RuleTableLookupNewFlow/0"))
            printf("QN_RuleTableLookup new flows: masquerading SNAT-table rule / no SNAT = %s\n",
                   R.TimeRatio("BM_RuleTableLookupNewFlow/1", "BM_RuleTableLookupNewFlow/0").c_str());
        if (R.Ran("BM_FlowRevalidation/0"))
            printf("a revalidation that keeps the flow / a lookup of the valid flow = %s\n",
                   R.TimeRatio("BM_FlowRevalidation/1", "BM_FlowRevalidation/0").c_str());
    });
}
