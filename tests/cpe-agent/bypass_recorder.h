// The access-name bypass rules asked of the policy module through the core's hook, noted as
// "<vpn>:<name>:<id>;" each and accepted (the real rule install is tested in policy_rule_test).
#ifndef QN_TEST_BYPASS_RECORDER_H
#define QN_TEST_BYPASS_RECORDER_H

#include <errno.h>
#include <string.h>

#include <mutex>
#include <string>

#include "cpe-agent/src/core/agent_registry.h"

namespace qnagenttest {

inline std::mutex &BypassLock()
{
    static std::mutex m;
    return m;
}
inline std::string &BypassLog()
{
    static std::string s;
    return s;
}
inline int FakeAddAccessunitByPassPolicy(uint32_t VpnId, const char *AcesName, uint32_t PolicyId)
{
    if (AcesName == nullptr)
        return -EINVAL;
    if (strlen(AcesName) >= 64)
        return -EOVERFLOW;
    std::lock_guard<std::mutex> g(BypassLock());
    BypassLog() += std::to_string(VpnId) + ":" + AcesName + ":" + std::to_string(PolicyId) + ";";
    return 0;
}
// Installs the recorder in the hook (callers restore the hooks they saved) and clears the log.
inline void BypassRecorderInstall(void)
{
    g_AgentCoreHooks.AddAccessunitByPassPolicy = FakeAddAccessunitByPassPolicy;
    std::lock_guard<std::mutex> g(BypassLock());
    BypassLog().clear();
}
inline std::string BypassCalls(void)
{
    std::lock_guard<std::mutex> g(BypassLock());
    return BypassLog();
}

} // namespace qnagenttest

#endif
