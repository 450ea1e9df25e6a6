// The split-TCP flow control and IPv4 reassembly in their least form: nothing is accelerated
// (no TCP extension can be made, so every TCP flow falls back to the default operations) and no
// reassembly exists (fragments that would need it are dropped and counted). Replaced by the
// split-TCP flow control and the reassembly themselves.
#ifndef ORVEX_TCP_FLOW_CONTROL_STANDIN_H
#define ORVEX_TCP_FLOW_CONTROL_STANDIN_H

#include "engine/private/orvexEngineFlow.h"

ORV_STATUS ORV_ETcpEngineInit(ORV_ENGINE *Engine);
void ORV_ETcpEngineUninit(ORV_ENGINE *Engine);
BOOL ORV_ETcpSCalendarProcessTimer(ORV_ENGINE *Engine);
void ORV_ETcpOnReceiveTimer(ORV_ENGINE *Engine);
BOOL ORV_ETcpOnCalendarTimeout(ORV_FLOW *Flow);
// The accelerated extension of a new TCP flow, or null (always, here).
void *ORV_ETcpCreateFlowExt(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet);

ORV_STATUS ORV_ETcpOnReceivePacket(ORV_PACKET *Packet);
void ORV_ETcpOnDestroyFlow(ORV_FLOW *Flow);
void ORV_ETcpOnPriorityChange(ORV_FLOW *Flow, uint8_t L2WPriority, uint8_t W2LPriority);
void ORV_ETcpOnSchedulerChange(ORV_FLOW *Flow, struct _ORV_SCHD_AGGR *Aggr, uint8_t ShaperId);
extern const ORV_FLOW_VTABLE _ORV_ETcpFlowVTable;
// A rate limit let an accelerated flow direction go: its TCP link reopens the window (nothing
// is accelerated here).
void ORV_ETcpOnRateLimitUnthrottle(ORV_FLOW_BASE_TCP_EXT *Ext, BOOL IsW2L);

ORV_STATUS ORV_IpReasCreate(uint32_t MaxPackets, uint32_t MaxPackets2, ORV_ENGINE *Engine);
void ORV_IpReasDestroy(ORV_ENGINE *Engine);
void ORV_IpReasOnTimer(ORV_ENGINE *Engine);
QN_OPAQUE_PACKET *ORV_IpReasOnReceivePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Fragment);

#endif
