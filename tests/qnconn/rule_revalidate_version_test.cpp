// The revalidation version: a bump returns the new value and never yields 0, also on a wrap.
#include <gtest/gtest.h>

#include "qnconn/rule/qn_rule.h"

namespace {

TEST(RuleRevalidateVersion, BumpSkipsZero)
{
    const uint32_t saved = static_cast<uint32_t>(QN_GetRevalidateVersion());
    struct Case {
        uint32_t From, To;
    } cases[] = {
        {0, 1}, {41, 42}, {0x7FFFFFFFU, 0x80000000U}, {0xFFFFFFFEU, 0xFFFFFFFFU}, {0xFFFFFFFFU, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.From);
        _QN_RuleRevalidateVersionSet(c.From);
        EXPECT_EQ(static_cast<uint32_t>(QN_UpdateRevalidateVersion()), c.To);
        EXPECT_EQ(static_cast<uint32_t>(QN_GetRevalidateVersion()), c.To);
    }
    _QN_RuleRevalidateVersionSet(saved);
}

} // namespace
