// Packet I/O's outputs as the datapath uses them. Each takes the descriptor over. Until packet
// I/O builds them, netio_xmit_standin.cpp writes the packet through the start record's output
// function.
#ifndef QN_NETIO_XMIT_H
#define QN_NETIO_XMIT_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

// Out of a LAN (1), WAN (2) or physical (14) output; the result of the output function.
int QN_NetIoPacketXmit(QN_OPAQUE_PACKET *Packet, uint32_t OutId, uint8_t OutType, uint8_t Mode);
// To the local host; the last two arguments are not used.
int QN_XmitPacketToLocal(QN_OPAQUE_PACKET *Packet, uint32_t LocalId, uint32_t Type, uint32_t Value);
// An engine's output: to the WAN, or back into the pipeline for packets toward the LAN.
int QN_NetIoSendEnginePkt(QN_OPAQUE_PACKET *Packet);

#endif
