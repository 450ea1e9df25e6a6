// The controller's LAN item turned into the agent's LAN record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanConfList.h"
#include "cpe-agent/src/modules/lanwan/quiltnetPbToConfNetioLan.h"
#include "librtc/rtc_sqlite.h"

namespace {

// Conf keeps only its DpLanConf readable once Convert returns; the subnets live on as texts in
// Trust and Und. History starts at 7, a number that neither true nor false would write, so a test
// can tell a conversion that left the argument alone (7) from one that wrote false (0).
struct Converted {
    int Ret = 0;
    QN_RTC_NETIO_CONF_LAN Conf;
    uint32_t History = 7;
    std::vector<std::string> Trust, Und;
};

std::string Text(const QN_CONF_IP_MASK &M)
{
    char buf[64];
    if (M.IpType == 0) {
        uint32_t be = htonl(M.Ip);
        inet_ntop(AF_INET, &be, buf, sizeof(buf));
    } else {
        inet_ntop(AF_INET6, &M.Ip6, buf, sizeof(buf));
    }
    return std::string(buf) + "/" + std::to_string(M.Mask);
}

// Converts the item given as protobuf text; the record is released before returning.
Converted Convert(const std::string &ItemText)
{
    Converted c;
    // Conf has no initial value of its own. Zeroing it keeps RtcLanConf null when the text does
    // not parse or the conversion stops early, and the checks and the release below depend on
    // that.
    memset(&c.Conf, 0, sizeof(c.Conf));
    ProtobufCMessage *msg = QN_TransMsgStr2Protobuf(&lan_item__descriptor, ItemText.c_str());
    EXPECT_NE(msg, nullptr) << ItemText;
    if (msg == nullptr)
        return c;
    c.Ret = QN_PbToConfNetioLan(reinterpret_cast<LanItem *>(msg), &c.Conf, &c.History);
    const QN_RTC_CONF_LAN *rtc = static_cast<const QN_RTC_CONF_LAN *>(c.Conf.RtcLanConf);
    if (rtc != nullptr) {
        // A finished record pairs a null array with a count of 0 and a real array with a count
        // above it. A failed one must show two null arrays, even if its holder was already
        // allocated, so no half-built list can be followed or freed twice.
        if (c.Ret == 0) {
            EXPECT_EQ(rtc->TrustSubnet == nullptr, rtc->TrustSubnetNum == 0);
            EXPECT_EQ(rtc->UndSubnet == nullptr, rtc->UndSubnetNum == 0);
            for (uint32_t i = 0; i < rtc->TrustSubnetNum; i++)
                c.Trust.push_back(Text(rtc->TrustSubnet[i]));
            for (uint32_t i = 0; i < rtc->UndSubnetNum; i++)
                c.Und.push_back(Text(rtc->UndSubnet[i]));
        } else {
            EXPECT_EQ(rtc->TrustSubnet, nullptr);
            EXPECT_EQ(rtc->UndSubnet, nullptr);
        }
    }
    // The flat part is copied out before the release and put back after it, so callers may read
    // ids, flags and names whatever the release does to the record. Pointers in Conf must not be
    // followed after this.
    QN_CONF_LAN dp = c.Conf.DpLanConf;
    QN_ReleaseLanConf(&c.Conf);
    c.Conf.DpLanConf = dp;
    protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
    return c;
}

using Texts = std::vector<std::string>;

// 10.0.0.0 = 167772160, 10.1.2.3 = 167838211, 192.168.1.0 = 3232235776
TEST(LanConfConversion, SubnetTable)
{
    // Trust and Und are compared only where Ret is 0. For a failing row they stay empty, and the
    // null arrays are checked inside Convert.
    struct Case {
        const char *Name;
        std::string Item;
        int Ret;
        Texts Trust, Und;
    };
    const std::string v4cidr24 = "cidr { ip: 167772160 mask: 24 }";
    // IPv6 values are octal escapes for the text parser: \040\001\015\270 are the bytes 20 01 0d
    // b8, and a value shorter than 16 bytes is filled with zeros, so these four with mask 32 give
    // 2001:db8::/32. The mask of 256 matters because its low 8 bits are 0: cut to a byte before
    // the range check, it would pass as a valid mask.
    const Case cases[] = {
        {"no routes, empty netlist", "id: 1 ifname: \"eth0\"", 0, {}, {}},
        {"plain netlist keeps duplicates",
         "id: 1 ifname: \"eth0\" netlist { " + v4cidr24 + " } netlist { " + v4cidr24 + " }",
         0,
         {"10.0.0.0/24", "10.0.0.0/24"},
         {}},
        {"plain netlist: a host address has mask 32",
         "id: 1 ifname: \"eth0\" netlist { ip: 3232235776 }",
         0,
         {"192.168.1.0/32"},
         {}},
        {"plain netlist: an item with only a range is skipped, not a copy of the one before",
         "id: 1 ifname: \"eth0\" netlist { " + v4cidr24 + " } netlist { ipRange { begin: 1 len: 2 } }",
         0,
         {"10.0.0.0/24"},
         {}},
        {"plain netlist: only a range gives no subnet",
         "id: 1 ifname: \"eth0\" netlist { ipRange { begin: 1 } }",
         0,
         {},
         {}},
        {"route items of one kind are de-duplicated",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { " + v4cidr24 +
             " } } lanRouteConf { addrType: 1 subnetType: 1 ipv4NetList { " + v4cidr24 + " } }",
         0,
         {"10.0.0.0/24"},
         {}},
        {"trust and und lists are independent",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { " + v4cidr24 +
             " } } lanRouteConf { addrType: 1 subnetType: 2 ipv4NetList { " + v4cidr24 + " } }",
         0,
         {"10.0.0.0/24"},
         {"10.0.0.0/24"}},
        {"subnet type 3 contributes nothing",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 subnetType: 3 ipv4NetList { " + v4cidr24 + " } }",
         0,
         {},
         {}},
        {"host bits are kept; a CIDR keeps its mask, also 0",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167838211 mask: 24 } } "
         "ipv4NetList { cidr { ip: 167772160 mask: 0 } } ipv4NetList { cidr { ip: 0 mask: 0 } } }",
         0,
         {"10.1.2.3/24", "10.0.0.0/0", "0.0.0.0/0"},
         {}},
        {"plain netlist: a CIDR of mask 0 is no host",
         "id: 1 ifname: \"eth0\" netlist { cidr { ip: 167772160 mask: 0 } }",
         0,
         {"10.0.0.0/0"},
         {}},
        {"an IPv4 mask of 33 fails the conversion",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { " + v4cidr24 +
             " } ipv4NetList { cidr { ip: 1 mask: 33 } } }",
         -EINVAL,
         {},
         {}},
        {"route item: IPv4 item with only a range is skipped",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { ipRange { begin: 5 } } ipv4NetList { " +
             v4cidr24 + " } }",
         0,
         {"10.0.0.0/24"},
         {}},
        {"IPv6 address and CIDR; a range-only item is skipped",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 2 subnetType: 2 ipv6NetList { ipv6: "
         "\"\\040\\001\\015\\270\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\001\" } "
         "ipv6NetList { ipv6Cidr { ipv6: \"\\040\\001\\015\\270\" ipv6Mask: 32 } } "
         "ipv6NetList { ipv6Range { ipv6Begin: \"\\001\" ipv6End: \"\\002\" } } }",
         0,
         {},
         {"2001:db8::1/128", "2001:db8::/32"}},
        {"the duplicate test tells the families apart: ::/0 after 0.0.0.0/0 stays, and the other order",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 0 mask: 0 } } } "
         "lanRouteConf { addrType: 2 ipv6NetList { ipv6Cidr { ipv6: \"\\000\" ipv6Mask: 0 } } } "
         "lanRouteConf { addrType: 2 subnetType: 2 ipv6NetList { ipv6Cidr { ipv6: \"\\000\" ipv6Mask: 0 } } } "
         "lanRouteConf { addrType: 1 subnetType: 2 ipv4NetList { cidr { ip: 0 mask: 0 } } }",
         0,
         {"0.0.0.0/0", "::/0"},
         {"::/0", "0.0.0.0/0"}},
        {"an IPv6 mask of 129 fails the conversion, as the IPv4 one of 33",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 2 ipv6NetList { ipv6Cidr { ipv6: \"\\040\\001\" ipv6Mask: "
         "64 } } ipv6NetList { ipv6Cidr { ipv6: \"\\001\" ipv6Mask: 129 } } }",
         -EINVAL,
         {},
         {}},
        {"an IPv6 mask of 128 is a host",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 2 ipv6NetList { ipv6Cidr { ipv6: \"\\040\\001\" ipv6Mask: "
         "128 } } }",
         0,
         {"2001::/128"},
         {}},
        {"IPv6 mask above 8 bits fails",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 2 ipv6NetList { ipv6Cidr { ipv6: \"\\001\" ipv6Mask: 256 } "
         "} }",
         -EINVAL,
         {},
         {}},
        {"an empty IPv6 next hop fails",
         "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 2 ipv6NextHop: \"\" ipv6NetList { ipv6Cidr { ipv6: "
         "\"\\001\" ipv6Mask: 8 } } }",
         -EINVAL,
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Converted got = Convert(c.Item);
        EXPECT_EQ(got.Ret, c.Ret);
        if (c.Ret == 0) {
            EXPECT_EQ(got.Trust, c.Trust);
            EXPECT_EQ(got.Und, c.Und);
        }
    }
}

// The id has to fit 16 bits, so 65535 is the last one taken, and 0 is not refused. An interface
// name may have 15 characters, which with the terminator makes 16 bytes; one more gives -EOVERFLOW
// instead of a shortened name.
TEST(LanConfConversion, FieldsNamesAndLimits)
{
    struct Case {
        const char *Name;
        std::string Item;
        int Ret;
    };
    const Case cases[] = {
        {"id 65535", "id: 65535 ifname: \"eth0\"", 0},
        {"id 65536", "id: 65536 ifname: \"eth0\"", -EOVERFLOW},
        {"id 0 converts", "id: 0 ifname: \"eth0\"", 0},
        {"15-character name", "id: 1 ifname: \"abcdefghijklmno\"", 0},
        {"16-character name", "id: 1 ifname: \"abcdefghijklmnop\"", -EOVERFLOW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Convert(c.Item).Ret, c.Ret);
    }

    // One item fills every field checked below. Its first two routes are both trust routes with
    // different next hops, and the third has the ignored subnet type 3, which shows which next hop
    // wins and that the subnets of several routes join in one list.
    Converted got = Convert("id: 4 vpnId: 9 ifname: \"enp1s0\" l2: true virtual: true vswitchId: 258 "
                            "macFilterId: 513 lanRouteConf { addrType: 1 ipv4NextHop: 1 ipv4NetList { ip: 1 } } "
                            "lanRouteConf { addrType: 1 ipv4NextHop: 2 ipv4NetList { ip: 2 } } "
                            "lanRouteConf { addrType: 1 subnetType: 3 ipv4NextHop: 3 }");
    ASSERT_EQ(got.Ret, 0);
    const QN_CONF_LAN &dp = got.Conf.DpLanConf;
    EXPECT_EQ(dp.CommConf.Id, 4);
    EXPECT_EQ(dp.CommConf.VpnId, 9U);
    EXPECT_STREQ(dp.PhyIfName, "enp1s0");
    // The comparison is for equality, so a flag set without being asked for fails the test too.
    EXPECT_EQ(dp.CommConf.Flags, QN_CONF_LAN_FLAG_L2LAN | QN_CONF_LAN_FLAG_VIRTUAL);
    // These two ids are narrowed to their low byte and not refused: 258 is 256 + 2 and leaves 2,
    // 513 is 2 * 256 + 1 and leaves 1.
    EXPECT_EQ(dp.CommConf.VSwitchId, 2);
    EXPECT_EQ(dp.CommConf.MacFilterId, 1);
    EXPECT_EQ(dp.CommConf.Nexthop, 2U) << "the later item's next hop, type 3 ignored";
    EXPECT_STREQ(dp.IpsetTrustLocalSubnet, "vpn9_lan4_static_trust_subnet");
    EXPECT_STREQ(dp.IpsetUndLocalSubnet, "vpn9_lan4_static_und_subnet");
    EXPECT_STREQ(dp.IpsetValidatedLocalSubnet, "vpn9_lan4_validated_ip");
    EXPECT_STREQ(dp.IpsetDynRoute, "vpn9_lan4_dynroute_subnet");
    EXPECT_STREQ(dp.IpsetLanSuper, "vpn9_lan4_super_subnet");
    EXPECT_EQ(got.Trust, (Texts{"0.0.0.1/32", "0.0.0.2/32"}));
}

TEST(LanConfConversion, PersistenceFlagsOnlyWhileEnabled)
{
    const std::string item = "id: 1 ifname: \"eth0\" persistentFlag: true historyPersistent: false";
    QN_SetPersistentConfEnable(FALSE);
    // With the switch off both persistence fields of the item are passed over: no flag is set, and
    // the history argument keeps its 7.
    Converted off = Convert(item);
    EXPECT_EQ(off.Conf.DpLanConf.CommConf.Flags, 0);
    EXPECT_EQ(off.History, 7U);
    QN_SetPersistentConfEnable(TRUE);
    QN_SetOrchPersistentConfEnable(TRUE);
    Converted on = Convert(item);
    // The switch is process-wide, so it goes off again before the checks and the tests that follow
    // do not inherit it.
    QN_SetPersistentConfEnable(FALSE);
    EXPECT_EQ(on.Conf.DpLanConf.CommConf.Flags, QN_CONF_LAN_FLAG_PERSISTENT);
    EXPECT_EQ(on.History, 0U);
}

TEST(LanConfConversion, OutOfMemoryLeavesNullArraysAndTheTextKeepsTheItem)
{
    const std::string item = "id: 1 ifname: \"eth0\" lanRouteConf { addrType: 1 ipv4NetList { ip: 1 } "
                             "ipv4NetList { ip: 1 } } lanRouteConf { addrType: 1 subnetType: 2 ipv4NetList { ip: 3 } }";
    // Allocations: the list holder, the trust array, the und array, the trust array's exact copy.
    for (int budget = 0; budget < 4; budget++) {
        SCOPED_TRACE(budget);
        _QN_PbToConfNetioLanSetAllocBudget(budget);
        EXPECT_EQ(Convert(item).Ret, -ENOMEM);
    }
    // A budget of -1 lifts the limit; the conversion below has to succeed.
    _QN_PbToConfNetioLanSetAllocBudget(-1);

    ProtobufCMessage *msg = QN_TransMsgStr2Protobuf(&lan_item__descriptor, item.c_str());
    ASSERT_NE(msg, nullptr);
    QN_RTC_NETIO_CONF_LAN conf;
    memset(&conf, 0, sizeof(conf));
    // The history argument may be null. After success the record also carries the item as text on
    // a single line, which the checks below look for by its interface name and the absence of a
    // line break.
    ASSERT_EQ(QN_PbToConfNetioLan(reinterpret_cast<LanItem *>(msg), &conf, nullptr), 0);
    ASSERT_NE(conf.LanPbMsgStr, nullptr);
    EXPECT_NE(strstr(conf.LanPbMsgStr, "ifname:\"eth0\""), nullptr) << conf.LanPbMsgStr;
    EXPECT_EQ(strchr(conf.LanPbMsgStr, '\n'), nullptr);
    QN_ReleaseLanConf(&conf);
    protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
    EXPECT_EQ(QN_PbToConfNetioLan(nullptr, &conf, nullptr), -EINVAL);
}

TEST(LanConfConversion, SubnetExistTests)
{
    QN_CONF_IP_MASK list[2];
    memset(list, 0, sizeof(list));
    list[0].Ip = 0x0A000000;
    list[0].Mask = 8;
    list[1].IpType = 1;
    list[1].Ip6.In6.U6Addr8[0] = 0x20;
    list[1].Mask = 16;
    EXPECT_EQ(_QN_LanIsIpv4SubnetExist(list, 2, 0x0A000000, 8), 1);
    EXPECT_EQ(_QN_LanIsIpv4SubnetExist(list, 2, 0x0A000000, 9), 0);
    EXPECT_EQ(_QN_LanIsIpv4SubnetExist(list, 0, 0x0A000000, 8), 0);
    uint8_t v6[16] = {0x20};
    EXPECT_EQ(_QN_LanIsIpv6SubnetExist(list, 2, v6, 16), 1);
    EXPECT_EQ(_QN_LanIsIpv6SubnetExist(list, 1, v6, 16), 0);
}

} // namespace
