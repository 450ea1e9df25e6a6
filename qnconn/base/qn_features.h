// The datapath's feature flags, reported to the agent, and IMC module 2 (keepalive, the
// full-configuration bracket, the feature list and the engine count). Modules switch their
// own flag on as they start; nothing in the datapath tests a flag.
#ifndef QN_FEATURES_H
#define QN_FEATURES_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// What IMC module 2 asks of the layers above: the full-configuration bracket (its coordinator)
// and the engine count. Filled at start by the datapath; the coordinator's own layer and the
// tunnel connection layer read IsRunning through it too.
typedef struct _QN_DP_FULL_CONFIG_OPS {
    bool (*IsRunning)(void);
    int (*Start)(void);
    int (*End)(void);
    void (*CheckAndHandleTimeout)(void);
    uint8_t (*EngineNum)(void);
} QN_DP_FULL_CONFIG_OPS;

// Stored by pointer (the record outlives the datapath).
void QN_DpFullConfigOpsSet(const QN_DP_FULL_CONFIG_OPS *Ops);
// The record; a call before it is set is a bug and aborts with one line.
const QN_DP_FULL_CONFIG_OPS *QN_DpFullConfigOps(void);

int QN_FeatureListInit(void);
void QN_FeatureListRelease(void);
// Indexes of QN_DATAPATH_FEATURE_MAX or more are ignored.
void QN_DatapathFeatureEnable(uint32_t Index);
void QN_DatapathFeatureDisable(uint32_t Index);
// The flags as the op 4 reply carries them.
void QN_DatapathFeatureListGet(QN_DP_FEATURE_LIST *List);
int _QN_DatapathImcConfigFunc(QN_FLEXIBLE_MSG *FlexMsg);

#endif
