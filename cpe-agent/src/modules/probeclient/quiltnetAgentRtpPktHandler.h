// RTP framing of the audio and video emulations over RTP: the 16-byte header in front of each
// data packet, and the read callback that takes it off what the server sends.
#ifndef QUILTNET_AGENT_RTP_PKT_HANDLER_H
#define QUILTNET_AGENT_RTP_PKT_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#include <event2/util.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

#define QN_PROBE_RTP_HEADER_LEN 16
#define QN_PROBE_RTP_MIN_PKT_LEN (QN_PROBE_RTP_HEADER_LEN + QN_PROBE_DATA_MSG_LEN)

typedef struct _QN_PROBE_RTP_HEADER {
    uint8_t Flags[2];
    uint16_t SeqNum;
    uint32_t Timestamp;
    uint32_t SSRC;
    uint8_t NALU;
    uint8_t Pad[3];
} QN_PROBE_RTP_HEADER;
static_assert(sizeof(QN_PROBE_RTP_HEADER) == QN_PROBE_RTP_HEADER_LEN, "wire record");

// The header into the first 16 bytes of a packet of PktLen bytes (at least 100, else -75 and
// nothing written); the stream's time stamp advances by one step.
QN_ERR_T QN_SetProbePktRtpHeader(char *Pkt, size_t PktLen, QN_AGENT_PROBE_RTP_CONF *ProbeRtpConf, uint16_t Seq);
// A framed data packet in a zeroed buffer of *PktLen bytes.
QN_ERR_T QN_CreateRtpDataPkt(char *Pkt, size_t *PktLen, QN_AGENT_PROBE_RTP_CONF *RtpConf, uint16_t Seq);
void QN_ProbeRecvRtpPkt(evutil_socket_t Fd, short Event, void *Arg);
size_t QN_GetRtpHeaderLen(void);
const QN_AGENT_PROBE_MSG_HEADER *QN_GetProbeMsgHeaderFromRtpPkt(const char *Pkt, size_t PktLen);
// The message inside one received datagram: past the RTP header when longer than it.
void QN_ProbeRtpUnframe(const char *Pkt, size_t PktLen, const char **Msg, size_t *MsgLen);

#endif
