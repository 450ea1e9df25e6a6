#include <string.h>

#include <atomic>

#include "bench/bench_report.h"
#include "qnconn/qos/qn_ratelimit_dp.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

// Two rate limits of a flow, resolved once: the flow's status then carries their mids, as the
// flow data does between packets. The rates are high enough that every packet passes.
struct World {
    QN_RL_STATUS Status;
    World()
    {
        QN_RcuRegisterThread();
        QN_TimerModuleInit(nullptr);
        if (QN_RateLimitInit(0) != 0)
            abort();
        for (uint32_t id : {1u, 2u}) {
            QN_CONF_RATELIMIT c;
            memset(&c, 0, sizeof(c));
            c.CustomerId = 1;
            c.RateLimitId = id;
            c.BucketRate = 4000000000U;
            c.CBS = 100000000000ULL;
            if (QN_CtlRLAdd(&c, nullptr) != 0)
                abort();
        }
        memset(&Status, 0, sizeof(Status));
        Status.Entry[0] = {1, 1, 0, 0, 0};
        Status.Entry[1] = {1, 2, 0, 0, 0};
        uint8_t a[16] = {10, 0, 0, 1};
        _QN_RateLimitCheck(1, a, a, 1, QN_RL_PKT_TCP_DATA, 1400, &Status);
    }
};

World &W()
{
    static World w;
    return w;
}

void BM_QN_RateLimitCheck(benchmark::State &State)
{
    World &w = W();
    uint8_t a[16] = {10, 0, 0, 1};
    for (auto _ : State) {
        int r = _QN_RateLimitCheck(1, a, a, 1, QN_RL_PKT_TCP_DATA, 1400, &w.Status);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_QN_RateLimitCheck);

std::atomic<int64_t> s_PlainBucket{1LL << 62};

void BM_PlainAtomicSubtract(benchmark::State &State)
{
    for (auto _ : State) {
        int64_t left = s_PlainBucket.fetch_sub(1400, std::memory_order_acq_rel);
        benchmark::DoNotOptimize(left);
    }
}
BENCHMARK(BM_PlainAtomicSubtract);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("BM_QN_RateLimitCheck / BM_PlainAtomicSubtract: %s\n",
               R.TimeRatio("BM_QN_RateLimitCheck", "BM_PlainAtomicSubtract").c_str());
    });
}
