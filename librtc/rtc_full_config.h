// The full-configuration transaction: when the controller resends the whole configuration,
// the agent brackets it with a start and an end toward the datapath (IMC module 2), which then
// removes every object that was not resent. The agent's flag tells the acknowledged adds
// whether such a resend is open.
#ifndef QN_RTC_FULL_CONFIG_H
#define QN_RTC_FULL_CONFIG_H

#include "tessel/include/qn_types.h"

void QN_FullConfigCtrlInit(void);
// Opens the transaction (a second start logs "muti start msg!" and opens it again in the
// datapath); failures are logged, never returned.
void QN_FullConfigCtrlStart(void);
void QN_FullConfigCtrlEnd(void);
BOOL QN_IsFullConfig(void);

#endif
