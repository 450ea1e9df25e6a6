// Congestion windows, loss verdicts, the RTO and pacing of the split-TCP links. The WAN link (the
// L2W link, first in the pair) faces loss and long delay; most refinements apply to it only.
#include <stdlib.h>

#include "engine/platform/quiltnetBaseIo.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"
#include "engine/private/orvexEngineTcpTunnelWin.h"

namespace {

constexpr uint32_t kU32Max = 0xffffffffu;
// Losses the long-term record must hold before a recovery's loss rate is compared with its rate
// alone. A rate taken from fewer varies by more than a quarter by chance alone: early in a link's
// life two or three losses in one recovery would then read as congestion, and the slow-start
// threshold that verdict sets is never raised again by the random recoveries that follow. Below
// it the limit slides from the absolute one (as when the record holds no loss) to the record's
// rate in proportion to the losses it holds, so the verdict has no step where the record fills.
constexpr uint32_t kFullRecordLosses = 16;

__extension__ typedef unsigned __int128 U128;

// Whether a recovery's loss rate, less one loss, stays within that sliding limit: with m the
// record's losses up to kFullRecordLosses (N), (SubLost - 1) / SubTran <= (m / N) x TotalLost /
// TotalTran + (1 - m / N) / 2^Shift, compared exactly in 128 bits.
bool RecentLossWithinRecord(const ORV_TCPLINK_LOSS &T, uint32_t Shift)
{
    const U128 recent = T.SubPacketsLost - 1u, tran = T.SubPacketsTran;
    const U128 n = kFullRecordLosses, m = T.TotalPacketsLost < kFullRecordLosses ? T.TotalPacketsLost : n;
    if (T.TotalPacketsTran == 0)
        return Shift < 32 && (recent << Shift) <= tran;
    const U128 tot = T.TotalPacketsTran, lost = T.TotalPacketsLost;
    if (Shift >= 32) // no absolute allowance
        return n * recent * tot <= tran * m * lost;
    return ((n * recent * tot) << Shift) <= tran * (((m * lost) << Shift) + (n - m) * tot);
}

inline uint32_t Min32(uint64_t A, uint64_t B)
{
    const uint64_t m = A < B ? A : B;
    return static_cast<uint32_t>(m > kU32Max ? kU32Max : m);
}
inline uint32_t Max32(uint64_t A, uint64_t B)
{
    const uint64_t m = A > B ? A : B;
    return static_cast<uint32_t>(m > kU32Max ? kU32Max : m);
}
inline ORV_ENGINE *Eng(const ORV_TCPLINK *L)
{
    return L->Flow->Engine;
}
inline bool IsWan(const ORV_TCPLINK *L)
{
    return ORV_ETcpIsL2W(L) != FALSE;
}
inline ORV_TCPLINK_L2W *Wan(ORV_TCPLINK *L)
{
    return ORV_ETcpL2W(L);
}
inline const ORV_TCPLINK_L2W *Wan(const ORV_TCPLINK *L)
{
    return ORV_ETcpL2W(const_cast<ORV_TCPLINK *>(L));
}
inline void SubInFlight(ORV_TCPLINK *L, uint32_t N)
{
    L->Out.InFlight = L->Out.InFlight > N ? L->Out.InFlight - N : 0u;
}
// MinSsThresh multipliers, a third in 2G mode.
inline uint32_t LowMult(const ORV_TCPLINK *L)
{
    const uint32_t v = ORV_ECfg.MinSsThreshLow;
    return L->Is2GMode ? (v + 2) / 3 : v;
}
inline uint32_t HighMult(const ORV_TCPLINK *L)
{
    const uint32_t v = ORV_ECfg.MinSsThreshHigh;
    return L->Is2GMode ? (v + 2) / 3 : v;
}
inline int32_t Clamp32(int64_t V)
{
    return V > 0x7fffffff ? 0x7fffffff : (V < -0x7fffffffLL ? -0x7fffffff : static_cast<int32_t>(V));
}

// The MinSsThresh of a link that the shaper's outbound rate sizes: the packets of one SRTT at
// that rate, within the low and high multiples. FALSE when the shaper does not apply.
bool ShaperMinSsThresh(ORV_TCPLINK *L, uint32_t *Out)
{
    ORV_FLOW *f = L->Flow;
    ORV_ENGINE *e = f->Engine;
    if (f->Key.TunnelId || !(e->Flags & ORV_ENGINE_FLAG_SHAPER) || L->IsMaxTxMode || L->IsConservative)
        return false;
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(e, f->ShaperId);
    if (!s)
        return false;
    const uint64_t bw = ORV_ESchdGetBandwidth(s, ORV_OUTBOUND);
    const uint64_t srtt = L->SRtt > 0 ? static_cast<uint64_t>(L->SRtt) : 0u;
    uint64_t n = L->Mss ? (bw * srtt + L->Mss - 1) / L->Mss : 0u;
    const uint32_t lo = LowMult(L), hi = HighMult(L);
    if (n < lo)
        n = lo;
    if (n > hi)
        n = hi;
    *Out = Min32(n * L->Mss, kU32Max);
    return true;
}

} // namespace

// ---- congestion control ----

void _ORV_ETcpCongestionAck(ORV_TCPLINK *Link, uint32_t Bytes)
{
    ORV_TCPLINK *L = Link;
    if (!Bytes || L->Cst.CWnd >= L->MaxCWnd)
        return;
    // An idle conservative window does not grow.
    if (L->IsConservative && !ORV_ECfg.SmBurstMS && !ORV_ECfg.DbcMinInFlight &&
        static_cast<uint64_t>(L->Cst.CWnd) > static_cast<uint64_t>(L->Out.InFlight) + 16u * L->Mss)
        return;
    uint64_t inc = 0;
    if (L->Cst.CWnd < L->Cst.SsThresh) {
        inc = Bytes;
    } else {
        const uint32_t limit = L->GrowShift >= 32 ? 0u : L->Cst.CWnd >> L->GrowShift;
        if (limit < L->Mss) {
            L->AccuAcked = 0;
            inc = Bytes;
        } else {
            L->AccuAcked = Min32(static_cast<uint64_t>(L->AccuAcked) + Bytes, kU32Max);
            if (L->AccuAcked >= limit) {
                L->AccuAcked = 0;
                L->GrowShift = static_cast<uint8_t>(L->GrowShift + L->ExpnInc);
                inc = L->Mss;
            }
        }
    }
    L->Cst.CWnd = Max32(Min32(static_cast<uint64_t>(L->Cst.CWnd) + inc, kU32Max), L->MinCWnd);
}

void _ORV_ETcpEnterFastRecoveryLan(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    L->IsInFastRecovery = 1;
    L->Out.RecoveryEndSeq = L->Out.SndMaxSeq;
    L->Cst.SsThresh = Max32(L->Cst.CWnd / 2, L->MinSsThresh / 2);
    L->Cst.CWnd =
        Max32(static_cast<uint64_t>(L->Cst.SsThresh) + uint64_t(ORV_ECfg.RetranNumDupAckLan) * L->Mss, L->MinCWnd);
}

void _ORV_ETcpEnterFastRecoveryWan(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_L2W *w = Wan(L);
    ORV_ETCP_ASSERT(!L->IsInFastRecovery && L->Out.Send);
    ORV_TCP_ISTATS &st = ORV_ETcpExtOf(L)->IStats;
    const bool sack = ORV_ETcpLinkUsesSack(L) != FALSE;
    const uint32_t shift = ORV_ECfg.HalfCwndLossRateShift;
    // The recovery before, as it stands until this one is set up: random-loss mode, its end and
    // what it kept.
    const bool gaveBack = L->IsRandomLossMode && L->Cst.CWnd >= w->LossTrack.Rec.CWnd;
    const int32_t lastEnd = L->Out.RecoveryEndSeq;
    w->LossTrack.Rec = L->Cst;
    _ORV_ETcpNoteLoss(L);
    L->Out.IsReoGrown = 0;
    L->IsInFastRecovery = 1;
    L->IsFalseLoss = 1;
    L->Out.RecoveryEndSeq = L->Out.SndMaxSeq;
    L->ExpnInc = 0;
    L->GrowShift = 0;
    // The first-loss mark stands for a small window that has lost nothing before; a mark left
    // from a loss that never started a recovery (it was only reordered) is stale once either
    // no longer holds.
    if (L->IsCongest && (L->Cst.CWnd >= ORV_ECfg.HalfCwndLowLimit || w->LossTrack.TotalPacketsLost))
        L->IsCongest = 0;
    if (sack)
        _ORV_ETcpUpdateLossTrackTotals(&w->LossTrack);
    const int64_t opt = w->Trend.MaxOptRtt;
    const bool delayOk = ORV_ECfg.DbcMinInFlight || opt + opt / 4 >= L->SRtt ||
                         2 * static_cast<int64_t>(L->RttMin) >= static_cast<int64_t>(L->SRtt);
    // With SACK the mark waits for the verdict at the end of this recovery: one segment lost
    // among the first few dozen is as likely chance as a narrow path, and the loss record
    // counts fewer than two losses as random. Taken for congestion at once, it halved the
    // window and made the link conservative for good on the strength of that one loss.
    if (sack && (L->IsTrackLoss || L->IsConservative) && delayOk &&
        _ORV_ETcpIsTotalLossRateWithinLimit(&w->LossTrack)) {
        L->IsRandomLossMode = 1;
        uint32_t flight = L->Out.InFlight;
        // Each resend of a random-loss recovery takes its payload from the window, and its end
        // gives the window back. A recovery that starts before the flight the last one kept has
        // been acknowledged once past its end finds the flight still short by those resends:
        // sized to it, each recovery would keep the cut of the one before, and under steady
        // chance loss the window would shrink by all that was resent.
        const ORV_TCPLINK_LOSS &t = w->LossTrack;
        const uint32_t kept = t.BottomSsThresh > L->MinSsThresh ? Min32(2ull * t.BottomSsThresh, kU32Max) : 0u;
        if (gaveBack && flight < kept && ORV_ETcpDiff(L->Out.SndUnaSeq, lastEnd) < static_cast<int64_t>(kept))
            flight = kept;
        w->LossTrack.BottomSsThresh = Max32(flight / 2, L->MinSsThresh);
        SubInFlight(L, L->Out.OffFlight);
        L->Out.OffFlight = 0;
        uint32_t c = Min32(L->Cst.CWnd, static_cast<uint64_t>(flight) + 2u * L->Mss);
        c = Max32(c, static_cast<uint64_t>(L->Out.InFlight) + 2u * L->Mss);
        L->Cst.CWnd = Max32(c, L->MinCWnd);
        if (shift)
            L->Cst.SsThresh = L->Cst.CWnd;
        st.RecEnterNormals++;
        return;
    }
    if (L->IsCongest && !sack) {
        L->IsCongest = 0;
        L->IsConservative = 1;
        L->MinSsThresh = Min32(uint64_t(LowMult(L)) * L->Mss, kU32Max);
    }
    L->IsRandomLossMode = 0;
    SubInFlight(L, L->Out.OffFlight);
    L->Out.OffFlight = 0;
    const uint32_t half = ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LONG_LATENCY) ? L->Out.InFlight : L->Cst.CWnd) / 2;
    if (shift)
        L->Cst.SsThresh = Max32(half, L->MinSsThresh / (sack ? 1u : 2u));
    const uint64_t least = static_cast<uint64_t>(L->Out.InFlight > L->Mss ? L->Out.InFlight : L->Mss) + L->Mss;
    L->Cst.CWnd = Max32(half, Max32(least, L->MinCWnd));
    st.RecEnterCongests++;
}

LOSS_VERDICT _ORV_ETcpUpdateLossTrackTotals(ORV_TCPLINK_LOSS *Track)
{
    ORV_TCPLINK_LOSS &t = *Track;
    // The recovery is judged on its own losses, before they are folded in: folded into a record
    // of many clean transmissions, a heavy burst would look random.
    LOSS_VERDICT v;
    if (t.SubPacketsLost < 2)
        v = LOSS_RANDOM;
    else
        v = RecentLossWithinRecord(t, ORV_ECfg.HalfCwndLossRateShift) ? LOSS_RANDOM : LOSS_CONGESTED;
    if (static_cast<uint64_t>(t.TotalPacketsTran) + t.SubPacketsTran >= 0x100000000ull) {
        t.TotalPacketsTran >>= 1;
        t.TotalPacketsLost >>= 1;
    }
    t.TotalPacketsTran = Min32(static_cast<uint64_t>(t.TotalPacketsTran) + t.SubPacketsTran, kU32Max);
    t.TotalPacketsLost = Min32(static_cast<uint64_t>(t.TotalPacketsLost) + t.SubPacketsLost, kU32Max);
    t.SubPacketsTran = t.SubPacketsLost = t.SubBytesTran = 0;
    const uint32_t rs = ORV_ECfg.RandomLossThreshShift;
    if (t.TotalPacketsLost < (rs >= 32 ? 0u : t.TotalPacketsTran >> rs))
        return LOSS_RANDOM;
    return v;
}

BOOL _ORV_ETcpIsTotalLossRateWithinLimit(const ORV_TCPLINK_LOSS *Track)
{
    const uint32_t s = ORV_ECfg.HalfCwndLossRateShift;
    return Track->TotalPacketsLost <= (s >= 32 ? 0u : Track->TotalPacketsTran >> s) ? TRUE : FALSE;
}

void _ORV_ETcpUpdateLossTrackOnAck(ORV_TCPLINK *Link, const ORV_PACKET *Segment)
{
    ORV_TCPLINK_LOSS &t = Wan(Link)->LossTrack;
    const uint32_t sends = (Segment->Tcp.FlowControlFlags & ORV_TCP_FC_FIRST_COPY) ? 1u : Segment->Tcp.SendCnt;
    const uint32_t pay = ORV_ETcpPayload(Segment);
    if (static_cast<uint64_t>(t.SubPacketsTran) + sends > 0x7fffffffu) {
        t.SubPacketsTran >>= 1;
        t.SubPacketsLost >>= 1;
    }
    t.SubPacketsTran += sends;
    t.SubBytesTran = Min32(static_cast<uint64_t>(t.SubBytesTran) + pay, kU32Max);
    if (sends > 1) {
        t.SubPacketsLost += sends - 1;
        t.SubBytesTran =
            Min32(static_cast<uint64_t>(t.SubBytesTran) + static_cast<uint64_t>(pay) * (sends - 1), kU32Max);
        Link->IsFalseLoss = 0;
    }
}

void _ORV_ETcpUpdateLossTrackOnSkipAck(ORV_TCPLINK *Link, const ORV_PACKET *Segment)
{
    ORV_TCPLINK_LOSS &t = Wan(Link)->LossTrack;
    const uint32_t pay = ORV_ETcpPayload(Segment);
    if (t.SubPacketsTran > 0x7ffffffeu) {
        t.SubPacketsTran >>= 1;
        t.SubPacketsLost >>= 1;
    }
    t.SubPacketsTran++;
    t.SubBytesTran = Min32(static_cast<uint64_t>(t.SubBytesTran) + pay, kU32Max);
    if (!(Segment->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED)) {
        t.SubPacketsLost++;
        t.SubBytesTran = Min32(static_cast<uint64_t>(t.SubBytesTran) + pay, kU32Max);
        Link->IsFalseLoss = 0;
    }
}

void _ORV_ETcpSetLossTrackTimeout(ORV_TCPLINK *Link, int32_t Now)
{
    const uint32_t ms = ORV_ECfg.LossRateResetMS;
    if (!ms)
        return;
    const int32_t t = ORV_ETcpAdd(Now, ms);
    Wan(Link)->LossTrack.LossRateResetTimeNZ = t ? t : 1;
}

void _ORV_ETcpCheckLossTrackTimeout(ORV_TCPLINK *Link, int32_t Now)
{
    ORV_TCPLINK_LOSS &t = Wan(Link)->LossTrack;
    if (t.LossRateResetTimeNZ && ORV_ETcpDiff(Now, t.LossRateResetTimeNZ) >= 0) {
        t.TotalPacketsTran = t.TotalPacketsLost = 0;
        t.SubPacketsTran = t.SubPacketsLost = t.SubBytesTran = 0;
    }
    t.LossRateResetTimeNZ = 0;
}

BOOL _ORV_ETcpCheckRateThrottling(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    const ORV_TCPLINK_LOSS &t = Wan(L)->LossTrack;
    if (t.Rec.CWnd < ORV_ECfg.HalfCwndLowLimit && t.TotalPacketsLost > (t.TotalPacketsTran >> 3)) {
        L->IsConservative = 1;
        L->MinSsThresh = Min32(uint64_t(LowMult(L)) * L->Mss, kU32Max);
        L->Cst.CWnd = L->Cst.SsThresh = L->MinSsThresh;
        return TRUE;
    }
    return FALSE;
}

BOOL _ORV_ETcpMayLeaveConservative(const ORV_TCPLINK *Link)
{
    // An engine set up conservative keeps its links so; a flow of one connection keeps what its
    // own losses taught it until it ends. A tunnel carries every accelerated flow of its
    // connection for the connection's life: what one stretch of its path did must not decide
    // the speed of all that follows.
    if (Eng(Link)->Flags & (ORV_ENGINE_FLAG_CONSERV | ORV_ENGINE_FLAG_SHAPER_AUTO))
        return FALSE;
    return ORV_ETcpExtOf(Link)->Ltt ? TRUE : FALSE;
}

void _ORV_ETcpLeaveConservative(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    L->IsConservative = 0;
    if (L->IsMaxTxMode)
        L->MinSsThresh = ORV_ECfg.MaxTxMinSsThresh;
    else if (!ShaperMinSsThresh(L, &L->MinSsThresh))
        L->MinSsThresh = Min32(uint64_t(HighMult(L)) * L->Mss, kU32Max);
    if (L->Cst.SsThresh < L->MinSsThresh)
        L->Cst.SsThresh = L->MinSsThresh;
}

void _ORV_ETcpNoteLoss(ORV_TCPLINK *Link)
{
    const int32_t now = Eng(Link)->CurTimeNonZero;
    Wan(Link)->LossTrack.LastLossTimeNZ = now ? now : 1;
}

void _ORV_ETcpCheckConservativeSpan(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    const int32_t last = Wan(L)->LossTrack.LastLossTimeNZ;
    if (!L->IsConservative || L->IsInFastRecovery || L->Out.IsInRto || !last || L->SRtt <= 0 || !L->Mss)
        return;
    const uint64_t trips = ORV_ECfg.HalfCwndLowLimit / L->Mss + 1u;
    const uint64_t span = trips * static_cast<uint32_t>(L->SRtt);
    const int32_t quiet = ORV_ETcpDiff(Eng(L)->CurTime, last);
    if (quiet < 0 || static_cast<uint64_t>(quiet) < span || !_ORV_ETcpMayLeaveConservative(L))
        return;
    _ORV_ETcpLeaveConservative(L);
    L->GrowShift = 0;
    L->ExpnInc = 1;
}

int _ORV_ETcpUpdateSsThreshCWndAfterRecovery(ORV_TCPLINK *Link, int32_t Ack)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(IsWan(L));
    ORV_TCPLINK_LOSS &t = Wan(L)->LossTrack;
    L->Out.IsInRto = 0;
    _ORV_ETcpNoteLoss(L);
    const bool wasConservative = L->IsConservative;
    // A first loss on a small window (the mark) is judged here, by this recovery's losses.
    const bool firstLoss = L->IsCongest;
    L->IsCongest = 0;
    bool throttled = false;
    LOSS_VERDICT v;
    if (L->IsFalseLoss) {
        // No acknowledged segment was sent twice: the recovery is undone.
        L->Cst = t.Rec;
        v = LOSS_RANDOM;
    } else {
        const int32_t past = ORV_ETcpDiff(Ack, L->Out.RecoveryEndSeq);
        const uint64_t bytes = static_cast<uint64_t>(t.SubBytesTran) + (past > 0 ? static_cast<uint32_t>(past) : 0u);
        v = _ORV_ETcpUpdateLossTrackTotals(&t);
        const LOSS_VERDICT judged = v;
        if (!L->IsRandomLossMode) {
            throttled = _ORV_ETcpCheckRateThrottling(L) != FALSE;
            if (!throttled) {
                L->Cst.CWnd = Max32(L->Cst.SsThresh, L->MinCWnd);
                v = LOSS_CONGESTED;
            }
        } else if (v == LOSS_CONGESTED) {
            throttled = t.TotalPacketsTran && _ORV_ETcpCheckRateThrottling(L);
            if (t.TotalPacketsTran && !throttled) {
                uint64_t w = L->Cst.CWnd + bytes * t.TotalPacketsLost / t.TotalPacketsTran;
                w = Min32(w, static_cast<uint64_t>(t.Rec.CWnd) + L->Mss);
                w = Max32(w, L->MinCWnd);
                if (ORV_ECfg.HalfCwndLossRateShift)
                    L->Cst.SsThresh = Max32(w, L->MinSsThresh);
                L->Cst.CWnd = static_cast<uint32_t>(w);
            }
        } else if (t.Rec.CWnd < L->Cst.CWnd) {
            L->Cst.SsThresh = t.Rec.SsThresh;
        } else {
            L->Cst = t.Rec;
            L->Cst.CWnd = Min32(static_cast<uint64_t>(L->Cst.CWnd) + L->Mss, kU32Max);
        }
        if (firstLoss && judged == LOSS_CONGESTED && !throttled) {
            // The small window lost more than chance explains: the path is narrow. The link
            // turns conservative, and a recovery that kept the window halves it now.
            L->IsConservative = 1;
            L->MinSsThresh = Min32(uint64_t(LowMult(L)) * L->Mss, kU32Max);
            if (L->IsRandomLossMode) {
                L->Cst.SsThresh = Max32(t.Rec.CWnd / 2, L->MinSsThresh);
                L->Cst.CWnd = Max32(L->Cst.SsThresh, L->MinCWnd);
            }
            v = LOSS_CONGESTED;
        }
    }
    // Losses judged chance (not a recovery that found nothing lost) end conservative mode where
    // it may end.
    if (wasConservative && !L->IsFalseLoss && v == LOSS_RANDOM && !throttled && _ORV_ETcpMayLeaveConservative(L))
        _ORV_ETcpLeaveConservative(L);
    if (!L->IsConservative && (L->IsRandomLossMode || v == LOSS_RANDOM)) {
        L->GrowShift = 0;
        L->ExpnInc = 1;
    }
    return v == LOSS_RANDOM ? 1 : 0;
}

void _ORV_ETcpSetCWndAccordingToMinBW(ORV_TCPLINK *Link, int32_t RttMS)
{
    ORV_TCPLINK *L = Link;
    const uint64_t rtt = RttMS > 0 ? static_cast<uint64_t>(RttMS) : 0u;
    const uint32_t bytes = Min32(uint64_t(Wan(L)->MinTxBpms) * rtt, kU32Max);
    L->MinCWnd = L->Mss ? bytes / L->Mss * L->Mss : 0u;
    if (L->Cst.CWnd < L->MinCWnd)
        L->Cst.CWnd = L->MinCWnd;
}

uint32_t _ORV_ETcpCWndMssGrow(uint16_t OldMss, uint16_t NewMss, uint32_t Window, uint32_t Ceiling)
{
    if (!OldMss || !NewMss)
        return Window;
    const uint64_t n = (static_cast<uint64_t>(Window) + OldMss - 1) / OldMss;
    return n < Ceiling / NewMss ? static_cast<uint32_t>(n * NewMss) : Ceiling;
}

void _ORV_ETcpGetRetranFactors(const ORV_TCPLINK *Link, uint32_t *TxFactor, uint32_t *LossFactor)
{
    const ORV_TCPLINK_LOSS &t = Wan(Link)->LossTrack;
    uint32_t tot = t.TotalPacketsTran, lost = t.TotalPacketsLost;
    if (static_cast<uint64_t>(tot) + t.SubPacketsTran >= 0x100000000ull || tot == 0) {
        tot >>= 1;
        lost >>= 1;
    }
    *TxFactor = Min32(static_cast<uint64_t>(tot) + t.SubPacketsTran, kU32Max);
    *LossFactor = Min32(static_cast<uint64_t>(lost) + t.SubPacketsLost, kU32Max);
}

// ---- the per-ACK steps ----

void _ORV_ETcpOnSegmentAcked(ORV_TCPLINK *Link, ORV_PACKET *Segment, ORV_ETCP_ACK_WALK *Walk)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *s = Segment;
    ORV_ETCP_ACK_WALK &w = *Walk;
    ORV_ENGINE *e = Eng(L);
    const int32_t now = e->CurTime;
    const int32_t diff = ORV_ETcpDiff(now, s->Tcp.Time);
    const uint32_t pay = ORV_ETcpPayload(s);
    const uint8_t fc = s->Tcp.FlowControlFlags;
    const bool wan = IsWan(L);
    w.Acked = TRUE;
    // A segment never sent (the host acknowledged an older copy) tells nothing of the path.
    if (!s->Tcp.SendCnt)
        w.Ambiguous = TRUE;
    if (wan) {
        ORV_TCPLINK_L2W *l2w = Wan(L);
        // 2G mode: a delivery rate too low restarts the measurement; a fast one ends the mode.
        if (L->Is2GMode && !L->Out.IsSacked && !w.T1Restarted) {
            const int32_t delta = ORV_ETcpDiff(w.Ack, l2w->T1.Seq);
            if (delta > static_cast<int32_t>(ORV_ECfg.DbcMinDeltaSeq)) {
                const int32_t dt = ORV_ETcpDiff(now, l2w->T1.TimeMS);
                const int32_t half = ORV_ECfg.DbcRttThreshLowMS / 2;
                bool slow = false;
                if (dt > half)
                    slow = static_cast<uint64_t>(delta) / static_cast<uint32_t>(dt - half) < ORV_ECfg.SmMinBpms / 2;
                if (slow) {
                    w.T1Restart = w.T1Restarted = TRUE;
                } else {
                    const uint32_t low = ORV_ECfg.DbcRttThreshLowMS;
                    l2w->Trend.MaxOptRtt = static_cast<uint16_t>(((4u * low) / 5u) * 4u);
                    L->Is2GMode = 0;
                    const int64_t r = static_cast<int64_t>(L->SRtt) * ORV_ECfg.RtoScale + 8LL * L->RttVar + L->SRtt / 4;
                    const int64_t floor = 4LL * low > ORV_ECfg.MinRtoWan ? 4LL * low : int64_t(ORV_ECfg.MinRtoWan);
                    L->Rto = Clamp32(r > floor ? r : floor);
                    if (!L->IsMaxTxMode)
                        L->MinSsThresh = Min32(
                            uint64_t(L->IsConservative ? ORV_ECfg.MinSsThreshLow : ORV_ECfg.MinSsThreshHigh) * L->Mss,
                            kU32Max);
                    auto raise = [&](ORV_TCPLINK_CONG &c) {
                        c.CWnd = Max32(c.CWnd, L->MinSsThresh);
                        c.SsThresh = Max32(c.SsThresh, L->MinSsThresh);
                    };
                    raise(L->Cst);
                    raise(l2w->LossTrack.Rec);
                    raise(l2w->CstOnRto);
                }
            }
        }
        // Connection-rate sample of the delay-based checks.
        const uint32_t dbc = ORV_ECfg.DbcMinInFlight;
        if (dbc && s->Tcp.InFlightBytes > dbc &&
            static_cast<int64_t>(diff) > static_cast<int64_t>(L->RttMin) + ORV_ECfg.DbcRttThreshMS &&
            L->RttMin < diff / 2 && !L->IsInFastRecovery) {
            w.FlewOver = s->Tcp.InFlightBytes;
            w.FlewOverRtt = diff;
            w.RBits |= R_CONN_RATE;
        }
        // Minimum RTT; data the receiver skipped tells nothing of the path's delay.
        if (!w.IsSkipAck) {
            if (s->Tcp.SendCnt == 1 && static_cast<uint32_t>(diff) < static_cast<uint32_t>(L->RttMin)) {
                L->RttMin = diff;
                const uint32_t k = ORV_ECfg.SRttThresh;
                const int64_t lim = ORV_ECfg.HalfCwndMinSRtt;
                L->RttThresh =
                    k ? Clamp32(static_cast<int64_t>(diff) * k < lim ? static_cast<int64_t>(diff) * k : lim) : 0;
            } else if (s->Tcp.SendCnt == 2 && diff < L->RttMin && L->IsInFastRecovery && !L->Out.IsInRto) {
                s->Tcp.FlowControlFlags |= ORV_TCP_FC_FIRST_COPY;
            }
        }
        // RTT sample choice.
        if (fc & ORV_TCP_FC_RETRANSMITTED) {
            if (!(fc & ORV_TCP_FC_SACKED))
                w.Ambiguous = TRUE;
            if (diff < L->EffectiveRtt)
                L->IsSackDeferred = 0;
            else if (ORV_ETcpLinkUsesSack(L) && !w.IsSkipAck)
                _ORV_ETcpNoteDelivered(L, s->Tcp.Time); // late enough to be the resend's
        } else if (!w.IsSkipAck) {
            // A segment the host had SACKed before the time-out says nothing of it: its
            // acknowledgement now is the resend's filling the hole below it.
            if (L->Out.IsInRto && !(fc & ORV_TCP_FC_SACKED)) {
                L->Out.IsInRto = 0;
                if (ORV_ETcpLinkUsesSack(L) && L->IsInFastRecovery) {
                    // The time-out was spurious: its window cut is undone.
                    L->IsInFastRecovery = 0;
                    L->Cst = l2w->LossTrack.Rec = l2w->CstOnRto;
                    w.RBits |= R_CWND_UP;
                }
            }
            if (s->Tcp.SendCnt == 1 || diff >= L->EffectiveRtt) {
                if (ORV_ETcpDiff(s->Tcp.OrderNum, l2w->LD.AckedOrderNum) > 0)
                    l2w->LD.AckedOrderNum = s->Tcp.OrderNum;
                if (s->Tcp.SendCnt && !(s->Tcp.FlowControlFlags & ORV_TCP_FC_FIRST_COPY) && ORV_ETcpLinkUsesSack(L))
                    _ORV_ETcpNoteDelivered(L, s->Tcp.Time);
            }
            if (!(fc & ORV_TCP_FC_SACKED) && !w.Ambiguous && s->Tcp.SendCnt && (!w.HaveCand || diff < w.CandRtt)) {
                w.HaveCand = TRUE;
                w.CandRtt = diff;
                w.CandFlight = s->Tcp.InFlightBytes;
            }
        }
        // Loss bookkeeping.
        if (ORV_ETcpLinkUsesSack(L)) {
            _ORV_ETcpCheckLossTrackTimeout(L, now);
            if (w.IsSkipAck)
                _ORV_ETcpUpdateLossTrackOnSkipAck(L, s);
            else
                _ORV_ETcpUpdateLossTrackOnAck(L, s);
        } else {
            if (l2w->NoSack.FarthestOffFlight == s)
                l2w->NoSack.FarthestOffFlight = nullptr;
            if (l2w->NoSack.FarthestSentAtRto == s) {
                l2w->NoSack.FarthestSentAtRto = nullptr;
                L->Cst.CWnd = Max32(L->Cst.SsThresh / 2, L->MinCWnd);
            }
        }
    } else {
        if (fc & ORV_TCP_FC_RETRANSMITTED)
            w.Ambiguous = TRUE;
        else if (s->Tcp.SendCnt && (!w.HaveCand || diff < w.CandRtt)) {
            w.HaveCand = TRUE;
            w.CandRtt = diff;
            w.CandFlight = s->Tcp.InFlightBytes;
        }
        e->Statistics.TcpDown.TransmitBytes += pay;
    }
    // Recovery exit.
    if (L->IsInFastRecovery && ORV_ETcpDiff(ORV_ETcpSegEnd(s), L->Out.RecoveryEndSeq) >= 0) {
        ORV_TCP_ISTATS &st = ORV_ETcpExtOf(L)->IStats;
        L->IsInFastRecovery = 0;
        L->IsSackDeferred = 0;
        if (wan)
            Wan(L)->NoSack.FarthestOffFlight = nullptr;
        if (wan && ORV_ETcpLinkUsesSack(L)) {
            _ORV_ETcpReorderWindowRecoveryEnded(L);
            if (_ORV_ETcpUpdateSsThreshCWndAfterRecovery(L, w.Ack)) {
                st.RecLeaveNormals++;
                w.RBits |= R_CWND_UP;
            } else {
                st.RecLeaveCongests++;
                w.RBits |= R_CWND_DOWN;
            }
        } else {
            L->Cst.CWnd = Max32(L->Cst.SsThresh, L->MinCWnd);
            st.RecLeaveCongests++;
            w.RBits |= R_CWND_UP;
        }
    }
    // Growth.
    bool grow = !ORV_ECfg.DbcMinInFlight || !wan;
    if (grow && L->IsConservative && wan) {
        const ORV_TCPLINK_L2W *l2w = Wan(L);
        grow = (diff <= L->SRtt || (!(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_CONSERV2) && l2w->Trend.IncCnt < 3)) &&
               diff < l2w->Trend.MaxOptRtt && static_cast<int64_t>(diff) < 8LL * L->RttMin;
    }
    if (grow && (!L->IsInFastRecovery || L->IsRandomLossMode))
        _ORV_ETcpCongestionAck(L, pay);
    // A full-size segment acknowledged confirms a lowered or regrown MSS.
    if ((L->Pmtu.IsBHDetect || L->Pmtu.IsRegrow) && pay >= L->Mss)
        _ORV_ETcpProcessPmtuProbeAckedPacket(e, L, s);
    // In flight.
    if (s->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) {
        SubInFlight(L, pay);
        s->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
    }
    if (wan) {
        ORV_TCPLINK_L2W *l2w = Wan(L);
        if (w.T1Restart && !(s->Tcp.FlowControlFlags & ORV_TCP_FC_RETRANSMITTED)) {
            l2w->T1.Seq = s->Tcp.Seq;
            l2w->T1.TimeMS = s->Tcp.Time;
            w.T1Restart = FALSE;
        }
        if (ORV_ETcpDiff(w.Ack, L->Out.U.LastSeq) >= 0) {
            L->Out.U.LastSeq = w.Ack;
            if (L->Out.IsSacked) {
                L->Out.IsSacked = 0;
                if (L->Is2GMode)
                    w.T1Restart = TRUE;
            }
        }
        // Still listed for retransmission yet acknowledged: it was only reordered. Sent again
        // and acknowledged sooner than the resend could be: its first copy was.
        if (_ORV_ETcpIsRetranPacket(s))
            _ORV_ETcpReorderDetected(L, s);
        else if (!(fc & ORV_TCP_FC_SACKED) && !w.IsSkipAck && ORV_ETcpLinkUsesSack(L) &&
                 _ORV_ETcpAnsweredBeforeItsResend(L, s))
            _ORV_ETcpNoteNeedlessResend(L, !w.WasInRto);
        // The run links of a SACKed run whose head is acknowledged go; its tail must be reached
        // by the same ACK or the WAN host discarded what it had SACKed.
        ORV_PACKET_TCP_TX *tx = ORV_ETcpTx(s);
        if (ORV_PACKET *other = tx->SackJump) {
            if (other != s) {
                ORV_ETcpTx(other)->SackJump = nullptr;
                if (ORV_ETcpDiff(other->Tcp.Seq, s->Tcp.Seq) > 0)
                    w.RunLast = other;
            }
            tx->SackJump = nullptr;
        }
        if (w.RunLast == s)
            w.RunLast = nullptr;
    }
}

void _ORV_ETcpAfterAckWalk(ORV_TCPLINK *Link, ORV_ETCP_ACK_WALK *Walk)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ACK_WALK &w = *Walk;
    ORV_ENGINE *e = Eng(L);
    if (!w.Acked)
        return;
    const bool wan = IsWan(L);
    L->RtoStartTimeNZ = L->RtoInitTimeNZ = e->CurTimeNonZero;
    L->RtoBackOffCnt = 0;
    if (!w.Ambiguous && w.HaveCand) {
        const int32_t cand = w.CandRtt < 0 ? 0 : w.CandRtt;
        _ORV_ETcpUpdateRto(L, cand);
        w.RBits |= R_SRTT;
        if (wan && L->RttThresh > L->RttMin && static_cast<uint64_t>(w.CandFlight) >= 8ull * L->Mss &&
            L->RttMin < cand) {
            const uint64_t est = static_cast<uint64_t>(L->RttThresh - L->RttMin) * w.CandFlight /
                                 static_cast<uint64_t>(cand - L->RttMin);
            L->MaxCWnd = Max32(L->Cst.CWnd, Min32(ORV_ECfg.MaxCwndWan, est));
        }
    }
    if (wan && w.RunLast && ORV_ETcpDiff(ORV_ETcpSegEnd(w.RunLast), w.Ack) > 0)
        _ORV_ETcpResetOnDiscardedSack(L);
    w.RunLast = nullptr;
    if (wan)
        _ORV_ETcpCheckConservativeSpan(L);
    if (!L->Out.Send) {
        L->RtoStartTimeNZ = L->RtoInitTimeNZ = 0;
        L->RtoBackOffCnt = 0;
        if (wan) {
            _ORV_ETcpSetLossTrackTimeout(L, e->CurTime);
            Wan(L)->DeliveredSendTimeNZ = 0; // nothing left to judge by it
        }
        return;
    }
    if (L->Out.Send != L->Out.SendNext &&
        (!wan || !ORV_ETcpLinkUsesSack(L) || !ORV_ListIsNodeLinked(&L->TimerListNode))) {
        int32_t d = _ORV_ETcpBackOffRto(L) + 1;
        const uint32_t maxRto = ORV_ECfg.MaxRtoMS;
        if (maxRto) {
            const int32_t left = ORV_ETcpDiff(ORV_ETcpAdd(L->RtoInitTimeNZ, maxRto), e->CurTime);
            d = left > 0 ? (left < d ? left : d) : 0;
        }
        ORV_ETcpArmLinkTimer(L, d);
    }
}

void _ORV_ETcpEndOfWanAck(ORV_TCPLINK *Link, ORV_ETCP_ACK_WALK *Walk)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_L2W *l2w = Wan(L);
    const uint32_t bits = Walk->RBits;
    if (!bits)
        return;
    uint64_t sample = Walk->FlewOverRtt > 0 ? Walk->FlewOver / static_cast<uint32_t>(Walk->FlewOverRtt) : 0u;
    if (ORV_ECfg.DbcMinInFlight) {
        if (L->SRttIncCnt == 0) {
            _ORV_ETcpCongestionDbc(L, Eng(L)->CurTime);
        } else if (L->SRttIncCnt > 31 && (bits & R_CONN_RATE)) {
            L->SRttIncCnt /= 2;
            const uint64_t four = 4ull * L->Mss;
            const uint64_t w = Walk->FlewOver >= L->MinSsThresh + four ? Walk->FlewOver - four : L->MinSsThresh;
            L->Cst.CWnd = Max32(w, L->MinCWnd);
            L->Cst.SsThresh = L->Cst.CWnd;
            l2w->SmBpms = Min32(l2w->SmBpms, sample);
            return;
        }
    } else if (!ORV_ECfg.SmBurstMS) {
        return;
    }
    if ((bits & (R_CONN_RATE | R_CWND_UP | R_CWND_DOWN)) != R_CONN_RATE) {
        if (L->SRtt < 1)
            return;
        sample = L->Cst.CWnd / static_cast<uint32_t>(L->SRtt);
    }
    if (!(bits & (R_CWND_UP | R_CWND_DOWN)))
        l2w->SmBpms = Min32(((7ull * l2w->SmBpms) >> 3) + (sample >> 3), kU32Max);
    else if (!(bits & R_CWND_DOWN))
        l2w->SmBpms = Max32(l2w->SmBpms, sample);
    else
        l2w->SmBpms = Min32(l2w->SmBpms, sample);
}

// ---- RTO ----

void _ORV_ETcpUpdateRto(ORV_TCPLINK *Link, int32_t RttMS)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(RttMS >= 0);
    ORV_ENGINE *e = Eng(L);
    const int32_t old = L->SRtt;
    if (L->SRtt == 0) {
        L->SRtt = L->IsConservative ? Clamp32(2LL * RttMS) : RttMS;
        L->RttVar = RttMS / 8;
    } else {
        const int64_t delta = static_cast<int64_t>(RttMS) - L->SRtt;
        L->SRtt = Clamp32((7LL * L->SRtt + RttMS) / 8);
        L->RttVar = Clamp32((3LL * L->RttVar + (delta < 0 ? -delta : delta)) / 4);
    }
    if (L->SRtt == 0)
        L->SRtt = 1;
    int64_t floor = ORV_ECfg.MinRtoLan;
    if (IsWan(L)) {
        ORV_TCPLINK_L2W *l2w = Wan(L);
        l2w->Trend.IncCnt = RttMS > l2w->Trend.Rtt ? static_cast<uint16_t>(l2w->Trend.IncCnt + 1) : 0;
        l2w->Trend.Rtt = RttMS;
        if (ORV_ECfg.DbcMinInFlight) {
            if (L->SRtt > old)
                L->SRttIncCnt = static_cast<uint8_t>(L->SRttIncCnt < 32 ? L->SRttIncCnt + 1 : 32);
            else
                L->SRttIncCnt = static_cast<uint8_t>(L->SRttIncCnt / 2);
        }
        if (L->SRtt != old) {
            const int64_t thr = L->RttThresh > 0 ? L->RttThresh : 2LL * L->RttMin;
            if (L->SRtt > thr) {
                L->ExpnInc = 0;
                L->GrowShift = 0;
            }
            if (!l2w->MinTxBpms && !l2w->MaxTxBpms) {
                uint32_t v;
                if (ShaperMinSsThresh(L, &v))
                    L->MinSsThresh = v;
                const uint32_t eff = ORV_ECfg.MaxTxEffectiveMS;
                if (L->IsMaxTxMode && eff && static_cast<uint32_t>(ORV_ETcpDiff(e->CurTime, l2w->SynOutTimeMS)) > eff &&
                    ORV_ETcpDiff(e->CurTime, l2w->SynOutTimeMS) > 0) {
                    L->IsMaxTxMode = 0;
                    if (L->IsConservative)
                        L->MinSsThresh = Min32(uint64_t(LowMult(L)) * L->Mss, kU32Max);
                    else if (!ShaperMinSsThresh(L, &L->MinSsThresh))
                        L->MinSsThresh = Min32(uint64_t(HighMult(L)) * L->Mss, kU32Max);
                }
            } else {
                if (l2w->MinTxBpms)
                    _ORV_ETcpSetCWndAccordingToMinBW(L, L->SRtt);
                if (l2w->MaxTxBpms && L->Mss) {
                    const uint64_t n =
                        (uint64_t(l2w->MaxTxBpms) * static_cast<uint32_t>(L->SRtt) + L->Mss - 1) / L->Mss;
                    L->MaxCWnd = Min32((n > 2 ? n : 2) * L->Mss, kU32Max);
                    L->MinSsThresh = Min32(uint64_t(LowMult(L)) * L->Mss, kU32Max);
                    if (L->Cst.CWnd > L->MaxCWnd)
                        L->Cst.CWnd = L->MaxCWnd;
                }
            }
        }
        if (RttMS <= 10000)
            e->Statistics.Rtt = static_cast<uint32_t>((31ull * e->Statistics.Rtt + static_cast<uint32_t>(RttMS)) >> 5);
        floor = ORV_ETcpExtOf(L)->Ltt ? ORV_ECfg.LttMinRtoWan : ORV_ECfg.MinRtoWan;
        if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LONG_LATENCY) {
            const int64_t f2 = 4LL * (L->Is2GMode ? ORV_ECfg.DbcRttThreshMS : ORV_ECfg.DbcRttThreshLowMS);
            floor = f2 > floor ? f2 : floor;
        }
    }
    const int64_t rto = static_cast<int64_t>(L->SRtt) * ORV_ECfg.RtoScale + 8LL * L->RttVar + L->SRtt / 4;
    L->Rto = Clamp32(rto > floor ? rto : floor);
    int64_t eff = L->SRtt / (L->Out.IsReordered ? 2 : 16);
    if (L->RttMin > eff)
        eff = L->RttMin;
    L->EffectiveRtt = static_cast<uint16_t>(eff < 0 ? 0 : (eff > 0xffff ? 0xffff : eff));
}

int32_t _ORV_ETcpBackOffRto(const ORV_TCPLINK *Link)
{
    const uint32_t n = Link->RtoBackOffCnt;
    const int32_t rto = Link->Rto > 0 ? Link->Rto : 0;
    if (n >= 16 || rto >= (65535 >> n))
        return 65535;
    return rto << n;
}

RTO_S _ORV_ETcpCheckRto(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ENGINE *e = Eng(L);
    const uint32_t most = ORV_ECfg.MaxRtoBackOffCnt;
    uint32_t allowed = most;
    if (!IsWan(L))
        allowed = (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_BACK_2_BACK) ? 255u : (most > 2 ? most - 2 : 0u);
    uint32_t limit = ORV_ECfg.MaxRtoMS;
    if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_FIN_TIMEOUT) && !L->Out.IsFinOut)
        limit = 0;
    const int32_t now = e->CurTime;
    int32_t toLimit = 0x7fffffff;
    if (limit) {
        toLimit = ORV_ETcpDiff(ORV_ETcpAdd(L->RtoInitTimeNZ, limit), now);
        if (toLimit <= 0)
            return RTO_EXHAUSTED;
    }
    const int32_t left = ORV_ETcpDiff(ORV_ETcpAdd(L->RtoStartTimeNZ, _ORV_ETcpBackOffRto(L)), now);
    if (left <= 0)
        return L->RtoBackOffCnt < allowed ? RTO_NOW : RTO_EXHAUSTED;
    ORV_ETcpArmLinkTimer(L, (left < toLimit ? left : toLimit) + 1);
    return RTO_WAIT;
}

uint32_t _ORV_ETcpCapCWnd(const ORV_TCPLINK *Link, uint32_t Window)
{
    const uint32_t two = Min32(2ull * Link->Mss, kU32Max);
    const uint32_t w = Window < two ? two : (Window < Link->MaxCWnd ? Window : Link->MaxCWnd);
    return w > Link->MinCWnd ? w : Link->MinCWnd;
}

void _ORV_ETcpRtoWanShrinkSmBpmsToCWnd(ORV_TCPLINK *Link)
{
    if (!ORV_ETcpIsPacing() || Link->SRtt <= 0)
        return;
    ORV_TCPLINK_L2W *l2w = Wan(Link);
    const uint32_t v = Link->Cst.CWnd / static_cast<uint32_t>(Link->SRtt);
    if (v < l2w->SmBpms)
        l2w->SmBpms = v;
}

void _ORV_ETcpRtoResetLan(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    for (ORV_PACKET *q = L->Out.Send; q; q = q->Next) {
        q->Tcp.SendCnt = 0;
        q->Tcp.DupAckCnt = 0;
        ORV_ETcpTx(q)->SackJump = nullptr;
        q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~(ORV_TCP_FC_IN_FLIGHT | ORV_TCP_FC_RETRAN_MARKED));
    }
    L->Out.SendNext = L->Out.Send;
    if (L->Out.Send)
        L->Out.NextSendSeq = L->Out.Send->Tcp.Seq;
    L->Out.InFlight = L->Out.OffFlight = 0;
    L->IsInFastRecovery = 0;
    L->AccuAcked = 0;
    L->Cst.SsThresh = L->MinSsThresh;
    L->Cst.CWnd = Max32(4ull * L->Mss, L->MinCWnd);
}

void _ORV_ETcpRtoResetWanSend(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    for (ORV_PACKET *q = L->Out.Send; q; q = q->Next) {
        q->Tcp.DupAckCnt = 0;
        ORV_PACKET_TCP_TX *tx = ORV_ETcpTx(q);
        tx->SackJump = nullptr;
        q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~(ORV_TCP_FC_IN_FLIGHT | ORV_TCP_FC_PMTU_RESENT));
        if (ORV_ListIsNodeLinked(&tx->OrderNode))
            ORV_ListRemoveNode(&tx->OrderNode);
        if (_ORV_ETcpIsRetranPacket(q))
            _ORV_ETcpRetranRemove(q);
    }
    L->Out.SendNext = L->Out.Send;
    if (L->Out.Send)
        L->Out.NextSendSeq = L->Out.Send->Tcp.Seq;
    L->Out.InFlight = L->Out.OffFlight = 0;
    L->IsInFastRecovery = 0;
    L->AccuAcked = 0;
    if (L->Cst.CWnd < ORV_ECfg.HalfCwndLowLimit && L->Out.NumOfPackets > 2) {
        L->IsConservative = 1;
        L->MinSsThresh = Min32(uint64_t(LowMult(L)) * L->Mss, kU32Max);
    }
}

void _ORV_ETcpRtoResetWanRegular(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    _ORV_ETcpRtoResetWanSend(L);
    L->Cst.SsThresh = Max32(L->Cst.CWnd / 2, L->MinSsThresh);
    L->Cst.CWnd = _ORV_ETcpCapCWnd(L, L->Cst.SsThresh / 2);
    _ORV_ETcpRtoWanShrinkSmBpmsToCWnd(L);
}

void _ORV_ETcpRtoResetWanSackUnlikely(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    _ORV_ETcpRtoResetWanSend(L);
    L->Cst.SsThresh = L->MinSsThresh;
    L->Cst.CWnd = Max32(L->Mss, L->MinCWnd);
    _ORV_ETcpRtoWanShrinkSmBpmsToCWnd(L);
}

void _ORV_ETcpRtoResetWithoutSack(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(IsWan(L) && !ORV_ETcpLinkUsesSack(L) && L->Out.Send);
    ORV_TCPLINK_NO_SACK &ns = Wan(L)->NoSack;
    if (!ns.FarthestSentAtRto) {
        ORV_PACKET *last = L->Out.SendNext ? L->Out.SendNext->Prev : L->Out.Tail;
        ns.FarthestSentAtRto = last;
    }
    ns.FarthestOffFlight = nullptr;
    _ORV_ETcpRtoResetWanSackUnlikely(L);
}

void _ORV_ETcpRestartWanCWnd(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    L->IsInFastRecovery = 0;
    L->AccuAcked = 0;
    L->Cst.SsThresh = L->MinSsThresh;
    L->Cst.CWnd = _ORV_ETcpCapCWnd(L, L->Cst.SsThresh / 2);
    _ORV_ETcpRtoWanShrinkSmBpmsToCWnd(L);
}

void _ORV_ETcpSendRto(ORV_ENGINE *Engine, ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    L->RtoStartTimeNZ = 0;
    L->RtoBackOffCnt++;
    if (!IsWan(L)) {
        _ORV_ETcpRtoResetLan(L);
        ORV_ETcpLinkOutput(L);
        return;
    }
    ORV_TCPLINK_L2W *l2w = Wan(L);
    ORV_PACKET *first = L->Out.Send;
    if (!first)
        return;
    _ORV_ETcpNoteLoss(L);
    L->Out.IsReoGrown = 0;
    ORV_PACKET *extra = nullptr;
    // Without path-MTU discovery a large segment sent many times may be too big for the path.
    const uint32_t pay = ORV_ETcpPayload(first);
    if (!Engine->Pmtud && first->L3HLen + first->L4Len > 576u && first->Tcp.SendCnt > 3 && pay >= 2)
        extra = ORV_ETcpSplitQueued(L, first, pay / 2);
    const uint32_t rwnd = L->Partner->In.SrcWin;
    if (!ORV_ETcpLinkUsesSack(L)) {
        _ORV_ETcpPmtuBlackHole(L, first);
        _ORV_ETcpRtoResetWithoutSack(L);
    } else if (!L->Out.IsSacked || static_cast<int64_t>(ORV_ETcpDiff(ORV_ETcpSegEnd(first), L->Out.SndUnaSeq)) >
                                       static_cast<int64_t>(rwnd)) {
        _ORV_ETcpPmtuBlackHole(L, first);
        _ORV_ETcpRtoResetWanRegular(L);
    } else {
        // The SACKed segments stay; only the oldest one (and one more) is sent again.
        L->Out.IsInRto = 1;
        l2w->CstOnRto = L->Cst;
        _ORV_ETcpRestartWanCWnd(L);
        first->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
        _ORV_ETcpEnlistQueuedPacketForRetran(L, first);
        ORV_PACKET *more = extra;
        if (!more && l2w->LD.Probe.UsePacket && l2w->LD.Probe.UsePacket != first)
            more = l2w->LD.Probe.UsePacket;
        if (more && !(more->Tcp.FlowControlFlags & ORV_TCP_FC_SACKED) && more->Tcp.SendCnt) {
            more->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
            _ORV_ETcpEnlistQueuedPacketForRetran(L, more);
        }
        l2w->LD.Probe.Time = ORV_ETcpAdd(Engine->CurTime, ORV_TCP_PROBE_NEVER);
    }
    // The third time-out in a row: a tunnel tells its platform its path is in trouble.
    if (L->RtoBackOffCnt == ORV_TCP_RTO_SLA_BACKOFF) {
        ORV_ELttNotifyIfLtt(ORV_ETcpExtOf(L), ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, nullptr);
        ORV_FLOW_KEY k;
        ORV_EFlowKeyFromFlowKeyI(&k, &L->Flow->Key);
        ORV_BasePcapLogMarker(Engine->OpaqueEngine, L->Flow->WanIfIndex, &k, ORV_ETCP_MARKER_RTO_SLA, 0);
    }
    ORV_ETcpExtOf(L)->IStats.RtoCnt++;
    ORV_ETcpLinkOutput(L);
}

// ---- pacing ----

BOOL ORV_ETcpIsPacing(void)
{
    return (ORV_ECfg.SmBurstMS || ORV_ECfg.DbcMinInFlight) ? TRUE : FALSE;
}

uint32_t ORV_ETcpSmRate(const ORV_TCPLINK *Link)
{
    const uint64_t own = static_cast<uint64_t>(Wan(Link)->SmBpms) + 1u;
    const uint32_t floor = ORV_ECfg.SmMinBpms / (Link->Is2GMode ? 4u : 1u);
    return Max32(own, floor);
}

void _ORV_ETcpUpdateSmTokens(ORV_TCPLINK *Link, int32_t Now, BOOL AddExtra)
{
    ORV_TCPLINK_L2W *l2w = Wan(Link);
    const int32_t elapsed = ORV_ETcpDiff(Now, l2w->LastSmTimeMS);
    if (!AddExtra && elapsed == 0)
        return;
    const uint64_t rate = ORV_ETcpSmRate(Link);
    const uint64_t depth =
        rate * ORV_ECfg.SmBurstMS > ORV_ECfg.SmBurstMin ? rate * ORV_ECfg.SmBurstMS : uint64_t(ORV_ECfg.SmBurstMin);
    uint64_t cap = rate + ORV_ECfg.SmBurstTolerance;
    if (depth < cap)
        cap = depth;
    if (cap > 0x7fffffffu)
        cap = 0x7fffffffu;
    if (static_cast<int64_t>(l2w->SmTokenBytes) < static_cast<int64_t>(cap)) {
        const int64_t add =
            static_cast<int64_t>(elapsed > 0 ? elapsed : 0) * static_cast<int64_t>(rate) + (AddExtra ? Link->Mss : 0);
        const int64_t v = static_cast<int64_t>(l2w->SmTokenBytes) + add;
        l2w->SmTokenBytes = static_cast<int32_t>(v < static_cast<int64_t>(cap) ? v : static_cast<int64_t>(cap));
    } else {
        l2w->SmTokenBytes = static_cast<int32_t>(cap);
    }
    l2w->LastSmTimeMS = Now;
}

void _ORV_ETcpCongestionDbc(ORV_TCPLINK *Link, int32_t Now)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_L2W *l2w = Wan(L);
    _ORV_ETcpUpdateSmTokens(L, Now, TRUE);
    // The window in force (the saved one during recovery) grows by a segment while the tokens
    // and the flight together exceed it and the WAN host's window has room.
    uint32_t &w = L->IsInFastRecovery ? l2w->LossTrack.Rec.CWnd : L->Cst.CWnd;
    const uint32_t peer = L->Partner->In.SrcWin;
    if (static_cast<int64_t>(w) < static_cast<int64_t>(L->Out.InFlight) + l2w->SmTokenBytes && peer &&
        static_cast<uint32_t>(ORV_ETcpDiff(L->Out.NextSendSeq, L->Out.SndUnaSeq)) < peer)
        w = Min32(static_cast<uint64_t>(w) + L->Mss, kU32Max);
}

// ---- queue limits ----

BOOL _ORV_ETcpIsClearedToSendMore(const ORV_TCPLINK *Link)
{
    return (ORV_ListIsEmpty(&Link->Out.RetranList) && !Link->Out.SendNext) ? TRUE : FALSE;
}

uint32_t _ORV_ETcpCapScaledLimit(const ORV_SCHEDULER *Scheduler, const ORV_TCPLINK *Link, uint32_t Limit)
{
    const bool wan = IsWan(Link);
    const int32_t srtt = wan ? Link->SRtt : Link->Partner->SRtt;
    if (srtt <= 0)
        return Limit;
    const ORV_FLOW *f = Link->Flow;
    const uint64_t bw = ORV_ESchdGetPriorityBandwidth(Scheduler, wan ? f->Key.L2WPriority : f->Key.W2LPriority,
                                                      wan ? ORV_OUTBOUND : ORV_INBOUND);
    // A priority without a rate of its own has no bandwidth-delay product to keep the queue to.
    if (bw == 0)
        return Limit;
    const uint64_t x = bw * static_cast<uint64_t>(srtt) * 8u;
    if (x >= 0x100000000ull)
        return Limit;
    uint64_t n = ORV_ETcpDiv(x, Link->Mss);
    if (n < 2)
        n = 2;
    return Min32(Limit, n);
}

uint32_t _ORV_ETcpScaledLinkPacketLimit(const ORV_TCPLINK *Link)
{
    const ORV_FLOW *f = Link->Flow;
    ORV_ENGINE *e = f->Engine;
    const bool wan = IsWan(Link);
    const bool tunnel = f->IsV1Tunnel || f->IsV2Tunnel;
    uint32_t lo, hi;
    if (!tunnel) {
        lo = wan ? ORV_ECfg.L2WLinkLimitMin : ORV_ECfg.W2LLinkLimitMin;
        hi = wan ? ORV_ECfg.L2WLinkLimitMax : ORV_ECfg.W2LLinkLimitMax;
    } else if (ORV_ETcpExtOf(Link)->LttD.IsRealtimeSkipAck) {
        // A real-time tunnel, whose receiver may skip lost data, has a range of its own.
        lo = wan ? ORV_ECfg.LttL2WULinkLimitMin : ORV_ECfg.LttW2LULinkLimitMin;
        hi = wan ? ORV_ECfg.LttL2WULinkLimitMax : ORV_ECfg.LttW2LULinkLimitMax;
    } else {
        lo = wan ? ORV_ECfg.LttL2WTLinkLimitMin : ORV_ECfg.LttW2LTLinkLimitMin;
        hi = wan ? ORV_ECfg.LttL2WTLinkLimitMax : ORV_ECfg.LttW2LTLinkLimitMax;
    }
    const uint32_t pool = tunnel ? 1u : 0u;
    const uint32_t avail = ORV_EGetNumOfAvailablePackets(e, pool);
    uint32_t limit = Min32(ORV_ETcpDiv(static_cast<uint64_t>(avail) * hi, e->PacketPool[pool].PoolSize), kU32Max);
    if (!f->Key.TunnelId && (e->Flags & ORV_ENGINE_FLAG_SHAPER) && !(e->Flags & ORV_ENGINE_FLAG_SHAPER_AUTO) &&
        (wan || tunnel))
        if (const ORV_SCHEDULER *s = ORV_ESchdGetScheduler(e, f->ShaperId))
            limit = _ORV_ETcpCapScaledLimit(s, Link, limit);
    if (limit < lo)
        limit = lo;
    if (limit > avail)
        limit = avail;
    return limit;
}
