// NETIO text commands: "key=value" words separated by blanks, keys matched ignoring case over
// their own length (abbreviations accepted; keys written with '=' in the tables must be whole).
#include "qnconn/netio/netio_conf_convert.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qnconn/netio/netio_tables.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

#define CONV_ERR(...) QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kWordMax = 639;

const char *const g_IfTypeStr[] = {"none",  "physical", "vlan", "bridge", "bonding", "vbridge", "mobile", "qmap_slave",
                                   "dummy", "wlan",     "veth", "ppp",    "gre",     "mgmi",    "xfrm",   "tun"};
const char *const g_IfProtoStr[] = {"none", "static", "dhcp", "pppoe", "lte"};

bool IsBlank(char C)
{
    return C == ' ' || C == '\t';
}

// One value word up to the next blank.
struct Word {
    std::string Str;
    const char *Text;
    uint32_t Len;
};

// Reads the value behind '=' (blanks skipped before and after). Cursor moves past it.
// false when only blanks remain or the word is longer than Max.
bool ReadWord(const char *&P, const char *End, uint32_t Max, Word *W)
{
    while (P < End && IsBlank(*P))
        P++;
    const char *s = P;
    while (P < End && !IsBlank(*P))
        P++;
    uint32_t len = static_cast<uint32_t>(P - s);
    while (P < End && IsBlank(*P))
        P++;
    if (len == 0 || len > Max)
        return false;
    W->Str.assign(s, len);
    W->Text = W->Str.c_str();
    W->Len = len;
    return true;
}

// An unsigned 32-bit number in C notation; at least one digit.
bool ParseU32(const char *Text, uint32_t *Out)
{
    const char *p = Text;
    while (IsBlank(*p))
        p++;
    if (*p < '0' || *p > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 0);
    if (end == p || errno != 0 || v > 0xFFFFFFFFULL)
        return false;
    *Out = static_cast<uint32_t>(v);
    return true;
}

bool ParseIp4(const char *Text, size_t Len, uint32_t *HostOrder)
{
    char buf[QN_IP4_ADDR_STR_LEN + 1];
    if (Len == 0 || Len > 16)
        return false;
    memcpy(buf, Text, Len);
    buf[Len] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, buf, &a) != 1)
        return false;
    *HostOrder = ntohl(a.s_addr);
    return true;
}

bool ParseIp6(const char *Text, size_t Len, QN_IN6_ADDR *Out)
{
    char buf[QN_IP6_ADDR_STR_LEN + 1];
    if (Len == 0 || Len > 46)
        return false;
    memcpy(buf, Text, Len);
    buf[Len] = '\0';
    return inet_pton(AF_INET6, buf, Out) == 1;
}

// "addr" or "addr/n": n within [MinLen, MaxLen]; DefLen without one.
template <typename Addr, typename ParseFn>
bool ParsePrefix(const char *Text, size_t Len, Addr *Out, uint8_t *Prefix, uint32_t MinLen, uint32_t MaxLen,
                 uint8_t DefLen, ParseFn Parse)
{
    const char *slash = static_cast<const char *>(memchr(Text, '/', Len));
    size_t alen = slash != nullptr ? static_cast<size_t>(slash - Text) : Len;
    Addr a;
    if (!Parse(Text, alen, &a))
        return false;
    uint8_t p = DefLen;
    if (slash != nullptr) {
        size_t plen = Len - alen - 1;
        if (plen == 0 || plen > 3)
            return false;
        uint32_t v = 0;
        for (size_t i = 0; i < plen; i++) {
            char c = slash[1 + i];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (v < MinLen || v > MaxLen)
            return false;
        p = static_cast<uint8_t>(v);
    }
    *Out = a;
    *Prefix = p;
    return true;
}

bool ParseIp4Prefix(const char *Text, size_t Len, uint32_t *Ip, uint8_t *Prefix)
{
    return ParsePrefix(Text, Len, Ip, Prefix, 0, 32, 32, ParseIp4);
}

bool ParseIp6Prefix(const char *Text, size_t Len, QN_IN6_ADDR *Ip, uint8_t *Prefix)
{
    return ParsePrefix(Text, Len, Ip, Prefix, 1, 128, 128, ParseIp6);
}

void CopyName(char *Dst, size_t DstSize, const char *Src)
{
    size_t n = strnlen(Src, DstSize - 1);
    memset(Dst, 0, DstSize);
    memcpy(Dst, Src, n);
}

// One row of a command table: its keyword and what its value sets (0 or a code).
template <typename Rec>
struct Row {
    const char *Key;
    int (*Read)(const Word &W, Rec *Conf, const char *Cmd);
    uint32_t MaxLen = kWordMax; // address lists may be longer than a word
};

// Keys compare over their own length; a keyword written with '=' must be given whole.
bool KeyMatches(const char *Key, size_t KeyLen, const char *Keyword)
{
    size_t kwLen = strlen(Keyword);
    if (kwLen > 0 && Keyword[kwLen - 1] == '=')
        return KeyLen + 1 == kwLen && strncasecmp(Key, Keyword, KeyLen) == 0;
    return KeyLen <= kwLen && strncasecmp(Key, Keyword, KeyLen) == 0;
}

template <typename Rec, size_t N>
int ReadKeyValues(const char *Text, uint32_t Bound, Rec *Conf, const Row<Rec> (&Rows)[N], const char *Who)
{
    if (Text == nullptr || Bound == 0 || Conf == nullptr)
        return -EINVAL;
    const char *end = Text + strnlen(Text, Bound);
    const char *p = Text;
    while (p < end && IsBlank(*p))
        p++;
    Word w;
    while (p < end) {
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (eq == nullptr)
            break;
        size_t keyLen = static_cast<size_t>(eq - p);
        const Row<Rec> *row = nullptr;
        for (const Row<Rec> &r : Rows)
            if (KeyMatches(p, keyLen, r.Key)) {
                row = &r;
                break;
            }
        if (row == nullptr) {
            CONV_ERR("%s failed, invalid command(cmd: %s)\n", Who, Text);
            return -EINVAL;
        }
        p = eq + 1;
        if (!ReadWord(p, end, row->MaxLen, &w)) {
            // The interface "ip" key without a value has its own code.
            if (strcmp(row->Key, "ip") == 0) {
                CONV_ERR("%s failed, ipStr: %s, ret: %d\n", Who, "", -EIO);
                return -EIO;
            }
            CONV_ERR("%s failed, %s: (none), cmd: %s\n", Who, row->Key, Text);
            return -EINVAL;
        }
        int ret = row->Read(w, Conf, Text);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// ---- interface command ----

int IfType(const Word &W, QN_CONF_IF *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v) || v > 15) {
        CONV_ERR("IfTblCmdToConf failed, type: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    QN_ConfIfSetType(C, static_cast<uint8_t>(v));
    return 0;
}

int IfProto(const Word &W, QN_CONF_IF *C, const char *Cmd)
{
    uint8_t v;
    if (QN_IfGetProto(W.Text, &v) != 0) {
        CONV_ERR("IfTblCmdToConf failed, proto: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    QN_ConfIfSetProto(C, v);
    return 0;
}

int IfProto6(const Word &W, QN_CONF_IF *C, const char *Cmd)
{
    uint8_t v;
    if (QN_IfGetProto(W.Text, &v) != 0) {
        CONV_ERR("IfTblCmdToConf failed, proto6: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.Proto6Bits = static_cast<uint8_t>((C->CommConf.Proto6Bits & 0xF0U) | (v & 0x0FU));
    return 0;
}

int IfName(const Word &W, QN_CONF_IF *C, const char *)
{
    CopyName(C->CommConf.IfName, sizeof(C->CommConf.IfName), W.Text);
    return 0;
}

int IfBrLan(const Word &W, QN_CONF_IF *C, const char *)
{
    _QN_NetIoParseSubIf(W.Text, &C->BridgeConf.LanSubIfs);
    return 0;
}

int IfBrWan(const Word &W, QN_CONF_IF *C, const char *)
{
    _QN_NetIoParseSubIf(W.Text, &C->BridgeConf.WanSubIfs);
    return 0;
}

int IfVlanReverse(const Word &W, QN_CONF_IF *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v)) {
        CONV_ERR("IfTblCmdToConf failed, vlanReverse: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.Proto6Bits = static_cast<uint8_t>((C->CommConf.Proto6Bits & ~0x20U) | ((v & 1U) << 5));
    return 0;
}

int IfIp(const Word &W, QN_CONF_IF *C, const char *)
{
    int ret = QN_NetIoParseIpStr(W.Text, &C->CommConf.IpMulti);
    if (ret != 0)
        CONV_ERR("IfTblCmdToConf failed, ipStr: %s, ret: %d\n", W.Text, ret);
    return ret;
}

int IfIp6(const Word &W, QN_CONF_IF *C, const char *)
{
    int ret = QN_NetIoParseIp6Str(W.Text, &C->CommConf.Ip6Multi);
    if (ret != 0) {
        CONV_ERR("IfTblCmdToConf failed, ip6Str: %s, ret: %d\n", W.Text, ret);
        return ret;
    }
    C->CommConf.Proto6Bits |= 0x40U;
    return 0;
}

const Row<QN_CONF_IF> kIfRows[] = {
    {"type", IfType},           {"proto", IfProto},   {"proto6", IfProto6},           {"ifname", IfName},
    {"brLanIf", IfBrLan},       {"brWanIf", IfBrWan}, {"vlanReverse", IfVlanReverse}, {"ip", IfIp, UINT32_MAX},
    {"ip6", IfIp6, UINT32_MAX},
};

// ---- LAN command ----

int LanId(const Word &W, QN_CONF_LAN *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v) || v >= QN_LanTblMaxEntries()) {
        CONV_ERR("LanTblCmdToConf failed, lanId: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.Id = static_cast<uint16_t>(v);
    return 0;
}

int LanPhyIf(const Word &W, QN_CONF_LAN *C, const char *)
{
    CopyName(C->PhyIfName, sizeof(C->PhyIfName), W.Text);
    return 0;
}

int LanNexthop(const Word &W, QN_CONF_LAN *C, const char *Cmd)
{
    uint32_t ip;
    if (!ParseIp4(W.Text, W.Len, &ip)) {
        CONV_ERR("LanTblCmdToConf failed, nexthop: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.Nexthop = ip;
    return 0;
}

int LanNexthop6(const Word &W, QN_CONF_LAN *C, const char *Cmd)
{
    if (!ParseIp6(W.Text, W.Len, &C->CommConf.Nexthop6)) {
        CONV_ERR("LanTblCmdToConf failed, nexthop6: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}

int LanL2(const Word &W, QN_CONF_LAN *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v)) {
        CONV_ERR("LanTblCmdToConf failed, l2: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.Flags = static_cast<uint8_t>((C->CommConf.Flags & ~QN_CONF_LAN_FLAG_L2LAN) | (v & 1U));
    return 0;
}

// "trust[,dynroute]"; a name of 64 characters or more does not fit its field and is refused.
int LanIpset(const Word &W, QN_CONF_LAN *C, const char *Cmd)
{
    const char *comma = strchr(W.Text, ',');
    size_t trustLen = comma != nullptr ? static_cast<size_t>(comma - W.Text) : W.Len;
    size_t dynLen = comma != nullptr ? strlen(comma + 1) : 0;
    if (trustLen >= QN_CONF_IPSET_NAME_LEN || dynLen >= QN_CONF_IPSET_NAME_LEN) {
        CONV_ERR("LanTblCmdToConf failed, ipset: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    memset(C->IpsetTrustLocalSubnet, 0, sizeof(C->IpsetTrustLocalSubnet));
    memcpy(C->IpsetTrustLocalSubnet, W.Text, trustLen);
    if (comma != nullptr) {
        memset(C->IpsetDynRoute, 0, sizeof(C->IpsetDynRoute));
        memcpy(C->IpsetDynRoute, comma + 1, dynLen);
    }
    return 0;
}

const Row<QN_CONF_LAN> kLanRows[] = {
    {"id", LanId}, {"phyif", LanPhyIf}, {"nexthop", LanNexthop}, {"nexthop6", LanNexthop6},
    {"l2", LanL2}, {"ipset", LanIpset},
};

// ---- WAN command ----

void SetBit(uint8_t *Byte, unsigned Bit, uint32_t V)
{
    *Byte = static_cast<uint8_t>((*Byte & ~(1U << Bit)) | ((V & 1U) << Bit));
}

int WanFlagRead(const Word &W, const char *Name, const char *Cmd, uint32_t *V)
{
    if (!ParseU32(W.Text, V)) {
        CONV_ERR("WanTblCmdToConf failed, %s: %s, cmd: %s\n", Name, W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}

#define WAN_FLAG(Fn, Name, Field, Bit)                                                                                 \
    int Fn(const Word &W, QN_CONF_WAN *C, const char *Cmd)                                                             \
    {                                                                                                                  \
        uint32_t v;                                                                                                    \
        int ret = WanFlagRead(W, Name, Cmd, &v);                                                                       \
        if (ret == 0)                                                                                                  \
            SetBit(&C->CommConf.Field, Bit, v);                                                                        \
        return ret;                                                                                                    \
    }

WAN_FLAG(WanOrch, "orch", TypeBits, 4)
WAN_FLAG(WanBindMac, "bindmac", TypeBits, 5)
WAN_FLAG(WanSysRoute, "sysroute", TypeBits, 6)
WAN_FLAG(WanMinUsage, "minusage", TypeBits, 7)
WAN_FLAG(WanExclusive, "exclusive", Flags, 0)
WAN_FLAG(WanBackup, "backupflag", Flags, 2)

int WanId(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v) || v > 127) {
        CONV_ERR("WanTblCmdToConf failed, wanId: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.WanId = static_cast<uint8_t>(v);
    return 0;
}

int WanType(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    uint32_t t;
    if (QN_WanGetType(W.Text, &t) != 0) {
        CONV_ERR("WanTblCmdToConf failed, type: %s, cmd: %s\n", W.Text, Cmd);
        return -ENOENT;
    }
    QN_ConfWanSetType(&C->CommConf, static_cast<uint8_t>(t));
    return 0;
}

int WanPhyIf(const Word &W, QN_CONF_WAN *C, const char *)
{
    CopyName(C->PhyIfName, sizeof(C->PhyIfName), W.Text);
    return 0;
}

int WanIp4(const Word &W, uint32_t *Field, const char *Name, const char *Cmd)
{
    uint32_t ip;
    if (!ParseIp4(W.Text, W.Len, &ip)) {
        CONV_ERR("WanTblCmdToConf failed, %s: %s, cmd: %s\n", Name, W.Text, Cmd);
        return -EINVAL;
    }
    *Field = ip;
    return 0;
}

int WanIp6(const Word &W, QN_IN6_ADDR *Field, const char *Name, const char *Cmd)
{
    if (!ParseIp6(W.Text, W.Len, Field)) {
        CONV_ERR("WanTblCmdToConf failed, %s: %s, cmd: %s\n", Name, W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}

int WanGw(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    return WanIp4(W, &C->CommConf.GwIp, "gateway", Cmd);
}
int WanCtrlGw(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    return WanIp4(W, &C->CommConf.CtrlFlowGwIp, "ctrlflowgateway", Cmd);
}
int WanGw6(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    return WanIp6(W, &C->CommConf.GwIp6, "gateway6", Cmd);
}
int WanCtrlGw6(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    return WanIp6(W, &C->CommConf.CtrlFlowGwIp6, "ctrlflowgateway6", Cmd);
}

int WanMasterIp(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    if (!ParseIp4Prefix(W.Text, W.Len, &C->CommConf.MasterIp, &C->CommConf.MasterIpMask)) {
        CONV_ERR("WanTblCmdToConf failed, masterMask: %u, cmd: %s\n", C->CommConf.MasterIpMask, Cmd);
        return -EINVAL;
    }
    return 0;
}
int WanMasterIp6(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    if (!ParseIp6Prefix(W.Text, W.Len, &C->CommConf.MasterIp6, &C->CommConf.MasterIp6Mask)) {
        CONV_ERR("WanTblCmdToConf failed, masterip6: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}
int WanProxyIp(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    if (!ParseIp4Prefix(W.Text, W.Len, &C->CommConf.ProxyIp, &C->CommConf.ProxyIpMask)) {
        CONV_ERR("WanTblCmdToConf failed, proxyip: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}
int WanProxyIp6(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    if (!ParseIp6Prefix(W.Text, W.Len, &C->CommConf.ProxyIp6, &C->CommConf.ProxyIp6Mask)) {
        CONV_ERR("WanTblCmdToConf failed, proxyip6: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}

int WanPriority(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    uint32_t v;
    int ret = WanFlagRead(W, "priority", Cmd, &v);
    if (ret == 0)
        C->CommConf.Priority = static_cast<uint8_t>(v & 0xFFU);
    return ret;
}

int WanDns(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    const char *comma = strchr(W.Text, ',');
    size_t aLen = comma != nullptr ? static_cast<size_t>(comma - W.Text) : W.Len;
    uint32_t a = 0, b = 0;
    if ((comma != nullptr && !ParseIp4(comma + 1, strlen(comma + 1), &b)) || !ParseIp4(W.Text, aLen, &a)) {
        CONV_ERR("WanTblCmdToConf failed, dns: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.DnsIp[0] = a;
    C->CommConf.DnsIp[1] = b;
    return 0;
}

int WanDns6(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    const char *comma = strchr(W.Text, ',');
    size_t aLen = comma != nullptr ? static_cast<size_t>(comma - W.Text) : W.Len;
    QN_IN6_ADDR a = {}, b = {};
    if ((comma != nullptr && !ParseIp6(comma + 1, strlen(comma + 1), &b)) || !ParseIp6(W.Text, aLen, &a)) {
        CONV_ERR("WanTblCmdToConf failed, dns6: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.DnsIp6[0] = a;
    C->CommConf.DnsIp6[1] = b;
    return 0;
}

int WanDefault(const Word &W, QN_CONF_WAN *, const char *Cmd)
{
    uint32_t v;
    return WanFlagRead(W, "default", Cmd, &v);
}

int WanProxyMac(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    if (_QN_NetIoGetMac(W.Text, W.Len, C->CommConf.ProxyMac) != 0) {
        CONV_ERR("WanTblCmdToConf failed, proxymac: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}

int WanGwMac(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    if (_QN_NetIoGetMac(W.Text, W.Len, C->CommConf.GwMac) != 0) {
        CONV_ERR("WanTblCmdToConf failed, gatewaymac: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    return 0;
}

int WanShaperId(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v) || v > 255) {
        CONV_ERR("WanTblCmdToConf failed, shaperId: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.ShaperId = static_cast<uint8_t>(v);
    return 0;
}

int WanMtuReserve(const Word &W, QN_CONF_WAN *C, const char *Cmd)
{
    uint32_t v;
    if (!ParseU32(W.Text, &v) || v > 65535) {
        CONV_ERR("WanTblCmdToConf failed, MtuReserve: %s, cmd: %s\n", W.Text, Cmd);
        return -EINVAL;
    }
    C->CommConf.MtuReserveSpace = static_cast<uint16_t>(v);
    return 0;
}

const Row<QN_CONF_WAN> kWanRows[] = {
    {"id", WanId},
    {"type", WanType},
    {"phyif", WanPhyIf},
    {"gateway=", WanGw},
    {"ctrlflowgateway=", WanCtrlGw},
    {"masterip", WanMasterIp},
    {"gateway6=", WanGw6},
    {"ctrlflowgateway6=", WanCtrlGw6},
    {"masterip6", WanMasterIp6},
    {"priority", WanPriority},
    {"dns", WanDns},
    {"dns6", WanDns6},
    {"orch", WanOrch},
    {"minusage", WanMinUsage},
    {"backupflag", WanBackup},
    {"exclusive", WanExclusive},
    {"sysroute", WanSysRoute},
    {"default", WanDefault},
    {"proxyip", WanProxyIp},
    {"proxyip6", WanProxyIp6},
    {"bindmac", WanBindMac},
    {"proxymac", WanProxyMac},
    {"gatewaymac=", WanGwMac},
    {"shaperId", WanShaperId},
    {"MtuReserve", WanMtuReserve},
};

} // namespace

int QN_NetIoIfTblCmdToConf(const char *Text, uint32_t Bound, QN_CONF_IF *Conf)
{
    int ret = ReadKeyValues(Text, Bound, Conf, kIfRows, "IfTblCmdToConf");
    if (ret != 0)
        return ret;
    if (Conf->CommConf.IfName[0] == '\0') {
        CONV_ERR("IfTblCmdToConf failed, ifname null(%s)\n", Text);
        return -EINVAL;
    }
    if (QN_ConfIfGetType(Conf) == 3 && Conf->BridgeConf.LanSubIfs.IfCnt == 0) {
        CONV_ERR("IfTblCmdToConf failed, no lan sub interface specified for bridge %s\n", Conf->CommConf.IfName);
        return -EINVAL;
    }
    return 0;
}

int QN_NetIoLanTblCmdToConf(const char *Text, uint32_t Bound, QN_CONF_LAN *Conf)
{
    int ret = ReadKeyValues(Text, Bound, Conf, kLanRows, "LanTblCmdToConf");
    if (ret != 0)
        return ret;
    if (Conf->CommConf.Id == 0) {
        CONV_ERR("LanTblCmdToConf failed, lan-id is zero\n");
        return -EINVAL;
    }
    return 0;
}

int QN_NetIoWanTblCmdToConf(const char *Text, uint32_t Bound, QN_CONF_WAN *Conf)
{
    if (Text == nullptr || Bound == 0 || Conf == nullptr)
        return -EINVAL;
    SetBit(&Conf->CommConf.TypeBits, 4, 1); // a WAN made from text is orchestrated unless told
    int ret = ReadKeyValues(Text, Bound, Conf, kWanRows, "WanTblCmdToConf");
    if (ret != 0)
        return ret;
    if (Conf->CommConf.WanId == 0) {
        CONV_ERR("WanTblCmdToConf failed, wan-id is zero\n");
        return -EINVAL;
    }
    return 0;
}

int QN_NetIoPcapEnableCmdToConf(const char *Text, uint32_t Bound, uint32_t *Enable)
{
    if (Text == nullptr || Bound == 0 || Enable == nullptr)
        return -EINVAL;
    char buf[32] = {};
    size_t n = strnlen(Text, Bound);
    memcpy(buf, Text, n < sizeof(buf) - 1 ? n : sizeof(buf) - 1);
    uint32_t v;
    if (!ParseU32(buf, &v)) {
        CONV_ERR("QN_NetIoPcapEnableCmdToConf failed, enable: %u, cmd: %s\n", 0U, buf);
        return -EINVAL;
    }
    *Enable = v != 0 ? 1 : 0;
    return 0;
}

int QN_NetIoPcapArgCmdToConf(const char *Text, uint32_t Bound, QN_PCAP_ARG *Arg)
{
    if (Text == nullptr || Bound == 0 || Arg == nullptr)
        return -EINVAL;
    const char *end = Text + strnlen(Text, Bound);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const char *p = Text;
    while (p < end && space(*p))
        p++;
    const char *key = p;
    while (p < end && *p != ':' && *p != '=')
        p++;
    if (key == end || p == end) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Invalid pcap arguments: %.*s.\n", static_cast<int>(end - Text),
               Text);
        return -EINVAL;
    }
    size_t keyLen = static_cast<size_t>(p - key);
    p++;
    while (p < end && space(*p))
        p++;
    char num[24] = {};
    size_t n = static_cast<size_t>(end - p);
    memcpy(num, p, n < sizeof(num) - 1 ? n : sizeof(num) - 1);
    uint32_t v;
    static const char *const kKeys[] = {QN_STR_PCAP_PKT_MAX_LEN, QN_STR_PCAP_FILE_MAX_NUM, QN_STR_PCAP_FILE_MAX_SIZE};
    int type = -1;
    for (int i = 0; i < 3; i++)
        if (keyLen == strlen(kKeys[i]) && strncasecmp(key, kKeys[i], keyLen) == 0)
            type = i;
    if (type < 0 || !ParseU32(num, &v)) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Invalid pcap arguments: %.*s.\n", static_cast<int>(end - Text),
               Text);
        return -EINVAL;
    }
    Arg->Type = static_cast<uint8_t>(type);
    Arg->Value = v;
    return 0;
}

int QN_NetIoVIPToConf(const char *Text, uint32_t Bound, QN_IP_TYPE_ADDR *Addr)
{
    if (Text == nullptr || Bound == 0 || Addr == nullptr)
        return -EINVAL;
    memset(Addr, 0, sizeof(*Addr));
    uint32_t len = static_cast<uint32_t>(strnlen(Text, Bound));
    // Trailing blanks and line ends of a typed command are not part of the address.
    while (len > 0 && (Text[len - 1] == '\n' || Text[len - 1] == '\r' || IsBlank(Text[len - 1])))
        len--;
    QN_IP_TYPE_ADDR a = {};
    if (!QN_SafeStrGetIpTypeAddr(Text, len, &a)) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_SafeStrGetIpTypeAddr failed: cmdstr:%.*s\n",
               static_cast<int>(len), Text);
        return 0;
    }
    *Addr = a;
    return 0;
}

namespace {

// A comma-separated address list into a multi record: at most 512 entries, the rest ignored;
// an unreadable entry clears the count and fails.
template <typename Multi, typename Addr>
int ParseList(const char *Text, Multi *M, bool (*Parse)(const char *, size_t, Addr *, uint8_t *))
{
    if (Text == nullptr || M == nullptr)
        return -EINVAL;
    memset(M, 0, sizeof(*M));
    const char *p = Text;
    uint32_t i = 0;
    while (i < QN_CONF_IP_MULTI_MAX && *p != '\0') {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (!Parse(p, len, &M->Ip[i], &M->Mask[i]))
            return -EINVAL;
        i++;
        p += len;
        if (*p == ',')
            p++;
    }
    M->IpCnt = static_cast<uint16_t>(i);
    return 0;
}

} // namespace

int QN_NetIoParseIpStr(const char *Text, QN_CONF_IPMULTI *Multi)
{
    return ParseList(Text, Multi, ParseIp4Prefix);
}

int QN_NetIoParseIp6Str(const char *Text, QN_CONF_IP6MULTI *Multi)
{
    return ParseList(Text, Multi, ParseIp6Prefix);
}

void _QN_NetIoParseSubIf(const char *Text, QN_CONF_SUBIF_LIST *List)
{
    if (Text == nullptr || List == nullptr)
        return;
    uint8_t cnt = 0;
    const char *p = Text;
    while (*p != '\0' && cnt < QN_CONF_SUBIF_MAX) {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (len > 0) {
            size_t n = len < QN_CONF_IF_NAME_LEN - 1 ? len : QN_CONF_IF_NAME_LEN - 1;
            memset(List->IfNames[cnt], 0, QN_CONF_IF_NAME_LEN);
            memcpy(List->IfNames[cnt], p, n);
            cnt++;
        }
        p += len;
        if (*p == ',')
            p++;
    }
    List->IfCnt = cnt;
}

int _QN_NetIoGetMac(const char *Text, uint32_t Len, uint8_t *Mac)
{
    if (Text == nullptr || Mac == nullptr)
        return -EINVAL;
    const char *p = Text, *end = Text + strnlen(Text, Len);
    uint8_t out[6];
    for (int i = 0; i < 6; i++) {
        uint32_t v = 0;
        int digits = 0;
        while (p < end && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
            char c = *p++;
            v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            if (++digits > 2)
                return -EINVAL;
        }
        if (digits == 0)
            return -EINVAL;
        out[i] = static_cast<uint8_t>(v);
        if (i < 5) {
            if (p >= end)
                return -EINVAL;
            p++; // one separator of any kind
        }
    }
    memcpy(Mac, out, 6);
    return 0;
}

void QN_NetIoGetIpStr(char *Buf, size_t Size, const QN_CONF_IPMULTI *Multi)
{
    if (Buf == nullptr || Size == 0)
        return;
    Buf[0] = '\0';
    if (Multi == nullptr)
        return;
    size_t used = 0;
    uint32_t cnt = Multi->IpCnt < QN_CONF_IP_MULTI_MAX ? Multi->IpCnt : QN_CONF_IP_MULTI_MAX;
    for (uint32_t i = 0; i < cnt && used + 1 < Size; i++) {
        if (Multi->Ip[i] == 0) {
            if (i == 0)
                QN_SNPrintf(Buf, static_cast<uint32_t>(Size), "0.0.0.0/0");
            return;
        }
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&Multi->Ip[i]);
        used += QN_SNPrintf(Buf + used, static_cast<uint32_t>(Size - used), "%s%u.%u.%u.%u/%u", i > 0 ? "," : "", b[0],
                            b[1], b[2], b[3], Multi->Mask[i]);
    }
}

void QN_NetIoGetIp6Str(char *Buf, size_t Size, const QN_CONF_IP6MULTI *Multi)
{
    if (Buf == nullptr || Size == 0)
        return;
    Buf[0] = '\0';
    if (Multi == nullptr)
        return;
    static const QN_IN6_ADDR kZero = {};
    size_t used = 0;
    uint32_t cnt = Multi->IpCnt < QN_CONF_IP_MULTI_MAX ? Multi->IpCnt : QN_CONF_IP_MULTI_MAX;
    for (uint32_t i = 0; i < cnt && used + 1 < Size; i++) {
        if (memcmp(&Multi->Ip[i], &kZero, 16) == 0) {
            if (i == 0)
                QN_SNPrintf(Buf, static_cast<uint32_t>(Size), "::/0");
            return;
        }
        char a[QN_IP6_ADDR_STR_LEN];
        QN_SafeStrFormatIp6Addr(a, sizeof(a), &Multi->Ip[i]);
        used +=
            QN_SNPrintf(Buf + used, static_cast<uint32_t>(Size - used), "%s%s/%u", i > 0 ? "," : "", a, Multi->Mask[i]);
    }
}

const char *QN_IfGetTypeStr(uint8_t Type)
{
    return Type < sizeof(g_IfTypeStr) / sizeof(g_IfTypeStr[0]) ? g_IfTypeStr[Type] : "null";
}

int QN_IfGetType(const char *Name, uint8_t *Type)
{
    for (uint8_t i = 0; Name != nullptr && i < sizeof(g_IfTypeStr) / sizeof(g_IfTypeStr[0]); i++)
        if (strcasecmp(Name, g_IfTypeStr[i]) == 0) {
            if (Type != nullptr)
                *Type = i;
            return 0;
        }
    return -ENOENT;
}

const char *QN_IfGetProtoStr(uint8_t Proto)
{
    return Proto < sizeof(g_IfProtoStr) / sizeof(g_IfProtoStr[0]) ? g_IfProtoStr[Proto] : "null";
}

int QN_IfGetProto(const char *Name, uint8_t *Proto)
{
    for (uint8_t i = 0; Name != nullptr && i < sizeof(g_IfProtoStr) / sizeof(g_IfProtoStr[0]); i++)
        if (strcasecmp(Name, g_IfProtoStr[i]) == 0) {
            if (Proto != nullptr)
                *Proto = i;
            return 0;
        }
    return -ENOENT;
}
