// The engine's checksum library beside a plain loop that sums the same 1500 bytes 16 bits at a
// time, in the same run: the summary prints how many times faster the library is (goal: 4 or
// more), for the bare sum and for the TCP checksum of a whole 1500-byte IPv4 packet.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/bench_report.h"
#include "engine/lib/checksum/orvexUtilChksum.h"

namespace {

constexpr size_t kLen = 1500;

std::vector<uint8_t> Packet()
{
    std::vector<uint8_t> v(kLen);
    for (size_t i = 0; i < kLen; i++)
        v[i] = static_cast<uint8_t>(i * 131 + 7);
    v[0] = 0x45;
    v[2] = kLen >> 8;
    v[3] = kLen & 0xff;
    v[9] = 6;
    return v;
}

// The baseline: one big-endian 16-bit word per step, end-around carry at the end.
uint16_t PlainSum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void BM_PlainSum1500(benchmark::State &state)
{
    auto pkt = Packet();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pkt.data());
        benchmark::DoNotOptimize(PlainSum(pkt.data(), kLen));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_PlainSum1500);

void BM_EngineSum1500(benchmark::State &state)
{
    auto pkt = Packet();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pkt.data());
        benchmark::DoNotOptimize(ORV_UtilChecksumFold(ORV_UtilChecksumPartial(pkt.data(), kLen, 0)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_EngineSum1500);

void BM_EngineTcpChecksum1500(benchmark::State &state)
{
    auto pkt = Packet();
    for (auto _ : state) {
        ORV_UtilIp4AlignedChecksums(pkt.data(), kLen, ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_CHKSUM_TCP);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen);
}
BENCHMARK(BM_EngineTcpChecksum1500);

void PrintRatio(const qnbench::Reporter &Reporter, const char *What, const std::string &Plain, const std::string &Eng)
{
    if (Reporter.Ran(Plain) && Reporter.Ran(Eng))
        printf("%-44s %6s x faster than the plain 16-bit loop\n", What, Reporter.TimeRatio(Plain, Eng).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &Reporter) {
        PrintRatio(Reporter, "sum of 1500 bytes", "BM_PlainSum1500", "BM_EngineSum1500");
        PrintRatio(Reporter, "IPv4 header and TCP checksum, 1500 bytes", "BM_PlainSum1500", "BM_EngineTcpChecksum1500");
    });
}
