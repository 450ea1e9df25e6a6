// The rule engine's revalidation version. New flows are stamped with it; a flow whose stamp
// differs from the current value is tested against the rules again. A bump never yields 0, so
// that a wrap cannot make an old stamp look current to code that treats 0 as unstamped.
#include <atomic>

#include "qnconn/rule/qn_rule.h"

namespace {

std::atomic<uint32_t> s_RevalidateVersion{0};

} // namespace

int32_t QN_GetRevalidateVersion(void)
{
    return static_cast<int32_t>(s_RevalidateVersion.load(std::memory_order_acquire));
}

int32_t QN_UpdateRevalidateVersion(void)
{
    uint32_t v;
    do {
        v = s_RevalidateVersion.fetch_add(1, std::memory_order_acq_rel) + 1;
    } while (v == 0);
    return static_cast<int32_t>(v);
}

void _QN_RuleRevalidateVersionSet(uint32_t Version)
{
    s_RevalidateVersion.store(Version, std::memory_order_release);
}
