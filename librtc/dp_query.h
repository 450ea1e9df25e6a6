// Stand-in for the runtime-configuration client's datapath queries that the login uses: the
// engine count over IMC (a real request). The connection parameters are the command client's
// (linuxRtcLttTunnel.h). Replaced when the client lands.
#ifndef QN_DP_QUERY_H
#define QN_DP_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/linuxRtcLttTunnel.h"
#include "tessel/linux-uspace/qn_list.h"

// IMC module 2 op 5; 0 with "Get engine number failed" when the call fails or answers 0.
uint32_t QN_RTCGetEngineNumber(void);

// One TCP flow of the acceleration engine (addresses and ports in host order).
typedef struct _QN_TCP_FLOW_STATS {
    uint32_t SrcIP;
    uint32_t DstIP;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint8_t Proto;
    uint64_t StartTimeMS;
    uint64_t LifeTimeMS;
    uint32_t HandshakeMS;
    uint32_t SRttMS;
    uint32_t TxFactor;
    uint32_t LossFactor;
    uint64_t TxDataBytes;
    uint64_t RxDataBytes;
} QN_TCP_FLOW_STATS;

typedef struct _QN_ENGINE_REPORT {
    QN_TCP_FLOW_STATS TcpFlowStats;
    QN_LIST_HEAD list;
} QN_ENGINE_REPORT;

// The engine's TCP flows (list of QN_ENGINE_REPORT) and their number, or none. Least form until the
// command client lands: none, and the probe statistics take their RTT from heartbeats.
QN_LIST_HEAD *QN_RTCGetEngineInfo(int32_t *Count);
void QN_RTCEngineInfoRelease(QN_LIST_HEAD *Head);

#endif
