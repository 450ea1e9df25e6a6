// The module start-up in its order: each start step failing in turn (its line, its code, and
// nothing left started), a whole start and release, IMC module 2, the counters.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>

#include <string>
#include <vector>

#include "qnconn/base/dp_stats.h"
#include "qnconn/base/module_standin.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/datapath_core.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/ip_frag.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/uspace_datapath.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "test_qnconn_paths.h"
#include "tests/common/qn_test_common.h"
#include "tests/common/source_revision.h"
#include "tests/qnconn/full_config_scope.h"
#include "tests/tessel/test_util.h"

namespace {

class DatapathStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<uint16_t> ports = qntest::FreePorts(2);
        uint16_t dispatch = ports[0], imc = ports[1];
        QN_DispatchSetServerPort(dispatch, static_cast<uint16_t>(dispatch + 1));
        QN_ImcSetServerPort(imc, static_cast<uint16_t>(imc + 1));
        ASSERT_TRUE(log_.ok());
    }
    void TearDown() override { QN_ModuleStandinFailSet(nullptr, 0); }
    bool Logged(const std::string &Text) const { return log_.Text().find(Text) != std::string::npos; }
    qntest::ProcessLog log_;
};

TEST_F(DatapathStartTest, EachStepFailingUndoesEverythingBefore)
{
    struct Case {
        const char *Step;
        const char *Line; // with the code -5
    } cases[] = {
        {"QN_ConnCryptoModInit", "Crypto Mod init failed, ret = -5"},
        {"QN_RuleIfStateNotifyInit", "QN_RuleIfStateNotifyInit failed(rc: -5)"},
    };
    for (const Case &c : cases) {
        QN_ModuleStandinFailSet(c.Step, -EIO);
        EXPECT_EQ(QN_DatapathInit(), -EIO) << c.Step;
        EXPECT_TRUE(Logged(c.Line)) << c.Line;
        EXPECT_TRUE(QN_ModuleStandinStarted().empty()) << "left started after " << c.Step;
        EXPECT_EQ(QN_ProcessorGet(0), nullptr) << c.Step;
        EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), nullptr) << c.Step;
        EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_DATAPATH), nullptr) << c.Step;
        EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_RATELIMIT), nullptr) << c.Step;
        EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_SHAPER), nullptr) << c.Step;
        EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_QNCONN), nullptr) << c.Step;
        EXPECT_EQ(QN_NetLinkDirTblGet(QN_ConnNetIdGet()), nullptr) << c.Step;
        EXPECT_EQ(g_QnStats, nullptr) << c.Step;
    }
    EXPECT_FALSE(Logged("QN QNCONN version")) << "no banner without a start";
}

QN_DISPATCH_DESC *TakenExpFlowSlot(QN_DISPATCH_DESC *Desc)
{
    return Desc;
}

// The expected-flow table's start fails when its dump command cannot be installed.
TEST_F(DatapathStartTest, ExpectedFlowTableFailingUndoesEverythingBefore)
{
    ASSERT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_EXPFLOW, TakenExpFlowSlot), 0);
    int ret = QN_DatapathInit();
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_EXPFLOW, TakenExpFlowSlot);
    EXPECT_LT(ret, 0);
    EXPECT_TRUE(Logged("QN_ExpFlowInit failed(rc: " + std::to_string(ret) + ")"));
    EXPECT_TRUE(QN_ModuleStandinStarted().empty());
    EXPECT_EQ(QN_ProcessorGet(0), nullptr);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), nullptr);
    EXPECT_EQ(g_QnStats, nullptr);
}

// The datapath text interface refuses to start while its dispatch slot is taken: the start
// stops there and undoes the steps before it.
TEST_F(DatapathStartTest, TakenDispatchSlotStopsTheStartAtTheTextInterface)
{
    QN_DISPATCH_FUNC other = [](QN_DISPATCH_DESC *D) { return D; };
    ASSERT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, other), 0);
    EXPECT_EQ(QN_DatapathInit(), -52);
    EXPECT_TRUE(Logged("QN_DpConfigInit failed(rc: -52)"));
    EXPECT_TRUE(QN_ModuleStandinStarted().empty());
    EXPECT_EQ(QN_ProcessorGet(0), nullptr);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS), nullptr);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_DATAPATH), other) << "the other handler stays";
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, other);
}

// The engine settings refuse to start while dispatch module 7 is taken: everything started
// before them goes again, the other handler stays.
TEST_F(DatapathStartTest, TakenEngineDispatchSlotStopsTheStartAtTheEngineSettings)
{
    QN_DISPATCH_FUNC other = [](QN_DISPATCH_DESC *D) { return D; };
    ASSERT_EQ(QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_ENGINE, other), 0);
    EXPECT_EQ(QN_DatapathInit(), -52);
    EXPECT_TRUE(Logged("QN_EngineConfigInit failed(rc: -52)"));
    EXPECT_TRUE(QN_ModuleStandinStarted().empty());
    EXPECT_EQ(QN_ProcessorGet(0), nullptr);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_PROBE), nullptr);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_POLICY_PROBE), nullptr);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_ENGINE), nullptr);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_ENGINE), other) << "the other handler stays";
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_ENGINE, other);
}

// A whole start registers the probe, policy-probe and engine handlers; the release takes them.
TEST_F(DatapathStartTest, ProbeAndEngineHandlersLiveWithTheDatapath)
{
    ASSERT_EQ(QN_DatapathInit(), 0);
    EXPECT_NE(_QN_ImcConfModuleFunc(QN_IMC_MOD_PROBE), nullptr);
    EXPECT_NE(_QN_ImcConfModuleFunc(QN_IMC_MOD_POLICY_PROBE), nullptr);
    EXPECT_NE(_QN_ImcConfModuleFunc(QN_IMC_MOD_ENGINE), nullptr);
    EXPECT_NE(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_ENGINE), nullptr);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_SECURITY), nullptr) << "no watchdog outside host mode";
    QN_DatapathRelease();
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_PROBE), nullptr);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_POLICY_PROBE), nullptr);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_ENGINE), nullptr);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_ENGINE), nullptr);
}

TEST_F(DatapathStartTest, FlowTableWithBadHashBitsStopsTheStart)
{
    for (uint32_t bits : {6u, 32u}) {
        QN_SetFlowTableHashBits(bits);
        EXPECT_EQ(QN_DatapathInit(), -ENOMEM) << bits;
        EXPECT_TRUE(Logged("QN_FlowInit failed(rc: -12)"));
        EXPECT_TRUE(QN_ModuleStandinStarted().empty()) << "left started with " << bits << " bits";
        EXPECT_EQ(QN_ProcessorGet(0), nullptr);
    }
    QN_SetFlowTableHashBits(QN_FLOW_HASH_BITS_DEFAULT);
}

TEST_F(DatapathStartTest, StartAndReleaseTheWholeDatapath)
{
    ASSERT_EQ(QN_DatapathInit(), 0);
    // Each banner names a commit of the tree it was built from (none for a tree without git), the
    // same in all.
    const std::string text = log_.Text();
    const std::string rev = qntest::BannerRevision(text.substr(text.find("QN QNCONN version: ") + 1));
    EXPECT_TRUE(qntest::NamesACommitOf(QN_SOURCE_DIR, rev));
    const std::string git = "version: 6.1.0.1436, git: " + rev + ", build: ";
    for (const char *who : {"QNCONN", "IpSet", "AcsName", "Tessel"})
        EXPECT_TRUE(Logged(std::string("QN ") + who + " " + git)) << who;
    QN_DP_FEATURE_LIST list;
    QN_DatapathFeatureListGet(&list);
    for (uint32_t i = 0; i < QN_DATAPATH_FEATURE_MAX; i++) {
        bool on = i == QN_DATAPATH_FEATURE_COMMON_IPV6 || i == QN_DATAPATH_FEATURE_DPP_IPSET_MAX_NUM ||
                  i == QN_DATAPATH_FEATURE_DPP_SECURITY_SERVICE || i == QN_DATAPATH_FEATURE_DEDICATED_LINE ||
                  i == QN_DATAPATH_FEATURE_DPP_FLOW_REVALIDATE_INTERVAL ||
                  i == QN_DP_FEA_CRYPTO_IPSEC_PSK_SM4_HMAC_SM3 || // the security engine came up
                  i == QN_DATAPATH_FEATURE_DPP_REPORT || i == QN_DATAPATH_FEATURE_DPP_FLOW_REPORT ||
                  i == QN_DATAPATH_FEATURE_DPP_DOMAIN_AUDIT || i == QN_DATAPATH_FEATURE_DPP_FLOW_URL_AUDIT ||
                  i == QN_DATAPATH_FEATURE_DPP_FLOW_AUDIT || i == QN_DATAPATH_FEATURE_DPP_NAT_ENHANCE_V2 ||
                  i == QN_DATAPATH_FEATURE_DPP_NAT_MULTI_ZONE || i == QN_DATAPATH_FEATURE_DPP_DNAT_MATCH_INTERFACE_IP ||
                  i == QN_DATAPATH_FEATURE_DPP_POLICY_STATS_REAL_SEND_COUNT || // the rule engine came up
                  i == 20 || i == 23 || // the shapers: several per engine, bandwidth guarantees
                  i == QN_DATAPATH_FEATURE_ENGINE_PMTU_RECOVER || i == QN_DATAPATH_FEATURE_SUPPORT_RECREATE ||
                  i == QN_DATAPATH_FEATURE_QNCONN_L2ONLYENCAPIPHDR ||
                  i == QN_DATAPATH_FEATURE_ENGINE_MULTI_LTT_KEEPALIVE || i == QN_DATAPATH_FEATURE_SUPPORT_CLEARDFFLAG ||
                  i == QN_DATAPATH_FEATURE_QNCONN_PROTO_V2 || // the connection layer came up
                  i == QN_DP_FEA_CRYPTO_OLD_CAPSULATE || i == QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_AES256 ||
                  i == QN_DP_FEA_CRYPTO_IPSEC_USERSPACE_IS_ENABLE ||
                  i == QN_DP_FEA_CRYPTO_IPSEC_PSK_KEY_UPDATE; // and its crypto
        EXPECT_EQ(list.Features[i], on ? 1u : 0u) << i;
    }
    EXPECT_TRUE(Logged("QNCon loaded, version 6.1.0.1436"));
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_QNCONN), _QNCon_ImcConf);
    EXPECT_NE(QN_NetLinkDirTblGet(QN_ConnNetIdGet()), nullptr);
    EXPECT_TRUE(Logged("SE Cipher Adapter Init success QN SecurityEngine version: 6.1.0.1436"));
    EXPECT_TRUE(Logged("Support Status 0x2, CryptoCardRetryCnt 0"));
    QN_PROCESSOR *p = QN_ProcessorGet(0);
    EXPECT_NE(p, nullptr);
    QN_ProcessorPut(p);
    EXPECT_FALSE(QN_ModuleStandinStarted().empty());
    // The agent's start sends the default shaper; rate limits come with the controller's tasks.
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_SHAPER), _QN_Shaper_ImcConf);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_RATELIMIT), _QNCon_RLImcConf);
    QN_DatapathRelease();
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_SHAPER), nullptr);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_RATELIMIT), nullptr);
    EXPECT_TRUE(Logged("Datapath Exiting.."));
    EXPECT_TRUE(QN_ModuleStandinStarted().empty());
    EXPECT_EQ(QN_ProcessorGet(0), nullptr);
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_MAX);
    QN_DatapathFeatureEnable(1000);
}

// The host's release: the held fragments and the DNS relay, which the packet threads use, go only
// once those threads (the processors and their engines) have stopped, and after the
// configuration input: not before the datapath starts its own release.
TEST_F(DatapathStartTest, UspaceReleaseStopsThePacketThreadsBeforeTheRelayAndFragments)
{
    QN_USPACE_DATAPATH_CFG cfg = {};
    cfg.OutputFunc = [](int, const uint8_t *, uint32_t, int) { return 0; };
    ASSERT_EQ(QN_UspaceDatapathInit(&cfg), 0);
    EXPECT_EQ(QN_UspaceDatapathRelease(), QN_IPFRAG_BUCKETS);
    const std::string text = log_.Text();
    const size_t exiting = text.find("Datapath Exiting.."), engines = text.find("Engine Mod Exited...");
    const size_t relay = text.find("dns relay destroy success."), conn = text.find("QNCon released");
    ASSERT_NE(exiting, std::string::npos);
    ASSERT_NE(engines, std::string::npos);
    ASSERT_NE(relay, std::string::npos);
    ASSERT_NE(conn, std::string::npos);
    EXPECT_LT(exiting, relay);
    EXPECT_LT(engines, relay);
    EXPECT_LT(relay, conn);
    // A second release, and one of a datapath started without the host's part, find no fragment
    // table to walk.
    EXPECT_EQ(QN_IpFragExit(), QN_IPFRAG_BUCKETS);
    ASSERT_EQ(QN_DatapathInit(), 0);
    QN_DatapathRelease();
}

// The crypto-card global argument as the crypto module start reads it: a card selection takes
// back the card algorithms, and the engine's own cores still offer the PSK SM4 suite.
TEST_F(DatapathStartTest, CryptoStartReadsTheCryptoCardArgument)
{
    struct Case {
        uint32_t CryptCard;
        bool CardWithdrawn;
    } cases[] = {{0, false}, {1, true}, {2, false}};
    for (const Case &c : cases) {
        g_CryptCard.store(c.CryptCard);
        size_t from = log_.Text().size();
        ASSERT_EQ(QN_DatapathInit(), 0) << c.CryptCard;
        QN_DP_FEATURE_LIST list;
        QN_DatapathFeatureListGet(&list);
        EXPECT_EQ(list.Features[QN_DP_FEA_CRYPTO_IPSEC_PSK_SM4_HMAC_SM3], 1u) << c.CryptCard;
        QN_DatapathRelease();
        bool withdrawn =
            log_.Text().find("Cipher Support Status Changing, currently 2, after changed 2", from) != std::string::npos;
        EXPECT_EQ(withdrawn, c.CardWithdrawn) << c.CryptCard;
    }
    g_CryptCard.store(0);
}

class ImcHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        msg_ = QN_FlexMsgAlloc();
        ASSERT_NE(msg_, nullptr);
        QN_DpFullConfigInit();
    }
    void TearDown() override
    {
        QN_DpFullConfigExit();
        QN_FlexMsgFree(msg_);
        QN_FlexMsgRelease();
    }
    // Runs one request; the reply's code and payload.
    int Ask(int (*Handler)(QN_FLEXIBLE_MSG *), uint8_t Mod, uint16_t Op, std::string *Payload,
            const std::string &Request = std::string())
    {
        QN_FlexMsgResetDataLen(msg_);
        QN_ImcRequstInitHdr(msg_, Mod, Op);
        if (!Request.empty()) {
            EXPECT_EQ(QN_ImcSafeSetRequestPayload(msg_, Request.data(), Request.size()), 0);
        }
        Handler(msg_);
        QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg_);
        if (Payload != nullptr)
            Payload->assign(QN_ImcReplyPayload(msg_), hdr->PayloadBytes);
        return hdr->RetCode;
    }
    QN_FLEXIBLE_MSG *msg_ = nullptr;
};

TEST_F(ImcHandlerTest, DatapathControlModule)
{
    qntest::CurrentNetScope net;
    ASSERT_EQ(QN_FeatureListInit(), 0);
    std::string payload;
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 4, &payload), 0);
    ASSERT_EQ(payload.size(), 488u);
    uint32_t flag120;
    memcpy(&flag120, payload.data() + 120 * 4, 4);
    EXPECT_EQ(flag120, 1u);
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 3, nullptr), QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG);
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 2, nullptr), 0);
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 1, &payload), 0);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 3, nullptr), 0);
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 5, &payload), 0);
    EXPECT_EQ(payload.size(), 2u);
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 0, &payload), -EINVAL);
    EXPECT_EQ(Ask(_QN_DatapathImcConfigFunc, 2, 6, &payload), -EINVAL);
    EXPECT_TRUE(payload.empty());
    QN_FeatureListRelease();
}

template <typename T>
std::string Bytes(const T &Rec)
{
    return std::string(reinterpret_cast<const char *>(&Rec), sizeof(Rec));
}

uint8_t AckFlags(const std::string &Payload)
{
    EXPECT_EQ(Payload.size(), sizeof(QN_CONF_ACK));
    return Payload.empty() ? 0xff : static_cast<uint8_t>(Payload[0]);
}

// Module 15: adds answer the acknowledgement (existence and both persistence marks), a get
// answers the stored record, short requests and other operations are refused.
TEST_F(ImcHandlerTest, ShaperModule)
{
    const uint8_t kMod = QN_IMC_MOD_SHAPER;
    QN_CONF_SHAPER conf;
    memset(&conf, 0, sizeof(conf));
    conf.ShaperId = 77;
    conf.PersistentFlag = 1;
    conf.WanKbps = 5000;
    conf.WanInKbps = 6000;
    conf.InBurstMs = conf.OutBurstMs = 100;
    std::string reply;
    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_ADD, &reply, Bytes(conf)), 0);
    EXPECT_EQ(AckFlags(reply), QN_CONF_ACK_NEW_PERSISTENT);
    conf.PersistentFlag = 0;
    conf.WanInKbps = 7000;
    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_ADD, &reply, Bytes(conf)), 0);
    EXPECT_EQ(AckFlags(reply), QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT);

    QN_CONF_SHAPER req;
    memset(&req, 0, sizeof(req));
    req.ShaperId = 77;
    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_GET, &reply, Bytes(req)), 0);
    // Stored as adjusted: scale 1, share priority 7, both lists named by the shaper.
    conf.SharedNum = 1;
    conf.BandLimit.ShaperId = conf.GuaranteeBandLimit.ShaperId = 77;
    conf.BandLimit.SharePriority = conf.GuaranteeBandLimit.SharePriority = 7;
    EXPECT_EQ(reply, Bytes(conf));
    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_DEL, &reply, Bytes(req)), 0);
    EXPECT_EQ(AckFlags(reply), 0);
    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_GET, &reply, Bytes(req)), -14501);
    EXPECT_EQ(reply, std::string(224, '\0'));

    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_ADD, &reply, std::string(223, 'x')), -EINVAL);
    EXPECT_EQ(reply, std::string(17, '\0'));
    EXPECT_EQ(QN_IsShaperExist('x'), 0);
    EXPECT_EQ(Ask(_QN_Shaper_ImcConf, kMod, QN_IMC_TYPE_SHAPER_MAX, &reply), -EINVAL);
    EXPECT_TRUE(reply.empty());
}

// Module 10 keeps rate limits by customer and id: adds and deletes are acknowledged, a bonus
// needs a known rate limit.
TEST_F(ImcHandlerTest, RateLimitModule)
{
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    ASSERT_EQ(QN_RateLimitInit(0), 0);
    const uint8_t kMod = QN_IMC_MOD_RATELIMIT;
    QN_CONF_RATELIMIT rl;
    memset(&rl, 0, sizeof(rl));
    rl.CustomerId = 7;
    rl.RateLimitId = 3;
    rl.Flags = QN_RATELIMIT_PERSISTENT;
    QN_RL_BONUS_TOKENS bonus = {3, 7, 100};
    QN_RL_BONUS_TOKENS unknown = {4, 7, 100};
    std::string reply;
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_BONUS_TOKENS, &reply, Bytes(bonus)), -15000);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_ADD, &reply, Bytes(rl)), 0);
    EXPECT_EQ(AckFlags(reply), QN_CONF_ACK_NEW_PERSISTENT);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_ADD, &reply, Bytes(rl)), 0);
    EXPECT_EQ(AckFlags(reply), QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT | QN_CONF_ACK_NEW_PERSISTENT);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_BONUS_TOKENS, &reply, Bytes(bonus)), 0);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_BONUS_TOKENS, &reply, Bytes(unknown)), -15000);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_DEL, &reply, Bytes(rl)), 0);
    EXPECT_EQ(AckFlags(reply), QN_CONF_ACK_OLD_PERSISTENT);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_DEL, &reply, Bytes(rl)), 0);
    EXPECT_EQ(AckFlags(reply), 0);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_ADD, &reply, std::string(71, 'x')), -EINVAL);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_GET, &reply, Bytes(rl)), -EINVAL);
    EXPECT_EQ(Ask(_QNCon_RLImcConf, kMod, QN_IMC_RATELIMIT_OP_FLUSH, &reply), 0);
    QN_RateLimitExit();
    QN_TimerModuleExit();
}

TEST_F(ImcHandlerTest, CountersAndTheirIncrements)
{
    ASSERT_EQ(QN_StatsInit(), 0);
    EXPECT_EQ(QN_StatsSummary(nullptr), 0);
    QN_StatsInc(QN_STATS_IDX_DpProcessPkts);
    QN_StatsInc(QN_STATS_IDX_DpProcessPkts);
    QN_STATS_SHOW first, second;
    EXPECT_EQ(QN_StatsSummary(&first), 330);
    const uint64_t *total = QN_StatsCounters(&first.Total);
    const uint64_t *inc = QN_StatsCounters(&first.Inc);
    EXPECT_EQ(total[QN_STATS_IDX_DpProcessPkts], 2u);
    EXPECT_EQ(inc[QN_STATS_IDX_DpProcessPkts], 2u);
    QN_SYSTIME_T zero = {};
    EXPECT_EQ(memcmp(&first.LastTime, &zero, sizeof(zero)), 0) << "no previous snapshot";

    // A counter that wraps gives its increment modulo 2^64.
    QN_StatsCounters(g_QnStats)[QN_STATS_IDX_DpMatchFtpNatContent] = ~0ULL;
    QN_StatsSummary(&second);
    QN_StatsCounters(g_QnStats)[QN_STATS_IDX_DpMatchFtpNatContent] = 1;
    QN_StatsSummary(&second);
    EXPECT_EQ(QN_StatsCounters(&second.Inc)[QN_STATS_IDX_DpMatchFtpNatContent], 2u);
    EXPECT_EQ(QN_StatsCounters(&second.Inc)[QN_STATS_IDX_DpProcessPkts], 0u);
    EXPECT_EQ(memcmp(&second.LastTime, &zero, sizeof(zero)) != 0, true);

    std::string payload;
    EXPECT_EQ(Ask(_QN_ImcConfModuleFunc(QN_IMC_MOD_STATS), 13, 1, &payload), 0);
    EXPECT_EQ(payload.size(), 5304u);
    EXPECT_EQ(Ask(_QN_ImcConfModuleFunc(QN_IMC_MOD_STATS), 13, 2, &payload), -EINVAL);
    EXPECT_TRUE(payload.empty());

    int mod = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
    QN_DISPATCH_DESC *d = _QN_DispatchAllocDescIn(mod, 0);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_STATS, 2);
    d = QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS)(d);
    EXPECT_EQ(QN_DispatchGetRetCode(d), -EINVAL);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_STATS, 1);
    d = QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_STATS)(d);
    std::string text(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN);
    EXPECT_NE(text.find("DpMatchFtpNatContent"), std::string::npos) << text;
    QN_DispatchFreeDesc(d);
    QN_StatsRelease();
    EXPECT_EQ(g_QnStats, nullptr);
}

} // namespace
