// Start-up replay of the stored configuration: the check that throws away a database of the old
// format, the fixed sequence of replay steps (one per object kind, run once on the main thread
// before the controller link starts), and the flag that the login reports until the first login
// reply.
#ifndef QN_AGENT_PERSIST_REPLAY_H
#define QN_AGENT_PERSIST_REPLAY_H

#include "tessel/include/qn_types.h"

// 1 when the main database held a table "ipset" or "ipsetInfo" and was removed with its
// backup, else 0.
int QN_CheckAndDelPersistentConf(void);
// The last step's result, or 0 without a main database (nothing replayed, flag left clear).
int QN_AgentRecoverDbPersistentConf(void);
void QN_AgentEnableRecoverPersistentConfFlag(void);
void QN_AgentDisableRecoverPersistentConfFlag(void);
BOOL QN_AgentGetRecoverPersistentConfFlag(void);

#endif
