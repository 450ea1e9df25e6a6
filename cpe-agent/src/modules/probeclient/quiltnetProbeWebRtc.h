// The WebRTC payload template: a browser endpoint's SDP offer.
#ifndef QUILTNET_PROBE_WEBRTC_H
#define QUILTNET_PROBE_WEBRTC_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

QN_ERR_T QN_CreateWebRtcPkt(char *Pkt, size_t PayloadLen);
uint16_t QN_GetWebRtcPktLength(void);
// The payload length, in network order, into the task record: 0; -22 for a null record.
QN_ERR_T QN_GetWebRtcPktInfo(QN_PROBE_LENGTH_TASK *Info);

#endif
