// Distributed rate limits: conversion of the controller's messages into the 72- and 16-byte
// records, the task handler's methods, and the records sent to a real IMC server in this process
// (module 10) with the acknowledgement deciding the stored copy.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/services/agent_ratelimit.h"
#include "cpe-agent/src/services/conf_ack_store.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// Controller persistence counts only while the local store is on too.
struct PersistGuard {
    BOOL Local = QN_IsPersistentConfEnable();
    BOOL Orch = QN_IsOrchPersistentConfEnable();
    explicit PersistGuard(BOOL On)
    {
        QN_SetPersistentConfEnable(On);
        QN_SetOrchPersistentConfEnable(On);
    }
    ~PersistGuard()
    {
        QN_SetPersistentConfEnable(Local);
        QN_SetOrchPersistentConfEnable(Orch);
    }
};

PerIpRatelimit PerIp(uint32_t Rate, uint64_t Cbs)
{
    PerIpRatelimit p;
    per_ip_ratelimit__init(&p);
    p.bandwidth = Rate;
    p.commitburstsize = Cbs;
    return p;
}

TEST(RatelimitRecords, ConversionSetsTheUpdateBitsOfWhatWasGiven)
{
    PerIpRatelimit src = PerIp(10, 20), dst = PerIp(30, 40), halfSrc = PerIp(10, 0), halfDst = PerIp(0, 40);
    struct Case {
        const char *Name;
        PerIpRatelimit *Src, *Dst;
        bool Flat; // ratelimitApplyType and the flat per-address fields given
        uint8_t Type;
        uint16_t Flags;
        uint32_t SrcRate, DstRate;
    } cases[] = {
        {"both per-address limits", &src, &dst, true, QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH,
         QN_RATELIMIT_UPDATE_TYPE | QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE | QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS |
             QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE | QN_RATELIMIT_UPDATE_PER_DST_IP_CBS,
         10, 30},
        {"source only", &src, nullptr, false, QN_RATELIMIT_TYPE_SRCIP_HASH,
         QN_RATELIMIT_UPDATE_TYPE | QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE | QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS, 10,
         0},
        {"destination only, a half source ignored", &halfSrc, &dst, true, QN_RATELIMIT_TYPE_DSTIP_HASH,
         QN_RATELIMIT_UPDATE_TYPE | QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE | QN_RATELIMIT_UPDATE_PER_DST_IP_CBS, 0,
         30},
        {"two halves: one bucket, the flat fields ignored", &halfSrc, &halfDst, true, QN_RATELIMIT_TYPE_NORMAL,
         QN_RATELIMIT_UPDATE_TYPE, 0, 0},
        {"flat fields", nullptr, nullptr, true, 0x34,
         QN_RATELIMIT_UPDATE_TYPE | QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE | QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS, 77,
         0},
        {"nothing but the id", nullptr, nullptr, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        DistributeRatelimit pb;
        distribute_ratelimit__init(&pb);
        pb.id = 5;
        pb.persrcipratelimit = c.Src;
        pb.perdstipratelimit = c.Dst;
        if (c.Flat) {
            pb.has_ratelimitapplytype = 1;
            pb.ratelimitapplytype = 0x1234; // only the low 8 bits fit the record
            pb.has_peripbandwidth = 1;
            pb.peripbandwidth = 77;
            pb.has_peripcommitburstsize = 1;
            pb.peripcommitburstsize = 88;
        }
        QN_CONF_RATELIMIT conf;
        memset(&conf, 0, sizeof(conf));
        BOOL history = FALSE;
        ASSERT_EQ(QN_DistributeRatelimitPbToConfRatelimit(&pb, &conf, &history), 0) << c.Name;
        EXPECT_EQ(conf.RateLimitId, 5U) << c.Name;
        EXPECT_EQ(conf.Type, c.Type) << c.Name;
        EXPECT_EQ(conf.Flags, c.Flags) << c.Name;
        EXPECT_EQ(conf.PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_SRC].PerIpBucketRate, c.SrcRate) << c.Name;
        EXPECT_EQ(conf.PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_DST].PerIpBucketRate, c.DstRate) << c.Name;
        EXPECT_EQ(conf.BucketRate, 0U) << c.Name;
    }
}

TEST(RatelimitRecords, WholeRecordBytesAndPersistenceOnlyWithControllerPersistence)
{
    DistributeRatelimit pb;
    distribute_ratelimit__init(&pb);
    pb.id = 0x01020304;
    pb.has_bandwidth = 1;
    pb.bandwidth = 1000;
    pb.has_commitburstsize = 1;
    pb.commitburstsize = 0x1122334455667788ULL;
    pb.has_customerid = 1;
    pb.customerid = 9;
    pb.has_ratelimitobjid = 1;
    pb.ratelimitobjid = 11;
    pb.has_persistentflag = 1;
    pb.persistentflag = 1;
    pb.has_historypersistent = 1;
    pb.historypersistent = 1;
    for (BOOL orch : {FALSE, TRUE}) {
        PersistGuard guard(orch);
        QN_CONF_RATELIMIT conf;
        memset(&conf, 0, sizeof(conf));
        BOOL history = FALSE;
        ASSERT_EQ(QN_DistributeRatelimitPbToConfRatelimit(&pb, &conf, &history), 0);
        EXPECT_EQ(history, orch);
        uint8_t bytes[72];
        memcpy(bytes, &conf, sizeof(bytes));
        const uint8_t head[] = {4,    3, 2, 1, 11,   0,    0,    0,    9,    0,    0,    0,
                                0xe8, 3, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        EXPECT_EQ(memcmp(bytes, head, sizeof(head)), 0);
        const uint16_t flags = bytes[64] | (bytes[65] << 8);
        EXPECT_EQ(flags,
                  (QN_RATELIMIT_UPDATE_BUCKET_RATE | QN_RATELIMIT_UPDATE_CBS) | (orch ? QN_RATELIMIT_PERSISTENT : 0U))
            << "orch=" << orch;
        for (size_t i = 24; i < 64; i++)
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
    QN_CONF_RATELIMIT conf;
    BOOL history = FALSE;
    EXPECT_EQ(QN_DistributeRatelimitPbToConfRatelimit(nullptr, &conf, &history), -EINVAL);
    EXPECT_EQ(QN_DistributeRatelimitPbToConfRatelimit(&pb, nullptr, &history), -EINVAL);

    DistRatelimitBonusO2C bonus;
    dist_ratelimit_bonus__o2_c__init(&bonus);
    bonus.id = 7;
    bonus.has_bonus = 1;
    bonus.bonus = 1ULL << 40;
    QN_RL_BONUS_TOKENS b;
    memset(&b, 0xee, sizeof(b));
    memset(&b, 0, sizeof(b));
    ASSERT_EQ(QN_RatelimitBonusPbToConfRatelimit(&bonus, &b), 0);
    EXPECT_EQ(b.RateLimitId, 7U);
    EXPECT_EQ(b.CustomerId, 0U) << "no customer id given";
    EXPECT_EQ(b.TokenBonus, 1ULL << 40);
    EXPECT_EQ(QN_RatelimitBonusPbToConfRatelimit(nullptr, &b), -EINVAL);
}

// The acknowledgement's flags against the store action, with and without a full configuration.
TEST(RatelimitRecords, AcknowledgementDecidesTheStoredCopy)
{
    const uint8_t U = QN_CONF_ACK_IS_UPDATE, O = QN_CONF_ACK_OLD_PERSISTENT, N = QN_CONF_ACK_NEW_PERSISTENT;
    struct Case {
        uint8_t Flags;
        BOOL Full;
        QN_CONF_STORE_ACTION Want;
    } cases[] = {
        {U | N, FALSE, QN_CONF_STORE_ADD},
        {U | O, FALSE, QN_CONF_STORE_DEL},
        {U | O | N, FALSE, QN_CONF_STORE_UPDATE},
        {U, FALSE, QN_CONF_STORE_NONE},
        {U | O | N, TRUE, QN_CONF_STORE_ADD},
        {U | O, TRUE, QN_CONF_STORE_NONE},
        {N, FALSE, QN_CONF_STORE_ADD},
        {O | N, TRUE, QN_CONF_STORE_ADD},
        {O, FALSE, QN_CONF_STORE_NONE},
        {0, TRUE, QN_CONF_STORE_NONE},
    };
    for (const Case &c : cases) {
        QN_CONF_ACK ack;
        memset(&ack, 0, sizeof(ack));
        ack.Flags = c.Flags;
        EXPECT_EQ(QN_ConfAckStoreAction(&ack, c.Full), c.Want) << "flags=" << unsigned(c.Flags) << " full=" << c.Full;
    }
}

// ---- through a real IMC server ----

std::mutex g_Lock;
std::vector<std::pair<uint16_t, std::string>> g_Requests;
int32_t g_Answer = 0;
uint8_t g_AckFlags = 0;
std::vector<uint32_t> g_Stored; // ids handed to the store's converter (adds and updates)

QN_ERR_T ImcModule10(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    std::lock_guard<std::mutex> g(g_Lock);
    g_Requests.emplace_back(hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes));
    QN_ImcReplyInitHdr(Msg, g_Answer);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    ack.Flags = g_AckFlags;
    return QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) == 0 ? g_Answer : -EIO;
}

// The full-configuration brackets.
QN_ERR_T ImcModule2(QN_FLEXIBLE_MSG *Msg)
{
    QN_ImcReplyInitHdr(Msg, 0);
    return 0;
}

char *RecordStore(const QN_CONF_RATELIMIT *Conf)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Stored.push_back(Conf->RateLimitId);
    return strdup("{}");
}

class RatelimitImc : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_RATELIMIT, ImcModule10), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, ImcModule2), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        ASSERT_EQ(QN_ImcConfClientInit(), 0);
        Saved = *QN_GetDbDataTransOp();
        QN_DATA_CONTENT_TRANS_OP ops = Saved;
        ops.RatelimitConfToStr = RecordStore;
        ops.DataTransJsonStrFree = [](char *S) { free(S); };
        QN_SetDbDataTransOp(&ops);
        std::lock_guard<std::mutex> g(g_Lock);
        g_Requests.clear();
        g_Stored.clear();
        g_Answer = 0;
        g_AckFlags = 0;
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        QN_SetDbDataTransOp(&Saved);
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        QN_ImcConfUnregister(QN_IMC_MOD_RATELIMIT);
        QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
        QN_ImcSetServerPort(55435, 55436);
    }
    std::vector<std::pair<uint16_t, std::string>> Requests()
    {
        std::lock_guard<std::mutex> g(g_Lock);
        return g_Requests;
    }
    std::vector<uint32_t> Stored()
    {
        std::lock_guard<std::mutex> g(g_Lock);
        return g_Stored;
    }
    QN_DATA_CONTENT_TRANS_OP Saved;
};

DistributeRatelimit Limit(uint32_t Id, bool History)
{
    DistributeRatelimit pb;
    distribute_ratelimit__init(&pb);
    pb.id = Id;
    pb.has_customerid = 1;
    pb.customerid = 3;
    pb.has_historypersistent = History;
    pb.historypersistent = History;
    pb.has_persistentflag = 1;
    pb.persistentflag = 1;
    return pb;
}

TEST_F(RatelimitImc, MethodsSendTheirOperationsOnModule10)
{
    PersistGuard guard(FALSE);
    DistributeRatelimit pb = Limit(21, false);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_ADD), 0);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_EDIT), 0);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_DELETE), 0);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_DELETE_ALL), -EINVAL);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, 9), -EINVAL);
    EXPECT_EQ(QN_ConfigRatelimit(nullptr, QN_METHOD_ADD), -EINVAL);
    EXPECT_EQ(QN_ConfigRatelimitReportConf(nullptr), 0);
    DistRatelimitBonusO2C bonus;
    dist_ratelimit_bonus__o2_c__init(&bonus);
    bonus.id = 21;
    bonus.has_bonus = 1;
    bonus.bonus = 500;
    bonus.has_customerid = 1;
    bonus.customerid = 3;
    EXPECT_EQ(QN_ConfigRatelimitBonus(&bonus), 0);
    EXPECT_EQ(QN_ConfigRatelimitBonus(nullptr), -EINVAL);
    const auto req = Requests();
    ASSERT_EQ(req.size(), 4U);
    const uint16_t ops[] = {QN_IMC_RATELIMIT_OP_ADD, QN_IMC_RATELIMIT_OP_ADD, QN_IMC_RATELIMIT_OP_DEL,
                            QN_IMC_RATELIMIT_OP_BONUS_TOKENS};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(req[i].first, ops[i]);
        ASSERT_EQ(req[i].second.size(), 72U);
        QN_CONF_RATELIMIT c;
        memcpy(&c, req[i].second.data(), sizeof(c));
        EXPECT_EQ(c.RateLimitId, 21U);
        EXPECT_EQ(c.CustomerId, 3U);
        EXPECT_EQ(c.Flags & QN_RATELIMIT_PERSISTENT, 0) << "controller persistence is off";
    }
    EXPECT_EQ(req[3].first, QN_IMC_RATELIMIT_OP_BONUS_TOKENS);
    ASSERT_EQ(req[3].second.size(), 16U);
    QN_RL_BONUS_TOKENS b;
    memcpy(&b, req[3].second.data(), sizeof(b));
    EXPECT_EQ(b.RateLimitId, 21U);
    EXPECT_EQ(b.CustomerId, 3U);
    EXPECT_EQ(b.TokenBonus, 500U);
    EXPECT_TRUE(Stored().empty()) << "nothing stored without history persistence";
}

TEST_F(RatelimitImc, DatapathRefusalsComeBackAndLeaveTheStoreAlone)
{
    PersistGuard guard(TRUE);
    DistributeRatelimit pb = Limit(22, true);
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Answer = -15000;
        g_AckFlags = QN_CONF_ACK_NEW_PERSISTENT | QN_CONF_ACK_OLD_PERSISTENT;
    }
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_ADD), -15000);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_DELETE), -15000);
    DistRatelimitBonusO2C bonus;
    dist_ratelimit_bonus__o2_c__init(&bonus);
    bonus.id = 22;
    EXPECT_EQ(QN_ConfigRatelimitBonus(&bonus), -15000) << "an unknown rate limit's bonus";
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Requests().size(), 3U);
}

TEST_F(RatelimitImc, HistoryPersistenceStoresByTheAcknowledgement)
{
    PersistGuard guard(TRUE);
    struct Case {
        const char *Name;
        uint8_t Flags;
        bool Full;
        bool Stored; // the record reaches the store's converter (add or update)
    } cases[] = {
        {"new, marked", QN_CONF_ACK_NEW_PERSISTENT, false, true},
        {"new, unmarked", 0, false, false},
        {"update keeps the mark", QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT | QN_CONF_ACK_NEW_PERSISTENT,
         false, true},
        {"update drops the mark", QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT, false, false},
        {"update during a full configuration", QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_NEW_PERSISTENT, true, true},
    };
    uint32_t id = 100;
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(g_Lock);
            g_AckFlags = c.Flags;
            g_Stored.clear();
        }
        if (c.Full)
            QN_FullConfigCtrlStart();
        DistributeRatelimit pb = Limit(++id, true);
        EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_ADD), 0) << c.Name;
        if (c.Full)
            QN_FullConfigCtrlEnd();
        EXPECT_EQ(Stored(), c.Stored ? std::vector<uint32_t>{id} : std::vector<uint32_t>{}) << c.Name;
        const auto req = Requests();
        ASSERT_FALSE(req.empty());
        QN_CONF_RATELIMIT sent;
        memcpy(&sent, req.back().second.data(), sizeof(sent));
        EXPECT_NE(sent.Flags & QN_RATELIMIT_PERSISTENT, 0) << c.Name;
    }
    // A delete always asks for the acknowledgement; the store is only touched for a marked one.
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_AckFlags = QN_CONF_ACK_OLD_PERSISTENT;
        g_Stored.clear();
    }
    DistributeRatelimit pb = Limit(7, false);
    EXPECT_EQ(QN_ConfigRatelimit(&pb, QN_METHOD_DELETE), 0);
    EXPECT_TRUE(Stored().empty()) << "a delete never converts the record";
}

} // namespace
