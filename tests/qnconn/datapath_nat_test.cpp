// The generic NAT rewrite: translated addresses and ports of outer packets and of the packet
// quoted in an ICMP error, the refusal of malformed quoted packets, and checksums that tshark
// validates after the rewrite.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tests/qnconn/flow_test_util.h"

using namespace qnflow;

namespace {

class DatapathNat : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    static void TearDownTestSuite() { QN_OpaquePacketCacheRelease(); }

    // A dual flow for K whose reverse key carries the translated tuple: the packet leaves from
    // 198.51.100.7:61000 (SNAT) toward 203.0.113.9:8443 (DNAT).
    void MakeFlow(const QN_DP_KEY &K, uint8_t Flags)
    {
        memset(flows_, 0, sizeof(flows_));
        flows_[0].Key = K.FlowKey;
        flows_[1].Flags1 = QN_FLOW_F1_IS_REV;
        QN_FLOW_KEY &r = flows_[1].Key;
        r = K.FlowKey;
        r.Ip.V4.SrcAddr = Addr4("203.0.113.9");
        r.Ip.V4.DstAddr = Addr4("198.51.100.7");
        r.SrcPort = 8443;
        r.DstPort = 61000;
        flows_[0].Acts[0].Flags = Flags;
        flows_[1].Acts[0].Flags = Flags;
    }
    static QN_DP_KEY Key(QN_OPAQUE_PACKET *P, uint8_t InType = QN_MATCH_TYPE_LAN)
    {
        QN_DP_KEY k;
        memset(&k, 0, sizeof(k));
        QN_DP_WORKER_INPUT in = Input(InType, 1);
        EXPECT_EQ(QN_DpKeyParse(P, &in, &k, 1), 0);
        return k;
    }
    // The packet's bytes after a rewrite and the checksum completion.
    static Bytes Out(QN_OPAQUE_PACKET *P)
    {
        if (P->PacketFlags & QN_PKT_FLAG_NEEDSUM)
            QN_TxCsumCalc(P);
        return Bytes(P->EnvPacket.Data, P->EnvPacket.Data + P->EnvPacket.DataLen);
    }

    QN_FLOW flows_[2];
};

// tshark's verdict on the checksums of IPv4 packets: "" when every checked one is good.
std::string TsharkBadChecksums(const std::vector<Bytes> &Packets)
{
    char dir[] = "/tmp/qn_nat_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return "no temp dir";
    std::string pcap = std::string(dir) + "/nat.pcap";
    FILE *f = fopen(pcap.c_str(), "wb");
    uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101}; // raw IP
    fwrite(head, sizeof(head), 1, f);
    for (const Bytes &p : Packets) {
        uint32_t rec[4] = {0, 0, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
        fwrite(rec, sizeof(rec), 1, f);
        fwrite(p.data(), p.size(), 1, f);
    }
    fclose(f);
    std::string cmd = "tshark -r " + pcap +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                      " -T fields -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status"
                      " -e icmp.checksum.status 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    unlink(pcap.c_str());
    rmdir(dir);
    // Status 0 is a bad checksum; 1 good, 2 not verified.
    std::string bad;
    size_t line = 0, at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string l = out.substr(at, end - at);
        if (l.find('0') != std::string::npos)
            bad += "packet " + std::to_string(line) + ": " + l + "\n";
        line++;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    if (line != Packets.size())
        bad += "tshark read " + std::to_string(line) + " packets: " + out;
    return bad;
}

TEST_F(DatapathNat, OuterPacketsAreTranslated)
{
    struct Case {
        const char *Name;
        Bytes Packet;
        uint8_t Flags;
        const char *Src, *Dst;
        uint16_t Sport, Dport; // 0: the L4 header holds no port (ICMP echo: identifier)
    } cases[] = {
        {"tcp snat+dnat", Ip4(6, Tcp(40000, 80, 0x18, {1, 1, 1, 1})), QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT,
         "198.51.100.7", "203.0.113.9", 61000, 8443},
        {"udp snat", Ip4(17, Udp(40000, 53, Dns(1, false))), QN_FLOW_ACT_F_SNAT, "198.51.100.7", "10.0.0.2", 61000, 53},
        {"udp dnat", Ip4(17, Udp(40000, 7000)), QN_FLOW_ACT_F_DNAT, "10.0.0.1", "203.0.113.9", 40000, 8443},
        {"icmp echo snat", Ip4(1, Icmp(8, 0, 0x1234, Bytes(8, 1))), QN_FLOW_ACT_F_SNAT, "198.51.100.7", "10.0.0.2",
         61000, 0},
    };
    std::vector<Bytes> out;
    for (const Case &c : cases) {
        QN_OPAQUE_PACKET *p = Packet(c.Packet);
        QN_DP_KEY k = Key(p);
        MakeFlow(k, c.Flags);
        EXPECT_EQ(QN_NatHandle(p, &flows_[0], &k), 0) << c.Name;
        EXPECT_TRUE(p->PacketFlags & QN_PKT_FLAG_NEEDSUM) << c.Name;
        Bytes b = Out(p);
        QN_BE32 src, dst;
        memcpy(&src, &b[12], 4);
        memcpy(&dst, &b[16], 4);
        EXPECT_EQ(src, Addr4(c.Src)) << c.Name;
        EXPECT_EQ(dst, Addr4(c.Dst)) << c.Name;
        if (c.Dport != 0) {
            EXPECT_EQ(Get16(&b[20]), c.Sport) << c.Name;
            EXPECT_EQ(Get16(&b[22]), c.Dport) << c.Name;
        } else {
            EXPECT_EQ(Get16(&b[24]), c.Sport) << c.Name << ": the echo identifier";
        }
        out.push_back(b);
        QN_OpaquePacketDestory(p);
    }
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(TsharkBadChecksums(out), "");
}

TEST_F(DatapathNat, QuotedPacketOfAnIcmpError)
{
    // A router's time-exceeded about the translated packet, on its way back to the LAN.
    Bytes quoted = Ip4(6, Tcp(61000, 8443, 0x02), "198.51.100.7", "203.0.113.9");
    Bytes err = Ip4(1, Icmp(11, 0, 0, quoted), "192.0.2.1", "198.51.100.7");
    QN_OPAQUE_PACKET *p = Packet(err);
    QN_DP_KEY k = Key(p, QN_NETIO_TYPE_WAN);
    ASSERT_TRUE(QN_DpKeyIsIcmpErr(&k));
    // The flow the error matched is the translated connection's reverse direction.
    memset(flows_, 0, sizeof(flows_));
    QN_FLOW &h = flows_[1], &orig = flows_[0];
    h.Flags1 = QN_FLOW_F1_IS_REV;
    h.Key = k.FlowKey;
    orig.Key.EthType = k.FlowKey.EthType;
    orig.Key.Proto = 6;
    orig.Key.Ip.V4.SrcAddr = Addr4("10.0.0.1");
    orig.Key.Ip.V4.DstAddr = Addr4("10.0.0.2");
    orig.Key.SrcPort = 40000;
    orig.Key.DstPort = 80;
    h.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
    orig.Acts[0].Flags = QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT;
    ASSERT_EQ(QN_NatHandle(p, &h, &k), 0);
    Bytes b = Out(p);
    QN_BE32 outerDst, innerSrc, innerDst;
    memcpy(&outerDst, &b[16], 4);
    memcpy(&innerSrc, &b[28 + 12], 4);
    memcpy(&innerDst, &b[28 + 16], 4);
    EXPECT_EQ(outerDst, Addr4("10.0.0.1")) << "outer destination translated back";
    EXPECT_EQ(innerSrc, Addr4("10.0.0.1")) << "quoted source restored";
    EXPECT_EQ(innerDst, Addr4("10.0.0.2"));
    EXPECT_EQ(Get16(&b[48]), 40000);
    EXPECT_EQ(Get16(&b[50]), 80);
    EXPECT_EQ(QN_CsumIpFast(&b[28], 20), 0) << "the quoted IP header's checksum is new";
    QN_OpaquePacketDestory(p);

    // The same error cut so that only 4 bytes of the quoted TCP header remain: refused, counted.
    p = Packet(err);
    k = Key(p, QN_NETIO_TYPE_WAN);
    p->EnvPacket.DataLen = 20 + 8 + 20 + 4;
    p->EnvPacket.Data[2] = 0;
    p->EnvPacket.Data[3] = 20 + 8 + 20 + 4;
    uint64_t before = g_NatMalformedDrops.load();
    EXPECT_EQ(QN_NatHandle(p, &h, &k), -EINVAL);
    EXPECT_EQ(g_NatMalformedDrops.load(), before + 1);
    QN_OpaquePacketDestory(p);
}

TEST_F(DatapathNat, HeadersThatMovedUnderTheKeyAreRefused)
{
    QN_OPAQUE_PACKET *p = Packet(Ip4(17, Udp(40000, 7000)));
    QN_DP_KEY k = Key(p);
    MakeFlow(k, QN_FLOW_ACT_F_SNAT);
    // The protocol byte no longer matches the key: a drop, not a crash.
    p->EnvPacket.Data[9] = 6;
    uint64_t before = g_NatMalformedDrops.load();
    EXPECT_EQ(QN_NatHandle(p, &flows_[0], &k), -EINVAL);
    // Offsets past the data.
    p->EnvPacket.Data[9] = 17;
    k.L4Offset = 4000;
    EXPECT_EQ(QN_NatHandle(p, &flows_[0], &k), -EINVAL);
    EXPECT_EQ(g_NatMalformedDrops.load(), before + 2);
    // A key of another ether type changes nothing.
    flows_[0].Key.EthType = htons(0x0806);
    EXPECT_EQ(QN_NatHandle(p, &flows_[0], &k), 0);
    QN_OpaquePacketDestory(p);
}

// An ICMP error that the local host sends into a tunnel leaves with the local address of the WAN
// carrying that tunnel (from the connection table), of the packet's own family; without that
// connection it leaves unchanged.
TEST_F(DatapathNat, LocalIcmpErrorIntoATunnelTakesTheWanAddressOfItsFamily)
{
    ASSERT_EQ(QN_NetIoMemModRegister(), 0);
    ASSERT_EQ(QN_IfTblInit(), 0);
    ASSERT_EQ(QN_LanTblInit(), 0);
    ASSERT_EQ(QN_WanTblInit(), 0);
    ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
    QN_BE32 wan4 = Addr4("192.0.2.10");
    uint8_t wan6[16];
    inet_pton(AF_INET6, "2001:db8:ffff::10", wan6);
    ASSERT_EQ(QN_WanSetLocalIp(1, 0, &wan4, 24), 0);
    ASSERT_EQ(QN_WanSetLocalIp(1, 1, wan6, 64), 0);
    const uint32_t conn = 0x01200005U;
    QN_RcuEnsureThreadRegistered();
    ASSERT_EQ(QN_ConnTblInit(), 0);

    Bytes quoted4 = Ip4(17, Udp(5000, 7000), "198.51.100.1", "10.0.0.1");
    Bytes quoted6 = Ip6(17, Udp(5000, 7000), "2001:db8:1::1", "2001:db8::1");
    const struct {
        const char *Name;
        Bytes Packet;
        bool V6;
        uint8_t Wan; // 0: no such connection
        const char *Src;
    } cases[] = {
        {"ipv4", Ip4(1, Icmp(3, 4, 0, quoted4), "10.0.0.1", "198.51.100.1"), false, 1, "192.0.2.10"},
        {"ipv6", Ip6(58, Icmp(2, 0, 0, quoted6), "2001:db8::1", "2001:db8:1::1"), true, 1, "2001:db8:ffff::10"},
        {"ipv6 without the connection", Ip6(58, Icmp(1, 4, 0, quoted6), "2001:db8::1", "2001:db8:1::1"), true, 0,
         "2001:db8::1"},
    };
    for (const auto &c : cases) {
        QN_ConnDeleteAll();
        if (c.Wan != 0) {
            ASSERT_EQ(QN_ConnTestSeedOne(conn, c.Wan), 0) << c.Name;
        }
        ASSERT_EQ(QN_ConnWanIdGet(conn), c.Wan != 0 ? c.Wan : -1) << c.Name;
        QN_OPAQUE_PACKET *p = Packet(c.Packet);
        QN_DP_KEY k;
        memset(&k, 0, sizeof(k));
        QN_DP_WORKER_INPUT in = Input(QN_NETIO_TYPE_LOCAL, 1, c.V6);
        ASSERT_EQ(QN_DpKeyParse(p, &in, &k, 1), 0) << c.Name;
        ASSERT_TRUE(QN_DpKeyIsIcmpErr(&k)) << c.Name;
        MakeFlow(k, 0);
        flows_[0].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
        flows_[0].Acts[0].OutputId = conn;
        EXPECT_EQ(QN_NatHandle(p, &flows_[0], &k), 0) << c.Name;
        Bytes b = Out(p);
        char src[64] = "";
        inet_ntop(c.V6 ? AF_INET6 : AF_INET, &b[c.V6 ? 8 : 12], src, sizeof(src));
        EXPECT_STREQ(src, c.Src) << c.Name;
        // Nothing else is rewritten: the destination, and all behind the ICMP checksum.
        const size_t dst = c.V6 ? 24 : 16, l4 = c.V6 ? 40 : 20;
        EXPECT_EQ(Bytes(b.begin() + dst, b.begin() + dst + (c.V6 ? 16 : 4)),
                  Bytes(c.Packet.begin() + dst, c.Packet.begin() + dst + (c.V6 ? 16 : 4)))
            << c.Name;
        EXPECT_EQ(Bytes(b.begin() + l4 + 4, b.end()), Bytes(c.Packet.begin() + l4 + 4, c.Packet.end())) << c.Name;
        QN_OpaquePacketDestory(p);
    }
    QN_ConnDeleteAll();
    QN_ConnTblRelease();
    QN_NetIoDefaultConfDel();
    QN_WanTblRelease();
    QN_LanTblRelease();
    QN_IfTblRelease();
    QN_NetIoMemModUnregister();
}

} // namespace
