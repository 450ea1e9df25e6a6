#include "cpe-agent/src/services/policy_probe_engine_hook.h"

#include <errno.h>

namespace {

QN_ERR_T NoEchoIds(uint32_t, uint16_t *)
{
    return -ENOSYS;
}
void NoFree(uint32_t, uint16_t) {}
QN_ERR_T NoResolve(const char *, int, void *, size_t, uint32_t)
{
    return -ENOSYS;
}
QN_ERR_T NoAdd(const QN_POLICY_PROBE_ENGINE_TASK *, QN_POLICY_PROBE_RESULT_FN)
{
    return -ENOSYS;
}
const char *NoName(uint32_t)
{
    return "unknown";
}

const QN_POLICY_PROBE_ENGINE_HOOKS kNone = {2000, NoEchoIds, NoFree, NoResolve, NoAdd, NoName};
QN_POLICY_PROBE_ENGINE_HOOKS s_Hooks = kNone;

} // namespace

void QN_PolicyProbeSetEngineHooks(const QN_POLICY_PROBE_ENGINE_HOOKS *Hooks)
{
    s_Hooks = Hooks != nullptr ? *Hooks : kNone;
}

const QN_POLICY_PROBE_ENGINE_HOOKS *QN_PolicyProbeEngineHooks(void)
{
    return &s_Hooks;
}
