// The datapath's module start-up and release (qn_datapath.cpp): QN_DatapathInit prepares RCU
// and the timer module, then QN_ModInit starts every datapath module in its fixed order (the
// pipeline's own modules through QN_DpPipelineInit); a failing step undoes the steps before it
// in reverse. Start and release run on the datapath process's main thread.
#ifndef QN_DATAPATH_CORE_H
#define QN_DATAPATH_CORE_H

#include <stdint.h>

// The version, CPU count and modes live in the settings of the bottom layer.
#include "qnconn/base/dp_settings.h"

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

int QN_DebugInit(void);
void QN_DebugExit(void);
// The version text: the banner, the set engine's, access names' and base library's lines.
void QN_Versions(char *Buf, uint32_t Size);

#endif
