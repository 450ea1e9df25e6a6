// A connection's two ends over a path of a given round trip, on a driven clock: the active end's
// keep-alives and its asks again for a missing echo, the passive end's echoes, each end's
// per-second work at a phase of its own and its timers when they are armed. Two lost exchanges
// (two keep-alives, two echoes, or one of each) leave the connection UP at both ends for every
// interval and time-out the datapath takes and every round trip the time-out allows; a path that
// really died takes both ends DOWN once the time-out has passed since they last heard each other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_ctl_auth.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/engine_double.h"
#include "tests/qnconn/dp_world.h"

namespace {

// The driven clock: the connection clock, and the raw monotonic clock of the test's own thread
// while a test drives it (latency is measured on that one), so that both read the simulation.
uint64_t s_NowMs = 1000000;
thread_local bool t_Driven = false;

using ClockFn = int (*)(clockid_t, struct timespec *);

int RealClock(clockid_t Id, struct timespec *Ts)
{
    static const ClockFn real = reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (real != nullptr)
        return real(Id, Ts);
    return static_cast<int>(syscall(SYS_clock_gettime, Id, Ts));
}

} // namespace

extern "C" int clock_gettime(clockid_t Id, struct timespec *Ts) noexcept
{
    if (Id == CLOCK_MONOTONIC_RAW && t_Driven) {
        Ts->tv_sec = static_cast<time_t>(s_NowMs / 1000);
        Ts->tv_nsec = static_cast<long>(s_NowMs % 1000) * 1000000L;
        return 0;
    }
    return RealClock(Id, Ts);
}

namespace {

std::vector<std::vector<uint8_t>> s_Sent; // IP datagrams handed to the WAN

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *d = Pkt->EnvPacket.Data;
    s_Sent.emplace_back(d, d + Pkt->EnvPacket.DataLen);
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

void Notice(uint8_t, uint16_t, const void *, uint32_t) {}

uint64_t Clock(void)
{
    return s_NowMs;
}

void Deliver(QN_OPAQUE_PACKET *Pkt)
{
    QN_OpaquePacketDestory(Pkt);
}

uint32_t HostIp(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1);
    return ntohl(a.s_addr);
}

void PutBe32(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

QN_OPAQUE_PACKET *Received(const std::vector<uint8_t> &Ip)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 64), 0);
    EXPECT_NE(p, nullptr);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 64 + 20;
    p->OrigPktL3Size = static_cast<uint32_t>(Ip.size());
    return p;
}

// Offsets in a captured datagram: IP 20, UDP 8, then the tunnel header.
const size_t kQnc = 28;

bool IsV2(const std::vector<uint8_t> &D)
{
    return (D[kQnc] >> 5) == 2;
}

bool IsKeepalive(const std::vector<uint8_t> &D)
{
    if (IsV2(D))
        return D[kQnc + 4] == QN_QNC_NH_KEEPALIVE;
    return (D[kQnc] & 0x02) != 0 && D[kQnc + 8] == QN_V1_CMD_KEEPALIVE;
}

bool FromPassive(const std::vector<uint8_t> &D)
{
    return IsV2(D) ? (D[kQnc] & 0x10) != 0 : (D[kQnc] & 0x01) != 0;
}

uint8_t SeqOf(const std::vector<uint8_t> &D)
{
    return IsV2(D) ? static_cast<uint8_t>(D[kQnc + 12] >> 5) : static_cast<uint8_t>(D[kQnc + 8 + 1] & 7);
}

// What one end sent as the other receives it: addresses and ports swapped, the connection id and
// the direction bit the receiver's.
std::vector<uint8_t> Across(std::vector<uint8_t> D, uint32_t To, bool FromPassiveEnd)
{
    std::swap_ranges(D.begin() + 12, D.begin() + 16, D.begin() + 16);
    std::swap_ranges(D.begin() + 20, D.begin() + 22, D.begin() + 22);
    if (IsV2(D)) {
        D[kQnc] = static_cast<uint8_t>((D[kQnc] & ~0x10) | (FromPassiveEnd ? 0x10 : 0));
        PutBe32(&D[kQnc + 8], To);
    } else {
        D[kQnc] = static_cast<uint8_t>((D[kQnc] & ~0x01) | (FromPassiveEnd ? 0x01 : 0));
        PutBe32(&D[kQnc + 4], To);
    }
    return D;
}

// A datagram across (Across) between ends that hold the same keys: the connection id is under its
// MAC, which is made anew for the id of the end it reaches (the two ends of a real connection share
// one id; here each has its own in the one id table).
std::vector<uint8_t> Resealed(std::vector<uint8_t> D, QN_CONN *To)
{
    const size_t end = IsV2(D) ? kQnc + D[kQnc + 1] * 4U : kQnc + 8 + (D[kQnc + 8 + 1] >> 4) * 4U;
    QN_CTL_TRAILER t = {};
    if (To->Crypto == nullptr || D.size() < end + QN_CTL_TRAILER_LEN ||
        !QN_CtlTrailerGet(&D[end], QN_CTL_TRAILER_LEN, &t) || !QN_CtlTrailerMacGiven(&t))
        return D;
    uint8_t canon[QN_CTL_MSG_MAX];
    const uint32_t n = IsV2(D) ? QN_CtlCanonV2(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon)
                               : QN_CtlCanonV1(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon);
    QN_RcuReadGuard rg;
    EXPECT_TRUE(QN_CtlMacOf(To->Crypto, 0, To->Id, canon, n, &t, t.Mac));
    QN_CtlTrailerPut(&D[end], &t);
    return D;
}

// A connection published in the id table as the decode leaves it (link 5, stamp 100), with its
// timers (armed through the test's hook).
struct TestConn {
    std::unique_ptr<QN_CONN> C;
    TestConn(uint32_t Label, bool Passive) : C(new QN_CONN)
    {
        QN_CONN *c = C.get();
        c->Id = QN_CONN_ID(0, 0, Label);
        c->Passive = Passive;
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
        c->ProtoVersion = 2;
        c->Path[0] = c->NewPath[0] = 5;
        c->LinkNum = 1;
        c->FirstLinkId.store(5);
        c->TimeStamp = 100;
        c->CustomerId = 9;
        c->InitRtt = 100;
        c->ProbeTimeout.store(10);
        c->NotifyInterval.store(10);
        c->ShaperId = 0;
        c->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
        c->LttSet = QN_ConnLttSetAlloc();
        QN_EngLttInitCfg(c->Id, c->LttSet, 0, htonl(Passive ? HostIp("172.16.0.2") : HostIp("172.16.0.1")),
                         htonl(Passive ? HostIp("172.16.0.1") : HostIp("172.16.0.2")), nullptr, nullptr, 0x4000, 0x4000,
                         1, 1);
        EXPECT_EQ(QN_ConnTimersInit(c), 0);
        QN_ConnAddToIdHtbl_RCU(c);
    }
    ~TestConn()
    {
        QN_ConnTimersRelease(C.get());
        qntest::EngineDoubleDelete(C->LttSet);
        QN_ConnUnhashFromIdHtbl_RCU(C.get());
        QN_SynchronizeRcu();
        QN_ConnLttSetFree(C->LttSet);
    }
    QN_CONN *operator->() { return C.get(); }
};

// The path between the two ends and what runs at each, in time order: the second's tick, each
// end's per-second work at its phase, the timers each end armed, and the datagrams on the way.
// Everything the ends send over the path is held for the delay of its direction, unless Lose takes
// it away.
struct Path {
    enum Kind { TICK, SECOND_A, SECOND_P, TIMER, ARRIVE };
    struct Ev {
        Kind K;
        QN_TIMER_S *Timer;
        uint64_t Gen;
        bool ToPassive;
        std::vector<uint8_t> D;
    };
    // Lose(ToPassive, whether it is a keep-alive or its echo, when it left): taken away.
    using LOSE = std::function<bool(bool ToPassive, bool Keepalive, uint64_t At)>;

    QN_CONN *A, *P;
    uint64_t AbMs, BaMs;
    uint64_t PhaseA, PhaseP;
    LOSE Lose;
    bool Dead = false; // everything is lost both ways
    std::multimap<uint64_t, Ev> Evs;
    std::map<QN_TIMER_S *, uint64_t> Gens, Loops;
    uint64_t DownA = 0, DownP = 0;   // when each went DOWN (0: not)
    uint64_t HeardA = 0, HeardP = 0; // when each last took what its peer sent
    std::vector<uint64_t> Asks;      // the active end's keep-alives of sequence 0
    std::vector<uint64_t> AllAsks;   // and of any sequence
    // The re-measurement's keep-alives (of sequences 1 to 5) behind each periodic keep-alive, by
    // sequence: the most of one sequence behind one.
    unsigned Remeasured[8] = {};
    unsigned MostRemeasured = 0;
    bool InSecondA = false;
    static Path *s_Now;

    Path(QN_CONN *A_, QN_CONN *P_, uint64_t Ab, uint64_t Ba, uint64_t PhA, uint64_t PhP)
        : A(A_), P(P_), AbMs(Ab), BaMs(Ba), PhaseA(PhA), PhaseP(PhP)
    {
        s_Now = this;
        const uint64_t next = (s_NowMs / 1000 + 1) * 1000;
        Evs.insert({next, Ev{TICK, nullptr, 0, false, {}}});
    }
    ~Path() { s_Now = nullptr; }

    void Armed(QN_TIMER_S *Timer, uint64_t Ms)
    {
        const uint64_t gen = ++Gens[Timer];
        if (Timer == &A->StateTimer || Timer == &P->StateTimer)
            Loops[Timer] = Ms;
        if (Timer == &A->NotifyTimer || Timer == &P->NotifyTimer)
            return; // reports only
        Evs.insert({s_NowMs + (Ms != 0 ? Ms : 1), Ev{TIMER, Timer, gen, false, {}}});
    }
    // The state timer runs from the probe start at twice the configured round trip.
    void StateTimers()
    {
        for (QN_CONN *c : {A, P})
            Armed(&c->StateTimer, 2ULL * c->InitRtt);
    }
    void Carry()
    {
        std::vector<std::vector<uint8_t>> out;
        out.swap(s_Sent);
        for (auto &d : out) {
            const bool toPassive = !FromPassive(d);
            const bool ka = IsKeepalive(d);
            if (toPassive && ka && SeqOf(d) == 0)
                Asks.push_back(s_NowMs);
            if (toPassive && ka) {
                AllAsks.push_back(s_NowMs);
                const uint8_t seq = SeqOf(d);
                if (seq == 0 && InSecondA)
                    memset(Remeasured, 0, sizeof(Remeasured));
                else if (seq != 0)
                    MostRemeasured = std::max(MostRemeasured, ++Remeasured[seq]);
            }
            if (Dead || (Lose && Lose(toPassive, ka, s_NowMs)))
                continue;
            Evs.insert({s_NowMs + (toPassive ? AbMs : BaMs), Ev{ARRIVE, nullptr, 0, toPassive, std::move(d)}});
        }
    }
    void Watch()
    {
        if (DownA == 0 && QN_ConnStateOf(A) == QNCONN_STATE_DOWN)
            DownA = s_NowMs;
        if (DownP == 0 && QN_ConnStateOf(P) == QNCONN_STATE_DOWN)
            DownP = s_NowMs;
    }
    void Step(Ev &E)
    {
        switch (E.K) {
        case TICK:
            g_ConnSecondTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() + 1));
            g_ConnSeconds.store(g_ConnSeconds.load() + 1);
            QN_LswReclaimFn(); // the entries of the rows before age out
            Evs.insert({s_NowMs + 1000, Ev{TICK, nullptr, 0, false, {}}});
            Evs.insert({s_NowMs + PhaseA, Ev{SECOND_A, nullptr, 0, false, {}}});
            Evs.insert({s_NowMs + PhaseP, Ev{SECOND_P, nullptr, 0, false, {}}});
            break;
        case SECOND_A:
        case SECOND_P: {
            QN_RcuReadGuard rg;
            _QN_ConnPerSecondHandle(E.K == SECOND_A ? A : P);
            InSecondA = E.K == SECOND_A; // its periodic keep-alive, and its asks again
            Carry();
            InSecondA = false;
            break;
        }
        case TIMER: {
            if (Gens[E.Timer] != E.Gen)
                break; // armed anew since
            const auto loop = Loops.find(E.Timer);
            if (loop != Loops.end())
                Evs.insert({s_NowMs + loop->second, Ev{TIMER, E.Timer, E.Gen, false, {}}});
            QN_CONN *c = reinterpret_cast<QN_CONN *>(static_cast<uintptr_t>(QN_TIMER_DATA(E.Timer)));
            if (E.Timer == &c->KaTimer)
                _QN_ConnKaTimerFn(E.Timer);
            else
                _QN_ConnStateTimerFn(E.Timer);
            break;
        }
        case ARRIVE: {
            QN_CONN *to = E.ToPassive ? P : A;
            const uint32_t before = to->Stats.RxPackets;
            EXPECT_EQ(QN_ConnRx(Received(Resealed(Across(E.D, to->Id, !E.ToPassive), to))), 0);
            if (to->Stats.RxPackets != before)
                (E.ToPassive ? HeardP : HeardA) = s_NowMs;
            break;
        }
        }
        Carry();
        Watch();
    }
    void RunUntil(uint64_t Ms)
    {
        while (!Evs.empty() && Evs.begin()->first <= Ms) {
            auto it = Evs.begin();
            s_NowMs = it->first;
            Ev e = std::move(it->second);
            Evs.erase(it);
            Step(e);
        }
        s_NowMs = Ms;
    }
    // The most keep-alives of sequence 0 the active end sent within any Ms (from Since on); of any
    // sequence, with Of.
    size_t MostWithin(uint64_t Ms, uint64_t Since = 0, const std::vector<uint64_t> *Of = nullptr) const
    {
        const std::vector<uint64_t> &v = Of != nullptr ? *Of : Asks;
        size_t most = 0;
        size_t i = 0;
        while (i < v.size() && v[i] < Since)
            i++;
        for (size_t j = i; j < v.size(); j++) {
            while (v[j] - v[i] >= Ms)
                i++;
            most = std::max(most, j - i + 1);
        }
        return most;
    }
};
Path *Path::s_Now = nullptr;

std::map<QN_TIMER_S *, uint64_t> s_Armed; // the last period each timer was armed to, outside a Path

int ArmHook(QN_TIMER_S *Timer, uint64_t Ms)
{
    if (Path::s_Now != nullptr)
        Path::s_Now->Armed(Timer, Ms);
    else
        s_Armed[Timer] = Ms;
    return 0;
}

// One site (10.212.0.1 on eth9) with link 5 toward the POP 10.212.0.2, net 0; both ends of a
// connection are here, each under a label of its own, and what one sends reaches the other as
// from across link 5.
class ConnKaLossTest : public ::testing::Test {
public: // the wider table's rows run outside the fixture too
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(qndp::SuiteUp("conn_ka_loss_test")); }
    static void TearDownTestSuite() { qndp::SuiteDown(); }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(qndp::Up(1));
        QN_NetIoPacketRegOutPutFunc(Capture);
        QN_DirectNotifyFuncSet(Notice);
        s_NowMs = 1000000;
        t_Driven = true;
        QN_ConnClockSet(Clock);
        QN_LswClockSet(Clock);
        QN_ConnTimerArmSet(ArmHook);
        g_ConnSecondTicks.store(0);
        g_OrchConnected.store(1);
        s_Sent.clear();
        s_Armed.clear();
        AddLink();
        saved_ = QN_NetIoUpcalls();
        mine_ = *saved_;
        mine_.DpProcess = Deliver;
        QN_NetIoUpcallsSet(&mine_);
        QN_ConnEngineInSet(qntest::EngineDoubleIn);
        QN_RcuBarrier(); // link 5 is found by its outer addresses one grace period after its peer is set
        LinkUp();
    }
    void TearDown() override
    {
        QN_RcuBarrier();
        QN_NetIoUpcallsSet(saved_);
        QN_ConnEngineInSet(nullptr);
        g_OrchConnected.store(0);
        QN_ConnTimerArmSet(nullptr);
        QN_LswClockSet(nullptr);
        QN_ConnClockSet(nullptr);
        t_Driven = false;
        QN_DirectNotifyFuncSet(nullptr);
        QN_NetIoPacketRegOutPutFunc(nullptr);
        qndp::Down(1);
    }
    // An initiator link toward the POP 10.212.0.2 (site 77), on ports 4000 and 5000; its own
    // requests are not run (it stays UP).
    static void AddLink()
    {
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.Type = QN_CONF_LINK_IP_TYPE_POP;
        e.SiteId = 77;
        e.Ip4Addr = HostIp("10.212.0.2");
        e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
        (void)QNCon_PopTblIfAdd(0, &e, nullptr);
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, 0, 5);
        c.Flags = static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT);
        c.PeerSiteId = 77;
        c.WanId = 1;
        c.LocalSitePort = 4000;
        c.PeerSitePort = 5000;
        c.ProtoVersion = 2;
        c.KeepaliveInterval = 1;
        c.KeepaliveTimeout = 5;
        ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    }
    static void LinkUp()
    {
        QN_LINK *l = QN_LinkGet(0, 5);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(QN_LinkRequestSend(l, 0, QN_LinkAskStamp(l, 0, static_cast<uint32_t>(QN_GetCurrentMsecs()))), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        std::vector<uint8_t> reply = s_Sent.back();
        s_Sent.clear();
        std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
        std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
        reply[kQnc + 4] = QN_QNC_NH_LINK_REPLY;
        EXPECT_EQ(QN_ConnRx(Received(reply)), 0);
        EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_UP);
        QN_LinkPut(l);
    }
    // The connection's tunnels established, its label-switch entry toward its peer over link 5;
    // version Version, interval I and time-out T.
    static void Ready(TestConn &C, uint8_t Version, uint8_t I, uint8_t T)
    {
        QN_CONN *c = C.C.get();
        ASSERT_EQ(qntest::EngineDoubleCreate(c->LttSet, c->Id), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 0, c->Passive ? 5 : 0), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 1, c->Passive ? 0 : 5), 0);
        c->ProtoVersion = Version;
        c->KeepaliveInterval = I;
        c->KeepaliveTimeout = T;
    }
    // The probe exchange brings the end UP: CONNECTED, then UP (its tunnels are up).
    static void Up(QN_CONN *C)
    {
        QN_ConnModeStateSet(C, QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
        QN_RcuReadGuard rg;
        (void)QNCon_StateUpdate(C, QNCONN_STATE_UP);
    }
    // Both ends UP over the path: the passive end on the probe request, the active end on the
    // reply.
    static void BothUp(Path &W)
    {
        W.RunUntil(s_NowMs + 137);
        Up(W.P);
        W.StateTimers();
        W.RunUntil(s_NowMs + W.BaMs);
        Up(W.A);
    }
    const QN_NETIO_UPCALLS *saved_ = nullptr;
    QN_NETIO_UPCALLS mine_;
};

// The configurations of the table: each interval the datapath takes at its shortest time-out
// (twice the interval) and at a longer one.
struct Config {
    uint8_t I, T;
};
const Config kConfigs[] = {{1, 2}, {1, 3}, {1, 5}, {2, 4}, {2, 10}, {5, 10}, {5, 25}, {20, 40}, {20, 100}};

// The round trips of the table: from a metro path to a satellite's, and one near the longest the
// time-out allows (a keep-alive at the active end's first second after UP must be echoed within
// its time-out: T - 1 s, less a tenth of a second).
std::vector<uint64_t> RoundTrips(const Config &C)
{
    return {25, 75, 150, 250, 500, C.T * 1000ULL - 1100};
}

// What the path takes away, from the keep-alive the active end sends at From on.
enum Loss { NONE, TWO_KEEPALIVES, TWO_ECHOES, KEEPALIVE_THEN_ECHO, ECHO_THEN_KEEPALIVE, FOUR };
const char *kLossNames[] = {"nothing lost",
                            "two keep-alives lost",
                            "two echoes lost",
                            "a keep-alive lost, then an echo",
                            "an echo lost, then a keep-alive",
                            "two keep-alives lost, then the echoes of the next two"};

// Takes away the datagrams of Loss: the first that leave at or after From in the direction each
// takes away, in order.
Path::LOSE Taker(Loss L, uint64_t From, std::shared_ptr<int> Taken)
{
    return [=](bool ToPassive, bool Keepalive, uint64_t At) {
        if (L == NONE || !Keepalive || At < From || *Taken >= (L == FOUR ? 4 : 2))
            return false;
        bool wantToPassive;
        switch (L) {
        case FOUR:
            wantToPassive = *Taken < 2;
            break;
        case TWO_KEEPALIVES:
            wantToPassive = true;
            break;
        case TWO_ECHOES:
            wantToPassive = false;
            break;
        case KEEPALIVE_THEN_ECHO:
            wantToPassive = *Taken == 0;
            break;
        default:
            wantToPassive = *Taken == 1;
            break;
        }
        if (ToPassive != wantToPassive)
            return false;
        ++*Taken;
        return true;
    };
}

// Two lost exchanges, ridden out: over a path of each round trip the table holds (split evenly
// between the directions, or a fifth of it toward the passive end), at each interval and time-out,
// two keep-alives taken away, two echoes, or one of each (either way round), and where the time-out
// holds three intervals and the round trip at most half of one, two keep-alives and then the echoes
// of the next two (four in a row at the active end, as e2e_conn_loss takes them), from a periodic
// keep-alive once the round trip is measured (and from the first keep-alive half an interval later):
// neither end goes DOWN, the active end sends at most four keep-alives within any interval, and
// on a path that loses nothing, one an interval wherever the round trip leaves the time to learn
// of a loss (its round trip 0.2 s or more below the time-out less the interval). The ends' per-second work runs at
// phases of their own (the active end's at 0 ms, the passive end's at 900, and the other way
// round). Both versions.
TEST_F(ConnKaLossTest, TwoLostExchangesAreRiddenOutOnEveryPathTheTimeOutAllows)
{
    uint32_t label = 100;
    for (uint8_t version : {2, 1}) {
        for (const Config &cfg : kConfigs) {
            for (uint64_t rtt : RoundTrips(cfg)) {
                for (int loss = NONE; loss <= FOUR; loss++) {
                    for (int variant = 0; variant < 2; variant++) {
                        if (version == 1 && (cfg.I != 1 || variant != 0))
                            continue; // version 1: its wire, at the shortest interval
                        // Four in a row where the time-out holds three intervals and the round trip is at
                        // most half of one, which leaves the time to learn of each.
                        if (loss == FOUR && !(cfg.T >= 3 * cfg.I && rtt <= 500ULL * cfg.I))
                            continue;
                        std::string what = "version " + std::to_string(version) + ", interval " +
                                           std::to_string(cfg.I) + " s, time-out " + std::to_string(cfg.T) +
                                           " s, round trip " + std::to_string(rtt) + " ms, " + kLossNames[loss] +
                                           (variant == 0 ? ", from a periodic keep-alive, even split, phases 0/900"
                                                         : ", half an interval on, a fifth toward the passive end, "
                                                           "phases 900/0");
                        SCOPED_TRACE(what);
                        TestConn a(label++, false), p(label++, true);
                        Ready(a, version, cfg.I, cfg.T);
                        Ready(p, version, cfg.I, cfg.T);
                        const uint64_t ab = variant == 0 ? rtt / 2 : rtt / 5;
                        Path w(a.C.get(), p.C.get(), ab, rtt - ab, variant == 0 ? 0 : 900, variant == 0 ? 900 : 0);
                        BothUp(w);
                        // The round trip measured, the path loses from a periodic keep-alive on.
                        const uint64_t settle = s_NowMs + 4ULL * cfg.I * 1000 + 2 * rtt;
                        w.RunUntil(settle);
                        ASSERT_EQ(w.DownA, 0U);
                        ASSERT_EQ(w.DownP, 0U);
                        ASSERT_FALSE(w.Asks.empty());
                        const uint64_t from = w.Asks.back() + 1000ULL * cfg.I - (variant == 0 ? 0 : 500ULL * cfg.I);
                        auto taken = std::make_shared<int>(0);
                        w.Lose = Taker(static_cast<Loss>(loss), from, taken);
                        w.RunUntil(from + 3ULL * cfg.T * 1000 + 2 * rtt);
                        EXPECT_EQ(*taken, loss == NONE ? 0 : loss == FOUR ? 4 : 2);
                        EXPECT_EQ(w.DownA, 0U) << "the active end stays UP";
                        EXPECT_EQ(w.DownP, 0U) << "the passive end stays UP";
                        EXPECT_LE(w.MostWithin(1000ULL * cfg.I), 1U + QN_CONN_REASKS) << "keep-alives an interval";
                        if (loss == NONE && rtt + 200 <= (cfg.T - cfg.I) * 1000ULL) {
                            EXPECT_EQ(w.MostWithin(1000ULL * cfg.I, settle), 1U) << "nothing lost: one an interval";
                        }
                        if (HasFailure())
                            return;
                    }
                }
            }
        }
    }
}

// The rows of a wider table: intervals of 1 to 20 s at time-outs of twice the interval, a second
// more, three and five times, and the longest (128 s); over paths of 25 ms to 20 s round trip
// within what the time-out allows. Rows is given each that the table runs.
void ForEachLongRow(const std::function<bool(uint64_t Rtt)> &Within,
                    const std::function<void(const Config &, uint64_t)> &Row)
{
    for (unsigned i : {1u, 2u, 3u, 7u, 20u})
        for (unsigned t : {2 * i, 2 * i + 1, 3 * i, 5 * i, 128u}) {
            if (t > 128)
                continue;
            const Config cfg{static_cast<uint8_t>(i), static_cast<uint8_t>(t)};
            for (uint64_t rtt : {25ULL, 500ULL, 2000ULL, 5000ULL, 15000ULL, 20000ULL, 40000ULL, 60000ULL, 100000ULL,
                                 120000ULL, t * 1000ULL - 1100})
                if (rtt + 1100 <= t * 1000ULL && Within(rtt * 1000 / (i * 1000ULL)))
                    Row(cfg, rtt);
        }
}

// ESP keys of suite 2 (AES-128, HMAC-SHA1), the same at both ends.
QN_CONF_CRYPTO EspConf()
{
    QN_CONF_CRYPTO c;
    memset(&c, 0, sizeof(c));
    c.CryptoSuite = QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96;
    c.CipherKeyLen = 16;
    c.HmacKeyLen = 20;
    for (int i = 0; i < c.CipherKeyLen; i++)
        c.CipherKey[i] = static_cast<uint8_t>(i * 5 + 1);
    for (int i = 0; i < c.HmacKeyLen; i++)
        c.HmacKey[i] = static_cast<uint8_t>(i * 7 + 1);
    c.KeyTimestamp = 0x77;
    return c;
}

// A connection's keys for as long as it lives: its control messages carry a MAC, and an echo is
// believed only bound to its keep-alive's count as well as its stamp.
struct Keys {
    QN_CONN_CRYPTO Crypto{};
    bool Made = false;
    ~Keys()
    {
        if (Made)
            QN_ConnCryptoRelease(&Crypto);
    }
    bool Give(QN_CONN *C)
    {
        const QN_CONF_CRYPTO conf = EspConf();
        if (QN_ConnCryptoCreate(0, &Crypto, &conf, C->Passive ? 1 : 0, 0) != 0)
            return false;
        Made = true;
        C->CryptoSuite = QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96;
        C->Crypto = &Crypto;
        return true;
    }
};

// Two keep-alives or two echoes lost (or one of each) at a given interval, time-out and round trip:
// whether both ends stayed UP, with at most four keep-alives an interval; Keyed, with keys at both
// ends.
::testing::AssertionResult RidesOut(uint32_t &Label, uint8_t Version, const Config &Cfg, uint64_t Rtt, int LossKind,
                                    int Variant, bool Keyed = false)
{
    Keys ka, kp;
    TestConn a(Label++, false), p(Label++, true);
    ConnKaLossTest::Ready(a, Version, Cfg.I, Cfg.T);
    ConnKaLossTest::Ready(p, Version, Cfg.I, Cfg.T);
    if (Keyed && (!ka.Give(a.C.get()) || !kp.Give(p.C.get())))
        return ::testing::AssertionFailure() << "no keys";
    const uint64_t ab = Variant == 0 ? Rtt / 2 : Rtt / 5;
    Path w(a.C.get(), p.C.get(), ab, Rtt - ab, Variant == 0 ? 0 : 900, Variant == 0 ? 900 : 0);
    ConnKaLossTest::BothUp(w);
    w.RunUntil(s_NowMs + 4ULL * Cfg.I * 1000 + 2 * Rtt);
    if (w.DownA || w.DownP || w.Asks.empty())
        return ::testing::AssertionFailure() << "DOWN before anything was lost (active end " << (w.DownA != 0)
                                             << ", passive end " << (w.DownP != 0) << ")";
    const uint64_t from = w.Asks.back() + 1000ULL * Cfg.I - (Variant == 0 ? 0 : 500ULL * Cfg.I);
    auto taken = std::make_shared<int>(0);
    w.Lose = Taker(static_cast<Loss>(LossKind), from, taken);
    w.RunUntil(from + 3ULL * Cfg.T * 1000 + 2 * Rtt);
    if (w.DownA || w.DownP)
        return ::testing::AssertionFailure() << "DOWN after " << *taken << " lost (active end " << (w.DownA != 0)
                                             << ", passive end " << (w.DownP != 0) << ")";
    if (w.MostWithin(1000ULL * Cfg.I) > 1U + QN_CONN_REASKS)
        return ::testing::AssertionFailure() << w.MostWithin(1000ULL * Cfg.I) << " keep-alives within an interval";
    if (Keyed && a->PeerMacs.load() == 0)
        return ::testing::AssertionFailure() << "the active end never learnt that its peer gives a MAC";
    return ::testing::AssertionSuccess();
}

// The table above over the whole range the configuration takes, on paths whose round trip is at
// most 15 intervals (what the ring of stamps an end keeps holds, at one keep-alive an interval
// and an ask again or a re-measurement beside it): the time-out of 128 s at an interval of 1 s,
// odd intervals, time-outs a second longer than twice the interval. Both versions.
TEST_F(ConnKaLossTest, TwoLostExchangesAreRiddenOutAtEveryIntervalAndTimeOut)
{
    uint32_t label = 50000;
    ForEachLongRow([](uint64_t PerMilleOfInterval) { return PerMilleOfInterval <= 15000; },
                   [&](const Config &cfg, uint64_t rtt) {
                       for (uint8_t version : {2, 1})
                           for (int loss = NONE; loss <= ECHO_THEN_KEEPALIVE; loss++)
                               for (int variant = 0; variant < (version == 2 ? 2 : 1); variant++) {
                                   SCOPED_TRACE("version " + std::to_string(version) + ", interval " +
                                                std::to_string(cfg.I) + " s, time-out " + std::to_string(cfg.T) +
                                                " s, round trip " + std::to_string(rtt) + " ms, " + kLossNames[loss] +
                                                (variant ? ", a fifth toward the passive end" : ""));
                                   EXPECT_TRUE(RidesOut(label, version, cfg, rtt, loss, variant));
                               }
                   });
}

// The same table on the paths whose round trip is more than 15 intervals, up to the longest the
// time-out allows (an interval of 1 s and a time-out of 128 s over paths of 20 s to 127 s; of 2 s
// over 40 s; of 20 s over 100 s): every stamp an end sent stays kept until its echo can come back,
// so that nothing lost keeps both ends UP, and two lost exchanges are ridden out. Both versions.
TEST_F(ConnKaLossTest, APathLongerThanSixteenIntervalsStaysUp)
{
    uint32_t label = 60000;
    ForEachLongRow([](uint64_t PerMilleOfInterval) { return PerMilleOfInterval > 15000; },
                   [&](const Config &cfg, uint64_t rtt) {
                       for (uint8_t version : {2, 1})
                           for (bool keyed : {false, true})
                               for (int loss = NONE; loss <= ECHO_THEN_KEEPALIVE; loss++) {
                                   SCOPED_TRACE("version " + std::to_string(version) + ", interval " +
                                                std::to_string(cfg.I) + " s, time-out " + std::to_string(cfg.T) +
                                                " s, round trip " + std::to_string(rtt) + " ms, " + kLossNames[loss] +
                                                (keyed ? ", keyed" : ""));
                                   EXPECT_TRUE(RidesOut(label, version, cfg, rtt, loss, 0, keyed));
                               }
                   });
}

// A path that really died takes both ends DOWN once their time-out passed since each last heard
// the other, and not before: the asks again for the echoes that no longer come keep nothing UP.
// Rows: each interval and time-out of the table over a path of 150 ms and one near the time-out's
// limit; the path dies a third of an interval after a periodic keep-alive. Then the path comes back,
// both ends come UP again, and it dies at once, before either hears the other: their time-out of
// the round before left nothing that keeps them UP.
TEST_F(ConnKaLossTest, APathThatDiedTakesBothEndsDownAtTheirTimeOut)
{
    uint32_t label = 2000;
    for (const Config &cfg : kConfigs) {
        for (uint64_t rtt : {150ULL, cfg.T * 1000ULL - 1100}) {
            SCOPED_TRACE("interval " + std::to_string(cfg.I) + " s, time-out " + std::to_string(cfg.T) +
                         " s, round trip " + std::to_string(rtt) + " ms");
            TestConn a(label++, false), p(label++, true);
            Ready(a, 2, cfg.I, cfg.T);
            Ready(p, 2, cfg.I, cfg.T);
            Path w(a.C.get(), p.C.get(), rtt / 2, rtt - rtt / 2, 300, 600);
            BothUp(w);
            w.RunUntil(s_NowMs + 4ULL * cfg.I * 1000 + 2 * rtt);
            ASSERT_EQ(w.DownA, 0U);
            ASSERT_EQ(w.DownP, 0U);
            const uint64_t t = cfg.T * 1000ULL;
            uint64_t since = 0; // the ends came UP (again)
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(round == 0 ? "the path dies" : "UP again on a path that dies at once");
                if (round == 0)
                    w.RunUntil(w.Asks.back() + cfg.I * 1000ULL / 3);
                w.Dead = true;
                const size_t asked = w.Asks.size();
                w.RunUntil(s_NowMs + t + 3000 + rtt);
                // What was on the way when it died still arrived.
                const uint64_t heardA = w.HeardA, heardP = w.HeardP;
                ASSERT_NE(w.DownA, 0U) << "the active end goes DOWN";
                ASSERT_NE(w.DownP, 0U) << "the passive end goes DOWN";
                EXPECT_GE(w.DownA, heardA + t) << "not before its time-out";
                EXPECT_LT(w.DownA, heardA + t + 1000) << "at its first second past its time-out";
                EXPECT_GE(w.DownP, heardP + t);
                EXPECT_LT(w.DownP, heardP + t + 1000);
                EXPECT_GT(w.Asks.size(), asked) << "it asked again meanwhile";
                EXPECT_LE(w.MostWithin(1000ULL * cfg.I, since), 1U + QN_CONN_REASKS) << "keep-alives an interval";
                if (round == 1)
                    break;
                // Back, and UP again at both ends as a new probe exchange leaves them; the path dies
                // before anything crosses it.
                w.Dead = false;
                w.DownA = w.DownP = 0;
                Up(w.P);
                Up(w.A);
                w.HeardA = w.HeardP = since = s_NowMs;
                s_Sent.clear();
            }
            if (HasFailure())
                return;
        }
    }
}

// A re-measurement goes once behind each periodic keep-alive, however many asks again follow it:
// the round trip jumps from 50 ms to 0.25, 0.3, 0.6 or 1.6 s (an interval of 1 s, a time-out of
// 5 s), so that the echoes come late, after the asks again of their keep-alive, and show the jump.
// Behind each periodic keep-alive, two keep-alives of each sequence of the re-measurement at the
// most, and within any interval the periodic keep-alive, its three asks again and one
// re-measurement's ten at the most. Both versions.
TEST_F(ConnKaLossTest, AReMeasurementGoesOnceBehindEachPeriodicKeepalive)
{
    uint32_t label = 4000;
    for (uint8_t version : {2, 1}) {
        for (uint64_t oneWay : {125, 150, 300, 800}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(oneWay) + " ms each way");
            TestConn a(label++, false), p(label++, true);
            Ready(a, version, 1, 5);
            Ready(p, version, 1, 5);
            Path w(a.C.get(), p.C.get(), 25, 25, 300, 600);
            BothUp(w);
            w.RunUntil(s_NowMs + 6000);
            const uint64_t jump = s_NowMs;
            w.AbMs = w.BaMs = oneWay;
            w.RunUntil(jump + 12000);
            EXPECT_EQ(w.DownA, 0U);
            EXPECT_EQ(w.DownP, 0U);
            EXPECT_LE(w.MostRemeasured, 2U) << "of a sequence behind a periodic keep-alive";
            EXPECT_GT(w.MostWithin(1000, jump, &w.AllAsks), w.MostWithin(1000, jump)) << "it re-measured";
            EXPECT_LE(w.MostWithin(1000, jump, &w.AllAsks), 1U + QN_CONN_REASKS + 10U) << "keep-alives an interval";
        }
    }
}

// A probe, and a path change, are repeated inside their time-out whatever round trip the
// configuration gives (the state timer's period, twice that round trip, is at most a quarter of
// the time-out) and never flood (it is at least 100 ms): with round trips of 1 ms, 100 ms, 5 s and
// the most the configuration takes (65.534 s), and time-outs of 1, 10 and 120 s, the active end
// sends at least four requests before the request times out, none within 100 ms of the one before,
// and gives up within its time-out and a period.
TEST_F(ConnKaLossTest, ProbesAndPathChangesRepeatInsideTheirTimeOut)
{
    uint32_t label = 3000;
    for (bool pathChange : {false, true}) {
        for (uint16_t rtt : {1, 100, 5000, 65534}) {
            for (uint8_t timeout : {1, 10, 120}) {
                SCOPED_TRACE(std::string(pathChange ? "a path change" : "a probe") + ", round trip " +
                             std::to_string(rtt) + " ms, time-out " + std::to_string(timeout) + " s");
                TestConn a(label++, false);
                Ready(a, 2, 1, 3);
                a->InitRtt = rtt;
                a->ProbeTimeout.store(timeout);
                const uint8_t nh = pathChange ? QN_QNC_NH_PATHCHG_REQUEST : QN_QNC_NH_PROBE_REQUEST;
                s_Sent.clear();
                const uint64_t start = s_NowMs;
                if (pathChange) {
                    QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
                    a->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
                    ASSERT_EQ(_QNCon_PathProbeStart(a.C.get()), 0);
                } else {
                    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
                }
                std::vector<uint64_t> sent;
                auto collect = [&] {
                    for (const auto &d : s_Sent)
                        if (IsV2(d) && d[kQnc + 4] == nh)
                            sent.push_back(s_NowMs);
                    s_Sent.clear();
                };
                collect();
                const uint64_t limit = start + timeout * 1000ULL;
                uint64_t gaveUp = 0;
                while (gaveUp == 0 && s_NowMs < limit + 200000) {
                    ASSERT_NE(s_Armed.count(&a->StateTimer), 0U);
                    s_NowMs += s_Armed[&a->StateTimer];
                    {
                        QN_RcuReadGuard rg;
                        _QN_ConnStateTimerFn(&a->StateTimer);
                    }
                    collect();
                    const bool pending = (a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) != 0;
                    if (pathChange ? !pending : QN_ConnStateOf(a.C.get()) != QNCONN_STATE_PROBE)
                        gaveUp = s_NowMs;
                }
                size_t inside = 0;
                for (size_t i = 0; i < sent.size(); i++) {
                    inside += sent[i] < limit;
                    if (i > 0) {
                        EXPECT_GE(sent[i] - sent[i - 1], 100U) << "spaced";
                    }
                }
                EXPECT_GE(inside, 4U) << "requests inside the time-out";
                EXPECT_GE(gaveUp, limit) << "not before its time-out";
                EXPECT_LE(gaveUp, limit + timeout * 1000ULL / 4 + 100) << "within a period of it";
                s_Armed.clear();
                if (HasFailure())
                    return;
            }
        }
    }
}

} // namespace
