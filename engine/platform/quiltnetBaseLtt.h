// The platform's side of the engine's tunnels: the tunnel configuration of a flow key, answered by
// the datapath from the connection that owns the key, and the configuration events through which
// the datapath creates and ends tunnels on an engine's own thread.
#ifndef QUILTNET_BASE_LTT_H
#define QUILTNET_BASE_LTT_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// The request inside an LTT create event (its tunnel id, for a delete event, is the event's own).
typedef struct _QN_CONF_ENGINE_LTT {
    uint8_t ShaperId;
    uint32_t QNConnId;
    ORV_FLOW_KEY FlowKey;
} QN_CONF_ENGINE_LTT;

// The configuration of the tunnel that owns Key; NOTEXIST when no connection owns it.
ORV_STATUS ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg);
// TRUE when the key belongs to a configured tunnel.
BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key);

// The path MTU of the tunnel flow named by Key, leaving by WAN interface IfIndex: the largest
// segment the tunnel's connection lets the tunnel carry (one record of the connection's tunnel
// unit, with room for the delay option), with its TCP and IP headers; 0 (unknown) when no
// connection owns the flow or it names no unit. The platform's flow contexts carry only their
// type, so the flow is named by its key.
uint16_t ORV_BaseQueryPmtu(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const ORV_FLOW_KEY_I *Key, ORV_IF_INDEX IfIndex);

// Registers the handlers of the LTT create (master) and delete events.
void QN_BaseLttEventsInit(void);

#endif
