#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "tessel/common/checksum.h"
#include "tests/tessel/test_packet.h"

using qntest::TestPacket;

namespace {

// Independent reference: one's-complement sum of big-endian 16-bit words (RFC 1071).
uint32_t RefSum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += (uint32_t)p[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// The 16-bit value as it lies in memory, read in network order.
uint16_t Wire16(uint16_t stored)
{
    uint8_t b[2];
    memcpy(b, &stored, 2);
    return (uint16_t)(b[0] << 8 | b[1]);
}

uint16_t Rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// A transport checksum verifies when the pseudo-header plus the segment sums to 0xffff.
bool TransportV4Verifies(const uint8_t *ip)
{
    size_t ihl = (size_t)(ip[0] & 0x0f) * 4;
    size_t total = Rd16(ip + 2);
    uint32_t s = RefSum(ip + 12, 8);
    s = RefSum(nullptr, 0, s + ip[9] + (uint32_t)(total - ihl));
    return RefSum(ip + ihl, total - ihl, s) == 0xffff;
}

bool TransportV6Verifies(const uint8_t *ip, uint8_t proto)
{
    size_t len = Rd16(ip + 4);
    uint32_t s = RefSum(ip + 8, 32);
    s = RefSum(nullptr, 0, s + proto + (uint32_t)len);
    return RefSum(ip + 40, len, s) == 0xffff;
}

bool IpHeaderVerifies(const uint8_t *ip)
{
    return RefSum(ip, (size_t)(ip[0] & 0x0f) * 4) == 0xffff;
}

} // namespace

TEST(Checksum, Rfc1071Example)
{
    const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The sum and the checksum lie in memory in network order on any host.
    QN_WSUM partial = QN_CsumPartial(bytes, sizeof(bytes), 0);
    uint16_t folded16 = (uint16_t)((partial & 0xffff) + (partial >> 16));
    EXPECT_EQ(Wire16(folded16), 0xddf2);
    EXPECT_EQ(Wire16(QN_CsumFold(partial)), 0x220d);
}

TEST(Checksum, PartialSumMatchesReferenceForAnyLengthAndAlignment)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(2100);
    for (auto &b : buf)
        b = (uint8_t)rng();
    for (size_t start : {0u, 1u, 2u, 3u, 5u}) {
        for (size_t len : {0u, 1u, 2u, 3u, 7u, 15u, 16u, 17u, 63u, 1499u, 1500u, 2047u}) {
            uint16_t expect = (uint16_t)~RefSum(buf.data() + start, len);
            QN_SUM16 got = QN_CsumFold(QN_CsumPartial(buf.data() + start, (int)len, 0));
            EXPECT_EQ(Wire16(got), expect) << "start " << start << " len " << len;
        }
    }
}

TEST(Checksum, PartialSumsChainAcrossPieces)
{
    std::vector<uint8_t> buf(1000);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i * 37 + 11);
    QN_WSUM whole = QN_CsumPartial(buf.data(), 1000, 0);
    // Splitting at even offsets keeps the word boundaries.
    QN_WSUM chained = QN_CsumPartial(buf.data() + 600, 400, QN_CsumPartial(buf.data(), 600, 0));
    EXPECT_EQ(QN_CsumFold(whole), QN_CsumFold(chained));
}

TEST(Checksum, AllOnesDataDoesNotOverflow)
{
    std::vector<uint8_t> buf(65535, 0xff);
    EXPECT_EQ(Wire16(QN_CsumFold(QN_CsumPartial(buf.data(), (int)buf.size(), 0))),
              (uint16_t)~RefSum(buf.data(), buf.size()));
}

TEST(Checksum, Crc32MatchesZlib)
{
    const char *check = "123456789";
    EXPECT_EQ(~QN_Crc32(0xffffffffU, check, 9), 0xcbf43926U);
    EXPECT_EQ(~QN_Crc32(0xffffffffU, check, 9), (uint32_t)crc32(0, (const Bytef *)check, 9));

    std::mt19937 rng(3);
    std::vector<uint8_t> buf(4096);
    for (auto &b : buf)
        b = (uint8_t)rng();
    for (size_t len : {0u, 1u, 56u, 1500u, 4096u})
        EXPECT_EQ(~QN_Crc32(0xffffffffU, buf.data(), len), (uint32_t)crc32(0, buf.data(), (uInt)len)) << len;
    // The register carries over between calls.
    uint32_t reg = QN_Crc32(0xffffffffU, buf.data(), 1000);
    reg = QN_Crc32(reg, buf.data() + 1000, 3096);
    EXPECT_EQ(~reg, (uint32_t)crc32(0, buf.data(), 4096));
    EXPECT_EQ(crc32table_le[1], 0x77073096U);
}

TEST(Checksum, PseudoHeaderSumsMatchReference)
{
    TestPacket v4 = TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(40000, 443, "hello world"));
    auto *ip = (QN_IP4_HEADER *)v4.L3();
    auto *tcp = (QN_TCP_HEADER *)v4.L4();
    QN_TcpV4SendCheck(v4.Pkt(), tcp, 31, ip->SrcAddr, ip->DstAddr, FALSE);
    EXPECT_TRUE(TransportV4Verifies(v4.L3()));

    TestPacket v6 = TestPacket::Ipv6(QN_IPPROTO_UDP, qntest::Udp(5353, 53, "query"));
    auto *ip6 = (QN_IP6_HEADER *)v6.L3();
    QN_UdpV6SendCheck(v6.Pkt(), (QN_UDP_HEADER *)v6.L4(), 13, QN_Ip6HdrSrcAddr(ip6), QN_Ip6HdrDstAddr(ip6), FALSE,
                      FALSE);
    EXPECT_TRUE(TransportV6Verifies(v6.L3(), QN_IPPROTO_UDP));
}

TEST(Checksum, UdpV4WritesAllOnesForComputedZero)
{
    // Choose the last two payload bytes so that the datagram's sum comes out as 0xffff,
    // which makes the computed checksum 0.
    TestPacket p = TestPacket::Ipv4(QN_IPPROTO_UDP, qntest::Udp(1000, 2000, std::string("ab\0\0", 4)));
    uint8_t *ip = p.L3();
    uint8_t *udp = p.L4();
    uint32_t s = RefSum(ip + 12, 8);
    s = RefSum(nullptr, 0, s + QN_IPPROTO_UDP + 12);
    s = RefSum(udp, 12, s);
    uint16_t fill = (uint16_t)(0xffff - s);
    udp[10] = (uint8_t)(fill >> 8);
    udp[11] = (uint8_t)fill;
    ASSERT_EQ(RefSum(udp, 12, RefSum(nullptr, 0, RefSum(ip + 12, 8) + QN_IPPROTO_UDP + 12)), 0xffffU);

    auto *iph = (QN_IP4_HEADER *)ip;
    EXPECT_EQ(QN_UdpV4SendCheck(p.Pkt(), (QN_UDP_HEADER *)udp, 12, iph->SrcAddr, iph->DstAddr, FALSE, FALSE), 0);
    EXPECT_EQ(Rd16(udp + 6), 0xffff);
    EXPECT_TRUE(TransportV4Verifies(ip));
}

TEST(Checksum, UdpV4LengthMismatchLeavesNoChecksum)
{
    TestPacket p = TestPacket::Ipv4(QN_IPPROTO_UDP, qntest::Udp(1000, 2000, "payload"));
    auto *ip = (QN_IP4_HEADER *)p.L3();
    auto *udp = (QN_UDP_HEADER *)p.L4();
    udp->Checksum = 0x1234;
    EXPECT_EQ(QN_UdpV4SendCheck(p.Pkt(), udp, 14, ip->SrcAddr, ip->DstAddr, FALSE, FALSE), QN_ERR_UDP_LEN_MISMATCH);
    EXPECT_EQ(udp->Checksum, 0);
    udp->Checksum = 0x1234;
    EXPECT_EQ(QN_UdpV4SendCheck(p.Pkt(), udp, 15, ip->SrcAddr, ip->DstAddr, TRUE, FALSE), 0);
    EXPECT_EQ(udp->Checksum, 0);
}

TEST(Checksum, TxCsumCalcCompletesEveryIpv4Checksum)
{
    struct Case {
        const char *name;
        uint8_t proto;
        std::vector<uint8_t> l4;
        size_t csumOffset;
    } cases[] = {
        {"tcp", QN_IPPROTO_TCP, qntest::Tcp(1234, 80, "GET / HTTP/1.0\r\n\r\n"), 16},
        {"udp", QN_IPPROTO_UDP, qntest::Udp(1234, 53, "odd-length!"), 6},
        {"icmp", QN_IPPROTO_ICMP, qntest::Icmp(8, "ping data"), 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestPacket p = TestPacket::Ipv4(c.proto, c.l4);
        p.L4()[c.csumOffset] = 0xde; // stale checksum
        p.L4()[c.csumOffset + 1] = 0xad;
        p.L3()[10] = 0xbe;
        QN_TxCsumCalc(p.Pkt());
        EXPECT_TRUE(IpHeaderVerifies(p.L3()));
        if (c.proto == QN_IPPROTO_ICMP)
            EXPECT_EQ(RefSum(p.L4(), c.l4.size()), 0xffffU);
        else
            EXPECT_TRUE(TransportV4Verifies(p.L3()));
    }
}

TEST(Checksum, TxCsumCalcKeepsUdpWithoutChecksum)
{
    TestPacket p = TestPacket::Ipv4(QN_IPPROTO_UDP, qntest::Udp(1234, 53, "no checksum"));
    QN_TxCsumCalc(p.Pkt());
    EXPECT_EQ(Rd16(p.L4() + 6), 0);
    EXPECT_TRUE(IpHeaderVerifies(p.L3()));
}

TEST(Checksum, TxCsumCalcCompletesIpv6Transports)
{
    struct Case {
        const char *name;
        uint8_t proto;
        std::vector<uint8_t> l4;
        size_t csumOffset;
    } cases[] = {
        {"tcp", QN_IPPROTO_TCP, qntest::Tcp(1234, 443, "tls"), 16},
        {"udp", QN_IPPROTO_UDP, qntest::Udp(1234, 53, "dns"), 6},
        {"icmpv6", QN_IPPROTO_ICMPV6, qntest::Icmp(128, "echo"), 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestPacket p = TestPacket::Ipv6(c.proto, c.l4);
        p.L4()[c.csumOffset] = 0x55;
        QN_TxCsumCalc(p.Pkt());
        EXPECT_TRUE(TransportV6Verifies(p.L3(), c.proto));
    }
}

TEST(Checksum, FragmentsGetHeaderChecksumOnly)
{
    // First fragment (more-fragments set) and a later fragment (offset set) of a TCP packet.
    for (uint16_t fragOfs : {(uint16_t)QN_IP4_FRAG_MF, (uint16_t)0x0010}) {
        SCOPED_TRACE(fragOfs);
        TestPacket p =
            TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(1, 2, "partial"), "192.0.2.1", "192.0.2.2", fragOfs);
        std::vector<uint8_t> l4Before(p.L4(), p.L4() + 27);
        QN_TxCsumCalc(p.Pkt());
        EXPECT_TRUE(IpHeaderVerifies(p.L3()));
        EXPECT_EQ(std::vector<uint8_t>(p.L4(), p.L4() + 27), l4Before) << "fragment payload must not change";

        TestPacket q =
            TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(1, 2, "partial"), "192.0.2.1", "192.0.2.2", fragOfs);
        q.Pkt()->Flags = QN_TRANSIT_FLAG_CHKSUM_IP | QN_TRANSIT_FLAG_CHKSUM_TCP | QN_TRANSIT_FLAG_W2L;
        QN_TxCsumCalcWithTransitFlag(q.Pkt());
        EXPECT_TRUE(IpHeaderVerifies(q.L3()));
        EXPECT_EQ(std::vector<uint8_t>(q.L4(), q.L4() + 27), l4Before);
        EXPECT_EQ(q.Pkt()->Flags, QN_TRANSIT_FLAG_W2L);
    }
}

TEST(Checksum, TransitFlagsSelectWhatIsCompleted)
{
    TestPacket tcp = TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(1, 2, "x"));
    tcp.Pkt()->Flags = QN_TRANSIT_FLAG_CHKSUM_TCP;
    QN_TxCsumCalcWithTransitFlag(tcp.Pkt());
    EXPECT_TRUE(TransportV4Verifies(tcp.L3()));
    EXPECT_FALSE(IpHeaderVerifies(tcp.L3())) << "IP checksum was not asked for";
    EXPECT_EQ(tcp.Pkt()->Flags, 0);

    TestPacket udp = TestPacket::Ipv4(QN_IPPROTO_UDP, qntest::Udp(1, 2, "x"));
    udp.L4()[6] = 0x11;
    udp.Pkt()->Flags = QN_TRANSIT_FLAG_CHKSUM_IP; // UDP not asked for
    QN_TxCsumCalcWithTransitFlag(udp.Pkt());
    EXPECT_TRUE(IpHeaderVerifies(udp.L3()));
    EXPECT_EQ(udp.L4()[6], 0x11);
    EXPECT_EQ(udp.Pkt()->Flags, 0);

    TestPacket icmp = TestPacket::Ipv4(QN_IPPROTO_ICMP, qntest::Icmp(8, "x"));
    QN_TxCsumCalcWithTransitFlag(icmp.Pkt()); // ICMP whatever the flags
    EXPECT_EQ(RefSum(icmp.L4(), 9), 0xffffU);

    TestPacket icmp6 = TestPacket::Ipv6(QN_IPPROTO_ICMPV6, qntest::Icmp(128, "x"));
    icmp6.Pkt()->Flags = QN_TRANSIT_FLAG_CHKSUM_ICMP6 | QN_TRANSIT_FLAG_FIXED;
    QN_TxCsumCalcWithTransitFlag(icmp6.Pkt());
    EXPECT_TRUE(TransportV6Verifies(icmp6.L3(), QN_IPPROTO_ICMPV6));
    EXPECT_EQ(icmp6.Pkt()->Flags, QN_TRANSIT_FLAG_FIXED);
}

// A packet whose transport sum was partial (marked QN_PKT_FLAG_NEEDSUM: the output asks the
// kernel to complete it) and that the completion computes in full is partial no longer: the
// kernel, asked again, would sum over a finished checksum. A completion that leaves the
// transport sum alone (not asked for it, or a fragment) keeps the mark.
TEST(Checksum, TransitCompletionOfAPartialSumLeavesItComplete)
{
    struct Case {
        const char *Name;
        bool V6;
        uint8_t Proto;
        uint16_t Flags;
        uint16_t FragOfs;
        bool StaysPartial;
    } cases[] = {
        {"TCP computed", false, QN_IPPROTO_TCP, QN_TRANSIT_FLAG_CHKSUM_TCP | QN_TRANSIT_FLAG_CHKSUM_IP, 0, false},
        {"UDP computed", false, QN_IPPROTO_UDP, QN_TRANSIT_FLAG_CHKSUM_UDP, 0, false},
        {"IPv6 TCP computed", true, QN_IPPROTO_TCP, QN_TRANSIT_FLAG_CHKSUM_TCP, 0, false},
        {"IPv6 UDP computed", true, QN_IPPROTO_UDP, QN_TRANSIT_FLAG_CHKSUM_UDP, 0, false},
        {"only the IP header asked for", false, QN_IPPROTO_TCP, QN_TRANSIT_FLAG_CHKSUM_IP, 0, true},
        {"nothing asked for", true, QN_IPPROTO_UDP, 0, 0, true},
        {"a fragment", false, QN_IPPROTO_TCP, QN_TRANSIT_FLAG_CHKSUM_TCP, (uint16_t)QN_IP4_FRAG_MF, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> l4 =
            c.Proto == QN_IPPROTO_TCP ? qntest::Tcp(1234, 80, "some data") : qntest::Udp(1234, 53, "some data");
        TestPacket p =
            c.V6 ? TestPacket::Ipv6(c.Proto, l4) : TestPacket::Ipv4(c.Proto, l4, "192.0.2.1", "192.0.2.2", c.FragOfs);
        const size_t field = c.Proto == QN_IPPROTO_TCP ? 16 : 6;
        p.L4()[field] = 0x12; // the pseudo-header sum a sender would leave; any value will do here
        p.L4()[field + 1] = 0x34;
        p.Pkt()->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
        p.Pkt()->Flags = c.Flags;
        QN_TxCsumCalcWithTransitFlag(p.Pkt());
        EXPECT_EQ(c.StaysPartial, (p.Pkt()->PacketFlags & QN_PKT_FLAG_NEEDSUM) != 0);
        if (!c.StaysPartial) {
            EXPECT_TRUE(c.V6 ? TransportV6Verifies(p.L3(), c.Proto) : TransportV4Verifies(p.L3()));
        }
    }
}

TEST(Checksum, CompletionIgnoresLengthsBeyondThePacket)
{
    // A total length larger than the data must not make the completion read or write past it.
    TestPacket p = TestPacket::Ipv4(QN_IPPROTO_UDP, qntest::Udp(1, 2, "short"));
    p.L3()[2] = 0x05; // total length 1300
    p.L3()[3] = 0x14;
    p.L4()[6] = 0x77;
    QN_TxCsumCalc(p.Pkt());
    EXPECT_EQ(p.L4()[6], 0x77);

    TestPacket q = TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(1, 2, "x"));
    q.L3()[0] = 0x4f; // header length 60 > total length
    QN_TxCsumCalc(q.Pkt());

    TestPacket noL3 = TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(1, 2, "x"));
    noL3.Pkt()->L2Len = (uint16_t)(noL3.Env()->L3Offset - noL3.Env()->L2Offset);
    noL3.L3()[10] = 0xaa;
    QN_TxCsumCalc(noL3.Pkt());
    EXPECT_EQ(noL3.L3()[10], 0xaa) << "a packet without an L3 part is left alone";
}
