/*
 * Turns interface, LAN, WAN and WAN address records into one line of text and writes that line to
 * two logs. The text functions append label=value pieces to a growing message and carry the first
 * nonzero result in rc, which keeps the later appends from running. Dump ties the steps together:
 * it allocates the message, has a text function fill it, and logs the outcome unless that function
 * returned a negative code. Many fields are left out when they are zero, so a label missing from
 * the line tells the reader something too.
 */
#include "librtc/rtc_netio_dump.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"

namespace {

// Ties the message to a scope, so that the early returns of Dump give it back as well.
struct FlexMsgDeleter {
    void operator()(QN_FLEXIBLE_MSG *Msg) const { QN_FlexMsgFree(Msg); }
};
using FlexMsgPtr = std::unique_ptr<QN_FLEXIBLE_MSG, FlexMsgDeleter>;

// Held as int because the precision of "%.*s" is read as an int. The precision also stops the read
// at the end of a name array that has no terminator.
const int kNameLen = QN_CONF_IF_NAME_LEN;
const int kSetNameLen = QN_CONF_IPSET_NAME_LEN;
// The longest text form of an IPv6 address takes 45 characters and a terminator, which fits in 50.
const size_t kIp6TextLen = 50;

// With Count 3, indexes 0 and 1 give ',' and index 2 gives ';', so the last entry of a list closes
// it.
char Sep(uint32_t Index, uint32_t Count)
{
    return Index + 1 < Count ? ',' : ';';
}

int Ip4(QN_FLEXIBLE_MSG *Msg, const char *Format, uint32_t Ip)
{
    return QN_FlexMsgSetFormatData(Msg, Format, Ip >> 24, (Ip >> 16) & 0xFFU, (Ip >> 8) & 0xFFU, Ip & 0xFFU, Ip);
}

// The IPv6 text form into Text: 0, or -75 when it does not fit.
int Ip6Text(const QN_IN6_ADDR *Addr, char (&Text)[kIp6TextLen])
{
    // A length equal to the buffer size already counts as too long, because the terminator needs a
    // byte as well.
    return QN_SafeStrFormatIp6Addr(Text, sizeof(Text), Addr) >= sizeof(Text) ? -EOVERFLOW : 0;
}

// Format must hold exactly one %s. When the address has no text form that fits, nothing is
// appended and the code goes back to the caller.
int Ip6(QN_FLEXIBLE_MSG *Msg, const char *Format, const QN_IN6_ADDR *Addr)
{
    char text[kIp6TextLen];
    int rc = Ip6Text(Addr, text);
    return rc != 0 ? rc : QN_FlexMsgSetFormatData(Msg, Format, text);
}

// All 16 bytes as eight groups of four hexadecimal digits, then End.
int Ip6Hex(QN_FLEXIBLE_MSG *Msg, const char *Label, const QN_IN6_ADDR *Addr, const char *End)
{
    // The bytes are printed in stored order and runs of zeros are not shortened, so the address
    // part is 39 characters long whatever its value.
    const uint8_t *b = Addr->In6.U6Addr8;
    return QN_FlexMsgSetFormatData(Msg, "%s%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x%s",
                                   Label, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                                   b[12], b[13], b[14], b[15], End);
}

// A list of sub-interface names; the record holds at most 16.
int SubIfs(QN_FLEXIBLE_MSG *Msg, const char *Group, uint8_t Count, const char (*Names)[QN_CONF_IF_NAME_LEN])
{
    // An empty list leaves no trace in the text, not even its group label.
    if (Count == 0)
        return 0;
    // The loop is held to the size of the name array, while IfCnt shows the count as stored: a
    // record claiming 20 names prints IfCnt=20 followed by 16 names.
    const uint32_t n = Count < QN_CONF_SUBIF_MAX ? Count : QN_CONF_SUBIF_MAX;
    int rc = QN_FlexMsgSetFormatData(Msg, "%s:{IfCnt=%u IfNames=", Group, Count);
    for (uint32_t i = 0; rc == 0 && i < n; i++)
        rc = QN_FlexMsgSetFormatData(Msg, "%.*s%c", kNameLen, Names[i], Sep(i, n));
    return rc == 0 ? QN_FlexMsgSetFormatData(Msg, "} ") : rc;
}

// Builds the text with Text and writes it behind Prefix.
template <typename T>
int Dump(const T *Record, int (*Text)(const T *, QN_FLEXIBLE_MSG *), const char *Prefix)
{
    if (Record == nullptr)
        return -EINVAL;
    // Allocated per call and released on return, so concurrent dumps share no message.
    FlexMsgPtr msg(QN_FlexMsgAlloc());
    if (msg == nullptr)
        return -ENOMEM;
    int rc = Text(Record, msg.get());
    if (rc < 0)
        return rc;
    // The text belongs to msg, so both logs have to take it before this function returns.
    const char *text = QN_FlexMsgDataHead(msg.get());
    QN_FlexLogSetFormatData("%s%s\n", Prefix, text);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s%s\n", Prefix, text);
    return 0;
}

bool Zero6(const QN_IN6_ADDR &Addr)
{
    return QN_Ipv6AddrZero(&Addr) != FALSE;
}

} // namespace

// Starts with the fields that are printed even when zero, then adds the optional ones. The IPv4
// next hop appears as one plain decimal number, not in the dotted form of the WAN text.
int _QN_RtcConfLanText(const QN_CONF_LAN *Lan, QN_FLEXIBLE_MSG *Msg)
{
    if (Lan == nullptr || Msg == nullptr)
        return -EINVAL;
    const QN_CONF_LAN_COMMON &c = Lan->CommConf;
    int rc = QN_FlexMsgSetFormatData(Msg, "PhyIfName=%.*s Id=%u VpnId=%u ", kNameLen, Lan->PhyIfName, c.Id, c.VpnId);
    if (rc == 0 && c.VSwitchId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "VSwitchId=%u ", c.VSwitchId);
    if (rc == 0 && c.MacFilterId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "MacFilterId=%u ", c.MacFilterId);
    // A set flag prints as 1 rather than as its mask value, so the text does not depend on which
    // bit holds it.
    if (rc == 0 && (c.Flags & QN_CONF_LAN_FLAG_L2LAN) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "L2LanFlag=%u ", 1U);
    if (rc == 0 && (c.Flags & QN_CONF_LAN_FLAG_PERSISTENT) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "Persistent=%u ", 1U);
    if (rc == 0 && c.Nexthop != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "Nexthop=%u ", c.Nexthop);
    if (rc == 0 && !Zero6(c.Nexthop6))
        rc = Ip6(Msg, "Nexthop6=%s ", &c.Nexthop6);
    // The name pointers lead into Lan itself, and the table order fixes the order of the labels in
    // the text.
    const struct {
        const char *Label;
        const char *Name;
    } sets[] = {{"IpsetTrustLocalSubnet", Lan->IpsetTrustLocalSubnet},
                {"IpsetUndLocalSubnet", Lan->IpsetUndLocalSubnet},
                {"IpsetValidatedLocalSubnet", Lan->IpsetValidatedLocalSubnet},
                {"IpsetDynRoute", Lan->IpsetDynRoute},
                {"IpsetLanSuper", Lan->IpsetLanSuper}};
    for (const auto &s : sets)
        if (rc == 0 && s.Name[0] != '\0')
            rc = QN_FlexMsgSetFormatData(Msg, "%s=%.*s ", s.Label, kSetNameLen, s.Name);
    return rc;
}

int _QN_RtcConfInterfaceText(const QN_CONF_IF *Inf, QN_FLEXIBLE_MSG *Msg)
{
    if (Inf == nullptr || Msg == nullptr)
        return -EINVAL;
    // Indexed by the type number. Entry 0 is a null pointer that is not reached, since type 0 is
    // skipped before the lookup.
    static const char *const kTypes[] = {nullptr,           "Type=Physical(1) ", "Type=Vlan(2) ",
                                         "Type=Bridge(3) ", "Type=Bonding(4) ",  "Type=Vbridge(5) ",
                                         "Type=Mobile(6) "};
    static const char *const kProtos[] = {nullptr, "Proto=STATIC(1) ", "Proto=DHCP(2) ", "Proto=PPPOE(3) ",
                                          "Proto=LTE(4) "};
    int rc = QN_FlexMsgSetFormatData(Msg, "IfName=%.*s ", kNameLen, Inf->CommConf.IfName);
    if (rc == 0 && Inf->VpnId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "VpnId=%u ", Inf->VpnId);
    const uint8_t type = QN_ConfIfGetType(Inf);
    // Kinds 7 to 15 have no label of their own: the kind is shown by number.
    if (rc == 0 && type != 0)
        rc = type < QN_ARRAY_SIZE(kTypes) ? QN_FlexMsgSetFormatData(Msg, "%s", kTypes[type])
                                          : QN_FlexMsgSetFormatData(Msg, "Type=%u ", type);
    const uint8_t proto = QN_ConfIfGetProto(Inf);
    // A protocol above 4 ends the whole text with -EINVAL, so Dump logs nothing for that record.
    // An unknown type, by contrast, is shown by its number and the text goes on.
    if (rc == 0 && proto != 0) {
        if (proto >= QN_ARRAY_SIZE(kProtos))
            return -EINVAL;
        rc = QN_FlexMsgSetFormatData(Msg, "%s", kProtos[proto]);
    }
    const QN_CONF_IPMULTI &v4 = Inf->CommConf.IpMulti;
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "IpMulti:{IpCnt=%u ", v4.IpCnt);
    // A count above the array size prints no address at all, though IpCnt still shows it. This
    // differs from SubIfs, which prints as many names as the array holds.
    if (v4.IpCnt >= 1 && v4.IpCnt <= QN_CONF_IP_MULTI_MAX)
        for (uint32_t i = 0; rc == 0 && i < v4.IpCnt; i++) {
            rc = Ip4(Msg, "Ip=%u.%u.%u.%u(%u)", v4.Ip[i]);
            if (rc == 0)
                rc = QN_FlexMsgSetFormatData(Msg, "/%u%c", v4.Mask[i], Sep(i, v4.IpCnt));
        }
    const QN_CONF_IP6MULTI &v6 = Inf->CommConf.Ip6Multi;
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "} Ip6Multi:{IpCnt=%u ", v6.IpCnt);
    if (v6.IpCnt >= 1 && v6.IpCnt <= QN_CONF_IP_MULTI_MAX)
        for (uint32_t i = 0; rc == 0 && i < v6.IpCnt; i++) {
            char text[kIp6TextLen];
            // Checked before the append, so an address that does not fit ends the text instead of
            // appearing half written.
            rc = Ip6Text(&v6.Ip[i], text);
            if (rc == 0)
                rc = QN_FlexMsgSetFormatData(Msg, "Ip=%s/%u%c", text, v6.Mask[i], Sep(i, v6.IpCnt));
        }
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "} ");
    // The member lists are read for a bridge (3) or a bonding (4) alone; for other types the text
    // ends with the addresses.
    if (rc == 0 && type == 3) {
        rc = QN_FlexMsgSetFormatData(Msg, "BridgeConf:{");
        if (rc == 0)
            rc = SubIfs(Msg, "LanSubIfs", Inf->BridgeConf.LanSubIfs.IfCnt, Inf->BridgeConf.LanSubIfs.IfNames);
        if (rc == 0)
            rc = SubIfs(Msg, "WanSubIfs", Inf->BridgeConf.WanSubIfs.IfCnt, Inf->BridgeConf.WanSubIfs.IfNames);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "} ");
    }
    if (rc == 0 && type == 4) {
        rc = QN_FlexMsgSetFormatData(Msg, "BondingConf:{Mode=%u ", Inf->BondingConf.Mode);
        if (rc == 0)
            rc = SubIfs(Msg, "SubIfs", Inf->BondingConf.IfCnt, Inf->BondingConf.IfNames);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "} ");
    }
    return rc;
}

int _QN_RtcConfWanText(const QN_CONF_WAN *Wan, QN_FLEXIBLE_MSG *Msg)
{
    if (Wan == nullptr || Msg == nullptr)
        return -EINVAL;
    static const char *const kTypes[] = {nullptr,        "Type=ETH(1) ",    "Type=MPLS(2) ",          "Type=ADSL(3) ",
                                         "Type=LTE(4) ", "Type=MOBILE(5) ", "Type=DEDICATED LINE(6) "};
    const QN_CONF_WAN_COMMON &c = Wan->CommConf;
    int rc = QN_FlexMsgSetFormatData(Msg, "PhyIfName=%.*s CommonConf:{WanId=%u VpnId=%u ShaperId=%u ", kNameLen,
                                     Wan->PhyIfName, c.WanId, c.VpnId, c.ShaperId);
    if (rc == 0 && c.MacFilterId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "MacFilterId=%u ", c.MacFilterId);
    if (rc == 0 && c.Priority != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "Priority=%u ", c.Priority);
    // Type 0 is left out, 1 to 6 have labels, and a higher number ends the text with -EINVAL.
    const uint8_t type = QN_ConfWanGetType(&c);
    if (rc == 0 && type != 0) {
        if (type >= QN_ARRAY_SIZE(kTypes))
            return -EINVAL;
        rc = QN_FlexMsgSetFormatData(Msg, "%s", kTypes[type]);
    }
    // Single-bit settings from two bytes: bits 4 to 7 of TypeBits, then bits 2 and 3 of Flags.
    // TypeBits 0x50 adds Orch=1 and SysRoute=1.
    const struct {
        const char *Format;
        bool Set;
    } bits[] = {{"Orch=%u ", (c.TypeBits & 0x10U) != 0},     {"BindMac=%u ", (c.TypeBits & 0x20U) != 0},
                {"SysRoute=%u ", (c.TypeBits & 0x40U) != 0}, {"MinUsage=%u ", (c.TypeBits & 0x80U) != 0},
                {"BackupFlag=%u ", (c.Flags & 0x04U) != 0},  {"MultiSubInterface=%u ", (c.Flags & 0x08U) != 0}};
    for (const auto &b : bits)
        if (rc == 0 && b.Set)
            rc = QN_FlexMsgSetFormatData(Msg, b.Format, 1U);
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "MtuReserveSpace=%u ", c.MtuReserveSpace);
    // The two low bits of Flags are handled apart from the table because their labels come after
    // MtuReserveSpace in the text.
    if (rc == 0 && (c.Flags & 0x01U) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "Exclusive=%u ", 1U);
    if (rc == 0 && (c.Flags & 0x02U) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "Persistent=%u ", 1U);
    const struct {
        const char *Format;
        uint8_t Value;
    } masks[] = {{"MasterIpMask=%u ", c.MasterIpMask},
                 {"MasterIp6Mask=%u ", c.MasterIp6Mask},
                 {"ProxyIpMask=%u ", c.ProxyIpMask},
                 {"ProxyIp6Mask=%u ", c.ProxyIp6Mask}};
    for (const auto &m : masks)
        if (rc == 0 && m.Value != 0)
            rc = QN_FlexMsgSetFormatData(Msg, m.Format, m.Value);
    // Pairs the IPv4 and IPv6 address of one role, so they stand next to each other. Either can be
    // present without the other, as each has its own zero test.
    const struct {
        const char *Format4;
        uint32_t Ip;
        const char *Format6;
        const QN_IN6_ADDR *Ip6;
    } addrs[] = {{"GwIp=%u.%u.%u.%u(%u) ", c.GwIp, "GwIp6=%s ", &c.GwIp6},
                 {"CtrlFlowGwIp=%u.%u.%u.%u(%u) ", c.CtrlFlowGwIp, "CtrlFlowGwIp6=%s ", &c.CtrlFlowGwIp6},
                 {"MasterIp=%u.%u.%u.%u(%u) ", c.MasterIp, "MasterIp6=%s ", &c.MasterIp6},
                 {"ProxyIp=%u.%u.%u.%u(%u) ", c.ProxyIp, "ProxyIp6=%s ", &c.ProxyIp6}};
    for (const auto &a : addrs) {
        if (rc == 0 && a.Ip != 0)
            rc = Ip4(Msg, a.Format4, a.Ip);
        if (rc == 0 && !Zero6(*a.Ip6))
            rc = Ip6(Msg, a.Format6, a.Ip6);
    }
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "DnsIp:{");
    for (uint32_t i = 0; rc == 0 && i < 2; i++) {
        rc = Ip4(Msg, "%u.%u.%u.%u(%u)", c.DnsIp[i]);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "%c", Sep(i, 2));
    }
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "}DnsIp6:{");
    for (uint32_t i = 0; rc == 0 && i < 2; i++)
        rc = Ip6(Msg, "%s ", &c.DnsIp6[i]);
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "}");
    // The MAC addresses are shown when the BindMac bit is set. Their bytes are printed in decimal,
    // so 0x1a reads as 26.
    if (rc == 0 && (c.TypeBits & 0x20U) != 0) {
        rc = QN_FlexMsgSetFormatData(Msg, "ProxyMac:{");
        for (uint32_t i = 0; rc == 0 && i < 6; i++)
            rc = QN_FlexMsgSetFormatData(Msg, "%u%c", c.ProxyMac[i], Sep(i, 6));
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "} GwMac:{");
        for (uint32_t i = 0; rc == 0 && i < 6; i++)
            rc = QN_FlexMsgSetFormatData(Msg, "%u%c", c.GwMac[i], Sep(i, 6));
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "}");
    }
    if (rc == 0 && c.BridgeIntfIp != 0)
        rc = Ip4(Msg, "BridgeIntfIp=%u.%u.%u.%u(%u);", c.BridgeIntfIp);
    if (rc == 0 && !Zero6(c.BridgeIntfIp6))
        rc = Ip6(Msg, "BridgeIntfIp6=%s ", &c.BridgeIntfIp6);
    // Closes the CommonConf brace opened by the first append.
    return rc == 0 ? QN_FlexMsgSetFormatData(Msg, "} ") : rc;
}

int _QN_RtcConfWanIpUpdText(const QN_CONF_WAN_IP *WanIp, QN_FLEXIBLE_MSG *Msg)
{
    if (WanIp == nullptr || Msg == nullptr)
        return -EINVAL;
    int rc = QN_FlexMsgSetFormatData(Msg, "PhyIfName=%.*s ", kNameLen, WanIp->PhyIfName);
    if (rc == 0 && WanIp->GwIp != 0)
        rc = Ip4(Msg, "GwIp=%u.%u.%u.%u(%u) ", WanIp->GwIp);
    // Unlike the WAN text, this one writes IPv6 addresses in full hexadecimal groups, so no text
    // buffer is involved and -EOVERFLOW cannot arise from Ip6Text here.
    if (rc == 0 && !Zero6(WanIp->GwIp6))
        rc = Ip6Hex(Msg, "GwIp6=", &WanIp->GwIp6, "");
    if (rc == 0 && WanIp->CtrlFlowGwIp != 0)
        rc = Ip4(Msg, "CtrlFlowGwIp=%u.%u.%u.%u(%u) ", WanIp->CtrlFlowGwIp);
    if (rc == 0 && !Zero6(WanIp->CtrlFlowGwIp6))
        rc = Ip6Hex(Msg, "CtrlFlowGwIp6=", &WanIp->CtrlFlowGwIp6, "");
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "DnsIp:{");
    for (uint32_t i = 0; rc == 0 && i < 2; i++) {
        rc = Ip4(Msg, "%u.%u.%u.%u(%u)", WanIp->DnsIp[i]);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "%c", Sep(i, 2));
    }
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "} DnsIp6:{");
    // Both slots are printed, zero or not; the End argument supplies the separators that Sep gives
    // elsewhere.
    for (uint32_t i = 0; rc == 0 && i < 2; i++)
        rc = Ip6Hex(Msg, "", &WanIp->DnsIp6[i], i == 0 ? "," : ";");
    return rc == 0 ? QN_FlexMsgSetFormatData(Msg, "} ") : rc;
}

// Record and text function must match: the template deduces one T from both arguments, so a LAN
// record paired with the WAN text does not compile.
int _QN_RtcConfDumpInterface(const QN_CONF_IF *Inf)
{
    return Dump(Inf, _QN_RtcConfInterfaceText, "Interface Add:");
}

int _QN_RtcConfDumpLan(const QN_CONF_LAN *Lan)
{
    return Dump(Lan, _QN_RtcConfLanText, "Lan Add:");
}

int _QN_RtcConfDumpWan(const QN_CONF_WAN *Wan)
{
    return Dump(Wan, _QN_RtcConfWanText, "Wan Add:");
}

int _QN_RtcConfDumpWanIpUpd(const QN_CONF_WAN_IP *WanIp)
{
    return Dump(WanIp, _QN_RtcConfWanIpUpdText, "Wan Update:");
}
