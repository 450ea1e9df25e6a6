// The acceleration-engine family of the datapath command client: a free-form command to one
// engine instance, a group of engine switches and bandwidths, the engine-information list (the
// LTT tunnel flows with their round-trip times) and its release, and the number of engines.
// The first four ask the back-end switch (QN_RTCisSocketConfig) on every call: the dispatch back
// end (linuxRtcConfigEngine.h) when it answers TRUE, the /proc one (linuxRtcProcEngine.h)
// otherwise. The engine count always asks the datapath over IMC.
#ifndef QN_LINUX_RTC_ENGINE_H
#define QN_LINUX_RTC_ENGINE_H

#include <stdint.h>

#include "librtc/librtc.h"
#include "tessel/linux-uspace/qn_list.h"

// Settings of QN_RTCEngineProcSet, bit i applying Config bit i (i < 10) or a bandwidth.
typedef enum _QN_RTC_ENGINE_PROC_MASK {
    QN_RTC_ENGINE_PROC_ADVACCENABLE = 1,
    QN_RTC_ENGINE_PROC_CONSERVMODE = 2,
    QN_RTC_ENGINE_PROC_DATACOMPENABLE = 4,
    QN_RTC_ENGINE_PROC_MAXTXENABLE = 8,
    QN_RTC_ENGINE_PROC_PCAPENABLE = 16,
    QN_RTC_ENGINE_PROC_SHAPERENABLE = 32,
    QN_RTC_ENGINE_PROC_SUBNETACCENABLE = 64,
    QN_RTC_ENGINE_PROC_TCPACCENABLE = 128,
    QN_RTC_ENGINE_PROC_ENGSYSENABLE = 256,
    QN_RTC_ENGINE_PROC_TRACKRANDOMLOSS = 512,
    QN_RTC_ENGINE_PROC_WANINKBPS = 1024,
    QN_RTC_ENGINE_PROC_WANKBPS = 2048,
} QN_RTC_ENGINE_PROC_MASK;

#define QN_RTC_ENGINE_PROC_BITS 12
#define QN_RTC_ENGINE_PROC_SWITCHES 10

typedef struct _QN_RTC_ENGINE_PROC {
    uint32_t Mask;   // QN_RTC_ENGINE_PROC_MASK bits to apply
    uint32_t Config; // switches in bits 0-9, in the mask's order
    uint32_t WanInKbps;
    uint32_t WanKbps;
} QN_RTC_ENGINE_PROC;

// The value a mask bit carries: the switch as 0 or 1, or the bandwidth.
static inline uint32_t QN_RTCEngineProcValue(const QN_RTC_ENGINE_PROC *Proc, uint32_t Bit)
{
    if (Bit < QN_RTC_ENGINE_PROC_SWITCHES)
        return (Proc->Config >> Bit) & 1U;
    return Bit == 10 ? Proc->WanInKbps : Proc->WanKbps;
}

// One LTT tunnel flow of the engine (addresses and ports in host order).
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

// 0, a negative librtc code (-1, -3, -10, -12), or the datapath's return code.
int QN_RTCEngineCmdSet(uint8_t EngineId, const char *Cmd);
int QN_RTCEngineProcSet(uint8_t EngineId, const QN_RTC_ENGINE_PROC *Proc);
// The list of QN_ENGINE_REPORT (last line read first), possibly empty, with its length in
// *EngineInfoCount; none on failure.
QN_LIST_HEAD *QN_RTCGetEngineInfo(int32_t *EngineInfoCount);
void QN_RTCEngineInfoRelease(QN_LIST_HEAD *Head);
// IMC module 2 op 5: the engine count, 0 with "Get engine number failed" when it cannot be read.
uint16_t QN_RTCGetEngineNumber(void);

#endif
