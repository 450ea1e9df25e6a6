// Packets handed to an engine instance (QN_EngineIn) and drained by its worker, and engine output
// re-framed for a tunnel (QN_TxqSendPacket), on arbitrary bytes; the engine's own output is taken
// by a fake platform. Every packet must be queued, sent or freed.
// Input: [0..3] the packet flags (little-endian), [4] the engine id, [5] bit 0: hand the packet to
// the engine output instead, bit 1: into the tunnel, bit 2: a layer-2 frame; [6] the context type;
// then the packet bytes from its layer-3 header on.
#include <stdint.h>
#include <string.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_engine.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
        QN_OpaquePacketDestory(P);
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

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = [] {
        QN_OpaquePacketCacheInit();
        QN_StatsInit();
        QN_ProcessorThreadsSet(false);
        qnfuzz::Check(QN_ProcessorInit() == 0);
        qnfuzz::StopAtExit(QN_ProcessorExit);
        QN_EnginePlatformSetOps(&kOps);
        return true;
    }();
    (void)started;
    if (Size < 7 || Size > 4096)
        return 0;
    const size_t len = Size - 7;
    const uint64_t live = LivePackets();
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + 128), QN_OPAQUE_PACKET_SRC_OTHERS);
    if (!p)
        return 0;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    if (len)
        memcpy(e.Data, Data + 7, len);
    e.Tail = e.Data + len;
    e.DataLen = static_cast<uint16_t>(len);
    uint32_t pf;
    memcpy(&pf, Data, 4);
    // Tracing only logs; the rest of the flags are the packet's own.
    p->PacketFlags = pf & ~static_cast<uint32_t>(QN_PKT_FLAG_TRACE);
    p->L2Len = static_cast<uint16_t>((Data[5] & 4) ? 14 : len + 14);
    p->CtxType = Data[6];
    p->IfIndex = 1;
    if (Data[5] & 1) {
        ORV_TRANSIT t{};
        t.OutIfIndex = 0x1200 | ((Data[5] & 2) ? 0x80u : 0u);
        p->Flags = (Data[5] & 8) ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
        QN_TxqSendPacket(Data[4] & 1, p, &t);
    } else {
        QN_EngineIn(p, Data[4] & 1);
        while (QN_EngineWorker(0, 64) > 0) {
        }
    }
    qnfuzz::Check(LivePackets() == live);
    return 0;
}
