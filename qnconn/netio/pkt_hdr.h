// Header operations on packet descriptors: encapsulation in IPv4, IPv6 and UDP, addresses, TOS
// and TTL, the IPv6 extension-header walk, the TCP SYN MSS clamp, IPv4 identifications, the
// link-layer MTU reduction, and the ICMP and path-MTU hooks (which free the packet and answer
// 1500: no error message is sent).
#ifndef QN_PKT_HDR_H
#define QN_PKT_HDR_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_IPV6_NEXTHDR_HOP 0
#define QN_IPV6_NEXTHDR_ROUTING 43
#define QN_IPV6_NEXTHDR_FRAGMENT 44
#define QN_IPV6_NEXTHDR_AUTH 51
#define QN_IPV6_NEXTHDR_NONE 59
#define QN_IPV6_NEXTHDR_DEST 60

// Whether the packet carries an L3 header (L3Offset apart from L2Offset + L2Len).
static inline bool QN_NetIoPktHasL3(const QN_OPAQUE_PACKET *Pkt)
{
    return Pkt->EnvPacket.L3Offset != static_cast<uint16_t>(Pkt->EnvPacket.L2Offset + Pkt->L2Len);
}

QN_OPAQUE_PACKET *QN_EncapIpv4Hdr(QN_OPAQUE_PACKET *Pkt, QN_BE32 Src, QN_BE32 Dst, uint8_t Proto, uint8_t Tos,
                                  uint8_t Ttl, QN_BE16 FragOff);
QN_OPAQUE_PACKET *QN_EncapIpv6Hdr(QN_OPAQUE_PACKET *Pkt, const QN_IN6_ADDR *Src, const QN_IN6_ADDR *Dst,
                                  uint8_t NextHdr, uint8_t TClass, uint8_t HopLimit, uint32_t FlowLabel);
QN_OPAQUE_PACKET *QN_EncapUdpIpv4Hdr(QN_OPAQUE_PACKET *Pkt, QN_BE32 Src, QN_BE32 Dst, uint8_t Tos, uint8_t Ttl,
                                     QN_BE16 FragOff, QN_BE16 SrcPort, QN_BE16 DstPort, bool Csum);
QN_OPAQUE_PACKET *QN_EncapUdpIpv6Hdr(QN_OPAQUE_PACKET *Pkt, const QN_IN6_ADDR *Src, const QN_IN6_ADDR *Dst,
                                     uint8_t TClass, uint8_t HopLimit, uint32_t FlowLabel, QN_BE16 SrcPort,
                                     QN_BE16 DstPort, bool Csum);
void QN_Ipv6FlowHdrConstruct(void *Ip6Hdr, uint8_t TClass, QN_BE32 FlowLabel);
int QN_Ipv6IsExtHdr(uint8_t NextHdr);
// 0 with the next header and offset (into Buf) where the walk stopped; -22 or -71.
int QN_SkipIpv6ExtHdr(const QN_OPAQUE_PACKET *Pkt, uint8_t *NextHdr, uint16_t *Offset);
const uint8_t *QN_FindIpv6LastExtHdr(const QN_OPAQUE_PACKET *Pkt);
void QN_GetIpaddrFromIpHdr(const QN_OPAQUE_PACKET *Pkt, int *IsIpv6, uint8_t *Src, uint8_t *Dst);
uint8_t QN_GetTosFromIpHdr(const QN_OPAQUE_PACKET *Pkt);
uint8_t QN_GetTtlFromIpHdr(const QN_OPAQUE_PACKET *Pkt);
// 1 when the MSS option was lowered (the caller recomputes the checksum), else 0.
int QN_NetIoTcpSynMssUpdate(QN_OPAQUE_PACKET *Pkt, uint16_t Mtu, uint16_t Overhead, uint16_t *OldMss, uint16_t *NewMss);
void QN_IpSelectIdent(uint32_t CtxId, QN_OPAQUE_PACKET *Pkt);
uint16_t QN_LinuxBridgeMtuReduceForL3Packet(const uint8_t *EthHdr, uint32_t Limit, uint16_t *EtherType);
// ICMP (ICMPv6) errors about a packet, sent to this host, rate-limited: they take the descriptor
// over whatever happens. Info is the next-hop MTU for type 3 code 4 (ICMPv6: the 32-bit word
// after the code, the MTU for type 2), in host order.
void QN_NetIoIcmpSend(QN_OPAQUE_PACKET *Pkt, uint32_t Ctx, uint8_t Type, uint8_t Code, uint32_t Info);
void QN_NetIoIcmp6Send(QN_OPAQUE_PACKET *Pkt, uint32_t Ctx, uint8_t Type, uint8_t Code, uint32_t Info);
// The builders behind them: the packet becomes the error about itself, in place (addresses
// swapped, the offending packet quoted). 0, or a negative code when it is not to be answered
// (a later fragment, an ICMP error, a source that cannot take an answer) or is malformed.
int QN_NetIoIcmpBuild(QN_OPAQUE_PACKET *Pkt, uint8_t Type, uint8_t Code, uint32_t Info);
int QN_NetIoIcmp6Build(QN_OPAQUE_PACKET *Pkt, uint8_t Type, uint8_t Code, uint32_t Info);
int QN_NetIoQueryPmtu(const QN_OPAQUE_PACKET *Pkt, uint32_t Value, const void *Local, const void *Remote,
                      uint16_t *Mtu);

#endif
