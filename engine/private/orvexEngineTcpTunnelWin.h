// The tunnel's conditions as the TCP machinery reports them: a peer window that stayed closed
// too long and its reopening, a connection that stopped answering and its recovery. Each change
// of a condition is told to the platform once.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_WIN_H
#define ORVEX_ENGINE_TCP_TUNNEL_WIN_H

#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

// The peer's window of a tunnel flow has stayed below one segment for more than
// ORV_ELTT_LONG_0WIN_MS while the engine probes it.
#define ORV_ELTT_LONG_0WIN_MS 5000

// Tells the platform Status and Sla about the flow's tunnel, only when the flow carries one.
void ORV_ELttNotifyIfLtt(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_STATUS Status, ORV_LTT_SLA Sla, QN_OPAQUE_PACKET *Packet);
// Sets IsLong0Win and notifies N_LONG_0WIN when it was clear; nothing otherwise.
void ORV_ELttTcpLong0Win(ORV_FLOW_TCP_EXT *Ext);
// Clears IsLong0Win and notifies N_0WIN_RECOVERED when it was set; nothing otherwise.
void ORV_ELttTcpWinOpenedUp(ORV_FLOW_TCP_EXT *Ext);
// The tunnel's connection advances again after its retransmissions backed off: clears
// IsNoResponse and notifies N_RECOVERED when it was set; nothing otherwise.
void ORV_ELttTcpAdvance(ORV_FLOW_TCP_EXT *Ext);
// A connection inside a tunnel leaves the tunnel's list of its connections, when it is on it.
void ORV_ELttTcpRemove(ORV_FLOW_TCP_EXT *Inner);

#endif
