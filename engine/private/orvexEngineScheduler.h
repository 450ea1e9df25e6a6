// The engine's schedulers, one per shaper id: per-priority transmit and ACK queues shared
// round-robin between aggregates and flows, paced by the shaper's token buckets (outbound by the
// bytes sent, inbound by the acknowledgement advance of the ACKs released toward the WAN), with
// a bottom shaper of guaranteed rates and a link to the datapath's distributed shaper. Runs on
// the engine's thread only.
#ifndef ORVEX_ENGINE_SCHEDULER_H
#define ORVEX_ENGINE_SCHEDULER_H

#include <stdint.h>

#include "engine/private/orvexEngineFlow.h"

// Directions of shaper settings (a mask for the setters).
#define ORV_INBOUND 1u
#define ORV_OUTBOUND 2u

// One priority's rates, bytes per millisecond.
typedef struct _ORV_PRIORITY_BW {
    uint8_t Priority;
    uint32_t InBpms;
    uint32_t OutBpms;
} ORV_PRIORITY_BW;

typedef struct _ORV_TOKEN_BUCKET {
    int32_t TokenBytes; // negative: debt
    uint32_t BurstBytes;
    int32_t MinTokenBytes;
    uint32_t Bpms;
} ORV_TOKEN_BUCKET;

// A bucket's state shared with the datapath's shaper table.
typedef struct _ORV_BUCKET_STATE {
    int32_t FreeTokens;
    uint32_t BucketSize;
} ORV_BUCKET_STATE;

typedef struct _ORV_SHAPER_CFG {
    uint32_t OutBpms[8]; // [0] also the total rate
    uint32_t OutMaxBpms, OutBurstMS, OutMinBurstBytes, OutMaxBurstBytes;
    uint32_t InBpms[8];
    uint32_t InMaxBpms, InBurstMS, InMinBurstBytes, InMaxBurstBytes;
    uint8_t SharedPriority;
} ORV_SHAPER_CFG;

typedef struct _ORV_SHAPER {
    uint8_t PriorityToIndex[8];
    uint8_t IndexToPriority[8];
    uint8_t BucketPriority[8]; // the lowest priority sharing each priority's bucket
    uint8_t BucketCnt;
    uint8_t SkipToIndex;
    int32_t CurrentTimeUS, LastTimeUS;
    uint8_t ExtraAcks[8];
    ORV_TOKEN_BUCKET Out[8], In[8];
    ORV_SHAPER_CFG Cfg;
} ORV_SHAPER;

typedef struct _ORV_BOTTOM_SHAPER {
    uint16_t InSkipping;
    uint8_t BucketCnt;
    uint8_t PriorityToIndex[8]; // 8: no guarantee
    ORV_TOKEN_BUCKET Out[8], In[8];
} ORV_BOTTOM_SHAPER;

typedef struct _ORV_SHAPER_DIST {
    uint32_t OutBaseBurst[8], InBaseBurst[8];
    uint32_t OutOvfl[8], InOvfl[8];
    uint32_t CurrentTokenTS;
    volatile uint32_t *AgentTokenTS;
    volatile ORV_BUCKET_STATE *OutExtra, *InExtra;
} ORV_SHAPER_DIST;

// Results of a queue pass (a bit set; the low byte of LOWER holds a priority).
#define ORV_SCHD_RES_CONT 0u
#define ORV_SCHD_RES_DONE 1u
#define ORV_SCHD_RES_LIMIT 2u
#define ORV_SCHD_RES_LOWER 256u
#define ORV_SCHD_RES_AGAIN 512u
#define ORV_SCHD_RES_FAILED 1024u

typedef enum _ORV_SCHD_SEND_RESULT {
    ORV_SCHD_SEND_OK = 0,
    ORV_SCHD_SEND_OTHER = 1,
    ORV_SCHD_SEND_FAILED = 2,
} ORV_SCHD_SEND_RESULT;

typedef struct _ORV_SCHD_AGGR_LIST {
    uint16_t QueueLen;
    uint16_t NonAccAggrCnt;
    ORV_LIST AggrList;
} ORV_SCHD_AGGR_LIST;

typedef struct _ORV_SCHD_AGGR_ACK {
    ORV_LIST AggrNode;
    ORV_LIST TcpLinkList;
    ORV_LIST FlowList;
    uint16_t FlowAckCnt;
    uint16_t Current; // 0 TCP links, 1 flows, 2 none
} ORV_SCHD_AGGR_ACK;

typedef struct _ORV_SCHD_AGGR_TX {
    ORV_LIST AggrNode;
    ORV_LIST TcpLinkList;
    ORV_LIST FlowList;
    uint16_t FlowTxCnt;
    int16_t IsFlowList;
} ORV_SCHD_AGGR_TX;

typedef struct _ORV_SCHD_AGGR {
    ORV_ENGINE *Engine;
    ORV_SCHD_AGGR_ACK Ack[8];
    ORV_SCHD_AGGR_TX Transmit[8];
} ORV_SCHD_AGGR;

typedef struct _ORV_SCHD_DIRECT {
    ORV_LIST TcpLinkListAck;
    ORV_LIST TcpLinkListTx;
} ORV_SCHD_DIRECT;

typedef struct _ORV_SCHEDULER {
    ORV_LIST SchedulerNode; // on the engine's SchedulerList
    ORV_ENGINE *Engine;
    int32_t LastSchdTimeUS;
    int32_t NextTimeoutTime;
    ORV_SCHD_AGGR_LIST Ack[8], Transmit[8];
    uint32_t QueueBytes[8];
    uint32_t AckLimit[8];
    uint32_t InDelayBytes, OutDelayBytes, InDelayBytesP7, OutDelayBytesP7;
    uint16_t QueueSize;
    ORV_SCHD_DIRECT Direct;
    uint8_t ShaperId;
    ORV_BOTTOM_SHAPER BottomShaper;
    ORV_SHAPER Shaper;
    ORV_SHAPER_DIST Dist;
    ORV_SCHD_AGGR SystemSchdAggr[2];
    ORV_LIST SchdFlowList;
} ORV_SCHEDULER;

// Engine start and stop: no scheduler exists until its shaper is created.
ORV_STATUS ORV_ESchdEngineInit(ORV_ENGINE *Engine);
void ORV_ESchdEngineUninit(ORV_ENGINE *Engine);
void ORV_ESchdDestroyAll(ORV_ENGINE *Engine);
ORV_SCHEDULER *ORV_ESchdGetScheduler(ORV_ENGINE *Engine, uint8_t ShaperId);
ORV_SCHD_AGGR *ORV_ESchdGetSysAggr(ORV_SCHEDULER *Scheduler, BOOL IsTunnel);
// An aggregate set up empty for the engine: its lists empty, its entries on no priority list.
void ORV_ESchdInitSchdAggr(ORV_ENGINE *Engine, ORV_SCHD_AGGR *Aggr);
// Takes an aggregate down: it must hold no work; its entries leave the priority lists they are on.
void ORV_ESchdUninitSchdAggr(ORV_SCHD_AGGR *Aggr);
// Creates the shaper id's scheduler when there is none, and links the distributed shaper.
ORV_STATUS ORV_ShaperCreate(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t *AgentTokenTS,
                            ORV_BUCKET_STATE *InExtraBucketState, ORV_BUCKET_STATE *OutExtraBucketState);

// Queues; each consumes the packet in every case.
ORV_STATUS ORV_ESchdSchedulePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, ORV_FLOW *Flow);
ORV_STATUS ORV_ESchdScheduleTcpAck(ORV_PACKET *Packet);
ORV_STATUS ORV_ESchdScheduleTcpSynAck(ORV_PACKET *Packet);
void ORV_ESchdReleaseFlowPackets(ORV_FLOW *Flow);
void ORV_ESchdMoveFlowTx(ORV_FLOW *Flow, ORV_SCHD_AGGR *Aggr, uint8_t ShaperId, uint8_t L2WPriority);
void ORV_ESchdMoveFlowAck(ORV_FLOW *Flow, ORV_SCHD_AGGR *Aggr, uint8_t ShaperId, uint8_t W2LPriority);
ORV_STATUS ORV_ESchdSendOobPacketWan(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
// The scheduler step of an engine event step; the milliseconds until the earliest scheduler
// wants to run again.
void ORV_ESchdProcess(ORV_ENGINE *Engine);
int32_t ORV_ESchdNextTimeout(ORV_ENGINE *Engine);

// TokenBytes - BurstBytes / 2: negative when the bucket holds less than half its burst.
int32_t ORV_ShaperLimitTokens(const ORV_TOKEN_BUCKET *Bucket);
void ORV_ESchdUpdateTokenBucket(uint32_t ElapsedUS, ORV_TOKEN_BUCKET *Bucket, uint32_t *Ovfl, BOOL UseOvfl);
void ORV_ShaperBucketState(ORV_ENGINE *Engine, uint8_t ShaperId, ORV_BUCKET_STATE *InStates,
                           ORV_BUCKET_STATE *OutStates);
void ORV_ShaperCopyStructure(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t InBurst, uint32_t OutBurst,
                             ORV_SHAPER *Out);

// The shaper's settings. Direction ORV_INBOUND reads the inbound value, anything else outbound.
uint32_t ORV_ESchdGetBandwidth(const ORV_SCHEDULER *Scheduler, uint32_t Direction);
uint32_t ORV_ESchdGetMaxBandwidth(const ORV_SCHEDULER *Scheduler, uint32_t Direction);
uint32_t ORV_ESchdGetPriorityBandwidth(const ORV_SCHEDULER *Scheduler, uint8_t Priority, uint32_t Direction);
uint32_t ORV_ESchdGetBurstMS(const ORV_SCHEDULER *Scheduler, uint32_t Direction);
uint32_t ORV_ESchdGetMinBurst(const ORV_SCHEDULER *Scheduler, uint32_t Direction);
uint32_t ORV_ESchdGetMaxBurst(const ORV_SCHEDULER *Scheduler, uint32_t Direction);
// Setters take a mask of directions.
void ORV_ESchdSetBandwidth(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bpms);
void ORV_ESchdSetMaxBandwidth(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bpms);
void ORV_ESchdSetBurstMS(ORV_SCHEDULER *Scheduler, uint32_t InMS, uint32_t OutMS);
void ORV_ESchdSetMinBurst(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bytes);
void ORV_ESchdSetMaxBurst(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bytes);
ORV_STATUS ORV_ESchdSetBandwidthGuarantees(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count);
ORV_STATUS ORV_ESchdSetBandwidthLimits(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count,
                                       uint8_t SharedPriority);
ORV_STATUS ORV_ESchdSetBandwidthDistribution(ORV_SCHEDULER *Scheduler, const uint8_t *Percent);

// Shaper tests and charging as the queues use them (also for tests): Inbound selects the ACK
// side (In buckets, ACK extras).
uint32_t ORV_ESchdShaperTest(const ORV_SHAPER *Shaper, uint8_t Priority, BOOL Inbound);
void ORV_ESchdShaperCharge(ORV_SCHEDULER *Scheduler, uint8_t Priority, BOOL Inbound, uint32_t Bytes);
int32_t ORV_ESchdComputeShaperTimeout(const ORV_SHAPER *Shaper, uint32_t InResult, uint32_t OutResult);

#endif
