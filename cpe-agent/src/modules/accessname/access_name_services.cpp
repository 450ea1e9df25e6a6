#include "cpe-agent/src/modules/accessname/access_name_services.h"

#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentIpDetect.h"

void QN_AccessNameServicesRegister(void)
{
    g_AgentCoreHooks.AddAcsName = QN_AgentAddAcsName;
    g_AgentCoreHooks.AcsNameRecovery = QN_RecoverAcsNameConf;
    g_AgentCoreHooks.IsAcsNameReady = QN_IsAcsNameReady;
    g_AgentCoreHooks.ClearAccessUnitListAfterVpnEnable = QN_ClearAccessUnitListAfterVpnEnable;
    g_AgentCoreHooks.SetMobileUIAccessUnit = QN_SetMobileUIAccessUnit;
    g_AgentCoreHooks.StartIpDetect = QN_StartIpDetect;
}
