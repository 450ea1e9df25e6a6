// What the engine learns of one of its tunnel flows from the connection that owns it: the tunnel
// id by the flow's port (or its back port, after a recreation), the half's settings, and nothing
// for a port or an address pair no connection has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <memory>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn.h"
#include "tests/qnconn/ltt_set_holder.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_engine_attr.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

constexpr uint32_t kLocal = 0x0a000002, kPeer = 0x0a010002;

class ConnEngineAttr : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_ConnHashTblInit(), 0);
        conn.reset(new QN_CONN);
        conn->Id = QN_CONN_ID(5, 2, 0x123);
        conn->MinTxKBps = 900;
        conn->MaxDelay = 150;
        ltt->TcpTunNum = 2;
        ltt->UdpTunNum = 1;
        ltt->LocalIp4 = htonl(kLocal);
        ltt->PeerIp4 = htonl(kPeer);
        ltt->Mtu = 1364;
        const uint16_t ports[3] = {0x4500, 0x4501, 0x4540};
        const uint32_t tids[3] = {0xA0012300, 0xA0012301, 0xA0012340};
        for (int i = 0; i < 3; i++) {
            ltt->Entry[i].SrcPort = ltt->Entry[i].DstPort = ports[i];
            ltt->Entry[i].BackPort = static_cast<uint16_t>(ports[i] ^ 0x20);
            ltt->Entry[i].LttTid = tids[i];
            ltt->Entry[i].Flags = QN_ENG_LTT_STATE_CREATING;
        }
        conn->LttSet = ltt;
        ASSERT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(conn.get()), 0);
    }
    void TearDown() override
    {
        conn->LttSet = nullptr;
        QN_ConnHashTblRelease();
        QN_RcuUnregisterThread();
    }
    static ORV_FLOW_KEY Key(uint16_t Port, uint32_t Local = kLocal)
    {
        ORV_FLOW_KEY k{};
        k.SrcIp.V4 = Local;
        k.DstIp.V4 = kPeer;
        k.SrcPort = k.DstPort = Port;
        k.Protocol = 6;
        return k;
    }
    std::unique_ptr<QN_CONN> conn;
    LttSetHolder ltt;
};

TEST_F(ConnEngineAttr, TunnelIdsByPortAndTheHalvesSettings)
{
    struct Row {
        const char *Name;
        uint16_t Port;
        uint32_t Local;
        int Want;
        uint32_t WantTid;
        bool WantSkipAck;
        uint16_t WantDelay;
    } rows[] = {
        {"first TCP tunnel", 0x4500, kLocal, 0, 0xA0012300, false, 0},
        {"second TCP tunnel", 0x4501, kLocal, 0, 0xA0012301, false, 0},
        {"second TCP tunnel on its back port", 0x4521, kLocal, 0, 0xA0012321, false, 0},
        {"the NON-TCP tunnel", 0x4540, kLocal, 0, 0xA0012340, true, 150},
        {"an index the half does not have", 0x4502, kLocal, QN_ERR_NO_QNCONN, 0, false, 0},
        {"a NON-TCP index the half does not have", 0x4541, kLocal, QN_ERR_NO_QNCONN, 0, false, 0},
        {"a port that is neither the tunnel's nor its back port", 0x4600, kLocal, -22, 0, false, 0},
        {"addresses of no connection", 0x4500, 0x0a000003, QN_ERR_NO_QNCONN, 0, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ORV_LTT_CFG cfg;
        memset(&cfg, 0xAB, sizeof(cfg));
        const ORV_FLOW_KEY k = Key(r.Port, r.Local);
        ASSERT_EQ(r.Want, QN_ConnGetAttrByFlow(&k, &cfg));
        if (r.Want != 0)
            continue;
        EXPECT_EQ(r.WantTid, cfg.TunnelId);
        EXPECT_EQ(1364, cfg.Mtu);
        EXPECT_EQ(900u, cfg.MinTxKBps);
        EXPECT_EQ(r.WantDelay, cfg.MaxDelayMS);
        EXPECT_EQ(r.WantSkipAck, cfg.IsSkipAck != 0);
        EXPECT_EQ(2, cfg.Priority) << "the connection's Vni";
        EXPECT_EQ(1, cfg.IsMultiLtt) << "two TCP tunnels";
        EXPECT_EQ(0, cfg.IsEncrypted);
        EXPECT_EQ(34, cfg.ExtraHeaderBytes);
        EXPECT_EQ(0u, cfg.PolicyId);
    }
    const ORV_FLOW_KEY k = Key(0x4500);
    EXPECT_EQ(-22, QN_ConnGetAttrByFlow(&k, nullptr));
}

// A tunnel is one of several when its half has several (the half's first tunnel exports its
// state to the others, which only a tunnel marked so takes), and every tunnel is when the TCP
// half does not have exactly one.
TEST_F(ConnEngineAttr, TunnelsAreOneOfSeveralByTheirHalf)
{
    struct Row {
        uint8_t Tcp, NonTcp;
        bool WantTcp, WantNonTcp;
    } rows[] = {
        {1, 1, false, false},
        {1, 3, false, true},
        {2, 1, true, true},
        {2, 2, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.Tcp) << " TCP, " << int(r.NonTcp) << " NON-TCP");
        ltt->TcpTunNum = r.Tcp;
        ltt->UdpTunNum = r.NonTcp;
        for (int i = 0; i < r.Tcp + r.NonTcp; i++) {
            const bool nonTcp = i >= r.Tcp;
            const uint16_t port = static_cast<uint16_t>(nonTcp ? 0x4540 + (i - r.Tcp) : 0x4500 + i);
            ltt->Entry[i].SrcPort = ltt->Entry[i].DstPort = port;
            ltt->Entry[i].BackPort = static_cast<uint16_t>(port ^ 0x20);
            ltt->Entry[i].Flags = QN_ENG_LTT_STATE_CREATING;
            ORV_LTT_CFG cfg;
            const ORV_FLOW_KEY k = Key(port);
            ASSERT_EQ(0, QN_ConnGetAttrByFlow(&k, &cfg)) << port;
            EXPECT_EQ(nonTcp ? r.WantNonTcp : r.WantTcp, cfg.IsMultiLtt != 0) << port;
        }
    }
}

// A set that has not been started (its connection not yet CONNECTED, its keys not in place)
// answers no tunnel for any port: a tunnel the peer opens now would keep settings the
// connection does not have yet (an unencrypted tunnel beside an encrypting peer).
TEST_F(ConnEngineAttr, ASetNotStartedAnswersNoTunnel)
{
    struct Row {
        const char *Name;
        uint8_t State;
        int Want;
    } rows[] = {
        {"idle", QN_ENG_LTT_STATE_IDLE, QN_ERR_NO_QNCONN},
        {"being created", QN_ENG_LTT_STATE_CREATING, 0},
        {"created (a recreation on the back port)", QN_ENG_LTT_STATE_CREATED, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        for (int i = 0; i < 3; i++)
            ltt->Entry[i].Flags = r.State;
        for (uint16_t port : {0x4500, 0x4521, 0x4540}) {
            ORV_LTT_CFG cfg;
            const ORV_FLOW_KEY k = Key(port);
            EXPECT_EQ(r.Want, QN_ConnGetAttrByFlow(&k, &cfg)) << port;
        }
    }
}

} // namespace
