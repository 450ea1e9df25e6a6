// The probe client's object list and event map: lookups by sole id and descriptor, fetch and
// release, and a release of the whole list that never waits for a timer handler while holding
// the list lock (a handler that reports takes that lock).
#include <gtest/gtest.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "librtc/agent_log.h"
#include "tests/common/qn_test_common.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

QN_PROBE_OBJECT_LIST_NODE *NewObject(const char *Id)
{
    auto *o = static_cast<QN_PROBE_OBJECT_LIST_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_OBJECT_LIST_NODE)));
    strncpy(o->ProbeSoleId, Id, sizeof(o->ProbeSoleId) - 1);
    QN_InitListHead(&o->List);
    QN_InitListHead(&o->ProtocolListHead);
    return o;
}

QN_PROBE_PROTOCOL_LIST_NODE *NewTask(QN_PROBE_OBJECT_LIST_NODE *O, uint32_t Protocol, QN_SOCKET Fd)
{
    auto *t = static_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_PROTOCOL_LIST_NODE)));
    t->Protocol = Protocol;
    t->Fd = Fd;
    QN_ListAddTail(&t->List, &O->ProtocolListHead);
    return t;
}

class ProbeList : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_InitProbeObjectList();
        QN_InitProbeEventMap();
    }
    void TearDown() override
    {
        QN_DestroyProbeObjectList();
        QN_DestroyProbeEventMap();
    }
};

TEST_F(ProbeList, SoleIdLookups)
{
    QN_AddProbeObjectNode(NewObject("a"));
    QN_AddProbeObjectNode(NewObject(""));
    QN_AddProbeObjectNode(NewObject(""));
    struct Case {
        const char *Name;
        const char *Id;
        bool Exists;
    };
    const Case cases[] = {{"present", "a", true}, {"absent", "b", false}, {"prefix is not a match", "", true}};
    for (const auto &c : cases)
        EXPECT_EQ(QN_IsProbeObjectExist(c.Id) == TRUE, c.Exists) << c.Name;

    QN_LockProbeObjectList();
    EXPECT_EQ(QN_FetchProbeObject_NL("b"), nullptr);
    QN_PROBE_OBJECT_LIST_NODE *first = QN_FetchProbeObject_NL("");
    QN_PROBE_OBJECT_LIST_NODE *second = QN_FetchProbeObject_NL("");
    EXPECT_EQ(QN_FetchProbeObject_NL(""), nullptr);
    QN_UnLockProbeObjectList();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_FALSE(QN_IsProbeObjectExist(""));
    EXPECT_TRUE(QN_IsProbeObjectExist("a"));
    QN_ReleaseProbeObject(first, TRUE);
    QN_ReleaseProbeObject(second, TRUE);
}

TEST_F(ProbeList, EventMap)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    QN_PROBE_OBJECT_LIST_NODE *o = NewObject("m");
    QN_PROBE_PROTOCOL_LIST_NODE *ping = NewTask(o, QN_PROBE_PROTO_ICMP_PING, fds[0]);
    QN_PROBE_PROTOCOL_LIST_NODE *tcping = NewTask(o, QN_PROBE_PROTO_TCP_PING, fds[1]);
    QN_PROBE_PROTOCOL_LIST_NODE *noSocket = NewTask(o, QN_PROBE_PROTO_DNS, -1);
    QN_PROBE_PROTOCOL_LIST_NODE *twin = NewTask(o, QN_PROBE_PROTO_DNS, fds[0]);
    for (auto *t : {ping, tcping, noSocket, twin})
        EXPECT_EQ(QN_AddProbeEventMap(t), 0);
    struct Case {
        const char *Name;
        QN_SOCKET Fd;
        QN_PROBE_PROTOCOL_LIST_NODE *Want;
    };
    const Case cases[] = {
        {"first of two with one descriptor", fds[0], ping},
        {"TCP ping never enters", fds[1], nullptr},
        {"no socket never enters", -1, nullptr},
        {"unknown descriptor", 999, nullptr},
    };
    QN_LockProbeMapList();
    for (const auto &c : cases)
        EXPECT_EQ(QN_GetProbeTaskInEventMapByFd_NL(c.Fd), c.Want) << c.Name;
    QN_UnLockProbeMapList();
    QN_DelProbeEventMap(999);
    QN_DelProbeEventMap(fds[0]);
    QN_LockProbeMapList();
    EXPECT_EQ(QN_GetProbeTaskInEventMapByFd_NL(fds[0]), twin) << "the second entry remains";
    QN_UnLockProbeMapList();
    // Both records carry fds[0]; the release closes it once and the next record sees -1.
    twin->Fd = -1;
    tcping->Fd = -1;
    const std::string taskSocket = qntest::DescriptorTarget(fds[0]);
    ASSERT_NE(taskSocket, "");
    QN_AddProbeObjectNode(o);
    QN_ReleaseProbeObjectList();
    EXPECT_FALSE(QN_IsProbeObjectExist("m"));
    EXPECT_NE(qntest::DescriptorTarget(fds[0]), taskSocket) << "the task's socket is closed";
    close(fds[1]);
}

// A timer handler that reports takes the list lock; the release of the list deletes that timer.
// Deleting it under the list lock would wait for a handler that waits for the lock.
std::atomic<int> s_InHandler{0};
std::atomic<bool> s_HandlerMayGo{false};

void ReportingHandler(QN_TIMER_S *)
{
    s_InHandler = 1;
    while (!s_HandlerMayGo.load())
        usleep(1000);
    QN_LockProbeObjectList();
    QN_UnLockProbeObjectList();
    s_InHandler = 2;
}

TEST_F(ProbeList, ReleaseDoesNotWaitForHandlerUnderTheLock)
{
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    QN_PROBE_OBJECT_LIST_NODE *o = NewObject("t");
    QN_PROBE_PROTOCOL_LIST_NODE *t = NewTask(o, QN_PROBE_PROTO_ICMP_PING, -1);
    ASSERT_EQ(QN_TimerInit(&t->TaskTimeoutTimer, ReportingHandler, QN_TIMER_TYPE_SINGLE, 0), 0);
    t->TaskTimeoutTimerInited = TRUE;
    QN_AddProbeObjectNode(o);
    s_HandlerMayGo = false;
    ASSERT_EQ(QN_TimerMod(&t->TaskTimeoutTimer, 0, 1000000), 0);
    ASSERT_TRUE(qntest::WaitUntil([] { return s_InHandler.load() == 1; }));
    std::atomic<bool> started{false}, released{false};
    std::thread releaser([&] {
        started = true;
        QN_ReleaseProbeObjectList();
        released = true;
    });
    ASSERT_TRUE(qntest::WaitUntil([&] { return started.load(); }));
    // Give the releaser time to reach the timer deletion (this orders the steps; nothing is
    // asserted about time). The handler must still get the list lock, and then both finish.
    usleep(200000);
    s_HandlerMayGo = true;
    bool done = qntest::WaitUntil([&] { return s_InHandler.load() == 2 && released.load(); });
    if (!done) {
        releaser.detach();
        FAIL() << "the handler waits for the list lock held across the timer deletion";
    }
    releaser.join();
    QN_TimerModuleExit();
}

} // namespace

namespace {

// Send times as the probe keeps them: the monotonic clock, which a step of the wall clock leaves
// alone (from the wall clock, a step back turned a reply into a latency of about 4,295 s).
uint64_t NowUs()
{
    return QN_GetCurrentUsecs();
}

template <typename Node, typename Head>
size_t Pending(Head *H)
{
    size_t n = 0;
    for (QN_LIST_HEAD *p = H->PktHead.next; p != &H->PktHead; p = p->next)
        n++;
    return n;
}

template <typename Node, typename Head>
void AddPending(Head *H, uint32_t Seq, uint64_t SentUs, size_t Len = 0)
{
    auto *n = static_cast<Node *>(QN_AgentMemZeroAlloc(sizeof(Node)));
    n->SeqNum = Seq;
    n->SendPktTimeStamp = SentUs;
    if constexpr (sizeof(Node) > sizeof(QN_AGENT_PROBE_PING_PKT_NODE))
        n->SendPktLength = Len;
    QN_ListAddTail(&n->List, &H->PktHead);
}

std::vector<uint8_t> EchoReplyV4(uint16_t Id, uint16_t Seq, uint8_t Type = 0)
{
    std::vector<uint8_t> p(28, 0);
    const uint8_t ip[20] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(p.data(), ip, sizeof(ip));
    p[20] = Type;
    p[24] = static_cast<uint8_t>(Id >> 8);
    p[25] = static_cast<uint8_t>(Id);
    p[26] = static_cast<uint8_t>(Seq >> 8);
    p[27] = static_cast<uint8_t>(Seq);
    return p;
}

TEST_F(ProbeList, PingRepliesMatchSenderIdAndSequence)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    QN_PROBE_OBJECT_LIST_NODE *o = NewObject("p");
    QN_PROBE_PROTOCOL_LIST_NODE *t = NewTask(o, QN_PROBE_PROTO_ICMP_PING, fds[0]);
    t->DstIp = 0x0A000002;
    t->ProbeAddrType = QN_NET_ADDR_IPV4;
    t->IcmpPingConf.PerPktTimeOut = 500000;
    ASSERT_EQ(_QN_InitProbePingTaskResult(&t->IcmpPingResult), 0);
    ASSERT_EQ(QN_AddProbeEventMap(t), 0);
    QN_AddProbeObjectNode(o);
    const uint64_t now = NowUs();
    AddPending<QN_AGENT_PROBE_PING_PKT_NODE>(t->IcmpPingResult.Head, 6, now - 2000000); // expired
    AddPending<QN_AGENT_PROBE_PING_PKT_NODE>(t->IcmpPingResult.Head, 5, now - 1000);
    AddPending<QN_AGENT_PROBE_PING_PKT_NODE>(t->IcmpPingResult.Head, 7, now);
    const uint16_t id = static_cast<uint16_t>(fds[0]);

    struct Step {
        const char *Name;
        QN_SOCKET Fd;
        std::vector<uint8_t> Pkt;
        uint32_t From;
        QN_ERR_T Want;
        uint32_t Received;
        size_t Pending;
    };
    const Step steps[] = {
        {"another sender", fds[0], EchoReplyV4(id, 5), 0x0A000003, 0, 0, 3},
        {"another task's identifier", fds[0], EchoReplyV4(id + 1, 5), 0x0A000002, 0, 0, 3},
        {"unreachable from the target", fds[0], EchoReplyV4(id, 5, 3), 0x0A000002, -EINVAL, 0, 3},
        {"unknown descriptor", 9999, EchoReplyV4(id, 5), 0x0A000002, -ENOENT, 0, 3},
        {"answer to 5 drops expired 6", fds[0], EchoReplyV4(id, 5), 0x0A000002, 0, 1, 1},
        {"duplicate of 5", fds[0], EchoReplyV4(id, 5), 0x0A000002, 0, 1, 1},
        {"late answer to 6", fds[0], EchoReplyV4(id, 6), 0x0A000002, 0, 1, 1},
        {"answer to 7", fds[0], EchoReplyV4(id, 7), 0x0A000002, 0, 2, 0},
    };
    for (const auto &s : steps) {
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(s.From);
        EXPECT_EQ(QN_ProbeEventUpdatePingResult(s.Fd, s.Pkt.data(), s.Pkt.size(), &from, nullptr), s.Want) << s.Name;
        EXPECT_EQ(t->IcmpPingResult.PktRecvCnt, s.Received) << s.Name;
        EXPECT_EQ((Pending<QN_AGENT_PROBE_PING_PKT_NODE>(t->IcmpPingResult.Head)), s.Pending) << s.Name;
    }
    EXPECT_GE(t->IcmpPingResult.MaxLatency, 1000u);
    close(fds[1]);
}

TEST_F(ProbeList, DnsRepliesMatchById)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    QN_PROBE_OBJECT_LIST_NODE *o = NewObject("d");
    QN_PROBE_PROTOCOL_LIST_NODE *t = NewTask(o, QN_PROBE_PROTO_DNS, fds[0]);
    t->DNSConf.PerPktTimeOut = 500000;
    ASSERT_EQ(_QN_InitProbeDNSTaskResult(&t->DNSResult), 0);
    ASSERT_EQ(QN_AddProbeEventMap(t), 0);
    QN_AddProbeObjectNode(o);
    const uint64_t now = NowUs();
    AddPending<QN_AGENT_PROBE_DNS_PKT_NODE>(t->DNSResult.Head, 0x1111, now - 2000000, 23);
    AddPending<QN_AGENT_PROBE_DNS_PKT_NODE>(t->DNSResult.Head, 0x1234, now - 100, 23);
    // NXDOMAIN for ab.cd, id 0x1234.
    std::vector<uint8_t> nx = {0x12, 0x34, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 2, 'c', 'd', 0, 0, 1, 0, 1};
    std::vector<uint8_t> late = nx;
    late[0] = 0x11;
    late[1] = 0x11;
    struct Step {
        const char *Name;
        QN_SOCKET Fd;
        std::vector<uint8_t> Pkt;
        QN_ERR_T Want;
        uint32_t Received;
        size_t Pending;
    };
    const Step steps[] = {
        {"15 bytes", fds[0], std::vector<uint8_t>(nx.begin(), nx.begin() + 15), -EINVAL, 0, 2},
        {"unknown descriptor", 9999, nx, -ENOENT, 0, 2},
        {"late reply is not counted", fds[0], late, 0, 0, 1},
        {"NXDOMAIN counts", fds[0], nx, 0, 1, 0},
        {"second reply with that id", fds[0], nx, 0, 1, 0},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(QN_ProbeEventUpdateDNSResult(s.Fd, s.Pkt.data(), s.Pkt.size()), s.Want) << s.Name;
        EXPECT_EQ(t->DNSResult.PktRecvCnt, s.Received) << s.Name;
        EXPECT_EQ((Pending<QN_AGENT_PROBE_DNS_PKT_NODE>(t->DNSResult.Head)), s.Pending) << s.Name;
    }
    EXPECT_EQ(t->DNSResult.DnsPkt[0].Success, 1u);
    EXPECT_EQ(t->DNSResult.DnsPkt[0].ErrorCode, 3u);
    EXPECT_GE(t->DNSResult.LatencySum, 100u);
    EXPECT_LT(t->DNSResult.LatencySum, 500000u) << "the reply came at once";
    close(fds[1]);
}

// The agent log at info level, as text.
std::mutex s_LogLock;
std::string s_Log;
void LogValist(const char *, uint8_t, const char *Format, va_list Args)
{
    char line[2048];
    vsnprintf(line, sizeof(line), Format, Args);
    std::lock_guard<std::mutex> g(s_LogLock);
    s_Log += line;
}
void Log(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    LogValist(Tag, Level, Format, ap);
    va_end(ap);
}

// Every answer record of every reply is ordinary: nothing of it reaches the log at info level.
TEST(ProbeDnsReply, AnswerRecordsAreNoErrors)
{
    QN_AgentLogDtor();
    ASSERT_EQ(QN_AgentCustomLogCtor(Log, LogValist, nullptr), 0);
    QN_AgentLogSetLevel(QN_LOG_LEVEL_INFO);
    // ab.cd, id 0x1234, one A record 10.0.0.7.
    const std::vector<uint8_t> reply = {0x12, 0x34, 0x81, 0x80, 0,   1, 0,  1, 0, 0,  0,    0,    2,
                                        'a',  'b',  2,    'c',  'd', 0, 0,  1, 0, 1,  0xc0, 0x0c, 0,
                                        1,    0,    1,    0,    0,   0, 60, 0, 4, 10, 0,    0,    7};
    QN_AGENT_PROBE_DNS_RESULT r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(QN_UpdateCurrentDNSResult(&r, 120, reply.data(), reply.size(), 23), 0);
    EXPECT_EQ(r.DnsPkt[0].RecvIpCount, 1u);
    EXPECT_EQ(r.DnsPkt[0].ResIpv4[0], 0x0a000007u);
    QN_AgentLogDtor();
    std::lock_guard<std::mutex> g(s_LogLock);
    EXPECT_EQ(s_Log.find("rdata type"), std::string::npos) << s_Log;
}

} // namespace
