// What packet I/O asks of the tunnel connection layer: whether a port is a tunnel port, the
// hash index a tunnel header carries (through its upcalls); the two counters packet I/O keeps
// for it are in qnconn/netio/netio_upcalls.h.
#ifndef QN_CONN_PORTS_H
#define QN_CONN_PORTS_H

#include <stdint.h>

#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/opaque_packet.h"

// Non-zero when the UDP port (host order) is one of the tunnel ports.
int QN_IsConnPkt(uint16_t Port);
// Non-zero when the TCP port (host order) is the transparent-connection port.
int QN_IsTransConnPkt(uint16_t Port);
// Non-zero with the 7-bit hash index of a version-2 tunnel header behind the UDP header.
int QN_ProtQncPktGetHashIdx(const QN_OPAQUE_PACKET *Pkt, uint8_t *HashIdx);

// Non-zero when the address is the stored peer address of a link of the current net: a datagram
// from port 53 to a tunnel port is a tunnel packet only from such a peer, else a DNS reply.
int QN_IsConnPeer(const QN_INET_ADDR *Ip, uint8_t Ipv6);

#endif
