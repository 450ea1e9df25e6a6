// Dispatch module 3: the datapath's text interface for flows and rules (listings of the flow
// table and of the six rule tables, rule text writes, revalidation, LAN online counts).
#ifndef QN_DP_CONFIG_H
#define QN_DP_CONFIG_H

#include "tessel/common/dispatch_dp.h"
#include "tessel/common/dispatch_frame.h"

// Registers the handler with the dispatch server (module 3): 0 or its error.
int QN_DpConfigInit(void);
void QN_DpConfigExit(void);

// The handler itself: answers in place and returns Desc.
QN_DISPATCH_DESC *_QN_DpConfigFunc(QN_DISPATCH_DESC *Desc);

#endif
