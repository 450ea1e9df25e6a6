// Moving an established version 2 tunnel from one engine to another without a new handshake:
// the exporting engine writes the tunnel's flow key, policy, shaper, priorities and the TCP
// state of both its links into a record; another engine re-creates the tunnel flow from it,
// already established. Only tunnels that may have several siblings (MULTI) are re-created
// this way. Engine thread only (configuration events).
#ifndef ORVEX_ENGINE_TCP_TUNNEL_MIGRATE_H
#define ORVEX_ENGINE_TCP_TUNNEL_MIGRATE_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnelMgr.h"

// The TCP state of one link of a tunnel flow.
typedef struct _ORV_LTT_TCP_INFO {
    int32_t Isn;
    uint32_t SrcWin;
    uint8_t SrcWinScale;
    uint8_t WinScale;
    uint16_t Mss;
    int32_t Rtt;
} ORV_LTT_TCP_INFO;
static_assert(sizeof(ORV_LTT_TCP_INFO) == 16, "tunnel link state");

typedef struct _ORV_LTT_SRL_INTRNL {
    ORV_LTT_TCP_INFO TcpL2W;
    ORV_LTT_TCP_INFO TcpW2L;
} ORV_LTT_SRL_INTRNL;

typedef struct _ORV_LTT_SRL_PARAMS {
    ORV_FLOW_KEY FlowKey;
    uint32_t PolicyId;
    uint8_t ShaperId;
    uint8_t L2WPriority;
    uint8_t W2LPriority;
} ORV_LTT_SRL_PARAMS;

// An exported version 2 tunnel.
typedef struct _ORV_LTT_SRL {
    ORV_LTT_SRL_PARAMS Params;
    ORV_LTT_SRL_INTRNL Internals;
} ORV_LTT_SRL;

// The TCP machinery's part: export of both links of an established pair, and its rebuilding on a
// fresh extension (the pair is established afterwards).
void ORV_ETcpSerialize(const ORV_FLOW_TCP_EXT *Ext, ORV_LTT_SRL_INTRNL *Out);
ORV_STATUS ORV_ETcpDeserialize(ORV_FLOW_TCP_EXT *Ext, const ORV_LTT_SRL_INTRNL *In);

// NOTEXIST without the tunnel, NOTESTABLISHED unless both its links are established.
ORV_STATUS ORV_EngineLttSerialize(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_LTT_SRL *Out);
// Re-creates an exported tunnel on this engine (its tunnel id, from the platform's configuration
// of the record's key, goes to TunnelId when given). A failure after the flow was made destroys it.
ORV_STATUS ORV_EngineLttDeserialize(ORV_ENGINE *Engine, const ORV_LTT_SRL *Srl, uint32_t *TunnelId);

#endif
