#include "engine/private/orvexEngineFlow.h"

#include <string.h>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
#include "engine/private/orvexEngineTcpTunnelV1.h"
#include "engine/private/orvexEngineLttNatSip.h"
#include "engine/private/orvexEngineClsf.h"
#include "engine/private/orvexEngineRateLimit.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineIpReas.h"
#include "engine/private/orvexEnginePmtu.h"

namespace {

// TCP sequence numbers wrap: they are added and compared in modulo-2^32 arithmetic.
int32_t SeqAdd(int32_t Seq, uint32_t N)
{
    return static_cast<int32_t>(static_cast<uint32_t>(Seq) + N);
}
int32_t SeqDiff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}

// Opaque-packet flags the flow layer reads besides the transit flags.
constexpr uint16_t kFlagLeftLtt = 0x800;
constexpr uint16_t kFlagDiscard = 0x4000;

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
uint32_t Rd32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}
void Wr16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
void Wr32(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

// Bytes of the packet's buffer that hold data, counted from Buf.
uint32_t BufEnd(const QN_OPAQUE_PACKET *P)
{
    return static_cast<uint32_t>(P->EnvPacket.Tail - P->EnvPacket.Buf);
}

inline uint32_t Rot32(uint32_t X, int K)
{
    return (X << K) | (X >> (32 - K));
}
inline uint64_t Rot64(uint64_t X, int K)
{
    return (X << K) | (X >> (64 - K));
}

// ---- flow records and the calendar ----

void CalendarFile(ORV_FLOW *Flow, uint32_t Bins)
{
    ORV_FLOW_MGR *m = Flow->Engine->FlowMgr;
    if (ORV_ListIsNodeLinked(&Flow->CalendarListNode))
        ORV_ListRemoveNode(&Flow->CalendarListNode);
    ORV_ListInsertTailNode(&m->CalendarQueue[(m->CurCalendar + Bins) % ORV_FLOW_CALENDAR_BINS],
                           &Flow->CalendarListNode);
}

ORV_GEN_STATISTICS &GenStats(ORV_ENGINE *E, const ORV_FLOW_KEY_I &Key)
{
    return Key.IsV6 ? E->Statistics.V6 : E->Statistics.V4;
}

void ClearLongevity(ORV_FLOW *Flow)
{
    if (Flow->Flags & ORV_FLOW_FLAG_LONGEVITY) {
        Flow->Flags &= ~ORV_FLOW_FLAG_LONGEVITY;
        GenStats(Flow->Engine, Flow->Key).NumOfActFlows--;
    }
}

void ChainRemove(ORV_FLOW *Flow)
{
    ORV_FLOW_MGR *m = Flow->Engine->FlowMgr;
    if (Flow->Prev) {
        Flow->Prev->Next = Flow->Next;
    } else {
        // The head is found by the key again: a key changed while its flow was in the table
        // would take another chain's head here and leave this one pointing at a freed flow.
        ORV_FLOW **head = &m->FlowHashTable[_ORV_EFlowHash(m, &Flow->Key)];
        ORV_ETCP_ASSERT(*head == Flow);
        *head = Flow->Next;
    }
    if (Flow->Next)
        Flow->Next->Prev = Flow->Prev;
    Flow->Next = Flow->Prev = nullptr;
}

void ChainInsert(ORV_FLOW *Flow)
{
    ORV_FLOW_MGR *m = Flow->Engine->FlowMgr;
    ORV_FLOW **head = &m->FlowHashTable[_ORV_EFlowHash(m, &Flow->Key)];
    Flow->Prev = nullptr;
    Flow->Next = *head;
    if (*head)
        (*head)->Prev = Flow;
    *head = Flow;
}

void FreeFlowRecord(ORV_FLOW *Flow)
{
    ORV_BaseMPoolFree(Flow->Engine->OpaqueEngine, ORV_MPOOL_TYPE_FLOW, Flow);
}

void DestroyFlow(ORV_FLOW *Flow)
{
    ORV_ENGINE *e = Flow->Engine;
    Flow->VTable->OnDestroy(Flow);
    ORV_EClsfFlowDestroy(Flow);
    if (ORV_ListIsNodeLinked(&Flow->SchdFlowNode))
        ORV_ListRemoveNode(&Flow->SchdFlowNode);
    if (ORV_ListIsNodeLinked(&Flow->CalendarListNode))
        ORV_ListRemoveNode(&Flow->CalendarListNode);
    ChainRemove(Flow);
    ClearLongevity(Flow);
    if (Flow->Key.Protocol == 6)
        GenStats(e, Flow->Key).NumOfTcpFlows--;
    GenStats(e, Flow->Key).NumOfFlows--;
    if (Flow->CrucialCache) {
        ORV_EReleasePacketList(Flow->CrucialCache);
        Flow->CrucialCache = nullptr;
    }
    e->FlowMgr->FlowCnt--;
    e->Statistics.FlowOutdates++;
    if (Flow->RefCnt)
        Flow->IsZombie = 1;
    else
        FreeFlowRecord(Flow);
}

// Attaches a non-accelerated extension (null: the flow drops its packets and dies soon).
void AttachNaExt(ORV_FLOW *Flow, ORV_FLOW_TCP_EXT_NA *Ext)
{
    Flow->VTable = &_ORV_EFlowDefaultVTable;
    if (!Ext) {
        Flow->Ext = nullptr;
        Flow->Flags |= ORV_FLOW_FLAG_DROP | ORV_FLOW_FLAG_SHORT;
        return;
    }
    Ext->Flow = Flow;
    Flow->Ext = Ext;
}

void DoDowngradeNow(ORV_FLOW *Flow)
{
    Flow->Flags &= ~ORV_FLOW_FLAG_DOWNGRADE;
    if (Flow->VTable == &_ORV_EFlowDefaultVTable || Flow->IsV1Tunnel || Flow->IsV2Tunnel)
        return;
    ORV_FLOW_TCP_EXT_NA *na = nullptr;
    if (Flow->Key.Protocol == 6 && !(Flow->Flags & ORV_FLOW_FLAG_DROP)) {
        auto *old = static_cast<ORV_FLOW_BASE_TCP_EXT *>(Flow->Ext);
        na = static_cast<ORV_FLOW_TCP_EXT_NA *>(ORV_BaseMPoolAllocZero(
            Flow->Engine->OpaqueEngine, ORV_MPOOL_TYPE_FLOW_EXT, ORV_FLOW_EXT_NA_SIZE + sizeof(ORV_OPAQUE_FCTX)));
        if (na) {
            na->Base.W2L.IsW2L = 1;
            na->Base.FlowCtx =
                reinterpret_cast<ORV_OPAQUE_FCTX *>(reinterpret_cast<uint8_t *>(na) + ORV_FLOW_EXT_NA_SIZE);
            if (old && old->FlowCtx)
                _ORV_LinuxFlowCtxCopy(na->Base.FlowCtx, old->FlowCtx);
        }
    }
    Flow->VTable->OnDestroy(Flow);
    Flow->VTable = &_ORV_EFlowDefaultVTable;
    Flow->Ext = nullptr;
    Flow->Actions &= ~(ORV_FLOW_ACTION_ACC | ORV_FLOW_ACTION_COMP | ORV_FLOW_ACTION_BYTE_CACHE);
    if (Flow->Key.Protocol == 6)
        AttachNaExt(Flow, na);
}

// ---- the default operations ----

ORV_FLOW *PacketFlow(const ORV_PACKET *Packet)
{
    return static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(Packet->DFlow));
}

// The direction is held at window 0 and queued with the rate-limit manager, which reopens it
// when the limit clears.
void Throttle(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate, uint32_t RateLimitId)
{
    ORV_ERateLimitAddThrottledId(Engine, Rate, RateLimitId);
    ORV_ERateLimitThrottle(Engine, Rate);
}

// Ends a throttle: the flow direction that was held at window 0 gets its window back.
void Unthrottle(ORV_ENGINE *Engine, ORV_FLOW_TCP_EXT_NA *Ext, ORV_QN_FLOW_RATE *Rate)
{
    if (!Rate->IsThrottle)
        return;
    ORV_ERateLimitUnthrottle(Engine, Rate, TRUE);
    ORV_EFlowOnRateLimitUnthrottle(Ext, Rate->IsW2L ? TRUE : FALSE);
}

// What the WAN host sends is paid for by the ACKs that let it come, which count only its data:
// its headers are taken from the inbound buckets as it arrives (own bucket and shared range).
void ChargeInboundHeaders(ORV_FLOW *Flow, const ORV_PACKET *Packet)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Flow->Engine, Flow->ShaperId);
    if (!s)
        return;
    ORV_SHAPER &sh = s->Shaper;
    const uint8_t i = sh.PriorityToIndex[Flow->Key.W2LPriority & 7];
    if (i >= sh.BucketCnt)
        return;
    const int32_t h = Packet->L2HLen + Packet->L3HLen + Packet->Tcp.HdrLen;
    auto pay = [h](ORV_TOKEN_BUCKET &B) {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(B.TokenBytes) - static_cast<uint32_t>(h));
        if (v < B.TokenBytes)
            B.TokenBytes = v;
    };
    pay(sh.In[i]);
    for (uint8_t j = (i + 1 > sh.SkipToIndex ? i + 1 : sh.SkipToIndex); j < sh.BucketCnt && j < 8; j++)
        pay(sh.In[j]);
}

ORV_STATUS DefaultOnReceive(ORV_PACKET *Packet)
{
    ORV_FLOW *f = PacketFlow(Packet);
    ORV_ENGINE *e = f->Engine;
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    const bool inbound = !_ORV_DFlowIsLanToWan(Packet->DFlow);
    op->Tid = f->Key.TunnelId;
    auto *ext = static_cast<ORV_FLOW_TCP_EXT_NA *>(f->Ext);
    bool pureAck = false;
    if (ext && f->Key.Protocol == 6) {
        uint8_t *tcp = Packet->Head + Packet->L4Offset;
        const uint8_t fl = Packet->Tcp.Flags;
        const uint32_t payload = Packet->L4Len > Packet->Tcp.HdrLen ? Packet->L4Len - Packet->Tcp.HdrLen : 0;
        if (inbound) {
            const int32_t seqNext = SeqAdd(Packet->Tcp.Seq, payload + ((fl & (kTcpSyn | kTcpFin)) ? 1U : 0U));
            if (!ext->Base.HasRecvSeq) {
                if (!ext->Base.HasSentAck) {
                    ext->Base.HasSentAck = 1;
                    ext->Base.LastSentAck = ext->Base.LastQueuedAck = Packet->Tcp.Seq;
                    ext->AdvancedAckDiff = 0;
                }
                if (payload && !(fl & (kTcpSyn | kTcpFin | kTcpRst))) {
                    ext->Base.HasRecvSeq = 1;
                    ext->NextRecvSeq = seqNext;
                }
            } else if (SeqDiff(seqNext, ext->NextRecvSeq) > 0) {
                ext->NextRecvSeq = seqNext;
            }
            if (!f->Key.TunnelId)
                ChargeInboundHeaders(f, Packet);
        } else if (!f->Key.TunnelId && ext->Base.HasRecvSeq && (fl & kTcpAck) &&
                   SeqDiff(Packet->Tcp.Ack, ext->NextRecvSeq) > 0) {
            e->Statistics.Tcp.BadPacketDiscards++;
            e->DropReason = ORV_DROP_MALFORMED;
            ORV_EReleasePacket(Packet);
            return ORV_STATUS_MALFORMED;
        }
        if (fl & kTcpSyn) {
            f->Flags |= inbound ? ORV_FLOW_FLAG_W2L_SYN : ORV_FLOW_FLAG_L2W_SYN;
            if ((f->Flags & (ORV_FLOW_FLAG_L2W_SYN | ORV_FLOW_FLAG_W2L_SYN)) ==
                (ORV_FLOW_FLAG_L2W_SYN | ORV_FLOW_FLAG_W2L_SYN)) {
                f->Flags &= ~(ORV_FLOW_FLAG_L2W_FIN | ORV_FLOW_FLAG_W2L_FIN);
                ORV_EFlowSetLongevity(f, TRUE);
            }
            _ORV_EFlowTcpClampMss(f, Packet);
            if (!(fl & kTcpAck)) {
                ext->Base.HasSentAck = 0;
                ext->Base.HasSendSeq = 0;
            } else if (!f->Key.TunnelId && !e->IsFast) {
                return ORV_ESchdScheduleTcpSynAck(Packet);
            }
        } else {
            if (fl & (kTcpFin | kTcpRst)) {
                f->Flags |= (fl & kTcpRst) ? (ORV_FLOW_FLAG_L2W_FIN | ORV_FLOW_FLAG_W2L_FIN)
                                           : (inbound ? ORV_FLOW_FLAG_W2L_FIN : ORV_FLOW_FLAG_L2W_FIN);
                if ((f->Flags & (ORV_FLOW_FLAG_L2W_FIN | ORV_FLOW_FLAG_W2L_FIN)) ==
                    (ORV_FLOW_FLAG_L2W_FIN | ORV_FLOW_FLAG_W2L_FIN)) {
                    f->Flags &= ~(ORV_FLOW_FLAG_L2W_SYN | ORV_FLOW_FLAG_W2L_SYN);
                    ORV_EFlowSetLongevity(f, FALSE);
                }
            }
            if (inbound && (fl & kTcpAck)) {
                if (Rd16(tcp + 14) == 0) {
                    ext->Base.IsZeroWin = 1;
                    ext->NextSendSeq = Packet->Tcp.Ack;
                } else {
                    ext->Base.IsZeroWin = 0;
                }
            }
            ORV_QN_FLOW_RATE *r = inbound ? &ext->Base.L2W : &ext->Base.W2L;
            ORV_TCP_INFO_NA *t = inbound ? &ext->W2LTcp : &ext->L2WTcp;
            // An acknowledgement out of a tunnel passed no rate limiter on its way in: the
            // platform says whether the limits still throttle the flow.
            if (!inbound && r->IsThrottle && f->Key.TunnelId && payload < 2 && (op->Flags & kFlagLeftLtt))
                ORV_EFlowSetTcpThrottle(&ext->Base, f);
            if (r->IsThrottle) {
                if (!f->Key.IsV6)
                    t->NetIp4Id = Rd16(Packet->Head + Packet->L4Offset - Packet->L3HLen + 4);
                t->NextSeq = SeqAdd(Packet->Tcp.Seq, payload);
                memcpy(&t->NetAck, tcp + 8, 4);
                memcpy(&t->NetWin, tcp + 14, 2);
                if (t->NetWin) {
                    // The window is no pseudo-header word: a sum still partial leaves it to the
                    // completion behind the output, which sums the window as it is then.
                    if (!(op->Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP))
                        ORV_UtilL4ChecksumReplace16(tcp + 16, t->NetWin, 0, ORV_BaseIsL4ChecksumPartial(op), FALSE);
                    tcp[14] = tcp[15] = 0;
                }
            }
        }
        pureAck = payload == 0 && (fl & kTcpAck) && !(fl & (kTcpFin | kTcpSyn | kTcpRst));
    }
    if (inbound) {
        QN_OPAQUE_PACKET *o = ORV_EDetachOpaquePacket(Packet);
        if (o->Flags & kFlagDiscard) {
            (f->Key.Protocol == 6 ? e->Statistics.Tcp.ClsfSendDiscards
                                  : (f->Key.Protocol == 17 ? e->Statistics.Udp.ClsfSendDiscards
                                                           : e->Statistics.Misc.Udp.ClsfSendDiscards))++;
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, o);
            return ORV_STATUS_CONSUMED;
        }
        if (f->Key.TunnelId)
            return ORV_ELttEnqueueForV2TunnelWithLimit(e, o, f);
        const ORV_STATUS st = ORV_ESendFlowPacketLan(f, o);
        if (ORV_StatusIsFailure(st))
            (f->Key.Protocol == 6 ? e->Statistics.Tcp.IntfLanOutDiscards : e->Statistics.Udp.IntfLanOutDiscards)++;
        return st;
    }
    if (!f->Key.TunnelId && !e->IsFast) {
        if (pureAck)
            return ORV_ESchdScheduleTcpAck(Packet);
        return ORV_ESchdSchedulePacket(e, ORV_EDetachOpaquePacket(Packet), f);
    }
    QN_OPAQUE_PACKET *o = ORV_EDetachOpaquePacket(Packet);
    if (o->Flags & kFlagDiscard) {
        (f->Key.Protocol == 6 ? e->Statistics.Tcp.ClsfSendDiscards : e->Statistics.Udp.ClsfSendDiscards)++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, o);
        return ORV_STATUS_CONSUMED;
    }
    const ORV_STATUS st = ORV_ESendFlowPacketWan(f, o);
    if (ORV_StatusIsFailure(st))
        (f->Key.Protocol == 6 ? e->Statistics.Tcp.IntfWanOutDiscards : e->Statistics.Udp.IntfWanOutDiscards)++;
    return st;
}

void DefaultOnDestroy(ORV_FLOW *Flow)
{
    ORV_ESchdReleaseFlowPackets(Flow);
    if (Flow->Ext && Flow->Key.Protocol == 6)
        ORV_EFlowDestroyBaseTcpExt(Flow->Engine, ORV_MPOOL_TYPE_FLOW_EXT, Flow->Ext);
    Flow->Ext = nullptr;
}

// The scheduler counts a flow's waiting packets under its priority, aggregate and shaper: they
// move with the flow, or their counts would be taken from queues that never held them.
void DefaultOnPriority(ORV_FLOW *Flow, uint8_t L2WPriority, uint8_t W2LPriority)
{
    if (L2WPriority >= 8 || W2LPriority >= 8)
        return;
    if (L2WPriority != Flow->Key.L2WPriority)
        ORV_ESchdMoveFlowTx(Flow, Flow->SchdAggr, Flow->ShaperId, L2WPriority);
    if (W2LPriority != Flow->Key.W2LPriority)
        ORV_ESchdMoveFlowAck(Flow, Flow->SchdAggr, Flow->ShaperId, W2LPriority);
    Flow->Key.L2WPriority = L2WPriority;
    Flow->Key.W2LPriority = W2LPriority;
}

void DefaultOnScheduler(ORV_FLOW *Flow, ORV_SCHD_AGGR *Aggr, uint8_t ShaperId)
{
    ORV_ESchdMoveFlowTx(Flow, Aggr, ShaperId, Flow->Key.L2WPriority);
    ORV_ESchdMoveFlowAck(Flow, Aggr, ShaperId, Flow->Key.W2LPriority);
    Flow->SchdAggr = Aggr;
    Flow->ShaperId = ShaperId;
}

void UpdateShaperId(ORV_FLOW *Flow, uint8_t ShaperId)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Flow->Engine, ShaperId);
    if (!s)
        return;
    Flow->VTable->OnScheduler(Flow, ORV_ESchdGetSysAggr(s, (Flow->IsV1Tunnel || Flow->IsV2Tunnel) ? TRUE : FALSE),
                              ShaperId);
    if (ORV_ListIsNodeLinked(&Flow->SchdFlowNode))
        ORV_ListRemoveNode(&Flow->SchdFlowNode);
    ORV_ListInsertTailNode(&s->SchdFlowList, &Flow->SchdFlowNode);
}

} // namespace

const ORV_FLOW_VTABLE _ORV_EFlowDefaultVTable = {DefaultOnReceive, DefaultOnDestroy, DefaultOnPriority,
                                                 DefaultOnScheduler};

// ---- flow contexts ----

uint8_t _ORV_LinuxFlowCtxGetSize(uint8_t)
{
    // Every type, known or not, is its type and size only: nothing reads past them.
    return sizeof(ORV_OPAQUE_FCTX);
}

void _ORV_LinuxFlowCtxInit(ORV_OPAQUE_FCTX *Ctx, uint8_t CtxType)
{
    Ctx->CtxType = CtxType;
    Ctx->CtxSize = _ORV_LinuxFlowCtxGetSize(CtxType);
}

void _ORV_LinuxFlowCtxCopy(ORV_OPAQUE_FCTX *Dst, const ORV_OPAQUE_FCTX *Src)
{
    const uint8_t size = Src->CtxSize <= sizeof(ORV_OPAQUE_FCTX) ? Src->CtxSize : sizeof(ORV_OPAQUE_FCTX);
    memcpy(Dst, Src, size);
}

void _ORV_LinuxFlowCtxUninit(ORV_OPAQUE_FCTX *) {}
void _ORV_LinuxFlowCtxUpdate(ORV_OPAQUE_FCTX *, const QN_OPAQUE_PACKET *) {}

int _ORV_LinuxSetOpaquePacketFlowCtx(const ORV_OPAQUE_FCTX *Ctx, QN_OPAQUE_PACKET *Packet)
{
    if (Ctx)
        Packet->CtxType = Ctx->CtxType;
    return 0;
}

uint32_t _ORV_LinuxFlowCtxMetric(struct _ORV_OPAQUE_ENGINE *, const ORV_OPAQUE_FCTX *, uint32_t)
{
    return 0;
}

// Callers ask only while the engine keeps a path-MTU cache.
uint16_t ORV_EFlowLookupDstPmtu(ORV_ENGINE *Engine, const ORV_FLOW *Flow)
{
    if (Flow->Key.IsV6)
        return ORV_EPmtuLookupV6(Engine, Flow->Key.Viid, Flow->Key.DstIp.V6);
    return ORV_EPmtuLookupV4(Engine, Flow->Key.Viid, Flow->Key.DstIp.V4);
}

ORV_STATUS ORV_EngineGetFlowStats(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, void *Stats, void *StatsInternal)
{
    // Only an accelerated flow has statistics; the split-TCP code fills them.
    const ORV_FLOW *f = ORV_EFlowFindFlowByKey(Engine->FlowMgr, Key, TRUE);
    if (!f || !f->Ext)
        return ORV_STATUS_NOTEXIST;
    ORV_ETcpGetStats(static_cast<const ORV_FLOW_TCP_EXT *>(f->Ext), static_cast<ORV_TCP_FLOW_STATS *>(Stats),
                     static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(StatsInternal));
    return ORV_STATUS_OK;
}

void ORV_EMarkPacketDscp(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    const QN_ENV_PACKET &e = Packet->EnvPacket;
    if (e.Buf + e.L3Offset + 20 > e.Tail || (e.L3Offset & 1) || (e.Buf[e.L3Offset] >> 4) != 4)
        return;
    uint8_t *ip = e.Buf + e.L3Offset;
    const uint8_t tos = static_cast<uint8_t>((ip[1] & 3) | (Flow->Key.Dscp << 2));
    if (tos == ip[1])
        return;
    uint16_t oldw, neww, ck;
    memcpy(&oldw, ip, 2);
    ip[1] = tos;
    memcpy(&neww, ip, 2);
    if (!(Packet->Flags & ORV_TRANSIT_FLAG_CHKSUM_IP)) {
        memcpy(&ck, ip + 10, 2);
        ck = ORV_UtilIpIncUpdateChecksum16(ck, oldw, neww);
        memcpy(ip + 10, &ck, 2);
    }
}

void ORV_EFlowKeyFromFlowKeyI(ORV_FLOW_KEY *Key, const ORV_FLOW_KEY_I *KeyI)
{
    *Key = *KeyI;
}

// ---- the flow manager ----

uint32_t ORV_ESizeToMask(uint32_t Size)
{
    if (Size < 2)
        return 1;
    if ((Size & (Size - 1)) == 0)
        return Size - 1;
    uint32_t m = 0;
    for (uint32_t s = Size >> 1; s; s >>= 1)
        m |= s;
    return m;
}

uint32_t _ORV_EFlowHash(const ORV_FLOW_MGR *Mgr, const ORV_FLOW_KEY_I *Key)
{
    const uint64_t seed = reinterpret_cast<uintptr_t>(Mgr);
    const uint32_t p = static_cast<uint32_t>(Key->SrcPort) << 16 | Key->DstPort;
    if (!Key->IsV6) {
        uint32_t a = Key->SrcIp.V4 + 0xdeadbeefu, b = Key->DstIp.V4 + 0xdeadbeefu, c = p + static_cast<uint32_t>(seed);
        // lookup3 mix
        a -= c, a ^= Rot32(c, 4), c += b;
        b -= a, b ^= Rot32(a, 6), a += c;
        c -= b, c ^= Rot32(b, 8), b += a;
        a -= c, a ^= Rot32(c, 16), c += b;
        b -= a, b ^= Rot32(a, 19), a += c;
        c -= b, c ^= Rot32(b, 4), b += a;
        a += Key->Protocol, b += Key->TunnelId, c += Key->Viid;
        // lookup3 final
        c ^= b, c -= Rot32(b, 14);
        a ^= c, a -= Rot32(c, 11);
        b ^= a, b -= Rot32(a, 25);
        c ^= b, c -= Rot32(b, 16);
        a ^= c, a -= Rot32(c, 4);
        b ^= a, b -= Rot32(a, 14);
        c ^= b, c -= Rot32(b, 24);
        return c & Mgr->FlowHashMask;
    }
    uint32_t w[8];
    memcpy(w, Key->SrcIp.V6, 16);
    memcpy(w + 4, Key->DstIp.V6, 16);
    const uint64_t s0 = uint64_t(w[0]) << 32 | w[1], s1 = uint64_t(w[2]) << 32 | w[3];
    const uint64_t d0 = uint64_t(w[4]) << 32 | w[5], d1 = uint64_t(w[6]) << 32 | w[7];
    const uint64_t k = 0xdeadbeefdeadbeefull;
    uint64_t h0 = seed, h1 = Key->Protocol, h2 = s0 + k, h3 = s1 + k;
    // SpookyHash short mix
    h2 = Rot64(h2, 50), h2 += h3, h0 ^= h2;
    h3 = Rot64(h3, 52), h3 += h0, h1 ^= h3;
    h0 = Rot64(h0, 30), h0 += h1, h2 ^= h0;
    h1 = Rot64(h1, 41), h1 += h2, h3 ^= h1;
    h2 = Rot64(h2, 54), h2 += h3, h0 ^= h2;
    h3 = Rot64(h3, 48), h3 += h0, h1 ^= h3;
    h0 = Rot64(h0, 38), h0 += h1, h2 ^= h0;
    h1 = Rot64(h1, 37), h1 += h2, h3 ^= h1;
    h2 = Rot64(h2, 62), h2 += h3, h0 ^= h2;
    h3 = Rot64(h3, 34), h3 += h0, h1 ^= h3;
    h0 = Rot64(h0, 5), h0 += h1, h2 ^= h0;
    h1 = Rot64(h1, 36), h1 += h2, h3 ^= h1;
    h0 += d0, h1 += d1, h2 += p + (uint64_t(Key->TunnelId) << 32), h3 += Key->Viid + k;
    // SpookyHash short end
    h3 ^= h2, h2 = Rot64(h2, 15), h3 += h2;
    h0 ^= h3, h3 = Rot64(h3, 52), h0 += h3;
    h1 ^= h0, h0 = Rot64(h0, 26), h1 += h0;
    h2 ^= h1, h1 = Rot64(h1, 51), h2 += h1;
    h3 ^= h2, h2 = Rot64(h2, 28), h3 += h2;
    h0 ^= h3, h3 = Rot64(h3, 9), h0 += h3;
    h1 ^= h0, h0 = Rot64(h0, 47), h1 += h0;
    h2 ^= h1, h1 = Rot64(h1, 54), h2 += h1;
    h3 ^= h2, h2 = Rot64(h2, 32), h3 += h2;
    h0 ^= h3, h3 = Rot64(h3, 25), h0 += h3;
    h1 ^= h0, h0 = Rot64(h0, 63), h1 += h0;
    return static_cast<uint32_t>(h0) & Mgr->FlowHashMask;
}

ORV_STATUS ORV_EFlowCreateEngineFlowMgr(ORV_ENGINE *Engine, uint32_t HashSize)
{
    if (HashSize == 0)
        return ORV_STATUS_INVALIDARG;
    const uint32_t mask = ORV_ESizeToMask(HashSize);
    const size_t size = offsetof(ORV_FLOW_MGR, FlowHashTable) + sizeof(ORV_FLOW *) * (size_t(mask) + 1);
    auto *m = static_cast<ORV_FLOW_MGR *>(ORV_BaseMemGiantAlloc(size));
    if (!m)
        return ORV_STATUS_OUTOFMEMORY;
    memset(m, 0, size);
    for (ORV_LIST &bin : m->CalendarQueue)
        ORV_ListInit(&bin);
    for (ORV_LIST &l : m->FlowEnumList)
        ORV_ListInit(&l);
    m->FlowHashMask = mask;
    m->NextTimeoutTime = SeqAdd(Engine->CurTime, ORV_FLOW_CALENDAR_MS);
    Engine->FlowMgr = m;
    return ORV_STATUS_OK;
}

namespace {

// Visits every flow (the next link taken before acting).
template <typename Fn>
void ForEachFlow(ORV_FLOW_MGR *Mgr, Fn F)
{
    for (uint32_t i = 0; i <= Mgr->FlowHashMask; i++) {
        ORV_FLOW *f = Mgr->FlowHashTable[i];
        while (f) {
            ORV_FLOW *next = f->Next;
            F(f);
            f = next;
        }
    }
}

} // namespace

void ORV_EFlowDestroyEngineFlowMgr(ORV_ENGINE *Engine)
{
    ORV_FLOW_MGR *m = Engine->FlowMgr;
    if (!m)
        return;
    for (ORV_LIST &l : m->FlowEnumList)
        while (!ORV_ListIsEmpty(&l))
            ORV_EngineDestroyFlowEnum(Engine, QN_CONTAINER_OF(l.Next, ORV_FLOW_ENUM, ListNode));
    // The connections inside tunnels go before their tunnels: a tunnel that goes first resets
    // those it still carries toward their hosts, which an engine being taken down does not do.
    ForEachFlow(m, [](ORV_FLOW *f) {
        if (!f->IsV1Tunnel && !f->IsV2Tunnel)
            DestroyFlow(f);
    });
    ORV_EFlowDestroyAllProtocolFlows(Engine, 0);
    ORV_BaseMemGiantFree(m, offsetof(ORV_FLOW_MGR, FlowHashTable) + sizeof(ORV_FLOW *) * (size_t(m->FlowHashMask) + 1));
    Engine->FlowMgr = nullptr;
}

namespace {

ORV_FLOW *Find(ORV_FLOW_MGR *Mgr, const ORV_FLOW_KEY_I *Key)
{
    const size_t alen = Key->IsV6 ? 16 : 4;
    for (ORV_FLOW *f = Mgr->FlowHashTable[_ORV_EFlowHash(Mgr, Key)]; f; f = f->Next) {
        if (f->Key.IsV6 == Key->IsV6 && !memcmp(&f->Key.SrcIp, &Key->SrcIp, alen) &&
            !memcmp(&f->Key.DstIp, &Key->DstIp, alen) && f->Key.SrcPort == Key->SrcPort &&
            f->Key.DstPort == Key->DstPort && f->Key.Protocol == Key->Protocol && f->Key.TunnelId == Key->TunnelId &&
            f->Key.Viid == Key->Viid)
            return f;
    }
    return nullptr;
}

} // namespace

ORV_FLOW *ORV_EFlowFindFlowByKey(ORV_FLOW_MGR *Mgr, const ORV_FLOW_KEY *Key, BOOL AccOnly)
{
    ORV_FLOW *f = Find(Mgr, Key);
    if (f && AccOnly && f->VTable == &_ORV_EFlowDefaultVTable)
        return nullptr;
    return f;
}

void ORV_EFlowProcessTimeout(ORV_ENGINE *Engine)
{
    ORV_FLOW_MGR *m = Engine->FlowMgr;
    // Engine times wrap like sequence numbers (a 32-bit millisecond clock).
    const int32_t d = SeqDiff(m->NextTimeoutTime, Engine->CurTime);
    if (d > 0 && d <= ORV_FLOW_CALENDAR_MS)
        return;
    m->NextTimeoutTime = SeqAdd(Engine->CurTime, ORV_FLOW_CALENDAR_MS);
    m->CurCalendar = static_cast<uint16_t>((m->CurCalendar + 1) % ORV_FLOW_CALENDAR_BINS);
    ORV_LIST *bin = &m->CalendarQueue[m->CurCalendar];
    ORV_LIST *n = bin->Next;
    while (n != bin) {
        ORV_LIST *next = n->Next;
        ORV_FLOW *f = QN_CONTAINER_OF(n, ORV_FLOW, CalendarListNode);
        if (f->VTable == &_ORV_EFlowDefaultVTable || ORV_ETcpOnCalendarTimeout(f))
            DestroyFlow(f);
        n = next;
    }
    // The tunnels' NAT entries age on the same tick: one bin of their calendar per flow bin.
    if (ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine); mgr && mgr->NatMap)
        ORV_ELttOnTimer(mgr->NatMap);
}

void ORV_EFlowForceDestroyFlow(ORV_FLOW *Flow)
{
    DestroyFlow(Flow);
}

void ORV_EFlowDestroyAllProtocolFlows(ORV_ENGINE *Engine, uint8_t Protocol)
{
    ForEachFlow(Engine->FlowMgr, [&](ORV_FLOW *f) {
        if (Protocol == 0 || f->Key.Protocol == Protocol)
            DestroyFlow(f);
    });
}

void ORV_EFlowDestroyAllIfFlows(ORV_ENGINE *Engine, uint32_t IfIndex0, uint32_t IfIndex1)
{
    ForEachFlow(Engine->FlowMgr, [&](ORV_FLOW *f) {
        if (f->LanIfIndex == IfIndex0 || f->LanIfIndex == IfIndex1 || f->WanIfIndex == IfIndex0 ||
            f->WanIfIndex == IfIndex1)
            DestroyFlow(f);
    });
}

void ORV_EFlowSetLongevity(ORV_FLOW *Flow, BOOL IsLongLived)
{
    uint32_t d;
    if (Flow->Flags & (ORV_FLOW_FLAG_SHORT | ORV_FLOW_FLAG_DESTROY)) {
        ClearLongevity(Flow);
        d = 60;
    } else if (IsLongLived) {
        if (!(Flow->Flags & ORV_FLOW_FLAG_LONGEVITY)) {
            Flow->Flags |= ORV_FLOW_FLAG_LONGEVITY;
            GenStats(Flow->Engine, Flow->Key).NumOfActFlows++;
        }
        d = 0;
    } else {
        d = ORV_ECfg.FlowShortTimeoutCnt;
        if (Flow->IsV1Tunnel || Flow->IsV2Tunnel) {
            if (!Flow->IsV1Tunnel || ORV_ECfg.LttIdleTimeoutCnt != 0) {
                const uint32_t wait = ORV_ECfg.LttMaxFailWaitSec;
                d = wait >= 1200 ? 0 : wait * 5 + 1;
            } else {
                ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags & ~ORV_ETCP_FLAG_LTT_V1;
            }
        }
        ClearLongevity(Flow);
    }
    CalendarFile(Flow, d);
}

void ORV_EFlowDowngrade(ORV_FLOW *Flow, uint32_t NewFlags)
{
    if (Flow->IsV1Tunnel || Flow->IsV2Tunnel)
        return;
    if (!(Flow->Flags & (ORV_FLOW_FLAG_SHORT | ORV_FLOW_FLAG_DESTROY)) &&
        (NewFlags & (ORV_FLOW_FLAG_SHORT | ORV_FLOW_FLAG_DESTROY)))
        CalendarFile(Flow, 60);
    Flow->Flags |= (NewFlags & 0xfffu) | ORV_FLOW_FLAG_DOWNGRADE;
}

ORV_STATUS ORV_EFlowDowngradeSend(ORV_PACKET *Packet)
{
    return DefaultOnReceive(Packet);
}

ORV_STATUS ORV_EFlowSendIntoTunnel(ORV_FLOW *Flow, ORV_PACKET *Packet)
{
    CalendarFile(Flow, 0);
    Packet->Tcp.Ltt = Flow->Engine->CurTime; // it enters the tunnel now
    return Flow->VTable->OnReceive(Packet);
}

QN_OPAQUE_PACKET *ORV_EFlowCrucialPacketPush(ORV_FLOW *Flow, ORV_PACKET *Packet)
{
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    Packet->OpaquePacket = nullptr;
    Packet->Head = nullptr;
    Packet->Prev = nullptr;
    Packet->Next = Flow->CrucialCache;
    Flow->CrucialCache = Packet;
    return op;
}

ORV_PACKET *ORV_EFlowCrucialPacketPop(ORV_FLOW *Flow)
{
    ORV_PACKET *p = Flow->CrucialCache;
    if (p) {
        Flow->CrucialCache = p->Next;
        p->Next = nullptr;
    }
    return p;
}

void ORV_EFlowRef(ORV_FLOW *Flow)
{
    Flow->RefCnt++;
}

void ORV_EFlowDeref(ORV_FLOW *Flow)
{
    if (Flow->RefCnt && --Flow->RefCnt == 0 && Flow->IsZombie)
        FreeFlowRecord(Flow);
}

void ORV_EFlowLttRefresh(ORV_FLOW *Flow)
{
    const uint32_t wait = ORV_ECfg.LttMaxFailWaitSec;
    CalendarFile(Flow, wait >= 1200 ? 0 : wait * 5 + 1);
}

void *ORV_EFlowCreateBaseTcpExt(ORV_ENGINE *Engine, uint32_t PoolType, const QN_OPAQUE_PACKET *Packet)
{
    const size_t size = PoolType == ORV_MPOOL_TYPE_FLOW_TCP_EXT ? ORV_FLOW_TCP_EXT_SIZE : ORV_FLOW_EXT_NA_SIZE;
    const uint8_t ctxSize = _ORV_LinuxFlowCtxGetSize(Packet->CtxType);
    auto *ext = static_cast<uint8_t *>(ORV_BaseMPoolAllocZero(Engine->OpaqueEngine, PoolType, size + ctxSize));
    if (!ext)
        return nullptr;
    auto *base = reinterpret_cast<ORV_FLOW_BASE_TCP_EXT *>(ext);
    base->W2L.IsW2L = 1;
    base->FlowCtx = reinterpret_cast<ORV_OPAQUE_FCTX *>(ext + size);
    _ORV_LinuxFlowCtxInit(base->FlowCtx, Packet->CtxType);
    return ext;
}

void ORV_EFlowDestroyBaseTcpExt(ORV_ENGINE *Engine, uint32_t PoolType, void *Ext)
{
    if (!Ext)
        return;
    auto *base = static_cast<ORV_FLOW_BASE_TCP_EXT *>(Ext);
    ORV_ERateLimitUnthrottle(Engine, &base->L2W, TRUE);
    ORV_ERateLimitUnthrottle(Engine, &base->W2L, TRUE);
    ORV_BaseMPoolFree(Engine->OpaqueEngine, PoolType, Ext);
}

void ORV_EFlowOnRateLimitUnthrottle(ORV_FLOW_TCP_EXT_NA *Ext, BOOL IsW2L)
{
    ORV_FLOW *f = Ext->Flow;
    ORV_ENGINE *e = f->Engine;
    // The throttle on the LAN-to-WAN record held the LAN sender: the update goes toward the LAN.
    const bool toLan = !IsW2L;
    const ORV_TCP_INFO_NA &t = toLan ? Ext->W2LTcp : Ext->L2WTcp;
    const uint32_t l3 = f->Key.IsV6 ? 60 : 40;
    const uint8_t ctxType = Ext->Base.FlowCtx ? Ext->Base.FlowCtx->CtxType : ORV_FCTX_TYPE_L3;
    QN_OPAQUE_PACKET *p = ORV_EAllocOpaquePacket(e, ctxType, toLan ? TRUE : FALSE, l3);
    if (!p)
        return;
    uint8_t *ip = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    memset(ip, 0, l3);
    const ORV_FLOW_KEY_I &k = f->Key;
    uint8_t *tcp;
    if (!k.IsV6) {
        ip[0] = 0x45;
        ip[1] = static_cast<uint8_t>(k.Dscp << 2);
        Wr16(ip + 2, 40);
        Wr16(ip + 4, static_cast<uint16_t>(t.NetIp4Id + 1));
        Wr16(ip + 6, 0x4000);
        ip[8] = 127;
        ip[9] = 6;
        Wr32(ip + 12, toLan ? k.DstIp.V4 : k.SrcIp.V4);
        Wr32(ip + 16, toLan ? k.SrcIp.V4 : k.DstIp.V4);
        tcp = ip + 20;
    } else {
        ip[0] = 0x60;
        Wr16(ip + 4, 20);
        ip[6] = 6;
        ip[7] = 127;
        memcpy(ip + 8, toLan ? k.DstIp.V6 : k.SrcIp.V6, 16);
        memcpy(ip + 24, toLan ? k.SrcIp.V6 : k.DstIp.V6, 16);
        tcp = ip + 40;
    }
    Wr16(tcp, toLan ? k.DstPort : k.SrcPort);
    Wr16(tcp + 2, toLan ? k.SrcPort : k.DstPort);
    Wr32(tcp + 4, static_cast<uint32_t>(t.NextSeq));
    memcpy(tcp + 8, &t.NetAck, 4);
    tcp[12] = 0x50;
    tcp[13] = kTcpAck;
    memcpy(tcp + 14, &t.NetWin, 2);
    p->EnvPacket.L4Offset = static_cast<uint16_t>(tcp - p->EnvPacket.Buf);
    p->Tid = k.TunnelId;
    p->CtxId = k.Viid;
    p->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
    ORV_ESetOpaquePacketL2Len(p, l3);
    if (!toLan)
        ORV_ESendFlowPacketWan(f, p);
    else if (k.TunnelId)
        ORV_ELttEnqueueForV2TunnelWithLimit(f->Engine, p, f);
    else
        ORV_ESendFlowPacketLan(f, p);
}

uint32_t ORV_EFlowGetCharacteristics(const ORV_FLOW *Flow)
{
    return Flow->VTable == &_ORV_EFlowDefaultVTable ? ORV_FLOW_CHR_NONE : ORV_FLOW_CHR_ACC;
}

BOOL ORV_EFlowIsAccelerated(const ORV_FLOW *Flow)
{
    return Flow->VTable != &_ORV_EFlowDefaultVTable;
}

ORV_FLOW_ENUM *ORV_EngineCreateFlowEnum(ORV_ENGINE *Engine, uint32_t FlowType)
{
    ORV_FLOW_MGR *m = Engine->FlowMgr;
    if (FlowType != ORV_FLOW_TYPE_TCP_ACC || m->FlowEnumCnt >= ORV_MAX_FLOW_ENUMS)
        return nullptr;
    auto *en = static_cast<ORV_FLOW_ENUM *>(ORV_BaseMemAllocZero(sizeof(ORV_FLOW_ENUM)));
    if (!en)
        return nullptr;
    en->FlowType = FlowType;
    en->Item = Engine->Tcp.AccFlowList.Next;
    ORV_ListInsertTailNode(&m->FlowEnumList[FlowType], &en->ListNode);
    m->FlowEnumCnt++;
    return en;
}

void ORV_EngineDestroyFlowEnum(ORV_ENGINE *Engine, ORV_FLOW_ENUM *Enum)
{
    if (!Enum)
        return;
    ORV_ListRemoveNode(&Enum->ListNode);
    Engine->FlowMgr->FlowEnumCnt--;
    ORV_BaseMemFree(Enum);
}

// Each record names its flow (key, policy, LAN-to-WAN priority, shaper, tunnel bits) and carries
// the split-TCP statistics; a destroyed flow moves running cursors past itself first.
uint32_t ORV_EngineEnumTcpAccFlows(ORV_ENGINE *Engine, ORV_FLOW_ENUM *Enum, ORV_FLOW_STATS_TCP_ACC *Out,
                                   void *OutInternal, uint32_t Count)
{
    static_assert(sizeof(ORV_TCP_FLOW_STATS) <= sizeof(Out->TcpAcc), "the TCP statistics fit their record");
    auto *internal = static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(OutInternal);
    uint32_t n = 0;
    while (n < Count && Enum->Item != &Engine->Tcp.AccFlowList) {
        const ORV_FLOW_TCP_EXT *ext = QN_CONTAINER_OF(Enum->Item, ORV_FLOW_TCP_EXT, AccListNode);
        const ORV_FLOW *f = ext->L2W.TcpLink.Flow;
        ORV_FLOW_STATS_TCP_ACC &o = Out[n];
        memset(static_cast<void *>(&o), 0, sizeof(o));
        ORV_EFlowKeyFromFlowKeyI(&o.Flow.Key, &f->Key);
        o.Flow.PolicyId = f->QN.PolicyId;
        o.Flow.Priority = f->Key.L2WPriority;
        o.Flow.ShaperId = f->ShaperId;
        o.Flow.IsV1Tunnel = f->IsV1Tunnel;
        o.Flow.IsV2Tunnel = f->IsV2Tunnel;
        ORV_TCP_FLOW_STATS st;
        ORV_ETcpGetStats(ext, &st, internal ? &internal[n] : nullptr);
        memcpy(o.TcpAcc, &st, sizeof(st));
        Enum->Item = Enum->Item->Next;
        n++;
    }
    return n;
}

BOOL _ORV_EFlowTcpClampMss(ORV_FLOW *Flow, ORV_PACKET *Packet)
{
    uint32_t limit = ORV_ECfg.MaxMss;
    if (Flow->Key.TunnelId) {
        const BOOL isMtu = _ORV_DFlowIsLanToWan(Packet->DFlow) ? FALSE : TRUE;
        const uint16_t unit = ORV_ELttGetMaxUnit(Flow->Engine, Flow->Key.TunnelId, Packet->L2HLen, isMtu);
        const uint32_t hdr = Flow->Key.IsV6 ? 60 : 40;
        if (unit > hdr && unit - hdr < limit)
            limit = unit - hdr;
    }
    if (Packet->Tcp.HdrLen <= 20)
        return FALSE;
    uint8_t *opt = Packet->Head + Packet->L4Offset + 20;
    uint32_t left = Packet->Tcp.HdrLen - 20u;
    while (left > 0) {
        const uint8_t kind = opt[0];
        if (kind == 0)
            break;
        if (kind == 1) {
            opt++, left--;
            continue;
        }
        if (left < 2)
            break;
        const uint8_t len = opt[1];
        if (kind == 2) {
            if (len != 4 || left < 4)
                break;
            const uint16_t mss = Rd16(opt + 2);
            if (mss > limit) {
                Wr16(opt + 2, static_cast<uint16_t>(limit));
                Packet->OpaquePacket->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
                return TRUE;
            }
            return FALSE;
        }
        if (len < 2 || len > left)
            break;
        opt += len, left -= len;
    }
    return FALSE;
}

// ---- engine packets of a flow ----

namespace {
void FillPacket(ORV_FLOW *Flow, ORV_PACKET *Packet);
} // namespace

ORV_PACKET *ORV_EOpaquePacketToEnginePacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    ORV_ENGINE *e = Flow->Engine;
    ORV_PACKET *p = _ORV_EAllocPacket(e, (Flow->IsV1Tunnel || Flow->IsV2Tunnel) ? 1 : 0);
    if (!p) {
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        return nullptr;
    }
    p->OpaquePacket = Packet; // the pool handed it out cleared
    FillPacket(Flow, p);
    return p;
}

namespace {

// Fills a cleared engine packet from its opaque packet.
void FillPacket(ORV_FLOW *Flow, ORV_PACKET *Packet)
{
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    const QN_ENV_PACKET &env = op->EnvPacket;
    const uint32_t end = BufEnd(op);
    const uint32_t l3hlen = env.L4Offset > env.L3Offset ? env.L4Offset - env.L3Offset : 0;
    uint32_t ipLen = 0;
    const bool hasIp = static_cast<uint32_t>(env.L3Offset - env.L2Offset) != op->L2Len;
    if (hasIp && env.L3Offset + 40u <= end + 40u && env.L3Offset + 4u <= end) {
        const uint8_t *ip = env.Buf + env.L3Offset;
        if ((ip[0] >> 4) == 6)
            ipLen = env.L3Offset + 6u <= end ? Rd16(ip + 4) + 40u : 0;
        else
            ipLen = Rd16(ip + 2);
    }
    Packet->DFlow = _ORV_DFlowFromFlow(Flow, (op->Flags & ORV_TRANSIT_FLAG_L2W) ? 0 : 1);
    Packet->Head = env.Buf;
    Packet->L2HLen = static_cast<uint8_t>(env.L3Offset - env.L2Offset);
    Packet->L3HLen = static_cast<uint8_t>(l3hlen);
    Packet->L4Offset = env.L4Offset;
    Packet->L4Len = static_cast<uint16_t>(ipLen > l3hlen ? ipLen - l3hlen : 0);
    // The receive path checked that the TCP header lies inside the buffer.
    if (Flow->Key.Protocol == 6 && (Flow->Key.SrcPort || Flow->Key.DstPort) && env.L4Offset + 20u <= end) {
        const uint8_t *tcp = env.Buf + env.L4Offset;
        Packet->Tcp.Seq = static_cast<int32_t>(Rd32(tcp + 4));
        Packet->Tcp.Ack = static_cast<int32_t>(Rd32(tcp + 8));
        Packet->Tcp.HdrLen = static_cast<uint8_t>((tcp[12] >> 4) * 4);
        Packet->Tcp.Flags = tcp[13];
    }
}

} // namespace

void ORV_EPopulatePacket(ORV_FLOW *Flow, ORV_PACKET *Packet)
{
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    const uint8_t pool = Packet->PoolIndex;
    memset(Packet, 0, sizeof(*Packet));
    Packet->PoolIndex = pool;
    Packet->OpaquePacket = op;
    FillPacket(Flow, Packet);
}

ORV_PACKET *ORV_EAcquirePacketTcp(ORV_DFLOW DFlow, uint32_t L3Size)
{
    ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(DFlow));
    ORV_ENGINE *e = f->Engine;
    ORV_PACKET *p = _ORV_EAllocPacket(e, (f->IsV1Tunnel || f->IsV2Tunnel) ? 1 : 0);
    if (!p)
        return nullptr;
    const auto *base = static_cast<const ORV_FLOW_BASE_TCP_EXT *>(f->Ext);
    const int ctx = base && base->FlowCtx ? base->FlowCtx->CtxType : -1;
    QN_OPAQUE_PACKET *op = ORV_EAllocOpaquePacket(e, ctx, _ORV_DFlowIsLanToWan(DFlow) ? FALSE : TRUE, L3Size);
    if (!op) {
        _ORV_EFreePacket(e, p);
        return nullptr;
    }
    op->Tid = f->Key.TunnelId;
    op->CtxId = f->Key.Viid;
    op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
    p->DFlow = DFlow;
    p->OpaquePacket = op;
    p->Head = op->EnvPacket.Buf;
    p->L3HLen = f->Key.IsV6 ? 40 : 20;
    p->L4Offset = static_cast<uint16_t>(op->EnvPacket.L3Offset + p->L3HLen);
    op->EnvPacket.L4Offset = p->L4Offset;
    p->L4Len = 20;
    p->Actions = ORV_PACKET_ACTION_ADD_HEADERS;
    p->Tcp.HdrLen = 20;
    if (p->L4Offset + 20u <= op->EnvPacket.BufSize) {
        memset(p->Head + p->L4Offset, 0, 20);
        p->Head[p->L4Offset + 12] = 0x50;
    }
    return p;
}

void ORV_EReleasePacket(ORV_PACKET *Packet)
{
    ORV_FLOW *f = PacketFlow(Packet);
    ORV_ENGINE *e = f->Engine;
    if (Packet->OpaquePacket)
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet->OpaquePacket);
    Packet->OpaquePacket = nullptr;
    _ORV_EFreePacket(e, Packet);
}

QN_OPAQUE_PACKET *ORV_EDetachOpaquePacket(ORV_PACKET *Packet)
{
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    Packet->OpaquePacket = nullptr;
    _ORV_EFreePacket(PacketFlow(Packet)->Engine, Packet);
    return op;
}

void ORV_EReleasePacketList(ORV_PACKET *First)
{
    while (First) {
        ORV_PACKET *next = First->Next;
        First->Next = First->Prev = nullptr;
        ORV_EReleasePacket(First);
        First = next;
    }
}

void ORV_EUpdatePacket(ORV_PACKET *Packet)
{
    ORV_FLOW *f = PacketFlow(Packet);
    QN_OPAQUE_PACKET *op = Packet->OpaquePacket;
    const bool w2l = !_ORV_DFlowIsLanToWan(Packet->DFlow);
    if (f->Key.Protocol == 6) {
        uint8_t *ip = Packet->Head + Packet->L4Offset - Packet->L3HLen;
        if (Packet->Actions & ORV_PACKET_ACTION_ADD_HEADERS) {
            const ORV_FLOW_KEY_I &k = f->Key;
            if (k.IsV6) {
                memset(ip, 0, 8);
                ip[0] = 0x60;
                Wr16(ip + 4, Packet->L4Len);
                ip[6] = k.Protocol;
                ip[7] = 127;
                memcpy(ip + 8, w2l ? k.DstIp.V6 : k.SrcIp.V6, 16);
                memcpy(ip + 24, w2l ? k.SrcIp.V6 : k.DstIp.V6, 16);
                op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
            } else {
                memset(ip, 0, 20);
                ip[0] = 0x45;
                Wr16(ip + 2, static_cast<uint16_t>(Packet->L4Len + 20));
                Wr16(ip + 6, (Packet->Actions & ORV_PACKET_ACTION_SET_DF) ? 0x4000 : 0);
                ip[8] = 127;
                ip[9] = k.Protocol;
                Wr32(ip + 12, w2l ? k.DstIp.V4 : k.SrcIp.V4);
                Wr32(ip + 16, w2l ? k.SrcIp.V4 : k.DstIp.V4);
                op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
            }
            uint8_t *tcp = Packet->Head + Packet->L4Offset;
            Wr16(tcp, w2l ? k.DstPort : k.SrcPort);
            Wr16(tcp + 2, w2l ? k.SrcPort : k.DstPort);
            Packet->Actions &= ~(ORV_PACKET_ACTION_ADD_HEADERS | ORV_PACKET_ACTION_SET_DF);
        } else if (!f->Engine->Pmtud && !f->Key.IsV6 && (ip[6] & 0x40)) {
            uint16_t oldw, ck;
            memcpy(&oldw, ip + 6, 2);
            ip[6] &= static_cast<uint8_t>(~0x40);
            uint16_t neww;
            memcpy(&neww, ip + 6, 2);
            memcpy(&ck, ip + 10, 2);
            ck = ORV_UtilIpIncUpdateChecksum16(ck, oldw, neww);
            memcpy(ip + 10, &ck, 2);
        }
        if (op->L2Len == 0)
            op->L2Len = static_cast<uint16_t>(Packet->L4Len + Packet->L3HLen + Packet->L2HLen);
    }
    op->Flags = static_cast<uint16_t>((op->Flags & ~(ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_W2L)) |
                                      (w2l ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W));
}

namespace {

ORV_STATUS SendFlowPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet, bool ToLan)
{
    ORV_TRANSIT t = {};
    t.OutIfIndex = ToLan ? Flow->LanIfIndex : Flow->WanIfIndex;
    t.Actions = Flow->Actions;
    t.ShaperId = Flow->ShaperId;
    t.PolicyId = Flow->QN.PolicyId;
    t.Priority = ToLan ? Flow->Key.W2LPriority : Flow->Key.L2WPriority;
    return ORV_ESendPacket(Flow->Engine, Packet, &t);
}

} // namespace

ORV_STATUS ORV_ESendFlowPacketLan(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    return SendFlowPacket(Flow, Packet, true);
}

ORV_STATUS ORV_ESendFlowPacketWan(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    return SendFlowPacket(Flow, Packet, false);
}

ORV_PACKET_BASE *ORV_EOpaquePacketToPacketBase(ORV_DFLOW DFlow, QN_OPAQUE_PACKET *Packet, ORV_SCHD_AGGR *)
{
    ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(DFlow));
    ORV_ENGINE *e = f->Engine;
    ORV_PACKET_BASE_POOL *pool = &e->PacketBasePool;
    const uint8_t prio = _ORV_DFlowIsLanToWan(DFlow) ? f->Key.L2WPriority : f->Key.W2LPriority;
    uint32_t reserve = 0;
    if (prio <= 6) {
        reserve = pool->PoolSize / 8;
        const QN_ENV_PACKET &env = Packet->EnvPacket;
        if (f->Key.Protocol == 6 && env.L4Offset && env.L4Offset + 14u <= BufEnd(Packet) &&
            (env.Buf[env.L4Offset + 13] & 0x12))
            reserve = pool->PoolSize / 16;
    }
    if (pool->NumAvailable == 0 || pool->NumAvailable <= reserve) {
        e->Statistics.AcquirePacketBaseFails++;
        e->DropReason = ORV_DROP_PKT_BASE;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        return nullptr;
    }
    ORV_PACKET_BASE *pb = ORV_EAcquireRawPacketBase(e);
    pb->DFlow = DFlow;
    pb->OpaquePacket = Packet;
    return pb;
}

void ORV_EReleasePacketBase(ORV_PACKET_BASE *PacketBase, ORV_SCHD_AGGR *)
{
    if (PacketBase->OpaquePacket)
        ORV_BaseFreeOpaquePacket(PacketBase->Engine->OpaqueEngine, PacketBase->OpaquePacket);
    PacketBase->OpaquePacket = nullptr;
    ORV_EReleaseRawPacketBase(PacketBase);
}

QN_OPAQUE_PACKET *ORV_EAllocReplyOpaquePacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *RepliedTo,
                                              const ORV_FLOW *Flow, uint32_t L3Size)
{
    const auto *base = Flow ? static_cast<const ORV_FLOW_BASE_TCP_EXT *>(Flow->Ext) : nullptr;
    if (base && base->FlowCtx)
        return ORV_EAllocOpaquePacket(Engine, base->FlowCtx->CtxType,
                                      (RepliedTo->Flags & ORV_TRANSIT_FLAG_L2W) ? TRUE : FALSE, L3Size);
    return ORV_EAllocOpaquePacketReversed(Engine, RepliedTo, L3Size);
}

// ---- the receive path ----

namespace {

struct RxState {
    ORV_FLOW_KEY_I Key;
    bool Inbound;
    bool Complete;
    bool IsV6;
    bool LeftLtt;
    bool PlainSyn, SynAck;
    uint32_t LttSynType;
    bool PeerAcc, PeerNotAcc;
    uint8_t Tcpflags;
    uint16_t Ip4Id;
    uint8_t Tos;
    uint32_t L4End; // end of the IP payload, from Buf
};

// The packet came out of a connection's road for its engine tunnels (the WAN side of an LTT
// interface): it is a segment of one of those tunnels, never a user's packet.
bool FromTunnelRoad(const QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T, const RxState &S)
{
    return S.Inbound && !P->Tid && !S.LeftLtt && !(P->Flags & ORV_TRANSIT_FLAG_INTERNAL) &&
           T->InIfIndex >= ORV_IF_INDEX_LTT_BASE && T->InIfIndex != 0xFFFFFFFFu &&
           (T->InIfIndex & ORV_IF_INDEX_LTT_SIDE) != 0;
}

bool IsMulticast(const RxState &S)
{
    if (!S.IsV6)
        return S.Key.DstIp.V4 >= 0xe0000000u;
    const uint8_t *a = S.Key.DstIp.V6;
    return a[0] == 0xff || a[0] == 0xfc || a[0] == 0xfd || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

void Account(ORV_BASIC_TRAFFIC &T, bool Tunnel, bool Inbound, uint32_t Bytes)
{
    const int h = Tunnel ? 0 : (Inbound ? 1 : 0);
    T.TotalBytes[h][h] += Bytes;
    T.TotalPackets[h][h]++;
}

// Walks IPv6 extension headers inside [Off, End): false when no upper header is found in it.
bool Ip6SkipExtHeadersSafe(const uint8_t *Buf, uint32_t End, uint32_t *Off, uint8_t *Next, uint32_t *FragOff)
{
    uint8_t nh = *Next;
    uint32_t off = *Off;
    *FragOff = 0;
    for (;;) {
        uint32_t len;
        if (nh == 0 || nh == 43 || nh == 60) {
            if (off + 2 > End)
                return false;
            len = (Buf[off + 1] + 1u) * 8u;
        } else if (nh == 44) {
            len = 8;
            *FragOff = off;
        } else if (nh == 51) {
            if (off + 2 > End)
                return false;
            len = (Buf[off + 1] + 2u) * 4u;
        } else {
            break;
        }
        if (off + len > End)
            return false;
        nh = Buf[off];
        off += len;
    }
    if (off > End)
        return false;
    *Off = off;
    *Next = nh;
    return true;
}

uint32_t &FlowNullDiscards(ORV_ENGINE *E, uint8_t Proto)
{
    return Proto == 6 ? E->Statistics.Tcp.FlowNullDiscards
                      : (Proto == 17 ? E->Statistics.Udp.FlowNullDiscards : E->Statistics.Misc.Udp.FlowNullDiscards);
}
uint32_t &ClsfRecvDiscards(ORV_ENGINE *E, uint8_t Proto)
{
    return Proto == 6 ? E->Statistics.Tcp.ClsfRecvDiscards
                      : (Proto == 17 ? E->Statistics.Udp.ClsfRecvDiscards : E->Statistics.Misc.Udp.ClsfRecvDiscards);
}
uint32_t &FlowDropDiscards(ORV_ENGINE *E, uint8_t Proto)
{
    return Proto == 6 ? E->Statistics.Tcp.FlowDropDiscards
                      : (Proto == 17 ? E->Statistics.Udp.FlowDropDiscards : E->Statistics.Misc.Udp.FlowDropDiscards);
}
uint32_t &PacketPoolLowDiscards(ORV_ENGINE *E, uint8_t Proto)
{
    return Proto == 6
               ? E->Statistics.Tcp.PacketPoolLowDiscards
               : (Proto == 17 ? E->Statistics.Udp.PacketPoolLowDiscards : E->Statistics.Misc.Udp.PacketPoolLowDiscards);
}

ORV_STATUS Drop(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, uint16_t Reason, ORV_STATUS Status)
{
    E->DropReason = Reason;
    E->DropMarker = TRUE;
    ORV_BaseFreeOpaquePacket(E->OpaqueEngine, P);
    return Status;
}

// A path-MTU report naming an accelerated TCP flow goes to the split-TCP link that sends the
// quoted packet's way; the report itself is then consumed. The quoted packet travelled against
// the report, so its LAN-oriented key is read the other way round. Only with a path-MTU cache.
bool ProcessIcmpQuoted(ORV_ENGINE *E, const RxState &S, const uint8_t *Ip, uint32_t L4, uint32_t End, uint16_t Mtu)
{
    if (L4 + 4u > End)
        return false;
    const uint8_t *tcp = Ip + L4;
    // The quoted packet went LAN to WAN when the report comes from the WAN side.
    const bool quotedL2W = S.Inbound;
    ORV_FLOW_KEY_I k = {};
    k.TunnelId = S.Key.TunnelId;
    k.Viid = S.Key.Viid;
    k.Protocol = 6;
    const uint16_t sp = Rd16(tcp), dp = Rd16(tcp + 2);
    k.SrcPort = quotedL2W ? sp : dp;
    k.DstPort = quotedL2W ? dp : sp;
    if (S.IsV6) {
        k.IsV6 = 1;
        memcpy(k.SrcIp.V6, quotedL2W ? Ip + 8 : Ip + 24, 16);
        memcpy(k.DstIp.V6, quotedL2W ? Ip + 24 : Ip + 8, 16);
    } else {
        const uint32_t src = Rd32(Ip + 12), dst = Rd32(Ip + 16);
        k.SrcIp.V4 = quotedL2W ? src : dst;
        k.DstIp.V4 = quotedL2W ? dst : src;
    }
    ORV_FLOW *f = Find(E->FlowMgr, &k);
    if (!f || f->VTable != &_ORV_ETcpFlowVTable || !f->Ext)
        return false;
    ORV_ETcpOnPmtuUpdate(_ORV_DFlowFromFlow(f, quotedL2W ? 0 : 1), Mtu);
    return true;
}

bool _ORV_EProcessIcmp4(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, const RxState &S)
{
    uint16_t mtu = 0;
    const uint8_t *q = ORV_EPmtuProcessIcmpV4(E, P, &mtu);
    if (!q || q == ORV_EPMTU_PROCESSED_NO_HDR || q[9] != 6)
        return false;
    // The reader checked the quoted header against the report; its end is checked here again.
    const uint8_t *buf = P->EnvPacket.Buf;
    if (q < buf || static_cast<uint32_t>(q - buf) + 20u > S.L4End)
        return false;
    const uint32_t base = static_cast<uint32_t>(q - buf);
    if (!S.Inbound && mtu < 576) // a LAN host's report never takes the path below 576
        mtu = 576;
    return ProcessIcmpQuoted(E, S, q, (q[0] & 0x0fu) * 4u, S.L4End - base, mtu);
}

bool _ORV_EProcessIcmp6(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, const RxState &S)
{
    uint16_t mtu = 0;
    const uint8_t *q = ORV_EPmtuProcessIcmpV6(E, P, &mtu);
    const uint8_t *buf = P->EnvPacket.Buf;
    if (!q || q < buf || static_cast<uint32_t>(q - buf) + 40u > S.L4End)
        return false;
    const uint32_t base = static_cast<uint32_t>(q - buf);
    uint32_t off = base + 40u, fragOff = 0;
    uint8_t nh = q[6];
    if (!Ip6SkipExtHeadersSafe(buf, S.L4End, &off, &nh, &fragOff) || fragOff || nh != 6)
        return false;
    return ProcessIcmpQuoted(E, S, q, off - base, S.L4End - base, mtu);
}

// ---- UDP of version 1 tunnels ----

// What the outbound side of the UDP LTT NAT found for a datagram.
enum class UdpLtt { None, Needed, Flow };

uint8_t *UdpHeader(QN_OPAQUE_PACKET *P)
{
    return P->EnvPacket.Buf + P->EnvPacket.L4Offset;
}

// The SIP rewrite of a datagram whose ports the NAT map just changed (its headers as the receive
// path checked them); a failure is counted, what was rewritten stays consistent.
void UdpLttSip(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, uint32_t Viid, BOOL IsTunnelOut)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(E);
    const uint32_t savedCtx = P->CtxId;
    P->CtxId = Viid;
    if (ORV_StatusIsFailure(ORV_ELttNatSipProcess(mgr->NatMap, P, 0, 0, IsTunnelOut)))
        E->Statistics.Ltt.TunnelNatSipFails++;
    P->CtxId = savedCtx;
}

// An inbound datagram from a peer host takes the local port the NAT map gives the peer's port,
// so that the answer finds its way back (and the SIP it carries says so).
void _ORV_EProcessUdp4LNatForward(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, ORV_FLOW_KEY_I *Key)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(E);
    if (!mgr || !mgr->NatMap)
        return;
    uint8_t *udp = UdpHeader(P);
    if (Rd16(udp) != Key->DstPort)
        return;
    const ORV_LTT_NATD natd = {0, 0, Key->DstPort};
    const uint16_t mapped = ORV_ELttNatForward(mgr->NatMap, Key->Viid, Key->SrcIp.V4, Key->DstIp.V4, &natd);
    if (mapped == 0 || mapped == Key->DstPort)
        return;
    // A datagram sent without a checksum keeps none; a partial one sums the new port when it is
    // completed.
    const BOOL partial = ORV_BaseIsL4ChecksumPartial(P);
    if ((partial || Rd16(udp + 6) != 0) && !(P->Flags & ORV_TRANSIT_FLAG_CHKSUM_UDP)) {
        uint16_t oldPort, newPort;
        memcpy(&oldPort, udp, 2);
        Wr16(udp, mapped);
        memcpy(&newPort, udp, 2);
        ORV_UtilL4ChecksumReplace16(udp + 6, oldPort, newPort, partial, FALSE);
        if (!partial && Rd16(udp + 6) == 0)
            Wr16(udp + 6, 0xffff); // a computed zero is sent as all ones
    }
    Wr16(udp, mapped);
    Key->DstPort = mapped;
    if (Key->SrcPort == ORV_ECfg.LttSipPort)
        UdpLttSip(E, P, Key->Viid, TRUE);
}

// The peer's own port goes back into an answer that a forward mapping sent to a local port.
void UdpLttRewrite(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, const ORV_FLOW *F, uint16_t PeerUPort)
{
    Wr16(UdpHeader(P) + 2, PeerUPort);
    P->Flags |= ORV_TRANSIT_FLAG_CHKSUM_UDP;
    if (F->Key.SrcPort == ORV_ECfg.LttSipPort)
        UdpLttSip(E, P, F->Key.Viid, FALSE);
}

// The version 1 tunnel flow of F's two hosts with these tunnel ports, or null.
ORV_FLOW *FindUdpLttFlow(ORV_ENGINE *E, const ORV_FLOW *F, uint16_t LocalTPort, uint16_t PeerTPort)
{
    ORV_FLOW_KEY_I k = F->Key;
    k.SrcPort = LocalTPort;
    k.DstPort = PeerTPort;
    k.Protocol = 6;
    k.L2WPriority = k.W2LPriority = 0;
    return Find(E->FlowMgr, &k);
}

bool V1Established(const ORV_FLOW *Ltt)
{
    const auto *ext = static_cast<const ORV_FLOW_TCP_EXT *>(Ltt->Ext);
    return Ltt->VTable == &_ORV_ETcpFlowVTable && ext && ext->L2W.TcpLink.State == LINK_ESTABLISHED;
}

// An outbound IPv4 datagram of flow F: the NAT entry of its destination port names the tunnel it
// belongs to (or only the peer port to put back); without one a transparent flow needs the
// tunnel of the default ports.
UdpLtt _ORV_EProcessUdp4LNatReverse(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, ORV_FLOW *F, ORV_FLOW **Ltt,
                                    uint16_t *LocalTPort, uint16_t *PeerTPort)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(E);
    if (!mgr || !mgr->NatMap || Rd16(UdpHeader(P) + 2) != F->Key.DstPort)
        return UdpLtt::None;
    const ORV_LTT_NATD d =
        ORV_ELttNatReverse(mgr->NatMap, F->Key.Viid, F->Key.SrcIp.V4, F->Key.DstIp.V4, F->Key.DstPort);
    const bool listen = (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_LISTEN) != 0;
    if (!d.ThisTPort && (d.PeerUPort || !(F->Actions & ORV_FLOW_ACTION_LTT_V1) || listen)) {
        if (d.PeerUPort)
            UdpLttRewrite(E, P, F, d.PeerUPort);
        return UdpLtt::None;
    }
    const uint16_t port = ORV_ECfg.LttPort;
    const uint16_t lp = d.ThisTPort ? d.ThisTPort : port;
    const uint16_t pp = d.ThisTPort ? d.PeerTPort : port;
    ORV_FLOW *t = FindUdpLttFlow(E, F, lp, pp);
    if (!t) {
        *LocalTPort = *PeerTPort = ORV_ECfg.LttPort;
        return UdpLtt::Needed;
    }
    if (!t->IsV1Tunnel)
        return UdpLtt::None;
    if (V1Established(t) && d.PeerUPort)
        UdpLttRewrite(E, P, F, d.PeerUPort);
    *Ltt = t;
    return UdpLtt::Flow;
}

// An outbound IPv6 datagram: its tunnel is found by the two addresses; a transparent flow without
// one needs the tunnel of the default ports.
UdpLtt _ORV_EProcessUdp6LttIn(ORV_ENGINE *E, ORV_FLOW *F, ORV_FLOW **Ltt, uint16_t *LocalTPort, uint16_t *PeerTPort)
{
    ORV_FLOW *t = ORV_ELttIp6FindLttFlow(ORV_ELttMgrOf(E), F->Key.Viid, F->Key.SrcIp.V6, F->Key.DstIp.V6);
    if (!t && (F->Actions & ORV_FLOW_ACTION_LTT_V1) && !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_LISTEN)) {
        t = FindUdpLttFlow(E, F, ORV_ECfg.LttPort, ORV_ECfg.LttPort);
        if (!t) {
            *LocalTPort = *PeerTPort = ORV_ECfg.LttPort;
            return UdpLtt::Needed;
        }
    }
    if (!t || !t->IsV1Tunnel)
        return UdpLtt::None;
    *Ltt = t;
    return UdpLtt::Flow;
}

// Where an outbound datagram of a version 1 tunnel goes: into its tunnel (F and *P become the
// tunnel flow and its segment, *Extra the segments that carry the rest), held or started (*P
// null: taken), or on as it is (all OK). Any other status: the packet was dropped.
ORV_STATUS UdpLttOut(ORV_ENGINE *E, QN_OPAQUE_PACKET **P, const ORV_TRANSIT *T, ORV_FLOW **F, ORV_PACKET **Extra)
{
    ORV_FLOW *ltt = nullptr;
    uint16_t lp = 0, pp = 0;
    const UdpLtt r = (*F)->Key.IsV6 ? _ORV_EProcessUdp6LttIn(E, *F, &ltt, &lp, &pp)
                                    : _ORV_EProcessUdp4LNatReverse(E, *P, *F, &ltt, &lp, &pp);
    if (r == UdpLtt::None)
        return ORV_STATUS_OK;
    if (r == UdpLtt::Needed) {
        if (!(T->Actions & ORV_FLOW_ACTION_LTT_V1)) {
            (*F)->Actions &= ~ORV_FLOW_ACTION_LTT_V1;
            return ORV_STATUS_OK;
        }
        if (QN_OPAQUE_PACKET *back = ORV_ELttInitiateTunnel(E, *P, T, lp, pp)) {
            return Drop(E, back, ORV_DROP_LTT_V1_UDP, ORV_STATUS_FAIL);
        }
        *P = nullptr;
        return ORV_STATUS_OK;
    }
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(ltt->Ext);
    if (V1Established(ltt)) {
        if (ORV_ELttIsTunnelFull(ext)) {
            E->Statistics.Ltt.TunnelFullDiscards++;
            return Drop(E, *P, ORV_DROP_LTT_V1_UDP, ORV_STATUS_TUNNELFULL);
        }
        QN_OPAQUE_PACKET *seg = ORV_ELttV1TunnelPacketize(ext, *P, Extra);
        if (!seg) {
            return Drop(E, *P, ORV_DROP_LTT_V1_UDP, ORV_STATUS_FAIL);
        }
        CalendarFile(ltt, 0);
        *P = seg;
        *F = ltt;
        return ORV_STATUS_OK;
    }
    if (ltt->VTable != &_ORV_ETcpFlowVTable || !ext || !ORV_ELttOf(ext)) {
        return Drop(E, *P, ORV_DROP_LTT_V1_UDP, ORV_STATUS_FAIL);
    }
    *P = ORV_ELttProcessWithoutEstablishedTunnelV1(ext, *P, T);
    return ORV_STATUS_OK;
}

// Creates the flow of a first packet; null with the packet consumed and *Status set.
ORV_FLOW *CreateFlow(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T, RxState &S, ORV_SCHEDULER *Sched,
                     ORV_STATUS *Status)
{
    const bool tcp = S.Key.Protocol == 6;
    E->Statistics.CreateFlows++;
    auto *f = static_cast<ORV_FLOW *>(ORV_BaseMPoolAllocZero(E->OpaqueEngine, ORV_MPOOL_TYPE_FLOW, sizeof(ORV_FLOW)));
    if (!f) {
        E->Statistics.CreateFlowFails++;
        FlowNullDiscards(E, S.Key.Protocol)++;
        *Status = Drop(E, P, ORV_DROP_NO_FLOW_MEM, ORV_STATUS_OUTOFMEMORY);
        return nullptr;
    }
    f->Key = S.Key;
    f->Engine = E;
    f->VTable = &_ORV_EFlowDefaultVTable;
    if (S.PlainSyn && S.LttSynType == ORV_LTT_SYN_TYPE_V1)
        f->IsV1Tunnel = 1;
    if (S.PlainSyn && S.LttSynType == ORV_LTT_SYN_TYPE_V2)
        f->IsV2Tunnel = 1;
    f->ShaperId = T->ShaperId;
    f->QN.PolicyId = T->PolicyId;
    f->LanIfIndex = S.Inbound ? T->OutIfIndex : T->InIfIndex;
    f->WanIfIndex = S.Inbound ? T->InIfIndex : T->OutIfIndex;
    f->SchdAggr = ORV_ESchdGetSysAggr(Sched, (f->IsV1Tunnel || f->IsV2Tunnel) ? TRUE : FALSE);
    ORV_ListInit(&f->AckQueue);
    ORV_ListInit(&f->TxQueue);
    if (!ORV_EClsfFlowCreate(f, P, T)) {
        E->Statistics.CreateFlowFails++;
        ClsfRecvDiscards(E, S.Key.Protocol)++;
        FreeFlowRecord(f);
        *Status = Drop(E, P, ORV_DROP_CLSF, ORV_STATUS_CLSFDISCARD);
        return nullptr;
    }
    if (tcp && S.Complete) {
        if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_BYPASS_NOSACK) && (S.Tos & 3) == 3)
            f->Actions &= ~ORV_FLOW_ACTION_ACC;
        bool acc;
        const bool b2b = (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_BACK_2_BACK) != 0;
        if (b2b && !S.Inbound && S.PlainSyn)
            acc = (P->Flags & ORV_TRANSIT_FLAG_ACC) != 0;
        else if (f->IsV1Tunnel || f->IsV2Tunnel)
            acc = true;
        else if (S.PeerNotAcc || ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_ONLY) && !S.Key.TunnelId))
            acc = false;
        else if (E->Tcp.AccFlowCnt >= E->MaxAccFlowCnt ||
                 (ORV_EIsPacketPoolLowProtect(E, 0) && !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_POOL_LOW_ACC)))
            acc = false;
        else
            acc = (f->Actions & ORV_FLOW_ACTION_ACC) != 0;
        if (acc) {
            f->Actions |= ORV_FLOW_ACTION_ACC;
            void *ext = ORV_ETcpCreateFlowExt(f, P);
            if (ext) {
                f->Ext = ext;
                f->VTable = &_ORV_ETcpFlowVTable;
                E->Tcp.AccFlowCnt++;
            } else {
                acc = false;
            }
        }
        if (!acc) {
            f->Actions &= ~(ORV_FLOW_ACTION_ACC | ORV_FLOW_ACTION_COMP | ORV_FLOW_ACTION_BYTE_CACHE);
            if (f->IsV1Tunnel || f->IsV2Tunnel) {
                E->Statistics.CreateFlowFails++;
                FreeFlowRecord(f);
                *Status = Drop(E, P, ORV_DROP_TUNNEL_NO_ACC, ORV_STATUS_CANNOTAGREE);
                return nullptr;
            }
            AttachNaExt(f,
                        static_cast<ORV_FLOW_TCP_EXT_NA *>(ORV_EFlowCreateBaseTcpExt(E, ORV_MPOOL_TYPE_FLOW_EXT, P)));
        }
    } else {
        if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V1) && S.Inbound && S.Key.Protocol == 17 && !S.Key.TunnelId &&
            S.LeftLtt)
            f->Actions |= ORV_FLOW_ACTION_LTT_V1;
        f->VTable = &_ORV_EFlowDefaultVTable;
        f->Actions &= ~ORV_FLOW_ACTION_ACC;
        if (tcp) // a TCP fragment's flow still tracks TCP state once whole packets come
            AttachNaExt(f,
                        static_cast<ORV_FLOW_TCP_EXT_NA *>(ORV_EFlowCreateBaseTcpExt(E, ORV_MPOOL_TYPE_FLOW_EXT, P)));
    }
    E->FlowMgr->FlowCnt++;
    ORV_ListInsertTailNode(&Sched->SchdFlowList, &f->SchdFlowNode);
    ChainInsert(f);
    if (tcp)
        GenStats(E, S.Key).NumOfTcpFlows++;
    GenStats(E, S.Key).NumOfFlows++;
    return f;
}

ORV_STATUS ProcessOne(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, ORV_TRANSIT *T)
{
    E->DropReason = 0;
    E->DropMarker = FALSE;
    if (P->L2Len == 0)
        return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_MALFORMED);
    RxState s = {};
    s.Key.TunnelId = P->Tid;
    s.Key.Viid = P->CtxId;
    s.Inbound = !(P->Flags & ORV_TRANSIT_FLAG_L2W);
    s.LeftLtt = (P->Flags & kFlagLeftLtt) != 0;
    ORV_SCHEDULER *sched = ORV_ESchdGetScheduler(E, T->ShaperId);
    if (!sched) {
        E->Statistics.NoSchedulerDiscards++;
        return Drop(E, P, ORV_DROP_NO_SCHEDULER, ORV_STATUS_NOTREADY);
    }
    QN_ENV_PACKET &env = P->EnvPacket;
    const uint32_t end = BufEnd(P);
    const uint32_t inIf = T->InIfIndex;
    if (env.L3Offset > end || env.L2Offset > env.L3Offset)
        return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_MALFORMED);
    if (static_cast<uint32_t>(env.L3Offset - env.L2Offset) == P->L2Len) {
        if (!P->Tid) {
            E->Statistics.L2.UntunneledDiscards++;
            return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_NOTUNNEL);
        }
        if (!s.LeftLtt)
            Account(E->Statistics.L2.Traffic, P->Tid != 0, s.Inbound, P->L2Len);
        env.L4Offset = env.L3Offset;
        s.Complete = false;
    } else {
        if (env.L3Offset + 1u > end) {
            E->Statistics.V4.MalformedDiscards++;
            return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
        }
        const uint8_t *ip = env.Buf + env.L3Offset;
        const uint32_t frameLen = ORV_BaseGetRealL2Length(E->OpaqueEngine, inIf, P->L2Len);
        if ((ip[0] >> 4) == 6) {
            s.IsV6 = true;
            s.Key.IsV6 = 1;
            if (!s.LeftLtt)
                Account(E->Statistics.V6.Traffic, P->Tid != 0, s.Inbound, frameLen);
            if (env.L3Offset + 40u > end) {
                E->Statistics.V6.MalformedDiscards++;
                return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
            }
            s.Tos = static_cast<uint8_t>((Rd16(ip) >> 4) & 0xff);
            const uint32_t ipEnd = env.L3Offset + 40u + Rd16(ip + 4);
            if (ipEnd > end) { // a payload length past the buffer: the packet was cut
                E->Statistics.V6.MalformedDiscards++;
                return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
            }
            uint32_t off = env.L3Offset + 40u, fragOff = 0;
            uint8_t nh = ip[6];
            if (!Ip6SkipExtHeadersSafe(env.Buf, ipEnd, &off, &nh, &fragOff)) {
                E->Statistics.V6.MalformedDiscards++;
                return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
            }
            env.L4Offset = static_cast<uint16_t>(off);
            s.L4End = ipEnd;
            s.Key.Protocol = nh;
            if (fragOff) {
                E->Statistics.V6.RecvFragments++;
                const bool first = (Rd16(env.Buf + fragOff + 2) & 0xfff8) == 0;
                if (first) {
                    bool ok = true;
                    if (nh == 6)
                        ok = off + 20 <= ipEnd && off + (env.Buf[off + 12] >> 4) * 4u <= ipEnd &&
                             (env.Buf[off + 12] >> 4) >= 5;
                    else if (nh == 17)
                        ok = off + 8 <= ipEnd;
                    if (!ok) {
                        E->Statistics.V6.MalformedDiscards++;
                        return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_MALFORMED);
                    }
                    if (nh == 6 || nh == 17) {
                        const uint16_t sp = Rd16(env.Buf + off), dp = Rd16(env.Buf + off + 2);
                        s.Key.SrcPort = s.Inbound ? dp : sp;
                        s.Key.DstPort = s.Inbound ? sp : dp;
                    }
                }
                s.Complete = false;
            } else {
                s.Complete = true;
            }
            memcpy(s.Key.SrcIp.V6, s.Inbound ? ip + 24 : ip + 8, 16);
            memcpy(s.Key.DstIp.V6, s.Inbound ? ip + 8 : ip + 24, 16);
        } else {
            if (!s.LeftLtt)
                Account(E->Statistics.V4.Traffic, P->Tid != 0, s.Inbound, frameLen);
            const uint32_t ihl = (ip[0] & 0x0fu) * 4u;
            if (env.L3Offset + 20u > end || ihl < 20 || env.L3Offset + ihl > end) {
                E->Statistics.V4.MalformedDiscards++;
                return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
            }
            const uint32_t total = Rd16(ip + 2);
            if (total < ihl || env.L3Offset + total > end) {
                E->Statistics.V4.MalformedDiscards++;
                return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
            }
            s.Tos = ip[1];
            s.Ip4Id = Rd16(ip + 4);
            env.L4Offset = static_cast<uint16_t>(env.L3Offset + ihl);
            s.L4End = env.L3Offset + total;
            s.Key.Protocol = ip[9];
            const uint16_t frag = Rd16(ip + 6);
            if (frag & 0x3fff) {
                E->Statistics.V4.RecvFragments++;
                if (s.Key.Protocol == 6 || (ORV_ECfg.TcpFlags & (ORV_ETCP_FLAG_LTT_V1 | ORV_ETCP_FLAG_LTT_V2))) {
                    if (!E->IpReas) {
                        E->Statistics.V4.ReasDiscards++;
                        return Drop(E, P, ORV_DROP_NO_REAS, ORV_STATUS_FALSE);
                    }
                    QN_OPAQUE_PACKET *whole = ORV_IpReasOnReceivePacket(E, P);
                    if (!whole) {
                        E->Statistics.V4.ReasDiscards++;
                        return ORV_STATUS_FALSE;
                    }
                    // The reassembled packet is checked again from the start.
                    return ProcessOne(E, whole, T);
                }
                s.Complete = false;
            } else {
                s.Complete = true;
            }
            const uint32_t src = Rd32(ip + 12), dst = Rd32(ip + 16);
            s.Key.SrcIp.V4 = s.Inbound ? dst : src;
            s.Key.DstIp.V4 = s.Inbound ? src : dst;
        }
    }
    if (s.Inbound && P->Tid && !ORV_ELttGetEstablishedTunnelFlowById(E, P->Tid)) {
        if (static_cast<uint32_t>(env.L3Offset - env.L2Offset) != P->L2Len)
            ORV_ESendIcmpUnreachNoFlow(E, P, 0, T->PolicyId);
        E->Statistics.Ltt.NoTunnelDiscards++;
        return Drop(E, P, ORV_DROP_TUNNEL_NOT_ESTABLISHED, ORV_STATUS_NOTUNNEL);
    }
    const bool hasL3 = static_cast<uint32_t>(env.L3Offset - env.L2Offset) != P->L2Len;
    if (hasL3 && s.Complete && s.Key.Protocol == 6) {
        const uint32_t off = env.L4Offset;
        if (off + 20u > s.L4End || (env.Buf[off + 12] >> 4) < 5 || off + (env.Buf[off + 12] >> 4) * 4u > s.L4End) {
            GenStats(E, s.Key).MalformedDiscards++;
            return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
        }
        const uint8_t *tcp = env.Buf + off;
        const uint8_t fl = tcp[13];
        s.Tcpflags = fl;
        const int ctl = !!(fl & kTcpFin) + !!(fl & kTcpSyn) + !!(fl & kTcpRst);
        if (ctl > 1 || !(fl & (kTcpSyn | kTcpRst | kTcpAck))) {
            E->Statistics.Tcp.BadPacketDiscards++;
            return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_MALFORMED);
        }
        if (fl & kTcpSyn) {
            s.SynAck = (fl & kTcpAck) != 0;
            s.PlainSyn = !s.SynAck;
            const uint16_t win = Rd16(tcp + 14);
            const uint32_t lttOn = ORV_ECfg.TcpFlags & (ORV_ETCP_FLAG_LTT_V1 | ORV_ETCP_FLAG_LTT_V2);
            if (lttOn && !P->Tid) {
                s.LttSynType = ORV_ELttCheckTcpPacketOptions(nullptr, tcp, (tcp[12] >> 4) * 4u);
                if (s.LttSynType == ORV_LTT_SYN_TYPE_NONE && s.Inbound)
                    s.LttSynType = win == 63463 ? ORV_LTT_SYN_TYPE_V1 : (win == 63473 ? ORV_LTT_SYN_TYPE_V2 : 0);
                if ((s.LttSynType == ORV_LTT_SYN_TYPE_V1 && !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V1)) ||
                    (s.LttSynType == ORV_LTT_SYN_TYPE_V2 && !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V2)))
                    s.LttSynType = ORV_LTT_SYN_TYPE_NONE;
            } else if (lttOn && !s.Inbound && P->Tid && win != 64081) {
                s.PeerNotAcc = true;
            }
            if (s.Inbound) {
                const uint16_t w = win & 0xfff9;
                s.PeerAcc = win == 63443 || win == 63463 || win == 63473 ||
                            (!s.IsV6 && s.PlainSyn && s.Ip4Id == 0x4f52 && w == 0x5de1) ||
                            (!s.IsV6 && s.SynAck && s.Ip4Id == 0x524f && w == 0x5ed1);
            }
        }
    }
    if (hasL3 && s.Complete && (s.Key.Protocol == 6 || s.Key.Protocol == 17)) {
        if (env.L4Offset + 8u > s.L4End) {
            GenStats(E, s.Key).MalformedDiscards++;
            return Drop(E, P, ORV_DROP_MALFORMED, ORV_STATUS_BUFTOOSMALL);
        }
        const uint16_t sp = Rd16(env.Buf + env.L4Offset), dp = Rd16(env.Buf + env.L4Offset + 2);
        s.Key.SrcPort = s.Inbound ? dp : sp;
        s.Key.DstPort = s.Inbound ? sp : dp;
    } else if (hasL3 && E->Pmtud && s.Complete &&
               ((!s.IsV6 && s.Key.Protocol == 1) || (s.IsV6 && s.Key.Protocol == 58))) {
        if (s.IsV6 ? _ORV_EProcessIcmp6(E, P, s) : _ORV_EProcessIcmp4(E, P, s)) {
            E->Statistics.Misc.PacketConsumes++;
            return Drop(E, P, ORV_DROP_ICMP_PMTU, ORV_STATUS_CONSUMED);
        }
    }
    if (hasL3 && !P->Tid && IsMulticast(s)) {
        ORV_BaseSendPacket(E->OpaqueEngine, P, T);
        return ORV_STATUS_BYPASSED;
    }
    const bool udpLtt = (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V1) && hasL3 && s.Complete && s.Key.Protocol == 17 &&
                        !P->Tid && !s.LeftLtt;
    if (udpLtt && s.Inbound && !s.IsV6 && !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT))
        _ORV_EProcessUdp4LNatForward(E, P, &s.Key);
    ORV_FLOW *f = Find(E->FlowMgr, &s.Key);
    // The peer opens a tunnel that its connection names, through the connection, on ends that a
    // plain flow holds (one made before the connection named them): the flow gives way, as it
    // does to a tunnel this end opens. Kept, it would carry the SYN as user traffic, and each SYN
    // sent again would keep it alive.
    if (f && !f->IsV1Tunnel && !f->IsV2Tunnel && s.PlainSyn && s.LttSynType == ORV_LTT_SYN_TYPE_V2 &&
        FromTunnelRoad(P, T, s) && ORV_BaseQueryLttCfg(E, &s.Key)) {
        DestroyFlow(f);
        f = nullptr;
    }
    // A host's segment for a connection kept for its own tunnel made anew, while the id is another
    // peer's tunnel: refused as with no tunnel (taken, it would be told it arrived). One kept ended
    // still answers its host with a reset.
    if (f && s.Inbound && P->Tid && f->Key.Protocol == 6 && ORV_EFlowIsAccelerated(f) && f->Ext &&
        static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)->LttD.IsKept &&
        static_cast<ORV_FLOW_TCP_EXT *>(f->Ext)->L2W.TcpLink.State != LINK_TERMINATED) {
        if (hasL3)
            ORV_ESendIcmpUnreachNoFlow(E, P, 0, T->PolicyId);
        E->Statistics.Ltt.NoTunnelDiscards++;
        return Drop(E, P, ORV_DROP_TUNNEL_NOT_ESTABLISHED, ORV_STATUS_NOTUNNEL);
    }
    if (!f) {
        const bool tcp = s.Key.Protocol == 6;
        if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V2) && tcp && !P->Tid) {
            if (s.PlainSyn && s.LttSynType == ORV_LTT_SYN_TYPE_V2 &&
                E->Statistics.Ltt.NumOfV2Tunnels >= E->MaxLTTv2TunnelCnt) {
                E->Statistics.Ltt.TunnelLimitFails++;
                return Drop(E, P, ORV_DROP_NO_FLOW, ORV_STATUS_TUNNELLIMIT);
            }
            if (!s.PlainSyn && ORV_BaseQueryLttCfg(E, &s.Key)) {
                _ORV_EFlowReplyRst(E, P);
                E->Statistics.Ltt.ConflictFlowDiscards++;
                return Drop(E, P, ORV_DROP_LTT_CONFLICT, ORV_STATUS_CONFLICT);
            }
            // A segment of a tunnel that is gone (late behind its end, or behind its connection's
            // deletion): as a plain flow it would hold the tunnel's ends, and the next tunnel's
            // SYN on them would find it instead of a tunnel.
            if (!s.PlainSyn && FromTunnelRoad(P, T, s)) {
                E->Statistics.Ltt.NoTunnelDiscards++;
                return Drop(E, P, ORV_DROP_TUNNEL_NOT_ESTABLISHED, ORV_STATUS_NOTUNNEL);
            }
        }
        const bool b2bSyn = !s.Inbound && s.PlainSyn && (P->Flags & ORV_TRANSIT_FLAG_ACC) &&
                            (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_BACK_2_BACK);
        // A configured tunnel's own SYN is bounded by the tunnel count checked above, and the flow
        // pool holds twice the flow limit: user flows filling the table must not keep the
        // connection carrying them from coming up again.
        // (Asked only of a full table: the query looks the connection up.)
        const auto tunnelSyn = [&] {
            return s.PlainSyn && s.LttSynType == ORV_LTT_SYN_TYPE_V2 && !P->Tid && ORV_BaseQueryLttCfg(E, &s.Key);
        };
        if ((E->IsBypassNewFlows || E->FlowMgr->FlowCnt >= E->MaxFlowCnt) && !b2bSyn && !tunnelSyn()) {
            if ((!E->IsBypassNewFlows && !(E->Flags & ORV_ENGINE_FLAG_BYPASS_OVFL)) ||
                (s.PlainSyn && s.LttSynType != ORV_LTT_SYN_TYPE_NONE)) {
                FlowNullDiscards(E, s.Key.Protocol)++;
                Drop(E, P, ORV_DROP_NO_FLOW, ORV_STATUS_OFFLIMIT);
            } else {
                ORV_BaseSendPacket(E->OpaqueEngine, P, T);
            }
            return ORV_STATUS_OFFLIMIT;
        }
        ORV_STATUS st;
        f = CreateFlow(E, P, T, s, sched, &st);
        if (!f)
            return st;
    } else {
        if (P->Flags & ORV_TRANSIT_FLAG_INTERNAL && !f->IsV1Tunnel && !f->IsV2Tunnel)
            return Drop(E, P, ORV_DROP_INTERNAL_NO_TUNNEL, ORV_STATUS_NOTUNNEL);
        if (T->ShaperId != f->ShaperId)
            UpdateShaperId(f, T->ShaperId);
        f->QN.PolicyId = T->PolicyId;
        if (s.Inbound)
            f->LanIfIndex = T->OutIfIndex;
        else
            f->WanIfIndex = T->OutIfIndex;
        if (f->VTable != &_ORV_EFlowDefaultVTable && (!s.Complete || ((s.PlainSyn || s.SynAck) && s.PeerNotAcc)))
            DoDowngradeNow(f);
        if (ORV_ListIsNodeLinked(&f->CalendarListNode))
            ORV_ListRemoveNode(&f->CalendarListNode);
    }
    // File the flow in the calendar.
    uint32_t d;
    if (f->Flags & (ORV_FLOW_FLAG_SHORT | ORV_FLOW_FLAG_DESTROY))
        d = 60;
    else if (!(f->Flags & ORV_FLOW_FLAG_LONGEVITY))
        d = ORV_ECfg.FlowShortTimeoutCnt;
    else
        d = f->IsV1Tunnel ? static_cast<uint32_t>(ORV_ECfg.LttIdleTimeoutCnt) : 0u;
    CalendarFile(f, d);
    const bool outside = !(P->Flags & ORV_TRANSIT_FLAG_INTERNAL) && !s.LeftLtt;
    if (f->Ext && outside) {
        if (!s.Inbound) {
            f->QN.L2WFlowId = T->FlowId;
            f->QN.L2WHashIdx = T->HashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK;
            f->QN.W2LHashIdx = T->ReverseHashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK;
        } else {
            f->QN.L2WFlowId = T->FlowId ^ 1u;
            f->QN.L2WHashIdx = T->ReverseHashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK;
            f->QN.W2LHashIdx = T->HashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK;
        }
        if (f->VTable == &_ORV_EFlowDefaultVTable && f->Key.Protocol == 6) {
            auto *na = static_cast<ORV_FLOW_TCP_EXT_NA *>(f->Ext);
            if (T->Actions & ORV_FLOW_ACTION_LAN_THROTTLE)
                Throttle(f->Engine, &na->Base.L2W, T->LanRateLimitId);
            else
                Unthrottle(f->Engine, na, &na->Base.L2W);
            if (T->Actions & ORV_FLOW_ACTION_WAN_THROTTLE)
                Throttle(f->Engine, &na->Base.W2L, T->WanRateLimitId);
            else
                Unthrottle(f->Engine, na, &na->Base.W2L);
        } else if (ORV_EFlowIsAccelerated(f)) {
            // A split connection is marked only: its advertised window closes for the mark, and
            // closing it queues the direction with the rate-limit manager.
            auto *base = static_cast<ORV_FLOW_BASE_TCP_EXT *>(f->Ext);
            if (T->Actions & ORV_FLOW_ACTION_LAN_THROTTLE)
                ORV_ERateLimitAddThrottledId(f->Engine, &base->L2W, T->LanRateLimitId);
            else if (base->L2W.IsThrottle)
                ORV_ERateLimitUnthrottle(f->Engine, &base->L2W, FALSE);
            if (T->Actions & ORV_FLOW_ACTION_WAN_THROTTLE)
                ORV_ERateLimitAddThrottledId(f->Engine, &base->W2L, T->WanRateLimitId);
            else
                ORV_ERateLimitUnthrottle(f->Engine, &base->W2L, FALSE);
        }
        if (s.PeerAcc)
            f->Flags |= ORV_FLOW_FLAG_PEER_ACC;
    }
    if (outside) {
        uint8_t l2w = f->Key.L2WPriority, w2l = f->Key.W2LPriority;
        if (!s.Inbound)
            l2w = T->Priority;
        else {
            w2l = T->Priority;
            if (f->Key.TunnelId)
                l2w = T->Priority;
        }
        if (l2w != f->Key.L2WPriority || w2l != f->Key.W2LPriority)
            f->VTable->OnPriority(f, l2w, w2l);
    }
    ORV_STATUS result = ORV_STATUS_OK;
    if (P->Flags & kFlagDiscard) {
        ClsfRecvDiscards(E, s.Key.Protocol)++;
        result = Drop(E, P, ORV_DROP_DISCARD_MARK, ORV_STATUS_CLSFDISCARD);
    } else {
        if (f->Flags & ORV_FLOW_FLAG_DOWNGRADE)
            DoDowngradeNow(f);
        if (f->Flags & ORV_FLOW_FLAG_DROP) {
            FlowDropDiscards(E, s.Key.Protocol)++;
            return Drop(E, P, ORV_DROP_FLOW_DROP, ORV_STATUS_CLSFDISCARD);
        }
        ORV_PACKET *extra = nullptr;
        if (udpLtt && !s.Inbound)
            result = UdpLttOut(E, &P, T, &f, &extra);
        ORV_PACKET *pkt = nullptr;
        if (result != ORV_STATUS_OK || !P) {
            // dropped, held for a tunnel's handshake, or queued behind the SYN that starts one
        } else if (!(pkt = ORV_EOpaquePacketToEnginePacket(f, P))) {
            PacketPoolLowDiscards(E, s.Key.Protocol)++;
            E->DropReason = ORV_DROP_PKT_POOL;
            E->DropMarker = TRUE;
            result = ORV_STATUS_OUTOFMEMORY;
        } else {
            if (f->IsV1Tunnel || f->IsV2Tunnel)
                pkt->Tcp.Ltt =
                    (s.PlainSyn || s.SynAck) ? static_cast<int32_t>(s.LttSynType) : (s.Inbound ? 0 : E->CurTime);
            result = f->VTable->OnReceive(pkt);
            // The rest of a datagram longer than the tunnel's segments follows in order.
            while (extra && !(f->Flags & ORV_FLOW_FLAG_DESTROY)) {
                ORV_PACKET *next = extra->Next;
                extra->Next = extra->Prev = nullptr;
                extra->Tcp.Ltt = E->CurTime;
                f->VTable->OnReceive(extra);
                extra = next;
            }
            if (E->DropReason)
                E->DropMarker = TRUE;
        }
        if (extra)
            ORV_EReleasePacketList(extra);
        if (f->Flags & ORV_FLOW_FLAG_DOWNGRADE)
            DoDowngradeNow(f);
    }
    if (f->Flags & ORV_FLOW_FLAG_DESTROY) {
        DestroyFlow(f);
        return ORV_STATUS_FLOWDESTROYED;
    }
    return result;
}

} // namespace

void _ORV_EFlowReplyRst(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending)
{
    const QN_ENV_PACKET &e = Offending->EnvPacket;
    const uint32_t end = BufEnd(Offending);
    if (e.L3Offset + 1u > end || e.L4Offset < e.L3Offset || e.L4Offset + 20u > end)
        return;
    const uint8_t *ip = e.Buf + e.L3Offset, *tcp = e.Buf + e.L4Offset;
    const bool v6 = (ip[0] >> 4) == 6;
    const uint32_t l3 = v6 ? 60 : 40;
    if (e.L3Offset + (v6 ? 40u : 20u) > end)
        return;
    const bool toLan = (Offending->Flags & ORV_TRANSIT_FLAG_L2W) != 0;
    QN_OPAQUE_PACKET *r = ORV_EAllocOpaquePacket(Engine, -1, toLan ? TRUE : FALSE, l3);
    if (!r)
        return;
    uint8_t *o = r->EnvPacket.Buf + r->EnvPacket.L3Offset;
    memset(o, 0, l3);
    uint8_t *otcp;
    if (v6) {
        o[0] = 0x60;
        Wr16(o + 4, 20);
        o[6] = 6;
        o[7] = 127;
        memcpy(o + 8, ip + 24, 16);
        memcpy(o + 24, ip + 8, 16);
        otcp = o + 40;
    } else {
        o[0] = 0x45;
        Wr16(o + 2, 40);
        memcpy(o + 4, ip + 4, 2);
        Wr16(o + 6, 0x4000);
        o[8] = 127;
        o[9] = 6;
        memcpy(o + 12, ip + 16, 4);
        memcpy(o + 16, ip + 12, 4);
        otcp = o + 20;
    }
    memcpy(otcp, tcp + 2, 2);
    memcpy(otcp + 2, tcp, 2);
    memcpy(otcp + 4, tcp + 8, 4); // sequence: the ACK number it answers
    memcpy(otcp + 8, tcp + 4, 4);
    otcp[12] = 0x50;
    otcp[13] = kTcpRst | kTcpAck;
    r->EnvPacket.L4Offset = static_cast<uint16_t>(otcp - r->EnvPacket.Buf);
    r->Tid = 0;
    r->CtxId = Offending->CtxId;
    r->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
    ORV_ESetOpaquePacketL2Len(r, l3);
    ORV_TRANSIT t = {};
    t.Priority = 7;
    ORV_ESendPacket(Engine, r, &t);
}

namespace {

// What a drop marker needs of an IPv4 packet, read before the packet may be freed.
struct DropMarkerInfo {
    bool Valid;
    uint16_t IpId;
    ORV_FLOW_KEY Key;
};

DropMarkerInfo DropMarkerPrepare(const ORV_ENGINE *E, const QN_OPAQUE_PACKET *P)
{
    DropMarkerInfo d = {};
    const ORV_OPAQUE_ENGINE *oe = E->OpaqueEngine;
    if (!oe || !oe->EnablePcap.load(std::memory_order_relaxed))
        return d;
    const QN_ENV_PACKET &env = P->EnvPacket;
    if (env.L3Offset + 20u > BufEnd(P) || (env.Buf[env.L3Offset] >> 4) != 4)
        return d;
    const uint8_t *ip = env.Buf + env.L3Offset;
    const uint32_t src = Rd32(ip + 12), dst = Rd32(ip + 16);
    const bool outbound = (P->Flags & ORV_TRANSIT_FLAG_L2W) != 0;
    d.Valid = true;
    d.IpId = Rd16(ip + 4);
    d.Key.SrcIp.V4 = outbound ? src : dst; // the key is oriented from the LAN side
    d.Key.DstIp.V4 = outbound ? dst : src;
    d.Key.Protocol = ip[9];
    d.Key.TunnelId = P->Tid;
    return d;
}

ORV_STATUS ProcessOneMarked(ORV_ENGINE *E, QN_OPAQUE_PACKET *P, ORV_TRANSIT *T)
{
    const DropMarkerInfo d = DropMarkerPrepare(E, P);
    const uint32_t inIf = T->InIfIndex;
    const ORV_STATUS st = ProcessOne(E, P, T);
    if (d.Valid && E->DropMarker)
        ORV_BasePcapLogMarker(E->OpaqueEngine, inIf, &d.Key,
                              0xf0000000u | (uint32_t(E->DropReason & 0xfff) << 16) | d.IpId, d.Key.DstIp.V4);
    return st;
}

} // namespace

ORV_STATUS ORV_EFlowProcessOpaquePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    ORV_TRANSIT t = *Transit;
    const ORV_STATUS first = ProcessOneMarked(Engine, Packet, &t);
    while (QN_OPAQUE_PACKET *next = ORV_ELttDequeuePendingPacket(Engine, &t))
        ProcessOneMarked(Engine, next, &t);
    return first;
}

ORV_STATUS ORV_EFlowCreateRaw(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit, ORV_FLOW **Flow)
{
    ORV_SCHEDULER *sched = ORV_ESchdGetScheduler(Engine, Transit->ShaperId);
    if (!sched)
        return ORV_STATUS_NOTREADY;
    // The key as the receive path builds it, from a template the caller keeps.
    const QN_ENV_PACKET &env = Packet->EnvPacket;
    const uint32_t end = BufEnd(Packet);
    RxState s = {};
    s.Key.TunnelId = Packet->Tid;
    s.Key.Viid = Packet->CtxId;
    s.Inbound = !(Packet->Flags & ORV_TRANSIT_FLAG_L2W);
    if (env.L3Offset + 20u > end)
        return ORV_STATUS_MALFORMED;
    const uint8_t *ip = env.Buf + env.L3Offset;
    uint32_t l4;
    if ((ip[0] >> 4) == 6) {
        if (env.L3Offset + 40u > end)
            return ORV_STATUS_MALFORMED;
        s.Key.IsV6 = 1;
        s.Key.Protocol = ip[6];
        memcpy(s.Key.SrcIp.V6, s.Inbound ? ip + 24 : ip + 8, 16);
        memcpy(s.Key.DstIp.V6, s.Inbound ? ip + 8 : ip + 24, 16);
        l4 = env.L3Offset + 40u;
    } else {
        const uint32_t ihl = (ip[0] & 0xfu) * 4u;
        if (ihl < 20 || env.L3Offset + ihl > end)
            return ORV_STATUS_MALFORMED;
        s.Key.Protocol = ip[9];
        const uint32_t src = Rd32(ip + 12), dst = Rd32(ip + 16);
        s.Key.SrcIp.V4 = s.Inbound ? dst : src;
        s.Key.DstIp.V4 = s.Inbound ? src : dst;
        l4 = env.L3Offset + ihl;
    }
    if ((s.Key.Protocol == 6 || s.Key.Protocol == 17) && l4 + 4 <= end) {
        const uint16_t sp = Rd16(env.Buf + l4), dp = Rd16(env.Buf + l4 + 2);
        s.Key.SrcPort = s.Inbound ? dp : sp;
        s.Key.DstPort = s.Inbound ? sp : dp;
    }
    if (Find(Engine->FlowMgr, &s.Key))
        return ORV_STATUS_ALREADYEXIST;
    Engine->Statistics.CreateFlows++;
    auto *f =
        static_cast<ORV_FLOW *>(ORV_BaseMPoolAllocZero(Engine->OpaqueEngine, ORV_MPOOL_TYPE_FLOW, sizeof(ORV_FLOW)));
    if (!f) {
        Engine->Statistics.CreateFlowFails++;
        return ORV_STATUS_OUTOFMEMORY;
    }
    f->Key = s.Key;
    f->Engine = Engine;
    f->VTable = &_ORV_EFlowDefaultVTable;
    f->ShaperId = Transit->ShaperId;
    f->QN.PolicyId = Transit->PolicyId;
    f->LanIfIndex = s.Inbound ? Transit->OutIfIndex : Transit->InIfIndex;
    f->WanIfIndex = s.Inbound ? Transit->InIfIndex : Transit->OutIfIndex;
    f->SchdAggr = ORV_ESchdGetSysAggr(sched, FALSE);
    ORV_ListInit(&f->AckQueue);
    ORV_ListInit(&f->TxQueue);
    if (!ORV_EClsfFlowCreate(f, Packet, Transit) || f->Actions != Transit->Actions || f->Flags) {
        FreeFlowRecord(f);
        return ORV_STATUS_CLSFDISCARD;
    }
    if (s.Key.Protocol == 6) {
        void *ext = (f->Actions & ORV_FLOW_ACTION_ACC)
                        ? ORV_ETcpCreateFlowExt(f, Packet)
                        : ORV_EFlowCreateBaseTcpExt(Engine, ORV_MPOOL_TYPE_FLOW_EXT, Packet);
        if (!ext) {
            Engine->Statistics.CreateFlowFails++;
            FreeFlowRecord(f);
            return ORV_STATUS_OUTOFMEMORY;
        }
        if (f->Actions & ORV_FLOW_ACTION_ACC) {
            f->Ext = ext;
            f->VTable = &_ORV_ETcpFlowVTable;
            Engine->Tcp.AccFlowCnt++;
        } else {
            AttachNaExt(f, static_cast<ORV_FLOW_TCP_EXT_NA *>(ext));
        }
    }
    Engine->FlowMgr->FlowCnt++;
    ORV_ListInsertTailNode(&sched->SchdFlowList, &f->SchdFlowNode);
    ChainInsert(f);
    if (s.Key.Protocol == 6)
        GenStats(Engine, s.Key).NumOfTcpFlows++;
    GenStats(Engine, s.Key).NumOfFlows++;
    CalendarFile(f, ORV_ECfg.FlowShortTimeoutCnt);
    if (Flow)
        *Flow = f;
    return ORV_STATUS_OK;
}
