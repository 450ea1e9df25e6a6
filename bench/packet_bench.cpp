// Per-packet costs of the checksum and the flow hash, each measured beside a memcpy of the
// same bytes in the same run; the ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "tessel/common/checksum.h"
#include "tessel/common/toeplitz.h"

namespace {

std::vector<uint8_t> Bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 131 + 7);
    return v;
}

void BM_Checksum1500(benchmark::State &state)
{
    auto pkt = Bytes(1500);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pkt.data());
        QN_SUM16 sum = QN_CsumFold(QN_CsumPartial(pkt.data(), 1500, 0));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1500);
}
BENCHMARK(BM_Checksum1500);

void BM_Memcpy1500(benchmark::State &state)
{
    auto pkt = Bytes(1500);
    std::vector<uint8_t> dst(1500);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pkt.data());
        memcpy(dst.data(), pkt.data(), 1500);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1500);
}
BENCHMARK(BM_Memcpy1500);

// Flow hashes read their fields from packets already in cache: a ring of 64 flows.
constexpr int kFlows = 64;

void BM_ToeplitzIPv4(benchmark::State &state)
{
    struct Flow {
        uint32_t src, dst;
        uint16_t sp, dp;
    } flows[kFlows];
    for (int i = 0; i < kFlows; i++)
        flows[i] = {0x0100000aU + (uint32_t)i * 7919U, 0x0200000aU, (uint16_t)(1000 + i), 80};
    int i = 0;
    for (auto _ : state) {
        const Flow &f = flows[i++ & (kFlows - 1)];
        uint32_t h = QN_DoCalcToeplitzHashIPv4(f.src, f.dst, f.sp, f.dp);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_ToeplitzIPv4);

void BM_Memcpy12(benchmark::State &state)
{
    auto in = Bytes(12);
    uint8_t out[12];
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        memcpy(out, in.data(), 12);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy12);

void BM_ToeplitzIPv6(benchmark::State &state)
{
    struct Flow {
        QN_IN6_ADDR src, dst;
        uint16_t sp, dp;
    } flows[kFlows] = {};
    for (int i = 0; i < kFlows; i++) {
        flows[i].src.In6.U6Addr8[0] = 0x20;
        flows[i].src.In6.U6Addr8[15] = (uint8_t)i;
        flows[i].dst.In6.U6Addr8[15] = 1;
        flows[i].sp = (uint16_t)(1000 + i);
        flows[i].dp = 443;
    }
    int i = 0;
    for (auto _ : state) {
        const Flow &f = flows[i++ & (kFlows - 1)];
        uint32_t h = QN_DoCalcToeplitzHashIPv6(&f.src, &f.dst, f.sp, f.dp);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_ToeplitzIPv6);

void BM_Memcpy36(benchmark::State &state)
{
    auto in = Bytes(36);
    uint8_t out[36];
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        memcpy(out, in.data(), 36);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy36);

void PrintRatio(const qnbench::Reporter &Reporter, const char *What, const std::string &A, const std::string &B)
{
    if (Reporter.Ran(A) && Reporter.Ran(B))
        printf("%-36s %6s x memcpy of the same bytes\n", What, Reporter.TimeRatio(A, B).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &Reporter) {
        PrintRatio(Reporter, "checksum of a 1500-byte packet", "BM_Checksum1500", "BM_Memcpy1500");
        PrintRatio(Reporter, "Toeplitz hash of an IPv4 flow", "BM_ToeplitzIPv4", "BM_Memcpy12");
        PrintRatio(Reporter, "Toeplitz hash of an IPv6 flow", "BM_ToeplitzIPv6", "BM_Memcpy36");
    });
}
