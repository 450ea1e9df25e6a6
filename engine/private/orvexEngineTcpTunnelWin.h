// The tunnel's two window conditions as the TCP machinery reports them: a peer window that stayed
// closed too long, and its reopening. Each change of a condition is told to the platform once.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_WIN_H
#define ORVEX_ENGINE_TCP_TUNNEL_WIN_H

#include "engine/private/orvexEngineTcpFlowControl.h"

// The peer's window of a tunnel flow has stayed below one segment for more than
// ORV_ELTT_LONG_0WIN_MS while the engine probes it.
#define ORV_ELTT_LONG_0WIN_MS 5000

// Sets IsLong0Win and notifies N_LONG_0WIN when it was clear; nothing otherwise.
void ORV_ELttTcpLong0Win(ORV_FLOW_TCP_EXT *Ext);
// Clears IsLong0Win and notifies N_0WIN_RECOVERED when it was set; nothing otherwise.
void ORV_ELttTcpWinOpenedUp(ORV_FLOW_TCP_EXT *Ext);

#endif
