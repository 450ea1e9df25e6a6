// Stand-in for the runtime-configuration client's datapath queries that the login uses: the
// engine count over IMC (a real request), the connection parameters (not answered yet). Replaced when the client lands.
#ifndef QN_DP_QUERY_H
#define QN_DP_QUERY_H

#include <stddef.h>
#include <stdint.h>

typedef struct _QN_CONN_CONF_PARAM {
    uint32_t MaxDelayBottom;
    uint64_t LoadTimestamp;
} QN_CONN_CONF_PARAM;

// IMC module 2 op 5; 0 with "Get engine number failed" when the call fails or answers 0.
uint32_t QN_RTCGetEngineNumber(void);
// Dispatch module 2 type 18: 0 and the record, or a negative errno value.
int QN_RTCGetConnParam(QN_CONN_CONF_PARAM *Param);

#endif
