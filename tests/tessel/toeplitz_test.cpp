/*
 * Checks the Toeplitz hash functions in three ways: against published vectors, against each other
 * and for symmetry between the two directions of a flow. The bitwise QN_ToeplitzHashWithKey is
 * first pinned to known results with the published key. It then serves as the reference for the
 * fixed-key QN_ToeplitzHash and for the tuple functions, whose input bytes the last test builds by
 * hand. Random inputs come from generators with fixed seeds, so a failing run repeats with the
 * same data.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <vector>

#include "tests/tessel/test_packet.h"
#include "tessel/common/toeplitz.h"

using qntest::In4;
using qntest::In6;

namespace {

// The key of the hash verification table in Microsoft's Receive Side Scaling (RSS) documentation for NDIS.
const uint8_t kMsKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                            0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                            0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// Joins source address, destination address and, if asked, both ports into one hash input: 8 or 12
// bytes for IPv4, 32 or 36 for IPv6. Addresses are copied as they lie in memory, so they must
// already be in network order, while ports are taken as host numbers.
std::vector<uint8_t> Input(const void *src, const void *dst, size_t addrLen, uint16_t sport, uint16_t dport,
                           bool withPorts)
{
    std::vector<uint8_t> in((const uint8_t *)src, (const uint8_t *)src + addrLen);
    in.insert(in.end(), (const uint8_t *)dst, (const uint8_t *)dst + addrLen);
    if (withPorts) {
        // Shifting puts the high byte first on a host of either byte order: 2794 is 0x0aea and
        // becomes 0x0a, 0xea.
        in.push_back((uint8_t)(sport >> 8));
        in.push_back((uint8_t)sport);
        in.push_back((uint8_t)(dport >> 8));
        in.push_back((uint8_t)dport);
    }
    return in;
}

} // namespace

TEST(Toeplitz, PublishedIpv4VerificationVectors)
{
    // The rows give the destination before the source, the reverse of the order in which Input
    // lays them out. The rows are filled by position, so a swapped pair would still compile and
    // only show as a wrong hash.
    struct Case {
        const char *dst;
        uint16_t dport;
        const char *src;
        uint16_t sport;
        uint32_t addrOnly;
        uint32_t withPorts;
    } cases[] = {
        {"161.142.100.80", 1766, "66.9.149.187", 2794, 0x323e8fc2, 0x51ccc178},
        {"65.69.140.83", 4739, "199.92.111.2", 14230, 0xd718262a, 0xc626b0ea},
        {"12.22.207.184", 38024, "24.19.198.95", 12898, 0xd2d0a5de, 0x5c2b394a},
        {"209.142.163.6", 2217, "38.27.205.30", 48228, 0x82989176, 0xafc7327f},
        {"202.188.127.2", 1303, "153.39.163.191", 44251, 0x5d1809c5, 0x10e828a2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        QN_BE32 s = In4(c.src), d = In4(c.dst);
        auto a = Input(&s, &d, 4, c.sport, c.dport, false);
        auto p = Input(&s, &d, 4, c.sport, c.dport, true);
        EXPECT_EQ(QN_ToeplitzHashWithKey(kMsKey, 40, a.data(), (uint32_t)a.size()), c.addrOnly);
        EXPECT_EQ(QN_ToeplitzHashWithKey(kMsKey, 40, p.data(), (uint32_t)p.size()), c.withPorts);
    }
}

TEST(Toeplitz, PublishedIpv6VerificationVectors)
{
    struct Case {
        const char *dst;
        uint16_t dport;
        const char *src;
        uint16_t sport;
        uint32_t addrOnly;
        uint32_t withPorts;
    } cases[] = {
        {"3ffe:2501:200:3::1", 1766, "3ffe:2501:200:1fff::7", 2794, 0x2cc18cd5, 0x40207d3d},
        {"ff02::1", 4739, "3ffe:501:8::260:97ff:fe40:efab", 14230, 0x0f0c461c, 0xdde51bbf},
        {"fe80::200:f8ff:fe21:67cf", 38024, "3ffe:1900:4545:3:200:f8ff:fe21:67cf", 44251, 0x4b61e985, 0x02d1feef},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        // These addresses are 16 bytes long, so the same key is now run over 32 and 36 bytes, much
        // further along its 40 bytes than the IPv4 cases reach.
        QN_IN6_ADDR s = In6(c.src), d = In6(c.dst);
        auto a = Input(&s, &d, 16, c.sport, c.dport, false);
        auto p = Input(&s, &d, 16, c.sport, c.dport, true);
        EXPECT_EQ(QN_ToeplitzHashWithKey(kMsKey, 40, a.data(), (uint32_t)a.size()), c.addrOnly);
        EXPECT_EQ(QN_ToeplitzHashWithKey(kMsKey, 40, p.data(), (uint32_t)p.size()), c.withPorts);
    }
}

TEST(Toeplitz, TableMatchesBitwiseHashWithSystemKey)
{
    std::mt19937 rng(11);
    // 37 is the longest tuple input used here: two 16-byte addresses, one protocol byte and four
    // port bytes. Starting at 0 covers the empty input too, and the lengths between catch a slip
    // at any single byte position.
    for (uint32_t len = 0; len <= 37; len++) {
        for (int round = 0; round < 20; round++) {
            std::vector<uint8_t> in(len);
            for (auto &b : in)
                b = (uint8_t)rng();
            ASSERT_EQ(QN_ToeplitzHash(in.data(), len),
                      QN_ToeplitzHashWithKey(g_QnToeplitzSymmetricKey, QN_TOEPLITZ_KEY_LEN, in.data(), len))
                << "length " << len;
        }
    }
    // The 37-byte input reaches one byte past the 40-byte key: the pattern continues.
    std::vector<uint8_t> key42;
    // Input bit n selects the 32 key bits that start at bit n. The last of 296 input bits is
    // number 295, so its window ends at key bit 326, inside byte 40 counted from 0. That takes 41
    // key bytes, and 21 whole pairs give 42.
    for (int i = 0; i < 21; i++) {
        key42.push_back(0x6d);
        key42.push_back(0x5a);
    }
    // A window counts only where the input bit is set, so all ones bring every window into the
    // result, including those that run past byte 39.
    std::vector<uint8_t> ones(37, 0xff);
    EXPECT_EQ(QN_ToeplitzHash(ones.data(), 37), QN_ToeplitzHashWithKey(key42.data(), 42, ones.data(), 37));
}

TEST(Toeplitz, AllZeroInputHashesToZero)
{
    // The hash is the XOR of the key windows chosen by set input bits. With no bit set nothing is
    // mixed in, whatever the key.
    QN_IN6_ADDR zero = {};
    EXPECT_EQ(QN_DoCalcToeplitzHashIPv4(0, 0, 0, 0), 0u);
    EXPECT_EQ(QN_DoCalcToeplitzHashBy5TupleIPv6(&zero, &zero, 0, 0, 0), 0u);
}

TEST(Toeplitz, BothDirectionsOfAFlowHashAlike)
{
    // Symmetry rests on the key repeating every 16 bits: fields that trade places an even number
    // of bytes apart meet the same windows. The protocol byte moves the ports to an odd offset but
    // leaves them two bytes apart, so the five-field hash is symmetric as well.
    QN_BE32 a = In4("10.0.0.1"), b = In4("10.0.0.2");
    uint16_t pa = htons(1000), pb = htons(80);
    EXPECT_EQ(QN_DoCalcToeplitzHashIPv4(a, b, pa, pb), QN_DoCalcToeplitzHashIPv4(b, a, pb, pa));
    EXPECT_EQ(QN_DoCalcToeplitzHashBy5TupleIPv4(a, b, 6, pa, pb), QN_DoCalcToeplitzHashBy5TupleIPv4(b, a, 6, pb, pa));
    // Equality alone would also hold for a constant result. Ports 80 and 81 differ in one bit, so
    // exactly one key window must change the hash.
    EXPECT_NE(QN_DoCalcToeplitzHashIPv4(a, b, pa, pb), QN_DoCalcToeplitzHashIPv4(a, b, pa, htons(81)));

    QN_IN6_ADDR x = In6("2001:db8::10"), y = In6("fe80::1:2:3:4");
    EXPECT_EQ(QN_DoCalcToeplitzHashIPv6(&x, &y, pa, pb), QN_DoCalcToeplitzHashIPv6(&y, &x, pb, pa));
    EXPECT_EQ(QN_DoCalcToeplitzHashBy5TupleIPv6(&x, &y, 17, pa, pb),
              QN_DoCalcToeplitzHashBy5TupleIPv6(&y, &x, 17, pb, pa));

    std::mt19937 rng(5);
    for (int i = 0; i < 200; i++) {
        QN_5TUPLE t = {};
        t.IpType = (i % 2) ? QN_IN_ADDR_TYPE_IPV6 : QN_IN_ADDR_TYPE_IPV4;
        for (int w = 0; w < 4; w++) {
            // For IPv4 only the first address word is filled and the other three stay zero.
            t.SrcIp.All[w] = (t.IpType == QN_IN_ADDR_TYPE_IPV6 || w == 0) ? rng() : 0;
            t.DstIp.All[w] = (t.IpType == QN_IN_ADDR_TYPE_IPV6 || w == 0) ? rng() : 0;
        }
        t.SrcPort = (uint16_t)rng();
        t.DstPort = (uint16_t)rng();
        t.Proto = (uint8_t)rng();
        QN_5TUPLE r = t;
        std::swap(r.SrcIp, r.DstIp);
        std::swap(r.SrcPort, r.DstPort);
        ASSERT_EQ(QN_DoCalcToeplitzHashBy4Tuple(&t), QN_DoCalcToeplitzHashBy4Tuple(&r));
        ASSERT_EQ(QN_DoCalcToeplitzHashBy5Tuple(&t), QN_DoCalcToeplitzHashBy5Tuple(&r));
    }
}

TEST(Toeplitz, TupleSelectorsLayTheBytesOut)
{
    QN_5TUPLE t = {};
    t.SrcIp.Ip = In4("192.0.2.7");
    t.DstIp.Ip = In4("198.51.100.9");
    t.SrcPort = 53;
    t.DstPort = 40000;
    t.Proto = 17;
    t.IpType = QN_IN_ADDR_TYPE_IPV4;
    // Both pointers look into t itself, so the IPv4 bytes have to be copied out before the IPv6
    // addresses overwrite them below.
    const uint8_t *s = (const uint8_t *)&t.SrcIp, *d = (const uint8_t *)&t.DstIp;

    // Four fields: ports in network order.
    std::vector<uint8_t> four(s, s + 4);
    four.insert(four.end(), d, d + 4);
    // Port 53 is 0x0035 and port 40000 is 0x9c40, which with two 4-byte addresses makes 12 bytes.
    four.insert(four.end(), {0x00, 0x35, 0x9c, 0x40});
    EXPECT_EQ(QN_DoCalcToeplitzHashBy4Tuple(&t), QN_ToeplitzHashWithKey(g_QnToeplitzSymmetricKey, 40, four.data(), 12));

    // IPv4 five fields: ports as stored, so port 53 is the bytes 0x35 0x00 on this host.
    std::vector<uint8_t> five(s, s + 4);
    five.insert(five.end(), d, d + 4);
    five.push_back(17);
    uint16_t sp = t.SrcPort, dp = t.DstPort;
    five.insert(five.end(), (const uint8_t *)&sp, (const uint8_t *)&sp + 2);
    five.insert(five.end(), (const uint8_t *)&dp, (const uint8_t *)&dp + 2);
    EXPECT_EQ(QN_DoCalcToeplitzHashBy5Tuple(&t), QN_ToeplitzHashWithKey(g_QnToeplitzSymmetricKey, 40, five.data(), 13));

    // IPv6 five fields: ports in network order.
    t.IpType = QN_IN_ADDR_TYPE_IPV6;
    // Ports and protocol carry over from the IPv4 part; only the type and the addresses change.
    t.SrcIp.In6 = In6("2001:db8::53");
    t.DstIp.In6 = In6("2001:db8::1");
    std::vector<uint8_t> six((const uint8_t *)&t.SrcIp, (const uint8_t *)&t.SrcIp + 16);
    six.insert(six.end(), (const uint8_t *)&t.DstIp, (const uint8_t *)&t.DstIp + 16);
    six.insert(six.end(), {17, 0x00, 0x35, 0x9c, 0x40});
    EXPECT_EQ(QN_DoCalcToeplitzHashBy5Tuple(&t), QN_ToeplitzHashWithKey(g_QnToeplitzSymmetricKey, 40, six.data(), 37));
}
