#include "cpe-agent/src/core/agent_registry.h"

#include <errno.h>

#include "cpe-agent/src/core/agent_configure.h"

namespace {

constexpr uint16_t kRecvTypeMax = 1024;

// Plain tables, zero before any constructor runs: a register call made while the program's
// objects are still being set up finds them ready.
QN_AGENT_CONFIGURE_FN s_ConfigureFns[QN_CATEGORY_MAX];
QN_AGENT_RECV_FN s_RecvFns[kRecvTypeMax];

} // namespace

QN_AGENT_CORE_HOOKS g_AgentCoreHooks;

QN_ERR_T QN_AgentConfigureRegister(uint32_t Category, QN_AGENT_CONFIGURE_FN Fn)
{
    if (Category >= QN_CATEGORY_MAX || Fn == nullptr)
        return -EINVAL;
    s_ConfigureFns[Category] = Fn;
    return 0;
}

QN_AGENT_CONFIGURE_FN QN_AgentConfigureHandler(uint32_t Category)
{
    return Category < QN_CATEGORY_MAX ? s_ConfigureFns[Category] : nullptr;
}

QN_ERR_T QN_AgentRecvRegister(uint16_t Type, QN_AGENT_RECV_FN Fn)
{
    if (Type >= kRecvTypeMax || Fn == nullptr)
        return -EINVAL;
    s_RecvFns[Type] = Fn;
    return 0;
}

QN_AGENT_RECV_FN QN_AgentRecvHandler(uint16_t Type)
{
    return Type < kRecvTypeMax ? s_RecvFns[Type] : nullptr;
}

QN_ERR_T QN_AgentCmdRegister(uint16_t Id, QN_CMD_LINE_FUNC Fn)
{
    return QN_CmdLineSetOperations(1, Id, Fn);
}
