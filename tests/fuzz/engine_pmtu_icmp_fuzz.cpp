// The path-MTU cache's ICMP fragmentation-needed and packet-too-big readers on arbitrary packets,
// over a cache small enough to fill. A quoted header they answer lies inside the packet's data,
// and every value they record is one the cache accepts.
// Input: records of [control][layer-4 offset][length, 2 bytes big-endian][bytes from the IP header
// on]. Control bit 0: IPv6; bit 1: from the LAN side; bit 2: a subnet packet; bit 3: per-destination
// reports only; bits 4-7: seconds the clock moves first (then the timer runs).
#include <stdint.h>
#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEnginePmtu.h"
#include "tests/fuzz/fuzz_check.h"
#include "tessel/common/opaque_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool once = [] {
        QN_OpaquePacketCacheInit();
        ORV_ECfg.PmtuTimeoutMS = 10000;
        return true;
    }();
    (void)once;
    static ORV_OPAQUE_ENGINE oe{};
    static ORV_ENGINE engine{};
    engine.OpaqueEngine = &oe;
    engine.CurTime = 0x7fffd000;
    qnfuzz::Check(ORV_EPmtuCreate(1, &engine) == ORV_STATUS_OK);
    size_t at = 0;
    for (int records = 0; records < 64 && at + 4 <= Size; records++) {
        const uint8_t ctl = Data[at], l4 = Data[at + 1];
        const size_t len = static_cast<size_t>(Data[at + 2] << 8 | Data[at + 3]);
        at += 4;
        if (len > Size - at || len > 2048)
            break;
        engine.CurTime = static_cast<int32_t>(static_cast<uint32_t>(engine.CurTime) + (ctl >> 4) * 1000u);
        ORV_EPmtuOnTimer(&engine);
        ORV_ECfg.TcpFlags = (ctl & 8) ? ORV_ETCP_FLAG_NO_SUBNET_PMTU : 0;
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + 80), QN_OPAQUE_PACKET_SRC_OTHERS);
        if (!p)
            break;
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 64;
        e.L4Offset = static_cast<uint16_t>(64 + l4);
        e.Data = e.Buf + 64;
        if (len)
            memcpy(e.Data, Data + at, len);
        e.Tail = e.Data + len;
        e.DataLen = static_cast<uint16_t>(len);
        p->Flags = static_cast<uint16_t>(((ctl & 2) ? ORV_TRANSIT_FLAG_L2W : ORV_TRANSIT_FLAG_W2L) |
                                         ((ctl & 4) ? ORV_TRANSIT_FLAG_SUBNET : 0));
        p->CtxId = ctl & 1;
        at += len;
        uint16_t mtu = 0;
        const uint8_t *q =
            (ctl & 1) ? ORV_EPmtuProcessIcmpV6(&engine, p, &mtu) : ORV_EPmtuProcessIcmpV4(&engine, p, &mtu);
        if (q && q != ORV_EPMTU_PROCESSED_NO_HDR)
            qnfuzz::Check(q >= e.Data && q < e.Tail);
        auto *c = static_cast<ORV_PMTUD *>(engine.Pmtud);
        // Four destination entries at most, beside the interface-wide one.
        qnfuzz::Check(c->TotalCntV4 <= 5 && c->TotalCntV6 <= 5);
        const uint16_t v4 = ORV_EPmtuLookupV4(&engine, 0, 0);
        qnfuzz::Check(v4 == 0xffff || (v4 >= 576 && v4 < 1500));
        QN_OpaquePacketDestory(p);
    }
    ORV_EPmtuDestroy(&engine);
    qnfuzz::Check(engine.Pmtud == nullptr);
    ORV_ECfg.TcpFlags = 0;
    return 0;
}
