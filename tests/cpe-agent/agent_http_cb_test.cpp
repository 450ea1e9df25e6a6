// The libcurl receive callbacks (chunks appended with a NUL, 63 header lines at most) and the
// controller-silence counter per session state.
#include "cpe-agent/src/core/agent_http_cb.h"

#include <string>

#include <gtest/gtest.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_status.h"

namespace {

TEST(AgentHttpCb, BodyChunksAppendWithNul)
{
    QN_HTTP_RESPONSE_INFO info = {0, nullptr};
    char a[] = "hello", c[] = "world!!";
    EXPECT_EQ(QN_WriteResponseFunc(a, 1, 5, &info), 5U);
    // An empty chunk still leaves a terminated buffer.
    EXPECT_EQ(QN_WriteResponseFunc(a, 1, 0, &info), 0U);
    ASSERT_NE(info.ResponseStr, nullptr);
    EXPECT_EQ(info.ResponseStr[5], '\0');
    EXPECT_EQ(QN_WriteResponseFunc(c, 7, 1, &info), 7U);
    EXPECT_EQ(info.ResponseLen, 12U);
    EXPECT_EQ(std::string(info.ResponseStr, 13), std::string("helloworld!!\0", 13));
    QN_AgentMemFree(info.ResponseStr);

    // A first empty chunk gives a one-byte buffer holding only the NUL.
    QN_HTTP_RESPONSE_INFO empty = {0, nullptr};
    EXPECT_EQ(QN_WriteResponseFunc(a, 0, 0, &empty), 0U);
    ASSERT_NE(empty.ResponseStr, nullptr);
    EXPECT_EQ(empty.ResponseStr[0], '\0');
    QN_AgentMemFree(empty.ResponseStr);
}

TEST(AgentHttpCb, HeaderLinesFromPlaceOneUpTo63)
{
    QN_HTTP_HDR_INFO hdr = {};
    for (int i = 1; i <= 63; i++) {
        std::string line = "X-H" + std::to_string(i) + ": v\r\n";
        ASSERT_EQ(QN_CurlGetResponseHeaderFunc(&line[0], 1, line.size(), &hdr), line.size()) << i;
    }
    char extra[] = "X-Too: many\r\n";
    EXPECT_EQ(QN_CurlGetResponseHeaderFunc(extra, 1, sizeof(extra) - 1, &hdr), 0U);
    EXPECT_EQ(hdr.HdrContentNum, 63U);
    EXPECT_EQ(hdr.HdrContent[0], nullptr);
    ASSERT_NE(hdr.HdrContent[1], nullptr);
    EXPECT_STREQ(hdr.HdrContent[1]->ResponseStr, "X-H1: v\r\n");
    EXPECT_EQ(hdr.HdrContent[1]->ResponseLen, 9U);
    EXPECT_STREQ(hdr.HdrContent[63]->ResponseStr, "X-H63: v\r\n");
    for (size_t i = 1; i <= hdr.HdrContentNum; i++) {
        QN_AgentMemFree(hdr.HdrContent[i]->ResponseStr);
        QN_AgentMemFree(hdr.HdrContent[i]);
    }
}

TEST(AgentSilence, LimitPerStateAndClearedByFrames)
{
    struct Case {
        unsigned State;
        int FalseAt; // the silent tick whose check answers false first
    } cases[] = {
        {QN_AGENT_STATUS_LOGIN, 2},
        {QN_AGENT_STATUS_RUNNING, 10},
        {QN_AGENT_STATUS_RECONNECTING, 10},
    };
    int saved = QN_GetAgentStatus();
    for (const Case &c : cases) {
        QN_SetAgentStatus(c.State);
        QN_ClearAgentTimeOuts();
        for (int tick = 1; tick < c.FalseAt; tick++)
            EXPECT_TRUE(QN_CheckCommuPeerValid()) << c.State << " tick " << tick;
        EXPECT_FALSE(QN_CheckCommuPeerValid()) << c.State;
        // A received frame starts the count again.
        QN_ClearAgentTimeOuts();
        EXPECT_EQ(QN_GetAgentTimeOuts(), 0U);
        EXPECT_TRUE(QN_CheckCommuPeerValid());
        EXPECT_EQ(QN_GetAgentTimeOuts(), 1U);
    }
    QN_SetAgentStatus(static_cast<unsigned>(saved));
    QN_ClearAgentTimeOuts();
}

} // namespace
