// The command client's rule statistics list and its engine family: the statistics reply's
// lengths, the list over a real IMC exchange, the engine count, the engine command and the
// settings' mask walk over dispatch, the engine-information readers of both back ends, and the
// /proc files of the engines (under tests/stubs/proc_fixture.py).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "librtc/dp_command.h"
#include "librtc/dp_query.h"
#include "librtc/linuxRtcConfigEngine.h"
#include "librtc/linuxRtcProcEngine.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_engine.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using rtctest::DispatchPeer;
using rtctest::LogText;

// An answer of IMC module 4 op 4: the 20-byte head with DataLen, then the given bytes.
std::string StatsReply(uint32_t DataLen, size_t Records, size_t Extra = 0)
{
    // DataLen comes from the caller and is not worked out from Records, so a case can make the
    // head disagree with the bytes behind it. A consistent reply has DataLen = 72 * Records, such
    // as 216 for three records, and is 20 + 216 = 236 bytes long.
    QN_CONF_MULTI_ENTRY_MSG_HEAD head = {};
    head.TotalCount = head.Count = static_cast<uint32_t>(Records);
    head.IsLastEntry = 1;
    head.DataLen = DataLen;
    std::string out(reinterpret_cast<const char *>(&head), sizeof(head));
    for (size_t i = 0; i < Records; i++) {
        QN_CONF_RULE_STATS s = {};
        // Ids count up from 100 in reply order, so the expected list {100, 101, 102} checks both
        // which records were read and their order.
        s.RuleId = static_cast<uint32_t>(100 + i);
        out.append(reinterpret_cast<const char *>(&s), sizeof(s));
    }
    // Filler behind the last whole record. With Records 3 and Extra 14 the data is 216 + 14 = 230
    // bytes, which ends in a partial record.
    out.append(Extra, '\x7f');
    return out;
}

// Reads the ids in list order. The list is circular and its head carries no record, so the walk
// starts at Head->next and ends on coming back to Head; an initialised empty list gives no ids.
// The nodes still belong to the list afterwards.
std::vector<uint32_t> RuleIds(QN_LIST_HEAD *Head)
{
    std::vector<uint32_t> ids;
    for (QN_LIST_HEAD *p = Head->next; p != Head; p = p->next)
        ids.push_back(QN_ListEntry(p, QN_RTCRuleListNode, list)->RuleStats.RuleId);
    return ids;
}

// Base fixture for the statistics tests. The message module is up before the peer starts, and
// TearDown undoes the two in reverse, so the peer never outlives the module.
class RuleStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_TRUE(peer_.Start());
    }
    void TearDown() override
    {
        peer_.Stop();
        QN_FlexMsgRelease();
    }
    DispatchPeer peer_;
};

// Hands replies straight to the callback, without a server. The callback returns 0 for malformed
// replies too, so the outcome shows in the list, the count and the log instead.
TEST_F(RuleStats, ReplyLengths)
{
    // DataLen has to agree with the bytes that arrived. In the 100-byte row 100 - 20 = 80 bytes
    // follow the head but DataLen says 72, so even the one whole record is not taken. In the last
    // row 0xFFFFFFF0 + 20 would wrap to 4 in 32 bits, and the reply must still be refused. A
    // partial record at the end is milder: the whole records before it are kept and a warning is
    // logged.
    struct Case {
        const char *What;
        std::string Reply;
        std::vector<uint32_t> Ids;
        const char *Warning; // nullptr: none
    } cases[] = {
        {"no rules", StatsReply(0, 0), {}, nullptr},
        {"three rules", StatsReply(216, 3), {100, 101, 102}, nullptr},
        {"a partial record left", StatsReply(230, 3, 14), {100, 101, 102}, "Incompleted policy stats left\n"},
        {"shorter than the head", StatsReply(0, 0).substr(0, 19), {}, "Reply message length is less than msg header\n"},
        {"DataLen 72 with 100 bytes",
         StatsReply(72, 1, 8),
         {},
         "Invalid message DataLen(72), which is greater than ReplyBytes(100)\n"},
        {"DataLen near 4 GiB",
         StatsReply(0xFFFFFFF0u, 1),
         {},
         "Invalid message DataLen(4294967280), which is greater than ReplyBytes(92)\n"},
    };
    for (const Case &c : cases) {
        LogText(true);
        // The head is allocated from the library's memory because QN_RTCRuleNodeListRelease below
        // is handed the head and nothing else frees it. A head on the stack would not fit that
        // ownership.
        QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        QN_InitListHead(head);
        // The callback's argument: the list to append to and a running count that starts at 0. The
        // count is checked against the list below, so the two must move together.
        QN_RtcRuleListCount list = {head, 0};
        EXPECT_EQ(_QN_PolicyGetAllProcess(c.Reply.data(), c.Reply.size(), &list), 0) << c.What;
        EXPECT_EQ(RuleIds(head), c.Ids) << c.What;
        EXPECT_EQ(list.Count, static_cast<int32_t>(c.Ids.size())) << c.What;
        if (c.Warning != nullptr)
            EXPECT_NE(LogText().find(c.Warning), std::string::npos) << c.What << ": " << LogText();
        else
            EXPECT_EQ(LogText().find("Invalid message"), std::string::npos) << c.What;
        QN_RTCRuleNodeListRelease(head);
    }
}

// IMC answers of the fixture's modules 2 and 4.
std::mutex g_Lock;
// The code the handler answers with. Answer and FixtureImc take g_Lock around this and the two
// variables after it, as the test and the server's handler share them.
int32_t g_Code = 0;
std::string g_Reply;
// Operation types in order of arrival since the last Answer; a test compares the whole vector, so
// an extra or repeated request fails it too.
std::vector<uint16_t> g_Ops;

// One handler serves both modules: it notes the operation, then answers with the code and payload
// last given to Answer. An empty g_Reply means a reply without any payload, not a payload of
// length zero.
QN_ERR_T FixtureImc(QN_FLEXIBLE_MSG *Msg)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Ops.push_back(QN_ImcRequestHdr(Msg)->OpType);
    // The reply header is set up before the payload is added and carries g_Code in either case.
    // That allows a refusal with data behind it, as in the -EIO row of EngineCount, where the two
    // good bytes must not be used.
    QN_ImcReplyInitHdr(Msg, g_Code);
    if (!g_Reply.empty())
        return QN_ImcSafeSetReplyPayload(Msg, g_Reply.data(), g_Reply.size()) == 0 ? g_Code : -EIO;
    return g_Code;
}

// Sets code and payload and forgets the earlier operations under one lock, so a handler call sees
// either the old answer or the new one, never a mix.
void Answer(int32_t Code, const std::string &Reply)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Code = Code;
    g_Reply = Reply;
    g_Ops.clear();
}

// Adds the IMC server to the base fixture. The handlers are registered before StartImc, so the
// first request already finds them.
class RuleStatsImc : public RuleStats {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        RuleStats::SetUp();
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_RULE, FixtureImc), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, FixtureImc), 0);
        ASSERT_TRUE(peer_.StartImc());
    }
    void TearDown() override
    {
        // Google Test calls TearDown even when SetUp was skipped. Without root nothing was
        // started, so there is nothing to stop, and the condition must stay the same as the one in
        // SetUp.
        if (geteuid() != 0)
            return;
        // The base part goes first: the peer is stopped while its handlers are still registered.
        RuleStats::TearDown();
        QN_ImcConfUnregister(QN_IMC_MOD_RULE);
        QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
    }
};

TEST_F(RuleStatsImc, ListCountAndFailure)
{
    Answer(0, StatsReply(216, 3));
    // -1 cannot be a real count, so it tells a stored 0 from a variable that was left alone.
    int32_t count = -1;
    QN_LIST_HEAD *head = QN_RtcRulePolicyGetAll(&count);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(RuleIds(head), (std::vector<uint32_t>{100, 101, 102}));
    EXPECT_EQ(g_Ops, std::vector<uint16_t>{QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL});
    QN_RTCRuleNodeListRelease(head);

    head = QN_RtcRulePolicyGetAll(nullptr); // no count wanted
    ASSERT_NE(head, nullptr);
    QN_RTCRuleNodeListRelease(head);

    // Memory runs short at the fourth node: the three built go, and nothing is stored.
    Answer(0, StatsReply(360, 5));
    count = -1;
    char usage[128];
    ASSERT_EQ(QN_LibrtcMemGetUsage(usage, sizeof(usage)), 0);
    // The usage text is kept as a whole and compared after the failed call, so a node or head left
    // behind would show as a difference.
    const std::string before = usage;
    _QN_LibrtcMemFailAfter(4); // the head and three nodes
    EXPECT_EQ(QN_RtcRulePolicyGetAll(&count), nullptr);
    // Lifts the allocation limit again before anything else runs; otherwise later allocations in
    // the test would fail as well.
    _QN_LibrtcMemFailAfter(-1);
    EXPECT_EQ(count, -1);
    EXPECT_NE(LogText().find("node malloc error\n"), std::string::npos) << LogText();
    // The callback's failure comes out of the exchange as -12, which is -ENOMEM, the same code the
    // datapath itself sends in the next step.
    EXPECT_NE(LogText().find("QN_ImcConfGetByFunc failed, ret: -12\n"), std::string::npos) << LogText();
    ASSERT_EQ(QN_LibrtcMemGetUsage(usage, sizeof(usage)), 0);
    EXPECT_EQ(std::string(usage), before) << "the three nodes and the head were freed";

    Answer(-ENOMEM, "");
    count = -1;
    EXPECT_EQ(QN_RtcRulePolicyGetAll(&count), nullptr);
    EXPECT_EQ(count, -1) << "nothing stored on failure";
    EXPECT_NE(LogText().find("QN_ImcConfGetByFunc failed, ret: -12\n"), std::string::npos) << LogText();
}

TEST_F(RuleStatsImc, EngineCount)
{
    // The payload must be exactly two bytes, low byte first: 03 00 reads as 3. The strings are
    // built with an explicit length because a plain literal would end at its first zero byte.
    struct Case {
        int32_t Code;
        std::string Reply;
        uint16_t Count;
    } cases[] = {
        {0, std::string("\x01\x00", 2), 1},
        {0, std::string("\x03\x00", 2), 3},
        {0, std::string("\x00\x00", 2), 0},     // no engine
        {0, "", 0},                             // no payload
        {0, std::string("\x01\x00\x00", 3), 0}, // too long
        {-EIO, std::string("\x01\x00", 2), 0},  // the datapath refused
    };
    for (const Case &c : cases) {
        Answer(c.Code, c.Reply);
        LogText(true);
        EXPECT_EQ(QN_RTCGetEngineNumber(), c.Count) << c.Reply.size() << " " << c.Code;
        EXPECT_EQ(g_Ops, std::vector<uint16_t>{QN_IMC_DATAPATH_OPTYPE_GET_ENGINE_NUM});
        // A count of 0 logs the failure line even when the datapath answered properly with 0, so a
        // caller cannot tell "no engine" from a failed request by the result.
        if (c.Count == 0) {
            EXPECT_NE(LogText().find("Get engine number failed\n"), std::string::npos);
        }
    }
}

// Here the peer stands in for the engine and connection modules: it records each request as the
// type number, a blank and the text, and answers with the code or text the test has set.
class EngineCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_TRUE(peer_.Start());
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_ENGINE));
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_QNCONN));
    }
    void TearDown() override
    {
        peer_.Stop();
        QN_FlexMsgRelease();
    }
    DispatchPeer peer_;
};

TEST_F(EngineCommands, CommandTextAndCodes)
{
    EXPECT_EQ(QN_RTCEngineCmdSet(3, "tcpFlags: 0x1"), 0);
    // The dispatch path sends 3000 characters whole, while the /proc path in EngineCommandFiles
    // refuses anything above 254.
    EXPECT_EQ(QN_RTCEngineCmdSet(0, std::string(3000, 'c').c_str()), 0) << "no limit of its own";
    std::vector<std::string> req = peer_.Requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0], "15 engine=3 tcpFlags: 0x1");
    EXPECT_EQ(req[1], "15 engine=0 " + std::string(3000, 'c'));
    peer_.SetReplyCode(-14002);
    EXPECT_EQ(QN_RTCEngineCmdSet(0, "x"), -14002);
    EXPECT_NE(LogText().find("dispatch error code is -14002\n"), std::string::npos);
    EXPECT_EQ(QN_RTCEngineCmdSet(0, nullptr), -QN_RTC_ERROR_INVALID_PARAM);
    // Stopped at the very end, since no request can be answered after it. The result is then the
    // client's own code, in contrast to -14002 above, which came from the peer and was passed on
    // unchanged.
    peer_.StopServer();
    EXPECT_EQ(QN_RTCEngineCmdSet(0, "x"), -QN_RTC_ERROR_DISPATCH_FAILED);
}

// Mask chooses which settings are sent and Config gives the value of each switch. The order
// follows the bits and not the way the mask was written: tcpAcc (bit 7) is named first in the
// second row, yet dataComp (bit 2) is sent before it.
TEST_F(EngineCommands, SettingsWalkTheMaskInBitOrder)
{
    QN_RTC_ENGINE_PROC p = {};
    // 0x3FF is the ten switch bits 0 to 9; without bit 2 it is 0x3FB. That one clear bit shows a
    // switch being sent as 0, as in "4 engine=2 0", and not just left out.
    p.Config = 0x3FF & ~(1U << 2); // every switch on but dataComp
    p.WanInKbps = 5000;
    p.WanKbps = 7000;
    // In the refusal row the walk sends conservMode, then dataComp, which is refused but still
    // recorded. TcpAcc and the bandwidth come later in bit order and are not sent.
    struct Case {
        const char *What;
        uint32_t Mask;
        const char *Fails; // request text answered -22, or nullptr
        int32_t Rc;
        std::vector<std::string> Sent;
    } cases[] = {
        {"nothing", 0, nullptr, 0, {}},
        {"tcpAcc and dataComp",
         QN_RTC_ENGINE_PROC_TCPACCENABLE | QN_RTC_ENGINE_PROC_DATACOMPENABLE,
         nullptr,
         0,
         {"4 engine=2 0", "3 engine=2 1"}},
        {"every switch",
         0x3FF,
         nullptr,
         0,
         {"0 engine=2 1", "19 engine=2 1", "4 engine=2 0", "18 engine=2 1", "10 engine=2 1", "6 engine=2 1",
          "5 engine=2 1", "3 engine=2 1", "20 engine=2 1", "17 engine=2 1"}},
        {"bandwidths",
         QN_RTC_ENGINE_PROC_WANINKBPS | QN_RTC_ENGINE_PROC_WANKBPS,
         nullptr,
         0,
         {"12 engine=2 5000", "1 engine=2 7000"}},
        {"the first refusal stops the walk",
         QN_RTC_ENGINE_PROC_CONSERVMODE | QN_RTC_ENGINE_PROC_WANKBPS | QN_RTC_ENGINE_PROC_DATACOMPENABLE |
             QN_RTC_ENGINE_PROC_TCPACCENABLE,
         "4 engine=2",
         -EINVAL,
         {"19 engine=2 1", "4 engine=2 0"}},
        {"bits above 11 are ignored", 0xFFFFF000u, nullptr, 0, {}},
    };
    for (const Case &c : cases) {
        peer_.Fake(QN_DISPATCH_MOD_ENGINE); // clears the requests and the codes
        // Must follow Fake, which would wipe the code again.
        if (c.Fails != nullptr)
            peer_.SetReplyCodeFor(c.Fails, -EINVAL);
        p.Mask = c.Mask;
        EXPECT_EQ(QN_RTCEngineProcSet(2, &p), c.Rc) << c.What;
        EXPECT_EQ(peer_.Requests(), c.Sent) << c.What;
    }
    EXPECT_EQ(QN_RTCEngineProcSet(2, nullptr), -QN_RTC_ERROR_INVALID_PARAM);
}

std::vector<std::string> Flows(QN_LIST_HEAD *Head)
{
    std::vector<std::string> out;
    for (QN_LIST_HEAD *p = Head->next; p != Head; p = p->next) {
        const QN_TCP_FLOW_STATS &f = QN_ListEntry(p, QN_ENGINE_REPORT, list)->TcpFlowStats;
        std::ostringstream s;
        // The number base sticks to the stream, so dec is restored before each port; without it
        // 18000 would print as 4650. Proto is widened so that it prints as a number and not as a
        // character.
        s << std::hex << f.SrcIP << std::dec << ":" << f.SrcPort << " " << std::hex << f.DstIP << std::dec << ":"
          << f.DstPort << " p" << unsigned(f.Proto) << " " << f.StartTimeMS << "," << f.LifeTimeMS << " "
          << f.HandshakeMS << " " << f.SRttMS << " " << f.TxFactor << "," << f.LossFactor << " " << f.TxDataBytes << ","
          << f.RxDataBytes;
        out.push_back(s.str());
    }
    return out;
}

// The first line of a reply holds column names and is passed over. There is no protocol column, so
// the reader fills in 6 itself.
const char kHead[] = "SrcIp:SrcPort DstIp:DstPort StartTime,LifeTime Handshake SRtt TxFactor,LossFactor "
                     "RxReorder TxBytes,RxBytes Other\n";
const char kLine1[] = "10.0.0.1:18000 10.9.0.1:18000 100,2000 30 45 7,1 0 1000,2000 x/y/z\n";
const char kLine2[] = "10.0.0.2:70001 10.9.0.2:18000 101,2001 31 46 8,2 0 1001,2001 9\n";

TEST_F(EngineCommands, EngineInformationOverDispatch)
{
    const std::string one = "a000001:18000 a090001:18000 p6 100,2000 30 45 7,1 1000,2000";
    const std::string two = "a000002:4465 a090002:18000 p6 101,2001 31 46 8,2 1001,2001"; // 70001 & 0xffff
    // List says whether a list comes back at all. An empty reply gives an empty list, but one
    // unreadable line drops the whole list, including the good lines before it. Flows come newest
    // first, so the second line of the text heads the list.
    struct Case {
        const char *What;
        std::string Reply;
        bool List;
        std::vector<std::string> Flows;
    } cases[] = {
        {"the header only", kHead, true, {}},
        {"an empty reply", "", true, {}},
        {"reverse order, protocol 6", std::string(kHead) + kLine1 + kLine2, true, {two, one}},
        {"a last line without its end is not read", std::string(kHead) + kLine1 + "10.0.0.3:1 10.9.0.3:1", true, {one}},
        {"an IPv6 line loses the whole list",
         std::string(kHead) + kLine1 + "fd00::1:18000 fd00::2:18000 1,2 3 4 5,6 7 8,9\n",
         false,
         {}},
        {"an empty line", std::string(kHead) + kLine1 + "\n", false, {}},
        {"too few columns", std::string(kHead) + "10.0.0.1:18000 10.9.0.1:18000 100,2000 30\n", false, {}},
        {"a pair without its comma",
         std::string(kHead) + "10.0.0.1:18000 10.9.0.1:18000 100 30 45 7,1 0 1,2\n",
         false,
         {}},
    };
    for (const Case &c : cases) {
        peer_.SetReplyText(c.Reply);
        LogText(true);
        int32_t count = -1;
        QN_LIST_HEAD *head = QN_RTCGetEngineInfo(&count);
        EXPECT_EQ(head != nullptr, c.List) << c.What << ": " << LogText();
        if (head == nullptr) {
            // On failure the count is set to 0 here. QN_RtcRulePolicyGetAll leaves it untouched,
            // and the /proc reader leaves the number of lines read so far.
            EXPECT_EQ(count, 0) << c.What;
            EXPECT_NE(LogText().find("Get engine info error: -11\n"), std::string::npos) << c.What;
            continue;
        }
        EXPECT_EQ(count, static_cast<int32_t>(c.Flows.size())) << c.What;
        EXPECT_EQ(Flows(head), c.Flows) << c.What;
        QN_RTCEngineInfoRelease(head);
    }
    std::vector<std::string> req = peer_.Requests();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.back(), "22 ") << "module 2 type 22, empty";
    EXPECT_EQ(QN_RTCConfigGetEngineInfo(nullptr), nullptr);
}

// ---- /proc (run under tests/stubs/proc_fixture.py) ----

std::string ReadAll(const std::string &Path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file, so the
    // tests create a file first when they want to show that nothing was written.
    std::ifstream f(Path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates the file or empties an existing one, so a later read shows just what the next call
// wrote. It returns void because ASSERT_GE needs that.
void Touch(const std::string &Path)
{
    int fd = open(Path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << Path;
    close(fd);
}

// These tests create and remove entries under /proc, so they run only when the environment
// variable of the fixture script is set.
class ProcEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("QN_PROC_FIXTURE") == nullptr)
            GTEST_SKIP() << "runs under tests/stubs/proc_fixture.py";
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
        // The order matters: mkdir makes one level at a time, so qn-conf comes before qn-conf/ltt.
        // The result is not looked at, as the folders may remain from the test before.
        for (const char *d : {"/proc/net/orvex", "/proc/net/orvex3", "/proc/net/qn-conf", "/proc/net/qn-conf/ltt"})
            mkdir(d, 0755);
    }
    void TearDown() override { QN_FlexMsgRelease(); }
};

// Engine 0 has no number in its folder name, engine 3 uses orvex3. The command is written with a
// newline added.
TEST_F(ProcEngine, EngineCommandFiles)
{
    Touch("/proc/net/orvex/cmd");
    Touch("/proc/net/orvex3/cmd");
    EXPECT_EQ(QN_RTCProcEngineCmdSet(0, "tcpFlags: 0x1"), 0);
    EXPECT_EQ(ReadAll("/proc/net/orvex/cmd"), "tcpFlags: 0x1\n");
    EXPECT_EQ(QN_RTCProcEngineCmdSet(3, "stats"), 0);
    EXPECT_EQ(ReadAll("/proc/net/orvex3/cmd"), "stats\n");
    Touch("/proc/net/orvex/cmd");
    // The longest text that is accepted: 254 characters and the newline make 255 bytes. One more
    // character is refused before the file is touched.
    const std::string fits(254, 'a');
    EXPECT_EQ(QN_RTCProcEngineCmdSet(0, fits.c_str()), 0);
    EXPECT_EQ(ReadAll("/proc/net/orvex/cmd"), fits + "\n");
    Touch("/proc/net/orvex/cmd");
    EXPECT_EQ(QN_RTCProcEngineCmdSet(0, std::string(255, 'a').c_str()), -QN_RTC_ERROR_BUFF_OVERFLOW);
    EXPECT_EQ(ReadAll("/proc/net/orvex/cmd"), "") << "nothing written";
    EXPECT_EQ(QN_RTCProcEngineCmdSet(0, nullptr), -QN_RTC_ERROR_INVALID_PARAM);
}

TEST_F(ProcEngine, EngineSettingFiles)
{
    const char *names[] = {"advAccEnable", "conservMode",     "dataCompEnable",  "maxTxEnable",
                           "pcapEnable",   "shaperEnable",    "subnetAccEnable", "tcpAccEnable",
                           "engSysEnable", "trackRandomLoss", "wanInKbps",       "wanKbps"};
    // The files exist for both engines, so a value written to the wrong engine would be seen and
    // not just fail to open.
    for (const char *n : names) {
        Touch(std::string("/proc/net/orvex3/") + n);
        Touch(std::string("/proc/net/orvex/") + n);
    }
    QN_RTC_ENGINE_PROC p = {};
    p.Mask = QN_RTC_ENGINE_PROC_TCPACCENABLE | QN_RTC_ENGINE_PROC_DATACOMPENABLE | QN_RTC_ENGINE_PROC_WANKBPS;
    // Only bit 7, tcpAcc, is set. DataComp is in the mask with its bit clear, so "0" is written
    // for it, while shaperEnable is outside the mask and its file stays empty.
    p.Config = 1U << 7;
    p.WanKbps = 9000;
    EXPECT_EQ(QN_RTCProcEngineProcSet(3, &p), 0);
    EXPECT_EQ(ReadAll("/proc/net/orvex3/tcpAccEnable"), "1\n");
    EXPECT_EQ(ReadAll("/proc/net/orvex3/dataCompEnable"), "0\n");
    EXPECT_EQ(ReadAll("/proc/net/orvex3/wanKbps"), "9000\n");
    EXPECT_EQ(ReadAll("/proc/net/orvex3/shaperEnable"), "") << "a setting outside the mask";
    EXPECT_EQ(ReadAll("/proc/net/orvex/tcpAccEnable"), "") << "engine 3 only";
    p.Mask = 0;
    EXPECT_EQ(QN_RTCProcEngineProcSet(0, &p), 0);
    // A missing file stops the walk: the settings before it stay written.
    unlink("/proc/net/orvex/maxTxEnable");
    // ConservMode comes before the missing maxTxEnable in the walk and pcapEnable after it, which
    // is why one file holds "1" and the other stays empty.
    p.Mask = QN_RTC_ENGINE_PROC_CONSERVMODE | QN_RTC_ENGINE_PROC_MAXTXENABLE | QN_RTC_ENGINE_PROC_PCAPENABLE;
    p.Config = 0x3FF;
    EXPECT_LT(QN_RTCProcEngineProcSet(0, &p), 0);
    EXPECT_EQ(ReadAll("/proc/net/orvex/conservMode"), "1\n");
    EXPECT_EQ(ReadAll("/proc/net/orvex/pcapEnable"), "");
}

// This table differs from the dispatch text: addresses and ports have columns of their own and
// there is a protocol column. Values are cut to their field: port 70001 becomes 4465 and protocol
// 262 becomes 262 - 256 = 6. Further columns are ignored.
TEST_F(ProcEngine, EngineInformationTable)
{
    const char *path = "/proc/net/qn-conf/ltt/diagnose";
    const std::string head = "SrcIp DstIp SrcPort DstPort Proto Start Life Hs SRtt Tx Loss TxB RxB\n";
    const std::string a = "10.0.0.1 10.9.0.1 18000 18000 6 100 2000 30 45 7 1 1000 2000 extra\n";
    const std::string b = "10.0.0.2 10.9.0.2 70001 18000 262 101 2001 31 46 8 2 1001 2001\n";
    struct Case {
        const char *What;
        std::string Text;
        bool List;
        // Kept apart from Flows because the failing row returns no list but still leaves 1 in the
        // count, for the good line read before the bad one.
        int32_t Count;
        std::vector<std::string> Flows;
    } cases[] = {
        {"the header only", head, true, 0, {}},
        {"reverse order",
         head + a + b,
         true,
         2,
         {"a000002:4465 a090002:18000 p6 101,2001 31 46 8,2 1001,2001",
          "a000001:18000 a090001:18000 p6 100,2000 30 45 7,1 1000,2000"}},
        {"a bad protocol after one good line", head + a + "10.0.0.3 10.9.0.3 1 2 x 1 2 3 4 5 6 7 8\n", false, 1, {}},
    };
    for (const Case &c : cases) {
        {
            // The inner block closes the stream, which flushes the text to the file before the
            // reader opens it.
            std::ofstream f(path, std::ios::trunc);
            f << c.Text;
        }
        int32_t count = -1;
        QN_LIST_HEAD *list = QN_RTCProcGetEngineInfo(&count);
        EXPECT_EQ(list != nullptr, c.List) << c.What;
        EXPECT_EQ(count, c.Count) << c.What;
        if (list != nullptr) {
            EXPECT_EQ(Flows(list), c.Flows) << c.What;
            QN_RTCEngineInfoRelease(list);
        }
    }
    {
        std::ofstream f(path, std::ios::trunc);
    }
    int32_t count = -1;
    EXPECT_EQ(QN_RTCProcGetEngineInfo(&count), nullptr) << "no first line";
    unlink(path);
    EXPECT_EQ(QN_RTCProcGetEngineInfo(&count), nullptr) << "no file";
}

} // namespace
