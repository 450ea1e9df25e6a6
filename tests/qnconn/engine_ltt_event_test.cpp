// What the engines report about their tunnels, as the connections see it: a fake connection
// layer (connections with real LTT sets, a controlled clock, recorded notices and LTT
// operations) behind the event handling, and the real work queue between the engine's callback
// and the handling.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/qn_engineltt.h"
#include "qnconn/qn_engineltt_event.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/log_capture.h"

namespace {

// The same 5 is the top byte of both connection ids below, and the NetId operation of FakeOps
// returns it.
constexpr uint8_t kNetId = 5;
// The recovery check takes an id in three parts: 0x05A00123 splits into net id 5 (top byte), 5
// (bits 21 to 23) and 0x123 (the low 21 bits).
constexpr uint32_t kConn = 0x05A00123, kBuddy = 0x05A00456;

// The set is one calloc block with its entries at the end, sized at run time, so it has to go back
// through free and not delete.
struct SetDeleter {
    void operator()(QN_ENG_LTT_CFG *S) const { free(S); }
};

// Stands for one connection of the connection layer. The handler reaches it through the opaque
// pointer that Lookup_RCU returns, and the operations of FakeOps read and change it, so a test can
// look here for what an event did.
struct FakeConn {
    // What Facts copies out. The set and the marks are filled in on that copy, so F.Set and
    // F.Marks in here stay empty.
    QN_ENG_LTT_CONN_FACTS F = {};
    // A one-shot mark: ExceedLimitMark returns true for the call that sets it and false
    // afterwards. PmtuReported works the same way.
    bool LimitReported = false;
    std::unique_ptr<QN_ENG_LTT_CFG, SetDeleter> Set;
    uint8_t OutQ = QN_ENG_LTT_OUTQ_CLEAR;
    uint32_t OutQLen = 0;
    std::vector<uint32_t> Arms; // notice timer arms (0: the re-send time)
    bool PmtuReported = false;
    uint32_t PmtuIgnored = 0;
    // Handed to the handler by pointer, not by value, so what it writes here is still there at the
    // next event of the connection.
    QN_CONN_LTT_MARKS Marks = {};
};

// One recorded notice. TransNotify has no connection id to record and reuses the fields: Id holds
// the peer port and SessionId the policy.
struct Sent {
    uint32_t Id;
    uint8_t Type;
    uint32_t Value, SessionId, BuddyId;
};

// Notify takes it because it can run on the work queue's thread while a test polls the size of
// g_Sent.
std::mutex g_Lock;
// A map keeps its elements in place when others are inserted, so references returned by Conn and
// pointers returned by Lookup_RCU hold until the element is erased or the map cleared.
std::map<uint32_t, FakeConn> g_Conns;
std::vector<Sent> g_Sent;
std::vector<std::string> g_LttOps;
std::vector<uint8_t> g_PendStates; // the connection's state whenever a notice number is drawn
// The clock that NowMs reads. It moves when a test changes it, so time limits are checked to the
// millisecond without waiting.
uint64_t g_Now = 1000000;
// What CreateSlaveWait returns: 0 is an engine that made the slave, a negative error one that did
// not.
int g_SlaveResult = 0;

// Callers with fewer than three values leave the rest at 0; printf ignores arguments its format
// does not use. Output is cut at 95 characters.
std::string Fmt(const char *F, uint32_t A, uint32_t B = 0, uint32_t C = 0)
{
    char b[96];
    snprintf(b, sizeof(b), F, A, B, C);
    return b;
}

// The lambdas capture nothing, so all they record has to live in the globals above or in the
// FakeConn passed to them. Each call returns a fresh table, and installing it with
// QN_EngineLttEventOpsSet starts the handler's rate limits anew.
QN_ENG_LTT_EVENT_OPS FakeOps()
{
    QN_ENG_LTT_EVENT_OPS o = {};
    o.Lookup_RCU = [](uint32_t Id) -> void * {
        auto it = g_Conns.find(Id);
        return it == g_Conns.end() ? nullptr : &it->second;
    };
    o.Facts = [](void *C, QN_ENG_LTT_CONN_FACTS *Out) {
        FakeConn *c = static_cast<FakeConn *>(C);
        *Out = c->F;
        Out->Set = c->Set.get();
        Out->Marks = &c->Marks;
    };
    // Written into F, so the next Facts call already shows the new state, as does a NoticePend
    // that follows.
    o.StateUpdate = [](void *C, uint8_t S) {
        static_cast<FakeConn *>(C)->F.State = S;
        return 0;
    };
    // Records the state before it draws the number, which lets a test check that the state was
    // changed first. With a counter of 4 the number returned is 5.
    o.NoticePend = [](void *C) {
        FakeConn *c = static_cast<FakeConn *>(C);
        g_PendStates.push_back(c->F.State);
        return ++c->F.NoticeCounter;
    };
    o.NoticeTimerArm = [](void *C, uint32_t Ms) {
        static_cast<FakeConn *>(C)->Arms.push_back(Ms);
        return 0;
    };
    o.OutQueueSet = [](void *C, uint8_t S, uint32_t Len) {
        FakeConn *c = static_cast<FakeConn *>(C);
        // The earlier state is the caller's answer to whether a clear has to be announced: PENDING
        // means nobody was told yet, REPORTED that a notice went out.
        const uint8_t before = c->OutQ;
        // The state moves from CLEAR to something else or back to CLEAR, but not between PENDING
        // and REPORTED. A further congestion event therefore leaves REPORTED as it is, and the
        // later clear is still announced. The length is updated either way.
        if (S == QN_ENG_LTT_OUTQ_CLEAR || before == QN_ENG_LTT_OUTQ_CLEAR)
            c->OutQ = S;
        c->OutQLen = Len;
        return before;
    };
    o.Notify = [](uint32_t Id, uint8_t Type, uint8_t, uint32_t Value, uint32_t Sess, uint32_t Buddy) {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Sent.push_back({Id, Type, Value, Sess, Buddy});
        return 0;
    };
    o.PmtuIgnoredNotify = [](uint32_t Id, uint32_t Value) {
        g_Sent.push_back({Id, QNC_NOTIFY_LTT_PMTU_IGNORED, Value, 0, 0});
        return 0;
    };
    o.PmtuIgnoredCount = [](void *C) { static_cast<FakeConn *>(C)->PmtuIgnored++; };
    // Marking and asking are one step: true comes back once, for the first caller, and that caller
    // sends the notice.
    o.PmtuIgnoredReportMark = [](void *C) {
        FakeConn *c = static_cast<FakeConn *>(C);
        const bool was = c->PmtuReported;
        c->PmtuReported = true;
        return !was;
    };
    o.FlowPmtuIgnoredSet = [](uint32_t FlowId, uint32_t) { g_LttOps.push_back(Fmt("pmtu-ignored flow %u", FlowId)); };
    o.FlowSetForceFrag = [](uint32_t FlowId, uint32_t) { g_LttOps.push_back(Fmt("force-frag flow %u", FlowId)); };
    o.NetId = [] { return kNetId; };
    o.NowMs = [] { return g_Now; };
    // Leaves the entry in CREATING, as an engine that has accepted the request but not yet set up
    // the tunnel. A test sends the ESTABLISHED event itself when it wants the entry Created.
    o.LttCreate = [](QN_ENG_LTT_CFG *, QN_LTT_TUN_INFO *E, uint32_t, uint32_t, uint8_t) {
        g_LttOps.push_back(Fmt("create %x port %x", E->LttTid, E->SrcPort));
        E->Flags = static_cast<uint8_t>((E->Flags & ~QN_ENG_LTT_STATE_MASK) | QN_ENG_LTT_STATE_CREATING);
        return 0;
    };
    // Clearing the state bits puts the entry in IDLE. The other flags stay, so a test can see
    // whether the handling code forgets old trouble by itself.
    o.LttDelete_NL = [](QN_ENG_LTT_CFG *, QN_LTT_TUN_INFO *E, bool) {
        g_LttOps.push_back(Fmt("delete %x", E->LttTid));
        E->Flags = static_cast<uint8_t>(E->Flags & ~QN_ENG_LTT_STATE_MASK);
    };
    // Goes over both halves, since the entries of the TCP and the NON-TCP half lie one after the
    // other in a single array.
    o.LttDeleteAll = [](QN_ENG_LTT_CFG *S, bool) {
        g_LttOps.push_back("delete all");
        for (uint32_t i = 0; i < uint32_t(S->TcpTunNum) + S->UdpTunNum; i++)
            S->Entry[i].Flags = static_cast<uint8_t>(S->Entry[i].Flags & ~QN_ENG_LTT_STATE_MASK);
    };
    // Records the engine and both ports before it returns the configured result, so a refused
    // slave still counts as tried.
    o.CreateSlaveWait = [](uint8_t EngineId, const ORV_LTT_SRL *Srl) {
        g_LttOps.push_back(
            Fmt("slave engine %u port %x/%x", EngineId, Srl->Params.FlowKey.SrcPort, Srl->Params.FlowKey.DstPort));
        return g_SlaveResult;
    };
    // A create request is reduced to the connection id it names, a plain 32-bit number.
    o.RequestConnId = [](const void *Request) { return *static_cast<const uint32_t *>(Request); };
    o.ExceedLimitMark = [](void *C) {
        FakeConn *c = static_cast<FakeConn *>(C);
        const bool was = c->LimitReported;
        c->LimitReported = true;
        return !was;
    };
    o.TransConnCreate = [](const QN_TRANS_CONN_TUPLE *T, uint32_t PolicyId) {
        g_LttOps.push_back(Fmt("trans create %x:%u policy %u", *reinterpret_cast<const uint32_t *>(T->LocalIp),
                               T->LocalPort, PolicyId));
        return PolicyId == 666 ? -1 : 0;
    };
    o.TransConnDestroy = [](const QN_TRANS_CONN_TUPLE *T) {
        g_LttOps.push_back(Fmt("trans destroy %x:%u", *reinterpret_cast<const uint32_t *>(T->LocalIp), T->LocalPort));
    };
    o.TransNotify = [](uint8_t Type, const QN_TRANS_CONN_TUPLE *T, uint32_t Value, uint32_t PolicyId) {
        g_Sent.push_back({T->PeerPort, Type, Value, PolicyId, 0});
        return 0;
    };
    return o;
}

// Gives each test an empty connection layer and a known time. Most tests build connections with
// Conn, feed events through Event on their own thread and then compare the connection, g_Sent and
// g_LttOps with what they expect.
class LttEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The events are handled directly on this thread, which therefore has to be known to RCU
        // before the first lookup.
        QN_RcuEnsureThreadRegistered();
        g_Conns.clear();
        g_Sent.clear();
        g_LttOps.clear();
        g_SlaveResult = 0;
        g_Now = 1000000;
        const QN_ENG_LTT_EVENT_OPS o = FakeOps();
        QN_EngineLttEventOpsSet(&o);
        // The recovery time is a process-wide setting that some tests change, so TearDown puts
        // this value back for the tests that follow.
        savedTimeout = g_LttRecoverTimeoutJiffies.load();
    }
    void TearDown() override
    {
        // The operations are withdrawn before the connections they hand out are destroyed below.
        QN_EngineLttEventOpsSet(nullptr);
        g_LttRecoverTimeoutJiffies.store(savedTimeout);
        g_Conns.clear();
    }
    // A connection in State whose set has Tcp and Udp LTTs, all in EntryState.
    FakeConn &Conn(uint32_t Id, uint8_t Tcp, uint8_t Udp, uint32_t EntryState, uint8_t State = QNCONN_STATE_CONNECTED)
    {
        // An existing connection is reused: the set and the fields assigned below are replaced,
        // but the rest, such as the notice counter, the buddy and the one-shot marks, is kept.
        // Tests whose rows must not see that clear g_Conns or set the field again.
        FakeConn &c = g_Conns[Id];
        // The memory is zeroed and has room for the entries of both halves. Replacing the pointer
        // frees the set of an earlier call, so pointers and references into that one end here.
        c.Set.reset(static_cast<QN_ENG_LTT_CFG *>(calloc(1, QN_EngLttCfgSize(Tcp + Udp))));
        EXPECT_EQ(0, QN_EngLttInitCfg(Id, c.Set.get(), 0, 0x0100000a, 0x0200000a, nullptr, nullptr, 0x4500, 0x4500, Tcp,
                                      Udp));
        // The state is added to the flags that the initialisation set, so marks such as MASTER on
        // the first entry of the half survive.
        for (uint32_t i = 0; i < uint32_t(Tcp) + Udp; i++)
            c.Set->Entry[i].Flags = static_cast<uint8_t>(c.Set->Entry[i].Flags | EntryState);
        c.F.State = State;
        // Differs from connection to connection, so a notice that carries the wrong connection's
        // session is noticed.
        c.F.SessionId = Id ^ 0x5E55;
        c.F.CryptoReady = true;
        c.F.VpnId = 9;
        return c;
    }
    // Links the two in both directions. Both have to exist already: the index operator would
    // otherwise insert a connection without a set.
    void Pair()
    {
        g_Conns[kConn].F.BuddyId = kBuddy;
        g_Conns[kBuddy].F.BuddyId = kConn;
    }
    // Handles one event of the tunnel with id Tid directly (as the work item would).
    int Event(uint32_t Tid, ORV_LTT_STATUS Status, ORV_LTT_SLA Sla = ORV_LTT_SLA_NONE, uint16_t Port = 0,
              uint16_t Emtu = 1400, bool SrlFailed = false, QN_OPAQUE_PACKET *Packet = nullptr)
    {
        // Zeroed first, so whatever is not assigned below reaches the handler as 0.
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.OpaquePacket = Packet;
        ev.Info.Cfg.TunnelId = Tid;
        ev.Info.Status = Status;
        ev.Info.SlaEvents = Sla;
        // Source and destination port are the same, and the exported form below gets the same
        // port, so the master's report and its export agree.
        ev.Info.FlowKey.SrcPort = ev.Info.FlowKey.DstPort = Port;
        ev.Info.EffectiveMtu = Emtu;
        // An arbitrary length that can be recognised later: the notice for a cleared out queue has
        // to carry it.
        ev.Info.OutQueueLen = 77;
        ev.Srl.Params.FlowKey.SrcPort = ev.Srl.Params.FlowKey.DstPort = Port;
        ev.SrlFailed = SrlFailed ? 1 : 0;
        return _QN_Lttv2EventHandle(&ev);
    }
    // The index byte takes the low 8 bits and the connection id moves up by 8, which pushes its
    // top byte, the net id, out of the 32 bits: 0x05A00123 with index 0x40 gives 0xA0012340. Bytes
    // from 0x00 name TCP tunnels, those from 0x40 the NON-TCP ones.
    static uint32_t Tid(uint32_t ConnId, uint32_t IndexByte) { return ConnId * 256u + IndexByte; }
    static QN_LTT_TUN_INFO &Entry(uint32_t ConnId, uint32_t I) { return g_Conns[ConnId].Set->Entry[I]; }
    std::vector<uint8_t> Types()
    {
        std::vector<uint8_t> v;
        for (const Sent &s : g_Sent)
            v.push_back(s.Type);
        return v;
    }

    uint64_t savedTimeout = 0;
};

// Both ends belong to the window: 5 and 10 are inside 5 to 10, while 4 and 11 are not. When the
// end lies before the start, as in 100 to 3, the window runs over the wrap, so 150 and 2 are
// inside and 50 is outside.
TEST(LttEventTime, Sections)
{
    struct Row {
        uint64_t Now, Start, End;
        bool In;
    } rows[] = {
        {5, 5, 10, true},    {10, 5, 10, true},   {11, 5, 10, false},
        {4, 5, 10, false},   {5, 5, 5, false}, // an empty window holds nothing
        {2, 100, 3, true},                     // a window that wraps
        {150, 100, 3, true}, {50, 100, 3, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.In, QN_IsTimeInSection(r.Now, r.Start, r.End)) << r.Now << " " << r.Start << " " << r.End;
}

TEST_F(LttEvents, MastersMakeTheirSlavesAndTheLastHalfBringsTheConnectionUp)
{
    // Entries 0 to 3 are the TCP half with its master at 0, and entry 4 is the single NON-TCP
    // tunnel.
    Conn(kConn, 4, 1, QN_ENG_LTT_STATE_CREATING);
    // The TCP master on its own ports: three slaves follow on the next ports, each on its engine.
    ASSERT_EQ(0, Event(Tid(kConn, 0x00), ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, 0x4500, 1392));
    const std::vector<std::string> slaves = {"slave engine 0 port 4501/4501", "slave engine 0 port 4502/4502",
                                             "slave engine 0 port 4503/4503"};
    EXPECT_EQ(slaves, g_LttOps);
    // The slaves get no ESTABLISHED event of their own: a successful CreateSlaveWait is enough to
    // make them Created, with the next port each and the master's MTU of 1392.
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(QN_ENG_LTT_STATE_CREATED, QN_EngLttState(&Entry(kConn, i))) << i;
        EXPECT_EQ(0x4500 + i, Entry(kConn, i).SrcPort) << i;
        EXPECT_EQ(1392, Entry(kConn, i).EffectiveMtu) << i;
    }
    EXPECT_TRUE(g_Sent.empty()) << "the NON-TCP half is not up yet";
    EXPECT_EQ(QNCONN_STATE_CONNECTED, g_Conns[kConn].F.State);

    // This half has no slaves, so its master alone completes it. With both halves Created the
    // connection goes UP.
    ASSERT_EQ(0, Event(Tid(kConn, 0x40), ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, 0x4540));
    EXPECT_EQ(QNCONN_STATE_UP, g_Conns[kConn].F.State);
    ASSERT_EQ(1u, g_Sent.size());
    EXPECT_EQ(QNC_NOTIFY_CONN_UP, g_Sent[0].Type);
    EXPECT_EQ(1u, g_Sent[0].Value) << "the notice counter";
    EXPECT_EQ(kConn ^ 0x5E55, g_Sent[0].SessionId);
    EXPECT_EQ(0, g_Conns[kConn].Set->Flags & QN_ENG_LTT_CFG_FLAG_CREATING);

    // A late repeat finds the master Created: old news.
    g_Sent.clear();
    // Returns 0 because a repeat is not an error. Without the check of the entry's state it would
    // start the slaves again and send a second notice.
    EXPECT_EQ(0, Event(Tid(kConn, 0x00), ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, 0x4500));
    EXPECT_TRUE(g_Sent.empty());
}

// The master itself is established in each row, so it stays Created, while the slave stays in
// Creating and keeps the connection from going UP. A failed export is found before any slave is
// tried; a refusal by the engine is translated to the deserialize error, but a missing engine is
// passed on as it is.
TEST_F(LttEvents, SlavesThatCannotBeMadeLeaveTheConnectionConnected)
{
    struct Row {
        const char *Name;
        bool SrlFailed;
        int SlaveResult;
        int Want;
        size_t SlavesTried;
    } rows[] = {
        {"the master could not be exported", true, 0, -QN_ERR_ENGINE_LTT_SERIALIZE_FAILED, 0},
        {"the engine refused the slave", false, -QN_ERR_ENGINE_EVENT_FAILED, -QN_ERR_ENGINE_LTT_DESERIALIZE_FAILED, 1},
        {"no engine for the slave", false, -QN_ERR_NOENGINE, -QN_ERR_NOENGINE, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        g_LttOps.clear();
        g_Sent.clear();
        // Builds a new set for each row, because the previous row left the master Created and its
        // ESTABLISHED would then be ignored.
        Conn(kConn, 2, 0, QN_ENG_LTT_STATE_CREATING);
        g_SlaveResult = r.SlaveResult;
        EXPECT_EQ(r.Want,
                  Event(Tid(kConn, 0), ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, 0x4500, 1400, r.SrlFailed));
        EXPECT_EQ(r.SlavesTried, g_LttOps.size());
        EXPECT_EQ(QN_ENG_LTT_STATE_CREATED, QN_EngLttState(&Entry(kConn, 0)));
        EXPECT_EQ(QN_ENG_LTT_STATE_CREATING, QN_EngLttState(&Entry(kConn, 1)));
        EXPECT_EQ(QNCONN_STATE_CONNECTED, g_Conns[kConn].F.State);
        EXPECT_TRUE(g_Sent.empty());
    }
}

// Tunnels that stop answering are flagged one by one, and the connection goes down with the last
// of them. With a buddy both connections go DOWN, and each gets the duplicate-connection notice in
// place of the plain one.
TEST_F(LttEvents, TheLastLttToStopAnsweringTakesTheConnectionDown)
{
    struct Row {
        const char *Name;
        bool Buddy;
        std::vector<uint8_t> Want;
    } rows[] = {
        {"alone", false, {QNC_NOTIFY_CONN_DOWN}},
        {"with a buddy", true, {QNC_NOTIFY_SPEC_DUPCONN_DOWN, QNC_NOTIFY_SPEC_DUPCONN_DOWN}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        g_Sent.clear();
        g_LttOps.clear();
        g_PendStates.clear();
        Conn(kConn, 1, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
        // The two counters start apart, 4 here and 10 for the buddy, so the numbers 5 and 11 below
        // show that each notice drew from its own connection.
        g_Conns[kConn].F.NoticeCounter = 4;
        if (r.Buddy) {
            Conn(kBuddy, 1, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
            g_Conns[kBuddy].F.NoticeCounter = 10;
            Pair();
        }
        g_Now = 2000000;
        EXPECT_EQ(0, Event(Tid(kConn, 0x00), ORV_LTT_STATUS_N_NO_RSP));
        EXPECT_TRUE(Entry(kConn, 0).Flags & QN_LTT_TUN_FLAG_RTO);
        EXPECT_EQ(2000000u, Entry(kConn, 0).ProblemSince);
        EXPECT_TRUE(g_Sent.empty()) << "one LTT still answers";

        g_Now += 700;
        EXPECT_EQ(0, Event(Tid(kConn, 0x40), ORV_LTT_STATUS_N_NO_RSP));
        EXPECT_EQ(0, Entry(kConn, 1).Flags & QN_LTT_TUN_FLAG_RTO) << "the last one's flag is cleared";
        // One deletion is expected in both rows: the buddy goes DOWN without a second one being
        // recorded.
        EXPECT_EQ(std::vector<std::string>{"delete all"}, g_LttOps);
        EXPECT_EQ(QNCONN_STATE_DOWN, g_Conns[kConn].F.State);
        EXPECT_EQ(r.Want, Types());
        // Each number is drawn once its connection is DOWN: the notice timer re-sends the state it
        // reads with the number it reads, and the new number beside UP would have the agent's
        // acknowledgement of it clear the pending DOWN.
        EXPECT_EQ(std::vector<uint8_t>(r.Buddy ? 2 : 1, QNCONN_STATE_DOWN), g_PendStates);
        ASSERT_FALSE(g_Sent.empty());
        EXPECT_EQ(kConn, g_Sent[0].Id);
        EXPECT_EQ(5u, g_Sent[0].Value);
        EXPECT_EQ(kConn ^ 0x5E55, g_Sent[0].SessionId);
        if (r.Buddy) {
            // The buddy's notice speaks for the buddy: its id, counter and its own session.
            EXPECT_EQ(kBuddy, g_Sent[1].Id);
            EXPECT_EQ(11u, g_Sent[1].Value);
            EXPECT_EQ(kBuddy ^ 0x5E55, g_Sent[1].SessionId);
            EXPECT_EQ(kConn, g_Sent[1].BuddyId);
            EXPECT_EQ(QNCONN_STATE_DOWN, g_Conns[kBuddy].F.State);
        }
        // Removes the buddy link and the counters, which Conn would otherwise carry over into the
        // next row.
        g_Conns.clear();
    }
}

TEST_F(LttEvents, EventsOfAnOlderTunnelAreIgnored)
{
    Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
    // The recreation bit is the one thing that tells a tunnel from the one it replaced at the same
    // index. Flipping it gives an id that finds the entry but does not match the id stored there.
    const uint32_t oldTid = Tid(kConn, 0) ^ QN_LTT_TID_RECREATE;
    // The same event with the current id would take the connection down, as later tests do with
    // DESTROYED.
    EXPECT_EQ(0, Event(oldTid, ORV_LTT_STATUS_DESTROYED));
    EXPECT_TRUE(g_Sent.empty());
    EXPECT_TRUE(g_LttOps.empty());
    EXPECT_EQ(QNCONN_STATE_UP, g_Conns[kConn].F.State);
    // Trouble reports for an LTT that is not Created change nothing either.
    Entry(kConn, 0).Flags =
        static_cast<uint8_t>((Entry(kConn, 0).Flags & ~QN_ENG_LTT_STATE_MASK) | QN_ENG_LTT_STATE_CREATING);
    EXPECT_EQ(0, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_LONG_0WIN));
    EXPECT_EQ(0u, Entry(kConn, 0).ProblemSince);
    // Unknown ones are refused, and events of unknown connections or entries are dropped.
    EXPECT_EQ(-QN_ERR_ENGINE_EVENT_FAILED, Event(Tid(kConn, 0), 19));
    EXPECT_EQ(-QN_ERR_ENGINE_EVENT_FAILED, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_SLA, 3));
    EXPECT_EQ(0, Event(Tid(0x05A00999, 0), ORV_LTT_STATUS_N_RST));
    EXPECT_EQ(0, Event(Tid(kConn, 0x07), ORV_LTT_STATUS_N_RST)) << "an index the half does not have";
    EXPECT_TRUE(g_Sent.empty());
}

// Each row sends the same event twice, Gap milliseconds apart. A limited kind gives one notice at
// 999 and two at 1001; the others give two even at 10. For the path MTU the value also matters:
// 999 is reported, 1000 is not.
TEST_F(LttEvents, RateLimitedNoticesGoAtMostOnceASecond)
{
    struct Row {
        ORV_LTT_STATUS Status;
        ORV_LTT_SLA Sla;
        uint16_t Emtu;
        uint64_t Gap;
        std::vector<uint8_t> Want;
    } rows[] = {
        {ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, 1400, 500, {QNC_NOTIFY_TUNNEL_SLA_RTO}},
        {ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, 1400, 1500, {QNC_NOTIFY_TUNNEL_SLA_RTO, QNC_NOTIFY_TUNNEL_SLA_RTO}},
        {ORV_LTT_STATUS_N_MALFORMED, ORV_LTT_SLA_NONE, 1400, 999, {QNC_NOTIFY_TUNNEL_MALFORMED}},
        {ORV_LTT_STATUS_N_EXIST_ID,
         ORV_LTT_SLA_NONE,
         1400,
         1001,
         {QNC_NOTIFY_TUNNEL_EXIST_ID, QNC_NOTIFY_TUNNEL_EXIST_ID}},
        {ORV_LTT_STATUS_N_NO_RESOURCE, ORV_LTT_SLA_NONE, 1400, 10, {QNC_NOTIFY_TUNNEL_NO_RESOURCE}},
        {ORV_LTT_STATUS_N_PMTU, ORV_LTT_SLA_NONE, 999, 400, {QNC_NOTIFY_TUNNEL_PMTU}},
        {ORV_LTT_STATUS_N_PMTU, ORV_LTT_SLA_NONE, 1000, 2000, {}}, // not below the warning value
        // Not limited.
        {ORV_LTT_STATUS_N_RST, ORV_LTT_SLA_NONE, 1400, 10, {QNC_NOTIFY_TUNNEL_RST, QNC_NOTIFY_TUNNEL_RST}},
        {ORV_LTT_STATUS_N_CONFLICT,
         ORV_LTT_SLA_NONE,
         1400,
         10,
         {QNC_NOTIFY_TUNNEL_CONFLICT, QNC_NOTIFY_TUNNEL_CONFLICT}},
        {ORV_LTT_STATUS_N_BAD_3WHS,
         ORV_LTT_SLA_NONE,
         1400,
         10,
         {QNC_NOTIFY_TUNNEL_BAD_3WHS, QNC_NOTIFY_TUNNEL_BAD_3WHS}},
        {ORV_LTT_STATUS_N_UNEXPECTED,
         ORV_LTT_SLA_NONE,
         1400,
         10,
         {QNC_NOTIFY_TUNNEL_UNEXPECTED, QNC_NOTIFY_TUNNEL_UNEXPECTED}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.Status << " gap " << r.Gap);
        const QN_ENG_LTT_EVENT_OPS o = FakeOps();
        QN_EngineLttEventOpsSet(&o); // forgets the previous row's times
        Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
        g_Sent.clear();
        // Moves the clock well past the one-second limit before the first event of the row.
        g_Now += 5000;
        EXPECT_EQ(0, Event(Tid(kConn, 0), r.Status, r.Sla, 0, r.Emtu));
        g_Now += r.Gap;
        EXPECT_EQ(0, Event(Tid(kConn, 0), r.Status, r.Sla, 0, r.Emtu));
        EXPECT_EQ(r.Want, Types());
        if (r.Status == ORV_LTT_STATUS_N_PMTU) {
            EXPECT_EQ(r.Emtu, Entry(kConn, 0).EffectiveMtu) << "always updated";
        }
    }
}

TEST_F(LttEvents, SlaCongestionAndTheOutQueue)
{
    // Built once for all rows, because each row goes on from the state the one before it left.
    // Their order matters: a clear is announced just when a congestion was reported earlier.
    FakeConn &c = Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
    // The low mark for the bandwidth. A congested tunnel is reported when the figure is below it:
    // 600 is silent, 400 is reported.
    c.F.OutBWLow = 500;
    struct Row {
        const char *Name;
        ORV_LTT_STATUS Status;
        ORV_LTT_SLA Sla;
        uint32_t Bw;
        std::vector<uint8_t> Want;
        uint8_t OutQAfter;
    } rows[] = {
        {"congested above the low mark", ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_CONGESTED, 600, {}, 0},
        {"congested below it", ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_CONGESTED, 400, {QNC_NOTIFY_TUNNEL_SLA_CONGESTED}, 0},
        {"still congested", ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_CONGESTED, 300, {}, 0},
        {"clear", ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_NONE, 700, {QNC_NOTIFY_TUNNEL_SLA_CONGESTED_CLEAR}, 0},
        {"clear again", ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_NONE, 700, {}, 0},
        {"out queue congested", ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_CONGESTED, 0, {}, QN_ENG_LTT_OUTQ_PENDING},
        {"cleared before it was reported", ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_NONE, 0, {}, QN_ENG_LTT_OUTQ_CLEAR},
        {"nothing to clear", ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_NONE, 0, {}, QN_ENG_LTT_OUTQ_CLEAR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        g_Sent.clear();
        c.Arms.clear();
        // The handler reads the figure through Facts, and the notice carries it as its value.
        c.F.BwFigure = r.Bw;
        EXPECT_EQ(0, Event(Tid(kConn, 0), r.Status, r.Sla));
        EXPECT_EQ(r.Want, Types());
        if (!r.Want.empty() && r.Status == ORV_LTT_STATUS_N_SLA) {
            EXPECT_EQ(r.Bw, g_Sent[0].Value);
        }
        EXPECT_EQ(r.OutQAfter, c.OutQ);
        if (r.OutQAfter == QN_ENG_LTT_OUTQ_PENDING) {
            EXPECT_EQ(std::vector<uint32_t>{1000}, c.Arms) << "the connection's timer reports it in a second";
        }
    }
    // Reported by the connection's timer, then cleared: notice 82 with the queue length.
    c.OutQ = QN_ENG_LTT_OUTQ_REPORTED;
    g_Sent.clear();
    EXPECT_EQ(0, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_NONE));
    ASSERT_EQ(std::vector<uint8_t>{QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR}, Types());
    EXPECT_EQ(77u, g_Sent[0].Value);
    EXPECT_EQ(QN_ENG_LTT_OUTQ_CLEAR, c.OutQ);
}

// The event's log line is whole with the widest values it shows.
TEST_F(LttEvents, EventLineIsWholeWithItsWidestValues)
{
    Conn(kConn, 1, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
    qntest::LogCapture log{QN_LOG_MOD_QNCONN};
    QN_ENG_LTT_EVENT ev = {};
    // The bit turns the first TCP index into the first index of the NON-TCP half. The event is
    // built by hand because Event leaves the in queue and the round-trip time at 0.
    ev.Info.Cfg.TunnelId = Tid(kConn, 0) | QN_LTT_TID_NON_TCP;
    ev.Info.Status = ORV_LTT_STATUS_N_SLA;
    ev.Info.SlaEvents = ORV_LTT_SLA_CONGESTED;
    ev.Info.InQueueLen = 4294967295u;
    ev.Info.OutQueueLen = 4294967294u;
    ev.Info.EffectiveMtu = 65535;
    // The smallest 32-bit value, written as a difference because 2147483648 on its own does not
    // fit an int. With its sign it is also the longest text the field can give.
    ev.Info.SRtt = -2147483647 - 1;
    EXPECT_EQ(0, _QN_Lttv2EventHandle(&ev));
    int found = 0;
    // The text looked for is the end of the line including the newline, so a line cut short by a
    // full buffer does not match.
    for (const std::string &l : log.Lines())
        if (l.find("-ltt(tid ") != std::string::npos && l.find("Engine-Event 4-SLA") != std::string::npos) {
            found++;
            EXPECT_NE(l.find(",SlaEvents 2-CONGESTED,Queue 4294967295/4294967294,EMtu 65535,SRtt -2147483648\n"),
                      std::string::npos)
                << l;
        }
    EXPECT_EQ(found, 1);
}

TEST_F(LttEvents, TroubleLongerThanTheRecoveryTimeRecreatesTheLttOnItsBackPort)
{
    // Compared with the test's clock: trouble that starts at t is due for recovery at t + 30000.
    g_LttRecoverTimeoutJiffies.store(30000);
    QN_ENG_LTT_CFG *set = Conn(kConn, 2, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP).Set.get();
    const uint64_t t = g_Now;
    // Index 1 is a slave, so the test can also check that the master is left alone.
    ASSERT_EQ(0, Event(Tid(kConn, 1), ORV_LTT_STATUS_N_LONG_0WIN));
    EXPECT_EQ(t, Entry(kConn, 1).ProblemSince);

    // The check queues nothing before the time is up, and once at or after it.
    ASSERT_EQ(0, QN_EngineLttEventInit());
    struct Row {
        uint64_t At;
        bool Queued;
    } rows[] = {{t + 29999, false}, {t + 30000, true}, {t + 31000, false}};
    for (const Row &r : rows) {
        g_Now = r.At;
        // Passes the connection id in its parts, here 5, 0x123 and 5. RECOVERING is set when the
        // request is queued and stays set, which keeps a later check from queuing a second one.
        QN_EngLttRecoverCheck(kNetId, kConn & 0x1FFFFF, (kConn >> 21) & 7, set);
        EXPECT_EQ(r.Queued, (Entry(kConn, 1).Flags & QN_LTT_TUN_FLAG_RECOVERING) != 0 && r.At == t + 30000) << r.At - t;
    }
    EXPECT_TRUE(Entry(kConn, 1).Flags & QN_LTT_TUN_FLAG_RECOVERING);

    // What the work item does with the request: the old LTT goes, the new one is made on the back
    // port with the recreation bit of its tunnel id flipped.
    QN_LTT_RECOVER_REQ req = {};
    // The request is made by hand and handled on this thread, so its effects can be compared right
    // after the call.
    req.ConnId = kConn;
    req.LttIndex = 1;
    req.IsTcp = 1;
    _LttRecoverProcess(&req);
    const uint32_t newTid = Tid(kConn, 0x01 | QN_LTT_TID_RECREATE);
    // The deletion has to come first and still name the old id. The back port of 0x4501 is 0x4521,
    // and the two change places: the old port is the back port for the next recreation.
    const std::vector<std::string> ops = {Fmt("delete %x", Tid(kConn, 1)), Fmt("create %x port %x", newTid, 0x4521)};
    EXPECT_EQ(ops, g_LttOps);
    EXPECT_EQ(0x4521, Entry(kConn, 1).SrcPort);
    EXPECT_EQ(0x4521, Entry(kConn, 1).DstPort);
    EXPECT_EQ(0x4501, Entry(kConn, 1).BackPort);
    EXPECT_EQ(newTid, Entry(kConn, 1).LttTid);

    // Its ESTABLISHED puts it back in service with its trouble forgotten; the master stays master.
    ASSERT_EQ(0, Event(newTid, ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, 0x4521, 1380));
    const QN_LTT_TUN_INFO &e = Entry(kConn, 1);
    EXPECT_EQ(QN_ENG_LTT_STATE_CREATED, QN_EngLttState(&e));
    EXPECT_EQ(0, e.Flags & (QN_LTT_TUN_FLAG_RTO | QN_LTT_TUN_FLAG_LONG0WIN | QN_LTT_TUN_FLAG_RECOVERING));
    EXPECT_EQ(0u, e.ProblemSince);
    EXPECT_EQ(1380, e.EffectiveMtu);
    EXPECT_TRUE(Entry(kConn, 0).Flags & QN_LTT_TUN_FLAG_MASTER);
    // An event of the LTT it replaced no longer reaches it.
    g_Sent.clear();
    // The id without the recreation bit belongs to the replaced tunnel. If it were accepted, the
    // late end of the old tunnel would take the working connection down.
    EXPECT_EQ(0, Event(Tid(kConn, 1), ORV_LTT_STATUS_DESTROYED));
    EXPECT_TRUE(g_Sent.empty());
    EXPECT_EQ(QN_ENG_LTT_STATE_CREATED, QN_EngLttState(&e));
    QN_EngineLttEventRelease();
}

// The connection comes back after its tunnels went down in trouble: the new tunnels start without
// the old ones' trouble.
TEST_F(LttEvents, NewTunnelsStartWithoutTheTroubleOfTheOldOnes)
{
    g_LttRecoverTimeoutJiffies.store(30000);
    ASSERT_EQ(0, QN_EngineLttEventInit());
    // Up again: the connection layer starts the tunnels (no engine answers here) and the engines
    // report the masters established.
    auto restart = [this](FakeConn &C) {
        C.F.State = QNCONN_STATE_CONNECTED;
        EXPECT_EQ(0, QN_EngLttCreate(C.Set.get(), kConn, 9, false, 0));
        // Drops what the start itself recorded, so the list afterwards holds just what the
        // establishment caused.
        g_LttOps.clear();
        g_Sent.clear();
        for (uint32_t half = 0; half < 2; half++) {
            // Entry 0 leads the TCP half, and the entry after the last TCP one leads the NON-TCP
            // half. The id and port are read from the entry and not computed, since an earlier
            // recreation may have changed both.
            const QN_LTT_TUN_INFO &m = Entry(kConn, half == 0 ? 0 : C.Set->TcpTunNum);
            EXPECT_EQ(0, Event(m.LttTid, ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, m.SrcPort));
        }
    };

    {
        SCOPED_TRACE("after every tunnel stopped answering");
        FakeConn &c = Conn(kConn, 1, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
        ASSERT_EQ(0, Event(Tid(kConn, 0x00), ORV_LTT_STATUS_N_NO_RSP));
        ASSERT_EQ(0, Event(Tid(kConn, 0x40), ORV_LTT_STATUS_N_NO_RSP));
        ASSERT_EQ(QNCONN_STATE_DOWN, c.F.State);
        restart(c);
        ASSERT_EQ(QNCONN_STATE_UP, c.F.State);
        // One new tunnel that does not answer for a while is one tunnel in trouble, not the last.
        g_Sent.clear();
        // The first entry lost its answer before the restart. Had its RTO flag survived, this
        // event would look like the last tunnel failing and take the connection down.
        EXPECT_EQ(0, Event(Tid(kConn, 0x40), ORV_LTT_STATUS_N_NO_RSP));
        EXPECT_EQ(QNCONN_STATE_UP, c.F.State);
        EXPECT_TRUE(g_Sent.empty());
        EXPECT_EQ(0, Entry(kConn, 0).Flags & QN_LTT_TUN_FLAG_RTO);
        EXPECT_EQ(0u, Entry(kConn, 0).ProblemSince);
        // Nor is the healthy one recreated by the recovery check.
        g_LttOps.clear();
        // Twice the recovery time: a start time left over from the old trouble would make the
        // healthy entry due for recreation.
        g_Now += 60000;
        QN_EngLttRecoverCheck(kNetId, kConn & 0x1FFFFF, (kConn >> 21) & 7, c.Set.get());
        EXPECT_EQ(0, Entry(kConn, 0).Flags & QN_LTT_TUN_FLAG_RECOVERING);
        g_Conns.clear();
    }
    {
        SCOPED_TRACE("after a recreation the connection did not live to see");
        FakeConn &c = Conn(kConn, 2, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
        c.F.RecoverEnabled = true;
        // This time the master is in trouble, so its recreation changes the port from which the
        // slave's port is counted.
        ASSERT_EQ(0, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_LONG_0WIN));
        g_Now += 30000;
        QN_EngLttRecoverCheck(kNetId, kConn & 0x1FFFFF, (kConn >> 21) & 7, c.Set.get());
        QN_LTT_RECOVER_REQ req = {};
        req.ConnId = kConn;
        req.LttIndex = 0;
        req.IsTcp = 1;
        _LttRecoverProcess(&req);
        ASSERT_EQ(QN_ENG_LTT_STATE_CREATING, QN_EngLttState(&Entry(kConn, 0)));
        // The WAN is gone: the new master never answers and the connection goes down.
        ASSERT_EQ(0, Event(Tid(kConn, 1), ORV_LTT_STATUS_DESTROYED));
        ASSERT_EQ(QNCONN_STATE_DOWN, c.F.State);
        // Starts with an entry 0 that still has its flipped id and its back port 0x4520, which is
        // why the slave below is expected on 0x4521.
        restart(c);
        // The master's establishment starts its slave again, and the connection is up.
        EXPECT_EQ(std::vector<std::string>{Fmt("slave engine 0 port %x/%x", 0x4521, 0x4521)}, g_LttOps);
        EXPECT_EQ(QNCONN_STATE_UP, c.F.State);
        EXPECT_EQ(std::vector<uint8_t>{QNC_NOTIFY_CONN_UP}, Types());
        g_Conns.clear();
    }
    QN_EngineLttEventRelease();
}

// A recovery request waits on the work queue; what happens to the tunnel meanwhile decides
// whether there is still anything to recreate.
TEST_F(LttEvents, ARecoveryRequestOutlivedByItsTroubleRecreatesNothing)
{
    g_LttRecoverTimeoutJiffies.store(30000);
    ASSERT_EQ(0, QN_EngineLttEventInit());
    // Meanwhile arrives between the queuing of the request and its handling. In the first row it
    // ends the trouble of the tunnel itself; in the second it hits the other half and takes all
    // tunnels with it.
    struct Row {
        const char *Name;
        ORV_LTT_STATUS Meanwhile;
        uint32_t OnIndexByte;
        uint8_t State; // the entry's state afterwards
    } rows[] = {
        {"the window opened again", ORV_LTT_STATUS_N_0WIN_RECOVERED, 0x00, QN_ENG_LTT_STATE_CREATED},
        {"the connection went down", ORV_LTT_STATUS_DESTROYED, 0x40, QN_ENG_LTT_STATE_IDLE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        FakeConn &c = Conn(kConn, 1, 1, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
        c.F.RecoverEnabled = true;
        ASSERT_EQ(0, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_LONG_0WIN));
        g_Now += 30000;
        QN_EngLttRecoverCheck(kNetId, kConn & 0x1FFFFF, (kConn >> 21) & 7, c.Set.get());
        ASSERT_TRUE(Entry(kConn, 0).Flags & QN_LTT_TUN_FLAG_RECOVERING);
        ASSERT_EQ(0, Event(Tid(kConn, r.OnIndexByte), r.Meanwhile));
        g_LttOps.clear();
        QN_LTT_RECOVER_REQ req = {};
        req.ConnId = kConn;
        req.IsTcp = 1;
        // The request carries no more than the connection, the index and the half, so the handling
        // has to look at the entry again. Acting on the request alone would recreate a healthy
        // tunnel or bring back one of a connection that is down.
        _LttRecoverProcess(&req);
        // The text after << is evaluated when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(g_LttOps.empty()) << g_LttOps.front();
        EXPECT_EQ(r.State, QN_EngLttState(&Entry(kConn, 0)));
        EXPECT_EQ(Tid(kConn, 0), Entry(kConn, 0).LttTid) << "still the tunnel it was";
        EXPECT_EQ(0x4500, Entry(kConn, 0).SrcPort);
        if (r.State == QN_ENG_LTT_STATE_CREATED) {
            EXPECT_EQ(0, Entry(kConn, 0).Flags & QN_LTT_TUN_FLAG_RECOVERING) << "a later trouble is checked again";
        }
        g_Conns.clear();
    }
    QN_EngineLttEventRelease();
}

// The start time belongs to the trouble now present. A repeat at 200 keeps the 100 of the first
// report, and 300 ends it and sets 0. At 500 the end of the other kind of trouble leaves LONG0WIN
// set but counts it from 500, so its recovery would be due later than from 400.
TEST_F(LttEvents, TroubleFlagsAndTheTimeSinceWhen)
{
    Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
    QN_LTT_TUN_INFO &e = Entry(kConn, 0);
    Conn(kBuddy, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP); // keeps the first one answering
    struct Row {
        ORV_LTT_STATUS Status;
        uint64_t At;
        uint8_t Flags;
        uint64_t Since;
    } rows[] = {
        {ORV_LTT_STATUS_N_LONG_0WIN, 100, QN_LTT_TUN_FLAG_LONG0WIN, 100},
        {ORV_LTT_STATUS_N_LONG_0WIN, 200, QN_LTT_TUN_FLAG_LONG0WIN, 100},
        {ORV_LTT_STATUS_N_0WIN_RECOVERED, 300, 0, 0},
        {ORV_LTT_STATUS_N_LONG_0WIN, 400, QN_LTT_TUN_FLAG_LONG0WIN, 400},
        {ORV_LTT_STATUS_N_RECOVERED, 500, QN_LTT_TUN_FLAG_LONG0WIN, 500}, // restarted for the one left
    };
    for (const Row &r : rows) {
        // Set before the event, since the handler takes the start of the trouble from the clock.
        g_Now = r.At;
        EXPECT_EQ(0, Event(Tid(kConn, 0), r.Status));
        EXPECT_EQ(r.Flags, e.Flags & (QN_LTT_TUN_FLAG_RTO | QN_LTT_TUN_FLAG_LONG0WIN)) << r.At;
        EXPECT_EQ(r.Since, e.ProblemSince) << r.At;
    }
}

TEST_F(LttEvents, EnginesReportThroughTheWorkQueue)
{
    // The work queue has to run before the event side is started on it. The end of the test goes
    // the other way round: stop, flush, release, and the queue last.
    ASSERT_EQ(0, QN_WorkQueueInit());
    ASSERT_EQ(0, QN_EngineLttEventInit());
    Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP);
    // The engine's thread only copies and queues; the handling happens on the work queue.
    std::thread engineThread([] {
        for (ORV_LTT_STATUS s : {ORV_LTT_STATUS_N_RST, ORV_LTT_STATUS_N_CONFLICT, ORV_LTT_STATUS_N_UNEXPECTED}) {
            // Lives on the engine thread's stack and is gone after each round, while the handling
            // may run later, so the callback has to take its own copy.
            ORV_LTT_INFO info = {};
            info.Cfg.TunnelId = kConn * 256u;
            info.Status = s;
            QN_EngineLttEventCallbackFn(nullptr, &info);
        }
    });
    engineThread.join();
    // One limit for both waits of this test, so a lost event ends in a failure and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            // Held just for the look at the list. It is released before the sleep, so the handler
            // can add its notice meanwhile.
            std::lock_guard<std::mutex> g(g_Lock);
            if (g_Sent.size() >= 3)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the events were not handled";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<uint8_t> inOrder = {QNC_NOTIFY_TUNNEL_RST, QNC_NOTIFY_TUNNEL_CONFLICT,
                                          QNC_NOTIFY_TUNNEL_UNEXPECTED};
    // The queue keeps the order in which the engine reported, although the handling runs on
    // another thread.
    EXPECT_EQ(inOrder, Types());

    // A master whose export failed on the engine's thread makes no slaves.
    Conn(kBuddy, 2, 0, QN_ENG_LTT_STATE_CREATING);
    ORV_LTT_INFO est = {};
    est.Cfg.TunnelId = kBuddy * 256u;
    est.Status = ORV_LTT_STATUS_ESTABLISHED;
    est.FlowKey.SrcPort = est.FlowKey.DstPort = 0x4500;
    QN_EngineLttEventCallbackFn(nullptr, &est);
    QN_ENG_LTT_CFG *set = g_Conns[kBuddy].Set.get();
    auto stateOf = [set](uint32_t I) {
        // The handler changes the entry on the work queue's thread, so the state is read under the
        // lock of the set.
        QN_SpinLock_BH(&set->Lock);
        const uint32_t st = QN_EngLttState(&set->Entry[I]);
        QN_SpinUnlock_BH(&set->Lock);
        return st;
    };
    while (stateOf(0) != QN_ENG_LTT_STATE_CREATED) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the master's event was not handled";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The master can be seen as Created while its event is still being handled. Waiting for the
    // queue to drain makes sure that an attempt at a slave would already be in the list.
    QN_FlushAllWork();
    EXPECT_EQ(QN_ENG_LTT_STATE_CREATING, stateOf(1));
    EXPECT_TRUE(g_LttOps.empty()) << "no slave without the master's export";

    // Once stopped, nothing new is taken.
    QN_EngineLttEventStop();
    ORV_LTT_INFO info = {};
    info.Cfg.TunnelId = kConn * 256u;
    info.Status = ORV_LTT_STATUS_N_RST;
    QN_EngineLttEventCallbackFn(nullptr, &info);
    QN_FlushAllWork();
    // Still the three notices from the engine thread: the event after the stop added none, and
    // neither did the master without slaves.
    EXPECT_EQ(3u, g_Sent.size());
    QN_EngineLttEventRelease();
    QN_WorkQueueExit();
}

// The flow is marked for each such packet, but the notice goes out once per connection. With
// ClearDF set the flow is made to fragment instead, again for each packet, and no notice is sent.
TEST_F(LttEvents, AnInnerSenderIgnoringThePathMtuIsReportedOnceOrForcedToFragment)
{
    // The packets below come from this cache, so it has to be set up before the first allocation.
    QN_OpaquePacketCacheInit();
    struct Row {
        const char *Name;
        bool ClearDF;
        std::vector<std::string> Ops;
        std::vector<uint8_t> Want;
    } rows[] = {
        {"reported once", false, {"pmtu-ignored flow 42", "pmtu-ignored flow 42"}, {QNC_NOTIFY_LTT_PMTU_IGNORED}},
        {"fragmented instead",
         true,
         {"pmtu-ignored flow 42", "force-frag flow 42", "pmtu-ignored flow 42", "force-frag flow 42"},
         {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        const QN_ENG_LTT_EVENT_OPS o = FakeOps();
        QN_EngineLttEventOpsSet(&o);
        g_Sent.clear();
        g_LttOps.clear();
        Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATED, QNCONN_STATE_UP).F.ClearDF = r.ClearDF;
        for (int i = 0; i < 2; i++) {
            QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(2048, QN_OPAQUE_PACKET_SRC_LTT_EVENT_COPY);
            ASSERT_NE(nullptr, p);
            p->FlowId = 42;
            p->EnvPacket.DataLen = 1500;
            EXPECT_EQ(0, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_PMTU_IGNORED, ORV_LTT_SLA_NONE, 0, 1400, false, p));
            // The packet still belongs to the caller after the handling, so each round frees its
            // own.
            QN_OpaquePacketDestory(p);
        }
        EXPECT_EQ(r.Ops, g_LttOps);
        EXPECT_EQ(r.Want, Types());
        if (!r.Want.empty()) {
            EXPECT_EQ(kConn, g_Sent[0].Id);
            EXPECT_EQ(1500u, g_Sent[0].Value) << "the packet's length";
        }
    }
    // Without the packet there is nothing to mark.
    g_Sent.clear();
    g_LttOps.clear();
    EXPECT_EQ(0, Event(Tid(kConn, 0), ORV_LTT_STATUS_N_PMTU_IGNORED));
    EXPECT_TRUE(g_LttOps.empty());
    EXPECT_TRUE(g_Sent.empty());
}

// These tunnels have no connection or set behind them: their events go by the address tuple to the
// Trans operations. Establishment and destruction create and destroy a transparent connection, and
// trouble that would merely set a flag on a version 2 entry is sent on as a notice.
TEST_F(LttEvents, Version1TunnelsAreTransparentConnections)
{
    struct Row {
        ORV_LTT_STATUS Status;
        ORV_LTT_SLA Sla;
        uint16_t Emtu;
        uint32_t Policy;
        int Want;
        std::vector<std::string> Ops;
        std::vector<uint8_t> Notices;
    } rows[] = {
        {ORV_LTT_STATUS_ESTABLISHED, ORV_LTT_SLA_NONE, 1400, 7, 0, {"trans create 1000a0a:18000 policy 7"}, {}},
        {ORV_LTT_STATUS_ESTABLISHED,
         ORV_LTT_SLA_NONE,
         1400,
         666,
         -QN_ERR_ENGINE_LTT_CREATE_FAILED,
         {"trans create 1000a0a:18000 policy 666"},
         {}},
        {ORV_LTT_STATUS_DESTROYED, ORV_LTT_SLA_NONE, 1400, 7, 0, {"trans destroy 1000a0a:18000"}, {}},
        {ORV_LTT_STATUS_CREATING, ORV_LTT_SLA_NONE, 1400, 7, 0, {}, {}},
        {ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, 1400, 7, 0, {}, {QNC_NOTIFY_TUNNEL_SLA_RTO}},
        {ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_CONGESTED, 1400, 7, 0, {}, {QNC_NOTIFY_TUNNEL_SLA_CONGESTED}},
        {ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_NONE, 1400, 7, 0, {}, {QNC_NOTIFY_TUNNEL_SLA_CONGESTED_CLEAR}},
        {ORV_LTT_STATUS_N_NO_RSP, ORV_LTT_SLA_NONE, 1400, 7, 0, {}, {QNC_NOTIFY_TUNNEL_NO_RSP}},
        {ORV_LTT_STATUS_N_RECOVERED, ORV_LTT_SLA_NONE, 1400, 7, 0, {}, {QNC_NOTIFY_TUNNEL_RECOVERED}},
        {ORV_LTT_STATUS_N_LONG_0WIN, ORV_LTT_SLA_NONE, 1400, 7, 0, {}, {QNC_NOTIFY_TUNNEL_LONG_0WIN}},
        {ORV_LTT_STATUS_N_0WIN_RECOVERED, ORV_LTT_SLA_NONE, 1400, 7, 0, {}, {}},
        {ORV_LTT_STATUS_N_PMTU, ORV_LTT_SLA_NONE, 1000, 7, 0, {}, {}},
        {ORV_LTT_STATUS_N_PMTU, ORV_LTT_SLA_NONE, 576, 7, 0, {}, {QNC_NOTIFY_TUNNEL_PMTU}},
        {ORV_LTT_STATUS_N_OUT_Q_LEN, ORV_LTT_SLA_CONGESTED, 1400, 7, 0, {}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.Status << "/" << r.Sla);
        g_Sent.clear();
        g_LttOps.clear();
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Status = r.Status;
        ev.Info.SlaEvents = r.Sla;
        ev.Info.EffectiveMtu = r.Emtu;
        ev.Info.PolicyId = r.Policy;
        ev.Info.FlowKey.SrcIp.V4 = 0x0a0a0001; // 10.10.0.1, network order in the tuple
        ev.Info.FlowKey.DstIp.V4 = 0x0a0a0002;
        ev.Info.FlowKey.SrcPort = 18000;
        ev.Info.FlowKey.DstPort = 18001;
        // A creation that the layer refuses with -1 comes back as the engine's own create error,
        // as the row with policy 666 shows.
        EXPECT_EQ(r.Want, _QN_Lttv1EventHandle(&ev));
        EXPECT_EQ(r.Ops, g_LttOps);
        EXPECT_EQ(r.Notices, Types());
        for (const Sent &n : g_Sent) {
            EXPECT_EQ(18001u, n.Id) << "the tunnel's tuple";
            EXPECT_EQ(r.Policy, n.SessionId) << "the event's policy";
            // The MTU is the one value passed on: 576 gives a notice with 576, and the other kinds
            // carry 0.
            EXPECT_EQ(r.Status == ORV_LTT_STATUS_N_PMTU ? r.Emtu : 0u, n.Value);
        }
    }
}

TEST_F(LttEvents, AnEngineAtItsTunnelLimitIsReportedOncePerConnection)
{
    FakeConn &c = Conn(kConn, 1, 0, QN_ENG_LTT_STATE_CREATING);
    // The notice is expected with 3 and not 4, so it uses the current number without drawing a new
    // one through NoticePend.
    c.F.NoticeCounter = 3;
    struct Row {
        const char *Name;
        uint8_t Type;
        uint32_t Result;
        uint32_t ConnId;
        std::vector<uint8_t> Want;
    } rows[] = {
        {"a creation at the limit",
         QN_ENG_LTT_EVENT_TYPE_CREATE,
         ORV_STATUS_TUNNELLIMIT,
         kConn,
         {QNC_NOTIFY_TUNNEL_EXCEED_LIMIT}},
        {"again before the connection is up", QN_ENG_LTT_EVENT_TYPE_CREATE, ORV_STATUS_TUNNELLIMIT, kConn, {}},
        {"another refusal", QN_ENG_LTT_EVENT_TYPE_CREATE, ORV_STATUS_OUTOFMEMORY, kConn, {}},
        {"a success", QN_ENG_LTT_EVENT_TYPE_CREATE, 0, kConn, {}},
        {"a deletion", QN_ENG_LTT_EVENT_TYPE_CREATE + 1, ORV_STATUS_TUNNELLIMIT, kConn, {}},
        {"an unknown connection", QN_ENG_LTT_EVENT_TYPE_CREATE, ORV_STATUS_TUNNELLIMIT, 0x05A00999, {}},
    };
    // The rows share one connection and its mark, so the second is silent because the first has
    // already reported the limit.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        g_Sent.clear();
        const uint32_t request = r.ConnId; // stands for the create request naming the connection
        // The result arrives as a signed 32-bit number, hence the cast of the status code. A
        // report needs both the create type and the limit status, and a connection that can still
        // be found.
        _QN_EngLttCreateResult(r.Type, static_cast<int32_t>(r.Result), &request);
        EXPECT_EQ(r.Want, Types());
        if (!r.Want.empty()) {
            EXPECT_EQ(kConn, g_Sent[0].Id);
            EXPECT_EQ(3u, g_Sent[0].Value) << "the notice counter";
        }
    }
}

} // namespace
