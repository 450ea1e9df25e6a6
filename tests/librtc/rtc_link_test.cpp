// The acknowledgement decision, the text forms of links and link addresses, and the requests
// that are refused before anything is sent.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "librtc/rtc_ack.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_link.h"
#include "librtc/rtc_recovery.h"
#include "tessel/common/imc_frame.h"
#include "tests/common/qn_test_common.h"

namespace {

// Shared set-up for tests that need flex messages, a log file and a clean full-configuration
// state. GoogleTest builds a new fixture for each test, so the log in dir_ starts out with no
// lines from another test.
class RtcLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_FlexMsgInit();
        // Nothing listens on port 1: requests that are sent fail at once.
        QN_ImcSetServerPort(1, 0);
        // The log lives in the temporary directory so that a test can read it back. If opening it
        // fails, the test body is skipped, but TearDown still runs.
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
        QN_FullConfigCtrlInit();
    }
    void TearDown() override
    {
        // The full-configuration state outlives the fixture object. AcknowledgementDecision ends
        // with it started, so it is reset here before the next test. Flex messages were set up
        // first and are released last.
        QN_FullConfigCtrlInit();
        QN_AgentLogDtor();
        QN_FlexMsgRelease();
    }
    qntest::TempDir dir_;
};

TEST_F(RtcLink, AcknowledgementDecision)
{
    // Outside a full configuration, an update with both persistent flags gives UPDATE, with only
    // the old one DELETE, and with only the new one ADD. Without the update flag, the old one
    // alone gives nothing. During a full configuration only the new flag matters in these rows:
    // old plus new becomes ADD, and old alone gives nothing instead of DELETE.
    const struct {
        uint8_t Flags;
        bool FullConfig;
        QN_RTC_ACK_ACTION Action;
    } cases[] = {
        {QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_NEW_PERSISTENT, false, QN_RTC_ACK_ADD},
        {QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT, false, QN_RTC_ACK_DELETE},
        {QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT | QN_CONF_ACK_NEW_PERSISTENT, false, QN_RTC_ACK_UPDATE},
        {QN_CONF_ACK_IS_UPDATE, false, QN_RTC_ACK_NOTHING},
        {QN_CONF_ACK_NEW_PERSISTENT, false, QN_RTC_ACK_ADD},
        {0, false, QN_RTC_ACK_NOTHING},
        {QN_CONF_ACK_OLD_PERSISTENT, false, QN_RTC_ACK_NOTHING},
        {QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT | QN_CONF_ACK_NEW_PERSISTENT, true, QN_RTC_ACK_ADD},
        {QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT, true, QN_RTC_ACK_NOTHING},
        {QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_NEW_PERSISTENT, true, QN_RTC_ACK_ADD},
    };
    for (const auto &c : cases) {
        // The last three rows each start a full configuration, so without this reset the second of
        // them would be a repeated start.
        QN_FullConfigCtrlInit();
        if (c.FullConfig)
            QN_FullConfigCtrlStart();
        // The local state must read as started even though the datapath cannot be told, since port
        // 1 has no listener.
        EXPECT_EQ(QN_IsFullConfig(), c.FullConfig ? TRUE : FALSE);
        QN_CONF_ACK ack;
        memset(&ack, 0, sizeof(ack));
        ack.Flags = c.Flags;
        EXPECT_EQ(QN_RtcAckDecide(&ack), c.Action) << int(c.Flags) << " full " << c.FullConfig;
    }
    // The last table row left a full configuration running, so both calls here are repeated
    // starts, which the log must show.
    QN_FullConfigCtrlStart();
    QN_FullConfigCtrlStart();
    std::string log = qntest::ReadFile(dir_.file("qn_agent.log"));
    EXPECT_NE(log.find("muti start msg!"), std::string::npos);
    EXPECT_NE(log.find("Set full configuration start flag to datapath failed"), std::string::npos);
}

std::string LinkText(const QN_CONF_LINK &Link, int *Rc)
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    *Rc = _QN_RtcConfLinkText(&Link, msg);
    // The text is taken by length from Pos and copied before the message is freed.
    std::string text(msg->FlexBuf, msg->Pos);
    QN_FlexMsgFree(msg);
    return text;
}

TEST_F(RtcLink, LinkTextForms)
{
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    // Network id and link id share one word, so they are set together: network 1 and link 7 give
    // 0x701.
    QN_ConfLinkSetIds(&link, 1, 7);
    link.ProtoVersion = 2;
    // The type is a small field inside Flags, so its value has to be shifted into place before it
    // is combined with the single-bit flags.
    link.Flags = QN_CONF_LINK_ROLE | (QN_CONF_LINK_TYPE_C2C << QN_CONF_LINK_TYPE_SHIFT) | QN_CONF_LINK_PERSISTENT;
    link.Mode = QN_CONF_LINK_MODE_RAW;
    link.Thresh = 3;
    int rc = 0;
    // WanId, PeerSiteId and KeepaliveTimeout are zero here and missing from the text, while Simu
    // and the VPN ids are printed even when zero. The second text below shows where the three
    // optional pieces go.
    EXPECT_EQ(LinkText(link, &rc), "linkid=7 ProtoVersion=2 Role=Responder linkType=C2C(2) PersistentFlag=true "
                                   "Ipv6Flag=false Leased=false linkMode=RAW(1) NetId=1 Simu=0 Thresh=3 LocalVpnId=0 "
                                   "PeerVpnId=0 PeerCustomerId=0 ");
    EXPECT_EQ(rc, 0);
    link.WanId = 2;
    link.PeerSiteId = 9;
    link.KeepaliveTimeout = 4;
    EXPECT_EQ(LinkText(link, &rc), "linkid=7 ProtoVersion=2 Role=Responder linkType=C2C(2) PersistentFlag=true "
                                   "Ipv6Flag=false Leased=false linkMode=RAW(1) NetId=1 Simu=0 Thresh=3 WanId=2 "
                                   "LocalVpnId=0 PeerSiteId=9 PeerVpnId=0 PeerCustomerId=0 KeepaliveTimeout=4 ");
    // Setting both bits of the field turns type 2 into 3, which has no text form and is refused
    // with -22.
    link.Flags |= QN_CONF_LINK_TYPE_MASK; // type 3
    LinkText(link, &rc);
    EXPECT_EQ(rc, -22);
    // The type goes back to 0, so the next refusal no longer comes from type 3 but has the unknown
    // mode 2 in its place.
    link.Flags &= static_cast<uint8_t>(~QN_CONF_LINK_TYPE_MASK);
    link.Mode = 2;
    LinkText(link, &rc);
    EXPECT_EQ(rc, -22);
}

TEST_F(RtcLink, LinkIpTextAndTypes)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteIpId = 2;
    e.Flags = QN_CONF_LINK_IP_PERSISTENT | QN_CONF_LINK_IP_HAS_IPV4 | QN_CONF_LINK_IP_HAS_IPV6;
    e.CustomerId = 10;
    e.SiteId = 11;
    e.VpnId = 12;
    // The address is printed as one decimal number, not in dotted form: 0x0a000001 is 167772161.
    e.Ip4Addr = 0x0a000001;
    QN_In6Bytes_(&e.Ip6Addr)[0] = 0x20;
    QN_In6Bytes_(&e.Ip6Addr)[1] = 0x01;
    QN_In6Bytes_(&e.Ip6Addr)[15] = 1;
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    EXPECT_EQ(_QN_RtcConfLinkIpText(&e, msg), 0);
    EXPECT_EQ(std::string(msg->FlexBuf, msg->Pos), "Pop Table VpnId=12 SiteIpId=2 PersistentFlag=1 CustomerId=10 "
                                                   "SiteId=11 Ip4Addr=167772161 Ip6Addr=2001::1 ");
    QN_FlexMsgFree(msg);
    // The dump refuses type 3, yet add and delete below return 0 for it. With no listener a real
    // send would fail, so 0 also shows that nothing was sent.
    e.Type = 3;
    EXPECT_EQ(_QN_RtcConfDumpLinkIp(&e, TRUE), -22);
    // Neither sent nor stored.
    EXPECT_EQ(QN_RtcConnLinkIpAdd(&e, TRUE), 0);
    EXPECT_EQ(QN_RtcConnLinkIpAdd(&e, FALSE), 0);
    EXPECT_EQ(QN_RtcConnLinkIpDel(&e), 0);
}

TEST_F(RtcLink, LinkDeleteRefusesIdsOutsideTwentyFourBits)
{
    // Valid link ids run from 1 to 2^24 - 1 = 16777215; zero and 2^24 are both refused with -22
    // before a send.
    EXPECT_EQ(QN_RtcConnLinkDel(0, 0), -22);
    EXPECT_EQ(QN_RtcConnLinkDel(0, 16777216), -22);
    // 16777215 is sent: with no datapath the send itself fails.
    EXPECT_NE(QN_RtcConnLinkDel(0, 16777215), -22);
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    QN_ConfLinkSetIds(&link, 0xab, 0x123456);
    // The link id takes the upper 24 bits and the network id the low 8, which is why a larger link
    // id cannot be stored.
    EXPECT_EQ(link.IdWord, 0x123456abU);
    EXPECT_EQ(QN_ConfLinkNetId(&link), 0xab);
    EXPECT_EQ(QN_ConfLinkId(&link), 0x123456U);
}

} // namespace

namespace {

// This test does not use the fixture, so it has to set the port itself.
TEST(RtcRecovery, StoresOfThisSystemHoldNothingToReplay)
{
    // Nothing listens on port 1: a recovery that sent anything would fail.
    QN_ImcSetServerPort(1, 0);
    EXPECT_EQ(QN_RtcConnLinkPersistentConfRecovery(), 0);
    EXPECT_EQ(QN_RtcConnLinkIpPersistentConfRecovery(), 0);
    EXPECT_EQ(QN_RtcShaperPersistentConfRecovery(), 0);
    EXPECT_EQ(QN_RtcRateLimitPersistentConfRecovery(), 0);
    EXPECT_EQ(QN_RtcDupConnPersistentConfRecovery(), 0);
}

} // namespace
