// The GB28181 payload template: a video device's REGISTER.
#ifndef QUILTNET_PROBE_GB28181_H
#define QUILTNET_PROBE_GB28181_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

QN_ERR_T QN_CreateGB28181Pkt(char *Pkt, size_t PayloadLen);
uint16_t QN_GetGB28181PktLength(void);
// The payload length, in network order, into the task record: 0; -22 for a null record.
QN_ERR_T QN_GetGB28181PktInfo(QN_PROBE_LENGTH_TASK *Info);

#endif
