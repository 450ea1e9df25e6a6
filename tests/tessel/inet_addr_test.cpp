#include <gtest/gtest.h>

#include "tessel/include/qn_inet_addr.h"
#include "tests/tessel/test_packet.h"

using qntest::In4;
using qntest::In6;

TEST(InetAddr, Ipv6AddrType)
{
    struct Case {
        const char *addr;
        uint32_t type;
    } cases[] = {
        {"2001:db8::1", 0x0001}, {"ff02::1", 0x0022},         {"ff05::2", 0x0042},      {"ff01::1", 0x0012},
        {"ff0e::1", 0x0002},     {"fe80::1", 0x0021},         {"fec0::1", 0x0041},      {"fd00::1", 0x0001},
        {"::1:0:0:1", 0x0001},   {"::ffff:10.0.0.1", 0x1000}, {"::1:ffff:0:1", 0x0001}, {"::", 0x0000},
        {"::1", 0x0011},         {"::10.0.0.1", 0x0081},
    };
    for (const auto &c : cases) {
        QN_IN6_ADDR a = In6(c.addr);
        EXPECT_EQ(QN_Ipv6AddrType(&a), c.type) << c.addr;
    }
    QN_IN6_ADDR ll = In6("fe80::1"), mc = In6("ff02::1"), g = In6("2001:db8::1");
    EXPECT_TRUE(QN_Ipv6IsLinkLocalAddr(&ll));
    EXPECT_TRUE(QN_Ipv6IsLinkLocalAddr(&mc)) << "link-local multicast scope";
    EXPECT_TRUE(QN_Ipv6IsMulticastAddr(&mc));
    EXPECT_FALSE(QN_Ipv6IsMulticastAddr(&g));
}

TEST(InetAddr, Prefixes)
{
    QN_IN6_ADDR a = In6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), out;
    QN_Ipv6AddrPrefix(&out, &a, 9);
    QN_IN6_ADDR expect9 = In6("ff80::");
    EXPECT_TRUE(QN_Ipv6AddrEqual(&out, &expect9));
    QN_Ipv6AddrPrefix(&out, &a, 0);
    EXPECT_TRUE(QN_Ipv6AddrZero(&out));
    QN_Ipv6AddrPrefix(&out, &a, 128);
    EXPECT_TRUE(QN_Ipv6AddrEqual(&out, &a));

    QN_IN6_ADDR x = In6("2001:db8:1234::1"), y = In6("2001:db8:1235::1");
    EXPECT_TRUE(QN_Ipv6AddrPrefixEqual(&x, &y, 47));
    EXPECT_FALSE(QN_Ipv6AddrPrefixEqual(&x, &y, 48));
    EXPECT_TRUE(QN_Ipv6AddrPrefixEqual(&x, &y, 0));

    QN_BE32 p;
    QN_Ipv4AddrPrefix(&p, In4("192.168.77.200"), 20);
    EXPECT_EQ(p, In4("192.168.64.0"));
    QN_Ipv4AddrPrefix(&p, In4("192.168.77.200"), 0);
    EXPECT_EQ(p, 0u);
    QN_Ipv4AddrPrefix(&p, In4("192.168.77.200"), 32);
    EXPECT_EQ(p, In4("192.168.77.200"));
    EXPECT_TRUE(QN_Ipv4AddrPrefixEqual(In4("10.1.2.3"), In4("10.1.200.1"), 16));
    EXPECT_FALSE(QN_Ipv4AddrPrefixEqual(In4("10.1.2.3"), In4("10.1.200.1"), 17));
    EXPECT_TRUE(QN_Ipv4AddrPrefixEqual(In4("1.1.1.1"), In4("2.2.2.2"), 0));
}

TEST(InetAddr, ArithmeticCarriesAcrossBytes)
{
    QN_IN6_ADDR a = In6("2001:db8::ffff:ffff"), one = In6("::1"), sum, diff;
    QN_Ipv6AddrAdd(&sum, &a, &one);
    QN_IN6_ADDR expect = In6("2001:db8::1:0:0");
    EXPECT_TRUE(QN_Ipv6AddrEqual(&sum, &expect));
    QN_Ipv6AddrSubtract(&diff, &sum, &one);
    EXPECT_TRUE(QN_Ipv6AddrEqual(&diff, &a));

    QN_IN6_ADDR all = In6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), zero = {};
    QN_Ipv6AddrAdd(&sum, &all, &one);
    EXPECT_TRUE(QN_Ipv6AddrZero(&sum)) << "carry out of the top is dropped";
    QN_Ipv6AddrSubtract(&diff, &zero, &one);
    EXPECT_TRUE(QN_Ipv6AddrEqual(&diff, &all)) << "borrow out of the top is dropped";
}

TEST(InetAddr, CompareAndZero)
{
    QN_INET_ADDR a = {}, b = {};
    EXPECT_TRUE(QN_IsInetAddrZero(&a));
    a.In6 = In6("::2");
    b.In6 = In6("::10");
    EXPECT_LT(QN_InetAddrCmp(&a, &b), 0);
    EXPECT_GT(QN_Ipv6AddrCmp(&b.In6, &a.In6), 0);
    QN_Ipv6AddrCopy(&b.In6, &a.In6);
    EXPECT_EQ(QN_InetAddrCmp(&a, &b), 0);
    QN_BZeroInetAddr(&a);
    EXPECT_TRUE(QN_IsInetAddrZero(&a));
}
