// Text rules: the command line, its match and actions texts, and their listings.
#include "qnconn/rule/rule_text.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdarg.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>

#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

#define QN_RULE_TEXT_LOG(Sub, Level, Format, ...)                                                                      \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", "<%s:%s:" Sub ">%s[%s:%d] ", Format, ##__VA_ARGS__)
#define QN_RULE_LOG(Level, Format, ...) QN_RULE_TEXT_LOG("rule", Level, Format, ##__VA_ARGS__)
#define QN_CLS_LOG(Level, Format, ...) QN_RULE_TEXT_LOG("rule_cls", Level, Format, ##__VA_ARGS__)
#define QN_ACTS_LOG(Level, Format, ...) QN_RULE_TEXT_LOG("rule_actions", Level, Format, ##__VA_ARGS__)

namespace {

bool KeyIs(const char *Key, const char *Word)
{
    return strcasecmp(Key, Word) == 0;
}

// An unsigned number (radix by prefix); text behind the digits is not looked at. A number
// beyond 32 bits, or a negative one, is no number: cut to its field it would name another zone,
// rule or value than the one written.
bool U32(const char *Text, uint32_t *Value)
{
    uint64_t v = 0;
    const char *p = Text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '-' || QN_SafeStrGetU64(p, 0, &v) == nullptr || v > UINT32_MAX)
        return false;
    *Value = static_cast<uint32_t>(v);
    return true;
}

// Cuts the next Sep-separated item off *Pos (in place); nullptr when none is left.
char *NextItem(char **Pos, char Sep)
{
    char *p = *Pos;
    if (p == nullptr || *p == '\0')
        return nullptr;
    char *s = strchr(p, Sep);
    if (s != nullptr) {
        *s = '\0';
        *Pos = s + 1;
    } else {
        *Pos = p + strlen(p);
    }
    return p;
}

// ---- addresses ----

// Whether Text is one IPv4 address (host order) and nothing else: the reader stops at the first
// character that cannot belong to the address, so "1.2.3.4x" and "1.2.3.4.5" would read as
// 1.2.3.4.
bool WholeIp4(const char *Text, uint32_t *Ip4)
{
    const uint32_t len = static_cast<uint32_t>(strlen(Text));
    const char *end = len >= 7 ? QN_SafeStrGetIp4Addr(Text, len, Ip4) : nullptr;
    return end != nullptr && *end == '\0';
}

// An IPv4 address (host order) or an IPv6 one, each the whole item; -1 neither.
int AddrOf(const char *Item, uint32_t *Ip4, QN_IN6_ADDR *Ip6)
{
    const uint32_t len = static_cast<uint32_t>(strlen(Item));
    if (strchr(Item, ':') == nullptr && WholeIp4(Item, Ip4))
        return 0;
    const char *end = QN_SafeStrGetIp6Addr(Item, len, Ip6);
    if (end != nullptr && *end == '\0')
        return 1;
    return -1;
}

// ---- match text ----

// An address with an optional "/prefix": IPv4 first, then IPv6. -1 unreadable, -2 prefix too long.
int ParseAddr(char *Item, QN_CONF_IP_MASK *Out, uint32_t *BadPrefix)
{
    char *slash = strchr(Item, '/');
    if (slash != nullptr)
        *slash = '\0';
    uint32_t ip4 = 0;
    QN_IN6_ADDR ip6;
    const int family = AddrOf(Item, &ip4, &ip6);
    if (family < 0)
        return -1;
    const uint8_t type = static_cast<uint8_t>(family);
    const uint32_t max = type == 0 ? 32 : 128;
    uint32_t prefix = max;
    if (slash != nullptr && !U32(slash + 1, &prefix))
        prefix = max;
    if (prefix > max) {
        *BadPrefix = prefix;
        return -2;
    }
    memset(Out, 0, sizeof(*Out));
    if (type == 0)
        Out->Ip = ip4;
    else
        Out->Ip6 = ip6;
    Out->IpType = type;
    Out->Mask = static_cast<uint8_t>(prefix);
    return 0;
}

int ParseAddrList(char *Value, bool Src, QN_CONF_IP_MASK *Arr, uint8_t *Num)
{
    uint32_t n = 0;
    char *pos = Value;
    for (char *item; (item = NextItem(&pos, ',')) != nullptr;) {
        if (n == QN_CONF_RULE_LIST_MAX) {
            {
                if (Src)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (source ip number is more than %u).",
                               QN_CONF_RULE_LIST_MAX);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (destination ip number is more than %u).",
                               QN_CONF_RULE_LIST_MAX);
            }
            break;
        }
        uint32_t bad = 0;
        const int rc = ParseAddr(item, &Arr[n], &bad);
        if (rc == -1) {
            {
                if (Src)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong source ip string): ipstr=%s.", item);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong destination ip string): ipstr=%s.",
                               item);
            }
            return -EINVAL;
        }
        if (rc == -2) {
            {
                if (Src)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong source ip mask): ipmask=%u.", bad);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong destination ip mask): ipmask=%u.",
                               bad);
            }
            return -EINVAL;
        }
        n++;
    }
    *Num = static_cast<uint8_t>(n);
    return 0;
}

int ParseName(const char *Value, char *Out, const char *Message)
{
    char word[QN_CONF_RULE_NAME_LEN];
    if (QN_SafeStrGetStr(Value, word, sizeof(word)) == nullptr || word[0] == '\0') {
        QN_CLS_LOG(QN_LOG_LEVEL_WARN, "%s%s.", Message, Value);
        return -EINVAL;
    }
    memset(Out, 0, QN_CONF_RULE_NAME_LEN);
    memcpy(Out, word, strlen(word));
    return 0;
}

int ParsePortList(char *Value, bool Src, QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *Arr, uint16_t *Num)
{
    uint32_t n = 0;
    char *pos = Value;
    for (char *item; (item = NextItem(&pos, ',')) != nullptr;) {
        if (n == QN_CONF_RULE_PORT_MAX) {
            {
                if (Src)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (source port number is more than %u).",
                               QN_CONF_RULE_PORT_MAX);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (destination port number is more than %u).",
                               QN_CONF_RULE_PORT_MAX);
            }
            break;
        }
        char *dash = strchr(item, '-');
        if (dash != nullptr)
            *dash = '\0';
        uint16_t lo = 0, hi = 0;
        if (QN_SafeStrGetPort(item, static_cast<uint32_t>(strlen(item)), &lo) == nullptr) {
            {
                if (Src)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong source port string): portstr=%s.",
                               item);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN,
                               "Rule match parse failed (wrong destination port string): portstr=%s.", item);
            }
            return -EINVAL;
        }
        if (dash == nullptr || QN_SafeStrGetPort(dash + 1, static_cast<uint32_t>(strlen(dash + 1)), &hi) == nullptr)
            hi = lo;
        Arr[n].LowerPort = lo;
        Arr[n].UpperPort = hi;
        n++;
    }
    *Num = static_cast<uint16_t>(n);
    return 0;
}

struct NumList {
    const char *Name;     // in messages
    const char *BadText;  // "... string): xstr=%s."
    const char *BadValue; // "... ): x=%u." or none
    uint32_t Max;
};

// A list of numbers, each at most L.Max, into Store(index, value).
template <typename Store>
int ParseNumList(char *Value, const NumList &L, uint8_t *Num, Store Put)
{
    uint32_t n = 0;
    char *pos = Value;
    for (char *item; (item = NextItem(&pos, ',')) != nullptr;) {
        if (n == QN_CONF_RULE_LIST_MAX) {
            QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (%s number is more than %u).", L.Name,
                       QN_CONF_RULE_LIST_MAX);
            break;
        }
        uint32_t v = 0;
        if (!U32(item, &v)) {
            QN_CLS_LOG(QN_LOG_LEVEL_WARN, "%s%s.", L.BadText, item);
            return -EINVAL;
        }
        if (v > L.Max) {
            QN_CLS_LOG(QN_LOG_LEVEL_WARN, "%s%u.", L.BadValue, v);
            return -EINVAL;
        }
        Put(n, v);
        n++;
    }
    *Num = static_cast<uint8_t>(n);
    return 0;
}

bool PortTypeValid(uint32_t T)
{
    return (T >= QN_CONF_DP_IF_TYPE_LAN && T <= QN_CONF_DP_IF_TYPE_LOCAL) || T == QN_DP_IF_TYPE_PHY;
}

int ParseIfPortList(char *Value, bool In, QN_CONF_RULE_MATCH_KEY_IFPORT *Arr, uint8_t *Num)
{
    uint32_t n = 0;
    char *pos = Value;
    for (char *item; (item = NextItem(&pos, ',')) != nullptr;) {
        if (n == QN_CONF_RULE_LIST_MAX) {
            {
                if (In)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (inport number is more than %u).",
                               QN_CONF_RULE_LIST_MAX);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse warning (outport number is more than %u).",
                               QN_CONF_RULE_LIST_MAX);
            }
            break;
        }
        char *colon = strchr(item, ':');
        if (colon != nullptr)
            *colon = '\0';
        uint32_t type = 0, id = 0;
        if (!U32(item, &type)) {
            {
                if (In)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong inport string): inportstr=%s.", item);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong outport string): outportstr=%s.",
                               item);
            }
            return -EINVAL;
        }
        if (!PortTypeValid(type)) {
            {
                if (In)
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong inport type): inporttype=%u.", type);
                else
                    QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong outport type): outporttype=%u.",
                               type);
            }
            return -EINVAL;
        }
        if (colon == nullptr || !U32(colon + 1, &id))
            id = 0;
        memset(&Arr[n], 0, sizeof(Arr[n]));
        Arr[n].Type = static_cast<uint8_t>(type);
        Arr[n].Id = id;
        n++;
    }
    *Num = static_cast<uint8_t>(n);
    return 0;
}

// ---- actions text ----

int ParseFlag(const char *Value, const char *BadText, const char *BadValue, bool *On)
{
    if (Value == nullptr || *Value == '\0') {
        *On = true;
        return 0;
    }
    uint32_t v = 0;
    if (!U32(Value, &v)) {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "%s%s.", BadText, Value);
        return -EINVAL;
    }
    if (v > 1) {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "%s%u.", BadValue, v);
        return -EINVAL;
    }
    *On = v == 1;
    return 0;
}

void SetBit(uint8_t *Byte, uint8_t Bit, bool On)
{
    *Byte = static_cast<uint8_t>(On ? (*Byte | Bit) : (*Byte & ~Bit));
}

int ParsePorts(char *Text, QN_CONF_RULE_ACTION_NAT *Nat)
{
    char *dash = strchr(Text, '-');
    uint16_t lo = 0, hi = 0;
    if (dash == nullptr) {
        char *end = QN_SafeStrGetPort(Text, static_cast<uint32_t>(strlen(Text)), &lo);
        if (end == nullptr || *end != '\0') {
            QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong nat port string): str=%s.", Text);
            return -EINVAL;
        }
        // One port is a range of one: the low and the high end both (the destination form reads
        // the low end alone, which shares its storage).
        Nat->PortRange.Min = lo;
        Nat->PortRange.Max = lo;
        return 0;
    }
    *dash = '\0';
    // Each end is the whole text of its side: "1000x-2000" names no port.
    const char *end = QN_SafeStrGetPort(Text, static_cast<uint32_t>(strlen(Text)), &lo);
    if (end == nullptr || *end != '\0') {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong nat port string): str=%s.", Text);
        return -EINVAL;
    }
    end = dash[1] == '\0' ? nullptr : QN_SafeStrGetPort(dash + 1, static_cast<uint32_t>(strlen(dash + 1)), &hi);
    if (end == nullptr || *end != '\0') {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong nat port range string): str=%s.", dash + 1);
        return -EINVAL;
    }
    if (lo > hi) {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong nat port range): %u - %u.", lo, hi);
        return -EINVAL;
    }
    Nat->PortRange.Min = lo;
    Nat->PortRange.Max = hi;
    return 0;
}

// After the addresses only ":" and ports may follow.
int ParsePortsAfter(char *Rest, QN_CONF_RULE_ACTION_NAT *Nat)
{
    if (*Rest == '\0')
        return 0;
    if (*Rest != ':' || Rest[1] == '\0') {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong nat port string): str=%s.", Rest);
        return -EINVAL;
    }
    return ParsePorts(Rest + 1, Nat);
}

} // namespace

int QN_RuleMatchParse(char *Text, QN_CONF_RULE_MATCH *M)
{
    char *p = Text;
    while (*p == '(' || *p == ';')
        p++;
    char *close = strchr(p, ')');
    if (close != nullptr)
        *close = '\0';
    while (*p != '\0') {
        char *key = p;
        char *delim = strpbrk(p, "=:");
        char *value;
        if (delim == nullptr) {
            value = p + strlen(p);
        } else {
            *delim = '\0';
            value = delim + 1;
        }
        char *semi = strchr(value, ';');
        if (semi != nullptr) {
            *semi = '\0';
            p = semi + 1;
        } else {
            p = value + strlen(value);
        }
        int rc = 0;
        if (key[0] == '\0' || strchr(";,/-", key[0]) != nullptr) {
            continue;
        } else if (KeyIs(key, "srcip")) {
            rc = ParseAddrList(value, true, M->Src.Ip, &M->SrcIpNum);
        } else if (KeyIs(key, "srcipset")) {
            rc = ParseName(value, M->Src.IpSetName, "Rule match parse failed (wrong source ipset string): ipsetstr=");
            if (rc == 0)
                M->Flags |= QN_CONF_RULE_MATCH_SRC_IPSET;
        } else if (KeyIs(key, "dstip")) {
            if (KeyIs(value, "interface")) {
                M->Flags |= QN_CONF_RULE_MATCH_DST_IP_API;
                M->Dst.IpApiType = QN_CONF_RULE_MATCH_API_TYPE_INTERFACE_IP;
                M->DstIpNum = 0;
            } else {
                rc = ParseAddrList(value, false, M->Dst.Ip, &M->DstIpNum);
            }
        } else if (KeyIs(key, "dstipset")) {
            rc = ParseName(value, M->Dst.IpSetName,
                           "Rule match parse failed (wrong destination ipset string): ipsetstr=");
            if (rc == 0)
                M->Flags |= QN_CONF_RULE_MATCH_DST_IPSET;
        } else if (KeyIs(key, "dstacsname")) {
            rc = ParseName(value, M->AcsName, "Rule match parse failed (wrong access name string): acsnamestr=");
            if (rc == 0)
                M->Flags |= QN_CONF_RULE_MATCH_ACS_NAME;
        } else if (KeyIs(key, "srcport")) {
            rc = ParsePortList(value, true, M->SrcPort, &M->SrcPortNum);
        } else if (KeyIs(key, "dstport")) {
            rc = ParsePortList(value, false, M->DstPort, &M->DstPortNum);
        } else if (KeyIs(key, "ethtype")) {
            rc =
                ParseNumList(value,
                             {"eth type", "Rule match parse failed (wrong eth type string): ethtypestr=",
                              "Rule match parse failed (wrong eth type): ethtype=", 0xFFFF},
                             &M->EthTypeNum, [M](uint32_t I, uint32_t V) { M->EthType[I] = static_cast<uint16_t>(V); });
        } else if (KeyIs(key, "proto")) {
            rc = ParseNumList(value,
                              {"protocol", "Rule match parse failed (wrong protocol string): protostr=",
                               "Rule match parse failed (wrong protocol): proto=", 255},
                              &M->ProtoNum, [M](uint32_t I, uint32_t V) { M->Proto[I] = static_cast<uint8_t>(V); });
        } else if (KeyIs(key, "transactionid")) {
            rc =
                ParseNumList(value,
                             {"transaction id", "Rule match parse failed (wrong transaction id string): transidstr=",
                              "Rule match parse failed (wrong transaction id): transid=", 0xFFFF},
                             &M->TransIdNum, [M](uint32_t I, uint32_t V) { M->TransId[I] = static_cast<uint16_t>(V); });
        } else if (KeyIs(key, "dscp")) {
            rc = ParseNumList(value,
                              {"dscp", "Rule match parse failed (wrong dscp string): dscpstr=",
                               "Rule match parse failed (wrong dscp): dscp=", 63},
                              &M->DscpNum, [M](uint32_t I, uint32_t V) { M->Dscp[I] = static_cast<uint8_t>(V); });
        } else if (KeyIs(key, "inport")) {
            rc = ParseIfPortList(value, true, M->InPort, &M->InPortNum);
        } else if (KeyIs(key, "outport")) {
            rc = ParseIfPortList(value, false, M->OutPort, &M->OutPortNum);
        } else if (KeyIs(key, "reg")) {
            rc = ParseNumList(value,
                              {"register", "Rule match parse failed (wrong register string): regstr=", "", 0xFFFFFFFFU},
                              &M->RegNum, [M](uint32_t I, uint32_t V) { M->Reg[I] = V; });
        } else if (KeyIs(key, "invpnid")) {
            if (!U32(value, &M->InVpnId)) {
                QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong input vpn id): invpnidstr=%s.", value);
                rc = -EINVAL;
            } else {
                M->Flags |= QN_CONF_RULE_MATCH_IN_VPN;
            }
        } else if (KeyIs(key, "inpolicyid")) {
            if (!U32(value, &M->InPolicyId)) {
                QN_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match parse failed (wrong input policy id): inpolicyidstr=%s.",
                           value);
                rc = -EINVAL;
            } else {
                M->Flags |= QN_CONF_RULE_MATCH_IN_POLICY;
            }
        } else {
            QN_CLS_LOG(QN_LOG_LEVEL_ERROR, "Rule match parse failed (invalid match key): key=%s.", key);
            rc = -EINVAL;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int _QN_RuleActionsNatInfoParse(char *Text, uint32_t Len, QN_CONF_RULE_ACTION_NAT *Nat)
{
    (void)Len;
    if (*Text == '\0')
        return 0;
    if (strcmp(Text, "lanmasquerade") == 0) {
        Nat->NatMode = QN_CONF_RULE_NAT_MODE_LAN_MASQUERADE;
        return 0;
    }
    if (*Text == '[') {
        char *close = strchr(Text, ']');
        char *rest = close == nullptr ? Text + strlen(Text) : close + 1;
        if (close != nullptr)
            *close = '\0';
        char *pos = Text;
        while (*pos == '[' || *pos == ',')
            pos++;
        int family = -1;
        uint32_t n = 0;
        for (char *item; (item = NextItem(&pos, ',')) != nullptr;) {
            if (*item == '\0')
                continue;
            if (n == QN_CONF_RULE_LIST_MAX) {
                QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse warning (nat ip number is more than %u).",
                            QN_CONF_RULE_LIST_MAX);
                break;
            }
            uint32_t ip4 = 0;
            QN_IN6_ADDR ip6;
            const int f = AddrOf(item, &ip4, &ip6);
            if (family == -1 && f < 0) {
                QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong nat ip address string): ipstr=%s.",
                            item);
                return -EINVAL;
            }
            if (family != -1 && f != family) {
                {
                    if (family == 0)
                        QN_ACTS_LOG(QN_LOG_LEVEL_WARN,
                                    "Rule actions parse failed (wrong nat ipv4 address string): ipstr=%s.", item);
                    else
                        QN_ACTS_LOG(QN_LOG_LEVEL_WARN,
                                    "Rule actions parse failed (wrong nat ipv6 address string): ipstr=%s.", item);
                }
                return -EINVAL;
            }
            family = f;
            if (f == 0)
                Nat->Ip[n] = ip4;
            else
                Nat->Ip6[n] = ip6;
            n++;
        }
        Nat->IpNum = static_cast<uint8_t>(n);
        Nat->IpType = static_cast<uint8_t>(family < 0 ? 0 : family);
        return ParsePortsAfter(rest, Nat);
    }
    char *colon = strchr(Text, ':');
    if (colon != nullptr)
        *colon = '\0';
    uint32_t ip4 = 0;
    if (WholeIp4(Text, &ip4)) {
        Nat->Ip[0] = ip4;
        Nat->IpNum = 1;
        Nat->IpType = 0;
        if (colon == nullptr)
            return 0;
        *colon = ':';
        return ParsePortsAfter(colon, Nat);
    }
    if (colon != nullptr)
        *colon = ':';
    Nat->IpNum = 0;
    Nat->IpType = 2;
    return ParsePorts(Text, Nat);
}

int QN_RuleActionsParse(char *Text, QN_CONF_RULE_ACTIONS *A)
{
    char *p = Text;
    while (*p == '(' || *p == ';')
        p++;
    char *close = strchr(p, ')');
    if (close != nullptr)
        *close = '\0';
    bool hasOutput = false, acceGiven = false, natDone = false;
    for (char *item; (item = NextItem(&p, ';')) != nullptr;) {
        char *delim = strpbrk(item, ":=");
        char *value = nullptr;
        if (delim != nullptr) {
            *delim = '\0';
            value = delim + 1;
        }
        const char *key = item;
        int rc = 0;
        bool on = false;
        if (KeyIs(key, "output")) {
            uint32_t n = 0;
            char *pos = value;
            for (char *o; (o = NextItem(&pos, ',')) != nullptr;) {
                if (n == QN_CONF_RULE_LIST_MAX) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse warning (output number is more than %u).",
                                QN_CONF_RULE_LIST_MAX);
                    break;
                }
                char *colon = strchr(o, ':');
                if (colon != nullptr)
                    *colon = '\0';
                uint32_t type = 0, id = 0;
                if (!U32(o, &type)) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong output string): outputstr=%s.", o);
                    return -EINVAL;
                }
                const bool withId = colon != nullptr && U32(colon + 1, &id);
                bool take;
                switch (type) {
                case 0:
                case 6:
                case 9:
                case 10:
                case 11:
                    take = true;
                    if (!withId)
                        id = 0;
                    break;
                case 1:
                case 2:
                case 5:
                case 14:
                    take = withId;
                    break;
                case 3:
                case 4:
                case 12:
                    take = withId;
                    if (take && !acceGiven)
                        A->Flags |= QN_CONF_RULE_ACTION_ACCE;
                    break;
                default:
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong output type): outputtype=%u.",
                                type);
                    take = false;
                    break;
                }
                if (!take)
                    continue;
                A->OutputArray[n].Type = static_cast<uint8_t>(type);
                A->OutputArray[n].Id = id;
                n++;
            }
            if (n > 0) {
                A->OutputNum = static_cast<uint8_t>(n);
                hasOutput = true;
            }
        } else if (KeyIs(key, "outputstrategy")) {
            uint32_t v = 0;
            if (value == nullptr || !U32(value, &v)) {
                QN_ACTS_LOG(QN_LOG_LEVEL_WARN,
                            "Rule actions parse failed (wrong output strategy string): outputstrategystr=%s.",
                            value == nullptr ? "" : value);
                return -EINVAL;
            }
            if (v > QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING) {
                QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong output strategy): outputstrategy=%u.",
                            v);
                return -EINVAL;
            }
            A->OutputStrategy = static_cast<uint8_t>(v);
        } else if (KeyIs(key, "priority")) {
            uint32_t n = 0;
            char *pos = value;
            for (char *o; (o = NextItem(&pos, ',')) != nullptr;) {
                if (n == QN_CONF_RULE_LIST_MAX) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse warning (priority number is more than %u).",
                                QN_CONF_RULE_LIST_MAX);
                    break;
                }
                uint32_t v = 0;
                if (!U32(o, &v)) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN,
                                "Rule actions parse failed (wrong priority flag string): prioritystr=%s.", o);
                    return -EINVAL;
                }
                if (v > 7) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong priority): priority=%u.", v);
                    return -EINVAL;
                }
                SetBit(&A->OutputArray[n].Bits, QN_CONF_RULE_OUTPUT_PRIORITY, v == 1);
                n++;
            }
        } else if (KeyIs(key, "acce")) {
            rc = ParseFlag(value, "Rule actions parse failed (wrong acce flag string): accestr=",
                           "Rule actions parse failed (wrong acce): acce=", &on);
            SetBit(&A->Flags, QN_CONF_RULE_ACTION_ACCE, on);
            acceGiven = true;
        } else if (KeyIs(key, "authed")) {
            rc = ParseFlag(value, "Rule actions parse failed (wrong authenticated flag string): authedstr=",
                           "Rule actions parse failed (wrong authenticated flag): authed=", &on);
            SetBit(&A->Flags, QN_CONF_RULE_ACTION_AUTHED, on);
        } else if (KeyIs(key, "revoutforce")) {
            rc = ParseFlag(value, "Rule actions parse failed (wrong revoutforce flag string): revoutforcestr=",
                           "Rule actions parse failed (wrong revoutforce): revoutforce=", &on);
            SetBit(&A->MoreFlags, QN_CONF_RULE_ACTION_REV_OUT_FORCE, on);
        } else if (KeyIs(key, "resubmit")) {
            rc = ParseFlag(value, "Rule actions parse failed (wrong resubmit flag string): resubmitstr=",
                           "Rule actions parse failed (wrong resubmit): resubmit=", &on);
            SetBit(&A->MoreFlags, QN_CONF_RULE_ACTION_RESUBMIT, on);
        } else if (KeyIs(key, "snat") || KeyIs(key, "dnat")) {
            const bool snat = KeyIs(key, "snat");
            if (natDone)
                continue;
            char empty[1] = {'\0'};
            char *v = value == nullptr ? empty : value;
            rc = _QN_RuleActionsNatInfoParse(v, static_cast<uint32_t>(strlen(v)), &A->NatInfo);
            if (rc != 0) {
                {
                    if (snat)
                        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong snat string): str=%s.", v);
                    else
                        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong dnat string): str=%s.", v);
                }
                return rc;
            }
            A->Flags |= snat ? QN_CONF_RULE_ACTION_SNAT : QN_CONF_RULE_ACTION_DNAT;
            natDone = true;
            if (!hasOutput) {
                memset(&A->OutputArray[0], 0, sizeof(A->OutputArray[0]));
                A->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_CONTINUE;
                A->OutputNum = 1;
                hasOutput = true;
            }
        } else {
            struct Num {
                const char *Key;
                const char *Bad;
                uint8_t Flag;
                uint32_t *Field;
            } nums[] = {
                {"set_vpnid", "Rule actions parse failed (wrong set vpn id string): setvpnidstr=",
                 QN_CONF_RULE_ACTION_SET_VPN, &A->SetVpnId},
                {"set_policyid", "Rule actions parse failed (wrong set policy id string): setpolicyidstr=",
                 QN_CONF_RULE_ACTION_SET_POLICY, &A->SetPolicyId},
                {"set_reg_field", "Rule actions parse failed (wrong set register field string): setregfieldstr=",
                 QN_CONF_RULE_ACTION_SET_REG, &A->SetRegValue},
                {"inbound_ratelimitid",
                 "Rule actions parse failed (wrong inbound ratelimit id string): inboundratelimitidstr=", 0,
                 &A->InboundRateLimitId},
                {"outbound_ratelimitid",
                 "Rule actions parse failed (wrong outbound ratelimit id string): outboundratelimitidstr=", 0,
                 &A->OutboundRateLimitId},
            };
            bool known = false;
            for (const Num &n : nums) {
                if (!KeyIs(key, n.Key))
                    continue;
                known = true;
                if (value == nullptr || !U32(value, n.Field)) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "%s%s.", n.Bad, value == nullptr ? "" : value);
                    return -EINVAL;
                }
                A->Flags |= n.Flag;
            }
            if (!known && KeyIs(key, "set_dscp_field")) {
                uint32_t v = 0;
                if (value == nullptr || !U32(value, &v)) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN,
                                "Rule actions parse failed (wrong set dscp field string): setdscpfieldstr=%s.",
                                value == nullptr ? "" : value);
                    return -EINVAL;
                }
                if (v > 63) {
                    QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (wrong set dscp field): setdscpfield=%u.",
                                v);
                    return -EINVAL;
                }
                A->SetDscpValue = static_cast<uint8_t>(v);
                A->Flags |= QN_CONF_RULE_ACTION_SET_DSCP;
            }
        }
        if (rc != 0)
            return rc;
    }
    if (!hasOutput) {
        QN_ACTS_LOG(QN_LOG_LEVEL_WARN, "Rule actions parse failed (no output).");
        return -EINVAL;
    }
    return 0;
}

namespace {

bool IsBlank(char C)
{
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// The next "key", its delimiter and value, cut in place. Identity items end their key at
// ":=(,blank", specification items at ":=(blank"; a value after ":" or "=" runs to a blank,
// after "(" to ")". false at the end of the text.
bool NextPair(char **Pos, bool Identity, char **Key, char *Delim, char **Value)
{
    char *p = *Pos;
    while (IsBlank(*p) || (!Identity && *p == ','))
        p++;
    if (*p == '\0') {
        *Pos = p;
        return false;
    }
    *Key = p;
    const char *stops = Identity ? ":=(, \t\r\n" : ":=( \t\r\n";
    p += strcspn(p, stops);
    *Delim = *p;
    *Value = nullptr;
    if (*p == ':' || *p == '=' || *p == '(') {
        *p++ = '\0';
        *Value = p;
        p += strcspn(p, *Delim == '(' ? ")" : " \t\r\n");
    }
    if (*p != '\0')
        *p++ = '\0';
    *Pos = p;
    return true;
}

int _QN_RuleOpParse(char **Pos, uint8_t *Op)
{
    char *p = *Pos;
    while (*p == ',' || IsBlank(*p))
        p++;
    if (*p == '\0') {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse failed (wrong rule string).\n");
        return -EINVAL;
    }
    char *word = p;
    p += strcspn(p, ", \t\r\n");
    if (*p != '\0')
        *p++ = '\0';
    *Pos = p;
    static const char *const kOps[] = {"insert", "update", "delete", "order"};
    for (uint8_t i = 0; i < 4; i++)
        if (KeyIs(word, kOps[i])) {
            *Op = i;
            return 0;
        }
    QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule operation parse failed (wrong operation type string): %s.\n", word);
    return -EINVAL;
}

int _QN_RuleZoneAndIdParse(char **Pos, uint8_t Kind, uint8_t Op, QN_CONF_RULE *R)
{
    const int items = Op == QN_CONF_RULE_OP_TYPE_DELETE ? 3 : 5;
    bool zone = false, vpn = Op == QN_CONF_RULE_OP_TYPE_DELETE, cust = false, id = false,
         pre = Op == QN_CONF_RULE_OP_TYPE_DELETE;
    R->VpnId = QN_RULE_VPN_ANY;
    R->PreId = 0;
    for (int i = 0; i < items; i++) {
        char *key, *value;
        char delim;
        if (!NextPair(Pos, true, &key, &delim, &value)) {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule zone and id parse failed (empty string).\n");
            return -EINVAL;
        }
        if (value == nullptr) {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule zone and id parse failed (wrong key delimiter): %c.\n",
                        delim == '\0' ? ' ' : delim);
            return -EINVAL;
        }
        uint32_t v = 0;
        if (KeyIs(key, "zone")) {
            if (!U32(value, &v)) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule zone parse failed (wrong zone string): %s.\n", value);
                return -EINVAL;
            }
            if (v > _QN_GetRuleTblZoneMax(Kind)) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule zone parse failed (wrong zone index): %u.\n", v);
                return -EINVAL;
            }
            R->Zone = static_cast<uint8_t>(v);
            zone = true;
        } else if (KeyIs(key, "vpn")) {
            if (strncasecmp(value, "any", 3) == 0) {
                R->VpnId = QN_RULE_VPN_ANY;
            } else if (U32(value, &v)) {
                R->VpnId = v;
            } else {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule vpn id parse failed (wrong vpn id string): %s.\n", value);
                return -EINVAL;
            }
            vpn = true;
        } else if (KeyIs(key, "customer")) {
            if (!U32(value, &R->CustomerId)) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule customer id parse failed (wrong customer id string): %s.\n",
                            value);
                return -EINVAL;
            }
            cust = true;
        } else if (KeyIs(key, "id")) {
            if (!U32(value, &R->Id)) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule id parse failed (wrong rule id string): %s.\n", value);
                return -EINVAL;
            }
            id = true;
        } else if (KeyIs(key, "preid")) {
            if (!U32(value, &R->PreId)) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule id parse failed (wrong pre rule id string): %s.\n", value);
                return -EINVAL;
            }
            pre = true;
        } else {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule zone and id parse failed (wrong key string): %s.\n", key);
            return -EINVAL;
        }
    }
    if (!(zone && vpn && cust && id && pre)) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule zone and id parse failed (incomplete zone, id and pre id).\n");
        return -EINVAL;
    }
    return 0;
}

struct FlagKey {
    const char *Key;
    uint16_t Bit;
    const char *BadText;
    const char *BadValue;
};

const FlagKey kFlagKeys[] = {
    {"revalflag", QN_CONF_RULE_REVAL, "Rule parse failed (wrong revalidate flag string): revalstr=",
     "Rule parse failed (wrong revalidate flag): revalflag="},
    {"dualflag", QN_CONF_RULE_DUAL,
     "Rule parse failed (wrong dual flag string): dualflagstr=", "Rule parse failed (wrong dual flag): dualflag="},
    {"invalidflag", QN_CONF_RULE_INVALID, "Rule parse failed (wrong invalid flag string): invalidflagstr=",
     "Rule parse failed (wrong invalid flag): invalidflag="},
    {"excluflag", QN_CONF_RULE_EXCLU, "Rule parse failed (wrong exclusive flag string): excluflagstr=",
     "Rule parse failed (wrong exclusive flag): excluflag="},
    {"relatedflag", QN_CONF_RULE_RELATED, "Rule parse failed (wrong related flag string): relatedflagstr=",
     "Rule parse failed (wrong related flag): relatedflag="},
    {"l2flag", QN_CONF_RULE_L2,
     "Rule parse failed (wrong l2 flag string): l2flagstr=", "Rule parse failed (wrong l2 flag): l2flag="},
    {"l3flag", QN_CONF_RULE_L3,
     "Rule parse failed (wrong l3 flag string): l3flagstr=", "Rule parse failed (wrong l3 flag): l3flag="},
    {"ctrlflowflag", QN_CONF_RULE_CTRL_FLOW, "Rule parse failed (wrong control flow flag string): ctrlflowflagstr=",
     "Rule parse failed (wrong control flow flag): ctrlflowflag="},
    {"probeflag", QN_CONF_RULE_PROBE,
     "Rule parse failed (wrong probe flag string): probeflagstr=", "Rule parse failed (wrong probe flag): probeflag="},
    {"nogenflowflag", QN_CONF_RULE_NO_GEN_FLOW,
     "Rule parse failed (wrong no generate flow flag string): nogentflowflagstr=",
     "Rule parse failed (wrong no generate flow flag): nogenflowflag="},
};

int _QN_RuleSpecParse(char **Pos, QN_CONF_RULE *R)
{
    // Layer flags by zone and revalidation unless the text says otherwise.
    uint16_t flags = QN_CONF_RULE_REVAL;
    if (R->Zone == 7 || R->Zone == 9)
        flags |= QN_CONF_RULE_L3;
    else if (R->Zone == 8)
        flags |= QN_CONF_RULE_L2;
    else
        flags |= QN_CONF_RULE_L2 | QN_CONF_RULE_L3;
    bool ts = false, match = false, acts = false;
    char *key, *value;
    char delim;
    while (NextPair(Pos, false, &key, &delim, &value)) {
        const FlagKey *fk = nullptr;
        for (const FlagKey &f : kFlagKeys)
            if (KeyIs(key, f.Key))
                fk = &f;
        if (fk != nullptr) {
            uint32_t v = 1;
            if (value != nullptr && *value != '\0' && !U32(value, &v)) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "%s%s.\n", fk->BadText, value);
                return -EINVAL;
            }
            if (v > 1) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "%s%u.\n", fk->BadValue, v);
                return -EINVAL;
            }
            flags = static_cast<uint16_t>(v ? (flags | fk->Bit) : (flags & ~fk->Bit));
        } else if (KeyIs(key, "ver")) {
            if (value == nullptr || QN_SafeStrGetI32(value, 0, &R->RuleVer) == nullptr) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse failed (wrong rule version string): verstr=%s.\n",
                            value == nullptr ? "" : value);
                return -EINVAL;
            }
        } else if (KeyIs(key, "proxyprotocol")) {
            char word[32];
            if (value == nullptr || QN_SafeStrGetStr(value, word, sizeof(word)) == nullptr) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN,
                            "Rule parse failed (wrong source proxyprotocol string): proxyprotocolstr=%s.\n",
                            value == nullptr ? "" : value);
                return -EINVAL;
            }
            if (strncasecmp(word, "sip", 3) == 0)
                R->ProxyProtocol = 1;
        } else if (KeyIs(key, "timestamp")) {
            if (value == nullptr || QN_SafeStrGetU64(value, 0, &R->TimeStamp) == nullptr) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse failed (wrong timestamp string): timestampstr=%s.\n",
                            value == nullptr ? "" : value);
                return -EINVAL;
            }
            ts = true;
        } else if (KeyIs(key, "match")) {
            char empty[1] = {'\0'};
            int rc = QN_RuleMatchParse(value == nullptr ? empty : value, &R->Match);
            if (rc != 0) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse failed (wrong rule match): err=%d.\n", rc);
                return rc;
            }
            match = true;
        } else if (KeyIs(key, "actions")) {
            char empty[1] = {'\0'};
            int rc = QN_RuleActionsParse(value == nullptr ? empty : value, &R->Actions);
            if (rc != 0) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse failed (wrong rule actions): err=%d.\n", rc);
                return rc;
            }
            acts = true;
        } else {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse waring (wrong key string): keystr=%s.\n", key);
        }
    }
    if (!(ts && match && acts)) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule parse failed (incomplete timestamp, match or actions).\n");
        return -EINVAL;
    }
    R->Flags = flags;
    return 0;
}

int _QN_RuleCmdParse(char *Text, uint8_t Kind, QN_CONF_RULE *R, uint8_t *Op)
{
    char *pos = Text;
    int rc = _QN_RuleOpParse(&pos, Op);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule command parse failed (wrong rule operations): err=%d.\n", rc);
        return rc;
    }
    rc = _QN_RuleZoneAndIdParse(&pos, Kind, *Op, R);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule command parse failed (wrong rule zone or id): err=%d.\n", rc);
        return rc;
    }
    if (*Op == QN_CONF_RULE_OP_TYPE_INSERT || *Op == QN_CONF_RULE_OP_TYPE_UPDATE) {
        rc = _QN_RuleSpecParse(&pos, R);
        if (rc != 0) {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule command parse failed (wrong rule spec): err=%d.\n", rc);
            return rc;
        }
    }
    return 0;
}

} // namespace

int QN_RuleCmdConfig(char *Text, uint8_t Kind)
{
    std::unique_ptr<QN_CONF_RULE> rule(new (std::nothrow) QN_CONF_RULE());
    if (rule == nullptr) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "No memory for QN_CONF_RULE.\n");
        return -ENOMEM;
    }
    if (Kind >= __QN_CONF_RULE_TBL_TYPE_MAX) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Invalid rule type: %u.\n", Kind);
        return -EINVAL;
    }
    if (Text == nullptr)
        return -EINVAL;
    while (isspace(static_cast<unsigned char>(*Text)))
        Text++;
    if (*Text == '\0')
        return 0;
    uint8_t op = 0;
    int rc = _QN_RuleCmdParse(Text, Kind, rule.get(), &op);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule command parse failed: err=%d.\n", rc);
        return rc;
    }
    rc = QN_RuleConfig(rule.get(), op, Kind);
    if (rc != 0)
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule configuration failed: err=%d.\n", rc);
    return rc;
}

// The text command of packet I/O and of the configuration interface: the Policy table's form.
int QN_PolicyRuleCmdConfig(const char *Text)
{
    if (Text == nullptr)
        return -EINVAL;
    std::string copy(Text);
    return QN_RuleCmdConfig(&copy[0], QN_CONF_RULE_TBL_TYPE_POLICY);
}

int QN_SnatRuleCmdConfig(const char *Text)
{
    if (Text == nullptr)
        return -EINVAL;
    std::string copy(Text);
    return QN_RuleCmdConfig(&copy[0], QN_CONF_RULE_TBL_TYPE_SNAT);
}

// ---- listings ----

namespace {

// Appends to a listing; false (and *Len = Size) once a piece does not fit.
struct Out {
    char *Buf;
    int Size;
    int Len = 0;
    bool Full = false;
    bool Put(const char *Format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (Full)
            return false;
        va_list ap;
        va_start(ap, Format);
        const int n = vsnprintf(Buf + Len, static_cast<size_t>(Size - Len), Format, ap);
        va_end(ap);
        if (n < 0 || n >= Size - Len) {
            Buf[Len] = '\0';
            Full = true;
            return false;
        }
        Len += n;
        return true;
    }
    // The last character becomes C (a "," closed by "]"), or is dropped for C 0.
    void EndWith(char C)
    {
        if (Full || Len == 0)
            return;
        if (C == '\0')
            Buf[--Len] = '\0';
        else
            Buf[Len - 1] = C;
    }
    int Result() const { return Full ? Size : Len; }
};

const char *AttrName(uint8_t Attr)
{
    static const char *const kNames[QN_KEY_ATTR_NUM] = {"srcip", "dstip",         "srcport",   "dstport", "ethtype",
                                                        "proto", "transactionid", "dscp",      "inport",  "outport",
                                                        "reg",   "invpnid",       "inpolicyid"};
    return Attr < QN_KEY_ATTR_NUM ? kNames[Attr] : "";
}

void PutPort(Out &O, const QN_CONF_RULE_MATCH_KEY_IFPORT &P)
{
    switch (P.Type) {
    case QN_CONF_DP_IF_TYPE_LAN:
        P.Id ? O.Put("lan:%u", P.Id) : O.Put("lan");
        break;
    case QN_CONF_DP_IF_TYPE_WAN:
        P.Id ? O.Put("wan:%u", P.Id) : O.Put("wan");
        break;
    case QN_CONF_DP_IF_TYPE_QNCONN_C2C:
    case QN_CONF_DP_IF_TYPE_QNCONN_C2P: {
        const char *k = P.Type == QN_CONF_DP_IF_TYPE_QNCONN_C2C ? "c2c" : "c2p";
        if (P.Id == 0)
            O.Put("qnconn:%s", k);
        else
            O.Put("qnconn:<%s netid=%u vni=%u label=%u>", k, P.Id >> 24, (P.Id >> 21) & 0x7U, P.Id & 0x1FFFFFU);
        break;
    }
    case QN_CONF_DP_IF_TYPE_TRANSCONN:
        P.Id ? O.Put("transconn:%u", P.Id) : O.Put("transconn");
        break;
    case QN_CONF_DP_IF_TYPE_LOCAL:
        O.Put("local");
        break;
    case QN_DP_IF_TYPE_PHY:
        O.Put("physical:%u", P.Id);
        break;
    default:
        O.Put("invalid port type in classifier:%u", P.Type);
        break;
    }
}

void PutAddr(Out &O, const QN_IP_TYPE_ADDR &A)
{
    char text[QN_IP6_ADDR_STR_LEN];
    if (A.AddrType == QN_IN_ADDR_TYPE_IPV4) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&A.Addr.Ip);
        O.Put("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else if (A.AddrType == QN_IN_ADDR_TYPE_IPV6) {
        QN_SafeStrFormatIp6Addr(text, sizeof(text), &A.Addr.In6);
        O.Put("%s", text);
    } else {
        O.Put("n/a");
    }
}

void PutExact(Out &O, const QN_CLS_MATCH_EXACT *M)
{
    if (M->Num == 0)
        return;
    const uint8_t a = M->Head.KeyAttr;
    if (a <= QN_KEY_ATTR_DPORT) {
        O.Put("Invalid Exact Match for this field: %d", a);
        return;
    }
    O.Put("%s=[", AttrName(a));
    for (uint16_t i = 0; i < M->Num; i++) {
        switch (a) {
        case QN_KEY_ATTR_ETHTYPE: {
            const uint16_t v = ntohs(static_cast<const uint16_t *>(M->Values)[i]);
            if (v == 0x0800)
                O.Put("ip,");
            else if (v == 0x0806)
                O.Put("arp,");
            else if (v == 0x86DD)
                O.Put("ipv6,");
            else
                O.Put("0x%04x,", v);
            break;
        }
        case QN_KEY_ATTR_PROTO: {
            const uint8_t v = static_cast<const uint8_t *>(M->Values)[i];
            const char *name = v == 1    ? "icmp"
                               : v == 6  ? "tcp"
                               : v == 17 ? "udp"
                               : v == 47 ? "gre"
                               : v == 58 ? "icmpv6"
                               : v == 89 ? "ospf"
                                         : nullptr;
            name != nullptr ? O.Put("%s,", name) : O.Put("%u,", v);
            break;
        }
        case QN_KEY_ATTR_DSCP:
            O.Put("%u,", static_cast<const uint8_t *>(M->Values)[i]);
            break;
        case QN_KEY_ATTR_TRANSID:
            O.Put("%u,", static_cast<const uint16_t *>(M->Values)[i]);
            break;
        case QN_KEY_ATTR_INPORT:
        case QN_KEY_ATTR_OUTPORT:
            PutPort(O, static_cast<const QN_CONF_RULE_MATCH_KEY_IFPORT *>(M->Values)[i]);
            O.Put(",");
            break;
        case QN_KEY_ATTR_INVPNID: {
            const uint32_t v = static_cast<const uint32_t *>(M->Values)[i];
            v == QN_RULE_VPN_ANY ? O.Put("any,") : O.Put("%u,", v);
            break;
        }
        default:
            O.Put("%u,", static_cast<const uint32_t *>(M->Values)[i]);
            break;
        }
    }
    O.EndWith(']');
}

} // namespace

int QN_ClsMatchPrintf(char *Buf, int Size, const QN_CLS_MATCH *Match)
{
    Out o{Buf, Size};
    if (Size <= 0)
        return Size;
    Buf[0] = '\0';
    const uint8_t a = Match->KeyAttr;
    switch (Match->Mode) {
    case QN_CLS_MODE_EXACT:
        PutExact(o, reinterpret_cast<const QN_CLS_MATCH_EXACT *>(Match));
        break;
    case QN_CLS_MODE_MASK: {
        const QN_CLS_MATCH_MASK *m = reinterpret_cast<const QN_CLS_MATCH_MASK *>(Match);
        if (a > QN_KEY_ATTR_DIP) {
            o.Put("Invalid Mask Match for this field: %d", a);
            break;
        }
        o.Put("%s=[", AttrName(a));
        for (uint16_t i = 0; i < m->Num; i++) {
            PutAddr(o, m->Addrs[i]);
            const uint8_t full = m->Addrs[i].AddrType == QN_IN_ADDR_TYPE_IPV4 ? 32 : 128;
            if (m->Addrs[i].AddrType != QN_IN_ADDR_TYPE_INVALID && m->Prefix[i] != full)
                o.Put("/%u", m->Prefix[i]);
            o.Put(",");
        }
        o.EndWith(']');
        break;
    }
    case QN_CLS_MODE_RANGE: {
        const QN_CLS_MATCH_RANGE *m = reinterpret_cast<const QN_CLS_MATCH_RANGE *>(Match);
        if (a > QN_KEY_ATTR_DPORT) {
            o.Put("Invalid Range Match for this field: %d", a);
            break;
        }
        o.Put("%s=[", AttrName(a));
        for (uint16_t i = 0; i < m->Num; i++) {
            if (a >= QN_KEY_ATTR_SPORT) {
                const uint16_t lo = static_cast<const uint16_t *>(m->Lower)[i];
                const uint16_t hi = static_cast<const uint16_t *>(m->Upper)[i];
                lo == hi ? o.Put("%u,", lo) : o.Put("%u-%u,", lo, hi);
            } else {
                const QN_IP_TYPE_ADDR &lo = static_cast<const QN_IP_TYPE_ADDR *>(m->Lower)[i];
                const QN_IP_TYPE_ADDR &hi = static_cast<const QN_IP_TYPE_ADDR *>(m->Upper)[i];
                PutAddr(o, lo);
                if (memcmp(&lo, &hi, sizeof(lo)) != 0) {
                    o.Put("-");
                    PutAddr(o, hi);
                }
                o.Put(",");
            }
        }
        o.EndWith(']');
        break;
    }
    case QN_CLS_MODE_SET: {
        const QN_CLS_MATCH_SET *m = reinterpret_cast<const QN_CLS_MATCH_SET *>(Match);
        o.Put("%s=(acsnameid:%u,ipsetid:%u)", a == QN_KEY_ATTR_SIP ? "srcipset" : "dstipset", m->AcsNameId, m->SetId);
        break;
    }
    case QN_CLS_MODE_API:
        if (a != QN_KEY_ATTR_DIP)
            o.Put("Invalid API Match for this field: %d", a);
        else if (reinterpret_cast<const QN_CLS_MATCH_API *>(Match)->ApiType == QN_CONF_RULE_MATCH_API_TYPE_INTERFACE_IP)
            o.Put("dstip=interface");
        break;
    default:
        o.Put("Invalid Classifier Match Mode");
        break;
    }
    return o.Result();
}

int QN_RuleClsPrintf(char *Buf, int Size, QN_RULE_CLS *Cls)
{
    Out o{Buf, Size};
    if (Size <= 0)
        return Size;
    Buf[0] = '\0';
    o.Put("match=(");
    bool any = false;
    if (Cls != nullptr) {
        QN_CLS_FOR_EACH(Cls, m)
        {
            if (o.Full)
                break;
            const int n = QN_ClsMatchPrintf(Buf + o.Len, Size - o.Len, m);
            if (n >= Size - o.Len) {
                o.Full = true;
                break;
            }
            o.Len += n;
            if (n > 0) {
                o.Put(" ");
                any = true;
            }
        }
    }
    if (any)
        o.EndWith('\0');
    o.Put(") ");
    return o.Result();
}

namespace {

void PutNatAddrs(Out &O, const QN_RULE_NAT_ADDRS *A)
{
    if (A == nullptr || A->Num == 0)
        return;
    if (A->Family > 1) {
        O.Put("[n/a]");
        return;
    }
    O.Put("[");
    for (uint8_t i = 0; i < A->Num; i++) {
        const QN_RULE_NAT_ADDR &e = A->Entry[i];
        QN_IP_TYPE_ADDR lo = {}, hi = {};
        lo.AddrType = hi.AddrType = A->Family == 0 ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
        lo.Addr = e.Addr;
        hi.Addr = e.Upper;
        PutAddr(O, lo);
        if (A->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
            O.Put("/%u", e.Prefix);
        } else if (A->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_RANGE) {
            O.Put("-");
            PutAddr(O, hi);
        }
        O.Put(",");
    }
    O.EndWith(']');
}

const char *kOutputTypeStr[15] = {"normal", "lan",      "wan",  "qnconn-c2c", "qnconn-c2p", "transconn", "local",   "",
                                  "",       "continue", "drop", "",           "",           "hostmode",  "physical"};

} // namespace

int QN_RuleActionsPrintf(char *Buf, int Size, const QN_RULE_ACTIONS *A)
{
    Out o{Buf, Size};
    if (Size <= 0)
        return Size;
    Buf[0] = '\0';
    if (A->Flags & QN_CONF_RULE_ACTION_SET_VPN)
        o.Put("set_vpnid=%u ", A->SetVpnId);
    if (A->Flags & QN_CONF_RULE_ACTION_SET_POLICY)
        o.Put("set_policyid=%u ", A->SetPolicyId);
    if (A->Flags & QN_CONF_RULE_ACTION_SET_REG)
        o.Put("set_reg_field=%u ", A->SetRegValue);
    if (A->Flags2 & QN_RULE_ACTIONS_F2_REV_OUT_FORCE)
        o.Put("revoutforce=true ");
    if (A->Flags & QN_CONF_RULE_ACTION_SET_DSCP)
        o.Put("set_dscp_field=%u ", A->SetDscpValue);
    if (A->Flags & QN_CONF_RULE_ACTION_AUTHED)
        o.Put("authed=true ");
    const bool snat = (A->Flags & QN_CONF_RULE_ACTION_SNAT) != 0, dnat = (A->Flags & QN_CONF_RULE_ACTION_DNAT) != 0;
    if (snat || dnat) {
        const QN_RULE_NAT_ADDRS *addrs = QN_RcuDereference(A->NatAddrs);
        const bool has = addrs != nullptr && addrs->Num > 0;
        if (A->NatMode == QN_CONF_RULE_NAT_MODE_STATIC)
            o.Put("static ");
        o.Put(dnat ? "dnat=" : "snat=");
        PutNatAddrs(o, addrs);
        if (dnat) {
            if (A->NatPortLow != 0)
                o.Put(has ? ":%u" : "%u", A->NatPortLow);
            else if (!has)
                o.Put("n/a");
        } else if (A->NatPortLow == A->NatPortHigh && A->NatPortLow != 0) {
            o.Put(has ? ":%u" : "%u", A->NatPortLow);
        } else if (A->NatPortLow == 0 && A->NatPortHigh == 0) {
            if (!has)
                o.Put(A->NatMode == QN_CONF_RULE_NAT_MODE_LAN_MASQUERADE ? "LAN_MASQUERADE" : "MASQUERADE");
        } else {
            o.Put(has ? ":%u-%u" : "%u-%u", A->NatPortLow, A->NatPortHigh);
        }
        o.Put(" ");
    }
    const uint8_t n = A->OutputNum;
    const bool onlyContinue = n == 1 && A->Output[0].Type == QN_CONF_DP_IF_TYPE_CONTINUE;
    if (n == 1 && A->Output[0].Type == QN_CONF_DP_IF_TYPE_DROP) {
        o.Put("output=drop ");
    } else if (onlyContinue) {
        if (!snat && !dnat)
            o.Put("output=continue ");
    } else if (n > 0) {
        o.Put(n > 1 ? "output=[" : "output=");
        for (uint8_t i = 0; i < n; i++) {
            const QN_RULE_ACTION_OUTPUT &out = A->Output[i];
            const uint8_t t = out.Type;
            o.Put("<%s", t < 15 ? kOutputTypeStr[t] : "");
            if (t == QN_CONF_DP_IF_TYPE_QNCONN_C2C || t == QN_CONF_DP_IF_TYPE_QNCONN_C2P)
                o.Put(" netid=%u vni=%u label=%u", out.Id >> 24, (out.Id >> 21) & 0x7U, out.Id & 0x1FFFFFU);
            else if (t != QN_CONF_DP_IF_TYPE_NORMAL && t != QN_CONF_DP_IF_TYPE_LOCAL &&
                     t != QN_CONF_DP_IF_TYPE_CONTINUE && t != QN_CONF_DP_IF_TYPE_DROP)
                o.Put(":%u", out.Id);
            if (n > 1)
                o.Put(" count=%u", out.HitCnt.load(std::memory_order_relaxed));
            o.Put((out.Flags & QN_RULE_OUTPUT_F_PRIORITY) ? " priority=high>," : ">,");
        }
        if (n == 1) {
            o.EndWith('\0');
        } else {
            o.EndWith(']');
            const uint8_t s = A->Strategy & QN_RULE_ACTIONS_STRATEGY_MASK;
            if (s == QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_FAILOVER)
                o.Put(" outputstrategy=failover");
            else if (s == QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_AVAILABLE)
                o.Put(" outputstrategy=available");
            else if (s == QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING &&
                     (A->Strategy >> QN_RULE_ACTIONS_LS_ALGO_SHIFT) == QN_RULE_ACTIONS_LS_ALGO_ROUND_ROBIN)
                o.Put(" outputstrategy=load-sharing<round-robin=%u>", A->RrPos.load(std::memory_order_relaxed));
            else if (s == QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING)
                o.Put(" outputstrategy=load-sharing<remaining bandwidth>");
            else
                o.Put(" outputstrategy=unknowntype-%u", s);
        }
        o.Put(" ");
    }
    if (A->Flags & QN_CONF_RULE_ACTION_ACCE)
        o.Put("acce=true ");
    if (A->InboundRateLimitId != 0)
        o.Put("inbound_ratelimitid=%u ", A->InboundRateLimitId);
    if (A->OutboundRateLimitId != 0)
        o.Put("outbound_ratelimitid=%u ", A->OutboundRateLimitId);
    if (!o.Full) {
        const int e = QN_RuleActionsExtPrintf(Buf + o.Len, Size - o.Len, &A->Ext);
        if (e >= Size - o.Len)
            o.Full = true;
        else
            o.Len += e;
    }
    if (A->Flags2 & QN_RULE_ACTIONS_F2_RESUBMIT)
        o.Put("resubmit ");
    if (!o.Full && o.Len > 0 && Buf[o.Len - 1] == ' ')
        o.EndWith('\0');
    return o.Result();
}
