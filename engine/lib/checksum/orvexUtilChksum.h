// The Internet checksum (RFC 1071) over IPv4 headers and the TCP, UDP and ICMPv6 pseudo-headers,
// with the incremental update of RFC 1624. Words are summed in memory (network) order and the
// checksum fields are written the same way, so no byte swapping is needed. Nothing allocates;
// inconsistent lengths make a computation do nothing and a verification answer FALSE.
#ifndef ORVEX_UTIL_CHKSUM_H
#define ORVEX_UTIL_CHKSUM_H

#include <stddef.h>
#include <stdint.h>

#include "engine/platform/orvbase.h"

// One's-complement sum of Len bytes (an odd last byte counts as followed by a zero), not folded;
// Initial is added. Any alignment of Data is accepted.
uint64_t ORV_UtilChecksumPartial(const void *Data, size_t Len, uint64_t Initial);
// The 64-bit sum folded to 16 bits (not complemented), in memory order.
uint16_t ORV_UtilChecksumFold(uint64_t Sum);

// Computes the checksums of an IPv4 packet of at least Bytes contiguous bytes that Flags names:
// CHKSUM_IP the header, CHKSUM_TCP the TCP segment, else CHKSUM_UDP the UDP datagram.
void ORV_UtilIp4AlignedChecksums(void *Packet, uint32_t Bytes, ORV_TRANSIT_FLAGS Flags);
BOOL ORV_UtilIp4AlignedVerifyChecksums(const void *Packet, uint32_t Bytes, ORV_TRANSIT_FLAGS Flags);

// The TCP (6), UDP (17) or ICMPv6 (58) checksum of an IPv6 packet whose headers, extension
// headers included, take L3HdrLen bytes; the buffer holds the payload length the header gives.
void ORV_UtilIp6AlignedChecksums(void *Packet, uint32_t L3HdrLen, uint8_t Protocol);
BOOL ORV_UtilIp6AlignedVerifyChecksums(const void *Packet, uint32_t L3HdrLen, uint8_t Protocol);

// RFC 1624 equation 3: the checksum after one stored 16-bit word (or a 32-bit field taken as two
// words) changed from Old to New. All values as they are stored.
uint16_t ORV_UtilIpIncUpdateChecksum16(uint16_t OldChecksum, uint16_t Old, uint16_t New);
uint16_t ORV_UtilIpIncUpdateChecksum32(uint16_t OldChecksum, uint32_t Old, uint32_t New);

// A word of a TCP or UDP segment, or of its pseudo-header (PseudoHdr: an address), changed from
// Old to New; the checksum field at Sum (any alignment) is kept right for the state it is in.
// Complete: it follows the change. Partial (it holds the pseudo-header sum and whoever sends the
// packet on sums the segment's own bytes into it): a change of the segment's bytes is left to
// that completion, and only a change of the pseudo-header moves the field. All values as stored.
void ORV_UtilL4ChecksumReplace16(uint8_t *Sum, uint16_t Old, uint16_t New, BOOL Partial, BOOL PseudoHdr);
void ORV_UtilL4ChecksumReplace32(uint8_t *Sum, uint32_t Old, uint32_t New, BOOL Partial, BOOL PseudoHdr);

#endif
