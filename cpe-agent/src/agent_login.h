// The login to the controller (Type 401) and its reply (Type 402).
#ifndef QN_AGENT_LOGIN_H
#define QN_AGENT_LOGIN_H

#include "tessel/include/qn_types.h"

void QN_LoginTimeLockInit(void);
// Builds and queues a login: 0 (also when declined because one went out within 2 s or is still
// queued) or a negative errno value.
int QN_SendLogin(void);

#endif
