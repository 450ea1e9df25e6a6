#include "qnconn/base/dp_notify.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(DpNotify, InProcessFunctionSeesTheEventFirst)
{
    // Without notification clients the dispatch send has nothing to do and succeeds.
    static std::atomic<int> direct{0};
    direct = 0;
    QN_DirectNotifyFuncSet([](uint8_t Module, uint16_t Type, const void *, uint32_t Size) {
        if (Module == 2 && Type == 7 && Size == 64)
            direct++;
    });
    char event[64] = {};
    EXPECT_EQ(QN_DpNotify(2, 7, event, sizeof(event)), 0);
    EXPECT_EQ(direct, 1);
    QN_DirectNotifyFuncSet(nullptr);
    EXPECT_EQ(QN_DpNotify(2, 7, event, sizeof(event)), 0);
    EXPECT_EQ(direct, 1) << "a removed function is not called again";
}
