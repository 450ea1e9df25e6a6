// A LAN datagram of arbitrary bytes for a version 1 tunnel: packetized into the established
// tunnel (in place or copied, cut, refused), or starting a tunnel from it. Whatever comes out is
// freed; every packet must be sent or freed by the end of each run.
// Input: [0] the UDP header's offset from the IP header (0: after a plain IPv4/IPv6 header),
// [1] bit 0: FIXED, bit 1: start a tunnel instead, bit 2: the tunnel has the delay option,
// [2..3] the tunnel's MSS (big-endian), then the packet from its IP header on.
#include <stdint.h>
#include <string.h>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnelV1.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

uint64_t g_Ms = 100000;

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

QN_OPAQUE_PACKET *NewPacket(const uint8_t *Bytes, size_t Len)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Len + 256), QN_OPAQUE_PACKET_SRC_OTHERS);
    if (!p)
        return nullptr;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    if (Len)
        memcpy(e.Data, Bytes, Len);
    e.Tail = e.Data + Len;
    e.DataLen = static_cast<uint16_t>(Len);
    p->L2Len = static_cast<uint16_t>(Len + 14);
    p->Flags = ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    return p;
}

// One engine with one established version 1 tunnel flow, opened by a LAN SYN.
struct Tunnel {
    ORV_ENGINE *Engine = nullptr;
    ORV_FLOW_TCP_EXT *Ext = nullptr;
};

Tunnel Start()
{
    static QN_ENGINE_PLATFORM_OPS ops = {};
    ops.BaseSendPacket = [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
        QN_OpaquePacketDestory(P);
        return 0;
    };
    ops.GetMilliSecondTicks = [] { return g_Ms; };
    ops.GetMicroSecondTicks = [] { return g_Ms * 1000; };
    ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
    QN_OpaquePacketCacheInit();
    QN_EnginePlatformSetOps(&ops);
    qnfuzz::Check(QN_BaseEngineInit() == 0);
    qnfuzz::StopAtExit(QN_BaseEngineRelease);
    ORV_OPAQUE_ENGINE *oe = nullptr;
    Tunnel t;
    t.Engine = QN_BaseEngineCreate(0, 0, 2048, &oe);
    qnfuzz::Check(t.Engine != nullptr);
    qnfuzz::Check(ORV_ShaperCreate(t.Engine, 0, nullptr, nullptr, nullptr) == ORV_STATUS_OK);
    t.Engine->Flags = 0x1006;
    uint8_t syn[48] = {0x45, 0, 0, 48, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 1, 0, 2};
    uint8_t *tcp = syn + 20;
    Put16(tcp, 18000);
    Put16(tcp + 2, 18000);
    tcp[7] = 1;
    tcp[12] = 7 << 4;
    tcp[13] = 0x02;
    Put16(tcp + 14, 65535);
    const uint8_t opts[8] = {2, 4, 0x05, 0xb4, 4, 2, 0, 0};
    memcpy(tcp + 20, opts, sizeof(opts));
    QN_OPAQUE_PACKET *p = NewPacket(syn, sizeof(syn));
    p->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
    ORV_TRANSIT tr{};
    tr.InIfIndex = 257;
    tr.OutIfIndex = 1;
    tr.Actions = 1;
    ORV_EngineProcessEvents(t.Engine, p, &tr);
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = 0x0a000002;
    k.DstIp.V4 = 0x0a010002;
    k.SrcPort = k.DstPort = 18000;
    k.Protocol = 6;
    ORV_FLOW *f = ORV_EFlowFindFlowByKey(t.Engine->FlowMgr, &k, FALSE);
    qnfuzz::Check(f && ORV_EFlowIsAccelerated(f));
    f->IsV1Tunnel = 1;
    t.Ext = ORV_ELttExtOf(f);
    qnfuzz::Check(_ORV_ELttAlloc(t.Ext, FALSE) == TRUE);
    ORV_ELttOf(t.Ext)->State = ORV_LTT_STATE_ESTABLISHED;
    while (QN_OPAQUE_PACKET *q = ORV_ELttDequeuePendingPacket(t.Engine, nullptr))
        QN_OpaquePacketDestory(q);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static Tunnel t = Start();
    if (Size < 4 || Size > 8192)
        return 0;
    const uint64_t live = LivePackets();
    QN_OPAQUE_PACKET *p = NewPacket(Data + 4, Size - 4);
    if (!p)
        return 0;
    if (Data[0])
        p->EnvPacket.L4Offset = static_cast<uint16_t>(p->EnvPacket.L3Offset + Data[0]);
    if (Data[1] & 1)
        p->Flags |= ORV_TRANSIT_FLAG_FIXED;
    ORV_LTT *ltt = ORV_ELttOf(t.Ext);
    ltt->Flags = (Data[1] & 4) ? ORV_LTT_FLAGS_OPTION : 0u;
    t.Ext->L2W.TcpLink.Mss = static_cast<uint16_t>(Data[2] << 8 | Data[3]);
    QN_OPAQUE_PACKET *back;
    if (Data[1] & 2) {
        ORV_TRANSIT tr{};
        tr.InIfIndex = 257;
        tr.OutIfIndex = 1;
        back = ORV_ELttInitiateTunnel(t.Engine, p, &tr, 18000, 18000);
    } else {
        ORV_PACKET *extra = nullptr;
        back = ORV_ELttV1TunnelPacketize(t.Ext, p, &extra);
        if (back) {
            // What the segment claims about itself stays within its buffer.
            const QN_ENV_PACKET &e = back->EnvPacket;
            qnfuzz::Check(e.Buf + e.L4Offset + 24 <= e.Tail && e.Tail <= e.Buf + e.BufSize);
        } else {
            qnfuzz::Check(extra == nullptr);
            back = p;
        }
        if (extra)
            ORV_EReleasePacketList(extra);
    }
    if (back)
        QN_OpaquePacketDestory(back);
    while (QN_OPAQUE_PACKET *q = ORV_ELttDequeuePendingPacket(t.Engine, nullptr))
        QN_OpaquePacketDestory(q);
    qnfuzz::Check(LivePackets() == live);
    return 0;
}
