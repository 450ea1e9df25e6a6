// The controller link's pieces: the V3 header checksum, the legacy cipher against openssl, the
// send gate, transaction ids, the queue's ageing and the login reply's acceptance.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_login.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/services/base_conf.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_log.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/wall_clock_backwards.h"

namespace {

using qnagenttest::TempDir;
using qnagenttest::WriteFile;

class LinkEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        QN_InitMsgQueue();
        QN_FlushMsgQueue();
        g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    }
    void TearDown() override { QN_FlushMsgQueue(); }
};

TEST(MsgHeaderV3, ChecksumResumsToZero)
{
    QN_MSG_HEADER_V3 h = {};
    h.Version = QN_MSG_HEADER_V3_VERSION;
    h.CustomerId = 1000;
    h.ClientId = 42;
    h.OrchId = 7;
    h.Type = 401;
    h.Len = 35;
    h.TransactionId = 1;
    QN_MsgHeaderV3ToNet(&h);
    h.Checksum = _QN_MsgHeaderV3Checksum(&h, sizeof(h));
    EXPECT_NE(h.Checksum, 0);
    EXPECT_EQ(_QN_MsgHeaderV3Checksum(&h, sizeof(h)), 0);
    // The standard Internet checksum of the bytes on the wire, computed independently.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&h);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(h); i += 2)
        sum += (static_cast<uint32_t>(b[i]) << 8) | b[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
}

TEST(SendGate, TypesPassingByStatus)
{
    struct Case {
        uint32_t Status;
        uint16_t Type;
        BOOL Pass;
    } cases[] = {
        {QN_AGENT_STATUS_BACKUP, 615, FALSE},       {QN_AGENT_STATUS_LOGIN, 615, TRUE},
        {QN_AGENT_STATUS_LOGIN, 401, TRUE},         {QN_AGENT_STATUS_LOGIN, 2, FALSE},
        {QN_AGENT_STATUS_PENDING, 401, FALSE},      {QN_AGENT_STATUS_PENDING, 419, TRUE},
        {QN_AGENT_STATUS_RECONNECTING, 605, FALSE}, {QN_AGENT_STATUS_RECONNECTING, 419, TRUE},
        {QN_AGENT_STATUS_RUNNING, 605, TRUE},       {QN_AGENT_STATUS_RUNNING, 2, TRUE},
    };
    for (const Case &c : cases) {
        g_AgentStatus.store(c.Status);
        EXPECT_EQ(_QN_SendMsgStatusCheck(c.Type), c.Pass) << c.Status << " " << c.Type;
    }
}

TEST(TransactionId, WrapsAfter0x7ffffffe)
{
    _QN_AgentSetTransactionId(0x7ffffffd);
    EXPECT_EQ(_QN_AgentGetTransactionId(), 0x7ffffffdu);
    EXPECT_EQ(_QN_AgentGetTransactionId(), 0x7ffffffeu);
    EXPECT_EQ(_QN_AgentGetTransactionId(), 0u);
    EXPECT_EQ(_QN_AgentGetTransactionId(), 1u);
}

using SendQueue = LinkEnv;

TEST_F(SendQueue, AgeingKeeps120000AndDrops120001)
{
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    const uint64_t now = 10'000'000;
    for (uint64_t age : {uint64_t{120000}, uint64_t{120001}}) {
        QN_MSG *m = QN_AllocMsg();
        ASSERT_NE(m, nullptr);
        m->Timestamp = now - age;
        ASSERT_EQ(QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr), 0);
    }
    EXPECT_EQ(QN_MsgQueueSize(), 2u);
    QN_CleanTimeoutMsgAt(120, now);
    EXPECT_EQ(QN_MsgQueueSize(), 1u);
    QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Timestamp, now - 120000);
    QN_CommClientMemFree(n);
}

// A frame's age is not read off the wall clock: setting the clock back (or on) between the send
// and the status tick drops nothing that has waited less than two minutes.
TEST_F(SendQueue, TheWallClockGoingBackDropsNothingQueued)
{
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    size_t left = 0;
    std::thread t([&left] {
        pthread_setname_np(pthread_self(), "qn_wallback");
        qnagenttest::WallClockBackwards back("qn_wallback");
        QN_MSG *m = QN_AllocMsg();
        if (m == nullptr || QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr) != 0)
            return;
        QN_CleanTimeoutMsg(120);
        left = QN_MsgQueueSize();
    });
    t.join();
    EXPECT_EQ(left, 1u);
}

// Each removal logs the size the queue had once that message left it (a match, the size before).
TEST_F(SendQueue, RemovalsLogTheSizeTheyLeft)
{
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    TempDir dir;
    const std::string path = dir.file("agent.log");
    ASSERT_EQ(QN_AgentFileLogCtor(path.c_str(), nullptr), 0);
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_COMM_CLIENT, "CommClient", QN_LOG_LEVEL_TRACE, 0, 0), 0);
    const uint64_t now = 10'000'000;
    for (uint64_t age : {uint64_t{200000}, uint64_t{200000}, uint64_t{200000}, uint64_t{0}}) {
        QN_MSG *m = QN_AllocMsg();
        ASSERT_NE(m, nullptr);
        m->Timestamp = now - age;
        ASSERT_EQ(QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr), 0);
    }
    QN_CleanTimeoutMsgAt(120, now);
    QN_DeleteMatchMsgNode(0, 605);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
    QN_LogModuleUnregister(QN_LOG_MOD_COMM_CLIENT);
    QN_AgentLogDtor();
    std::vector<std::string> sizes;
    FILE *f = fopen(path.c_str(), "re");
    ASSERT_NE(f, nullptr);
    char line[1024];
    while (fgets(line, sizeof(line), f) != nullptr) {
        const char *what = strstr(line, "CommClient: delete ");
        const char *size = strstr(line, "queue size = ");
        if (what != nullptr && size != nullptr)
            sizes.push_back(std::string(what + 19, 5) + " " + std::string(size + 13, strcspn(size + 13, "!")));
    }
    fclose(f);
    EXPECT_EQ(sizes, (std::vector<std::string>{"timeo 3", "timeo 2", "timeo 1", "match 1"}));
}

TEST_F(SendQueue, RepliesKeepTheRequestIdReducedPastTheWrap)
{
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    for (uint32_t id : {0x7fffffffu + 6u, 0x7ffffffeu}) {
        QN_MSG *m = QN_AllocMsg();
        ASSERT_NE(m, nullptr);
        m->TransactionId = id;
        ASSERT_EQ(QN_SendMsg(m, nullptr, 2, 0, nullptr), 0);
        QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
        ASSERT_NE(n, nullptr);
        QN_MSG_HEADER_V2 h;
        memcpy(&h, n->Data, sizeof(h));
        EXPECT_EQ(h.TransactionId, id > 0x7ffffffe ? 6u : id);
        QN_CommClientMemFree(n);
    }
}

// The sender waits for the queue instead of polling it: an insert or a wake-up ends the wait at
// once, long before its time-out.
TEST_F(SendQueue, AWaitingSenderWakesOnInsertAndOnWake)
{
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    EXPECT_EQ(QN_FetchMsgQueueWait(1), nullptr) << "an empty queue times out";
    const auto kLong = std::chrono::seconds(60);
    for (bool insert : {true, false}) {
        auto waiter = std::async(std::launch::async, [] { return QN_FetchMsgQueueWait(60000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (insert) {
            QN_MSG *m = QN_AllocMsg();
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(QN_SendMsg(m, m->Payload->msgbase, 605, 0, nullptr), 0);
        }
        // A wake-up counts only for a sender already waiting: repeat it until the wait ends.
        const auto deadline = std::chrono::steady_clock::now() + kLong / 2;
        while (waiter.wait_for(std::chrono::milliseconds(insert ? 1000 : 50)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            if (!insert)
                QN_WakeMsgQueue();
        }
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready) << (insert ? "insert" : "wake");
        QN_CLIENT_MSG_NODE *n = waiter.get();
        EXPECT_EQ(n != nullptr, insert);
        QN_CommClientMemFree(n);
    }
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
}

// Message buffers are reused without being cleared whole: whatever the last message left in
// them, a new message, a blank receive buffer and a reply built in place start clean.
using MsgBuffer = LinkEnv;

TEST_F(MsgBuffer, AReusedBufferStartsClean)
{
    struct Case {
        const char *Name;
        QN_MSG *(*Make)(void);
        uint32_t TransactionId; // what the buffer carries afterwards
    };
    const Case cases[] = {
        {"new message", QN_AllocMsg, 0},
        {"blank receive buffer", QN_TakeMsgBuffer, 0},
        {"reply in place",
         [] {
             QN_MSG *m = QN_TakeMsgBuffer();
             QN_MSG_HEADER_V3 h = {};
             h.Version = QN_MSG_HEADER_V3_VERSION;
             h.TransactionId = 4242;
             memcpy(m->Data, &h, sizeof(h));
             EXPECT_EQ(QN_MsgReset(m, "key-1"), 0);
             return m;
         },
         4242},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Leave every kept buffer dirty: both areas and every field.
        std::vector<QN_MSG *> dirty;
        for (int i = 0; i < 8; i++) {
            QN_MSG *m = QN_TakeMsgBuffer();
            ASSERT_NE(m, nullptr);
            memset(static_cast<void *>(m), 0xA5, sizeof(*m));
            dirty.push_back(m);
        }
        for (QN_MSG *m : dirty)
            QN_FreeMsg(m);

        QN_MSG *m = c.Make();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(m->U.HeaderV2), m->Data);
        EXPECT_EQ(m->Timestamp, 0u);
        EXPECT_EQ(m->bResend, 0);
        EXPECT_EQ(m->TransactionId, c.TransactionId);
        if (c.TransactionId == 0) {
            EXPECT_FALSE(QN_MsgHeaderIsV2(m));
            EXPECT_FALSE(QN_MsgHeaderIsV3(m));
        }
        if (m->Payload != nullptr) {
            EXPECT_EQ(m->Payload->base.descriptor, &payload_type__descriptor);
            EXPECT_FALSE(m->Payload->has_transactionid);
            EXPECT_EQ(m->Payload->errormsg, nullptr);
        }
        // Pieces are zero across the whole arena, not only where the last message had none.
        const uint32_t free = QN_GetMsgBufferFreeSize(m) - QN_MSG_FIELD_ALIGN; // room for the alignment
        auto *piece = static_cast<uint8_t *>(QN_GetMsgFieldBuffer(m, free));
        ASSERT_NE(piece, nullptr);
        EXPECT_EQ(std::count(piece, piece + free, 0), static_cast<std::ptrdiff_t>(free));
        QN_FreeMsg(m);
    }
}

TEST_F(MsgBuffer, AFreedBufferIsKeptOnceAndTheKeptGoBackWithTheModule)
{
    auto usage = [] {
        char text[128];
        EXPECT_EQ(QN_CommClientMemGetUsage(text, sizeof(text)), 0);
        return std::string(text);
    };
    QN_MsgBufferCacheDrain();
    const std::string before = usage();
    QN_MSG *m = QN_TakeMsgBuffer();
    ASSERT_NE(m, nullptr);
    QN_FreeMsg(m);
    QN_FreeMsg(m); // a second release must not make it two buffers
    QN_MSG *a = QN_TakeMsgBuffer();
    QN_MSG *b = QN_TakeMsgBuffer();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_NE(a, b);
    QN_FreeMsg(a);
    QN_FreeMsg(b);
    QN_MsgBufferCacheDrain();
    EXPECT_EQ(usage(), before);

    // Without the module no buffer is handed out, kept or new; the module's going takes the
    // kept ones with it.
    QN_FreeMsg(QN_TakeMsgBuffer());
    QN_CommClientMemModuleUnregister();
    EXPECT_EQ(QN_TakeMsgBuffer(), nullptr);
    EXPECT_EQ(QN_AllocMsg(), nullptr);
    ASSERT_EQ(QN_CommClientMemModuleRegister(), 0);
    EXPECT_EQ(usage(), before);
}

// The legacy key comes only from a root-owned 0600 file; its frames are checked against openssl
// by the controller-link scenario.
TEST_F(SendQueue, LegacyKeyFileMustBeRootsAnd0600)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the key file must be root's";
    TempDir dir;
    std::string keyPath = dir.file("legacy.key");
    WriteFile(keyPath, "key=abcdefghijklm\niv=nopqrstu\n");
    chmod(keyPath.c_str(), 0644);
    uint8_t key[8], iv[8];
    EXPECT_EQ(QN_ClientSockLoadKey(keyPath.c_str(), key, iv), -EACCES) << "0644 is refused";
    chmod(keyPath.c_str(), 0600);
    ASSERT_EQ(QN_ClientSockLoadKey(keyPath.c_str(), key, iv), 0);
    EXPECT_EQ(0, memcmp(key, "abcdefgh", 8));
    EXPECT_EQ(0, memcmp(iv, "nopqrstu", 8));
}

// The legacy transport enciphers a payload into whole blocks behind the 24 bytes of the
// enciphered header, all within 1 MiB: the largest payload that fits is 1,048,551 bytes. That one
// goes out and comes back whole; one byte more is refused by the send path, which the sender
// sees, instead of being queued as sent and then dropped by the transport without a word.
TEST_F(SendQueue, LegacyFramesAreRefusedWhenTheirCipherTextCannotFit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the key file must be root's";
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    TempDir dir;
    WriteFile(dir.file("legacy.key"), "key=abcdefghijklm\niv=nopqrstu\n");
    chmod(dir.file("legacy.key").c_str(), 0600);
    ASSERT_EQ(QN_LinuxAgentFilePathInit(dir.path().c_str(), nullptr), 0);
    // An envelope of exactly Packed bytes: its business key (outside the arena) fills it up.
    std::string key;
    auto sized = [&key](size_t Packed) {
        PayloadType env = PAYLOAD_TYPE__INIT;
        env.has_transactionid = 1;
        env.transactionid = 5;
        key.assign(Packed - 16, 'k');
        for (;;) {
            env.businesskey = &key[0];
            const size_t now = payload_type__get_packed_size(&env);
            if (now >= Packed)
                return now == Packed;
            key.append(Packed - now, 'k');
        }
    };
    struct Case {
        size_t Packed;
        int Result;
    } cases[] = {{1048551, 0}, {1048552, -EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Packed);
        ASSERT_TRUE(sized(c.Packed));
        QN_MSG *m = QN_AllocMsg();
        ASSERT_NE(m, nullptr);
        m->TransactionId = 5;
        m->Payload->businesskey = &key[0];
        ASSERT_EQ(QN_SendMsg(m, nullptr, 2, 0, nullptr), c.Result);
        if (c.Result != 0) {
            QN_FreeMsg(m);
            EXPECT_EQ(QN_MsgQueueSize(), 0u);
            continue;
        }
        QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
        ASSERT_NE(n, nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        QN_CLIENT_TEP *tx = nullptr, *rx = nullptr;
        ASSERT_EQ(QN_ClientSockTepCreate(&tx, sv[0]), 0);
        ASSERT_EQ(QN_ClientSockTepCreate(&rx, sv[1]), 0);
        QN_MSG *in = QN_TakeMsgBuffer();
        ASSERT_NE(in, nullptr);
        auto got = std::async(std::launch::async, [rx, in] { return QN_ClientSockTepRecvOneMsg(rx, in); });
        EXPECT_EQ(QN_ClientSockTepSendOneMsg(tx, n->Data, n->Len), 0);
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(got.get(), 0) << "the frame never arrived";
        EXPECT_EQ(in->U.HeaderV2->Len, c.Packed);
        PayloadType *env = QN_UnpackMsgPayload(in);
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(strlen(env->businesskey), key.size());
        QN_FreeUnpackMsgPayload(env);
        QN_FreeMsg(in);
        QN_CommClientMemFree(n);
        QN_ClientTepDestory(tx);
        QN_ClientTepDestory(rx);
    }
}

TEST(LoginReply, AcceptedOnlyInLoginWithoutErrorCode)
{
    PayloadType reply = PAYLOAD_TYPE__INIT;
    g_AgentStatus.store(QN_AGENT_STATUS_PENDING);
    EXPECT_EQ(QN_ProcLoginReply(&reply), 0);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_PENDING);
    g_AgentStatus.store(QN_AGENT_STATUS_LOGIN);
    reply.has_errorcode = 1;
    reply.errorcode = 1;
    EXPECT_EQ(QN_ProcLoginReply(&reply), -EACCES);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_LOGIN);
    reply.errorcode = 0;
    EXPECT_EQ(QN_ProcLoginReply(&reply), 0);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_RUNNING);
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    EXPECT_EQ(QN_ProcLoginReply(&reply), 0);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_RECONNECTING);
}

TEST(LoginFeatures, DatapathValuesMapByTable)
{
    struct Case {
        unsigned Pos;
        uint32_t Value;
    } cases[] = {{1, 0x10001},   {9, 0x10009},   {20, 0x10014},  {44, 0x1002c},  {52, 0x10034},
                 {61, 0x10039},  {67, 0x10040},  {69, 0x10041},  {75, 0x10047},  {101, 0x10065},
                 {111, 0x1006f}, {118, 0x10071}, {119, 0x10070}, {120, 0x10078}, {0, 0},
                 {10, 0},        {68, 0},        {110, 0},       {112, 0},       {121, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(_QN_DatapathFeatureTransToReportNum(c.Pos), c.Value) << c.Pos;
    int32_t orch[91];
    _QN_OrchFeatureListGet(orch, sizeof(orch));
    int n = 0;
    for (int32_t v : orch)
        n += v;
    EXPECT_EQ(n, 46);
}

} // namespace
