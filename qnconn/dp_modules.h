// The start and stop of the datapath modules that the module start-up (qn_datapath.cpp) runs
// and that other parts of the datapath own. Those not built yet are served by least stand-ins,
// each in its own <what>_standin.cpp.
#ifndef QN_DP_MODULES_H
#define QN_DP_MODULES_H

#include <stdint.h>

#include "ipset/src/qn_ipset.h"
#include "tessel/common/qn_flex_msg.h"

// Sets (the set engine) and access names.
int QN_AcsNameInit(void);
void QN_AcsNameExit(void);
int QN_AcsNameVersion(char *Buf, uint32_t Size);
// 0 for a DNS message the access names can read (header and Len bytes), else a negative code.
int QN_AcsNameCheckDnsPacketValid(const uint8_t *Msg, uint32_t Len);

// Rate limiter.
int QN_RateLimitInit(uint32_t LowMem);
void QN_RateLimitExit(void);
int QN_RateLimitImcConfInit(void);
void QN_RateLimitImcConfExit(void);
// The IMC module 10 handler that QN_RateLimitImcConfInit registers.
QN_ERR_T _QNCon_RLImcConf(QN_FLEXIBLE_MSG *Msg);

// Pipeline modules.
int QN_DpVpnInit(void);
void QN_DpVpnExit(void);
int QN_DpVpnImcConfInit(void);
void QN_DpVpnImcConfExit(void);
int QN_RuleInit(void);
void QN_RuleExit(void);
int QN_RuleImcConfInit(void);
void QN_RuleImcConfExit(void);
int QN_RuleIfStateNotifyInit(void);
void QN_RuleIfStateNotifyExit(void);
int QN_ExpFlowInit(void);
void QN_ExpFlowExit(void);
int QN_PayLoadNatInit(void);
void QN_PayLoadNatExit(void);
int QN_FlowInit(void);
void QN_FlowExit(void);
int QN_FlowImcConfInit(void);
void QN_FlowImcConfExit(void);
int QN_PolicyProbeInit(void);
void QN_PolicyProbeExit(void);
int QN_PolicyProbeImcConfInit(void);
void QN_PolicyProbeImcConfExit(void);
int QN_DpKeyInit(void);
void QN_DpKeyExit(void);
int QN_DpReportInit(void);
void QN_DpReportExit(void);
// Big buffers the flow report needs on the dispatch notify channel.
uint32_t QN_GetFlowReportNotifyBufCnt(void);
int QN_DpProbeInit(void);
void QN_DpProbeExit(void);
int QN_DpProbeImcConfInit(void);
void QN_DpProbeImcConfExit(void);
int QN_DpConfigInit(void);
void QN_DpConfigExit(void);
int QN_DpIfImcConfInit(void);
void QN_DpIfImcConfExit(void);

// Tunnel connection layer.
int QN_ConnCryptoModInit(void);
void QN_ConnCryptoModExit(void);
int QN_ConnInit(uint32_t LowMem);
void QN_ConnExit(void);

// Engine settings (dispatch module 7, IMC module 8).
int QN_EngineConfigInit(void);
void QN_EngineConfigExit(void);

// Packet I/O.
int QN_NetIoInit(void);
void QN_NetIoRelease(void);
void QN_NetIoReleaseStep1(void);
void QN_NetIoReleaseStep2(void);
void QN_NetIoBypassSet(uint32_t On);
uint32_t QN_NetIoIsBypass(void);

// Security module (host mode only).
int QN_SecurityInit(void);
void QN_SecurityExit(void);

#endif
