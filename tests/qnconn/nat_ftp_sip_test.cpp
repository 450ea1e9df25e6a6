// The FTP and SIP/SDP gateways on one control connection's dual flow: what they find in a
// payload, what they rewrite, the expectations they leave, and the text layer's bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>

#include "qnconn/nat/qn_datapath_nat.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/nat/qn_nat_ftp.h"
#include "qnconn/nat/qn_nat_sip.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "tests/qnconn/nat_alg_fixture.h"
#include "tests/tessel/log_capture.h"

using namespace qnnat;
using qnflow::Addr4;

namespace {

// Feeds hand-made FTP and SIP payloads to the NAT gateways and compares the rewritten bytes,
// length fields, expectation table and idle time with values worked out beforehand. The gateway
// tests build on NatAlgTest: they take a dual flow, build a packet for one direction and pass it
// mostly through QN_PayLoadNatHandle, with a few calls into the SIP proxy and the header NAT. The
// SipText tests need no modules and call the parsing and editing helpers directly on strings.
// Tests that expect particular NAT ports rely on an empty expectation table, from which ports are
// handed out starting at 50000.
std::string Replace(std::string S, const std::string &From, const std::string &To)
{
    // Only the first match is replaced, and text without a match comes back unchanged. Callers
    // therefore repeat the call once for each occurrence they want changed.
    size_t at = S.find(From);
    if (at != std::string::npos)
        S.replace(at, From.size(), To);
    return S;
}

// The table is indexed by NAT port, counted from QN_EXP_FLOW_PORT_MIN, so Port must lie in the
// table's range. A slot that is not in use gives nullptr, which tests read as "no expectation".
const QN_EXP_FLOW *Exp(uint16_t Port)
{
    const QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[Port - QN_EXP_FLOW_PORT_MIN];
    return e.InUse ? &e : nullptr;
}

struct FtpCase {
    const char *Name;
    bool Snat; // client 192.168.1.10 behind SNAT 203.0.113.5, or server 10.0.0.5 behind DNAT 203.0.113.9
    bool FromServer;
    const char *Payload;
    int Ret;
    const char *Want; // nullptr: unchanged
    // The port the endpoint itself announced, which the expectation must remember so that the data
    // connection can be sent there. It is compared only in rows with a Want.
    uint16_t SavedPort;
};

TEST_F(NatAlgTest, FtpCommandsAndReplies)
{
    // PORT and 227 carry a port as two decimal bytes: 19,137 is 19 * 256 + 137 = 5001, 4,1 is
    // 1025, and the NAT port 50000 becomes 195,80. A command that is not handled gives 0, while
    // one cut short, even inside its keyword as in "POR", gives -EINVAL. An address other than the
    // translated endpoint's is left as it is.
    const FtpCase cases[] = {
        {"PORT from a client behind SNAT", true, false, "PORT 192,168,1,10,19,137\r\n", 0,
         "PORT 203,0,113,5,195,80\r\n", 5001},
        {"the same in lower case", true, false, "port 192,168,1,10,19,137\r\n", 0, "port 203,0,113,5,195,80\r\n", 5001},
        {"EPRT", true, false, "EPRT |1|192.168.1.10|5001|\r\n", 0, "EPRT |1|203.0.113.5|50000|\r\n", 5001},
        {"PORT naming another host", true, false, "PORT 10,9,9,9,19,137\r\n", 0, nullptr, 0},
        {"EPRT for IPv6", true, false, "EPRT |2|::1|5001|\r\n", -EINVAL, nullptr, 0},
        {"PORT without its line end", true, false, "PORT 192,168,1,10,19,137", -EINVAL, nullptr, 0},
        {"the start of a pattern", true, false, "POR", -EINVAL, nullptr, 0},
        {"another command", true, false, "RETR file\r\n", 0, nullptr, 0},
        {"227 from a server behind DNAT", false, true, "227 Entering Passive Mode (10,0,0,5,4,1).\r\n", 0,
         "227 Entering Passive Mode (203,0,113,9,195,80).\r\n", 1025},
        {"229 carries no address", false, true, "229 Entering Extended Passive Mode (|||6446|)\r\n", 0, nullptr, 0},
        {"229 with bad delimiters", false, true, "229 Entering Extended Passive Mode (|x|6446|)\r\n", -EINVAL, nullptr,
         0},
        {"a reply the gateway ignores", false, true, "220 Welcome\r\n", 0, nullptr, 0},
        {"227 on an untranslated server", true, true, "227 Entering Passive Mode (198,51,100,7,4,1).\r\n", 0, nullptr,
         0},
    };
    for (const FtpCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Without a fresh table the second rewriting row would get a port other than 50000, and
        // both its text and the lookup below would fail.
        ResetTables();
        QN_SetDpNatAlgFtp(1);
        QN_DUAL_FLOW *d =
            c.Snat ? Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true)
                   : Control(IPPROTO_TCP, "192.0.2.1", 40000, "10.0.0.5", 21, "203.0.113.9", 21, false);
        // Client commands travel on Flow[0], server replies on Flow[1]; the gateway tells the
        // direction from the flow it is handed.
        QN_FLOW *f = &d->Flow[c.FromServer ? 1 : 0];
        QN_OPAQUE_PACKET *p = PacketOf(*f, Text(c.Payload));
        uint16_t total = IpTotalLen(p);
        EXPECT_EQ(QN_PayLoadNatHandle(p, f), c.Ret);
        std::string want = c.Want != nullptr ? c.Want : c.Payload;
        EXPECT_EQ(PayloadOf(p), want);
        // The IP length must move by exactly the change in the text. The first row's address and
        // port shrink from 19 characters to 18, so the total drops by one.
        EXPECT_EQ(IpTotalLen(p), total + want.size() - strlen(c.Payload));
        EXPECT_EQ(p->EnvPacket.DataLen, IpTotalLen(p));
        const QN_EXP_FLOW *e = Exp(50000);
        if (c.Want != nullptr) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Class, static_cast<uint32_t>(QN_EXP_FLOW_CLASS_FTP));
            EXPECT_EQ(e->SavedSrcPort, c.SavedPort);
            EXPECT_EQ(e->ExpKey.Ip.V4.SrcAddr, QN_Flow2RevFlow(f)->Key.Ip.V4.SrcAddr);
            EXPECT_EQ(e->ExpKey.Ip.V4.DstAddr, QN_Flow2RevFlow(f)->Key.Ip.V4.DstAddr);
            // Changed payload bytes make the old checksum stale, so a rewrite has to leave the
            // packet marked for a new one.
            EXPECT_TRUE(p->PacketFlags & QN_PKT_FLAG_NEEDSUM);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        QN_OpaquePacketDestory(p);
    }
}

// The segments without payload of a control connection (opening, bare acknowledgement, closing,
// in both directions) pass untouched, make no expectation and log no error: they are most of a
// busy session's segments.
TEST_F(NatAlgTest, FtpSegmentsWithoutPayloadPass)
{
    const struct {
        const char *Name;
        bool FromServer;
        uint8_t Flags;
    } rows[] = {
        {"SYN", false, 0x02}, {"SYN-ACK", true, 0x12},
        {"ACK", false, 0x10}, {"ACK from the server", true, 0x10},
        {"FIN", false, 0x11}, {"FIN from the server", true, 0x11},
    };
    // Opened before the loop so that one capture covers all six segments; the counts after the
    // loop must then be zero for the whole set.
    qntest::LogCapture log{QN_LOG_MOD_DATAPATH};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.Name);
        ResetTables();
        QN_SetDpNatAlgFtp(1);
        QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
        QN_FLOW *f = &d->Flow[r.FromServer ? 1 : 0];
        QN_OPAQUE_PACKET *p = PacketOf(*f, Text(""), r.Flags);
        const uint16_t total = IpTotalLen(p);
        EXPECT_EQ(QN_PayLoadNatHandle(p, f), 0);
        EXPECT_EQ(IpTotalLen(p), total);
        EXPECT_EQ(PayloadOf(p), "");
        EXPECT_EQ(Exp(50000), nullptr);
        QN_OpaquePacketDestory(p);
    }
    for (const char *text : {"Ftp Parse Error", "Payloadnat ret=", "Error happened in NAT ALG Handle."})
        EXPECT_EQ(log.Count(text), 0) << text;
}

// The rewritten PORT is 25 bytes long instead of 26, so both ends count differently from then on.
// The client's next segment, 1026, must reach the server as 1025, and the server's acknowledgement
// of 1025 must reach the client as 1026.
TEST_F(NatAlgTest, FtpShrunkPortMovesLaterSequenceNumbers)
{
    QN_SetDpNatAlgFtp(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    std::string port = "PORT 192,168,1,10,19,137\r\n";
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(port), 0x18, 1000);
    ASSERT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
    // The segment that changes size keeps its own number, since its first byte has not moved; only
    // what comes after it shifts.
    EXPECT_EQ(Seq(p, 0), 1000U);
    QN_OpaquePacketDestory(p);
    p = PacketOf(d->Flow[0], Text("LIST\r\n"), 0x18, 1000 + static_cast<uint32_t>(port.size()));
    ASSERT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
    EXPECT_EQ(Seq(p, 0), 1000 + port.size() - 1);
    QN_OpaquePacketDestory(p);
    // This segment runs on Flow[1], where the acknowledgement number is the one to correct, by the
    // offset recorded on the other direction.
    p = PacketOf(d->Flow[1], Text("200 PORT command successful\r\n"), 0x10, 7,
                 1000 + static_cast<uint32_t>(port.size()) - 1);
    ASSERT_EQ(QN_PayLoadNatHandle(p, &d->Flow[1]), 0);
    EXPECT_EQ(Seq(p, 1), 1000 + port.size());
    QN_OpaquePacketDestory(p);
}

// The address and port grow from "1,2,3,4,19,137" with 14 characters to "203,0,113,155,195,80"
// with 20. Six bytes are needed and two are there, so the call must fail before it touches the
// text.
TEST_F(NatAlgTest, FtpRewriteBeyondTheTailRoomIsNotMade)
{
    QN_SetDpNatAlgFtp(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "1.2.3.4", 40000, "198.51.100.7", 21, "203.0.113.155", 61000, true);
    std::string cmd = "PORT 1,2,3,4,19,137\r\n";
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(cmd), 0x18, 1000, 1000, 2);
    EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), -ENOMEM);
    EXPECT_EQ(PayloadOf(p), cmd);
    QN_OpaquePacketDestory(p);
}

TEST_F(NatAlgTest, FtpNoFreePort)
{
    QN_SetDpNatAlgFtp(1);
    QN_EXP_FLOW fill;
    uint32_t src = 1, dst = 2;
    QN_NatExpFlowInit(&fill, QN_EXP_FLOW_CLASS_FTP, &src, &dst, IPPROTO_TCP, nullptr, nullptr);
    // The same filler is inserted once for each slot, and each insert must succeed, which leaves
    // the table full. Its addresses, 1 and 2, have nothing in common with the control connection,
    // so the PORT command below cannot reuse one of these entries.
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++)
        ASSERT_NE(QN_ExpFLowAdjustAndInsert(&fill), 0);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    std::string cmd = "PORT 192,168,1,10,19,137\r\n";
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(cmd));
    EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), -EINVAL);
    // With no port to offer the command stays as the client wrote it; a half-made rewrite would
    // announce an address where nothing is expected.
    EXPECT_EQ(PayloadOf(p), cmd);
    QN_OpaquePacketDestory(p);
}

TEST_F(NatAlgTest, FtpParsers)
{
    // Len is what the parser returns: the number of characters it took, or 0 on failure. PORT
    // stops before its terminator, giving 19 for "192,168,1,10,19,137", whereas EPRT and EPSV
    // count their closing delimiter, giving 17 and 8. Off is where the numbers begin: in "Entering
    // (10,0,0,5,4,1)." the first digit is at index 10. Addresses come back as host-order numbers.
    // A port number of 300 * 256 + 1 = 76801 is cut to 16 bits, 11265.
    struct Case {
        const char *Name;
        QN_FTP_PARSER Parser;
        const char *Text;
        char Term;
        uint32_t Len, Addr;
        uint16_t Port;
        uint32_t Off;
    } cases[] = {
        {"PORT", _QN_RFC959, "192,168,1,10,19,137\r", '\r', 19, 0xc0a8010a, 5001, 0},
        {"numbers above 255 are taken", _QN_RFC959, "1,2,3,4,300,1\r", '\r', 13, 0x01020304, (300 * 256 + 1) & 0xffff,
         0},
        {"a separator after the last number", _QN_RFC959, "1,2,3,4,5,6,\r", '\r', 0, 0, 0, 0},
        {"a wrong character", _QN_RFC959, "1,2,3;4,5,6\r", '\r', 0, 0, 0, 0},
        {"227 skips to the first digit", _QN_RFC1123, "Entering (10,0,0,5,4,1).", 0, 12, 0x0a000005, 1025, 10},
        {"227 without digits", _QN_RFC1123, "Entering Passive Mode", 0, 0, 0, 0, 0},
        {"EPRT", _QN_EPRT, "|1|10.1.2.3|2000|\r", '\r', 17, 0x0a010203, 2000, 0},
        {"EPRT with another delimiter", _QN_EPRT, "!1!10.1.2.3!2000!", '\r', 17, 0x0a010203, 2000, 0},
        {"EPRT with a digit delimiter", _QN_EPRT, "111.2.3.4120001", '\r', 0, 0, 0, 0},
        {"EPRT too short", _QN_EPRT, "|1|", '\r', 0, 0, 0, 0},
        {"EPRT port 0", _QN_EPRT, "|1|10.1.2.3|0|", '\r', 0, 0, 0, 0},
        {"EPRT without the closing delimiter", _QN_EPRT, "|1|10.1.2.3|2000", '\r', 0, 0, 0, 0},
        {"EPSV", _QN_EpsvResponse, "|||6446|)", ')', 8, 0, 6446, 0},
        {"EPSV with mixed delimiters", _QN_EpsvResponse, "||!6446|)", ')', 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        uint32_t addr = 0, off = 0;
        uint16_t port = 0;
        EXPECT_EQ(c.Parser(c.Text, static_cast<uint32_t>(strlen(c.Text)), &addr, &port, c.Term, &off), c.Len);
        // After a failure the outputs are not looked at, so the zeros in those rows are only
        // fillers.
        if (c.Len != 0) {
            EXPECT_EQ(addr, c.Addr);
            EXPECT_EQ(port, c.Port);
            EXPECT_EQ(off, c.Off);
        }
    }
}

const char kInvite[] = "INVITE sip:bob@198.51.100.20 SIP/2.0\r\n"
                       "Via: SIP/2.0/%T 192.168.1.10:5060;branch=z9hG4bK1;rport\r\n"
                       "From: <sip:alice@192.168.1.10:5060>;tag=1\r\n"
                       "To: <sip:bob@198.51.100.20>\r\n"
                       "Call-ID: a84b4c76e66710@pc33\r\n"
                       "CSeq: 1 INVITE\r\n"
                       "Contact: <sip:alice@192.168.1.10:5060>\r\n"
                       "Expires: 3600\r\n"
                       "Content-Type: application/sdp\r\n"
                       "Content-Length: %L\r\n"
                       "\r\n";
// The phone's address stands in both the o= and the c= line, and there is one media port. The body
// is 116 bytes long.
const char kSdp[] = "v=0\r\n"
                    "o=alice 2890844526 2890844526 IN IP4 192.168.1.10\r\n"
                    "s=-\r\n"
                    "c=IN IP4 192.168.1.10\r\n"
                    "t=0 0\r\n"
                    "m=audio 49170 RTP/AVP 0\r\n";

// Length overrides the stated body size, which lets a test announce more than it sends; left
// empty, the header gives the true size of Sdp.
std::string Invite(const char *Transport, const std::string &Sdp, const std::string &Length = "")
{
    std::string s = Replace(kInvite, "%T", Transport);
    return Replace(s, "%L", Length.empty() ? std::to_string(Sdp.size()) : Length) + Sdp;
}

// The same after the gateway changed the body's size: the new length follows the colon directly.
std::string Adjusted(const char *Transport, const std::string &Sdp)
{
    // Sdp is the body as rewritten, so the number is already the new one. For kSdp,
    // "Content-Length: 116" turns into "Content-Length:114", one byte less for each of the two
    // addresses.
    return Replace(Invite(Transport, Sdp), "Content-Length: ", "Content-Length:");
}

// A control flow of SIP: the phone 192.168.1.10:5060 behind SNAT 203.0.113.5:5062 talks to
// 198.51.100.20:5060.
class SipGateway : public NatAlgTest {
protected:
    // Each call makes a separate dual flow with the same addresses and an idle time of 60, so no
    // test row sees another row's flow state. The SIP switch is set here and survives a later
    // ResetTables.
    QN_DUAL_FLOW *Flow(uint8_t Proto)
    {
        QN_SetDpNatAlgSip(1);
        return Control(Proto, "192.168.1.10", 5060, "198.51.100.20", 5060, "203.0.113.5", 5062, true);
    }
};

TEST_F(SipGateway, InviteFromBehindSnat)
{
    for (uint8_t proto : {IPPROTO_UDP, IPPROTO_TCP}) {
        SCOPED_TRACE(proto);
        ResetTables();
        QN_DUAL_FLOW *d = Flow(proto);
        // The transport named in Via has to match the packet's protocol, otherwise the gateway
        // does not take the line as a Via of this message.
        const char *tr = proto == IPPROTO_UDP ? "UDP" : "TCP";
        std::string in = Invite(tr, kSdp);
        QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(in), 0x18, 1000);
        uint16_t total = IpTotalLen(p);
        EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
        // Two equal calls are needed because the address stands in o= and c=. The port keeps its
        // five digits, so it does not change the size.
        std::string sdp = Replace(Replace(Replace(kSdp, "IN IP4 192.168.1.10", "IN IP4 203.0.113.5"),
                                          "IN IP4 192.168.1.10", "IN IP4 203.0.113.5"),
                                  "49170", "50000");
        std::string want = Adjusted(tr, sdp);
        for (int i = 0; i < 3; i++)
            want = Replace(want, "192.168.1.10:5060", "203.0.113.5:5062");
        EXPECT_EQ(PayloadOf(p), want);
        // Six bytes go in all: one in each of the three header endpoints, one in each of the two
        // SDP addresses, and the space after "Content-Length:".
        EXPECT_EQ(IpTotalLen(p), total + want.size() - in.size());
        if (proto == IPPROTO_UDP)
            EXPECT_EQ(qnflow::Get16(p->EnvPacket.Buf + p->EnvPacket.L4Offset + 4), 8 + want.size());
        else
            EXPECT_EQ(p->EnvPacket.Buf[p->EnvPacket.L3Offset + 6] & 0x40, 0); // DF cleared
        // The message asks for 3600 seconds, and the gateway caps the idle time at 600.
        EXPECT_EQ(d->TimeOut.load(), 600U);
        // One media line yields two expectations on neighbouring ports, RTP on 50000 and RTCP on
        // 50001, standing for the phone's 49170 and 49171.
        const QN_EXP_FLOW *rtp = Exp(50000), *rtcp = Exp(50001);
        ASSERT_NE(rtp, nullptr);
        ASSERT_NE(rtcp, nullptr);
        EXPECT_EQ(rtp->Class, static_cast<uint32_t>(QN_EXP_FLOW_CLASS_SIP_RTP));
        EXPECT_EQ(rtcp->Class, static_cast<uint32_t>(QN_EXP_FLOW_CLASS_SIP_RTCP));
        EXPECT_EQ(rtp->SavedSrcPort, 49170);
        EXPECT_EQ(rtcp->SavedSrcPort, 49171);
        EXPECT_EQ(rtp->ExpKey.Ip.V4.DstAddr, Addr4("203.0.113.5"));
        // A zero source mask leaves the sender open, because media may come from a host other than
        // the one that handles the signalling.
        EXPECT_EQ(rtp->ExpMask.Ip.V4.SrcAddr, 0U);
        // Flow[0] remembers the phone's own port and Flow[1] the NAT port chosen for it; the pair
        // links a later offer of 49170 to 50000.
        EXPECT_EQ(QN_FlowNatData(&d->Flow[0])->MediaPort[0], 49170);
        EXPECT_EQ(QN_FlowNatData(&d->Flow[1])->MediaPort[0], 50000);
        if (proto == IPPROTO_TCP) {
            const QN_SEQ_ADJUST &s = QN_FlowNatData(&d->Flow[0])->SeqAdjust;
            // The resized segment started at 1000 and lost six bytes, so offAfter is -6. The
            // unsigned difference of the two sizes wraps, and the cast turns it back into that
            // negative number.
            EXPECT_EQ(s.lastPos, 1000U);
            EXPECT_EQ(s.offAfter, static_cast<int32_t>(want.size() - in.size()));
        }
        // A re-offer of the same port reuses the NAT port while the expectations wait.
        QN_OpaquePacketDestory(p);
        // Sent with the sequence number the phone itself would use next, counted over its own,
        // unrewritten text. The count of expectations must stay at two, with the text identical to
        // the first rewrite.
        p = PacketOf(d->Flow[0], Text(in), 0x18, 1000 + static_cast<uint32_t>(in.size()));
        EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
        EXPECT_EQ(PayloadOf(p), want);
        EXPECT_EQ(QN_GetExpFlowNum(), 2U);
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(SipGateway, ResponseOnTheWayBack)
{
    QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
    std::string in = "SIP/2.0 200 OK\r\n"
                     "Via: SIP/2.0/UDP 203.0.113.5:5062;branch=z9hG4bK1;received=203.0.113.5;rport=5062\r\n"
                     "From: <sip:alice@203.0.113.5:5062>;tag=1\r\n"
                     "To: <sip:bob@198.51.100.20>;tag=2\r\n"
                     "Contact: <sip:bob@198.51.100.20>\r\n"
                     "Content-Length: 0\r\n\r\n";
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[1], Text(in));
    EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[1]), 0);
    std::string want = "SIP/2.0 200 OK\r\n"
                       "Via: SIP/2.0/UDP 192.168.1.10;branch=z9hG4bK1;received=192.168.1.10;rport=5060\r\n"
                       "From: <sip:alice@192.168.1.10>;tag=1\r\n"
                       "To: <sip:bob@198.51.100.20>;tag=2\r\n"
                       "Contact: <sip:bob@198.51.100.20>\r\n"
                       "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(PayloadOf(p), want);
    QN_OpaquePacketDestory(p);
}

// One header or first line at a time, on the call's request direction (0) or its way back (1).
TEST_F(SipGateway, HeaderLines)
{
    // A null Want means the line must come out unchanged. An address without a port counts as port
    // 5060 and so matches the phone, gaining ":5062" on the way out. An rport value is rewritten
    // when it stands behind the replaced received, becoming 5060, and stays 5062 when it stands in
    // front of it.
    struct Case {
        const char *Name;
        int Dir;
        const char *Line;
        const char *Want;
    } cases[] = {
        {"Contact with maddr", 0, "Contact: <sip:alice@192.168.1.10:5060;maddr=192.168.1.10>",
         "Contact: <sip:alice@203.0.113.5:5062;maddr=203.0.113.5>"},
        {"Record-Route on the default port", 0, "Record-Route: <sip:192.168.1.10;lr>",
         "Record-Route: <sip:203.0.113.5:5062;lr>"},
        {"a compact From", 0, "f: <sip:alice@192.168.1.10>;tag=9", "f: <sip:alice@203.0.113.5:5062>;tag=9"},
        {"another host stays", 0, "From: <sip:bob@198.51.100.99>", nullptr},
        {"a TCP Via in a UDP message", 0, "Via: SIP/2.0/TCP 192.168.1.10:5060", nullptr},
        {"a host name", 0, "Contact: <sip:alice@pc33.example.com>", nullptr},
        {"an incoming call's request URI", 1, "INVITE sip:alice@203.0.113.5:5062 SIP/2.0",
         "INVITE sip:alice@192.168.1.10 SIP/2.0"},
        {"rport after a replaced received is not looked at", 1,
         "Via: SIP/2.0/UDP 203.0.113.5:5062;received=203.0.113.5;rport=5062",
         "Via: SIP/2.0/UDP 192.168.1.10;received=192.168.1.10;rport=5060"},
        {"rport before received", 1, "Via: SIP/2.0/UDP 203.0.113.5:5062;rport=5062;received=203.0.113.5",
         "Via: SIP/2.0/UDP 192.168.1.10;rport=5062;received=192.168.1.10"},
        {"rport without a value", 1, "Via: SIP/2.0/UDP 198.51.100.20;rport;branch=z9hG4bK2", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
        // A row that is itself a first line takes the place of the head; the other rows get a
        // request line or a status line, depending on the direction.
        const bool first = strncmp(c.Line, "INVITE", 6) == 0;
        std::string head =
            first ? "" : (c.Dir == 0 ? "OPTIONS sip:bob@198.51.100.20 SIP/2.0\r\n" : "SIP/2.0 200 OK\r\n");
        // These 70 bytes also carry the message over the 100 bytes below which the gateway does
        // not look at it: the shortest case, the incoming INVITE, comes to 111.
        std::string tail = "\r\nCall-ID: a84b4c76e66710@pc33\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        std::string in = head + c.Line + tail;
        QN_OPAQUE_PACKET *p = PacketOf(d->Flow[c.Dir], Text(in));
        EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[c.Dir]), 0);
        EXPECT_EQ(PayloadOf(p), head + (c.Want != nullptr ? c.Want : c.Line) + tail);
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(SipGateway, AtMostEightMediaLinesAMessage)
{
    QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 198.51.100.99\r\ns=-\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n", want;
    want = Replace(sdp, "c=IN IP4 192.168.1.10", "c=IN IP4 203.0.113.5");
    // The first eight lines move from 4000, 4002 and so on to 50000 up to 50014 in steps of two,
    // as each takes a port pair. The ninth keeps 4016.
    for (int i = 0; i < 9; i++) {
        sdp += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0\r\n";
        want += "m=audio " + std::to_string(i < 8 ? 50000 + 2 * i : 4000 + 2 * i) + " RTP/AVP 0\r\n";
    }
    std::string in = Invite("UDP", sdp);
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(in));
    EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
    std::string got = PayloadOf(p);
    // Only the body is compared here, from behind the blank line that ends the headers.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), want);
    // Eight translated lines with an RTP and an RTCP expectation each; the ninth leaves none.
    EXPECT_EQ(QN_GetExpFlowNum(), 16U);
    QN_OpaquePacketDestory(p);
}

TEST_F(SipGateway, ExpiresSetsTheIdleTimeOut)
{
    // Values up to the cap are taken as they are, so 300 gives 300 and 0 gives 0, while 3600 and
    // 70000 both end at 600. Text that is not a number leaves the 60 that Control set.
    struct Case {
        const char *Value;
        uint64_t Want;
    } cases[] = {{"3600", 600}, {"70000", 600}, {"300", 300}, {"0", 0}, {"none", 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Value);
        QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
        std::string in = Replace(Invite("UDP", ""), "Expires: 3600", std::string("Expires: ") + c.Value);
        QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(in));
        QN_PayLoadNatHandle(p, &d->Flow[0]);
        EXPECT_EQ(d->TimeOut.load(), c.Want);
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(SipGateway, MessagesLeftAlone)
{
    // Both payloads hold the phone's address, so an unwanted rewrite would show. The first is 65
    // bytes long. The second announces a body of 500 bytes but carries 116, so the rest must be in
    // a later segment and its lines cannot be changed safely one piece at a time.
    struct Case {
        const char *Name;
        std::string Payload;
    } cases[] = {
        {"shorter than 100 bytes",
         std::string("INVITE sip:198.51.100.20 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.1.10\r\n")},
        {"a fragment", Invite("UDP", kSdp, "500")},
    };
    // One capture spans both rows, so the count of one below also shows that the short message is
    // not reported as a fragment.
    qntest::LogCapture log{QN_LOG_MOD_DATAPATH};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
        QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(c.Payload));
        EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
        EXPECT_EQ(PayloadOf(p), c.Payload);
        EXPECT_EQ(QN_GetExpFlowNum(), 0U);
        QN_OpaquePacketDestory(p);
    }
    // A message split over segments is ordinary traffic: noted at debug level, never as an error.
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_DEBUG, "fragmented SIP, ip id"), 1);
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_ERROR, "fragmented SIP"), 0);
}

TEST_F(SipGateway, MediaLines)
{
    // Media is appended to a common session part, and Exps counts table entries, two for each
    // translated line. A stream is translated only for a known media type with a port above 1023.
    // A c= line below an m= line is rewritten as well as the session's own.
    struct Case {
        const char *Name;
        const char *Media;
        const char *Want;
        uint32_t Exps;
    } cases[] = {
        {"a port not above 1023", "m=audio 1000 RTP/AVP 0\r\n", "m=audio 1000 RTP/AVP 0\r\n", 0},
        {"port 0", "m=audio 0 RTP/AVP 0\r\n", "m=audio 0 RTP/AVP 0\r\n", 0},
        {"an unknown media type", "m=text 5004 RTP/AVP 98\r\n", "m=text 5004 RTP/AVP 98\r\n", 0},
        {"its own connection line", "m=video 51372 RTP/AVP 31\r\nc=IN IP4 192.168.1.10\r\n",
         "m=video 50000 RTP/AVP 31\r\nc=IN IP4 203.0.113.5\r\n", 2},
        {"two streams", "m=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\n",
         "m=audio 50000 RTP/AVP 0\r\nm=video 50002 RTP/AVP 31\r\n", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts the ports at 50000 again; the two-stream row then shows 50000 and 50002, since
        // 50001 belongs to the first stream's RTCP.
        ResetTables();
        QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
        std::string head = "v=0\r\no=- 1 1 IN IP4 198.51.100.99\r\ns=-\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n";
        std::string in = Invite("UDP", head + c.Media);
        QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(in));
        QN_PayLoadNatHandle(p, &d->Flow[0]);
        std::string sdp = Replace(head, "c=IN IP4 192.168.1.10", "c=IN IP4 203.0.113.5") + c.Want;
        std::string want = Adjusted("UDP", sdp);
        for (int i = 0; i < 3; i++)
            want = Replace(want, "192.168.1.10:5060", "203.0.113.5:5062");
        EXPECT_EQ(PayloadOf(p), want);
        EXPECT_EQ(QN_GetExpFlowNum(), c.Exps);
        QN_OpaquePacketDestory(p);
    }
}

// The value of the message's Content-Length header, and the length of its body.
std::pair<int, int> ContentLengthAndBody(const std::string &Msg)
{
    size_t cl = Msg.find("Content-Length:"), body = Msg.find("\r\n\r\n");
    if (cl == std::string::npos || body == std::string::npos)
        return {-1, -1};
    // 15 is the length of "Content-Length:", and atoi skips the space that may follow, so both the
    // original and the rewritten spelling are read. The 4 is the blank line's "\r\n\r\n".
    return {atoi(Msg.c_str() + cl + 15), static_cast<int>(Msg.size() - body - 4)};
}

// The message padded (by a header in front of Content-Type) to a UDP packet whose IP length
// leaves only Room bytes below the 16-bit limit, in a buffer with just that room behind it.
QN_OPAQUE_PACKET *AtSizeLimit(const QN_FLOW &F, const std::string &Msg, uint32_t Room)
{
    const QN_FLOW &r = *QN_Flow2RevFlow(&F);
    char src[16], dst[16];
    inet_ntop(AF_INET, &r.Key.Ip.V4.DstAddr, src, sizeof(src));
    inet_ntop(AF_INET, &r.Key.Ip.V4.SrcAddr, dst, sizeof(dst));
    // 28 bytes are the IPv4 and UDP headers, and 9 are "X-Pad: " with its line end, so headers,
    // message and padding add up to total exactly. With Room 16 that is 65519 bytes. Msg must
    // contain "Content-Type:", as the padding goes in front of it.
    const size_t total = 0xffff - Room, pad = total - 28 - Msg.size() - 9;
    std::string padded = Replace(Msg, "Content-Type:", "X-Pad: " + std::string(pad, 'x') + "\r\nContent-Type:");
    qnflow::Bytes pkt = qnflow::Ip4(IPPROTO_UDP, qnflow::Udp(r.Key.DstPort, r.Key.SrcPort, Text(padded)), src, dst);
    EXPECT_EQ(pkt.size(), total);
    // total + Room is 65535 for any Room, so the buffer ends exactly where the IP length field
    // does and a larger buffer could not help the gateway.
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(total + Room), QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    memcpy(e.Buf, pkt.data(), pkt.size());
    e.Data = e.Buf;
    e.Tail = e.Buf + pkt.size();
    e.DataLen = static_cast<uint16_t>(pkt.size());
    // The packet is filled by hand, so its layout has to be stated: no link header, and a 20-byte
    // IPv4 header without options in front of UDP.
    e.L2Offset = e.L3Offset = 0;
    e.L4Offset = 20;
    e.L4Proto = IPPROTO_UDP;
    p->L2Len = e.DataLen;
    return p;
}

TEST_F(SipGateway, MediaGrowthBeyondTheTailRoom)
{
    // The media port grows by one digit where no room can be had (the packet is as large as an
    // IP packet can be): the loop ends with -12 while the session lines, which shrink, are still
    // rewritten and the final result is theirs.
    QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=-\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
                      "m=audio 4000 RTP/AVP 0\r\n";
    std::string in = Invite("UDP", sdp);
    QN_OPAQUE_PACKET *p = AtSizeLimit(d->Flow[0], in, 0);
    // The result is not checked here; what counts is the state of the packet after only part of
    // the rewrite succeeded.
    QN_PayLoadNatHandle(p, &d->Flow[0]);
    std::string got = PayloadOf(p);
    EXPECT_NE(got.find("m=audio 4000 RTP/AVP 0"), std::string::npos);
    EXPECT_NE(got.find("o=- 1 1 IN IP4 203.0.113.5"), std::string::npos);
    EXPECT_NE(got.find("c=IN IP4 203.0.113.5"), std::string::npos);
    EXPECT_EQ(p->EnvPacket.DataLen, IpTotalLen(p));
    // The two session addresses lose a byte each although the port could not grow. The stated
    // length has to follow that, or the receiver would wait for bytes that never come.
    auto cl = ContentLengthAndBody(got);
    EXPECT_EQ(cl.first, cl.second);
    QN_OpaquePacketDestory(p);
}

// A phone behind a port-translating SNAT: its address and port grow in every header and in the
// body, by more than a received packet has room for behind it. The gateway makes the room, and
// where none can be had the message still states its body's length.
TEST_F(SipGateway, RewriteGetsTheRoomItNeeds)
{
    QN_SetDpNatAlgSip(1);
    const std::string sdp = "v=0\r\n"
                            "o=- 1 1 IN IP4 10.1.1.5\r\n"
                            "s=-\r\n"
                            "c=IN IP4 10.1.1.5\r\n"
                            "t=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\n";
    const std::string head = "INVITE sip:bob@198.51.100.20 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 10.1.1.5:5060;branch=z9hG4bK1;rport\r\n"
                             "From: <sip:alice@10.1.1.5>;tag=1\r\n"
                             "To: <sip:bob@198.51.100.20>\r\n"
                             "Call-ID: a84b4c76e66710@pc33\r\n"
                             "CSeq: 1 INVITE\r\n"
                             "Contact: <sip:alice@10.1.1.5:5060>\r\n"
                             "Content-Type: application/sdp\r\n"
                             "Content-Length: " +
                             std::to_string(sdp.size()) + "\r\n\r\n";
    const std::string in = head + sdp;
    // AtLimit selects a packet close to 65535 bytes, where a new buffer cannot help because the IP
    // length field is full. Otherwise Room is only what lies behind the packet, and the call must
    // succeed even with none.
    struct Case {
        const char *Name;
        bool AtLimit;
        uint32_t Room;
        int Ret;
    } cases[] = {
        {"32 bytes behind a received packet", false, 32, 0},
        {"none behind it", false, 0, 0},
        {"16 bytes below the IP length limit", true, 16, -ENOMEM},
        {"none below it", true, 0, -ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ResetTables();
        QN_DUAL_FLOW *d = Control(IPPROTO_UDP, "10.1.1.5", 5060, "198.51.100.20", 5060, "198.51.100.123", 61234, true);
        QN_OPAQUE_PACKET *p =
            c.AtLimit ? AtSizeLimit(d->Flow[0], in, c.Room) : PacketOf(d->Flow[0], Text(in), 0x18, 1000, 5000, c.Room);
        EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), c.Ret);
        const std::string got = PayloadOf(p);
        auto cl = ContentLengthAndBody(got);
        // Checked for the failing cases too: a message that could be rewritten only in part must
        // still describe its own body, and the IP and UDP lengths below must agree with the bytes
        // present.
        EXPECT_EQ(cl.first, cl.second) << got.substr(got.size() - 300);
        EXPECT_EQ(IpTotalLen(p), p->EnvPacket.DataLen);
        EXPECT_EQ(qnflow::Get16(p->EnvPacket.Buf + p->EnvPacket.L4Offset + 4), 8 + got.size());
        if (!c.AtLimit) {
            // One leftover private address would send the far end's replies or media to a host it
            // cannot reach.
            EXPECT_EQ(got.find("10.1.1.5"), std::string::npos) << got;
            for (const char *line : {"Via: SIP/2.0/UDP 198.51.100.123:61234;", "From: <sip:alice@198.51.100.123:61234>",
                                     "Contact: <sip:alice@198.51.100.123:61234>", "o=- 1 1 IN IP4 198.51.100.123",
                                     "c=IN IP4 198.51.100.123", "m=audio 50000 RTP/AVP 0"})
                EXPECT_NE(got.find(line), std::string::npos) << line << "\n" << got;
            // The growth of 38 bytes exceeds the largest room given here, so the message cannot
            // have fitted in place.
            EXPECT_GT(got.size(), in.size() + 32);
        }
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(SipGateway, ProxyWithoutRuleEntryChangesNothing)
{
    QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
    // No rule is added in this test, so the index points at nothing the proxy could act on.
    d->Flow[0].RuleTblType = 1;
    d->Flow[0].RuleIdx = 4000;
    // An Expires of 0 would set the idle time to 0 if it were applied; the 60 found afterwards
    // shows that it was not.
    std::string in = Replace(Invite("UDP", kSdp), "Expires: 3600", "Expires: 0");
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(in));
    // Read before the call, so that the check below depends only on this packet. The match is
    // counted even though nothing is rewritten.
    uint64_t proxied = Stat(QN_STATS_IDX_DpMatchSipProxy);
    EXPECT_EQ(QN_Sip_Proxy(p, &d->Flow[0]), 0);
    EXPECT_EQ(PayloadOf(p), in);
    EXPECT_EQ(d->TimeOut.load(), 60U);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchSipProxy), proxied + 1);
    QN_OpaquePacketDestory(p);
}

// The proxy rewrites IPv4 signalling only: an IPv6 packet of a proxied flow goes on as it came,
// over UDP and TCP alike (read with the IPv4 layout, its header gave no protocol and it was
// dropped).
TEST_F(SipGateway, ProxyLeavesIpv6SignallingAsItCame)
{
    for (uint8_t proto : {IPPROTO_UDP, IPPROTO_TCP}) {
        SCOPED_TRACE(proto);
        QN_DUAL_FLOW *d = Flow(proto);
        d->Flow[0].Acts[0].Proxy = 1;
        d->Flow[0].Key.EthType = htons(QN_ETH_TYPE_IPV6);
        const std::string in = Invite(proto == IPPROTO_UDP ? "UDP" : "TCP", kSdp);
        const qnflow::Bytes body = Text(in);
        // The UDP helper takes the payload along, while the TCP helper is used here for the header
        // alone, so the body is appended to it afterwards.
        qnflow::Bytes l4 = proto == IPPROTO_UDP ? qnflow::Udp(5060, 5060, body) : qnflow::Tcp(5060, 5060, 0x18);
        if (proto == IPPROTO_TCP)
            l4.insert(l4.end(), body.begin(), body.end());
        const qnflow::Bytes pkt = qnflow::Ip6(proto, l4, "2001:db8::10", "2001:db8::20");
        QN_OPAQUE_PACKET *p = qnflow::Packet(pkt);
        EXPECT_EQ(QN_Sip_Proxy(p, &d->Flow[0]), 0);
        // Compares the whole packet, headers included, so a changed address, length or checksum
        // would show as well.
        EXPECT_EQ(qnflow::Bytes(p->EnvPacket.Data, p->EnvPacket.Tail), pkt);
        QN_OpaquePacketDestory(p);
    }
}

TEST_F(SipGateway, ProxyMarkedSignallingKeepsItsAddresses)
{
    QN_DUAL_FLOW *d = Flow(IPPROTO_UDP);
    d->Flow[0].Acts[0].Proxy = 1;
    std::string in = Invite("UDP", kSdp);
    // Built with the phone's own address as source, unlike PacketOf, because this packet enters in
    // front of the header NAT.
    qnflow::Bytes pkt = qnflow::Ip4(IPPROTO_UDP, qnflow::Udp(5060, 5060, Text(in)), "192.168.1.10", "198.51.100.20");
    QN_OPAQUE_PACKET *p = qnflow::Packet(pkt);
    QN_DP_WORKER_INPUT input = qnflow::Input(QN_MATCH_TYPE_LAN, 1);
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    // QN_NatHandle works from the parsed key, so the packet has to go through the key parser
    // first.
    ASSERT_EQ(QN_DpKeyParse(p, &input, &k, 1), 0);
    EXPECT_EQ(QN_NatHandle(p, &d->Flow[0], &k), 0);
    // The flow carries the SNAT mark and the SIP gateway is on, yet the proxy mark wins: neither
    // the IP header nor the payload changes.
    EXPECT_EQ(qnflow::Bytes(p->EnvPacket.Data, p->EnvPacket.Tail), pkt);
    QN_OpaquePacketDestory(p);
}

TEST(SipText, HeaderKinds)
{
    // Kind is the number the parser returns, and 7 means a line it does not handle, which includes
    // a Via naming the other transport and a name without a colon. The value starts behind "sip:"
    // or behind the transport where the header has one, but leading spaces of Expires are kept.
    // Short names such as "v" and "f" count as the long ones, while "Tokens" must not pass for
    // "To".
    struct Case {
        const char *Line;
        int Udp;
        int Kind;
        const char *Value; // text at the value position
    } cases[] = {
        {"Via: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK1", 1, 0, "192.0.2.5:5060;branch=z9hG4bK1"},
        {"Via: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK1", 0, 7, nullptr},
        {"v: SIP/2.0/UDP 192.0.2.5", 1, 0, "192.0.2.5"},
        {"To: <sip:bob@192.0.2.9>", 1, 3, "bob@192.0.2.9>"},
        {"Expires:  3600", 1, 5, "  3600"},
        {"Content-Length:150", 1, 6, "150"},
        {"Tokens: x", 1, 7, nullptr},
        {"Record-Route: <sip:192.0.2.1;lr>", 0, 1, "192.0.2.1;lr>"},
        {"f : <sip:a@192.0.2.1>", 1, 2, "a@192.0.2.1>"},
        {"Max-Forwards: 70", 1, 7, nullptr},
        {"Contact", 1, 7, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line);
        const char *v = nullptr;
        const char *end = c.Line + strlen(c.Line);
        EXPECT_EQ(_QN_NatSipParseHeader(c.Line, end, c.Udp, &v), c.Kind);
        if (c.Value != nullptr) {
            EXPECT_EQ(std::string(v, end), c.Value);
        }
    }
    // A line that begins with a space continues the header before it.
    const char msg[] = "Via: SIP/2.0/UDP 1.2.3.4\r\n ;received=5.6.7.8\r\nTo: x\r\n";
    const char *le = nullptr;
    // The line end reported is that of the continuation line, without its final CRLF, so a
    // parameter on the second line still belongs to the header.
    const char *h = _QN_NatSipFindHeader(msg, msg + strlen(msg), &le);
    EXPECT_EQ(std::string(h, le), "Via: SIP/2.0/UDP 1.2.3.4\r\n ;received=5.6.7.8");
    EXPECT_EQ(_QN_NatSipFindHeader(" x", msg + 2, &le), nullptr);
}

TEST(SipText, NumbersAndAddresses)
{
    struct Port {
        const char *Text;
        bool Ok;
        uint16_t Value;
    } ports[] = {{" 80", true, 80}, {"65535", true, 65535}, {"65536", false, 0}, {"", false, 0}, {"x1", false, 0}};
    for (const Port &c : ports) {
        SCOPED_TRACE(c.Text);
        // Starts at 1 so that a failure is seen to write 0 and not merely to leave the output
        // alone.
        uint16_t v = 1;
        EXPECT_EQ(_QN_SafeStrGetPort_NoSkipEndSpace(c.Text, strlen(c.Text), &v) != nullptr, c.Ok);
        EXPECT_EQ(v, c.Value);
    }
    uint16_t n = 0;
    // The plain number reader keeps the low 16 bits, 70000 - 65536 = 4464, whereas the port reader
    // above refuses anything over 65535.
    ASSERT_NE(_QN_SafeStrGetNumber_NoSkipEndSpace("70000", 5, &n), nullptr);
    EXPECT_EQ(n, 4464);
    struct Addr {
        const char *Text;
        bool Ok;
        uint32_t Value;
        const char *Rest;
    } addrs[] = {
        {"1.2.3", false, 0, nullptr},        {"256.1.1.1", false, 0, nullptr},
        {"192.0.2.", false, 0, nullptr},     {"192.0.2.45x", true, 0xc000022d, "x"},
        {"010.1.1.1", true, 0x0a010101, ""}, {"  10.1.1.1", true, 0x0a010101, ""},
    };
    for (const Addr &c : addrs) {
        SCOPED_TRACE(c.Text);
        uint32_t a = 1;
        const char *r = _QN_SafeStrGetIp4Addr_NoSkipEndSpace(c.Text, strlen(c.Text), &a);
        EXPECT_EQ(r != nullptr, c.Ok);
        EXPECT_EQ(a, c.Value);
        if (c.Ok) {
            EXPECT_STREQ(r, c.Rest);
        }
    }
}

TEST(SipText, RequestLineAndEndPoints)
{
    // EndPoint is the part of the line a rewrite would replace: address and port, without user
    // name or URI parameters. A missing port reads as 5060, but a colon with no digits behind it
    // is an error. The search must not run past the first line, so the address in the To header of
    // the fourth row does not count.
    struct Case {
        const char *Text;
        bool Ok;
        const char *EndPoint;
        uint16_t Port;
    } cases[] = {
        {"INVITE sip:192.0.2.4:5080;transport=udp SIP/2.0\r\n", true, "192.0.2.4:5080", 5080},
        {"INVITE sip:bob@192.0.2.4 SIP/2.0\r\n", true, "192.0.2.4", 5060},
        {"INVITE sip:bob@example.com SIP/2.0\r\n", false, nullptr, 0},
        {"INVITE x SIP/2.0\r\nTo: sip:192.0.2.4\r\n", false, nullptr, 0},
        {"INVITE sip:192.0.2.4: SIP/2.0\r\n", false, nullptr, 0},
        {"INVITE sip:", false, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        uint32_t off, len, addr;
        uint16_t port;
        const char *r = _QN_SipParseRequestLine(c.Text, c.Text + strlen(c.Text), &off, &len, &addr, &port);
        EXPECT_EQ(r != nullptr, c.Ok);
        if (c.Ok) {
            EXPECT_EQ(std::string(c.Text + off, len), c.EndPoint);
            EXPECT_EQ(port, c.Port);
        }
    }
    const char to[] = "bob@192.0.2.9>";
    uint32_t a;
    uint16_t p;
    // Moves past the "@" so that the end point parser starts at the host; the closing ">" ends the
    // address without being an error.
    const char *host = _QN_NatSipSkipUserInfo(to, to + strlen(to));
    EXPECT_STREQ(host, "192.0.2.9>");
    ASSERT_NE(_QN_NatSipParseEndPoint(host, to + strlen(to), &a, &p), nullptr);
    EXPECT_EQ(a, 0xc0000209U);
    EXPECT_EQ(p, 5060);
    const char via[] = "1.2.3.4;branch=x;RPORT=5;received=9.9.9.9,5.6.7.8;maddr=1.1.1.1";
    const char *end = via + strlen(via);
    // The name is matched without regard to case, as RPORT shows, and the result points at the
    // value behind the "=", with the rest of the line still following it.
    EXPECT_STREQ(_QN_NatSipFindHeaderParam(via, end, "rport=", 6), "5;received=9.9.9.9,5.6.7.8;maddr=1.1.1.1");
    EXPECT_STREQ(_QN_NatSipFindHeaderParam(via, end, "received=", 9), "9.9.9.9,5.6.7.8;maddr=1.1.1.1");
    EXPECT_EQ(_QN_NatSipFindHeaderParam(via, end, "maddr=", 6), nullptr); // only the first value
}

TEST(SipText, SdpLines)
{
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\nc=IN IP4 192.0.2.2\r\nm=audio 49170 RTP/AVP 0\r\n"
                      "c=IN IP4 192.0.2.3\r\nm=audio\r\nm=text 5000 RTP/AVP 0\r\nc=IN IP6 ::1\r\n";
    const char *d = sdp.data();
    uint32_t len = static_cast<uint32_t>(sdp.size()), off = 0, vl = 0, addr = 0;
    ASSERT_EQ(_QN_SipGetSdpHeader(d, 0, len, QN_SDP_HDR_VERSION, 0, &off, &vl), 0); // the start is no line start
    // A header counts only at the start of a line, recognised by the line end in front of it. The
    // extra "x\r\n" supplies one for the v= line.
    std::string msg = "x\r\n" + sdp;
    d = msg.data();
    len = static_cast<uint32_t>(msg.size());
    ASSERT_EQ(_QN_SipGetSdpHeader(d, 0, len, QN_SDP_HDR_VERSION, 0, &off, &vl), 1);
    uint32_t v = off;
    EXPECT_EQ(_QN_SipParseSdpAddr(d, v, len, QN_SDP_HDR_CONNECTION, QN_SDP_HDR_MEDIA, &off, &vl, &addr), 1);
    EXPECT_EQ(addr, 0xc0000202U);
    ASSERT_EQ(_QN_SipGetSdpHeader(d, v, len, QN_SDP_HDR_MEDIA, 0, &off, &vl), 1);
    EXPECT_EQ(vl, 11U); // "audio 49170"
    uint32_t tl;
    EXPECT_EQ(QN_SDP_GET_MEDIA_TYPE(d, off, vl, &tl), 0);
    uint32_t m1 = off;
    // The media-level c= after it, and the terminator stopping at the next m=.
    EXPECT_EQ(_QN_SipParseSdpAddr(d, m1, len, QN_SDP_HDR_CONNECTION, QN_SDP_HDR_MEDIA, &off, &vl, &addr), 1);
    EXPECT_EQ(addr, 0xc0000203U);
    // A result of -1 marks a line that was found but is malformed, here an m= without a port, as
    // opposed to 0 for a line not found.
    EXPECT_EQ(_QN_SipGetSdpHeader(d, off, len, QN_SDP_HDR_MEDIA, 0, &off, &vl), -1); // "m=audio" at a line end
    // text is the offset behind "m=", so text - 3 is the line feed in front of the line. Starting
    // there gets past the broken m= line and still gives the search its line start.
    uint32_t text = static_cast<uint32_t>(msg.find("m=text")) + 2;
    ASSERT_EQ(_QN_SipGetSdpHeader(d, text - 3, len, QN_SDP_HDR_MEDIA, 0, &off, &vl), 1);
    // The text type is not one the gateway handles, so the line parses but gives -1 as its type.
    EXPECT_EQ(QN_SDP_GET_MEDIA_TYPE(d, off, vl, &tl), -1);
    EXPECT_EQ(_QN_SipParseSdpAddr(d, off, len, QN_SDP_HDR_CONNECTION, 0, &off, &vl, &addr), -1); // IN IP6
}

TEST(SipText, Fragments)
{
    std::string body(200 - 20, 'x');
    // Only a stated length larger than what follows makes a fragment: 500 announced with 180 bytes
    // of filler gives 1. A header that is missing, has no number or is written in lower case gives
    // 0, so such a message is treated as complete.
    struct Case {
        const char *Name;
        std::string Text;
        int Want;
    } cases[] = {
        {"announces more than present", "Content-Length: 500\r\n" + body, 1},
        {"zero", "Content-Length: 0\r\n" + body, 0},
        {"spelled otherwise", "content-length: 500\r\n" + body, 0},
        {"missing", "Via: x\r\n" + body, 0},
        {"all present", "Content-Length: 5\r\n\r\nabc", 0},
        {"no number", "Content-Length:", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(_QN_isSIPFragment(c.Text.data(), c.Text.data() + c.Text.size()), c.Want);
    }
}

TEST(SipText, ModifyDataStaysInTheRoom)
{
    char buf[64] = "a=192.0.2.10;rest";
    char *tail = buf + strlen(buf);
    // Replacing 10 characters by 14 needs 4 more and room allows 3. grow starts at a wrong value
    // on purpose, to show that a failure sets it to 0 and a caller adding it up stays correct.
    int room = 3, grow = 9;
    EXPECT_EQ(_QN_NatSipModifyData(buf + 2, 10, "198.51.100.200", 14, &tail, &room, &grow), -ENOMEM);
    EXPECT_EQ(grow, 0);
    EXPECT_EQ(std::string(buf, tail), "a=192.0.2.10;rest");
    room = 10;
    EXPECT_EQ(_QN_NatSipModifyData(buf + 2, 10, "198.51.100.200", 14, &tail, &room, &grow), 0);
    // On success the text behind the address moves up by 4, tail moves with it, and room falls
    // from 10 to 6, ready for the next edit with the same variables.
    EXPECT_EQ(grow, 4);
    EXPECT_EQ(room, 6);
    EXPECT_EQ(std::string(buf, tail), "a=198.51.100.200;rest");
}

} // namespace
