// Tunnel connections as the agent configures them in the datapath: the controller-link flag the
// connection manager keeps there, and the replay of stored connections at start.
#ifndef QN_CONN_CONFIG_H
#define QN_CONN_CONFIG_H

#include "tessel/include/qn_types.h"

// Sends global argument 32 (the controller link is up: 1, down: 0); failures are only logged.
void QN_AgentSetConnectOrchFlag(BOOL IsConnected);
// Sends every stored connection again: 0, or the last failure.
int QN_ConnPersistentConfRecovery(void);

#endif
