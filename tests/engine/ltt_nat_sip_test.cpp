// SIP through a version 1 tunnel's NAT, as golden texts: requests leaving the tunnel, responses
// both ways, the compact header names, the SDP body with its media port mapping and
// Content-Length, and a rewrite that does not fit the buffer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/private/orvexEngineLttNatSip.h"

namespace {

// Builds IPv4/UDP datagrams around SIP text, passes them to ORV_ELttNatSipProcess and compares the
// payload that comes out with the exact text wanted. Invite composes a request with an SDP body;
// Rewrite wraps a text in headers, makes the call and hands back status, payload and packet, so a
// table row needs little more than input and output. Packets whose offsets or lengths disagree
// with their data are built by hand instead. A NAT map is passed only in the SDP test, which has a
// media port to map. The last test calls the line recogniser directly, without a packet.
const uint32_t kS = 0xC0000207; // 192.0.2.7
const uint32_t kD = 0x0A000009; // 10.0.0.9

// Only the low 16 bits of V are stored. Rewrite relies on that to write an address in two halves:
// kS >> 16 gives 0xC000 and plain kS gives 0x0207.
void PutBe16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
uint32_t Be16(const uint8_t *P)
{
    return uint32_t(P[0]) << 8 | P[1];
}

// Packet is a copy for reading Flags and L2Len. Its Buf points into the vector local to Rewrite,
// so it must not be followed after the return.
struct Result {
    ORV_STATUS Status;
    std::string Payload;
    QN_OPAQUE_PACKET Packet;
};

// Runs the rewrite on an IPv4/UDP datagram carrying Text, in a buffer with Room bytes after it,
// and checks that the length fields describe the data afterwards.
Result Rewrite(const std::string &Text, uint16_t SPort, uint16_t DPort, uint16_t ThisT, uint16_t PeerT, BOOL Out,
               ORV_LTT_NAT_MAP *Map = nullptr, uint32_t Room = 200)
{
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header. The 0xEE filler marks the room
    // behind the text, so that a write past the final payload can be found afterwards.
    std::vector<uint8_t> buf(28 + Text.size() + Room, 0xEE);
    uint8_t *ip = buf.data();
    memset(ip, 0, 28);
    ip[0] = 0x45;
    PutBe16(ip + 2, uint32_t(28 + Text.size()));
    ip[9] = 17;
    PutBe16(ip + 12, kS >> 16);
    PutBe16(ip + 14, kS);
    PutBe16(ip + 16, kD >> 16);
    PutBe16(ip + 18, kD);
    PutBe16(ip + 20, SPort);
    PutBe16(ip + 22, DPort);
    PutBe16(ip + 24, uint32_t(8 + Text.size()));
    memcpy(ip + 28, Text.data(), Text.size());
    Result r;
    memset(&r.Packet, 0, sizeof(r.Packet));
    r.Packet.CtxId = 3;
    r.Packet.EnvPacket.Buf = buf.data();
    // BufSize has 16 bits here, so headers, text and Room together must stay below 65536.
    r.Packet.EnvPacket.BufSize = uint16_t(buf.size());
    r.Packet.EnvPacket.L4Offset = 20;
    r.Status = ORV_ELttNatSipProcess(Map, &r.Packet, ThisT, PeerT, Out);
    const uint32_t ipLen = Be16(ip + 2);
    // The UDP length counts its own 8 bytes and the payload, and the IP length adds 20: a 6-byte
    // payload gives 14 and 34. This is checked whatever the status, so a rewrite that stops
    // halfway is held to it too.
    EXPECT_EQ(Be16(ip + 24) + 20u, ipLen);
    EXPECT_LE(ipLen, buf.size());
    // The payload is cut by the IP length found after the call, not by the input's size, so text
    // that grew or shrank comes back at its new length.
    r.Payload.assign(reinterpret_cast<char *>(ip + 28), ipLen - 28);
    // When the text shrinks, the old tail stays between the new end and the old one. With 100
    // bytes shrunk to 98, offsets 126 and 127 may hold old text, so only offsets from 128 on must
    // still be filler.
    for (size_t i = ipLen; i < buf.size(); i++)
        if (buf[i] != 0xEE && i >= 28 + Text.size()) {
            ADD_FAILURE() << "byte written after the payload at " << i;
            break;
        }
    return r;
}

std::string Invite(const std::string &Addr, const std::string &Media, int ContentLength = -1)
{
    const std::string body = "v=0\r\no=alice 2890 2890 IN IP4 " + Addr + "\r\ns=-\r\nc=IN IP4 " + Addr +
                             "\r\nt=0 0\r\nm=audio " + Media + " RTP/AVP 0\r\n";
    return "INVITE sip:bob@10.0.0.9 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " +
           (Addr == "10.0.0.5" ? std::string("10.0.0.5:5062") : Addr + ":40000") +
           ";branch=z9hG4bK776\r\n"
           "From: Alice <sip:alice@" +
           (Addr == "10.0.0.5" ? std::string("10.0.0.5:5062") : Addr + ":40000") +
           ">;tag=1928\r\n"
           "To: Bob <sip:bob@10.0.0.9>\r\n"
           "Contact: <sip:alice@" +
           (Addr == "10.0.0.5" ? std::string("10.0.0.5:5062") : Addr + ":40000") +
           ">\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(ContentLength < 0 ? int(body.size()) : ContentLength) + "\r\n\r\n" + body;
}

TEST(LttNatSip, RequestsLeavingTheTunnel)
{
    // SPort is the port a rewritten end point gets. With 40000 a bare address gains ":40000"; with
    // 5060 a bare address stays bare, but a port already written, such as 5062, is replaced by
    // 5060.
    struct Row {
        const char *Name;
        std::string In;
        uint16_t SPort;
        std::string Want;
    } rows[] = {
        {"via without port", "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1\r\n\r\n", 40000,
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:40000;branch=z9hG4bK1\r\n\r\n"},
        {"source port 5060 and no port", "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1\r\n\r\n",
         5060, "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK1\r\n\r\n"},
        {"source port 5060 and a port", "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:5062\r\n\r\n", 5060,
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:5060\r\n\r\n"},
        {"other transport untouched", "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.5;branch=z9\r\n\r\n", 40000,
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.5;branch=z9\r\n\r\n"},
        {"compact names",
         "MESSAGE sip:x SIP/2.0\r\nv: SIP/2.0/UDP 10.0.0.5\r\nf: <sip:a@10.0.0.5:5062>;tag=9\r\nm: "
         "<sip:a@10.0.0.5>\r\nt: <sip:b@10.0.0.9>\r\n\r\n",
         40000,
         "MESSAGE sip:x SIP/2.0\r\nv: SIP/2.0/UDP 192.0.2.7:40000\r\nf: <sip:a@192.0.2.7:40000>;tag=9\r\nm: "
         "<sip:a@192.0.2.7:40000>\r\nt: <sip:b@10.0.0.9>\r\n\r\n"},
        {"case of header names", "OPTIONS sip:x SIP/2.0\r\nVIA : SIP/2.0/udp 10.0.0.5\r\n\r\n", 40000,
         "OPTIONS sip:x SIP/2.0\r\nVIA : SIP/2.0/udp 192.0.2.7:40000\r\n\r\n"},
        {"folded header", "OPTIONS sip:x SIP/2.0\r\nVia\r\n : SIP/2.0/UDP 10.0.0.5;branch=1\r\n\r\n", 40000,
         "OPTIONS sip:x SIP/2.0\r\nVia\r\n : SIP/2.0/UDP 192.0.2.7:40000;branch=1\r\n\r\n"},
        {"unreadable end point stays", "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP host.example:5062\r\n\r\n", 40000,
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP host.example:5062\r\n\r\n"},
        {"bad port makes the end point unreadable", "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:x\r\n\r\n",
         40000, "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:x\r\n\r\n"},
    };
    for (const Row &r : rows) {
        // The new address is not an argument: it is the datagram's own source, kS, which Rewrite
        // puts in the IP header.
        Result res = Rewrite(r.In, r.SPort, 5060, 0, 0, TRUE);
        // An end point that cannot be read, or another transport, is no error: the text stays and
        // the status is still OK.
        EXPECT_EQ(res.Status, ORV_STATUS_OK) << r.Name;
        EXPECT_EQ(res.Payload, r.Want) << r.Name;
        // Both flags are wanted even for rows whose text stays the same. Rewrite leaves both
        // header sums at zero.
        EXPECT_EQ(res.Packet.Flags & (QN_TRANSIT_FLAG_CHKSUM_UDP | QN_TRANSIT_FLAG_CHKSUM_IP),
                  QN_TRANSIT_FLAG_CHKSUM_UDP | QN_TRANSIT_FLAG_CHKSUM_IP)
            << r.Name;
        // L2Offset is 0 here, so the frame length equals the IP length. The field starts at 0 and
        // must be set by the call.
        EXPECT_EQ(res.Packet.L2Len, 28 + res.Payload.size()) << r.Name;
    }
}

TEST(LttNatSip, SdpBodyMediaMappingAndContentLength)
{
    ORV_LTT_NAT_MAP *map = ORV_ELttNatMapCreate();
    ASSERT_NE(map, nullptr);
    // 49170 is taken already between these hosts: the media port maps to the next one.
    const ORV_LTT_NATD taken = {18001, 18001, 49170};
    // The key has to be the one the rewrite will use: 3 is the CtxId that Rewrite sets, and the
    // datagram's destination comes before its source. With another key the two ports would not
    // collide and 49170 would stay.
    ASSERT_EQ(ORV_ELttNatForward(map, 3, kD, kS, &taken), 49170);

    // Tunnel ports 18000 differ from the 18001 of the entry above, so this is another tunnel's use
    // of 49170 and must not share it.
    Result res = Rewrite(Invite("10.0.0.5", "49170"), 40000, 5060, 18000, 18000, TRUE, map);
    EXPECT_EQ(res.Status, ORV_STATUS_OK);
    // Header rewrites grow the text but not Content-Length; the two SDP addresses grow it by 2.
    const std::string body = "v=0\r\no=alice 2890 2890 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 "
                             "0\r\nm=audio 49171 RTP/AVP 0\r\n";
    EXPECT_EQ(res.Payload, Invite("192.0.2.7", "49171", int(body.size())));
    // The mapping has to be left in the map, so that media using 49171 can be traced back to port
    // 49170 and tunnel port 18000.
    const ORV_LTT_NATD back = ORV_ELttNatReverse(map, 3, kD, kS, 49171);
    EXPECT_EQ(back.PeerUPort, 49170);
    EXPECT_EQ(back.ThisTPort, 18000);

    // SDP is never rewritten in a response, nor anything in a request entering the tunnel.
    const std::string resp = "SIP/2.0 200 OK\r\nContent-Length: 40\r\n\r\nv=0\r\nc=IN IP4 10.0.0.5\r\nm=audio 49170 "
                             "RTP/AVP 0\r\n";
    // The body has 49 bytes while the header says 40, so a recount of Content-Length would show up
    // as a difference too.
    EXPECT_EQ(Rewrite(resp, 5060, 5060, 18000, 18000, TRUE, map).Payload, resp);
    EXPECT_EQ(Rewrite(Invite("10.0.0.5", "49170"), 40000, 5060, 0, 0, FALSE, map).Payload, Invite("10.0.0.5", "49170"));
    ORV_ELttNatMapDestroy(map);
}

TEST(LttNatSip, Responses)
{
    const std::string out = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 172.16.0.1:5062;received=172.16.0.1;branch=z9\r\n"
                            "From: <sip:a@172.16.0.1:5062>;tag=1\r\nContact: <sip:b@172.16.0.2>\r\n\r\n";
    // ThisT and Out together choose the rule: going out with 0 changes nothing, going out with a
    // tunnel port changes addresses, and coming in changes ports only.
    struct Row {
        const char *Name;
        std::string In;
        uint16_t ThisT;
        BOOL Out;
        std::string Want;
    } rows[] = {
        {"out through the flow layer: unchanged", out, 0, TRUE, out},
        {"out of a tunnel: addresses to the destination", out, 18000, TRUE,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.9:5062;received=10.0.0.9;branch=z9\r\n"
         "From: <sip:a@10.0.0.9:5062>;tag=1\r\nContact: <sip:b@172.16.0.2>\r\n\r\n"},
        {"received= only in the first value",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 172.16.0.1;branch=1, SIP/2.0/UDP 1.2.3.4;received=1.2.3.4\r\n\r\n", 18000,
         TRUE, "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=1, SIP/2.0/UDP 1.2.3.4;received=1.2.3.4\r\n\r\n"},
        {"into the tunnel: ports to the destination port",
         "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 10.0.0.5:5062;rport=5062;branch=z9\r\nFrom: "
         "<sip:a@10.0.0.5>;tag=1\r\n\r\n",
         0, FALSE,
         "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 10.0.0.5:5070;rport=5070;branch=z9\r\nFrom: "
         "<sip:a@10.0.0.5:5070>;tag=1\r\n\r\n"},
        {"rport without a value stays", "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 10.0.0.5;rport;branch=z9\r\n\r\n", 0,
         FALSE, "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 10.0.0.5:5070;rport;branch=z9\r\n\r\n"},
    };
    for (const Row &r : rows) {
        // 5070 appears in none of the inputs, so where it is wanted it can only come from the UDP
        // destination port.
        Result res = Rewrite(r.In, 5060, 5070, r.ThisT, r.ThisT, r.Out);
        EXPECT_EQ(res.Status, ORV_STATUS_OK) << r.Name;
        EXPECT_EQ(res.Payload, r.Want) << r.Name;
    }
}

TEST(LttNatSip, ShortPayloadsAndBrokenDatagramsAreLeftAlone)
{
    Result res = Rewrite("Via: 1", 40000, 5060, 0, 0, TRUE);
    EXPECT_EQ(res.Payload, "Via: 1");
    // Zero is what Rewrite's memset left: a payload this short returns before the lengths and
    // flags are set, unlike a longer text that merely needs no change.
    EXPECT_EQ(res.Packet.Flags, 0);
    EXPECT_EQ(res.Packet.L2Len, 0);

    // Offsets that leave no room for the headers: nothing is read or written.
    uint8_t buf[30] = {};
    QN_OPAQUE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.EnvPacket.Buf = buf;
    p.EnvPacket.BufSize = sizeof(buf);
    // 24 of 30 bytes leaves 6, less than the 8 of a UDP header.
    p.EnvPacket.L4Offset = 24;
    EXPECT_EQ(ORV_ELttNatSipProcess(nullptr, &p, 0, 0, TRUE), ORV_STATUS_OK);
    // 10 bytes in front of the UDP header cannot hold the 20 of an IPv4 header.
    p.EnvPacket.L4Offset = 10;
    EXPECT_EQ(ORV_ELttNatSipProcess(nullptr, &p, 0, 0, TRUE), ORV_STATUS_OK);
    EXPECT_EQ(p.Flags, 0);

    // A UDP length beyond the packet's data would take in what the buffer holds after it (here the
    // rest of an earlier packet): only the data is read, and the lengths follow it.
    const std::string sent = "INVITE sip:x SIP/2.0\r\n", stale = "Via: SIP/2.0/UDP 10.0.0.5\r\n";
    // The 100 spare bytes give the stale Via line room to grow, so its staying unchanged cannot be
    // put down to a full buffer.
    std::vector<uint8_t> b(28 + sent.size() + stale.size() + 100, 0);
    uint8_t *ip = b.data();
    ip[0] = 0x45;
    PutBe16(ip + 2, uint32_t(28 + sent.size()));
    ip[9] = 17;
    PutBe16(ip + 20, 40000);
    PutBe16(ip + 22, 5060);
    // The UDP length claims both texts, while the IP length and Tail below cover only the first.
    PutBe16(ip + 24, uint32_t(8 + sent.size() + stale.size()));
    memcpy(ip + 28, sent.data(), sent.size());
    memcpy(ip + 28 + sent.size(), stale.data(), stale.size());
    memset(&p, 0, sizeof(p));
    p.EnvPacket.Buf = b.data();
    p.EnvPacket.BufSize = uint16_t(b.size());
    p.EnvPacket.L4Offset = 20;
    p.EnvPacket.Data = ip;
    // Tail gives the true end of the data. The other packets here leave Data and Tail null, and
    // then the buffer's size is the limit.
    p.EnvPacket.Tail = ip + 28 + sent.size();
    EXPECT_EQ(ORV_ELttNatSipProcess(nullptr, &p, 0, 0, TRUE), ORV_STATUS_OK);
    EXPECT_EQ(28 + sent.size(), Be16(ip + 2));
    EXPECT_EQ(8 + sent.size(), Be16(ip + 24));
    EXPECT_EQ(ip + 28 + sent.size(), p.EnvPacket.Tail);
    EXPECT_EQ(stale, std::string(reinterpret_cast<char *>(ip + 28 + sent.size()), stale.size()));
}

TEST(LttNatSip, RewriteThatDoesNotFitStopsWithConsistentLengths)
{
    const std::string in = "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5\r\nFrom: <sip:a@10.0.0.5:5062>\r\n"
                           "Contact: <sip:a@10.0.0.5>\r\n\r\n";
    // Via and Contact each grow by 7 (8 characters to 15), From by 2 (13 to 15), 16 in all. Room 6
    // refuses the first change; room 8 takes Via and has 1 byte left, too little for From; room 16
    // fits exactly. A refused change leaves its line whole, and the earlier ones stand.
    struct Row {
        uint32_t Room;
        ORV_STATUS Status;
        std::string Want;
    } rows[] = {
        {6, ORV_STATUS_BUFTOOSMALL, in},
        {8, ORV_STATUS_BUFTOOSMALL,
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:40000\r\nFrom: <sip:a@10.0.0.5:5062>\r\n"
         "Contact: <sip:a@10.0.0.5>\r\n\r\n"},
        {16, ORV_STATUS_OK,
         "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:40000\r\nFrom: <sip:a@192.0.2.7:40000>\r\n"
         "Contact: <sip:a@192.0.2.7:40000>\r\n\r\n"},
    };
    for (const Row &r : rows) {
        Result res = Rewrite(in, 40000, 5060, 0, 0, TRUE, nullptr, r.Room);
        EXPECT_EQ(res.Status, r.Status) << r.Room;
        EXPECT_EQ(res.Payload, r.Want) << r.Room;
    }
    // A UDP length beyond the buffer is clipped to it: the lengths follow the buffer's end.
    std::vector<uint8_t> buf(28 + in.size(), 0);
    buf[0] = 0x45;
    PutBe16(buf.data() + 24, 60000);
    memcpy(buf.data() + 28, in.data(), in.size());
    QN_OPAQUE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.EnvPacket.Buf = buf.data();
    p.EnvPacket.BufSize = uint16_t(buf.size());
    p.EnvPacket.L4Offset = 20;
    EXPECT_EQ(ORV_ELttNatSipProcess(nullptr, &p, 0, 0, TRUE), ORV_STATUS_BUFTOOSMALL);
    EXPECT_EQ(Be16(buf.data() + 2), buf.size());
    EXPECT_EQ(Be16(buf.data() + 24), buf.size() - 20);
}

TEST(LttNatSip, LineRecogniser)
{
    // Poi is where the part to rewrite begins, null where nothing is recognised.
    // ORV_LTT_SIP_HDR_TYPE_CNT is the answer for no known type. The SDP letter is matched by case,
    // so "M=audio" is neither media nor, lacking the colon, a Contact.
    struct Row {
        const char *Line;
        uint32_t Type;
        const char *Poi;
    } rows[] = {
        {"Via: SIP/2.0/UDP 1.2.3.4", ORV_LTT_SIP_HDR_TYPE_VIA, "1.2.3.4"},
        {"m=audio 4000 RTP/AVP 0", ORV_LTT_SDP_HDR_TYPE_MEDIA, "audio 4000 RTP/AVP 0"},
        {"m: <sip:a@1.2.3.4>", ORV_LTT_SIP_HDR_TYPE_CONTACT, "a@1.2.3.4>"},
        {"M=audio 4000", ORV_LTT_SIP_HDR_TYPE_CNT, nullptr},
        {"l: 12", ORV_LTT_SIP_HDR_TYPE_CONTENT_LEN, " 12"},
        {"Content-Length:0", ORV_LTT_SIP_HDR_TYPE_CONTENT_LEN, "0"},
        {"To", ORV_LTT_SIP_HDR_TYPE_CNT, nullptr},
        {"From: <tel:123>", ORV_LTT_SIP_HDR_TYPE_CNT, nullptr},
        {"c=IN IP6 ::1", ORV_LTT_SIP_HDR_TYPE_CNT, nullptr},
        {"t=0 0", ORV_LTT_SIP_HDR_TYPE_CNT, nullptr},
    };
    for (const Row &r : rows) {
        const char *poi = nullptr;
        // The line is passed by its two ends, without a line break. Comparing poi as a string
        // works because the literals end in a null byte.
        EXPECT_EQ(_ORV_ELttNatSipParseHeader(r.Line, r.Line + strlen(r.Line), &poi), r.Type) << r.Line;
        if (r.Poi) {
            EXPECT_STREQ(poi, r.Poi) << r.Line;
        }
    }
}

} // namespace
