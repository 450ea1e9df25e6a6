// The MSS of a split-TCP link follows the path: lowered by a path-MTU report or by a run of
// retransmissions of the oldest segment (black hole), tried one table step larger again after
// the regrowth interval and confirmed by the first full-size segment acknowledged. Windows keep
// their packet counts when the MSS grows. Only an engine that keeps a path-MTU cache lowers an
// MSS; without one the links keep the MSS of the handshake.
#include "engine/private/orvexEngineTcpFlowControlSender.h"

#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEnginePmtu.h"

namespace {

// The path-MTU steps of the cache, for sizes the 16-bit steps can hold.
uint32_t StepUp(BOOL IsV6, uint32_t Size)
{
    const uint16_t mtu = static_cast<uint16_t>(Size > 0xffff ? 0xffff : Size);
    return IsV6 ? ORV_EPmtuGrowV6(mtu) : ORV_EPmtuGrowV4(mtu);
}
uint32_t StepDown(BOOL IsV6, uint32_t Size)
{
    const uint16_t mtu = static_cast<uint16_t>(Size > 0xffff ? 0xffff : Size);
    return IsV6 ? ORV_EPmtuShrinkV6(mtu) : ORV_EPmtuShrinkV4(mtu);
}

inline uint32_t Rd32(const uint8_t *B)
{
    return (static_cast<uint32_t>(B[0]) << 24) | (static_cast<uint32_t>(B[1]) << 16) |
           (static_cast<uint32_t>(B[2]) << 8) | B[3];
}
inline uint32_t Headers(const ORV_PACKET *P)
{
    return static_cast<uint32_t>(P->L3HLen) + P->Tcp.HdrLen;
}
inline bool IsEngineTunnel(const ORV_FLOW *F)
{
    return F->IsV1Tunnel || F->IsV2Tunnel;
}
// A tunnel whose WAN segments changed size reports its new effective MTU to the platform.
void TellTunnel(ORV_TCPLINK *L)
{
    ORV_FLOW_TCP_EXT *ext = static_cast<ORV_FLOW_TCP_EXT *>(L->Flow->Ext);
    if (IsEngineTunnel(L->Flow) && ORV_ELttOf(ext))
        ORV_ELttNotify(ext, ORV_LTT_STATUS_N_PMTU, ORV_LTT_SLA_NONE, nullptr);
}
void SetMss(ORV_TCPLINK *L, uint16_t Mss)
{
    if (ORV_ETcpIsL2W(L))
        ORV_ETcpUpdateL2WMss(L, Mss);
    else
        ORV_ETcpUpdateW2LMss(L, Mss);
}
// The MSS a path unit leaves for the link's segments: the headers of the oldest unacknowledged
// one, or the bare IP and TCP headers when nothing waits; never above the peer's MSS. 0 when the
// unit does not even hold the headers.
uint32_t MssOfUnit(const ORV_TCPLINK *L, uint32_t Unit)
{
    const uint32_t hdr = L->Out.Send ? Headers(L->Out.Send) : (L->Flow->Key.IsV6 ? 60u : 40u);
    uint32_t m = Unit > hdr ? Unit - hdr : 0u;
    if (m > L->Pmtu.OrigMss)
        m = L->Pmtu.OrigMss;
    return m;
}

} // namespace

void _ORV_ETcpPmtuArmRegrowTimerIfNeeded(ORV_ENGINE *Engine, ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    if (L->Mss >= L->Pmtu.OrigMss)
        return;
    const uint32_t iv = IsEngineTunnel(L->Flow) ? ORV_ECfg.LttPmtuRegrowMS : ORV_ECfg.PmtuRegrowMS;
    if (!iv) {
        L->Pmtu.NextRegrowTimeMS = 0;
        return;
    }
    const int32_t t = ORV_ETcpAdd(Engine->CurTime, iv);
    L->Pmtu.NextRegrowTimeMS = t ? t : 1;
}

void _ORV_ETcpPmtuTryRegrow(ORV_TCPLINK *Link, const ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    L->Pmtu.NextRegrowTimeMS = 0;
    if (L->Mss >= L->Pmtu.OrigMss)
        return;
    const uint32_t hdr = Headers(Segment);
    const uint32_t size = L->Mss + hdr;
    if (size >= 1500)
        return;
    const uint32_t up = StepUp(L->Flow->Key.IsV6, size);
    uint32_t m = up > hdr ? up - hdr : 0u;
    if (m > L->Pmtu.OrigMss)
        m = L->Pmtu.OrigMss;
    if (m <= L->Mss)
        return;
    SetMss(L, static_cast<uint16_t>(m));
    L->Pmtu.IsBHDetect = 0;
    L->Pmtu.IsRegrow = 1;
}

void _ORV_ETcpProcessPmtuProbeAckedPacket(ORV_ENGINE *Engine, ORV_TCPLINK *Link, const ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    if (Engine->Pmtud) {
        // The confirmed size is remembered for the destination; the cache refuses sizes outside
        // its range (the full 1500 among them), which then need no entry.
        uint32_t size = L->Mss + Headers(Segment);
        const uint32_t seg = static_cast<uint32_t>(Segment->L3HLen) + Segment->L4Len;
        if (seg > size)
            size = seg;
        const uint16_t mtu = static_cast<uint16_t>(size > 0xffff ? 0xffff : size);
        const uint8_t *ip = Segment->Head + Segment->L4Offset - Segment->L3HLen;
        if (L->Flow->Key.IsV6)
            ORV_EPmtuAddV6(Engine, L->Flow->Key.Viid, ip + 24, mtu);
        else
            ORV_EPmtuAddV4(Engine, L->Flow->Key.Viid, Rd32(ip + 16), mtu);
    }
    uint32_t m = ORV_ETcpPayload(Segment);
    if (m > L->Pmtu.OrigMss)
        m = L->Pmtu.OrigMss;
    if (m && m != L->Mss)
        SetMss(L, static_cast<uint16_t>(m));
    L->Pmtu.IsRegrow = 0;
    L->Pmtu.IsBHDetect = 0;
    _ORV_ETcpPmtuArmRegrowTimerIfNeeded(Engine, L);
    TellTunnel(L);
}

void ORV_ETcpOnPmtuUpdate(ORV_DFLOW DFlow, uint16_t Pmtu)
{
    ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(DFlow));
    ORV_FLOW_TCP_EXT *ext = static_cast<ORV_FLOW_TCP_EXT *>(f->Ext);
    ORV_TCPLINK *L = _ORV_DFlowIsLanToWan(DFlow) ? &ext->L2W.TcpLink : &ext->W2L;
    // Before the handshake there is no MSS to adapt, after the end nothing is sent any more.
    if (!L->Pmtu.OrigMss || L->State == LINK_INIT || L->State == LINK_TERMINATED)
        return;
    const uint32_t m = MssOfUnit(L, Pmtu);
    if (!m)
        return;
    const uint16_t old = L->Mss;
    if (m != old) {
        SetMss(L, static_cast<uint16_t>(m));
        if (m < old) {
            if (ORV_ETcpIsL2W(L))
                _ORV_ETcpPmtuScheduleWan(L);
            else
                _ORV_ETcpPmtuOutLan(L);
        }
    }
    L->Pmtu.IsBHDetect = 0;
    L->Pmtu.IsRegrow = 0;
    _ORV_ETcpPmtuArmRegrowTimerIfNeeded(f->Engine, L);
}

int32_t _ORV_ETcpLttInnerTcpPmtuUpdate(ORV_TCPLINK *Link, uint32_t InnerL2HdrLen)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(!ORV_ETcpIsL2W(L));
    const uint32_t m = MssOfUnit(L, ORV_ELttGetMaxUnit(L->Flow->Engine, L->Flow->Key.TunnelId, InnerL2HdrLen, TRUE));
    const int32_t old = L->Mss;
    if (m)
        ORV_ETcpUpdateW2LMss(L, static_cast<uint16_t>(m));
    return static_cast<int32_t>(L->Mss) - old;
}

void __ORV_ETcpGrowL2WMss(ORV_TCPLINK *Link, uint16_t NewMss)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    L->Cst.CWnd = _ORV_ETcpCWndMssGrow(L->Mss, NewMss, L->Cst.CWnd, L->MaxCWnd);
    if (L->IsMaxTxMode) {
        L->MinSsThresh = L->Cst.SsThresh = ORV_ECfg.MaxTxMinSsThresh;
    } else {
        const uint64_t k = L->IsConservative ? ORV_ECfg.MinSsThreshLow : ORV_ECfg.MinSsThreshHigh;
        const uint64_t v = k * NewMss;
        L->MinSsThresh = static_cast<uint32_t>(v > 0xffffffffu ? 0xffffffffu : v);
        if (L->Cst.SsThresh < L->MinSsThresh)
            L->Cst.SsThresh = L->MinSsThresh;
    }
    if (L->IsInFastRecovery) {
        ORV_TCPLINK_CONG &rec = l2w->LossTrack.Rec;
        rec.CWnd = _ORV_ETcpCWndMssGrow(L->Mss, NewMss, rec.CWnd, L->MaxCWnd);
        if (rec.SsThresh < L->MinSsThresh)
            rec.SsThresh = L->MinSsThresh;
    }
}

void __ORV_ETcpGrowW2LMss(ORV_TCPLINK *Link, uint16_t NewMss)
{
    ORV_TCPLINK *L = Link;
    if (L->Flow->Key.TunnelId)
        return;
    L->Cst.CWnd = _ORV_ETcpCWndMssGrow(L->Mss, NewMss, L->Cst.CWnd, L->MaxCWnd);
    if (L->Cst.SsThresh < L->MinSsThresh)
        L->Cst.SsThresh = L->MinSsThresh;
}

void _ORV_ETcpPmtuBlackHole(ORV_TCPLINK *Link, ORV_PACKET *Segment)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *s = Segment;
    ORV_FLOW *f = L->Flow;
    if (!f->Engine->Pmtud || s != L->Out.Send)
        return;
    s->Tcp.PmtuBHSendCnt = static_cast<uint8_t>(s->Tcp.PmtuBHSendCnt + 1);
    if (s->Tcp.PmtuBHSendCnt <= ORV_ECfg.PmtuMaxBHRetranCnt)
        return;
    const uint32_t size = static_cast<uint32_t>(s->L3HLen) + s->L4Len;
    const bool v6 = f->Key.IsV6;
    if (size <= (v6 ? 1280u : 576u))
        return;
    const uint32_t smaller = StepDown(v6, size);
    const uint32_t hdr = Headers(s);
    int64_t m = static_cast<int64_t>(smaller) - hdr;
    if (ORV_ETcpIsL2W(L) && IsEngineTunnel(f)) {
        const int64_t floor = v6 ? (f->IsV1Tunnel ? 1236 : 1284) : (f->IsV1Tunnel ? 552 : 580);
        if (m < floor)
            m = floor;
    }
    if (m <= 0 || m >= L->Mss)
        return;
    L->Mss = static_cast<uint16_t>(m);
    L->Pmtu.IsBHDetect = 1;
    L->Pmtu.IsRegrow = 0;
    L->Pmtu.NextRegrowTimeMS = 0;
    s->Tcp.PmtuBHSendCnt = 0;
}

void _ORV_ETcpPmtuScheduleWan(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(ORV_ETcpIsL2W(L));
    if (ORV_ListIsEmpty(&L->Out.RetranList) && L->Out.Send) {
        ORV_PACKET *first = nullptr;
        for (ORV_PACKET *q = L->Out.Send; q && q != L->Out.SendNext; q = q->Next)
            if (ORV_ETcpPayload(q) > L->Mss) {
                first = q;
                break;
            }
        if (first) {
            // What no longer fits goes again (cut by the sender); later segments that fit are
            // marked so the sender passes over them.
            ORV_PACKET *stop = L->Out.SendNext;
            for (ORV_PACKET *q = first; q && q != stop; q = q->Next) {
                if (q->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) {
                    const uint32_t pay = ORV_ETcpPayload(q);
                    L->Out.InFlight = L->Out.InFlight > pay ? L->Out.InFlight - pay : 0u;
                    q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_IN_FLIGHT);
                }
                if (q != first && ORV_ETcpPayload(q) <= L->Mss)
                    q->Tcp.FlowControlFlags |= ORV_TCP_FC_PMTU_RESENT;
            }
            L->Out.SendNext = first;
            L->Out.NextSendSeq = first->Tcp.Seq;
        }
    }
    TellTunnel(L);
    ORV_ETcpLinkOutput(L);
}

void _ORV_ETcpPmtuOutLan(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ETCP_ASSERT(!ORV_ETcpIsL2W(L));
    for (ORV_PACKET *q = L->Out.Send; q && q != L->Out.SendNext; q = q->Next)
        if (ORV_ETcpPayload(q) > L->Mss) {
            L->Out.SendNext = q;
            L->Out.NextSendSeq = q->Tcp.Seq;
            ORV_ETcpLinkOutput(L);
            return;
        }
}
