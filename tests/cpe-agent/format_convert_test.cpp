// Conversions between controller message fields, address texts and configuration records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <vector>

#include "cpe-agent/src/base/format_convert.h"

namespace {

TEST(PortRange, Table)
{
    struct Case {
        uint32_t Begin;
        bool HasLen;
        uint32_t Len;
        int Rc;
        uint16_t Lower, Upper; // 0xDEAD: left as it was
    } cases[] = {
        {80, false, 0, 0, 80, 80},
        {80, true, 0, 0, 80, 80},
        {1000, true, 10, 0, 1000, 1009},
        {65535, true, 1, 0, 65535, 65535},
        {65535, true, 2, -75, 65535, 0xDEAD},
        {65536, false, 0, -75, 0xDEAD, 0xDEAD},
        {2, true, 0xFFFFFFFFu, -75, 2, 0xDEAD}, // wraps 32 bits: must not give upper port 0
    };
    for (const Case &c : cases) {
        Range r = RANGE__INIT;
        r.begin = c.Begin;
        r.has_len = c.HasLen;
        r.len = c.Len;
        QN_AGENT_PORT_RANGE out = {0xDEAD, 0xDEAD};
        EXPECT_EQ(QN_PbToConfPortRange(&r, &out), c.Rc) << c.Begin << "+" << c.Len;
        EXPECT_EQ(out.LowerPort, c.Lower) << c.Begin << "+" << c.Len;
        EXPECT_EQ(out.UpperPort, c.Upper) << c.Begin << "+" << c.Len;
    }
    QN_AGENT_PORT_RANGE out;
    EXPECT_EQ(QN_PbToConfPortRange(nullptr, &out), -22);
}

TEST(IpRange, Table)
{
    struct Case {
        uint32_t Begin;
        bool HasLen;
        uint32_t Len;
        int Rc;
        uint32_t Start, End;
    } cases[] = {
        {0x0A000000, false, 0, 0, 0x0A000000, 0x0A000000},
        {0x0A000000, true, 256, 0, 0x0A000000, 0x0A0000FF},
        {0xFFFFFFF0, true, 16, 0, 0xFFFFFFF0, 0xFFFFFFFF},
        {0xFFFFFFF0, true, 32, -75, 0, 0}, // would wrap to 0.0.0.15
    };
    for (const Case &c : cases) {
        Range r = RANGE__INIT;
        r.begin = c.Begin;
        r.has_len = c.HasLen;
        r.len = c.Len;
        QN_AGENT_IP_RANGE out = {0, 0};
        EXPECT_EQ(QN_PbToConfIpRange(&r, &out), c.Rc) << std::hex << c.Begin;
        EXPECT_EQ(out.StartIp, c.Start) << std::hex << c.Begin;
        EXPECT_EQ(out.EndIp, c.End) << std::hex << c.Begin;
    }
}

TEST(NetAddr, Table)
{
    const std::vector<uint8_t> full = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char *Name;
        uint32_t Type;
        bool HasV4;
        uint32_t V4;
        bool HasV6;
        std::vector<uint8_t> V6;
        int Rc;
        uint8_t IpType;
        std::vector<uint8_t> Expect; // 16 address bytes for IPv6
    } cases[] = {
        {"Ipv4", 1, true, 0x0A000001, false, {}, 0, 0, {}},
        {"Ipv4Missing", 1, false, 0, false, {}, -22, 0xEE, {}},
        {"Ipv6Full", 2, false, 0, true, full, 0, 1, full},
        {"Ipv6ShortIsZeroPadded",
         2,
         false,
         0,
         true,
         {0xfe, 0x80, 0, 1},
         0,
         1,
         {0xfe, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Ipv6Missing", 2, false, 0, false, {}, -22, 0xEE, {}},
        {"Ipv6Empty", 2, false, 0, true, {}, -22, 0xEE, {}},
        {"Ipv6TooLong", 2, false, 0, true, std::vector<uint8_t>(17, 1), -22, 0xEE, {}},
        {"BothFamiliesRefused", 3, true, 1, false, {}, -22, 0xEE, {}},
        {"UnknownType", 9, true, 1, false, {}, -22, 0xEE, {}},
    };
    for (const Case &c : cases) {
        NetAddr a = NET_ADDR__INIT;
        a.addrtype = c.Type;
        a.has_ipv4 = c.HasV4;
        a.ipv4 = c.V4;
        // The field's bytes live in a buffer of exactly their length, so a copy of 16 bytes
        // regardless would be caught by the address sanitizer.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.V6.size() + 1]);
        if (!c.V6.empty())
            memcpy(bytes.get(), c.V6.data(), c.V6.size());
        a.has_ipv6 = c.HasV6;
        a.ipv6.len = c.V6.size();
        a.ipv6.data = c.HasV6 ? bytes.get() : nullptr;
        QN_AGENT_NET_ADDR out;
        memset(&out, 0xEE, sizeof(out));
        EXPECT_EQ(QN_PbToConfNetAddr(&a, &out), c.Rc) << c.Name;
        EXPECT_EQ(out.IpType, c.IpType) << c.Name;
        if (c.Rc == 0 && c.IpType == 0) {
            EXPECT_EQ(out.Ip, c.V4) << c.Name;
        }
        if (c.Rc == 0 && c.IpType == 1) {
            EXPECT_EQ(std::vector<uint8_t>(out.Ip6, out.Ip6 + 16), c.Expect) << c.Name;
        }
    }
}

TEST(Ipv6Field, PlacedInTheMessageArena)
{
    auto msg = std::make_unique<QN_MSG>();
    msg->Pos = 0;
    const uint8_t addr[16] = {0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ProtobufCBinaryData field = {0, nullptr};
    ASSERT_EQ(QN_SetIpv6PbByIpv6Addr(msg.get(), addr, &field), 0);
    EXPECT_EQ(field.len, 16u);
    ASSERT_NE(field.data, nullptr);
    EXPECT_EQ(memcmp(field.data, addr, 16), 0);
    EXPECT_GE(field.data, msg->Buffer);
    EXPECT_LT(field.data, msg->Buffer + QN_MSG_FIELD_ARENA_SIZE);

    msg->Pos = QN_MSG_FIELD_ARENA_SIZE - 8;
    EXPECT_EQ(QN_SetIpv6PbByIpv6Addr(msg.get(), addr, &field), -12);
    EXPECT_EQ(field.data, nullptr);
    EXPECT_EQ(field.len, 0u);
}

TEST(AddressText, FamilyTests)
{
    struct Case {
        const char *Text;
        BOOL V4, V6;
    } cases[] = {
        {"10.1.2.3", TRUE, FALSE}, {"10.1.2.3/24", TRUE, FALSE},   {"256.1.1.1", FALSE, FALSE},
        {"::1", FALSE, TRUE},      {"2001:db8::/64", FALSE, TRUE}, {"fe80::1/64/extra", FALSE, TRUE},
        {"", FALSE, FALSE},        {"host.example", FALSE, FALSE}, {"/24", FALSE, FALSE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QN_IsStrIpv4(c.Text), c.V4) << c.Text;
        EXPECT_EQ(QN_IsStrIpv6(c.Text), c.V6) << c.Text;
    }
    EXPECT_FALSE(QN_IsStrIpv4(nullptr));
    EXPECT_FALSE(QN_IsStrIpv6(nullptr));
}

TEST(AddressText, ConvertToNumber)
{
    uint8_t buf[16];
    EXPECT_EQ(QN_ConvertIpStrToIpNum("1.2.3.4", AF_INET, buf, 3), -22); // capacity checked first
    EXPECT_EQ(QN_ConvertIpStrToIpNum("::1", AF_INET6, buf, 15), -22);
    EXPECT_EQ(QN_ConvertIpStrToIpNum("1.2.3.4", 7, buf, 16), -22);
    EXPECT_EQ(QN_ConvertIpStrToIpNum("1.2.3", AF_INET, buf, 4), -22);

    uint32_t v4 = 0;
    ASSERT_EQ(QN_ConvertIpStrToIpNum("1.2.3.4", AF_INET, &v4, sizeof(v4)), 0);
    EXPECT_EQ(v4, 0x01020304u);
    ASSERT_EQ(QN_ConvertIpStrToIpNum("2001:db8::1", AF_INET6, buf, sizeof(buf)), 0);
    const uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(buf, want, 16), 0);
}

TEST(AddressText, DottedTextToNumber)
{
    struct Case {
        const char *Text;
        uint32_t Value;
    } cases[] = {
        {"192.168.1.1", 0xC0A80101},
        {"10.1", 0x0A010000},
        {"300.1.1.1", 0x2C010101},
        {"0.255.255.255", 0},
        {"255.255.254.0", 0xFFFFFE00},
        {"", 0},
        {"a.b.c.d", 0},
        {"10.x.1.1", 0x0A000000},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_FormatIpv4Str2U32(c.Text), c.Value) << (c.Text != nullptr ? c.Text : "(null)");
}

TEST(AddressText, MaskToPrefixLength)
{
    struct Case {
        uint32_t Mask;
        uint8_t Len;
    } cases[] = {
        {0, 0},           {0xFF000000, 8},  {0xFFFF0000, 16}, {0xFFFFFF00, 24}, {0xFFFFFFFF, 32},
        {0xFFFFFE00, 23}, {0xFFFFFFF0, 28}, {0x80000000, 1},  {0xFF00FF00, 0},  {0x0000000F, 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_FormatMaskNum2PrefixLen(c.Mask), c.Len) << std::hex << c.Mask;
    EXPECT_EQ(QN_FormatMaskStr2PrefixLen("255.255.254.0"), 23);
    EXPECT_EQ(QN_FormatMaskStr2PrefixLen("0.255.255.0"), 0);
}

TEST(DomainResolution, NumericNamesAndRefusals)
{
    uint32_t v4 = 0;
    ASSERT_EQ(QN_GetIpNumByDomain("127.0.0.1", AF_INET, &v4, sizeof(v4)), 0);
    EXPECT_EQ(v4, 0x7F000001u);
    uint8_t v6[16];
    ASSERT_EQ(QN_GetIpNumByDomainTimeouts("::1", AF_INET6, v6, sizeof(v6), 100, 0, nullptr), 0);
    const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(v6, loop6, 16), 0);
    EXPECT_EQ(QN_GetIpNumByDomain("::1", AF_INET6, v6, 4), -22);
    EXPECT_EQ(QN_GetIpNumByDomain("127.0.0.1", AF_INET6, v6, sizeof(v6)), -22);
    EXPECT_EQ(QN_GetIpNumByDomain(nullptr, AF_INET, v6, sizeof(v6)), -22);
}

} // namespace
