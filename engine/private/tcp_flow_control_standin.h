// The engine's IPv4 reassembly in its least form: no reassembly exists (fragments that would need
// it are dropped and counted). Replaced by the reassembly itself.
#ifndef ORVEX_TCP_FLOW_CONTROL_STANDIN_H
#define ORVEX_TCP_FLOW_CONTROL_STANDIN_H

#include "engine/private/orvexEngineFlow.h"

ORV_STATUS ORV_IpReasCreate(uint32_t MaxPackets, uint32_t MaxPackets2, ORV_ENGINE *Engine);
void ORV_IpReasDestroy(ORV_ENGINE *Engine);
void ORV_IpReasOnTimer(ORV_ENGINE *Engine);
QN_OPAQUE_PACKET *ORV_IpReasOnReceivePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Fragment);

#endif
