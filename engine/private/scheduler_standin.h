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

typedef struct _ORV_SCHEDULER {
    ORV_ENGINE *Engine;
    uint8_t ShaperId;
    ORV_LIST ListNode;     // on the engine's SchedulerList
    ORV_LIST Fifo;         // packet bases waiting; empty between calls
    ORV_LIST SchdFlowList; // flows of this scheduler, by SchdFlowNode
    ORV_SCHD_AGGR SysAggr[2];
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

#endif
