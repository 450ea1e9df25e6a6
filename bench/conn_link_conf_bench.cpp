// Conversions per second of the controller's tunnel connections (TunnelRttItem, with SLA and
// current-form keys) and links (LinkItem) into the datapath's records, beside unpacking the
// same items from their wire form in the same run; each conversion reports its rate as a share
// of its item's unpacking ("vs_unpack"). A failed conversion ends the program non-zero.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/services/conn_conf.h"
#include "cpe-agent/src/services/link_conf.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

struct Items {
    uint32_t Path[3] = {1, 2, 3};
    std::string CipherKey = "00112233445566778899aabbccddeeff";
    std::string HmacKey = "00112233445566778899aabbccddeeff00112233";
    Sla SlaPb = SLA__INIT;
    CryptoConf Crypto = CRYPTO_CONF__INIT;
    TunnelRttItem Tunnel = TUNNEL_RTT_ITEM__INIT;
    LinkPeer Init = LINK_PEER__INIT, Resp = LINK_PEER__INIT;
    LinkItem Link = LINK_ITEM__INIT;
    std::vector<uint8_t> TunnelWire, LinkWire;
    Items()
    {
        SlaPb.latencylow = 10, SlaPb.latencyhigh = 100, SlaPb.jitterlow = 1, SlaPb.jitterhigh = 9;
        Crypto.cryptosuite = 3;
        Crypto.has_cipherkeylen = 1, Crypto.cipherkeylen = 16;
        Crypto.has_hmackeylen = 1, Crypto.hmackeylen = 20;
        Crypto.cipherkey = &CipherKey[0];
        Crypto.hmackey = &HmacKey[0];
        Tunnel.netid = 1, Tunnel.vni = 2, Tunnel.label = 1234;
        Tunnel.n_path = 3, Tunnel.path = Path;
        Tunnel.has_kainterval = 1, Tunnel.kainterval = 5;
        Tunnel.has_katimeout = 1, Tunnel.katimeout = 20;
        Tunnel.has_tunneltype = 1, Tunnel.tunneltype = 2;
        Tunnel.sla = &SlaPb;
        Tunnel.cryptoconf = &Crypto;
        Init.customerid = 1, Init.clientid = 2, Init.wanid = 1;
        Resp.customerid = 3, Resp.clientid = 4, Resp.wanid = 2, Resp.has_port = 1, Resp.port = 4500;
        Link.linkid = 77, Link.linktype = 2, Link.initiator = &Init, Link.responder = &Resp;
        Link.has_role = 1, Link.role = 0;
        TunnelWire.resize(tunnel_rtt_item__get_packed_size(&Tunnel));
        tunnel_rtt_item__pack(&Tunnel, TunnelWire.data());
        LinkWire.resize(link_item__get_packed_size(&Link));
        link_item__pack(&Link, LinkWire.data());
    }
};

Items &TheItems()
{
    static Items items;
    return items;
}

void BM_UnpackTunnel(benchmark::State &State)
{
    Items &it = TheItems();
    for (auto _ : State) {
        TunnelRttItem *m = tunnel_rtt_item__unpack(nullptr, it.TunnelWire.size(), it.TunnelWire.data());
        benchmark::DoNotOptimize(m);
        tunnel_rtt_item__free_unpacked(m, nullptr);
    }
    State.SetItemsProcessed(State.iterations());
}

void BM_ConvertTunnel(benchmark::State &State)
{
    Items &it = TheItems();
    QN_CONF_CONN conn;
    for (auto _ : State) {
        memset(&conn, 0, sizeof(conn));
        BOOL history = FALSE;
        if (QN_PbToConfConn(&it.Tunnel, &conn, &history) != 0) {
            State.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(conn);
    }
    State.SetItemsProcessed(State.iterations());
}

void BM_UnpackLink(benchmark::State &State)
{
    Items &it = TheItems();
    for (auto _ : State) {
        LinkItem *m = link_item__unpack(nullptr, it.LinkWire.size(), it.LinkWire.data());
        benchmark::DoNotOptimize(m);
        link_item__free_unpacked(m, nullptr);
    }
    State.SetItemsProcessed(State.iterations());
}

void BM_ConvertLink(benchmark::State &State)
{
    Items &it = TheItems();
    QN_CONF_LINK link;
    for (auto _ : State) {
        memset(&link, 0, sizeof(link));
        BOOL history = FALSE;
        if (QN_PbToConfLink(&it.Link, &link, &history) != 0) {
            State.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(link);
    }
    State.SetItemsProcessed(State.iterations());
}

BENCHMARK(BM_UnpackTunnel);
BENCHMARK(BM_ConvertTunnel);
BENCHMARK(BM_UnpackLink);
BENCHMARK(BM_ConvertLink);

} // namespace

int main(int argc, char **argv)
{
    // The conversions log each item: keep the benchmark's output to its numbers.
    QN_FileLogInit("/dev/null", sizeof("/dev/null") - 1, 0, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char *const kItems[][3] = {{"unpack tunnel", "BM_UnpackTunnel", ""},
                                     {"convert tunnel", "BM_ConvertTunnel", "BM_UnpackTunnel"},
                                     {"unpack link", "BM_UnpackLink", ""},
                                     {"convert link", "BM_ConvertLink", "BM_UnpackLink"}};
    // vs_unpack: a conversion's items per second as a share of its item's unpacking.
    qnbench::Reporter reporter([&](const qnbench::Reporter &Kept, benchmark::BenchmarkReporter::Run &Run) {
        for (const auto &item : kItems) {
            const double base = item[2][0] != '\0' ? Kept.Counter(item[2], "items_per_second") : 0;
            if (Run.benchmark_name() == item[1] && base > 0)
                Run.counters["vs_unpack"] = qnbench::Reporter::Value(Run, "items_per_second") / base;
        }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("\nitems per second:\n");
    for (const auto &item : kItems) {
        if (reporter.Failure(item[1]) != nullptr)
            printf("  %-15s failed: %s\n", item[0], reporter.Failure(item[1]));
        else if (reporter.Find(item[1]) != nullptr)
            printf("  %-15s %12.0f\n", item[0], reporter.Counter(item[1], "items_per_second"));
    }
    QN_FileLogRelease();
    return reporter.ExitCode(argv[0]);
}
