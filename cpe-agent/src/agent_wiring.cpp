// The agent's wiring: the one place that knows every layer. It fills the comm client's hook
// record and runs the register calls of the services and modules, in the order the agent
// starts them (QN_AgentInit), so that the core reaches them only through its tables and hooks.
#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/quiltnetAgentProbeCMngr.h"
#include "cpe-agent/src/quiltnetAgentPolicyProbeEngine.h"

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/core/agent_recv.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/accessname/access_name_services.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/policy/policy_rule_services.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPolicy.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "cpe-agent/src/modules/probeclient/probe_services.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "cpe-agent/src/services/agent_ratelimit.h"
#include "cpe-agent/src/services/agent_shaper.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/conn_config.h"
#include "cpe-agent/src/services/conn_manager.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "cpe-agent/src/services/link_config.h"
#include "cpe-agent/src/services/probe_object_hook.h"
#include "cpe-agent/src/services/tunnel_service.h"

namespace {

// The server in use stayed unreachable: the redundancy list takes the next one.
int SwitchUnreachableServer(void)
{
    QN_AgentCsvrSetSwitchReason(QN_CSVR_SWITCH_ERRNO_CSVR_UNREACHABLE);
    return QN_AgentCsvrSwitch();
}

// A new source for the controller connection: the status tick ends a running connection and
// the next attempt binds the new source.
void CommSourceChanged(void)
{
    if (QN_GetAgentStatus() == QN_AGENT_STATUS_RUNNING)
        QN_SetAgentStatus(QN_AGENT_STATUS_RECONNECTING);
}

void WireCommClient(void)
{
    QN_COMM_CLIENT_HOOKS hooks = {};
    hooks.MsgIn = QN_RecvMsg;
    hooks.LinkState = QN_CommuClientCallBack;
    hooks.GetServer = QN_AgentCsvrGetCsvrConf;
    hooks.SwitchServer = SwitchUnreachableServer;
    hooks.RevalidateServerRule = QN_RevalidateCommuServerRule;
    hooks.SourceChanged = CommSourceChanged;
    hooks.AddTestServerRule = QN_AddTestCommuServerReachablePolicy;
    hooks.DelTestServerRule = QN_DelTestCommuServerReachablePolicy;
    hooks.HealthRegister = QN_AgentHeathMonitorRegister;
    hooks.HealthTick = QN_AgentHeathMonitorCleanTimeCount;
    hooks.HealthUnregister = QN_AgentHeathMonitorUnRegister;
    QN_CommClientSetHooks(&hooks);
}

// The access-name code ignores the policy probe's answer.
void PolicyProbeConfigByAu(const char *AcsName)
{
    QNCtrl_PolicyProbeConfigByAu(AcsName);
}

// The probe modules' result reporters run on the statistics thread's timers.
void WireStatsProbeReporters(void)
{
    QN_StatsReportServicesRegister();
    QN_StatsReportSetProbeReporters(QN_ProbeResultReport, QN_PrbCMngrResultReport);
    QN_PrbCMngrSetObjectHandlers(QN_PrbCMngrAddProbeObject, QN_PrbCMngrDelProbeObject);
    g_AgentCoreHooks.PolicyProbeConfigByAu = PolicyProbeConfigByAu;
    g_AgentCoreHooks.PolicyProbeConfigByPolicy = QNCtrl_PolicyProbeConfigByPolicy;
    QN_PolicyProbeWireEngine();
}

// In the start order of QN_AgentInit: the comm client, device-wide settings, shapers,
// statistics, the engine keys, LAN and WAN, rules, access names, then the configuration
// services that the stored configuration and the controller reach.
void (*const kWireSteps[])(void) = {
    WireCommClient,
    QN_AgentDevGlobalRegister,
    QN_AgentShaperRegister,
    WireStatsProbeReporters,
    QNCtrl_KMKeyServicesRegister,
    QN_LanWanServicesRegister,
    QN_SiteSubnetServicesRegister,
    QN_PolicyRuleServicesRegister,
    QN_AccessNameServicesRegister,
    QN_LinkConfRegister,
    QN_ConnConfigRegister,
    QN_ConnManagerRegister,
    QN_AgentRatelimitRegister,
    QN_DpGlobalArgRegister,
    QN_TunnelServiceRegister,
    QN_ConfigureHandlersRegister,
};

} // namespace

extern "C" void QN_AgentWire(void)
{
    for (void (*step)(void) : kWireSteps)
        step();
}

namespace {

// Programs that use the agent's layers without its entry (the tools and the tests) find them
// wired as well: the build keeps this file in every program that links the agent.
const bool s_Wired = (QN_AgentWire(), true);

} // namespace
