// The datapath-wide settings every layer reads: the version, the CPU count, the low-memory and
// host modes, and the tunables the pipeline reads (atomics: written by configuration threads,
// read by the packet threads).
#ifndef QN_DP_SETTINGS_H
#define QN_DP_SETTINGS_H

#include <stdint.h>

#define QN_DP_VERSION "6.1.0.1436"

// CPUs of the processors and engines (qnconn/processor/qn_processor.h); set to 1 by QN_ModInit.
extern uint32_t g_CpuCoreNum;
// Bit 0: the tunnel layer in low-memory mode; bit 1: the rate limiter. Nothing sets it.
extern uint32_t g_LowMemMode;
// Process-wide switch (global argument): GTP-U inner ports take part in the key.
extern uint32_t g_IsMatchInner5Tuple;

bool QN_IsHostMode(void);
const char *QN_DpVersion(void);

uint32_t QN_GetDpDnsMatchFeature(void);
void QN_SetDpDnsMatchFeature(uint32_t On);
uint32_t QN_GetDpDnsCacheTimeout(void);
// 0 and the stored value are ignored.
void QN_SetDpDnsCacheTimeout(uint32_t Secs);
uint32_t QN_GetDropDnsPacketType4A(void);
void QN_SetDropDnsPacketType4A(uint32_t On);
uint64_t QN_GetDpIfLoadShareThreshold(void);
void QN_SetDpIfLoadShareThreshold(uint64_t Threshold);
uint32_t QN_GetDpDeviceAuthFeature(void);
void QN_SetDpDeviceAuthFeature(uint32_t On);
uint32_t QN_GetDpDeviceAuthTimeOut(void);
void QN_SetDpDeviceAuthTimeOut(uint32_t Secs);

#endif
