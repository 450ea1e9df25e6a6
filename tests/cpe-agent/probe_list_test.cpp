// The probe client's object list and event map: lookups by sole id and descriptor, fetch and
// release, and a release of the whole list that never waits for a timer handler while holding
// the list lock (a handler that reports takes that lock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "tests/common/qn_test_common.h"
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
    QN_AddProbeObjectNode(o);
    QN_ReleaseProbeObjectList();
    EXPECT_FALSE(QN_IsProbeObjectExist("m"));
    EXPECT_NE(fcntl(fds[0], F_GETFD), 0) << "the task's socket is closed";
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
