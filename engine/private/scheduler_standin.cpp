#include "engine/private/scheduler_standin.h"

#include <new>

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
