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

// What waiting for the answer to one traceroute echo request found.
typedef enum _QN_TRACE_ROUTE_REPLY_CODE {
    QN_TRACE_RESULT_UNUSED = 0,
    QN_TRACE_RESULT_TIMEOUT = 1,
    QN_TRACE_RESULT_TIMEEXCEED = 2, // a router's time-exceeded that quotes our request
    QN_TRACE_RESULT_UNREACH = 3,    // the matching echo reply: the hop loop ends on it
    QN_TRACE_RESULT_REACHED = 4,    // never produced
    QN_TRACE_RESULT_MAX = 5,
} QN_TRACE_ROUTE_REPLY_CODE;

// Hop discovery: echo requests with TTL 1..MaxTtl from one raw socket, until the destination's
// echo reply. *IpNum is the room of Ip and ActualTtl4Ip on entry (1 to 64, as MaxTtl), the hops
// found on return; written only when the result is 0. *Reachable: the reply came from DstIp.
QN_ERR_T QN_AgentProbeGetTraceRoute(uint32_t DstIp, uint32_t SrcIp, int32_t MaxTtl, size_t *IpNum, uint32_t *Ip,
                                    uint8_t *ActualTtl4Ip, BOOL *Reachable, uint32_t VpnId);
// Waits up to about two seconds for the answer to the request with this sequence number: 0 with
// *Code (and the last sender in *PassIp), or the error of a failed receive.
QN_ERR_T _QN_RecvTraceRoute(QN_SOCKET Fd, uint16_t Sequence, QN_TRACE_ROUTE_REPLY_CODE *Code, uint32_t *PassIp);
// One packet as a raw socket delivers it (IPv4 header first): 0 with *Code when it answers our
// request (identifier EchoId, sequence Sequence); -22 for every other packet. Reads nothing past
// PktLen.
QN_ERR_T _QN_ParseRecvIcmpPkt(const uint8_t *Pkt, size_t PktLen, uint16_t Sequence, uint16_t EchoId,
                              QN_TRACE_ROUTE_REPLY_CODE *Code);

#endif
