/*
 * Queues the packets and TCP ACKs of flows by priority and sends them at the pace of token
 * buckets. The scheduling calls put a packet on its flow's queue, the flow on its aggregate's list
 * and the aggregate on the list of its priority; ORV_ESchdProcess later walks the same three
 * levels, one packet per turn. Sent bytes are charged to outbound buckets, while an ACK also
 * charges an inbound bucket with the bytes it acknowledges, so holding ACKs back slows the remote
 * sender. LastSentAck, LastQueuedAck and NextSendSeq in the flow's TCP extension keep the data and
 * ACK queues consistent with each other. The settings calls edit a stored configuration, from
 * which UpdateConfig rebuilds the buckets. ORV_ShaperCreate must have made the scheduler of a
 * shaper id before packets for that id can be queued.
 */
#include "engine/private/orvexEngineScheduler.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
#include "engine/private/orvexEngineTcpFlowControl.h"

namespace {

// Sequence numbers and clock ticks wrap: their differences and sums are taken modulo 2^32.
int32_t Diff(int32_t A, int32_t B)
{
    // Signed overflow is undefined in C++, hence the detour through uint32_t. The sign of the
    // result tells which value is ahead: A = 5 and B = 0xfffffff0 (-16) give 21, so A is 21 past B
    // although the counter wrapped in between.
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}
int32_t Add(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) + static_cast<uint32_t>(B));
}

// 2^30 - 1. Such a burst converts to int32_t unchanged, and twice it, 0x7ffffffe, still fits.
constexpr uint32_t kMaxBurst = 0x3fffffffu;
// Bound on how far one queued ACK entry may advance the acknowledged sequence and still absorb
// newer ACKs. It also caps AdvancedAckDiff, which therefore fits its 16 bits.
constexpr int32_t kAckMergeBytes = 5556;
// A queued packet carrying this bit is freed when its turn comes instead of being sent.
constexpr uint16_t kFlagDiscard = 0x4000;
// Bits of byte 13 of the TCP header.
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpAck = 0x10;

// ---- shaper arithmetic ----

uint32_t AdjustedBurst(uint32_t R, uint32_t T, uint32_t Min, uint32_t Max)
{
    // A burst is rate times time, in bytes: R = 1000 bytes per ms and T = 20 ms give 20000, raised
    // to Min when that is larger. With T = 0 the minimum alone counts.
    uint32_t b = Min;
    if (T) {
        // Dividing first keeps R * T from wrapping: the product is formed only when it cannot
        // exceed kMaxBurst.
        const uint32_t x = R > kMaxBurst / T ? kMaxBurst : R * T;
        b = x > Min ? x : Min;
    }
    // A Max of 0 means no cap. The cap comes after the minimum, so a Max below Min wins.
    if (Max && Max < b)
        b = Max;
    return b > kMaxBurst ? kMaxBurst : b;
}

// The deepest debt a bucket may report before ORV_ShaperBucketState forgives it: the bytes of D
// milliseconds at rate R, negated. R = 1000 and D = 50 give -50000. When R * D would reach 2^30,
// or R is 0, the result is -2^30; a D of 0 or less gives 0.
int32_t MinTokens(uint32_t R, int32_t D)
{
    if (D <= 0)
        return 0;
    const int32_t q = R ? static_cast<int32_t>(0x40000000u / R) : 0;
    if (D < q)
        return -static_cast<int32_t>(R * static_cast<uint32_t>(D));
    return -0x40000000;
}

// Bytes sent in a quarter of the configured latency, divided by Shrink, but at least 73728. With a
// latency of 100 and R = 10000 this is 10000 * 25 = 250000; Shrink = 4 brings it to 62500, which
// the floor raises to 73728. A rate of 0 counts as 1.
uint32_t DelayBytes(uint32_t R, uint32_t Shrink)
{
    const uint32_t v = ((R ? R : 1) * (static_cast<uint32_t>(ORV_ECfg.WanSchdLatency) / 4)) / Shrink;
    return v < 73728u ? 73728u : v;
}

// Packs the configured priorities into consecutive buckets, index 0 being the highest one. With
// rates at priorities 5 and 0, priorities 5 to 7 share index 0 and priorities 0 to 4 share index
// 1. Levels start afresh, so a settings change that comes through here discards the credit and
// debt of the old buckets.
void SetShaper(ORV_SHAPER *S)
{
    const ORV_SHAPER_CFG &c = S->Cfg;
    uint8_t cnt = 0, prev = 8;
    for (int p = 7; p >= 0; p--) {
        // A priority needs a rate in both directions to get a bucket; with one of them 0 it joins
        // the next lower configured priority.
        if (!c.OutBpms[p] || !c.InBpms[p])
            continue;
        S->ExtraAcks[cnt] = 0;
        const uint32_t ob = AdjustedBurst(c.OutBpms[p], c.OutBurstMS, c.OutMinBurstBytes, c.OutMaxBurstBytes);
        const uint32_t ib = AdjustedBurst(c.InBpms[p], c.InBurstMS, c.InMinBurstBytes, c.InMaxBurstBytes);
        // Half a burst is exactly the level at which ORV_ShaperLimitTokens reads 0, so a fresh
        // bucket passes the test at once yet holds no further credit above that mark.
        S->Out[cnt] = {static_cast<int32_t>(ob / 2), ob, MinTokens(c.OutBpms[p], ORV_ECfg.SchdMaxDelayMS),
                       c.OutBpms[p]};
        S->In[cnt] = {static_cast<int32_t>(ib / 2), ib, MinTokens(c.InBpms[p], ORV_ECfg.SchdMaxDelayMS), c.InBpms[p]};
        // Hands this bucket to p and to the unconfigured priorities above it, up to the previous
        // bucket. BucketPriority records the lowest priority of the group, which MainPass needs to
        // step past the whole group.
        for (int q = p; q < prev; q++) {
            S->PriorityToIndex[q] = cnt;
            S->BucketPriority[q] = static_cast<uint8_t>(p);
        }
        S->IndexToPriority[cnt] = static_cast<uint8_t>(p);
        cnt++;
        prev = static_cast<uint8_t>(p);
    }
    // Priorities below the lowest configured one get an index equal to the bucket count. Index
    // checks against BucketCnt then treat them as having no bucket of their own.
    for (int q = 0; q < prev; q++) {
        S->PriorityToIndex[q] = cnt;
        S->BucketPriority[q] = 0;
    }
    // Slots past the last bucket are neither refilled nor charged, yet the priorities below the
    // lowest configured one are tested against the first of them: an earlier layout's bucket
    // left there in debt held them for good. They read as in a fresh scheduler: empty, no debt.
    for (int i = cnt; i < 8; i++) {
        S->ExtraAcks[i] = 0;
        S->Out[i] = S->In[i] = {0, 0, 0, 0};
    }
    // With no bucket configured, all eight priorities map to index 0 and
    // ORV_ESchdComputeShaperTimeout counts the layout as one bucket, so slot 0 gets a rate of 1
    // instead of 0.
    if (cnt == 0) {
        S->Out[0] = {0, 0, 0, 1};
        S->In[0] = {0, 0, 0, 1};
    }
    S->BucketCnt = cnt;
    // Traffic is charged to its own bucket and then to the buckets from this index on. With
    // buckets for priorities 6, 4 and 0 and shared priority 0, the index is 2: priority 6 pays
    // into buckets 0 and 2 and leaves bucket 1 alone. With shared priority 4 it pays into all
    // three.
    S->SkipToIndex = S->PriorityToIndex[c.SharedPriority & 7];
    for (int i = cnt; i < 8; i++)
        S->IndexToPriority[i] = 0;
}

// Guarantee buckets take half of the shaper's burst time, minimum and maximum. A burst time of 1
// ms halves to 0, which leaves the halved minimum as the size. Levels are not touched.
void SizeBottom(ORV_SCHEDULER *S)
{
    ORV_BOTTOM_SHAPER &b = S->BottomShaper;
    const ORV_SHAPER_CFG &c = S->Shaper.Cfg;
    for (int k = 0; k < b.BucketCnt; k++) {
        b.Out[k].BurstBytes =
            AdjustedBurst(b.Out[k].Bpms, c.OutBurstMS / 2, c.OutMinBurstBytes / 2, c.OutMaxBurstBytes / 2);
        b.In[k].BurstBytes = AdjustedBurst(b.In[k].Bpms, c.InBurstMS / 2, c.InMinBurstBytes / 2, c.InMaxBurstBytes / 2);
    }
}

// Must run after a change to Shaper.Cfg that affects buckets. SetShaper comes first, because the
// base bursts and ACK limits below are read from the buckets it lays out.
void UpdateConfig(ORV_SCHEDULER *S)
{
    ORV_SHAPER &sh = S->Shaper;
    SetShaper(&sh);
    for (int i = 0; i < sh.BucketCnt; i++) {
        S->Dist.OutBaseBurst[i] = sh.Out[i].BurstBytes;
        S->Dist.InBaseBurst[i] = sh.In[i].BurstBytes;
    }
    for (int p = 0; p < 8; p++) {
        // A priority without a bucket has no inbound rate to bound one ACK's charge by: the
        // guarantees below still count all it acknowledges.
        const uint8_t i = sh.PriorityToIndex[p];
        // One ACK is charged at most 128 ms of its bucket's inbound rate: 1000 bytes per ms give
        // 128000. The product is formed in 64 bits, since the default rate of 0x7fffffff would
        // overflow 32.
        const uint64_t l = i < sh.BucketCnt ? uint64_t(sh.In[i].Bpms) * 128 : 0xffffffffull;
        S->AckLimit[p] = l > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(l);
    }
    // Queue allowances used by InLimit. They derive from the rate of priority 0 whichever priority
    // is queueing; priority 7 gets a quarter of it, before the floor in DelayBytes.
    S->OutDelayBytes = DelayBytes(sh.Cfg.OutBpms[0], 1);
    S->InDelayBytes = DelayBytes(sh.Cfg.InBpms[0], 1);
    S->OutDelayBytesP7 = DelayBytes(sh.Cfg.OutBpms[0], 4);
    S->InDelayBytesP7 = DelayBytes(sh.Cfg.InBpms[0], 4);
    SizeBottom(S);
}

// Replaces the guarantee buckets. A null table or a count outside 1 to 8 removes them all. Index 8
// marks a priority without a guarantee, as it can never be below BucketCnt.
void SetBottom(ORV_SCHEDULER *S, const ORV_PRIORITY_BW *Table, uint32_t Count)
{
    ORV_BOTTOM_SHAPER &b = S->BottomShaper;
    uint8_t entry[8];
    memset(entry, 8, sizeof(entry));
    memset(b.PriorityToIndex, 8, sizeof(b.PriorityToIndex));
    b.BucketCnt = 0;
    if (Table && Count >= 1 && Count <= 8) {
        // Rows with a priority above 7 are ignored, and of two rows for one priority the later one
        // wins.
        for (uint32_t i = 0; i < Count; i++)
            if (Table[i].Priority < 8)
                entry[Table[i].Priority] = static_cast<uint8_t>(i);
        // Buckets are numbered from the lowest priority up, the reverse of SetShaper. They start
        // at level 0, which BottomTest accepts, so a guarantee can be used at once.
        for (int p = 0; p < 8; p++) {
            if (entry[p] == 8)
                continue;
            const uint8_t k = b.BucketCnt++;
            b.Out[k] = {0, 0, 0, Table[entry[p]].OutBpms};
            b.In[k] = {0, 0, 0, Table[entry[p]].InBpms};
            b.PriorityToIndex[p] = k;
        }
    }
    for (int k = b.BucketCnt; k < 8; k++)
        b.Out[k] = b.In[k] = {0, 0, 0, 0};
    SizeBottom(S);
}

// Applies a grant (X > 0) or a debit (X < 0) from the token distribution to one bucket and its
// overflow store O. With size 10000, level 8000 and O = 1000, a grant of 5000 fills the level to
// 10000 and raises O to 4000. A debit of 5000 takes the 1000 from O first and the other 4000 from
// the level, leaving 4000.
void AddDistExtraTokens(ORV_TOKEN_BUCKET *B, uint32_t *O, uint32_t BaseBurst, int32_t X, uint32_t Size)
{
    // The distributed size is adopted only between the configured burst and kMaxBurst; otherwise
    // the bucket keeps its present size.
    const uint32_t C = (BaseBurst <= Size && Size <= kMaxBurst) ? Size : B->BurstBytes;
    int32_t T = B->TokenBytes;
    uint32_t U = 0;
    // The new size may be smaller than the level. The excess goes into U and is not lost: it ends
    // up in the overflow store or pays part of a debit.
    if (T > static_cast<int32_t>(C)) {
        U = static_cast<uint32_t>(T) - C;
        T = static_cast<int32_t>(C);
    }
    if (X > 0) {
        if (U > 0) {
            const uint32_t s = U + static_cast<uint32_t>(X);
            // An unsigned sum smaller than one of its terms has wrapped; the store is then simply
            // filled to the bucket size.
            if (s < U) {
                *O = C;
                U = 0;
            } else {
                U = s;
            }
        } else if (T > 0x7fffffff - X) {
            // Adding X would overflow int32_t, so both the bucket and its overflow store are set
            // to full.
            T = static_cast<int32_t>(C);
            *O = C;
        } else {
            T += X;
            if (T > static_cast<int32_t>(C)) {
                U = static_cast<uint32_t>(T) - C;
                T = static_cast<int32_t>(C);
            }
        }
    } else if (X < 0) {
        // Widened before negating, because the negative of INT32_MIN does not fit in int32_t.
        const uint32_t need = static_cast<uint32_t>(-static_cast<int64_t>(X));
        const uint32_t D = U + *O;
        if (D < U) {
            *O = C;
        } else if (D >= need) {
            *O = D - need;
        } else {
            *O = 0;
            // The store is used up and the rest of the debit comes off the level, which may go
            // below zero. The level stops at INT32_MIN instead of wrapping to a large credit.
            const int64_t t = int64_t(T) - (int64_t(need) - D);
            T = t < INT32_MIN ? INT32_MIN : static_cast<int32_t>(t);
        }
        U = 0;
    }
    if (U > 0) {
        const uint32_t s = U + *O;
        *O = (s < U || s >= C) ? C : s;
    }
    B->TokenBytes = T;
    B->BurstBytes = C;
}

// Pours the overflow store into the bucket and empties it. The result is the surplus that did not
// fit, or, when negative, what the bucket still lacks: burst 10000, level 4000 and a store of 5000
// give level 9000 and -1000. A bucket already full returns the whole store.
int32_t GetFreeTokens(ORV_TOKEN_BUCKET *B, uint32_t *O)
{
    int32_t f = static_cast<int32_t>(*O);
    const int32_t burst = static_cast<int32_t>(B->BurstBytes);
    if (B->TokenBytes < burst) {
        const int32_t room = burst - B->TokenBytes;
        B->TokenBytes = static_cast<int32_t>(*O) < room ? B->TokenBytes + static_cast<int32_t>(*O) : burst;
        f = static_cast<int32_t>(*O) - room;
    }
    *O = 0;
    return f;
}

// Brings the buckets up to Shaper.CurrentTimeUS, which the caller must have set. Distributed
// tokens are taken in first, then the refill for the elapsed time.
void UpdateShaperTokens(ORV_SCHEDULER *S)
{
    ORV_SHAPER &sh = S->Shaper;
    ORV_SHAPER_DIST &d = S->Dist;
    // The distributor signals a new distribution by changing its stamp. Remembering the last stamp
    // seen keeps the same grant or debit from being applied twice.
    if (d.AgentTokenTS && *d.AgentTokenTS != d.CurrentTokenTS) {
        d.CurrentTokenTS = *d.AgentTokenTS;
        for (int i = 0; i < sh.BucketCnt; i++) {
            if (d.OutExtra)
                AddDistExtraTokens(&sh.Out[i], &d.OutOvfl[i], d.OutBaseBurst[i], d.OutExtra[i].FreeTokens,
                                   d.OutExtra[i].BucketSize);
            if (d.InExtra)
                AddDistExtraTokens(&sh.In[i], &d.InOvfl[i], d.InBaseBurst[i], d.InExtra[i].FreeTokens,
                                   d.InExtra[i].BucketSize);
        }
    }
    if (sh.LastTimeUS == sh.CurrentTimeUS)
        return;
    const uint32_t e = static_cast<uint32_t>(Diff(sh.CurrentTimeUS, sh.LastTimeUS));
    ORV_BOTTOM_SHAPER &b = S->BottomShaper;
    // Guarantee buckets have no overflow store: what exceeds their burst is lost.
    for (int k = 0; k < b.BucketCnt; k++) {
        ORV_ESchdUpdateTokenBucket(e, &b.Out[k], nullptr, FALSE);
        ORV_ESchdUpdateTokenBucket(e, &b.In[k], nullptr, FALSE);
    }
    for (int i = 0; i < sh.BucketCnt; i++) {
        ORV_ESchdUpdateTokenBucket(e, &sh.Out[i], &d.OutOvfl[i], TRUE);
        // The outbound bucket is out of debt again, so the allowance of ACKs that may be sent
        // during a debt starts anew.
        if (sh.Out[i].TokenBytes >= 0)
            sh.ExtraAcks[i] = 0;
        ORV_ESchdUpdateTokenBucket(e, &sh.In[i], &d.InOvfl[i], TRUE);
    }
    sh.LastTimeUS = sh.CurrentTimeUS;
}

// Used while shaping is off. It sets levels that pass all tests: 0 is enough for BottomTest, and
// the largest int32_t value covers the half burst that ORV_ShaperLimitTokens subtracts. Packets
// are still charged, so this must be repeated before each pass.
void BypassShaper(ORV_SCHEDULER *S)
{
    ORV_BOTTOM_SHAPER &b = S->BottomShaper;
    for (int k = 0; k < b.BucketCnt; k++)
        b.Out[k].TokenBytes = b.In[k].TokenBytes = 0;
    ORV_SHAPER &sh = S->Shaper;
    for (int i = 0; i < sh.BucketCnt; i++) {
        sh.ExtraAcks[i] = 0;
        sh.Out[i].TokenBytes = sh.In[i].TokenBytes = 0x7fffffff;
    }
}

// The level may go negative, which is how debt is recorded. A charge that would take it below
// INT32_MIN is left out whole, since wrapping would turn debt into credit.
void Subtract(ORV_TOKEN_BUCKET *B, uint32_t N)
{
    const int64_t v = int64_t(B->TokenBytes) - N;
    if (N == 0 || v < INT32_MIN)
        return;
    B->TokenBytes = static_cast<int32_t>(v);
}

// A priority without a guarantee answers LIMIT like an exhausted one, so Serve leaves its packets
// to the main pass.
uint32_t BottomTest(const ORV_BOTTOM_SHAPER &B, uint8_t P, BOOL Inbound)
{
    const uint8_t k = B.PriorityToIndex[P];
    if (k < B.BucketCnt && (Inbound ? B.In[k] : B.Out[k]).TokenBytes >= 0)
        return ORV_SCHD_RES_CONT;
    return ORV_SCHD_RES_LIMIT;
}

// ---- queues ----

bool IsTcp(const ORV_FLOW *F)
{
    return F->Key.Protocol == 6;
}

// Picks the TCP, UDP or remaining statistics by IP protocol number (6 is TCP, 17 is UDP). A
// conditional between lvalues is itself an lvalue in C++, which lets callers write ++ after it. F
// is evaluated more than once, so it must have no side effects.
#define ORV_PROTO_CNT(F, Field)                                                                                        \
    ((F)->Key.Protocol == 6    ? (F)->Engine->Statistics.Tcp.Field                                                     \
     : (F)->Key.Protocol == 17 ? (F)->Engine->Statistics.Udp.Field                                                     \
                               : (F)->Engine->Statistics.Misc.Udp.Field)

// Null for a flow that is not TCP; callers test the result before touching ACK or sequence state.
ORV_FLOW_TCP_EXT_NA *TcpExt(ORV_FLOW *F)
{
    return IsTcp(F) ? static_cast<ORV_FLOW_TCP_EXT_NA *>(F->Ext) : nullptr;
}

ORV_SCHEDULER *SchedulerOf(ORV_FLOW *F)
{
    return ORV_ESchdGetScheduler(F->Engine, F->ShaperId);
}

// Decides whether one more packet may be queued. An aggregate above the average share gets the
// smaller factor 2. Example for ACKs: 300 entries from 3 busy aggregates and an allowance of 73728
// bytes. An aggregate holding 200 has m = 600, so k = 2 and the limit is 196 entries: refused. One
// holding 50 has m = 150, so k = 4 and the limit is 393: admitted.
bool InLimit(const ORV_SCHEDULER *S, const ORV_SCHD_AGGR_LIST &L, uint32_t AggrCnt, uint8_t P, bool Ack)
{
    const uint32_t qs = S->QueueSize, n = L.QueueLen, m = AggrCnt * L.NonAccAggrCnt;
    const uint32_t k = n < m ? 2 : 4;
    // Refuses only when both the whole queue and this aggregate's projected share have reached
    // half of QueueSize.
    if (!(n < qs / 2 || m < qs / 2))
        return false;
    if (Ack) {
        // ACKs are limited by count and data by bytes, so the byte allowance is turned into a
        // number of packets of 1500 bytes, with two packets per ACK.
        const uint32_t t = P == 7 ? S->InDelayBytesP7 : S->InDelayBytes;
        return n < (t * k * 2) / 1500;
    }
    const uint32_t t = P == 7 ? S->OutDelayBytesP7 : S->OutDelayBytes;
    return S->QueueBytes[P] < t * k;
}

// Links what is not linked yet on the way up: packet to flow, flow to aggregate, aggregate to
// priority. A flow or aggregate already waiting keeps its place in the rotation.
void EnqueueTx(ORV_SCHEDULER *S, ORV_FLOW *F, ORV_PACKET_BASE *B)
{
    const uint8_t p = F->Key.L2WPriority & 7;
    ORV_SCHD_AGGR_TX &a = F->SchdAggr->Transmit[p];
    ORV_SCHD_AGGR_LIST &l = S->Transmit[p];
    ORV_ListInsertTailNode(&F->TxQueue, &B->ListNode);
    if (!ORV_ListIsNodeLinked(&F->TxNode))
        ORV_ListInsertTailNode(&a.FlowList, &F->TxNode);
    if (!ORV_ListIsNodeLinked(&a.AggrNode))
        ORV_ListInsertTailNode(&l.AggrList, &a.AggrNode);
    F->TxCnt++;
    // DequeueTx subtracts L2Len again, so the length of a data packet must not change while it is
    // queued.
    F->TxByteCnt += B->OpaquePacket->L2Len;
    // NonAccAggrCnt counts the aggregates that hold at least one plain flow packet here, so it
    // moves on the step from 0 to 1 and back. InLimit uses it to estimate the average share.
    if (a.FlowTxCnt++ == 0)
        l.NonAccAggrCnt++;
    l.QueueLen++;
    S->QueueBytes[p] += B->OpaquePacket->L2Len;
}

// Like EnqueueTx, but filed under the priority of the W2L direction, whose data the ACK releases.
// No bytes are counted, which is what lets ORV_ESchdScheduleTcpAck swap the packet inside a queued
// entry.
void EnqueueAck(ORV_SCHEDULER *S, ORV_FLOW *F, ORV_PACKET_BASE *B)
{
    const uint8_t p = F->Key.W2LPriority & 7;
    ORV_SCHD_AGGR_ACK &a = F->SchdAggr->Ack[p];
    ORV_SCHD_AGGR_LIST &l = S->Ack[p];
    ORV_ListInsertTailNode(&F->AckQueue, &B->ListNode);
    if (!ORV_ListIsNodeLinked(&F->AckNode))
        ORV_ListInsertTailNode(&a.FlowList, &F->AckNode);
    if (!ORV_ListIsNodeLinked(&a.AggrNode))
        ORV_ListInsertTailNode(&l.AggrList, &a.AggrNode);
    F->AckCnt++;
    if (a.FlowAckCnt++ == 0)
        l.NonAccAggrCnt++;
    l.QueueLen++;
}

// Takes the flow's oldest transmit entry off the counts; its packet stays with the caller.
QN_OPAQUE_PACKET *DequeueTx(ORV_SCHEDULER *S, ORV_FLOW *F)
{
    // The queue must not be empty. The flow stays linked in its aggregate even when this was its
    // last packet: the caller unlinks or rotates it.
    const uint8_t p = F->Key.L2WPriority & 7;
    ORV_SCHD_AGGR_TX &a = F->SchdAggr->Transmit[p];
    auto *b = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&F->TxQueue), ORV_PACKET_BASE, ListNode);
    QN_OPAQUE_PACKET *o = b->OpaquePacket;
    // Detaches the packet before the wrapper goes back to its pool, as the packet now belongs to
    // the caller.
    b->OpaquePacket = nullptr;
    F->TxCnt--;
    F->TxByteCnt -= o->L2Len;
    if (--a.FlowTxCnt == 0)
        S->Transmit[p].NonAccAggrCnt--;
    S->Transmit[p].QueueLen--;
    S->QueueBytes[p] -= o->L2Len;
    ORV_EReleasePacketBase(b, F->SchdAggr);
    return o;
}

// The ACK counterpart of DequeueTx, with the same duties for the caller and no byte counts.
QN_OPAQUE_PACKET *DequeueAck(ORV_SCHEDULER *S, ORV_FLOW *F)
{
    const uint8_t p = F->Key.W2LPriority & 7;
    ORV_SCHD_AGGR_ACK &a = F->SchdAggr->Ack[p];
    auto *b = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&F->AckQueue), ORV_PACKET_BASE, ListNode);
    QN_OPAQUE_PACKET *o = b->OpaquePacket;
    b->OpaquePacket = nullptr;
    F->AckCnt--;
    if (--a.FlowAckCnt == 0)
        S->Ack[p].NonAccAggrCnt--;
    S->Ack[p].QueueLen--;
    ORV_EReleasePacketBase(b, F->SchdAggr);
    return o;
}

uint8_t *Tcp(QN_OPAQUE_PACKET *O)
{
    return O->EnvPacket.Buf + O->EnvPacket.L4Offset;
}

// Reads a big-endian 32-bit field byte by byte, so alignment and host byte order do not matter: 00
// 00 01 02 gives 258.
int32_t Rd32(const uint8_t *P)
{
    return static_cast<int32_t>(uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]);
}

// Rewrites a 32-bit field of the TCP header (sequence or acknowledgement number), keeping the
// checksum right unless it is computed in full later; a sum still partial sums the new number
// when it is completed.
void SetTcp32(QN_OPAQUE_PACKET *O, uint32_t Offset, int32_t V)
{
    uint8_t *t = Tcp(O);
    // Old and new value are kept as raw header bytes, so both reach the checksum helper in the
    // same byte order. The copies through memcpy also allow an unaligned header.
    uint32_t oldV, newV;
    memcpy(&oldV, t + Offset, 4);
    const uint32_t u = static_cast<uint32_t>(V);
    const uint8_t nb[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    memcpy(t + Offset, nb, 4);
    if (O->Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP)
        return;
    memcpy(&newV, nb, 4);
    ORV_UtilL4ChecksumReplace32(t + 16, oldV, newV, ORV_BaseIsL4ChecksumPartial(O), FALSE);
}

// Changes the TCP flags byte; Force updates the checksum even when it is computed in full later.
void SetTcpFlags(QN_OPAQUE_PACKET *O, uint8_t Flags, bool Force)
{
    uint8_t *t = Tcp(O);
    // The TCP checksum sums 16-bit words, so the word holding the header length and the flags is
    // captured before and after the change.
    uint16_t oldW, newW;
    memcpy(&oldW, t + 12, 2);
    t[13] = Flags;
    memcpy(&newW, t + 12, 2);
    if (!Force && (O->Flags & ORV_TRANSIT_FLAG_CHKSUM_TCP))
        return;
    ORV_UtilL4ChecksumReplace16(t + 16, oldW, newW, ORV_BaseIsL4ChecksumPartial(O), FALSE);
}

// Queues an ACK and records how far it advances the newest queued one. LastQueuedAck moves forward
// only; a repeated or older number just resets AdvancedAckDiff.
ORV_STATUS QueueAck(ORV_SCHEDULER *S, ORV_FLOW *F, QN_OPAQUE_PACKET *O, int32_t Ack)
{
    ORV_FLOW_TCP_EXT_NA *x = TcpExt(F);
    ORV_PACKET_BASE *b = ORV_EOpaquePacketToPacketBase(_ORV_DFlowFromFlow(F, FALSE), O, F->SchdAggr);
    if (!b) {
        F->Engine->Statistics.Tcp.PacketBasePoolLowDiscards++;
        return ORV_STATUS_NOMOREPACKETS;
    }
    EnqueueAck(S, F, b);
    if (x) {
        const int32_t d = Diff(Ack, x->Base.LastQueuedAck);
        if (d <= 0) {
            x->AdvancedAckDiff = 0;
        } else {
            x->Base.LastQueuedAck = Ack;
            // An advance of 8000 bytes is stored as 5556. The merge test in
            // ORV_ESchdScheduleTcpAck then fails for this entry, so a large jump keeps an ACK of
            // its own.
            x->AdvancedAckDiff = static_cast<uint16_t>(d < kAckMergeBytes ? d : kAckMergeBytes);
        }
    }
    return ORV_STATUS_OK;
}

bool AckInLimit(ORV_SCHEDULER *S, ORV_FLOW *F)
{
    const uint8_t p = F->Key.W2LPriority & 7;
    return InLimit(S, S->Ack[p], F->SchdAggr->Ack[p].FlowAckCnt, p, true);
}

// Builds a bare ACK out of the headers of data packet D and queues it, so that D can go out with
// the older number while the new one waits for inbound tokens. If the ACK queue is full or no
// packet can be allocated, nothing is queued.
void CreateDeferredAck(ORV_SCHEDULER *S, ORV_FLOW *F, QN_OPAQUE_PACKET *D)
{
    ORV_FLOW_TCP_EXT_NA *x = TcpExt(F);
    if (!x || !AckInLimit(S, F))
        return;
    const QN_ENV_PACKET &de = D->EnvPacket;
    // h is the length of the IP header with any extensions; 20 is a TCP header without options.
    const uint32_t h = de.L4Offset - de.L3Offset, len = h + 20;
    const int ctx = x->Base.FlowCtx ? x->Base.FlowCtx->CtxType : 0;
    QN_OPAQUE_PACKET *o = ORV_EAllocOpaquePacket(F->Engine, ctx, (D->Flags & ORV_TRANSIT_FLAG_L2W) ? FALSE : TRUE, len);
    if (!o)
        return;
    QN_ENV_PACKET &oe = o->EnvPacket;
    uint8_t *ip = oe.Buf + oe.L3Offset;
    // Copies addresses, ports, sequence and acknowledgement number. This must happen before
    // SendOneTx rewrites the acknowledgement number in D.
    memcpy(ip, de.Buf + de.L3Offset, len);
    oe.L4Offset = static_cast<uint16_t>(oe.L3Offset + h);
    uint8_t *t = ip + h;
    // Header length of five words, ACK as the only flag and no urgent pointer: options and flags
    // of the data packet are not carried over.
    t[12] = 0x50;
    t[13] = kTcpAck;
    t[18] = t[19] = 0;
    if ((ip[0] >> 4) == 4) {
        // IPv4: the total length is rewritten, the identification is inverted so that it differs
        // from the data packet's, and of the fragment fields only the don't-fragment bit is kept.
        ip[2] = static_cast<uint8_t>(len >> 8);
        ip[3] = static_cast<uint8_t>(len);
        ip[4] = static_cast<uint8_t>(~ip[4]);
        ip[5] = static_cast<uint8_t>(~ip[5]);
        ip[6] &= 0x40;
        ip[7] = 0;
        o->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP;
    } else {
        // IPv6: the payload length excludes the fixed 40-byte header, so h + 20 - 40 = h - 20.
        // There is no IP header checksum to request.
        ip[4] = static_cast<uint8_t>((h - 20) >> 8);
        ip[5] = static_cast<uint8_t>(h - 20);
        o->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP;
    }
    o->Flags |= D->Flags & ORV_TRANSIT_FLAG_L2W;
    o->Tid = F->Key.TunnelId;
    o->CtxId = F->Key.Viid;
    o->L2Len = static_cast<uint16_t>(oe.L3Offset - oe.L2Offset + len);
    F->Engine->Statistics.Tcp.SchdAckCreates++;
    QueueAck(S, F, o, Rd32(t + 8));
}

// Charges the inbound buckets with the bytes an ACK releases. While shaping is on, one ACK pays at
// most AckLimit: at 1000 bytes per ms an advance of 500000 costs 128000, so a single jump cannot
// block the priority for long.
void ChargeAck(ORV_SCHEDULER *S, ORV_FLOW *F, uint32_t Bytes)
{
    const uint8_t p = F->Key.W2LPriority & 7;
    if ((F->Engine->Flags & ORV_ENGINE_FLAG_SHAPER) && Bytes > S->AckLimit[p]) {
        F->Engine->Statistics.Tcp.SchdAckOverLimits++;
        Bytes = S->AckLimit[p];
    }
    ORV_ESchdShaperCharge(S, p, TRUE, Bytes);
}

// Unlinks or rotates the flow at the head of an aggregate's flow list after one dequeue.
void AfterDequeue(ORV_LIST *List, ORV_LIST *Node, bool More)
{
    // The flow goes to the tail while it still has packets, which gives the flows of an aggregate
    // equal turns by packet.
    ORV_ListRemoveNode(Node);
    if (More)
        ORV_ListInsertTailNode(List, Node);
}

// Serves one ACK of the first flow in the list. Outdated ACKs are dropped on the way without
// ending the turn, unless the flow runs out of them.
ORV_SCHD_SEND_RESULT SendOneAck(ORV_SCHEDULER *S, ORV_LIST *List)
{
    for (;;) {
        ORV_FLOW *f = QN_CONTAINER_OF(List->Next, ORV_FLOW, AckNode);
        ORV_ENGINE *e = f->Engine;
        // Tested before anything is dequeued, so the packet stays queued for the next pass.
        if (ORV_BaseIsIfCongested(e->OpaqueEngine, f->WanIfIndex))
            return ORV_SCHD_SEND_FAILED;
        ORV_FLOW_TCP_EXT_NA *x = TcpExt(f);
        auto *pb = QN_CONTAINER_OF(f->AckQueue.Next, ORV_PACKET_BASE, ListNode);
        QN_OPAQUE_PACKET *peek = pb->OpaquePacket;
        const bool toLan = !_ORV_DFlowIsLanToWan(pb->DFlow);
        const uint8_t *t = Tcp(peek);
        int32_t ack = 0;
        uint32_t bytes = 0;
        const int32_t last = x ? x->Base.LastSentAck : 0;
        if (!(t[13] & kTcpSyn)) {
            ack = Rd32(t + 8);
            // The bytes newly acknowledged since the last ACK sent; they are what the inbound
            // bucket pays. Without a received sequence number there is nothing to measure against
            // and the charge is 0.
            bytes = (x && x->Base.HasRecvSeq) ? static_cast<uint32_t>(Diff(ack, last)) : 0;
        } else {
            ack = last;
            // A SYN-ACK to the WAN after data was already sent is outdated. Setting the number one
            // below the last makes the test below drop it.
            if (!toLan && x && x->Base.HasSendSeq)
                ack = Add(last, -1);
        }
        // The data path may have sent a newer acknowledgement while this one waited. Sending it
        // now would move the number backwards, so it is freed and the same flow's next ACK is
        // tried.
        if (!toLan && Diff(ack, last) < 0) {
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, DequeueAck(S, f));
            if (ORV_ListIsEmpty(&f->AckQueue)) {
                ORV_ListRemoveNode(&f->AckNode);
                return ORV_SCHD_SEND_OK;
            }
            continue;
        }
        QN_OPAQUE_PACKET *o = DequeueAck(S, f);
        // Done before sending: a send can fail, and the rotation must already match the shortened
        // queue.
        AfterDequeue(List, &f->AckNode, !ORV_ListIsEmpty(&f->AckQueue));
        if (o->Flags & kFlagDiscard) {
            ORV_PROTO_CNT(f, ClsfSendDiscards)++;
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, o);
            return ORV_SCHD_SEND_OK;
        }
        uint32_t r = 0;
        ORV_STATUS st;
        if (toLan) {
            st = ORV_ESendFlowPacketLan(f, o);
        } else {
            // Data may have overtaken this ACK in the queue, so its sequence number is brought up
            // to date. With NextSendSeq = 5000, a sequence of 3000 becomes 5000, while 5000 and
            // 4999 are left alone. The unsigned cast makes a sequence beyond NextSendSeq count as
            // a large difference too.
            if (x && (x->Base.IsZeroWin || x->Base.HasSendSeq) &&
                static_cast<uint32_t>(Diff(x->NextSendSeq, Rd32(Tcp(o) + 4))) > 1)
                SetTcp32(o, 4, x->NextSendSeq);
            // Taken before the send, after which the packet is no longer ours to read.
            r = ORV_BaseGetRealL2Length(e->OpaqueEngine, f->WanIfIndex, o->L2Len);
            st = ORV_ESendFlowPacketWan(f, o);
        }
        if (ORV_StatusIsFailure(st)) {
            (toLan ? e->Statistics.Tcp.IntfLanOutDiscards : e->Statistics.Tcp.IntfWanOutDiscards)++;
            return ORV_SCHD_SEND_FAILED;
        }
        const uint8_t p = f->Key.W2LPriority & 7;
        const uint8_t i = S->Shaper.PriorityToIndex[p];
        // Counts ACKs sent while the outbound bucket is in debt; ORV_ESchdShaperTest stops ACKs
        // once the count passes 19.
        if (i < S->Shaper.BucketCnt && S->Shaper.Out[i].TokenBytes < 0)
            S->Shaper.ExtraAcks[i]++;
        // Toward the LAN r is 0, so no outbound tokens are spent; the acknowledged bytes are
        // charged in both cases.
        ORV_ESchdShaperCharge(S, p, FALSE, r);
        ChargeAck(S, f, bytes);
        if (x && !toLan)
            x->Base.LastSentAck = ack;
        return ORV_SCHD_SEND_OK;
    }
}

// Sends one data packet of the first flow and settles the acknowledgement number it carries: the
// number must not go backwards, and a newer one may travel only if the inbound bucket is not in
// debt.
ORV_SCHD_SEND_RESULT SendOneTx(ORV_SCHEDULER *S, ORV_LIST *List)
{
    ORV_FLOW *f = QN_CONTAINER_OF(List->Next, ORV_FLOW, TxNode);
    ORV_ENGINE *e = f->Engine;
    if (ORV_BaseIsIfCongested(e->OpaqueEngine, f->WanIfIndex))
        return ORV_SCHD_SEND_FAILED;
    QN_OPAQUE_PACKET *d = DequeueTx(S, f);
    AfterDequeue(List, &f->TxNode, !ORV_ListIsEmpty(&f->TxQueue));
    if (d->Flags & kFlagDiscard) {
        ORV_PROTO_CNT(f, ClsfSendDiscards)++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, d);
        return ORV_SCHD_SEND_OK;
    }
    ORV_FLOW_TCP_EXT_NA *x = TcpExt(f);
    int32_t endSeq = 0, ackToUse = 0;
    if (x) {
        const QN_ENV_PACKET &de = d->EnvPacket;
        const uint32_t l3len = d->L2Len - (de.L3Offset - de.L2Offset);
        uint8_t *t = Tcp(d);
        const uint32_t hl = (de.L4Offset - de.L3Offset) + 4u * (t[12] >> 4);
        // First sequence number after this packet. With L2Len 1514, a 14-byte link header and 20
        // bytes each of IP and TCP header, the payload is 1460, so sequence 1000 ends at 2460. SYN
        // and FIN take one number each and are added below.
        endSeq = Add(Rd32(t + 4), static_cast<int32_t>(l3len - hl));
        ackToUse = x->Base.LastSentAck;
        const int32_t a = Rd32(t + 8);
        if (x->Base.HasSentAck && (t[13] & kTcpAck) && a != x->Base.LastSentAck) {
            if (Diff(a, x->Base.LastSentAck) > 0) {
                // The packet acknowledges more than was sent so far. It may keep its number unless
                // the inbound bucket is in debt; then the data leaves with the old number and the
                // new one is handed to the ACK queue.
                ackToUse = a;
                const ORV_SHAPER &sh = S->Shaper;
                if (sh.In[sh.PriorityToIndex[f->Key.W2LPriority & 7] & 7].TokenBytes < 0) {
                    QN_OPAQUE_PACKET *tq =
                        ORV_ListIsEmpty(&f->AckQueue)
                            ? nullptr
                            : QN_CONTAINER_OF(f->AckQueue.Prev, ORV_PACKET_BASE, ListNode)->OpaquePacket;
                    if (!tq) {
                        // With no ACK queued, the last sent one is the right base: QueueAck then
                        // measures the new ACK's advance from there.
                        x->Base.LastQueuedAck = x->Base.LastSentAck;
                        CreateDeferredAck(S, f, d);
                    } else if (Diff(a, x->Base.LastQueuedAck) > 0) {
                        // An ACK is already waiting, so it takes over the newer number instead of
                        // a second ACK being queued.
                        SetTcp32(tq, 8, a);
                    }
                    // With an ACK already queued, the FIN moves from the data packet to that ACK.
                    // The FIN test further down reads the header again and so no longer counts it
                    // in endSeq.
                    if (tq && (t[13] & kTcpFin)) {
                        SetTcpFlags(d, static_cast<uint8_t>(t[13] & ~kTcpFin), true);
                        SetTcpFlags(tq, static_cast<uint8_t>(Tcp(tq)[13] | kTcpFin), false);
                    }
                    ackToUse = x->Base.LastSentAck;
                }
            }
            // Also reached when the packet's number is older than the last one sent; it is raised
            // to that one.
            if (a != ackToUse)
                SetTcp32(d, 8, ackToUse);
        }
        if (t[13] & kTcpSyn)
            endSeq = Add(endSeq, 1);
        if (t[13] & kTcpFin)
            endSeq = Add(endSeq, 1);
    }
    const uint32_t r = ORV_BaseGetRealL2Length(e->OpaqueEngine, f->WanIfIndex, d->L2Len);
    if (ORV_StatusIsFailure(ORV_ESendFlowPacketWan(f, d))) {
        ORV_PROTO_CNT(f, IntfWanOutDiscards)++;
        return ORV_SCHD_SEND_FAILED;
    }
    ORV_ESchdShaperCharge(S, f->Key.L2WPriority & 7, FALSE, r);
    if (x) {
        // State changes only after a successful send. A difference here means that the packet
        // carried a newer acknowledgement, which is charged just like a separate ACK.
        if (ackToUse != x->Base.LastSentAck) {
            ChargeAck(S, f, x->Base.HasRecvSeq ? static_cast<uint32_t>(Diff(ackToUse, x->Base.LastSentAck)) : 0);
            x->Base.LastSentAck = ackToUse;
        }
        // Moves forward only, so a retransmission does not pull back the sequence number that
        // SendOneAck writes into waiting ACKs.
        if (!x->Base.IsZeroWin && (!x->Base.HasSendSeq || Diff(x->NextSendSeq, endSeq) < 0)) {
            x->Base.HasSendSeq = 1;
            x->NextSendSeq = endSeq;
        }
    }
    return ORV_SCHD_SEND_OK;
}

// One turn on a priority: the first aggregate serves one packet and goes last.
uint32_t DoSend(ORV_SCHEDULER *S, uint8_t P, bool Ack, ORV_LIST **Again)
{
    // Again marks the first aggregate that had work but served nothing. Meeting it at the head
    // once more means a full round is over, and the AGAIN answer ends the loop in Serve.
    ORV_SCHD_AGGR_LIST &l = Ack ? S->Ack[P] : S->Transmit[P];
    ORV_LIST *node = l.AggrList.Next;
    if (node == *Again)
        return ORV_SCHD_RES_AGAIN;
    ORV_SCHD_SEND_RESULT r = ORV_SCHD_SEND_OTHER;
    bool empty;
    if (Ack) {
        ORV_SCHD_AGGR_ACK *a = QN_CONTAINER_OF(node, ORV_SCHD_AGGR_ACK, AggrNode);
        // The sources take turns: 0 accelerated links, 1 plain flows, 2 none; the first source
        // with work from Current on is served once.
        for (int k = 0; k < 3; k++) {
            ORV_LIST *src = a->Current == 0 ? &a->TcpLinkList : a->Current == 1 ? &a->FlowList : nullptr;
            if (!src || ORV_ListIsEmpty(src)) {
                a->Current = static_cast<uint16_t>((a->Current + 1) % 3);
                continue;
            }
            r = a->Current == 0 ? ORV_ETcpSendOneScheduledAckPacket(S, src) : SendOneAck(S, src);
            // The turn passes on only after a successful send; after a failure the same source is
            // tried first next time.
            if (r == ORV_SCHD_SEND_OK)
                a->Current = static_cast<uint16_t>((a->Current + 1) % 3);
            break;
        }
        empty = ORV_ListIsEmpty(&a->FlowList) && ORV_ListIsEmpty(&a->TcpLinkList);
    } else {
        ORV_SCHD_AGGR_TX *a = QN_CONTAINER_OF(node, ORV_SCHD_AGGR_TX, AggrNode);
        // Plain flows and accelerated links of the aggregate take turns.
        const bool flows = !ORV_ListIsEmpty(&a->FlowList), links = !ORV_ListIsEmpty(&a->TcpLinkList);
        // With only one kind of work waiting the turn is forced to it; with both, the flag left by
        // the previous send decides.
        if (flows != links)
            a->IsFlowList = flows ? 1 : 0;
        if (flows || links) {
            if (a->IsFlowList)
                r = SendOneTx(S, &a->FlowList);
            else
                r = ORV_ETcpSendOneScheduledTransmitPacket(S, &a->TcpLinkList);
            if (r == ORV_SCHD_SEND_OK)
                a->IsFlowList = a->IsFlowList ? 0 : 1;
        }
        empty = ORV_ListIsEmpty(&a->FlowList) && ORV_ListIsEmpty(&a->TcpLinkList);
    }
    // The aggregate keeps its place at the head, so the interrupted turn is resumed in the next
    // pass.
    if (r == ORV_SCHD_SEND_FAILED)
        return ORV_SCHD_RES_FAILED | ORV_SCHD_RES_AGAIN;
    // An aggregate without work leaves the list here, also when its flows were removed or moved
    // elsewhere; queueing a packet links it again.
    if (empty) {
        ORV_ListRemoveNode(node);
    } else {
        if (r == ORV_SCHD_SEND_OTHER && !*Again)
            *Again = node;
        ORV_ListRemoveNode(node);
        ORV_ListInsertTailNode(&l.AggrList, node);
    }
    return ORV_SCHD_RES_CONT;
}

// Sends from one priority until it is empty (DONE), its buckets refuse (LIMIT or LOWER) or
// progress stops (AGAIN). The test precedes each packet, not its size: a packet may push a bucket
// into debt, and the next one then waits.
uint32_t Serve(ORV_SCHEDULER *S, uint8_t P, bool Ack, bool Bottom)
{
    ORV_LIST *again = nullptr;
    uint32_t r;
    for (;;) {
        const ORV_SCHD_AGGR_LIST &l = Ack ? S->Ack[P] : S->Transmit[P];
        if (ORV_ListIsEmpty(&l.AggrList))
            r = ORV_SCHD_RES_DONE;
        else
            r = Bottom ? BottomTest(S->BottomShaper, P, Ack ? TRUE : FALSE)
                       : ORV_ESchdShaperTest(&S->Shaper, P, Ack ? TRUE : FALSE);
        if (r != ORV_SCHD_RES_CONT)
            return r;
        r = DoSend(S, P, Ack, &again);
        if (r != ORV_SCHD_RES_CONT)
            return r;
    }
}

// TRUE when priority P of one side has no aggregate waiting: Serve would answer DONE at once.
inline bool Idle(const ORV_SCHEDULER *S, int P, bool Ack)
{
    return ORV_ListIsEmpty(&(Ack ? S->Ack[P] : S->Transmit[P]).AggrList);
}

// Walks from priority 7 down and returns Start unless a limit or a stop was met.
uint32_t MainPass(ORV_SCHEDULER *S, bool Ack, uint32_t Start)
{
    uint32_t res = Start;
    int p = 7;
    while (p >= 0) {
        // Most priorities are empty on most passes: skip them without a call.
        if (Idle(S, p, Ack)) {
            p--;
            continue;
        }
        const uint32_t r = Serve(S, static_cast<uint8_t>(p), Ack, false);
        if (r & ORV_SCHD_RES_AGAIN)
            return r;
        // The whole bucket is exhausted, so the other priorities sharing it are passed over. With
        // buckets at 5 and 0, a limit at priority 7 continues at 4.
        if (r == ORV_SCHD_RES_LIMIT) {
            res = ORV_SCHD_RES_LIMIT;
            p = S->Shaper.BucketPriority[p] - 1;
        } else if (r & ORV_SCHD_RES_LOWER) {
            res = ORV_SCHD_RES_LIMIT;
            p = static_cast<int>(r & 0xff) - 1;
        } else {
            p--;
        }
    }
    return res;
}

// Serves the guarantees first, from the lowest priority up, then shares out the rest from the
// highest down. For both passes ACKs come before data.
uint32_t ProcessInternal(ORV_SCHEDULER *S)
{
    uint32_t in = ORV_SCHD_RES_DONE, out = ORV_SCHD_RES_DONE;
    ORV_BOTTOM_SHAPER &b = S->BottomShaper;
    if (b.InSkipping == 0 && b.BucketCnt) {
        for (uint8_t p = 0; p < 8; p++) {
            in = Idle(S, p, true) ? ORV_SCHD_RES_DONE : Serve(S, p, true, true);
            // A stop here, such as a congested interface, also cancels the main pass of that
            // direction.
            if (in & ORV_SCHD_RES_AGAIN)
                break;
        }
        for (uint8_t p = 0; p < 8; p++) {
            out = Idle(S, p, false) ? ORV_SCHD_RES_DONE : Serve(S, p, false, true);
            if (out & ORV_SCHD_RES_AGAIN)
                break;
        }
    }
    // While this is nonzero, ORV_ESchdShaperCharge leaves the guarantee buckets alone, so traffic
    // sent by ordinary priority does not use up a guarantee.
    b.InSkipping++;
    if (!(in & ORV_SCHD_RES_AGAIN))
        in = MainPass(S, true, in);
    if (!(out & ORV_SCHD_RES_AGAIN))
        out = MainPass(S, false, ORV_SCHD_RES_DONE);
    b.InSkipping--;
    // The two results are packed into one word, outbound in the upper 16 bits; ProcessScheduler
    // splits them again.
    return (out << 16) | in;
}

// Runs one pass when due and sets the time of the next one. Timeouts are in milliseconds, while
// NowUS is in microseconds.
void ProcessScheduler(ORV_SCHEDULER *S, int32_t NowUS)
{
    ORV_ENGINE *e = S->Engine;
    const bool shaping = (e->Flags & ORV_ENGINE_FLAG_SHAPER) != 0;
    bool run = true;
    if (shaping) {
        // Passes closer together than the configured minimum are put off. Both results then stay
        // AGAIN, which leads to a retry after 1 ms.
        run = Diff(NowUS, S->LastSchdTimeUS) >= static_cast<int32_t>(ORV_ECfg.SchdMinDeltaUS);
        if (run) {
            S->Shaper.CurrentTimeUS = NowUS;
            UpdateShaperTokens(S);
        }
    } else {
        S->Shaper.CurrentTimeUS = NowUS;
        BypassShaper(S);
    }
    uint32_t in = ORV_SCHD_RES_AGAIN, out = ORV_SCHD_RES_AGAIN;
    if (run) {
        S->LastSchdTimeUS = NowUS;
        const uint32_t r = ProcessInternal(S);
        in = r & 0xffff;
        out = r >> 16;
    }
    const uint32_t c = ORV_SCHD_RES_DONE | in | out; // direct sending has nothing queued
    int32_t t;
    if (in == ORV_SCHD_RES_DONE && out == ORV_SCHD_RES_DONE) {
        // Both directions are empty, so no wake-up is needed; the largest value stands for none.
        t = 0x7fffffff;
    } else if (c & ORV_SCHD_RES_AGAIN) {
        // Work is left that did not stop on a token limit, so it is retried shortly.
        t = 1;
        if (c & ORV_SCHD_RES_FAILED)
            e->Statistics.WanIfCongests++;
    } else if (((in | out) & ORV_SCHD_RES_LIMIT) && shaping) {
        // Packets wait for tokens: sleep until the buckets can have refilled.
        t = ORV_ESchdComputeShaperTimeout(&S->Shaper, in, out);
    } else {
        t = 1;
    }
    S->NextTimeoutTime = Add(e->CurTime, t);
}

// NodeOffset is the position of the list node inside ORV_FLOW, so one loop serves both the ACK and
// the transmit lists. Taking the head anew each time is needed, because destroying a flow may
// change the list.
void ForceDestroyList(ORV_LIST *List, size_t NodeOffset)
{
    while (!ORV_ListIsEmpty(List)) {
        ORV_LIST *n = List->Next;
        ORV_FLOW *f = reinterpret_cast<ORV_FLOW *>(reinterpret_cast<char *>(n) - NodeOffset);
        ORV_EFlowForceDestroyFlow(f);
        if (List->Next == n) // the flow's destruction must have taken it off
            ORV_ListRemoveNode(n);
    }
}

// Takes the scheduler out of service before it is freed. Flows go first, then the aggregate links,
// then what is left in the system aggregates, so that ORV_ESchdUninitSchdAggr finds them empty.
void Uninit(ORV_SCHEDULER *S)
{
    ORV_ListRemoveNode(&S->SchedulerNode);
    S->Dist.AgentTokenTS = nullptr;
    S->Dist.OutExtra = S->Dist.InExtra = nullptr;
    while (!ORV_ListIsEmpty(&S->SchdFlowList)) {
        ORV_LIST *n = S->SchdFlowList.Next;
        ORV_EFlowForceDestroyFlow(QN_CONTAINER_OF(n, ORV_FLOW, SchdFlowNode));
        if (S->SchdFlowList.Next == n)
            ORV_ListRemoveNode(n);
    }
    for (int p = 0; p < 8; p++) {
        // Unlinks the aggregates without freeing them; their nodes must not keep pointing into
        // this scheduler.
        for (ORV_SCHD_AGGR_LIST *l : {&S->Ack[p], &S->Transmit[p]}) {
            while (!ORV_ListIsEmpty(&l->AggrList))
                ORV_ListRemoveHeadNode(&l->AggrList);
        }
    }
    for (ORV_SCHD_AGGR &a : S->SystemSchdAggr) {
        for (int p = 0; p < 8; p++) {
            ForceDestroyList(&a.Ack[p].FlowList, offsetof(ORV_FLOW, AckNode));
            ForceDestroyList(&a.Transmit[p].FlowList, offsetof(ORV_FLOW, TxNode));
            // Accelerated links: the flow's destruction resets its links, which unlinks them.
            while (!ORV_ListIsEmpty(&a.Transmit[p].TcpLinkList)) {
                ORV_LIST *n = a.Transmit[p].TcpLinkList.Next;
                ORV_EFlowForceDestroyFlow(QN_CONTAINER_OF(n, ORV_TCPLINK, SchdListNode)->Flow);
                if (a.Transmit[p].TcpLinkList.Next == n)
                    ORV_ListRemoveNode(n);
            }
            while (!ORV_ListIsEmpty(&a.Ack[p].TcpLinkList)) {
                ORV_LIST *n = a.Ack[p].TcpLinkList.Next;
                ORV_EFlowForceDestroyFlow(QN_CONTAINER_OF(n, ORV_TCPLINK_L2W, AckSchd.ListNode)->TcpLink.Flow);
                if (a.Ack[p].TcpLinkList.Next == n)
                    ORV_ListRemoveNode(n);
            }
            a.Ack[p].Current = 0;
            a.Transmit[p].IsFlowList = 0;
        }
    }
    ORV_SHAPER &sh = S->Shaper;
    sh.CurrentTimeUS = sh.LastTimeUS = ORV_BaseGetMicroSecondTicks();
    for (int i = 0; i < 8; i++) {
        sh.ExtraAcks[i] = 0;
        sh.Out[i].TokenBytes = sh.In[i].TokenBytes = 0;
    }
    for (ORV_SCHD_AGGR &a : S->SystemSchdAggr)
        ORV_ESchdUninitSchdAggr(&a);
    S->NextTimeoutTime = Add(S->Engine->CurTime, 0x3fffffff);
}

} // namespace

void ORV_ESchdInitSchdAggr(ORV_ENGINE *Engine, ORV_SCHD_AGGR *Aggr)
{
    // AggrNode stays zeroed, which is the state the enqueue functions must read as not linked. The
    // list heads need ORV_ListInit on top of that.
    memset(Aggr, 0, sizeof(*Aggr));
    Aggr->Engine = Engine;
    for (int p = 0; p < 8; p++) {
        ORV_ListInit(&Aggr->Ack[p].TcpLinkList);
        ORV_ListInit(&Aggr->Ack[p].FlowList);
        ORV_ListInit(&Aggr->Transmit[p].TcpLinkList);
        ORV_ListInit(&Aggr->Transmit[p].FlowList);
    }
}

void ORV_ESchdUninitSchdAggr(ORV_SCHD_AGGR *Aggr)
{
    for (int p = 0; p < 8; p++) {
        ORV_SCHD_AGGR_ACK &a = Aggr->Ack[p];
        ORV_SCHD_AGGR_TX &t = Aggr->Transmit[p];
        // Whatever was queued went with its flows before: a link or flow left here would point
        // into a scheduler about to be freed.
        ORV_ETCP_ASSERT(ORV_ListIsEmpty(&a.TcpLinkList) && ORV_ListIsEmpty(&a.FlowList) &&
                        ORV_ListIsEmpty(&t.TcpLinkList) && ORV_ListIsEmpty(&t.FlowList));
        if (ORV_ListIsNodeLinked(&a.AggrNode))
            ORV_ListRemoveNode(&a.AggrNode);
        if (ORV_ListIsNodeLinked(&t.AggrNode))
            ORV_ListRemoveNode(&t.AggrNode);
    }
}

// ---- shaper ----

int32_t ORV_ShaperLimitTokens(const ORV_TOKEN_BUCKET *Bucket)
{
    // Distance of the level from half a burst. Traffic of the bucket's own priorities stops below
    // that mark: burst 10000 and level 4000 give -1000. ORV_ESchdComputeShaperTimeout uses the
    // negated value as the number of bytes to wait for.
    return Bucket->TokenBytes - static_cast<int32_t>(Bucket->BurstBytes) / 2;
}

void ORV_ESchdUpdateTokenBucket(uint32_t ElapsedUS, ORV_TOKEN_BUCKET *B, uint32_t *Ovfl, BOOL UseOvfl)
{
    const int64_t burst = B->BurstBytes;
    // Bpms is bytes per millisecond and the time is in microseconds, hence the division by 1000.
    // In 64 bits neither the product nor the sum can wrap.
    const int64_t n = int64_t(B->TokenBytes) + int64_t(uint64_t(B->Bpms) * ElapsedUS / 1000);
    // Far above the burst, the bucket and its store are both set to full. This also brings a level
    // of 0x7fffffff left by BypassShaper back to normal, since twice the largest burst is just
    // 0x7ffffffe.
    if (B->TokenBytes >= 2 * burst || n >= 2 * burst) {
        B->TokenBytes = static_cast<int32_t>(burst);
        if (UseOvfl && Ovfl)
            *Ovfl = B->BurstBytes;
        return;
    }
    // The surplus goes to the overflow store, capped at one burst. Burst 10000, level 7000 and
    // 5000 microseconds at 1000 bytes per ms make 12000: the level becomes 10000 and the store
    // gains 2000.
    if (n > burst) {
        B->TokenBytes = static_cast<int32_t>(burst);
        if (UseOvfl && Ovfl) {
            const uint64_t o = uint64_t(*Ovfl) + uint64_t(n - burst);
            *Ovfl = o < B->BurstBytes ? static_cast<uint32_t>(o) : B->BurstBytes;
        }
    } else {
        B->TokenBytes = static_cast<int32_t>(n);
    }
}

// Tells whether priority P may send one more packet: CONT, LIMIT when its own bucket is exhausted,
// or LOWER with the priority of a lower bucket that is in debt.
uint32_t ORV_ESchdShaperTest(const ORV_SHAPER *S, uint8_t P, BOOL Inbound)
{
    const uint8_t i = S->PriorityToIndex[P & 7];
    if (i < S->BucketCnt) { // a priority without a bucket has no limit of its own
        if (ORV_ShaperLimitTokens(Inbound ? &S->In[i] : &S->Out[i]) < 0)
            return ORV_SCHD_RES_LIMIT;
        // ACKs use outbound bandwidth too. They may still leave while the outbound bucket is in
        // debt, but not beyond 65536 bytes of debt or 20 ACKs since it last had tokens.
        if (Inbound && (S->Out[i].TokenBytes < -65536 || S->ExtraAcks[i] > 19))
            return ORV_SCHD_RES_LIMIT;
    }
    // The range must match the one in ORV_ESchdShaperCharge: the buckets a packet will pay into
    // are the ones checked. These lower buckets are tested against 0, not against half a burst.
    const int from = i + 1 > S->SkipToIndex ? i + 1 : S->SkipToIndex;
    for (int j = from; j < S->BucketCnt; j++)
        if ((Inbound ? S->In[j] : S->Out[j]).TokenBytes < 0)
            return ORV_SCHD_RES_LOWER | S->IndexToPriority[j];
    return ORV_SCHD_RES_CONT;
}

// Books bytes that were already sent, so levels may go negative. A priority without a bucket pays
// nothing to the shaper, though it may still pay into a guarantee bucket.
void ORV_ESchdShaperCharge(ORV_SCHEDULER *Scheduler, uint8_t P, BOOL Inbound, uint32_t Bytes)
{
    ORV_SHAPER &s = Scheduler->Shaper;
    const uint8_t i = s.PriorityToIndex[P & 7];
    if (i < s.BucketCnt) {
        ORV_TOKEN_BUCKET *b = Inbound ? s.In : s.Out;
        Subtract(&b[i], Bytes);
        for (int j = i + 1 > s.SkipToIndex ? i + 1 : s.SkipToIndex; j < s.BucketCnt; j++)
            Subtract(&b[j], Bytes);
    }
    ORV_BOTTOM_SHAPER &bt = Scheduler->BottomShaper;
    const uint8_t k = bt.PriorityToIndex[P & 7];
    if (bt.InSkipping == 0 && k < bt.BucketCnt)
        Subtract(Inbound ? &bt.In[k] : &bt.Out[k], Bytes);
}

// Estimates the milliseconds until some waiting traffic can go on. Example: one inbound bucket
// with burst 10000, level 1000 and 1000 bytes per ms lacks 4000 bytes to the half mark, so the
// answer is 4. Directions that reported DONE are left out.
int32_t ORV_ESchdComputeShaperTimeout(const ORV_SHAPER *S, uint32_t InResult, uint32_t OutResult)
{
    const int c = S->BucketCnt ? S->BucketCnt : 1;
    int64_t t = 0x7fffffff;
    int inIdx = c, outIdx = c;
    int32_t dIn = 0, dOut = 0;
    if (InResult != ORV_SCHD_RES_DONE) {
        // An index equal to the bucket count means that no bucket of this direction is below its
        // half mark.
        inIdx = S->BucketCnt;
        for (int i = 0; i < S->BucketCnt; i++) {
            const int32_t d = -ORV_ShaperLimitTokens(&S->In[i]);
            if (d > 0) {
                dIn = d;
                inIdx = i;
                break;
            }
        }
    }
    if (OutResult != ORV_SCHD_RES_DONE) {
        outIdx = S->BucketCnt;
        for (int i = 0; i < S->BucketCnt; i++) {
            const int32_t d = -ORV_ShaperLimitTokens(&S->Out[i]);
            if (d > 0) {
                dOut = d;
                outIdx = i;
                break;
            }
        }
    }
    const int low = inIdx < outIdx ? inIdx : outIdx;
    // Shortest time for a lower, shared bucket to climb back to 0. The comparison multiplies
    // instead of dividing, and tests the start value first. A true result means 1 ms or less,
    // where further search is pointless.
    auto shared = [&](const ORV_TOKEN_BUCKET &b) {
        if (b.TokenBytes < 0 && (t >= 0x7fffffff || -int64_t(b.TokenBytes) < t * b.Bpms))
            t = b.Bpms ? -int64_t(b.TokenBytes) / b.Bpms : 0;
        return t <= 1;
    };
    for (int i = c - 1; i > low; i--) {
        if (i > inIdx && shared(S->In[i]))
            return 1;
        if (i > outIdx && shared(S->Out[i]))
            return 1;
    }
    // Lowers t when the bucket's own deficit clears sooner, but not below 1 ms. A deficit of 0
    // changes nothing.
    auto deficit = [&](int32_t D, const ORV_TOKEN_BUCKET &b) {
        if (t > 1 && D > 0 && (t >= 0x7fffffff || D < t * b.Bpms)) {
            t = b.Bpms ? D / b.Bpms : 0;
            if (t < 1)
                t = 1;
        }
    };
    // The index can be 8 when all eight buckets exist and none is short, and there is no slot 8.
    if (inIdx < 8)
        deficit(dIn, S->In[inIdx]);
    if (outIdx < 8)
        deficit(dOut, S->Out[outIdx]);
    return static_cast<int32_t>(t);
}

// Reports each bucket's surplus or shortage and empties the overflow stores, so a surplus is
// handed out once. The arrays need room for one entry per bucket; without a scheduler they are
// left unwritten.
void ORV_ShaperBucketState(ORV_ENGINE *Engine, uint8_t ShaperId, ORV_BUCKET_STATE *InStates,
                           ORV_BUCKET_STATE *OutStates)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, ShaperId);
    if (!s)
        return;
    s->Shaper.CurrentTimeUS = ORV_BaseGetMicroSecondTicks();
    UpdateShaperTokens(s);
    ORV_SHAPER &sh = s->Shaper;
    for (int i = 0; i < sh.BucketCnt; i++) {
        OutStates[i] = {GetFreeTokens(&sh.Out[i], &s->Dist.OutOvfl[i]), sh.Out[i].BurstBytes};
        // A debt beyond the configured delay is forgiven by refilling the bucket. At 1000 bytes
        // per ms and 50 ms the bound is -50000: burst 10000 and level -45000 report -55000, after
        // which the level is 10000. The report keeps the shortage.
        if (OutStates[i].FreeTokens < sh.Out[i].MinTokenBytes)
            sh.Out[i].TokenBytes = static_cast<int32_t>(sh.Out[i].BurstBytes);
        InStates[i] = {GetFreeTokens(&sh.In[i], &s->Dist.InOvfl[i]), sh.In[i].BurstBytes};
        if (InStates[i].FreeTokens < sh.In[i].MinTokenBytes)
            sh.In[i].TokenBytes = static_cast<int32_t>(sh.In[i].BurstBytes);
    }
}

// Copies the layout and rates with all levels at 0. A burst argument of 0 keeps the scheduler's
// own sizes; any other value replaces the size in all eight slots.
void ORV_ShaperCopyStructure(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t InBurst, uint32_t OutBurst, ORV_SHAPER *Out)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, ShaperId);
    if (!s || !Out)
        return;
    *Out = s->Shaper;
    Out->ExtraAcks[0] = 0;
    for (int i = 0; i < 8; i++) {
        Out->Out[i].TokenBytes = Out->In[i].TokenBytes = 0;
        if (InBurst)
            Out->In[i].BurstBytes = InBurst;
        if (OutBurst)
            Out->Out[i].BurstBytes = OutBurst;
    }
}

// ---- settings ----

namespace {
bool In(uint32_t Direction)
{
    // Compares for equality, while the setters below test bits. A getter therefore answers for
    // outbound unless asked for exactly ORV_INBOUND, and a setter can change both directions in
    // one call.
    return Direction == ORV_INBOUND;
}
} // namespace

// The rate of priority 0 serves as the bandwidth of the whole shaper.
uint32_t ORV_ESchdGetBandwidth(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InBpms[0] : Scheduler->Shaper.Cfg.OutBpms[0];
}
uint32_t ORV_ESchdGetMaxBandwidth(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InMaxBpms : Scheduler->Shaper.Cfg.OutMaxBpms;
}
// Reports the bucket the priority is served from, which may belong to a lower configured priority:
// with buckets at 5 and 0, priority 7 returns the rate of 5. It is 0 below the lowest bucket.
uint32_t ORV_ESchdGetPriorityBandwidth(const ORV_SCHEDULER *Scheduler, uint8_t Priority, uint32_t Direction)
{
    const ORV_SHAPER &s = Scheduler->Shaper;
    const uint8_t i = s.PriorityToIndex[Priority & 7];
    if (i >= s.BucketCnt)
        return 0;
    return In(Direction) ? s.In[i].Bpms : s.Out[i].Bpms;
}
uint32_t ORV_ESchdGetBurstMS(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InBurstMS : Scheduler->Shaper.Cfg.OutBurstMS;
}
uint32_t ORV_ESchdGetMinBurst(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InMinBurstBytes : Scheduler->Shaper.Cfg.OutMinBurstBytes;
}
uint32_t ORV_ESchdGetMaxBurst(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InMaxBurstBytes : Scheduler->Shaper.Cfg.OutMaxBurstBytes;
}
// UpdateConfig rebuilds all buckets, so present levels are reset even when the rate stays the
// same. A rate of 0 in either direction removes the bucket of priority 0.
void ORV_ESchdSetBandwidth(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bpms)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InBpms[0] = Bpms;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutBpms[0] = Bpms;
    UpdateConfig(Scheduler);
}
// Stored for reading back only; the buckets do not depend on it, so they are not rebuilt.
void ORV_ESchdSetMaxBandwidth(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bpms)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InMaxBpms = Bpms;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutMaxBpms = Bpms;
}
// Unlike its neighbours it takes a value for each direction and overwrites both.
void ORV_ESchdSetBurstMS(ORV_SCHEDULER *Scheduler, uint32_t InMS, uint32_t OutMS)
{
    Scheduler->Shaper.Cfg.InBurstMS = InMS;
    Scheduler->Shaper.Cfg.OutBurstMS = OutMS;
    UpdateConfig(Scheduler);
}
void ORV_ESchdSetMinBurst(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bytes)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InMinBurstBytes = Bytes;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutMinBurstBytes = Bytes;
    UpdateConfig(Scheduler);
}
// A value of 0 removes the cap, as AdjustedBurst reads it.
void ORV_ESchdSetMaxBurst(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bytes)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InMaxBurstBytes = Bytes;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutMaxBurstBytes = Bytes;
    UpdateConfig(Scheduler);
}
// Replaces the earlier table as a whole; an empty or oversized one clears the guarantees and still
// returns ORV_STATUS_OK.
ORV_STATUS ORV_ESchdSetBandwidthGuarantees(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count)
{
    SetBottom(Scheduler, Table, Count);
    return ORV_STATUS_OK;
}
ORV_STATUS ORV_ESchdSetBandwidthLimits(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count,
                                       uint8_t SharedPriority)
{
    ORV_SHAPER_CFG &c = Scheduler->Shaper.Cfg;
    if (Table && Count) {
        // Priorities not named in the table keep their earlier limits. Rows after the eighth are
        // not read.
        for (uint32_t i = 0; i < Count && i < 8; i++) {
            if (Table[i].Priority >= 8)
                continue;
            c.OutBpms[Table[i].Priority] = Table[i].OutBpms;
            c.InBpms[Table[i].Priority] = Table[i].InBpms;
        }
    } else {
        // Without a table the limits of priorities 1 to 7 are removed, while priority 0 keeps the
        // shaper's bandwidth.
        for (int p = 1; p < 8; p++)
            c.OutBpms[p] = c.InBpms[p] = 0;
    }
    c.SharedPriority = SharedPriority;
    UpdateConfig(Scheduler);
    return ORV_STATUS_OK;
}
// Turns percentages of the present bandwidth into guarantees. The rates are fixed at this moment:
// a later ORV_ESchdSetBandwidth resizes the bursts but not these rates, so call this again after
// it.
ORV_STATUS ORV_ESchdSetBandwidthDistribution(ORV_SCHEDULER *Scheduler, const uint8_t *Percent)
{
    ORV_PRIORITY_BW t[8];
    uint32_t n = 0;
    if (Percent) {
        const ORV_SHAPER_CFG &c = Scheduler->Shaper.Cfg;
        for (uint8_t p = 0; p < 8; p++) {
            // Values outside 1 to 100 leave the priority without a guarantee.
            if (Percent[p] < 1 || Percent[p] > 100)
                continue;
            // Rounded up, so a small share does not become 0: 10 percent of 1001 is (10010 + 99) /
            // 100 = 101. The product is 64-bit because the default rate times 100 exceeds 32 bits.
            t[n++] = {p, static_cast<uint32_t>((uint64_t(c.InBpms[0]) * Percent[p] + 99) / 100),
                      static_cast<uint32_t>((uint64_t(c.OutBpms[0]) * Percent[p] + 99) / 100)};
        }
    }
    SetBottom(Scheduler, n ? t : nullptr, n);
    return ORV_STATUS_OK;
}

// ---- schedulers ----

ORV_STATUS ORV_ESchdEngineInit(ORV_ENGINE *)
{
    // Nothing to prepare: schedulers are made on demand by ORV_ShaperCreate.
    return ORV_STATUS_OK;
}

void ORV_ESchdDestroyAll(ORV_ENGINE *Engine)
{
    // Tries all ids; those without a scheduler just return ORV_STATUS_NOTEXIST.
    for (uint32_t i = 0; i < ORV_MAX_SHAPERS; i++)
        ORV_ShaperDestroy(Engine, static_cast<uint8_t>(i));
}

void ORV_ESchdEngineUninit(ORV_ENGINE *Engine)
{
    ORV_ESchdDestroyAll(Engine);
}

// Null for an id out of range or without a scheduler, so callers must test the result.
ORV_SCHEDULER *ORV_ESchdGetScheduler(ORV_ENGINE *Engine, uint8_t ShaperId)
{
    return ShaperId < ORV_MAX_SHAPERS ? Engine->Scheduler[ShaperId] : nullptr;
}

// Two built-in aggregates belong to the scheduler itself: index 1 for tunnels and index 0 for the
// rest.
ORV_SCHD_AGGR *ORV_ESchdGetSysAggr(ORV_SCHEDULER *Scheduler, BOOL IsTunnel)
{
    return &Scheduler->SystemSchdAggr[IsTunnel ? 1 : 0];
}

// Creates the scheduler, or keeps an existing one with its queues and settings and only replaces
// the three distribution pointers. The pointers are stored and read in later passes, so what they
// point to must stay valid until they are replaced or the scheduler is destroyed.
ORV_STATUS ORV_ShaperCreate(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t *AgentTokenTS,
                            ORV_BUCKET_STATE *InExtraBucketState, ORV_BUCKET_STATE *OutExtraBucketState)
{
    if (ShaperId >= ORV_MAX_SHAPERS)
        return ORV_STATUS_INVALIDARG;
    ORV_SCHEDULER *s = Engine->Scheduler[ShaperId];
    if (!s) {
        s = static_cast<ORV_SCHEDULER *>(ORV_BaseMemAllocZero(sizeof(ORV_SCHEDULER)));
        if (!s)
            return ORV_STATUS_OUTOFMEMORY;
        s->Engine = Engine;
        s->LastSchdTimeUS = ORV_BaseGetMicroSecondTicks();
        s->QueueSize = static_cast<uint16_t>(Engine->SchdQueueSize ? Engine->SchdQueueSize : 2048);
        s->NextTimeoutTime = Add(Engine->CurTime, 0x7fffffff);
        ORV_ESchdInitSchdAggr(Engine, &s->SystemSchdAggr[0]);
        ORV_ESchdInitSchdAggr(Engine, &s->SystemSchdAggr[1]);
        s->Shaper.CurrentTimeUS = s->Shaper.LastTimeUS = s->LastSchdTimeUS;
        for (int p = 0; p < 8; p++) {
            ORV_ListInit(&s->Ack[p].AggrList);
            ORV_ListInit(&s->Transmit[p].AggrList);
        }
        ORV_ListInit(&s->Direct.TcpLinkListAck);
        ORV_ListInit(&s->Direct.TcpLinkListTx);
        ORV_ListInit(&s->SchdFlowList);
        ORV_SHAPER_CFG &c = s->Shaper.Cfg;
        // Starts practically unlimited, with a single bucket for priority 0.
        c.OutMaxBpms = c.InMaxBpms = 0x7fffffff;
        c.OutBpms[0] = c.InBpms[0] = 0x7fffffff;
        c.OutBurstMS = c.InBurstMS = 1;
        UpdateConfig(s);
        // Needed even without guarantees: zeroed memory would map the priorities to index 0,
        // whereas this marks them as having none.
        SetBottom(s, nullptr, 0);
        s->ShaperId = ShaperId;
        // The scheduler becomes reachable by id and by the processing loop only after it is fully
        // set up.
        Engine->Scheduler[ShaperId] = s;
        ORV_ListInsertTailNode(&Engine->SchedulerList, &s->SchedulerNode);
    }
    s->Dist.AgentTokenTS = AgentTokenTS;
    s->Dist.InExtra = InExtraBucketState;
    s->Dist.OutExtra = OutExtraBucketState;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_ShaperDestroy(ORV_ENGINE *Engine, uint8_t ShaperId)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, ShaperId);
    if (!s)
        return ORV_STATUS_NOTEXIST;
    // The slot must still be filled while Uninit destroys flows: ORV_ESchdReleaseFlowPackets finds
    // the scheduler through it and frees queued packets only when it does.
    Uninit(s);
    Engine->Scheduler[ShaperId] = nullptr;
    ORV_BaseMemFree(s);
    return ORV_STATUS_OK;
}

// Queues a data packet for a later pass. On a full queue, or without a scheduler or aggregate, the
// packet is freed here and ORV_STATUS_QUEUEFULL returned, so the caller must not use it
// afterwards.
ORV_STATUS ORV_ESchdSchedulePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, ORV_FLOW *Flow)
{
    ORV_SCHEDULER *s = SchedulerOf(Flow);
    const uint8_t p = Flow->Key.L2WPriority & 7;
    if (!s || !Flow->SchdAggr) {
        ORV_PROTO_CNT(Flow, SchdQueueFullDiscards)++;
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        return ORV_STATUS_QUEUEFULL;
    }
    ORV_SCHD_AGGR_TX &a = Flow->SchdAggr->Transmit[p];
    if (!InLimit(s, s->Transmit[p], a.FlowTxCnt, p, false)) {
        Engine->DropReason = 7;
        ORV_PROTO_CNT(Flow, SchdQueueFullDiscards)++;
        ORV_BasePcapLogMarker(Engine->OpaqueEngine, 0, &Flow->Key,
                              0xe0000000u | (uint32_t(p) << 8) | Flow->Key.Protocol,
                              (uint32_t(s->Transmit[p].NonAccAggrCnt) << 16) | a.FlowTxCnt);
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        return ORV_STATUS_QUEUEFULL;
    }
    ORV_PACKET_BASE *b = ORV_EOpaquePacketToPacketBase(_ORV_DFlowFromFlow(Flow, FALSE), Packet, Flow->SchdAggr);
    if (!b) {
        ORV_PROTO_CNT(Flow, PacketBasePoolLowDiscards)++;
        return ORV_STATUS_NOMOREPACKETS;
    }
    EnqueueTx(s, Flow, b);
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_ESchdScheduleTcpAck(ORV_PACKET *P)
{
    ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(P->DFlow));
    ORV_ENGINE *e = f->Engine;
    // Read before the detach, which releases P.
    const int32_t ack = P->Tcp.Ack;
    QN_OPAQUE_PACKET *o = ORV_EDetachOpaquePacket(P); // the engine packet is released here
    ORV_FLOW_TCP_EXT_NA *x = TcpExt(f);
    ORV_SCHEDULER *s = SchedulerOf(f);
    // Without the TCP state or an aggregate there is nothing to merge with, so the ACK takes the
    // path of a data packet.
    if (!x || !s || !f->SchdAggr)
        return ORV_ESchdSchedulePacket(e, o, f);
    int32_t d = Diff(ack, x->Base.LastQueuedAck);
    // A newer ACK covers the one waiting at the tail, so it takes over that entry. With 10000
    // queued and an advance of 1460, an ACK of 12920 adds 2920 and merges at 4380. The next,
    // 14380, would reach 5840, past the bound of 5556, and gets its own entry. Coming before the
    // limit test, merging works on a full queue too.
    if (!ORV_ListIsEmpty(&f->AckQueue) && d > 0 && d < kAckMergeBytes && x->AdvancedAckDiff + d < kAckMergeBytes) {
        ORV_PACKET_BASE *tail = QN_CONTAINER_OF(f->AckQueue.Prev, ORV_PACKET_BASE, ListNode);
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, tail->OpaquePacket);
        tail->OpaquePacket = o;
        x->Base.LastQueuedAck = ack;
        x->AdvancedAckDiff = static_cast<uint16_t>(x->AdvancedAckDiff + d);
        e->Statistics.Tcp.SchdAckMergeDiscards++;
        return ORV_STATUS_OK;
    }
    if (!AckInLimit(s, f)) {
        e->Statistics.Tcp.SchdAckQueueFullDiscards++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, o);
        return ORV_STATUS_QUEUEFULL;
    }
    // The flow's first ACK sets the base for later differences. Clearing d makes sure it is queued
    // whatever the unset state gave.
    if (!x->Base.HasSentAck) {
        x->Base.LastSentAck = x->Base.LastQueuedAck = ack;
        x->Base.HasSentAck = 1;
        x->AdvancedAckDiff = 0;
        d = 0;
    }
    // An equal number is queued as well: duplicate ACKs carry meaning for TCP loss recovery and
    // must not be swallowed.
    if (d >= 0)
        return QueueAck(s, f, o, ack);
    ORV_BaseFreeOpaquePacket(e->OpaqueEngine, o); // older than the newest queued ACK
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_ESchdScheduleTcpSynAck(ORV_PACKET *P)
{
    ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(P->DFlow));
    ORV_ENGINE *e = f->Engine;
    const ORV_DFLOW dflow = P->DFlow;
    // The first number that will be acknowledged toward the WAN. An outgoing SYN-ACK carries it
    // itself; for one arriving from the WAN it is the peer's sequence number plus 1, because the
    // SYN takes one number.
    const int32_t ack = _ORV_DFlowIsLanToWan(dflow) ? P->Tcp.Ack : Add(P->Tcp.Seq, 1);
    QN_OPAQUE_PACKET *o = ORV_EDetachOpaquePacket(P);
    ORV_FLOW_TCP_EXT_NA *x = TcpExt(f);
    ORV_SCHEDULER *s = SchedulerOf(f);
    if (x) {
        // Set before the limit test, so the ACK state has its base even if this packet is dropped.
        x->Base.LastQueuedAck = ack;
        x->AdvancedAckDiff = 0;
        if (!x->Base.HasSentAck) {
            x->Base.LastSentAck = ack;
            x->Base.HasSentAck = 1;
        }
    }
    if (!s || !f->SchdAggr || !AckInLimit(s, f)) {
        e->Statistics.Tcp.SchdAckQueueFullDiscards++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, o);
        return ORV_STATUS_QUEUEFULL;
    }
    ORV_PACKET_BASE *b = ORV_EOpaquePacketToPacketBase(dflow, o, f->SchdAggr);
    if (!b) {
        e->Statistics.Tcp.PacketBasePoolLowDiscards++;
        return ORV_STATUS_NOMOREPACKETS;
    }
    EnqueueAck(s, f, b);
    return ORV_STATUS_OK;
}

// Frees all that a flow has queued and takes it off both aggregate lists. The packets go through
// the dequeue functions to keep the scheduler's counts right. An aggregate left empty stays linked
// until DoSend meets it.
void ORV_ESchdReleaseFlowPackets(ORV_FLOW *Flow)
{
    ORV_SCHEDULER *s = SchedulerOf(Flow);
    if (ORV_ListIsNodeLinked(&Flow->AckNode)) {
        while (s && !ORV_ListIsEmpty(&Flow->AckQueue)) {
            ORV_BaseFreeOpaquePacket(Flow->Engine->OpaqueEngine, DequeueAck(s, Flow));
            Flow->Engine->Statistics.Tcp.FlowDestroyAckDiscards++;
        }
        ORV_ListRemoveNode(&Flow->AckNode);
    }
    if (ORV_ListIsNodeLinked(&Flow->TxNode)) {
        while (s && !ORV_ListIsEmpty(&Flow->TxQueue)) {
            ORV_BaseFreeOpaquePacket(Flow->Engine->OpaqueEngine, DequeueTx(s, Flow));
            ORV_PROTO_CNT(Flow, FlowDestroyDiscards)++;
        }
        ORV_ListRemoveNode(&Flow->TxNode);
    }
    Flow->AckCnt = Flow->TxCnt = 0;
    Flow->TxByteCnt = 0;
}

// Moves a flow with its queued packets to another aggregate, shaper or priority. It must be called
// before the flow's own aggregate, shaper id and priority are changed, since the old place is read
// from them; the caller updates them afterwards.
void ORV_ESchdMoveFlowTx(ORV_FLOW *Flow, ORV_SCHD_AGGR *Aggr, uint8_t ShaperId, uint8_t L2WPriority)
{
    if (!ORV_ListIsNodeLinked(&Flow->TxNode))
        return;
    ORV_SCHEDULER *from = SchedulerOf(Flow), *to = ORV_ESchdGetScheduler(Flow->Engine, ShaperId);
    if (!from || !to)
        return;
    const uint8_t op = Flow->Key.L2WPriority & 7, np = L2WPriority & 7;
    ORV_SCHD_AGGR_TX &oa = Flow->SchdAggr->Transmit[op], &na = Aggr->Transmit[np];
    ORV_ListRemoveNode(&Flow->TxNode);
    ORV_ListInsertTailNode(&na.FlowList, &Flow->TxNode);
    if (!ORV_ListIsNodeLinked(&na.AggrNode))
        ORV_ListInsertTailNode(&to->Transmit[np].AggrList, &na.AggrNode);
    if (Flow->TxCnt) {
        // Subtract fully before adding: if old and new aggregate are the same, the busy count
        // drops by one and rises again, and all sums come out unchanged.
        oa.FlowTxCnt = static_cast<uint16_t>(oa.FlowTxCnt - Flow->TxCnt);
        if (oa.FlowTxCnt == 0)
            from->Transmit[op].NonAccAggrCnt--;
        if (na.FlowTxCnt == 0)
            to->Transmit[np].NonAccAggrCnt++;
        na.FlowTxCnt = static_cast<uint16_t>(na.FlowTxCnt + Flow->TxCnt);
        from->Transmit[op].QueueLen = static_cast<uint16_t>(from->Transmit[op].QueueLen - Flow->TxCnt);
        to->Transmit[np].QueueLen = static_cast<uint16_t>(to->Transmit[np].QueueLen + Flow->TxCnt);
        from->QueueBytes[op] -= Flow->TxByteCnt;
        to->QueueBytes[np] += Flow->TxByteCnt;
    }
}

// The same move for the ACK queue, under the same precondition; there are no byte counts to carry
// over.
void ORV_ESchdMoveFlowAck(ORV_FLOW *Flow, ORV_SCHD_AGGR *Aggr, uint8_t ShaperId, uint8_t W2LPriority)
{
    if (!ORV_ListIsNodeLinked(&Flow->AckNode))
        return;
    ORV_SCHEDULER *from = SchedulerOf(Flow), *to = ORV_ESchdGetScheduler(Flow->Engine, ShaperId);
    if (!from || !to)
        return;
    const uint8_t op = Flow->Key.W2LPriority & 7, np = W2LPriority & 7;
    ORV_SCHD_AGGR_ACK &oa = Flow->SchdAggr->Ack[op], &na = Aggr->Ack[np];
    ORV_ListRemoveNode(&Flow->AckNode);
    ORV_ListInsertTailNode(&na.FlowList, &Flow->AckNode);
    if (!ORV_ListIsNodeLinked(&na.AggrNode))
        ORV_ListInsertTailNode(&to->Ack[np].AggrList, &na.AggrNode);
    if (Flow->AckCnt) {
        oa.FlowAckCnt = static_cast<uint16_t>(oa.FlowAckCnt - Flow->AckCnt);
        if (oa.FlowAckCnt == 0)
            from->Ack[op].NonAccAggrCnt--;
        if (na.FlowAckCnt == 0)
            to->Ack[np].NonAccAggrCnt++;
        na.FlowAckCnt = static_cast<uint16_t>(na.FlowAckCnt + Flow->AckCnt);
        from->Ack[op].QueueLen = static_cast<uint16_t>(from->Ack[op].QueueLen - Flow->AckCnt);
        to->Ack[np].QueueLen = static_cast<uint16_t>(to->Ack[np].QueueLen + Flow->AckCnt);
    }
}

ORV_STATUS ORV_ESchdSendOobPacketWan(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    // Such packets skip the queues but still pay. The charge can put the buckets into debt, which
    // queued traffic then waits out. The length is taken before the packet is handed over.
    const uint32_t r = ORV_BaseGetRealL2Length(Engine->OpaqueEngine, Transit->OutIfIndex, Packet->L2Len);
    const ORV_STATUS st = ORV_ESendPacket(Engine, Packet, Transit);
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, Transit->ShaperId);
    if (!ORV_StatusIsFailure(st) && s)
        ORV_ESchdShaperCharge(s, Transit->Priority & 7, FALSE, r);
    return st;
}

void ORV_ESchdProcess(ORV_ENGINE *Engine)
{
    ORV_TRANSIT t;
    // Pending packets and tunnels are handled before the schedulers, so whatever they queue can
    // leave in the same round.
    for (;;) {
        memset(&t, 0, sizeof(t));
        QN_OPAQUE_PACKET *p = ORV_ELttDequeuePendingPacket(Engine, &t);
        if (!p)
            break;
        ORV_EFlowProcessOpaquePacket(Engine, p, &t);
    }
    ORV_ELttProcessSchdTunnels(Engine);
    // One clock reading serves all schedulers, so they refill up to the same moment.
    const int32_t now = ORV_BaseGetMicroSecondTicks();
    for (ORV_LIST *n = Engine->SchedulerList.Next; n != &Engine->SchedulerList; n = n->Next)
        ProcessScheduler(QN_CONTAINER_OF(n, ORV_SCHEDULER, SchedulerNode), now);
}

// Milliseconds until the earliest scheduler is due. The result is 0 or negative when one is
// already overdue, and 0x7fffffff when there are no schedulers.
int32_t ORV_ESchdNextTimeout(ORV_ENGINE *Engine)
{
    int32_t t = 0x7fffffff;
    for (ORV_LIST *n = Engine->SchedulerList.Next; n != &Engine->SchedulerList; n = n->Next) {
        const int32_t d = Diff(QN_CONTAINER_OF(n, ORV_SCHEDULER, SchedulerNode)->NextTimeoutTime, Engine->CurTime);
        t = d < t ? d : t;
    }
    return t;
}
