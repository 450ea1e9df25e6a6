// QN_RTCFlowStrGetByFiveTuple against an in-process dispatch server whose module 3 answers a
// listing of 10,000 flows (two lines each, as the datapath prints a dual flow), the wanted flow
// last; beside it, in the same run, a plain strstr scan of the same text for the same match
// text. The summary gives the lookup's time as a multiple of the scan's.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench/bench_report.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_dp.h"
#include "tessel/common/dispatch_server.h"
#include "tests/common/qn_test_common.h"

namespace {

constexpr int kFlows = 10000;

std::string FlowLine(int I, bool Reverse)
{
    char buf[1024];
    const unsigned a = 10 + (I >> 16), b = (I >> 8) & 0xFF, c = I & 0xFF;
    snprintf(
        buf, sizeof(buf),
        "flow[%d:%d]           flowid=%d customerid=0 policyid=2147483658(local:10) hashidx=%d "
        "flowhashidx=%d lttindex=0 engineid=0 dir=%d revalver=1 policyver=1 passid=0 "
        "stats=(n_packets=5(Mlan:5 Mwan:0) n_bytes=320(Mlan:320 Mwan:0) n_icmperrorpackets=0(Mlan:0 Mwan:0) "
        "n_icmperrorbytes=0(Mlan:0 Mwan:0) create_time=1700000000 idle_time(s)=1 time_out(s)=60) "
        "match=(vpn=0 ethtype=ip srcip=%s dstip=%s proto=udp srcport=%d dstport=7000) "
        "lan_actions=(output=wan:1 layer-3) wan_actions=(output=tolanmatch-engine layer-3)\n",
        I, Reverse, I * 2 + Reverse, I & 0xFF, I & 0xFF, Reverse,
        Reverse ? "10.203.0.1" : (std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".2").c_str(),
        Reverse ? (std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".2").c_str() : "10.203.0.1",
        40000 + (I % 20000));
    return buf;
}

const std::string &Listing()
{
    static const std::string text = [] {
        std::string t = "Flow Table\nFlow Number: 10000\n";
        for (int i = 0; i < kFlows; i++)
            t += FlowLine(i, false) + FlowLine(i, true);
        return t;
    }();
    return text;
}

QN_DISPATCH_DESC *Answer(QN_DISPATCH_DESC *Desc)
{
    QN_DispatchResetPayload(Desc);
    const std::string &t = Listing();
    QN_DispatchPut(Desc, t.data(), static_cast<uint32_t>(t.size()));
    return Desc;
}

// The last flow's forward key.
QN_RTC_HOST_IPV4_FIVE_TUPLE Wanted()
{
    const int i = kFlows - 1;
    QN_RTC_HOST_IPV4_FIVE_TUPLE t = {};
    t.SrcIpv4 = (static_cast<uint32_t>(10 + (i >> 16)) << 24) | (static_cast<uint32_t>((i >> 8) & 0xFF) << 16) |
                (static_cast<uint32_t>(i & 0xFF) << 8) | 2;
    t.DstIpv4 = 0x0ACB0001;
    t.SrcPort = static_cast<uint16_t>(40000 + (i % 20000));
    t.DstPort = 7000;
    t.Proto = 17;
    return t;
}

bool Start()
{
    static const bool ok = [] {
        if (QN_LibrtcMemModuleEnsure() != 0)
            return false;
        std::vector<uint16_t> ports = qntest::FreePorts(2);
        QN_DispatchSetServerPort(ports[0], ports[1]);
        return QN_DispatchServerInit(0, 0) == 0 && QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, Answer) == 0 &&
               QN_DispatchClientInitNoNotify() == 0;
    }();
    return ok;
}

void BM_QN_RTCFlowStrGetByFiveTuple(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("dispatch server or client did not start");
        return;
    }
    const QN_RTC_HOST_IPV4_FIVE_TUPLE t = Wanted();
    char line[2048];
    for (auto _ : State) {
        line[0] = '\0';
        const QN_ERR_T r = QN_RTCFlowStrGetByFiveTuple(&t, line, sizeof(line));
        if (r != 0) {
            State.SkipWithError("the flow was not found");
            return;
        }
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_QN_RTCFlowStrGetByFiveTuple)->Unit(benchmark::kMillisecond);

void BM_PlainStrstrScan(benchmark::State &State)
{
    const std::string &text = Listing();
    const QN_RTC_HOST_IPV4_FIVE_TUPLE t = Wanted();
    char match[256];
    _QN_RTCFiveTupleToFlowMatchStr(&t, match, sizeof(match));
    for (auto _ : State) {
        const char *p = strstr(text.c_str(), match);
        if (p == nullptr) {
            State.SkipWithError("the flow was not found");
            return;
        }
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PlainStrstrScan)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("BM_QN_RTCFlowStrGetByFiveTuple / BM_PlainStrstrScan: %s\n",
               R.TimeRatio("BM_QN_RTCFlowStrGetByFiveTuple", "BM_PlainStrstrScan").c_str());
    });
}
