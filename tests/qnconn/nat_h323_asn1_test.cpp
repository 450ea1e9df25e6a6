// The H.323 gateway's aligned-PER decoder: bit reader, the type decoders' bounds, and whole
// RAS messages built from the standard's encodings.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qnconn/nat/qn_nat_h323_asn1.h"
#include "tests/qnconn/per_writer.h"
#include "tests/tessel/log_capture.h"

namespace {

using qnper::Writer;
using Bytes = std::vector<uint8_t>;

QN_H323_BITSTREAM Stream(const Bytes &B, uint32_t StartOctet = 0, uint32_t Bit = 0)
{
    return QN_H323_BITSTREAM{B.data(), B.data(), B.data() + B.size(), B.data() + StartOctet, Bit, 0};
}

TEST(H323Per, BitsAndMapsAcrossOctets)
{
    const Bytes b = {0xA5, 0x3C, 0xFF, 0x00, 0x81, 0x42};
    struct Case {
        uint32_t Octet, Bit, N;
        bool Map;
        uint32_t Want, WantOctet, WantBit;
    } cases[] = {
        {0, 0, 0, false, 0, 0, 0}, // nothing read, nothing moved
        {0, 0, 4, false, 0xA, 0, 4},
        {0, 6, 4, false, 0x4, 1, 2}, // 01 | 00 across the boundary
        {0, 0, 8, false, 0xA5, 1, 0},
        {0, 0, 0, true, 0, 0, 0},
        {0, 1, 3, true, 0x40000000, 0, 4},  // 010 left-aligned
        {0, 6, 26, true, 0x4F3FC000, 4, 0}, // ends on a 32-bit boundary from bit offset 6
        {0, 0, 32, true, 0xA53CFF00, 4, 0},
        {0, 0, 40, true, 0xA53CFF00, 5, 0}, // a longer bitmap: first 32 kept, all consumed
    };
    for (const Case &c : cases) {
        QN_H323_BITSTREAM bs = Stream(b, c.Octet, c.Bit);
        uint32_t v = c.Map ? _QN_GetBitMap(&bs, c.N) : _QN_GetBits(&bs, c.N);
        EXPECT_EQ(v, c.Want) << "octet " << c.Octet << " bit " << c.Bit << " n " << c.N;
        EXPECT_EQ(bs.Cur - b.data(), (long)c.WantOctet);
        EXPECT_EQ(bs.Bit, c.WantBit);
    }
}

TEST(H323Per, LengthsAndNumbers)
{
    struct Case {
        Bytes In;
        uint32_t Want, Used;
    } lens[] = {
        {{0x00, 0x99}, 0, 1},      {{0x7F, 0x99}, 127, 1},
        {{0x81, 0x00}, 0x100, 2},  {{0xC1, 0x05}, 0x105, 2}, // the bit below the top bit is ignored
        {{0xBF, 0xFF}, 0x3FFF, 2},
    };
    for (const Case &c : lens) {
        QN_H323_BITSTREAM bs = Stream(c.In);
        EXPECT_EQ(_QN_GetLen(&bs), c.Want);
        EXPECT_EQ(bs.Cur - c.In.data(), (long)c.Used);
    }
    const Bytes n = {0x01, 0x02, 0x03, 0x04, 0x05};
    uint32_t wants[] = {0, 0x01, 0x0102, 0x010203, 0x01020304, 0};
    for (uint32_t k = 0; k <= 5; k++) {
        QN_H323_BITSTREAM bs = Stream(n);
        EXPECT_EQ(_QN_GetUint(&bs, k), wants[k]) << k;
        EXPECT_EQ(bs.Cur - n.data(), (long)(k >= 1 && k <= 4 ? k : 0));
    }
}

TEST(H323Per, BoundaryCheck)
{
    const Bytes b(4, 0);
    struct Case {
        uint32_t Octet, Bit, Octets, Bits;
        int Over;
    } cases[] = {
        {0, 0, 4, 0, 0}, // ending exactly at the end is fine
        {0, 0, 4, 1, 1}, {0, 0, 5, 0, 1}, {3, 7, 0, 1, 0},
        {3, 7, 0, 2, 1}, {2, 4, 1, 4, 0}, {2, 4, 1, 5, 1},
        {4, 0, 0, 0, 0}, {4, 0, 0, 1, 1}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    };
    for (const Case &c : cases) {
        QN_H323_BITSTREAM bs = Stream(b, c.Octet, c.Bit);
        EXPECT_EQ(_QN_H323ErrorBoundary(&bs, c.Octets, c.Bits), c.Over)
            << c.Octet << "." << c.Bit << " +" << c.Octets << "." << c.Bits;
    }
}

// A registration request: sequence number 1, protocol identifier 0.0.8.2250.0.5, one call
// signalling and one RAS address, a terminal, a vendor, and the timeToLive addition encoded
// in `TtlOctets` value octets (0: no extension at all).
struct Rrq {
    Bytes Data;
    size_t CallSignalAt = 0, RasAt = 0;
};
Rrq BuildRrq(uint32_t TtlOctets, uint32_t TtlEncoded, uint32_t Addresses = 1)
{
    Writer w;
    Rrq r;
    w.Bits(0, 1).Bits(3, 5);                      // RasMessage: registrationRequest
    w.Bits(TtlOctets != 0 ? 1 : 0, 1).Bits(0, 3); // extension bit, three absent optionals
    w.Octets({0x00, 0x01});                       // requestSeqNum
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x05});
    w.Bits(0, 1); // discoveryComplete
    w.Len(Addresses);
    for (uint32_t i = 0; i < Addresses; i++) {
        size_t at = w.Ip4({10, 0, 0, (uint8_t)(2 + i)}, 1720);
        if (i == 0)
            r.CallSignalAt = at;
    }
    w.Len(1);
    r.RasAt = w.Ip4({10, 0, 0, 2}, 1719);
    // terminalType: no extension, only `terminal` present (itself empty), mc and undefinedNode.
    w.Bits(0, 1).Bits(0x01, 6).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1);
    // endpointVendor: no extension, no productId/versionId; H221NonStandard without extension.
    w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Octets({0xB5, 0x00, 0x12, 0x34});
    if (TtlOctets != 0) {
        w.Bits(1, 7).Bits(0x1, 2); // two additions: alternateEndpoints absent, timeToLive present
        Writer ttl;
        ttl.Bits(TtlOctets - 1, 2).Align();
        Bytes v;
        for (uint32_t i = TtlOctets; i > 0; i--)
            v.push_back((uint8_t)(TtlEncoded >> (8 * (i - 1))));
        ttl.Octets(v);
        w.Open(ttl.Data());
    }
    r.Data = w.Data();
    return r;
}

TEST(H323Per, RegistrationRequestAddressesAndTimeToLive)
{
    struct Case {
        uint32_t Octets, Encoded, Stored;
    } cases[] = {{1, 59, 60}, {2, 299, 300}, {3, 0x10000, 0x10001}, {4, 0xFFFFFFFE, 0xFFFFFFFF}};
    for (const Case &c : cases) {
        Rrq m = BuildRrq(c.Octets, c.Encoded);
        QN_H323_RAS_MESSAGE ras;
        memset(&ras, 0xEE, sizeof(ras));
        ASSERT_EQ(QN_H323DecodeRasMessage(m.Data.data(), m.Data.size(), &ras), H323_ERROR_NONE) << c.Octets;
        EXPECT_EQ(ras.Choice, (uint32_t)QN_H323_RAS_RRQ);
        EXPECT_EQ(ras.RegistrationRequest.Options, 0x08000000u); // addition 1 below the 3 root bits
        ASSERT_EQ(ras.RegistrationRequest.CallSignalAddress.Count, 1u);
        EXPECT_EQ(ras.RegistrationRequest.CallSignalAddress.Item[0].Choice, 0u);
        EXPECT_EQ(ras.RegistrationRequest.CallSignalAddress.Item[0].Ip, m.CallSignalAt);
        ASSERT_EQ(ras.RegistrationRequest.RasAddress.Count, 1u);
        EXPECT_EQ(ras.RegistrationRequest.RasAddress.Item[0].Ip, m.RasAt);
        EXPECT_EQ(ras.RegistrationRequest.TimeToLive, c.Stored);
        EXPECT_EQ(m.Data[m.CallSignalAt], 10);
        EXPECT_EQ(m.Data[m.CallSignalAt + 4] << 8 | m.Data[m.CallSignalAt + 5], 1720);
    }
    // Without the extension the options word holds the root bits only.
    Rrq plain = BuildRrq(0, 0);
    QN_H323_RAS_MESSAGE ras{};
    EXPECT_EQ(QN_H323DecodeRasMessage(plain.Data.data(), plain.Data.size(), &ras), H323_ERROR_NONE);
    EXPECT_EQ(ras.RegistrationRequest.Options, 0u);
    EXPECT_EQ(ras.RegistrationRequest.RasAddress.Item[0].Ip, plain.RasAt);
}

// Every cut of a message ends with H323_ERROR_BOUND and writes nothing past the record.
TEST(H323Per, TruncatedMessagesAreOutOfBound)
{
    Rrq m = BuildRrq(2, 299, 3);
    for (size_t n = 0; n < m.Data.size(); n++) {
        Bytes cut(m.Data.begin(), m.Data.begin() + (long)n);
        struct {
            QN_H323_RAS_MESSAGE Ras;
            uint8_t Canary[64];
        } out;
        memset(&out, 0xA5, sizeof(out));
        EXPECT_EQ(QN_H323DecodeRasMessage(cut.data(), cut.size(), &out.Ras), H323_ERROR_BOUND) << n;
        for (uint8_t c : out.Canary)
            ASSERT_EQ(c, 0xA5);
    }
}

// A length that points past the end is refused before anything there is read: the open
// timeToLive claims more octets than the message holds, and so do an address list and an OID.
TEST(H323Per, LengthsBeyondTheEndAreOutOfBound)
{
    Rrq m = BuildRrq(2, 299);
    size_t lenAt = m.Data.size() - 4;
    ASSERT_EQ(m.Data[lenAt], 3);
    for (uint8_t l : {4, 0x7F}) {
        Bytes b = m.Data;
        b[lenAt] = l;
        QN_H323_RAS_MESSAGE ras{};
        EXPECT_EQ(QN_H323DecodeRasMessage(b.data(), b.size(), &ras), H323_ERROR_BOUND) << (int)l;
    }
    Bytes oid = m.Data;
    oid[4] = 0xF0; // the protocol identifier's length
    QN_H323_RAS_MESSAGE ras{};
    EXPECT_EQ(QN_H323DecodeRasMessage(oid.data(), oid.size(), &ras), H323_ERROR_BOUND);
    Bytes list = m.Data;
    list[12] = 40; // forty call-signalling addresses announced, one there
    EXPECT_EQ(QN_H323DecodeRasMessage(list.data(), list.size(), &ras), H323_ERROR_BOUND);
}

TEST(H323Per, RootAlternatives)
{
    struct Case {
        const char *What;
        Bytes In;
        int Result;
        uint32_t Choice;
    } cases[] = {
        {"root index 24 without the extension bit", Writer().Bits(0, 1).Bits(24, 5).Data(), H323_ERROR_OUT_OF_RANGE,
         0xEEEEEEEE},
        {"gatekeeperReject stops at once", Writer().Bits(0, 1).Bits(2, 5).Data(), H323_ERROR_STOP, 2},
        {"infoRequest stops at once", Writer().Bits(0, 1).Bits(21, 5).Data(), H323_ERROR_STOP, 21},
        {"extension 24 (unknownMessageResponse) stops", Writer().Bits(1, 1).Bits(0, 7).Open({0x00, 0x01}).Data(),
         H323_ERROR_STOP, 24},
        {"extension beyond the table is skipped", Writer().Bits(1, 1).Bits(10, 7).Open({1, 2, 3}).Data(),
         H323_ERROR_NONE, 34},
        {"extension beyond the table, length past the end", Writer().Bits(1, 1).Bits(10, 7).Octets({9, 1}).Data(),
         H323_ERROR_BOUND, 34},
        {"empty message", Bytes{}, H323_ERROR_BOUND, 0xEEEEEEEE},
    };
    for (const Case &c : cases) {
        QN_H323_RAS_MESSAGE ras;
        memset(&ras, 0xEE, sizeof(ras));
        EXPECT_EQ(QN_H323DecodeRasMessage(c.In.data(), c.In.size(), &ras), c.Result) << c.What;
        EXPECT_EQ(ras.Choice, c.Choice) << c.What;
    }
}

// The other RAS messages the gateway reads, each with the positions of its addresses.
TEST(H323Per, RasMessagesRecordTheirAddresses)
{
    const std::initializer_list<uint8_t> oid = {0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x05};
    struct Case {
        const char *What;
        uint32_t Choice;
        Bytes In;
        std::vector<std::pair<size_t, size_t>> Want; // (record word, position)
    };
    std::vector<Case> cases;
    {
        Writer w; // GRQ: nonStandardData absent; stops at endpointType
        w.Bits(0, 1).Bits(0, 5).Bits(0, 1).Bits(0, 4).Octets({0x00, 0x07}).Octets(oid);
        size_t at = w.Ip4({192, 168, 1, 5}, 1719);
        w.Bits(0, 1).Bits(0x20, 6); // the start of the endpoint type, never read
        cases.push_back({"GRQ", 0, w.Data(), {{offsetof(QN_H323_RAS_MESSAGE, GatekeeperRequest.RasAddress.Ip), at}}});
    }
    {
        Writer w; // GCF with a gatekeeperIdentifier "GK" and an extension bit set (never reached)
        w.Bits(0, 1).Bits(1, 5).Bits(1, 1).Bits(0x1, 2).Octets({0x00, 0x07}).Octets(oid);
        w.Bits(1, 7).Align().Octets({0x00, 'G', 0x00, 'K'});
        size_t at = w.Ip4({192, 168, 1, 1}, 1719);
        w.Bits(0, 7).Bits(1, 1).Open({0x00});
        cases.push_back({"GCF", 1, w.Data(), {{offsetof(QN_H323_RAS_MESSAGE, GatekeeperConfirm.RasAddress.Ip), at}}});
    }
    {
        Writer w; // URQ with two call-signalling addresses
        w.Bits(0, 1).Bits(6, 5).Bits(0, 1).Bits(0, 3).Octets({0x00, 0x09}).Len(2);
        size_t a = w.Ip4({10, 0, 0, 2}, 1720);
        size_t b = w.Ip4({10, 0, 0, 3}, 1720);
        cases.push_back({"URQ",
                         6,
                         w.Data(),
                         {{offsetof(QN_H323_RAS_MESSAGE, UnregistrationRequest.CallSignalAddress.Item[0].Ip), a},
                          {offsetof(QN_H323_RAS_MESSAGE, UnregistrationRequest.CallSignalAddress.Item[1].Ip), b}}});
    }
    {
        Writer w; // ARQ: pointToPoint, direct, endpoint "E", both addresses, one dialled srcInfo
        w.Bits(0, 1).Bits(9, 5).Bits(0, 1).Bits(0x54, 7); // callModel, destCallSignalAddress, srcCallSignalAddress
        w.Octets({0x00, 0x0A});
        w.Bits(0, 1).Bits(0, 2); // callType
        w.Bits(0, 1).Bits(0, 1); // callModel: direct
        w.Bits(0, 7).Align().Octets({0x00, 'E'});
        size_t d = w.Ip4({172, 16, 0, 9}, 1720);
        w.Len(1).Bits(0, 1).Bits(0, 1).Bits(2, 7).Align().Bits(0x12, 8).Bits(0x3, 4); // dialedDigits "123"
        size_t s = w.Ip4({10, 0, 0, 2}, 1720);
        w.Octets({0x01, 0x00}); // bandWidth and beyond: never read
        cases.push_back({"ARQ",
                         9,
                         w.Data(),
                         {{offsetof(QN_H323_RAS_MESSAGE, AdmissionRequest.DestCallSignalAddress.Ip), d},
                          {offsetof(QN_H323_RAS_MESSAGE, AdmissionRequest.SrcCallSignalAddress.Ip), s}}});
    }
    {
        Writer w; // ACF: bandwidth 640 in two octets, gatekeeper routed
        w.Bits(0, 1).Bits(10, 5).Bits(0, 1).Bits(0, 2).Octets({0x00, 0x0A});
        w.Bits(1, 2).Align().Octets({0x02, 0x80});
        w.Bits(0, 1).Bits(1, 1);
        size_t d = w.Ip4({203, 0, 113, 7}, 1720);
        cases.push_back(
            {"ACF", 10, w.Data(), {{offsetof(QN_H323_RAS_MESSAGE, AdmissionConfirm.DestCallSignalAddress.Ip), d}}});
    }
    {
        Writer w; // LRQ: an h323-ID destination "ab"
        w.Bits(0, 1).Bits(18, 5).Bits(0, 1).Bits(0, 2).Octets({0x00, 0x0B});
        w.Len(1).Bits(0, 1).Bits(1, 1).Align().Octets({0x01, 0x00, 'a', 0x00, 'b'});
        size_t r = w.Ip4({10, 0, 0, 2}, 1719);
        cases.push_back({"LRQ", 18, w.Data(), {{offsetof(QN_H323_RAS_MESSAGE, LocationRequest.ReplyAddress.Ip), r}}});
    }
    {
        Writer w; // LCF
        w.Bits(0, 1).Bits(19, 5).Bits(0, 1).Bits(0, 1).Octets({0x00, 0x0B});
        size_t c = w.Ip4({198, 51, 100, 1}, 1720);
        size_t r = w.Ip4({198, 51, 100, 1}, 1719);
        cases.push_back({"LCF",
                         19,
                         w.Data(),
                         {{offsetof(QN_H323_RAS_MESSAGE, LocationConfirm.CallSignalAddress.Ip), c},
                          {offsetof(QN_H323_RAS_MESSAGE, LocationConfirm.RasAddress.Ip), r}}});
    }
    {
        Writer w; // IRR with 12 call-signalling addresses: ten stored, all parsed
        w.Bits(0, 1).Bits(22, 5).Bits(0, 1).Bits(0, 3).Octets({0x00, 0x0C});
        w.Bits(0, 1).Bits(0x01, 6).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1); // endpointType: terminal
        w.Bits(0, 7).Align().Octets({0x00, 'E'});
        size_t r = w.Ip4({10, 0, 0, 2}, 1719);
        w.Len(12);
        std::vector<std::pair<size_t, size_t>> want = {
            {offsetof(QN_H323_RAS_MESSAGE, InfoRequestResponse.RasAddress.Ip), r}};
        for (uint8_t i = 0; i < 12; i++) {
            size_t at = w.Ip4({10, 0, 1, i}, 1720);
            if (i < 10)
                want.push_back({offsetof(QN_H323_RAS_MESSAGE, InfoRequestResponse.CallSignalAddress.Item[0].Ip) +
                                    i * sizeof(QN_H323_TRANSPORT_ADDRESS),
                                at});
        }
        want.push_back({offsetof(QN_H323_RAS_MESSAGE, InfoRequestResponse.CallSignalAddress.Count), 10});
        cases.push_back({"IRR with 12 addresses", 22, w.Data(), want});
    }
    for (const Case &c : cases) {
        struct {
            QN_H323_RAS_MESSAGE Ras;
            uint8_t Canary[64];
        } out;
        memset(&out, 0xA5, sizeof(out));
        int r = QN_H323DecodeRasMessage(c.In.data(), c.In.size(), &out.Ras);
        EXPECT_GE(r, 0) << c.What;
        EXPECT_EQ(out.Ras.Choice, c.Choice) << c.What;
        for (auto &w : c.Want) {
            uint32_t v;
            memcpy(&v, reinterpret_cast<const uint8_t *>(&out.Ras) + w.first, 4);
            EXPECT_EQ(v, w.second) << c.What << " word at " << w.first;
        }
        for (uint8_t x : out.Canary)
            ASSERT_EQ(x, 0xA5) << c.What;
    }
}

TEST(H323Per, Ip6AddressIsRecordedButNotIp4)
{
    Writer w; // LCF whose call-signalling address is an ip6Address (choice 3, extensible)
    w.Bits(0, 1).Bits(19, 5).Bits(0, 1).Bits(0, 1).Octets({0x00, 0x0B});
    w.Bits(0, 1).Bits(3, 3).Bits(0, 1).Align();
    size_t at = w.Size();
    w.Octets(Bytes(16, 0x20)).Octets({0x06, 0xB8});
    size_t r = w.Ip4({198, 51, 100, 1}, 1719);
    QN_H323_RAS_MESSAGE ras{};
    ASSERT_GE(QN_H323DecodeRasMessage(w.Data().data(), w.Size(), &ras), 0);
    EXPECT_EQ(ras.LocationConfirm.CallSignalAddress.Choice, 3u);
    EXPECT_EQ(ras.LocationConfirm.CallSignalAddress.Ip, at);
    EXPECT_EQ(ras.LocationConfirm.RasAddress.Choice, 0u);
    EXPECT_EQ(ras.LocationConfirm.RasAddress.Ip, r);
}

// A small table of its own: a SEQUENCE with one root INTEGER and one known addition whose
// extension bitmap announces four additions (the first and third present).
const QN_H323_FIELD_DESC kSmallInner[] = {
    {"a", QN_H323_INT, QN_H323_SZ_CONS, 0, 0, QN_H323_ATTR_DECODE, 4, nullptr},
    {"b", QN_H323_INT, QN_H323_SZ_CONS, 0, 0, QN_H323_ATTR_DECODE | QN_H323_ATTR_OPT, 8, nullptr},
};
const QN_H323_FIELD_DESC kSmall = {"S", QN_H323_SEQ, 0, 1, 2, QN_H323_ATTR_DECODE | QN_H323_ATTR_EXT, 0, kSmallInner};

TEST(H323Per, AdditionsBeyondTheTableAreSkippedExactly)
{
    Writer w;
    w.Bits(1, 1).Bits(0, 2).Align().Octets({0x07}); // a = 7
    w.Bits(3, 7).Bits(0xA, 4);                      // four additions: 1010
    Writer b;
    b.Bits(0, 2).Align().Octets({0x2A});
    w.Open(b.Data()).Open({0xDE, 0xAD}).Octets({0x55});
    uint32_t out[3] = {0, 0, 0};
    EXPECT_EQ(QN_H323DecodeWith(&kSmall, w.Data().data(), w.Data().data(), w.Size(), out), H323_ERROR_NONE);
    EXPECT_EQ(out[0], 0xA0000000u); // the four addition bits, below no root bits
    EXPECT_EQ(out[1], 7u);
    EXPECT_EQ(out[2], 42u);
    // Without the trailing 0x55 octet the second unknown addition still fits; cut one more and
    // it does not.
    EXPECT_EQ(QN_H323DecodeWith(&kSmall, w.Data().data(), w.Data().data(), w.Size() - 1, out), H323_ERROR_NONE);
    EXPECT_EQ(QN_H323DecodeWith(&kSmall, w.Data().data(), w.Data().data(), w.Size() - 2, out), H323_ERROR_BOUND);
}

} // namespace

namespace {

size_t Find(const Bytes &B, const Bytes &What)
{
    for (size_t i = 0; i + What.size() <= B.size(); i++)
        if (std::equal(What.begin(), What.end(), B.begin() + (long)i))
            return i;
    return (size_t)-1;
}

// An H.245 unicast iPAddress.
void H245Ip4(Writer &W, std::initializer_list<uint8_t> Addr, uint16_t Port)
{
    W.Bits(0, 1).Bits(0, 1);   // TransportAddress: unicastAddress
    W.Bits(0, 1).Bits(0, 3);   // UnicastAddress: iPAddress
    W.Bits(0, 1).Octets(Addr); // no extension; network
    W.Octets({(uint8_t)(Port >> 8), (uint8_t)Port});
}

// h2250LogicalChannelParameters with the media channel and/or media control channel.
Bytes H2250(bool Media, bool Control, uint8_t Session, uint16_t RtpPort, bool MulticastMedia = false)
{
    Writer w;
    w.Bits(0, 1).Bits((Media ? 0x80 : 0) | (Control ? 0x20 : 0), 10).Octets({Session});
    if (Media) {
        if (MulticastMedia)
            w.Bits(0, 1).Bits(1, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1).Octets({224, 0, 1, 9, 0x13, 0x88});
        else
            H245Ip4(w, {10, 0, 0, 2}, RtpPort);
    }
    if (Control)
        H245Ip4(w, {10, 0, 0, 3}, (uint16_t)(RtpPort + 1));
    return w.Data();
}

TEST(H245Per, OpenLogicalChannelAndItsAcknowledgement)
{
    QN_H245_MSCM m;
    {
        Writer w; // request / openLogicalChannel: G.711 mu-law, h2250 with both channels
        w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4);
        w.Bits(0, 1).Bits(0, 1).Octets({0x00, 0x01});               // OLC: no extension, no reverse; channel 1
        w.Bits(0, 1).Bits(0, 1);                                    // forward parameters: no portNumber
        w.Bits(0, 1).Bits(3, 3).Bits(0, 1).Bits(3, 4).Octets({19}); // audioData g711Ulaw64k 20
        w.Bits(1, 1).Bits(0, 7).Open(H2250(true, true, 1, 5004));
        const Bytes &b = w.Data();
        memset(&m, 0xEE, sizeof(m));
        ASSERT_GE(QN_H323DecodeMultimediaSystemControlMessage(b.data(), b.size(), &m), 0);
        EXPECT_EQ(m.Choice, 0u);
        EXPECT_EQ(m.Request.Choice, 3u);
        const QN_H245_OLC &o = m.Request.Olc;
        EXPECT_EQ(o.Options & QN_H245_OLC_REVERSE, 0u);
        EXPECT_EQ(o.Forward.DataTypeChoice, 3u);
        EXPECT_EQ(o.Forward.MultiplexChoice, 3u);
        EXPECT_EQ(o.Forward.H2250.Options & (QN_H2250_MEDIA_CHANNEL | QN_H2250_MEDIA_CONTROL_CHANNEL),
                  QN_H2250_MEDIA_CHANNEL | QN_H2250_MEDIA_CONTROL_CHANNEL);
        EXPECT_EQ(o.Forward.H2250.MediaChannel.Choice, 0u);
        EXPECT_EQ(o.Forward.H2250.MediaChannel.UnicastChoice, 0u);
        EXPECT_EQ(o.Forward.H2250.MediaChannel.Network, Find(b, {10, 0, 0, 2, 0x13, 0x8C}));
        EXPECT_EQ(o.Forward.H2250.MediaControlChannel.Network, Find(b, {10, 0, 0, 3, 0x13, 0x8D}));
    }
    {
        Writer w; // response / openLogicalChannelAck with forwardMultiplexAckParameters
        w.Bits(0, 1).Bits(1, 2).Bits(0, 1).Bits(5, 5);
        w.Bits(1, 1).Bits(0, 1).Octets({0x00, 0x01}); // extension present; no reverse; channel 1
        w.Bits(1, 7).Bits(0x1, 2).Align();            // two additions: only forwardMultiplexAck
        // forwardMultiplexAckParameters: the root alternative (no index bits) and its
        // h2250LogicalChannelAckParameters with sessionID, media and media control channels.
        Writer inner;
        inner.Bits(0, 1);
        inner.Bits(0, 1).Bits(0x0E, 5).Align().Octets({0});
        H245Ip4(inner, {192, 168, 7, 7}, 6000);
        H245Ip4(inner, {192, 168, 7, 8}, 6001);
        w.Open(inner.Data());
        const Bytes &b = w.Data();
        memset(&m, 0xEE, sizeof(m));
        ASSERT_GE(QN_H323DecodeMultimediaSystemControlMessage(b.data(), b.size(), &m), 0);
        EXPECT_EQ(m.Choice, 1u);
        EXPECT_EQ(m.Response.Choice, 5u);
        const QN_H245_OLC_ACK &a = m.Response.OlcAck;
        EXPECT_EQ(a.Options & (QN_H245_OLC_ACK_SEPARATE_STACK | QN_H245_OLC_ACK_FORWARD_MUX_ACK),
                  QN_H245_OLC_ACK_FORWARD_MUX_ACK);
        EXPECT_EQ(a.ForwardMultiplexAck.Choice, 0u);
        EXPECT_EQ(a.ForwardMultiplexAck.H2250Ack.MediaChannel.Network, Find(b, {192, 168, 7, 7}));
        EXPECT_EQ(a.ForwardMultiplexAck.H2250Ack.MediaControlChannel.Network, Find(b, {192, 168, 7, 8}));
    }
}

TEST(H245Per, T120SeparateStackAndMulticast)
{
    QN_H245_MSCM m;
    {
        Writer w; // OLC of t120 data over a separate LAN stack
        w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4);
        w.Bits(1, 1).Bits(0, 1).Octets({0x00, 0x02});
        w.Bits(0, 1).Bits(0, 1);
        w.Bits(0, 1).Bits(4, 3);                                  // dataType: data
        w.Bits(0, 1).Bits(0, 1).Bits(1, 4);                       // no extension; application: t120
        w.Bits(1, 1).Bits(3, 7).Open({});                         // separateLANStack (extension, empty)
        w.Bits(0, 2).Align().Octets({0x00});                      // maxBitRate 0
        w.Bits(1, 1).Bits(1, 7).Open(Writer().Bits(0, 1).Data()); // multiplexParameters: none
        w.Bits(0, 7).Bits(1, 1).Align();                          // one addition: separateStack
        Writer nap;
        nap.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(2, 2); // no ext, no options, localAreaAddress
        H245Ip4(nap, {10, 9, 8, 7}, 1503);
        nap.Bits(0, 1); // associateConference
        w.Open(nap.Data());
        const Bytes &b = w.Data();
        memset(&m, 0xEE, sizeof(m));
        ASSERT_GE(QN_H323DecodeMultimediaSystemControlMessage(b.data(), b.size(), &m), 0);
        const QN_H245_OLC &o = m.Request.Olc;
        EXPECT_EQ(o.Forward.DataTypeChoice, 4u);
        EXPECT_EQ(o.Forward.Data.ApplicationChoice, 1u);
        EXPECT_EQ(o.Forward.Data.T120Choice, 10u);
        EXPECT_EQ(o.Forward.MultiplexChoice, 4u);
        EXPECT_NE(o.Options & QN_H245_OLC_SEPARATE_STACK, 0u);
        EXPECT_EQ(o.SeparateStack.NetworkAddressChoice, 2u);
        EXPECT_EQ(o.SeparateStack.LocalAreaAddress.Network, Find(b, {10, 9, 8, 7, 0x05, 0xDF}));
    }
    {
        Writer w; // a multicast media channel stores only its choice index
        w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4);
        w.Bits(0, 1).Bits(0, 1).Octets({0x00, 0x03});
        w.Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(1, 3); // nullData
        w.Bits(1, 1).Bits(0, 7).Open(H2250(true, false, 2, 0, true));
        const Bytes &b = w.Data();
        memset(&m, 0xEE, sizeof(m));
        ASSERT_GE(QN_H323DecodeMultimediaSystemControlMessage(b.data(), b.size(), &m), 0);
        EXPECT_EQ(m.Request.Olc.Forward.H2250.MediaChannel.Choice, 1u);
        EXPECT_EQ(m.Request.Olc.Forward.H2250.MediaChannel.UnicastChoice, 0xEEEEEEEEu);
    }
    {
        const Bytes command = Writer().Bits(0, 1).Bits(2, 2).Data();
        memset(&m, 0xEE, sizeof(m));
        EXPECT_EQ(QN_H323DecodeMultimediaSystemControlMessage(command.data(), command.size(), &m), H323_ERROR_STOP);
        EXPECT_EQ(m.Choice, 2u);
    }
}

} // namespace

namespace {

// An OpenLogicalChannel of G.711 audio whose h2250 media channel is 10.0.<Net>.<Host>:RtpPort.
Bytes Olc(uint8_t Net, uint8_t Host, uint16_t RtpPort)
{
    Writer w;
    w.Bits(0, 1).Bits(0, 1).Octets({0x00, 0x01});
    w.Bits(0, 1).Bits(0, 1);
    w.Bits(0, 1).Bits(3, 3).Bits(0, 1).Bits(3, 4).Octets({19});
    Writer h;
    h.Bits(0, 1).Bits(0x80, 10).Octets({1});
    H245Ip4(h, {10, 0, Net, Host}, RtpPort);
    w.Bits(1, 1).Bits(0, 7).Open(h.Data());
    return w.Data();
}

Bytes OlcRequest(uint8_t Net, uint8_t Host, uint16_t RtpPort)
{
    Writer w;
    w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4); // request, openLogicalChannel: 8 bits
    return w.Octets(Olc(Net, Host, RtpPort)).Data();
}

// A Q.931 message around a user-user element holding `Uuie`.
Bytes Q931(uint8_t Type, const Bytes &Uuie, bool ShiftElement = false)
{
    Bytes m = {0x08, 0x02, 0x12, 0x34, Type};
    if (ShiftElement)
        m.push_back(0xA1);                             // a single-octet element
    m.insert(m.end(), {0x04, 0x03, 0x80, 0x90, 0xA5}); // bearer capability
    m.insert(m.end(), {0x28, 0x02, 'h', 'i'});         // display
    size_t len = Uuie.size() + 1;
    m.insert(m.end(), {0x7E, (uint8_t)(len >> 8), (uint8_t)len, 0x05});
    m.insert(m.end(), Uuie.begin(), Uuie.end());
    return m;
}

// A Setup with h245Address, destCallSignalAddress, sourceCallSignalAddress, `FastStart`
// elements and `Tunnelled` H.245 messages; `Later` adds multipleCalls and maintainConnection,
// additions after the table's stop at endpointIdentifier.
Bytes SetupUuie(uint32_t FastStart, uint32_t Tunnelled, bool Later = false)
{
    Writer w;
    w.Bits(0, 1).Bits(0, 1);                      // user information: no extension, no user-data
    w.Bits(Tunnelled != 0 ? 1 : 0, 1).Bits(0, 1); // h323-uu-pdu
    w.Bits(0, 1).Bits(0, 3);                      // body: setup
    w.Bits(1, 1).Bits(0x48, 7);                   // extension; h245Address, destCallSignalAddress
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
    w.Ip4({10, 0, 0, 2}, 1503);                                             // h245Address
    w.Bits(0, 1).Bits(0x01, 6).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1); // sourceInfo: terminal
    w.Ip4({172, 16, 5, 5}, 1720);                                           // destCallSignalAddress
    w.Bits(0, 1).Octets(Bytes(16, 0x77));                                   // activeMC, conferenceID
    w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(0, 2); // conferenceGoal create, callType pointToPoint
    if (Later)
        w.Bits(11, 7).Bits(FastStart != 0 ? 0xA23 : 0xA03, 12).Align();
    else
        w.Bits(6, 7).Bits(FastStart != 0 ? 0x51 : 0x50, 7).Align();
    Writer src;
    src.Ip4({10, 0, 0, 2}, 1720);
    w.Open(src.Data());
    w.Open(Bytes(17, 0x11)); // callIdentifier: skipped
    if (FastStart != 0) {
        Writer fs;
        fs.Len(FastStart);
        for (uint32_t i = 0; i < FastStart; i++)
            fs.Open(Olc(1, (uint8_t)i, (uint16_t)(5000 + 2 * i)));
        w.Open(fs.Data());
    }
    if (Later)
        w.Open({0x00}).Open({0x80}); // multipleCalls FALSE, maintainConnection TRUE
    if (Tunnelled != 0) {
        w.Bits(2, 7).Bits(0x3, 3).Align(); // h245Tunnelling, h245Control
        w.Open({0x80});                    // h245Tunnelling TRUE
        Writer hc;
        hc.Len(Tunnelled);
        for (uint32_t i = 0; i < Tunnelled; i++)
            hc.Open(OlcRequest(2, (uint8_t)i, (uint16_t)(6000 + 2 * i)));
        w.Open(hc.Data());
    }
    return w.Data();
}

TEST(H323Q931, Framing)
{
    const Bytes uuie = SetupUuie(0, 0);
    Bytes good = Q931(0x05, uuie);
    Bytes shortUu = good;
    shortUu[good.size() - uuie.size() - 2] += 1; // the User-user length one past the end
    Bytes emptyUu = {0x08, 0x01, 0x01, 0x05, 0x7E, 0x00, 0x00};
    Bytes noUu = {0x08, 0x01, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA5};
    struct Case {
        const char *What;
        Bytes In;
        int Result;
    } cases[] = {
        // The user information ends at its stop entry "user-data": a success.
        {"Setup", good, H323_ERROR_STOP},
        {"a single-octet element after the message type", Q931(0x05, uuie, true), H323_ERROR_STOP},
        {"protocol discriminator 9", Bytes{0x09, 0x01, 0x01, 0x05, 0x00}, H323_ERROR_OUT_OF_RANGE},
        {"one octet", Bytes{0x08}, H323_ERROR_BOUND},
        {"exactly call reference + 3 octets", Bytes{0x08, 0x02, 0x12, 0x34, 0x05}, H323_ERROR_BOUND},
        {"call reference longer than the message", Bytes{0x08, 0xFF, 0x00, 0x00, 0x00}, H323_ERROR_BOUND},
        {"User-user longer than what remains", shortUu, H323_ERROR_BOUND},
        {"empty User-user", emptyUu, H323_ERROR_BOUND},
        {"no User-user", noUu, H323_ERROR_BOUND},
        {"element length past the end", Bytes{0x08, 0x01, 0x01, 0x05, 0x04, 0x09, 0x80}, H323_ERROR_BOUND},
        {"User-user header cut", Bytes{0x08, 0x01, 0x01, 0x05, 0x7E, 0x00}, H323_ERROR_BOUND},
    };
    for (const Case &c : cases) {
        auto *q = new QN_H323_Q931;
        EXPECT_EQ(QN_H323DecodeQ931(c.In.data(), c.In.size(), q), c.Result) << c.What;
        delete q;
    }
    EXPECT_EQ(QN_H323DecodeQ931(nullptr, 4, nullptr), H323_ERROR_BOUND);
}

TEST(H323Q931, SetupAddressesFastStartAndTunnelledH245)
{
    struct Case {
        uint32_t FastStart, Tunnelled, StoredFastStart, StoredTunnelled;
        bool Later; // additions past the Setup's stop: the tunnelled messages after it still line up
    } cases[] = {{0, 0, 0, 0, false},   {1, 1, 1, 1, false}, {30, 4, 30, 4, false},
                 {31, 5, 30, 4, false}, {2, 2, 2, 2, true},  {0, 1, 0, 1, true}};
    for (const Case &c : cases) {
        const Bytes m = Q931(0x05, SetupUuie(c.FastStart, c.Tunnelled, c.Later));
        auto *q = new QN_H323_Q931;
        memset(q, 0xEE, sizeof(*q));
        ASSERT_GE(QN_H323DecodeQ931(m.data(), m.size(), q), 0) << c.FastStart;
        EXPECT_EQ(q->MessageType, 0x05u);
        const auto &pdu = q->UUIE.Pdu;
        EXPECT_EQ(pdu.Body.Choice, (uint32_t)QN_H323_BODY_SETUP);
        const auto &s = pdu.Body.Setup;
        EXPECT_EQ(s.Options & (QN_H323_SETUP_H245_ADDRESS | QN_H323_SETUP_DEST_CALL_SIGNAL_ADDRESS |
                               QN_H323_SETUP_SOURCE_CALL_SIGNAL_ADDRESS),
                  QN_H323_SETUP_H245_ADDRESS | QN_H323_SETUP_DEST_CALL_SIGNAL_ADDRESS |
                      QN_H323_SETUP_SOURCE_CALL_SIGNAL_ADDRESS);
        EXPECT_EQ(s.H245Address.Ip, Find(m, {10, 0, 0, 2, 0x05, 0xDF})); // measured from the Q.931 start
        EXPECT_EQ(s.DestCallSignalAddress.Ip, Find(m, {172, 16, 5, 5, 0x06, 0xB8}));
        EXPECT_EQ(s.SourceCallSignalAddress.Ip, Find(m, {10, 0, 0, 2, 0x06, 0xB8}));
        EXPECT_EQ((s.Options & QN_H323_SETUP_FAST_START) != 0, c.FastStart != 0);
        if (c.FastStart != 0) {
            ASSERT_EQ(s.FastStart.Count, c.StoredFastStart);
            for (uint32_t i = 0; i < c.StoredFastStart; i++) {
                uint16_t port = (uint16_t)(5000 + 2 * i);
                EXPECT_EQ(s.FastStart.Item[i].Forward.H2250.MediaChannel.Network,
                          Find(m, {10, 0, 1, (uint8_t)i, (uint8_t)(port >> 8), (uint8_t)port}))
                    << i;
            }
        }
        if (c.Tunnelled != 0) {
            EXPECT_NE(pdu.Options & QN_H323_PDU_H245_CONTROL, 0u);
            ASSERT_EQ(pdu.H245Control.Count, c.StoredTunnelled);
            for (uint32_t i = 0; i < c.StoredTunnelled; i++) {
                EXPECT_EQ(pdu.H245Control.Item[i].Choice, 0u);
                EXPECT_EQ(pdu.H245Control.Item[i].Request.Choice, 3u);
                uint16_t port = (uint16_t)(6000 + 2 * i);
                EXPECT_EQ(pdu.H245Control.Item[i].Request.Olc.Forward.H2250.MediaChannel.Network,
                          Find(m, {10, 0, 2, (uint8_t)i, (uint8_t)(port >> 8), (uint8_t)port}))
                    << i;
            }
        }
        delete q;
    }
}

TEST(H323Q931, FacilityAndReleaseComplete)
{
    for (uint32_t reason : {1u, 5u}) {
        Writer w; // facility with an alternativeAddress and an h245Address addition
        w.Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1);
        w.Bits(0, 1).Bits(6, 3);
        w.Bits(1, 1).Bits(0x4, 3).Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
        w.Ip4({10, 0, 0, 7}, 1720);
        if (reason < 4)
            w.Bits(0, 1).Bits(reason, 2);
        else
            w.Bits(1, 1).Bits(reason - 4, 7).Open({0x00});
        w.Bits(6, 7).Bits(0x01, 7).Align();
        Writer h;
        h.Ip4({10, 0, 0, 7}, 1504);
        w.Open(h.Data());
        const Bytes m = Q931(0x62, w.Data());
        auto *q = new QN_H323_Q931;
        ASSERT_GE(QN_H323DecodeQ931(m.data(), m.size(), q), 0) << reason;
        const auto &f = q->UUIE.Pdu.Body.Facility;
        EXPECT_EQ(q->UUIE.Pdu.Body.Choice, (uint32_t)QN_H323_BODY_FACILITY);
        EXPECT_EQ(f.Reason, reason);
        EXPECT_NE(f.Options & QN_H323_FACILITY_ALTERNATIVE_ADDRESS, 0u);
        EXPECT_EQ(f.AlternativeAddress.Ip, Find(m, {10, 0, 0, 7, 0x06, 0xB8}));
        EXPECT_NE(f.Options & QN_H323_FACILITY_H245_ADDRESS, 0u);
        EXPECT_EQ(f.H245Address.Ip, Find(m, {10, 0, 0, 7, 0x05, 0xE0}));
        delete q;
    }
    {
        Writer w; // releaseComplete with a reason, then a tunnelled OLC after the body
        w.Bits(0, 1).Bits(0, 1).Bits(1, 1).Bits(0, 1);
        w.Bits(0, 1).Bits(5, 3);
        w.Bits(0, 1).Bits(1, 1).Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
        w.Bits(0, 1).Bits(11, 4); // undefinedReason
        w.Bits(2, 7).Bits(0x1, 3).Align();
        Writer hc;
        hc.Len(1).Open(OlcRequest(3, 3, 7000));
        w.Open(hc.Data());
        const Bytes m = Q931(0x5A, w.Data());
        auto *q = new QN_H323_Q931;
        ASSERT_GE(QN_H323DecodeQ931(m.data(), m.size(), q), 0);
        EXPECT_EQ(q->MessageType, 0x5Au);
        EXPECT_EQ(q->UUIE.Pdu.Body.Choice, (uint32_t)QN_H323_BODY_RELEASE_COMPLETE);
        ASSERT_EQ(q->UUIE.Pdu.H245Control.Count, 1u);
        EXPECT_EQ(q->UUIE.Pdu.H245Control.Item[0].Request.Olc.Forward.H2250.MediaChannel.Network,
                  Find(m, {10, 0, 3, 3, 0x1B, 0x58}));
        delete q;
    }
}

} // namespace

namespace {

// The encodings above checked by an independent dissector: a capture of the registration
// request (UDP 1719) and of a Setup in a TPKT (TCP 1720) is read by tshark, and the addresses,
// ports and time-to-live it finds must be those the decoder located. Skipped without tshark.
Bytes Frame(uint8_t Proto, const Bytes &L4)
{
    Bytes ip = {0x45,
                0,
                (uint8_t)((20 + L4.size()) >> 8),
                (uint8_t)(20 + L4.size()),
                0,
                1,
                0,
                0,
                64,
                Proto,
                0,
                0,
                10,
                0,
                0,
                2,
                198,
                51,
                100,
                7};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    ip[10] = (uint8_t)(~sum >> 8);
    ip[11] = (uint8_t)~sum;
    ip.insert(ip.end(), L4.begin(), L4.end());
    return ip;
}

std::string Dotted(const Bytes &M, uint32_t Pos)
{
    char t[40];
    snprintf(t, sizeof(t), "%u.%u.%u.%u", M[Pos], M[Pos + 1], M[Pos + 2], M[Pos + 3]);
    return t;
}

std::string PortAt(const Bytes &M, uint32_t Pos)
{
    return std::to_string(M[Pos + 4] << 8 | M[Pos + 5]);
}

TEST(H323Oracle, DissectorAgreesWithTheDecoder)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "no tshark";
    Rrq rrq = BuildRrq(2, 299);
    const Bytes setup = Q931(0x05, SetupUuie(2, 1));
    Bytes udp = {0x06, 0xB7, 0x06, 0xB7, (uint8_t)((8 + rrq.Data.size()) >> 8), (uint8_t)(8 + rrq.Data.size()), 0, 0};
    udp.insert(udp.end(), rrq.Data.begin(), rrq.Data.end());
    Bytes tcp = {0x9C, 0x40, 0x06, 0xB8, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
    Bytes tpkt = {0x03, 0x00, (uint8_t)((setup.size() + 4) >> 8), (uint8_t)(setup.size() + 4)};
    tcp.insert(tcp.end(), tpkt.begin(), tpkt.end());
    tcp.insert(tcp.end(), setup.begin(), setup.end());
    Bytes pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};
    for (const Bytes &f : {Frame(17, udp), Frame(6, tcp)}) {
        uint32_t n = (uint32_t)f.size();
        Bytes rec(16, 0);
        memcpy(&rec[8], &n, 4); // the capture's byte order is this machine's
        memcpy(&rec[12], &n, 4);
        pcap.insert(pcap.end(), rec.begin(), rec.end());
        pcap.insert(pcap.end(), f.begin(), f.end());
    }
    char path[] = "/tmp/h323_oracle_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pcap.data(), pcap.size()), (ssize_t)pcap.size());
    close(fd);
    std::string cmd = std::string("/usr/bin/tshark -r ") + path +
                      " -T fields -E occurrence=a -e h225.ipV4 -e h225.ipV4_port -e h225.timeToLive"
                      " -e h245.tsapIdentifier -e _ws.malformed 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char line[4096];
    while (fgets(line, sizeof(line), p) != nullptr)
        lines.push_back(line);
    pclose(p);
    unlink(path);
    ASSERT_EQ(lines.size(), 2u);

    QN_H323_RAS_MESSAGE ras{};
    ASSERT_GE(QN_H323DecodeRasMessage(rrq.Data.data(), rrq.Data.size(), &ras), 0);
    uint32_t cs = ras.RegistrationRequest.CallSignalAddress.Item[0].Ip,
             ra = ras.RegistrationRequest.RasAddress.Item[0].Ip;
    EXPECT_EQ(lines[0], Dotted(rrq.Data, cs) + "," + Dotted(rrq.Data, ra) + "\t" + PortAt(rrq.Data, cs) + "," +
                            PortAt(rrq.Data, ra) + "\t" + std::to_string(ras.RegistrationRequest.TimeToLive) +
                            "\t\t\n");

    auto *q = new QN_H323_Q931;
    ASSERT_GE(QN_H323DecodeQ931(setup.data(), setup.size(), q), 0);
    const auto &s = q->UUIE.Pdu.Body.Setup;
    std::string ports;
    for (uint32_t i = 0; i < s.FastStart.Count; i++) {
        uint32_t at = s.FastStart.Item[i].Forward.H2250.MediaChannel.Network;
        ports += PortAt(setup, at) + ",";
    }
    uint32_t at = q->UUIE.Pdu.H245Control.Item[0].Request.Olc.Forward.H2250.MediaChannel.Network;
    ports += PortAt(setup, at);
    // The dissector lists the destination and source call-signalling addresses (the h245Address
    // has fields of its own) and every media port; nothing malformed.
    EXPECT_EQ(lines[1], Dotted(setup, s.DestCallSignalAddress.Ip) + "," + Dotted(setup, s.SourceCallSignalAddress.Ip) +
                            "\t" + PortAt(setup, s.DestCallSignalAddress.Ip) + "," +
                            PortAt(setup, s.SourceCallSignalAddress.Ip) + "\t\t" + ports + "\t\n");
    delete q;
}

} // namespace

namespace {

// A Progress carries its security mode, clear tokens and crypto tokens in the root, ahead of
// fastStart, so the decoder walks the H.235 types bit by bit to reach the media addresses. Each
// piece below is written as the H.225.0 and H.235 ASN.1 lays it out in aligned PER.
const Bytes kOid = {0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04}; // its length, then 0.0.8.2250.0.4

enum ProgressPart : uint32_t {
    kSecurityMode = 1u << 0,
    kClearTokens = 1u << 1,
    kPasswordHashes = 1u << 2,
    kEncrypted = 1u << 3,
    kCertificates = 1u << 4, // signed tokens: an open type right after a choice's bits
    kNested = 1u << 5,
    kAllParts = (1u << 6) - 1,
};

void TimeStamp(Writer &W, uint32_t V) // INTEGER (1..4294967295): an octet count, then the octets
{
    V -= 1;
    W.Bits(3, 2).Octets({(uint8_t)(V >> 24), (uint8_t)(V >> 16), (uint8_t)(V >> 8), (uint8_t)V});
}

void Params(Writer &W, bool RanInt)
{
    W.Bits(0, 1).Bits(RanInt ? 2 : 0, 2); // no extension; ranInt, iv8
    if (RanInt)
        W.Len(2).Octets({0x01, 0x02});
}

// Every piece ends on an octet boundary, so the list items below can be joined octet-wise.
void Hashed(Writer &W) // HASHED: algorithmOID, paramS, hash (a BIT STRING of 24 bits)
{
    W.Octets(kOid);
    Params(W, true);
    W.Len(24).Octets({0xDE, 0xAD, 0xBE});
}

void Encrypted(Writer &W) // ENCRYPTED: algorithmOID, paramS, encryptedData
{
    W.Octets(kOid);
    Params(W, false);
    W.Len(4).Octets({1, 2, 3, 4});
}

// A ClearToken; `Full` sets every root component.
Bytes ClearToken(bool Full)
{
    Writer w;
    w.Bits(0, 1).Bits(Full ? 0xFF : 0x80, 8).Octets(kOid); // tokenOID
    TimeStamp(w, 0x5F000001);
    if (!Full)
        return w.Data();
    w.Bits(1, 7).Octets({0, 'p', 0, 'w'});                                                         // password
    w.Bits(0, 1).Octets({0x00, 0x10, 0xAB, 0xCD}).Octets({0x00, 0x00}).Octets({0x00, 0x08, 0x02}); // dhkey
    w.Bits(0, 7).Octets({1, 2, 3, 4, 5, 6, 7, 8});                                                 // challenge
    w.Len(1).Octets({0x2A});                                                                       // random
    w.Bits(0, 1).Octets(kOid).Len(3).Octets({0x30, 0x01, 0x00});                                   // certificate
    w.Bits(1, 7).Octets({0, 'g', 0, 'k'});                                                         // generalID
    w.Octets(kOid).Len(2).Octets({0xAA, 0xBB});                                                    // nonStandard
    return w.Data();
}

void Signed(Writer &W) // SIGNED: toBeSigned (an open type holding a token), algorithmOID, paramS, signature
{
    W.Open(ClearToken(false));
    W.Octets(kOid);
    Params(W, false);
    W.Len(8).Octets({0x55});
}

Bytes ProgressUuie(uint32_t Parts, uint32_t FastStart)
{
    Writer p;
    bool tokens = (Parts & kClearTokens) != 0;
    bool crypto = (Parts & (kPasswordHashes | kEncrypted | kCertificates | kNested)) != 0;
    p.Bits(0, 1); // no extension additions
    p.Bits(1, 1).Bits((Parts & kSecurityMode) != 0, 1).Bits(tokens, 1).Bits(crypto, 1).Bits(FastStart != 0, 1);
    p.Octets(kOid);
    p.Bits(0, 1).Bits(0x01, 6).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1); // destinationInfo: terminal
    p.Ip4({10, 0, 0, 9}, 1505);                                             // h245Address
    p.Bits(0, 1).Octets(Bytes(16, 0x44));                                   // callIdentifier
    if ((Parts & kSecurityMode) != 0) {
        p.Bits(0, 1).Bits(2, 2); // tls
        p.Bits(0, 1).Bits(0, 1); // no nonStandard
        p.Bits(0, 1).Bits(1, 2); // encryption: none
        p.Bits(0, 1).Bits(2, 2); // authenticaton: default
        p.Bits(0, 1).Bits(0, 2); // integrity: nonStandard
        p.Bits(0, 1).Bits(0, 1).Octets(kOid).Len(1).Octets({0x77});
    }
    if (tokens) {
        p.Len(2);
        p.Octets(ClearToken(true));
        p.Octets(ClearToken(false));
    }
    if (crypto) {
        std::vector<Bytes> items;
        if ((Parts & kPasswordHashes) != 0) {
            Writer a; // cryptoEPPwdHash: alias (dialedDigits "1234"), timeStamp, token
            a.Bits(0, 1).Bits(0, 3).Bits(0, 1).Bits(0, 1).Bits(3, 7).Octets({0x34, 0x56}); // "#*,0..9"
            a.Bits(0, 2).Octets({0x07});
            Hashed(a);
            items.push_back(a.Data());
            Writer g; // cryptoGKPwdHash: gatekeeperId, timeStamp, token
            g.Bits(0, 1).Bits(1, 3).Bits(1, 7).Octets({0, 'G', 0, 'K'});
            TimeStamp(g, 99);
            Hashed(g);
            items.push_back(g.Data());
        }
        if ((Parts & kEncrypted) != 0) {
            for (uint32_t alt : {2u, 3u}) { // cryptoEPPwdEncr, cryptoGKPwdEncr
                Writer e;
                e.Bits(0, 1).Bits(alt, 3);
                Encrypted(e);
                items.push_back(e.Data());
            }
        }
        if ((Parts & kCertificates) != 0) {
            for (uint32_t alt : {4u, 5u, 6u}) { // cryptoEPCert, cryptoGKCert, cryptoFastStart
                Writer c;
                c.Bits(0, 1).Bits(alt, 3);
                Signed(c);
                items.push_back(c.Data());
            }
            Writer s; // nestedcryptoToken: cryptoSignedToken
            s.Bits(0, 1).Bits(7, 3).Bits(0, 1).Bits(1, 2).Octets(kOid);
            Signed(s);
            items.push_back(s.Data());
        }
        if ((Parts & kNested) != 0) {
            Writer n; // nestedcryptoToken: the encrypted, hashed and password kinds of CryptoToken
            n.Bits(0, 1).Bits(7, 3).Bits(0, 1).Bits(0, 2).Octets(kOid);
            Encrypted(n);
            items.push_back(n.Data());
            Writer h;
            h.Bits(0, 1).Bits(7, 3).Bits(0, 1).Bits(2, 2).Octets(kOid).Octets(ClearToken(true));
            Hashed(h);
            items.push_back(h.Data());
            Writer x;
            x.Bits(0, 1).Bits(7, 3).Bits(0, 1).Bits(3, 2);
            Encrypted(x);
            items.push_back(x.Data());
        }
        p.Len((uint32_t)items.size());
        for (const Bytes &i : items)
            p.Octets(i);
    }
    if (FastStart != 0) {
        p.Len(FastStart);
        for (uint32_t i = 0; i < FastStart; i++)
            p.Open(Olc(4, (uint8_t)i, (uint16_t)(7000 + 2 * i)));
    }
    Writer w;
    w.Bits(0, 1).Bits(0, 1);                // user information
    w.Bits(0, 1).Bits(0, 1);                // h323-uu-pdu
    w.Bits(1, 1).Bits(0, 7).Open(p.Data()); // body: progress, the first extension alternative
    return w.Data();
}

TEST(H323Q931, ProgressWalksItsTokensToReachFastStart)
{
    struct Case {
        const char *What;
        uint32_t Parts;
    } cases[] = {
        {"no tokens", 0},
        {"a security mode", kSecurityMode},
        {"clear tokens, one with every component", kClearTokens},
        {"password hashes", kPasswordHashes},
        {"encrypted tokens", kEncrypted},
        {"signed tokens", kCertificates},
        {"nested crypto tokens", kNested},
        {"everything", kAllParts},
    };
    for (const Case &c : cases) {
        const Bytes m = Q931(0x03, ProgressUuie(c.Parts, 3));
        auto *q = new QN_H323_Q931;
        memset(q, 0xEE, sizeof(*q));
        EXPECT_GE(QN_H323DecodeQ931(m.data(), m.size(), q), 0) << c.What;
        const auto &body = q->UUIE.Pdu.Body;
        EXPECT_EQ(body.Choice, (uint32_t)QN_H323_BODY_PROGRESS) << c.What;
        const auto &p = body.Progress;
        EXPECT_NE(p.Options & QN_H323_PROGRESS_H245_ADDRESS, 0u) << c.What;
        EXPECT_EQ(p.H245Address.Ip, Find(m, {10, 0, 0, 9, 0x05, 0xE1})) << c.What;
        ASSERT_NE(p.Options & QN_H323_PROGRESS_FAST_START, 0u) << c.What;
        ASSERT_EQ(p.FastStart.Count, 3u) << c.What;
        for (uint32_t i = 0; i < 3; i++) {
            uint16_t port = (uint16_t)(7000 + 2 * i);
            EXPECT_EQ(p.FastStart.Item[i].Forward.H2250.MediaChannel.Network,
                      Find(m, {10, 0, 4, (uint8_t)i, (uint8_t)(port >> 8), (uint8_t)port}))
                << c.What << " " << i;
        }
        // Cut anywhere inside, the message is out of bound rather than read past its end.
        for (size_t cut = m.size() - 1; cut > m.size() - 40; cut--)
            EXPECT_LT(QN_H323DecodeQ931(m.data(), cut, q), 0) << c.What << " cut at " << cut;
        delete q;
    }
    {
        const Bytes m = Q931(0x03, ProgressUuie(kAllParts, 0)); // no fastStart: only the address
        auto *q = new QN_H323_Q931;
        ASSERT_GE(QN_H323DecodeQ931(m.data(), m.size(), q), 0);
        EXPECT_EQ(q->UUIE.Pdu.Body.Progress.Options & QN_H323_PROGRESS_FAST_START, 0u);
        delete q;
    }
}

// The Progress encodings above read by tshark's dissectors: the h245Address, every media port
// and the H.235 fields it finds must be those written, and nothing is malformed. The signed
// tokens stay out: the dissector does not take their toBeSigned as the open type it is.
TEST(H323Oracle, DissectorReadsTheProgressTokens)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "no tshark";
    const Bytes progress = Q931(0x03, ProgressUuie(kAllParts & ~kCertificates, 2));
    Bytes tcp = {0x06, 0xB8, 0x9C, 0x40, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
    Bytes tpkt = {0x03, 0x00, (uint8_t)((progress.size() + 4) >> 8), (uint8_t)(progress.size() + 4)};
    tcp.insert(tcp.end(), tpkt.begin(), tpkt.end());
    tcp.insert(tcp.end(), progress.begin(), progress.end());
    Bytes pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};
    const Bytes f = Frame(6, tcp);
    uint32_t n = (uint32_t)f.size();
    Bytes rec(16, 0);
    memcpy(&rec[8], &n, 4);
    memcpy(&rec[12], &n, 4);
    pcap.insert(pcap.end(), rec.begin(), rec.end());
    pcap.insert(pcap.end(), f.begin(), f.end());
    char path[] = "/tmp/h323_progress_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pcap.data(), pcap.size()), (ssize_t)pcap.size());
    close(fd);
    std::string cmd = std::string("/usr/bin/tshark -r ") + path +
                      " -T fields -E occurrence=a -e h225.h245Ip -e h225.h245IpPort -e h245.tsapIdentifier"
                      " -e h235.generalID -e h235.random -e h225.gatekeeperId -e _ws.malformed 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char line[4096];
    while (fgets(line, sizeof(line), p) != nullptr)
        lines.push_back(line);
    pclose(p);
    unlink(path);
    ASSERT_EQ(lines.size(), 1u);

    auto *q = new QN_H323_Q931;
    ASSERT_GE(QN_H323DecodeQ931(progress.data(), progress.size(), q), 0);
    const auto &pr = q->UUIE.Pdu.Body.Progress;
    std::string ports = PortAt(progress, pr.FastStart.Item[0].Forward.H2250.MediaChannel.Network) + "," +
                        PortAt(progress, pr.FastStart.Item[1].Forward.H2250.MediaChannel.Network);
    // Two full clear tokens carry generalID "gk" and random 42 (one at the top, one hashed).
    EXPECT_EQ(lines[0], Dotted(progress, pr.H245Address.Ip) + "\t" + PortAt(progress, pr.H245Address.Ip) + "\t" +
                            ports + "\tgk,gk\t42,42\tGK\t\n");
    delete q;
}

} // namespace

namespace {

// With the datapath's log module at debug level the decoder traces each component it walks,
// indented four spaces a level, with the stored values; at any other level it writes nothing.
TEST(H323Per, DebugTraceFollowsTheWalk)
{
    qntest::LogCapture log({QN_LOG_MOD_DATAPATH});
    ASSERT_EQ(QN_LogModuleSetLevel(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG), 0);
    const Rrq rrq = BuildRrq(2, 299);
    QN_H323_RAS_MESSAGE ras;
    ASSERT_GE(QN_H323DecodeRasMessage(rrq.Data.data(), rrq.Data.size(), &ras), 0);
    const Bytes setup = Q931(0x05, SetupUuie(1, 0));
    auto *q = new QN_H323_Q931;
    ASSERT_GE(QN_H323DecodeQ931(setup.data(), setup.size(), q), 0);
    // Cut after the first octet: the request's own preamble runs past the end.
    const Bytes cut(rrq.Data.begin(), rrq.Data.begin() + 1);
    EXPECT_EQ(QN_H323DecodeRasMessage(cut.data(), cut.size(), &ras), H323_ERROR_BOUND);
    const Bytes reject = Writer().Bits(0, 1).Bits(2, 5).Octets({0x00, 0x01, 0x10, 0x40}).Data();
    EXPECT_EQ(QN_H323DecodeRasMessage(reject.data(), reject.size(), &ras), H323_ERROR_STOP);
    const Bytes notQ931 = {0x09, 0x01, 0x01, 0x05, 0x00}, noUu = {0x08, 0x01, 0x01, 0x05, 0x04, 0x01, 0x80};
    EXPECT_EQ(QN_H323DecodeQ931(notQ931.data(), notQ931.size(), q), H323_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(QN_H323DecodeQ931(noUu.data(), noUu.size(), q), H323_ERROR_BOUND);
    delete q;

    const std::vector<std::string> lines = log.Lines();
    auto has = [&lines](const std::string &Text) {
        for (const std::string &l : lines)
            if (l.find(":nat_h323_ans1>") != std::string::npos && l.size() >= Text.size() &&
                l.compare(l.size() - Text.size(), Text.size(), Text) == 0)
                return true;
        return false;
    };
    struct Case {
        const char *Line; // how a trace line ends
    } cases[] = {
        {"] RasMessage\n"},
        {"]     registrationRequest\n"},
        {"]         callSignalAddress\n"},
        {"]                     ip = 10.0.0.2:1720\n"}, // list, item, ipAddress, ip: four levels deeper
        {"]                     ip = 10.0.0.2:1719\n"},
        {"]         timeToLive = 300\n"}, // 299 encoded, plus its lower bound 1
        {"] H323_ERROR_BOUND\n"},         // the cut registration
        {"] MessageType = 05\n"},
        {"] H323-UserInformation\n"},
        {"]                 h245Address\n"},
        {"]                 fastStart\n"},
        {"]                     item\n"}, // the proposal, decoded in place
        {"]     gatekeeperReject\n"},     // an alternative that stops
        {"] Unknown Protocol Discriminator\n"},
        {"] Q.931 UUIE not found\n"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(has(c.Line)) << c.Line;

    size_t before = log.Lines().size();
    ASSERT_EQ(QN_LogModuleSetLevel(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO), 0);
    ASSERT_GE(QN_H323DecodeRasMessage(rrq.Data.data(), rrq.Data.size(), &ras), 0);
    EXPECT_EQ(log.Lines().size(), before);
}

} // namespace

namespace {

// Integers whose range decides their alignment: 1..255 is a bit field wherever the stream
// stands, 1..448 and 1..1130 take two octets from an octet boundary. Each message carries the
// media channel 10.0.0.2:5004 behind such a field; tshark, where present, reads the same.
Bytes OlcAudio(uint32_t Alternative, uint32_t Bools, uint16_t Rate)
{
    Writer w;
    w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4);           // request: openLogicalChannel
    w.Bits(0, 1).Bits(0, 1).Octets({0x00, 0x01});            // no reverse parameters; channel 1
    w.Bits(0, 1).Bits(0, 1);                                 // forward parameters
    w.Bits(0, 1).Bits(3, 3).Bits(0, 1).Bits(Alternative, 4); // audioData: an MPEG capability
    w.Bits(0, 1).Bits(0x2AAAA & ((1u << Bools) - 1), Bools);
    w.Octets({(uint8_t)(Rate >> 8), (uint8_t)Rate}); // bitRate less its lower bound 1
    Writer h;
    h.Bits(0, 1).Bits(0x180, 10).Octets({1}).Bits(4, 8); // associatedSessionID 5, mediaChannel
    H245Ip4(h, {10, 0, 0, 2}, 5004);
    w.Bits(1, 1).Bits(0, 7).Open(h.Data());
    return w.Data();
}

Bytes OlcAckWithSession()
{
    Writer w;
    w.Bits(0, 1).Bits(1, 2).Bits(0, 1).Bits(5, 5); // response: openLogicalChannelAck
    w.Bits(1, 1).Bits(0, 1).Octets({0x00, 0x01}).Bits(1, 7).Bits(0x1, 2).Align();
    Writer f; // forwardMultiplexAckParameters: sessionID 3 right after the preamble's six bits
    f.Bits(0, 1).Bits(0, 1).Bits(0x0C, 5).Bits(2, 8);
    H245Ip4(f, {10, 0, 0, 2}, 5004);
    w.Open(f.Data());
    return w.Data();
}

TEST(H245Per, RangesDecideTheAlignmentOfIntegers)
{
    struct Case {
        const char *What;
        Bytes In;
        bool Ack;
    } cases[] = {
        {"is11172 audio bitRate 1..448", OlcAudio(12, 8, 127), false},
        {"is13818 audio bitRate 1..1130", OlcAudio(13, 20, 1000), false},
        {"acknowledgement sessionID 1..255 at bit offset 6", OlcAckWithSession(), true},
    };
    for (const Case &c : cases) {
        QN_H245_MSCM m;
        memset(&m, 0xEE, sizeof(m));
        int r = QN_H323DecodeMultimediaSystemControlMessage(c.In.data(), c.In.size(), &m);
        EXPECT_GE(r, 0) << c.What;
        if (r < 0)
            continue;
        const QN_H2250_LC_PARAMS &p =
            c.Ack ? m.Response.OlcAck.ForwardMultiplexAck.H2250Ack : m.Request.Olc.Forward.H2250;
        EXPECT_EQ(p.MediaChannel.Network, Find(c.In, {10, 0, 0, 2, 0x13, 0x8C})) << c.What;
    }
    if (access("/usr/bin/tshark", X_OK) != 0)
        return;
    Bytes pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};
    uint8_t stream = 0;
    for (const Case &c : cases) { // one TCP stream each, so none looks like a retransmission
        Bytes tcp = {0x9C, stream++, 0x05, 0xDF, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
        Bytes tpkt = {0x03, 0x00, 0x00, (uint8_t)(c.In.size() + 4)};
        tcp.insert(tcp.end(), tpkt.begin(), tpkt.end());
        tcp.insert(tcp.end(), c.In.begin(), c.In.end());
        const Bytes f = Frame(6, tcp);
        uint32_t n = (uint32_t)f.size();
        Bytes rec(16, 0);
        memcpy(&rec[8], &n, 4);
        memcpy(&rec[12], &n, 4);
        pcap.insert(pcap.end(), rec.begin(), rec.end());
        pcap.insert(pcap.end(), f.begin(), f.end());
    }
    char path[] = "/tmp/h245_ranges_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pcap.data(), pcap.size()), (ssize_t)pcap.size());
    close(fd);
    std::string cmd = std::string("/usr/bin/tshark -r ") + path +
                      " -d tcp.port==1503,h245 -T fields -e h245.ip4_network -e h245.tsapIdentifier"
                      " -e _ws.malformed 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char line[4096];
    while (fgets(line, sizeof(line), p) != nullptr)
        lines.push_back(line);
    pclose(p);
    unlink(path);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i], "10.0.0.2\t5004\t\n") << cases[i].What;
}

} // namespace
