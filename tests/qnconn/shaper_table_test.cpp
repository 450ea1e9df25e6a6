// The shaper table without engines: what an add stores and refuses, the limit table, usage from
// the counters, and IMC module 15 with the full-configuration marks.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tests/qnconn/full_config_scope.h"

namespace {

QN_CONF_SHAPER Shaper(uint8_t Id, uint32_t OutKbps = 1000, uint32_t InKbps = 2000)
{
    QN_CONF_SHAPER c;
    memset(&c, 0, sizeof(c));
    c.ShaperId = Id;
    c.WanKbps = OutKbps;
    c.WanInKbps = InKbps;
    c.InBurstMs = c.OutBurstMs = 100;
    return c;
}

void Limits(QN_CONF_ENGINE_BANDLIMIT *B, std::vector<std::vector<uint32_t>> Rows)
{
    B->Num = static_cast<uint8_t>(Rows.size());
    for (size_t i = 0; i < Rows.size(); i++) {
        B->BandLimit[i].Priority = static_cast<uint8_t>(Rows[i][0]);
        B->BandLimit[i].Inkbps = Rows[i][1];
        B->BandLimit[i].Outkbps = Rows[i].size() > 2 ? Rows[i][2] : Rows[i][1];
    }
}

class ShaperTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuEnsureThreadRegistered();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        msg_ = QN_FlexMsgAlloc();
        ASSERT_NE(msg_, nullptr);
        QN_DpFullConfigInit();
        QN_ShaperFullConfigInit();
        ASSERT_EQ(QN_EngineNum(), 0) << "these cases run without engines";
    }
    void TearDown() override
    {
        for (uint32_t id = 0; id < QN_SHAPER_MAX; id++)
            QN_ShaperDel(static_cast<uint8_t>(id), 1);
        QN_ShaperSetSchdMaxDelayMS(10000);
        QN_ShaperFullConfigExit();
        QN_DpFullConfigExit();
        QN_FlexMsgFree(msg_);
        QN_FlexMsgRelease();
    }
    int Ask(uint16_t Op, std::string *Payload, const std::string &Request = std::string())
    {
        QN_FlexMsgResetDataLen(msg_);
        QN_ImcRequstInitHdr(msg_, QN_IMC_MOD_SHAPER, Op);
        if (!Request.empty()) {
            EXPECT_EQ(QN_ImcSafeSetRequestPayload(msg_, Request.data(), Request.size()), 0);
        }
        _QN_Shaper_ImcConf(msg_);
        QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg_);
        if (Payload != nullptr)
            Payload->assign(QN_ImcReplyPayload(msg_), hdr->PayloadBytes);
        return hdr->RetCode;
    }
    QN_FLEXIBLE_MSG *msg_ = nullptr;
};

std::string Bytes(const QN_CONF_SHAPER &C)
{
    return std::string(reinterpret_cast<const char *>(&C), sizeof(C));
}

TEST_F(ShaperTable, RefusedRecordsStoreNothing)
{
    struct Case {
        const char *What;
        void (*Spoil)(QN_CONF_SHAPER *);
    } cases[] = {
        {"no inbound rate", [](QN_CONF_SHAPER *c) { c->WanInKbps = 0; }},
        {"no outbound rate", [](QN_CONF_SHAPER *c) { c->WanKbps = 0; }},
        {"no inbound burst", [](QN_CONF_SHAPER *c) { c->InBurstMs = 0; }},
        {"no outbound burst", [](QN_CONF_SHAPER *c) { c->OutBurstMs = 0; }},
        {"id past the table", [](QN_CONF_SHAPER *c) { c->ShaperId = 128; }},
        {"id 255", [](QN_CONF_SHAPER *c) { c->ShaperId = 255; }},
        {"nine limits", [](QN_CONF_SHAPER *c) { c->BandLimit.Num = 9; }},
        {"nine guarantees", [](QN_CONF_SHAPER *c) { c->GuaranteeBandLimit.Num = 9; }},
    };
    for (const Case &k : cases) {
        QN_CONF_SHAPER c = Shaper(3);
        k.Spoil(&c);
        EXPECT_EQ(QN_CtlShaperAdd(&c, nullptr), -QN_ERR_SHAPER_INVALID_ARG) << k.What;
        EXPECT_EQ(QN_IsShaperExist(c.ShaperId), 0) << k.What;
        EXPECT_EQ(QN_ShaperCnt(), 0) << k.What;
    }
}

TEST_F(ShaperTable, SharedLimitsAreSummedAndGuaranteesDerived)
{
    struct Case {
        uint8_t SharePriority;
        uint8_t StoredShare;
        uint32_t Expect[4];
    } cases[] = {
        {7, 7, {165, 65, 15, 5}}, {3, 3, {165, 65, 10, 5}}, {0, 7, {165, 65, 15, 5}},
        {1, 7, {165, 65, 15, 5}}, {8, 7, {165, 65, 15, 5}},
    };
    for (const Case &k : cases) {
        QN_CONF_SHAPER c = Shaper(4);
        c.BandLimit.SharePriority = k.SharePriority;
        Limits(&c.BandLimit, {{2, 100}, {3, 50}, {6, 10}, {7, 5}});
        const uint8_t dist[8] = {10, 20, 0, 0, 0, 0, 0, 50};
        memcpy(c.BandDist, dist, sizeof(dist));
        ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
        QN_CONF_SHAPER got;
        ASSERT_EQ(QN_ShaperConfGet(4, &got), 0);
        EXPECT_EQ(got.SharedNum, 1) << "scale 0 is taken as 1";
        EXPECT_EQ(got.BandLimit.SharePriority, k.StoredShare);
        EXPECT_EQ(got.BandLimit.ShaperId, 4);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(got.BandLimit.BandLimit[i].Inkbps, k.Expect[i]) << int(k.SharePriority) << " entry " << i;
            EXPECT_EQ(got.BandLimit.BandLimit[i].Outkbps, k.Expect[i]) << int(k.SharePriority) << " entry " << i;
        }
        // No guarantee list: from BandDist on 1000 out / 2000 in; priority 7's share is not used.
        ASSERT_EQ(got.GuaranteeBandLimit.Num, 2);
        EXPECT_EQ(got.GuaranteeBandLimit.SharePriority, k.StoredShare);
        const uint32_t g[2][3] = {{0, 200, 100}, {1, 400, 200}};
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(got.GuaranteeBandLimit.BandLimit[i].Priority, g[i][0]);
            EXPECT_EQ(got.GuaranteeBandLimit.BandLimit[i].Inkbps, g[i][1]);
            EXPECT_EQ(got.GuaranteeBandLimit.BandLimit[i].Outkbps, g[i][2]);
        }
    }

    // A given guarantee list loses priority 7 and keeps the order of the rest.
    QN_CONF_SHAPER c = Shaper(5);
    Limits(&c.GuaranteeBandLimit, {{7, 1}, {3, 30}, {7, 2}, {1, 10}});
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    QN_CONF_SHAPER got;
    ASSERT_EQ(QN_ShaperConfGet(5, &got), 0);
    ASSERT_EQ(got.GuaranteeBandLimit.Num, 2);
    EXPECT_EQ(got.GuaranteeBandLimit.BandLimit[0].Priority, 3);
    EXPECT_EQ(got.GuaranteeBandLimit.BandLimit[1].Priority, 1);
    EXPECT_EQ(got.GuaranteeBandLimit.BandLimit[2].Priority, 0) << "the freed slots are cleared";
}

TEST_F(ShaperTable, LimitTableFillsGapsAndCapsThresholds)
{
    QN_CONF_SHAPER c = Shaper(6, 3000, 4000);
    c.BandLimit.SharePriority = 2; // keeps 4 and 6 apart from the sums
    Limits(&c.BandLimit, {{4, 1000}, {6, 1000000}, {9, 7}});
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    QN_SHAPER_BANDWIDTH l;
    ASSERT_EQ(QN_ShaperGetBandWidthLimit(6, &l), 0);
    EXPECT_EQ(l.Head[0], 3000u);
    EXPECT_EQ(l.Head[1], 4000u);
    struct Row {
        uint32_t P, Configured, SumIn, ThresholdIn;
    } rows[] = {
        {0, 1, 4000, 5000000}, {1, 0, 4000, 5000000},       {3, 0, 4000, 5000000},       {4, 1, 1000, 1250000},
        {5, 0, 1000, 1250000}, {6, 1, 1000000, 0x3FFFFFFF}, {7, 0, 1000000, 0x3FFFFFFF},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(l.Pri[r.P].Priority, r.Configured ? r.P : QN_SHAPER_PRI_UNSET) << r.P;
        EXPECT_EQ(l.PriSum[r.P].Inkbps, r.SumIn) << r.P;
        EXPECT_EQ(l.Other[r.P].Inkbps, r.ThresholdIn) << r.P;
    }
    EXPECT_EQ(l.PriSum[0].Outkbps, 3000u) << "priority 0 carries the totals when not given";
}

TEST_F(ShaperTable, UsageIsSmoothedFromCountersEverySecondOrMore)
{
    QN_CONF_SHAPER c = Shaper(7, 8000, 8000);
    Limits(&c.BandLimit, {{0, 8000}, {3, 1000}});
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    _QN_ShaperBandWidthUsedCalculateAt(100000); // the starting point
    // 8 000 000 bytes out in 8 s: 8000 kbit/s, one eighth of it after the first report.
    for (int i = 0; i < 8; i++)
        QN_ShaperIncOutStats(7, 1000000);
    QN_ShaperPriIncOutStats(7, 5, 4000000); // priority 5 is counted at 3
    _QN_ShaperBandWidthUsedCalculateAt(100999);
    QN_SHAPER_BANDWIDTH u;
    ASSERT_EQ(QN_ShaperGetBandWidthUsed(7, &u), 0);
    EXPECT_EQ(u.Head[0], 0u) << "under a second: no rate, but the snapshot renews";
    for (int i = 0; i < 8; i++)
        QN_ShaperIncOutStats(7, 1000000);
    QN_ShaperPriIncOutStats(7, 5, 4000000);
    _QN_ShaperBandWidthUsedCalculateAt(108999);
    ASSERT_EQ(QN_ShaperGetBandWidthUsed(7, &u), 0);
    EXPECT_EQ(u.Head[0], 1000u);
    EXPECT_EQ(u.Pri[3].Outkbps, 500u);
    EXPECT_EQ(u.PriSum[3].Outkbps, 500u);
    EXPECT_EQ(u.PriSum[4].Outkbps, 500u) << "an unconfigured priority takes the one below";
    EXPECT_EQ(u.PriSum[0].Outkbps, 500u) << "priority 0 shares with nothing used at 0";

    QN_STATS_NETIO s;
    ASSERT_EQ(QN_ShaperGetStats(7, &s), 0);
    EXPECT_EQ(s.PktsOutCnt, 16u);
    EXPECT_EQ(s.BytesOutCnt, 16000000u);

    // Remaining bandwidth goes negative past the limit.
    uint64_t limit = 0, left = 0;
    ASSERT_EQ(QN_ShaperGetPriorityBandWidth(7, 3, 1, &limit, &left), 0);
    EXPECT_EQ(static_cast<int32_t>(limit), 1000);
    EXPECT_EQ(static_cast<int32_t>(left), 500);
    for (int i = 0; i < 20; i++)
        QN_ShaperPriIncOutStats(7, 3, 1000000);
    _QN_ShaperBandWidthUsedCalculateAt(109999);
    ASSERT_EQ(QN_ShaperGetPriorityBandWidth(7, 3, 1, &limit, &left), 0);
    EXPECT_LT(static_cast<int32_t>(left), 0);
    EXPECT_EQ(QN_ShaperGetPriorityBandWidth(8, 3, 1, &limit, &left), -QN_ERR_SHAPER_NOT_FOUND);

    // Same totals and priorities: the usage carries over; a new rate starts again from 0.
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    ASSERT_EQ(QN_ShaperGetBandWidthUsed(7, &u), 0);
    EXPECT_GT(u.Head[0], 0u);
    c.WanKbps = 9000;
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    ASSERT_EQ(QN_ShaperGetBandWidthUsed(7, &u), 0);
    EXPECT_EQ(u.Head[0], 0u);
    ASSERT_EQ(QN_ShaperGetStats(7, &s), 0);
    EXPECT_EQ(s.BytesOutCnt, 16000000u) << "counters continue across a replacement";
}

TEST_F(ShaperTable, BypassChargesFollowTheSharePriority)
{
    QN_CONF_SHAPER c = Shaper(9);
    c.BandLimit.SharePriority = 4;
    ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    QN_ShaperBypassPacketToken(9, 6, 1, 100);  // above the share priority: itself and 0 to 4
    QN_ShaperBypassPacketToken(9, 2, 1, 10);   // inside: itself down to 0
    QN_ShaperBypassPacketToken(9, 8, 1, 1000); // no such priority
    QN_ShaperBypassPacketToken(9, 1, 2, 1000); // no such direction
    const int32_t expect[8] = {-110, -110, -110, -100, -100, 0, -100, 0};
    for (uint8_t p = 0; p < 8; p++) {
        EXPECT_EQ(QN_ShaperBypassTokens(9, p, 1), expect[p]) << int(p);
        EXPECT_EQ(QN_ShaperBypassTokens(9, p, 0), 0) << int(p);
    }
}

TEST_F(ShaperTable, ImcOperations)
{
    std::string reply;
    QN_CONF_SHAPER c = Shaper(5);
    c.PersistentFlag = 1;
    struct Step {
        uint16_t Op;
        size_t Bytes;
        int Code;
        uint8_t Ack;
    } steps[] = {
        {QN_IMC_TYPE_SHAPER_ADD, 224, 0, QN_CONF_ACK_NEW_PERSISTENT},
        {QN_IMC_TYPE_SHAPER_ADD, 224, 0,
         QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT | QN_CONF_ACK_NEW_PERSISTENT},
        {QN_IMC_TYPE_SHAPER_DEL, 223, -EINVAL, 0},
        {QN_IMC_TYPE_SHAPER_DEL, 224, 0, QN_CONF_ACK_OLD_PERSISTENT},
        {QN_IMC_TYPE_SHAPER_ADD, 100, -EINVAL, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(Ask(s.Op, &reply, Bytes(c).substr(0, s.Bytes)), s.Code) << s.Op << "/" << s.Bytes;
        ASSERT_EQ(reply.size(), sizeof(QN_CONF_ACK));
        EXPECT_EQ(static_cast<uint8_t>(reply[0]), s.Ack) << s.Op << "/" << s.Bytes;
        EXPECT_EQ(reply.substr(1), std::string(16, '\0'));
    }
    EXPECT_EQ(QN_IsShaperExist(5), 0);

    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_GET_ALL, &reply), 0);
    EXPECT_EQ(reply, std::string(4, '\0'));
    for (uint8_t id : {9, 0, 5})
        ASSERT_EQ(QN_CtlShaperAdd(&(c = Shaper(id)), nullptr), 0);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_GET_ALL, &reply), 0);
    ASSERT_EQ(reply.size(), 676u);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(reply[4], 0);
    EXPECT_EQ(reply[4 + 224], 5);
    EXPECT_EQ(reply[4 + 448], 9);

    QN_CONF_SHAPER req = Shaper(9);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_GET, &reply, Bytes(req)), 0);
    EXPECT_EQ(reply.substr(4, 4), Bytes(req).substr(4, 4));
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_GET, &reply, Bytes(req).substr(0, 223)), -EINVAL);
    EXPECT_EQ(reply, std::string(224, '\0'));
    req.ShaperId = 10;
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_GET, &reply, Bytes(req)), -QN_ERR_SHAPER_NOT_FOUND);
    EXPECT_EQ(reply, std::string(224, '\0'));

    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_AGENT_CLUSTER_CONF, &reply, std::string(540, 'a')), -QN_ERR_SHAPER_NOT_SUPPORT);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_AGENT_CLUSTER_CONF, &reply, std::string(539, 'a')), -EINVAL);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_AGENT_CALQUEUE_CONF, &reply, "a"), -QN_ERR_SHAPER_NOT_SUPPORT);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_AGENT_CALQUEUE_CONF, &reply), -EINVAL);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SA_CLUSTER_INFO_GET, &reply), 0);
    EXPECT_EQ(reply, std::string(540, '\0'));

    const int32_t zero = 0, five = 5000;
    const std::string z(reinterpret_cast<const char *>(&zero), 4), f(reinterpret_cast<const char *>(&five), 4);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_SET, &reply, z), -QN_ERR_SHAPER_INVALID_ARG);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_SET, &reply, f.substr(0, 3)), -EINVAL);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_GET, &reply), 0);
    EXPECT_EQ(reply, std::string("\x10\x27\0\0", 4)) << "10000 stays";
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_SET, &reply, f), 0);
    EXPECT_EQ(Ask(QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_GET, &reply), 0);
    EXPECT_EQ(reply, f);
    QN_SHAPER_BANDWIDTH l;
    ASSERT_EQ(QN_ShaperGetBandWidthLimit(9, &l), 0);
    EXPECT_EQ(l.Other[0].Outkbps, 1000u * (5000 / 8)) << "re-added with the new delay";
    QN_CONF_SHAPER again;
    ASSERT_EQ(QN_ShaperConfGet(9, &again), 0);
    EXPECT_EQ(again.BandLimit.SharePriority, 7);

    for (uint16_t op : {0, 10, 0xffff}) {
        EXPECT_EQ(Ask(op, &reply), -EINVAL) << op;
        EXPECT_TRUE(reply.empty());
    }
}

TEST_F(ShaperTable, FullConfigurationRemovesWhatWasNotSentAgain)
{
    for (uint8_t id : {0, 3, 4}) {
        QN_CONF_SHAPER c = Shaper(id);
        ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
    }
    struct Case {
        bool End;
        std::vector<uint8_t> Left;
    } cases[] = {{false, {0, 3, 4}}, {true, {0, 3}}};
    qntest::CurrentNetScope net;
    for (const Case &k : cases) {
        ASSERT_EQ(QN_DpFullConfigStart(), 0);
        QN_CONF_SHAPER c = Shaper(3);
        ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
        if (k.End) {
            ASSERT_EQ(QN_DpFullConfigEnd(), 0);
        } else {
            QN_ShaperFullConfigStop(); // abandoned: the marks go, nothing is deleted
            QN_ShaperFullConfigEnd();
            ASSERT_EQ(QN_DpFullConfigEnd(), 0);
        }
        std::vector<uint8_t> left;
        for (uint32_t id = 0; id < QN_SHAPER_MAX; id++)
            if (QN_IsShaperExist(static_cast<uint8_t>(id)))
                left.push_back(static_cast<uint8_t>(id));
        EXPECT_EQ(left, k.Left) << (k.End ? "end" : "stop");
    }
}

// A change of the scheduler delay re-applies the shapers in place: it neither counts as the
// controller sending one again during a full configuration, nor brings back one that the
// configuration's end deleted while the change was under way.
TEST_F(ShaperTable, DelayChangeBesideAFullConfigurationKeepsItsDeletes)
{
    static int s_Ends;
    struct Case {
        const char *Name;
        bool EndInsideTheChange; // the end deletes shaper 4 after the change has read it
    } cases[] = {
        {"the delay changes while the configuration runs", false},
        {"the configuration ends while the delay changes", true},
    };
    qntest::CurrentNetScope net;
    struct HookOff {
        ~HookOff() { QN_ShaperTestReAddHookSet(nullptr); }
    } hookOff;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.Name);
        for (uint8_t id : {3, 4}) {
            QN_CONF_SHAPER c = Shaper(id);
            ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
        }
        ASSERT_EQ(QN_DpFullConfigStart(), 0);
        QN_CONF_SHAPER c = Shaper(3);
        ASSERT_EQ(QN_CtlShaperAdd(&c, nullptr), 0);
        s_Ends = 0;
        if (k.EndInsideTheChange) {
            QN_ShaperTestReAddHookSet([](uint8_t Id) {
                if (Id == 4 && s_Ends++ == 0) {
                    ASSERT_EQ(QN_DpFullConfigEnd(), 0);
                }
            });
        }
        EXPECT_EQ(QN_CtlShaperSetSchdMaxDelayMS(5000), 0);
        QN_ShaperTestReAddHookSet(nullptr);
        if (s_Ends == 0) {
            ASSERT_EQ(QN_DpFullConfigEnd(), 0);
        }
        EXPECT_EQ(QN_IsShaperExist(3), 1);
        EXPECT_EQ(QN_IsShaperExist(4), 0) << "not sent again by the configuration";
        QN_SHAPER_BANDWIDTH l;
        ASSERT_EQ(QN_ShaperGetBandWidthLimit(3, &l), 0);
        EXPECT_EQ(l.Other[0].Outkbps, 1000u * (5000 / 8)) << "the kept one has the new delay";
        QN_ShaperSetSchdMaxDelayMS(10000);
        QN_ShaperDel(3, 1);
        QN_ShaperDel(4, 1);
    }
}

} // namespace
