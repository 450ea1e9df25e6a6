// Tunnel connections as the controller configures them (task categories 6, 7 and 8): items
// converted into the datapath's records and handed to the connection manager; the
// controller-link flag the manager keeps in the datapath; the replay of stored connections at
// start. Handlers return 0 (or the manager's last non-negative result) or a negative errno value.
#ifndef QN_CONN_CONFIG_H
#define QN_CONN_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

int32_t QN_ConfigAddConn(TunnelRttItem **List, size_t Count);
int32_t QN_ConfigDelConn(TunnelRttItem **List, size_t Count);
int32_t QN_ConfigAddDupConn(DupConnItem *Item);
int32_t QN_ConfigDelDupConn(DupConnItem *Item);
int32_t QN_ConfigConnPathChange(PathChange *Item);
// Sends global argument 32 (the controller link is up: 1, down: 0); failures are only logged.
void QN_AgentSetConnectOrchFlag(BOOL IsConnected);
// Sends every stored connection again: 0, or the last failure.
int QN_ConnPersistentConfRecovery(void);

// Registers categories 6, 7 and 8 and the connection hooks of the core.
void QN_ConnConfigRegister(void);

#endif
