// The DNS wire work of the probes: the UDP socket towards the server, the A/AAAA query, the
// identifier of a reply, names read out of a reply, and the recording of one matched reply.
// Replies are outside input: every read is bounded by the received length.
#ifndef QUILTNET_AGENT_DNS_PKT_HANDLER_H
#define QUILTNET_AGENT_DNS_PKT_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_socket.h"

#define QN_DNS_HEADER_LEN 12
#define QN_DNS_R_DATA_LEN 10
#define QN_DNS_QUERY_TYPE_A 1
#define QN_DNS_QUERY_TYPE_AAAA 28
// Room of every name buffer handed to QN_ReadName.
#define QN_DNS_NAME_LEN 256

// The local ports the IPv4 socket tries, lowest first.
#define QN_DNS_SRC_PORT_MIN 32768
#define QN_DNS_SRC_PORT_MAX 60999

// Sockets towards port 53 of the server: *Fd is written only on success; Timeout is the receive
// time-out in microseconds; zero addresses leave the socket unbound or unconnected. The IPv4 one
// binds the lowest usable port from 32768 that is not a link port (-11 when every one is in use;
// a source the host does not have fails at the first port with the bind's code).
QN_ERR_T QN_CreateIpv4DNSDgramSocket(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIpv4, uint32_t DstIpv4);
// The same, but with a source the kernel chooses the port (never a link port): the socket of a
// one-off query, whose port must not be guessable.
QN_ERR_T QN_CreateIpv4DNSDgramSocketAnyPort(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIpv4, uint32_t DstIpv4);
QN_ERR_T QN_CreateIpv6DNSDgramSocket(QN_SOCKET *Fd, uint32_t Timeout, const QN_IN6_ADDR *SrcIpv6,
                                     const QN_IN6_ADDR *DstIpv6);

// Builds the query for DstDomain into Buf; *BufLen is the room on entry and the query's length
// on success (n + 18 bytes for an n-character name). 0 or -22.
QN_ERR_T QN_InitDNSSendPkt(const char *DstDomain, uint16_t QueryType, uint16_t DNSSeq, uint8_t *Buf, size_t *BufLen);

// The identifier of a reply of at least 16 bytes: 0, or -22 for a shorter one.
QN_ERR_T QN_GetDgramSockDNSReplyInfo(const uint8_t *Pkt, size_t PktLen, uint16_t *DNSSeq);

// Reads the name at Reader of the BufferLen-byte message at Buffer into Name (QN_DNS_NAME_LEN
// bytes, dotted, no final dot); *Count is the bytes the name takes at Reader. Reads never leave
// the message, the text is cut at 255 characters and a chain of pointers that does not end (or
// points outside the message) ends the read: -22 then, and the caller stops walking.
QN_ERR_T QN_ReadName(const uint8_t *Reader, const uint8_t *Buffer, size_t BufferLen, int32_t *Count, char *Name);

// Records one matched reply (ResPktLen bytes, the query having been SendPktLength bytes) with its
// latency in microseconds. The answer walk ends at the end of the reply or at the first record
// that does not fit; the 129th and later replies of a cycle, and addresses past 20 of a reply,
// count in the figures but are not stored. Always 0.
QN_ERR_T QN_UpdateCurrentDNSResult(QN_AGENT_PROBE_DNS_RESULT *ProbeDNSResult, uint32_t Latency, const uint8_t *ResPkt,
                                   size_t ResPktLen, size_t SendPktLength);
// The cycle's averages, spread and loss per mille from its sums.
void QN_DNSProbeCalculateResult(QN_AGENT_PROBE_DNS_RESULT *DNSRes);

#endif
