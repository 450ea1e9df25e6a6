// IPv4 fragmentation of a packet too large for a tunnel: one fragment per call, the caller's
// state between calls, the input packet left as it is.
#ifndef ORVEX_ENGINE_IP_FRAG_H
#define ORVEX_ENGINE_IP_FRAG_H

#include <stdint.h>

#include "engine/private/orvexEngineInternal.h"

typedef struct _ORV_IP_FRAG_INFO {
    uint16_t Offset;    // payload bytes already emitted; 0 before the first and after the last
    uint8_t OrigHdrLen; // the input packet's header length
    uint8_t OptionLen;  // option bytes the next fragment carries
    uint8_t Option[40]; // the options of the fragments after the first
} ORV_IP_FRAG_INFO;

void ORV_IpFragInitInfo(ORV_IP_FRAG_INFO *Info);
BOOL ORV_IpFragIsDone(const ORV_IP_FRAG_INFO *Info);
// The next fragment of Packet for Mtu, or null (state unchanged): an MTU below 128, a packet
// whose header or total length does not fit its buffer, or no packet to be had.
QN_OPAQUE_PACKET *ORV_IpFrag(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet, uint32_t Mtu, ORV_IP_FRAG_INFO *Info);

#endif
