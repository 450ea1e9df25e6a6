#include "engine/private/scheduler_standin.h"

#include <new>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBasePlatform.h"

ORV_STATUS ORV_ESchdEngineInit(ORV_ENGINE *Engine)
{
    auto *all = static_cast<ORV_SCHEDULER *>(ORV_BaseMemAllocZero(sizeof(ORV_SCHEDULER) * ORV_MAX_SHAPERS));
    if (!all)
        return ORV_STATUS_OUTOFMEMORY;
    for (uint32_t i = 0; i < ORV_MAX_SHAPERS; i++) {
        ORV_SCHEDULER *s = &all[i];
        s->Engine = Engine;
        s->ShaperId = static_cast<uint8_t>(i);
        ORV_ListInit(&s->Fifo);
        ORV_ListInit(&s->SchdFlowList);
        s->SysAggr[0] = {s, 0};
        s->SysAggr[1] = {s, 1};
        for (uint8_t b = 0; b < 8; b++)
            s->Shaper.BucketPriority[b] = b;
        ORV_ListInsertTailNode(&Engine->SchedulerList, &s->ListNode);
        Engine->Scheduler[i] = s;
    }
    return ORV_STATUS_OK;
}

void ORV_ESchdEngineUninit(ORV_ENGINE *Engine)
{
    ORV_SCHEDULER *all = Engine->Scheduler[0];
    for (uint32_t i = 0; i < ORV_MAX_SHAPERS; i++) {
        if (Engine->Scheduler[i])
            ORV_ListRemoveNode(&Engine->Scheduler[i]->ListNode);
        Engine->Scheduler[i] = nullptr;
    }
    ORV_BaseMemFree(all);
}

ORV_SCHEDULER *ORV_ESchdGetScheduler(ORV_ENGINE *Engine, uint8_t ShaperId)
{
    return ShaperId < ORV_MAX_SHAPERS ? Engine->Scheduler[ShaperId] : nullptr;
}

ORV_SCHD_AGGR *ORV_ESchdGetSysAggr(ORV_SCHEDULER *Scheduler, BOOL IsTunnel)
{
    return &Scheduler->SysAggr[IsTunnel ? 1 : 0];
}

namespace {

// Admits the packet to the queue, then drains the queue at once toward the flow's side.
ORV_STATUS QueueAndSend(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet, BOOL IsW2L)
{
    ORV_PACKET_BASE *pb = ORV_EOpaquePacketToPacketBase(_ORV_DFlowFromFlow(Flow, IsW2L), Packet, Flow->SchdAggr);
    if (!pb)
        return ORV_STATUS_QUEUEFULL;
    ORV_SCHEDULER *s = Flow->SchdAggr ? Flow->SchdAggr->Scheduler : nullptr;
    ORV_LIST local;
    ORV_ListInit(&local);
    ORV_ListInsertTailNode(s ? &s->Fifo : &local, &pb->ListNode);
    ORV_LIST *fifo = s ? &s->Fifo : &local;
    ORV_STATUS result = ORV_STATUS_OK;
    while (!ORV_ListIsEmpty(fifo)) {
        ORV_PACKET_BASE *b = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(fifo), ORV_PACKET_BASE, ListNode);
        ORV_FLOW *f = static_cast<ORV_FLOW *>(_ORV_DFlowToFlow(b->DFlow));
        const BOOL toLan = !_ORV_DFlowIsLanToWan(b->DFlow);
        QN_OPAQUE_PACKET *p = b->OpaquePacket;
        b->OpaquePacket = nullptr;
        ORV_EReleasePacketBase(b, f->SchdAggr);
        const ORV_STATUS st = toLan ? ORV_ESendFlowPacketLan(f, p) : ORV_ESendFlowPacketWan(f, p);
        if (ORV_StatusIsFailure(st)) {
            const bool tcp = f->Key.Protocol == 6;
            if (toLan)
                (tcp ? f->Engine->Statistics.Tcp.IntfLanOutDiscards : f->Engine->Statistics.Udp.IntfLanOutDiscards)++;
            else
                (tcp ? f->Engine->Statistics.Tcp.IntfWanOutDiscards : f->Engine->Statistics.Udp.IntfWanOutDiscards)++;
            result = st;
        }
    }
    return result;
}

} // namespace

ORV_STATUS ORV_ESchdQueueTxPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    return QueueAndSend(Flow, Packet, FALSE);
}

ORV_STATUS ORV_ESchdQueueAckPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    return QueueAndSend(Flow, Packet, FALSE);
}

ORV_STATUS ORV_ESchdQueueSynAckPacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    return QueueAndSend(Flow, Packet, (Packet->Flags & ORV_TRANSIT_FLAG_L2W) ? FALSE : TRUE);
}

// Nothing waits in a queue between calls.
void ORV_ESchdReleaseFlowPackets(ORV_FLOW *) {}

void ORV_ESchdProcess(ORV_ENGINE *) {}

int32_t ORV_ESchdNextTimeout(ORV_ENGINE *)
{
    return 0x7fffffff;
}

int32_t ORV_ShaperLimitTokens(const ORV_TOKEN_BUCKET *Bucket)
{
    return static_cast<int32_t>(Bucket->TokenBytes - static_cast<int32_t>(Bucket->BurstBytes / 2));
}

namespace {
bool In(uint32_t Direction)
{
    return Direction == ORV_INBOUND;
}
} // namespace

uint32_t ORV_ESchdGetBandwidth(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InBpms[0] : Scheduler->Shaper.Cfg.OutBpms[0];
}
uint32_t ORV_ESchdGetMaxBandwidth(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InMaxBpms : Scheduler->Shaper.Cfg.OutMaxBpms;
}
uint32_t ORV_ESchdGetPriorityBandwidth(const ORV_SCHEDULER *Scheduler, uint8_t Priority, uint32_t Direction)
{
    const uint8_t b = Scheduler->Shaper.BucketPriority[Priority & 7];
    return In(Direction) ? Scheduler->Shaper.Cfg.InBpms[b] : Scheduler->Shaper.Cfg.OutBpms[b];
}
uint32_t ORV_ESchdGetBurstMS(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InBurstMS : Scheduler->Shaper.Cfg.OutBurstMS;
}
uint32_t ORV_ESchdGetMinBurst(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InMinBurst : Scheduler->Shaper.Cfg.OutMinBurst;
}
uint32_t ORV_ESchdGetMaxBurst(const ORV_SCHEDULER *Scheduler, uint32_t Direction)
{
    return In(Direction) ? Scheduler->Shaper.Cfg.InMaxBurst : Scheduler->Shaper.Cfg.OutMaxBurst;
}
void ORV_ESchdSetBandwidth(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bpms)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InBpms[0] = Bpms;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutBpms[0] = Bpms;
}
void ORV_ESchdSetMaxBandwidth(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bpms)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InMaxBpms = Bpms;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutMaxBpms = Bpms;
}
void ORV_ESchdSetBurstMS(ORV_SCHEDULER *Scheduler, uint32_t InMS, uint32_t OutMS)
{
    Scheduler->Shaper.Cfg.InBurstMS = InMS;
    Scheduler->Shaper.Cfg.OutBurstMS = OutMS;
}
void ORV_ESchdSetMinBurst(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bytes)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InMinBurst = Bytes;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutMinBurst = Bytes;
}
void ORV_ESchdSetMaxBurst(ORV_SCHEDULER *Scheduler, uint32_t Directions, uint32_t Bytes)
{
    if (Directions & ORV_INBOUND)
        Scheduler->Shaper.Cfg.InMaxBurst = Bytes;
    if (Directions & ORV_OUTBOUND)
        Scheduler->Shaper.Cfg.OutMaxBurst = Bytes;
}
ORV_STATUS ORV_ESchdSetGuarantees(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count)
{
    ORV_SHAPER_CFG &c = Scheduler->Shaper.Cfg;
    c.NumGuarantees = Table && Count <= 8 ? Count : 0;
    for (uint32_t i = 0; i < c.NumGuarantees; i++)
        c.Guarantees[i] = Table[i];
    return ORV_STATUS_OK;
}
ORV_STATUS ORV_ESchdSetLimits(ORV_SCHEDULER *Scheduler, const ORV_PRIORITY_BW *Table, uint32_t Count,
                              uint8_t SharedPriority)
{
    ORV_SHAPER_CFG &c = Scheduler->Shaper.Cfg;
    c.NumLimits = Table && Count <= 8 ? Count : 0;
    for (uint32_t i = 0; i < c.NumLimits; i++)
        c.Limits[i] = Table[i];
    c.SharedPriority = SharedPriority;
    return ORV_STATUS_OK;
}
ORV_STATUS ORV_ESchdSetDistribution(ORV_SCHEDULER *Scheduler, const uint8_t *Percent)
{
    for (int i = 0; i < 8; i++)
        Scheduler->Shaper.Cfg.Percent[i] = Percent ? Percent[i] : 0;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_ShaperCreate(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t *AgentTokenTS,
                            ORV_BUCKET_STATE *InExtraBucketState, ORV_BUCKET_STATE *OutExtraBucketState)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, ShaperId);
    if (!s)
        return ORV_STATUS_INVALIDARG;
    s->Shaper.AgentTokenTS = AgentTokenTS;
    s->Shaper.InExtraBucketState = InExtraBucketState;
    s->Shaper.OutExtraBucketState = OutExtraBucketState;
    return ORV_STATUS_OK;
}

// The stand-in's schedulers live as long as their engine; a destroyed shaper lets go of the
// datapath's bucket states.
ORV_STATUS ORV_ShaperDestroy(ORV_ENGINE *Engine, uint8_t ShaperId)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, ShaperId);
    if (!s)
        return ORV_STATUS_NOTEXIST;
    s->Shaper.AgentTokenTS = nullptr;
    s->Shaper.InExtraBucketState = s->Shaper.OutExtraBucketState = nullptr;
    return ORV_STATUS_OK;
}
