#include "engine/private/orvexEngineTcpFlowControl.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineRateLimit.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelMigrate.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
#include "engine/private/orvexEngineTcpTunnelV1.h"
#include "engine/private/orvexEngineTcpTunnelWin.h"
#include "engine/private/orvexEngineTcpLink.h"
#include "engine/private/orvexEngineTcpFlowControlSender.h"

void ORV_ETcpAssertFailed(const char *File, int Line, const char *What)
{
    fprintf(stderr, "engine invariant broken at %s:%d: %s\n", File, Line, What);
    abort();
}

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
constexpr uint16_t kOpFlagAcc = 0x200, kOpFlagInternal = 0x400, kOpFlagHold = 0x4000, kOpFlagNextAggr = 0x2000;
constexpr uint16_t kOpFlagLeftLtt = 0x800; // the packet has just come out of a tunnel
// What a link may hold of received data: so many queue limits (at least so many packets).
constexpr uint64_t kReceiveRoomQLimits = 4, kMinReceiveRoomPackets = 32;

inline int32_t Diff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}
inline int32_t Add(int32_t A, int64_t N)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) + static_cast<uint32_t>(N));
}
inline uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
inline uint32_t Rd32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}
inline void Wr16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
inline void Wr32(uint8_t *P, uint32_t V)
{
    Wr16(P, static_cast<uint16_t>(V >> 16));
    Wr16(P + 2, static_cast<uint16_t>(V));
}

inline ORV_FLOW *FlowOf(const ORV_PACKET *P)
{
    return static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(P->DFlow));
}
inline ORV_ENGINE *EngineOf(const ORV_TCPLINK *L)
{
    return L->Flow->Engine;
}
inline ORV_TCP_ENGINE_X *X(ORV_ENGINE *E)
{
    return E->Tcp.X;
}
inline uint8_t *Tcp(const ORV_PACKET *P)
{
    return P->Head + P->L4Offset;
}
inline uint32_t Payload(const ORV_PACKET *P)
{
    return P->L4Len > P->Tcp.HdrLen ? static_cast<uint32_t>(P->L4Len - P->Tcp.HdrLen) : 0u;
}
// End of the sequence space the packet covers, FIN counted.
inline int32_t SeqEnd(const ORV_PACKET *P)
{
    return Add(P->Tcp.Seq, Payload(P) + ((P->Tcp.Flags & kFin) ? 1u : 0u));
}
// The same with SYN counted too.
inline int32_t SeqEndSF(const ORV_PACKET *P)
{
    return Add(P->Tcp.Seq, Payload(P) + ((P->Tcp.Flags & (kFin | kSyn)) ? 1u : 0u));
}
inline bool IsTunnelFlow(const ORV_FLOW *F)
{
    return F->IsV1Tunnel || F->IsV2Tunnel;
}
inline ORV_TCPLINK_L2W *L2WOf(ORV_FLOW_TCP_EXT *Ext)
{
    return &Ext->L2W;
}
inline ORV_DFLOW DFlowOf(const ORV_TCPLINK *L)
{
    return _ORV_DFlowFromFlow(L->Flow, ORV_ETcpIsL2W(L) ? 0 : 1);
}
inline uint32_t PoolOf(const ORV_FLOW *F)
{
    return IsTunnelFlow(F) ? 1u : 0u;
}

// ---- checksums ----

// Whether a rewrite of the TCP header leaves the checksum as it is: the packet asks for it to be
// computed in full, or it is still partial (the completion behind the output sums the new bytes).
bool TcpSumNotKept(const QN_OPAQUE_PACKET *Op)
{
    return Op && ((Op->Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP) || ORV_BaseIsL4ChecksumPartial(Op));
}

uint32_t SumWords(const uint8_t *P, uint32_t Start, uint32_t End)
{
    uint32_t s = 0;
    for (uint32_t i = Start; i < End; i += 2) {
        uint16_t w;
        memcpy(&w, P + i, 2);
        s += w;
    }
    return s;
}
uint16_t Fold(uint32_t S)
{
    while (S >> 16)
        S = (S & 0xffff) + (S >> 16);
    return static_cast<uint16_t>(S);
}

// Rewrites Len bytes at Off of the TCP header and updates its checksum incrementally, word-aligned
// to the header (an odd offset takes the neighbouring bytes into both sums).
void RewriteTcpBytes(ORV_PACKET *P, uint32_t Off, const uint8_t *New, uint32_t Len)
{
    uint8_t *t = Tcp(P);
    if (TcpSumNotKept(P->OpaquePacket)) {
        memcpy(t + Off, New, Len);
        return;
    }
    const uint32_t start = Off & ~1u, end = (Off + Len + 1) & ~1u;
    const uint32_t oldSum = SumWords(t, start, end);
    memcpy(t + Off, New, Len);
    const uint32_t newSum = SumWords(t, start, end);
    uint16_t ck;
    memcpy(&ck, t + 16, 2);
    const uint32_t s = static_cast<uint16_t>(~ck) + static_cast<uint16_t>(~Fold(oldSum)) + Fold(newSum);
    ck = static_cast<uint16_t>(~Fold(s));
    memcpy(t + 16, &ck, 2);
}

// ---- calendars ----

void CalInit(ORV_CALENDAR *C, ORV_LIST *Bins, uint16_t N)
{
    C->BinCnt = N;
    C->CurrentBin = 0;
    C->NodeCnt = 0;
    C->Bins = Bins;
    for (uint16_t i = 0; i < N; i++)
        ORV_ListInit(&Bins[i]);
}

void CalRemove(ORV_CALENDAR *C, ORV_LIST *Node)
{
    if (!ORV_ListIsNodeLinked(Node))
        return;
    ORV_ListRemoveNode(Node);
    C->NodeCnt--;
}

void CalInsert(ORV_CALENDAR *C, ORV_LIST *Node, int32_t Ms)
{
    CalRemove(C, Node);
    uint32_t off = Ms <= 0 ? 0u : (static_cast<uint32_t>(Ms) + 31u) >> 5;
    if (off > static_cast<uint32_t>(C->BinCnt - 2))
        off = C->BinCnt - 2u;
    ORV_ListInsertTailNode(&C->Bins[(C->CurrentBin + off) % C->BinCnt], Node);
    C->NodeCnt++;
}

void CalIncrement(ORV_CALENDAR *C)
{
    C->CurrentBin = static_cast<uint16_t>((C->CurrentBin + 1) % C->BinCnt);
}

void PullTimer(ORV_ENGINE *E)
{
    const int32_t soon = Add(E->CurTime, ORV_TCP_TIMER_MS);
    if (Diff(E->Tcp.NextTimeoutTime, soon) > 0)
        E->Tcp.NextTimeoutTime = soon;
}

void ArmLinkTimer(ORV_TCPLINK *L, int32_t Ms)
{
    ORV_ENGINE *e = EngineOf(L);
    CalInsert(&X(e)->TcpCalendar, &L->TimerListNode, Ms);
    PullTimer(e);
}

// ---- send-scheduling levels ----

// Takes a link out of its send-scheduling list.
void _ORV_ETcpSchdListRemove(ORV_TCPLINK *L)
{
    if (ORV_ListIsNodeLinked(&L->SchdListNode)) {
        ORV_ListRemoveNode(&L->SchdListNode);
        if (L->SchdList == ORV_TCP_SCHD_TUNNEL || L->SchdList == ORV_TCP_SCHD_CFBLOCK ||
            L->SchdList == ORV_TCP_SCHD_POOLLOW)
            X(EngineOf(L))->TcpLinkCnt--;
    }
    L->SchdList = ORV_TCP_SCHD_MAX;
}

// Level POOLLOW: the throttle list of the flow's pool at the priority of the link's direction.
// The timer pass reopens the link's source when the pool has recovered.
void _ORV_ETcpSchdListInsertPoolLow(ORV_TCPLINK *L)
{
    ORV_TCP_ENGINE_X *x = X(EngineOf(L));
    const uint8_t prio = (ORV_ETcpIsL2W(L) ? L->Flow->Key.L2WPriority : L->Flow->Key.W2LPriority) & 7;
    ORV_ListInsertTailNode(&x->ThrottleList[PoolOf(L->Flow)][prio], &L->SchdListNode);
    x->TcpLinkCnt++;
    L->SchdList = ORV_TCP_SCHD_POOLLOW;
    PullTimer(EngineOf(L));
}

// ---- forward declarations of the pieces that call each other ----

void _ORV_ETcpSendPacket(ORV_TCPLINK *L, ORV_PACKET *P);
void _ORV_ETcpCreateAndSendAckOnlyPacket(ORV_TCPLINK *L, ORV_PACKET *Subject);
void _ORV_ETcpScheduleL2WTcpLink(ORV_TCPLINK *L);
void _ORV_ETcpProcessOutLan(ORV_TCPLINK *W2L);
void _ORV_ETcpTerminateLinkPair(ORV_TCPLINK *L);
ORV_STATUS _ORV_ETcpSendRstSeq(ORV_TCPLINK *L, int32_t Seq);
void _ORV_ETcpProcessInOrderFin(ORV_TCPLINK *L, const ORV_PACKET *Fin);
void _ORV_ETcpProcessReceiveQueue(ORV_TCPLINK *L);
void _ORV_ETcpUnblockedToSendMore(ORV_TCPLINK *L);

} // namespace

// ---- windows and acknowledgements ----

uint32_t _ORV_ETcpNegsumWinAck(const ORV_PACKET *Packet)
{
    return static_cast<uint16_t>(~Fold(SumWords(Tcp(Packet), 8, 16)));
}

void _ORV_ETcpUpdateChksumWinAck(ORV_PACKET *Packet, uint32_t NegSum)
{
    if (TcpSumNotKept(Packet->OpaquePacket))
        return;
    uint8_t *t = Tcp(Packet);
    uint16_t ck;
    memcpy(&ck, t + 16, 2);
    const uint32_t s = static_cast<uint16_t>(~ck) + NegSum + Fold(SumWords(t, 8, 16));
    ck = static_cast<uint16_t>(~Fold(s));
    memcpy(t + 16, &ck, 2);
}

// A window of about two round trips of what the far side takes away, so the partner's queue neither
// runs dry nor grows without bound: r = rttIn x min(the source's window, Cap) / rttOut, at least 32
// segments; 0 while the partner's queue stands far above r (the red light) or the pool is empty.
uint64_t _ORV_ETcpSRttBasedAdvWin(ORV_TCPLINK *Link, uint32_t Cap, int32_t RttIn, int32_t RttOut, uint32_t Free,
                                  uint32_t Mss)
{
    ORV_TCPLINK *pt = Link->Partner;
    const uint32_t src = Link->In.SrcWin < Cap ? Link->In.SrcWin : Cap;
    const uint64_t r =
        RttOut > 0 && RttIn > 0 ? static_cast<uint64_t>(RttIn) * src / static_cast<uint64_t>(RttOut) : 0u;
    uint64_t inventory = 0;
    if (pt->Out.Send && pt->Out.Tail) {
        const int32_t d = Diff(SeqEnd(pt->Out.Tail), pt->Out.Send->Tcp.Seq);
        inventory = d > 0 ? static_cast<uint64_t>(d) : 0u;
    }
    if (!pt->In.IsRedLight) {
        if (r < inventory / 4 || Free == 0)
            pt->In.IsRedLight = 1;
    } else if (inventory / 2 < r && Free > 32) {
        pt->In.IsRedLight = 0;
    }
    if (pt->In.IsRedLight)
        return 0;
    const uint64_t floor = static_cast<uint64_t>(32) * Mss;
    return 2 * r > floor ? 2 * r : floor;
}

uint16_t _ORV_ETcpComputeAdvWin(ORV_TCPLINK *Link, int32_t Ack)
{
    ORV_TCPLINK *pt = Link->Partner;
    ORV_FLOW *f = Link->Flow;
    ORV_ENGINE *e = f->Engine;
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(Link);
    const uint32_t pool = PoolOf(f);
    const uint32_t limit = pt->QLimit;
    const uint32_t queued = pt->In.NumOfPackets + pt->Out.NumOfPackets;
    const uint32_t avail = limit > queued ? limit - queued : 0;
    const uint32_t freePkts = ORV_EGetNumOfAvailablePackets(e, pool);
    const uint32_t mss = pt->Mss;
    const bool poolLow = ORV_EIsPacketPoolLow(e, pool) != FALSE;
    uint64_t win = 0;
    if (poolLow) {
        win = 0;
    } else if (ORV_ETcpIsL2W(Link)) {
        ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(Link);
        if (ext->Base.W2L.IsThrottle) {
            const int32_t d = Diff(Link->Out.AdvWinRightEdge, Ack);
            const uint32_t edge = d > 0 ? static_cast<uint32_t>(d) : 0u;
            l2w->IdealMaxAdvWin = l2w->InitialAdvWin > edge ? l2w->InitialAdvWin : edge;
            win = 0;
        } else {
            win = static_cast<uint64_t>(avail) * mss;
            // The host feeding a tunnel gets what the tunnel takes away over its round trip, and
            // nothing while the tunnel is missing or full.
            if (f->Key.TunnelId) {
                ORV_FLOW_TCP_EXT *t = ORV_ELttTunnelOfInner(f);
                if (!t || ORV_ELttIsTunnelFull(t)) {
                    win = 0;
                    // The host is held until the tunnel has room again: the link waits in the
                    // tunnel's schedule, whose turn reopens the window.
                    if (t && pt->SchdList != ORV_TCP_SCHD_TUNNEL && pt->State == LINK_ESTABLISHED)
                        ORV_ELttSchdFlow(t, pt);
                } else {
                    const ORV_TCPLINK &tl = t->L2W.TcpLink;
                    if (tl.SRtt && Link->SRtt)
                        win = _ORV_ETcpSRttBasedAdvWin(Link, tl.Cst.CWnd, Link->SRtt, tl.SRtt, avail, mss);
                }
            }
            if (!ext->Ltt && win > l2w->IdealMaxAdvWin)
                win = l2w->IdealMaxAdvWin;
            const uint32_t maxAdv = ORV_ECfg.MaxAdvWinWan;
            if (maxAdv || (l2w->MaxRxBpms && pt->SRtt > 0)) {
                const uint64_t pkts =
                    maxAdv ? maxAdv
                           : (static_cast<uint64_t>(l2w->MaxRxBpms) * static_cast<uint32_t>(pt->SRtt) + mss - 1) / mss;
                if (win > pkts * mss)
                    win = pkts * mss;
            }
        }
    } else {
        if (ext->Base.L2W.IsThrottle || !_ORV_ETcpIsClearedToSendMore(pt) || queued >= limit) {
            win = 0;
        } else {
            uint32_t qmax = ORV_ECfg.LanMaxBuff;
            int32_t rttIn = Link->SRtt, rttOut = pt->SRtt;
            uint64_t bound = ~0ull;
            // Into a tunnel the window answers to the tunnel's round trip and to what the tunnel
            // lets through, not to a LAN host's few segments: a fixed LAN window would hold the
            // flow to that many segments per tunnel round trip.
            if (f->Key.TunnelId) {
                bound = 0;
                if (ORV_FLOW_TCP_EXT *t = ORV_ELttTunnelOfInner(f)) {
                    bound = t->L2W.IdealMaxAdvWin;
                    qmax = 0;
                    rttIn = t->L2W.TcpLink.SRtt;
                    if (rttOut == 0)
                        rttOut = 1;
                }
            }
            if (qmax == 0 && rttIn != 0 && rttOut != 0)
                win = _ORV_ETcpSRttBasedAdvWin(Link, pt->Cst.CWnd, rttIn, rttOut, freePkts, mss);
            else
                win = static_cast<uint64_t>(qmax ? qmax : 16u) * mss;
            if (win > bound)
                win = bound;
        }
    }
    const uint32_t ws = Link->Out.WinScale;
    int32_t dist = Diff(Link->Out.AdvWinRightEdge, Ack);
    if (dist < 0)
        dist = 0;
    if (dist > 0x3FFFBFFF)
        dist = 0x3FFFBFFF;
    if (win > 0x3FFFBFFF)
        win = 0x3FFFBFFF;
    if (win < static_cast<uint64_t>(dist)) {
        const uint32_t rounded = ((mss + (1u << ws) - 1) >> ws) << ws;
        if (static_cast<uint32_t>(dist) < rounded) {
            Link->Out.AdvWinRightEdge = Ack;
            win = 0;
        } else {
            win = static_cast<uint32_t>(dist);
        }
    }
    if (win) {
        if (win < mss)
            win = mss;
        win += (1u << ws) - 1;
        const int32_t end = pt->In.Tail ? SeqEnd(pt->In.Tail) : pt->In.NextRecvSeq;
        const uint32_t spare = freePkts > 9 ? freePkts - 9 : 0;
        const int64_t room =
            static_cast<int64_t>(Diff(end, Ack)) + static_cast<int64_t>(mss) * (spare < avail ? spare : avail);
        if (room <= 0)
            win = 0;
        else if (static_cast<uint64_t>(room) < win)
            win = static_cast<uint64_t>(room);
    }
    uint64_t field = win >> ws;
    if (field > 0xffff)
        field = 0xffff;
    Link->Out.AdvWinRightEdge = Add(Ack, field << ws);
    // A window that cannot take one full segment holds the source as a closed one does (a
    // sender keeps back a partial segment until its persist timer), so it is reopened by a
    // window update in the same way.
    if (field && (field << ws) >= mss) {
        if (pt->In.IsThrottlingSrc) {
            pt->In.IsThrottlingSrc = 0;
            pt->In.IsThrottleJustOver = 1;
            pt->UnthrottleTimeMS = e->CurTime;
        }
    } else {
        pt->In.IsThrottlingSrc = 1;
        // Closed for the rate limiter: its manager reopens the window when the limit clears.
        ORV_ERateLimitThrottleFlow(e, &ext->Base, ORV_ETcpIsL2W(pt) ? FALSE : TRUE);
    }
    if (poolLow) {
        pt->IsPoolLowPending = 1;
        if (pt->SchdList == ORV_TCP_SCHD_MAX)
            _ORV_ETcpSchdListInsertPoolLow(pt);
    } else {
        pt->IsPoolLowPending = 0;
        if (pt->SchdList == ORV_TCP_SCHD_POOLLOW)
            _ORV_ETcpSchdListRemove(pt);
    }
    return static_cast<uint16_t>(field);
}

namespace {

void _ORV_ETcpSetAdvWin(ORV_TCPLINK *L, ORV_PACKET *P, int32_t Ack)
{
    ORV_TCPLINK *pt = L->Partner;
    uint16_t field;
    if (pt->State >= LINK_FINSEEN) {
        if (!L->Out.PrevAdvWin)
            L->Out.PrevAdvWin = static_cast<uint16_t>(pt->Mss >> L->Out.WinScale);
        field = L->Out.PrevAdvWin;
    } else if (pt->In.OutOfSeq && L->Out.PrevAdvWin) {
        field = L->Out.PrevAdvWin;
    } else {
        field = _ORV_ETcpComputeAdvWin(L, Ack);
        L->Out.PrevAdvWin = field;
    }
    Wr16(Tcp(P) + 14, field);
}

void _ORV_ETcpSetAck(ORV_TCPLINK *L, ORV_PACKET *P, int32_t Ack)
{
    const int32_t a = L->DeferFinAckCnt ? Add(Ack, -1) : Ack;
    uint8_t *t = Tcp(P);
    Wr32(t + 8, static_cast<uint32_t>(a));
    P->Tcp.Ack = a;
    t[13] |= kAck;
    P->Tcp.Flags |= kAck;
}

// Window and acknowledgement of a queued packet, with the checksum fixed around the rewrite.
void RewriteWinAck(ORV_TCPLINK *L, ORV_PACKET *P, int32_t Ack)
{
    const uint32_t neg = _ORV_ETcpNegsumWinAck(P);
    _ORV_ETcpSetAck(L, P, Ack);
    _ORV_ETcpSetAdvWin(L, P, Ack);
    _ORV_ETcpUpdateChksumWinAck(P, neg);
}

// ---- packets the engine builds ----

ORV_PACKET *_ORV_ETcpAcquireAndInitializePacket(ORV_TCPLINK *L, uint32_t L3Size)
{
    ORV_PACKET *p = ORV_EAcquirePacketTcp(DFlowOf(L), L3Size);
    if (!p)
        return nullptr;
    if (L->Out.IsIp4Df)
        p->Actions |= ORV_PACKET_ACTION_SET_DF;
    if (L->Out.IsTsEnabled && p->L4Offset + 32u <= p->OpaquePacket->EnvPacket.BufSize) {
        uint8_t *t = Tcp(p);
        static const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(t + 20, ts, sizeof(ts));
        p->Tcp.TsOffset = 24;
        p->Tcp.HdrLen = 32;
        p->L4Len = 32;
        t[12] = 0x80;
    }
    return p;
}

ORV_PACKET *_ORV_ETcpAcquirePacketWithinLimit(ORV_TCPLINK *L, uint32_t L3Size)
{
    ORV_ENGINE *e = EngineOf(L);
    ORV_PACKET *p = nullptr;
    // The last 8 packets of a pool are kept for received data.
    if (ORV_EGetNumOfAvailablePackets(e, PoolOf(L->Flow)) < 9)
        e->Statistics.TcpPacketLimitFails++;
    else
        p = _ORV_ETcpAcquireAndInitializePacket(L, L3Size);
    if (!p) {
        ORV_FLOW_KEY k;
        ORV_EFlowKeyFromFlowKeyI(&k, &L->Flow->Key);
        ORV_BasePcapLogMarker(e->OpaqueEngine, ORV_ETcpIsL2W(L) ? L->Flow->WanIfIndex : L->Flow->LanIfIndex, &k,
                              ORV_ETCP_MARKER_LIMIT_FAIL, 0);
    }
    return p;
}

// The platform packet's data ends where the TCP segment ends.
void FitTail(ORV_PACKET *P)
{
    QN_ENV_PACKET &env = P->OpaquePacket->EnvPacket;
    env.Tail = env.Buf + P->L4Offset + P->L4Len;
    env.DataLen = static_cast<uint16_t>(env.Tail - env.Data);
}

// Timestamps of a packet the link sends: the other host's latest value and the echo of this
// host's latest; then the packet is finalised.
void _ORV_ETcpUpdatePacket(ORV_TCPLINK *L, ORV_PACKET *P)
{
    if (L->Out.IsTsEnabled && P->Tcp.TsOffset && P->Tcp.TsOffset + 8u <= P->Tcp.HdrLen) {
        uint8_t v[8];
        memcpy(v, &L->Partner->Out.NetTsRecent, 4);
        memcpy(v + 4, &L->Out.NetTsRecent, 4);
        if (memcmp(Tcp(P) + P->Tcp.TsOffset, v, 8) != 0)
            RewriteTcpBytes(P, P->Tcp.TsOffset, v, 8);
    }
    ORV_EUpdatePacket(P);
}

void _ORV_ETcpSetIpIdForV4(ORV_TCPLINK *L, QN_OPAQUE_PACKET *Op)
{
    ORV_FLOW *f = L->Flow;
    if (f->Key.IsV6)
        return;
    ORV_ENGINE *e = f->Engine;
    uint16_t id;
    if (L->Out.IsIp4Df) {
        if (L->State < LINK_ESTABLISHED)
            return;
        id = ++L->Out.DfIp4Id;
    } else {
        id = ++e->Ip4Id;
    }
    QN_ENV_PACKET &env = Op->EnvPacket;
    if (env.L3Offset + 20u > static_cast<uint32_t>(env.Tail - env.Buf))
        return;
    uint8_t *ip = env.Buf + env.L3Offset;
    uint16_t oldw, neww, ck;
    memcpy(&oldw, ip + 4, 2);
    Wr16(ip + 4, id);
    memcpy(&neww, ip + 4, 2);
    if (!(Op->Flags & ORV_TRANSIT_FLAG_CHKSUM_IP)) {
        memcpy(&ck, ip + 10, 2);
        const uint32_t s = static_cast<uint16_t>(~ck) + static_cast<uint16_t>(~oldw) + neww;
        ck = static_cast<uint16_t>(~Fold(s));
        memcpy(ip + 10, &ck, 2);
    }
}

// Sends toward the WAN host and charges the flow's shaper: data under the L2W priority, ACKs
// under the W2L priority (flows carried in a tunnel are charged by the tunnel).
ORV_STATUS _ORV_ETcpSendWanPrio(ORV_TCPLINK *L, QN_OPAQUE_PACKET *Op, uint8_t Priority)
{
    _ORV_ETcpSetIpIdForV4(L, Op);
    ORV_FLOW *f = L->Flow;
    ORV_ENGINE *e = f->Engine;
    // A tunnel's packets carry its extra header bytes on the wire too: the shaper pays for them.
    const uint32_t wire = uint32_t(Op->L2Len) + ORV_ETcpExtOf(L)->LttD.ExtraHeaderBytes;
    const uint16_t len =
        ORV_BaseGetRealL2Length(e->OpaqueEngine, f->WanIfIndex, static_cast<uint16_t>(wire < 0xffff ? wire : 0xffff));
    const ORV_STATUS st = ORV_ESendFlowPacketWan(f, Op);
    if (ORV_StatusIsFailure(st)) {
        e->Statistics.Tcp.IntfWanOutDiscards++;
        return st;
    }
    if (!f->Key.TunnelId)
        if (ORV_SCHEDULER *s = ORV_ESchdGetScheduler(e, f->ShaperId))
            ORV_ESchdShaperCharge(s, Priority & 7, FALSE, len);
    return st;
}

ORV_STATUS _ORV_ETcpSendWan(ORV_TCPLINK *L, QN_OPAQUE_PACKET *Op)
{
    return _ORV_ETcpSendWanPrio(L, Op, L->Flow->Key.L2WPriority);
}

// A segment of a connection carried in a tunnel goes into that tunnel as its own record.
ORV_STATUS _ORV_ETcpSendOpaquePacketIntoTunnel(ORV_FLOW *F, QN_OPAQUE_PACKET *Op)
{
    ORV_ENGINE *e = F->Engine;
    ORV_FLOW_TCP_EXT *t = ORV_ELttTunnelOfInner(F);
    if (!t) {
        ORV_ESendIcmpUnreachFlow(e, Op, F, 0);
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Op);
        e->Statistics.Ltt.NoTunnelDiscards++;
        return ORV_STATUS_NOTUNNEL;
    }
    if (ORV_ELttIsTunnelFull(t)) {
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Op);
        e->Statistics.Ltt.TunnelFullDiscards++;
        return ORV_STATUS_TUNNELFULL;
    }
    ORV_PACKET *p = ORV_EOpaquePacketToEnginePacket(F, Op);
    if (!p) {
        e->Statistics.Tcp.PacketPoolLowDiscards++;
        return ORV_STATUS_NOMOREPACKETS;
    }
    const int r = ORV_ELttSendIntoV2Tunnel(t, p);
    if (r == 0)
        return ORV_STATUS_OK;
    if (r > 0) {
        ORV_ESendIcmpUnreachFlow(e, p->OpaquePacket, F, static_cast<uint32_t>(r));
        e->Statistics.Ltt.TunnelMtuDiscards++;
    } else {
        e->Statistics.Tcp.PacketPoolLowDiscards++;
    }
    ORV_EReleasePacket(p);
    return r > 0 ? ORV_STATUS_OFFLIMIT : ORV_STATUS_NOMOREPACKETS;
}

ORV_STATUS _ORV_ETcpSendLanOrTunnel(ORV_TCPLINK *L, QN_OPAQUE_PACKET *Op)
{
    _ORV_ETcpSetIpIdForV4(L, Op);
    ORV_FLOW *f = L->Flow;
    if (f->Key.TunnelId)
        return _ORV_ETcpSendOpaquePacketIntoTunnel(f, Op);
    // A tunnel flow has no LAN host: what its machinery would tell one stays here.
    if (IsTunnelFlow(f)) {
        ORV_BaseFreeOpaquePacket(f->Engine->OpaqueEngine, Op);
        return ORV_STATUS_CONSUMED;
    }
    const ORV_STATUS st = ORV_ESendFlowPacketLan(f, Op);
    if (ORV_StatusIsFailure(st))
        f->Engine->Statistics.Tcp.IntfLanOutDiscards++;
    return st;
}

ORV_STATUS _ORV_ETcpSendOpaquePacketLan(ORV_TCPLINK *W2L, QN_OPAQUE_PACKET *Op)
{
    ORV_ENGINE *e = EngineOf(W2L);
    if (Op->Flags & kOpFlagHold) {
        e->Statistics.Tcp.AccClsfSendDiscards++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Op);
        return ORV_STATUS_CLSFDISCARD;
    }
    return _ORV_ETcpSendLanOrTunnel(W2L, Op);
}

BOOL _ORV_ETcpSchdListInsertTransmit(ORV_TCPLINK *L);

inline ORV_PACKET_BASE *SendListFirst(ORV_TCPLINK_L2W *L2W)
{
    return QN_CONTAINER_OF(L2W->SendList.Next, ORV_PACKET_BASE, ListNode);
}

// Gives queued packet bases back (with their platform packets).
void _ORV_ETcpReleasePacketBaseList(ORV_LIST *List, ORV_SCHD_AGGR *Aggr)
{
    if (!List->Next)
        return;
    while (!ORV_ListIsEmpty(List)) {
        ORV_PACKET_BASE *b = QN_CONTAINER_OF(List->Next, ORV_PACKET_BASE, ListNode);
        ORV_ListRemoveNode(&b->ListNode);
        ORV_EReleasePacketBase(b, Aggr);
    }
}

// Sends the first packet the engine built for the WAN host (a relayed RST, a probe, a segment
// passed through): a held packet with the next-aggregate mark waits for the next turn, a held
// one without it goes.
ORV_TCP_RES _ORV_ETcpSendSendListWan(ORV_ENGINE *E, ORV_TCPLINK *L2W)
{
    ORV_PACKET_BASE *b = SendListFirst(ORV_ETcpL2W(L2W));
    QN_OPAQUE_PACKET *op = b->OpaquePacket;
    if (op->Flags & kOpFlagHold) {
        if (op->Flags & kOpFlagNextAggr) {
            E->Statistics.Tcp.AccClsfNoSends++;
            op->Flags &= static_cast<uint16_t>(~(kOpFlagHold | kOpFlagNextAggr));
            return ORV_TCP_RES_NEXT_AGGR;
        }
        E->Statistics.Tcp.AccClsfSendDiscards++;
        ORV_ListRemoveNode(&b->ListNode);
        ORV_EReleasePacketBase(b, L2W->Flow->SchdAggr);
        return ORV_TCP_RES_NEXT_FLOW;
    }
    ORV_ListRemoveNode(&b->ListNode);
    b->OpaquePacket = nullptr;
    ORV_EReleasePacketBase(b, L2W->Flow->SchdAggr);
    return ORV_StatusIsFailure(_ORV_ETcpSendWan(L2W, op)) ? ORV_TCP_RES_FAILED : ORV_TCP_RES_OK;
}

// A packet the engine built or passed through for the WAN host joins the link's send list, which
// the link's next transmit turn sends before its data. A flow no scheduler serves sends at once,
// and so does a caller outside the engine's run step (no scheduler pass follows it).
void _ORV_ETcpScheduleOpaquePacketWan(ORV_TCPLINK *L2W, QN_OPAQUE_PACKET *Op)
{
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L2W);
    ORV_FLOW *f = L2W->Flow;
    if (!f->Engine->InUse || !f->SchdAggr || f->Key.TunnelId || !ORV_ESchdGetScheduler(f->Engine, f->ShaperId)) {
        _ORV_ETcpSendWan(L2W, Op);
        return;
    }
    ORV_PACKET_BASE *b = ORV_EOpaquePacketToPacketBase(DFlowOf(L2W), Op, f->SchdAggr);
    if (!b)
        return; // the platform packet went with the failure
    ORV_ListInsertTailNode(&l2w->SendList, &b->ListNode);
    if (L2W->SchdList >= ORV_TCP_SCHD_CFBLOCK)
        _ORV_ETcpSchdListInsertTransmit(L2W);
}

void _ORV_ETcpSchedulePacketWan(ORV_TCPLINK *L2W, ORV_PACKET *P)
{
    _ORV_ETcpUpdatePacket(L2W, P);
    _ORV_ETcpScheduleOpaquePacketWan(L2W, ORV_EDetachOpaquePacket(P));
}

void _ORV_ETcpSendPacket(ORV_TCPLINK *L, ORV_PACKET *P)
{
    if (ORV_ETcpIsL2W(L)) {
        _ORV_ETcpSchedulePacketWan(L, P);
        return;
    }
    _ORV_ETcpUpdatePacket(L, P);
    _ORV_ETcpSendOpaquePacketLan(L, ORV_EDetachOpaquePacket(P));
}

// ---- ACK-only packets ----

// Subject: the first packet of the held run the SACK option reports first; null for the newest.
QN_OPAQUE_PACKET *_ORV_ETcpCreateAckOnlyOpaquePacket(ORV_TCPLINK *L, int32_t Ack, ORV_PACKET *Subject = nullptr)
{
    ORV_PACKET *p = _ORV_ETcpAcquirePacketWithinLimit(L, 120);
    if (!p)
        return nullptr;
    uint8_t *t = Tcp(p);
    p->Tcp.Seq = L->Out.NextSendSeq;
    Wr32(t + 4, static_cast<uint32_t>(p->Tcp.Seq));
    _ORV_ETcpSetAck(L, p, Ack);
    _ORV_ETcpSetAdvWin(L, p, Ack);
    // Toward a WAN host that takes SACK, held data beyond a hole is reported: the run that just
    // changed, or the newest run (the last packet of a run points at its first).
    if (ORV_ETcpIsL2W(L) && L->Out.CanSendSack && L->Partner->In.OutOfSeq) {
        ORV_PACKET *top = Subject ? Subject : ORV_ETcpRx(L->Partner->In.Tail)->Bunch;
        _ORV_ETcpAttachSackOption(L, p, top ? top : L->Partner->In.OutOfSeq);
    }
    FitTail(p);
    _ORV_ETcpUpdatePacket(L, p);
    return ORV_EDetachOpaquePacket(p);
}

void _ORV_ETcpCreateAndSendAckOnlyPacketLan(ORV_TCPLINK *W2L)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(W2L);
    if (ext->Ltt || W2L->DeferFinAckCnt)
        return;
    QN_OPAQUE_PACKET *op = _ORV_ETcpCreateAckOnlyOpaquePacket(W2L, W2L->Partner->In.NextRecvSeq);
    if (op)
        _ORV_ETcpSendOpaquePacketLan(W2L, op);
}

// Where an ACK toward the WAN host is charged: the shaper of the flow and its WAN-to-LAN
// priority (no shaper for a flow carried in a tunnel, which the tunnel charges), and whether that
// priority's outbound bucket was in debt before the ACK went (it then counts as an extra one
// against the inbound test).
struct AckCharge {
    ORV_SCHEDULER *S = nullptr;
    uint8_t Priority = 0;
    bool OutShort = false;
    // The inbound bucket's limit test before the charge (tokens above half its burst); a
    // priority without a bucket has no limit.
    bool InLimited = false;
    int32_t InRoom = 0;
};

AckCharge AckChargeOf(const ORV_TCPLINK *L2W)
{
    AckCharge c;
    const ORV_FLOW *f = L2W->Flow;
    if (f->Key.TunnelId)
        return c;
    c.S = ORV_ESchdGetScheduler(f->Engine, f->ShaperId);
    if (!c.S)
        return c;
    c.Priority = f->Key.W2LPriority & 7;
    const uint8_t i = c.S->Shaper.PriorityToIndex[c.Priority];
    c.OutShort = i < c.S->Shaper.BucketCnt && c.S->Shaper.Out[i].TokenBytes < 0;
    // Without the shaper flag the scheduler bypasses the buckets: nothing limits the ACKs.
    c.InLimited = (f->Engine->Flags & ORV_ENGINE_FLAG_SHAPER) && i < c.S->Shaper.BucketCnt;
    if (c.InLimited)
        c.InRoom = ORV_ShaperLimitTokens(&c.S->Shaper.In[i]);
    return c;
}

// An ACK that went toward the WAN host charges the inbound buckets of the flow's WAN-to-LAN
// priority with the bytes it newly acknowledges: the WAN host sends no faster than the inbound
// rate lets these ACKs go.
void ChargeAckInbound(const AckCharge &C, int32_t Ack, int32_t Last)
{
    if (!C.S)
        return;
    const uint8_t i = C.S->Shaper.PriorityToIndex[C.Priority];
    if (C.OutShort && i < C.S->Shaper.BucketCnt && C.S->Shaper.ExtraAcks[i] < 0xff)
        C.S->Shaper.ExtraAcks[i]++;
    const int32_t bytes = Diff(Ack, Last);
    if (bytes > 0)
        ORV_ESchdShaperCharge(C.S, C.Priority, TRUE, static_cast<uint32_t>(bytes));
}

// An ACK toward the WAN host, sent now: released by the scheduler, or around the handshake and
// the end of the connection. The window offered to the WAN host grows with every new
// acknowledgement.
void SendAckWan(ORV_FLOW_TCP_EXT *Ext, int32_t Ack, ORV_PACKET *Subject = nullptr)
{
    ORV_TCPLINK *l2w = &Ext->L2W.TcpLink;
    const int32_t last = Ext->Base.LastSentAck;
    QN_OPAQUE_PACKET *op = _ORV_ETcpCreateAckOnlyOpaquePacket(l2w, Ack, Subject);
    if (!op)
        return;
    // An acknowledgement over data a real-time tunnel skipped says so with PSH, and so do its
    // repeats until a newer one goes.
    if (Ext->Ltt && Ext->Base.HasSentAck && Diff(Ack, last) > 0)
        Ext->LttD.IsReSkipAck = 0;
    if (Ext->Ltt && (Ext->LttD.IsSkipAck || Ext->LttD.IsReSkipAck)) {
        QN_ENV_PACKET &env = op->EnvPacket;
        if (env.L4Offset > env.L3Offset && uint32_t(env.L4Offset) + 20u <= static_cast<uint32_t>(env.Tail - env.Buf)) {
            env.Buf[env.L4Offset + 13] |= kPsh;
            op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
        }
    }
    const AckCharge charge = AckChargeOf(l2w);
    if (ORV_StatusIsFailure(_ORV_ETcpSendWanPrio(l2w, op, l2w->Flow->Key.W2LPriority)))
        return;
    const int32_t a = l2w->DeferFinAckCnt ? Add(Ack, -1) : Ack;
    ChargeAckInbound(charge, Ext->Base.HasSentAck ? a : last, last);
    if (Ext->LttD.IsSkipAck) {
        Ext->LttD.IsSkipAck = 0;
        Ext->LttD.IsReSkipAck = 1;
    }
    // The window grows only while the inbound bucket covers the ACKs still pending: a WAN host
    // held back by the inbound rate is not offered more room to send into.
    const bool covered = !charge.InLimited || Diff(Ext->Base.LastQueuedAck, a) <= charge.InRoom;
    if (Ext->Base.HasSentAck && Diff(a, last) > 0 && covered) {
        const uint32_t step = static_cast<uint32_t>(Diff(a, last));
        // A tunnel's window opens four times as fast: the connections it carries share it.
        const uint64_t grow = static_cast<uint64_t>(step > Ext->W2L.Mss ? step : Ext->W2L.Mss) * (Ext->Ltt ? 4u : 1u);
        uint64_t cand = static_cast<uint64_t>(Ext->L2W.IdealMaxAdvWin) + grow;
        uint64_t cap = 0x7fffffffu;
        // The window follows the inbound rate of the flow's own priority, the one its ACKs are
        // charged to; a priority without a bucket has no rate to hold the window to.
        if (charge.InLimited) {
            const ORV_SHAPER &sh = charge.S->Shaper;
            cap = static_cast<uint64_t>(sh.In[sh.PriorityToIndex[charge.Priority]].Bpms) *
                  static_cast<uint64_t>(l2w->SRtt + 25) * 4u;
            if (cap > 0x7ffffffeu)
                cap = 0x7fffffffu;
            if (cap < 0xffff)
                cap = 0xffff;
        }
        if (cand > cap)
            cand = cap;
        if (cand > Ext->L2W.IdealMaxAdvWin)
            Ext->L2W.IdealMaxAdvWin = static_cast<uint32_t>(cand);
    }
    Ext->Base.LastSentAck = a;
    // The newest value still pending in the ring stays the one the next ACK is queued after: set
    // back to this one, the next step was added on top of the pending values and acknowledged
    // data the WAN host had not sent yet.
    if (!Ext->Base.HasSentAck || Diff(a, Ext->Base.LastQueuedAck) > 0)
        Ext->Base.LastQueuedAck = a;
    Ext->Base.HasSentAck = 1;
}

// The pending-ACK ring: Length values, the first StartAck, each next one the previous plus the
// next increment from AckDiff[Start], AckDiff[Start + 1], ... modulo AckSlots.
void AckRingPop(ORV_TCPLINK_ACK &A)
{
    if (!A.Length)
        return;
    if (--A.Length) {
        A.StartAck = Add(A.StartAck, A.AckDiff[A.Start]);
        A.Start = static_cast<uint16_t>((A.Start + 1) % A.AckSlots);
    }
}

void AckRingPush(ORV_FLOW_TCP_EXT *Ext, int32_t Ack)
{
    ORV_TCPLINK_ACK &a = Ext->L2W.AckSchd;
    const int32_t d = Diff(Ack, Ext->Base.LastQueuedAck);
    if (a.Length > 0 && d >= 0 && d < 65536) {
        if (d) {
            if (a.Length == 1) {
                a.AckDiff[a.Start] = static_cast<uint16_t>(d);
                a.Length = 2;
            } else {
                const uint16_t last = static_cast<uint16_t>((a.Start + a.Length - 2) % a.AckSlots);
                const uint32_t limit = a.Length > a.AckSlots * 3u / 4u ? 4096u
                                       : a.Length > a.AckSlots / 2u    ? 2048u
                                                                       : 1024u;
                if (a.AckDiff[last] < limit && a.AckDiff[last] + static_cast<uint32_t>(d) <= 0xffffu) {
                    a.AckDiff[last] = static_cast<uint16_t>(a.AckDiff[last] + d); // small steps merge
                } else if (a.Length < a.AckSlots + 1u) {
                    a.AckDiff[(a.Start + a.Length - 1) % a.AckSlots] = static_cast<uint16_t>(d);
                    a.Length++;
                } else { // full: the oldest value goes
                    a.StartAck = Add(a.StartAck, a.AckDiff[a.Start]);
                    a.AckDiff[a.Start] = static_cast<uint16_t>(d);
                    a.Start = static_cast<uint16_t>((a.Start + 1) % a.AckSlots);
                }
            }
        }
        Ext->Base.LastQueuedAck = Ack;
        if (a.IsDatoArmed && a.Length > 1) {
            while (a.Length > 1)
                AckRingPop(a);
        }
        return;
    }
    Ext->Base.LastQueuedAck = a.StartAck = Ack;
    a.Start = 0;
    a.Length = 1;
}

// Releases the flow's ACKs to the scheduler: the L2W link joins the ACK list of its aggregate
// at the W2L priority. FALSE when no scheduler serves the flow.
BOOL _ORV_ETcpAckListInsert(ORV_TCPLINK *L2W)
{
    ORV_FLOW *f = L2W->Flow;
    ORV_TCPLINK_ACK &ak = ORV_ETcpL2W(L2W)->AckSchd;
    if (ORV_ListIsNodeLinked(&ak.ListNode))
        return TRUE;
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(f->Engine, f->ShaperId);
    if (!s || !f->SchdAggr || f->Key.TunnelId)
        return FALSE;
    const uint8_t p = f->Key.W2LPriority & 7;
    ORV_SCHD_AGGR_ACK &a = f->SchdAggr->Ack[p];
    ORV_ListInsertTailNode(&a.TcpLinkList, &ak.ListNode);
    if (!ORV_ListIsNodeLinked(&a.AggrNode))
        ORV_ListInsertTailNode(&s->Ack[p].AggrList, &a.AggrNode);
    return TRUE;
}

void _ORV_ETcpAckListRemove(ORV_TCPLINK *L2W)
{
    ORV_TCPLINK_ACK &ak = ORV_ETcpL2W(L2W)->AckSchd;
    if (ORV_ListIsNodeLinked(&ak.ListNode))
        ORV_ListRemoveNode(&ak.ListNode);
}

// The acknowledgement number of an ACK-only packet the engine built.
int32_t OpaqueAckOf(const QN_OPAQUE_PACKET *Op)
{
    const QN_ENV_PACKET &env = Op->EnvPacket;
    const uint8_t *ip = env.Buf + env.L3Offset;
    const uint32_t l3 = (ip[0] >> 4) == 6 ? 40u : (ip[0] & 0xfu) * 4u;
    return static_cast<int32_t>(Rd32(ip + l3 + 8));
}

ORV_PACKET_BASE *AckBaseOf(ORV_LIST *Node)
{
    return QN_CONTAINER_OF(Node, ORV_PACKET_BASE, ListNode);
}

void DropAckBase(ORV_ENGINE *E, ORV_TCPLINK_ACK &A, ORV_PACKET_BASE *B)
{
    ORV_ListRemoveNode(&B->ListNode);
    ORV_BaseFreeOpaquePacket(E->OpaqueEngine, B->OpaquePacket);
    ORV_EReleaseRawPacketBase(B);
    if (A.AckPacketCnt)
        A.AckPacketCnt--;
}

// Frees every explicit ACK packet still queued toward the WAN host.
void ReleaseAckPackets(ORV_ENGINE *E, ORV_TCPLINK_ACK &A)
{
    if (!A.AckPacketList.Next)
        return;
    while (!ORV_ListIsEmpty(&A.AckPacketList))
        DropAckBase(E, A, AckBaseOf(A.AckPacketList.Next));
    A.AckPacketCnt = 0;
}

// Queues an explicit ACK packet (a duplicate ACK with its SACK blocks, a repeat, a window
// update) toward the WAN host behind the flow's pending ACKs; the scheduler sends it under the
// shaper. Of a run of unchanged repeats beyond DLDupAckMostCnt the older ones go.
void _ORV_ETcpScheduleAckOnlyPacketWan(ORV_TCPLINK *L2W, QN_OPAQUE_PACKET *Op)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L2W);
    ORV_ENGINE *e = L2W->Flow->Engine;
    ORV_TCPLINK_ACK &a = ext->L2W.AckSchd;
    ext->Base.LastQueuedAck = OpaqueAckOf(Op);
    a.IsDelayedAck = a.IsDatoArmed = 0;
    a.Start = a.Length = 0;
    ORV_PACKET_BASE *b = ORV_EAcquireRawPacketBase(e);
    if (!b) {
        e->Statistics.AcquirePacketBaseFails++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Op);
        if (ORV_ListIsEmpty(&a.AckPacketList))
            _ORV_ETcpAckListRemove(L2W);
        return;
    }
    b->DFlow = DFlowOf(L2W);
    b->OpaquePacket = Op;
    ORV_ListInsertTailNode(&a.AckPacketList, &b->ListNode);
    a.AckPacketCnt++;
    const uint32_t most = ORV_ECfg.DLDupAckMostCnt;
    if (a.AckPacketCnt <= most)
        return;
    for (ORV_LIST *n = a.AckPacketList.Next; n != &a.AckPacketList && a.AckPacketCnt > most;) {
        ORV_LIST *next = n->Next;
        QN_OPAQUE_PACKET *op = AckBaseOf(n)->OpaquePacket;
        if (op->Flags & 0x8000u) {
            op->Flags &= static_cast<uint16_t>(~0x8000u);
            if (n->Prev != &a.AckPacketList)
                DropAckBase(e, a, AckBaseOf(n->Prev));
        }
        n = next;
    }
}

// Queues an advance ACK toward the WAN host in the flow's ring; the scheduler releases it
// under the shaper. A flow no scheduler serves sends it at once.
void _ORV_ETcpScheduleAdvanceAckWan(ORV_FLOW_TCP_EXT *Ext, int32_t Ack)
{
    ORV_TCPLINK_ACK &a = Ext->L2W.AckSchd;
    a.LastAckSchdTime = Ext->L2W.TcpLink.Flow->Engine->CurTime;
    // A new acknowledgement makes the queued explicit ACKs stale.
    ReleaseAckPackets(Ext->L2W.TcpLink.Flow->Engine, a);
    // Around the handshake and the end of the connection ACKs leave at once: the last one must
    // not wait behind a pair that is being taken down.
    // A repeat of the last acknowledgement (a resent ACK or a window update) goes as it is.
    if (!a.AckDiff || !Ext->Base.HasSentAck || Ext->L2W.TcpLink.DeferFinAckCnt || Ext->W2L.State > LINK_ESTABLISHED ||
        (!a.Length && Ack == Ext->Base.LastSentAck)) {
        a.Length = 0;
        _ORV_ETcpAckListRemove(&Ext->L2W.TcpLink);
        SendAckWan(Ext, Ack);
        return;
    }
    AckRingPush(Ext, Ack);
    // A delayed ACK waits for its deadline (the S-timer releases it); others are released now.
    if (a.IsDelayedAck && a.IsDatoArmed) {
        if (Diff(Ext->L2W.TcpLink.Flow->Engine->CurTime, a.DatoTime) < 0)
            return;
        a.IsDelayedAck = 0;
    }
    a.IsDatoArmed = 0;
    a.IsDelayedAck = 0;
    if (!_ORV_ETcpAckListInsert(&Ext->L2W.TcpLink)) {
        a.Length = 0;
        SendAckWan(Ext, Ack);
    }
}

void _ORV_ETcpCreateAndSendAckOnlyPacket(ORV_TCPLINK *L, ORV_PACKET *Subject)
{
    if (!ORV_ETcpIsL2W(L)) {
        _ORV_ETcpCreateAndSendAckOnlyPacketLan(L);
        return;
    }
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    const int32_t ack = L->Partner->In.NextRecvSeq;
    if (L->State > LINK_SYNSEEN && !L->Partner->In.OutOfSeq &&
        !(ext->Base.HasSentAck && ack == ext->Base.LastSentAck)) {
        _ORV_ETcpScheduleAdvanceAckWan(ext, ack);
        return;
    }
    // Duplicate ACKs over held out-of-order data, challenge ACKs and window updates repeat the
    // last acknowledgement: on an established pair they queue as explicit ACK packets for the
    // scheduler; around the handshake and the end, or without a scheduler, they leave at once.
    if (L->State == LINK_ESTABLISHED && ext->W2L.State <= LINK_ESTABLISHED && !L->DeferFinAckCnt &&
        ext->Base.HasSentAck && ext->L2W.AckSchd.AckPacketList.Next && _ORV_ETcpAckListInsert(L)) {
        if (QN_OPAQUE_PACKET *op = _ORV_ETcpCreateAckOnlyOpaquePacket(L, ack, Subject))
            _ORV_ETcpScheduleAckOnlyPacketWan(L, op);
        else if (ORV_ListIsEmpty(&ext->L2W.AckSchd.AckPacketList) && !ext->L2W.AckSchd.Length)
            _ORV_ETcpAckListRemove(L);
        return;
    }
    ext->L2W.AckSchd.Length = 0;
    _ORV_ETcpAckListRemove(L);
    SendAckWan(ext, ack, Subject);
}

// The ACK decision after new data arrived on Link.
void STimerInsert(ORV_TCPLINK_L2W *L2W, int32_t Ms);

// The acknowledgement of a connection carried in a tunnel goes back through the tunnel, where
// each one is a record the tunnel delivers reliably and in order: one goes when the window opens
// or closes, or once the acknowledgement passed a quarter of the window offered with the last one
// (never so late that the sender is left with less than two segments of that window).
void _ORV_ETcpProcessReplyAckLttInnerLan(ORV_TCPLINK *L2W, int32_t Ack, uint16_t Win)
{
    ORV_TCPLINK *w = L2W->Partner;
    const bool flips = (Win == 0) != (w->Out.PrevAdvWin == 0);
    if (!flips && Diff(Ack, w->Out.U.AckThresh) < 0)
        return;
    ORV_PACKET *p = _ORV_ETcpAcquirePacketWithinLimit(w, 120);
    if (!p)
        return;
    uint8_t *t = Tcp(p);
    p->Tcp.Seq = w->Out.NextSendSeq;
    Wr32(t + 4, static_cast<uint32_t>(p->Tcp.Seq));
    _ORV_ETcpSetAck(w, p, Ack);
    Wr16(t + 14, Win);
    FitTail(p);
    _ORV_ETcpUpdatePacket(w, p);
    if (ORV_StatusIsFailure(_ORV_ETcpSendLanOrTunnel(w, ORV_EDetachOpaquePacket(p))))
        return;
    const uint64_t bytes = static_cast<uint64_t>(Win) << w->Out.WinScale;
    const int64_t gap = static_cast<int64_t>(Diff(w->Out.U.WinRightEdge, Ack)) - 2 * static_cast<int64_t>(L2W->Mss);
    uint64_t step = 0;
    if (gap > 0) {
        step = bytes >> ORV_ECfg.LttInnerAckWinDivShift;
        if (step > static_cast<uint64_t>(gap))
            step = static_cast<uint64_t>(gap);
    }
    w->Out.U.AckThresh = Add(Ack, step ? static_cast<uint32_t>(step) : 1u);
    w->Out.U.WinRightEdge = Add(Ack, static_cast<uint32_t>(bytes));
    w->Out.PrevAdvWin = Win;
}

// The WAN sender learns what the engine took only from ACKs that cross the WAN. When the path
// drops them (an outage), the sender resends on its own backed-off schedule, seconds after the
// path is back. So when the sender falls silent after data, the acknowledgement is repeated the
// way a reopened window is (300, 600, ... 9600 ms apart, six times, while the link has nothing of
// its own to send): any segment from the sender ends the series and data restarts it, so a
// sender that is simply done hears six copies of an ACK it already has, which it ignores.
// Tunnels between engines recover through their own resends, and a connection carried in one
// gets its ACKs across reliably.
void RepeatAckWhileSenderSilent(ORV_FLOW_TCP_EXT *Ext, const ORV_TCPLINK *W2L)
{
    ORV_TCPLINK *l2w = &Ext->L2W.TcpLink;
    if (Ext->Ltt || W2L->Flow->Key.TunnelId || W2L->State != LINK_ESTABLISHED || l2w->State != LINK_ESTABLISHED ||
        l2w->Out.NumOfPackets)
        return;
    l2w->WinUpdateResendCnt = 6;
    l2w->WinUpdateTime = Add(W2L->Flow->Engine->CurTime, static_cast<int32_t>(ORV_ECfg.ZeroWinUpdateMS));
    // Armed once; while data keeps coming the timer finds the time moved on and re-arms itself.
    if (!ORV_ListIsNodeLinked(&l2w->TimerListNode))
        ArmLinkTimer(l2w, static_cast<int32_t>(ORV_ECfg.ZeroWinUpdateMS) + 1);
}

// The ACK decision after new data arrived on Link (Psh: the segment carried PSH).
void _ORV_ETcpProcessReplyAck(ORV_TCPLINK *L, bool Psh = false)
{
    if (ORV_ETcpIsL2W(L)) {
        if (L->Flow->Key.TunnelId && L->State == LINK_ESTABLISHED) {
            const int32_t ack = L->In.OutOfSeq && L->In.Tail ? SeqEnd(L->In.Tail) : L->In.NextRecvSeq;
            _ORV_ETcpProcessReplyAckLttInnerLan(L, ack, _ORV_ETcpComputeAdvWin(L->Partner, ack));
            return;
        }
        _ORV_ETcpCreateAndSendAckOnlyPacketLan(L->Partner);
        return;
    }
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    ORV_TCPLINK_ACK &a = ext->L2W.AckSchd;
    ORV_ENGINE *e = L->Flow->Engine;
    const uint32_t delay = ext->Ltt ? ORV_ECfg.LttDelayedAckMS : ORV_ECfg.DelayedAckMS;
    if (Diff(e->CurTime, a.LastAckSchdTime) > static_cast<int32_t>(ORV_ECfg.DelayedAckIdleMS)) {
        a.IsDelayedAck = 0;
        a.QuickAckCnt = ORV_ECfg.MaxQuickAcks;
    }
    if (delay) {
        // Quick ACKs first, and at once near the end, after a push, or when much is unacknowledged.
        const ORV_TCPLINK &l2w = ext->L2W.TcpLink;
        const uint64_t adv = static_cast<uint64_t>(l2w.Out.PrevAdvWin) << l2w.Out.WinScale;
        const int32_t owed = Diff(L->In.NextRecvSeq, ext->Base.LastSentAck);
        bool now = false;
        if (a.QuickAckCnt) {
            a.QuickAckCnt--;
            now = true;
        } else if (L->State == LINK_FINSEEN || (!ext->Ltt && Psh) ||
                   (adv >> ORV_ECfg.DelayedAckWinDivShift) < static_cast<uint64_t>(owed > 0 ? owed : 0)) {
            now = true;
        }
        if (!now && !a.IsDelayedAck) {
            a.IsDelayedAck = a.IsDatoArmed = 1;
            a.DatoTime = Add(e->CurTime, delay);
            STimerInsert(&ext->L2W, static_cast<int32_t>(delay));
        }
    } else {
        a.IsDelayedAck = 0;
    }
    _ORV_ETcpScheduleAdvanceAckWan(ext, L->In.NextRecvSeq);
    RepeatAckWhileSenderSilent(ext, L);
}

// ---- splitting a queued packet ----

ORV_PACKET *_ORV_ETcpSplitQueuedPacket(ORV_TCPLINK *L, ORV_PACKET *P, uint32_t N)
{
    const uint32_t pay = Payload(P);
    if (N == 0 || N >= pay)
        return nullptr;
    const uint32_t rest = pay - N;
    ORV_PACKET *q = _ORV_ETcpAcquirePacketWithinLimit(L, rest + 120);
    if (!q)
        return nullptr;
    uint8_t *pt = Tcp(P), *qt = Tcp(q);
    q->Tcp.Seq = Add(P->Tcp.Seq, N);
    Wr32(qt + 4, static_cast<uint32_t>(q->Tcp.Seq));
    qt[13] = static_cast<uint8_t>(pt[13] & ~kSyn);
    q->Tcp.Flags = qt[13];
    memcpy(qt + 14, pt + 14, 2);
    Wr32(qt + 8, static_cast<uint32_t>(P->Tcp.Ack));
    q->Tcp.Ack = P->Tcp.Ack;
    memcpy(qt + q->Tcp.HdrLen, pt + P->Tcp.HdrLen + N, rest);
    q->L4Len = static_cast<uint16_t>(q->Tcp.HdrLen + rest);
    FitTail(q);
    if (P->Actions & ORV_PACKET_ACTION_SET_DF)
        q->Actions |= ORV_PACKET_ACTION_SET_DF;
    _ORV_ETcpUpdatePacket(L, q);
    // The first part keeps N bytes and loses FIN and PSH.
    QN_OPAQUE_PACKET *op = P->OpaquePacket;
    uint8_t *ip = P->Head + P->L4Offset - P->L3HLen;
    P->L4Len = static_cast<uint16_t>(P->L4Len - rest);
    if (L->Flow->Key.IsV6) {
        Wr16(ip + 4, static_cast<uint16_t>(P->L4Len + P->L3HLen - 40));
    } else {
        Wr16(ip + 2, static_cast<uint16_t>(P->L4Len + P->L3HLen));
        op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_IP;
    }
    pt[13] = static_cast<uint8_t>(pt[13] & ~(kFin | kPsh));
    P->Tcp.Flags = pt[13];
    op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
    op->EnvPacket.Tail -= rest;
    op->EnvPacket.DataLen = static_cast<uint16_t>(op->EnvPacket.DataLen - rest);
    if (op->L2Len >= rest)
        op->L2Len = static_cast<uint16_t>(op->L2Len - rest);
    q->Tcp.Time = P->Tcp.Time;
    q->Tcp.Ltt = P->Tcp.Ltt;
    q->Tcp.OrderNum = P->Tcp.OrderNum;
    q->Tcp.SendCnt = P->Tcp.SendCnt;
    q->Tcp.FlowControlFlags = static_cast<uint8_t>(
        P->Tcp.FlowControlFlags & ~(ORV_TCP_FC_IN_FLIGHT | ORV_TCP_FC_RETRAN_MARKED | ORV_TCP_FC_SACKED));
    q->Tcp.DupAckCnt = q->Tcp.ProbeCnt = q->Tcp.PmtuBHSendCnt = 0;
    q->Tcp.InFlightBytes = P->Tcp.InFlightBytes;
    memset(ORV_ETcpTx(q), 0, sizeof(ORV_PACKET_TCP_TX));
    q->Next = P->Next;
    q->Prev = P;
    if (P->Next)
        P->Next->Prev = q;
    P->Next = q;
    if (L->Out.Tail == P)
        L->Out.Tail = q;
    if (P->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT)
        L->Out.InFlight -= rest; // the moved bytes are not sent yet
    L->Out.NumOfPackets++;
    return q;
}

// ---- sending toward the WAN host ----

void StartRtoTiming(ORV_TCPLINK *L)
{
    ORV_ENGINE *e = EngineOf(L);
    if (!L->RtoStartTimeNZ)
        L->RtoStartTimeNZ = L->RtoInitTimeNZ = e->CurTimeNonZero;
}

int32_t RtoDelay(const ORV_TCPLINK *L)
{
    int32_t d = _ORV_ETcpBackOffRto(L) + 1;
    const uint32_t maxRto = ORV_ECfg.MaxRtoMS;
    if (maxRto) {
        const int32_t left = Diff(Add(L->RtoInitTimeNZ, maxRto), EngineOf(L)->CurTime);
        d = left > 0 ? (left < d ? left : d) : 0;
    }
    return d;
}

// One queued packet out: the queue keeps it until it is acknowledged, a copy leaves. FromList:
// a retransmission taken from the WAN link's retransmission list.
ORV_TCP_RES SendQueued(ORV_TCPLINK *L, ORV_PACKET *P, bool FromList = false)
{
    ORV_ENGINE *e = EngineOf(L);
    const bool toWan = ORV_ETcpIsL2W(L);
    StartRtoTiming(L);
    L->LastSendTime = P->Tcp.Time = e->CurTime;
    if (P->Tcp.SendCnt < 0xff)
        P->Tcp.SendCnt++;
    P->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_RETRAN_MARKED);
    // Toward the WAN host data acknowledges only what the ACK scheduler has released: the paced
    // ACKs are what shapes the inbound direction, and data the LAN host sends must not overtake
    // them. While the FIN's acknowledgement is held back the point is the FIN's end (the rewrite
    // takes one off); before any ACK went, what has arrived.
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    const int32_t ack =
        toWan && ext->Base.HasSentAck && !L->DeferFinAckCnt ? ext->Base.LastSentAck : L->Partner->In.NextRecvSeq;
    RewriteWinAck(L, P, ack);
    if (!(P->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT)) {
        P->Tcp.FlowControlFlags |= ORV_TCP_FC_IN_FLIGHT;
        L->Out.InFlight += Payload(P);
    }
    if (toWan) {
        _ORV_ETcpOnWanTransmit(L, P, FromList ? TRUE : FALSE);
        // The RTO from its start, or the next loss probe when that comes first.
        int32_t d = RtoDelay(L) - Diff(e->CurTime, L->RtoStartTimeNZ);
        const int32_t probe = Diff(ORV_ETcpL2W(L)->LD.Probe.Time, e->CurTime);
        if (probe >= 0 && probe < d)
            d = probe + 1;
        ArmLinkTimer(L, d);
        ORV_TCPLINK_NO_SACK &ns = ORV_ETcpL2W(L)->NoSack;
        if (ns.FarthestSentAtRto == P && P->Tcp.SendCnt > 1) {
            ns.FarthestSentAtRto = nullptr;
            L->Cst.CWnd = L->Cst.SsThresh / 2 > L->MinCWnd ? L->Cst.SsThresh / 2 : L->MinCWnd;
        }
    } else {
        ArmLinkTimer(L, RtoDelay(L));
    }
    _ORV_ETcpUpdatePacket(L, P);
    QN_OPAQUE_PACKET *op = P->OpaquePacket;
    if (op->Flags & kOpFlagHold) {
        e->Statistics.Tcp.AccClsfNoSends++;
        op->Flags &= static_cast<uint16_t>(~kOpFlagHold);
        return ORV_TCP_RES_OK;
    }
    QN_OPAQUE_PACKET *c = ORV_ECloneOpaquePacket(e, op);
    if (!c)
        return ORV_TCP_RES_FAILED;
    if (toWan && ORV_ETcpExtOf(L)->Ltt)
        ORV_ELttWriteTcpOptionDelay(ORV_ETcpExtOf(L), P, c);
    const ORV_STATUS st = toWan ? _ORV_ETcpSendWan(L, c) : _ORV_ETcpSendLanOrTunnel(L, c);
    if (ORV_StatusIsFailure(st))
        return ORV_TCP_RES_FAILED;
    if (P->Tcp.Flags & kFin)
        L->Out.IsFinOut = 1;
    if (toWan) {
        if (!ext->Base.HasSentAck) {
            ext->Base.LastSentAck = ext->Base.LastQueuedAck = L->DeferFinAckCnt ? Add(ack, -1) : ack;
            ext->Base.HasSentAck = 1;
        }
        e->Statistics.TcpUp.TransmitPackets++;
        if (P->Tcp.SendCnt > 1)
            e->Statistics.TcpUp.RetransmitPackets++;
        if (ORV_ETcpIsPacing()) {
            ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
            const int64_t t = static_cast<int64_t>(l2w->SmTokenBytes) - P->L4Len;
            l2w->SmTokenBytes = static_cast<int32_t>(t < -0x7fffffffLL ? -0x7fffffffLL : t);
        }
    }
    return ORV_TCP_RES_OK;
}

// The payload one segment of P may carry: the MSS counts no TCP options, so the options P
// carries (timestamps) come off it, else the segment would not fit the path's MTU, also for an
// MSS below 536 (the floor of 88 leaves at least 48 bytes of data beside 40 of options). A
// tunnel's own MSS is its record size (its unit plus the record header), which its unit already
// leaves room for.
uint32_t SegmentPayload(const ORV_TCPLINK *L, const ORV_PACKET *P)
{
    if (L->Flow != nullptr && (L->Flow->IsV1Tunnel || L->Flow->IsV2Tunnel))
        return L->Mss;
    const uint32_t opts = P->Tcp.HdrLen > 20 ? P->Tcp.HdrLen - 20u : 0u;
    return L->Mss > opts ? L->Mss - opts : L->Mss;
}

// The receiving host's window for what L sends, in bytes.
uint32_t PeerWindow(const ORV_TCPLINK *L)
{
    uint32_t rwnd = L->Partner->In.SrcWin;
    // Inner connections of a tunnel take a small window as one segment; others split at it.
    if (L->Flow->Key.TunnelId && rwnd > 0 && rwnd < L->Mss)
        rwnd = L->Mss;
    return rwnd;
}

inline ORV_PACKET *FromRetranNode(ORV_LIST *N)
{
    return reinterpret_cast<ORV_PACKET *>(reinterpret_cast<uint8_t *>(N) - offsetof(ORV_PACKET, Tcp) -
                                          offsetof(ORV_PACKET_TCP, ListOverlay) - offsetof(ORV_PACKET_TCP_TX, Retran));
}

enum class TxStep { Sent, Empty, CwndBlocked, WinBlocked, Paced, Failed, ListSent, NextAggr, NextFlow };

// One segment toward the WAN host: the send list of packets the engine built first, then the
// retransmission list, then new data (what the WAN host has SACKed is not sent again). A window
// too small for a segment larger than 80 bytes splits it at the window's edge; a spent token
// bucket parks the link until it refills.
TxStep WanSendOne(ORV_TCPLINK *L, uint32_t Rwnd, uint32_t *Pay)
{
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    const bool listed = !ORV_ListIsEmpty(&l2w->SendList);
    if (ORV_ETcpIsPacing() && l2w->SmTokenBytes < 0 && L->SRtt > 0 &&
        (listed || !ORV_ListIsEmpty(&L->Out.RetranList) || L->Out.SendNext)) {
        const uint32_t rate = ORV_ETcpSmRate(L);
        const uint64_t need = static_cast<uint64_t>(-static_cast<int64_t>(l2w->SmTokenBytes)) / (rate ? rate : 1u);
        _ORV_ETcpWaitSmTokens(L, static_cast<int32_t>((need < 127 ? need : 127) + 1));
        return TxStep::Paced;
    }
    if (listed) {
        switch (_ORV_ETcpSendSendListWan(EngineOf(L), L)) {
        case ORV_TCP_RES_OK:
            return TxStep::ListSent;
        case ORV_TCP_RES_NEXT_AGGR:
            return TxStep::NextAggr;
        case ORV_TCP_RES_NEXT_FLOW:
            return TxStep::NextFlow;
        default:
            return TxStep::Failed;
        }
    }
    if (!ORV_ListIsEmpty(&L->Out.RetranList)) {
        ORV_PACKET *p = FromRetranNode(L->Out.RetranList.Next);
        _ORV_ETcpPreRetranWan(L, p);
        const uint32_t pay = Payload(p);
        const int32_t beyond = Diff(SeqEnd(p), L->Out.SndUnaSeq);
        if (beyond > 0 && static_cast<uint32_t>(beyond) > Rwnd)
            return TxStep::WinBlocked;
        if (L->Out.InFlight + pay > L->Cst.CWnd && L->Out.InFlight > 0)
            return TxStep::CwndBlocked;
        if (SendQueued(L, p, true) == ORV_TCP_RES_FAILED)
            return TxStep::Failed;
        _ORV_ETcpPostRetranWan(L, p);
        *Pay = pay;
        return TxStep::Sent;
    }
    // What the WAN host SACKed, and what already fits a lowered MSS, is passed over.
    while (L->Out.SendNext && (L->Out.SendNext->Tcp.FlowControlFlags & (ORV_TCP_FC_SACKED | ORV_TCP_FC_PMTU_RESENT))) {
        ORV_PACKET *q = L->Out.SendNext;
        if (q->Tcp.FlowControlFlags & ORV_TCP_FC_PMTU_RESENT) {
            q->Tcp.FlowControlFlags &= static_cast<uint8_t>(~ORV_TCP_FC_PMTU_RESENT);
            if (!(q->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT)) {
                q->Tcp.FlowControlFlags |= ORV_TCP_FC_IN_FLIGHT;
                L->Out.InFlight += Payload(q);
            }
        }
        L->Out.NextSendSeq = SeqEnd(q);
        L->Out.SendNext = q->Next;
    }
    ORV_PACKET *p = L->Out.SendNext;
    if (!p)
        return TxStep::Empty;
    uint32_t pay = Payload(p);
    // A batch larger than a segment is cut at segment boundaries from its end, so each cut
    // copies one segment's bytes.
    const uint32_t seg = SegmentPayload(L, p);
    while (pay > seg && _ORV_ETcpSplitQueuedPacket(L, p, ((pay - 1) / seg) * seg))
        pay = Payload(p);
    if (L->Out.InFlight + pay > L->Cst.CWnd && L->Out.InFlight > 0)
        return TxStep::CwndBlocked;
    const int32_t beyond = Diff(SeqEnd(p), L->Out.SndUnaSeq);
    if (beyond > 0 && static_cast<uint32_t>(beyond) > Rwnd) {
        const int32_t first = Diff(Add(L->Out.SndUnaSeq, Rwnd), p->Tcp.Seq);
        if (Rwnd >= L->Mss || Rwnd <= 79 || first <= 0 ||
            !_ORV_ETcpSplitQueuedPacket(L, p, static_cast<uint32_t>(first)))
            return TxStep::WinBlocked;
        pay = Payload(p);
    }
    if (SendQueued(L, p) == ORV_TCP_RES_FAILED)
        return TxStep::Failed;
    L->Out.NextSendSeq = SeqEnd(p);
    L->Out.SendNext = p->Next;
    if (Diff(L->Out.NextSendSeq, L->Out.SndMaxSeq) > 0)
        L->Out.SndMaxSeq = L->Out.NextSendSeq;
    *Pay = pay;
    return TxStep::Sent;
}

// Sends what the congestion window and the receiving host's window allow, from SendNext on;
// LAN output is bounded by Budget bytes per call. A window too small for a segment larger than
// 80 bytes splits it at the window's edge; a closed window is probed by the link's timer.
void TransmitFromQueue(ORV_TCPLINK *L, uint32_t Budget)
{
    const uint32_t rwnd = PeerWindow(L);
    if (ORV_ETcpIsL2W(L)) {
        if (ORV_ETcpIsPacing())
            _ORV_ETcpUpdateSmTokens(L, EngineOf(L)->CurTime, FALSE);
        for (;;) {
            uint32_t pay = 0;
            const TxStep r = WanSendOne(L, rwnd, &pay);
            if (r == TxStep::Sent)
                continue;
            if (r == TxStep::WinBlocked && L->Out.Send == L->Out.SendNext)
                _ORV_ETcpScheduleZeroWinProbe(L); // nothing in flight: probe the window
            break;
        }
        return;
    }
    ORV_PACKET *p;
    while ((p = L->Out.SendNext) != nullptr) {
        uint32_t pay = Payload(p);
        const uint32_t seg = SegmentPayload(L, p);
        while (pay > seg && _ORV_ETcpSplitQueuedPacket(L, p, ((pay - 1) / seg) * seg))
            pay = Payload(p);
        if (pay > Budget)
            break;
        const int32_t beyond = Diff(SeqEnd(p), L->Out.SndUnaSeq);
        const bool cwndBlocked = L->Out.InFlight + pay > L->Cst.CWnd && L->Out.InFlight > 0;
        if (cwndBlocked)
            break;
        if (beyond > 0 && static_cast<uint32_t>(beyond) > rwnd) {
            if (rwnd >= L->Mss || rwnd <= 79) {
                if (L->Out.Send == L->Out.SendNext)
                    _ORV_ETcpScheduleZeroWinProbe(L); // nothing in flight: probe the window
                break;
            }
            const int32_t first = Diff(Add(L->Out.SndUnaSeq, rwnd), p->Tcp.Seq);
            if (first <= 0 || !_ORV_ETcpSplitQueuedPacket(L, p, static_cast<uint32_t>(first)))
                break;
            continue;
        }
        if (SendQueued(L, p) == ORV_TCP_RES_FAILED)
            break;
        L->Out.NextSendSeq = SeqEnd(p);
        L->Out.SendNext = p->Next;
        Budget -= pay;
    }
    if (Diff(L->Out.NextSendSeq, L->Out.SndMaxSeq) > 0)
        L->Out.SndMaxSeq = L->Out.NextSendSeq;
}

// Puts a link into the transmit list of its flow's aggregate at its L2W priority, where the
// engine scheduler serves it under the shaper; the aggregate joins its priority's list.
// FALSE when the flow has no scheduler to serve it.
BOOL _ORV_ETcpSchdListInsertTransmit(ORV_TCPLINK *L)
{
    ORV_FLOW *f = L->Flow;
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(f->Engine, f->ShaperId);
    if (!s || !f->SchdAggr || f->Key.TunnelId)
        return FALSE;
    if (L->SchdList == ORV_TCP_SCHD_TRANSMIT && ORV_ListIsNodeLinked(&L->SchdListNode))
        return TRUE;
    _ORV_ETcpSchdListRemove(L);
    const uint8_t p = f->Key.L2WPriority & 7;
    ORV_SCHD_AGGR_TX &a = f->SchdAggr->Transmit[p];
    ORV_ListInsertTailNode(&a.TcpLinkList, &L->SchdListNode);
    if (!ORV_ListIsNodeLinked(&a.AggrNode))
        ORV_ListInsertTailNode(&s->Transmit[p].AggrList, &a.AggrNode);
    L->SchdList = ORV_TCP_SCHD_TRANSMIT;
    return TRUE;
}

// A link with nothing to send toward the WAN host waits at level POOLLOW while the pool is low
// (the timer pass wakes it), else in no list.
void _ORV_ETcpScheduleTcpLinkNonTransmit(ORV_TCPLINK *L)
{
    if (!L->IsPoolLowPending) {
        _ORV_ETcpSchdListRemove(L);
        return;
    }
    if (L->SchdList == ORV_TCP_SCHD_POOLLOW)
        return;
    _ORV_ETcpSchdListRemove(L);
    _ORV_ETcpSchdListInsertPoolLow(L);
}

void _ORV_ETcpScheduleL2WTcpLink(ORV_TCPLINK *L)
{
    // Packets the engine built wait in the send list whatever the pair's state.
    if (!ORV_ListIsEmpty(&ORV_ETcpL2W(L)->SendList)) {
        if (L->SchdList >= ORV_TCP_SCHD_CFBLOCK)
            _ORV_ETcpSchdListInsertTransmit(L);
        return;
    }
    if (L->State < LINK_ESTABLISHED || L->State == LINK_TERMINATED)
        return;
    if (!L->Out.SendNext && ORV_ListIsEmpty(&L->Out.RetranList)) {
        _ORV_ETcpScheduleTcpLinkNonTransmit(L);
        return;
    }
    // A link that waits for pacing tokens is woken by its S-timer.
    if (L->SchdList == ORV_TCP_SCHD_SMWAIT)
        return;
    if (L->SchdList <= ORV_TCP_SCHD_SMWAIT && ORV_ListIsNodeLinked(&L->SchdListNode))
        return;
    // Without a scheduler (no shaper set up for the flow) the data leaves at once.
    if (!_ORV_ETcpSchdListInsertTransmit(L))
        TransmitFromQueue(L, 0xffffffffu);
}

// One scheduler turn of an L2W link: about one segment (quantum Mss - 40) toward the WAN host,
// retransmissions first, more while the flow's shaper bucket still holds tokens.
ORV_TCP_RES _ORV_ETcpSendFlowTransmitPackets(ORV_SCHEDULER *S, ORV_TCPLINK *L)
{
    const uint32_t quantum = L->Mss > 40 ? L->Mss - 40u : 1u;
    const uint32_t rwnd = PeerWindow(L);
    ORV_TCP_RES res = ORV_TCP_RES_OK;
    if (ORV_ETcpIsPacing())
        _ORV_ETcpUpdateSmTokens(L, EngineOf(L)->CurTime, FALSE);
    while (L->FairTokenBytes <= quantum) {
        uint32_t pay = 0;
        const TxStep r = WanSendOne(L, rwnd, &pay);
        if (r == TxStep::Failed)
            return ORV_TCP_RES_FAILED;
        if (r == TxStep::NextAggr)
            return ORV_TCP_RES_NEXT_AGGR;
        if (r == TxStep::NextFlow) {
            L->FairTokenBytes = 0;
            return ORV_TCP_RES_NEXT_FLOW;
        }
        if (r == TxStep::ListSent) {
            // A built packet takes the turn's share: more of them still go, the first data
            // segment after them ends the turn.
            L->FairTokenBytes = quantum;
            if (ORV_ListIsEmpty(&ORV_ETcpL2W(L)->SendList) && !L->Out.SendNext && ORV_ListIsEmpty(&L->Out.RetranList)) {
                _ORV_ETcpSchdListRemove(L);
                _ORV_ETcpUnblockedToSendMore(L);
                L->FairTokenBytes = 0;
                break;
            }
        } else if (r == TxStep::Empty) {
            _ORV_ETcpSchdListRemove(L);
            _ORV_ETcpUnblockedToSendMore(L);
            L->FairTokenBytes = 0;
            break;
        }
        if (r == TxStep::Paced)
            break; // off the list until the S-timer
        if (r != TxStep::Sent && r != TxStep::ListSent) {
            _ORV_ETcpSchdListRemove(L);
            if (r == TxStep::WinBlocked && L->Out.Send == L->Out.SendNext)
                _ORV_ETcpScheduleZeroWinProbe(L); // nothing in flight: probe the window
            break;
        }
        if (r == TxStep::Sent) {
            L->FairTokenBytes += pay;
            if (!L->Out.SendNext && ORV_ListIsEmpty(&L->Out.RetranList) && ORV_ListIsEmpty(&ORV_ETcpL2W(L)->SendList)) {
                // All sent: the link leaves the list now rather than on an empty turn.
                _ORV_ETcpSchdListRemove(L);
                _ORV_ETcpUnblockedToSendMore(L);
                L->FairTokenBytes = 0;
                break;
            }
        }
        if (L->Flow->Key.TunnelId)
            continue;
        if (ORV_ESchdShaperTest(&S->Shaper, L->Flow->Key.L2WPriority & 7, FALSE) != ORV_SCHD_RES_CONT) {
            res = L->FairTokenBytes <= quantum ? ORV_TCP_RES_OK_KEEP_FIRST : ORV_TCP_RES_OK;
            break;
        }
    }
    if (L->FairTokenBytes > quantum)
        L->FairTokenBytes = 0;
    return res;
}

// The host's window for a connection inside a tunnel, a small one taken as one segment.
uint32_t InnerPeerWindow(const ORV_TCPLINK *W2L)
{
    const uint32_t rwnd = W2L->Partner->In.SrcWin;
    return rwnd > 0 && rwnd < W2L->Mss ? W2L->Mss : rwnd;
}

// The head of a tunnelled connection's queue leaves it: handed to the tunnel or acknowledged.
// Nothing of the queue is ever in flight (Send and SendNext stay the same packet).
void UnlinkInnerHead(ORV_TCPLINK *W2L, ORV_PACKET *P)
{
    W2L->Out.Send = W2L->Out.SendNext = P->Next;
    if (P->Next)
        P->Next->Prev = nullptr;
    else
        W2L->Out.Tail = nullptr;
    W2L->Out.NumOfPackets--;
    P->Next = P->Prev = nullptr;
}

// Data at the head of a tunnelled connection's queue that its host already acknowledged goes
// (a FIN ending at the acknowledgement stays: the FIN itself is not acknowledged yet).
void ReleaseAckedInnerHead(ORV_TCPLINK *W2L)
{
    while (ORV_PACKET *p = W2L->Out.SendNext) {
        const int32_t beyond = Diff(SeqEnd(p), W2L->Out.SndUnaSeq);
        if (beyond > 0 || (beyond == 0 && (p->Tcp.Flags & kFin)))
            break;
        UnlinkInnerHead(W2L, p);
        ORV_EReleasePacket(p);
    }
}

void _ORV_ETcpProcessOutLan(ORV_TCPLINK *W2L)
{
    if (W2L->State < LINK_ESTABLISHED || W2L->State == LINK_TERMINATED)
        return;
    if (!W2L->Out.Send) {
        // A connection whose host waits for a full tunnel keeps its place in the tunnel's schedule.
        if (!(W2L->Flow->Key.TunnelId && W2L->In.IsThrottlingSrc && W2L->SchdList == ORV_TCP_SCHD_TUNNEL))
            _ORV_ETcpScheduleTcpLinkNonTransmit(W2L);
        return;
    }
    if (W2L->Flow->Key.TunnelId) {
        // A connection inside a tunnel hands its data to the tunnel, which carries it reliably:
        // it keeps nothing in flight, so it never resends nor shrinks a window for the tunnel's
        // losses. Its data waits in the tunnel's schedule for the tunnel's room.
        ORV_ETCP_ASSERT(W2L->Out.Send == W2L->Out.SendNext);
        ReleaseAckedInnerHead(W2L);
        ORV_PACKET *p = W2L->Out.SendNext;
        if (!p)
            return;
        const uint32_t rwnd = InnerPeerWindow(W2L);
        const int32_t beyond = Diff(SeqEnd(p), W2L->Out.SndUnaSeq);
        if (beyond > 0 && static_cast<uint32_t>(beyond) > rwnd) {
            if (!rwnd)
                _ORV_ETcpScheduleZeroWinProbe(W2L);
            return;
        }
        ORV_FLOW_TCP_EXT *t = ORV_ELttTunnelOfInner(W2L->Flow);
        if (!t) {
            // The tunnel is ending (its links left ESTABLISHED) or gone (this one kept for it made
            // anew), and this holds data its host was told had arrived: the connection cannot go on, and its host hears
            // so at the sequence it waits for. No reset goes toward the tunnel, which cannot carry it: the far end,
            // which may have lost nothing itself, hears it in a tunnel made anew.
            _ORV_ETcpTerminateLinkPair(W2L);
            _ORV_ETcpSendRstSeq(W2L->Partner, W2L->Partner->Out.NextSendSeq);
            if (!_ORV_ELttInnerWaitsToTellReset(ORV_ETcpExtOf(W2L)))
                ORV_EFlowDowngrade(W2L->Flow, ORV_FLOW_FLAG_DESTROY);
            return;
        }
        W2L->Cst.SsThresh = t->L2W.TcpLink.Cst.SsThresh;
        if (W2L->SchdList != ORV_TCP_SCHD_TUNNEL)
            ORV_ELttSchdFlow(t, W2L);
        return;
    }
    TransmitFromQueue(W2L, ORV_ECfg.MaxCwndLan);
}

// ---- teardown ----

void _ORV_ETcpResetTcpLink(ORV_TCPLINK *L)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    ORV_ENGINE *e = EngineOf(L);
    ORV_TCP_ENGINE_X *x = X(e);
    ext->Base.IsReset = 0;
    ext->Base.HasSentAck = 0;
    ext->TimeoutCnt = 0;
    ORV_EFlowSetLongevity(L->Flow, FALSE);
    CalRemove(&x->ReseqCalendar, &L->Reseq.ListNode);
    CalRemove(&x->TcpCalendar, &L->TimerListNode);
    _ORV_ETcpSchdListRemove(L);
    if (ORV_ETcpIsL2W(L)) {
        ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
        if (ORV_ListIsNodeLinked(&l2w->STimer.CalNode)) {
            CalRemove(&x->SCalendar, &l2w->STimer.CalNode);
            e->Tcp.SCalendarCnt = x->SCalendar.NodeCnt;
        }
        CalRemove(&x->AckCalendar, &l2w->AckTimeoutListNode);
        CalRemove(&x->RetranCalendar, &l2w->LD.WaitNode);
        // The queue goes below: the sender's lists and marks with it.
        ORV_ListInit(&l2w->LD.OrderList);
        ORV_ListInit(&L->Out.RetranList);
        l2w->LD.RetranTimeNZ = 0;
        l2w->LD.Probe.UsePacket = nullptr;
        l2w->NoSack.FarthestOffFlight = l2w->NoSack.FarthestSentAtRto = nullptr;
        l2w->AckSchd.IsDelayedAck = l2w->AckSchd.IsDatoArmed = 0;
        l2w->AckSchd.Length = l2w->AckSchd.Start = 0;
        ReleaseAckPackets(e, l2w->AckSchd);
        _ORV_ETcpAckListRemove(L);
        _ORV_ETcpReleasePacketBaseList(&l2w->SendList, L->Flow->SchdAggr);
        // A connection inside a tunnel leaves the tunnel's bookkeeping; a tunnel's own node
        // belongs to the manager's list of tunnels being reset.
        if (!ext->Ltt)
            ORV_ELttTcpRemove(ext);
    }
    while (ORV_PACKET *p = L->Reseq.Tail) {
        L->Reseq.Tail = p->Prev;
        p->Next = p->Prev = nullptr;
        ORV_EReleasePacket(p);
    }
    L->Reseq.NumOfPackets = 0;
    L->Reseq.Head = nullptr;
    while (ORV_PACKET *p = L->In.Tail) {
        L->In.Tail = p->Prev;
        p->Next = p->Prev = nullptr;
        ORV_EReleasePacket(p);
    }
    L->In.NumOfPackets = 0;
    L->In.Recv = L->In.OutOfSeq = L->In.OutOfSeqRT = nullptr;
    while (ORV_PACKET *p = L->Out.Tail) {
        L->Out.Tail = p->Prev;
        p->Next = p->Prev = nullptr;
        ORV_EReleasePacket(p);
    }
    L->Out.NumOfPackets = 0;
    L->Out.InFlight = L->Out.OffFlight = 0;
    L->Out.Send = L->Out.SendNext = nullptr;
    ORV_ListInit(&L->Out.RetranList);
}

void _ORV_ETcpTerminateLink(ORV_TCPLINK *L)
{
    if (L->State == LINK_TERMINATED)
        return;
    _ORV_ETcpResetTcpLink(L);
    L->RstCnt = 5;
    L->State = LINK_TERMINATED;
}

void _ORV_ETcpTerminateLinkPair(ORV_TCPLINK *L)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    if (!ext->FStats.LifeTimeMS)
        ext->FStats.LifeTimeMS = static_cast<uint32_t>(Diff(EngineOf(L)->CurTime, ext->FStats.StartTimeMS));
    _ORV_ETcpTerminateLink(L);
    _ORV_ETcpTerminateLink(L->Partner);
    ORV_ELttNotifyIfLtt(ext, ORV_LTT_STATUS_AUTO, ORV_LTT_SLA_NONE, nullptr);
    ORV_ELttReset(ext);
}

ORV_STATUS _ORV_ETcpSendRstSeq(ORV_TCPLINK *L, int32_t Seq)
{
    ORV_FLOW *f = L->Flow;
    if (!ORV_ETcpIsL2W(L) && IsTunnelFlow(f))
        return ORV_STATUS_OK;
    ORV_PACKET *p = _ORV_ETcpAcquirePacketWithinLimit(L, 120);
    if (!p)
        return ORV_STATUS_NOMOREPACKETS;
    uint8_t *t = Tcp(p);
    p->Tcp.Seq = Seq;
    Wr32(t + 4, static_cast<uint32_t>(Seq));
    t[13] = kRst;
    if (L->Partner->State > LINK_INIT) {
        p->Tcp.Ack = L->Partner->In.NextRecvSeq;
        Wr32(t + 8, static_cast<uint32_t>(p->Tcp.Ack));
        t[13] |= kAck;
    }
    p->Tcp.Flags = t[13];
    FitTail(p);
    _ORV_ETcpUpdatePacket(L, p);
    QN_OPAQUE_PACKET *op = ORV_EDetachOpaquePacket(p);
    if (op->Flags & kOpFlagHold) {
        f->Engine->Statistics.Tcp.AccClsfSendDiscards++;
        ORV_BaseFreeOpaquePacket(f->Engine->OpaqueEngine, op);
        return ORV_STATUS_CLSFDISCARD;
    }
    return ORV_ETcpIsL2W(L) ? _ORV_ETcpSendWan(L, op) : _ORV_ETcpSendLanOrTunnel(L, op);
}

ORV_STATUS _ORV_ETcpSendRst(ORV_TCPLINK *L)
{
    return _ORV_ETcpSendRstSeq(L, L->Out.NextSendSeq);
}

} // namespace

void ORV_ETcpTerminateLinkPairAndSendRst(ORV_TCPLINK *Link)
{
    _ORV_ETcpTerminateLinkPair(Link);
    _ORV_ETcpSendRst(Link);
    _ORV_ETcpSendRst(Link->Partner);
}

void ORV_ETcpSendInnerStand(ORV_FLOW_TCP_EXT *Inner)
{
    if (Inner->W2L.State >= LINK_ESTABLISHED && Inner->W2L.State != LINK_TERMINATED)
        _ORV_ETcpCreateAndSendAckOnlyPacketLan(&Inner->W2L);
}

namespace {

bool HoldsSegments(const ORV_TCPLINK *L)
{
    return L->Reseq.NumOfPackets || L->In.NumOfPackets || L->Out.NumOfPackets;
}

void _ORV_ETcpProcessRst(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_TCPLINK *pt = L->Partner;
    if (L->State == LINK_TERMINATED) {
        _ORV_ETcpSendPacket(L, P);
        return;
    }
    const int32_t seq = P->Tcp.Seq;
    if (L->State > LINK_INIT && seq != L->In.NextRecvSeq) {
        ORV_EReleasePacket(P);
        // An in-window RST that is not exact draws a challenge ACK and nothing else.
        const int32_t d = Diff(seq, L->In.NextRecvSeq);
        const int64_t w = static_cast<int64_t>(pt->Out.PrevAdvWin) << pt->Out.WinScale;
        if (L->State <= LINK_ESTABLISHED && d > 0 && d < w)
            _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
        return;
    }
    if (L->State == LINK_INIT &&
        !((P->Tcp.Flags & kAck) && pt->State == LINK_SYNSEEN && P->Tcp.Ack == pt->Out.SndUnaSeq)) {
        ORV_EReleasePacket(P);
        return;
    }
    if (L->State == LINK_FINSEEN && HoldsSegments(L)) {
        L->IsFinThenRst = 1;
        ORV_EReleasePacket(P);
        return;
    }
    // A tunnel's peer reset its carrier: the connection layer hears of it, and a version 1 client
    // lets the datagrams held for the opening pass untunnelled before the reset frees the tunnel.
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    const bool tunnelPeer = !ORV_ETcpIsL2W(L) && ext->Ltt;
    if (tunnelPeer) {
        if (L->State < LINK_FINSEEN || pt->State <= LINK_ESTABLISHED)
            ORV_ELttNotify(ext, ORV_LTT_STATUS_N_RST, ORV_LTT_SLA_NONE, nullptr);
        if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT) && L->Flow->IsV1Tunnel)
            ORV_ELttBypassForClientV1(ext);
    }
    _ORV_ETcpTerminateLinkPair(L);
    if (tunnelPeer)
        ORV_EReleasePacket(P);
    else
        _ORV_ETcpSendPacket(L, P);
}

void _ORV_ETcpProcessAfterTermination(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_TCPLINK *pt = L->Partner;
    if (L->IsGraceful) {
        if ((P->Tcp.Flags & kFin) && Add(P->Tcp.Seq, Payload(P) + 1) == L->In.NextRecvSeq) {
            ORV_EReleasePacket(P);
            _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
            return;
        }
        if ((P->Tcp.Flags & kAck) && !(P->Tcp.Flags & kFin)) {
            ORV_EReleasePacket(P);
            return;
        }
    }
    if (!L->RstCnt) {
        ORV_EReleasePacket(P);
        return;
    }
    L->RstCnt--;
    // The reset meets the acknowledgement it answers. What the link was sent up to goes back for
    // no older one (segments that crossed late): a reset told later, as through a tunnel made
    // anew, goes from there.
    int32_t at = pt->Out.NextSendSeq;
    if (P->Tcp.Flags & kAck) {
        at = P->Tcp.Ack;
        if (Diff(at, pt->Out.NextSendSeq) > 0)
            pt->Out.NextSendSeq = at;
    }
    ORV_EReleasePacket(P);
    _ORV_ETcpSendRstSeq(pt, at);
}

void _ORV_ETcpProcessInOrderFin(ORV_TCPLINK *L, const ORV_PACKET *Fin)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    ORV_TCPLINK *pt = L->Partner;
    L->State = LINK_FINSEEN;
    if (ORV_ETcpIsL2W(L)) {
        pt->DeferFinAckCnt = (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LAN_EARLY_FIN) ? 0 : 5;
    } else {
        ext->Base.LastSentAck = ext->Base.LastQueuedAck = Add(Fin->Tcp.Seq, Payload(Fin) + 1);
        ext->L2W.AckSchd.Length = 0;
        pt->DeferFinAckCnt = ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_WAN_EARLY_FIN) || ext->Ltt) ? 0 : 255;
    }
    if (!pt->DeferFinAckCnt)
        L->IsFinAcked = 1;
    if (pt->State > LINK_ESTABLISHED)
        ORV_EFlowSetLongevity(L->Flow, FALSE);
}

// Link received a segment that acknowledges the partner's FIN. Answers the segment, or null when
// it was consumed.
ORV_PACKET *_ORV_ETcpLinkFinAcked(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_TCPLINK *pt = L->Partner;
    const bool ackIt = !pt->IsFinAcked;
    pt->State = LINK_FINACKED;
    pt->IsFinAcked = 1;
    L->DeferFinAckCnt = 0;
    if (L->State == LINK_FINACKED) {
        // Both FINs are acknowledged; the host whose FIN this link received gets its ACK first.
        if (ackIt)
            _ORV_ETcpCreateAndSendAckOnlyPacket(L, nullptr);
        _ORV_ETcpTerminateLinkPair(L);
        L->IsGraceful = pt->IsGraceful = 1;
        ORV_EReleasePacket(P);
        return nullptr;
    }
    if (pt->IsFinThenRst) {
        ORV_ETcpTerminateLinkPairAndSendRst(L);
        L->IsGraceful = pt->IsGraceful = 0;
        ORV_EReleasePacket(P);
        return nullptr;
    }
    // A segment with new data or a FIN takes the acknowledgement along when the link relays it,
    // toward the LAN host. Toward the WAN host it carries the last ACK the link sent, which
    // stopped short of the FIN while that was held back: only an ACK of its own gets it there.
    bool need = ackIt;
    if (need && !ORV_ETcpIsL2W(L) && (Payload(P) || (P->Tcp.Flags & kFin)) &&
        Diff(P->Tcp.Seq, L->In.NextRecvSeq) <= 0 && Diff(SeqEnd(P), L->In.NextRecvSeq) > 0)
        need = false;
    if (need)
        _ORV_ETcpCreateAndSendAckOnlyPacket(L, nullptr);
    return P;
}

// ---- the receive path ----

void UnlinkIn(ORV_TCPLINK *L, ORV_PACKET *P)
{
    if (L->In.OutOfSeqRT)
        _ORV_ETcpRemovePacketFromOutOfSeqRT(L, P, FALSE);
    if (P->Prev)
        P->Prev->Next = P->Next;
    else
        L->In.Recv = P->Next;
    if (P->Next)
        P->Next->Prev = P->Prev;
    else
        L->In.Tail = P->Prev;
    if (L->In.OutOfSeq == P)
        L->In.OutOfSeq = P->Next;
    P->Next = P->Prev = nullptr;
    L->In.NumOfPackets--;
}

void InsertInAfter(ORV_TCPLINK *L, ORV_PACKET *Prev, ORV_PACKET *P)
{
    P->Prev = Prev;
    P->Next = Prev ? Prev->Next : L->In.Recv;
    if (P->Next)
        P->Next->Prev = P;
    else
        L->In.Tail = P;
    if (Prev)
        Prev->Next = P;
    else
        L->In.Recv = P;
    L->In.NumOfPackets++;
}

// The in-order part ends before OutOfSeq: its last packet, or null.
ORV_PACKET *LastInOrder(const ORV_TCPLINK *L)
{
    return L->In.OutOfSeq ? L->In.OutOfSeq->Prev : L->In.Tail;
}

// Held out-of-order data is kept in bunches, runs of contiguous data whose first and last packets
// point at each other: the search for a segment's place and its merge with its neighbours step a
// bunch at a time.
inline ORV_PACKET *BunchOther(ORV_PACKET *P)
{
    return ORV_ETcpRx(P)->Bunch;
}

inline void LinkBunch(ORV_PACKET *First, ORV_PACKET *Last)
{
    ORV_ETcpRx(First)->Bunch = Last;
    ORV_ETcpRx(Last)->Bunch = First;
}

void ReleaseIn(ORV_TCPLINK *L, ORV_PACKET *P)
{
    UnlinkIn(L, P);
    ORV_EReleasePacket(P);
}

// Files P, which begins beyond NextRecvSeq while a hole exists. The answer: the ACK count, or -1
// when P was a duplicate of held data (released, its ACK sent). Subject: the bunch to report.
int FileOutOfOrder(ORV_TCPLINK *L, ORV_PACKET *P, ORV_PACKET **Subject)
{
    ORV_TCPLINK *pt = L->Partner;
    const int32_t begin = P->Tcp.Seq, end = SeqEnd(P);
    ORV_PACKET *const lastIn = L->In.OutOfSeq->Prev;
    // The bunches before and after P's place (first packet of the one after, last of the one
    // before; null at either end of the held area).
    ORV_PACKET *before = nullptr, *after = nullptr, *covering = nullptr;
    if (Diff(begin, SeqEnd(L->In.OutOfSeq)) < Diff(L->In.Tail->Tcp.Seq, end)) {
        after = L->In.OutOfSeq;
        while (after) {
            ORV_PACKET *last = BunchOther(after);
            if (Diff(after->Tcp.Seq, begin) > 0)
                break;
            if (Diff(SeqEnd(last), end) >= 0) {
                covering = after;
                break;
            }
            before = last;
            after = last->Next;
        }
    } else {
        before = L->In.Tail;
        while (before != lastIn) {
            ORV_PACKET *first = BunchOther(before);
            if (Diff(SeqEnd(before), end) < 0)
                break;
            if (Diff(first->Tcp.Seq, begin) <= 0) {
                covering = first;
                break;
            }
            after = first;
            before = first->Prev;
        }
        if (before == lastIn)
            before = nullptr;
    }
    if (covering) {
        // A duplicate: the bunch that holds it is reported.
        ORV_EReleasePacket(P);
        L->In.FarthestSackSeq = SeqEndSF(L->In.Tail);
        if (!(!ORV_ETcpIsL2W(pt) && L->Flow->Key.TunnelId))
            _ORV_ETcpCreateAndSendAckOnlyPacket(pt, covering);
        return -1;
    }
    // Backward: bunches that reach P merge with it; a bunch that begins before P keeps its first
    // packets, the rest of what P covers goes.
    ORV_PACKET *first = P, *last = P;
    while (before && Diff(SeqEnd(before), begin) >= 0) {
        ORV_PACKET *bf = BunchOther(before), *prev = bf->Prev;
        ORV_PACKET *q = before;
        while (q && Diff(q->Tcp.Seq, begin) >= 0 && q != prev) {
            ORV_PACKET *pq = q->Prev;
            ReleaseIn(L, q);
            q = pq;
        }
        if (Diff(bf->Tcp.Seq, begin) < 0) {
            first = bf;
            if (q != bf)
                ORV_ETcpRx(q)->Bunch = nullptr; // no longer the bunch's end
            break;
        }
        before = prev == lastIn ? nullptr : prev;
    }
    // Forward: bunches that begin within P merge; one that ends beyond P keeps its last packets.
    while (after && Diff(after->Tcp.Seq, end) <= 0) {
        ORV_PACKET *bl = BunchOther(after), *next = bl->Next;
        ORV_PACKET *q = after;
        while (q != next && Diff(SeqEnd(q), end) <= 0) {
            ORV_PACKET *nq = q->Next;
            ReleaseIn(L, q);
            q = nq;
        }
        if (q != next) {
            last = bl;
            if (q != bl)
                ORV_ETcpRx(q)->Bunch = nullptr; // no longer the bunch's start
            after = q;
            break;
        }
        after = next;
    }
    // P goes before the first packet that stays after it.
    ORV_PACKET *succ = after;
    const bool firstHeld = !L->In.OutOfSeq || L->In.OutOfSeq == succ;
    InsertInAfter(L, succ ? succ->Prev : L->In.Tail, P);
    if (firstHeld)
        L->In.OutOfSeq = P;
    ORV_ETcpRx(P)->Bunch = nullptr;
    LinkBunch(first, last);
    if (!pt->Out.IsLossIndEnabled)
        L->In.TolerateOutOfSeq = 1;
    *Subject = first;
    return L->In.TolerateOutOfSeq ? 1 : int(ORV_ECfg.DLDupAckMoreCnt);
}

// Files a segment into the In list. The answer: negative no ACK, 0 the ACK decision, n > 0 that
// many ACK-only packets now, reporting the held bunch Subject.
int _ORV_ETcpProcessNewSeqPacket(ORV_TCPLINK *L, ORV_PACKET *P, ORV_PACKET **Subject)
{
    ORV_ENGINE *e = EngineOf(L);
    ORV_TCPLINK *pt = L->Partner;
    const int32_t nrs = L->In.NextRecvSeq;
    const int32_t begin = P->Tcp.Seq, end = SeqEnd(P);
    if (L->State == LINK_TERMINATED || Diff(end, nrs) <= 0) {
        ORV_EReleasePacket(P);
        return -1;
    }
    const int32_t heldEnd = L->In.Tail ? SeqEnd(L->In.Tail) : nrs;
    if (L->In.IsFinIn && Diff(end, heldEnd) > 0) {
        ORV_EReleasePacket(P);
        ORV_ETcpTerminateLinkPairAndSendRst(L);
        return -1;
    }
    if (P->Tcp.Flags & kFin) {
        if (L->In.Tail && Diff(end, heldEnd) <= 0) {
            ORV_EReleasePacket(P);
            ORV_ETcpTerminateLinkPairAndSendRst(L);
            return -1;
        }
        L->In.IsFinIn = 1;
    }
    P->Tcp.Time = e->CurTime;
    P->Next = P->Prev = nullptr;
    // Tunnel data: the delay its sender wrote becomes the time the data entered the tunnel.
    if (!ORV_ETcpIsL2W(L) && ORV_ETcpExtOf(L)->Ltt)
        P->Tcp.Ltt = static_cast<int32_t>(static_cast<uint32_t>(e->CurTime) - static_cast<uint32_t>(P->Tcp.Ltt));
    const uint32_t b = Payload(P) + ((P->Tcp.Flags & kFin) ? 1u : 0u);
    if (b == 0) {
        // A bare segment from beyond what arrived: the sender's data in between was lost, and a
        // burst of duplicate ACKs lets it resend now rather than after its time-out. The burst
        // marks the link tolerant, so a run of such segments draws one burst until data fills in.
        ORV_EReleasePacket(P);
        *Subject = nullptr;
        if (!pt->Out.IsLossIndEnabled || L->In.TolerateOutOfSeq || (!ORV_ETcpIsL2W(pt) && L->Flow->Key.TunnelId))
            return -1;
        return int(ORV_ECfg.DLDupAckMostCnt);
    }
    const bool beyond = Diff(begin, nrs) > 0;
    const bool lossInd = pt->Out.IsLossIndEnabled != 0;
    int acks = 0;
    *Subject = nullptr;
    ORV_ETcpRx(P)->Bunch = nullptr;
    ORV_ETcpRx(P)->RTNext = ORV_ETcpRx(P)->RTPrev = nullptr;
    if (!L->In.OutOfSeq) {
        InsertInAfter(L, L->In.Tail, P);
        if (beyond) {
            L->In.OutOfSeq = P;
            LinkBunch(P, P);
            *Subject = P;
            if (!lossInd)
                L->In.TolerateOutOfSeq = 1;
            acks = L->In.TolerateOutOfSeq ? 1 : int(ORV_ECfg.DLDupAckMostCnt);
        } else {
            L->In.TolerateOutOfSeq = 0;
            L->In.NextRecvSeq = end;
            if (P->Tcp.Flags & kFin)
                _ORV_ETcpProcessInOrderFin(L, P);
            acks = 0;
        }
    } else if (beyond) {
        acks = FileOutOfOrder(L, P, Subject);
        if (acks < 0)
            return -1;
    } else {
        // P fills the hole from its start: the runs that now join become in order. Reordering,
        // not loss, when the first data behind the hole came less than half a round trip ago.
        if (ORV_ETcpIsL2W(pt) && pt->RttMin > 0 && Diff(e->CurTime, L->In.OutOfSeq->Tcp.Time) < pt->RttMin / 2)
            ORV_ETcpExtOf(L)->FStats.RxReorderCnt++;
        InsertInAfter(L, LastInOrder(L), P);
        int32_t next = end;
        ORV_PACKET *q = P->Next;
        while (q && Diff(q->Tcp.Seq, next) <= 0) {
            ORV_PACKET *after = q->Next;
            if (Diff(SeqEnd(q), next) <= 0) {
                UnlinkIn(L, q);
                ORV_EReleasePacket(q);
            } else {
                next = SeqEnd(q);
            }
            q = after;
        }
        L->In.OutOfSeq = q;
        L->In.NextRecvSeq = next;
        L->In.TolerateOutOfSeq = 0;
        acks = 1;
        if (!q) {
            if (L->In.Tail && (L->In.Tail->Tcp.Flags & kFin))
                _ORV_ETcpProcessInOrderFin(L, L->In.Tail);
            L->In.NumOfSackBlocks = 0;
            L->In.FarthestSackSeq = L->In.NextRecvSeq;
            // Recovered: the WAN host hears of its progress at once for a while.
            if (ORV_ETcpIsL2W(pt)) {
                ORV_TCPLINK_ACK &a = ORV_ETcpL2W(pt)->AckSchd;
                a.IsDelayedAck = 0;
                if (a.QuickAckCnt < ORV_ECfg.RecoveryQuickAcks)
                    a.QuickAckCnt = ORV_ECfg.RecoveryQuickAcks;
            }
        } else if (ORV_ETcpIsL2W(pt)) {
            // A hole is left behind what the resent data filled. Once the in-order data reaches
            // what the last duplicate-ACK burst reported, the WAN host hears of the new hole by a
            // fresh burst, unless that burst is older than an RTO: then a lone ACK goes now and the
            // ACK calendar repeats the burst should the hole still be open when it comes due.
            if (lossInd && Diff(L->In.NextRecvSeq, L->In.FarthestSackSeq) >= 0) {
                if (Diff(e->CurTime, ORV_ETcpL2W(pt)->AckSchd.DatoTime) > pt->Rto)
                    L->In.FarthestSackSeq = SeqEndSF(L->In.Tail);
                else
                    acks = int(ORV_ECfg.DLDupAckMostCnt) + 1;
            }
            // A tunnel's own real-time delivery keeps that calendar entry for its delay limit.
            if (acks == 1 && !ORV_ETcpExtOf(L)->Ltt) {
                const int32_t wait = pt->RttMin < 400 ? 200 : pt->RttMin / 2;
                CalInsert(&X(e)->AckCalendar, &ORV_ETcpL2W(pt)->AckTimeoutListNode, wait);
                pt->Out.IsDelayedBulkAck = 1;
                PullTimer(e);
            }
            *Subject = BunchOther(L->In.Tail);
            if (L->In.NumOfSackBlocks && Diff(L->In.NextRecvSeq, L->In.SackBlock[0]) > 0)
                L->In.NumOfSackBlocks = 0;
        }
    }
    if (ORV_ETcpIsL2W(L)) {
        if (acks == 0)
            e->Statistics.TcpUp.TransmitBytes += static_cast<uint32_t>(Diff(L->In.NextRecvSeq, nrs));
    } else {
        e->Statistics.TcpDown.TransmitPackets++;
        // A new tail beyond a gap: the segments the gap would hold are to be resent.
        if (L->In.OutOfSeq && L->In.Tail == P && L->Mss) {
            const int32_t gap = Diff(begin, P->Prev ? SeqEnd(P->Prev) : nrs);
            if (gap > 0)
                e->Statistics.TcpDown.RetransmitPackets += (static_cast<uint32_t>(gap) + L->Mss - 1u) / L->Mss;
        }
        // Tunnel data held behind a hole may leave early: it joins the real-time list with the
        // earlier tunnel-entry time of itself and what follows it.
        if (beyond && ORV_ETcpExtOf(L)->Ltt && L->In.OutOfSeq && Diff(P->Tcp.Seq, L->In.NextRecvSeq) > 0) {
            if (P->Next && Diff(P->Next->Tcp.Ltt, P->Tcp.Ltt) < 0)
                P->Tcp.Ltt = P->Next->Tcp.Ltt;
            _ORV_ETcpAddPacketToOutOfSeqRT(L, P);
        }
    }
    if (L->In.OutOfSeq && Diff(L->In.FarthestSackSeq, L->In.NextRecvSeq) < 0)
        L->In.FarthestSackSeq = L->In.NextRecvSeq;
    if (!ORV_ETcpIsL2W(pt) && L->Flow->Key.TunnelId)
        acks = 0;
    return acks;
}

void _ORV_ETcpProcessInSequencePacketOut(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    if (!ORV_ETcpIsL2W(L) && ext->Ltt) {
        // The tunnel's stream: its records leave here, toward the inner side.
        const BOOL ok = P->OpaquePacket ? ORV_ELttTunnelPacketToLan(ext, P, FALSE) : TRUE;
        ORV_EReleasePacket(P);
        if (ok)
            ext->LttD.IsOutOfOrderSkipped = 0;
        else if (!ext->LttD.IsOutOfOrderSkipped && L->State != LINK_TERMINATED)
            ORV_ETcpTerminateLinkPairAndSendRst(L);
        return;
    }
    L->WinUpdateResendCnt = 0;
    L->Out.NumOfPackets++;
    P->Tcp.FlowControlFlags = 0;
    P->Tcp.SendCnt = 0;
    P->Tcp.DupAckCnt = P->Tcp.ProbeCnt = P->Tcp.PmtuBHSendCnt = 0;
    P->Tcp.OrderNum = 0;
    memset(ORV_ETcpTx(P), 0, sizeof(ORV_PACKET_TCP_TX));
    P->Next = nullptr;
    P->Prev = L->Out.Tail;
    if (L->Out.Tail)
        L->Out.Tail->Next = P;
    else
        L->Out.Send = P;
    L->Out.Tail = P;
    if (!L->Out.SendNext)
        L->Out.SendNext = P;
    if (ORV_ETcpIsL2W(L))
        _ORV_ETcpScheduleL2WTcpLink(L);
    else
        _ORV_ETcpProcessOutLan(L);
}

void _ORV_ETcpProcessReceiveQueue(ORV_TCPLINK *L)
{
    while (L->In.Recv && L->In.Recv != L->In.OutOfSeq) {
        ORV_PACKET *p = L->In.Recv;
        UnlinkIn(L, p);
        _ORV_ETcpProcessInSequencePacketOut(L, p);
        if (L->State == LINK_TERMINATED)
            return;
    }
    if (!ORV_ETcpIsL2W(L) && ORV_ETcpExtOf(L)->Ltt)
        _ORV_ETcpRealtimeTunnelProcessOutOfSeq(ORV_ETcpExtOf(L));
}

} // namespace

// ---- tunnel data behind a hole ----

namespace {

inline ORV_PACKET_TCP_RX *Rt(ORV_PACKET *P)
{
    return ORV_ETcpRx(P);
}

inline bool OnRt(const ORV_TCPLINK *L, ORV_PACKET *P)
{
    return L->In.OutOfSeqRT == P || Rt(P)->RTPrev != nullptr;
}

void RtInsertAfter(ORV_TCPLINK *L, ORV_PACKET *Prev, ORV_PACKET *P)
{
    ORV_PACKET *next = Prev ? Rt(Prev)->RTNext : L->In.OutOfSeqRT;
    Rt(P)->RTPrev = Prev;
    Rt(P)->RTNext = next;
    if (next)
        Rt(next)->RTPrev = P;
    if (Prev)
        Rt(Prev)->RTNext = P;
    else
        L->In.OutOfSeqRT = P;
}

// Tunnel data that leaves early goes out as out-of-order data; FALSE when the tunnel reported
// an event (it has failed).
BOOL DeliverEarly(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *P)
{
    return P->OpaquePacket ? ORV_ELttTunnelPacketToLan(Ext, P, TRUE) : TRUE;
}

// Skips the hole in front of a real-time skip-ACK tunnel's held data: the held-back segments that
// join it and everything held go toward the inner side in sequence order (what was delivered
// before only goes), and the link goes on from the end of it. FALSE when a delivery failed.
bool SkipHole(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK *W = &Ext->W2L;
    ORV_ENGINE *e = EngineOf(W);
    // a. The held-back segments that reach the held data.
    ORV_PACKET *taken = nullptr, *takenTail = nullptr;
    int32_t reach = SeqEndSF(W->In.Tail);
    while (ORV_PACKET *h = W->Reseq.Head) {
        if (Diff(h->Tcp.Seq, reach) > 0)
            break;
        W->Reseq.Head = h->Next;
        if (h->Next)
            h->Next->Prev = nullptr;
        else
            W->Reseq.Tail = nullptr;
        W->Reseq.NumOfPackets--;
        h->Next = nullptr;
        h->Prev = takenTail;
        if (takenTail)
            takenTail->Next = h;
        else
            taken = h;
        takenTail = h;
        if (Diff(SeqEnd(h), reach) > 0)
            reach = SeqEnd(h);
    }
    if (!W->Reseq.Head)
        CalRemove(&X(e)->ReseqCalendar, &W->Reseq.ListNode);
    // The record the hole cut can never be completed.
    if (ORV_LTT *ltt = ORV_ELttOf(Ext))
        _ORV_ELttReassembleFree(&ltt->Rx);
    // b. Both lists in sequence order (held-back first on equal sequence); what lies before the
    // real-time head was delivered already.
    ORV_PACKET *in = W->In.Recv, *head = W->In.OutOfSeqRT;
    _ORV_ETcpOutOfSeqRTDelistAll(in);
    W->In.Recv = W->In.Tail = W->In.OutOfSeq = W->In.OutOfSeqRT = nullptr;
    W->In.NumOfPackets = 0;
    while (in && in != head) {
        ORV_PACKET *n = in->Next;
        in->Next = in->Prev = nullptr;
        ORV_EReleasePacket(in);
        in = n;
    }
    int32_t next = W->In.NextRecvSeq;
    bool ok = true;
    while (in || taken) {
        ORV_PACKET *p;
        if (taken && (!in || Diff(taken->Tcp.Seq, in->Tcp.Seq) <= 0)) {
            p = taken;
            taken = taken->Next;
        } else {
            p = in;
            in = in->Next;
        }
        p->Next = p->Prev = nullptr;
        if (ok && Diff(SeqEnd(p), next) > 0) {
            if (!DeliverEarly(Ext, p))
                ok = false;
            next = SeqEnd(p);
        }
        ORV_EReleasePacket(p);
    }
    // c. The In side goes on from the end of what was skipped to.
    Ext->L2W.TcpLink.Out.IsDelayedBulkAck = 0;
    W->In.NextRecvSeq = W->In.FarthestSackSeq = next;
    W->In.TolerateOutOfSeq = 0;
    W->In.NumOfSackBlocks = 0;
    if (!ok)
        return false;
    // d. The peer is told the skipped data arrived.
    Ext->LttD.IsOutOfOrderSkipped = 1;
    Ext->LttD.IsSkipAck = 1;
    _ORV_ETcpScheduleAdvanceAckWan(Ext, next);
    return true;
}

} // namespace

void _ORV_ETcpAddPacketToOutOfSeqRT(ORV_TCPLINK *L, ORV_PACKET *P)
{
    if (OnRt(L, P))
        return;
    Rt(P)->RTNext = Rt(P)->RTPrev = nullptr;
    if (P == L->In.OutOfSeq) {
        RtInsertAfter(L, nullptr, P);
        return;
    }
    if (P->Prev && P->Prev->OpaquePacket && OnRt(L, P->Prev)) {
        RtInsertAfter(L, P->Prev, P);
        return;
    }
    if (P->Next && P->Next->OpaquePacket && OnRt(L, P->Next)) {
        RtInsertAfter(L, Rt(P->Next)->RTPrev, P);
        return;
    }
    ORV_PACKET *prev = nullptr;
    for (ORV_PACKET *q = L->In.OutOfSeqRT; q && Diff(q->Tcp.Seq, P->Tcp.Seq) < 0; q = Rt(q)->RTNext)
        prev = q;
    RtInsertAfter(L, prev, P);
}

void _ORV_ETcpRemovePacketFromOutOfSeqRT(ORV_TCPLINK *L, ORV_PACKET *P, BOOL IsHead)
{
    if (!OnRt(L, P))
        return;
    ORV_ETCP_ASSERT(!IsHead || L->In.OutOfSeqRT == P);
    (void)IsHead;
    ORV_PACKET *prev = Rt(P)->RTPrev, *next = Rt(P)->RTNext;
    if (prev)
        Rt(prev)->RTNext = next;
    else
        L->In.OutOfSeqRT = next;
    if (next)
        Rt(next)->RTPrev = prev;
    Rt(P)->RTNext = Rt(P)->RTPrev = nullptr;
}

ORV_PACKET *_ORV_ETcpProcessOutOfSeqRTPacket(ORV_TCPLINK *L, ORV_PACKET *P, ORV_PACKET *Next, ORV_PACKET *Prev)
{
    if (P->OpaquePacket)
        return P;
    if (Prev)
        Rt(Prev)->RTNext = Next;
    else
        L->In.OutOfSeqRT = Next;
    if (Next)
        Rt(Next)->RTPrev = Prev;
    Rt(P)->RTNext = Rt(P)->RTPrev = nullptr;
    return Prev;
}

void _ORV_ETcpOutOfSeqRTDelistAll(ORV_PACKET *First)
{
    for (ORV_PACKET *p = First; p; p = p->Next)
        Rt(p)->RTNext = Rt(p)->RTPrev = nullptr;
}

void _ORV_ETcpReleaseInPacketList(ORV_TCPLINK *L, ORV_PACKET *First, ORV_PACKET *Last)
{
    ORV_PACKET *p = First;
    while (p) {
        ORV_PACKET *next = p == Last ? nullptr : p->Next;
        ReleaseIn(L, p);
        p = next;
    }
}

int _ORV_ETcpRealtimeTunnelProcessOutOfSeq(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK *W = &Ext->W2L;
    if (!W->In.OutOfSeqRT || W->In.Recv != W->In.OutOfSeq || W->State != LINK_ESTABLISHED)
        return 1;
    ORV_ENGINE *e = EngineOf(W);
    const int32_t m = Ext->LttD.MaxDelayMS;
    const int32_t unlimited = 0x7fffffff;
    int32_t wait = unlimited;
    bool ok = true;
    if (Ext->LttD.IsRealtimeSkipAck && m > 0) {
        wait = m + Diff(W->In.OutOfSeqRT->Tcp.Ltt, e->CurTime);
        if (wait <= 0) {
            ok = SkipHole(Ext);
            wait = unlimited;
        }
    } else {
        ORV_PACKET *prev = nullptr;
        for (ORV_PACKET *p = W->In.OutOfSeqRT; p;) {
            ORV_PACKET *next = Rt(p)->RTNext;
            if (m > 0) {
                const int32_t w = m + Diff(p->Tcp.Ltt, e->CurTime);
                if (w > 0) {
                    wait = w;
                    break;
                }
            }
            if (!DeliverEarly(Ext, p)) {
                ok = false;
                break;
            }
            prev = _ORV_ETcpProcessOutOfSeqRTPacket(W, p, next, prev);
            p = next;
        }
    }
    if (!ok) {
        if (W->In.Recv)
            _ORV_ETcpOutOfSeqRTDelistAll(W->In.Recv);
        W->In.OutOfSeqRT = nullptr;
        if (W->State != LINK_TERMINATED)
            ORV_ETcpTerminateLinkPairAndSendRst(W);
        return 0;
    }
    ORV_LIST *ack = &Ext->L2W.AckTimeoutListNode;
    if (wait != unlimited && !ORV_ListIsNodeLinked(ack)) {
        Ext->L2W.TcpLink.Out.IsDelayedBulkAck = 0;
        CalInsert(&X(e)->AckCalendar, ack, wait);
        PullTimer(e);
    }
    return 1;
}

namespace {

void _ORV_ETcpUnblockedToSendMore(ORV_TCPLINK *L)
{
    if (L->In.IsThrottlingSrc && L->SchdList != ORV_TCP_SCHD_POOLLOW)
        _ORV_ETcpProcessSendZeroWinUpdate(L->Partner);
    // A tunnel with room again lets the connections waiting for it go on.
    if (ORV_ETcpIsL2W(L) && ORV_ETcpExtOf(L)->Ltt)
        ORV_ELttSchdTunnel(ORV_ETcpExtOf(L));
}

// Files a segment and sends the ACKs its place calls for.
void NewData(ORV_TCPLINK *L, ORV_PACKET *P)
{
    const bool psh = (P->Tcp.Flags & kPsh) != 0;
    ORV_PACKET *subject = nullptr;
    const int n = _ORV_ETcpProcessNewSeqPacket(L, P, &subject);
    if (L->State == LINK_TERMINATED)
        return;
    if (n > 0) {
        if (n >= 2) {
            // A duplicate-ACK burst: its time and the farthest data it reports are kept, so that
            // a hole found after the resent data is reported again only when that is needed.
            L->In.TolerateOutOfSeq = 1;
            if (ORV_ETcpIsL2W(L->Partner))
                ORV_ETcpL2W(L->Partner)->AckSchd.DatoTime = EngineOf(L)->CurTime;
            if (L->Partner->Out.CanSendSack && L->In.Tail)
                L->In.FarthestSackSeq = SeqEndSF(L->In.Tail);
        }
        for (int i = 0; i < n; i++)
            _ORV_ETcpCreateAndSendAckOnlyPacket(L->Partner, subject);
    } else if (n == 0) {
        _ORV_ETcpProcessReplyAck(L, psh);
    }
}

// Held W2L segments go to the new-data processing, in order.
void ReleaseHeld(ORV_TCPLINK *L, bool All)
{
    while (ORV_PACKET *h = L->Reseq.Head) {
        if (!All && Diff(h->Tcp.Seq, L->In.NextRecvSeq) > 0)
            break;
        L->Reseq.Head = h->Next;
        if (h->Next)
            h->Next->Prev = nullptr;
        else
            L->Reseq.Tail = nullptr;
        h->Next = h->Prev = nullptr;
        L->Reseq.NumOfPackets--;
        NewData(L, h);
        if (L->State == LINK_TERMINATED)
            return;
    }
    if (!L->Reseq.Head)
        CalRemove(&X(EngineOf(L))->ReseqCalendar, &L->Reseq.ListNode);
}

// A wholly old segment (or a SYN for a tunnel that is up) is answered with an ACK at most once per
// round trip of the path it came over (10 to 200 ms): one answer is all its sender needs, and a
// burst of copies, resent or forged, draws no burst of ACKs.
bool _ORV_ETcpOldSegmentMayDrawAck(ORV_TCPLINK *L)
{
    const int32_t now = EngineOf(L)->CurTimeNonZero;
    int32_t gap = L->Partner->SRtt;
    gap = gap < 10 ? 10 : (gap > 200 ? 200 : gap);
    if (L->OldSegAckTimeNZ && Diff(now, L->OldSegAckTimeNZ) >= 0 && Diff(now, L->OldSegAckTimeNZ) < gap)
        return false;
    L->OldSegAckTimeNZ = now;
    return true;
}

// Whether new data finds no room. Data beyond a hole may start no farther than any window this
// end can have offered its sender and waits while the link holds fewer than a few queue limits
// in all; data in order waits while the link's queue toward the other host is below that.
// The window keeps a sender that follows it far below these bounds; one that ignores it would
// otherwise hold the engine's packets without bound, so what it sends beyond is dropped as a full
// receiver drops it, to be resent. Data that fills a hole is never refused for what waits behind
// it. A tunnel's own records enter its link in order and are limited before they are queued.
bool _ORV_ETcpBeyondReceiveRoom(const ORV_TCPLINK *L, const ORV_PACKET *P)
{
    if (ORV_ETcpIsL2W(L) && ORV_ETcpExtOf(L)->Ltt)
        return false;
    const uint64_t limit =
        kReceiveRoomQLimits * (L->QLimit > kMinReceiveRoomPackets ? L->QLimit : kMinReceiveRoomPackets);
    if (Diff(P->Tcp.Seq, L->In.NextRecvSeq) <= 0)
        return L->Out.NumOfPackets >= limit;
    int32_t held = L->In.NextRecvSeq;
    if (L->In.Tail && Diff(SeqEnd(L->In.Tail), held) > 0)
        held = SeqEnd(L->In.Tail);
    const int64_t maxWin = static_cast<int64_t>(0xffff) << L->Partner->Out.WinScale;
    return Diff(P->Tcp.Seq, held) > maxWin ||
           static_cast<uint64_t>(L->In.NumOfPackets) + L->Reseq.NumOfPackets + L->Out.NumOfPackets >= limit;
}

void _ORV_ETcpProcessPacketIn(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_ENGINE *e = EngineOf(L);
    ORV_TCPLINK *pt = L->Partner;
    ORV_FLOW *f = L->Flow;
    pt->WinUpdateResendCnt = 0;
    int32_t endSeq = Add(P->Tcp.Seq, Payload(P));
    if (L->IsFinAcked) {
        if (Diff(endSeq, L->In.NextRecvSeq) > 0) {
            ORV_EReleasePacket(P);
            ORV_ETcpTerminateLinkPairAndSendRst(L);
            return;
        }
        _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
        ORV_EReleasePacket(P);
        _ORV_ETcpProcessReceiveQueue(L);
        return;
    }
    if (P->Tcp.Flags & kFin) {
        endSeq = Add(endSeq, 1);
    } else {
        const bool justOver = L->In.IsThrottleJustOver;
        L->In.IsThrottleJustOver = 0;
        // A held source's byte beyond the advertised edge is a window probe; one inside a window
        // too small for a segment is data.
        const bool held = L->In.IsThrottlingSrc && Diff(endSeq, pt->Out.AdvWinRightEdge) > 0;
        if (Payload(P) == 1 && P->Tcp.Seq == L->In.NextRecvSeq &&
            (held || (justOver && Diff(e->CurTime, L->UnthrottleTimeMS) < 50)) &&
            (!f->Key.TunnelId || !ORV_ETcpIsL2W(L))) {
            if (justOver && !L->In.IsThrottlingSrc) {
                L->In.Leaked0WinProbe = Tcp(P)[P->Tcp.HdrLen];
                L->In.IsLeaked0WinProbe = 1;
            }
            _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
            ORV_EReleasePacket(P);
            _ORV_ETcpProcessReceiveQueue(L);
            return;
        }
    }
    const uint32_t pool = PoolOf(f);
    if (ORV_EGetNumOfAvailablePackets(e, pool) <= 8) {
        e->Statistics.Tcp.AccPacketPoolLowDiscards++;
        ORV_ETcpExtOf(L)->IStats.PoolLowDiscards[pool]++;
        ORV_FLOW_KEY k;
        ORV_EFlowKeyFromFlowKeyI(&k, &f->Key);
        ORV_BasePcapLogMarker(e->OpaqueEngine, ORV_ETcpIsL2W(L) ? f->LanIfIndex : f->WanIfIndex, &k,
                              pool ? ORV_ETCP_MARKER_POOL1_LOW : ORV_ETCP_MARKER_POOL0_LOW, 0);
        ORV_EReleasePacket(P);
        if (ORV_ETcpIsL2W(L) && f->Key.TunnelId)
            ORV_ETcpTerminateLinkPairAndSendRst(L);
        else
            _ORV_ETcpProcessReceiveQueue(L);
        return;
    }
    if (Diff(endSeq, L->In.NextRecvSeq) > 0) {
        if (_ORV_ETcpBeyondReceiveRoom(L, P)) {
            e->Statistics.Tcp.AccPacketMemLowDiscards++;
            ORV_ETcpExtOf(L)->IStats.MemLowDiscards++;
            ORV_EReleasePacket(P);
            _ORV_ETcpProcessReceiveQueue(L);
            return;
        }
        if (!ORV_ETcpIsL2W(L)) {
            ORV_TCP_ENGINE_X *x = X(e);
            CalRemove(&x->AckCalendar, &ORV_ETcpExtOf(L)->L2W.AckTimeoutListNode);
            ORV_ETcpExtOf(L)->L2W.TcpLink.Out.IsDelayedBulkAck = 0;
            const bool starts = Diff(P->Tcp.Seq, L->In.NextRecvSeq) <= 0;
            if (L->Reseq.Head && starts) {
                ORV_ETcpExtOf(L)->FStats.RxReorderCnt++;
                NewData(L, P);
                if (L->State != LINK_TERMINATED)
                    ReleaseHeld(L, L->In.TolerateOutOfSeq != 0);
                if (L->State != LINK_TERMINATED)
                    _ORV_ETcpProcessReceiveQueue(L);
                return;
            }
            if (L->Reseq.Head) {
                // Kept in sequence order; covered segments go.
                ORV_PACKET *q = L->Reseq.Tail;
                while (q && Diff(q->Tcp.Seq, P->Tcp.Seq) > 0) {
                    ORV_PACKET *prev = q->Prev;
                    if (Diff(SeqEnd(q), SeqEnd(P)) <= 0) {
                        if (q->Prev)
                            q->Prev->Next = q->Next;
                        else
                            L->Reseq.Head = q->Next;
                        if (q->Next)
                            q->Next->Prev = q->Prev;
                        else
                            L->Reseq.Tail = q->Prev;
                        q->Next = q->Prev = nullptr;
                        L->Reseq.NumOfPackets--;
                        ORV_EReleasePacket(q);
                    }
                    q = prev;
                }
                if (q && Diff(SeqEnd(q), SeqEnd(P)) >= 0) {
                    ORV_EReleasePacket(P);
                    _ORV_ETcpProcessReceiveQueue(L);
                    return;
                }
                P->Prev = q;
                P->Next = q ? q->Next : L->Reseq.Head;
                if (P->Next)
                    P->Next->Prev = P;
                else
                    L->Reseq.Tail = P;
                if (q)
                    q->Next = P;
                else
                    L->Reseq.Head = P;
                L->Reseq.NumOfPackets++;
                if (L->Reseq.NumOfPackets >= ORV_ECfg.ReseqPacketCnt)
                    ReleaseHeld(L, true);
                if (L->State != LINK_TERMINATED)
                    _ORV_ETcpProcessReceiveQueue(L);
                return;
            }
            if (!starts && !L->In.TolerateOutOfSeq) {
                P->Next = P->Prev = nullptr;
                L->Reseq.Head = L->Reseq.Tail = P;
                L->Reseq.NumOfPackets = 1;
                CalInsert(&x->ReseqCalendar, &L->Reseq.ListNode, ORV_TCP_TIMER_MS);
                PullTimer(e);
                ORV_ETcpExtOf(L)->L2W.AckSchd.IsDelayedAck = 0;
                _ORV_ETcpProcessReceiveQueue(L);
                return;
            }
        }
        NewData(L, P);
        if (L->State != LINK_TERMINATED)
            _ORV_ETcpProcessReceiveQueue(L);
        return;
    }
    // Nothing new: a duplicate.
    if ((P->Tcp.Flags & kFin) && pt->DeferFinAckCnt) {
        pt->DeferFinAckCnt--;
        if (!pt->DeferFinAckCnt && (ORV_ETcpIsL2W(L) || !L->Reseq.Head))
            _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
    } else if ((ORV_ETcpIsL2W(L) || (!L->Reseq.Head && !f->Key.TunnelId)) && _ORV_ETcpOldSegmentMayDrawAck(L)) {
        // The sender resends what we already took: our acknowledgement was lost (an outage ate
        // it), and without a new one it backs off until the connection dies. A tunnel's inner
        // connection is spared: the tunnel repeats nothing it delivered.
        _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
    }
    ORV_EReleasePacket(P);
    L->In.FarthestSackSeq = L->In.Tail ? Add(L->In.Tail->Tcp.Seq, Payload(L->In.Tail)) : L->In.NextRecvSeq;
    _ORV_ETcpProcessReceiveQueue(L);
}

// ---- connection setup ----

uint8_t _ORV_ETcpOptionWrite(uint8_t *Buf, uint8_t Off, const uint8_t *Option)
{
    const uint8_t len = Option[1];
    const uint8_t pos = _ORV_ETcpOptionPrepare(Buf, Off, len);
    if (pos >= 40)
        return Off;
    memcpy(Buf + pos, Option, len);
    return static_cast<uint8_t>(pos + len);
}

uint8_t _ORV_ETcpOptionWriteMss(ORV_TCPLINK *L, uint8_t *Buf, uint8_t Off, uint16_t Mss)
{
    const uint8_t pos = _ORV_ETcpOptionPrepare(Buf, Off, 4);
    if (pos >= 40) {
        L->Partner->Mss = 536;
        return Off;
    }
    if (!ORV_ETcpIsL2W(L) && (L->Flow->Actions & 0x2) && Mss > 545)
        Mss = static_cast<uint16_t>(Mss - 10);
    Buf[pos] = 2;
    Buf[pos + 1] = 4;
    Wr16(Buf + pos + 2, Mss);
    return static_cast<uint8_t>(pos + 4);
}

void _ORV_ETcpComputeAndSetOutWinScale(ORV_TCPLINK *L)
{
    if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_SAFE_BYPASS)
        L->Out.WinScale = L->In.SrcWinScale & 0xf;
    else if (!L->Out.IsWinScaled)
        L->Out.WinScale = ORV_ETcpComputeWinScale(_ORV_ETcpScaledLinkPacketLimit(L->Partner), L->Partner->Mss) & 0xf;
    L->Out.IsWinScaled = 1;
}

uint8_t _ORV_ETcpOptionWriteWinScale(ORV_TCPLINK *L, uint8_t *Buf, uint8_t Off)
{
    const uint8_t pos = _ORV_ETcpOptionPrepare(Buf, Off, 3);
    if (pos >= 40) {
        L->Partner->In.IsSrcNotWinScaled = 1;
        L->Out.WinScale = 0;
        return Off;
    }
    _ORV_ETcpComputeAndSetOutWinScale(L);
    Buf[pos] = 3;
    Buf[pos + 1] = 3;
    Buf[pos + 2] = static_cast<uint8_t>(L->Out.WinScale);
    return static_cast<uint8_t>(pos + 3);
}

uint8_t _ORV_ETcpOptionWriteSackPerm(ORV_TCPLINK *L, uint8_t *Buf, uint8_t Off)
{
    const uint8_t pos = _ORV_ETcpOptionPrepare(Buf, Off, 2);
    if (pos >= 40) {
        L->Out.CanSendSack = 0;
        return Off;
    }
    Buf[pos] = 4;
    Buf[pos + 1] = 2;
    return static_cast<uint8_t>(pos + 2);
}

uint16_t _ORV_ETcpGetLinkMtu(const ORV_TCPLINK *L, uint32_t L2HdrLen)
{
    ORV_FLOW *f = L->Flow;
    ORV_OPAQUE_ENGINE *oe = f->Engine->OpaqueEngine;
    const void *ctx = ORV_ETcpExtOf(L)->Base.FlowCtx;
    uint16_t m;
    if (ORV_ETcpIsL2W(L)) {
        m = ORV_BaseQueryIfMaxUnit(oe, ORV_INBOUND, f->Key.Viid, f->WanIfIndex, ctx);
        if (!IsTunnelFlow(f)) {
            const uint16_t lan = ORV_BaseQueryIfMaxUnit(oe, ORV_OUTBOUND, f->Key.Viid, f->LanIfIndex, ctx);
            m = lan < m ? lan : m;
        }
    } else {
        m = ORV_BaseQueryIfMaxUnit(oe, ORV_OUTBOUND, f->Key.Viid, f->WanIfIndex, ctx);
        if (!IsTunnelFlow(f)) {
            const uint16_t lan = ORV_BaseQueryIfMaxUnit(oe, ORV_INBOUND, f->Key.Viid, f->LanIfIndex, ctx);
            m = lan < m ? lan : m;
        }
        if (f->Engine->Pmtud) {
            const uint16_t p = ORV_EFlowLookupDstPmtu(f->Engine, f);
            m = p < m ? p : m;
        }
    }
    // A connection inside a tunnel takes the unit the tunnel's records hold, so that its hosts'
    // segments cross whole instead of being cut in two or refused by the tunnel.
    if (f->Key.TunnelId && ORV_ELttGetEstablishedTunnelFlowById(f->Engine, f->Key.TunnelId)) {
        const uint16_t unit = ORV_ELttGetMaxUnit(f->Engine, f->Key.TunnelId, L2HdrLen, ORV_ETcpIsL2W(L));
        m = unit < m ? unit : m;
    }
    return m;
}

void _ORV_ETcpLinkInitSeq(ORV_TCPLINK *L, int32_t Isn, int32_t D)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    L->Out.Isn = Isn;
    L->In.NextRecvSeq = L->In.FarthestSackSeq = L->In.PrevAckOfSack = D;
    L->Out.NextSendSeq = L->Out.SndMaxSeq = L->Out.SndUnaSeq = D;
    L->Partner->Out.AdvWinRightEdge = D;
    if (ORV_ETcpIsL2W(L)) {
        L->Out.U.LastSeq = D;
        // Thresholded acknowledgements through a tunnel start at the first byte expected.
        L->Partner->Out.U.AckThresh = L->Partner->Out.U.WinRightEdge = D;
    } else {
        ext->Base.LastSentAck = ext->Base.LastQueuedAck = D;
        ext->Base.HasSentAck = 1;
        ext->L2W.LastBulkDupAckTime = EngineOf(L)->CurTime;
    }
}

// Replaces the options of a SYN; its failure leaves the segment as it was.
ORV_STATUS _ORV_ETcpInitLinkWithSynPacket(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_FLOW *f = L->Flow;
    ORV_TCPLINK *pt = L->Partner;
    const uint32_t tcpFlags = ORV_ECfg.TcpFlags;
    const bool safe = (tcpFlags & ORV_ETCP_FLAG_SAFE_BYPASS) != 0;
    const bool synAck = (P->Tcp.Flags & kAck) != 0;
    const bool l2w = ORV_ETcpIsL2W(L) != FALSE;
    const bool internal = (P->OpaquePacket->Flags & kOpFlagInternal) != 0;
    const uint8_t *opt = Tcp(P) + 20;
    const uint32_t n = P->Tcp.HdrLen - 20u;
    uint8_t buf[40];
    memset(buf, 0, sizeof(buf));
    uint8_t off = 0;
    bool mss = false, ws = false, sack = false, tsKept = false;
    uint16_t partnerMss = pt->Mss;
    uint8_t srcWs = 0;
    uint32_t tsVal = 0;
    uint8_t tsPos = 0;
    // First pass: the whole list must be well formed before anything changes.
    for (uint32_t i = 0; i < n;) {
        const uint8_t kind = opt[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= n)
            return ORV_STATUS_MALFORMED;
        const uint8_t len = opt[i + 1];
        if (len < 2 || i + len > n)
            return ORV_STATUS_MALFORMED;
        switch (kind) {
        case 2:
            if (len != 4 || mss || Rd16(opt + i + 2) < 80)
                return ORV_STATUS_MALFORMED;
            mss = true;
            break;
        case 3:
            if (len != 3 || ws)
                return ORV_STATUS_MALFORMED;
            ws = true;
            break;
        case 4:
            if (len != 2)
                return ORV_STATUS_MALFORMED;
            break;
        case 8:
            if (len != 10)
                return ORV_STATUS_MALFORMED;
            break;
        default:
            break;
        }
        i += len;
    }
    mss = ws = false;
    for (uint32_t i = 0; i < n;) {
        const uint8_t kind = opt[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        const uint8_t len = opt[i + 1];
        switch (kind) {
        case 2: {
            const uint16_t v = Rd16(opt + i + 2);
            const uint16_t mtu = _ORV_ETcpGetLinkMtu(L, P->L2HLen);
            const uint32_t hdr = f->Key.IsV6 ? 60u : 40u;
            uint32_t m = v;
            if (m > ORV_ECfg.MaxMss)
                m = ORV_ECfg.MaxMss;
            if (mtu > hdr && m > mtu - hdr)
                m = mtu - hdr;
            partnerMss = static_cast<uint16_t>(m);
            pt->Mss = partnerMss;
            off = _ORV_ETcpOptionWriteMss(L, buf, off, pt->Mss);
            mss = true;
            break;
        }
        case 3:
            ws = true;
            srcWs = opt[i + 2];
            if (internal) {
                off = _ORV_ETcpOptionWrite(buf, off, opt + i);
                L->In.SrcWinScale = srcWs;
                L->In.IsSrcNotWinScaled = 0;
                L->Out.WinScale = srcWs & 0xf;
            } else if (safe || f->Key.TunnelId) {
                L->In.SrcWinScale = srcWs > 14 ? 14 : srcWs;
                L->In.IsSrcNotWinScaled = 0;
                L->Out.WinScale = 0;
                if (safe || !pt->In.IsSrcNotWinScaled)
                    off = _ORV_ETcpOptionWriteWinScale(L, buf, off);
            } else if (l2w) {
                L->In.SrcWinScale = 0;
                L->In.IsSrcNotWinScaled = 1;
                pt->Out.WinScale = 0;
                if (!pt->In.IsSrcNotWinScaled)
                    off = _ORV_ETcpOptionWriteWinScale(L, buf, off);
            } else {
                L->In.SrcWinScale = srcWs > 14 ? 14 : srcWs;
                L->In.IsSrcNotWinScaled = 0;
                L->Out.WinScale = 0;
            }
            break;
        case 4:
            sack = true;
            if (!l2w)
                pt->Out.CanSendSack = 1;
            if (safe || f->Key.TunnelId || (l2w && (!synAck || L->Out.CanSendSack)))
                off = _ORV_ETcpOptionWriteSackPerm(L, buf, off);
            break;
        case 8:
            if ((tcpFlags & ORV_ETCP_FLAG_NO_TIMESTAMPS) || (synAck && !L->Out.IsTsEnabled))
                break;
            {
                const uint8_t before = off;
                off = _ORV_ETcpOptionWrite(buf, off, opt + i);
                if (off != before) {
                    tsKept = true;
                    tsPos = static_cast<uint8_t>(off + 12);
                    memcpy(&tsVal, opt + i + 2, 4);
                }
            }
            break;
        default:
            off = _ORV_ETcpOptionWrite(buf, off, opt + i);
            break;
        }
        i += len;
    }
    if (!mss)
        off = _ORV_ETcpOptionWriteMss(L, buf, off, pt->Mss);
    if (pt->Mss < ORV_ETCP_MIN_MSS)
        pt->Mss = ORV_ETCP_MIN_MSS;
    if (!ws) {
        L->In.SrcWinScale = 0;
        L->In.IsSrcNotWinScaled = 1;
        pt->Out.WinScale = 0;
        if (safe) {
            pt->In.SrcWinScale = 0;
            pt->In.IsSrcNotWinScaled = 1;
            L->Out.WinScale = 0;
        } else if (((l2w && !f->Key.TunnelId) || (!l2w && f->Key.TunnelId)) && !pt->In.IsSrcNotWinScaled) {
            off = _ORV_ETcpOptionWriteWinScale(L, buf, off);
        }
    }
    if (!sack && !safe && l2w && (!synAck || L->Out.CanSendSack))
        off = _ORV_ETcpOptionWriteSackPerm(L, buf, off);
    if (tsKept) {
        P->Tcp.TsOffset = tsPos;
        pt->Out.IsTsEnabled = 1;
        pt->Out.NetTsRecent = tsVal;
    } else {
        L->Out.IsTsEnabled = pt->Out.IsTsEnabled = 0;
        L->Out.NetTsRecent = pt->Out.NetTsRecent = 0;
        P->Tcp.TsOffset = 0;
    }
    while (off & 3)
        buf[off++] = 0;
    if (!f->Key.IsV6)
        L->Out.DfIp4Id = Rd16(P->Head + P->L4Offset - P->L3HLen + 4);
    const ORV_STATUS st = _ORV_ESetTcpOptions(P, buf, off, 0);
    if (st != ORV_STATUS_OK)
        return st;
    if (L->State == LINK_INIT || L->Out.Isn != P->Tcp.Seq) {
        _ORV_ETcpLinkInitSeq(L, P->Tcp.Seq, Add(P->Tcp.Seq, Payload(P) + 1));
        L->State = LINK_SYNSEEN;
    }
    return ORV_STATUS_OK;
}

ORV_ETCP_ACT _ORV_ETcpTrackSynDowngrade(ORV_TCPLINK *L, const ORV_PACKET *P)
{
    if (P->Tcp.Flags & kAck) {
        L->Partner->SynCnt = 0;
        return ORV_ETCP_ACT_ACC;
    }
    L->SynCnt = static_cast<uint8_t>((L->SynCnt + 1) & 0xf);
    if (L->SynCnt > 2) {
        const uint32_t m = ORV_ETcpIsL2W(L) ? ORV_ETCP_FLAG_LAN_SYND : ORV_ETCP_FLAG_WAN_SYND;
        const uint32_t flags = ORV_ECfg.TcpFlags;
        if (!(flags & m))
            return ORV_ETCP_ACT_ACC;
        return (flags & (m << 1)) ? ORV_ETCP_ACT_DOWNGRADE_RST : ORV_ETCP_ACT_DOWNGRADE;
    }
    if (Rd16(Tcp(P) + 14) != ORV_ETCP_SYN_WIN_NO_ACC)
        return ORV_ETCP_ACT_ACC;
    return (L->SynCnt == 1 && ORV_ETcpIsL2W(L)) ? ORV_ETCP_ACT_DOWNGRADE : ORV_ETCP_ACT_ACC;
}

// The flow leaves the TCP flow type after this packet; the segment (and the RST first) go out as
// a plain flow would send them.
void _ORV_ETcpDowngradeFlowAndSend(ORV_TCPLINK *L, ORV_PACKET *P, ORV_ETCP_ACT Act)
{
    ORV_FLOW *f = L->Flow;
    QN_OPAQUE_PACKET *rst = nullptr;
    if (Act == ORV_ETCP_ACT_DOWNGRADE_RST) {
        ORV_PACKET *r = _ORV_ETcpAcquirePacketWithinLimit(L, 120);
        if (r) {
            uint8_t *t = Tcp(r);
            r->Tcp.Seq = P->Tcp.Seq;
            Wr32(t + 4, static_cast<uint32_t>(P->Tcp.Seq));
            Wr32(t + 8, static_cast<uint32_t>(P->Tcp.Ack));
            t[13] = kRst;
            r->Tcp.Flags = kRst;
            FitTail(r);
            _ORV_ETcpUpdatePacket(L, r);
            rst = ORV_EDetachOpaquePacket(r);
        }
    }
    ORV_EFlowDowngrade(f, 0);
    const bool toWan = ORV_ETcpIsL2W(L) != FALSE;
    if (rst)
        toWan ? ORV_ESendFlowPacketWan(f, rst) : ORV_ESendFlowPacketLan(f, rst);
    QN_OPAQUE_PACKET *op = ORV_EDetachOpaquePacket(P);
    op->Tid = f->Key.TunnelId;
    if (toWan)
        ORV_ESendFlowPacketWan(f, op);
    else if (f->Key.TunnelId)
        ORV_ELttEnqueueForV2TunnelWithLimit(f->Engine, op, f);
    else
        ORV_ESendFlowPacketLan(f, op);
}

void _ORV_ETcpTrackInitialRtt(ORV_TCPLINK *L, const ORV_PACKET *P)
{
    ORV_ENGINE *e = EngineOf(L);
    if (ORV_ETcpIsL2W(L)) {
        if (P->Tcp.Flags & kSyn) {
            ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
            if (!L->SynPeerCnt)
                l2w->SynOutTimeMS = e->CurTime;
            L->SynPeerCnt = static_cast<uint8_t>((L->SynPeerCnt + 1) & 0xf);
        }
        return;
    }
    ORV_TCPLINK *l2wLink = L->Partner;
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(l2wLink);
    if (!(P->Tcp.Flags & kAck) || !l2wLink->SynPeerCnt)
        return;
    if (Diff(e->CurTime, l2w->SynOutTimeMS) > 0 && l2wLink->RttMin <= 0) {
        l2wLink->RttMin = Diff(e->CurTime, l2w->SynOutTimeMS);
        const uint8_t k = ORV_ECfg.SRttThresh;
        const int32_t half = ORV_ECfg.HalfCwndMinSRtt;
        l2wLink->RttThresh = k ? (half < l2wLink->RttMin * k ? half : l2wLink->RttMin * k) : 0;
    }
    l2w->LastSmTimeMS = Add(e->CurTime, -0x10000);
}

void _ORV_ETcpInitPrevAdvWin(ORV_TCPLINK *L, uint32_t V)
{
    uint32_t w = V >> L->Out.WinScale;
    if (w >= 65536)
        w = 0xffff;
    if (w == 0)
        w = 1;
    L->Out.PrevAdvWin = static_cast<uint16_t>(w);
}

void _ORV_ETcpInitFlowCtrl(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK_L2W *l2w = &Ext->L2W;
    ORV_TCPLINK *w2l = &Ext->W2L;
    ORV_ENGINE *e = w2l->Flow->Engine;
    if ((e->Flags & ORV_ENGINE_FLAG_MAX_TX) || l2w->TcpLink.IsMaxTxMode) {
        l2w->TcpLink.IsMaxTxMode = 1;
        l2w->InitialAdvWin =
            ORV_ECfg.MaxTxEffectiveMS ? ORV_ECfg.InitialAdvWinWan * w2l->Mss : uint32_t(ORV_ECfg.MaxTxMinAdvWinWan);
    } else {
        const uint32_t k =
            (w2l->Flow->Flags & ORV_FLOW_FLAG_PEER_ACC) ? 65535u / w2l->Mss : uint32_t(ORV_ECfg.InitialAdvWinWan);
        l2w->InitialAdvWin = k * w2l->Mss;
    }
    l2w->IdealMaxAdvWin = l2w->InitialAdvWin;
    _ORV_ETcpInitPrevAdvWin(&l2w->TcpLink, l2w->InitialAdvWin);
    const uint32_t lanBuf = ORV_ECfg.LanMaxBuff;
    _ORV_ETcpInitPrevAdvWin(w2l, (lanBuf ? lanBuf : 16u) * l2w->TcpLink.Mss);
    if ((e->Flags & ORV_ENGINE_FLAG_DOWN_CTRL) && !(w2l->Flow->Flags & ORV_FLOW_FLAG_PEER_ACC))
        l2w->TcpLink.Out.IsLossIndEnabled = 1;
}

void _ORV_ETcpEstablish(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK *l2w = &Ext->L2W.TcpLink, *w2l = &Ext->W2L;
    ORV_FLOW *f = l2w->Flow;
    ORV_ENGINE *e = f->Engine;
    l2w->State = w2l->State = LINK_ESTABLISHED;
    Ext->FStats.HandshakeMS = static_cast<uint32_t>(Diff(e->CurTime, Ext->FStats.StartTimeMS));
    ORV_EFlowSetLongevity(f, TRUE);
    uint32_t c = _ORV_LinuxFlowCtxMetric(e->OpaqueEngine, Ext->Base.FlowCtx, ORV_FCTX_METRIC_INITCWND);
    if (!c)
        c = ORV_ECfg.InitialCwndWan;
    l2w->Cst.CWnd = c * l2w->Mss;
    if (!f->Key.TunnelId)
        w2l->Cst.CWnd = ORV_ECfg.InitialCwndLan * w2l->Mss;
    int32_t r = l2w->RttMin;
    if (Ext->L2W.MinTxBpms && r > 0)
        _ORV_ETcpSetCWndAccordingToMinBW(l2w, r);
    Ext->L2W.T1.Seq = l2w->Out.NextSendSeq;
    Ext->L2W.T1.TimeMS = Ext->L2W.SynOutTimeMS;
    int32_t h = ORV_ECfg.HalfCwndMinSRtt;
    if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LONG_LATENCY) {
        // A very slow path (2G) is known by its first round trip: its thresholds start from that.
        const int32_t hi = ORV_ECfg.DbcRttThreshMS, lo = ORV_ECfg.DbcRttThreshLowMS;
        r = r <= 0 ? hi : (r > lo && r < hi ? hi : (r <= lo ? lo : r));
        l2w->Is2GMode = r >= hi ? 1 : 0;
        l2w->RttMin = r;
        const int64_t k = ORV_ECfg.SRttThresh;
        l2w->RttThresh = k ? static_cast<int32_t>(std::min<int64_t>(ORV_ECfg.HalfCwndMinSRtt, r * k)) : 0;
        h = 4 * (l2w->Is2GMode ? hi : lo);
    }
    Ext->L2W.Trend.MaxOptRtt = static_cast<uint16_t>((h / 5) * 4);
    if (l2w->IsMaxTxMode) {
        l2w->MinSsThresh = l2w->Cst.SsThresh = ORV_ECfg.MaxTxMinSsThresh;
        if (!ORV_ECfg.HalfCwndLossRateShift)
            l2w->Cst.CWnd = ORV_ECfg.MaxTxMinSsThresh;
    } else {
        uint32_t n = l2w->IsConservative ? ORV_ECfg.MinSsThreshLow : ORV_ECfg.MinSsThreshHigh;
        if (l2w->Is2GMode)
            n = (n + 2) / 3;
        l2w->MinSsThresh = l2w->Mss * n;
    }
    if (r > 0) {
        _ORV_ETcpUpdateRto(l2w, r);
        uint64_t ss = l2w->MinSsThresh;
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(e, f->ShaperId);
        if (s) {
            const uint64_t bw = static_cast<uint64_t>(ORV_ESchdGetMaxBandwidth(s, ORV_OUTBOUND)) *
                                static_cast<uint32_t>(l2w->SRtt > 0 ? l2w->SRtt : 0);
            ss = bw > ss ? bw : ss;
        }
        if ((f->Key.TunnelId || !(e->Flags & ORV_ENGINE_FLAG_SHAPER)) && ss < ORV_ECfg.DefaultSsThreshWan)
            ss = ORV_ECfg.DefaultSsThreshWan;
        l2w->Cst.SsThresh = static_cast<uint32_t>(ss > 0xffffffffu ? 0xffffffffu : ss);
    }
    l2w->QLimit = _ORV_ETcpScaledLinkPacketLimit(l2w);
    w2l->QLimit = _ORV_ETcpScaledLinkPacketLimit(w2l);
    l2w->LastSendTime = w2l->LastSendTime = e->CurTime;
    ORV_TCPLINK_L2W &x = Ext->L2W;
    x.LD.RetranDiff = ORV_ECfg.RetranNumDupAckWan ? int32_t(ORV_ECfg.RetranNumDupAckWan) : 2;
    x.LD.Probe.Time = Add(e->CurTime, ORV_TCP_PROBE_NEVER);
    if (ORV_ETcpIsPacing())
        x.SmBpms = l2w->Cst.CWnd / static_cast<uint32_t>(l2w->SRtt < 1 ? 16 : l2w->SRtt);
}

void ResetPair(ORV_FLOW_TCP_EXT *Ext)
{
    _ORV_ETcpResetTcpLink(&Ext->L2W.TcpLink);
    _ORV_ETcpResetTcpLink(&Ext->W2L);
    ORV_ETcpReInitTcpExt(Ext);
}

void WriteWindowField(ORV_PACKET *P, uint16_t W)
{
    uint8_t v[2];
    Wr16(v, W);
    RewriteTcpBytes(P, 14, v, 2);
}

void _ORV_ETcpProcessSyn(ORV_TCPLINK *L, ORV_PACKET *P)
{
    ORV_FLOW *f = L->Flow;
    ORV_ENGINE *e = f->Engine;
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    ORV_TCPLINK *pt = L->Partner;
    const bool synAck = (P->Tcp.Flags & kAck) != 0;
    bool partnerReset = false, queueSynAck = false;
    if (L->State == LINK_TERMINATED && synAck) {
        e->DropReason = 8;
        partnerReset = f->SchdAggr != nullptr;
        goto end;
    }
    if (L->State == LINK_TERMINATED)
        ResetPair(ext);
    {
        const uint16_t w = Rd16(Tcp(P) + 14);
        ext->L2W.TcpLink.IsGraceful = ext->W2L.IsGraceful = 0;
        if (synAck) {
            if (pt->State == LINK_SYNSEEN) {
                queueSynAck = true;
            } else {
                if (pt->State == LINK_ESTABLISHED && P->Tcp.Seq == L->Out.Isn &&
                    Diff(P->Tcp.Ack, pt->Out.NextSendSeq) <= 0)
                    _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
                goto end;
            }
        } else if (!ORV_ETcpIsL2W(L) && L->State > LINK_SYNSEEN && pt->State > LINK_SYNSEEN &&
                   pt->State != LINK_TERMINATED) {
            // Anyone who knows a connection's two addresses and ports can send a SYN from the WAN
            // as if from its peer: only the opening handshake may change a pair, so one for a
            // connection past it (up, half-closed or closing) changes nothing, neither the pair
            // nor what its options taught, and draws an ACK. A peer that really started again
            // answers that ACK with a RST, which ends the old pair for its next SYN; a pair whose
            // FINs were both acknowledged is finished and takes a new SYN above.
            if (_ORV_ETcpOldSegmentMayDrawAck(L))
                _ORV_ETcpCreateAndSendAckOnlyPacket(pt, nullptr);
            goto end;
        } else if (L->State > LINK_SYNSEEN || pt->State > LINK_SYNSEEN ||
                   (L->State == LINK_SYNSEEN && P->Tcp.Seq != L->Out.Isn)) {
            ResetPair(ext);
        }
        L->In.SrcWin = w;
        if (!(P->OpaquePacket->Flags & kOpFlagAcc) && !IsTunnelFlow(f)) {
            const ORV_ETCP_ACT a = _ORV_ETcpTrackSynDowngrade(L, P);
            if (a != ORV_ETCP_ACT_ACC) {
                _ORV_ETcpDowngradeFlowAndSend(L, P, a);
                return;
            }
        }
        _ORV_ETcpTrackInitialRtt(L, P);
        if (_ORV_ETcpInitLinkWithSynPacket(L, P) != ORV_STATUS_OK) {
            if (IsTunnelFlow(f)) {
                partnerReset = true;
                // A malformed SYN that no tunnel took leaves no flow behind.
                if (!ext->Ltt)
                    f->Flags |= ORV_FLOW_FLAG_DESTROY;
                goto end;
            }
            _ORV_ETcpDowngradeFlowAndSend(L, P, ORV_ETCP_ACT_DOWNGRADE);
            return;
        }
        P->OpaquePacket->Flags |= kOpFlagAcc | ORV_TRANSIT_FLAG_CHKSUM_TCP;
        pt->Pmtu.OrigMss = pt->Mss;
        if (synAck) {
            _ORV_ETcpInitFlowCtrl(ext);
            if (w < pt->Mss && !ORV_ETcpIsL2W(L)) {
                const uint32_t v = static_cast<uint32_t>(L->Out.PrevAdvWin) << L->Out.WinScale;
                WriteWindowField(P, static_cast<uint16_t>(v > 0xffff ? 0xffff : v));
            }
        }
        if (ORV_ETcpIsL2W(L) && !IsTunnelFlow(f))
            WriteWindowField(P, ORV_ETCP_SYN_WIN_LAN);
        else if (!ORV_ETcpIsL2W(L) && f->Key.TunnelId)
            WriteWindowField(P, ORV_ETCP_SYN_WIN_TUNNEL);
        else if (!ORV_ETcpIsL2W(L) && !synAck && (f->Flags & ORV_FLOW_FLAG_PEER_ACC))
            WriteWindowField(P, ORV_ETCP_SYN_WIN_PEER);
        // The tunnel's handshake is the tunnel manager's: a SYN it refuses is not relayed, one it
        // sends itself runs its own retry timer, and nothing from the peer reaches a LAN host.
        if ((f->IsV1Tunnel && (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V1)) ||
            (f->IsV2Tunnel && (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V2))) {
            const ORV_LTT_RESULT r = ORV_ELttProcessSyn(ext, P);
            if (r == ORV_LTT_RESULT_RESET) {
                partnerReset = true;
                goto end;
            }
            if (r == ORV_LTT_RESULT_TIMER)
                ArmLinkTimer(L, static_cast<int32_t>(ORV_ECfg.LttSynRetryMS) + 1);
            if (!ORV_ETcpIsL2W(L))
                goto end;
        }
        if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_BYPASS_NOSACK) && ext->L2W.TcpLink.State > LINK_INIT &&
            ext->W2L.State > LINK_INIT && !ext->L2W.TcpLink.Out.CanSendSack && !ext->W2L.Out.CanSendSack &&
            !IsTunnelFlow(f)) {
            _ORV_ETcpDowngradeFlowAndSend(L, P, ORV_ETCP_ACT_DOWNGRADE);
            return;
        }
        if (queueSynAck) {
            // The SYN-ACK leaves at once: toward the LAN host, or toward the WAN for a connection
            // the WAN side opened (a tunnel's peer).
            _ORV_ETcpUpdatePacket(L, P);
            if (ORV_ETcpIsL2W(L))
                _ORV_ETcpSendWan(L, ORV_EDetachOpaquePacket(P));
            else
                _ORV_ETcpSendLanOrTunnel(L, ORV_EDetachOpaquePacket(P));
        } else {
            _ORV_ETcpSendPacket(L, P);
        }
        return;
    }
end:
    if (partnerReset && ORV_ETcpIsL2W(pt) && pt->State != LINK_INIT)
        _ORV_ETcpSendRst(pt);
    ORV_EReleasePacket(P);
}

void _ORV_ETcpTimestampsIn(ORV_TCPLINK *L, const ORV_PACKET *P)
{
    const int32_t nrs = L->In.NextRecvSeq;
    const bool covers = P->Tcp.Seq == nrs || (Diff(P->Tcp.Seq, nrs) < 0 && Diff(SeqEnd(P), nrs) > 0);
    if (!covers || !P->Tcp.TsOffset || P->Tcp.TsOffset + 4u > P->Tcp.HdrLen)
        return;
    uint32_t v;
    memcpy(&v, Tcp(P) + P->Tcp.TsOffset, 4);
    uint32_t &stored = L->Partner->Out.NetTsRecent;
    if (v != stored && static_cast<int32_t>(ntohl(v) - ntohl(stored)) > 0)
        stored = v;
}

// Finds the timestamps option of a segment and, when asked, its first SACK option (offset in the
// header and length); FALSE for a malformed list.
BOOL WalkOptions(ORV_TCPLINK *L, ORV_PACKET *P, bool Strict, uint32_t *SackOff = nullptr, uint32_t *SackLen = nullptr)
{
    const uint8_t *t = Tcp(P);
    const uint32_t n = P->Tcp.HdrLen;
    for (uint32_t i = 20; i < n;) {
        const uint8_t kind = t[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= n)
            return Strict ? FALSE : TRUE;
        const uint8_t len = t[i + 1];
        if (len < 2 || i + len > n)
            return Strict ? FALSE : TRUE;
        if (kind == 5 && Strict && (len - 2) % 8 != 0)
            return FALSE;
        if (kind == 8) {
            if (len != 10) {
                if (Strict)
                    return FALSE;
            } else if (L->Out.IsTsEnabled && !P->Tcp.TsOffset) {
                P->Tcp.TsOffset = static_cast<uint8_t>(i + 2);
                _ORV_ETcpTimestampsIn(L, P);
            }
        }
        if (kind == 5 && SackOff && !*SackLen) {
            *SackOff = i;
            *SackLen = len;
        }
        if (kind != 5 && kind != 8 && ORV_ETcpExtOf(L)->Ltt)
            ORV_ELttCheckTcpOptionDelay(P, t + i, len);
        i += len;
    }
    return TRUE;
}

void ReleaseAcked(ORV_TCPLINK *Pt, ORV_PACKET *P)
{
    if (P->Tcp.FlowControlFlags & ORV_TCP_FC_IN_FLIGHT) {
        const uint32_t pay = Payload(P);
        Pt->Out.InFlight = Pt->Out.InFlight > pay ? Pt->Out.InFlight - pay : 0;
    }
    ORV_EReleasePacket(P);
}

} // namespace

namespace {

// A tunnel whose queue toward its peer grew a quarter past its limit tells its connection once,
// and once more when the queue is back within the limit.
void _ORV_ETcpLttOutQueueNotice(ORV_FLOW_TCP_EXT *Ext)
{
    if (!Ext->Ltt)
        return;
    const ORV_TCPLINK &l2w = Ext->L2W.TcpLink;
    const uint32_t n = l2w.Out.NumOfPackets, q = l2w.QLimit;
    if (n < q && Ext->LttD.IsQueueTooLong) {
        Ext->LttD.IsQueueTooLong = 0;
        ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_NONE, nullptr);
    } else if (static_cast<uint64_t>(n) > static_cast<uint64_t>(q) + q / 4 && !Ext->LttD.IsQueueTooLong) {
        Ext->LttD.IsQueueTooLong = 1;
        ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_CONGESTED, nullptr);
    }
}

} // namespace

ORV_STATUS ORV_ETcpOnReceivePacket(ORV_PACKET *Packet)
{
    ORV_PACKET *P = Packet;
    ORV_FLOW *f = FlowOf(P);
    ORV_ENGINE *e = f->Engine;
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(f->Ext);
    ORV_TCPLINK *L = _ORV_DFlowIsLanToWan(P->DFlow) ? &ext->L2W.TcpLink : &ext->W2L;
    ORV_TCPLINK *pt = L->Partner;
    ORV_ETCP_ASSERT(ext->L2W.TcpLink.Partner == &ext->W2L && ext->W2L.Partner == &ext->L2W.TcpLink);
    ORV_ETCP_ASSERT(ext->L2W.TcpLink.Flow == f && ext->W2L.Flow == f);
    // Every later read of the header and its options stays inside the segment and the buffer.
    {
        const QN_ENV_PACKET &env = P->OpaquePacket->EnvPacket;
        const uint32_t bufEnd = static_cast<uint32_t>(env.Tail - env.Buf);
        if (P->L4Len < 20 || P->Tcp.HdrLen < 20 || P->Tcp.HdrLen > P->L4Len ||
            static_cast<uint32_t>(P->L4Offset) + P->L4Len > bufEnd || P->L4Offset < P->L3HLen) {
            e->Statistics.Tcp.BadPacketDiscards++;
            ORV_EReleasePacket(P);
            return ORV_STATUS_CONSUMED;
        }
    }
    P->Tcp.TsOffset = 0;
    // A tunnel's own records carry no sequence of their own: they take the stream's next one.
    if (ext->Ltt && ORV_ETcpIsL2W(L) && !(P->Tcp.Flags & (kSyn | kRst))) {
        P->Tcp.Seq = L->In.NextRecvSeq;
        P->Tcp.Ack = pt->In.NextRecvSeq;
        uint8_t v[8];
        Wr32(v, static_cast<uint32_t>(P->Tcp.Seq));
        Wr32(v + 4, static_cast<uint32_t>(P->Tcp.Ack));
        RewriteTcpBytes(P, 4, v, 8);
        pt->Out.NextSendSeq = pt->Out.SndMaxSeq = pt->Out.SndUnaSeq = pt->In.NextRecvSeq;
    }
    // 1.
    ext->TimeoutCnt = 0;
    if (!f->Key.IsV6) {
        const uint8_t *ip = P->Head + P->L4Offset - P->L3HLen;
        L->Out.IsIp4Df = (e->Pmtud && (ip[6] & 0x40)) ? 1 : 0;
    }
    // 2. Inbound shaping pays the header bytes of what the WAN host sends.
    if (!ORV_ETcpIsL2W(L) && !f->Key.TunnelId) {
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(e, f->ShaperId);
        if (s) {
            ORV_SHAPER &sh = s->Shaper;
            const uint8_t i = sh.PriorityToIndex[f->Key.W2LPriority & 7];
            if (i < sh.BucketCnt) {
                const int32_t h = ext->LttD.ExtraHeaderBytes + P->L2HLen + P->L3HLen + P->Tcp.HdrLen;
                auto pay = [&](ORV_TOKEN_BUCKET &b) {
                    const int32_t v = b.TokenBytes - h;
                    if (v < b.TokenBytes)
                        b.TokenBytes = v;
                };
                pay(sh.In[i]);
                for (uint8_t j = (i + 1 > sh.SkipToIndex ? i + 1 : sh.SkipToIndex); j < sh.BucketCnt && j < 8; j++)
                    pay(sh.In[j]);
            }
        }
    }
    const uint8_t fl = P->Tcp.Flags;
    // 3.
    if (fl & kSyn) {
        _ORV_ETcpProcessSyn(L, P);
        return ORV_STATUS_CONSUMED;
    }
    if (fl & kRst) {
        _ORV_ETcpProcessRst(L, P);
        return ORV_STATUS_CONSUMED;
    }
    // 4. A connection inside a tunnel sends toward its LAN host within the tunnel's unit; what no
    // longer fits a lowered MSS goes again.
    if (e->Pmtud && !ORV_ETcpIsL2W(L) && f->Key.TunnelId && L->State != LINK_INIT && L->State != LINK_TERMINATED &&
        _ORV_ETcpLttInnerTcpPmtuUpdate(L, P->L2HLen) < 0)
        _ORV_ETcpPmtuOutLan(L);
    // 5, 6.
    if (L->State == LINK_TERMINATED) {
        _ORV_ETcpProcessAfterTermination(L, P);
        return ORV_STATUS_CONSUMED;
    }
    if (L->State == LINK_INIT || pt->State == LINK_INIT) {
        if (IsTunnelFlow(f) && ext->Ltt && !ORV_ETcpIsL2W(L)) {
            // The peer speaks of a tunnel this end no longer has (it started again): the RST at
            // what the peer acknowledges ends the peer's old tunnel, so the next SYN gets through.
            const int32_t r = (fl & kAck) ? P->Tcp.Ack : pt->Out.NextSendSeq;
            ORV_EReleasePacket(P);
            _ORV_ETcpSendRstSeq(pt, r);
            return ORV_STATUS_CONSUMED;
        }
        _ORV_ETcpSendPacket(L, P);
        return ORV_STATUS_CONSUMED;
    }
    const uint32_t pay = Payload(P);
    // A segment with data on a link whose lowered MSS is due for a larger try.
    if (pay && L->Pmtu.NextRegrowTimeMS && Diff(e->CurTime, L->Pmtu.NextRegrowTimeMS) >= 0)
        _ORV_ETcpPmtuTryRegrow(L, P);
    // 8. Segments larger than the MSS are the offload batches the datapath takes whole from the
    // queue (the desktop's stack and the WAN interface's receive offload both build them): they
    // are kept and cut at MSS boundaries when they are sent on, never refused.
    if (pay <= L->Mss && f->PmtuIgn.GraceTimeNZ && !ORV_ETcpIsL2W(L) && pay && P->Tcp.Seq == ext->Base.PmtuIgnStuckSeq)
        f->PmtuIgn.GraceTimeNZ = 0;
    // 9, 11.
    if (ext->Base.IsReset) {
        ORV_EReleasePacket(P);
        ORV_ETcpTerminateLinkPairAndSendRst(L);
        return ORV_STATUS_CONSUMED;
    }
    const bool wasBlocked = !_ORV_ETcpIsClearedToSendMore(pt);
    if (!(fl & kAck)) {
        ORV_EReleasePacket(P);
        return ORV_STATUS_CONSUMED;
    }
    // 12. Acknowledgement check.
    const int32_t a = P->Tcp.Ack, s = P->Tcp.Seq;
    uint32_t w = static_cast<uint32_t>(Rd16(Tcp(P) + 14)) << L->In.SrcWinScale;
    bool invalid = Diff(a, pt->Out.SndMaxSeq) > 0;
    if (!invalid && Diff(a, pt->Out.SndUnaSeq) < 0) {
        if (Diff(s, L->In.NextRecvSeq) < 0)
            invalid = true;
        else
            w = L->In.SrcWin;
    }
    if (invalid) {
        ORV_FLOW_KEY k;
        ORV_EFlowKeyFromFlowKeyI(&k, &f->Key);
        ORV_BasePcapLogMarker(e->OpaqueEngine, ORV_ETcpIsL2W(L) ? f->LanIfIndex : f->WanIfIndex, &k,
                              ORV_ETCP_MARKER_BAD_ACK, static_cast<uint32_t>(a));
        e->Statistics.Tcp.BadAckDiscards++;
        ORV_EReleasePacket(P);
        return ORV_STATUS_CONSUMED;
    }
    // 13. Window.
    bool winChanged = false;
    const uint32_t ub = ORV_ECfg.UltraBoostWin;
    if (ub && w < ub && w >= 2u * pt->Mss && ORV_ETcpIsL2W(pt))
        w = ub;
    if (w != L->In.SrcWin) {
        if (L->In.SrcWin < pt->Mss && w >= pt->Mss && pt->Out.Send) {
            pt->RtoStartTimeNZ = pt->RtoInitTimeNZ = e->CurTimeNonZero;
            pt->RtoBackOffCnt = 0;
        }
        if (w >= pt->Mss && _ORV_ETcpIsZeroWinProbeScheduled(pt))
            _ORV_ETcpZeroWinUpdated(pt);
        L->In.SrcWin = w;
        winChanged = true;
    }
    // 14. A tunnel whose peer keeps its window closed while it is probed is told so.
    if (ext->Ltt && w < pt->Mss && _ORV_ETcpIsZeroWinProbeScheduled(pt) && pt->Win0StartTimeNZ &&
        Diff(e->CurTime, pt->Win0StartTimeNZ) > ORV_ELTT_LONG_0WIN_MS)
        ORV_ELttTcpLong0Win(ext);
    // 15. Handshake completion.
    if (L->State == LINK_SYNSEEN) {
        const int32_t d = Diff(s, L->Out.NextSendSeq);
        if (pt->State != LINK_SYNSEEN || a != pt->Out.NextSendSeq || d < 0 || d > 0xffff) {
            ORV_EReleasePacket(P);
            ORV_ELttNotifyIfLtt(ext, ORV_LTT_STATUS_N_BAD_3WHS, ORV_LTT_SLA_NONE, nullptr);
            ORV_ETcpTerminateLinkPairAndSendRst(L);
            return ORV_STATUS_CONSUMED;
        }
        _ORV_ETcpTrackInitialRtt(L, P);
        if (ext->Ltt) {
            if (ORV_ELttProcessSyn(ext, nullptr) != ORV_LTT_RESULT_OK) {
                _ORV_ETcpTerminateLinkPair(L);
                ORV_EReleasePacket(P);
                _ORV_ETcpSendRst(&ext->L2W.TcpLink);
                return ORV_STATUS_CONSUMED;
            }
        } else if (f->Key.TunnelId) {
            ORV_ELttInnerTcpAdd(ext);
        }
        _ORV_ETcpEstablish(ext);
        if (ext->Ltt)
            ORV_ELttNotify(ext, ORV_LTT_STATUS_AUTO, ORV_LTT_SLA_NONE, nullptr);
        if (d == 0 && pay == 0 && !(fl & kFin)) {
            WriteWindowField(P, L->Out.PrevAdvWin);
            if (L->Out.IsTsEnabled)
                WalkOptions(L, P, false);
            // The third ACK from the tunnel's peer ends here: the tunnel has no LAN host.
            if (ext->Ltt && !ORV_ETcpIsL2W(L))
                ORV_EReleasePacket(P);
            else
                _ORV_ETcpSendPacket(L, P);
            return ORV_STATUS_CONSUMED;
        }
    }
    // 16.
    ORV_ETCP_ASSERT(L->State >= LINK_ESTABLISHED && pt->State >= LINK_ESTABLISHED);
    // 17. An acknowledgement out of a tunnel passed no rate limiter on its way in: the platform
    // says whether the connection's limits throttle it.
    if (pay < 2 && ORV_ETcpIsL2W(L) && f->Key.TunnelId && P->OpaquePacket && (P->OpaquePacket->Flags & kOpFlagLeftLtt))
        ORV_EFlowSetTcpThrottle(&ext->Base, f);
    // 18. Keep-alive.
    const bool keepAlive =
        pay <= 1 && s == Add(L->In.NextRecvSeq, -1) && Diff(a, pt->Out.NextSendSeq) <= 0 && !(fl & kFin);
    // 19, 20. The ACK walk over what the partner sent.
    const uint32_t backOffBefore = pt->RtoBackOffCnt;
    const int32_t n = Diff(a, pt->Out.SndUnaSeq);
    const bool ptWan = ORV_ETcpIsL2W(pt) != FALSE;
    ORV_ETCP_ACK_WALK walk{};
    walk.Ack = a;
    walk.WasInRto = pt->Out.IsInRto ? TRUE : FALSE;
    // A bare PSH ACK of a skip-ACK tunnel's peer covers data it skipped, not data it received.
    walk.IsSkipAck = (ptWan && ext->LttD.IsRealtimeSkipAck && pay == 0 && (fl & kPsh)) ? TRUE : FALSE;
    bool acked = false, passedUnsent = false;
    // A connection inside a tunnel keeps nothing in flight (its queue went to the tunnel): the
    // acknowledgement only moves where its host's window starts.
    const bool innerOfTunnel = !ptWan && f->Key.TunnelId;
    if (innerOfTunnel) {
        if (n > 0 && Diff(a, pt->Out.NextSendSeq) <= 0) {
            ext->FStats.RxDataBytes += static_cast<uint32_t>(n);
            pt->Out.SndUnaSeq = a;
            acked = true;
        }
        if (a == pt->Out.NextSendSeq && pt->Out.IsFinOut && !pt->IsFinAcked) {
            P = _ORV_ETcpLinkFinAcked(L, P);
            if (!P)
                return ORV_STATUS_CONSUMED;
        }
        if (pt->In.IsThrottlingSrc)
            _ORV_ETcpProcessSendZeroWinUpdate(L);
    } else if (n > 0) {
        (ptWan ? ext->FStats.TxDataBytes : ext->FStats.RxDataBytes) += static_cast<uint32_t>(n);
        pt->Out.SndUnaSeq = a;
        acked = true;
        walk.Acked = TRUE;
    }
    while (ORV_PACKET *q = innerOfTunnel ? nullptr : pt->Out.Send) {
        if (Diff(SeqEndSF(q), a) > 0)
            break;
        acked = true;
        _ORV_ETcpOnSegmentAcked(pt, q, &walk);
        if (q == pt->Out.SendNext) {
            pt->Out.SendNext = q->Next;
            passedUnsent = true;
        }
        pt->Out.Send = q->Next;
        if (q->Next)
            q->Next->Prev = nullptr;
        pt->Out.NumOfPackets--;
        q->Next = q->Prev = nullptr;
        _ORV_ETcpForgetQueuedPacket(pt, q);
        if (!pt->Out.Send) {
            pt->Out.Tail = nullptr;
            if (q->Tcp.Flags & kFin) {
                ReleaseAcked(pt, q);
                P = _ORV_ETcpLinkFinAcked(L, P);
                if (!P)
                    return ORV_STATUS_CONSUMED;
                continue;
            }
        }
        ReleaseAcked(pt, q);
    }
    if (!innerOfTunnel)
        _ORV_ETcpAfterAckWalk(pt, &walk);
    if (!pt->Out.Send || pt->Out.Send == pt->Out.SendNext) {
        if (!pt->Out.Send || (pt->Partner->In.SrcWin >= pt->Mss && ORV_ListIsEmpty(&pt->Out.RetranList))) {
            pt->RtoStartTimeNZ = pt->RtoInitTimeNZ = 0;
            pt->RtoBackOffCnt = 0;
            CalRemove(&X(e)->TcpCalendar, &pt->TimerListNode);
        }
    }
    if (pt->State == LINK_TERMINATED) {
        ORV_EReleasePacket(P);
        return ORV_STATUS_CONSUMED;
    }
    // 21. Options; the WAN host's SACK blocks move the scoreboard and never reach the LAN host.
    bool dsack = false;
    if (ptWan) {
        uint32_t sackOff = 0, sackLen = 0;
        if (!WalkOptions(L, P, true, &sackOff, &sackLen)) {
            e->Statistics.Tcp.BadPacketDiscards++;
            ORV_EReleasePacket(P);
            return ORV_STATUS_CONSUMED;
        }
        if (sackLen && ORV_ETcpLinkUsesSack(pt)) {
            const uint32_t r = _ORV_ETcpProcessSackBlocks(pt, Tcp(P) + sackOff + 2, sackLen - 2u,
                                                          (walk.RBits & R_SRTT) ? TRUE : FALSE);
            if (r & ORV_SACK_RESULT_DONE)
                pt->Out.IsSacked = 1;
            if (r & ORV_SACK_RESULT_SRTT)
                walk.RBits |= R_SRTT;
            dsack = (r & ORV_SACK_RESULT_DSACK) != 0;
        }
        if (sackLen && (pay || (fl & kFin)))
            _ORV_ETcpWipeSackOption(P, sackOff, sackLen);
        if (pt->Out.Send) {
            // A host repeats its acknowledgement also for want of room: only a window that holds
            // the oldest segment makes the repeat a sign of its loss.
            const bool pureDup = !pay && n == 0 && !winChanged && !(fl & kFin) && !dsack && !sackLen &&
                                 a == pt->Out.Send->Tcp.Seq && ORV_ETcpPayload(pt->Out.Send) <= w;
            if (pureDup)
                _ORV_ETcpProcessDupAckWithoutSack(pt);
        }
        if (!ORV_ETcpLinkUsesSack(pt))
            _ORV_ETcpAfterAckWithoutSack(pt, n > 0 ? TRUE : FALSE, passedUnsent ? TRUE : FALSE);
        else if (n > 0 && pt->IsInFastRecovery && pt->IsSackDeferred && pt->Out.Send) {
            // A retransmission awaiting its SACK: given up to a reset once it waited an RTO,
            // else the oldest segment is listed again.
            ORV_PACKET *d = pt->Out.Send;
            if (Diff(e->CurTime, d->Tcp.Time) > pt->Rto) {
                _ORV_ETcpRtoResetWanSackUnlikely(pt);
            } else {
                pt->Out.RecoveryEndSeq = pt->Out.SndMaxSeq;
                d->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
                _ORV_ETcpEnlistQueuedPacketForRetran(pt, d);
            }
        }
        if (ORV_ETcpLinkUsesSack(pt) || sackLen)
            _ORV_ETcpScanQueuedPacketsForRetran(pt);
        _ORV_ETcpProcessDeferredRetran(pt);
        _ORV_ETcpEndOfWanAck(pt, &walk);
    } else if (L->Out.IsTsEnabled) {
        WalkOptions(L, P, false);
    }
    // 22. Queue limits.
    if (keepAlive || pay)
        L->QLimit = _ORV_ETcpScaledLinkPacketLimit(L);
    if (acked)
        pt->QLimit = _ORV_ETcpScaledLinkPacketLimit(pt);
    // 23. Duplicate ACKs from the LAN host resend the oldest segment after RetranNumDupAckLan.
    if (!pay && !acked && !winChanged && !(fl & kFin) && pt->Out.Send && pt->Out.Send != pt->Out.SendNext &&
        !ORV_ETcpIsL2W(pt)) {
        ORV_PACKET *q = pt->Out.Send;
        if (Diff(q->Tcp.Seq, a) <= 0 && ORV_ETcpPayload(q) <= w && ++q->Tcp.DupAckCnt >= ORV_ECfg.RetranNumDupAckLan &&
            q->Tcp.SendCnt == 1 && !(q->Tcp.FlowControlFlags & ORV_TCP_FC_RETRAN_MARKED)) {
            q->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRAN_MARKED;
            if (!pt->IsInFastRecovery)
                _ORV_ETcpEnterFastRecoveryLan(pt);
            SendQueued(pt, q);
            q->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
        }
    }
    // 24. Sending.
    if (ORV_ETcpIsL2W(pt))
        _ORV_ETcpScheduleL2WTcpLink(pt);
    else
        _ORV_ETcpProcessOutLan(pt);
    if (ORV_ETcpIsL2W(pt) && ext->Ltt) {
        // A tunnel whose retransmissions backed off moves again: a reported silence is over.
        if (backOffBefore && !pt->RtoBackOffCnt)
            ORV_ELttTcpAdvance(ext);
        ORV_ELttSchdTunnel(ext);
    }
    if ((wasBlocked || pt->In.IsThrottlingSrc) && _ORV_ETcpIsClearedToSendMore(pt))
        _ORV_ETcpUnblockedToSendMore(pt);
    // 25. Keep-alive replies; an idle pair passes the keepalive on to the other host.
    if (L->Out.IsKAReplyPending) {
        L->Out.IsKAReplyPending = 0;
        _ORV_ETcpCreateAndSendKeepAliveReply(L);
    }
    if (keepAlive) {
        if (!pt->Out.PrevAdvWin) {
            pt->Out.PrevAdvWin = _ORV_ETcpComputeAdvWin(pt, L->In.NextRecvSeq);
            if (pt->Out.PrevAdvWin)
                _ORV_ETcpCreateAndSendKeepAliveReply(pt);
            else
                pt->Out.IsKAReplyPending = 1;
        } else {
            pt->Out.IsKAReplyPending = 1;
        }
        if (!L->Reseq.NumOfPackets && !L->In.NumOfPackets && !L->Out.NumOfPackets && !pt->Out.NumOfPackets)
            _ORV_ETcpSendKeepAlive(L);
    }
    // 26. Disposal.
    if (keepAlive || (!pay && !(fl & kFin) && Diff(s, L->In.NextRecvSeq) <= 0))
        ORV_EReleasePacket(P);
    else
        _ORV_ETcpProcessPacketIn(L, P);
    _ORV_ETcpLttOutQueueNotice(ext);
    return ORV_STATUS_CONSUMED;
}

// ---- engine frame ----

ORV_TCP_ENGINE_X *ORV_ETcpEngineOf(ORV_ENGINE *Engine)
{
    return X(Engine);
}

ORV_STATUS ORV_ETcpEngineInit(ORV_ENGINE *Engine)
{
    ORV_ListInit(&Engine->Tcp.AccFlowList);
    Engine->Tcp.SCalendarCnt = 0;
    Engine->Tcp.AccFlowCnt = 0;
    Engine->Tcp.NextTimeoutTime = Add(Engine->CurTime, 0x7fffffff);
    auto *x = static_cast<ORV_TCP_ENGINE_X *>(ORV_BaseMemAllocZero(sizeof(ORV_TCP_ENGINE_X)));
    if (!x)
        return ORV_STATUS_OUTOFMEMORY;
    for (auto &byPool : x->ThrottleList)
        for (ORV_LIST &l : byPool)
            ORV_ListInit(&l);
    ORV_ListInit(&x->TransmitList);
    ORV_LIST *b = x->Bins;
    CalInit(&x->SCalendar, b, ORV_TCP_SCAL_BINS);
    b += ORV_TCP_SCAL_BINS;
    CalInit(&x->TcpCalendar, b, ORV_TCP_CAL_BINS);
    b += ORV_TCP_CAL_BINS;
    CalInit(&x->ReseqCalendar, b, ORV_TCP_RESEQ_BINS);
    b += ORV_TCP_RESEQ_BINS;
    CalInit(&x->RetranCalendar, b, ORV_TCP_RETRAN_BINS);
    b += ORV_TCP_RETRAN_BINS;
    CalInit(&x->AckCalendar, b, ORV_TCP_ACK_BINS);
    for (uint32_t i = 0; i < 2; i++) {
        const ORV_PACKET_POOL &p = Engine->PacketPool[i];
        const uint32_t d = p.PoolHighThreshold > p.PoolLowThreshold ? p.PoolHighThreshold - p.PoolLowThreshold : 0;
        x->PoolLevel[i].PoolSize = p.PoolSize;
        x->PoolLevel[i].ThrottleLow = p.PoolSize / 8;
        x->PoolLevel[i].ThrottleHigh = p.PoolSize / 8 + d - (d >= 3 ? 2 : 0);
        x->PoolLevel[i].Restrict = p.PoolSize / 2;
    }
    Engine->Tcp.X = x;
    return ORV_STATUS_OK;
}

void ORV_ETcpEngineUninit(ORV_ENGINE *Engine)
{
    ORV_TCP_ENGINE_X *x = X(Engine);
    if (!x)
        return;
    ORV_ETCP_ASSERT(x->TcpLinkCnt == 0);
    ORV_ETCP_ASSERT(ORV_ListIsEmpty(&Engine->Tcp.AccFlowList));
    ORV_ETCP_ASSERT(x->SCalendar.NodeCnt == 0 && x->TcpCalendar.NodeCnt == 0 && x->ReseqCalendar.NodeCnt == 0 &&
                    x->RetranCalendar.NodeCnt == 0 && x->AckCalendar.NodeCnt == 0);
    ORV_BaseMemFree(x);
    Engine->Tcp.X = nullptr;
}

namespace {

// The path MTU at a link's time-out: a tunnel asks for its own path's, and a connection inside a
// tunnel takes the tunnel's unit; what no longer fits a lowered MSS goes again, cut to fit,
// before anything is retransmitted whole.
void LinkTimeoutPmtu(ORV_ENGINE *E, ORV_TCPLINK *L, ORV_FLOW_TCP_EXT *Ext)
{
    if (!E->Pmtud)
        return;
    if (ORV_ETcpIsL2W(L)) {
        if (Ext->Ltt && ORV_ELttPmtuUpdate(Ext) < 0)
            _ORV_ETcpPmtuScheduleWan(L);
    } else if (L->Flow->Key.TunnelId && _ORV_ETcpLttInnerTcpPmtuUpdate(L, Ext->LttD.InnerW2LL2HdrLen) < 0) {
        _ORV_ETcpPmtuOutLan(L);
    }
}

void _ORV_ETcpProcessTcpLinkTimeout(ORV_ENGINE *E, ORV_TCPLINK *L)
{
    CalRemove(&X(E)->TcpCalendar, &L->TimerListNode);
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L);
    if (L->State < LINK_ESTABLISHED && ext->Ltt && ORV_ETcpIsL2W(L)) {
        // The tunnel's own SYN retries: the last one unanswered ends the tunnel.
        const ORV_LTT_RESULT r = ORV_ELttProcessSyn(ext, ORV_LTT_SYN_TIMER_PACKET);
        if (r == ORV_LTT_RESULT_TIMER) {
            ArmLinkTimer(L, static_cast<int32_t>(ORV_ECfg.LttSynRetryMS) + 1);
        } else if (r == ORV_LTT_RESULT_RESET) {
            if (L->Flow->IsV1Tunnel)
                _ORV_ETcpTerminateLinkPair(L);
            else
                ORV_EFlowForceDestroyFlow(L->Flow);
        }
        return;
    }
    if (L->State < LINK_ESTABLISHED || L->State == LINK_TERMINATED)
        return;
    // A reopened own window is announced again, at doubling intervals, while the link is idle.
    if (L->WinUpdateResendCnt) {
        if (L->Out.NumOfPackets) {
            L->WinUpdateResendCnt = 0;
        } else {
            const int32_t left = Diff(L->WinUpdateTime, E->CurTime);
            if (left > 0) {
                ArmLinkTimer(L, left + 1);
            } else {
                _ORV_ETcpCreateAndSendAckOnlyPacket(L, nullptr);
                if (--L->WinUpdateResendCnt) {
                    const int32_t next = static_cast<int32_t>(ORV_ECfg.ZeroWinUpdateMS << (6 - L->WinUpdateResendCnt));
                    L->WinUpdateTime = Add(E->CurTime, next);
                    ArmLinkTimer(L, next + 1);
                }
            }
            return;
        }
    }
    if (!L->Out.Send) {
        _ORV_ETcpStopZeroWinProbe(L);
        LinkTimeoutPmtu(E, L, ext);
        return;
    }
    // A closed window with data waiting is probed, backing off; 20 probes unanswered end the pair.
    if (L->Out.Send == L->Out.SendNext && L->Partner->In.SrcWin < 80) {
        const uint8_t limit = (!ORV_ETcpIsL2W(L) && (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_BACK_2_BACK)) ? 255 : 20;
        if (!_ORV_ETcpIsZeroWinProbeScheduled(L))
            _ORV_ETcpScheduleZeroWinProbe(L);
        // One of several tunnels of a connection keeps probing without further back-off.
        const bool keep = IsTunnelFlow(L->Flow) && ORV_ELttIsMultiLtt(ext);
        if (L->Win0BackOffCnt >= limit && !keep) {
            ORV_ETcpTerminateLinkPairAndSendRst(L);
            return;
        }
        _ORV_ETcpProcessZeroWinProbe(L, L->Win0BackOffCnt >= limit ? 0 : 1);
        return;
    }
    _ORV_ETcpStopZeroWinProbe(L);
    LinkTimeoutPmtu(E, L, ext);
    if (L->Out.Send && L->RtoStartTimeNZ) {
        switch (_ORV_ETcpCheckRto(L)) {
        case RTO_WAIT:
            if (ORV_ETcpIsL2W(L))
                _ORV_ETcpLossProbeTimer(L);
            return;
        case RTO_EXHAUSTED:
            // A tunnel that still answers for its connection keeps retransmitting.
            if (ext->Ltt && !ORV_ELttTcpNoResponse(ext)) {
                if (L->RtoBackOffCnt)
                    L->RtoBackOffCnt--;
                L->RtoInitTimeNZ = E->CurTimeNonZero;
                _ORV_ETcpSendRto(E, L);
                return;
            }
            ORV_ETcpTerminateLinkPairAndSendRst(L);
            return;
        case RTO_NOW:
            _ORV_ETcpSendRto(E, L);
            return;
        }
    }
}

void _ORV_ETcpOnTimerProcessReseq(ORV_ENGINE *E)
{
    ORV_CALENDAR &c = X(E)->ReseqCalendar;
    const uint16_t cur = c.CurrentBin;
    CalIncrement(&c);
    ORV_LIST *bin = &c.Bins[cur];
    while (!ORV_ListIsEmpty(bin)) {
        ORV_LIST *node = bin->Next;
        ORV_TCPLINK *L = QN_CONTAINER_OF(node, ORV_TCPLINK, Reseq.ListNode);
        CalRemove(&c, node);
        if (L->Reseq.Head) {
            ReleaseHeld(L, true);
            if (L->State != LINK_TERMINATED)
                _ORV_ETcpProcessReceiveQueue(L);
        }
    }
}

void _ORV_ETcpOnTimerProcessAck(ORV_ENGINE *E)
{
    ORV_CALENDAR &c = X(E)->AckCalendar;
    const uint16_t cur = c.CurrentBin;
    CalIncrement(&c);
    ORV_LIST *bin = &c.Bins[cur];
    while (!ORV_ListIsEmpty(bin)) {
        ORV_LIST *node = bin->Next;
        ORV_TCPLINK_L2W *l2w = QN_CONTAINER_OF(node, ORV_TCPLINK_L2W, AckTimeoutListNode);
        CalRemove(&c, node);
        ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(&l2w->TcpLink);
        if (ext->W2L.In.OutOfSeq) {
            if ((!ext->Ltt || _ORV_ETcpRealtimeTunnelProcessOutOfSeq(ext)) && l2w->TcpLink.Out.IsDelayedBulkAck) {
                for (uint8_t i = 0; i < ORV_ECfg.DLDupAckMoreCnt; i++)
                    _ORV_ETcpCreateAndSendAckOnlyPacket(&l2w->TcpLink, nullptr);
                l2w->TcpLink.Out.IsDelayedBulkAck = 0;
            }
        } else if (!(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_NO_ACK_RETRAN)) {
            _ORV_ETcpScheduleAdvanceAckWan(ext, ext->W2L.In.NextRecvSeq);
        }
    }
}

} // namespace

namespace {

// Links held because a packet pool ran low: at most 64 per pass, stopping when the pool is low
// again; each takes the queue limit of the pool as it is now (the one it had was cut while the
// pool was low) and reopens its source with a window update that is repeated until the source
// sends. The next unserved link heads the list.
void _ORV_ETcpOnTimerProcessPoolThrottle(ORV_ENGINE *Engine, ORV_LIST *List, uint32_t Pool)
{
    for (int n = 0; n < 64 && !ORV_ListIsEmpty(List); n++) {
        if (ORV_EIsPacketPoolLow(Engine, Pool))
            return;
        ORV_TCPLINK *L = QN_CONTAINER_OF(List->Next, ORV_TCPLINK, SchdListNode);
        L->QLimit = _ORV_ETcpScaledLinkPacketLimit(L);
        _ORV_ETcpSchdListRemove(L);
        L->IsPoolLowPending = 0;
        if (L->State >= LINK_ESTABLISHED && L->State != LINK_TERMINATED && L->Partner->State != LINK_TERMINATED)
            _ORV_ETcpProcessSendZeroWinUpdate(L->Partner);
    }
}

} // namespace

void ORV_ETcpOnReceiveTimer(ORV_ENGINE *Engine)
{
    ORV_TCP_ENGINE_X *x = X(Engine);
    int32_t late = Diff(Engine->CurTime, Engine->Tcp.NextTimeoutTime);
    if (late < 0)
        late = 0;
    Engine->Tcp.NextTimeoutTime = Add(Engine->CurTime, 0x7fffffff);
    ORV_CALENDAR &c = x->TcpCalendar;
    const uint16_t cur = c.CurrentBin;
    // A late pass takes the overdue slots' entries into the current one.
    uint16_t b = cur;
    while (late >= ORV_TCP_TIMER_MS) {
        b = static_cast<uint16_t>((b + 1) % c.BinCnt);
        if (b == cur) {
            late = 0;
            break;
        }
        ORV_ListJoin(c.Bins[cur].Prev, &c.Bins[b]);
        late -= ORV_TCP_TIMER_MS;
    }
    ORV_LIST *bin = &c.Bins[cur];
    while (!ORV_ListIsEmpty(bin)) {
        ORV_TCPLINK *L = QN_CONTAINER_OF(bin->Next, ORV_TCPLINK, TimerListNode);
        _ORV_ETcpProcessTcpLinkTimeout(Engine, L);
    }
    for (uint32_t pool = 0; pool < 2; pool++)
        for (int prio = 7; prio >= 0; prio--)
            if (!ORV_ListIsEmpty(&x->ThrottleList[pool][prio]))
                _ORV_ETcpOnTimerProcessPoolThrottle(Engine, &x->ThrottleList[pool][prio], pool);
    _ORV_ETcpOnTimerProcessReseq(Engine);
    {
        // Deferred retransmission checks whose time has come.
        ORV_CALENDAR &rc = x->RetranCalendar;
        ORV_LIST *rb = &rc.Bins[rc.CurrentBin];
        CalIncrement(&rc);
        while (!ORV_ListIsEmpty(rb)) {
            ORV_TCPLINK_L2W *l2w = QN_CONTAINER_OF(rb->Next, ORV_TCPLINK_L2W, LD.WaitNode);
            CalRemove(&rc, rb->Next);
            _ORV_ETcpProcessDeferredRetran(&l2w->TcpLink);
            _ORV_ETcpScheduleL2WTcpLink(&l2w->TcpLink);
        }
    }
    _ORV_ETcpOnTimerProcessAck(Engine);
    CalIncrement(&c);
    if (x->TcpLinkCnt == 0 && c.NodeCnt == 0 && x->ReseqCalendar.NodeCnt == 0 && x->RetranCalendar.NodeCnt == 0 &&
        x->AckCalendar.NodeCnt == 0)
        return;
    const int32_t next = Add(Engine->CurTime, ORV_TCP_TIMER_MS - late);
    if (Diff(Engine->Tcp.NextTimeoutTime, next) > 0)
        Engine->Tcp.NextTimeoutTime = next;
}

BOOL ORV_ETcpSCalendarProcessTimer(ORV_ENGINE *Engine)
{
    ORV_TCP_ENGINE_X *x = X(Engine);
    ORV_CALENDAR &c = x->SCalendar;
    bool handled = false;
    uint16_t b = c.CurrentBin;
    int32_t t = Engine->Tcp.NextSCalTimeoutTime;
    for (;;) {
        ORV_LIST *bin = &c.Bins[b];
        if (!ORV_ListIsEmpty(bin)) {
            ORV_LIST *last = bin->Prev;
            for (;;) {
                ORV_LIST *node = bin->Next;
                const bool wasLast = node == last;
                ORV_TCPLINK_L2W *l2w = QN_CONTAINER_OF(node, ORV_TCPLINK_L2W, STimer.CalNode);
                CalRemove(&c, node);
                Engine->Tcp.SCalendarCnt = c.NodeCnt;
                ORV_TCPLINK_ACK &a = l2w->AckSchd;
                const int32_t now = Engine->CurTime;
                int32_t again = 0x7fffffff;
                if (l2w->TcpLink.SchdList == ORV_TCP_SCHD_SMWAIT) {
                    if (Diff(l2w->SmWaitToTime, now) > 0) {
                        again = Diff(l2w->SmWaitToTime, now);
                    } else {
                        l2w->TcpLink.SchdList = ORV_TCP_SCHD_MAX;
                        _ORV_ETcpScheduleL2WTcpLink(&l2w->TcpLink);
                    }
                }
                if (a.IsDatoArmed) {
                    const int32_t left = Diff(a.DatoTime, now);
                    if (left > 0) {
                        again = left < again ? left : again;
                    } else {
                        // The delayed ACK's deadline: release what is pending.
                        a.IsDelayedAck = a.IsDatoArmed = 0;
                        ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(&l2w->TcpLink);
                        if (a.Length && !_ORV_ETcpAckListInsert(&l2w->TcpLink)) {
                            a.Length = 0;
                            SendAckWan(ext, ext->W2L.In.NextRecvSeq);
                        }
                    }
                }
                if (again != 0x7fffffff && !ORV_ListIsNodeLinked(&l2w->STimer.CalNode))
                    STimerInsert(l2w, again);
                handled = true;
                if (wasLast || !c.NodeCnt)
                    break;
            }
        }
        if (!c.NodeCnt)
            return handled ? TRUE : FALSE;
        b = static_cast<uint16_t>((b + 1) % ORV_TCP_SCAL_BINS);
        t = Add(t, 1);
        if (Diff(t, Engine->CurTime) > 0)
            break;
    }
    for (int i = 0; i < 16 && ORV_ListIsEmpty(&c.Bins[b]); i++) {
        b = static_cast<uint16_t>((b + 1) % ORV_TCP_SCAL_BINS);
        t = Add(t, 1);
    }
    c.CurrentBin = b;
    Engine->Tcp.NextSCalTimeoutTime = t;
    return handled ? TRUE : FALSE;
}

BOOL ORV_ETcpOnCalendarTimeout(ORV_FLOW *Flow)
{
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(Flow->Ext);
    ORV_ENGINE *e = Flow->Engine;
    if (ext && ext->Ltt) {
        // A tunnel's idleness is its own to judge; a version 1 client tunnel that failed starts again.
        if (Flow->Flags & ORV_FLOW_FLAG_LONGEVITY) {
            ORV_ELttOnIdleTimeout(ext);
            return FALSE;
        }
        if ((ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT) && Flow->IsV1Tunnel &&
            ext->L2W.TcpLink.State == LINK_TERMINATED && ext->W2L.State == LINK_TERMINATED && !ext->W2L.IsGraceful)
            return ORV_ELttRestart(ext);
        return TRUE;
    }
    if (!(Flow->Flags & ORV_FLOW_FLAG_LONGEVITY))
        return TRUE;
    if (e->Tcp.AccFlowCnt < e->MaxAccFlowCnt / 2 && ++ext->TimeoutCnt < 8)
        return FALSE;
    if (!(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_SAFE_BYPASS)) {
        _ORV_ETcpSendRst(&ext->L2W.TcpLink);
        _ORV_ETcpSendRst(&ext->W2L);
    }
    return TRUE;
}

void ORV_ETcpOnDestroyFlow(ORV_FLOW *Flow)
{
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(Flow->Ext);
    if (!ext)
        return;
    ORV_ENGINE *e = Flow->Engine;
    ORV_ETCP_ASSERT(ext->L2W.TcpLink.Partner == &ext->W2L && ext->W2L.Partner == &ext->L2W.TcpLink);
    if (ext->Ltt)
        ORV_ELttDestroyTunnel(ext);
    else
        ORV_ELttRemoveInnerFlow(ext);
    ORV_EFlowUpdateEnumsAndRemoveItemNode(&e->FlowMgr->FlowEnumList[ORV_FLOW_TYPE_TCP_ACC], &ext->AccListNode);
    _ORV_ETcpResetTcpLink(&ext->L2W.TcpLink);
    _ORV_ETcpResetTcpLink(&ext->W2L);
    _ORV_ETcpAckSchdUninit(ext);
    ORV_EFlowDestroyBaseTcpExt(e, ORV_MPOOL_TYPE_FLOW_TCP_EXT, ext);
    Flow->Ext = nullptr;
    if (e->Tcp.AccFlowCnt)
        e->Tcp.AccFlowCnt--;
    e->Statistics.DestroyTcpFlows++;
    (Flow->Key.IsV6 ? e->Statistics.V6 : e->Statistics.V4).NumOfAccFlows--;
}

namespace {

// A link's send-scheduling list is chosen by the flow's priorities and scheduler: a move takes the
// link out and puts it back at the level it had. Levels without a list here are left as they are.
bool TakeOutOfList(ORV_TCPLINK *L, uint8_t *Level)
{
    *Level = L->SchdList;
    if ((L->SchdList != ORV_TCP_SCHD_TRANSMIT && L->SchdList != ORV_TCP_SCHD_POOLLOW) ||
        !ORV_ListIsNodeLinked(&L->SchdListNode))
        return false;
    _ORV_ETcpSchdListRemove(L);
    return true;
}

void PutBackIntoList(ORV_TCPLINK *L, uint8_t Level)
{
    if (Level == ORV_TCP_SCHD_POOLLOW)
        _ORV_ETcpSchdListInsertPoolLow(L);
    else if (!_ORV_ETcpSchdListInsertTransmit(L))
        _ORV_ETcpScheduleL2WTcpLink(L); // no scheduler serves the flow any more: out at once
}

// The flow's pending ACKs toward the WAN host back on the ACK list of its (new) aggregate and
// priority; without a scheduler they leave at once.
void PutBackOnAckList(ORV_FLOW_TCP_EXT *Ext)
{
    if (_ORV_ETcpAckListInsert(&Ext->L2W.TcpLink))
        return;
    ORV_TCPLINK_ACK &a = Ext->L2W.AckSchd;
    if (a.Length) {
        a.Length = 0;
        SendAckWan(Ext, Ext->W2L.In.NextRecvSeq);
    }
    ReleaseAckPackets(Ext->L2W.TcpLink.Flow->Engine, a);
}

void WriteMarker(ORV_FLOW *F, uint32_t Code, uint32_t Value)
{
    ORV_FLOW_KEY k;
    ORV_EFlowKeyFromFlowKeyI(&k, &F->Key);
    ORV_BasePcapLogMarker(F->Engine->OpaqueEngine, F->WanIfIndex, &k, Code | F->Key.SrcPort, Value);
}

} // namespace

void ORV_ETcpOnPriorityChange(ORV_FLOW *Flow, uint8_t L2WPriority, uint8_t W2LPriority)
{
    if (L2WPriority >= 8 || W2LPriority >= 8)
        return;
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(Flow->Ext);
    ORV_FLOW_KEY_I &key = Flow->Key;
    WriteMarker(Flow, ORV_ETCP_MARKER_PRIORITY,
                static_cast<uint32_t>(key.L2WPriority) << 24 | static_cast<uint32_t>(L2WPriority) << 16 |
                    static_cast<uint32_t>(key.W2LPriority) << 8 | W2LPriority);
    // The lists are per priority: a listed link moves to the list of its new priority, at its tail.
    if (key.L2WPriority != L2WPriority) {
        ORV_TCPLINK *l2w = &ext->L2W.TcpLink;
        uint8_t level;
        const bool listed = TakeOutOfList(l2w, &level);
        key.L2WPriority = L2WPriority;
        if (listed)
            PutBackIntoList(l2w, level);
    }
    if (key.W2LPriority != W2LPriority) {
        ORV_TCPLINK *w2l = &ext->W2L;
        uint8_t level;
        // The W2L link is never in a transmit list; the flow's ACKs toward the WAN host wait in
        // the ACK list of its W2L priority.
        const bool listed = w2l->SchdList != ORV_TCP_SCHD_TRANSMIT && TakeOutOfList(w2l, &level);
        const bool acking = ORV_ListIsNodeLinked(&ext->L2W.AckSchd.ListNode);
        if (acking)
            _ORV_ETcpAckListRemove(&ext->L2W.TcpLink);
        key.W2LPriority = W2LPriority;
        if (acking)
            PutBackOnAckList(ext);
        if (listed)
            PutBackIntoList(w2l, level);
    }
}

ORV_STATUS _ORV_ETcpAckSchdInit(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK_ACK &a = Ext->L2W.AckSchd;
    a.AckSlots = ORV_TCP_ACK_SLOTS;
    a.QuickAckCnt = ORV_ECfg.MaxQuickAcks;
    a.LastAckSchdTime = Ext->L2W.TcpLink.Flow->Engine->CurTime;
    a.AckDiff = static_cast<uint16_t *>(ORV_BaseMemAllocZero(a.AckSlots * sizeof(uint16_t)));
    ORV_ListInit(&a.AckPacketList);
    return a.AckDiff ? ORV_STATUS_OK : ORV_STATUS_OUTOFMEMORY;
}

void _ORV_ETcpAckSchdUninit(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK_ACK &a = Ext->L2W.AckSchd;
    _ORV_ETcpAckListRemove(&Ext->L2W.TcpLink);
    ReleaseAckPackets(Ext->L2W.TcpLink.Flow->Engine, a);
    ORV_BaseMemFree(a.AckDiff);
    a.AckDiff = nullptr;
    a.Length = a.Start = 0;
}

namespace {

// Sends the flow's pending ACKs toward the WAN host, the oldest first, until one was sent or the
// shaper's buckets of the W2L priority are spent.
ORV_TCP_RES _ORV_ETcpSendFlowAckPackets(ORV_SCHEDULER *S, ORV_TCPLINK *L2W)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(L2W);
    ORV_TCPLINK_ACK &a = ext->L2W.AckSchd;
    const uint8_t prio = L2W->Flow->Key.W2LPriority & 7;
    bool sent = false;
    for (;;) {
        const int32_t last = ext->Base.LastSentAck;
        while (a.Length && Diff(a.StartAck, last) < 0)
            AckRingPop(a);
        if (!a.Length) {
            // The explicit ACK packets: stale ones go, the first other one is sent.
            bool one = false;
            while (a.AckPacketList.Next && !ORV_ListIsEmpty(&a.AckPacketList)) {
                ORV_PACKET_BASE *b = AckBaseOf(a.AckPacketList.Next);
                QN_OPAQUE_PACKET *op = b->OpaquePacket;
                const int32_t num = OpaqueAckOf(op);
                if (Diff(num, last) < 0) {
                    DropAckBase(L2W->Flow->Engine, a, b);
                    continue;
                }
                ORV_ListRemoveNode(&b->ListNode);
                ORV_EReleaseRawPacketBase(b);
                if (a.AckPacketCnt)
                    a.AckPacketCnt--;
                ORV_ENGINE *e = L2W->Flow->Engine;
                if (op->Flags & kOpFlagHold) {
                    e->Statistics.Tcp.AccClsfSendDiscards++;
                    ORV_BaseFreeOpaquePacket(e->OpaqueEngine, op);
                    if (ORV_ListIsEmpty(&a.AckPacketList))
                        _ORV_ETcpAckListRemove(L2W);
                    return ORV_TCP_RES_NEXT_FLOW;
                }
                const AckCharge charge = AckChargeOf(L2W);
                if (ORV_StatusIsFailure(_ORV_ETcpSendWanPrio(L2W, op, L2W->Flow->Key.W2LPriority)))
                    return ORV_TCP_RES_FAILED;
                ChargeAckInbound(charge, num, last);
                ext->Base.LastSentAck = num;
                sent = one = true;
                break;
            }
            if (!a.AckPacketList.Next || ORV_ListIsEmpty(&a.AckPacketList)) {
                _ORV_ETcpAckListRemove(L2W);
                return sent ? ORV_TCP_RES_OK : ORV_TCP_RES_NEXT_FLOW;
            }
            if (one || ORV_ESchdShaperTest(&S->Shaper, prio, FALSE) != ORV_SCHD_RES_CONT ||
                ORV_ESchdShaperTest(&S->Shaper, prio, TRUE) != ORV_SCHD_RES_CONT)
                return ORV_TCP_RES_OK;
            continue;
        }
        const int32_t ack = a.StartAck;
        AckRingPop(a);
        if (ack != last || L2W->DeferFinAckCnt) {
            const uint32_t failsBefore = L2W->Flow->Engine->Statistics.Tcp.IntfWanOutDiscards;
            SendAckWan(ext, ack);
            if (L2W->Flow->Engine->Statistics.Tcp.IntfWanOutDiscards != failsBefore)
                return ORV_TCP_RES_FAILED;
            sent = true;
        }
        if (ORV_ESchdShaperTest(&S->Shaper, prio, FALSE) != ORV_SCHD_RES_CONT ||
            ORV_ESchdShaperTest(&S->Shaper, prio, TRUE) != ORV_SCHD_RES_CONT || sent) {
            if (!a.Length)
                _ORV_ETcpAckListRemove(L2W);
            return ORV_TCP_RES_OK;
        }
    }
}

// Serves the first link of a send list with Step; the list rotates as the scheduler expects.
template <typename Fn>
ORV_SCHD_SEND_RESULT ServeLinkList(ORV_SCHEDULER *Scheduler, ORV_LIST *List, size_t NodeOffset, Fn Step)
{
    ORV_LIST *remembered = nullptr;
    while (!ORV_ListIsEmpty(List)) {
        ORV_LIST *n = List->Next;
        if (n == remembered)
            return ORV_SCHD_SEND_OTHER;
        const ORV_TCP_RES r = Step(Scheduler, n, NodeOffset);
        // OK and next-flow rotate the list so the successor comes first.
        if ((r == ORV_TCP_RES_OK || r == ORV_TCP_RES_NEXT_FLOW) && ORV_ListIsNodeLinked(n) && List->Next == n) {
            ORV_ListRemoveNode(n);
            ORV_ListInsertTailNode(List, n);
        }
        switch (r) {
        case ORV_TCP_RES_NEXT_FLOW:
            if (!remembered && ORV_ListIsNodeLinked(n))
                remembered = n;
            continue;
        case ORV_TCP_RES_NEXT_AGGR:
            return ORV_SCHD_SEND_OTHER;
        case ORV_TCP_RES_FAILED:
            return ORV_SCHD_SEND_FAILED;
        default:
            return ORV_SCHD_SEND_OK;
        }
    }
    return ORV_SCHD_SEND_OK;
}

} // namespace

ORV_SCHD_SEND_RESULT ORV_ETcpSendOneScheduledAckPacket(ORV_SCHEDULER *Scheduler, ORV_LIST *List)
{
    return ServeLinkList(Scheduler, List, 0, [](ORV_SCHEDULER *S, ORV_LIST *N, size_t) {
        ORV_TCPLINK_L2W *l = QN_CONTAINER_OF(N, ORV_TCPLINK_L2W, AckSchd.ListNode);
        return _ORV_ETcpSendFlowAckPackets(S, &l->TcpLink);
    });
}

ORV_SCHD_SEND_RESULT ORV_ETcpSendOneScheduledTransmitPacket(ORV_SCHEDULER *Scheduler, ORV_LIST *List)
{
    return ServeLinkList(Scheduler, List, 0, [](ORV_SCHEDULER *S, ORV_LIST *N, size_t) {
        return _ORV_ETcpSendFlowTransmitPackets(S, QN_CONTAINER_OF(N, ORV_TCPLINK, SchdListNode));
    });
}

void ORV_ETcpOnSchedulerChange(ORV_FLOW *Flow, struct _ORV_SCHD_AGGR *Aggr, uint8_t ShaperId)
{
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(Flow->Ext);
    ORV_TCPLINK *l2w = &ext->L2W.TcpLink, *w2l = &ext->W2L;
    const bool acking = ORV_ListIsNodeLinked(&ext->L2W.AckSchd.ListNode);
    WriteMarker(Flow, ORV_ETCP_MARKER_SCHEDULER,
                static_cast<uint32_t>(Flow->ShaperId) << 24 | static_cast<uint32_t>(ShaperId) << 16);
    // The transmit and ACK lists belong to the aggregate: what is listed moves with the flow.
    const bool l2wListed = l2w->SchdList == ORV_TCP_SCHD_TRANSMIT && ORV_ListIsNodeLinked(&l2w->SchdListNode);
    const bool w2lListed = w2l->SchdList == ORV_TCP_SCHD_TRANSMIT && ORV_ListIsNodeLinked(&w2l->SchdListNode);
    if (l2wListed)
        _ORV_ETcpSchdListRemove(l2w);
    if (w2lListed)
        _ORV_ETcpSchdListRemove(w2l);
    if (acking)
        _ORV_ETcpAckListRemove(l2w);
    Flow->SchdAggr = Aggr;
    Flow->ShaperId = ShaperId;
    if (acking)
        PutBackOnAckList(ext);
    if (w2lListed)
        PutBackIntoList(w2l, ORV_TCP_SCHD_TRANSMIT);
    if (l2wListed)
        PutBackIntoList(l2w, ORV_TCP_SCHD_TRANSMIT);
}

void ORV_ETcpGetStats(const ORV_FLOW_TCP_EXT *Ext, ORV_TCP_FLOW_STATS *Out, ORV_TCP_FLOW_STATS_INTERNAL *Internal)
{
    const ORV_TCPLINK &l2w = Ext->L2W.TcpLink, &w2l = Ext->W2L;
    const ORV_ENGINE *e = l2w.Flow->Engine;
    memset(Out, 0, sizeof(*Out));
    Out->StartTimeMS = Ext->FStats.StartTimeMS;
    Out->LifeTimeMS = static_cast<uint32_t>(Diff(e->CurTime, static_cast<int32_t>(Ext->FStats.StartTimeMS)));
    Out->HandshakeMS = Ext->FStats.HandshakeMS;
    Out->SRttMS = l2w.SRtt > 0 ? static_cast<uint32_t>(l2w.SRtt) : 0;
    Out->RxReorderCnt = Ext->FStats.RxReorderCnt;
    _ORV_ETcpGetRetranFactors(&l2w, &Out->TxFactor, &Out->LossFactor);
    Out->TxDataBytes = Ext->FStats.TxDataBytes - (l2w.IsFinAcked && Ext->FStats.TxDataBytes ? 1 : 0);
    Out->RxDataBytes = Ext->FStats.RxDataBytes - (w2l.IsFinAcked && Ext->FStats.RxDataBytes ? 1 : 0);
    if (!Internal)
        return;
    memset(Internal, 0, sizeof(*Internal));
    Internal->CWnd = l2w.Cst.CWnd;
    Internal->RWnd = w2l.In.SrcWin;
    Internal->SmBpms = Ext->L2W.SmBpms;
    Internal->MinRtt = l2w.RttMin > 0 ? static_cast<uint32_t>(l2w.RttMin) : 0;
    Internal->InFlightBytes = l2w.Out.InFlight;
    Internal->L2WInQLen = l2w.In.NumOfPackets;
    Internal->L2WOutQLen = l2w.Out.NumOfPackets;
    Internal->W2LInQLen = w2l.In.NumOfPackets;
    Internal->W2LOutQLen = w2l.Out.NumOfPackets;
    const ORV_TCP_ISTATS &i = Ext->IStats;
    Internal->RecEnterNormals = i.RecEnterNormals;
    Internal->RecEnterCongests = i.RecEnterCongests;
    Internal->RecLeaveNormals = i.RecLeaveNormals;
    Internal->RecLeaveCongests = i.RecLeaveCongests;
    Internal->RtoCnt = i.RtoCnt;
    Internal->PoolLowDiscards[0] = i.PoolLowDiscards[0];
    Internal->PoolLowDiscards[1] = i.PoolLowDiscards[1];
    Internal->MemLowDiscards = i.MemLowDiscards;
    Internal->ExpnInc = l2w.ExpnInc;
    Internal->IsCongest = l2w.IsCongest;
    Internal->IsReordered = l2w.Out.IsReordered;
    Internal->IsConservative = l2w.IsConservative;
}

const ORV_FLOW_VTABLE _ORV_ETcpFlowVTable = {ORV_ETcpOnReceivePacket, ORV_ETcpOnDestroyFlow, ORV_ETcpOnPriorityChange,
                                             ORV_ETcpOnSchedulerChange};

void ORV_ETcpOnRateLimitUnthrottle(ORV_FLOW_BASE_TCP_EXT *Ext, BOOL IsW2L)
{
    auto *ext = reinterpret_cast<ORV_FLOW_TCP_EXT *>(Ext);
    ORV_TCPLINK *L = IsW2L ? &ext->W2L : &ext->L2W.TcpLink;
    // The window update that reopens the held host goes again should it be lost.
    if (L->In.IsThrottlingSrc)
        _ORV_ETcpProcessSendZeroWinUpdate(L->Partner);
}

// ---- connection setup: public pieces ----

uint8_t ORV_ETcpComputeWinScale(uint32_t QueueLimit, uint16_t Mss)
{
    const uint64_t need = (static_cast<uint64_t>(QueueLimit) * Mss + 65535u) / 65536u;
    uint8_t bits = 0;
    for (uint64_t v = need; v; v >>= 1)
        bits++;
    return bits > 14 ? 14 : bits;
}

void ORV_ETcpUpdateL2WMss(ORV_TCPLINK *Link, uint16_t NewMss)
{
    if (NewMss > Link->Mss && Link->State >= LINK_ESTABLISHED)
        __ORV_ETcpGrowL2WMss(Link, NewMss);
    Link->Mss = NewMss;
}

void ORV_ETcpUpdateW2LMss(ORV_TCPLINK *Link, uint16_t NewMss)
{
    if (NewMss > Link->Mss && Link->State >= LINK_ESTABLISHED)
        __ORV_ETcpGrowW2LMss(Link, NewMss);
    Link->Mss = NewMss;
}

uint8_t _ORV_ETcpOptionPrepare(uint8_t *Buffer, uint8_t Offset, uint8_t OptionSize)
{
    if (Offset + OptionSize > 40)
        return 40;
    const uint8_t r = static_cast<uint8_t>((Offset + OptionSize) & 3);
    const uint8_t nops = r ? static_cast<uint8_t>(4 - r) : 0;
    if (Offset + nops + OptionSize > 40)
        return 40;
    for (uint8_t i = 0; i < nops; i++)
        Buffer[Offset + i] = 1;
    return static_cast<uint8_t>(Offset + nops);
}

ORV_STATUS _ORV_ESetTcpOptions(ORV_PACKET *Packet, const uint8_t *Options, uint16_t OptionsSize, uint16_t Skip)
{
    ORV_PACKET *P = Packet;
    const uint32_t oldOpt = P->Tcp.HdrLen - 20u;
    ORV_ETCP_ASSERT(OptionsSize % 4 == 0 && Skip % 4 == 0 && Skip <= oldOpt && OptionsSize + Skip <= 40);
    QN_OPAQUE_PACKET *op = P->OpaquePacket;
    QN_ENV_PACKET &env = op->EnvPacket;
    const int32_t d = static_cast<int32_t>(OptionsSize + Skip) - static_cast<int32_t>(oldOpt);
    const uint32_t pay = Payload(P);
    uint8_t *t = Tcp(P);
    if (d > 0) {
        const uint32_t used = static_cast<uint32_t>(P->L4Offset) + P->L4Len;
        if (used + static_cast<uint32_t>(d) > env.BufSize) {
            if (op->Flags & ORV_TRANSIT_FLAG_FIXED || env.L2Offset < static_cast<uint32_t>(d))
                return ORV_STATUS_BUFTOOSMALL;
            // Room at the head: the headers move toward it.
            const uint32_t from = env.L2Offset;
            const uint32_t len = P->L4Offset + 20u + Skip - from;
            memmove(env.Buf + from - d, env.Buf + from, len);
            env.L2Offset = static_cast<uint16_t>(env.L2Offset - d);
            env.L3Offset = static_cast<uint16_t>(env.L3Offset - d);
            env.L4Offset = static_cast<uint16_t>(env.L4Offset - d);
            env.Data -= d;
            env.DataLen = static_cast<uint16_t>(env.DataLen + d);
            P->L4Offset = static_cast<uint16_t>(P->L4Offset - d);
            t = Tcp(P);
        } else {
            memmove(t + P->Tcp.HdrLen + d, t + P->Tcp.HdrLen, pay);
            env.Tail += d;
            env.DataLen = static_cast<uint16_t>(env.DataLen + d);
        }
    } else if (d < 0) {
        memmove(t + P->Tcp.HdrLen + d, t + P->Tcp.HdrLen, pay);
        env.Tail += d;
        env.DataLen = static_cast<uint16_t>(env.DataLen + d);
    }
    memcpy(t + 20 + Skip, Options, OptionsSize);
    op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
    if (d != 0) {
        P->L4Len = static_cast<uint16_t>(P->L4Len + d);
        P->Tcp.HdrLen = static_cast<uint8_t>(P->Tcp.HdrLen + d);
        if (!(P->Actions & ORV_PACKET_ACTION_ADD_HEADERS)) {
            uint8_t *ip = P->Head + P->L4Offset - P->L3HLen;
            if (FlowOf(P)->Key.IsV6) {
                Wr16(ip + 4, static_cast<uint16_t>(P->L4Len + P->L3HLen - 40));
            } else {
                Wr16(ip + 2, static_cast<uint16_t>(P->L4Len + P->L3HLen));
                op->Flags |= ORV_TRANSIT_FLAG_CHKSUM_IP;
            }
        }
        t[12] = static_cast<uint8_t>((P->Tcp.HdrLen / 4) << 4 | (t[12] & 0x0f));
        op->L2Len = 0;
    }
    return ORV_STATUS_OK;
}

// ---- services for the sender's control ----

void ORV_ETcpArmLinkTimer(ORV_TCPLINK *Link, int32_t Ms)
{
    ArmLinkTimer(Link, Ms);
}

void ORV_ETcpLinkOutput(ORV_TCPLINK *Link)
{
    if (ORV_ETcpIsL2W(Link)) {
        _ORV_ETcpScheduleL2WTcpLink(Link);
        return;
    }
    _ORV_ETcpProcessOutLan(Link);
    if (Link->State != LINK_TERMINATED && _ORV_ETcpIsClearedToSendMore(Link))
        _ORV_ETcpUnblockedToSendMore(Link);
}

ORV_PACKET *ORV_ETcpSplitQueued(ORV_TCPLINK *Link, ORV_PACKET *Segment, uint32_t Bytes)
{
    return _ORV_ETcpSplitQueuedPacket(Link, Segment, Bytes);
}

void ORV_ETcpRetranCalendarInsert(ORV_TCPLINK *Link, int32_t Ms)
{
    ORV_ENGINE *e = EngineOf(Link);
    ORV_CALENDAR &c = X(e)->RetranCalendar;
    ORV_LIST *node = &ORV_ETcpL2W(Link)->LD.WaitNode;
    CalRemove(&c, node);
    if (Ms < 0)
        return;
    CalInsert(&c, node, Ms);
    PullTimer(e);
}

ORV_TCPLINK *_ORV_ETcpWaitSmTokens(ORV_TCPLINK *Link, int32_t WaitMS)
{
    ORV_TCPLINK *L = Link;
    ORV_TCPLINK_L2W *l2w = ORV_ETcpL2W(L);
    ORV_ENGINE *e = EngineOf(L);
    _ORV_ETcpSchdListRemove(L);
    const int32_t due = Add(e->CurTime, WaitMS);
    STimerInsert(l2w, WaitMS);
    l2w->SmWaitToTime = due;
    L->SchdList = ORV_TCP_SCHD_SMWAIT;
    return L;
}

BOOL ORV_ETcpSendProbeByte(ORV_TCPLINK *Link, ORV_PACKET *From, uint32_t Offset)
{
    ORV_TCPLINK *L = Link;
    if (Offset >= Payload(From))
        return FALSE;
    ORV_PACKET *p = _ORV_ETcpAcquirePacketWithinLimit(L, 121);
    if (!p)
        return FALSE;
    if (p->L4Offset + p->Tcp.HdrLen + 1u > p->OpaquePacket->EnvPacket.BufSize) {
        ORV_EReleasePacket(p);
        return FALSE;
    }
    uint8_t *t = Tcp(p);
    t[p->Tcp.HdrLen] = Tcp(From)[From->Tcp.HdrLen + Offset];
    p->L4Len = static_cast<uint16_t>(p->Tcp.HdrLen + 1u);
    p->Tcp.Seq = Add(From->Tcp.Seq, Offset);
    Wr32(t + 4, static_cast<uint32_t>(p->Tcp.Seq));
    const int32_t ack = L->Partner->In.NextRecvSeq;
    _ORV_ETcpSetAck(L, p, ack);
    _ORV_ETcpSetAdvWin(L, p, ack);
    FitTail(p);
    _ORV_ETcpSchedulePacketWan(L, p);
    return TRUE;
}

// ---- zero windows and keepalives ----

BOOL _ORV_ETcpIsZeroWinProbeScheduled(const ORV_TCPLINK *Link)
{
    return Link->Win0ProbeTimeNZ ? TRUE : FALSE;
}

void _ORV_ETcpScheduleZeroWinProbe(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_ENGINE *e = EngineOf(L);
    if (!L->Win0ProbeTimeNZ) {
        L->Win0ProbeTimeNZ = e->CurTimeNonZero;
        L->Win0BackOffCnt = 0;
    }
    if (!L->Win0StartTimeNZ)
        L->Win0StartTimeNZ = e->CurTimeNonZero;
    ArmLinkTimer(L, 501);
}

void _ORV_ETcpStopZeroWinProbe(ORV_TCPLINK *Link)
{
    Link->Win0ProbeTimeNZ = 0;
    Link->Win0BackOffCnt = 0;
}

void _ORV_ETcpZeroWinUpdated(ORV_TCPLINK *Link)
{
    if (ORV_ETcpExtOf(Link)->Ltt)
        ORV_ELttTcpWinOpenedUp(ORV_ETcpExtOf(Link));
    _ORV_ETcpStopZeroWinProbe(Link);
    Link->Win0StartTimeNZ = 0;
}

BOOL _ORV_ETcpSendKeepAlive(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_FLOW *f = L->Flow;
    ORV_ENGINE *e = f->Engine;
    ORV_PACKET *p = _ORV_ETcpAcquirePacketWithinLimit(L, 120);
    if (!p)
        return FALSE;
    uint8_t *t = Tcp(p);
    p->Tcp.Seq = Add(L->Out.NextSendSeq, -1);
    Wr32(t + 4, static_cast<uint32_t>(p->Tcp.Seq));
    const bool wan = ORV_ETcpIsL2W(L);
    const int32_t ack = wan ? ORV_ETcpExtOf(L)->Base.LastSentAck : L->Partner->In.NextRecvSeq;
    Wr32(t + 8, static_cast<uint32_t>(ack));
    p->Tcp.Ack = ack;
    t[13] = kAck;
    p->Tcp.Flags = kAck;
    uint16_t field = L->Out.PrevAdvWin;
    if (!wan)
        field = _ORV_ETcpComputeAdvWin(L, ack);
    Wr16(t + 14, field);
    FitTail(p);
    _ORV_ETcpUpdatePacket(L, p);
    QN_OPAQUE_PACKET *op = ORV_EDetachOpaquePacket(p);
    if (op->Flags & kOpFlagHold) {
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, op);
        return FALSE;
    }
    if (!wan)
        return ORV_StatusIsFailure(_ORV_ETcpSendLanOrTunnel(L, op)) ? FALSE : TRUE;
    return ORV_StatusIsFailure(_ORV_ETcpSendWan(L, op)) ? FALSE : TRUE;
}

BOOL _ORV_ETcpSendZeroWinProbe(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    ORV_PACKET *first = L->Out.Send;
    if (!first)
        return FALSE;
    ORV_PACKET *p = _ORV_ETcpAcquirePacketWithinLimit(L, 121);
    if (!p)
        return FALSE;
    uint8_t *t = Tcp(p);
    const bool wan = ORV_ETcpIsL2W(L);
    uint32_t bytes = 0;
    if (Payload(first) && p->L4Offset + p->Tcp.HdrLen + 1u <= p->OpaquePacket->EnvPacket.BufSize) {
        t[p->Tcp.HdrLen] = Tcp(first)[first->Tcp.HdrLen];
        bytes = 1;
    }
    p->L4Len = static_cast<uint16_t>(p->Tcp.HdrLen + bytes);
    p->Tcp.Seq = first->Tcp.Seq;
    Wr32(t + 4, static_cast<uint32_t>(p->Tcp.Seq));
    if (wan && bytes && Payload(first) == 1)
        first->Tcp.FlowControlFlags |= ORV_TCP_FC_RETRANSMITTED;
    const int32_t ack = wan ? ORV_ETcpExtOf(L)->Base.LastSentAck : L->Partner->In.NextRecvSeq;
    _ORV_ETcpSetAck(L, p, ack);
    _ORV_ETcpSetAdvWin(L, p, ack);
    FitTail(p);
    if (wan) {
        _ORV_ETcpSchedulePacketWan(L, p);
        return TRUE;
    }
    _ORV_ETcpUpdatePacket(L, p);
    return ORV_StatusIsFailure(_ORV_ETcpSendOpaquePacketLan(L, ORV_EDetachOpaquePacket(p))) ? FALSE : TRUE;
}

void _ORV_ETcpProcessZeroWinProbe(ORV_TCPLINK *Link, uint8_t Inc)
{
    ORV_TCPLINK *L = Link;
    ORV_ENGINE *e = EngineOf(L);
    if (!L->Win0ProbeTimeNZ)
        return;
    auto interval = [](uint8_t Cnt) { return Cnt >= 3 ? 4000 : 500 << Cnt; };
    const int32_t since = Diff(e->CurTime, L->Win0ProbeTimeNZ);
    const int32_t iv = interval(L->Win0BackOffCnt);
    if (since < iv) {
        ArmLinkTimer(L, iv - since + 1);
        return;
    }
    if (!L->Out.Send) {
        _ORV_ETcpStopZeroWinProbe(L);
        return;
    }
    const BOOL sent =
        (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_0_WIN_PROBE_1) ? _ORV_ETcpSendZeroWinProbe(L) : _ORV_ETcpSendKeepAlive(L);
    if (!sent) {
        ArmLinkTimer(L, 21);
        return;
    }
    L->Win0ProbeTimeNZ = e->CurTimeNonZero;
    if (L->Win0BackOffCnt < 0xff)
        L->Win0BackOffCnt = static_cast<uint8_t>(L->Win0BackOffCnt + Inc);
    ArmLinkTimer(L, interval(L->Win0BackOffCnt) + 1);
}

void _ORV_ETcpProcessSendZeroWinUpdate(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *R = Link;
    ORV_ENGINE *e = EngineOf(R);
    if (R->State < LINK_ESTABLISHED || R->State == LINK_TERMINATED)
        return;
    const int32_t ack = R->Partner->In.NextRecvSeq;
    const int32_t edge = R->Out.AdvWinRightEdge;
    // A window that cannot take one segment would hold the host as before: not worth sending.
    const uint32_t w = static_cast<uint32_t>(_ORV_ETcpComputeAdvWin(R, ack)) << R->Out.WinScale;
    if (!w || w < R->Partner->Mss) {
        R->Out.AdvWinRightEdge = edge;
        return;
    }
    R->Out.AdvWinRightEdge = edge;
    if (!ORV_ETcpIsL2W(R) && R->Flow->Key.TunnelId) {
        // Into a tunnel the reopened window goes as the connection's thresholded acknowledgement,
        // which keeps its own account of what it offered.
        ORV_TCPLINK *l2w = R->Partner;
        const int32_t point = l2w->In.OutOfSeq && l2w->In.Tail ? SeqEnd(l2w->In.Tail) : ack;
        _ORV_ETcpProcessReplyAckLttInnerLan(l2w, point, _ORV_ETcpComputeAdvWin(R, point));
    } else {
        _ORV_ETcpCreateAndSendAckOnlyPacket(R, nullptr);
    }
    if (!R->Out.NumOfPackets) {
        R->WinUpdateResendCnt = 6;
        R->WinUpdateTime = Add(e->CurTime, ORV_ECfg.ZeroWinUpdateMS);
        ArmLinkTimer(R, static_cast<int32_t>(ORV_ECfg.ZeroWinUpdateMS) + 1);
    }
}

void _ORV_ETcpCreateAndSendKeepAliveReply(ORV_TCPLINK *Link)
{
    ORV_TCPLINK *L = Link;
    if (!L->Out.PrevAdvWin)
        L->Out.PrevAdvWin = _ORV_ETcpComputeAdvWin(L, L->Partner->In.NextRecvSeq);
    _ORV_ETcpCreateAndSendAckOnlyPacket(L, nullptr);
}

// ---- the engine tunnel under a connection failed ----

void _ORV_ETcpFailTunnel(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_TCPLINK *l2w = &Ext->L2W.TcpLink, *w2l = &Ext->W2L;
    if (l2w->State == LINK_FINACKED && w2l->State == LINK_FINACKED) {
        _ORV_ETcpTerminateLinkPair(l2w);
        l2w->IsGraceful = w2l->IsGraceful = 1;
        return;
    }
    ORV_ETcpTerminateLinkPairAndSendRst(l2w);
}

namespace {

// The L2W link's S-timer: Ms from now on the 1 ms calendar (1 to 128 ms ahead). A set timer only
// ever moves earlier, so a pacing wait and a delayed ACK share it without delaying each other.
// Every change keeps the slot of a time where it was (the calendar pass walks slots and times
// together); a time before the calendar's position, or any time on an empty calendar, moves the
// position to it, so the engine wakes for it.
void STimerInsert(ORV_TCPLINK_L2W *L2W, int32_t Ms)
{
    ORV_ENGINE *e = L2W->TcpLink.Flow->Engine;
    ORV_CALENDAR &c = X(e)->SCalendar;
    ORV_LIST *node = &L2W->STimer.CalNode;
    const int32_t bins = static_cast<int32_t>(c.BinCnt);
    if (Ms < 1)
        Ms = 1;
    if (Ms > bins)
        Ms = bins;
    const int32_t due = Add(e->CurTime, Ms);
    if (ORV_ListIsNodeLinked(node)) {
        if (Diff(due, L2W->STimer.TimeoutTime) >= 0)
            return;
        CalRemove(&c, node);
    }
    int32_t off = Diff(due, e->Tcp.NextSCalTimeoutTime);
    const bool moveTo = !c.NodeCnt || off < 0;
    if (!moveTo && off > bins - 1)
        off = bins - 1; // the position lags behind now: handled early, then set again
    const uint16_t bin = static_cast<uint16_t>(((c.CurrentBin + off % bins) % bins + bins) % bins);
    if (moveTo) {
        c.CurrentBin = bin;
        e->Tcp.NextSCalTimeoutTime = due;
    }
    ORV_ListInsertTailNode(&c.Bins[bin], node);
    c.NodeCnt++;
    e->Tcp.SCalendarCnt = c.NodeCnt;
    L2W->STimer.TimeoutTime = due;
}

} // namespace

void ORV_ETcpSchdListInsertTunnel(ORV_TCPLINK *Link, ORV_LIST *SchdFlows)
{
    _ORV_ETcpSchdListRemove(Link);
    ORV_ListInsertTailNode(SchdFlows, &Link->SchdListNode);
    Link->SchdList = ORV_TCP_SCHD_TUNNEL;
    X(EngineOf(Link))->TcpLinkCnt++;
}

void ORV_ETcpTunnelLanQuota(ORV_FLOW_TCP_EXT *Tunnel, ORV_TCPLINK *W2L)
{
    ORV_ENGINE *e = EngineOf(W2L);
    ORV_FLOW_TCP_EXT *ext = ORV_ETcpExtOf(W2L);
    if (W2L->State < LINK_ESTABLISHED || W2L->State == LINK_TERMINATED) {
        _ORV_ETcpSchdListRemove(W2L);
        return;
    }
    ORV_ETCP_ASSERT(W2L->Out.Send == W2L->Out.SendNext);
    const uint32_t rwnd = InnerPeerWindow(W2L);
    const int32_t ack = W2L->Partner->In.NextRecvSeq;
    bool accepted = false, pending = false;
    // The link's turn: about one segment, handed to the tunnel itself (no copy stays behind), so
    // the tunnel's own resends are all a loss on the way costs.
    while (ORV_PACKET *p = W2L->Out.SendNext) {
        if (W2L->FairTokenBytes >= 730 || ext->LttD.IsPendingRst) {
            pending = true;
            break;
        }
        uint32_t pay = Payload(p);
        if (pay > W2L->Mss && _ORV_ETcpSplitQueuedPacket(W2L, p, pay / 2))
            pay = Payload(p);
        const int32_t beyond = Diff(SeqEnd(p), W2L->Out.SndUnaSeq);
        if (W2L->Out.IsFinOut || beyond < 0 || (beyond == 0 && !(p->Tcp.Flags & kFin))) {
            UnlinkInnerHead(W2L, p);
            ORV_EReleasePacket(p);
            continue;
        }
        if (static_cast<uint32_t>(beyond) > rwnd) {
            if (!rwnd)
                _ORV_ETcpScheduleZeroWinProbe(W2L);
            break;
        }
        if (ORV_ELttIsTunnelFull(Tunnel)) {
            pending = true;
            break;
        }
        RewriteWinAck(W2L, p, ack);
        _ORV_ETcpUpdatePacket(W2L, p);
        _ORV_ETcpSetIpIdForV4(W2L, p->OpaquePacket);
        const int32_t end = SeqEnd(p);
        const bool fin = (p->Tcp.Flags & kFin) != 0;
        UnlinkInnerHead(W2L, p);
        const int r = ORV_ELttSendIntoV2Tunnel(Tunnel, p);
        // Encryption that failed inside the hand-off ended the connection there.
        if (W2L->State == LINK_TERMINATED) {
            _ORV_ETcpSchdListRemove(W2L);
            W2L->FairTokenBytes = 0;
            return;
        }
        if (r == 0) {
            accepted = true;
            if (fin)
                W2L->Out.IsFinOut = 1;
            W2L->Out.NextSendSeq = end;
            if (Diff(end, W2L->Out.SndMaxSeq) > 0)
                W2L->Out.SndMaxSeq = end;
            W2L->LastSendTime = e->CurTime;
            W2L->FairTokenBytes += pay;
            continue;
        }
        // Refused: the packet goes back to the head of the queue and waits.
        p->Next = W2L->Out.Send;
        if (p->Next)
            p->Next->Prev = p;
        else
            W2L->Out.Tail = p;
        W2L->Out.Send = W2L->Out.SendNext = p;
        W2L->Out.NumOfPackets++;
        if (r > 0) {
            // The tunnel carries less: the connection's segments shrink to what it carries.
            const uint32_t hdr = static_cast<uint32_t>(p->L3HLen) + p->Tcp.HdrLen;
            if (e->Pmtud && static_cast<uint32_t>(r) > hdr)
                ORV_ETcpUpdateW2LMss(W2L, static_cast<uint16_t>(static_cast<uint32_t>(r) - hdr));
            if (pay > 1 && _ORV_ETcpSplitQueuedPacket(W2L, p, pay / 2))
                continue;
        }
        pending = true;
        break;
    }
    if (ext->LttD.IsPendingRst) {
        _ORV_ETcpSchdListRemove(W2L);
        W2L->FairTokenBytes = 0;
        ORV_ETcpTerminateLinkPairAndSendRst(W2L);
        return;
    }
    if (pending && W2L->Out.SendNext) {
        // To the end of the tunnel's waiting links: the others take their turns first.
        ORV_ELttSchdFlow(Tunnel, W2L);
        W2L->FairTokenBytes = W2L->FairTokenBytes > 1460 ? W2L->FairTokenBytes - 1460 : 0;
    } else {
        _ORV_ETcpSchdListRemove(W2L);
        W2L->FairTokenBytes = 0;
    }
    // Room in the queue or in the tunnel reopens the window of a host held with a closed one now,
    // rather than when the host next probes it.
    if ((accepted || !W2L->Out.Send) && W2L->In.IsThrottlingSrc)
        _ORV_ETcpUnblockedToSendMore(W2L);
}

void ORV_ETcpSchdListRemove(ORV_LIST *SchdListNode)
{
    _ORV_ETcpSchdListRemove(QN_CONTAINER_OF(SchdListNode, ORV_TCPLINK, SchdListNode));
}

// A tunnel moved between engines: the state of both links of an established pair, and the pair
// rebuilt from it on a fresh extension as its handshake would have left it.
namespace {

void SaveLink(const ORV_TCPLINK *L, ORV_LTT_TCP_INFO *Out)
{
    Out->Isn = L->Out.Isn;
    Out->SrcWin = L->In.SrcWin;
    Out->SrcWinScale = L->In.SrcWinScale;
    Out->WinScale = static_cast<uint8_t>(L->Out.WinScale);
    Out->Mss = L->Pmtu.OrigMss;
    Out->Rtt = L->RttMin;
}

void RestoreLink(ORV_TCPLINK *L, const ORV_LTT_TCP_INFO *In)
{
    L->Mss = L->Pmtu.OrigMss = In->Mss;
    L->In.SrcWin = In->SrcWin;
    L->In.SrcWinScale = In->SrcWinScale;
    L->Out.WinScale = In->WinScale & 0xfu;
}

} // namespace

void ORV_ETcpSerialize(const ORV_FLOW_TCP_EXT *Ext, ORV_LTT_SRL_INTRNL *Out)
{
    SaveLink(&Ext->L2W.TcpLink, &Out->TcpL2W);
    SaveLink(&Ext->W2L, &Out->TcpW2L);
}

ORV_STATUS ORV_ETcpDeserialize(ORV_FLOW_TCP_EXT *Ext, const ORV_LTT_SRL_INTRNL *In)
{
    ORV_TCPLINK *l2w = &Ext->L2W.TcpLink, *w2l = &Ext->W2L;
    ORV_FLOW *f = l2w->Flow;
    ORV_ENGINE *e = f->Engine;
    // A fresh extension already has its ACK ring: making another would lose the first.
    if (!Ext->L2W.AckSchd.AckDiff) {
        const ORV_STATUS st = _ORV_ETcpAckSchdInit(Ext);
        if (st != ORV_STATUS_OK)
            return st;
    }
    const int32_t now = e->CurTime;
    const int32_t rtt = In->TcpL2W.Rtt > 0 ? In->TcpL2W.Rtt : 0;
    Ext->L2W.LastSmTimeMS = static_cast<int32_t>(static_cast<uint32_t>(now) - 0xffffu);
    Ext->L2W.SynOutTimeMS = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(rtt));
    RestoreLink(l2w, &In->TcpL2W);
    RestoreLink(w2l, &In->TcpW2L);
    l2w->Out.CanSendSack = 1;
    if (!f->Key.IsV6)
        l2w->Out.DfIp4Id =
            static_cast<uint16_t>(static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks()) * 17405u - 24893u);
    _ORV_ETcpLinkInitSeq(l2w, In->TcpL2W.Isn, static_cast<int32_t>(static_cast<uint32_t>(In->TcpL2W.Isn) + 1u));
    _ORV_ETcpLinkInitSeq(w2l, In->TcpW2L.Isn, static_cast<int32_t>(static_cast<uint32_t>(In->TcpW2L.Isn) + 1u));
    _ORV_ETcpInitFlowCtrl(Ext);
    l2w->RttMin = In->TcpL2W.Rtt;
    w2l->RttMin = In->TcpW2L.Rtt;
    _ORV_ETcpEstablish(Ext);
    return ORV_STATUS_OK;
}
