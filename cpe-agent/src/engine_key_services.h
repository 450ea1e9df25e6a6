// Stand-in for the engine-parameter module: loads the engine configuration file and records
// the push to the datapath. Replaced when that module lands.
#ifndef QN_ENGINE_KEY_SERVICES_H
#define QN_ENGINE_KEY_SERVICES_H

#include <stdint.h>

// 0; -2 for a missing or empty file; -22 when it is not a JSON object.
int QN_LoadEngineConf(const char *Path);
// Sends every loaded parameter to the datapath: 0 or the last failure.
int QN_SetEngineParam(void);

uint32_t QN_EngineStandinLoadCount(void);
uint32_t QN_EngineStandinPushCount(void);
void QN_EngineStandinReset(void);

// The communication-key groups.
int QNCtrl_KMKeyInfoInit(void);
void QNCtrl_KMKeyInfoRelease(void);

#endif
