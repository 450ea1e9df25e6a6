// Packet I/O's exits: transmit to a LAN or WAN (with the TCP SYN MSS clamp and the output
// statistics), delivery to the local host, the engine's output, and the registered output.
// Every function here takes the descriptor over, whatever its result.
#ifndef QN_NETIO_XMIT_H
#define QN_NETIO_XMIT_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

// The result of the output function: 0 or more on success, negative on failure.
int QN_NetIoPacketXmit(QN_OPAQUE_PACKET *Pkt, uint32_t OutId, uint8_t OutType, uint8_t Mode);
// The to-local function's result; without one -10001.
int QN_XmitPacketToLocal(QN_OPAQUE_PACKET *Pkt, uint32_t LocalId, uint32_t Arg3, uint32_t Arg4);
// A packet an engine instance emits: toward the LAN it re-enters the pipeline (0), else it is
// transmitted to its WAN.
int QN_NetIoSendEnginePkt(QN_OPAQUE_PACKET *Pkt);
// The registered output function's result; without one -10001.
int QN_NetIoPacketOutPutFunc(QN_OPAQUE_PACKET *Pkt);
// The start record's output function's result; without one 0.
int QN_UspaceOutPutFunc(QN_OPAQUE_PACKET *Pkt);
int QN_LinkStreamXmit(QN_OPAQUE_PACKET *Pkt);

#endif
