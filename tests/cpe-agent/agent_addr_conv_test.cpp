// Address conversions between controller messages, records and text.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_addr_conv.h"

namespace {

uint32_t Ip(const char *Text)
{
    return ntohl(inet_addr(Text));
}

TEST(AddrConv, NumbersToText)
{
    char buf[64];
    ASSERT_EQ(QN_IPNum2IPStr(Ip("10.1.2.3"), 0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.1.2.3") << "no prefix for mask 0";
    ASSERT_EQ(QN_IPNum2IPStr(Ip("10.1.2.3"), 24, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.1.2.3/24");
    // 33 is one more than the longest IPv4 prefix, so the call refuses it instead of printing it.
    EXPECT_EQ(QN_IPNum2IPStr(1, 33, buf, sizeof(buf)), -EINVAL);
    ASSERT_EQ(QN_IPNum2DotIPStrWithMask(Ip("10.1.2.3"), 0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.1.2.3/0");
    // Eight bytes hold seven characters and the terminator, so the text stops after "192.168" and
    // the call still returns 0. The IPv6 form differs: it reports a buffer that is too small.
    ASSERT_EQ(QN_IPNum2IPStr(Ip("192.168.100.200"), 32, buf, 8), 0);
    EXPECT_STREQ(buf, "192.168") << "cut and terminated";

    QN_IN6_ADDR zero = {};
    ASSERT_EQ(QN_Ipv6AddrToStringWithMask(&zero, 0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "::/0");
    QN_IN6_ADDR a;
    inet_pton(AF_INET6, "2001:db8::1", &a);
    ASSERT_EQ(QN_Ipv6AddrToStringWithMask(&a, 64, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2001:db8::1/64");
    // "2001:db8::1/64" needs 14 characters and a terminator; with 10 bytes the result is an error,
    // not a shortened address.
    EXPECT_EQ(QN_Ipv6AddrToStringWithMask(&a, 64, buf, 10), -EOVERFLOW);

    QN_CONF_IP_MASK m = {};
    m.IpType = 0;
    m.Ip = Ip("10.0.0.0");
    m.Mask = 8;
    ASSERT_EQ(QN_IpMaskToStr(&m, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.0.0.0/8");

    ASSERT_EQ(QN_IPNetmaskStr2CidrStr("10.0.0.1", "255.255.255.0", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.0.0.1/24");
    ASSERT_EQ(QN_IPNetmaskStr2CidrStr("10.0.0.1", "255.0.255.0", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.0.0.1/8");
    // A mask without a leading one bit is refused just like text that is no mask, so this call
    // never yields /0.
    EXPECT_EQ(QN_IPNetmaskStr2CidrStr("10.0.0.1", "0.0.0.0", buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(QN_IPNetmaskStr2CidrStr("10.0.0.1", "mask", buf, sizeof(buf)), -EINVAL);
}

TEST(AddrConv, TextToNumbers)
{
    struct {
        const char *Text;
        uint32_t Ip;
        uint8_t Mask;
    } rows[] = {{"10.1.2.3/24", Ip("10.1.2.3"), 24}, {"10.1.2.3", Ip("10.1.2.3"), 32}, {"0.0.0.0", 0, 0}};
    for (const auto &r : rows) {
        uint32_t ip = 1;
        uint8_t mask = 1;
        QN_GetIPNumByIPStr(&ip, &mask, r.Text, strlen(r.Text));
        EXPECT_EQ(ip, r.Ip) << r.Text;
        EXPECT_EQ(mask, r.Mask) << r.Text;
    }
    uint32_t ip = 7;
    uint8_t mask = 7;
    // Text that is no address leaves both outputs as they were, so a caller has to preset them to
    // notice it.
    QN_GetIPNumByIPStr(&ip, &mask, "host.name", 9);
    EXPECT_EQ(ip, 7U);
    EXPECT_EQ(mask, 7);
    QN_IN6_ADDR a;
    QN_GetIpv6AddrByIpv6Str(&a, &mask, "fd00::1", 7);
    EXPECT_EQ(mask, 128);
    QN_GetIpv6AddrByIpv6Str(&a, &mask, "fd00::/48", 9);
    EXPECT_EQ(mask, 48);
    QN_GetIpv6AddrByIpv6Str(&a, &mask, "::", 2);
    EXPECT_EQ(mask, 0);
}

TEST(AddrConv, ProtobufAddresses)
{
    uint8_t four[4] = {1, 2, 3, 4};
    ProtobufCBinaryData v = {4, four};
    QN_IN6_ADDR a;
    // The fill pattern shows which bytes the four-byte value reaches.
    memset(&a, 0xaa, sizeof(a));
    ASSERT_EQ(QN_GetIpv6AddrFromIpv6Pb(&v, &a), 0);
    EXPECT_EQ(a.In6.U6Addr8[3], 4);
    EXPECT_EQ(a.In6.U6Addr8[4], 0xaa) << "bytes beyond the value keep what they held";
    // 17 bytes are one more than an IPv6 address holds; copying them would run past the end of the
    // record.
    uint8_t seventeen[17] = {};
    ProtobufCBinaryData tooLong = {17, seventeen};
    EXPECT_EQ(QN_GetIpv6AddrFromIpv6Pb(&tooLong, &a), -EINVAL);
    ProtobufCBinaryData empty = {0, nullptr};
    EXPECT_EQ(QN_GetIpv6AddrFromIpv6Pb(&empty, &a), -EINVAL);

    Ipv6Cidr c6;
    ipv6_cidr__init(&c6);
    c6.ipv6 = v;
    uint8_t mask = 0;
    c6.ipv6mask = 200;
    EXPECT_EQ(QN_GetIpv6AddrAndMaskFromIpv6CidrPb(&c6, &a, &mask), 0);
    EXPECT_EQ(mask, 200);
    c6.ipv6mask = 256;
    EXPECT_EQ(QN_GetIpv6AddrAndMaskFromIpv6CidrPb(&c6, &a, &mask), -EINVAL);

    Range r;
    range__init(&r);
    r.begin = Ip("10.0.0.1");
    IpType t;
    ip_type__init(&t);
    t.iprange = &r;
    uint32_t lo = 0, hi = 0;
    r.has_len = 1;
    // The last address is begin + len - 1, so a length of 1 gives equal ends.
    r.len = 1;
    ASSERT_EQ(QN_IpTypes2Range(&t, &lo, &hi), 0);
    EXPECT_EQ(lo, hi);
    // A length of 0 or one past the last address would give a reversed or tiny range.
    lo = hi = 7;
    r.len = 0;
    EXPECT_EQ(QN_IpTypes2Range(&t, &lo, &hi), -EOVERFLOW);
    EXPECT_EQ(lo, 7U);
    EXPECT_EQ(hi, 7U);
    // 0xFFFFFFFE with length 2 ends exactly on the last address; length 3 would wrap round to 0
    // and is refused.
    r.begin = 0xFFFFFFFEU;
    r.len = 2;
    ASSERT_EQ(QN_IpTypes2Range(&t, &lo, &hi), 0);
    EXPECT_EQ(hi, 0xFFFFFFFFU);
    r.len = 3;
    EXPECT_EQ(QN_IpTypes2Range(&t, &lo, &hi), -EOVERFLOW);
    r.begin = Ip("10.0.0.1");

    Cidr c4;
    cidr__init(&c4);
    c4.ip = Ip("10.1.2.3");
    c4.mask = 24;
    IpType withCidr;
    ip_type__init(&withCidr);
    withCidr.cidr = &c4;
    uint32_t ip = 0;
    ASSERT_EQ(QN_GetIpMaskByIPtype(&withCidr, &ip, &mask), 0);
    EXPECT_EQ(ip, Ip("10.1.2.0"));
    ASSERT_EQ(QN_IpTypes2Cidr(&withCidr, &ip, &mask), 0);
    EXPECT_EQ(ip, Ip("10.1.2.3")) << "host bits kept";
    // A prefix length is 0 to 32: a larger one is refused, never cut to 8 bits (264 is not /8).
    for (uint32_t bad : {33U, 256U, 264U}) {
        c4.mask = bad;
        mask = 7;
        EXPECT_EQ(QN_IpTypes2Cidr(&withCidr, &ip, &mask), -EINVAL) << bad;
        EXPECT_EQ(mask, 7) << bad;
    }
    c4.mask = 24;

    QN_CONF_IP_MASK m;
    // The mask still holds the refused 256 from above, so it needs a valid value before this
    // message is used again.
    c6.ipv6mask = 64;
    ASSERT_EQ(QN_GetConfIpMaskFromIpCdir(&c4, &c6, &m), 0);
    EXPECT_EQ(m.IpType, 1) << "the IPv6 prefix wins";
    EXPECT_EQ(m.Mask, 64);
    EXPECT_EQ(QN_GetConfIpMaskFromIpCdir(nullptr, nullptr, &m), -EINVAL);
    c4.mask = 33;
    EXPECT_EQ(QN_GetConfIpMaskFromIpCdir(&c4, nullptr, &m), -EINVAL);
}

TEST(AddrConv, ListsAsText)
{
    // 70 entries are offered and 64 commas come out, the last one closing the text: the list stops
    // after 64 entries. The 4096 bytes are far more than those need, so the count sets the limit
    // here, not the buffer.
    std::vector<IpType> items(70);
    std::vector<IpType *> ptrs;
    for (IpType &t : items) {
        ip_type__init(&t);
        t.has_ip = 1;
        t.ip = Ip("10.0.0.1");
        ptrs.push_back(&t);
    }
    std::vector<char> text(4096);
    stringfyIpTypes(ptrs.size(), ptrs.data(), text.data(), text.size());
    std::string s = text.data();
    EXPECT_EQ(std::count(s.begin(), s.end(), ','), 64);
    EXPECT_EQ(s.back(), ',');

    Range one, span;
    range__init(&one);
    range__init(&span);
    // A range without a length prints as one port; 1000 with length 10 ends at 1000 + 10 - 1 =
    // 1009. The NULL entry between them leaves no empty item.
    one.begin = 53;
    span.begin = 1000;
    span.has_len = 1;
    span.len = 10;
    Range *ports[] = {&one, nullptr, &span};
    char buf[64];
    stringfyPorts(3, ports, buf, sizeof(buf));
    EXPECT_STREQ(buf, "53,1000-1009");
    stringfyPorts(3, ports, buf, 5);
    EXPECT_STREQ(buf, "53,1");

    uint8_t key[3] = {0, 0, 0x77};
    // The number counts key bytes, not characters: four hex digits in either case fill two bytes,
    // and the third keeps its 0x77.
    QN_ConvertKeyStrToHex("aBAb", 2, key);
    EXPECT_EQ(key[0], 0xab);
    EXPECT_EQ(key[1], 0xab);
    EXPECT_EQ(key[2], 0x77);
    QN_ConvertKeyStrToHex("zz1", 3, key);
    EXPECT_EQ(key[0], 0xab) << "a pair that does not start with a digit leaves its byte";
    EXPECT_EQ(key[1], 0x01) << "a text shorter than the key is read no further than its end";
}

} // namespace
