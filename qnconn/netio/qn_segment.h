// Segmentation of an oversized TCP packet (a GSO super-packet or one merely larger than the path
// allows) into segments that each fit: the IP and TCP headers are repeated with their lengths,
// identification, sequence numbers, flags and checksums fixed.
#ifndef QN_SEGMENT_H
#define QN_SEGMENT_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

#define QN_SEGMENT_MAX 64U

// Pkt: data at its IP header (IPv4 or IPv6 without extension headers), carrying TCP. Writes up
// to MaxSegs segments of at most Mss payload bytes each to Segs and their number to *Count.
// 0; -22 for a packet that is not whole TCP over IP, an Mss of 0 or more segments than MaxSegs;
// -12 when a segment cannot be allocated (none is left allocated). The packet stays the
// caller's.
int QN_NetIoTcpSegment(const QN_OPAQUE_PACKET *Pkt, uint16_t Mss, QN_OPAQUE_PACKET **Segs, uint32_t MaxSegs,
                       uint32_t *Count);
// Fragments of an IPv4 packet (data at its IP header) whose total length exceeds Mtu: each repeats
// the header with its length, offset, more-fragments bit and checksum fixed and carries a multiple
// of 8 payload bytes (the last the rest). 0; -22 for a packet that is not IPv4, carries options,
// has don't-fragment set, needs more than MaxFrags fragments or an Mtu below 68; -12 when a
// fragment cannot be allocated (none is left allocated). The packet stays the caller's.
int QN_NetIoIpv4Fragment(const QN_OPAQUE_PACKET *Pkt, uint32_t Mtu, QN_OPAQUE_PACKET **Frags, uint32_t MaxFrags,
                         uint32_t *Count);
// Fragments of an IPv6 packet (data at its IP header) longer than Mtu, as its sending host would
// make them: each repeats the IPv6 header, followed by a fragment header (one identification for
// all, offset, more-fragments bit) and a multiple of 8 payload bytes (the last the rest). 0; -22
// for a packet that is not IPv6, starts with an extension header that must stay in front of the
// fragment header (hop-by-hop, routing, destination options) or is a fragment already, needs more
// than MaxFrags fragments or an Mtu below 96; -12 when a fragment cannot be allocated (none is
// left allocated). The packet stays the caller's; its transport checksum must be complete.
int QN_NetIoIpv6Fragment(const QN_OPAQUE_PACKET *Pkt, uint32_t Mtu, QN_OPAQUE_PACKET **Frags, uint32_t MaxFrags,
                         uint32_t *Count);
// The TCP payload bytes per segment that keep a packet's IP length at or below IpMtu.
uint16_t QN_NetIoTcpMssFor(const QN_OPAQUE_PACKET *Pkt, uint32_t IpMtu);

#endif
