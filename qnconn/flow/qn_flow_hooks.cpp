#include "qnconn/flow/qn_flow_hooks.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

std::atomic<const QN_FLOW_RULE_OPS *> s_RuleOps{nullptr};
std::atomic<const QN_FLOW_HOOKS *> s_Hooks{nullptr};

template <typename T>
const T *Loaded(const std::atomic<const T *> &Slot, const char *What)
{
    const T *p = Slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        fprintf(stderr, "flow: %s used before the datapath filled them\n", What);
        abort();
    }
    return p;
}

} // namespace

void QN_FlowRuleOpsSet(const QN_FLOW_RULE_OPS *Ops)
{
    s_RuleOps.store(Ops, std::memory_order_release);
}

const QN_FLOW_RULE_OPS *QN_FlowRuleOps(void)
{
    return Loaded(s_RuleOps, "rule operations");
}

void QN_FlowHooksSet(const QN_FLOW_HOOKS *Hooks)
{
    s_Hooks.store(Hooks, std::memory_order_release);
}

const QN_FLOW_HOOKS *QN_FlowHooks(void)
{
    return Loaded(s_Hooks, "hooks");
}
