#include "engine/private/tcp_flow_control_standin.h"

#include "engine/platform/quiltnetBasePlatform.h"

ORV_STATUS ORV_ETcpEngineInit(ORV_ENGINE *Engine)
{
    ORV_ListInit(&Engine->Tcp.AccFlowList);
    Engine->Tcp.SCalendarCnt = 0;
    Engine->Tcp.NextTimeoutTime = Engine->CurTime + 0x3fffffff;
    return ORV_STATUS_OK;
}

void ORV_ETcpEngineUninit(ORV_ENGINE *) {}

BOOL ORV_ETcpSCalendarProcessTimer(ORV_ENGINE *)
{
    return FALSE;
}

void ORV_ETcpOnReceiveTimer(ORV_ENGINE *Engine)
{
    Engine->Tcp.NextTimeoutTime = Engine->CurTime + 0x3fffffff;
}

BOOL ORV_ETcpOnCalendarTimeout(ORV_FLOW *)
{
    return TRUE;
}

void *ORV_ETcpCreateFlowExt(ORV_FLOW *, const QN_OPAQUE_PACKET *)
{
    return nullptr;
}

// No flow ever carries this table here; a packet that reached it would still be consumed.
ORV_STATUS ORV_ETcpOnReceivePacket(ORV_PACKET *Packet)
{
    ORV_EReleasePacket(Packet);
    return ORV_STATUS_CONSUMED;
}
void ORV_ETcpOnDestroyFlow(ORV_FLOW *) {}
void ORV_ETcpOnPriorityChange(ORV_FLOW *, uint8_t, uint8_t) {}
void ORV_ETcpOnSchedulerChange(ORV_FLOW *, struct _ORV_SCHD_AGGR *, uint8_t) {}

const ORV_FLOW_VTABLE _ORV_ETcpFlowVTable = {ORV_ETcpOnReceivePacket, ORV_ETcpOnDestroyFlow, ORV_ETcpOnPriorityChange,
                                             ORV_ETcpOnSchedulerChange};

ORV_STATUS ORV_IpReasCreate(uint32_t, uint32_t, ORV_ENGINE *Engine)
{
    Engine->IpReas = nullptr;
    return ORV_STATUS_OK;
}
void ORV_IpReasDestroy(ORV_ENGINE *) {}
void ORV_IpReasOnTimer(ORV_ENGINE *) {}
QN_OPAQUE_PACKET *ORV_IpReasOnReceivePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Fragment)
{
    ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Fragment);
    return nullptr;
}

void ORV_ETcpOnRateLimitUnthrottle(ORV_FLOW_BASE_TCP_EXT *Ext, BOOL IsW2L)
{
    (void)Ext;
    (void)IsW2L;
}
