// The expected-flow dump on dispatch module 11: type 1 answers the gateways' state as text.
#ifndef QN_EXP_FLOW_CONFIG_H
#define QN_EXP_FLOW_CONFIG_H

#include "tessel/common/dispatch_frame.h"

#define QN_EXP_FLOW_CONFIG_GET 1

int QN_ExpFlowConfigInit(void);
void QN_ExpFlowConfigExit(void);
QN_DISPATCH_DESC *_QN_ExpFlowConfigFunc(QN_DISPATCH_DESC *Desc);

#endif
