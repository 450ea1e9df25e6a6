#include <gtest/gtest.h>

#include <string.h>

#include "tessel/common/imc_reply.h"
#include "tests/tessel/test_util.h"

namespace {

using ImcReplyTest = qntest::FlexMsgFixture;

} // namespace

TEST_F(ImcReplyTest, InitTurnsARequestIntoABareReply)
{
    QN_IMC_REQ_HDR req;
    memset(&req, 0, sizeof(req));
    req.Mod = 5;
    req.OpType = 4;
    req.PayloadBytes = 484;
    ASSERT_EQ(QN_FlexMsgSafeSetData(msg_, &req, sizeof(req)), 0);
    std::vector<char> payload(484, 'p');
    ASSERT_EQ(QN_FlexMsgSafeSetData(msg_, payload.data(), payload.size()), 0);
    ASSERT_EQ(msg_->Pos, 500u);

    QN_ImcReplyInitHdr(msg_, -2);
    EXPECT_EQ(msg_->Pos, 16u);
    QN_IMC_REPLY_HDR hdr;
    memcpy(&hdr, QN_FlexMsgDataHead(msg_), sizeof(hdr));
    EXPECT_EQ(hdr.RetCode, -2);
    EXPECT_EQ(hdr.PayloadBytes, 0u);
}

TEST_F(ImcReplyTest, SetKeepsTheDataLength)
{
    QN_ImcReplyInitHdr(msg_, 0);
    uint64_t data[3] = {1, 2, 3};
    ASSERT_EQ(QN_FlexMsgSafeSetData(msg_, data, sizeof(data)), 0);
    QN_IMC_REPLY_HDR *hdr = QN_ImcSetReplyHdr(msg_, 0, sizeof(data));
    ASSERT_EQ((void *)hdr, (void *)QN_FlexMsgDataHead(msg_));
    EXPECT_EQ(hdr->RetCode, 0);
    EXPECT_EQ(hdr->PayloadBytes, sizeof(data));
    EXPECT_EQ(msg_->Pos, 16u + sizeof(data));
}

TEST_F(ImcReplyTest, PositiveCodesAndMissingMessagesStopTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(QN_ImcReplyInitHdr(msg_, 1), "\\(RetCode <= 0\\)");
    EXPECT_DEATH(QN_ImcSetReplyHdr(msg_, 22, 0), "\\(RetCode <= 0\\)");
    EXPECT_DEATH(QN_ImcReplyInitHdr(nullptr, 0), "\\(FlexMsg != \\(\\(void \\*\\)0\\)\\)");
    EXPECT_DEATH(QN_ImcSetReplyHdr(nullptr, -1, 0), "\\(FlexMsg != \\(\\(void \\*\\)0\\)\\)");
}
