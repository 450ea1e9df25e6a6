// Stand-in for the runtime-configuration client's datapath queries that the login uses: the
// engine count over IMC (a real request). The connection parameters are the command client's
// (linuxRtcLttTunnel.h). Replaced when the client lands.
#ifndef QN_DP_QUERY_H
#define QN_DP_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/linuxRtcLttTunnel.h"

// IMC module 2 op 5; 0 with "Get engine number failed" when the call fails or answers 0.
uint32_t QN_RTCGetEngineNumber(void);

#endif
