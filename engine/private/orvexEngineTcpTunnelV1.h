// Version 1 tunnels (UDP over TCP between the same two hosts): starting one from the first
// datagram of a transparent flow, holding the datagrams that arrive while its handshake runs and
// releasing them in order once it is established (or letting them pass untunnelled when a client
// gives up), and finding an IPv6 tunnel by its address pair. Engine thread only.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_V1_H
#define ORVEX_ENGINE_TCP_TUNNEL_V1_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnelMgr.h"

// A LAN datagram (Trigger, with its Transit) that asks for a tunnel no flow carries yet: the
// tunnel-creating SYN goes on the pending list with the trigger behind it, and NULL is answered.
// The trigger itself comes back (still the caller's) when no tunnel can be started: no flow
// control, no SYN, an IPv4 NAT entry that would not keep the datagram's destination port, or a
// SYN that could not be queued.
QN_OPAQUE_PACKET *ORV_ELttInitiateTunnel(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Trigger, const ORV_TRANSIT *Transit,
                                         uint16_t LocalTPort, uint16_t PeerTPort);

// A datagram for a version 1 tunnel that is not established: held (NULL answered) while fewer
// than LttMaxSynPending wait, else freed and counted (NULL). An established, bypassed or reset
// tunnel holds nothing: the packet comes back for normal processing (a bypassed tunnel's time-out
// starts again with each one).
QN_OPAQUE_PACKET *ORV_ELttProcessWithoutEstablishedTunnelV1(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet,
                                                            const ORV_TRANSIT *Transit);
// The held datagrams, in arrival order, go in front of everything on the pending list.
void ORV_ELttProcessInitialPacketsV1(ORV_FLOW_TCP_EXT *Ext);
// As above; a client tunnel still waiting for its SYN-ACK (and not reset) is bypassed from now on.
void ORV_ELttBypassForClientV1(ORV_FLOW_TCP_EXT *Ext);

// A LAN datagram for an established version 1 tunnel becomes the tunnel's segment in place: its
// own IP header, then the tunnel's TCP header and the 4-byte record prefix, then the UDP
// datagram. A datagram longer than the tunnel's segments takes its first part and the rest goes
// in extra segments of the tunnel flow (*Extra, in order). NULL when it cannot go: too big and
// not to be fragmented (ICMP sent), longer than the peer reassembles, no packet for the extra
// segments or the room; counted in TunnelMtuDiscards (or the resource counters), and Packet is
// then still the caller's.
QN_OPAQUE_PACKET *ORV_ELttV1TunnelPacketize(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, ORV_PACKET **Extra);
// The segments that carry the UDP datagram's bytes from MaxUdpLen on, MaxUdpLen + 4 each, chained
// in order; NULL (nothing held) when one cannot be had.
ORV_PACKET *_ORV_ELttSegmentV1(ORV_FLOW_TCP_EXT *Ext, const QN_OPAQUE_PACKET *Packet, uint32_t MaxUdpLen);

// A datagram received through a version 1 tunnel, its segment's own IP header in front of its UDP
// header and L3Size bytes long, goes toward the LAN: IPv4 datagrams take the local port the NAT
// map gives the peer's port (SIP to LttSipPort rewritten to match), IPv6 ones keep theirs. OK
// when it was queued on the pending list; otherwise it was dropped (no NAT port: OUTOFMEMORY and
// TunnelNatDiscards; headers that do not fit L3Size: MALFORMED). The packet is taken either way.
ORV_STATUS _ORV_ELttV1SendPacketLan(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t L3Size);

// The tunnel flow (any version 1 tunnel entered in the address-pair map) with these two
// addresses (16 bytes each) and virtual interface id, or NULL.
ORV_FLOW *ORV_ELttIp6FindLttFlow(ORV_LTT_MGR *Mgr, uint32_t Viid, const uint8_t *SrcIp, const uint8_t *DstIp);

#endif
