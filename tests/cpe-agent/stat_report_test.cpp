// The statistics report: the rate buffer (hash key, rate and smoothing sequences on a driven
// clock), the fit rule and the fragment messages, the collectors against records packed at
// their offsets, the report builder's fragments as they reach the send queue, and the thread's
// start and stop.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include <string>
#include <vector>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "cpe-agent/src/modules/stats/stat_vpn_list.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "cpe-agent/src/services/base_conf.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_query.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

uint64_t g_Now = 0;
uint64_t TestClock(void)
{
    return g_Now;
}

// The report buffer, initialised for each test on a clock the test drives.
class StatBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QN_StatsSetClock(TestClock);
        ASSERT_EQ(_QN_StatsReportBufferInit(), 0);
    }
    void TearDown() override
    {
        _QN_StatsReportBufferRelease();
        _QN_StatsSetClock(nullptr);
    }
};

TEST(StatHashKey, NamesLandInTheirChain)
{
    struct Case {
        const char *Name;
        uint32_t Key;
    } cases[] = {{"abc", 1279}};
    for (const Case &c : cases)
        EXPECT_EQ(_QN_StatsReportBufferHashKeyCalcu(c.Name, strlen(c.Name), 12), c.Key) << c.Name;
}

TEST_F(StatBuffer, HashedNodeSitsInTheChainOfItsKey)
{
    InterfaceStats s;
    interface_stats__init(&s);
    g_Now = 100;
    _QN_CalculateListStatsRate(&s, "abc", QN_CONN_STATS);
    ASSERT_NE(g_StatsReportBuf.ConnHead.HashHead, nullptr);
    ASSERT_FALSE(QN_HlistEmpty(&g_StatsReportBuf.ConnHead.HashHead[1279]));
    EXPECT_STREQ(QN_HlistEntry(g_StatsReportBuf.ConnHead.HashHead[1279].next, QN_STATS_REPORT_BUF_NODE, HList)->Name,
                 "abc");
}

// One object sampled again and again: the counters handed over, the clock at each sample, and
// what comes back.
TEST_F(StatBuffer, RateSequences)
{
    struct Step {
        uint64_t Now;
        uint64_t RxBytes;
        uint64_t RxBps;
        bool HasSmooth;
        uint64_t Smooth;
        bool HasInc;
        uint64_t Inc;
    } steps[] = {
        {100, 0, 0, false, 0, false, 0},             // first sample: nothing but the node
        {110, 10000, 1000, true, 1000, true, 10000}, // no smoothed value yet: the rate itself
        {120, 30000, 2000, true, 1125, true, 20000}, // 2000/8 + 1000*7/8
        {130, 30000, 0, true, 984, true, 0},         // unchanged: rate 0, increment 0
        {140, 500, 0, true, 861, false, 0},          // counter fell (restart): no increment
        {140, 900, 0, true, 0, false, 0},            // same second: rates 0, smoothing restarts
        {150, 10900, 1000, true, 1000, true, 10000},
        {120, 20000, 0, true, 0, false, 0}, // clock set back
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step &st = steps[i];
        g_Now = st.Now;
        InterfaceStats s;
        interface_stats__init(&s);
        s.rxbytes = st.RxBytes;
        _QN_CalculateListStatsRate(&s, "wan0", QN_WAN_STATS);
        EXPECT_EQ(s.rxbps, st.RxBps) << i;
        EXPECT_EQ(static_cast<bool>(s.has_smoothrxbps), st.HasSmooth) << i;
        EXPECT_EQ(s.smoothrxbps, st.Smooth) << i;
        EXPECT_EQ(static_cast<bool>(s.has_incrxbytes), st.HasInc) << i;
        if (st.HasInc) {
            EXPECT_EQ(s.incrxbytes, st.Inc) << i;
        }
    }
}

TEST_F(StatBuffer, PoliciesTrackRealSendAndOtherTypesMakeNoNode)
{
    g_Now = 10;
    InterfaceStats s;
    interface_stats__init(&s);
    s.txbytesrealsend = 100;
    _QN_CalculateListStatsRate(&s, "1001_7", QN_POLICY_STATS);
    g_Now = 20;
    s.txbytesrealsend = 1100;
    _QN_CalculateListStatsRate(&s, "1001_7", QN_POLICY_STATS);
    EXPECT_EQ(s.txrealsendbps, 100u);
    for (uint32_t t : {uint32_t{QN_LINK_DIAG_STATS}, uint32_t{QN_STATS_MAX}, uint32_t{200}}) {
        _QN_CalculateListStatsRate(&s, "x", t);
        EXPECT_EQ(_QN_GetStatsNodeFromList("x", &g_StatsReportBuf.WanHead), nullptr);
    }
}

TEST_F(StatBuffer, LongNamesFindTheNodeTheyMade)
{
    const std::string name(40, 'n');
    InterfaceStats s;
    interface_stats__init(&s);
    g_Now = 1;
    _QN_CalculateListStatsRate(&s, name.c_str(), QN_LAN_STATS);
    g_Now = 2;
    _QN_CalculateListStatsRate(&s, name.c_str(), QN_LAN_STATS);
    EXPECT_TRUE(s.has_smoothrxbps); // the second sample updated the first node
    size_t nodes = 0;
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, &g_StatsReportBuf.LanHead.ListHead) nodes++;
    EXPECT_EQ(nodes, 1u);
}

TEST(StatBufferInit, AFailedHeadStopsAndReleaseUndoesWhatWasDone)
{
    g_StatsReportBuf.ConnHead.Type = QN_STATS_UNKNOW_TYPE;
    EXPECT_EQ(_QN_StatsReportBufferInit(), -EINVAL);
    _QN_StatsReportBufferRelease(); // frees the WAN list, skips the rest, logs the bad head
    g_StatsReportBuf.ConnHead.Type = QN_STATS_HLIST_TYPE;
    ASSERT_EQ(_QN_StatsReportBufferInit(), 0);
    _QN_StatsReportBufferRelease();
    EXPECT_EQ(g_StatsReportBuf.LinkHead.HashHead, nullptr);
}

// A message whose arena keeps exactly Free bytes.
QN_MSG *MsgWithFree(uint32_t Free)
{
    if (QN_CommClientMemModuleRegister() != 0)
        return nullptr;
    QN_MSG *m = QN_AllocMsg();
    if (m == nullptr)
        return nullptr;
    // Pieces start on the arena's boundary: the one taken here ends where Free bytes remain.
    const uint32_t start = (m->Pos + QN_MSG_FIELD_ALIGN - 1) / QN_MSG_FIELD_ALIGN * QN_MSG_FIELD_ALIGN;
    const uint32_t end = QN_MSG_FIELD_ARENA_SIZE - Free;
    if (end < start || QN_GetMsgFieldBuffer(m, end - start) == nullptr || QN_GetMsgBufferFreeSize(m) != Free) {
        QN_FreeMsg(m);
        return nullptr;
    }
    return m;
}

TEST(StatFitRule, ItemsFitBeyondTheReserve)
{
    g_CpuNum = 4;
    _QN_CalculateStatsPbMsgSize();
    EXPECT_EQ(_QN_StatsItemPbMsgSize(QN_STATS_TYPE_CONN), 1456u);
    EXPECT_EQ(_QN_StatsItemPbMsgSize(QN_STATS_TYPE_DEV), 100u);
    struct Case {
        uint32_t Free;
        uint32_t Type;
        BOOL Fits;
        uint32_t Num;
    } cases[] = {
        {67736, QN_STATS_TYPE_WAN, FALSE, 1}, // 65536 + 2200: not strictly more
        {67744, QN_STATS_TYPE_WAN, TRUE, 1},
        {65536 + 3 * 2200, QN_STATS_TYPE_WAN, TRUE, 3},
        {65536, QN_STATS_TYPE_LAN, FALSE, 0},
        {65528, QN_STATS_TYPE_POLICY, FALSE, 0},
        {65536 + 1456 * 2 + 8, QN_STATS_TYPE_CONN, TRUE, 2},
    };
    for (const Case &c : cases) {
        QN_MSG *m = MsgWithFree(c.Free);
        ASSERT_NE(m, nullptr) << c.Free;
        EXPECT_EQ(_QN_CheckIfSpaceEnoughForOneItem(m, c.Type), c.Fits) << c.Free;
        uint32_t num = 77;
        EXPECT_EQ(_QN_CalculateStatsPbMsgFreeStatsItemNum(m, c.Type, &num), 0);
        EXPECT_EQ(num, c.Num) << c.Free;
        QN_FreeMsg(m);
    }
    QN_MSG *m = QN_AllocMsg();
    ASSERT_NE(m, nullptr);
    uint32_t num = 77;
    EXPECT_FALSE(_QN_CheckIfSpaceEnoughForOneItem(m, QN_STATS_TYPE_MAX));
    EXPECT_EQ(_QN_CalculateStatsPbMsgFreeStatsItemNum(m, QN_STATS_TYPE_MAX, &num), -EINVAL);
    EXPECT_EQ(num, 77u);
    QN_FreeMsg(m);
}

// ---- fragments as they reach the send queue ----

struct Sent {
    uint16_t Type;
    PayloadType *Payload;
};

class StatQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        ASSERT_EQ(0, QN_LibrtcMemModuleEnsure());
        QN_InitMsgQueue();
        QN_FlushMsgQueue();
        g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
        g_CpuNum = 4;
        _QN_CalculateStatsPbMsgSize();
        _QN_StatsSetClock(TestClock);
        ASSERT_EQ(_QN_StatsReportBufferInit(), 0);
        saved_ = *_QN_AgentStatGetCreateOps();
    }
    void TearDown() override
    {
        for (Sent &s : sent_)
            payload_type__free_unpacked(s.Payload, nullptr);
        _QN_AgentStatSetCreateOpsTable(&saved_);
        _QN_StatsReportBufferRelease();
        _QN_StatsSetClock(nullptr);
        QN_FlushMsgQueue();
        g_AgentStatus.store(QN_AGENT_STATUS_LOGIN);
    }
    // Every frame queued so far, decoded.
    const std::vector<Sent> &Drain()
    {
        while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
            const size_t hs = sizeof(QN_MSG_HEADER_V2);
            QN_MSG_HEADER_V2 h;
            memcpy(&h, n->Data, sizeof(h));
            PayloadType *p = payload_type__unpack(nullptr, n->Len - hs, n->Data + hs);
            EXPECT_NE(p, nullptr);
            if (p != nullptr)
                sent_.push_back({h.Type, p});
            QN_CommClientMemFree(n);
        }
        return sent_;
    }
    // A message of the cycle's shape: fragment 0 with element 0.
    static QN_MSG *FirstFragment(uint64_t Timestamp)
    {
        QN_MSG *m = _QN_CreateStatsMsg(0);
        if (m == nullptr)
            return nullptr;
        StatsReportV2C2O *e = QnArenaNew(m, stats_report_v2__c2_o__init);
        e->timestamp = Timestamp;
        m->Payload->msgbase->statsreportv2[0] = e;
        m->Payload->msgbase->n_statsreportv2 = 1;
        return m;
    }
    static void SendLast(QN_MSG *m)
    {
        m->Payload->fraginfo->endflag = TRUE;
        ASSERT_EQ(QN_SendMsg(m, m->Payload->msgbase, QN_STATS_MSG_TYPE, 0, nullptr), 0);
    }
    std::vector<Sent> sent_;
    QN_AGENT_CREATE_REPORT_STAT saved_;
};

TEST_F(StatQueue, FragmentMessagesAreMadeEmptiedAndSentInTurn)
{
    QN_MSG *m = _QN_CreateStatsMsg(5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Payload->fraginfo->fragseq, 5u);
    EXPECT_FALSE(m->Payload->fraginfo->endflag);
    EXPECT_EQ(m->Payload->msgbase->n_statsreportv2, 0u);
    EXPECT_NE(m->Payload->msgbase->statsreportv2, nullptr);
    m->Payload->fraginfo->endflag = TRUE;
    ASSERT_EQ(_QN_ResetStatsMsg(&m, 6), 0);
    EXPECT_EQ(m->Payload->fraginfo->fragseq, 6u);
    EXPECT_TRUE(m->Payload->fraginfo->endflag);
    EXPECT_EQ(m->Payload->msgbase->statsreportv2, nullptr);
    QN_FreeMsg(m);
    QN_MSG *none = nullptr;
    ASSERT_EQ(_QN_ResetStatsMsg(&none, 3), 0);
    EXPECT_EQ(none->Payload->fraginfo->fragseq, 3u);
    // Sent and followed by the next number; outside RUNNING the gate refuses it and it is
    // freed here (the sanitizer build sees a double free or a leak otherwise).
    for (uint32_t status : {uint32_t{QN_AGENT_STATUS_RUNNING}, uint32_t{QN_AGENT_STATUS_RECONNECTING}}) {
        g_AgentStatus.store(status);
        uint32_t seq = 0;
        QN_MSG *next = _QN_SendMsgAndRecreateStatsMsg(none, &seq);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(seq, 4u);
        EXPECT_EQ(next->Payload->fraginfo->fragseq, 4u);
        none = next;
        none->Payload->fraginfo->fragseq = 3;
    }
    QN_FreeMsg(none);
    ASSERT_EQ(Drain().size(), 1u);
    EXPECT_EQ(sent_[0].Type, QN_STATS_MSG_TYPE);
    EXPECT_FALSE(sent_[0].Payload->fraginfo->endflag);
}

// Records packed at the offsets the datapath writes them.
QN_LIST_HEAD *ConnRecord(uint32_t VpnId, uint32_t Label, uint32_t Vni, uint32_t NetId, int32_t State,
                         uint8_t TcpTun = 0, uint8_t UdpTun = 0)
{
    const size_t bytes = sizeof(QN_RTCConnectionListNode) + (TcpTun + UdpTun) * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO);
    auto *n = static_cast<QN_RTCConnectionListNode *>(QN_LibrtcMemAlloc(bytes));
    memset(n, 0, bytes);
    uint8_t *rec = reinterpret_cast<uint8_t *>(&n->ConnInfo);
    memcpy(rec + QN_IMC_CONN_INFO_STATE_OFFSET, &State, 4);
    n->ConnInfo.Config.VpnId = VpnId;
    n->ConnInfo.Config.IdWord = (NetId << 24) | (Vni << 21) | Label;
    n->ConnInfo.Config.TcpTunNum = TcpTun;
    n->ConnInfo.Config.UdpTunNum = UdpTun;
    return &n->list;
}

QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode(QN_AGENT_MULTI_VPN_LIST_HEAD *List, uint32_t VpnId)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = _QN_CreateMultiVpnStatsNode();
    node->VpnId = VpnId;
    QN_ListAddTail(&node->List, &List->Head);
    List->VpnNum++;
    return node;
}

void AddConn(QN_AGENT_MULTI_VPN_LIST_NODE *Node, QN_LIST_HEAD *Rec)
{
    QN_ListAddTail(Rec, &Node->ConnList);
    Node->ConnNum++;
}

TEST_F(StatQueue, ASplitVpnContinuesAsAFurtherElementUnderOneTimestamp)
{
    QN_AGENT_CREATE_REPORT_STAT ops = {};
    ops.CreateConnStat = _QN_CreateConnStat;
    _QN_AgentStatSetCreateOpsTable(&ops);
    QN_AGENT_MULTI_VPN_LIST_HEAD list;
    list.VpnNum = 0;
    QN_InitListHead(&list.Head);
    QN_AGENT_MULTI_VPN_LIST_NODE *big = VpnNode(&list, 7);
    big->ActiveFlowNum = 42;
    for (uint32_t i = 0; i < 600; i++)
        AddConn(big, ConnRecord(7, 1000 + i, 0, 2, 3));
    AddConn(VpnNode(&list, 9), ConnRecord(9, 5, 1, 2, 3));
    const uint64_t ts = 1'700'000'000'123'456ULL;
    QN_MSG *m = FirstFragment(ts);
    ASSERT_NE(m, nullptr);
    uint32_t seq = 0;
    ASSERT_EQ(_QN_AgentFillVpnStatReport(&m, &seq, &list, ts), 0);
    EXPECT_TRUE(QN_ListEmpty(&list.Head));
    EXPECT_EQ(list.VpnNum, 0u);
    SendLast(m);
    _QN_ReleaseMultiVpnStatsList(&list);

    const std::vector<Sent> &frags = Drain();
    ASSERT_GE(frags.size(), 2u);
    size_t conns7 = 0;
    int completing7 = 0;
    std::vector<std::string> names;
    for (size_t i = 0; i < frags.size(); i++) {
        const PayloadType *p = frags[i].Payload;
        EXPECT_EQ(frags[i].Type, QN_STATS_MSG_TYPE);
        ASSERT_NE(p->fraginfo, nullptr);
        EXPECT_EQ(p->fraginfo->fragseq, i);
        EXPECT_EQ(static_cast<bool>(p->fraginfo->endflag), i + 1 == frags.size());
        for (size_t e = 0; e < p->msgbase->n_statsreportv2; e++) {
            const StatsReportV2C2O *el = p->msgbase->statsreportv2[e];
            EXPECT_EQ(el->timestamp, ts);
            if (el->has_vpnid && el->vpnid == 7) {
                conns7 += el->n_connstats;
                if (el->has_totalactiveflows) {
                    completing7++;
                    EXPECT_EQ(el->totalactiveflows, 42u);
                }
                for (size_t c = 0; c < el->n_connstats; c++)
                    names.push_back(el->connstats[c]->conninterface->interfacename);
            }
        }
    }
    EXPECT_EQ(conns7, 600u);
    EXPECT_EQ(completing7, 1);
    ASSERT_EQ(names.size(), 600u);
    EXPECT_EQ(names.front(), "ltt-1000-0");
    EXPECT_EQ(names.back(), "ltt-1599-0");
    // VPN 9 is complete in the last fragment.
    const PayloadType *last = frags.back().Payload;
    const StatsReportV2C2O *el9 = last->msgbase->statsreportv2[last->msgbase->n_statsreportv2 - 1];
    EXPECT_EQ(el9->vpnid, 9u);
    EXPECT_TRUE(el9->has_totalactiveflows);
}

TEST_F(StatQueue, LinksBeyondOneMessageContinueInElementZeroOfTheNext)
{
    QN_LIST_HEAD *links = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    QN_InitListHead(links);
    const uint32_t total = 2000;
    for (uint32_t i = 0; i < total; i++) {
        auto *n = static_cast<QN_RTCLinkListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCLinkListNode)));
        memset(n, 0, sizeof(*n));
        QN_ConfLinkSetIds(&n->LinkInfo.LinkConf, 1, i + 1);
        // Every fifth link is answered here: its initiator reports it.
        n->LinkInfo.LinkConf.Flags = (i % 5 == 4 ? QN_CONF_LINK_ROLE : 0) | (1u << QN_CONF_LINK_TYPE_SHIFT);
        n->LinkInfo.LocalIp.Ip = 0x0A010203;
        n->LinkInfo.PeerIp.IpType = 1;
        n->LinkInfo.PeerIp.Ip6.In6.U6Addr8[15] = 1;
        n->LinkInfo.LinkStats.Latency = 80;
        QN_ListAddTail(&n->list, links);
    }
    QN_MSG *m = FirstFragment(77);
    ASSERT_NE(m, nullptr);
    uint32_t seq = 0;
    ASSERT_EQ(_QN_FillLinkStats(&m, &seq, links, total), 0);
    QN_RTCQNConnNodeListRelease(links);
    SendLast(m);
    const std::vector<Sent> &frags = Drain();
    ASSERT_GE(frags.size(), 2u);
    size_t reported = 0;
    for (size_t i = 0; i < frags.size(); i++) {
        const StatsReportV2C2O *e0 = frags[i].Payload->msgbase->statsreportv2[0];
        EXPECT_EQ(e0->timestamp, 77u);
        EXPECT_EQ(frags[i].Payload->fraginfo->fragseq, i);
        for (size_t l = 0; l < e0->n_linkstats; l++) {
            const LinkStats *ls = e0->linkstats[l];
            EXPECT_NE(ls->linkid % 5, 0u) << "a responder's link was reported";
            EXPECT_EQ(ls->linktype, 2u);
            EXPECT_EQ(ls->rtt, 10u);
            EXPECT_STREQ(ls->srcip, "10.1.2.3");
            EXPECT_EQ(ls->dstip, nullptr);
            EXPECT_EQ(ls->dstipv6.len, 16u);
        }
        reported += e0->n_linkstats;
    }
    EXPECT_EQ(reported, total / 5 * 4);
}

TEST_F(StatQueue, LinkTypeThreeEndsTheCollector)
{
    QN_LIST_HEAD *links = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    QN_InitListHead(links);
    auto *n = static_cast<QN_RTCLinkListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCLinkListNode)));
    memset(n, 0, sizeof(*n));
    n->LinkInfo.LinkConf.Flags = 3u << QN_CONF_LINK_TYPE_SHIFT;
    QN_ListAddTail(&n->list, links);
    QN_MSG *m = FirstFragment(1);
    uint32_t seq = 0;
    EXPECT_EQ(_QN_FillLinkStats(&m, &seq, links, 1), -EINVAL);
    QN_RTCQNConnNodeListRelease(links);
    QN_FreeMsg(m);
}

// The whole cycle with a datapath that answers nothing: element 0 only, one fragment.
TEST_F(StatQueue, CycleWithNothingConfiguredSendsOneFragment)
{
    QN_AgentStatSetMobileCreateOps();
    _QN_AgentStatReport(-1, 0, nullptr);
    const std::vector<Sent> &frags = Drain();
    ASSERT_EQ(frags.size(), 1u);
    const PayloadType *p = frags[0].Payload;
    EXPECT_EQ(p->fraginfo->fragseq, 0u);
    EXPECT_TRUE(p->fraginfo->endflag);
    ASSERT_EQ(p->msgbase->n_statsreportv2, 1u);
    EXPECT_FALSE(p->msgbase->statsreportv2[0]->has_vpnid);
    EXPECT_EQ(p->msgbase->statsreportv2[0]->systemstats, nullptr);
}

// A collector that sends one fragment and then fails: the controller still sees the end.
QN_ERR_T SendOneThenFail(QN_MSG **PMsg, uint32_t *FragSeq)
{
    *PMsg = _QN_SendMsgAndRecreateStatsMsg(*PMsg, FragSeq);
    return *PMsg != nullptr ? -EINVAL : -ENOMEM;
}

TEST_F(StatQueue, AFailingCollectorEndsTheReportWithAnEmptiedFragment)
{
    QN_AGENT_CREATE_REPORT_STAT ops = {};
    ops.CreateLinkStat = SendOneThenFail;
    _QN_AgentStatSetCreateOpsTable(&ops);
    _QN_AgentStatReport(-1, 0, nullptr);
    const std::vector<Sent> &frags = Drain();
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_FALSE(frags[0].Payload->fraginfo->endflag);
    EXPECT_EQ(frags[0].Payload->msgbase->n_statsreportv2, 1u);
    EXPECT_EQ(frags[1].Payload->fraginfo->fragseq, 1u);
    EXPECT_TRUE(frags[1].Payload->fraginfo->endflag);
    EXPECT_EQ(frags[1].Payload->msgbase->n_statsreportv2, 0u);
}

TEST_F(StatQueue, OutsideRunningTheReportIsRefusedAndSilenceSwitchesState)
{
    struct Case {
        uint32_t Status;
        int Cycles;
        uint32_t After;
    } cases[] = {
        {QN_AGENT_STATUS_LOGIN, 2, QN_AGENT_STATUS_RECONNECTING},
        {QN_AGENT_STATUS_RUNNING, 10, QN_AGENT_STATUS_RECONNECTING},
        {QN_AGENT_STATUS_PENDING, 10, QN_AGENT_STATUS_PENDING},
        {QN_AGENT_STATUS_BACKUP, 12, QN_AGENT_STATUS_BACKUP},
    };
    QN_AGENT_CREATE_REPORT_STAT ops = {};
    _QN_AgentStatSetCreateOpsTable(&ops);
    for (const Case &c : cases) {
        QN_ClearAgentTimeOuts();
        g_AgentStatus.store(c.Status);
        for (int i = 0; i < c.Cycles; i++)
            _QN_AgentStatReport(-1, 0, nullptr);
        EXPECT_EQ(g_AgentStatus.load(), c.After) << c.Status;
    }
    // Only the RUNNING cycles reached the queue: nine reports before the silence ran out.
    EXPECT_EQ(Drain().size(), 9u);
    QN_ClearAgentTimeOuts();
}

// ---- collectors against records ----

class StatCollect : public StatQueue {
protected:
    void SetUp() override
    {
        StatQueue::SetUp();
        list_.VpnNum = 0;
        QN_InitListHead(&list_.Head);
        msg_ = FirstFragment(1);
        ASSERT_NE(msg_, nullptr);
        elem_ = QnArenaNew(msg_, stats_report_v2__c2_o__init);
    }
    void TearDown() override
    {
        _QN_ReleaseMultiVpnStatsList(&list_);
        QN_FreeMsg(msg_);
        StatQueue::TearDown();
    }
    QN_AGENT_MULTI_VPN_LIST_HEAD list_;
    QN_MSG *msg_ = nullptr;
    StatsReportV2C2O *elem_ = nullptr;
};

QN_LIST_HEAD *WanRecord(uint8_t WanId, const char *Name, uint64_t BytesIn)
{
    auto *n = static_cast<QN_RTCWanListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCWanListNode)));
    memset(n, 0, sizeof(*n));
    n->WanConf.CommConf.WanId = WanId;
    memcpy(n->WanConf.PhyIfName, Name, strnlen(Name, sizeof(n->WanConf.PhyIfName)));
    n->WanConf.Stats[2] = BytesIn; // BytesInCnt of the WAN's own counters
    return &n->list;
}

TEST_F(StatCollect, WansUntilTheRoomEndsThenTheRestOnTheNextCall)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = VpnNode(&list_, 1);
    for (uint8_t i = 0; i < 3; i++) {
        QN_ListAddTail(WanRecord(i + 1, ("wan" + std::to_string(i)).c_str(), 500), &node->WanList);
        node->WanNum++;
    }
    // After the array, room for the estimate of one WAN and then some: two real items fit, the
    // third finds the estimate beyond the room.
    const uint32_t room = 65536 + 2200 + 500;
    uint32_t have = QN_GetMsgBufferFreeSize(msg_);
    ASSERT_NE(QN_GetMsgFieldBuffer(msg_, have - room - 24), nullptr);
    EXPECT_EQ(_QN_CreateWanStat(msg_, elem_, node), -ENOSPC);
    ASSERT_EQ(elem_->n_wanstats, 2u);
    EXPECT_EQ(node->WanNum, 1u);
    const WanStats *w = elem_->wanstats[0];
    EXPECT_STREQ(w->waninterface->interfacename, "wan0");
    EXPECT_EQ(w->waninterface->interfacetype, 2u);
    EXPECT_EQ(w->waninterface->rxbytes, 500u);
    EXPECT_TRUE(w->iswanup);
    EXPECT_FALSE(w->waninterface->has_smoothrxbps); // first sample
    EXPECT_EQ(w->n_wanprioritystats, 0u);           // the datapath cannot be asked here
    StatsReportV2C2O *next = QnArenaNew(msg_, stats_report_v2__c2_o__init);
    QN_MSG *fresh = FirstFragment(1);
    EXPECT_EQ(_QN_CreateWanStat(fresh, next, node), 0);
    EXPECT_EQ(next->n_wanstats, 1u);
    EXPECT_EQ(node->WanNum, 0u);
    QN_FreeMsg(fresh);
}

TEST_F(StatCollect, AWanNameFillingItsFieldEndsTheCycle)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = VpnNode(&list_, 1);
    QN_ListAddTail(WanRecord(1, "abcdefghijklmnop", 0), &node->WanList);
    node->WanNum++;
    EXPECT_EQ(_QN_CreateWanStat(msg_, elem_, node), -EOVERFLOW);
    EXPECT_EQ(node->WanNum, 1u);
}

TEST_F(StatCollect, LansSizeTheirArrayWithVirtualSwitchLans)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = VpnNode(&list_, 2);
    EXPECT_EQ(_QN_CreateLanStat(msg_, elem_, node), 0);
    EXPECT_EQ(elem_->lanstat, nullptr);
    for (uint16_t i = 0; i < 3; i++) {
        auto *n = static_cast<QN_RTCLanListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCLanListNode)));
        memset(n, 0, sizeof(*n));
        n->LanConf.CommConf.Id = static_cast<uint16_t>(10 + i);
        snprintf(n->LanConf.PhyIfName, sizeof(n->LanConf.PhyIfName), "lan%u", i);
        n->LanConf.Stats[3] = 99; // BytesOutCnt
        QN_ListAddTail(&n->list, &node->LanList);
        node->LanNum++;
    }
    node->VsLanNum = 1;
    ASSERT_EQ(_QN_CreateLanStat(msg_, elem_, node), 0);
    ASSERT_EQ(elem_->n_lanstat, 3u);
    EXPECT_EQ(elem_->lanstat[2]->lanid, 12u);
    EXPECT_EQ(elem_->lanstat[2]->lanstats->interfacetype, 1u);
    EXPECT_EQ(elem_->lanstat[2]->lanstats->txbytes, 99u);
    EXPECT_TRUE(elem_->lanstat[0]->islanup);
    EXPECT_EQ(node->LanNum, 0u);
}

TEST_F(StatCollect, ConnectionFieldsFromTheRecord)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = VpnNode(&list_, 1);
    struct Case {
        int32_t State;
        uint16_t Flags;
        uint32_t Status;
        bool HasSend, HasRecv, HasDual;
    } cases[] = {
        {3, 0, 1, false, false, false},
        {4, QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID, 2, true, false, false},
        {1, QN_CONN_SLA_SMOOTH_LOSS_VALID, 3, false, true, false},
        {2, QN_CONN_SLA_SMOOTH_LOSS_VALID | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID, 4, true, true, true},
        {0, 0, 0, false, false, false}, // INIT: reported with status 0
    };
    for (const Case &c : cases) {
        QN_LIST_HEAD *rec = ConnRecord(1, 1025, 0, 2, c.State, 2, 1);
        auto *n = reinterpret_cast<QN_RTCConnectionListNode *>(rec);
        QN_CONN_SLA_STATS sla = {};
        sla.Flags = c.Flags | QN_CONN_SLA_RT_SRTT_HIGH;
        sla.ConnSmoothSRtt = 80;
        sla.ConnPeerSmoothLossRate = 16;
        sla.ConnLossRate = 24;
        memcpy(reinterpret_cast<uint8_t *>(&n->ConnInfo) + QN_IMC_CONN_INFO_SLA_OFFSET, &sla, sizeof(sla));
        QN_CONN_SLA_STATS ltt = {};
        ltt.ConnSmoothLossRate = 40;
        ltt.ConnSRtt = 8;
        for (int i = 0; i < 3; i++)
            memcpy(reinterpret_cast<uint8_t *>(&n->LttInfo[i]) + QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET, &ltt, sizeof(ltt));
        QN_CONN_STATISTICS st = {};
        st.UserRxBytes = 1234;
        st.TxPackets = 7;
        memcpy(reinterpret_cast<uint8_t *>(&n->ConnInfo) + QN_IMC_CONN_INFO_STATS_OFFSET, &st, sizeof(st));
        n->ConnInfo.Config.BuddyConnId = (3u << 24) | 77;
        AddConn(node, rec);
        ASSERT_EQ(_QN_CreateConnStat(msg_, elem_, node), 0);
        ASSERT_EQ(elem_->n_connstats, 1u);
        const ConnStats *cs = elem_->connstats[0];
        EXPECT_STREQ(cs->conninterface->interfacename, "ltt-1025-0");
        EXPECT_EQ(cs->conninterface->interfacetype, 3u);
        EXPECT_EQ(cs->conninterface->rxbytes, 1234u);
        EXPECT_EQ(cs->tunnelstats->txpackets, 7u);
        EXPECT_EQ(cs->connid->netid, 2u);
        EXPECT_EQ(cs->connid->label, 1025u);
        EXPECT_EQ(cs->buddyconnid->netid, 3u);
        EXPECT_EQ(cs->buddyconnid->label, 77u);
        EXPECT_EQ(cs->connstatus, c.Status) << c.State;
        EXPECT_EQ(cs->latency, 10u);
        EXPECT_EQ(static_cast<bool>(cs->has_sendlossrate), c.HasSend) << c.State;
        EXPECT_EQ(static_cast<bool>(cs->has_recvlossrate), c.HasRecv) << c.State;
        EXPECT_EQ(static_cast<bool>(cs->has_duallossrate), c.HasDual) << c.State;
        EXPECT_EQ(cs->realtimerecvlossrate, 3u);
        EXPECT_TRUE(cs->slastate->isrtsrttalarm);
        EXPECT_FALSE(cs->slastate->issrttalarm);
        ASSERT_EQ(cs->n_tcplttstats, 2u);
        ASSERT_EQ(cs->n_nontcplttstats, 1u);
        EXPECT_EQ(cs->tcplttstats[0]->smrxlossrate, 0u);
        EXPECT_EQ(cs->tcplttstats[0]->rtlatency, 1u);
        EXPECT_EQ(cs->nontcplttstats[0]->smrxlossrate, 5u);
        EXPECT_EQ(node->ConnNum, 0u);
    }
}

QN_LIST_HEAD *RuleRecord(uint32_t Vpn, uint32_t Customer, uint32_t Rule, uint32_t Flows, uint8_t Flags)
{
    auto *n = static_cast<QN_RTCRuleListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCRuleListNode)));
    memset(n, 0, sizeof(*n));
    n->RuleStats.VpnId = Vpn;
    n->RuleStats.CustomerId = Customer;
    n->RuleStats.RuleId = Rule;
    n->RuleStats.ActiveFlows = Flows;
    n->RuleStats.Flags = Flags;
    n->RuleStats.RxBytes = 10;
    return &n->list;
}

TEST_F(StatCollect, PoliciesHalveActiveFlowsAndKeepCustomersApart)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = VpnNode(&list_, 5);
    node->ActiveFlowNum = 99;
    EXPECT_EQ(_QN_CreatePolicyStat(msg_, elem_, node), 0);
    EXPECT_EQ(node->ActiveFlowNum, 99u); // no rules: not touched
    QN_ListAddTail(RuleRecord(5, 1001, 7, 7, QN_CONF_RULE_STATS_EXCLU), &node->PolicyList);
    QN_ListAddTail(RuleRecord(5, 1002, 7, 4, 0), &node->PolicyList);
    node->PolicyNum = 2;
    ASSERT_EQ(_QN_CreatePolicyStat(msg_, elem_, node), 0);
    ASSERT_EQ(elem_->n_policystats, 2u);
    EXPECT_EQ(elem_->policystats[0]->activeflows, 3u);
    EXPECT_TRUE(elem_->policystats[0]->exclusivemode);
    EXPECT_TRUE(elem_->policystats[1]->has_exclusivemode);
    EXPECT_FALSE(elem_->policystats[1]->exclusivemode);
    EXPECT_EQ(node->ActiveFlowNum, 0u); // a VPN other than 0 reports none
    EXPECT_NE(_QN_GetStatsNodeFromList("1001_7", &g_StatsReportBuf.PolicyHead), nullptr);
    EXPECT_NE(_QN_GetStatsNodeFromList("1002_7", &g_StatsReportBuf.PolicyHead), nullptr);
}

TEST_F(StatCollect, PoliciesBeyondTheEstimateWaitForTheNextFragment)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node = VpnNode(&list_, 5);
    for (uint32_t i = 0; i < 30; i++)
        QN_ListAddTail(RuleRecord(5, 1, i + 1, 0, 0), &node->PolicyList);
    node->PolicyNum = 30;
    const uint32_t room = 65536 + (264 + 8) * 12 + 4;
    uint32_t have = QN_GetMsgBufferFreeSize(msg_);
    ASSERT_NE(QN_GetMsgFieldBuffer(msg_, have - room), nullptr);
    EXPECT_EQ(_QN_CreatePolicyStat(msg_, elem_, node), -ENOSPC);
    EXPECT_EQ(elem_->n_policystats, 12u);
    EXPECT_EQ(node->PolicyNum, 18u);
}

TEST_F(StatCollect, RecordsSortIntoVpnNodesInTheOrderTheirVpnsAppear)
{
    QN_LIST_HEAD *wans = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    QN_InitListHead(wans);
    for (uint32_t vpn : {1u, 2u}) {
        QN_LIST_HEAD *r = WanRecord(static_cast<uint8_t>(vpn), "w", 0);
        reinterpret_cast<QN_RTCWanListNode *>(r)->WanConf.CommConf.VpnId = vpn;
        QN_ListAddTail(r, wans);
    }
    auto wanVpn = [](const QN_LIST_HEAD *R, uint32_t *V) -> BOOL {
        *V = reinterpret_cast<const QN_RTCWanListNode *>(R)->WanConf.CommConf.VpnId;
        return TRUE;
    };
    auto pickWan = [](QN_AGENT_MULTI_VPN_LIST_NODE *N, uint32_t **Num) -> QN_LIST_HEAD * {
        *Num = &N->WanNum;
        return &N->WanList;
    };
    ASSERT_EQ(_QN_SortIntoMultiVpnStatsList(&list_, wans, wanVpn, pickWan), 0);
    QN_RtcNetioNodeListRelease(wans);
    // Rules: rule 0 stays behind and is freed with the returned list.
    QN_LIST_HEAD *rules = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    QN_InitListHead(rules);
    QN_ListAddTail(RuleRecord(3, 1, 9, 0, 0), rules);
    QN_ListAddTail(RuleRecord(4, 1, 0, 0, 0), rules);
    QN_ListAddTail(RuleRecord(2, 1, 8, 0, 0), rules);
    auto ruleVpn = [](const QN_LIST_HEAD *R, uint32_t *V) -> BOOL {
        const QN_CONF_RULE_STATS &s = reinterpret_cast<const QN_RTCRuleListNode *>(R)->RuleStats;
        *V = s.VpnId;
        return s.RuleId != 0;
    };
    auto pickRule = [](QN_AGENT_MULTI_VPN_LIST_NODE *N, uint32_t **Num) -> QN_LIST_HEAD * {
        *Num = &N->PolicyNum;
        return &N->PolicyList;
    };
    ASSERT_EQ(_QN_SortIntoMultiVpnStatsList(&list_, rules, ruleVpn, pickRule), 0);
    QN_RTCRuleNodeListRelease(rules);
    std::vector<uint32_t> order;
    QN_AGENT_MULTI_VPN_LIST_NODE *n;
    QN_ListForEachEntry(n, &list_.Head, List) order.push_back(n->VpnId * 100 + n->WanNum * 10 + n->PolicyNum);
    EXPECT_EQ(order, (std::vector<uint32_t>{110, 211, 301}));
    EXPECT_EQ(list_.VpnNum, 3u);
}

// ---- engine, device and set figures ----

std::mutex g_LogLock;
std::string g_Log;

void CaptureValist(const char *, uint8_t, const char *Format, va_list Args)
{
    char line[16384];
    vsnprintf(line, sizeof(line), Format, Args);
    std::lock_guard<std::mutex> g(g_LogLock);
    g_Log += line;
}

void Capture(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    CaptureValist(Tag, Level, Format, ap);
    va_end(ap);
}

// The agent's log lines of one test, from debug level on.
class StatLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        QN_AgentLogDtor();
        ASSERT_EQ(QN_AgentCustomLogCtor(Capture, CaptureValist, nullptr), 0);
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
        std::lock_guard<std::mutex> g(g_LogLock);
        g_Log.clear();
    }
    void TearDown() override { QN_AgentLogDtor(); }
    static std::string Log()
    {
        std::lock_guard<std::mutex> g(g_LogLock);
        return g_Log;
    }
};

// Before the login the message layer would refuse the report: the cycle builds none and logs
// no error for that normal wait.
TEST_F(StatQueue, BeforeTheLoginNoReportAndNoErrorLine)
{
    QN_AgentLogDtor();
    ASSERT_EQ(QN_AgentCustomLogCtor(Capture, CaptureValist, nullptr), 0);
    QN_AgentLogSetLevel(QN_LOG_LEVEL_INFO);
    {
        std::lock_guard<std::mutex> g(g_LogLock);
        g_Log.clear();
    }
    QN_AGENT_CREATE_REPORT_STAT ops = {};
    _QN_AgentStatSetCreateOpsTable(&ops);
    for (uint32_t status : {QN_AGENT_STATUS_PENDING, QN_AGENT_STATUS_LOGIN, QN_AGENT_STATUS_RECONNECTING}) {
        QN_ClearAgentTimeOuts();
        g_AgentStatus.store(status);
        _QN_AgentStatReport(-1, 0, nullptr);
    }
    QN_ClearAgentTimeOuts();
    QN_AgentLogDtor();
    EXPECT_TRUE(Drain().empty());
    std::lock_guard<std::mutex> g(g_LogLock);
    EXPECT_EQ(g_Log.find("Send stats report msg failed"), std::string::npos) << g_Log;
}

EngineStat *NewEngineStat(QN_MSG *M)
{
    EngineStat *es = QnArenaNew(M, engine_stat__init);
    es->generalstat = QnArenaNew(M, general_stats__init);
    es->tcptraffic = QnArenaNew(M, tcp_traffic__init);
    es->udptraffic = QnArenaNew(M, udp_traffic__init);
    es->misctraffic = QnArenaNew(M, misc_traffic__init);
    es->ltttraffic = QnArenaNew(M, ltt_traffic__init);
    return es;
}

TEST_F(StatLog, EngineDifferencesPerCounterAndOneLineOfThoseThatGrew)
{
    QN_ENGINE_STATS prev = {};
    QN_ENGINE_STATS cur = {};
    prev.Tcp.MssDiscards = 10;
    cur.Tcp.MssDiscards = 15;
    cur.Ltt.TunnelMtuDiscards = 2;
    prev.IPV.ReasDiscards = 1000; // fell: no growth
    cur.IPV.ReasDiscards = 10;
    cur.NoSchedulerDiscards = 4;
    cur.BadComps = 1ULL << 40;
    cur.L2_UntunneledDiscards = 1;
    QN_MSG *m = QN_AllocMsg();
    ASSERT_NE(m, nullptr);
    EngineStat *es = NewEngineStat(m);
    _QN_GetEngineStatDiff(&prev, &cur, es);
    EXPECT_EQ(es->tcptraffic->mssdiscards, 5u);
    EXPECT_EQ(es->ltttraffic->tunnelmtudiscards, 2u);
    EXPECT_EQ(es->generalstat->reasdiscards, 0u);
    EXPECT_EQ(es->noschedulerdiscards, 4u);
    EXPECT_EQ(es->badcomps, 1ULL << 40);
    EXPECT_EQ(es->l2_untunneleddiscards, 1u);
    EXPECT_EQ(es->udptraffic->flownulldiscards, 0u);
    EXPECT_NE(Log().find("EngineStatMsg->l2_untunneleddiscards:1 EngineStatMsg->badcomps:1099511627776 "
                         "EngineStatMsg->tcptraffic->mssdiscards:5 EngineStatMsg->ltttraffic->tunnelmtudiscards:2 "
                         "EngineStatMsg->noschedulerdiscards:4 \n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("do not match"), std::string::npos) << Log();
    // Nothing grew: every field 0 and no line.
    const std::string before = Log();
    EngineStat *same = NewEngineStat(m);
    _QN_GetEngineStatDiff(&cur, &cur, same);
    EXPECT_EQ(Log(), before);
    EXPECT_EQ(same->badcomps, 0u);
    QN_FreeMsg(m);
}

TEST_F(StatLog, EveryCounterGrowingFitsTheLine)
{
    QN_ENGINE_STATS prev = {};
    QN_ENGINE_STATS cur;
    memset(&cur, 0xFF, sizeof(cur));
    QN_MSG *m = QN_AllocMsg();
    ASSERT_NE(m, nullptr);
    _QN_GetEngineStatDiff(&prev, &cur, NewEngineStat(m));
    const std::string log = Log();
    EXPECT_NE(log.find("EngineStatMsg->generalstat->reasdiscards:4294967295 "), std::string::npos);
    EXPECT_NE(log.find("EngineStatMsg->ltttraffic->cryptnoflowdiscards:18446744073709551615 "), std::string::npos);
    EXPECT_NE(log.find("EngineStatMsg->noschedulerdiscards:4294967295 \n"), std::string::npos);
    QN_FreeMsg(m);
}

TEST(StatDevice, CpuUsageEntriesAndTheirMean)
{
    struct Case {
        uint64_t IdlePre[2], TotalPre[2], IdleAfter[2], TotalAfter[2];
        uint32_t Usage[3];
    } cases[] = {
        {{100, 100}, {100, 100}, {250, 149}, {300, 300}, {2500, 7550, 5025}},
        {{100, 0}, {100, 0}, {160, 50}, {200, 100}, {4000, 0, 2000}}, // second: no previous sample
        {{100, 100}, {100, 100}, {300, 100}, {200, 100}, {0, 0, 0}},  // idle beyond total, no time
    };
    for (Case &c : cases) {
        uint32_t usage[3] = {9, 9, 9};
        _QN_CpuUsageFill(2, c.IdlePre, c.TotalPre, c.IdleAfter, c.TotalAfter, usage);
        EXPECT_EQ(std::vector<uint32_t>(usage, usage + 3), std::vector<uint32_t>(c.Usage, c.Usage + 3));
        EXPECT_EQ(c.IdlePre[1], c.IdleAfter[1]); // the current sample becomes the previous one
    }
}

TEST(StatDevice, KibTextsAsMibSaturateInsteadOfWrapping)
{
    struct Case {
        const char *Text;
        uint32_t Mib;
    } cases[] = {
        {"16384000", 16000},
        {"4294967296", 4194304}, // 4 TiB: past 32 bits of KiB
        {"18446744073709551615", UINT32_MAX},
        {"99999999999999999999999", UINT32_MAX},
        {"", 0},
        {"x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_QN_KibTextToMib(c.Text), c.Mib) << c.Text;
}

QN_AGENT_SHRINK_CONF g_Shrink;
std::vector<BOOL> g_ShrinkCalls;
void ShrinkGet(struct _QN_AGENT_SHRINK_CONF *Conf)
{
    *Conf = g_Shrink;
}
int32_t ShrinkSet(uint32_t, BOOL *On)
{
    g_ShrinkCalls.push_back(*On);
    g_Shrink.Enable = *On;
    return 0;
}

TEST(StatDevice, ShrinkingFollowsMemoryOnlyInAutomaticMode)
{
    _QN_StatsSetShrinkOps(ShrinkGet, ShrinkSet);
    struct Case {
        uint32_t Type;
        BOOL HasBeenSet;
        std::vector<uint64_t> Used; // of 16000 MiB, one call each
        std::vector<BOOL> Calls;
    } cases[] = {
        {QN_AGENT_SHRINK_PACKET_AUTO, TRUE, {12800, 12801, 12801, 9600, 9599}, {TRUE, FALSE}},
        {QN_AGENT_SHRINK_PACKET_ON, TRUE, {15000, 100}, {}},
        {QN_AGENT_SHRINK_PACKET_OFF, TRUE, {15000, 100}, {}},
        {QN_AGENT_SHRINK_PACKET_AUTO, FALSE, {15000, 100}, {}},
    };
    for (const Case &c : cases) {
        _QN_ShrinkStateReset();
        g_Shrink = {c.Type, FALSE, c.HasBeenSet};
        g_ShrinkCalls.clear();
        for (uint64_t used : c.Used)
            EXPECT_EQ(_QN_SetShrinkAccordingMemUsage(16000, used), 0);
        EXPECT_EQ(g_ShrinkCalls, c.Calls) << c.Type;
    }
    _QN_StatsSetShrinkOps(nullptr, nullptr);
    _QN_ShrinkStateReset();
}

TEST(StatDevice, DeviceInfoFillsEveryCpuAndTheMean)
{
    ASSERT_EQ(0, QN_CommClientMemModuleRegister());
    g_CpuNum = 3;
    QN_MSG *m = QN_AllocMsg();
    ASSERT_NE(m, nullptr);
    SystemStats *ss = _QN_CreateDevInfo(m);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->n_cpuusage, 4u);
    EXPECT_GT(ss->memtotal, 0u);
    EXPECT_GE(ss->memtotal, ss->memused);
    EXPECT_GT(ss->disktotal, 0u);
    QN_FreeMsg(m);
    EXPECT_EQ(_QN_CreateCPopStat(nullptr), nullptr);
    EXPECT_EQ(_QN_CreateOnlineIpNum(nullptr, nullptr), 0);
}

// ---- the thread ----

TEST(StatThread, StartsOnceAndStopsAtAnyMoment)
{
    ASSERT_EQ(0, QN_EventGlobalInit());
    QN_StatsReportRelease(); // before any start: nothing
    ASSERT_EQ(QN_StatsReportInit(), 0);
    ASSERT_EQ(QN_StatsReportInit(), 0); // no second thread
    QN_StatsReportRelease();            // perhaps before its loop exists
    QN_StatsReportRelease();
    ASSERT_EQ(QN_StatsReportInit(), 0);
    EXPECT_TRUE(qnagenttest::WaitUntil([] { return _QN_StatsReportLoopRunning() == TRUE; }));
    QN_StatsReportRelease();
    EXPECT_FALSE(_QN_StatsReportLoopRunning());
}

TEST(StatThread, AFailedStartEndsTheThreadAndTheStopStillReturns)
{
    g_StatsReportBuf.WanHead.Type = QN_STATS_UNKNOW_TYPE;
    ASSERT_EQ(QN_StatsReportInit(), 0);
    QN_StatsReportRelease();
    g_StatsReportBuf.WanHead.Type = QN_STATS_LIST_TYPE;
    EXPECT_FALSE(_QN_StatsReportLoopRunning());
}

TEST(StatPrint, SwitchOutlivesTheThread)
{
    QN_EnablePrintStats();
    EXPECT_TRUE(QN_IsPrintStats());
    QN_DisablePrintStats();
    EXPECT_FALSE(QN_IsPrintStats());
}

} // namespace
