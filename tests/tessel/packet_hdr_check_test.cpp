#include <gtest/gtest.h>

#include <functional>

#include "tessel/common/packet_hdr_check.h"
#include "tests/tessel/test_packet.h"

using qntest::TestPacket;

namespace {

void SetU16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Shortens the packet's data by n bytes from the end.
void CutTail(TestPacket &p, uint16_t n)
{
    p.Env()->DataLen = (uint16_t)(p.Env()->DataLen - n);
    p.Env()->Tail -= n;
}

TestPacket Tcp4()
{
    return TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(1000, 80, "payload"));
}

TestPacket Udp6()
{
    return TestPacket::Ipv6(QN_IPPROTO_UDP, qntest::Udp(1000, 53, "payload"));
}

} // namespace

TEST(PacketHdrCheck, OneBrokenFieldPerRow)
{
    struct Case {
        const char *name;
        std::function<TestPacket()> make;
        std::function<void(TestPacket &)> breakIt;
        QN_ERR_T expect;
    } cases[] = {
        {"good TCP/IPv4", Tcp4, [](TestPacket &) {}, 0},
        {"good UDP/IPv6", Udp6, [](TestPacket &) {}, 0},
        {"good ICMP", [] { return TestPacket::Ipv4(QN_IPPROTO_ICMP, qntest::Icmp(8, "")); }, [](TestPacket &) {}, 0},
        {"good ICMPv6", [] { return TestPacket::Ipv6(QN_IPPROTO_ICMPV6, qntest::Icmp(128, "x")); }, [](TestPacket &) {},
         0},
        {"L2 header of 13 bytes", Tcp4, [](TestPacket &p) { p.Env()->L2Offset++; }, QN_ERR_PKT_L2_HDR},
        {"L2 offset after L3 offset", Tcp4, [](TestPacket &p) { p.Env()->L2Offset = p.Env()->L3Offset + 2; },
         QN_ERR_PKT_L2_HDR},
        {"no L2 header is not checked", Tcp4, [](TestPacket &p) { p.Env()->L2Offset = p.Env()->L3Offset; }, 0},
        {"L2 header in the head room", Tcp4, [](TestPacket &p) { QN_PlatformOpaquePacketPull(p.Env(), 14); }, 0},
        {"L2 header before the buffer's data ends early", Tcp4,
         [](TestPacket &p) {
             p.Env()->DataLen = 10;
             p.Env()->Tail = p.Env()->Data + 10;
         },
         QN_ERR_PKT_L2_HDR},
        {"IPv4 header length nibble 6 with a 20-byte header", Tcp4, [](TestPacket &p) { p.L3()[0] = 0x46; },
         QN_ERR_PKT_L3_HDR},
        {"IPv4 header shorter than 20 bytes", Tcp4, [](TestPacket &p) { p.Env()->L4Offset = p.Env()->L3Offset + 16; },
         QN_ERR_PKT_L3_HDR},
        {"IPv4 total length below 20", Tcp4, [](TestPacket &p) { SetU16(p.L3() + 2, 19); }, QN_ERR_PKT_L3_HDR},
        {"IPv4 total length past the data", Tcp4, [](TestPacket &p) { SetU16(p.L3() + 2, 48); }, QN_ERR_PKT_L3_HDR},
        {"IPv4 data longer than the total length", Tcp4, [](TestPacket &p) { SetU16(p.L3() + 2, 46); }, 0},
        {"IPv4 header cut by the data", Tcp4, [](TestPacket &p) { CutTail(p, 40); }, QN_ERR_PKT_L3_HDR},
        {"version nibble 5 passes L3", Tcp4, [](TestPacket &p) { p.L3()[0] = 0x55; }, 0},
        {"IPv4 nibble at an IPv6-sized header", Udp6, [](TestPacket &p) { p.L3()[0] = 0x45; }, QN_ERR_PKT_L3_HDR},
        {"IPv6 header shorter than 40 bytes", Udp6, [](TestPacket &p) { p.Env()->L4Offset -= 8; }, QN_ERR_PKT_L3_HDR},
        {"IPv6 payload length past the data", Udp6, [](TestPacket &p) { SetU16(p.L3() + 4, 16); }, QN_ERR_PKT_L3_HDR},
        {"IPv6 header cut by the data", Udp6, [](TestPacket &p) { CutTail(p, 30); }, QN_ERR_PKT_L3_HDR},
        {"TCP data offset 4", Tcp4, [](TestPacket &p) { p.L4()[12] = 4 << 4; }, QN_ERR_PKT_L4_HDR},
        {"TCP header length past the data", Tcp4, [](TestPacket &p) { p.L4()[12] = 15 << 4; }, QN_ERR_PKT_L4_HDR},
        {"TCP header cut", [] { return TestPacket::Ipv4(QN_IPPROTO_TCP, std::vector<uint8_t>(12, 0)); },
         [](TestPacket &) {}, QN_ERR_PKT_L4_HDR},
        {"UDP length 7", Udp6, [](TestPacket &p) { SetU16(p.L4() + 4, 7); }, QN_ERR_PKT_L4_HDR},
        {"UDP length past the data", Udp6, [](TestPacket &p) { SetU16(p.L4() + 4, 16); }, QN_ERR_PKT_L4_HDR},
        {"ICMP of 7 bytes", [] { return TestPacket::Ipv4(QN_IPPROTO_ICMP, std::vector<uint8_t>(7, 0)); },
         [](TestPacket &) {}, QN_ERR_PKT_L4_HDR},
        {"ICMPv6 of 4 bytes", [] { return TestPacket::Ipv6(QN_IPPROTO_ICMPV6, std::vector<uint8_t>(4, 0)); },
         [](TestPacket &) {}, QN_ERR_PKT_L4_HDR},
        {"GRE passes whatever follows", [] { return TestPacket::Ipv4(47, std::vector<uint8_t>(1, 0xff)); },
         [](TestPacket &) {}, 0},
        {"no L3 part is checked at L2 only", Tcp4,
         [](TestPacket &p) {
             p.L3()[0] = 0x4f; // would fail the L3 check
             p.L4()[12] = 0;   // would fail the L4 check
             p.Pkt()->L2Len = (uint16_t)(p.Env()->L3Offset - p.Env()->L2Offset);
         },
         0},
        {"frame length that leaves an L3 part", Tcp4,
         [](TestPacket &p) {
             p.Pkt()->L2Len = 14 + 20;
             p.L4()[12] = 0;
         },
         QN_ERR_PKT_L4_HDR},
        {"view without a buffer", Tcp4, [](TestPacket &p) { p.Env()->Buf = nullptr; }, QN_ERR_PKT_L2_HDR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestPacket p = c.make();
        c.breakIt(p);
        QN_OPAQUE_PACKET before = *p.Pkt();
        std::vector<uint8_t> bytes = p.buf;
        EXPECT_EQ(QN_OpaquePacketCheckHdr(p.Pkt()), c.expect);
        EXPECT_EQ(memcmp(&before, p.Pkt(), sizeof(before)), 0) << "the check changes nothing";
        EXPECT_EQ(bytes, p.buf);
    }
    EXPECT_EQ(QN_OpaquePacketCheckHdr(nullptr), QN_ERR_PKT_L2_HDR);
}
