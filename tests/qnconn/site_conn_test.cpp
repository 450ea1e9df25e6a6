// Site-to-site connections on the real link, WAN and label-switch tables: the label-switch table's
// learning and aging, the parameter extension's refusals and adoptions, probes from the wire
// (both ends come up, every drop counted), the state machine's back-off and time-outs on a
// controlled clock, and suite 1 encryption against the openssl tool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_data.h"
#include "qnconn/conn/qn_conn_dup.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_param_ext.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/conn/qn_sim_user_ka.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/qn_segment.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/qn_engineltt_event.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/toeplitz.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/engine_double.h"
#include "tests/qnconn/ka_cookie_peer.h"
#include "tests/tessel/log_capture.h"
#include "tests/qnconn/dp_world.h"

namespace {

std::mutex s_Lock;
std::vector<std::vector<uint8_t>> s_Sent;   // IP datagrams handed to the WAN
std::vector<QN_CON_STATE_NOTIFY> s_Notices; // module 2, type 240
std::vector<std::pair<QN_TIMER_S *, uint64_t>> s_Armed;
uint64_t s_NowMs = 1000000;

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    {
        std::lock_guard<std::mutex> g(s_Lock);
        const uint8_t *d = Pkt->EnvPacket.Data;
        s_Sent.emplace_back(d, d + Pkt->EnvPacket.DataLen);
    }
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

// Run as a notice goes out, before it is recorded: what another thread does meanwhile.
std::function<void(const QN_CON_STATE_NOTIFY &)> s_NoticeHook;

void Notice(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    if (Module != QN_DISPATCH_MOD_QNCONN || Type != QN_CONN_NOTIFY_TYPE_STATE || Size != sizeof(QN_CON_STATE_NOTIFY))
        return;
    if (s_NoticeHook) {
        QN_CON_STATE_NOTIFY n;
        memcpy(&n, Info, sizeof(n));
        const std::function<void(const QN_CON_STATE_NOTIFY &)> hook = s_NoticeHook;
        hook(n);
    }
    std::lock_guard<std::mutex> g(s_Lock);
    s_Notices.resize(s_Notices.size() + 1);
    memcpy(&s_Notices.back(), Info, sizeof(QN_CON_STATE_NOTIFY));
}

uint64_t Clock(void)
{
    return s_NowMs;
}

int ArmRecorder(QN_TIMER_S *Timer, uint64_t Ms)
{
    s_Armed.emplace_back(Timer, Ms);
    return 0;
}

uint32_t HostIp(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1);
    return ntohl(a.s_addr);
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

uint32_t Be32(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 24) | (P[1] << 16) | (P[2] << 8) | P[3];
}

void PutBe32(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

// Offsets in a captured datagram: IP 20, UDP 8, then the 12-byte header and the probe header.
const size_t kQnc = 28, kProbe = 40, kExt = 80;

// The peer's copy of a probe this end sent: addresses and ports swapped, the next header,
// direction and id given.
std::vector<uint8_t> FromPeer(std::vector<uint8_t> D, uint8_t NextHdr, bool FromPassive, uint32_t ConnId,
                              bool Reflect = false)
{
    std::swap_ranges(D.begin() + 12, D.begin() + 16, D.begin() + 16);
    std::swap_ranges(D.begin() + 20, D.begin() + 22, D.begin() + 22);
    D[kQnc] = static_cast<uint8_t>((D[kQnc] & ~0x10) | (FromPassive ? 0x10 : 0));
    D[kQnc + 4] = NextHdr;
    PutBe32(&D[kProbe + 4], ConnId);
    PutBe32(&D[kExt + 4], ConnId);
    const size_t e2 = kExt + 16 + 64 + 36;
    // Sent back to its own sender, the peer's view of the engine-tunnel addresses is the reverse.
    if (Reflect && D.size() > e2 + 48 && D[e2] == 2) {
        std::swap_ranges(D.begin() + static_cast<long>(e2 + 8), D.begin() + static_cast<long>(e2 + 12),
                         D.begin() + static_cast<long>(e2 + 12));
        std::swap_ranges(D.begin() + static_cast<long>(e2 + 16), D.begin() + static_cast<long>(e2 + 32),
                         D.begin() + static_cast<long>(e2 + 32));
    }
    return D;
}

void QN_ModeStateMaster(QN_CONN *C, bool Master)
{
    QN_ConnModeStateSet(C, QN_ConnModeOf(C), QN_ConnStateOf(C), Master);
}

// A connection published in the id table as the decode leaves it, its timers armed through the
// recorder.
struct TestConn {
    std::unique_ptr<QN_CONN> C;
    TestConn(uint32_t Label, bool Passive, uint8_t State = QNCONN_STATE_INIT) : C(new QN_CONN)
    {
        QN_CONN *c = C.get();
        c->Id = QN_CONN_ID(0, 0, Label);
        c->Passive = Passive;
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, State, true);
        c->ProtoVersion = 2;
        c->Path[0] = c->NewPath[0] = 5;
        c->LinkNum = 1;
        c->FirstLinkId.store(5);
        c->TimeStamp = 100;
        c->CustomerId = 9;
        c->KeepaliveInterval = 1;
        c->KeepaliveTimeout = 10;
        c->InitRtt = 100;
        c->ProbeTimeout.store(10);
        c->NotifyInterval.store(10);
        c->ShaperId = 0;
        c->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
        c->LttSet = QN_ConnLttSetAlloc();
        QN_EngLttInitCfg(c->Id, c->LttSet, 0, htonl(Passive ? HostIp("172.16.0.2") : HostIp("172.16.0.1")),
                         htonl(Passive ? HostIp("172.16.0.1") : HostIp("172.16.0.2")), nullptr, nullptr, 0x4000, 0x4000,
                         1, 1);
        c->StateTimerReady = c->NotifyTimerReady = true;
        QN_TIMER_DATA(&c->StateTimer) = reinterpret_cast<uintptr_t>(c);
        QN_TIMER_DATA(&c->NotifyTimer) = reinterpret_cast<uintptr_t>(c);
        QN_ConnAddToIdHtbl_RCU(c);
    }
    ~TestConn()
    {
        QN_ConnUnhashFromIdHtbl_RCU(C.get());
        QN_SynchronizeRcu();
        QN_ConnLttSetFree(C->LttSet);
    }
    QN_CONN *operator->() { return C.get(); }
    uint8_t State() { return QN_ConnStateOf(C.get()); }
};

class SiteConnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(qndp::SuiteUp("site_conn_test")); }
    static void TearDownTestSuite() { qndp::SuiteDown(); }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(qndp::Up(1));
        QN_NetIoPacketRegOutPutFunc(Capture);
        QN_DirectNotifyFuncSet(Notice);
        QN_ConnClockSet(Clock);
        QN_LswClockSet(Clock);
        QN_ConnTimerArmSet(ArmRecorder);
        g_ConnSecondTicks.store(0);
        g_OrchConnected.store(1);
        s_NowMs = 1000000;
        s_Sent.clear();
        s_Notices.clear();
        s_Armed.clear();
        for (std::atomic<uint64_t> *p = &g_ConnTunnelStats.rx_HA_backup_drop; p <= &g_ConnTunnelStats.tx_xmit_drop; p++)
            p->store(0);
        g_QnConnRxStats.rx_inval_len_drop.store(0);
        AddLink(5);
    }
    void TearDown() override
    {
        g_OrchConnected.store(0);
        QN_ConnTimerArmSet(nullptr);
        QN_LswClockSet(nullptr);
        QN_ConnClockSet(nullptr);
        QN_DirectNotifyFuncSet(nullptr);
        QN_NetIoPacketRegOutPutFunc(nullptr);
        qndp::Down(1);
    }

    // An initiator link toward the POP 10.212.0.2.
    static void AddLink(uint32_t Id)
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
        QN_ConfLinkSetIds(&c, 0, Id);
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
    // Initiator link Id asks its peer and takes the peer's reply, as every build answers (the
    // stamp echoed whole): the link is UP.
    static void LinkUp(uint32_t Id)
    {
        QN_LINK *l = QN_LinkGet(0, Id);
        ASSERT_NE(l, nullptr);
        const size_t before = s_Sent.size();
        ASSERT_EQ(QN_LinkRequestSend(l, 0, QN_LinkAskStamp(l, 0, static_cast<uint32_t>(QN_GetCurrentMsecs()))), 0);
        ASSERT_EQ(s_Sent.size(), before + 1);
        std::vector<uint8_t> reply = s_Sent.back();
        s_Sent.pop_back();
        std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
        std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
        reply[kQnc + 4] = QN_QNC_NH_LINK_REPLY;
        EXPECT_EQ(QN_ConnRx(Received(reply)), 0);
        EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_UP);
        QN_LinkPut(l);
    }
    // An initiator link of Type toward the host (Customer, Site) at 10.212.0.2, on ports of its
    // own (PortsOf).
    static void AddPeerLink(uint32_t Id, uint8_t Type, uint32_t Customer, uint32_t Site);

    static std::vector<std::pair<uint8_t, uint32_t>> NoticesOf(uint32_t Id)
    {
        std::vector<std::pair<uint8_t, uint32_t>> v;
        for (const auto &n : s_Notices)
            if (n.Id == Id)
                v.emplace_back(n.Type, n.Value);
        return v;
    }
    static uint64_t Stat(std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*C) { return (g_ConnTunnelStats.*C).load(); }
    // The engine reports both tunnels of the connection (one of each half) established, as it
    // does once the tunnels' handshakes with the peer are done.
    static void TunnelsEstablished(QN_CONN *C)
    {
        QN_ConnLttEventOpsInstall();
        for (uint32_t half = 0; half < 2; half++) {
            QN_ENG_LTT_EVENT ev = {};
            ev.Info.Cfg.TunnelId = C->Id * 256U + (half == 0 ? 0x00U : 0x40U);
            ev.Info.Status = ORV_LTT_STATUS_ESTABLISHED;
            ev.Info.FlowKey.SrcPort = ev.Info.FlowKey.DstPort = C->LttSet->Entry[half].SrcPort;
            QN_RcuReadGuard rg;
            EXPECT_EQ(_QN_Lttv2EventHandle(&ev), 0) << half;
        }
    }
};

// The engines' reports reach the connection through the operations the connection layer installs:
// its LTT set follows them, it goes UP when its last LTT is established and DOWN when the last one
// stops answering, each time with a notice the agent must acknowledge.
// A link's peer is known by its address in its own family: an IPv6 address whose first bytes are
// those of an IPv4 link's peer (and the rest zero) is no peer of that link.
TEST_F(SiteConnTest, ALinksPeerIsKnownOnlyInItsOwnFamily)
{
    QN_RcuBarrier(); // link 5 enters its address's bucket after a grace period
    QN_INET_ADDR a;
    memset(&a, 0, sizeof(a));
    a.Ip = htonl(HostIp("10.212.0.2"));
    EXPECT_EQ(QN_IsConnPeer(&a, 0), 1);
    EXPECT_EQ(QN_IsConnPeer(&a, 1), 0) << "the same 16 bytes read as an IPv6 address";
    a.Ip = htonl(HostIp("10.212.0.3"));
    EXPECT_EQ(QN_IsConnPeer(&a, 0), 0);
}

TEST_F(SiteConnTest, EngineTunnelReportsMoveTheConnectionThroughItsLttSet)
{
    // A real engine (its worker run by nobody): the tunnels the connection gives up are deleted
    // on it.
    QN_StatsInit();
    QN_ProcessorThreadsSet(false);
    ASSERT_EQ(QN_ProcessorInit(), 0);
    ASSERT_EQ(QN_EngineNum(), 1);
    QN_ConnLttEventOpsInstall();
    TestConn a(9, true, QNCONN_STATE_CONNECTED);
    ASSERT_EQ(QN_EngLttCreate(a->LttSet, a->Id, 0, true, 0), 0) << "a passive end waits for the peer's tunnels";
    auto report = [&](uint32_t IndexByte, ORV_LTT_STATUS Status) {
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Cfg.TunnelId = a->Id * 256U + IndexByte;
        ev.Info.Status = Status;
        ev.Info.FlowKey.SrcPort = ev.Info.FlowKey.DstPort = a->LttSet->Entry[IndexByte == 0 ? 0 : 1].SrcPort;
        ev.Info.EffectiveMtu = 1392;
        QN_RcuReadGuard rg;
        return _QN_Lttv2EventHandle(&ev);
    };
    struct Step {
        const char *What;
        uint32_t IndexByte;
        ORV_LTT_STATUS Status;
        uint8_t State;
        uint32_t TcpState, UdpState;
        std::vector<std::pair<uint8_t, uint32_t>> Notices;
    } steps[] = {
        {"the TCP master is established, the NON-TCP one is not yet",
         0x00,
         ORV_LTT_STATUS_ESTABLISHED,
         QNCONN_STATE_CONNECTED,
         QN_ENG_LTT_STATE_CREATED,
         QN_ENG_LTT_STATE_CREATING,
         {}},
        {"the last LTT is established",
         0x40,
         ORV_LTT_STATUS_ESTABLISHED,
         QNCONN_STATE_UP,
         QN_ENG_LTT_STATE_CREATED,
         QN_ENG_LTT_STATE_CREATED,
         {{QNC_NOTIFY_CONN_UP, 1}}},
        {"one LTT stops answering, the other still does",
         0x00,
         ORV_LTT_STATUS_N_NO_RSP,
         QNCONN_STATE_UP,
         QN_ENG_LTT_STATE_CREATED,
         QN_ENG_LTT_STATE_CREATED,
         {{QNC_NOTIFY_CONN_UP, 1}}},
        {"the last one stops answering",
         0x40,
         ORV_LTT_STATUS_N_NO_RSP,
         QNCONN_STATE_DOWN,
         QN_ENG_LTT_STATE_IDLE,
         QN_ENG_LTT_STATE_IDLE,
         {{QNC_NOTIFY_CONN_UP, 1}, {QNC_NOTIFY_CONN_DOWN, 2}}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.What);
        EXPECT_EQ(report(s.IndexByte, s.Status), 0);
        EXPECT_EQ(a.State(), s.State);
        EXPECT_EQ(QN_EngLttState(&a->LttSet->Entry[0]), s.TcpState);
        EXPECT_EQ(QN_EngLttState(&a->LttSet->Entry[1]), s.UdpState);
        EXPECT_EQ(NoticesOf(a->Id), s.Notices);
        if (!s.Notices.empty()) {
            EXPECT_NE(a->StateFlags.load() & QN_CONN_SF_NOTIFY_PENDING, 0) << "repeated until acknowledged";
        }
    }
    EXPECT_EQ(a->LttSet->Entry[0].EffectiveMtu, 1392);
    QN_EngineLttEventOpsSet(nullptr);
    QN_ProcessorExit();
    QN_ProcessorThreadsSet(true);
    QN_StatsRelease();
}

// A connection whose last LTT is established goes UP only when its encryption can carry traffic:
// no key exchange configured, or exactly one of its two key states in place. Otherwise it stays
// CONNECTED with no notice, and the next report that finds it ready moves it.
TEST_F(SiteConnTest, AConnectionGoesUpOnlyWhenItsEncryptionIsReady)
{
    QN_ConnLttEventOpsInstall();
    struct Row {
        const char *What;
        bool HasCrypto;
        uint8_t Flags;
        bool Up;
    } rows[] = {
        {"no encryption", false, 0, true},
        {"a shared key, no key exchange", true, QN_CONN_CRYPTO_F_NEGO_IDX, true},
        {"a key exchange with one key state", true, 0x02 | QN_CONN_CRYPTO_F_NEGO_IDX, true},
        {"a key exchange with the other key state", true, 0x04 | QN_CONN_CRYPTO_F_WORK_IDX, true},
        {"a key exchange with no key state yet", true, 0x02, false},
        {"a key exchange with both key states", true, 0x06 | QN_CONN_CRYPTO_F_WORK_IDX | QN_CONN_CRYPTO_F_NEGO_IDX,
         false},
    };
    uint32_t label = 20;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn a(label++, true, QNCONN_STATE_CONNECTED);
        QN_CONN_CRYPTO crypto;
        crypto.Flags.store(r.Flags);
        if (r.HasCrypto)
            a->Crypto = &crypto;
        ASSERT_EQ(QN_EngLttCreate(a->LttSet, a->Id, 0, true, 0), 0);
        for (uint32_t idx : {0x00U, 0x40U}) {
            QN_ENG_LTT_EVENT ev = {};
            ev.Info.Cfg.TunnelId = a->Id * 256U + idx;
            ev.Info.Status = ORV_LTT_STATUS_ESTABLISHED;
            ev.Info.FlowKey.SrcPort = ev.Info.FlowKey.DstPort = a->LttSet->Entry[idx == 0 ? 0 : 1].SrcPort;
            QN_RcuReadGuard rg;
            EXPECT_EQ(_QN_Lttv2EventHandle(&ev), 0);
        }
        EXPECT_EQ(a.State(), r.Up ? QNCONN_STATE_UP : QNCONN_STATE_CONNECTED);
        EXPECT_EQ(NoticesOf(a->Id).empty(), !r.Up);
        a->Crypto = nullptr;
    }
    QN_EngineLttEventOpsSet(nullptr);
}

QN_OPAQUE_PACKET *LanPacket(const std::vector<uint8_t> &Ip);

// A congested out queue is reported by the connection's timer a second after the engine saw it;
// an engine report that the queue is clear again, made while that report goes out, is told after
// it: the agent's last word for the queue is the queue's state. Each once in the plain order.
TEST_F(SiteConnTest, AnOutQueueClearMadeWhileItsCongestionIsReportedIsToldAfterIt)
{
    QN_ConnLttEventOpsInstall();
    TestConn a(32, true, QNCONN_STATE_CONNECTED);
    ASSERT_EQ(QN_EngLttCreate(a->LttSet, a->Id, 0, true, 0), 0);
    TunnelsEstablished(a.C.get());
    auto outQueue = [&](bool Congested) {
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Cfg.TunnelId = a->Id * 256U;
        ev.Info.Status = ORV_LTT_STATUS_N_OUT_Q_LEN;
        ev.Info.SlaEvents = Congested ? ORV_LTT_SLA_CONGESTED : ORV_LTT_SLA_NONE;
        ev.Info.OutQueueLen = 4097;
        ev.Info.FlowKey.SrcPort = ev.Info.FlowKey.DstPort = a->LttSet->Entry[0].SrcPort;
        QN_RcuReadGuard rg;
        EXPECT_EQ(_QN_Lttv2EventHandle(&ev), 0);
    };
    auto queueNotices = [&]() {
        std::vector<uint8_t> v;
        for (const auto &n : NoticesOf(a->Id))
            if (n.first == QNC_NOTIFY_LTT_OUTQUEUE_CONGESTED || n.first == QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR)
                v.push_back(n.first);
        return v;
    };
    outQueue(true);
    _QN_ConnNotifyTimerFn(&a->NotifyTimer);
    outQueue(false);
    EXPECT_EQ(queueNotices(),
              (std::vector<uint8_t>{QNC_NOTIFY_LTT_OUTQUEUE_CONGESTED, QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR}));

    s_Notices.clear();
    outQueue(true);
    bool cleared = false;
    s_NoticeHook = [&](const QN_CON_STATE_NOTIFY &N) {
        if (N.Type == QNC_NOTIFY_LTT_OUTQUEUE_CONGESTED && !cleared) {
            cleared = true;
            outQueue(false);
        }
    };
    _QN_ConnNotifyTimerFn(&a->NotifyTimer);
    s_NoticeHook = nullptr;
    const std::vector<uint8_t> told = queueNotices();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR) << "the queue is clear";
    _QN_ConnNotifyTimerFn(&a->NotifyTimer);
    EXPECT_EQ(queueNotices(), told) << "nothing more to report";
}

// A malformed record the engine reports reaches the malformed-packet capture with the packet, and
// the connection's notice at most once a second.
TEST_F(SiteConnTest, AMalformedTunnelSegmentIsCapturedAndReported)
{
    char tmpl[] = "/tmp/qn_site_malformed.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = std::string(tmpl) + "/log";
    ASSERT_EQ(QN_NetIoPcapDirRootSet(root.c_str(), static_cast<uint32_t>(root.size() + 1)), 0);
    ASSERT_EQ(QN_PcapModInit(), 0);
    ASSERT_EQ(QN_PcapStart(0), 0);
    ASSERT_NE(QN_IsMalformedPcapEnable(), 0);
    QN_ConnLttEventOpsInstall();
    TestConn a(30, true, QNCONN_STATE_CONNECTED);
    ASSERT_EQ(QN_EngLttCreate(a->LttSet, a->Id, 0, true, 0), 0);
    std::vector<uint8_t> seg(80, 0);
    seg[0] = 0x45;
    seg[3] = 80;
    seg[9] = 6;
    const char mark[] = "malformed-record-mark";
    memcpy(&seg[40], mark, sizeof(mark) - 1);
    QN_OPAQUE_PACKET *pkt = LanPacket(seg);
    for (int i = 0; i < 2; i++) {
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Cfg.TunnelId = a->Id * 256U;
        ev.Info.Status = ORV_LTT_STATUS_N_MALFORMED;
        ev.Info.FlowKey.SrcPort = ev.Info.FlowKey.DstPort = a->LttSet->Entry[0].SrcPort;
        ev.Info.OpaquePacket = pkt;
        QN_RcuReadGuard rg;
        EXPECT_EQ(_QN_Lttv2EventHandle(&ev), 0);
    }
    QN_OpaquePacketDestory(pkt);
    const std::vector<std::pair<uint8_t, uint32_t>> once = {{QNC_NOTIFY_TUNNEL_MALFORMED, 0}};
    EXPECT_EQ(NoticesOf(a->Id), once) << "one notice within the second";
    const std::string file = root + "/0/Malformed.pcap";
    bool captured = false;
    for (int i = 0; i < 500 && !captured; i++) {
        std::ifstream in(file, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        captured = body.find(mark) != std::string::npos;
        if (!captured)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(captured) << "the segment is in " << file;
    QN_EngineLttEventOpsSet(nullptr);
    QN_PcapStop(0);
    QN_PcapModRelease();
    const std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// An inner sender that keeps ignoring the path MTU of an engine tunnel: the connection counts it
// in its statistics and reports it once, and again after its clear-DF choice changed.
TEST_F(SiteConnTest, AnIgnoredPathMtuIsCountedAndReportedByTheConnection)
{
    QN_ConnLttEventOpsInstall();
    auto report = [](QN_CONN *C) {
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(2048, QN_OPAQUE_PACKET_SRC_LTT_EVENT_COPY);
        ASSERT_NE(p, nullptr);
        p->FlowId = 42;
        p->EnvPacket.DataLen = 1500;
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Cfg.TunnelId = C->Id * 256U;
        ev.Info.Status = ORV_LTT_STATUS_N_PMTU_IGNORED;
        ev.Info.OpaquePacket = p;
        {
            QN_RcuReadGuard rg;
            EXPECT_EQ(_QN_Lttv2EventHandle(&ev), 0);
        }
        QN_OpaquePacketDestory(p);
    };
    auto counted = [](QN_CONN *C) {
        QN_CONN_INFO info;
        _QN_ConnInfoCopy_NL(C, &info);
        return info.Stats.PmtuIgnoredCount;
    };
    auto marked = [](QN_CONN *C) {
        QN_CONN_INFO info;
        _QN_ConnInfoCopy_NL(C, &info);
        return (info.ModeWord & QN_CONN_INFO_REPORT_PMTU_IGNORED) != 0;
    };
    const std::vector<std::pair<uint8_t, uint32_t>> once = {{QNC_NOTIFY_LTT_PMTU_IGNORED, 1500}};
    {
        TestConn a(31, false, QNCONN_STATE_UP);
        report(a.C.get());
        report(a.C.get());
        EXPECT_EQ(counted(a.C.get()), 2U);
        EXPECT_EQ(NoticesOf(a->Id), once);
        EXPECT_TRUE(marked(a.C.get())) << "the connection's dump and its next configuration show it";
        // The agent changed the clear-DF choice: the connection layer clears the mark.
        a->ReportPmtuIgnored = false;
        report(a.C.get());
        EXPECT_EQ(NoticesOf(a->Id).size(), 2U) << "reported again";
    }
    // The same connection configured anew without the mark starts over.
    s_Notices.clear();
    TestConn b(31, false, QNCONN_STATE_UP);
    report(b.C.get());
    EXPECT_EQ(NoticesOf(b->Id), once);
    EXPECT_EQ(counted(b.C.get()), 1U);
    QN_EngineLttEventOpsSet(nullptr);
}

// A connection deleted and configured again under the same id starts without what its
// predecessor's tunnels went through: its first congestion and its first time-out are reported,
// and the end of a congestion it never reported is not.
TEST_F(SiteConnTest, AConnectionConfiguredAgainReportsItsOwnTunnelTrouble)
{
    QN_ConnLttEventOpsInstall();
    auto sla = [](QN_CONN *C, ORV_LTT_SLA Events) {
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Cfg.TunnelId = C->Id * 256U;
        ev.Info.Status = ORV_LTT_STATUS_N_SLA;
        ev.Info.SlaEvents = Events;
        QN_RcuReadGuard rg;
        EXPECT_EQ(_QN_Lttv2EventHandle(&ev), 0);
    };
    struct Case {
        const char *Name;
        ORV_LTT_SLA Before; // what the first connection's tunnel reported
        ORV_LTT_SLA After;  // what the new connection's tunnel reports
        std::vector<std::pair<uint8_t, uint32_t>> Want;
    } cases[] = {
        {"congested", ORV_LTT_SLA_CONGESTED, ORV_LTT_SLA_CONGESTED, {{QNC_NOTIFY_TUNNEL_SLA_CONGESTED, 100}}},
        {"time-out", ORV_LTT_SLA_RTO, ORV_LTT_SLA_RTO, {{QNC_NOTIFY_TUNNEL_SLA_RTO, 0}}},
        {"congestion over", ORV_LTT_SLA_CONGESTED, ORV_LTT_SLA_NONE, {}},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < 2; round++) {
            s_Notices.clear();
            TestConn t(33, false, QNCONN_STATE_UP);
            t->LttSet->Entry[0].Flags = QN_ENG_LTT_STATE_CREATED | QN_LTT_TUN_FLAG_MASTER;
            t->SlaCfg.ConnOutBWLow = 1000;
            t->SlaStats.ConnSmoothOutBW = 100;
            sla(t.C.get(), round == 0 ? c.Before : c.After);
            if (round == 1) {
                EXPECT_EQ(NoticesOf(t->Id), c.Want) << c.Name;
            }
        }
    }
    QN_EngineLttEventOpsSet(nullptr);
}

TEST_F(SiteConnTest, LabelSwitchTableLearnsConfirmsReplacesAndAges)
{
    const uint32_t L = QN_CONN_ID(0, 3, 77);
    uint32_t passive = 0, active = 0;
    struct Step {
        const char *What;
        uint64_t Ts;
        uint8_t Reply;
        uint32_t Link;
        int Ret;
        uint32_t Passive, Active; // after the step
    } steps[] = {
        {"a reply before any request", 5, 1, 9, QN_ERR_NO_PATH_REQUEST, 0, 0},
        {"the request learns the active side", 5, 0, 4, 0, 0, 4},
        {"a reply newer than the request", 6, 1, 9, QN_ERR_NO_NEW_REQUEST, 0, 4},
        {"a reply older than the request", 4, 1, 9, QN_ERR_OLD_PATH_TS, 0, 4},
        {"the matching reply confirms", 5, 1, 9, 0, 9, 4},
        {"the same reply again changes nothing", 5, 1, 8, 0, 9, 4},
        {"an older request", 4, 0, 3, QN_ERR_OLD_PATH_TS, 9, 4},
        {"the same request", 5, 0, 3, 0, 9, 4},
        {"a newer request keeps the passive side", 6, 0, 3, 0, 9, 3},
        {"time stamp 0 always replaces", 0, 0, 2, 0, 9, 2},
    };
    const uint64_t errs = Stat(&QN_CONN_TUNNEL_STATS::label_update_err);
    int failures = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.What);
        EXPECT_EQ(QN_LswUpdate(L, s.Ts, s.Reply, s.Link), s.Ret);
        failures += s.Ret != 0;
        if (s.Ret == QN_ERR_NO_PATH_REQUEST) {
            EXPECT_EQ(QN_LswLinkInfoGet(L, &passive, &active), QN_ERR_NOLABEL);
            continue;
        }
        ASSERT_EQ(QN_LswLinkInfoGet(L, &passive, &active), 0);
        EXPECT_EQ(passive, s.Passive);
        EXPECT_EQ(active, s.Active);
    }
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::label_update_err), errs + static_cast<uint64_t>(failures));
    EXPECT_EQ(QN_LswLinkInfoGet(QN_CONN_ID(9, 0, 1), nullptr, nullptr), QN_ERR_NONET);

    // Aging: passes at most every 10 s, the first 10 s after the first call; 600 s unused goes.
    const uint32_t Other = QN_CONN_ID(0, 4, 77); // same label, another VNI: the block is shared
    ASSERT_EQ(QN_LswUpdate(Other, 1, 0, 1), 0);
    EXPECT_EQ(QN_LswtblEntryCnt(0), 2U);
    QN_LswReclaimFn(); // remembers the time
    s_NowMs += 599000;
    ASSERT_EQ(QN_LswLinkInfoGet(Other, nullptr, nullptr), 0); // a lookup keeps it alive
    QN_LswReclaimFn();
    EXPECT_EQ(QN_LswtblEntryCnt(0), 2U) << "599 s unused survives";
    s_NowMs += 1000;
    QN_LswReclaimFn();
    EXPECT_EQ(QN_LswtblEntryCnt(0), 2U) << "no pass within 10 s of the last";
    s_NowMs += 9000;
    QN_LswReclaimFn();
    EXPECT_EQ(QN_LswtblEntryCnt(0), 1U) << "600 s unused goes";
    EXPECT_EQ(QN_LswLinkInfoGet(L, nullptr, nullptr), QN_ERR_NOLABEL);
    EXPECT_EQ(QN_LswLinkInfoGet(Other, nullptr, nullptr), 0) << "the other VNI of the label stays";
    s_NowMs += 5000;
    QN_LswReclaimFn();
    s_NowMs += 600000;
    QN_LswReclaimFn();
    EXPECT_EQ(QN_LswtblEntryCnt(0), 0U);
    int32_t n = -1;
    QN_LSW_INFO_LIST *dup = QN_LswTblDup(0, &n);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(n, 0);
    QN_LswTblDupFree(dup);

    for (const auto &r :
         std::vector<std::pair<uint32_t, int>>{{59, -EINVAL}, {3601, -EINVAL}, {60, 0}, {3600, 0}, {600, 0}})
        EXPECT_EQ(QN_LswSetAgeTimeOutSec(r.first), r.second) << r.first;
    EXPECT_EQ(QN_LswGetAgeTimeOutSec(), 600U);
}

TEST_F(SiteConnTest, ProbesFromTheWireBringBothEndsUp)
{
    TestConn a(7, false);
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    EXPECT_EQ(a.State(), QNCONN_STATE_PROBE);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> req = s_Sent[0];
    ASSERT_GT(req.size(), kExt + 16);
    EXPECT_EQ(req[kQnc + 4], QN_QNC_NH_PROBE_REQUEST);
    EXPECT_EQ(Be32(&req[kQnc + 8]), 0U) << "the header carries the net id only";
    EXPECT_EQ(req[kProbe + 1], 0x23) << "one link, IPv6 flows, an extension";
    EXPECT_EQ(Be32(&req[kProbe + 4]), a->Id);
    EXPECT_EQ(Be32(&req[kProbe + 12]), 100U);
    EXPECT_EQ(Be32(&req[kProbe + 16]), 5U);
    EXPECT_EQ(req[kExt + 1], (16 + 64 + 36 + 64 + 16 + 64) / 4);
    ASSERT_FALSE(s_Armed.empty());
    EXPECT_EQ(s_Armed.back().second, 200U) << "retransmission every 2 x InitRtt";
    uint32_t toPassive = 1, toActive = 1;
    ASSERT_EQ(QN_LswLinkInfoGet(a->Id, &toPassive, &toActive), 0);
    EXPECT_EQ(toActive, 0U) << "this end is the active end";

    // The passive end answers; the active end comes up through the engine's tunnels.
    EXPECT_EQ(QN_ConnRx(Received(FromPeer(req, QN_QNC_NH_PROBE_REPLY, true, a->Id, true))), 0);
    EXPECT_EQ(a.State(), QNCONN_STATE_CONNECTED) << "until its engine has the tunnels";
    EXPECT_FALSE(QN_EngLttIsAllUp(a->LttSet));
    EXPECT_TRUE(NoticesOf(a->Id).empty());
    TunnelsEstablished(a.C.get());
    EXPECT_EQ(a.State(), QNCONN_STATE_UP);
    EXPECT_TRUE(QN_EngLttIsAllUp(a->LttSet));
    ASSERT_EQ(QN_LswLinkInfoGet(a->Id, &toPassive, &toActive), 0);
    EXPECT_EQ(toPassive, 5U) << "data toward the passive end leaves on link 5";
    EXPECT_EQ(NoticesOf(a->Id), (std::vector<std::pair<uint8_t, uint32_t>>{{QNC_NOTIFY_CONN_UP, 1}}));
    EXPECT_NE(a->StateFlags.load() & QN_CONN_SF_NOTIFY_PENDING, 0);

    // The passive end of another connection takes a request, answers and comes up.
    TestConn p(8, true);
    ASSERT_EQ(_QNCon_StateToProbe(p.C.get()), 0);
    EXPECT_EQ(s_Sent.size(), 1U) << "a passive end sends no request";
    EXPECT_EQ(QN_ConnRx(Received(FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, p->Id))), 0);
    EXPECT_EQ(p.State(), QNCONN_STATE_CONNECTED) << "until the peer's tunnels reach its engine";
    TunnelsEstablished(p.C.get());
    EXPECT_EQ(p.State(), QNCONN_STATE_UP);
    ASSERT_EQ(s_Sent.size(), 2U);
    const std::vector<uint8_t> &rep = s_Sent[1];
    EXPECT_EQ(rep[kQnc + 4], QN_QNC_NH_PROBE_REPLY);
    EXPECT_EQ(rep[kQnc] & 0x10, 0x10) << "sent by the passive end";
    EXPECT_EQ(Be32(&rep[kProbe + 12]), 100U) << "the request's time stamp";
    EXPECT_EQ(p->Path[0], 5);
    ASSERT_EQ(QN_LswLinkInfoGet(p->Id, &toPassive, &toActive), 0);
    EXPECT_EQ(toActive, 5U);
    EXPECT_EQ(NoticesOf(p->Id), (std::vector<std::pair<uint8_t, uint32_t>>{{QNC_NOTIFY_CONN_UP, 1}}));
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_probe_cnt), 2U);
    // The connection's report shows IPv6 flows only while the probe exchange leaves them to it.
    for (bool v6 : {true, false}) {
        p->V6Uflow = true;
        p->V6Cap.store(v6);
        QN_CONN_INFO info{};
        _QN_ConnInfoCopy_NL(p.C.get(), &info);
        EXPECT_EQ((info.ModeWord & QN_CONN_INFO_V6UFLOW) != 0, v6);
    }
    p->V6Cap.store(true);

    // A repeated request of a CONNECTED passive end is answered again; one for an UP end dropped.
    QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
    EXPECT_EQ(QN_ConnRx(Received(FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, p->Id))), 0);
    EXPECT_EQ(s_Sent.size(), 3U);
    QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    EXPECT_EQ(QN_ConnRx(Received(FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, p->Id))), 0);
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop), 1U);

    // Drops, one broken field a row.
    struct Drop {
        const char *What;
        std::vector<uint8_t> Dg;
        std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*Counter;
    };
    std::vector<Drop> drops;
    {
        std::vector<uint8_t> d = FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, p->Id);
        d[kProbe + 1] = static_cast<uint8_t>((d[kProbe + 1] & 0x1F) | (7 << 5));
        drops.push_back({"a path of seven links", d, &QN_CONN_TUNNEL_STATS::rx_inval_lnknum_drop});
    }
    drops.push_back({"an unknown connection at the last hop",
                     FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, QN_CONN_ID(0, 0, 99)),
                     &QN_CONN_TUNNEL_STATS::rx_conn_no_conn_drop});
    {
        std::vector<uint8_t> d = FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, QN_CONN_ID(0, 0, 98));
        d[kProbe + 1] = static_cast<uint8_t>((d[kProbe + 1] & 0x1F) | (2 << 5));
        PutBe32(&d[kProbe + 20], 99); // the next hop's link is unknown here
        drops.push_back({"a transit hop toward an unknown link", d, &QN_CONN_TUNNEL_STATS::tx_no_link_drop});
    }
    {
        std::vector<uint8_t> d = FromPeer(req, QN_QNC_NH_PATHCHG_REPLY, true, a->Id, true);
        drops.push_back({"a path-change reply without a pending change", d, &QN_CONN_TUNNEL_STATS::rx_conn_probe_drop});
    }
    for (const Drop &d : drops) {
        SCOPED_TRACE(d.What);
        const uint64_t before = Stat(d.Counter);
        EXPECT_EQ(QN_ConnRx(Received(d.Dg)), 0);
        EXPECT_EQ(Stat(d.Counter), before + 1);
    }
    EXPECT_EQ(a.State(), QNCONN_STATE_UP);
    // A probe whose extension claims more than its chain holds.
    QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_PROBE, true);
    std::vector<uint8_t> cut = FromPeer(req, QN_QNC_NH_PROBE_REQUEST, false, p->Id);
    cut[kExt + 1] = 200;
    const uint64_t inval = g_QnConnRxStats.rx_inval_len_drop.load();
    EXPECT_EQ(QN_ConnRx(Received(cut)), 0);
    EXPECT_EQ(g_QnConnRxStats.rx_inval_len_drop.load(), inval + 1);
    EXPECT_EQ(p.State(), QNCONN_STATE_PROBE);
}

// The record of a connection over link 5 with one engine tunnel of each kind, stamp 10, as the
// active (or passive) end.
QN_CONF_CONN ConnRecord(uint32_t Label, bool Passive)
{
    QN_CONF_CONN c;
    memset(&c, 0, sizeof(c));
    c.IdWord = QN_ConfConnIdWord(Label, 0, 0);
    c.Flags = Passive ? QN_CONF_CONN_PASSIVE : 0;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    c.ProtoVersion = 2;
    c.WanId = 1;
    c.LinkNum = 1;
    c.Path[0] = 5;
    c.TcpTunNum = c.UdpTunNum = 1;
    c.LocalIp4.Ip = HostIp(Passive ? "172.16.6.2" : "172.16.6.1");
    c.PeerIp4.Ip = HostIp(Passive ? "172.16.6.1" : "172.16.6.2");
    c.TimeStamp = 10;
    return c;
}

QN_CONN *Published(uint32_t Id)
{
    QN_RcuReadGuard g;
    return QN_ConnLookupById_RCU(Id);
}

// A new path given to an active connection is the one it asks for: a connection that is down
// probes on it at once, one that is up asks the passive end to change to it; each message leaves
// on the new path's first link and names that path.
TEST_F(SiteConnTest, ANewPathIsTheOneTheActiveEndAsksFor)
{
    AddLink(6);
    AddLink(8);
    QN_CONF_CONN c = ConnRecord(60, false);
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Published(c.IdWord);
    ASSERT_NE(conn, nullptr);
    struct Row {
        const char *What;
        uint8_t State;
        int32_t Link;
        uint8_t NextHdr;
    } rows[] = {
        {"down: it probes the new path", QNCONN_STATE_DOWN, 6, QN_QNC_NH_PROBE_REQUEST},
        {"up: it asks to change to the new path", QNCONN_STATE_UP, 8, QN_QNC_NH_PATHCHG_REQUEST},
    };
    uint64_t ts = 11;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_ConnModeStateSet(conn, QN_CONN_MODE_NORMAL, r.State, true);
        QN_CONF_LINK_PATH p;
        memset(&p, 0, sizeof(p));
        p.IdWord = c.IdWord;
        p.TimeStamp = ts++;
        p.LinkNum = 1;
        p.Path[0] = r.Link;
        p.ProtoVersion = 2;
        s_Sent.clear();
        ASSERT_EQ(QN_ConnPathChg(&p), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> &d = s_Sent[0];
        ASSERT_GT(d.size(), kProbe + 20);
        EXPECT_EQ(d[kQnc + 4], r.NextHdr);
        EXPECT_EQ(Be32(&d[kQnc + 4]) & 0xFFFFFFU, static_cast<uint32_t>(r.Link)) << "the link it leaves on";
        EXPECT_EQ(d[kProbe + 1] >> 5, 1);
        EXPECT_EQ(Be32(&d[kProbe + 16]), static_cast<uint32_t>(r.Link)) << "the path it names";
    }
    // The passive end's answer moves the connection onto the new path.
    EXPECT_EQ(conn->FirstLinkId.load(), 6U);
    EXPECT_EQ(QN_ConnRx(Received(FromPeer(s_Sent[0], QN_QNC_NH_PATHCHG_REPLY, true, c.IdWord, true))), 0);
    EXPECT_EQ(conn->FirstLinkId.load(), 8U);
    EXPECT_EQ(conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
    EXPECT_EQ(NoticesOf(c.IdWord).back().first, QNC_NOTIFY_CONN_PATH_CHANGE_OK);
    c.TimeStamp = ts;
    ASSERT_EQ(QN_ConnDelete(&c, nullptr), 0);
}

// The path change that the configuration starts while an earlier one times out is the one left
// pending: the time-out's report of the earlier change does not take it away. The configuration
// runs from inside that report, where the time-out has decided and not yet finished.
std::function<void()> g_OnPathChangeFail;

void NoticeRunningOnFail(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    Notice(Module, Type, Info, Size);
    QN_CON_STATE_NOTIFY n;
    if (Size != sizeof(n))
        return;
    memcpy(&n, Info, sizeof(n));
    std::function<void()> f;
    if (n.Type == QNC_NOTIFY_CONN_PATH_CHANGE_FAIL)
        f.swap(g_OnPathChangeFail);
    if (f)
        f();
}

TEST_F(SiteConnTest, APathChangeStartedWhileTheOneBeforeTimesOutStaysPending)
{
    AddLink(6);
    AddLink(8);
    QN_CONF_CONN c = ConnRecord(62, false);
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Published(c.IdWord);
    ASSERT_NE(conn, nullptr);
    QN_ConnModeStateSet(conn, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    auto change = [&](uint64_t Ts, int32_t Link) {
        QN_CONF_LINK_PATH p;
        memset(&p, 0, sizeof(p));
        p.IdWord = c.IdWord;
        p.TimeStamp = Ts;
        p.LinkNum = 1;
        p.Path[0] = Link;
        p.ProtoVersion = 2;
        EXPECT_EQ(QN_ConnPathChg(&p), 0);
    };
    change(11, 6);
    ASSERT_NE(conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
    const uint8_t pt = conn->ProbeTimeout.load();
    ASSERT_NE(pt, 0);
    {
        SCOPED_TRACE("one ms early: the request again, the change pending");
        s_NowMs = conn->ProbeStartTime.load() + pt * 1000ULL - 1;
        const size_t sent = s_Sent.size();
        _QN_ConnStateTimerFn(&conn->StateTimer);
        EXPECT_EQ(s_Sent.size(), sent + 1);
        EXPECT_NE(conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
    }
    s_NowMs += 1;
    QN_DirectNotifyFuncSet(NoticeRunningOnFail);
    g_OnPathChangeFail = [&] { change(12, 8); };
    _QN_ConnStateTimerFn(&conn->StateTimer);
    QN_DirectNotifyFuncSet(Notice);
    EXPECT_FALSE(g_OnPathChangeFail) << "the earlier change timed out";
    EXPECT_NE(conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0) << "the new change is pending";
    EXPECT_EQ(conn->ProbeStartTime.load(), s_NowMs) << "and timed from its own start";
    EXPECT_EQ(conn->NewPath[0], 8);
    // Its answer completes it.
    const uint32_t path[1] = {htonl(8)}; // as the answer carries it
    EXPECT_EQ(_QN_ProbePathChangeReplyHandle(conn, 1400, 1, path, 12), 0);
    EXPECT_EQ(conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
    EXPECT_EQ(conn->FirstLinkId.load(), 8U);
    EXPECT_EQ(NoticesOf(c.IdWord).back().first, QNC_NOTIFY_CONN_PATH_CHANGE_OK);
    g_OnPathChangeFail = nullptr;
    c.TimeStamp = 13;
    ASSERT_EQ(QN_ConnDelete(&c, nullptr), 0);
}

// A probe that ends at a connection of this end moves its route and its parameters only when
// that end takes it: a request to the active end, an answer to the passive end, or an answer the
// active end does not wait for, sent by the peer of another link, leaves where the connection's
// packets go and what it was configured with as they were.
TEST_F(SiteConnTest, ProbesAnEndDoesNotTakeChangeNeitherItsRouteNorItsParameters)
{
    AddLink(6);
    TestConn a(70, false), p(71, true);
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> req = s_Sent[0];
    for (TestConn *c : {&a, &p}) {
        ASSERT_EQ(QN_LswUpdate((*c)->Id, 100, 0, (*c)->Passive ? 5 : 0), 0);
        ASSERT_EQ(QN_LswUpdate((*c)->Id, 100, 1, (*c)->Passive ? 0 : 5), 0);
        QN_ConnModeStateSet(c->C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    }
    struct Row {
        const char *What;
        TestConn *To;
        uint8_t NextHdr;
        bool FromPassive;
    } rows[] = {
        {"a request to the active end", &a, QN_QNC_NH_PROBE_REQUEST, false},
        {"an answer to the active end that is up", &a, QN_QNC_NH_PROBE_REPLY, true},
        {"a path-change request to the active end", &a, QN_QNC_NH_PATHCHG_REQUEST, false},
        {"a path-change answer no change waits for", &a, QN_QNC_NH_PATHCHG_REPLY, true},
        {"a request to the passive end that is up", &p, QN_QNC_NH_PROBE_REQUEST, false},
        {"an answer to the passive end", &p, QN_QNC_NH_PATHCHG_REPLY, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        std::vector<uint8_t> d = FromPeer(req, r.NextHdr, r.FromPassive, (*r.To)->Id, true);
        d[kQnc + 7] = 6;              // over link 6
        memset(&d[kProbe + 8], 0, 8); // a time stamp every entry takes
        d[kExt + 16 + 5] = 7;         // another TOS
        const uint64_t drops = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop);
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop), drops + 1);
        uint32_t toPassive = 0, toActive = 0;
        ASSERT_EQ(QN_LswLinkInfoGet((*r.To)->Id, &toPassive, &toActive), 0);
        EXPECT_EQ((*r.To)->Passive ? toActive : toPassive, 5U) << "its packets still leave on link 5";
        EXPECT_EQ((*r.To)->Tos, 0) << "its parameters stay";
        EXPECT_EQ(r.To->State(), QNCONN_STATE_UP);
    }
}

// A reply answers the request whose path stamp it carries back: the label-switch entry the
// request left at its end holds that stamp, and an answer with another is refused before
// anything of it is read. Forged in the passive end's exact address and port over the active
// end's link: a probe reply with stamp 0 (which a request takes everywhere) neither brings the
// probing end to CONNECTED (where it would stop asking, and time out) nor sets its parameters; a
// path-change reply with another stamp than its request's sets none either and leaves the change
// pending. The replies with their request's stamp are taken; while a request carries 0
// (persistent, the controller link down), a reply of 0 is.
TEST_F(SiteConnTest, AReplyIsTakenOnlyWithTheStampItsRequestCarried)
{
    TestConn a(75, false);
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> req = s_Sent[0];
    auto reply = [&](uint8_t NextHdr, uint64_t Ts, uint8_t Tos) {
        std::vector<uint8_t> d = FromPeer(req, NextHdr, true, a->Id, true);
        PutBe32(&d[kProbe + 8], static_cast<uint32_t>(Ts >> 32));
        PutBe32(&d[kProbe + 12], static_cast<uint32_t>(Ts));
        d[kExt + 16 + 5] = Tos;
        return d;
    };
    uint64_t drops = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop);
    EXPECT_EQ(QN_ConnRx(Received(reply(QN_QNC_NH_PROBE_REPLY, 0, 7))), 0);
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop), ++drops);
    EXPECT_EQ(a.State(), QNCONN_STATE_PROBE) << "still asking";
    EXPECT_EQ(a->Tos, 0) << "its parameters stay";
    EXPECT_EQ(QN_ConnRx(Received(reply(QN_QNC_NH_PROBE_REPLY, 100, 0))), 0);
    EXPECT_EQ(a.State(), QNCONN_STATE_CONNECTED) << "the reply to its request";

    QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    a->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
    for (uint64_t ts : {101ULL, 0ULL, 99ULL}) {
        SCOPED_TRACE(ts);
        EXPECT_EQ(QN_ConnRx(Received(reply(QN_QNC_NH_PATHCHG_REPLY, ts, 7))), 0);
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop), ++drops);
        EXPECT_EQ(a->Tos, 0) << "its parameters stay";
        EXPECT_NE(a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0) << "the change still pending";
    }
    EXPECT_EQ(QN_ConnRx(Received(reply(QN_QNC_NH_PATHCHG_REPLY, 100, 0))), 0);
    EXPECT_EQ(a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
    EXPECT_EQ(NoticesOf(a->Id).back().first, QNC_NOTIFY_CONN_PATH_CHANGE_OK);

    // Persistent while the controller link is down: its request carries 0, and so may the reply.
    TestConn b(76, false);
    b->Flags = QN_CONN_F_PERSISTENT;
    g_OrchConnected.store(0);
    s_Sent.clear();
    ASSERT_EQ(_QNCon_StateToProbe(b.C.get()), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    EXPECT_EQ(Be32(&s_Sent[0][kProbe + 12]), 0U);
    std::vector<uint8_t> d = FromPeer(s_Sent[0], QN_QNC_NH_PROBE_REPLY, true, b->Id, true);
    EXPECT_EQ(QN_ConnRx(Received(d)), 0);
    EXPECT_EQ(b.State(), QNCONN_STATE_CONNECTED);
    g_OrchConnected.store(1);
}

TEST_F(SiteConnTest, LastHopHandlersRefuseWhatTheirStateDoesNotAllow)
{
    TestConn act(11, false, QNCONN_STATE_PROBE);
    TestConn pas(12, true, QNCONN_STATE_PROBE);
    const uint32_t path[6] = {htonl(5), 0, 0, 0, 0, 0};
    struct Row {
        const char *What;
        QN_CONN *Conn;
        uint8_t State;
        uint8_t Msg; // next header
        uint64_t Ts;
        bool Relaxed; // persistent while the controller link is down
        int Ret;
        bool Persistent; // persistent, its controller link up
    } rows[] = {
        {"request on the active end", act.C.get(), QNCONN_STATE_PROBE, 49, 100, false, QN_ERR_RX_PROBE_REQ_ON_NOPASSIVE,
         false},
        {"request in CONNECTED, current stamp", pas.C.get(), QNCONN_STATE_CONNECTED, 49, 100, false, 0, false},
        // Stamp 0 is what a persistent connection's active end asks with while its own controller
        // link is down: any other connection's peer never does.
        {"request in CONNECTED, stamp 0", pas.C.get(), QNCONN_STATE_CONNECTED, 49, 0, false, QN_ERR_UNEXPECT_PROBE_REQ,
         false},
        {"request in CONNECTED, stamp 0, persistent", pas.C.get(), QNCONN_STATE_CONNECTED, 49, 0, false, 0, true},
        {"request in CONNECTED, older stamp", pas.C.get(), QNCONN_STATE_CONNECTED, 49, 99, false,
         QN_ERR_UNEXPECT_PROBE_REQ, false},
        {"request in CONNECTED, old stamp, persistent", pas.C.get(), QNCONN_STATE_CONNECTED, 49, 99, true, 0, false},
        {"request in PROBE, older stamp", pas.C.get(), QNCONN_STATE_PROBE, 49, 99, false, QN_ERR_OLD_CTRL_PKT, false},
        {"request in PROBE, stamp 0", pas.C.get(), QNCONN_STATE_PROBE, 49, 0, false, QN_ERR_OLD_CTRL_PKT, false},
        {"request in PROBE, stamp 0, persistent", pas.C.get(), QNCONN_STATE_PROBE, 49, 0, false, 0, true},
        {"request in PROBE, older stamp, persistent", pas.C.get(), QNCONN_STATE_PROBE, 49, 99, false,
         QN_ERR_OLD_CTRL_PKT, true},
        {"request in DOWN", pas.C.get(), QNCONN_STATE_DOWN, 49, 100, false, QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE,
         false},
        {"reply on the passive end", pas.C.get(), QNCONN_STATE_PROBE, 50, 100, false, QN_ERR_RX_PROBE_REPLY_ON_PASSIVE,
         false},
        {"reply in UP", act.C.get(), QNCONN_STATE_UP, 50, 100, false, QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE, false},
        {"reply with another stamp", act.C.get(), QNCONN_STATE_PROBE, 50, 101, false, QN_ERR_OLD_CTRL_PKT, false},
        {"reply with another stamp, persistent", act.C.get(), QNCONN_STATE_PROBE, 50, 101, true, 0, false},
        {"reply with stamp 0", act.C.get(), QNCONN_STATE_PROBE, 50, 0, false, QN_ERR_OLD_CTRL_PKT, false},
        {"reply with stamp 0, persistent", act.C.get(), QNCONN_STATE_PROBE, 50, 0, false, 0, true},
        {"path change in PROBE", pas.C.get(), QNCONN_STATE_PROBE, 51, 100, false, QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE,
         false},
        {"path change, older stamp", pas.C.get(), QNCONN_STATE_UP, 51, 99, false, QN_ERR_OLD_CTRL_PKT, false},
        {"path change accepted", pas.C.get(), QNCONN_STATE_UP, 51, 100, false, 0, false},
        {"path-change reply without a change", act.C.get(), QNCONN_STATE_UP, 52, 100, false, QN_ERR_PATH_CHANGE_STATE,
         false},
    };
    QN_RcuReadGuard rg;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_ConnModeStateSet(r.Conn, QN_CONN_MODE_NORMAL, r.State, true);
        r.Conn->Flags = r.Relaxed || r.Persistent ? QN_CONN_F_PERSISTENT : 0;
        g_OrchConnected.store(r.Relaxed ? 0 : 1);
        int ret;
        switch (r.Msg) {
        case 49:
            ret = _QN_ProbeReqHandle(r.Conn, 0, 1400, 1, path, r.Ts);
            break;
        case 50:
            ret = _QN_ProbeReplyHandle(r.Conn, 1400, r.Ts);
            break;
        case 51:
            ret = _QN_ProbePathChangeReqHandle(r.Conn, 0, 1400, 1, path, r.Ts);
            break;
        default:
            ret = _QN_ProbePathChangeReplyHandle(r.Conn, 1400, 1, path, r.Ts);
            break;
        }
        EXPECT_EQ(ret, r.Ret);
    }
    // A pending path change is completed by its reply with the configured stamp.
    act->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
    QN_ConnModeStateSet(act.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    EXPECT_EQ(_QN_ProbePathChangeReplyHandle(act.C.get(), 1400, 1, path, 100), 0);
    EXPECT_EQ(act->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
    EXPECT_EQ(NoticesOf(act->Id).back().first, QNC_NOTIFY_CONN_PATH_CHANGE_OK);
}

TEST_F(SiteConnTest, ProbeTimeoutsBackOffAndPersistentConnectionsProbeAgain)
{
    TestConn c(20, false);
    ASSERT_EQ(_QNCon_StateToProbe(c.C.get()), 0);
    std::vector<uint8_t> backoff;
    std::vector<uint32_t> values;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        const uint8_t pt = c->ProbeTimeout.load();
        s_NowMs = c->ProbeStartTime.load() + pt * 1000ULL - 1;
        const size_t sent = s_Sent.size();
        _QN_ConnStateTimerFn(&c->StateTimer);
        EXPECT_EQ(c.State(), QNCONN_STATE_PROBE) << "one ms early: a retransmission";
        EXPECT_EQ(s_Sent.size(), sent + 1);
        s_NowMs += 1;
        _QN_ConnStateTimerFn(&c->StateTimer);
        EXPECT_EQ(c.State(), QNCONN_STATE_DOWN);
        backoff.push_back(c->ProbeTimeout.load());
        values.push_back(NoticesOf(c->Id).back().second);
        EXPECT_EQ(NoticesOf(c->Id).back().first, QNC_NOTIFY_CONN_PROBE_REQ_TIMEOUT);
        EXPECT_EQ(s_Armed.back().second, 10000U) << "the notice repeats from 10 s";
        ASSERT_EQ(_QNCon_StateToProbe(c.C.get()), 0);
    }
    EXPECT_EQ(backoff, (std::vector<uint8_t>{20, 40, 80, 120, 120}));
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3, 4, 5}));

    // Persistent: DOWN while the controller link is down is PROBE again at once; with the link
    // up it stays DOWN.
    c->Flags = QN_CONN_F_PERSISTENT;
    g_OrchConnected.store(0);
    EXPECT_EQ(QNCon_StateUpdate(c.C.get(), QNCONN_STATE_DOWN), QNCONN_STATE_PROBE);
    EXPECT_EQ(Be32(&s_Sent.back()[kProbe + 12]), 0U) << "its request carries stamp 0";
    g_OrchConnected.store(1);
    EXPECT_EQ(QNCon_StateUpdate(c.C.get(), QNCONN_STATE_DOWN), QNCONN_STATE_DOWN);
    _QN_ConnPerSecondHandle(c.C.get());
    EXPECT_EQ(c.State(), QNCONN_STATE_DOWN);
    g_OrchConnected.store(0);
    _QN_ConnPerSecondHandle(c.C.get());
    EXPECT_EQ(c.State(), QNCONN_STATE_PROBE) << "the per-second recovery";
}

TEST_F(SiteConnTest, KeepalivesTimeOutAcrossTheTickWrapAndTheUpNoticeRepeatsUntilAcknowledged)
{
    struct Row {
        uint8_t Start;
    } rows[] = {{10}, {250}};
    for (const Row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.Start));
        TestConn c(30 + r.Start, false, QNCONN_STATE_UP);
        c->KeepaliveInterval = 5;
        c->KeepaliveTimeout = 15;
        c->KeepaliveRcvTicks.store(r.Start);
        c->KeepaliveSndTicks.store(r.Start);
        int downAt = -1;
        for (int s = 1; s <= 20 && downAt < 0; s++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(r.Start + s));
            _QN_ConnPerSecondHandle(c.C.get());
            if (c.State() == QNCONN_STATE_DOWN)
                downAt = s;
        }
        EXPECT_EQ(downAt, 15);
        EXPECT_TRUE(c->KeepaliveTimedOut.load());
        EXPECT_EQ(NoticesOf(c->Id).back().first, QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT);
        // Keepalives went out every 5 s while UP.
        size_t kas = 0;
        for (const auto &d : s_Sent)
            kas += d.size() > kQnc + 4 && d[kQnc + 4] == QN_QNC_NH_KEEPALIVE && Be32(&d[kQnc + 8]) == c->Id;
        EXPECT_EQ(kas, 2U);
    }

    // The UP notice repeats at 10, 20, 40, 80, 120, 120 s; a wrong value does not stop it.
    TestConn u(400, false, QNCONN_STATE_UP);
    QN_ConnNotifyPendingReport(u.C.get(), QNC_NOTIFY_CONN_UP);
    std::vector<uint64_t> arms{s_Armed.back().second};
    for (int i = 0; i < 5; i++) {
        _QN_ConnNotifyTimerFn(&u->NotifyTimer);
        arms.push_back(s_Armed.back().second);
    }
    EXPECT_EQ(arms, (std::vector<uint64_t>{10000, 20000, 40000, 80000, 120000, 120000}));
    EXPECT_EQ(NoticesOf(u->Id).size(), 6U);
    QN_CON_STATE_NOTIFY ack = {};
    ack.Type = QNC_NOTIFY_CONN_UP;
    ack.Id = u->Id;
    ack.Value = 7;
    QN_ConnGenlStateReply(&ack);
    _QN_ConnNotifyTimerFn(&u->NotifyTimer);
    EXPECT_EQ(NoticesOf(u->Id).size(), 7U) << "another value acknowledges nothing";
    ack.Value = u->NotifySeq.load();
    QN_ConnGenlStateReply(&ack);
    _QN_ConnNotifyTimerFn(&u->NotifyTimer);
    EXPECT_EQ(NoticesOf(u->Id).size(), 7U) << "acknowledged: no repeat";
}

// An acknowledgement of the previous report that arrives while the next one is made pending (the
// agent answers late, the connection changes state again): it must not clear the new report's
// pending mark, or that report would never be repeated if it was lost. A second thread keeps
// acknowledging the previous sequence number while the test makes the next report pending.
TEST_F(SiteConnTest, AStaleAcknowledgementNeverClearsTheNextPendingReport)
{
    TestConn u(401, false, QNCONN_STATE_UP);
    std::atomic<uint32_t> stale{0}, round{0}, parked{0};
    std::atomic<bool> acking{false}, stop{false};
    std::atomic<uint64_t> acks{0};
    std::thread acker([&] {
        QN_RcuRegisterThread();
        QN_CON_STATE_NOTIFY ack = {};
        ack.Type = QNC_NOTIFY_CONN_UP;
        ack.Id = u->Id;
        while (!stop.load()) {
            if (!acking.load()) {
                parked.store(round.load()); // between two acknowledgements
                std::this_thread::yield();
                continue;
            }
            ack.Value = stale.load();
            QN_ConnGenlStateReply(&ack);
            acks.fetch_add(1);
        }
        QN_RcuUnregisterThread();
    });
    const int rounds = 3000;
    int lost = 0;
    for (int i = 0; i < rounds; i++) {
        stale.store(u->NotifySeq.load());
        const uint64_t before = acks.load();
        acking.store(true);
        while (acks.load() < before + 1)
            std::this_thread::yield();
        QN_ConnNotifyPendingReport(u.C.get(), QNC_NOTIFY_CONN_UP);
        const uint64_t after = acks.load();
        while (acks.load() < after + 2)
            std::this_thread::yield();
        acking.store(false);
        const uint32_t r = round.fetch_add(1) + 1;
        while (parked.load() != r) // every acknowledgement begun is through
            std::this_thread::yield();
        lost += (u->StateFlags.load() & QN_CONN_SF_NOTIFY_PENDING) == 0;
    }
    stop.store(true);
    acker.join();
    EXPECT_EQ(lost, 0) << "of " << rounds << " reports made pending, " << lost << " lost their mark";
}

// Hex of bytes.
std::string Hex(const uint8_t *P, size_t N)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < N; i++) {
        snprintf(b, sizeof(b), "%02x", P[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> OpensslEcb(const std::vector<uint8_t> &Plain, const uint8_t *Key)
{
    char in[] = "/tmp/site_conn_ecb_XXXXXX";
    const int fd = mkstemp(in);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, Plain.data(), Plain.size()), static_cast<ssize_t>(Plain.size()));
    close(fd);
    const std::string cmd = "openssl enc -aes-256-ecb -nopad -K " + Hex(Key, 32) + " -in " + in;
    FILE *f = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    if (f != nullptr) {
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.insert(out.end(), buf, buf + n);
        pclose(f);
    }
    unlink(in);
    return out;
}

TEST_F(SiteConnTest, CryptoContextsAndSuiteOneAgainstOpenssl)
{
    qntest::LogCapture log({QN_LOG_MOD_QNCONN});
    QN_CONF_CRYPTO conf;
    memset(&conf, 0, sizeof(conf));
    conf.CryptoSuite = QN_CRYPTO_SUITE_OLD_CAPSULATE;
    conf.EncryptAlgo = QN_CRYPTO_ALG_TYPE_AES;
    conf.CipherKeyLen = 32;
    for (int i = 0; i < 32; i++)
        conf.CipherKey[i] = static_cast<uint8_t>(0xA0 + i);
    QN_CONN_CRYPTO ctx;
    ASSERT_EQ(QN_ConnCryptoCreate(0, &ctx, &conf, 0, 0), 0);
    EXPECT_TRUE(QN_ConnCryptoIsOldCapsulate(&ctx));
    EXPECT_EQ(ntohl(ctx.Key[0].KeyTimestamp), 1U) << "stamp 0 is taken as 1";

    for (size_t len : {size_t{32}, size_t{33}, size_t{1}, size_t{1000}}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> plain(len);
        for (size_t i = 0; i < len; i++)
            plain[i] = static_cast<uint8_t>(i * 7);
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + 64), 0);
        ASSERT_NE(p, nullptr);
        memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(len)), plain.data(), len);
        ASSERT_EQ(QN_ConnCryptoEncrypt(&ctx, p), 0);
        const size_t pad = 16 - len % 16;
        ASSERT_EQ(p->EnvPacket.DataLen, len + pad);
        std::vector<uint8_t> padded = plain;
        padded.resize(len + pad, 0);
        padded.back() = static_cast<uint8_t>(pad);
        EXPECT_EQ(std::vector<uint8_t>(p->EnvPacket.Data, p->EnvPacket.Data + p->EnvPacket.DataLen),
                  OpensslEcb(padded, conf.CipherKey));
        ASSERT_EQ(QN_ConnCryptoDecrypt(&ctx, p), 0);
        EXPECT_EQ(std::vector<uint8_t>(p->EnvPacket.Data, p->EnvPacket.Data + p->EnvPacket.DataLen), plain);
        QN_OpaquePacketDestory(p);
    }
    // Refused ciphertexts: not whole blocks, or a pad byte of 0 or beyond the block.
    struct Bad {
        const char *What;
        std::vector<uint8_t> Plain; // encrypted raw (no pad) before the decrypt
        size_t Cut;
    } bad[] = {
        {"31 bytes", std::vector<uint8_t>(32, 1), 1},
        {"pad byte 0", std::vector<uint8_t>(32, 0), 0},
        {"pad byte 17", std::vector<uint8_t>(32, 17), 0},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.What);
        const std::vector<uint8_t> ct = OpensslEcb(b.Plain, conf.CipherKey);
        ASSERT_EQ(ct.size(), b.Plain.size());
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(64, 0);
        memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(ct.size() - b.Cut)), ct.data(),
               ct.size() - b.Cut);
        EXPECT_EQ(QN_ConnCryptoDecrypt(&ctx, p), -EINVAL);
        QN_OpaquePacketDestory(p);
    }
    QN_ConnCryptoRelease(&ctx);
    QN_ConnCryptoRelease(&ctx); // twice: nothing the second time

    struct Suite {
        uint32_t Suite;
        uint8_t KeyLen;
        int Ret;
    } suites[] = {
        {0, 0, 0},
        {1, 65, QN_ERR_CRYPTO_BAD_KEYLEN},
        {2, 16, 0},
        {3, 32, 0},
        {5, 16, QN_ERR_CRYPTO_IKE_INIT_FAILED},
        {6, 16, QN_ERR_CRYPTO_IKE_INIT_FAILED},
        {7, 32, QN_ERR_CRYPTO_IKE_INIT_FAILED},
        {8, 16, QN_ERR_CRYPTO_UNKNOW_SUITE},
    };
    for (const Suite &s : suites) {
        SCOPED_TRACE(s.Suite);
        QN_CONF_CRYPTO c = conf;
        c.CryptoSuite = s.Suite;
        c.CipherKeyLen = s.KeyLen;
        c.HmacKeyLen = 20;
        QN_CONN_CRYPTO x;
        EXPECT_EQ(QN_ConnCryptoCreate(0, &x, &c, 0, 0), s.Ret);
        if (s.Ret == 0 && s.Suite >= 2) {
            EXPECT_TRUE(QN_ConnCryptoIsEsp(&x));
            EXPECT_NE(x.SaCipher[0], nullptr);
            EXPECT_NE(x.SaHmac[0], nullptr);
        }
        QN_ConnCryptoRelease(&x);
    }
    QN_RcuBarrier();
    // The key never reaches the log, in any form.
    const std::string hex = Hex(conf.CipherKey, 32);
    for (const std::string &l : log.Lines()) {
        EXPECT_EQ(l.find(hex), std::string::npos) << l;
        EXPECT_EQ(l.find(hex.substr(0, 16)), std::string::npos) << l;
    }
}

TEST_F(SiteConnTest, ParameterExtensionRefusesWhatDoesNotMatchAndAdoptsTheRest)
{
    TestConn src(50, false, QNCONN_STATE_PROBE);
    src->LttSet->TcpTunNum = 4;
    src->LttSet->UdpTunNum = 2;
    src->PortSeed = 200;
    src->SlaCfg.ConnSRttHigh = 77;
    src->TimeStamp = 300;
    // The extension as the active end builds it.
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(1200, 0);
    uint8_t *ext = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_PARAM_EXT_FIXED_LEN);
    ASSERT_EQ(QN_ProtParamExtHdrGenerate_V2(pkt, ext, src.C.get(), 1400), 0);
    const std::vector<uint8_t> good(pkt->EnvPacket.Data, pkt->EnvPacket.Data + pkt->EnvPacket.DataLen);
    QN_OpaquePacketDestory(pkt);
    ASSERT_EQ(good.size(), 16U + 64 + 36 + 64 + 16 + 64);
    const size_t e0 = 16, e2 = 16 + 64 + 36, e3 = e2 + 64;

    // The receiver compares its addresses crossed with the sender's: swapped ones do not match.
    auto cross = [&](std::vector<uint8_t> &e) {
        std::swap_ranges(e.begin() + static_cast<long>(e2 + 8), e.begin() + static_cast<long>(e2 + 12),
                         e.begin() + static_cast<long>(e2 + 12));
    };
    struct Row {
        const char *What;
        std::function<void(std::vector<uint8_t> &)> Edit;
        int Ret;
    } rows[] = {
        {"a length below the fixed part", [](std::vector<uint8_t> &e) { e[1] = 3; }, QN_ERR_QNCONN_PARAM_NEGO_FAILED},
        {"an element beyond what remains", [&](std::vector<uint8_t> &e) { e[e3 + 1] = 30; },
         QN_ERR_QNCONN_PARAM_NEGO_FAILED},
        {"an element shorter than its layout", [&](std::vector<uint8_t> &e) { e[e0 + 1] = 2; },
         QN_ERR_QNCONN_PARAM_NEGO_FAILED},
        {"an element of length 0", [&](std::vector<uint8_t> &e) { e[e0 + 1] = 0; }, QN_ERR_QNCONN_PARAM_NEGO_FAILED},
        {"another mode", [&](std::vector<uint8_t> &e) { e[e0 + 4] = 3; }, QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH},
        {"another customer", [&](std::vector<uint8_t> &e) { e[e0 + 19] ^= 1; }, QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH},
        {"other tunnel counts", [&](std::vector<uint8_t> &e) { e[e2 + 6] = 3; }, QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH},
        {"the peer's addresses seen from this end", [&](std::vector<uint8_t> &e) { cross(e); },
         QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH},
        {"another suite", [&](std::vector<uint8_t> &e) { e[e3 + 4] = 1; }, QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn dst(51, true, QNCONN_STATE_PROBE);
        dst->LttSet->TcpTunNum = 4;
        dst->LttSet->UdpTunNum = 2;
        std::vector<uint8_t> e = good;
        r.Edit(e);
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ProtParamExtHdrPhrase_V2(nullptr, dst.C.get(), e.data(), true), r.Ret);
        EXPECT_EQ(dst->TimeStamp, 100U) << "a refused extension leaves the stamp";
    }

    // Accepted: the port seed 200 gives base 2048 to every tunnel, the SLA thresholds come over,
    // the probe's path element is left to the probe handler.
    TestConn dst(52, true, QNCONN_STATE_PROBE);
    dst->LttSet->TcpTunNum = 4;
    dst->LttSet->UdpTunNum = 2;
    std::vector<uint8_t> e = good;
    {
        QN_RcuReadGuard rg;
        ASSERT_EQ(QN_ProtParamExtHdrPhrase_V2(nullptr, dst.C.get(), e.data(), true), 0);
    }
    EXPECT_EQ(dst->PortSeed, 200);
    for (uint32_t i = 0; i < 6; i++) {
        const uint16_t want = static_cast<uint16_t>(i < 4 ? 2048 + i : (2048 + (i - 4)) | 0x40);
        EXPECT_EQ(dst->LttSet->Entry[i].SrcPort, want) << i;
        EXPECT_EQ(dst->LttSet->Entry[i].BackPort, want ^ 0x20) << i;
    }
    EXPECT_EQ(dst->SlaCfg.ConnSRttHigh, 77);
    EXPECT_EQ(dst->TimeStamp, 300U);
    EXPECT_EQ(dst->Path[0], 5) << "a probe's path element changes nothing";

    // An older extension stops after element 0: no thresholds, no stamp.
    TestConn old(53, true, QNCONN_STATE_PROBE);
    old->LttSet->TcpTunNum = 4;
    old->LttSet->UdpTunNum = 2;
    old->TimeStamp = 400;
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ProtParamExtHdrPhrase_V2(nullptr, old.C.get(), e.data(), true), 0);
    }
    EXPECT_EQ(old->SlaCfg.ConnSRttHigh, 0);
    EXPECT_EQ(old->TimeStamp, 400U);
    EXPECT_EQ(old->PortSeed, 0);

    // The keepalive form on a connection without key update: counted and skipped.
    const uint64_t skipped = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_type_stats);
    QN_OPAQUE_PACKET *ka = QN_OpaquePacketAllocWithBuf(200, 0);
    uint8_t *kext = QN_PlatformOpaquePacketPut(&ka->EnvPacket, QN_PARAM_EXT_FIXED_LEN);
    QN_PARAM_SA_SYN_INFO info = {htonl(5), 0, 0};
    ASSERT_EQ(QN_ProtParamExtHdrGenerateWithSASynInfo_V2(ka, kext, src.C.get(), &info), 0);
    ASSERT_EQ(ka->EnvPacket.DataLen, QN_PARAM_EXT_SA_SYN_LEN);
    EXPECT_EQ(QN_ProtIsParamExtHdrPhraseWithSASynInfo_V2(ka->EnvPacket.Data), 1);
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ProtParamExtHdrPhrase_V2(nullptr, dst.C.get(), ka->EnvPacket.Data, false), 0);
    }
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_type_stats), skipped + 1);
    QN_OpaquePacketDestory(ka);
}

// What the tunnel delivers into the datapath: the packet from its data start, and its input
// record.
std::vector<std::vector<uint8_t>> s_Delivered;
std::vector<QN_DP_WORKER_INPUT> s_DeliveredIn;
std::vector<uint32_t> s_DeliveredHash;
void Deliver(QN_OPAQUE_PACKET *Pkt)
{
    s_Delivered.emplace_back(Pkt->EnvPacket.Data, Pkt->EnvPacket.Data + Pkt->EnvPacket.DataLen);
    s_DeliveredHash.push_back(Pkt->HashIdxWord);
    QN_DP_WORKER_INPUT in;
    memcpy(&in, Pkt->WorkerPriData, sizeof(in));
    s_DeliveredIn.push_back(in);
    QN_OpaquePacketDestory(Pkt);
}

// A LAN packet as the pipeline hands it to a connection: an IPv4 UDP datagram carrying Text,
// from its IP header on.
std::vector<uint8_t> InnerIp(const std::string &Text)
{
    std::vector<uint8_t> ip(28 + Text.size(), 0);
    ip[0] = 0x45;
    const uint16_t len = static_cast<uint16_t>(28 + Text.size());
    ip[2] = static_cast<uint8_t>(len >> 8);
    ip[3] = static_cast<uint8_t>(len);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[4] = {192, 168, 10, 1}, dst[4] = {192, 168, 20, 1};
    memcpy(&ip[12], src, 4);
    memcpy(&ip[16], dst, 4);
    ip[20] = 0x30;
    ip[22] = 0x30;
    ip[24] = static_cast<uint8_t>((8 + Text.size()) >> 8);
    ip[25] = static_cast<uint8_t>(8 + Text.size());
    std::copy(Text.begin(), Text.end(), ip.begin() + 28);
    return ip;
}

QN_OPAQUE_PACKET *LanPacket(const std::vector<uint8_t> &Ip)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 200), 0);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 100);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    p->EnvPacket.L2Offset = p->EnvPacket.L3Offset = 100;
    p->L2Len = static_cast<uint16_t>(Ip.size());
    p->EnvPacket.L4Offset = 120;
    return p;
}

bool Contains(const std::vector<uint8_t> &Hay, const std::string &Needle)
{
    return std::search(Hay.begin(), Hay.end(), Needle.begin(), Needle.end()) != Hay.end();
}

// The peer's view of a datagram this end sent: addresses and ports swapped, the connection id
// and direction bit rewritten for the receiving connection.
std::vector<uint8_t> Arriving(std::vector<uint8_t> D, uint32_t ConnId)
{
    std::swap_ranges(D.begin() + 12, D.begin() + 16, D.begin() + 16);
    std::swap_ranges(D.begin() + 20, D.begin() + 22, D.begin() + 22);
    D[kQnc] = static_cast<uint8_t>(D[kQnc] & ~0x10);
    PutBe32(&D[kQnc + 8], ConnId);
    return D;
}

// Ends the test engine's tunnels of connections made ready (SiteDataTest::Ready) when it goes, before
// the connections themselves: each set left up keeps a registration of the engine's hooks.
struct TunnelsEnd {
    std::vector<TestConn *> Conns;
    ~TunnelsEnd()
    {
        for (TestConn *c : Conns)
            qntest::EngineDoubleDelete((*c)->LttSet);
    }
};

class SiteDataTest : public SiteConnTest {
protected:
    void SetUp() override
    {
        SiteConnTest::SetUp();
        saved_ = QN_NetIoUpcalls();
        mine_ = *saved_;
        mine_.DpProcess = Deliver;
        QN_NetIoUpcallsSet(&mine_);
        // The tunnels' packets go through the test engine, which frames them at once.
        QN_ConnEngineInSet(qntest::EngineDoubleIn);
        s_Delivered.clear();
        s_DeliveredIn.clear();
        memset(&crypto_, 0, sizeof(crypto_));
        crypto_.CryptoSuite = QN_CRYPTO_SUITE_OLD_CAPSULATE;
        crypto_.EncryptAlgo = QN_CRYPTO_ALG_TYPE_AES;
        crypto_.CipherKeyLen = 32;
        for (int i = 0; i < 32; i++)
            crypto_.CipherKey[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    void TearDown() override
    {
        for (auto &c : cryptos_)
            QN_ConnCryptoRelease(c.get());
        QN_RcuBarrier();
        QN_NetIoUpcallsSet(saved_);
        QN_ConnEngineInSet(nullptr);
        // The contexts' SA objects go after a grace period.
        for (auto &c : cryptos_)
            QN_ConnCryptoRelease(c.get());
        QN_RcuBarrier();
        SiteConnTest::TearDown();
    }
    // Makes the connection UP with established tunnels, a label-switch entry toward its peer
    // over link 5, and, for Suite 1, the shared key.
    void Ready(TestConn &C, uint32_t Suite)
    {
        QN_CONN *c = C.C.get();
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, QN_ConnIsMaster(c));
        ASSERT_EQ(qntest::EngineDoubleCreate(c->LttSet, c->Id), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 0, c->Passive ? 5 : 0), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 1, c->Passive ? 0 : 5), 0);
        c->CryptoSuite = Suite;
        if (Suite != 0) {
            cryptos_.emplace_back(new QN_CONN_CRYPTO());
            ASSERT_EQ(QN_ConnCryptoCreate(0, cryptos_.back().get(), &crypto_, 0, 0), 0);
            c->Crypto = cryptos_.back().get();
        }
    }
    const QN_NETIO_UPCALLS *saved_ = nullptr;
    QN_NETIO_UPCALLS mine_;
    QN_CONF_CRYPTO crypto_;
    std::vector<std::unique_ptr<QN_CONN_CRYPTO>> cryptos_;
};

TEST_F(SiteDataTest, UserPacketsCrossTheTunnelBothWaysEncryptedOrPlain)
{
    struct Row {
        const char *What;
        uint32_t Suite;
        uint8_t NextHdr;
    } rows[] = {{"suite 0", 0, QN_QNC_NH_PAYLOAD}, {"suite 1", 1, QN_QNC_NH_PAYLOAD_ENCRYPTED}};
    uint32_t label = 80;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, r.Suite);
        Ready(p, r.Suite);
        s_Sent.clear();
        s_Delivered.clear();
        s_DeliveredIn.clear();
        const std::string text = "plain text of a file that must not show on the wire";
        const std::vector<uint8_t> inner = InnerIp(text);
        EXPECT_EQ(QN_ConnTx(LanPacket(inner), a->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> &wire = s_Sent[0];
        EXPECT_EQ(wire[kQnc + 4], r.NextHdr);
        EXPECT_EQ(Be32(&wire[kQnc + 8]), a->Id);
        EXPECT_EQ((wire[kQnc + 5] << 16) | (wire[kQnc + 6] << 8) | wire[kQnc + 7], 5);
        EXPECT_EQ(Contains(wire, text), r.Suite == 0) << "suite 1 hides the payload";
        if (r.Suite == 1) {
            EXPECT_EQ((wire.size() - kQnc - 12) % 16, 0U);
        }
        EXPECT_EQ(a->Stats.UserTxPackets, 1U);
        EXPECT_EQ(a->Stats.TxPackets, 1U);

        EXPECT_EQ(QN_ConnRx(Received(Arriving(wire, p->Id))), 0);
        ASSERT_EQ(s_Delivered.size(), 1U);
        EXPECT_EQ(s_Delivered[0], inner) << "the peer delivers the packet as it was sent";
        EXPECT_EQ(s_DeliveredIn[0].InType, QN_CONF_DP_IF_TYPE_QNCONN_C2C);
        EXPECT_EQ(s_DeliveredIn[0].InId, p->Id);
        EXPECT_EQ(s_DeliveredIn[0].L3Proto, htons(0x0800));
        EXPECT_EQ(p->Stats.UserRxPackets, 1U);
        EXPECT_EQ(p->Stats.RxPackets, 1U);
    }
}

TEST_F(SiteDataTest, EspSuitesCarryUserPacketsThroughTheEngineHooksAndRefuseAReplay)
{
    ASSERT_EQ(QN_IPSecAsynModInit(), 0);
    QN_IPSecAsynEnable(true);
    uint32_t label = 120;
    for (uint32_t suite : {2U, 3U, 4U}) {
        SCOPED_TRACE(suite);
        memset(&crypto_, 0, sizeof(crypto_));
        crypto_.CryptoSuite = suite;
        crypto_.CipherKeyLen = suite == 3 ? 32 : 16;
        crypto_.HmacKeyLen = suite == 4 ? 64 : 20;
        for (int i = 0; i < crypto_.CipherKeyLen; i++)
            crypto_.CipherKey[i] = static_cast<uint8_t>(i * 5 + suite);
        for (int i = 0; i < crypto_.HmacKeyLen; i++)
            crypto_.HmacKey[i] = static_cast<uint8_t>(i * 7 + 1);
        crypto_.KeyTimestamp = 0x77;
        QN_IPSecStatsClear();
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, suite);
        Ready(p, suite);
        s_Sent.clear();
        s_Delivered.clear();
        const std::string text = "plain text of a file that must not show on the wire";
        const std::vector<uint8_t> inner = InnerIp(text);
        EXPECT_EQ(QN_ConnTx(LanPacket(inner), a->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> wire = s_Sent[0];
        EXPECT_EQ(wire[kQnc + 4], QN_QNC_NH_PAYLOAD_ESP);
        EXPECT_FALSE(Contains(wire, text));
        // The tunnel segment stays plain TCP; its record (the inner packet) carries the ESP
        // header behind its own IP header.
        const size_t esp = kQnc + 12 + 20 + 20;
        EXPECT_EQ(wire[kQnc + 12 + 20 + 9], 50) << "the record's IP header names ESP";
        EXPECT_EQ(Be32(&wire[esp]), 0x77U);  // SPI: the key stamp
        EXPECT_EQ(Be32(&wire[esp + 4]), 1U); // the first number
        EXPECT_EQ(QN_ConnRx(Received(Arriving(wire, p->Id))), 0);
        ASSERT_EQ(s_Delivered.size(), 1U);
        EXPECT_EQ(s_Delivered[0], inner);
        // The same datagram again is not delivered a second time.
        EXPECT_EQ(QN_ConnRx(Received(Arriving(wire, p->Id))), 0);
        EXPECT_EQ(s_Delivered.size(), 1U);
        EXPECT_EQ(g_IpsecStats.decrypt_replay_drop.load(), 1U);
        qntest::EngineDoubleDelete(a->LttSet);
        qntest::EngineDoubleDelete(p->LttSet);
    }
    QN_IPSecAsynEnable(false);
    QN_IPSecAsynModDestroy();
}

// A version-1 datagram from the peer of link 5 (10.212.0.2:5000 to 10.212.0.1:4000): the 8-byte
// header (first byte Hdr0, label word Label) and Msg behind it.
std::vector<uint8_t> V1FromPeer(uint8_t Hdr0, uint32_t Label, const std::vector<uint8_t> &Msg)
{
    std::vector<uint8_t> d(28 + 8, 0);
    d[0] = 0x45;
    d[8] = 64;
    d[9] = 17;
    PutBe32(&d[12], HostIp("10.212.0.2"));
    PutBe32(&d[16], HostIp("10.212.0.1"));
    d[20] = 5000 >> 8;
    d[21] = 5000 & 0xFF;
    d[22] = 4000 >> 8;
    d[23] = 4000 & 0xFF;
    d[28] = Hdr0;
    PutBe32(&d[32], Label);
    d.insert(d.end(), Msg.begin(), Msg.end());
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    d[24] = static_cast<uint8_t>((d.size() - 20) >> 8);
    d[25] = static_cast<uint8_t>(d.size() - 20);
    return d;
}

// A connection message: Cmd, HdrLen words, LinkNum and HopIdx, the time stamp, path links.
std::vector<uint8_t> V1Msg(uint8_t Cmd, uint8_t HdrLen, uint8_t LinkNum, uint8_t HopIdx, uint64_t Ts,
                           std::vector<uint32_t> Path = {})
{
    std::vector<uint8_t> m(HdrLen * 4U, 0);
    m[0] = Cmd;
    m[1] = static_cast<uint8_t>(HdrLen << 4);
    m[2] = static_cast<uint8_t>(LinkNum << 5 | (HopIdx & 7) << 2);
    PutBe32(&m[8], static_cast<uint32_t>(Ts >> 32));
    PutBe32(&m[12], static_cast<uint32_t>(Ts));
    for (size_t i = 0; i < Path.size() && 16 + 4 * i + 4 <= m.size(); i++)
        PutBe32(&m[16 + 4 * i], Path[i]);
    if (m.size() >= 44) {
        m[40] = 1500 >> 8;
        m[41] = 1500 & 0xFF;
    }
    return m;
}

TEST_F(SiteDataTest, VersionOneProbesBringAConnectionUpAndCarryItsTraffic)
{
    QN_RcuBarrier(); // link 5 is found by its outer addresses one grace period after its peer is set
    TestConn a(130, false);
    a->ProtoVersion = 1;
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> req = s_Sent[0];
    ASSERT_EQ(req.size(), 28U + 8 + 44 + QN_CTL_TRAILER_LEN) << "behind its 11 words, this build's trailer";
    QN_CTL_TRAILER t;
    ASSERT_TRUE(QN_CtlTrailerGet(&req[28 + 8 + 44], QN_CTL_TRAILER_LEN, &t));
    EXPECT_EQ(t.Kind, QN_CTL_PROBE_REQUEST);
    EXPECT_FALSE(QN_CtlTrailerMacGiven(&t)) << "suite 0: no MAC";
    EXPECT_EQ(req[28], 0x2A) << "version 1, header type 2, control, from the active end";
    EXPECT_EQ(Be32(&req[32]), a->Id);
    EXPECT_EQ(req[36], 2) << "Probe-Request";
    EXPECT_EQ(req[37], 11 << 4);
    EXPECT_EQ(req[38], 1 << 5) << "one link, hop 0";
    EXPECT_EQ(Be32(&req[36 + 12]), 100U) << "the path time stamp";
    EXPECT_EQ(Be32(&req[36 + 16]), 5U);
    EXPECT_EQ((req[36 + 40] << 8) | req[36 + 41], 1500);

    // The passive end's Probe-Reply arrives over link 5: the connection comes up.
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x2B, a->Id, V1Msg(3, 11, 1, 0, 100, {5})))), 0);
    EXPECT_EQ(a.State(), QNCONN_STATE_CONNECTED) << "until its engine has the tunnels";
    TunnelsEstablished(a.C.get());
    EXPECT_EQ(a.State(), QNCONN_STATE_UP);
    uint32_t toPassive = 0, toActive = 0;
    ASSERT_EQ(QN_LswLinkInfoGet(a->Id, &toPassive, &toActive), 0);
    EXPECT_EQ(toPassive, 5U);

    // Keepalives leave toward the passive end; the echo of the stamp updates the measurement.
    s_Sent.clear();
    ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    EXPECT_EQ(s_Sent[0].size(), 28U + 8 + 24 + QN_CTL_TRAILER_LEN);
    EXPECT_EQ(s_Sent[0][36], 4);
    const uint64_t stamp = static_cast<uint64_t>(Be32(&s_Sent[0][36 + 8])) << 32 | Be32(&s_Sent[0][36 + 12]);
    const uint64_t ctrl = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_ctrl_stats);
    g_ConnSecondTicks.store(3);
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x2B, a->Id, V1Msg(4, 6, 0, 0, stamp)))), 0);
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_ctrl_stats), ctrl + 1);
    EXPECT_EQ(a->KeepaliveRcvTicks.load(), 3);
    EXPECT_GT(a->SlaStats.ConnSRtt, 0);

    // User data: the passive end of another connection delivers what the active end sent.
    TestConn p(131, true);
    Ready(p, 0);
    p->ProtoVersion = 1;
    s_Sent.clear();
    s_Delivered.clear();
    const std::vector<uint8_t> inner = InnerIp("version one carries data as version two does");
    EXPECT_EQ(QN_ConnTx(LanPacket(inner), a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    std::vector<uint8_t> wire = s_Sent[0];
    EXPECT_EQ(wire[28], 0x28) << "data: no control bit";
    EXPECT_EQ(Be32(&wire[32]), a->Id);
    std::vector<uint8_t> seg(wire.begin() + 36, wire.end());
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x28, p->Id, seg))), 0);
    ASSERT_EQ(s_Delivered.size(), 1U);
    EXPECT_EQ(s_Delivered[0], inner);
}

// A version-1 Probe-Request at the passive end: the path it carries (9, then 5, the link it
// arrives on) is taken reversed, as the wire has it, so the connection's first link is link 5.
TEST_F(SiteDataTest, VersionOnePassiveEndTakesThePathItIsProbedOn)
{
    QN_RcuBarrier();
    TestConn p(133, true, QNCONN_STATE_PROBE);
    p->ProtoVersion = 1;
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x2A, p->Id, V1Msg(2, 11, 2, 1, 100, {9, 5})))), 0);
    EXPECT_EQ(p->LinkNum, 2);
    EXPECT_EQ(p->Path[0], 5);
    EXPECT_EQ(p->Path[1], 9);
    EXPECT_EQ(p->FirstLinkId.load(), 5U);
}

// A link message: Cmd, SubType, the time stamp, the link id and the sender's packet count.
std::vector<uint8_t> V1LinkMsg(uint8_t Cmd, uint8_t SubType, uint64_t Ts, uint32_t LinkId, uint32_t SendCnt)
{
    std::vector<uint8_t> m(28, 0);
    m[0] = Cmd;
    m[1] = static_cast<uint8_t>(7 << 4 | (SubType & 7));
    PutBe32(&m[8], static_cast<uint32_t>(Ts >> 32));
    PutBe32(&m[12], static_cast<uint32_t>(Ts));
    PutBe32(&m[16], LinkId);
    PutBe32(&m[20], SendCnt);
    return m;
}

TEST_F(SiteDataTest, VersionOneLinkRequestsAreAnsweredAndTheFirstReplyBringsTheLinkUp)
{
    QN_RcuBarrier();
    // A Link-Request is answered with a Link-Reply that echoes its sub type and time stamp.
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x3A, 0, V1LinkMsg(0, 3, 0x123456789ULL, 5, 10)))), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> &rep = s_Sent[0];
    ASSERT_EQ(rep.size(), 28U + 8 + 28);
    EXPECT_EQ(rep[28], 0x3A) << "version 1, link message, header type 2, control";
    EXPECT_EQ(Be32(&rep[32]), 0U) << "the net id only";
    EXPECT_EQ(rep[36], 1) << "Link-Reply";
    EXPECT_EQ(rep[37], (7 << 4) | 3);
    EXPECT_EQ(Be32(&rep[36 + 8]), 1U);
    EXPECT_EQ(Be32(&rep[36 + 12]), 0x23456789U);
    EXPECT_EQ(Be32(&rep[36 + 16]), 5U);
    // A Link-Dummy-Request gets a Link-Dummy-Reply; a Link-Dummy-Reply gets nothing.
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x3A, 0, V1LinkMsg(7, 0, 5, 5, 0)))), 0);
    ASSERT_EQ(s_Sent.size(), 2U);
    EXPECT_EQ(s_Sent[1][36], 8);
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x3A, 0, V1LinkMsg(8, 0, 5, 5, 0)))), 0);
    EXPECT_EQ(s_Sent.size(), 2U);
    // A Link-Reply to no request of this end changes nothing; the first reply to one of its own
    // requests brings the link up and tells the agent.
    QN_LINK *l = QN_LinkGet(0, 5);
    ASSERT_NE(l, nullptr);
    EXPECT_NE(QN_LinkStateOf(l), QN_LINK_STATE_UP) << "requests alone do not bring a version-1 link up";
    s_Notices.clear();
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x3A, 0, V1LinkMsg(1, 0, QN_GetCurrentMsecs(), 5, 1)))), 0);
    EXPECT_NE(QN_LinkStateOf(l), QN_LINK_STATE_UP) << "a reply to nothing asked";
    const uint64_t stamp = QN_LinkAskStamp(l, 0, static_cast<uint32_t>(QN_GetCurrentMsecs()));
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x3A, 0, V1LinkMsg(1, 0, stamp, 5, 1)))), 0);
    EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_UP);
    ASSERT_EQ(s_Notices.size(), 1U);
    EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_LINK_UP);
    EXPECT_EQ(s_Notices[0].Id, 5U);
    // Only what the link believed counts as received: the reply to its own request, not the request
    // it answered, the reply to nothing, nor a check that came before any reply (nothing in it
    // tells its responder's from one forged in its address yet).
    EXPECT_EQ(l->Stats.RecvCtrls.load(), 1U);
    EXPECT_EQ(l->Stats.RecvPkts.load(), 1U);
    QN_LinkPut(l);
    // A message naming a link that does not exist is counted and dropped.
    const uint64_t noLink = Stat(&QN_CONN_TUNNEL_STATS::rx_no_link_drop);
    EXPECT_EQ(QN_ConnRx(Received(V1FromPeer(0x3A, 0, V1LinkMsg(0, 0, 1, 9, 0)))), 0);
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_no_link_drop), noLink + 1);
    EXPECT_EQ(s_Sent.size(), 2U);
}

TEST_F(SiteDataTest, VersionOneRefusesShortMessagesBadPathsAndIpv6Underlays)
{
    QN_RcuBarrier();
    TestConn a(132, false);
    a->ProtoVersion = 1;
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    struct Row {
        const char *What;
        std::vector<uint8_t> Dgram;
        std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*Counter;
        std::atomic<uint64_t> QN_PROT_V1_STATS::*V1Counter;
    };
    std::vector<uint8_t> shortHdr = V1FromPeer(0x2B, a->Id, {});
    shortHdr.resize(28 + 6);
    const Row rows[] = {
        {"keepalive of HdrLen 5", V1FromPeer(0x2B, a->Id, V1Msg(4, 5, 0, 0, 1)), nullptr, nullptr},
        {"probe reply of HdrLen 10", V1FromPeer(0x2B, a->Id, V1Msg(3, 10, 1, 0, 100, {5})), nullptr, nullptr},
        {"HdrLen past the datagram", V1FromPeer(0x2B, a->Id, V1Msg(4, 6, 0, 0, 1)), nullptr, nullptr},
        {"a header of 6 bytes", shortHdr, nullptr, nullptr},
        {"LinkNum 7", V1FromPeer(0x2B, a->Id, V1Msg(3, 11, 7, 0, 100, {5})),
         &QN_CONN_TUNNEL_STATS::rx_inval_lnknum_drop, nullptr},
        {"HopIdx past LinkNum", V1FromPeer(0x2B, a->Id, V1Msg(3, 11, 1, 1, 100, {5})), nullptr,
         &QN_PROT_V1_STATS::rx_inval_curlnk_drop},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        std::vector<uint8_t> d = r.Dgram;
        if (std::string(r.What) == "HdrLen past the datagram")
            d.resize(d.size() - 4);
        const uint64_t inval = g_QnConnRxStats.rx_inval_len_drop.load();
        const uint64_t before = r.Counter != nullptr ? Stat(r.Counter) : 0;
        const uint64_t v1Before = r.V1Counter != nullptr ? (g_ProtV1Stats.*r.V1Counter).load() : 0;
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        if (r.Counter == nullptr && r.V1Counter == nullptr) {
            EXPECT_EQ(g_QnConnRxStats.rx_inval_len_drop.load(), inval + 1);
        }
        if (r.Counter != nullptr) {
            EXPECT_EQ(Stat(r.Counter), before + 1);
        }
        if (r.V1Counter != nullptr) {
            EXPECT_EQ((g_ProtV1Stats.*r.V1Counter).load(), v1Before + 1);
        }
        EXPECT_EQ(a.State(), QNCONN_STATE_PROBE);
    }
    // Over an IPv6 underlay the version-1 fields cannot be read: dropped and counted.
    std::vector<uint8_t> v6(40 + 8, 0);
    v6[0] = 0x60;
    v6[5] = static_cast<uint8_t>(8 + 8 + 44);
    v6[6] = 17;
    v6[7] = 64;
    v6[8 + 15] = 2;
    v6[24 + 15] = 1;
    v6[40] = 5000 >> 8;
    v6[41] = 5000 & 0xFF;
    v6[42] = 4000 >> 8;
    v6[43] = 4000 & 0xFF;
    const std::vector<uint8_t> tail = V1FromPeer(0x2B, a->Id, V1Msg(3, 11, 1, 0, 100, {5}));
    v6.insert(v6.end(), tail.begin() + 28, tail.end());
    QN_OPAQUE_PACKET *pkt = Received(v6);
    pkt->EnvPacket.L4Offset = 64 + 40;
    const uint64_t v6Before = g_ProtV1Stats.rx_v1_not_ipv4_drop.load();
    EXPECT_EQ(QN_ConnRx(pkt), 0);
    EXPECT_EQ(g_ProtV1Stats.rx_v1_not_ipv4_drop.load(), v6Before + 1);
    EXPECT_EQ(a.State(), QNCONN_STATE_PROBE);
}

QN_TRANS_CONN_TUPLE TransTuple(bool V6, uint8_t Last)
{
    QN_TRANS_CONN_TUPLE t;
    memset(&t, 0, sizeof(t));
    t.IpType = V6 ? 1 : 0;
    if (V6) {
        t.LocalIp[0] = t.PeerIp[0] = 0x20;
        t.LocalIp[1] = t.PeerIp[1] = 0x01;
        t.LocalIp[15] = 1;
        t.PeerIp[15] = Last;
    } else {
        const uint8_t l[4] = {10, 0, 0, 1}, p[4] = {10, 0, 0, Last};
        memcpy(t.LocalIp, l, 4);
        memcpy(t.PeerIp, p, 4);
    }
    t.LocalPort = 1000;
    t.PeerPort = 2000;
    return t;
}

TEST_F(SiteDataTest, TransparentConnectionsAreReportedBoundAndDestroyed)
{
    const uint32_t half0 = g_HalfConnNum.load(), conn0 = g_ConnNum.load();
    const QN_TRANS_CONN_TUPLE t4 = TransTuple(false, 2);
    s_Notices.clear();
    ASSERT_EQ(QN_TransConnCreate(&t4, 7), 0);
    EXPECT_EQ(g_HalfConnNum.load(), half0 + 1);
    ASSERT_EQ(s_Notices.size(), 1U);
    EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_LTT_ESTABLISHED);
    EXPECT_EQ(s_Notices[0].Id, 0U);
    EXPECT_EQ(s_Notices[0].ConnMode, QN_CONN_MODE_TRANSPARENT);
    EXPECT_EQ(s_Notices[0].Flags, 0);
    EXPECT_EQ(s_Notices[0].SrcIp.V4, 0x0A000001U);
    EXPECT_EQ(s_Notices[0].DstIp.V4, 0x0A000002U);
    EXPECT_EQ(s_Notices[0].SrcPort, 1000);
    EXPECT_EQ(s_Notices[0].DstPort, 2000);
    EXPECT_EQ(s_Notices[0].PolicyId, 7U);
    EXPECT_EQ(s_Notices[0].Value, 1U);
    // Unacknowledged, the report is repeated in the same form.
    {
        QN_CONN *half = nullptr;
        {
            QN_RcuReadGuard rg;
            half = QN_ConnLookupByLttIp_RCU(false, t4.LocalIp, t4.PeerIp);
        }
        ASSERT_NE(half, nullptr);
        _QN_ConnNotifyTimerFn(&half->NotifyTimer);
        ASSERT_EQ(s_Notices.size(), 2U);
        EXPECT_EQ(s_Notices[1].Type, QNC_NOTIFY_CONN_UP);
        EXPECT_EQ(s_Notices[1].ConnMode, QN_CONN_MODE_TRANSPARENT);
        EXPECT_EQ(s_Notices[1].SrcIp.V4, 0x0A000001U);
        EXPECT_EQ(s_Notices[1].DstPort, 2000);
        EXPECT_EQ(s_Notices[1].Value, 1U);
        s_Notices.pop_back();
    }
    // A second event for the same addresses leaves the first connection alone.
    EXPECT_EQ(QN_TransConnCreate(&t4, 9), 0);
    EXPECT_EQ(g_HalfConnNum.load(), half0 + 1);
    EXPECT_EQ(s_Notices.size(), 1U);
    QN_TRANS_CONN_TUPLE bad = t4;
    bad.IpType = 2;
    EXPECT_EQ(QN_TransConnCreate(&bad, 7), QN_ERR_UNKNOW_IPTYPE);
    QN_TransConnDestroy(&bad); // only logged

    // The record holds the addresses in host order: 10.0.0.1 lies in memory as 1, 0, 0, 10.
    QN_CONF_CONN conf;
    memset(&conf, 0, sizeof(conf));
    conf.Mode = QN_CONN_MODE_TRANSPARENT;
    conf.IdWord = QN_CONN_ID(0, 0, 140);
    conf.LocalIp4.Ip = 0x0A000001U;
    conf.PeerIp4.Ip = 0x0A000002U;
    const uint8_t inMemory[4] = {1, 0, 0, 10};
    EXPECT_EQ(memcmp(&conf.LocalIp4.Ip, inMemory, 4), 0);
    conf.SessionId = 33;
    QN_CONF_CONN other = conf;
    other.PeerIp4.Ip = 0x0A000003U;
    EXPECT_EQ(_QN_TransConnAdd(&other), -1) << "no half connection has these addresses";
    ASSERT_EQ(_QN_TransConnAdd(&conf), 0);
    EXPECT_EQ(g_HalfConnNum.load(), half0);
    EXPECT_EQ(g_ConnNum.load(), conn0 + 1);
    EXPECT_EQ(_QN_TransConnAdd(&conf), -1) << "bound already";
    {
        QN_RcuReadGuard rg;
        QN_CONN *c = QN_ConnLookupById_RCU(conf.IdWord);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(QN_ConnModeOf(c), QN_CONN_MODE_TRANSPARENT);
        EXPECT_EQ(QN_ConnStateOf(c), QNCONN_STATE_UP);
        const uint8_t net[4] = {10, 0, 0, 1};
        EXPECT_EQ(memcmp(&c->LttSet->LocalIp4, net, 4), 0);
        EXPECT_EQ(c->PolicyId, 7U);
    }

    // A packet of the flow from the engine toward the LAN enters the pipeline as input type 5.
    s_Delivered.clear();
    s_DeliveredIn.clear();
    std::vector<uint8_t> ip = InnerIp("flow");
    const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
    memcpy(&ip[12], src, 4);
    memcpy(&ip[16], dst, 4);
    QN_OPAQUE_PACKET *pkt = LanPacket(ip);
    pkt->IfIndex = 1;
    pkt->PolicyId = 7;
    pkt->PacketFlags |= QN_PKT_FLAG_OUTPUT_L2;
    EXPECT_EQ(QN_TransConnRxCont(pkt), 0);
    ASSERT_EQ(s_DeliveredIn.size(), 1U);
    EXPECT_EQ(s_DeliveredIn[0].InType, QN_NETIO_TYPE_TRANSPARENT);
    EXPECT_EQ(s_DeliveredIn[0].L3Proto, htons(0x0800));
    EXPECT_EQ(s_DeliveredIn[0].Tag, 7U) << "the policy travels with the packet";
    {
        QN_RcuReadGuard rg;
        QN_CONN *c = QN_ConnLookupById_RCU(conf.IdWord);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Stats.UserRxPackets, 1U);
        EXPECT_EQ(QN_ConnLttCounters(c->LttSet)[1].RxPackets, 1U) << "the first UDP tunnel counts it";
    }

    s_Notices.clear();
    QN_TransConnDestroy(&t4);
    ASSERT_EQ(s_Notices.size(), 1U);
    EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_LTT_DESTROYED);
    EXPECT_EQ(s_Notices[0].Id, conf.IdWord);
    EXPECT_EQ(s_Notices[0].SessionId, 33U);
    EXPECT_EQ(g_ConnNum.load(), conn0);
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ConnLookupById_RCU(conf.IdWord), nullptr);
    }

    // A configuration delete of its id withdraws a bound transparent connection.
    ASSERT_EQ(QN_TransConnCreate(&t4, 7), 0);
    ASSERT_EQ(_QN_TransConnAdd(&conf), 0);
    EXPECT_EQ(g_ConnNum.load(), conn0 + 1);
    EXPECT_EQ(QN_ConnDelete(&conf, nullptr), 0);
    EXPECT_EQ(g_ConnNum.load(), conn0);
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ConnLookupById_RCU(conf.IdWord), nullptr);
        EXPECT_EQ(QN_ConnLookupByLttIp_RCU(false, t4.LocalIp, t4.PeerIp), nullptr);
    }

    // IPv6 tunnels report their 16-byte addresses.
    const QN_TRANS_CONN_TUPLE t6 = TransTuple(true, 9);
    s_Notices.clear();
    ASSERT_EQ(QN_TransConnCreate(&t6, 0), 0);
    ASSERT_EQ(s_Notices.size(), 1U);
    EXPECT_EQ(s_Notices[0].Flags, QN_CON_STATE_NOTIFY_IPV6_LTT);
    EXPECT_EQ(memcmp(s_Notices[0].SrcIp.V6, t6.LocalIp, 16), 0);
    EXPECT_EQ(memcmp(s_Notices[0].DstIp.V6, t6.PeerIp, 16), 0);
    QN_TransConnDestroy(&t6);
    EXPECT_EQ(g_HalfConnNum.load(), half0);
}

// A binding record whose id another connection has binds nothing: the half connection stays
// half and the id keeps naming the other one; once the id is free the record binds.
TEST_F(SiteDataTest, ABindingToAnIdInUseIsRefused)
{
    const uint32_t half0 = g_HalfConnNum.load(), conn0 = g_ConnNum.load();
    const QN_TRANS_CONN_TUPLE t4 = TransTuple(false, 5);
    ASSERT_EQ(QN_TransConnCreate(&t4, 7), 0);
    std::unique_ptr<QN_CONN> other(new QN_CONN);
    other->Id = QN_CONN_ID(0, 0, 141);
    ASSERT_EQ(QN_ConnAddToIdHtbl_RCU(other.get()), 0);
    QN_CONF_CONN conf;
    memset(&conf, 0, sizeof(conf));
    conf.Mode = QN_CONN_MODE_TRANSPARENT;
    conf.IdWord = other->Id;
    conf.LocalIp4.Ip = 0x0A000001U;
    conf.PeerIp4.Ip = 0x0A000005U;
    EXPECT_EQ(_QN_TransConnAdd(&conf), QN_ERR_QNCONN_EXISTED);
    EXPECT_EQ(g_HalfConnNum.load(), half0 + 1);
    EXPECT_EQ(g_ConnNum.load(), conn0);
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ConnLookupById_RCU(conf.IdWord), other.get());
        QN_CONN *half = QN_ConnLookupByLttIp_RCU(false, t4.LocalIp, t4.PeerIp);
        ASSERT_NE(half, nullptr);
        EXPECT_EQ(half->Id, 0U);
    }
    QN_ConnUnhashFromIdHtbl_RCU(other.get());
    ASSERT_EQ(_QN_TransConnAdd(&conf), 0);
    EXPECT_EQ(g_ConnNum.load(), conn0 + 1);
    QN_TransConnDestroy(&t4);
    EXPECT_EQ(g_HalfConnNum.load(), half0);
    EXPECT_EQ(g_ConnNum.load(), conn0);
    QN_RcuReadGuard rg;
    EXPECT_EQ(QN_ConnLookupById_RCU(conf.IdWord), nullptr);
}

int FailArm(QN_TIMER_S *, uint64_t)
{
    return -5;
}

TEST_F(SiteDataTest, ATransparentConnectionWhoseReportTimerCannotBeArmedIsWithdrawnBeforeItGoes)
{
    const uint32_t half0 = g_HalfConnNum.load();
    const QN_TRANS_CONN_TUPLE t = TransTuple(false, 4);
    QN_ConnTimerArmSet(FailArm);
    EXPECT_EQ(QN_TransConnCreate(&t, 1), -5);
    QN_ConnTimerArmSet(ArmRecorder);
    EXPECT_EQ(g_HalfConnNum.load(), half0);
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ConnLookupByLttIp_RCU(false, t.LocalIp, t.PeerIp), nullptr);
    }
    // The addresses are free for the next establishment.
    ASSERT_EQ(QN_TransConnCreate(&t, 1), 0);
    EXPECT_EQ(g_HalfConnNum.load(), half0 + 1);
    QN_TransConnDestroy(&t);
    EXPECT_EQ(g_HalfConnNum.load(), half0);
}

// What a version 1 tunnel's engine reports reaches the agent in the transparent form, naming the
// connection of the tunnel's address pair (half or bound), or none.
TEST_F(SiteDataTest, VersionOneTunnelNoticesNameTheTransparentConnectionOfTheirAddresses)
{
    QN_ConnLttEventOpsInstall();
    const uint32_t half0 = g_HalfConnNum.load();
    const QN_TRANS_CONN_TUPLE t4 = TransTuple(false, 5), t6 = TransTuple(true, 6), none = TransTuple(false, 7);
    ASSERT_EQ(QN_TransConnCreate(&t4, 7), 0);
    ASSERT_EQ(QN_TransConnCreate(&t6, 8), 0);
    QN_CONF_CONN conf;
    memset(&conf, 0, sizeof(conf));
    conf.Mode = QN_CONN_MODE_TRANSPARENT;
    conf.IdWord = QN_CONN_ID(0, 0, 141);
    conf.LocalIp4.Ip = 0x0A000001U;
    conf.PeerIp4.Ip = 0x0A000005U;
    conf.SessionId = 34;
    auto event = [](const QN_TRANS_CONN_TUPLE &T, ORV_LTT_STATUS Status, ORV_LTT_SLA Sla, uint16_t Emtu) {
        QN_ENG_LTT_EVENT ev = {};
        ev.Info.Status = Status;
        ev.Info.SlaEvents = Sla;
        ev.Info.EffectiveMtu = Emtu;
        ev.Info.PolicyId = 99; // the event's own policy is not what the agent is told
        ev.Info.FlowKey.IsV6 = T.IpType == 1;
        if (T.IpType == 1) {
            memcpy(ev.Info.FlowKey.SrcIp.V6, T.LocalIp, 16);
            memcpy(ev.Info.FlowKey.DstIp.V6, T.PeerIp, 16);
        } else {
            uint32_t l, p;
            memcpy(&l, T.LocalIp, 4);
            memcpy(&p, T.PeerIp, 4);
            ev.Info.FlowKey.SrcIp.V4 = ntohl(l);
            ev.Info.FlowKey.DstIp.V4 = ntohl(p);
        }
        ev.Info.FlowKey.SrcPort = T.LocalPort;
        ev.Info.FlowKey.DstPort = T.PeerPort;
        return _QN_Lttv1EventHandle(&ev);
    };
    struct Row {
        const char *What;
        const QN_TRANS_CONN_TUPLE *Tuple;
        bool Bind; // the configuration gives the half connection its id first
        ORV_LTT_STATUS Status;
        ORV_LTT_SLA Sla;
        uint16_t Emtu;
        uint8_t Type;
        uint32_t Value, Id, SessionId, PolicyId;
    } rows[] = {
        {"a half connection", &t4, false, ORV_LTT_STATUS_N_NO_RSP, ORV_LTT_SLA_NONE, 1400, QNC_NOTIFY_TUNNEL_NO_RSP, 0,
         0, 0, 7},
        {"the same, bound to its id", &t4, true, ORV_LTT_STATUS_N_RST, ORV_LTT_SLA_NONE, 1400, QNC_NOTIFY_TUNNEL_RST, 0,
         QN_CONN_ID(0, 0, 141), 34, 7},
        {"an IPv6 half connection", &t6, false, ORV_LTT_STATUS_N_SLA, ORV_LTT_SLA_RTO, 1400, QNC_NOTIFY_TUNNEL_SLA_RTO,
         0, 0, 0, 8},
        {"no connection has the addresses", &none, false, ORV_LTT_STATUS_N_PMTU, ORV_LTT_SLA_NONE, 576,
         QNC_NOTIFY_TUNNEL_PMTU, 576, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        if (r.Bind) {
            ASSERT_EQ(_QN_TransConnAdd(&conf), 0);
        }
        s_Notices.clear();
        EXPECT_EQ(event(*r.Tuple, r.Status, r.Sla, r.Emtu), 0);
        ASSERT_EQ(s_Notices.size(), 1U);
        const QN_CON_STATE_NOTIFY &n = s_Notices[0];
        EXPECT_EQ(n.Type, r.Type);
        EXPECT_EQ(n.SubType, 0);
        EXPECT_EQ(n.ConnMode, QN_CONN_MODE_TRANSPARENT);
        EXPECT_EQ(n.Value, r.Value);
        EXPECT_EQ(n.Id, r.Id);
        EXPECT_EQ(n.SessionId, r.SessionId);
        EXPECT_EQ(n.PolicyId, r.PolicyId);
        EXPECT_EQ(n.BuddyId, 0U);
        EXPECT_EQ(n.SrcPort, r.Tuple->LocalPort);
        EXPECT_EQ(n.DstPort, r.Tuple->PeerPort);
        if (r.Tuple->IpType == 1) {
            EXPECT_EQ(n.Flags, QN_CON_STATE_NOTIFY_IPV6_LTT);
            EXPECT_EQ(memcmp(n.SrcIp.V6, r.Tuple->LocalIp, 16), 0);
            EXPECT_EQ(memcmp(n.DstIp.V6, r.Tuple->PeerIp, 16), 0);
        } else {
            EXPECT_EQ(n.Flags, 0);
            EXPECT_EQ(n.SrcIp.V4, 0x0A000001U);
            EXPECT_EQ(n.DstIp.V4, 0x0A000000U | r.Tuple->PeerIp[3]);
        }
    }
    QN_TransConnDestroy(&t4);
    QN_TransConnDestroy(&t6);
    EXPECT_EQ(g_HalfConnNum.load(), half0);
}

TEST_F(SiteDataTest, RefusedPacketsAreCountedNeverReadPastTheirTunnels)
{
    TestConn a(90, false);
    Ready(a, 1);
    auto stat = [](std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*C) { return Stat(C); };
    // A UDP tunnel index beyond the UDP half; a connection that is not up; an unknown one.
    uint64_t before = stat(&QN_CONN_TUNNEL_STATS::tx_conn_invalid_ltt_index_drop);
    EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp("x")), a->Id, 3, 0), -1);
    EXPECT_EQ(stat(&QN_CONN_TUNNEL_STATS::tx_conn_invalid_ltt_index_drop), before + 1);
    before = stat(&QN_CONN_TUNNEL_STATS::tx_conn_no_conn_drop);
    EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp("x")), QN_CONN_ID(0, 0, 999), 0, 0), -1);
    EXPECT_EQ(stat(&QN_CONN_TUNNEL_STATS::tx_conn_no_conn_drop), before + 1);
    TestConn probing(91, false, QNCONN_STATE_CONNECTED);
    EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp("x")), probing->Id, 0, 0), -1);
    EXPECT_EQ(probing->PktDrop[QN_CONN_DROP_CONN_NOT_READY].load(), 1U);

    // Engine tunnel by hash index: a half with no tunnels answers -11200.
    uint16_t idx = 9;
    uint8_t engine = 9;
    EXPECT_EQ(QN_ConnGetLttIndexAndEngineIdByHashIdx(a->Id, 0x85, 0, &idx, &engine), 0);
    EXPECT_EQ(idx, 0);
    a->LttSet->UdpTunNum = 0;
    EXPECT_EQ(QN_ConnGetLttIndexAndEngineIdByHashIdx(a->Id, 0x85, 0, &idx, &engine), QN_ERR_NO_QNCONN);
    a->LttSet->UdpTunNum = 1;

    // Received: a segment of a UDP tunnel whose index the UDP half does not have, a payload
    // that is not whole cipher blocks, and a segment shorter than a TCP header.
    TestConn p(92, true);
    Ready(p, 1);
    p->LttSet->TcpTunNum = 2; // hash index 1 picks tunnel 1, which the single UDP tunnel lacks
    s_Sent.clear();
    ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("y")), a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    std::vector<uint8_t> d = Arriving(s_Sent[0], p->Id);
    d[kQnc + 3] = 1;
    before = stat(&QN_CONN_TUNNEL_STATS::rx_conn_no_ltt_drop);
    EXPECT_EQ(QN_ConnRx(Received(d)), 0);
    EXPECT_EQ(stat(&QN_CONN_TUNNEL_STATS::rx_conn_no_ltt_drop), before + 1);
    p->LttSet->TcpTunNum = 1;
    std::vector<uint8_t> cut = Arriving(s_Sent[0], p->Id);
    cut.resize(cut.size() - 1);
    cut[2] = static_cast<uint8_t>(cut.size() >> 8);
    cut[3] = static_cast<uint8_t>(cut.size());
    EXPECT_EQ(QN_ConnRx(Received(cut)), 0);
    EXPECT_EQ(p->PktDrop[QN_CONN_DROP_DECRYPT_ERR].load(), 1U);
    EXPECT_TRUE(s_Delivered.empty());
}

// A TCP reset out of an engine tunnel whose connection has gone still reaches the host, over
// IPv4 and over IPv6 alike; any other segment of a gone connection is dropped.
TEST_F(SiteDataTest, AResetOfAGoneConnectionStillReachesItsFlowInBothFamilies)
{
    struct Case {
        const char *Name;
        bool V6;
        uint8_t TcpFlags;
        bool Delivered;
    } cases[] = {
        {"IPv4 reset", false, 0x04, true},
        {"IPv4 ack", false, 0x10, false},
        {"IPv6 reset", true, 0x14, true},
        {"IPv6 ack", true, 0x10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t l3 = c.V6 ? 40 : 20;
        std::vector<uint8_t> ip(l3 + 20, 0);
        if (c.V6) {
            ip[0] = 0x60;
            ip[5] = 20;
            ip[6] = 6;
            ip[7] = 64;
        } else {
            ip[0] = 0x45;
            ip[3] = static_cast<uint8_t>(ip.size());
            ip[8] = 64;
            ip[9] = 6;
        }
        ip[l3 + 12] = 5 << 4;
        ip[l3 + 13] = c.TcpFlags;
        QN_OPAQUE_PACKET *pkt = LanPacket(ip);
        pkt->EnvPacket.L4Offset = static_cast<uint16_t>(100 + l3);
        if (c.V6)
            pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
        s_Delivered.clear();
        const uint64_t before = Stat(&QN_CONN_TUNNEL_STATS::tx_cont_no_conn_tcprst);
        // Connection 0xABCD does not exist.
        const int ret = QN_ConnRxCont(pkt, 0xABCD00U, 0);
        EXPECT_EQ(ret == 0, c.Delivered);
        EXPECT_EQ(s_Delivered.size(), c.Delivered ? 1U : 0U);
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::tx_cont_no_conn_tcprst), before + (c.Delivered ? 1 : 0));
    }
}

// A parameter extension alone (next header 18) for ConnId, on the outer headers of Base, with the
// SLA thresholds the peer dictates (ConnSRttLow) and, when PathLink is not 0, a path of that link.
std::vector<uint8_t> StandaloneExt(const std::vector<uint8_t> &Base, uint32_t ConnId, uint64_t Ts, uint8_t SRttLow,
                                   uint32_t PathLink = 0)
{
    const size_t len = 16 + 36 + (PathLink != 0 ? 64 : 0);
    std::vector<uint8_t> ext(Base.begin(), Base.begin() + kQnc);
    ext.resize(kQnc + 12 + len, 0);
    QN_ProtQncHdrGenerate_V2(&ext[kQnc], 5, 1, QN_QNC_NH_PARAM_EXT, 0, ConnId, static_cast<uint16_t>(len));
    ext[kQnc + 12 + 1] = static_cast<uint8_t>(len / 4);
    PutBe32(&ext[kQnc + 12 + 4], ConnId);
    PutBe32(&ext[kQnc + 12 + 12], static_cast<uint32_t>(Ts));
    ext[kQnc + 28] = 1;
    ext[kQnc + 29] = 36 / 4;
    ext[kQnc + 28 + 5] = SRttLow; // ConnSRttLow
    if (PathLink != 0) {
        uint8_t *e4 = &ext[kQnc + 28 + 36];
        e4[0] = 4;
        e4[1] = 64 / 4;
        e4[4] = 1;
        PutBe32(e4 + 8, PathLink);
    }
    ext[2] = static_cast<uint8_t>(ext.size() >> 8);
    ext[3] = static_cast<uint8_t>(ext.size());
    ext[24] = static_cast<uint8_t>((ext.size() - 20) >> 8);
    ext[25] = static_cast<uint8_t>(ext.size() - 20);
    return ext;
}

// An active end keeps the stamps of as many keep-alives as the longest round trip any time-out
// allows: the echo of one sent longer ago than its own time-out (held back on the way) answers
// nothing and keeps nothing alive; one sent just within it is believed.
TEST_F(SiteDataTest, AnEchoLaterThanItsTimeOutKeepsNothingAlive)
{
    TestConn a(132, false), p(133, true);
    Ready(a, 0);
    Ready(p, 0);
    a->KeepaliveInterval = 1;
    a->KeepaliveTimeout = 3;
    for (bool late : {true, false}) {
        SCOPED_TRACE(late ? "sent 3.3 s before" : "sent 2.7 s before");
        const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
        s_Sent.clear();
        ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(p.C.get(), 0, QN_ConnAskStamp(a.C.get(), 0, now - (late ? 3300 : 2700))),
                  0);
        ASSERT_EQ(s_Sent.size(), 1U);
        std::vector<uint8_t> in = Arriving(s_Sent[0], a->Id);
        in[kQnc] |= 0x10; // from the passive end
        in[kQnc + 7] = 5;
        const uint8_t tick = late ? 40 : 41;
        g_ConnSecondTicks.store(tick);
        EXPECT_EQ(QN_ConnRx(Received(in)), 0);
        EXPECT_EQ(a->KeepaliveRcvTicks.load() == tick, !late) << "believed";
    }
}

// An active end hears its connection's peer on the first link of its path: keep-alives and data
// for it that come in over another link (from the peer of that link) change nothing and are
// counted; the same over the connection's own link are taken. Parameters standing alone (no build
// sends them outside a probe or a keep-alive, and nothing authenticates them) are refused over
// every link.
TEST_F(SiteDataTest, AnActiveEndHearsItsConnectionOnlyOverItsOwnLink)
{
    AddLink(6);
    TestConn a(130, false), p(131, true);
    Ready(a, 0);
    Ready(p, 0);
    // The datagrams the passive end sends for its peer, as they reach the active end: the echo of
    // a keep-alive the active end sent.
    s_Sent.clear();
    ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(p.C.get(), 0,
                                         QN_ConnAskStamp(a.C.get(), 0, static_cast<uint32_t>(QN_GetCurrentMsecs()))),
              0);
    ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("for the active end")), p->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 2U);
    const std::vector<uint8_t> keepalive = Arriving(s_Sent[0], a->Id), data = Arriving(s_Sent[1], a->Id);
    const std::vector<uint8_t> ext = StandaloneExt(keepalive, a->Id, a->TimeStamp, 77);
    for (uint8_t link : {6, 5}) {
        SCOPED_TRACE(link == 6 ? "over another link" : "over its own link");
        const bool taken = link == 5;
        g_ConnSecondTicks.store(link);
        const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_link_not_peer_drop);
        const uint64_t params = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_drop);
        const size_t delivered = s_Delivered.size();
        for (const std::vector<uint8_t> *d : std::vector<const std::vector<uint8_t> *>{&keepalive, &data, &ext}) {
            std::vector<uint8_t> in = *d;
            in[kQnc] |= 0x10; // from the passive end
            in[kQnc + 7] = link;
            EXPECT_EQ(QN_ConnRx(Received(in)), 0);
        }
        EXPECT_EQ(a->KeepaliveRcvTicks.load() == link, taken) << "the keep-alive keeps it alive";
        EXPECT_EQ(s_Delivered.size(), delivered + (taken ? 1 : 0)) << "the data reaches the datapath";
        EXPECT_NE(a->SlaCfg.ConnSRttLow, 77) << "thresholds standing alone";
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_drop), params + 1);
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_link_not_peer_drop), refused + (taken ? 0 : 2));
    }
}

// The outer ports of a link the tests add: this end's and the peer's (link 5: 4000 and 5000).
std::pair<uint16_t, uint16_t> PortsOf(uint32_t Link)
{
    return Link == 5 ? std::make_pair<uint16_t, uint16_t>(4000, 5000)
                     : std::make_pair(static_cast<uint16_t>(4100 + Link), static_cast<uint16_t>(5100 + Link));
}

void SiteConnTest::AddPeerLink(uint32_t Id, uint8_t Type, uint32_t Customer, uint32_t Site)
{
    const bool c2c = Type == QN_CONF_LINK_TYPE_C2C;
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = c2c ? QN_CONF_LINK_IP_TYPE_CPE : QN_CONF_LINK_IP_TYPE_POP;
    e.CustomerId = c2c ? Customer : 0;
    e.SiteId = Site;
    e.Ip4Addr = HostIp("10.212.0.2");
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    uint8_t ack = 0;
    ASSERT_EQ(c2c ? QN_CpeTblIfAdd(&e, &ack) : QNCon_PopTblIfAdd(0, &e, nullptr), 0);
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, 0, Id);
    c.Flags = static_cast<uint8_t>(Type << QN_CONF_LINK_TYPE_SHIFT);
    c.PeerSiteId = Site;
    c.PeerCustomerId = Customer;
    c.WanId = 1;
    c.LocalSitePort = PortsOf(Id).first;
    c.PeerSitePort = PortsOf(Id).second;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
}

// A datagram from the peer's side as it comes in over Link: its outer ports and, for version 2,
// the header's link id.
std::vector<uint8_t> Over(std::vector<uint8_t> D, uint32_t Link, bool V2 = true)
{
    const std::pair<uint16_t, uint16_t> ports = PortsOf(Link);
    D[20] = static_cast<uint8_t>(ports.second >> 8);
    D[21] = static_cast<uint8_t>(ports.second);
    D[22] = static_cast<uint8_t>(ports.first >> 8);
    D[23] = static_cast<uint8_t>(ports.first);
    if (V2) {
        D[kQnc + 5] = static_cast<uint8_t>(Link >> 16);
        D[kQnc + 6] = static_cast<uint8_t>(Link >> 8);
        D[kQnc + 7] = static_cast<uint8_t>(Link);
    }
    return D;
}

// The active end's probe request Req, turned into a message NextHdr for ConnId with the time
// stamp Ts, whose one-link path is the link it comes in over.
std::vector<uint8_t> PathMsgOver(const std::vector<uint8_t> &Req, uint8_t NextHdr, uint32_t ConnId, uint32_t Link,
                                 uint64_t Ts)
{
    std::vector<uint8_t> d = Over(FromPeer(Req, NextHdr, false, ConnId), Link);
    PutBe32(&d[kProbe + 8], static_cast<uint32_t>(Ts >> 32));
    PutBe32(&d[kProbe + 12], static_cast<uint32_t>(Ts));
    PutBe32(&d[kProbe + 16], Link);
    return d;
}

// The link the last datagram this end sent left on (its header's link id), 0 when none was sent
// since Before.
uint32_t SentOnSince(size_t Before)
{
    return s_Sent.size() > Before ? Be32(&s_Sent.back()[kQnc + 4]) & 0xFFFFFFU : 0;
}

// A passive end takes its route only from the peer its connection names: a request over a link
// to another site, or to a host that is some other link's peer, neither sets nor moves it; the
// link its configuration names (a relay), the peer site's own link, and a link a later path
// record names do, also while the connection is up (a path change), and the link it moves from
// is heard until the peer is heard on the new one.
TEST_F(SiteDataTest, APassiveEndTakesItsRouteOnlyFromItsPeersLinks)
{
    AddPeerLink(6, QN_CONF_LINK_TYPE_C2C, 9, 43); // another site of the customer
    AddPeerLink(7, QN_CONF_LINK_TYPE_C2P, 0, 78); // another point of presence
    AddPeerLink(8, QN_CONF_LINK_TYPE_C2C, 9, 42); // the peer site's own link
    AddPeerLink(9, QN_CONF_LINK_TYPE_C2P, 0, 79); // a relay the configuration names later
    TestConn a(150, false), p(151, true, QNCONN_STATE_PROBE);
    p->PeerHostId = 42;
    const int32_t configured[1] = {5};
    QN_ConnPeerLinksSet(p.C.get(), configured, 1);
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    const std::vector<uint8_t> req = s_Sent.back();
    auto route = [&p]() {
        uint32_t toActive = 0;
        (void)QN_LswLinkInfoGet(p->Id, nullptr, &toActive);
        return std::make_pair(p->FirstLinkId.load(), toActive);
    };
    struct Row {
        const char *What;
        uint8_t NextHdr;
        uint32_t Link;
        uint64_t Ts;
        bool Taken;
        uint32_t Route; // afterwards
    } rows[] = {
        {"a request over another site's link", QN_QNC_NH_PROBE_REQUEST, 6, 100, false, 5},
        {"a request over another POP's link", QN_QNC_NH_PROBE_REQUEST, 7, 100, false, 5},
        {"the request over the configured relay", QN_QNC_NH_PROBE_REQUEST, 5, 100, true, 5},
        {"a path change over another site's link", QN_QNC_NH_PATHCHG_REQUEST, 6, 101, false, 5},
        {"a path change over another POP's link", QN_QNC_NH_PATHCHG_REQUEST, 7, 101, false, 5},
        {"a path change over an unnamed relay", QN_QNC_NH_PATHCHG_REQUEST, 9, 101, false, 5},
        {"the path change over the peer site's link", QN_QNC_NH_PATHCHG_REQUEST, 8, 101, true, 8},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const size_t sent = s_Sent.size();
        const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop);
        EXPECT_EQ(QN_ConnRx(Received(PathMsgOver(req, r.NextHdr, p->Id, r.Link, r.Ts))), 0);
        EXPECT_EQ(SentOnSince(sent), r.Taken ? r.Link : 0) << "the answer leaves on the new route";
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop), refused + (r.Taken ? 0 : 1));
        if (r.NextHdr == QN_QNC_NH_PROBE_REQUEST) {
            EXPECT_EQ(p.State(), r.Taken ? QNCONN_STATE_CONNECTED : QNCONN_STATE_PROBE);
        }
        if (r.Taken || r.NextHdr == QN_QNC_NH_PATHCHG_REQUEST) {
            EXPECT_EQ(route(), std::make_pair(r.Route, r.Route)) << "its path and where its packets go";
        }
        if (r.NextHdr == QN_QNC_NH_PROBE_REQUEST && r.Taken)
            Ready(p, 0);
    }
    ASSERT_EQ(p.State(), QNCONN_STATE_UP);

    // The peer moves once it has the answer: until it is heard on link 8, link 5 still carries it.
    Ready(a, 0);
    LinkUp(5);
    LinkUp(8);
    s_Sent.clear();
    ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(a.C.get(), 0, 1234), 0);
    const std::vector<uint8_t> keepalive = Arriving(s_Sent[0], p->Id);
    for (const std::pair<uint32_t, bool> &k :
         std::vector<std::pair<uint32_t, bool>>{{5, true}, {8, true}, {5, false}}) {
        SCOPED_TRACE(k.first);
        g_ConnSecondTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() + 1));
        EXPECT_EQ(QN_ConnRx(Received(Over(keepalive, k.first))), 0);
        EXPECT_EQ(p->KeepaliveRcvTicks.load() == g_ConnSecondTicks.load(), k.second);
    }

    // A path record names a relay for it: a path change over that relay is taken.
    const int32_t named[1] = {9};
    QN_ConnPeerLinksSet(p.C.get(), named, 1);
    const size_t sent = s_Sent.size();
    EXPECT_EQ(QN_ConnRx(Received(PathMsgOver(req, QN_QNC_NH_PATHCHG_REQUEST, p->Id, 9, 102))), 0);
    EXPECT_EQ(SentOnSince(sent), 9U);
    EXPECT_EQ(route(), std::make_pair(9U, 9U));
}

// Nor can the peer of another link feed a passive end that is up: its keep-alives and data over
// any link but the connection's route change nothing and are counted; over the route they are
// taken. Parameters standing alone (with a path in them) are refused over every link.
TEST_F(SiteDataTest, APassiveEndHearsItsConnectionOnlyOverItsRoute)
{
    AddPeerLink(6, QN_CONF_LINK_TYPE_C2C, 9, 43);
    AddPeerLink(7, QN_CONF_LINK_TYPE_C2P, 0, 78);
    TestConn a(152, false), p(153, true);
    Ready(a, 0);
    Ready(p, 0);
    for (uint32_t link : {5U, 6U, 7U})
        LinkUp(link);
    s_Sent.clear();
    ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(a.C.get(), 0, 1234), 0);
    ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("for the passive end")), a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 2U);
    const std::vector<uint8_t> keepalive = Arriving(s_Sent[0], p->Id), data = Arriving(s_Sent[1], p->Id);
    for (uint32_t link : {6U, 7U, 5U}) {
        SCOPED_TRACE(link);
        const bool taken = link == 5;
        std::vector<uint8_t> ext = StandaloneExt(keepalive, p->Id, p->TimeStamp, static_cast<uint8_t>(link), link);
        ext[kQnc] &= static_cast<uint8_t>(~0x10); // from the active end
        g_ConnSecondTicks.store(static_cast<uint8_t>(link));
        const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_link_not_peer_drop);
        const uint64_t params = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_drop);
        const size_t delivered = s_Delivered.size(), sent = s_Sent.size();
        for (const std::vector<uint8_t> *d : std::vector<const std::vector<uint8_t> *>{&keepalive, &data, &ext})
            EXPECT_EQ(QN_ConnRx(Received(Over(*d, link))), 0);
        EXPECT_EQ(p->KeepaliveRcvTicks.load() == link, taken) << "the keep-alive keeps it alive";
        EXPECT_EQ(SentOnSince(sent), taken ? 5U : 0U) << "and is echoed";
        EXPECT_EQ(s_Delivered.size(), delivered + (taken ? 1 : 0)) << "the data reaches the datapath";
        EXPECT_NE(p->SlaCfg.ConnSRttLow, link) << "thresholds standing alone";
        EXPECT_EQ(p->FirstLinkId.load(), 5U) << "the path the extension names";
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_drop), params + 1);
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_link_not_peer_drop), refused + (taken ? 0 : 2));
    }
}

// An answer reaches the active end back over the link its request left on; one from the peer of
// any other link, or a probe that names a connection ending here as passing through, moves none
// of its packets. A packet naming a connection that ends here is never passed on to its peer.
TEST_F(SiteDataTest, PathMessagesAndPacketsNamingAnEndsConnectionComeOnlyFromItsRoute)
{
    AddPeerLink(6, QN_CONF_LINK_TYPE_C2C, 9, 43);
    TestConn a(154, false), p(155, true);
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    const std::vector<uint8_t> req = s_Sent.back();
    // The active end's answer over link 6 (its path naming link 6) is refused; over link 5 taken.
    for (uint32_t link : {6U, 5U}) {
        SCOPED_TRACE(link);
        std::vector<uint8_t> d = Over(FromPeer(req, QN_QNC_NH_PROBE_REPLY, true, a->Id, true), link);
        PutBe32(&d[kProbe + 16], link);
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        uint32_t toPassive = 0;
        ASSERT_EQ(QN_LswLinkInfoGet(a->Id, &toPassive, nullptr), 0);
        EXPECT_EQ(toPassive, link == 5 ? 5U : 0U);
        EXPECT_EQ(a.State(), link == 5 ? QNCONN_STATE_CONNECTED : QNCONN_STATE_PROBE);
    }
    Ready(a, 0);
    Ready(p, 0);
    // Probes naming either end's connection as passing through here, from link 6 on to link 5.
    for (TestConn *c : {&a, &p}) {
        std::vector<uint8_t> d = Over(
            FromPeer(req, (*c)->Passive ? QN_QNC_NH_PROBE_REQUEST : QN_QNC_NH_PROBE_REPLY, !(*c)->Passive, (*c)->Id),
            6);
        d[kProbe + 1] = static_cast<uint8_t>((d[kProbe + 1] & 0x1F) | (2 << 5));
        PutBe32(&d[kProbe + 16], 6);
        PutBe32(&d[kProbe + 20], 5);
        memset(&d[kProbe + 8], 0, 8); // a time stamp every entry takes
        const size_t sent = s_Sent.size();
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        EXPECT_EQ(s_Sent.size(), sent) << "not passed on";
        uint32_t toPassive = 0, toActive = 0;
        ASSERT_EQ(QN_LswLinkInfoGet((*c)->Id, &toPassive, &toActive), 0);
        EXPECT_EQ((*c)->Passive ? toActive : toPassive, 5U);
    }
    // What the peer of link 6 sends in either end's name, as if from that end, is not passed on
    // to the other end over link 5.
    s_Sent.clear();
    ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(a.C.get(), 0, 1234), 0);
    ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(p.C.get(), 0, 1234), 0);
    std::vector<uint8_t> asActive = Over(Arriving(s_Sent[0], a->Id), 6);
    std::vector<uint8_t> asPassive = Over(Arriving(s_Sent[1], p->Id), 6);
    asPassive[kQnc] |= 0x10;
    const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_link_not_peer_drop);
    s_Sent.clear();
    EXPECT_EQ(QN_ConnRx(Received(asActive)), 0);
    EXPECT_EQ(QN_ConnRx(Received(asPassive)), 0);
    EXPECT_TRUE(s_Sent.empty());
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_link_not_peer_drop), refused + 2);
}

// Over version 1 the same: a passive end's route is set and moved only over its peer's links, a
// message whose path does not name the link it came in over is refused, and its keep-alives are
// heard only over its route; the rightful path change is answered with a Path-Change-Reply.
TEST_F(SiteDataTest, VersionOneMessagesReachAPassiveEndOnlyOverItsPeersLinks)
{
    AddPeerLink(6, QN_CONF_LINK_TYPE_C2C, 9, 43);
    AddPeerLink(8, QN_CONF_LINK_TYPE_C2C, 9, 42);
    QN_RcuBarrier(); // the links are found by their outer addresses one grace period after
    TestConn p(156, true, QNCONN_STATE_PROBE);
    p->ProtoVersion = 1;
    p->PeerHostId = 42;
    const int32_t configured[1] = {5};
    QN_ConnPeerLinksSet(p.C.get(), configured, 1);
    struct Row {
        const char *What;
        uint8_t Cmd;
        uint32_t Link, Named; // the link it comes in over, the one its path names
        uint64_t Ts;
        uint8_t Answer; // the command sent back on the route, 0 for none
        uint32_t Route; // afterwards
    } rows[] = {
        {"a request over another site's link", 2, 6, 6, 100, 0, 5},
        {"a request naming the configured link over another", 2, 6, 5, 100, 0, 5},
        {"the request over the configured link", 2, 5, 5, 100, 3, 5},
        {"a keep-alive over another site's link", 4, 6, 0, 1, 0, 5},
        {"a keep-alive over its route", 4, 5, 0, 1, 4, 5},
        {"a path change over another site's link", 5, 6, 6, 101, 0, 5},
        {"the path change over the peer site's link", 5, 8, 8, 101, 6, 8},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const std::vector<uint8_t> msg = r.Cmd == 4 ? V1Msg(4, 6, 0, 0, r.Ts) : V1Msg(r.Cmd, 11, 1, 0, r.Ts, {r.Named});
        const size_t sent = s_Sent.size();
        EXPECT_EQ(QN_ConnRx(Received(Over(V1FromPeer(0x2A, p->Id, msg), r.Link, false))), 0);
        ASSERT_EQ(s_Sent.size(), sent + (r.Answer != 0 ? 1 : 0));
        if (r.Answer != 0) {
            EXPECT_EQ(s_Sent.back()[36], r.Answer);
            EXPECT_EQ(static_cast<uint16_t>(s_Sent.back()[22] << 8 | s_Sent.back()[23]), PortsOf(r.Route).second)
                << "it leaves on the route";
        }
        EXPECT_EQ(p->FirstLinkId.load(), r.Route);
        if (r.Cmd == 2 && r.Answer != 0)
            Ready(p, 0);
    }
}

// The links a configuration names for a passive end: its record's path, then the path of each
// later record or path record, which moves its route no more than before; without any, the
// relays (links to a point of presence) and its peer site's own links, never another site's.
TEST_F(SiteConnTest, APassiveEndsConfigurationNamesTheLinksItsPeerMayComeBy)
{
    AddPeerLink(6, QN_CONF_LINK_TYPE_C2C, 9, 43);
    AddPeerLink(7, QN_CONF_LINK_TYPE_C2P, 0, 78);
    AddPeerLink(8, QN_CONF_LINK_TYPE_C2C, 9, 42);
    QN_CONF_CONN c = ConnRecord(61, true);
    c.CustomerId = 9;
    c.PeerHostId = 42;
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Published(c.IdWord);
    ASSERT_NE(conn, nullptr);
    auto ok = [conn](std::vector<uint32_t> Links) {
        std::vector<uint32_t> v;
        for (uint32_t l : Links)
            if (QN_ConnRouteLinkOk(conn, l))
                v.push_back(l);
        return v;
    };
    const std::vector<uint32_t> all = {5, 6, 7, 8};
    EXPECT_EQ(ok(all), (std::vector<uint32_t>{5, 8})) << "the configured link and the peer's own";
    QN_CONF_LINK_PATH path;
    memset(&path, 0, sizeof(path));
    path.IdWord = c.IdWord;
    path.TimeStamp = 11;
    path.LinkNum = 1;
    path.Path[0] = 7;
    path.ProtoVersion = 2;
    ASSERT_EQ(QN_ConnPathChg(&path), 0);
    EXPECT_EQ(ok(all), (std::vector<uint32_t>{5, 7, 8})) << "5 stays its route until its peer moves it";
    EXPECT_EQ(conn->FirstLinkId.load(), 5U);
    c.TimeStamp = 12;
    c.LinkNum = 0;
    c.Path[0] = 0;
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    EXPECT_EQ(ok({6, 7, 8}), (std::vector<uint32_t>{7, 8})) << "no link named: the relays and the peer's own";
    c.TimeStamp = 13;
    ASSERT_EQ(QN_ConnDelete(&c, nullptr), 0);
}

// The peer of one link cannot fill the label-switch table: a flood of transit probes for labels
// no connection uses holds what the other links leave free, and a rightful path through this
// site from another link is still learnt, answered and carries its packets both ways; this end's
// own probes still find room.
TEST_F(SiteDataTest, ALinksPeerHoldsOnlyItsShareOfTheLabelSwitchTable)
{
    AddPeerLink(6, QN_CONF_LINK_TYPE_C2P, 0, 78); // the flood's
    AddPeerLink(8, QN_CONF_LINK_TYPE_C2P, 0, 79); // the rightful path's first link
    TestConn a(157, false);
    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
    const std::vector<uint8_t> req = s_Sent.back();
    // A message of label Label over link In whose two-link path is In and then Out.
    auto transit = [&req](uint8_t NextHdr, bool FromPassive, uint32_t Label, uint32_t In, uint32_t Out) {
        std::vector<uint8_t> d = Over(FromPeer(req, NextHdr, FromPassive, QN_CONN_ID(0, 0, Label)), In);
        d[kProbe + 1] = static_cast<uint8_t>((d[kProbe + 1] & 0x1F) | (2 << 5));
        PutBe32(&d[kProbe + 8], 0);
        PutBe32(&d[kProbe + 12], 1);
        PutBe32(&d[kProbe + 16], In);
        PutBe32(&d[kProbe + 20], Out);
        return d;
    };
    auto passedOn = [](const std::vector<uint8_t> &D) {
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(D)), 0);
        return SentOnSince(0);
    };
    for (uint32_t label = 1000; label < 1000 + QN_LSW_POOL_SIZE + 100; label++)
        (void)passedOn(transit(QN_QNC_NH_PROBE_REQUEST, false, label, 6, 5));
    EXPECT_EQ(QN_LswtblEntryCnt(0), QN_LSW_POOL_SIZE);

    const uint32_t rightful = 77;
    EXPECT_EQ(passedOn(transit(QN_QNC_NH_PROBE_REQUEST, false, rightful, 8, 5)), 5U) << "its request goes on";
    EXPECT_EQ(passedOn(transit(QN_QNC_NH_PROBE_REQUEST, false, 5000, 6, 5)), 0U) << "the flood holds its share";
    EXPECT_EQ(passedOn(transit(QN_QNC_NH_PROBE_REPLY, true, rightful, 5, 8)), 8U) << "its answer goes back";
    uint32_t toPassive = 0, toActive = 0;
    ASSERT_EQ(QN_LswLinkInfoGet(QN_CONN_ID(0, 0, rightful), &toPassive, &toActive), 0);
    EXPECT_EQ(std::make_pair(toPassive, toActive), std::make_pair(5U, 8U));
    s_Sent.clear();
    ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(a.C.get(), 0, 1234), 0);
    const std::vector<uint8_t> packet = Arriving(s_Sent[0], QN_CONN_ID(0, 0, rightful));
    std::vector<uint8_t> back = Over(packet, 5);
    back[kQnc] |= 0x10;
    EXPECT_EQ(passedOn(Over(packet, 8)), 5U) << "toward its passive end";
    EXPECT_EQ(passedOn(back), 8U) << "toward its active end";
    EXPECT_LE(QN_LswtblEntryCnt(0), QN_LSW_POOL_SIZE);

    TestConn own(158, false);
    s_Sent.clear();
    ASSERT_EQ(_QNCon_StateToProbe(own.C.get()), 0);
    EXPECT_EQ(SentOnSince(0), 5U) << "this end's own connection probes";
}

// The shaper of the connections' WAN (WAN 1 names shaper 0), present for one test.
struct WanShaper {
    WanShaper()
    {
        QN_CONF_SHAPER c;
        memset(&c, 0, sizeof(c));
        c.WanKbps = c.WanInKbps = 100000;
        c.InBurstMs = c.OutBurstMs = 100;
        EXPECT_EQ(QN_ShaperAdd(&c), 0);
    }
    ~WanShaper() { QN_ShaperDel(0, 1); }
    static uint64_t InBytes(uint8_t Priority)
    {
        QN_STATS_NETIO s[8];
        memset(s, 0, sizeof(s));
        EXPECT_EQ(QN_ShaperGetPriStats(0, s), 0);
        return s[Priority].BytesInCnt;
    }
    static QN_STATS_NETIO Leased()
    {
        QN_STATS_NETIO s;
        memset(&s, 0, sizeof(s));
        EXPECT_EQ(QN_ShaperGetLeasedStats(0, &s), 0);
        return s;
    }
};

TEST_F(SiteDataTest, APairSendsEveryPacketOnBothAndTheReceiverKeepsTheFirstCopy)
{
    // The window: the first copy of an id passes, the second is a duplicate; epochs of one slot
    // pass in turn; a fresh window has seen nothing, epoch 0xFF neither.
    QN_DUP_CONN_INFO *w = QN_DupConnInfoCreate();
    ASSERT_NE(w, nullptr);
    struct Id {
        uint32_t PktId;
        bool Fresh;
    } ids[] = {{7, true},         {7, false},       {0x010005, true}, {0x020005, true},
               {0x020005, false}, {0xFF0009, true}, {0xFF0009, false}};
    for (const Id &i : ids)
        EXPECT_EQ(QN_DupConnWindowCheck(w, i.PktId), i.Fresh) << std::hex << i.PktId;
    w->TxPktId.store(0xAAFFFFFFU);
    EXPECT_EQ(QN_DupConnNextTxId(w), 0xFFFFFFU);
    EXPECT_EQ(QN_DupConnNextTxId(w), 0U) << "the id wraps at 2^24";
    EXPECT_EQ(w->TxPktId.load() >> 24, 0xAAU) << "the top byte is kept";
    QN_DupConnInfoDelete(w);

    // A sending pair (master 100, backup 101) and a receiving pair (102, 103).
    std::unique_ptr<QN_DUP_CONN_INFO, void (*)(QN_DUP_CONN_INFO *)> tx(QN_DupConnInfoCreate(), QN_DupConnInfoDelete);
    std::unique_ptr<QN_DUP_CONN_INFO, void (*)(QN_DUP_CONN_INFO *)> rx(QN_DupConnInfoCreate(), QN_DupConnInfoDelete);
    TestConn m(100, false), b(101, false), rm(102, true), rb(103, true);
    auto pair = [](TestConn &M, TestConn &B, QN_DUP_CONN_INFO *D) {
        M->BuddyConnId.store(B->Id);
        B->BuddyConnId.store(M->Id);
        M->Dup = B->Dup = D;
        QN_ModeStateMaster(B.C.get(), false);
    };
    pair(m, b, tx.get());
    pair(rm, rb, rx.get());
    for (TestConn *c : {&m, &b, &rm, &rb})
        Ready(*c, 0);
    WanShaper shaper;
    const int32_t txTokens = QN_ShaperBypassTokens(0, 0, 1), rxTokens = QN_ShaperBypassTokens(0, 0, 0);
    const uint64_t inBytes = WanShaper::InBytes(0);
    s_Sent.clear();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("dup " + std::to_string(i))), m->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 4U) << "each packet leaves on both";
    std::vector<std::pair<uint32_t, uint32_t>> seen; // (connection, packet id)
    for (const auto &d : s_Sent) {
        EXPECT_EQ(d[kQnc + 4], QN_QNC_NH_PKT_ID);
        seen.emplace_back(Be32(&d[kQnc + 8]), (d[kQnc + 13] << 16) | (d[kQnc + 14] << 8) | d[kQnc + 15]);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{b->Id, 0}, {m->Id, 0}, {b->Id, 1}, {m->Id, 1}}));
    for (const auto &d : s_Sent)
        EXPECT_EQ(QN_ConnRx(Received(Arriving(d, Be32(&d[kQnc + 8]) == m->Id ? rm->Id : rb->Id))), 0);
    EXPECT_EQ(s_Delivered.size(), 2U) << "one copy of each packet";
    // The backup's copies passed no shaper: the WAN's bypass tokens pay for them both ways; every
    // copy that crossed the WAN counts in its shaper.
    uint64_t all = 0;
    for (const auto &d : s_Sent)
        all += d.size() + 14;
    EXPECT_EQ(WanShaper::InBytes(0), inBytes + all);
    EXPECT_LT(QN_ShaperBypassTokens(0, 0, 1), txTokens);
    EXPECT_LT(QN_ShaperBypassTokens(0, 0, 0), rxTokens);
    uint64_t later = 0;
    memcpy(&later, rb->Stats.Drops + 16, 8);
    uint64_t laterMaster = 0;
    memcpy(&laterMaster, rm->Stats.Drops + 16, 8);
    EXPECT_EQ(later + laterMaster, 2U) << "DupLaterDropPkts counts the second copies";
    // The peer's side of the pair starts anew (its ids from 0 again) while this pair went down and
    // comes back: the new packets are not taken for copies of the old ones.
    for (TestConn *c : {&rm, &rb})
        QN_ConnModeStateSet(c->C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, QN_ConnIsMaster(c->C.get()));
    {
        QN_RcuReadGuard rg;
        (void)QNCon_StateUpdate(rm.C.get(), QNCONN_STATE_CONNECTED);
        (void)QNCon_StateUpdate(rb.C.get(), QNCONN_STATE_CONNECTED);
    }
    Ready(rm, 0);
    Ready(rb, 0);
    tx->TxPktId.store(0);
    s_Sent.clear();
    ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("after the restart")), m->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 2U);
    for (const auto &d : s_Sent)
        EXPECT_EQ(QN_ConnRx(Received(Arriving(d, Be32(&d[kQnc + 8]) == m->Id ? rm->Id : rb->Id))), 0);
    EXPECT_EQ(s_Delivered.size(), 3U) << "the restarted peer's first packet passes once";
    // One connection of the pair down: the other still carries every packet once.
    QN_ConnModeStateSet(b.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, false);
    s_Sent.clear();
    ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("after the cut")), m->Id, 0, 0), 0);
    EXPECT_EQ(s_Sent.size(), 1U);
}

// What a tunnel brings counts in its WAN's shaper: the payload at its connection's priority, the
// control traffic at priority 0, both copies of a pair; a leased link counts both ways in the
// leased-line statistics; and a segment sent through a link counts for the policy its record
// names while policy statistics count what is really sent.
TEST_F(SiteDataTest, TunnelTrafficCountsInItsWansShaperAndForItsPolicy)
{
    WanShaper shaper;
    TestConn a(120, false), p(121, true);
    Ready(a, 0);
    Ready(p, 0);
    struct Row {
        const char *What;
        bool Keepalive;
    } rows[] = {{"payload", false}, {"keepalive", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        s_Sent.clear();
        if (r.Keepalive)
            ASSERT_EQ(QN_ProtQncKeepaliveSend_V2(a.C.get(), 0, 1234), 0);
        else
            ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("counted")), a->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> d = Arriving(s_Sent[0], p->Id);
        const uint64_t before = WanShaper::InBytes(0);
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        EXPECT_EQ(WanShaper::InBytes(0), before + d.size() + 14);
    }

    // A leased link toward the same point of presence counts what it sends and receives.
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, 0, 6);
    c.Flags = static_cast<uint8_t>(QN_CONF_LINK_LEASED | (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
    c.PeerSiteId = 77;
    c.WanId = 1;
    c.LocalSitePort = 4006;
    c.PeerSitePort = 5000;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    QN_LINK *l = QN_LinkGet(0, 6);
    ASSERT_NE(l, nullptr);
    s_Sent.clear();
    QN_STATS_NETIO leased = WanShaper::Leased();
    ASSERT_EQ(QN_LinkRequestSend_V2(l, 0, 1234), 0);
    QN_LinkPut(l);
    ASSERT_EQ(s_Sent.size(), 1U);
    EXPECT_EQ(WanShaper::Leased().BytesOutCnt, leased.BytesOutCnt + s_Sent[0].size() + 14);
    std::vector<uint8_t> reply = s_Sent[0];
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
    reply[kQnc + 4] = QN_QNC_NH_LINK_REPLY;
    leased = WanShaper::Leased();
    EXPECT_EQ(QN_ConnRx(Received(reply)), 0);
    EXPECT_EQ(WanShaper::Leased().BytesInCnt, leased.BytesInCnt + reply.size() + 14);

    // A tunnel segment whose record names policy 4343.
    char rule[] = "insert zone=1 vpn=any customer=5 preid=1 id=4343 timestamp=0 match=(proto=17) actions=(output=0)";
    ASSERT_GE(QN_RuleCmdConfig(rule, QN_CONF_RULE_TBL_TYPE_POLICY), 0);
    QN_RULE_ENTRY *e = nullptr;
    {
        QN_RcuReadGuard g;
        ASSERT_GT(QN_RuleFind(QN_CONF_RULE_TBL_TYPE_POLICY, 1, QN_RULE_VPN_ANY, 5, 4343, 1, &e), 0);
    }
    const bool wasInited = QN_RuleTblIsInited();
    QN_RuleTblSetInited(true);
    QN_RuleSetPolicyStatsRealSendCountEnable(true);
    std::vector<uint8_t> seg(20 + 20 + 32, 0);
    seg[0] = 0x45;
    seg[2] = static_cast<uint8_t>(seg.size() >> 8);
    seg[3] = static_cast<uint8_t>(seg.size());
    seg[8] = 64;
    seg[9] = 6;
    memcpy(&seg[12], &a->LttSet->LocalIp4, 4);
    memcpy(&seg[16], &a->LttSet->PeerIp4, 4);
    seg[20] = static_cast<uint8_t>(a->LttSet->Entry[0].SrcPort >> 8);
    seg[21] = static_cast<uint8_t>(a->LttSet->Entry[0].SrcPort);
    seg[32] = 5 << 4;
    seg[40] = 0x20; // a version 2 record
    // The record names the policy as the engine writes it: with the engine's mark.
    PutBe32(&seg[44], e->PolicyId | QN_ENGINE_POLICY_MARK);
    const uint64_t sent = e->PacketsSend.load();
    s_Sent.clear();
    QN_OPAQUE_PACKET *pkt = LanPacket(seg);
    EXPECT_EQ(QN_ConnTxCont(pkt, (a->Id & 0xFFFFFFU) << 8), 0);
    EXPECT_EQ(s_Sent.size(), 1U);
    EXPECT_EQ(e->PacketsSend.load(), sent + 1);
    QN_RuleSetPolicyStatsRealSendCountEnable(false);
    QN_RuleTblSetInited(wasInited);
    ASSERT_EQ(QN_RuleRemove(QN_CONF_RULE_TBL_TYPE_POLICY, 1, 5, 4343), 0);
    QN_RcuBarrier();
}

// An IPv4 (or IPv6) TCP packet of Payload bytes (byte i = i mod 251), sequence 1000, flags.
std::vector<uint8_t> TcpPacket(size_t Payload, uint8_t Flags, bool V6 = false)
{
    const size_t ip = V6 ? 40 : 20;
    std::vector<uint8_t> d(ip + 20 + Payload, 0);
    if (V6) {
        d[0] = 0x60;
        d[4] = static_cast<uint8_t>((20 + Payload) >> 8);
        d[5] = static_cast<uint8_t>(20 + Payload);
        d[6] = 6;
        d[7] = 64;
        d[23] = 1;
        d[39] = 2;
    } else {
        d[0] = 0x45;
        d[2] = static_cast<uint8_t>(d.size() >> 8);
        d[3] = static_cast<uint8_t>(d.size());
        d[4] = 0x12;
        d[5] = 0x34;
        d[8] = 64;
        d[9] = 6;
        const uint8_t src[4] = {192, 168, 10, 1}, dst[4] = {192, 168, 20, 1};
        memcpy(&d[12], src, 4);
        memcpy(&d[16], dst, 4);
    }
    uint8_t *t = &d[ip];
    t[0] = 0x30;
    t[2] = 0x00;
    t[3] = 80;
    PutBe32(t + 4, 1000);
    t[12] = 5 << 4;
    t[13] = Flags;
    for (size_t i = 0; i < Payload; i++)
        d[ip + 20 + i] = static_cast<uint8_t>(i % 251);
    return d;
}

uint16_t OnesSum(const uint8_t *P, size_t Len, uint32_t S)
{
    for (size_t i = 0; i + 1 < Len; i += 2)
        S += static_cast<uint32_t>((P[i] << 8) | P[i + 1]);
    if ((Len & 1) != 0)
        S += static_cast<uint32_t>(P[Len - 1]) << 8;
    while ((S >> 16) != 0)
        S = (S & 0xFFFF) + (S >> 16);
    return static_cast<uint16_t>(S);
}

TEST(TcpSegment, SegmentsRepeatTheHeadersWithTheirFieldsFixed)
{
    QN_OpaquePacketCacheInit();
    struct Row {
        const char *What;
        size_t Payload;
        uint16_t Mss;
        bool V6;
        uint32_t Segments;
    } rows[] = {
        {"3000 bytes at 1000", 3000, 1000, false, 3},
        {"3001 bytes at 1000", 3001, 1000, false, 4},
        {"a GSO-sized packet", 60000, 1400, false, 43},
        {"IPv6", 2500, 1200, true, 3},
        {"no payload", 0, 1000, false, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const std::vector<uint8_t> pkt = TcpPacket(r.Payload, 0x19 /* FIN PSH ACK */ | 0x80 /* CWR */, r.V6);
        QN_OPAQUE_PACKET *p = LanPacket(pkt);
        QN_OPAQUE_PACKET *segs[QN_SEGMENT_MAX];
        uint32_t n = 0;
        ASSERT_EQ(QN_NetIoTcpSegment(p, r.Mss, segs, QN_SEGMENT_MAX, &n), 0);
        ASSERT_EQ(n, r.Segments);
        const size_t ip = r.V6 ? 40 : 20;
        std::vector<uint8_t> joined;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *d = segs[i]->EnvPacket.Data;
            const size_t len = segs[i]->EnvPacket.DataLen;
            ASSERT_LE(len, ip + 20 + r.Mss);
            if (r.V6) {
                EXPECT_EQ(static_cast<size_t>((d[4] << 8) | d[5]), len - 40);
            } else {
                EXPECT_EQ(static_cast<size_t>((d[2] << 8) | d[3]), len);
                EXPECT_EQ((d[4] << 8) | d[5], 0x1234 + static_cast<int>(i));
                EXPECT_EQ(OnesSum(d, 20, 0), 0xFFFF) << "IP checksum";
            }
            const uint8_t *t = d + ip;
            EXPECT_EQ(Be32(t + 4), 1000 + i * r.Mss);
            EXPECT_EQ((t[13] & 0x09) != 0, i + 1 == n) << "FIN and PSH on the last only";
            EXPECT_EQ((t[13] & 0x80) != 0, i == 0) << "CWR on the first only";
            EXPECT_NE(t[13] & 0x10, 0);
            uint32_t pseudo = r.V6 ? OnesSum(d + 8, 32, 0) : OnesSum(d + 12, 8, 0);
            pseudo += static_cast<uint32_t>(len - ip) + 6;
            EXPECT_EQ(OnesSum(t, len - ip, pseudo), 0xFFFF) << "TCP checksum";
            joined.insert(joined.end(), d + ip + 20, d + len);
            QN_OpaquePacketDestory(segs[i]);
        }
        EXPECT_EQ(joined, std::vector<uint8_t>(pkt.begin() + static_cast<long>(ip + 20), pkt.end()));
        QN_OpaquePacketDestory(p);
    }
    // Refused: not TCP, a fragment, an Mss of 0, more segments than room.
    std::vector<uint8_t> udp = TcpPacket(100, 0x10);
    udp[9] = 17;
    std::vector<uint8_t> frag = TcpPacket(100, 0x10);
    frag[6] = 0x20;
    struct Bad {
        const char *What;
        std::vector<uint8_t> Pkt;
        uint16_t Mss;
        uint32_t Max;
    } bad[] = {{"UDP", udp, 50, 64},
               {"a fragment", frag, 50, 64},
               {"Mss 0", TcpPacket(100, 0x10), 0, 64},
               {"too many", TcpPacket(1000, 0x10), 10, 64}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.What);
        QN_OPAQUE_PACKET *p = LanPacket(b.Pkt);
        QN_OPAQUE_PACKET *segs[QN_SEGMENT_MAX];
        uint32_t n = 7;
        EXPECT_EQ(QN_NetIoTcpSegment(p, b.Mss, segs, b.Max, &n), -EINVAL);
        EXPECT_EQ(n, 0U);
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(SiteDataTest, OversizedTcpIsCutSoNoDatagramExceedsTheLink)
{
    TestConn a(110, false);
    TestConn p(111, true);
    Ready(a, 1);
    Ready(p, 1);
    a->QNConnMtu.store(1400);
    a->LttSet->TcpTunNum = 1;
    s_Sent.clear();
    const std::vector<uint8_t> big = TcpPacket(9000, 0x18);
    QN_OPAQUE_PACKET *pkt = LanPacket(big);
    pkt->PacketFlags |= QN_PKT_FLAG_ACC;
    EXPECT_EQ(QN_ConnTx(pkt, a->Id, 0, 0), 0);
    ASSERT_GT(s_Sent.size(), 6U);
    std::vector<uint8_t> joined;
    for (const auto &d : s_Sent) {
        EXPECT_LE(d.size(), 1400U + 20 + 8 + 12) << "within the connection's MTU";
        EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
    }
    ASSERT_EQ(s_Delivered.size(), s_Sent.size());
    for (const auto &seg : s_Delivered)
        joined.insert(joined.end(), seg.begin() + 40, seg.end());
    EXPECT_EQ(joined, std::vector<uint8_t>(big.begin() + 40, big.end())) << "the segments carry the whole stream";
}

// A packet the connection's MTU lets pass may still be too large for the engine tunnel it takes
// (the tunnel's TCP segment less its cut and record header): the engine would refuse it whole, and
// a sender that keeps sending such GSO packets would see every one lost. It is cut to the size
// the tunnel reports, or, before any report, to the set's base MTU.
TEST_F(SiteDataTest, TcpIsCutToWhatItsEngineTunnelCarries)
{
    struct Row {
        const char *What;
        bool Acc;           // the accelerated (TCP) half, else the NON-TCP half
        uint16_t Effective; // what the tunnel reports
        uint16_t SetMtu;    // the set's base MTU
        uint32_t ConnMtu;   // the connection's MTU
        size_t MaxInner;    // the largest inner packet expected
    } rows[] = {
        {"the TCP tunnel's report", true, 1200, 1424, 1460, 1200},
        {"the NON-TCP tunnel's report", false, 1100, 1424, 1460, 1100},
        {"no report yet: the set's base MTU", true, 0, 1300, 1460, 1300},
        {"a report above the connection's MTU", true, 1416, 1424, 1200, 1200 - 24},
    };
    uint32_t label = 300;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, 0);
        Ready(p, 0);
        a->QNConnMtu.store(r.ConnMtu);
        a->LttSet->Mtu = r.SetMtu;
        a->LttSet->Entry[r.Acc ? 0 : a->LttSet->TcpTunNum].EffectiveMtu = r.Effective;
        s_Sent.clear();
        s_Delivered.clear();
        // A GSO packet just over the segment size its sender uses, as a host's stack hands it on.
        const std::vector<uint8_t> big = TcpPacket(2 * 1364 + 20, 0x18);
        QN_OPAQUE_PACKET *pkt = LanPacket(big);
        if (r.Acc)
            pkt->PacketFlags |= QN_PKT_FLAG_ACC;
        EXPECT_EQ(QN_ConnTx(pkt, a->Id, 0, 0), 0);
        ASSERT_GE(s_Sent.size(), 3U);
        for (const auto &d : s_Sent)
            EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
        ASSERT_EQ(s_Delivered.size(), s_Sent.size());
        std::vector<uint8_t> joined;
        for (const auto &seg : s_Delivered) {
            EXPECT_LE(seg.size(), r.MaxInner);
            joined.insert(joined.end(), seg.begin() + 40, seg.end());
        }
        EXPECT_EQ(joined, std::vector<uint8_t>(big.begin() + 40, big.end())) << "the segments carry the whole stream";
    }
}

TEST_F(SiteDataTest, OversizedOtherPacketsAreFragmentedOrRefusedWhenTheyMustNotBe)
{
    TestConn a(120, false);
    TestConn p(121, true);
    Ready(a, 0);
    Ready(p, 0);
    a->QNConnMtu.store(1400);
    const std::string text(3000, 'u');
    std::vector<uint8_t> udp = InnerIp(text);
    s_Sent.clear();
    EXPECT_EQ(QN_ConnTx(LanPacket(udp), a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 3U);
    for (const auto &d : s_Sent) {
        EXPECT_LE(d.size(), 1400U + 20 + 8 + 12);
        EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
    }
    ASSERT_EQ(s_Delivered.size(), 3U);
    std::vector<uint8_t> joined;
    uint32_t expectOff = 0;
    for (size_t i = 0; i < s_Delivered.size(); i++) {
        const auto &f = s_Delivered[i];
        const uint16_t frag = static_cast<uint16_t>((f[6] << 8) | f[7]);
        EXPECT_EQ((frag & 0x1FFF) * 8U, expectOff);
        EXPECT_EQ((frag & 0x2000) != 0, i + 1 < s_Delivered.size()) << "more fragments but on the last";
        EXPECT_EQ(static_cast<size_t>((f[2] << 8) | f[3]), f.size());
        EXPECT_EQ(OnesSum(f.data(), 20, 0), 0xFFFF);
        joined.insert(joined.end(), f.begin() + 20, f.end());
        expectOff += static_cast<uint32_t>(f.size() - 20);
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(udp.begin() + 20, udp.end()));

    // Don't-fragment set, or IPv6: refused and counted, nothing sent.
    std::vector<uint8_t> df = udp;
    df[6] = 0x40;
    std::vector<uint8_t> v6 = TcpPacket(3000, 0x10, true);
    v6[6] = 17; // UDP: not cut as TCP
    const uint64_t before = Stat(&QN_CONN_TUNNEL_STATS::tx_conn_too_big_drop);
    s_Sent.clear();
    EXPECT_EQ(QN_ConnTx(LanPacket(df), a->Id, 0, 0), -1);
    QN_OPAQUE_PACKET *six = LanPacket(v6);
    six->PacketFlags |= QN_PKT_FLAG_IPV6;
    EXPECT_EQ(QN_ConnTx(six, a->Id, 0, 0), -1);
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::tx_conn_too_big_drop), before + 2);
    EXPECT_TRUE(s_Sent.empty());

    // The host's own IPv6 datagram is fragmented as the host itself would: fragment headers with
    // one identification, offsets in 8-byte units, the payload whole once joined.
    s_Delivered.clear();
    six = LanPacket(v6);
    six->PacketFlags |= QN_PKT_FLAG_IPV6 | QN_PKT_FLAG_FROM_LOCAL;
    EXPECT_EQ(QN_ConnTx(six, a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 3U);
    for (const auto &d : s_Sent) {
        EXPECT_LE(d.size(), 1400U + 20 + 8 + 12);
        EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
    }
    ASSERT_EQ(s_Delivered.size(), 3U);
    joined.clear();
    expectOff = 0;
    for (size_t i = 0; i < s_Delivered.size(); i++) {
        const auto &f = s_Delivered[i];
        ASSERT_GT(f.size(), 48U);
        EXPECT_EQ(f[6], 44);
        EXPECT_EQ(static_cast<size_t>((f[4] << 8) | f[5]) + 40, f.size());
        EXPECT_EQ(f[40], 17);
        const uint16_t frag = static_cast<uint16_t>((f[42] << 8) | f[43]);
        EXPECT_EQ(frag & 0xFFF8U, expectOff);
        EXPECT_EQ((frag & 1) != 0, i + 1 < s_Delivered.size()) << "more fragments but on the last";
        EXPECT_TRUE(std::equal(f.begin() + 44, f.begin() + 48, s_Delivered[0].begin() + 44)) << "one identification";
        joined.insert(joined.end(), f.begin() + 48, f.end());
        expectOff += static_cast<uint32_t>(f.size() - 48);
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(v6.begin() + 40, v6.end()));
}

// A rule whose connection output was marked unusable while the connection was away (deleted,
// down, or not yet up) must send through it again once it is UP; without that the rule stays
// unusable for its 30 s retry and every flow meanwhile falls to the next rule.
TEST_F(SiteConnTest, AConnectionComingUpMakesTheRulesThatNameItUsableAgain)
{
    struct Row {
        const char *What;
        bool C2P;
        uint8_t RuleOutType; // the output type the rule names
        bool Cleared;
    } rows[] = {
        {"site to site, rule names it as C2C", false, QN_CONF_DP_IF_TYPE_QNCONN_C2C, true},
        {"to a point of presence, rule names it as C2P", true, QN_CONF_DP_IF_TYPE_QNCONN_C2P, true},
        {"site to site, rule names a C2P output of that id", false, QN_CONF_DP_IF_TYPE_QNCONN_C2P, false},
    };
    uint32_t label = 170, ruleId = 970;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn c(label++, true, QNCONN_STATE_CONNECTED);
        c->C2P = r.C2P;
        char text[256];
        snprintf(text, sizeof(text),
                 "insert zone=1 vpn=any customer=5 preid=1 id=%u timestamp=0 match=(proto=17) actions=(output=%u:%u)",
                 ruleId, r.RuleOutType, static_cast<unsigned>(c->Id));
        ASSERT_GE(QN_RuleCmdConfig(text, QN_CONF_RULE_TBL_TYPE_POLICY), 0) << text;
        QN_RULE_ENTRY *e = nullptr;
        {
            QN_RcuReadGuard g;
            ASSERT_GT(QN_RuleFind(QN_CONF_RULE_TBL_TYPE_POLICY, 1, QN_RULE_VPN_ANY, 5, ruleId, 1, &e), 0);
        }
        e->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
        const int32_t before = QN_GetRevalidateVersion();
        (void)QNCon_StateUpdate(c.C.get(), QNCONN_STATE_UP);
        EXPECT_EQ((e->Flags & QN_RULE_ENTRY_F_UNAVAILABLE) == 0, r.Cleared);
        EXPECT_EQ(QN_GetRevalidateVersion() != before, r.Cleared) << "the rule's flows decide again";
        ASSERT_EQ(QN_RuleRemove(QN_CONF_RULE_TBL_TYPE_POLICY, 1, 5, ruleId++), 0);
        QN_RcuBarrier();
    }
}

// The ESP suites add a header and IV in front of the payload besides padding and the ICV
// behind: an inner packet cut or fragmented to the connection's MTU must leave room for both, or
// the host fragments every full-sized tunnel datagram on the wire.
TEST_F(SiteDataTest, EspSuitesCutAndFragmentSoNoDatagramExceedsTheLink)
{
    ASSERT_EQ(QN_IPSecAsynModInit(), 0);
    QN_IPSecAsynEnable(true);
    struct Row {
        const char *What;
        uint32_t Suite;
        bool Tcp;
    } rows[] = {
        {"suite 2, TCP cut", 2, true},
        {"suite 3, TCP cut", 3, true},
        {"suite 2, UDP fragmented", 2, false},
        {"suite 3, UDP fragmented", 3, false},
    };
    uint32_t label = 150;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        memset(&crypto_, 0, sizeof(crypto_));
        crypto_.CryptoSuite = r.Suite;
        crypto_.CipherKeyLen = r.Suite == 3 ? 32 : 16;
        crypto_.HmacKeyLen = 20;
        for (int i = 0; i < crypto_.CipherKeyLen; i++)
            crypto_.CipherKey[i] = static_cast<uint8_t>(i * 5 + r.Suite);
        for (int i = 0; i < crypto_.HmacKeyLen; i++)
            crypto_.HmacKey[i] = static_cast<uint8_t>(i * 7 + 1);
        crypto_.KeyTimestamp = 0x78;
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, r.Suite);
        Ready(p, r.Suite);
        a->QNConnMtu.store(1400);
        a->LttSet->TcpTunNum = 1;
        const std::vector<uint8_t> big = r.Tcp ? TcpPacket(9000, 0x18) : InnerIp(std::string(3000, 'e'));
        QN_OPAQUE_PACKET *pkt = LanPacket(big);
        if (r.Tcp)
            pkt->PacketFlags |= QN_PKT_FLAG_ACC;
        s_Sent.clear();
        s_Delivered.clear();
        EXPECT_EQ(QN_ConnTx(pkt, a->Id, 0, 0), 0);
        ASSERT_GT(s_Sent.size(), 1U);
        for (const auto &d : s_Sent) {
            EXPECT_LE(d.size(), 1400U + 20 + 8 + 12) << "within the connection's MTU";
            EXPECT_EQ(d[kQnc + 4], QN_QNC_NH_PAYLOAD_ESP);
            EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
        }
        ASSERT_EQ(s_Delivered.size(), s_Sent.size());
        const size_t hdrs = r.Tcp ? 40 : 20;
        std::vector<uint8_t> joined;
        for (const auto &seg : s_Delivered)
            joined.insert(joined.end(), seg.begin() + static_cast<long>(hdrs), seg.end());
        EXPECT_EQ(joined, std::vector<uint8_t>(big.begin() + static_cast<long>(hdrs), big.end()))
            << "the pieces carry the whole packet";
        qntest::EngineDoubleDelete(a->LttSet);
        qntest::EngineDoubleDelete(p->LttSet);
    }
    QN_IPSecAsynEnable(false);
    QN_IPSecAsynModDestroy();
}

// The transport sum of an IPv4 packet (TCP or UDP) with its pseudo header: 0xFFFF when it holds.
uint16_t TransportSum(const std::vector<uint8_t> &Ip, bool PseudoOnly = false)
{
    const size_t ihl = (Ip[0] & 0x0F) * 4U;
    const size_t l4 = Ip.size() - ihl;
    const uint8_t pseudo[12] = {Ip[12],
                                Ip[13],
                                Ip[14],
                                Ip[15],
                                Ip[16],
                                Ip[17],
                                Ip[18],
                                Ip[19],
                                0,
                                Ip[9],
                                static_cast<uint8_t>(l4 >> 8),
                                static_cast<uint8_t>(l4)};
    const uint16_t ps = OnesSum(pseudo, sizeof(pseudo), 0);
    return PseudoOnly ? ps : OnesSum(&Ip[ihl], l4, ps);
}

// A packet from a socket of the host comes with only the pseudo-header sum in its transport
// checksum, the rest left to the card; once inside a tunnel datagram no card completes it, so
// the peer's host would drop every such TCP segment or UDP datagram.
TEST_F(SiteDataTest, SumsLeftToTheCardAreCompletedBeforeThePacketEntersTheTunnel)
{
    struct Row {
        const char *What;
        uint8_t Proto;
        size_t Payload;
        uint32_t Suite;
        size_t Datagrams;
    } rows[] = {
        {"TCP, plain", 6, 300, 0, 1},
        {"TCP, suite 1", 6, 300, 1, 1},
        {"UDP, suite 1", 17, 300, 1, 1},
        {"UDP fragmented, plain", 17, 3000, 0, 3},
    };
    uint32_t label = 130;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, r.Suite);
        Ready(p, r.Suite);
        a->QNConnMtu.store(1400);
        std::vector<uint8_t> inner = r.Proto == 6 ? TcpPacket(r.Payload, 0x18) : InnerIp(std::string(r.Payload, 'k'));
        const size_t at = 20 + (r.Proto == 6 ? 16 : 6);
        const uint16_t ps = TransportSum(inner, true);
        inner[at] = static_cast<uint8_t>(ps >> 8);
        inner[at + 1] = static_cast<uint8_t>(ps);
        ASSERT_NE(TransportSum(inner), 0xFFFF) << "the fixture starts with the sum not complete";
        QN_OPAQUE_PACKET *pkt = LanPacket(inner);
        pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
        s_Sent.clear();
        s_Delivered.clear();
        EXPECT_EQ(QN_ConnTx(pkt, a->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), r.Datagrams);
        for (const auto &d : s_Sent)
            EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
        ASSERT_EQ(s_Delivered.size(), r.Datagrams);
        // The delivered packet, joined again when it was fragmented.
        std::vector<uint8_t> got = s_Delivered[0];
        for (size_t i = 1; i < s_Delivered.size(); i++)
            got.insert(got.end(), s_Delivered[i].begin() + 20, s_Delivered[i].end());
        EXPECT_EQ(TransportSum(got), 0xFFFF) << "the peer's host receives a complete sum";
        EXPECT_TRUE(std::equal(got.begin() + at + 2, got.end(), inner.begin() + at + 2)) << "nothing else changed";
    }
}

// A raw link sends the packet with the outer headers it carries: a sum left to the card is
// completed before it leaves.
TEST_F(SiteDataTest, ARawLinkCompletesTheSumsItsPacketLeftToTheCard)
{
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, 0, 9);
    c.Flags = static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT);
    c.Mode = QN_CONF_LINK_MODE_RAW;
    c.PeerSiteId = 77;
    c.WanId = 1;
    c.LocalSitePort = 4009;
    c.PeerSitePort = 5000;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    std::vector<uint8_t> inner = InnerIp(std::string(300, 'r'));
    const uint16_t ps = TransportSum(inner, true);
    inner[26] = static_cast<uint8_t>(ps >> 8);
    inner[27] = static_cast<uint8_t>(ps);
    ASSERT_NE(TransportSum(inner), 0xFFFF);
    QN_OPAQUE_PACKET *pkt = LanPacket(inner);
    pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    QN_LINK *l = QN_LinkGet(0, 9);
    ASSERT_NE(l, nullptr);
    s_Sent.clear();
    EXPECT_EQ(QN_LinkXmitSkb(pkt, l, 0, 255, QN_LINK_MODE_RAW), 0);
    QN_LinkPut(l);
    ASSERT_EQ(s_Sent.size(), 1U);
    EXPECT_EQ(s_Sent[0].size(), inner.size());
    EXPECT_EQ(TransportSum(s_Sent[0]), 0xFFFF);
}

// A tunnel segment's IP header stays behind when it enters the link, so its TCP checksum must be
// made before: the segment leaves with the sum over the tunnel's addresses, never with 0.
TEST_F(SiteDataTest, TunnelSegmentsLeaveWithTheirTcpSumOverTheTunnelsAddresses)
{
    struct Row {
        const char *What;
        size_t Payload;
    } rows[] = {{"even payload", 300}, {"odd payload", 301}, {"one byte", 1}};
    uint32_t label = 140;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, 0);
        Ready(p, 0);
        s_Sent.clear();
        s_Delivered.clear();
        EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp(std::string(r.Payload, 's'))), a->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> &wire = s_Sent[0];
        const size_t seg = kQnc + 12;
        ASSERT_GT(wire.size(), seg + 20);
        const size_t len = wire.size() - seg;
        uint8_t pseudo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        memcpy(pseudo, &a->LttSet->LocalIp4, 4);
        memcpy(pseudo + 4, &a->LttSet->PeerIp4, 4);
        EXPECT_NE(wire[seg + 16] | wire[seg + 17], 0) << "a sum is written";
        EXPECT_EQ(OnesSum(&wire[seg], len, OnesSum(pseudo, sizeof(pseudo), 0)), 0xFFFF);
        EXPECT_EQ(QN_ConnRx(Received(Arriving(wire, p->Id))), 0);
        EXPECT_EQ(s_Delivered.size(), 1U) << "the peer still takes the segment";
    }
}

TEST(LttSegmentSum, TheSumCoversTheSegmentOverItsOwnAddresses)
{
    struct Row {
        const char *What;
        bool V6;
        size_t Payload;
        size_t Trailer; // bytes behind the segment that an IPv4 total length leaves out
        bool Summed;
    } rows[] = {
        {"IPv4", false, 100, 0, true},
        {"IPv4 with bytes behind it", false, 101, 7, true},
        {"IPv6", true, 64, 0, true},
        {"shorter than a TCP header", false, 0, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const size_t ipLen = r.V6 ? 40 : 20;
        const size_t tcpLen = r.Summed ? 20 + r.Payload : 12;
        std::vector<uint8_t> p(ipLen + tcpLen + r.Trailer, 0);
        for (size_t i = 0; i < p.size(); i++)
            p[i] = static_cast<uint8_t>(i * 7 + 3);
        uint32_t pseudo = 0;
        if (r.V6) {
            p[0] = 0x60;
            pseudo = OnesSum(&p[8], 32, 0);
        } else {
            p[0] = 0x45;
            p[2] = static_cast<uint8_t>((ipLen + tcpLen) >> 8);
            p[3] = static_cast<uint8_t>(ipLen + tcpLen);
            pseudo = OnesSum(&p[12], 8, 0);
        }
        pseudo += 6 + static_cast<uint32_t>(tcpLen);
        const std::vector<uint8_t> before = p;
        _QN_ConnLttSegmentSum(p.data(), static_cast<uint16_t>(ipLen), static_cast<uint32_t>(p.size()), r.V6);
        if (!r.Summed) {
            EXPECT_EQ(p, before) << "nothing is written past a short segment";
            continue;
        }
        EXPECT_EQ(OnesSum(&p[ipLen], tcpLen, pseudo), 0xFFFF);
        EXPECT_TRUE(std::equal(p.begin() + ipLen + tcpLen, p.end(), before.begin() + ipLen + tcpLen))
            << "the bytes behind the segment are not part of it";
    }
}

TEST_F(SiteConnTest, KeepalivesAreEchoedByThePassiveEndAndALatencyJumpIsMeasuredAgain)
{
    TestConn act(130, false, QNCONN_STATE_UP);
    TestConn pas(131, true, QNCONN_STATE_UP);
    for (TestConn *c : {&act, &pas}) {
        ASSERT_EQ(QN_LswUpdate((*c)->Id, 1, 0, (*c)->Passive ? 5 : 0), 0);
        ASSERT_EQ(QN_LswUpdate((*c)->Id, 1, 1, (*c)->Passive ? 0 : 5), 0);
    }
    LinkUp(5);
    // A keepalive the active end sent Ago ms back (its stamp kept with that send time), as it
    // arrives at Conn.
    auto keepalive = [&](uint32_t Ago, QN_CONN *Conn) {
        s_Sent.clear();
        const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs() - Ago);
        EXPECT_EQ(QN_ProtQncKeepaliveSend_V2(act.C.get(), 0, QN_ConnAskStamp(act.C.get(), 0, at)), 0);
        EXPECT_EQ(s_Sent.size(), 1U);
        std::vector<uint8_t> d = Arriving(s_Sent[0], Conn->Id);
        if (!Conn->Passive)
            d[kQnc] |= 0x10; // from the passive end
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
    };
    keepalive(10, pas.C.get());
    ASSERT_EQ(s_Sent.size(), 1U) << "the passive end echoes";
    EXPECT_EQ(s_Sent[0][kQnc + 4], QN_QNC_NH_KEEPALIVE);
    EXPECT_EQ(s_Sent[0][kQnc] & 0x10, 0x10);
    keepalive(10, act.C.get());
    EXPECT_TRUE(s_Sent.empty()) << "a steady latency: nothing more";
    keepalive(500, act.C.get());
    ASSERT_EQ(s_Sent.size(), 2U) << "a jump: two keepalives of the next sequence";
    for (const auto &d : s_Sent)
        EXPECT_EQ(d[kQnc + 12] >> 5, 1);
}

TEST_F(SiteConnTest, PskKeysAreRenewedByStampAndSwitchedWhenThePeerShowsTheNewKey)
{
    TestConn c(140, true, QNCONN_STATE_UP);
    QN_CONF_CRYPTO conf;
    memset(&conf, 0, sizeof(conf));
    conf.CryptoSuite = QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96;
    conf.CipherKeyLen = 16;
    conf.HmacKeyLen = 20;
    conf.KeyTimestamp = 1;
    QN_CONN_CRYPTO ctx;
    ASSERT_EQ(QN_ConnCryptoCreate(0, &ctx, &conf, 1, 0), 0);
    c->Crypto = &ctx;
    c->CryptoSuite = conf.CryptoSuite;
    QN_CONF_CRYPTO next = conf;
    next.KeyTimestamp = 5;
    next.CipherKey[0] = 0x55;
    EXPECT_EQ(QN_ConnCryptoKeyInstall(&ctx, &next), QN_ERR_QNCONN_UPDATE_NOT_ALLOWED) << "not negotiated";
    QN_ConnCryptoSetKeyUpdate(&ctx, true);
    QN_CONF_CRYPTO shorter = next;
    shorter.CipherKeyLen = 32;
    EXPECT_EQ(QN_ConnCryptoKeyInstall(&ctx, &shorter), QN_ERR_QNCONN_CONF_INVALID) << "another key length";
    ASSERT_EQ(QN_ConnCryptoKeyInstall(&ctx, &next), 0);
    EXPECT_EQ(ctx.Key[1].State, 2) << "installed, not in use";
    EXPECT_EQ(ntohl(ctx.Key[1].KeyTimestamp), 5U);
    QN_CONF_CRYPTO older = conf;
    older.KeyTimestamp = 3;
    ASSERT_EQ(QN_ConnCryptoKeyInstall(&ctx, &older), 0);
    EXPECT_EQ(ntohl(ctx.Key[1].KeyTimestamp), 5U) << "an older key is not taken";

    // The peer's keepalive shows the new key as its alternate: both slots switch.
    QN_OPAQUE_PACKET *ka = QN_OpaquePacketAllocWithBuf(200, 0);
    uint8_t *ext = QN_PlatformOpaquePacketPut(&ka->EnvPacket, QN_PARAM_EXT_FIXED_LEN);
    QN_PARAM_SA_SYN_INFO info = {htonl(1), htonl(5), 0};
    ASSERT_EQ(QN_ProtParamExtHdrGenerateWithSASynInfo_V2(ka, ext, c.C.get(), &info), 0);
    {
        QN_RcuReadGuard rg;
        EXPECT_EQ(QN_ProtParamExtHdrPhrase_V2(nullptr, c.C.get(), ka->EnvPacket.Data, false), 0);
    }
    QN_OpaquePacketDestory(ka);
    EXPECT_NE(ctx.Flags.load() & QN_CONN_CRYPTO_F_WORK_IDX, 0) << "slot 1 works";
    EXPECT_EQ(ctx.Key[1].State, 3);
    EXPECT_EQ(ctx.Key[0].State, 4) << "the previous key is still accepted";
    QN_ConnCryptoRelease(&ctx);
    QN_RcuBarrier();
    c->Crypto = nullptr;
}

// ---- keep-alives: an active end believes only echoes of its own, a passive end only what comes
// over a link that is UP ----

// A datagram from the peer (10.212.0.2:5000) to this end (10.212.0.1:4000) over link 5.
std::vector<uint8_t> FromPeerOver5(const std::vector<uint8_t> &Payload)
{
    std::vector<uint8_t> d(28, 0);
    d[0] = 0x45;
    d[8] = 64;
    d[9] = 17;
    PutBe32(&d[12], HostIp("10.212.0.2"));
    PutBe32(&d[16], HostIp("10.212.0.1"));
    d[20] = 5000 >> 8;
    d[21] = 5000 & 0xFF;
    d[22] = 4000 >> 8;
    d[23] = 4000 & 0xFF;
    d.insert(d.end(), Payload.begin(), Payload.end());
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    d[24] = static_cast<uint8_t>((d.size() - 20) >> 8);
    d[25] = static_cast<uint8_t>(d.size() - 20);
    return d;
}

// A keep-alive of Version for ConnId over link 5, from the passive end (an echo) or from the
// active end: its sequence, stamp, MTU (version 2), the sender's packet count and both loss
// fields; Ext: a parameter extension behind it (version 2).
struct Ka {
    uint8_t Version = 2;
    bool FromPassive = true;
    uint8_t Seq = 0;
    uint64_t Stamp = 0;
    uint16_t Mtu = 0;
    uint32_t Sent = 0;
    uint16_t Loss = 0;
    std::vector<uint8_t> Ext;
};

std::vector<uint8_t> KaDatagram(uint32_t ConnId, const Ka &K)
{
    if (K.Version == 2) {
        std::vector<uint8_t> c(12 + QN_QNC_CTRL_HDR_LEN + K.Ext.size(), 0);
        QN_ProtQncHdrGenerate_V2(c.data(), 5, K.FromPassive ? 1 : 0, QN_QNC_NH_KEEPALIVE, 0, ConnId,
                                 static_cast<uint16_t>(QN_QNC_CTRL_HDR_LEN + K.Ext.size()));
        QN_ProtCtrlHdrGenerate_V2(&c[12], K.Seq, K.Sent, 0, K.Loss, K.Loss, K.Mtu, K.Stamp);
        if (!K.Ext.empty()) {
            c[13] |= 0x80;
            std::copy(K.Ext.begin(), K.Ext.end(), c.begin() + 12 + QN_QNC_CTRL_HDR_LEN);
        }
        return FromPeerOver5(c);
    }
    std::vector<uint8_t> m(8, 0);
    m[0] = K.FromPassive ? 0x2B : 0x2A;
    PutBe32(&m[4], ConnId);
    std::vector<uint8_t> msg = V1Msg(QN_V1_CMD_KEEPALIVE, 6, 0, 0, K.Stamp);
    msg[1] = static_cast<uint8_t>(msg[1] | (K.Seq & 7));
    PutBe32(&msg[16], K.Sent);
    msg[20] = msg[22] = static_cast<uint8_t>(K.Loss >> 8);
    msg[21] = msg[23] = static_cast<uint8_t>(K.Loss);
    m.insert(m.end(), msg.begin(), msg.end());
    return FromPeerOver5(m);
}

// The stamp a captured keep-alive of either version carries.
uint64_t KaStampOf(const std::vector<uint8_t> &D)
{
    const size_t at = (D[kQnc] >> 5) == 2 ? kQnc + 12 + 16 : kQnc + 8 + 8;
    return static_cast<uint64_t>(Be32(&D[at])) << 32 | Be32(&D[at + 4]);
}

// What a keep-alive may move at either end: liveness, the measurement, the MTU and the
// parameters; with the notices sent and the datagrams that left.
struct KaFigures {
    QN_CONN_SLA_STATS Sla;
    QN_CONN_SLA_CFG Cfg;
    QN_CONN_SLA_STATS Tunnels[2];
    uint32_t BaseSend, BaseRecv;
    uint16_t Mtu;
    uint8_t RcvTicks, State, Interval, Timeout;
    bool TimedOut;
    size_t Notices, Sent;
    bool operator==(const KaFigures &O) const
    {
        return memcmp(&Sla, &O.Sla, sizeof(Sla)) == 0 && memcmp(&Cfg, &O.Cfg, sizeof(Cfg)) == 0 &&
               memcmp(Tunnels, O.Tunnels, sizeof(Tunnels)) == 0 && BaseSend == O.BaseSend && BaseRecv == O.BaseRecv &&
               Mtu == O.Mtu && RcvTicks == O.RcvTicks && State == O.State && Interval == O.Interval &&
               Timeout == O.Timeout && TimedOut == O.TimedOut && Notices == O.Notices && Sent == O.Sent;
    }
};

std::ostream &operator<<(std::ostream &O, const KaFigures &F)
{
    return O << "{srtt " << F.Sla.ConnSRtt << "/" << F.Sla.ConnSmoothSRtt << " jitter " << F.Sla.ConnJitter << " loss "
             << F.Sla.ConnLossRate << " peer loss " << F.Sla.ConnPeerLossRate << "/" << F.Sla.ConnPeerSmoothLossRate
             << " dual " << F.Sla.ConnDualLossRate << " tunnel srtt " << F.Tunnels[0].ConnSRtt << ","
             << F.Tunnels[1].ConnSRtt << " mtu " << F.Mtu << " rcv " << static_cast<int>(F.RcvTicks) << " state "
             << static_cast<int>(F.State) << " timeout " << static_cast<int>(F.Timeout) << " srtt low "
             << F.Cfg.ConnSRttLow << " notices " << F.Notices << " sent " << F.Sent << "}";
}

// A keep-alive one end sent as the other receives it: addresses and ports swapped, the receiving
// connection's id and the sender's direction bit; an earlier build's active end (Earlier) sends 0
// where the cookie goes.
std::vector<uint8_t> KaAcross(std::vector<uint8_t> D, uint32_t To, bool FromPassive, uint8_t Version, bool Earlier)
{
    if (Version == 2) {
        D = Arriving(D, To);
        D[kQnc] = static_cast<uint8_t>(D[kQnc] | (FromPassive ? 0x10 : 0));
    } else {
        std::swap_ranges(D.begin() + 12, D.begin() + 16, D.begin() + 16);
        std::swap_ranges(D.begin() + 20, D.begin() + 22, D.begin() + 22);
        D[kQnc] = static_cast<uint8_t>((D[kQnc] & ~0x01) | (FromPassive ? 0x01 : 0));
        PutBe32(&D[kQnc + 4], To);
    }
    if (!FromPassive && Earlier)
        PutBe32(&D[Version == 2 ? kQnc + 12 + 12 : kQnc + 8 + 4], 0);
    return D;
}

KaFigures KaFiguresOf(QN_CONN *C)
{
    KaFigures f;
    memset(&f, 0, sizeof(f));
    QN_SpinLock(&C->SlaLock);
    f.Sla = C->SlaStats;
    f.BaseSend = C->LossBaseSend;
    f.BaseRecv = C->LossBaseRecv;
    for (int i = 0; i < 2; i++)
        f.Tunnels[i] = QN_ConnLttCounters(C->LttSet)[i].Sla;
    QN_SpinUnlock(&C->SlaLock);
    f.Cfg = C->SlaCfg;
    f.Mtu = C->QNConnMtu.load();
    f.RcvTicks = C->KeepaliveRcvTicks.load();
    f.State = QN_ConnStateOf(C);
    f.Interval = C->KeepaliveInterval;
    f.Timeout = C->KeepaliveTimeout;
    f.TimedOut = C->KeepaliveTimedOut.load();
    f.Notices = s_Notices.size();
    f.Sent = s_Sent.size();
    return f;
}

// SLA thresholds that any forged latency, jitter or loss would cross (ms, and loss in 1/1000).
void AlarmAtEverything(QN_CONN *C)
{
    C->SlaCfg.ConnSRttLow = 20;
    C->SlaCfg.ConnSRttHigh = 50;
    C->SlaCfg.ConnJitterLow = 20;
    C->SlaCfg.ConnJitterHigh = 50;
    C->SlaCfg.ConnLossRateLow = 50;
    C->SlaCfg.ConnLossRateHigh = 100;
}

uint64_t Unasked()
{
    return g_ConnTunnelStats.rx_conn_unasked_ka_drop.load();
}

// 64 bits of a fixed xorshift sequence.
uint64_t Random64(uint32_t *Rng)
{
    uint64_t v = 0;
    for (int i = 0; i < 2; i++) {
        *Rng ^= *Rng << 13;
        *Rng ^= *Rng >> 17;
        *Rng ^= *Rng << 5;
        v = (v << 32) | *Rng;
    }
    return v;
}

// The notices of a connection sent since Before, by type.
std::vector<uint8_t> NoticeTypesSince(uint32_t Id, size_t Before)
{
    std::vector<uint8_t> t;
    for (size_t i = Before; i < s_Notices.size(); i++)
        if (s_Notices[i].Id == Id)
            t.push_back(s_Notices[i].Type);
    return t;
}

// An active end (link 5, UP, every SLA alarm a forged figure would raise) believes only the echo
// of a keep-alive it sent. Each row, forged 50 times in its passive end's exact address and port
// over the connection's link while it is UP: echoes with random stamps, the MTU of 256 and
// everything lost; echoes carrying the low 32 bits of a keep-alive it sent and still awaits
// (all an active end used to read) with other high bits; a replay of the echo it took; echoes
// stamped with the current milliseconds (what every build sent before); echoes of each further
// sequence. None moves its liveness, latency, jitter, loss, the peer's loss, its MTU or its
// parameters, raises an alarm or draws a re-measurement; each is counted. The keep-alive it still
// awaits is then believed. Then its passive end falls silent while a third party forges two echoes
// a second: the connection goes DOWN at its time-out (10 s) with its notice. Both versions.
TEST_F(SiteDataTest, AnActiveEndBelievesOnlyEchoesOfItsOwnKeepalives)
{
    QN_RcuBarrier(); // version 1 finds link 5 by its outer addresses
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        TestConn a(160 + version, false);
        Ready(a, 0);
        a->ProtoVersion = version;
        AlarmAtEverything(a.C.get());
        g_ConnSecondTicks.store(1);
        s_Sent.clear();
        const uint64_t sentAt = QN_GetCurrentMsecs();
        ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        Ka echo;
        echo.Version = version;
        echo.Stamp = KaStampOf(s_Sent[0]);
        echo.Mtu = 1400;
        echo.Sent = 1000;
        const std::vector<uint8_t> taken = KaDatagram(a->Id, echo);
        EXPECT_EQ(QN_ConnRx(Received(taken)), 0);
        const uint64_t roundTrip = QN_GetCurrentMsecs() - sentAt;
        EXPECT_EQ(a->KeepaliveRcvTicks.load(), 1);
        EXPECT_GT(a->SlaStats.ConnSRtt, 0) << "the round trip of the real exchange";
        // In eighths of a millisecond: no more than the exchange took as this test saw it.
        EXPECT_LE(a->SlaStats.ConnSRtt, 8 * (roundTrip + 1));
        ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
        const uint64_t awaited = KaStampOf(s_Sent.back());
        EXPECT_NE(awaited, echo.Stamp);
        s_Sent.clear();
        g_ConnSecondTicks.store(2);
        const KaFigures real = KaFiguresOf(a.C.get());

        uint32_t rng = 0x2545F491U + version;
        auto forged = [&](uint8_t Seq, uint64_t Stamp) {
            Ka k;
            k.Version = version;
            k.Seq = Seq;
            k.Stamp = Stamp;
            k.Mtu = 256;
            k.Sent = static_cast<uint32_t>(Random64(&rng));
            k.Loss = 8000;
            return KaDatagram(a->Id, k);
        };
        const struct {
            const char *What;
            std::function<std::vector<uint8_t>()> Make;
        } rows[] = {
            {"echoes with random stamps, the MTU of 256 and everything lost",
             [&] { return forged(0, Random64(&rng)); }},
            {"echoes with the low 32 bits of an awaited stamp",
             [&] { return forged(0, (Random64(&rng) << 32) | (awaited & 0xFFFFFFFFULL)); }},
            {"a replay of the echo taken", [&] { return taken; }},
            {"echoes stamped with the current milliseconds", [&] { return forged(0, QN_GetCurrentMsecs() - 3000); }},
            {"echoes of every further sequence",
             [&] { return forged(static_cast<uint8_t>(1 + rng % 5), Random64(&rng)); }},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.What);
            const uint64_t unasked = Unasked();
            for (int i = 0; i < 50; i++)
                EXPECT_EQ(QN_ConnRx(Received(r.Make())), 0);
            EXPECT_EQ(KaFiguresOf(a.C.get()), real);
            EXPECT_EQ(Unasked(), unasked + 50);
        }
        echo.Stamp = awaited;
        EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, echo))), 0);
        EXPECT_EQ(a->KeepaliveRcvTicks.load(), 2) << "the keep-alive it awaited is believed";

        // The passive end is gone; a third party forges two echoes a second in its name.
        const size_t notices = s_Notices.size();
        int downAt = 0;
        for (int second = 3; second <= 20 && downAt == 0; second++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(second));
            _QN_ConnPerSecondHandle(a.C.get());
            EXPECT_EQ(QN_ConnRx(Received(forged(0, Random64(&rng)))), 0);
            EXPECT_EQ(QN_ConnRx(Received(forged(0, QN_GetCurrentMsecs() - 10))), 0);
            if (a.State() == QNCONN_STATE_DOWN)
                downAt = second;
        }
        EXPECT_EQ(downAt, 12) << "10 s after the last echo it believed";
        EXPECT_EQ(NoticeTypesSince(a->Id, notices), std::vector<uint8_t>{QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT});
        s_Sent.clear();
    }
}

// The rightful side: every echo of an active end's own keep-alives is believed once, in any order
// (the second's keep-alive and a re-measurement's two of each sequence 1 to 5); a second echo of
// any of them is counted and changes nothing, nor does an echo whose sequence is not its
// keep-alive's. A latency jump draws two keep-alives of the next sequence, whose echoes are
// believed and measured; each believed echo counts as received, and nothing refused does. Both
// versions.
TEST_F(SiteDataTest, EveryEchoOfAnActiveEndsOwnKeepaliveIsBelievedOnce)
{
    QN_RcuBarrier();
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        TestConn a(170 + version, false);
        Ready(a, 0);
        a->ProtoVersion = version;
        std::vector<std::pair<uint8_t, uint64_t>> asks;
        const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
        for (uint8_t seq : {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5})
            asks.emplace_back(seq, QN_ConnAskStamp(a.C.get(), seq, now));
        std::reverse(asks.begin(), asks.end());
        int tick = 1;
        Ka k;
        k.Version = version;
        const uint64_t unasked = Unasked();
        const uint32_t received = a->Stats.RxPackets;
        for (const auto &ask : asks) {
            SCOPED_TRACE(static_cast<int>(ask.first));
            k.Stamp = ask.second;
            k.Seq = static_cast<uint8_t>((ask.first + 1) & 7);
            g_ConnSecondTicks.store(static_cast<uint8_t>(++tick));
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
            EXPECT_NE(a->KeepaliveRcvTicks.load(), tick) << "another sequence answers nothing";
            k.Seq = ask.first;
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), tick) << "believed";
            g_ConnSecondTicks.store(static_cast<uint8_t>(++tick));
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), tick - 1) << "once";
        }
        EXPECT_EQ(Unasked(), unasked + 2 * asks.size());
        EXPECT_EQ(a->Stats.RxPackets, received + asks.size()) << "what was believed is received";

        // A steady latency, then an echo of a keep-alive sent 500 ms before: two keep-alives of
        // sequence 1 leave, and both their echoes are believed.
        for (int i = 0; i < 4; i++) {
            k.Seq = 0;
            k.Stamp = QN_ConnAskStamp(a.C.get(), 0, static_cast<uint32_t>(QN_GetCurrentMsecs()));
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
        }
        s_Sent.clear();
        k.Stamp = QN_ConnAskStamp(a.C.get(), 0, static_cast<uint32_t>(QN_GetCurrentMsecs() - 500));
        EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
        ASSERT_EQ(s_Sent.size(), 2U) << "a re-measurement";
        const std::vector<std::vector<uint8_t>> again = s_Sent;
        s_Sent.clear();
        const uint64_t before = Unasked();
        for (const auto &d : again) {
            k.Seq = 1;
            k.Stamp = KaStampOf(d);
            g_ConnSecondTicks.store(static_cast<uint8_t>(++tick));
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), tick);
        }
        EXPECT_EQ(Unasked(), before);
        EXPECT_TRUE(s_Sent.empty()) << "measured again at the steady latency: nothing more";
    }
}

// A passive end cannot tell its peer's keep-alive from one forged in the peer's name: it believes
// one only while the link it comes in over is UP (an initiator link such as link 5 is UP only on
// replies to its own requests). While link 5 is UP the active end's keep-alives keep it alive,
// sample its loss and are echoed; a keep-alive with the MTU of 256 leaves its MTU (its path MTU is
// its peer's probe's), and one carrying other parameters than the key-update form (SLA
// thresholds) leaves them. Then the active end is gone (link 5's requests go unanswered): the
// link goes DOWN at its time-out, and the keep-alives a third party forges each second in the
// active end's exact address and port are echoed but keep nothing alive: the connection goes DOWN
// at its own time-out with its notice. Both versions.
TEST_F(SiteDataTest, APassiveEndBelievesKeepalivesOnlyOverALinkThatIsUp)
{
    QN_RcuBarrier();
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        TestConn a(180 + version, false), p(182 + version, true);
        Ready(a, 0);
        Ready(p, 0);
        qntest::PeerOfAnEarlierBuild(p.C.get()); // the keep-alives below carry no cookie
        a->ProtoVersion = p->ProtoVersion = version;
        g_ConnSecondTicks.store(1);
        LinkUp(5);
        QN_LINK *l5 = QN_LinkGet(0, 5);
        ASSERT_NE(l5, nullptr);
        QN_ConnMtuUpdateFromPMtu(p.C.get(), 1400);
        s_Sent.clear();
        // The active end's own keep-alives, as they reach the passive end.
        uint32_t sent = 0, rng = 0x9E3779B9U;
        auto fromActive = [&](uint64_t Stamp, uint16_t Mtu, const std::vector<uint8_t> &Ext) {
            Ka k;
            k.Version = version;
            k.FromPassive = false;
            k.Stamp = Stamp;
            k.Mtu = Mtu;
            k.Sent = sent;
            sent += 150;
            k.Ext = Ext;
            return KaDatagram(p->Id, k);
        };
        for (int second = 2; second <= 3; second++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(second));
            EXPECT_EQ(QN_ConnRx(Received(fromActive(Random64(&rng), 1400, {}))), 0);
            EXPECT_EQ(p->KeepaliveRcvTicks.load(), second) << "kept alive";
            EXPECT_EQ(s_Sent.size(), 1U) << "and echoed";
            s_Sent.clear();
        }
        EXPECT_EQ(p->LossBaseSend, 150U) << "its loss sampled";
        const uint16_t mtu = p->QNConnMtu.load();
        EXPECT_EQ(QN_ConnRx(Received(fromActive(1, 256, {}))), 0);
        EXPECT_EQ(p->QNConnMtu.load(), mtu) << "the MTU of 256 is not taken";
        if (version == 2) {
            // A keep-alive carrying SLA thresholds (element 1) instead of the key-update form.
            std::vector<uint8_t> ext(16 + 36, 0);
            ext[1] = static_cast<uint8_t>(ext.size() / 4);
            PutBe32(&ext[4], p->Id);
            PutBe32(&ext[8], 0xFFFFFFFFU);
            PutBe32(&ext[12], 0xFFFFFFFFU);
            ext[16] = 1;
            ext[17] = 36 / 4;
            ext[16 + 5] = 99; // ConnSRttLow
            const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_drop);
            EXPECT_EQ(QN_ConnRx(Received(fromActive(2, 1400, ext))), 0);
            EXPECT_EQ(p->SlaCfg.ConnSRttLow, 0) << "a keep-alive sets no thresholds";
            EXPECT_EQ(p->TimeStamp, 100U);
            EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_param_inval_drop), refused + 1);
        }
        s_Sent.clear();

        // The active end is gone: link 5's requests go unanswered; a third party forges a
        // keep-alive a second in the active end's name.
        const size_t notices = s_Notices.size();
        int linkDownAt = 0, downAt = 0;
        for (int second = 4; second <= 30 && downAt == 0; second++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(second));
            QN_LinkPeriodFn();
            _QN_ConnPerSecondHandle(p.C.get());
            const size_t before = s_Sent.size();
            EXPECT_EQ(QN_ConnRx(Received(fromActive(Random64(&rng), 1400, {}))), 0);
            EXPECT_EQ(s_Sent.size(), before + (p.State() == QNCONN_STATE_UP ? 1 : 0)) << "echoed while UP";
            if (linkDownAt == 0 && QN_LinkStateOf(l5) == QN_LINK_STATE_DOWN)
                linkDownAt = second;
            if (p.State() == QNCONN_STATE_DOWN)
                downAt = second;
        }
        EXPECT_EQ(linkDownAt, 6) << "5 s after the last reply to its requests";
        EXPECT_EQ(downAt, 15) << "10 s after the last keep-alive over an UP link";
        EXPECT_EQ(NoticeTypesSince(p->Id, notices), std::vector<uint8_t>{QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT});
        QN_LinkPut(l5);
        s_Sent.clear();
    }
}

// What an active end refuses is not received either: between two echoes it believes, its loss
// sample reads the real exchange's loss (the peer's packet count against what arrived from the
// peer), however many echoes a third party forges in the peer's name meanwhile. Rows: the real
// exchange alone, which lost 199 of the peer's 200 datagrams (25 %, the cap of a sample); the same
// with 199 forged echoes between the two; and nothing lost, with an echo that comes late (after
// its active end sent a newer keep-alive), which is believed and received. Both versions.
TEST_F(SiteDataTest, AnActiveEndsLossSampleReadsTheRealExchangeWhateverIsForgedBetween)
{
    QN_RcuBarrier(); // version 1 finds link 5 by its outer addresses
    const struct {
        const char *What;
        int Forged;
        bool Late;
        uint16_t Loss;
    } rows[] = {
        {"the real exchange lost 199 of 200", 0, false, QN_LOSS_RATE_CAP},
        {"199 forged echoes between two believed ones", 199, false, QN_LOSS_RATE_CAP},
        {"nothing lost, an echo late behind a newer keep-alive", 0, true, 0},
    };
    uint32_t label = 200, rng = 0x6A09E667U;
    for (uint8_t version : {2, 1}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(r.What);
            TestConn a(label++, false);
            Ready(a, 0);
            TunnelsEnd end{{&a}};
            a->ProtoVersion = version;
            g_ConnSecondTicks.store(1);
            const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
            Ka k;
            k.Version = version;
            // The echo that sets the baseline: the peer had sent 1000 datagrams before it.
            k.Stamp = QN_ConnAskStamp(a.C.get(), 0, now);
            k.Sent = 1000;
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
            ASSERT_EQ(a->LossBaseSend, 1000U);
            for (int i = 0; i < r.Forged; i++) {
                Ka f;
                f.Version = version;
                f.Stamp = Random64(&rng);
                f.Sent = static_cast<uint32_t>(Random64(&rng));
                EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, f))), 0);
            }
            uint32_t sent = 1001; // the peer's datagrams so far, the baseline echo among them
            if (r.Late) {
                // Two keep-alives out; 49 of the peer's data datagrams arrive, then the echo of
                // the first (too few sent since the baseline for a sample), then 149 more.
                const uint64_t first = QN_ConnAskStamp(a.C.get(), 0, now);
                k.Stamp = QN_ConnAskStamp(a.C.get(), 0, now);
                a->Stats.RxPackets += 49;
                sent += 49;
                Ka late = k;
                late.Stamp = first;
                late.Sent = sent;
                const uint64_t unasked = Unasked();
                EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, late))), 0);
                EXPECT_EQ(Unasked(), unasked) << "the late echo is believed";
                sent += 1 + 149;
                a->Stats.RxPackets += 149;
            } else {
                k.Stamp = QN_ConnAskStamp(a.C.get(), 0, now);
                sent += 199; // all lost
            }
            k.Sent = sent;
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
            EXPECT_EQ(sent - 1000, 200U);
            EXPECT_EQ(a->SlaStats.ConnLossRate, r.Loss) << "of the peer's 200 datagrams";
        }
    }
}

// A connection that comes up measures its loss from the first keep-alive (or echo) it takes after
// it came up, whatever the counts held before: the peer's probes that arrived before this end had
// the connection (a new connection's counts start at 0 on both ends, with no baseline taken), or
// a peer that started anew after an outage, its count back at 0 below this end's last baseline.
// Over a path that loses nothing, the first sample reads no loss. Both ends, both versions.
TEST_F(SiteDataTest, AConnectionThatComesUpMeasuresItsLossFromItsFirstKeepalive)
{
    QN_RcuBarrier();
    const struct {
        const char *What;
        uint32_t BaseSend, BaseRecv; // the baseline before it came up (0, 0: never taken)
        uint32_t PeerSent;           // the peer's count in the first keep-alive after
        uint32_t Received;           // what this end had received of the peer by then
    } rows[] = {
        {"a new connection: 3 of the peer's probes came before this end had it", 0, 0, 50, 47},
        {"the peer started anew after an outage", 5000, 5000, 0, 5000},
    };
    uint32_t label = 270, rng = 0x9B05688CU;
    for (uint8_t version : {2, 1}) {
        for (bool passive : {true, false}) {
            for (const auto &r : rows) {
                SCOPED_TRACE(static_cast<int>(version));
                SCOPED_TRACE(passive ? "the passive end" : "the active end");
                SCOPED_TRACE(r.What);
                TestConn c(label++, passive, QNCONN_STATE_CONNECTED);
                Ready(c, 0);
                TunnelsEnd end{{&c}};
                c->ProtoVersion = version;
                LinkUp(5);
                c->SlaStats.Flags = 0;
                c->LossBaseSend = r.BaseSend;
                c->LossBaseRecv = r.BaseRecv;
                c->Stats.RxPackets = r.Received;
                QN_ConnModeStateSet(c.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
                (void)QNCon_StateUpdate(c.C.get(), QNCONN_STATE_UP);
                ASSERT_EQ(c.State(), QNCONN_STATE_UP);
                if (passive)
                    qntest::PeerOfAnEarlierBuild(c.C.get()); // its keep-alives below carry no cookie
                auto from = [&](uint32_t Sent) {
                    Ka k;
                    k.Version = version;
                    k.FromPassive = !passive;
                    k.Stamp = passive ? Random64(&rng)
                                      : QN_ConnAskStamp(c.C.get(), 0, static_cast<uint32_t>(QN_GetCurrentMsecs()));
                    k.Sent = Sent;
                    return KaDatagram(c->Id, k);
                };
                g_ConnSecondTicks.store(2);
                const uint32_t before = c->Stats.RxPackets;
                EXPECT_EQ(QN_ConnRx(Received(from(r.PeerSent))), 0);
                ASSERT_EQ(c->Stats.RxPackets, before + 1) << "taken";
                // 150 of the peer's datagrams, all arrived, then its next keep-alive.
                c->Stats.RxPackets += 150;
                g_ConnSecondTicks.store(3);
                EXPECT_EQ(QN_ConnRx(Received(from(r.PeerSent + 1 + 150))), 0);
                EXPECT_EQ(c->LossBaseSend, r.PeerSent + 1 + 150) << "a sample was taken";
                EXPECT_EQ(c->SlaStats.ConnLossRate, 0);
                EXPECT_EQ(c->SlaStats.ConnSmoothLossRate, 0);
                s_Sent.clear();
            }
        }
    }
}

// A passive end's keep-alive over a link that is not UP is answered but believed for nothing, and
// not received either: between two keep-alives it believes, its loss sample reads the real
// exchange's loss whatever arrived in the active end's name while its link was not UP. Link 5 is UP
// for the first keep-alive (the baseline: the active end had sent 1000), DOWN at its time-out, UP
// again for the second, which counts 1200; of the active end's 200 only the first arrived (25 %,
// the cap of a sample). Rows: that alone, and with 199 keep-alives forged in the active end's
// address and port while the link was DOWN. Both versions.
TEST_F(SiteDataTest, APassiveEndsLossSampleLeavesOutKeepalivesOverALinkThatIsNotUp)
{
    QN_RcuBarrier();
    uint32_t label = 210, rng = 0xBB67AE85U;
    for (uint8_t version : {2, 1}) {
        for (int forged : {0, 199}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(forged);
            TestConn p(label++, true);
            Ready(p, 0);
            qntest::PeerOfAnEarlierBuild(p.C.get()); // the keep-alives below carry no cookie
            TunnelsEnd end{{&p}};
            p->ProtoVersion = version;
            QN_LINK *l5 = QN_LinkGet(0, 5);
            ASSERT_NE(l5, nullptr);
            g_ConnSecondTicks.store(1);
            LinkUp(5);
            Ka k;
            k.Version = version;
            k.FromPassive = false;
            k.Stamp = Random64(&rng);
            k.Sent = 1000;
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(p->Id, k))), 0);
            ASSERT_EQ(p->LossBaseSend, 1000U);
            g_ConnSecondTicks.store(10);
            QN_LinkPeriodFn();
            ASSERT_NE(QN_LinkStateOf(l5), QN_LINK_STATE_UP);
            s_Sent.clear();
            for (int i = 0; i < forged; i++) {
                Ka f = k;
                f.Stamp = Random64(&rng);
                f.Sent = static_cast<uint32_t>(Random64(&rng));
                EXPECT_EQ(QN_ConnRx(Received(KaDatagram(p->Id, f))), 0);
            }
            EXPECT_EQ(s_Sent.size(), static_cast<size_t>(forged)) << "each is answered";
            EXPECT_EQ(p->KeepaliveRcvTicks.load(), 1) << "and believed for nothing";
            s_Sent.clear();
            LinkUp(5);
            k.Stamp = Random64(&rng);
            k.Sent = 1200;
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(p->Id, k))), 0);
            EXPECT_EQ(p->KeepaliveRcvTicks.load(), 10);
            EXPECT_EQ(p->SlaStats.ConnLossRate, QN_LOSS_RATE_CAP);
            QN_LinkPut(l5);
            s_Sent.clear();
        }
    }
}

// Data counts as received once nothing refuses it: an ESP datagram whose record fails its ICV (or
// is a replay), or a suite 1 payload that cannot be deciphered (cut short, its padding changed), is
// dropped and not counted; the rightful ones around them are. Suite 1 has no replay window: its
// replay is delivered again. Suites 1 to 4.
TEST_F(SiteDataTest, DataRefusedByItsChecksIsNotReceived)
{
    ASSERT_EQ(QN_IPSecAsynModInit(), 0);
    QN_IPSecAsynEnable(true);
    uint32_t label = 220;
    for (uint32_t suite : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(suite);
        if (suite != 1) {
            memset(&crypto_, 0, sizeof(crypto_));
            crypto_.CryptoSuite = suite;
            crypto_.CipherKeyLen = suite == 3 ? 32 : 16;
            crypto_.HmacKeyLen = suite == 4 ? 64 : 20;
            for (int i = 0; i < crypto_.CipherKeyLen; i++)
                crypto_.CipherKey[i] = static_cast<uint8_t>(i * 5 + suite);
            for (int i = 0; i < crypto_.HmacKeyLen; i++)
                crypto_.HmacKey[i] = static_cast<uint8_t>(i * 7 + 1);
            crypto_.KeyTimestamp = 0x77;
        }
        TestConn a(label++, false);
        TestConn p(label++, true);
        Ready(a, suite);
        Ready(p, suite);
        TunnelsEnd end{{&a, &p}};
        auto wire = [&](const std::string &Text) {
            s_Sent.clear();
            EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp(Text)), a->Id, 0, 0), 0);
            EXPECT_EQ(s_Sent.size(), 1U);
            std::vector<uint8_t> d = Arriving(s_Sent.at(0), p->Id);
            s_Sent.clear();
            return d;
        };
        const std::vector<uint8_t> first = wire("the first datagram of the peer, rightful");
        std::vector<uint8_t> broken = wire("a datagram whose last bytes were changed");
        broken.back() ^= 0x5A; // the ICV of an ESP record; the padding of suite 1
        std::vector<uint8_t> cut = wire("a datagram cut short on the way, one block gone");
        cut.resize(cut.size() - 16);
        cut[2] = static_cast<uint8_t>(cut.size() >> 8);
        cut[3] = static_cast<uint8_t>(cut.size());
        cut[24] = static_cast<uint8_t>((cut.size() - 20) >> 8);
        cut[25] = static_cast<uint8_t>(cut.size() - 20);
        const std::vector<uint8_t> next = wire("the next datagram of the peer, rightful");
        const struct {
            const char *What;
            const std::vector<uint8_t> &Dg;
            bool Received;
        } rows[] = {
            {"the first", first, true},
            {"its replay", first, suite == 1},
            {"its last bytes changed", broken, false},
            {"one block short", cut, false},
            {"the next", next, true},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.What);
            const uint32_t pkts = p->Stats.RxPackets;
            const uint64_t bytes = p->Stats.RxBytes;
            const size_t delivered = s_Delivered.size();
            EXPECT_EQ(QN_ConnRx(Received(r.Dg)), 0);
            EXPECT_EQ(p->Stats.RxPackets, pkts + (r.Received ? 1U : 0U));
            EXPECT_EQ(p->Stats.RxBytes, bytes + (r.Received ? r.Dg.size() + 14 : 0U));
            EXPECT_EQ(s_Delivered.size(), delivered + (r.Received ? 1U : 0U));
        }
    }
    QN_IPSecAsynEnable(false);
    QN_IPSecAsynModDestroy();
}

// After a latency jump an active end measures again with two keep-alives of each further
// sequence, up to 5, once behind each periodic keep-alive: ten, however many of the echoes show
// the jump (each echo of a sequence drew two more, up to 62, which pushed its own keep-alives out
// of the ring of 16 before their echoes came). Every echo here answers a keep-alive of 500 ms
// before, so each shows the jump. Both versions.
TEST_F(SiteDataTest, AReMeasurementDrawsTwoKeepalivesOfEachSequence)
{
    QN_RcuBarrier();
    uint32_t label = 230;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        TestConn a(label++, false);
        Ready(a, 0);
        TunnelsEnd end{{&a}};
        a->ProtoVersion = version;
        Ka k;
        k.Version = version;
        k.Sent = 1000;
        // A steady latency first.
        k.Stamp = QN_ConnAskStamp(a.C.get(), 0, static_cast<uint32_t>(QN_GetCurrentMsecs()));
        EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
        s_Sent.clear();
        // The periodic keep-alive and three of each sequence 1 to 4, each echoed as it is kept.
        std::vector<uint8_t> seqs = {0};
        for (uint8_t s = 1; s <= 4; s++)
            seqs.insert(seqs.end(), 3, s);
        for (uint8_t s : seqs) {
            k.Seq = s;
            k.Stamp = QN_ConnAskStamp(a.C.get(), s, static_cast<uint32_t>(QN_GetCurrentMsecs() - 500));
            EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, k))), 0);
        }
        std::map<int, int> drawn;
        for (const auto &d : s_Sent)
            drawn[version == 2 ? d[kQnc + 12] >> 5 : d[kQnc + 8 + 1] & 7]++;
        EXPECT_EQ(drawn, (std::map<int, int>{{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}));
        s_Sent.clear();
    }
}

// Under a flood of keep-alives forged in an active end's exact address and port, its passive end
// answers the active end's own: each carries back the cookie of the last echo it believed, which
// no third party off the path sees, and such keep-alives have a budget of their own that the
// flood does not spend. Forged keep-alives, with no cookie or a guessed one, are answered within
// the connection's ceiling and the rest refused; while the active end carries the cookie they are
// believed for nothing: the passive end's liveness, loss baseline and received count stay, and
// their echoes do not count as sent (the active end refuses them, so its loss sample would read
// them as lost). The control, an active end of an earlier build, whose keep-alives carry no
// cookie: the forged ones are taken as its own, as before, and its own past the ceiling is
// refused. Both versions.
TEST_F(SiteDataTest, AnActiveEndsOwnKeepalivesAreAnsweredUnderAFloodInItsName)
{
    QN_RcuBarrier();
    uint32_t label = 240, rng = 0x3C6EF372U;
    for (uint8_t version : {2, 1}) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(earlier ? "an active end of an earlier build" : "an active end carrying the cookie");
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            if (earlier)
                qntest::PeerOfAnEarlierBuild(p.C.get()); // long enough since it could have carried the cookie
            TunnelsEnd end{{&a, &p}};
            a->ProtoVersion = p->ProtoVersion = version;
            LinkUp(5);
            const size_t cookieAt = version == 2 ? kQnc + 12 + 12 : kQnc + 8 + 4;
            auto across = [&](const std::vector<uint8_t> &D, uint32_t To, bool FromPassive) {
                return KaAcross(D, To, FromPassive, version, earlier);
            };
            // The active end's keep-alive reaches the passive end, and the echo comes back.
            auto exchange = [&]() {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
                EXPECT_EQ(s_Sent.size(), 1U);
                const std::vector<uint8_t> ka = across(s_Sent.at(0), p->Id, false);
                s_Sent.clear();
                EXPECT_EQ(QN_ConnRx(Received(ka)), 0);
                EXPECT_EQ(s_Sent.size(), 1U) << "echoed";
                const std::vector<uint8_t> echo = across(s_Sent.at(0), a->Id, true);
                s_Sent.clear();
                const uint64_t unasked = Unasked();
                EXPECT_EQ(QN_ConnRx(Received(echo)), 0);
                EXPECT_EQ(Unasked(), unasked) << "the echo is believed";
                return Be32(&echo[cookieAt]);
            };
            g_ConnSecondTicks.store(1);
            s_Sent.clear();
            ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
            EXPECT_EQ(Be32(&s_Sent.at(0)[cookieAt]), 0U) << "no echo believed yet: no cookie";
            s_Sent.clear();
            const uint32_t cookie = exchange();
            EXPECT_NE(cookie, 0U) << "the echo carries the passive end's cookie";
            EXPECT_EQ(exchange(), cookie);
            ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            EXPECT_EQ(Be32(&s_Sent[0][cookieAt]), cookie) << "the active end carries it back";
            const std::vector<uint8_t> own = across(s_Sent[0], p->Id, false);
            s_Sent.clear();

            // The flood: the connection's ceiling, and more, in this second.
            g_ConnSecondTicks.store(2);
            const KaFigures before = KaFiguresOf(p.C.get());
            const uint32_t received = p->Stats.RxPackets, sent = p->Stats.TxPackets;
            const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_ka_limit_drop);
            for (uint32_t i = 0; i < QN_CONN_KA_PER_SEC + 100; i++) {
                Ka f;
                f.Version = version;
                f.FromPassive = false;
                f.Stamp = Random64(&rng);
                f.Sent = static_cast<uint32_t>(Random64(&rng));
                std::vector<uint8_t> d = KaDatagram(p->Id, f);
                if (i % 2 != 0)
                    PutBe32(&d[cookieAt], static_cast<uint32_t>(Random64(&rng)) | 1U); // a guess
                EXPECT_EQ(QN_ConnRx(Received(d)), 0);
            }
            EXPECT_EQ(s_Sent.size(), static_cast<size_t>(QN_CONN_KA_PER_SEC)) << "the ceiling's worth answered";
            EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_ka_limit_drop), refused + 100);
            s_Sent.clear();
            if (!earlier) {
                KaFigures after = KaFiguresOf(p.C.get());
                after.Sent = before.Sent;
                EXPECT_EQ(after, before) << "believed for nothing";
                EXPECT_EQ(p->Stats.RxPackets, received) << "not received";
                EXPECT_EQ(p->Stats.TxPackets, sent) << "their echoes not counted as sent";
            } else {
                EXPECT_EQ(p->KeepaliveRcvTicks.load(), 2) << "taken as the active end's own";
                EXPECT_EQ(p->Stats.RxPackets, received + QN_CONN_KA_PER_SEC);
                EXPECT_EQ(p->Stats.TxPackets, sent + QN_CONN_KA_PER_SEC);
            }
            // The active end's own keep-alive of this second.
            EXPECT_EQ(QN_ConnRx(Received(own)), 0);
            EXPECT_EQ(s_Sent.size(), earlier ? 0U : 1U) << "answered only with the cookie";
            if (!earlier) {
                EXPECT_EQ(p->KeepaliveRcvTicks.load(), 2);
                EXPECT_EQ(p->Stats.RxPackets, received + 1);
                EXPECT_EQ(p->Stats.TxPackets, sent + 1);
                EXPECT_EQ(KaStampOf(s_Sent[0]), KaStampOf(own)) << "its own stamp back";
                const uint64_t unasked = Unasked();
                EXPECT_EQ(QN_ConnRx(Received(across(s_Sent[0], a->Id, true))), 0);
                EXPECT_EQ(Unasked(), unasked) << "and believed";
                EXPECT_EQ(a->KeepaliveRcvTicks.load(), 2);
            }
            s_Sent.clear();
        }
    }
}

// Until its active end could carry the cookie back (the connection's first seconds: no echo yet,
// then the one keep-alive interval before the next keep-alive), a passive end cannot tell a peer
// of an earlier build, whose keep-alives carry none, from a third party: a keep-alive without the
// cookie keeps the connection alive and moves nothing else (no loss sample, not received, its echo
// not counted as sent). A flood forged in the active end's name in those seconds, and the active
// end's own first keep-alive; then the active end carries the cookie: its keep-alive is believed
// and a flood is believed for nothing. The control, an active end of an earlier build: once the
// not-known-yet window (an interval and the time-out) passed since the cookie was first made, its
// keep-alives are believed. When the
// connection comes up again, the peer may have started anew: unknown again, until a keep-alive
// carries the cookie. Both versions.
TEST_F(SiteDataTest, UntilItsActiveEndCouldCarryTheCookieAKeepaliveWithoutItOnlyKeepsTheConnectionAlive)
{
    QN_RcuBarrier();
    uint32_t label = 250, rng = 0x510E527FU;
    for (uint8_t version : {2, 1}) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(earlier ? "an active end of an earlier build" : "an active end carrying the cookie");
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            TunnelsEnd end{{&a, &p}};
            a->ProtoVersion = p->ProtoVersion = version;
            p->SlaStats.Flags = static_cast<uint16_t>(p->SlaStats.Flags | QN_CONN_SLA_NEED_RESET);
            LinkUp(5);
            auto across = [&](const std::vector<uint8_t> &D, uint32_t To, bool FromPassive) {
                return KaAcross(D, To, FromPassive, version, earlier);
            };
            // Forged keep-alives in the active end's name: no cookie, any packet count.
            auto flood = [&](uint8_t Tick) {
                g_ConnSecondTicks.store(Tick);
                s_Sent.clear();
                for (int i = 0; i < 100; i++) {
                    Ka f;
                    f.Version = version;
                    f.FromPassive = false;
                    f.Stamp = Random64(&rng);
                    f.Sent = static_cast<uint32_t>(Random64(&rng));
                    EXPECT_EQ(QN_ConnRx(Received(KaDatagram(p->Id, f))), 0);
                }
                EXPECT_EQ(s_Sent.size(), 100U) << "each echoed";
                s_Sent.clear();
            };
            // The active end's keep-alive reaches the passive end: whether it was received, and the
            // echo as the active end receives it.
            auto own = [&](uint8_t Tick, bool *Received_) {
                g_ConnSecondTicks.store(Tick);
                s_Sent.clear();
                EXPECT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
                EXPECT_EQ(s_Sent.size(), 1U);
                const std::vector<uint8_t> ka = across(s_Sent.at(0), p->Id, false);
                s_Sent.clear();
                const uint32_t received = p->Stats.RxPackets;
                EXPECT_EQ(QN_ConnRx(Received(ka)), 0);
                EXPECT_EQ(p->KeepaliveRcvTicks.load(), Tick) << "kept alive";
                *Received_ = p->Stats.RxPackets != received;
                EXPECT_EQ(s_Sent.size(), 1U) << "echoed";
                const std::vector<uint8_t> echo = across(s_Sent.at(0), a->Id, true);
                s_Sent.clear();
                const uint64_t unasked = Unasked();
                EXPECT_EQ(QN_ConnRx(Received(echo)), 0);
                EXPECT_EQ(Unasked(), unasked) << "the echo is believed";
            };
            auto movedNothing = [&](const KaFigures &Before, uint32_t Received_, uint32_t Sent, uint8_t Tick) {
                KaFigures after = KaFiguresOf(p.C.get());
                EXPECT_EQ(after.RcvTicks, Tick);
                after.RcvTicks = Before.RcvTicks;
                after.TimedOut = Before.TimedOut;
                after.Sent = Before.Sent;
                EXPECT_EQ(after, Before) << "no loss sample";
                EXPECT_EQ(p->Stats.RxPackets, Received_) << "not received";
                EXPECT_EQ(p->Stats.TxPackets, Sent) << "their echoes not counted as sent";
            };

            KaFigures before = KaFiguresOf(p.C.get());
            uint32_t received = p->Stats.RxPackets, sent = p->Stats.TxPackets;
            flood(2);
            movedNothing(before, received, sent, 2);
            EXPECT_NE(p->SlaStats.Flags & QN_CONN_SLA_NEED_RESET, 0) << "the baseline is still to take";
            bool got = false;
            own(3, &got);
            EXPECT_FALSE(got) << "its first keep-alive, before it believed an echo, moves nothing either";
            movedNothing(before, received, sent, 3);
            own(4, &got);
            EXPECT_EQ(got, !earlier) << "with the cookie: believed";
            if (earlier) {
                // The not-known-yet window (an interval and the time-out) since its cookie was
                // first made.
                p->KaCookie.SinceMs -= QN_ConnNotKnownMs(p.C.get());
                own(5, &got);
                EXPECT_TRUE(got) << "an earlier build, once it had the time to carry it";
            }
            EXPECT_EQ(p->SlaStats.Flags & QN_CONN_SLA_NEED_RESET, 0) << "the baseline taken";
            before = KaFiguresOf(p.C.get());
            received = p->Stats.RxPackets;
            sent = p->Stats.TxPackets;
            flood(6);
            if (!earlier) {
                KaFigures after = KaFiguresOf(p.C.get());
                after.Sent = before.Sent;
                EXPECT_EQ(after, before) << "believed for nothing while it carries it";
                EXPECT_EQ(p->Stats.RxPackets, received);
            } else {
                EXPECT_EQ(p->Stats.RxPackets, received + 100) << "taken as the active end's own, as before";
            }

            // Down and up again: the peer may have started anew.
            QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
            (void)QNCon_StateUpdate(p.C.get(), QNCONN_STATE_UP);
            ASSERT_EQ(p.State(), QNCONN_STATE_UP);
            before = KaFiguresOf(p.C.get());
            received = p->Stats.RxPackets;
            sent = p->Stats.TxPackets;
            flood(7);
            movedNothing(before, received, sent, 7);
            own(8, &got);
            EXPECT_EQ(got, !earlier) << "its next keep-alive carries the cookie it kept";
        }
    }
}

// A passive end answers every probe and path-change request it takes: a flood of path-change
// requests forged in its active end's name with the connection's path stamp is answered within the
// connection's ceiling in each second and the rest counted (rx_conn_probe_drop); the next second's
// are answered again, and the route stays. An answer to a request that moved nothing does not
// count as sent. Both versions.
TEST_F(SiteDataTest, PathChangeRequestsAreAnsweredWithinTheConnectionsCeiling)
{
    QN_RcuBarrier();
    uint32_t label = 250;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        TestConn a(label++, false), p(label++, true);
        Ready(p, 0);
        TunnelsEnd end{{&p}};
        p->ProtoVersion = version;
        std::vector<uint8_t> req;
        if (version == 2) {
            ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
            req = PathMsgOver(s_Sent.back(), QN_QNC_NH_PATHCHG_REQUEST, p->Id, 5, p->TimeStamp);
        } else {
            req = V1FromPeer(0x2A, p->Id, V1Msg(QN_V1_CMD_PATHCHG_REQUEST, 11, 1, 0, p->TimeStamp, {5}));
        }
        s_Sent.clear();
        g_ConnSecondTicks.store(3);
        // The path and stamp its probe exchange took.
        p->PathTimeStamp = p->TimeStamp;
        const uint64_t refused = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop);
        const uint32_t sent = p->Stats.TxPackets;
        for (uint32_t i = 0; i < QN_CONN_KA_PER_SEC + 50; i++)
            EXPECT_EQ(QN_ConnRx(Received(req)), 0);
        EXPECT_EQ(s_Sent.size(), static_cast<size_t>(QN_CONN_KA_PER_SEC));
        EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop), refused + 50);
        // The path they name is the one taken: the active end would refuse their answers, which
        // do not count as sent.
        EXPECT_EQ(p->Stats.TxPackets, sent);
        g_ConnSecondTicks.store(4);
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(req)), 0);
        EXPECT_EQ(s_Sent.size(), 1U) << "answered again";
        EXPECT_EQ(p->FirstLinkId.load(), 5U);
        EXPECT_EQ(p.State(), QNCONN_STATE_UP);
        s_Sent.clear();
    }
}

// The simulated-user keep-alives likewise: on each engine tunnel an active end believes only the
// echo of a keep-alive it sent on that tunnel, once. Forged 50 times a row (random stamps with
// everything lost, the low 32 bits of the awaited stamp, a replay of an echo taken, stamps of the
// current milliseconds) they move neither a tunnel's figures nor the connection's liveness and
// draw no re-measurement; the awaited keep-alive is then believed on the tunnel still awaiting
// it, and a re-measurement's on its own tunnel only. Forged echoes alone, two a second, keep no
// connection alive: DOWN at its time-out with its notice.
TEST_F(SiteDataTest, SimulatedUserEchoesAreBelievedOnlyForTheirOwnKeepalives)
{
    TestConn a(190, false);
    Ready(a, 0);
    AlarmAtEverything(a.C.get());
    const uint32_t tcp = 0, udp = QN_LTT_TID_NON_TCP; // the engine tunnels of the set, one of each
    auto echo = [&](uint32_t Tid, uint8_t Seq, uint64_t Stamp, uint16_t Loss = 0) {
        uint8_t ctrl[QN_QNC_CTRL_HDR_LEN];
        QN_ProtCtrlHdrGenerate_V2(ctrl, Seq, 5000, 0, Loss, Loss, 0, Stamp);
        QN_RcuReadGuard rg;
        QN_SimUserKeepaliveHandle_V2(a.C.get(), Tid, ctrl);
    };
    EXPECT_EQ(QN_SimUserAllTunnels(a.C.get()), 3U);
    const uint64_t round =
        QN_SimUserAskStamp(a.C.get(), 0, static_cast<uint32_t>(QN_GetCurrentMsecs()), QN_SimUserAllTunnels(a.C.get()));
    g_ConnSecondTicks.store(1);
    echo(tcp, 0, round);
    EXPECT_EQ(a->KeepaliveRcvTicks.load(), 1);
    EXPECT_GT(QN_ConnLttCounters(a->LttSet)[0].Sla.ConnSRtt, 0) << "the TCP tunnel's round trip";
    g_ConnSecondTicks.store(2);
    s_Sent.clear();
    const KaFigures real = KaFiguresOf(a.C.get());
    uint32_t rng = 0x2545F491U;
    const struct {
        const char *What;
        std::function<void()> Send;
    } rows[] = {
        {"random stamps, everything lost", [&] { echo(rng % 2 != 0 ? tcp : udp, 0, Random64(&rng), 8000); }},
        {"the low 32 bits of the awaited stamp",
         [&] { echo(udp, 0, (Random64(&rng) << 32) | (round & 0xFFFFFFFFULL), 8000); }},
        {"a replay of the echo taken", [&] { echo(tcp, 0, round); }},
        {"the current milliseconds", [&] { echo(udp, 0, QN_GetCurrentMsecs() - 3000, 8000); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        const uint64_t unasked = Unasked();
        for (int i = 0; i < 50; i++)
            r.Send();
        EXPECT_EQ(KaFiguresOf(a.C.get()), real);
        EXPECT_EQ(Unasked(), unasked + 50);
    }
    echo(udp, 0, round);
    EXPECT_EQ(a->KeepaliveRcvTicks.load(), 2) << "the UDP tunnel's echo is believed";
    EXPECT_GT(QN_ConnLttCounters(a->LttSet)[1].Sla.ConnSRtt, 0);
    // A re-measurement of the UDP tunnel: its two keep-alives are answered there only.
    const uint64_t unasked = Unasked();
    for (int i = 0; i < 2; i++) {
        const uint64_t again = QN_SimUserAskStamp(a.C.get(), 1, static_cast<uint32_t>(QN_GetCurrentMsecs()), 1U << 1);
        g_ConnSecondTicks.store(static_cast<uint8_t>(3 + i));
        echo(tcp, 1, again);
        EXPECT_NE(a->KeepaliveRcvTicks.load(), 3 + i) << "not the TCP tunnel's";
        echo(udp, 1, again);
        EXPECT_EQ(a->KeepaliveRcvTicks.load(), 3 + i);
    }
    EXPECT_EQ(Unasked(), unasked + 2);

    // Nothing real comes back any more; a third party forges two echoes a second.
    const size_t notices = s_Notices.size();
    int downAt = 0;
    for (int second = 5; second <= 25 && downAt == 0; second++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(second));
        _QN_ConnPerSecondHandle(a.C.get());
        echo(tcp, 0, Random64(&rng));
        echo(udp, 0, QN_GetCurrentMsecs() - 10);
        if (a.State() == QNCONN_STATE_DOWN)
            downAt = second;
    }
    EXPECT_EQ(downAt, 14) << "10 s after the last echo it believed";
    EXPECT_EQ(NoticeTypesSince(a->Id, notices), std::vector<uint8_t>{QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT});
}

// ---- who speaks for a connection: the MAC of its keys between ends of this build, the windows of
// its interval and time-out, and a liveness that rides out a lost datagram or two ----

// ESP keys of suite Suite, the same at both ends.
QN_CONF_CRYPTO EspConf(uint32_t Suite)
{
    QN_CONF_CRYPTO c;
    memset(&c, 0, sizeof(c));
    c.CryptoSuite = Suite;
    c.CipherKeyLen = Suite == 3 ? 32 : 16;
    c.HmacKeyLen = Suite == 4 ? 64 : 20;
    for (int i = 0; i < c.CipherKeyLen; i++)
        c.CipherKey[i] = static_cast<uint8_t>(i * 5 + Suite);
    for (int i = 0; i < c.HmacKeyLen; i++)
        c.HmacKey[i] = static_cast<uint8_t>(i * 7 + 1);
    c.KeyTimestamp = 0x77;
    return c;
}

// The IP total length and UDP length of a captured or made datagram, after its size changed.
void FixLengths(std::vector<uint8_t> &D)
{
    D[2] = static_cast<uint8_t>(D.size() >> 8);
    D[3] = static_cast<uint8_t>(D.size());
    D[24] = static_cast<uint8_t>((D.size() - 20) >> 8);
    D[25] = static_cast<uint8_t>(D.size() - 20);
}

// Where a datagram's connection message ends (this build's trailer follows): behind the version-2
// header chain, or the version-1 header and its message's HdrLen words.
size_t MessageEnd(const std::vector<uint8_t> &D)
{
    if ((D[kQnc] >> 5) == 2)
        return kQnc + D[kQnc + 1] * 4U;
    return kQnc + 8 + (D[kQnc + 8 + 1] >> 4) * 4U;
}

// The datagram without this build's trailer, as an earlier build sends it.
std::vector<uint8_t> Untrailed(std::vector<uint8_t> D)
{
    D.resize(MessageEnd(D));
    FixLengths(D);
    return D;
}

// The trailer of a datagram the connection sent (no MAC checked).
QN_CTL_TRAILER TrailerOf(const std::vector<uint8_t> &D)
{
    QN_CTL_TRAILER t = {};
    const size_t end = MessageEnd(D);
    EXPECT_GE(D.size(), end + QN_CTL_TRAILER_LEN);
    if (D.size() >= end + QN_CTL_TRAILER_LEN) {
        EXPECT_TRUE(QN_CtlTrailerGet(&D[end], QN_CTL_TRAILER_LEN, &t));
    }
    return t;
}

// The other end of a connection, played by the test with the connection's ESP keys: it seals what
// it sends with this build's trailer (a life and count of its own, what it answers, the cookie it
// carries back, a MAC under its working key) and checks the trailer of what it gets.
struct KeyedPeer {
    QN_CONN_CRYPTO Crypto;
    QN_CTL_SENDER Sender;
    uint32_t Id;
    uint32_t Cookie = 0; // a request's: the one it carries back; an answer's: its own
    uint8_t Slot = 0;
    uint8_t Flags = 0; // more flags of the trailers it seals (QN_CTL_F_UNTAKEN)
    uint32_t Hi = 0;   // without a MAC: the cookie's second half, where the MAC goes
    KeyedPeer(const QN_CONF_CRYPTO &Conf, uint32_t ConnId) : Id(ConnId)
    {
        EXPECT_EQ(QN_ConnCryptoCreate(0, &Crypto, &Conf, 0, ConnId), 0);
        QN_CtlSenderStart(&Sender);
    }
    ~KeyedPeer()
    {
        QN_ConnCryptoRelease(&Crypto);
        QN_RcuBarrier();
    }
    // D (a datagram without a trailer) with one: Kind, the count of the request it answers (0 in a
    // request), and a MAC when Mac; Count: the count it took.
    std::vector<uint8_t> Seal(std::vector<uint8_t> D, uint8_t Kind, uint32_t Answers = 0, bool Mac = true,
                              uint32_t *Count = nullptr)
    {
        const size_t end = MessageEnd(D);
        EXPECT_EQ(D.size(), end) << "sealed once";
        QN_CTL_TRAILER t = {};
        t.Kind = Kind;
        t.Life = Sender.Life.load();
        t.Count = QN_CtlSenderNext(&Sender);
        t.Answers = Answers;
        t.Cookie = Cookie;
        t.Flags = Flags;
        if (Count != nullptr)
            *Count = t.Count;
        if (Mac) {
            uint8_t canon[QN_CTL_MSG_MAX];
            const bool v2 = (D[kQnc] >> 5) == 2;
            const uint32_t n = v2 ? QN_CtlCanonV2(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon)
                                  : QN_CtlCanonV1(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon);
            t.Flags = static_cast<uint8_t>(QN_CTL_F_MAC | Flags);
            QN_RcuReadGuard rg;
            EXPECT_TRUE(QN_CtlMacOf(&Crypto, Slot, Id, canon, n, &t, t.Mac));
        } else {
            PutBe32(t.Mac, Hi);
        }
        D.resize(end + QN_CTL_TRAILER_LEN);
        QN_CtlTrailerPut(&D[end], &t);
        FixLengths(D);
        return D;
    }
    // The trailer of a datagram the connection sent; true when its MAC is right under either slot.
    bool Open(const std::vector<uint8_t> &D, QN_CTL_TRAILER *T)
    {
        const size_t end = MessageEnd(D);
        *T = QN_CTL_TRAILER{};
        if (D.size() < end + QN_CTL_TRAILER_LEN || !QN_CtlTrailerGet(&D[end], QN_CTL_TRAILER_LEN, T))
            return false;
        uint8_t canon[QN_CTL_MSG_MAX];
        const bool v2 = (D[kQnc] >> 5) == 2;
        const uint32_t n = v2 ? QN_CtlCanonV2(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon)
                              : QN_CtlCanonV1(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon);
        QN_RcuReadGuard rg;
        return QN_CtlMacRight(&Crypto, 0, Id, canon, n, T) || QN_CtlMacRight(&Crypto, 1, Id, canon, n, T);
    }
};

// Where a keep-alive of either version carries the cookie (where earlier builds keep 0).
size_t KaCookieAt(const std::vector<uint8_t> &D)
{
    return (D[kQnc] >> 5) == 2 ? kQnc + 12 + 12 : kQnc + 8 + 4;
}

// Where a keep-alive of either version carries the sender's packet count and its loss fields.
size_t KaSentAt(const std::vector<uint8_t> &D)
{
    return (D[kQnc] >> 5) == 2 ? kQnc + 12 + 4 : kQnc + 8 + 16;
}

// Link Id's count of datagrams received (or sent) at net 0.
uint32_t LinkCount(uint32_t Id, bool Sent)
{
    QN_LINK *l = QN_LinkGet(0, Id);
    EXPECT_NE(l, nullptr);
    if (l == nullptr)
        return 0;
    const uint32_t n = Sent ? l->Stats.SendPkts.load() : l->Stats.RecvPkts.load();
    QN_LinkPut(l);
    return n;
}

uint32_t LinkReceived(uint32_t Id)
{
    return LinkCount(Id, false);
}

uint32_t LinkSent(uint32_t Id)
{
    return LinkCount(Id, true);
}

uint64_t Unbelieved()
{
    return g_ConnTunnelStats.rx_conn_unbelieved_drop.load();
}

// A passive end whose active end shares the connection's ESP keys (suites 2 to 4, the active end
// played by the test) believes its keep-alives only with a right MAC, each once: the first of the
// active end's life, without a cookie yet, only keeps the connection alive and its echo gives the
// cookie; the next, carrying it, is taken (the life with it); from then on only fresh counts of
// that life. A host on the path that read all of them, forging 50 of each row in the active end's
// exact address and port over the connection's UP link: a replay of a keep-alive taken, of the
// first one, of one of another life of the active end (its cookie given before this life was
// taken), one with its figures changed, its trailer taken off (as an earlier build sends it), a new
// one carrying the cookie without a MAC, with a guessed MAC, with the MAC of other keys, and (version
// 2) one whose key-update element names the key the controller just installed here: none moves
// liveness, the loss sample or the key, none counts as received on the connection or its link,
// none is answered but the other life's, once (its echo not counted as sent). Then the active end is gone
// while the host replays everything it read each second: the connection goes DOWN at its time-out
// (3 s after the last keep-alive believed). Both versions, every ESP suite.
TEST_F(SiteDataTest, APassiveEndBelievesOnlyFreshKeepalivesWithTheMacOfItsKeys)
{
    QN_RcuBarrier(); // version 1 finds link 5 by its outer addresses
    uint32_t label = 300, rng = 0x3C6EF372U;
    for (uint8_t version : {2, 1}) {
        for (uint32_t suite : {2U, 3U, 4U}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(suite);
            crypto_ = EspConf(suite);
            TestConn p(label++, true, QNCONN_STATE_CONNECTED);
            Ready(p, suite);
            TunnelsEnd end{{&p}};
            p->ProtoVersion = version;
            p->KeepaliveTimeout = 3;
            QN_ConnCryptoSetKeyUpdate(p->Crypto, true);
            LinkUp(5);
            g_ConnSecondTicks.store(1);
            QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
            (void)QNCon_StateUpdate(p.C.get(), QNCONN_STATE_UP);
            KeyedPeer k(crypto_, p->Id);
            uint32_t sent = 1000;
            // The active end's keep-alive: its count of datagrams sent, the cookie it carries back.
            auto keepalive = [&](bool Mac = true, uint32_t *Count = nullptr) {
                Ka a;
                a.Version = version;
                a.FromPassive = false;
                a.Stamp = Random64(&rng);
                a.Sent = sent++;
                std::vector<uint8_t> d = KaDatagram(p->Id, a);
                PutBe32(&d[KaCookieAt(d)], k.Cookie);
                return k.Seal(d, QN_CTL_KEEPALIVE, 0, Mac, Count);
            };
            // Its keep-alive reaches the passive end; the echo, checked, gives the cookie.
            auto exchange = [&](const std::vector<uint8_t> &Ka_, uint32_t Count, bool Untaken = false) {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnRx(Received(Ka_)), 0);
                EXPECT_EQ(s_Sent.size(), 1U) << "echoed";
                if (s_Sent.empty())
                    return;
                QN_CTL_TRAILER t;
                EXPECT_TRUE(k.Open(s_Sent[0], &t)) << "the echo's MAC";
                EXPECT_EQ(t.Kind, QN_CTL_KEEPALIVE_ECHO);
                EXPECT_EQ(t.Answers, Count) << "it answers the keep-alive";
                EXPECT_EQ(QN_CtlTrailerUntaken(&t), Untaken) << "it says whether the keep-alive was taken";
                EXPECT_NE(t.Cookie, 0U);
                EXPECT_EQ(Be32(&s_Sent[0][KaCookieAt(s_Sent[0])]), t.Cookie) << "where earlier builds read it too";
                k.Cookie = t.Cookie;
                s_Sent.clear();
            };
            // Another life of the active end, before this one: its keep-alive with a cookie of then.
            KeyedPeer before(crypto_, p->Id);
            before.Cookie = QN_ConnKaCookieOut(p.C.get());
            Ka old;
            old.Version = version;
            old.FromPassive = false;
            old.Stamp = Random64(&rng);
            std::vector<uint8_t> oldLife = KaDatagram(p->Id, old);
            PutBe32(&oldLife[KaCookieAt(oldLife)], before.Cookie);
            oldLife = before.Seal(oldLife, QN_CTL_KEEPALIVE);

            uint32_t count = 0;
            const uint32_t tx0 = p->Stats.TxPackets;
            const std::vector<uint8_t> first = keepalive(true, &count);
            exchange(first, count, true);
            EXPECT_EQ(p->KeepaliveRcvTicks.load(), 1) << "the first only keeps it alive";
            EXPECT_EQ(p->Stats.RxPackets, 0U);
            EXPECT_EQ(p->Stats.TxPackets, tx0) << "its echo not counted as sent";
            g_ConnSecondTicks.store(2);
            const uint32_t link0 = LinkReceived(5);
            const std::vector<uint8_t> second = keepalive(true, &count);
            exchange(second, count);
            EXPECT_EQ(p->KeepaliveRcvTicks.load(), 2);
            EXPECT_EQ(p->Stats.RxPackets, 1U) << "with the cookie: taken";
            EXPECT_EQ(LinkReceived(5), link0 + 1) << "received on its link";
            EXPECT_EQ(p->LossBaseSend, 1001U) << "its loss measured from here";
            g_ConnSecondTicks.store(3);
            const std::vector<uint8_t> third = keepalive(true, &count);
            exchange(third, count);
            EXPECT_EQ(p->Stats.RxPackets, 2U);

            // The controller installs the next key at both ends; the key-update element of a
            // keep-alive names the key stamps, which are not secret. The active end works with the
            // next key first: its MAC is checked under both slots here.
            QN_CONF_CRYPTO next = crypto_;
            next.KeyTimestamp = 0x78;
            next.HmacKey[0] ^= 0x11;
            ASSERT_EQ(QN_ConnCryptoKeyInstall(p->Crypto, &next), 0);
            const uint32_t workIdx = p->Crypto->Flags.load() & QN_CONN_CRYPTO_F_WORK_IDX;
            QN_ConnCryptoSetKeyUpdate(&k.Crypto, true);
            ASSERT_EQ(QN_ConnCryptoKeyInstall(&k.Crypto, &next), 0);
            k.Slot = 1;
            const std::vector<uint8_t> updated = keepalive(true, &count);
            exchange(updated, count);
            EXPECT_EQ(p->Stats.RxPackets, 3U) << "believed under the key of its other slot";
            KeyedPeer other(EspConf(suite == 2 ? 3 : 2), p->Id);
            other.Cookie = k.Cookie;
            auto forged = [&](const std::function<void(std::vector<uint8_t> &)> &Edit, bool Mac) {
                Ka a;
                a.Version = version;
                a.FromPassive = false;
                a.Stamp = Random64(&rng);
                a.Sent = static_cast<uint32_t>(Random64(&rng));
                if (version == 2) {
                    QN_OPAQUE_PACKET *x = QN_OpaquePacketAllocWithBuf(200, 0);
                    uint8_t *ext = QN_PlatformOpaquePacketPut(&x->EnvPacket, QN_PARAM_EXT_FIXED_LEN);
                    QN_PARAM_SA_SYN_INFO info = {htonl(0x77), htonl(0x78), 0};
                    EXPECT_EQ(QN_ProtParamExtHdrGenerateWithSASynInfo_V2(x, ext, p.C.get(), &info), 0);
                    a.Ext.assign(x->EnvPacket.Data, x->EnvPacket.Data + x->EnvPacket.DataLen);
                    QN_OpaquePacketDestory(x);
                }
                std::vector<uint8_t> d = KaDatagram(p->Id, a);
                PutBe32(&d[KaCookieAt(d)], k.Cookie);
                Edit(d);
                if (Mac)
                    d = k.Seal(d, QN_CTL_KEEPALIVE);
                return d;
            };
            std::vector<uint8_t> changed = third;
            changed[KaSentAt(changed) + 4] ^= 0x1F; // its loss: better than the path's
            const struct {
                const char *What;
                std::function<std::vector<uint8_t>()> Make;
                bool Answered;
            } rows[] = {
                {"a replay of a keep-alive taken", [&] { return third; }, false},
                {"a replay of the first one, not taken when it came", [&] { return first; }, false},
                {"its figures changed", [&] { return changed; }, false},
                {"its trailer taken off, as an earlier build sends it", [&] { return Untrailed(third); }, false},
                {"a new one carrying the cookie, without a MAC",
                 [&] { return k.Seal(forged([](std::vector<uint8_t> &) {}, false), QN_CTL_KEEPALIVE, 0, false); },
                 false},
                {"a new one with a guessed MAC",
                 [&] {
                     std::vector<uint8_t> d = forged([](std::vector<uint8_t> &) {}, true);
                     d[d.size() - 1] ^= 0x80;
                     return d;
                 },
                 false},
                {"a new one with the MAC of other keys",
                 [&] { return other.Seal(forged([](std::vector<uint8_t> &) {}, false), QN_CTL_KEEPALIVE); }, false},
                {"a keep-alive of another life of the active end, its cookie given before", [&] { return oldLife; },
                 true},
            };
            // The not-known-yet window of the connection's start is over.
            s_NowMs += 60000;
            g_ConnSecondTicks.store(4);
            const KaFigures real = KaFiguresOf(p.C.get());
            for (const auto &r : rows) {
                SCOPED_TRACE(r.What);
                const uint32_t rx = p->Stats.RxPackets, tx = p->Stats.TxPackets, link = LinkReceived(5);
                for (int i = 0; i < 50; i++) {
                    s_Sent.clear();
                    EXPECT_EQ(QN_ConnRx(Received(r.Make())), 0);
                    // Answered once: a copy again is at or below what its life showed.
                    EXPECT_EQ(s_Sent.size(), r.Answered && i == 0 ? 1U : 0U) << "answered";
                }
                s_Sent.clear();
                KaFigures now = KaFiguresOf(p.C.get());
                now.Sent = real.Sent;
                EXPECT_EQ(now, real) << "liveness, loss sample and figures as they were";
                EXPECT_EQ(p->Stats.RxPackets, rx) << "not received";
                EXPECT_EQ(p->Stats.TxPackets, tx) << "no echo counted as sent";
                EXPECT_EQ(LinkReceived(5), link) << "nor on its link";
            }
            if (version == 2) {
                const uint64_t unbelieved = Unbelieved();
                EXPECT_EQ(QN_ConnRx(Received(forged([](std::vector<uint8_t> &) {}, false))), 0);
                EXPECT_EQ(Unbelieved(), unbelieved + 1);
                EXPECT_EQ(p->Crypto->Flags.load() & QN_CONN_CRYPTO_F_WORK_IDX, workIdx)
                    << "no switch to the key its peer does not have yet";
                EXPECT_EQ(p->Crypto->Key[1].State, 2);
            }

            // The active end is gone; the host on the path replays what it read, each second.
            const size_t notices = s_Notices.size();
            int downAt = 0;
            for (int second = 5; second <= 20 && downAt == 0; second++) {
                g_ConnSecondTicks.store(static_cast<uint8_t>(second));
                s_NowMs += 1000;
                _QN_ConnPerSecondHandle(p.C.get());
                if (p.State() == QNCONN_STATE_DOWN) {
                    downAt = second;
                    break;
                }
                for (const auto &r : rows)
                    EXPECT_EQ(QN_ConnRx(Received(r.Make())), 0);
                s_Sent.clear();
            }
            EXPECT_EQ(downAt, 6) << "its time-out after the last keep-alive believed";
            EXPECT_EQ(NoticeTypesSince(p->Id, notices), std::vector<uint8_t>{QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT});
            s_Sent.clear();
        }
    }
}

// An active end whose passive end shares the connection's ESP keys (played by the test) seals its
// keep-alives (the MAC under its working key, a count of its own) and believes an echo only with a
// right MAC that answers one of them, bound to it by its stamp and count: the echo of its first
// keep-alive gives the cookie, which its next keep-alive carries back (where earlier builds read
// it, and in the trailer). A host on the path reads its next keep-alive's stamp and answers it
// first, 50 times a row: without a trailer, with one that gives no MAC, with a guessed MAC, the
// passive end's real echo with its figures changed (loss, MTU), and a replay of the echo taken.
// None is believed or counted (received, on its link), none spends the stamp: the passive end's
// own echo is believed after them. Then the passive end is gone while the host answers each of
// its keep-alives at once with a forged echo carrying its stamp (a latency better than the
// path's): the connection goes DOWN at its time-out. Both versions, every ESP suite.
TEST_F(SiteDataTest, AnActiveEndBelievesOnlyEchoesWithTheMacOfItsKeys)
{
    QN_RcuBarrier();
    uint32_t label = 340;
    for (uint8_t version : {2, 1}) {
        for (uint32_t suite : {2U, 3U, 4U}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(suite);
            crypto_ = EspConf(suite);
            TestConn a(label++, false);
            Ready(a, suite);
            TunnelsEnd end{{&a}};
            a->ProtoVersion = version;
            a->KeepaliveTimeout = 3;
            KeyedPeer k(crypto_, a->Id);
            k.Cookie = 0x5EC0DE01U;
            // The active end's next keep-alive: its stamp and count, checked.
            auto ask = [&](uint64_t *Stamp, uint32_t *Count, uint32_t *Carried) {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
                EXPECT_EQ(s_Sent.size(), 1U);
                if (s_Sent.empty())
                    return;
                QN_CTL_TRAILER t;
                EXPECT_TRUE(k.Open(s_Sent[0], &t)) << "sealed with the connection's keys";
                EXPECT_EQ(t.Kind, QN_CTL_KEEPALIVE);
                EXPECT_EQ(t.Answers, 0U);
                EXPECT_EQ(Be32(&s_Sent[0][KaCookieAt(s_Sent[0])]), t.Cookie);
                *Stamp = KaStampOf(s_Sent[0]);
                *Count = t.Count;
                *Carried = t.Cookie;
                s_Sent.clear();
            };
            auto echo = [&](uint64_t Stamp, uint32_t Answers, uint32_t Sent, uint16_t Loss, uint16_t Mtu) {
                Ka e;
                e.Version = version;
                e.Stamp = Stamp;
                e.Sent = Sent;
                e.Loss = Loss;
                e.Mtu = Mtu;
                std::vector<uint8_t> d = KaDatagram(a->Id, e);
                PutBe32(&d[KaCookieAt(d)], k.Cookie);
                return k.Seal(d, QN_CTL_KEEPALIVE_ECHO, Answers);
            };
            g_ConnSecondTicks.store(1);
            uint64_t stamp = 0;
            uint32_t count = 0, carried = 0;
            ask(&stamp, &count, &carried);
            EXPECT_EQ(carried, 0U) << "no cookie yet";
            const std::vector<uint8_t> taken = echo(stamp, count, 1000, 0, 1400);
            EXPECT_EQ(QN_ConnRx(Received(taken)), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), 1) << "believed";
            EXPECT_EQ(a->Stats.RxPackets, 1U);
            g_ConnSecondTicks.store(2);
            ask(&stamp, &count, &carried);
            EXPECT_EQ(carried, k.Cookie) << "its next keep-alive carries the cookie back";
            const KaFigures real = KaFiguresOf(a.C.get());

            std::vector<uint8_t> better = echo(stamp, count, 1001, 0, 1400);
            better[KaSentAt(better) + 4] = better[KaSentAt(better) + 5] = 0x7F; // the passive end's loss
            Ka plain;
            plain.Version = version;
            plain.Stamp = stamp;
            plain.Sent = 1001;
            const struct {
                const char *What;
                std::vector<uint8_t> Dg;
            } rows[] = {
                {"its stamp, no trailer", KaDatagram(a->Id, plain)},
                {"its stamp, a trailer without a MAC",
                 k.Seal(KaDatagram(a->Id, plain), QN_CTL_KEEPALIVE_ECHO, count, false)},
                {"its stamp, a guessed MAC",
                 [&] {
                     std::vector<uint8_t> d = echo(stamp, count, 1001, 0, 1400);
                     d[d.size() - 3] ^= 0x04;
                     return d;
                 }()},
                {"the real echo with its figures changed", better},
                {"a replay of the echo taken", taken},
            };
            for (const auto &r : rows) {
                SCOPED_TRACE(r.What);
                const uint64_t refused = Unbelieved() + Unasked();
                const uint32_t link = LinkReceived(5);
                for (int i = 0; i < 50; i++)
                    EXPECT_EQ(QN_ConnRx(Received(r.Dg)), 0);
                EXPECT_EQ(KaFiguresOf(a.C.get()), real);
                EXPECT_EQ(a->Stats.RxPackets, 1U) << "not received";
                EXPECT_EQ(LinkReceived(5), link) << "nor on its link";
                EXPECT_EQ(Unbelieved() + Unasked(), refused + 50) << "each counted";
            }
            g_ConnSecondTicks.store(3);
            EXPECT_EQ(QN_ConnRx(Received(echo(stamp, count, 1001, 0, 1400))), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), 3) << "its stamp still awaited: the real echo is believed";

            // The passive end is gone; the host answers each keep-alive at once in its name.
            const size_t notices = s_Notices.size();
            int downAt = 0;
            for (int second = 4; second <= 20 && downAt == 0; second++) {
                g_ConnSecondTicks.store(static_cast<uint8_t>(second));
                s_Sent.clear();
                _QN_ConnPerSecondHandle(a.C.get());
                if (a.State() == QNCONN_STATE_DOWN) {
                    downAt = second;
                    break;
                }
                const std::vector<std::vector<uint8_t>> out = s_Sent;
                s_Sent.clear();
                for (const auto &d : out) {
                    plain.Stamp = KaStampOf(d);
                    EXPECT_EQ(QN_ConnRx(Received(KaDatagram(a->Id, plain))), 0);
                    EXPECT_EQ(QN_ConnRx(Received(Untrailed(taken))), 0);
                }
            }
            EXPECT_EQ(downAt, 6) << "its time-out after the last echo believed";
            EXPECT_EQ(NoticeTypesSince(a->Id, notices), std::vector<uint8_t>{QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT});
        }
    }
}

// A control message's MAC covers every byte of the message and of the trailer before the MAC, in
// every suite: a keep-alive of either version, with any one bit of it changed, has another MAC.
// (Suite 4's once was the keyed SM3 of the security engine, which leaves out the bytes after the
// last whole 64-byte block unless its caller padded them: a version-1 keep-alive not at all, a
// version-2 one only in part.)
TEST_F(SiteDataTest, AControlMessagesMacCoversEveryByteInEverySuite)
{
    for (uint32_t suite : {2U, 3U, 4U}) {
        SCOPED_TRACE(suite);
        KeyedPeer k(EspConf(suite), QN_CONN_ID(0, 0, 777));
        for (uint8_t version : {2, 1}) {
            SCOPED_TRACE(static_cast<int>(version));
            Ka a;
            a.Version = version;
            a.FromPassive = false;
            a.Stamp = 0x0123456789ABCDEFULL;
            a.Sent = 1000;
            const std::vector<uint8_t> d = k.Seal(KaDatagram(k.Id, a), QN_CTL_KEEPALIVE);
            const size_t end = MessageEnd(d);
            for (size_t at = kQnc; at < end + QN_CTL_TRAILER_LEN - QN_CTL_MAC_LEN; at++) {
                std::vector<uint8_t> x = d;
                x[at] ^= 0x01;
                QN_CTL_TRAILER t;
                // The hash index, link id and MTU are a hop's to rewrite, the net byte each end's
                // own: not the sender's message.
                const bool hops = (version == 2 && (at == kQnc + 3 || (at >= kQnc + 5 && at <= kQnc + 8) ||
                                                    at == kQnc + 12 + 2 || at == kQnc + 12 + 3)) ||
                                  (version == 1 && at == kQnc + 4);
                EXPECT_EQ(k.Open(x, &t), hops) << "byte " << at - kQnc;
            }
        }
    }
}

// A probe or path-change message of a peer that gives a MAC is believed only with a right one, and
// a new life of the active end is taken only with a cookie the passive end gave since it took the
// last. The active end (suite 3, its passive end played by the test): its request carries no cookie
// yet; the passive end answers with a reply that answers no request and gives its cookie (a
// challenge), and the active end asks again at once, carrying it; a reply without a MAC is refused
// once the passive end gave one, and so is one bound to no request of this end; the reply to its
// request brings it to CONNECTED. The passive end (the active end played by the test): the first
// request of a life, without the cookie, draws the challenge and changes nothing (no route, no
// state); the same request carrying the cookie is taken (the route learnt, CONNECTED) and answered,
// bound to it; a replay of the first is refused and not answered. Both versions.
TEST_F(SiteDataTest, APathMessageOfAKeyedPeerIsBelievedOnlyWithItsMacAndANewLifeWithTheCookie)
{
    QN_RcuBarrier();
    uint32_t label = 380;
    crypto_ = EspConf(3);
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        // The passive end's reply, as it leaves the passive end of this connection (Id).
        auto reply = [&](const std::vector<uint8_t> &Req, uint32_t Id) {
            if (version == 2)
                return FromPeer(Untrailed(Req), QN_QNC_NH_PROBE_REPLY, true, Id, true);
            return V1FromPeer(0x2B, Id, V1Msg(QN_V1_CMD_PROBE_REPLY, 11, 1, 0, 100, {5}));
        };
        {
            SCOPED_TRACE("the active end");
            TestConn a(label++, false);
            a->ProtoVersion = version;
            Ready(a, 3);
            QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
            KeyedPeer k(crypto_, a->Id);
            k.Cookie = 0xC00C1E5U;
            s_Sent.clear();
            ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            const std::vector<uint8_t> r1 = s_Sent[0];
            s_Sent.clear();
            QN_CTL_TRAILER t1;
            ASSERT_TRUE(k.Open(r1, &t1)) << "sealed with the connection's keys";
            EXPECT_EQ(t1.Kind, QN_CTL_PROBE_REQUEST);
            EXPECT_EQ(t1.Cookie, 0U);
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(reply(r1, a->Id), QN_CTL_PROBE_REPLY, 0))), 0);
            EXPECT_EQ(a.State(), QNCONN_STATE_PROBE) << "a challenge answers no request";
            ASSERT_EQ(s_Sent.size(), 1U) << "it asks again at once";
            const std::vector<uint8_t> r2 = s_Sent[0];
            s_Sent.clear();
            QN_CTL_TRAILER t2;
            ASSERT_TRUE(k.Open(r2, &t2));
            EXPECT_EQ(t2.Cookie, k.Cookie) << "carrying the cookie";
            const uint64_t unbelieved = Unbelieved();
            EXPECT_EQ(QN_ConnRx(Received(reply(r2, a->Id))), 0);
            EXPECT_EQ(a.State(), QNCONN_STATE_PROBE) << "a reply without a MAC from a peer that gives one";
            EXPECT_EQ(Unbelieved(), unbelieved + 1);
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(reply(r2, a->Id), QN_CTL_PROBE_REPLY, t2.Count + 7))), 0);
            EXPECT_EQ(a.State(), QNCONN_STATE_PROBE) << "a reply bound to no request of this end";
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(reply(r2, a->Id), QN_CTL_PROBE_REPLY, t2.Count))), 0);
            EXPECT_EQ(a.State(), QNCONN_STATE_CONNECTED) << "the reply to its request";
        }
        {
            SCOPED_TRACE("the passive end");
            TestConn p(label++, true, QNCONN_STATE_PROBE);
            p->ProtoVersion = version;
            // Its keys, and no label-switch entry yet: nothing taught it a path.
            cryptos_.emplace_back(new QN_CONN_CRYPTO());
            ASSERT_EQ(QN_ConnCryptoCreate(0, cryptos_.back().get(), &crypto_, 1, 0), 0);
            p->Crypto = cryptos_.back().get();
            p->CryptoSuite = 3;
            KeyedPeer k(crypto_, p->Id);
            std::vector<uint8_t> req;
            if (version == 2) {
                TestConn other(label++, false);
                other->ProtoVersion = 2;
                Ready(other, 3); // its parameter extension names the suite
                TunnelsEnd otherEnd{{&other}};
                QN_ConnModeStateSet(other.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
                s_Sent.clear();
                ASSERT_EQ(_QNCon_StateToProbe(other.C.get()), 0);
                ASSERT_EQ(s_Sent.size(), 1U);
                req = FromPeer(Untrailed(s_Sent[0]), QN_QNC_NH_PROBE_REQUEST, false, p->Id);
                s_Sent.clear();
            } else {
                req = V1FromPeer(0x2A, p->Id, V1Msg(QN_V1_CMD_PROBE_REQUEST, 11, 1, 0, 100, {5}));
            }
            const std::vector<uint8_t> first = k.Seal(req, QN_CTL_PROBE_REQUEST);
            const uint64_t taken = Stat(&QN_CONN_TUNNEL_STATS::rx_probe_cnt);
            EXPECT_EQ(QN_ConnRx(Received(first)), 0);
            EXPECT_EQ(p.State(), QNCONN_STATE_PROBE) << "a new life without the cookie moves nothing";
            if (version == 2) {
                EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_probe_cnt), taken) << "nor is taken";
            }
            EXPECT_EQ(p->Stats.RxPackets, 0U);
            EXPECT_NE(QN_LswLinkInfoGet(p->Id, nullptr, nullptr), 0) << "nor its route learnt";
            ASSERT_EQ(s_Sent.size(), 1U) << "a challenge";
            QN_CTL_TRAILER c;
            ASSERT_TRUE(k.Open(s_Sent[0], &c));
            EXPECT_EQ(c.Kind, QN_CTL_PROBE_REPLY);
            EXPECT_EQ(c.Answers, 0U);
            EXPECT_NE(c.Cookie, 0U);
            s_Sent.clear();
            k.Cookie = c.Cookie;
            uint32_t count = 0;
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(req, QN_CTL_PROBE_REQUEST, 0, true, &count))), 0);
            EXPECT_EQ(p.State(), QNCONN_STATE_CONNECTED) << "carrying the cookie: taken";
            if (version == 2) {
                EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_probe_cnt), taken + 1);
            }
            EXPECT_EQ(p->Stats.RxPackets, 1U);
            uint32_t toActive = 0;
            ASSERT_EQ(QN_LswLinkInfoGet(p->Id, nullptr, &toActive), 0);
            EXPECT_EQ(toActive, 5U) << "its route learnt";
            ASSERT_EQ(s_Sent.size(), 1U);
            QN_CTL_TRAILER r;
            ASSERT_TRUE(k.Open(s_Sent[0], &r));
            EXPECT_EQ(r.Answers, count) << "the reply is bound to it";
            s_Sent.clear();
            const uint64_t unbelieved = Unbelieved();
            EXPECT_EQ(QN_ConnRx(Received(first)), 0);
            EXPECT_TRUE(s_Sent.empty()) << "a replay of the first is not answered";
            EXPECT_EQ(Unbelieved(), unbelieved + 1);
        }
    }
}

// Two ends of one connection in this process (ids of their own: each datagram is rewritten for the
// other as it crosses link 5), on the driven clock: each step runs what the timers run (at each new
// second the passive end's work, then the active end's, which sends its keep-alive; at each step
// the active end's state timer, which asks again for a missing echo) and carries what each end sent
// to the other, unless Lose takes it away.
struct Road {
    using LOSE = std::function<bool(bool ToPassive, const std::vector<uint8_t> &)>;
    Road(QN_CONN *A_, QN_CONN *P_, uint8_t Version_, LOSE Lose_) : A(A_), P(P_), Version(Version_), Lose(Lose_) {}
    QN_CONN *A, *P;
    uint8_t Version;
    LOSE Lose;
    uint64_t Ms = 0;
    int DownA = 0, DownP = 0;    // the second each went DOWN (0: never)
    std::map<int, int> Asks;     // keep-alives the active end sent, by second
    std::map<int, int> Believed; // keep-alives the passive end took as received, by second
    static bool IsKeepalive(const std::vector<uint8_t> &D)
    {
        if ((D[kQnc] >> 5) == 2)
            return D[kQnc + 4] == QN_QNC_NH_KEEPALIVE;
        return (D[kQnc] & 0x02) != 0 && D[kQnc + 8] == QN_V1_CMD_KEEPALIVE;
    }
    static bool FromPassive(const std::vector<uint8_t> &D)
    {
        return (D[kQnc] >> 5) == 2 ? (D[kQnc] & 0x10) != 0 : (D[kQnc] & 0x01) != 0;
    }
    int Second() const { return static_cast<int>(Ms / 1000); }
    void Carry()
    {
        for (int round = 0; round < 4 && !s_Sent.empty(); round++) {
            std::vector<std::vector<uint8_t>> out;
            out.swap(s_Sent);
            for (const auto &d : out) {
                const bool toPassive = !FromPassive(d);
                if (toPassive && IsKeepalive(d))
                    Asks[Second()]++;
                if (Lose && Lose(toPassive, d))
                    continue;
                const uint32_t received = P->Stats.RxPackets;
                EXPECT_EQ(QN_ConnRx(Received(KaAcross(d, toPassive ? P->Id : A->Id, !toPassive, Version, false))), 0);
                if (toPassive && IsKeepalive(d) && P->Stats.RxPackets != received)
                    Believed[Second()]++;
            }
        }
    }
    void Step(uint64_t StepMs)
    {
        Ms += StepMs;
        s_NowMs += StepMs;
        if (Ms % 1000 < StepMs) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() + 1));
            _QN_ConnPerSecondHandle(P);
            _QN_ConnPerSecondHandle(A);
        }
        if (QN_ConnStateOf(A) == QNCONN_STATE_UP)
            _QN_ConnStateTimerFn(&A->StateTimer);
        Carry();
        if (DownA == 0 && QN_ConnStateOf(A) == QNCONN_STATE_DOWN)
            DownA = Second();
        if (DownP == 0 && QN_ConnStateOf(P) == QNCONN_STATE_DOWN)
            DownP = Second();
    }
    void Run(int Seconds, uint64_t StepMs = 100)
    {
        const uint64_t until = Ms + Seconds * 1000ULL;
        while (Ms < until)
            Step(StepMs);
    }
};

// Both ends of a connection made ready by Ready and brought UP through the state machine (the
// passive end first), its time-out Timeout and interval Interval.
void UpAt(TestConn &C, uint8_t Version, uint8_t Interval, uint8_t Timeout)
{
    C->ProtoVersion = Version;
    C->KeepaliveInterval = Interval;
    C->KeepaliveTimeout = Timeout;
    QN_ConnModeStateSet(C.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
    (void)QNCon_StateUpdate(C.C.get(), QNCONN_STATE_UP);
    ASSERT_EQ(C.State(), QNCONN_STATE_UP);
}

// A keep-alive's cookie is good for as long as its interval and time-out ask: at every interval the
// datapath takes (1 to 20 s) with the smallest time-out it takes (twice the interval), the active
// end carries back the cookie of its last echo one interval later, for 64 intervals (every phase of
// the cookie's period): each of its keep-alives after its first echo is believed (taken as received),
// and neither end times out. Both versions.
TEST_F(SiteDataTest, EveryIntervalsCookieOutlastsTheKeepalivesThatCarryItBack)
{
    QN_RcuBarrier();
    uint32_t label = 400;
    for (uint8_t version : {2, 1}) {
        for (uint8_t interval = 1; interval <= 20; interval++) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(static_cast<int>(interval));
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            TunnelsEnd end{{&a, &p}};
            LinkUp(5);
            g_ConnSecondTicks.store(0);
            UpAt(p, version, interval, static_cast<uint8_t>(2 * interval));
            UpAt(a, version, interval, static_cast<uint8_t>(2 * interval));
            Road r(a.C.get(), p.C.get(), version, nullptr);
            r.Run(64 * interval, 1000);
            int asks = 0, believed = 0;
            for (const auto &s : r.Asks)
                asks += s.second;
            for (const auto &s : r.Believed)
                believed += s.second;
            EXPECT_GE(asks, 64);
            EXPECT_EQ(believed, asks - 1) << "every keep-alive but the first, sent before it believed an echo";
            EXPECT_EQ(r.DownA, 0);
            EXPECT_EQ(r.DownP, 0);
            s_Sent.clear();
        }
    }
}

// A connection rides out a lost datagram or two: its active end asks again within the interval
// when the echo of its keep-alive has not come back in about twice the round trip (then twice that,
// at most three times an interval). Rows: nothing lost; two consecutive keep-alives taken away; two
// consecutive echoes taken away; and at the connection's start, the passive end UP a second before
// the active end, whose first keep-alive is lost. Neither end times out (3 s at the interval of
// 1 s); the active end sends at most four keep-alives a second, one when nothing is lost. Both
// versions.
TEST_F(SiteDataTest, AConnectionRidesOutTwoLostKeepalivesOrEchoes)
{
    QN_RcuBarrier();
    uint32_t label = 460;
    const struct {
        const char *What;
        bool ToPassive;
        int From, Count; // the keep-alives of that direction taken away, counted from 1
        bool LateActive;
    } rows[] = {
        {"nothing lost", true, 0, 0, false},
        {"two consecutive keep-alives taken away", true, 6, 2, false},
        {"two consecutive echoes taken away", false, 6, 2, false},
        {"the active end up a second late, its first keep-alive lost", true, 1, 1, true},
    };
    for (uint8_t version : {2, 1}) {
        for (const auto &row : rows) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(row.What);
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            TunnelsEnd end{{&a, &p}};
            LinkUp(5);
            g_ConnSecondTicks.store(0);
            int seen = 0;
            Road r(a.C.get(), p.C.get(), version, [&](bool ToPassive, const std::vector<uint8_t> &D) {
                if (ToPassive != row.ToPassive || !Road::IsKeepalive(D))
                    return false;
                seen++;
                return seen >= row.From && seen < row.From + row.Count;
            });
            UpAt(p, version, 1, 3);
            if (row.LateActive) {
                QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
                r.Run(1);
            }
            UpAt(a, version, 1, 3);
            r.Run(15);
            EXPECT_EQ(r.DownA, 0);
            EXPECT_EQ(r.DownP, 0);
            int most = 0;
            for (const auto &s : r.Asks)
                most = std::max(most, s.second);
            EXPECT_LE(most, row.Count == 0 ? 1 : 4) << "keep-alives a second";
            s_Sent.clear();
        }
    }
}

// Data whose ESP integrity check passed comes from a holder of the connection's keys: it keeps the
// connection alive while its keep-alives are lost (both ways, for 12 s, one inner packet each way
// every half second). Suite 0 data authenticates nothing: the connection goes DOWN at its time-out.
// Both versions.
TEST_F(SiteDataTest, EspDataKeepsAConnectionAliveWhileItsKeepalivesAreLost)
{
    QN_RcuBarrier();
    ASSERT_EQ(QN_IPSecAsynModInit(), 0);
    QN_IPSecAsynEnable(true);
    uint32_t label = 500;
    for (uint8_t version : {2, 1}) {
        for (uint32_t suite : {3U, 0U}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(suite);
            crypto_ = EspConf(3);
            TestConn a(label++, false), p(label++, true);
            Ready(a, suite);
            Ready(p, suite);
            TunnelsEnd end{{&a, &p}};
            LinkUp(5);
            g_ConnSecondTicks.store(0);
            UpAt(p, version, 1, 3);
            UpAt(a, version, 1, 3);
            Road r(a.C.get(), p.C.get(), version,
                   [&](bool, const std::vector<uint8_t> &D) { return r.Ms > 2000 && Road::IsKeepalive(D); });
            // An inner packet each way every half second, for 14 s.
            for (int i = 0; i < 28; i++) {
                for (TestConn *c : {&a, &p}) {
                    if (c->State() == QNCONN_STATE_UP) {
                        EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp("data of the connection")), (*c)->Id, 0, 0), 0);
                    }
                }
                for (int k = 0; k < 5; k++)
                    r.Step(100);
            }
            if (suite == 3) {
                EXPECT_EQ(r.DownA, 0);
                EXPECT_EQ(r.DownP, 0);
            } else {
                EXPECT_GT(r.DownA, 0);
                EXPECT_GT(r.DownP, 0);
                EXPECT_LE(r.DownP, 6) << "its time-out after the last keep-alive";
            }
            s_Sent.clear();
        }
    }
    QN_IPSecAsynEnable(false);
    QN_IPSecAsynModDestroy();
}

// What a passive end learnt of its peer carrying the cookie is kept until the connection goes DOWN
// and comes up again: silence never makes it an earlier build. The active end (suite 0, link 5 UP
// all along) exchanges keep-alives for 5 s, then goes (deleted there, its agent restarted) while a
// third party sends one keep-alive a second in its exact address and port, without the cookie: the
// passive end goes DOWN at its time-out (3 s after the last keep-alive believed), not after
// taking the forger for an earlier build four intervals on. The control: an active end of an
// earlier build, which never carries the cookie, keeps its connection UP for 20 s. Both versions.
TEST_F(SiteDataTest, APeerThatCarriedTheCookieIsNotTakenForAnEarlierBuildWhenItFallsSilent)
{
    QN_RcuBarrier();
    uint32_t label = 540, rng = 0x1F83D9ABU;
    for (uint8_t version : {2, 1}) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(earlier ? "an active end of an earlier build" : "an active end of this build");
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            TunnelsEnd end{{&a, &p}};
            LinkUp(5);
            g_ConnSecondTicks.store(0);
            UpAt(p, version, 1, 3);
            UpAt(a, version, 1, 3);
            bool gone = false;
            Road r(a.C.get(), p.C.get(), version,
                   [&](bool ToPassive, const std::vector<uint8_t> &) { return gone && ToPassive; });
            if (earlier) {
                // Nothing of the cookie: what it carries is 0, as every earlier build keeps there.
                r.Lose = [&](bool ToPassive, const std::vector<uint8_t> &D) {
                    if (ToPassive && Road::IsKeepalive(D)) {
                        EXPECT_EQ(QN_ConnRx(Received(KaAcross(Untrailed(D), p->Id, false, version, true))), 0);
                        return true;
                    }
                    return gone && ToPassive;
                };
                r.Run(20);
                EXPECT_EQ(r.DownP, 0) << "its keep-alives are believed";
                EXPECT_EQ(r.DownA, 0);
                EXPECT_GT(p->Stats.RxPackets, 10U);
                continue;
            }
            r.Run(5);
            ASSERT_EQ(r.DownP, 0);
            gone = true;
            const int goneAt = r.Second();
            for (int second = 0; second < 8 && r.DownP == 0; second++) {
                Ka f;
                f.Version = version;
                f.FromPassive = false;
                f.Stamp = Random64(&rng);
                f.Sent = static_cast<uint32_t>(Random64(&rng));
                EXPECT_EQ(QN_ConnRx(Received(KaDatagram(p->Id, f))), 0);
                r.Run(1);
            }
            EXPECT_GT(r.DownP, 0) << "DOWN, not kept UP by the forger";
            EXPECT_LE(r.DownP, goneAt + 3) << "at its time-out";
            s_Sent.clear();
        }
    }
}

// A passive end that came up on a probe request without this build's trailer came up with an
// earlier build, whose keep-alives never carry the cookie (nor a trailer): they are its peer's from
// the first, received on the connection and on its link (whose peer counted them sent) and their
// echoes counted sent, so that neither the connection's loss nor its link's reads what was not
// lost. One that came up on this build's request waits, as before, for its peer to carry the cookie
// back: a keep-alive without it only keeps the connection alive. And after a request without a
// trailer, a keep-alive without the cookie that carries a trailer (not an earlier build's form) is
// not taken either. Both versions.
TEST_F(SiteDataTest, AnEarlierBuildsKeepalivesAreReceivedFromTheFirstWhenItCameUpWithoutATrailer)
{
    QN_RcuBarrier();
    uint32_t label = 600;
    for (uint8_t version : {2, 1}) {
        for (bool earlier : {true, false}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(earlier ? "it came up with an earlier build" : "it came up with this build");
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            TunnelsEnd end{{&a, &p}};
            LinkUp(5);
            a->ProtoVersion = p->ProtoVersion = version;
            QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
            QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_PROBE, true);
            s_Sent.clear();
            ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            std::vector<uint8_t> req = version == 2 ? FromPeer(s_Sent[0], QN_QNC_NH_PROBE_REQUEST, false, p->Id)
                                                    : KaAcross(s_Sent[0], p->Id, false, version, false);
            s_Sent.clear();
            if (earlier)
                req = Untrailed(req);
            EXPECT_EQ(QN_ConnRx(Received(req)), 0);
            ASSERT_EQ(p.State(), QNCONN_STATE_CONNECTED) << "the request taken";
            s_Sent.clear();
            UpAt(p, version, 1, 10);
            UpAt(a, version, 1, 10);
            // The active end's keep-alive of second Tick as the passive end receives it (an earlier
            // build's: no cookie, no trailer; this build's before it believed an echo: no cookie):
            // whether it was received on the connection, on its link, and its echo counted sent.
            struct Took {
                bool Conn, Link, Echo;
            };
            auto ka = [&](uint8_t Tick, bool Trailer) {
                g_ConnSecondTicks.store(Tick);
                s_Sent.clear();
                EXPECT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
                EXPECT_EQ(s_Sent.size(), 1U);
                std::vector<uint8_t> d = KaAcross(s_Sent.at(0), p->Id, false, version, true);
                s_Sent.clear();
                if (!Trailer)
                    d = Untrailed(d);
                const uint32_t rx = p->Stats.RxPackets, tx = p->Stats.TxPackets, link = LinkReceived(5);
                EXPECT_EQ(QN_ConnRx(Received(d)), 0);
                EXPECT_EQ(s_Sent.size(), 1U) << "echoed";
                EXPECT_EQ(p->KeepaliveRcvTicks.load(), Tick) << "kept alive";
                s_Sent.clear();
                return Took{p->Stats.RxPackets != rx, LinkReceived(5) != link, p->Stats.TxPackets != tx};
            };
            for (uint8_t tick = 2; tick < 5; tick++) {
                const Took t = ka(tick, !earlier);
                EXPECT_EQ(t.Conn, earlier) << "received on the connection";
                EXPECT_EQ(t.Link, earlier) << "received on its link";
                EXPECT_EQ(t.Echo, earlier) << "its echo counted sent";
            }
            EXPECT_EQ(p->SlaStats.ConnLossRate, 0) << "nothing lost";
            if (earlier) {
                const Took t = ka(5, true);
                EXPECT_FALSE(t.Conn || t.Link || t.Echo) << "a trailer without the cookie: not an earlier build's";
            }
            // Down and up again on this build's request: waited for again.
            QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_PROBE, true);
            QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
            ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            req = version == 2 ? FromPeer(s_Sent[0], QN_QNC_NH_PROBE_REQUEST, false, p->Id)
                               : KaAcross(s_Sent[0], p->Id, false, version, false);
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(req)), 0);
            ASSERT_EQ(p.State(), QNCONN_STATE_CONNECTED);
            s_Sent.clear();
            UpAt(p, version, 1, 10);
            UpAt(a, version, 1, 10);
            const Took t = ka(6, false);
            EXPECT_FALSE(t.Conn || t.Link || t.Echo) << "this build's request: its peer is waited for";
        }
    }
}

// A keyed passive end answers the first probe request of a life it does not know with a challenge
// (a reply that answers no request, with its cookie) and takes the request for nothing, received
// nowhere; its active end asks again carrying the cookie. Each challenge, in time or late, takes
// its request back from the active end's sent counts, of the connection and of its link, which the
// passive end's received counts read against: the exchange, which lost nothing, reads as sent
// only what was received. A replayed challenge takes back no more than were sent without a cookie,
// and a "challenge" without a MAC (anyone's) nothing. Both versions.
TEST_F(SiteDataTest, AChallengedProbeRequestIsTakenBackFromTheSentCounts)
{
    QN_RcuBarrier();
    uint32_t label = 620;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        crypto_ = EspConf(3);
        TestConn a(label++, false);
        Ready(a, 3);
        TunnelsEnd end{{&a}};
        LinkUp(5);
        a->ProtoVersion = version;
        QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
        KeyedPeer k(crypto_, a->Id);
        k.Cookie = 0x5EC0DE02U;
        // The passive end's reply to the request D, as the active end receives it.
        auto reply = [&](const std::vector<uint8_t> &D, uint32_t Answers, bool Mac) {
            std::vector<uint8_t> r;
            if (version == 2) {
                r = Untrailed(FromPeer(D, QN_QNC_NH_PROBE_REPLY, true, a->Id, true));
            } else {
                r = Untrailed(KaAcross(D, a->Id, true, version, false));
                r[36] = QN_V1_CMD_PROBE_REPLY;
            }
            return k.Seal(r, QN_CTL_PROBE_REPLY, Answers, Mac);
        };
        auto countOf = [&](const std::vector<uint8_t> &D) {
            QN_CTL_TRAILER t;
            EXPECT_TRUE(k.Open(D, &t));
            return t.Count;
        };
        const uint32_t tx = a->Stats.TxPackets, sent = LinkSent(5);
        s_Sent.clear();
        ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> first = s_Sent[0];
        s_Sent.clear();
        // Its answer slow, the request goes again, without a cookie still.
        ASSERT_EQ(QN_ConnProbeRequestSend(a.C.get()), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> repeat = s_Sent[0];
        s_Sent.clear();
        EXPECT_EQ(a->Stats.TxPackets - tx, 2U);
        EXPECT_EQ(LinkSent(5) - sent, 2U);
        // The passive end's challenge of the first: taken back, and asked again with the cookie.
        EXPECT_EQ(QN_ConnRx(Received(reply(first, 0, true))), 0);
        ASSERT_EQ(s_Sent.size(), 1U) << "asked again";
        const std::vector<uint8_t> again = s_Sent[0];
        s_Sent.clear();
        EXPECT_EQ(a->Stats.TxPackets - tx, 2U) << "the challenged one taken back, the one asked again counted";
        EXPECT_EQ(LinkSent(5) - sent, 2U);
        // Its answer brings it up; the challenge of the repeat, late, is taken back too: what is
        // left counted sent is what the passive end received, the request asked again.
        EXPECT_EQ(QN_ConnRx(Received(reply(again, countOf(again), true))), 0);
        EXPECT_EQ(a.State(), QNCONN_STATE_CONNECTED);
        EXPECT_EQ(QN_ConnRx(Received(reply(repeat, 0, true))), 0);
        EXPECT_EQ(a->Stats.TxPackets - tx, 1U) << "a late challenge: its request was not received either";
        EXPECT_EQ(LinkSent(5) - sent, 1U);
        EXPECT_EQ(a.State(), QNCONN_STATE_CONNECTED);
        // A challenge replayed (by a host on the path), or anyone's without a MAC: nothing more.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(QN_ConnRx(Received(reply(repeat, 0, true))), 0);
            EXPECT_EQ(QN_ConnRx(Received(reply(again, 0, false))), 0);
        }
        EXPECT_EQ(a->Stats.TxPackets - tx, 1U) << "no more taken back than were challenged";
        EXPECT_EQ(LinkSent(5) - sent, 1U);
        s_Sent.clear();
    }
}

// Without keys (suite 0), the cookie a passive end gives in its answers is 64 bits: 32 where earlier
// builds read it and a second half in this build's trailer, where a MAC goes, which its active end
// carries back in its next keep-alive. Once its peer carried both, a keep-alive in its exact address and port with
// the first half alone (an earlier build's form, the trailer taken off, a wrong or missing second
// half: what a guess of 32 bits gives) keeps nothing alive and counts nowhere, while the rightful
// keep-alives with both halves are believed before and after them. Both versions.
TEST_F(SiteDataTest, AKeylessPeerThatCarriedBothHalvesOfTheCookieIsBelievedOnlyWithBoth)
{
    QN_RcuBarrier();
    uint32_t label = 660, rng = 0x9B05688CU;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        crypto_ = EspConf(3);
        // The active end carries back both halves its passive end's echo gave.
        {
            TestConn a(label++, false);
            Ready(a, 0);
            TunnelsEnd end{{&a}};
            a->ProtoVersion = version;
            KeyedPeer k(crypto_, a->Id);
            k.Cookie = 0x600D1E57U;
            s_Sent.clear();
            ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            Ka e;
            e.Version = version;
            e.Stamp = KaStampOf(s_Sent[0]);
            const uint32_t count = TrailerOf(s_Sent[0]).Count;
            std::vector<uint8_t> d = KaDatagram(a->Id, e);
            PutBe32(&d[KaCookieAt(d)], 0x1234ABCDU);
            k.Cookie = 0x1234ABCDU;
            k.Hi = 0x0BADC0DEU; // the second half, where the MAC goes
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(d, QN_CTL_KEEPALIVE_ECHO, count, false))), 0);
            ASSERT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            const QN_CTL_TRAILER t = TrailerOf(s_Sent[0]);
            EXPECT_EQ(Be32(&s_Sent[0][KaCookieAt(s_Sent[0])]), 0x1234ABCDU) << "the first half where it was";
            EXPECT_EQ(t.Cookie, 0x1234ABCDU);
            EXPECT_EQ(Be32(t.Mac), 0x0BADC0DEU) << "the second where the MAC goes";
            s_Sent.clear();
        }
        TestConn p(label++, true, QNCONN_STATE_CONNECTED);
        Ready(p, 0);
        TunnelsEnd end{{&p}};
        p->ProtoVersion = version;
        p->KeepaliveTimeout = 3;
        LinkUp(5);
        g_ConnSecondTicks.store(1);
        QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
        (void)QNCon_StateUpdate(p.C.get(), QNCONN_STATE_UP);
        KeyedPeer k(crypto_, p->Id);
        uint32_t lo = 0, hi = 0, sent = 2000;
        auto keepalive = [&](uint32_t Lo, uint32_t Hi, bool Trailer) {
            Ka a;
            a.Version = version;
            a.FromPassive = false;
            a.Stamp = Random64(&rng);
            a.Sent = sent++;
            std::vector<uint8_t> d = KaDatagram(p->Id, a);
            PutBe32(&d[KaCookieAt(d)], Lo);
            k.Cookie = Lo;
            k.Hi = Hi;
            return Trailer ? k.Seal(d, QN_CTL_KEEPALIVE, 0, false) : d;
        };
        auto exchange = [&](const std::vector<uint8_t> &D) {
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(D)), 0);
            ASSERT_EQ(s_Sent.size(), 1U) << "echoed";
            const QN_CTL_TRAILER t = TrailerOf(s_Sent[0]);
            lo = Be32(&s_Sent[0][KaCookieAt(s_Sent[0])]);
            hi = Be32(t.Mac);
            EXPECT_NE(lo, 0U);
            EXPECT_EQ(t.Cookie, lo);
            EXPECT_EQ(hi, QN_ConnCookieHi(p->Id, lo)) << "the second half where the MAC goes";
            s_Sent.clear();
        };
        exchange(keepalive(0, 0, true));
        g_ConnSecondTicks.store(2);
        exchange(keepalive(lo, hi, true));
        EXPECT_EQ(p->KeepaliveRcvTicks.load(), 2);
        EXPECT_EQ(p->Stats.RxPackets, 1U) << "both halves: believed";
        const uint32_t tx = p->Stats.TxPackets, link = LinkReceived(5);
        g_ConnSecondTicks.store(3);
        const struct {
            const char *What;
            std::vector<uint8_t> Dg;
        } rows[] = {
            {"the first half, no trailer (an earlier build's form)", keepalive(lo, 0, false)},
            {"the first half, the second wrong", keepalive(lo, hi ^ 0x00010000U, true)},
            {"the first half, the second missing", keepalive(lo, 0, true)},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.What);
            for (int i = 0; i < 20; i++)
                EXPECT_EQ(QN_ConnRx(Received(r.Dg)), 0);
            EXPECT_EQ(p->KeepaliveRcvTicks.load(), 2) << "nothing kept alive";
            EXPECT_EQ(p->Stats.RxPackets, 1U) << "nothing received";
            EXPECT_EQ(LinkReceived(5), link);
            EXPECT_EQ(p->Stats.TxPackets, tx) << "no echo counted sent";
        }
        s_Sent.clear();
        exchange(keepalive(lo, hi, true));
        EXPECT_EQ(p->KeepaliveRcvTicks.load(), 3) << "the rightful keep-alive after them";
        EXPECT_EQ(p->Stats.RxPackets, 2U);
        s_Sent.clear();
    }
}

// A passive end that answers a keep-alive without taking it (the first of a life it does not know,
// which only keeps the connection alive) says so in its echo, under its MAC where it gives one:
// the active end then counts neither, taking its keep-alive back from its sent counts (of the
// connection, and of its link, whose peer is the passive end), so that the exchange, which lost
// nothing, reads no loss at either end. The echo still keeps the connection alive; a replay of it
// takes back nothing more; an echo that does not say it is counted as ever; and with keys, the
// flag set on the real echo by a host on the path breaks its MAC: refused, nothing taken back.
// Both versions, with keys and without.
TEST_F(SiteDataTest, AKeepaliveItsPassiveEndDidNotTakeIsTakenBackFromTheSentCounts)
{
    QN_RcuBarrier();
    uint32_t label = 640;
    for (uint8_t version : {2, 1}) {
        for (uint32_t suite : {3U, 0U}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(suite);
            crypto_ = EspConf(3);
            TestConn a(label++, false);
            Ready(a, suite);
            TunnelsEnd end{{&a}};
            a->ProtoVersion = version;
            a->KeepaliveTimeout = 3;
            KeyedPeer k(crypto_, a->Id);
            k.Cookie = 0x5EC0DE03U;
            const bool mac = suite != 0;
            uint64_t stamp = 0;
            uint32_t count = 0;
            auto ask = [&] {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnKeepaliveSend(a.C.get()), 0);
                ASSERT_EQ(s_Sent.size(), 1U);
                QN_CTL_TRAILER t;
                EXPECT_EQ(k.Open(s_Sent[0], &t), mac);
                stamp = KaStampOf(s_Sent[0]);
                count = t.Count;
                s_Sent.clear();
            };
            auto echo = [&](bool Untaken) {
                Ka e;
                e.Version = version;
                e.Stamp = stamp;
                e.Sent = 1000;
                e.Mtu = 1400;
                std::vector<uint8_t> d = KaDatagram(a->Id, e);
                PutBe32(&d[KaCookieAt(d)], k.Cookie);
                k.Flags = Untaken ? QN_CTL_F_UNTAKEN : 0;
                return k.Seal(d, QN_CTL_KEEPALIVE_ECHO, count, mac);
            };
            const uint32_t tx = a->Stats.TxPackets, sent = LinkSent(5), rx = a->Stats.RxPackets, recv = LinkReceived(5);
            g_ConnSecondTicks.store(1);
            ask();
            EXPECT_EQ(a->Stats.TxPackets - tx, 1U);
            EXPECT_EQ(LinkSent(5) - sent, 1U);
            const std::vector<uint8_t> untaken = echo(true);
            EXPECT_EQ(QN_ConnRx(Received(untaken)), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), 1) << "it keeps the connection alive";
            EXPECT_EQ(a->Stats.TxPackets, tx) << "the keep-alive taken back";
            EXPECT_EQ(LinkSent(5), sent);
            EXPECT_EQ(a->Stats.RxPackets, rx) << "the echo received nowhere";
            EXPECT_EQ(LinkReceived(5), recv);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(QN_ConnRx(Received(untaken)), 0);
            EXPECT_EQ(a->Stats.TxPackets, tx) << "a replay takes back nothing more";
            EXPECT_EQ(LinkSent(5), sent);
            if (mac) {
                // A host on the path sets the flag on the real echo: its MAC no longer holds.
                g_ConnSecondTicks.store(2);
                ask();
                std::vector<uint8_t> flipped = echo(false);
                flipped[MessageEnd(flipped) + 2] |= QN_CTL_F_UNTAKEN;
                EXPECT_EQ(QN_ConnRx(Received(flipped)), 0);
                EXPECT_EQ(a->KeepaliveRcvTicks.load(), 1) << "refused";
                EXPECT_EQ(a->Stats.TxPackets - tx, 1U) << "nothing taken back";
                EXPECT_EQ(QN_ConnRx(Received(echo(false))), 0);
                EXPECT_EQ(a->KeepaliveRcvTicks.load(), 2);
                EXPECT_EQ(a->Stats.TxPackets - tx, 1U);
                EXPECT_EQ(a->Stats.RxPackets - rx, 1U) << "the real echo counted";
                EXPECT_EQ(LinkReceived(5) - recv, 1U);
            }
            g_ConnSecondTicks.store(3);
            ask();
            EXPECT_EQ(QN_ConnRx(Received(echo(false))), 0);
            EXPECT_EQ(a->KeepaliveRcvTicks.load(), 3);
            EXPECT_EQ(a->Stats.TxPackets - tx, mac ? 2U : 1U) << "a keep-alive taken counts as sent";
            EXPECT_EQ(LinkSent(5) - sent, mac ? 2U : 1U);
            EXPECT_EQ(a->Stats.RxPackets - rx, mac ? 2U : 1U);
            EXPECT_EQ(LinkReceived(5) - recv, mac ? 2U : 1U);
            s_Sent.clear();
        }
    }
}

// A link counts as received only what its connections took of their peer's (and what passes on
// in transit): a connection's control and data refused at the connection move its link's count at
// neither version, nor does data whose ESP record its check refuses. Rows at an active end and a
// passive end over link 5 (the passive end's peer carries the cookie); the rightful echo,
// keep-alive and data each count once.
TEST_F(SiteDataTest, ALinkCountsOnlyWhatItsConnectionsTook)
{
    QN_RcuBarrier();
    ASSERT_EQ(QN_IPSecAsynModInit(), 0);
    QN_IPSecAsynEnable(true);
    uint32_t label = 580, rng = 0x5BE0CD19U;
    crypto_ = EspConf(3);
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        TestConn a(label++, false), p(label++, true), d(label++, true);
        Ready(a, 3);
        Ready(p, 3);
        Ready(d, 3);
        TunnelsEnd end{{&a, &p, &d}};
        LinkUp(5);
        g_ConnSecondTicks.store(0);
        UpAt(p, version, 1, 3);
        UpAt(a, version, 1, 3);
        d->ProtoVersion = version;
        QN_ConnModeStateSet(d.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_PROBE, true);
        Road r(a.C.get(), p.C.get(), version, nullptr);
        r.Run(3);
        ASSERT_NE(p->KaCookie.Carried, 0) << "its peer carries the cookie";
        auto data = [&](TestConn &To) {
            s_Sent.clear();
            EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp("data toward the other end")), a->Id, 0, 0), 0);
            EXPECT_EQ(s_Sent.size(), 1U);
            std::vector<uint8_t> x = KaAcross(s_Sent.at(0), To->Id, false, version, false);
            s_Sent.clear();
            return x;
        };
        auto forgedKa = [&](bool FromPassive, uint32_t To) {
            Ka f;
            f.Version = version;
            f.FromPassive = FromPassive;
            f.Stamp = Random64(&rng);
            f.Sent = static_cast<uint32_t>(Random64(&rng));
            return KaDatagram(To, f);
        };
        std::vector<uint8_t> broken = data(p);
        broken.back() ^= 0x5A;
        const struct {
            const char *What;
            std::vector<uint8_t> Dg;
            int Counted;
        } rows[] = {
            {"an echo that answers no keep-alive of the active end", forgedKa(true, a->Id), 0},
            {"a keep-alive without the cookie its peer carries", forgedKa(false, p->Id), 0},
            {"data whose ESP record its check refuses", broken, 0},
            {"data for a connection that is not ready", data(d), 0},
            {"the passive end's data, rightful", data(p), 1},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.What);
            const uint32_t link = LinkReceived(5);
            EXPECT_EQ(QN_ConnRx(Received(row.Dg)), 0);
            s_Sent.clear();
            EXPECT_EQ(LinkReceived(5), link + static_cast<uint32_t>(row.Counted));
        }
        // The rightful exchange of a second: the keep-alive and its echo each count once.
        const uint32_t link = LinkReceived(5);
        r.Run(1);
        EXPECT_EQ(LinkReceived(5), link + 2);
    }
    QN_IPSecAsynEnable(false);
    QN_IPSecAsynModDestroy();
}

// A duplicated pair's datagram counts on the connection it came by, whose tunnels are the master's:
// an ESP record its check refuses is taken back from that connection (and its link), never from
// the master when it came by the backup. Copies of two records over both connections of a
// receiving pair (suite 3): the backup's copy of the first broken, the master's copy of the second
// broken; each connection's received count moves by the copies it took.
TEST_F(SiteDataTest, APairsRefusedRecordIsTakenBackFromTheConnectionItCameBy)
{
    ASSERT_EQ(QN_IPSecAsynModInit(), 0);
    QN_IPSecAsynEnable(true);
    crypto_ = EspConf(3);
    std::unique_ptr<QN_DUP_CONN_INFO, void (*)(QN_DUP_CONN_INFO *)> tx(QN_DupConnInfoCreate(), QN_DupConnInfoDelete);
    std::unique_ptr<QN_DUP_CONN_INFO, void (*)(QN_DUP_CONN_INFO *)> rx(QN_DupConnInfoCreate(), QN_DupConnInfoDelete);
    TestConn m(600, false), b(601, false), rm(602, true), rb(603, true);
    auto pair = [](TestConn &M, TestConn &B, QN_DUP_CONN_INFO *D) {
        M->BuddyConnId.store(B->Id);
        B->BuddyConnId.store(M->Id);
        M->Dup = B->Dup = D;
        QN_ModeStateMaster(B.C.get(), false);
    };
    pair(m, b, tx.get());
    pair(rm, rb, rx.get());
    for (TestConn *c : {&m, &b, &rm, &rb})
        Ready(*c, 3);
    TunnelsEnd end{{&m, &b, &rm, &rb}};
    for (int record = 0; record < 2; record++) {
        SCOPED_TRACE(record == 0 ? "the backup's copy broken" : "the master's copy broken");
        s_Sent.clear();
        ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("a record of the pair " + std::to_string(record))), m->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), 2U);
        const std::vector<std::vector<uint8_t>> copies = s_Sent;
        s_Sent.clear();
        // The broken copy first: the receiver takes the first copy of each id.
        for (int pass = 0; pass < 2; pass++) {
            for (const auto &d : copies) {
                const bool viaBackup = Be32(&d[kQnc + 8]) == b->Id;
                const bool broken = viaBackup == (record == 0);
                if ((pass == 0) != broken)
                    continue;
                std::vector<uint8_t> x = Arriving(d, viaBackup ? rb->Id : rm->Id);
                if (broken)
                    x.back() ^= 0x5A;
                TestConn &to = viaBackup ? rb : rm;
                TestConn &other = viaBackup ? rm : rb;
                const uint32_t mine = to->Stats.RxPackets, theirs = other->Stats.RxPackets;
                const uint32_t link = LinkReceived(5);
                EXPECT_EQ(QN_ConnRx(Received(x)), 0);
                EXPECT_EQ(to->Stats.RxPackets, mine + (broken ? 0U : 1U)) << "the connection it came by";
                EXPECT_EQ(other->Stats.RxPackets, theirs) << "the other of the pair";
                EXPECT_EQ(LinkReceived(5), link + (broken ? 0U : 1U)) << "and its link";
            }
        }
    }
    QN_IPSecAsynEnable(false);
    QN_IPSecAsynModDestroy();
}

} // namespace

// A UDP datagram inside a tunnel, from its IP header on: Src to Dst with the ports, Payload bytes
// of zero after the UDP header.
std::vector<uint8_t> TunnelUdp(uint32_t SrcBe, uint32_t DstBe, uint16_t Sport, uint16_t Dport, size_t Payload)
{
    std::vector<uint8_t> ip(28 + Payload, 0);
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip.size() >> 8);
    ip[3] = static_cast<uint8_t>(ip.size());
    ip[8] = 64;
    ip[9] = 17;
    memcpy(&ip[12], &SrcBe, 4);
    memcpy(&ip[16], &DstBe, 4);
    ip[20] = static_cast<uint8_t>(Sport >> 8);
    ip[21] = static_cast<uint8_t>(Sport);
    ip[22] = static_cast<uint8_t>(Dport >> 8);
    ip[23] = static_cast<uint8_t>(Dport);
    ip[24] = static_cast<uint8_t>((8 + Payload) >> 8);
    ip[25] = static_cast<uint8_t>(8 + Payload);
    return ip;
}

// The active end's keepalive timer sends one simulated-user keepalive into each engine tunnel (UDP
// first); the passive end takes each out of its tunnel, counts it and echoes it on the same
// tunnel; the active end counts the echo and measures the tunnel's latency from it. Nothing of
// it reaches the pipeline. A version-1 connection sends none.
TEST_F(SiteDataTest, SimulatedUserKeepalivesCrossEachEngineTunnelAndAreEchoed)
{
    TestConn a(140, false);
    TestConn p(141, true);
    Ready(a, 1);
    Ready(p, 1);
    s_Sent.clear();
    ASSERT_EQ(QN_ConnPingRequestSend(a.C.get()), 0);
    ASSERT_EQ(s_Sent.size(), 2U) << "one per engine tunnel";
    const std::vector<std::vector<uint8_t>> sent = s_Sent;
    QN_CONN_LTT_COUNTERS *ca = QN_ConnLttCounters(a->LttSet);
    QN_CONN_LTT_COUNTERS *cp = QN_ConnLttCounters(p->LttSet);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(ca[i].TxCtrlPackets, 1U) << i;
        EXPECT_EQ(ca[i].TxCtrlBytes, 14U + 28U + QN_QNC_CTRL_HDR_LEN) << i;
    }
    s_Sent.clear();
    for (const auto &d : sent)
        EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
    EXPECT_TRUE(s_Delivered.empty()) << "a keepalive never reaches the pipeline";
    ASSERT_EQ(s_Sent.size(), 2U) << "the passive end echoes each on its tunnel";
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(cp[i].RxCtrlPackets, 1U) << i;
        EXPECT_EQ(cp[i].TxCtrlPackets, 1U) << i;
        EXPECT_EQ(cp[i].Sla.ConnSRtt, 0U) << "the passive end does not measure latency";
        // Link 5 is not UP here: answered, but believed for nothing and not received.
        EXPECT_EQ(cp[i].RxPackets, 0U) << i;
    }
    const std::vector<std::vector<uint8_t>> echoes = s_Sent;
    s_Sent.clear();
    g_ConnSecondTicks.store(7);
    const uint64_t unasked = Unasked();
    for (auto d : echoes) {
        d = Arriving(d, a->Id);
        d[kQnc] |= 0x10;
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
    }
    EXPECT_TRUE(s_Delivered.empty());
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(ca[i].RxCtrlPackets, 1U) << i;
        EXPECT_EQ(ca[i].TxCtrlPackets, 1U) << "a steady echo is not measured again";
        EXPECT_GT(ca[i].Sla.ConnSRtt, 0U) << "each tunnel's round trip, from its keep-alive's send time";
    }
    EXPECT_EQ(a->KeepaliveRcvTicks.load(), 7U);
    EXPECT_EQ(Unasked(), unasked) << "the echo of each tunnel answers the keep-alive sent on it";
    // Each is believed once: the same echoes again are counted and keep nothing alive, nor are
    // they received on their tunnels.
    const uint64_t received[2] = {ca[0].RxPackets, ca[1].RxPackets};
    g_ConnSecondTicks.store(8);
    for (auto d : echoes) {
        d = Arriving(d, a->Id);
        d[kQnc] |= 0x10;
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
    }
    EXPECT_EQ(Unasked(), unasked + 2);
    EXPECT_EQ(a->KeepaliveRcvTicks.load(), 7U);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(ca[i].RxPackets, received[i]) << i;
        EXPECT_EQ(ca[i].RxCtrlPackets, 1U) << i;
    }

    TestConn v1(142, false);
    Ready(v1, 0);
    v1->ProtoVersion = 1;
    s_Sent.clear();
    EXPECT_EQ(QN_ConnPingRequestSend(v1.C.get()), 0);
    EXPECT_TRUE(s_Sent.empty()) << "version 1 has no simulated-user keepalive";
}

// Each engine tunnel's loss, which its simulated-user keep-alives measure, is measured anew when
// the connection comes up, as the connection's is: over a path that loses nothing, the first
// sample reads no loss, whether the tunnel's counts held what came before it had the tunnel (3 of
// the peer's datagrams) or the peer started anew after an outage (its count back at 0).
TEST_F(SiteDataTest, AnEngineTunnelsLossIsMeasuredAnewWhenItsConnectionComesUp)
{
    const struct {
        const char *What;
        uint32_t BaseSend, BaseRecv, PeerSent, Received;
    } rows[] = {
        {"3 of the peer's datagrams came before this end had the tunnel", 0, 0, 50, 47},
        {"the peer started anew after an outage", 5000, 5000, 0, 5000},
    };
    uint32_t label = 290;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        TestConn a(label++, false, QNCONN_STATE_CONNECTED), p(label++, true);
        Ready(a, 0);
        Ready(p, 0);
        QN_CONN_LTT_COUNTERS *ct = QN_ConnLttCounters(a->LttSet);
        for (uint32_t i = 0; i < 2; i++) {
            ct[i].LossBaseSend = r.BaseSend;
            ct[i].LossBaseRecv = r.BaseRecv;
            ct[i].RxPackets = r.Received;
            ct[i].Sla.Flags = 0;
        }
        QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
        (void)QNCon_StateUpdate(a.C.get(), QNCONN_STATE_UP);
        ASSERT_EQ(a.State(), QNCONN_STATE_UP);
        // The passive end's echo of each tunnel's keep-alive, carrying the peer's count Sent for
        // the tunnel.
        auto exchange = [&](uint32_t Sent) {
            s_Sent.clear();
            ASSERT_EQ(QN_ConnPingRequestSend(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 2U);
            const std::vector<std::vector<uint8_t>> sent = s_Sent;
            s_Sent.clear();
            for (const auto &d : sent)
                EXPECT_EQ(QN_ConnRx(Received(Arriving(d, p->Id))), 0);
            ASSERT_EQ(s_Sent.size(), 2U) << "echoed on each tunnel";
            const std::vector<std::vector<uint8_t>> echoes = s_Sent;
            s_Sent.clear();
            for (auto d : echoes) {
                d = Arriving(d, a->Id);
                d[kQnc] |= 0x10;
                PutBe32(&d[d.size() - QN_QNC_CTRL_HDR_LEN + 4], Sent);
                EXPECT_EQ(QN_ConnRx(Received(d)), 0);
            }
        };
        exchange(r.PeerSent);
        for (uint32_t i = 0; i < 2; i++) {
            ASSERT_EQ(ct[i].RxPackets, r.Received + 1U) << i;
            ct[i].RxPackets += 150;
        }
        exchange(r.PeerSent + 1 + 150);
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(ct[i].LossBaseSend, r.PeerSent + 1 + 150) << "a sample was taken on tunnel " << i;
            EXPECT_EQ(ct[i].Sla.ConnLossRate, 0) << i;
        }
        s_Sent.clear();
    }
}

// Only a datagram with the tunnel's own addresses and ports is taken for a keepalive: one from
// another address or port is user traffic for the pipeline, and one too short to hold its control
// header is dropped and counted, changing nothing.
TEST_F(SiteDataTest, OnlyTheTunnelsOwnDatagramIsTakenForASimulatedUserKeepalive)
{
    TestConn a(143, false);
    TestConn p(144, true);
    Ready(a, 0);
    Ready(p, 0);
    QN_ENG_LTT_CFG *s = p->LttSet;
    const QN_LTT_TUN_INFO &en = s->Entry[s->TcpTunNum];
    QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(s)[s->TcpTunNum];
    const uint32_t other = htonl(HostIp("172.16.9.9"));
    struct Row {
        const char *What;
        std::vector<uint8_t> Inner;
        bool Delivered;
        uint64_t RxCtrl;
        uint64_t InvalLen;
    } rows[] = {
        {"the tunnel's own", TunnelUdp(s->PeerIp4, s->LocalIp4, en.DstPort, en.SrcPort, QN_QNC_CTRL_HDR_LEN), false, 1,
         0},
        {"another source", TunnelUdp(other, s->LocalIp4, en.DstPort, en.SrcPort, QN_QNC_CTRL_HDR_LEN), true, 0, 0},
        {"another port", TunnelUdp(s->PeerIp4, s->LocalIp4, en.DstPort + 1, en.SrcPort, QN_QNC_CTRL_HDR_LEN), true, 0,
         0},
        {"too short", TunnelUdp(s->PeerIp4, s->LocalIp4, en.DstPort, en.SrcPort, 10), false, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        ct.RxCtrlPackets = 0;
        const uint64_t inval = g_QnConnRxStats.rx_inval_len_drop.load();
        s_Sent.clear();
        s_Delivered.clear();
        ASSERT_EQ(QN_ConnTx(LanPacket(r.Inner), a->Id, 0, 0), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> wire = s_Sent[0];
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(Arriving(wire, p->Id))), 0);
        EXPECT_EQ(s_Delivered.size(), r.Delivered ? 1U : 0U);
        EXPECT_EQ(ct.RxCtrlPackets, r.RxCtrl);
        EXPECT_EQ(s_Sent.size(), r.RxCtrl) << "only a keepalive is echoed";
        EXPECT_EQ(g_QnConnRxStats.rx_inval_len_drop.load() - inval, r.InvalLen);
    }
}

// What leaves a tunnel carries the hash index of its own addresses and ports, the same both
// ways; a frame without an IP layer is hashed by its MAC addresses.
TEST_F(SiteDataTest, PacketsOutOfATunnelAreHashedByWhatTheyCarry)
{
    TestConn a(145, false);
    TestConn p(146, true);
    Ready(a, 0);
    Ready(p, 0);
    const std::vector<uint8_t> inner = InnerIp("hash me");
    s_DeliveredHash.clear();
    ASSERT_EQ(QN_ConnTx(LanPacket(inner), a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    EXPECT_EQ(QN_ConnRx(Received(Arriving(s_Sent[0], p->Id))), 0);
    ASSERT_EQ(s_DeliveredHash.size(), 1U);
    QN_OPAQUE_PACKET *fwd = LanPacket(inner);
    fwd->EnvPacket.L4Proto = 17;
    QN_OPAQUE_PACKET *rev = LanPacket(inner);
    rev->EnvPacket.L4Proto = 17;
    uint8_t *ip = rev->EnvPacket.Data;
    std::swap_ranges(ip + 12, ip + 16, ip + 16);
    std::swap_ranges(ip + 20, ip + 22, ip + 22);
    EXPECT_EQ(QN_ConnPktHash(fwd), 0);
    EXPECT_EQ(QN_ConnPktHash(rev), 0);
    EXPECT_TRUE(QN_OpaquePacketHashIdxFlag(fwd));
    EXPECT_EQ(fwd->HashIdxWord, rev->HashIdxWord) << "both directions meet one engine tunnel";
    QN_5TUPLE t;
    QN_NetIoGet5TupleFromPkt(fwd, &t);
    EXPECT_EQ(QN_OpaquePacketHashIdx(fwd), QN_DoCalcToeplitzHashBy4Tuple(&t) & 0x7FFFFFFFU);
    EXPECT_TRUE((s_DeliveredHash[0] & QN_OPAQUE_PACKET_HASH_IDX_FLAG) != 0) << "the receive road hashes";
    QN_OpaquePacketDestory(fwd);
    QN_OpaquePacketDestory(rev);

    // A frame without an IP layer: its MAC addresses.
    std::vector<uint8_t> frame(60, 0);
    for (int i = 0; i < 12; i++)
        frame[i] = static_cast<uint8_t>(i + 1);
    QN_OPAQUE_PACKET *l2 = LanPacket(frame);
    l2->EnvPacket.L3Offset = static_cast<uint16_t>(l2->EnvPacket.L2Offset + l2->L2Len);
    EXPECT_EQ(QN_ConnPktHash(l2), 0);
    EXPECT_EQ(QN_OpaquePacketHashIdx(l2), QN_DoCalcToeplitzHashMac(&frame[6], &frame[0]) & 0x7FFFFFFFU);
    QN_OpaquePacketDestory(l2);
}

// A connection whose WAN interface has gone down is taken DOWN by the first packet sent into it,
// with the interface-down notice; the packet is dropped.
TEST_F(SiteDataTest, APacketIntoAConnectionWhoseWanIsDownTakesItDown)
{
    TestConn a(147, false);
    Ready(a, 0);
    ASSERT_EQ(QN_ConnTx(LanPacket(InnerIp("up")), a->Id, 0, 0), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    QN_CONF_IF *c = new QN_CONF_IF;
    memset(c, 0, sizeof(*c));
    strncpy(c->CommConf.IfName, "eth9", sizeof(c->CommConf.IfName) - 1);
    c->CommConf.IpMulti.IpCnt = 1;
    c->CommConf.IpMulti.Ip[0] = HostIp("10.212.0.1");
    c->CommConf.IpMulti.Mask[0] = 30;
    c->Mtu = 1500;
    c->State = QN_CONF_IF_STATE_DOWN;
    ASSERT_EQ(QN_IfConf(c), 0);
    delete c;
    s_Sent.clear();
    s_Notices.clear();
    EXPECT_EQ(QN_ConnTx(LanPacket(InnerIp("down")), a->Id, 0, 0), -1);
    EXPECT_TRUE(s_Sent.empty());
    EXPECT_EQ(a.State(), QNCONN_STATE_DOWN);
    const auto n = NoticesOf(a->Id);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back().first, QNC_NOTIFY_CONN_PHY_IF_DOWN);
    EXPECT_EQ(n.back().second, a->NotifySeq.load());
}

// An IKE message leaves on the connection's first link behind its 4-byte length head and the
// header of next header 67. A message the head cannot describe, or a connection without its
// link, sends nothing.
TEST_F(SiteConnTest, IkeMessagesLeaveOnTheFirstLinkWithTheirLengthHead)
{
    TestConn a(148, false, QNCONN_STATE_UP);
    const std::vector<uint8_t> msg = {'i', 'k', 'e', ' ', 'm', 's', 'g'};
    ASSERT_EQ(QN_ProtIkeMsgSend(a.C.get(), msg.data(), static_cast<uint32_t>(msg.size())), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> &d = s_Sent[0];
    EXPECT_EQ(d[kQnc + 4], QN_QNC_NH_IKE);
    const size_t ike = kQnc + QN_QNC_HDR_LEN;
    ASSERT_GE(d.size(), ike + 4 + msg.size());
    EXPECT_EQ((d[ike] | (d[ike + 1] << 8)) >> 4, static_cast<int>(msg.size() + 4));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + static_cast<long>(ike + 4), d.end()), msg);
    EXPECT_EQ(a->Stats.TxPackets, 1U);
    EXPECT_EQ(a->Stats.TxBytes, msg.size() + 42U);

    s_Sent.clear();
    std::vector<uint8_t> big(QN_QNC_IKE_MSG_MAX, 0);
    EXPECT_EQ(QN_ProtIkeMsgSend(a.C.get(), big.data(), static_cast<uint32_t>(big.size())), -EINVAL);
    a->FirstLinkId.store(99);
    const uint64_t noLink = Stat(&QN_CONN_TUNNEL_STATS::tx_conn_no_link_drop);
    EXPECT_EQ(QN_ProtIkeMsgSend(a.C.get(), msg.data(), static_cast<uint32_t>(msg.size())), QN_ERR_NOLINK);
    EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::tx_conn_no_link_drop), noLink + 1);
    EXPECT_TRUE(s_Sent.empty());
}

// The label-switch table is the net's: found through it while the net lives, gone with it.
TEST_F(SiteConnTest, TheLabelSwitchTableBelongsToItsNet)
{
    EXPECT_NE(QN_NetLswTblGet(0), nullptr);
    EXPECT_EQ(QN_NetLswTblGet(3), nullptr);
    EXPECT_EQ(QN_LswUpdate(QN_CONN_ID(3, 0, 7), 1, 0, 5), QN_ERR_NONET);
    ASSERT_EQ(QNCon_NetAdd(3, 1, 1), 0);
    EXPECT_NE(QN_NetLswTblGet(3), nullptr);
    EXPECT_EQ(QN_LswUpdate(QN_CONN_ID(3, 0, 7), 1, 0, 5), 0);
    EXPECT_EQ(QN_LswtblInit(3, 1), QN_ERR_NONET) << "one table per net";
    ASSERT_EQ(QNCon_NetDelete(3), 0);
    EXPECT_EQ(QN_NetLswTblGet(3), nullptr);
    EXPECT_EQ(QN_LswtblInit(3, 1), QN_ERR_NONET) << "no table without its net";
}

// A host's stream operations: the close callback hears a deleted link's stream, and the capture's
// info record lists the streams the query knows; without them nothing is called.
std::vector<uint8_t> s_Closed;
void StreamClose(uint8_t Id)
{
    s_Closed.push_back(Id);
}

TEST_F(SiteConnTest, RegisteredStreamOperationsHearOfDeletedLinks)
{
    QN_LINK_STREAM_OPS ops = {};
    ops.Close = StreamClose;
    QN_LinkStreamFuncRegister(&ops);
    s_Closed.clear();
    AddLink(6);
    QN_LINK *l = QN_LinkGet(0, 6);
    ASSERT_NE(l, nullptr);
    l->StreamId = 4;
    QN_LinkPut(l);
    ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    EXPECT_EQ(s_Closed, std::vector<uint8_t>({4}));
    AddLink(6);
    ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    EXPECT_EQ(s_Closed.size(), 1U) << "a link of no stream";
    QN_LinkStreamFuncRegister(nullptr);
    AddLink(6);
    l = QN_LinkGet(0, 6);
    l->StreamId = 5;
    QN_LinkPut(l);
    ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    EXPECT_EQ(s_Closed.size(), 1U) << "nothing registered";
}

// A keep-alive's key-update element names key stamps, not its sender's configuration: the stamp in
// its extension's header (the sender's when it sent it) never moves an end's own. A path change
// started at the active end (stamp 100 to 104) while a keep-alive of the stamp before is on the way
// completes whichever way the two cross: the echo of that keep-alive, answered before the
// passive end took the change, reaching the active end before the change's reply; and the
// keep-alive reaching the passive end only after the change's request. After both, each end keeps
// 104 through the keep-alives that follow, and neither goes DOWN. Beside them the same change
// with a passive end of an earlier build (no trailer on its echoes and replies), and in version 1,
// which carries no extension. Suite 1 with key updates on (its version-2 keep-alives carry the
// element).
TEST_F(SiteDataTest, AKeepalivesKeyUpdateElementLeavesAPathChangeUnderWayAsItIs)
{
    QN_RcuBarrier();
    uint32_t label = 620;
    const struct Row {
        const char *What;
        bool EchoFirst;      // the keep-alive reaches the passive end before the request
        bool EarlierPassive; // the passive end's answers without this build's trailer
        uint8_t Version;
    } rows[] = {
        {"the echo of the stamp before reaches the active end before the reply", true, false, 2},
        {"the keep-alive of the stamp before reaches the passive end after the request", false, false, 2},
        {"a passive end of an earlier build", true, true, 2},
        {"version 1, which carries no extension", true, false, 1},
        {"version 1, a passive end of an earlier build", true, true, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.What);
        TestConn a(label++, false), p(label++, true);
        Ready(a, 1);
        Ready(p, 1);
        QN_ConnCryptoSetKeyUpdate(a->Crypto, true);
        QN_ConnCryptoSetKeyUpdate(p->Crypto, true);
        TunnelsEnd end{{&a, &p}};
        LinkUp(5);
        g_ConnSecondTicks.store(0);
        const uint8_t v = row.Version;
        UpAt(p, v, 1, 3);
        UpAt(a, v, 1, 3);
        auto toActive = [&](const std::vector<uint8_t> &D) { return row.EarlierPassive ? Untrailed(D) : D; };
        // A path message one end sent as the other receives it.
        auto across = [&](const std::vector<uint8_t> &D, uint8_t NextHdr, bool FromPassive, uint32_t To) {
            if (v == 1)
                return KaAcross(D, To, FromPassive, 1, false);
            std::vector<uint8_t> d = FromPeer(D, NextHdr, FromPassive, To);
            PutBe32(&d[kQnc + 8], To);
            return d;
        };
        bool hold = false;
        std::vector<uint8_t> ka;
        Road r(a.C.get(), p.C.get(), v, [&](bool ToPassive, const std::vector<uint8_t> &D) {
            if (ToPassive && hold && ka.empty() && Road::IsKeepalive(D)) {
                ka = D;
                return true;
            }
            if (!ToPassive && row.EarlierPassive) {
                EXPECT_EQ(QN_ConnRx(Received(KaAcross(Untrailed(D), a->Id, true, v, false))), 0);
                return true;
            }
            return false;
        });
        r.Run(3);
        ASSERT_EQ(a.State(), QNCONN_STATE_UP);
        ASSERT_EQ(p.State(), QNCONN_STATE_UP);
        hold = true;
        while (ka.empty() && r.Second() < 10)
            r.Step(100);
        ASSERT_FALSE(ka.empty()) << "a keep-alive of the stamp before, on the way";
        ASSERT_TRUE(Road::IsKeepalive(ka));
        // The controller's change: the same path, the next stamp.
        {
            QN_SpinGuard g(&a->PathLock);
            a->NewPath[0] = 5;
            a->TimeStamp = 104;
            a->ProbeStartTime.store(QN_ConnNowMs());
            a->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
        }
        s_Sent.clear();
        ASSERT_EQ(QN_ConnPathChangeRequestSend(a.C.get()), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        const std::vector<uint8_t> req = across(s_Sent[0], QN_QNC_NH_PATHCHG_REQUEST, false, p->Id);
        s_Sent.clear();
        auto passiveGets = [&](const std::vector<uint8_t> &D) {
            EXPECT_EQ(QN_ConnRx(Received(D)), 0);
            EXPECT_EQ(s_Sent.size(), 1U) << "answered";
            std::vector<uint8_t> out = s_Sent.empty() ? std::vector<uint8_t>{} : s_Sent[0];
            s_Sent.clear();
            return out;
        };
        std::vector<uint8_t> echo, reply;
        if (row.EchoFirst) {
            echo = passiveGets(KaAcross(ka, p->Id, false, v, false));
            reply = passiveGets(req);
        } else {
            reply = passiveGets(req);
            echo = passiveGets(KaAcross(ka, p->Id, false, v, false));
        }
        ASSERT_FALSE(echo.empty());
        ASSERT_FALSE(reply.empty());
        // The passive end takes the change's stamp from its extension (version 1 carries none).
        const uint64_t taken = v == 2 ? 104U : 100U;
        EXPECT_EQ(p->TimeStamp, taken) << "the passive end keeps the stamp of the change it took";
        EXPECT_EQ(p->PathTimeStamp, 104U);
        EXPECT_EQ(QN_ConnRx(Received(KaAcross(toActive(echo), a->Id, true, v, false))), 0);
        EXPECT_EQ(a->TimeStamp, 104U) << "the active end keeps the stamp of its change";
        EXPECT_EQ(QN_ConnRx(Received(across(toActive(reply), QN_QNC_NH_PATHCHG_REPLY, true, a->Id))), 0);
        EXPECT_EQ(a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0) << "the change completed";
        const std::vector<std::pair<uint8_t, uint32_t>> told = NoticesOf(a->Id);
        EXPECT_TRUE(!told.empty() && told.back().first == QNC_NOTIFY_CONN_PATH_CHANGE_OK) << "and is told";
        r.Run(6);
        EXPECT_EQ(a->TimeStamp, 104U);
        EXPECT_EQ(p->TimeStamp, taken);
        EXPECT_EQ(r.DownA, 0);
        EXPECT_EQ(r.DownP, 0);
        s_Sent.clear();
    }
}

// A restarted active end's first keep-alive, whose MAC is right but whose life its passive end has
// not taken, is answered (untaken, with the cookie its next keep-alive carries back) from the
// budget only a right MAC spends: 2,100 keep-alives a second without a MAC in the active end's
// exact source, which spend the connection's ceiling of 2,048, leave it answered (before: refused
// and counted rx_conn_ka_limit_drop, so that the restarted end never learnt the cookie while the
// flood lasted). Both versions.
TEST_F(SiteDataTest, ARestartedActiveEndsFirstKeepaliveWithItsMacIsAnsweredUnderAFlood)
{
    QN_RcuBarrier(); // version 1 finds link 5 by its outer addresses
    uint32_t label = 480, rng = 0x2545F491U;
    for (uint8_t version : {2, 1}) {
        for (bool flood : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (flood ? " under the flood" : " no flood"));
            crypto_ = EspConf(3);
            TestConn p(label++, true, QNCONN_STATE_CONNECTED);
            Ready(p, 3);
            TunnelsEnd end{{&p}};
            p->ProtoVersion = version;
            QN_ConnCryptoSetKeyUpdate(p->Crypto, true);
            LinkUp(5);
            g_ConnSecondTicks.store(1);
            QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
            (void)QNCon_StateUpdate(p.C.get(), QNCONN_STATE_UP);
            KeyedPeer k(crypto_, p->Id); // the active end started anew: a life the passive end never took
            auto keepalive = [&]() {
                Ka a;
                a.Version = version;
                a.FromPassive = false;
                a.Stamp = Random64(&rng);
                a.Sent = 1000;
                return KaDatagram(p->Id, a);
            };
            if (flood) {
                const std::vector<uint8_t> forged = keepalive();
                for (uint32_t i = 0; i < QN_CONN_KA_PER_SEC + 52; i++)
                    EXPECT_EQ(QN_ConnRx(Received(forged)), 0);
            }
            s_Sent.clear();
            const uint64_t limited = g_ConnTunnelStats.rx_conn_ka_limit_drop.load();
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(keepalive(), QN_CTL_KEEPALIVE))), 0);
            EXPECT_EQ(g_ConnTunnelStats.rx_conn_ka_limit_drop.load(), limited) << "refused for the ceiling";
            ASSERT_EQ(s_Sent.size(), 1U) << "its echo";
            QN_CTL_TRAILER t;
            EXPECT_TRUE(k.Open(s_Sent[0], &t)) << "the echo's MAC";
            EXPECT_TRUE(QN_CtlTrailerUntaken(&t));
            EXPECT_NE(t.Cookie, 0U) << "the cookie its next keep-alive carries back";
            s_Sent.clear();
        }
    }
}

// Copies of an earlier life's keep-alives (their MAC is right: the active end's own, kept by a host
// once on the path before that end restarted) spend nothing the active end's own keep-alives need:
// the active end, started anew, learns the cookie and is taken; then each second 100 such copies
// arrive before its keep-alive. Its keep-alive is believed and echoed every second (before: the
// copies, answered from the budget only a right MAC spends, spent what its fresh keep-alives draw
// on, which were refused and counted rx_conn_ka_limit_drop). Both versions, beside the same
// seconds without the copies.
TEST_F(SiteDataTest, KeptCopiesOfAnEarlierLifesKeepalivesLeaveTheActiveEndsOwnBelieved)
{
    QN_RcuBarrier();
    uint32_t label = 490, rng = 0x1234567U;
    for (uint8_t version : {2, 1}) {
        for (bool replay : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (replay ? " replayed" : " control"));
            crypto_ = EspConf(3);
            TestConn p(label++, true, QNCONN_STATE_CONNECTED);
            Ready(p, 3);
            TunnelsEnd end{{&p}};
            p->ProtoVersion = version;
            QN_ConnCryptoSetKeyUpdate(p->Crypto, true);
            LinkUp(5);
            g_ConnSecondTicks.store(1);
            QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
            (void)QNCon_StateUpdate(p.C.get(), QNCONN_STATE_UP);
            uint32_t sent = 1000;
            auto keepalive = [&](uint32_t Cookie) {
                Ka a;
                a.Version = version;
                a.FromPassive = false;
                a.Stamp = Random64(&rng);
                a.Sent = ++sent;
                std::vector<uint8_t> d = KaDatagram(p->Id, a);
                PutBe32(&d[version == 2 ? kQnc + 12 + 12 : kQnc + 8 + 4], Cookie);
                return d;
            };
            std::vector<std::vector<uint8_t>> kept;
            {
                KeyedPeer before(crypto_, p->Id); // the active end's life before it restarted
                for (int i = 0; i < 8; i++)
                    kept.push_back(before.Seal(keepalive(0), QN_CTL_KEEPALIVE));
            }
            KeyedPeer k(crypto_, p->Id);
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(k.Seal(keepalive(0), QN_CTL_KEEPALIVE))), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            QN_CTL_TRAILER t;
            ASSERT_TRUE(k.Open(s_Sent[0], &t));
            ASSERT_NE(t.Cookie, 0U);
            k.Cookie = t.Cookie;
            int believed = 0;
            for (uint8_t second = 2; second < 8; second++) {
                g_ConnSecondTicks.store(second);
                g_ConnSeconds.store(second);
                if (replay) {
                    for (int i = 0; i < 100; i++)
                        EXPECT_EQ(QN_ConnRx(Received(kept[static_cast<size_t>(i) % kept.size()])), 0);
                }
                s_Sent.clear();
                const uint64_t limited = g_ConnTunnelStats.rx_conn_ka_limit_drop.load();
                EXPECT_EQ(QN_ConnRx(Received(k.Seal(keepalive(t.Cookie), QN_CTL_KEEPALIVE))), 0);
                QN_CTL_TRAILER e;
                believed += g_ConnTunnelStats.rx_conn_ka_limit_drop.load() == limited && s_Sent.size() == 1 &&
                            k.Open(s_Sent[0], &e) && !QN_CtlTrailerUntaken(&e);
            }
            EXPECT_EQ(believed, 6) << "seconds the active end's own keep-alive was believed";
            s_Sent.clear();
        }
    }
}
