// The engine's LTT tunnels in their least form: no tunnel exists or can be established. A
// packet bound for a tunnel is handed to the send hook a later change installs (the framing of
// the datapath's tunnel stand-in), else freed and counted. Replaced by the LTT tunnel manager.
#ifndef ORVEX_LTT_STANDIN_H
#define ORVEX_LTT_STANDIN_H

#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineTcpTunnel.h"

ORV_STATUS ORV_ELttCreateMgr(ORV_ENGINE *Engine, uint32_t HashSize);
void ORV_ELttDestroyMgr(ORV_ENGINE *Engine);
// Milliseconds until the LTT timers want to run.
int32_t ORV_ELttProcessTimer(ORV_ENGINE *Engine);
ORV_FLOW *ORV_ELttGetEstablishedTunnelFlowById(ORV_ENGINE *Engine, uint32_t TunnelId);
// The next packet an ending tunnel released (with its transit), or null.
QN_OPAQUE_PACKET *ORV_ELttDequeuePendingPacket(ORV_ENGINE *Engine, ORV_TRANSIT *Transit);
// Takes the packet: queued into the flow's version 2 tunnel.
ORV_STATUS ORV_ELttQueueIntoV2Tunnel(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
// The tunnel's largest unit for the flow, 0 when none is known.
uint16_t ORV_ELttGetMaxUnit(ORV_FLOW *Flow, uint32_t L2HLen, BOOL IsW2L);
// TRUE when the key belongs to a configured tunnel.
BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key);

// Where tunnel-bound packets go until the tunnel manager exists (null: freed).
typedef ORV_STATUS (*ORV_LTT_STANDIN_SEND)(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, uint32_t TunnelId);
void ORV_LttStandinSetSend(ORV_LTT_STANDIN_SEND Send);

// The engine's tunnel-event callback (none here: no tunnel ever has an event).
typedef void (*ORV_LTT_CALLBACK)(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const void *Info);
ORV_STATUS ORV_EngineLttSetCallback(ORV_ENGINE *Engine, ORV_LTT_CALLBACK Callback, void *Context);

// The extra version 1 listen ports (at most 8, a 0 ends the list), kept per engine.
void ORV_EngineLttGetListenPorts(ORV_ENGINE *Engine, uint16_t *Ports, uint32_t Count);
ORV_STATUS ORV_EngineLttSetListenPorts(ORV_ENGINE *Engine, const uint16_t *Ports, uint32_t Count);

#endif
