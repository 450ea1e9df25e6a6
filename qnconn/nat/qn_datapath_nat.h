// The generic NAT rewrite of the pipeline (qn_datapath_nat.cpp).
#ifndef QN_DATAPATH_NAT_H
#define QN_DATAPATH_NAT_H

#include <stdint.h>

#include <atomic>

#include "qnconn/flow/qn_flow.h"
#include "tessel/common/opaque_packet.h"

// Generic NAT: copies the translated tuple of the reverse flow's key into the packet. 0 (also
// when there is nothing to do), or -EINVAL for a packet whose headers are not where the key says
// or whose quoted packet is malformed.
int QN_NatHandle(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key);
int _QN_NatHandleIpv4(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key);
int _QN_NatHandleIpv6(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key);
// Packets the NAT rewrite refused as malformed.
extern std::atomic<uint64_t> g_NatMalformedDrops;

#endif
