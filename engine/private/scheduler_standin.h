// Schedulers in place of the engine's shapers and scheduler: one FIFO per shaper id, present for
// every id from engine creation on, which sends whatever it is given at once (admitted to the
// packet-base pool first, like a real queue entry). Replaced by the scheduler itself.
#ifndef ORVEX_SCHEDULER_STANDIN_H
#define ORVEX_SCHEDULER_STANDIN_H

#include <stdint.h>

#include "engine/private/orvexEngineFlow.h"

typedef struct _ORV_SCHD_AGGR {
    struct _ORV_SCHEDULER *Scheduler;
    uint32_t Index; // 0 ordinary flows, 1 tunnel flows
} ORV_SCHD_AGGR;

// Directions of shaper settings (a mask for the setters).
#define ORV_INBOUND 1u
#define ORV_OUTBOUND 2u

// One priority's guaranteed or limited rates, bytes per millisecond.
typedef struct _ORV_PRIORITY_BW {
    uint8_t Priority;
    uint32_t InBpms;
    uint32_t OutBpms;
} ORV_PRIORITY_BW;

// The settings a shaper keeps: rates per bucket, largest rates, burst times and sizes.
typedef struct _ORV_SHAPER_CFG {
    uint32_t InBpms[8], OutBpms[8];
    uint32_t InMaxBpms, OutMaxBpms;
    uint32_t InBurstMS, OutBurstMS;
    uint32_t InMinBurst, OutMinBurst;
    uint32_t InMaxBurst, OutMaxBurst;
    ORV_PRIORITY_BW Guarantees[8];
    uint32_t NumGuarantees;
    ORV_PRIORITY_BW Limits[8];
    uint32_t NumLimits;
    uint8_t SharedPriority;
    uint8_t Percent[8];
} ORV_SHAPER_CFG;

// A shaper bucket.
typedef struct _ORV_TOKEN_BUCKET {
    int32_t TokenBytes;
    uint32_t BurstBytes;
    int32_t MinTokenBytes;
    uint32_t Bpms;
} ORV_TOKEN_BUCKET;

// A bucket's state shared with the datapath's shaper table.
typedef struct _ORV_BUCKET_STATE {
    uint32_t FreeTokens;
    uint32_t BucketSize;
} ORV_BUCKET_STATE;

typedef struct _ORV_SHAPER {
    ORV_SHAPER_CFG Cfg;
    uint8_t PriorityToIndex[8];
    uint8_t IndexToPriority[8];
    uint8_t BucketPriority[8]; // the bucket of each priority
    uint8_t BucketCnt;         // buckets in use (none: nothing paces)
    ORV_TOKEN_BUCKET Out[8], In[8];
    uint32_t *AgentTokenTS;
    ORV_BUCKET_STATE *InExtraBucketState, *OutExtraBucketState;
} ORV_SHAPER;

// TokenBytes - BurstBytes / 2: negative when the bucket is spent for the caller's purpose.
int32_t ORV_ShaperLimitTokens(const ORV_TOKEN_BUCKET *Bucket);

typedef struct _ORV_SCHEDULER {
    ORV_ENGINE *Engine;
    uint8_t ShaperId;
    ORV_LIST ListNode;     // on the engine's SchedulerList
    ORV_LIST Fifo;         // packet bases waiting; empty between calls
    ORV_LIST SchdFlowList; // flows of this scheduler, by SchdFlowNode
    ORV_SCHD_AGGR SysAggr[2];
    ORV_SHAPER Shaper;
} ORV_SCHEDULER;

ORV_STATUS ORV_ESchdEngineInit(ORV_ENGINE *Engine);
void ORV_ESchdEngineUninit(ORV_ENGINE *Engine);
ORV_SCHEDULER *ORV_ESchdGetScheduler(ORV_ENGINE *Engine, uint8_t ShaperId);
ORV_SCHD_AGGR *ORV_ESchdGetSysAggr(ORV_SCHEDULER *Scheduler, BOOL IsTunnel);
// Takes the opaque packet in every case: queued and sent, or refused and freed.
ORV_STATUS ORV_ESchdQueueTxPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
ORV_STATUS ORV_ESchdQueueAckPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
ORV_STATUS ORV_ESchdQueueSynAckPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
void ORV_ESchdReleaseFlowPackets(ORV_FLOW *Flow);
void ORV_ESchdProcess(ORV_ENGINE *Engine);
int32_t ORV_ESchdNextTimeout(ORV_ENGINE *Engine);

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
ORV_STATUS ORV_ESchdSetGuarantees(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count);
ORV_STATUS ORV_ESchdSetLimits(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count,
                              uint8_t SharedPriority);
ORV_STATUS ORV_ESchdSetDistribution(ORV_SCHEDULER *Scheduler, const uint8_t *Percent);
// Binds the datapath's token stamp and bucket states to the shaper's scheduler.
ORV_STATUS ORV_ShaperCreate(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t *AgentTokenTS,
                            ORV_BUCKET_STATE *InExtraBucketState, ORV_BUCKET_STATE *OutExtraBucketState);

#endif
