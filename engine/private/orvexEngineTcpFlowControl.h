// The split-TCP flow control: every accelerated TCP connection is terminated twice. The L2W link
// receives the LAN host's stream and sends it on toward the WAN host, the W2L link does the same
// the other way; the engine acknowledges each host's data itself and runs its own windows,
// acknowledgements, sending and time-outs on both sides. Everything here runs on the engine's
// thread and takes no locks.
#ifndef ORVEX_ENGINE_TCP_FLOW_CONTROL_H
#define ORVEX_ENGINE_TCP_FLOW_CONTROL_H

#include <stdint.h>

#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineScheduler.h"

// A programming error of the engine (a broken pair invariant, a list that must be empty): stops
// the process naming the file and line. Peer bytes never reach one of these.
[[noreturn]] void ORV_ETcpAssertFailed(const char *File, int Line, const char *What);
#define ORV_ETCP_ASSERT(c)                                                                                             \
    do {                                                                                                               \
        if (!(c))                                                                                                      \
            ORV_ETcpAssertFailed(__FILE__, __LINE__, #c);                                                              \
    } while (0)

typedef uint32_t ORV_LINK_STATE;
enum _ORV_LINK_STATE {
    LINK_INIT = 0,
    LINK_SYNSEEN = 1,
    LINK_ESTABLISHED = 2,
    LINK_FINSEEN = 3,
    LINK_FINACKED = 4,
    LINK_TERMINATED = 5,
};

// Send-scheduling levels of a link (SchdList).
#define ORV_TCP_SCHD_TRANSMIT 0u
#define ORV_TCP_SCHD_TUNNEL 1u
#define ORV_TCP_SCHD_SMWAIT 2u
#define ORV_TCP_SCHD_CFBLOCK 3u
#define ORV_TCP_SCHD_POOLLOW 4u
#define ORV_TCP_SCHD_MAX 5u

// Result of a link's send turn.
typedef enum _ORV_TCP_RES {
    ORV_TCP_RES_OK = 0,
    ORV_TCP_RES_OK_KEEP_FIRST = 1,
    ORV_TCP_RES_NEXT_FLOW = 2,
    ORV_TCP_RES_NEXT_AGGR = 3,
    ORV_TCP_RES_FAILED = 4,
} ORV_TCP_RES;

// Flow-control bits of a packet's TCP part.
#define ORV_TCP_FC_SACKED 0x02u
#define ORV_TCP_FC_PMTU_RESENT 0x04u
#define ORV_TCP_FC_IN_FLIGHT 0x08u
#define ORV_TCP_FC_RETRAN_MARKED 0x10u
#define ORV_TCP_FC_RETRANSMITTED 0x20u
#define ORV_TCP_FC_FIRST_COPY 0x40u

// The SYN policy's answer.
typedef enum _ORV_ETCP_ACT {
    ORV_ETCP_ACT_ACC = 0,
    ORV_ETCP_ACT_DOWNGRADE = 1,
    ORV_ETCP_ACT_DOWNGRADE_RST = 2,
} ORV_ETCP_ACT;

// Windows written into relayed SYNs: the engine's marks.
#define ORV_ETCP_SYN_WIN_LAN 63443u
#define ORV_ETCP_SYN_WIN_TUNNEL 64081u
#define ORV_ETCP_SYN_WIN_PEER 61155u
#define ORV_ETCP_SYN_WIN_NO_ACC 21841u

// The smallest segment size a link sends with. A host's MSS option binds what is sent to it, and
// sizes below 536 are legal (a narrow path); below this floor (the Linux kernel's) an offer is
// broken and would cut the stream into a flood of tiny segments.
#define ORV_ETCP_MIN_MSS 88u

// Pcap markers.
#define ORV_ETCP_MARKER_BAD_ACK 0xAC000000u
#define ORV_ETCP_MARKER_RTO_SLA 0xCE000000u // the WAN link's third time-out in a row
#define ORV_ETCP_MARKER_POOL0_LOW 0xFD000000u
#define ORV_ETCP_MARKER_POOL1_LOW 0xFD800000u
#define ORV_ETCP_MARKER_LIMIT_FAIL 128u
#define ORV_ETCP_MARKER_PRIORITY 0xCF000000u  // OR the source port
#define ORV_ETCP_MARKER_SCHEDULER 0xDF000000u // OR the source port

// A calendar of BinCnt list heads.
typedef struct _ORV_CALENDAR {
    uint16_t BinCnt;
    uint16_t CurrentBin;
    uint32_t NodeCnt;
    ORV_LIST *Bins;
} ORV_CALENDAR;

#define ORV_TCP_SCAL_BINS 128u
#define ORV_TCP_CAL_BINS 4096u
#define ORV_TCP_RESEQ_BINS 8u
#define ORV_TCP_RETRAN_BINS 128u
#define ORV_TCP_ACK_BINS 128u
#define ORV_TCP_TIMER_MS 32

typedef struct _ORV_TCPLINK_PMTU {
    uint8_t IsBHDetect : 1;
    uint8_t IsRegrow : 1;
    uint16_t OrigMss;
    int32_t NextRegrowTimeMS;
} ORV_TCPLINK_PMTU;

typedef struct _ORV_TCPLINK_RESEQ {
    uint32_t NumOfPackets;
    ORV_PACKET *Head;
    ORV_PACKET *Tail;
    ORV_LIST ListNode; // ReseqCalendar
} ORV_TCPLINK_RESEQ;

typedef struct _ORV_TCPLINK_IN {
    int32_t NextRecvSeq;
    int32_t FarthestSackSeq;
    uint32_t SrcWin; // bytes, the window the sending host last advertised
    uint8_t SrcWinScale;
    uint8_t Leaked0WinProbe;
    uint16_t NumOfSackBlocks : 2;
    uint16_t TolerateOutOfSeq : 1;
    uint16_t IsSrcNotWinScaled : 1;
    uint16_t IsThrottlingSrc : 1;
    uint16_t IsThrottleJustOver : 1;
    uint16_t IsRedLight : 1;
    uint16_t IsLeaked0WinProbe : 1;
    uint16_t IsExtenderPoolLow : 1;
    uint16_t IsFinIn : 1;
    uint32_t NumOfPackets;
    int32_t PrevAckOfSack; // here, where it fills what the pointers' alignment would leave
    ORV_PACKET *Recv;
    ORV_PACKET *Tail;
    ORV_PACKET *OutOfSeq;
    ORV_PACKET *OutOfSeqRT;
    int32_t SackBlock[6];
} ORV_TCPLINK_IN;

typedef struct _ORV_TCPLINK_OUT {
    int32_t Isn;
    int32_t NextSendSeq;
    int32_t SndMaxSeq;
    int32_t SndUnaSeq;
    uint32_t InFlight;
    uint32_t OffFlight;
    uint16_t WinScale : 4;
    uint16_t IsWinScaled : 1;
    uint16_t IsLossIndEnabled : 1;
    uint16_t IsKAReplyPending : 1;
    uint16_t IsDelayedBulkAck : 1;
    uint16_t IsSacked : 1;
    uint16_t CanSendSack : 1;
    uint16_t IsInRto : 1;
    uint16_t IsReordered : 1;
    uint16_t IsTsEnabled : 1;
    uint16_t IsFinOut : 1;
    uint16_t IsIp4Df : 1;
    uint16_t IsReoGrown : 1; // the reordering window grew since the last recovery began
    uint16_t DfIp4Id;
    uint16_t PrevAdvWin;
    // The WAN link's reordering window: once the path has shown reordering (IsReordered), a
    // segment later ones overtook counts as lost only once it is this much overdue, in steps of a
    // quarter of the least round trip and at most the smoothed one. A resend found needless (its
    // segment answered sooner than the resend could be, or reported twice by the host) adds a
    // step, once a recovery; ReoPersist recoveries without one bring it back to a step, as many
    // more close it (IsReoClosed) until the path shows reordering again.
    uint8_t ReoSteps;        // 0 reads as 1
    uint8_t ReoPersist : 7;  // recoveries left before the steps fall back
    uint8_t IsReoClosed : 1; // the path has shown no reordering for long: no reordering window
    int32_t AdvWinRightEdge;
    uint32_t NumOfPackets;
    ORV_PACKET *Send;
    ORV_PACKET *Tail;
    ORV_PACKET *SendNext;
    union {
        int32_t LastSeq;
        struct {
            int32_t AckThresh;
            int32_t WinRightEdge;
        };
    } U;
    ORV_LIST RetranList;
    int32_t RecoveryEndSeq;
    uint32_t NetTsRecent; // network order
} ORV_TCPLINK_OUT;

typedef struct _ORV_TCPLINK_CONG {
    uint32_t CWnd;
    uint32_t SsThresh;
} ORV_TCPLINK_CONG;

// The sender's list links of a queued segment, kept in the packet's list overlay: its place in
// the transmission order, in the retransmission list, and the far end of its SACKed run.
typedef struct _ORV_PACKET_TCP_TX {
    ORV_LIST OrderNode;
    ORV_LIST Retran;
    ORV_PACKET *SackJump;
} ORV_PACKET_TCP_TX;
static_assert(sizeof(ORV_PACKET_TCP_TX) <= sizeof(((ORV_PACKET_TCP *)nullptr)->ListOverlay), "fits the overlay");
static inline ORV_PACKET_TCP_TX *ORV_ETcpTx(ORV_PACKET *P)
{
    return reinterpret_cast<ORV_PACKET_TCP_TX *>(P->Tcp.ListOverlay);
}

// The receiver's link of a held out-of-order segment, kept in the same overlay: the first and the
// last packet of a run of contiguous held data (a bunch) point at each other, the others hold null.
// A tunnel's held segment that still holds its data is also on the link's real-time list (in
// sequence order from In.OutOfSeqRT), from which it may leave toward the inner side early.
typedef struct _ORV_PACKET_TCP_RX {
    struct _ORV_PACKET *Bunch;
    struct _ORV_PACKET *RTNext;
    struct _ORV_PACKET *RTPrev;
} ORV_PACKET_TCP_RX;
static_assert(sizeof(ORV_PACKET_TCP_RX) <= sizeof(((ORV_PACKET_TCP *)nullptr)->ListOverlay), "fits the overlay");
static inline ORV_PACKET_TCP_RX *ORV_ETcpRx(ORV_PACKET *P)
{
    return reinterpret_cast<ORV_PACKET_TCP_RX *>(P->Tcp.ListOverlay);
}

typedef struct _ORV_TCPLINK {
    struct _ORV_FLOW *Flow;
    ORV_LINK_STATE State;
    uint16_t Mss;
    uint16_t ExpnInc : 1;
    uint16_t IsPoolLowPending : 1;
    uint16_t IsInFastRecovery : 1;
    uint16_t IsFalseLoss : 1;
    uint16_t IsTrackLoss : 1;
    uint16_t IsRandomLossMode : 1;
    uint16_t IsMaxTxMode : 1;
    uint16_t IsConservative : 1;
    uint16_t IsCongest : 1;
    uint16_t Is2GMode : 1;
    uint16_t IsSackDeferred : 1;
    uint16_t IsProbeRtt : 1;
    uint16_t IsFinAcked : 1;
    uint16_t IsFinThenRst : 1;
    uint16_t IsGraceful : 1;
    ORV_TCPLINK_PMTU Pmtu;
    ORV_TCPLINK_RESEQ Reseq;
    ORV_TCPLINK_IN In;
    ORV_TCPLINK_OUT Out;
    ORV_TCPLINK_CONG Cst;
    uint32_t MinCWnd, MaxCWnd, MinSsThresh;
    uint32_t AccuAcked;
    uint32_t QLimit;
    uint32_t FairTokenBytes;
    int32_t RttMin, RttThresh, SRtt, RttVar, Rto;
    int32_t RtoStartTimeNZ, RtoInitTimeNZ;
    int32_t LastSendTime;
    int32_t Win0StartTimeNZ, Win0ProbeTimeNZ;
    int32_t WinUpdateTime;
    int32_t UnthrottleTimeMS;
    int32_t OldSegAckTimeNZ; // when a wholly old segment last drew an ACK
    uint16_t EffectiveRtt;
    uint8_t GrowShift, SRttIncCnt, RtoBackOffCnt, Win0BackOffCnt, WinUpdateResendCnt, DeferFinAckCnt;
    uint8_t SynCnt : 4;
    uint8_t SynPeerCnt : 4;
    uint8_t RstCnt;
    uint8_t SchdList;
    struct _ORV_TCPLINK *Partner;
    ORV_LIST SchdListNode;
    ORV_LIST TimerListNode; // TcpCalendar
} ORV_TCPLINK;

typedef struct _ORV_TCPLINK_ACK {
    ORV_LIST ListNode;
    ORV_LIST AckPacketList;
    uint32_t AckPacketCnt;
    uint8_t IsDelayedAck : 1;
    uint8_t IsDatoArmed : 1;
    int32_t DatoTime;
    int32_t LastAckSchdTime;
    int32_t StartAck;
    uint16_t Start, Length, QuickAckCnt, AckSlots;
    uint16_t *AckDiff;
} ORV_TCPLINK_ACK;

// One outstanding loss probe: the byte sent and when.
typedef struct _ORV_TCPLINK_PRBINFO {
    uint8_t IsInUse : 1;
    uint8_t IsAmbiguous : 1;
    int32_t Seq;
    int32_t OrderNumber;
    int32_t SendTime;
} ORV_TCPLINK_PRBINFO;

#define ORV_TCP_PROBE_SLOTS 8u
typedef struct _ORV_TCPLINK_PROBE {
    ORV_PACKET *UsePacket;
    ORV_TCPLINK_PRBINFO List[ORV_TCP_PROBE_SLOTS];
    int32_t Time;
    uint8_t Head;
} ORV_TCPLINK_PROBE;

// Loss detection by transmission order.
typedef struct _ORV_TCPLINK_LOSSDET {
    int32_t PacketOrderNum;
    int32_t AckedOrderNum;
    int32_t RetranDiff;
    int32_t RetranTimeNZ;
    ORV_LIST OrderList;
    ORV_LIST WaitNode; // RetranCalendar
    ORV_TCPLINK_PROBE Probe;
} ORV_TCPLINK_LOSSDET;

// The WAN link's loss tracker: random loss or congestion.
typedef struct _ORV_TCPLINK_LOSS {
    uint32_t TotalPacketsTran, TotalPacketsLost;
    uint32_t SubPacketsTran, SubPacketsLost, SubBytesTran;
    uint32_t BottomSsThresh;
    int32_t LossRateResetTimeNZ;
    ORV_TCPLINK_CONG Rec;
    int32_t LastLossTimeNZ; // when a recovery began or ended or a time-out fired (0: never)
} ORV_TCPLINK_LOSS;

// Recovery marks of a WAN host that does not use SACK.
typedef struct _ORV_TCPLINK_NO_SACK {
    ORV_PACKET *FarthestOffFlight;
    ORV_PACKET *FarthestSentAtRto;
} ORV_TCPLINK_NO_SACK;

typedef struct _ORV_TCPLINK_L2W {
    ORV_TCPLINK TcpLink;
    struct {
        ORV_LIST CalNode;
        int32_t TimeoutTime;
    } STimer;
    ORV_TCPLINK_ACK AckSchd;
    ORV_LIST AckTimeoutListNode;
    ORV_LIST SendList;
    uint32_t InitialAdvWin, IdealMaxAdvWin;
    int32_t LastBulkDupAckTime, LastSmTimeMS, SmWaitToTime;
    int32_t SmTokenBytes;
    uint32_t SmBpms;
    struct {
        int32_t Rtt;
        uint16_t IncCnt;
        uint16_t MaxOptRtt;
    } Trend;
    struct {
        int32_t Seq;
        int32_t TimeMS;
    } T1;
    uint32_t MinTxBpms, MaxTxBpms, MaxRxBpms;
    ORV_TCPLINK_CONG CstOnRto;
    int32_t SynOutTimeMS;
    // The latest time at which a segment (or probe) was sent that is known to have arrived (0:
    // none yet): a segment listed as lost that was sent a round trip before it is out of the
    // network.
    int32_t DeliveredSendTimeNZ;
    int32_t DeliveredRtt; // how long after it was sent that segment was answered
    ORV_TCPLINK_LOSSDET LD;
    ORV_TCPLINK_LOSS LossTrack;
    ORV_TCPLINK_NO_SACK NoSack;
} ORV_TCPLINK_L2W;

typedef struct _ORV_TCP_FSTATS {
    uint32_t StartTimeMS, LifeTimeMS, HandshakeMS, RxReorderCnt;
    uint64_t TxDataBytes, RxDataBytes;
} ORV_TCP_FSTATS;

typedef struct _ORV_TCP_ISTATS {
    uint32_t RecEnterNormals, RecEnterCongests, RecLeaveNormals, RecLeaveCongests, RtoCnt;
    uint32_t PoolLowDiscards[2];
    uint32_t MemLowDiscards;
} ORV_TCP_ISTATS;

// The tunnel bits of every TCP flow, tunnel or inner.
typedef struct _ORV_FLOW_TCP_LTT {
    uint16_t MaxDelayMS;
    uint16_t IsDupConn : 1;
    uint16_t IsRealtimeSkipAck : 1;
    uint16_t IsOutOfOrderSkipped : 1;
    uint16_t IsSkipAck : 1;
    uint16_t IsReSkipAck : 1;
    uint16_t IsQueueHigh : 1;
    uint16_t IsQueueTooLong : 1;
    uint16_t IsNoResponse : 1;
    uint16_t IsLong0Win : 1;
    uint16_t IsPeerLikelyRestart : 1;
    uint16_t IsOnHold : 1;
    uint16_t IsPendingRst : 1;
    uint16_t IsKept : 1; // an inner connection waiting in a record for its own tunnel made anew
    uint16_t InnerW2LL2HdrLen;
    uint16_t ExtraHeaderBytes;
    ORV_LIST ListNode; // a tunnel: in the reset list; an inner flow: in its tunnel's flows
} ORV_FLOW_TCP_LTT;

typedef struct _ORV_FLOW_TCP_EXT {
    ORV_FLOW_BASE_TCP_EXT Base;
    ORV_TCPLINK_L2W L2W;
    ORV_TCPLINK W2L;
    ORV_TCP_FSTATS FStats;
    ORV_TCP_ISTATS IStats;
    void *Ltt; // the ORV_LTT of a tunnel flow, else null
    ORV_FLOW_TCP_LTT LttD;
    uint8_t TimeoutCnt;
    ORV_LIST AccListNode;
} ORV_FLOW_TCP_EXT;
static_assert(sizeof(ORV_FLOW_TCP_EXT) <= ORV_FLOW_TCP_EXT_SIZE, "the TCP extension fits its pool entry");

// The split-TCP part of an engine.
typedef struct _ORV_TCP_ENGINE_X {
    uint32_t TcpLinkCnt;
    ORV_LIST ThrottleList[2][8];
    ORV_LIST TransmitList; // L2W links with something to send toward the WAN host
    ORV_CALENDAR SCalendar, TcpCalendar, ReseqCalendar, RetranCalendar, AckCalendar;
    ORV_LIST Bins[ORV_TCP_SCAL_BINS + ORV_TCP_CAL_BINS + ORV_TCP_RESEQ_BINS + ORV_TCP_RETRAN_BINS + ORV_TCP_ACK_BINS];
    struct {
        uint32_t PoolSize, ThrottleLow, ThrottleHigh, Restrict;
    } PoolLevel[2];
    BOOL IsSending; // a transmit pass runs: links scheduled meanwhile join it
} ORV_TCP_ENGINE_X;

static inline ORV_TCPLINK_L2W *ORV_ETcpL2W(ORV_TCPLINK *Link)
{
    return QN_CONTAINER_OF(Link, ORV_TCPLINK_L2W, TcpLink);
}
static inline ORV_FLOW_TCP_EXT *ORV_ETcpExtOf(const ORV_TCPLINK *Link)
{
    return static_cast<ORV_FLOW_TCP_EXT *>(Link->Flow->Ext);
}
// The L2W link comes first in the pair.
static inline BOOL ORV_ETcpIsL2W(const ORV_TCPLINK *Link)
{
    return Link < Link->Partner;
}

// Engine frame.
ORV_STATUS ORV_ETcpEngineInit(ORV_ENGINE *Engine);
void ORV_ETcpEngineUninit(ORV_ENGINE *Engine);
ORV_TCP_ENGINE_X *ORV_ETcpEngineOf(ORV_ENGINE *Engine);
BOOL ORV_ETcpSCalendarProcessTimer(ORV_ENGINE *Engine);
void ORV_ETcpOnReceiveTimer(ORV_ENGINE *Engine);
BOOL ORV_ETcpOnCalendarTimeout(ORV_FLOW *Flow);
void *ORV_ETcpCreateFlowExt(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet);
void ORV_ETcpReInitTcpExt(ORV_FLOW_TCP_EXT *Ext);

ORV_STATUS ORV_ETcpOnReceivePacket(ORV_PACKET *Packet);
void ORV_ETcpOnDestroyFlow(ORV_FLOW *Flow);
void ORV_ETcpOnPriorityChange(ORV_FLOW *Flow, uint8_t L2WPriority, uint8_t W2LPriority);
// A path-MTU report for one direction of an accelerated flow: the link sending that way takes
// the MSS the unit leaves (never above its peer's) and resends what no longer fits.
void ORV_ETcpOnPmtuUpdate(ORV_DFLOW DFlow, uint16_t Pmtu);
// The engine scheduler's service of a transmit list of L2W links: the first link sends about
// one segment; OK when something was served, OTHER when every link waits, FAILED when the WAN
// interface refused a packet.
ORV_SCHD_SEND_RESULT ORV_ETcpSendOneScheduledAckPacket(struct _ORV_SCHEDULER *Scheduler, ORV_LIST *List);
// The pending-ACK ring of a flow (384 slots), allocated with the extension and freed with it.
#define ORV_TCP_ACK_SLOTS 384u
ORV_STATUS _ORV_ETcpAckSchdInit(ORV_FLOW_TCP_EXT *Ext);
void _ORV_ETcpAckSchdUninit(ORV_FLOW_TCP_EXT *Ext);
ORV_SCHD_SEND_RESULT ORV_ETcpSendOneScheduledTransmitPacket(struct _ORV_SCHEDULER *Scheduler, ORV_LIST *List);
void ORV_ETcpOnSchedulerChange(ORV_FLOW *Flow, struct _ORV_SCHD_AGGR *Aggr, uint8_t ShaperId);
extern const ORV_FLOW_VTABLE _ORV_ETcpFlowVTable;
void ORV_ETcpOnRateLimitUnthrottle(ORV_FLOW_BASE_TCP_EXT *Ext, BOOL IsW2L);
void ORV_ETcpTerminateLinkPairAndSendRst(ORV_TCPLINK *Link);
// An inner connection that goes on in a tunnel made anew tells the far end where it stands: one
// ACK into the tunnel with what it has of the far end and its window.
void ORV_ETcpSendInnerStand(ORV_FLOW_TCP_EXT *Inner);
// A connection inside a tunnel waiting for the tunnel's room: its link joins the tunnel's list.
void ORV_ETcpSchdListInsertTunnel(ORV_TCPLINK *Link, ORV_LIST *SchdFlows);
// The link owning SchdListNode leaves whatever scheduling list it is on.
void ORV_ETcpSchdListRemove(ORV_LIST *SchdListNode);
// The tunnel has room: the waiting link sends what the room and its own windows allow.
void ORV_ETcpTunnelLanQuota(struct _ORV_FLOW_TCP_EXT *Tunnel, ORV_TCPLINK *W2L);

// Statistics of an accelerated flow.
typedef struct _ORV_TCP_FLOW_STATS {
    uint64_t StartTimeMS, LifeTimeMS;
    uint32_t HandshakeMS, SRttMS, TxFactor, LossFactor, RxReorderCnt;
    uint64_t TxDataBytes, RxDataBytes;
} ORV_TCP_FLOW_STATS;
typedef struct _ORV_TCP_FLOW_STATS_INTERNAL {
    uint32_t CWnd, RWnd, SmBpms, MinRtt, InFlightBytes;
    uint32_t L2WInQLen, L2WOutQLen, W2LInQLen, W2LOutQLen;
    uint32_t RecEnterNormals, RecEnterCongests, RecLeaveNormals, RecLeaveCongests, RtoCnt;
    uint32_t PoolLowDiscards[2], MemLowDiscards;
    uint8_t ExpnInc : 1;
    uint8_t IsCongest : 1;
    uint8_t IsReordered : 1;
    uint8_t IsConservative : 1;
} ORV_TCP_FLOW_STATS_INTERNAL;
// The data byte counts leave out a FIN that was acknowledged (its sequence number is not data).
void ORV_ETcpGetStats(const ORV_FLOW_TCP_EXT *Ext, ORV_TCP_FLOW_STATS *Out, ORV_TCP_FLOW_STATS_INTERNAL *Internal);

// Connection setup.
uint8_t ORV_ETcpComputeWinScale(uint32_t QueueLimit, uint16_t Mss);
void ORV_ETcpUpdateL2WMss(ORV_TCPLINK *Link, uint16_t NewMss);
void ORV_ETcpUpdateW2LMss(ORV_TCPLINK *Link, uint16_t NewMss);
uint8_t _ORV_ETcpOptionPrepare(uint8_t *Buffer, uint8_t Offset, uint8_t OptionSize);
ORV_STATUS _ORV_ESetTcpOptions(ORV_PACKET *Packet, const uint8_t *Options, uint16_t OptionsSize, uint16_t Skip);

// Windows and acknowledgements.
uint16_t _ORV_ETcpComputeAdvWin(ORV_TCPLINK *Link, int32_t Ack);
uint64_t _ORV_ETcpSRttBasedAdvWin(ORV_TCPLINK *Link, uint32_t Cap, int32_t RttIn, int32_t RttOut, uint32_t Free,
                                  uint32_t Mss);
uint32_t _ORV_ETcpNegsumWinAck(const ORV_PACKET *Packet);
void _ORV_ETcpUpdateChksumWinAck(ORV_PACKET *Packet, uint32_t NegSum);

// The real-time list of a tunnel's receiving link: held segments that still hold their data.
void _ORV_ETcpAddPacketToOutOfSeqRT(ORV_TCPLINK *L, ORV_PACKET *P);
// IsHead: P must be the head when it is on the list at all.
void _ORV_ETcpRemovePacketFromOutOfSeqRT(ORV_TCPLINK *L, ORV_PACKET *P, BOOL IsHead);
// P after a delivery attempt: left on the list while it still holds its data (P answered), else
// taken off (Prev answered, the predecessor for the walk).
ORV_PACKET *_ORV_ETcpProcessOutOfSeqRTPacket(ORV_TCPLINK *L, ORV_PACKET *P, ORV_PACKET *Next, ORV_PACKET *Prev);
void _ORV_ETcpOutOfSeqRTDelistAll(ORV_PACKET *First);
// Early delivery of a tunnel's data behind a hole: at once (no delay limit), once the data has
// waited its delay limit, or for a real-time skip-ACK tunnel by skipping the hole once its head
// has waited that long. 1 fine, 0 the tunnel failed (its link pair is reset).
int _ORV_ETcpRealtimeTunnelProcessOutOfSeq(ORV_FLOW_TCP_EXT *Ext);
// Unlinks First..Last from the In list and releases them.
void _ORV_ETcpReleaseInPacketList(ORV_TCPLINK *L, ORV_PACKET *First, ORV_PACKET *Last);

#endif
