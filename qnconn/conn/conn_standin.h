// Test hook of the connection layer's stand-in: the WAN of a connection.
#ifndef QN_CONN_STANDIN_H
#define QN_CONN_STANDIN_H

#include <stdint.h>

#include "qnconn/conn/qn_conn_cfg.h"

// The WAN that connection ConnId leaves through (QN_ConnWanIdGet); one connection at a time,
// WanId 0 forgets it.
void QN_ConnStandinSetWanId(uint32_t ConnId, uint8_t WanId);

#endif
