// The accelerated TCP pair the engine fuzz entries drive: a fake platform that takes whatever
// the engine sends, a clock the input moves, one engine, and segments between a LAN host
// (10.0.0.2:40000) and a WAN host (10.1.0.2:80). One executable includes it once.
#ifndef QN_FUZZ_ENGINE_TCP_PAIR_H
#define QN_FUZZ_ENGINE_TCP_PAIR_H

#include <stdint.h>
#include <string.h>

#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

// Builds raw IPv4/TCP segments and feeds them to one engine that lives for the whole process. Send
// passes each packet to the engine within the call, and the output callback in kOps destroys what
// the engine emits, so LivePackets read before and after an input shows whether packets were left
// behind. FlowOf looks the connection's flow up again, and both clock callbacks read g_Ms, which
// the fuzz entries move on.
uint64_t g_Ms = 1000;

// The entries are positional, so each must keep its slot. Both clocks derive from g_Ms: 1000 reads
// as 1000 and 1000000.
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
    nullptr,
    nullptr,
    nullptr,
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
    // Built on the first call only. The engine outlasts each input, so an entry must destroy its
    // flow, or the next input would find it under the same key.
    static ORV_ENGINE *engine = [] {
        QN_OpaquePacketCacheInit();
        QN_EnginePlatformSetOps(&kOps);
        QN_BaseEngineInit();
        qnfuzz::StopAtExit(QN_BaseEngineRelease);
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
    // Two headers of 20 bytes plus the rest: 20 bytes of options make 60, in a buffer of 188 with
    // 64 in front and 64 behind.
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
    // Independent of RestLen: 0xa0 claims a 40-byte header, which 20 bytes of options fill, but a
    // fuzzed value may claim more or less than is there.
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
    // Host order, unlike the big-endian bytes Send writes. The LAN host is the source here,
    // whichever side sent last.
    k.SrcIp.V4 = kLanIp;
    k.DstIp.V4 = kWanIp;
    k.SrcPort = 40000;
    k.DstPort = 80;
    k.Protocol = 6;
    return ORV_EFlowFindFlowByKey(E->FlowMgr, &k, FALSE);
}

} // namespace

#endif
