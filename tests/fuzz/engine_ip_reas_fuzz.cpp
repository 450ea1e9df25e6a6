// The engine's IPv4 reassembly on arbitrary fragment sequences, with a small block so that
// records run out. Every buffer handed out or held is freed by the end of the input, and the
// ranges a datagram holds stay ordered, disjoint and inside its buffer.
// Input: records of [control][length, 2 bytes big-endian][that many bytes from the IP header on].
// Control bits 0-3: seconds the clock moves before the fragment; bit 4: run the timer first;
// bits 5-6: head room of the descriptor in units of 8 bytes.
#include <stdint.h>
#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineIpReas.h"
#include "tests/fuzz/fuzz_check.h"
#include "tessel/common/opaque_packet.h"

namespace {

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

void CheckRanges(ORV_ENGINE *Engine)
{
    auto *r = static_cast<ORV_IP_REAS *>(Engine->IpReas);
    for (ORV_LIST *n = r->TimeoutList.Next; n != &r->TimeoutList; n = n->Next) {
        auto *p = QN_CONTAINER_OF(n, ORV_IP_REAS_PACKET, TimeoutListNode);
        const QN_ENV_PACKET &e = p->OpaquePacket->EnvPacket;
        const uint32_t room = static_cast<uint32_t>(e.Tail - (e.Buf + e.L3Offset));
        const uint32_t hl = p->FlagsHdrLen & ORV_IP_REAS_HDR_LEN_MASK;
        qnfuzz::Check(hl >= 20);
        uint32_t prevEnd = p->End;
        qnfuzz::Check(p->End == 0 || p->Start < p->End);
        for (ORV_LIST *f = p->FragList.Next; f != &p->FragList; f = f->Next) {
            auto *g = QN_CONTAINER_OF(f, ORV_IP_REAS_FRAG, ListNode);
            qnfuzz::Check(g->Start > prevEnd && g->Start < g->End);
            prevEnd = g->End;
        }
        qnfuzz::Check(hl + prevEnd <= room);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool once = [] {
        QN_OpaquePacketCacheInit();
        return true;
    }();
    (void)once;
    static ORV_OPAQUE_ENGINE oe{};
    static ORV_ENGINE engine{};
    engine.OpaqueEngine = &oe;
    engine.CurTime = 0x7fffe000; // the clock wraps within reach
    const uint64_t live = LivePackets();
    qnfuzz::Check(ORV_IpReasCreate(4, 4, &engine) == ORV_STATUS_OK);
    size_t at = 0;
    for (int records = 0; records < 64 && at + 3 <= Size; records++) {
        const uint8_t ctl = Data[at];
        const size_t len = static_cast<size_t>(Data[at + 1] << 8 | Data[at + 2]);
        at += 3;
        if (len > Size - at || len > 4200)
            break;
        engine.CurTime = static_cast<int32_t>(static_cast<uint32_t>(engine.CurTime) + (ctl & 0x0fu) * 1000u);
        if (ctl & 0x10)
            ORV_IpReasOnTimer(&engine);
        const uint32_t head = 64u + ((ctl >> 5) & 3u) * 8u;
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + head + 16), QN_OPAQUE_PACKET_SRC_OTHERS);
        if (!p)
            break;
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = static_cast<uint16_t>(head - 14);
        e.L3Offset = static_cast<uint16_t>(head);
        e.Data = e.Buf + head;
        if (len)
            memcpy(e.Data, Data + at, len);
        e.Tail = e.Data + len;
        e.DataLen = static_cast<uint16_t>(len);
        p->L2Len = static_cast<uint16_t>(len + 14);
        p->Flags = ORV_TRANSIT_FLAG_W2L;
        at += len;
        QN_OPAQUE_PACKET *whole = ORV_IpReasOnReceivePacket(&engine, p);
        if (whole) {
            const QN_ENV_PACKET &w = whole->EnvPacket;
            const uint8_t *ip = w.Buf + w.L3Offset;
            const uint32_t total = static_cast<uint32_t>(ip[2] << 8 | ip[3]);
            qnfuzz::Check(total == static_cast<uint32_t>(w.Tail - ip));
            qnfuzz::Check(w.L4Offset == w.L3Offset + (ip[0] & 0x0fu) * 4u);
            qnfuzz::Check((ip[6] | ip[7]) == 0);
            QN_OpaquePacketDestory(whole);
        }
        CheckRanges(&engine);
    }
    ORV_IpReasDestroy(&engine);
    qnfuzz::Check(engine.IpReas == nullptr);
    qnfuzz::Check(LivePackets() == live);
    return 0;
}
