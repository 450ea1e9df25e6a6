// Connection objects: a configuration record's refusals (one broken field a row), the values the
// decode derives, and the engine-tunnel set a connection or a duplicated pair gets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <string>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

void AddIf(const char *Name, uint32_t HostIp)
{
    QN_CONF_IF *c = new QN_CONF_IF;
    memset(c, 0, sizeof(*c));
    strncpy(c->CommConf.IfName, Name, sizeof(c->CommConf.IfName) - 1);
    c->CommConf.IpMulti.IpCnt = 1;
    c->CommConf.IpMulti.Ip[0] = HostIp;
    c->CommConf.IpMulti.Mask[0] = 30;
    c->Mtu = 1500;
    ASSERT_EQ(QN_IfConf(c), 0);
    delete c;
}

void AddWan(uint8_t Id, const char *If, uint8_t Shaper)
{
    QN_CONF_WAN w = {};
    w.CommConf.WanId = Id;
    w.CommConf.ShaperId = Shaper;
    strncpy(w.PhyIfName, If, sizeof(w.PhyIfName) - 1);
    ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
}

// A record every check accepts: WAN 1, one link, two TCP and one UDP tunnel.
QN_CONF_CONN GoodRecord()
{
    QN_CONF_CONN c;
    memset(&c, 0, sizeof(c));
    c.IdWord = QN_CONN_ID(1, 2, 42);
    c.Mode = QN_CONN_MODE_NORMAL;
    c.WanId = 1;
    c.VpnId = 9;
    c.KeepaliveInterval = 10;
    c.KeepaliveTimeout = 20;
    c.ProtoVersion = 2;
    c.LinkNum = 1;
    c.Path[0] = 5;
    c.TcpTunNum = 2;
    c.UdpTunNum = 1;
    c.LocalIp4.Ip = 0x0A000001; // 10.0.0.1, host order
    c.PeerIp4.Ip = 0x0A000002;
    return c;
}

class ConnDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
        if (g_MemModId < 0)
            g_MemModId = QN_MemModRegister("conn_decode_test", sizeof("conn_decode_test") - 1);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_NetIoMemModRegister(), 0);
        ASSERT_EQ(QN_IfTblInit(), 0);
        ASSERT_EQ(QN_LanTblInit(), 0);
        ASSERT_EQ(QN_WanTblInit(), 0);
        ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
        AddIf("eth8", 0x0AD40001);
        AddWan(1, "eth8", 0); // WAN 1 on the default shaper
    }
    void TearDown() override
    {
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        QN_NetIoMemModUnregister();
    }

    // Allocates for the record, decodes, frees; the decode's result.
    static int Decode(const QN_CONF_CONN &Conf, const std::function<void(QN_CONN *)> &Check = nullptr)
    {
        QN_CONN *m = nullptr, *s = nullptr;
        int ret = _QN_ConnAlloc_NL(&m, &s, &Conf, false);
        if (ret != 0)
            return ret;
        ret = _QN_ConnInitByCfg_NL(m, &Conf);
        if (ret == 0 && Check)
            Check(m);
        _QN_ConnFree_NL(m, s);
        return ret;
    }
};

TEST_F(ConnDecode, RecordsWithOneBrokenFieldAreRefused)
{
    const struct {
        const char *Name;
        std::function<void(QN_CONF_CONN &)> Break;
        int Code;
    } rows[] = {
        {"keepalive interval 0", [](QN_CONF_CONN &c) { c.KeepaliveInterval = 0; }, QN_ERR_QNCONN_CONF_INVALID},
        {"keepalive interval 21",
         [](QN_CONF_CONN &c) {
             c.KeepaliveInterval = 21;
             c.KeepaliveTimeout = 42;
         },
         QN_ERR_QNCONN_CONF_INVALID},
        {"time-out below twice the interval", [](QN_CONF_CONN &c) { c.KeepaliveTimeout = 19; },
         QN_ERR_QNCONN_CONF_INVALID},
        {"time-out above 128", [](QN_CONF_CONN &c) { c.KeepaliveTimeout = 129; }, QN_ERR_QNCONN_CONF_INVALID},
        {"protocol version 3", [](QN_CONF_CONN &c) { c.ProtoVersion = 3; }, QN_ERR_QNCONN_CONF_INVALID},
        {"raw without master flag",
         [](QN_CONF_CONN &c) {
             c.Mode = QN_CONN_MODE_RAW;
             c.Flags = QN_CONF_CONN_PASSIVE;
         },
         QN_ERR_QNCONN_CONF_INVALID},
        {"raw with a buddy",
         [](QN_CONF_CONN &c) {
             c.Mode = QN_CONN_MODE_RAW;
             c.Flags = QN_CONF_CONN_PASSIVE | QN_CONF_CONN_MASTER;
             c.BuddyConnId = QN_CONN_ID(1, 2, 43);
         },
         QN_ERR_QNCONN_CONF_INVALID},
        // A WAN the datapath does not have has no shaper either.
        {"WAN 2 not configured", [](QN_CONF_CONN &c) { c.WanId = 2; }, QN_ERR_QNCONN_CONF_SHAPERID},
        {"WAN 255", [](QN_CONF_CONN &c) { c.WanId = 255; }, QN_ERR_QNCONN_CONF_SHAPERID},
        {"seven links", [](QN_CONF_CONN &c) { c.LinkNum = 7; }, -22},
        {"65 engine tunnels",
         [](QN_CONF_CONN &c) {
             c.TcpTunNum = 33;
             c.UdpTunNum = 32;
         },
         QN_ERR_QNCONN_CONF_INVALID},
    };
    ASSERT_EQ(Decode(GoodRecord()), 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        QN_CONF_CONN c = GoodRecord();
        r.Break(c);
        uint32_t raw = QN_ConnRawCntGet();
        EXPECT_EQ(Decode(c), r.Code);
        EXPECT_EQ(QN_ConnRawCntGet(), raw);
    }
}

TEST_F(ConnDecode, AcceptedRecordsAndTheValuesDerivedFromThem)
{
    // Boundaries that pass.
    const struct {
        const char *Name;
        std::function<void(QN_CONF_CONN &)> Set;
    } ok[] = {
        {"interval 1, time-out 2",
         [](QN_CONF_CONN &c) {
             c.KeepaliveInterval = 1;
             c.KeepaliveTimeout = 2;
         }},
        {"interval 20, time-out 128",
         [](QN_CONF_CONN &c) {
             c.KeepaliveInterval = 20;
             c.KeepaliveTimeout = 128;
         }},
        {"protocol version 0", [](QN_CONF_CONN &c) { c.ProtoVersion = 0; }},
        {"protocol version 1", [](QN_CONF_CONN &c) { c.ProtoVersion = 1; }},
        {"64 engine tunnels",
         [](QN_CONF_CONN &c) {
             c.TcpTunNum = 32;
             c.UdpTunNum = 32;
         }},
        {"six links", [](QN_CONF_CONN &c) { c.LinkNum = 6; }},
        {"passive raw master over any links",
         [](QN_CONF_CONN &c) {
             c.Mode = QN_CONN_MODE_RAW;
             c.Flags = QN_CONF_CONN_PASSIVE | QN_CONF_CONN_MASTER;
             c.LinkNum = 3;
         }},
    };
    for (const auto &r : ok) {
        SCOPED_TRACE(r.Name);
        QN_CONF_CONN c = GoodRecord();
        r.Set(c);
        EXPECT_EQ(Decode(c), 0);
    }

    // Defaults and derived values.
    QN_CONF_CONN c = GoodRecord();
    c.WanId = 0;
    c.InitRtt = 0;
    c.ProbeTimeout = 0;
    c.PortSeed = 2;
    c.Flags = QN_CONF_CONN_C2P | QN_CONF_CONN_MAX_TX_MODE | QN_CONF_CONN_BACKUP;
    c.Flags2 = QN_CONF_CONN_CLEAR_DF;
    c.SlaCfg.ConnSRttLow = 200;
    c.RatelimitOutbound[5] = 4;
    c.CfgMtu = 1300;
    EXPECT_EQ(Decode(c,
                     [](QN_CONN *m) {
                         EXPECT_EQ(m->WanId, 1);
                         EXPECT_EQ(m->ShaperId, 0);
                         EXPECT_EQ(m->InitRtt, 100);
                         EXPECT_EQ(m->ProbeTimeout, g_ConDefaultProbeTimeout.load());
                         EXPECT_EQ(QN_ConnModeOf(m), QN_CONN_MODE_NORMAL);
                         EXPECT_EQ(QN_ConnStateOf(m), QNCONN_STATE_INIT);
                         EXPECT_TRUE(QN_ConnIsMaster(m));
                         EXPECT_TRUE(m->C2P);
                         EXPECT_FALSE(m->Passive);
                         EXPECT_TRUE(m->V6Uflow);
                         EXPECT_TRUE(m->Backup);
                         EXPECT_FALSE(m->MinUsage);
                         EXPECT_TRUE(m->ClearDFFlag);
                         EXPECT_TRUE(m->HasRateLimit);
                         EXPECT_EQ(m->MaxDelay, 800); // 4 x 200 is above the 500 ms floor
                         EXPECT_EQ(m->CfgMtu, 1300);
                         EXPECT_EQ(m->QNConnMtu.load(), 0);
                         EXPECT_EQ(m->FirstLinkId.load(), 5U);
                         EXPECT_EQ(m->NotifyInterval, 10);
                         ASSERT_NE(m->LttSet, nullptr);
                         EXPECT_TRUE(QN_ConnLttIsMaxTxMode(m->LttSet));
                         EXPECT_FALSE(QN_ConnLttIsIpv6(m->LttSet));
                         EXPECT_EQ(m->LttSet->LocalIp4, htonl(0x0A000001));
                         EXPECT_EQ(m->LttSet->PeerIp4, htonl(0x0A000002));
                         EXPECT_EQ(m->LttSet->TcpTunNum, 2);
                         EXPECT_EQ(m->LttSet->UdpTunNum, 1);
                         // Ports count up from the seed's base in each half; the NON-TCP half
                         // carries bit 6, the back port flips bit 5.
                         const uint16_t ports[3] = {16896, 16897, 16896 | 0x40};
                         for (int i = 0; i < 3; i++) {
                             EXPECT_EQ(m->LttSet->Entry[i].SrcPort, ports[i]) << i;
                             EXPECT_EQ(m->LttSet->Entry[i].DstPort, ports[i]) << i;
                             EXPECT_EQ(m->LttSet->Entry[i].BackPort, ports[i] ^ 0x20) << i;
                         }
                     }),
              0);
    // A small round-trip time keeps the floor.
    c.SlaCfg.ConnSRttLow = 50;
    EXPECT_EQ(Decode(c, [](QN_CONN *m) { EXPECT_EQ(m->MaxDelay, 500); }), 0);
    // Four times a large threshold is more than the field holds: the largest delay it can say.
    c.SlaCfg.ConnSRttLow = 20000;
    EXPECT_EQ(Decode(c, [](QN_CONN *m) { EXPECT_EQ(m->MaxDelay, 65535); }), 0);
    // No round-trip threshold: no maximum delay.
    c.SlaCfg.ConnSRttLow = 0;
    EXPECT_EQ(Decode(c, [](QN_CONN *m) { EXPECT_EQ(m->MaxDelay, 0); }), 0);
}

TEST_F(ConnDecode, PairsShareTheirTunnelsAndRawConnectionsHaveNone)
{
    // A duplicated pair: the slave follows the master flag, both see one engine-tunnel set.
    QN_CONF_CONN c = GoodRecord();
    c.BuddyConnId = QN_CONN_ID(1, 2, 43);
    QN_CONN *m = nullptr, *s = nullptr;
    ASSERT_EQ(_QN_ConnAlloc_NL(&m, &s, &c, true), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(m->LttSet, s->LttSet);
    EXPECT_EQ(_QN_ConnInitByCfg_NL(m, &c), 0);
    EXPECT_FALSE(QN_ConnIsMaster(m)); // a buddy and no master flag
    EXPECT_TRUE(QN_ConnIsDupConn_NL(m));
    _QN_ConnFree_NL(m, s);

    // Raw: no engine tunnels, and the raw count goes up once the decode succeeded.
    c = GoodRecord();
    c.Mode = QN_CONN_MODE_RAW;
    c.Flags = QN_CONF_CONN_PASSIVE | QN_CONF_CONN_MASTER;
    ASSERT_EQ(_QN_ConnAlloc_NL(&m, &s, &c, false), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m->LttSet, nullptr);
    uint32_t raw = QN_ConnRawCntGet();
    EXPECT_EQ(_QN_ConnInitByCfg_NL(m, &c), 0);
    EXPECT_EQ(QN_ConnRawCntGet(), raw + 1);
    EXPECT_FALSE(QN_ConnIsDupConn_NL(m));
    QN_ConnRawCntDec();
    _QN_ConnFree_NL(m, nullptr);

    // An IPv6 set carries the record's addresses as they stand.
    c = GoodRecord();
    c.Flags = QN_CONF_CONN_IPV6_LTT;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &c.LocalIp6.Ip6), 1);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::2", &c.PeerIp6.Ip6), 1);
    ASSERT_EQ(_QN_ConnAlloc_NL(&m, &s, &c, false), 0);
    EXPECT_TRUE(QN_ConnLttIsIpv6(m->LttSet));
    EXPECT_EQ(memcmp(m->LttSet->LocalIp6, &c.LocalIp6.Ip6, 16), 0);
    EXPECT_EQ(memcmp(m->LttSet->PeerIp6, &c.PeerIp6.Ip6, 16), 0);
    _QN_ConnFree_NL(m, s);
}

// Only a connection made while a recovery time-out is set checks its tunnels for recovery: without
// the mark, tunnels in trouble were never recreated.
TEST_F(ConnDecode, AConnectionMadeWithARecoveryTimeOutRecreatesItsTunnels)
{
    const uint64_t saved = g_LttRecoverTimeoutJiffies.load();
    for (const uint64_t timeout : {uint64_t(0), uint64_t(30000)}) {
        SCOPED_TRACE(timeout);
        g_LttRecoverTimeoutJiffies.store(timeout);
        bool marked = false;
        ASSERT_EQ(
            Decode(GoodRecord(), [&](QN_CONN *C) { marked = (C->StateFlags.load() & QN_CONN_SF_LTT_RECOVER) != 0; }),
            0);
        EXPECT_EQ(marked, timeout != 0);
    }
    g_LttRecoverTimeoutJiffies.store(saved);
}

// Queries that reach through the connection to its WAN, its shaper and its engine tunnels.
TEST_F(ConnDecode, WanShaperAndAddressQueriesOfADecodedConnection)
{
    ASSERT_EQ(QN_ConnHashTblInit(), 0);
    QN_CONF_CONN c = GoodRecord(); // VPN 9, Vni 2, WAN 1, tunnels 10.0.0.1 -> 10.0.0.2
    QN_CONN *m = nullptr, *s = nullptr;
    ASSERT_EQ(_QN_ConnAlloc_NL(&m, &s, &c, false), 0);
    ASSERT_EQ(_QN_ConnInitByCfg_NL(m, &c), 0);
    QN_ConnAddToIdHtbl_RCU(m);
    QN_CONF_CONN v6 = GoodRecord();
    v6.IdWord = QN_CONN_ID(1, 0, 50);
    v6.Flags = QN_CONF_CONN_IPV6_LTT;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &v6.LocalIp6.Ip6), 1);
    QN_CONN *m6 = nullptr, *s6 = nullptr;
    ASSERT_EQ(_QN_ConnAlloc_NL(&m6, &s6, &v6, false), 0);
    ASSERT_EQ(_QN_ConnInitByCfg_NL(m6, &v6), 0);
    QN_ConnAddToIdHtbl_RCU(m6);
    const uint32_t unknown = QN_CONN_ID(1, 0, 99);

    EXPECT_EQ(QN_ConnGetVpnIdByConnId(c.IdWord), 9);
    EXPECT_EQ(QN_ConnGetVpnIdByConnId(unknown), -1);
    EXPECT_EQ(QN_ConnIsExclusive(c.IdWord), QN_WanIsExclusive(1) ? 1 : 0);
    EXPECT_EQ(QN_ConnIsExclusive(unknown), -2);

    uint64_t limit = 1, left = 1, wantLimit = 2, wantLeft = 2;
    const int want = QN_ShaperGetPriorityBandWidth(QN_WanGetShaperId(1), 2, 1, &wantLimit, &wantLeft);
    EXPECT_EQ(QN_ConnGetPriorityBandWidth(c.IdWord, 1, &limit, &left), want);
    if (want == 0) {
        EXPECT_EQ(limit, wantLimit);
        EXPECT_EQ(left, wantLeft);
    }
    EXPECT_EQ(QN_ConnGetPriorityBandWidth(unknown, 1, &limit, &left), -2);

    QN_INET_ADDR addr;
    memset(&addr, 0xFF, sizeof(addr));
    EXPECT_EQ(QN_ConnGetSnatInfo(9, c.IdWord, 4, &addr), 0);
    EXPECT_EQ(addr.All[0], htonl(0x0A000001));
    EXPECT_EQ(addr.All[1], 0U);
    EXPECT_EQ(QN_ConnGetSnatInfo(0, m6->Id, 6, &addr), 0);
    EXPECT_EQ(memcmp(&addr, &v6.LocalIp6.Ip6, 16), 0);
    EXPECT_EQ(QN_ConnGetSnatInfo(9, unknown, 4, &addr), QN_ERR_NO_QNCONN);
    EXPECT_EQ(QN_ConnGetSnatInfo(9, c.IdWord, 4, nullptr), -22);

    QN_ConnHashTblRelease();
    _QN_ConnFree_NL(m, s);
    _QN_ConnFree_NL(m6, s6);
}

} // namespace
