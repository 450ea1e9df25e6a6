// The version 2 tunnel's send side for inner packets that are not carried by an accelerated inner
// TCP flow: the admission limit that keeps a tunnel's send queue bounded (and reports congestion),
// the packetizer that turns an inner packet into a tunnel segment with one version 2 record, and
// the limited queueing of such segments for the engine's run loop, with fragmentation of IPv4
// packets that may be fragmented and ICMP for those that may not.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_TX_H
#define ORVEX_ENGINE_TCP_TUNNEL_TX_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnelMgr.h"

// TRUE when the tunnel's send queue is at its limit; reports N_SLA CONGESTED on the way up and
// N_SLA NONE once the queue is well below the limit again.
BOOL ORV_ELttIsTunnelFull(ORV_FLOW_TCP_EXT *Ext);

// The inner packet as one record in a tunnel segment (outer headers with sequence and
// acknowledgment 0, PSH|ACK). Null when no packet could be had: the caller still owns Packet.
QN_OPAQUE_PACKET *_ORV_ELttV2TunnelPacketize(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t PolicyId);

// The largest inner packet the tunnel carries in one record (may be 0 or less).
int32_t _ORV_ELttV2UsableSize(const ORV_FLOW_TCP_EXT *Ext, const QN_OPAQUE_PACKET *Packet);

// Completes the IP and TCP/UDP checksums of an IPv4 packet that still needs them (before it is
// cut into fragments, which can no longer be summed) and clears the three checksum-needed flags.
ORV_STATUS ORV_ELinearizeAndComputeIp4L4Checksum(QN_OPAQUE_PACKET *Packet);

// Takes the packet of a non-accelerated inner flow: queued as a record for the run loop, or
// dropped and counted (NOTUNNEL, TUNNELFULL, OFFLIMIT, NOMOREPACKETS, OUTOFMEMORY).
ORV_STATUS ORV_ELttEnqueueForV2TunnelWithLimit(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow);
ORV_STATUS ORV_ELttEnqueueForV2TunnelByFlow(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow);

// TRUE for a version 2 tunnel that waits for no room and is not full.
BOOL ORV_ELttIsBlockedNotFullV2(ORV_FLOW_TCP_EXT *Ext);
// An accelerated inner TCP flow joins the flows of its established tunnel (by its key's tunnel id).
void ORV_ELttInnerTcpAdd(ORV_FLOW_TCP_EXT *Inner);

// Follows the path MTU the platform knows for the tunnel's WAN interface; the MSS change.
int32_t ORV_ELttPmtuUpdate(ORV_FLOW_TCP_EXT *Ext);
// Tells the inner sender the MTU (ICMP too big or fragmentation needed) and reports the packet
// with N_PMTU_IGNORED once the sender keeps resending the same segment after the grace time.
void ORV_ELttPmtuSendIcmpAndNotify(ORV_FLOW_TCP_EXT *Ext, const QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow,
                                   uint32_t Mtu);

// Scheduling of inner connections held back by a full tunnel. SchdFlow: the link waits on the
// tunnel (and the tunnel on the manager's list when it can take more); SchdTunnel: the tunnel may
// take more; ProcessSchdTunnels: each waiting tunnel serves up to 32 of its links, TRUE when any
// link was served.
void ORV_ELttSchdFlow(ORV_FLOW_TCP_EXT *Ext, ORV_TCPLINK *Link);
void ORV_ELttSchdTunnel(ORV_FLOW_TCP_EXT *Ext);
BOOL ORV_ELttProcessSchdTunnels(ORV_ENGINE *Engine);

// The crucial send of one segment of an accelerated inner TCP flow (its engine packet): 0 sent (or
// handed to encryption), -1 failed (the caller still owns the packet), a positive value is the
// usable size when the packet is too big and may not be fragmented.
int ORV_ELttSendIntoV2Tunnel(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet);

// Encryption through the platform. A packet of a non-accelerated inner flow (or a fragment) takes a
// reference on its flow; a crucial packet parks its engine packet on its flow. The callback
// releases both exactly once, whatever becomes of the packet.
ORV_STATUS _ORV_ELttCryptAsyncEncap(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, ORV_FLOW *InnerFlow);
void _ORV_ELttCryptAsyncEncapCrucial(ORV_PACKET *Packet);
ORV_STATUS ORV_ELttCryptEncapCallback(QN_OPAQUE_PACKET *Packet, void *Context);

// The delay option of a tunnel data segment, written into the copy that leaves for the WAN: the
// time the packet has spent in the tunnel so far plus half the tunnel's smoothed RTT. Only for a
// tunnel that carries the option, in a 28-byte header whose option space is still free.
void ORV_ELttWriteTcpOptionDelay(ORV_FLOW_TCP_EXT *Ext, const ORV_PACKET *Packet, QN_OPAQUE_PACKET *Clone);
// A received option: the delay option puts its value into the packet's LTT field; any other
// option leaves the packet as it is.
void ORV_ELttCheckTcpOptionDelay(ORV_PACKET *Packet, const uint8_t *Option, uint32_t Avail);

#endif
