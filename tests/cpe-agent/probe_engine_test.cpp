// The probe task engine's admission rules, task table, status text, echo-id blocks, ping
// figures, and the counting of cycles longer than 16 bits count.
#include <event2/event.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDnsResolve.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTcping.h"

namespace {

// The base case that the admission rules accept, with a time budget that fits exactly: four
// intervals of 1000 ms between five packets plus the last packet's 2000 ms time-out make 6000 ms.
// Tests that lower the budget or raise a count rely on this tight fit.
QNCTRL_PROBE_C_TASK_CONF PingTask(uint16_t TaskId = 7)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 1;
    c.TaskId = TaskId;
    c.Protocol = QN_PROBE_PROTO_ICMP_PING;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c.DstMatch.Ipv4 = 0x0a000001;
    c.PingConf.PktNum = 5;
    c.PingConf.PktIntervalMs = 1000;
    c.PingConf.PktTimeoutMs = 2000;
    c.PingConf.EchoId = 1;
    c.TaskTimeOutMs = 6000;
    return c;
}

// Starts from the ping task, so ids, addresses and the 6000 ms budget carry over, and replaces
// only the protocol and its settings. Trace fills the budget exactly (3 TTLs x 2 packets x 1000 ms
// = 6000 ms), while TCP ping and DNS need 2 x 100 + 1000 = 1200 ms. A protocol without a case here
// keeps zeroed settings.
QNCTRL_PROBE_C_TASK_CONF WithProto(uint32_t Proto)
{
    QNCTRL_PROBE_C_TASK_CONF c = PingTask();
    // Wipes the values PingTask put in, over the larger of the trace and DNS layouts, so that none
    // of them shows up in another protocol's settings. It has to come before the switch fills
    // those settings in.
    memset(&c.PingConf, 0, sizeof(c.TraceRtConf) > sizeof(c.DnsConf) ? sizeof(c.TraceRtConf) : sizeof(c.DnsConf));
    c.Protocol = Proto;
    switch (Proto) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        c.HttpConf.CtrlTimeoutMs = 3000;
        break;
    case QN_PROBE_PROTO_TCP_PING:
        c.DstPort = 80;
        c.TcpingConf = {3, 100, 1000};
        break;
    case QN_PROBE_PROTO_DNS:
        c.DnsConf.PktNum = 3;
        c.DnsConf.PktIntervalMs = 100;
        c.DnsConf.PktTimeoutMs = 1000;
        strcpy(c.DnsConf.QuestionDomain, "example.test");
        break;
    case QN_PROBE_PROTO_TRACE_RT:
        c.TraceRtConf.EchoId = 9;
        c.TraceRtConf.MaxTTL = 3;
        c.TraceRtConf.PktNumPerTTL = 2;
        c.TraceRtConf.PktTimeoutMs = 1000;
        c.TraceRtConf.TraceProto = QN_IP_PROTO_ICMP;
        break;
    default:
        break;
    }
    return c;
}

// One row of the admission table: Make builds the configuration when the row is run, and Rule is
// the number of the rule expected to refuse it, 0 meaning accepted.
struct RuleCase {
    const char *Name;
    std::function<QNCTRL_PROBE_C_TASK_CONF()> Make;
    int Rule;
    const char *Msg; // prefix of the message, or null
};

// Gives each test an empty task table. Nodes that Insert puts in belong to the table and go with
// it in TearDown; a node a test unlinks is the test's own to free.
class ProbeEngineTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QNCtrl_ProbeCMemRegister(), 0);
        _QNCtrl_ProbeCInitHashMap();
    }
    void TearDown() override
    {
        // The table is released first, because its nodes have to be gone before the memory
        // registration they were made under is withdrawn.
        _QNCtrl_ProbeCReleaseHashMap();
        QNCtrl_ProbeCMemUnregister();
    }

    // Makes a node and links it. The result is null both when no node can be made and when the
    // table refuses it, for instance for a key already present; in the second case the node is
    // still the caller's, so it is freed here.
    QNCTRL_PROBE_C_LIST_NODE *Insert(const QNCTRL_PROBE_C_TASK_CONF &C)
    {
        QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCNewTaskNode(&C);
        if (n == nullptr)
            return nullptr;
        n->TaskConf = C;
        // The key is set before the node is linked, since the table finds and compares nodes by
        // it.
        n->TaskId = QNCtrl_ProbeCTaskKey(C.ModuleId, C.TaskId);
        if (_QNCtrl_ProbeCAddIntoHashMap(n) != 0) {
            QNCtrl_ProbeCFreeTaskNode(n);
            return nullptr;
        }
        return n;
    }
};

TEST_F(ProbeEngineTable, AdmissionRules)
{
    // Module 1, task 99 stays in the table for the whole test, so that the "key present" row has
    // something to collide with. The other rows use task id 7 or another module.
    ASSERT_NE(Insert(PingTask(99)), nullptr);
    // Wraps an edit into a maker that applies it to a fresh valid configuration. F and Proto are
    // captured by value because the returned function runs later, in the loop below, when mod's
    // parameters no longer exist.
    auto mod = [](std::function<void(QNCTRL_PROBE_C_TASK_CONF &)> F, uint32_t Proto = QN_PROBE_PROTO_ICMP_PING) {
        return [F, Proto]() {
            QNCTRL_PROBE_C_TASK_CONF c = Proto == QN_PROBE_PROTO_ICMP_PING ? PingTask() : WithProto(Proto);
            F(c);
            return c;
        };
    };
    // Switches source and destination together, as a mix of families would already fail rule 5.
    // The one set byte makes the address non-zero, which rule 6 asks for; clearing DstMatch first
    // removes the IPv4 bytes left by the base case.
    auto v6 = [](QNCTRL_PROBE_C_TASK_CONF &c) {
        c.SrcAddrType = QN_NET_ADDR_IPV6;
        c.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V6;
        memset(&c.DstMatch, 0, sizeof(c.DstMatch));
        c.DstMatch.Ipv6.In6.U6Addr8[15] = 1;
    };
    // Limits are tested from both sides where it matters: a period of 5999 ms is refused against a
    // budget of 6000 and 6000 is accepted, and TCP ping fails with 1199 ms and passes with 1200.
    // In the wrapping row, 0x80000000 intervals of 2 ms are 2^32 ms, which 32-bit arithmetic would
    // turn into 0 and leave a need of just 2000 ms.
    const std::vector<RuleCase> cases = {
        {"ping accepted", mod([](auto &) {}), 0, nullptr},
        {"key present", mod([](auto &c) { c.TaskId = 99; }), 1, "This task has existed! moduleId=1, taskId=99.\n"},
        {"same task id other module", mod([](auto &c) { c.TaskId = 99, c.ModuleId = 2; }), 0, nullptr},
        {"src type 0", mod([](auto &c) { c.SrcAddrType = 0; }), 2, "Invalid src addr type 0.\n"},
        {"src type 46", mod([](auto &c) { c.SrcAddrType = QN_NET_ADDR_IPV46; }), 2, "Invalid src addr type 3.\n"},
        {"port range reversed", mod([](auto &c) { c.SrcPortStart = 10, c.SrcPortEnd = 9; }), 3,
         "Invalid src port range [10, 9].\n"},
        {"port range single", mod([](auto &c) { c.SrcPortStart = 10, c.SrcPortEnd = 10; }), 0, nullptr},
        {"dst type 0", mod([](auto &c) { c.DstType = 0; }), 4, "Invalid dst addr type 0.\n"},
        {"dst type 5", mod([](auto &c) { c.DstType = 5; }), 4, "Invalid dst addr type 5.\n"},
        {"v6 src v4 domain", mod([](auto &c) { c.SrcAddrType = QN_NET_ADDR_IPV6, c.DstType = 3; }), 5,
         "Mismatch src addr type 2 and dst addr type 3.\n"},
        {"v4 src v6 dst", mod([](auto &c) { c.DstType = 2; }), 5, "Mismatch src addr type 1 and dst addr type 2.\n"},
        {"v4 dst zero", mod([](auto &c) { c.DstMatch.Ipv4 = 0; }), 6, "Invalid dsr match, DstType=1 ipv4=0.0.0.0 "},
        {"v6 dst zero", mod([&](auto &c) { v6(c), memset(&c.DstMatch, 0, sizeof(c.DstMatch)); }), 6,
         "Invalid dsr match, DstType=2"},
        {"v6 ping accepted", mod([&](auto &c) { v6(c); }), 0, nullptr},
        {"domain empty", mod([](auto &c) { c.DstType = 3, memset(&c.DstMatch, 0, sizeof(c.DstMatch)); }), 6,
         "Invalid dsr match, DstType=3"},
        {"budget zero", mod([](auto &c) { c.TaskTimeOutMs = 0; }), 7,
         "Invalid taskparam: TaskTimeOutMs=0 TaskIntervalMs=0.\n"},
        {"period below budget", mod([](auto &c) { c.TaskIntervalMs = 5999; }), 7,
         "Invalid taskparam: TaskTimeOutMs=6000 TaskIntervalMs=5999.\n"},
        {"period equal to budget", mod([](auto &c) { c.TaskIntervalMs = 6000; }), 0, nullptr},
        {"http no ctrl time-out", mod([](auto &c) { c.HttpConf.CtrlTimeoutMs = 0; }, QN_PROBE_PROTO_HTTP), 8,
         "Invalid CtrlTimeoutMs: cannot be zero.\n"},
        {"https ctrl above budget", mod([](auto &c) { c.HttpConf.CtrlTimeoutMs = 6001; }, QN_PROBE_PROTO_HTTPS), 9,
         "Invalid param: CtrlTimeoutMs=6001 TaskTimeOutMs=6000.\n"},
        {"http to a domain without port",
         mod([](auto &c) { c.DstType = 3, strcpy(c.DstMatch.Domain, "example.test"); }, QN_PROBE_PROTO_HTTP), 0,
         nullptr},
        {"ping no packets", mod([](auto &c) { c.PingConf.PktNum = 0; }), 10,
         "Invalid taskparam: PktNum=0 PktIntervalMs=1000 PktTimeoutMs=2000.\n"},
        {"ping budget one short", mod([](auto &c) { c.TaskTimeOutMs = 5999; }), 11,
         "Invalid taskparam: PktNum=5 PktIntervalMs=1000 PktTimeoutMs=2000.\n"},
        // A count whose need wraps 32 bits must still be refused.
        {"ping need wraps", mod([](auto &c) { c.PingConf.PktNum = 0x80000001u, c.PingConf.PktIntervalMs = 2; }), 11,
         nullptr},
        {"ping echo id 0", mod([](auto &c) { c.PingConf.EchoId = 0; }), 12, "Invalid taskparam: EchoId=0\n"},
        {"tcping port 0", mod([](auto &c) { c.DstPort = 0; }, QN_PROBE_PROTO_TCP_PING), 13,
         "Invalid dstprot: cannot be zero.\n"},
        {"tcping no interval", mod([](auto &c) { c.TcpingConf.PktIntervalMs = 0; }, QN_PROBE_PROTO_TCP_PING), 14,
         nullptr},
        {"tcping budget", mod([](auto &c) { c.TaskTimeOutMs = 1199; }, QN_PROBE_PROTO_TCP_PING), 15, nullptr},
        {"tcping accepted", mod([](auto &c) { c.TaskTimeOutMs = 1200; }, QN_PROBE_PROTO_TCP_PING), 0, nullptr},
        {"dns to a domain", mod([](auto &c) { c.DstType = 3; }, QN_PROBE_PROTO_DNS), 16,
         "Invalid taskparam: Dns need a dst ipv4 or ipv6, current dst type 3.\n"},
        {"dns no time-out", mod([](auto &c) { c.DnsConf.PktTimeoutMs = 0; }, QN_PROBE_PROTO_DNS), 17, nullptr},
        {"dns budget", mod([](auto &c) { c.TaskTimeOutMs = 1000; }, QN_PROBE_PROTO_DNS), 18, nullptr},
        {"dns no question", mod([](auto &c) { c.DnsConf.QuestionDomain[0] = 0; }, QN_PROBE_PROTO_DNS), 19,
         "Invalid taskparam: DNS task's QuestionDomain is empty.\n"},
        {"dns accepted", mod([](auto &) {}, QN_PROBE_PROTO_DNS), 0, nullptr},
        {"trace 128 x 10 accepted",
         mod([](auto &c) { c.TraceRtConf.MaxTTL = 128, c.TraceRtConf.PktNumPerTTL = 10, c.TaskTimeOutMs = 1280000; },
             QN_PROBE_PROTO_TRACE_RT),
         0, nullptr},
        {"trace ttl 129", mod([](auto &c) { c.TraceRtConf.MaxTTL = 129; }, QN_PROBE_PROTO_TRACE_RT), 20,
         "Invalid taskparam: EchoId=9 MaxTTL=129 PktNumPerTTL=2 PktTimeoutMs=1000\n"},
        {"trace 11 per ttl", mod([](auto &c) { c.TraceRtConf.PktNumPerTTL = 11; }, QN_PROBE_PROTO_TRACE_RT), 20,
         nullptr},
        {"trace echo id 0", mod([](auto &c) { c.TraceRtConf.EchoId = 0; }, QN_PROBE_PROTO_TRACE_RT), 20, nullptr},
        {"trace proto 2", mod([](auto &c) { c.TraceRtConf.TraceProto = 2; }, QN_PROBE_PROTO_TRACE_RT), 21,
         "Invalid taskparam: TraceProto=2\n"},
        {"trace icmp to v6", mod([&](auto &c) { v6(c); }, QN_PROBE_PROTO_TRACE_RT), 22,
         "Invalid taskparam: QN_IP_PROTO_ICMP need a v4 dst\n"},
        {"trace icmpv6 to v4", mod([](auto &c) { c.TraceRtConf.TraceProto = 58; }, QN_PROBE_PROTO_TRACE_RT), 23,
         "Invalid taskparam: QN_IP_PROTO_ICMPV6 need a v6 dst\n"},
        {"trace udp to v4", mod([](auto &c) { c.TraceRtConf.TraceProto = 17; }, QN_PROBE_PROTO_TRACE_RT), 0, nullptr},
        {"trace budget", mod([](auto &c) { c.TaskTimeOutMs = 5999; }, QN_PROBE_PROTO_TRACE_RT), 24, nullptr},
        {"older client's protocol", mod([](auto &c) { c.Protocol = QN_PROBE_PROTO_UDP; }), 25, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        QNCTRL_PROBE_C_TASK_CONF c = k.Make();
        char msg[512];
        EXPECT_EQ(QNCtrl_ProbeCTaskParamRule(&c, msg, sizeof(msg)), k.Rule);
        // The yes-or-no form must agree with the numbered rule in every row, so the two entry
        // points cannot drift apart.
        EXPECT_EQ(_QNCtrl_ProbeCIsTaskParamOk(&c), k.Rule == 0 ? TRUE : FALSE);
        // Just the start of the message is compared, which lets a row leave out a tail such as the
        // rest of the destination dump. Rows that expect acceptance have a null Msg, so the buffer
        // is not read for them.
        if (k.Msg != nullptr) {
            EXPECT_EQ(std::string(msg).substr(0, strlen(k.Msg)), k.Msg);
        }
    }
}

// The ping defaults pass the engine's admission as soon as the caller gives the task its echo id
// and destination.
TEST_F(ProbeEngineTable, PingDefaultsNeedOnlyAnEchoIdAndADestination)
{
    QNCTRL_PROBE_C_TASK_CONF *c = QNCtrl_ProbeCNewPingTaskConf();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Protocol, QN_PROBE_PROTO_ICMP_PING);
    EXPECT_EQ(c->PingConf.PktNum, 10u);
    EXPECT_EQ(c->PingConf.PktIntervalMs, 1000u);
    EXPECT_EQ(c->PingConf.PktTimeoutMs, 2000u);
    // Ten packets need 9 x 1000 + 2000 = 11000 ms, so the default budget of 60000 ms leaves ample
    // room. The period of 0 is accepted as well: it is not held to the rule that a period must not
    // be below the budget.
    EXPECT_EQ(c->TaskTimeOutMs, 60000u);
    EXPECT_EQ(c->TaskIntervalMs, 0u);
    EXPECT_EQ(c->PingConf.EchoId, 0u);
    c->ModuleId = 1;
    c->TaskId = 7;
    c->SrcAddrType = QN_NET_ADDR_IPV4;
    c->DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    c->DstMatch.Ipv4 = 0x7f000001;
    char msg[256];
    // Everything but the echo id is filled in at this point, so the refusal can be put down to the
    // id still being 0.
    EXPECT_NE(QNCtrl_ProbeCTaskParamRule(c, msg, sizeof(msg)), 0) << "no echo id yet";
    c->PingConf.EchoId = 4097;
    EXPECT_EQ(QNCtrl_ProbeCTaskParamRule(c, msg, sizeof(msg)), 0) << msg;
    QNCtrl_ProbeCReleaseTaskConf(c);
}

TEST_F(ProbeEngineTable, KeysBucketsAndDuplicates)
{
    // Task id 5 of modules 1, 2 and 1025 share bucket 5 and stay apart by the full key.
    QNCTRL_PROBE_C_TASK_CONF a = PingTask(5), b = PingTask(5), p = PingTask(5), d = PingTask(5 + 64);
    b.ModuleId = 2;
    p.ModuleId = QNCTRL_PROBE_INTERNAL_MOD_POLICY;
    for (auto *c : {&a, &b, &p, &d})
        ASSERT_NE(Insert(*c), nullptr);
    EXPECT_EQ(Insert(a), nullptr) << "a key is never present twice";
    // The module id sits in the upper 16 bits and the task id in the lower: 1025 is 0x0401 and 5
    // is 0x0005.
    EXPECT_EQ(QNCtrl_ProbeCTaskKey(1025, 5), 0x04010005u);
    // The lookups are made while the caller holds bucket 5, and the bucket is given back before
    // the unlink below.
    QNCtrl_ProbeCLockHashMap(5);
    EXPECT_EQ(QNCtrl_ProbeCGetFromHashMap_NL(QNCtrl_ProbeCTaskKey(2, 5))->TaskConf.ModuleId, 2);
    EXPECT_EQ(QNCtrl_ProbeCGetFromHashMap_NL(QNCtrl_ProbeCTaskKey(3, 5)), nullptr);
    QNCtrl_ProbeCUnlockHashMap(5);
    // Unlinking hands the node to the caller, who frees it. The second unlink of the same key
    // finds nothing, although tasks with id 5 of other modules are still in that bucket.
    QNCTRL_PROBE_C_LIST_NODE *n = _QNCtrl_ProbeCUnlinkFromHashMap(QNCtrl_ProbeCTaskKey(2, 5));
    ASSERT_NE(n, nullptr);
    QNCtrl_ProbeCFreeTaskNode(n);
    EXPECT_EQ(_QNCtrl_ProbeCUnlinkFromHashMap(QNCtrl_ProbeCTaskKey(2, 5)), nullptr);
    // Nodes of a protocol the engine does not run are never made.
    QNCTRL_PROBE_C_TASK_CONF u = PingTask();
    u.Protocol = QN_PROBE_PROTO_AUDIO;
    EXPECT_EQ(QNCtrl_ProbeCNewTaskNode(&u), nullptr);
}

// Events here need to be pending, not to fire: the test never runs its event loop, so this
// callback is only a valid target for event_assign.
void NoCall(evutil_socket_t, short, void *) {}

// TCP ping attempts from a source the host does not have: each fails at its bind and is closed at
// once, so only the counters and the records move.
QNCTRL_PROBE_C_TASK_CONF TcpingTask(uint16_t TaskId, uint32_t PktNum)
{
    QNCTRL_PROBE_C_TASK_CONF c = WithProto(QN_PROBE_PROTO_TCP_PING);
    c.TaskId = TaskId;
    // The time-out of 3600000 ms is an hour, so no attempt can run out of time while the test
    // looks at the records.
    c.TcpingConf = {PktNum, 1, 3600000};
    c.SrcMatch.Ipv4 = 0xC0000201;
    return c;
}

// A cycle of more attempts than 16 bits count sends each into its own record and stops its send
// timer with the last; an attempt still waiting (a long time-out) keeps its record, its socket
// and its event, also when the next attempt would find it there.
TEST_F(ProbeEngineTable, TcpingAttemptsPastSixteenBitsKeepTheirRecords)
{
    struct event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    const struct timeval hour = {3600, 0};
    // PktNum is the cycle's length, FirstTx the count of attempts already made, and Sends how many
    // more the test triggers. In the first row the attempts use records 65534, 65535 and 65536; an
    // index cut to 16 bits would turn the last into 0 and hit the waiting record. In the second,
    // attempt 4 finds its own record occupied and attempt 5 goes on normally.
    struct Case {
        const char *Name;
        uint32_t PktNum, FirstTx, Sends;
        uint32_t Pending; // index of the record whose attempt still waits
    } cases[] = {
        {"attempts 65,535 to 65,537 while the first still waits", 65537, 65534, 3, 0},
        {"the next attempt's record still holds one", 10, 4, 2, 4},
    };
    uint16_t id = 40;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.Name);
        // Each row takes a new task id because the previous row's node stays in the table until
        // TearDown, and a repeated key would be refused.
        QNCTRL_PROBE_C_LIST_NODE *n = Insert(TcpingTask(++id, k.PktNum));
        ASSERT_NE(n, nullptr);
        // There has to be one record for each packet of the cycle, also above 65,535, or the
        // indexing below would leave the array.
        ASSERT_EQ(n->SpecCount, k.PktNum);
        QNCTRL_PROBE_C_TCPING_TASK_CONF &m = n->MethodConf.TcpingConf;
        m.DstAddrType = QN_NET_ADDR_IPV4;
        m.DstIp.Ipv4 = 0x7f000001;
        // The send timer is armed an hour ahead on the test's base, so it counts as live without
        // firing. Whether it is still initialised afterwards tells if the engine stopped it.
        ASSERT_EQ(event_assign(&m.SendPktEvent, base, -1, EV_PERSIST, NoCall, nullptr), 0);
        ASSERT_EQ(event_add(&m.SendPktEvent, &hour), 0);
        auto *pkts = reinterpret_cast<QNCTRL_PROBE_C_TCPING_PKT_INFO *>(n->SpecReserved);
        // The waiting attempt: one end of a socket pair, its event live on the test's own loop.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // From here on the record owns sv[0], which is closed through the engine, while sv[1]
        // stays with the test as a probe for whether the other end is open.
        QNCTRL_PROBE_C_TCPING_PKT_INFO &w = pkts[k.Pending];
        w.Fd = sv[0];
        w.SendTimestamp = 1;
        ASSERT_EQ(event_assign(&w.Event, base, sv[0], EV_READ | EV_PERSIST, NoCall, nullptr), 0);
        ASSERT_EQ(event_add(&w.Event, &hour), 0);
        // The earlier attempts are not made; the counter is moved forward to stand just before the
        // ones of interest.
        n->TcpingStat.CurrentPktTx = k.FirstTx;

        // The timer callback is called directly with the task's key as its argument instead of a
        // pointer to the node, which is why the node had to be put in the table first.
        for (uint32_t i = 0; i < k.Sends; ++i)
            QNCtrl_ProbeCTcpingSendRequest(-1, 0, reinterpret_cast<void *>(static_cast<uintptr_t>(n->TaskId)));

        const uint32_t end = k.FirstTx + k.Sends;
        EXPECT_EQ(n->TcpingStat.CurrentPktTx, end);
        EXPECT_EQ(n->TcpingStat.CurrentPktRx, 0u);
        // The first row ends at 65534 + 3 = 65537, equal to PktNum, and the timer must be gone.
        // The second ends at 6 of 10, and it must still be there.
        EXPECT_EQ(event_initialized(&m.SendPktEvent) == 0, end >= k.PktNum)
            << "the send timer stops with the last attempt, and only then";
        for (uint32_t i = k.FirstTx; i < end; ++i) {
            // The record of the waiting attempt is checked separately below, since it must be
            // unchanged and not hold a failed attempt.
            if (i == k.Pending)
                continue;
            EXPECT_NE(pkts[i].SendTimestamp, 0u) << "attempt " << i << " has a record of its own";
            EXPECT_EQ(pkts[i].Fd, -1) << "attempt " << i << " failed and was closed";
        }
        EXPECT_EQ(w.Fd, sv[0]);
        EXPECT_EQ(w.SendTimestamp, 1u);
        EXPECT_NE(event_pending(&w.Event, EV_READ | EV_TIMEOUT, nullptr), 0);
        char b;
        // A non-blocking read tells the two states apart: -1 means nothing to read on an open
        // connection, and 0, expected after the close below, means the other end is gone.
        EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1) << "the waiting attempt's socket is still open";
        // The end of the cycle closes it as usual.
        QNCtrl_ProbeCTcpingClosePkts(n);
        EXPECT_EQ(w.Fd, -1);
        EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), 0);
        // The method's state is cleared while the event base still exists, because the second row
        // leaves its send timer armed on that base.
        QNCtrl_ProbeCTcpingClearConf(&m);
        close(sv[1]);
    }
    event_base_free(base);
}

// An echo reply belongs to the latest request that carried its sequence: past 65,536 requests a
// cycle sends each sequence again, and the reply to the new request is not taken for a repeat.
TEST_F(ProbeEngineTable, PingReplyToARepeatedSequenceMeetsTheLatestRequest)
{
    // Two more than the 65,536 values a sequence can take, so exactly two sequences occur twice:
    // 100 in records 0 and 65536, and 101 in records 1 and 65537.
    const uint32_t num = 65538;
    QNCTRL_PROBE_C_TASK_CONF c = PingTask(50);
    c.PingConf.PktNum = num;
    QNCTRL_PROBE_C_LIST_NODE *n = Insert(c);
    ASSERT_NE(n, nullptr);
    n->MethodConf.PingConf.DstAddrType = QN_NET_ADDR_IPV4;
    n->MethodConf.PingConf.DstIp.Ipv4 = 0x0a000001;
    n->MethodConf.PingConf.PktTimeoutTime = {2, 0};
    QNCTRL_PROBE_C_PING_PKT_INFO *pkts = QNCtrl_ProbeCPingPkts(n);
    const uint64_t t0 = 1000000000ull;
    for (uint32_t i = 0; i < num; ++i) {
        // The cast wraps the sequence: record 65436 gets 0, and record 65536 gets 100 again.
        pkts[i].Seq = static_cast<uint16_t>(100 + i);
        pkts[i].SendTimestamp = t0 + i * 1000ull;
    }
    // With the first record already answered, an engine that stopped at the oldest match would
    // take the new reply for a repeat and leave the count at 1.
    pkts[0].IsProcessed = TRUE; // the first request with sequence 100 was answered long ago
    pkts[0].RecvTimestamp = t0 + 500;
    n->PingStat.CurrentPktTx = num;
    n->PingStat.CurrentPktRx = 1;
    // An echo reply from the destination with the task's identifier and sequence 100.
    uint8_t reply[28] = {0x45};
    reply[20] = 0; // echo reply
    reply[24] = static_cast<uint8_t>(c.PingConf.EchoId >> 8);
    reply[25] = static_cast<uint8_t>(c.PingConf.EchoId);
    reply[26] = 0;
    reply[27] = 100;
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000001);
    // 700 microseconds after the latest request is well within the 2 s time-out. Measured from the
    // first request with this sequence it would be more than 65 s, far too late.
    const uint64_t at = pkts[65536].SendTimestamp + 700;
    EXPECT_EQ(_QNCtrl_ProbeCPingUpdateResult(n->TaskId, reply, sizeof(reply), &from, at), 0);
    EXPECT_EQ(pkts[65536].RecvTimestamp, at);
    EXPECT_EQ(n->PingStat.CurrentPktRx, 2u);
    EXPECT_EQ(pkts[0].RecvTimestamp, t0 + 500);
    // The same reply again is the repeat.
    EXPECT_EQ(_QNCtrl_ProbeCPingUpdateResult(n->TaskId, reply, sizeof(reply), &from, at + 10), 0);
    EXPECT_EQ(n->PingStat.CurrentPktRx, 2u);
}

TEST_F(ProbeEngineTable, StatusTextGolden)
{
    char buf[512];
    QNCtrl_ProbeCFillStatus(buf, sizeof(buf), 10, 20);
    EXPECT_STREQ(buf, "TaskCnt: 0\nMemUsage: MemUsage=10 VmemUsage=20\n");

    QNCTRL_PROBE_C_TASK_CONF a = PingTask(65), b = PingTask(1), c = PingTask(2);
    strcpy(a.TaskKey, "abc123");
    strcpy(b.TaskKey, "bad_key"); // an underscore hides the key
    c.ModuleId = 1025;            // an empty key shows the label alone
    // The order matters for the expected text: tasks 65 and 1 are listed in the order they went
    // in, followed by task 2 from the next bucket.
    for (auto *t : {&a, &b, &c})
        ASSERT_NE(Insert(*t), nullptr);
    QNCtrl_ProbeCFillStatus(buf, sizeof(buf), 1, 2);
    EXPECT_STREQ(buf, "Task: ModId=1 TaskId=65 TaskKey=abc123 \n"
                      "Task: ModId=1 TaskId=1 \n"
                      "Task: ModId=1025 TaskId=2 TaskKey= \n"
                      "TaskCnt: 3\n"
                      "MemUsage: MemUsage=1 VmemUsage=2\n");
    // Bucket 1 holds tasks 65 and 1 in insertion order; a cut append stops the rest, and the
    // text's end says that it goes on.
    char small[30];
    // Of the 30 bytes, 26 hold text, three the dots and one the terminator, so the cut falls
    // inside the label "TaskKey".
    QNCtrl_ProbeCFillStatus(small, sizeof(small), 1, 2);
    EXPECT_STREQ(small, "Task: ModId=1 TaskId=65 Ta...");
}

TEST(ProbeEngineNames, ProtocolText)
{
    // The types are written as numbers, so a changed protocol constant shows up here as well as a
    // changed name.
    const std::vector<std::pair<uint32_t, const char *>> cases = {{2, "Http"},    {5, "TraceRt"},  {6, "Https"},
                                                                  {101, "Ping"},  {102, "Tcping"}, {103, "DNS"},
                                                                  {1, "Unknown"}, {0, "Unknown"}};
    for (const auto &c : cases)
        EXPECT_STREQ(QNCtrl_ProbeProtoStrByType(c.first), c.second) << c.first;
}

TEST(ProbeEchoIdMap, FindNextZeroBit)
{
    // Bits 0 to 71 and 128 to 191 are set, which leaves 72 to 127 free. A result equal to NBits
    // means that no free bit was found: with 72 bits the answer 72 is a failure, with 73 bits it
    // is a real free position.
    uint64_t map[3] = {~0ull, 0x0000'0000'0000'00ffull, ~0ull};
    struct {
        uint32_t NBits, Offset, Want;
    } cases[] = {
        {192, 0, 72},    {192, 72, 72},   {192, 80, 80}, {192, 128, 192},
        {192, 192, 192}, {192, 500, 192}, {72, 0, 72}, // bits at or above NBits count as set
        {73, 0, 72},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QN_FindNextZeroBit(map, c.NBits, c.Offset), c.Want) << c.NBits << " " << c.Offset;
}

// The map of echo ids outlives a single test, so it is reset before and after each one. The
// method's init runs after the reset, because it is what marks id 0 as taken.
class ProbeEchoIdBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        QnProbeCEchoIdMapResetForTest();
        QNCtrl_ProbeCPingMethodInit();
    }
    void TearDown() override { QnProbeCEchoIdMapResetForTest(); }
    // Folds start id and error into one number for short comparisons. A start id fits in 16 bits,
    // so the top bit marks a refusal and the rest is the positive error: 22 for an invalid
    // request, 28 for no space left.
    static uint32_t Apply(uint32_t Blocks)
    {
        uint16_t s = 0;
        QN_ERR_T rc = QNCtrl_ProbeCApplyIcmpEchoIdBlock(Blocks, &s);
        return rc == 0 ? s : 0x80000000u | static_cast<uint32_t>(-rc);
    }
};

TEST_F(ProbeEchoIdBlocks, FirstFitHolesAndRefusals)
{
    // A block is 1024 ids and id 0 is never handed out, so four blocks cover 1 to 4096 and the
    // next one starts at 4097.
    EXPECT_EQ(Apply(4), 1u);
    EXPECT_EQ(Apply(1), 4097u);
    QNCtrl_ProbeCFreeIcmpEchoIdBlock(4, 1);
    EXPECT_EQ(Apply(1), 1u) << "the hole is taken first";
    EXPECT_EQ(Apply(0), 1025u) << "0 blocks: the first free id, nothing reserved";
    EXPECT_FALSE(QnProbeCEchoIdTaken(1025));
    // 64 blocks would need all 65,536 ids, but id 0 is reserved. The request is therefore refused
    // as invalid (22) and not as a shortage (28) that might pass.
    EXPECT_EQ(Apply(64), 0x80000000u | 22) << "65536 ids can never be had";
    uint16_t s = 7;
    EXPECT_EQ(QNCtrl_ProbeCApplyIcmpEchoIdBlock(1, nullptr), -22);
    EXPECT_EQ(s, 7);
    EXPECT_TRUE(QnProbeCEchoIdTaken(0));
}

TEST_F(ProbeEchoIdBlocks, HoleOfExactlyOneBlockAndOneShort)
{
    // 1..1024, 1025..2048, 2049..3072 taken; freeing the middle leaves a hole of exactly 1024.
    EXPECT_EQ(Apply(3), 1u);
    QNCtrl_ProbeCFreeIcmpEchoIdBlock(1, 1025);
    EXPECT_EQ(Apply(1), 1025u) << "a hole of exactly 1024 fits";
    // Free 0..1023 and take id 0 back: the hole 1..1023 is one short, the search goes on past
    // the next taken run to the free tail.
    QNCtrl_ProbeCFreeIcmpEchoIdBlock(1, 0);
    // The second init puts id 0 back without clearing the map: id 1024, taken earlier, is still
    // taken below.
    QNCtrl_ProbeCPingMethodInit();
    EXPECT_FALSE(QnProbeCEchoIdTaken(1023));
    EXPECT_TRUE(QnProbeCEchoIdTaken(1024));
    EXPECT_EQ(Apply(1), 3073u);
    EXPECT_FALSE(QnProbeCEchoIdTaken(1));
}

TEST_F(ProbeEchoIdBlocks, ExhaustionLeavesTheMapAsItWas)
{
    // 63 blocks fill 1..64512; 1023 ids remain (64513..65535): one more block cannot fit.
    EXPECT_EQ(Apply(63), 1u);
    EXPECT_EQ(Apply(1), 0x80000000u | 28);
    EXPECT_FALSE(QnProbeCEchoIdTaken(64513));
    EXPECT_FALSE(QnProbeCEchoIdTaken(65535));
    // A free tail that does not reach a whole run is not taken either, even after a hole.
    QNCtrl_ProbeCFreeIcmpEchoIdBlock(1, 1024 * 10 + 1);
    // The freed hole holds a single block, 10241 to 11264, and the tail 1023 ids, so there is no
    // run of 2048. The failed request must reserve nothing, which the next one shows by getting
    // the hole.
    EXPECT_EQ(Apply(2), 0x80000000u | 28);
    EXPECT_EQ(Apply(1), 10241u);
    // Freeing past the last id stops at 65535.
    QNCtrl_ProbeCFreeIcmpEchoIdBlock(4, 64000);
    EXPECT_FALSE(QnProbeCEchoIdTaken(65535));
    EXPECT_FALSE(QnProbeCEchoIdTaken(64000));
    EXPECT_TRUE(QnProbeCEchoIdTaken(63999));
    EXPECT_TRUE(QnProbeCEchoIdTaken(0));
}

// Loss is in thousandths, rounded up, so one lost in three gives 334. Jitter is the mean
// difference between neighbouring latencies: 1000, 3000 and 2000 differ by 2000 and 1000, which
// gives 1500. Lost packets are left out, so the packets on either side of a loss become
// neighbours.
struct PingCase {
    const char *Name;
    uint16_t Tx, Rx;
    std::vector<std::pair<uint64_t, uint64_t>> Pkts; // send, receive (0: none)
    uint32_t Loss, Min, Max, Mean, Jitter;
};

TEST(ProbePingFigures, LossLatencyJitter)
{
    ASSERT_EQ(QNCtrl_ProbeCMemRegister(), 0);
    const std::vector<PingCase> cases = {
        {"three in time", 3, 3, {{100, 1100}, {200, 3200}, {300, 2300}}, 0, 1000, 3000, 2000, 1500},
        {"two of three", 3, 2, {{100, 1100}, {200, 0}, {300, 2300}}, 334, 1000, 2000, 1500, 1000},
        {"one of three", 3, 1, {{100, 600}, {200, 0}, {300, 0}}, 667, 500, 500, 500, 0},
        {"none", 3, 0, {{100, 0}, {200, 0}, {300, 0}}, 1000, 0, 0, 0, 0},
        {"no request", 0, 0, {}, 1000, 0, 0, 0, 0},
        {"failed sends count",
         10,
         8,
         {{1, 11}, {2, 12}, {3, 0}, {4, 14}, {5, 15}, {6, 0}, {7, 17}, {8, 18}, {9, 19}, {10, 20}},
         200,
         10,
         10,
         10,
         0},
        {"more replies than requests", 2, 3, {{1, 5}, {2, 6}}, 0, 0, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        QNCTRL_PROBE_C_TASK_CONF c = PingTask();
        // The number of records follows from PktNum, so it is set to the row's packet count before
        // the node is made.
        c.PingConf.PktNum = static_cast<uint32_t>(k.Pkts.size());
        QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCNewTaskNode(&c);
        ASSERT_NE(n, nullptr);
        n->PingStat.CurrentPktTx = k.Tx;
        n->PingStat.CurrentPktRx = k.Rx;
        n->MethodConf.PingConf.DstAddrType = QN_NET_ADDR_IPV4;
        n->MethodConf.PingConf.DstIp.Ipv4 = 0x0a000002;
        for (size_t i = 0; i < k.Pkts.size(); ++i) {
            QNCtrl_ProbeCPingPkts(n)[i].SendTimestamp = k.Pkts[i].first;
            QNCtrl_ProbeCPingPkts(n)[i].RecvTimestamp = k.Pkts[i].second;
        }
        QNCTRL_PROBE_C_TASK_PING_RESULT r;
        // The result is cleared first so that fields the calculation leaves alone, such as the
        // address in a cycle without replies, read as 0.
        memset(&r, 0, sizeof(r));
        QNCtrl_ProbeCPingCaculateResult(n, &r);
        EXPECT_EQ(r.PktLoss, k.Loss);
        EXPECT_EQ(r.MinLatency, k.Min);
        EXPECT_EQ(r.MaxLatency, k.Max);
        EXPECT_EQ(r.Latency, k.Mean);
        EXPECT_EQ(r.Jitter, k.Jitter);
        // A cycle without replies (or with the abnormal count) leaves the address 0 too.
        EXPECT_EQ(r.DstIp.Ip, k.Loss == 1000 || k.Rx > k.Tx ? 0u : 0x0a000002u);
        QNCtrl_ProbeCFreeTaskNode(n);
    }
    QNCtrl_ProbeCMemUnregister();
}

// A cycle of 70,000 requests 100 ms or 100.2 ms each, one in 70 lost: the counts exceed 16 bits
// and the latency sum 32 bits, yet loss, mean and jitter come out as for a short cycle.
TEST(ProbeFigures, LongCyclesOfEveryMethod)
{
    ASSERT_EQ(QNCtrl_ProbeCMemRegister(), 0);
    const uint32_t num = 70000;
    const uint64_t t0 = 1000000000ull;
    uint32_t rx = 0;
    std::vector<std::pair<uint64_t, uint64_t>> times(num); // send, receive (0: lost)
    for (uint32_t i = 0; i < num; ++i) {
        times[i].first = t0 + i * 1000000ull;
        // The latency alternates with the count of received replies and not with i, so two replies
        // on either side of a lost one still differ by 200 microseconds.
        if (i % 70 != 69)
            times[i].second = times[i].first + (rx++ % 2 ? 100200 : 100000);
    }
    ASSERT_EQ(rx, 69000u);
    struct Figures {
        uint32_t Loss, Min, Max, Mean, Jitter;
    };
    // 1000 of 70,000 lost is 14.28 thousandths, rounded up to 15. The 69,000 latencies split
    // evenly between 100000 and 100200, giving a mean of 100100 and a sum of 6,906,900,000, above
    // the 32-bit limit of 4,294,967,295.
    const Figures want = {15, 100000, 100200, 100100, 200};
    auto check = [&](const char *Method, const Figures &Got) {
        SCOPED_TRACE(Method);
        EXPECT_EQ(Got.Loss, want.Loss);
        EXPECT_EQ(Got.Min, want.Min);
        EXPECT_EQ(Got.Max, want.Max);
        EXPECT_EQ(Got.Mean, want.Mean);
        EXPECT_EQ(Got.Jitter, want.Jitter);
    };
    {
        QNCTRL_PROBE_C_TASK_CONF c = PingTask();
        c.PingConf.PktNum = num;
        QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCNewTaskNode(&c);
        ASSERT_NE(n, nullptr);
        n->PingStat.CurrentPktTx = num;
        n->PingStat.CurrentPktRx = rx;
        for (uint32_t i = 0; i < num; ++i) {
            QNCtrl_ProbeCPingPkts(n)[i].SendTimestamp = times[i].first;
            QNCtrl_ProbeCPingPkts(n)[i].RecvTimestamp = times[i].second;
        }
        QNCTRL_PROBE_C_TASK_PING_RESULT r;
        memset(&r, 0, sizeof(r));
        QNCtrl_ProbeCPingCaculateResult(n, &r);
        check("ping", {r.PktLoss, r.MinLatency, r.MaxLatency, r.Latency, r.Jitter});
        QNCtrl_ProbeCFreeTaskNode(n);
    }
    {
        QNCTRL_PROBE_C_TASK_CONF c = WithProto(QN_PROBE_PROTO_TCP_PING);
        c.TcpingConf.PktNum = num;
        QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCNewTaskNode(&c);
        ASSERT_NE(n, nullptr);
        n->TcpingStat.CurrentPktTx = num;
        n->TcpingStat.CurrentPktRx = rx;
        auto *pkts = reinterpret_cast<QNCTRL_PROBE_C_TCPING_PKT_INFO *>(n->SpecReserved);
        for (uint32_t i = 0; i < num; ++i) {
            pkts[i].SendTimestamp = times[i].first;
            pkts[i].RecvTimestamp = times[i].second;
        }
        QNCTRL_PROBE_C_TASK_TCPING_RESULT r;
        memset(&r, 0, sizeof(r));
        QNCtrl_ProbeCTcpingCaculateResult(n, &r);
        check("tcp ping", {r.PktLoss, r.MinLatency, r.MaxLatency, r.Latency, r.Jitter});
        QNCtrl_ProbeCFreeTaskNode(n);
    }
    {
        // The DNS figures are computed from a plain array and a counter block, so no task node is
        // needed here, unlike for the other two methods.
        std::vector<QNCTRL_PROBE_C_DNS_PKT_INFO> pkts(num);
        for (uint32_t i = 0; i < num; ++i) {
            memset(&pkts[i], 0, sizeof(pkts[i]));
            pkts[i].SendTimestamp = times[i].first;
            pkts[i].RecvTimestamp = times[i].second;
        }
        QNCTRL_PROBE_C_DNS_TASK_STAT st;
        memset(&st, 0, sizeof(st));
        st.CurrentPktTx = num;
        st.CurrentPktRx = rx;
        std::unique_ptr<QNCTRL_PROBE_C_TASK_DNS_RESULT> r(new QNCTRL_PROBE_C_TASK_DNS_RESULT());
        QNCtrl_ProbeCDnsFigures(pkts.data(), pkts.size(), &st, r.get());
        check("dns", {r->PktLoss, r->MinLatency, r->MaxLatency, r->Latency, r->Jitter});
    }
    QNCtrl_ProbeCMemUnregister();
}

} // namespace

namespace {

// A reply to a query for "a.test": header, the question, then the answers given as records.
std::vector<uint8_t> Reply(uint8_t Rcode, const std::vector<std::vector<uint8_t>> &Answers)
{
    // Byte 2 marks a response and byte 3 carries the return code in its low four bits. Byte 7 is
    // the low byte of the answer count, which some cases overwrite to make it lie.
    std::vector<uint8_t> r = {
        0, 1, 0x81, static_cast<uint8_t>(0x80 | Rcode), 0, 1, 0, static_cast<uint8_t>(Answers.size()), 0, 0, 0, 0};
    const uint8_t q[] = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    r.insert(r.end(), q, q + sizeof(q));
    for (const auto &a : Answers)
        r.insert(r.end(), a.begin(), a.end());
    return r;
}

// An answer owned by the question's name (pointer to offset 12) of TYPE with Data.
std::vector<uint8_t> Rr(uint16_t Type, const std::vector<uint8_t> &Data, int RdLenDelta = 0)
{
    uint16_t rdlen = static_cast<uint16_t>(Data.size() + RdLenDelta);
    std::vector<uint8_t> a = {0xc0, 12, static_cast<uint8_t>(Type >> 8),  static_cast<uint8_t>(Type), 0, 1, 0, 0,
                              0,    60, static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen)};
    a.insert(a.end(), Data.begin(), Data.end());
    return a;
}

} // namespace

TEST(ProbeDirectDns, ReplyWalk)
{
    const std::vector<uint8_t> cname = {3, 'w', 'w', 'w', 0xc0, 12};
    const std::vector<uint8_t> v4a = {10, 1, 2, 3}, v4b = {10, 9, 9, 9};
    std::vector<uint8_t> v6(16, 0);
    v6[0] = 0x20;
    v6[15] = 7;
    // Want separates the outcomes: 0 for an address found, -2 for a reply that yields no address
    // of the wanted family, and -22 for one refused outright, such as one with an error code or
    // one too short.
    struct Case {
        const char *Name;
        std::vector<uint8_t> Pkt;
        int Family;
        QN_ERR_T Want;
        uint32_t Ip;
    };
    std::vector<uint8_t> loop = Reply(0, {});
    loop[7] = 1;
    // An owner name pointing at itself.
    const uint8_t self[] = {0xc0, static_cast<uint8_t>(loop.size())};
    loop.insert(loop.end(), self, self + 2);
    const std::vector<Case> cases = {
        {"CNAME then A", Reply(0, {Rr(5, cname), Rr(1, v4a)}), AF_INET, 0, 0x0a010203},
        {"two A records: the first", Reply(0, {Rr(1, v4a), Rr(1, v4b)}), AF_INET, 0, 0x0a010203},
        {"only AAAA for IPv4", Reply(0, {Rr(28, v6)}), AF_INET, -2, 0},
        {"AAAA for IPv6", Reply(0, {Rr(1, v4a), Rr(28, v6)}), AF_INET6, 0, 0},
        {"name error", Reply(3, {Rr(1, v4a)}), AF_INET, -22, 0},
        {"short", std::vector<uint8_t>(15, 0), AF_INET, -22, 0},
        {"RDLENGTH past the end", Reply(0, {Rr(1, v4a, 40)}), AF_INET, -2, 0},
        {"answer count beyond the records",
         [&] {
             auto r = Reply(0, {Rr(5, cname)});
             r[7] = 9;
             return r;
         }(),
         AF_INET, -2, 0},
        {"owner name pointing at itself", loop, AF_INET, -2, 0},
        {"cut inside the question",
         [] {
             auto r = Reply(0, {});
             r.resize(18);
             return r;
         }(),
         AF_INET, -2, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        // An exact-size copy, so a read past the reply would be seen by the sanitizer.
        std::vector<uint8_t> pkt(k.Pkt);
        uint8_t out[16] = {};
        EXPECT_EQ(QNCtrl_ProbeCDnsReadAddress(pkt.data(), pkt.size(), k.Family, out), k.Want);
        if (k.Want == 0 && k.Family == AF_INET) {
            // The IPv4 address is read back as an integer in the host's byte order, while the IPv6
            // address below is compared byte by byte in the order it had in the reply.
            uint32_t ip;
            memcpy(&ip, out, 4);
            EXPECT_EQ(ip, k.Ip);
        } else if (k.Want == 0) {
            EXPECT_EQ(memcmp(out, v6.data(), 16), 0);
        }
    }
    uint8_t out[16];
    // A missing name and a final argument of 0 are each refused as invalid; the second call
    // differs from the first in just these two arguments.
    EXPECT_EQ(QNCtrl_ProbeCDnsResolveDomain(nullptr, AF_INET, out, 4, 0, nullptr, 100), -22);
    EXPECT_EQ(QNCtrl_ProbeCDnsResolveDomain("a.test", AF_INET, out, 4, 0, nullptr, 0), -22);
}
