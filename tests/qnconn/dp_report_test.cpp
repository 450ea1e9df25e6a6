// The datapath's reports and audits: the global arguments row by row, IMC module 24, the flow
// report's pacing and views, the flow audit's modes and records, the URL audit's request parse
// and notice, the domain audit's queue. Notices are caught by the in-process notify function.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/qn_global_args.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_hdr.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/flow_test_util.h"
#include "tests/tessel/log_capture.h"

using namespace qnflow;

namespace {

struct Notice {
    uint8_t Module;
    uint16_t Type;
    std::string Data;
};

std::mutex s_NoticeLock;
std::vector<Notice> s_Notices;

void Catch(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    std::lock_guard<std::mutex> g(s_NoticeLock);
    s_Notices.push_back({Module, Type, std::string(static_cast<const char *>(Info), Size)});
}

std::vector<Notice> TakeNotices()
{
    std::lock_guard<std::mutex> g(s_NoticeLock);
    std::vector<Notice> out;
    out.swap(s_Notices);
    return out;
}

QN_DP_NOTIFY_INFO Head(const Notice &N)
{
    QN_DP_NOTIFY_INFO h;
    memcpy(&h, N.Data.data(), sizeof(h));
    return h;
}

template <typename R>
R RecordAt(const Notice &N, uint32_t I)
{
    R r;
    memcpy(&r, N.Data.data() + sizeof(QN_DP_NOTIFY_INFO) + I * sizeof(R), sizeof(R));
    return r;
}

uint64_t Stat(uint32_t Index)
{
    return g_QnStats != nullptr ? QN_StatsCounters(g_QnStats)[Index] : 0;
}

class Reports : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        QN_OpaquePacketCacheInit();
        QN_FlexMsgInit();
    }
    static void TearDownTestSuite()
    {
        QN_FlexMsgRelease();
        QN_OpaquePacketCacheRelease();
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_DpKeyInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
        ASSERT_EQ(QN_DpReportInit(), 0);
        QN_DirectNotifyFuncSet(Catch);
        TakeNotices();
    }
    void TearDown() override
    {
        QN_DirectNotifyFuncSet(nullptr);
        QN_SetFlowAuditType(0);
        QN_SetFlowUrlAuditFeature(0);
        QN_SetDomainAuditFeature(0);
        QN_SetFlowReportFeature(0);
        QN_SetFlowReportMinInterval(60);
        QN_SetDpReportTimerInterval(10);
        QN_DpReportExit();
        QN_FlowExit();
        QN_DpKeyExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
    }

    static QN_DP_KEY Key(const Bytes &Data, const QN_DP_WORKER_INPUT &In)
    {
        QN_DP_KEY k;
        memset(&k, 0, sizeof(k));
        QN_OPAQUE_PACKET *p = Packet(Data);
        EXPECT_EQ(QN_DpKeyParse(p, &In, &k, 1), 0);
        QN_OpaquePacketDestory(p);
        return k;
    }
    // A dual flow whose forward flow leaves through (FOut, FId) and whose reverse flow leaves
    // through (ROut, RId).
    static QN_DUAL_FLOW *Make(const QN_DP_KEY &K, uint8_t FOut, uint8_t ROut, uint32_t FId = 1, uint32_t RId = 0,
                              uint32_t Policy = 7)
    {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&K, d);
        for (QN_FLOW &f : d->Flow) {
            f.CustomerId = 3;
            f.PolicyId = Policy;
        }
        d->Flow[0].Acts[0].OutputIdType = FOut;
        d->Flow[0].Acts[0].OutputId = FId;
        d->Flow[1].Acts[0].OutputIdType = ROut;
        d->Flow[1].Acts[0].OutputId = RId;
        d->Flow[0].Stats = {5, 500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        d->Flow[1].Stats = {4, 4000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        d->CreateTime = 1700000000;
        return d;
    }
    static void Insert(const QN_DP_KEY &K, QN_DUAL_FLOW *D)
    {
        QN_FLOW *out = nullptr;
        ASSERT_EQ(QN_DualFlowInsert(&K, D, nullptr, &out, 0, 1), 0);
        QN_DualFlowUnref(D);
    }
    bool Logged(const std::string &Text) { return log_.Count(Text) > 0; }

    QN_DP_WORKER_INPUT local_ = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_WAN, 1);
    QN_DP_WORKER_INPUT local6_ = Input(QN_NETIO_TYPE_LOCAL, 0, true, QN_NETIO_TYPE_WAN, 1);
    qntest::LogCapture log_{QN_LOG_MOD_DATAPATH, QN_LOG_MOD_DEFAULT};
};

QN_GLOBAL_ARG Arg(uint16_t Type, uint32_t Value)
{
    QN_GLOBAL_ARG a;
    memset(&a, 0, sizeof(a));
    a.Type = Type;
    a.Lenth = 4;
    a.Value = Value;
    return a;
}

TEST_F(Reports, GlobalArgumentsRowByRow)
{
    // The settings outlive this test: every one it changes is put back as it found it.
    uint16_t snatMin = 0, snatMax = 0;
    QN_GetSnatPortRange(&snatMin, &snatMax);
    uint8_t attempts = QN_GetSnatMaxAttemptTimes();
    const uint32_t natAudit = QN_GetNatAuditFeature();
    const uint64_t share0 = QN_GetDpIfLoadShareThreshold();
    QN_IN6_ADDR dns60;
    QN_GetWanDefaultDns1Ip6(&dns60);
    const uint64_t lttRecover = g_LttRecoverTimeoutJiffies.load();
    struct Case {
        uint16_t Type;
        uint32_t Value;
        int Ret;
        uint64_t (*Read)(void); // the tunable it lands in, when one is checked
        uint64_t Expect;
    } cases[] = {
        {0, 255, 0, [] { return uint64_t{QN_ConnNetIdGet()}; }, 255},
        {0, 256, -EINVAL, [] { return uint64_t{QN_ConnNetIdGet()}; }, 255},
        {1, 65536, -EINVAL, [] { return uint64_t{g_TransConnPort.load()}; }, 0},
        {2, 256, -EINVAL, [] { return uint64_t{g_ConDefaultKeepaliveInterval.load()}; }, 1},
        {5, 7, 0, [] { return uint64_t{g_ConLinkKeepaliveTimeout.load()}; }, 7},
        {8, 5, 0, [] { return uint64_t{QN_GetFlowUrlAuditFeature()}; }, 1},
        {9, 0, 0, [] { return uint64_t{QN_GetDpReportTimerInterval()}; }, 10},
        {10, 9, 0, [] { return uint64_t{QN_GetFlowReportFeature()}; }, 1},
        {11, 0, 0, [] { return uint64_t{QN_GetFlowReportMinInterval()}; }, 60},
        {11, 10, 0, [] { return uint64_t{QN_GetFlowReportMinInterval()}; }, 10},
        {12, 0, 0, [] { return uint64_t{QN_GetFlowReportMaxNumEachInterval()}; }, 0},
        {14, 256, -EINVAL, nullptr, 0},
        {14, 7, 0, [] { return uint64_t{QN_GetSnatMaxAttemptTimes()}; }, 7},
        {15, 2, 0, [] { return uint64_t{QN_GetDpNatAlgFeature()}; }, 1},
        {24, 0, 0, [] { return uint64_t{g_NetIoShrinkPkt.load()}; }, 0},
        {26, 65536, -EINVAL, [] { return uint64_t{g_ConnPmtuWarningValue.load()}; }, 1000},
        {27, 1, 0, [] { return uint64_t{QN_GetDomainAuditFeature()}; }, 1},
        {33, 7, 0, [] { return uint64_t{QN_IsHABackup()}; }, 1},
        {33, 0, 0, [] { return uint64_t{QN_IsHABackup()}; }, 0},
        {36, 1, 0, nullptr, 0},
        {41, 5, 0, nullptr, 0},
        {46, 5, 0, nullptr, 0},
        {52, 5, 0, nullptr, 0},
        {53, 1234, 0, [] { return uint64_t{g_MinSysMemGuaranteeKB.load()}; }, 1234},
        {54, 200, 0, [] { return uint64_t{g_ConDefaultProbeTimeout.load()}; }, 10},
        {54, 120, 0, [] { return uint64_t{g_ConDefaultProbeTimeout.load()}; }, 120},
        {58, 3, 0, [] { return g_LttRecoverTimeoutJiffies.load(); }, 3000},
        {61, 30, -EINVAL, [] { return uint64_t{QN_LswGetAgeTimeOutSec()}; }, 600},
        {61, 3601, -EINVAL, [] { return uint64_t{QN_LswGetAgeTimeOutSec()}; }, 600},
        {61, 60, 0, [] { return uint64_t{QN_LswGetAgeTimeOutSec()}; }, 60},
        {61, 3600, 0, [] { return uint64_t{QN_LswGetAgeTimeOutSec()}; }, 3600},
        {61, 600, 0, [] { return uint64_t{QN_LswGetAgeTimeOutSec()}; }, 600},
        {64, 4, -EINVAL, [] { return uint64_t{QN_GetFlowAuditType()}; }, 0},
        {64, 2, 0, [] { return uint64_t{QN_GetFlowAuditType()}; }, 2},
        {72, 0x12345, 0, [] { return uint64_t{g_GtpUPort.load()}; }, 0x2345},
        {73, 0x1ff, 0, [] { return uint64_t{__atomic_load_n(&g_IsMatchInner5Tuple, __ATOMIC_RELAXED)}; }, 0xff},
    };
    // Each tunable's value before the test, read as the table reads it.
    std::map<uint16_t, std::pair<uint64_t, uint64_t (*)(void)>> found;
    for (const Case &c : cases)
        if (c.Read != nullptr && found.count(c.Type) == 0)
            found[c.Type] = {c.Read(), c.Read};
    for (const Case &c : cases) {
        QN_GLOBAL_ARG a = Arg(c.Type, c.Value);
        EXPECT_EQ(QN_ConfGlobalArgs(&a), c.Ret) << c.Type << " " << c.Value;
        if (c.Read != nullptr) {
            EXPECT_EQ(c.Read(), c.Expect) << c.Type << " " << c.Value;
        }
    }
    // Refused types: the audits this datapath does not make, the IKE and memory modes, and
    // anything beyond the table.
    for (uint16_t type : {28, 31, 34, 48, 51, 56, 66, 70, 74, 1000}) {
        QN_GLOBAL_ARG a = Arg(type, 1);
        EXPECT_EQ(QN_ConfGlobalArgs(&a), -EINVAL) << type;
        EXPECT_TRUE(Logged("Unknown global argument " + std::to_string(type))) << type;
    }
    EXPECT_TRUE(Logged("obsolete parameter GLOBAL_ARGS_U16_NETIO_MTU_RESERVE_SPACE type=46, ignore it"));
    EXPECT_EQ(QN_ConfGlobalArgs(nullptr), -EINVAL);

    // The SNAT range goes to its setter exactly as given; 64-bit and address values whole.
    QN_GLOBAL_ARG range = Arg(13, 0);
    range.ValueRange.Min = 2000;
    range.ValueRange.Max = 3000;
    EXPECT_EQ(QN_ConfGlobalArgs(&range), 0);
    uint16_t lo = 0, hi = 0;
    QN_GetSnatPortRange(&lo, &hi);
    EXPECT_EQ(lo, 2000);
    EXPECT_EQ(hi, 3000);
    QN_GLOBAL_ARG share = Arg(25, 0);
    share.Value64 = 0x123456789ULL;
    EXPECT_EQ(QN_ConfGlobalArgs(&share), 0);
    EXPECT_EQ(QN_GetDpIfLoadShareThreshold(), 0x123456789ULL);
    QN_GLOBAL_ARG dns6 = Arg(39, 0);
    for (int i = 0; i < 16; i++)
        dns6.Ipv6[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(QN_ConfGlobalArgs(&dns6), 0);
    QN_IN6_ADDR got;
    QN_GetWanDefaultDns1Ip6(&got);
    EXPECT_EQ(memcmp(&got, dns6.Ipv6, 16), 0);

    QN_SetSnatPortRange(snatMin, snatMax);
    QN_SetSnatMaxAttemptTimes(attempts);
    QN_SetNatAuditFeature(natAudit);
    QN_SetDpIfLoadShareThreshold(share0);
    QN_SetWanDefaultDns1Ip6(&dns60);
    for (const auto &f : found) {
        if (f.first == QN_CONF_GLOBAL_ARGS_U32_LTT_RECOVER_TIMEOUT)
            continue; // read in jiffies, given in seconds
        QN_GLOBAL_ARG a = Arg(f.first, static_cast<uint32_t>(f.second.first));
        EXPECT_EQ(QN_ConfGlobalArgs(&a), 0) << f.first;
        EXPECT_EQ(f.second.second(), f.second.first) << "put back: " << f.first;
    }
    g_LttRecoverTimeoutJiffies.store(lttRecover);
}

TEST_F(Reports, InterfaceStatusModule)
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    ASSERT_NE(msg, nullptr);
    auto ask = [&](uint16_t Op, const std::string &Payload, std::string *Reply) {
        QN_FlexMsgResetDataLen(msg);
        QN_ImcRequstInitHdr(msg, QN_IMC_MOD_DP_IF, Op);
        if (!Payload.empty()) {
            EXPECT_EQ(QN_ImcSafeSetRequestPayload(msg, Payload.data(), Payload.size()), 0);
        }
        _QN_DpIfImcConfFunc(msg);
        QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        Reply->assign(QN_ImcReplyPayload(msg), hdr->PayloadBytes);
        return hdr->RetCode;
    };
    QN_CONF_DP_IF_KEY key;
    memset(&key, 0, sizeof(key));
    key.DpIfType = QN_CONF_DP_IF_TYPE_LOCAL;
    std::string bytes(reinterpret_cast<const char *>(&key), sizeof(key));
    std::string reply;
    EXPECT_EQ(ask(0, bytes, &reply), 0);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], QN_CONF_DP_IF_STATUS_UP);
    key.DpIfType = QN_CONF_DP_IF_TYPE_QNCONN_C2P;
    key.DpIfId = 77;
    EXPECT_EQ(ask(0, std::string(reinterpret_cast<const char *>(&key), sizeof(key)), &reply), 0);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], QN_CONF_DP_IF_STATUS_NOT_EXIST);
    EXPECT_EQ(ask(0, bytes.substr(0, 8), &reply), -EINVAL);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(Logged("The length of payload is less than QN_CONF_DP_IF_KEY: 8, 16."));
    EXPECT_EQ(ask(1, bytes, &reply), -EINVAL);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(Logged("Invalid dp if operation from Imc: 1."));
    QN_FlexMsgFree(msg);
}

TEST_F(Reports, FlowReportOfAnEmptyTable)
{
    EXPECT_EQ(QN_FlowReport(), 0u);
    std::vector<Notice> n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Module, 3);
    EXPECT_EQ(n[0].Type, 30);
    ASSERT_EQ(n[0].Data.size(), 8u);
    EXPECT_EQ(Head(n[0]).DataType, QN_DP_REPORT_TYPE_FLOW_STATS);
    EXPECT_EQ(Head(n[0]).DataNum, 0);
    EXPECT_EQ(Head(n[0]).DataLen, 8u);
    EXPECT_EQ(QN_GetFlowReportNextInterval(), 70u);
    // The next six ticks wait; the seventh runs.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(QN_FlowReport(), 0u);
    EXPECT_TRUE(TakeNotices().empty());
    QN_FlowReport();
    EXPECT_EQ(TakeNotices().size(), 1u);
    EXPECT_EQ(QN_GetFlowReportNotifyBufCnt(), 3u);
}

// Views: which dual flows give records, in what shape.
TEST_F(Reports, FlowReportViews)
{
    QN_DP_KEY out = Key(Ip4(17, Udp(1000, 7000), "10.0.0.1", "10.9.0.1"), local_);
    QN_DP_KEY lan = Key(Ip4(17, Udp(1001, 7000), "10.0.0.1", "10.9.0.2"), local_);
    QN_DP_KEY c2c = Key(Ip4(17, Udp(1002, 7000), "10.0.0.1", "10.9.0.3"), local_);
    QN_DUAL_FLOW *a = Make(out, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL, 4, 0);
    QN_DUAL_FLOW *l = Make(lan, QN_CONF_DP_IF_TYPE_LAN, QN_CONF_DP_IF_TYPE_LOCAL);
    QN_DUAL_FLOW *c = Make(c2c, QN_CONF_DP_IF_TYPE_QNCONN_C2C, QN_CONF_DP_IF_TYPE_QNCONN_C2C, 0x200001, 0x200002);
    QN_DUAL_FLOW *lp = l;
    Insert(out, a);
    Insert(lan, l);
    Insert(c2c, c);
    EXPECT_EQ(QN_FlowReport(), 3u);
    std::vector<Notice> n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(Head(n[0]).DataNum, 3);
    EXPECT_EQ(Head(n[0]).DataLen, 8u + 3 * 136);
    EXPECT_TRUE(QN_FlagTest(&lp->Flags, QN_DUAL_FLOW_F_REPORTED)) << "a LAN-LAN flow is marked, not reported";
    int c2cRecords = 0;
    for (uint32_t i = 0; i < 3; i++) {
        QN_DP_REPORT_FLOW_STATS r = RecordAt<QN_DP_REPORT_FLOW_STATS>(n[0], i);
        if (r.Dst.Ip == 0x0a090001) { // view A: Tx the forward flow toward the WAN
            EXPECT_EQ(r.OutputType, QN_CONF_DP_IF_TYPE_WAN);
            EXPECT_EQ(r.OutputId, 4u);
            EXPECT_EQ(r.InputType, QN_CONF_DP_IF_TYPE_LOCAL);
            EXPECT_EQ(r.Src.Ip, 0x0a000001u);
            EXPECT_EQ(r.TxBytes, 500u);
            EXPECT_EQ(r.RxBytes, 4000u);
            EXPECT_EQ(r.IsFirstReport, 1);
            EXPECT_EQ(r.NextReportInterval, 60u);
            EXPECT_EQ(r.CreateTime, 1700000000u);
        } else {
            c2cRecords++;
            bool viewC = r.Src.Ip == 0x0a090003;
            EXPECT_EQ(r.OutputId, viewC ? 0x200002u : 0x200001u);
            EXPECT_EQ(r.IsFirstReport, viewC ? 0 : 1);
            EXPECT_EQ(r.TxBytes, viewC ? 4000u : 500u);
        }
    }
    EXPECT_EQ(c2cRecords, 2);
    // The next pass comes 70 s later, and reports the flows as seen before.
    for (int i = 0; i < 7; i++)
        QN_FlowReport();
    n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(RecordAt<QN_DP_REPORT_FLOW_STATS>(n[0], 0).IsFirstReport, 0);
}

// A large table is reported in runs of at most the per-run maximum, 400 records a notice.
TEST_F(Reports, FlowReportPacing)
{
    // The flows' clock stands still: on a slow machine the inserts outlast a flow's idle time-out,
    // and the ageing timer would take the first flows before they are counted.
    static uint64_t s_Now;
    s_Now = QN_FlowNow();
    QN_FlowClockSet([] { return s_Now; });
    struct ClockBack {
        ~ClockBack() { QN_FlowClockSet(nullptr); }
    } clockBack;
    const uint32_t kFlows = 3000;
    for (uint32_t i = 0; i < kFlows; i++) {
        QN_DP_KEY k = Key(Ip4(17, Udp(static_cast<uint16_t>(10000 + i), 7000), "10.0.0.1", "10.9.0.1"), local_);
        Insert(k, Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL));
    }
    ASSERT_EQ(QN_GetFlowNum(), static_cast<int32_t>(2 * kFlows));
    ASSERT_EQ(QN_GetFlowReportMaxNumEachInterval(), 1024u);
    uint32_t total = 0, runs = 0;
    while (runs == 0 || (QN_GetFlowReportScanIdx() != 0 && runs < 10)) {
        uint32_t got = QN_FlowReport();
        EXPECT_LE(got, 1024u);
        EXPECT_GT(got, 0u);
        total += got;
        runs++;
        for (const Notice &n : TakeNotices()) {
            EXPECT_LE(Head(n).DataNum, 400);
            for (uint32_t i = 0; i < Head(n).DataNum; i++) {
                QN_DP_REPORT_FLOW_STATS r = RecordAt<QN_DP_REPORT_FLOW_STATS>(n, i);
                EXPECT_EQ(r.IsFirstReport, 1);
                EXPECT_EQ(r.NextReportInterval, 60u); // 3 runs of 10 s, raised to the minimum
            }
        }
    }
    EXPECT_EQ(total, kFlows) << "a notice that fills inside a bucket leaves the rest to the next one";
    EXPECT_EQ(runs, 3u);
    EXPECT_EQ(QN_GetFlowReportScanIdx(), 0u);
    // A full pass in 3 runs of 10 s waits out the rest of the 60 s minimum.
    EXPECT_EQ(QN_GetFlowReportNextInterval(), 40u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(QN_FlowReport(), 0u);
    EXPECT_GT(QN_FlowReport(), 0u);
    TakeNotices();

    // With the per-run maximum at 0 the ticks go on and nothing is reported.
    QN_SetFlowReportMaxNumEachInterval(0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(QN_FlowReport(), 0u);
    QN_SetFlowReportMaxNumEachInterval(1024);
}

// A notice that fills inside a crowded bucket: the next notice goes on from there, every flow is
// reported once a pass, and a transit flow's two records travel together as its first report.
TEST_F(Reports, FlowReportResumesInsideABucket)
{
    static uint64_t s_Now;
    s_Now = QN_FlowNow();
    QN_FlowClockSet([] { return s_Now; });
    struct Restore {
        ~Restore()
        {
            QN_FlowClockSet(nullptr);
            QN_SetFlowTableHashBits(QN_FLOW_HASH_BITS_DEFAULT);
        }
    } restore;
    struct Case {
        const char *Name;
        uint32_t Transit; // two-record flows, inserted first: the bucket walk meets them last
        uint32_t Plain;   // one-record flows
    } cases[] = {
        {"the first notice fills inside the bucket", 0, 450},
        {"a transit flow meets room for one record", 3, 399},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // 128 buckets, so that a few hundred flows can share one.
        QN_DpReportExit();
        QN_FlowExit();
        QN_SetFlowTableHashBits(QN_FLOW_HASH_BITS_MIN);
        ASSERT_EQ(QN_FlowInit(), 0);
        ASSERT_EQ(QN_DpReportInit(), 0);
        QN_SetFlowReportMaxNumEachInterval(1024);
        const uint32_t kBucket = 5; // bucket 0 stays empty: the scan index at 0 marks a pass's end
        QN_DP_KEY base = Key(Ip4(17, Udp(1, 7000), "10.0.0.1", "10.9.0.1"), local_);
        std::map<uint32_t, bool> transit; // flow (source address byte, port) -> two records
        for (uint32_t cand = 0; transit.size() < c.Transit + c.Plain && cand < (4u << 16); cand++) {
            QN_DP_KEY k = base;
            uint16_t port = static_cast<uint16_t>(cand);
            uint8_t host = static_cast<uint8_t>(1 + (cand >> 16));
            if (port < 1024)
                continue;
            k.FlowKey.SrcPort = port;
            k.FlowKey.Ip.V4.SrcAddr = htonl(0x0a000000U | host);
            if (_QN_FlowGetFlowHashIdxFromRssHashIdx(_QN_FlowHash(&k.FlowKey, 0)) != kBucket)
                continue;
            bool two = transit.size() < c.Transit;
            Insert(k, two ? Make(k, QN_CONF_DP_IF_TYPE_QNCONN_C2C, QN_CONF_DP_IF_TYPE_QNCONN_C2C)
                          : Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL));
            transit[(uint32_t{host} << 16) | port] = two;
        }
        ASSERT_EQ(transit.size(), c.Transit + c.Plain);
        TakeNotices();

        const uint32_t kPasses = 3;
        std::map<uint32_t, std::string> firsts; // per flow, the first-report flag of each pass
        std::map<uint32_t, uint32_t> secondRecords;
        uint32_t passes = 0;
        for (int tick = 0; passes < kPasses && tick < 100; tick++) {
            QN_FlowReport();
            std::vector<Notice> n = TakeNotices();
            for (const Notice &x : n) {
                for (uint32_t i = 0; i < Head(x).DataNum; i++) {
                    QN_DP_REPORT_FLOW_STATS r = RecordAt<QN_DP_REPORT_FLOW_STATS>(x, i);
                    bool viewC = r.Src.Ip == 0x0a090001;
                    uint32_t id = viewC ? ((r.Dst.Ip & 0xff) << 16) | r.DstPort : ((r.Src.Ip & 0xff) << 16) | r.SrcPort;
                    ASSERT_EQ(transit.count(id), 1u);
                    if (viewC) {
                        secondRecords[id]++;
                        continue;
                    }
                    firsts[id] += static_cast<char>('0' + r.IsFirstReport);
                    if (transit[id]) {
                        ASSERT_LT(i + 1, Head(x).DataNum) << "a transit flow's records are split";
                        QN_DP_REPORT_FLOW_STATS second = RecordAt<QN_DP_REPORT_FLOW_STATS>(x, i + 1);
                        EXPECT_EQ(second.Src.Ip, 0x0a090001u);
                        EXPECT_EQ(second.DstPort, r.SrcPort);
                    }
                }
            }
            if (!n.empty() && QN_GetFlowReportScanIdx() == 0)
                passes++;
        }
        ASSERT_EQ(passes, kPasses);
        uint32_t wrong = 0;
        for (const auto &f : transit) {
            if (firsts[f.first] != "100" || secondRecords[f.first] != (f.second ? kPasses : 0))
                wrong++;
        }
        EXPECT_EQ(wrong, 0u) << "flows not reported exactly once a pass, first as a first report";
        TakeNotices();
    }
}

// A run that stopped inside a bucket, and flows of that bucket that end before the next run: the
// flow to go on with, those reported just before it, the one after it. Every flow still live is
// reported exactly once in the pass.
TEST_F(Reports, FlowReportResumeOutlivesEndedFlows)
{
    static uint64_t s_Now;
    s_Now = QN_FlowNow();
    QN_FlowClockSet([] { return s_Now; });
    struct Restore {
        ~Restore()
        {
            QN_FlowClockSet(nullptr);
            QN_SetFlowTableHashBits(QN_FLOW_HASH_BITS_DEFAULT);
        }
    } restore;
    struct Case {
        const char *Name;
        std::vector<int> Gone; // places from the flow to go on with: 0 itself, -1 the one before it
    } cases[] = {
        {"the flow to go on with and the one before it", {0, -1}},
        {"the flow to go on with", {0}},
        {"the one reported before it", {-1}},
        {"the two reported before it", {-1, -2}},
        {"the flow to go on with and the one after it", {0, 1}},
        {"none", {}},
    };
    const uint32_t kBucket = 5;
    const uint32_t kFlows = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_DpReportExit();
        QN_FlowExit();
        QN_SetFlowTableHashBits(QN_FLOW_HASH_BITS_MIN);
        ASSERT_EQ(QN_FlowInit(), 0);
        ASSERT_EQ(QN_DpReportInit(), 0);
        QN_SetFlowReportMaxNumEachInterval(100); // a run stops inside the crowded bucket
        std::map<uint32_t, QN_DP_KEY> keys;      // flow (source address byte, port) -> its key
        QN_DP_KEY base = Key(Ip4(17, Udp(1, 7000), "10.0.0.1", "10.9.0.1"), local_);
        for (uint32_t cand = 1024; keys.size() < kFlows && cand < 65536; cand++) {
            QN_DP_KEY k = base;
            k.FlowKey.SrcPort = static_cast<uint16_t>(cand);
            if (_QN_FlowGetFlowHashIdxFromRssHashIdx(_QN_FlowHash(&k.FlowKey, 0)) != kBucket)
                continue;
            Insert(k, Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL));
            keys[(1u << 16) | cand] = k;
        }
        ASSERT_EQ(keys.size(), kFlows);
        TakeNotices();
        std::map<uint32_t, int> seen;
        const auto collect = [&seen]() {
            for (const Notice &x : TakeNotices())
                for (uint32_t i = 0; i < Head(x).DataNum; i++) {
                    QN_DP_REPORT_FLOW_STATS r = RecordAt<QN_DP_REPORT_FLOW_STATS>(x, i);
                    seen[((r.Src.Ip & 0xff) << 16) | r.SrcPort]++;
                }
        };
        QN_FlowReport();
        collect();
        ASSERT_EQ(QN_GetFlowReportScanIdx(), kBucket) << "the first run stops inside the bucket";

        // The bucket's forward flows in walk order; the first one not reported is the one to go on with.
        std::vector<uint32_t> order;
        {
            QN_RcuReadGuard rcu;
            QN_HLIST_NODE *n;
            QN_HlistForEach_RCU(n, QN_GetFlowTableHlist(kBucket))
            {
                const QN_FLOW *fl = QN_HlistEntry(n, QN_FLOW, Node);
                if (!QN_FlowIsRev(fl))
                    order.push_back((1u << 16) | fl->Key.SrcPort);
            }
        }
        ASSERT_EQ(order.size(), kFlows);
        size_t at = 0;
        while (at < order.size() && seen.count(order[at]) != 0)
            at++;
        ASSERT_GE(at, 2u);
        ASSERT_LT(at + 1, order.size());
        std::set<uint32_t> gone;
        for (int off : c.Gone) {
            const uint32_t id = order[static_cast<size_t>(static_cast<int>(at) + off)];
            ASSERT_EQ(QN_FlowDelete(&keys[id], 0), 1);
            gone.insert(id);
        }

        for (int tick = 0; tick < 100; tick++) {
            QN_FlowReport();
            collect();
            if (QN_GetFlowReportScanIdx() == 0)
                break;
        }
        ASSERT_EQ(QN_GetFlowReportScanIdx(), 0u) << "the pass ends";
        std::vector<uint32_t> missed, twice;
        for (const auto &k : keys) {
            const bool before = std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at), k.first) !=
                                order.begin() + static_cast<std::ptrdiff_t>(at);
            if (gone.count(k.first) != 0 && !before)
                continue; // ended before its turn
            if (seen[k.first] == 0)
                missed.push_back(k.first);
            else if (seen[k.first] > 1)
                twice.push_back(k.first);
        }
        EXPECT_TRUE(missed.empty()) << missed.size() << " live flows skipped in the pass, the first port "
                                    << (missed.empty() ? 0 : missed[0] & 0xffff);
        EXPECT_TRUE(twice.empty()) << twice.size() << " flows reported twice in the pass";
        TakeNotices();
    }
}

TEST_F(Reports, ReportTimerSettings)
{
    QN_SetFlowReportMinInterval(0);
    EXPECT_EQ(QN_GetFlowReportMinInterval(), 60u);
    QN_SetDpReportTimerInterval(0);
    EXPECT_EQ(QN_GetDpReportTimerInterval(), 10u);
    QN_SetDpReportTimerInterval(2);
    EXPECT_EQ(QN_GetDpReportTimerInterval(), 2u);
    // The tick runs the reports in order; switched off, the flow report sends nothing.
    _QN_DpReportTimerFunc();
    EXPECT_TRUE(TakeNotices().empty());
    QN_SetFlowReportFeature(1);
    _QN_DpReportTimerFunc();
    std::vector<Notice> n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(Head(n[0]).DataType, QN_DP_REPORT_TYPE_FLOW_STATS);
}

// The records the flow audit makes for one dual flow.
std::vector<QN_DP_REPORT_FLOW_AUDIT> AuditRecords()
{
    QN_FlowAuditReport();
    std::vector<QN_DP_REPORT_FLOW_AUDIT> out;
    for (const Notice &n : TakeNotices()) {
        EXPECT_EQ(Head(n).DataType, QN_DP_REPORT_TYPE_FLOW_AUDIT);
        for (uint32_t i = 0; i < Head(n).DataNum; i++)
            out.push_back(RecordAt<QN_DP_REPORT_FLOW_AUDIT>(n, i));
    }
    return out;
}

TEST_F(Reports, FlowAuditModes)
{
    struct Case {
        uint32_t Type;
        uint8_t FOut, ROut;
        uint32_t FId;
        uint32_t Policy;
        size_t Records;
        uint8_t AuditType; // of the first record
        bool FromReverse;  // the first record's tuple is the reverse flow's
    } cases[] = {
        {QN_CONF_FLOW_AUDIT_TYPE_NONE, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL, 1, 7, 0, 0, false},
        {QN_CONF_FLOW_AUDIT_TYPE_NECESSARY, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL, 1, 7, 0, 0, false},
        {QN_CONF_FLOW_AUDIT_TYPE_NECESSARY, QN_CONF_DP_IF_TYPE_QNCONN_C2P, QN_CONF_DP_IF_TYPE_LOCAL, 5, 7, 1, 1, false},
        {QN_CONF_FLOW_AUDIT_TYPE_ALL, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL, 1, 7, 1, 2, false},
        {QN_CONF_FLOW_AUDIT_TYPE_ALL, QN_CONF_DP_IF_TYPE_LAN, QN_CONF_DP_IF_TYPE_WAN, 1, 7, 1, 2, true},
        {QN_CONF_FLOW_AUDIT_TYPE_ALL, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_QNCONN_C2C, 1, 7, 2, 1, false},
        {QN_CONF_FLOW_AUDIT_TYPE_ALL, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL, 1, 0x80000014U, 0, 0, false},
        {7, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL, 1, 7, 1, 2, false}, // any other type is ALL
    };
    uint16_t port = 2000;
    for (const Case &c : cases) {
        QN_SetFlowAuditType(c.Type);
        QN_DP_KEY k = Key(Ip4(6, Tcp(port++, 80, 0x02), "10.0.0.1", "10.9.0.1"), local_);
        QN_DUAL_FLOW *d = Make(k, c.FOut, c.ROut, c.FId, 0, c.Policy);
        QN_FlowAuditCheckAndGenerate(d);
        QN_FlowAuditCheckAndGenerate(d); // audited once only
        EXPECT_TRUE(QN_FlagTest(&d->Flags, QN_DUAL_FLOW_F_AUDITED));
        std::vector<QN_DP_REPORT_FLOW_AUDIT> r = AuditRecords();
        ASSERT_EQ(r.size(), c.Records) << c.Type << " " << int(c.FOut) << " " << int(c.ROut);
        if (!r.empty()) {
            EXPECT_EQ(r[0].AuditType, c.AuditType);
            EXPECT_EQ(r[0].OriginalTuple.Src.Ip, c.FromReverse ? 0x0a090001u : 0x0a000001u);
            EXPECT_EQ(r[0].Flags & QN_DP_REPORT_FLOW_AUDIT_ACCESSED, 0) << "never answered";
            EXPECT_EQ(r[0].NatType, 0);
            EXPECT_EQ(r[0].NatTuple.Src.Ip, 0u);
            EXPECT_EQ(r[0].AccessTime, 1700000000u);
            EXPECT_EQ(r[0].Protocol, 6);
        }
        QN_DualFlowUnref(d);
    }
}

TEST_F(Reports, FlowAuditNatAndTunnelPorts)
{
    QN_SetFlowAuditType(QN_CONF_FLOW_AUDIT_TYPE_ALL);
    QN_DP_KEY k = Key(Ip4(6, Tcp(3000, 80, 0x02), "10.0.0.1", "10.9.0.1"), local_);
    // The reverse key after SNAT: from the server to the translated source 192.0.2.1:40000.
    QN_DP_KEY rk = Key(Ip4(6, Tcp(80, 40000, 0x12), "10.9.0.1", "192.0.2.1"), local_);
    // Out to a tunnel connection with VNI 1 (bits 23-21): reported as the WAN it leaves by.
    uint32_t conn = (1U << 21) | 9;
    ASSERT_EQ(QN_ConnTblInit(), 0);
    ASSERT_EQ(QN_ConnTestSeedOne(conn, 4), 0);
    QN_DUAL_FLOW *d = Make(k, QN_CONF_DP_IF_TYPE_QNCONN_C2P, QN_CONF_DP_IF_TYPE_LOCAL, conn, 0);
    d->Flow[1].Key = rk.FlowKey;
    d->Flow[0].Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
    QN_FlagSet(&d->Flags, QN_DUAL_FLOW_F_ANSWERED);
    QN_FlowAuditCheckAndGenerate(d);
    std::vector<QN_DP_REPORT_FLOW_AUDIT> r = AuditRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].NatType, 1);
    EXPECT_EQ(r[0].NatTuple.Src.Ip, 0xc0000201u);
    EXPECT_EQ(r[0].NatTuple.SrcPort, 40000u);
    EXPECT_EQ(r[0].NatTuple.Dst.Ip, 0x0a090001u);
    EXPECT_EQ(r[0].NatTuple.DstPort, 80u);
    EXPECT_EQ(r[0].OutPortType, QN_CONF_DP_IF_TYPE_WAN);
    EXPECT_EQ(r[0].OutPortId, 4u);
    EXPECT_EQ(r[0].AuditType, 1);
    EXPECT_NE(r[0].Flags & QN_DP_REPORT_FLOW_AUDIT_ACCESSED, 0);
    QN_DualFlowUnref(d);
    // Without that connection the WAN id reads all bits set.
    QN_ConnDeleteAll();
    d = Make(k, QN_CONF_DP_IF_TYPE_QNCONN_C2P, QN_CONF_DP_IF_TYPE_LOCAL, conn, 0);
    QN_FlowAuditCheckAndGenerate(d);
    r = AuditRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].OutPortId, 0xFFFFFFFFu);
    QN_DualFlowUnref(d);
    QN_ConnTblRelease();
}

TEST_F(Reports, FlowAuditQueue)
{
    QN_SetFlowAuditType(QN_CONF_FLOW_AUDIT_TYPE_ALL);
    auto audit = [&](uint16_t Port) {
        QN_DP_KEY k = Key(Ip4(6, Tcp(Port, 80, 0x02), "10.0.0.1", "10.9.0.1"), local_);
        QN_DUAL_FLOW *d = Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL);
        QN_FlowAuditCheckAndGenerate(d);
        QN_DualFlowUnref(d);
    };
    for (uint16_t p = 0; p < 151; p++)
        audit(static_cast<uint16_t>(5000 + p));
    EXPECT_EQ(QN_FlowAuditGetRecordNum(), 150u) << "the 151st is refused";
    EXPECT_TRUE(Logged("Flow audit record allocation error!"));
    // Setting the type to 0 frees them at once; setting it back does not bring them back.
    QN_SetFlowAuditType(0);
    EXPECT_EQ(QN_FlowAuditGetRecordNum(), 0u);
    QN_SetFlowAuditType(QN_CONF_FLOW_AUDIT_TYPE_ALL);
    EXPECT_TRUE(AuditRecords().empty());
    audit(6000);
    EXPECT_EQ(AuditRecords().size(), 1u);
}

// Builds a client packet of an HTTP connection and runs the parse on it.
std::string ParseUrl(const std::string &Payload, uint16_t Dport = 80)
{
    Bytes l4 = Cat(Tcp(4000, Dport, 0x18), Bytes(Payload.begin(), Payload.end()));
    Bytes ip = Ip4(6, l4, "10.0.0.1", "10.9.0.1");
    QN_DP_WORKER_INPUT in = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_WAN, 1);
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    QN_OPAQUE_PACKET *p = Packet(ip);
    EXPECT_EQ(QN_DpKeyParse(p, &in, &k, 1), 0);
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    QN_DualFlowInitFromKey(&k, d);
    QN_FlowUrlParseHttp(p, &k, d);
    std::string url = d->Url != nullptr ? static_cast<const char *>(d->Url) : "<none>";
    QN_OpaquePacketDestory(p);
    QN_DualFlowUnref(d);
    return url;
}

TEST_F(Reports, UrlParse)
{
    const std::string host = "Host: a.example\r\n";
    struct Case {
        std::string Payload;
        const char *Url;
    } cases[] = {
        {"GET /a/b?x=1 HTTP/1.1\r\n" + host + "\r\n", "http://a.example/a/b"},
        {"GET /dir/ HTTP/1.1\r\n" + host + "\r\n", "http://a.example/dir"},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", "http://a.example"},
        {"POST /form HTTP/1.1\r\n" + host + "\r\n", "http://a.example/form"},
        {"HEAD / HTTP/1.1\r\n" + host + "\r\n", "<none>"},
        {"PUT /x HTTP/1.1\r\n" + host + "\r\n", "<none>"},
        {"GET / HTTP/1.1\r\nhost: a.example\r\n\r\n", "<none>"},   // lower-case header name
        {"GET /only/the/request/line HTTP/1.1\r\n", "<none>"},     // split: no Host yet
        {"GET /a/b HTTP/1.1\r\nHost: a.example", "<none>"},        // Host without CR LF
        {"GET /x\r\nHost: a.example\r\n\r\n", "http://a.example"}, // shorter than the version
        {"GET /abc", "<none>"},                                    // no line end at all
        // A "Host: " inside the request line is part of its target, not the header.
        {"POST Host: x/form HTTP/1.1\r\nHost: b.example\r\n\r\n", "http://b.exampleHost: x/form"},
        {"GET /Host: x HTTP/1.1\r\n\r\n", "<none>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseUrl(c.Payload), c.Url) << c.Payload;
}

// A request of segmentation-offload size (one packet of up to 64 KiB from the host) keeps at
// most QN_FLOW_URL_MAX_LEN characters of its URL with the dual flow: every audited connection
// would otherwise hold what its client chose to send until the connection ends.
TEST_F(Reports, UrlOfAHugeRequestIsCut)
{
    struct Case {
        size_t HostLen, PathLen;
    } cases[] = {{10, 30000}, {30000, 10}, {2000, 2000}};
    for (const Case &c : cases) {
        std::string host(c.HostLen, 'h'), path = "/" + std::string(c.PathLen, 'p');
        std::string full = "http://" + host + path;
        std::string url = ParseUrl("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(url.size(), size_t{QN_FLOW_URL_MAX_LEN}) << c.HostLen << "/" << c.PathLen;
        EXPECT_EQ(url, full.substr(0, QN_FLOW_URL_MAX_LEN)) << c.HostLen << "/" << c.PathLen;
    }
    // A URL within the bound is kept whole.
    std::string path = "/" + std::string(QN_FLOW_URL_MAX_LEN - 8 - 1, 'p');
    EXPECT_EQ(ParseUrl("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"), "http://h" + path);
    // A cut that would split a character of the host or the path ends before it: the controller
    // gets whole characters (here 3-byte ones that straddle the bound).
    const std::string wide = "\xE4\xB8\xAD";
    for (size_t lead : {size_t{0}, size_t{1}, size_t{2}}) {
        std::string h(QN_FLOW_URL_MAX_LEN - 7 - lead - 2, 'h');
        h += wide + wide;
        const std::string url = ParseUrl("GET / HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
        EXPECT_LE(url.size(), size_t{QN_FLOW_URL_MAX_LEN}) << lead;
        EXPECT_EQ(url.size() % 1, 0U);
        const size_t last = url.rfind('h');
        EXPECT_EQ((url.size() - last - 1) % 3, 0U) << "whole characters only, " << lead;
        std::string p2 = "/" + std::string(QN_FLOW_URL_MAX_LEN - 9 - lead - 2, 'p') + wide + wide;
        const std::string url2 = ParseUrl("GET " + p2 + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ((url2.size() - url2.rfind('p') - 1) % 3, 0U) << "whole characters only, " << lead;
    }
}

TEST_F(Reports, UrlNoticeWhenTheDualFlowEnds)
{
    QN_SetFlowUrlAuditFeature(1);
    std::string host(200, 'h'), path = "/" + std::string(999, 'p');
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    Bytes l4 = Cat(Tcp(4000, 8080, 0x18), Bytes(req.begin(), req.end()));
    QN_DP_KEY k = Key(Ip4(6, Tcp(4000, 8080, 0x02), "10.0.0.1", "10.9.0.1"), local_);
    QN_DUAL_FLOW *d = Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL);
    ASSERT_TRUE(QN_FlagTest(&d->Flow[0].Flags1, QN_FLOW_F1_URL_AUDIT)) << "a candidate";
    QN_OPAQUE_PACKET *p = Packet(Ip4(6, l4, "10.0.0.1", "10.9.0.1"));
    QN_DP_KEY pk = Key(Ip4(6, l4, "10.0.0.1", "10.9.0.1"), local_);
    QN_FlowUrlParseHttp(p, &pk, d);
    QN_OpaquePacketDestory(p);
    ASSERT_NE(d->Url, nullptr);
    uint64_t urls = Stat(QN_STATS_IDX_DpAuditHttpUrlNum);
    QN_FlowUrlNotify(d);
    std::vector<Notice> n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Type, 29);
    ASSERT_EQ(n[0].Data.size(), 1288u);
    QN_DP_REPORT_FLOW_URL_AUDIT r;
    memcpy(&r, n[0].Data.data(), sizeof(r));
    EXPECT_EQ(r.Src.Ip, 0x0a000001u);
    EXPECT_EQ(r.DstPort, 8080);
    EXPECT_EQ(r.TxBytes, 500u);
    EXPECT_EQ(r.RxBytes, 4000u);
    EXPECT_EQ(r.StartTime, 1700000000u);
    EXPECT_EQ(n[0].Data.substr(80), "http://" + host + path + std::string(1, '\0'));
    EXPECT_EQ(Stat(QN_STATS_IDX_DpAuditHttpUrlNum), urls + 1);
    // A probe flow sends nothing; ports other than 80 and 8080 are never candidates.
    QN_FlagSet(&d->Flow[0].Flags2, QN_FLOW_F2_PROBE);
    QN_FlowUrlNotify(d);
    EXPECT_TRUE(TakeNotices().empty());
    QN_DualFlowUnref(d);
    QN_DP_KEY tls = Key(Ip4(6, Tcp(4000, 443, 0x02), "10.0.0.1", "10.9.0.1"), local_);
    d = Make(tls, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL);
    EXPECT_FALSE(QN_FlagTest(&d->Flow[0].Flags1, QN_FLOW_F1_URL_AUDIT));
    QN_DualFlowUnref(d);
}

TEST_F(Reports, DomainAuditQueue)
{
    QN_SetDomainAuditFeature(1);
    uint32_t answer4 = htonl(0x01020304);
    uint8_t answer6[16] = {0x20, 0x01, 0x0d, 0xb8, 1};
    QN_DP_KEY k = Key(Ip4(17, Udp(3333, 53, Dns(0x1234, false)), "10.0.0.1", "10.0.0.53"), local_);
    QN_DUAL_FLOW *d = Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL);
    d->Flow[0].Key.TransactionId = 0x1234;
    EXPECT_EQ(QN_DomainAuditRecordGenerate(&d->Flow[0], "a.example", QN_DOMAIN_AUDIT_ADDR_IPV4, &answer4), 0);
    EXPECT_EQ(QN_DomainAuditRecordGenerate(&d->Flow[0], "a.example", QN_DOMAIN_AUDIT_ADDR_IPV4, &answer4), -EEXIST)
        << "the same transaction of the same client within one period";
    EXPECT_EQ(QN_DomainAuditRecordGenerate(&d->Flow[0], "a.example", QN_DOMAIN_AUDIT_ADDR_IPV6, answer6), -EINVAL)
        << "an IPv6 answer over IPv4";
    EXPECT_EQ(QN_DomainAuditRecordGenerate(nullptr, "a.example", 2, nullptr), -EINVAL);
    // A dropped request, with a name longer than a record holds.
    d->Flow[0].Key.TransactionId = 0x1235;
    d->Flow[0].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
    std::string longName(300, 'n');
    EXPECT_EQ(QN_DomainAuditRecordGenerate(&d->Flow[0], longName.c_str(), QN_DOMAIN_AUDIT_ADDR_NONE, nullptr), 0);
    EXPECT_EQ(QN_GetDomainAuditRecordNum(), 2u);
    // The first tick waits for the 60 s period; after it the records go out and the
    // transactions are forgotten.
    QN_DomainAuditReport();
    EXPECT_TRUE(TakeNotices().empty());
    for (int i = 0; i < 5; i++)
        QN_DomainAuditReport();
    std::vector<Notice> n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(Head(n[0]).DataType, QN_DP_REPORT_TYPE_DOMAIN_AUDIT);
    ASSERT_EQ(Head(n[0]).DataNum, 2);
    EXPECT_EQ(n[0].Data.size(), 8u + 2 * 336);
    QN_DP_REPORT_DOMAIN_AUDIT a = RecordAt<QN_DP_REPORT_DOMAIN_AUDIT>(n[0], 0);
    EXPECT_EQ(a.Src.Ip, 0x0a000001u);
    EXPECT_EQ(a.Dst.Ip, 0x0a000035u);
    EXPECT_EQ(a.Communication.Ip, 0x01020304u);
    EXPECT_STREQ(a.Domain, "a.example");
    EXPECT_EQ(a.PolicyStatus, 0);
    EXPECT_NE(a.Flags & QN_DP_REPORT_DOMAIN_FROM_LOCAL, 0);
    QN_DP_REPORT_DOMAIN_AUDIT b = RecordAt<QN_DP_REPORT_DOMAIN_AUDIT>(n[0], 1);
    EXPECT_EQ(b.PolicyStatus, 1);
    EXPECT_EQ(b.Communication.Ip, 0u);
    EXPECT_EQ(strlen(b.Domain), 255u);
    d->Flow[0].Key.TransactionId = 0x1234;
    EXPECT_EQ(QN_DomainAuditRecordGenerate(&d->Flow[0], "a.example", QN_DOMAIN_AUDIT_ADDR_NONE, nullptr), 0)
        << "a new period records the transaction again";

    // 150 pending: the 151st is refused, and the next tick reports at once.
    for (uint16_t t = 0; t < 160; t++) {
        d->Flow[0].Key.TransactionId = static_cast<uint16_t>(0x2000 + t);
        QN_DomainAuditRecordGenerate(&d->Flow[0], "b.example", QN_DOMAIN_AUDIT_ADDR_NONE, nullptr);
    }
    EXPECT_EQ(QN_GetDomainAuditRecordNum(), 150u);
    EXPECT_TRUE(Logged("Domain audit record allocation error!"));
    QN_DomainAuditReport();
    n = TakeNotices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(Head(n[0]).DataNum, 150);
    QN_DualFlowUnref(d);
}

// De-duplication within one period compares the whole client address: clients that share a
// prefix, or an IPv6 client whose first 32 bits read as an IPv4 client, keep their records.
TEST_F(Reports, DomainAuditDuplicatesAreTheSameClientOnly)
{
    QN_SetDomainAuditFeature(1);
    struct Case {
        const char *Name;
        const char *First;
        const char *Second;
        int Want; // the second record's result
    } cases[] = {
        {"two IPv6 clients of one /32", "2001:db8::1", "2001:db8::2", 0},
        {"two IPv6 clients of one /64", "2001:db8:1:2::10", "2001:db8:1:2::11", 0},
        {"the same IPv6 client", "2001:db8::1", "2001:db8::1", -EEXIST},
        {"two IPv4 clients", "10.0.0.1", "10.0.0.2", 0},
        {"the same IPv4 client", "10.0.0.1", "10.0.0.1", -EEXIST},
        {"an IPv4 client and an IPv6 client of the same first 32 bits", "32.1.13.184", "2001:db8::", 0},
    };
    uint16_t trans = 0x4000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        trans++;
        int got[2] = {1, 1};
        const char *clients[2] = {c.First, c.Second};
        for (int i = 0; i < 2; i++) {
            bool v6 = strchr(clients[i], ':') != nullptr;
            QN_DP_KEY k = v6 ? Key(Ip6(17, Udp(3333, 53, Dns(trans, false)), clients[i], "2001:db8::53"), local6_)
                             : Key(Ip4(17, Udp(3333, 53, Dns(trans, false)), clients[i], "10.0.0.53"), local_);
            QN_DUAL_FLOW *d = Make(k, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_DP_IF_TYPE_LOCAL);
            d->Flow[0].Key.TransactionId = trans;
            got[i] = QN_DomainAuditRecordGenerate(&d->Flow[0], "a.example", QN_DOMAIN_AUDIT_ADDR_NONE, nullptr);
            QN_DualFlowUnref(d);
        }
        EXPECT_EQ(got[0], 0);
        EXPECT_EQ(got[1], c.Want);
    }
}

} // namespace
