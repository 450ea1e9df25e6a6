// The kernel-facing code of the client: libnl error translation and table names, the parsers of
// link, route and neighbour messages (every attribute length checked), the raw rtnetlink layer,
// the route record fill functions and the monitor's callback slots. Live kernel events are
// covered by the namespace scenario (tests/e2e/kernel_net_e2e.py).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "librtc/rtc_libnl.h"
#include "librtc/rtc_neighbor.h"
#include "librtc/rtc_netlink_monitor.h"
#include "librtc/rtc_netlink_raw.h"
#include "librtc/rtc_route.h"
#include "tests/service/netns_util.h"

namespace {

// Builds one message of the given type with its fixed header and attributes.
class NlMsg {
public:
    // The buffer starts as the aligned 16-byte netlink header plus the fixed part, so a 12-byte
    // rtmsg gives 28 bytes. resize() fills with zeros, which leaves the flags, sequence number and
    // port of the header at 0 unless a test sets them through Hdr().
    NlMsg(uint16_t type, const void *fixed, size_t fixedLen)
    {
        buf_.resize(NLMSG_LENGTH(fixedLen));
        memcpy(buf_.data() + NLMSG_HDRLEN, fixed, fixedLen);
        Hdr()->nlmsg_type = type;
        Sync();
    }
    // Appends one attribute at the next 4-byte boundary. The buffer grows by the padded size while
    // rta_len keeps the unpadded one: "eth7" with its terminator is 5 bytes, so rta_len is 9 and
    // 12 bytes are added. The length is taken as given, which is how the tests make attributes of
    // the wrong size. Growing may move the buffer, so a pointer from data() or Hdr() taken before
    // this call must not be used after it.
    NlMsg &Attr(uint16_t type, const void *data, size_t len)
    {
        size_t off = NLMSG_ALIGN(buf_.size());
        buf_.resize(off + RTA_SPACE(len));
        struct rtattr *rta = reinterpret_cast<struct rtattr *>(buf_.data() + off);
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        memcpy(RTA_DATA(rta), data, len);
        Sync();
        return *this;
    }
    NlMsg &U32(uint16_t type, uint32_t v) { return Attr(type, &v, sizeof(v)); }
    // The terminating zero is part of the attribute, as the kernel sends names. A test that wants
    // a name without it calls Attr() with the bare character count.
    NlMsg &Str(uint16_t type, const char *s) { return Attr(type, s, strlen(s) + 1); }
    const void *data() const { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    struct nlmsghdr *Hdr() { return reinterpret_cast<struct nlmsghdr *>(buf_.data()); }

private:
    // Keeps the header's length equal to the buffer, padding of the last attribute included. It
    // has to run after every growth, or a parser would stop before the new attribute.
    void Sync() { Hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size()); }
    std::vector<uint8_t> buf_;
};

// A route header for the main table. Type and scope stay 0, so the messages the tests expect to be
// accepted also show that the parser does not insist on either.
struct rtmsg Rtm(uint8_t family, uint8_t dstLen)
{
    struct rtmsg r;
    memset(&r, 0, sizeof(r));
    r.rtm_family = family;
    r.rtm_dst_len = dstLen;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_BOOT;
    return r;
}

struct ndmsg Ndm(uint8_t family, int ifindex, uint16_t state)
{
    struct ndmsg n;
    memset(&n, 0, sizeof(n));
    n.ndm_family = family;
    n.ndm_ifindex = ifindex;
    n.ndm_state = state;
    return n;
}

// A locally administered unicast address. The neighbour and forwarding cases send a leading part
// of it when they need a link-layer address that is too short.
const uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x05};
// Looked up before main() runs, so it is the index in the namespace the test program starts in.
// Code that runs inside another namespace looks lo up again.
const int kLo = static_cast<int>(if_nametoindex("lo"));

TEST(RtcLibNl, ErrorTranslationAndTableNames)
{
    // Pairs of a libnl error code and the negative errno expected for it. The sign of the input
    // does not matter: 6 and -6 both give -17. Codes without a translation give -254, and so does
    // 0, so a caller has to test for success before translating. The last entry is the smallest
    // int, whose negation overflows; it is written as a subtraction because its magnitude does not
    // fit an int literal.
    const struct {
        int in;
        int out;
    } errors[] = {{6, -17},     {-6, -17},
                  {2, -4},      {4, -11},
                  {7, -22},     {12, -2},
                  {17, -75},    {18, -75},
                  {19, -2},     {20, -93},
                  {24, -61},    {25, -16},
                  {27, -13},    {28, -1},
                  {-31, -19},   {0, -254},
                  {1, -254},    {29, -254},
                  {30, -254},   {32, -254},
                  {1000, -254}, {-2147483647 - 1, -254}};
    for (const auto &e : errors)
        EXPECT_EQ(QN_RTCTranslateNlError(e.in), e.out) << e.in;

    // The three named tables come back as words, other ids as decimal digits. The size must also
    // hold the terminating zero: "100" fits 4 bytes and is refused with -75 at 3, and the ten
    // digits of 1234567890 need 11. Refused rows have a null text because the buffer's content is
    // not looked at then.
    const struct {
        uint32_t id;
        size_t size;
        int rc;
        const char *text;
    } tables[] = {{253, 16, 0, "default"},
                  {254, 16, 0, "main"},
                  {255, 16, 0, "local"},
                  {0, 16, 0, "0"},
                  {100, 4, 0, "100"},
                  {100, 3, -75, nullptr},
                  {1234567890, 10, -75, nullptr},
                  {1234567890, 11, 0, "1234567890"}};
    for (const auto &t : tables) {
        char buf[32];
        EXPECT_EQ(QN_RTCLibNlRouteTableId2Str(t.id, buf, t.size), t.rc) << t.id;
        if (t.text != nullptr) {
            EXPECT_STREQ(buf, t.text);
        }
    }
}

TEST(RtcRouteParse, Ipv4AndIpv6Routes)
{
    struct rtmsg r = Rtm(AF_INET, 24);
    uint32_t dst = htonl(0x0A090000);
    uint32_t gw = htonl(0x0A010001);
    NlMsg m(RTM_NEWROUTE, &r, sizeof(r));
    m.Attr(RTA_DST, &dst, 4).Attr(RTA_GATEWAY, &gw, 4).U32(RTA_PRIORITY, 77).U32(RTA_OIF, kLo);
    QN_KERNEL_ROUTE_NOTIFY out;
    ASSERT_EQ(QN_RtcParseRouteMsg(m.data(), m.size(), &out), 0);
    EXPECT_EQ(out.Event, EVENT_ROUTE_ADD);
    EXPECT_EQ(out.IpType, QN_IN_ADDR_TYPE_IPV4);
    EXPECT_EQ(out.DstWithMask.Ip, 0x0A090000u);
    EXPECT_EQ(out.DstWithMask.Mask, 24);
    EXPECT_EQ(out.Gateway.Ip, 0x0A010001u);
    EXPECT_EQ(out.Gateway.Mask, 0);
    EXPECT_EQ(out.Priority, 77u);
    EXPECT_EQ(out.TableId, RT_TABLE_MAIN);
    EXPECT_EQ(out.Protocol, RTPROT_BOOT);
    EXPECT_STREQ(out.ifName, "lo");

    // IPv6, removed, through a multipath route whose first hop has no interface name.
    struct rtmsg r6 = Rtm(AF_INET6, 64);
    uint8_t dst6[16] = {0x20, 0x01, 0x0d, 0xb8};
    uint8_t hops[16] = {};
    // A length of 8 is the bare next-hop structure with no attributes of its own, so the walk over
    // RTA_MULTIPATH finds the second hop 8 bytes further on. The parser has to go on past the
    // index it cannot name to arrive at "lo".
    struct rtnexthop nh = {8, 0, 0, 999999};
    memcpy(hops, &nh, 8);
    nh.rtnh_ifindex = kLo;
    memcpy(hops + 8, &nh, 8);
    NlMsg m6(RTM_DELROUTE, &r6, sizeof(r6));
    m6.Attr(RTA_DST, dst6, 16).Attr(RTA_MULTIPATH, hops, sizeof(hops));
    ASSERT_EQ(QN_RtcParseRouteMsg(m6.data(), m6.size(), &out), 0);
    EXPECT_EQ(out.Event, EVENT_ROUTE_DEL);
    EXPECT_EQ(out.IpType, QN_IN_ADDR_TYPE_IPV6);
    EXPECT_EQ(memcmp(&out.DstWithMask.Ip6, dst6, 16), 0);
    EXPECT_STREQ(out.ifName, "lo");
    // The same output record held priority 77 from the first message. Reading 0 here shows that
    // the parser does not leave values of an earlier message in fields the new one lacks.
    EXPECT_EQ(out.Priority, 0u);
}

// The log text of a route: whole for a few next hops, and marked at its end when a route of many
// next hops does not fit the line.
TEST(RtcRouteText, ManyNextHopsAreMarkedWhenCut)
{
    const struct {
        int Hops;
        bool Cut;
    } cases[] = {{1, false}, {3, false}, {128, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Hops);
        struct rtnl_route *route = rtnl_route_alloc();
        ASSERT_NE(route, nullptr);
        rtnl_route_set_family(route, AF_INET);
        struct nl_addr *dst = nullptr;
        ASSERT_EQ(nl_addr_parse("10.1.0.0/16", AF_INET, &dst), 0);
        rtnl_route_set_dst(route, dst);
        // The route takes its own reference to the address, so the one from nl_addr_parse() is
        // given back here. The same holds for each gateway below. A next hop is different: adding
        // it hands it over to the route, and rtnl_route_put() frees it with the route.
        nl_addr_put(dst);
        std::string hops;
        for (int i = 0; i < c.Hops; i++) {
            struct rtnl_nexthop *nh = rtnl_route_nh_alloc();
            struct nl_addr *gw = nullptr;
            const std::string addr = "10.0." + std::to_string(i) + ".1";
            ASSERT_EQ(nl_addr_parse(addr.c_str(), AF_INET, &gw), 0);
            rtnl_route_nh_set_gateway(nh, gw);
            nl_addr_put(gw);
            rtnl_route_add_nexthop(route, nh);
            hops += " via " + addr;
        }
        char text[512];
        _QN_RTCIpRouteCmdStrConvert(route, text, sizeof(text));
        rtnl_route_put(route);
        const std::string got = text;
        if (c.Cut) {
            // A cut text fills the buffer to its last usable character, and the three dots are
            // counted within those 511 characters rather than added behind them.
            EXPECT_EQ(got.size(), sizeof(text) - 1);
            EXPECT_EQ(got.substr(got.size() - 3), "...") << got;
        } else {
            EXPECT_EQ(got, "inet 10.1.0.0/16 table main type unicast" + hops);
        }
    }
}

TEST(RtcRouteParse, MalformedMessagesGiveNoEvent)
{
    QN_KERNEL_ROUTE_NOTIFY out;
    struct rtmsg v4 = Rtm(AF_INET, 24);
    uint32_t dst = htonl(0x0A000000);
    // The valid message is checked first so that the refusals after it can be put down to the cut.
    // It is 36 bytes: 28 of headers and 8 for the destination. Offered as 35 bytes it claims more
    // than is there, and offered as 16 it ends before the route header.
    NlMsg good(RTM_NEWROUTE, &v4, sizeof(v4));
    good.Attr(RTA_DST, &dst, 4);
    ASSERT_EQ(QN_RtcParseRouteMsg(good.data(), good.size(), &out), 0);
    EXPECT_STREQ(out.ifName, "");
    EXPECT_EQ(QN_RtcParseRouteMsg(good.data(), good.size() - 1, &out), -22); // cut short
    EXPECT_EQ(QN_RtcParseRouteMsg(good.data(), NLMSG_HDRLEN, &out), -22);

    struct rtmsg bridge = Rtm(AF_BRIDGE, 0);
    NlMsg other(RTM_NEWROUTE, &bridge, sizeof(bridge));
    EXPECT_EQ(QN_RtcParseRouteMsg(other.data(), other.size(), &out), -97);

    uint8_t sixteen[16] = {};
    uint16_t two = 1;
    uint8_t three[3] = {};
    struct rtmsg badPrefix = Rtm(AF_INET, 33);
    // Each message has a single fault, so a refusal points at the check for that fault: a 16-byte
    // and a 2-byte IPv4 address, a 2-byte interface index, a 3-byte priority, and a prefix of 33
    // bits where IPv4 has 32. The last carries no attributes, so its header alone must be enough
    // to refuse it.
    std::vector<NlMsg> bad;
    bad.emplace_back(RTM_NEWROUTE, &v4, sizeof(v4));
    bad.back().Attr(RTA_DST, sixteen, 16); // an IPv6-sized address in an IPv4 route
    bad.emplace_back(RTM_NEWROUTE, &v4, sizeof(v4));
    bad.back().Attr(RTA_GATEWAY, sixteen, 2);
    bad.emplace_back(RTM_NEWROUTE, &v4, sizeof(v4));
    bad.back().Attr(RTA_OIF, &two, 2);
    bad.emplace_back(RTM_NEWROUTE, &v4, sizeof(v4));
    bad.back().Attr(RTA_PRIORITY, three, 3);
    bad.emplace_back(RTM_NEWROUTE, &badPrefix, sizeof(badPrefix));
    for (size_t i = 0; i < bad.size(); i++)
        EXPECT_LT(QN_RtcParseRouteMsg(bad[i].data(), bad[i].size(), &out), 0) << i;
}

TEST(RtcLinkParse, MtuStateAndBridgePort)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof(ifi));
    // The link counts as up when both flags are set. The later message with IFF_UP alone reads as
    // down.
    ifi.ifi_flags = IFF_UP | IFF_RUNNING;
    NlMsg m(RTM_NEWLINK, &ifi, sizeof(ifi));
    m.Str(IFLA_IFNAME, "eth7").U32(IFLA_MTU, 1400);
    QN_KERNEL_LINK_NOTIFY out;
    BOOL hasMtu = FALSE;
    uint16_t mtu = 0;
    ASSERT_EQ(QN_RtcParseLinkMsg(m.data(), m.size(), &out, &hasMtu, &mtu), 0);
    EXPECT_STREQ(out.IfName, "eth7");
    EXPECT_TRUE(hasMtu);
    EXPECT_EQ(mtu, 1400);
    EXPECT_EQ(out.Type, QN_NETIO_NOTIFY_TYPE_IFSTATE);
    EXPECT_EQ(out.IfState, QN_CONF_IF_STATE_UP);

    // An MTU above 16 bits (loopback's 65536) reads as the largest the event holds, not as 0.
    for (uint32_t big : {65536u, 65537u, 131072u}) {
        // Plain truncation to 16 bits would turn these sizes into 0, 1 and 0. All three have to
        // read as 65535.
        NlMsg lo(RTM_NEWLINK, &ifi, sizeof(ifi));
        lo.Str(IFLA_IFNAME, "lo").U32(IFLA_MTU, big);
        ASSERT_EQ(QN_RtcParseLinkMsg(lo.data(), lo.size(), &out, &hasMtu, &mtu), 0);
        EXPECT_EQ(mtu, 65535) << big;
    }

    // Administratively up but not running: down. A long name is cut to 15 characters.
    ifi.ifi_flags = IFF_UP;
    NlMsg down(RTM_DELLINK, &ifi, sizeof(ifi));
    // Seventeen letters, two more than an interface name of 15 characters and its terminator can
    // hold. The message has no MTU, so hasMtu must be cleared by the parser: it is still TRUE from
    // the loop above.
    down.Str(IFLA_IFNAME, "abcdefghijklmnopq");
    ASSERT_EQ(QN_RtcParseLinkMsg(down.data(), down.size(), &out, &hasMtu, &mtu), 0);
    EXPECT_FALSE(hasMtu);
    EXPECT_EQ(out.IfState, QN_CONF_IF_STATE_DOWN);
    EXPECT_STREQ(out.IfName, "abcdefghijklmno");

    // A bridge port: its spanning-tree state, 0 without protocol information.
    ifi.ifi_family = AF_BRIDGE;
    // One nested attribute with a single byte of payload: rta_len is 5, the value sits at offset
    // 4, and three bytes of padding bring it to 8.
    uint8_t state[RTA_SPACE(1)] = {};
    struct rtattr *port = reinterpret_cast<struct rtattr *>(state);
    port->rta_type = IFLA_BRPORT_STATE;
    port->rta_len = RTA_LENGTH(1);
    *static_cast<uint8_t *>(RTA_DATA(port)) = 3;
    NlMsg br(RTM_NEWLINK, &ifi, sizeof(ifi));
    // The nested flag is part of the type field, so the parser has to mask it out before it
    // compares the type with IFLA_PROTINFO.
    br.Str(IFLA_IFNAME, "v0").Attr(IFLA_PROTINFO | NLA_F_NESTED, state, sizeof(state));
    ASSERT_EQ(QN_RtcParseLinkMsg(br.data(), br.size(), &out, &hasMtu, &mtu), 0);
    EXPECT_EQ(out.Type, QN_NETIO_NOTIFY_TYPE_STPSTATE);
    EXPECT_EQ(out.StpState, 3);
    NlMsg brBare(RTM_NEWLINK, &ifi, sizeof(ifi));
    ASSERT_EQ(QN_RtcParseLinkMsg(brBare.data(), brBare.size(), &out, &hasMtu, &mtu), 0);
    // The record still held state 3 from the message before, so the 0 has to be written by the
    // parser.
    EXPECT_EQ(out.StpState, 0);

    // An unterminated name or a short MTU drops the message.
    ifi.ifi_family = AF_UNSPEC;
    uint16_t shortMtu = 1500;
    NlMsg noNul(RTM_NEWLINK, &ifi, sizeof(ifi));
    noNul.Attr(IFLA_IFNAME, "eth0", 4);
    NlMsg mtu2(RTM_NEWLINK, &ifi, sizeof(ifi));
    mtu2.Attr(IFLA_MTU, &shortMtu, 2);
    EXPECT_LT(QN_RtcParseLinkMsg(noNul.data(), noNul.size(), &out, &hasMtu, &mtu), 0);
    EXPECT_LT(QN_RtcParseLinkMsg(mtu2.data(), mtu2.size(), &out, &hasMtu, &mtu), 0);
}

TEST(RtcNeighbor, NeighbourConversion)
{
    uint32_t ip4 = htonl(0xC0000205);
    uint8_t ll6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    uint8_t mc6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    uint8_t gl6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    // Each row is one message and the answer expected for it. A link-layer address that is missing
    // or too short does not refuse an IP neighbour; the entry is accepted with a MAC of zeros.
    // What does refuse it is a link-local or link-scope multicast address, the NOARP state, an
    // address whose size does not match its family, or a message type other than new and removed.
    // The event and mac columns mean nothing in rows with an error.
    const struct {
        const char *what;
        uint16_t type;
        uint8_t family;
        uint16_t state;
        const void *dst;
        size_t dstLen;
        size_t macLen; // 0: no link-layer address
        int rc;
        uint32_t event;
        bool mac;
    } cases[] = {
        {"ipv4 stale", RTM_NEWNEIGH, AF_INET, NUD_STALE, &ip4, 4, 6, 0, QN_NEIGHBOR_NOTIFY_ADD, true},
        {"ipv4 failed, removed", RTM_DELNEIGH, AF_INET, NUD_FAILED, &ip4, 4, 0, 0, QN_NEIGHBOR_NOTIFY_DEL, false},
        {"short lladdr", RTM_NEWNEIGH, AF_INET, NUD_REACHABLE, &ip4, 4, 4, 0, QN_NEIGHBOR_NOTIFY_ADD, false},
        {"global ipv6", RTM_NEWNEIGH, AF_INET6, NUD_REACHABLE, gl6, 16, 6, 0, QN_NEIGHBOR_NOTIFY_ADD, true},
        {"link-local ipv6", RTM_NEWNEIGH, AF_INET6, NUD_REACHABLE, ll6, 16, 6, -22, 0, false},
        {"link-scope multicast", RTM_NEWNEIGH, AF_INET6, NUD_REACHABLE, mc6, 16, 6, -22, 0, false},
        {"noarp state", RTM_NEWNEIGH, AF_INET, NUD_NOARP, &ip4, 4, 6, -22, 0, false},
        {"ipv6-sized ipv4 address", RTM_NEWNEIGH, AF_INET, NUD_STALE, gl6, 16, 6, -22, 0, false},
        {"short ipv6 address", RTM_NEWNEIGH, AF_INET6, NUD_STALE, gl6, 4, 6, -22, 0, false},
        {"other message type", RTM_GETNEIGH, AF_INET, NUD_STALE, &ip4, 4, 6, -22, 0, false},
    };
    for (const auto &c : cases) {
        struct ndmsg n = Ndm(c.family, kLo, c.state);
        NlMsg m(c.type, &n, sizeof(n));
        m.Attr(NDA_DST, c.dst, c.dstLen);
        if (c.macLen != 0)
            m.Attr(NDA_LLADDR, kMac, c.macLen);
        QN_NEIGHBOR_NOTIFY out;
        memset(&out, 0, sizeof(out));
        // The header is fetched after the last Attr() call, since each call may have moved the
        // buffer. A wrong result ends the test here, and rows that are refused as expected skip
        // the field checks.
        ASSERT_EQ(QN_RTCNeighborConvertNlMsgToNotifyInfo(m.Hdr(), &out), c.rc) << c.what;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(out.Type, c.event) << c.what;
        EXPECT_EQ(out.IfIndex, static_cast<uint32_t>(kLo));
        EXPECT_EQ(out.IpAddr.AddrType, c.family == AF_INET ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6);
        // The neighbour record keeps the address in network order, byte for byte as in the
        // message. This differs from the route record, whose IPv4 addresses are in host order.
        EXPECT_EQ(memcmp(&out.IpAddr.Addr, c.dst, c.dstLen), 0) << c.what;
        static const uint8_t zero[6] = {};
        EXPECT_EQ(memcmp(out.MacAddr, c.mac ? kMac : zero, 6), 0) << c.what;
    }
}

TEST(RtcNeighbor, ForwardingEntryConversion)
{
    const uint32_t lo = static_cast<uint32_t>(kLo);
    const uint32_t zero = 0;
    const uint16_t shortMaster = 1;
    // For a forwarding entry the bridge and a full 6-byte MAC are both required, so the short and
    // the missing link-layer address are refused here though an IP neighbour gets by without them.
    // lo stands as both port and bridge because it is an interface whose index can be turned into
    // a name; the conversion does not ask whether it really is a bridge.
    const struct {
        const char *what;
        uint16_t type;
        const void *master; // null: no NDA_MASTER
        size_t masterLen;
        size_t macLen;
        int rc;
    } cases[] = {
        {"added", RTM_NEWNEIGH, &lo, 4, 6, 0},
        {"removed", RTM_DELNEIGH, &lo, 4, 6, 0},
        {"not on a bridge", RTM_NEWNEIGH, nullptr, 0, 6, -22},
        {"master 0", RTM_NEWNEIGH, &zero, 4, 6, -22},
        {"short master", RTM_NEWNEIGH, &shortMaster, 2, 6, -34}, // libnl: out of range
        {"short lladdr", RTM_NEWNEIGH, &lo, 4, 3, -22},
        {"no lladdr", RTM_NEWNEIGH, &lo, 4, 0, -22},
    };
    for (const auto &c : cases) {
        struct ndmsg n = Ndm(AF_BRIDGE, kLo, NUD_NOARP);
        NlMsg m(c.type, &n, sizeof(n));
        if (c.master != nullptr)
            m.Attr(NDA_MASTER, c.master, c.masterLen);
        if (c.macLen != 0)
            m.Attr(NDA_LLADDR, kMac, c.macLen);
        QN_FDB_NOTIFY out;
        memset(&out, 0, sizeof(out));
        ASSERT_EQ(QN_RTCFdbConvertNlMsgToNotifyInfo(m.Hdr(), &out), c.rc) << c.what;
        if (c.rc != 0)
            continue;
        // A forwarding event counts 0 as added and 1 as removed.
        EXPECT_EQ(out.Type, c.type == RTM_NEWNEIGH ? 0 : 1);
        EXPECT_EQ(out.FdbState, NUD_NOARP);
        EXPECT_EQ(out.MasterIndex, lo);
        EXPECT_EQ(out.SlaveIfIndex, lo);
        EXPECT_STREQ(out.MasterIfName, "lo");
        EXPECT_STREQ(out.SlaveIfName, "lo");
        EXPECT_EQ(memcmp(out.MacAddr, kMac, 6), 0);
    }

    // The monitor's view: type 12 with the member of the family and the monitor's VPN id.
    struct ndmsg n = Ndm(AF_BRIDGE, kLo, NUD_NOARP);
    NlMsg m(RTM_NEWNEIGH, &n, sizeof(n));
    m.U32(NDA_MASTER, lo).Attr(NDA_LLADDR, kMac, 6);
    QN_RTC_MONITOR_NOTIFY notify;
    ASSERT_EQ(QN_RtcParseNeighMsg(m.data(), m.size(), 7, &notify), 0);
    EXPECT_EQ(notify.Type, static_cast<uint32_t>(MONITOR_NEIGH));
    EXPECT_EQ(notify.FdbNotify.VpnId, 7u);
    // A family that is neither IP nor bridge has no member in the notification, so it is refused
    // whatever the message carries.
    struct ndmsg other = Ndm(AF_PACKET, kLo, NUD_STALE);
    NlMsg o(RTM_NEWNEIGH, &other, sizeof(other));
    EXPECT_EQ(QN_RtcParseNeighMsg(o.data(), o.size(), 7, &notify), -22);
}

TEST(RtcNetlinkRaw, AttributesAndLinkInfo)
{
    // The buffer is read through netlink structures, which need 4-byte alignment. A plain byte
    // array does not promise it.
    alignas(4) uint8_t buf[64] = {};
    struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf);
    uint32_t v = 7;
    // An odd start length shows the rounding: 30 is aligned to 32, and a 4-byte value with its
    // 4-byte header ends at 40. A limit of 39 is therefore one byte short and must leave the
    // length untouched, while a limit of exactly 40 is accepted.
    h->nlmsg_len = 30;
    EXPECT_EQ(QN_NetlinkAddAttr(h, 39, 1, &v, 4), -75);
    EXPECT_EQ(h->nlmsg_len, 30u);
    EXPECT_EQ(QN_NetlinkAddAttr(h, 40, 1, &v, 4), 0);
    EXPECT_EQ(h->nlmsg_len, 40u);

    // Two attributes of type 3: the first is kept; a cut one at the end is not indexed.
    alignas(4) uint8_t attrs[32] = {};
    struct rtattr *a = reinterpret_cast<struct rtattr *>(attrs);
    a->rta_type = 3;
    a->rta_len = 8;
    memcpy(RTA_DATA(a), "\x01\x00\x00\x00", 4);
    struct rtattr *b = reinterpret_cast<struct rtattr *>(attrs + 8);
    b->rta_type = 3;
    b->rta_len = 8;
    struct rtattr *c = reinterpret_cast<struct rtattr *>(attrs + 16);
    // This attribute claims 200 bytes where 16 are left, so the walk has to stop at it without
    // storing its pointer.
    c->rta_type = 2;
    c->rta_len = 200;
    // The table needs one entry more than the highest type passed to the parser, because types are
    // used as indexes from 0 to 3. It is not initialised here, so the null found for type 2 shows
    // that the parser clears it first.
    struct rtattr *tb[4];
    QN_NetlinkParseRtattr(tb, 3, a, sizeof(attrs));
    EXPECT_EQ(tb[3], a);
    EXPECT_EQ(tb[2], nullptr);

    // Link information of a bond: kind first, then its data; settings of the wrong size are left.
    alignas(4) uint8_t bond[64] = {};
    size_t off = 0;
    // Writes one attribute at the cursor and moves the cursor by the padded size, so the next one
    // starts aligned. The destination must have room; nothing here checks it.
    auto put = [&](uint8_t *to, size_t *at, uint16_t type, const void *d, size_t len) {
        struct rtattr *r = reinterpret_cast<struct rtattr *>(to + *at);
        r->rta_type = type;
        r->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        memcpy(RTA_DATA(r), d, len);
        *at += RTA_SPACE(len);
    };
    uint8_t mode = 4;
    uint32_t primary = 9;
    uint16_t wrongLacp = 1;
    put(bond, &off, IFLA_BOND_MODE, &mode, 1);
    put(bond, &off, IFLA_BOND_PRIMARY, &primary, 4);
    put(bond, &off, IFLA_BOND_AD_LACP_RATE, &wrongLacp, 2);
    alignas(4) uint8_t li[128] = {};
    // The first 4 bytes are left for the outer header, which is filled in once the length is
    // known. The three bond settings take 8 bytes each, 24 in all. The kind then takes 12 and the
    // data 28, so the outer length comes to 4 + 12 + 28 = 44.
    size_t liOff = RTA_LENGTH(0);
    put(li, &liOff, IFLA_INFO_KIND, "bond", 5);
    put(li, &liOff, IFLA_INFO_DATA, bond, off);
    struct rtattr *outer = reinterpret_cast<struct rtattr *>(li);
    outer->rta_type = IFLA_LINKINFO;
    outer->rta_len = static_cast<unsigned short>(liOff);
    QN_NETLINK_LINKINFO out;
    memset(&out, 0, sizeof(out));
    // A marker value: the rate is sent with 2 bytes, a size the parser does not take for it, so
    // finding 0xee afterwards proves the field was not written.
    out.Data.Bond.LacpRate = 0xee;
    QN_NetlinkParseLinkInfo(outer, &out);
    EXPECT_STREQ(out.Kind, "bond");
    EXPECT_EQ(out.Data.Bond.Mode, 4);
    EXPECT_EQ(out.Data.Bond.Primary, 9u);
    EXPECT_EQ(out.Data.Bond.LacpRate, 0xee);

    // Data before kind: the bond fields stay as they were.
    alignas(4) uint8_t rev[128] = {};
    size_t revOff = RTA_LENGTH(0);
    put(rev, &revOff, IFLA_INFO_DATA, bond, off);
    put(rev, &revOff, IFLA_INFO_KIND, "bond", 5);
    struct rtattr *revOuter = reinterpret_cast<struct rtattr *>(rev);
    revOuter->rta_len = static_cast<unsigned short>(revOff);
    memset(&out, 0, sizeof(out));
    QN_NetlinkParseLinkInfo(revOuter, &out);
    EXPECT_STREQ(out.Kind, "bond");
    EXPECT_EQ(out.Data.Bond.Mode, 0);
}

// A message callback for the dump functions. Arg must point to an int, which goes up by one for
// each message handed over.
void CountMsg(const struct nlmsghdr *, void *Arg)
{
    ++*static_cast<int *>(Arg);
}

TEST(RtcNetlinkRaw, DumpsAndRefusals)
{
    // RTM_NEWROUTE is not a request for a dump, so it is refused before a message is read. The
    // null argument relies on that, since CountMsg would write through it.
    EXPECT_EQ(QN_NetlinkGetAllInfo(CountMsg, RTM_NEWROUTE, nullptr), -22);
    int links = 0;
    ASSERT_EQ(QN_NetlinkGetAllInfo(CountMsg, RTM_GETLINK, &links), 0);
    EXPECT_GE(links, 1); // lo at least
    // A host may have no neighbours at all, so the result is checked and the count is not.
    int neigh = 0;
    EXPECT_EQ(QN_NetlinkGetAllInfo(CountMsg, RTM_GETNEIGH, &neigh), 0);

    // An acknowledged request the kernel refuses (read-only): a link that does not exist.
    QN_RTNL_HANDLE h;
    ASSERT_EQ(QN_NetlinkCreatSock(&h), 0);
    QN_NETLINK_REQ req;
    memset(&req, 0, sizeof(req));
    req.msghdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    req.msghdr.nlmsg_type = RTM_GETLINK;
    req.msghdr.nlmsg_flags = NLM_F_REQUEST;
    // Without the dump flag the kernel looks up this single index. No interface is expected to
    // have a number this high, and asking for a link needs no privilege, so the test can run as
    // any user.
    req.ifm.ifi_index = 0x7ffffff0;
    std::vector<uint8_t> answer(QN_NETLINK_RECV_BUF_LEN);
    int rc = QN_NetlinkTalkWithAck(&h, &req.msghdr, 0, answer.data());
    EXPECT_EQ(rc, -ENODEV);
    QN_NetlinkReleaseSock(h.Fd);
}

// Another process speaking on the dump's port is not the kernel: its "end of dump" does not end
// the dump, and its messages never reach the callback.
TEST(RtcNetlinkRaw, DatagramsNotFromTheKernelAreDropped)
{
    QN_RTNL_HANDLE h;
    ASSERT_EQ(QN_NetlinkCreatSock(&h), 0);
    int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    QN_NETLINK_REQ req;
    memset(&req, 0, sizeof(req));
    // 16 bytes of netlink header and 16 of ifinfomsg.
    req.msghdr.nlmsg_len = 32;
    req.msghdr.nlmsg_type = RTM_GETLINK;
    req.msghdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.rtg.rtgen_family = AF_PACKET;
    // The forged answers carry the sequence number the request is about to get.
    struct {
        struct nlmsghdr link;
        struct ifinfomsg ifi;
        struct nlmsghdr done;
        int32_t zero;
    } forged;
    memset(&forged, 0, sizeof(forged));
    // Both messages travel in one datagram of 52 bytes: a link of 32, then an end of dump of 20
    // with status 0. A receiver that believed them would count one link too many and stop before
    // the kernel's answer.
    forged.link = {NLMSG_LENGTH(sizeof(struct ifinfomsg)), RTM_NEWLINK, NLM_F_MULTI, h.Seq + 1, h.Local.nl_pid};
    forged.done = {NLMSG_LENGTH(4), NLMSG_DONE, NLM_F_MULTI, h.Seq + 1, h.Local.nl_pid};
    struct sockaddr_nl to;
    memset(&to, 0, sizeof(to));
    to.nl_family = AF_NETLINK;
    to.nl_pid = h.Local.nl_pid;
    // The forgery goes out before the request so that it is first in the receive queue. The
    // sender's socket gets a port of its own on this send, whereas the kernel's messages come from
    // port 0, and that is the difference the receiver can go by.
    if (sendto(forger, &forged, sizeof(forged), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) < 0) {
        close(forger);
        QN_NetlinkReleaseSock(h.Fd);
        GTEST_SKIP() << "sending to another netlink port needs CAP_NET_ADMIN";
    }
    // The honest count comes from a dump on another socket. It leaves h.Seq alone, which matters
    // because the forged messages depend on h having sent nothing since they were built. The two
    // counts agree as long as no link comes or goes between the dumps.
    int expected = 0;
    ASSERT_EQ(QN_NetlinkGetAllInfo(CountMsg, RTM_GETLINK, &expected), 0);
    ASSERT_EQ(QN_NetlinkSendmsg(&h, &req.msghdr), 0);
    int seen = 0;
    EXPECT_EQ(_QN_NetlinkTalkWithCallback(&h, &req.msghdr, CountMsg, &seen), 0);
    EXPECT_EQ(seen, expected);
    close(forger);
    QN_NetlinkReleaseSock(h.Fd);
}

TEST(RtcRoute, FillFunctionsAndRefusedRecords)
{
    std::unique_ptr<QN_RTC_ROUTE_CONF> conf(new QN_RTC_ROUTE_CONF());
    // A next hop needs a gateway or an interface, and a gateway of 0 counts as none. The name in
    // the next call has 16 letters, one more than fits beside the terminator. Neither refusal may
    // use up a next hop: the count is 1 after the first call that succeeds.
    EXPECT_EQ(QN_RTCRouteFillIpv4RouteConf(0x0A090000, 24, 0, 5, nullptr, conf.get()), -22); // neither
    EXPECT_EQ(QN_RTCRouteFillIpv4RouteConf(0x0A090000, 24, 0, 5, "abcdefghijklmnop", conf.get()), -75);
    ASSERT_EQ(QN_RTCRouteFillIpv4RouteConf(0x0A090000, 24, 0x0A010001, 5, "v0", conf.get()), 0);
    EXPECT_EQ(conf->NexthopNum, 1);
    EXPECT_EQ(conf->TargetIp.Ip, 0x0A090000u);
    EXPECT_EQ(conf->TargetIp.Mask, 24);
    EXPECT_EQ(conf->Nexthop[0].Ip, 0x0A010001u);
    // A gateway stored for a request has the mask of a single host, unlike the parser's output,
    // where the gateway's mask is 0.
    EXPECT_EQ(conf->Nexthop[0].Mask, 32);
    EXPECT_STREQ(conf->IfName[0], "v0");
    // Every accepted call appends one next hop to the same record. The loop starts at 1 because
    // one is already stored, and it fills the record to its limit of 128.
    for (int i = 1; i < QN_RTC_ROUTE_NEXTHOP_MAX; i++)
        ASSERT_EQ(QN_RTCRouteFillIpv4RouteConf(0, 0, 0, 9, "v0", conf.get()), 0);
    EXPECT_EQ(QN_RTCRouteFillIpv4RouteConf(0, 0, 0, 9, "v0", conf.get()), -22); // the 129th
    // The priority belongs to the record and not to a next hop: the 9 of the later calls has
    // replaced the 5 of the first.
    EXPECT_EQ(conf->Priority, 9u);

    QN_CONF_IP_MASK dst;
    memset(&dst, 0, sizeof(dst));
    QN_IP_TYPE_ADDR gw;
    memset(&gw, 0, sizeof(gw));
    gw.AddrType = QN_IN_ADDR_TYPE_IPV6;
    std::unique_ptr<QN_RTC_ROUTE_CONF> six(new QN_RTC_ROUTE_CONF());
    EXPECT_EQ(QN_RTCRouteFillRouteConf(&dst, &gw, 0, "v0", six.get()), -22); // types differ
    dst.IpType = QN_IN_ADDR_TYPE_IPV6;
    // An IPv6 gateway of zeros counts as none, as 0 does for IPv4, so the interface name decides
    // between this refusal and the success in the next call.
    EXPECT_EQ(QN_RTCRouteFillRouteConf(&dst, &gw, 0, nullptr, six.get()), -22); // neither
    EXPECT_EQ(QN_RTCRouteFillRouteConf(&dst, &gw, 0, "v0", six.get()), 0);
    EXPECT_EQ(six->Nexthop[0].IpType, QN_IN_ADDR_TYPE_IPV6);

    // Refused before any request: no record, no next hop, an unknown family; and a next hop with
    // neither gateway nor interface fails the whole write.
    std::unique_ptr<QN_RTC_ROUTE_CONF> empty(new QN_RTC_ROUTE_CONF());
    EXPECT_EQ(QN_RTCRouteAdd(0, nullptr), -22);
    EXPECT_EQ(QN_RTCRouteAdd(0, empty.get()), -22);
    empty->TargetIp.IpType = 2;
    EXPECT_EQ(QN_RTCRouteReplace(0, empty.get()), -22);
    EXPECT_EQ(QN_RTCRouteDel(0, empty.get()), -22);
    empty->TargetIp.IpType = QN_IN_ADDR_TYPE_IPV4;
    // Raising the count by hand brings the first next hop into use while its gateway and interface
    // name are still empty.
    empty->NexthopNum = 1;
    EXPECT_EQ(QN_RTCRouteReplace(0, empty.get()), -22);
    EXPECT_EQ(QN_RTCRouteAddDefaultRoute(0, nullptr, QN_IN_ADDR_TYPE_IPV4, 0), -22);
    EXPECT_EQ(QN_RTCRouteAddDefaultRoute(0, "abcdefghijklmnop", QN_IN_ADDR_TYPE_IPV4, 0), -75);
}

int Noop(uint32_t, QN_RTC_MONITOR_NOTIFY *, void *)
{
    return 0;
}

TEST(RtcMonitor, CallbackSlotsAndStop)
{
    EXPECT_EQ(QN_RTCGenlMonitorRegCallback(0, Noop, nullptr), -2); // no monitor
    EXPECT_EQ(QN_RTCGenlMonitorUnregCallback(0, 0), -2);
    QN_RTCGenlMonitorRelease(nullptr);

    ASSERT_EQ(QN_RTCMonitorInit(), 0);
    ASSERT_EQ(QN_RTCMonitorInit(), 0); // keeps the running one
    // Registering returns the slot number, handed out from 0 upwards. The first argument differs
    // on each call and the slots still come out of one common set.
    for (int i = 0; i < QN_RTC_MONITOR_SLOT_MAX; i++)
        EXPECT_EQ(QN_RTCGenlMonitorRegCallback(static_cast<uint32_t>(i), Noop, nullptr), i);
    EXPECT_EQ(QN_RTCGenlMonitorRegCallback(0, Noop, nullptr), -2); // the 17th
    EXPECT_EQ(QN_RTCGenlMonitorUnregCallback(0, 16), -22);
    EXPECT_EQ(QN_RTCGenlMonitorUnregCallback(0, -1), -22);
    // Slot 5 was registered with 5 as the first argument and is released here with 9, so the slot
    // number alone decides. Freeing it again is no error.
    EXPECT_EQ(QN_RTCGenlMonitorUnregCallback(9, 5), 0);
    EXPECT_EQ(QN_RTCGenlMonitorUnregCallback(0, 5), 0);           // a free slot
    EXPECT_EQ(QN_RTCGenlMonitorRegCallback(3, Noop, nullptr), 5); // the lowest free slot
    EXPECT_EQ(QN_RTCMonitorUninit(), 0);
    EXPECT_EQ(QN_RTCGenlMonitorRegCallback(0, Noop, nullptr), -2);

    // A monitor of its own, released at once: the stop wakes the thread and joins it.
    QN_RTC_MONITOR_ENTRY *entry = nullptr;
    ASSERT_EQ(QN_RTCGenlMonitorInit(3, &entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->VpnId, 3u);
    QN_RTCGenlMonitorRelease(entry);
}

// What the monitor's callbacks were told about the routes of table 200, and a gate that keeps
// the monitor thread inside the callback while the kernel's events pile up.
struct RouteWatch {
    // Guards every other member. They are shared between the monitor thread, which runs the
    // callback, and the test's own thread.
    std::mutex Mu;
    std::condition_variable Cv;
    // Set by the test to stop the callback at its next matching route, and cleared to let it go.
    bool Hold = false;
    // Set by the callback once it has stopped, so the test knows that the monitor no longer reads
    // its socket.
    bool Held = false;
    // The routes as the callbacks describe them: added on an add event, taken out otherwise. Being
    // a set, it is not disturbed by a route that is reported twice.
    std::set<std::string> Routes;
};
RouteWatch g_Watch;

std::string RouteName(const QN_KERNEL_ROUTE_NOTIFY &R)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (R.IpType == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t be = htonl(R.DstWithMask.Ip);
        inet_ntop(AF_INET, &be, text, sizeof(text));
    } else {
        inet_ntop(AF_INET6, &R.DstWithMask.Ip6, text, sizeof(text));
    }
    return std::string(text) + "/" + std::to_string(R.DstWithMask.Mask);
}

int WatchRoutes(uint32_t, QN_RTC_MONITOR_NOTIFY *Notify, void *)
{
    // Table 200 is used by the tests alone, so routes the kernel makes for itself in other tables
    // do not disturb the comparison.
    if (Notify->Type != MONITOR_ROUTE || Notify->RouteNotify.TableId != 200)
        return 0;
    std::unique_lock<std::mutex> l(g_Watch.Mu);
    if (Notify->RouteNotify.Event == EVENT_ROUTE_ADD)
        g_Watch.Routes.insert(RouteName(Notify->RouteNotify));
    else
        g_Watch.Routes.erase(RouteName(Notify->RouteNotify));
    // Runs on the monitor thread, so nothing is read from the socket until this returns. Held is
    // announced before the wait, and the wait gives up the mutex, without which the test could not
    // clear Hold. The predicate keeps a stray wake-up from ending the stop early.
    if (g_Watch.Hold) {
        g_Watch.Held = true;
        g_Watch.Cv.notify_all();
        g_Watch.Cv.wait(l, [] { return !g_Watch.Hold; });
    }
    return 0;
}

// Reads dumped routes with the parser that the monitor's events also go through, and collects the
// names of those in table 200. Arg must point to the set.
void KernelRoute(const struct nlmsghdr *Msg, void *Arg)
{
    QN_KERNEL_ROUTE_NOTIFY r;
    if (Msg->nlmsg_type == RTM_NEWROUTE && QN_RtcParseRouteMsg(Msg, Msg->nlmsg_len, &r) == 0 && r.TableId == 200)
        static_cast<std::set<std::string> *>(Arg)->insert(RouteName(r));
}

std::set<std::string> KernelRoutes()
{
    std::set<std::string> routes;
    // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
    // that returns one. After a failed dump the set may be incomplete.
    EXPECT_EQ(QN_NetlinkGetAllInfo(KernelRoute, RTM_GETROUTE, &routes), 0);
    return routes;
}

// Adds or removes host route number I of table 200 on lo (10.20.x.y, or 2001:db8::x:y), without
// waiting for an acknowledgement: the kernel applies it within the send.
void RouteChange(QN_RTNL_HANDLE *H, uint16_t Type, bool V6, uint32_t I)
{
    QN_NETLINK_REQ req;
    memset(&req, 0, sizeof(req));
    req.msghdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.msghdr.nlmsg_type = Type;
    // Adding asks for a new route and refuses to replace one, so a number must not be added twice
    // while it is in place. Removing needs no further flags.
    req.msghdr.nlmsg_flags = NLM_F_REQUEST | (Type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.rtm.rtm_family = V6 ? AF_INET6 : AF_INET;
    req.rtm.rtm_dst_len = V6 ? 128 : 32;
    req.rtm.rtm_table = 200;
    req.rtm.rtm_protocol = RTPROT_STATIC;
    req.rtm.rtm_scope = RT_SCOPE_LINK;
    req.rtm.rtm_type = RTN_UNICAST;
    if (V6) {
        uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8};
        dst[14] = static_cast<uint8_t>(I >> 8);
        dst[15] = static_cast<uint8_t>(I);
        QN_NetlinkAddAttr(&req.msghdr, sizeof(req), RTA_DST, dst, 16);
    } else {
        uint32_t dst = htonl(0x0A140000u + I);
        QN_NetlinkAddAttr(&req.msghdr, sizeof(req), RTA_DST, &dst, 4);
    }
    // Looked up at each call because the tests call this inside a namespace of their own, where
    // the index taken at program start need not apply.
    const int lo = static_cast<int>(if_nametoindex("lo"));
    QN_NetlinkAddAttr(&req.msghdr, sizeof(req), RTA_OIF, &lo, 4);
    // A failed check leaves this function but not the calling test, and it covers just the send.
    // Whether the kernel took the route shows when the callers compare their sets.
    ASSERT_EQ(QN_NetlinkSendmsg(H, &req.msghdr), 0);
}

// The monitor's own socket in this process: the one on the groups it joins.
int MonitorSocketFd()
{
    // Goes through the open descriptors of the process. The entries "." and ".." read as 0 and
    // fall out with the standard streams. The socket domain is checked before the address is read
    // as a netlink one. The group mask must match exactly, so a change of the groups the monitor
    // joins has to be made here too. Returns -1 when no socket matches.
    DIR *d = opendir("/proc/self/fd");
    int found = -1;
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        int fd = atoi(e->d_name);
        int domain = 0;
        socklen_t len = sizeof(domain);
        struct sockaddr_nl nl;
        socklen_t nlLen = sizeof(nl);
        if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK &&
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&nl), &nlLen) == 0 && nl.nl_groups == 0x555)
            found = fd;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

TEST(RtcMonitor, ReceiveBufferForcedPastTheHostCap)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(QN_RTCMonitorInit(), 0);
        int fd = -1;
        ASSERT_TRUE(qntest::WaitFor([&] { return (fd = MonitorSocketFd()) >= 0; }, 10000));
        int got = 0;
        socklen_t len = sizeof(got);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
        // The bound is 62914560 bytes. A plain SO_RCVBUF is held to the host's rmem_max, so where
        // that is lower, a value this large can be reached only by forcing it.
        EXPECT_GE(got, 2 * 31457280) << "the kernel doubles what it was given";
        QN_RTCMonitorUninit();
    });
}

// The start returns once the monitor listens: a change made right after it is reported as an
// event of its own, with no resynchronisation needed.
TEST(RtcMonitor, ChangesRightAfterTheStartAreReported)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(QN_RTCMonitorInit(), 0);
        // The callback has to be in place before the first change, or the event would pass with
        // nobody to record it.
        ASSERT_GE(QN_RTCGenlMonitorRegCallback(0, WatchRoutes, nullptr), 0);
        QN_RTNL_HANDLE h;
        ASSERT_EQ(QN_NetlinkCreatSock(&h), 0);
        RouteChange(&h, RTM_NEWROUTE, false, 1);
        RouteChange(&h, RTM_NEWROUTE, true, 1);
        EXPECT_TRUE(qntest::WaitFor(
            [] {
                std::lock_guard<std::mutex> l(g_Watch.Mu);
                return g_Watch.Routes == std::set<std::string>{"10.20.0.1/32", "2001:db8::1/128"};
            },
            10000));
        QN_RTC_MONITOR_STATS stats;
        QN_RTCGenlMonitorStatsGet(&stats);
        // Both routes could also have become known through a new dump. A count of 0 shows that
        // they came as events.
        EXPECT_EQ(stats.Resyncs, 0u);
        QN_NetlinkReleaseSock(h.Fd);
        QN_RTCMonitorUninit();
    });
}

// With a receive buffer of a few messages and the monitor thread held inside a callback, a burst
// of route changes overruns the socket; once let go, the monitor counts the overrun, dumps the
// routes again and reports the difference, so its callbacks end up knowing the kernel's routes.
TEST(RtcMonitor, RoutesLostInAnOverrunAreReportedAgain)
{
    QN_REQUIRE_NETNS();
    const struct {
        const char *Name;
        uint32_t Before;  // routes in place before the burst
        uint32_t Added;   // routes added during the burst
        uint32_t Removed; // of those in place, removed during the burst
        bool V6;          // IPv6 routes beside the IPv4 ones
    } cases[] = {
        {"routes added while events were lost", 0, 600, 0, false},
        {"routes removed while events were lost", 300, 0, 300, false},
        {"both families, added and removed", 200, 300, 150, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        qntest::RunInNetns([&c] {
            // Set before the start, so the monitor has the small buffer from its first event.
            QN_RTCGenlMonitorRcvBufSet(4096);
            ASSERT_EQ(QN_RTCMonitorInit(), 0);
            ASSERT_GE(QN_RTCGenlMonitorRegCallback(0, WatchRoutes, nullptr), 0);
            QN_RTNL_HANDLE h;
            ASSERT_EQ(QN_NetlinkCreatSock(&h), 0);
            auto agree = [] {
                // The dump is taken before the lock, so the monitor thread can go on delivering
                // events meanwhile. The two sides may differ for a moment, which is why this is
                // polled instead of checked once.
                std::set<std::string> kernel = KernelRoutes();
                std::lock_guard<std::mutex> l(g_Watch.Mu);
                return g_Watch.Routes == kernel;
            };
            for (uint32_t i = 0; i < c.Before; i++) {
                RouteChange(&h, RTM_NEWROUTE, false, i);
                if (c.V6)
                    RouteChange(&h, RTM_NEWROUTE, true, i);
            }
            // The small buffer may overrun already here: the burst starts once that is settled.
            QN_RTC_MONITOR_STATS before = {};
            ASSERT_TRUE(qntest::WaitFor(
                [&] {
                    QN_RTCGenlMonitorStatsGet(&before);
                    return !before.ResyncPending && agree();
                },
                30000))
                << "the routes before the burst";
            // Read again because the wait took its numbers before it compared the routes. The
            // checks at the end need a starting point that includes everything counted up to here.
            QN_RTCGenlMonitorStatsGet(&before);

            {
                std::lock_guard<std::mutex> l(g_Watch.Mu);
                // Hold has to be set before the triggering route is added, or its event could pass
                // through the callback without stopping. Held is cleared at the same time so that
                // an old value cannot end the wait below.
                g_Watch.Hold = true;
                g_Watch.Held = false;
            }
            // The number lies far above those of the cases, so it clashes with no other route. It
            // is added for IPv4 alone, also in the case with both families.
            RouteChange(&h, RTM_NEWROUTE, false, 60000); // the event the thread stops at
            {
                std::unique_lock<std::mutex> l(g_Watch.Mu);
                ASSERT_TRUE(g_Watch.Cv.wait_for(l, std::chrono::seconds(30), [] { return g_Watch.Held; }));
            }
            // From here on the thread is stopped and the events stay in the socket until it is
            // full. The third case sends 900 of them: 150 removals and 300 additions, each for two
            // families.
            for (uint32_t i = 0; i < c.Removed; i++) {
                RouteChange(&h, RTM_DELROUTE, false, i);
                if (c.V6)
                    RouteChange(&h, RTM_DELROUTE, true, i);
            }
            // Numbering goes on after the routes that were there before, so the additions meet
            // neither those still in place nor those just removed.
            for (uint32_t i = c.Before; i < c.Before + c.Added; i++) {
                RouteChange(&h, RTM_NEWROUTE, false, i);
                if (c.V6)
                    RouteChange(&h, RTM_NEWROUTE, true, i);
            }
            {
                std::lock_guard<std::mutex> l(g_Watch.Mu);
                // Changed under the mutex so that the callback cannot miss it between testing the
                // predicate and going to sleep. Later events find it false and pass straight
                // through.
                g_Watch.Hold = false;
            }
            g_Watch.Cv.notify_all();

            QN_RTC_MONITOR_STATS after = {};
            EXPECT_TRUE(qntest::WaitFor(
                [&] {
                    QN_RTCGenlMonitorStatsGet(&after);
                    // All three are needed: a resynchronisation has happened since the burst, none
                    // is still due, and the callbacks' view equals the kernel's.
                    return after.Resyncs > before.Resyncs && !after.ResyncPending && agree();
                },
                30000));
            EXPECT_GT(after.Overruns, before.Overruns);
            // Shows that the new dump found differences and passed them on to the callbacks.
            EXPECT_GT(after.RoutesReported, before.RoutesReported);
            // The routes of one family, with the one that stopped the thread as the final 1. The
            // cases give 601, 1 and 351. With both families the total is 2 * 351 - 1 = 701,
            // because that extra route has no IPv6 twin.
            const size_t want = c.Before - c.Removed + c.Added + 1;
            std::lock_guard<std::mutex> l(g_Watch.Mu);
            EXPECT_EQ(g_Watch.Routes.size(), c.V6 ? 2 * want - 1 : want);
            QN_NetlinkReleaseSock(h.Fd);
            QN_RTCMonitorUninit();
        });
    }
}

} // namespace
