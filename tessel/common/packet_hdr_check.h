// Checks, before a packet is parsed, that every header whose offset packet I/O recorded lies
// inside the packet's data and has self-consistent length fields, so that later code can read
// the headers without bounds checks.
#ifndef QN_PACKET_HDR_CHECK_H
#define QN_PACKET_HDR_CHECK_H

#include "tessel/common/opaque_packet.h"

#define QN_ERR_PKT_L2_HDR (-16009)
#define QN_ERR_PKT_L3_HDR (-16010)
#define QN_ERR_PKT_L4_HDR (-16011)

// 0, or the code of the first layer that fails. Changes nothing in the packet.
QN_ERR_T QN_OpaquePacketCheckHdr(const QN_OPAQUE_PACKET *Pkt);

#endif
