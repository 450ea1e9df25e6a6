// The replays of stored WAN sub-interfaces and rules through the real IMC client and server:
// which records reach the datapath, with which operation, zone and id, in which order, and where
// a refusal stops the replay. The lists are the tests' own (the store of this system keeps none).
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "librtc/agent_log.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_recovery.h"
#include "librtc/rtc_rule.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tests/common/qn_test_common.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

struct Sent {
    uint8_t Mod;
    uint16_t Op;
    uint8_t Zone;
    uint32_t Id;      // rules
    std::string Name; // WAN sub-interfaces
    bool operator==(const Sent &O) const
    {
        return Mod == O.Mod && Op == O.Op && Zone == O.Zone && Id == O.Id && Name == O.Name;
    }
};

std::ostream &operator<<(std::ostream &Os, const Sent &S)
{
    return Os << "{mod " << int(S.Mod) << " op " << S.Op << " zone " << int(S.Zone) << " id " << S.Id << " " << S.Name
              << "}";
}

std::mutex g_Lock;
std::vector<Sent> g_Sent;
std::deque<int> g_Codes; // the answers, in order; 0 once they run out

int NextCode()
{
    if (g_Codes.empty())
        return 0;
    int c = g_Codes.front();
    g_Codes.pop_front();
    return c;
}

QN_ERR_T RuleModule(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    QN_CONF_RULE rule;
    memset(&rule, 0, sizeof(rule));
    memcpy(&rule, Msg->FlexBuf + QN_IMC_HDR_LEN, std::min<size_t>(hdr->PayloadBytes, sizeof(rule)));
    std::lock_guard<std::mutex> g(g_Lock);
    g_Sent.push_back({QN_IMC_MOD_RULE, hdr->OpType, rule.Zone, rule.Id, ""});
    int code = NextCode();
    QN_ImcReplyInitHdr(Msg, code);
    return code;
}

// Whether the datapath's interfaces already have an address (the WAN replay asks).
bool g_IfHasAddr = false;
// The datapath's WANs by id, with their shaper (the duplicate-connection replay asks).
std::map<uint8_t, uint8_t> g_WanShapers;

// A duplicate-connection group is recorded by its member count (as Zone) and its first member's
// id word.
QN_ERR_T ConnModule(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    QN_CONF_CONN first;
    memset(&first, 0, sizeof(first));
    memcpy(&first, Msg->FlexBuf + QN_IMC_HDR_LEN, std::min<size_t>(hdr->PayloadBytes, sizeof(first)));
    std::lock_guard<std::mutex> g(g_Lock);
    g_Sent.push_back({QN_IMC_MOD_QNCONN, hdr->OpType, static_cast<uint8_t>(hdr->PayloadBytes / sizeof(QN_CONF_CONN)),
                      first.IdWord, ""});
    int code = NextCode();
    QN_ImcReplyInitHdr(Msg, code);
    return code;
}

QN_ERR_T NetioModule(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    const char *req = Msg->FlexBuf + QN_IMC_HDR_LEN;
    if (hdr->OpType == QN_IMC_NETIO_OPTYPE_GET_WANIF) {
        static QN_CONF_WAN wan;
        memset(&wan, 0, sizeof(wan));
        memcpy(&wan, req, std::min<size_t>(hdr->PayloadBytes, sizeof(wan)));
        auto it = g_WanShapers.find(wan.CommConf.WanId);
        if (it == g_WanShapers.end()) {
            QN_ImcReplyInitHdr(Msg, -ENOENT);
            return -ENOENT;
        }
        wan.CommConf.ShaperId = it->second;
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, &wan, sizeof(wan));
    }
    if (hdr->OpType == QN_IMC_NETIO_OPTYPE_GET_IF) {
        static QN_CONF_IF known;
        memset(&known, 0, sizeof(known));
        known.CommConf.IpMulti.IpCnt = g_IfHasAddr ? 1 : 0;
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, &known, sizeof(known));
    }
    if (hdr->OpType == QN_IMC_NETIO_OPTYPE_ADD_IF || hdr->OpType == QN_IMC_NETIO_OPTYPE_ADD_WANIF) {
        // An interface is recorded by its first IPv4 address, a WAN by its id.
        std::lock_guard<std::mutex> g(g_Lock);
        if (hdr->OpType == QN_IMC_NETIO_OPTYPE_ADD_IF) {
            static QN_CONF_IF inf;
            memcpy(&inf, req, std::min<size_t>(hdr->PayloadBytes, sizeof(inf)));
            g_Sent.push_back({QN_IMC_MOD_NETIO, hdr->OpType, QN_ConfIfGetType(&inf), inf.CommConf.IpMulti.Ip[0],
                              inf.CommConf.IfName});
        } else {
            static QN_CONF_WAN wan;
            memcpy(&wan, req, std::min<size_t>(hdr->PayloadBytes, sizeof(wan)));
            g_Sent.push_back({QN_IMC_MOD_NETIO, hdr->OpType, wan.CommConf.WanId, 0, wan.PhyIfName});
        }
        int code = NextCode();
        QN_ImcReplyInitHdr(Msg, code);
        return code;
    }
    QN_CONF_WAN_SUBIF sub;
    memset(&sub, 0, sizeof(sub));
    memcpy(&sub, Msg->FlexBuf + QN_IMC_HDR_LEN, std::min<size_t>(hdr->PayloadBytes, sizeof(sub)));
    std::lock_guard<std::mutex> g(g_Lock);
    g_Sent.push_back({QN_IMC_MOD_NETIO, hdr->OpType, sub.WanId, 0, sub.PhyIfName});
    int code = NextCode();
    QN_ImcReplyInitHdr(Msg, code);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    return QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) == 0 ? code : -EIO;
}

// A list as the store hands it out: nodes of a list link followed by one record each.
template <typename Rec>
QN_PersistentConfList *List(const std::vector<Rec> &Records)
{
    auto *list = static_cast<QN_PersistentConfList *>(QN_LibrtcMemAlloc(sizeof(QN_PersistentConfList)));
    QN_InitListHead(&list->Head);
    list->Count = static_cast<int32_t>(Records.size());
    for (const Rec &r : Records) {
        auto *node = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD) + sizeof(Rec)));
        memcpy(node + 1, &r, sizeof(Rec));
        QN_ListAddTail(node, &list->Head);
    }
    return list;
}

QN_CONF_RULE Rule(uint8_t Zone, uint32_t Id)
{
    QN_CONF_RULE r;
    memset(&r, 0, sizeof(r));
    r.Zone = Zone;
    r.Id = Id;
    return r;
}

// The stored rule tables the replay reads, per test case.
std::map<int, std::vector<QN_CONF_RULE>> g_Tables;

QN_PersistentConfList *TestTable(QN_SQL_CONF_TBL Table)
{
    auto it = g_Tables.find(Table);
    return it == g_Tables.end() ? nullptr : List(it->second);
}

class RtcRecoveryReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_FlexMsgInit();
        QN_FlexLogInit();
        QN_LibrtcMemModuleRegister();
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
        QN_FullConfigCtrlInit();
        QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_RULE, RuleModule), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_NETIO, NetioModule), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_QNCONN, ConnModule), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        ASSERT_EQ(QN_ImcConfClientInit(), 0);
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
        QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
        QN_ImcConfUnregister(QN_IMC_MOD_RULE);
        QN_FullConfigCtrlInit();
        QN_AgentLogDtor();
        QN_FlexMsgRelease();
    }
    static void Answer(const std::deque<int> &Codes)
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Codes = Codes;
        g_Sent.clear();
    }
    static std::vector<Sent> SentSoFar()
    {
        std::lock_guard<std::mutex> g(g_Lock);
        return g_Sent;
    }
    qntest::TempDir dir_;
};

constexpr uint8_t R = QN_IMC_MOD_RULE;

TEST_F(RtcRecoveryReplay, RuleTables)
{
    const struct {
        const char *Name;
        std::map<int, std::vector<QN_CONF_RULE>> Tables;
        std::deque<int> Codes;
        std::vector<Sent> Want;
        int Rc;
    } cases[] = {
        {"no stored rules", {}, {}, {}, 0},
        {"tables in order, each with its insert; translations without a zone go to zone 1 unless local",
         {{QN_SQL_CONF_DNS, {Rule(3, 9)}},
          {QN_SQL_CONF_DNAT, {Rule(0, 7), Rule(2, 8)}},
          {QN_SQL_CONF_SNAT, {Rule(0, 5), Rule(0, 0x80000006u)}},
          {QN_SQL_CONF_POLICY, {Rule(0, 4)}}},
         {},
         {{R, 0, 0, 4, ""},
          {R, 256, 1, 5, ""},
          {R, 256, 0, 6, ""}, // sent as a controller rule: the local mark is cleared
          {R, 512, 1, 7, ""},
          {R, 512, 2, 8, ""},
          {R, 768, 3, 9, ""}},
         0},
        {"a refused rule in the middle is skipped",
         {{QN_SQL_CONF_POLICY, {Rule(1, 1), Rule(1, 2), Rule(1, 3)}}, {QN_SQL_CONF_SNAT, {Rule(1, 4)}}},
         {0, -EINVAL, 0},
         {{R, 0, 1, 1, ""}, {R, 0, 1, 2, ""}, {R, 0, 1, 3, ""}, {R, 256, 1, 4, ""}},
         0},
        {"a refused last rule ends the replay",
         {{QN_SQL_CONF_POLICY, {Rule(1, 1), Rule(1, 2)}}, {QN_SQL_CONF_SNAT, {Rule(1, 4)}}},
         {0, -EINVAL},
         {{R, 0, 1, 1, ""}, {R, 0, 1, 2, ""}},
         -EINVAL},
        {"the result is the DNS table's", {{QN_SQL_CONF_DNS, {Rule(1, 1)}}}, {}, {{R, 768, 1, 1, ""}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        g_Tables = c.Tables;
        Answer(c.Codes);
        EXPECT_EQ(QN_RtcRuleConfReplayAll(TestTable), c.Rc);
        EXPECT_EQ(SentSoFar(), c.Want);
    }
    EXPECT_NE(qntest::ReadFile(dir_.file("qn_agent.log")).find("_QN_RtcRulePersistentConfRecoveryBase failed(22)"),
              std::string::npos);
}

TEST_F(RtcRecoveryReplay, WanSubInterfacesStopAtTheFirstFailure)
{
    auto sub = [](uint8_t WanId, const char *Name) {
        QN_CONF_WAN_SUBIF s;
        memset(&s, 0, sizeof(s));
        s.WanId = WanId;
        strcpy(s.PhyIfName, Name);
        return s;
    };
    const std::vector<QN_CONF_WAN_SUBIF> stored = {sub(1, "eth1.10"), sub(2, "eth2.20"), sub(3, "eth3.30")};
    const uint16_t add = QN_IMC_NETIO_OPTYPE_ADD_WAN_SUBIF;
    const uint8_t N = QN_IMC_MOD_NETIO;

    Answer({});
    EXPECT_EQ(QN_RtcWanSubIfConfListReplay(List(stored)), 0);
    EXPECT_EQ(SentSoFar(),
              (std::vector<Sent>{{N, add, 1, 0, "eth1.10"}, {N, add, 2, 0, "eth2.20"}, {N, add, 3, 0, "eth3.30"}}));

    Answer({0, -ENODEV});
    EXPECT_EQ(QN_RtcWanSubIfConfListReplay(List(stored)), -ENODEV);
    EXPECT_EQ(SentSoFar(), (std::vector<Sent>{{N, add, 1, 0, "eth1.10"}, {N, add, 2, 0, "eth2.20"}}));
    EXPECT_NE(qntest::ReadFile(dir_.file("qn_agent.log")).find("wan subif recover failed(19)"), std::string::npos);

    Answer({});
    EXPECT_EQ(QN_RtcWanSubIfConfListReplay(nullptr), 0);
    EXPECT_TRUE(SentSoFar().empty());
    // The store of this system holds neither kind: the recoveries send nothing.
    EXPECT_EQ(QN_RtcWanSubIfPersistentConfRecovery(), 0);
    EXPECT_EQ(QN_RtcRulePersistentConfRecovery(), 0);
    EXPECT_TRUE(SentSoFar().empty());
}

TEST_F(RtcRecoveryReplay, WansGetTheirStoredAddressesBackBeforeTheyAreAdded)
{
    auto wan = [](uint8_t WanId, const char *Name, uint32_t MasterIp) {
        QN_CONF_WAN w;
        memset(&w, 0, sizeof(w));
        w.CommConf.WanId = WanId;
        w.CommConf.MasterIp = MasterIp;
        w.CommConf.MasterIpMask = 24;
        strcpy(w.PhyIfName, Name);
        return w;
    };
    const std::vector<QN_CONF_WAN> stored = {wan(1, "eth1", 0x0a000102), wan(2, "eth2", 0), wan(3, "eth3", 0x0a000302)};
    const uint16_t addIf = QN_IMC_NETIO_OPTYPE_ADD_IF, addWan = QN_IMC_NETIO_OPTYPE_ADD_WANIF;
    const uint8_t N = QN_IMC_MOD_NETIO, P = QN_CONF_IF_TYPE_PYHSICAL;

    // Interfaces without addresses get the master address first; a WAN without one is added alone.
    g_IfHasAddr = false;
    Answer({});
    EXPECT_EQ(QN_RtcWanConfListReplay(List(stored)), 0);
    EXPECT_EQ(SentSoFar(), (std::vector<Sent>{{N, addIf, P, 0x0a000102, "eth1"},
                                              {N, addWan, 1, 0, "eth1"},
                                              {N, addWan, 2, 0, "eth2"},
                                              {N, addIf, P, 0x0a000302, "eth3"},
                                              {N, addWan, 3, 0, "eth3"}}));

    // An interface that has an address keeps it; a refused address still adds the WAN; a
    // refused WAN stops the replay.
    g_IfHasAddr = true;
    Answer({-ENODEV});
    EXPECT_EQ(QN_RtcWanConfListReplay(List(stored)), -ENODEV);
    EXPECT_EQ(SentSoFar(), (std::vector<Sent>{{N, addWan, 1, 0, "eth1"}}));
    g_IfHasAddr = false;
    Answer({-EEXIST, 0, 0, 0, 0});
    EXPECT_EQ(QN_RtcWanConfListReplay(List(stored)), 0);
    EXPECT_EQ(SentSoFar().size(), 5u);
    const std::string log = qntest::ReadFile(dir_.file("qn_agent.log"));
    EXPECT_NE(log.find("wan add failed(19)"), std::string::npos);
    EXPECT_NE(log.find("Failed to recover ip addr for eth1, ret = -17"), std::string::npos);
    // The store of this system keeps no WAN.
    Answer({});
    EXPECT_EQ(QN_RtcPopWanPersistentConfRecovery(), 0);
    EXPECT_TRUE(SentSoFar().empty());
}

// Groups go whole, each only when all its members' WANs can carry connections (known to the
// datapath, with a shaper); a refused group does not stop the groups after it.
TEST_F(RtcRecoveryReplay, DuplicateConnectionGroupsOnUsableWansOnly)
{
    struct Group {
        uint64_t Count;
        QN_CONF_CONN Members[2];
    };
    auto group = [](uint32_t Label, uint32_t Wan0, uint32_t Wan1, uint64_t Count = 2) {
        Group g;
        memset(&g, 0, sizeof(g));
        g.Count = Count;
        g.Members[0].IdWord = Label;
        g.Members[0].WanId = Wan0;
        g.Members[1].IdWord = Label + 1;
        g.Members[1].WanId = Wan1;
        return g;
    };
    g_WanShapers = {{1, 1}, {2, 0}, {3, 4}};
    const std::vector<Group> stored = {
        group(10, 1, 3),   // both usable
        group(20, 1, 5),   // WAN 5 is unknown to the datapath
        group(30, 2, 1),   // WAN 2 has no shaper
        group(40, 3, 1),   // refused by the datapath
        group(50, 3, 3),   // sent after the refusal
        group(60, 1, 1, 3) // claims a third member it does not hold
    };
    const uint8_t C = QN_IMC_MOD_QNCONN;
    const uint16_t add = QN_IMC_TYPE_CONN_ADD_DUPCONN;
    Answer({0, -EINVAL});
    EXPECT_EQ(QN_RtcDupConnConfListReplay(List(stored)), 0);
    EXPECT_EQ(SentSoFar(), (std::vector<Sent>{{C, add, 2, 10, ""}, {C, add, 2, 40, ""}, {C, add, 2, 50, ""}}));
    EXPECT_NE(qntest::ReadFile(dir_.file("qn_agent.log")).find("QN_RtcDupConnAdd failed(22)"), std::string::npos);
    // The store of this system keeps no group.
    Answer({});
    EXPECT_EQ(QN_RtcDupConnPersistentConfRecovery(), 0);
    EXPECT_TRUE(SentSoFar().empty());
}

} // namespace
