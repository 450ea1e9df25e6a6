// ACKs with SACK options from the WAN host on an established accelerated pair with a flight of
// 40 segments toward it: the scoreboard, the retransmission list, the loss verdicts, the RTO
// and the probes. Each input opens a fresh pair, sends the flight, feeds its records, runs the
// timers and closes the flow: every packet handed in must be sent or freed, and no
// programming-error check may stop the engine.
// Input: records of [count c of SACK blocks 0-7 (bits 0-2), bit 3 a new LAN segment first, bits
// 4-7 ms to advance][acknowledgement delta i16 from the WAN link's oldest unacknowledged byte]
// [window u16] then c blocks of [left delta i16][right delta i16] from the same point; the
// option is written with the length the count gives (more than four blocks overrun what a
// header holds and are cut by the header's 40 bytes).
#include <stdint.h>
#include <string.h>

#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "tests/fuzz/fuzz_check.h"
#include "tessel/common/opaque_packet.h"

namespace {

uint64_t g_Ms = 1000;

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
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
};

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

ORV_ENGINE *Engine()
{
    static ORV_ENGINE *engine = [] {
        QN_OpaquePacketCacheInit();
        QN_EnginePlatformSetOps(&kOps);
        QN_BaseEngineInit();
        ORV_OPAQUE_ENGINE *oe = nullptr;
        ORV_ENGINE *e = QN_BaseEngineCreate(0, 0, 2048, &oe);
        qnfuzz::Check(e != nullptr);
        qnfuzz::Check(ORV_ShaperCreate(e, 0, nullptr, nullptr, nullptr) == ORV_STATUS_OK);
        e->Flags = 0x1006;
        return e;
    }();
    return engine;
}

constexpr uint32_t kLanIp = 0x0a000002, kWanIp = 0x0a010002;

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

// One segment: Rest holds the options and payload, Doff the data offset byte as given.
void Send(ORV_ENGINE *E, bool FromWan, uint32_t Seq, uint32_t Ack, uint8_t Flags, uint16_t Win, uint8_t Doff,
          const uint8_t *Rest, size_t RestLen)
{
    const uint32_t total = static_cast<uint32_t>(40 + RestLen);
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    if (!p)
        return;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = static_cast<uint16_t>(total);
    uint8_t *ip = e.Data;
    memset(ip, 0, 40);
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(total));
    Put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, FromWan ? kWanIp : kLanIp);
    Put32(ip + 16, FromWan ? kLanIp : kWanIp);
    uint8_t *t = ip + 20;
    Put16(t, FromWan ? 80 : 40000);
    Put16(t + 2, FromWan ? 40000 : 80);
    Put32(t + 4, Seq);
    Put32(t + 8, Ack);
    t[12] = Doff;
    t[13] = Flags;
    Put16(t + 14, Win);
    if (RestLen)
        memcpy(t + 20, Rest, RestLen);
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->Flags = FromWan ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    ORV_TRANSIT tr{};
    tr.InIfIndex = FromWan ? 1 : 257;
    tr.OutIfIndex = FromWan ? 257 : 1;
    tr.Actions = ORV_FLOW_ACTION_ACC;
    ORV_EngineProcessEvents(E, p, &tr);
}

ORV_FLOW *FlowOf(ORV_ENGINE *E)
{
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = kLanIp;
    k.DstIp.V4 = kWanIp;
    k.SrcPort = 40000;
    k.DstPort = 80;
    k.Protocol = 6;
    return ORV_EFlowFindFlowByKey(E->FlowMgr, &k, FALSE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ORV_ENGINE *e = Engine();
    if (Size > 8192)
        return 0;
    const uint64_t live = LivePackets();
    static const uint8_t synOpts[] = {2, 4, 0x05, 0xb4, 4, 2, 3, 3, 7, 1, 1, 1};
    static uint8_t payload[1448];
    Send(e, false, 1000, 0, 0x02, 65535, 0x80, synOpts, sizeof(synOpts));
    Send(e, true, 5000, 1001, 0x12, 65535, 0x80, synOpts, sizeof(synOpts));
    Send(e, false, 1001, 5001, 0x10, 1024, 0x50, nullptr, 0);
    ORV_FLOW *f = FlowOf(e);
    qnfuzz::Check(f != nullptr && ORV_EFlowIsAccelerated(f));
    uint32_t lanSeq = 1001;
    for (int k = 0; k < 40; k++) {
        Send(e, false, lanSeq, 5001, 0x10, 1024, 0x50, payload, sizeof(payload));
        lanSeq += sizeof(payload);
    }
    size_t i = 0;
    while (i + 5 <= Size && FlowOf(e) && ORV_EFlowIsAccelerated(FlowOf(e))) {
        const uint8_t *r = Data + i;
        const uint32_t c = r[0] & 7;
        if (i + 5 + 4 * c > Size)
            break;
        i += 5 + 4 * c;
        g_Ms += r[0] >> 4;
        if (r[0] & 8) {
            Send(e, false, lanSeq, 5001, 0x10, 1024, 0x50, payload, sizeof(payload));
            lanSeq += sizeof(payload);
        }
        auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(FlowOf(e)->Ext);
        const uint32_t una = static_cast<uint32_t>(ext->L2W.TcpLink.Out.SndUnaSeq);
        const int16_t da = static_cast<int16_t>(r[1] << 8 | r[2]);
        uint8_t opt[40] = {1, 1, 5, static_cast<uint8_t>(2 + 8 * c)};
        size_t len = 4;
        for (uint32_t b = 0; b < c && len + 8 <= sizeof(opt); b++) {
            const uint8_t *d = r + 5 + 4 * b;
            Put32(opt + len, una + static_cast<uint32_t>(int32_t(int16_t(d[0] << 8 | d[1]))) * 8u);
            Put32(opt + len + 4, una + static_cast<uint32_t>(int32_t(int16_t(d[2] << 8 | d[3]))) * 8u);
            len += 8;
        }
        if (!c)
            len = 0;
        Send(e, true, 5001, una + static_cast<uint32_t>(int32_t(da)) * 8u, 0x10,
             static_cast<uint16_t>(r[3] << 8 | r[4]), static_cast<uint8_t>((20 + len) / 4 << 4), opt, len);
    }
    // Timers: deferred retransmissions, RTOs, probes, pacing.
    for (int k = 0; k < 8; k++) {
        g_Ms += 700;
        qnfuzz::Check(ORV_EngineProcessEvents(e, nullptr, nullptr) >= 1);
    }
    if (ORV_FLOW *fl = FlowOf(e))
        ORV_EFlowForceDestroyFlow(fl);
    qnfuzz::Check(LivePackets() == live);
    return 0;
}
