// The full-configuration transaction: when the controller resends the whole configuration,
// the agent brackets it with a start and an end toward the datapath (IMC module 2), which then
// removes every object that was not resent. The agent's flag tells the acknowledged adds
// whether such a resend is open.
#ifndef QN_RTC_FULL_CONFIG_H
#define QN_RTC_FULL_CONFIG_H

#include "tessel/include/qn_types.h"

void QN_FullConfigCtrlInit(void);
// Opens the transaction (a second start logs "muti start msg!" and opens it again in the
// datapath). The agent's flag follows the controller whatever happens; the result is the
// datapath's (0, its negative code, or the failure of the channel), logged when negative, so
// that the controller can be told that its resend was not bracketed. A request the datapath
// closed unread (its channel had no room for another client) is sent again a few times.
int QN_FullConfigCtrlStart(void);
// Closes the transaction: the datapath removes what was not sent again. The result as above;
// -11400 when the datapath had no transaction open (nothing was removed).
int QN_FullConfigCtrlEnd(void);
BOOL QN_IsFullConfig(void);

#endif
