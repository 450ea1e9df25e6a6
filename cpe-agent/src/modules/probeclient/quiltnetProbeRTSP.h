// The RTSP payload template: a DESCRIBE request.
#ifndef QUILTNET_PROBE_RTSP_H
#define QUILTNET_PROBE_RTSP_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

QN_ERR_T QN_CreateRtspPkt(char *Pkt, size_t PayloadLen);
uint16_t QN_GetRtspPktLength(void);
// The payload length, in network order, into the task record: 0; -22 for a null record.
QN_ERR_T QN_GetRtspPktInfo(QN_PROBE_LENGTH_TASK *Info);

#endif
