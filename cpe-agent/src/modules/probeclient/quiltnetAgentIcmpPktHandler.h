// The ICMP building blocks of the probes: the Internet checksum, the echo request builders, the
// echo reply parsers and the ICMP socket creators. Stateless; callable from any thread.
// IPv4 addresses are host-order numbers; errors are negative errno values.
#ifndef QUILTNET_AGENT_ICMP_PKT_HANDLER_H
#define QUILTNET_AGENT_ICMP_PKT_HANDLER_H

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/icmp6.h>
#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_socket.h"

// The 16-byte IPv4 echo request that carries its own send time (microseconds since the epoch,
// host byte order).
typedef struct _QN_ICMP_PKT {
    struct icmphdr IcmpHdr;
    uint64_t Timestamp;
} __attribute__((packed)) QN_ICMP_PKT;

// The RFC 1071 checksum of Len bytes as a host-order number.
uint16_t QN_IcmpCheckSum(const void *Addr, size_t Len);

QN_ERR_T QN_CreateRawSockIcmpEchoRequstPkt(QN_ICMP_PKT *IcmpPkt, uint16_t IcmpSeq, uint16_t IcmpId);
void QN_CreateRawSockIcmpEchoRequstPktV2(struct icmphdr *IcmpPkt, uint16_t IcmpSeq, uint16_t IcmpId);
void QN_CreateRawSockIcmpv6EchoRequstPkt(struct icmp6_hdr *IcmpPkt, uint16_t IcmpSeq, uint16_t IcmpId);

// Replies: 0 with identifier and sequence (host order); -2 from another sender (nothing logged);
// -22 when it is not a complete echo reply.
QN_ERR_T QN_GetRawSockIcmpEchoReplyInfo(const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in *PktFrom,
                                        uint32_t DstIp, uint16_t *IcmpEchoId, uint16_t *IcmpEchoSeq);
QN_ERR_T QN_GetRawSockIcmpv6EchoReplyInfo(const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in6 *PktFrom,
                                          QN_IN6_ADDR DstIpv6, uint16_t *Icmpv6EchoId, uint16_t *Icmpv6EchoSeq);
QN_ERR_T QN_GetDgramSockIcmpEchoReplyInfo(const uint8_t *Pkt, size_t PktLen, uint16_t *IcmpEchoSeq);

// Sockets: *Fd is written only on success; Timeout is the receive time-out in microseconds
// (0: none); a zero source leaves the socket unbound.
QN_ERR_T QN_CreateIcmpRawSocket(QN_SOCKET *Fd, uint32_t SrcIp, uint32_t Timeout);
QN_ERR_T QN_CreateIcmpv6RawSocket(QN_SOCKET *Fd, uint32_t Timeout, QN_IN6_ADDR SrcIpv6);
QN_ERR_T QN_CreateIcmpDgramSocket(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIp, uint32_t DstIp);

// One echo request to DstIp from a socket of its own, waited for about a second: 0 with the
// round trip in microseconds in *Rtt (may be null); -110 without a matching reply; a socket
// error as it is. VpnId is accepted and not used.
QN_ERR_T QN_AgentProbePingPkt(uint32_t DstIp, uint32_t SrcIp, uint16_t IcmpSeq, uint32_t *Rtt, uint32_t VpnId);

#endif
