#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameConfAndStrTrans.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <memory>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentPbToConfAcsName.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/json_safe_get.h"
#include "tessel/common/qn_safe_str.h"

#define ACS_ERR(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Fmt, ##__VA_ARGS__)
#define ACS_WARN(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_WARN, Fmt, ##__VA_ARGS__)

namespace {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Adds Val to Obj under Key; the value is dropped when the add fails.
int AddMember(json_object *Obj, const char *Key, json_object *Val)
{
    if (Val == nullptr) {
        ACS_ERR("Can't new acsname %s object\n", Key);
        return -ENOMEM;
    }
    if (json_object_object_add(Obj, Key, Val) != 0) {
        json_object_put(Val);
        return -ENOMEM;
    }
    return 0;
}

int AddToArray(json_object *Arr, json_object *Val)
{
    if (Val == nullptr)
        return -ENOMEM;
    if (json_object_array_add(Arr, Val) != 0) {
        json_object_put(Val);
        return -ENOMEM;
    }
    return 0;
}

json_object *EntryObject(const char *AddrKey, const char *Addr, uint32_t Id, uint32_t AppId)
{
    JsonPtr o(json_object_new_object());
    if (!o || AddMember(o.get(), AddrKey, json_object_new_string(Addr)) != 0 ||
        AddMember(o.get(), "id", json_object_new_int(static_cast<int32_t>(Id))) != 0 ||
        AddMember(o.get(), "appid", json_object_new_int(static_cast<int32_t>(AppId))) != 0)
        return nullptr;
    return o.release();
}

int _QN_AgentAcsNameProbeConfToJson(const QN_CONF_ACS_PROBE *Probe, json_object *Root)
{
    JsonPtr p(json_object_new_object());
    if (!p)
        return -ENOMEM;
    int ret = AddMember(p.get(), "IpType", json_object_new_int(static_cast<int32_t>(Probe->IpType)));
    if (ret == 0)
        ret = AddMember(p.get(), "ProtocolNum", json_object_new_int(Probe->ProtocolNum));
    if (ret == 0)
        ret = AddMember(p.get(), "TargetNum", json_object_new_int(Probe->TargetNum));
    if (ret != 0)
        return ret;
    json_object *protos = json_object_new_array();
    if ((ret = AddMember(p.get(), "ProtocolArray", protos)) != 0)
        return ret;
    const size_t protoSlots = sizeof(Probe->Protocol) / sizeof(Probe->Protocol[0]);
    for (size_t i = 0; i < Probe->ProtocolNum && i < protoSlots; i++) {
        if ((ret = AddToArray(protos, json_object_new_int64(Probe->Protocol[i]))) != 0)
            return ret;
    }
    json_object *targets = json_object_new_array();
    if ((ret = AddMember(p.get(), "TargetArray", targets)) != 0)
        return ret;
    const size_t targetSlots = sizeof(Probe->Target) / sizeof(Probe->Target[0]);
    for (size_t i = 0; i < Probe->TargetNum && i < targetSlots; i++) {
        const QN_CONF_ACS_PROBE_TARGET &t = Probe->Target[i];
        JsonPtr to(json_object_new_object());
        if (!to || (ret = AddMember(to.get(), "TargetType", json_object_new_int(static_cast<int32_t>(t.Type)))) != 0)
            return -ENOMEM;
        if (t.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN) {
            char dom[QN_CONF_ACS_DOMAIN_LEN];
            QN_SafeStrCopy(dom, sizeof(dom), t.Domain);
            ret = AddMember(to.get(), "Domain", json_object_new_string(dom));
        } else if (t.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_IP) {
            // The stored word may hold any value: it is read as a plain word, never as the enum.
            uint32_t addrType = 0;
            static_assert(sizeof(addrType) == sizeof(t.Ip.AddrType), "address type is one word");
            memcpy(&addrType, &t.Ip.AddrType, sizeof(addrType));
            ret = AddMember(to.get(), "AddrType", json_object_new_int(static_cast<int32_t>(addrType)));
            const uint8_t *b = reinterpret_cast<const uint8_t *>(&t.Ip.Addr);
            char text[64];
            if (ret == 0 && addrType == QN_IN_ADDR_TYPE_IPV4) {
                // The bytes from the last to the first: the reader restores them by the same rule.
                snprintf(text, sizeof(text), "%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
                ret = AddMember(to.get(), "Ip", json_object_new_string(text));
            } else if (ret == 0 && addrType == QN_IN_ADDR_TYPE_IPV6) {
                if (inet_ntop(AF_INET6, b, text, sizeof(text)) == nullptr)
                    return -EINVAL;
                ret = AddMember(to.get(), "Ipv6", json_object_new_string(text));
            }
        }
        if (ret != 0 || (ret = AddToArray(targets, to.release())) != 0)
            return ret;
    }
    return AddMember(Root, "Probe", p.release());
}

int _QN_AgentAcsNameConfToJson(QN_AGENT_ACSNAME_CONF *Conf, json_object *Root)
{
    int ret = AddMember(Root, "id", json_object_new_int(static_cast<int32_t>(Conf->AcsId)));
    if (ret != 0)
        return ret;
    if (Conf->AcsName[0] == '\0')
        snprintf(Conf->AcsName, sizeof(Conf->AcsName), QN_AGENT_ACSNAME_FMT, Conf->AcsId);
    if ((ret = AddMember(Root, "ascname", json_object_new_string(Conf->AcsName))) != 0 ||
        (ret = AddMember(Root, "persistentFlag", json_object_new_boolean(Conf->PersistentFlag ? 1 : 0))) != 0 ||
        (ret = AddMember(Root, "version", json_object_new_int64(static_cast<int64_t>(Conf->Version)))) != 0)
        return ret;
    if (Conf->IpNum != 0 && Conf->IpEntries != nullptr) {
        json_object *v4 = json_object_new_array();
        if ((ret = AddMember(Root, "ipwithidlist", v4)) != 0)
            return ret;
        json_object *v6 = json_object_new_array();
        if ((ret = AddMember(Root, "ipv6withidlist", v6)) != 0)
            return ret;
        for (uint32_t i = 0; i < Conf->IpNum; i++) {
            const QN_AGENT_ACSNAME_IP_ENTRY &e = Conf->IpEntries[i];
            char text[64];
            if (e.IpWithMask.IpType == QN_IN_ADDR_TYPE_IPV4) {
                // A bare address reads back as a host, and a bare 0.0.0.0 as every address: every
                // other prefix keeps its length, "/32" of 0.0.0.0 and "/0" of any other address
                // included, so that the entry reads back as the one written.
                const uint32_t ip = e.IpWithMask.Ip;
                const uint32_t mask = e.IpWithMask.Mask == 32 && ip != 0 ? 0 : e.IpWithMask.Mask;
                if (e.IpWithMask.Mask == 0 && ip != 0) {
                    snprintf(text, sizeof(text), "%u.%u.%u.%u/0", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                             ip & 0xff);
                    ret = 0;
                } else {
                    ret = QN_IPNum2IPStr(ip, mask, text, sizeof(text));
                }
                if (ret != 0) {
                    ACS_ERR("trans ip conf to ip string failed(%d:%s)\n", -ret, strerror(-ret));
                    return ret;
                }
                ret = AddToArray(v4, EntryObject("ip", text, e.OrchIpSetId, e.OrchAppId));
            } else {
                ret = QN_Ipv6AddrToStringWithMask(&e.IpWithMask.Ip6, e.IpWithMask.Mask, text, sizeof(text));
                if (ret == 0)
                    ret = AddToArray(v6, EntryObject("ipv6", text, e.OrchIpSetId, e.OrchAppId));
            }
            if (ret != 0)
                return ret;
        }
    }
    if (Conf->DomainNum != 0 && Conf->DomainEntries != nullptr) {
        json_object *d = json_object_new_array();
        if ((ret = AddMember(Root, "domainwithidlist", d)) != 0)
            return ret;
        for (uint32_t i = 0; i < Conf->DomainNum; i++) {
            const QN_AGENT_ACSNAME_DOMAIN_ENTRY &e = Conf->DomainEntries[i];
            char dom[QN_ACS_DOMAIN_LEN];
            QN_SafeStrCopy(dom, sizeof(dom), e.Domain);
            if ((ret = AddToArray(d, EntryObject("domain", dom, e.OrchDomainSetId, e.OrchAppId))) != 0)
                return ret;
        }
    }
    if ((ret = AddMember(Root, "hasdomainsetid", json_object_new_boolean(1))) != 0)
        return ret;
    ret = _QN_AgentAcsNameProbeConfToJson(&Conf->Probe, Root);
    if (ret != 0)
        ACS_ERR("AcsName conf to json for Probe param failed\n");
    return ret;
}

// ---- Reading ----

enum class ListShape { Set, WithId, Plain };

json_object *Member(json_object *Obj, const char *Key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(Obj, Key, &v) ? v : nullptr;
}

bool HasMember(json_object *Obj, const char *Key)
{
    return json_object_object_get_ex(Obj, Key, nullptr) != 0;
}

// A word of Bits bits (32 or 64) under Key: the writer prints ids and versions signed (ids of
// 2^31 and more, versions of 2^63 and more, come out negative) and a server may print them
// unsigned, so every value from -2^(Bits-1) to 2^Bits - 1 is taken as its bit pattern. A numeric
// text counts as its number. -22 when absent, null or no number; -75 outside that range.
int ReadWord(json_object *Obj, const char *Key, unsigned Bits, uint64_t *Out)
{
    json_object *v = Member(Obj, Key);
    if (v == nullptr)
        return -EINVAL;
    const uint64_t mask = Bits >= 64 ? UINT64_MAX : (UINT64_C(1) << Bits) - 1;
    const uint64_t maxNeg = UINT64_C(1) << (Bits - 1); // the magnitude of the lowest value
    bool neg = false;
    uint64_t mag = 0; // the value's magnitude
    switch (json_object_get_type(v)) {
    case json_type_int: {
        int64_t s = json_object_get_int64(v);
        neg = s < 0;
        mag = neg ? UINT64_C(0) - static_cast<uint64_t>(s) : json_object_get_uint64(v);
        break;
    }
    case json_type_string: {
        const char *text = json_object_get_string(v);
        while (*text == ' ' || *text == '\t')
            text++;
        neg = *text == '-';
        const char *digits = neg || *text == '+' ? text + 1 : text;
        if (*digits < '0' || *digits > '9')
            return -EINVAL;
        char *end = nullptr;
        errno = 0;
        mag = strtoull(digits, &end, 10);
        if (*end != '\0')
            return -EINVAL;
        if (errno == ERANGE)
            return -EOVERFLOW;
        break;
    }
    case json_type_double: {
        double d = json_object_get_double(v);
        if (!(d > -18446744073709551616.0 && d < 18446744073709551616.0))
            return d != d ? -EINVAL : -EOVERFLOW;
        neg = d < 0;
        mag = static_cast<uint64_t>(neg ? -d : d);
        break;
    }
    case json_type_boolean:
        mag = json_object_get_boolean(v) ? 1 : 0;
        break;
    default:
        return -EINVAL;
    }
    if (neg ? mag > maxNeg : mag > mask)
        return -EOVERFLOW;
    *Out = (neg ? UINT64_C(0) - mag : mag) & mask;
    return 0;
}

int ReadU32(json_object *Obj, const char *Key, uint32_t *Out)
{
    uint64_t w = 0;
    int ret = ReadWord(Obj, Key, 32, &w);
    if (ret == 0)
        *Out = static_cast<uint32_t>(w);
    return ret;
}

// Length of an optional array member: 0 when absent, -22 when not an array.
int OptArrayLen(json_object *Obj, const char *Key, size_t *Len)
{
    if (!HasMember(Obj, Key))
        return 0;
    json_object *a = Member(Obj, Key);
    if (!json_object_is_type(a, json_type_array)) {
        ACS_ERR("Invalid format, %s is not array!\n", Key);
        return -EINVAL;
    }
    *Len += json_object_array_length(a);
    return 0;
}

int CountEntries(json_object *Root, const char *SetKey, const char *const *SetLists, size_t SetListNum,
                 const char *const *IdLists, const char *const *PlainLists, size_t ListNum, BOOL HasSetId,
                 ListShape *Shape, size_t *Count)
{
    *Count = 0;
    if (HasMember(Root, SetKey)) {
        *Shape = ListShape::Set;
        json_object *sets = Member(Root, SetKey);
        if (!json_object_is_type(sets, json_type_array)) {
            ACS_ERR("Invalid format, %s is not array!\n", SetKey);
            return -EINVAL;
        }
        for (size_t i = 0; i < json_object_array_length(sets); i++) {
            json_object *s = json_object_array_get_idx(sets, i);
            if (!json_object_is_type(s, json_type_object)) {
                ACS_ERR("empty [%zu] item for %s\n", i, SetKey);
                return -EINVAL;
            }
            for (size_t k = 0; k < SetListNum; k++) {
                int ret = OptArrayLen(s, SetLists[k], Count);
                if (ret != 0)
                    return ret;
            }
        }
        return 0;
    }
    *Shape = HasSetId ? ListShape::WithId : ListShape::Plain;
    const char *const *lists = HasSetId ? IdLists : PlainLists;
    for (size_t k = 0; k < ListNum; k++) {
        int ret = OptArrayLen(Root, lists[k], Count);
        if (ret != 0)
            return ret;
    }
    return 0;
}

struct Filler {
    QN_AGENT_ACSNAME_CONF *Conf;
    size_t IpCap;
    size_t DomainCap;
};

// The prefix that Rest (what follows the address) gives: none, or '/' and decimal digits up to
// the end (blanks allowed after them), at most Full. Without one the address is a host, or
// every address for the zero address.
bool ParsePrefix(const char *Rest, bool Zero, uint8_t Full, uint8_t *Mask)
{
    if (Rest == nullptr)
        return false;
    if (*Rest == '\0') {
        *Mask = Zero ? 0 : Full;
        return true;
    }
    if (*Rest != '/')
        return false;
    const char *p = Rest + 1;
    unsigned value = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
        value = value * 10 + static_cast<unsigned>(*p - '0');
    while (*p == ' ' || *p == '\t')
        p++;
    if (digits == 0 || *p != '\0' || value > Full)
        return false;
    *Mask = static_cast<uint8_t>(value);
    return true;
}

// An entry text that is no address, or a prefix beyond its family, is refused: left as the zero
// entry it would read as 0.0.0.0/0 (or ::/0), every address there is.
int AppendIp(Filler &F, bool V6, const char *Text, uint32_t SetId, uint32_t AppId)
{
    if (F.Conf->IpNum >= F.IpCap)
        return -EOVERFLOW; // cannot happen: the arrays were counted from the same text
    QN_AGENT_ACSNAME_IP_ENTRY &e = F.Conf->IpEntries[F.Conf->IpNum];
    const uint32_t len = static_cast<uint32_t>(strnlen(Text, UINT32_MAX - 1) + 1);
    bool ok;
    if (V6) {
        static const QN_IN6_ADDR kZero = {};
        const char *rest = QN_SafeStrGetIp6Addr(Text, len, &e.IpWithMask.Ip6);
        ok = ParsePrefix(rest, memcmp(&e.IpWithMask.Ip6, &kZero, sizeof(kZero)) == 0, 128, &e.IpWithMask.Mask);
        e.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV6;
    } else {
        const char *rest = QN_SafeStrGetIp4Addr(Text, len, &e.IpWithMask.Ip);
        ok = ParsePrefix(rest, e.IpWithMask.Ip == 0, 32, &e.IpWithMask.Mask);
        e.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV4;
    }
    if (!ok) {
        memset(&e, 0, sizeof(e));
        ACS_ERR("Invalid address %.*s in access name list\n", QN_Utf8PrintLen(Text, 64), Text);
        return -EINVAL;
    }
    e.OrchIpSetId = SetId;
    e.OrchAppId = AppId;
    F.Conf->IpNum++;
    return 0;
}

int AppendDomain(Filler &F, const char *Text, uint32_t SetId, uint32_t AppId)
{
    if (F.Conf->DomainNum >= F.DomainCap)
        return -EOVERFLOW;
    QN_AGENT_ACSNAME_DOMAIN_ENTRY &e = F.Conf->DomainEntries[F.Conf->DomainNum];
    if (strlen(Text) >= sizeof(e.Domain)) {
        ACS_ERR("domain is overflow\n");
        return -EOVERFLOW;
    }
    QN_SafeStrCopy(e.Domain, sizeof(e.Domain), Text);
    e.OrchDomainSetId = SetId;
    e.OrchAppId = AppId;
    F.Conf->DomainNum++;
    return 0;
}

// Kind: 0 IPv4, 1 IPv6, 2 domain.
int AppendString(Filler &F, int Kind, const char *Text, uint32_t SetId, uint32_t AppId)
{
    return Kind == 2 ? AppendDomain(F, Text, SetId, AppId) : AppendIp(F, Kind == 1, Text, SetId, AppId);
}

// A list of strings: "iplist", "ipv6list", "domainlist" (plain or inside a set).
int FillStringList(Filler &F, json_object *Arr, int Kind, uint32_t SetId, uint32_t AppId)
{
    if (Arr == nullptr)
        return 0;
    for (size_t i = 0; i < json_object_array_length(Arr); i++) {
        json_object *v = json_object_array_get_idx(Arr, i);
        const char *text = v != nullptr ? json_object_get_string(v) : nullptr;
        if (text == nullptr) {
            ACS_ERR("empty [%zu] item for accessname\n", i);
            return -EINVAL;
        }
        int ret = AppendString(F, Kind, text, SetId, AppId);
        if (ret != 0)
            return ret;
    }
    return 0;
}

const char *const kAddrKeys[] = {"ip", "ipv6", "domain"};
const char *const kIdFail[] = {"Get orchIpSetId failed", "Get orchIpSetId failed", "Get orchDomainSetId failed"};
const char *const kStrFail[] = {"Get ip string from iplist failed", "Get ipv6 string from ipv6list failed",
                                "Get domain string from domainlist failed"};

// A list of objects with ids: "ipwithidlist", "ipv6withidlist", "domainwithidlist".
int FillIdList(Filler &F, json_object *Arr, int Kind, const char *ListKey)
{
    if (Arr == nullptr)
        return 0;
    for (size_t i = 0; i < json_object_array_length(Arr); i++) {
        json_object *o = json_object_array_get_idx(Arr, i);
        if (!json_object_is_type(o, json_type_object)) {
            ACS_ERR("empty [%zu] item for %s\n", i, ListKey);
            return -EINVAL;
        }
        uint32_t id = 0;
        uint32_t appId = 0;
        int ret = ReadU32(o, "id", &id);
        if (ret != 0) {
            ACS_ERR("%s\n", kIdFail[Kind]);
            return ret;
        }
        if ((ret = ReadU32(o, "appid", &appId)) != 0) {
            ACS_ERR("Get orchAppId failed\n");
            return ret;
        }
        if (!HasMember(o, kAddrKeys[Kind]))
            continue;
        json_object *v = Member(o, kAddrKeys[Kind]);
        const char *text = v != nullptr ? json_object_get_string(v) : nullptr;
        if (text == nullptr) {
            ACS_ERR("%s\n", kStrFail[Kind]);
            return -EINVAL;
        }
        if ((ret = AppendString(F, Kind, text, id, appId)) != 0)
            return ret;
    }
    return 0;
}

void LogListFailure(const char *List, int Ret)
{
    ACS_ERR("Json to conf for %s failed(%d:%s)\n", List, -Ret, strerror(-Ret));
}

int FillIp(Filler &F, json_object *Root, ListShape Shape)
{
    int ret = 0;
    if (Shape == ListShape::Set) {
        json_object *sets = Member(Root, "ipset");
        for (size_t i = 0; i < json_object_array_length(sets); i++) {
            json_object *s = json_object_array_get_idx(sets, i);
            uint32_t id = 0;
            uint32_t appId = 0;
            if ((ret = ReadU32(s, "id", &id)) != 0) {
                ACS_ERR("Get id failed\n");
                break;
            }
            if ((ret = ReadU32(s, "appid", &appId)) != 0) {
                ACS_ERR("Get orchAppId failed\n");
                break;
            }
            if ((ret = FillStringList(F, Member(s, "iplist"), 0, id, appId)) != 0) {
                LogListFailure("iplist", ret);
                break;
            }
            if ((ret = FillStringList(F, Member(s, "ipv6list"), 1, id, appId)) != 0) {
                LogListFailure("ipv6list", ret);
                break;
            }
        }
        if (ret != 0)
            LogListFailure("ipset", ret);
        return ret;
    }
    if (Shape == ListShape::WithId) {
        if ((ret = FillIdList(F, Member(Root, "ipwithidlist"), 0, "ipwithidlist")) != 0) {
            LogListFailure("iplist", ret);
            return ret;
        }
        if ((ret = FillIdList(F, Member(Root, "ipv6withidlist"), 1, "ipv6withidlist")) != 0)
            LogListFailure("ipv6withidlist", ret);
        return ret;
    }
    if ((ret = FillStringList(F, Member(Root, "iplist"), 0, 0, 0)) != 0) {
        LogListFailure("iplist", ret);
        return ret;
    }
    if ((ret = FillStringList(F, Member(Root, "ipv6list"), 1, 0, 0)) != 0)
        LogListFailure("ipv6list", ret);
    return ret;
}

int FillDomain(Filler &F, json_object *Root, ListShape Shape)
{
    int ret = 0;
    if (Shape == ListShape::Set) {
        json_object *sets = Member(Root, "domainset");
        for (size_t i = 0; i < json_object_array_length(sets); i++) {
            json_object *s = json_object_array_get_idx(sets, i);
            uint32_t id = 0;
            uint32_t appId = 0;
            if ((ret = ReadU32(s, "id", &id)) != 0) {
                ACS_ERR("Get domainset id failed\n");
                break;
            }
            if ((ret = ReadU32(s, "appid", &appId)) != 0) {
                ACS_ERR("Get orchAppId failed\n");
                break;
            }
            if ((ret = FillStringList(F, Member(s, "domainlist"), 2, id, appId)) != 0) {
                LogListFailure("domainlist", ret);
                break;
            }
        }
        if (ret != 0)
            LogListFailure("domainset", ret);
        return ret;
    }
    if (Shape == ListShape::WithId) {
        if ((ret = FillIdList(F, Member(Root, "domainwithidlist"), 2, "domainwithidlist")) != 0)
            LogListFailure("domainwithidlist", ret);
        return ret;
    }
    if ((ret = FillStringList(F, Member(Root, "domainlist"), 2, 0, 0)) != 0)
        LogListFailure("domainlist", ret);
    return ret;
}

// Reads a "ProtocolArray" or "TargetArray": the record has one slot, so only the first element
// is kept and any further ones are logged and dropped.
int ProbeArray(json_object *P, const char *Key, uint8_t *Num, json_object **Arr)
{
    *Arr = Member(P, Key);
    if (!HasMember(P, Key) || *Arr == nullptr) {
        ACS_ERR("Probe lack of %s\n", Key);
        return -EINVAL;
    }
    if (!json_object_is_type(*Arr, json_type_array)) {
        ACS_ERR("Invalid format, %s is not array!\n", Key);
        return -EINVAL;
    }
    size_t len = json_object_array_length(*Arr);
    if (len != *Num) {
        ACS_WARN("%s size is not equal to %s, use array size!\n", Key,
                 strcmp(Key, "ProtocolArray") == 0 ? "ProtocolNum" : "TargetNum");
    }
    if (len > 1)
        ACS_WARN("%s holds %zu elements, only the first is kept\n", Key, len);
    *Num = len > 0 ? 1 : 0;
    return 0;
}

int _QN_AgentAcsNameProbeJsonToConf(QN_CONF_ACS_PROBE *Probe, json_object *P)
{
    int32_t ipType = 0;
    int ret = QN_JsonSafeGetI32(P, "IpType", &ipType);
    if (ret != 0) {
        ACS_ERR("Get IpType failed\n");
        return ret;
    }
    Probe->IpType = static_cast<uint32_t>(ipType);
    if ((ret = QN_JsonSafeGetU8(P, "ProtocolNum", &Probe->ProtocolNum)) != 0) {
        ACS_ERR("Get ProtocolNum failed\n");
        return ret;
    }
    if ((ret = QN_JsonSafeGetU8(P, "TargetNum", &Probe->TargetNum)) != 0) {
        ACS_ERR("Get TargetNum failed\n");
        return ret;
    }
    json_object *arr = nullptr;
    if (Probe->ProtocolNum != 0) {
        if ((ret = ProbeArray(P, "ProtocolArray", &Probe->ProtocolNum, &arr)) != 0)
            return ret;
        if (Probe->ProtocolNum != 0) {
            json_object *v = json_object_array_get_idx(arr, 0);
            if (v == nullptr) {
                ACS_ERR("empty [0] item for ProtocolArray\n");
                return -EINVAL;
            }
            Probe->Protocol[0] = static_cast<uint32_t>(json_object_get_int64(v));
        }
    }
    if (Probe->TargetNum == 0)
        return 0;
    if ((ret = ProbeArray(P, "TargetArray", &Probe->TargetNum, &arr)) != 0 || Probe->TargetNum == 0)
        return ret;
    json_object *to = json_object_array_get_idx(arr, 0);
    if (!json_object_is_type(to, json_type_object)) {
        ACS_ERR("empty [0] item for TargetArray\n");
        return -EINVAL;
    }
    QN_CONF_ACS_PROBE_TARGET &t = Probe->Target[0];
    int32_t type = 0;
    if ((ret = QN_JsonSafeGetI32(to, "TargetType", &type)) != 0) {
        ACS_ERR("Get Type failed\n");
        return ret;
    }
    t.Type = static_cast<uint32_t>(type);
    if (t.Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN) {
        if ((ret = QN_JsonSafeGetStr(to, "Domain", t.Domain, sizeof(t.Domain))) != 0)
            ACS_ERR("Get Domain failed\n");
        return ret;
    }
    if (t.Type != QN_CONF_ACS_PROBE_TARGET_TYPE_IP)
        return 0;
    int32_t addrType = 0;
    if ((ret = QN_JsonSafeGetI32(to, "AddrType", &addrType)) != 0) {
        ACS_ERR("Get AddrType failed\n");
        return ret;
    }
    t.Ip.AddrType = static_cast<QN_IN_ADDR_TYPE>(addrType);
    uint8_t *b = reinterpret_cast<uint8_t *>(&t.Ip.Addr);
    if (addrType == QN_IN_ADDR_TYPE_IPV4) {
        char text[19];
        if ((ret = QN_JsonSafeGetStr(to, "Ip", text, sizeof(text))) != 0) {
            ACS_ERR("Get Ip failed\n");
            return ret;
        }
        uint8_t v4[4];
        memset(b, 0, 4);
        if (inet_pton(AF_INET, text, v4) != 1) {
            ACS_ERR("trans ip string to ip num failed\n");
            return 0;
        }
        for (int i = 0; i < 4; i++)
            b[i] = v4[3 - i];
    } else if (addrType == QN_IN_ADDR_TYPE_IPV6) {
        char text[50];
        if ((ret = QN_JsonSafeGetStr(to, "Ipv6", text, sizeof(text))) != 0) {
            ACS_ERR("Get Ipv6 failed\n");
            return ret;
        }
        uint8_t v6[16];
        if (inet_pton(AF_INET6, text, v6) != 1) {
            ACS_ERR("trans ipv6 string to ipv6 conf failed\n");
            return 0;
        }
        memcpy(b, v6, sizeof(v6));
    }
    return 0;
}

void FreeArrays(QN_AGENT_ACSNAME_CONF *Conf)
{
    QN_AgentMemFree(Conf->IpEntries);
    QN_AgentMemFree(Conf->DomainEntries);
    Conf->IpEntries = nullptr;
    Conf->DomainEntries = nullptr;
}

int _QN_AgentAcsNameJsonToConf(QN_AGENT_ACSNAME_CONF *Conf, json_object *Root)
{
    uint32_t id = 0;
    int ret = json_object_is_type(Root, json_type_object) ? ReadU32(Root, "id", &id) : -EINVAL;
    if (ret != 0) {
        ACS_ERR("Lack of AcsId\n");
        return ret;
    }
    Conf->AcsId = id;
    if (QN_JsonSafeGetStr(Root, "ascname", Conf->AcsName, sizeof(Conf->AcsName)) != 0 ||
        json_object_is_type(Member(Root, "ascname"), json_type_null))
        snprintf(Conf->AcsName, sizeof(Conf->AcsName), QN_AGENT_ACSNAME_FMT, Conf->AcsId);
    if (Member(Root, "version") != nullptr) {
        uint64_t v = 0;
        if ((ret = ReadWord(Root, "version", 64, &v)) != 0) {
            ACS_ERR("Get acsname version failed\n");
            return ret;
        }
        Conf->Version = v;
    }
    BOOL flag = FALSE;
    if (QN_JsonSafeGetBool(Root, "persistentFlag", &flag) == 0)
        Conf->PersistentFlag = flag;
    BOOL hasSetId = FALSE;
    (void)QN_JsonSafeGetBool(Root, "hasdomainsetid", &hasSetId);

    static const char *const ipSetLists[] = {"iplist", "ipv6list"};
    static const char *const ipIdLists[] = {"ipwithidlist", "ipv6withidlist"};
    static const char *const domSetLists[] = {"domainlist"};
    static const char *const domIdLists[] = {"domainwithidlist"};
    ListShape ipShape = ListShape::Plain;
    ListShape domShape = ListShape::Plain;
    size_t ipCount = 0;
    size_t domCount = 0;
    if ((ret = CountEntries(Root, "ipset", ipSetLists, 2, ipIdLists, ipSetLists, 2, hasSetId, &ipShape, &ipCount)) !=
        0) {
        ACS_ERR("Get ip entries num failed\n");
        return ret;
    }
    if ((ret = CountEntries(Root, "domainset", domSetLists, 1, domIdLists, domSetLists, 1, hasSetId, &domShape,
                            &domCount)) != 0) {
        ACS_ERR("Get domain entries num failed\n");
        return ret;
    }
    if (ipCount > UINT32_MAX || domCount > UINT32_MAX)
        return -EOVERFLOW;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "acsname %s: addrNum = %zu, domainNum = %zu\n", Conf->AcsName, ipCount, domCount);

    Filler f{Conf, ipCount, domCount};
    if (ipCount != 0) {
        Conf->IpEntries =
            static_cast<QN_AGENT_ACSNAME_IP_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(QN_AGENT_ACSNAME_IP_ENTRY) * ipCount));
        if (Conf->IpEntries == nullptr) {
            ACS_ERR("Alloc memory failed\n");
            return -ENOMEM;
        }
        Conf->IpNum = 0;
        if ((ret = FillIp(f, Root, ipShape)) != 0)
            return ret;
    }
    if (domCount != 0) {
        Conf->DomainEntries = static_cast<QN_AGENT_ACSNAME_DOMAIN_ENTRY *>(
            QN_AgentMemZeroAlloc(sizeof(QN_AGENT_ACSNAME_DOMAIN_ENTRY) * domCount));
        if (Conf->DomainEntries == nullptr) {
            ACS_ERR("Alloc memory failed\n");
            return -ENOMEM;
        }
        Conf->DomainNum = 0;
        if ((ret = FillDomain(f, Root, domShape)) != 0)
            return ret;
    }
    if (HasMember(Root, "Probe")) {
        json_object *p = Member(Root, "Probe");
        ret = json_object_is_type(p, json_type_object) ? _QN_AgentAcsNameProbeJsonToConf(&Conf->Probe, p) : -EINVAL;
        if (ret != 0) {
            ACS_ERR("AcsName json to conf for Probe failed\n");
            return ret;
        }
    }
    return 0;
}

} // namespace

char *QN_AgentAcsNameConfToJsonStr(QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AcsNameConf == nullptr)
        return nullptr;
    JsonPtr root(json_object_new_object());
    if (!root) {
        ACS_ERR("Can't new acsname json object\n");
        return nullptr;
    }
    int ret = _QN_AgentAcsNameConfToJson(AcsNameConf, root.get());
    if (ret != 0) {
        ACS_ERR("Agent ascname conf to json failed(%d:%s)\n", -ret, strerror(-ret));
        return nullptr;
    }
    const char *text = json_object_to_json_string_ext(root.get(), 0);
    if (text == nullptr) {
        ACS_ERR("Trans json object to json string failed\n");
        return nullptr;
    }
    size_t len = strlen(text);
    char *out = static_cast<char *>(QN_AgentMemZeroAlloc(len + 1));
    if (out == nullptr) {
        ACS_ERR("Alloc memory failed\n");
        return nullptr;
    }
    memcpy(out, text, len);
    return out;
}

int QN_AgentAcsNameJsonStrToConf(QN_AGENT_ACSNAME_CONF *AcsNameConf, const char *JsonStr)
{
    if (AcsNameConf == nullptr || JsonStr == nullptr)
        return -EINVAL;
    JsonPtr root(json_tokener_parse(JsonStr));
    if (!root) {
        ACS_ERR("Json to data struct failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    int ret = _QN_AgentAcsNameJsonToConf(AcsNameConf, root.get());
    if (ret != 0) {
        FreeArrays(AcsNameConf);
        ACS_ERR("Json to data struct failed(%d:%s)\n", -ret, strerror(-ret));
    }
    return ret;
}
