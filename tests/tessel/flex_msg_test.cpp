/*
 * Follows the two numbers of a growable message, Size for the capacity and Pos for the bytes in
 * use, while data is appended, reset, resized or refused. The fixture cases work on msg_, which
 * starts empty with 4096 bytes. The last case does without the fixture because it counts the
 * module's users itself and has to begin with none.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tests/tessel/test_util.h"

namespace {

using FlexMsgTest = qntest::FlexMsgFixture;

} // namespace

TEST_F(FlexMsgTest, FormattedAppendsDoubleTheBufferWhenFull)
{
    EXPECT_EQ(msg_->Size, 4096U);
    EXPECT_EQ(msg_->Pos, 0U);
    EXPECT_TRUE(QN_ListEmpty(&msg_->List));
    std::string text(4095, 'a');
    EXPECT_EQ(QN_FlexMsgSetFormatData(msg_, "%s", text.c_str()), 0);
    EXPECT_EQ(msg_->Size, 4096U) << "4095 characters fit with their terminator";
    EXPECT_EQ(msg_->Pos, 4095U);

    QN_FlexMsgResetDataLen(msg_);
    // With its terminator this text needs 4097 bytes, one more than there are, so the capacity
    // doubles. Pos leaves the terminator out.
    std::string more(4096, 'b');
    EXPECT_EQ(QN_FlexMsgSetFormatData(msg_, "%s", more.c_str()), 0);
    EXPECT_EQ(msg_->Size, 8192U);
    EXPECT_EQ(msg_->Pos, 4096U);
    EXPECT_EQ(std::string(QN_FlexMsgDataHead(msg_), msg_->Pos), more);

    QN_FlexMsgResetDataLen(msg_);
    EXPECT_EQ(msg_->Size, 8192U) << "a reset keeps the capacity";
    EXPECT_EQ(QN_FlexMsgSetFormatData(msg_, "%d-%s", 5, "x"), 0);
    // Starts at Pos, over the terminator of the first append, so both read as one string.
    EXPECT_EQ(QN_FlexMsgSetFormatData(msg_, "+%s", "y"), 0);
    EXPECT_STREQ(QN_FlexMsgDataHead(msg_), "5-x+y");
}

TEST_F(FlexMsgTest, RawAppendsGrowByAtLeastOnePage)
{
    // Growth takes the larger of the bytes needed and one more page: here 10000 against 4096 +
    // 4096 = 8192, so Size is 10000, not rounded up. Further down 4090 + 100 = 4190 is below 8192,
    // and Size becomes 8192.
    std::vector<char> data(10000, 'r');
    EXPECT_EQ(QN_FlexMsgSafeSetData(msg_, data.data(), data.size()), 0);
    EXPECT_EQ(msg_->Size, 10000U);
    EXPECT_EQ(msg_->Pos, 10000U);

    QN_FLEXIBLE_MSG *other = QN_FlexMsgAlloc();
    ASSERT_NE(other, nullptr);
    QN_FlexMsgSetDataLen(other, 4090);
    EXPECT_TRUE(QN_FlexMsgDataEnoughSpace(other, 6));
    EXPECT_FALSE(QN_FlexMsgDataEnoughSpace(other, 7));
    EXPECT_EQ(QN_FlexMsgSafeSetData(other, data.data(), 100), 0);
    EXPECT_EQ(other->Size, 8192U);
    EXPECT_EQ(other->Pos, 4190U);
    // Room must be certain before this call: 8192 - 4190 leaves 4002 bytes for these two.
    QN_FlexMsgUnsafeSetData(other, "xy", 2);
    EXPECT_EQ(other->Pos, 4192U);
    QN_FlexMsgFree(other);
}

TEST_F(FlexMsgTest, SizeArithmeticNeverWraps)
{
    QN_FlexMsgSetDataLen(msg_, 100);
    EXPECT_FALSE(QN_FlexMsgDataEnoughSpace(msg_, SIZE_MAX));
    // An unchecked sum would wrap: 100 + (SIZE_MAX - 50) comes to 49, which is below Pos and would
    // look like data that is there.
    EXPECT_FALSE(QN_FlexMsgDataMaybePull(msg_, SIZE_MAX - 50));
    EXPECT_FALSE(QN_FlexMsgDataMaybePull(msg_, SIZE_MAX));
    EXPECT_EQ(QN_FlexMsgSafeSetData(msg_, "x", SIZE_MAX), -12);
    EXPECT_EQ(msg_->Size, 4096U);
    EXPECT_EQ(msg_->Pos, 100U);
    // A length beyond the capacity is held at the capacity.
    QN_FlexMsgSetDataLen(msg_, 5000);
    EXPECT_EQ(msg_->Pos, 4096U);
    EXPECT_EQ(QN_FlexMsgReallocData(msg_, SIZE_MAX), nullptr);
    EXPECT_EQ(msg_->Size, 4096U) << "a failed resize leaves the message as it was";
}

TEST_F(FlexMsgTest, MissingBufferIsReplaced)
{
    QN_USEAGE_INFO before{};
    int mod = QN_MemModRegister("FlexMsg", 7);
    // Taken while the old buffer still counts, so an equal counter at the end means that one block
    // took the place of the one freed.
    QN_MemGetUsage(mod, &before);
    QN_VmemFree(mod, msg_->FlexBuf);
    msg_->FlexBuf = nullptr;
    ASSERT_NE(QN_FlexMsgAllocData(msg_), nullptr);
    EXPECT_EQ(msg_->Size, 4096U);
    EXPECT_EQ(msg_->Pos, 0U);
    QN_USEAGE_INFO after{};
    QN_MemGetUsage(mod, &after);
    EXPECT_EQ(after.VmemCounter, before.VmemCounter);
}

TEST(FlexMsg, ModuleLivesWhileItHasUsers)
{
    QN_FlexMsgRelease(); // nothing registered: nothing happens
    ASSERT_EQ(QN_FlexMsgInit(), 0);
    ASSERT_EQ(QN_FlexMsgInit(), 0);
    // Two inits less one release leave one user.
    QN_FlexMsgRelease();
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr) << "the second user keeps the module";
    QN_FlexMsgFree(m);
    QN_FlexMsgRelease();
    qntest::ProcessLog log;
    EXPECT_EQ(QN_FlexMsgAlloc(), nullptr);
    EXPECT_TRUE(qntest::HasLine(log.Lines(), "<QNLog:Error:_QN_ImcConfClientThread alloc memory failed"));
    QN_FlexMsgFree(nullptr);
}
