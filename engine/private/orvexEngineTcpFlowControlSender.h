// The split-TCP sender's control: congestion windows and loss verdicts, SACK scoreboard and
// retransmission lists, loss probes, the RTO and its back-off, pacing by byte tokens and the
// queue limit of a link. Everything runs on the engine's thread, allocates nothing and logs
// nothing: it is called for every acknowledged segment.
#ifndef ORVEX_ENGINE_TCP_FLOW_CONTROL_SENDER_H
#define ORVEX_ENGINE_TCP_FLOW_CONTROL_SENDER_H

#include "engine/private/orvexEngineTcpFlowControl.h"

// Loss verdicts of a WAN recovery.
typedef enum _LOSS_VERDICT {
    LOSS_CONGESTED = 0,
    LOSS_RANDOM = 1,
    LOSS_CHECK = 2,
} LOSS_VERDICT;

// Per-ACK result bits that drive the pacing-rate update.
#define R_SRTT 1u
#define R_CONN_RATE 2u
#define R_CWND_UP 4u
#define R_CWND_DOWN 8u

// What the link timer does with an RTO.
typedef enum _RTO_S {
    RTO_EXHAUSTED = 0,
    RTO_WAIT = 1,
    RTO_NOW = 2,
} RTO_S;

// SACK processing results (bits).
#define ORV_SACK_RESULT_NONE 0u
#define ORV_SACK_RESULT_DONE 1u
#define ORV_SACK_RESULT_SRTT 2u
#define ORV_SACK_RESULT_DSACK 4u

typedef enum _ORV_PROBE_RESULT {
    ORV_PROBE_RESULT_NONE = 0,
    ORV_PROBE_RESULT_PROCESSED = 1,
    ORV_PROBE_RESULT_SRTT = 2,
} ORV_PROBE_RESULT;

typedef struct _ORV_SACK_BLOCK {
    int32_t Left;
    int32_t Right;
} ORV_SACK_BLOCK;

// Probe times this far ahead mean "no probe".
#define ORV_TCP_PROBE_NEVER 0x7fffffff
#define ORV_TCP_RTO_SLA_BACKOFF 3u // time-outs in a row that a tunnel reports as an SLA event
#define ORV_TCP_REO_PERSIST 16u    // recoveries a grown reordering window lasts without a needless resend

// Sequence and time arithmetic modulo 2^32.
static inline int32_t ORV_ETcpDiff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}
static inline int32_t ORV_ETcpAdd(int32_t A, int64_t N)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) + static_cast<uint32_t>(N));
}
static inline uint32_t ORV_ETcpPayload(const ORV_PACKET *P)
{
    return P->L4Len > P->Tcp.HdrLen ? static_cast<uint32_t>(P->L4Len - P->Tcp.HdrLen) : 0u;
}
// End sequence of a queued segment: SYN and FIN count one.
static inline int32_t ORV_ETcpSegEnd(const ORV_PACKET *P)
{
    return ORV_ETcpAdd(P->Tcp.Seq, ORV_ETcpPayload(P) + ((P->Tcp.Flags & 0x03) ? 1u : 0u));
}
static inline BOOL ORV_ETcpLinkUsesSack(const ORV_TCPLINK *L)
{
    return L->Out.CanSendSack;
}
// A quotient that is 0 when the divisor is.
static inline uint64_t ORV_ETcpDiv(uint64_t A, uint64_t B)
{
    return B ? A / B : 0u;
}

// What one cumulative ACK gathered while its segments left the queue.
typedef struct _ORV_ETCP_ACK_WALK {
    int32_t Ack;
    uint32_t RBits;
    BOOL Acked;     // some segment was acknowledged
    BOOL Ambiguous; // a retransmitted segment makes the RTT unknown
    BOOL HaveCand;
    BOOL T1Restart;
    BOOL T1Restarted;
    BOOL SrttTaken;
    BOOL IsSkipAck; // the ACK covers data the receiver skipped: no RTT sample, counted as skipped
    BOOL WasInRto;  // the link was recovering from a time-out when the ACK came
    int32_t CandRtt;
    uint32_t CandFlight;
    uint32_t FlewOver;
    int32_t FlewOverRtt;
    ORV_PACKET *RunLast; // last segment of a SACKed run whose head was acknowledged
} ORV_ETCP_ACK_WALK;

// ---- congestion control and loss recovery ----
void _ORV_ETcpCongestionAck(ORV_TCPLINK *Link, uint32_t Bytes);
void _ORV_ETcpEnterFastRecoveryLan(ORV_TCPLINK *Link);
void _ORV_ETcpEnterFastRecoveryWan(ORV_TCPLINK *Link);
int _ORV_ETcpUpdateSsThreshCWndAfterRecovery(ORV_TCPLINK *Link, int32_t Ack);
void _ORV_ETcpUpdateLossTrackOnAck(ORV_TCPLINK *Link, const ORV_PACKET *Segment);
void _ORV_ETcpUpdateLossTrackOnSkipAck(ORV_TCPLINK *Link, const ORV_PACKET *Segment);
void _ORV_ETcpSetLossTrackTimeout(ORV_TCPLINK *Link, int32_t Now);
void _ORV_ETcpCheckLossTrackTimeout(ORV_TCPLINK *Link, int32_t Now);
LOSS_VERDICT _ORV_ETcpUpdateLossTrackTotals(ORV_TCPLINK_LOSS *Track);
BOOL _ORV_ETcpIsTotalLossRateWithinLimit(const ORV_TCPLINK_LOSS *Track);
BOOL _ORV_ETcpCheckRateThrottling(ORV_TCPLINK *Link);
// Whether a conservative link may leave that mode once a recovery is judged random (an engine
// tunnel's link, unless the engine is set up conservative), and the leaving: the normal floor of
// the slow-start threshold comes back.
BOOL _ORV_ETcpMayLeaveConservative(const ORV_TCPLINK *Link);
void _ORV_ETcpLeaveConservative(ORV_TCPLINK *Link);
// A WAN link lost something now (a recovery begins or ends, a time-out fires): the loss-free span
// that may end conservative mode starts again.
void _ORV_ETcpNoteLoss(ORV_TCPLINK *Link);
// Conservative mode also ends where it may once the link has run a span without loss: as many
// round trips as a window needs, at one segment a round trip, to grow to the size below which a
// loss makes a window conservative. The window is then free to grow as after a chance loss.
void _ORV_ETcpCheckConservativeSpan(ORV_TCPLINK *Link);
void _ORV_ETcpSetCWndAccordingToMinBW(ORV_TCPLINK *Link, int32_t RttMS);
uint32_t _ORV_ETcpCWndMssGrow(uint16_t OldMss, uint16_t NewMss, uint32_t Window, uint32_t Ceiling);
void _ORV_ETcpGetRetranFactors(const ORV_TCPLINK *Link, uint32_t *TxFactor, uint32_t *LossFactor);
// The per-ACK steps of one segment that the cumulative ACK covers, before it leaves the queue.
void _ORV_ETcpOnSegmentAcked(ORV_TCPLINK *Link, ORV_PACKET *Segment, ORV_ETCP_ACK_WALK *Walk);
// The steps after the walk: RTO restart and update, the link timer, the WAN window ceiling.
void _ORV_ETcpAfterAckWalk(ORV_TCPLINK *Link, ORV_ETCP_ACK_WALK *Walk);
// End of a WAN ACK: the pacing-rate update.
void _ORV_ETcpEndOfWanAck(ORV_TCPLINK *Link, ORV_ETCP_ACK_WALK *Walk);

// ---- RTO, pacing and queue limit ----
void _ORV_ETcpUpdateRto(ORV_TCPLINK *Link, int32_t RttMS);
int32_t _ORV_ETcpBackOffRto(const ORV_TCPLINK *Link);
// The link timer's decision for a running RTO; RTO_WAIT re-arms the timer itself.
RTO_S _ORV_ETcpCheckRto(ORV_TCPLINK *Link);
void _ORV_ETcpSendRto(ORV_ENGINE *Engine, ORV_TCPLINK *Link);
void _ORV_ETcpRtoResetLan(ORV_TCPLINK *Link);
void _ORV_ETcpRtoResetWanSend(ORV_TCPLINK *Link);
void _ORV_ETcpRtoResetWanRegular(ORV_TCPLINK *Link);
void _ORV_ETcpRtoResetWanSackUnlikely(ORV_TCPLINK *Link);
void _ORV_ETcpRtoResetWithoutSack(ORV_TCPLINK *Link);
void _ORV_ETcpRestartWanCWnd(ORV_TCPLINK *Link);
uint32_t _ORV_ETcpCapCWnd(const ORV_TCPLINK *Link, uint32_t Window);
void _ORV_ETcpRtoWanShrinkSmBpmsToCWnd(ORV_TCPLINK *Link);
void _ORV_ETcpUpdateSmTokens(ORV_TCPLINK *Link, int32_t Now, BOOL AddExtra);
ORV_TCPLINK *_ORV_ETcpWaitSmTokens(ORV_TCPLINK *Link, int32_t WaitMS);
void _ORV_ETcpCongestionDbc(ORV_TCPLINK *Link, int32_t Now);
BOOL _ORV_ETcpIsClearedToSendMore(const ORV_TCPLINK *Link);
uint32_t _ORV_ETcpScaledLinkPacketLimit(const ORV_TCPLINK *Link);
uint32_t _ORV_ETcpCapScaledLimit(const struct _ORV_SCHEDULER *Scheduler, const ORV_TCPLINK *Link, uint32_t Limit);
// Whether the WAN link paces by tokens.
BOOL ORV_ETcpIsPacing(void);
// Pacing rate of a link, bytes per ms (at least the floor).
uint32_t ORV_ETcpSmRate(const ORV_TCPLINK *Link);

// ---- SACK, retransmission and loss probes ----
void _ORV_ETcpOnWanTransmit(ORV_TCPLINK *Link, ORV_PACKET *Segment, BOOL IsRetran);
void _ORV_ETcpEnlistQueuedPacketForRetran(ORV_TCPLINK *Link, ORV_PACKET *Segment);
void _ORV_ETcpRetranListInsert(ORV_TCPLINK *Link, ORV_PACKET *Segment);
BOOL _ORV_ETcpIsRetranPacket(ORV_PACKET *Segment);
void _ORV_ETcpRetranRemove(ORV_PACKET *Segment);
void _ORV_ETcpPreRetranWan(ORV_TCPLINK *Link, ORV_PACKET *Segment);
void _ORV_ETcpPostRetranWan(ORV_TCPLINK *Link, ORV_PACKET *Segment);
void _ORV_ETcpScanQueuedPacketsForRetran(ORV_TCPLINK *Link);
// A segment (or probe) sent at SendTime is known to have arrived.
void _ORV_ETcpNoteDelivered(ORV_TCPLINK *Link, int32_t SendTime);
// During a recovery, segments listed as lost that were sent a round trip before something that
// has since arrived are out of the network: they leave the flight, so that their resends are not
// held back by the window their lost copies took.
void _ORV_ETcpTakeLostOutOfFlight(ORV_TCPLINK *Link);
void _ORV_ETcpProcessDeferredRetran(ORV_TCPLINK *Link);
uint32_t _ORV_ETcpProcessSackBlocks(ORV_TCPLINK *Link, const uint8_t *Blocks, uint32_t Size, BOOL SrttTaken);
void _ORV_ETcpOrderSackBlocks(ORV_SACK_BLOCK *Blocks, uint32_t Count);
ORV_PACKET *_ORV_ETcpLinkSackedPacket(ORV_PACKET *Segment);
ORV_PACKET *_ORV_ETcpSkipSacked(ORV_PACKET *Segment);
ORV_PROBE_RESULT _ORV_ETcpProcessProbeSack(ORV_TCPLINK *Link, int32_t Seq);
void _ORV_ETcpReorderDetected(ORV_TCPLINK *Link, ORV_PACKET *Segment);
// The reordering window in ms (0 until the path has shown reordering).
int32_t _ORV_ETcpReorderWindowMS(const ORV_TCPLINK *Link);
// A resend turned out needless: its first copy arrived after all. IsReordering: that shows the
// path reorders (a resend from the loss scan, or one the host reported twice), not only that a
// time-out came early; the reordering window then opens, or widens once a recovery.
void _ORV_ETcpNoteNeedlessResend(ORV_TCPLINK *Link, BOOL IsReordering);
// A recovery of the WAN link ended (or was undone): a grown reordering window ages by one.
void _ORV_ETcpReorderWindowRecoveryEnded(ORV_TCPLINK *Link);
// Whether the acknowledgement or SACK of Segment, sent more than once, came too soon to be its
// last copy's: its first copy arrived after all.
BOOL _ORV_ETcpAnsweredBeforeItsResend(const ORV_TCPLINK *Link, const ORV_PACKET *Segment);
void _ORV_ETcpResetOnDiscardedSack(ORV_TCPLINK *Link);
void _ORV_ETcpProcessDupAckWithoutSack(ORV_TCPLINK *Link);
void _ORV_ETcpRetransmitPacketWithoutSack(ORV_TCPLINK *Link);
// After the ACK walk of a WAN link whose host does not use SACK.
void _ORV_ETcpAfterAckWithoutSack(ORV_TCPLINK *Link, BOOL NewData, BOOL PassedUnsent);
int32_t _ORV_ETcpLossProbeIntervalMS(const ORV_TCPLINK *Link);
BOOL _ORV_ETcpProbesAllowed(const ORV_TCPLINK *Link);
void _ORV_ETcpSendOneByteProbe(ORV_ENGINE *Engine, ORV_TCPLINK *Link);
// The loss-probe step of the link timer when the RTO says wait.
void _ORV_ETcpLossProbeTimer(ORV_TCPLINK *Link);
// The SACK option of an ACK the link sends: Oos starts the partner's newest run of held data.
void _ORV_ETcpAttachSackOption(ORV_TCPLINK *Link, ORV_PACKET *Ack, ORV_PACKET *Oos);
// The engine tunnel carrying the connection failed: the pair ends (with resets unless both FINs
// were acknowledged).
void _ORV_ETcpFailTunnel(ORV_FLOW_TCP_EXT *Ext);
void _ORV_ETcpWipeSackOption(ORV_PACKET *Segment, uint32_t OptionStart, uint32_t OptionSize);
// A segment leaves the WAN link's queue: off every sender list and mark.
void _ORV_ETcpForgetQueuedPacket(ORV_TCPLINK *Link, ORV_PACKET *Segment);
// Services of the flow-control core: arm the link timer, let a link send what it may (the WAN
// link through its schedule, the LAN link at once), cut a queued segment, send a probe byte.
void ORV_ETcpArmLinkTimer(ORV_TCPLINK *Link, int32_t Ms);
void ORV_ETcpLinkOutput(ORV_TCPLINK *Link);
ORV_PACKET *ORV_ETcpSplitQueued(ORV_TCPLINK *Link, ORV_PACKET *Segment, uint32_t Bytes);
BOOL ORV_ETcpSendProbeByte(ORV_TCPLINK *Link, ORV_PACKET *From, uint32_t Offset);
void ORV_ETcpRetranCalendarInsert(ORV_TCPLINK *Link, int32_t Ms);

// ---- PMTU reaction and MSS regrowth ----
void _ORV_ETcpPmtuScheduleWan(ORV_TCPLINK *Link);
void _ORV_ETcpPmtuOutLan(ORV_TCPLINK *Link);
void _ORV_ETcpPmtuArmRegrowTimerIfNeeded(ORV_ENGINE *Engine, ORV_TCPLINK *Link);
void _ORV_ETcpPmtuTryRegrow(ORV_TCPLINK *Link, const ORV_PACKET *Segment);
void _ORV_ETcpProcessPmtuProbeAckedPacket(ORV_ENGINE *Engine, ORV_TCPLINK *Link, const ORV_PACKET *Segment);
void __ORV_ETcpGrowL2WMss(ORV_TCPLINK *Link, uint16_t NewMss);
void __ORV_ETcpGrowW2LMss(ORV_TCPLINK *Link, uint16_t NewMss);
// The W2L link of a flow inside the engine's tunnel follows the tunnel's unit toward the LAN
// side (inner frames with InnerL2HdrLen bytes of layer 2); the change of its MSS, signed.
int32_t _ORV_ETcpLttInnerTcpPmtuUpdate(ORV_TCPLINK *Link, uint32_t InnerL2HdrLen);
void _ORV_ETcpPmtuBlackHole(ORV_TCPLINK *Link, ORV_PACKET *Segment);

// ---- zero windows and keepalives ----
void _ORV_ETcpScheduleZeroWinProbe(ORV_TCPLINK *Link);
BOOL _ORV_ETcpIsZeroWinProbeScheduled(const ORV_TCPLINK *Link);
void _ORV_ETcpStopZeroWinProbe(ORV_TCPLINK *Link);
void _ORV_ETcpZeroWinUpdated(ORV_TCPLINK *Link);
void _ORV_ETcpProcessZeroWinProbe(ORV_TCPLINK *Link, uint8_t Inc);
BOOL _ORV_ETcpSendZeroWinProbe(ORV_TCPLINK *Link);
BOOL _ORV_ETcpSendKeepAlive(ORV_TCPLINK *Link);
void _ORV_ETcpCreateAndSendKeepAliveReply(ORV_TCPLINK *Link);
void _ORV_ETcpProcessSendZeroWinUpdate(ORV_TCPLINK *Link);

#endif
