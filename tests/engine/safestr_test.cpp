// The engine's bounded string functions: what they write and answer at the buffer's edges, and
// numbers, addresses and ports that they must refuse rather than cut.
#include <gtest/gtest.h>

#include <string>

#include "engine/lib/safestr/orvexSafeStr.h"

namespace {

TEST(SafeStr, CopyAndCatAtTheBuffersEdge)
{
    struct Case {
        const char *Dst; // nullptr: a copy, else appended to
        const char *Src;
        uint32_t CharCnt;
        const char *Want;
        uint32_t WantRet;
    } cases[] = {
        {nullptr, "a", 1, "", 1},       {nullptr, "", 4, "", 0},   {nullptr, "abc", 4, "abc", 3},
        {nullptr, "abcd", 4, "abc", 4}, {"ab", "cd", 4, "abc", 4}, {"ab", "cd", 5, "abcd", 4},
        {"ab", "", 3, "ab", 2},
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        uint32_t ret;
        if (c.Dst) {
            strcpy(buf, c.Dst);
            ret = ORV_SafeStrCat(buf, c.CharCnt, c.Src);
        } else {
            ret = ORV_SafeStrCopy(buf, c.CharCnt, c.Src);
        }
        EXPECT_STREQ(c.Want, buf) << c.Src << "/" << c.CharCnt;
        EXPECT_EQ(c.WantRet, ret) << c.Src << "/" << c.CharCnt;
        EXPECT_EQ('x', buf[c.CharCnt]) << "wrote past the buffer";
    }
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(0u, ORV_SafeStrCopy(buf, 0, "a"));
    EXPECT_EQ('x', buf[0]);
    // A destination without terminator: cut at the last character.
    EXPECT_EQ(4u, ORV_SafeStrCat(buf, 4, "a"));
    EXPECT_EQ('\0', buf[3]);
}

TEST(SafeStr, FormattersCutAndChain)
{
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(7u, ORV_SNPrintf(buf, 8, "%s", "0123456789"));
    EXPECT_STREQ("0123456", buf);
    EXPECT_EQ('x', buf[8]);
    EXPECT_EQ(3u, ORV_SNPrintf(buf, 8, "%d", 123));
    EXPECT_EQ(0u, ORV_SNPrintf(buf, 0, "%d", 1));

    memset(buf, 'x', sizeof(buf));
    char *end = buf + 10;
    char *p = ORV_SEPrintf(buf, end, "%s", "abc");
    EXPECT_EQ(buf + 3, p);
    p = ORV_SEPrintf(p, end, "%s", "defghijkl"); // cut
    EXPECT_EQ(end - 1, p);
    EXPECT_STREQ("abcdefghi", buf);
    EXPECT_EQ(end, ORV_SEPrintf(end, end, "%s", "z")); // no room: unchanged
    EXPECT_EQ('x', buf[10]);
}

TEST(SafeStr, Tokens)
{
    const char *src = "  alpha  beta";
    char out[8];
    const char *next = ORV_SafeStrGetStr(src, out, 8);
    EXPECT_STREQ("alpha", out);
    EXPECT_EQ(src + 9, next);
    next = ORV_SafeStrGetStr(next, out, 8);
    EXPECT_STREQ("beta", out);
    EXPECT_EQ(src + strlen(src), next);
    EXPECT_EQ(nullptr, ORV_SafeStrGetStr(next, out, 8)); // nothing left
    EXPECT_STREQ("", out);

    EXPECT_EQ(nullptr, ORV_SafeStrGetStr(src, out, 5)); // too long: cut and refused
    EXPECT_STREQ("alph", out);
    EXPECT_EQ(nullptr, ORV_SafeStrGetStr(nullptr, out, 8));
    EXPECT_STREQ("", out);
    out[0] = 'x';
    EXPECT_EQ(nullptr, ORV_SafeStrGetStr("a", out, 0));
    EXPECT_EQ('x', out[0]);
}

// Settings arrive as text: a number that does not fit 32 bits is refused, never wrapped into a
// small or negative value.
TEST(SafeStr, NumbersThatDoNotFit32BitsAreRefused)
{
    struct Case {
        const char *Text;
        int Radix;
        bool U32Ok;
        uint32_t U32;
        bool I32Ok;
        int32_t I32;
        size_t Rest; // characters consumed when accepted
    } cases[] = {
        {"  42  next", 10, true, 42, true, 42, 6},
        {"4294967295", 10, true, 4294967295u, false, 0, 10},
        {"4294967296", 10, false, 0, false, 0, 0},
        {"99999999999999999999999", 10, false, 0, false, 0, 0},
        {"2147483647", 10, true, 2147483647u, true, 2147483647, 10},
        {"2147483648", 10, true, 2147483648u, false, 0, 10},
        {"-2147483648", 10, false, 0, true, INT32_MIN, 11},
        {"-2147483649", 10, false, 0, false, 0, 0},
        {"-1", 10, false, 0, true, -1, 2},
        {"ffffffff", 16, true, 0xffffffffu, false, 0, 8},
        {"100000000", 16, false, 0, false, 0, 0},
        {"abc", 10, false, 0, false, 0, 0},
        {"", 10, false, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t u = 7;
        int32_t i = 7;
        const char *pu = ORV_SafeStrGetU32(c.Text, c.Radix, &u);
        const char *pi = ORV_SafeStrGetI32(c.Text, c.Radix, &i);
        EXPECT_EQ(c.U32Ok, pu != nullptr) << c.Text;
        EXPECT_EQ(c.U32Ok ? c.U32 : 0u, u) << c.Text;
        EXPECT_EQ(c.I32Ok, pi != nullptr) << c.Text;
        EXPECT_EQ(c.I32Ok ? c.I32 : 0, i) << c.Text;
        if (pu) {
            EXPECT_EQ(c.Text + c.Rest, pu) << c.Text;
        }
        if (pi) {
            EXPECT_EQ(c.Text + c.Rest, pi) << c.Text;
        }
    }
    uint32_t u = 7;
    EXPECT_EQ(nullptr, ORV_SafeStrGetU32(nullptr, 10, &u));
    EXPECT_EQ(0u, u);
}

TEST(SafeStr, Ip4AddressesAndPorts)
{
    struct Ip {
        std::string Text;
        bool Ok;
        uint32_t Addr;
        size_t Rest;
    } ips[] = {
        {" 10.0.0.1 x", true, 0x0a000001u, 10},
        {"1.2.3.4", true, 0x01020304u, 7},
        {"010.001.0.255", true, 0x0a0100ffu, 13},
        {"256.1.1.1", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"1..2.3", false, 0, 0},
        {"1.2.3.", false, 0, 0},
        {"1.2.3.4", false, 0, 0}, // a 6-character range below
        {"1.2.3.4000", false, 0, 0},
    };
    for (const Ip &c : ips) {
        const uint32_t cnt = &c == &ips[7] ? 6 : static_cast<uint32_t>(c.Text.size());
        uint32_t addr = 7;
        const char *p = ORV_SafeStrGetIp4Addr(c.Text.c_str(), cnt, &addr);
        EXPECT_EQ(c.Ok, p != nullptr) << c.Text;
        EXPECT_EQ(c.Addr, addr) << c.Text;
        if (p) {
            EXPECT_EQ(c.Text.c_str() + c.Rest, p) << c.Text;
        }
    }
    struct Port {
        std::string Text;
        bool Ok;
        uint16_t Value;
    } ports[] = {
        {"65535", true, 65535},
        {"65536", false, 0},
        {"000080", true, 80},
        {"  ", false, 0},
        {"x1", false, 0},
        {" 443 rest", true, 443},
        {"99999999999999999999", false, 0},
    };
    for (const Port &c : ports) {
        uint16_t v = 7;
        const char *p = ORV_SafeStrGetPort(c.Text.c_str(), static_cast<uint32_t>(c.Text.size()), &v);
        EXPECT_EQ(c.Ok, p != nullptr) << c.Text;
        EXPECT_EQ(c.Value, v) << c.Text;
    }
}

} // namespace
