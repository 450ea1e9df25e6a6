// Loss detection of the WAN link: transmission order, the SACK scoreboard, the retransmission
// list, recovery of a WAN host without SACK and one-byte loss probes.
#include <stddef.h>
#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"

namespace {

inline ORV_PACKET *FromOrderNode(ORV_LIST *N)
{
    return reinterpret_cast<ORV_PACKET *>(reinterpret_cast<uint8_t *>(N) - offsetof(ORV_PACKET, Tcp) -
                                          offsetof(ORV_PACKET_TCP, ListOverlay) -
                                          offsetof(ORV_PACKET_TCP_TX, OrderNode));
}
inline ORV_PACKET *FromRetranNode(ORV_LIST *N)
{
    return reinterpret_cast<ORV_PACKET *>(reinterpret_cast<uint8_t *>(N) - offsetof(ORV_PACKET, Tcp) -
                                          offsetof(ORV_PACKET_TCP, ListOverlay) - offsetof(ORV_PACKET_TCP_TX, Retran));
}
inline ORV_TCPLINK_LOSSDET &LD(ORV_TCPLINK *L)
{
    return ORV_ETcpL2W(L)->LD;
}
inline ORV_ENGINE *Eng(const ORV_TCPLINK *L)
{
    return L->Flow->Engine;
}
inline void SubInFlight(ORV_TCPLINK *L, uint32_t N)
{
    L->Out.InFlight = L->Out.InFlight > N ? L->Out.InFlight - N : 0u;
}
inline void LeaveOrder(ORV_PACKET *S)
{
    ORV_LIST *n = &ORV_ETcpTx(S)->OrderNode;
    if (ORV_ListIsNodeLinked(n))
        ORV_ListRemoveNode(n);
}
inline uint32_t Rd32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}
inline int32_t NonZero(int32_t T)
{
    return T ? T : 1;
}
// A once-sent segment's (or probe's) RTT may lower the minimum.
void UpdateRttMin(ORV_TCPLINK *L, int32_t Rtt)
{
    if (static_cast<uint32_t>(Rtt) < static_cast<uint32_t>(L->RttMin)) {
        L->RttMin = Rtt;
        const uint32_t k = ORV_ECfg.SRttThresh;
        const int64_t lim = ORV_ECfg.HalfCwndMinSRtt;
        const int64_t v = static_cast<int64_t>(Rtt) * k;
        L->RttThresh = k ? static_cast<int32_t>(v < lim ? v : lim) : 0;
    }
}
// Milliseconds until Segment, which later segments overtook, counts as lost when it may arrive
// Wait late: once it has been out as long as the newest segment known to have arrived took to be
// answered, and Wait more.
int32_t LeftBeforeLost(ORV_TCPLINK *L, const ORV_PACKET *Segment, int32_t Wait)
{
    const ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    const int64_t rtt = l2w->DeliveredSendTimeNZ ? l2w->DeliveredRtt : L->SRtt;
    const int64_t left = rtt + Wait - ORV_ETcpDiff(Eng(L)->CurTime, Segment->Tcp.Time);
    return static_cast<int32_t>(left > 0x3fffffff ? 0x3fffffff : (left < 0 ? 0 : left));
}
// The wait a segment a small order gap behind the newest known arrival gets before it is listed.
int32_t SmallGapWait(const ORV_TCPLINK *L, int32_t Diff)
{
    const int32_t base = ORV_ECfg.RetranWaitListMS;
    if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LONG_LATENCY) {
        const int64_t a = L->SRtt / 2, b = 2LL * L->RttMin;
        const int64_t m = a < b ? a : b;
        return static_cast<int32_t>(m > base ? m : base);
    }
    if (base >= 100) {
        const int64_t d = (Diff < 8000 ? Diff : 8000) + 4;
        return static_cast<int32_t>(d * 8 < base ? d * 8 : base);
    }
    return base;
}
// On a path that has shown reordering (Reo, its window, non-zero): how long Segment, Diff
// transmissions behind the newest known arrival, may still be only late (0: it is lost now). Beyond
// the tolerance in transmissions, once it is overdue by the window; within it, by the small gap's
// wait if that is longer.
int32_t ReorderedLossWait(ORV_TCPLINK *L, const ORV_PACKET *Segment, int32_t Diff, int32_t Reo)
{
    int32_t wait = Reo;
    if (Diff <= ORV_ETcpL2W(L)->LD.RetranDiff) {
        const int32_t small = SmallGapWait(L, Diff);
        wait = small > wait ? small : wait;
    }
    return LeftBeforeLost(L, Segment, wait);
}
// Whether the link sent something again lately: it recovers, or a recovery or a time-out began
// or ended within two round trips (a host's duplicate report comes a round trip after the copy).
bool ResentLately(ORV_TCPLINK *L)
{
    if (L->IsInFastRecovery || L->Out.IsInRto)
        return true;
    const int32_t last = ORV_ETcpL2W(L)->LossTrack.LastLossTimeNZ;
    const int32_t since = ORV_ETcpDiff(Eng(L)->CurTime, last);
    return last && since >= 0 && since <= 2LL * (L->SRtt > 0 ? L->SRtt : 0) + ORV_ECfg.RetranWaitListMS;
}
// The first segment after P's SACKed run, or P itself when it starts none.
ORV_PACKET *AfterRun(ORV_PACKET *P)
{
    ORV_PACKET *j = ORV_ETcpTx(P)->SackJump;
    if ((P->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) && j && ORV_ETcpDiff(j->Tcp.Seq, P->Tcp.Seq) >= 0)
        return j->Next;
    return P->Next;
}

} // namespace

// ---- transmission order ----

BOOL _ORV_ETcpProbesAllowed(const ORV_TCPLINK *Link)
{
    const uint32_t flags = ORV_ECfg.TcpFlags;
    if (ORV_ETcpExtOf(Link)->Ltt)
        return (flags & ORV_ETCP_FLAG_NO_PROBE_LTT) ? FALSE : TRUE;
    return (flags & ORV_ETCP_FLAG_NO_PROBE) ? FALSE : TRUE;
}

void _ORV_ETcpOnWanTransmit(ORV_TCPLINK *Link, ORV_PACKET *Segment, BOOL IsRetran)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *s = Segment;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    const int32_t now = Eng(L)->CurTime;
    ld.PacketOrderNum = ORV_ETcpAdd(ld.PacketOrderNum, 1);
    s->Tcp.OrderNum = ld.PacketOrderNum;
    LeaveOrder(s);
    ORV_ListInsertTailNode(&ld.OrderList, &ORV_ETcpTx(s)->OrderNode);
    if (s->Tcp.SendCnt <= 1)
        s->Tcp.InFlightBytes = L->Out.InFlight;
    if (ORV_ETcpLinkUsesSack(L)) {
        if (ORV_ETcpPayload(s) > 2u * (s->Tcp.ProbeCnt + 8u))
            ld.Probe.UsePacket = s;
        ld.Probe.Time =
            ORV_ETcpAdd(now, _ORV_ETcpProbesAllowed(L) ? _ORV_ETcpLossProbeIntervalMS(L) : ORV_TCP_PROBE_NEVER);
    }
    if (s->Tcp.SendCnt > 1) {
        if (!ORV_ETcpLinkUsesSack(L) || L->Out.IsReordered || ORV_ECfg.RetranNumDupAckWan)
            s->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
        if (IsRetran && (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LONG_LATENCY))
            s->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
    }
}

// ---- the retransmission list ----

BOOL _ORV_ETcpIsRetranPacket(ORV_PACKET *Segment)
{
    return ORV_ListIsNodeLinked(&ORV_ETcpTx(Segment)->Retran);
}

void _ORV_ETcpRetranRemove(ORV_PACKET *Segment)
{
    ORV_ETCP_ASSERT(_ORV_ETcpIsRetranPacket(Segment));
    ORV_ListRemoveNode(&ORV_ETcpTx(Segment)->Retran);
    Segment->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_RETRAN_MARKED);
}

void _ORV_ETcpRetranListInsert(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *s = Segment;
    if (!L->IsInFastRecovery)
        _ORV_ETcpEnterFastRecoveryWan(L);
    // Sorted by end sequence; new losses usually belong near the tail.
    const int32_t end = ORV_ETcpSegEnd(s);
    ORV_LIST *head = &L->Out.RetranList, *pos = head->Prev;
    while (pos != head && ORV_ETcpDiff(ORV_ETcpSegEnd(FromRetranNode(pos)), end) > 0)
        pos = pos->Prev;
    _ORV_ListInsertBetween(&ORV_ETcpTx(s)->Retran, pos, pos->Next);
    s->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRAN_MARKED;
    LeaveOrder(s);
}

void _ORV_ETcpEnlistQueuedPacketForRetran(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    if (_ORV_ETcpIsRetranPacket(Segment))
        _ORV_ETcpRetranRemove(Segment);
    _ORV_ETcpRetranListInsert(Link, Segment);
}

void _ORV_ETcpPreRetranWan(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    if (Segment->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) {
        SubInFlight(Link, ORV_ETcpPayload(Segment));
        Segment->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
    }
    _ORV_ETcpPmtuBlackHole(Link, Segment);
}

void _ORV_ETcpPostRetranWan(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    if (L->IsInFastRecovery && L->IsRandomLossMode) {
        const int64_t pay = ORV_ETcpPayload(Segment);
        const int64_t floorC = L->MinCWnd > 2u * L->Mss ? int64_t(L->MinCWnd) : 2LL * L->Mss;
        const int64_t c = static_cast<int64_t>(L->Cst.CWnd) - pay;
        L->Cst.CWnd = static_cast<uint32_t>(c > floorC ? c : floorC);
        const int64_t b = ORV_ETcpL2W(L)->LossTrack.BottomSsThresh;
        const int64_t t = static_cast<int64_t>(L->Cst.SsThresh) - pay;
        L->Cst.SsThresh = static_cast<uint32_t>(t > b ? t : b);
    }
    if (_ORV_ETcpIsRetranPacket(Segment))
        _ORV_ETcpRetranRemove(Segment);
}

// ---- loss by transmission order ----

// Whether a first loss says the window is too big for the path. A direction of an engine tunnel
// that only carries what answers the other direction (acknowledgements of the connections inside)
// sends a few small records and never fills its window: losing one of them is chance, and taking
// it for congestion would leave that direction conservative, and slow, for the tunnel's whole life.
static bool _ORV_ETcpWindowWasInUse(const ORV_TCPLINK *Link, const ORV_PACKET *Segment)
{
    if (!ORV_ETcpExtOf(Link)->Ltt)
        return true;
    // Data waiting for room in the window, or sent with at least half of today's window in flight
    // (the window at most doubled since).
    return Link->Out.SendNext != nullptr || 2ull * Segment->Tcp.InFlightBytes >= Link->Cst.CWnd;
}

void _ORV_ETcpScanQueuedPacketsForRetran(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    ORV_ENGINE *e = Eng(L);
    bool deferred = false;
    const int32_t reo = _ORV_ETcpReorderWindowMS(L);
    ORV_LIST *head = &ld.OrderList;
    for (ORV_LIST *n = head->Next; n != head;) {
        ORV_LIST *next = n->Next;
        ORV_PACKET *s = FromOrderNode(n);
        const int32_t diff = ORV_ETcpDiff(ld.AckedOrderNum, s->Tcp.OrderNum);
        if (diff < 0)
            break;
        if ((s->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) || _ORV_ETcpIsRetranPacket(s)) {
            ORV_ListRemoveNode(n);
            n = next;
            continue;
        }
        // A path that reorders: lost once overdue by the reordering window too, each segment by
        // its own send time. Otherwise beyond the tolerance at once, within it after a wait.
        const int32_t left = reo ? ReorderedLossWait(L, s, diff, reo) : (diff > ld.RetranDiff ? 0 : -1);
        // There a segment still within its window marks no first loss: it may arrive yet, and no
        // recovery would come to clear the mark.
        if (L->Cst.CWnd < ORV_ECfg.HalfCwndLowLimit && !ORV_ETcpL2W(L)->LossTrack.TotalPacketsLost &&
            !L->IsInFastRecovery && !L->IsCongest && diff >= ld.RetranDiff && (!reo || !left) &&
            _ORV_ETcpWindowWasInUse(L, s))
            L->IsCongest = 1;
        if (!left) {
            _ORV_ETcpEnlistQueuedPacketForRetran(L, s);
        } else {
            // Perhaps only reordered: look again a little later.
            deferred = true;
            const int32_t wait = left > 0 ? left : SmallGapWait(L, diff);
            const int32_t at = NonZero(ORV_ETcpAdd(e->CurTime, wait));
            if (!ld.RetranTimeNZ || (left > 0 && ORV_ETcpDiff(ld.RetranTimeNZ, at) > 0)) {
                ld.RetranTimeNZ = at;
                ORV_ETcpRetranCalendarInsert(L, wait);
            }
        }
        n = next;
    }
    // What was SACKed left the network; while a segment may still be reordered it stays counted
    // in flight, but not on a path that reorders all the time, where something is always late.
    if ((!deferred || reo) && ORV_ListIsEmpty(&L->Out.RetranList) && L->Out.OffFlight) {
        SubInFlight(L, L->Out.OffFlight);
        L->Out.OffFlight = 0;
    }
    _ORV_ETcpTakeLostOutOfFlight(L);
}

void _ORV_ETcpNoteDelivered(ORV_TCPLINK *Link, int32_t SendTime)
{
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(Link);
    int32_t &t = l2w->DeliveredSendTimeNZ;
    if (!t || ORV_ETcpDiff(SendTime, t) > 0) {
        t = NonZero(SendTime);
        const int32_t rtt = ORV_ETcpDiff(Eng(Link)->CurTime, SendTime);
        l2w->DeliveredRtt = rtt > 0 ? rtt : 0;
    }
}

int32_t _ORV_ETcpReorderWindowMS(const ORV_TCPLINK *Link)
{
    if (!Link->Out.IsReordered)
        return 0;
    // Reordering is the path's: it scales with the least round trip, not with the queues'.
    const int64_t base = Link->RttMin > 0 ? Link->RttMin : Link->SRtt;
    int64_t w = static_cast<int64_t>(Link->Out.ReoSteps ? Link->Out.ReoSteps : 1) * base / 4;
    if (Link->SRtt > 0 && w > Link->SRtt)
        w = Link->SRtt;
    return static_cast<int32_t>(w < 1 ? 1 : w);
}

BOOL _ORV_ETcpAnsweredBeforeItsResend(const ORV_TCPLINK *Link, const ORV_PACKET *Segment)
{
    if (Segment->Tcp.SendCnt < 2 || Link->RttMin <= 0)
        return FALSE;
    // A tick short of the least round trip after the resend may still be the resend's answer.
    const int32_t since = ORV_ETcpDiff(Eng(Link)->CurTime, Segment->Tcp.Time);
    return since >= 0 && static_cast<int64_t>(since) + 1 < Link->RttMin ? TRUE : FALSE;
}

void _ORV_ETcpNoteNeedlessResend(ORV_TCPLINK *Link, BOOL IsReordering)
{
    ORV_TCPLINK_OUT &o = Link->Out;
    const bool seen = o.IsReordered;
    if (IsReordering)
        o.IsReordered = 1;
    // The needless resends of one recovery come from one event: they widen the window once.
    if (o.IsReoGrown)
        return;
    o.IsReoGrown = 1;
    if (!o.ReoSteps)
        o.ReoSteps = 1;
    // The first sign of reordering opens the window at one step; a needless resend after that
    // shows it too narrow.
    if (seen && o.ReoSteps < 0xff)
        o.ReoSteps++;
    o.ReoPersist = ORV_TCP_REO_PERSIST;
}

void _ORV_ETcpReorderWindowRecoveryEnded(ORV_TCPLINK *Link)
{
    ORV_TCPLINK_OUT &o = Link->Out;
    if (o.ReoPersist && --o.ReoPersist == 0)
        o.ReoSteps = 1;
}

void _ORV_ETcpTakeLostOutOfFlight(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    const int32_t delivered = ORV_ETcpL2W(L)->DeliveredSendTimeNZ;
    if (!L->IsInFastRecovery || !delivered || L->SRtt <= 0)
        return;
    // After a cut of the path nothing above the lost flight is SACKed: only the resends' own
    // acknowledgements would free the window, a few segments a round trip, while the flight the
    // cut took stayed counted. What was sent more than a round trip before a segment that arrived
    // is lost, not delayed: a reordering or a delay spike of the path keeps later segments behind
    // it or less than a round trip ahead (and never less than the wait a small order gap gets).
    const int64_t window = L->SRtt > ORV_ECfg.RetranWaitListMS ? L->SRtt : int64_t(ORV_ECfg.RetranWaitListMS);
    const int32_t cutoff = ORV_ETcpAdd(delivered, -window);
    // What transmission order has not judged yet (an acknowledged time-out's resend moves no
    // order) is listed; the order list runs oldest transmission first.
    while (!ORV_ListIsEmpty(&ld.OrderList)) {
        ORV_PACKET *s = FromOrderNode(ld.OrderList.Next);
        if ((s->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) || _ORV_ETcpIsRetranPacket(s)) {
            LeaveOrder(s);
            continue;
        }
        if (ORV_ETcpDiff(cutoff, s->Tcp.Time) <= 0)
            break;
        _ORV_ETcpEnlistQueuedPacketForRetran(L, s);
    }
    ORV_LIST *head = &L->Out.RetranList;
    for (ORV_LIST *n = head->Next; n != head; n = n->Next) {
        ORV_PACKET *q = FromRetranNode(n);
        if ((q->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) && ORV_ETcpDiff(cutoff, q->Tcp.Time) > 0) {
            SubInFlight(L, ORV_ETcpPayload(q));
            q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
        }
    }
}

void _ORV_ETcpProcessDeferredRetran(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    if (ORV_ListIsNodeLinked(&ld.WaitNode))
        ORV_ETcpRetranCalendarInsert(L, -1);
    if (L->State < LINK_ESTABLISHED || L->State == LINK_TERMINATED || !ld.RetranTimeNZ)
        return;
    const int32_t left = ORV_ETcpDiff(ld.RetranTimeNZ, Eng(L)->CurTime);
    if (left > 0) {
        ORV_ETcpRetranCalendarInsert(L, left);
        return;
    }
    ld.RetranTimeNZ = 0;
    const int32_t reo = _ORV_ETcpReorderWindowMS(L);
    bool listed = false;
    while (!ORV_ListIsEmpty(&ld.OrderList)) {
        ORV_PACKET *s = FromOrderNode(ld.OrderList.Next);
        const int32_t diff = ORV_ETcpDiff(ld.AckedOrderNum, s->Tcp.OrderNum);
        if (diff < 0)
            break;
        if ((s->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) || _ORV_ETcpIsRetranPacket(s)) {
            LeaveOrder(s);
            continue;
        }
        // Under the reordering window older ones come first and are due first: the first still
        // in time sets the next look.
        const int32_t left = reo ? ReorderedLossWait(L, s, diff, reo) : 0;
        if (left > 0) {
            ld.RetranTimeNZ = NonZero(ORV_ETcpAdd(Eng(L)->CurTime, left));
            ORV_ETcpRetranCalendarInsert(L, left);
            break;
        }
        _ORV_ETcpEnlistQueuedPacketForRetran(L, s);
        listed = true;
    }
    if (listed)
        _ORV_ETcpTakeLostOutOfFlight(L);
}

// ---- SACK ----

void _ORV_ETcpOrderSackBlocks(ORV_SACK_BLOCK *Blocks, uint32_t Count)
{
    for (uint32_t i = 0; i + 1 < Count; i++)
        for (uint32_t j = i + 1; j < Count; j++)
            if (ORV_ETcpDiff(Blocks[j].Left, Blocks[i].Left) < 0) {
                const ORV_SACK_BLOCK t = Blocks[i];
                Blocks[i] = Blocks[j];
                Blocks[j] = t;
            }
}

ORV_PACKET *_ORV_ETcpLinkSackedPacket(ORV_PACKET *Segment)
{
    ORV_PACKET *s = Segment, *first = s, *last = s;
    if (ORV_PACKET *p = s->Prev)
        if ((p->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) && ORV_ETcpTx(p)->SackJump) {
            first = ORV_ETcpTx(p)->SackJump;
            if (p != first)
                ORV_ETcpTx(p)->SackJump = nullptr;
        }
    if (ORV_PACKET *q = s->Next)
        if ((q->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) && ORV_ETcpTx(q)->SackJump) {
            last = ORV_ETcpTx(q)->SackJump;
            if (q != last)
                ORV_ETcpTx(q)->SackJump = nullptr;
        }
    if (s != first && s != last)
        ORV_ETcpTx(s)->SackJump = nullptr;
    ORV_ETcpTx(first)->SackJump = last;
    ORV_ETcpTx(last)->SackJump = first;
    return last;
}

ORV_PACKET *_ORV_ETcpSkipSacked(ORV_PACKET *Segment)
{
    ORV_PACKET *s = Segment;
    while (s && (s->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) && ORV_ETcpTx(s)->SackJump) {
        ORV_PACKET *after = AfterRun(s);
        if (after == s->Next && ORV_ETcpTx(s)->SackJump != s)
            break; // the tail of a run: not a place to jump from
        s = after;
    }
    return s;
}

ORV_PROBE_RESULT _ORV_ETcpProcessProbeSack(ORV_TCPLINK *Link, int32_t Seq)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    ORV_TCPLINK_PROBE &pr = ld.Probe;
    ORV_ENGINE *e = Eng(L);
    uint32_t idx = pr.Head % ORV_TCP_PROBE_SLOTS;
    uint32_t i = 0;
    for (; i < ORV_TCP_PROBE_SLOTS; i++) {
        const ORV_TCPLINK_PRBINFO &p = pr.List[idx];
        if (!p.IsInUse)
            return ORV_PROBE_RESULT_NONE;
        if (p.Seq == Seq)
            break;
        idx = (idx + ORV_TCP_PROBE_SLOTS - 1) % ORV_TCP_PROBE_SLOTS;
    }
    if (i == ORV_TCP_PROBE_SLOTS)
        return ORV_PROBE_RESULT_NONE;
    ORV_PROBE_RESULT r = ORV_PROBE_RESULT_PROCESSED;
    ORV_TCPLINK_PRBINFO &found = pr.List[idx];
    if (ORV_ETcpDiff(found.OrderNumber, ld.AckedOrderNum) > 0)
        ld.AckedOrderNum = found.OrderNumber;
    // A byte sent again left no earlier than its first copy.
    _ORV_ETcpNoteDelivered(L, found.SendTime);
    if (!found.IsAmbiguous) {
        const int32_t rtt = ORV_ETcpDiff(e->CurTime, found.SendTime);
        if (rtt >= 0) {
            UpdateRttMin(L, rtt);
            _ORV_ETcpUpdateRto(L, rtt);
            const ORV_PACKET *first = L->Out.Send;
            if (!first || static_cast<uint64_t>(L->Out.InFlight) + ORV_ETcpPayload(first) <= L->Cst.CWnd) {
                L->RtoStartTimeNZ = L->RtoInitTimeNZ = e->CurTimeNonZero;
                L->RtoBackOffCnt = 0;
            }
            r = ORV_PROBE_RESULT_SRTT;
        }
    }
    // The answered probe and every older one are done.
    for (uint32_t k = 0; k < ORV_TCP_PROBE_SLOTS && pr.List[idx].IsInUse; k++) {
        pr.List[idx].IsInUse = 0;
        idx = (idx + ORV_TCP_PROBE_SLOTS - 1) % ORV_TCP_PROBE_SLOTS;
    }
    return r;
}

void _ORV_ETcpReorderDetected(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *s = Segment;
    ORV_ETCP_ASSERT(ORV_ETcpIsL2W(L) && _ORV_ETcpIsRetranPacket(s));
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    ORV_TCPLINK_LOSSDET &ld = l2w->LD;
    int32_t dist = ORV_ETcpDiff(ld.AckedOrderNum, s->Tcp.OrderNum);
    if (dist < 0)
        dist = 0;
    const int64_t grown = 2LL * ld.RetranDiff > 8 ? 2LL * ld.RetranDiff : 8;
    ld.RetranDiff = static_cast<int32_t>(static_cast<int64_t>(dist) + 1 < grown ? dist + 1 : grown);
    ld.AckedOrderNum = s->Tcp.OrderNum;
    // What was listed after it goes back to the head of the order list, in list order.
    ORV_LIST *pos = &ld.OrderList;
    ORV_LIST *head = &L->Out.RetranList;
    for (ORV_LIST *n = ORV_ETcpTx(s)->Retran.Next; n != head;) {
        ORV_LIST *next = n->Next;
        ORV_PACKET *q = FromRetranNode(n);
        _ORV_ETcpRetranRemove(q);
        LeaveOrder(q);
        ORV_LIST *o = &ORV_ETcpTx(q)->OrderNode;
        _ORV_ListInsertBetween(o, pos, pos->Next);
        pos = o;
        n = next;
    }
    _ORV_ETcpRetranRemove(s);
    if (L->IsInFastRecovery) {
        if (ORV_ListIsEmpty(head)) {
            L->IsInFastRecovery = 0;
            L->IsSackDeferred = 0;
            L->Out.IsInRto = 0;
            L->GrowShift = 0;
            L->ExpnInc = 1;
            L->Cst = l2w->LossTrack.Rec;
            l2w->NoSack.FarthestOffFlight = nullptr;
            // Nothing was lost: a first-loss mark waiting for this recovery's verdict goes too.
            L->IsCongest = 0;
            _ORV_ETcpReorderWindowRecoveryEnded(L);
        } else {
            L->Out.RecoveryEndSeq = s->Tcp.Seq;
        }
    }
    L->Out.IsReordered = 1;
}

void _ORV_ETcpResetOnDiscardedSack(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    for (ORV_PACKET *q = L->Out.Send; q; q = q->Next) {
        q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~(ORV_TCP_FC_IN_FLIGHT | ORV_TCP_FC_SACKED));
        ORV_ETcpTx(q)->SackJump = nullptr;
        LeaveOrder(q);
    }
    L->Out.SendNext = L->Out.Send;
    if (L->Out.Send)
        L->Out.NextSendSeq = L->Out.Send->Tcp.Seq;
    L->Out.InFlight = L->Out.OffFlight = 0;
}

uint32_t _ORV_ETcpProcessSackBlocks(ORV_TCPLINK *Link, const uint8_t *Blocks, uint32_t Size, BOOL SrttTaken)
{
    ORV_TCPLINK *L = Link;
    if (!L->Out.Send)
        return ORV_SACK_RESULT_NONE;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    ORV_ENGINE *e = Eng(L);
    const int32_t una = L->Out.SndUnaSeq, max = L->Out.SndMaxSeq;
    uint32_t result = ORV_SACK_RESULT_NONE;
    ORV_SACK_BLOCK acc[4];
    uint32_t n = 0;
    bool haveNewest = false;
    int32_t newestRight = 0, firstLeft = 0;
    ORV_SACK_BLOCK dsack{0, 0};
    bool haveDsack = false;
    for (uint32_t off = 0; off + 8 <= Size && n < 4; off += 8) {
        const int32_t left = static_cast<int32_t>(Rd32(Blocks + off));
        const int32_t right = static_cast<int32_t>(Rd32(Blocks + off + 4));
        const int32_t width = ORV_ETcpDiff(right, left);
        if (width <= 0)
            return ORV_SACK_RESULT_NONE; // a reversed block: the whole option is ignored
        if (!haveNewest) {
            haveNewest = true;
            newestRight = right;
            firstLeft = left;
        }
        if (width == 1 && ld.Probe.List[ld.Probe.Head % ORV_TCP_PROBE_SLOTS].IsInUse) {
            const ORV_PROBE_RESULT r = _ORV_ETcpProcessProbeSack(L, left);
            if (r != ORV_PROBE_RESULT_NONE) {
                if (r == ORV_PROBE_RESULT_SRTT)
                    result |= ORV_SACK_RESULT_SRTT;
                continue;
            }
        }
        if (ORV_ETcpDiff(left, una) > 0 && ORV_ETcpDiff(right, max) <= 0) {
            acc[n].Left = left;
            acc[n].Right = right;
            n++;
        } else if (ORV_ETcpDiff(left, una) <= 0 && ORV_ETcpDiff(una, left) <= 9999999 &&
                   ORV_ETcpDiff(right, una) <= 0) {
            result |= ORV_SACK_RESULT_DSACK;
            dsack = {left, right};
            haveDsack = true;
        } else {
            return ORV_SACK_RESULT_NONE; // outside what was sent: ignored as a whole
        }
    }
    // The host got twice what it reports first, below its acknowledgement or inside a block it
    // reports next: a copy the engine sent again and its first copy both arrived (a probe's or a
    // keep-alive's single byte aside, or a duplicate the path made of what was never resent).
    if (!haveDsack && n >= 2 && acc[0].Left == firstLeft)
        for (uint32_t k = 1; k < n && !haveDsack; k++)
            if (ORV_ETcpDiff(acc[0].Left, acc[k].Left) >= 0 && ORV_ETcpDiff(acc[0].Right, acc[k].Right) <= 0) {
                haveDsack = true;
                dsack = acc[0];
                result |= ORV_SACK_RESULT_DSACK;
            }
    if (haveDsack && ORV_ETcpDiff(dsack.Right, dsack.Left) > 1 && ResentLately(L))
        _ORV_ETcpNoteNeedlessResend(L, TRUE);
    if (!n)
        return result;
    _ORV_ETcpOrderSackBlocks(acc, n);
    const int32_t now = e->CurTime;
    ORV_PACKET *newest = nullptr;
    uint32_t b = 0;
    ORV_PACKET *s = _ORV_ETcpSkipSacked(L->Out.Send->Next);
    while (s && b < n) {
        if (ORV_ETcpDiff(s->Tcp.Seq, acc[b].Left) < 0) {
            s = _ORV_ETcpSkipSacked(AfterRun(s));
            continue;
        }
        const int32_t end = ORV_ETcpSegEnd(s);
        if (ORV_ETcpDiff(end, acc[b].Right) > 0) {
            b++;
            continue;
        }
        const uint8_t fc = s->Tcp.FlowControlFlags;
        const bool was = (fc & ORV_TCP_FC_SACKED) != 0;
        s->Tcp.FlowControlFlags |= ORV_TCP_FC_SACKED;
        if (!ORV_ETcpTx(s)->SackJump)
            _ORV_ETcpLinkSackedPacket(s);
        if (end == acc[b].Right && acc[b].Right == newestRight)
            newest = s;
        LeaveOrder(s);
        if (!was) {
            if (_ORV_ETcpIsRetranPacket(s))
                _ORV_ETcpReorderDetected(L, s);
            else if (_ORV_ETcpAnsweredBeforeItsResend(L, s))
                _ORV_ETcpNoteNeedlessResend(L, !L->Out.IsInRto);
            if (fc & ORV_TCP_FC_IN_FLIGHT) {
                const uint32_t pay = ORV_ETcpPayload(s);
                if (L->IsInFastRecovery)
                    SubInFlight(L, pay);
                else
                    L->Out.OffFlight += pay;
                s->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
            }
            if (ld.Probe.UsePacket == s)
                ld.Probe.UsePacket = nullptr;
            if (s->Tcp.SendCnt == 1 || ORV_ETcpDiff(now, s->Tcp.Time) >= L->EffectiveRtt) {
                if (ORV_ETcpDiff(s->Tcp.OrderNum, ld.AckedOrderNum) > 0)
                    ld.AckedOrderNum = s->Tcp.OrderNum;
                if (s->Tcp.SendCnt)
                    _ORV_ETcpNoteDelivered(L, s->Tcp.Time);
            }
            L->RtoStartTimeNZ = L->RtoInitTimeNZ = e->CurTimeNonZero;
            L->RtoBackOffCnt = 0;
            if ((L->Pmtu.IsBHDetect || L->Pmtu.IsRegrow) && ORV_ETcpPayload(s) >= L->Mss)
                _ORV_ETcpProcessPmtuProbeAckedPacket(e, L, s);
        }
        s = s->Next;
    }
    if (ORV_ETcpDiff(acc[n - 1].Right, L->Out.U.LastSeq) > 0)
        L->Out.U.LastSeq = acc[n - 1].Right;
    if (newest) {
        const uint8_t fc = newest->Tcp.FlowControlFlags;
        const uint8_t sends = newest->Tcp.SendCnt;
        if (!SrttTaken && !L->IsSackDeferred && (sends == 1 || (sends > 1 && !(fc & ORV_TCP_FC_RETRANSMITTED)))) {
            const int32_t rtt = ORV_ETcpDiff(now, newest->Tcp.Time);
            if (rtt >= 0) {
                if (sends == 1)
                    UpdateRttMin(L, rtt);
                _ORV_ETcpUpdateRto(L, rtt);
                result |= ORV_SACK_RESULT_SRTT;
            }
        }
        if (sends == 2 && L->IsInFastRecovery && !L->Out.IsInRto)
            newest->Tcp.FlowControlFlags |= ORV_TCP_FC_FIRST_COPY;
    }
    return result | ORV_SACK_RESULT_DONE;
}

// ---- a WAN host without SACK ----

namespace {

// The mark of segments assumed delivered moves one segment on, taking it out of the flight.
void AdvanceOffFlight(ORV_TCPLINK *L)
{
    ORV_TCPLINK_NO_SACK &ns = ORV_ETcpL2W(L)->NoSack;
    ORV_PACKET *m = ns.FarthestOffFlight;
    if (!m)
        return;
    ORV_PACKET *nx = m->Next;
    if (!nx || nx == L->Out.SendNext) {
        ns.FarthestOffFlight = nullptr;
        return;
    }
    if (nx->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) {
        SubInFlight(L, ORV_ETcpPayload(nx));
        nx->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
    }
    ns.FarthestOffFlight = nx;
}

} // namespace

void _ORV_ETcpProcessDupAckWithoutSack(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(ORV_ETcpIsL2W(L) && L->Out.Send);
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    ORV_PACKET *d = L->Out.Send;
    const int32_t since = ORV_ETcpDiff(l2w->LD.AckedOrderNum, d->Tcp.OrderNum);
    const bool near = since == -1 || since == -2;
    if (!(L->IsInFastRecovery || d->Tcp.SendCnt > 1 || near))
        return;
    if (d->Tcp.SendCnt == 1 && ORV_ETcpDiff(Eng(L)->CurTime, d->Tcp.Time) <= L->EffectiveRtt / 2)
        return;
    if (d->Tcp.SendCnt > 1 && !L->IsInFastRecovery)
        return;
    d->Tcp.DupAckCnt++;
    if (!L->IsInFastRecovery) {
        if (d->Tcp.DupAckCnt != 2 || d == L->Out.SendNext || !d->Next || d->Next == L->Out.SendNext)
            return;
        if (!ORV_ETcpLinkUsesSack(L)) {
            ORV_PACKET *last = nullptr, *q = d->Next;
            for (int i = 0; i < 2 && q && q != L->Out.SendNext; i++, q = q->Next) {
                if (q->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) {
                    SubInFlight(L, ORV_ETcpPayload(q));
                    q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
                }
                last = q;
            }
            l2w->NoSack.FarthestOffFlight = last;
        } else {
            L->IsSackDeferred = 1;
            d->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
        }
        _ORV_ETcpEnlistQueuedPacketForRetran(L, d);
        return;
    }
    if (l2w->NoSack.FarthestOffFlight) {
        AdvanceOffFlight(L);
        ORV_PACKET *m = l2w->NoSack.FarthestOffFlight;
        if (!l2w->NoSack.FarthestSentAtRto && m && ORV_ETcpDiff(ORV_ETcpSegEnd(m), L->Out.RecoveryEndSeq) > 0)
            _ORV_ETcpRetransmitPacketWithoutSack(L);
    }
}

void _ORV_ETcpRetransmitPacketWithoutSack(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(ORV_ETcpIsL2W(L) && L->Out.Send);
    ORV_PACKET *d = L->Out.Send;
    if (!(d->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT))
        AdvanceOffFlight(L);
    if (ORV_ETcpL2W(L)->NoSack.FarthestOffFlight) {
        L->Out.RecoveryEndSeq = L->Out.SndMaxSeq;
        _ORV_ETcpEnlistQueuedPacketForRetran(L, d);
    }
}

void _ORV_ETcpAfterAckWithoutSack(ORV_TCPLINK *Link, BOOL NewData, BOOL PassedUnsent)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_NO_SACK &ns = ORV_ETcpL2W(L)->NoSack;
    if (ns.FarthestSentAtRto) {
        if (PassedUnsent)
            L->Cst.CWnd = L->Mss > L->MinCWnd ? L->Mss : L->MinCWnd;
        if (NewData && L->IsInFastRecovery) {
            L->IsInFastRecovery = 0;
            ns.FarthestOffFlight = nullptr;
        }
        return;
    }
    if (!L->IsInFastRecovery || !L->Out.Send)
        return;
    const int32_t waited = ORV_ETcpDiff(Eng(L)->CurTime, L->Out.Send->Tcp.Time);
    if (!NewData && !(waited > L->Rto && waited > 100))
        return;
    if (!ns.FarthestOffFlight ||
        static_cast<int64_t>(ORV_ETcpDiff(L->Out.RecoveryEndSeq, ORV_ETcpSegEnd(ns.FarthestOffFlight))) > 5LL * L->Mss)
        _ORV_ETcpRtoResetWithoutSack(L);
    else
        _ORV_ETcpRetransmitPacketWithoutSack(L);
}

// ---- loss probes ----

int32_t _ORV_ETcpLossProbeIntervalMS(const ORV_TCPLINK *Link)
{
    int64_t t = Link->SRtt / 2;
    if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LONG_LATENCY)
        t += Link->SRtt;
    if (t < 200)
        t = 200;
    const uint32_t n = Link->RtoBackOffCnt;
    t = n >= 20 ? 0x3fffffff : t << n;
    return static_cast<int32_t>(t > 0x3fffffff ? 0x3fffffff : t);
}

void _ORV_ETcpSendOneByteProbe(ORV_ENGINE *Engine, ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_PROBE &pr = LD(L).Probe;
    ORV_TCPLINK_LOSSDET &ld = LD(L);
    const int32_t now = Engine->CurTime;
    ORV_PACKET *p = pr.UsePacket ? pr.UsePacket : L->Out.Send;
    if (p) {
        pr.UsePacket = p;
        const int64_t offset = static_cast<int64_t>(ORV_ETcpPayload(p)) - 2LL * p->Tcp.ProbeCnt - 3;
        const int32_t beyond = ORV_ETcpDiff(ORV_ETcpSegEnd(p), L->Out.SndUnaSeq);
        if (offset > 1 && !(beyond > 0 && static_cast<uint32_t>(beyond) > L->Partner->In.SrcWin)) {
            ORV_TCPLINK_PRBINFO &h = pr.List[pr.Head % ORV_TCP_PROBE_SLOTS];
            const bool again = h.IsInUse && h.OrderNumber == ld.PacketOrderNum &&
                               h.Seq == ORV_ETcpAdd(p->Tcp.Seq, offset + 2) && p->Tcp.ProbeCnt;
            const uint32_t off = static_cast<uint32_t>(again ? offset + 2 : offset);
            if (off < ORV_ETcpPayload(p) && ORV_ETcpSendProbeByte(L, p, off)) {
                if (again) {
                    h.IsAmbiguous = 1;
                } else {
                    p->Tcp.ProbeCnt++;
                    ld.PacketOrderNum = ORV_ETcpAdd(ld.PacketOrderNum, 1);
                    pr.Head = static_cast<uint8_t>((pr.Head + 1) % ORV_TCP_PROBE_SLOTS);
                    ORV_TCPLINK_PRBINFO &n = pr.List[pr.Head];
                    n.IsInUse = 1;
                    n.IsAmbiguous = 0;
                    n.Seq = ORV_ETcpAdd(p->Tcp.Seq, off);
                    n.OrderNumber = ld.PacketOrderNum;
                    n.SendTime = now;
                }
            }
        }
    }
    if (_ORV_ETcpProbesAllowed(L) && !L->IsConservative) {
        const int32_t iv = _ORV_ETcpLossProbeIntervalMS(L);
        pr.Time = ORV_ETcpAdd(now, iv);
        ORV_ETcpArmLinkTimer(L, iv + 1);
    } else {
        pr.Time = ORV_ETcpAdd(now, ORV_TCP_PROBE_NEVER);
    }
}

void _ORV_ETcpLossProbeTimer(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ENGINE *e = Eng(L);
    ORV_TCPLINK_PROBE &pr = LD(L).Probe;
    const int32_t now = e->CurTime;
    if (!_ORV_ETcpProbesAllowed(L) || L->IsSackDeferred || !ORV_ETcpLinkUsesSack(L))
        return;
    if (ORV_ETcpDiff(now, pr.Time) >= 0) {
        const int32_t later = L->RtoStartTimeNZ && ORV_ETcpDiff(L->RtoStartTimeNZ, L->LastSendTime) > 0
                                  ? L->RtoStartTimeNZ
                                  : L->LastSendTime;
        if (ORV_ETcpDiff(now, later) >= L->SRtt / 2) {
            _ORV_ETcpSendOneByteProbe(e, L);
            return;
        }
        const int32_t t = L->SRtt / 2;
        pr.Time = ORV_ETcpAdd(now, (t <= 0 || t > 0x3ffffffe) ? ORV_TCP_PROBE_NEVER : t);
    }
    const int32_t probeIn = ORV_ETcpDiff(pr.Time, now);
    const int32_t rtoIn = ORV_ETcpDiff(ORV_ETcpAdd(L->RtoStartTimeNZ, _ORV_ETcpBackOffRto(L)), now);
    if (probeIn > 0 && probeIn < ORV_TCP_PROBE_NEVER / 2 && probeIn < rtoIn)
        ORV_ETcpArmLinkTimer(L, probeIn + 1);
}

// ---- SACK options on the way to the LAN host ----

void _ORV_ETcpWipeSackOption(ORV_PACKET *Segment, uint32_t OptionStart, uint32_t OptionSize)
{
    ORV_PACKET *s = Segment;
    uint8_t *t = s->Head + s->L4Offset;
    if (OptionStart < 20 || OptionStart + OptionSize > s->Tcp.HdrLen || !OptionSize)
        return;
    // Computed in full later, or partial (its completion sums the wiped bytes): nothing to keep.
    const bool noSum = s->OpaquePacket && ((s->OpaquePacket->Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP) ||
                                           ORV_BaseIsL4ChecksumPartial(s->OpaquePacket));
    if (!noSum) {
        // Word-aligned to the header: an odd start takes in the byte before it.
        const uint32_t start = OptionStart & ~1u, end = (OptionStart + OptionSize + 1) & ~1u;
        uint16_t ck;
        memcpy(&ck, t + 16, 2);
        uint32_t sum = static_cast<uint16_t>(~ck);
        for (uint32_t i = start; i < end; i += 2) {
            uint16_t oldw, neww;
            memcpy(&oldw, t + i, 2);
            uint8_t nb[2] = {t[i], t[i + 1]};
            if (i >= OptionStart && i < OptionStart + OptionSize)
                nb[0] = 1;
            if (i + 1 >= OptionStart && i + 1 < OptionStart + OptionSize)
                nb[1] = 1;
            memcpy(&neww, nb, 2);
            sum += static_cast<uint16_t>(~oldw);
            sum += neww;
        }
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        ck = static_cast<uint16_t>(~sum);
        memcpy(t + 16, &ck, 2);
    }
    memset(t + OptionStart, 1, OptionSize);
}

// ---- a segment leaves the queue ----

void _ORV_ETcpForgetQueuedPacket(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *s = Segment;
    ORV_PACKET_TCP_TX *tx = ORV_ETcpTx(s);
    LeaveOrder(s);
    if (_ORV_ETcpIsRetranPacket(s))
        _ORV_ETcpRetranRemove(s);
    if (ORV_PACKET *o = tx->SackJump) {
        if (o != s && ORV_ETcpTx(o)->SackJump == s)
            ORV_ETcpTx(o)->SackJump = nullptr;
        tx->SackJump = nullptr;
    }
    if (!ORV_ETcpIsL2W(L))
        return;
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    if (l2w->LD.Probe.UsePacket == s)
        l2w->LD.Probe.UsePacket = nullptr;
    if (l2w->NoSack.FarthestOffFlight == s)
        l2w->NoSack.FarthestOffFlight = nullptr;
    if (l2w->NoSack.FarthestSentAtRto == s)
        l2w->NoSack.FarthestSentAtRto = nullptr;
}

// ---- SACK options of the engine's own ACKs ----

void _ORV_ETcpAttachSackOption(ORV_TCPLINK *Link, ORV_PACKET *Ack, ORV_PACKET *Oos)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK *pt = L->Partner;
    ORV_PACKET *p = Ack;
    if (!Oos)
        return;
    const int32_t nrs = pt->In.NextRecvSeq;
    const int32_t ack = p->Tcp.Ack;
    // The first block: the run of held data that the given segment starts.
    int32_t left = Oos->Tcp.Seq, right = ORV_ETcpSegEnd(Oos);
    for (ORV_PACKET *q = Oos->Next; q && ORV_ETcpDiff(q->Tcp.Seq, right) <= 0; q = q->Next)
        if (ORV_ETcpDiff(ORV_ETcpSegEnd(q), right) > 0)
            right = ORV_ETcpSegEnd(q);
    if (ORV_ETcpDiff(right, left) <= 0)
        return;
    ORV_SACK_BLOCK b[3] = {{left, right}, {0, 0}, {0, 0}};
    uint32_t n = 1;
    bool same = ack == pt->In.PrevAckOfSack;
    pt->In.PrevAckOfSack = ack;
    const uint32_t stored = pt->In.NumOfSackBlocks;
    for (uint32_t k = 0; k < stored && k < 3; k++) {
        const int32_t sl = pt->In.SackBlock[2 * k], sr = pt->In.SackBlock[2 * k + 1];
        const bool acked = ORV_ETcpDiff(sl, nrs) <= 0;
        const bool inside = ORV_ETcpDiff(sl, left) >= 0 && ORV_ETcpDiff(sr, right) <= 0;
        if (n == 3) {
            if (acked || !inside)
                same = false;
            break;
        }
        if (acked) {
            same = false;
            continue;
        }
        if (inside)
            continue;
        b[n].Left = sl;
        b[n].Right = sr;
        n++;
    }
    if (ORV_ETcpDiff(right, nrs) > 0) {
        for (uint32_t k = 0; k < n; k++) {
            pt->In.SackBlock[2 * k] = b[k].Left;
            pt->In.SackBlock[2 * k + 1] = b[k].Right;
        }
        pt->In.NumOfSackBlocks = n & 3;
    }
    // NOP, NOP, kind 5, length, then the edges in network order, after the options present.
    const uint32_t have = p->Tcp.HdrLen - 20u;
    const uint32_t size = 4u + 8u * n;
    if (have + size > 40u)
        return;
    uint8_t opt[28];
    opt[0] = opt[1] = 1;
    opt[2] = 5;
    opt[3] = static_cast<uint8_t>(2 + 8 * n);
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t v[2] = {static_cast<uint32_t>(b[k].Left), static_cast<uint32_t>(b[k].Right)};
        for (uint32_t m = 0; m < 2; m++) {
            uint8_t *o = opt + 4 + 8 * k + 4 * m;
            o[0] = static_cast<uint8_t>(v[m] >> 24);
            o[1] = static_cast<uint8_t>(v[m] >> 16);
            o[2] = static_cast<uint8_t>(v[m] >> 8);
            o[3] = static_cast<uint8_t>(v[m]);
        }
    }
    if (_ORV_ESetTcpOptions(p, opt, static_cast<uint16_t>(size), static_cast<uint16_t>(have)) != ORV_STATUS_OK)
        return;
    if (same && p->OpaquePacket)
        p->OpaquePacket->Flags |= 0x8000u; // an unchanged repeat: the ACK scheduler may drop it
}
