// Requests that ask for nothing new and answers the state no longer waits for, at both ends and
// both versions: a repeated probe or path-change request is answered again and only received, one
// of the taken stamp naming another path is refused; a late answer counts as received only bound
// by its MAC; a peer seen answering with this build's trailer is believed only by count. And the
// label-switch entries of every net age out.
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
#include "tests/qnconn/dp_world.h"

namespace {

std::vector<std::vector<uint8_t>> s_Sent; // IP datagrams handed to the WAN
uint64_t s_NowMs = 1000000;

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

int ArmRecorder(QN_TIMER_S *, uint64_t)
{
    return 0;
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
    if (Reflect && D.size() > e2 + 48 && D[e2] == 2) {
        std::swap_ranges(D.begin() + static_cast<long>(e2 + 8), D.begin() + static_cast<long>(e2 + 12),
                         D.begin() + static_cast<long>(e2 + 12));
        std::swap_ranges(D.begin() + static_cast<long>(e2 + 16), D.begin() + static_cast<long>(e2 + 32),
                         D.begin() + static_cast<long>(e2 + 32));
    }
    return D;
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

// A version-1 connection message: Cmd, HdrLen words, LinkNum and HopIdx, the time stamp, path
// links, and an MTU of Mtu.
std::vector<uint8_t> V1Msg(uint8_t Cmd, uint8_t HdrLen, uint8_t LinkNum, uint8_t HopIdx, uint64_t Ts,
                           std::vector<uint32_t> Path = {}, uint16_t Mtu = 1500)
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
        m[40] = static_cast<uint8_t>(Mtu >> 8);
        m[41] = static_cast<uint8_t>(Mtu);
    }
    return m;
}

// The outer ports of a link the tests add: this end's and the peer's (link 5: 4000 and 5000).
std::pair<uint16_t, uint16_t> PortsOf(uint32_t Link)
{
    return Link == 5 ? std::make_pair<uint16_t, uint16_t>(4000, 5000)
                     : std::make_pair(static_cast<uint16_t>(4100 + Link), static_cast<uint16_t>(5100 + Link));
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

// The IP total length and UDP length of a captured or made datagram, after its size changed.
void FixLengths(std::vector<uint8_t> &D)
{
    D[2] = static_cast<uint8_t>(D.size() >> 8);
    D[3] = static_cast<uint8_t>(D.size());
    D[24] = static_cast<uint8_t>((D.size() - 20) >> 8);
    D[25] = static_cast<uint8_t>(D.size() - 20);
}

// Where a datagram's connection message ends (this build's trailer follows).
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

// The trailer of a datagram this end sent (its count; no MAC checked).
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

// A keep-alive one end sent as the other receives it; an earlier build's active end (Earlier) sends
// 0 where the cookie goes.
std::vector<uint8_t> KaAcross(std::vector<uint8_t> D, uint32_t To, bool FromPassive, uint8_t Version,
                              bool Earlier = false)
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

// The other end of a connection, played by the test: it seals what it sends with this build's
// trailer (a life and count of its own, what it answers, the cookie it carries back, a MAC under
// the connection's keys when asked) and checks the trailer of what it gets.
struct KeyedPeer {
    QN_CONN_CRYPTO Crypto;
    QN_CTL_SENDER Sender;
    uint32_t Id;
    uint32_t Cookie = 0;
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
        if (Count != nullptr)
            *Count = t.Count;
        if (Mac) {
            uint8_t canon[QN_CTL_MSG_MAX];
            const bool v2 = (D[kQnc] >> 5) == 2;
            const uint32_t n = v2 ? QN_CtlCanonV2(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon)
                                  : QN_CtlCanonV1(&D[kQnc], static_cast<uint32_t>(end - kQnc), canon);
            t.Flags = QN_CTL_F_MAC;
            QN_RcuReadGuard rg;
            EXPECT_TRUE(QN_CtlMacOf(&Crypto, 0, Id, canon, n, &t, t.Mac));
        }
        D.resize(end + QN_CTL_TRAILER_LEN);
        QN_CtlTrailerPut(&D[end], &t);
        FixLengths(D);
        return D;
    }
    // The trailer of a datagram the connection sent; true when its MAC is right.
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

// A connection published in the id table as the decode leaves it (link 5, stamp 100).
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

// Ends the test engine's tunnels of connections made ready when it goes, before the connections.
struct TunnelsEnd {
    std::vector<TestConn *> Conns;
    ~TunnelsEnd()
    {
        for (TestConn *c : Conns)
            qntest::EngineDoubleDelete((*c)->LttSet);
    }
};

uint64_t Stat(std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*C)
{
    return (g_ConnTunnelStats.*C).load();
}

uint64_t Refused()
{
    return Stat(&QN_CONN_TUNNEL_STATS::rx_conn_probe_drop);
}

// One site (10.212.0.1 on eth9) with link 5 toward the POP 10.212.0.2, net 0, on a driven clock.
class ConnRepeatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(qndp::SuiteUp("conn_repeat_test")); }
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
        for (std::atomic<uint64_t> *p = &g_ConnTunnelStats.rx_HA_backup_drop; p <= &g_ConnTunnelStats.tx_xmit_drop; p++)
            p->store(0);
        AddLink(5);
        saved_ = QN_NetIoUpcalls();
        mine_ = *saved_;
        mine_.DpProcess = Deliver;
        QN_NetIoUpcallsSet(&mine_);
        QN_ConnEngineInSet(qntest::EngineDoubleIn);
        QN_RcuBarrier(); // link 5 is found by its outer addresses one grace period after its peer is set
    }
    void TearDown() override
    {
        for (auto &c : cryptos_)
            QN_ConnCryptoRelease(c.get());
        QN_RcuBarrier();
        QN_NetIoUpcallsSet(saved_);
        QN_ConnEngineInSet(nullptr);
        g_OrchConnected.store(0);
        QN_ConnTimerArmSet(nullptr);
        QN_LswClockSet(nullptr);
        QN_ConnClockSet(nullptr);
        QN_DirectNotifyFuncSet(nullptr);
        QN_NetIoPacketRegOutPutFunc(nullptr);
        qndp::Down(1);
    }

    // An initiator link toward the POP 10.212.0.2 (site 77), on ports 4000 and 5000.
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
    // An initiator link to the peer site's own host (customer 9, site 42) at 10.212.0.2, on ports
    // of its own (PortsOf).
    static void AddSiteLink(uint32_t Id)
    {
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.Type = QN_CONF_LINK_IP_TYPE_CPE;
        e.CustomerId = 9;
        e.SiteId = 42;
        e.Ip4Addr = HostIp("10.212.0.2");
        e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
        uint8_t ack = 0;
        ASSERT_EQ(QN_CpeTblIfAdd(&e, &ack), 0);
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, 0, Id);
        c.Flags = static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2C << QN_CONF_LINK_TYPE_SHIFT);
        c.PeerSiteId = 42;
        c.PeerCustomerId = 9;
        c.WanId = 1;
        c.LocalSitePort = PortsOf(Id).first;
        c.PeerSitePort = PortsOf(Id).second;
        c.ProtoVersion = 2;
        c.KeepaliveInterval = 1;
        c.KeepaliveTimeout = 5;
        ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    }
    // Initiator link Id asks its peer and takes the peer's reply: the link is UP.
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
    // Makes the connection UP with established tunnels, a label-switch entry toward its peer over
    // link 5, and, for a suite, keys of EspConf.
    void Ready(TestConn &C, uint32_t Suite)
    {
        QN_CONN *c = C.C.get();
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, QN_ConnIsMaster(c));
        ASSERT_EQ(qntest::EngineDoubleCreate(c->LttSet, c->Id), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 0, c->Passive ? 5 : 0), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 1, c->Passive ? 0 : 5), 0);
        Keys(C, Suite);
    }
    // The connection's keys of Suite (none for 0).
    void Keys(TestConn &C, uint32_t Suite)
    {
        C->CryptoSuite = Suite;
        if (Suite == 0)
            return;
        const QN_CONF_CRYPTO conf = EspConf(Suite);
        cryptos_.emplace_back(new QN_CONN_CRYPTO());
        ASSERT_EQ(QN_ConnCryptoCreate(0, cryptos_.back().get(), &conf, C->Passive ? 1 : 0, 0), 0);
        C->Crypto = cryptos_.back().get();
    }
    const QN_NETIO_UPCALLS *saved_ = nullptr;
    QN_NETIO_UPCALLS mine_;
    std::vector<std::unique_ptr<QN_CONN_CRYPTO>> cryptos_;
};

// The request an active end of this build sends its passive end ConnId, as it arrives over link 5
// without a trailer: version 2 that of a real active end (its parameter extension names Suite),
// version 1 built; asking for Mtu (and, version 2, the TOS Tos), its stamp 100, its path link 5.
class ConnRepeatRequestTest : public ConnRepeatTest {
protected:
    std::vector<uint8_t> Request(uint8_t Version, uint8_t NextHdr, uint32_t ConnId, uint16_t Mtu, uint8_t Tos)
    {
        if (Version == 1) {
            const uint8_t cmd =
                NextHdr == QN_QNC_NH_PROBE_REQUEST ? QN_V1_CMD_PROBE_REQUEST : QN_V1_CMD_PATHCHG_REQUEST;
            return V1FromPeer(0x2A, ConnId, V1Msg(cmd, 11, 1, 0, 100, {5}, Mtu));
        }
        if (base_.empty()) {
            TestConn other(999, false);
            Ready(other, suite_);
            TunnelsEnd end{{&other}};
            QN_ConnModeStateSet(other.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
            s_Sent.clear();
            EXPECT_EQ(_QNCon_StateToProbe(other.C.get()), 0);
            EXPECT_EQ(s_Sent.size(), 1U);
            if (s_Sent.empty())
                return {};
            base_ = Untrailed(s_Sent[0]);
            s_Sent.clear();
        }
        std::vector<uint8_t> d = FromPeer(base_, NextHdr, false, ConnId);
        d[kProbe + 2] = static_cast<uint8_t>(Mtu >> 8);
        d[kProbe + 3] = static_cast<uint8_t>(Mtu);
        d[kExt + 16 + 5] = Tos;
        return d;
    }
    void Suite(uint32_t S)
    {
        suite_ = S;
        base_.clear();
    }
    uint32_t suite_ = 0;
    std::vector<uint8_t> base_;
};

// A passive end answers again a request that asks for nothing it does not have, and takes nothing
// of it: a probe request while CONNECTED (its reply was lost) and a path-change request naming the
// path and stamp it took, each asking for another MTU and (version 2) other parameters, are
// answered and counted received, and leave its MTU, parameters, route and state as they were. The
// answer counts as sent only where the request's MAC binds it to the peer (suites 2 to 4), which
// takes every answer so bound; toward a peer without keys, which takes only the answer to the
// request that moved its path or stamp, it does not. The peers: an earlier build and this build
// without keys, and this build with the keys of each suite (its first request of a life drawing
// the cookie). Both versions.
TEST_F(ConnRepeatRequestTest, ARepeatedRequestIsAnsweredAgainAndTakesNothing)
{
    uint32_t label = 600;
    const struct Row {
        const char *What;
        uint8_t NextHdr, Kind;
    } rows[] = {
        {"a probe request while CONNECTED", QN_QNC_NH_PROBE_REQUEST, QN_CTL_PROBE_REQUEST},
        {"a path change naming the path and stamp taken", QN_QNC_NH_PATHCHG_REQUEST, QN_CTL_PATH_REQUEST},
    };
    const struct Peer {
        const char *What;
        uint32_t Suite;
        bool Trailer;
    } peers[] = {
        {"an earlier build without keys", 0, false},
        {"this build without keys", 0, true},
        {"keys of suite 2", 2, true},
        {"keys of suite 3", 3, true},
        {"keys of suite 4", 4, true},
    };
    for (uint8_t version : {2, 1}) {
        for (const Row &r : rows) {
            for (const Peer &peer : peers) {
                SCOPED_TRACE(static_cast<int>(version));
                SCOPED_TRACE(r.What);
                SCOPED_TRACE(peer.What);
                Suite(peer.Suite);
                const bool mac = peer.Suite != 0;
                TestConn p(label++, true, QNCONN_STATE_PROBE);
                p->ProtoVersion = version;
                Keys(p, peer.Suite);
                KeyedPeer k(EspConf(mac ? peer.Suite : 3), p->Id);
                auto send = [&](std::vector<uint8_t> D, uint8_t Kind, uint32_t *Count) {
                    if (peer.Trailer)
                        D = k.Seal(D, Kind, 0, mac, Count);
                    s_Sent.clear();
                    EXPECT_EQ(QN_ConnRx(Received(D)), 0);
                };
                // The probe exchange: the passive end takes its path and stamp.
                const std::vector<uint8_t> take = Request(version, QN_QNC_NH_PROBE_REQUEST, p->Id, 1500, 0);
                ASSERT_FALSE(take.empty());
                if (mac) {
                    send(take, QN_CTL_PROBE_REQUEST, nullptr);
                    ASSERT_EQ(s_Sent.size(), 1U) << "the challenge";
                    QN_CTL_TRAILER c;
                    ASSERT_TRUE(k.Open(s_Sent[0], &c));
                    k.Cookie = c.Cookie;
                }
                send(take, QN_CTL_PROBE_REQUEST, nullptr);
                ASSERT_EQ(p.State(), QNCONN_STATE_CONNECTED);
                ASSERT_EQ(s_Sent.size(), 1U);
                if (r.NextHdr == QN_QNC_NH_PATHCHG_REQUEST)
                    QN_ConnModeStateSet(p.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
                const uint8_t state = p.State();
                const uint16_t mtu = p->QNConnMtu.load();
                const uint32_t tx = p->Stats.TxPackets, rx = p->Stats.RxPackets;
                const uint64_t refused = Refused();

                uint32_t count = 0;
                send(Request(version, r.NextHdr, p->Id, 1300, 7), r.Kind, &count);
                ASSERT_EQ(s_Sent.size(), 1U) << "answered again";
                EXPECT_EQ(p->Stats.RxPackets, rx + 1) << "received";
                EXPECT_EQ(Refused(), refused);
                EXPECT_EQ(p->Stats.TxPackets, tx + (mac ? 1U : 0U)) << "sent only bound by its MAC";
                if (mac) {
                    QN_CTL_TRAILER t;
                    ASSERT_TRUE(k.Open(s_Sent[0], &t));
                    EXPECT_EQ(t.Answers, count) << "bound to it";
                }
                EXPECT_EQ(p->QNConnMtu.load(), mtu) << "its MTU stays";
                EXPECT_EQ(p->Tos, 0) << "its parameters stay";
                EXPECT_EQ(p.State(), state);
                EXPECT_EQ(p->FirstLinkId.load(), 5U);
                uint32_t toActive = 0;
                ASSERT_EQ(QN_LswLinkInfoGet(p->Id, nullptr, &toActive), 0);
                EXPECT_EQ(toActive, 5U) << "its route stays";
                s_Sent.clear();
            }
        }
    }
}

// An active end names one path under a stamp: a path-change request of the stamp the passive end
// took its path with, naming another path (over a link its peer may come by), is nobody's: refused
// and counted (rx_conn_probe_drop), unanswered, the route where it was. The rightful change names
// the new path under a newer stamp and still moves the route (answered on it); its repeat is
// answered again there; a request of the stamp before, naming the path before, is refused. Rows
// in order at one passive end of a peer without keys, both versions.
TEST_F(ConnRepeatRequestTest, APathChangeOfTheTakenStampNamingAnotherPathIsRefused)
{
    AddSiteLink(8); // the peer site's own link
    QN_RcuBarrier();
    uint32_t label = 700;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        Suite(0);
        TestConn p(label++, true, QNCONN_STATE_PROBE);
        p->ProtoVersion = version;
        p->PeerHostId = 42;
        const int32_t configured[1] = {5};
        QN_ConnPeerLinksSet(p.C.get(), configured, 1);
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(Request(version, QN_QNC_NH_PROBE_REQUEST, p->Id, 1500, 0))), 0);
        ASSERT_EQ(p.State(), QNCONN_STATE_CONNECTED);
        Ready(p, 0);
        TunnelsEnd end{{&p}};
        const std::vector<uint8_t> base = version == 2 ? base_ : std::vector<uint8_t>{};
        auto change = [&](uint32_t Link, uint64_t Ts) {
            if (version == 2)
                return PathMsgOver(base, QN_QNC_NH_PATHCHG_REQUEST, p->Id, Link, Ts);
            return Over(V1FromPeer(0x2A, p->Id, V1Msg(QN_V1_CMD_PATHCHG_REQUEST, 11, 1, 0, Ts, {Link})), Link, false);
        };
        const struct Row {
            const char *What;
            uint32_t Link; // the one it names and comes in over
            uint64_t Ts;
            bool Answered;
            uint32_t Route; // afterwards
        } rows[] = {
            {"the taken stamp naming another path", 8, 100, false, 5},
            {"the rightful change: a newer stamp naming it", 8, 101, true, 8},
            {"its repeat", 8, 101, true, 8},
            {"the taken stamp naming the path before", 5, 101, false, 8},
            {"the stamp before naming the path before", 5, 100, false, 8},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.What);
            s_Sent.clear();
            const uint64_t refused = Refused();
            EXPECT_EQ(QN_ConnRx(Received(change(r.Link, r.Ts))), 0);
            EXPECT_EQ(s_Sent.size(), r.Answered ? 1U : 0U);
            if (r.Answered && !s_Sent.empty()) {
                const std::vector<uint8_t> &a = s_Sent.back();
                EXPECT_EQ(static_cast<uint16_t>(a[22] << 8 | a[23]), PortsOf(r.Route).second) << "on the route";
            }
            EXPECT_EQ(Refused(), refused + (r.Answered ? 0 : 1));
            uint32_t toActive = 0;
            ASSERT_EQ(QN_LswLinkInfoGet(p->Id, nullptr, &toActive), 0);
            EXPECT_EQ(p->FirstLinkId.load(), r.Route) << "its path";
            EXPECT_EQ(toActive, r.Route) << "where its packets go";
            EXPECT_EQ(p.State(), QNCONN_STATE_UP);
        }
        s_Sent.clear();
    }
}

// The passive end's answer to the active end's request R (this build's trailer off) for
// connection Id: NextHdr a probe or path-change reply, with the TOS Tos (version 2).
std::vector<uint8_t> AnswerTo(const std::vector<uint8_t> &R, uint8_t Version, uint8_t NextHdr, uint32_t Id,
                              uint8_t Tos = 0)
{
    if (Version == 1) {
        const uint8_t cmd = NextHdr == QN_QNC_NH_PROBE_REPLY ? QN_V1_CMD_PROBE_REPLY : QN_V1_CMD_PATHCHG_REPLY;
        return V1FromPeer(0x2B, Id, V1Msg(cmd, 11, 1, 0, 100, {5}));
    }
    std::vector<uint8_t> d = FromPeer(Untrailed(R), NextHdr, true, Id, true);
    d[kExt + 16 + 5] = Tos;
    return d;
}

// An answer the state no longer waits for (to a repeated probe request once CONNECTED, to a path
// change's repeat once the change is done) is still its peer's when its MAC binds it by count to a
// request of this end: it counts as received, as its peer counted it sent, and moves nothing (no
// state, no parameters, nothing sent). Without a MAC, bound to no request, or answering none, it
// is refused and counts nothing. Toward a peer without keys (an earlier build, or this build's
// trailer without a MAC) such an answer is never believed. Both versions, probe and path change.
TEST_F(ConnRepeatTest, ALateAnswerCountsAsReceivedOnlyBoundByItsMac)
{
    uint32_t label = 800;
    const struct Kind {
        const char *What;
        uint8_t NextHdr, Kind;
    } kinds[] = {
        {"a probe reply", QN_QNC_NH_PROBE_REPLY, QN_CTL_PROBE_REPLY},
        {"a path-change reply", QN_QNC_NH_PATHCHG_REPLY, QN_CTL_PATH_REPLY},
    };
    for (uint8_t version : {2, 1}) {
        for (const Kind &kind : kinds) {
            for (uint32_t suite : {3U, 0U}) {
                SCOPED_TRACE(static_cast<int>(version));
                SCOPED_TRACE(kind.What);
                SCOPED_TRACE(suite);
                TestConn a(label++, false);
                a->ProtoVersion = version;
                Ready(a, suite);
                TunnelsEnd end{{&a}};
                KeyedPeer k(EspConf(3), a->Id);
                k.Cookie = 0xC00C1E5U;
                const bool probe = kind.NextHdr == QN_QNC_NH_PROBE_REPLY;
                // Its request, and its repeat (the answer to the first lost on the way, say).
                s_Sent.clear();
                if (probe) {
                    QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
                    ASSERT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
                    ASSERT_EQ(QN_ConnProbeRequestSend(a.C.get()), 0);
                } else {
                    a->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
                    ASSERT_EQ(QN_ConnPathChangeRequestSend(a.C.get()), 0);
                    ASSERT_EQ(QN_ConnPathChangeRequestSend(a.C.get()), 0);
                }
                ASSERT_EQ(s_Sent.size(), 2U);
                const std::vector<uint8_t> r1 = s_Sent[0], r2 = s_Sent[1];
                const uint32_t c1 = TrailerOf(r1).Count, c2 = TrailerOf(r2).Count;
                ASSERT_NE(c1, c2);
                s_Sent.clear();
                // The answer to the first completes it.
                std::vector<uint8_t> first = AnswerTo(r1, version, kind.NextHdr, a->Id);
                EXPECT_EQ(QN_ConnRx(Received(suite != 0 ? k.Seal(first, kind.Kind, c1) : first)), 0);
                if (probe) {
                    ASSERT_EQ(a.State(), QNCONN_STATE_CONNECTED);
                } else {
                    ASSERT_EQ(a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
                }
                s_Sent.clear();
                const struct Row {
                    const char *What;
                    bool Trailer, Mac;
                    uint32_t Answers;
                    bool Received;
                } keyed[] =
                    {
                        {"without a MAC", true, false, c2, false},
                        {"bound to no request of this end", true, true, c2 + 7, false},
                        {"answering no request", true, true, 0, false},
                        {"a replay of the answer taken", true, true, c1, false},
                        {"bound by its MAC to the repeat", true, true, c2, true},
                    },
                  unkeyed[] = {
                      {"an earlier build's, without a trailer", false, false, 0, false},
                      {"this build's trailer bound by count, without a MAC", true, false, c2, false},
                  };
                const Row *rows = suite != 0 ? keyed : unkeyed;
                const size_t n = suite != 0 ? sizeof(keyed) / sizeof(keyed[0]) : sizeof(unkeyed) / sizeof(unkeyed[0]);
                for (size_t i = 0; i < n; i++) {
                    const Row &r = rows[i];
                    SCOPED_TRACE(r.What);
                    const uint8_t state = a.State();
                    const uint32_t rx = a->Stats.RxPackets, linkRx = [] {
                        QN_LINK *l = QN_LinkGet(0, 5);
                        const uint32_t v = l->Stats.RecvPkts.load();
                        QN_LinkPut(l);
                        return v;
                    }();
                    const uint64_t refused = Refused();
                    std::vector<uint8_t> d = AnswerTo(r2, version, kind.NextHdr, a->Id, 7);
                    if (r.Trailer)
                        d = k.Seal(d, kind.Kind, r.Answers, r.Mac);
                    EXPECT_EQ(QN_ConnRx(Received(d)), 0);
                    EXPECT_EQ(a->Stats.RxPackets, rx + (r.Received ? 1U : 0U));
                    QN_LINK *l = QN_LinkGet(0, 5);
                    EXPECT_EQ(l->Stats.RecvPkts.load(), linkRx + (r.Received ? 1U : 0U)) << "and on its link";
                    QN_LinkPut(l);
                    EXPECT_EQ(Refused(), refused + (r.Received ? 0U : 1U));
                    EXPECT_EQ(a.State(), state) << "it moves nothing";
                    EXPECT_EQ(a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE, 0);
                    EXPECT_EQ(a->Tos, 0) << "nor its parameters";
                    EXPECT_EQ(a->FirstLinkId.load(), 5U);
                    EXPECT_TRUE(s_Sent.empty()) << "and draws nothing";
                    s_Sent.clear();
                }
            }
        }
    }
}

// Two ends of one connection in this process, on the driven clock: each step runs what the timers
// run and carries what each end sent to the other; with EarlierPassive (EarlierActive), the
// passive (active) end's datagrams reach the other without this build's trailer (nor the cookie),
// as an earlier build sends them.
struct Road {
    QN_CONN *A, *P;
    uint8_t Version;
    bool EarlierPassive;
    bool EarlierActive = false;
    uint64_t Ms = 0;
    static bool FromPassive(const std::vector<uint8_t> &D)
    {
        return (D[kQnc] >> 5) == 2 ? (D[kQnc] & 0x10) != 0 : (D[kQnc] & 0x01) != 0;
    }
    void Carry()
    {
        for (int round = 0; round < 4 && !s_Sent.empty(); round++) {
            std::vector<std::vector<uint8_t>> out;
            out.swap(s_Sent);
            for (const auto &d : out) {
                const bool toPassive = !FromPassive(d);
                const bool earlier = toPassive ? EarlierActive : EarlierPassive;
                const std::vector<uint8_t> e = earlier ? Untrailed(d) : d;
                EXPECT_EQ(QN_ConnRx(Received(KaAcross(e, toPassive ? P->Id : A->Id, !toPassive, Version, earlier))), 0);
            }
        }
    }
    void Run(int Seconds)
    {
        for (int i = 0; i < Seconds * 10; i++) {
            Ms += 100;
            s_NowMs += 100;
            if (Ms % 1000 < 100) {
                g_ConnSecondTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() + 1));
                _QN_ConnPerSecondHandle(P);
                _QN_ConnPerSecondHandle(A);
            }
            if (QN_ConnStateOf(A) == QNCONN_STATE_UP)
                _QN_ConnStateTimerFn(&A->StateTimer);
            Carry();
        }
    }
};

// Brings a connection made ready up through the state machine at Version.
void UpAt(TestConn &C, uint8_t Version)
{
    C->ProtoVersion = Version;
    C->KeepaliveInterval = 1;
    C->KeepaliveTimeout = 3;
    QN_ConnModeStateSet(C.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_CONNECTED, true);
    (void)QNCon_StateUpdate(C.C.get(), QNCONN_STATE_UP);
    ASSERT_EQ(C.State(), QNCONN_STATE_UP);
}

// An active end whose peer gives no MAC but answered its keep-alive with this build's trailer (an
// echo only one that saw the keep-alive could send) believes that peer's path-change and probe
// answers only bound by the trailer's count to a request it still awaits: an answer without a
// trailer (which anyone who knows the configuration's stamp could send) and one bound to no request
// are refused, the bound one completes the change, or brings it to CONNECTED. What the peer answers
// with is learnt anew when the connection comes up again (the peer may have started anew as an
// earlier build): the answer without a trailer is then believed by the stamp rule. And an active
// end whose peer is an earlier build (its echoes without a trailer) completes its path change and
// its probe by the stamp rule. Both versions.
TEST_F(ConnRepeatTest, APeerSeenAnsweringWithTrailersIsBelievedOnlyByCount)
{
    uint32_t label = 900;
    const struct Kind {
        const char *What;
        uint8_t NextHdr, Kind;
    } kinds[] = {
        {"a path change", QN_QNC_NH_PATHCHG_REPLY, QN_CTL_PATH_REPLY},
        {"a probe", QN_QNC_NH_PROBE_REPLY, QN_CTL_PROBE_REPLY},
    };
    for (uint8_t version : {2, 1}) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(static_cast<int>(version));
            SCOPED_TRACE(earlier ? "a passive end of an earlier build" : "a passive end of this build");
            TestConn a(label++, false), p(label++, true);
            Ready(a, 0);
            Ready(p, 0);
            TunnelsEnd end{{&a, &p}};
            LinkUp(5);
            g_ConnSecondTicks.store(0);
            UpAt(p, version);
            UpAt(a, version);
            Road road{a.C.get(), p.C.get(), version, earlier};
            road.Run(3);
            ASSERT_EQ(a.State(), QNCONN_STATE_UP);
            s_Sent.clear();
            KeyedPeer k(EspConf(3), a->Id);
            // Its request: a path change while UP; a probe (its connection back to INIT, as a path
            // record replaces it, say).
            auto ask = [&](uint8_t NextHdr) {
                s_Sent.clear();
                if (NextHdr == QN_QNC_NH_PROBE_REPLY) {
                    QN_ConnModeStateSet(a.C.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_INIT, true);
                    EXPECT_EQ(_QNCon_StateToProbe(a.C.get()), 0);
                } else {
                    a->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
                    EXPECT_EQ(QN_ConnPathChangeRequestSend(a.C.get()), 0);
                }
                EXPECT_EQ(s_Sent.size(), 1U);
                std::vector<uint8_t> r = s_Sent.empty() ? std::vector<uint8_t>{} : s_Sent[0];
                s_Sent.clear();
                return r;
            };
            auto done = [&](uint8_t NextHdr) {
                return NextHdr == QN_QNC_NH_PROBE_REPLY ? a.State() == QNCONN_STATE_CONNECTED
                                                        : (a->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) == 0;
            };
            for (const Kind &kind : kinds) {
                SCOPED_TRACE(kind.What);
                const std::vector<uint8_t> req = ask(kind.NextHdr);
                ASSERT_FALSE(req.empty());
                const uint32_t count = TrailerOf(req).Count;
                const std::vector<uint8_t> answer = AnswerTo(req, version, kind.NextHdr, a->Id);
                const struct Row {
                    const char *What;
                    bool Trailer;
                    uint32_t Answers;
                    bool Believed;
                } trails[] =
                    {
                        {"an answer without a trailer", false, 0, false},
                        {"an answer bound to no request", true, count + 7, false},
                        {"the answer bound to its request", true, count, true},
                    },
                  untrailed[] = {
                      {"an earlier build's answer, without a trailer", false, 0, true},
                  };
                const Row *rows = earlier ? untrailed : trails;
                const size_t n = earlier ? 1 : sizeof(trails) / sizeof(trails[0]);
                for (size_t i = 0; i < n; i++) {
                    const Row &r = rows[i];
                    SCOPED_TRACE(r.What);
                    const uint64_t refused = Refused();
                    EXPECT_EQ(QN_ConnRx(Received(r.Trailer ? k.Seal(answer, kind.Kind, r.Answers, false) : answer)), 0);
                    EXPECT_EQ(done(kind.NextHdr), r.Believed);
                    EXPECT_EQ(Refused(), refused + (r.Believed ? 0U : 1U));
                }
            }
            if (earlier)
                continue;
            SCOPED_TRACE("up again, its peer started anew as an earlier build");
            (void)QNCon_StateUpdate(a.C.get(), QNCONN_STATE_UP);
            ASSERT_EQ(a.State(), QNCONN_STATE_UP);
            for (const Kind &kind : kinds) {
                SCOPED_TRACE(kind.What);
                const std::vector<uint8_t> again = ask(kind.NextHdr);
                ASSERT_FALSE(again.empty());
                EXPECT_EQ(QN_ConnRx(Received(AnswerTo(again, version, kind.NextHdr, a->Id))), 0);
                EXPECT_TRUE(done(kind.NextHdr)) << "believed by the stamp rule";
            }
            s_Sent.clear();
        }
    }
}

// Once a passive end's peer carries the cookie of its echoes (which one off the path never sees), a
// path-change request without it is not its peer's: the active end's own request with its trailer
// taken off (as a host anywhere that knows the path stamp could send it) is refused and counted
// (`rx_conn_unbelieved_drop`), unanswered, and moves nothing; the same request carrying the cookie
// is taken and answered. An active end of an earlier build, which never carries the cookie, still
// changes its path without it. Keys of neither end; both versions.
TEST_F(ConnRepeatTest, APathChangeWithoutTheCookieIsRefusedOnceItsPeerCarriesIt)
{
    uint32_t label = 950;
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
            UpAt(p, version);
            UpAt(a, version);
            Road road{a.C.get(), p.C.get(), version, false, earlier};
            road.Run(3);
            ASSERT_EQ(p.State(), QNCONN_STATE_UP);
            s_Sent.clear();
            a->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
            ASSERT_EQ(QN_ConnPathChangeRequestSend(a.C.get()), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            const std::vector<uint8_t> req = version == 2 ? FromPeer(s_Sent[0], QN_QNC_NH_PATHCHG_REQUEST, false, p->Id)
                                                          : KaAcross(s_Sent[0], p->Id, false, version);
            s_Sent.clear();
            const struct Row {
                const char *What;
                bool Trailer, Taken;
            } carries[] =
                {
                    {"without the cookie (its trailer taken off)", false, false},
                    {"carrying the cookie", true, true},
                },
              none[] = {
                  {"an earlier build's, without a trailer", false, true},
              };
            const Row *rows = earlier ? none : carries;
            const size_t n = earlier ? 1 : sizeof(carries) / sizeof(carries[0]);
            for (size_t i = 0; i < n; i++) {
                const Row &r = rows[i];
                SCOPED_TRACE(r.What);
                const uint64_t unbelieved = Stat(&QN_CONN_TUNNEL_STATS::rx_conn_unbelieved_drop);
                const uint32_t rx = p->Stats.RxPackets;
                s_Sent.clear();
                EXPECT_EQ(QN_ConnRx(Received(r.Trailer ? req : Untrailed(req))), 0);
                EXPECT_EQ(s_Sent.size(), r.Taken ? 1U : 0U) << "answered";
                EXPECT_EQ(p->Stats.RxPackets, rx + (r.Taken ? 1U : 0U)) << "received";
                EXPECT_EQ(Stat(&QN_CONN_TUNNEL_STATS::rx_conn_unbelieved_drop), unbelieved + (r.Taken ? 0U : 1U));
                EXPECT_EQ(p.State(), QNCONN_STATE_UP);
                EXPECT_EQ(p->FirstLinkId.load(), 5U);
            }
            s_Sent.clear();
        }
    }
}

// Idle label-switch entries age out in every net's table, not only net 0's: the net this system's
// connections live in is the one the global arguments name. An entry of net 3 unused for 600 s
// goes, a fresh one of net 3 stays, and net 0's table is aged as before.
TEST_F(ConnRepeatTest, IdleSwitchEntriesOfEveryNetAreReclaimed)
{
    ASSERT_EQ(QNCon_NetAdd(3, 1, 1), 0);
    const uint32_t idle3 = QN_CONN_ID(3, 0, 7), fresh3 = QN_CONN_ID(3, 0, 8), idle0 = QN_CONN_ID(0, 0, 9);
    ASSERT_EQ(QN_LswUpdate(idle3, 1, 0, 5), 0);
    ASSERT_EQ(QN_LswUpdate(idle0, 1, 0, 5), 0);
    QN_LswReclaimFn(); // remembers the time
    s_NowMs += 590000;
    ASSERT_EQ(QN_LswUpdate(fresh3, 1, 0, 5), 0);
    s_NowMs += 10000;
    QN_LswReclaimFn();
    EXPECT_EQ(QN_LswLinkInfoGet(idle3, nullptr, nullptr), QN_ERR_NOLABEL) << "600 s unused in net 3";
    EXPECT_EQ(QN_LswLinkInfoGet(fresh3, nullptr, nullptr), 0) << "10 s unused in net 3";
    EXPECT_EQ(QN_LswLinkInfoGet(idle0, nullptr, nullptr), QN_ERR_NOLABEL) << "600 s unused in net 0";
    EXPECT_EQ(QN_LswtblEntryCnt(3), 1U);
    EXPECT_EQ(QN_LswtblEntryCnt(0), 0U);
    ASSERT_EQ(QNCon_NetDelete(3), 0);
}

} // namespace
