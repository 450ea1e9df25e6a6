// The engine's checksum library beside a plain loop that sums the same 1500 bytes 16 bits at a
// time, in the same run: the summary prints how many times faster the library is (goal: 4 or
// more), for the bare sum and for the TCP checksum of a whole 1500-byte IPv4 packet. And one
// 1448-byte TCP segment of a plain (default) flow through the engine's event step, its packet
// recycled by the fake platform that takes the engine's output, beside a plain loop that copies
// the same payload into a ring (goal: 4 times the copy or less); the bytes one TCP flow takes
// (goal: 512 or less).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <deque>
#include <vector>

#include "bench/bench_report.h"
#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineScheduler.h"
#include "tessel/common/opaque_packet.h"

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

// ---- one segment through the event step ----

constexpr uint32_t kSegPayload = 1448;
constexpr uint32_t kSegL3 = 20 + 20 + kSegPayload;

QN_OPAQUE_PACKET *g_Spare = nullptr; // the packet the engine sent last, kept for the next round

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
        if (g_Spare)
            QN_OpaquePacketDestory(g_Spare);
        g_Spare = P;
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

// Writes a LAN-to-WAN segment 10.0.0.2:40000 -> 10.1.0.2:80 with the given TCP flags.
void Segment(QN_OPAQUE_PACKET *P, uint8_t Flags)
{
    QN_ENV_PACKET &e = P->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.L4Offset = 84;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + kSegL3;
    e.DataLen = kSegL3;
    uint8_t *ip = e.Data;
    memset(ip, 0, 40);
    ip[0] = 0x45;
    Put16(ip + 2, kSegL3);
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 1, 0, 2};
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    Put16(ip + 20, 40000);
    Put16(ip + 22, 80);
    ip[32] = 0x50;
    ip[33] = Flags;
    Put16(ip + 34, 65535);
    P->L2Len = kSegL3 + 14;
    P->Flags = ORV_TRANSIT_FLAG_L2W;
    P->Tid = 0;
    P->CtxType = 130;
}

void BM_PlainRingCopy1448(benchmark::State &state)
{
    std::vector<uint8_t> payload(kSegPayload, 0x5a);
    std::vector<uint8_t> ring(256 * 2048);
    size_t slot = 0;
    for (auto _ : state) {
        memcpy(&ring[slot * 2048], payload.data(), kSegPayload);
        benchmark::ClobberMemory();
        slot = (slot + 1) & 255;
    }
}
BENCHMARK(BM_PlainRingCopy1448);

void BM_EventStepSegment1448(benchmark::State &state)
{
    const uint32_t flags = static_cast<uint32_t>(state.range(0));
    QN_OpaquePacketCacheInit();
    QN_EnginePlatformSetOps(&kOps);
    QN_BaseEngineInit();
    ORV_OPAQUE_ENGINE *oe = nullptr;
    ORV_ENGINE *engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
    if (!engine) {
        state.SkipWithError("no engine");
        return;
    }
    if (ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr) != ORV_STATUS_OK) {
        state.SkipWithError("no scheduler");
        return;
    }
    oe->Flags = flags;
    ORV_EngineSetEngineFlags(engine, flags);
    ORV_TRANSIT t{};
    t.InIfIndex = 257;
    t.OutIfIndex = 1;
    // The flow: a SYN first, then data segments of the same connection.
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(kSegL3 + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    Segment(p, 0x02);
    ORV_EngineProcessEvents(engine, p, &t);
    for (auto _ : state) {
        p = g_Spare;
        g_Spare = nullptr;
        Segment(p, 0x18);
        benchmark::DoNotOptimize(ORV_EngineProcessEvents(engine, p, &t));
    }
    if (!g_Spare || (flags == 0x1006 && engine->FlowMgr->FlowCnt != 1))
        state.SkipWithError("the segments did not go through");
    if (g_Spare)
        QN_OpaquePacketDestory(g_Spare);
    g_Spare = nullptr;
    QN_BaseEngineDestroy(0);
    QN_BaseEngineRelease();
}
// The default flags 0x1006 (flow control, down control, loss tracking) and 0x2 alone.
BENCHMARK(BM_EventStepSegment1448)->Arg(0x1006)->Arg(0x2);

// A queue entry's cost beside the plainest queue: a packet pointer pushed and popped.
void BM_DequePushPop(benchmark::State &state)
{
    std::deque<QN_OPAQUE_PACKET *> q;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(kSegL3 + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    for (auto _ : state) {
        q.push_back(p);
        benchmark::DoNotOptimize(p = q.front());
        q.pop_front();
    }
    QN_OpaquePacketDestory(p);
}
BENCHMARK(BM_DequePushPop);

// One segment queued on the scheduler's transmit side and sent by its step (shaping off, so the
// pass admits it at once): queue bookkeeping, packet base, the send pass and the WAN charge.
void BM_SchedulerEnqueueSend1448(benchmark::State &state)
{
    QN_OpaquePacketCacheInit();
    QN_EnginePlatformSetOps(&kOps);
    QN_BaseEngineInit();
    ORV_OPAQUE_ENGINE *oe = nullptr;
    ORV_ENGINE *engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
    if (!engine || ORV_ShaperCreate(engine, 0, nullptr, nullptr, nullptr) != ORV_STATUS_OK) {
        state.SkipWithError("no engine");
        return;
    }
    ORV_TRANSIT t{};
    t.InIfIndex = 257;
    t.OutIfIndex = 1;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(kSegL3 + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    Segment(p, 0x02);
    ORV_EngineProcessEvents(engine, p, &t);
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = 0x0a000002;
    k.DstIp.V4 = 0x0a010002;
    k.SrcPort = 40000;
    k.DstPort = 80;
    k.Protocol = 6;
    ORV_FLOW *f = ORV_EFlowFindFlowByKey(engine->FlowMgr, &k, FALSE);
    if (!f || !g_Spare) {
        state.SkipWithError("no flow");
    } else {
        for (auto _ : state) {
            p = g_Spare;
            g_Spare = nullptr;
            ORV_ESchdSchedulePacket(engine, p, f);
            ORV_ESchdProcess(engine);
        }
        if (!g_Spare)
            state.SkipWithError("the scheduler did not send the segment");
    }
    if (g_Spare)
        QN_OpaquePacketDestory(g_Spare);
    g_Spare = nullptr;
    QN_BaseEngineDestroy(0);
    QN_BaseEngineRelease();
}
BENCHMARK(BM_SchedulerEnqueueSend1448);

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
        if (Reporter.Ran("BM_PlainRingCopy1448") && Reporter.Ran("BM_EventStepSegment1448/4102"))
            printf("%-44s %6s x the time of a plain copy into a ring (goal: 4 or less)\n",
                   "1448-byte segment through the event step",
                   Reporter.TimeRatio("BM_EventStepSegment1448/4102", "BM_PlainRingCopy1448").c_str());
        if (Reporter.Ran("BM_EventStepSegment1448/4102") && Reporter.Ran("BM_EventStepSegment1448/2"))
            printf("%-44s %6s x the rate with flags 0x2 (goal: 0.9 or more)\n", "event step rate with flags 0x1006",
                   Reporter.TimeRatio("BM_EventStepSegment1448/2", "BM_EventStepSegment1448/4102").c_str());
        if (Reporter.Ran("BM_DequePushPop") && Reporter.Ran("BM_SchedulerEnqueueSend1448"))
            printf("%-44s %6s x the time of a std::deque push and pop (goal: 3 or less)\n",
                   "scheduler enqueue and send of one segment",
                   Reporter.TimeRatio("BM_SchedulerEnqueueSend1448", "BM_DequePushPop").c_str());
        // A plain TCP flow: its record, its extension and the flow context stored behind it.
        printf("%-44s %6zu bytes (goal: 512 or less)\n", "one TCP flow",
               sizeof(ORV_FLOW) + ORV_FLOW_EXT_NA_SIZE + sizeof(ORV_OPAQUE_FCTX));
    });
}
