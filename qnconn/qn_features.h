// The datapath's feature flags, reported to the agent, and IMC module 2 (keepalive, the
// full-configuration bracket, the feature list and the engine count). Modules switch their
// own flag on as they start; nothing in the datapath tests a flag.
#ifndef QN_FEATURES_H
#define QN_FEATURES_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

int QN_FeatureListInit(void);
void QN_FeatureListRelease(void);
// Indexes of QN_DATAPATH_FEATURE_MAX or more are ignored.
void QN_DatapathFeatureEnable(uint32_t Index);
void QN_DatapathFeatureDisable(uint32_t Index);
// The flags as the op 4 reply carries them.
void QN_DatapathFeatureListGet(QN_DP_FEATURE_LIST *List);
int _QN_DatapathImcConfigFunc(QN_FLEXIBLE_MSG *FlexMsg);

#endif
