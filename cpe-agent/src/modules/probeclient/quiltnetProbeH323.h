// The H.323 payload template: a Q.931 SETUP in a TPKT frame.
#ifndef QUILTNET_PROBE_H323_H
#define QUILTNET_PROBE_H323_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

QN_ERR_T QN_CreateH323Pkt(char *Pkt, size_t PayloadLen);
uint16_t QN_GetH323PktLength(void);
// The payload length, in network order, into the task record: 0; -22 for a null record.
QN_ERR_T QN_GetH323PktInfo(QN_PROBE_LENGTH_TASK *Info);

#endif
