// The full-configuration transaction over the connection layer's tables: what its end deletes
// and keeps, a second start, the keepalive that abandons a stalled transaction on a controlled
// clock, an end with nothing running, a failing participant, and the state outside init and exit.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/log_capture.h"

namespace {

std::atomic<uint64_t> s_NowMs{1000000};

uint64_t TestNow(void)
{
    return s_NowMs.load();
}

int Imc(uint16_t Op, const void *Payload, size_t Len)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_QNCONN, Op);
    EXPECT_EQ(QN_ImcSafeSetRequestPayload(m, Payload, Len), 0);
    _QNCon_ImcConf(m);
    int ret = QN_ImcReplyHdr(m)->RetCode;
    QN_FlexMsgFree(m);
    return ret;
}

int AddLink(uint32_t Id)
{
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, QN_ConnNetIdGet(), Id);
    c.Flags = QN_CONF_LINK_ROLE;
    c.LocalSitePort = static_cast<uint16_t>(6000 + Id);
    c.PeerSitePort = 6500;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 2;
    c.KeepaliveTimeout = 8;
    return Imc(QN_IMC_TYPE_CONN_ADD_LINK, &c, sizeof(c));
}

int AddCpe(uint32_t Site)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_CPE;
    e.CustomerId = 9;
    e.SiteId = Site;
    e.VpnId = 1;
    e.SiteIpId = 1;
    e.Ip4Addr = 0x0a000009;
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    return Imc(QN_IMC_TYPE_CONN_ADD_CPEIP, &e, sizeof(e));
}

uint32_t ConnId(uint32_t Label)
{
    return QN_ConfConnIdWord(Label, 0, 0);
}

int AddConn(uint32_t Label)
{
    QN_CONF_CONN c;
    memset(&c, 0, sizeof(c));
    c.IdWord = ConnId(Label);
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    c.ProtoVersion = 2;
    return Imc(QN_IMC_TYPE_CONN_ADD_TUNNEL, &c, sizeof(c));
}

std::set<uint32_t> Links()
{
    std::set<uint32_t> out;
    for (uint32_t id = 1; id <= 3; id++) {
        QN_LINK *l = QN_LinkGet(QN_ConnNetIdGet(), id);
        if (l != nullptr)
            out.insert(id);
        QN_LinkPut(l);
    }
    return out;
}

std::set<uint32_t> CpeSites()
{
    std::set<uint32_t> out;
    QN_HOST_INFO_LIST *l = QN_CpeIfTblDup(nullptr);
    for (const QN_HOST_INFO_COPY &h : *l)
        if (!h.Ifs.empty())
            out.insert(h.SiteId);
    QN_PopIfTblDupFree(l);
    return out;
}

std::set<uint32_t> Conns()
{
    std::set<uint32_t> out;
    for (uint32_t label = 1; label <= 9; label++)
        if (QN_ConnStateGet(ConnId(label)) >= 0)
            out.insert(label);
    return out;
}

class FullConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        // Connections leave through WAN 1 on the default shaper.
        ASSERT_EQ(QN_NetIoMemModRegister(), 0);
        ASSERT_EQ(QN_IfTblInit(), 0);
        ASSERT_EQ(QN_LanTblInit(), 0);
        ASSERT_EQ(QN_WanTblInit(), 0);
        ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
        QN_CONF_IF ifc;
        memset(&ifc, 0, sizeof(ifc));
        strncpy(ifc.CommConf.IfName, "eth8", sizeof(ifc.CommConf.IfName) - 1);
        ifc.CommConf.IpMulti.IpCnt = 1;
        ifc.CommConf.IpMulti.Ip[0] = 0x0AD40001;
        ifc.CommConf.IpMulti.Mask[0] = 30;
        ifc.Mtu = 1500;
        ASSERT_EQ(QN_IfConf(&ifc), 0);
        QN_CONF_WAN w = {};
        w.CommConf.WanId = 1;
        w.CommConf.ShaperId = 0;
        strncpy(w.PhyIfName, "eth8", sizeof(w.PhyIfName) - 1);
        ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
        ASSERT_EQ(QN_ConnInit(0), 0);
        ASSERT_EQ(QN_DpFullConfigInit(), 0);
        QN_DpFullConfigClockSet(TestNow);
        // Two of each before any transaction.
        for (uint32_t i : {1U, 2U}) {
            ASSERT_EQ(AddLink(i), 0);
            ASSERT_EQ(AddCpe(i), 0);
        }
        for (uint32_t label : {5U, 6U})
            ASSERT_EQ(AddConn(label), 0);
    }
    void TearDown() override
    {
        QN_DpFullConfigClockSet(nullptr);
        QN_DpFullConfigExit();
        QN_ConnExit();
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        QN_NetIoMemModUnregister();
        QN_IPSetExit();
    }
    qntest::LogCapture log_{QN_LOG_MOD_QNCONN, QN_LOG_MOD_DEFAULT};
};

enum StepKind { kStart, kEnd, kKeepalive, kAdvanceMs, kResendLink, kResendCpe, kResendConn, kNewLink };
struct Step {
    StepKind Kind;
    int64_t Arg; // milliseconds, or the object's id
};

// Each row starts from links 1 and 2, CPE sites 1 and 2 and connections 5 and 6, runs its steps
// and then one end.
TEST_F(FullConfigTest, WhatTheEndDeletesAndKeeps)
{
    using S = std::set<uint32_t>;
    struct Row {
        const char *What;
        std::vector<Step> Steps;
        bool RunningBeforeEnd;
        int EndCode;
        S WantLinks, WantCpes, WantConns;
    } rows[] = {
        {"resent objects and new ones stay, the rest goes",
         {{kStart, 0}, {kResendLink, 1}, {kNewLink, 3}, {kResendCpe, 2}, {kResendConn, 5}},
         true,
         0,
         {1, 3},
         {2},
         {5}},
        {"nothing resent: everything goes", {{kStart, 0}}, true, 0, {}, {}, {}},
        {"an end without a start deletes nothing",
         {},
         false,
         QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG,
         {1, 2},
         {1, 2},
         {5, 6}},
        {"a second start takes a new snapshot: what the first saw resent counts no more",
         {{kStart, 0}, {kResendLink, 1}, {kResendCpe, 1}, {kResendConn, 5}, {kStart, 0}, {kResendLink, 2}},
         true,
         0,
         {2},
         {},
         {}},
        {"a keepalive just under 60 s keeps the transaction",
         {{kStart, 0}, {kAdvanceMs, 59999}, {kKeepalive, 0}, {kResendLink, 2}},
         true,
         0,
         {2},
         {},
         {}},
        {"the first keepalive 60 s or more after the start abandons it without deleting",
         {{kStart, 0}, {kAdvanceMs, 30000}, {kKeepalive, 0}, {kAdvanceMs, 30000}, {kKeepalive, 0}},
         false,
         QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG,
         {1, 2},
         {1, 2},
         {5, 6}},
        {"a clock stepping back as far counts the same",
         {{kStart, 0}, {kAdvanceMs, -60000}, {kKeepalive, 0}},
         false,
         QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG,
         {1, 2},
         {1, 2},
         {5, 6}},
        {"a second start renews the start time",
         {{kStart, 0}, {kAdvanceMs, 50000}, {kStart, 0}, {kAdvanceMs, 50000}, {kKeepalive, 0}},
         true,
         0,
         {},
         {},
         {}},
        {"a keepalive while idle changes nothing",
         {{kAdvanceMs, 120000}, {kKeepalive, 0}},
         false,
         QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG,
         {1, 2},
         {1, 2},
         {5, 6}},
    };
    bool first = true;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        for (const Step &s : r.Steps) {
            switch (s.Kind) {
            case kStart:
                ASSERT_EQ(QN_DpFullConfigStart(), 0);
                break;
            case kEnd:
                break;
            case kKeepalive:
                QN_DpFullConfigCheckAndHandleTimeout();
                break;
            case kAdvanceMs:
                s_NowMs.fetch_add(static_cast<uint64_t>(s.Arg));
                break;
            case kResendLink:
            case kNewLink:
                ASSERT_EQ(AddLink(static_cast<uint32_t>(s.Arg)), 0);
                break;
            case kResendCpe:
                ASSERT_EQ(AddCpe(static_cast<uint32_t>(s.Arg)), 0);
                break;
            case kResendConn:
                ASSERT_EQ(AddConn(static_cast<uint32_t>(s.Arg)), 0);
                break;
            }
        }
        EXPECT_EQ(QN_DpFullConfigIsRuning(), r.RunningBeforeEnd);
        EXPECT_EQ(QN_DpFullConfigOps()->IsRunning(), r.RunningBeforeEnd);
        EXPECT_EQ(QN_DpFullConfigEnd(), r.EndCode);
        EXPECT_FALSE(QN_DpFullConfigIsRuning());
        EXPECT_EQ(Links(), r.WantLinks);
        EXPECT_EQ(CpeSites(), r.WantCpes);
        EXPECT_EQ(Conns(), r.WantConns);
        // Every snapshot is empty again, whichever way the transaction ended.
        EXPECT_EQ(QN_TempIdTableCount(0), 0U);
        EXPECT_EQ(QN_TempIdTableCount(1), 0U);
        EXPECT_EQ(QN_HostInfoFullConfigCount(1), 0U);
    }
}

// The coordinator's own lines, in order, for a duplicate start, an end and an unexpected end.
TEST_F(FullConfigTest, LogLines)
{
    ASSERT_EQ(QN_DpFullConfigStart(), 0);
    ASSERT_EQ(QN_DpFullConfigStart(), 0);
    ASSERT_EQ(QN_DpFullConfigEnd(), 0);
    ASSERT_EQ(QN_DpFullConfigEnd(), QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG);
    const std::vector<std::string> want = {
        "Receive full config start message.",
        "Start full config succeeded.",
        "Receive full config start message.",
        "Receive duplicate full config start messages, clear relevant data, and restart full config.",
        "Stop full config.",
        "Start full config succeeded.",
        "Receive full config end message.",
        "End full config succeeded.",
        "Receive full config end message.",
        "The current state is not full config, should not receive end message.",
    };
    std::vector<std::string> got;
    for (const std::string &l : log_.Lines())
        for (const std::string &w : want)
            if (l.find(w) != std::string::npos) {
                got.push_back(w);
                break;
            }
    EXPECT_EQ(got, want);
}

// A start whose link step fails (the current net is gone) answers -11002: from idle it stays
// idle and a following end deletes nothing; after a running start the transaction runs on.
TEST_F(FullConfigTest, AFailingParticipantEndsTheStart)
{
    ASSERT_EQ(QNCon_NetDelete(QN_ConnNetIdGet()), 0);
    EXPECT_EQ(QN_DpFullConfigStart(), QN_ERR_NONET);
    EXPECT_EQ(log_.Count("Failed to start link full config."), 1);
    EXPECT_EQ(log_.Count("Start full config succeeded."), 0);
    EXPECT_FALSE(QN_DpFullConfigIsRuning());
    EXPECT_EQ(QN_DpFullConfigEnd(), QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG);
    EXPECT_EQ(Conns(), (std::set<uint32_t>{5, 6})) << "the connections' snapshot deleted nothing";
    EXPECT_EQ(CpeSites(), (std::set<uint32_t>{1, 2}));

    ASSERT_EQ(QNCon_NetAdd(QN_ConnNetIdGet(), 1, 0), 0);
    ASSERT_EQ(AddLink(1), 0);
    ASSERT_EQ(QN_DpFullConfigStart(), 0);
    ASSERT_EQ(QNCon_NetDelete(QN_ConnNetIdGet()), 0);
    EXPECT_EQ(QN_DpFullConfigStart(), QN_ERR_NONET);
    EXPECT_TRUE(QN_DpFullConfigIsRuning()) << "a failed duplicate start leaves it running";
    ASSERT_EQ(AddConn(5), 0);
    EXPECT_EQ(QN_DpFullConfigEnd(), 0);
    EXPECT_EQ(Conns(), (std::set<uint32_t>{5}));
}

// Outside init and exit the coordinator answers "not running", refuses a start and deletes
// nothing; exit itself deletes nothing either, and a repeated init changes nothing.
TEST_F(FullConfigTest, OutsideInitAndExit)
{
    ASSERT_EQ(QN_DpFullConfigStart(), 0);
    EXPECT_TRUE(QN_DpFullConfigIsRuning());
    QN_DpFullConfigExit();
    EXPECT_FALSE(QN_DpFullConfigIsRuning());
    EXPECT_FALSE(QN_DpFullConfigOps()->IsRunning());
    EXPECT_EQ(QN_DpFullConfigStart(), -EPERM);
    EXPECT_EQ(QN_DpFullConfigEnd(), QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG);
    QN_DpFullConfigCheckAndHandleTimeout();
    EXPECT_EQ(Links(), (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(Conns(), (std::set<uint32_t>{5, 6}));
    // An add while the coordinator is gone strikes nothing and fails nothing.
    EXPECT_EQ(AddLink(3), 0);
    ASSERT_EQ(QN_DpFullConfigInit(), 0);
    EXPECT_FALSE(QN_DpFullConfigIsRuning()) << "a new init starts idle";
    // A second init while inited keeps the lock and the open transaction.
    ASSERT_EQ(QN_DpFullConfigStart(), 0);
    ASSERT_EQ(QN_DpFullConfigInit(), 0);
    EXPECT_TRUE(QN_DpFullConfigIsRuning());
    EXPECT_EQ(QN_DpFullConfigEnd(), 0);
}

} // namespace
