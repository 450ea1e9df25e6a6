#include "cpe-agent/src/modules/policy/quiltnetAgentRuleConfAndStrTrans.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/json_safe_get.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_safe_str.h"

#define RULE_ERR(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Fmt, ##__VA_ARGS__)
// A note goes into the thread's flex log and then to the log at its level (a warning statement
// appends by itself).
#define RULE_NOTE(Level, Fmt, ...)                                                                                     \
    do {                                                                                                               \
        if ((Level) != QN_LOG_LEVEL_WARN)                                                                              \
            QN_FlexLogSetFormatData(Fmt, ##__VA_ARGS__);                                                               \
        QN_AGENT_LOG(Level, Fmt, ##__VA_ARGS__);                                                                       \
    } while (0)

namespace {

// Address texts with their NUL.
constexpr uint32_t kIp4TextSize = 19;
constexpr uint32_t kIp6TextSize = 50;

// ---- reading ----

template <typename Field, typename Mask>
void ReadFlag(json_object *Obj, const char *Key, Field *Flags, Mask Bit)
{
    BOOL v = FALSE;
    if (QN_JsonSafeGetBool(Obj, Key, &v) != 0)
        return;
    if (v)
        *Flags = static_cast<Field>(*Flags | Bit);
    else
        *Flags = static_cast<Field>(*Flags & ~static_cast<Field>(Bit));
}

// A 32-bit key into an unsigned field (two's-complement bits for a negative value).
QN_ERR_T ReadU32(json_object *Obj, const char *Key, uint32_t *Out)
{
    int32_t v = 0;
    QN_ERR_T ret = QN_JsonSafeGetI32(Obj, Key, &v);
    if (ret == 0)
        *Out = static_cast<uint32_t>(v);
    return ret;
}

// A text key into Out only when it fits whole.
QN_ERR_T ReadText(json_object *Obj, const char *Key, char *Out, uint32_t OutSize)
{
    char buf[QN_CONF_RULE_NAME_LEN];
    if (OutSize > sizeof(buf))
        return -EINVAL;
    QN_ERR_T ret = QN_JsonSafeGetStr(Obj, Key, buf, OutSize);
    if (ret == 0)
        memcpy(Out, buf, strlen(buf) + 1);
    return ret;
}

QN_ERR_T ReadIp4(json_object *Obj, const char *Key, const char *GetErr, uint32_t *Out)
{
    char text[kIp4TextSize];
    QN_ERR_T ret = QN_JsonSafeGetStr(Obj, Key, text, sizeof(text));
    if (ret != 0) {
        RULE_ERR("%s", GetErr);
        return ret;
    }
    uint32_t ip = 0;
    if (QN_SafeStrGetIp4Addr(text, static_cast<uint32_t>(strlen(text)), &ip) == nullptr) {
        RULE_ERR("trans ip string to ip num failed\n");
        return -EINVAL;
    }
    *Out = ip;
    return 0;
}

QN_ERR_T ReadIp6(json_object *Obj, const char *Key, const char *GetErr, QN_IN6_ADDR *Out)
{
    char text[kIp6TextSize];
    QN_ERR_T ret = QN_JsonSafeGetStr(Obj, Key, text, sizeof(text));
    if (ret != 0) {
        RULE_ERR("%s", GetErr);
        return ret;
    }
    if (QN_SafeStrGetIp6Addr(text, static_cast<uint32_t>(strlen(text)), Out) == nullptr) {
        RULE_ERR("trans ipv6 string to ipv6 conf failed\n");
        return -EINVAL;
    }
    return 0;
}

// The texts one list of the match object logs.
struct ListText {
    const char *Key;
    const char *Lack;
    const char *NotArray;
    const char *SizeDiffers;
    const char *Empty; // the list's name in the null-element error
};

// Finds the list, checks it against the record's capacity before anything is written and
// corrects Count to its length. Count is 8 or 16 bits wide.
template <typename CountT>
QN_ERR_T OpenList(json_object *Obj, const ListText &T, size_t Cap, CountT *Count, json_object **Arr, size_t *Len)
{
    json_object *arr = nullptr;
    if (!json_object_object_get_ex(Obj, T.Key, &arr)) {
        RULE_ERR("%s", T.Lack);
        return -EINVAL;
    }
    if (!json_object_is_type(arr, json_type_array)) {
        RULE_ERR("%s", T.NotArray);
        return -EINVAL;
    }
    const size_t len = json_object_array_length(arr);
    if (len > Cap) {
        RULE_ERR("%s holds %zu items, more than %zu\n", T.Key, len, Cap);
        return -EOVERFLOW;
    }
    if (len != *Count) {
        *Count = static_cast<CountT>(len);
        RULE_NOTE(QN_LOG_LEVEL_WARN, "%s", T.SizeDiffers);
    }
    *Arr = arr;
    *Len = len;
    return 0;
}

QN_ERR_T ReadPrefixItem(json_object *Item, QN_CONF_IP_MASK *Entry)
{
    QN_ERR_T ret = QN_JsonSafeGetU8(Item, "IpType", &Entry->IpType);
    if (ret != 0) {
        RULE_ERR("Get IpType failed\n");
        return ret;
    }
    if (Entry->IpType == 0)
        ret = ReadIp4(Item, "Ip", "Get Ip failed\n", &Entry->Ip);
    else if (Entry->IpType == 1)
        ret = ReadIp6(Item, "Ip6", "Get Ipv6 failed\n", &Entry->Ip6);
    if (ret != 0)
        return ret;
    ret = QN_JsonSafeGetU8(Item, "Mask", &Entry->Mask);
    if (ret != 0)
        RULE_ERR("get Mask failed\n");
    return ret;
}

QN_ERR_T ReadRangeItem(json_object *Item, QN_CONF_IP_RANGE *Entry)
{
    QN_ERR_T ret = QN_JsonSafeGetU8(Item, "IpType", &Entry->IpType);
    if (ret != 0) {
        RULE_ERR("Get IpType failed\n");
        return ret;
    }
    if (Entry->IpType == 0) {
        ret = ReadIp4(Item, "LowerIp", "Get LowerIp failed\n", &Entry->LowerIp.Ip);
        if (ret == 0)
            ret = ReadIp4(Item, "UpperIp", "Get UpperIp failed\n", &Entry->UpperIp.Ip);
    } else if (Entry->IpType == 1) {
        ret = ReadIp6(Item, "LowerIpv6", "Get LowerIpv6 failed\n", &Entry->LowerIp.In6);
        if (ret == 0)
            ret = ReadIp6(Item, "UpperIpv6", "Get UpperIpv6 failed\n", &Entry->UpperIp.In6);
    }
    return ret;
}

QN_ERR_T ReadPortItem(json_object *Item, QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *Entry)
{
    int32_t lower = 0;
    int32_t upper = 0;
    QN_ERR_T ret = QN_JsonSafeGetI32(Item, "LowerPort", &lower);
    if (ret == 0) {
        Entry->LowerPort = static_cast<uint16_t>(lower);
        ret = QN_JsonSafeGetI32(Item, "UpperPort", &upper);
        if (ret == 0)
            Entry->UpperPort = static_cast<uint16_t>(upper);
    }
    if (ret != 0)
        RULE_ERR("Get Port failed\n");
    return ret;
}

QN_ERR_T ReadIfItem(json_object *Item, QN_CONF_RULE_MATCH_KEY_IFPORT *Entry)
{
    QN_ERR_T ret = QN_JsonSafeGetU8(Item, "Type", &Entry->Type);
    if (ret != 0) {
        RULE_ERR("Get Type failed\n");
        return ret;
    }
    ret = ReadU32(Item, "Id", &Entry->Id);
    if (ret != 0)
        RULE_ERR("Get Id failed\n");
    return ret;
}

// Reads every element of a list with Fn(element, index); a null element ends it.
template <typename CountT, typename Fn>
QN_ERR_T ReadList(json_object *Obj, const ListText &T, size_t Cap, CountT *Count, Fn ReadOne)
{
    json_object *arr = nullptr;
    size_t len = 0;
    QN_ERR_T ret = OpenList(Obj, T, Cap, Count, &arr, &len);
    if (ret != 0)
        return ret;
    for (size_t i = 0; i < len; i++) {
        json_object *item = json_object_array_get_idx(arr, i);
        if (item == nullptr) {
            RULE_ERR("empty [%d] item for %s\n", static_cast<int>(i), T.Empty);
            return -EINVAL;
        }
        ret = ReadOne(item, i);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Numbers: negative ones refused, the low bits of the rest stored.
template <typename CountT, typename Elem>
QN_ERR_T ReadNumbers(json_object *Obj, const ListText &T, const char *Invalid, CountT *Count, Elem *Out)
{
    return ReadList(Obj, T, QN_CONF_RULE_LIST_MAX, Count, [&](json_object *Item, size_t i) -> QN_ERR_T {
        const int32_t v = json_object_get_int(Item);
        if (v < 0) {
            RULE_ERR("%s", Invalid);
            return -EINVAL;
        }
        Out[i] = static_cast<Elem>(v);
        return 0;
    });
}

const ListText kSrcIpRange = {"SrcIpRange", "Lack of SrcIpRange\n", "Invalid format, srcIpRange is not array!\n",
                              "srcIpRange array size is not equal to SrcIpNum, use array size!\n", "srcIpRange"};
const ListText kSrcIp = {"SrcIp", "Lack of SrcIp\n", "Invalid format, srcIp is not array!\n",
                         "SrcIp array size is not equal to SrcIpNum, use array size!\n", "srcIp"};
const ListText kDstIpRange = {"DstIpRange", "Lack of DstIpRange\n", "Invalid format, dstIpRange is not array!\n",
                              "DstIpRange array size is not equal to DstIpNum, use array size!\n", "dstIpRange"};
const ListText kDstIp = {"DstIp", "Lack of DstIp\n", "Invalid format, dstIp is not array!\n",
                         "DstIp array size is not equal to DstIpNum, use array size!\n", "dstIp"};
const ListText kSrcPort = {"SrcPort", "Lack of SrcPort\n", "Invalid format, srcPort is not array!\n",
                           "SrcPort array size is not equal to SrcPortNum, use array size!\n", "srcPort"};
const ListText kDstPort = {"DstPort", "Lack of DstPort\n", "Invalid format, dstPort is not array!\n",
                           "DstPort array size is not equal to DstPortNum, use array size!\n", "DstPort"};
const ListText kEthType = {"EthType", "Lack of EthType\n", "Invalid format, EthType is not array!\n",
                           "EthType array size is not equal to EthTypeNum, use array size!\n", "EthType"};
const ListText kProto = {"Proto", "Lack of Proto\n", "Invalid format, Proto is not array!\n",
                         "Proto array size is not equal to ProtoNum, use array size!\n", "Proto"};
const ListText kDscp = {"Dscp", "Lack of Dscp\n", "Invalid format, Dscp is not array!\n",
                        "Dscp array size is not equal to DscpNum, use array size!\n", "Dscp"};
const ListText kTransId = {"TransId", "Lack of TransId\n", "Invalid format, TransId is not array!\n",
                           "TransId array size is not equal to TransIdNum, use array size!\n", "TransId"};
const ListText kInPort = {"InPort", "Lack of InPort\n", "Invalid format, InPort is not array!\n",
                          "InPort array size is not equal to InPortNum, use array size!\n", "InPort"};
const ListText kOutPort = {"OutPort", "Lack of OutPort\n", "Invalid format, OutPort is not array!\n",
                           "OutPort array size is not equal to OutPortNum, use array size!\n", "OutPort"};

// One side's addresses given by count: ranges or prefixes.
QN_ERR_T ReadAddrList(json_object *Obj, bool Range, const ListText &RangeText, const ListText &PrefixText,
                      uint8_t *Count, QN_CONF_RULE_MATCH_ADDR *Addr)
{
    if (Range)
        return ReadList(Obj, RangeText, QN_CONF_RULE_LIST_MAX, Count,
                        [&](json_object *Item, size_t i) { return ReadRangeItem(Item, &Addr->IpRange[i]); });
    return ReadList(Obj, PrefixText, QN_CONF_RULE_LIST_MAX, Count,
                    [&](json_object *Item, size_t i) { return ReadPrefixItem(Item, &Addr->Ip[i]); });
}

// ---- writing ----

QN_ERR_T Attach(json_object *Parent, const char *Key, json_object *Val)
{
    if (Val == nullptr) {
        RULE_ERR("Alloc memory failed\n");
        return -ENOMEM;
    }
    if (json_object_object_add(Parent, Key, Val) != 0) {
        json_object_put(Val);
        RULE_ERR("Alloc memory failed\n");
        return -ENOMEM;
    }
    return 0;
}

QN_ERR_T Append(json_object *Arr, json_object *Val)
{
    if (Val == nullptr) {
        RULE_ERR("Alloc memory failed\n");
        return -ENOMEM;
    }
    if (json_object_array_add(Arr, Val) != 0) {
        json_object_put(Val);
        RULE_ERR("Alloc memory failed\n");
        return -ENOMEM;
    }
    return 0;
}

QN_ERR_T PutInt(json_object *Obj, const char *Key, int32_t V)
{
    return Attach(Obj, Key, json_object_new_int(V));
}
QN_ERR_T PutU32(json_object *Obj, const char *Key, uint32_t V)
{
    return Attach(Obj, Key, json_object_new_int(static_cast<int32_t>(V)));
}
QN_ERR_T PutBool(json_object *Obj, const char *Key, bool V)
{
    return Attach(Obj, Key, json_object_new_boolean(V ? 1 : 0));
}

QN_ERR_T FormatIp4(uint32_t Ip, char (&Text)[kIp4TextSize])
{
    const int n = snprintf(Text, sizeof(Text), "%u.%u.%u.%u", (Ip >> 24) & 0xFFU, (Ip >> 16) & 0xFFU, (Ip >> 8) & 0xFFU,
                           Ip & 0xFFU);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(Text)) {
        RULE_ERR("ip string is overflow\n");
        return -EOVERFLOW;
    }
    return 0;
}

QN_ERR_T FormatIp6(const QN_IN6_ADDR *Ip6, char (&Text)[kIp6TextSize])
{
    const uint32_t n = QN_SafeStrFormatIp6Addr(Text, sizeof(Text), Ip6);
    if (n == 0 || n >= sizeof(Text)) {
        RULE_ERR("ipv6 string is overflow\n");
        return -EOVERFLOW;
    }
    return 0;
}

QN_ERR_T PutIp4(json_object *Obj, const char *Key, uint32_t Ip)
{
    char text[kIp4TextSize];
    QN_ERR_T ret = FormatIp4(Ip, text);
    return ret != 0 ? ret : Attach(Obj, Key, json_object_new_string(text));
}

QN_ERR_T PutIp6(json_object *Obj, const char *Key, const QN_IN6_ADDR *Ip6)
{
    char text[kIp6TextSize];
    QN_ERR_T ret = FormatIp6(Ip6, text);
    return ret != 0 ? ret : Attach(Obj, Key, json_object_new_string(text));
}

// A new array attached to Obj under Key, or nullptr (logged).
json_object *NewArray(json_object *Obj, const char *Key)
{
    json_object *arr = json_object_new_array();
    return Attach(Obj, Key, arr) == 0 ? arr : nullptr;
}

// A new object appended to Arr, or nullptr (logged).
json_object *NewItem(json_object *Arr)
{
    json_object *o = json_object_new_object();
    return Append(Arr, o) == 0 ? o : nullptr;
}

// Ip6Key names the IPv6 address of a prefix item: "Ip6" in the match object, "Ipv6" in NAT.
QN_ERR_T PutPrefixItem(json_object *Arr, const QN_CONF_IP_MASK *Entry, const char *Ip6Key)
{
    json_object *o = NewItem(Arr);
    if (o == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = PutInt(o, "IpType", Entry->IpType);
    if (ret == 0 && Entry->IpType == 0)
        ret = PutIp4(o, "Ip", Entry->Ip);
    else if (ret == 0 && Entry->IpType == 1)
        ret = PutIp6(o, Ip6Key, &Entry->Ip6);
    return ret != 0 ? ret : PutInt(o, "Mask", Entry->Mask);
}

QN_ERR_T PutRangeItem(json_object *Arr, const QN_CONF_IP_RANGE *Entry)
{
    json_object *o = NewItem(Arr);
    if (o == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = PutInt(o, "IpType", Entry->IpType);
    if (ret == 0 && Entry->IpType == 0) {
        ret = PutIp4(o, "LowerIp", Entry->LowerIp.Ip);
        if (ret == 0)
            ret = PutIp4(o, "UpperIp", Entry->UpperIp.Ip);
    } else if (ret == 0 && Entry->IpType == 1) {
        ret = PutIp6(o, "LowerIpv6", &Entry->LowerIp.In6);
        if (ret == 0)
            ret = PutIp6(o, "UpperIpv6", &Entry->UpperIp.In6);
    }
    return ret;
}

QN_ERR_T PutAddrList(json_object *Obj, bool Range, const char *RangeKey, const char *PrefixKey, uint8_t Count,
                     const QN_CONF_RULE_MATCH_ADDR *Addr)
{
    json_object *arr = NewArray(Obj, Range ? RangeKey : PrefixKey);
    if (arr == nullptr)
        return -ENOMEM;
    const uint32_t n = Count > QN_CONF_RULE_LIST_MAX ? QN_CONF_RULE_LIST_MAX : Count;
    for (uint32_t i = 0; i < n; i++) {
        QN_ERR_T ret = Range ? PutRangeItem(arr, &Addr->IpRange[i]) : PutPrefixItem(arr, &Addr->Ip[i], "Ip6");
        if (ret != 0)
            return ret;
    }
    return 0;
}

template <typename Elem>
QN_ERR_T PutNumbers(json_object *Obj, const char *Key, uint32_t Count, const Elem *List)
{
    json_object *arr = NewArray(Obj, Key);
    if (arr == nullptr)
        return -ENOMEM;
    for (uint32_t i = 0; i < Count && i < QN_CONF_RULE_LIST_MAX; i++) {
        QN_ERR_T ret = Append(arr, json_object_new_int(List[i]));
        if (ret != 0)
            return ret;
    }
    return 0;
}

QN_ERR_T PutPorts(json_object *Obj, const char *Key, uint32_t Count, const QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *List)
{
    json_object *arr = NewArray(Obj, Key);
    if (arr == nullptr)
        return -ENOMEM;
    for (uint32_t i = 0; i < Count && i < QN_CONF_RULE_PORT_MAX; i++) {
        json_object *o = NewItem(arr);
        if (o == nullptr)
            return -ENOMEM;
        QN_ERR_T ret = PutInt(o, "LowerPort", List[i].LowerPort);
        if (ret == 0)
            ret = PutInt(o, "UpperPort", List[i].UpperPort);
        if (ret != 0)
            return ret;
    }
    return 0;
}

QN_ERR_T PutIfPorts(json_object *Obj, const char *Key, uint32_t Count, const QN_CONF_RULE_MATCH_KEY_IFPORT *List)
{
    json_object *arr = NewArray(Obj, Key);
    if (arr == nullptr)
        return -ENOMEM;
    for (uint32_t i = 0; i < Count && i < QN_CONF_RULE_LIST_MAX; i++) {
        json_object *o = NewItem(arr);
        if (o == nullptr)
            return -ENOMEM;
        QN_ERR_T ret = PutInt(o, "Type", List[i].Type);
        if (ret == 0)
            ret = PutU32(o, "Id", List[i].Id);
        if (ret != 0)
            return ret;
    }
    return 0;
}

struct FlagKey {
    const char *Key;
    uint16_t Bit;
};

const FlagKey kRuleFlags[] = {{"DualFlag", QN_CONF_RULE_DUAL},      {"InvalidFlag", QN_CONF_RULE_INVALID},
                              {"ExcluFlag", QN_CONF_RULE_EXCLU},    {"RelatedFlag", QN_CONF_RULE_RELATED},
                              {"RevalFlag", QN_CONF_RULE_REVAL},    {"L2Flag", QN_CONF_RULE_L2},
                              {"L3Flag", QN_CONF_RULE_L3},          {"ProbeFlag", QN_CONF_RULE_PROBE},
                              {"TransitFlag", QN_CONF_RULE_TRANSIT}};

// The first six act on the actions' Flags byte, the last two on MoreFlags.
const FlagKey kActionFlags[] = {{"SnatFlag", QN_CONF_RULE_ACTION_SNAT},
                                {"DnatFlag", QN_CONF_RULE_ACTION_DNAT},
                                {"AcceFlag", QN_CONF_RULE_ACTION_ACCE},
                                {"SetVpnFlag", QN_CONF_RULE_ACTION_SET_VPN},
                                {"SetDscpFlag", QN_CONF_RULE_ACTION_SET_DSCP},
                                {"SetPolicyFlag", QN_CONF_RULE_ACTION_SET_POLICY},
                                {"RevOutForceFlag", QN_CONF_RULE_ACTION_REV_OUT_FORCE},
                                {"ResubmitFlag", QN_CONF_RULE_ACTION_RESUBMIT}};

uint8_t &ActionFlagByte(QN_CONF_RULE_ACTIONS *A, size_t Index)
{
    return Index < 6 ? A->Flags : A->MoreFlags;
}
uint8_t ActionFlagByte(const QN_CONF_RULE_ACTIONS *A, size_t Index)
{
    return Index < 6 ? A->Flags : A->MoreFlags;
}

// ---- NAT information ----

QN_ERR_T ReadNatMasks(json_object *Nat, QN_CONF_RULE_ACTION_NAT *Info)
{
    const ListText t = {"IpMasks", "Rule actions natInfo lack of IpMasks\n", "Invalid format, ipMasks is not array!\n",
                        "", "ipMasks"};
    json_object *arr = nullptr;
    size_t len = 0;
    uint8_t count = static_cast<uint8_t>(json_object_object_get_ex(Nat, "IpMasks", &arr) &&
                                                 json_object_is_type(arr, json_type_array)
                                             ? json_object_array_length(arr)
                                             : 0);
    QN_ERR_T ret = OpenList(Nat, t, QN_CONF_RULE_LIST_MAX, &count, &arr, &len);
    if (ret != 0)
        return ret;
    Info->IpNum = static_cast<uint8_t>(len);
    for (size_t i = 0; i < len; i++) {
        json_object *item = json_object_array_get_idx(arr, i);
        if (item == nullptr) {
            RULE_ERR("empty [%d] item for %s\n", static_cast<int>(i), t.Empty);
            return -EINVAL;
        }
        QN_CONF_IP_MASK *e = &Info->IpMask[i];
        uint8_t type = 0;
        if (QN_JsonSafeGetU8(item, "IpType", &type) != 0)
            continue;
        e->IpType = type;
        if (type == 0)
            ret = ReadIp4(item, "Ip", "Get Ip failed\n", &e->Ip);
        else if (type == 1)
            ret = ReadIp6(item, "Ipv6", "Get Ipv6 failed\n", &e->Ip6);
        if (ret != 0)
            return ret;
        ret = QN_JsonSafeGetU8(item, "Mask", &e->Mask);
        if (ret != 0) {
            RULE_ERR("get Mask failed\n");
            return ret;
        }
    }
    return 0;
}

QN_ERR_T ReadNatRanges(json_object *Nat, QN_CONF_RULE_ACTION_NAT *Info)
{
    const ListText t = {"IpRanges", "Rule actions natInfo lack of IpRanges\n",
                        "Invalid format, ipRanges is not array!\n", "", "ipRanges"};
    json_object *arr = nullptr;
    size_t len = 0;
    uint8_t count = static_cast<uint8_t>(json_object_object_get_ex(Nat, "IpRanges", &arr) &&
                                                 json_object_is_type(arr, json_type_array)
                                             ? json_object_array_length(arr)
                                             : 0);
    QN_ERR_T ret = OpenList(Nat, t, QN_CONF_RULE_LIST_MAX, &count, &arr, &len);
    if (ret != 0)
        return ret;
    Info->IpNum = static_cast<uint8_t>(len);
    for (size_t i = 0; i < len; i++) {
        json_object *item = json_object_array_get_idx(arr, i);
        if (item == nullptr) {
            RULE_ERR("empty [%d] item for %s\n", static_cast<int>(i), t.Empty);
            return -EINVAL;
        }
        QN_CONF_IP_RANGE *e = &Info->IpRange[i];
        uint8_t type = 0;
        if (QN_JsonSafeGetU8(item, "IpType", &type) != 0)
            continue;
        e->IpType = type;
        if (type == 0) {
            ret = ReadIp4(item, "LowerIp", "Get Ip failed\n", &e->LowerIp.Ip);
            if (ret == 0)
                ret = ReadIp4(item, "UpperIp", "Get Ip failed\n", &e->UpperIp.Ip);
        } else if (type == 1) {
            ret = ReadIp6(item, "LowerIpv6", "Get Ipv6 failed\n", &e->LowerIp.In6);
            if (ret == 0)
                ret = ReadIp6(item, "UpperIpv6", "Get Ipv6 failed\n", &e->UpperIp.In6);
        }
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Single addresses: "Ip"/"Ip6" first, then the list "Ips"/"Ipv6s" replaces it. A null element
// is skipped and makes the result -22.
QN_ERR_T ReadNatSingles(json_object *Nat, QN_CONF_RULE_ACTION_NAT *Info, bool *NullItem)
{
    const bool v6 = Info->IpType == 1;
    const uint32_t textSize = v6 ? kIp6TextSize : kIp4TextSize;
    char text[kIp6TextSize];
    if (QN_JsonSafeGetStr(Nat, v6 ? "Ip6" : "Ip", text, textSize) == 0) {
        const char *ok = v6 ? QN_SafeStrGetIp6Addr(text, static_cast<uint32_t>(strlen(text)), &Info->Ip6[0])
                            : QN_SafeStrGetIp4Addr(text, static_cast<uint32_t>(strlen(text)), &Info->Ip[0]);
        if (ok == nullptr) {
            RULE_ERR("%s", v6 ? "trans ipv6 string to ipv6 conf failed\n" : "trans ip string to ip num failed\n");
            return -EINVAL;
        }
        Info->IpNum = 1;
    }
    json_object *arr = nullptr;
    if (!json_object_object_get_ex(Nat, v6 ? "Ipv6s" : "Ips", &arr)) {
        RULE_NOTE(QN_LOG_LEVEL_INFO, "%s", v6 ? "Ipv6s array is empty\n" : "Ips array is empty\n");
        return 0;
    }
    if (!json_object_is_type(arr, json_type_array)) {
        RULE_ERR("%s", v6 ? "Invalid format, ipv6s is not array!\n" : "Invalid format, ips is not array!\n");
        return -EINVAL;
    }
    const size_t len = json_object_array_length(arr);
    if (len > QN_CONF_RULE_LIST_MAX) {
        RULE_ERR("%s holds %zu items, more than %d\n", v6 ? "Ipv6s" : "Ips", len, QN_CONF_RULE_LIST_MAX);
        return -EOVERFLOW;
    }
    Info->IpNum = static_cast<uint8_t>(len);
    for (size_t i = 0; i < len; i++) {
        json_object *item = json_object_array_get_idx(arr, i);
        if (item == nullptr) {
            RULE_ERR("ips[%d] is null\n", static_cast<int>(i));
            *NullItem = true;
            continue;
        }
        const char *s = json_object_get_string(item);
        const uint32_t n = s != nullptr ? static_cast<uint32_t>(strlen(s)) : 0;
        const char *ok = v6 ? QN_SafeStrGetIp6Addr(s, n, &Info->Ip6[i]) : QN_SafeStrGetIp4Addr(s, n, &Info->Ip[i]);
        if (s == nullptr || ok == nullptr) {
            RULE_ERR("%s", v6 ? "trans ipv6 string to ipv6 conf failed\n" : "trans ip string to ip num failed\n");
            return -EINVAL;
        }
    }
    return 0;
}

QN_ERR_T ReadNatInfo(json_object *Nat, const QN_CONF_RULE_ACTIONS *A, QN_CONF_RULE_ACTION_NAT *Info)
{
    if (QN_JsonSafeGetU8(Nat, "NatMode", &Info->NatMode) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions natInfo conf not set NatMode!\n");
    if (QN_JsonSafeGetU8(Nat, "NatIpMode", &Info->NatIpMode) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions natInfo conf not set NatIpMode!\n");
    bool nullItem = false;
    if (QN_JsonSafeGetU8(Nat, "IpType", &Info->IpType) == 0) {
        QN_ERR_T ret = 0;
        if (Info->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK)
            ret = ReadNatMasks(Nat, Info);
        else if (Info->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_RANGE)
            ret = ReadNatRanges(Nat, Info);
        else if (Info->IpType == 0 || Info->IpType == 1)
            ret = ReadNatSingles(Nat, Info, &nullItem);
        if (ret != 0)
            return ret;
    }
    int32_t v = 0;
    if (A->Flags & QN_CONF_RULE_ACTION_DNAT) {
        if (QN_JsonSafeGetI32(Nat, "Port", &v) == 0)
            Info->Port = static_cast<uint16_t>(v);
    } else if (A->Flags & QN_CONF_RULE_ACTION_SNAT) {
        json_object *range = nullptr;
        if (json_object_object_get_ex(Nat, "PortRange", &range)) {
            if (QN_JsonSafeGetI32(range, "Min", &v) == 0)
                Info->PortRange.Min = static_cast<uint16_t>(v);
            if (QN_JsonSafeGetI32(range, "Max", &v) == 0)
                Info->PortRange.Max = static_cast<uint16_t>(v);
        }
    }
    return nullItem ? -EINVAL : 0;
}

} // namespace

QN_ERR_T _QN_AgentRuleBaseJsonToConf(QN_CONF_RULE *RuleConf, json_object *RuleJson)
{
    if (QN_JsonSafeGetU8(RuleJson, "Table", &RuleConf->Table) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule conf not set Table!\n");
    QN_ERR_T ret = QN_JsonSafeGetU8(RuleJson, "Zone", &RuleConf->Zone);
    if (ret != 0) {
        RULE_ERR("Rule conf lack of Zone!\n");
        return ret;
    }
    for (const FlagKey &f : kRuleFlags)
        ReadFlag(RuleJson, f.Key, &RuleConf->Flags, f.Bit);
    ret = ReadU32(RuleJson, "VpnId", &RuleConf->VpnId);
    if (ret != 0) {
        RULE_ERR("Rule conf lack of VpnId!\n");
        return ret;
    }
    if (ReadU32(RuleJson, "CustomerId", &RuleConf->CustomerId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule conf lack of CustomerId!\n");
    ret = ReadU32(RuleJson, "Id", &RuleConf->Id);
    if (ret != 0) {
        RULE_ERR("Rule conf lack of Id!\n");
        return ret;
    }
    ret = QN_JsonSafeGetI32(RuleJson, "RuleVer", &RuleConf->RuleVer);
    if (ret != 0) {
        RULE_ERR("Rule conf lack of Version!\n");
        return ret;
    }
    RuleConf->TimeStamp = 0;
    return 0;
}

QN_ERR_T _QN_AgentRuleMatchJsonToConf(QN_CONF_RULE_MATCH *RuleMatchConf, json_object *RuleMatchJson)
{
    QN_CONF_RULE_MATCH *m = RuleMatchConf;
    json_object *j = RuleMatchJson;
    struct {
        const char *Key;
        uint8_t *Field;
    } const counts8a[] = {{"SrcIpNum", &m->SrcIpNum}, {"DstIpNum", &m->DstIpNum}};
    for (const auto &c : counts8a)
        if (QN_JsonSafeGetU8(j, c.Key, c.Field) != 0)
            RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set %s!\n", c.Key);
    if (QN_JsonSafeGetU16(j, "SrcPortNum", &m->SrcPortNum) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set SrcPortNum!\n");
    if (QN_JsonSafeGetU16(j, "DstPortNum", &m->DstPortNum) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set DstPortNum!\n");
    struct {
        const char *Key;
        uint8_t *Field;
    } const counts8b[] = {{"EthTypeNum", &m->EthTypeNum}, {"ProtoNum", &m->ProtoNum},   {"DscpNum", &m->DscpNum},
                          {"TransIdNum", &m->TransIdNum}, {"InPortNum", &m->InPortNum}, {"OutPortNum", &m->OutPortNum}};
    for (const auto &c : counts8b)
        if (QN_JsonSafeGetU8(j, c.Key, c.Field) != 0)
            RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set %s!\n", c.Key);

    ReadFlag(j, "SrcIpSetFlag", &m->Flags, QN_CONF_RULE_MATCH_SRC_IPSET);
    ReadFlag(j, "DstIpSetFlag", &m->Flags, QN_CONF_RULE_MATCH_DST_IPSET);
    ReadFlag(j, "SrcIpRangeFlag", &m->Flags, QN_CONF_RULE_MATCH_SRC_IP_RANGE);
    ReadFlag(j, "DstIpRangeFlag", &m->Flags, QN_CONF_RULE_MATCH_DST_IP_RANGE);
    ReadFlag(j, "DstIpApiFlag", &m->Flags, QN_CONF_RULE_MATCH_DST_IP_API);
    ReadFlag(j, "AcsNameFlag", &m->Flags, QN_CONF_RULE_MATCH_ACS_NAME);
    ReadFlag(j, "InVpnFlag", &m->Flags, QN_CONF_RULE_MATCH_IN_VPN);
    if (ReadU32(j, "InVpnId", &m->InVpnId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set InVpnId!\n");
    ReadFlag(j, "InPolicyFlag", &m->Flags, QN_CONF_RULE_MATCH_IN_POLICY);
    if (ReadU32(j, "InPolicyId", &m->InPolicyId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set InPolicyId!\n");
    if (ReadU32(j, "DstCustomerId", &m->DstCustomerId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set DstCustomerId!\n");
    if (ReadU32(j, "DstClientId", &m->DstClientId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule match conf not set DstClientId!\n");

    QN_ERR_T ret = 0;
    if (m->SrcIpNum != 0) {
        ret = ReadAddrList(j, (m->Flags & QN_CONF_RULE_MATCH_SRC_IP_RANGE) != 0, kSrcIpRange, kSrcIp, &m->SrcIpNum,
                           &m->Src);
    } else if (m->Flags & QN_CONF_RULE_MATCH_SRC_IPSET) {
        ret = ReadText(j, "SrcIpSetName", m->Src.IpSetName, sizeof(m->Src.IpSetName));
        if (ret != 0)
            RULE_ERR("Get SrcIpSetName failed\n");
    }
    if (ret != 0)
        return ret;
    if (m->DstIpNum != 0) {
        ret = ReadAddrList(j, (m->Flags & QN_CONF_RULE_MATCH_DST_IP_RANGE) != 0, kDstIpRange, kDstIp, &m->DstIpNum,
                           &m->Dst);
    } else if (m->Flags & QN_CONF_RULE_MATCH_DST_IPSET) {
        ret = ReadText(j, "DstIpSetName", m->Dst.IpSetName, sizeof(m->Dst.IpSetName));
        if (ret != 0)
            RULE_ERR("Get DstIpSetName failed\n");
    } else if (m->Flags & QN_CONF_RULE_MATCH_DST_IP_API) {
        int32_t api = 0;
        ret = QN_JsonSafeGetI32(j, "DstIpApiType", &api);
        if (ret == 0)
            m->Dst.IpApiType = static_cast<uint8_t>(api);
        else
            RULE_ERR("Get DstIpApiType failed\n");
    }
    if (ret != 0)
        return ret;
    if (m->Flags & QN_CONF_RULE_MATCH_ACS_NAME) {
        ret = ReadText(j, "AcsName", m->AcsName, sizeof(m->AcsName));
        if (ret != 0) {
            RULE_ERR("Get AcsName failed\n");
            return ret;
        }
    }
    if (m->SrcPortNum != 0 &&
        (ret = ReadList(j, kSrcPort, QN_CONF_RULE_PORT_MAX, &m->SrcPortNum,
                        [&](json_object *Item, size_t i) { return ReadPortItem(Item, &m->SrcPort[i]); })) != 0)
        return ret;
    if (m->DstPortNum != 0 &&
        (ret = ReadList(j, kDstPort, QN_CONF_RULE_PORT_MAX, &m->DstPortNum,
                        [&](json_object *Item, size_t i) { return ReadPortItem(Item, &m->DstPort[i]); })) != 0)
        return ret;
    if (m->EthTypeNum != 0 &&
        (ret = ReadNumbers(j, kEthType, "Invalid param EthType\n", &m->EthTypeNum, m->EthType)) != 0)
        return ret;
    if (m->ProtoNum != 0 && (ret = ReadNumbers(j, kProto, "Invalid param Proto\n", &m->ProtoNum, m->Proto)) != 0)
        return ret;
    if (m->DscpNum != 0 && (ret = ReadNumbers(j, kDscp, "Invalid param Dscp\n", &m->DscpNum, m->Dscp)) != 0)
        return ret;
    if (m->TransIdNum != 0 &&
        (ret = ReadNumbers(j, kTransId, "Invalid param TransId\n", &m->TransIdNum, m->TransId)) != 0)
        return ret;
    if (m->InPortNum != 0 &&
        (ret = ReadList(j, kInPort, QN_CONF_RULE_LIST_MAX, &m->InPortNum,
                        [&](json_object *Item, size_t i) { return ReadIfItem(Item, &m->InPort[i]); })) != 0)
        return ret;
    if (m->OutPortNum != 0 &&
        (ret = ReadList(j, kOutPort, QN_CONF_RULE_LIST_MAX, &m->OutPortNum,
                        [&](json_object *Item, size_t i) { return ReadIfItem(Item, &m->OutPort[i]); })) != 0)
        return ret;
    return 0;
}

QN_ERR_T _QN_AgentRuleActionJsonToConf(QN_CONF_RULE_ACTIONS *RuleActionsConf, json_object *RuleActionsJson)
{
    QN_CONF_RULE_ACTIONS *a = RuleActionsConf;
    json_object *j = RuleActionsJson;
    for (size_t i = 0; i < sizeof(kActionFlags) / sizeof(kActionFlags[0]); i++)
        ReadFlag(j, kActionFlags[i].Key, &ActionFlagByte(a, i), static_cast<uint8_t>(kActionFlags[i].Bit));
    uint8_t outputType = 0;
    if (QN_JsonSafeGetU8(j, "OutputType", &outputType) != 0) {
        outputType = 0;
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set OutputType!\n");
    }
    if (QN_JsonSafeGetU8(j, "OutputNum", &a->OutputNum) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set OutputNum!\n");
    if (QN_JsonSafeGetU8(j, "OutputStrategy", &a->OutputStrategy) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set OutputStrategy!\n");
    if (ReadU32(j, "InboundRateLimitId", &a->InboundRateLimitId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set InboundRateLimitId!\n");
    if (ReadU32(j, "OutboundRateLimitId", &a->OutboundRateLimitId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set OutboundRateLimitId!\n");
    if ((a->Flags & QN_CONF_RULE_ACTION_SET_VPN) && ReadU32(j, "SetVpnId", &a->SetVpnId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set SetVpnId!\n");
    if ((a->Flags & QN_CONF_RULE_ACTION_SET_POLICY) && ReadU32(j, "SetPolicyId", &a->SetPolicyId) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set SetPolicyId!\n");
    if ((a->Flags & QN_CONF_RULE_ACTION_SET_DSCP) && QN_JsonSafeGetU8(j, "SetDscpValue", &a->SetDscpValue) != 0)
        RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Rule actions conf not set SetDscpValue!\n");

    if (a->OutputNum != 0) {
        const ListText t = {"OutputArray", "Rule lack of OutputArray\n", "Invalid format, OutputArray is not array!\n",
                            "OutputArray array size is not equal to OutputNum, use array size!\n", "OutputArray"};
        QN_ERR_T ret = ReadList(j, t, QN_CONF_RULE_LIST_MAX, &a->OutputNum, [&](json_object *Item, size_t i) {
            QN_CONF_RULE_ACTION_OUTPUT *o = &a->OutputArray[i];
            QN_ERR_T r = ReadU32(Item, "Id", &o->Id);
            if (r != 0) {
                RULE_ERR("Get Id failed\n");
                return r;
            }
            BOOL priority = FALSE;
            r = QN_JsonSafeGetBool(Item, "Priority", &priority);
            if (r != 0) {
                RULE_ERR("Get Priority failed\n");
                return r;
            }
            if (QN_JsonSafeGetU8(Item, "Type", &o->Type) != 0) {
                o->Type = outputType;
                RULE_NOTE(QN_LOG_LEVEL_DEBUG, "Lack of Type in output array item, use OutputType value\n");
            }
            o->Bits = static_cast<uint8_t>(priority ? (o->Bits | QN_CONF_RULE_OUTPUT_PRIORITY)
                                                    : (o->Bits & ~QN_CONF_RULE_OUTPUT_PRIORITY));
            BOOL probe = FALSE;
            r = QN_JsonSafeGetBool(Item, "Probe", &probe);
            if (r != 0) {
                RULE_ERR("Get Probe failed\n");
                return r;
            }
            o->Bits = static_cast<uint8_t>(probe ? (o->Bits | QN_CONF_RULE_OUTPUT_PROBE)
                                                 : (o->Bits & ~QN_CONF_RULE_OUTPUT_PROBE));
            return 0;
        });
        if (ret != 0)
            return ret;
    }
    json_object *nat = nullptr;
    if ((a->Flags & (QN_CONF_RULE_ACTION_SNAT | QN_CONF_RULE_ACTION_DNAT)) == 0 ||
        !json_object_object_get_ex(j, "NatInfo", &nat))
        return 0;
    return ReadNatInfo(nat, a, &a->NatInfo);
}

QN_ERR_T _QN_AgentRuleJsonToConf(QN_CONF_RULE *RuleConf, json_object *RuleJson)
{
    QN_ERR_T ret = _QN_AgentRuleBaseJsonToConf(RuleConf, RuleJson);
    if (ret != 0) {
        RULE_ERR("Rule json to conf for base param failed\n");
        return ret;
    }
    json_object *part = nullptr;
    if (json_object_object_get_ex(RuleJson, "Match", &part)) {
        ret = _QN_AgentRuleMatchJsonToConf(&RuleConf->Match, part);
        if (ret != 0) {
            RULE_ERR("Rule json to conf for match failed\n");
            return ret;
        }
    }
    if (!json_object_object_get_ex(RuleJson, "Actions", &part)) {
        RULE_ERR("Rule lack of actions\n");
        return -EINVAL;
    }
    ret = _QN_AgentRuleActionJsonToConf(&RuleConf->Actions, part);
    if (ret != 0)
        RULE_ERR("Rule json to conf for actions failed\n");
    return ret;
}

QN_ERR_T QN_AgentRuleJsonStrToConf(QN_CONF_RULE *RuleConf, const char *RuleStr)
{
    if (RuleConf == nullptr || RuleStr == nullptr)
        return -EINVAL;
    RULE_NOTE(QN_LOG_LEVEL_INFO, "agent rule conf json = %s \n", RuleStr);
    json_object *root = json_tokener_parse(RuleStr);
    if (root == nullptr) {
        RULE_ERR("invalid rule string, not json\n");
        return -EINVAL;
    }
    QN_ERR_T ret = _QN_AgentRuleJsonToConf(RuleConf, root);
    if (ret != 0)
        RULE_ERR("Json to data struct failed(%d:%s)\n", -ret, strerror(-ret));
    json_object_put(root);
    return ret;
}

QN_ERR_T _QN_AgentRuleBaseConfToJson(const QN_CONF_RULE *RuleConf, json_object *RuleJson)
{
    QN_ERR_T ret = PutInt(RuleJson, "Table", RuleConf->Table);
    if (ret == 0)
        ret = PutInt(RuleJson, "Zone", RuleConf->Zone);
    for (const FlagKey &f : kRuleFlags)
        if (ret == 0)
            ret = PutBool(RuleJson, f.Key, (RuleConf->Flags & f.Bit) != 0);
    if (ret == 0)
        ret = PutU32(RuleJson, "VpnId", RuleConf->VpnId);
    if (ret == 0)
        ret = PutU32(RuleJson, "CustomerId", RuleConf->CustomerId);
    if (ret == 0)
        ret = PutU32(RuleJson, "Id", RuleConf->Id);
    if (ret == 0)
        ret = PutInt(RuleJson, "RuleVer", RuleConf->RuleVer);
    return ret;
}

QN_ERR_T _QN_AgentRuleMatchConfToJson(const QN_CONF_RULE_MATCH *RuleMatchConf, json_object *RuleJson)
{
    const QN_CONF_RULE_MATCH *m = RuleMatchConf;
    json_object *j = json_object_new_object();
    QN_ERR_T ret = Attach(RuleJson, "Match", j);
    if (ret != 0)
        return ret;
    const struct {
        const char *Key;
        uint32_t Val;
    } counts[] = {{"SrcIpNum", m->SrcIpNum},     {"DstIpNum", m->DstIpNum},     {"SrcPortNum", m->SrcPortNum},
                  {"DstPortNum", m->DstPortNum}, {"EthTypeNum", m->EthTypeNum}, {"ProtoNum", m->ProtoNum},
                  {"DscpNum", m->DscpNum},       {"TransIdNum", m->TransIdNum}, {"InPortNum", m->InPortNum},
                  {"OutPortNum", m->OutPortNum}};
    for (const auto &c : counts)
        if (ret == 0)
            ret = PutInt(j, c.Key, static_cast<int32_t>(c.Val));
    const uint8_t f = m->Flags;
    if (ret == 0)
        ret = PutBool(j, "SrcIpSetFlag", f & QN_CONF_RULE_MATCH_SRC_IPSET);
    if (ret == 0)
        ret = PutBool(j, "DstIpSetFlag", f & QN_CONF_RULE_MATCH_DST_IPSET);
    if (ret == 0)
        ret = PutBool(j, "SrcIpRangeFlag", f & QN_CONF_RULE_MATCH_SRC_IP_RANGE);
    if (ret == 0)
        ret = PutBool(j, "DstIpRangeFlag", f & QN_CONF_RULE_MATCH_DST_IP_RANGE);
    if (ret == 0)
        ret = PutInt(j, "DstIpApiFlag", (f & QN_CONF_RULE_MATCH_DST_IP_API) ? 1 : 0);
    if (ret == 0)
        ret = PutBool(j, "AcsNameFlag", f & QN_CONF_RULE_MATCH_ACS_NAME);
    if (ret == 0)
        ret = PutBool(j, "InVpnFlag", f & QN_CONF_RULE_MATCH_IN_VPN);
    if (ret == 0 && (f & QN_CONF_RULE_MATCH_IN_VPN))
        ret = PutU32(j, "InVpnId", m->InVpnId);
    if (ret == 0)
        ret = PutBool(j, "InPolicyFlag", f & QN_CONF_RULE_MATCH_IN_POLICY);
    if (ret == 0 && m->InPolicyId != 0)
        ret = PutU32(j, "InPolicyId", m->InPolicyId);
    if (ret == 0 && m->DstCustomerId != 0)
        ret = Attach(j, "DstCustomerId", json_object_new_int64(m->DstCustomerId));
    if (ret == 0 && m->DstClientId != 0)
        ret = Attach(j, "DstClientId", json_object_new_int64(m->DstClientId));
    if (ret != 0)
        return ret;

    if (m->SrcIpNum != 0)
        ret = PutAddrList(j, (f & QN_CONF_RULE_MATCH_SRC_IP_RANGE) != 0, "SrcIpRange", "SrcIp", m->SrcIpNum, &m->Src);
    else if (f & QN_CONF_RULE_MATCH_SRC_IPSET)
        ret = Attach(j, "SrcIpSetName",
                     json_object_new_string_len(
                         m->Src.IpSetName, static_cast<int>(strnlen(m->Src.IpSetName, QN_CONF_RULE_NAME_LEN - 1))));
    if (ret != 0)
        return ret;
    if (m->DstIpNum != 0)
        ret = PutAddrList(j, (f & QN_CONF_RULE_MATCH_DST_IP_RANGE) != 0, "DstIpRange", "DstIp", m->DstIpNum, &m->Dst);
    else if (f & QN_CONF_RULE_MATCH_DST_IPSET)
        ret = Attach(j, "DstIpSetName",
                     json_object_new_string_len(
                         m->Dst.IpSetName, static_cast<int>(strnlen(m->Dst.IpSetName, QN_CONF_RULE_NAME_LEN - 1))));
    else if (f & QN_CONF_RULE_MATCH_DST_IP_API)
        ret = PutInt(j, "DstIpApiType", m->Dst.IpApiType);
    if (ret != 0)
        return ret;
    if (f & QN_CONF_RULE_MATCH_ACS_NAME) {
        ret = Attach(
            j, "AcsName",
            json_object_new_string_len(m->AcsName, static_cast<int>(strnlen(m->AcsName, QN_CONF_RULE_NAME_LEN - 1))));
        if (ret != 0)
            return ret;
    }
    if (m->SrcPortNum != 0 && (ret = PutPorts(j, "SrcPort", m->SrcPortNum, m->SrcPort)) != 0)
        return ret;
    if (m->DstPortNum != 0 && (ret = PutPorts(j, "DstPort", m->DstPortNum, m->DstPort)) != 0)
        return ret;
    if (m->EthTypeNum != 0 && (ret = PutNumbers(j, "EthType", m->EthTypeNum, m->EthType)) != 0)
        return ret;
    if (m->ProtoNum != 0 && (ret = PutNumbers(j, "Proto", m->ProtoNum, m->Proto)) != 0)
        return ret;
    if (m->DscpNum != 0 && (ret = PutNumbers(j, "Dscp", m->DscpNum, m->Dscp)) != 0)
        return ret;
    if (m->TransIdNum != 0 && (ret = PutNumbers(j, "TransId", m->TransIdNum, m->TransId)) != 0)
        return ret;
    if (m->InPortNum != 0 && (ret = PutIfPorts(j, "InPort", m->InPortNum, m->InPort)) != 0)
        return ret;
    if (m->OutPortNum != 0 && (ret = PutIfPorts(j, "OutPort", m->OutPortNum, m->OutPort)) != 0)
        return ret;
    return 0;
}

namespace {

QN_ERR_T PutNatInfo(const QN_CONF_RULE_ACTIONS *A, json_object *Actions)
{
    const QN_CONF_RULE_ACTION_NAT *n = &A->NatInfo;
    json_object *j = json_object_new_object();
    QN_ERR_T ret = Attach(Actions, "NatInfo", j);
    if (ret == 0)
        ret = PutInt(j, "NatMode", n->NatMode);
    if (ret == 0)
        ret = PutInt(j, "NatIpMode", n->NatIpMode);
    if (ret == 0)
        ret = PutInt(j, "IpType", n->IpType);
    if (ret != 0)
        return ret;
    const uint32_t num = n->IpNum > QN_CONF_RULE_LIST_MAX ? QN_CONF_RULE_LIST_MAX : n->IpNum;
    const char *key = nullptr;
    const char *newErr = nullptr;
    if (n->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
        key = "IpMasks";
        newErr = "Can't new ipMasks object\n";
    } else if (n->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_RANGE) {
        key = "IpRanges";
        newErr = "Can't new ipRanges object\n";
    } else if (n->IpType == 0) {
        key = "Ips";
        newErr = "Can't new ips object\n";
    } else if (n->IpType == 1) {
        key = "Ipv6s";
        newErr = "Can't new ipv6s object\n";
    }
    if (key != nullptr) {
        json_object *arr = json_object_new_array();
        if (arr == nullptr) {
            RULE_ERR("%s", newErr);
            return -ENOMEM;
        }
        if ((ret = Attach(j, key, arr)) != 0)
            return ret;
        for (uint32_t i = 0; i < num && ret == 0; i++) {
            if (n->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
                ret = PutPrefixItem(arr, &n->IpMask[i], "Ipv6");
            } else if (n->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_RANGE) {
                ret = PutRangeItem(arr, &n->IpRange[i]);
            } else if (n->IpType == 0) {
                char text[kIp4TextSize];
                ret = FormatIp4(n->Ip[i], text);
                if (ret == 0)
                    ret = Append(arr, json_object_new_string(text));
            } else {
                char text[kIp6TextSize];
                ret = FormatIp6(&n->Ip6[i], text);
                if (ret == 0)
                    ret = Append(arr, json_object_new_string(text));
            }
        }
        if (ret != 0)
            return ret;
    }
    if ((A->Flags & QN_CONF_RULE_ACTION_DNAT) && n->Port != 0)
        return PutInt(j, "Port", n->Port);
    if ((A->Flags & QN_CONF_RULE_ACTION_SNAT) && (n->PortRange.Min != 0 || n->PortRange.Max != 0)) {
        json_object *range = json_object_new_object();
        if ((ret = Attach(j, "PortRange", range)) == 0)
            ret = PutInt(range, "Min", n->PortRange.Min);
        if (ret == 0)
            ret = PutInt(range, "Max", n->PortRange.Max);
    }
    return ret;
}

} // namespace

QN_ERR_T _QN_AgentRuleActionConfToJson(const QN_CONF_RULE_ACTIONS *RuleActionsConf, json_object *RuleJson)
{
    const QN_CONF_RULE_ACTIONS *a = RuleActionsConf;
    json_object *j = json_object_new_object();
    QN_ERR_T ret = Attach(RuleJson, "Actions", j);
    for (size_t i = 0; i < sizeof(kActionFlags) / sizeof(kActionFlags[0]) && ret == 0; i++)
        ret = PutBool(j, kActionFlags[i].Key, (ActionFlagByte(a, i) & kActionFlags[i].Bit) != 0);
    if (ret == 0)
        ret = PutInt(j, "OutputNum", a->OutputNum);
    if (ret == 0)
        ret = PutInt(j, "OutputStrategy", a->OutputStrategy);
    if (ret == 0 && a->OutputNum != 0) {
        json_object *arr = NewArray(j, "OutputArray");
        if (arr == nullptr)
            return -ENOMEM;
        for (uint32_t i = 0; i < a->OutputNum && i < QN_CONF_RULE_LIST_MAX && ret == 0; i++) {
            const QN_CONF_RULE_ACTION_OUTPUT *o = &a->OutputArray[i];
            json_object *item = NewItem(arr);
            if (item == nullptr)
                return -ENOMEM;
            ret = PutU32(item, "Id", o->Id);
            if (ret == 0)
                ret = PutInt(item, "Priority", (o->Bits & QN_CONF_RULE_OUTPUT_PRIORITY) ? 1 : 0);
            if (ret == 0)
                ret = PutInt(item, "Type", o->Type);
            if (ret == 0)
                ret = PutInt(item, "Probe", (o->Bits & QN_CONF_RULE_OUTPUT_PROBE) ? 1 : 0);
        }
    }
    if (ret == 0)
        ret = PutU32(j, "InboundRateLimitId", a->InboundRateLimitId);
    if (ret == 0)
        ret = PutU32(j, "OutboundRateLimitId", a->OutboundRateLimitId);
    if (ret == 0)
        ret = PutU32(j, "SetVpnId", a->SetVpnId);
    if (ret == 0)
        ret = PutU32(j, "SetPolicyId", a->SetPolicyId);
    if (ret == 0)
        ret = PutInt(j, "SetDscpValue", a->SetDscpValue);
    if (ret == 0 && (a->Flags & (QN_CONF_RULE_ACTION_SNAT | QN_CONF_RULE_ACTION_DNAT)))
        ret = PutNatInfo(a, j);
    return ret;
}

QN_ERR_T _QN_AgentRuleConfToJson(const QN_CONF_RULE *RuleConf, json_object *RuleJson)
{
    QN_ERR_T ret = _QN_AgentRuleBaseConfToJson(RuleConf, RuleJson);
    if (ret != 0) {
        RULE_ERR("Rule conf to json for base param failed\n");
        return ret;
    }
    ret = _QN_AgentRuleMatchConfToJson(&RuleConf->Match, RuleJson);
    if (ret != 0) {
        RULE_ERR("Rule conf to json for match failed\n");
        return ret;
    }
    ret = _QN_AgentRuleActionConfToJson(&RuleConf->Actions, RuleJson);
    if (ret != 0)
        RULE_ERR("Rule conf to json for actions failed\n");
    return ret;
}

char *QN_AgentRuleConfToJsonStr(const QN_CONF_RULE *RuleConf)
{
    if (RuleConf == nullptr)
        return nullptr;
    json_object *root = json_object_new_object();
    if (root == nullptr) {
        RULE_ERR("Can't new rule json object\n");
        return nullptr;
    }
    char *out = nullptr;
    QN_ERR_T ret = _QN_AgentRuleConfToJson(RuleConf, root);
    if (ret != 0) {
        RULE_ERR("Agent rule conf to json failed(%d:%s)\n", -ret, strerror(-ret));
    } else {
        const char *text = json_object_to_json_string(root);
        if (text == nullptr) {
            RULE_ERR("Trans json object to json string failed\n");
        } else {
            RULE_NOTE(QN_LOG_LEVEL_INFO, "rule conf json str: %s\n", text);
            const size_t len = strlen(text);
            out = static_cast<char *>(QN_AgentMemAlloc(len + 1));
            if (out == nullptr)
                RULE_ERR("Failed to alloc memory for jsonStr\n");
            else
                memcpy(out, text, len + 1);
        }
    }
    json_object_put(root);
    return out;
}
