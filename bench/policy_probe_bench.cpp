// QN_PolicyProbeTestDpKey over 512 entries of one policy, which all share a bucket, beside a
// plain first-match loop over the same echo-id ranges in an array. Argument 0: the key hits the
// entry walked first; 1: the one walked last (the walk runs from the newest entry).
#include <string.h>

#include <vector>

#include "bench/bench_report.h"
#include "qnconn/flow/qn_flow_key.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

constexpr uint32_t kEntries = 512;
constexpr uint32_t kPolicy = 7;

struct Range {
    uint32_t Customer, Policy, Sub;
    uint16_t Low, High;
};

std::vector<Range> &Ranges()
{
    static std::vector<Range> r;
    return r;
}

void Fill()
{
    static bool done = [] {
        QN_RcuEnsureThreadRegistered();
        QN_FlexMsgInit();
        if (QN_PolicyProbeInit() != 0)
            abort();
        for (uint32_t i = 0; i < kEntries; i++) {
            QN_CONF_POLICY_PROBE_ENTRY e;
            memset(&e, 0, sizeof(e));
            e.CustomerId = 1;
            e.PolicyId = kPolicy;
            e.ProbeSubId = i;
            e.TimeOut = 3600;
            e.Icmp.Enable = 1;
            e.Icmp.LowerEchoId = static_cast<uint16_t>(i * 100);
            e.Icmp.UpperEchoId = static_cast<uint16_t>(i * 100 + 99);
            e.Output.Type = QN_CONF_DP_IF_TYPE_WAN;
            e.Output.Id = i;
            if (QN_PolicyProbeConfig(&e, QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY) != 0)
                abort();
        }
        // The array in the table's walk order: newest first.
        for (uint32_t i = kEntries; i-- > 0;)
            Ranges().push_back({1, kPolicy, i, static_cast<uint16_t>(i * 100), static_cast<uint16_t>(i * 100 + 99)});
        return true;
    }();
    (void)done;
}

// The echo id of the entry walked first (arg 0) or last (arg 1).
uint16_t EchoId(int64_t Arg)
{
    return Arg == 0 ? static_cast<uint16_t>((kEntries - 1) * 100 + 50) : 50;
}

void BM_PolicyProbeTestDpKey(benchmark::State &State)
{
    Fill();
    QN_DP_KEY key;
    memset(&key, 0, sizeof(key));
    key.FlowKey.Proto = 1;
    key.FlowKey.SrcPort = EchoId(State.range(0));
    uint32_t sub = 0;
    for (auto _ : State) {
        bool hit = QN_PolicyProbeTestDpKey(&key, 1, kPolicy, &sub);
        benchmark::DoNotOptimize(hit);
        benchmark::DoNotOptimize(sub);
    }
}

void BM_PlainRangeLoop(benchmark::State &State)
{
    Fill();
    const std::vector<Range> &r = Ranges();
    const uint16_t port = EchoId(State.range(0));
    uint32_t sub = 0;
    for (auto _ : State) {
        bool hit = false;
        for (const Range &x : r) {
            if (x.Customer == 1 && x.Policy == kPolicy && port >= x.Low && port <= x.High) {
                sub = x.Sub;
                hit = true;
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
        benchmark::DoNotOptimize(sub);
    }
}

BENCHMARK(BM_PlainRangeLoop)->Arg(0)->Arg(1);
BENCHMARK(BM_PolicyProbeTestDpKey)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const char *where[] = {"first", "last"};
        for (int i = 0; i < 2; i++) {
            const std::string arg = std::to_string(i);
            if (R.Ran("BM_PlainRangeLoop/" + arg))
                printf("policy-probe key test / plain range loop, 512 entries in one bucket, hit %s: %s\n", where[i],
                       R.TimeRatio("BM_PolicyProbeTestDpKey/" + arg, "BM_PlainRangeLoop/" + arg).c_str());
        }
    });
}
