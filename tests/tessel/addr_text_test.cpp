/*
 * Checks the text parsers and formatters for IPv4, IPv6, port, mask and MAC values against tables
 * of inputs and against the C library's inet_pton and inet_ntop. Parser input mostly goes through
 * Counted, whose used() turns the returned rest pointer into a character count, with -1 for a null
 * return. Outputs are often preset to a value no row expects, which tells "cleared on failure"
 * from "left untouched on failure"; the parsers differ in this, and the tests pin down which does
 * what. Formatter tests compare the text, the returned length and the bytes beyond the given size.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "tessel/common/addr_text.h"

namespace {

// The text in an exact-size heap buffer without a terminator, so that a read past the count
// is caught by the sanitizers.
struct Counted {
    explicit Counted(const std::string &s) : bytes(s.begin(), s.end()) {}
    // data() of an empty vector may be null, so empty input gets a literal instead; the parser
    // then sees a valid pointer with count 0 rather than the null-text case.
    const char *str() const { return bytes.empty() ? "" : bytes.data(); }
    uint32_t len() const { return (uint32_t)bytes.size(); }
    // Characters consumed by a parser that returned rest.
    long used(const char *rest) const { return rest == nullptr ? -1 : rest - str(); }
    // Owns the text that rest pointers point into, so a Counted must outlive the pointer passed to
    // used().
    std::vector<char> bytes;
};

// Needs 16 readable bytes in network order. INET6_ADDRSTRLEN covers the longest IPv6 text with its
// terminator, so the conversion has enough room.
std::string Ntop6(const uint8_t *b)
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, buf, sizeof(buf));
    return buf;
}

std::vector<uint8_t> Pton6(const char *text)
{
    // The bytes start as zeros, and EXPECT rather than ASSERT is used because gtest's ASSERT
    // macros need a void function. Bad text is therefore reported but the zeros are still
    // returned.
    std::vector<uint8_t> b(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
    return b;
}

} // namespace

TEST(AddrText, Ip4)
{
    struct Case {
        const char *text;
        long used; // -1: fails
        uint32_t addr;
    } cases[] = {
        {"192.168.1.10", 12, 0xc0a8010a},
        {"192.168.001.010", 15, 0xc0a8010a},
        {"  10.0.0.1  rest", 12, 0x0a000001},
        {"0.0.0.0", 7, 0},
        {"255.255.255.255", 15, 0xffffffff},
        {"1.2.3.4/24", 7, 0x01020304},
        {"1.2.3.256", -1, 0},
        {"1.2.3", -1, 0},
        {"1.2..3.4", -1, 0},
        {"1.2.3.", -1, 0},
        {"a.b.c.d", -1, 0},
        {"1.2.3.4", 7, 0x01020304},
        {"1.2.34", -1, 0},    // six characters, whatever they hold
        {"    1.2.3", -1, 0}, // fewer than 7 left after the blanks
        {"99999.1.1.1", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Counted t(c.text);
        uint32_t addr = 0xdeadbeef;
        char *rest = QN_SafeStrGetIp4Addr(t.str(), t.len(), &addr);
        EXPECT_EQ(t.used(rest), c.used);
        EXPECT_EQ(addr, c.addr);
    }
    // Starts nonzero so that the check below shows null text clearing the output too.
    uint32_t a = 1;
    EXPECT_EQ(QN_SafeStrGetIp4Addr(nullptr, 20, &a), nullptr);
    EXPECT_EQ(a, 0u);
    // The count bounds the read even when the text goes on.
    Counted longer("1.2.3.45");
    EXPECT_EQ(longer.used(QN_SafeStrGetIp4Addr(longer.str(), 7, &a)), 7);
    EXPECT_EQ(a, 0x01020304u);
}

TEST(AddrText, PortAndMask)
{
    struct Case {
        const char *text;
        long used;
        uint16_t port;
    } ports[] = {
        {"65535", 5, 65535}, {"65536", -1, 0}, {"0", 1, 0},     {" 80 x", 4, 80},
        {"", -1, 0},         {"x", -1, 0},     {"0080", 4, 80},
    };
    for (const auto &c : ports) {
        SCOPED_TRACE(c.text);
        Counted t(c.text);
        // No row expects 7, so a failing parse must have written the 0. Port "0" also yields 0,
        // and only the non-null rest tells it from a failure.
        uint16_t port = 7;
        EXPECT_EQ(t.used(QN_SafeStrGetPort(t.str(), t.len(), &port)), c.used);
        EXPECT_EQ(port, c.port);
    }
    struct MaskCase {
        const char *text;
        long used;
        uint8_t mask;
    } masks[] = {{"32", 2, 32}, {"33", -1, 0}, {"0", 1, 0}, {"24 ", 3, 24}, {"/24", -1, 0}};
    for (const auto &c : masks) {
        SCOPED_TRACE(c.text);
        Counted t(c.text);
        uint8_t mask = 7;
        EXPECT_EQ(t.used(QN_SafeStrGetMask(t.str(), t.len(), &mask)), c.used);
        EXPECT_EQ(mask, c.mask);
    }
}

TEST(AddrText, Ip4WithPortOrMask)
{
    uint32_t a;
    uint16_t p;
    Counted t1("10.1.2.3:8080");
    // The separator is part of the count: 8 for the address, 1 for ":" and 4 for the port make 13.
    EXPECT_EQ(t1.used(QN_SafeStrGetIp4AddrPort(t1.str(), t1.len(), ':', &a, &p)), 13);
    EXPECT_EQ(a, 0x0a010203u);
    EXPECT_EQ(p, 8080);
    Counted t2("10.1.2.3 8080");
    // Separator 0 takes a port that is set off from the address by a blank alone.
    EXPECT_EQ(t2.used(QN_SafeStrGetIp4AddrPort(t2.str(), t2.len(), 0, &a, &p)), 13);
    EXPECT_EQ(p, 8080);
    Counted t3("10.1.2.3/8080");
    // Both outputs still hold values from the earlier calls, so the zeros show that a wrong
    // separator clears the address even though it was readable.
    EXPECT_EQ(QN_SafeStrGetIp4AddrPort(t3.str(), t3.len(), ':', &a, &p), nullptr);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(p, 0);
    Counted t4("10.1.2.3:99999");
    EXPECT_EQ(QN_SafeStrGetIp4AddrPort(t4.str(), t4.len(), ':', &a, &p), nullptr);
    Counted t5("1.2.3.4");
    // A complete address, but 7 characters cannot also hold a separator and one port digit.
    EXPECT_EQ(QN_SafeStrGetIp4AddrPort(t5.str(), t5.len(), ':', &a, &p), nullptr) << "needs 9 characters";

    uint8_t m = 0;
    Counted m1("172.16.0.0/12 next");
    EXPECT_EQ(m1.used(QN_SafeStrGetIp4AddrMask(m1.str(), m1.len(), &a, &m)), 14);
    EXPECT_EQ(a, 0xac100000u);
    EXPECT_EQ(m, 12);
    Counted m2("172.16.0.1 x");
    // Without a "/" the mask becomes 32, a single host, and the blank after the address is
    // consumed: 10 + 1 = 11.
    EXPECT_EQ(m2.used(QN_SafeStrGetIp4AddrMask(m2.str(), m2.len(), &a, &m)), 11);
    EXPECT_EQ(m, 32);
    Counted m3("172.16.0.0/33");
    // 33 is one past the largest IPv4 mask; the readable address is discarded with it and set to
    // 0.
    EXPECT_EQ(QN_SafeStrGetIp4AddrMask(m3.str(), m3.len(), &a, &m), nullptr);
    EXPECT_EQ(a, 0u);
}

TEST(AddrText, Ip6Parse)
{
    struct Case {
        const char *text;
        long used;
        const char *expect; // inet_pton form; null when the parse fails
    } cases[] = {
        {"::", 2, "::"},
        {"::1", 3, "::1"},
        {"::ffff:10.0.0.1", 15, "::ffff:10.0.0.1"},
        {"2001:db8::1", 11, "2001:db8::1"},
        {"  2001:DB8:0:0:1:0:0:1  ", 24, "2001:db8::1:0:0:1"},
        {"fe80::1/64", 7, "fe80::1"},
        {"1:2:3:4:5:6:7:8", 15, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", 15, "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", 15, "0:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:1.2.3.4", 19, "1:2:3:4:5:6:102:304"},
        {"::1.2.3.4 ", 10, "::1.2.3.4"},
        {"1:2:3:4:5:6:7:8::", -1, nullptr},
        {"12345::1", -1, nullptr},
        {"1::2::3", -1, nullptr},
        {":1::2", -1, nullptr},
        {"1:2:3:4:5:6:7", -1, nullptr},
        {"1:2:3:4:5:6:7:8:9", -1, nullptr},
        {"1:", -1, nullptr},
        // An embedded IPv4 address that does not fit or cannot be read ends the address at
        // its ".", which the caller finds as the rest.
        {"1:2:3:4:5:6:7:1.2.3.4", 15, "1:2:3:4:5:6:7:1"},
        {"::ffff:1.2.3", 8, "::ffff:1"},
        {"", -1, nullptr},
        {"g::1", -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Counted t(c.text);
        QN_IN6_ADDR out;
        // The pattern shows whether a failed parse touched the output. This differs from the IPv4
        // parser, which zeroes its output on failure.
        memset(&out, 0xab, sizeof(out));
        char *rest = QN_SafeStrGetIp6Addr(t.str(), t.len(), &out);
        EXPECT_EQ(t.used(rest), c.used);
        if (c.expect != nullptr) {
            EXPECT_EQ(std::vector<uint8_t>((uint8_t *)&out, (uint8_t *)&out + 16), Pton6(c.expect));
        } else {
            // ASSERT leaves the whole test at the first changed byte, so the remaining rows are
            // not run after such a failure.
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(((uint8_t *)&out)[i], 0xab) << "the output is written only on success";
        }
    }
}

TEST(AddrText, Ip6Prefix)
{
    QN_IN6_ADDR a;
    uint32_t len = 0;
    Counted t1("fe80::1/64 x");
    EXPECT_EQ(t1.used(QN_SafeStrGetIp6AddrPrefix(t1.str(), t1.len(), &a, &len)), 11);
    EXPECT_EQ(len, 64u);
    Counted t2("2001:db8::");
    // With no "/" the prefix length becomes 128, the full address.
    EXPECT_EQ(t2.used(QN_SafeStrGetIp6AddrPrefix(t2.str(), t2.len(), &a, &len)), 10);
    EXPECT_EQ(len, 128u);
    Counted t3("2001:db8::/0x40");
    // The prefix length may be hexadecimal: 0x40 is 64, and its 4 characters count as consumed
    // with the "/".
    EXPECT_EQ(t3.used(QN_SafeStrGetIp6AddrPrefix(t3.str(), t3.len(), &a, &len)), 15);
    EXPECT_EQ(len, 64u);
    // 0 and 129 lie just outside the accepted range. Here len must keep its 7, whereas a count
    // below 6, tested last, sets it to 0.
    for (const char *bad : {"2001:db8::/0", "2001:db8::/129", "2001:db8::/x"}) {
        Counted t(bad);
        len = 7;
        EXPECT_EQ(QN_SafeStrGetIp6AddrPrefix(t.str(), t.len(), &a, &len), nullptr) << bad;
        EXPECT_EQ(len, 7u) << bad;
    }
    // The prefix length is read within the count: "/1" of "/12" when only "/1" is counted.
    Counted t4("2001:db8::/12");
    EXPECT_EQ(t4.used(QN_SafeStrGetIp6AddrPrefix(t4.str(), 12, &a, &len)), 12);
    EXPECT_EQ(len, 1u);
    Counted t5("::1");
    EXPECT_EQ(QN_SafeStrGetIp6AddrPrefix(t5.str(), t5.len(), &a, &len), nullptr);
    EXPECT_EQ(len, 0u) << "a count below 6 clears the outputs";
    EXPECT_TRUE(QN_Ipv6AddrZero(&a));
}

TEST(AddrText, Ip6FormatMatchesInetNtop)
{
    // Only inputs are listed, since inet_ntop supplies the expected text. They cover runs of zeros
    // of unequal and equal length, lone zero groups that stay uncompressed, and addresses near the
    // forms with a dotted IPv4 tail.
    std::vector<const char *> special = {"::",
                                         "::1",
                                         "1::",
                                         "1:0:0:1:0:0:0:1",
                                         "1:0:0:1:0:0:1:1",
                                         "::ffff:10.0.0.1",
                                         "::10.0.0.1",
                                         "::ffff:0:0",
                                         "::1:0:0:0",
                                         "2001:db8::ff00:42:8329",
                                         "fe80::",
                                         "0:0:1::",
                                         "1:2:3:4:5:6:7:8",
                                         "0:1:0:1:0:1:0:1",
                                         "::ffff:1:2",
                                         "::fffe:1.2.3.4"};
    for (const char *s : special) {
        auto b = Pton6(s);
        char out[QN_IP6_ADDR_STR_LEN];
        QN_SafeStrFormatIp6Addr(out, sizeof(out), (const QN_IN6_ADDR *)b.data());
        EXPECT_EQ(std::string(out), Ntop6(b.data())) << s;
    }
    // Random addresses with many zero groups, so that every kind of run occurs.
    std::mt19937 rng(17);
    // The generator's seed is fixed, so each run checks the same addresses and a failure can be
    // repeated.
    for (int n = 0; n < 20000; n++) {
        uint8_t b[16];
        for (int g = 0; g < 8; g++) {
            uint32_t r = rng();
            // Three groups in four become 0 here, then one in eight is overwritten with 0xffff.
            // For r = 0x1234001c, w is first 0x1234, then 0xffff. Five zero groups followed by
            // ffff, the IPv4-mapped form, thus turn up about 300 times in 20000.
            uint16_t w = (r & 3) ? 0 : (uint16_t)(r >> 16);
            if ((r & 0x1c) == 0x1c)
                w = 0xffff;
            b[2 * g] = (uint8_t)(w >> 8);
            b[2 * g + 1] = (uint8_t)w;
        }
        char out[QN_IP6_ADDR_STR_LEN];
        uint32_t len = QN_SafeStrFormatIp6Addr(out, sizeof(out), (const QN_IN6_ADDR *)b);
        std::string expect = Ntop6(b);
        ASSERT_EQ(std::string(out), expect);
        // The returned length excludes the terminator, so it can serve directly as the count for
        // reading the text back.
        ASSERT_EQ(len, expect.size());
        // And the text reads back to the same bytes.
        QN_IN6_ADDR back;
        ASSERT_NE(QN_SafeStrGetIp6Addr(out, len, &back), nullptr) << out;
        ASSERT_EQ(memcmp(&back, b, 16), 0) << out;
    }
}

TEST(AddrText, FormatsAreBounded)
{
    auto b = Pton6("2001:db8:1234:5678:9abc:def0:1234:5678");
    char out[10];
    memset(out, 'x', sizeof(out));
    // When the text is cut, the return value equals the given size: 7 characters and a terminator
    // fill the 8 bytes. A complete text returns less than the size, so callers can tell the two
    // apart.
    EXPECT_EQ(QN_SafeStrFormatIp6Addr(out, 8, (const QN_IN6_ADDR *)b.data()), 8u);
    EXPECT_STREQ(out, "2001:db");
    // First byte past the size passed in, though still inside the array.
    EXPECT_EQ(out[8], 'x');

    QN_IN_ADDR v4;
    inet_pton(AF_INET, "192.0.2.33", &v4.S4Addr);
    char text[QN_IP4_ADDR_STR_LEN];
    EXPECT_EQ(QN_SafeStrFormatIp4Addr(text, sizeof(text), v4), 10u);
    EXPECT_STREQ(text, "192.0.2.33");
    EXPECT_EQ(QN_SafeStrFormatIp4Addr(text, 5, v4), 5u);
    EXPECT_STREQ(text, "192.");

    EXPECT_EQ(QN_SafeStrFormatIpAddr(text, sizeof(text), QN_IN_ADDR_TYPE_IPV4, &v4), 10u);
    memset(text, 'y', sizeof(text));
    EXPECT_EQ(QN_SafeStrFormatIpAddr(text, sizeof(text), QN_IN_ADDR_TYPE_INVALID, &v4), 0u);
    EXPECT_EQ(text[0], 'y') << "nothing written for another type";
}

TEST(AddrText, ByType)
{
    QN_INET_ADDR a;
    memset(&a, 0, sizeof(a));
    Counted t4("10.20.30.40");
    EXPECT_NE(QN_SafeStrGetIpAddr(t4.str(), t4.len(), QN_IN_ADDR_TYPE_IPV4, &a), nullptr);
    // First octet first in memory, unlike QN_SafeStrGetIp4Addr, which gives a host-order number.
    uint8_t expect4[4] = {10, 20, 30, 40};
    EXPECT_EQ(memcmp(&a, expect4, 4), 0) << "IPv4 is stored in network order";
    memset(&a, 0x11, sizeof(a));
    // Eight characters pass the 7-character minimum, so the failure comes from the missing fourth
    // octet.
    Counted bad("10.20.30");
    EXPECT_EQ(QN_SafeStrGetIpAddr(bad.str(), bad.len(), QN_IN_ADDR_TYPE_IPV4, &a), nullptr);
    EXPECT_EQ(a.All[0], 0x11111111u) << "written only on success";
    EXPECT_EQ(QN_SafeStrGetIpAddr(t4.str(), t4.len(), QN_IN_ADDR_TYPE_INVALID, &a), nullptr);

    QN_IP_TYPE_ADDR r;
    // No type is passed in; it is worked out from the text and stored in AddrType.
    EXPECT_TRUE(QN_SafeStrGetIpTypeAddr("2001:db8::5", 11, &r));
    EXPECT_EQ(r.AddrType, QN_IN_ADDR_TYPE_IPV6);
    char text[QN_IP6_ADDR_STR_LEN];
    EXPECT_STREQ(QN_SafeStrFormatIpTypeAddr(text, sizeof(text), &r), "2001:db8::5");
    EXPECT_TRUE(QN_SafeStrGetIpTypeAddr("10.20.30.40", 11, &r));
    EXPECT_EQ(r.AddrType, QN_IN_ADDR_TYPE_IPV4);
    EXPECT_STREQ(QN_SafeStrFormatIpTypeAddr(text, sizeof(text), &r), "10.20.30.40");
    // False does not only mean unreadable text: the all-zero address is parsed, with its type and
    // zero value stored, yet reported as false. "::" is also reported as false.
    EXPECT_FALSE(QN_SafeStrGetIpTypeAddr("0.0.0.0", 7, &r));
    EXPECT_EQ(r.AddrType, QN_IN_ADDR_TYPE_IPV4);
    EXPECT_TRUE(QN_IsInetAddrZero(&r.Addr));
    EXPECT_FALSE(QN_SafeStrGetIpTypeAddr("::", 2, &r));
    EXPECT_FALSE(QN_SafeStrGetIpTypeAddr("garbage", 7, &r));
}

TEST(AddrText, Mac)
{
    struct Case {
        const char *text;
        uint32_t count; // 0: the text's length
        long used;
        // In network order, empty for rows that fail. An empty group reads as 0, so "0::1:2:3:44"
        // gives 0, 0, 1, 2, 3, 0x44.
        std::vector<uint8_t> mac;
    } cases[] = {
        {"00:1A:2b:3c:4d:5e", 0, 17, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {" 00:1a:2b:3c:4d:5e next", 0, 19, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"0::1:2:3:44", 17, 11, {0, 0, 1, 2, 3, 0x44}},
        {"00:1a:2b:3c:4d:5", 17, -1, {}},
        {"00:1a:2b:3c:4d:5e:6f", 0, -1, {}},
        {"00:1a:2b:3c:4d:5eff", 0, -1, {}},
        {"001:a:2b:3c:4d:5e", 0, -1, {}},
        {"00:1a:2b:3c:4d", 17, -1, {}},
        {"00-1a-2b-3c-4d-5e", 0, -1, {}},
        {"00:1a:2b:3c:4d:5", 16, -1, {}}, // below 17 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Pad to the count with NULs when the count is larger than the text.
        std::string s(c.text);
        uint32_t count = c.count ? c.count : (uint32_t)s.size();
        // The count must not exceed the buffer, and short texts need it raised to 17 to get past
        // the minimum length. Counted copies by iterator, so the added NULs are kept.
        if (s.size() < count)
            s.resize(count, '\0');
        Counted t(s);
        QN_ETH_ADDR mac;
        // No expected address starts with 0xcc, so finding it afterwards shows that a failed parse
        // left the first byte alone.
        memset(&mac, 0xcc, sizeof(mac));
        char *rest = QN_SafeStrGetEthAddr(t.str(), count, &mac);
        EXPECT_EQ(t.used(rest), c.used);
        if (c.used >= 0)
            EXPECT_EQ(std::vector<uint8_t>(mac.Addr, mac.Addr + 6), c.mac);
        else
            EXPECT_EQ(mac.Addr[0], 0xcc);
    }
}
