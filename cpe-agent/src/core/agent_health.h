// The health monitor of the agent's threads: each long-lived thread registers with a dead time
// and ticks while it works. Present, without effect: nothing is watched yet.
#ifndef QN_AGENT_HEALTH_H
#define QN_AGENT_HEALTH_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

QN_ERR_T QN_AgentHealthMonitorInit(void);
void QN_AgentHealthMonitorStart(void);
QN_ERR_T QN_AgentHeathMonitorRegister(const char *ThreadName, uint32_t DeadTimeout);
void QN_AgentHeathMonitorCleanTimeCount(void);
void QN_AgentHeathMonitorUnRegister(void);
QN_ERR_T QN_AgentChangeHealthMonitorDeadTime(const char *ThreadName, uint32_t DeadTimeout);
char *QN_AgentGetHealthMonitorInfo(void);
void QN_AgentPutHealthMonitorInfo(char *Info);

#endif
