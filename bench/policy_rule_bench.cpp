// What converting a controller policy item into the rule record costs, beside unpacking the
// same item from its wire bytes in the same run:
//   BM_PbToConfPolicyRule   zero a record and convert the unpacked item (8 destination
//                           addresses, 4 port ranges, 2 protocols, a WAN and a LAN output)
//   BM_UnpackPolicyItem     unpack the item's bytes and free the result (the baseline)
// The summary prints conversions per second and the time ratio; nothing here fails a build.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPbToConfRule.h"

namespace {

// One policy item kept in both forms the benchmarks need: the packed bytes for the unpacking
// baseline and the unpacked message for the conversion.
struct Sample {
    std::vector<uint8_t> Wire;
    PolicyItem *Item = nullptr;
    // The message parts are locals that point at each other, so they die with the constructor.
    // Packing copies their content into Wire, and Item is then unpacked from those bytes, so
    // neither member refers to the stack afterwards.
    Sample()
    {
        PolicyItem p = POLICY_ITEM__INIT;
        BaseForward f = BASE_FORWARD__INIT;
        PolicyMatch m = POLICY_MATCH__INIT;
        PolicyAction a = POLICY_ACTION__INIT;
        FiveTuple t = FIVE_TUPLE__INIT;
        f.id = 4242;
        f.zone = 1;
        f.has_vpnid = 1;
        f.vpnid = 3;
        // Both the presence flag and the value become 1. An optional scalar whose has_ flag is
        // unset is left out when packing, whatever its value.
        f.has_revalflag = f.revalflag = 1;
        IpType ips[8];
        IpType *ipp[8];
        for (int i = 0; i < 8; i++) {
            ip_type__init(&ips[i]);
            ips[i].has_ip = 1;
            ips[i].ip = 0x0A000001U + static_cast<uint32_t>(i);
            ipp[i] = &ips[i];
        }
        Range ports[4];
        Range *pp[4];
        for (int i = 0; i < 4; i++) {
            range__init(&ports[i]);
            // The ranges begin at 7000, 7010, 7020 and 7030. With a length of 5 no two of them
            // touch.
            ports[i].begin = 7000 + 10 * static_cast<uint32_t>(i);
            ports[i].has_len = 1;
            ports[i].len = 5;
            pp[i] = &ports[i];
        }
        uint32_t protos[2] = {6, 17};
        t.n_dstips = 8;
        t.dstips = ipp;
        t.n_dstports = 4;
        t.dstports = pp;
        t.n_ipproto = 2;
        t.ipproto = protos;
        m.fivetuple = &t;
        PolicyWan wan = POLICY_WAN__INIT;
        wan.id = 1;
        wan.has_priority = 1;
        wan.priority = 1;
        PolicyLan lan = POLICY_LAN__INIT;
        lan.id = 2;
        PolicyOutput outs[2] = {POLICY_OUTPUT__INIT, POLICY_OUTPUT__INIT};
        outs[0].outputtype = 2;
        outs[0].wan = &wan;
        outs[1].outputtype = 1;
        outs[1].lan = &lan;
        PolicyOutput *op[2] = {&outs[0], &outs[1]};
        a.has_strategy = 1;
        a.strategy = 0;
        a.n_policyoutput = 2;
        a.policyoutput = op;
        p.forwardparams = &f;
        p.match = &m;
        p.action = &a;
        // The size is taken once the whole tree is linked, because packing writes into the buffer
        // without checking its bounds.
        Wire.resize(policy_item__get_packed_size(&p));
        policy_item__pack(&p, Wire.data());
        Item = policy_item__unpack(nullptr, Wire.size(), Wire.data());
    }
    ~Sample() { policy_item__free_unpacked(Item, nullptr); }
};

Sample &TheSample()
{
    // Built on the first call and then shared, so both benchmarks work on the same item and its
    // construction stays outside their timed loops.
    static Sample s;
    return s;
}

void BM_PbToConfPolicyRule(benchmark::State &State)
{
    Sample &s = TheSample();
    std::unique_ptr<QN_CONF_RULE> rule(new QN_CONF_RULE());
    for (auto _ : State) {
        // Zeroing is part of the measured cost and keeps results of the previous pass out of the
        // next conversion.
        memset(rule.get(), 0, sizeof(*rule));
        BOOL a = FALSE, b = FALSE, c = FALSE;
        if (QN_PbToConfPolicyRule(s.Item, rule.get(), &a, &b, &c) != 0) {
            State.SkipWithError("conversion failed");
            return;
        }
        benchmark::DoNotOptimize(rule->Match.DstIpNum);
    }
}
BENCHMARK(BM_PbToConfPolicyRule);

void BM_UnpackPolicyItem(benchmark::State &State)
{
    Sample &s = TheSample();
    for (auto _ : State) {
        PolicyItem *m = policy_item__unpack(nullptr, s.Wire.size(), s.Wire.data());
        if (m == nullptr) {
            State.SkipWithError("unpack failed");
            return;
        }
        benchmark::DoNotOptimize(m->forwardparams);
        // Freed in every pass, so the baseline covers allocation and release as well as parsing.
        policy_item__free_unpacked(m, nullptr);
    }
}
BENCHMARK(BM_UnpackPolicyItem);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const double s = R.Seconds("BM_PbToConfPolicyRule");
        // A time of 0 prints 0 instead of dividing by it; 2 microseconds per conversion would
        // print 500000.
        printf("policy item to rule record: %.0f conversions/s\n", s > 0 ? 1.0 / s : 0.0);
        printf("ratio conversion / unpacking the same item: %s\n",
               R.TimeRatio("BM_PbToConfPolicyRule", "BM_UnpackPolicyItem").c_str());
    });
}
