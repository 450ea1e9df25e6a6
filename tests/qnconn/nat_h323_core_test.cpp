// The H.323 gateway's core: TPKT framing of call-signalling segments, and reading and
// rewriting decoded transport addresses in place.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "qnconn/nat/qn_nat_h323.h"
#include "tests/qnconn/nat_alg_fixture.h"
#include "tests/qnconn/per_writer.h"
#include "tests/tessel/log_capture.h"

namespace qnnat {
namespace {

// Finds where the payload begins from the packet's own headers. The octet at offset 9 of the IPv4
// header is the protocol: for TCP the header length is the upper half of octet 12 in 32-bit words,
// so 0x50 gives 5 * 4 = 20 octets. Whatever is not TCP is taken to have the eight-octet UDP
// header.
const uint8_t *PayloadStart(const QN_OPAQUE_PACKET *P)
{
    const uint8_t *l4 = P->EnvPacket.Buf + P->EnvPacket.L4Offset;
    return l4 + (P->EnvPacket.Buf[P->EnvPacket.L3Offset + 9] == IPPROTO_TCP ? (l4[12] >> 4) * 4 : 8);
}

// Copies the octets from the payload start up to Tail, so the result can still be compared after
// the packet has been destroyed.
Bytes PayloadBytes(const QN_OPAQUE_PACKET *P)
{
    return Bytes(PayloadStart(P), static_cast<const uint8_t *>(P->EnvPacket.Tail));
}

// Builds one TPKT of DataLen equal octets. The length field counts the four header octets as well:
// DataLen 10 gives 0x000E.
Bytes Tpkt(uint16_t DataLen, uint8_t Fill)
{
    Bytes b = {0x03, 0x00, (uint8_t)((DataLen + 4) >> 8), (uint8_t)(DataLen + 4)};
    b.insert(b.end(), DataLen, Fill);
    return b;
}

class H323CoreTest : public NatAlgTest {
protected:
    // The TPKTs handed out for one segment: (offset, length) pairs.
    std::vector<std::pair<int32_t, int32_t>> Split(QN_FLOW *F, const Bytes &Payload)
    {
        // The handler under test works on a real packet, and this function owns it: it has to be
        // destroyed before returning, after the last use of data.
        QN_OPAQUE_PACKET *p = PacketOf(*F, Payload);
        std::vector<std::pair<int32_t, int32_t>> out;
        uint8_t *data = nullptr;
        // len and off are input as well as output. They start at zero and must reach the next call
        // unchanged, because the splitter continues behind the piece it handed out last.
        int32_t len = 0, off = 0;
        while (_QN_GetTpktData(p, 20, F, &data, &len, &off) == 1) {
            // The offset counts from the start of the TCP payload, not from the TCP header, and
            // has to agree with the pointer returned beside it.
            EXPECT_EQ(data, PayloadStart(p) + off);
            out.push_back({off, len});
            // Stops after nine pieces. A splitter that no longer advances then shows up as a wrong
            // list instead of hanging the test.
            if (out.size() > 8)
                break;
        }
        QN_OpaquePacketDestory(p);
        return out;
    }
};

// Feeds single segments to the splitter and compares the pieces, the length left pending in the
// flow and the counter of fragmented TPKTs. The pending length is what links one segment to the
// next on the same flow direction.
TEST_F(H323CoreTest, TpktSplitting)
{
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "10.0.0.5", 40000, "198.51.100.7", 1720, "203.0.113.1", 40000, true);
    QN_FLOW *f = &d->Flow[0];
    using Pieces = std::vector<std::pair<int32_t, int32_t>>;
    struct Case {
        const char *What;
        uint16_t Pending; // H323TpktLen before the segment
        Bytes Payload;
        Pieces Want;
        uint16_t PendingAfter;
        uint64_t Fragmented; // DpMatchH323TCPFragmented counted
    };
    // The first TPKT takes 4 + 10 octets, so the second header sits at 14 and its data at 18. That
    // is where the expected pieces (4, 10) and (18, 20) come from.
    Bytes two = qnflow::Cat(Tpkt(10, 0x11), Tpkt(20, 0x22));
    // The third header announces 0x40 = 64 octets, but one octet follows it. The two whole TPKTs
    // must still be handed out before the cut is counted.
    Bytes twoAndCut = qnflow::Cat(two, Bytes{0x03, 0x00, 0x00, 0x40, 0x01});
    Bytes cut = Tpkt(100, 0x11);
    // The header still announces 104 octets while the segment ends after 50, so no piece may be
    // returned.
    cut.resize(50);
    // A length of 3 is smaller than the header it is supposed to include. Subtracting 4 from it
    // would go below zero, so the splitter has to stop there.
    Bytes lenThree = qnflow::Cat(Tpkt(6, 0x11), Bytes{0x03, 0x00, 0x00, 0x03, 0x00, 0x00});
    // A header alone with 0x2A = 42 leaves 42 - 4 = 38 octets pending, and the next segment then
    // yields (0, 38) without a header of its own. In the last case ten octets are pending, but the
    // segment starts with its own header and the expected piece begins behind it, at 4.
    const Case cases[] = {
        {"two TPKTs, then nothing", 0, two, {{4, 10}, {18, 20}}, 0, 0},
        {"a header alone announces 38 octets", 0, {0x03, 0x00, 0x00, 0x2A}, {}, 38, 0},
        {"the data after a lone header", 38, Bytes(40, 0x55), {{0, 38}}, 0, 0},
        {"too little after a lone header", 38, Bytes(20, 0x55), {}, 0, 1},
        {"not TPKT, nothing pending", 0, Bytes(40, 0x55), {}, 0, 0},
        {"a TPKT cut by the segment end", 0, cut, {}, 0, 1},
        {"a TPKT cut after two whole ones", 0, twoAndCut, {{4, 10}, {18, 20}}, 0, 1},
        {"length field 3 ends the splitting", 0, lenThree, {{4, 6}}, 0, 0},
        {"length field 3 first", 0, {0x03, 0x00, 0x00, 0x03, 0x00}, {}, 0, 0},
        {"a TPKT header inside a pending segment is data", 10, Tpkt(10, 0x33), {{4, 10}}, 0, 0},
    };
    for (const Case &c : cases) {
        // The pending length is set anew for each case, so the cases can share one flow without
        // depending on the order of the table.
        QN_FlowNatData(f)->H323TpktLen = c.Pending;
        // The counters keep growing over the whole run, so the difference is compared and not the
        // value itself.
        uint64_t frag = Stat(QN_STATS_IDX_DpMatchH323TCPFragmented);
        EXPECT_EQ(Split(f, c.Payload), c.Want) << c.What;
        EXPECT_EQ(QN_FlowNatData(f)->H323TpktLen, c.PendingAfter) << c.What;
        EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323TCPFragmented) - frag, c.Fragmented) << c.What;
    }
    // A segment without payload clears what a lone header left.
    QN_FlowNatData(f)->H323TpktLen = 38;
    // An empty segment must end the wait for the 38 octets. Otherwise the next segment would be
    // read as the data of a header long gone.
    EXPECT_TRUE(Split(f, {}).empty());
    EXPECT_EQ(QN_FlowNatData(f)->H323TpktLen, 0);
}

// Reads and writes an address at a decoded position, where the position may lie outside the
// message. Both functions must apply the same limit: all six octets, four of address and two of
// port, have to lie inside.
TEST_F(H323CoreTest, AddressesAreReadAndWrittenOnlyInsideTheMessage)
{
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "10.0.0.5", 40000, "198.51.100.7", 1720, "203.0.113.1", 40000, true);
    QN_FLOW *f = &d->Flow[0];
    // One TPKT: eight octets of message, then an address 10.0.0.5:1503 at position 8.
    Bytes msg = {0x08, 0x02, 0x12, 0x34, 0x05, 0x7E, 0x00, 0x09, 10, 0, 0, 5, 0x05, 0xDF};
    // Only the low length octet is filled in, here 14 + 4 = 18, so this form holds for messages
    // below 252 octets.
    Bytes seg = qnflow::Cat(Bytes{0x03, 0x00, 0x00, (uint8_t)(msg.size() + 4)}, msg);
    // The message has 14 octets, so position 8 is the last one that fits: 8 + 6 = 14. Position 9
    // needs 15. At 0xFFFFFFFC, adding 6 in 32 bits wraps to 2 and would slip through a plain end
    // comparison. Choice 3 is refused for its address type although the position is good.
    struct Case {
        const char *What;
        uint32_t Choice, Position;
        int Read, Write;
    } cases[] = {
        {"inside", 0, 8, 1, 0},
        {"the last six octets", 0, (uint32_t)msg.size() - 6, 1, 0},
        {"one octet past the end", 0, (uint32_t)msg.size() - 5, 0, -1},
        {"a stale position far away", 0, 5000, 0, -1},
        {"position that wraps", 0, 0xFFFFFFFC, 0, -1},
        {"ip6Address", 3, 8, 0, 0},
    };
    for (const Case &c : cases) {
        QN_OPAQUE_PACKET *p = PacketOf(*f, seg);
        uint8_t *data = nullptr;
        int32_t len = 0, off = 0;
        // Has to succeed before anything else is tried, since data, len and off from this call are
        // the arguments of the calls below.
        ASSERT_EQ(_QN_GetTpktData(p, 20, f, &data, &len, &off), 1);
        Bytes before = PayloadBytes(p);
        // The fields are the address type, a value left at zero here, and the position counted
        // from the start of the message behind the TPKT header.
        QN_H323_TRANSPORT_ADDRESS ta = {c.Choice, 0, c.Position};
        uint32_t addr = 0;
        uint16_t port = 0;
        EXPECT_EQ(_QN_GetH225Addr(data, (uint32_t)len, &ta, &addr, &port), c.Read) << c.What;
        if (c.Read == 1 && c.Position == 8) {
            EXPECT_EQ(addr, qnflow::Addr4("10.0.0.5"));
            EXPECT_EQ(port, 1503);
        }
        // Writing is tried for choice 0 alone. The ip6Address row covers reading, and its Write
        // value is not looked at.
        if (c.Choice == 0) {
            uint64_t nat = Stat(QN_STATS_IDX_DpMatchH323H225Nat);
            EXPECT_EQ(_QN_SetH225Addr(p, 20, data, (uint32_t)len, off, &ta, qnflow::Addr4("203.0.113.1"), 50002),
                      c.Write)
                << c.What;
            Bytes after = PayloadBytes(p);
            ASSERT_EQ(after.size(), before.size()) << c.What; // never a length change
            // A write that succeeds is counted once, changes six octets and marks the packet. A
            // write that is refused must do none of these.
            if (c.Write == 0) {
                EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323H225Nat), nat + 1);
                // Position counts from the message and the copied payload from the TPKT header,
                // hence the extra 4: position 8 is found at payload octets 12 to 17. Port 50002 is
                // 0xC352.
                Bytes six(after.begin() + 4 + c.Position, after.begin() + 10 + c.Position);
                EXPECT_EQ(six, (Bytes{203, 0, 113, 1, 0xC3, 0x52})) << c.What;
                // The transport checksum covers the payload, so a rewrite without this flag would
                // leave the packet with a checksum that no longer fits.
                EXPECT_TRUE(p->PacketFlags & QN_PKT_FLAG_NEEDSUM);
            } else {
                EXPECT_EQ(after, before) << c.What;
                EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323H225Nat), nat) << c.What;
            }
        }
        QN_OpaquePacketDestory(p);
    }
}

// The H.245 form of the same pair of functions, here on a datagram. There is no TPKT header, so
// the message starts at payload offset 0.
TEST_F(H323CoreTest, H245AddressOverUdpPayload)
{
    QN_DUAL_FLOW *d = Control(IPPROTO_UDP, "10.0.0.5", 1719, "198.51.100.7", 1719, "203.0.113.1", 1719, true);
    QN_FLOW *f = &d->Flow[0];
    // The address starts at position 2, and its port 0x138C is 5004.
    Bytes msg = {0x00, 0x00, 10, 0, 0, 5, 0x13, 0x8C};
    QN_OPAQUE_PACKET *p = PacketOf(*f, msg);
    int32_t len = 0;
    uint8_t *data = _QN_GetUdpData(p, &len);
    ASSERT_EQ(len, (int32_t)msg.size());
    QN_H245_TRANSPORT_ADDRESS ta = {0, 0, 0, 2};
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(_QN_GetH245Addr(data, (uint32_t)len, &ta, &addr, &port), 1);
    EXPECT_EQ(port, 5004);
    EXPECT_EQ(_QN_SetH245Addr(p, 20, data, (uint32_t)len, 0, &ta, qnflow::Addr4("203.0.113.1"), 50000), 0);
    // Read through the pointer obtained before the write, which shows that the packet was changed
    // in place and not moved. Port 50000 is 0xC350.
    EXPECT_EQ(Bytes(data + 2, data + 8), (Bytes{203, 0, 113, 1, 0xC3, 0x50}));
    // These differ from the accepted address in one field each: the first is 1 for multicast, the
    // second is 2 for an IPv6 address. Both must be refused even though position 2 lies inside the
    // message.
    QN_H245_TRANSPORT_ADDRESS multicast = {1, 0, 0, 2}, ip6 = {0, 2, 0, 2};
    EXPECT_EQ(_QN_GetH245Addr(data, (uint32_t)len, &multicast, &addr, &port), 0);
    EXPECT_EQ(_QN_GetH245Addr(data, (uint32_t)len, &ip6, &addr, &port), 0);
    QN_OpaquePacketDestory(p);
}

TEST(H323Core, RecordsArePerThreadAndTheCheckIsBypassed)
{
    // The tests that turn the address check on set this global back to 1 afterwards. One that did
    // not would make this expectation depend on the order of the tests.
    EXPECT_EQ(g_H323IpCheckBypass, 1u);
    QN_H323_RECORDS *mine = QN_H323Records();
    QN_H323_RECORDS *other = nullptr;
    // The thread's pointer is compared but not dereferenced, since the thread has ended by then.
    // join must come first, because it makes the write to other visible here.
    std::thread t([&other] { other = QN_H323Records(); });
    t.join();
    EXPECT_NE(mine, other);
    // A second call on the same thread has to return the same records, not a fresh set.
    EXPECT_EQ(mine, QN_H323Records());
}

using Addr = std::pair<std::initializer_list<uint8_t>, uint16_t>;

// Writes an address list as the encoding lays it out: the number of entries, then each address
// with its port. An empty list is just the count 0.
void Addresses(qnper::Writer &W, std::initializer_list<Addr> List)
{
    W.Len((uint32_t)List.size());
    for (const Addr &a : List)
        W.Ip4(a.first, a.second);
}

// A registration request (Ttl 0: no timeToLive) or confirm.
Bytes Registration(bool Confirm, std::initializer_list<Addr> CallSignal, std::initializer_list<Addr> Ras, uint32_t Ttl)
{
    qnper::Writer w;
    // The five-bit message index tells request (3) from confirm (4). The bit after it announces
    // extension additions and must agree with the block written at the end, which exists for a
    // nonzero Ttl.
    w.Bits(0, 1).Bits(Confirm ? 4 : 3, 5).Bits(Ttl != 0 ? 1 : 0, 1).Bits(0, 3).Octets({0x00, 0x01});
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x05});
    // A confirm carries no RAS address, so Ras is ignored when Confirm is true.
    if (Confirm) {
        Addresses(w, CallSignal);
        w.Bits(0, 7).Align().Octets({0x00, 'E'}); // endpointIdentifier
    } else {
        w.Bits(0, 1);
        Addresses(w, CallSignal);
        Addresses(w, Ras);
        w.Bits(0, 1).Bits(0x01, 6).Bits(0, 4).Bits(0, 4).Octets({0xB5, 0x00, 0x12, 0x34});
    }
    if (Ttl != 0) {
        qnper::Writer t;
        // The encoding stores the distance from the lower bound: a time-to-live of 60 is written
        // as 59, 0x3B. The two bits holding 3 before it say that four octets follow.
        uint32_t enc = Ttl - 1; // the value less its lower bound 1
        t.Bits(3, 2).Octets({(uint8_t)(enc >> 24), (uint8_t)(enc >> 16), (uint8_t)(enc >> 8), (uint8_t)enc});
        // The number of additions is written less one, so 1 stands for two of them. The bit map 01
        // then marks the first as absent and the second, timeToLive, as present.
        w.Bits(1, 7).Bits(0x1, 2).Open(t.Data());
    }
    return w.Data();
}

// Returns the position of the first match at or after From, or (size_t)-1 if there is none.
// Passing the last hit plus one finds the next occurrence. The bound adds the two sizes rather
// than subtracting them, so a pattern longer than the buffer gives no match instead of wrapping
// below zero.
size_t FindIn(const Bytes &B, const Bytes &What, size_t From = 0)
{
    for (size_t i = From; i + What.size() <= B.size(); i++)
        if (std::equal(What.begin(), What.end(), B.begin() + (long)i))
            return i;
    return (size_t)-1;
}

// Gives the six octets of an address and port as a message holds them, port in network order: 1720
// is 06 B8. Searching for all six avoids matching an address that carries a different port.
Bytes AddrPort(std::initializer_list<uint8_t> A, uint16_t Port)
{
    Bytes b(A);
    b.push_back((uint8_t)(Port >> 8));
    b.push_back((uint8_t)Port);
    return b;
}

class H323RasTest : public NatAlgTest {
protected:
    // Runs the RAS handler on Payload in F's direction; the payload after it.
    Bytes Run(QN_FLOW *F, const Bytes &Payload, int Want = 0)
    {
        // Sends one datagram through the RAS handler and returns the payload it leaves, copied out
        // before the packet is destroyed.
        QN_OPAQUE_PACKET *p = PacketOf(*F, Payload);
        EXPECT_EQ(QN_H323PayLoadNatRASHandle(p, F), Want);
        Bytes out = PayloadBytes(p);
        QN_OpaquePacketDestory(p);
        return out;
    }
    QN_DUAL_FLOW *Ras()
    {
        return Control(IPPROTO_UDP, "10.0.0.5", 1719, "198.51.100.7", 1719, "203.0.113.1", 40001, true);
    }
};

// Follows one endpoint from registration to unregistration on a single flow. The steps build on
// each other: the port reserved by the first request is used by every later one, so they cannot be
// reordered.
TEST_F(H323RasTest, RegistrationBehindNat)
{
    QN_DUAL_FLOW *d = Ras();
    // f is the endpoint's direction and r the gatekeeper's. Their H323SigPort fields form a pair:
    // f keeps the private signalling port 1720, r the NAT port that stands for it.
    QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
    Bytes out = Run(f, Registration(false, {{{10, 0, 0, 5}, 1720}}, {{{10, 0, 0, 5}, 1719}}, 0));
    // The RAS address takes the NAT port this flow already has. The call-signalling address below
    // needs a new port, since calls arrive on a connection of their own.
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, 40001)), (size_t)-1) << "rasAddress";
    uint16_t p = QN_FlowNatData(r)->H323SigPort;
    // The port is used as an index into the expectation table below, so it must be known to lie in
    // the table's range before the subtraction.
    ASSERT_GE(p, QN_EXP_FLOW_PORT_MIN);
    ASSERT_LE(p, QN_EXP_FLOW_PORT_MIN + QN_EXP_FLOW_NUM - 1);
    EXPECT_EQ(QN_FlowNatData(f)->H323SigPort, 1720);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, p)), (size_t)-1) << "callSignalAddress";
    EXPECT_EQ(FindIn(out, Bytes{10, 0, 0, 5}), (size_t)-1);
    // Held by reference on purpose: the later steps change this slot, and the checks on e.TimeOut
    // further down must see those changes.
    const QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[p - QN_EXP_FLOW_PORT_MIN];
    ASSERT_TRUE(e.InUse);
    EXPECT_EQ(e.Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_Q931);
    EXPECT_EQ(e.Keep, 1);
    // The registration travels over UDP, but the expected call-signalling connection is TCP.
    EXPECT_EQ(e.ExpKey.Proto, IPPROTO_TCP);
    EXPECT_EQ(e.ExpKey.Ip.V4.DstAddr, qnflow::Addr4("203.0.113.1"));
    EXPECT_TRUE(e.HelperFn == QN_H323PayLoadNatQ931Handle);
    EXPECT_TRUE(e.ExpectFn == _QN_NatQ931Expect);
    // This registration names no time-to-live, and the RAS flow gets 300 seconds.
    EXPECT_EQ(d->TimeOut.load(), 300u);

    // The confirm on the way back names the NAT side; the endpoint sees its own address.
    out = Run(r, Registration(true, {{{203, 0, 113, 1}, p}}, {}, 60));
    EXPECT_NE(FindIn(out, AddrPort({10, 0, 0, 5}, 1720)), (size_t)-1);
    EXPECT_EQ(d->TimeOut.load(), 60u);
    // The confirmed time-to-live has to reach the expectation too. If the flow alone received it,
    // the reserved port and the registration would end at different times.
    EXPECT_EQ(e.TimeOut, 60u);

    // A repeated registration keeps its port; a loopback first address is rewritten too.
    out = Run(f, Registration(false, {{{127, 0, 0, 1}, 1720}, {{10, 0, 0, 5}, 1720}}, {{{10, 0, 0, 5}, 1719}}, 900));
    EXPECT_EQ(QN_FlowNatData(r)->H323SigPort, p);
    // Both addresses in the list become the same NAT address and port, so one hit proves little.
    // The second search starts one octet behind the first hit and must find another.
    size_t first = FindIn(out, AddrPort({203, 0, 113, 1}, p));
    ASSERT_NE(first, (size_t)-1);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, p), first + 1), (size_t)-1);
    EXPECT_EQ(d->TimeOut.load(), 600u); // the time-to-live, at most 600 s

    // An admission request placing a call: the source address is translated, its port kept.
    qnper::Writer arq;
    // The message index is 9. In the seven presence bits 0x44 = 1000100 the first and the fifth
    // are set: the call model and the source call-signalling address written last.
    arq.Bits(0, 1).Bits(9, 5).Bits(0, 1).Bits(0x44, 7).Octets({0x00, 0x0A}).Bits(0, 3).Bits(0, 2);
    arq.Bits(0, 7).Align().Octets({0x00, 'E'});
    // One alias of three digits. The digit count is stored less one, and each digit takes four
    // bits, twelve in all.
    arq.Len(1).Bits(0, 1).Bits(0, 1).Bits(2, 7).Align().Bits(0x123, 12);
    arq.Ip4({10, 0, 0, 5}, 30000);
    out = Run(f, arq.Data());
    // Port 30000 is not the registered 1720, so it does not become the reserved port. Only the
    // address in front of it changes.
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, 30000)), (size_t)-1);

    // Unregistration: the expectation ends at the next aging pass, the RAS flow gets 30 s.
    qnper::Writer urq;
    urq.Bits(0, 1).Bits(6, 5).Bits(0, 1).Bits(0, 3).Octets({0x00, 0x09});
    Addresses(urq, {{{10, 0, 0, 5}, 1720}});
    out = Run(f, urq.Data());
    // The unregistration itself must still name the reserved port, so its address has to be
    // translated before the stored ports are cleared.
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, p)), (size_t)-1);
    EXPECT_EQ(e.TimeOut, 0u);
    EXPECT_EQ(d->TimeOut.load(), 30u);
    // Both halves of the pair are cleared together. A leftover value in one direction would let a
    // later message be translated to a port that is no longer reserved.
    EXPECT_EQ(QN_FlowNatData(f)->H323SigPort, 0);
    EXPECT_EQ(QN_FlowNatData(r)->H323SigPort, 0);
}

TEST_F(H323RasTest, MessagesLeftAlone)
{
    QN_DUAL_FLOW *d = Ras();
    QN_FLOW *f = &d->Flow[0];
    // Result separates a message that is understood and left alone (0) from one that cannot be
    // decoded (-1). The octet 0x0C is 0 00011 0 0: message index 3, a registration request, ending
    // right after its first octet.
    struct Case {
        const char *What;
        Bytes Payload;
        int Result;
    } cases[] = {
        {"gatekeeperReject", qnper::Writer().Bits(0, 1).Bits(2, 5).Octets({0x00, 0x01, 0x10, 0x40}).Data(), 0},
        {"bandwidthRequest", qnper::Writer().Bits(0, 1).Bits(12, 5).Octets({0x00, 0x01, 10, 0, 0, 5}).Data(), 0},
        {"a message cut short", Bytes{0x0C}, -1},
        {"root index out of range", Bytes{0x60}, -1},
        {"an address that is not the sender's",
         Registration(false, {{{10, 0, 0, 9}, 1720}}, {{{10, 0, 0, 9}, 1719}}, 0), 0},
    };
    // The capture must exist before the loop, because the two decoding failures counted at the end
    // happen inside it.
    qntest::LogCapture log{QN_LOG_MOD_DATAPATH};
    for (const Case &c : cases) {
        // Each message handed to the handler counts as seen, decodable or not, while the rewrite
        // counter must stand still for all of these.
        uint64_t all = Stat(QN_STATS_IDX_DpMatchH323RASNatAlg), nat = Stat(QN_STATS_IDX_DpMatchH323H225Nat);
        EXPECT_EQ(Run(f, c.Payload, c.Result), c.Payload) << c.What;
        EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323RASNatAlg), all + 1) << c.What;
        EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323H225Nat), nat) << c.What;
    }
    EXPECT_EQ(QN_GetExpFlowNum(), 0u);
    // An empty datagram gives 0 and no decoding message, so the two log lines expected below come
    // from the two cases with result -1.
    EXPECT_EQ(Run(f, {}), Bytes{}); // an empty datagram
    // What does not decode is no error of this host: a busy gateway must not flood the log.
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_DEBUG, "Decoding error: "), 2);
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_ERROR, "Decoding error: "), 0);
}

// Writes an H.245 unicast IPv4 address. Seven zero bits of choices and extension marks come first,
// and the address and port then start on an octet boundary.
void H245Ip4(qnper::Writer &W, std::initializer_list<uint8_t> A, uint16_t Port)
{
    W.Bits(0, 2).Bits(0, 4).Bits(0, 1).Octets(A).Octets({(uint8_t)(Port >> 8), (uint8_t)Port});
}

// An H.245 openLogicalChannel request of G.711 audio with media and media control channels.
Bytes OlcRequest(std::initializer_list<uint8_t> A, uint16_t Rtp)
{
    qnper::Writer w;
    // These eight bits fill exactly one octet: a request (0) of kind openLogicalChannel (3). The
    // fastStart builders rely on this when they drop the first octet to get the bare proposal.
    w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4);
    w.Bits(0, 2).Octets({0x00, 0x01}).Bits(0, 2);
    w.Bits(0, 1).Bits(3, 3).Bits(0, 1).Bits(3, 4).Octets({19});
    qnper::Writer h;
    // In the ten presence bits 0xA0 = 0010100000 the third and the fifth are set, the media and
    // the media control channel. The octet 1 is the session number.
    h.Bits(0, 1).Bits(0xA0, 10).Octets({1});
    H245Ip4(h, A, Rtp);
    // The control channel is announced one port above the media channel, which is the pair the
    // handler has to keep together.
    H245Ip4(h, A, (uint16_t)(Rtp + 1));
    // This alternative lies outside the root of its choice, so it is written as a leading 1, a
    // small index and an enclosed encoding with its own length.
    w.Bits(1, 1).Bits(0, 7).Open(h.Data());
    return w.Data();
}

// An openLogicalChannel of T.120 over a separate LAN stack at A:Port.
Bytes OlcT120(std::initializer_list<uint8_t> A, uint16_t Port)
{
    qnper::Writer w;
    w.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(3, 4);
    w.Bits(1, 1).Bits(0, 1).Octets({0x00, 0x02}).Bits(0, 2);
    w.Bits(0, 1).Bits(4, 3).Bits(0, 1).Bits(0, 1).Bits(1, 4).Bits(1, 1).Bits(3, 7).Open({});
    w.Bits(0, 2).Align().Octets({0x00});
    // Two additions are announced and only the first is present here. The separate stack itself
    // comes after them, behind the second optional part.
    w.Bits(1, 1).Bits(1, 7).Open(qnper::Writer().Bits(0, 1).Data());
    w.Bits(0, 7).Bits(1, 1).Align();
    // The network address is built in a writer of its own because it goes in with a length in
    // front. Choice 2 selects a LAN address, the form that holds an IP address and port.
    qnper::Writer nap;
    nap.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(2, 2);
    H245Ip4(nap, A, Port);
    nap.Bits(0, 1);
    w.Open(nap.Data());
    return w.Data();
}

// Puts a TPKT header in front of a whole message. As in Tpkt, the length includes the four header
// octets.
Bytes InTpkt(const Bytes &M)
{
    return qnflow::Cat(Bytes{0x03, 0x00, (uint8_t)((M.size() + 4) >> 8), (uint8_t)(M.size() + 4)}, M);
}

class H323H245Test : public NatAlgTest {
protected:
    Bytes Run(QN_FLOW *F, const Bytes &Payload, int Want = 0)
    {
        // As in the RAS tests, but the payload is a TPKT segment and goes to the H.245 handler.
        // Want is the handler's result: 0, -1 for what cannot be decoded, -2 when no port could be
        // given.
        QN_OPAQUE_PACKET *p = PacketOf(*F, Payload);
        EXPECT_EQ(QN_H323PayLoadNatH245Handle(p, F), Want);
        Bytes out = PayloadBytes(p);
        QN_OpaquePacketDestory(p);
        return out;
    }
    QN_DUAL_FLOW *H245(bool Traffic = true)
    {
        QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "10.0.0.5", 40000, "198.51.100.7", 1503, "203.0.113.1", 40002, true);
        // The handler leaves a connection alone until both directions have carried packets. New
        // test flows therefore need their counts set by hand, and Traffic false gives the
        // untouched state.
        d->Flow[0].Stats.Packets = d->Flow[1].Stats.Packets = Traffic ? 1 : 0;
        return d;
    }
};

// One channel needs two neighbouring ports with the media on the even one, and both must be
// reserved together. The slots of the two directions pair up by index: private port in f, NAT port
// in r.
TEST_F(H323H245Test, MediaChannelsGetAnEvenOddPair)
{
    QN_DUAL_FLOW *d = H245();
    QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
    const Bytes olc = InTpkt(OlcRequest({10, 0, 0, 5}, 5004));
    Bytes out = Run(f, olc);
    uint16_t n = QN_FlowNatData(r)->MediaPort[0];
    EXPECT_EQ(QN_FlowNatData(f)->MediaPort[0], 5004);
    // Stops the test if no pair was reserved. With n at 0 the index computed below would lie
    // outside the table.
    ASSERT_NE(n, 0);
    EXPECT_EQ(n % 2, 0);
    EXPECT_EQ(out.size(), olc.size());
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, n)), (size_t)-1);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, (uint16_t)(n + 1))), (size_t)-1);
    // The table index is the port less the lowest one, so the control channel's expectation is the
    // very next entry.
    const QN_EXP_FLOW &rtp = g_ExpFlowTable.ExpFlow[n - QN_EXP_FLOW_PORT_MIN];
    const QN_EXP_FLOW &rtcp = g_ExpFlowTable.ExpFlow[n + 1 - QN_EXP_FLOW_PORT_MIN];
    ASSERT_TRUE(rtp.InUse && rtcp.InUse);
    EXPECT_EQ(rtp.Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_RTP);
    EXPECT_EQ(rtcp.Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_RTCP);
    EXPECT_EQ(rtp.ExpKey.Proto, IPPROTO_UDP);
    // The NAT port is new, so the expectation must remember the endpoint's own port to lead the
    // media back: 5004 for the even port, 5005 for the odd one.
    EXPECT_EQ(rtp.SavedSrcPort, 5004);
    EXPECT_EQ(rtcp.SavedSrcPort, 5005);

    // The same channel again keeps its pair; seven more fill the slots; a ninth is refused.
    out = Run(f, olc);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, n)), (size_t)-1);
    // The loop adds slots 1 up to the last, with ports 6002, 6004 and so on. All of them succeed
    // only if the repeated channel above used no second slot.
    for (uint16_t i = 1; i < QN_NAT_MEDIA_SLOTS; i++)
        Run(f, InTpkt(OlcRequest({10, 0, 0, 5}, (uint16_t)(6000 + 2 * i))));
    const Bytes ninth = InTpkt(OlcRequest({10, 0, 0, 5}, 7000));
    // With no slot free the handler gives -2 and must not change an octet. A half-translated
    // message would name a port nobody expects.
    EXPECT_EQ(Run(f, ninth, -2), ninth);
}

// Goes through the conditions that make the handler pass a segment on unchanged. None of them may
// leave an expectation behind, which the last check covers for all together.
TEST_F(H323H245Test, WhatIsLeftAlone)
{
    QN_DUAL_FLOW *quiet = H245(false);
    const Bytes olc = InTpkt(OlcRequest({10, 0, 0, 5}, 5004));
    EXPECT_EQ(Run(&quiet->Flow[0], olc), olc) << "before traffic both ways";
    QN_DUAL_FLOW *d = H245();
    QN_FLOW *f = &d->Flow[0];
    f->Flags2 |= QN_FLOW_F2_FIN;
    EXPECT_EQ(Run(f, olc), olc) << "after FIN";
    // The flag must be cleared again, or the undecodable message below would be skipped for the
    // FIN and not reach the decoder.
    f->Flags2 = 0;
    const Bytes junk = InTpkt({0xFF, 0xFF});
    qntest::LogCapture log{QN_LOG_MOD_DATAPATH};
    EXPECT_EQ(Run(f, junk, -1), junk) << "undecodable";
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_DEBUG, "Decoding error: "), 1);
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_ERROR, "Decoding error: "), 0);
    EXPECT_EQ(QN_GetExpFlowNum(), 0u);
}

// T.120 data runs on a connection of its own, so a single port is reserved and not a pair.
TEST_F(H323H245Test, T120SeparateStack)
{
    QN_DUAL_FLOW *d = H245();
    QN_FLOW *f = &d->Flow[0];
    Bytes out = Run(f, InTpkt(OlcT120({10, 0, 0, 5}, 1503)));
    EXPECT_EQ(FindIn(out, AddrPort({10, 0, 0, 5}, 1503)), (size_t)-1);
    ASSERT_EQ(QN_GetExpFlowNum(), 1u);
    // The table was empty before, so the one expectation is in the first entry.
    const QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[0];
    ASSERT_TRUE(e.InUse);
    EXPECT_EQ(e.Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_T120);
    // The expected connection comes from the peer of this flow, so the expectation is bound to the
    // peer's address.
    EXPECT_EQ(e.ExpKey.Ip.V4.SrcAddr, qnflow::Addr4("198.51.100.7"));
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, e.ExpKey.DstPort)), (size_t)-1);
}

// A Q.931 message in a TPKT around the user information Uuie.
Bytes Q931Tpkt(uint8_t Type, const Bytes &Uuie)
{
    // Fourteen octets precede the user information: the ten here, with the message type among
    // them, and the four added below. A position inside the user information is therefore moved by
    // 4 + 14 = 18 in the payload.
    Bytes m = {0x08, 0x02, 0x12, 0x34, Type, 0x04, 0x03, 0x80, 0x90, 0xA5};
    // The length counts the octet 0x05 that stands before the user information, hence the extra
    // one.
    size_t len = Uuie.size() + 1;
    m.insert(m.end(), {0x7E, (uint8_t)(len >> 8), (uint8_t)len, 0x05});
    m.insert(m.end(), Uuie.begin(), Uuie.end());
    return InTpkt(m);
}

// A Setup from the caller 10.0.0.5 to 172.16.5.5 with h245Address, both call-signalling
// addresses and one fastStart proposal (media at 10.0.0.5:5004/5005).
Bytes SetupUuie()
{
    qnper::Writer w;
    // In the seven presence bits 0x48 = 1001000 the first and the fourth are set: h245Address and
    // destCallSignalAddress. The single 1 before them announces the additions written at the end.
    w.Bits(0, 2).Bits(0, 2).Bits(0, 4).Bits(1, 1).Bits(0x48, 7);
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
    w.Ip4({10, 0, 0, 5}, 1503);
    w.Bits(0, 1).Bits(0x01, 6).Bits(0, 4);
    w.Ip4({172, 16, 5, 5}, 1720);
    w.Bits(0, 1).Octets(Bytes(16, 0x77)).Bits(0, 6);
    // Seven additions are announced as 6. The map 0x41 = 1000001 marks the first,
    // sourceCallSignalAddress, and the seventh, fastStart, and the two must follow in that order.
    w.Bits(6, 7).Bits(0x41, 7).Align();
    qnper::Writer src;
    src.Ip4({10, 0, 0, 5}, 1720);
    w.Open(src.Data());
    qnper::Writer fs;
    const Bytes request = OlcRequest({10, 0, 0, 5}, 5004);
    fs.Len(1).Open(Bytes(request.begin() + 1, request.end())); // the proposal without its request prefix
    w.Open(fs.Data());
    return w.Data();
}

// A Facility forwarding the call to Alt:Port.
Bytes ForwardingUuie(std::initializer_list<uint8_t> Alt, uint16_t Port)
{
    qnper::Writer w;
    // Choice 6 is the Facility, and of its three optional parts 0x4 marks the alternative address.
    // The reason 1 written last makes it a forwarding.
    w.Bits(0, 4).Bits(0, 1).Bits(6, 3).Bits(0, 1).Bits(0x4, 3).Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
    w.Ip4(Alt, Port);
    w.Bits(0, 1).Bits(1, 2);
    return w.Data();
}

// A releaseComplete carrying one tunnelled openLogicalChannel (media at 10.0.0.5:7000/7001).
Bytes ReleaseWithTunnelledOlc()
{
    qnper::Writer w;
    w.Bits(0, 2).Bits(1, 1).Bits(0, 1).Bits(0, 1).Bits(5, 3).Bits(0, 1).Bits(0, 1);
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
    // Three additions are announced as 2, and the map 001 leaves just the third, the list of
    // tunnelled H.245 messages.
    w.Bits(2, 7).Bits(0x1, 3).Align();
    qnper::Writer hc;
    // A tunnelled message is a complete H.245 message, so it keeps the request octet that a
    // fastStart proposal goes without.
    hc.Len(1).Open(OlcRequest({10, 0, 0, 5}, 7000));
    w.Open(hc.Data());
    return w.Data();
}

// Adds the Q.931 handler to the H.245 fixture. Run still drives the H.245 handler, so tests of
// call signalling must use RunQ931.
class H323Q931Test : public H323H245Test {
protected:
    Bytes RunQ931(QN_FLOW *F, const Bytes &Payload, int Want = 0)
    {
        QN_OPAQUE_PACKET *p = PacketOf(*F, Payload);
        EXPECT_EQ(QN_H323PayLoadNatQ931Handle(p, F), Want);
        Bytes out = PayloadBytes(p);
        QN_OpaquePacketDestory(p);
        return out;
    }
    QN_DUAL_FLOW *Call()
    {
        QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "10.0.0.5", 40000, "198.51.100.7", 1720, "203.0.113.1", 40003, true);
        // Both directions count as having carried traffic. Without that the Q.931 handler would
        // leave every message as it is.
        d->Flow[0].Stats.Packets = d->Flow[1].Stats.Packets = 1;
        return d;
    }
};

// One Setup holds four kinds of address, and each gets its port from a different place: a new
// reservation for H.245, the real destination, the flow's own NAT port, and a media pair.
TEST_F(H323Q931Test, SetupFromBehindSnat)
{
    QN_DUAL_FLOW *d = Call();
    QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
    const Bytes setup = Q931Tpkt(0x05, SetupUuie());
    Bytes out = RunQ931(f, setup);
    ASSERT_EQ(out.size(), setup.size());
    uint16_t h245 = QN_FlowNatData(r)->H323SigPort;
    EXPECT_EQ(QN_FlowNatData(f)->H323SigPort, 1503);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, h245)), (size_t)-1) << "h245Address";
    EXPECT_NE(FindIn(out, AddrPort({198, 51, 100, 7}, 1720)), (size_t)-1) << "destCallSignalAddress";
    // The message said port 1720, yet the result carries 40003, the NAT port of this very
    // connection.
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, 40003)), (size_t)-1) << "sourceCallSignalAddress";
    EXPECT_EQ(FindIn(out, Bytes{10, 0, 0, 5}), (size_t)-1) << "no private address is left";
    const QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[h245 - QN_EXP_FLOW_PORT_MIN];
    ASSERT_TRUE(e.InUse);
    EXPECT_EQ(e.Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_H245);
    EXPECT_EQ(e.ExpKey.Ip.V4.SrcAddr, qnflow::Addr4("198.51.100.7"));
    EXPECT_TRUE(e.HelperFn == QN_H323PayLoadNatH245Handle);
    uint16_t media = QN_FlowNatData(r)->MediaPort[0];
    EXPECT_EQ(QN_FlowNatData(f)->MediaPort[0], 5004);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, media)), (size_t)-1) << "fastStart media";
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, (uint16_t)(media + 1))), (size_t)-1);
    // A second Setup announcing the same H.245 port keeps its NAT port.
    out = RunQ931(f, setup);
    // The private port 1503 is already stored in f, so the reservation is reused. A new one for
    // each repetition would use up the table.
    EXPECT_EQ(QN_FlowNatData(r)->H323SigPort, h245);
}

TEST_F(H323Q931Test, ForwardingReleaseAndWhatIsLeftAlone)
{
    QN_DUAL_FLOW *d = Call();
    QN_FLOW *f = &d->Flow[0];
    Bytes out = RunQ931(f, Q931Tpkt(0x62, ForwardingUuie({10, 0, 0, 5}, 1721)));
    ASSERT_EQ(QN_GetExpFlowNum(), 1u);
    const QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[0];
    EXPECT_EQ(e.Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_CALLFORWARDING);
    EXPECT_EQ(e.SavedSrcPort, 1721);
    EXPECT_TRUE(e.ExpectFn == _QN_NatCallforwardingExpect);
    EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, e.ExpKey.DstPort)), (size_t)-1);

    // Tunnelled H.245 after the body is processed too.
    out = RunQ931(f, Q931Tpkt(0x5A, ReleaseWithTunnelledOlc()));
    // The forwarding above used no media slot, so the tunnelled channel lands in the first one.
    EXPECT_EQ(QN_FlowNatData(f)->MediaPort[0], 7000);
    EXPECT_EQ(FindIn(out, AddrPort({10, 0, 0, 5}, 7000)), (size_t)-1);

    // A Q.931 message starts with 0x08. This one starts with 0x09 and must be refused before
    // anything in it is read as an address.
    const Bytes notQ931 = InTpkt({0x09, 0x01, 0x01, 0x05, 0x00});
    EXPECT_EQ(RunQ931(f, notQ931, -1), notQ931);
    QN_DUAL_FLOW *quiet = Call();
    // One silent direction is enough for the handler to hold back; the other still counts one
    // packet.
    quiet->Flow[1].Stats.Packets = 0;
    const Bytes setup = Q931Tpkt(0x05, SetupUuie());
    EXPECT_EQ(RunQ931(&quiet->Flow[0], setup), setup) << "before traffic both ways";
}

const Bytes kProtocolId = {0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04};

void Terminal(qnper::Writer &W) // an EndpointType naming only `terminal`
{
    W.Bits(0, 1).Bits(0x01, 6).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1);
}

// A fastStart list of `Count` proposals with media at A:Rtp, A:Rtp+2, ...
Bytes FastStartList(std::initializer_list<uint8_t> A, uint16_t Rtp, uint32_t Count)
{
    // Proposal i announces media at Rtp + 2 * i and control one above. Two proposals from 5004 on
    // therefore give 5004/5005 and 5006/5007, with no port shared between them.
    qnper::Writer fs;
    fs.Len(Count);
    for (uint32_t i = 0; i < Count; i++) {
        const Bytes request = OlcRequest(A, (uint16_t)(Rtp + 2 * i));
        fs.Open(Bytes(request.begin() + 1, request.end())); // the proposal without its request prefix
    }
    return fs.Data();
}

Bytes Ip4Only(std::initializer_list<uint8_t> A, uint16_t Port)
{
    qnper::Writer w;
    w.Ip4(A, Port);
    return w.Data();
}

// The user information of a Call Proceeding (1), Connect (2), Alerting (3), Facility for
// `Reason` (6) or Progress (7) announcing h245Address A:H245Port and `FastStart` proposals with
// media at A:5004 on.
Bytes BodyUuie(uint32_t Kind, std::initializer_list<uint8_t> A, uint16_t H245Port, uint32_t FastStart,
               uint32_t Reason = 5)
{
    // The body is built apart from its wrapping because a Progress is enclosed with a length. For
    // the other kinds the wrapping in front is exactly 4 + 1 + 3 = 8 bits, so octet boundaries
    // counted inside b still hold after it is appended.
    qnper::Writer b;
    bool fast = FastStart != 0;
    switch (Kind) {
    case QN_H323_BODY_CALL_PROCEEDING: // protocolIdentifier, destinationInfo, h245Address
    case QN_H323_BODY_ALERTING:
        b.Bits(fast, 1).Bits(1, 1).Octets(kProtocolId);
        Terminal(b);
        b.Ip4(A, H245Port);
        break;
    case QN_H323_BODY_CONNECT: // protocolIdentifier, h245Address, destinationInfo, conferenceID
        b.Bits(fast, 1).Bits(1, 1).Octets(kProtocolId);
        b.Ip4(A, H245Port);
        Terminal(b);
        b.Octets(Bytes(16, 0x77));
        break;
    case QN_H323_BODY_PROGRESS: // fastStart in the root, after callIdentifier
        // Five presence bits: 0x10 = 10000 marks h245Address alone, 0x11 = 10001 adds fastStart,
        // which is the last of them.
        b.Bits(0, 1).Bits(fast ? 0x11 : 0x10, 5).Octets(kProtocolId);
        Terminal(b);
        b.Ip4(A, H245Port);
        b.Bits(0, 1).Octets(Bytes(16, 0x44));
        if (fast)
            b.Octets(FastStartList(A, 5004, FastStart));
        break;
    case QN_H323_BODY_FACILITY: // reason; h245Address and fastStart are the seventh and eighth additions
        b.Bits(1, 1).Bits(0, 3).Octets(kProtocolId);
        // Reasons 0 to 3 are written in two bits. Higher ones are extensions, numbered from 0
        // again and enclosed with a length: reason 5 becomes extension 1 with an empty content.
        if (Reason < 4)
            b.Bits(0, 1).Bits(Reason, 2);
        else
            b.Bits(1, 1).Bits(Reason - 4, 7).Open({0x00});
        // The count is written less one: 7 with the map 00000011 marks the seventh and eighth
        // additions, 6 with 0000001 the seventh alone. The map must have as many bits as the count
        // says.
        if (fast)
            b.Bits(7, 7).Bits(0x03, 8).Align();
        else
            b.Bits(6, 7).Bits(0x01, 7).Align();
        b.Open(Ip4Only(A, H245Port));
        if (fast)
            b.Open(FastStartList(A, 5004, FastStart));
        break;
    }
    // Kinds up to Alerting carry fastStart as an addition: five are announced as 4, and the map
    // 00001 marks the fifth. Progress and Facility have written theirs in the switch already.
    if (fast && Kind <= QN_H323_BODY_ALERTING) { // fastStart: the fifth addition
        b.Bits(4, 7).Bits(0x01, 5).Align();
        b.Open(FastStartList(A, 5004, FastStart));
    }
    qnper::Writer w;
    w.Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1); // user information, h323-uu-pdu: nothing optional
    if (Kind == QN_H323_BODY_PROGRESS)
        w.Bits(1, 1).Bits(0, 7).Open(b.Data()); // the first extension alternative
    else
        w.Bits(0, 1).Bits(Kind, 3).Octets(b.Data());
    return w.Data();
}

Bytes ReleaseUuie()
{
    qnper::Writer w;
    w.Bits(0, 4).Bits(0, 1).Bits(5, 3).Bits(0, 1).Bits(0, 1).Octets(kProtocolId);
    return w.Data();
}

// Returns the registered NAT helpers as text. The tests look for a name with its count, such as
// "H.323-H245(1) ", and take the missing name to mean that no such helper is left.
std::string Helpers()
{
    char buf[64];
    QN_NatHelperPrintf(buf, sizeof(buf));
    return buf;
}

TEST_F(H323Q931Test, BodiesAnnounceH245AndFastStart)
{
    // Reason matters for the Facility rows alone. The bodies place the same h245Address and
    // proposals differently, but the outcome must be the same for all of them.
    struct Case {
        const char *What;
        uint32_t Kind, Reason;
        uint8_t Type;
        uint32_t Counter;
    } cases[] = {
        {"callProceeding", QN_H323_BODY_CALL_PROCEEDING, 0, 0x02, QN_STATS_IDX_DpMatchH323CallProceeding},
        {"connect", QN_H323_BODY_CONNECT, 0, 0x07, QN_STATS_IDX_DpMatchH323Connect},
        {"alerting", QN_H323_BODY_ALERTING, 0, 0x01, QN_STATS_IDX_DpMatchH323Alerting},
        {"progress", QN_H323_BODY_PROGRESS, 0, 0x03, QN_STATS_IDX_DpMatchH323Progress},
        {"facility startH245, taken like a connect", QN_H323_BODY_FACILITY, 5, 0x62, QN_STATS_IDX_DpMatchH323Facility},
        {"facility routeCallToMC", QN_H323_BODY_FACILITY, 2, 0x62, QN_STATS_IDX_DpMatchH323Facility},
    };
    for (const Case &c : cases) {
        // Each case takes a new call, so the stored H.245 port and the media slots start empty and
        // the first proposal is found in slot 0.
        QN_DUAL_FLOW *d = Call();
        QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
        uint64_t seen = Stat(c.Counter), all = Stat(QN_STATS_IDX_DpMatchH323Q931NatAlg);
        const Bytes in = Q931Tpkt(c.Type, BodyUuie(c.Kind, {10, 0, 0, 5}, 1503, 2, c.Reason));
        Bytes out = RunQ931(f, in);
        ASSERT_EQ(out.size(), in.size()) << c.What;
        EXPECT_EQ(Stat(c.Counter), seen + 1) << c.What;
        EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323Q931NatAlg), all + 1) << c.What;
        uint16_t h245 = QN_FlowNatData(r)->H323SigPort;
        EXPECT_EQ(QN_FlowNatData(f)->H323SigPort, 1503) << c.What;
        EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, h245)), (size_t)-1) << c.What << ": h245Address";
        // Guards the table index two lines below: a port under the lower limit would make it
        // negative.
        ASSERT_GE(h245, QN_EXP_FLOW_PORT_MIN) << c.What;
        EXPECT_EQ(g_ExpFlowTable.ExpFlow[h245 - QN_EXP_FLOW_PORT_MIN].Class, (uint32_t)QN_EXP_FLOW_CLASS_H323_H245);
        // Both proposals, in order, each with its own pair.
        EXPECT_EQ(QN_FlowNatData(f)->MediaPort[0], 5004) << c.What;
        // The second proposal has to take the second slot. If both had been put in one, the first
        // channel would have lost its port.
        EXPECT_EQ(QN_FlowNatData(f)->MediaPort[1], 5006) << c.What;
        EXPECT_EQ(FindIn(out, Bytes{10, 0, 0, 5}), (size_t)-1) << c.What << ": a private address is left";
    }
}

// Where no address is translated there is no port to reserve, but the H.245 connection must still
// be recognised when it comes. A helper for that address and port is registered instead of an
// expectation.
TEST_F(H323Q931Test, UntranslatedH245AddressGetsAPerCallHelperUntilReleaseComplete)
{
    QN_DUAL_FLOW *d = Call();
    QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
    // The callee 198.51.100.7 is not translated: its Connect keeps its own H.245 address.
    const Bytes connect = Q931Tpkt(0x07, BodyUuie(QN_H323_BODY_CONNECT, {198, 51, 100, 7}, 1504, 0));
    // Sent in the callee's direction r, and passed on without a change.
    EXPECT_EQ(RunQ931(r, connect), connect);
    EXPECT_EQ(QN_GetExpFlowNum(), 0u);
    EXPECT_NE(Helpers().find("H.323-H245(1) "), std::string::npos) << Helpers();
    // The dual flow remembers which address and port the helper stands for.
    EXPECT_EQ(d->H245Addr, qnflow::Addr4("198.51.100.7"));
    EXPECT_EQ(d->H245Port, 1504);

    uint64_t released = Stat(QN_STATS_IDX_DpMatchH323ReleaseComplete);
    const Bytes release = Q931Tpkt(0x5A, ReleaseUuie());
    // The release comes from the caller although the callee's message registered the helper. The
    // helper belongs to the call, not to one direction.
    EXPECT_EQ(RunQ931(f, release), release);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323ReleaseComplete), released + 1);
    EXPECT_EQ(Helpers().find("H.323-H245("), std::string::npos) << Helpers();
}

// Every helper a call registers ends with that call: its Release Complete removes all of them,
// whatever port was announced last, and leaves other calls' helpers; the same announcement again
// is the same helper.
TEST_F(H323Q931Test, ReleaseCompleteRemovesEveryHelperOfItsCall)
{
    QN_SetDpNatAlgH323(1);
    // The two calls have the same addresses and ports, so helpers can be told apart only by the
    // call they belong to.
    QN_DUAL_FLOW *d = Call(), *other = Call();
    auto connect = [](uint16_t Port) {
        return Q931Tpkt(0x07, BodyUuie(QN_H323_BODY_CONNECT, {198, 51, 100, 7}, Port, 0));
    };
    // The ports 2000 to 2099 give a hundred helpers. Remembering just the last announced port
    // would not be enough to remove them.
    for (uint16_t i = 0; i < 100; i++)
        RunQ931(&d->Flow[1], connect(static_cast<uint16_t>(2000 + i)));
    RunQ931(&d->Flow[1], connect(2000));
    RunQ931(&other->Flow[1], connect(2000));
    // 100 from the loop, none for the repeated port 2000, and one for the other call's port 2000
    // make 101.
    EXPECT_NE(Helpers().find("H.323-H245(101) "), std::string::npos) << Helpers();

    const Bytes release = Q931Tpkt(0x5A, ReleaseUuie());
    RunQ931(&d->Flow[0], release);
    // The one left is the other call's, which has the same address and port as one of those just
    // removed.
    EXPECT_NE(Helpers().find("H.323-H245(1) "), std::string::npos) << Helpers();
    RunQ931(&other->Flow[0], release);
    EXPECT_EQ(Helpers().find("H.323-H245("), std::string::npos) << Helpers();
}

// A call that never sends Release Complete, and whose H.245 connection never comes, takes its
// helpers along when its flow ages out of the flow table.
TEST_F(H323Q931Test, HelpersOfACallGoWhenItsFlowAgesOut)
{
    QN_SetDpNatAlgH323(1);
    QN_DUAL_FLOW *d = Call();
    held_.pop_back(); // the flow table holds the call from here
    QN_DP_KEY k;
    // The whole key is cleared before one member is filled in, so no leftover stack content takes
    // part in the table lookup.
    memset(&k, 0, sizeof(k));
    k.FlowKey = d->Flow[0].Key;
    // Aging measures from this time against the test's own clock, so the flow has to start as just
    // used.
    d->LastUsedTime.store(NowMs());
    QN_FLOW *out = nullptr;
    ASSERT_EQ(QN_DualFlowInsert(&k, d, nullptr, &out, 1, 1), 0);
    // Gives up the creator's reference, which leaves the table as the holder. d may still be used
    // below because the entry stays in the table until it ages out.
    QN_DualFlowUnref(d);
    RunQ931(&d->Flow[1], Q931Tpkt(0x07, BodyUuie(QN_H323_BODY_CONNECT, {198, 51, 100, 7}, 1504, 0)));
    ASSERT_NE(Helpers().find("H.323-H245(1) "), std::string::npos) << Helpers();

    // Moves the test's clock 61 seconds on, past the idle time of the flow, without waiting.
    NowMs() += 61 * 1000;
    // 64 ticks cover the table once. The loop makes 65, so the flow's part is reached wherever the
    // scan happens to stand.
    for (int tick = 0; tick <= 64; tick++) // one tick scans a 64th of the table
        _QN_FlowTimerFunc();
    // Waits for the deferred releases. Without it the counts below could be read while the flow
    // and its helpers are still about to go.
    QN_RcuBarrier();
    EXPECT_EQ(QN_GetFlowNum(), 0);
    EXPECT_EQ(Helpers().find("H.323-H245("), std::string::npos) << Helpers();
}

// The opposite direction to the Setup above: here the destination is translated, and the called
// endpoint must not see its NAT address in the message.
TEST_F(H323Q931Test, SetupArrivingThroughTheRegistrationNamesThePrivateCallee)
{
    // B calls the registered endpoint at its NAT address 203.0.113.1:50007, translated to
    // 10.0.0.5:1720: the destCallSignalAddress it names becomes the endpoint's own.
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "198.51.100.7", 40010, "10.0.0.5", 1720, "203.0.113.1", 50007, false);
    d->Flow[0].Stats.Packets = d->Flow[1].Stats.Packets = 1;
    qnper::Writer w;
    // Presence bits 0x08 = 0001000 mark the fourth part alone, destCallSignalAddress, and no
    // additions are announced.
    w.Bits(0, 2).Bits(0, 2).Bits(0, 4).Bits(0, 1).Bits(0x08, 7).Octets(kProtocolId);
    Terminal(w);
    // Ip4 returns where the address octets landed, which lets the check below ask for the exact
    // place and not just for some match.
    size_t at = w.Ip4({203, 0, 113, 1}, 50007);
    w.Bits(0, 1).Octets(Bytes(16, 0x77)).Bits(0, 6);
    const Bytes in = Q931Tpkt(0x05, w.Data());
    Bytes out = RunQ931(&d->Flow[0], in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(FindIn(out, AddrPort({10, 0, 0, 5}, 1720)), 4 + 14 + at);
}

TEST_F(H323Q931Test, SegmentsFailuresAndWhatIsLeftAlone)
{
    {
        // A Setup and a further TPKT in one segment: both are processed, in order.
        QN_DUAL_FLOW *d = Call();
        QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
        // The second message comes from the same segment, so its positions count from its own
        // TPKT. The rewrite has to add the offset of that TPKT, or it would hit octets of the
        // Setup.
        const Bytes in = qnflow::Cat(Q931Tpkt(0x05, SetupUuie()),
                                     Q931Tpkt(0x01, BodyUuie(QN_H323_BODY_ALERTING, {10, 0, 0, 5}, 1503, 1)));
        Bytes out = RunQ931(f, in);
        EXPECT_EQ(QN_FlowNatData(f)->MediaPort[0], 5004);
        EXPECT_EQ(FindIn(out, Bytes{10, 0, 0, 5}), (size_t)-1);
        // The Alerting announced the same H.245 port again: it kept its NAT port.
        size_t first = FindIn(out, AddrPort({203, 0, 113, 1}, QN_FlowNatData(r)->H323SigPort));
        ASSERT_NE(first, (size_t)-1);
        // The Alerting stands behind the Setup, so the second hit is its h245Address with the port
        // the Setup reserved.
        EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, QN_FlowNatData(r)->H323SigPort), first + 1), (size_t)-1);
    }
    {
        // Ten proposals on one connection: eight media slots, the ninth fails and stops the
        // rest; what was rewritten before stays, the handler gives -2.
        QN_DUAL_FLOW *d = Call();
        QN_FLOW *f = &d->Flow[0];
        // Ten proposals use the media ports 5004, 5006 and so on up to 5022.
        const Bytes in = Q931Tpkt(0x01, BodyUuie(QN_H323_BODY_ALERTING, {10, 0, 0, 5}, 1503, 10));
        Bytes out = RunQ931(f, in, -2);
        // Slot 7 holds the eighth proposal, 5004 + 14 = 5018. The ninth would be 5020.
        EXPECT_EQ(QN_FlowNatData(f)->MediaPort[7], 5004 + 2 * 7);
        EXPECT_EQ(FindIn(out, AddrPort({10, 0, 0, 5}, 5004)), (size_t)-1);
        EXPECT_NE(FindIn(out, AddrPort({10, 0, 0, 5}, 5004 + 2 * 8)), (size_t)-1) << "the ninth";
        EXPECT_NE(FindIn(out, AddrPort({10, 0, 0, 5}, 5004 + 2 * 9)), (size_t)-1) << "the tenth";
    }
    struct Case {
        const char *What;
        Bytes In;
    } cases[] = {
        {"an h245Address with port 0", Q931Tpkt(0x07, BodyUuie(QN_H323_BODY_CONNECT, {10, 0, 0, 5}, 0, 0))},
        {"a forwarding Facility without alternativeAddress",
         Q931Tpkt(0x62, BodyUuie(QN_H323_BODY_FACILITY, {10, 0, 0, 5}, 1503, 0, 1))},
        {"information",
         Q931Tpkt(0x7B, qnper::Writer().Bits(0, 4).Bits(0, 1).Bits(4, 3).Bits(0, 1).Octets(kProtocolId).Data())},
    };
    // The blocks above left expectations behind. They must go first, since each case below expects
    // the table to be empty.
    ResetTables();
    for (const Case &c : cases) {
        QN_DUAL_FLOW *d = Call();
        EXPECT_EQ(RunQ931(&d->Flow[0], c.In), c.In) << c.What;
        EXPECT_EQ(QN_GetExpFlowNum(), 0u) << c.What;
        EXPECT_EQ(QN_FlowNatData(&d->Flow[1])->H323SigPort, 0) << c.What;
    }
    {
        // With the address check on, an h245Address that is not the sender's is left alone.
        QN_DUAL_FLOW *d = Call();
        // The check is switched on just around this one call and off again before the next
        // expectations. These are EXPECT and not ASSERT, so the reset is reached even when the
        // comparison fails.
        g_H323IpCheckBypass = 0;
        uint64_t failed = Stat(QN_STATS_IDX_DpMatchH323IpCheckFail);
        const Bytes in = Q931Tpkt(0x07, BodyUuie(QN_H323_BODY_CONNECT, {10, 0, 0, 9}, 1503, 0));
        EXPECT_EQ(RunQ931(&d->Flow[0], in), in);
        g_H323IpCheckBypass = 1;
        EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323IpCheckFail), failed + 1);
        // A refused address must not reserve a port, or a sender could hold table entries for
        // hosts that are not its own.
        EXPECT_EQ(QN_GetExpFlowNum(), 0u);
    }
}

// RAS messages of the kinds the gateway rewrites or only reads, each as H.225.0 lays it out.
Bytes Grq(Addr Ras)
{
    qnper::Writer w;
    // Message index 0, a gatekeeper request. Its RAS address is the first address in it, and the
    // handler must manage with what comes before the missing end.
    w.Bits(0, 1).Bits(0, 5).Bits(0, 1).Bits(0, 4).Octets({0x00, 0x02}).Octets(kProtocolId);
    w.Ip4(Ras.first, Ras.second);
    return w.Data(); // it stops at endpointType
}

Bytes Gcf(Addr Ras)
{
    qnper::Writer w;
    w.Bits(0, 1).Bits(1, 5).Bits(0, 1).Bits(0, 2).Octets({0x00, 0x02}).Octets(kProtocolId);
    w.Ip4(Ras.first, Ras.second);
    return w.Data();
}

Bytes Lrq(Addr Reply)
{
    qnper::Writer w;
    // Message index 18. The two zero bits after the extension mark say that no optional part is
    // present.
    w.Bits(0, 1).Bits(18, 5).Bits(0, 1).Bits(0, 2).Octets({0x00, 0x03});
    // The digit count is stored less one, so 3 stands for four digits of four bits each.
    w.Len(1).Bits(0, 1).Bits(0, 1).Bits(3, 7).Octets({0x45, 0x67}); // destinationInfo: four digits
    w.Ip4(Reply.first, Reply.second);
    return w.Data();
}

Bytes Lcf(Addr CallSignal, Addr Ras)
{
    qnper::Writer w;
    w.Bits(0, 1).Bits(19, 5).Bits(0, 1).Bits(0, 1).Octets({0x00, 0x03});
    // The call-signalling address comes before the RAS address; the order is what tells them
    // apart, as both have the same form.
    w.Ip4(CallSignal.first, CallSignal.second);
    w.Ip4(Ras.first, Ras.second);
    return w.Data();
}

Bytes Irr(Addr Ras, std::initializer_list<Addr> CallSignal)
{
    qnper::Writer w;
    // Message index 22. Its single RAS address is followed by a list of call-signalling addresses,
    // and the two are translated to different ports.
    w.Bits(0, 1).Bits(22, 5).Bits(0, 1).Bits(0, 3).Octets({0x00, 0x04});
    Terminal(w);
    w.Bits(0, 7).Octets({0x00, 'E'}); // endpointIdentifier
    w.Ip4(Ras.first, Ras.second);
    Addresses(w, CallSignal);
    return w.Data();
}

Bytes Acf(Addr Dest)
{
    qnper::Writer w;
    // Message index 10, an admission confirm. Its destination address may name the endpoint's NAT
    // side or a third party.
    w.Bits(0, 1).Bits(10, 5).Bits(0, 1).Bits(0, 2).Octets({0x00, 0x05});
    w.Bits(0, 2).Octets({0x40}); // bandWidth in one octet
    w.Bits(0, 1).Bits(0, 1);     // callModel direct
    w.Ip4(Dest.first, Dest.second);
    return w.Data();
}

Bytes Arq(Addr Dest)
{
    qnper::Writer w; // answering a call: destCallSignalAddress present
    // Presence bits 0x10 = 0010000 mark the third part alone, the destination address. When
    // answering a call this is the endpoint itself.
    w.Bits(0, 1).Bits(9, 5).Bits(0, 1).Bits(0x10, 7).Octets({0x00, 0x0B}).Bits(0, 3); // callType
    w.Bits(0, 7).Octets({0x00, 'E'});                                                 // endpointIdentifier
    w.Ip4(Dest.first, Dest.second);
    w.Len(1).Bits(0, 1).Bits(0, 1).Bits(3, 7).Octets({0x12, 0x34}); // srcInfo: four digits
    return w.Data();
}

TEST_F(H323RasTest, EachMessageKindRewritesWhatNamesTheTranslatedSide)
{
    using Rewrite = std::pair<Bytes, Bytes>; // what the message held, what it holds after
    // Rewrites lists what must change, and an empty list means the message stays as it was. A RAS
    // address becomes the flow's NAT port 40001, a call-signalling address the registered 50010,
    // and from the gatekeeper 50010 turns back into 1720.
    struct Case {
        const char *What;
        bool FromGatekeeper;
        Bytes In;
        uint32_t Counter;
        std::vector<Rewrite> Rewrites;
    } cases[] = {
        {"GRQ naming the sender",
         false,
         Grq({{10, 0, 0, 5}, 1719}),
         QN_STATS_IDX_DpMatchH323GateKeeperRequest,
         {{AddrPort({10, 0, 0, 5}, 1719), AddrPort({203, 0, 113, 1}, 40001)}}},
        {"GRQ naming another port", false, Grq({{10, 0, 0, 5}, 1800}), QN_STATS_IDX_DpMatchH323GateKeeperRequest, {}},
        {"GCF", true, Gcf({{198, 51, 100, 7}, 1719}), QN_STATS_IDX_DpMatchH323GateKeeperConfirm, {}},
        {"LRQ",
         false,
         Lrq({{10, 0, 0, 5}, 1719}),
         QN_STATS_IDX_DpMatchH323GateKeeperLocationRequest,
         {{AddrPort({10, 0, 0, 5}, 1719), AddrPort({203, 0, 113, 1}, 40001)}}},
        {"LCF",
         true,
         Lcf({{198, 51, 100, 9}, 1720}, {{198, 51, 100, 9}, 1719}),
         QN_STATS_IDX_DpMatchH323GateKeeperLocationConfirm,
         {}},
        {"IRR",
         false,
         Irr({{10, 0, 0, 5}, 1719}, {{{10, 0, 0, 5}, 1720}}),
         QN_STATS_IDX_DpMatchH323InfoRequestReponse,
         {{AddrPort({10, 0, 0, 5}, 1719), AddrPort({203, 0, 113, 1}, 40001)},
          {AddrPort({10, 0, 0, 5}, 1720), AddrPort({203, 0, 113, 1}, 50010)}}},
        {"ACF naming the endpoint's NAT side",
         true,
         Acf({{203, 0, 113, 1}, 50010}),
         QN_STATS_IDX_DpMatchH323GateKeeperAdmissionConfirm,
         {{AddrPort({203, 0, 113, 1}, 50010), AddrPort({10, 0, 0, 5}, 1720)}}},
        {"ACF naming someone else",
         true,
         Acf({{198, 51, 100, 9}, 1720}),
         QN_STATS_IDX_DpMatchH323GateKeeperAdmissionConfirm,
         {}},
        {"ARQ answering a call",
         false,
         Arq({{10, 0, 0, 5}, 1720}),
         QN_STATS_IDX_DpMatchH323GateKeeperAdmissionRequest,
         {{AddrPort({10, 0, 0, 5}, 1720), AddrPort({203, 0, 113, 1}, 50010)}}},
    };
    for (const Case &c : cases) {
        QN_DUAL_FLOW *d = Ras();
        QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
        // The port pair is set by hand in place of a real registration. Without it the handler
        // would have nothing to translate 1720 or 50010 with.
        QN_FlowNatData(f)->H323SigPort = 1720; // a registration made earlier
        QN_FlowNatData(r)->H323SigPort = 50010;
        uint64_t seen = Stat(c.Counter);
        Bytes out = Run(c.FromGatekeeper ? r : f, c.In);
        EXPECT_EQ(Stat(c.Counter), seen + 1) << c.What;
        ASSERT_EQ(out.size(), c.In.size()) << c.What;
        // The expected payload is the input with the listed places patched. Comparing it whole
        // shows that the right addresses changed and also that nothing else did.
        Bytes want = c.In;
        for (const Rewrite &w : c.Rewrites) {
            size_t at = FindIn(want, w.first);
            ASSERT_NE(at, (size_t)-1) << c.What;
            std::copy(w.second.begin(), w.second.end(), want.begin() + (long)at);
        }
        EXPECT_EQ(out, want) << c.What;
    }
    // These messages use a registration but do not make one, so no port may have been reserved.
    EXPECT_EQ(QN_GetExpFlowNum(), 0u);

    // With the address check on, a confirm naming an address other than the packet's
    // destination is left alone and counted.
    QN_DUAL_FLOW *d = Ras();
    QN_FlowNatData(&d->Flow[1])->H323SigPort = 50010;
    g_H323IpCheckBypass = 0;
    uint64_t failed = Stat(QN_STATS_IDX_DpMatchH323IpCheckFail);
    // The port is the registered one and just the address is wrong, so it is the address check
    // that must hold the rewrite back.
    const Bytes acf = Acf({{203, 0, 113, 9}, 50010});
    EXPECT_EQ(Run(&d->Flow[1], acf), acf);
    g_H323IpCheckBypass = 1;
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323IpCheckFail), failed + 1);
}

TEST_F(H323RasTest, AFullExpectationTableRefusesTheRegistration)
{
    // The filling entries use a destination other than the flow's NAT address, so the refusal
    // below comes from a lack of room and not from a clash with one of them.
    uint32_t other = qnflow::Addr4("203.0.113.9");
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++) {
        QN_EXP_FLOW e;
        uint16_t port = (uint16_t)(1000 + i);
        QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_H323_T120, nullptr, &other, IPPROTO_TCP, nullptr, &port);
        // Zero means that no port was given. Each insertion must succeed, otherwise the table
        // would not be full and the test would prove nothing.
        ASSERT_NE(QN_ExpFLowAdjustAndInsert(&e), 0) << i;
    }
    QN_DUAL_FLOW *d = Ras();
    const Bytes rrq = Registration(false, {{{10, 0, 0, 5}, 1720}}, {{{10, 0, 0, 5}, 1719}}, 0);
    // No expectation, and the registration is left whole: its RAS address is not rewritten either.
    EXPECT_EQ(Run(&d->Flow[0], rrq, -2), rrq);
    // The private port must not be remembered after a failure. A repeated request would otherwise
    // take it for a registration that has its port.
    EXPECT_EQ(QN_FlowNatData(&d->Flow[0])->H323SigPort, 0);
}

// Open logical channel acknowledgements: the answering side's media and T.120 addresses.
Bytes H2250Both(std::initializer_list<uint8_t> A, uint16_t Rtp)
{
    qnper::Writer h;
    // The same layout as the channel parameters in OlcRequest: both channels present, control one
    // port above media.
    h.Bits(0, 1).Bits(0xA0, 10).Octets({1});
    H245Ip4(h, A, Rtp);
    H245Ip4(h, A, (uint16_t)(Rtp + 1));
    return h.Data();
}

// Kind selects where the answer carries its address: 0 media and control in the forward
// parameters, 1 a reverse channel, 2 a separate T.120 stack, 3 like 0 without the control channel.
Bytes OlcAck(int Kind, std::initializer_list<uint8_t> A, uint16_t Port)
{
    qnper::Writer w;
    w.Bits(0, 1).Bits(1, 2).Bits(0, 1).Bits(5, 5); // response: openLogicalChannelAck (9 bits)
    if (Kind == 0 || Kind == 3) {                  // forwardMultiplexAckParameters: media (and media control) channel
        // Two additions are possible here. The map 01 picks the second, the forward parameters;
        // the separate stack below uses 10 for the first.
        w.Bits(1, 1).Bits(0, 1).Octets({0x00, 0x01}).Bits(1, 7).Bits(0x1, 2).Align();
        qnper::Writer f;
        // Of the five presence bits 0x06 = 00110 marks the media and the media control channel,
        // 0x04 = 00100 the media channel alone.
        f.Bits(0, 1).Bits(0, 1).Bits(Kind == 0 ? 0x06 : 0x04, 5); // the one root alternative; its channels
        H245Ip4(f, A, Port);
        if (Kind == 0)
            H245Ip4(f, A, (uint16_t)(Port + 1));
        w.Open(f.Data());
    } else if (Kind == 1) { // reverseLogicalChannelParameters in h2250
        w.Bits(0, 1).Bits(1, 1).Octets({0x00, 0x01});
        w.Bits(0, 1).Bits(0x1, 2).Octets({0x00, 0x02});
        w.Bits(1, 1).Bits(0, 7).Open(H2250Both(A, Port));
    } else { // separateStack: T.120 on a LAN address, whatever the data type
        w.Bits(1, 1).Bits(0, 1).Octets({0x00, 0x01}).Bits(1, 7).Bits(0x2, 2).Align();
        qnper::Writer nap;
        nap.Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(2, 2);
        H245Ip4(nap, A, Port);
        nap.Bits(0, 1);
        w.Open(nap.Data());
    }
    return w.Data();
}

TEST_F(H323H245Test, AcknowledgementsAndUntranslatedSides)
{
    struct Case {
        const char *What;
        int Kind;
        uint32_t Class;
    } cases[] = {
        {"forward multiplex acknowledgement", 0, QN_EXP_FLOW_CLASS_H323_RTP},
        {"reverse logical channel", 1, QN_EXP_FLOW_CLASS_H323_RTP},
        {"separate stack", 2, QN_EXP_FLOW_CLASS_H323_T120},
    };
    for (const Case &c : cases) {
        // Each case searches the whole table for a class, so an entry left by the case before
        // could make it pass wrongly.
        ResetTables();
        QN_DUAL_FLOW *d = H245();
        QN_FLOW *f = &d->Flow[0];
        uint64_t acks = Stat(QN_STATS_IDX_DpMatchH323OpenLogicalChannelAck);
        const Bytes in = InTpkt(OlcAck(c.Kind, {10, 0, 0, 5}, 5004));
        Bytes out = Run(f, in);
        EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchH323OpenLogicalChannelAck), acks + 1) << c.What;
        EXPECT_EQ(FindIn(out, Bytes{10, 0, 0, 5}), (size_t)-1) << c.What;
        ASSERT_GE(QN_GetExpFlowNum(), 1u) << c.What;
        bool found = false;
        // Looks through all entries because the port, and with it the place in the table, is
        // chosen by the code under test.
        for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++)
            found |= g_ExpFlowTable.ExpFlow[i].InUse && g_ExpFlowTable.ExpFlow[i].Class == c.Class;
        EXPECT_TRUE(found) << c.What;
        // Only media channels leave their NAT port in a slot. For the separate stack the checks
        // are that the private address is gone and that its class was found.
        if (c.Class == QN_EXP_FLOW_CLASS_H323_RTP) {
            uint16_t n = QN_FlowNatData(&d->Flow[1])->MediaPort[0];
            EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, n)), (size_t)-1) << c.What;
            EXPECT_NE(FindIn(out, AddrPort({203, 0, 113, 1}, (uint16_t)(n + 1))), (size_t)-1) << c.What;
        }
    }
    // Empties the table again, because the cases below expect no expectation at all.
    ResetTables();
    // FromPeer picks the direction: the untranslated terminal speaks on Flow[1], the endpoint
    // behind the NAT on Flow[0]. Port 0 names no channel that could be opened, so nothing is
    // reserved for it even on the translated side.
    struct Alone {
        const char *What;
        bool FromPeer;
        Bytes In;
    } alone[] = {
        // 198.51.100.7 is not translated: nothing to expect, nothing to rewrite.
        {"an untranslated terminal's channel", true, InTpkt(OlcRequest({198, 51, 100, 7}, 5004))},
        {"an untranslated terminal's acknowledgement", true, InTpkt(OlcAck(0, {198, 51, 100, 7}, 5004))},
        {"an RTP address with port 0", false, InTpkt(OlcAck(3, {10, 0, 0, 5}, 0))},
        {"closeLogicalChannel", false,
         InTpkt(qnper::Writer().Bits(0, 1).Bits(0, 2).Bits(0, 1).Bits(4, 4).Octets({0x00, 0x01, 0x00}).Data())},
    };
    for (const Alone &a : alone) {
        QN_DUAL_FLOW *d = H245();
        EXPECT_EQ(Run(a.FromPeer ? &d->Flow[1] : &d->Flow[0], a.In), a.In) << a.What;
        EXPECT_EQ(QN_GetExpFlowNum(), 0u) << a.What;
    }
}

} // namespace
} // namespace qnnat
