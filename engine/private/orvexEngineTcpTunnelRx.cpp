#include "engine/private/orvexEngineTcpTunnelRx.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"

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
