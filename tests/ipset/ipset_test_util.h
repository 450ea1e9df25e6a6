// A started set engine for each test, with the runtime pieces it stands on, and small helpers
// to build addresses and entries.
#ifndef IPSET_TEST_UTIL_H
#define IPSET_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ipset/src/qn_ipset.h"
#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/common/qn_test_common.h"

namespace ipsettest {

class IpsetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override { ASSERT_EQ(QN_IPSetInit(), 0); }
    void TearDown() override { QN_IPSetExit(); }

    static int32_t Make(const std::string &Name, uint8_t Type, uint32_t Size = 0)
    {
        int32_t id = -1;
        EXPECT_EQ(QN_IPSetCreateWithIdOut(Name.c_str(), Name.size(), Type, Size, &id), 0) << Name;
        return id;
    }
};

// An IPv4 address in network byte order.
inline uint32_t Ip(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1) << Text;
    return a.s_addr;
}

struct Ip6Addr {
    uint8_t B[16];
};
inline Ip6Addr Ip6(const char *Text)
{
    Ip6Addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, Text, a.B), 1) << Text;
    return a;
}

// Runs one text command line.
inline int Cmd(const std::string &Line)
{
    return QN_IPSetCmdConfig(Line.c_str(), Line.size());
}

} // namespace ipsettest

#endif
