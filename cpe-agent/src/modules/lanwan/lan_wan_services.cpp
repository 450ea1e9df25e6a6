#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"

#include "cpe-agent/src/core/agent_registry.h"

// What the agent core asks of the LAN and WAN module: the device identity and the replay of the
// stored sets and LANs.
void QN_LanWanServicesRegister(void)
{
    g_AgentCoreHooks.GetMobileDevSn = QN_GetMobileDevSn;
    g_AgentCoreHooks.GetMobileDevToken = QN_GetMobileDevToken;
    g_AgentCoreHooks.IpsetRecovery = QN_AgentIpsetPersistentConfRecovery;
    g_AgentCoreHooks.LanRecovery = QN_AgentLanPersistentConfRecovery;
}
