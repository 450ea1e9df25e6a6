// Deferred execution: how late periodic timers fire (jitter), and how many work items the
// work queue runs per second.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

uint64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

struct Recorder {
    QN_TIMER_S Timer{};
    std::vector<uint64_t> At;
    std::atomic<size_t> Fired{0};
};

void Record(QN_TIMER_S *T)
{
    auto *r = reinterpret_cast<Recorder *>(QN_TIMER_DATA(T));
    size_t n = r->Fired.load(std::memory_order_relaxed);
    if (n < r->At.size()) {
        r->At[n] = NowNs();
        r->Fired.store(n + 1, std::memory_order_release);
    }
}

// Starts the timer module with some other periodic timers armed beside the measured one.
class TimerSetup {
public:
    explicit TimerSetup(int Others)
    {
        QN_TimerModuleInit(nullptr);
        for (int i = 0; i < Others; i++) {
            busy_.push_back(std::make_unique<QN_TIMER_S>());
            QN_TimerInit(
                busy_.back().get(), [](QN_TIMER_S *) {}, QN_TIMER_TYPE_LOOP, 0);
            QN_TimerMod(busy_.back().get(), 0, 1000000 + static_cast<uint64_t>(i) * 7919);
        }
    }
    ~TimerSetup()
    {
        for (auto &t : busy_)
            QN_TimerDelSync(t.get());
        QN_TimerModuleExit();
    }

private:
    std::vector<std::unique_ptr<QN_TIMER_S>> busy_;
};

void Report(benchmark::State &State, std::vector<double> Us, const char *Prefix)
{
    if (Us.empty())
        return;
    std::sort(Us.begin(), Us.end());
    double sum = 0;
    for (double u : Us)
        sum += u;
    std::string p = Prefix;
    State.counters[p + "_mean_us"] = sum / static_cast<double>(Us.size());
    State.counters[p + "_p50_us"] = Us[Us.size() / 2];
    State.counters[p + "_p99_us"] = Us[Us.size() * 99 / 100];
    State.counters[p + "_max_us"] = Us.back();
}

// One iteration arms a one-shot timer for the given time (µs) and waits for its handler;
// "late" is how long after the requested expiry the handler ran.
void BM_TimerOneShotLateness(benchmark::State &state)
{
    const uint64_t afterNs = static_cast<uint64_t>(state.range(0)) * 1000;
    TimerSetup setup(static_cast<int>(state.range(1)));
    Recorder r;
    r.At.resize(static_cast<size_t>(state.max_iterations) + 1);
    QN_TimerInit(&r.Timer, Record, QN_TIMER_TYPE_SINGLE, 0);
    QN_TIMER_DATA(&r.Timer) = reinterpret_cast<uintptr_t>(&r);
    std::vector<double> lateUs;
    size_t waited = 0;
    for (auto _ : state) {
        uint64_t armed = NowNs();
        QN_TimerMod(&r.Timer, 0, afterNs);
        while (r.Fired.load(std::memory_order_acquire) <= waited)
            std::this_thread::yield();
        lateUs.push_back(static_cast<double>(r.At[waited] - armed - afterNs) / 1000.0);
        waited++;
    }
    QN_TimerDelSync(&r.Timer);
    Report(state, lateUs, "late");
}
BENCHMARK(BM_TimerOneShotLateness)
    ->ArgNames({"after_us", "other_timers"})
    ->Args({1000, 0})
    ->Args({1000, 64})
    ->Args({10000, 0})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// One iteration is one call of a periodic timer's handler; "jitter" is how far each interval
// between two calls is from the period (µs).
void BM_TimerPeriodJitter(benchmark::State &state)
{
    const uint64_t periodNs = static_cast<uint64_t>(state.range(0)) * 1000;
    TimerSetup setup(static_cast<int>(state.range(1)));
    Recorder r;
    r.At.resize(static_cast<size_t>(state.max_iterations) + 1);
    QN_TimerInit(&r.Timer, Record, QN_TIMER_TYPE_LOOP, 0);
    QN_TIMER_DATA(&r.Timer) = reinterpret_cast<uintptr_t>(&r);
    QN_TimerMod(&r.Timer, 0, periodNs);
    size_t waited = 0;
    for (auto _ : state) {
        while (r.Fired.load(std::memory_order_acquire) <= waited)
            std::this_thread::yield();
        waited++;
    }
    QN_TimerDelSync(&r.Timer);
    std::vector<double> jitterUs;
    for (size_t i = 1; i < waited; i++) {
        double interval = static_cast<double>(r.At[i] - r.At[i - 1]);
        jitterUs.push_back(std::abs(interval - static_cast<double>(periodNs)) / 1000.0);
    }
    Report(state, jitterUs, "jitter");
}
BENCHMARK(BM_TimerPeriodJitter)
    ->ArgNames({"period_us", "other_timers"})
    ->Args({1000, 0})
    ->Args({1000, 64})
    ->Args({10000, 0})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

struct CountedWork {
    QN_WORKSTRUCT Work;
    std::atomic<uint64_t> *Runs;
};

void CountRun(QN_WORKSTRUCT *W)
{
    QN_CONTAINER_OF(W, CountedWork, Work)->Runs->fetch_add(1, std::memory_order_relaxed);
}

// One iteration schedules every one of a set of items and waits until all have run; items/s is
// the work queue's throughput at the given pass delay (ms; 0 spins).
void BM_WorkItemThroughput(benchmark::State &state)
{
    const size_t items = static_cast<size_t>(state.range(0));
    QN_WorkQueueSchedDelaySet(static_cast<uint16_t>(state.range(1)));
    QN_WorkQueueInit();
    std::atomic<uint64_t> runs{0};
    std::vector<CountedWork> work(items);
    for (auto &w : work) {
        QN_PrepareWork(&w.Work, CountRun);
        w.Runs = &runs;
    }
    uint64_t expected = 0;
    for (auto _ : state) {
        for (auto &w : work)
            QN_ScheduleWork(&w.Work);
        expected += items;
        while (runs.load(std::memory_order_relaxed) < expected)
            std::this_thread::yield();
    }
    for (auto &w : work) {
        QN_FlushWork(&w.Work);
        QN_DestroyWork(&w.Work);
    }
    QN_WorkQueueExit();
    QN_WorkQueueSchedDelaySet(2);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}
BENCHMARK(BM_WorkItemThroughput)
    ->ArgNames({"items", "delay_ms"})
    ->Args({1, 2})
    ->Args({1024, 2})
    ->Args({1, 0})
    ->Args({1024, 0})
    ->UseRealTime();

} // namespace

// The module's log lines go to a private file that is removed afterwards, not into the table.
int main(int argc, char **argv)
{
    char dir[] = "/tmp/qn_bench_timers.XXXXXX";
    std::string log;
    if (mkdtemp(dir) != nullptr) {
        log = std::string(dir) + "/process.log";
        QN_FileLogInit(log.c_str(), static_cast<uint32_t>(log.size()), 0, 0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!log.empty()) {
        QN_FileLogRelease();
        unlink(log.c_str());
        rmdir(dir);
    }
    return 0;
}
