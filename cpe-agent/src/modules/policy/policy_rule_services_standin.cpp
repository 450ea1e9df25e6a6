// Stand-in: the rules are not installed; every step reports success.
#include "cpe-agent/src/modules/policy/policy_rule_services.h"

int QN_AddLanToLocalDefaultPolicy(void)
{
    return 0;
}
int QN_DelLanToLocalDefaultPolicy(void)
{
    return 0;
}
int QN_CommuServerInit(void)
{
    return 0;
}
void QN_CommuServerExit(void) {}
void QN_RevalidateCommuServerRule(void) {}

// Bypass rules are recorded ("<vpn>:<name>:<id>;" each), not installed.
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/policy/policy_rule_services_standin.h"

#include <errno.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex s_BypassLock;
std::string s_BypassCalls;

} // namespace

int QN_AddAccessunitByPassPolicy(uint32_t VpnId, const char *AcesName, uint32_t PolicyId)
{
    if (AcesName == nullptr)
        return -EINVAL;
    if (strlen(AcesName) >= 64)
        return -EOVERFLOW;
    std::lock_guard<std::mutex> g(s_BypassLock);
    s_BypassCalls += std::to_string(VpnId) + ":" + AcesName + ":" + std::to_string(PolicyId) + ";";
    return 0;
}

std::string QN_PolicyStandinBypassCalls(void)
{
    std::lock_guard<std::mutex> g(s_BypassLock);
    return s_BypassCalls;
}

void QN_PolicyStandinResetBypass(void)
{
    std::lock_guard<std::mutex> g(s_BypassLock);
    s_BypassCalls.clear();
}

void QN_PolicyRuleServicesRegister(void)
{
    g_AgentCoreHooks.DelLanToLocalDefaultPolicy = QN_DelLanToLocalDefaultPolicy;
    g_AgentCoreHooks.AddAccessunitByPassPolicy = QN_AddAccessunitByPassPolicy;
}
