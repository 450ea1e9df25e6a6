// What the configuration task dispatcher costs over its handlers: one Configure_O2C of 1,000
// policy-probe tasks through QN_ProcConfigure (recorder handlers), and the same 1,000 handler calls
// made directly, timed in the same loop. Reports both per task and their ratio.
#include <benchmark/benchmark.h>

#include <time.h>

#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "tessel/common/qn_flex_msg.h"

namespace {

constexpr size_t kTasks = 1000;

uint64_t NowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void BM_ProcConfigure1000(benchmark::State &State)
{
    if (QN_AgentMemModuleRegister() != 0 || QN_FlexMsgInit() != 0 || QN_CommClientMemModuleRegister() != 0) {
        State.SkipWithError("memory modules");
        return;
    }
    std::vector<BaseConfigureO2C> tasks(kTasks);
    std::vector<BaseConfigureO2C *> ptrs;
    std::vector<PolicyProbeConf> items(kTasks);
    for (size_t i = 0; i < kTasks; i++) {
        base_configure__o2_c__init(&tasks[i]);
        policy_probe_conf__init(&items[i]);
        tasks[i].category = QN_CATEGORY_POLICY_PROBE;
        tasks[i].method = QN_METHOD_ADD;
        tasks[i].policyprobeconf = &items[i];
        ptrs.push_back(&tasks[i]);
    }
    ConfigureO2C msg;
    configure__o2_c__init(&msg);
    msg.n_tasks = kTasks;
    msg.tasks = ptrs.data();
    QN_MSG *pmsg = QN_AllocMsg();
    if (pmsg == nullptr) {
        State.SkipWithError("message");
        return;
    }
    const uint32_t arenaStart = pmsg->Pos;
    uint64_t dispatchNs = 0, directNs = 0;
    char err[64];
    for (auto _ : State) {
        pmsg->Pos = arenaStart;
        ConfigureReplyC2O reply;
        configure_reply__c2_o__init(&reply);
        size_t len = sizeof(err);
        uint64_t t0 = NowNs();
        int rc = QN_ProcConfigure(&msg, &reply, pmsg, err, &len);
        uint64_t t1 = NowNs();
        for (size_t i = 0; i < kTasks; i++)
            benchmark::DoNotOptimize(QNCtrl_PolicyProbeConfig(ptrs[i]->policyprobeconf));
        uint64_t t2 = NowNs();
        benchmark::DoNotOptimize(rc);
        dispatchNs += t1 - t0;
        directNs += t2 - t1;
    }
    const double iters = static_cast<double>(State.iterations());
    State.counters["dispatch_ns_per_task"] = static_cast<double>(dispatchNs) / iters / kTasks;
    State.counters["direct_ns_per_task"] = static_cast<double>(directNs) / iters / kTasks;
    State.counters["ratio"] = directNs != 0 ? static_cast<double>(dispatchNs) / static_cast<double>(directNs) : 0;
    QN_FreeMsg(pmsg);
}
BENCHMARK(BM_ProcConfigure1000)->Unit(benchmark::kMicrosecond);

} // namespace

// A run that ends with SkipWithError makes the program end non-zero.
int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv);
}
