// The datapath's module start-up and release (qn_datapath.cpp): QN_DatapathInit prepares RCU
// and the timer module, then QN_ModInit starts every datapath module in its fixed order (the
// pipeline's own modules through QN_DpPipelineInit); a failing step undoes the steps before it
// in reverse. Start and release run on the datapath process's main thread.
#ifndef QN_DATAPATH_CORE_H
#define QN_DATAPATH_CORE_H

#include <stdint.h>

#define QN_DP_VERSION "6.1.0.1436"
#define QN_DP_VERSION_BANNER "QN QNCONN version: 6.1.0.1436, git: default_branch:ebf24b5, build: Apr 17 2026 17:02:17\n"

// CPUs of the processors and engines (qn_processor.h); set to 1 by QN_ModInit.
extern uint32_t g_CpuCoreNum;
// Bit 0: the tunnel layer in low-memory mode; bit 1: the rate limiter. Nothing sets it.
extern uint32_t g_LowMemMode;

// 0, or the negative code of the step that failed (nothing stays started).
int QN_DatapathInit(void);
void QN_DatapathRelease(void);
void QN_DatapathRcuRegThread(void);
void QN_DatapathRcuUnregThread(void);
int QN_RcuInit(void);
void QN_RcuUninit(void);

int QN_ModInit(void);
void QN_ModRelease(void);
int QN_DpPipelineInit(void);
void QN_DpPipelineExit(void);

bool QN_IsHostMode(void);
int QN_DebugInit(void);
void QN_DebugExit(void);
// The version text: the banner, the set engine's, access names' and base library's lines.
void QN_Versions(char *Buf, uint32_t Size);
const char *QN_DpVersion(void);

#endif
