// Split TCP: in-order 1448-byte segments from the LAN host relayed through an accelerated pair
// (the engine acknowledges each one to the LAN host and sends it on to the WAN host, which
// acknowledges every eighth), beside a plain loop that copies each payload once into a ring, in
// the same run (goal: 10 times the copy or less per segment). And the memory an idle accelerated
// connection takes (flow, extension with both links, flow context, ACK ring; goal: 2 KiB or less)
// beside what the kernel spends on the two TCP sockets a user-space proxy would hold (the TCP
// object size from /proc/slabinfo, twice; shown when the file is readable).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "tessel/common/opaque_packet.h"

namespace {

constexpr uint32_t kPayload = 1448;
uint64_t g_Ms = 1000;
uint64_t g_Sent = 0;

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
        g_Sent++;
        QN_OpaquePacketDestory(P);
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [] { return g_Ms; },
    [] { return g_Ms * 1000; },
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
void Put32(uint8_t *P, uint32_t V)
{
    Put16(P, static_cast<uint16_t>(V >> 16));
    Put16(P + 2, static_cast<uint16_t>(V));
}

void Send(ORV_ENGINE *E, bool FromWan, uint32_t Seq, uint32_t Ack, uint8_t Flags, const uint8_t *Opts, uint32_t OptLen,
          uint32_t Payload)
{
    const uint32_t total = 40 + OptLen + Payload;
    // As the datapath's receive path takes a packet in: a recycled packet, the rooms cleared.
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithRawBuf(total + 128, QN_OPAQUE_PACKET_SRC_DRV_RX);
    QN_ENV_PACKET &e = p->EnvPacket;
    memset(e.Buf, 0, 64);
    memset(e.Buf + 64 + total, 0, e.BufSize - 64 - total);
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, 40 + OptLen);
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, FromWan ? 0x0a010002 : 0x0a000002);
    Put32(ip + 16, FromWan ? 0x0a000002 : 0x0a010002);
    uint8_t *t = ip + 20;
    Put16(t, FromWan ? 80 : 40000);
    Put16(t + 2, FromWan ? 40000 : 80);
    Put32(t + 4, Seq);
    Put32(t + 8, Ack);
    t[12] = static_cast<uint8_t>((20 + OptLen) / 4 << 4);
    t[13] = Flags;
    Put16(t + 14, 65535);
    if (OptLen)
        memcpy(t + 20, Opts, OptLen);
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->Flags = FromWan ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    ORV_TRANSIT tr{};
    tr.InIfIndex = FromWan ? 1 : 257;
    tr.OutIfIndex = FromWan ? 257 : 1;
    tr.Actions = ORV_FLOW_ACTION_ACC;
    ORV_EngineProcessEvents(E, p, &tr);
}

void BM_PlainRingCopy1448(benchmark::State &state)
{
    std::vector<uint8_t> payload(kPayload, 0x5a);
    std::vector<uint8_t> ring(256 * 2048);
    size_t slot = 0;
    for (auto _ : state) {
        memcpy(&ring[slot * 2048], payload.data(), kPayload);
        benchmark::ClobberMemory();
        slot = (slot + 1) & 255;
    }
}
BENCHMARK(BM_PlainRingCopy1448);

void BM_SplitTcpRelay1448(benchmark::State &state)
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
    engine->Flags = 0x1006;
    // The clock stands still here: pacing by time would hold every segment after the first few.
    ORV_ECfg.SmBurstMS = 0;
    static const uint8_t opts[] = {2, 4, 0x05, 0xb4, 4, 2, 1, 1};
    Send(engine, false, 1000, 0, 0x02, opts, sizeof(opts), 0);
    Send(engine, true, 5000, 1001, 0x12, opts, sizeof(opts), 0);
    Send(engine, false, 1001, 5001, 0x10, nullptr, 0, 0);
    uint32_t seq = 1001;
    uint32_t n = 0;
    const uint64_t sentBefore = g_Sent;
    for (auto _ : state) {
        Send(engine, false, seq, 5001, 0x18, nullptr, 0, kPayload);
        seq += kPayload;
        if ((++n & 7) == 0)
            Send(engine, true, 5001, seq, 0x10, nullptr, 0, 0); // the WAN host acknowledges
    }
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = 0x0a000002;
    k.DstIp.V4 = 0x0a010002;
    k.SrcPort = 40000;
    k.DstPort = 80;
    k.Protocol = 6;
    ORV_FLOW *f = ORV_EFlowFindFlowByKey(engine->FlowMgr, &k, TRUE);
    // Each segment leaves twice: its ACK toward the LAN host and the segment toward the WAN host.
    if (!f || g_Sent - sentBefore < 2 * static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("the segments were not relayed");
    ORV_ECfg.SmBurstMS = 64;
    QN_BaseEngineDestroy(0);
    QN_BaseEngineRelease();
}
BENCHMARK(BM_SplitTcpRelay1448);

// The WAN host acknowledges one segment of a flight of 1000 (the ACK carries a SACK option with a
// D-SACK block, so the option is parsed and checked) and the LAN host sends one more, keeping the
// flight at 1000: the congestion-control and SACK steps per ACK. Beside it, a plain loop that
// walks the same 1000 queued segments once.
struct Flight {
    ORV_ENGINE *Engine = nullptr;
    ORV_TCPLINK *L2W = nullptr;
    uint32_t Seq = 1001, Una = 1001;
    bool Open()
    {
        QN_OpaquePacketCacheInit();
        QN_EnginePlatformSetOps(&kOps);
        QN_BaseEngineInit();
        ORV_OPAQUE_ENGINE *oe = nullptr;
        Engine = QN_BaseEngineCreate(0, 0, 4096, &oe);
        if (!Engine || ORV_ShaperCreate(Engine, 0, nullptr, nullptr, nullptr) != ORV_STATUS_OK)
            return false;
        Engine->Flags = 0x1006;
        ORV_ECfg.SmBurstMS = 0; // the clock stands still: no pacing by time
        // Both hosts scale their windows: the whole flight fits.
        static const uint8_t wanOpts[] = {2, 4, 0x05, 0xb4, 4, 2, 1, 1, 1, 3, 3, 7};
        Send(Engine, false, 1000, 0, 0x02, wanOpts, sizeof(wanOpts), 0);
        Send(Engine, true, 5000, 1001, 0x12, wanOpts, sizeof(wanOpts), 0);
        Send(Engine, false, 1001, 5001, 0x10, nullptr, 0, 0);
        Send(Engine, true, 5001, 1001, 0x10, nullptr, 0, 0); // the scaled window
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = 0x0a000002;
        k.DstIp.V4 = 0x0a010002;
        k.SrcPort = 40000;
        k.DstPort = 80;
        k.Protocol = 6;
        ORV_FLOW *f = ORV_EFlowFindFlowByKey(Engine->FlowMgr, &k, TRUE);
        if (!f || !f->Ext)
            return false;
        L2W = &static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)->L2W.TcpLink;
        L2W->Cst.CWnd = L2W->Cst.SsThresh = 1u << 30;
        for (int i = 0; i < 1000; i++) {
            Send(Engine, false, Seq, 5001, 0x18, nullptr, 0, kPayload);
            Seq += kPayload;
        }
        return L2W->Out.NumOfPackets >= 1000 && !L2W->Out.SendNext;
    }
    void Close()
    {
        ORV_ECfg.SmBurstMS = 64;
        QN_BaseEngineDestroy(0);
        QN_BaseEngineRelease();
    }
};

void BM_PlainWalkOfAFlight1000(benchmark::State &state)
{
    Flight fl;
    if (!fl.Open()) {
        state.SkipWithError("no flight");
        return;
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const ORV_PACKET *p = fl.L2W->Out.Send; p; p = p->Next)
            sum += p->L4Len;
        benchmark::DoNotOptimize(sum);
    }
    fl.Close();
}
BENCHMARK(BM_PlainWalkOfAFlight1000);

void BM_WanAckWithSackOnAFlight1000(benchmark::State &state)
{
    Flight fl;
    if (!fl.Open()) {
        state.SkipWithError("no flight");
        return;
    }
    uint8_t opt[12] = {1, 1, 5, 10};
    for (auto _ : state) {
        Put32(opt + 4, fl.Una);
        fl.Una += kPayload;
        Put32(opt + 8, fl.Una);
        Send(fl.Engine, true, 5001, fl.Una, 0x10, opt, sizeof(opt), 0);
        Send(fl.Engine, false, fl.Seq, 5001, 0x18, nullptr, 0, kPayload);
        fl.Seq += kPayload;
    }
    if (fl.L2W->Out.NumOfPackets < 990)
        state.SkipWithError("the flight did not stay");
    fl.Close();
}
BENCHMARK(BM_WanAckWithSackOnAFlight1000);

// Object size of the kernel's TCP sockets, or 0 when /proc/slabinfo cannot be read.
unsigned KernelTcpObjSize()
{
    std::ifstream in("/proc/slabinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string name;
        unsigned active = 0, num = 0, size = 0;
        if (s >> name >> active >> num >> size && name == "TCP")
            return size;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &Reporter) {
        if (Reporter.Ran("BM_PlainRingCopy1448") && Reporter.Ran("BM_SplitTcpRelay1448"))
            printf("%-52s %6s x the time of a plain copy into a ring (goal: 10 or less)\n",
                   "1448-byte segment relayed through a split pair",
                   Reporter.TimeRatio("BM_SplitTcpRelay1448", "BM_PlainRingCopy1448").c_str());
        if (Reporter.Ran("BM_PlainWalkOfAFlight1000") && Reporter.Ran("BM_WanAckWithSackOnAFlight1000"))
            printf("%-52s %6s x the time of a plain walk of the 1000-segment flight\n",
                   "ACK with SACK option on a 1000-segment flight",
                   Reporter.TimeRatio("BM_WanAckWithSackOnAFlight1000", "BM_PlainWalkOfAFlight1000").c_str());
        // The ACK ring toward the WAN host is allocated with the extension.
        const size_t idle =
            sizeof(ORV_FLOW) + ORV_FLOW_TCP_EXT_SIZE + sizeof(ORV_OPAQUE_FCTX) + ORV_TCP_ACK_SLOTS * sizeof(uint16_t);
        printf("%-52s %6zu bytes (goal: 2048 or less)\n", "one idle accelerated connection", idle);
        const unsigned tcp = KernelTcpObjSize();
        if (tcp)
            printf("%-52s %6u bytes (TCP object %u x 2)\n", "the kernel's two sockets of a proxy", 2 * tcp, tcp);
        else
            printf("%-52s %6s (/proc/slabinfo not readable)\n", "the kernel's two sockets of a proxy", "-");
    });
}
