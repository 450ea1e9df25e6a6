// Tunnel connection tasks: the handlers' item checks, the records the connection manager sends
// to a real IMC server in this process (module 3), the per-task history persistence flag seen
// through the stored copies, and the key update of stored connections.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cpe-agent/src/services/conn_config.h"
#include "cpe-agent/src/services/conn_config_internal.h"
#include "cpe-agent/src/services/conn_manager.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// The IMC handler and the store's converters write the data below while the tests read it, so each
// access goes through this lock.
std::mutex g_Lock;
std::vector<std::pair<uint16_t, std::string>> g_Requests;
uint8_t g_AckFlags = 0;
int32_t g_Answer = 0;
std::vector<uint32_t> g_Stored; // label words handed to the store's converters

QN_ERR_T ImcModule3(QN_FLEXIBLE_MSG *Msg)
{
    // Copied out before anything else, because the reply is built in the same message and would
    // overwrite the request.
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    std::lock_guard<std::mutex> g(g_Lock);
    g_Requests.emplace_back(hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes));
    QN_ImcReplyInitHdr(Msg, g_Answer);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    ack.Flags = g_AckFlags;
    return QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) == 0 ? g_Answer : -EIO;
}

// Records which connection reaches the store; the text itself does not matter. It must be heap
// memory, as strdup gives it, because SetUp pairs this converter with a release function that
// calls free.
char *StoreConn(const QN_CONF_CONN *Conn)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Stored.push_back(Conn->IdWord);
    return strdup("{}");
}

// A pair leaves one entry, the id word of its first record.
char *StorePair(const QN_CONF_CONN *Conn, size_t)
{
    return StoreConn(Conn);
}

class ConnTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here ends SetUp and keeps the test body from running, but googletest still
        // calls TearDown, which therefore asks for root again before it puts Saved back.
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_SetPersistentConfEnable(TRUE);
        QN_SetOrchPersistentConfEnable(TRUE);
        QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_QNCONN, ImcModule3), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        ASSERT_EQ(QN_ImcConfClientInit(), 0);
        // The converter table is shared by the whole process: the copy keeps the entries not
        // replaced here as they were and lets TearDown restore the table.
        Saved = *QN_GetDbDataTransOp();
        QN_DATA_CONTENT_TRANS_OP ops = Saved;
        ops.ConnConfToStr = StoreConn;
        ops.DupConnConfToStr = StorePair;
        ops.DataTransJsonStrFree = [](char *S) { free(S); };
        QN_SetDbDataTransOp(&ops);
        std::lock_guard<std::mutex> g(g_Lock);
        g_Requests.clear();
        g_Stored.clear();
        g_AckFlags = QN_CONF_ACK_NEW_PERSISTENT;
        g_Answer = 0;
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        QN_SetDbDataTransOp(&Saved);
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
        QN_ImcSetServerPort(55435, 55436);
        QN_SetPersistentConfEnable(FALSE);
    }
    // Hands out a copy made under the lock, so a test must call again to see later requests.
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

TunnelRttItem Conn(uint32_t Label)
{
    TunnelRttItem t = TUNNEL_RTT_ITEM__INIT;
    t.label = Label;
    t.netid = 2;
    return t;
}

// The id word of Conn(Label): VNI 0 and net id 2 must match the item built there. Label 1 gives
// 0x02000001.
uint32_t Word(uint32_t Label)
{
    return QN_ConfConnIdWord(Label, 0, 2);
}

TEST_F(ConnTasks, ListChecksAndAMissingItemStopsTheTask)
{
    // A null list with count 0 is an empty task and succeeds; with a count above 0 it is an error
    // found before a request is sent.
    EXPECT_EQ(QN_ConfigAddConn(nullptr, 0), 0);
    EXPECT_EQ(QN_ConfigAddConn(nullptr, 2), -EINVAL);
    EXPECT_EQ(QN_ConfigDelConn(nullptr, 1), -EINVAL);
    EXPECT_TRUE(Requests().empty());
    TunnelRttItem a = Conn(1), c = Conn(3);
    TunnelRttItem *list[] = {&a, nullptr, &c};
    // Items are converted and sent one by one, and nothing is taken back: connection 1 has been
    // added although the task returns -EINVAL.
    EXPECT_EQ(QN_ConfigAddConn(list, 3), -EINVAL);
    const auto req = Requests();
    ASSERT_EQ(req.size(), 1U) << "the first is added, the third never converted";
    EXPECT_EQ(req[0].first, QN_IMC_TYPE_CONN_ADD_TUNNEL);
    ASSERT_EQ(req[0].second.size(), 624U);
    QN_CONF_CONN sent;
    memcpy(&sent, req[0].second.data(), sizeof(sent));
    EXPECT_EQ(sent.IdWord, Word(1));
}

TEST_F(ConnTasks, HistoryPersistenceIsOneFlagPerTask)
{
    // First item asks for history persistence, the second inherits it, the third is a key
    // update (never with it) and the fourth inherits that.
    TunnelRttItem a = Conn(1), b = Conn(2), k = Conn(3), d = Conn(4);
    a.has_historypersistent = 1;
    a.historypersistent = 1;
    k.has_updatekeyflag = 1;
    k.updatekeyflag = 1;
    TunnelRttItem *list[] = {&a, &b, &k, &d};
    EXPECT_EQ(QN_ConfigAddConn(list, 4), 0);
    // The history flag decides about the stored copy, not about the request: all four adds reach
    // the datapath, but only two are stored.
    EXPECT_EQ(Stored(), (std::vector<uint32_t>{Word(1), Word(2)}));
    EXPECT_EQ(Requests().size(), 4U);

    // Without any historyPersistent a task adds without it and deletes with it: an acknowledged
    // delete removes the stored copy (not seen by the converter), an unacknowledged add stores
    // nothing.
    {
        // g_Requests is not cleared, so the checks below look at its last entry.
        std::lock_guard<std::mutex> g(g_Lock);
        g_Stored.clear();
    }
    TunnelRttItem *plain[] = {&b};
    EXPECT_EQ(QN_ConfigAddConn(plain, 1), 0);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(QN_ConfigDelConn(plain, 1), 0);
    const auto req = Requests();
    EXPECT_EQ(req.back().first, QN_IMC_TYPE_CONN_DEL_TUNNEL);
    EXPECT_EQ(req.back().second.size(), 624U) << "a delete sends the whole record";

    // A datapath refusal ends the task with its code.
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Answer = -ENOENT;
    }
    // The same delete succeeded above, so this code can only come from the datapath's answer.
    EXPECT_EQ(QN_ConfigDelConn(plain, 1), -ENOENT);
}

TEST_F(ConnTasks, PairsAndPathChanges)
{
    TunnelRttItem m = Conn(5), s = Conn(6);
    m.has_masterflag = 1;
    m.masterflag = 1;
    TunnelRttItem *two[] = {&m, &s};
    TunnelRttItem *three[] = {&m, &s, &m};
    TunnelRttItem *holed[] = {&m, nullptr};
    DupConnItem pair = DUP_CONN_ITEM__INIT;
    pair.n_oneofdupconn = 2;
    pair.oneofdupconn = two;
    // Three ways not to be a pair: one member, three members, and the right count with a null
    // member. Add and delete refuse all of them before a request is sent.
    DupConnItem bad[3] = {DUP_CONN_ITEM__INIT, DUP_CONN_ITEM__INIT, DUP_CONN_ITEM__INIT};
    bad[0].n_oneofdupconn = 1;
    bad[0].oneofdupconn = two;
    bad[1].n_oneofdupconn = 3;
    bad[1].oneofdupconn = three;
    bad[2].n_oneofdupconn = 2;
    bad[2].oneofdupconn = holed;
    for (DupConnItem &b : bad) {
        EXPECT_EQ(QN_ConfigAddDupConn(&b), -EINVAL);
        EXPECT_EQ(QN_ConfigDelDupConn(&b), -EINVAL);
    }
    EXPECT_EQ(QN_ConfigAddDupConn(nullptr), -EINVAL);
    EXPECT_TRUE(Requests().empty());

    EXPECT_EQ(QN_ConfigAddDupConn(&pair), 0);
    EXPECT_EQ(QN_ConfigDelDupConn(&pair), 0);
    auto req = Requests();
    ASSERT_EQ(req.size(), 2U);
    EXPECT_EQ(req[0].first, QN_IMC_TYPE_CONN_ADD_DUPCONN);
    // An add carries both records in one request, 2 * 624 = 1248 bytes.
    ASSERT_EQ(req[0].second.size(), 1248U);
    QN_CONF_CONN recs[2];
    memcpy(recs, req[0].second.data(), sizeof(recs));
    EXPECT_EQ(recs[0].IdWord, Word(5)) << "the controller's order";
    EXPECT_NE(recs[0].Flags & QN_CONF_CONN_MASTER, 0);
    EXPECT_EQ(recs[1].IdWord, Word(6));
    EXPECT_EQ(req[1].first, QN_IMC_TYPE_CONN_DEL_DUPCONN);
    // A delete names the pair by its first record alone, so the order of the members matters: with
    // s first, the record of label 6 would be sent.
    ASSERT_EQ(req[1].second.size(), 624U) << "the first record only";
    EXPECT_EQ(req[1].second, req[0].second.substr(0, 624));
    EXPECT_TRUE(Stored().empty()) << "pairs without historyPersistent are not acknowledged";

    int32_t path[7] = {1, 2, 3, 4, 5, 6, 7};
    PathChange pc = PATH_CHANGE__INIT;
    pc.label = 5;
    pc.n_path = 7;
    pc.path = reinterpret_cast<uint32_t *>(path);
    // Seven links are one more than a path holds. The refusal comes before the send, so the count
    // of requests is still 2 below.
    EXPECT_EQ(QN_ConfigConnPathChange(&pc), -EOVERFLOW);
    EXPECT_EQ(QN_ConfigConnPathChange(nullptr), -EINVAL);
    EXPECT_EQ(Requests().size(), 2U);
    pc.n_path = 3;
    EXPECT_EQ(QN_ConfigConnPathChange(&pc), 0);
    req = Requests();
    ASSERT_EQ(req.size(), 3U);
    EXPECT_EQ(req[2].first, QN_IMC_TYPE_CONN_PATHCHG_TUNNEL);
    EXPECT_EQ(req[2].second.size(), 48U);
}

// A stored list as the store hands it over: each node is the link, then the record.
QN_PersistentConfList *StoredConns(const std::vector<std::pair<uint32_t, uint32_t>> &LabelAndWan)
{
    // The list and its nodes come from librtc's allocator and are handed to _QN_ConnReplayStored,
    // after which the tests neither free nor read them.
    auto *list = static_cast<QN_PersistentConfList *>(QN_LibrtcMemAlloc(sizeof(QN_PersistentConfList)));
    QN_InitListHead(&list->Head);
    list->Count = 0;
    for (const auto &c : LabelAndWan) {
        auto *node = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD) + sizeof(QN_CONF_CONN)));
        QN_CONF_CONN conn;
        memset(&conn, 0, sizeof(conn));
        conn.IdWord = Word(c.first);
        conn.WanId = c.second;
        // The record lies directly behind the link: node + 1 steps over one QN_LIST_HEAD.
        memcpy(node + 1, &conn, sizeof(conn));
        // Adding at the tail keeps the order given, which the replay checks depend on.
        QN_ListAddTail(node, &list->Head);
        list->Count++;
    }
    return list;
}

// The datapath's WAN reads by id: WAN 1 has shaper 1, WAN 2 shaper 0, any other is unknown.
QN_ERR_T ImcModule5(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    // Another operation or a payload of the wrong size leaves wan zeroed, and WAN id 0 then takes
    // the unknown branch.
    if (hdr.OpType == QN_IMC_NETIO_OPTYPE_GET_WANIF && hdr.PayloadBytes == sizeof(wan))
        memcpy(&wan, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(wan));
    if (wan.CommConf.WanId != 1 && wan.CommConf.WanId != 2) {
        QN_ImcReplyInitHdr(Msg, -ENOENT);
        return -ENOENT;
    }
    wan.CommConf.ShaperId = wan.CommConf.WanId == 1 ? 1 : 0;
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, &wan, sizeof(wan));
}

// Stored connections go back as plain adds, skipping those whose WAN is unknown or has shaper
// 0; the first refusal ends the walk. This system's store holds none.
TEST_F(ConnTasks, ReplayOfStoredConnections)
{
    ASSERT_EQ(QN_LibrtcMemModuleRegister(), 0);
    ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_NETIO, ImcModule5), 0);
    EXPECT_EQ(QN_ConnPersistentConfRecovery(), 0);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(_QN_ConnReplayStored(nullptr), 0);

    // Labels 11 and 14 use WAN 1 and are sent; 12 is skipped for shaper 0 and 13 for an unknown
    // WAN. A skipped connection is no error, so the result is 0.
    EXPECT_EQ(_QN_ConnReplayStored(StoredConns({{11, 1}, {12, 2}, {13, 3}, {14, 1}})), 0);
    std::vector<std::pair<uint16_t, std::string>> sent = Requests();
    ASSERT_EQ(sent.size(), 2U);
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].first, QN_IMC_TYPE_CONN_ADD_TUNNEL);
        ASSERT_EQ(sent[i].second.size(), 624U);
        uint32_t word;
        memcpy(&word, sent[i].second.data() + offsetof(QN_CONF_CONN, IdWord), sizeof(word));
        EXPECT_EQ(word, Word(i == 0 ? 11 : 14));
    }
    EXPECT_TRUE(Stored().empty()) << "the replay leaves the store alone";

    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Requests.clear();
        g_Answer = -ENOMEM;
    }
    // A refused add, unlike a skipped one, stops the replay: 21 is sent and answered -ENOMEM, and
    // 22 is not sent.
    EXPECT_EQ(_QN_ConnReplayStored(StoredConns({{21, 1}, {22, 1}})), -ENOMEM);
    EXPECT_EQ(Requests().size(), 1U) << "the first failure ends the walk";
    // The fixture's TearDown unregisters only the connection module, so this one is taken out
    // here.
    QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
}

TEST(ConnKeyUpdate, NoticesWithoutKeysOrWithOverlongKeysAreRefused)
{
    // The notice starts out sound and each case changes a copy of it. No connection is stored for
    // it, so passing the checks simply gives 0.
    QN_CON_CRYPTO_SA_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.ConnId = QN_ConfConnIdWord(1, 0, 2);
    n.CipherKeyLen = 16;
    n.HmacKeyLen = 32;
    n.KeyTimestamp = 10;
    // 65 and 129 are the first lengths beyond the limits of 64 and 128 bytes; a length of 0 counts
    // as a missing key.
    struct Case {
        const char *Name;
        uint32_t ConnId;
        uint8_t Cipher, Hmac;
        int32_t Want;
    } cases[] = {
        {"sound", n.ConnId, 16, 32, 0},
        {"no connection", 0, 16, 32, -EINVAL},
        {"no HMAC key", n.ConnId, 16, 0, -EINVAL},
        {"no cipher key", n.ConnId, 0, 32, -EINVAL},
        {"cipher key beyond 64", n.ConnId, 65, 32, -EINVAL},
        {"HMAC key beyond 128", n.ConnId, 16, 129, -EINVAL},
    };
    for (const Case &c : cases) {
        QN_CON_CRYPTO_SA_NOTIFY m = n;
        m.ConnId = c.ConnId;
        m.CipherKeyLen = c.Cipher;
        m.HmacKeyLen = c.Hmac;
        EXPECT_EQ(QN_AgentConnCryptoSAUpdate(&m), c.Want) << c.Name;
    }
    // A buddy id makes this a notice for a pair; n still has its sound lengths, since the loop
    // changed only copies.
    n.BuddyConnId = QN_ConfConnIdWord(2, 0, 2);
    EXPECT_EQ(QN_AgentConnCryptoSAUpdate(&n), 0) << "a pair not stored changes nothing";
    EXPECT_EQ(QN_AgentConnCryptoSAUpdate(nullptr), -EINVAL);
}

} // namespace
