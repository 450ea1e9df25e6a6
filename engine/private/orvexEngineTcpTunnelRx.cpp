#include "engine/private/orvexEngineTcpTunnelRx.h"

#include <string.h>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelV1.h"

namespace {
inline BOOL SeqBefore(uint32_t A, uint32_t B)
{
    return static_cast<int32_t>(A - B) < 0;
}
inline BOOL SeqAfter(uint32_t A, uint32_t B)
{
    return static_cast<int32_t>(A - B) > 0;
}
inline uint32_t HdrPart(const ORV_LTT_RX *Rx)
{
    return Rx->Check.IsV1 ? ORV_LTT_V1_REC_HDR_LEN : ORV_LTT_V2_REC_HDR_LEN;
}
inline uint32_t HdrCheckLen(const ORV_LTT_RX *Rx)
{
    return Rx->Check.IsV1 ? ORV_LTT_V1_HDR_CHECK_LEN : ORV_LTT_V2_HDR_CHECK_LEN;
}

// The header check on an aligned copy of the first H bytes at Data.
uint32_t CheckHeader(ORV_LTT_RX *Rx, const uint8_t *Data)
{
    alignas(4) uint8_t hdr[ORV_LTT_V2_HDR_CHECK_LEN];
    memcpy(hdr, Data, HdrCheckLen(Rx));
    return _ORV_ELttVerifyHeader(&Rx->Check, hdr);
}

void Deliver(ORV_LTT_RECORD_SINK Sink, void *Context, const uint8_t *Record, uint32_t RecordLen, uint32_t Lens,
             uint32_t PolicyId, uint32_t How)
{
    ORV_LTT_RECORD r;
    r.Record = Record;
    r.RecordLen = RecordLen;
    r.L3Len = Lens & 0xFFFF;
    r.L2Len = Lens >> 16;
    r.PolicyId = PolicyId;
    r.How = How;
    if (Sink)
        Sink(Context, &r);
}
} // namespace

QN_OPAQUE_PACKET *ORV_ESeparateOpaquePacket(ORV_PACKET *Packet)
{
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    Packet->OpaquePacket = nullptr;
    Packet->Head = nullptr;
    return op;
}

BOOL _ORV_ELttDeTunnel_Linear(QN_OPAQUE_PACKET *Packet, BOOL IsV1, uint32_t RecordOffset)
{
    QN_ENV_PACKET &env = Packet->EnvPacket;
    const uint32_t hl = IsV1 ? ORV_LTT_V1_REC_HDR_LEN : ORV_LTT_V2_REC_HDR_LEN;
    if (RecordOffset + hl > env.BufSize || RecordOffset < env.L4Offset || env.L4Offset < env.L3Offset)
        return FALSE;
    const uint32_t inner = RecordOffset + hl;
    if (!IsV1) {
        env.L2Offset = env.L3Offset = static_cast<uint16_t>(inner);
        env.L4Offset = 0;
        return TRUE;
    }
    const uint32_t ipLen = env.L4Offset - env.L3Offset;
    memmove(env.Buf + inner - ipLen, env.Buf + env.L3Offset, ipLen);
    env.L2Offset = env.L3Offset = static_cast<uint16_t>(inner - ipLen);
    env.L4Offset = static_cast<uint16_t>(inner);
    return TRUE;
}

void ORV_ELttRxInit(ORV_LTT_RX *Rx, BOOL IsV1, uint16_t W2LMss, uint16_t MaxReasL4Size)
{
    memset(Rx, 0, sizeof(*Rx));
    Rx->Check.IsV1 = IsV1;
    Rx->Check.W2LMss = W2LMss;
    Rx->Check.MaxReasL4Size = MaxReasL4Size;
}

void _ORV_ELttReassembleFree(ORV_LTT_RX *Rx)
{
    ORV_BaseMemFree(Rx->ReasPacket);
    Rx->ReasPacket = nullptr;
    Rx->ReasCap = Rx->ReasSeqBegin = Rx->ReasOffset = Rx->ReasLen = Rx->ReasPolicyId = 0;
    Rx->ReasL2HdrLen = 0;
    Rx->ReasIpHdrLen = 0;
}

BOOL _ORV_ELttReassembleCreate(ORV_LTT_RX *Rx, uint32_t Seq)
{
    // A path this small would not carry a record worth gathering.
    const int32_t mru = int32_t(Rx->Check.W2LMss) - 8 + (Rx->Check.IsV1 ? 4 : 0);
    if (mru < 256)
        return FALSE;
    uint32_t cap =
        Rx->Check.IsV1 ? ORV_LTT_V1_REC_HDR_LEN + Rx->Check.MaxReasL4Size : ORV_LTT_V2_REC_HDR_LEN + uint32_t(mru);
    if (cap < ORV_LTT_V2_HDR_CHECK_LEN)
        cap = ORV_LTT_V2_HDR_CHECK_LEN;
    uint8_t *buf = static_cast<uint8_t *>(ORV_BaseMemAlloc(cap));
    if (!buf)
        return FALSE;
    _ORV_ELttReassembleFree(Rx);
    Rx->ReasPacket = buf;
    Rx->ReasCap = cap;
    Rx->ReasSeqBegin = Seq;
    if (Rx->Check.IsV1 && Rx->SegIpHdr && Rx->SegIpHdrLen && Rx->SegIpHdrLen <= ORV_LTT_RX_IP_HDR_MAX) {
        memcpy(Rx->ReasIpHdr, Rx->SegIpHdr, Rx->SegIpHdrLen);
        Rx->ReasIpHdrLen = static_cast<uint8_t>(Rx->SegIpHdrLen);
    }
    return TRUE;
}

uint32_t _ORV_ELttHeaderAccumulate(ORV_LTT_RX *Rx, const uint8_t *Data, uint32_t Len, BOOL *Bad)
{
    *Bad = FALSE;
    const uint32_t h = HdrCheckLen(Rx);
    uint32_t take = h - Rx->ReasOffset;
    if (take > Len)
        take = Len;
    memcpy(Rx->ReasPacket + Rx->ReasOffset, Data, take);
    Rx->ReasOffset += take;
    if (Rx->ReasOffset < h)
        return take;
    const uint32_t lens = CheckHeader(Rx, Rx->ReasPacket);
    const uint32_t recLen = HdrPart(Rx) + (lens >> 16) + (lens & 0xFFFF);
    if (!lens || recLen > Rx->ReasCap) {
        _ORV_ELttReassembleFree(Rx);
        *Bad = TRUE;
        return 0;
    }
    Rx->ReasLen = recLen;
    Rx->ReasL2HdrLen = static_cast<uint16_t>(lens >> 16);
    Rx->ReasPolicyId = Rx->Check.HeaderPolicyId;
    return take;
}

uint32_t _ORV_ELttReassemble(ORV_LTT_RX *Rx, const uint8_t *Data, uint32_t Len, ORV_LTT_RECORD_SINK Sink, void *Context)
{
    uint32_t take = Rx->ReasLen - Rx->ReasOffset;
    if (take > Len)
        take = Len;
    memcpy(Rx->ReasPacket + Rx->ReasOffset, Data, take);
    Rx->ReasOffset += take;
    if (Rx->ReasOffset == Rx->ReasLen) {
        const uint32_t l2 = Rx->ReasL2HdrLen;
        const uint32_t l3 = Rx->ReasLen - HdrPart(Rx) - l2;
        Deliver(Sink, Context, Rx->ReasPacket, Rx->ReasLen, (l2 << 16) | l3, Rx->ReasPolicyId, ORV_LTT_DELIVER_REAS);
        _ORV_ELttReassembleFree(Rx);
    }
    return take;
}

uint32_t ORV_ELttRxSegment(ORV_LTT_RX *Rx, const uint8_t *Payload, uint32_t Len, uint32_t Seq, BOOL IsOutOfOrder,
                           ORV_LTT_RECORD_SINK Sink, void *Context)
{
    const uint32_t h = HdrCheckLen(Rx), hl = HdrPart(Rx);
    const uint8_t *p = Payload;
    while (Len > 0) {
        const BOOL reas = Rx->ReasPacket != nullptr;
        if (!reas || SeqBefore(Seq, Rx->ReasSeqBegin) || SeqAfter(Seq, Rx->ReasSeqBegin + Rx->ReasOffset)) {
            if (reas && SeqBefore(Seq, Rx->ReasSeqBegin) && SeqAfter(Seq + Len, Rx->ReasSeqBegin)) {
                if (!SeqAfter(Seq + Len, Rx->ReasSeqBegin + Rx->ReasOffset))
                    Len = Rx->ReasSeqBegin - Seq; // a retransmission running into the held part
                else
                    _ORV_ELttReassembleFree(Rx);
            }
            uint32_t lens = 0, recLen = 0;
            while (Len >= h) {
                lens = CheckHeader(Rx, p);
                if (!lens)
                    return IsOutOfOrder ? ORV_LTT_RX_KEPT : ORV_LTT_RX_MALFORMED;
                recLen = hl + (lens >> 16) + (lens & 0xFFFF);
                if (Len == recLen) {
                    Deliver(Sink, Context, p, recLen, lens, Rx->Check.HeaderPolicyId, ORV_LTT_DELIVER_LINEAR);
                    return ORV_LTT_RX_OK;
                }
                if (Len < recLen)
                    break;
                Deliver(Sink, Context, p, recLen, lens, Rx->Check.HeaderPolicyId, ORV_LTT_DELIVER_COPY);
                p += recLen;
                Seq += recLen;
                Len -= recLen;
                lens = 0;
            }
            if (Len == 0)
                return ORV_LTT_RX_OK;
            if (Rx->ReasPacket || (Len < h && IsOutOfOrder))
                return ORV_LTT_RX_KEPT;
            if (!_ORV_ELttReassembleCreate(Rx, Seq))
                return ORV_LTT_RX_NO_RESOURCE;
            if (lens) {
                if (recLen > Rx->ReasCap) { // cannot happen for a header that passed the check
                    _ORV_ELttReassembleFree(Rx);
                    return IsOutOfOrder ? ORV_LTT_RX_KEPT : ORV_LTT_RX_MALFORMED;
                }
                Rx->ReasLen = recLen;
                Rx->ReasL2HdrLen = static_cast<uint16_t>(lens >> 16);
                Rx->ReasPolicyId = Rx->Check.HeaderPolicyId;
                Rx->ReasOffset = Len;
                memcpy(Rx->ReasPacket, p, Len);
                return ORV_LTT_RX_OK;
            }
            continue; // fewer than a header's bytes: gathered below
        }
        // Continuing the record under reassembly: skip what is held already.
        const uint32_t skip = Rx->ReasSeqBegin + Rx->ReasOffset - Seq;
        if (skip >= Len)
            return ORV_LTT_RX_KEPT;
        p += skip;
        Seq += skip;
        Len -= skip;
        if (Rx->ReasLen == 0) {
            BOOL bad;
            const uint32_t n = _ORV_ELttHeaderAccumulate(Rx, p, Len, &bad);
            if (bad)
                return IsOutOfOrder ? ORV_LTT_RX_KEPT : ORV_LTT_RX_MALFORMED;
            p += n;
            Seq += n;
            Len -= n;
            if (Rx->ReasLen == 0)
                continue;
        }
        const uint32_t n = _ORV_ELttReassemble(Rx, p, Len, Sink, Context);
        p += n;
        Seq += n;
        Len -= n;
    }
    return ORV_LTT_RX_OK;
}

// ---- the packet-level receive ----

namespace {

struct RxContext {
    ORV_FLOW_TCP_EXT *Ext;
    ORV_PACKET *Segment;
    BOOL InPlace; // the segment's own packet became the inner packet
};

ORV_FLOW *FlowOf(const ORV_FLOW_TCP_EXT *Ext)
{
    return Ext->L2W.TcpLink.Flow;
}

// The inner packet of a copied or gathered record: its L3 packet, then its layer-2 header, as the
// record holds them, in a packet made from the segment's template.
QN_OPAQUE_PACKET *CopyRecord(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, const ORV_LTT_RECORD *R, uint32_t Hl)
{
    const uint32_t inner = R->L2Len + R->L3Len;
    QN_OPAQUE_PACKET *p = ORV_EAllocOpaquePacketByTmpl(Engine, Tmpl, inner);
    if (!p)
        return nullptr;
    QN_ENV_PACKET &env = p->EnvPacket;
    if (uint32_t(env.L3Offset) + inner > env.BufSize) {
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, p);
        return nullptr;
    }
    memcpy(env.Buf + env.L3Offset, R->Record + Hl, inner);
    env.L2Offset = env.L3Offset;
    p->Tid = Tmpl->Tid;
    p->CtxId = Tmpl->CtxId;
    return p;
}

// The datagram of a version 1 record that is not the whole segment: the segment's own IP header,
// then the UDP datagram that follows the record's 4-byte prefix.
QN_OPAQUE_PACKET *CopyRecordV1(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Seg, const ORV_LTT_RECORD *R,
                               const ORV_LTT_RX *Rx, uint32_t *IpLen)
{
    const QN_ENV_PACKET &se = Seg->EnvPacket;
    if (se.L4Offset <= se.L3Offset)
        return nullptr;
    // A gathered record takes the IP header of the segment it began in: the datagram's own.
    const bool first = R->How == ORV_LTT_DELIVER_REAS && Rx->ReasIpHdrLen;
    const uint8_t *ipHdr = first ? Rx->ReasIpHdr : se.Buf + se.L3Offset;
    const uint32_t ipLen = first ? Rx->ReasIpHdrLen : uint32_t(se.L4Offset - se.L3Offset);
    *IpLen = ipLen;
    QN_OPAQUE_PACKET *p = ORV_EAllocOpaquePacketByTmpl(Engine, Seg, ipLen + R->L3Len);
    if (!p)
        return nullptr;
    QN_ENV_PACKET &env = p->EnvPacket;
    if (uint32_t(env.L3Offset) + ipLen + R->L3Len > env.BufSize) {
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, p);
        return nullptr;
    }
    memcpy(env.Buf + env.L3Offset, ipHdr, ipLen);
    memcpy(env.Buf + env.L3Offset + ipLen, R->Record + ORV_LTT_V1_REC_HDR_LEN, R->L3Len);
    env.L2Offset = env.L3Offset;
    env.L4Offset = static_cast<uint16_t>(env.L3Offset + ipLen);
    env.Data = env.Buf + env.L3Offset;
    env.DataLen = static_cast<uint16_t>(ipLen + R->L3Len);
    env.Tail = env.Data + env.DataLen;
    p->Tid = Seg->Tid;
    p->CtxId = Seg->CtxId;
    return p;
}

// A version 1 record: in place when it is the whole segment, else copied behind the segment's
// IP header. Delivered with its L3 size (IP header and UDP datagram).
void SinkV1(RxContext *C, const ORV_LTT_RECORD *R)
{
    ORV_FLOW_TCP_EXT *ext = C->Ext;
    ORV_ENGINE *e = FlowOf(ext)->Engine;
    QN_OPAQUE_PACKET *seg = C->Segment->OpaquePacket;
    const QN_ENV_PACKET &se = seg->EnvPacket;
    uint32_t ipLen = se.L4Offset > se.L3Offset ? se.L4Offset - se.L3Offset : 0u;
    QN_OPAQUE_PACKET *p = nullptr;
    if (R->How == ORV_LTT_DELIVER_LINEAR && ipLen &&
        _ORV_ELttDeTunnel_Linear(seg, TRUE, static_cast<uint32_t>(R->Record - se.Buf))) {
        p = ORV_ESeparateOpaquePacket(C->Segment);
        C->InPlace = TRUE;
    } else {
        p = CopyRecordV1(e, seg, R, &ORV_ELttOf(ext)->Rx, &ipLen);
        if (!p) {
            e->Statistics.Ltt.TunnelResDiscards++;
            return;
        }
    }
    _ORV_ELttSendPacketLan(ext, p, ipLen + R->L3Len, 0);
}

void Sink(void *Context, const ORV_LTT_RECORD *R)
{
    auto *c = static_cast<RxContext *>(Context);
    ORV_FLOW_TCP_EXT *ext = c->Ext;
    ORV_FLOW *flow = FlowOf(ext);
    ORV_ENGINE *e = flow->Engine;
    ORV_LTT *ltt = ORV_ELttOf(ext);
    const BOOL v1 = flow->IsV1Tunnel;
    const uint32_t hl = v1 ? ORV_LTT_V1_REC_HDR_LEN : ORV_LTT_V2_REC_HDR_LEN;
    ltt->HeaderPolicyId = R->PolicyId;
    if (v1) {
        SinkV1(c, R);
        return;
    }
    QN_OPAQUE_PACKET *seg = c->Segment->OpaquePacket;
    QN_OPAQUE_PACKET *p = nullptr;
    if (R->How == ORV_LTT_DELIVER_LINEAR &&
        _ORV_ELttDeTunnel_Linear(seg, FALSE, static_cast<uint32_t>(R->Record - seg->EnvPacket.Buf))) {
        p = ORV_ESeparateOpaquePacket(c->Segment);
        c->InPlace = TRUE;
    } else {
        p = CopyRecord(e, seg, R, hl);
        if (!p) {
            e->Statistics.Ltt.TunnelResDiscards++;
            return;
        }
    }
    _ORV_ELttSendPacketLan(ext, p, R->L3Len, R->L2Len);
}

// The layer-2 header of a record follows its L3 packet; it goes in front again.
bool PutL2InFront(ORV_ENGINE *Engine, QN_OPAQUE_PACKET **Packet, uint32_t L3, uint32_t L2)
{
    QN_OPAQUE_PACKET *p = *Packet;
    QN_ENV_PACKET &env = p->EnvPacket;
    if (env.L3Offset >= L2) {
        memmove(env.Buf + env.L3Offset - L2, env.Buf + env.L3Offset + L3, L2);
        env.L2Offset = static_cast<uint16_t>(env.L3Offset - L2);
        return true;
    }
    // No head room: a packet of its own, laid out in order.
    QN_OPAQUE_PACKET *n = ORV_EAllocOpaquePacketByTmpl(Engine, p, L3 + L2);
    if (!n || n->EnvPacket.L3Offset < L2 || uint32_t(n->EnvPacket.L3Offset) + L3 > n->EnvPacket.BufSize) {
        if (n)
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, n);
        return false;
    }
    QN_ENV_PACKET &ne = n->EnvPacket;
    memcpy(ne.Buf + ne.L3Offset, env.Buf + env.L3Offset, L3);
    memcpy(ne.Buf + ne.L3Offset - L2, env.Buf + env.L3Offset + L3, L2);
    ne.L2Offset = static_cast<uint16_t>(ne.L3Offset - L2);
    n->Tid = p->Tid;
    n->CtxId = p->CtxId;
    ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, p);
    *Packet = n;
    return true;
}

// The L4 offset and protocol of the inner L3 packet; 0xFF when they lie beyond the buffer.
uint8_t FindL4(QN_OPAQUE_PACKET *P, uint32_t L3)
{
    QN_ENV_PACKET &env = P->EnvPacket;
    const uint8_t *ip = env.Buf + env.L3Offset;
    if (L3 >= 20 && (ip[0] >> 4) == 4) {
        const uint32_t ihl = (ip[0] & 0x0F) * 4u;
        if (ihl > L3) {
            env.L4Offset = 0;
            return 0xFF;
        }
        env.L4Offset = static_cast<uint16_t>(env.L3Offset + ihl);
        P->Flags |= ORV_TRANSIT_FLAG_CHKSUM_IP;
        return ip[9];
    }
    if (L3 >= 40 && (ip[0] >> 4) == 6) {
        uint8_t nh = ip[6];
        uint32_t off = 40;
        // Extension headers, as far as the packet reaches.
        while ((nh == 0 || nh == 43 || nh == 60 || nh == 44) && off + 8 <= L3) {
            const uint32_t len = nh == 44 ? 8u : (ip[off + 1] + 1u) * 8u;
            nh = ip[off];
            off += len;
        }
        if (off > L3) {
            env.L4Offset = 0;
            return 0xFF;
        }
        env.L4Offset = static_cast<uint16_t>(env.L3Offset + off);
        return nh;
    }
    env.L4Offset = 0;
    return 0xFF;
}

void DecapOrQueue(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit, bool Decrypt);

} // namespace

void _ORV_ELttSendPacketLan(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t L3Size, uint32_t L2Size)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (flow->IsV1Tunnel) {
        // A datagram behind its segment's IP header: the version 1 road rebuilds it toward the LAN.
        if (_ORV_ELttV1SendPacketLan(Ext, Packet, L3Size) == ORV_STATUS_OK) {
            ORV_INOUT_STATS &st = Ext->LttD.IsRealtimeSkipAck ? e->Statistics.Ltt.TunnelU : e->Statistics.Ltt.TunnelT;
            st.OutBytes += L3Size;
            st.OutPackets++;
        }
        return;
    }
    QN_ENV_PACKET &env = Packet->EnvPacket;
    const bool l2Only = L2Size && !L3Size;
    if (L2Size && !l2Only && !PutL2InFront(e, &Packet, L3Size, L2Size)) {
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        e->Statistics.Ltt.L2HeaderTooBigDiscards++;
        return;
    }
    QN_ENV_PACKET &pe = Packet->EnvPacket;
    (void)env;
    if (l2Only) {
        pe.L3Offset = static_cast<uint16_t>(pe.L2Offset + L2Size);
        pe.L4Offset = 0;
    }
    Packet->L2Len = static_cast<uint16_t>(L3Size + L2Size);
    pe.Data = pe.Buf + pe.L2Offset;
    pe.DataLen = Packet->L2Len;
    pe.Tail = pe.Data + pe.DataLen;
    uint16_t flags = 0;
    uint8_t proto = 0xFF;
    if (L3Size) {
        proto = FindL4(Packet, L3Size);
        flags = static_cast<uint16_t>(Packet->Flags & ORV_TRANSIT_FLAG_CHKSUM_IP);
        if (proto == 17)
            flags |= ORV_TRANSIT_FLAG_CHKSUM_UDP;
        else if (proto == 58)
            flags |= ORV_TRANSIT_FLAG_CHKSUM_ICMP6;
        else if (proto == 6)
            flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
    }
    Packet->Flags = static_cast<uint16_t>(flags | ORV_TRANSIT_FLAG_L2W | ORV_LTT_OUT_FLAG);
    const uint32_t tid = QN_CONTAINER_OF(ltt, ORV_LTT_V2, Ltt)->TunnelId;
    Packet->Tid = tid;
    ORV_TRANSIT t;
    memset(&t, 0, sizeof(t));
    if (tid && ORV_BaseLttIfDeriveFlowCtx(Packet, tid, &t) < 0) {
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        e->Statistics.Ltt.TunnelNoRouteDiscards++;
        return;
    }
    t.Actions = (proto == 6 && (e->Flags & ORV_ENGINE_FLAG_FLOW_CTRL)) ? 1 : 0;
    t.ShaperId = flow->ShaperId;
    t.Priority = 1;
    t.PolicyId = ltt->HeaderPolicyId;
    ORV_INOUT_STATS &st = Ext->LttD.IsRealtimeSkipAck ? e->Statistics.Ltt.TunnelU : e->Statistics.Ltt.TunnelT;
    st.OutBytes += Packet->L2Len;
    st.OutPackets++;
    DecapOrQueue(e, Packet, &t, (ltt->Flags & ORV_LTT_FLAGS_ENCRYPTED) && L3Size);
}

namespace {

void DecapOrQueue(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit, bool Decrypt)
{
    if (Decrypt)
        _ORV_ELttCryptAsyncDecap(Engine, Packet, Transit);
    else
        _ORV_ELttQueuePendingPacket(Engine, Packet, Transit);
}

} // namespace

ORV_STATUS _ORV_ELttCryptAsyncDecap(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    ORV_PACKET_BASE *pb = _ORV_ELttAcquireTransitBase(Engine, Packet, Transit);
    if (!pb)
        return ORV_STATUS_OUTOFMEMORY;
    pb->Engine = Engine;
    pb->OpaquePacket = nullptr;
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    if (ops && ops->AsyncCryptDecap) {
        ops->AsyncCryptDecap(Engine->OpaqueEngine, Packet, pb);
    } else {
        // No decryption: the hand-off is answered here, as a failure.
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        ORV_ELttCryptDecapCallback(nullptr, pb);
    }
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_ELttCryptDecapCallback(QN_OPAQUE_PACKET *Packet, void *Context)
{
    auto *pb = static_cast<ORV_PACKET_BASE *>(Context);
    ORV_ENGINE *e = pb->Engine;
    if (!Packet) {
        e->Statistics.Ltt.CryptDecapFailDiscards++;
        ORV_EReleaseRawPacketBase(pb);
        return ORV_STATUS_OK;
    }
    pb->Transit.Actions = (e->Flags & ORV_ENGINE_FLAG_FLOW_CTRL) ? 1 : 0;
    pb->OpaquePacket = Packet;
    ORV_ListInsertTailNode(&ORV_ELttMgrOf(e)->PendingList, &pb->ListNode);
    return ORV_STATUS_OK;
}

BOOL ORV_ELttTunnelPacketToLan(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet, BOOL IsOutOfOrder)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt || !Packet->OpaquePacket)
        return TRUE;
    if (Ext->W2L.State != LINK_ESTABLISHED) {
        _ORV_ELttTunnelClose(Ext, Packet);
        return TRUE;
    }
    const uint32_t hdr = Packet->Tcp.HdrLen;
    if (Packet->L4Len <= hdr)
        return TRUE;
    const uint32_t len = Packet->L4Len - hdr;
    const QN_ENV_PACKET &env = Packet->OpaquePacket->EnvPacket;
    if (uint32_t(Packet->L4Offset) + hdr + len > env.BufSize)
        return TRUE;
    ltt->Rx.Check.IsV1 = flow->IsV1Tunnel;
    ltt->Rx.Check.W2LMss = Ext->W2L.Mss;
    ltt->Rx.Check.MaxReasL4Size = ORV_ECfg.MaxReasL4Size;
    ltt->Rx.SegIpHdr = env.L4Offset > env.L3Offset ? env.Buf + env.L3Offset : nullptr;
    ltt->Rx.SegIpHdrLen = env.L4Offset > env.L3Offset ? uint32_t(env.L4Offset - env.L3Offset) : 0u;
    RxContext c{Ext, Packet, FALSE};
    const uint32_t r = ORV_ELttRxSegment(&ltt->Rx, Packet->Head + Packet->L4Offset + hdr, len,
                                         static_cast<uint32_t>(Packet->Tcp.Seq), IsOutOfOrder, Sink, &c);
    ltt->Rx.SegIpHdr = nullptr;
    switch (r) {
    case ORV_LTT_RX_OK:
        // Every byte was copied, gathered or is the inner packet itself.
        if (!c.InPlace && Packet->OpaquePacket)
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, ORV_ESeparateOpaquePacket(Packet));
        return TRUE;
    case ORV_LTT_RX_MALFORMED:
        // Reported once for the segment, which stays with the caller.
        ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_MALFORMED, ORV_LTT_SLA_NONE, Packet->OpaquePacket);
        return FALSE;
    case ORV_LTT_RX_NO_RESOURCE:
        ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_NO_RESOURCE, ORV_LTT_SLA_NONE, nullptr);
        return FALSE;
    default:
        return TRUE;
    }
}
