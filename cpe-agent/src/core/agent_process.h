// Process-level services of the agent: out-of-memory score, pid file and single-instance lock,
// processor count, and the datapath-health check that gates the agent's start.
#ifndef QN_AGENT_PROCESS_H
#define QN_AGENT_PROCESS_H

#include <stdint.h>

#include "cpe-agent/src/base/device_info.h"
#include "tessel/include/qn_types.h"

void QN_SetAgentOomScoreAdj(int32_t OomScore);
// Truncates the open pid file and writes this process id in decimal and one NUL: 0 or -1.
int QN_SetPid(int Fd);
// Exclusive non-blocking flock on Fd: 0 when taken, 1 when another holder has it, -1 otherwise.
int QN_IsAlreadyRunning(int Fd);

typedef BOOL (*QN_DP_HEALTH_FN)(void);
void QN_AgentSetDpHealthOps(QN_DP_HEALTH_FN Check);
QN_DP_HEALTH_FN QN_AgentGetDpHealthOps(void);
// The installed check's answer; FALSE without one.
BOOL QN_AgentIsDpHealth(void);
// The datapath always counts as running on this platform.
BOOL QN_AgentIsDpProcessRunning(void);
// TRUE when the datapath kernel module is loaded (/proc/modules).
BOOL QN_AgentIsDpKoRunning(void);

#endif
