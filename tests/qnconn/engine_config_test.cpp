// The engine settings over IMC module 8 and dispatch module 7 against a running engine: the
// request checks, the tcpFlags LTT bit forced while a transparent-connection rule exists and
// given back when the last one goes, single settings set and read as text, and the flow list.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineInternal.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_engine.h"
#include "qnconn/qn_engine_config.h"
#include "qnconn/qn_engineltt.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/dispatch_engine.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

int32_t Imc(uint16_t Op, const void *Payload, size_t Len)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_ENGINE, Op);
    if (Len > 0) {
        EXPECT_EQ(QN_ImcSafeSetRequestPayload(m, Payload, Len), 0);
    }
    _QN_EngineImcConfigFunc(m);
    int32_t rc = QN_ImcReplyHdr(m)->RetCode;
    QN_FlexMsgFree(m);
    return rc;
}

int32_t ImcSingle(uint8_t Type, uint32_t Value)
{
    QN_CONF_ENGINE c;
    memset(&c, 0, sizeof(c));
    c.ConfType = QN_CONF_ENGINE_TYPE_NONE;
    c.Conf.Type = Type;
    c.Conf.Value = Value;
    return Imc(QN_IMC_ENGINE_OPTYPE_SET, &c, sizeof(c));
}

struct Answer {
    int32_t Code; // the return code at the payload's start, when the handler set one
    std::string Text;
};

Answer Dispatch(uint16_t Type, const std::string &Payload)
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    EXPECT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_ENGINE, Type);
    if (!Payload.empty()) {
        EXPECT_EQ(QN_DispatchPut(d, Payload.data(), static_cast<uint32_t>(Payload.size())), 0);
    }
    d = _QN_EngineConfigFunc(d);
    Answer a;
    const uint32_t len = QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN;
    a.Text.assign(QN_DispatchPayload(d), len);
    a.Code = len >= 4 ? QN_DispatchGetRetCode(d) : 1;
    QN_DispatchFreeDesc(d);
    return a;
}

class EngineConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuEnsureThreadRegistered();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        if (g_MemModId < 0) {
            g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
            ownMemMod = true;
        }
        ownCache = QN_OpaquePacketCacheInit() == 0;
        QN_StatsInit();
        QN_ProcessorThreadsSet(false);
        ASSERT_EQ(0, QN_ProcessorInit());
        ASSERT_EQ(1, QN_EngineNum());
        runner = std::thread([this] {
            QN_RcuEnsureThreadRegistered();
            while (!stop.load())
                QN_EngineWorker(0, 64); // packets a test hands the engine, and its events
        });
        ASSERT_EQ(QN_EngineConfigInit(), 0);
        QN_RuleTblSetInited(true);
        savedFlags = ORV_ECfg.TcpFlags;
    }
    void TearDown() override
    {
        while (rules-- > 0)
            _QN_TransConnRuleNumDec();
        ImcSingle(QN_ENGINE_CMD_tcpFlags, savedFlags);
        QN_RuleTblSetInited(false);
        QN_EngineConfigExit();
        stop.store(true);
        runner.join();
        QN_ProcessorExit();
        QN_ProcessorThreadsSet(true);
        QN_StatsRelease();
        if (ownCache)
            QN_OpaquePacketCacheRelease();
        QN_FlexMsgRelease();
        if (ownMemMod) {
            QN_MemModUnRegister(g_MemModId);
            g_MemModId = -1;
        }
    }
    void AddTransConnRule()
    {
        _QN_TransConnRuleNumInc();
        rules++;
        QN_RuleTransConnHookRun(); // as the rule engine does after a change
    }
    void DelTransConnRule()
    {
        _QN_TransConnRuleNumDec();
        rules--;
        QN_RuleTransConnHookRun();
    }
    bool ownCache = false;
    bool ownMemMod = false;
    int rules = 0;
    uint32_t savedFlags = 0;
    std::atomic<bool> stop{false};
    std::thread runner;
};

TEST_F(EngineConfigTest, ImcRequestChecks)
{
    QN_CONF_ENGINE c;
    memset(&c, 0, sizeof(c));
    c.Conf.Type = 3; // tcpAccEnable
    c.Conf.Value = 1;
    struct Case {
        uint16_t Op;
        size_t Len;
        uint8_t Kind;
        int32_t Rc;
    } cases[] = {
        {QN_IMC_ENGINE_OPTYPE_SET, sizeof(c), QN_CONF_ENGINE_TYPE_NONE, 0},
        {QN_IMC_ENGINE_OPTYPE_GET, sizeof(c), QN_CONF_ENGINE_TYPE_NONE, -EINVAL},
        {QN_IMC_ENGINE_OPTYPE_SET, 100, QN_CONF_ENGINE_TYPE_NONE, -EINVAL},
        {QN_IMC_ENGINE_OPTYPE_SET, sizeof(c), QN_CONF_ENGINE_TYPE_BANDLIMIT, -EINVAL},
        {QN_IMC_ENGINE_OPTYPE_SET, sizeof(c), QN_CONF_ENGINE_TYPE_MAX, -EINVAL},
    };
    for (const Case &k : cases) {
        c.ConfType = k.Kind;
        EXPECT_EQ(Imc(k.Op, &c, k.Len), k.Rc) << k.Op << " " << k.Len << " " << int(k.Kind);
    }
}

TEST_F(EngineConfigTest, TcpFlagsFollowTheTransparentConnectionRules)
{
    struct Step {
        const char *What;
        int Action; // 0: IMC tcpFlags Value, 1: add a rule, 2: delete a rule, 3: dispatch cmd
        uint32_t Value;
        uint32_t Engine;     // the engines' tcpFlags afterwards
        uint32_t Remembered; // the value kept, without the forced bit
    } steps[] = {
        {"no rule: as sent", 0, 0x1, 0x1, 0x1},
        {"a rule forces the bit", 1, 0, 0x40001, 0x1},
        {"a set while the rule exists keeps it forced", 0, 0x3, 0x40003, 0x3},
        {"a command text too", 3, 0x5, 0x40005, 0x5},
        {"a second rule changes nothing", 1, 0, 0x40005, 0x5},
        {"one of two rules gone: still forced", 2, 0, 0x40005, 0x5},
        {"the last rule gone: back to the request", 2, 0, 0x5, 0x5},
        {"a rule again", 1, 0, 0x40005, 0x5},
        {"a request of no flags while the rule exists", 0, 0, 0x40000, 0},
        {"the rule gone: no flags, as requested", 2, 0, 0, 0},
    };
    for (const Step &s : steps) {
        if (s.Action == 0)
            EXPECT_EQ(ImcSingle(QN_ENGINE_CMD_tcpFlags, s.Value), 0) << s.What;
        else if (s.Action == 1)
            AddTransConnRule();
        else if (s.Action == 2)
            DelTransConnRule();
        else
            EXPECT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_UPD_cmd, "engine=0 tcpFlags: 0x" + std::to_string(s.Value)).Code,
                      0)
                << s.What;
        EXPECT_EQ(uint32_t(ORV_ECfg.TcpFlags), s.Engine) << s.What;
        EXPECT_EQ(_QN_EngineConfigTcpFlagsGet(), s.Remembered) << s.What;
    }
}

// With no tcpFlags ever requested (the agent's engine table leaves it out), the engines' own value
// comes back when the last transparent-connection rule goes, whichever way it goes.
TEST_F(EngineConfigTest, UnrequestedTcpFlagsComeBackWhenTheLastRuleGoes)
{
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        ASSERT_EQ(_QN_RuleTableInit(k), 0);
    QN_RuleFullConfigTableInit();
    struct Path {
        const char *What;
        std::function<void(QN_CONF_RULE *)> Remove;
    } paths[] = {
        {"a delete record", [](QN_CONF_RULE *R) { ASSERT_EQ(QN_RuleConfig(R, QN_CONF_RULE_OP_TYPE_DELETE, 0), 0); }},
        {"a table flush", [](QN_CONF_RULE *) { ASSERT_EQ(QN_RuleTableFlush(0), 0); }},
        {"a full configuration without it",
         [](QN_CONF_RULE *) {
             ASSERT_EQ(QN_RuleFullConfigStart(), 0);
             QN_RuleFullConfigEnd();
         }},
    };
    // The engines' own value: without the bit it is forced and given back; with it, it stays.
    for (uint32_t own : {0x1u, 0x40001u}) {
        for (const Path &p : paths) {
            SCOPED_TRACE(std::string(p.What) + (own == 0x1 ? ", bit off" : ", bit on"));
            ASSERT_EQ(ImcSingle(QN_ENGINE_CMD_tcpFlags, own), 0);
            _QN_EngineConfigTcpFlagsForget();
            QN_CONF_RULE r = {};
            r.Zone = 1;
            r.Id = 70;
            r.PreId = 1;
            r.CustomerId = 7;
            r.Actions.OutputNum = 1;
            r.Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_TRANSCONN;
            r.Actions.OutputArray[0].Id = 1;
            ASSERT_EQ(QN_RuleConfig(&r, QN_CONF_RULE_OP_TYPE_INSERT, 0), 0);
            EXPECT_EQ(uint32_t(ORV_ECfg.TcpFlags), own | 0x40000u);
            p.Remove(&r);
            ASSERT_EQ(QN_IsTransConnRuleExist(), 0);
            EXPECT_EQ(uint32_t(ORV_ECfg.TcpFlags), own);
        }
    }
    QN_RuleFullConfigTableExit();
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        _QN_RuleTableExit(k);
}

// The refresh moves the version-1 bit alone. A passive connection clears the client bit while a
// transparent-connection rule holds the version-1 bit forced in; neither a later rule change nor
// the last rule's going brings the client bit back (the engines would then refuse every tunnel
// its peer opens), with or without a requested value.
TEST_F(EngineConfigTest, TheRefreshGivesBackOnlyTheForcedBit)
{
    constexpr uint32_t kClient = ORV_ETCP_FLAG_LTT_CLIENT;
    enum Action { kAddRule, kPassiveStarts, kOtherRuleChange, kDelRule };
    struct Step {
        const char *What;
        Action Do;
        uint32_t Engine; // the engines' tcpFlags afterwards
    } steps[] = {
        {"a rule forces the bit", kAddRule, 0x440001},
        {"a passive connection clears the client bit", kPassiveStarts, 0x40001},
        {"another rule change keeps both", kOtherRuleChange, 0x40001},
        {"the last rule gone: only the forced bit goes", kDelRule, 0x1},
        {"a rule again", kAddRule, 0x40001},
        {"gone again", kDelRule, 0x1},
    };
    struct Start {
        const char *What;
        bool Requested;
    } starts[] = {{"the engines' own value", false}, {"a requested value", true}};
    for (const Start &st : starts) {
        SCOPED_TRACE(st.What);
        // A passive connection's tunnels (one of each half): the peer opens them, nothing is posted.
        std::unique_ptr<QN_ENG_LTT_CFG, void (*)(QN_ENG_LTT_CFG *)> set(
            static_cast<QN_ENG_LTT_CFG *>(calloc(1, QN_EngLttCfgSize(2))), [](QN_ENG_LTT_CFG *S) {
                QN_SpinlockDestroy(&S->Lock);
                free(S);
            });
        ASSERT_EQ(0, QN_EngLttInitCfg(0x05A00123, set.get(), 0, 0x0a000002, 0x0a010002, nullptr, nullptr, 0x4500,
                                      0x4500, 1, 1));
        ASSERT_EQ(ImcSingle(QN_ENGINE_CMD_tcpFlags, kClient | 0x1), 0);
        if (!st.Requested)
            _QN_EngineConfigTcpFlagsForget();
        ASSERT_EQ(uint32_t(ORV_ECfg.TcpFlags), kClient | 0x1);
        for (const Step &s : steps) {
            if (s.Do == kAddRule)
                AddTransConnRule();
            else if (s.Do == kPassiveStarts)
                EXPECT_EQ(0, QN_EngLttCreate(set.get(), 0x05A00123, 0, true, 0));
            else if (s.Do == kOtherRuleChange)
                QN_RuleTransConnHookRun();
            else
                DelTransConnRule();
            EXPECT_EQ(uint32_t(ORV_ECfg.TcpFlags), s.Engine) << s.What;
        }
    }
}

TEST_F(EngineConfigTest, DispatchSetsAndGets)
{
    struct Case {
        uint16_t Type;
        const char *Payload;
        int32_t Code;
    } sets[] = {
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "engine=0 1", 0},
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "ENGINE=0 0", 0},
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "engine=1 1", -QN_ERR_NOENGINE},
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "engine=128 1", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "engine=-1 1", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "engines=0 1", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable, "engine=x 1", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_wanKbps, "engine=0 1000", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_wanBurstBytes, "engine=0 1000", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_wanInKbps, "engine=0 1000", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UPD_wanInBurstBytes, "engine=0 1000", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_GET_wanKbps, "engine=0", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_UNSPEC, "engine=0 1", -EINVAL},
        {QN_DISPATCH_TYPE_ENGINE_MAX, "engine=0", -EINVAL},
    };
    for (const Case &c : sets)
        EXPECT_EQ(Dispatch(c.Type, c.Payload).Code, c.Code) << c.Type << " " << c.Payload;

    ASSERT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_UPD_shaperEnable, "engine=0 1").Code, 0);
    Answer get = Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_shaperEnable, "engine=0");
    EXPECT_EQ(get.Text.substr(0, 1), "1") << get.Text;
    ASSERT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_UPD_shaperEnable, "engine=0 0").Code, 0);
    get = Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_shaperEnable, "engine=0");
    EXPECT_EQ(get.Text.substr(0, 1), "0") << get.Text;
    // A read naming no valid engine goes back as it came.
    EXPECT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_shaperEnable, "engine=200").Text, "engine=200");
}

TEST_F(EngineConfigTest, FlowList)
{
    const std::string title = "saddr:sport daddr:dport\t starttime/lifetime\t handshake\t srtt\t";
    Answer all = Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_FLOW, "");
    EXPECT_EQ(all.Text.compare(0, title.size(), title), 0) << all.Text;
    EXPECT_NE(all.Text.find("IsCongest/IsReordered/IsConservative\nengine[0]:\n\n"), std::string::npos) << all.Text;
    Answer one = Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_FLOW, "engine=0");
    EXPECT_EQ(one.Text.compare(0, title.size(), title), 0) << one.Text;
    EXPECT_EQ(one.Text.find("engine[0]"), std::string::npos) << one.Text;
    EXPECT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_FLOW, "engine=abc").Text, "Get engine flow failed:-22\n");
    EXPECT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_FLOW, "engine=128").Text, "Get engine flow failed:-22\n");
    EXPECT_EQ(Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_FLOW, "engine=3").Text, "Get engine flow failed:-14000\n");
}

// A TCP SYN from LanHost:40000 to WanHost:80 as the datapath hands it to the engine, marked for
// acceleration when Acc is set.
QN_OPAQUE_PACKET *Syn(const uint8_t (&LanHost)[4], const uint8_t (&WanHost)[4], bool Acc)
{
    const uint32_t total = 44;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.L4Offset = 84;
    e.Data = e.Buf + 64;
    e.Tail = e.Data + total;
    e.DataLen = total;
    uint8_t *ip = e.Data;
    memset(ip, 0, total);
    ip[0] = 0x45;
    ip[3] = total;
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, LanHost, 4);
    memcpy(ip + 16, WanHost, 4);
    uint8_t *t = ip + 20;
    const uint8_t head[] = {0x9c, 0x40, 0, 80, 0, 0, 0x03, 0xe8, 0, 0, 0, 0, 0x60, 0x02, 0xff, 0xff};
    memcpy(t, head, sizeof(head));
    const uint8_t mss[] = {2, 4, 0x05, 0xb4};
    memcpy(t + 20, mss, sizeof(mss));
    auto fold = [](uint32_t x) {
        while (x >> 16)
            x = (x & 0xFFFF) + (x >> 16);
        return static_cast<uint16_t>(~x);
    };
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    const uint16_t ipSum = fold(sum);
    ip[10] = static_cast<uint8_t>(ipSum >> 8);
    ip[11] = static_cast<uint8_t>(ipSum);
    sum = 6 + 24;
    for (int i = 12; i < 44; i += 2)
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    const uint16_t tcpSum = fold(sum);
    t[16] = static_cast<uint8_t>(tcpSum >> 8);
    t[17] = static_cast<uint8_t>(tcpSum);
    p->L2Len = static_cast<uint16_t>(total + 14);
    p->IfIndex = 1;
    if (Acc)
        p->PacketFlags |= QN_PKT_FLAG_ACC;
    return p;
}

// The statistics text's value of a counter, or -1.
long long Counter(const std::string &Text, const std::string &Name)
{
    const size_t at = ("\n" + Text).find("\n" + Name + " ");
    const size_t eq = at == std::string::npos ? std::string::npos : Text.find('=', at);
    return eq == std::string::npos ? -1 : atoll(Text.c_str() + eq + 1);
}

// Connections the engine accelerates are listed by their addresses and ports, and the statistics
// text counts them; one it only forwards is neither listed nor counted. The list once printed
// "0.0.0.0:0 0.0.0.0:0" and zeroes for every accelerated flow.
TEST_F(EngineConfigTest, FlowListNamesTheAcceleratedFlowsTheStatisticsCount)
{
    struct Case {
        const char *Name;
        uint8_t Lan[4], Wan[4];
        bool Acc;
        const char *Row; // the start of the flow's row, or null when it is not listed
    } cases[] = {
        {"an accelerated connection", {10, 0, 0, 2}, {10, 1, 0, 2}, true, "10.0.0.2:40000 10.1.0.2:80\t "},
        {"another one", {192, 168, 7, 9}, {172, 16, 200, 1}, true, "192.168.7.9:40000 172.16.200.1:80\t "},
        {"a connection forwarded without acceleration", {10, 0, 0, 3}, {10, 1, 0, 3}, false, nullptr},
    };
    // The datapath gives each engine its shaper before it hands it traffic.
    ASSERT_EQ(0, QN_BaseEngineCreateShaper(0, 0, nullptr, nullptr, nullptr));
    long long accelerated = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(0, QN_EngineIn(Syn(c.Lan, c.Wan, c.Acc), 0));
        accelerated += c.Acc ? 1 : 0;
        std::string stats;
        for (int i = 0; i < 200; i++) {
            stats = Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_stats, "engine=0").Text;
            if (Counter(stats, "NumOfTcpFlows") == static_cast<long long>(&c - cases) + 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(static_cast<long long>(&c - cases) + 1, Counter(stats, "NumOfTcpFlows")) << stats;
        EXPECT_EQ(accelerated, Counter(stats, "NumOfAccFlows")) << stats;
    }
    const std::string list = Dispatch(QN_DISPATCH_TYPE_ENGINE_GET_FLOW, "engine=0").Text;
    size_t rows = 0;
    for (size_t at = list.find('\n'); at != std::string::npos && at + 1 < list.size(); at = list.find('\n', at + 1))
        rows++;
    EXPECT_EQ(static_cast<size_t>(accelerated), rows) << list;
    for (const Case &c : cases) {
        if (c.Row) {
            EXPECT_NE(std::string::npos, list.find(std::string("\n") + c.Row)) << c.Name << "\n" << list;
        }
    }
    EXPECT_EQ(std::string::npos, list.find("10.0.0.3:")) << list;
    EXPECT_EQ(std::string::npos, list.find("0.0.0.0:0")) << list;
    QN_BaseEngineDestroyShaper(0, 0); // with the flows it holds
}

TEST_F(EngineConfigTest, RefreshBeforeTheStartChangesNothing)
{
    QN_EngineConfigExit();
    _QN_TransConnRuleNumInc();
    rules++;
    const uint32_t before = ORV_ECfg.TcpFlags;
    EXPECT_EQ(QN_EngineRefreshLTTV1Switch(), 0);
    EXPECT_EQ(uint32_t(ORV_ECfg.TcpFlags), before);
    ASSERT_EQ(QN_EngineConfigInit(), 0);
}

} // namespace
