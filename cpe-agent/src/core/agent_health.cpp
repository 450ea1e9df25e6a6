#include "cpe-agent/src/core/agent_health.h"

QN_ERR_T QN_AgentHealthMonitorInit(void)
{
    return 0;
}
void QN_AgentHealthMonitorStart(void) {}
QN_ERR_T QN_AgentHeathMonitorRegister(const char *, uint32_t)
{
    return 0;
}
void QN_AgentHeathMonitorCleanTimeCount(void) {}
void QN_AgentHeathMonitorUnRegister(void) {}
QN_ERR_T QN_AgentChangeHealthMonitorDeadTime(const char *, uint32_t)
{
    return 0;
}
char *QN_AgentGetHealthMonitorInfo(void)
{
    return nullptr;
}
void QN_AgentPutHealthMonitorInfo(char *) {}
