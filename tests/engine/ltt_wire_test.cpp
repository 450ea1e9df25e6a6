// The engine tunnel's wire: SYN options and windows, the option walk on hostile lists, the
// delay option, record headers with their checksum and length rules, and the receive side's
// cutting of a record stream split over segments in every way, malformed streams included.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelRx.h"

namespace {

void PutBe16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
uint32_t Be16(const uint8_t *P)
{
    return uint32_t(P[0]) << 8 | P[1];
}

// A version 2 record carrying an IPv4 packet of L3 bytes (20-byte header, counting payload)
// and L2 trailing layer-2 bytes.
std::vector<uint8_t> V2Record(uint32_t L3, uint32_t L2 = 0, uint32_t PolicyId = 0x01020304, uint8_t Fill = 0)
{
    std::vector<uint8_t> r(8 + L3 + L2);
    PutBe16(r.data(), (2u << 12) | L2);
    PutBe16(r.data() + 4, PolicyId >> 16);
    PutBe16(r.data() + 6, PolicyId);
    uint8_t *ip = r.data() + 8;
    ip[0] = 0x45;
    PutBe16(ip + 2, L3);
    ip[9] = 17;
    for (uint32_t i = 20; i < L3 + L2; i++)
        ip[i] = static_cast<uint8_t>(i + Fill);
    _ORV_ELttSetHeaderChecksum(r.data(), FALSE);
    return r;
}

std::vector<uint8_t> V1Record(uint32_t UdpLen, uint16_t SrcPort = 5060)
{
    std::vector<uint8_t> r(4 + UdpLen);
    PutBe16(r.data() + 4, SrcPort);
    PutBe16(r.data() + 6, 5060);
    PutBe16(r.data() + 8, UdpLen);
    for (uint32_t i = 12; i < r.size(); i++)
        r[i] = static_cast<uint8_t>(i * 7);
    _ORV_ELttSetHeaderChecksum(r.data(), TRUE);
    return r;
}

TEST(LttWire, SynOptionsWindowsAndTheirRecognition)
{
    struct Row {
        uint32_t Flags;
        uint16_t Mss;
        uint32_t Len;
        uint16_t Window;
        uint32_t Type;
    };
    const Row rows[] = {
        {ORV_LTT_SYN_FLAGS_V1, 1460, 16, 63463, ORV_LTT_SYN_TYPE_V1},
        {ORV_LTT_SYN_FLAGS_TCP, 1408, 20, 63473, ORV_LTT_SYN_TYPE_V2},
        {ORV_LTT_SYN_FLAGS_NONE, 1408, 20, 63473, ORV_LTT_SYN_TYPE_V2},
    };
    for (const Row &r : rows) {
        uint8_t tcp[60];
        memset(tcp, 0xAA, sizeof(tcp));
        _ORV_ELttFillTcpHeader(0x4500, 0x4501, 7, 0, r.Len, 0x02, tcp);
        EXPECT_EQ(tcp[12] >> 4, (20 + r.Len) / 4);
        EXPECT_EQ(Be16(tcp + 14), 0xFFFFu);
        EXPECT_EQ(_ORV_ELttFillTcpSynOptions(r.Mss, r.Flags, tcp + 20), r.Len);
        _ORV_ELttSetTcpMagicWindow(tcp, r.Flags);
        EXPECT_EQ(Be16(tcp + 14), r.Window);
        EXPECT_EQ(Be16(tcp + 22), r.Mss);
        // 8192-packet limit at MSS 1460 needs a shift of 8; other MSSes here need 8 as well.
        EXPECT_EQ(tcp[27], 8);
        EXPECT_EQ(ORV_ELttCheckTcpPacketOptions(nullptr, tcp, 20 + r.Len), r.Type);
    }
    EXPECT_EQ(ORV_ETcpComputeWinScale(0xFFFF, 0xFFFF), 14);
    EXPECT_EQ(ORV_ETcpComputeWinScale(0, 1460), 0);
}

TEST(LttWire, OptionWalkStopsOnEndAndOnMalformedLists)
{
    const uint8_t v1[] = {254, 4, 0x4F, 0x56};
    const uint8_t v2[] = {254, 6, 0x4F, 0x56, 0x80, 0};
    struct Row {
        const char *Name;
        std::vector<uint8_t> Options;
        uint32_t Type;
    } rows[] = {
        {"v1 after nops", {1, 1, 254, 4, 0x4F, 0x56, 0, 0}, ORV_LTT_SYN_TYPE_V1},
        {"v2 after mss", {2, 4, 5, 0xB4, 254, 6, 0x4F, 0x56, 0x80, 0, 0, 0}, ORV_LTT_SYN_TYPE_V2},
        {"end before option", {1, 0, 254, 4, 0x4F, 0x56, 0, 0}, ORV_LTT_SYN_TYPE_NONE},
        {"length 1", {2, 1, 254, 4, 0x4F, 0x56, 0, 0}, ORV_LTT_SYN_TYPE_NONE},
        {"length past header", {1, 1, 1, 2, 40, 0, 0, 0}, ORV_LTT_SYN_TYPE_NONE},
        {"lone kind at end", {1, 1, 1, 1, 1, 1, 1, 254}, ORV_LTT_SYN_TYPE_NONE},
        {"delay option is no SYN", {254, 6, 0x4F, 0x56, 0x01, 0x00, 0, 0}, ORV_LTT_SYN_TYPE_NONE},
        {"other experiment id", {254, 4, 0x4F, 0x57, 0, 0, 0, 0}, ORV_LTT_SYN_TYPE_NONE},
    };
    for (auto &r : rows) {
        std::vector<uint8_t> tcp(20, 0);
        tcp.insert(tcp.end(), r.Options.begin(), r.Options.end());
        tcp[12] = static_cast<uint8_t>((tcp.size() / 4) << 4);
        EXPECT_EQ(ORV_ELttCheckTcpPacketOptions(nullptr, tcp.data(), uint32_t(tcp.size())), r.Type) << r.Name;
    }
    EXPECT_EQ(_ORV_ELttCheckTcpOption(v1, 4), uint32_t(ORV_LTT_SYN_TYPE_V1));
    EXPECT_EQ(_ORV_ELttCheckTcpOption(v2, 6), uint32_t(ORV_LTT_SYN_TYPE_V2));
    EXPECT_EQ(_ORV_ELttCheckTcpOption(v2, 5), uint32_t(ORV_LTT_SYN_TYPE_NONE));
    // A data offset claiming more than the bytes given is read only as far as they go.
    uint8_t tcp[24] = {};
    tcp[12] = 0xF0;
    tcp[20] = 254;
    tcp[21] = 4;
    tcp[22] = 0x4F;
    tcp[23] = 0x56;
    EXPECT_EQ(ORV_ELttCheckTcpPacketOptions(nullptr, tcp, 23), uint32_t(ORV_LTT_SYN_TYPE_NONE));
    EXPECT_EQ(ORV_ELttCheckTcpPacketOptions(nullptr, tcp, 24), uint32_t(ORV_LTT_SYN_TYPE_V1));
}

TEST(LttWire, DelayOption)
{
    struct Row {
        uint32_t Now, Entered;
        int32_t SRtt;
        uint16_t Delay;
    } rows[] = {{1000, 900, 40, 120}, {1000, 900, -5, 100}, {40000, 0, 0, 0x7FFF}, {5, 0xFFFFFFF0u, 0, 21}};
    for (const Row &r : rows)
        EXPECT_EQ(_ORV_ELttDelayValue(r.Now, r.Entered, r.SRtt), r.Delay);

    uint8_t tcp[32] = {};
    _ORV_ELttFillTcpHeader(1, 2, 0, 0, 8, 0x18, tcp);
    ASSERT_TRUE(_ORV_ELttWriteDelayOption(tcp, 28, 0x1234));
    uint16_t d = 0;
    ASSERT_TRUE(_ORV_ELttReadDelayOption(tcp + 20, 8, &d));
    EXPECT_EQ(d, 0x1234);
    EXPECT_EQ(ORV_ELttCheckTcpPacketOptions(nullptr, tcp, 28), uint32_t(ORV_LTT_SYN_TYPE_NONE));
    // Written once only, and never into another header size.
    EXPECT_FALSE(_ORV_ELttWriteDelayOption(tcp, 28, 1));
    uint8_t big[32] = {};
    _ORV_ELttFillTcpHeader(1, 2, 0, 0, 12, 0x18, big);
    EXPECT_FALSE(_ORV_ELttWriteDelayOption(big, 32, 1));
    EXPECT_EQ(big[20], 0);
    const uint8_t synOpt[] = {254, 6, 0x4F, 0x56, 0x80, 0x00};
    EXPECT_FALSE(_ORV_ELttReadDelayOption(synOpt, 6, &d));
}

TEST(LttWire, OuterHeaders)
{
    uint8_t ip[20];
    _ORV_ELttFillIp4Header(0x0100000a, 0x0200000a, 1400, ip); // 10.0.0.1 -> 10.0.0.2 in network order
    const uint8_t want[20] = {0x45, 0, 0x05, 0xA0, 0, 0, 0x40, 0, 127, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    EXPECT_EQ(memcmp(ip, want, 20), 0);

    ORV_FLOW_KEY_I key = {};
    key.SrcIp.V4 = 0x0a000001;
    key.DstIp.V4 = 0x0a000002;
    uint8_t l3[40];
    EXPECT_EQ(_ORV_ELttFillL3Header(&key, 1400, l3), 20u);
    EXPECT_EQ(memcmp(l3, want, 20), 0);
    key.IsV6 = 1;
    key.SrcIp.V6[15] = 1;
    EXPECT_EQ(_ORV_ELttFillL3Header(&key, 100, l3), 40u);
    EXPECT_EQ(l3[0], 0x60);
    EXPECT_EQ(Be16(l3 + 4), 120u);
    EXPECT_EQ(l3[6], 6);
    EXPECT_EQ(l3[7], 127);
    EXPECT_EQ(l3[23], 1);
}

TEST(LttWire, HeaderChecksumAcceptsEitherFormAndCoversTheRightBytes)
{
    // The two accepted values differ only when the folded sum leaves a carry: aim the policy id
    // at a word sum whose halves add up to 0x1FFFF with bytes 0-1.
    std::vector<uint8_t> rec = V2Record(20);
    uint16_t w0;
    uint32_t w2, w3;
    memcpy(&w0, rec.data(), 2);
    memcpy(&w2, rec.data() + 8, 4);
    memcpy(&w3, rec.data() + 12, 4);
    const uint32_t target = 0xFFFF0000u | ((0x10000u - w0) & 0xFFFFu);
    uint32_t both = 0;
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t w1 = target - w2 - w3 - k;
        memcpy(rec.data() + 4, &w1, 4);
        both = _ORV_ELttHeaderNetChecksumV2(rec.data());
        if ((both & 0xFFFF) != (both >> 16))
            break;
    }
    ASSERT_NE(both & 0xFFFF, both >> 16);
    ORV_LTT_HDR_CHECK c = {FALSE, 1460, 3940, 0};
    const uint16_t b = static_cast<uint16_t>(both >> 16);
    memcpy(rec.data() + 2, &b, 2);
    EXPECT_NE(_ORV_ELttVerifyHeader(&c, rec.data()), 0u) << "value B accepted";

    // Bytes 2-3 are not covered; every other covered byte is.
    rec = V2Record(100);
    const uint32_t sum = _ORV_ELttHeaderNetChecksumV2(rec.data());
    for (uint32_t i : {0u, 1u, 4u, 7u, 8u, 11u, 12u, 15u}) {
        std::vector<uint8_t> r = rec;
        r[i] ^= 0x10;
        EXPECT_NE(_ORV_ELttHeaderNetChecksumV2(r.data()), sum) << i;
    }
    std::vector<uint8_t> r = rec;
    r[16] ^= 0xFF;
    EXPECT_EQ(_ORV_ELttHeaderNetChecksumV2(r.data()), sum);
}

TEST(LttWire, RecordHeaderRules)
{
    struct Row {
        const char *Name;
        BOOL V1;
        std::vector<uint8_t> Rec;
        int Mutate; // -1: none; else byte index whose value becomes MutateTo (checksum redone)
        uint8_t MutateTo;
        uint32_t Want;
    };
    std::vector<uint8_t> v6(8 + 48, 0);
    PutBe16(v6.data(), 2u << 12);
    v6[8] = 0x60;
    PutBe16(v6.data() + 12, 8);
    _ORV_ELttSetHeaderChecksum(v6.data(), FALSE);
    std::vector<uint8_t> v6short = v6;
    PutBe16(v6short.data() + 12, 0);
    _ORV_ELttSetHeaderChecksum(v6short.data(), FALSE);
    std::vector<uint8_t> l2only(8 + 14, 0);
    PutBe16(l2only.data(), (2u << 12) | 0x800 | 14);
    _ORV_ELttSetHeaderChecksum(l2only.data(), FALSE);
    Row rows[] = {
        {"v2 ipv4", FALSE, V2Record(100), -1, 0, 100},
        {"v2 ipv4 with l2", FALSE, V2Record(100, 14), -1, 0, (14u << 16) | 100},
        {"v2 ipv6", FALSE, v6, -1, 0, 48},
        {"v2 ipv6 payload 0 is 40", FALSE, v6short, -1, 0, 40},
        {"v2 l2 only", FALSE, l2only, -1, 0, 14u << 16},
        {"v2 version 3", FALSE, V2Record(100), 0, 0x30, 0},
        {"v2 ipv4 ihl 4", FALSE, V2Record(100), 8, 0x44, 0},
        {"v2 ip version 5", FALSE, V2Record(100), 8, 0x55, 0},
        {"v2 ipv4 total 19", FALSE, V2Record(100), 11, 19, 0},
        {"v2 exactly mss-8", FALSE, V2Record(1452), -1, 0, 1452},
        {"v2 one above mss-8", FALSE, V2Record(1453), -1, 0, 0},
        {"v2 l2 pushes past mss-8", FALSE, V2Record(1440, 13), -1, 0, 0},
        {"v1 datagram", TRUE, V1Record(200), -1, 0, 200},
        {"v1 bytes 0-1 set", TRUE, V1Record(200), 1, 1, 0},
        {"v1 udp length 7", TRUE, V1Record(200), 9, 7, 0},
        {"v1 above MaxReasL4Size", TRUE, V1Record(3941), -1, 0, 0},
        {"v1 at MaxReasL4Size", TRUE, V1Record(3940), -1, 0, 3940},
    };
    for (Row &r : rows) {
        std::vector<uint8_t> rec = r.Rec;
        if (r.Mutate >= 0) {
            rec[r.Mutate] = r.MutateTo;
            _ORV_ELttSetHeaderChecksum(rec.data(), r.V1);
        }
        alignas(4) uint8_t hdr[16];
        memcpy(hdr, rec.data(), 16);
        ORV_LTT_HDR_CHECK c = {r.V1, 1460, 3940, 0xdead};
        EXPECT_EQ(_ORV_ELttVerifyHeader(&c, hdr), r.Want) << r.Name;
        // A right length under a wrong checksum is refused too.
        hdr[2] ^= 1;
        EXPECT_EQ(_ORV_ELttVerifyHeader(&c, hdr), 0u) << r.Name;
    }
    ORV_LTT_HDR_CHECK c = {FALSE, 1460, 3940, 0};
    std::vector<uint8_t> rec = V2Record(60, 0, 0xA1B2C3D4);
    ASSERT_NE(_ORV_ELttVerifyHeader(&c, rec.data()), 0u);
    EXPECT_EQ(c.HeaderPolicyId, 0xA1B2C3D4u);
}

TEST(LttWire, SenderRecordHeadersPassTheReceiverCheck)
{
    struct Row {
        const char *Name;
        BOOL V1;
        std::vector<uint8_t> Inner; // after the header part
        uint32_t L2Len;
        BOOL L2Only;
        uint32_t Want;
    };
    std::vector<uint8_t> ip4(60, 0);
    ip4[0] = 0x45;
    PutBe16(ip4.data() + 2, 46);
    std::vector<uint8_t> udp(100, 0x5A);
    PutBe16(udp.data() + 4, 100);
    const Row rows[] = {
        {"ipv4 with 14-byte l2 after it", FALSE, ip4, 14, FALSE, (14u << 16) | 46},
        {"l2 only frame", FALSE, std::vector<uint8_t>(60, 0x11), 60, TRUE, 60u << 16},
        {"udp datagram", TRUE, udp, 0, FALSE, 100},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> rec(r.V1 ? 4 : 8, 0xCC);
        rec.insert(rec.end(), r.Inner.begin(), r.Inner.end());
        if (r.V1)
            _ORV_ELttFillV1RecordPrefix(rec.data());
        else
            _ORV_ELttFillV2RecordHeader(rec.data(), r.L2Len, r.L2Only, 0x0A0B0C0D);
        ORV_LTT_HDR_CHECK c = {r.V1, 1460, 3940, 0};
        EXPECT_EQ(_ORV_ELttVerifyHeader(&c, rec.data()), r.Want) << r.Name;
        if (!r.V1) {
            EXPECT_EQ(c.HeaderPolicyId, 0x0A0B0C0Du) << r.Name;
        } else {
            EXPECT_EQ(rec[0] | rec[1], 0) << r.Name;
        }
    }
}

TEST(LttWire, Version1SendPlan)
{
    // MSS 1460, no MTU cut: m = 1456.
    struct Row {
        const char *Name;
        uint32_t UdpLen;
        BOOL V6, Df;
        uint32_t Action, FirstBytes, Extra, Last, IcmpMtu;
    } rows[] = {
        {"exactly m", 1456, FALSE, FALSE, ORV_LTT_V1_SEND_ONE, 1460, 0, 0, 0},
        {"m + 1", 1457, FALSE, FALSE, ORV_LTT_V1_SEND_CUT, 1460, 1, 1, 0},
        {"m + 1 with DF", 1457, FALSE, TRUE, ORV_LTT_V1_SEND_ICMP, 0, 0, 0, 1476},
        {"m + 1 over IPv6", 1457, TRUE, FALSE, ORV_LTT_V1_SEND_ICMP, 0, 0, 0, 1496},
        {"three segments", 1456 + 1460 + 5, FALSE, FALSE, ORV_LTT_V1_SEND_CUT, 1460, 2, 5, 0},
        {"at MaxReasL4Size", 3940, FALSE, FALSE, ORV_LTT_V1_SEND_CUT, 1460, 2, 1024, 0},
        {"past MaxReasL4Size", 3941, FALSE, FALSE, ORV_LTT_V1_SEND_REFUSE, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        ORV_LTT_V1_SEND_PLAN p;
        _ORV_ELttV1SendPlan(1460, 0, 3940, r.UdpLen, r.V6, r.Df, &p);
        EXPECT_EQ(p.MaxUdpLen, 1456u) << r.Name;
        EXPECT_EQ(p.Action, r.Action) << r.Name;
        EXPECT_EQ(p.FirstBytes, r.FirstBytes) << r.Name;
        EXPECT_EQ(p.ExtraSegments, r.Extra) << r.Name;
        EXPECT_EQ(p.LastBytes, r.Last) << r.Name;
        EXPECT_EQ(p.IcmpMtu, r.IcmpMtu) << r.Name;
        if (r.Action == ORV_LTT_V1_SEND_CUT) {
            EXPECT_EQ(p.FirstBytes - 4 + (p.ExtraSegments - 1) * (p.MaxUdpLen + 4) + p.LastBytes, r.UdpLen) << r.Name;
        }
    }
    // An MSS that leaves no room makes no endless cut.
    ORV_LTT_V1_SEND_PLAN p;
    _ORV_ELttV1SendPlan(4, 0, 3940, 100, FALSE, FALSE, &p);
    EXPECT_EQ(p.Action, ORV_LTT_V1_SEND_REFUSE);
}

// Collects what the receive side delivers.
struct Sink {
    std::vector<std::vector<uint8_t>> Records;
    std::vector<uint32_t> How;
    static void Put(void *Ctx, const ORV_LTT_RECORD *R)
    {
        auto *s = static_cast<Sink *>(Ctx);
        s->Records.emplace_back(R->Record, R->Record + R->RecordLen);
        s->How.push_back(R->How);
        EXPECT_EQ(R->RecordLen, (R->Record[0] == 0 ? 4u : 8u) + R->L2Len + R->L3Len);
    }
};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts)
{
    std::vector<uint8_t> s;
    for (auto &p : Parts)
        s.insert(s.end(), p.begin(), p.end());
    return s;
}

// Feeds Stream in pieces of the given sizes starting at Seq, in order.
std::vector<uint32_t> Feed(ORV_LTT_RX &Rx, Sink &S, const std::vector<uint8_t> &Stream,
                           const std::vector<uint32_t> &Cuts, uint32_t Seq = 1000)
{
    std::vector<uint32_t> res;
    uint32_t at = 0;
    for (uint32_t n : Cuts) {
        res.push_back(ORV_ELttRxSegment(&Rx, Stream.data() + at, n, Seq + at, FALSE, &Sink::Put, &S));
        at += n;
    }
    return res;
}

TEST(LttRecordCut, SplitsOfARecordStream)
{
    const auto a = V2Record(100, 0, 1, 1), b = V2Record(60, 14, 2, 2), c = V2Record(300, 0, 3, 3);
    const auto stream = Cat({a, b, c});
    const uint32_t n = uint32_t(stream.size());
    const uint32_t la = uint32_t(a.size()), lb = uint32_t(b.size());
    struct Row {
        const char *Name;
        std::vector<uint32_t> Cuts;
        std::vector<uint32_t> How;
    } rows[] = {
        {"one record per segment", {la, lb, n - la - lb}, {0, 0, 0}},
        {"all in one segment", {n}, {1, 1, 0}},
        {"header split 5 + 11", {la + lb + 5, n - la - lb - 5}, {1, 1, 2}},
        {"two and a bit records", {la + lb + 10, n - la - lb - 10}, {1, 1, 2}},
        {"header whole, body split", {la + lb + 40, 100, n - la - lb - 140}, {1, 1, 2}},
        {"byte by byte", std::vector<uint32_t>(n, 1), {2, 2, 2}},
    };
    for (Row &r : rows) {
        ORV_LTT_RX rx;
        ORV_ELttRxInit(&rx, FALSE, 1460, 3940);
        Sink s;
        for (uint32_t res : Feed(rx, s, stream, r.Cuts))
            EXPECT_EQ(res, ORV_LTT_RX_OK) << r.Name;
        ASSERT_EQ(s.Records.size(), 3u) << r.Name;
        EXPECT_EQ(s.Records[0], a) << r.Name;
        EXPECT_EQ(s.Records[1], b) << r.Name;
        EXPECT_EQ(s.Records[2], c) << r.Name;
        EXPECT_EQ(s.How, r.How) << r.Name;
        EXPECT_EQ(rx.ReasPacket, nullptr) << r.Name;
    }
}

TEST(LttRecordCut, Version1RecordsAcrossSegments)
{
    const auto a = V1Record(8), b = V1Record(900), c = V1Record(33);
    const auto stream = Cat({a, b, c});
    ORV_LTT_RX rx;
    ORV_ELttRxInit(&rx, TRUE, 536, 3940);
    Sink s;
    // A header-only datagram completes the moment its header does.
    for (uint32_t res : Feed(rx, s, stream, {7, 300, 300, uint32_t(stream.size()) - 607}))
        EXPECT_EQ(res, ORV_LTT_RX_OK);
    ASSERT_EQ(s.Records.size(), 3u);
    EXPECT_EQ(s.Records[0], a);
    EXPECT_EQ(s.Records[1], b);
    EXPECT_EQ(s.Records[2], c);
    _ORV_ELttReassembleFree(&rx);
}

TEST(LttRecordCut, RetransmissionsAndDuplicates)
{
    const auto a = V2Record(100), b = V2Record(400);
    const auto stream = Cat({a, b});
    const uint32_t la = uint32_t(a.size());
    ORV_LTT_RX rx;
    ORV_ELttRxInit(&rx, FALSE, 1460, 3940);
    Sink s;
    // b is under reassembly with 50 bytes held.
    ASSERT_EQ(ORV_ELttRxSegment(&rx, stream.data(), la + 50, 0, FALSE, &Sink::Put, &s), ORV_LTT_RX_OK);
    ASSERT_EQ(s.Records.size(), 1u);
    // A duplicate of bytes already held brings nothing new.
    EXPECT_EQ(ORV_ELttRxSegment(&rx, stream.data() + la + 10, 30, la + 10, FALSE, &Sink::Put, &s), ORV_LTT_RX_KEPT);
    EXPECT_EQ(rx.ReasOffset, 50u);
    // A retransmission from the stream start ending inside the held part delivers only a again
    // (cut at the held part, the segment is exactly a).
    EXPECT_EQ(ORV_ELttRxSegment(&rx, stream.data(), la + 20, 0, FALSE, &Sink::Put, &s), ORV_LTT_RX_OK);
    ASSERT_EQ(s.Records.size(), 2u);
    EXPECT_EQ(s.Records[1], a);
    EXPECT_EQ(s.How[1], ORV_LTT_DELIVER_LINEAR);
    // Two copies of a before the held part: both delivered, the rest left to its owner.
    const auto aa = Cat({a, a, std::vector<uint8_t>(b.begin(), b.begin() + 20)});
    EXPECT_EQ(ORV_ELttRxSegment(&rx, aa.data(), 2 * la + 20, uint32_t(0 - la), FALSE, &Sink::Put, &s), ORV_LTT_RX_OK);
    ASSERT_EQ(s.Records.size(), 4u);
    EXPECT_EQ(rx.ReasOffset, 50u);
    // Overlapping the held part's end: only the new bytes are taken.
    EXPECT_EQ(ORV_ELttRxSegment(&rx, stream.data() + la + 30, uint32_t(b.size()) - 30, la + 30, FALSE, &Sink::Put, &s),
              ORV_LTT_RX_OK);
    ASSERT_EQ(s.Records.size(), 5u);
    EXPECT_EQ(s.Records[4], b);
}

TEST(LttRecordCut, MalformedStreamsNeverReadPastTheSegment)
{
    auto bad = V2Record(100);
    bad[10] = 0xFF; // claims 65k of L3 under a header checksum that no longer matches
    auto lying = V2Record(100);
    PutBe16(lying.data() + 10, 4000); // a length above the MSS, checksum made right
    _ORV_ELttSetHeaderChecksum(lying.data(), FALSE);
    const auto good = V2Record(100);
    struct Row {
        const char *Name;
        std::vector<uint8_t> Stream;
        std::vector<uint32_t> Cuts;
        BOOL OutOfOrder;
        uint32_t Result; // of the last segment
        size_t Delivered;
    } rows[] = {
        {"bad checksum", bad, {uint32_t(bad.size())}, FALSE, ORV_LTT_RX_MALFORMED, 0},
        {"length above mss", lying, {uint32_t(lying.size())}, FALSE, ORV_LTT_RX_MALFORMED, 0},
        {"good then bad", Cat({good, bad}), {uint32_t(good.size() + bad.size())}, FALSE, ORV_LTT_RX_MALFORMED, 1},
        {"bad header split",
         Cat({good, lying}),
         {uint32_t(good.size()) + 5, uint32_t(lying.size()) - 5},
         FALSE,
         ORV_LTT_RX_MALFORMED,
         1},
        {"out of order: silent", bad, {uint32_t(bad.size())}, TRUE, ORV_LTT_RX_KEPT, 0},
        {"out of order short tail", Cat({good, good}), {uint32_t(good.size()) + 10}, TRUE, ORV_LTT_RX_KEPT, 1},
    };
    for (Row &r : rows) {
        ORV_LTT_RX rx;
        ORV_ELttRxInit(&rx, FALSE, 1460, 3940);
        Sink s;
        uint32_t at = 0, res = 0;
        for (uint32_t n : r.Cuts) {
            // Each segment in a buffer of its own size, so that any overread is seen by ASan.
            std::vector<uint8_t> seg(r.Stream.begin() + at, r.Stream.begin() + at + n);
            res = ORV_ELttRxSegment(&rx, seg.data(), n, at, r.OutOfOrder, &Sink::Put, &s);
            at += n;
        }
        EXPECT_EQ(res, r.Result) << r.Name;
        EXPECT_EQ(s.Records.size(), r.Delivered) << r.Name;
        _ORV_ELttReassembleFree(&rx);
    }
}

TEST(LttRecordCut, SeparatingTheOpaquePacketLeavesTheEnginePacket)
{
    QN_OPAQUE_PACKET op = {};
    uint8_t head[4] = {};
    ORV_PACKET p = {};
    p.Head = head;
    p.OpaquePacket = &op;
    p.L4Len = 40;
    EXPECT_EQ(ORV_ESeparateOpaquePacket(&p), &op);
    EXPECT_EQ(p.OpaquePacket, nullptr);
    EXPECT_EQ(p.Head, nullptr);
    EXPECT_EQ(p.L4Len, 40);
    EXPECT_EQ(ORV_ESeparateOpaquePacket(&p), nullptr);
}

TEST(LttRecordCut, LinearDeTunnelling)
{
    // A segment: 14 bytes of head room, outer IPv4 (20), TCP (20), then one record.
    struct Row {
        const char *Name;
        BOOL V1;
        std::vector<uint8_t> Record;
    } rows[] = {{"version 2", FALSE, V2Record(60)}, {"version 1", TRUE, V1Record(40)}};
    for (const Row &r : rows) {
        std::vector<uint8_t> buf(54 + r.Record.size(), 0);
        for (int i = 0; i < 20; i++)
            buf[14 + i] = uint8_t(0x45 + i);
        memcpy(buf.data() + 54, r.Record.data(), r.Record.size());
        QN_OPAQUE_PACKET p = {};
        p.EnvPacket.Buf = buf.data();
        p.EnvPacket.BufSize = uint16_t(buf.size());
        p.EnvPacket.L2Offset = p.EnvPacket.L3Offset = 14;
        p.EnvPacket.L4Offset = 34;
        ASSERT_TRUE(_ORV_ELttDeTunnel_Linear(&p, r.V1, 54)) << r.Name;
        if (r.V1) {
            EXPECT_EQ(p.EnvPacket.L4Offset, 58) << r.Name;
            EXPECT_EQ(p.EnvPacket.L3Offset, 38) << r.Name;
            EXPECT_EQ(buf[38], 0x45) << "the IP header sits before the UDP header";
            EXPECT_EQ(buf[57], 0x45 + 19);
            EXPECT_EQ(memcmp(buf.data() + 58, r.Record.data() + 4, r.Record.size() - 4), 0) << r.Name;
        } else {
            EXPECT_EQ(p.EnvPacket.L3Offset, 62) << r.Name;
            EXPECT_EQ(p.EnvPacket.L2Offset, 62) << r.Name;
            EXPECT_EQ(buf[62], 0x45) << r.Name;
        }
        // A record offset outside the segment moves nothing.
        QN_OPAQUE_PACKET q = {};
        q.EnvPacket.Buf = buf.data();
        q.EnvPacket.BufSize = uint16_t(buf.size());
        q.EnvPacket.L3Offset = 14;
        q.EnvPacket.L4Offset = 34;
        EXPECT_FALSE(_ORV_ELttDeTunnel_Linear(&q, r.V1, uint32_t(buf.size()) - 2)) << r.Name;
        EXPECT_FALSE(_ORV_ELttDeTunnel_Linear(&q, r.V1, 20)) << r.Name;
        EXPECT_EQ(q.EnvPacket.L3Offset, 14) << r.Name;
    }
}

TEST(LttRecordCut, SmallMssAllowsNoReassembly)
{
    const auto a = V2Record(200);
    ORV_LTT_RX rx;
    ORV_ELttRxInit(&rx, FALSE, 263, 3940);
    Sink s;
    EXPECT_EQ(ORV_ELttRxSegment(&rx, a.data(), 100, 0, FALSE, &Sink::Put, &s), ORV_LTT_RX_NO_RESOURCE);
    ORV_ELttRxInit(&rx, FALSE, 264, 3940);
    EXPECT_EQ(ORV_ELttRxSegment(&rx, a.data(), 100, 0, FALSE, &Sink::Put, &s), ORV_LTT_RX_OK);
    EXPECT_EQ(ORV_ELttRxSegment(&rx, a.data() + 100, uint32_t(a.size()) - 100, 100, FALSE, &Sink::Put, &s),
              ORV_LTT_RX_OK);
    ASSERT_EQ(s.Records.size(), 1u);
    EXPECT_EQ(s.Records[0], a);
}

} // namespace
