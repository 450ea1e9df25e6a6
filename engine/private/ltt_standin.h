// What remains of the engine's tunnels in their least form: the platform's tunnel configuration is
// answered by a hook the platform (or a test) installs, else no key has a tunnel. Replaced by the
// platform's tunnel operations.
#ifndef ORVEX_LTT_STANDIN_H
#define ORVEX_LTT_STANDIN_H

#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"

// TRUE when the key belongs to a configured tunnel.
BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key);

// Who answers the tunnel configuration of a flow key (null: nobody, every key is NOTEXIST).
typedef ORV_STATUS (*ORV_LTT_STANDIN_CFG)(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg);
void ORV_LttStandinSetCfgQuery(ORV_LTT_STANDIN_CFG Query);

#endif
