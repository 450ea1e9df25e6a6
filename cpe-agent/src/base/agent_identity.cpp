#include "cpe-agent/src/base/agent_identity.h"

QN_BASE_CONF g_AgentBaseConf;

uint32_t QN_PlatformGetCustomerId(void)
{
    return g_AgentBaseConf.CustomerId;
}

uint32_t QN_PlatformGetDeviceId(void)
{
    return g_AgentBaseConf.DeviceId;
}

uint32_t QN_PlatformGetOrchId(void)
{
    return g_AgentBaseConf.OrchId;
}

uint32_t QN_PlatformGetClientMode(void)
{
    return g_AgentBaseConf.Mode;
}
