// The agent core: the status tick, receive statistics and bypass, the message worker and the
// masked message trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/agent_cmdline_ops.h"
#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/core/agent_msg_worker.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "librtc/rtc_client.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_fork.h"
#include "quiltnetMsg.pb-c.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WaitUntil;

// The agent log goes to a private file for the duration of a test.
class AgentLogFile : public ::testing::Test {
protected:
    // Each test gets a log file in a folder of its own, so text found by Log() was written during
    // that test. Without the ASSERT a test would go on to search a log that was never opened.
    void SetUp() override { ASSERT_EQ(0, QN_AgentFileLogCtor(log_.file("agent.log").c_str(), "")); }
    void TearDown() override { QN_AgentLogDtor(); }
    // Rereads the whole file on each call, so what it returns grows through the test. A check for
    // something new has to compare counts, while a plain find also matches older lines.
    std::string Log() { return ReadFile(log_.file("agent.log")); }
    // The search resumes one character after the last hit, so overlapping hits count as well: "aa"
    // is found twice in "aaa".
    static size_t Count(const std::string &Text, const std::string &What)
    {
        size_t n = 0;
        for (size_t p = Text.find(What); p != std::string::npos; p = Text.find(What, p + 1))
            n++;
        return n;
    }
    TempDir log_;
};

using AgentStatusTick = AgentLogFile;

// Finds the ticks that build a login by comparing the count of the status line before and after
// each one, since the line stays in the log once it has been written.
TEST_F(AgentStatusTick, LoginIsBuiltOnTheScheduledTicksOnly)
{
    // Status and counters are kept outside the fixture, so both are set here. Counters left over
    // from another test would shift the list of ticks expected below.
    QN_SetAgentStatus(QN_AGENT_STATUS_LOGIN);
    QN_AgentStatusResetCounters();
    std::vector<int> loginTicks;
    const std::string line = "Agent is in status 0(login).";
    for (int tick = 0; tick < 40; tick++) {
        size_t before = Count(Log(), line);
        QN_AgentSendStatus();
        if (Count(Log(), line) > before)
            loginTicks.push_back(tick);
    }
    // The gaps between these ticks are 1, 5, 6, 9, 9 and 9: the wait grows and then stays at nine.
    // Forty ticks, 0 to 39, are just enough to see the gap of nine three times.
    EXPECT_EQ(loginTicks, (std::vector<int>{0, 1, 6, 12, 21, 30, 39}));
}

// Only the reconnecting status moves by itself: two ticks leave it alone, the third makes it
// pending. The other rows show that ticks do not change pending, running, backup or login.
TEST_F(AgentStatusTick, TransitionsOfTheTick)
{
    struct Case {
        uint32_t From;
        int Ticks;
        uint32_t To;
    } cases[] = {
        {QN_AGENT_STATUS_RECONNECTING, 2, QN_AGENT_STATUS_RECONNECTING},
        {QN_AGENT_STATUS_RECONNECTING, 3, QN_AGENT_STATUS_PENDING},
        {QN_AGENT_STATUS_PENDING, 5, QN_AGENT_STATUS_PENDING},
        {QN_AGENT_STATUS_RUNNING, 4, QN_AGENT_STATUS_RUNNING},
        {QN_AGENT_STATUS_BACKUP, 4, QN_AGENT_STATUS_BACKUP},
        {QN_AGENT_STATUS_LOGIN, 4, QN_AGENT_STATUS_LOGIN},
    };
    for (const Case &c : cases) {
        QN_SetAgentStatus(c.From);
        // Without this the two ticks of the first row would count towards the second, and the
        // change to pending would come after one more tick instead of three.
        QN_AgentStatusResetCounters();
        for (int i = 0; i < c.Ticks; i++)
            QN_AgentSendStatus();
        EXPECT_EQ(static_cast<uint32_t>(QN_GetAgentStatus()), c.To) << "from " << c.From << " after " << c.Ticks;
    }
    // Read once after the loop, as the log keeps the lines of all the rows.
    EXPECT_NE(std::string::npos, Log().find("STATUS change reconnecting to pending"));
    EXPECT_NE(std::string::npos, Log().find("Agent is in status 3(pending)."));
}

// Drives the status through the callback the TCP client calls: a connect turns running into login
// and a disconnect turns login into pending, while a disconnect in backup changes nothing.
TEST_F(AgentStatusTick, ConnectionEventsMoveTheStatus)
{
    QN_SetAgentStatus(QN_AGENT_STATUS_RUNNING);
    QN_CommuClientCallBack(QN_TCP_CONNECTED);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_LOGIN);
    QN_CommuClientCallBack(QN_TCP_DISCONNECTED);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_PENDING);
    QN_SetAgentStatus(QN_AGENT_STATUS_BACKUP);
    QN_CommuClientCallBack(QN_TCP_DISCONNECTED);
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_BACKUP);
    // A value outside the handled ones reaches the callback only by a cast. It has to leave a
    // trace with its number in the log.
    QN_CommuClientCallBack(static_cast<QN_CONNECTION_STATUS>(7));
    EXPECT_NE(std::string::npos, Log().find("Tcp status (7) is unknown"));
}

// The controller-silence count climbs through the periods without a connection as well; a new
// connection starts it again, so a login is given its two statistics periods to be answered
// whatever the wait before the connect was, instead of being given up (and the comm server
// switched) at the first period after it.
TEST_F(AgentStatusTick, AConnectionGivesTheLoginTwoPeriodsToBeAnswered)
{
    // Each call of QN_CheckCommuPeerValid() stands for one statistics period, so the values are
    // the silent periods that passed before the connect. All of them must lead to the same two
    // answers afterwards.
    for (int idle : {0, 1, 5, 9}) {
        QN_SetAgentStatus(QN_AGENT_STATUS_PENDING);
        QN_ClearAgentTimeOuts();
        for (int i = 0; i < idle; i++)
            QN_CheckCommuPeerValid();
        QN_CommuClientCallBack(QN_TCP_CONNECTED);
        ASSERT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_LOGIN);
        // The checking call itself advances the count, so these two lines depend on their order:
        // the first call after the connect still answers true, the second false.
        EXPECT_TRUE(QN_CheckCommuPeerValid()) << "the first period after the connect, " << idle << " idle before";
        EXPECT_FALSE(QN_CheckCommuPeerValid()) << "the second, still silent";
    }
    // The silence count and the status outlive this test, so the count is cleared and the
    // connection is reported as gone.
    QN_ClearAgentTimeOuts();
    QN_CommuClientCallBack(QN_TCP_DISCONNECTED);
}

// Runs one command-line operation on one end of a socket pair and returns the reply.
std::string RunOp(QN_CMD_LINE_FUNC Op, const char *Text)
{
    int sv[2];
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    // The length includes the terminating zero, so "1012" is sent with length 5, while no text at
    // all gives length 0 and an untouched buffer.
    size_t len = Text != nullptr ? strlen(Text) + 1 : 0;
    // The message struct is followed in memory by its text, so one block is sized for both. The
    // eight extra bytes stay zero and end the text even for a reader that goes past Len.
    std::vector<char> storage(sizeof(QN_CMD_LINE_MSG) + len + 8, 0);
    auto *msg = reinterpret_cast<QN_CMD_LINE_MSG *>(storage.data());
    msg->Fd = sv[0];
    msg->Len = static_cast<uint16_t>(len);
    if (Text != nullptr)
        memcpy(msg->Buff, Text, len);
    // The operation runs to its end before anything is read from the other end, so its whole reply
    // has to fit into the socket's buffer.
    Op(msg);
    // Closing the writing end is what lets the read loop below end: read() returns 0 only once no
    // writer is left.
    close(sv[0]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    // The fixed header in front of the reply is cut off so that callers compare text only. Output
    // shorter than a header is returned as it is and then fails the comparison visibly.
    return out.size() >= sizeof(QN_CMD_LINE_REPLY_HDR) ? out.substr(sizeof(QN_CMD_LINE_REPLY_HDR)) : out;
}

// The number is split by thousands: 1012 is type 1 and category 12. A category other than 0 marks
// that category alone, and with category 0 the type is marked. 65536000 gives type 65536, which is
// 0 in 16 bits, and 800 marks none of the types asked about.
TEST(AgentMsgBypass, NumbersNameTypeAndCategory)
{
    struct Case {
        const char *Text;
        const char *Reply;
        uint32_t Category; // category bypassed, or 0
        int Type;          // Type marked, or -1
    } cases[] = {
        {"1012", "Start bypass recved msg type 1 category 12\n", 12, -1},
        {"65536000", "Start bypass recved msg type 0 category 0\n", 0, 0},
        {"1000", "Start bypass recved msg type 1 category 0\n", 0, 1},
        {"401000", "Start bypass recved msg type 401 category 0\n", 0, 401},
        {"800000", "Start bypass recved msg type 800 category 0\n", 0, -1},
    };
    for (const Case &c : cases) {
        // Marks add up over several commands, so each row starts from none; otherwise the loops
        // below would also see the marks of the rows before it.
        QN_ClearAgentMsgBypass();
        EXPECT_EQ(RunOp(QN_AgentCmdLineStartBypassRecvMsgOp, c.Text), c.Reply);
        // Starts at 1 because 0 stands for "no category" in the rows above.
        for (uint32_t cat = 1; cat < 107; cat++)
            EXPECT_EQ(QN_IsAgentConfigureBypassed(cat), cat == c.Category ? TRUE : FALSE) << c.Text << " " << cat;
        for (int type = 0; type < QN_AGENT_MSG_TYPE_MAX; type++)
            EXPECT_EQ(QN_IsAgentMsgTypeBypassed(static_cast<uint16_t>(type)), type == c.Type ? TRUE : FALSE)
                << c.Text << " " << type;
    }
    EXPECT_EQ(RunOp(QN_AgentCmdLineStartBypassRecvMsgOp, nullptr), "Start bypass recved msg\n");
    EXPECT_TRUE(QN_IsRecvMsgBypassed());
    EXPECT_EQ(RunOp(QN_AgentCmdLineStopBypassRecvMsgOp, nullptr), "Stop bypass recved msg\n");
    EXPECT_FALSE(QN_IsRecvMsgBypassed());
    EXPECT_FALSE(QN_IsAgentMsgTypeBypassed(401));
}

// Three messages of 400 us make 1200 us, kept as 1 ms and a rest of 200 us. The failed one counts
// as received too, whereas the bypassed one raises only its own counter.
TEST(AgentMsgStats, TimesCarryIntoMillisecondsAndPrint)
{
    EXPECT_EQ(RunOp(QN_MsgStatsCmdReset, nullptr), "zovorivu rest msg stats\n");
    QN_SetAgentStatus(QN_AGENT_STATUS_RUNNING);
    for (int i = 0; i < 3; i++)
        QN_AgentMsgStatsAdd(9, 400, i == 0 ? -22 : 0);
    QN_AgentMsgStatsAddBypass(9);
    QN_AgentMsgStatsAdd(800, 400, 0);
    // A copy by value, so the reset further down does not change the numbers checked here.
    QN_AGENT_MSG_STATS s = QN_AgentMsgStatsGet(9);
    EXPECT_EQ(s.RecvNum, 3u);
    EXPECT_EQ(s.FailNum, 1u);
    EXPECT_EQ(s.BypassNum, 1u);
    EXPECT_EQ(s.TotalTimeMs, 1u);
    EXPECT_EQ(s.TotalTimeTmpUs, 200u);
    std::string table = RunOp(QN_MsgStatsCmdPrint, nullptr);
    char row[256];
    // The number takes 26 columns and the empty text 6, which together line up with the 32 columns
    // of the header's first title. The last value is 1 ms over 3 messages, 0 in whole numbers.
    snprintf(row, sizeof(row), "%-26zu%-6s%-16lu%-16lu%-16lu%-16lu%-16lu\n", static_cast<size_t>(9), "", 3ul, 1ul, 1ul,
             1ul, 0ul);
    char header[256];
    snprintf(header, sizeof(header), "%-32s%-16s%-16s%-16s%-16s%-16s\n", "MsgType", "RecvNum", "FailNum", "BypassNum",
             "TotalTime(ms)", "Time/recv (ms)");
    // An exact match, so it also shows that type 800, added above, has no row in the table.
    EXPECT_EQ(table, std::string(header) + row);
    RunOp(QN_MsgStatsCmdReset, nullptr);
    EXPECT_EQ(RunOp(QN_MsgStatsCmdPrint, nullptr), header);
}

// With every Type counted the table is longer than one reply holds: the reply carries the
// header and the rows that fit, in order and whole, instead of being refused.
TEST(AgentMsgStats, AFullTableEndsAtTheLastRowThatFits)
{
    RunOp(QN_MsgStatsCmdReset, nullptr);
    QN_SetAgentStatus(QN_AGENT_STATUS_RUNNING);
    // One message of 1000 us for each type gives all rows the same values: 1 received, 0 failed, 0
    // bypassed, 1 ms in total and 1 ms per message.
    for (int type = 0; type < QN_AGENT_MSG_TYPE_MAX; type++)
        QN_AgentMsgStatsAdd(static_cast<uint16_t>(type), 1000, 0);
    char line[256];
    snprintf(line, sizeof(line), "%-32s%-16s%-16s%-16s%-16s%-16s\n", "MsgType", "RecvNum", "FailNum", "BypassNum",
             "TotalTime(ms)", "Time/recv (ms)");
    std::string expected = line;
    int rows = 0;
    for (; rows < QN_AGENT_MSG_TYPE_MAX; rows++) {
        snprintf(line, sizeof(line), "%-26zu%-6s%-16lu%-16lu%-16lu%-16lu%-16lu\n", static_cast<size_t>(rows), "", 1ul,
                 0ul, 0ul, 1ul, 1ul);
        // Header and rows are 113 characters each: 32, five times 16, and the line end. A row that
        // would fill the reply exactly is still taken; the first one past the limit ends the
        // table.
        if (expected.size() + strlen(line) > QN_CMD_LINE_REPLY_TEXT_MAX)
            break;
        expected += line;
    }
    // Guards the test's own premise: if all the rows fitted, the comparison below would say
    // nothing about cutting.
    ASSERT_LT(rows, QN_AGENT_MSG_TYPE_MAX) << "the whole table fits one reply";
    std::string table = RunOp(QN_MsgStatsCmdPrint, nullptr);
    EXPECT_EQ(table.size(), expected.size());
    // Compared with EXPECT_TRUE so that a failure prints one line and not two whole tables.
    EXPECT_TRUE(table == expected) << "the table ends after " << rows << " rows";
    RunOp(QN_MsgStatsCmdReset, nullptr);
}

// Guards s_Order, which the worker thread appends to while the test thread polls it.
std::mutex s_OrderMu;
std::vector<int> s_Order;
std::atomic<bool> s_Release{false};

// The task's argument is a plain number carried in the pointer and never dereferenced, so nothing
// has to stay alive until the task runs.
QN_ERR_T Record(void *Arg)
{
    std::lock_guard<std::mutex> lk(s_OrderMu);
    s_Order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(Arg)));
    return 0;
}

// Keeps the worker busy until the test sets s_Release and only then records its number, so that a
// task scheduled after it stays in the queue.
QN_ERR_T Hold(void *Arg)
{
    while (!s_Release.load())
        usleep(1000);
    return Record(Arg);
}

TEST(AgentMsgWorker, RunsInOrderAndUninitDropsTheQueue)
{
    // From the start in every run of the test, repeated runs included.
    s_Order.clear();
    s_Release = false;
    // Refused before the first init, and after an uninit (a repeated run) as a finished worker.
    EXPECT_EQ(QN_AgentMsgWorkerSchedule(Record, nullptr),
              QN_AgentMsgWorkerState() == QN_AGENT_MSG_WORKER_STATE_FINISHING ? -38 : -22)
        << "before init";
    ASSERT_EQ(QN_AgentMsgWorkerInit(1), 0);
    EXPECT_EQ(QN_AgentMsgWorkerSchedule(nullptr, nullptr), -22);
    for (intptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(QN_AgentMsgWorkerSchedule(Record, reinterpret_cast<void *>(i)), 0);
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> lk(s_OrderMu);
        return s_Order.size() == 3;
    }));
    // Read without the lock: the three tasks have recorded their numbers and no other task is
    // scheduled yet.
    EXPECT_EQ(s_Order, (std::vector<int>{1, 2, 3}));

    ASSERT_EQ(QN_AgentMsgWorkerSchedule(Hold, reinterpret_cast<void *>(4)), 0);
    // An empty queue means the worker has taken task 4 and sits in Hold. Only from then on does
    // scheduling task 5 give a queue length of exactly 1.
    ASSERT_TRUE(WaitUntil([] { return QN_AgentMsgWorkerQueueLen() == 0; }));
    ASSERT_EQ(QN_AgentMsgWorkerSchedule(Record, reinterpret_cast<void *>(5)), 0);
    EXPECT_EQ(QN_AgentMsgWorkerQueueLen(), 1);
    // Has to be started before the uninit, which blocks until task 4 ends. The 50 ms let the
    // uninit begin while the worker is still held; released earlier, the worker could go on to
    // task 5.
    std::thread release([] {
        usleep(50 * 1000);
        s_Release.store(true);
    });
    QN_AgentMsgWorkerUninit(); // waits for task 4, drops task 5
    release.join();
    EXPECT_EQ(qnagenttest::ThreadsNamed("MsgWorker"), 0u) << "the worker is joined";
    EXPECT_EQ(s_Order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(QN_AgentMsgWorkerQueueLen(), 0);
    EXPECT_EQ(QN_AgentMsgWorkerState(), QN_AGENT_MSG_WORKER_STATE_FINISHING);
    EXPECT_EQ(QN_AgentMsgWorkerSchedule(Record, nullptr), -38);
}

TEST(AgentMsgWorker, PacksAndUnpacksOneTask)
{
    BaseConfigureO2C task = BASE_CONFIGURE__O2_C__INIT;
    task.category = 19;
    task.method = 1;
    QN_WORKER_MSG *msg = QN_CreateConfigWorkerMsg(&task);
    ASSERT_NE(msg, nullptr);
    // Only the packed bytes count towards Len, so the message can be unpacked from its own length.
    EXPECT_EQ(msg->Len, base_configure__o2_c__get_packed_size(&task));
    BaseConfigureO2C *back = QN_UnpackConfigWorkerMsg(msg);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->category, 19u);
    QN_FreeUnpackedConfigWorkerMsg(back);
    QN_FreeWorkerMsg(msg);
    // Both release functions take null without effect, so a caller can free after a failed create
    // or unpack.
    QN_FreeUnpackedConfigWorkerMsg(nullptr);
    QN_FreeWorkerMsg(nullptr);
}

using AgentMsgTrace = AgentLogFile;

// Prints one sent and one received message whose fields are partly secret. The serial number must
// be readable in the log, while no piece of the token or of the two keys may appear.
TEST_F(AgentMsgTrace, SecretsNeverReachTheLog)
{
    MobileInfo mobile = MOBILE_INFO__INIT;
    // The generated structs hold plain char pointers, so the literals are cast. They are only read
    // here.
    mobile.sn = const_cast<char *>("SN-77");
    mobile.token = const_cast<char *>("tok secret 9f8e");
    LoginC2O login = LOGIN__C2_O__INIT;
    login.version = const_cast<char *>("6.1.0.1436");
    login.mobileinfo = &mobile;
    BaseType base = BASE_TYPE__INIT;
    base.login = &login;
    PayloadType env = PAYLOAD_TYPE__INIT;
    env.msgbase = &base;
    // An optional number counts as present only with its has_ flag set; the value alone would be
    // left out.
    env.has_transactionid = 1;
    env.transactionid = 7;
    QN_PrintMsg(&env.base, 401, QN_MSG_SEND);

    CryptoConf crypto = CRYPTO_CONF__INIT;
    crypto.cryptosuite = 1;
    crypto.cipherkey = const_cast<char *>("00112233445566778899aabbccddeeff");
    crypto.hmackey = const_cast<char *>("cafebabecafebabe");
    QN_PrintMsg(&crypto.base, 1, QN_MSG_RECV);

    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Send Msg: Type = 401 "));
    EXPECT_NE(std::string::npos, log.find("SN-77"));
    EXPECT_NE(std::string::npos, log.find("Recv Msg: Type = 1 "));
    // Each secret is searched by a part of it, and the token by two parts, so a value that is
    // masked only in places is caught as well.
    for (const char *secret : {"9f8e", "secret", "00112233", "cafebabe"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
}

// The one-line form drops the spaces, even the one inside "S 1", and turns each line end into a
// space.
TEST(AgentMsgText, OneLineTextAndItsBufferBound)
{
    MobileInfo mobile = MOBILE_INFO__INIT;
    mobile.sn = const_cast<char *>("S 1");
    mobile.token = const_cast<char *>("t");
    char *text = QN_FormatProtobuf2MsgStr(&mobile.base);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "sn:\"S1\" token:\"t\" ");
    // The text is allocated for the caller, who has to return it to the agent's own allocator.
    QN_AgentMemFree(text);
    // The text form "sn: \"S 1\"\ntoken: \"t\"\n" has 21 characters.
    char buf[64];
    // The terminating zero needs a byte too, so 21 characters are refused in 21 bytes with -7 and
    // fit into 22.
    EXPECT_EQ(QN_TransProtobuf2MsgStr(&mobile.base, buf, 21), -7);
    EXPECT_EQ(QN_TransProtobuf2MsgStr(&mobile.base, buf, 22), 0);
    EXPECT_EQ(QN_TransProtobuf2MsgStr(nullptr, buf, 22), -22);
}

// Cut to 32 bits, the size asked for would be 16 and seem to succeed. It must be refused instead,
// and the old block must stay valid, since the next realloc goes on using it.
TEST(AgentMem, ReallocBeyond32BitsIsRefused)
{
    void *p = QN_AgentMemAlloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QN_AgentMemRealloc(p, (size_t{1} << 32) + 16), nullptr);
    void *q = QN_AgentMemRealloc(p, 64);
    ASSERT_NE(q, nullptr);
    QN_AgentMemFree(q);
    char usage[8];
    // A buffer that is too small gives -75 and still holds a terminated text: 7 characters and the
    // zero in 8 bytes.
    EXPECT_EQ(QN_AgentMemGetUsage(usage, sizeof(usage)), -75);
    EXPECT_EQ(strlen(usage), sizeof(usage) - 1);
}

// Each of the agent's memory modules under its own name in the process's module table: the
// usage line reads the table's name, and registering that name again finds the very module the
// owner's blocks are counted in.
TEST(AgentMem, ModulesAreNamedInTheModuleTable)
{
    // Remembers whether the module was there already, so that the test leaves the registration as
    // it found it.
    const bool commWasRegistered = QN_CommClientMemIsRegistered() == TRUE;
    ASSERT_EQ(QN_CommClientMemModuleRegister(), 0);
    const struct {
        const char *Name;
        QN_ERR_T (*Usage)(char *, size_t);
        void *(*Alloc)(size_t);
        void (*Free)(void *);
    } cases[] = {
        {"AGENT", QN_AgentMemGetUsage, [](size_t n) { return QN_AgentMemAlloc(n); }, QN_AgentMemFree},
        {"COMMU_CLIENT", QN_CommClientMemGetUsage, QN_CommClientMemAlloc, QN_CommClientMemFree},
    };
    for (const auto &c : cases) {
        char usage[128];
        ASSERT_EQ(c.Usage(usage, sizeof(usage)), 0) << c.Name;
        // A match at position 0 means the line starts with the name, for example
        // "[MEMINFO]AGENT:Counter=".
        EXPECT_EQ(std::string(usage).rfind(std::string("[MEMINFO]") + c.Name + ":Counter=", 0), 0u) << usage;
        const int id = QN_MemModRegister(c.Name, static_cast<uint32_t>(strlen(c.Name)));
        ASSERT_GE(id, 0) << c.Name;
        // Other blocks may be in use at the same time, so the difference between the two readings
        // is checked and not the counter itself.
        QN_USEAGE_INFO before = {}, during = {};
        QN_MemGetUsage(id, &before);
        void *p = c.Alloc(24);
        ASSERT_NE(p, nullptr) << c.Name;
        QN_MemGetUsage(id, &during);
        c.Free(p);
        EXPECT_STREQ(during.Name, c.Name);
        EXPECT_EQ(during.MemCounter, before.MemCounter + 1) << c.Name;
    }
    if (!commWasRegistered)
        QN_CommClientMemModuleUnregister();
}

TEST(AgentCmdExec, LogsAndRunsNothing)
{
    char cmd[] = "killall zovorivu";
    EXPECT_EQ(QN_CmdExec(cmd), 0);
    // The formatted command of 2048 characters is refused with -75 as a whole, not cut to the
    // buffer.
    std::string longCmd(2048, 'x');
    EXPECT_EQ(QN_VpnCmdExec(0, "%s", longCmd.c_str()), -75);
}

// Whoever only asks whether an agent runs holds the pid-file lock for a moment (the daemon's
// command forwarder, the datapath's interface notice): an entry that meets the lock then has not
// met a running agent. It waits the moment out and answers as the one that holds the lock.
TEST(AgentEntry, APidLockHeldForAMomentIsNoRunningAgent)
{
    TempDir dir;
    const std::string pidPath = dir.file("agent.pid");
    int holder = open(pidPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    // The parent takes the lock before the fork, so the child is certain to meet it held.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    int ready[2], out[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The fork copies text not yet written to stdout; flushed first, it cannot come out a second
    // time through the child.
    fflush(stdout);
    pid_t child = QN_ForkProcess();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A flock belongs to the open file, which the fork shares. The child drops its copy, so
        // the lock it meets is held by the parent alone.
        close(holder);
        std::string said;
        QN_CmdLineClientSetOutput([](const char *Text, void *Arg) { static_cast<std::string *>(Arg)->append(Text); },
                                  &said);
        if (QN_LinuxAgentFilePathInit(dir.path().c_str(), nullptr) != 0)
            _exit(2);
        char w0[] = "rezazor", w1[] = "status";
        char *argv[] = {w0, w1, nullptr};
        // Tells the parent that the preparation is done and that the entry comes next. It cannot
        // tell that the lock was tried, hence the parent's short sleep after reading it.
        if (write(ready[1], "r", 1) != 1)
            _exit(3);
        QN_AgentModulueInit(2, argv);
        // The exit code names the step that failed: 2 the paths, 3 the ready pipe, 4 an incomplete
        // answer. _exit() keeps the child from running the test program's own exit handlers.
        _exit(write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4);
    }
    // The parent's copies of the writing ends have to go, or the reads below would never see the
    // end of the data, not even after the child has died.
    close(ready[1]);
    close(out[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flock(holder, LOCK_UN);
    close(holder);
    std::string said;
    char buf[512];
    // Reads to the end before waiting for the child, so the child cannot hang on a full pipe while
    // the parent waits for it.
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
        said.append(buf, static_cast<size_t>(n));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "Pending\n") << "the entry took the tester for a running agent";
}

} // namespace
