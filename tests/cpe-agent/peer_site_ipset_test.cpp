// The peer-site sets and the command batches, against the datapath's set engine and against a
// recording stand-in of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpe-agent/src/modules/lanwan/quiltnetAgentDynRtAlarm.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"
#include "ipset/src/qn_ipset.h"
#include "librtc/linuxRtcIpset.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using rtctest::DispatchPeer;

QN_CONF_IP_MASK V4(const char *Text, uint8_t Mask)
{
    QN_CONF_IP_MASK m = {};
    uint32_t be = 0;
    EXPECT_EQ(inet_pton(AF_INET, Text, &be), 1) << Text;
    m.Ip = ntohl(be);
    m.IpType = 0;
    m.Mask = Mask;
    return m;
}

// The 16 address bytes stay in network order as inet_pton writes them, unlike the swapped word in
// V4. IpType 1 is what tells the two kinds apart.
QN_CONF_IP_MASK V6(const char *Text, uint8_t Mask)
{
    QN_CONF_IP_MASK m = {};
    EXPECT_EQ(inet_pton(AF_INET6, Text, &m.Ip6), 1) << Text;
    m.IpType = 1;
    m.Mask = Mask;
    return m;
}

// A test picks one of two back ends before it touches a set: Engine() runs the commands against
// the real set engine, Recorder() answers them with a chosen code and keeps their text. Flexible
// messages, timers and the work queue live for the whole suite; the engine and the peer live for
// one test, so no set is carried over to the next.
class PeerSiteIpset : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        // Teardown runs in the reverse order of the start-up above: work queue, timers, flexible
        // messages.
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    // The alarm latches keep the first failure and outlive a test, so they are cleared here;
    // otherwise a failure provoked in one test would show in the LPM check of the next.
    void SetUp() override { QN_AgentAlarmInit(); }
    void TearDown() override
    {
        // The peer goes first, in reverse of Engine(), so that it no longer serves commands when
        // the engine is taken down.
        peer_.Stop();
        // False for tests on the recorder and for tests skipped before Engine(), which have no
        // engine to take down.
        if (engine_)
            QN_IPSetExit();
    }
    void Engine()
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        // Set as soon as the engine is up and before the peer starts, so that TearDown also
        // releases the engine when the peer fails to start.
        engine_ = true;
        ASSERT_TRUE(peer_.Start());
    }
    void Recorder()
    {
        ASSERT_TRUE(peer_.Start());
        // From here on requests to the ipset module are recorded instead of executed, and each
        // gets the code last given to SetReplyCode.
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
        peer_.SetReplyCode(0);
    }
    // Asks the engine in this process directly, so it needs neither IMC nor root. UINT64_MAX means
    // that the lookup failed, usually because there is no such set; no test gives a set that
    // version.
    static uint64_t Version(const char *Name)
    {
        QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
        EXPECT_NE(msg, nullptr);
        uint64_t v = UINT64_MAX;
        // The version is the first eight bytes of the reply; memcpy reads them without relying on
        // the buffer's alignment.
        if (msg != nullptr && _QN_IPSetGetVersionByName(Name, strlen(Name), msg) == 0)
            memcpy(&v, msg->FlexBuf, sizeof(v));
        QN_FlexMsgFree(msg);
        return v;
    }
    DispatchPeer peer_;
    bool engine_ = false;
};

// A complete list replaces a LAN set's content through its staging set, keeping the LAN set's
// membership in the site's super set.
TEST_F(PeerSiteIpset, StagingMoveReplacesContentAndSetsVersion)
{
    Engine();
    // The name stands for VPN 1 and peer 5/6, the same numbers the calls below pass. It has to
    // exist first, because creating a LAN set also joins it to this super set.
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    const char *lan = "vpn1_cpe_5_6_lan2_static";
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, lan), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry(lan, "10.1.0.0/16"), 0);
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, lan), 0) << "an existing LAN set";
    EXPECT_EQ(QN_RTCIpsetTestEntry(lan, "10.1.2.3"), 0) << "keeps its entries";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_super_5_6", "10.1.2.3"), 0) << "and stays a member";

    // VPN 1, peer 5/6, port 2 and TRUE for the static table name the same set as lan; 42 is the
    // version it would take.
    EXPECT_EQ(QN_PeerSiteUpdateSubIpset(1, 5, 6, 2, 42, TRUE), -ENOENT) << "no staging set yet";
    EXPECT_EQ(QN_RTCIpsetTestEntry(lan, "10.1.2.3"), 0) << "the failed move leaves the LAN set alone";

    char orch[QN_IPSET_NAME_BUF_LEN];
    ASSERT_EQ(QN_PeerSiteOrchIpsetCreate(1, 5, 6, 2, orch, sizeof(orch), TRUE), 0);
    EXPECT_STREQ(orch, "vpn1_cpe_5_6_lan2_static_orch");
    ASSERT_EQ(QN_RTCIpsetAddEntry(orch, "10.9.0.0/16"), 0);
    ASSERT_EQ(QN_PeerSiteOrchIpsetCreate(1, 5, 6, 2, orch, sizeof(orch), TRUE), 0) << "an existing staging set";
    EXPECT_EQ(QN_RTCIpsetTestEntry(orch, "10.9.0.1"), -ENOENT) << "starts empty: an older table never goes along";
    ASSERT_EQ(QN_RTCIpsetAddEntry(orch, "10.7.0.0/16"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry(orch, "10.7.0.1"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_super_5_6", "10.7.0.1"), -ENOENT) << "staging is in no super set";

    ASSERT_EQ(QN_PeerSiteUpdateSubIpset(1, 5, 6, 2, 42, TRUE), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry(lan, "10.7.0.1"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry(lan, "10.1.2.3"), -ENOENT);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_super_5_6", "10.7.0.1"), 0) << "the LAN set keeps its membership";
    EXPECT_EQ(Version(lan), 42u);
    EXPECT_EQ(QN_RTCIpsetTestEntry(orch, "10.7.0.1"), -ENOENT) << "no staging set is left";
    // The staging set was used up by the first move, so this one has no source. The version
    // staying at 42 shows that 43 is not written when the move fails.
    EXPECT_EQ(QN_PeerSiteUpdateSubIpset(1, 5, 6, 2, 43, TRUE), -ENOENT);
    EXPECT_EQ(Version(lan), 42u);
}

TEST_F(PeerSiteIpset, JoinAndPublishedRouteSet)
{
    Engine();
    const char *lan = "vpn1_cpe_5_6_lan3_dyn";
    // Made by the plain engine call and not by QN_PeerSiteLanIpsetCreate, so it starts outside any
    // super set and the join can be tested on its own.
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(lan, 8192), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry(lan, "10.3.0.0/16"), 0);
    // Both ways into the super set fail while vpn1_super_5_6 does not exist: joining a set that is
    // there, and the create call, although the LAN set itself already exists.
    EXPECT_LT(QN_PeerSiteLanIpsetCheckAndJoinSuper(1, 5, 6, lan), 0) << "no super set";
    EXPECT_LT(QN_PeerSiteLanIpsetCreate(1, 5, 6, lan), 0) << "the super set must exist";
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    EXPECT_EQ(QN_PeerSiteLanIpsetCheckAndJoinSuper(1, 5, 6, lan), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_super_5_6", "10.3.0.1"), 0);
    EXPECT_GE(QN_PeerSiteLanIpsetCheckAndJoinSuper(1, 5, 6, lan), 0) << "already a member";

    // Removal counts as done when there is nothing to remove, be it the published-route set or the
    // membership; the last line of the test checks the second case.
    EXPECT_EQ(QN_PublishRtIpsetDelIpset(1, lan), 0) << "no published-route set";
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_PublishRt", 64), 0);
    EXPECT_EQ(QN_PublishRtIpsetAddIpset(1, lan), 0);
    EXPECT_EQ(QN_PublishRtIpsetAddIpset(1, lan), 0) << "already a member";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_PublishRt", "10.3.0.1"), 0);
    EXPECT_EQ(QN_PublishRtIpsetDelIpset(1, lan), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_PublishRt", "10.3.0.1"), -ENOENT);
    EXPECT_EQ(QN_PublishRtIpsetDelIpset(1, lan), 0) << "no longer a member";
}

TEST_F(PeerSiteIpset, SuperSetCreatedByNameTakesTheSitesLanSets)
{
    Engine();
    // "vpn2_super_5_6" needs 15 bytes with its terminator, so 8 are too few.
    char small[8];
    EXPECT_LT(QN_PeerSiteSuperIpsetCreate(2, 5, 6, small, sizeof(small)), 0) << "the name does not fit";
    const char *lan = "vpn2_cpe_5_6_lan1_dyn";
    // Creating a LAN set fails without its super set, which makes this call a probe: the refused
    // call above left no set behind, not even under a cut name.
    EXPECT_LT(QN_PeerSiteLanIpsetCreate(2, 5, 6, lan), 0) << "nothing was created";

    char super[QN_IPSET_NAME_BUF_LEN];
    ASSERT_EQ(QN_PeerSiteSuperIpsetCreate(2, 5, 6, super, sizeof(super)), 0);
    EXPECT_STREQ(super, "vpn2_super_5_6");
    ASSERT_EQ(QN_PeerSiteSuperIpsetCreate(2, 5, 6, super, sizeof(super)), 0) << "an existing one counts as made";
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(2, 5, 6, lan), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry(lan, "10.9.0.0/16"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry(super, "10.9.1.1"), 0);
    EXPECT_EQ(QN_PeerSiteSuperIpsetDestroy(2, 5, 6), 0);
    EXPECT_LT(QN_RTCIpsetTestEntry(super, "10.9.1.1"), 0);
}

// A member found by the strict test is not added again.
TEST_F(PeerSiteIpset, JoinSendsNoAddForAMember)
{
    Recorder();
    struct Case {
        const char *Name;
        // The recorder gives this one code to each request of the case, the membership test as
        // well as the add.
        int32_t Code;
        int Ret;
        std::vector<std::string> Sent;
    };
    // With 0 the strict test finds the member and nothing more is sent. With -EIO the test fails,
    // the add is tried, gets -EIO too, and that answer is returned.
    const Case cases[] = {
        {"member", 0, 0, {"test strict vpn2_super_3_4 vpn2_cpe_3_4_lan1_dyn"}},
        {"refused add",
         -EIO,
         -EIO,
         {"test strict vpn2_super_3_4 vpn2_cpe_3_4_lan1_dyn", "add vpn2_super_3_4 vpn2_cpe_3_4_lan1_dyn"}},
    };
    for (const Case &c : cases) {
        // The recorder keeps the requests of earlier cases, so a case starts at the count so far:
        // 0 for the first, 1 for the second.
        size_t before = peer_.Requests().size();
        peer_.SetReplyCode(c.Code);
        EXPECT_EQ(QN_PeerSiteLanIpsetCheckAndJoinSuper(2, 3, 4, "vpn2_cpe_3_4_lan1_dyn"), c.Ret) << c.Name;
        std::vector<std::string> sent = peer_.Requests();
        ASSERT_EQ(sent.size() - before, c.Sent.size()) << c.Name;
        for (size_t i = 0; i < c.Sent.size(); i++) {
            const std::string &s = sent[before + i];
            // A recorded request has a leading word before the command; the text is compared from
            // after the first space.
            EXPECT_EQ(s.substr(s.find(' ') + 1), c.Sent[i]) << c.Name;
        }
    }
}

TEST_F(PeerSiteIpset, BatchLinesTable)
{
    Recorder();
    struct Case {
        const char *Name;
        bool Lpm;
        // 1 adds; the rows with 3 and 0 both give a "del" line.
        uint8_t Op;
        QN_CONF_IP_MASK Prefix;
        int Ret;
        const char *Line;
    };
    // V4 and V6 write 0 and 1, so 2 is a type that neither batch function can format.
    QN_CONF_IP_MASK bad = V4("10.0.0.0", 8);
    bad.IpType = 2;
    // IPv6 addresses are written out as eight groups of four digits, so "fd00::1" does not appear
    // in its short form. The LPM rows name the set after VPN 7 and end in the policy id 9 passed
    // below.
    const Case cases[] = {
        {"v4 add", false, 1, V4("10.2.0.0", 16), 0, "add vpn1_cpe_5_6_lan1_dyn 10.2.0.0/16\n"},
        {"any other op deletes", false, 3, V4("192.168.1.0", 24), 0, "del vpn1_cpe_5_6_lan1_dyn 192.168.1.0/24\n"},
        {"v6 add", false, 1, V6("2001:db8::", 32), 0,
         "add vpn1_cpe_5_6_lan1_dyn 2001:0db8:0000:0000:0000:0000:0000:0000/32\n"},
        {"LPM v4", true, 1, V4("10.2.0.0", 16), 0, "add vpn7_LPMPolicy 10.2.0.0/16 policyid=9\n"},
        {"LPM v6 del", true, 0, V6("fd00::1", 128), 0,
         "del vpn7_LPMPolicy fd00:0000:0000:0000:0000:0000:0000:0001/128 policyid=9\n"},
        {"unknown address type", false, 1, bad, -EINVAL, ""},
        {"unknown address type, LPM", true, 1, bad, -EINVAL, ""},
    };
    for (const Case &c : cases) {
        // Each case gets an empty batch, so the buffer afterwards holds exactly the line of that
        // case, or nothing when the prefix was refused.
        char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
        size_t len = 0;
        int ret = c.Lpm ? QN_LPMIpsetMultiCmdJoinAndExec(7, c.Op, &c.Prefix, 9, sizeof(buf), buf, &len)
                        : QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", c.Op, &c.Prefix, sizeof(buf), buf, &len);
        EXPECT_EQ(ret, c.Ret) << c.Name;
        EXPECT_EQ(std::string(buf, len), c.Line) << c.Name;
    }
    EXPECT_TRUE(peer_.Requests().empty()) << "nothing is sent while the batch has room";

    // A line that does not fit leaves the batch as it was.
    char small[40] = "add x 1.1.1.1/32\n";
    // 17 of the 40 bytes are in use and the new line has 38 characters, so it cannot fit. Length
    // and text must stay as they are, or a later flush would send half a line.
    size_t len = strlen(small);
    QN_CONF_IP_MASK p = V4("10.2.0.0", 16);
    EXPECT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 1, &p, sizeof(small), small, &len), -EOVERFLOW);
    EXPECT_EQ(std::string(small, len), "add x 1.1.1.1/32\n");
}

// Batches go out below 4096 bytes each; "no such entry" and "already exists" do not fail them,
// and the plain batch's failures reach the LPM alarm.
TEST_F(PeerSiteIpset, BatchesAreSentBelowTheBufferAndFailuresLatch)
{
    Recorder();
    char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
    size_t len = 0;
    for (uint32_t i = 0; i < 300; i++) {
        QN_CONF_IP_MASK p = {};
        p.Ip = 0x0a000000u | (i << 8);
        p.Mask = 24;
        ASSERT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 1, &p, sizeof(buf), buf, &len), 0) << i;
    }
    // The appends send only when the buffer gets full; the lines still waiting after the last one
    // go out here.
    ASSERT_EQ(QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE), 0);
    EXPECT_EQ(len, 0u);
    std::vector<std::string> sent = peer_.Requests();
    ASSERT_GT(sent.size(), 1u);
    size_t lines = 0;
    for (const std::string &s : sent) {
        std::string text = s.substr(s.find(' ') + 1);
        EXPECT_LT(text.size(), static_cast<size_t>(QN_IPSET_MULTI_CMD_BUF_LEN));
        for (char ch : text)
            lines += ch == '\n';
    }
    // The line ends counted over the batches add up to the 300 appended lines, so none was dropped
    // or sent twice when a batch was sent.
    EXPECT_EQ(lines, 300u);
    EXPECT_EQ(QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE), 0) << "an empty batch";
    EXPECT_EQ(peer_.Requests().size(), sent.size());

    struct Case {
        const char *Name;
        int32_t Code;
        // Applies to the flush alone: the append has no such argument and accepts "already exists"
        // in each row.
        BOOL TolerateExist;
        int Ret;
        uint32_t Alarm;
    };
    // Alarm holds the positive errno that the plain append latches: -EIO gives EIO, and the
    // tolerated answers leave it at 0.
    const Case cases[] = {
        {"no such entry", -ENOENT, TRUE, 0, 0},
        {"already exists", -EEXIST, TRUE, 0, 0},
        {"already exists while removing a list", -EEXIST, FALSE, -EEXIST, 0},
        {"refused", -EIO, TRUE, -EIO, EIO},
    };
    for (const Case &c : cases) {
        // The latch keeps the first failure, so without a reset a row would see the alarm of the
        // one before.
        QN_AgentAlarmInit();
        peer_.SetReplyCode(c.Code);
        QN_CONF_IP_MASK p = V4("10.9.0.0", 16);
        ASSERT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 1, &p, sizeof(buf), buf, &len), 0) << c.Name;
        EXPECT_EQ(QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, c.TolerateExist), c.Ret) << c.Name;
        EXPECT_EQ(len, 0u) << "emptied whatever the answer: " << c.Name;
        EXPECT_EQ(buf[0], '\0') << c.Name;

        // A batch that fills up is sent by the append itself, which reports the answer.
        QN_AgentAlarmInit();
        // Leaves the room of one longest line plus 10 bytes. The 38-character line appended next
        // takes more than those 10, so no further longest line would fit and the append sends the
        // batch. The filler need not be a command, as the recorder does not run it.
        len = sizeof(buf) - QN_IPSET_MULTI_CMD_LINE_MAX - 10;
        memset(buf, 'x', len);
        int ret = QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 1, &p, sizeof(buf), buf, &len);
        // Differs from the flush in the third row: -EEXIST was returned there with FALSE, but the
        // append answers 0.
        EXPECT_EQ(ret, c.Code == -EIO ? -EIO : 0) << c.Name;
        EXPECT_EQ(len, 0u) << c.Name;
        EXPECT_EQ(QN_AgentAlarmGet().LPM, c.Alarm) << c.Name;
        QN_AgentAlarmInit();
        // The plain append emptied the buffer, so it is filled again to the same level for the LPM
        // append, which must return the same answer.
        len = sizeof(buf) - QN_IPSET_MULTI_CMD_LINE_MAX - 10;
        memset(buf, 'x', len);
        EXPECT_EQ(QN_LPMIpsetMultiCmdJoinAndExec(1, 1, &p, 9, sizeof(buf), buf, &len), ret) << c.Name;
        EXPECT_EQ(QN_AgentAlarmGet().LPM, 0u) << "the LPM batch does not latch: " << c.Name;
    }
}

// The batches against the set engine: prefixes land in the LAN set and in the LPM set with their
// policy id; re-adds and removals of absent prefixes pass.
TEST_F(PeerSiteIpset, RealEngineTakesBatches)
{
    Engine();
    // No super set is made: the batches work on the LAN set by name and do not need its
    // membership.
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("vpn1_cpe_5_6_lan1_dyn", 8192), 0);
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 8192), 0);
    char set[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
    char lpm[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
    size_t setLen = 0;
    size_t lpmLen = 0;
    // The second round adds the same prefixes again, so its batches meet "already exists" from the
    // real engine and must still pass.
    for (uint32_t round = 0; round < 2; round++) {
        for (uint32_t i = 0; i < 300; i++) {
            QN_CONF_IP_MASK p = {};
            p.Ip = 0x0a000000u | (i << 8);
            p.Mask = 24;
            ASSERT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 1, &p, sizeof(set), set, &setLen), 0);
            ASSERT_EQ(QN_LPMIpsetMultiCmdJoinAndExec(1, 1, &p, 9, sizeof(lpm), lpm, &lpmLen), 0);
        }
        // IPv4 and IPv6 lines share one batch and one set.
        QN_CONF_IP_MASK p6 = V6("2001:db8:1::", 48);
        ASSERT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 1, &p6, sizeof(set), set, &setLen), 0);
        ASSERT_EQ(QN_IpsetMultiCmdFlush(sizeof(set), set, &setLen, TRUE), 0) << "round " << round;
        ASSERT_EQ(QN_IpsetMultiCmdFlush(sizeof(lpm), lpm, &lpmLen, TRUE), 0) << "round " << round;
    }
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_cpe_5_6_lan1_dyn", "10.0.0.1"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_cpe_5_6_lan1_dyn", "10.1.43.7"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_cpe_5_6_lan1_dyn", "10.1.44.1"), -ENOENT);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_cpe_5_6_lan1_dyn", "2001:db8:1::5"), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_LPMPolicy", "10.1.43.7"), 0);

    QN_CONF_IP_MASK gone = V4("10.200.0.0", 16);
    QN_CONF_IP_MASK first = V4("10.0.0.0", 24);
    ASSERT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 3, &gone, sizeof(set), set, &setLen), 0);
    ASSERT_EQ(QN_IpsetMultiCmdJoinAndExec("vpn1_cpe_5_6_lan1_dyn", 3, &first, sizeof(set), set, &setLen), 0);
    EXPECT_EQ(QN_IpsetMultiCmdFlush(sizeof(set), set, &setLen, TRUE), 0) << "an absent prefix does not fail";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_cpe_5_6_lan1_dyn", "10.0.0.1"), -ENOENT);
    EXPECT_EQ(QN_AgentAlarmGet().LPM, 0u);
}

TEST(SiteIpsetNames, BuildTable)
{
    const std::string id36 = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        const char *Name;
        bool Super;
        std::string Id;
        uint32_t Vpn;
        int Dir;
        uint32_t Policy;
        size_t Size;
        int Ret;
        const char *Text;
    };
    // "siteIpset_" has 10 characters: 53 more make 63, which fit in 64 bytes with the terminator,
    // and 54 do not. The super name for VPN 3 and policy 77 has 27 characters, so a size of 27 is
    // refused and 28 is enough.
    const Case cases[] = {
        {"site set", false, id36, 0, 0, 0, 64, 0, "siteIpset_0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"site set filling 63 characters", false, std::string(53, 'a'), 0, 0, 0, 64, 0, nullptr},
        {"site set one too long", false, std::string(54, 'a'), 0, 0, 0, 64, -EOVERFLOW, nullptr},
        {"site set, tiny buffer", false, "x", 0, 0, 0, 5, -EOVERFLOW, nullptr},
        {"source super", true, "", 3, 0, 77, 64, 0, "vpn3_src_super_siteIpset_77"},
        {"destination super", true, "", 4294967295u, 1, 4294967295u, 64, 0,
         "vpn4294967295_dst_super_siteIpset_4294967295"},
        {"no such direction", true, "", 3, 2, 77, 64, -EINVAL, nullptr},
        {"super, short buffer", true, "", 3, 0, 77, 27, -EOVERFLOW, nullptr},
        {"super, exact buffer", true, "", 3, 0, 77, 28, 0, "vpn3_src_super_siteIpset_77"},
    };
    for (const Case &c : cases) {
        char buf[64] = {};
        // Size may be smaller than buf, which tests a short buffer without needing one per row.
        // The cast lets a row pass direction 2, which has no name.
        int ret = c.Super ? QN_SuperSiteIpsetNameGet(c.Vpn, static_cast<QN_SITE_IPSET_DIRECTION>(c.Dir), c.Policy, buf,
                                                     c.Size)
                          : QN_SiteIpsetNameGet(c.Id.c_str(), buf, c.Size);
        EXPECT_EQ(ret, c.Ret) << c.Name;
        // Null for the refused rows and for the 63-character name: there the return code alone is
        // checked.
        if (c.Text != nullptr) {
            EXPECT_STREQ(buf, c.Text) << c.Name;
        }
    }
}

// The IMC queries against the set engine (IMC serves root only).
TEST_F(PeerSiteIpset, EngineQueries)
{
    // Comes before Engine(), so that a skipped test leaves nothing to take down.
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    Engine();
    ASSERT_TRUE(peer_.StartImc());
    const char *set = "siteIpset_abc";
    // Neither start value is one the queries would return at this point, so a write on failure
    // would show.
    uint64_t version = 1;
    uint32_t num = 9;
    EXPECT_EQ(QN_AgentGetIpsetVersionByName(set, &version), -ENOENT);
    EXPECT_EQ(version, 1u) << "untouched on failure";
    EXPECT_LT(QN_AgentGetIpsetNumberByName(set, &num), 0);
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(set, 1024), 0);
    EXPECT_EQ(QN_AgentGetIpsetVersionByName(set, &version), 0);
    EXPECT_EQ(version, 0u);
    // A version above 32 bits, which would come back as 0 if it were cut anywhere on the way.
    ASSERT_EQ(QN_RTCIpsetSetVersion(set, 1ULL << 40), 0);
    EXPECT_EQ(QN_AgentGetIpsetVersionByName(set, &version), 0);
    EXPECT_EQ(version, 1ULL << 40);
    ASSERT_EQ(QN_RTCIpsetAddEntry(set, "10.1.0.0/16"), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry(set, "2001:db8::/32"), 0);
    EXPECT_EQ(QN_AgentGetIpsetNumberByName(set, &num), 0);
    EXPECT_EQ(num, 2u);

    struct Case {
        const char *Name;
        QN_CONF_IP_MASK Net;
        int Ret;
    };
    const Case cases[] = {
        {"the network itself", V4("10.1.0.0", 16), 0},  {"a network inside it", V4("10.1.2.0", 24), -ENOENT},
        {"v6 network itself", V6("2001:db8::", 32), 0}, {"v6 other length", V6("2001:db8::", 48), -ENOENT},
        {"elsewhere", V4("192.168.0.0", 16), -ENOENT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_AgentIpsetTestStrictEntry(set, &c.Net), c.Ret) << c.Name;

    // One character more than the 63 that fit in a 64-byte name. The three queries must refuse it
    // and not ask for a cut name, which could belong to another set.
    const std::string longName(64, 's');
    QN_CONF_IP_MASK n = V4("10.1.0.0", 16);
    EXPECT_EQ(QN_AgentGetIpsetVersionByName(longName.c_str(), &version), -EOVERFLOW);
    EXPECT_EQ(QN_AgentGetIpsetNumberByName(longName.c_str(), &num), -EOVERFLOW);
    EXPECT_EQ(QN_AgentIpsetTestStrictEntry(longName.c_str(), &n), -EOVERFLOW);
}

// Copies the names, so the result stays valid after the list is released. The entries remain the
// caller's to free.
std::vector<std::string> Names(QN_LIST_HEAD *Head)
{
    std::vector<std::string> out;
    QN_SubIpsetNameEntry *e;
    QN_ListForEachEntry(e, Head, List)
    {
        out.push_back(e->Name);
    }
    return out;
}

TEST(SuperMemberReply, HandlerTable)
{
    // A reply: the 84-byte head with its entry count, then Names.size() names of 64 bytes.
    auto reply = [](uint32_t Count, const std::vector<std::string> &Names, size_t Extra) {
        // Extra adds bytes behind the names: two names and 63 bytes make 275, one short of the 276
        // that three names need. The zero fill ends each name shorter than 64 bytes.
        std::vector<uint8_t> r(84 + 64 * Names.size() + Extra, 0);
        // The count is passed apart from Names, so that a row can claim more names than the reply
        // carries.
        memcpy(r.data() + 72, &Count, 4);
        for (size_t i = 0; i < Names.size(); i++)
            memcpy(r.data() + 84 + 64 * i, Names[i].data(), std::min<size_t>(64, Names[i].size()));
        return r;
    };
    struct Case {
        const char *Name;
        std::vector<uint8_t> Reply;
        int Ret;
        std::vector<std::string> Members;
    };
    // The count 0xffffffff checks the size arithmetic: 84 + 64 * 0xffffffff is 20 in 32 bits,
    // which a reply of 148 bytes would satisfy, so the product has to be formed in a wider type or
    // bounded first.
    const Case cases[] = {
        {"head cut", std::vector<uint8_t>(83, 0), -EINVAL, {}},
        {"no member", reply(0, {}, 0), 0, {}},
        {"two members, last first", reply(2, {"a_set", "b_set"}, 0), 0, {"b_set", "a_set"}},
        {"trailing bytes ignored", reply(1, {"a_set"}, 7), 0, {"a_set"}},
        {"fewer names than counted", reply(3, {"a_set", "b_set"}, 63), -EINVAL, {}},
        {"count near the top of u32", reply(0xffffffffu, {"a_set"}, 0), -EINVAL, {}},
        {"a 64-byte name is cut to stay a text", reply(1, {std::string(64, 'n')}, 0), 0, {std::string(63, 'n')}},
    };
    for (const Case &c : cases) {
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        EXPECT_EQ(_QN_AgentGetIpsetNameBySuperIpset(c.Reply.data(), c.Reply.size(), &head), c.Ret) << c.Name;
        // The refused replies must leave the list empty: a reply that counts three names and holds
        // two adds neither of them.
        EXPECT_EQ(Names(&head), c.Members) << c.Name;
        QN_AgentSubIpsetNameEntryListRelease(&head);
        EXPECT_TRUE(QN_ListEmpty(&head)) << c.Name;
    }
}

TEST_F(PeerSiteIpset, EngineSuperMembers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    Engine();
    ASSERT_TRUE(peer_.StartImc());
    QN_LIST_HEAD head;
    QN_InitListHead(&head);
    EXPECT_LT(QN_AgentGetSubnetIpsetBySuperIpset("vpn1_src_super_siteIpset_4", &head), 0) << "no such set";
    EXPECT_TRUE(QN_ListEmpty(&head));
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_src_super_siteIpset_4", 64), 0);
    EXPECT_EQ(QN_AgentGetSubnetIpsetBySuperIpset("vpn1_src_super_siteIpset_4", &head), 0);
    EXPECT_TRUE(QN_ListEmpty(&head));
    for (const char *m : {"siteIpset_a", "siteIpset_b"}) {
        ASSERT_EQ(QN_RTCIpsetHashNetCreate(m, 1024), 0);
        ASSERT_EQ(QN_RTCIpsetAddSubIpset("vpn1_src_super_siteIpset_4", m), 0);
    }
    ASSERT_EQ(QN_AgentGetSubnetIpsetBySuperIpset("vpn1_src_super_siteIpset_4", &head), 0);
    std::vector<std::string> got = Names(&head);
    // The order of the members is the engine's own, so the names are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"siteIpset_a", "siteIpset_b"}));
    QN_AgentSubIpsetNameEntryListRelease(&head);
    EXPECT_TRUE(QN_ListEmpty(&head));
}

TEST(DynRtAlarm, FirstFailureOfEachAreaIsKept)
{
    struct Case {
        const char *Name;
        void (*Latch)(int32_t);
        // A pointer to the member that Latch writes, so that one loop can check the four areas.
        uint32_t QN_AGENT_ALARM::*Field;
    };
    const Case cases[] = {
        {"persistent", QN_AgentAlarmPersistentError, &QN_AGENT_ALARM::Persistent},
        {"ipset", QN_AgentAlarmIpsetError, &QN_AGENT_ALARM::Ipset},
        {"LPM", QN_AgentAlarmLPMError, &QN_AGENT_ALARM::LPM},
        {"system route", QN_AgentAlarmSystemRtError, &QN_AGENT_ALARM::SystemRt},
    };
    // 0 and positive values are no failure and leave the field at 0. -ENOENT is then stored as a
    // positive number, and the later -EIO and INT32_MIN do not replace it.
    for (const Case &c : cases) {
        QN_AgentAlarmInit();
        c.Latch(0);
        c.Latch(5);
        EXPECT_EQ(QN_AgentAlarmGet().*c.Field, 0u) << c.Name;
        c.Latch(-ENOENT);
        c.Latch(-EIO);
        EXPECT_EQ(QN_AgentAlarmGet().*c.Field, static_cast<uint32_t>(ENOENT)) << c.Name;
        c.Latch(INT32_MIN);
        EXPECT_EQ(QN_AgentAlarmGet().*c.Field, static_cast<uint32_t>(ENOENT)) << c.Name;
        // The sum over the four fields equals the one stored code, so the other three are still 0.
        QN_AGENT_ALARM a = QN_AgentAlarmGet();
        EXPECT_EQ(a.Persistent + a.Ipset + a.LPM + a.SystemRt, static_cast<uint32_t>(ENOENT)) << "one area only";
    }
    QN_AgentAlarmInit();
    // -INT32_MIN does not fit in int32_t, so the value has to be negated as an unsigned or wider
    // number to give 2147483648.
    QN_AgentAlarmLPMError(INT32_MIN);
    EXPECT_EQ(QN_AgentAlarmGet().LPM, 2147483648u);
    QN_AgentAlarmInit();
    QN_AGENT_ALARM a = QN_AgentAlarmGet();
    EXPECT_EQ(a.Persistent | a.Ipset | a.LPM | a.SystemRt, 0u);
}

} // namespace
