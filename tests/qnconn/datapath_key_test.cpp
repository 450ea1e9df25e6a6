// The datapath key parser: a table of packets and the key each gives, the ICMP error payloads,
// DNS, the header-length faults, and the key pools.
#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <string>

#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "tests/qnconn/flow_test_util.h"

using namespace qnflow;

namespace {

// Ret is what QN_DpKeyParse returned. Key is held by value, so it can be read after the packet it
// came from is gone.
struct Parsed {
    int Ret;
    QN_DP_KEY Key;
};

// Builds a packet from Data, parses it and destroys it before returning. With Allow at 1 an ICMP
// error is keyed by the packet it quotes; with 0 it is keyed as an ordinary ICMP message.
Parsed ParseBytes(const Bytes &Data, const QN_DP_WORKER_INPUT &In, int Allow = 1)
{
    Parsed out;
    // Cleared first so that a field the parser leaves alone reads as 0. Tests below compare the
    // flow key byte by byte, and stack leftovers would upset them.
    memset(&out.Key, 0, sizeof(out.Key));
    QN_OPAQUE_PACKET *p = Packet(Data);
    out.Ret = QN_DpKeyParse(p, &In, &out.Key, Allow);
    QN_OpaquePacketDestory(p);
    return out;
}

// Shortens the buffer alone: the length fields inside the headers keep their old values. For
// example, 25 bytes of an IPv4 UDP packet leave the 20-byte IP header and 5 of the 8 bytes of UDP
// header.
Bytes Trunc(Bytes B, size_t N)
{
    B.resize(N);
    return B;
}

// Sets up the packet cache once for the whole suite. The key pools are not part of it: most parses
// fill a key on the stack, and the pool test starts and stops the pools itself.
class DatapathKey : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    static void TearDownTestSuite() { QN_OpaquePacketCacheRelease(); }
};

TEST_F(DatapathKey, PacketsAndTheirKeys)
{
    QN_DP_WORKER_INPUT lan = Input(QN_MATCH_TYPE_LAN, 1);
    QN_DP_WORKER_INPUT lan6 = Input(QN_MATCH_TYPE_LAN, 1, true);
    // Eight bytes, so the TCP header stays a multiple of 4. The MD5 option (kind 19) claims length
    // 4 instead of the usual 18, and the row still expects the authentication flag.
    Bytes tcpOpts = {2, 4, 5, 0xb4, 19, 4, 0, 0}; // MSS, then an MD5 signature option
    // One row of the table. ParseFlagsSet is a mask of bits that must be set; 0 demands nothing.
    // When Ret is not 0, the columns after it are not compared.
    struct Case {
        const char *Name;
        Bytes Data;
        QN_DP_WORKER_INPUT In;
        int Ret;
        uint8_t Proto;
        uint16_t Sport, Dport;
        uint8_t L4Info;
        uint8_t ParseFlagsSet;
    } cases[] = {
        {"udp", Ip4(17, Udp(1000, 7000)), lan, 0, 17, 1000, 7000, 0, 0},
        {"gre", Ip4(47, Bytes(8, 0)), lan, 0, 47, 0, 0, 0, 0},
        {"icmp echo", Ip4(1, Icmp(8, 0, 0x1234)), lan, 0, 1, 0x1234, 0x1234, 8, 0},
        {"tcp syn with md5 option", Ip4(6, Tcp(40000, 80, 0x02, tcpOpts)), lan, 0, 6, 40000, 80, QN_DP_KEY_L4_SYN,
         QN_DP_KEY_PF_TCP_AUTH_OPT},
        {"tcp syn+ack", Ip4(6, Tcp(80, 40000, 0x12)), lan, 0, 6, 80, 40000, QN_DP_KEY_L4_SYN | QN_DP_KEY_L4_ACK, 0},
        {"tcp rst+fin", Ip4(6, Tcp(80, 40000, 0x05)), lan, 0, 6, 80, 40000, QN_DP_KEY_L4_FIN | QN_DP_KEY_L4_RST, 0},
        {"ipv6 udp", Ip6(17, Udp(5353, 7000)), lan6, 0, 17, 5353, 7000, 0, 0},
        {"ipv6 hop-by-hop then tcp", Ip6(0, Cat({6, 0, 1, 4, 0, 0, 0, 0}, Tcp(1, 2, 0x10))), lan6, 0, 6, 1, 2,
         QN_DP_KEY_L4_ACK, 0},
        {"icmpv6 echo reply", Ip6(58, Icmp(129, 0, 77)), lan6, 0, 58, 77, 77, 129, 0},
        {"truncated ipv4", Trunc(Ip4(17, Udp(1, 2)), 19), lan, -EINVAL, 0, 0, 0, 0, 0},
        {"truncated udp", Trunc(Ip4(17, Udp(1, 2)), 25), lan, -EINVAL, 17, 0, 0, 0, 0},
        {"ipv4 version 5",
         [] {
             Bytes b = Ip4(17, Udp(1, 2));
             // Version 5 with a valid length of 5 words, so the version alone is at fault.
             b[0] = 0x55;
             return b;
         }(),
         lan, -EINVAL, 0, 0, 0, 0, 0},
        {"ipv4 header length 4 words",
         [] {
             Bytes b = Ip4(17, Udp(1, 2));
             // Version 4 with 4 words, 16 bytes, which is below the 20-byte minimum of an IPv4
             // header.
             b[0] = 0x44;
             return b;
         }(),
         lan, -EINVAL, 0, 0, 0, 0, 0},
        {"ipv4 header longer than the data",
         [] {
             Bytes b = Ip4(17, Udp(1, 2));
             // 15 words claim a 60-byte IP header.
             b[0] = 0x4f;
             return b;
         }(),
         lan, -EINVAL, 0, 0, 0, 0, 0},
        {"tcp options claimed past the data",
         [] {
             Bytes b = Ip4(6, Tcp(5, 6, 0x10, {2, 4, 5, 0xb4}));
             // Index 20 skips the IP header, and byte 12 of TCP carries the header length in its
             // high four bits. The row expects success, because ports and flags sit in the fixed
             // 20 bytes and do not depend on the options.
             b[20 + 12] = 0xf0; // 60-byte header, 24 bytes present
             return b;
         }(),
         lan, 0, 6, 5, 6, QN_DP_KEY_L4_ACK, 0},
        {"tcp option running past its header", Ip4(6, Tcp(5, 6, 0x10, {19, 40, 0, 0})), lan, 0, 6, 5, 6,
         QN_DP_KEY_L4_ACK, 0},
    };
    for (const Case &c : cases) {
        Parsed r = ParseBytes(c.Data, c.In);
        EXPECT_EQ(r.Ret, c.Ret) << c.Name;
        if (c.Ret != 0)
            continue;
        EXPECT_EQ(r.Key.FlowKey.Proto, c.Proto) << c.Name;
        // Ports are compared in host byte order. An ICMP echo has none, so its identifier fills
        // both: the echo row expects 0x1234 twice, with the ICMP type 8 in L4Info.
        EXPECT_EQ(r.Key.FlowKey.SrcPort, c.Sport) << c.Name;
        EXPECT_EQ(r.Key.FlowKey.DstPort, c.Dport) << c.Name;
        EXPECT_EQ(r.Key.L4Info, c.L4Info) << c.Name;
        EXPECT_EQ(r.Key.ParseFlags & c.ParseFlagsSet, c.ParseFlagsSet) << c.Name;
        // The rows that parse do not use port 53, so none has a DNS id; UDP from port 5353 counts
        // as plain UDP too.
        EXPECT_EQ(r.Key.FlowKey.TransactionId, 0) << c.Name;
        EXPECT_EQ(r.Key.FlowKey.EthType, c.In.L3Proto) << c.Name;
    }
}

TEST_F(DatapathKey, OneDirectionGivesOneKeyBlockAndTheReplyAnother)
{
    QN_DP_WORKER_INPUT in = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_WAN, 1);
    // The first two packets differ in TCP options (four no-ops against none) and in flags (ACK
    // against PSH+ACK). Neither may reach the flow key, or one connection would split into several
    // flows.
    Parsed a = ParseBytes(Ip4(6, Tcp(40000, 80, 0x10, {1, 1, 1, 1})), in);
    Parsed b = ParseBytes(Ip4(6, Tcp(40000, 80, 0x18)), in);
    // Addresses and ports are swapped. The key is not normalised by direction, so the reply must
    // get a different block.
    Parsed reply = ParseBytes(Ip4(6, Tcp(80, 40000, 0x10), "10.0.0.2", "10.0.0.1"), in);
    ASSERT_EQ(a.Ret, 0);
    EXPECT_EQ(memcmp(&a.Key.FlowKey, &b.Key.FlowKey, QN_FLOW_KEY_LEN), 0);
    EXPECT_NE(memcmp(&a.Key.FlowKey, &reply.Key.FlowKey, QN_FLOW_KEY_LEN), 0);
    // Unused bytes of the block are zero so raw comparison is exact.
    const uint8_t *k = reinterpret_cast<const uint8_t *>(&a.Key.FlowKey);
    for (size_t i = 16; i < 40; i++)
        EXPECT_EQ(k[i], 0) << i;
    EXPECT_EQ(a.Key.InPortType, QN_NETIO_TYPE_LOCAL);
    EXPECT_EQ(a.Key.OutPortType, QN_NETIO_TYPE_WAN);
    EXPECT_EQ(a.Key.OutPortId, 1u);
    EXPECT_EQ(a.Key.L4Offset - a.Key.L3Offset, 20);
}

TEST_F(DatapathKey, IcmpErrorDescribesTheQuotedPacket)
{
    Bytes quoted = Ip4(17, Udp(1000, 7000), "10.0.0.1", "192.0.2.9");
    Bytes err = Ip4(1, Icmp(3, 3, 0, quoted), "192.0.2.9", "10.0.0.1");
    Parsed wan = ParseBytes(err, Input(QN_NETIO_TYPE_WAN, 1));
    ASSERT_EQ(wan.Ret, 0);
    EXPECT_TRUE(QN_DpKeyIsIcmpErr(&wan.Key));
    // Seen from the error's side: the quoted packet's reverse direction.
    EXPECT_EQ(wan.Key.FlowKey.Ip.V4.SrcAddr, Addr4("192.0.2.9"));
    EXPECT_EQ(wan.Key.FlowKey.Ip.V4.DstAddr, Addr4("10.0.0.1"));
    EXPECT_EQ(wan.Key.FlowKey.SrcPort, 7000);
    EXPECT_EQ(wan.Key.FlowKey.DstPort, 1000);
    EXPECT_EQ(wan.Key.FlowKey.Proto, 17);
    // 20 bytes of outer IP header plus 8 of ICMP header.
    EXPECT_EQ(wan.Key.InnerL3Offset, 28);

    // The same bytes from the local port keep the quoted order, so the input port type decides
    // whether the tuple is reversed.
    Parsed local = ParseBytes(err, Input(QN_NETIO_TYPE_LOCAL, 0));
    ASSERT_EQ(local.Ret, 0);
    EXPECT_EQ(local.Key.FlowKey.Ip.V4.SrcAddr, Addr4("10.0.0.1")) << "the local host's error: as it stands";
    EXPECT_EQ(local.Key.FlowKey.SrcPort, 1000);

    // With Allow at 0 the outer message is described instead: protocol 1, type 3 in L4Info and
    // code 3 in IcmpCode.
    Parsed plain = ParseBytes(err, Input(QN_NETIO_TYPE_WAN, 1), 0);
    ASSERT_EQ(plain.Ret, 0);
    EXPECT_FALSE(QN_DpKeyIsIcmpErr(&plain.Key));
    EXPECT_EQ(plain.Key.FlowKey.Proto, 1);
    EXPECT_EQ(plain.Key.L4Info, 3);
    EXPECT_EQ(plain.Key.IcmpCode, 3);

    // An error that quotes another ICMP error is refused, not unwrapped a second time.
    Bytes nested = Ip4(1, Icmp(11, 0, 0, Ip4(1, Icmp(3, 1, 0, quoted))), "192.0.2.9", "10.0.0.1");
    EXPECT_EQ(ParseBytes(nested, Input(QN_NETIO_TYPE_WAN, 1)).Ret, -EINVAL);

    Bytes shortQuoted = Ip4(1,
                            Icmp(3, 3, 0,
                                 [&] {
                                     Bytes q = quoted;
                                     q[0] = 0x43; // header length 12 bytes
                                     return q;
                                 }()),
                            "192.0.2.9", "10.0.0.1");
    EXPECT_EQ(ParseBytes(shortQuoted, Input(QN_NETIO_TYPE_WAN, 1)).Ret, -EINVAL);

    // The kernel quotes as much as fits in 576 bytes: a DNS answer of 1,200 bytes arrives cut,
    // its UDP length still the whole message's. The header alone gives the flow key.
    Bytes answer = Dns(0x7e57, true);
    answer.resize(1200, 0);
    Bytes quotedDns = Ip4(17, Udp(53, 40000, answer), "10.0.0.1", "192.0.2.9");
    // Cut after the headers were built, so 500 bytes from the UDP header on remain while its
    // length field says 1,208. An outer packet with such a mismatch is refused in DnsHeaders; a
    // quoted one must pass.
    quotedDns.resize(520);
    Parsed cut = ParseBytes(Ip4(1, Icmp(3, 4, 0, quotedDns), "192.0.2.9", "10.0.0.1"), Input(QN_NETIO_TYPE_WAN, 1));
    ASSERT_EQ(cut.Ret, 0) << "a quoted DNS message is cut by definition";
    EXPECT_TRUE(QN_DpKeyIsIcmpErr(&cut.Key));
    // The id comes from the quoted answer while the ports are swapped, 53 to 40000 becoming 40000
    // to 53.
    EXPECT_EQ(cut.Key.FlowKey.TransactionId, 0x7e57);
    EXPECT_EQ(cut.Key.FlowKey.SrcPort, 40000);
    EXPECT_EQ(cut.Key.FlowKey.DstPort, 53);

    Bytes quoted6 = Ip6(17, Udp(1000, 7000), "2001:db8::1", "2001:db8::9");
    Parsed v6 =
        ParseBytes(Ip6(58, Icmp(1, 4, 0, quoted6), "2001:db8::9", "2001:db8::1"), Input(QN_NETIO_TYPE_WAN, 1, true));
    ASSERT_EQ(v6.Ret, 0);
    EXPECT_TRUE(QN_DpKeyIsIcmpErr(&v6.Key));
    EXPECT_EQ(v6.Key.FlowKey.SrcPort, 7000);
    EXPECT_EQ(v6.Key.FlowKey.DstPort, 1000);
}

TEST_F(DatapathKey, DnsHeaders)
{
    QN_DP_WORKER_INPUT wan = Input(QN_NETIO_TYPE_WAN, 1);
    Parsed resp = ParseBytes(Ip4(17, Udp(53, 40000, Dns(0xbeef, true))), wan);
    ASSERT_EQ(resp.Ret, 0);
    EXPECT_EQ(resp.Key.FlowKey.TransactionId, 0xbeef);
    EXPECT_TRUE(QN_DpKeyIsDns(&resp.Key));
    EXPECT_EQ(resp.Key.L4Info & QN_DP_KEY_L4_DNS_QR, QN_DP_KEY_L4_DNS_QR);

    EXPECT_EQ(ParseBytes(Ip4(17, Udp(1024, 53, Dns(1, true))), wan).Ret, -EINVAL) << "a response to port 53";

    Parsed query = ParseBytes(Ip4(17, Udp(40000, 53, Dns(7, false))), Input(QN_NETIO_TYPE_LOCAL, 0));
    ASSERT_EQ(query.Ret, 0);
    EXPECT_EQ(query.Key.FlowKey.TransactionId, 7);
    EXPECT_EQ(query.Key.L4Info & QN_DP_KEY_L4_DNS_QR, 0);

    // A response with opcode 2 is not an error: it passes as plain UDP, without an id or the DNS
    // mark.
    Parsed opcode = ParseBytes(Ip4(17, Udp(53, 40000, Dns(9, true, 2))), wan);
    EXPECT_EQ(opcode.Ret, 0);
    EXPECT_EQ(opcode.Key.FlowKey.TransactionId, 0);
    EXPECT_FALSE(QN_DpKeyIsDns(&opcode.Key));

    // A UDP length below the header never wraps into a huge DNS length.
    Bytes bad = Ip4(17, Udp(53, 40000, Dns(3, true)));
    // Offset 24 is the UDP length field, 4 bytes into the header behind the 20-byte IP header.
    // Taking the 8 header bytes from a length of 4 would give 65532 in 16 bits.
    Put16(bad, 24, 4);
    EXPECT_EQ(ParseBytes(bad, wan).Ret, -EINVAL);
    Bytes longer = Ip4(17, Udp(53, 40000, Dns(3, true)));
    Put16(longer, 24, 400);
    EXPECT_EQ(ParseBytes(longer, wan).Ret, -EINVAL) << "UDP length past the data";

    // The response to port 53 that was refused above now parses as plain UDP. The switch outlives
    // this test, so it is turned back on right after the parse.
    QN_SetDpDnsMatchFeature(0);
    Parsed off = ParseBytes(Ip4(17, Udp(1024, 53, Dns(1, true))), wan);
    QN_SetDpDnsMatchFeature(1);
    EXPECT_EQ(off.Ret, 0);
    EXPECT_FALSE(QN_DpKeyIsDns(&off.Key));
}

TEST_F(DatapathKey, OtherEtherTypesAndL2Packets)
{
    QN_DP_WORKER_INPUT arp = Input(QN_MATCH_TYPE_LAN, 1);
    // The bytes are still a valid IPv4 packet, but the parser goes by the input's L3Proto, here
    // ARP in network byte order. It succeeds and leaves addresses and ports at 0.
    arp.L3Proto = htons(0x0806);
    Parsed r = ParseBytes(Ip4(17, Udp(1, 2)), arp);
    EXPECT_EQ(r.Ret, 0);
    EXPECT_EQ(r.Key.FlowKey.Ip.V4.SrcAddr, 0u);
    EXPECT_EQ(r.Key.FlowKey.SrcPort, 0);

    QN_OPAQUE_PACKET *p = Packet(Ip4(17, Udp(1, 2)));
    // The flag has to be set between building and parsing, which ParseBytes does not allow, so the
    // packet is handled by hand and reused for both inputs.
    p->PacketFlags |= QN_PKT_FLAG_INTRANET_L2;
    QN_DP_KEY key;
    memset(&key, 0, sizeof(key));
    QN_DP_WORKER_INPUT wan = Input(QN_NETIO_TYPE_WAN, 1);
    EXPECT_EQ(QN_DpKeyParse(p, &wan, &key, 1), -EINVAL) << "L2 packets only from LAN, physical or C2C";
    // LanId takes the low bits of the port id: 0x10007 comes out as 7.
    QN_DP_WORKER_INPUT lan = Input(QN_MATCH_TYPE_LAN, 0x10007);
    memset(&key, 0, sizeof(key));
    EXPECT_EQ(QN_DpKeyParse(p, &lan, &key, 1), 0);
    EXPECT_EQ(key.FlowKey.MetaFlags, QN_FLOW_KEY_META_PRESENT);
    EXPECT_EQ(key.FlowKey.LanId, 7);
    EXPECT_EQ(key.FlowKey.MetaDir, 0);
    QN_OpaquePacketDestory(p);
}

TEST_F(DatapathKey, PoolsAndCopies)
{
    // The pools must exist before the first allocation below.
    ASSERT_EQ(QN_DpKeyInit(), 0);
    QN_DP_KEY *a = QN_DpKeyZeroAlloc();
    ASSERT_NE(a, nullptr);
    a->FlowKey.SrcPort = 7;
    a->DomainInfo = QN_DpKeyDomainInfoZeroAlloc();
    ASSERT_NE(a->DomainInfo, nullptr);
    strcpy(a->DomainInfo->Domain, "example.org");
    a->IpsetMatched = QN_DpKeyIpsetMatchedZeroAlloc();
    ASSERT_NE(a->IpsetMatched, nullptr);
    a->IpsetMatched->DstIn[0] = 0x5;
    QN_DP_KEY *b = QN_DpKeyZeroAlloc();
    ASSERT_NE(b, nullptr);
    // b starts with no records of its own, so the copy has to allocate both the domain and the
    // ipset record, not just take over a's pointers.
    QN_DpKeyCopy(b, a);
    EXPECT_EQ(b->FlowKey.SrcPort, 7);
    ASSERT_NE(b->DomainInfo, nullptr);
    EXPECT_NE(b->DomainInfo, a->DomainInfo) << "the copy owns its records";
    EXPECT_STREQ(b->DomainInfo->Domain, "example.org");
    ASSERT_NE(b->IpsetMatched, nullptr);
    EXPECT_EQ(b->IpsetMatched->DstIn[0], 0x5u);
    // Both keys go back before QN_DpKeyExit ends the pools. Freeing a null key is allowed and does
    // nothing visible here.
    QN_DpKeyFree(a);
    QN_DpKeyFree(b);
    QN_DpKeyFree(nullptr);
    QN_DpKeyExit();
    EXPECT_EQ(QN_DpKeyZeroAlloc(), nullptr) << "no pool after the stop";
}

} // namespace
