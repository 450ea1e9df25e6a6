// QN_RTCIpsetAddEntry round trips per second against the real set engine, beside a bare dispatch
// round trip that carries a text of the same size to a handler that only answers 0: the ratio
// is what the client's own work and the engine's add cost over the channel itself.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

const char *kSet = "bench_set";

// The entry of round I: one of 4096 addresses, so the set stays within its size; an address
// added again is answered 0 (the engine's "exists" folds into success).
std::string Entry(uint64_t I)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "10.%u.%u.%u/32", static_cast<unsigned>((I >> 16) & 0xFF),
             static_cast<unsigned>((I >> 8) & 0xFF), static_cast<unsigned>(I & 0xFF));
    return buf;
}

QN_DISPATCH_DESC *Answer(QN_DISPATCH_DESC *Desc)
{
    QN_DispatchSetRetCode(Desc, 0);
    return Desc;
}

void BM_IpsetAddEntry(benchmark::State &State)
{
    uint64_t i = 0;
    for (auto _ : State) {
        const std::string e = Entry(i++ % 4096);
        if (QN_RTCIpsetAddEntry(kSet, e.c_str()) != 0) {
            State.SkipWithError("the set engine refused an add");
            break;
        }
    }
    State.counters["adds_per_s"] =
        benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareDispatch(benchmark::State &State)
{
    uint64_t i = 0;
    for (auto _ : State) {
        const std::string text = std::string("add ") + kSet + " " + Entry(i++ % 4096);
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(2048);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DEBUG, 1);
        QN_DispatchPrintf(d, "%s", text.c_str());
        int rc = QN_DispatchConfigure(d);
        QN_DispatchFreeDesc(d);
        if (rc != 0) {
            State.SkipWithError("the exchange failed");
            break;
        }
    }
    State.counters["trips_per_s"] =
        benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareDispatch)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_IpsetAddEntry)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Free ports near the top of the unprivileged range, tried until the server starts.
bool StartServer()
{
    for (uint16_t port = 47100; port < 47300; port += 2) {
        QN_DispatchSetServerPort(port, static_cast<uint16_t>(port + 1));
        if (QN_DispatchServerInit(0, 0) == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QN_FlexMsgInit();
    QN_TimerModuleInit(nullptr);
    QN_WorkQueueInit();
    QN_LibrtcMemModuleRegister();
    if (QN_IPSetInit() != 0 || QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DEBUG, Answer) != 0) {
        fprintf(stderr, "bench_rtc_ipset: the set engine did not start\n");
        return 1;
    }
    QN_DispatchServerSetOwner(getuid());
    if (!StartServer() || QN_DispatchClientInitNoNotify() != 0 || QN_RTCIpsetHashNetCreate(kSet, 0) != 0) {
        fprintf(stderr, "bench_rtc_ipset: the dispatch channel did not start\n");
        return 1;
    }
    int rc = qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const double adds = R.Counter("BM_IpsetAddEntry/min_time:2.000", "adds_per_s");
        const double trips = R.Counter("BM_BareDispatch/min_time:2.000", "trips_per_s");
        printf("set additions per second %.0f, bare dispatch round trips per second %.0f", adds, trips);
        if (adds > 0 && trips > 0)
            printf(", ratio %.2f", adds / trips);
        printf("\n");
    });
    QN_DispatchClientExit();
    QN_DispatchServerExit();
    QN_IPSetExit();
    return rc;
}
