// The output queries against the least packet I/O and connection table (nothing exists), the
// flow directions and the tunables.
#include <gtest/gtest.h>

#include <errno.h>

#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/base/qn_err.h"

namespace {

TEST(DatapathOutput, QueriesByType)
{
    EXPECT_EQ(QN_GetDpIfStatus(0, QN_CONF_DP_IF_TYPE_LOCAL, 0), QN_CONF_DP_IF_STATUS_UP);
    EXPECT_EQ(QN_GetDpIfStatus(0, QN_CONF_DP_IF_TYPE_DROP, 0), QN_CONF_DP_IF_STATUS_UP);
    EXPECT_EQ(QN_GetDpIfStatus(0, QN_CONF_DP_IF_TYPE_QNCONN_C2P, 77), QN_CONF_DP_IF_STATUS_NOT_EXIST);
    EXPECT_EQ(QN_GetDpIfStatus(0, QN_CONF_DP_IF_TYPE_TRANSCONN, 3), QN_CONF_DP_IF_STATUS_NOT_EXIST);
    EXPECT_EQ(QN_GetDpIfVpnId(QN_CONF_DP_IF_TYPE_QNCONN_C2C, 5), -1);
    EXPECT_EQ(QN_GetDpIfVpnId(QN_CONF_DP_IF_TYPE_LOCAL, 5), -1);
    EXPECT_TRUE(QN_CheckDpIfVpnId(3, QN_CONF_DP_IF_TYPE_DROP, 0));
    EXPECT_FALSE(QN_GetDpIfIsBackup(QN_CONF_DP_IF_TYPE_LAN, 1));
    uint64_t limit = 0, remaining = 7;
    EXPECT_EQ(QN_GetDpIfPriorityBandWidth(QN_CONF_DP_IF_TYPE_LOCAL, 0, 0, 0, &limit, &remaining), 0);
    EXPECT_EQ(limit, 102400u);
    EXPECT_EQ(remaining, 0u);
    QN_INET_ADDR addr = {};
    for (uint8_t t : {0, 6, 10, 200})
        EXPECT_EQ(QN_GetDpIfSnatMasqueradeInfo(0, t, 1, 0, &addr), -EINVAL) << int(t);
    EXPECT_EQ(QN_GetDpIfSnatMasqueradeInfo(0, QN_CONF_DP_IF_TYPE_QNCONN_C2C, 1, 0, &addr), QN_ERR_NO_QNCONN);
}

TEST(DatapathOutput, FlowDirections)
{
    struct Case {
        uint8_t In, Out, Dir;
    } cases[] = {
        {6, 2, QN_FLOW_DIR_LAN_TO_WAN}, {5, 6, QN_FLOW_DIR_WAN_TO_LAN}, {10, 1, QN_FLOW_DIR_NONE},
        {1, 6, QN_FLOW_DIR_LAN_TO_LAN}, {3, 4, QN_FLOW_DIR_WAN_TO_WAN}, {1, 10, QN_FLOW_DIR_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_FlowDirIdentify(c.In, c.Out), c.Dir) << int(c.In) << "->" << int(c.Out);
    EXPECT_FALSE(QN_FlowDirIsConnectionRangeExceptVniOne(3, 1u << 21));
    EXPECT_TRUE(QN_FlowDirIsConnectionRangeExceptVniOne(3, 2u << 21));
    EXPECT_FALSE(QN_FlowDirIsConnectionRangeExceptVniOne(2, 2u << 21));
}

TEST(DatapathOutput, Tunables)
{
    EXPECT_EQ(QN_GetDpDnsMatchFeature(), 1u);
    EXPECT_EQ(QN_GetDpDnsCacheTimeout(), 3600u);
    QN_SetDpDnsCacheTimeout(0);
    EXPECT_EQ(QN_GetDpDnsCacheTimeout(), 3600u) << "0 is ignored";
    QN_SetDpDnsCacheTimeout(60);
    EXPECT_EQ(QN_GetDpDnsCacheTimeout(), 60u);
    QN_SetDpDnsCacheTimeout(3600);
    EXPECT_EQ(QN_GetDpIfLoadShareThreshold(), 10240u);
    EXPECT_EQ(QN_GetDpDeviceAuthTimeOut(), 3600u);
    EXPECT_EQ(QN_GetDropDnsPacketType4A(), 0u);
    EXPECT_EQ(QN_GetDpDeviceAuthFeature(), 0u);
}

} // namespace
