// The controller's WAN item turned into the datapath's WAN record, the MAC texts, and the WAN
// task handler against a recording IMC server.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentWan.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentWanV2.h"
#include "cpe-agent/src/modules/lanwan/quiltnetPbtoConfNetioWan.h"
#include "librtc/rtc_sqlite.h"
#include "tests/cpe-agent/imc_recorder.h"

namespace {

using qnagenttest::ImcRecorder;

// A WAN item parsed from protobuf text, freed at the end of the scope.
class Item {
public:
    // The check is EXPECT_NE, which records a failure but does not stop the test, so an Item can
    // exist without a message and Get() then returns null.
    explicit Item(const std::string &Text) : msg_(QN_TransMsgStr2Protobuf(&wan_item__descriptor, Text.c_str()))
    {
        EXPECT_NE(msg_, nullptr) << Text;
    }
    // The message is released through the agent library's allocator; protobuf-c needs a message to
    // be freed with the allocator that built it.
    ~Item()
    {
        if (msg_ != nullptr)
            protobuf_c_message_free_unpacked(msg_, &g_AgentLibProtoAllocator);
    }
    // A copy would hold the same raw pointer, and both destructors would free it.
    Item(const Item &) = delete;
    Item &operator=(const Item &) = delete;
    // A protobuf-c message struct starts with its ProtobufCMessage base, so the cast holds for a
    // message parsed with the WanItem descriptor. The pointer is borrowed and dies with the Item.
    WanItem *Get() const { return reinterpret_cast<WanItem *>(msg_); }

private:
    ProtobufCMessage *msg_;
};

// The trailing space lets a caller append item-level fields straight after the closing brace, as
// Wan does with Outer.
std::string Table(const std::string &Fields)
{
    return "wanTable { " + Fields + " } ";
}

// id 3, "eth1", type 1, the controller's WAN, priority 2, unless Extra gives the field; Extra
// goes into the wan table, Outer into the item.
std::string Wan(const std::string &Extra = "", const std::string &Outer = "")
{
    // Defaults that Extra overrides are left out, so that no field is given twice. For Extra
    // "wanType: 8" the default "wanType: 1" is dropped, and the table holds id, ifname,
    // orchConnection and priority followed by "wanType: 8".
    std::string fields;
    for (const char *d : {"id: 3", "ifname: \"eth1\"", "wanType: 1", "orchConnection: true", "priority: 2"}) {
        // The key runs up to the first space and so keeps its colon, as in "id:".
        const std::string key = std::string(d).substr(0, std::string(d).find(' '));
        // A key counts as given at the very start of Extra or right after a space, so the tail of
        // a longer field name does not match. The search does not look at nesting: a field of the
        // same name inside a sub-message of Extra would drop the default too.
        if (Extra.find(key) != 0 && Extra.find(" " + key) == std::string::npos)
            fields += std::string(d) + " ";
    }
    return Table(fields + Extra) + Outer;
}

// Copies the raw bytes into a vector, so that EXPECT_EQ compares by value and prints both sides
// when they differ.
std::vector<uint8_t> Bytes(const void *P, size_t N)
{
    const uint8_t *b = static_cast<const uint8_t *>(P);
    return std::vector<uint8_t>(b, b + N);
}

// Pads the leading bytes of an IPv6 address with zeros to 16: In6({0xfe, 0x80}) is fe 80 and
// fourteen zero bytes.
std::vector<uint8_t> In6(std::initializer_list<uint8_t> Head)
{
    std::vector<uint8_t> v(Head);
    v.resize(16, 0);
    return v;
}

// Looks at the object's raw bytes, padding included, so a struct passed here has to be cleared
// with memset first. A length of 0 counts as all zero.
bool AllZero(const void *P, size_t N)
{
    const uint8_t *b = static_cast<const uint8_t *>(P);
    for (size_t i = 0; i < N; i++)
        if (b[i] != 0)
            return false;
    return true;
}

// 10.0.0.1 = 167772161, 10.0.0.254 = 167772414, 8.8.8.8 = 134744072, 1.1.1.1 = 16843009
// 2001:db8:: as bytes: "\040\001\015\270"
const char kV6[] = "\\040\\001\\015\\270";

// Each row is converted into a fresh record, then the return code and the record are checked. Rows
// come in pairs around a limit where there is one, such as mask 32 accepted and 33 refused, so
// moving a limit in the conversion shows up here.
TEST(WanConfConversion, FieldTable)
{
    using Check = std::function<void(const QN_CONF_WAN &)>;
    // Expect runs for refused items as well, which lets a row state what a failed conversion
    // leaves behind.
    struct Case {
        const char *Name;
        std::string Item;
        int Ret;
        Check Expect;
    };
    // For rows where the return code is all that matters. It has to be a real function, since
    // calling an empty std::function throws.
    const Check none = [](const QN_CONF_WAN &) {};
    const Case cases[] = {
        {"the least item", Wan(), 0,
         [](const QN_CONF_WAN &w) {
             const QN_CONF_WAN_COMMON &c = w.CommConf;
             EXPECT_EQ(c.WanId, 3);
             EXPECT_EQ(c.ShaperId, 0) << "no shaper id: 0, with a warning";
             EXPECT_EQ(QN_ConfWanGetType(&c), 1);
             // The type and the flags share one byte-wide field: type 1 sits in the low bits with
             // the controller flag on top.
             EXPECT_EQ(c.TypeBits, 0x01 | QN_CONF_WAN_BIT_ORCH);
             EXPECT_EQ(c.Flags, 0);
             EXPECT_EQ(c.Priority, 2);
             EXPECT_EQ(c.MtuReserveSpace, 16) << "the reserve is fixed";
             EXPECT_STREQ(w.PhyIfName, "eth1");
             EXPECT_TRUE(AllZero(w.ShaperConf, sizeof(w.ShaperConf)));
             EXPECT_TRUE(AllZero(w.Stats, sizeof(w.Stats)));
             EXPECT_EQ(c.MacFilterId, 0);
             EXPECT_EQ(c.GwIp, 0u);
         }},
        {"every plain field",
         Wan("wanType: 7 masterIp { ip: 167772161 mask: 24 } gatewayIp: 167772414 asDefaultRoute: true "
             "minUsage: true exclusiveMode: true backupFlag: true multiSubInterface: true mtuReserve: 1500 "
             "ipv6MasterIp { ipv6: \"" +
                 std::string(kV6) + "\\001\" ipv6Mask: 64 } ipv6GatewayIp: \"" + kV6 + "\\376\" engineNum: 4",
             "vpnId: 9 shaperId: 261 macFilterId: 7 dns: 134744072 dns: 16843009 ipv6Dns: \"" + std::string(kV6) +
                 "\" ipv6Dns: \"\\376\\200\""),
         0,
         [](const QN_CONF_WAN &w) {
             const QN_CONF_WAN_COMMON &c = w.CommConf;
             EXPECT_EQ(c.VpnId, 9u);
             // 261 is 0x105, so 0x05 is left. Unlike the WAN id, a shaper id that is too large is
             // cut and not refused.
             EXPECT_EQ(c.ShaperId, 5) << "the low 8 bits of 261";
             EXPECT_EQ(c.MacFilterId, 0) << "not taken from the item";
             EXPECT_EQ(QN_ConfWanGetType(&c), 7);
             // The mask drops the low four bits, where type 7 sits, and compares the upper four
             // exactly, so a stray flag there fails the row.
             EXPECT_EQ(c.TypeBits & 0xF0, QN_CONF_WAN_BIT_ORCH | QN_CONF_WAN_BIT_SYS_ROUTE | QN_CONF_WAN_BIT_MIN_USAGE);
             EXPECT_EQ(c.Flags, QN_CONF_WAN_BIT_EXCLUSIVE | QN_CONF_WAN_BIT_BACKUP | QN_CONF_WAN_BIT_MULTI_SUBIF);
             // The item asks for 1500 and the record still says 16. The value in mtuReserve is
             // range-checked, as the 65536 row shows, but it does not reach the record.
             EXPECT_EQ(c.MtuReserveSpace, 16);
             EXPECT_EQ(c.MasterIp, 167772161u);
             EXPECT_EQ(c.MasterIpMask, 24);
             EXPECT_EQ(c.GwIp, 167772414u);
             // The one gatewayIp of the item fills both gateway fields; the IPv6 gateway below
             // behaves the same way.
             EXPECT_EQ(c.CtrlFlowGwIp, 167772414u);
             // The text gives five bytes, the four of kV6 and then 01; the other eleven are
             // expected to be zero.
             EXPECT_EQ(Bytes(&c.MasterIp6, 16), In6({0x20, 0x01, 0x0d, 0xb8, 0x01}));
             EXPECT_EQ(c.MasterIp6Mask, 64);
             EXPECT_EQ(Bytes(&c.GwIp6, 16), In6({0x20, 0x01, 0x0d, 0xb8, 0xfe}));
             EXPECT_EQ(Bytes(&c.CtrlFlowGwIp6, 16), Bytes(&c.GwIp6, 16));
             // The servers keep the order of the item. There are two slots for each address
             // family, and a third server is refused with -EOVERFLOW in the rows below.
             EXPECT_EQ(c.DnsIp[0], 134744072u);
             EXPECT_EQ(c.DnsIp[1], 16843009u);
             EXPECT_EQ(Bytes(&c.DnsIp6[0], 16), In6({0x20, 0x01, 0x0d, 0xb8}));
             EXPECT_EQ(Bytes(&c.DnsIp6[1], 16), In6({0xfe, 0x80})) << "a short value fills the leading bytes";
             EXPECT_EQ(c.ProxyIp, 0u);
         }},
        {"WAN id 256", Table("id: 256 ifname: \"eth1\" wanType: 1 orchConnection: false priority: 0"), -EINVAL, none},
        {"WAN id 255", Table("id: 255 ifname: \"eth1\" wanType: 1 orchConnection: false priority: 0"), 0,
         [](const QN_CONF_WAN &w) {
             // 255 is the largest id taken. 256 is refused by the row above and not cut to 0,
             // which would name another WAN.
             EXPECT_EQ(w.CommConf.WanId, 255);
             EXPECT_EQ(w.CommConf.TypeBits & QN_CONF_WAN_BIT_ORCH, 0);
         }},
        {"WAN type 8", Wan("wanType: 8"), -EINVAL,
         [](const QN_CONF_WAN &w) { EXPECT_EQ(w.CommConf.WanId, 3) << "earlier fields stay filled"; }},
        {"name of 15 characters", Wan("ifname: \"abcdefghijklmno\""), 0,
         [](const QN_CONF_WAN &w) { EXPECT_STREQ(w.PhyIfName, "abcdefghijklmno"); }},
        {"name of 16 characters", Wan("ifname: \"abcdefghijklmnop\""), -EOVERFLOW, none},
        {"mtuReserve 65535", Wan("mtuReserve: 65535"), 0,
         [](const QN_CONF_WAN &w) { EXPECT_EQ(w.CommConf.MtuReserveSpace, 16); }},
        {"mtuReserve 65536", Wan("mtuReserve: 65536"), -EINVAL, none},
        {"master mask 32", Wan("masterIp { ip: 1 mask: 32 }"), 0,
         [](const QN_CONF_WAN &w) { EXPECT_EQ(w.CommConf.MasterIpMask, 32); }},
        {"master mask 33 refused, as the bridge proxy's", Wan("masterIp { ip: 1 mask: 33 }"), -EINVAL, none},
        {"master mask 200 refused though it fits a byte", Wan("masterIp { ip: 1 mask: 200 }"), -EINVAL, none},
        {"master mask 256", Wan("masterIp { ip: 1 mask: 256 }"), -EINVAL, none},
        {"IPv6 master mask 128", Wan("ipv6MasterIp { ipv6: \"" + std::string(kV6) + "\" ipv6Mask: 128 }"), 0,
         [](const QN_CONF_WAN &w) { EXPECT_EQ(w.CommConf.MasterIp6Mask, 128); }},
        {"IPv6 master mask 129 refused", Wan("ipv6MasterIp { ipv6: \"" + std::string(kV6) + "\" ipv6Mask: 129 }"),
         -EINVAL, none},
        {"IPv6 master of 17 bytes", Wan("ipv6MasterIp { ipv6: \"12345678901234567\" ipv6Mask: 64 }"), -EINVAL, none},
        {"IPv6 master mask 256", Wan("ipv6MasterIp { ipv6: \"" + std::string(kV6) + "\" ipv6Mask: 256 }"), -EINVAL,
         none},
        {"empty IPv6 gateway", Wan("ipv6GatewayIp: \"\""), -EINVAL, none},
        {"priority 256", Wan("priority: 256"), -EINVAL,
         [](const QN_CONF_WAN &w) {
             // A refused item does not roll the record back: the name was stored before the
             // priority was checked, so a non-zero return can come with a partly filled record.
             EXPECT_EQ(w.CommConf.GwIp, 0u);
             EXPECT_STREQ(w.PhyIfName, "eth1") << "earlier fields stay filled";
         }},
        {"three IPv4 DNS servers", Wan("", "dns: 1 dns: 2 dns: 3"), -EOVERFLOW, none},
        {"three IPv6 DNS servers", Wan("", "ipv6Dns: \"\\001\" ipv6Dns: \"\\002\" ipv6Dns: \"\\003\""), -EOVERFLOW,
         none},
        {"an IPv6 DNS server of 17 bytes", Wan("", "ipv6Dns: \"12345678901234567\""), -EINVAL, none},
        {"bridge-proxy fields without the switch are not read",
         Wan("enableBridgeProxy: false bridgeProxyIp: 5 bridgeProxyMask: 40 ipv6BridgeProxyMask: 200 "
             "bridgeIntfIp: 6"),
         0,
         [](const QN_CONF_WAN &w) {
             // The masks 40 and 200 are out of range, yet the item is accepted: with the switch
             // off the fields are neither copied nor checked.
             EXPECT_EQ(w.CommConf.ProxyIp, 0u);
             EXPECT_EQ(w.CommConf.ProxyIpMask, 0);
             EXPECT_EQ(w.CommConf.BridgeIntfIp, 0u);
         }},
        {"bridge proxy",
         Wan("enableBridgeProxy: true bridgeProxyIp: 5 bridgeProxyMask: 32 ipv6BridgeProxyIp: \"" + std::string(kV6) +
             "\" ipv6BridgeProxyMask: 128 bridgeIntfIp: 6 ipv6BridgeIntfIp: \"\\376\\200\""),
         0,
         [](const QN_CONF_WAN &w) {
             // 32 and 128 are the largest masks accepted. One more gives -EOVERFLOW here, whereas
             // a master mask that is too large gives -EINVAL, so the two error codes are not
             // interchangeable.
             const QN_CONF_WAN_COMMON &c = w.CommConf;
             EXPECT_EQ(c.ProxyIp, 5u);
             EXPECT_EQ(c.ProxyIpMask, 32);
             EXPECT_EQ(Bytes(&c.ProxyIp6, 16), In6({0x20, 0x01, 0x0d, 0xb8}));
             EXPECT_EQ(c.ProxyIp6Mask, 128);
             EXPECT_EQ(c.BridgeIntfIp, 6u);
             EXPECT_EQ(Bytes(&c.BridgeIntfIp6, 16), In6({0xfe, 0x80}));
         }},
        {"bridge-proxy mask 33", Wan("enableBridgeProxy: true bridgeProxyMask: 33"), -EOVERFLOW, none},
        {"bridge-proxy IPv6 mask 129", Wan("enableBridgeProxy: true ipv6BridgeProxyMask: 129"), -EOVERFLOW, none},
        {"bound MACs without texts still set the bit", Wan("enableBindMac: true"), 0,
         [](const QN_CONF_WAN &w) {
             // The flag follows the switch alone; with no gateway MAC text the address stays zero
             // and the conversion still succeeds.
             EXPECT_NE(w.CommConf.TypeBits & QN_CONF_WAN_BIT_BIND_MAC, 0);
             EXPECT_TRUE(AllZero(w.CommConf.GwMac, 6));
         }},
        {"bound MACs", Wan("enableBindMac: true gatewayMac: \"00:1a:2B:3c:4D:5e\" proxyMac: \"01:1a:2b:3c:4d:5e:77\""),
         0,
         [](const QN_CONF_WAN &w) {
             // Upper and lower case hex digits mix freely. The proxy text has seven groups, and
             // the record keeps the first six, so 77 is dropped.
             EXPECT_EQ(Bytes(w.CommConf.GwMac, 6), (std::vector<uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
             EXPECT_EQ(Bytes(w.CommConf.ProxyMac, 6), (std::vector<uint8_t>{0x01, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
         }},
        {"a bad gateway MAC", Wan("enableBindMac: true gatewayMac: \"00-1a-2b-3c-4d-5e\""), -EINVAL, none},
        {"a proxy MAC with too few numbers", Wan("enableBindMac: true proxyMac: \":::::0000000000000\""), -ERANGE,
         none},
        {"MAC texts without the switch are not read", Wan("gatewayMac: \"bad\" proxyMac: \"worse\""), 0,
         [](const QN_CONF_WAN &w) { EXPECT_EQ(w.CommConf.TypeBits & QN_CONF_WAN_BIT_BIND_MAC, 0); }},
    };
    for (const Case &c : cases) {
        // Adds the row's name to any failure inside the loop body, which would otherwise point at
        // the same few lines for all rows.
        SCOPED_TRACE(c.Name);
        Item item(c.Item);
        // The constructor has already recorded the failure, so the row is left out instead of
        // testing the null-item path by accident.
        if (item.Get() == nullptr)
            continue;
        QN_CONF_WAN w;
        // A field the conversion leaves alone then reads as 0 and not as stack leftovers, which
        // the checks for zero count on.
        memset(&w, 0, sizeof(w));
        // 7 is neither of the values a flag would be given, so any write to it shows.
        int32_t history = 7;
        EXPECT_EQ(QN_PbToConfNetioWan(item.Get(), &w, &history), c.Ret);
        // The persistence switch outlives a single test, so this holds only if no earlier test
        // leaves it on; PersistenceOnlyWhileEnabled turns it off when it ends.
        EXPECT_EQ(history, 7) << "persistence is off";
        c.Expect(w);
    }
    // The record is not cleared here because only the return codes are checked: both a null item
    // and an item without its table must be refused.
    QN_CONF_WAN w;
    EXPECT_EQ(QN_PbToConfNetioWan(nullptr, &w, nullptr), -EINVAL);
    WanItem noTable;
    // The generated init function leaves sub-message pointers null, so this item has no wan table.
    // It lives on the stack and must not go through Item's free.
    wan_item__init(&noTable);
    EXPECT_EQ(QN_PbToConfNetioWan(&noTable, &w, nullptr), -EINVAL);
}

// An explicit false and an absent field are told apart: from a start value of 7, historyPersistent
// true gives 1, false gives 0, and no field leaves 7. With the switch off neither persistence
// field is taken.
TEST(WanConfConversion, PersistenceOnlyWhileEnabled)
{
    struct Case {
        const char *Name;
        bool Enabled;
        std::string Outer;
        uint8_t Flags;
        int32_t History;
    };
    const Case cases[] = {
        {"off: nothing taken", false, "persistentFlag: true historyPersistent: true", 0, 7},
        {"on: both taken", true, "persistentFlag: true historyPersistent: true", QN_CONF_WAN_BIT_PERSISTENT, 1},
        {"on: history false is written", true, "historyPersistent: false", 0, 0},
        {"on: no history field leaves the flag", true, "persistentFlag: false", 0, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_SetPersistentConfEnable(c.Enabled ? TRUE : FALSE);
        // Turned on for the "off" row too, so the switch above is the only one that differs
        // between rows.
        QN_SetOrchPersistentConfEnable(TRUE);
        Item item(Wan("", c.Outer));
        QN_CONF_WAN w;
        memset(&w, 0, sizeof(w));
        int32_t history = 7;
        EXPECT_EQ(QN_PbToConfNetioWan(item.Get(), &w, &history), 0);
        // Wan's defaults set no other bit in Flags, so the whole field can be compared.
        EXPECT_EQ(w.CommConf.Flags, c.Flags);
        EXPECT_EQ(history, c.History);
    }
    // Later tests expect the switch to be off, FieldTable among them if the tests are shuffled or
    // repeated.
    QN_SetPersistentConfEnable(FALSE);
}

// The validity check and the conversion are tested side by side, because passing the first does
// not guarantee the second: ":::::0000000000000" is accepted as text, but its empty groups give
// too few numbers and the conversion returns -ERANGE.
TEST(WanMacText, ParseTable)
{
    struct Case {
        const char *Text;
        int Valid;
        int Ret;
        std::vector<uint8_t> Mac;
    };
    // A filler that is not zero, so a refused text that still wrote or cleared part of the output
    // would be noticed.
    const std::vector<uint8_t> untouched(6, 0xEE);
    const Case cases[] = {
        {"00:1a:2B:3c:4D:5e", 1, 0, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"001a2b3c4d5e0000", 0, -EINVAL, untouched},
        {"00:1a:2b:3c:4d:5", 0, -EINVAL, untouched},
        {"00-1a-2b-3c-4d-5e", 0, -EINVAL, untouched},
        {"01:1a:2b:3c:4d:5e:77", 1, 0, {0x01, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"0:1a:2b:3c:4d:5e:77", 0, -EINVAL, untouched},
        {"1:2:3:4:5:6789012345", 1, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x67}},
        {"001:1a:2b:3c:4d:5e", 0, -EINVAL, untouched},
        {":::::0000000000000", 1, -ERANGE, untouched},
        {"::::::::::::::::::", 0, -EINVAL, untouched},
        {"ff:FF:fF:Ff:00:01", 1, 0, {0xff, 0xff, 0xff, 0xff, 0x00, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        // The length is passed separately and leaves out the terminator.
        EXPECT_EQ(_QN_IsVaildColonHexadecMacStr(c.Text, strlen(c.Text)), c.Valid);
        std::vector<uint8_t> mac(6, 0xEE);
        EXPECT_EQ(QN_FormatMacHexStrToArray(c.Text, strlen(c.Text), mac.data(), mac.size()), c.Ret);
        EXPECT_EQ(mac, c.Mac);
    }
    // A short output takes the leading bytes; the conversion refuses one under six bytes.
    uint8_t four[4] = {};
    // 17 is the length of a full text: six groups of two digits and five colons.
    EXPECT_EQ(QN_FormatMacHexStrToArray("0a:0b:0c:0d:0e:0f", 17, four, sizeof(four)), 0);
    EXPECT_EQ(Bytes(four, 4), (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
    uint8_t five[5] = {};
    EXPECT_EQ(_QN_PbToConfNetioWanMac("0a:0b:0c:0d:0e:0f", five, sizeof(five)), -EINVAL);
    EXPECT_EQ(_QN_IsVaildColonHexadecMacStr(nullptr, 17), 0);
    // The length given bounds the check, whatever the text holds.
    EXPECT_EQ(_QN_IsVaildColonHexadecMacStr("00:1a:2b:3c:4d:5e", 16), 0);
}

// The id rule differs from that of a WAN item: 0x1FF is cut to 0xFF and accepted, where the item
// conversion refuses 256. The name bound is the same, 15 characters, which with the terminator
// make 16 bytes.
TEST(WanConfConversion, SubInterfaceNameBound)
{
    struct Case {
        const char *Name;
        uint32_t WanId;
        const char *IfName;
        int Ret;
        uint8_t Id;
    };
    const Case cases[] = {
        {"15 characters", 2, "abcdefghijklmno", 0, 2},
        {"16 characters", 2, "abcdefghijklmnop", -EOVERFLOW, 2},
        {"the id is cut to 8 bits", 0x1FF, "eth0", 0, 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        WanSetSubInterface pb;
        wan_set_sub_interface__init(&pb);
        pb.wanid = c.WanId;
        // The struct wants a char pointer, hence the cast. The message is never passed to a
        // protobuf free function, which would try to free the literal.
        pb.ifname = const_cast<char *>(c.IfName);
        QN_CONF_WAN_SUBIF sub;
        memset(&sub, 0, sizeof(sub));
        EXPECT_EQ(QN_PbToConfNetioWanSubIf(&pb, &sub), c.Ret);
        // Checked for the refused name as well: the id is already stored when the name fails.
        EXPECT_EQ(sub.WanId, c.Id);
        if (c.Ret == 0) {
            EXPECT_STREQ(sub.PhyIfName, c.IfName);
        }
    }
}

// The WAN tasks as the datapath sees them: which records reach IMC module 5, with which
// operation and id, and where a failure stops the list.
TEST(WanHandler, TasksOnTheWire)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    // ASSERT ends the test here, since without the recorder no row below would mean anything.
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    // The part of a request that the rows compare; the equality operator is what lets two vectors
    // of it be compared.
    struct Sent {
        uint16_t Op;
        uint8_t WanId;
        bool operator==(const Sent &O) const { return Op == O.Op && WanId == O.WanId; }
    };
    // The 16-character name makes the conversion fail, so this item is stopped before anything is
    // sent for it.
    const std::string bad = Table("id: 6 ifname: \"abcdefghijklmnop\" wanType: 1 orchConnection: true priority: 0");
    const std::string w4 = Table("id: 4 ifname: \"eth4\" wanType: 1 orchConnection: true priority: 0");
    const std::string w5 = Table("id: 5 ifname: \"eth5\" wanType: 2 orchConnection: false priority: 1");
    // The id does not fit in 8 bits. Cut down it would be 300 - 256 = 44, so a delete that sent it
    // would hit a different WAN.
    const std::string w300 = Table("id: 300 ifname: \"eth5\" wanType: 2 orchConnection: false priority: 1");
    // Answers are the recorder's replies in request order. With {0, -EIO} the first add is
    // accepted and the second refused, so three items leave two requests in Wire and the call
    // returns -EIO.
    struct Case {
        const char *Name;
        uint32_t Method;
        std::vector<std::string> Items; // "" for a null entry
        std::vector<int32_t> Answers;
        int Ret;
        std::vector<Sent> Wire;
    };
    // The two kinds of failure look different on the wire. A refused request is itself recorded,
    // as {13, 5} is in the refused add, while an item that fails conversion leaves no trace.
    // Earlier requests are not undone in either case. Edit and add both use operation 13, delete
    // uses 14.
    const Case cases[] = {
        {"an edit of two items adds both", QN_METHOD_EDIT, {w4, w5}, {}, 0, {{13, 4}, {13, 5}}},
        {"add", QN_METHOD_ADD, {w4}, {}, 0, {{13, 4}}},
        {"a bad second item stops the list", QN_METHOD_ADD, {w4, bad, w5}, {}, -EOVERFLOW, {{13, 4}}},
        {"a refused add stops the list", QN_METHOD_ADD, {w4, w5, w4}, {0, -EIO}, -EIO, {{13, 4}, {13, 5}}},
        {"a null entry is skipped", QN_METHOD_ADD, {w4, "", w5}, {}, 0, {{13, 4}, {13, 5}}},
        {"a null last entry keeps the result before it", QN_METHOD_ADD, {w4, ""}, {}, 0, {{13, 4}}},
        {"delete sends the ids", QN_METHOD_DELETE, {w4, w5}, {}, 0, {{14, 4}, {14, 5}}},
        {"a refused delete stops the list", QN_METHOD_DELETE, {w4, w5}, {-ENOENT}, -ENOENT, {{14, 4}}},
        {"delete of id 300 sends nothing", QN_METHOD_DELETE, {w300}, {}, -EINVAL, {}},
        {"delete all is refused", QN_METHOD_DELETE_ALL, {w4}, {}, -EINVAL, {}},
        {"an unknown method is refused", 9, {w4}, {}, -EINVAL, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Requests pile up in the recorder, so those of the previous row have to go first.
        ImcRecorder::Clear();
        ImcRecorder::AnswerSequence(c.Answers);
        // This vector owns the messages and the list below borrows them, so it has to outlive the
        // call. Holding Items by pointer also lets the vector grow, as an Item cannot be copied or
        // moved.
        std::vector<std::unique_ptr<Item>> items;
        std::vector<WanItem *> list;
        for (const std::string &t : c.Items) {
            items.emplace_back(t.empty() ? nullptr : new Item(t));
            list.push_back(t.empty() ? nullptr : items.back()->Get());
        }
        EXPECT_EQ(QN_ConfigWanV2(c.Method, list.data(), list.size()), c.Ret);
        std::vector<Sent> wire;
        for (const auto &r : ImcRecorder::Requests()) {
            // Adds and deletes alike send a whole record.
            EXPECT_EQ(r.Payload.size(), sizeof(QN_CONF_WAN));
            QN_CONF_WAN w;
            memset(&w, 0, sizeof(w));
            // The size check above does not stop the test, so the copy is bounded by what was
            // received; the rest stays zero from the memset.
            memcpy(&w, r.Payload.data(), std::min(r.Payload.size(), sizeof(w)));
            wire.push_back({r.Op, w.CommConf.WanId});
            if (r.Op == 14) {
                // With the id cleared, a single sweep over the record shows that nothing else was
                // set.
                w.CommConf.WanId = 0;
                EXPECT_TRUE(AllZero(&w, sizeof(w))) << "a delete carries the id alone";
            }
        }
        // Number and order count too, not just which requests were sent.
        EXPECT_TRUE(wire == c.Wire);
    }
    // Empties the recorder so that the final check covers the calls below alone.
    ImcRecorder::Clear();
    for (uint32_t method : {QN_METHOD_ADD, QN_METHOD_EDIT, QN_METHOD_DELETE, QN_METHOD_DELETE_ALL})
        EXPECT_EQ(QN_ConfigWanV2(method, nullptr, 0), -EINVAL) << "no list, method " << method;
    EXPECT_EQ(_QN_WanV2WansConfigDel(nullptr, 1), -EINVAL);
    // The add helper takes an empty list as success, although QN_ConfigWanV2 refuses a null list
    // of length 0. Only a null list with a count above zero is an error here.
    EXPECT_EQ(_QN_WanV2WansConfigAdd(nullptr, 0), 0) << "no items: nothing to do";
    EXPECT_EQ(_QN_WanV2WansConfigAdd(nullptr, 2), -EINVAL);
    // The refusals above happen before anything is sent to the datapath.
    EXPECT_TRUE(ImcRecorder::Requests().empty());
}

} // namespace
