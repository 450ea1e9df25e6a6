// Internet checksums (the one's-complement sum with the IPv4 and IPv6 pseudo-headers), the
// writers that put a checksum into a header, the transmit completions of a packet, and CRC-32.
//
// Partial sums are 32-bit values of 16-bit words read in host order from memory, so a folded
// result stored in host order lies in memory as the network-order checksum on any host.
#ifndef QN_CHECKSUM_H
#define QN_CHECKSUM_H

#include <stdint.h>

#include <array>

#include "tessel/common/ip_headers.h"
#include "tessel/common/opaque_packet.h"

typedef uint32_t QN_WSUM;  // unfolded partial sum
typedef uint16_t QN_SUM16; // folded checksum, as stored in a header

// Result of QN_UdpV4SendCheck when the length disagrees with the UDP header.
#define QN_ERR_UDP_LEN_MISMATCH (-90)

QN_WSUM QN_CsumPartial(const void *Buff, int Len, QN_WSUM Wsum);
QN_SUM16 QN_CsumFold(QN_WSUM Csum32);
QN_SUM16 QN_CsumIpFast(const void *IpHdr, uint32_t IpHdrLen);
QN_SUM16 QN_CsumIpv4PseudoHdr(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint16_t Len, uint8_t Proto, QN_WSUM BaseSum);
QN_SUM16 QN_CsumTcpV4Magic(uint16_t Len, QN_BE32 SrcAddr, QN_BE32 DstAddr, QN_WSUM BaseSum);
QN_SUM16 QN_CsumUdpV4Magic(uint16_t Len, QN_BE32 SrcAddr, QN_BE32 DstAddr, QN_WSUM BaseSum);
QN_SUM16 QN_CsumIpv6Magic(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint32_t Len, uint8_t Proto,
                          QN_WSUM BaseSum);
QN_SUM16 QN_CsumTcpV6Magic(uint32_t Len, const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, QN_WSUM BaseSum);
QN_SUM16 QN_CsumUdpV6Magic(uint32_t Len, const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, QN_WSUM BaseSum);

// Writers: each clears the header's checksum field first and then writes the checksum. The
// packet and hardware-offload arguments exist for other back ends and are not used here.
void QN_IpSendCheck(QN_OPAQUE_PACKET *Pkt, QN_IP4_HEADER *IpHdr, BOOL NoHwCsum);
void QN_IcmpSendCheck(QN_OPAQUE_PACKET *Pkt, QN_ICMP_HEADER *IcmpHdr, uint32_t IcmpLen);
void QN_TcpV4SendCheck(QN_OPAQUE_PACKET *Pkt, QN_TCP_HEADER *TcpHdr, uint32_t TcpLen, QN_BE32 SrcAddr, QN_BE32 DstAddr,
                       BOOL NoHwCsum);
QN_ERR_T QN_UdpV4SendCheck(QN_OPAQUE_PACKET *Pkt, QN_UDP_HEADER *UdpHdr, uint32_t UdpLen, QN_BE32 SrcAddr,
                           QN_BE32 DstAddr, BOOL NoCheck, BOOL NoHwCsum);
void QN_IcmpV6SendCheck(QN_OPAQUE_PACKET *Pkt, QN_ICMP6_HEADER *Icmp6Hdr, uint32_t Icmp6Len, const QN_IN6_ADDR *SrcAddr,
                        const QN_IN6_ADDR *DstAddr);
void QN_TcpV6SendCheck(QN_OPAQUE_PACKET *Pkt, QN_TCP_HEADER *TcpHdr, uint32_t TcpLen, const QN_IN6_ADDR *SrcAddr,
                       const QN_IN6_ADDR *DstAddr, BOOL NoHwCsum);
void QN_UdpV6SendCheck(QN_OPAQUE_PACKET *Pkt, QN_UDP_HEADER *UdpHdr, uint32_t UdpLen, const QN_IN6_ADDR *SrcAddr,
                       const QN_IN6_ADDR *DstAddr, BOOL NoCheck, BOOL NoHwCsum);

// Completes every checksum of a packet before it leaves.
void QN_TxCsumCalc(QN_OPAQUE_PACKET *Pkt);
// Completes only the checksums that the packet's transit flags ask for, clearing those flags. A
// transport checksum it completes is no longer partial: the packet loses QN_PKT_FLAG_NEEDSUM, so
// that nothing after it asks the kernel to complete the sum again over a finished one.
void QN_TxCsumCalcWithTransitFlag(QN_OPAQUE_PACKET *Pkt);

// CRC-32 (reflected polynomial 0xedb88320) from the register value Crc, without inversion
// before or after: the caller supplies the start value and any final inversion.
extern const std::array<uint32_t, 256> crc32table_le;
uint32_t QN_Crc32(uint32_t Crc, const void *P, size_t Len);
uint32_t crc32_le_generic(uint32_t Crc, const uint8_t *P, size_t Len, const uint32_t *Tab, uint32_t Polynomial);

#endif
