// The SIP payload templates of the SIP emulations (an INVITE with its offer over TCP, an ACK with
// its body over UDP) and the SIP reader that takes the media lines' ports from a message's body.
#ifndef QUILTNET_PROBE_SIP_PKT_HANDLER_H
#define QUILTNET_PROBE_SIP_PKT_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

#define QN_PROBE_SIP_MAX_LEN 4096
#define QN_PROBE_SIP_MEDIA_LINE_MAX 256

extern const char g_ProbeSipTcpPkt[];
extern const char g_ProbeSipUdpPkt[];

// Copies the template (no terminating zero) into Pkt when PayloadLen holds it: 0; else -75 and
// nothing written.
QN_ERR_T QN_CreateSipTcpPkt(char *Pkt, size_t PayloadLen);
QN_ERR_T QN_CreateSipUdpPkt(char *Pkt, size_t PayloadLen);
size_t QN_GetTcpSipPktLength(void);
size_t QN_GetUdpSipPktLength(void);
// The media lines of the template into a zeroed record (ports in host order).
QN_ERR_T QN_GetTcpSipPktInfo(QN_PROBE_SIP_TASK *SipInfo);
QN_ERR_T QN_GetUdpSipPktInfo(QN_PROBE_SIP_TASK *SipInfo);

// Reads a SIP message of PktLen bytes (under 4096, else -75): its Content-Length and body length
// when asked for (either may be null), and the ports of its body's media lines added to SipInfo
// (at most 8 of each kind, -75 at a ninth; a media line of 256 characters or more, -75). Reads
// nothing past PktLen.
QN_ERR_T QN_ProbeParseSipPkt(const char *Pkt, size_t PktLen, QN_PROBE_SIP_TASK *SipInfo, size_t *ContentLen,
                             size_t *MsgBodyLen);

#endif
