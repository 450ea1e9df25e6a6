// The entries of an access name: domains in its domain table, prefixes both in its IP list and
// as permanent entries of its set. Added one at a time in text form (a prefix in single quotes,
// else a domain), from a configuration record, or from a batch of TLVs.
#include <errno.h>
#include <libpsl.h>
#include <string.h>

#include <mutex>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// The address type as the record carries it: a peer's record may hold any 32-bit value there.
uint32_t AddrType(const QN_IP_TYPE_ADDR *Ip)
{
    uint32_t t;
    memcpy(&t, &Ip->AddrType, sizeof(t));
    return t;
}

bool IsV6(const QN_IP_TYPE_ADDR *Ip)
{
    return AddrType(Ip) == QN_IN_ADDR_TYPE_IPV6;
}

bool AddrKnown(const QN_IP_TYPE_ADDR *Ip)
{
    return AddrType(Ip) == QN_IN_ADDR_TYPE_IPV4 || AddrType(Ip) == QN_IN_ADDR_TYPE_IPV6;
}

bool QN_IpTypeIsEqual(const QN_IP_TYPE_ADDR *A, const QN_IP_TYPE_ADDR *B)
{
    return AddrType(A) == AddrType(B) && memcmp(&A->Addr, &B->Addr, IsV6(A) ? 16 : 4) == 0;
}

const char *AddrText(const QN_IP_TYPE_ADDR *Ip, char *Buf, uint32_t Size)
{
    return QN_SafeStrFormatIpTypeAddr(Buf, Size, Ip);
}

int SetAdd(uint32_t SetId, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask, uint32_t OrchIpSetId, uint32_t OrchAppId)
{
    int32_t id = static_cast<int32_t>(SetId);
    if (IsV6(Ip))
        return QN_IPSetAddNet6ById(id, &Ip->Addr, Mask, 0, OrchIpSetId, OrchAppId);
    return QN_IPSetAddNetById(id, Ip->Addr.Ip, Mask, 0, OrchIpSetId, OrchAppId);
}

int SetDel(uint32_t SetId, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask)
{
    int32_t id = static_cast<int32_t>(SetId);
    if (IsV6(Ip))
        return QN_IPSetDelNet6ById(id, &Ip->Addr, Mask);
    return QN_IPSetDelNetById(id, Ip->Addr.Ip, Mask);
}

void AppendIpNode(QN_ACSNAME *Slot, QN_ACSNAME_IP_NODE *Node, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask,
                  uint32_t OrchIpSetId, uint32_t OrchAppId)
{
    Node->Ip = *Ip;
    Node->Mask = Mask;
    Node->OrchIpSetId = OrchIpSetId;
    Node->OrchAppId = OrchAppId;
    QN_ListAddTail(&Node->List, &Slot->IpList);
    Slot->IpNum++;
}

// Unlinks the first IP node of this prefix; false when there is none.
bool UnlinkIpNode(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask)
{
    QN_ACSNAME_IP_NODE *n;
    QN_ListForEachEntry(n, &Slot->IpList, List)
    {
        if (n->Mask == Mask && QN_IpTypeIsEqual(&n->Ip, Ip)) {
            QN_ListDel(&n->List);
            QN_AcsNameMemFree(n);
            Slot->IpNum--;
            return true;
        }
    }
    return false;
}

bool IsPrefixText(const char *Text)
{
    return Text[0] == '\'';
}

bool HostNameChar(char C)
{
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '_';
}

// Labels of host-name characters joined by single dots, two labels at least: no quote, slash,
// colon or blank can make such a name read as anything but a domain, and a top-level domain
// alone (which would cover every name below it) is not one.
bool IsLearnableHostName(const char *Name, size_t Len)
{
    size_t label = 0, labels = 0;
    for (size_t i = 0; i < Len; i++) {
        if (Name[i] == '.') {
            if (label == 0)
                return false;
            labels++;
            label = 0;
        } else if (HostNameChar(Name[i])) {
            label++;
        } else {
            return false;
        }
    }
    return label != 0 && labels + 1 >= 2;
}

// The public-suffix list: the newer of the system's copy (Debian's publicsuffix package) and the
// one built into libpsl. Loaded once, read by any packet thread, kept for the process's life.
const psl_ctx_t *PublicSuffixes()
{
    static std::once_flag once;
    static const psl_ctx_t *list = nullptr;
    std::call_once(once, [] {
        list = psl_latest(nullptr);
        if (list == nullptr)
            list = psl_builtin();
        if (list == nullptr)
            QN_ACS_ERR("AcsName, no public-suffix list: learned names are checked for two labels only\n");
    });
    return list;
}

// A name under which anyone may register (co.uk, com.cn, github.io) names no one's service: learned,
// it would cover every name below it.
bool IsPublicSuffix(const char *Name, size_t Len)
{
    const psl_ctx_t *list = PublicSuffixes();
    if (list == nullptr)
        return false;
    char lower[QN_ACSNAME_DOMAIN_LEN + 1];
    size_t n = Len < QN_ACSNAME_DOMAIN_LEN ? Len : QN_ACSNAME_DOMAIN_LEN;
    for (size_t i = 0; i < n; i++)
        lower[i] = Name[i] >= 'A' && Name[i] <= 'Z' ? static_cast<char>(Name[i] - 'A' + 'a') : Name[i];
    lower[n] = '\0';
    return psl_is_public_suffix(list, lower) != 0;
}

} // namespace

void QN_AcsNamePublicSuffixLoad(void)
{
    (void)PublicSuffixes();
}

uint8_t _QN_AcsNameNormMask(const QN_IP_TYPE_ADDR *Ip, uint8_t Mask)
{
    uint8_t full = IsV6(Ip) ? 128 : 32;
    bool zero = true;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&Ip->Addr);
    for (size_t i = 0; i < (IsV6(Ip) ? 16U : 4U); i++)
        zero = zero && b[i] == 0;
    if ((Mask == 0 && !zero) || Mask > full)
        return full;
    return Mask;
}

// ---- Steps under the slot lock ----

int _QN_AcsNameAddAcsDomainEntry_NL(QN_ACSNAME *Slot, const char *Text, size_t Len, uint64_t Timeout,
                                    uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    size_t n = strnlen(Text, Len);
    if (n == 0 || n >= QN_ACSNAME_DOMAIN_LEN + 1)
        return -EINVAL;
    auto *node = static_cast<QN_ACSNAME_DOMAIN_NODE *>(QN_AcsNameMemAlloc(sizeof(QN_ACSNAME_DOMAIN_NODE) + n + 1));
    if (node == nullptr) {
        QN_ACS_WARN("AcsName, add single domain failed, no mem\n");
        return -ENOMEM;
    }
    memcpy(node->Domain, Text, n);
    node->Domain[n] = '\0';
    node->Len = static_cast<uint32_t>(n);
    node->Timeout = Timeout;
    node->OrchDomainSetId = OrchDomainSetId;
    node->OrchAppId = OrchAppId;
    _QN_AcsnDomainTransform(node->Domain, n);
    QN_ACSNAME_DOMAIN_HASH *hash = Slot->DomainBuckets;
    QN_ACSNAME_DOMAIN_BUCKET &bucket = hash->Buckets[_QN_AcsNameHashKeyCacul(node->Domain, n, hash->HashBit)];
    for (QN_ACSNAME_DOMAIN_NODE *o = bucket.Head; o != nullptr; o = o->Next) {
        if (o->Len == n && memcmp(o->Domain, node->Domain, n) == 0) {
            // A permanent domain stays permanent; a new permanent entry makes a learned one so.
            if (o->Timeout != 0)
                o->Timeout = Timeout;
            if (o->OrchDomainSetId == 0)
                __atomic_store_n(&o->OrchDomainSetId, OrchDomainSetId, __ATOMIC_RELAXED);
            if (o->OrchAppId == 0)
                __atomic_store_n(&o->OrchAppId, OrchAppId, __ATOMIC_RELAXED);
            QN_AcsNameMemFree(node);
            return 0;
        }
    }
    node->Next = bucket.Head;
    QN_RcuAssignPointer(bucket.Head, node);
    bucket.Count++;
    __atomic_store_n(&Slot->DomainNum, Slot->DomainNum + 1, __ATOMIC_RELAXED);
    return 0;
}

int _QN_AcsNameDelAcsDomainEntry_NL(QN_ACSNAME *Slot, const char *Text, size_t Len)
{
    size_t n = strnlen(Text, Len);
    QN_ACSNAME_DOMAIN_HASH *hash = Slot->DomainBuckets;
    if (n == 0 || hash == nullptr)
        return -EINVAL;
    QN_ACSNAME_DOMAIN_BUCKET &bucket = hash->Buckets[_QN_AcsNameHashKeyCacul(Text, n, hash->HashBit)];
    for (QN_ACSNAME_DOMAIN_NODE **link = &bucket.Head; *link != nullptr; link = &(*link)->Next) {
        QN_ACSNAME_DOMAIN_NODE *o = *link;
        if (o->Len == n && memcmp(o->Domain, Text, n) == 0) {
            QN_RcuAssignPointer(*link, o->Next);
            bucket.Count--;
            __atomic_store_n(&Slot->DomainNum, Slot->DomainNum - 1, __ATOMIC_RELAXED);
            _QN_AcsNameFreeDomainNode(o);
            return 0;
        }
    }
    return -EINVAL;
}

int _QN_AcsNameAddAcsIpEntryByString_NL(QN_ACSNAME *Slot, const char *Text, size_t Len, uint32_t OrchIpSetId,
                                        uint32_t OrchAppId)
{
    if (Len >= QN_ACSNAME_IP_TEXT_MAX)
        return -EINVAL;
    auto *node = static_cast<QN_ACSNAME_IP_NODE *>(QN_AcsNameMemAlloc(sizeof(QN_ACSNAME_IP_NODE)));
    if (node == nullptr) {
        QN_ACS_WARN("AcsName, add single Ip failed, no mem\n");
        return -ENOMEM;
    }
    char text[QN_ACSNAME_IP_TEXT_MAX] = {};
    memcpy(text, Text, Len);
    QN_IP_TYPE_ADDR ip{};
    uint8_t mask = 0;
    int ret = QN_AcsNameParseIpSubnet(text, Len, &ip, &mask);
    if (ret != 0) {
        QN_ACS_WARN("AcsName, Parse single IP or Subnet failed\n");
        QN_AcsNameMemFree(node);
        return ret;
    }
    ret = SetAdd(Slot->IpsetId, &ip, mask, OrchIpSetId, OrchAppId);
    if (ret != 0 && ret != -EEXIST) {
        QN_ACS_WARN("AcsName, add single IP failed, %s Error\n", text);
        QN_AcsNameMemFree(node);
        return -EPERM;
    }
    AppendIpNode(Slot, node, &ip, mask, OrchIpSetId, OrchAppId);
    return 0;
}

int _QN_AcsNameAddAcsIpEntry_NL(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask, uint32_t OrchIpSetId,
                                uint32_t OrchAppId)
{
    // The address type decides which set operation runs: a record naming neither is refused.
    if (!AddrKnown(Ip))
        return -EINVAL;
    auto *node = static_cast<QN_ACSNAME_IP_NODE *>(QN_AcsNameMemAlloc(sizeof(QN_ACSNAME_IP_NODE)));
    if (node == nullptr) {
        QN_ACS_WARN("AcsName : add single Ip failed, no mem\n");
        return -ENOMEM;
    }
    uint8_t mask = _QN_AcsNameNormMask(Ip, Mask);
    int ret = SetAdd(Slot->IpsetId, Ip, mask, OrchIpSetId, OrchAppId);
    if (ret != 0 && ret != -EEXIST) {
        char addr[64];
        QN_ACS_WARN("AcsName: add single IP failed,%s/%u\n", AddrText(Ip, addr, sizeof(addr)), mask);
        QN_AcsNameMemFree(node);
        return ret;
    }
    AppendIpNode(Slot, node, Ip, mask, OrchIpSetId, OrchAppId);
    return 0;
}

int _QN_AcsNameDelAcsIpEntryByString_NL(QN_ACSNAME *Slot, const char *Text, size_t Len)
{
    if (Len >= QN_ACSNAME_IP_TEXT_MAX)
        return -EINVAL;
    char text[QN_ACSNAME_IP_TEXT_MAX] = {};
    memcpy(text, Text, Len);
    QN_IP_TYPE_ADDR ip{};
    uint8_t mask = 0;
    int ret = QN_AcsNameParseIpSubnet(text, Len, &ip, &mask);
    if (ret != 0) {
        QN_ACS_WARN("Parse single IP or Subnet failed, %s\n", text);
        return ret;
    }
    if (SetDel(Slot->IpsetId, &ip, mask) != 0) {
        QN_ACS_WARN("AcsName, del single IP to Ipset failed, Entry %s\n", text);
        return -EFAULT;
    }
    if (!UnlinkIpNode(Slot, &ip, mask)) {
        QN_ACS_WARN("AcsName, Del AcsEntry from list error\n");
        return -EFAULT;
    }
    return 0;
}

int _QN_AcsNameDelAcsIpEntry_NL(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask)
{
    if (!AddrKnown(Ip))
        return -EINVAL;
    uint8_t mask = _QN_AcsNameNormMask(Ip, Mask);
    if (SetDel(Slot->IpsetId, Ip, mask) != 0) {
        char addr[64];
        QN_ACS_WARN("AcsName, del single IP to Ipset failed, %s/%u\n", AddrText(Ip, addr, sizeof(addr)), mask);
        return -EPERM;
    }
    UnlinkIpNode(Slot, Ip, mask);
    return 0;
}

// ---- Public operations ----

int QN_AcsNameParseIpSubnet(const char *Text, size_t Len, QN_IP_TYPE_ADDR *Ip, uint8_t *Mask)
{
    if (Text == nullptr || Ip == nullptr || Mask == nullptr || Len == 0)
        return -EINVAL;
    char *copy = static_cast<char *>(QN_AcsNameMemAlloc(Len + 1));
    if (copy == nullptr) {
        QN_ACS_ERR("no enough memory.");
        return -ENOMEM;
    }
    memcpy(copy, Text, Len);
    size_t slash = 0, quote = 0;
    for (size_t i = 1; i < Len && copy[i] != '\0'; i++) {
        if (copy[i] == '\'') {
            quote = i;
            break;
        }
        if (copy[i] == '/' && slash == 0)
            slash = i;
    }
    int ret = 0;
    uint32_t mask = 0;
    QN_IP_TYPE_ADDR ip{};
    if (quote == 0) {
        ret = -EINVAL;
    } else {
        size_t addrEnd = slash != 0 ? slash : quote;
        copy[quote] = '\0';
        if (!QN_SafeStrGetIpTypeAddr(copy + 1, static_cast<uint32_t>(addrEnd - 1), &ip))
            ret = -EFAULT;
        else if (slash != 0 && QN_SafeStrGetU32(copy + slash + 1, 0, &mask) == nullptr)
            ret = -EFAULT;
    }
    QN_AcsNameMemFree(copy);
    if (ret != 0)
        return ret;
    uint32_t full = IsV6(&ip) ? 128 : 32;
    if (mask > full)
        mask = full;
    *Mask = _QN_AcsNameNormMask(&ip, static_cast<uint8_t>(mask));
    *Ip = ip;
    char addr[64];
    QN_ACS_WARN("AcsName, Parsing ip string, get ip:%s, mask:%u\n", AddrText(&ip, addr, sizeof(addr)), *Mask);
    return 0;
}

int QN_AcsNameAddAcsEntry(uint32_t Id, const char *Text, size_t Len, uint64_t Timeout, uint32_t OrchDomainSetId,
                          uint32_t OrchAppId)
{
    if (_QN_AcsnBufCheck(Text, Len, QN_ACSNAME_DOMAIN_LEN) != 0) {
        QN_ACS_WARN("AcsName, add single entry failed, string invalid AcsNameId %d:\n", Id);
        return -EINVAL;
    }
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(Id);
    if (slot == nullptr) {
        QN_ACS_WARN("AcsName, add single entry failed, AcsNameId invalid ;             AcsNameId %u, MaxId %u\n", Id,
                    g_AcsNameTable.MaxId);
        return -EINVAL;
    }
    QN_WriteGuard guard(&slot->Lock);
    if (IsPrefixText(Text))
        return _QN_AcsNameAddAcsIpEntryByString_NL(slot, Text, Len, 0, OrchAppId);
    return _QN_AcsNameAddAcsDomainEntry_NL(slot, Text, Len, Timeout, OrchDomainSetId, OrchAppId);
}

int QN_AcsNameAddLearnedDomain(uint32_t Id, const char *Domain, size_t Len, uint64_t ExpireTime,
                               uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    if (_QN_AcsnBufCheck(Domain, Len, QN_ACSNAME_DOMAIN_LEN) != 0)
        return -EINVAL;
    size_t n = strnlen(Domain, Len);
    if (!IsLearnableHostName(Domain, n)) {
        QN_ACS_INFO("AcsName, learned name refused, not a host name of two labels, AcsNameId %u\n", Id);
        return -EINVAL;
    }
    if (IsPublicSuffix(Domain, n)) {
        QN_ACS_INFO("AcsName, learned name refused, a public suffix, AcsNameId %u\n", Id);
        return -EINVAL;
    }
    const uint64_t now = QN_GetCurrentTime();
    const uint64_t latest = QN_GetTimeAfterSecs(now, QN_ACSNAME_LEARNED_MAX_SECS);
    // 0 would make the name permanent.
    uint64_t timeout = ExpireTime == 0 || QN_TimeAfter(ExpireTime, latest) ? latest : ExpireTime;
    if (timeout == 0)
        timeout = 1;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(Id);
    if (slot == nullptr)
        return -EINVAL;
    QN_WriteGuard guard(&slot->Lock);
    return _QN_AcsNameAddAcsDomainEntry_NL(slot, Domain, n, timeout, OrchDomainSetId, OrchAppId);
}

int QN_AcsNameAddAcsEntryByName(const char *Name, size_t NameLen, const char *Text, size_t Len,
                                uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    uint32_t id = 0;
    int ret = QN_AcsNameIdGet(Name, NameLen, &id);
    if (ret != 0)
        return ret;
    return QN_AcsNameAddAcsEntry(id, Text, Len, 0, OrchDomainSetId, OrchAppId);
}

int QN_AcsNameAddAcsEntryByStruct(const QN_CONF_ACS *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    size_t nameLen = 0;
    uint32_t id = 0;
    int ret = _QN_AcsNameConfName(Conf, &nameLen);
    if (ret == 0)
        ret = QN_AcsNameIdGet(Conf->Name, nameLen, &id);
    if (ret != 0)
        return ret;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(id);
    if (slot == nullptr) {
        QN_ACS_WARN("AcsNameId %d: add single entry failed, AcsNameId invalid\n", id);
        return -EINVAL;
    }
    QN_WriteGuard guard(&slot->Lock);
    const QN_CONF_ACS_ENTRY &e = Conf->Entry;
    if (e.Type != QN_CONF_ACS_ENTRY_TYPE_DOMAIN)
        return _QN_AcsNameAddAcsIpEntry_NL(slot, &e.IpEntry.Ip, e.IpEntry.Mask, e.IpEntry.OrchIpSetId,
                                           e.IpEntry.OrchAppId);
    return _QN_AcsNameAddAcsDomainEntry_NL(slot, e.DomainEntry.Domain, QN_CONF_ACS_DOMAIN_LEN, 0,
                                           e.DomainEntry.OrchDomainSetId, e.DomainEntry.OrchAppId);
}

int QN_AcsNameBatchAddAcsEntryByStruct(const QN_CONF_ACS *Conf, size_t ConfLen)
{
    constexpr size_t kFirst = offsetof(QN_CONF_ACS, BatchEntry.Tlv);
    if (Conf == nullptr || ConfLen < kFirst)
        return -EINVAL;
    size_t nameLen = 0;
    uint32_t id = 0;
    int ret = _QN_AcsNameConfName(Conf, &nameLen);
    if (ret == 0)
        ret = QN_AcsNameIdGet(Conf->Name, nameLen, &id);
    if (ret != 0)
        return ret;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(id);
    if (slot == nullptr) {
        QN_ACS_WARN("AcsNameId %d: add single entry failed, AcsNameId invalid\n", id);
        return -EINVAL;
    }
    QN_WriteGuard guard(&slot->Lock);
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(Conf);
    size_t lenth = Conf->BatchEntry.Lenth;
    int result = 0;
    for (size_t off = 0; off < lenth;) {
        size_t at = kFirst + off;
        QN_CONF_ACS_ENTRY_BATCH_TLV tlv;
        // Lenth and Len come from the peer: the walk stops where the received payload ends.
        if (at + sizeof(tlv) > ConfLen) {
            QN_ACS_WARN("AcsName Tlv past the payload, offset:%zu, payload len:%zu.\n", at, ConfLen);
            result = -EINVAL;
            break;
        }
        memcpy(&tlv, rec + at, sizeof(tlv));
        const uint8_t *value = rec + at + sizeof(tlv);
        if (at + sizeof(tlv) + tlv.Len > ConfLen) {
            QN_ACS_WARN("AcsName Tlv past the payload, offset:%zu, tlv len:%u, payload len:%zu.\n", at, tlv.Len,
                        ConfLen);
            result = -EINVAL;
            break;
        }
        int add = 0;
        if (tlv.Type == QN_CONF_ACS_ENTRY_TYPE_DOMAIN) {
            if (tlv.Len < sizeof(QN_CONF_ACS_DOMAIN_ENTRY)) {
                QN_ACS_WARN("AcsName Tlv Len error, expect greater than or equal %zu, real:%u.\n",
                            sizeof(QN_CONF_ACS_DOMAIN_ENTRY), tlv.Len);
                result = -EINVAL;
            } else {
                QN_CONF_ACS_DOMAIN_ENTRY d;
                memcpy(&d, value, sizeof(d));
                add = _QN_AcsNameAddAcsDomainEntry_NL(slot, d.Domain, sizeof(d.Domain), 0, d.OrchDomainSetId,
                                                      d.OrchAppId);
            }
        } else if (tlv.Len < sizeof(QN_CONF_ACS_IP_ENTRY)) {
            QN_ACS_WARN("AcsName Tlv Len error, expect greater than or equal %zu, real:%u.\n",
                        sizeof(QN_CONF_ACS_IP_ENTRY), tlv.Len);
            result = -EINVAL;
        } else {
            QN_CONF_ACS_IP_ENTRY e;
            memcpy(&e, value, sizeof(e));
            add = _QN_AcsNameAddAcsIpEntry_NL(slot, &e.Ip, e.Mask, e.OrchIpSetId, e.OrchAppId);
        }
        if (add != 0 && add != -EEXIST && result == 0)
            result = add;
        off += sizeof(tlv) + tlv.Len;
    }
    return result;
}

int QN_AcsNameDelAcsEntry(uint32_t Id, const char *Text, size_t Len)
{
    if (_QN_AcsnBufCheck(Text, Len, QN_ACSNAME_DOMAIN_LEN) != 0)
        return -EINVAL;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(Id);
    if (slot == nullptr)
        return -EINVAL;
    QN_WriteGuard guard(&slot->Lock);
    if (IsPrefixText(Text))
        return _QN_AcsNameDelAcsIpEntryByString_NL(slot, Text, Len);
    return _QN_AcsNameDelAcsDomainEntry_NL(slot, Text, Len);
}

int QN_AcsNameDelAcsEntryByName(const char *Name, size_t NameLen, const char *Text, size_t Len)
{
    uint32_t id = 0;
    int ret = QN_AcsNameIdGet(Name, NameLen, &id);
    if (ret != 0)
        return ret;
    return QN_AcsNameDelAcsEntry(id, Text, Len);
}

int QN_AcsNameDelAcsEntryByStruct(const QN_CONF_ACS *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    size_t nameLen = 0;
    uint32_t id = 0;
    int ret = _QN_AcsNameConfName(Conf, &nameLen);
    if (ret == 0)
        ret = QN_AcsNameIdGet(Conf->Name, nameLen, &id);
    if (ret != 0)
        return ret;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(id);
    if (slot == nullptr)
        return -EFAULT;
    QN_WriteGuard guard(&slot->Lock);
    const QN_CONF_ACS_ENTRY &e = Conf->Entry;
    if (e.Type != QN_CONF_ACS_ENTRY_TYPE_DOMAIN)
        return _QN_AcsNameDelAcsIpEntry_NL(slot, &e.IpEntry.Ip, e.IpEntry.Mask);
    return _QN_AcsNameDelAcsDomainEntry_NL(slot, e.DomainEntry.Domain, QN_CONF_ACS_DOMAIN_LEN);
}

int QN_AcsNameConfirmIP(uint32_t Id, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask)
{
    if (Ip == nullptr || !AddrKnown(Ip))
        return -EINVAL;
    uint8_t mask = _QN_AcsNameNormMask(Ip, Mask);
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(Id);
    if (slot == nullptr)
        return -EINVAL;
    QN_ReadGuard guard(&slot->Lock);
    return _QN_AcsNameConfirmIP_NL(slot, Ip, mask);
}

int _QN_AcsNameConfirmIP_NL(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask)
{
    bool held = false;
    QN_ACSNAME_IP_NODE *n;
    QN_ListForEachEntry(n, &Slot->IpList, List)
    {
        if (n->Mask == Mask && QN_IpTypeIsEqual(&n->Ip, Ip)) {
            held = true;
            break;
        }
    }
    if (!held)
        return -ENOENT;
    size_t len = strnlen(Slot->Name, QN_ACSNAME_NAME_LEN);
    if (IsV6(Ip))
        return QN_IPSetQueryNet6ByName(Slot->Name, len, &Ip->Addr, Mask, nullptr, nullptr);
    return QN_IPSetQueryNetByName(Slot->Name, len, Ip->Addr.Ip, Mask, nullptr, nullptr);
}
