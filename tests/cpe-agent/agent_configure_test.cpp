// The configuration task dispatcher: one result per task whatever the handlers answer, the
// whole-message failures, statistics and bypass, and the device-wide switches that reach a real
// IMC server in this process as 24-byte global arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "cpe-agent/src/services/agent_shaper.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "cpe-agent/src/services/conn_config.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/common/qn_test_common.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/imc_recorder.h"

namespace {

// The tasks of one message, built in place.
struct Message {
    // Ptrs holds addresses of the elements of Tasks, so Tasks gets its final size in the
    // constructor and must not grow later. A copy of this struct would still point into the
    // original.
    std::vector<BaseConfigureO2C> Tasks;
    std::vector<BaseConfigureO2C *> Ptrs;
    ConfigureO2C Msg;
    ConfigureReplyC2O Reply;
    // The result array of the reply is taken from the arena of this message, so Reply.results is
    // valid only as long as PMsg lives.
    QN_MSG *PMsg = QN_AllocMsg();

    explicit Message(size_t N) : Tasks(N)
    {
        for (BaseConfigureO2C &t : Tasks) {
            base_configure__o2_c__init(&t);
            Ptrs.push_back(&t);
        }
        configure__o2_c__init(&Msg);
        configure_reply__c2_o__init(&Reply);
        Msg.n_tasks = N;
        // The array address is taken after the last push_back, since growing the vector may move
        // it. Later changes to an entry of Ptrs are therefore seen through Msg.tasks.
        Msg.tasks = Ptrs.data();
        PMsg->TransactionId = 7;
    }
    ~Message() { QN_FreeMsg(PMsg); }
    // Sets category and method only and returns the task, so that the caller can attach its item
    // in the same statement. Items attached earlier stay in place when a task is set up again.
    BaseConfigureO2C &Task(size_t I, uint32_t Category, uint32_t Method)
    {
        Tasks[I].category = Category;
        Tasks[I].method = Method;
        return Tasks[I];
    }
    // Hands over a fresh error buffer on each run and drops its text; the tests judge the return
    // code and Results(). A message may be run more than once.
    int Run()
    {
        char err[256] = "";
        size_t len = sizeof(err);
        return QN_ProcConfigure(&Msg, &Reply, PMsg, err, &len);
    }
    // Copies the values out of the arena; with no results the vector is empty.
    std::vector<uint32_t> Results() const
    {
        return std::vector<uint32_t>(Reply.results, Reply.results + Reply.n_results);
    }
};

// Bypass marks are state of the whole process. One left over from another test would turn an
// expected error into 0, so they are cleared before each test.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        QN_ClearAgentConfigureBypass();
    }
};

TEST_F(Dispatcher, EveryTaskGetsOneResultAndAFailureStopsNothing)
{
    Message m(3);
    m.Task(0, QN_CATEGORY_POLICY_PROBE, QN_METHOD_ADD);
    m.Task(1, 999, QN_METHOD_ADD);
    m.Task(2, QN_CATEGORY_POLICY_PROBE, QN_METHOD_DELETE);
    // The return value speaks for the message as a whole, so it is 0 although two tasks fail.
    // Their errors stand in the results as positive errno values.
    ASSERT_EQ(m.Run(), 0);
    // The policy-probe tasks carry no interval item: each is refused on its own (22), whatever
    // its method, and the unknown category between them still gets its 0.
    EXPECT_EQ(m.Results(), (std::vector<uint32_t>{22, 0, 22}));
}

TEST_F(Dispatcher, MethodRulesOfTheCategories)
{
    // Unless a row's own handler needs an item, the result depends on category and method alone,
    // because the loop below attaches none.
    struct Case {
        uint32_t Category;
        uint32_t Method;
        uint32_t Result;
    } cases[] = {
        {QN_CATEGORY_TUNNEL_RTT, QN_METHOD_DELETE_ALL, EINVAL},
        {QN_CATEGORY_DUP_CONN, QN_METHOD_DELETE_ALL, EINVAL},
        {QN_CATEGORY_SHAPER, QN_METHOD_DELETE_ALL, EINVAL},
        {QN_CATEGORY_LAN, QN_METHOD_DELETE_ALL, 0},
        {QN_CATEGORY_TUNNEL_RTT, QN_METHOD_EDIT, 0},
        {QN_CATEGORY_SHAPER, QN_METHOD_DELETE, 0},
        {QN_CATEGORY_LINK_TABLE, 9, EINVAL},
        {QN_CATEGORY_ENGINE_PARAM, QN_METHOD_ADD, 0},
        {QN_CATEGORY_TIME_SYNC_CONF, QN_METHOD_ADD, 0},
        {0, QN_METHOD_ADD, 0},
        {QN_CATEGORY_DNS_PROXY, QN_METHOD_ADD, 0},
        {QN_CATEGORY_HEARTBEAT_INFO, QN_METHOD_ADD, 0},
        // Handlers that need their item refuse a task without it.
        {QN_CATEGORY_DEV_GLOBAL_CONF, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_OUTGOING_INTF_CFG, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_DOMAIN_AUDIT_SWITCH, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_ACCESS_AUDIT, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_CONN_GLOBAL_CONF, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_FLOW_AUDIT, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_VALIDATED_IP_CONF, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_LAN, QN_METHOD_EDIT, EINVAL},
        // A WAN task without WAN items fails whatever its method.
        {QN_CATEGORY_WAN, QN_METHOD_ADD, EINVAL},
        {QN_CATEGORY_WAN, QN_METHOD_DELETE, EINVAL},
        {QN_CATEGORY_WAN, QN_METHOD_DELETE_ALL, EINVAL},
    };
    for (const Case &c : cases) {
        // A new message for each row keeps one row's results and arena use away from the next.
        Message m(1);
        m.Task(0, c.Category, c.Method);
        ASSERT_EQ(m.Run(), 0);
        EXPECT_EQ(m.Results(), std::vector<uint32_t>{c.Result}) << c.Category << "/" << c.Method;
    }
}

// The delete step fails first with EINVAL because of the address type, then the switch is sent and
// answered -EBUSY. The task reports EBUSY, so the later answer replaces the earlier one.
TEST_F(Dispatcher, ValidatedIpTakesTheSwitchResultAfterTheDeleteStep)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    // The switch goes to the datapath as global argument 55; a recorder stands in for it. The
    // item's address type is refused, so its own step fails without a set command.
    qnagenttest::ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_QNCONN}));
    ValidatedIpItem item;
    validated_ip_item__init(&item);
    item.configtype = QN_ENABLE_VALIDATED_IP;
    item.addrtype = 3;
    Message m(1);
    m.Task(0, QN_CATEGORY_VALIDATED_IP_CONF, QN_METHOD_DELETE).validatedipitem = &item;
    // The answer has to be in place before the run, as the request is sent and answered within it.
    qnagenttest::ImcRecorder::Answer(-EBUSY);
    ASSERT_EQ(m.Run(), 0);
    EXPECT_EQ(m.Results(), std::vector<uint32_t>{EBUSY});
    std::vector<qnagenttest::ImcRequest> sent = qnagenttest::ImcRecorder::Requests();
    // Exactly one request shows that the refused step sent nothing of its own.
    ASSERT_EQ(sent.size(), 1u);
    QN_GLOBAL_ARG arg;
    // The size is asserted first, so that the copy below cannot read past a short payload.
    ASSERT_EQ(sent[0].Payload.size(), sizeof(arg));
    memcpy(&arg, sent[0].Payload.data(), sizeof(arg));
    EXPECT_EQ(arg.Type, QN_CONF_GLOBAL_ARGS_BOOL_LAN_TRUST_VALIDATION);
    EXPECT_EQ(arg.Lenth, 4);
    EXPECT_EQ(arg.Value, 1u);

    // Another type keeps the result of the step.
    qnagenttest::ImcRecorder::Clear();
    item.configtype = QN_INCREMENTAL;
    // The item attached for the first run is still in the task, now with the other type. No switch
    // follows, so the EINVAL of the step remains and nothing is sent.
    m.Task(0, QN_CATEGORY_VALIDATED_IP_CONF, QN_METHOD_ADD);
    ASSERT_EQ(m.Run(), 0);
    EXPECT_EQ(m.Results(), std::vector<uint32_t>{EINVAL});
    EXPECT_TRUE(qnagenttest::ImcRecorder::Requests().empty());
}

TEST_F(Dispatcher, WholeMessageFailures)
{
    char err[16];
    size_t len = sizeof(err);
    ConfigureReplyC2O reply;
    configure_reply__c2_o__init(&reply);
    EXPECT_EQ(QN_ProcConfigure(nullptr, &reply, nullptr, err, &len), -EINVAL);

    Message empty(0);
    // No tasks is a valid message with no results, unlike a missing message or a task count
    // without an array.
    EXPECT_EQ(empty.Run(), 0);
    EXPECT_EQ(empty.Reply.n_results, 0U);

    Message noArray(2);
    noArray.Msg.tasks = nullptr;
    EXPECT_EQ(noArray.Run(), -EINVAL);

    // A NULL entry is answered 22; the others run.
    Message withNull(3);
    // Only the pointer is cleared; the task itself stays owned by Tasks.
    withNull.Ptrs[1] = nullptr;
    PolicyProbeConf interval = POLICY_PROBE_CONF__INIT;
    interval.has_probeinterval = 1;
    interval.probeinterval = 30;
    withNull.Task(0, QN_CATEGORY_POLICY_PROBE, QN_METHOD_ADD).policyprobeconf = &interval;
    withNull.Task(2, QN_CATEGORY_POLICY_PROBE, QN_METHOD_ADD).policyprobeconf = &interval;
    ASSERT_EQ(withNull.Run(), 0);
    EXPECT_EQ(withNull.Results(), (std::vector<uint32_t>{0, EINVAL, 0}));
    EXPECT_EQ(QNCtrl_PolicyProbeIntervalGet(), 30U) << "both tasks reached the policy probe";
    // The interval outlives the message, so 10 is written to keep 30 from reaching later tests.
    QNCtrl_PolicyProbeIntervalSet(10);

    // The arena cannot hold the result array: -75 and no results.
    Message full(4);
    // Eight bytes are left, but four 32-bit results need 16.
    full.PMsg->Pos = QN_MSG_FIELD_ARENA_SIZE - 8;
    EXPECT_EQ(full.Run(), -EOVERFLOW);
    EXPECT_EQ(full.Reply.n_results, 0U);
}

TEST_F(Dispatcher, StatisticsCarryMicrosecondsIntoMilliseconds)
{
    const uint32_t cat = QN_CATEGORY_WAN_STATIC_ROUTE_CONF;
    QN_AGENT_CONFIGURE_STATS before, s;
    // The counters belong to the process and may already hold values, so the checks compare with a
    // snapshot.
    ASSERT_TRUE(QN_GetConfigureStats(cat, &before));
    // The amount brings the microsecond remainder to 1500: with 300 left over, 1200 is added,
    // which carries 1 ms and leaves 500.
    _QN_ConfigureStatsAccount(cat, 1500 - before.TotalTimeTmpUs, FALSE);
    ASSERT_TRUE(QN_GetConfigureStats(cat, &s));
    EXPECT_EQ(s.TotalTimeMs, before.TotalTimeMs + 1);
    EXPECT_EQ(s.TotalTimeTmpUs, 500U);
    // 500 + 700 = 1200 carries one more millisecond and leaves 200. The TRUE marks this one as
    // failed, so FailNum rises by 1 while RecvNum rises by 2 over both calls.
    _QN_ConfigureStatsAccount(cat, 700, TRUE);
    ASSERT_TRUE(QN_GetConfigureStats(cat, &s));
    EXPECT_EQ(s.TotalTimeMs, before.TotalTimeMs + 2);
    EXPECT_EQ(s.TotalTimeTmpUs, 200U);
    EXPECT_EQ(s.RecvNum, before.RecvNum + 2);
    EXPECT_EQ(s.FailNum, before.FailNum + 1);

    // Categories above 106 are answered but not counted; 104 is counted.
    QN_AGENT_CONFIGURE_STATS t104;
    QN_GetConfigureStats(104, &t104);
    Message m(2);
    m.Task(0, 104, QN_METHOD_ADD);
    m.Task(1, 500, QN_METHOD_ADD);
    ASSERT_EQ(m.Run(), 0);
    QN_GetConfigureStats(104, &s);
    EXPECT_EQ(s.RecvNum, t104.RecvNum + 1);
    // A category that is not counted has no statistics to return, although its task was answered.
    EXPECT_FALSE(QN_GetConfigureStats(500, &s));
    EXPECT_STREQ(_QN_GetCategoryStr(500), "unknow");
    // 61 lies in the counted range and still gets the text for categories without a name.
    EXPECT_STREQ(_QN_GetCategoryStr(61), "unknow");
    EXPECT_STREQ(_QN_GetCategoryStr(18), "access_audit switch");
}

// The text of one command-line reply read from the other end of a socket pair.
std::string ReplyText(int Fd)
{
    char buf[65536];
    // One read is taken as one reply, so a caller must collect each reply before it asks for the
    // next; on a stream socket two waiting replies could come back joined.
    ssize_t n = read(Fd, buf, sizeof(buf));
    // The header size is cast to signed so that a failed read, -1, counts as too short. Compared
    // as unsigned, -1 would be huge and pass.
    if (n < static_cast<ssize_t>(sizeof(QN_CMD_LINE_REPLY_HDR)))
        return "";
    return std::string(buf + sizeof(QN_CMD_LINE_REPLY_HDR), static_cast<size_t>(n) - sizeof(QN_CMD_LINE_REPLY_HDR));
}

TEST_F(Dispatcher, BypassAnswersZeroWithoutTheHandlerAndThePrintMarksIt)
{
    QN_AGENT_CONFIGURE_STATS before, after;
    QN_GetConfigureStats(QN_CATEGORY_POLICY, &before);
    QN_SetAgentConfigureBypass(QN_CATEGORY_POLICY);
    Message m(1);
    m.Task(0, QN_CATEGORY_POLICY, QN_METHOD_ADD);
    ASSERT_EQ(m.Run(), 0);
    // The handler would answer 22 for a task without its policy item.
    EXPECT_EQ(m.Results(), std::vector<uint32_t>{0});
    QN_GetConfigureStats(QN_CATEGORY_POLICY, &after);
    // A bypassed task is counted in BypassNum only, so RecvNum keeps meaning tasks that went to a
    // handler or were answered without a bypass.
    EXPECT_EQ(after.BypassNum, before.BypassNum + 1);
    EXPECT_EQ(after.RecvNum, before.RecvNum);

    int sv[2];
    // The command writes to one end and this same thread reads the other afterwards, so a reply
    // must fit in the socket buffer or the write would wait for good.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    QN_CMD_LINE_MSG msg = {};
    msg.Fd = sv[0];
    QN_ConfigureStatsCmdPrint(&msg);
    std::string text = ReplyText(sv[1]);
    EXPECT_EQ(text.rfind("Category", 0), 0U) << text;
    EXPECT_NE(text.find("policy                    (b)"), std::string::npos) << text;

    QN_ConfigureStatsCmdReset(&msg);
    EXPECT_EQ(ReplyText(sv[1]), "zovorivu rest category stats\n");
    QN_ConfigureStatsCmdPrint(&msg);
    text = ReplyText(sv[1]);
    // The category is still bypassed here, so the mark alone does not print a row once the
    // counters are zero.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "only the header after a reset: " << text;
    close(sv[0]);
    close(sv[1]);
    QN_UnsetAgentConfigureBypass(QN_CATEGORY_POLICY);
    EXPECT_FALSE(QN_IsAgentConfigureBypassed(QN_CATEGORY_POLICY));
}

// ---- global arguments through a real IMC server in this process ----

std::mutex g_ImcLock;
// Operation type and payload of each request to ImcModule3, in order of arrival. Handlers add to
// it and tests read it under g_ImcLock.
std::vector<std::pair<uint16_t, std::string>> g_ImcRequests;
// Both handlers answer with this value. Tests change it under the lock and before the run that
// should see it.
int32_t g_ImcAnswer = 0;

// Kept apart from g_ImcRequests because Sent() expects every entry there to be a global argument.
std::vector<std::pair<uint16_t, std::string>> g_ShaperRequests;

// Shapers: every request recorded; adds and deletes answer the 17-byte acknowledgement.
QN_ERR_T ImcModule15(QN_FLEXIBLE_MSG *Msg)
{
    // The header is copied, not referenced, and the payload is saved before the reply is started:
    // the reply is built in the same message and may overwrite the request.
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    std::lock_guard<std::mutex> g(g_ImcLock);
    g_ShaperRequests.emplace_back(hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes));
    QN_ImcReplyInitHdr(Msg, g_ImcAnswer);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    // The acknowledgement goes out even with a negative answer; -EIO appears only when it could
    // not be attached.
    return QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) == 0 ? g_ImcAnswer : -EIO;
}

// Records a request like ImcModule15 does, but answers with the reply header alone, without a
// payload.
QN_ERR_T ImcModule3(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    std::lock_guard<std::mutex> g(g_ImcLock);
    g_ImcRequests.emplace_back(hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes));
    QN_ImcReplyInitHdr(Msg, g_ImcAnswer);
    return g_ImcAnswer;
}

// Runs a real IMC server and client in the test process, so a task travels the whole way from the
// dispatcher to ImcModule3 or ImcModule15. Needs root; otherwise its tests are skipped.
class GlobalArgs : public Dispatcher {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        Dispatcher::SetUp();
        // A free port keeps the test away from a server already running on the machine. Port and
        // handlers are set before the server starts, and the server starts before its client.
        QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_QNCONN, ImcModule3), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_SHAPER, ImcModule15), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        ASSERT_EQ(QN_ImcConfClientInit(), 0);
        // The lists are global and still hold the requests of the previous test, and the answer
        // may still be an error.
        std::lock_guard<std::mutex> g(g_ImcLock);
        g_ImcRequests.clear();
        g_ShaperRequests.clear();
        g_ImcAnswer = 0;
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, so the same condition keeps it from releasing
        // what was never started.
        if (geteuid() != 0)
            return;
        // Taken down in reverse: first the client, then the server, and the handlers only when no
        // server is left to call them.
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
        QN_ImcConfUnregister(QN_IMC_MOD_SHAPER);
        // The port setting outlives the fixture; without this line later tests would inherit the
        // temporary port.
        QN_ImcSetServerPort(55435, 55436);
    }
    // Turns the recorded payloads into records and checks operation type and size of each on the
    // way. It takes g_ImcLock itself, so it must not be called with the lock held.
    std::vector<QN_GLOBAL_ARG> Sent()
    {
        std::lock_guard<std::mutex> g(g_ImcLock);
        std::vector<QN_GLOBAL_ARG> out;
        for (const auto &r : g_ImcRequests) {
            EXPECT_EQ(r.first, 26);
            EXPECT_EQ(r.second.size(), sizeof(QN_GLOBAL_ARG));
            QN_GLOBAL_ARG a;
            // The fill makes bytes missing from a short payload show up as 0xee rather than pass
            // for zeros, and the std::min below keeps the copy inside both buffers.
            memset(&a, 0xee, sizeof(a));
            memcpy(&a, r.second.data(), std::min(r.second.size(), sizeof(a)));
            out.push_back(a);
        }
        return out;
    }
};

TEST_F(GlobalArgs, SwitchesBecomeTheirRecords)
{
    OutgoingInfCfg out;
    outgoing_inf_cfg__init(&out);
    // 2^33 does not fit in 32 bits: if any step narrowed it, it would arrive as 0.
    out.loadsharingthreshold = 1ULL << 33;
    DomainAuditItem audit;
    domain_audit_item__init(&audit);
    audit.enable = 0;
    DeviceGlobalConf dev;
    device_global_conf__init(&dev);
    dev.has_shrinkpktconf = 1;
    dev.shrinkpktconf = 1;
    dev.has_l2onlytransit = 1;
    dev.l2onlytransit = 1;
    AccessAuditItem access;
    access_audit_item__init(&access);
    access.enable = 1;
    FlowAuditConf flow;
    flow_audit_conf__init(&flow);
    // Both flags together become the single mode value 2 checked below.
    flow.enablenecessary = 1;
    flow.enablenormal = 1;

    Message m(5);
    m.Task(0, QN_CATEGORY_OUTGOING_INTF_CFG, QN_METHOD_ADD).outgoinginfcfg = &out;
    m.Task(1, QN_CATEGORY_DOMAIN_AUDIT_SWITCH, QN_METHOD_ADD).domainauditcfg = &audit;
    m.Task(2, QN_CATEGORY_DEV_GLOBAL_CONF, QN_METHOD_ADD).devglobalconf = &dev;
    m.Task(3, QN_CATEGORY_ACCESS_AUDIT, QN_METHOD_ADD).accessaudit = &access;
    m.Task(4, QN_CATEGORY_FLOW_AUDIT, QN_METHOD_ADD).flowauditconf = &flow;
    ASSERT_EQ(m.Run(), 0);
    EXPECT_EQ(m.Results(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));

    std::vector<QN_GLOBAL_ARG> sent = Sent();
    // Five tasks give four records, so the indexes shift after the device task: sent[2] belongs to
    // task 3 and sent[3] to task 4.
    ASSERT_EQ(sent.size(), 4U) << "the device configuration sends nothing on this platform";
    EXPECT_EQ(sent[0].Type, QN_CONF_GLOBAL_ARGS_U64_LOAD_SHARE_THRESHOLD);
    EXPECT_EQ(sent[0].Lenth, 8);
    EXPECT_EQ(sent[0].Value64, 1ULL << 33);
    EXPECT_EQ(sent[1].Type, QN_CONF_GLOBAL_ARGS_BOOL_DOMAIN_AUDIT);
    EXPECT_EQ(sent[1].Lenth, 4);
    EXPECT_EQ(sent[1].Value, 0U);
    EXPECT_EQ(sent[2].Type, QN_CONF_GLOBAL_ARGS_BOOL_URL_AUDIT);
    EXPECT_EQ(sent[2].Value, 1U);
    EXPECT_EQ(sent[3].Type, QN_CONF_GLOBAL_ARGS_U16_FLOW_AUDIT_MODE);
    EXPECT_EQ(sent[3].Value, 2U);
    // Everything but the fields in use is zero.
    for (const QN_GLOBAL_ARG &a : sent) {
        EXPECT_EQ(memcmp(a.Pad, "\0\0\0\0", 4), 0);
        // A four-byte value takes the first 4 of the 16 value bytes, so the other 12, reached
        // through Ipv6, must be zero. Eight-byte values are left out of this check.
        if (a.Lenth == 4) {
            EXPECT_EQ(memcmp(a.Ipv6 + 4, std::string(12, '\0').data(), 12), 0) << a.Type;
        }
    }
}

TEST_F(GlobalArgs, ThresholdZeroSendsNothingAndARefusalBecomesTheResult)
{
    OutgoingInfCfg out;
    outgoing_inf_cfg__init(&out);
    // A zero threshold is refused before anything is sent, so its EINVAL does not come from the
    // server; the second task gets its EINVAL from the answer set below.
    out.loadsharingthreshold = 0;
    ConnGlobalConfig conn;
    conn_global_config__init(&conn);
    conn.maxdelaybottom = 40;
    Message m(2);
    m.Task(0, QN_CATEGORY_OUTGOING_INTF_CFG, QN_METHOD_ADD).outgoinginfcfg = &out;
    m.Task(1, QN_CATEGORY_CONN_GLOBAL_CONF, QN_METHOD_ADD).connglobalconf = &conn;
    {
        // The lock is dropped before the run. The handler needs the same mutex, and holding it
        // while waiting for the answer would block both sides.
        std::lock_guard<std::mutex> g(g_ImcLock);
        g_ImcAnswer = -EINVAL;
    }
    ASSERT_EQ(m.Run(), 0);
    EXPECT_EQ(m.Results(), (std::vector<uint32_t>{EINVAL, EINVAL}));
    std::vector<QN_GLOBAL_ARG> sent = Sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].Type, QN_CONF_GLOBAL_ARGS_U32_NAX_DELAY_BOTTOM);
    EXPECT_EQ(sent[0].Value, 40U);
}

TEST_F(GlobalArgs, DatapathParamConversion)
{
    auto conf = [](uint32_t Type) {
        DatapathConf c;
        datapath_conf__init(&c);
        c.type = Type;
        return c;
    };
    uint32_t three[] = {1000, 2000, 3000};
    uint32_t two[] = {1000, 2000};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    // Entries 1, 2, 4 and 5 are sent. Entry 0 has three numbers where a range takes two, entry 3
    // has a short address, entry 6 has type 0 and stops the walk, and entry 7 is there to show
    // that nothing after it is read.
    std::vector<DatapathConf> list = {conf(400), conf(400), conf(300), conf(500), conf(500), conf(7), conf(0), conf(7)};
    list[0].n_multiu32value = 3;
    list[0].multiu32value = three;
    list[1].n_multiu32value = 2;
    list[1].multiu32value = two;
    list[2].has_singleu64value = 1;
    list[2].singleu64value = 1ULL << 40;
    list[3].has_ipv6 = 1;
    list[3].ipv6.len = 4; // not a whole address: refused, not read past
    list[3].ipv6.data = v6;
    list[4].has_ipv6 = 1;
    list[4].ipv6.len = 16;
    list[4].ipv6.data = v6;
    list[5].has_singleu32value = 1;
    list[5].singleu32value = 9;
    // Pointers are collected once the list is complete, as they refer to its elements.
    std::vector<DatapathConf *> ptrs;
    for (DatapathConf &c : list)
        ptrs.push_back(&c);
    DatapathParam p;
    datapath_param__init(&p);
    p.n_datapathconf = ptrs.size();
    p.datapathconf = ptrs.data();
    EXPECT_EQ(QN_ConfigModifyDpConf(&p), -EINVAL) << "type 0 ends the walk with -22";
    std::vector<QN_GLOBAL_ARG> sent = Sent();
    // The records sent before the walk stopped stay applied; an error does not undo them.
    ASSERT_EQ(sent.size(), 4U) << "three numbers and a short address are skipped; the last entry is never read";
    EXPECT_EQ(sent[0].Type, QN_CONF_GLOBAL_ARGS_U16RANGE_SNAT_PORT);
    EXPECT_EQ(sent[0].ValueRange.Min, 1000);
    EXPECT_EQ(sent[0].ValueRange.Max, 2000);
    EXPECT_EQ(sent[1].Type, QN_CONF_GLOBAL_ARGS_U64_LOAD_SHARE_THRESHOLD);
    EXPECT_EQ(sent[1].Value64, 1ULL << 40);
    EXPECT_EQ(sent[2].Type, QN_CONF_GLOBAL_ARGS_ARR16_QNCONN_DEFAULT_DNS1_IPV6);
    EXPECT_EQ(sent[2].Lenth, 16);
    EXPECT_EQ(memcmp(sent[2].Ipv6, v6, 16), 0);
    EXPECT_EQ(sent[3].Type, QN_CONF_GLOBAL_ARGS_U8_KALIVE_INTERVAL);
    EXPECT_EQ(sent[3].Value, 9U);
}

// The summary after a list of datapath settings says success only when every entry was applied.
TEST_F(GlobalArgs, DatapathParamSummaryTellsFailures)
{
    auto conf = [](uint32_t Type, bool WithValue) {
        DatapathConf c;
        datapath_conf__init(&c);
        c.type = Type;
        c.has_singleu32value = WithValue;
        c.singleu32value = 9;
        return c;
    };
    // Answer is what the server returns for each record and also the return value expected from
    // the whole call.
    const struct {
        const char *Name;
        std::vector<DatapathConf> List;
        int Answer;
        const char *Summary;
    } cases[] = {
        {"all applied", {conf(7, true), conf(7, true)}, 0, "Set all dp conf success."},
        {"all refused", {conf(7, true), conf(7, true)}, -EINVAL, "Set all dp conf failed(2 of 2 not applied)."},
        {"one without a value", {conf(7, false), conf(7, true)}, 0, "Set all dp conf failed(1 of 2 not applied)."},
    };
    qntest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case writes its own log, so the search for a single summary cannot find the line of
        // another case.
        const std::string path = dir.file(std::string(c.Name) + ".log");
        ASSERT_EQ(QN_AgentFileLogCtor(path.c_str(), nullptr), 0);
        {
            std::lock_guard<std::mutex> g(g_ImcLock);
            g_ImcAnswer = c.Answer;
        }
        // The cases are const, while the message needs pointers to entries that may be changed, so
        // the list is copied.
        std::vector<DatapathConf> list = c.List;
        std::vector<DatapathConf *> ptrs;
        for (DatapathConf &e : list)
            ptrs.push_back(&e);
        DatapathParam p;
        datapath_param__init(&p);
        p.n_datapathconf = ptrs.size();
        p.datapathconf = ptrs.data();
        // On a thread without a flex log, as the agent's message worker: a thread that keeps one
        // (this one does once a test started the dispatch peer here) writes an error statement's
        // text a second time, in its "dump flexlog" line.
        QN_ERR_T rc = 0;
        // Joined at once, since the thread works on p and rc of this scope by reference.
        std::thread([&] { rc = QN_ConfigModifyDpConf(&p); }).join();
        // In the case with a missing value this is 0 although one entry was not applied: only the
        // summary line tells of it.
        EXPECT_EQ(rc, c.Answer);
        // The log is closed before it is read back, so the summary is sure to be in the file.
        QN_AgentLogDtor();
        const std::string log = qntest::ReadFile(path);
        EXPECT_NE(log.find(c.Summary), std::string::npos) << log;
        // The first and the last match are at the same place only if the text occurs once.
        EXPECT_EQ(log.find("Set all dp conf"), log.rfind("Set all dp conf")) << "one summary line";
    }
}

TEST_F(GlobalArgs, ControllerLinkFlagAndDeviceId)
{
    QN_AgentSetConnectOrchFlag(TRUE);
    QN_AgentSetConnectOrchFlag(FALSE);
    ASSERT_EQ(QN_AgentSetLocalDeviceId(), 0);
    std::vector<QN_GLOBAL_ARG> sent = Sent();
    // Each call sends its own record, the one that clears the flag included.
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0].Type, QN_CONF_GLOBAL_ARGS_BOOL_ORCH_CONNECTED);
    EXPECT_EQ(sent[0].Value, 1U);
    EXPECT_EQ(sent[1].Type, QN_CONF_GLOBAL_ARGS_BOOL_ORCH_CONNECTED);
    EXPECT_EQ(sent[1].Value, 0U);
    EXPECT_EQ(sent[2].Type, QN_CONF_GLOBAL_ARGS_U32_CPE_ID);
    // Only type and length are checked for the device id, as its value is not set by this test.
    EXPECT_EQ(sent[2].Lenth, 4);
}

TEST_F(GlobalArgs, ShapersBecome224ByteRecordsOnModule15)
{
    BandwidthLimit l0, l1;
    bandwidth_limit__init(&l0);
    bandwidth_limit__init(&l1);
    l0.priority = 1;
    l0.inkbps = 100;
    l0.outkbps = 200;
    l1.priority = 8;
    l1.inkbps = 300;
    l1.outkbps = 400;
    BandwidthLimit *limits[] = {&l0, &l1};
    // The last value does not fit in the record's 8-bit field: 300 arrives as 300 & 0xff = 44.
    uint32_t dist[8] = {1, 2, 3, 4, 5, 6, 7, 300};
    Shaper sh;
    shaper__init(&sh);
    sh.shaperid = 5;
    sh.wankbps = 50000;
    sh.waninkbps = 60000;
    sh.inburstms = 7;
    sh.outburstms = 8;
    sh.sharedpriority = 2;
    sh.n_bandwidthdist = 8;
    sh.bandwidthdist = dist;
    sh.n_bandwidthlimit = 2;
    sh.bandwidthlimit = limits;
    sh.persistentflag = 1;
    Shaper *list[] = {&sh};
    // The local switch is remembered because it applies to the whole process.
    const BOOL local = QN_IsPersistentConfEnable();
    QN_SetPersistentConfEnable(TRUE);
    QN_SetOrchPersistentConfEnable(TRUE);
    Message m(2);
    m.Task(0, QN_CATEGORY_SHAPER, QN_METHOD_ADD).n_shaper = 1;
    m.Tasks[0].shaper = list;
    // The delete task uses the same list as the add task; the two differ in the operation type
    // that reaches the server.
    m.Task(1, QN_CATEGORY_SHAPER, QN_METHOD_DELETE).n_shaper = 1;
    m.Tasks[1].shaper = list;
    ASSERT_EQ(m.Run(), 0);
    // Put back before the size checks below, because a failed ASSERT leaves the test at once.
    QN_SetPersistentConfEnable(local);
    EXPECT_EQ(m.Results(), (std::vector<uint32_t>{0, 0}));
    // The list is read directly here, without a copy as in Sent(), so the lock is held to the end
    // of the test. It may be taken only now that the run is over.
    std::lock_guard<std::mutex> g(g_ImcLock);
    ASSERT_EQ(g_ShaperRequests.size(), 2U);
    EXPECT_EQ(g_ShaperRequests[0].first, QN_IMC_TYPE_SHAPER_ADD);
    EXPECT_EQ(g_ShaperRequests[1].first, QN_IMC_TYPE_SHAPER_DEL);
    // The copy below reads sizeof(c) bytes from the payload, so its size is settled first.
    ASSERT_EQ(g_ShaperRequests[0].second.size(), 224U);
    QN_CONF_SHAPER c;
    memcpy(&c, g_ShaperRequests[0].second.data(), sizeof(c));
    EXPECT_EQ(c.ShaperId, 5);
    EXPECT_EQ(c.PersistentFlag, 1) << "taken from the item while controller persistence is on";
    EXPECT_EQ(c.SharedNum, 1) << "no sharedNum: 1";
    EXPECT_EQ(c.WanKbps, 50000U);
    EXPECT_EQ(c.WanInKbps, 60000U);
    EXPECT_EQ(c.InBurstMs, 7);
    EXPECT_EQ(c.OutBurstMs, 8);
    EXPECT_EQ(c.BandDist[7], 300 & 0xff);
    // The shaper's id is repeated inside its limit block.
    EXPECT_EQ(c.BandLimit.ShaperId, 5);
    EXPECT_EQ(c.BandLimit.SharePriority, 2);
    EXPECT_EQ(c.BandLimit.Num, 2);
    EXPECT_EQ(c.BandLimit.BandLimit[1].Priority, 8);
    EXPECT_EQ(c.BandLimit.BandLimit[1].Outkbps, 400U);
    EXPECT_EQ(c.GuaranteeBandLimit.Num, 0);
    // Two limits were given, so the third slot is unused and must be zero.
    EXPECT_EQ(c.BandLimit.BandLimit[2].Inkbps, 0U);
}

TEST(Shapers, ConversionRefusesMalformedLists)
{
    uint32_t seven[7] = {};
    BandwidthLimit high;
    bandwidth_limit__init(&high);
    high.priority = 9;
    BandwidthLimit *oneHigh[] = {&high};
    BandwidthLimit *nine[9] = {&high, &high, &high, &high, &high, &high, &high, &high, &high};
    BandwidthLimit *withNull[] = {nullptr};
    struct Case {
        const char *Name;
        // The arrays are passed in because a lambda that captured them would not convert to this
        // plain function pointer. Each row uses the one it needs.
        void (*Fill)(Shaper *, uint32_t *, BandwidthLimit **, BandwidthLimit **, BandwidthLimit **);
    } cases[] = {
        {"seven dist values",
         [](Shaper *s, uint32_t *d, BandwidthLimit **, BandwidthLimit **, BandwidthLimit **) {
             s->n_bandwidthdist = 7;
             s->bandwidthdist = d;
         }},
        {"priority above 8",
         [](Shaper *s, uint32_t *, BandwidthLimit **h, BandwidthLimit **, BandwidthLimit **) {
             s->n_bandwidthlimit = 1;
             s->bandwidthlimit = h;
         }},
        {"nine limits",
         [](Shaper *s, uint32_t *, BandwidthLimit **, BandwidthLimit **n, BandwidthLimit **) {
             s->n_bandwidthlimit = 9;
             s->bandwidthlimit = n;
         }},
        {"missing guarantee",
         [](Shaper *s, uint32_t *, BandwidthLimit **, BandwidthLimit **, BandwidthLimit **z) {
             s->n_guaranteebandwidth = 1;
             s->guaranteebandwidth = z;
         }},
    };
    for (const Case &c : cases) {
        Shaper sh;
        shaper__init(&sh);
        c.Fill(&sh, seven, oneHigh, nine, withNull);
        QN_CONF_SHAPER conf;
        // The record is cleared by the caller before each conversion, so no row sees the values of
        // the one before.
        memset(&conf, 0, sizeof(conf));
        BOOL history = FALSE;
        EXPECT_EQ(QN_PbToConfShaper(&sh, &conf, &history), -EINVAL) << c.Name;
        Shaper *list[] = {&sh};
        // The same malformed shaper is refused through the sending call too, with the code of the
        // conversion.
        EXPECT_EQ(QN_ConfigAddShaper(list, 1), -EINVAL) << c.Name << ": nothing is sent";
    }
    EXPECT_EQ(QN_ConfigAddShaper(nullptr, 2), -EINVAL);
    // A missing list is an error only if the count says there should be entries; zero entries are
    // a success with nothing to do.
    EXPECT_EQ(QN_ConfigAddShaper(nullptr, 0), 0);
    // Here the list exists but its only entry is NULL, which the delete path refuses as well.
    Shaper *nulls[] = {nullptr};
    EXPECT_EQ(QN_ConfigDelShaper(nulls, 1), -EINVAL);
}

TEST(DevGlobal, ModuleParametersOnThisPlatform)
{
    // For a known type 0 counts as the current value and 5 does not; an unknown type such as 9
    // never matches, not even with 0.
    EXPECT_TRUE(QN_IsModConfigParamSame(QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_MAX_NUM, 0));
    EXPECT_FALSE(QN_IsModConfigParamSame(QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_MAX_NUM, 5));
    EXPECT_FALSE(QN_IsModConfigParamSame(9, 0));
    QN_AgentSetLinuxDevGlobalConfOps();
    EXPECT_EQ(QN_AgentExternSetModConfigParam(QN_AGENT_MOD_CONFIG_PARAM_TYPE_FLOW_HASH_BITS, 12), -ENOSYS);
    // Switching on is accepted with 0 but not stored: the status read below still says off and
    // never set.
    EXPECT_EQ(QN_AgentExternSetShrinkPacketOn(QN_AGENT_SHRINK_PACKET_ON, nullptr), 0);
    QN_AGENT_SHRINK_CONF s;
    // Filled with ones, so the zeros checked below must have been written by the call.
    memset(&s, 0xff, sizeof(s));
    QN_AgentExternGetShrinkPacketOnStatus(&s);
    EXPECT_EQ(s.Type, 0U);
    EXPECT_EQ(s.Enable, FALSE);
    EXPECT_EQ(s.HasBeenSet, FALSE);
    EXPECT_EQ(QN_LoadModConfigParam(), -ENOENT);
}

} // namespace
