// What remains of the engine's tunnels in their least form: no packet is carried by a tunnel yet.
// A packet bound for a tunnel is handed to the send hook a later change installs (the framing of
// the datapath's tunnel stand-in), else freed and counted; the platform's tunnel configuration is
// answered by a hook the platform (or a test) installs, else no key has a tunnel. Replaced by the
// version 2 send path and the platform's tunnel operations.
#ifndef ORVEX_LTT_STANDIN_H
#define ORVEX_LTT_STANDIN_H

#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

// Takes the packet: queued into the flow's version 2 tunnel.
ORV_STATUS ORV_ELttQueueIntoV2Tunnel(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
// TRUE when the key belongs to a configured tunnel.
BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key);

// Where tunnel-bound packets go until the send path exists (null: freed).
typedef ORV_STATUS (*ORV_LTT_STANDIN_SEND)(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, uint32_t TunnelId);
void ORV_LttStandinSetSend(ORV_LTT_STANDIN_SEND Send);

// Who answers the tunnel configuration of a flow key (null: nobody, every key is NOTEXIST).
typedef ORV_STATUS (*ORV_LTT_STANDIN_CFG)(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg);
void ORV_LttStandinSetCfgQuery(ORV_LTT_STANDIN_CFG Query);

#endif
