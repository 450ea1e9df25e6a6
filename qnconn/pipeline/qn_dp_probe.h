// The datapath probe mode as the key parser reads it. Until the probe mode is built,
// dp_probe_standin.cpp answers with probe mode off.
#ifndef QN_DP_PROBE_H
#define QN_DP_PROBE_H

bool QN_GetDpProbeOn(void);
bool QN_GetDpProbeAllowRelated(void);

// The probe mode and its IMC module 17 (the datapath's module start-up runs them).
int QN_DpProbeInit(void);
void QN_DpProbeExit(void);
int QN_DpProbeImcConfInit(void);
void QN_DpProbeImcConfExit(void);

#include <stdint.h>
// The probe timer's period in seconds.
void QN_SetDpProbeTimerInterval(uint32_t Secs);
uint32_t QN_GetDpProbeTimerInterval(void);
#endif
