// The datapath queries the agent's login and probe client use: the engine count and the engine
// information (linuxRtcEngine.h). The connection parameters are the command client's
// (linuxRtcLttTunnel.h).
#ifndef QN_DP_QUERY_H
#define QN_DP_QUERY_H

#include "librtc/linuxRtcEngine.h"
#include "librtc/linuxRtcLttTunnel.h"

#endif
