// The version-2 tunnel wire and link liveness, on the real link, host and WAN tables: the bytes
// of a link request, the drops of malformed datagrams (one broken field a row), a request and
// reply exchange that brings both ends up with their notices, and the liveness timeline of a
// silent peer with the repetition of its notice until the right acknowledgement.
// link_trust_break_test.cpp builds on this file's fixture alone (QN_PROT_V2_FIXTURE_ONLY leaves its
// tests out).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio.h"
#include "qnconn/qn_global_args.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/ka_cookie_peer.h"
#include "tests/qnconn/dp_world.h"

namespace {

std::mutex s_Lock;
std::vector<std::vector<uint8_t>> s_Sent;          // IP datagrams handed to the WAN
std::vector<QN_CON_STATE_NOTIFY> s_Notices;        // module 2, type 240
std::vector<std::pair<int, uint8_t>> s_SentAtTick; // (tick, next header) of each datagram
int s_Tick = 0;
uint32_t s_HaBackup = 0;

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    {
        std::lock_guard<std::mutex> g(s_Lock);
        const uint8_t *d = Pkt->EnvPacket.Data;
        s_Sent.emplace_back(d, d + Pkt->EnvPacket.DataLen);
        s_SentAtTick.emplace_back(s_Tick, Pkt->EnvPacket.DataLen > 32 ? d[32] : 0);
    }
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

void Notice(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    if (Module != QN_DISPATCH_MOD_QNCONN || Type != QN_CONN_NOTIFY_TYPE_STATE || Size != sizeof(QN_CON_STATE_NOTIFY))
        return;
    std::lock_guard<std::mutex> g(s_Lock);
    s_Notices.resize(s_Notices.size() + 1);
    memcpy(&s_Notices.back(), Info, sizeof(QN_CON_STATE_NOTIFY));
}

uint32_t HaBackup(void)
{
    return s_HaBackup;
}

uint32_t HostIp(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1);
    return ntohl(a.s_addr);
}

// A datagram as packet I/O hands it to the connection layer: data at the IP header.
QN_OPAQUE_PACKET *Received(const std::vector<uint8_t> &Ip)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 64), 0);
    EXPECT_NE(p, nullptr);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = static_cast<uint16_t>(64 + ((Ip[0] >> 4) == 6 ? 40 : 20));
    p->OrigPktL3Size = static_cast<uint32_t>(Ip.size());
    return p;
}

// An IPv4 datagram from 10.212.0.2:5000 to 10.212.0.1:4000 carrying Payload; IpLen overrides
// the total length field when not 0.
std::vector<uint8_t> Datagram(const std::vector<uint8_t> &Payload, uint16_t IpLen = 0)
{
    std::vector<uint8_t> d(28, 0);
    d[0] = 0x45;
    const uint16_t len = IpLen != 0 ? IpLen : static_cast<uint16_t>(28 + Payload.size());
    d[2] = static_cast<uint8_t>(len >> 8);
    d[3] = static_cast<uint8_t>(len);
    d[8] = 64;
    d[9] = 17;
    const uint8_t src[4] = {10, 212, 0, 2}, dst[4] = {10, 212, 0, 1};
    memcpy(&d[12], src, 4);
    memcpy(&d[16], dst, 4);
    d[20] = 5000 >> 8;
    d[21] = 5000 & 0xff;
    d[22] = 4000 >> 8;
    d[23] = 4000 & 0xff;
    const uint16_t udpLen = static_cast<uint16_t>(8 + Payload.size());
    d[24] = static_cast<uint8_t>(udpLen >> 8);
    d[25] = static_cast<uint8_t>(udpLen);
    d.insert(d.end(), Payload.begin(), Payload.end());
    return d;
}

// A version-2 header chain: the 12-byte header with HdrWords, next header, link id and
// connection id, then Rest.
std::vector<uint8_t> Chain(uint8_t HdrWords, uint8_t NextHdr, uint32_t LinkId, uint32_t ConnId,
                           const std::vector<uint8_t> &Rest = {}, uint8_t Version = 2)
{
    std::vector<uint8_t> c(12, 0);
    QN_ProtQncHdrGenerate_V2(c.data(), LinkId, 0, NextHdr, 0, ConnId, 0);
    c[0] = static_cast<uint8_t>(Version << 5);
    c[1] = HdrWords;
    c.insert(c.end(), Rest.begin(), Rest.end());
    return c;
}

class ProtV2Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(qndp::SuiteUp("prot_v2_test")); }
    static void TearDownTestSuite() { qndp::SuiteDown(); }
    void SetUp() override
    {
        // The connection layer's tables without its timer: the tests drive the second tick.
        ASSERT_NO_FATAL_FAILURE(qndp::Up(2, false));
        QN_NetIoPacketRegOutPutFunc(Capture);
        QN_DirectNotifyFuncSet(Notice);
        QN_ConnHaBackupFuncSet(HaBackup);
        s_HaBackup = 0;
        s_Tick = 0;
        g_ConnSecondTicks.store(0);
        s_Sent.clear();
        s_SentAtTick.clear();
        s_Notices.clear();
        for (std::atomic<uint64_t> *c = &g_ConnTunnelStats.rx_HA_backup_drop; c <= &g_ConnTunnelStats.tx_xmit_drop; c++)
            c->store(0);
        g_QnConnRxStats.rx_inval_len_drop.store(0);
    }
    void TearDown() override
    {
        QN_ConnHaBackupFuncSet(QN_IsHABackup);
        QN_DirectNotifyFuncSet(nullptr);
        QN_NetIoPacketRegOutPutFunc(nullptr);
        qndp::Down(2, false);
    }

    // An initiator toward the POP 10.212.0.2 (net 0), or a responder (any net).
    static void AddLink(uint8_t Net, uint32_t Id, bool Responder, uint8_t Interval = 1, uint8_t Timeout = 5)
    {
        if (!Responder) {
            QN_CONF_LINK_IP_ENTRY e;
            memset(&e, 0, sizeof(e));
            e.Type = QN_CONF_LINK_IP_TYPE_POP;
            e.SiteId = 77;
            e.Ip4Addr = HostIp("10.212.0.2");
            e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
            ASSERT_EQ(QNCon_PopTblIfAdd(Net, &e, nullptr), 0);
        }
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, Net, Id);
        c.Flags = static_cast<uint8_t>((Responder ? QN_CONF_LINK_ROLE : 0) |
                                       (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
        c.PeerSiteId = 77;
        c.WanId = 1;
        c.LocalSitePort = Responder ? 5000 : 4000;
        c.PeerSitePort = Responder ? 4000 : 5000;
        c.ProtoVersion = 2;
        c.KeepaliveInterval = Interval;
        c.KeepaliveTimeout = Timeout;
        ASSERT_EQ(QN_LinkAdd(Net, &c, nullptr), 0);
    }

    // A responder's peer as Datagram() sends from: 10.212.0.2:5000.
    static void SetPeer(uint8_t Net, uint32_t Id)
    {
        QN_LINK *l = QN_LinkGet(Net, Id);
        ASSERT_NE(l, nullptr);
        QN_INET_ADDR peer;
        memset(&peer, 0, sizeof(peer));
        peer.Ip = htonl(HostIp("10.212.0.2"));
        EXPECT_EQ(QN_LinkUpdatePeerInfo(l, &peer, 5000), 0);
        QN_LinkPut(l);
    }

    // The peer of responder link Id, at 10.212.0.2:5000 as Datagram() sends from, asks and echoes
    // the check that draws, as every build does: the link is UP (it is heard and receives).
    static void PeerUp(uint8_t Net, uint32_t Id)
    {
        const uint32_t net = static_cast<uint32_t>(Net) << 24;
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(Datagram(Chain(9, QN_QNC_NH_LINK_REQUEST, Id, net, std::vector<uint8_t>(24, 0))))),
                  0);
        std::vector<std::vector<uint8_t>> checks;
        for (const auto &d : s_Sent)
            if (d[28 + 4] == QN_QNC_NH_LINK_DUMMY_REQUEST)
                checks.push_back(d);
        for (const auto &d : checks) {
            std::vector<uint8_t> echo(24, 0);
            std::copy(d.begin() + 28 + 12 + 16, d.begin() + 28 + 12 + 24, echo.begin() + 16);
            EXPECT_EQ(QN_ConnRx(Received(Datagram(Chain(9, QN_QNC_NH_LINK_DUMMY_REPLY, Id, net, echo)))), 0);
        }
        s_Sent.clear();
        QN_LINK *l = QN_LinkGet(Net, Id);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_UP);
        QN_LinkPut(l);
    }

    static uint64_t InvalLen() { return g_QnConnRxStats.rx_inval_len_drop.load(); }

    // A passive connection (label 2) over responder link 5, whose peer sends from 10.212.0.2:5000:
    // UP, in the id table (null when the table cannot be made).
    static std::unique_ptr<QN_CONN> PassiveConn()
    {
        AddLink(0, 5, true);
        SetPeer(0, 5);
        PeerUp(0, 5);
        if (QN_ConnHashTblInit() != 0)
            return nullptr;
        std::unique_ptr<QN_CONN> conn(new QN_CONN);
        conn->Id = QN_CONN_ID(0, 2, 0);
        conn->Passive = true;
        conn->FirstLinkId.store(5);
        QN_ConnModeStateSet(conn.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        conn->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
        // The keep-alives of these tests carry no cookie: a peer of an earlier build.
        qntest::PeerOfAnEarlierBuild(conn.get());
        QN_ConnAddToIdHtbl_RCU(conn.get());
        return conn;
    }
    static void DropConn(QN_CONN *Conn)
    {
        QN_ConnUnhashFromIdHtbl_RCU(Conn);
        QN_SynchronizeRcu();
        QN_ConnHashTblRelease();
    }
};

#ifndef QN_PROT_V2_FIXTURE_ONLY
TEST_F(ProtV2Test, LinkRequestBytes)
{
    AddLink(0, 0x010203, false);
    QN_LINK *l = QN_LinkGet(0, 0x010203);
    ASSERT_NE(l, nullptr);
    l->Stats.SendPkts.store(1000);
    ASSERT_EQ(QN_LinkRequestSend_V2(l, 0, 0x0102030405060708ULL), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    const std::vector<uint8_t> &d = s_Sent[0];
    ASSERT_EQ(d.size(), 20U + 8 + 36 + QN_CTL_TRAILER_LEN) << "the message and this build's trailer";
    EXPECT_EQ(d[0], 0x45);
    EXPECT_EQ(d[9], 17);
    EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&d[12])), HostIp("10.212.0.1"));
    EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&d[16])), HostIp("10.212.0.2"));
    EXPECT_EQ((d[20] << 8) | d[21], 4000);
    EXPECT_EQ((d[22] << 8) | d[23], 5000);
    const std::vector<uint8_t> want = {
        0x40, 9,    0,    0,    33,   0x01, 0x02, 0x03, 0, 0, 0, 0, // tunnel header: link 0x010203, net 0
        0,    0,    0,    1,                                        // sequence 0, flags, link flags: binds
        0x00, 0x00, 0x03, 0xE8,                                     // SendPkts 1000
        0,    0,    0,    0,    0,    0,    0,    0,                // loss values of a link not down
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,             // time stamp
    };
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 28, d.begin() + 64), want);
    // The trailer of a link without keys: its life and count, nothing answered, no cookie of the
    // responder yet, no MAC.
    QN_CTL_TRAILER t;
    ASSERT_TRUE(QN_CtlTrailerGet(&d[64], QN_CTL_TRAILER_LEN, &t));
    EXPECT_EQ(d[64], 0x51);
    EXPECT_EQ(d[65], 0x54);
    EXPECT_EQ(d[66], 0x10) << "version 1, no MAC";
    EXPECT_EQ(t.Kind, QN_CTL_LINK_REQUEST);
    EXPECT_NE(t.Life, 0U);
    EXPECT_EQ(t.Count, 1U);
    EXPECT_EQ(t.Answers, 0U);
    EXPECT_EQ(t.Cookie, 0U);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 64 + 20, d.end()), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(l->Stats.SendPkts.load(), 1001U);
    EXPECT_EQ(l->Stats.SendCtrls.load(), 1U);

    // An initiator that considers the link down tells the peer it hears nothing.
    l->Flags1.store(static_cast<uint8_t>((l->Flags1.load() & ~QN_LINK_F1_STATE_MASK) |
                                         (QN_LINK_STATE_DOWN << QN_LINK_F1_STATE_SHIFT)));
    ASSERT_EQ(QN_LinkRequestSend_V2(l, 3, 0), 0);
    const std::vector<uint8_t> &down = s_Sent[1];
    EXPECT_EQ(down[28 + 12], 3 << 5) << "sequence in bits 7-5";
    EXPECT_EQ(std::vector<uint8_t>(down.begin() + 28 + 20, down.begin() + 28 + 24),
              (std::vector<uint8_t>{0x1F, 0x40, 0x1F, 0x40}));
    QN_LinkPut(l);

    // Without a WAN address nothing leaves, and the failure is counted.
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, 0, 9);
    c.Flags = QN_CONF_LINK_ROLE;
    c.WanId = 4;
    ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    l = QN_LinkGet(0, 9);
    EXPECT_NE(QN_LinkRequestSend_V2(l, 0, 0), 0);
    QN_LinkPut(l);
    EXPECT_EQ(g_ConnTunnelStats.tx_no_linkinfo_drop.load(), 1U);
    EXPECT_EQ(g_ConnTunnelStats.tx_link_ctrl_drop.load(), 1U);
    EXPECT_EQ(s_Sent.size(), 2U);
}

TEST_F(ProtV2Test, MalformedDatagramsAreDroppedAndCounted)
{
    AddLink(0, 5, true);
    SetPeer(0, 5);
    const std::vector<uint8_t> ctrl(24, 0);
    std::vector<uint8_t> ikeBig = {0xF0, 0x0F, 0, 0}; // claims 255 bytes
    std::vector<uint8_t> ikeOk = {0x40, 0x00, 0, 0};  // 4 bytes, all held
    std::vector<uint8_t> extZero = {1, 0, 0, 0};      // unknown extension of length 0
    struct Row {
        const char *What;
        std::vector<uint8_t> Payload;
        uint16_t IpLen;
        std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*Counter; // null: the invalid-length count
    } rows[] = {
        {"UDP payload of 7 bytes", std::vector<uint8_t>(7, 0x40), 0, nullptr},
        {"header length of 8 bytes", Chain(2, 33, 5, 0, ctrl), 0, nullptr},
        {"header length beyond the packet", Chain(20, 33, 5, 0, ctrl), 0, nullptr},
        {"IP total length shorter than the chain", Chain(9, 33, 5, 0, ctrl), 50, nullptr},
        {"version 3", Chain(9, 33, 5, 0, ctrl, 3), 0, &QN_CONN_TUNNEL_STATS::rx_inval_ver_drop},
        {"version 1 from no known link", Chain(9, 33, 5, 0, ctrl, 1), 0, &QN_CONN_TUNNEL_STATS::rx_no_link_drop},
        {"unknown link", Chain(9, 33, 6, 0, ctrl), 0, &QN_CONN_TUNNEL_STATS::rx_no_link_drop},
        {"a label without a switch entry", Chain(9, 33, 5, 7, ctrl), 0, &QN_CONN_TUNNEL_STATS::rx_no_lsw_entry_drop},
        {"next header 70", Chain(9, 70, 5, 0, ctrl), 0, &QN_CONN_TUNNEL_STATS::rx_skip_unsupport_qnc_hdr},
        {"control header beyond the chain", Chain(3, 33, 5, 0, ctrl), 0, nullptr},
        {"keepalive beyond the chain", Chain(4, 65, 5, 0, ctrl), 0, nullptr},
        {"oversized IKE claim", Chain(4, 67, 5, 0, ikeBig), 0, nullptr},
        {"IKE message that fits", Chain(4, 67, 5, 0, ikeOk), 0, &QN_CONN_TUNNEL_STATS::rx_conn_ctrl_stats},
        {"unknown extension of length 0", Chain(4, 20, 5, 0, extZero), 0, nullptr},
        {"packet id past the chain", Chain(3, 17, 5, 0, {1, 0, 0, 1}), 0, nullptr},
        {"keepalive without a connection", Chain(9, 65, 5, 0, ctrl), 0, &QN_CONN_TUNNEL_STATS::rx_conn_no_conn_drop},
        {"payload without a connection", Chain(3, 1, 5, 0), 0, &QN_CONN_TUNNEL_STATS::rx_conn_no_conn_drop},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const uint64_t before = r.Counter != nullptr ? (g_ConnTunnelStats.*r.Counter).load() : InvalLen();
        const uint64_t invalBefore = InvalLen();
        EXPECT_EQ(QN_ConnRx(Received(Datagram(r.Payload, r.IpLen))), 0);
        const uint64_t after = r.Counter != nullptr ? (g_ConnTunnelStats.*r.Counter).load() : InvalLen();
        EXPECT_EQ(after, before + 1);
        if (r.Counter != nullptr) {
            EXPECT_EQ(InvalLen(), invalBefore);
        }
    }
    EXPECT_TRUE(s_Sent.empty()) << "nothing is answered to a malformed datagram";
    QN_LINK *l = QN_LinkGet(0, 5);
    EXPECT_EQ(l->Stats.RecvCtrls.load(), 0U);
    EXPECT_EQ(ntohl(l->PeerIp.All[0]), HostIp("10.212.0.2")) << "no peer learnt from a broken request";
    EXPECT_EQ(l->PeerSitePort, 5000);
    QN_LinkPut(l);

    // The hash index of a tunnel header, read only when the packet holds it.
    const std::vector<uint8_t> dg = Datagram(Chain(9, 33, 5, 0, ctrl));
    QN_OPAQUE_PACKET *p = Received(dg);
    p->EnvPacket.Data[28 + 3] = 0x55;
    uint8_t idx = 0;
    EXPECT_EQ(QN_ProtQncPktGetHashIdx(p, &idx), 1);
    EXPECT_EQ(idx, 0x55);
    QN_PlatformOpaquePacketTrim(&p->EnvPacket, 28 + 11);
    const uint64_t inval = InvalLen();
    EXPECT_EQ(QN_ProtQncPktGetHashIdx(p, &idx), 0);
    EXPECT_EQ(InvalLen(), inval + 1);
    QN_OpaquePacketDestory(p);
}

// Keepalives of a connection in the connection table: who takes them, what they count and what
// the active end measures from them.
TEST_F(ProtV2Test, KeepalivesReachTheirConnection)
{
    AddLink(0, 5, true);
    SetPeer(0, 5);
    PeerUp(0, 5);
    ASSERT_EQ(QN_ConnHashTblInit(), 0);
    struct Conn {
        std::unique_ptr<QN_CONN> C;
        explicit Conn(uint32_t Id, uint8_t State, bool Passive) : C(new QN_CONN)
        {
            C->Id = Id;
            C->Passive = Passive;
            QN_ConnModeStateSet(C.get(), QN_CONN_MODE_NORMAL, State, true);
            C->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
            QN_ConnAddToIdHtbl_RCU(C.get());
        }
    };
    Conn active(QN_CONN_ID(0, 1, 0), QNCONN_STATE_UP, false);
    Conn passive(QN_CONN_ID(0, 2, 0), QNCONN_STATE_UP, true);
    passive.C->FirstLinkId.store(5);               // its route: the link its peer's request came in on
    qntest::PeerOfAnEarlierBuild(passive.C.get()); // its peer's keep-alives below carry no cookie
    Conn down(QN_CONN_ID(0, 3, 0), QNCONN_STATE_DOWN, false);
    Conn connected(QN_CONN_ID(0, 4, 0), QNCONN_STATE_CONNECTED, false);

    // Sequence, flags, MTU, packets sent, the peer's two loss rates, and a stamp: an active end
    // takes the echo of a keep-alive it sent (here 40 ms ago); a passive end the peer's own.
    auto keepalive = [](uint32_t ConnId, uint8_t Flags, uint16_t Mtu, uint32_t Sent, uint8_t HdrWords = 9) {
        std::vector<uint8_t> ctrl(24, 0);
        QN_CONN *c = nullptr;
        {
            QN_RcuReadGuard rg;
            c = QN_ConnLookupById_RCU(ConnId);
        }
        const uint32_t ago = static_cast<uint32_t>(QN_GetCurrentMsecs() - 40);
        const uint64_t stamp = c != nullptr && !c->Passive ? QN_ConnAskStamp(c, 0, ago) : ago;
        QN_ProtCtrlHdrGenerate_V2(ctrl.data(), 0, Sent, 0, 80, 40, Mtu, stamp);
        ctrl[1] = Flags;
        return Datagram(Chain(HdrWords, 65, 5, ConnId, ctrl));
    };
    auto stat = [](std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*C) { return (g_ConnTunnelStats.*C).load(); };

    g_ConnSecondTicks.store(7);
    std::vector<uint8_t> first = keepalive(active.C->Id, 0, 1400, 1000);
    EXPECT_EQ(QN_ConnRx(Received(first)), 0);
    QN_CONN *a = active.C.get();
    EXPECT_EQ(stat(&QN_CONN_TUNNEL_STATS::rx_conn_ctrl_stats), 1U);
    EXPECT_EQ(a->Stats.RxPackets, 1U);
    EXPECT_EQ(a->Stats.RxBytes, first.size() + 14);
    EXPECT_EQ(a->KeepaliveRcvTicks.load(), 7);
    EXPECT_EQ(a->QNConnMtu.load(), 1400 - 12);
    EXPECT_EQ(a->SlaStats.Flags & QN_CONN_SLA_NEED_RESET, 0) << "the baseline was taken";
    EXPECT_EQ(a->LossBaseSend, 1000U);
    EXPECT_NE(a->SlaStats.Flags & QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID, 0);
    EXPECT_EQ(a->SlaStats.ConnPeerLossRate, 80);
    EXPECT_EQ(a->SlaStats.ConnPeerSmoothLossRate, 40);
    EXPECT_GT(a->SlaStats.ConnSRtt, 0) << "the active end measures the round trip";

    // 200 packets later only two arrived: a loss sample; the peer's smoothed loss is not valid.
    EXPECT_EQ(QN_ConnRx(Received(keepalive(a->Id, 0x40, 0, 1200))), 0);
    EXPECT_NE(a->SlaStats.Flags & QN_CONN_SLA_SMOOTH_LOSS_VALID, 0);
    EXPECT_GT(a->SlaStats.ConnLossRate, 0);
    EXPECT_EQ(a->SlaStats.Flags & QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID, 0);
    EXPECT_EQ(a->QNConnMtu.load(), 1400 - 12) << "MTU 0 is not given";

    // The passive end counts and measures loss, but neither latency nor the peer's values.
    EXPECT_EQ(QN_ConnRx(Received(keepalive(passive.C->Id, 0, 0, 1000))), 0);
    EXPECT_EQ(passive.C->Stats.RxPackets, 1U);
    EXPECT_EQ(passive.C->KeepaliveRcvTicks.load(), 7);
    EXPECT_EQ(passive.C->LossBaseSend, 1000U);
    EXPECT_EQ(passive.C->SlaStats.ConnSRtt, 0);
    EXPECT_EQ(passive.C->SlaStats.ConnPeerLossRate, 0);
    EXPECT_EQ(s_Sent.size(), 1U) << "and echoes it on its route";
    s_Sent.clear();

    // An active end not yet UP takes nothing of it, and does not count it as received.
    EXPECT_EQ(QN_ConnRx(Received(keepalive(connected.C->Id, 0, 1400, 1000))), 0);
    EXPECT_EQ(connected.C->Stats.RxPackets, 0U);
    EXPECT_EQ(connected.C->KeepaliveRcvTicks.load(), 0);
    EXPECT_EQ(connected.C->QNConnMtu.load(), 0);

    // Dropped: a DOWN connection, an unknown one, and a parameter extension with no room.
    const struct {
        const char *What;
        std::vector<uint8_t> Dg;
        std::atomic<uint64_t> QN_CONN_TUNNEL_STATS::*Counter; // null: the invalid-length count
    } drops[] = {
        {"DOWN", keepalive(down.C->Id, 0, 0, 1000), &QN_CONN_TUNNEL_STATS::rx_conn_down_drop},
        {"unknown", keepalive(QN_CONN_ID(0, 5, 0), 0, 0, 1000), &QN_CONN_TUNNEL_STATS::rx_conn_no_conn_drop},
        {"extension without room", keepalive(a->Id, 0x80, 0, 1000), nullptr},
    };
    for (const auto &d : drops) {
        SCOPED_TRACE(d.What);
        const uint64_t before = d.Counter != nullptr ? stat(d.Counter) : InvalLen();
        const uint64_t ctrl = stat(&QN_CONN_TUNNEL_STATS::rx_conn_ctrl_stats);
        EXPECT_EQ(QN_ConnRx(Received(d.Dg)), 0);
        EXPECT_EQ(d.Counter != nullptr ? stat(d.Counter) : InvalLen(), before + 1);
        EXPECT_EQ(stat(&QN_CONN_TUNNEL_STATS::rx_conn_ctrl_stats), ctrl);
    }
    EXPECT_EQ(down.C->Stats.RxPackets, 0U);
    EXPECT_TRUE(s_Sent.empty());
    QN_ConnHashTblRelease();
}
#endif // QN_PROT_V2_FIXTURE_ONLY

// A captured datagram as the other end receives it: the chain's net byte set to that end's, and
// at the initiator (net 0) the source the responder has there, the POP 10.212.0.2.
std::vector<uint8_t> Deliver(std::vector<uint8_t> D, uint8_t Net)
{
    D[28 + 8] = Net;
    if (Net == 0) {
        const uint8_t pop[4] = {10, 212, 0, 2};
        memcpy(&D[12], pop, 4);
    }
    return D;
}

uint8_t NextHdrOf(const std::vector<uint8_t> &D)
{
    return D[28 + 4];
}

uint16_t DstPortOf(const std::vector<uint8_t> &D)
{
    return static_cast<uint16_t>(D[22] << 8 | D[23]);
}

// The wire between the initiator of net 0 (port 4000) and the responder of net 1 (port 5000):
// what either sent reaches the other, until both are quiet.
void Wire()
{
    for (int round = 0; round < 8 && !s_Sent.empty(); round++) {
        std::vector<std::vector<uint8_t>> out;
        out.swap(s_Sent);
        for (const auto &d : out)
            EXPECT_EQ(QN_ConnRx(Received(Deliver(d, DstPortOf(d) == 4000 ? 0 : 1))), 0);
    }
}

#ifndef QN_PROT_V2_FIXTURE_ONLY
// A request from the initiator (net 0) reaches the responder (net 1), which knows no peer yet: it
// challenges the source, learns it from the echo of its nonce and then answers; the reply brings
// the initiator up with one LINK_UP notice.
TEST_F(ProtV2Test, RequestAndReplyBringBothEndsUp)
{
    AddLink(0, 1, false, 1, 30);
    AddLink(1, 1, true);
    QN_LINK *a = QN_LinkGet(0, 1);
    QN_LINK *b = QN_LinkGet(1, 1);
    ASSERT_EQ(QN_LinkRequestSend(a, 0, QN_LinkAskStamp(a, 0, static_cast<uint32_t>(QN_GetCurrentMsecs()))), 0);
    ASSERT_EQ(s_Sent.size(), 1U);
    std::vector<uint8_t> req = Deliver(s_Sent[0], 1);
    EXPECT_EQ(QN_ConnRx(Received(req)), 0);
    EXPECT_NE(QN_LinkStateOf(b), QN_LINK_STATE_UP) << "an unproven source changes nothing";
    EXPECT_EQ(b->PeerIp.All[0], 0U);
    ASSERT_EQ(s_Sent.size(), 2U) << "a challenge";
    EXPECT_EQ(NextHdrOf(s_Sent[1]), QN_QNC_NH_LINK_DUMMY_REQUEST);
    EXPECT_EQ(DstPortOf(s_Sent[1]), 4000) << "to the source that asked";
    EXPECT_EQ(QN_ConnRx(Received(Deliver(s_Sent[1], 0))), 0);
    ASSERT_EQ(s_Sent.size(), 3U) << "the initiator echoes it";
    EXPECT_EQ(NextHdrOf(s_Sent[2]), QN_QNC_NH_LINK_DUMMY_REPLY);
    EXPECT_EQ(QN_ConnRx(Received(Deliver(s_Sent[2], 1))), 0);
    EXPECT_EQ(ntohl(b->PeerIp.All[0]), HostIp("10.212.0.1")) << "the echo made the source the peer";
    EXPECT_EQ(b->PeerSitePort, 4000);
    EXPECT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP) << "the source that took the link is heard and receives";
    ASSERT_EQ(s_Sent.size(), 4U) << "the reply to the request that drew the challenge, whose stamp the echo carried";
    std::vector<uint8_t> rep = s_Sent[3];
    EXPECT_EQ(NextHdrOf(rep), QN_QNC_NH_LINK_REPLY);
    EXPECT_EQ(DstPortOf(rep), 4000);
    EXPECT_TRUE(s_Notices.empty()) << "a responder coming up sends no notice";
    EXPECT_EQ(QN_ConnRx(Received(Deliver(rep, 0))), 0);
    EXPECT_EQ(QN_LinkStateOf(a), QN_LINK_STATE_UP);
    ASSERT_EQ(s_Notices.size(), 1U);
    EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_LINK_UP);
    EXPECT_EQ(s_Notices[0].Id, 1U);
    EXPECT_EQ(s_Notices[0].Value, a->LastNotifyValue.load());
    EXPECT_NE(a->Flags2.load() & QN_LINK_F2_RENOTIFY_PENDING, 0);
    // Unacknowledged, the notice is repeated 10 s later with the value then measured.
    for (s_Tick = 1; s_Tick <= 10; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        QN_LinkPeriodFn();
        EXPECT_EQ(QN_ConnRx(Received(req)), 0);
        Wire(); // the responder's checks and the initiator's echoes
        EXPECT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP) << "the peer keeps the responder up, second " << s_Tick;
    }
    ASSERT_EQ(s_Notices.size(), 2U);
    EXPECT_EQ(s_Notices[1].Type, QNC_NOTIFY_LINK_UP);
    EXPECT_EQ(s_Notices[1].Value, a->LastNotifyValue.load());
    s_Sent.clear();

    QN_LinkPut(a);
    QN_LinkPut(b);
}

// The peer behind a NAT that moves it to another port of an address the responder knows nothing
// of: the new source is challenged, and its echo takes the link once the old source no longer
// receives (its last echo older than the time-out); requests forged from the old source (a blind
// forger) keep it heard, and each draws a check it never answers. Each request draws its
// challenge, no larger than itself, with the same cookie (nothing is remembered of a source); a
// wrong nonce, or an echo from a third source, teaches nothing.
TEST_F(ProtV2Test, RebindingPeerIsLearntOnlyOnceItAnswers)
{
    AddLink(0, 1, false, 1, 30);
    AddLink(1, 1, true, 1, 3);
    QN_LINK *a = QN_LinkGet(0, 1);
    QN_LINK *b = QN_LinkGet(1, 1);
    QN_INET_ADDR peer;
    memset(&peer, 0, sizeof(peer));
    peer.Ip = htonl(HostIp("10.212.0.1"));
    ASSERT_EQ(QN_LinkUpdatePeerInfo(b, &peer, 4000), 0);
    ASSERT_EQ(QN_LinkRequestSend(a, 0, QN_LinkAskStamp(a, 0, static_cast<uint32_t>(QN_GetCurrentMsecs()))), 0);
    std::vector<uint8_t> req = Deliver(s_Sent[0], 1);
    EXPECT_EQ(QN_ConnRx(Received(req)), 0);
    ASSERT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP);
    s_Sent.clear();

    std::vector<uint8_t> moved = req;
    moved[20] = 0x11; // source port 0x11A0
    auto challengesTo = [](uint16_t Port) {
        std::vector<std::vector<uint8_t>> got;
        for (const auto &d : s_Sent)
            if (NextHdrOf(d) == QN_QNC_NH_LINK_DUMMY_REQUEST && DstPortOf(d) == Port)
                got.push_back(d);
        return got;
    };
    EXPECT_EQ(QN_ConnRx(Received(moved)), 0);
    ASSERT_EQ(challengesTo(0x11A0).size(), 1U) << "the new source is challenged";
    EXPECT_EQ(s_Sent.size(), 1U) << "no reply to a source that is not the peer";
    const std::vector<uint8_t> first = challengesTo(0x11A0)[0];
    s_Sent.clear();
    EXPECT_EQ(QN_ConnRx(Received(moved)), 0);
    ASSERT_EQ(challengesTo(0x11A0).size(), 1U) << "each request draws its challenge, no larger than itself";
    const std::vector<uint8_t> second = challengesTo(0x11A0)[0];
    EXPECT_EQ(second.size(), first.size());
    EXPECT_EQ(std::vector<uint8_t>(second.begin() + 56, second.begin() + 64),
              std::vector<uint8_t>(first.begin() + 56, first.begin() + 64))
        << "the same cookie: nothing is remembered of the source";
    EXPECT_TRUE(challengesTo(4000).empty()) << "the old source is checked once a second";
    auto echoOf = [](const std::vector<uint8_t> &Challenge) {
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(Deliver(Challenge, 0))), 0);
        EXPECT_EQ(s_Sent.size(), 1U) << "the initiator echoes";
        std::vector<uint8_t> echo = Deliver(s_Sent[0], 1);
        echo[20] = 0x11; // through the same NAT
        s_Sent.clear();
        return echo;
    };
    std::vector<uint8_t> echo = echoOf(first);
    std::vector<uint8_t> wrongNonce = echo, thirdSource = echo;
    wrongNonce[28 + 12 + 23] ^= 1;
    thirdSource[15] = 9;
    for (const auto &bad : {wrongNonce, thirdSource}) {
        EXPECT_EQ(QN_ConnRx(Received(bad)), 0);
        EXPECT_EQ(b->PeerSitePort, 4000);
    }
    EXPECT_EQ(QN_ConnRx(Received(echo)), 0);
    EXPECT_EQ(b->PeerSitePort, 4000) << "the old source echoed within the time-out";

    // Each second: the old source's request forged (its check unanswered), and the moved peer's
    // request and echo. The old source's last echo was in second 0; the time-out is 3 s.
    for (uint8_t tick = 1; tick <= 4; tick++) {
        g_ConnSecondTicks.store(tick);
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(req)), 0);
        EXPECT_LE(challengesTo(4000).size(), 1U) << "the old source is checked at most once a second";
        EXPECT_EQ(QN_ConnRx(Received(moved)), 0);
        ASSERT_EQ(challengesTo(0x11A0).size(), 1U);
        echo = echoOf(challengesTo(0x11A0)[0]);
        EXPECT_EQ(QN_ConnRx(Received(echo)), 0);
        EXPECT_EQ(b->PeerSitePort, tick <= 3 ? 4000 : 0x11A0) << "second " << int(tick);
    }
    s_Sent.clear();
    EXPECT_EQ(QN_ConnRx(Received(moved)), 0);
    EXPECT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP);
    ASSERT_FALSE(s_Sent.empty());
    EXPECT_EQ(NextHdrOf(s_Sent[0]), QN_QNC_NH_LINK_REPLY);
    EXPECT_EQ(DstPortOf(s_Sent[0]), 0x11A0);
    s_Sent.clear();
    EXPECT_EQ(QN_ConnRx(Received(req)), 0);
    EXPECT_EQ(b->PeerSitePort, 0x11A0) << "the old source's requests now draw only a challenge";
    QN_LinkPut(a);
    QN_LinkPut(b);
}

// A host that is no peer, on an UP responder (a request of link 5 from 10.212.0.66:53) and on an
// initiator: its link control changes no peer, draws no reply and moves no state; its requests of
// the responder draw only a challenge each (and a check of the peer, once a second). A reply to the
// responder, from its peer too, answers none of its requests.
TEST_F(ProtV2Test, StrangerChangesNothing)
{
    AddLink(0, 5, true);
    AddLink(0, 6, false);
    ASSERT_EQ(QN_ConnHashTblInit(), 0);
    std::unique_ptr<QN_CONN> conn(new QN_CONN);
    conn->Id = QN_CONN_ID(0, 1, 0);
    QN_ConnModeStateSet(conn.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    conn->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
    QN_ConnAddToIdHtbl_RCU(conn.get());
    g_ConnSecondTicks.store(9); // the peer is heard in the second the strangers come
    SetPeer(0, 5);
    QN_LINK *b = QN_LinkGet(0, 5);
    std::vector<uint8_t> ctrl(24, 0);
    ctrl[0] = 0x20;
    EXPECT_EQ(QN_ConnRx(Received(Datagram(Chain(9, QN_QNC_NH_LINK_REQUEST, 5, 0, ctrl)))), 0);
    ASSERT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP);
    s_Sent.clear();
    const uint32_t recv = b->Stats.RecvPkts.load();

    auto fromStranger = [](std::vector<uint8_t> D) {
        const uint8_t x[4] = {10, 212, 0, 66};
        memcpy(&D[12], x, 4);
        D[20] = 0;
        D[21] = 53;
        return D;
    };
    // A keep-alive claiming 2^31 packets sent (a loss figure of everything), and an ESP frame.
    std::vector<uint8_t> ka(24, 0);
    QN_ProtCtrlHdrGenerate_V2(ka.data(), 0, 0x7FFFFFFF, 0, 8000, 8000, 1400, QN_GetCurrentMsecs());
    std::vector<uint8_t> esp(20 + 8 + 16 + 64 + 16, 0);
    esp[0] = 0x45;
    esp[3] = static_cast<uint8_t>(esp.size());
    esp[9] = 50;
    const struct {
        const char *What;
        std::vector<uint8_t> Dg;
        bool Challenged; // a request of the responder earns its source a challenge, and checks the peer
    } cases[] = {
        {"request of the responder", fromStranger(Datagram(Chain(9, QN_QNC_NH_LINK_REQUEST, 5, 0, ctrl))), true},
        {"request of the initiator", fromStranger(Datagram(Chain(9, QN_QNC_NH_LINK_REQUEST, 6, 0, ctrl))), false},
        {"reply of the initiator", fromStranger(Datagram(Chain(9, QN_QNC_NH_LINK_REPLY, 6, 0, ctrl))), false},
        {"dummy reply of the responder", fromStranger(Datagram(Chain(9, QN_QNC_NH_LINK_DUMMY_REPLY, 5, 0, ctrl))),
         false},
        {"reply of the responder", fromStranger(Datagram(Chain(9, QN_QNC_NH_LINK_REPLY, 5, 0, ctrl))), false},
        {"dummy request of the responder", fromStranger(Datagram(Chain(9, QN_QNC_NH_LINK_DUMMY_REQUEST, 5, 0, ctrl))),
         false},
        {"keep-alive of the connection", fromStranger(Datagram(Chain(9, QN_QNC_NH_KEEPALIVE, 5, conn->Id, ka))), false},
        {"ESP data of the connection", fromStranger(Datagram(Chain(3, QN_QNC_NH_PAYLOAD_ESP, 5, conn->Id, esp))),
         false},
    };
    g_ConnSecondTicks.store(9);
    uint64_t refused = g_ConnTunnelStats.rx_link_not_peer_drop.load();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        s_Sent.clear();
        const uint64_t limited = g_ConnTunnelStats.rx_link_req_limit_drop.load();
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(QN_ConnRx(Received(c.Dg)), 0);
        if (c.Challenged) {
            size_t toStranger = 0, toPeer = 0;
            for (const auto &d : s_Sent) {
                EXPECT_EQ(NextHdrOf(d), QN_QNC_NH_LINK_DUMMY_REQUEST);
                EXPECT_LE(d.size(), c.Dg.size()) << "no larger than what it answers";
                (DstPortOf(d) == 53 ? toStranger : toPeer)++;
            }
            // Each request draws its challenge from its source's own allowance, and the rest are
            // counted: the source spends nobody else's.
            EXPECT_EQ(toStranger, size_t{QN_LINK_SRC_CHALLENGE_BURST});
            EXPECT_EQ(g_ConnTunnelStats.rx_link_req_limit_drop.load(), limited + 50 - QN_LINK_SRC_CHALLENGE_BURST);
            EXPECT_LE(toPeer, 1U) << "the peer is checked at most once a second";
        } else {
            refused += 50;
            EXPECT_TRUE(s_Sent.empty());
        }
        EXPECT_EQ(g_ConnTunnelStats.rx_link_not_peer_drop.load(), refused);
        EXPECT_EQ(ntohl(b->PeerIp.All[0]), HostIp("10.212.0.2"));
        EXPECT_EQ(b->PeerSitePort, 5000);
        EXPECT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP);
        EXPECT_EQ(b->Stats.RecvPkts.load(), recv);
        EXPECT_EQ(conn->Stats.RxPackets, 0U);
        EXPECT_EQ(conn->SlaStats.ConnLossRate, 0);
        EXPECT_EQ(conn->SlaStats.ConnPeerLossRate, 0);
        EXPECT_EQ(conn->KeepaliveRcvTicks.load(), 0) << "nothing keeps the connection alive";
        EXPECT_EQ(conn->QNConnMtu.load(), 0);
    }
    // A responder sends no requests: a reply even from its peer answers none.
    const uint64_t unasked = g_ConnTunnelStats.rx_link_unasked_reply_drop.load();
    s_Sent.clear();
    EXPECT_EQ(QN_ConnRx(Received(Datagram(Chain(9, QN_QNC_NH_LINK_REPLY, 5, 0, ctrl)))), 0);
    EXPECT_TRUE(s_Sent.empty());
    EXPECT_EQ(g_ConnTunnelStats.rx_link_unasked_reply_drop.load(), unasked + 1);
    EXPECT_EQ(QN_LinkStateOf(b), QN_LINK_STATE_UP);
    QN_LINK *a = QN_LinkGet(0, 6);
    EXPECT_EQ(a->PeerSitePort, 5000) << "an initiator never learns from requests";
    EXPECT_NE(QN_LinkStateOf(a), QN_LINK_STATE_UP);
    QN_LinkPut(a);
    QN_LinkPut(b);
    QN_ConnHashTblRelease();
}

// A flood of requests in the peer's own name is answered QN_LINK_REQ_PER_SEC times a second and
// the rest counted; the next second is answered again.
TEST_F(ProtV2Test, RequestFloodIsAnsweredUpToTheCeiling)
{
    AddLink(0, 5, true);
    SetPeer(0, 5);
    QN_LINK *b = QN_LinkGet(0, 5);
    std::vector<uint8_t> ctrl(24, 0);
    const std::vector<uint8_t> req = Datagram(Chain(9, QN_QNC_NH_LINK_REQUEST, 5, 0, ctrl));
    const std::vector<uint8_t> dummy = Datagram(Chain(9, QN_QNC_NH_LINK_DUMMY_REQUEST, 5, 0, ctrl));
    g_ConnSecondTicks.store(1);
    const int flood = QN_LINK_REQ_PER_SEC + 500;
    for (int i = 0; i < flood; i++)
        EXPECT_EQ(QN_ConnRx(Received(i % 2 != 0 ? req : dummy)), 0);
    EXPECT_EQ(s_Sent.size(), static_cast<size_t>(QN_LINK_REQ_PER_SEC));
    EXPECT_EQ(g_ConnTunnelStats.rx_link_req_limit_drop.load(), 500U);
    g_ConnSecondTicks.store(2);
    s_Sent.clear();
    EXPECT_EQ(QN_ConnRx(Received(req)), 0);
    ASSERT_FALSE(s_Sent.empty());
    EXPECT_EQ(NextHdrOf(s_Sent[0]), QN_QNC_NH_LINK_REPLY) << "answered again (and the peer checked)";
    QN_LinkPut(b);
}

// A flood of keep-alives in the peer's own name on a passive connection: QN_CONN_KA_PER_SEC of
// them are taken and echoed a second, the rest counted as refused and not received; the next
// second is answered again. A flood of 500 a second (a third party forging the peer within its
// rate) leaves the peer's own keep-alive, the last of the second, taken and answered.
TEST_F(ProtV2Test, KeepaliveFloodIsAnsweredUpToTheCeiling)
{
    std::unique_ptr<QN_CONN> conn = PassiveConn();
    ASSERT_NE(conn, nullptr);
    std::vector<uint8_t> ka(24, 0);
    QN_ProtCtrlHdrGenerate_V2(ka.data(), 0, 1000, 0, 0, 0, 0, QN_GetCurrentMsecs());
    const std::vector<uint8_t> dg = Datagram(Chain(9, QN_QNC_NH_KEEPALIVE, 5, conn->Id, ka));
    g_ConnSecondTicks.store(7);
    for (int i = 0; i <= 500; i++)
        EXPECT_EQ(QN_ConnRx(Received(dg)), 0);
    EXPECT_EQ(s_Sent.size(), 501U) << "the peer's own keep-alive is answered too";
    EXPECT_EQ(g_ConnTunnelStats.rx_conn_ka_limit_drop.load(), 0U);
    s_Sent.clear();
    g_ConnSecondTicks.store(1);
    const uint32_t flood = QN_CONN_KA_PER_SEC + 500;
    for (uint32_t i = 0; i < flood; i++)
        EXPECT_EQ(QN_ConnRx(Received(dg)), 0);
    EXPECT_EQ(s_Sent.size(), static_cast<size_t>(QN_CONN_KA_PER_SEC));
    for (const auto &d : s_Sent)
        EXPECT_EQ(NextHdrOf(d), QN_QNC_NH_KEEPALIVE);
    EXPECT_EQ(g_ConnTunnelStats.rx_conn_ka_limit_drop.load(), 500U);
    EXPECT_EQ(conn->Stats.RxPackets, 501U + QN_CONN_KA_PER_SEC) << "what the ceiling refuses is not received";
    g_ConnSecondTicks.store(2);
    EXPECT_EQ(QN_ConnRx(Received(dg)), 0);
    EXPECT_EQ(s_Sent.size(), static_cast<size_t>(QN_CONN_KA_PER_SEC) + 1);
    EXPECT_EQ(conn->KeepaliveRcvTicks.load(), 2);
    DropConn(conn.get());
}

// After a latency jump the active end measures again at once: two keep-alives of each sequence 1
// to 5 behind the regular one, eleven a second. Twelve seconds of that on a passive connection:
// each is still answered, and everything that arrived counts as received, so the
// loss the connection measures is none.
TEST_F(ProtV2Test, ReMeasurementAfterALatencyJumpIsNotLoss)
{
    std::unique_ptr<QN_CONN> conn = PassiveConn();
    ASSERT_NE(conn, nullptr);
    uint32_t sent = 0;
    for (int second = 1; second <= 12; second++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(second));
        for (uint8_t seq : {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}) {
            std::vector<uint8_t> ka(24, 0);
            QN_ProtCtrlHdrGenerate_V2(ka.data(), seq, sent++, 0, 0, 0, 0, QN_GetCurrentMsecs());
            EXPECT_EQ(QN_ConnRx(Received(Datagram(Chain(9, QN_QNC_NH_KEEPALIVE, 5, conn->Id, ka)))), 0);
        }
    }
    EXPECT_EQ(g_ConnTunnelStats.rx_conn_ka_limit_drop.load(), 0U) << "eleven a second are all answered";
    EXPECT_EQ(s_Sent.size(), sent);
    EXPECT_EQ(conn->Stats.RxPackets, sent);
    EXPECT_NE(conn->SlaStats.Flags & QN_CONN_SLA_SMOOTH_LOSS_VALID, 0) << "a loss sample was taken";
    EXPECT_EQ(conn->SlaStats.ConnLossRate, 0);
    EXPECT_EQ(conn->SlaStats.ConnSmoothLossRate, 0);
    DropConn(conn.get());
}

#endif // QN_PROT_V2_FIXTURE_ONLY
namespace {

// The internal IP filter as the link table drives it: the addresses it holds, each with the
// count of its holders, as the platform's peer table counts every add until its del.
std::vector<uint32_t> s_Filter;

int FilterConfig(int Op, const QN_INET_ADDR *Addr, uint16_t)
{
    std::lock_guard<std::mutex> g(s_Lock);
    const uint32_t ip = ntohl(Addr->Ip);
    auto it = std::find(s_Filter.begin(), s_Filter.end(), ip);
    if (Op == 0)
        s_Filter.push_back(ip);
    else if (Op == 1 && it != s_Filter.end())
        s_Filter.erase(it);
    return 0;
}

bool Filtered(const char *Ip)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return std::find(s_Filter.begin(), s_Filter.end(), HostIp(Ip)) != s_Filter.end();
}

// A datagram from Ip:5000 (network order bytes), as Datagram() builds it from 10.212.0.2.
std::vector<uint8_t> From(std::vector<uint8_t> D, const char *Ip)
{
    const uint32_t a = htonl(HostIp(Ip));
    memcpy(&D[12], &a, 4);
    return D;
}

} // namespace

class PeerMoveTest : public ProtV2Test {
protected:
    void SetUp() override
    {
        ProtV2Test::SetUp();
        s_Filter.clear();
        QN_IP_FILTER_FUNCS f = {nullptr, FilterConfig, nullptr};
        QN_NetIoIpFilterFuncsSet(&f);
        ASSERT_EQ(QN_ConnHashTblInit(), 0);
        // The host tables know A (site 77) at 10.212.0.2 and C (site 78) at 10.212.0.66.
        for (const auto &h : {std::make_pair(77U, "10.212.0.2"), std::make_pair(78U, "10.212.0.66")}) {
            QN_CONF_LINK_IP_ENTRY e;
            memset(&e, 0, sizeof(e));
            e.Type = QN_CONF_LINK_IP_TYPE_POP;
            e.SiteId = h.first;
            e.Ip4Addr = HostIp(h.second);
            e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
            ASSERT_EQ(QNCon_PopTblIfAdd(0, &e, nullptr), 0);
        }
    }
    void TearDown() override
    {
        QN_LinkCookieSkew(0);
        DropEspConn();
        DropAllKeyed();
        QN_ConnHashTblRelease();
        QN_IP_FILTER_FUNCS none = {nullptr, nullptr, nullptr};
        QN_NetIoIpFilterFuncsSet(&none);
        ProtV2Test::TearDown();
    }

    // A responder of net 0 whose configured peer is the site's address, port 5000; time-out 3 s
    // unless Timeout says.
    static void AddResponder(uint32_t Id, uint32_t Site, uint8_t Version = 2, uint8_t Timeout = 3)
    {
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, 0, Id);
        c.Flags = static_cast<uint8_t>(QN_CONF_LINK_ROLE | (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
        c.PeerSiteId = Site;
        c.WanId = 1;
        c.LocalSitePort = 4000;
        c.PeerSitePort = 5000;
        c.ProtoVersion = Version;
        c.KeepaliveInterval = 1;
        c.KeepaliveTimeout = Timeout;
        ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    }

    // An initiator of net 0 toward site Site's configured address, port 5000 from 4000; interval
    // 1 s, time-out 3 s.
    static void AddInitiator(uint32_t Id, uint32_t Site, uint8_t Version = 2)
    {
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, 0, Id);
        c.Flags = static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT);
        c.PeerSiteId = Site;
        c.WanId = 1;
        c.LocalSitePort = 4000;
        c.PeerSitePort = 5000;
        c.ProtoVersion = Version;
        c.KeepaliveInterval = 1;
        c.KeepaliveTimeout = 3;
        ASSERT_EQ(QN_LinkAdd(0, &c, nullptr), 0);
    }

    // A new second: the tick advances and every link of net 0 runs its second.
    static void Tick()
    {
        g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
        QN_LinkPeriodFn();
    }

    // The first datagram of a link message kind among those sent (empty when none).
    static std::vector<uint8_t> SentKind(uint8_t Kind)
    {
        for (const auto &d : s_Sent)
            if (d.size() >= 64 && KindOf(d) == Kind)
                return d;
        return {};
    }

    // The keys of an ESP suite (2: HMAC-SHA-1, 3: HMAC-SHA-256, 4: HMAC-SM3).
    static QN_CONF_CRYPTO SuiteConf(uint32_t Suite)
    {
        QN_CONF_CRYPTO conf;
        memset(&conf, 0, sizeof(conf));
        conf.CryptoSuite = Suite;
        conf.CipherKeyLen = Suite == 3 ? 32 : 16;
        conf.HmacKeyLen = Suite == 2 ? 20 : 32;
        for (int i = 0; i < 32; i++) {
            conf.CipherKey[i] = static_cast<uint8_t>(0x71 + i);
            conf.HmacKey[i] = static_cast<uint8_t>(0x91 + i);
        }
        conf.KeyTimestamp = 1;
        return conf;
    }

    // An ESP connection of that suite over link 5 (and over link 6 when Also6).
    void AddEspConn(uint32_t Suite = 3, bool Also6 = false)
    {
        const QN_CONF_CRYPTO conf = SuiteConf(Suite);
        conn_.reset(new QN_CONN());
        crypto_.reset(new QN_CONN_CRYPTO());
        ASSERT_EQ(QN_ConnCryptoCreate(0, crypto_.get(), &conf, 1, 0), 0);
        conn_->Id = QN_CONN_ID(0, 5, 0);
        conn_->Passive = true;
        conn_->Crypto = crypto_.get();
        conn_->FirstLinkId.store(5);
        conn_->PeerHostId = 77;
        if (Also6) {
            conn_->Path[0] = 6;
            conn_->LinkNum = 1;
        }
        QN_ConnModeStateSet(conn_.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        QN_ConnAddToIdHtbl_RCU(conn_.get());
    }

    void DropEspConn()
    {
        if (conn_ == nullptr)
            return;
        QN_ConnUnhashFromIdHtbl_RCU(conn_.get());
        QN_SynchronizeRcu();
        QN_ConnCryptoRelease(conn_->Crypto);
        conn_.reset();
        crypto_.reset();
    }

    // The link's peer as "a.b.c.d:port".
    static std::string PeerOf(uint32_t Id)
    {
        QN_LINK *l = QN_LinkGet(0, Id);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&l->PeerIp);
        const std::string s = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                              std::to_string(b[3]) + ":" + std::to_string(l->PeerSitePort);
        QN_LinkPut(l);
        return s;
    }

    static uint8_t StateOf(uint32_t Id)
    {
        QN_LINK *l = QN_LinkGet(0, Id);
        const uint8_t st = QN_LinkStateOf(l);
        QN_LinkPut(l);
        return st;
    }

    // The peer of link 5 falls silent: the link goes DOWN three seconds later.
    void Silence()
    {
        for (int i = 0; i < 4; i++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
            QN_LinkPeriodFn();
        }
        QN_LINK *l = QN_LinkGet(0, 5);
        ASSERT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_DOWN);
        QN_LinkPut(l);
        s_Sent.clear();
    }

    // A link message of link 5 (or Link) in the given version: a version-2 chain with its control
    // header, or a version-1 header with its 28-byte link message; Mac (the proof's 8 bytes, first
    // byte highest) goes where each keeps the proof.
    static std::vector<uint8_t> LinkMsg(uint8_t Version, uint8_t Kind, uint64_t Ts, uint64_t Mac = 0, uint32_t Link = 5,
                                        bool AllLost = false)
    {
        // Both loss fields of a request at 8000: its sender hears nothing of this end.
        static const uint8_t lost[4] = {0x1F, 0x40, 0x1F, 0x40};
        if (Version == 2) {
            std::vector<uint8_t> ctrl(24, 0);
            for (int i = 0; i < 8; i++)
                ctrl[16 + i] = static_cast<uint8_t>(Ts >> (56 - 8 * i));
            if (Mac != 0) {
                const QN_LINK_PROOF p = P8(Mac);
                QN_LinkProofPut(2, ctrl.data(), &p);
            }
            if (AllLost)
                memcpy(&ctrl[8], lost, 4);
            return Datagram(Chain(9, Kind, Link, 0, ctrl));
        }
        static const uint8_t v1Cmd[] = {0, 1, 7, 8}; // request, reply, dummy request, dummy reply
        std::vector<uint8_t> m(8 + 28, 0);
        m[0] = 0x3A; // version 1, link message, header type 2, control
        m[8] = v1Cmd[Kind - QN_QNC_NH_LINK_REQUEST];
        m[9] = 7 << 4;
        for (int i = 0; i < 8; i++)
            m[16 + i] = static_cast<uint8_t>(Ts >> (56 - 8 * i));
        if (Mac != 0) {
            const QN_LINK_PROOF p = P8(Mac);
            QN_LinkProofPut(1, &m[8], &p);
        }
        m[8 + 19] = static_cast<uint8_t>(Link);
        if (AllLost)
            memcpy(&m[8 + 24], lost, 4);
        return Datagram(m);
    }
    // Responder link 5 of Version that the source 10.212.0.2:5000 took by echoing its challenge
    // (held: the caller puts it).
    QN_LINK *ResponderTaken(uint8_t Version)
    {
        AddResponder(5, 77, Version);
        const std::vector<uint8_t> challenge = Ask("10.212.0.2");
        EXPECT_FALSE(challenge.empty());
        if (!challenge.empty())
            Echo(challenge, "10.212.0.2", 0);
        return QN_LinkGet(0, 5);
    }
    // A request of link 5's peer with this build's trailer, carrying the cookie halves Lo and Hi.
    static std::vector<uint8_t> TrailedRequest(uint8_t Version, uint32_t Lo, uint32_t Hi)
    {
        std::vector<uint8_t> d = LinkMsg(Version, QN_QNC_NH_LINK_REQUEST, 0x5EED0000ULL + s_Tick, 0, 5);
        const size_t cookieAt = Version == 2 ? 28 + 12 + 12 : 28 + 8 + 4;
        for (int i = 0; i < 4; i++)
            d[cookieAt + i] = static_cast<uint8_t>(Lo >> (24 - 8 * i));
        QN_CTL_TRAILER t = {};
        t.Kind = QN_CTL_LINK_REQUEST;
        t.Life = 0x11FE;
        t.Count = static_cast<uint32_t>(s_Tick) + 1;
        t.Cookie = Hi;
        return WithTrailer(d, t);
    }
    // A link message datagram D with this build's trailer T behind its message.
    static std::vector<uint8_t> WithTrailer(const std::vector<uint8_t> &D, const QN_CTL_TRAILER &T)
    {
        std::vector<uint8_t> payload(D.begin() + 28, D.end());
        payload.resize(payload.size() + QN_CTL_TRAILER_LEN);
        QN_CtlTrailerPut(&payload[payload.size() - QN_CTL_TRAILER_LEN], &T);
        return Datagram(payload);
    }
    // The link a captured link message names.
    static uint32_t LinkIdOf(const std::vector<uint8_t> &D)
    {
        const size_t at = (D[28] >> 5) == 2 ? 28 + 5 : 28 + 8 + 17;
        return static_cast<uint32_t>(D[at] << 16 | D[at + 1] << 8 | D[at + 2]);
    }

    // A datagram from Ip:Port.
    static std::vector<uint8_t> FromAt(std::vector<uint8_t> D, const char *Ip, uint16_t Port)
    {
        D = From(std::move(D), Ip);
        D[20] = static_cast<uint8_t>(Port >> 8);
        D[21] = static_cast<uint8_t>(Port);
        return D;
    }

    // The link message kind of a captured datagram (as the version-2 next headers number them),
    // its destination port and its time stamp (a challenge's nonce).
    static uint8_t KindOf(const std::vector<uint8_t> &D)
    {
        if ((D[28] >> 5) == 2)
            return NextHdrOf(D);
        return static_cast<uint8_t>(D[28 + 8] == 0   ? QN_QNC_NH_LINK_REQUEST
                                    : D[28 + 8] == 1 ? QN_QNC_NH_LINK_REPLY
                                    : D[28 + 8] == 7 ? QN_QNC_NH_LINK_DUMMY_REQUEST
                                                     : QN_QNC_NH_LINK_DUMMY_REPLY);
    }
    static uint64_t NonceOf(const std::vector<uint8_t> &Msg)
    {
        const size_t at = (Msg[28] >> 5) == 2 ? 28 + 12 + 16 : 28 + 8 + 8;
        uint64_t n = 0;
        for (int i = 0; i < 8; i++)
            n = (n << 8) | Msg[at + i];
        return n;
    }
    // The proof a captured dummy reply carries (0: none).
    static uint64_t MacOf(const std::vector<uint8_t> &Msg)
    {
        const uint8_t version = Msg[28] >> 5;
        QN_LINK_PROOF p;
        QN_LinkProofGet(version, &Msg[version == 2 ? 28 + 12 : 28 + 8], &p);
        if ((p.B[0] | p.B[1] | p.B[2] | p.B[3]) == 0)
            return 0; // no proof: the packet count is the sender's own
        return U8(p);
    }
    static QN_LINK_PROOF P8(uint64_t Mac)
    {
        QN_LINK_PROOF p;
        for (int i = 0; i < 8; i++)
            p.B[i] = static_cast<uint8_t>(Mac >> (56 - 8 * i));
        return p;
    }
    static uint64_t U8(const QN_LINK_PROOF &P)
    {
        uint64_t v = 0;
        for (uint8_t b : P.B)
            v = (v << 8) | b;
        return v;
    }
    // The proof of link 5's keys for a challenge.
    static uint64_t Proof(const std::vector<uint8_t> &Challenge, uint32_t Link = 5)
    {
        QN_LINK_PROOF p = {};
        EXPECT_TRUE(QN_ConnLinkProofMake(0, Link, NonceOf(Challenge), p.B, 77));
        return U8(p);
    }

    // Ip:Port asks for link 5 (or Link) in a new second: what it draws toward that port.
    std::vector<std::vector<uint8_t>> AskAt(const char *Ip, uint16_t Port, uint8_t Version = 2, bool NewSecond = true,
                                            uint32_t Link = 5)
    {
        if (NewSecond)
            g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(FromAt(LinkMsg(Version, QN_QNC_NH_LINK_REQUEST, 0, 0, Link), Ip, Port))), 0);
        std::vector<std::vector<uint8_t>> got;
        for (const auto &d : s_Sent)
            if (DstPortOf(d) == Port)
                got.push_back(d);
        return got;
    }

    // The challenge Ip:5000 draws with its request in a new second (empty when none).
    std::vector<uint8_t> Ask(const char *Ip)
    {
        for (const auto &d : AskAt(Ip, 5000))
            if (NextHdrOf(d) == QN_QNC_NH_LINK_DUMMY_REQUEST && s_Sent.size() == 1)
                return d;
        return {};
    }

    // The dummy request among what a request drew (empty when none).
    static std::vector<uint8_t> DummyIn(const std::vector<std::vector<uint8_t>> &Got)
    {
        for (const auto &d : Got)
            if (KindOf(d) == QN_QNC_NH_LINK_DUMMY_REQUEST)
                return d;
        return {};
    }
    static bool ReplyIn(const std::vector<std::vector<uint8_t>> &Got)
    {
        for (const auto &d : Got)
            if (KindOf(d) == QN_QNC_NH_LINK_REPLY)
                return true;
        return false;
    }

    // Ip:Port answers a dummy request (a challenge, or the link asking its peer for the proof)
    // as the peer does, in the request's version, with Mac as its proof.
    static void EchoAt(const std::vector<uint8_t> &Dummy, const char *Ip, uint16_t Port, uint64_t Mac)
    {
        const uint8_t version = Dummy[28] >> 5;
        EXPECT_EQ(QN_ConnRx(Received(FromAt(
                      LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REPLY, NonceOf(Dummy), Mac, LinkIdOf(Dummy)), Ip, Port))),
                  0);
    }
    static void Echo(const std::vector<uint8_t> &Challenge, const char *Ip, uint64_t Mac)
    {
        EchoAt(Challenge, Ip, 5000, Mac);
    }

    // One link message from Ip:Port in this second.
    static void SendAt(const char *Ip, uint16_t Port, uint8_t Version, uint8_t Kind, uint64_t Ts, uint64_t Mac = 0,
                       uint32_t Link = 5, bool AllLost = false)
    {
        EXPECT_EQ(QN_ConnRx(Received(FromAt(LinkMsg(Version, Kind, Ts, Mac, Link, AllLost), Ip, Port))), 0);
    }
    // Whether a reply to the request stamped Ts left toward Port in what was sent.
    static bool AnsweredAt(uint16_t Port, uint64_t Ts)
    {
        for (const auto &d : s_Sent)
            if (DstPortOf(d) == Port && KindOf(d) == QN_QNC_NH_LINK_REPLY && NonceOf(d) == Ts)
                return true;
        return false;
    }

    // The peer at Ip:Port echoes every dummy request sent there so far (the link's checks of it),
    // as every build does; what that draws is dropped from s_Sent.
    void AnswerChecksOf(std::initializer_list<std::pair<const char *, uint16_t>> Peers)
    {
        const std::vector<std::vector<uint8_t>> sent = s_Sent;
        for (const auto &p : Peers) {
            s_Sent = sent;
            AnswerChecks(p.first, p.second);
        }
        s_Sent.clear();
    }
    void AnswerChecks(const char *Ip, uint16_t Port, bool Prove = false)
    {
        QN_INET_ADDR at;
        memset(&at, 0, sizeof(at));
        at.Ip = htonl(HostIp(Ip));
        std::vector<std::vector<uint8_t>> dummies;
        for (const auto &d : s_Sent)
            if (KindOf(d) == QN_QNC_NH_LINK_DUMMY_REQUEST && DstPortOf(d) == Port && memcmp(&d[16], &at.Ip, 4) == 0)
                dummies.push_back(d);
        s_Sent.clear();
        for (const auto &d : dummies)
            EchoAt(d, Ip, Port, Prove ? Proof(d, LinkIdOf(d)) : 0);
        s_Sent.clear();
    }

    // Ip:Port asks for link 5 (or Link) in a new second and, challenged, echoes: with the proof of
    // the keys when Prove. False when it drew no challenge.
    bool TakeAt(const char *Ip, uint16_t Port, bool Prove, uint8_t Version = 2, uint32_t Link = 5,
                bool NewSecond = true)
    {
        const std::vector<uint8_t> ch = DummyIn(AskAt(Ip, Port, Version, NewSecond, Link));
        if (ch.empty())
            return false;
        const uint64_t mac = Prove ? Proof(ch, Link) : 0;
        EchoAt(ch, Ip, Port, mac);
        return true;
    }

    static bool ProvenOf(uint32_t Id)
    {
        QN_LINK *l = QN_LinkGet(0, Id);
        bool proven;
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            proven = l->PeerProven != 0;
        }
        QN_LinkPut(l);
        return proven;
    }

    // A host Site of the host tables at Ip.
    static void AddHost(uint32_t Site, const char *Ip)
    {
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.Type = QN_CONF_LINK_IP_TYPE_POP;
        e.SiteId = Site;
        e.Ip4Addr = HostIp(Ip);
        e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
        ASSERT_EQ(QNCon_PopTblIfAdd(0, &e, nullptr), 0);
    }

    // ---- parties that ask and echo, second by second ----

    // A source that asks for link 5 and echoes every dummy request sent to it (the challenges it
    // draws and the link's checks of it), with the proof Prove makes (none without it).
    struct Party {
        std::string Ip;
        uint16_t Port;
        std::function<uint64_t(const std::vector<uint8_t> &)> Prove;
        bool Asks = true;
        bool Answered = false; // its request of this second drew a reply
        uint64_t Stamp = 0;
    };

    static bool SentToIp(const std::vector<uint8_t> &D, const std::string &Ip)
    {
        const uint32_t ip = htonl(HostIp(Ip.c_str()));
        return memcmp(&D[16], &ip, 4) == 0;
    }
    static bool SentTo(const std::vector<uint8_t> &D, const Party &P)
    {
        const uint32_t ip = htonl(HostIp(P.Ip.c_str()));
        return DstPortOf(D) == P.Port && memcmp(&D[16], &ip, 4) == 0;
    }

    // Hands what the link sent to the parties, each echoing every dummy request it gets, until
    // nothing more is sent (an echo may draw another challenge); counts each change of link 5's
    // peer in handovers_.
    void Route(std::vector<Party> &Parties)
    {
        for (int round = 0; round < 64 && !s_Sent.empty(); round++) {
            std::vector<std::vector<uint8_t>> out;
            out.swap(s_Sent);
            for (const auto &d : out) {
                if (d.size() < 64)
                    continue;
                for (Party &p : Parties) {
                    if (!SentTo(d, p))
                        continue;
                    if (KindOf(d) == QN_QNC_NH_LINK_REPLY && NonceOf(d) == p.Stamp)
                        p.Answered = true;
                    if (KindOf(d) == QN_QNC_NH_LINK_DUMMY_REQUEST) {
                        EchoAt(d, p.Ip.c_str(), p.Port, p.Prove ? p.Prove(d) : 0);
                        NoteHolder();
                    }
                }
            }
        }
        s_Sent.clear();
    }

    void NoteHolder()
    {
        const std::string now = PeerOf(5);
        if (now != holder_) {
            if (holder_ != "0.0.0.0:5000")
                handovers_++;
            holder_ = now;
        }
    }

    // One second: the tick (the link's checks leave), then each party in turn asks in Version and
    // echoes what it is sent.
    void Second(std::vector<Party> &Parties, uint8_t Version)
    {
        s_Sent.clear();
        Tick();
        for (Party &p : Parties)
            p.Answered = false;
        Route(Parties);
        for (Party &p : Parties) {
            if (!p.Asks)
                continue;
            p.Stamp = 0x5100000000ULL + static_cast<uint64_t>(s_Tick) * 16 + p.Port % 16;
            SendAt(p.Ip.c_str(), p.Port, Version, QN_QNC_NH_LINK_REQUEST, p.Stamp);
            NoteHolder();
            Route(Parties);
        }
    }

    // ---- the peer site's own end, with keys of its own ----

    // The keys of generation Gen (suite 3), other for every generation.
    static QN_CONF_CRYPTO GenConf(uint32_t Gen)
    {
        QN_CONF_CRYPTO conf = SuiteConf(3);
        for (int i = 0; i < 32; i++) {
            conf.CipherKey[i] = static_cast<uint8_t>(0x11 + 3 * Gen + i);
            conf.HmacKey[i] = static_cast<uint8_t>(0x21 + 7 * Gen + i);
        }
        conf.KeyTimestamp = Gen;
        return conf;
    }

    // An ESP connection of net Net (0: this end; 1: the peer site's end) over link Link, with the
    // keys of generation Gen; with NewGen, the keys of that generation installed after them and
    // taken into use (Gen's stay in the other slot). PeerHost and Path as its configuration names
    // them.
    QN_CONN *AddKeyed(uint8_t Net, uint32_t Label, uint32_t Gen, uint32_t PeerHost = 0,
                      const std::vector<int32_t> &Path = {}, uint32_t NewGen = 0, uint32_t Link = 5)
    {
        keyed_.emplace_back(new QN_CONN(), new QN_CONN_CRYPTO());
        QN_CONN *c = keyed_.back().first.get();
        QN_CONN_CRYPTO *cc = keyed_.back().second.get();
        const QN_CONF_CRYPTO conf = GenConf(Gen);
        EXPECT_EQ(QN_ConnCryptoCreate(0, cc, &conf, 1, 0), 0);
        c->Id = QN_CONN_ID(Net, 1, Label);
        c->Passive = true;
        c->Crypto = cc;
        c->FirstLinkId.store(Link);
        c->PeerHostId = PeerHost;
        for (size_t i = 0; i < Path.size() && i < QN_CONN_PATH_MAX; i++)
            c->Path[i] = Path[i];
        c->LinkNum = static_cast<uint8_t>(Path.size());
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        if (NewGen != 0) {
            QN_ConnCryptoSetKeyUpdate(cc, true);
            const QN_CONF_CRYPTO next = GenConf(NewGen);
            EXPECT_EQ(QN_ConnCryptoKeyInstall(cc, &next), 0);
            QN_ConnCryptoSaSync(c, htonl(NewGen), 0);
        }
        QN_ConnAddToIdHtbl_RCU(c);
        return c;
    }

    // New keys of generation Gen for a connection, taken into use (the old stay in the other slot).
    static void Rekey(QN_CONN *C, uint32_t Gen)
    {
        QN_ConnCryptoSetKeyUpdate(C->Crypto, true);
        const QN_CONF_CRYPTO next = GenConf(Gen);
        ASSERT_EQ(QN_ConnCryptoKeyInstall(C->Crypto, &next), 0);
        QN_ConnCryptoSaSync(C, htonl(Gen), 0);
    }

    void DropKeyed(QN_CONN *C)
    {
        for (auto it = keyed_.begin(); it != keyed_.end(); ++it) {
            if (it->first.get() != C)
                continue;
            QN_ConnUnhashFromIdHtbl_RCU(C);
            QN_SynchronizeRcu();
            QN_ConnCryptoRelease(C->Crypto);
            keyed_.erase(it);
            return;
        }
    }
    void DropAllKeyed()
    {
        while (!keyed_.empty())
            DropKeyed(keyed_.front().first.get());
    }

    // The peer site's end of link 5: an initiator of net 1 toward this end (site 88, which it
    // knows at 10.212.0.2:5000), which answers this end's dummy requests as a site does, with the
    // keys of its own connections (net 1).
    static void AddPeerEnd(uint8_t Version)
    {
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.Type = QN_CONF_LINK_IP_TYPE_POP;
        e.SiteId = 88;
        e.Ip4Addr = HostIp("10.212.0.2");
        e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
        ASSERT_EQ(QNCon_PopTblIfAdd(1, &e, nullptr), 0);
        const QN_CONF_LINK c = PeerEndConf(Version);
        ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
    }
    // The peer site's initiator link 5 toward this end.
    static QN_CONF_LINK PeerEndConf(uint8_t Version)
    {
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, 1, 5);
        c.Flags = static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT);
        c.PeerSiteId = 88;
        c.WanId = 1;
        c.LocalSitePort = 4000;
        c.PeerSitePort = 5000;
        c.ProtoVersion = Version;
        c.KeepaliveInterval = 1;
        c.KeepaliveTimeout = 3;
        return c;
    }

    // The proof the peer site's end puts into its echo of a dummy request this end sent it (0:
    // none): the request reaches its link as from its responder; what that sends is kept apart.
    // The parties that prove with it ask as earlier builds do (no trailer), so it reaches the site's
    // prover as an earlier build's responder's would: without this build's trailer and link flags,
    // from which the site would learn that its responder binds its challenges to its own requests,
    // which these parties' requests are not.
    static uint64_t PeerEndProof(const std::vector<uint8_t> &Dummy)
    {
        std::vector<uint8_t> d = Dummy;
        const bool v2 = (d[28] >> 5) == 2;
        const size_t end = 28 + (v2 ? 36 : 36);
        if (d.size() > end) {
            d.resize(end);
            d[24] = 0;
            d[25] = static_cast<uint8_t>(d.size() - 20);
            d[2] = 0;
            d[3] = static_cast<uint8_t>(d.size());
        }
        d[28 + (v2 ? 12 : 8) + 2] = 0;
        d[28 + (v2 ? 12 : 8) + 3] = 0;
        const uint8_t src[4] = {10, 212, 0, 2};
        memcpy(&d[12], src, 4);
        d[20] = 5000 >> 8;
        d[21] = 5000 & 0xff;
        d[22] = 4000 >> 8;
        d[23] = 4000 & 0xff;
        d[(d[28] >> 5) == 2 ? 28 + 8 : 28 + 4] = 1; // the net byte of each version's header
        const std::vector<std::vector<uint8_t>> kept = s_Sent;
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        uint64_t mac = 0;
        for (const auto &out : s_Sent)
            if (KindOf(out) == QN_QNC_NH_LINK_DUMMY_REPLY)
                mac = MacOf(out);
        s_Sent = kept;
        return mac;
    }

    // ---- two ends that run themselves: this end's responder of link 5 (net 0) and the peer
    // site's own initiator of it (net 1, AddPeerEnd), each with its own second; the harness is the
    // network between them. What the site sends reaches this end from Src (its NAT); what this end
    // sends to Src reaches the site, as from its configured responder 10.212.0.2:5000. OnPath (a
    // host on the path) sees each datagram first, ToHere telling its direction, and may keep a
    // copy or drop it (false).
    // A third party at a source of its own (Third) sends what Speak sends in each second, after
    // the ends' own, and Hear is handed what this end sends it.
    struct Wire {
        std::string Ip = "10.212.0.2";
        uint16_t Port = 40001;
        bool SiteAlive = true;
        std::function<bool(bool ToHere, const std::vector<uint8_t> &D)> OnPath;
        Party Third{"0.0.0.0", 0, nullptr};
        bool ThirdAnyPort = false; // it hears at every port of its address
        bool ThirdFirst = false;   // it speaks, and what it draws is carried, before the ends
        std::function<void()> Speak;
        std::function<void(const std::vector<uint8_t> &D)> Hear;
        size_t ToSite = 0, ToThisEnd = 0;
    };
    static size_t NetByteAt(const std::vector<uint8_t> &D) { return (D[28] >> 5) == 2 ? 28 + 8 : 28 + 4; }
    // A datagram this end would receive from the site.
    static std::vector<uint8_t> FromSite(std::vector<uint8_t> D, const Wire &W)
    {
        D = FromAt(std::move(D), W.Ip.c_str(), W.Port);
        D[22] = 4000 >> 8;
        D[23] = 4000 & 0xff;
        D[NetByteAt(D)] = 0;
        return D;
    }
    // A datagram the site would receive from this end.
    static std::vector<uint8_t> ToSiteFrom(std::vector<uint8_t> D)
    {
        D = FromAt(std::move(D), "10.212.0.2", 5000);
        D[22] = 4000 >> 8;
        D[23] = 4000 & 0xff;
        D[NetByteAt(D)] = 1;
        return D;
    }
    // One second of both ends, and everything they send each other in it.
    void WireSecond(Wire &W)
    {
        s_Sent.clear();
        Tick();
        if (W.ThirdFirst && W.Speak) {
            W.Speak();
            WireRelay(W);
        }
        if (W.SiteAlive)
            QN_LinkPeriodNetFn(1);
        if (!W.ThirdFirst && W.Speak)
            W.Speak();
        WireRelay(W);
    }
    void WireRelay(Wire &W)
    {
        for (int round = 0; round < 16 && !s_Sent.empty(); round++) {
            std::vector<std::vector<uint8_t>> out;
            out.swap(s_Sent);
            for (const auto &d : out) {
                if (d.size() < 64)
                    continue;
                const bool fromSite = d[NetByteAt(d)] == 1;
                if (fromSite) {
                    if (!W.SiteAlive)
                        continue;
                    const std::vector<uint8_t> in = FromSite(d, W);
                    if (W.OnPath && !W.OnPath(true, in))
                        continue;
                    W.ToThisEnd++;
                    EXPECT_EQ(QN_ConnRx(Received(in)), 0);
                } else if (SentTo(d, Party{W.Ip, W.Port, nullptr})) {
                    const std::vector<uint8_t> in = ToSiteFrom(d);
                    if (W.OnPath && !W.OnPath(false, in))
                        continue;
                    if (!W.SiteAlive)
                        continue;
                    W.ToSite++;
                    EXPECT_EQ(QN_ConnRx(Received(in)), 0);
                } else if (W.Hear && (SentTo(d, W.Third) || (W.ThirdAnyPort && SentToIp(d, W.Third.Ip)))) {
                    W.Hear(d);
                }
            }
        }
        s_Sent.clear();
    }
    // This end's responder of link 5 and the site's initiator toward it, both of this build, sharing
    // the keys of connection Label: its end here and at the site.
    std::pair<QN_CONN *, QN_CONN *> AddKeyedEnds(uint8_t Version, uint32_t Label)
    {
        AddResponder(5, 77, Version);
        AddPeerEnd(Version);
        QN_CONN *here = AddKeyed(0, Label, 1, 77);
        return {here, AddKeyed(1, Label, 1, 88)};
    }
    // Seconds of both ends over the wire (Each first in each, when given), both links UP in every
    // one, and at the end neither reading a receive loss.
    void ExpectUpWithoutLoss(Wire &W, int Seconds, const std::function<void()> &Each = {})
    {
        int downHere = 0, downSite = 0;
        for (int second = 0; second < Seconds; second++) {
            if (Each)
                Each();
            WireSecond(W);
            downHere += StateOf(5) != QN_LINK_STATE_UP;
            downSite += SiteStateOf() != QN_LINK_STATE_UP;
        }
        EXPECT_EQ(downHere, 0) << "seconds this end's link was not UP";
        EXPECT_EQ(downSite, 0) << "seconds the site's link was not UP";
        for (uint32_t net : {0U, 1U}) {
            QN_LINK *l = QN_LinkGet(net, 5);
            {
                std::lock_guard<std::mutex> lg(l->Lock);
                EXPECT_EQ(l->RcvLossRate, 0) << (net ? "at the site" : "here");
                EXPECT_EQ(l->RealTimeRcvLossRate, 0) << (net ? "at the site" : "here");
            }
            QN_LinkPut(l);
        }
    }
    void DropEnds()
    {
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
        DropAllKeyed();
    }
    static uint8_t SiteStateOf()
    {
        QN_LINK *l = QN_LinkGet(1, 5);
        const uint8_t st = QN_LinkStateOf(l);
        QN_LinkPut(l);
        return st;
    }

    // A host anywhere at Ip:Port, the third party of W: it asks for link 5 each second after the
    // ends and echoes every dummy request it is sent with nothing in its proof.
    void StrangerOf(Wire &W, const char *Ip, uint16_t Port, uint8_t Version)
    {
        const std::string ip = Ip;
        W.Third = Party{ip, Port, nullptr};
        W.Speak = [ip, Port, Version] { SendAt(ip.c_str(), Port, Version, QN_QNC_NH_LINK_REQUEST, 0x7700 + s_Tick); };
        W.Hear = [this, ip, Port](const std::vector<uint8_t> &D) {
            if (KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST) {
                EchoAt(D, ip.c_str(), Port, 0);
                NoteHolder();
            }
        };
    }
    // The first of up to Seconds seconds over the wire at the end of which both links are UP, this
    // end's held by Peer (when given); 0 when none.
    int UpWithin(Wire &W, int Seconds, const std::string &Peer = "")
    {
        for (int second = 1; second <= Seconds; second++) {
            WireSecond(W);
            if (StateOf(5) == QN_LINK_STATE_UP && SiteStateOf() == QN_LINK_STATE_UP &&
                (Peer.empty() || PeerOf(5) == Peer))
                return second;
        }
        return 0;
    }
    // What link 5 of net Net learnt of its peer: it proved, it gives a MAC.
    static std::pair<bool, bool> LearntOf(uint8_t Net)
    {
        QN_LINK *l = QN_LinkGet(Net, 5);
        std::pair<bool, bool> v;
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            v = {l->PeerProven != 0, l->PeerMacs != 0};
        }
        QN_LinkPut(l);
        return v;
    }
    // A link message datagram with its kind changed to Kind and its trailer, if any, taken off.
    static std::vector<uint8_t> Bare(std::vector<uint8_t> D, uint8_t Kind)
    {
        const bool v2 = (D[28] >> 5) == 2;
        if (v2)
            D[28 + 4] = Kind;
        else
            D[28 + 8] = static_cast<uint8_t>(Kind == QN_QNC_NH_LINK_REPLY           ? 1
                                             : Kind == QN_QNC_NH_LINK_REQUEST       ? 0
                                             : Kind == QN_QNC_NH_LINK_DUMMY_REQUEST ? 7
                                                                                    : 8);
        D.resize(std::min<size_t>(D.size(), 28 + 36));
        D[24] = 0;
        D[25] = static_cast<uint8_t>(D.size() - 20);
        D[2] = 0;
        D[3] = static_cast<uint8_t>(D.size());
        return D;
    }

    const std::vector<uint8_t> req_ = Datagram(Chain(9, QN_QNC_NH_LINK_REQUEST, 5, 0, std::vector<uint8_t>(24, 0)));
    std::unique_ptr<QN_CONN> conn_;
    std::unique_ptr<QN_CONN_CRYPTO> crypto_;
    std::vector<std::pair<std::unique_ptr<QN_CONN>, std::unique_ptr<QN_CONN_CRYPTO>>> keyed_;
    std::string holder_ = "0.0.0.0:5000";
    int handovers_ = 0;
};

#ifndef QN_PROT_V2_FIXTURE_ONLY
// Link 5's configured peer is A, link 6's is C. A is challenged as any source is and its echo
// makes it the peer. While A is silent, C (another link's peer) is not even challenged; a third
// host D is, and on a link without keys its echo moves the link. A, at its configured address,
// takes it back with its next request and echo although D is heard (D stands elsewhere), and
// keeps it while D asks and echoes on: A answers each check. The filter
// keeps A and C throughout and lets D go. A second link to A, deleted, leaves A's entry to link 5.
TEST_F(PeerMoveTest, ConfiguredPeerIsKeptAndComesBack)
{
    AddResponder(5, 77);
    AddResponder(6, 78);
    EXPECT_TRUE(Filtered("10.212.0.2"));
    EXPECT_TRUE(Filtered("10.212.0.66"));
    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, false)) << "the configured peer is challenged like any source";
    EXPECT_EQ(PeerOf(5), "10.212.0.2:5000");
    EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 5000)));
    Silence();

    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(Ask("10.212.0.66").empty()) << "C is link 6's peer";
    EXPECT_EQ(PeerOf(5), "10.212.0.2:5000");

    std::vector<uint8_t> ch = Ask("10.212.0.77");
    ASSERT_FALSE(ch.empty());
    Echo(ch, "10.212.0.77", 0);
    EXPECT_EQ(PeerOf(5), "10.212.0.77:5000") << "without keys an address is all there is";
    EXPECT_TRUE(Filtered("10.212.0.77"));
    EXPECT_TRUE(Filtered("10.212.0.2")) << "the configured peer keeps its entry";

    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, false));
    EXPECT_EQ(PeerOf(5), "10.212.0.2:5000") << "the configured peer takes the link from a source elsewhere at once";
    EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 5000)));
    for (int i = 0; i < 6; i++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
        QN_LinkPeriodFn();
        AnswerChecks("10.212.0.2", 5000);
        EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 5000, 2, false)));
        AnswerChecks("10.212.0.2", 5000);
        EXPECT_TRUE(TakeAt("10.212.0.77", 5000, false)) << "D is challenged";
        AnswerChecks("10.212.0.2", 5000);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:5000") << "second " << i;
    }
    EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
    EXPECT_FALSE(Filtered("10.212.0.77"));
    EXPECT_TRUE(Filtered("10.212.0.66"));

    // A second link to A, deleted: A's entry stays for link 5; link 6 deleted takes C's.
    AddResponder(7, 77);
    ASSERT_EQ(QN_LinkDel(0, 7, nullptr), 0);
    EXPECT_TRUE(Filtered("10.212.0.2"));
    ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    EXPECT_FALSE(Filtered("10.212.0.66"));
}

// With an ESP connection over link 5 (suite 3, or the SM4 suite 4) whose peer A has given the
// proof of the keys, an echo moves the link only with that proof: none, or a wrong one, leaves
// A's address; the right one moves it, also to a host that speaks for another link.
TEST_F(PeerMoveTest, KeyedLinkMovesOnlyOnProofOfTheKeys)
{
    for (uint32_t suite : {3U, 4U}) {
        SCOPED_TRACE(suite);
        AddResponder(5, 77);
        AddEspConn(suite);
        const std::vector<uint8_t> ch0 = DummyIn(AskAt("10.212.0.2", 5000));
        ASSERT_FALSE(ch0.empty()) << "the configured peer is challenged";
        EXPECT_EQ(NonceOf(ch0) >> 48, QN_LINK_PROOF_TAG);
        Echo(ch0, "10.212.0.2", Proof(ch0));
        EXPECT_TRUE(ProvenOf(5));
        Silence();
        for (uint64_t mac : {0ULL, 0x12345678ULL << 32, 0x123456789abcdef0ULL}) {
            std::vector<uint8_t> ch = Ask("10.212.0.77");
            ASSERT_FALSE(ch.empty());
            Echo(ch, "10.212.0.77", mac);
            EXPECT_EQ(PeerOf(5), "10.212.0.2:5000") << mac;
        }
        // Another link's peer may ask too here: the keys decide.
        AddResponder(6, 78);
        std::vector<uint8_t> ch = Ask("10.212.0.66");
        ASSERT_FALSE(ch.empty());
        Echo(ch, "10.212.0.66", Proof(ch));
        EXPECT_EQ(PeerOf(5), "10.212.0.66:5000");
        EXPECT_TRUE(Filtered("10.212.0.2"));
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// Every ESP suite holds keys and proves them with its own HMAC: the proof of a nonce is the first
// 4 bytes of HMAC-SHA-1, HMAC-SHA-256 or HMAC-SM3, under the suite's HMAC key, of "QNIR", the
// nonce and the link id. An initiator answers its peer's dummy request whose nonce asks for the
// proof with it in bytes 12-15 (4-7 over version 1), one that does not with those bytes 0, as
// the protocol has them; a dummy request from any other source (another port of the peer's
// address, another address) is not answered at all.
TEST_F(PeerMoveTest, EverySuiteProvesItsKeysWithItsOwnHmac)
{
    AddLink(0, 5, false);
    const uint64_t offer = (QN_LINK_PROOF_TAG << 48) | 0x0102030405ULL, plain = 0x0000000123456789ULL;
    for (uint32_t suite : {2U, 3U, 4U}) {
        SCOPED_TRACE(suite);
        AddEspConn(suite);
        EXPECT_TRUE(QN_ConnLinkKeyed(0, 5, 77));
        uint8_t msg[16] = {'Q', 'N', 'I', 'R'};
        for (int i = 0; i < 8; i++)
            msg[4 + i] = static_cast<uint8_t>(offer >> (56 - 8 * i));
        msg[15] = 5;
        const QN_CONF_CRYPTO conf = SuiteConf(suite);
        const EVP_MD *md = suite == 4 ? EVP_get_digestbyname("SM3") : suite == 2 ? EVP_sha1() : EVP_sha256();
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        ASSERT_NE(HMAC(md, conf.HmacKey, conf.HmacKeyLen, msg, sizeof(msg), digest, &n), nullptr);
        QN_LINK_PROOF want, mac = {};
        memcpy(want.B, digest, sizeof(want.B));
        ASSERT_TRUE(QN_ConnLinkProofMake(0, 5, offer, mac.B, 77));
        EXPECT_EQ(U8(mac), U8(want)) << "the first 8 bytes of the suite's HMAC";
        EXPECT_TRUE(QN_ConnLinkProofCheck(0, 5, offer, want.B, 77));
        for (int at : {0, 3, 4, 7}) {
            QN_LINK_PROOF wrong = want;
            wrong.B[at] ^= 1;
            EXPECT_FALSE(QN_ConnLinkProofCheck(0, 5, offer, wrong.B, 77)) << "byte " << at;
        }
        for (uint8_t version : {2, 1}) {
            for (uint64_t nonce : {offer, plain}) {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce))), 0);
                ASSERT_EQ(s_Sent.size(), 1U);
                EXPECT_EQ(KindOf(s_Sent[0]), QN_QNC_NH_LINK_DUMMY_REPLY);
                EXPECT_EQ(NonceOf(s_Sent[0]), nonce);
                EXPECT_EQ(MacOf(s_Sent[0]), nonce == offer ? U8(want) : 0U) << std::hex << nonce;
                g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
            }
            for (const auto &from : {std::make_pair("10.212.0.2", 5001), std::make_pair("10.212.0.77", 5000)}) {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnRx(Received(FromAt(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, offer), from.first,
                                                    static_cast<uint16_t>(from.second)))),
                          0);
                EXPECT_TRUE(s_Sent.empty()) << from.first << ":" << from.second;
            }
        }
        DropEspConn();
    }
}

// A peer behind a NAT that gives no proof (a site on the build before): its requests come from
// 10.212.0.2:40001, not the configured port. The keyed link, which no proving peer has held,
// learns it from the echo of a challenge and comes up; challenged for the proof every second, the
// peer answers with none, so when the NAT moves it to 40002 the echo moves the link again, also
// with a proof this end does not know. Over version 2 and version 1, with an HMAC-SHA-256 and an
// HMAC-SM3 suite.
// The connection layer's own timer lets 256 s pass, with nothing asking about the links: the
// second tick is where it was.
void Pass256Seconds()
{
    const uint8_t tick = g_ConnSecondTicks.load();
    for (int seconds = 0; seconds < 256;) {
        const uint8_t before = g_ConnSecondTicks.load();
        _QN_ConnPer100MsTimerFn(nullptr);
        seconds += g_ConnSecondTicks.load() != before;
    }
    ASSERT_EQ(g_ConnSecondTicks.load(), tick) << "the tick came round";
    s_Tick += 256;
}

// Whether keys run over a link is looked up once a second and kept for that second. The second
// tick comes round every 256 s: a link nothing asked about for that long looks again, and never
// takes the answer of 256 s before for the one of this second. C, link 6's peer, is challenged for
// link 5 only while keys run over it.
TEST_F(PeerMoveTest, WhetherKeysRunOverALinkIsNeverTheAnswerOf256SecondsBefore)
{
    AddResponder(5, 77);
    AddResponder(6, 78);
    QN_ConnPerSecondFnSet([](QN_CONN *) {});
    QN_ConnPer100MsTickReset();
    struct Case {
        const char *Name;
        bool KeysBefore; // keys run over link 5 when C first asks; the other way round after
    } cases[] = {
        {"the keys went meanwhile", true},
        {"keys came meanwhile", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.KeysBefore)
            AddEspConn();
        EXPECT_EQ(!DummyIn(AskAt("10.212.0.66", 5000)).empty(), c.KeysBefore);
        if (c.KeysBefore)
            DropEspConn();
        else
            AddEspConn();
        Pass256Seconds();
        EXPECT_EQ(!DummyIn(AskAt("10.212.0.66", 5000, 2, false)).empty(), !c.KeysBefore)
            << "the keys as they are now decide";
        DropEspConn();
    }
    QN_ConnPerSecondFnSet(nullptr);
}

// A ceiling of answers a second, or a source's allowance, spent, is whole again in every later
// second: also in the one 256 s later, when the second tick is where it was. Each row spends its
// ceiling in one second (and one more is refused), lets 256 s pass and asks once more.
TEST_F(PeerMoveTest, ACeilingSpentInASecondIsWholeAgain256SecondsLater)
{
    QN_ConnPerSecondFnSet([](QN_CONN *) {});
    QN_ConnPer100MsTickReset();
    QN_CONN conn;
    struct Case {
        const char *Name;
        uint32_t Ceiling;
        std::function<bool(uint32_t)> Ask; // the i-th of the second: answered
    } cases[] = {
        {"the challenges a source that is not the peer draws", QN_LINK_SRC_CHALLENGE_BURST,
         [](uint32_t) {
             s_Sent.clear();
             SendAt("10.212.0.77", 10000, 2, QN_QNC_NH_LINK_REQUEST, 0);
             return !DummyIn(s_Sent).empty();
         }},
        {"the requests of the peer", QN_LINK_REQ_PER_SEC,
         [](uint32_t I) {
             s_Sent.clear();
             SendAt("10.212.0.2", 5000, 2, QN_QNC_NH_LINK_REQUEST, 7 + I);
             return ReplyIn(s_Sent);
         }},
        {"the keep-alives a connection takes", QN_CONN_KA_PER_SEC,
         [&conn](uint32_t) { return QN_ConnKeepaliveAdmit(&conn); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AddResponder(5, 77);
        ASSERT_TRUE(TakeAt("10.212.0.2", 5000, false)) << "the link has its peer";
        g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
        uint32_t answered = 0;
        for (uint32_t i = 0; i <= c.Ceiling; i++)
            answered += c.Ask(i) ? 1 : 0;
        EXPECT_EQ(answered, c.Ceiling) << "the ceiling is reached";
        Pass256Seconds();
        EXPECT_TRUE(c.Ask(c.Ceiling + 1)) << "answered again";
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
    QN_ConnPerSecondFnSet(nullptr);
}

TEST_F(PeerMoveTest, KeyedLinkComesUpBehindANatThatGivesNoProof)
{
    for (uint8_t version : {2, 1}) {
        for (uint32_t suite : {3U, 4U}) {
            SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(suite));
            AddResponder(5, 77, version);
            AddEspConn(suite);
            for (uint16_t port : {40001, 40002}) {
                if (port == 40002)
                    Silence();
                const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.2", port, version));
                ASSERT_FALSE(ch.empty()) << port;
                // At 40002 its echo carries a proof this end does not know (a build that proves
                // otherwise): it counts as none.
                EchoAt(ch, "10.212.0.2", port, port == 40002 ? 0x12345678U : 0U);
                EXPECT_EQ(PeerOf(5), "10.212.0.2:" + std::to_string(port));
                for (int second = 0; second < 2; second++) {
                    const auto got = AskAt("10.212.0.2", port, version);
                    EXPECT_TRUE(ReplyIn(got)) << "answered at the port the NAT gave";
                    EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
                    const std::vector<uint8_t> ask = DummyIn(got);
                    ASSERT_FALSE(ask.empty()) << "challenged for the proof each second";
                    EchoAt(ask, "10.212.0.2", port, 0);
                    EXPECT_FALSE(ProvenOf(5));
                }
            }
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// A keyed link whose peer moved (behind a NAT, to 40001) with the proof and brought it UP keeps
// that peer against a request forged from the configured address and port: it draws at most a
// challenge toward the configured address, no reply, and the peer's next request is answered at
// 40001. Once that peer falls silent, a site at the configured address takes the link back with
// its proof.
TEST_F(PeerMoveTest, ForgedRequestOfTheConfiguredPeerLeavesTheProvenPeer)
{
    AddResponder(5, 77);
    AddEspConn();
    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, true));
    Silence();
    ASSERT_TRUE(TakeAt("10.212.0.2", 40001, true));
    ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
    ASSERT_TRUE(ReplyIn(AskAt("10.212.0.2", 40001)));
    ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);

    const auto forged = AskAt("10.212.0.2", 5000, 2, false);
    EXPECT_FALSE(ReplyIn(forged));
    for (const auto &d : s_Sent)
        EXPECT_EQ(KindOf(d), QN_QNC_NH_LINK_DUMMY_REQUEST) << "a challenge at most";
    EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
    EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 40001)));
    EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);

    Silence();
    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, true));
    EXPECT_EQ(PeerOf(5), "10.212.0.2:5000");
    EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 5000)));
}

// While A is silent its new address (40001) asks each second after another source that is not
// to be given the link: C, another link's peer, on a link without keys; a host whose echoes carry
// a wrong proof, on a link with keys. Neither uses up the second: the moved peer is challenged in
// the first second and, answering, becomes the peer.
TEST_F(PeerMoveTest, RefusedOrFailingSourcesDoNotStarveTheMovedPeer)
{
    const struct {
        const char *What;
        const char *Stranger;
        bool Keyed;
    } rows[] = {
        {"another link's peer, no keys", "10.212.0.66", false},
        {"a wrong proof, keys", "10.212.0.77", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        AddResponder(5, 77);
        AddResponder(6, 78);
        if (r.Keyed)
            AddEspConn();
        ASSERT_FALSE(AskAt("10.212.0.2", 5000).empty());
        Silence();
        int movedAt = 0;
        for (int second = 1; second <= 10 && movedAt == 0; second++) {
            const std::vector<uint8_t> bad = DummyIn(AskAt(r.Stranger, 5000));
            if (!bad.empty())
                EchoAt(bad, r.Stranger, 5000, 0x12345678U);
            const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.2", 40001, 2, false));
            if (ch.empty())
                continue;
            EchoAt(ch, "10.212.0.2", 40001, r.Keyed ? Proof(ch) : 0);
            movedAt = second;
        }
        EXPECT_EQ(movedAt, 1);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// A version-1 responder whose peer (taken on the echo of its challenge) asks every second stays
// UP past its time-out, each request answered; a host no link names, asking in one of those seconds, is not challenged.
TEST_F(PeerMoveTest, VersionOneResponderStaysUpWhileItsPeerAsks)
{
    AddResponder(5, 77, 1);
    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, false, 1));
    for (int second = 1; second <= 8; second++) {
        const auto got = AskAt("10.212.0.2", 5000, 1);
        EXPECT_TRUE(ReplyIn(got)) << second;
        AnswerChecks("10.212.0.2", 5000);
        if (second == 5) {
            // A stranger is challenged and echoes; the peer answers its checks and keeps the link.
            EXPECT_TRUE(TakeAt("10.212.0.77", 5000, false, 1));
            AnswerChecks("10.212.0.2", 5000);
        }
        QN_LinkPeriodFn();
        AnswerChecks("10.212.0.2", 5000);
        EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP) << second;
    }
    EXPECT_EQ(PeerOf(5), "10.212.0.2:5000");
}

// The start-up race: a keyed link that no peer has held yet is taken first by a whitelisted
// stranger that echoes its challenge without a proof (a link with no proving peer takes any first
// peer), or a request forged off-path from the configured address and port asks for it. Either
// then asks once a second. The real peer, behind a NAT at 10.212.0.2:40001, asks every second and
// can prove: it is challenged at once and its proof takes the link, UP or not, and the taker
// cannot take it back without the proof. Over both versions.
TEST_F(PeerMoveTest, StartUpRaceIsWonByTheProvingPeer)
{
    const struct {
        const char *What;
        const char *Ip;
        uint16_t Port;
        bool Echoes; // a host that receives there (a stranger) or a forger that sees nothing
    } rows[] = {
        {"a whitelisted stranger", "10.212.0.77", 5000, true},
        {"a forger of the configured address and port", "10.212.0.2", 5000, false},
    };
    for (uint8_t version : {2, 1}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::to_string(version) + " " + r.What);
            AddResponder(5, 77, version);
            AddEspConn();
            const std::vector<uint8_t> ch = DummyIn(AskAt(r.Ip, r.Port, version));
            if (r.Echoes) {
                ASSERT_FALSE(ch.empty());
                EchoAt(ch, r.Ip, r.Port, 0);
                ASSERT_EQ(PeerOf(5), std::string(r.Ip) + ":" + std::to_string(r.Port)) << "a first peer";
            }
            int provenAt = 0;
            for (int second = 1; second <= 10 && provenAt == 0; second++) {
                (void)AskAt(r.Ip, r.Port, version);
                const std::vector<uint8_t> real = DummyIn(AskAt("10.212.0.2", 40001, version, false));
                if (!real.empty())
                    EchoAt(real, "10.212.0.2", 40001, Proof(real));
                if (PeerOf(5) == "10.212.0.2:40001")
                    provenAt = second;
            }
            EXPECT_EQ(provenAt, 1);
            EXPECT_TRUE(ProvenOf(5));
            EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 40001, version)));
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            // The taker keeps asking and echoing: no proof, no link, also once the peer is silent.
            for (int i = 0; i < 2; i++) {
                if (i == 1)
                    Silence();
                const std::vector<uint8_t> again = DummyIn(AskAt(r.Ip, r.Port, version));
                if (r.Echoes && !again.empty())
                    EchoAt(again, r.Ip, r.Port, 0);
                EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
            }
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// No end computes a proof for a nonce a third party chose. A stranger that holds a keyed link
// (no proving peer had held it) is challenged for the proof; it sends the responder a dummy
// request with that very nonce, and the responder's echo carries bytes 0: a responder proves
// nothing, so the stranger stays unproven and the real peer's proof still takes the link. A proof
// the initiator made for the cookie of another source does not pass from the stranger's address.
// Over both versions.
TEST_F(PeerMoveTest, NoEndProvesForANonceAThirdPartyChose)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddEspConn();
        ASSERT_TRUE(TakeAt("10.212.0.77", 5000, false, version));
        const std::vector<uint8_t> ask = DummyIn(AskAt("10.212.0.77", 5000, version));
        ASSERT_FALSE(ask.empty()) << "the held peer is challenged for the proof";
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(
                      FromAt(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, NonceOf(ask)), "10.212.0.77", 5000))),
                  0);
        uint64_t reflected = 0;
        for (const auto &d : s_Sent)
            if (KindOf(d) == QN_QNC_NH_LINK_DUMMY_REPLY)
                reflected = MacOf(d);
        EXPECT_EQ(reflected, 0U) << "the responder's echo carries no proof";
        EchoAt(ask, "10.212.0.77", 5000, reflected);
        EXPECT_FALSE(ProvenOf(5));

        // The real peer's challenge, and the proof for it, replayed from the stranger's address.
        const std::vector<uint8_t> real = DummyIn(AskAt("10.212.0.2", 40001, version));
        ASSERT_FALSE(real.empty());
        Silence();
        EchoAt(real, "10.212.0.77", 5000, Proof(real));
        EXPECT_EQ(PeerOf(5), "10.212.0.77:5000");
        EXPECT_FALSE(ProvenOf(5));
        EchoAt(real, "10.212.0.2", 40001, Proof(real));
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
        EXPECT_TRUE(ProvenOf(5));
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

namespace {

// splitmix64's output step and its inverse.
uint64_t Mix(uint64_t Z)
{
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
    return Z ^ (Z >> 31);
}
uint64_t UnShift(uint64_t Y, int S)
{
    uint64_t x = Y;
    for (int i = 0; i < 64 / S + 1; i++)
        x = Y ^ (x >> S);
    return x;
}
uint64_t Inverse(uint64_t C)
{
    uint64_t inv = C;
    for (int i = 0; i < 6; i++)
        inv *= 2 - C * inv;
    return inv;
}
uint64_t UnMix(uint64_t Z)
{
    Z = UnShift(Z, 31) * Inverse(0x94D049BB133111EBULL);
    Z = UnShift(Z, 27) * Inverse(0xBF58476D1CE4E5B9ULL);
    return UnShift(Z, 30);
}

} // namespace

// A host that sees two challenges (its own) cannot foresee the nonce of a third one sent to an
// address it does not own: a challenge drawn from a counter (splitmix over it) gave itself away,
// and the echo of the foreseen nonce forged from that address took a link without keys.
TEST_F(PeerMoveTest, NoncesCannotBeForeseen)
{
    AddResponder(5, 77);
    const std::vector<uint8_t> a = Ask("10.212.0.77"), b = Ask("10.212.0.78");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const uint64_t lowMask = 0xFFFFFFFFFFFEULL, gamma = 0x9E3779B97F4A7C15ULL;
    // Every counter state that fits the first nonce's 47 seen bits, checked against the second.
    uint64_t foreseen = 0;
    for (uint64_t top = 0; top < (1ULL << 17) && foreseen == 0; top++) {
        const uint64_t z = ((top >> 1) << 48) | (NonceOf(a) & lowMask) | (top & 1);
        const uint64_t state = UnMix(z);
        if ((Mix(state + gamma) & lowMask) != (NonceOf(b) & lowMask))
            continue;
        foreseen = (QN_LINK_PROOF_TAG << 48) | (Mix(state + 2 * gamma) & 0xFFFFFFFFFFFFULL) | 1U;
    }
    const std::vector<uint8_t> c = Ask("10.212.0.79"); // sent to 10.212.0.79, unseen by the forger
    ASSERT_FALSE(c.empty());
    EXPECT_NE(NonceOf(c), foreseen);
    EXPECT_EQ(QN_ConnRx(Received(FromAt(LinkMsg(2, QN_QNC_NH_LINK_DUMMY_REPLY, foreseen), "10.212.0.79", 5000))), 0);
    EXPECT_EQ(PeerOf(5), "0.0.0.0:5000") << "the forged echo takes nothing";
}

// A proven peer that moved (its NAT gave it 40001) while a forger sends four requests a second
// from the configured address with other ports: those cost no state and do not use up the
// second's challenges, so the peer is challenged in the first second and its proof takes the
// link.
TEST_F(PeerMoveTest, ForgedSourcesDoNotStarveTheMovedProvenPeer)
{
    AddResponder(5, 77);
    AddEspConn();
    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, true));
    ASSERT_TRUE(ProvenOf(5));
    Silence();
    int movedAt = 0;
    for (int second = 1; second <= 30 && movedAt == 0; second++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
        for (uint16_t port = 6001; port <= 6004; port++)
            (void)AskAt("10.212.0.2", port, 2, false);
        const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.2", 40001, 2, false));
        if (ch.empty())
            continue;
        EchoAt(ch, "10.212.0.2", 40001, Proof(ch));
        if (PeerOf(5) == "10.212.0.2:40001")
            movedAt = second;
    }
    EXPECT_EQ(movedAt, 1);
    EXPECT_TRUE(ProvenOf(5));
}

// Two sites behind one public address (10.212.0.200), each with its own link: link 5's peer asks
// from port 40001, link 6's from 40002. Both come up, on links without keys and on keyed links
// whose peers cannot prove (no proving peer has held them). The host that is link 5's peer, asking
// for link 6 from its own address and port, does not get it.
TEST_F(PeerMoveTest, SecondSiteBehindASharedAddressComesUp)
{
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "no keys");
        AddResponder(5, 77);
        AddResponder(6, 78);
        if (keyed)
            AddEspConn(3, true);
        ASSERT_TRUE(TakeAt("10.212.0.200", 40001, false, 2, 5));
        EXPECT_EQ(PeerOf(5), "10.212.0.200:40001");
        (void)TakeAt("10.212.0.200", 40001, false, 2, 6);
        EXPECT_EQ(PeerOf(6), "0.0.0.0:5000") << "link 5's peer takes no other link";
        ASSERT_TRUE(TakeAt("10.212.0.200", 40002, false, 2, 6)) << "the second site is challenged";
        EXPECT_EQ(PeerOf(6), "10.212.0.200:40002");
        EXPECT_EQ(PeerOf(5), "10.212.0.200:40001");
        EXPECT_TRUE(ReplyIn(AskAt("10.212.0.200", 40002, 2, true, 6)));
        EXPECT_TRUE(ReplyIn(AskAt("10.212.0.200", 40001, 2, false, 5)));
        EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
        EXPECT_EQ(StateOf(6), QN_LINK_STATE_UP);
        // Both links hold the shared address: it goes with the last of them.
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        EXPECT_TRUE(Filtered("10.212.0.200"));
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
        EXPECT_FALSE(Filtered("10.212.0.200"));
        DropEspConn();
    }
}

// A restarted peer whose links came up before its connections: its first echo carries no proof
// and takes the link (no proving peer held it since the responder started). Its keys come a
// second later, and the challenge of the next second takes the proof at once; from then on a
// stranger's echo without the proof takes nothing.
TEST_F(PeerMoveTest, RestartedPeerIsProvenInTheNextSecond)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddEspConn();
        ASSERT_TRUE(TakeAt("10.212.0.2", 40001, false, version));
        std::vector<uint8_t> ask = DummyIn(AskAt("10.212.0.2", 40001, version));
        ASSERT_FALSE(ask.empty());
        EchoAt(ask, "10.212.0.2", 40001, 0); // its connections are not there yet
        ask = DummyIn(AskAt("10.212.0.2", 40001, version));
        ASSERT_FALSE(ask.empty()) << "challenged again in the next second";
        EchoAt(ask, "10.212.0.2", 40001, Proof(ask));
        EXPECT_TRUE(ProvenOf(5));
        Silence();
        (void)TakeAt("10.212.0.77", 5000, false, version);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// A stranger whose echo took a new keyed link first (no proving peer had held it) tries to keep
// the proving peer out by spending the link's proof checks each second: it answers the link's
// ask for its proof with a wrong one 100 times, and echoes a challenge drawn at a second port of
// its own 100 times with wrong proofs, all before the peer asks. The peer, behind a NAT, asks and
// proves in the first second and holds the link. Over both versions.
TEST_F(PeerMoveTest, StartUpTakerSpendingProofChecksKeepsNoProvingPeerOut)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddEspConn();
        ASSERT_TRUE(TakeAt("10.212.0.77", 5000, false, version));
        ASSERT_EQ(PeerOf(5), "10.212.0.77:5000");
        int provenAt = 0;
        for (int second = 1; second <= 5 && provenAt == 0; second++) {
            const std::vector<uint8_t> ask = DummyIn(AskAt("10.212.0.77", 5000, version));
            const std::vector<uint8_t> other = DummyIn(AskAt("10.212.0.77", 5001, version, false));
            for (int i = 0; i < 100; i++) {
                if (!ask.empty())
                    EchoAt(ask, "10.212.0.77", 5000, 0x1000U + i);
                if (!other.empty())
                    EchoAt(other, "10.212.0.77", 5001, 0x2000U + i);
            }
            const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.2", 40001, version, false));
            if (!ch.empty())
                EchoAt(ch, "10.212.0.2", 40001, Proof(ch));
            if (PeerOf(5) == "10.212.0.2:40001")
                provenAt = second;
        }
        EXPECT_EQ(provenAt, 1);
        EXPECT_TRUE(ProvenOf(5));
        EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 40001, version)));
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// A peer that asks every second and echoes what it is sent is not replaced, whatever is forged in
// its name: a request forged from its address and port with the loss marker is checked, and the
// peer's echo of the check leaves the link UP; a stranger then asks from its own address and
// echoes its challenge: the peer answers its checks and keeps the link. On a link
// without keys and on a keyed link whose peer gives no proof, over both versions. Once the peer is
// silent past the time-out, a source that echoes takes a link without keys (there an address is
// all there is).
TEST_F(PeerMoveTest, ForgedLossMarkerHandsNoHeardPeersLinkToAStranger)
{
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            if (keyed)
                AddEspConn();
            ASSERT_TRUE(TakeAt("10.212.0.2", 40001, false, version));
            for (int second = 1; second <= 6; second++) {
                g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
                s_Sent.clear();
                QN_LinkPeriodFn();
                AnswerChecks("10.212.0.2", 40001);
                SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 100 + second);
                EXPECT_TRUE(AnsweredAt(40001, 100 + second)) << second;
                AnswerChecks("10.212.0.2", 40001);
                EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP) << second;
                SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 0, 0, 5, true);
                AnswerChecks("10.212.0.2", 40001);
                const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.77", 5000, version, false));
                AnswerChecks("10.212.0.2", 40001);
                if (!ch.empty())
                    EchoAt(ch, "10.212.0.77", 5000, 0);
                EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << second;
                EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP) << "the forged marker is answered by the peer's echo";
            }
            Silence();
            if (!keyed) {
                EXPECT_TRUE(TakeAt("10.212.0.77", 5000, false, version));
                EXPECT_EQ(PeerOf(5), "10.212.0.77:5000");
            }
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// A proving peer that moved (a new port behind its NAT, or a new address) while one host repeats
// the echo of its own challenge with wrong proofs 200 times a second, and 200 requests a second
// come from other ports of the configured address and from the host's own ports: the moved peer
// is challenged in its first second, proves, and holds the link. Without keys, the same flood
// does not keep a moved peer from being challenged once its old source is silent.
TEST_F(PeerMoveTest, FloodsOfWrongProofsAndRequestsKeepNoMovedPeerOut)
{
    const struct {
        const char *What;
        bool Keyed;
        const char *To;
    } rows[] = {
        {"keyed, new port", true, "10.212.0.2"},
        {"keyed, new address", true, "10.212.0.9"},
        {"no keys, new port", false, "10.212.0.2"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        AddResponder(5, 77);
        if (r.Keyed)
            AddEspConn();
        ASSERT_TRUE(TakeAt("10.212.0.2", 5000, r.Keyed));
        Silence();
        const std::vector<uint8_t> own = DummyIn(AskAt("10.212.0.77", 6000));
        ASSERT_FALSE(own.empty());
        int movedAt = 0;
        for (int second = 1; second <= 5 && movedAt == 0; second++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
            for (int i = 0; i < 100; i++) {
                // Without keys an echo is all a source needs: there only the requests flood.
                if (r.Keyed) {
                    EchoAt(own, "10.212.0.77", 6000, 0x3000U + i);
                    EchoAt(own, "10.212.0.77", 6000, 0x3000U + i);
                }
                SendAt("10.212.0.2", static_cast<uint16_t>(7000 + i), 2, QN_QNC_NH_LINK_REQUEST, 0);
                SendAt("10.212.0.77", static_cast<uint16_t>(8000 + i), 2, QN_QNC_NH_LINK_REQUEST, 0);
            }
            const std::vector<uint8_t> ch = DummyIn(AskAt(r.To, 40001, 2, false));
            if (ch.empty())
                continue;
            EchoAt(ch, r.To, 40001, r.Keyed ? Proof(ch) : 0);
            if (PeerOf(5) == std::string(r.To) + ":40001")
                movedAt = second;
        }
        EXPECT_EQ(movedAt, 1);
        EXPECT_EQ(ProvenOf(5), r.Keyed);
        EXPECT_TRUE(ReplyIn(AskAt(r.To, 40001)));
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// Requests forged in the peer's own address and port, 200 a second ahead of the peer's own:
// the peer's request is still answered (the answers a second are not a budget they can spend).
TEST_F(PeerMoveTest, RequestsForgedInThePeersNameLeaveItsOwnAnswered)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        ASSERT_TRUE(TakeAt("10.212.0.2", 40001, false, version));
        for (int second = 1; second <= 3; second++) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
            s_Sent.clear();
            for (int i = 0; i < 200; i++)
                SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 1);
            SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 500 + second);
            EXPECT_TRUE(AnsweredAt(40001, 500 + second)) << second;
        }
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
}

// An update of a responder link that keeps its peer site (every full configuration runs one)
// keeps the peer it learnt, address and port, and whether it proved: the peer behind its NAT
// stays answered and UP, and on a link without keys a forger of the configured address and port
// asking every second afterwards takes nothing. An update to another site starts afresh: no peer,
// nothing proven, and the new site's peer comes up at once.
TEST_F(PeerMoveTest, UpdateOfTheSameSiteKeepsTheLearntPeerAndItsProof)
{
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "no keys");
        AddResponder(5, 77);
        if (keyed)
            AddEspConn();
        ASSERT_TRUE(TakeAt("10.212.0.2", 40001, keyed));
        ASSERT_TRUE(ReplyIn(AskAt("10.212.0.2", 40001)));
        AddResponder(5, 77);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
        EXPECT_EQ(ProvenOf(5), keyed);
        for (int second = 1; second <= 5; second++) {
            // A forger of the configured address sees nothing sent there: at most a challenge
            // leaves, which it cannot echo.
            const auto forged = AskAt("10.212.0.2", 5000);
            EXPECT_FALSE(ReplyIn(forged)) << second;
            for (const auto &d : forged)
                EXPECT_EQ(KindOf(d), QN_QNC_NH_LINK_DUMMY_REQUEST);
            AnswerChecks("10.212.0.2", 40001, keyed);
            QN_LinkPeriodFn();
            AnswerChecks("10.212.0.2", 40001, keyed);
            SendAt("10.212.0.2", 40001, 2, QN_QNC_NH_LINK_REQUEST, 900 + second);
            EXPECT_TRUE(AnsweredAt(40001, 900 + second)) << second;
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP) << second;
            EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << second;
        }
        AddResponder(5, 78);
        EXPECT_EQ(PeerOf(5), "0.0.0.0:5000") << "another site's link has no peer yet";
        EXPECT_FALSE(ProvenOf(5));
        ASSERT_TRUE(TakeAt("10.212.0.66", 5000, false));
        EXPECT_EQ(PeerOf(5), "10.212.0.66:5000");
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// One site with two links from one address and port (two WANs of this end, or a site whose NAT
// maps its one tunnel port to one public port): both links come up, without keys, keyed with a
// proving site and keyed with a site that gives no proof; a host that is another site's peer
// still takes neither.
TEST_F(PeerMoveTest, OneSiteWithTwoLinksFromOnePortBringsUpBoth)
{
    const struct {
        const char *What;
        bool Keyed, Proves;
    } rows[] = {
        {"no keys", false, false},
        {"keyed, proving", true, true},
        {"keyed, no proof", true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        AddResponder(5, 77);
        AddResponder(6, 77);
        AddResponder(7, 78);
        if (r.Keyed)
            AddEspConn(3, true);
        ASSERT_TRUE(TakeAt("10.212.0.66", 40007, false, 2, 7));
        for (uint32_t link : {5U, 6U}) {
            ASSERT_TRUE(TakeAt("10.212.0.2", 40001, r.Proves, 2, link)) << link;
            EXPECT_EQ(PeerOf(link), "10.212.0.2:40001") << link;
            EXPECT_EQ(ProvenOf(link), r.Proves) << link;
        }
        for (uint32_t link : {5U, 6U}) {
            EXPECT_TRUE(ReplyIn(AskAt("10.212.0.2", 40001, 2, true, link))) << link;
            EXPECT_EQ(StateOf(link), QN_LINK_STATE_UP) << link;
        }
        Silence();
        if (!r.Keyed) {
            (void)TakeAt("10.212.0.66", 40007, false, 2, 5);
            EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << "link 7's peer speaks for another site";
        }
        for (uint32_t link : {7U, 6U, 5U})
            ASSERT_EQ(QN_LinkDel(0, link, nullptr), 0);
        DropEspConn();
    }
}

// A challenge's echo is good for one to two periods of the cookie secret (16 to 32 s), also
// when the secrets are renewed late: a challenge of second 0, the secrets next used at 31 s, is
// refused at 46.5 s; one echoed at 15 s is taken.
TEST_F(PeerMoveTest, AnEchoIsGoodForSixteenToThirtyTwoSeconds)
{
    const struct {
        int64_t EchoMs;
        bool Taken;
    } rows[] = {{15000, true}, {46500, false}};
    int64_t base = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.EchoMs);
        AddResponder(5, 77);
        base += 1000000; // a fresh pair of secrets for each row
        QN_LinkCookieSkew(base);
        const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.77", 5000));
        ASSERT_FALSE(ch.empty());
        if (r.EchoMs > 31000) {
            QN_LinkCookieSkew(base + 31000);
            ASSERT_FALSE(DummyIn(AskAt("10.212.0.78", 5000)).empty());
        }
        QN_LinkCookieSkew(base + r.EchoMs);
        EchoAt(ch, "10.212.0.77", 5000, 0);
        EXPECT_EQ(PeerOf(5) == "10.212.0.77:5000", r.Taken);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
}

// On a link whose time-out is longer than a period of the secrets, the echo of a challenge is
// good for as many periods as the time-out spans (its round trip may take up to the time-out): at
// a time-out of 128 s, a challenge echoed 120 s later (the secrets renewed at 31 s meanwhile) is
// taken, one echoed 175 s later is refused; at 16 s, as at 3, one echoed at 31.5 s is taken and one
// echoed at 46.5 s is refused.
TEST_F(PeerMoveTest, AnEchoIsGoodForAsManyPeriodsAsTheLinksTimeOutSpans)
{
    const struct {
        uint8_t Timeout;
        int64_t EchoMs;
        bool Taken;
    } rows[] = {{128, 120000, true}, {128, 175000, false}, {16, 31500, true}, {16, 46500, false}};
    int64_t base = 50000000;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.Timeout) + " s, echoed after " + std::to_string(r.EchoMs) + " ms");
        AddResponder(5, 77, 2, r.Timeout);
        base += 1000000; // a fresh set of secrets for each row
        QN_LinkCookieSkew(base);
        const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.77", 5000));
        ASSERT_FALSE(ch.empty());
        QN_LinkCookieSkew(base + 31000);
        ASSERT_FALSE(DummyIn(AskAt("10.212.0.78", 5000)).empty());
        QN_LinkCookieSkew(base + r.EchoMs);
        EchoAt(ch, "10.212.0.77", 5000, 0);
        EXPECT_EQ(PeerOf(5) == "10.212.0.77:5000", r.Taken);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
    QN_LinkCookieSkew(0);
}

// The whitelist entry of a peer is given back once per link that held it: links 7 and 9 to B,
// 9 deleted (B stays for 7), then 7 deleted: B goes. The same through a full configuration that
// drops link 11 of links 10 and 11 to C, then a delete of 10. And a responder whose configured
// peer moves in the host tables (an update) gives the old address back, and a net that goes gives
// back its links' entries.
TEST_F(PeerMoveTest, WhitelistEntryGoesWithTheLastLinkThatHoldsIt)
{
    AddHost(79, "10.212.0.99");
    AddHost(80, "10.212.0.98");
    AddResponder(7, 79);
    AddResponder(9, 79);
    EXPECT_TRUE(Filtered("10.212.0.99"));
    ASSERT_EQ(QN_LinkDel(0, 9, nullptr), 0);
    EXPECT_TRUE(Filtered("10.212.0.99")) << "link 7 still holds B";
    ASSERT_EQ(QN_LinkDel(0, 7, nullptr), 0);
    EXPECT_FALSE(Filtered("10.212.0.99")) << "no link holds B";

    QN_LinkTempIdTableInit();
    AddResponder(10, 80);
    AddResponder(11, 80);
    ASSERT_EQ(QN_LinkFullConfigStart(), 0);
    QN_LinkTempIdTableDel(10);
    QN_LinkFullConfigEnd();
    EXPECT_EQ(QN_LinkGet(0, 11), nullptr);
    EXPECT_TRUE(Filtered("10.212.0.98"));
    ASSERT_EQ(QN_LinkDel(0, 10, nullptr), 0);
    EXPECT_FALSE(Filtered("10.212.0.98"));
    QN_LinkTempIdTableExit();

    // Links 5 and 6 to A, both with A as the learnt peer; A's site moves to 10.212.0.97 and link 5
    // is updated: A stays for link 6, and goes with it.
    AddResponder(5, 77);
    AddResponder(6, 77);
    ASSERT_TRUE(TakeAt("10.212.0.2", 5000, false, 2, 5));
    ASSERT_TRUE(TakeAt("10.212.0.2", 5001, false, 2, 6));
    AddHost(77, "10.212.0.97");
    AddResponder(5, 77);
    EXPECT_TRUE(Filtered("10.212.0.97"));
    ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    EXPECT_TRUE(Filtered("10.212.0.2"));
    ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    EXPECT_FALSE(Filtered("10.212.0.2"));
    EXPECT_FALSE(Filtered("10.212.0.97"));

    // A net that goes takes its links' entries with it: a responder of net 1 toward B.
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteId = 79;
    e.Ip4Addr = HostIp("10.212.0.99");
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    ASSERT_EQ(QNCon_PopTblIfAdd(1, &e, nullptr), 0);
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, 1, 12);
    c.Flags = static_cast<uint8_t>(QN_CONF_LINK_ROLE | (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
    c.PeerSiteId = 79;
    c.WanId = 1;
    c.LocalSitePort = 4100;
    c.PeerSitePort = 5000;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 3;
    ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
    EXPECT_TRUE(Filtered("10.212.0.99"));
    ASSERT_EQ(QNCon_NetDelete(1), 0);
    EXPECT_FALSE(Filtered("10.212.0.99"));
    ASSERT_EQ(QNCon_NetAdd(1, 1, 0), 0);
}

// ---- what each end believes: the rows of the state tables ----

namespace {

struct Figures {
    uint16_t Latency, Jitter, RtLatency, RtJitter, SndLoss, RtSndLoss, RcvLoss, RtRcvLoss;
    uint8_t State, LastReply;
    bool operator==(const Figures &O) const { return memcmp(this, &O, sizeof(O)) == 0; }
};

Figures FiguresOf(uint32_t Id)
{
    Figures f;
    memset(&f, 0, sizeof(f));
    QN_LINK *l = QN_LinkGet(0, Id);
    {
        std::lock_guard<std::mutex> lg(l->Lock);
        f.Latency = l->Latency;
        f.Jitter = l->Jitter;
        f.RtLatency = l->RealTimeLatency;
        f.RtJitter = l->RealTimeJitter;
        f.SndLoss = l->SndLossRate;
        f.RtSndLoss = l->RealTimeSndLossRate;
        f.RcvLoss = l->RcvLossRate;
        f.RtRcvLoss = l->RealTimeRcvLossRate;
    }
    f.State = QN_LinkStateOf(l);
    f.LastReply = l->LastReplyRxTicks.load();
    QN_LinkPut(l);
    return f;
}

} // namespace

// An initiator (link 6 toward site 77 at 10.212.0.2:5000) believes only replies to its own
// requests. Each row, forged in the responder's exact address and port 50 times while the link
// is UP: replies with random stamps and both loss fields at 8000, replies carrying the low 32 bits
// of its real request's stamp (all an initiator used to read), a replay of the reply it took,
// replies stamped with the current milliseconds, requests with and without the loss marker. None
// moves its state, latency, jitter or loss, sends a notice or draws a re-measurement. Then the
// responder falls silent while one reply and one request a second are forged: the link goes DOWN
// at its time-out with one LINK_DOWN and no LINK_UP follows. Both versions.
TEST_F(PeerMoveTest, InitiatorBelievesOnlyRepliesToItsOwnRequests)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        s_Notices.clear();
        s_Sent.clear();
        const uint64_t askedAt = QN_GetCurrentMsecs();
        Tick();
        const std::vector<uint8_t> req = SentKind(QN_QNC_NH_LINK_REQUEST);
        ASSERT_FALSE(req.empty());
        const uint64_t stamp = NonceOf(req);
        const std::vector<uint8_t> reply = LinkMsg(version, QN_QNC_NH_LINK_REPLY, stamp, 0, 6);
        EXPECT_EQ(QN_ConnRx(Received(reply)), 0);
        const uint64_t roundTrip = QN_GetCurrentMsecs() - askedAt;
        ASSERT_EQ(StateOf(6), QN_LINK_STATE_UP);
        ASSERT_EQ(s_Notices.size(), 1U);
        EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_LINK_UP);
        const Figures real = FiguresOf(6);
        // In eighths of a millisecond: no more than the exchange took as this test saw it.
        EXPECT_LE(real.Latency, 8 * (roundTrip + 1)) << "the latency of the real exchange";

        uint32_t rng = 0x2545F491;
        auto random64 = [&rng]() {
            uint64_t v = 0;
            for (int i = 0; i < 2; i++) {
                rng ^= rng << 13;
                rng ^= rng >> 17;
                rng ^= rng << 5;
                v = (v << 32) | rng;
            }
            return v;
        };
        const struct {
            const char *What;
            std::function<std::vector<uint8_t>()> Make;
        } rows[] = {
            {"replies with random stamps and the all-lost loss fields",
             [&] { return LinkMsg(version, QN_QNC_NH_LINK_REPLY, random64(), 0, 6, true); }},
            {"replies with the request's low 32 bits",
             [&] {
                 return LinkMsg(version, QN_QNC_NH_LINK_REPLY, (random64() << 32) | (stamp & 0xFFFFFFFFULL), 0, 6);
             }},
            {"a replay of the reply taken", [&] { return reply; }},
            {"replies stamped with the current milliseconds",
             [&] { return LinkMsg(version, QN_QNC_NH_LINK_REPLY, QN_GetCurrentMsecs() - 3000, 0, 6); }},
            {"requests", [&] { return LinkMsg(version, QN_QNC_NH_LINK_REQUEST, random64(), 0, 6); }},
            {"requests with the loss marker",
             [&] { return LinkMsg(version, QN_QNC_NH_LINK_REQUEST, random64(), 0, 6, true); }},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.What);
            const uint64_t unasked = g_ConnTunnelStats.rx_link_unasked_reply_drop.load();
            s_Sent.clear();
            for (int i = 0; i < 50; i++)
                EXPECT_EQ(QN_ConnRx(Received(r.Make())), 0);
            EXPECT_EQ(FiguresOf(6), real);
            EXPECT_EQ(s_Notices.size(), 1U);
            EXPECT_TRUE(SentKind(QN_QNC_NH_LINK_REQUEST).empty()) << "no re-measurement";
            if (KindOf(r.Make()) == QN_QNC_NH_LINK_REPLY) {
                EXPECT_EQ(g_ConnTunnelStats.rx_link_unasked_reply_drop.load(), unasked + 50);
            }
        }

        // The responder is gone; a third party forges a reply and a request a second in its name.
        int downAt = 0;
        for (int second = 2; second <= 10; second++) {
            Tick();
            EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_REPLY, random64(), 0, 6))), 0);
            EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, random64(), 0, 6))), 0);
            if (downAt == 0 && StateOf(6) == QN_LINK_STATE_DOWN)
                downAt = second;
        }
        // The last real reply came after second 1's check: its time-out counts from second 2's, so
        // that the link goes DOWN no sooner than 3 s after it.
        EXPECT_EQ(downAt, 5) << "DOWN at the time-out after the last real reply (second 1)";
        ASSERT_EQ(s_Notices.size(), 2U);
        EXPECT_EQ(s_Notices[1].Type, QNC_NOTIFY_LINK_DOWN);
        EXPECT_EQ(StateOf(6), QN_LINK_STATE_DOWN);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    }
}

// What an initiator answers counts in its sent count (which its responder's loss sample reads)
// only where its responder takes it, and a check counts as received only where it is its
// responder's. Each row, in the responder's exact address and port: a request (a responder sends
// none, and takes no reply), a dummy request before any reply came (it cannot tell an earlier
// build's responder from a forger yet), the same once an earlier build's reply (no trailer, no
// cookie) brought the link UP (that responder takes the echo: it still counts, and its loss reads
// true), one without the cookie a reply of this build gave (a forger's: counted, it would hide the
// path's loss), and one carrying that cookie whole. Both versions.
TEST_F(PeerMoveTest, AnInitiatorCountsAsSentOnlyWhatItsResponderTakes)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        QN_LINK *l = QN_LinkGet(0, 6);
        uint32_t received = 0;
        const auto sentBy = [&](const std::vector<uint8_t> &D) {
            const uint32_t before = l->Stats.SendPkts.load(), recv = l->Stats.RecvPkts.load();
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(D)), 0);
            EXPECT_EQ(s_Sent.size(), 1U) << "answered";
            received = l->Stats.RecvPkts.load() - recv;
            return l->Stats.SendPkts.load() - before;
        };
        const uint64_t nonce = (0x514CULL << 48) | 0x123450;
        Tick();
        const std::vector<uint8_t> req = SentKind(QN_QNC_NH_LINK_REQUEST);
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(sentBy(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, 0x77, 0, 6)), 0U) << "a reply to a request";
        EXPECT_EQ(sentBy(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce, 0, 6)), 0U)
            << "an echo before any reply";
        EXPECT_EQ(received, 0U) << "a check before any reply";
        // An earlier build's reply: no trailer, no cookie.
        EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_REPLY, NonceOf(req), 0, 6))), 0);
        ASSERT_EQ(StateOf(6), QN_LINK_STATE_UP);
        EXPECT_EQ(sentBy(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce + 1, 0, 6)), 1U)
            << "an earlier build's responder takes the echo of its check";
        EXPECT_EQ(received, 1U) << "an earlier build's check";
        EXPECT_EQ(sentBy(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, 0x78, 0, 6)), 0U) << "a reply to a request";
        // A responder of this build gave its cookie: a check without it is not its own.
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            l->PeerCookie = 0x11223344;
            l->PeerCookieHi = 0x55667788;
        }
        EXPECT_EQ(sentBy(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce + 2, 0, 6)), 0U)
            << "an echo of a check without the cookie of this build's responder";
        EXPECT_EQ(received, 0U) << "a check without the cookie of this build's responder";
        std::vector<uint8_t> whole = LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce + 3, 0, 6);
        const size_t cookieAt = version == 2 ? 28 + 12 + 12 : 28 + 8 + 4;
        for (int i = 0; i < 4; i++)
            whole[cookieAt + i] = static_cast<uint8_t>(0x11223344U >> (24 - 8 * i));
        QN_CTL_TRAILER t = {};
        t.Kind = QN_CTL_LINK_CHECK;
        t.Life = 0x22FE;
        t.Count = 9;
        t.Cookie = 0x55667788;
        // Without the second half: its echo says it was not taken, for a responder that did send it.
        t.Cookie = 0x55667789;
        EXPECT_EQ(sentBy(WithTrailer(whole, t)), 0U);
        EXPECT_EQ(received, 0U) << "a check with half the cookie";
        {
            const std::vector<uint8_t> e = SentKind(QN_QNC_NH_LINK_DUMMY_REPLY);
            QN_CTL_TRAILER et = {};
            EXPECT_GE(e.size(), 64U + QN_CTL_TRAILER_LEN);
            EXPECT_TRUE(e.size() >= 64U + QN_CTL_TRAILER_LEN &&
                        QN_CtlTrailerGet(&e[64], static_cast<uint32_t>(e.size() - 64), &et) &&
                        QN_CtlTrailerUntaken(&et))
                << "the echo of a check not counted says so";
        }
        t.Cookie = 0x55667788;
        EXPECT_EQ(sentBy(WithTrailer(whole, t)), 1U) << "the echo of its responder's check";
        EXPECT_EQ(received, 1U) << "its responder's check, carrying its cookie whole";
        // A reply with a new cookie was lost on the way: the responder's checks carry that one
        // while this end still holds the one before, and the other way round.
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            l->PeerCookiePrev = 0x11223344;
            l->PeerCookieHiPrev = 0x55667788;
            l->PeerCookie = 0x0A0B0C0D;
            l->PeerCookieHi = 0x01020304;
        }
        std::vector<uint8_t> before = LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce + 4, 0, 6);
        for (int i = 0; i < 4; i++)
            before[cookieAt + i] = static_cast<uint8_t>(0x11223344U >> (24 - 8 * i));
        EXPECT_EQ(sentBy(WithTrailer(before, t)), 1U);
        EXPECT_EQ(received, 1U) << "a check carrying the cookie of the reply before";
        t.Cookie = 0x01020304;
        EXPECT_EQ(sentBy(WithTrailer(before, t)), 0U);
        EXPECT_EQ(received, 0U) << "halves of two cookies";
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    }
}

// A responder whose peer carries its cookie answers a request of that peer's source without the
// cookie (a new life of the peer, or anyone's) without taking it: the reply is left out of its sent
// count and its trailer says so; a request with both halves of the cookie is taken, and its reply
// counted, its trailer saying nothing of the kind. Both versions.
TEST_F(PeerMoveTest, AResponderSaysWhenItAnsweredARequestWithoutTakingIt)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        QN_LINK *l = ResponderTaken(version);
        ASSERT_EQ(PeerOf(5), "10.212.0.2:5000");
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            l->PeerCarries = 1;
        }
        const size_t cookieAt = version == 2 ? 28 + 12 + 12 : 28 + 8 + 4;
        // A request of the peer with this build's trailer, carrying Lo and Hi.
        const auto request = [&](uint32_t Lo, uint32_t Hi) { return TrailedRequest(version, Lo, Hi); };
        // The reply it drew, and its trailer.
        const auto answer = [&](const std::vector<uint8_t> &Req, QN_CTL_TRAILER *T, uint32_t *Sent) {
            g_ConnSecondTicks.store(static_cast<uint8_t>(++s_Tick));
            s_Sent.clear();
            const uint32_t before = l->Stats.SendPkts.load();
            EXPECT_EQ(QN_ConnRx(Received(Req)), 0);
            *Sent = l->Stats.SendPkts.load() - before;
            const std::vector<uint8_t> r = SentKind(QN_QNC_NH_LINK_REPLY);
            EXPECT_GE(r.size(), 64U + QN_CTL_TRAILER_LEN) << "answered, with a trailer";
            *T = QN_CTL_TRAILER{};
            if (r.size() >= 64U + QN_CTL_TRAILER_LEN) {
                EXPECT_TRUE(QN_CtlTrailerGet(&r[64], static_cast<uint32_t>(r.size() - 64), T));
            }
            return r;
        };
        QN_CTL_TRAILER t;
        uint32_t sent = 0;
        const std::vector<uint8_t> first = answer(request(0, 0), &t, &sent);
        EXPECT_TRUE(QN_CtlTrailerUntaken(&t)) << "it says it took nothing";
        EXPECT_EQ(sent, 0U) << "not counted as sent";
        ASSERT_GE(first.size(), cookieAt + 4);
        uint32_t lo = 0;
        for (int i = 0; i < 4; i++)
            lo = lo << 8 | first[cookieAt + i];
        const uint32_t hi = t.Cookie;
        EXPECT_NE(lo, 0U);
        answer(request(lo, hi), &t, &sent);
        EXPECT_FALSE(QN_CtlTrailerUntaken(&t)) << "with both halves: taken";
        EXPECT_EQ(sent, static_cast<uint32_t>(s_Sent.size())) << "the reply counted, and the check it drew";
        answer(request(lo, hi ^ 1U), &t, &sent);
        EXPECT_TRUE(QN_CtlTrailerUntaken(&t)) << "with half the cookie";
        EXPECT_EQ(sent, 0U);
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
}

// A responder counts its checks as sent only where its peer can count them as received, and each
// echo once. A peer of an earlier build (it never sent a trailer) counts every check; one of this
// build counts a check only with the cookie of the last reply, which the check carries, so before
// its requests carry the cookie its checks are left out; an echo that says its check was not taken
// there takes the check back, and a copy of an echo (a host on the path) counts nothing more.
// Both versions.
TEST_F(PeerMoveTest, AResponderCountsItsChecksAndTheirEchoesAsItsPeerDoes)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        QN_LINK *l = ResponderTaken(version);
        ASSERT_EQ(PeerOf(5), "10.212.0.2:5000");
        const size_t cookieAt = version == 2 ? 28 + 12 + 12 : 28 + 8 + 4;
        const auto cookieOf = [&](const std::vector<uint8_t> &D) {
            uint32_t v = 0;
            for (int i = 0; i < 4; i++)
                v = v << 8 | D[cookieAt + i];
            return v;
        };
        // The seconds until the link checks its peer: the check, and what the sent count moved by.
        const auto nextCheck = [&](uint32_t *Counted) {
            for (int i = 0; i < 40; i++) {
                s_Sent.clear();
                const uint32_t before = l->Stats.SendPkts.load();
                Tick();
                const std::vector<uint8_t> c = SentKind(QN_QNC_NH_LINK_DUMMY_REQUEST);
                if (!c.empty()) {
                    *Counted = l->Stats.SendPkts.load() - before;
                    return c;
                }
            }
            ADD_FAILURE() << "no check";
            return std::vector<uint8_t>{};
        };
        // The peer's request, with this build's trailer carrying Lo and Hi, in this second.
        const auto request = [&](uint32_t Lo, uint32_t Hi) {
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(FromAt(TrailedRequest(version, Lo, Hi), "10.212.0.2", 5000))), 0);
            const std::vector<uint8_t> r = SentKind(QN_QNC_NH_LINK_REPLY);
            QN_CTL_TRAILER rt = {};
            EXPECT_GE(r.size(), 64U + QN_CTL_TRAILER_LEN);
            if (r.size() >= 64U + QN_CTL_TRAILER_LEN) {
                EXPECT_TRUE(QN_CtlTrailerGet(&r[64], static_cast<uint32_t>(r.size() - 64), &rt));
            }
            return std::make_pair(r.empty() ? 0U : cookieOf(r), rt.Cookie);
        };
        // The peer's echo of Check, with this build's trailer, saying it was not taken there when
        // Untaken: what the sent and received counts moved by.
        const auto echo = [&](const std::vector<uint8_t> &Check, bool Untaken) {
            QN_CTL_TRAILER t = {};
            t.Kind = QN_CTL_LINK_ECHO;
            t.Life = 0x11FE;
            t.Count = static_cast<uint32_t>(s_Tick) + 100;
            t.Flags = Untaken ? QN_CTL_F_UNTAKEN : 0;
            const std::vector<uint8_t> d = LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REPLY, NonceOf(Check), 0, 5);
            const uint32_t sent = l->Stats.SendPkts.load(), recv = l->Stats.RecvPkts.load();
            EXPECT_EQ(QN_ConnRx(Received(FromAt(WithTrailer(d, t), "10.212.0.2", 5000))), 0);
            return std::make_pair(static_cast<int>(l->Stats.SendPkts.load() - sent),
                                  static_cast<int>(l->Stats.RecvPkts.load() - recv));
        };
        uint32_t counted = 0;
        // An earlier build: it echoed without a trailer.
        std::vector<uint8_t> check = nextCheck(&counted);
        EXPECT_EQ(counted, 1U) << "a check of an earlier build's peer";
        // This build, before its requests carry the cookie.
        const auto given = request(0, 0);
        EXPECT_NE(given.first, 0U) << "the reply gives the cookie";
        check = nextCheck(&counted);
        EXPECT_EQ(counted, 0U) << "a check its peer cannot count yet";
        EXPECT_EQ(cookieOf(check), given.first) << "it carries the cookie of the last reply";
        // Carrying it back.
        const auto last = request(given.first, given.second);
        check = nextCheck(&counted);
        EXPECT_EQ(counted, 1U) << "a check its peer counts";
        EXPECT_EQ(cookieOf(check), last.first) << "it carries the cookie of the last reply";
        EXPECT_EQ(echo(check, true), std::make_pair(-1, 0)) << "taken back, received nowhere";
        EXPECT_EQ(echo(check, true), std::make_pair(0, 0)) << "a copy takes back nothing more";
        check = nextCheck(&counted);
        EXPECT_EQ(counted, 1U);
        EXPECT_EQ(echo(check, false), std::make_pair(0, 1)) << "an echo its peer counted sent";
        EXPECT_EQ(echo(check, false), std::make_pair(0, 0)) << "a copy counts nothing";
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
}

// A responder that answers a request without taking it (a new life of its initiator that does not
// carry the cookie yet) says so in its reply's trailer: the initiator takes the request back out of
// its sent count and counts the reply as received nowhere, so the responder's loss, read against
// that count, stays true. The reply still brings the link UP; a replay of it takes back nothing
// more, and a reply that does not say it counts as ever. Both versions.
TEST_F(PeerMoveTest, AnInitiatorTakesBackARequestItsResponderAnsweredWithoutTakingIt)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        QN_LINK *l = QN_LinkGet(0, 6);
        // The reply to the captured request Req, with a trailer that answers it.
        const auto reply = [&](const std::vector<uint8_t> &Req, bool Untaken) {
            QN_CTL_TRAILER asked = {};
            EXPECT_TRUE(QN_CtlTrailerGet(&Req[64], static_cast<uint32_t>(Req.size() - 64), &asked));
            QN_CTL_TRAILER t = {};
            t.Kind = QN_CTL_LINK_REPLY;
            t.Life = 0x4C1FE;
            t.Count = asked.Count + 1000;
            t.Answers = asked.Count;
            t.Flags = Untaken ? QN_CTL_F_UNTAKEN : 0;
            return WithTrailer(LinkMsg(version, QN_QNC_NH_LINK_REPLY, NonceOf(Req), 0, 6), t);
        };
        s_Sent.clear();
        Tick();
        const std::vector<uint8_t> first = SentKind(QN_QNC_NH_LINK_REQUEST);
        ASSERT_GE(first.size(), 64U + QN_CTL_TRAILER_LEN);
        const uint32_t sent = l->Stats.SendPkts.load(), recv = l->Stats.RecvPkts.load();
        const std::vector<uint8_t> untaken = reply(first, true);
        EXPECT_EQ(QN_ConnRx(Received(untaken)), 0);
        EXPECT_EQ(StateOf(6), QN_LINK_STATE_UP) << "it answers the request";
        EXPECT_EQ(l->Stats.SendPkts.load(), sent - 1) << "the request taken back";
        EXPECT_EQ(l->Stats.RecvPkts.load(), recv) << "the reply received nowhere";
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(QN_ConnRx(Received(untaken)), 0);
        EXPECT_EQ(l->Stats.SendPkts.load(), sent - 1) << "a replay takes back nothing more";
        EXPECT_EQ(l->Stats.RecvPkts.load(), recv);
        s_Sent.clear();
        Tick();
        const std::vector<uint8_t> next = SentKind(QN_QNC_NH_LINK_REQUEST);
        ASSERT_GE(next.size(), 64U + QN_CTL_TRAILER_LEN);
        EXPECT_EQ(l->Stats.SendPkts.load(), sent);
        EXPECT_EQ(QN_ConnRx(Received(reply(next, false))), 0);
        EXPECT_EQ(l->Stats.SendPkts.load(), sent) << "a request taken counts as sent";
        EXPECT_EQ(l->Stats.RecvPkts.load(), recv + 1);
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    }
}

// An initiator measures its link's loss from the responder's packet count in its replies: once the
// link went DOWN, it takes its baseline anew from the first reply after, so a responder that
// started anew (its count back at 0) reads as no loss, not as all lost. Link 6 UP, a sample over
// 150 datagrams that all arrived, the responder silent until the link goes DOWN, then the responder
// anew from 0 and a sample over 150 more: both read no loss. Both versions.
TEST_F(PeerMoveTest, ALinkThatWentDownMeasuresItsLossAnewOnceItsPeerIsHeard)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        QN_LINK *l = QN_LinkGet(0, 6);
        ASSERT_NE(l, nullptr);
        // The reply to the request sent this second, carrying the responder's count Sent.
        auto reply = [&](uint32_t Sent) {
            s_Sent.clear();
            Tick();
            const std::vector<uint8_t> req = SentKind(QN_QNC_NH_LINK_REQUEST);
            EXPECT_FALSE(req.empty());
            std::vector<uint8_t> d = LinkMsg(version, QN_QNC_NH_LINK_REPLY, req.empty() ? 0 : NonceOf(req), 0, 6);
            const size_t at = version == 2 ? 28 + 12 + 4 : 28 + 8 + 20;
            for (int i = 0; i < 4; i++)
                d[at + i] = static_cast<uint8_t>(Sent >> (24 - 8 * i));
            EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        };
        auto rcvLoss = [&]() {
            std::lock_guard<std::mutex> lg(l->Lock);
            return std::make_pair(l->RcvLossRate, l->RealTimeRcvLossRate);
        };
        reply(1000);
        ASSERT_EQ(StateOf(6), QN_LINK_STATE_UP);
        l->Stats.RecvPkts += 150;
        reply(1000 + 1 + 150);
        EXPECT_EQ(rcvLoss(), std::make_pair(uint16_t{0}, uint16_t{0})) << "nothing lost";
        for (int i = 0; i < 10 && StateOf(6) != QN_LINK_STATE_DOWN; i++)
            Tick();
        ASSERT_EQ(StateOf(6), QN_LINK_STATE_DOWN);
        reply(0);
        ASSERT_EQ(StateOf(6), QN_LINK_STATE_UP);
        l->Stats.RecvPkts += 150;
        reply(1 + 150);
        EXPECT_EQ(rcvLoss(), std::make_pair(uint16_t{0}, uint16_t{0})) << "the responder anew: nothing lost";
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    }
}

// The rightful side of the same rule: each reply to a request is believed once, the seconds'
// requests and a re-measurement's (two of each sequence after a latency jump) are all answered in
// any order, and a reply that comes after as many newer requests as the link keeps (its place
// taken: QN_LINK_REQS of sequence 0, QN_ASKS of a re-measurement's, which never push out a periodic
// one) is simply not counted. A reply whose sequence is not its request's is refused.
TEST_F(PeerMoveTest, EveryReplyToAKeptRequestIsTakenOnce)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        QN_LINK *l = QN_LinkGet(0, 6);
        std::vector<std::pair<uint8_t, uint64_t>> asks;
        for (uint8_t seq : {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5})
            asks.emplace_back(seq, QN_LinkAskStamp(l, seq, static_cast<uint32_t>(QN_GetCurrentMsecs())));
        std::reverse(asks.begin(), asks.end());
        for (const auto &a : asks) {
            uint32_t sent = 0;
            std::lock_guard<std::mutex> lg(l->Lock);
            EXPECT_FALSE(QN_LinkAskAnswered(l, static_cast<uint8_t>(a.first + 1), a.second, &sent))
                << "another sequence";
            EXPECT_TRUE(QN_LinkAskAnswered(l, a.first, a.second, &sent));
            EXPECT_FALSE(QN_LinkAskAnswered(l, a.first, a.second, &sent)) << "once";
        }
        for (const uint8_t seq : {0, 3}) {
            SCOPED_TRACE(static_cast<int>(seq));
            const int places = seq == 0 ? static_cast<int>(QN_LINK_REQS) : static_cast<int>(QN_ASKS);
            const uint64_t old = QN_LinkAskStamp(l, seq, 1);
            for (int i = 0; i < places - 1; i++)
                (void)QN_LinkAskStamp(l, seq, 1);
            {
                uint32_t sent = 0;
                std::lock_guard<std::mutex> lg(l->Lock);
                EXPECT_TRUE(QN_LinkAskAnswered(l, seq, old, &sent)) << "the oldest of its places is still kept";
            }
            // A re-measurement's burst leaves the periodic requests' places alone.
            const uint64_t periodic = QN_LinkAskStamp(l, 0, 1);
            for (int i = 0; i < 64; i++)
                (void)QN_LinkAskStamp(l, 3, 1);
            {
                uint32_t sent = 0;
                std::lock_guard<std::mutex> lg(l->Lock);
                EXPECT_TRUE(QN_LinkAskAnswered(l, 0, periodic, &sent)) << "a periodic request's place";
            }
            const uint64_t gone = QN_LinkAskStamp(l, seq, 1);
            for (int i = 0; i < places; i++)
                (void)QN_LinkAskStamp(l, seq, 1);
            {
                uint32_t sent = 0;
                std::lock_guard<std::mutex> lg(l->Lock);
                EXPECT_FALSE(QN_LinkAskAnswered(l, seq, gone, &sent)) << "as many newer requests took its place";
            }
        }
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    }
}

// A latency step draws the re-measurement once: two requests of each sequence 1 to 5 behind the
// periodic request, however many of their replies still show the jump (each such reply drew two
// more, which pushed the link's own requests out of its 16 places before their replies came).
TEST_F(PeerMoveTest, ALinkReMeasurementDrawsTwoRequestsOfEachSequence)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        QN_LINK *l = QN_LinkGet(0, 6);
        s_Sent.clear();
        Tick();
        const std::vector<uint8_t> first = SentKind(QN_QNC_NH_LINK_REQUEST);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_REPLY, NonceOf(first), 0, 6))), 0);
        ASSERT_EQ(StateOf(6), QN_LINK_STATE_UP);
        const size_t seqAt = version == 2 ? 28 + 12 : 28 + 9;
        auto seqOf = [&](const std::vector<uint8_t> &D) {
            return static_cast<uint8_t>(version == 2 ? D[seqAt] >> 5 : D[seqAt] & 7);
        };
        auto replyTo = [&](uint8_t Seq, uint64_t Stamp) {
            std::vector<uint8_t> r = LinkMsg(version, QN_QNC_NH_LINK_REPLY, Stamp, 0, 6);
            r[seqAt] = static_cast<uint8_t>(version == 2 ? Seq << 5 : (7 << 4) | Seq);
            return r;
        };
        // The periodic request of this second was sent 8 s ago as its reply sees it.
        s_Sent.clear();
        const uint64_t late = QN_LinkAskStamp(l, 0, static_cast<uint32_t>(QN_GetCurrentMsecs() - 8000));
        EXPECT_EQ(QN_ConnRx(Received(replyTo(0, late))), 0);
        // Every request the re-measurement sends is answered as late (the step lasts), so each of
        // its replies shows the rise again.
        int perSeq[8] = {};
        size_t answered = 0;
        while (answered < s_Sent.size() && answered < 200) {
            const std::vector<uint8_t> d = s_Sent[answered++];
            if (d.size() < 64 || KindOf(d) != QN_QNC_NH_LINK_REQUEST)
                continue;
            perSeq[seqOf(d)]++;
            {
                std::lock_guard<std::mutex> lg(l->Lock);
                for (QN_ASK &a : l->Asks.Asks)
                    if (a.Live != 0 && a.Stamp == NonceOf(d))
                        a.SentMs -= 8000;
            }
            EXPECT_EQ(QN_ConnRx(Received(replyTo(seqOf(d), NonceOf(d)))), 0);
        }
        EXPECT_EQ(perSeq[0], 0);
        for (int seq = 1; seq <= 5; seq++)
            EXPECT_EQ(perSeq[seq], 2) << "sequence " << seq;
        EXPECT_EQ(perSeq[6] + perSeq[7], 0);
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
    }
}

// A stranger that took a new link at this end's start and asks and echoes every second keeps it
// from no peer that asks from its configured address (the configured port, or another port of
// that address behind a NAT): within 3 s of asking the link is the peer's, and stays the peer's
// while the stranger goes on. No keys, and keyed with a peer that gives no proof; both versions.
TEST_F(PeerMoveTest, APeerAtItsConfiguredAddressTakesItsLinkFromAStartUpStranger)
{
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {false, true}) {
            for (uint16_t port : {5000, 40001}) {
                SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys") + " port " +
                             std::to_string(port));
                AddResponder(5, 77, version);
                if (keyed)
                    AddEspConn();
                ASSERT_TRUE(TakeAt("10.212.0.77", 6000, false, version));
                ASSERT_EQ(PeerOf(5), "10.212.0.77:6000");
                int tookAt = 0;
                for (int second = 1; second <= 12; second++) {
                    Tick();
                    AnswerChecksOf({{"10.212.0.77", 6000}, {"10.212.0.2", port}});
                    TakeAt("10.212.0.77", 6000, false, version, 5, false);
                    AnswerChecksOf({{"10.212.0.77", 6000}, {"10.212.0.2", port}});
                    TakeAt("10.212.0.2", port, false, version, 5, false);
                    AnswerChecksOf({{"10.212.0.77", 6000}, {"10.212.0.2", port}});
                    const bool peer = PeerOf(5) == "10.212.0.2:" + std::to_string(port);
                    if (tookAt == 0 && peer)
                        tookAt = second;
                    if (tookAt != 0) {
                        EXPECT_TRUE(peer) << "second " << second;
                    }
                }
                EXPECT_GE(tookAt, 1);
                EXPECT_LE(tookAt, 3);
                EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
                ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
                DropEspConn();
            }
        }
    }
}

// A peer that moved (another address, or another port of its configured address) while a blind
// forger sends a request a second from its old address and port: the forged requests keep the old
// source heard, but it echoes none of the checks, and the moved peer, asking and echoing each
// second, holds the link once the old source's last echo is older than the time-out (3 s): within
// the time-out and 3 s, from another port of the configured address as from elsewhere (every host
// behind the site's NAT receives at that address). A peer that did not move keeps its link against
// a stranger that asks and echoes every second for 20 s, also when one of its echoes is lost now
// and then. No keys, and keyed with a peer that gives no proof; both versions.
TEST_F(PeerMoveTest, AForgerOfAMovedPeersOldSourceKeepsItOutNoLonger)
{
    const struct {
        const char *What;
        const char *To;
        uint16_t Port;
        int By; // the second it holds the link by
    } moves[] = {
        {"new address", "10.212.0.9", 40001, 3 + 3},
        {"new port of the configured address", "10.212.0.2", 40002, 3 + 3},
    };
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {false, true}) {
            for (const auto &m : moves) {
                SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed, " : " no keys, ") + m.What);
                AddResponder(5, 77, version);
                if (keyed)
                    AddEspConn();
                ASSERT_TRUE(TakeAt("10.212.0.2", 40001, false, version));
                int tookAt = 0;
                for (int second = 1; second <= 8; second++) {
                    Tick();
                    s_Sent.clear();
                    SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 0); // forged
                    AnswerChecks(m.To, m.Port);
                    TakeAt(m.To, m.Port, false, version, 5, false);
                    AnswerChecks(m.To, m.Port);
                    if (tookAt == 0 && PeerOf(5) == std::string(m.To) + ":" + std::to_string(m.Port))
                        tookAt = second;
                }
                EXPECT_GE(tookAt, 1);
                EXPECT_LE(tookAt, m.By);
                EXPECT_TRUE(ReplyIn(AskAt(m.To, m.Port, version)));
                ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
                DropEspConn();
            }
            // The peer that stays, behind a NAT at an address the responder knows nothing of.
            AddResponder(5, 77, version);
            if (keyed)
                AddEspConn();
            ASSERT_TRUE(TakeAt("10.212.0.9", 40001, false, version));
            for (int second = 1; second <= 20; second++) {
                Tick();
                const bool lose = second % 5 == 0; // one check's echo lost now and then
                if (lose)
                    s_Sent.clear();
                else
                    AnswerChecks("10.212.0.9", 40001);
                EXPECT_TRUE(ReplyIn(AskAt("10.212.0.9", 40001, version, false)));
                if (!lose)
                    AnswerChecks("10.212.0.9", 40001);
                else
                    s_Sent.clear();
                TakeAt("10.212.0.77", 6000, false, version, 5, false);
                if (!lose)
                    AnswerChecks("10.212.0.9", 40001);
                else
                    s_Sent.clear();
                EXPECT_EQ(PeerOf(5), "10.212.0.9:40001") << "second " << second;
            }
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// A proof is right only when all its 8 bytes are. On a keyed link its proving peer holds, a third
// party that echoes its own challenge takes nothing with a proof whose first 4 bytes are right
// (what an earlier build sends, or a guess that hit them) or whose last 4 are; with the first
// word narrowed to 12 bits, none of 4,096 guesses covering every value of those bits takes it
// either (the second word stays whole). The whole proof takes it (as the rightful peer's would).
// A peer whose build sends only the first 4 bytes comes up on a keyed link no proving peer has
// held, as a peer that cannot prove.
TEST_F(PeerMoveTest, AProofIsRightOnlyWhole)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddEspConn();
        ASSERT_TRUE(TakeAt("10.212.0.2", 40001, true, version));
        ASSERT_TRUE(ProvenOf(5));
        const std::vector<uint8_t> own = DummyIn(AskAt("10.212.0.77", 6000, version, false));
        ASSERT_FALSE(own.empty());
        const uint64_t right = Proof(own);
        for (uint64_t half : {(right & 0xFFFFFFFF00000000ULL) | 0x5A5A5A5AULL, (right ^ 0x8000000000000000ULL)}) {
            EchoAt(own, "10.212.0.77", 6000, half);
            EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << std::hex << half;
        }
        QN_LinkProofNarrow(12);
        for (uint64_t top = 0; top < 4096; top++) {
            if (top % 64 == 0) {
                Tick();
                AnswerChecks("10.212.0.2", 40001, true);
            }
            EchoAt(own, "10.212.0.77", 6000, (top << 52) | (right & 0x000FFFFF00000000ULL) | 0x01020304ULL);
        }
        QN_LinkProofNarrow(0);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << "no guess of the first word takes it";
        // The guesser spent its own allowance of checks and challenges, which fills again.
        Tick();
        AnswerChecks("10.212.0.2", 40001, true);
        const std::vector<uint8_t> fresh = DummyIn(AskAt("10.212.0.77", 6000, version, false));
        ASSERT_FALSE(fresh.empty());
        EchoAt(fresh, "10.212.0.77", 6000, Proof(fresh));
        EXPECT_EQ(PeerOf(5), "10.212.0.77:6000") << "the whole proof";
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);

        AddResponder(5, 77, version);
        const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.2", 40001, version));
        ASSERT_FALSE(ch.empty());
        EchoAt(ch, "10.212.0.2", 40001, Proof(ch) & 0xFFFFFFFF00000000ULL);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << "an earlier build's peer comes up";
        EXPECT_FALSE(ProvenOf(5)) << "as a peer that cannot prove";
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        DropEspConn();
    }
}

// A responder's link is UP while its peer asks and receives (it echoes the checks), whatever a
// forger sends in its name: a loss marker the peer did not send leaves it UP; one it sent (it
// hears nothing, so it echoes nothing) takes it DOWN two seconds later, and its next request and
// echo bring it UP; a peer gone silent behind a forger of its requests goes DOWN once its last
// echo is older than the time-out, and stays DOWN. Both versions.
TEST_F(PeerMoveTest, AResponderIsUpOnlyWhileItsPeerReceives)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        ASSERT_TRUE(TakeAt("10.212.0.2", 40001, false, version));
        auto second = [&](bool Echoes, bool Marker) {
            Tick();
            if (Echoes)
                AnswerChecks("10.212.0.2", 40001);
            else
                s_Sent.clear();
            SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 0, 0, 5, Marker);
            if (Echoes)
                AnswerChecks("10.212.0.2", 40001);
            else
                s_Sent.clear();
            return StateOf(5);
        };
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(second(true, false), QN_LINK_STATE_UP) << "asking and echoing, " << i;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(second(true, true), QN_LINK_STATE_UP) << "a forged marker, " << i;
        EXPECT_EQ(second(false, true), QN_LINK_STATE_UP) << "the marker is being checked";
        EXPECT_EQ(second(false, true), QN_LINK_STATE_UP);
        EXPECT_EQ(second(false, true), QN_LINK_STATE_DOWN) << "unanswered for 2 s";
        EXPECT_EQ(second(true, false), QN_LINK_STATE_UP) << "its request and echo";
        int downAt = 0;
        for (int i = 1; i <= 10; i++)
            if (second(false, false) == QN_LINK_STATE_DOWN && downAt == 0)
                downAt = i;
        EXPECT_GE(downAt, 3) << "not before the time-out";
        EXPECT_LE(downAt, 5) << "its last echo older than the time-out and a second";
        EXPECT_EQ(StateOf(5), QN_LINK_STATE_DOWN) << "forged requests keep nothing UP";
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
    }
}

// A passive connection over a responder link (link 5, its peer A at its configured address and
// port): while A asks and echoes the link's checks the link is UP, and A's keep-alives keep the
// connection alive and are echoed. Then A is gone and a third party forges, each second in A's
// exact address and port, a link request and a keep-alive: the link, whose checks go
// unanswered, goes DOWN, and the forged keep-alives, still echoed while the connection is UP, keep
// nothing alive: the connection goes DOWN at its time-out (10 s after the last keep-alive over
// an UP link) with its notice. Both versions.
TEST_F(PeerMoveTest, APassiveEndBehindAForgerGoesDownAtItsTimeOut)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(static_cast<int>(version));
        AddResponder(5, 77, version);
        ASSERT_TRUE(TakeAt("10.212.0.2", 5000, false, version));
        QN_RcuBarrier(); // version 1 finds the link by its learnt peer
        std::unique_ptr<QN_CONN> c(new QN_CONN);
        c->Id = QN_CONN_ID(0, 6, 0);
        c->Passive = true;
        c->ProtoVersion = version;
        c->FirstLinkId.store(5);
        c->KeepaliveInterval = 1;
        c->KeepaliveTimeout = 10;
        c->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
        QN_ConnModeStateSet(c.get(), QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 0, 5), 0);
        ASSERT_EQ(QN_LswUpdate(c->Id, 100, 1, 0), 0);
        QN_ConnAddToIdHtbl_RCU(c.get());
        // A keep-alive of the active end, stamped Ts, as A's address and port send it.
        uint32_t sent = 0;
        auto keepalive = [&](uint64_t Ts) {
            sent += 150;
            if (version == 2) {
                std::vector<uint8_t> ka(24, 0);
                QN_ProtCtrlHdrGenerate_V2(ka.data(), 0, sent, 0, 0, 0, 1400, Ts);
                return Datagram(Chain(9, QN_QNC_NH_KEEPALIVE, 5, c->Id, ka));
            }
            std::vector<uint8_t> m(8 + 24, 0);
            m[0] = 0x2A; // version 1, header type 2, control, from the active end
            for (int i = 0; i < 4; i++)
                m[4 + i] = static_cast<uint8_t>(c->Id >> (24 - 8 * i));
            m[8] = 4; // Keepalive
            m[9] = 6 << 4;
            for (int i = 0; i < 8; i++)
                m[8 + 8 + i] = static_cast<uint8_t>(Ts >> (56 - 8 * i));
            for (int i = 0; i < 4; i++)
                m[8 + 16 + i] = static_cast<uint8_t>(sent >> (24 - 8 * i));
            return Datagram(m);
        };
        auto echoed = []() {
            size_t n = 0;
            for (const auto &d : s_Sent)
                n += DstPortOf(d) == 5000 && KindOf(d) != QN_QNC_NH_LINK_DUMMY_REQUEST &&
                     KindOf(d) != QN_QNC_NH_LINK_REPLY;
            return n;
        };
        for (int i = 0; i < 4; i++) {
            Tick();
            AnswerChecks("10.212.0.2", 5000);
            SendAt("10.212.0.2", 5000, version, QN_QNC_NH_LINK_REQUEST, 0);
            AnswerChecks("10.212.0.2", 5000);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            EXPECT_EQ(QN_ConnRx(Received(keepalive(QN_GetCurrentMsecs()))), 0);
            EXPECT_EQ(c->KeepaliveRcvTicks.load(), static_cast<uint8_t>(s_Tick)) << "kept alive";
            EXPECT_EQ(echoed(), 1U) << "and echoed";
            s_Sent.clear();
            _QN_ConnPerSecondHandle(c.get());
        }

        // A is gone; a third party forges its request and a keep-alive each second.
        const size_t notices = s_Notices.size();
        int lastBelieved = s_Tick, downAt = 0;
        for (int i = 0; i < 30 && downAt == 0; i++) {
            Tick();
            s_Sent.clear();
            SendAt("10.212.0.2", 5000, version, QN_QNC_NH_LINK_REQUEST, 0);
            const bool up = StateOf(5) == QN_LINK_STATE_UP;
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(keepalive(QN_GetCurrentMsecs()))), 0);
            EXPECT_EQ(echoed(), 1U) << "echoed while the connection is UP";
            if (up)
                lastBelieved = s_Tick;
            _QN_ConnPerSecondHandle(c.get());
            if (QN_ConnStateOf(c.get()) == QNCONN_STATE_DOWN)
                downAt = s_Tick;
        }
        EXPECT_EQ(StateOf(5), QN_LINK_STATE_DOWN);
        EXPECT_EQ(downAt, lastBelieved + 10) << "10 s after the last keep-alive over an UP link";
        std::vector<uint8_t> types;
        for (size_t i = notices; i < s_Notices.size(); i++)
            if (s_Notices[i].Id == c->Id)
                types.push_back(s_Notices[i].Type);
        EXPECT_EQ(types, std::vector<uint8_t>{QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT});
        QN_ConnUnhashFromIdHtbl_RCU(c.get());
        QN_SynchronizeRcu();
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        s_Sent.clear();
    }
}

// ---- who receives at the configured address, and with which keys a peer proves ----

// Behind one NAT every host receives at the site's configured address, each on a port of its own.
// A peer that asks and echoes every second there (at the configured port, or behind the NAT at
// another port; without keys, or keyed with a peer that gives no proof or only the 4 bytes of an
// earlier build) keeps its link for 60 s against another host there (10.212.0.2:40077) that asks
// and echoes every second too, in either order within the second: the peer is answered every
// second and the link never changes hands. Once the peer falls silent, the other host takes the
// link within the time-out and 2 s (the first that answered there and still answers). A peer that
// stands elsewhere (10.212.0.9) loses the link to the host at the configured address once, and
// once only. Both versions.
TEST_F(PeerMoveTest, AHostAtTheConfiguredAddressTakesNoLivePeersLink)
{
    const struct {
        const char *What;
        const char *Ip;
        uint16_t Port;
        bool Keyed;
        bool FourBytes; // its echoes carry the first 4 bytes of the proof only
        bool Holds;
    } rows[] = {
        {"at the configured port, no keys", "10.212.0.2", 5000, false, false, true},
        {"behind the NAT, no keys", "10.212.0.2", 40001, false, false, true},
        {"behind the NAT, keyed, no proof", "10.212.0.2", 40001, true, false, true},
        {"behind the NAT, keyed, an earlier build's 4 bytes", "10.212.0.2", 40001, true, true, true},
        {"elsewhere, no keys", "10.212.0.9", 40001, false, false, false},
        {"elsewhere, keyed, no proof", "10.212.0.9", 40001, true, false, false},
    };
    for (uint8_t version : {2, 1}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::to_string(version) + " " + r.What);
            AddResponder(5, 77, version);
            if (r.Keyed)
                AddEspConn();
            const std::string peer = std::string(r.Ip) + ":" + std::to_string(r.Port);
            Party a{r.Ip, r.Port, nullptr};
            if (r.FourBytes)
                a.Prove = [](const std::vector<uint8_t> &D) { return Proof(D) & 0xFFFFFFFF00000000ULL; };
            std::vector<Party> parties = {a};
            Second(parties, version);
            ASSERT_EQ(PeerOf(5), peer);
            holder_ = peer;
            handovers_ = 0;
            parties.push_back(Party{"10.212.0.2", 40077, nullptr});
            int answered = 0;
            for (int second = 1; second <= 60; second++) {
                std::swap(parties[0], parties[1]);
                Second(parties, version);
                for (const Party &p : parties)
                    answered += p.Port == r.Port && p.Answered;
            }
            if (r.Holds) {
                EXPECT_EQ(answered, 60) << "the peer is answered every second";
                EXPECT_EQ(handovers_, 0);
                EXPECT_EQ(PeerOf(5), peer);
                EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
                std::vector<Party> other = {Party{"10.212.0.2", 40077, nullptr}};
                int tookAt = 0;
                for (int second = 1; second <= 8 && tookAt == 0; second++) {
                    Second(other, version);
                    if (PeerOf(5) == "10.212.0.2:40077")
                        tookAt = second;
                }
                EXPECT_GE(tookAt, 1);
                EXPECT_LE(tookAt, 3 + 2) << "once the peer is silent";
            } else {
                EXPECT_EQ(handovers_, 1) << "the host at the configured address takes it once";
                EXPECT_EQ(PeerOf(5), "10.212.0.2:40077");
            }
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// A live proven peer whose proving connection is deleted at this end, while another connection
// both ends hold runs over the link: it stays proven while its checks find that other one, so a
// host behind its NAT at the configured address, asking and echoing every second without a proof,
// takes nothing, whether the peer stands there or elsewhere. Without another connection both hold
// it is proven no more (a row of the moved proving peer's test). Both versions.
TEST_F(PeerMoveTest, AProvenPeerWhoseProvingConnectionGoesHereProvesAgainAndKeepsItsLink)
{
    constexpr uint32_t kC1 = 100, kC2 = 140;
    const struct {
        const char *Ip;
        uint16_t Port;
    } peers[] = {{"10.212.0.9", 40001}, {"10.212.0.2", 40001}};
    for (uint8_t version : {2, 1}) {
        for (const auto &pe : peers) {
            const std::string peer = std::string(pe.Ip) + ":" + std::to_string(pe.Port);
            SCOPED_TRACE(std::to_string(version) + " " + peer);
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            QN_CONN *c1 = AddKeyed(0, kC1, 1, 77);
            (void)AddKeyed(0, kC2, 4, 77);
            (void)AddKeyed(1, kC1, 1, 88);
            (void)AddKeyed(1, kC2, 4, 88);
            std::vector<Party> parties = {Party{pe.Ip, pe.Port, PeerEndProof}};
            Second(parties, version);
            Second(parties, version);
            ASSERT_EQ(PeerOf(5), peer);
            ASSERT_TRUE(ProvenOf(5));
            holder_ = peer;
            handovers_ = 0;
            parties.push_back(Party{"10.212.0.2", 40077, nullptr});
            Second(parties, version);
            DropKeyed(c1);
            int answered = 0;
            for (int second = 1; second <= 10; second++) {
                std::swap(parties[0], parties[1]);
                Second(parties, version);
                for (const Party &p : parties)
                    answered += p.Port == pe.Port && p.Answered;
            }
            EXPECT_EQ(handovers_, 0) << "the host behind the NAT took the link";
            EXPECT_EQ(PeerOf(5), peer);
            EXPECT_EQ(answered, 10);
            EXPECT_TRUE(ProvenOf(5)) << "proved again with the other connection";
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            DropEnds();
        }
    }
}

// A peer behind its site's NAT that the NAT moves to another port of the configured address (from
// 40001 to 40002; the old port falls silent): one that proves the keys holds the link again at
// once; one that gives no proof (no keys, or keyed without a proof) once its old port is no longer
// live: not before the time-out, and within it and 2 s (nothing tells it from another host behind
// that NAT). Both versions.
TEST_F(PeerMoveTest, APeerTheNatMovesAtTheConfiguredAddressComesBackAsItsProofAllows)
{
    const struct {
        const char *What;
        bool Keyed, Proves;
        int From, By; // the seconds of asking it holds the link between
    } rows[] = {
        {"no keys", false, false, 3, 3 + 2},
        {"keyed, no proof", true, false, 3, 3 + 2},
        {"keyed, proving", true, true, 1, 1},
    };
    for (uint8_t version : {2, 1}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::to_string(version) + " " + r.What);
            AddResponder(5, 77, version);
            if (r.Keyed)
                AddEspConn();
            std::function<uint64_t(const std::vector<uint8_t> &)> prove;
            if (r.Proves)
                prove = [](const std::vector<uint8_t> &D) { return Proof(D); };
            std::vector<Party> before = {Party{"10.212.0.2", 40001, prove}};
            Second(before, version);
            Second(before, version);
            ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
            ASSERT_EQ(ProvenOf(5), r.Proves);
            std::vector<Party> after = {Party{"10.212.0.2", 40002, prove}};
            int tookAt = 0;
            for (int second = 1; second <= 10 && tookAt == 0; second++) {
                Second(after, version);
                if (PeerOf(5) == "10.212.0.2:40002")
                    tookAt = second;
            }
            EXPECT_GE(tookAt, r.From);
            EXPECT_LE(tookAt, r.By);
            Second(after, version);
            EXPECT_TRUE(after[0].Answered);
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

namespace {

// A label below Label of net Net whose connection id the id table's walk meets before Label's,
// other than those in Taken.
uint32_t MetBefore(uint8_t Net, uint32_t Label, const std::vector<uint32_t> &Taken = {})
{
    const uint32_t bucket = QN_ConnIdHashBucket(QN_CONN_ID(Net, 1, Label));
    for (uint32_t l = 1; l < Label; l++)
        if (QN_ConnIdHashBucket(QN_CONN_ID(Net, 1, l)) < bucket &&
            std::find(Taken.begin(), Taken.end(), l) == Taken.end())
            return l;
    ADD_FAILURE() << "no label before " << Label;
    return 0;
}

} // namespace

// The peer site's end (its own initiator of link 5, with connections of its own) proved with the
// keys of connection c1, which both ends hold, and holds the link; then its keys change, and its
// NAT moves it (to another port of its configured address, or to another address). Whatever it
// also holds, it proves again with keys this end holds, in the second it asks from where it is
// now, and is answered from the next: besides c1, a connection through this end to a site beyond
// it (c3, other keys, its id met first by a walk of the id table); a connection installed at the
// peer's end before this end has it (c2, the same peer site, a lower id met first); a working key
// of c1 this end has not got yet (its other slot holds the old one); seven connections before the
// one both hold. The proving connection deleted at this end (another keyed connection left here,
// which the peer lacks): the peer stays proven while its checks ask for its other candidates (the
// time-out and a second), then is proven no more (this end holds no key it proved with), and once
// moved takes the link as a peer without a proof does, once its old source is no longer live. Deleted first at the
// peer's end (none left there, or one this end lacks): what the peer showed with the key lasts while this end holds it,
// so nothing that cannot prove takes the link from elsewhere; the peer moved to another address is kept out until this
// end deletes the connection too, and then takes it as a peer without a proof; moved to another port of its configured
// address it takes it so once its old source is no longer live (these parties prove without a MAC, as an earlier
// build does: such a proof keeps the link from a source there only while its prover is live). Both versions.
TEST_F(PeerMoveTest, AMovedProvingPeerProvesWithTheKeysItsResponderHolds)
{
    constexpr uint32_t kC1 = 100;
    std::map<std::string, QN_CONN *> at; // this end's connections by name
    const struct {
        const char *What;
        std::function<void()> Start, Then;
        bool Proves;           // proves again once the keys changed
        bool KeptOut = false;  // until this end deletes c1 too (in the sixth second)
        bool Reproves = false; // its checks ask for another candidate (it holds none here)
    } rows[] = {
        {"c1 alone",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             (void)AddKeyed(1, kC1, 1, 88);
         },
         [] {}, true},
        {"a transit connection met first",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             (void)AddKeyed(1, kC1, 1, 88);
         },
         [&] {
             (void)AddKeyed(1, MetBefore(1, kC1), 3, 99, {5, 9});
         },
         true},
        {"a connection at the peer's end only",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             (void)AddKeyed(1, kC1, 1, 88);
         },
         [&] { (void)AddKeyed(1, MetBefore(1, kC1), 2, 88); }, true},
        {"a working key this end has not got",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             at["peer c1"] = AddKeyed(1, kC1, 1, 88);
         },
         [&] { Rekey(at["peer c1"], 7); }, true},
        {"seven connections before the one both hold",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             (void)AddKeyed(1, kC1, 1, 88);
         },
         [&] {
             std::vector<uint32_t> taken;
             for (uint32_t k = 0; k < 7; k++) {
                 taken.push_back(MetBefore(1, kC1, taken));
                 (void)AddKeyed(1, taken.back(), 11 + k, 88);
             }
         },
         true},
        {"the proving connection deleted here",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             (void)AddKeyed(0, kC1 + 40, 4, 77);
             (void)AddKeyed(1, kC1, 1, 88);
         },
         [&] { DropKeyed(at["c1"]); }, false, false, true},
        {"the proving connection deleted at the peer's end first",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             at["peer c1"] = AddKeyed(1, kC1, 1, 88);
         },
         [&] { DropKeyed(at["peer c1"]); }, false, true},
        {"the proving connection deleted at the peer's end first, another there this end lacks",
         [&] {
             at["c1"] = AddKeyed(0, kC1, 1, 77);
             at["peer c1"] = AddKeyed(1, kC1, 1, 88);
         },
         [&] {
             (void)AddKeyed(1, kC1 + 40, 4, 88);
             DropKeyed(at["peer c1"]);
         },
         false, true},
    };
    const struct {
        const char *Ip;
        uint16_t Port;
    } moves[] = {{"10.212.0.2", 40002}, {"10.212.0.9", 40001}};
    for (uint8_t version : {2, 1}) {
        for (const auto &r : rows) {
            for (const auto &m : moves) {
                SCOPED_TRACE(std::to_string(version) + " " + r.What + ", to " + m.Ip + ":" + std::to_string(m.Port));
                AddResponder(5, 77, version);
                AddPeerEnd(version);
                at.clear();
                r.Start();
                std::vector<Party> before = {Party{"10.212.0.2", 40001, PeerEndProof}};
                Second(before, version);
                Second(before, version);
                ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
                ASSERT_TRUE(ProvenOf(5)) << "proved with c1";
                r.Then();
                s_Sent.clear();
                Second(before, version);
                EXPECT_TRUE(before[0].Answered);
                EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
                // A proof lasts as long as this end holds the key (deleted here with others left:
                // while its checks ask for another candidate, the time-out and a second at most).
                EXPECT_EQ(ProvenOf(5), r.Proves || r.KeptOut || r.Reproves)
                    << "a proof lasts as long as this end's key";
                const std::string to = std::string(m.Ip) + ":" + std::to_string(m.Port);
                std::vector<Party> after = {Party{m.Ip, m.Port, PeerEndProof}};
                const bool keptOut = r.KeptOut && std::string(m.Ip) != "10.212.0.2";
                int tookAt = 0, answeredAt = 0;
                for (int second = 1; second <= 30 && answeredAt == 0; second++) {
                    if (r.KeptOut && second == 6)
                        DropKeyed(at["c1"]);
                    Second(after, version);
                    if (tookAt == 0 && PeerOf(5) == to)
                        tookAt = second;
                    if (after[0].Answered)
                        answeredAt = second;
                }
                const int from = keptOut ? 6 : 1;
                if (r.Proves) {
                    EXPECT_EQ(tookAt, 1) << "proved again at once";
                    EXPECT_TRUE(ProvenOf(5));
                } else {
                    EXPECT_GE(tookAt, keptOut ? from : 3) << "as a peer without a proof";
                    EXPECT_LE(tookAt, from + 3 + 2);
                    EXPECT_FALSE(ProvenOf(5));
                }
                EXPECT_GE(answeredAt, from);
                EXPECT_LE(answeredAt, from + 3 + 3);
                DropEnds();
            }
        }
    }
}

// A peer that took its keyed link before its keys were there (a restart) proves with the
// connections it then gets, in turn with the link's checks (each asks for the next candidate):
// c2, which only the peer's end has yet, is its first; c1, which both hold, its second. Within
// three seconds it is proven, and a host that echoes without the proof then takes nothing. Both
// versions.
TEST_F(PeerMoveTest, AnUnprovenPeerProvesInTurnWithTheChecks)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        (void)AddKeyed(0, kC1, 1, 77);
        std::vector<Party> peer = {Party{"10.212.0.2", 40001, nullptr}};
        Second(peer, version);
        ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
        ASSERT_FALSE(ProvenOf(5));
        (void)AddKeyed(1, MetBefore(1, kC1), 2, 88);
        (void)AddKeyed(1, kC1, 1, 88);
        peer[0].Prove = PeerEndProof;
        int provenAt = 0;
        for (int second = 1; second <= 10 && provenAt == 0; second++) {
            Second(peer, version);
            EXPECT_TRUE(peer[0].Answered) << second;
            if (ProvenOf(5))
                provenAt = second;
        }
        EXPECT_GE(provenAt, 1);
        EXPECT_LE(provenAt, 3);
        peer.push_back(Party{"10.212.0.2", 40077, nullptr});
        for (int second = 1; second <= 3; second++)
            Second(peer, version);
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
        DropEnds();
    }
}

// A challenge names the proof candidate it asks for in the low 4 bits of its nonce, and nothing is
// kept per source: a request draws candidate 0, the same nonce each time, no larger than the
// request. On a keyed link an echo whose proof is given but wrong draws one challenge for the
// next candidate, no larger than the echo, up to candidate 15; an echo of candidate 15, one
// without a proof, one on a link without keys, and one that proves draw none. The host here cannot
// take the link (its proving peer holds it), until its proof is right. Both versions.
TEST_F(PeerMoveTest, AChallengeNamesTheCandidateAndAWrongProofAsksForTheNext)
{
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            if (keyed)
                AddEspConn();
            std::vector<Party> peer = {Party{"10.212.0.2", 40001, nullptr}};
            if (keyed)
                peer[0].Prove = [](const std::vector<uint8_t> &D) { return Proof(D); };
            Second(peer, version);
            ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
            const auto first = AskAt("10.212.0.77", 6000, version, false);
            ASSERT_EQ(first.size(), 1U);
            const std::vector<uint8_t> ch = first[0];
            EXPECT_EQ(KindOf(ch), QN_QNC_NH_LINK_DUMMY_REQUEST);
            EXPECT_EQ(NonceOf(ch) >> 48, QN_LINK_PROOF_TAG);
            EXPECT_EQ(NonceOf(ch) & 0xF, 0U) << "candidate 0";
            const size_t requestSize = FromAt(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, 0), "10.212.0.77", 6000).size();
            EXPECT_LE(ch.size(), requestSize);
            const auto again = AskAt("10.212.0.77", 6000, version, false);
            ASSERT_EQ(again.size(), 1U);
            EXPECT_EQ(NonceOf(again[0]), NonceOf(ch)) << "nothing is kept per source";

            std::vector<uint8_t> cur = ch;
            for (uint64_t n = 0; n < 16; n++) {
                s_Sent.clear();
                EchoAt(cur, "10.212.0.77", 6000, 0x0BADBADBADBADBADULL);
                const size_t echoSize =
                    FromAt(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REPLY, NonceOf(cur), 0x0BADBADBADBADBADULL),
                           "10.212.0.77", 6000)
                        .size();
                EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << n;
                if (!keyed || n == 15) {
                    EXPECT_TRUE(s_Sent.empty()) << n;
                    break;
                }
                ASSERT_EQ(s_Sent.size(), 1U) << "one challenge for the echo, " << n;
                EXPECT_EQ(KindOf(s_Sent[0]), QN_QNC_NH_LINK_DUMMY_REQUEST);
                EXPECT_EQ(DstPortOf(s_Sent[0]), 6000);
                EXPECT_EQ(NonceOf(s_Sent[0]) >> 48, QN_LINK_PROOF_TAG);
                EXPECT_EQ(NonceOf(s_Sent[0]) & 0xF, n + 1) << "the next candidate";
                EXPECT_LE(s_Sent[0].size(), echoSize);
                cur = s_Sent[0];
            }
            s_Sent.clear();
            EchoAt(ch, "10.212.0.77", 6000, 0);
            EXPECT_TRUE(s_Sent.empty()) << "no proof, no other challenge";
            if (keyed) {
                EchoAt(cur, "10.212.0.77", 6000, Proof(cur));
                EXPECT_TRUE(s_Sent.empty()) << "a right proof draws none";
                EXPECT_EQ(PeerOf(5), "10.212.0.77:6000") << "and takes the link";
            }
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// An initiator proves with the candidate the nonce names: n in its low 4 bits picks candidate n
// mod count. The candidates are the keys of its ESP connections over the link that end at the
// link's peer site (c20: its path is the link alone; c30: its peer host is site 77, whose working
// key is its newer one), by connection id; each connection's working key before its other slot's;
// an empty slot is none (c20 has one key), a connection through the peer to a site beyond it (c10,
// to site 55: the peer does not hold its keys) is none, and so is a connection over another link
// (c40). So candidates c20, c30 new, c30 old: the first 8 bytes of HMAC-SHA-256 of "QNIR", the
// nonce and the link id under each, in turn. A nonce without the tag is echoed without a proof.
// Both versions.
TEST_F(PeerMoveTest, AnInitiatorProvesWithTheCandidateTheNonceNames)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(6, 77, version);
        (void)AddKeyed(0, 30, 1, 77, {}, 2, 6);
        (void)AddKeyed(0, 10, 5, 55, {6, 9}, 0, 6);
        (void)AddKeyed(0, 20, 3, 0, {6}, 0, 6);
        (void)AddKeyed(0, 40, 6, 77, {}, 0, 7);
        const uint32_t order[] = {3, 2, 1}; // the generations of the candidates' keys
        for (uint64_t n = 0; n < 16; n++) {
            const uint64_t nonce = (QN_LINK_PROOF_TAG << 48) | (0x123456789ABULL << 4) | n;
            uint8_t msg[16] = {'Q', 'N', 'I', 'R'};
            for (int i = 0; i < 8; i++)
                msg[4 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
            msg[15] = 6;
            const QN_CONF_CRYPTO conf = GenConf(order[n % 3]);
            uint8_t digest[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            ASSERT_NE(HMAC(EVP_sha256(), conf.HmacKey, conf.HmacKeyLen, msg, sizeof(msg), digest, &len), nullptr);
            QN_LINK_PROOF want;
            memcpy(want.B, digest, sizeof(want.B));
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, nonce, 0, 6))), 0);
            ASSERT_EQ(s_Sent.size(), 1U);
            EXPECT_EQ(KindOf(s_Sent[0]), QN_QNC_NH_LINK_DUMMY_REPLY);
            EXPECT_EQ(MacOf(s_Sent[0]), U8(want)) << "candidate " << n % 3 << " for n " << n;
        }
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, 0x0000123456789AB1ULL, 0, 6))), 0);
        ASSERT_EQ(s_Sent.size(), 1U);
        EXPECT_EQ(MacOf(s_Sent[0]), 0U);
        ASSERT_EQ(QN_LinkDel(0, 6, nullptr), 0);
        DropAllKeyed();
    }
}

// A flood in a peer's name and around it, above every ceiling, for 2 s: 3,000 requests a second in
// the peer's exact address and port (half with the loss marker), 5,000 from other ports of its
// address and of another host, and 5,000 echoes of that host's own challenge with wrong proofs,
// besides the peer's own request and echoes. Each source draws one challenge per request, no
// larger, from its own allowance: the wrong-proof echoer no more than its allowance. In the third
// second the flood has stopped and costs the link nothing: the peer that stayed is answered at
// once and the link is UP; a proving peer that the NAT moved then holds it at once. No keys, and
// keyed with a proving peer; both versions.
TEST_F(PeerMoveTest, AFloodAboveTheCeilingsCostsTheLinkNothingOnceItEnds)
{
    const struct {
        const char *What;
        bool Keyed, Moves;
    } rows[] = {
        {"no keys, the peer stays", false, false},
        {"keyed, the peer stays", true, false},
        {"keyed, the peer moves", true, true},
    };
    for (uint8_t version : {2, 1}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::to_string(version) + " " + r.What);
            AddResponder(5, 77, version);
            std::function<uint64_t(const std::vector<uint8_t> &)> prove;
            if (r.Keyed) {
                AddEspConn();
                prove = [](const std::vector<uint8_t> &D) { return Proof(D); };
            }
            std::vector<Party> peer = {Party{"10.212.0.2", 40001, prove}};
            Second(peer, version);
            Second(peer, version);
            ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
            for (int second = 1; second <= 2; second++) {
                Tick();
                Route(peer);
                const uint64_t limited = g_ConnTunnelStats.rx_link_req_limit_drop.load();
                const std::vector<uint8_t> own = DummyIn(AskAt("10.212.0.77", 6000, version, false));
                size_t challenges = 0, toOwn = 0; // the own one among them, still in s_Sent
                for (int i = 0; i < 5000; i++) {
                    if (i < 3000)
                        SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 7 + i, 0, 5, i % 2 == 0);
                    SendAt(i % 2 ? "10.212.0.2" : "10.212.0.77", static_cast<uint16_t>(10000 + i), version,
                           QN_QNC_NH_LINK_REQUEST, 0);
                    if (!own.empty())
                        EchoAt(own, "10.212.0.77", 6000, 0x0BADBADB00000000ULL + i);
                    if (i % 1000 == 0) {
                        peer[0].Stamp = 0x77;
                        SendAt("10.212.0.2", 40001, version, QN_QNC_NH_LINK_REQUEST, 0x77);
                    }
                    // Only what is sent to the peer is kept (it echoes the checks).
                    std::vector<std::vector<uint8_t>> toPeer;
                    for (auto &d : s_Sent) {
                        if (SentTo(d, peer[0])) {
                            toPeer.push_back(std::move(d));
                        } else if (KindOf(d) == QN_QNC_NH_LINK_DUMMY_REQUEST) {
                            challenges++;
                            toOwn += SentTo(d, Party{"10.212.0.77", 6000, nullptr});
                        }
                    }
                    s_Sent.swap(toPeer);
                    Route(peer);
                }
                EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << second;
                EXPECT_LE(challenges, 5000U + 1) << "one a request at most, " << second;
                EXPECT_LE(toOwn, size_t{QN_LINK_SRC_CHALLENGE_BURST} + 1) << "its own allowance, " << second;
                EXPECT_GT(g_ConnTunnelStats.rx_link_req_limit_drop.load(), limited) << "the peer's ceiling, " << second;
            }
            std::vector<Party> now = {Party{"10.212.0.2", r.Moves ? uint16_t(40002) : uint16_t(40001), prove}};
            Second(now, version);
            if (r.Moves) {
                EXPECT_EQ(PeerOf(5), "10.212.0.2:40002") << "the moved peer proves at once";
                Second(now, version);
            }
            EXPECT_TRUE(now[0].Answered) << "answered at once";
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// ---- the rule's rows, with the peer site's own end ----

// A host at an address of its own takes a keyed link at start-up with an echo that gives no proof,
// then answers every check and challenge sent to it with 99 echoes carrying wrong proofs, besides
// requests every second from the source that holds the link and from four other ports: a source
// that has not proved draws no more challenges for its wrong proofs than its own allowance gives,
// so the peer site, asking every second from behind its NAT and proving a key of the link, takes
// the link at once and is answered from then on. Both versions.
TEST_F(PeerMoveTest, AHolderThatAnswersWithWrongProofsKeepsNoProvingPeerOut)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddKeyedEnds(version, kC1);
        ASSERT_TRUE(TakeAt("10.212.0.50", 7000, false, version)) << "the holder takes it at start-up";
        ASSERT_EQ(PeerOf(5), "10.212.0.50:7000");
        Wire w;
        w.Third = Party{"10.212.0.50", 7000, nullptr};
        w.ThirdAnyPort = true;
        w.ThirdFirst = true;
        uint64_t wrong = 0;
        w.Speak = [&] {
            for (uint16_t port = 7000; port <= 7004; port++)
                SendAt("10.212.0.50", port, version, QN_QNC_NH_LINK_REQUEST, 0x7700 + s_Tick);
        };
        w.Hear = [&](const std::vector<uint8_t> &D) {
            if (KindOf(D) != QN_QNC_NH_LINK_DUMMY_REQUEST || wrong > 1000000)
                return;
            for (int i = 0; i < 99; i++)
                EchoAt(D, "10.212.0.50", DstPortOf(D), 0x0BADBADB00000000ULL + ++wrong);
        };
        int tookAt = 0, upAt = 0;
        for (int second = 1; second <= 10; second++) {
            WireSecond(w);
            if (tookAt == 0 && PeerOf(5) == "10.212.0.2:40001")
                tookAt = second;
            if (upAt == 0 && SiteStateOf() == QN_LINK_STATE_UP)
                upAt = second;
        }
        EXPECT_GE(wrong, 99U) << "the holder answered checks with wrong proofs";
        EXPECT_GE(tookAt, 1);
        EXPECT_LE(tookAt, 2) << "the proving peer takes the link at once";
        EXPECT_TRUE(ProvenOf(5));
        EXPECT_GE(upAt, 1);
        EXPECT_LE(upAt, 3) << "and is answered";
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40001") << "and keeps it";
        EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
        DropEnds();
    }
}

// The echo of a challenge answers what this end sent before its source was the peer, which no
// count holds: a source that takes the link with one and then sends that echo again and again
// (a holder answering at 1,000 a second, or a host on the path replaying it) adds nothing to what
// the link received, so its receive loss is not hidden. The echo that takes the link, and every
// check's echo, still count. Keyed or not, both versions.
TEST_F(PeerMoveTest, AChallengesEchoAgainMovesNoCount)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            if (keyed)
                (void)AddKeyed(0, kC1, 1, 77);
            const std::vector<uint8_t> ch = DummyIn(AskAt("10.212.0.50", 7000, version));
            ASSERT_FALSE(ch.empty());
            QN_LINK *l = QN_LinkGet(0, 5);
            const uint32_t before = l->Stats.RecvPkts.load();
            EchoAt(ch, "10.212.0.50", 7000, 0);
            ASSERT_EQ(PeerOf(5), "10.212.0.50:7000");
            EXPECT_EQ(l->Stats.RecvPkts.load() - before, 1U) << "the echo that took the link";
            for (int i = 0; i < 100; i++)
                EchoAt(ch, "10.212.0.50", 7000, 0x0BADBADB00000000ULL + static_cast<uint64_t>(i));
            EXPECT_EQ(l->Stats.RecvPkts.load() - before, 1U) << "its copies";
            QN_LinkPut(l);
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropAllKeyed();
        }
    }
}

// Between two ends of this build that share keys, a host on the path sends the responder's
// checks to the initiator again: each copy at once (ahead of the real one) and every check of ten
// seconds again afterwards. The initiator counts each check once and echoes no copy, so what it
// received is never more than what the responder sent, and its receive loss stays the path's.
// Control: without keys a copy is counted (a host on the path answers in anyone's name there).
// Both versions.
TEST_F(PeerMoveTest, AnInitiatorCountsEachCheckOnce)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            if (keyed) {
                (void)AddKeyed(0, kC1, 1, 77);
                (void)AddKeyed(1, kC1, 1, 88);
            }
            Wire w;
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            QN_LINK *here = QN_LinkGet(0, 5), *site = QN_LinkGet(1, 5);
            const uint32_t sent0 = here->Stats.SendPkts.load(), recv0 = site->Stats.RecvPkts.load();
            std::vector<std::vector<uint8_t>> checks;
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                if (!ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST) {
                    checks.push_back(D);
                    EXPECT_EQ(QN_ConnRx(Received(D)), 0);
                }
                return true;
            };
            for (int second = 0; second < 10; second++)
                WireSecond(w);
            ASSERT_GE(checks.size(), 5U);
            const uint32_t sent = here->Stats.SendPkts.load() - sent0, recv = site->Stats.RecvPkts.load() - recv0;
            if (keyed)
                EXPECT_LE(recv, sent) << "the initiator counted no copy";
            else
                EXPECT_GT(recv, sent) << "without keys a copy is counted";
            s_Sent.clear();
            const uint32_t before = site->Stats.RecvPkts.load();
            for (const auto &c : checks)
                EXPECT_EQ(QN_ConnRx(Received(c)), 0);
            if (keyed) {
                EXPECT_EQ(site->Stats.RecvPkts.load(), before) << "checks of ten seconds sent again";
                EXPECT_TRUE(SentKind(QN_QNC_NH_LINK_DUMMY_REPLY).empty()) << "and none echoed";
                std::lock_guard<std::mutex> lg(site->Lock);
                EXPECT_EQ(site->RcvLossRate, 0);
            }
            QN_LinkPut(here);
            QN_LinkPut(site);
            DropEnds();
        }
    }
}

// A copy of a check sent before the initiator knew its responder's life counts nowhere: the site
// deletes and adds its initiator link again (its restart) while this end's responder lives on,
// and a host on the path then sends the checks this end sent the old link; the new link's first
// reply named the responder's life with a later count, so every earlier count is taken as seen.
// So too where the host first sends the new link a copy of a reply of the old one (right MAC,
// answering nothing): its count, long past, names no life. Both versions.
TEST_F(PeerMoveTest, ACheckFromBeforeTheInitiatorKnewTheLifeCountsNowhere)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        for (bool oldReply : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (oldReply ? " an old reply first" : ""));
            AddKeyedEnds(version, kC1);
            Wire w;
            std::vector<std::vector<uint8_t>> checks, replies;
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                if (!ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST)
                    checks.push_back(D);
                if (!ToHere && KindOf(D) == QN_QNC_NH_LINK_REPLY)
                    replies.push_back(D);
                return true;
            };
            for (int second = 0; second < 6; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            ASSERT_GE(checks.size(), 2U);
            ASSERT_FALSE(replies.empty());
            w.OnPath = nullptr;
            const QN_CONF_LINK c = PeerEndConf(version);
            ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
            ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
            if (oldReply) {
                s_Sent.clear();
                EXPECT_EQ(QN_ConnRx(Received(replies.front())), 0);
                s_Sent.clear();
            }
            for (int second = 0; second < 4; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            QN_LINK *site = QN_LinkGet(1, 5);
            s_Sent.clear();
            const uint32_t before = site->Stats.RecvPkts.load();
            for (const auto &d : checks)
                EXPECT_EQ(QN_ConnRx(Received(d)), 0);
            EXPECT_EQ(site->Stats.RecvPkts.load(), before) << "checks the old link was sent, counted by the new one";
            QN_LinkPut(site);
            DropEnds();
        }
    }
}

// A copy of a message already taken moves no key. Both ends hold the keys of connections 100 and
// 140 and MAC with 100's; then one end drops 100 (deleted there first) and MACs with 140's, which
// the other then MACs with too. A host on the path sends the other end, which still holds 100's
// keys, a copy of what the first sent it under them: this end's old reply to the site's initiator
// before each of its requests, or the site's old request to this end after each. The other end
// still MACs with 140's keys (before, the copy set it back to 100's, which its peer has left, and
// its next messages were refused), and both links stay UP with no loss. Both versions.
TEST_F(PeerMoveTest, ACopyOfATakenMessageMovesNoKey)
{
    constexpr uint32_t kC1 = 100, kC2 = 140;
    const auto macKeyOf = [](uint32_t Net) {
        QN_LINK *l = QN_LinkGet(Net, 5);
        uint32_t id;
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            id = l->MacKeySet != 0 ? l->MacKey.ConnId : 0;
        }
        QN_LinkPut(l);
        return id;
    };
    for (uint8_t version : {2, 1}) {
        for (uint32_t dropsAt : {0U, 1U}) {
            SCOPED_TRACE(std::to_string(version) + (dropsAt == 0 ? " dropped here" : " dropped at the site"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            QN_CONN *c1[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
            (void)AddKeyed(0, kC2, 4, 77);
            (void)AddKeyed(1, kC2, 4, 88);
            Wire w;
            std::vector<uint8_t> oldReply, oldRequest;
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                if (ToHere && oldRequest.empty() && KindOf(D) == QN_QNC_NH_LINK_REQUEST)
                    oldRequest = D;
                if (!ToHere && oldReply.empty() && KindOf(D) == QN_QNC_NH_LINK_REPLY)
                    oldReply = D;
                return true;
            };
            for (int second = 0; second < 6; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            ASSERT_FALSE(oldReply.empty());
            ASSERT_FALSE(oldRequest.empty());
            ASSERT_EQ(macKeyOf(0), QN_CONN_ID(0, 1, kC1));
            DropKeyed(c1[dropsAt]);
            w.OnPath = nullptr;
            for (int second = 0; second < 4; second++)
                WireSecond(w);
            const uint32_t other = dropsAt ^ 1U, want = QN_CONN_ID(other, 1, kC2);
            ASSERT_EQ(macKeyOf(other), want);
            if (dropsAt == 1)
                w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                    if (!ToHere || KindOf(D) != QN_QNC_NH_LINK_REQUEST)
                        return true;
                    EXPECT_EQ(QN_ConnRx(Received(D)), 0);
                    EXPECT_EQ(QN_ConnRx(Received(oldRequest)), 0);
                    EXPECT_EQ(macKeyOf(0), want) << "after the copy of an old request";
                    return false;
                };
            ExpectUpWithoutLoss(w, 40, [&] {
                if (dropsAt == 0) {
                    EXPECT_EQ(QN_ConnRx(Received(oldReply)), 0);
                    EXPECT_EQ(macKeyOf(1), want) << "after the copy of an old reply";
                }
            });
            DropEnds();
        }
    }
}

// A copy of a request sent before the responder knew the site's new life counts nowhere: the
// site adds its initiator link again (its restart) and its first request, which carries no cookie
// of this end's, is answered as untaken; its next, with the cookie, makes the new life this end's.
// A host on the path then sends the first request again: it draws nothing and neither end counts
// it, so the site reads no loss of this end's. Both versions.
TEST_F(PeerMoveTest, ARequestFromBeforeTheResponderTookTheLifeCountsNowhere)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(std::to_string(version));
        AddKeyedEnds(version, kC1);
        Wire w;
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
        const QN_CONF_LINK c = PeerEndConf(version);
        ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
        ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
        std::vector<std::vector<uint8_t>> requests;
        w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
            if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST)
                requests.push_back(D);
            return true;
        };
        for (int second = 0; second < 4; second++)
            WireSecond(w);
        ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
        ASSERT_GE(requests.size(), 2U);
        w.OnPath = nullptr;
        for (int second = 0; second < 8; second++)
            WireSecond(w);
        QN_LINK *here = QN_LinkGet(0, 5), *site = QN_LinkGet(1, 5);
        const uint32_t recv = here->Stats.RecvPkts.load(), sent = here->Stats.SendPkts.load();
        const uint32_t siteRecv = site->Stats.RecvPkts.load();
        s_Sent.clear();
        EXPECT_EQ(QN_ConnRx(Received(requests.front())), 0);
        EXPECT_EQ(here->Stats.RecvPkts.load(), recv) << "the request of the new life sent before its cookie";
        EXPECT_EQ(here->Stats.SendPkts.load(), sent) << "its answer";
        EXPECT_TRUE(SentKind(QN_QNC_NH_LINK_REPLY).empty()) << "it draws nothing";
        WireRelay(w);
        EXPECT_EQ(site->Stats.RecvPkts.load(), siteRecv);
        // The site's next loss sample (the one the copy fell in) comes within 40 s.
        for (int second = 0; second < 40; second++)
            WireSecond(w);
        {
            std::lock_guard<std::mutex> lg(site->Lock);
            EXPECT_EQ(site->RcvLossRate, 0);
            EXPECT_EQ(site->RealTimeRcvLossRate, 0);
        }
        QN_LinkPut(here);
        QN_LinkPut(site);
        DropEnds();
    }
}

// Between two ends of this build that share keys, what a forger in the peer's exact address and
// port sends costs the peer nothing of its own: a host on the path sends 64 copies of each
// datagram both ways at once (the site's requests and echoes toward this end, this end's replies
// and checks toward the site), and in the first round a datagram of each kind in the peer's name
// with the MAC flag and a MAC it cannot make. Each end still believes every request and reply of
// the other, and the first echo of each check its proof, so this end's responder link and the
// site's initiator link stay UP and the receive loss stays 0 at both. Both versions.
TEST_F(PeerMoveTest, CopiesAndForgedMacsInThePeersNameLeaveItsMessagesBelieved)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(std::to_string(version));
        AddKeyedEnds(version, kC1);
        Wire w;
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        w.OnPath = [&](bool, const std::vector<uint8_t> &D) {
            for (int i = 0; i < 64; i++)
                EXPECT_EQ(QN_ConnRx(Received(D)), 0);
            // A forgery of the same datagram: its MAC's last byte changed.
            std::vector<uint8_t> f = D;
            f.back() ^= 0x5a;
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(QN_ConnRx(Received(f)), 0);
            return true;
        };
        ExpectUpWithoutLoss(w, 15);
        DropEnds();
    }
}

// A third site proves nothing for another site's link: this end holds a keyed connection to site
// 99 whose route leaves over link 5 (through the link's peer site 77), and site 99 proves with its
// keys from an address of its own, asking and echoing every second for 30 s. Only keys of a
// connection that ends at the link's peer site prove: the peer site keeps its link, is answered
// every second, and the link never changes hands, whether the peer proves (a connection both hold)
// or cannot (it only relays). Both versions.
TEST_F(PeerMoveTest, AThirdSiteProvesNothingForAnotherSitesLink)
{
    constexpr uint32_t kC1 = 100, kCz = 120;
    // Site 99's proof with the keys of its connection to this end (generation 3).
    const auto thirdSiteProof = [](const std::vector<uint8_t> &Dummy) {
        const uint64_t nonce = NonceOf(Dummy);
        uint8_t msg[16] = {'Q', 'N', 'I', 'R'};
        for (int i = 0; i < 8; i++)
            msg[4 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
        msg[15] = 5;
        const QN_CONF_CRYPTO conf = GenConf(3);
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EXPECT_NE(HMAC(EVP_sha256(), conf.HmacKey, conf.HmacKeyLen, msg, sizeof(msg), digest, &n), nullptr);
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 8) | digest[i];
        return v;
    };
    for (uint8_t version : {2, 1}) {
        for (bool peerProves : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (peerProves ? " the peer proves" : " the peer only relays"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            if (peerProves) {
                (void)AddKeyed(0, kC1, 1, 77);
                (void)AddKeyed(1, kC1, 1, 88);
            }
            (void)AddKeyed(0, kCz, 3, 99, {5, 9});
            Wire w;
            for (int second = 0; second < 3; second++)
                WireSecond(w);
            ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
            holder_ = PeerOf(5);
            handovers_ = 0;
            Party z{"10.212.0.60", 6000, thirdSiteProof};
            w.Third = z;
            w.Speak = [&] { SendAt("10.212.0.60", 6000, version, QN_QNC_NH_LINK_REQUEST, 0x6600 + s_Tick); };
            w.Hear = [&](const std::vector<uint8_t> &D) {
                if (KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST) {
                    EchoAt(D, "10.212.0.60", 6000, thirdSiteProof(D));
                    NoteHolder();
                }
            };
            int up = 0;
            for (int second = 1; second <= 30; second++) {
                WireSecond(w);
                NoteHolder();
                up += SiteStateOf() == QN_LINK_STATE_UP;
            }
            EXPECT_EQ(handovers_, 0) << "the third site took the link";
            EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
            EXPECT_EQ(up, 30) << "the peer site is answered every second";
            EXPECT_EQ(ProvenOf(5), peerProves);
            DropEnds();
        }
    }
}

// What a responder sends to others than its peer is no part of the link's exchange: a third party
// asking 10 times a second from an address of its own for 150 s draws its challenges, but the
// peer site's receive loss, from the count this end's replies carry against what it took, stays
// 0 on a path that loses nothing, as does this end's. Both versions, keyed or not.
TEST_F(PeerMoveTest, AThirdPartysRequestsLeaveTheLossOfTheLinkAsItIs)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            if (keyed) {
                (void)AddKeyed(0, kC1, 1, 77);
                (void)AddKeyed(1, kC1, 1, 88);
            }
            Wire w;
            size_t challenges = 0;
            w.Third = Party{"10.212.0.70", 7100, nullptr};
            w.Speak = [&] {
                for (int i = 0; i < 10; i++)
                    SendAt("10.212.0.70", 7100, version, QN_QNC_NH_LINK_REQUEST, 0x7100 + i);
            };
            w.Hear = [&](const std::vector<uint8_t> &D) { challenges += KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST; };
            for (int second = 1; second <= 150; second++)
                WireSecond(w);
            EXPECT_GE(challenges, 1000U) << "the third party was challenged";
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            QN_LINK *site = QN_LinkGet(1, 5);
            QN_LINK *here = QN_LinkGet(0, 5);
            {
                std::lock_guard<std::mutex> lg(site->Lock);
                EXPECT_EQ(site->RcvLossRate, 0) << "the site's receive loss";
                EXPECT_EQ(site->RealTimeRcvLossRate, 0);
            }
            {
                std::lock_guard<std::mutex> lg(here->Lock);
                EXPECT_EQ(here->RcvLossRate, 0) << "this end's";
            }
            QN_LinkPut(site);
            QN_LinkPut(here);
            DropEnds();
        }
    }
}

// Between two ends of this build that share a key of the link, a host on the path reads what
// passes and sends what it likes: every request and echo of the site it saw, again, after the site
// died, and echoes of this end's checks (whose nonces it read) with the proof bytes of an echo it
// saw; toward the site, replies carrying the stamps of its requests before the real ones come,
// with a latency of 0 and a loss of its choosing. Nothing it sends is believed: this end goes DOWN
// within the time-out and a second of the site's death and the peer stays proven; the site's
// latency and loss figures stay the path's, and it takes the real replies. Controls: without keys
// the same forged replies move the site's figures (the trade of a link without keys). Both
// versions; the host on the path may also answer first from the site's very first request on, so
// that every real reply comes after its stamp was taken: the real reply's MAC still shows the
// site that this end gives one.
TEST_F(PeerMoveTest, AHostOnThePathOfEndsThatShareKeysCanOnlyDropOrDelay)
{
    constexpr uint32_t kC1 = 100;
    for (int calm : {5, 0})
        for (uint8_t version : {2, 1}) {
            for (bool keyed : {true, false}) {
                SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys") + " first forgery at second " +
                             std::to_string(calm));
                AddResponder(5, 77, version);
                AddPeerEnd(version);
                if (keyed) {
                    (void)AddKeyed(0, kC1, 1, 77);
                    (void)AddKeyed(1, kC1, 1, 88);
                }
                Wire w;
                std::vector<std::vector<uint8_t>> seen; // toward this end
                std::vector<uint8_t> lastEcho;
                int forgedReplies = 0;
                w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                    if (ToHere) {
                        seen.push_back(D);
                        if (KindOf(D) == QN_QNC_NH_LINK_DUMMY_REPLY)
                            lastEcho = D;
                        return true;
                    }
                    return true;
                };
                for (int second = 0; second < calm; second++)
                    WireSecond(w);
                if (calm != 0) {
                    ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
                    ASSERT_EQ(ProvenOf(5), keyed);
                }
                // Toward the site: a reply to each request it sends, first, with the figures the host
                // on the path chooses.
                w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                    if (!ToHere)
                        return true;
                    seen.push_back(D);
                    if (KindOf(D) == QN_QNC_NH_LINK_DUMMY_REPLY)
                        lastEcho = D;
                    if (KindOf(D) != QN_QNC_NH_LINK_REQUEST)
                        return true;
                    std::vector<uint8_t> forged = ToSiteFrom(D);
                    const bool v2 = (forged[28] >> 5) == 2;
                    if (v2) {
                        forged[28 + 4] = QN_QNC_NH_LINK_REPLY;
                        forged[28 + 12 + 8] = 0x07; // a real-time loss of its choosing
                        forged[28 + 12 + 9] = 0xD0;
                        forged[28 + 12 + 10] = 0x07;
                        forged[28 + 12 + 11] = 0xD0;
                    } else {
                        forged[28 + 8] = 1;
                        forged[28 + 8 + 24] = 0x07;
                        forged[28 + 8 + 25] = 0xD0;
                        forged[28 + 8 + 26] = 0x07;
                        forged[28 + 8 + 27] = 0xD0;
                    }
                    forged.resize(std::min<size_t>(forged.size(), 28 + (v2 ? 36 : 36)));
                    forged[24] = 0;
                    forged[25] = static_cast<uint8_t>(forged.size() - 20);
                    forged[2] = 0;
                    forged[3] = static_cast<uint8_t>(forged.size());
                    forgedReplies++;
                    EXPECT_EQ(QN_ConnRx(Received(forged)), 0);
                    return true;
                };
                for (int second = 0; second < 20; second++)
                    WireSecond(w);
                EXPECT_GE(forgedReplies, 20);
                EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
                EXPECT_EQ(ProvenOf(5), keyed);
                QN_LINK *site = QN_LinkGet(1, 5);
                uint16_t sndLoss;
                {
                    std::lock_guard<std::mutex> lg(site->Lock);
                    sndLoss = site->RealTimeSndLossRate;
                }
                QN_LinkPut(site);
                if (keyed)
                    EXPECT_EQ(sndLoss, 0) << "the loss this end reports, not the forger's";
                else
                    EXPECT_EQ(sndLoss, 2000) << "without keys the forger's figure is taken (the trade)";
                EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
                // The site dies; the host on the path sends every request and echo it saw, again,
                // each second, and echoes each check of this end with the proof bytes of an echo it saw.
                w.SiteAlive = false;
                w.OnPath = nullptr;
                w.Third = Party{w.Ip, w.Port, nullptr};
                w.Speak = [&] {
                    for (const auto &d : seen)
                        EXPECT_EQ(QN_ConnRx(Received(d)), 0);
                };
                w.Hear = [&](const std::vector<uint8_t> &D) {
                    if (KindOf(D) != QN_QNC_NH_LINK_DUMMY_REQUEST || lastEcho.empty())
                        return;
                    std::vector<uint8_t> echo = lastEcho;
                    const size_t at = (echo[28] >> 5) == 2 ? 28 + 12 + 16 : 28 + 8 + 8;
                    const size_t from = (D[28] >> 5) == 2 ? 28 + 12 + 16 : 28 + 8 + 8;
                    memcpy(&echo[at], &D[from], 8);
                    EXPECT_EQ(QN_ConnRx(Received(echo)), 0);
                };
                int downAt = 0;
                for (int second = 1; second <= 8 && downAt == 0; second++) {
                    WireSecond(w);
                    if (StateOf(5) == QN_LINK_STATE_DOWN)
                        downAt = second;
                }
                if (keyed) {
                    EXPECT_GE(downAt, 1) << "the dead site's link goes DOWN";
                    EXPECT_LE(downAt, 3 + 1) << "within the time-out and a second";
                    EXPECT_TRUE(ProvenOf(5)) << "no echo without the proof clears what the peer proved";
                }
                DropEnds();
            }
        }
}

// A third party off the path draws answers from one end toward the other in the other's name:
// requests and dummy requests to the site's initiator in this end's exact address and port (its
// replies and echoes come here), dummy requests and requests to this end in the site's exact
// source (its echoes and replies go to the site). Neither end ever takes such an answer as
// received, so neither counts it as sent: over a path that loses nothing, both ends read no
// receive loss. The rightful site keeps its link and its figures and,
// once its NAT moves it to another port, takes its link again from there. Both versions, with
// keys and without (a site that cannot prove).
TEST_F(PeerMoveTest, AnswersAThirdPartyDrawsInAPeersNameLeaveTheLossOfTheLinkAsItIs)
{
    constexpr uint32_t kC1 = 100;
    const auto lossOf = [](uint8_t Net) {
        QN_LINK *l = QN_LinkGet(Net, 5);
        std::lock_guard<std::mutex> lg(l->Lock);
        const uint32_t loss = l->RcvLossRate + l->RealTimeRcvLossRate;
        QN_LinkPut(l);
        return loss;
    };
    for (uint8_t version : {2, 1}) {
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            if (keyed) {
                (void)AddKeyed(0, kC1, 1, 77);
                (void)AddKeyed(1, kC1, 1, 88);
            }
            Wire w;
            uint64_t stamp = 0x7000;
            w.Speak = [&] {
                for (int i = 0; i < 50; i++) {
                    EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, ++stamp)))), 0);
                    EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(
                                  LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, (0x514CULL << 48) | ++stamp)))),
                              0);
                    EXPECT_EQ(QN_ConnRx(Received(FromSite(LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, ++stamp), w))),
                              0);
                    EXPECT_EQ(QN_ConnRx(Received(FromSite(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, ++stamp), w))), 0);
                }
            };
            for (int second = 0; second < 20; second++)
                WireSecond(w);
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            EXPECT_EQ(PeerOf(5), "10.212.0.2:40001");
            EXPECT_EQ(ProvenOf(5), keyed);
            EXPECT_EQ(lossOf(0), 0U) << "this end's loss: the site's replies to the forged requests never count";
            EXPECT_EQ(lossOf(1), 0U) << "the site's loss: this end's echoes of the forged dummy requests never count";
            // Its NAT moves the site; the third party goes on at its new source.
            w.Port = 40002;
            for (int second = 0; second < 12; second++)
                WireSecond(w);
            EXPECT_EQ(PeerOf(5), "10.212.0.2:40002");
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            DropEnds();
        }
    }
}

// A proving peer falls silent and comes back from another port in the last second of its old
// source's time-out, a site started anew (its counts from 1): it proves and takes the link in
// that second, which stays UP (it was heard as it took the link), and no loss sample reads its
// counts from 1 against the old ones (the sample starts anew). Both versions.
TEST_F(PeerMoveTest, APeerThatRestartsElsewhereAtTheLastSecondKeepsItsLinkUpAndItsLossTrue)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddKeyedEnds(version, kC1);
        Wire w;
        for (int second = 0; second < 150; second++)
            WireSecond(w);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_TRUE(ProvenOf(5));
        // Silent until its next request would come in the last second of the time-out, then a
        // site started anew behind another port.
        w.SiteAlive = false;
        WireSecond(w);
        ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
        AddPeerEnd(version);
        {
            // The site started anew asks every 2 s: nothing but the taking tells that it is heard
            // until its next request, at the old source's time-out.
            QN_LINK *site = QN_LinkGet(1, 5);
            site->KeepaliveInterval = 2;
            site->LastRequestTxTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() - 2));
            QN_LinkPut(site);
        }
        w.SiteAlive = true;
        w.Port = 40002;
        bool down = false;
        for (int second = 0; second < 150; second++) {
            WireSecond(w);
            down = down || StateOf(5) != QN_LINK_STATE_UP;
        }
        EXPECT_EQ(PeerOf(5), "10.212.0.2:40002");
        EXPECT_FALSE(down) << "the peer that took its link back was heard as it took it";
        QN_LINK *l = QN_LinkGet(0, 5);
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            EXPECT_EQ(l->RcvLossRate, 0) << "no sample of the new counts against the old";
            EXPECT_EQ(l->RealTimeRcvLossRate, 0);
        }
        QN_LinkPut(l);
        DropEnds();
    }
}

// A connection deleted at one end first, while the controller has not reached the other, one of two
// keyed connections over the link: the end that keeps it holds keys its peer no longer does (also
// once its own end of the connection times out and goes DOWN: a connection's silence takes none of
// its keys from the link), and both go on with the other connection's keys: the link stays UP at
// both ends with true figures, whichever end deleted first, and a host on the path that cannot MAC
// stays out: its replies with a loss of its choosing move no figure of the site. Both versions.
TEST_F(PeerMoveTest, AConnectionDeletedAtOneEndFirstLeavesItsLinkUpAtBoth)
{
    constexpr uint32_t kC1 = 100, kC2 = 140;
    for (uint8_t version : {2, 1})
        for (uint8_t deletedAt : {0, 1}) {
            SCOPED_TRACE(std::to_string(version) +
                         (deletedAt == 0 ? " deleted at the responder" : " deleted at the initiator"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            QN_CONN *c1[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
            (void)AddKeyed(0, kC2, 4, 77);
            (void)AddKeyed(1, kC2, 4, 88);
            Wire w;
            for (int second = 0; second < 10; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            ASSERT_TRUE(ProvenOf(5));
            // The end that keeps it goes DOWN at its time-out (here within the link's).
            DropKeyed(c1[deletedAt]);
            WireSecond(w);
            QN_ConnModeStateSet(c1[deletedAt ^ 1], QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true);
            int forgedReplies = 0;
            bool down = false;
            for (int second = 0; second < 40; second++) {
                if (second == 20) {
                    // A host on the path answers each of the site's requests first, with a loss of
                    // its choosing.
                    w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                        if (!ToHere || KindOf(D) != QN_QNC_NH_LINK_REQUEST)
                            return true;
                        std::vector<uint8_t> forged = ToSiteFrom(D);
                        const bool v2 = (forged[28] >> 5) == 2;
                        const size_t at = v2 ? 28 + 12 + 8 : 28 + 8 + 24;
                        if (v2)
                            forged[28 + 4] = QN_QNC_NH_LINK_REPLY;
                        else
                            forged[28 + 8] = 1;
                        forged[at] = 0x07;
                        forged[at + 1] = 0xD0;
                        forged[at + 2] = 0x07;
                        forged[at + 3] = 0xD0;
                        forged.resize(std::min<size_t>(forged.size(), 28 + 36));
                        forged[24] = 0;
                        forged[25] = static_cast<uint8_t>(forged.size() - 20);
                        forged[2] = 0;
                        forged[3] = static_cast<uint8_t>(forged.size());
                        forgedReplies++;
                        EXPECT_EQ(QN_ConnRx(Received(forged)), 0);
                        return true;
                    };
                }
                WireSecond(w);
                down = down || StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP;
            }
            EXPECT_FALSE(down) << "a rightful peer's link stays UP at both ends";
            EXPECT_TRUE(ProvenOf(5)) << "proven while a key of the link remains at both ends";
            EXPECT_GE(forgedReplies, 15);
            for (uint8_t net : {0, 1}) {
                QN_LINK *l = QN_LinkGet(net, 5);
                {
                    std::lock_guard<std::mutex> lg(l->Lock);
                    EXPECT_EQ(l->RealTimeRcvLossRate, 0) << "net " << int(net);
                    EXPECT_EQ(l->RealTimeSndLossRate, 0) << "net " << int(net) << ": the real loss, no forger's";
                    EXPECT_EQ(l->SndLossRate, 0) << "net " << int(net);
                }
                QN_LinkPut(l);
            }
            DropEnds();
        }
}

// The only keyed connection deleted at one end first: the end that keeps it holds its keys, DOWN
// or UP (its peer's silence is no sign that the peer lost them), and keeps its peer, which can no
// longer MAC, out: the link is DOWN at that end while the other, which has no keys left, runs by
// the rules without keys and stays UP. Once the controller deletes the connection there too, both
// ends are UP again within the time-out and 3 s, and stay UP. Both versions.
TEST_F(PeerMoveTest, AConnectionDeletedAtOneEndFirstKeepsItsPeerOutThereUntilDeletedThereToo)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (uint8_t deletedAt : {0, 1}) {
            SCOPED_TRACE(std::to_string(version) +
                         (deletedAt == 0 ? " deleted at the responder" : " deleted at the initiator"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            QN_CONN *c1[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
            Wire w;
            for (int second = 0; second < 10; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            DropKeyed(c1[deletedAt]);
            WireSecond(w);
            QN_ConnModeStateSet(c1[deletedAt ^ 1], QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true);
            const auto stateAt = [](uint8_t Net) { return Net == 0 ? StateOf(5) : SiteStateOf(); };
            const uint8_t keeper = deletedAt ^ 1;
            int keeperDown = 0, otherDown = 0;
            for (int second = 0; second < 20; second++) {
                WireSecond(w);
                if (second >= 3 + 2) {
                    keeperDown += stateAt(keeper) != QN_LINK_STATE_UP;
                    otherDown += stateAt(deletedAt) != QN_LINK_STATE_UP;
                }
            }
            EXPECT_EQ(keeperDown, 15) << "the end that holds the keys keeps the peer that cannot MAC out";
            EXPECT_EQ(otherDown, 0) << "the end without keys runs by the rules without them";
            DropKeyed(c1[keeper]);
            int upAt = 0;
            for (int second = 1; second <= 3 + 3 && upAt == 0; second++) {
                WireSecond(w);
                if (StateOf(5) == QN_LINK_STATE_UP && SiteStateOf() == QN_LINK_STATE_UP)
                    upAt = second;
            }
            EXPECT_GE(upAt, 1) << "UP at both once the controller deleted it there too";
            int down = 0;
            for (int second = 0; second < 20; second++) {
                WireSecond(w);
                down += StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP;
            }
            EXPECT_EQ(down, 0);
            EXPECT_FALSE(ProvenOf(5));
            DropEnds();
        }
}

// A responder's cookie is 64 bits: half in the control header (where an earlier build reads
// nothing), half in the trailer, which only this build sends. A peer that carries it (a site of
// this build without keys) is believed only with both halves: a request forged in its exact
// address and port with the half a third party could guess (or read in an earlier build's
// place) and another second half moves nothing, and neither does one without a trailer.
TEST_F(PeerMoveTest, APeerThatCarriesTheCookieIsBelievedOnlyWithBothItsHalves)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        Wire w;
        std::vector<uint8_t> lastRequest;
        w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
            if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST)
                lastRequest = D;
            return true;
        };
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_FALSE(lastRequest.empty());
        QN_LINK *l = QN_LinkGet(0, 5);
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            ASSERT_NE(l->PeerCarries, 0) << "the site carries the cookie";
        }
        const uint64_t unbelieved = g_ConnTunnelStats.rx_link_unbelieved_drop.load();
        const uint32_t recv = l->Stats.RecvPkts.load();
        // The request with its trailer's cookie half changed, and without its trailer.
        const bool v2 = (lastRequest[28] >> 5) == 2;
        const size_t trailer = 28 + (v2 ? 36 : 36);
        std::vector<uint8_t> otherHalf = lastRequest, none = lastRequest;
        otherHalf[trailer + 19] ^= 0x5A;
        none.resize(trailer);
        none[24] = 0;
        none[25] = static_cast<uint8_t>(none.size() - 20);
        none[2] = 0;
        none[3] = static_cast<uint8_t>(none.size());
        for (const auto &d : {otherHalf, none})
            EXPECT_EQ(QN_ConnRx(Received(d)), 0);
        EXPECT_EQ(g_ConnTunnelStats.rx_link_unbelieved_drop.load(), unbelieved + 2);
        EXPECT_EQ(l->Stats.RecvPkts.load(), recv) << "neither counts as received";
        QN_LinkPut(l);
        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
        ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
    }
}

// Interval 5, time-out 15, a silent peer: requests every 5 s, DOWN at 15 s with one notice,
// repeated at 25, 45, 85, 165, 285 and 405 s; the tick wraps at 256 on the way. An
// acknowledgement of another value changes nothing; the right one stops the repetition.
TEST_F(ProtV2Test, SilentPeerGoesDownAndTheNoticeRepeatsUntilAcknowledged)
{
    AddLink(0, 3, false, 5, 15);
    std::vector<int> requests, notices;
    for (s_Tick = 1; s_Tick <= 410; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        const size_t n = s_Notices.size();
        QN_LinkPeriodFn();
        for (size_t i = n; i < s_Notices.size(); i++) {
            EXPECT_EQ(s_Notices[i].Type, QNC_NOTIFY_LINK_DOWN);
            EXPECT_EQ(s_Notices[i].Value, 0U);
            notices.push_back(s_Tick);
        }
        if (s_Tick == 100) {
            QN_LinkStateReplyHandle(QNC_NOTIFY_LINK_DOWN, 3, 7); // not the value sent
        }
    }
    for (const auto &s : s_SentAtTick)
        if (s.second == QN_QNC_NH_LINK_REQUEST)
            requests.push_back(s.first);
    ASSERT_GE(requests.size(), 3U);
    EXPECT_EQ(std::vector<int>(requests.begin(), requests.begin() + 3), (std::vector<int>{5, 10, 15}));
    EXPECT_EQ(requests.size(), 82U) << "every 5 s throughout";
    EXPECT_EQ(notices, (std::vector<int>{15, 25, 45, 85, 165, 285, 405}));
    QN_LINK *l = QN_LinkGet(0, 3);
    EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_DOWN);
    QN_LinkStateReplyHandle(QNC_NOTIFY_LINK_DOWN, 3, 0);
    EXPECT_EQ(l->Flags2.load() & QN_LINK_F2_RENOTIFY_PENDING, 0);
    QN_LinkPut(l);
    const size_t n = s_Notices.size();
    for (; s_Tick <= 700; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        QN_LinkPeriodFn();
    }
    EXPECT_EQ(s_Notices.size(), n) << "no repetition after the right acknowledgement";
}

TEST_F(ProtV2Test, HaBackupGoesDownQuietlyAndSendsNothing)
{
    AddLink(0, 4, false, 1, 3);
    s_HaBackup = 1;
    for (s_Tick = 1; s_Tick <= 40; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        QN_LinkPeriodFn();
    }
    QN_LINK *l = QN_LinkGet(0, 4);
    EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_DOWN);
    EXPECT_EQ(l->Flags2.load() & QN_LINK_F2_RENOTIFY_PENDING, 0);
    QN_LinkPut(l);
    EXPECT_TRUE(s_Notices.empty());
    EXPECT_TRUE(s_Sent.empty());
    EXPECT_GE(g_ConnTunnelStats.tx_HA_backup_drop.load(), 30U);
}

// The agent's acknowledgement arrives on dispatch module 2, type 240, from root only.
TEST_F(ProtV2Test, AcknowledgementThroughDispatchModule2)
{
    AddLink(0, 8, false, 1, 2);
    for (s_Tick = 1; s_Tick <= 3; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        QN_LinkPeriodFn();
    }
    ASSERT_EQ(s_Notices.size(), 1U);
    QN_CON_STATE_NOTIFY ack = s_Notices[0];
    auto send = [](const void *Data, uint32_t Size, uint16_t Type) {
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, Type);
        if (Size > 0) {
            EXPECT_EQ(QN_DispatchPut(d, Data, Size), 0);
        }
        d = _QNCon_ConfigFunc(d);
        const int32_t rc = QN_DispatchGetRetCode(d);
        QN_DispatchFreeDesc(d);
        return rc;
    };
    EXPECT_EQ(send(&ack, 10, QN_CONN_NOTIFY_TYPE_STATE), -EINVAL) << "a short record";
    EXPECT_EQ(send(&ack, sizeof(ack), 241), -EINVAL) << "other types belong to other handlers";
    QN_LINK *l = QN_LinkGet(0, 8);
    EXPECT_NE(l->Flags2.load() & QN_LINK_F2_RENOTIFY_PENDING, 0);
    EXPECT_EQ(send(&ack, sizeof(ack), QN_CONN_NOTIFY_TYPE_STATE), 0);
    EXPECT_EQ(l->Flags2.load() & QN_LINK_F2_RENOTIFY_PENDING, 0);
    QN_LinkPut(l);
}

#endif // QN_PROT_V2_FIXTURE_ONLY
} // namespace
#ifndef QN_PROT_V2_FIXTURE_ONLY

// A key is named by its connection, its slot and its stamp: a renewal that gives the slot of the
// key an end's peer showed a newer key (one the peer does not hold yet) leaves that end without
// the key its peer showed, whatever the slot holds now. Both ends work with key 2 and keep key 1
// in the other slot, which each MACs with (the key the other last showed); then key 3 takes key
// 1's slot at one end alone (this end's responder, or the site's initiator). That end must MAC
// with a key both hold, so that the other takes what it sends, and what it can no longer check
// is taken back through its answers: neither end refuses a reply or a request of the other
// (beyond the one request the responder can no longer check, answered as untaken), each end's
// received count is the other's sent count, and both links stay UP. Both versions.
TEST_F(PeerMoveTest, ARenewalThatGivesTheShownKeysSlotANewerKeyLeavesTheLinksCountsAlike)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (uint8_t renewedAt : {0, 1}) {
            SCOPED_TRACE(std::to_string(version) + (renewedAt == 0 ? " key 3 at the responder" : " key 3 at the site"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            QN_CONN *c[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
            Wire w;
            for (int second = 0; second < 6; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            ASSERT_TRUE(ProvenOf(5));
            for (QN_CONN *e : c)
                Rekey(e, 2);
            // Before a check of this end shows it key 2: key 3 lands in key 1's slot.
            const QN_CONF_CRYPTO third = GenConf(3);
            ASSERT_EQ(QN_ConnCryptoKeyInstall(c[renewedAt]->Crypto, &third), 0);
            // Each reply the site refuses, each request this end refuses.
            int refusedReplies = 0, replies = 0, refusedRequests = 0, requests = 0;
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                const uint8_t kind = KindOf(D);
                if (kind != (ToHere ? QN_QNC_NH_LINK_REQUEST : QN_QNC_NH_LINK_REPLY))
                    return true;
                const uint64_t before = g_ConnTunnelStats.rx_link_unbelieved_drop.load();
                EXPECT_EQ(QN_ConnRx(Received(D)), 0);
                const bool refused = g_ConnTunnelStats.rx_link_unbelieved_drop.load() != before;
                (ToHere ? requests : replies)++;
                (ToHere ? refusedRequests : refusedReplies) += refused;
                return false;
            };
            for (int second = 0; second < 12; second++)
                WireSecond(w);
            EXPECT_GE(replies, 10);
            EXPECT_EQ(refusedReplies, 0) << "of " << replies << " replies";
            EXPECT_LE(refusedRequests, renewedAt == 0 ? 1 : 0) << "of " << requests << " requests";
            EXPECT_EQ(StateOf(5), QN_LINK_STATE_UP);
            EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            QN_LINK *here = QN_LinkGet(0, 5), *site = QN_LinkGet(1, 5);
            EXPECT_EQ(here->Stats.RecvPkts.load(), site->Stats.SendPkts.load()) << "the site's datagrams here";
            EXPECT_EQ(site->Stats.RecvPkts.load(), here->Stats.SendPkts.load()) << "this end's datagrams there";
            QN_LinkPut(here);
            QN_LinkPut(site);
            DropEnds();
        }
}

// What an end learns with a key it holds is kept through silence (P4), also when the key came in
// the very second the peer showed it: the link reads its keys once a second, and a key the
// controller installed since is the one a slot holds, not the one the second's list names. Both
// ends renew twice within a second (key 3 takes key 1's slot), after this end read its keys and
// before the site's request, MACed with key 3; then the site falls silent beyond the time-out and a
// second: this end still takes it for proven. Both versions.
TEST_F(PeerMoveTest, AKeyShownInTheSecondItCameIsKeptThroughSilence)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        QN_CONN *c[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
        Wire w;
        for (int second = 0; second < 6; second++)
            WireSecond(w);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_TRUE(ProvenOf(5));
        w.ThirdFirst = true;
        w.Speak = [&] {
            const QN_CONF_CRYPTO third = GenConf(3);
            for (QN_CONN *e : c) {
                Rekey(e, 2);
                ASSERT_EQ(QN_ConnCryptoKeyInstall(e->Crypto, &third), 0);
                QN_ConnCryptoSaSync(e, htonl(3), 0);
            }
            w.Speak = nullptr;
        };
        WireSecond(w);
        w.SiteAlive = false;
        for (int second = 0; second < 6; second++)
            WireSecond(w);
        EXPECT_TRUE(ProvenOf(5)) << "silence undid what the site showed";
        DropEnds();
    }
}

// A keyed link keeps its keys while its connection is DOWN here: the site falls silent past the
// connection's time-out (its end here DOWN), and a host anywhere without the keys asks and echoes
// its challenge with nothing in its proof each second: it never takes the link (before: the
// connection's keys left the link once it was DOWN here, the link ran by the rules without keys,
// and the host's link was UP within 3 s). The site, back from its own source, holds its link
// again in the second it asks. Both versions.
TEST_F(PeerMoveTest, AKeyedLinkKeepsItsKeysWhileItsConnectionIsDown)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        QN_CONN *here = AddKeyed(0, kC1, 1, 77);
        (void)AddKeyed(1, kC1, 1, 88);
        Wire w;
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_TRUE(ProvenOf(5));
        w.SiteAlive = false;
        QN_ConnModeStateSet(here, QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true);
        StrangerOf(w, "10.212.0.77", 5000, version);
        int held = 0;
        for (int second = 0; second < 6; second++) {
            WireSecond(w);
            held += PeerOf(5) == "10.212.0.77:5000" && StateOf(5) == QN_LINK_STATE_UP;
        }
        EXPECT_EQ(held, 0) << "seconds the host without the keys held the link UP";
        EXPECT_EQ(LearntOf(0), std::make_pair(true, true)) << "the site still proven, giving a MAC";
        w.SiteAlive = true;
        QN_ConnModeStateSet(here, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        const int upAt = UpWithin(w, 3, "10.212.0.2:40001");
        EXPECT_EQ(upAt, 1) << "the site holds its link again in the second it asks";
        DropEnds();
    }
}

// A site answers its responder's challenges from a budget of its own: a challenge carries back the
// stamp of the site's request it answers (under this end's MAC where the link has keys), and the
// site answers what carries a stamp it awaits from 64 a second that nothing else spends. A third
// party sends the site 2,100 dummy requests a second in this end's exact address and port (more
// than the 2,048 it answers of the rest), before each second's exchange; then the site's NAT moves
// it to another port, or this end restarts its responder link. Both links are UP again as soon as
// without the flood (before, while it lasted: the moved site DOWN, the restarted responder's link
// never UP). Both versions, keyed and without keys.
TEST_F(PeerMoveTest, ASitesAnswersToItsRespondersChallengesHaveABudgetOfTheirOwn)
{
    constexpr uint32_t kC1 = 100;
    constexpr uint64_t kFlood = 0x514CABC000000000ULL;
    for (uint8_t version : {2, 1})
        for (bool keyed : {true, false})
            for (bool restart : {false, true}) {
                int upAt[2] = {0, 0}; // without the flood, with it
                for (bool flood : {false, true}) {
                    SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys") +
                                 (restart ? " the responder restarts" : " the site moves") +
                                 (flood ? " under the flood" : " no flood"));
                    AddResponder(5, 77, version);
                    AddPeerEnd(version);
                    if (keyed) {
                        (void)AddKeyed(0, kC1, 1, 77);
                        (void)AddKeyed(1, kC1, 1, 88);
                    }
                    Wire w;
                    for (int second = 0; second < 5; second++)
                        WireSecond(w);
                    ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
                    ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
                    uint64_t n = 0;
                    w.ThirdFirst = true;
                    if (flood)
                        w.Speak = [&] {
                            for (int i = 0; i < QN_LINK_REQ_PER_SEC + 52; i++)
                                EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(
                                              LinkMsg(version, QN_QNC_NH_LINK_DUMMY_REQUEST, kFlood | ++n)))),
                                          0);
                        };
                    // The site's echoes of the flood go nowhere this test looks.
                    w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                        return !(ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REPLY &&
                                 (NonceOf(D) & 0xFFFFFFF000000000ULL) == kFlood);
                    };
                    if (restart) {
                        ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
                        AddResponder(5, 77, version);
                    } else {
                        w.Port = 40002;
                    }
                    upAt[flood] = UpWithin(w, 15, "10.212.0.2:" + std::to_string(w.Port));
                    EXPECT_GE(upAt[flood], 1) << "both links UP again within 15 s";
                    int down = 0;
                    for (int second = 0; second < 5; second++) {
                        WireSecond(w);
                        down += StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP;
                    }
                    EXPECT_EQ(down, 0) << "and UP from then on";
                    DropEnds();
                }
                EXPECT_LE(upAt[1], upAt[0]) << "as soon as without the flood";
            }
}

// A restarted site's requests that carry its MAC draw on a budget only key holders spend: the site
// restarts its initiator link (a new life this end has not taken: its first request, MAC right, is
// answered untaken with the cookie, its next with it is believed), while a third party sends this
// end 2,100 requests a second in the site's exact address and port before each second's exchange,
// more than the 2,048 it answers of the rest. Both links are UP within 2 s (before: never, all 15
// s); with 2,000 a second, within the ceiling, alike. Keyed, both versions (without keys a
// restarted site's first request carries nothing this end gave: T10).
TEST_F(PeerMoveTest, ARestartedSitesRequestsWithTheirMacHaveABudgetOfTheirOwn)
{
    constexpr uint32_t kC1 = 100;
    constexpr uint64_t kFlood = 0xF100000000000000ULL;
    for (uint8_t version : {2, 1})
        for (int rate : {2000, QN_LINK_REQ_PER_SEC + 52}) {
            SCOPED_TRACE(std::to_string(version) + " " + std::to_string(rate) + " a second");
            AddKeyedEnds(version, kC1);
            Wire w;
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            uint64_t n = 0;
            w.ThirdFirst = true;
            w.Speak = [&] {
                for (int i = 0; i < rate; i++)
                    EXPECT_EQ(QN_ConnRx(Received(FromSite(LinkMsg(version, QN_QNC_NH_LINK_REQUEST, kFlood | ++n), w))),
                              0);
            };
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                return ToHere || KindOf(D) != QN_QNC_NH_LINK_REPLY || (NonceOf(D) >> 56) != (kFlood >> 56);
            };
            const QN_CONF_LINK c = PeerEndConf(version);
            ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
            ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
            const int upAt = UpWithin(w, 15, "10.212.0.2:40001");
            EXPECT_GE(upAt, 1) << "both links UP";
            EXPECT_LE(upAt, 2);
            int down = 0;
            for (int second = 0; second < 5; second++) {
                WireSecond(w);
                down += StateOf(5) != QN_LINK_STATE_UP || SiteStateOf() != QN_LINK_STATE_UP;
            }
            EXPECT_EQ(down, 0);
            DropEnds();
        }
}

// A host on the path gets no proof from a site for a source of its own. It asks this end from an
// address of its own X, hands the site the challenge X drew as a dummy request in this end's name,
// and sends this end the site's echo of it from X. The site knows this end binds its challenges
// (its replies say so under their MAC): it gives no proof to a dummy request without this end's
// right MAC and a stamp it awaits or this end's cookie; and a peer that gives a MAC is not replaced
// by a source whose echo gives none. Left alone, the link never changes hands (before: every
// second); with the host also dropping the site's echoes, X never holds the link, the site still
// gives a MAC here and its link stays UP (before: this end's link UP toward X, "gives a MAC" gone,
// the site's link DOWN). A copy of the site's own request sent from X after it draws nothing. The
// site, moved by its NAT meanwhile, holds its link again within 2 s. Both versions.
TEST_F(PeerMoveTest, AHostOnThePathGetsNoProofFromASiteForASourceOfItsOwn)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool drops : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (drops ? " dropping the site's echoes" : " left alone"));
            AddKeyedEnds(version, kC1);
            Wire w;
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(LearntOf(0), std::make_pair(true, true));
            holder_ = PeerOf(5);
            handovers_ = 0;
            std::vector<uint8_t> challenge, lastRequest;
            w.Third = Party{"10.212.0.50", 6000, nullptr};
            w.Speak = [&] {
                SendAt("10.212.0.50", 6000, version, QN_QNC_NH_LINK_REQUEST, 0x5000 + s_Tick);
                if (!lastRequest.empty()) {
                    EXPECT_EQ(QN_ConnRx(Received(FromAt(lastRequest, "10.212.0.50", 6000))), 0);
                }
            };
            w.Hear = [&](const std::vector<uint8_t> &D) {
                if (KindOf(D) != QN_QNC_NH_LINK_DUMMY_REQUEST)
                    return;
                challenge = D;
                EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(D))), 0);
            };
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST)
                    lastRequest = D;
                if (!ToHere || KindOf(D) != QN_QNC_NH_LINK_DUMMY_REPLY || challenge.empty() ||
                    NonceOf(D) != NonceOf(challenge))
                    return true;
                EXPECT_EQ(QN_ConnRx(Received(FromAt(D, "10.212.0.50", 6000))), 0);
                NoteHolder();
                return !drops;
            };
            int heldByX = 0, siteDown = 0;
            for (int second = 0; second < 20; second++) {
                WireSecond(w);
                NoteHolder();
                heldByX += PeerOf(5) == "10.212.0.50:6000" && StateOf(5) == QN_LINK_STATE_UP;
                siteDown += SiteStateOf() != QN_LINK_STATE_UP;
            }
            EXPECT_FALSE(challenge.empty()) << "X drew its challenges";
            EXPECT_EQ(handovers_, 0) << "changes of hands";
            EXPECT_EQ(heldByX, 0) << "seconds X held the link UP";
            EXPECT_EQ(siteDown, 0) << "seconds the site's link was not UP";
            EXPECT_EQ(LearntOf(0), std::make_pair(true, true)) << "the site still proven, giving a MAC";
            w.Port = 40002;
            EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40002"), 1) << "the moved site holds its link again";
            DropEnds();
        }
}

// A challenge this end sends a host on the path for a request of its own that binds (so it carries
// that request's stamp and, with keys, a MAC under a key both ends hold), handed to the site as a
// dummy request in this end's name, moves no figure at either end: the site echoes it as a
// challenge, neither counting it received nor its echo sent, and this end refuses the echo (before:
// the site counted each as a check of its responder, since the MAC was right, so its received
// count read more than this end sent it and this end's receive loss read the echoes it refused).
// Beside it the ends without keys, whose challenges carry no MAC. Both versions.
TEST_F(PeerMoveTest, AChallengeAHostOnThePathHandsTheSiteMovesNoFigureAtEitherEnd)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            if (keyed) {
                AddKeyedEnds(version, kC1);
            } else {
                AddResponder(5, 77, version);
                AddPeerEnd(version);
            }
            Wire w;
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            QN_LINK *here = QN_LinkGet(0, 5), *site = QN_LinkGet(1, 5);
            const uint32_t sent0 = here->Stats.SendPkts.load(), recv0 = site->Stats.RecvPkts.load();
            int handed = 0;
            uint32_t count = 0;
            w.Third = Party{"10.212.0.50", 6000, nullptr};
            w.Speak = [&] {
                for (int i = 0; i < 8; i++) {
                    std::vector<uint8_t> d = LinkMsg(version, QN_QNC_NH_LINK_REQUEST,
                                                     0x50000000ULL + static_cast<uint64_t>(s_Tick) * 16 + i);
                    d[version == 2 ? 28 + 12 + 3 : 28 + 8 + 3] = QN_LINK_HDR_BINDS;
                    QN_CTL_TRAILER t = {};
                    t.Kind = QN_CTL_LINK_REQUEST;
                    t.Life = 0x7E57;
                    t.Count = ++count;
                    EXPECT_EQ(QN_ConnRx(Received(FromAt(WithTrailer(d, t), "10.212.0.50", 6000))), 0);
                }
            };
            w.Hear = [&](const std::vector<uint8_t> &D) {
                if (KindOf(D) != QN_QNC_NH_LINK_DUMMY_REQUEST)
                    return;
                handed++;
                EXPECT_EQ(QN_ConnRx(Received(ToSiteFrom(D))), 0);
            };
            ExpectUpWithoutLoss(w, 12);
            EXPECT_GE(handed, 12 * 8) << "challenges handed to the site";
            const uint32_t sent = here->Stats.SendPkts.load() - sent0, recv = site->Stats.RecvPkts.load() - recv0;
            EXPECT_LE(recv, sent) << "the site counted only what this end sent it";
            QN_LinkPut(here);
            QN_LinkPut(site);
            DropEnds();
        }
}

// What each end learnt of the other is kept through a renewal of the keys at both ends and the
// other's silence past the time-out and a second. Both ends renew each key slot, so that the key
// each showed the other leaves its slot for a newer one, which both hold. The responder falls silent
// (the path to it drops everything) and a host on the path answers the site's requests first with
// the stamps it read, without a MAC: the site takes none of its replies and its link is DOWN from
// the time-out and a second on (before: the site forgot that this end gives a MAC and the host's
// replies held its link UP). Or the site falls silent and a host anywhere asks and echoes without a
// proof: it takes nothing (before: this end forgot what the site showed and the host took the
// link). The silent end, back, is believed under the new keys and both links are UP within 2 s.
// Both versions.
TEST_F(PeerMoveTest, ARenewalAtBothEndsKeepsWhatEachShowedThroughTheOthersSilence)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (uint8_t silent : {0, 1}) {
            SCOPED_TRACE(std::to_string(version) + (silent == 0 ? " the responder silent" : " the site silent"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            QN_CONN *c[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
            Wire w;
            for (int second = 0; second < 6; second++)
                WireSecond(w);
            ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            for (QN_CONN *e : c)
                Rekey(e, 2);
            WireSecond(w);
            // Both slots renewed at both ends: the key each end showed the other leaves its slot.
            for (QN_CONN *e : c) {
                Rekey(e, 3);
                Rekey(e, 4);
            }
            int forged = 0;
            if (silent == 0) {
                w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                    if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST) {
                        forged++;
                        EXPECT_EQ(QN_ConnRx(Received(Bare(ToSiteFrom(D), QN_QNC_NH_LINK_REPLY))), 0);
                    }
                    return false;
                };
            } else {
                w.SiteAlive = false;
                for (int second = 0; second < 3 + 2; second++)
                    WireSecond(w);
                StrangerOf(w, "10.212.0.77", 5000, version);
            }
            int up = 0;
            for (int second = 1; second <= 12; second++) {
                WireSecond(w);
                if (second > 3 + 1)
                    up += silent == 0 ? SiteStateOf() == QN_LINK_STATE_UP
                                      : PeerOf(5) == "10.212.0.77:5000" && StateOf(5) == QN_LINK_STATE_UP;
            }
            if (silent == 0) {
                EXPECT_GE(forged, 10);
                EXPECT_EQ(up, 0) << "seconds the host's replies held the site's link UP";
                EXPECT_EQ(LearntOf(1).second, true) << "the site still takes this end for one that gives a MAC";
            } else {
                EXPECT_EQ(up, 0) << "seconds the host held the link UP";
                EXPECT_EQ(LearntOf(0), std::make_pair(true, true)) << "the site still proven, giving a MAC";
            }
            w.OnPath = nullptr;
            w.Speak = nullptr;
            w.Hear = nullptr;
            w.SiteAlive = true;
            EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40001"), 1) << "back under the new keys";
            DropEnds();
        }
}

// On a link just added here, copies of the responder's older checks spend nothing its first reply
// needs: the site restarts its initiator link, and a host on the path sends it 64 copies of one of
// this end's checks from before, in this end's exact address and port, each second before its
// exchange. The site checks the MAC of this end's first reply whatever those copies spent (it
// carries the stamp of the site's own request), so it learns that this end gives a MAC (before:
// the copies spent the allowance within which a MAC of a life not yet named is checked, the reply
// went unchecked, and the link kept the rules without keys), and a check the host builds from a
// real one by taking its MAC off is not counted there (before: counted). Also when the host
// answers each of the site's requests first with its stamp (its reply, without a MAC, is taken as
// a host on the path's can be before a right MAC came): the real reply, which then answers nothing,
// still has its MAC checked and shows that this end gives one. Both versions.
TEST_F(PeerMoveTest, CopiesOfTheRespondersChecksLeaveANewLinksFirstReplyChecked)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool answersFirst : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (answersFirst ? " the host answers first" : ""));
            AddKeyedEnds(version, kC1);
            Wire w;
            std::vector<uint8_t> oldCheck, lastCheck;
            int second = 0;
            w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                // A check of the peer (the site's first dummy request was the challenge of its source).
                if (!ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST && second >= 2) {
                    if (oldCheck.empty())
                        oldCheck = D;
                    lastCheck = D;
                }
                return true;
            };
            for (; second < 6; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            ASSERT_FALSE(oldCheck.empty());
            const QN_CONF_LINK c = PeerEndConf(version);
            ASSERT_EQ(QN_LinkDel(1, 5, nullptr), 0);
            ASSERT_EQ(QN_LinkAdd(1, &c, nullptr), 0);
            w.ThirdFirst = true;
            w.Speak = [&] {
                for (int i = 0; i < 64; i++)
                    EXPECT_EQ(QN_ConnRx(Received(oldCheck)), 0);
            };
            if (answersFirst)
                w.OnPath = [&](bool ToHere, const std::vector<uint8_t> &D) {
                    if (!ToHere && KindOf(D) == QN_QNC_NH_LINK_DUMMY_REQUEST)
                        lastCheck = D;
                    if (ToHere && KindOf(D) == QN_QNC_NH_LINK_REQUEST) {
                        EXPECT_EQ(QN_ConnRx(Received(Bare(ToSiteFrom(D), QN_QNC_NH_LINK_REPLY))), 0);
                    }
                    return true;
                };
            for (int again = 0; again < 4; again++)
                WireSecond(w);
            EXPECT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            EXPECT_TRUE(LearntOf(1).second) << "the site learnt from this end's first reply that it gives a MAC";
            // A real check with its MAC taken off (the trailer's flag cleared): anyone's on the path.
            std::vector<uint8_t> bare = lastCheck;
            const size_t trailer = 28 + 36;
            ASSERT_GE(bare.size(), trailer + QN_CTL_TRAILER_LEN);
            bare[trailer + 2] = static_cast<uint8_t>(bare[trailer + 2] & ~QN_CTL_F_MAC);
            QN_LINK *site = QN_LinkGet(1, 5);
            const uint32_t before = site->Stats.RecvPkts.load();
            s_Sent.clear();
            EXPECT_EQ(QN_ConnRx(Received(bare)), 0);
            EXPECT_EQ(site->Stats.RecvPkts.load(), before) << "a check without this end's MAC counted at the site";
            s_Sent.clear();
            QN_LinkPut(site);
            DropEnds();
        }
}

// A proven peer of an earlier build (it proves with 8 bytes and gives no MAC) whose walk now
// proves with a key this end lacks (a transit connection met first) keeps its link from a source
// at its configured address only while it is live: its NAT moves it to another port there, and it
// takes the link back once its old port is no longer live, within the time-out and 2 s (before:
// never, 0 of 25 s). Moved to another address it is kept out while this end holds the key it
// proved with (T11), and a host anywhere that echoes without a proof takes nothing. Both versions.
TEST_F(PeerMoveTest, AProvenPeerThatNoLongerProvesHereComesBackAtItsConfiguredAddress)
{
    const struct {
        const char *Ip;
        uint16_t Port;
        bool Takes;
    } moves[] = {{"10.212.0.2", 40002, true}, {"10.212.0.9", 40001, false}, {"10.212.0.77", 5000, false}};
    const auto wrong = [](const std::vector<uint8_t> &) { return 0x1122334455667788ULL; };
    for (uint8_t version : {2, 1}) {
        for (const auto &m : moves) {
            const std::string to = std::string(m.Ip) + ":" + std::to_string(m.Port);
            SCOPED_TRACE(std::to_string(version) + " to " + to);
            AddResponder(5, 77, version);
            AddEspConn();
            std::vector<Party> before = {
                Party{"10.212.0.2", 40001, [](const std::vector<uint8_t> &D) { return Proof(D); }}};
            Second(before, version);
            Second(before, version);
            ASSERT_EQ(PeerOf(5), "10.212.0.2:40001");
            ASSERT_TRUE(ProvenOf(5));
            std::vector<Party> after = {Party{m.Ip, m.Port, wrong}};
            int tookAt = 0;
            for (int second = 1; second <= 25 && tookAt == 0; second++) {
                Second(after, version);
                if (PeerOf(5) == to)
                    tookAt = second;
            }
            if (m.Takes) {
                EXPECT_GE(tookAt, 3) << "once its old port is no longer live";
                EXPECT_LE(tookAt, 3 + 2);
                Second(after, version);
                EXPECT_TRUE(after[0].Answered);
            } else {
                EXPECT_EQ(tookAt, 0);
            }
            ASSERT_EQ(QN_LinkDel(0, 5, nullptr), 0);
            DropEspConn();
        }
    }
}

// A burst of requests from 2,000 ports of one stranger's own address each second, before the
// site's exchange, fills every place of this end's table of sources and spends its shared overflow
// allowance; the site's NAT moves it meanwhile. Its request carries its MAC, so it is challenged
// from the keyed budget and its echo's proof is checked whatever its source's allowance holds:
// both links are UP again within 2 s, as without the burst (before: kept out while the burst
// lasted). Keyed, both versions (a peer that gives no MAC waits while it lasts: T9).
TEST_F(PeerMoveTest, ABurstFromManyPortsOfOneAddressKeepsNoMovedKeyedPeerOut)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool burst : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (burst ? " under the burst" : " no burst"));
            AddKeyedEnds(version, kC1);
            Wire w;
            for (int second = 0; second < 5; second++)
                WireSecond(w);
            ASSERT_EQ(SiteStateOf(), QN_LINK_STATE_UP);
            w.ThirdFirst = true;
            if (burst)
                w.Speak = [&] {
                    for (uint16_t p = 0; p < 2000; p++)
                        SendAt("10.212.0.80", static_cast<uint16_t>(20000 + p), version, QN_QNC_NH_LINK_REQUEST,
                               0x8000 + p);
                };
            WireSecond(w);
            w.Port = 40002;
            const int upAt = UpWithin(w, 12, "10.212.0.2:40002");
            EXPECT_GE(upAt, 1);
            EXPECT_LE(upAt, 2);
            DropEnds();
        }
}

// An initiator sends no dummy requests: an echo from its responder's address answers nothing; it
// is dropped and counted (before: dropped without a count). Both versions.
TEST_F(PeerMoveTest, AnInitiatorCountsTheEchoesItDrops)
{
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddInitiator(3, 77, version);
        const uint64_t before = g_ConnTunnelStats.rx_link_unasked_reply_drop.load();
        SendAt("10.212.0.2", 5000, version, QN_QNC_NH_LINK_DUMMY_REPLY, 0x514C000000000001ULL, 0x1234567812345678ULL,
               3);
        EXPECT_EQ(g_ConnTunnelStats.rx_link_unasked_reply_drop.load(), before + 1);
        ASSERT_EQ(QN_LinkDel(0, 3, nullptr), 0);
    }
}

// At a keep-alive interval of 20 s (time-out 60 s), this end's responder link comes UP in the
// exchange that brings the site's up: the echo that takes the link answers the request that drew
// its challenge, and the source that took it is heard and receives (before: 20 to 40 s after the
// site's). Keyed and without keys, both versions.
TEST_F(PeerMoveTest, AtATwentySecondIntervalBothEndsComeUpInOneExchange)
{
    constexpr uint32_t kC1 = 100;
    for (uint8_t version : {2, 1})
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (keyed ? " keyed" : " no keys"));
            AddResponder(5, 77, version);
            AddPeerEnd(version);
            if (keyed) {
                (void)AddKeyed(0, kC1, 1, 77);
                (void)AddKeyed(1, kC1, 1, 88);
            }
            for (uint8_t net : {0, 1}) {
                QN_LINK *l = QN_LinkGet(net, 5);
                l->KeepaliveInterval = 20;
                l->KeepaliveTimeout = 60;
                QN_LinkPut(l);
            }
            Wire w;
            int hereUp = 0, siteUp = 0;
            for (int second = 1; second <= 80 && (hereUp == 0 || siteUp == 0); second++) {
                WireSecond(w);
                if (hereUp == 0 && StateOf(5) == QN_LINK_STATE_UP)
                    hereUp = second;
                if (siteUp == 0 && SiteStateOf() == QN_LINK_STATE_UP)
                    siteUp = second;
            }
            EXPECT_GE(siteUp, 1);
            EXPECT_EQ(hereUp, siteUp) << "this end's link UP in the second the site's came up";
            DropEnds();
        }
}

// The key this end MACs with goes at both ends as the site's NAT moves it: both held connections
// 100 and 140, and this end also one the site lacks (50, installed here first, its id met first);
// the controller deletes 100, whose key each end MACed with, at both ends in the second the site
// moves. The site's request from where it is now carries a MAC this end checks (140's), and its
// challenge is MACed with that key, which the site holds: the site proves and holds its link within
// 2 s (a challenge MACed with this end's first key, 50's, which the site cannot check, drew no
// proof, and the peer that gives a MAC kept its link from the echo without one). Both versions.
TEST_F(PeerMoveTest, AChallengeIsMacedWithTheKeyTheMovedSitesRequestShowed)
{
    constexpr uint32_t kHereOnly = 50, kC1 = 100, kC2 = 140;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        (void)AddKeyed(0, kHereOnly, 5, 77);
        QN_CONN *c1[2] = {AddKeyed(0, kC1, 1, 77), AddKeyed(1, kC1, 1, 88)};
        (void)AddKeyed(0, kC2, 4, 77);
        (void)AddKeyed(1, kC2, 4, 88);
        Wire w;
        for (int second = 0; second < 5; second++)
            WireSecond(w);
        ASSERT_EQ(StateOf(5), QN_LINK_STATE_UP);
        ASSERT_EQ(LearntOf(0), std::make_pair(true, true));
        for (QN_CONN *c : c1)
            DropKeyed(c);
        w.Port = 40002;
        EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40002"), 1) << "the moved site holds its link";
        EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
        DropEnds();
    }
}

// Keys at one end only at both ends: this end also holds a connection the site lacks (installed
// here first), the site one this end lacks (installed there first), both with ids below the one
// both hold, so that each end's first key of the link is one the other lacks. The site takes its
// link, and takes it again once its NAT moves it, within 2 s: a challenge it cannot check the MAC
// of is answered without a proof, and asked again with this end's next key, until one both hold
// makes it; the site proves with the key the challenge's MAC was right under. Both versions.
TEST_F(PeerMoveTest, ASiteWhoseFirstKeyThisEndLacksTakesItsLinkAndMovesWithIt)
{
    constexpr uint32_t kC1 = 100, kHereOnly = 50, kSiteOnly = 60;
    for (uint8_t version : {2, 1}) {
        SCOPED_TRACE(version);
        AddResponder(5, 77, version);
        AddPeerEnd(version);
        (void)AddKeyed(0, kHereOnly, 5, 77);
        (void)AddKeyed(1, kSiteOnly, 6, 88);
        (void)AddKeyed(0, kC1, 1, 77);
        (void)AddKeyed(1, kC1, 1, 88);
        Wire w;
        EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40001"), 1) << "the site takes its link";
        EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
        for (int second = 0; second < 3; second++)
            WireSecond(w);
        w.Port = 40002;
        EXPECT_GE(UpWithin(w, 2, "10.212.0.2:40002"), 1) << "and takes it again once moved";
        EXPECT_EQ(LearntOf(0), std::make_pair(true, true));
        DropEnds();
    }
}
#endif // QN_PROT_V2_FIXTURE_ONLY
