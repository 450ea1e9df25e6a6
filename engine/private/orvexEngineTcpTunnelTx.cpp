#include "engine/private/orvexEngineTcpTunnelTx.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineIpFrag.h"
#include "engine/private/orvexEngineTcpTunnel.h"

namespace {

constexpr uint8_t kPshAck = 0x18;
constexpr uint16_t kFlagsV4 = 0x429, kFlagsV6 = 0x409;

ORV_FLOW *FlowOf(const ORV_FLOW_TCP_EXT *Ext)
{
    return Ext->L2W.TcpLink.Flow;
}

uint32_t L2HdrLen(const QN_OPAQUE_PACKET *P)
{
    return static_cast<uint32_t>(P->EnvPacket.L3Offset - P->EnvPacket.L2Offset);
}

uint32_t L3Len(const QN_OPAQUE_PACKET *P)
{
    const uint32_t l2 = L2HdrLen(P);
    return P->L2Len > l2 ? P->L2Len - l2 : 0;
}

bool IsIp4DontFragment(const QN_OPAQUE_PACKET *P)
{
    const uint8_t *ip = P->EnvPacket.Buf + P->EnvPacket.L3Offset;
    return (ip[6] & 0x40) != 0;
}

bool IsIp6(const QN_OPAQUE_PACKET *P)
{
    return (P->EnvPacket.Buf[P->EnvPacket.L3Offset] >> 4) == 6;
}

} // namespace

BOOL ORV_ELttIsTunnelFull(ORV_FLOW_TCP_EXT *Ext)
{
    const ORV_TCPLINK *l2w = &Ext->L2W.TcpLink;
    uint32_t q, limit;
    if (FlowOf(Ext)->IsV1Tunnel && Ext->LttD.IsRealtimeSkipAck) {
        q = 0;
        if (l2w->Out.Send && l2w->Out.Tail) {
            const ORV_PACKET *t = l2w->Out.Tail;
            q = static_cast<uint32_t>(t->Tcp.Seq + int32_t(t->L4Len) - int32_t(t->Tcp.HdrLen) - l2w->Out.Send->Tcp.Seq);
        }
        limit = Ext->LttD.MaxDelayMS && Ext->L2W.MinTxBpms ? uint32_t(Ext->LttD.MaxDelayMS) * Ext->L2W.MinTxBpms
                                                           : l2w->QLimit * l2w->Mss;
    } else {
        q = l2w->Out.NumOfPackets;
        limit = l2w->QLimit + 1;
    }
    if (q < limit) {
        if (Ext->LttD.IsQueueHigh && q < limit - (limit / 32) * 3) {
            Ext->LttD.IsQueueHigh = 0;
            ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_NONE, nullptr);
        }
        return FALSE;
    }
    if (!Ext->LttD.IsQueueHigh) {
        Ext->LttD.IsQueueHigh = 1;
        ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_CONGESTED, nullptr);
    }
    return TRUE;
}

int32_t _ORV_ELttV2UsableSize(const ORV_FLOW_TCP_EXT *Ext, const QN_OPAQUE_PACKET *Packet)
{
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    int32_t s = int32_t(Ext->L2W.TcpLink.Mss) - int32_t(ltt->MtuCut) - int32_t(ORV_LTT_V2_REC_HDR_LEN);
    if (ltt->Flags & ORV_LTT_FLAGS_L2)
        s -= int32_t(L2HdrLen(Packet));
    return s;
}

QN_OPAQUE_PACKET *_ORV_ELttV2TunnelPacketize(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t PolicyId)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    const uint32_t h = flow->Key.IsV6 ? 40 : 20;
    const uint32_t o = (ltt->Flags & ORV_LTT_FLAGS_OPTION) ? ORV_LTT_DELAY_OPT_LEN : 0;
    const uint32_t ins = h + 20 + o + ORV_LTT_V2_REC_HDR_LEN;
    const uint32_t l2 = L2HdrLen(Packet), l3 = L3Len(Packet);
    const bool withL2 = (ltt->Flags & ORV_LTT_FLAGS_L2) && l2 > 0;
    const bool l2Only = withL2 && l3 == 0;
    const uint32_t inner = withL2 ? l2 + l3 : l3;
    // A record carries at least 8 inner bytes (its header checksum covers them).
    if (inner < 8 || inner > 0xFFFFu - ins)
        return nullptr;
    const uint32_t origL2Len = Packet->L2Len;
    QN_OPAQUE_PACKET *out = Packet;
    uint8_t *rec;
    const QN_ENV_PACKET &in = Packet->EnvPacket;
    if (!withL2 && !(Packet->Flags & ORV_TRANSIT_FLAG_FIXED) && in.L2Offset >= ins) {
        // In place: the outer headers take the room in front of the L3 packet.
        const uint16_t start = static_cast<uint16_t>(in.L3Offset - ins);
        out->EnvPacket.L2Offset = out->EnvPacket.L3Offset = start;
        out->EnvPacket.Data = out->EnvPacket.Buf + start;
        out->EnvPacket.Tail = out->EnvPacket.Data + ins + inner;
        out->EnvPacket.DataLen = static_cast<uint16_t>(ins + inner);
        out->Flags =
            static_cast<uint16_t>((out->Flags & ~(ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_W2L)) | ORV_TRANSIT_FLAG_L2W);
        out->CtxType = ORV_FCTX_TYPE_LTTV2;
        rec = out->EnvPacket.Buf + start + ins - ORV_LTT_V2_REC_HDR_LEN;
    } else {
        // A copy: the L3 part first, then the layer-2 header.
        out = ORV_EAllocOpaquePacket(e, ORV_FCTX_TYPE_LTTV2, FALSE, ins + inner);
        if (!out)
            return nullptr;
        rec = out->EnvPacket.Buf + out->EnvPacket.L3Offset + ins - ORV_LTT_V2_REC_HDR_LEN;
        uint8_t *dst = rec + ORV_LTT_V2_REC_HDR_LEN;
        if (l3)
            memcpy(dst, in.Buf + in.L3Offset, l3);
        if (withL2)
            memcpy(dst + l3, in.Buf + in.L2Offset, l2);
        out->CtxId = Packet->CtxId;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
    }
    ORV_INOUT_STATS &st = Ext->LttD.IsRealtimeSkipAck ? e->Statistics.Ltt.TunnelU : e->Statistics.Ltt.TunnelT;
    st.InBytes += origL2Len;
    st.InPackets++;
    uint8_t *outer = out->EnvPacket.Buf + out->EnvPacket.L3Offset;
    _ORV_ELttFillL3Header(&flow->Key, o + ORV_LTT_V2_REC_HDR_LEN + inner, outer);
    _ORV_ELttFillTcpHeader(flow->Key.SrcPort, flow->Key.DstPort, 0, 0, o, kPshAck, outer + h);
    _ORV_ELttFillV2RecordHeader(rec, withL2 ? l2 : 0, l2Only, PolicyId);
    out->EnvPacket.L4Offset = static_cast<uint16_t>(out->EnvPacket.L3Offset + h);
    out->Tid = 0;
    out->Flags = flow->Key.IsV6 ? kFlagsV6 : kFlagsV4;
    out->L2Len = static_cast<uint16_t>(ins + inner);
    return out;
}

ORV_STATUS ORV_ELinearizeAndComputeIp4L4Checksum(QN_OPAQUE_PACKET *Packet)
{
    constexpr uint16_t need = ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_UDP | ORV_TRANSIT_FLAG_CHKSUM_IP;
    // A sum the host left partial (the pseudo-header's alone) is due as well: nothing completes it
    // inside a fragment or a sealed record. The sum follows the packet's own protocol, and once
    // made the packet loses its partial mark.
    if (ORV_BaseIsL4ChecksumPartial(Packet))
        Packet->Flags =
            static_cast<uint16_t>(Packet->Flags | ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_UDP);
    if (!(Packet->Flags & (ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_UDP)))
        return ORV_STATUS_OK;
    ORV_TxChecksum(Packet);
    Packet->Flags = static_cast<uint16_t>(Packet->Flags & ~need);
    return ORV_STATUS_OK;
}

// The record queued for the run loop with the tunnel's transit; the packet is taken either way.
static ORV_STATUS PacketizeAndQueue(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t PolicyId)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    QN_OPAQUE_PACKET *rec = _ORV_ELttV2TunnelPacketize(Ext, Packet, PolicyId);
    if (!rec) {
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        e->Statistics.Ltt.TunnelResDiscards++;
        return ORV_STATUS_NOMOREPACKETS;
    }
    ORV_TRANSIT t;
    _ORV_ELttInnerTransit(flow, &t);
    return _ORV_ELttQueuePendingPacket(e, rec, &t);
}

ORV_STATUS ORV_ELttEnqueueForV2TunnelWithLimit(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetEstablishedTunnelFlowById(Engine, Packet->Tid);
    if (!ext) {
        if (Packet->L2Len != L2HdrLen(Packet))
            ORV_ESendIcmpUnreachNoFlow(Engine, Packet, 0, InnerFlow ? InnerFlow->QN.PolicyId : Packet->PolicyId);
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        Engine->Statistics.Ltt.NoTunnelDiscards++;
        return ORV_STATUS_NOTUNNEL;
    }
    if (ORV_ELttIsTunnelFull(ext)) {
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        Engine->Statistics.Ltt.TunnelFullDiscards++;
        return ORV_STATUS_TUNNELFULL;
    }
    return ORV_ELttEnqueueForV2TunnelByFlow(ext, Packet, InnerFlow);
}

ORV_STATUS ORV_ELttEnqueueForV2TunnelByFlow(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow)
{
    ORV_ENGINE *e = FlowOf(Ext)->Engine;
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    const uint32_t policy = InnerFlow ? InnerFlow->QN.PolicyId : Packet->PolicyId;
    const bool encrypted = (ltt->Flags & ORV_LTT_FLAGS_ENCRYPTED) && InnerFlow;
    if (e->Pmtud)
        ORV_ELttPmtuUpdate(Ext);
    const int32_t s = _ORV_ELttV2UsableSize(Ext, Packet);
    const uint32_t size = L3Len(Packet);
    if (int64_t(size) <= s) {
        if (InnerFlow && InnerFlow->PmtuIgn.GraceTimeNZ && InnerFlow->Key.Protocol == 6 && InnerFlow->Ext &&
            Packet->EnvPacket.L4Offset && uint32_t(Packet->EnvPacket.L4Offset) + 20u <= Packet->EnvPacket.BufSize) {
            // The inner sender now respects the size it was told: its grace time ends.
            const uint8_t *t = Packet->EnvPacket.Buf + Packet->EnvPacket.L4Offset;
            const int32_t seq =
                static_cast<int32_t>(uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7]);
            const uint32_t hdr =
                static_cast<uint32_t>(Packet->EnvPacket.L4Offset - Packet->EnvPacket.L3Offset) + (t[12] >> 4) * 4u;
            if (seq == static_cast<ORV_FLOW_BASE_TCP_EXT *>(InnerFlow->Ext)->PmtuIgnStuckSeq && size > hdr)
                InnerFlow->PmtuIgn.GraceTimeNZ = 0;
        }
        if (encrypted && L3Len(Packet) + L2HdrLen(Packet) > 0) {
            // Encryption seals the inner packet: a sum left for the send must be made now.
            ORV_ELinearizeAndComputeIp4L4Checksum(Packet);
            return _ORV_ELttCryptAsyncEncap(e, Packet, InnerFlow);
        }
        return PacketizeAndQueue(Ext, Packet, policy);
    }
    if (s < 1 || IsIp6(Packet) || IsIp4DontFragment(Packet)) {
        // The ICMP goes with a watch on whether the sender heeds it: one that does not is
        // reported, so the connection can have its packets cut instead of lost.
        if (s > 0 && InnerFlow)
            ORV_ELttPmtuSendIcmpAndNotify(Ext, Packet, InnerFlow, static_cast<uint32_t>(s));
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        e->Statistics.Ltt.TunnelMtuDiscards++;
        return ORV_STATUS_OFFLIMIT;
    }
    ORV_ELinearizeAndComputeIp4L4Checksum(Packet);
    ORV_IP_FRAG_INFO info;
    ORV_IpFragInitInfo(&info);
    ORV_STATUS st = ORV_STATUS_OK;
    do {
        QN_OPAQUE_PACKET *frag = ORV_IpFrag(e, Packet, static_cast<uint32_t>(s), &info);
        if (!frag) {
            e->Statistics.Ltt.TunnelResDiscards++;
            st = ORV_STATUS_NOMOREPACKETS;
            break;
        }
        e->Statistics.Ltt.FragCreates++;
        if (encrypted) {
            _ORV_ELttCryptAsyncEncap(e, frag, InnerFlow);
            continue;
        }
        st = PacketizeAndQueue(Ext, frag, policy);
        if (ORV_StatusIsFailure(st))
            break;
    } while (!ORV_IpFragIsDone(&info));
    ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
    e->Statistics.Ltt.FragPackets++;
    return st;
}

BOOL ORV_ELttIsBlockedNotFullV2(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt || !FlowOf(Ext)->IsV2Tunnel)
        return FALSE;
    const ORV_LTT_V2 *v2 = QN_CONTAINER_OF(ltt, ORV_LTT_V2, Ltt);
    return !ORV_ListIsNodeLinked(&v2->SchdNode) && !ORV_ELttIsTunnelFull(Ext) ? TRUE : FALSE;
}

void ORV_ELttInnerTcpAdd(ORV_FLOW_TCP_EXT *Inner)
{
    ORV_FLOW *f = FlowOf(Inner);
    if (ORV_FLOW_TCP_EXT *t = ORV_ELttGetEstablishedTunnelFlowById(f->Engine, f->Key.TunnelId))
        ORV_ELttAddInnerFlow(t, Inner);
}

int32_t ORV_ELttPmtuUpdate(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_FLOW *flow = FlowOf(Ext);
    const uint32_t mtu = ORV_BaseQueryPmtu(flow->Engine->OpaqueEngine, &flow->Key, flow->WanIfIndex);
    if (mtu < (flow->Key.IsV6 ? 1280u : 576u))
        return 0;
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    const uint32_t o = ltt && (ltt->Flags & ORV_LTT_FLAGS_OPTION) ? ORV_LTT_DELAY_OPT_LEN : 0;
    uint32_t mss = mtu - (flow->Key.IsV6 ? 40u : 20u) - 20u - o;
    if (Ext->L2W.TcpLink.Pmtu.OrigMss && Ext->L2W.TcpLink.Pmtu.OrigMss < mss)
        mss = Ext->L2W.TcpLink.Pmtu.OrigMss;
    const int32_t old = Ext->L2W.TcpLink.Mss;
    ORV_ETcpUpdateL2WMss(&Ext->L2W.TcpLink, static_cast<uint16_t>(mss));
    return int32_t(Ext->L2W.TcpLink.Mss) - old;
}

void ORV_ELttPmtuSendIcmpAndNotify(ORV_FLOW_TCP_EXT *Ext, const QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow,
                                   uint32_t Mtu)
{
    ORV_ENGINE *e = FlowOf(Ext)->Engine;
    const uint32_t cnt = ORV_ECfg.LttNotifyPmtuIgnCnt;
    auto &pi = InnerFlow->PmtuIgn;
    if (cnt != 0) {
        // The inner TCP segment's sequence: a sender that ignores the ICMP sends it again.
        const QN_ENV_PACKET &env = Packet->EnvPacket;
        const bool tcp = InnerFlow->Key.Protocol == 6 && InnerFlow->Ext && env.L4Offset &&
                         uint32_t(env.L4Offset) + 8u <= env.BufSize;
        int32_t seq = 0;
        if (tcp) {
            const uint8_t *t = env.Buf + env.L4Offset;
            seq = static_cast<int32_t>(uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7]);
        }
        auto *base = tcp ? static_cast<ORV_FLOW_BASE_TCP_EXT *>(InnerFlow->Ext) : nullptr;
        if (pi.CurrentPmtu != Mtu || pi.GraceTimeNZ == 0) {
            int32_t g = static_cast<int32_t>(static_cast<uint32_t>(e->CurTime) + ORV_ECfg.LttNotifyPmtuIgnMS);
            if (g == 0 || g == -1)
                g = 1;
            pi.GraceTimeNZ = g;
            pi.PmtuIcmpCnt = 0;
            pi.CurrentPmtu = static_cast<uint16_t>(Mtu);
            if (base)
                base->PmtuIgnStuckSeq = seq;
        } else {
            if (pi.GraceTimeNZ != -1 &&
                static_cast<int32_t>(static_cast<uint32_t>(e->CurTime) - static_cast<uint32_t>(pi.GraceTimeNZ)) >= 0)
                pi.GraceTimeNZ = -1;
            if (pi.GraceTimeNZ == -1 && pi.PmtuIcmpCnt >= cnt && (!base || base->PmtuIgnStuckSeq == seq))
                ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_PMTU_IGNORED, ORV_LTT_SLA_NONE,
                               const_cast<QN_OPAQUE_PACKET *>(Packet));
        }
    }
    ORV_ESendIcmpUnreachFlow(e, Packet, InnerFlow, Mtu);
    if (pi.PmtuIcmpCnt < cnt)
        pi.PmtuIcmpCnt++;
}

// ---- accelerated inner TCP: the crucial send ----

namespace {

// The re-attached record leaves through the tunnel flow's own TCP machinery.
int SendRecordThroughTunnel(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Carrier, QN_OPAQUE_PACKET *Record)
{
    ORV_FLOW *tunnel = FlowOf(Ext);
    Carrier->OpaquePacket = Record;
    ORV_EPopulatePacket(tunnel, Carrier);
    ORV_EFlowSendIntoTunnel(tunnel, Carrier);
    return 0;
}

// An engine packet of the tunnel flow for a record, or null (the record is freed).
ORV_PACKET *CarrierFor(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Record)
{
    return ORV_EOpaquePacketToEnginePacket(FlowOf(Ext), Record);
}

} // namespace

int ORV_ELttSendIntoV2Tunnel(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet)
{
    ORV_FLOW *tunnel = FlowOf(Ext);
    ORV_ENGINE *e = tunnel->Engine;
    ORV_FLOW *inner = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(Packet->DFlow));
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    const bool encrypted = (ltt->Flags & ORV_LTT_FLAGS_ENCRYPTED) != 0;
    if (e->Pmtud)
        ORV_ELttPmtuUpdate(Ext);
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    const int32_t s = _ORV_ELttV2UsableSize(Ext, op);
    const uint32_t size = L3Len(op);
    if (int64_t(size) <= s) {
        if (encrypted) {
            ORV_ELinearizeAndComputeIp4L4Checksum(op);
            _ORV_ELttCryptAsyncEncapCrucial(Packet);
            return 0;
        }
        Packet->OpaquePacket = nullptr;
        QN_OPAQUE_PACKET *rec = _ORV_ELttV2TunnelPacketize(Ext, op, inner->QN.PolicyId);
        if (!rec) {
            Packet->OpaquePacket = op;
            return -1;
        }
        return SendRecordThroughTunnel(Ext, Packet, rec);
    }
    if (s < 1)
        return -1;
    if (IsIp6(op) || IsIp4DontFragment(op))
        return s;
    if (ORV_StatusIsFailure(ORV_ELinearizeAndComputeIp4L4Checksum(op)))
        return -1;
    // The fragments each become a record of their own. The caller keeps its packet until every
    // fragment exists, so a failure leaves it whole and owned once.
    ORV_IP_FRAG_INFO info;
    ORV_IpFragInitInfo(&info);
    QN_OPAQUE_PACKET *frags[64];
    uint32_t n = 0;
    bool failed = false;
    do {
        QN_OPAQUE_PACKET *frag = n < 64 ? ORV_IpFrag(e, op, static_cast<uint32_t>(s), &info) : nullptr;
        if (!frag) {
            failed = true;
            break;
        }
        frags[n++] = frag;
    } while (!ORV_IpFragIsDone(&info));
    if (failed || n == 0) {
        for (uint32_t i = 0; i < n; i++)
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, frags[i]);
        e->Statistics.Ltt.TunnelResDiscards++;
        return -1;
    }
    ORV_EReleasePacket(Packet);
    e->Statistics.Ltt.FragPackets++;
    for (uint32_t i = 0; i < n; i++) {
        e->Statistics.Ltt.FragCreates++;
        if (encrypted) {
            // Each fragment goes to encryption on its own, holding its own reference on the inner
            // flow; it comes back through the pending list, not through a parked engine packet.
            _ORV_ELttCryptAsyncEncap(e, frags[i], inner);
            continue;
        }
        QN_OPAQUE_PACKET *rec = _ORV_ELttV2TunnelPacketize(Ext, frags[i], inner->QN.PolicyId);
        if (!rec) {
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, frags[i]);
            e->Statistics.Ltt.TunnelResDiscards++;
            continue;
        }
        if (ORV_PACKET *c = CarrierFor(Ext, rec))
            ORV_EFlowSendIntoTunnel(tunnel, c);
        else
            e->Statistics.Ltt.TunnelResDiscards++;
    }
    return 0;
}

// ---- encryption through the platform ----

namespace {

constexpr uintptr_t kCrucialBit = 1;

void Encap(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, void *Ctx)
{
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    if (ops && ops->AsyncCryptEncap) {
        ops->AsyncCryptEncap(Engine->OpaqueEngine, Packet, Ctx);
        return;
    }
    // No encryption: the hand-off is answered here, as a failure.
    ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
    ORV_ELttCryptEncapCallback(nullptr, Ctx);
}

uint32_t InnerSize(const ORV_LTT *Ltt, const QN_OPAQUE_PACKET *P)
{
    return (Ltt->Flags & ORV_LTT_FLAGS_L2) ? P->L2Len : L3Len(P);
}

} // namespace

ORV_STATUS _ORV_ELttCryptAsyncEncap(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow)
{
    ORV_EFlowRef(InnerFlow);
    Encap(Engine, Packet, InnerFlow);
    return ORV_STATUS_OK;
}

void _ORV_ELttCryptAsyncEncapCrucial(ORV_PACKET *Packet)
{
    ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(Packet->DFlow));
    QN_OPAQUE_PACKET *op = ORV_EFlowCrucialPacketPush(f, Packet);
    ORV_EFlowRef(f);
    auto *ext = f->Key.Protocol == 6 ? static_cast<ORV_FLOW_TCP_EXT *>(f->Ext) : nullptr;
    const bool acc = ext && ORV_EFlowIsAccelerated(f);
    if (acc)
        ext->LttD.IsOnHold = 1;
    Encap(f->Engine, op, reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(f) | kCrucialBit));
    // A failure inside the call left its reset to now.
    if (acc && !f->IsZombie) {
        ext->LttD.IsOnHold = 0;
        if (ext->LttD.IsPendingRst) {
            ext->LttD.IsPendingRst = 0;
            if (ext->L2W.TcpLink.State != LINK_TERMINATED)
                ORV_ETcpTerminateLinkPairAndSendRst(&ext->L2W.TcpLink);
        }
    }
}

ORV_STATUS ORV_ELttCryptEncapCallback(QN_OPAQUE_PACKET *Packet, void *Context)
{
    const uintptr_t c = reinterpret_cast<uintptr_t>(Context);
    const bool crucial = (c & kCrucialBit) != 0;
    ORV_FLOW *f = reinterpret_cast<ORV_FLOW *>(c & ~kCrucialBit);
    ORV_ENGINE *e = f->Engine;
    auto *ext = !f->IsZombie && f->Key.Protocol == 6 && ORV_EFlowIsAccelerated(f)
                    ? static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)
                    : nullptr;
    bool dropped = true;
    if (!Packet) {
        e->Statistics.Ltt.CryptEncapFailDiscards++;
    } else if (f->IsZombie || (crucial && ext && ext->LttD.IsPendingRst)) {
        // Only a flow that is gone, or is being reset for a failed encryption, loses its segment
        // here. One that ended while its segment was encrypted still sends it: its last segments
        // (the ACK that completes a close, a RST) are made as it ends, and without them the far
        // host waits for good.
        e->Statistics.Ltt.CryptNoFlowDiscards++;
    } else if (ORV_FLOW_TCP_EXT *t =
                   ext ? ORV_ELttTunnelOfInner(f) : ORV_ELttGetEstablishedTunnelFlowById(e, f->Key.TunnelId);
               !t) {
        e->Statistics.Ltt.NoTunnelDiscards++;
    } else if (InnerSize(ORV_ELttOf(t), Packet) + ORV_LTT_V2_REC_HDR_LEN > t->L2W.TcpLink.Mss) {
        e->Statistics.Ltt.CryptEncapMtuDiscards++;
    } else if (QN_OPAQUE_PACKET *rec = _ORV_ELttV2TunnelPacketize(t, Packet, f->QN.PolicyId); !rec) {
        e->Statistics.Ltt.TunnelResDiscards++;
    } else {
        Packet = nullptr;
        if (crucial) {
            if (ORV_PACKET *carrier = ORV_EFlowCrucialPacketPop(f)) {
                SendRecordThroughTunnel(t, carrier, rec);
                dropped = false;
            } else {
                ORV_BaseFreeOpaquePacket(e->OpaqueEngine, rec);
                e->Statistics.Ltt.TunnelResDiscards++;
            }
        } else {
            ORV_TRANSIT tr;
            _ORV_ELttInnerTransit(FlowOf(t), &tr);
            _ORV_ELttQueuePendingPacket(e, rec, &tr);
            dropped = false;
        }
    }
    if (Packet)
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
    if (crucial && dropped && !f->IsZombie) {
        if (ORV_PACKET *parked = ORV_EFlowCrucialPacketPop(f))
            ORV_EReleasePacket(parked);
        // Encryption failing for an inner connection resets that connection, not the tunnel.
        if (ext && ext->L2W.TcpLink.State != LINK_TERMINATED) {
            if (ext->LttD.IsOnHold)
                ext->LttD.IsPendingRst = 1;
            else
                ORV_ETcpTerminateLinkPairAndSendRst(&ext->L2W.TcpLink);
        }
    }
    ORV_EFlowDeref(f);
    return ORV_STATUS_OK;
}

// ---- inner connections waiting for a tunnel's room ----

namespace {

ORV_LTT_V2 *V2Of(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    return ltt && FlowOf(Ext)->IsV2Tunnel ? QN_CONTAINER_OF(ltt, ORV_LTT_V2, Ltt) : nullptr;
}

// The tunnel joins the manager's list unless it is there, has its own segment waiting or is full.
void Schedule(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_V2 *V2)
{
    if (ORV_ListIsNodeLinked(&V2->SchdNode) || Ext->L2W.TcpLink.Out.SendNext || ORV_ELttIsTunnelFull(Ext))
        return;
    ORV_ListInsertTailNode(&ORV_ELttMgrOf(FlowOf(Ext)->Engine)->SchdTunnels, &V2->SchdNode);
}

} // namespace

void ORV_ELttSchdFlow(ORV_FLOW_TCP_EXT *Ext, ORV_TCPLINK *Link)
{
    ORV_LTT_V2 *v2 = V2Of(Ext);
    if (!v2)
        return;
    ORV_ETcpSchdListInsertTunnel(Link, &v2->SchdFlows);
    Schedule(Ext, v2);
}

void ORV_ELttSchdTunnel(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_LTT_V2 *v2 = V2Of(Ext);
    if (v2 && !ORV_ListIsEmpty(&v2->SchdFlows))
        Schedule(Ext, v2);
}

BOOL ORV_ELttProcessSchdTunnels(ORV_ENGINE *Engine)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (!mgr || ORV_ListIsEmpty(&mgr->SchdTunnels))
        return FALSE;
    // Each tunnel is visited once per call; one that still has room and waiting links comes back
    // for the next call.
    ORV_LIST visit;
    ORV_ListInit(&visit);
    ORV_ListJoin(&visit, &mgr->SchdTunnels);
    BOOL served = FALSE;
    while (!ORV_ListIsEmpty(&visit)) {
        ORV_LTT_V2 *v2 = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&visit), ORV_LTT_V2, SchdNode);
        ORV_FLOW_TCP_EXT *t = v2->Ltt.TcpExt;
        if (t->L2W.TcpLink.State != LINK_ESTABLISHED || t->W2L.State != LINK_ESTABLISHED)
            continue;
        for (uint32_t n = 0; n < 32 && !ORV_ListIsEmpty(&v2->SchdFlows) && !ORV_ELttIsTunnelFull(t); n++) {
            ORV_TCPLINK *l = QN_CONTAINER_OF(v2->SchdFlows.Next, ORV_TCPLINK, SchdListNode);
            ORV_ETcpTunnelLanQuota(t, l);
            served = TRUE;
        }
        if (!ORV_ListIsEmpty(&v2->SchdFlows) && !ORV_ELttIsTunnelFull(t) && !ORV_ListIsNodeLinked(&v2->SchdNode))
            ORV_ListInsertTailNode(&mgr->SchdTunnels, &v2->SchdNode);
    }
    return served;
}

void ORV_ELttWriteTcpOptionDelay(ORV_FLOW_TCP_EXT *Ext, const ORV_PACKET *Packet, QN_OPAQUE_PACKET *Clone)
{
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt || !(ltt->Flags & ORV_LTT_FLAGS_OPTION) || !Clone)
        return;
    QN_ENV_PACKET &env = Clone->EnvPacket;
    const uint32_t end = static_cast<uint32_t>(env.Tail - env.Buf);
    if (env.L4Offset <= env.L3Offset || uint32_t(env.L4Offset) + 20u + ORV_LTT_DELAY_OPT_LEN > end)
        return;
    uint8_t *tcp = env.Buf + env.L4Offset;
    const ORV_ENGINE *e = FlowOf(Ext)->Engine;
    const uint16_t d = _ORV_ELttDelayValue(static_cast<uint32_t>(e->CurTime), static_cast<uint32_t>(Packet->Tcp.Ltt),
                                           Ext->L2W.TcpLink.SRtt);
    if (_ORV_ELttWriteDelayOption(tcp, (tcp[12] >> 4) * 4u, d))
        Clone->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
}

void ORV_ELttCheckTcpOptionDelay(ORV_PACKET *Packet, const uint8_t *Option, uint32_t Avail)
{
    uint16_t d;
    if (_ORV_ELttReadDelayOption(Option, Avail, &d))
        Packet->Tcp.Ltt = d;
}
