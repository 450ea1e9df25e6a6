// The stand-in's parsers of rtnetlink route and link messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>

#include <vector>

#include "librtc/rtc_netlink_monitor.h"

namespace {

// Builds one message of the given type with its fixed header and attributes.
class NlMsg {
public:
    NlMsg(uint16_t type, const void *fixed, size_t fixedLen)
    {
        buf_.resize(NLMSG_LENGTH(fixedLen));
        memcpy(buf_.data() + NLMSG_HDRLEN, fixed, fixedLen);
        Hdr()->nlmsg_type = type;
        Sync();
    }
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
    const void *data() const { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    struct nlmsghdr *Hdr() { return reinterpret_cast<struct nlmsghdr *>(buf_.data()); }

private:
    void Sync() { Hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size()); }
    std::vector<uint8_t> buf_;
};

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

TEST(RtnlRouteParse, DefaultRouteWithGatewayAndMetric)
{
    struct rtmsg r = Rtm(AF_INET, 0);
    uint32_t gw = htonl(0x0A010001);
    NlMsg m(RTM_NEWROUTE, &r, sizeof(r));
    m.Attr(RTA_GATEWAY, &gw, 4).U32(RTA_PRIORITY, 100).U32(RTA_OIF, if_nametoindex("lo"));
    QN_KERNEL_ROUTE_NOTIFY out;
    ASSERT_EQ(QN_RtcParseRouteMsg(m.data(), m.size(), &out), 0);
    EXPECT_EQ(out.Event, EVENT_ROUTE_ADD);
    EXPECT_EQ(out.IpType, QN_IN_ADDR_TYPE_IPV4);
    EXPECT_EQ(out.DstWithMask.Ip, 0u);
    EXPECT_EQ(out.DstWithMask.Mask, 0);
    EXPECT_EQ(out.Gateway.Ip, 0x0A010001u);
    EXPECT_EQ(out.Priority, 100u);
    EXPECT_EQ(out.TableId, RT_TABLE_MAIN);
    EXPECT_STREQ(out.ifName, "lo");
}

TEST(RtnlRouteParse, Refusals)
{
    QN_KERNEL_ROUTE_NOTIFY out;
    struct rtmsg v4 = Rtm(AF_INET, 24);
    uint32_t dst = htonl(0x0A000000);
    NlMsg good(RTM_DELROUTE, &v4, sizeof(v4));
    good.Attr(RTA_DST, &dst, 4);
    ASSERT_EQ(QN_RtcParseRouteMsg(good.data(), good.size(), &out), 0);
    EXPECT_EQ(out.Event, EVENT_ROUTE_DEL);
    EXPECT_EQ(out.DstWithMask.Ip, 0x0A000000u);
    EXPECT_STREQ(out.ifName, "");

    EXPECT_EQ(QN_RtcParseRouteMsg(good.data(), good.size() - 1, &out), -22); // cut short
    EXPECT_EQ(QN_RtcParseRouteMsg(good.data(), NLMSG_HDRLEN, &out), -22);

    struct rtmsg bridge = Rtm(AF_BRIDGE, 0);
    NlMsg other(RTM_NEWROUTE, &bridge, sizeof(bridge));
    EXPECT_EQ(QN_RtcParseRouteMsg(other.data(), other.size(), &out), -97);

    uint8_t sixteen[16] = {};
    NlMsg wrongLen(RTM_NEWROUTE, &v4, sizeof(v4));
    wrongLen.Attr(RTA_DST, sixteen, 16);
    EXPECT_EQ(QN_RtcParseRouteMsg(wrongLen.data(), wrongLen.size(), &out), -22);

    struct rtmsg badPrefix = Rtm(AF_INET, 33);
    NlMsg prefix(RTM_NEWROUTE, &badPrefix, sizeof(badPrefix));
    EXPECT_EQ(QN_RtcParseRouteMsg(prefix.data(), prefix.size(), &out), -22);
}

TEST(RtnlLinkParse, MtuAndState)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof(ifi));
    ifi.ifi_flags = IFF_UP | IFF_RUNNING;
    NlMsg m(RTM_NEWLINK, &ifi, sizeof(ifi));
    m.Attr(IFLA_IFNAME, "eth7", 5).U32(IFLA_MTU, 1400);
    QN_KERNEL_LINK_NOTIFY out;
    BOOL hasMtu = FALSE;
    uint16_t mtu = 0;
    ASSERT_EQ(QN_RtcParseLinkMsg(m.data(), m.size(), &out, &hasMtu, &mtu), 0);
    EXPECT_STREQ(out.IfName, "eth7");
    EXPECT_TRUE(hasMtu);
    EXPECT_EQ(mtu, 1400);
    EXPECT_EQ(out.IfState, QN_CONF_IF_STATE_UP);

    NlMsg longName(RTM_NEWLINK, &ifi, sizeof(ifi));
    longName.Attr(IFLA_IFNAME, "abcdefghijklmnopq", 18);
    EXPECT_EQ(QN_RtcParseLinkMsg(longName.data(), longName.size(), &out, &hasMtu, &mtu), -22);
}

} // namespace
