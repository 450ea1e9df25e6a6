// The engine's receive path on arbitrary packets, behind a fake platform that takes whatever the
// engine sends. Every packet handed in must be sent or freed.
// Input: [0] bit 0: WAN to LAN, bit 1: a layer-2 frame, bit 2: with a tunnel id, bit 3: new flows
// pass when the table is full, bit 4: run the timers after the packet, bit 5: new TCP flows are
// accelerated; [1] the layer-4 offset the datapath claims (0: none); [2] the milliseconds the clock
// moves; then the packet bytes from its layer-3 header on.
#include <stdint.h>
#include <string.h>

#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineIpReas.h"
#include "engine/private/orvexEnginePmtu.h"
#include "engine/private/orvexEngineScheduler.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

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
    [](QN_OPAQUE_PACKET *, uint32_t TunnelIfIndex, ORV_TRANSIT *T) {
        T->OutIfIndex = TunnelIfIndex + 128;
        return 0;
    },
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

// Buffers of datagrams the engine's reassembly has in progress.
uint64_t HeldReasBuffers(ORV_ENGINE *Engine)
{
    auto *r = static_cast<ORV_IP_REAS *>(Engine->IpReas);
    uint64_t n = 0;
    for (ORV_LIST *l = r->TimeoutList.Next; l != &r->TimeoutList; l = l->Next)
        n++;
    return n;
}

ORV_ENGINE *Engine()
{
    static ORV_ENGINE *engine = [] {
        QN_OpaquePacketCacheInit();
        QN_EnginePlatformSetOps(&kOps);
        QN_BaseEngineInit();
        qnfuzz::StopAtExit(QN_BaseEngineRelease);
        ORV_OPAQUE_ENGINE *oe = nullptr;
        ORV_ENGINE *e = QN_BaseEngineCreate(0, 0, 2048, &oe);
        qnfuzz::Check(e != nullptr);
        // A small table, so that the limit is met now and then.
        ORV_EngineSetMaxNumOfFlows(e, 64);
        // Shaper 0 has a scheduler, as the datapath's default WAN gives it.
        qnfuzz::Check(ORV_ShaperCreate(e, 0, nullptr, nullptr, nullptr) == ORV_STATUS_OK);
        // A path-MTU cache, so that ICMP reports reach the connections they quote.
        ORV_ECfg.PmtuTimeoutMS = 600000;
        qnfuzz::Check(ORV_EPmtuCreate(15, e) == ORV_STATUS_OK);
        return e;
    }();
    return engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ORV_ENGINE *engine = Engine();
    if (Size < 3 || Size > 4096)
        return 0;
    const uint8_t flags = Data[0];
    const size_t len = Size - 3;
    const uint64_t live = LivePackets() - HeldReasBuffers(engine);
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + 128), QN_OPAQUE_PACKET_SRC_OTHERS);
    if (!p)
        return 0;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    if (len)
        memcpy(e.Data, Data + 3, len);
    e.Tail = e.Data + len;
    e.DataLen = static_cast<uint16_t>(len);
    e.L4Offset = Data[1] ? static_cast<uint16_t>(64 + Data[1]) : 0;
    p->L2Len = static_cast<uint16_t>((flags & 2) ? 14 : len + 14);
    p->Flags = (flags & 1) ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    p->Tid = (flags & 4) ? 0x1200 : 0;
    p->CtxType = Data[1];
    engine->Flags = 0x1006 | ((flags & 8) ? ORV_ENGINE_FLAG_BYPASS_OVFL : 0);
    ORV_TRANSIT t{};
    t.InIfIndex = (flags & 1) ? 1 : 257;
    t.OutIfIndex = (flags & 1) ? 257 : 1;
    t.Priority = Data[2] & 7;
    t.Actions = (Data[2] & 0x60) | ((flags & 0x20) ? ORV_FLOW_ACTION_ACC : 0u);
    ORV_EFlowProcessOpaquePacket(engine, p, &t);
    ORV_ESchdProcess(engine); // what the scheduler queued leaves in the same step
    g_Ms += Data[2];
    if (flags & 0x10)
        qnfuzz::Check(ORV_EngineProcessEvents(engine, nullptr, nullptr) >= 1);
    qnfuzz::Check(LivePackets() == live + HeldReasBuffers(engine));
    return 0;
}
