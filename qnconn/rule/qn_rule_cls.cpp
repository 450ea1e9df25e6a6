// The rule classifier: matchers by mode, the address-list position query, and the release.
// The decoder that builds classifiers is rule_match_decode.cpp.
#include "qnconn/rule/qn_rule_cls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

// Tests a packet key against one decoded match field at a time. QN_ClsMatch switches on the
// field's mode to a matcher; the address matchers draw the key's source or destination address
// through KeyAddr and go through their entries until one holds. Set matches alone write back: they
// note answers in the key's per-set bitmaps and fill the match result. The position query reuses
// the same entry tests to tell which entry holds an address and how far in it lies. Release wipes
// the match bytes and frees the block, at once or after an RCU grace period.
#define QN_LOG_PREFIX_RULE_CLS "<%s:%s:rule_cls>%s[%s:%d] "
#define QN_RULE_CLS_LOG(Level, Format, ...)                                                                            \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_RULE_CLS, Format, ##__VA_ARGS__)

namespace {

// The key's address of the attribute, as an address entry of its family; false for keys that
// carry no IP address.
bool KeyAddr(const QN_DP_KEY *Key, uint8_t Attr, QN_IP_TYPE_ADDR *Out)
{
    // Cleared before the family is known, so a false return leaves an all-zero entry and an IPv4
    // address has no leftover bytes beside it.
    memset(Out, 0, sizeof(*Out));
    // Every attribute other than the source address picks the destination, so callers make sure
    // they pass one of the two.
    const bool src = Attr == QN_KEY_ATTR_SIP;
    if (QN_DpKeyIsIpv4(Key)) {
        Out->AddrType = QN_IN_ADDR_TYPE_IPV4;
        Out->Addr.Ip = src ? Key->FlowKey.Ip.V4.SrcAddr : Key->FlowKey.Ip.V4.DstAddr;
        return true;
    }
    if (QN_DpKeyIsIpv6(Key)) {
        Out->AddrType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(&Out->Addr, src ? Key->FlowKey.Ip.V6.SrcAddr : Key->FlowKey.Ip.V6.DstAddr, 16);
        return true;
    }
    return false;
}

bool MaskEntryHolds(const QN_IP_TYPE_ADDR &Entry, uint8_t Prefix, const QN_IP_TYPE_ADDR &Addr)
{
    if (Entry.AddrType != Addr.AddrType)
        return false;
    if (Addr.AddrType == QN_IN_ADDR_TYPE_IPV4)
        return Prefix <= 32 && QN_Ipv4AddrPrefixEqual(Addr.Addr.Ip, Entry.Addr.Ip, Prefix);
    if (Addr.AddrType == QN_IN_ADDR_TYPE_IPV6)
        return Prefix <= 128 && QN_Ipv6AddrPrefixEqual(&Addr.Addr.In6, &Entry.Addr.In6, Prefix);
    return false;
}

// Both bounds belong to the range, and both must be of the address's family.
bool RangeEntryHolds(const QN_IP_TYPE_ADDR &Lo, const QN_IP_TYPE_ADDR &Hi, const QN_IP_TYPE_ADDR &Addr)
{
    if (Lo.AddrType != Addr.AddrType || Hi.AddrType != Addr.AddrType)
        return false;
    if (Addr.AddrType == QN_IN_ADDR_TYPE_IPV4) {
        const uint32_t a = ntohl(Addr.Addr.Ip), l = ntohl(Lo.Addr.Ip), h = ntohl(Hi.Addr.Ip);
        return l <= a && a <= h;
    }
    if (Addr.AddrType == QN_IN_ADDR_TYPE_IPV6)
        return QN_Ipv6AddrCmp(&Lo.Addr.In6, &Addr.Addr.In6) <= 0 && QN_Ipv6AddrCmp(&Addr.Addr.In6, &Hi.Addr.In6) <= 0;
    return false;
}

// The type must always agree; a wanted id of 0 stands for every port of that type, while an id of
// 5 takes port 5 alone.
bool PortMatches(const QN_CONF_RULE_MATCH_KEY_IFPORT &Want, uint8_t Type, uint32_t Id)
{
    return Want.Type == Type && (Want.Id == 0 || Want.Id == Id);
}

// The attribute decides the element type behind Values, so each cast here has to agree with how
// the array was filled. The values are alternatives: one hit is enough, and an empty list matches
// nothing.
int MatchExact(const QN_CLS_MATCH_EXACT *M, const QN_DP_KEY *Key)
{
    const uint16_t n = M->Num;
    switch (M->Head.KeyAttr) {
    // Compared as stored, with no byte swap, so the list and the key must hold the ether type in
    // the same order.
    case QN_KEY_ATTR_ETHTYPE: {
        const uint16_t *v = static_cast<const uint16_t *>(M->Values);
        for (uint16_t i = 0; i < n; i++)
            if (v[i] == Key->FlowKey.EthType)
                return 1;
        return 0;
    }
    // Both attributes are single bytes, so the list is a byte string that memchr can search:
    // values {6, 17} and a key protocol of 17 give a hit at the second byte.
    case QN_KEY_ATTR_PROTO:
    case QN_KEY_ATTR_DSCP: {
        const uint8_t want = M->Head.KeyAttr == QN_KEY_ATTR_PROTO ? Key->FlowKey.Proto : Key->Dscp;
        return memchr(M->Values, want, n) != nullptr ? 1 : 0;
    }
    case QN_KEY_ATTR_TRANSID: {
        const uint16_t *v = static_cast<const uint16_t *>(M->Values);
        for (uint16_t i = 0; i < n; i++)
            if (v[i] == Key->FlowKey.TransactionId)
                return 1;
        return 0;
    }
    case QN_KEY_ATTR_INPORT:
    case QN_KEY_ATTR_OUTPORT: {
        const QN_CONF_RULE_MATCH_KEY_IFPORT *v = static_cast<const QN_CONF_RULE_MATCH_KEY_IFPORT *>(M->Values);
        const bool in = M->Head.KeyAttr == QN_KEY_ATTR_INPORT;
        for (uint16_t i = 0; i < n; i++)
            if (PortMatches(v[i], in ? Key->InPortType : Key->OutPortType, in ? Key->InPortId : Key->OutPortId))
                return 1;
        return 0;
    }
    case QN_KEY_ATTR_REG:
    case QN_KEY_ATTR_INVPNID:
    case QN_KEY_ATTR_INPOLICYID: {
        const uint32_t *v = static_cast<const uint32_t *>(M->Values);
        const uint32_t have = M->Head.KeyAttr == QN_KEY_ATTR_REG       ? QN_DpKeyReg(Key)
                              : M->Head.KeyAttr == QN_KEY_ATTR_INVPNID ? Key->InVpnId
                                                                       : Key->InPolicyId[0];
        // A key whose inbound VPN id is all ones satisfies any non-empty VPN list, whatever ids it
        // names. An empty list still fails.
        if (M->Head.KeyAttr == QN_KEY_ATTR_INVPNID && have == 0xFFFFFFFFU && n > 0)
            return 1;
        for (uint16_t i = 0; i < n; i++)
            if (v[i] == have)
                return 1;
        return 0;
    }
    default:
        return 0;
    }
}

// Addrs and Prefix are parallel arrays, and the first entry that holds the address ends the
// search. A key without an IP address never matches.
int MatchMask(const QN_CLS_MATCH_MASK *M, const QN_DP_KEY *Key)
{
    QN_IP_TYPE_ADDR a;
    if ((M->Head.KeyAttr != QN_KEY_ATTR_SIP && M->Head.KeyAttr != QN_KEY_ATTR_DIP) ||
        !KeyAddr(Key, M->Head.KeyAttr, &a))
        return 0;
    for (uint16_t i = 0; i < M->Num; i++)
        if (MaskEntryHolds(M->Addrs[i], M->Prefix[i], a))
            return 1;
    return 0;
}

// Lower and Upper are parallel arrays whose element type follows the attribute: 16-bit ports, or
// address entries. The port case returns before the address casts are reached.
int MatchRange(const QN_CLS_MATCH_RANGE *M, const QN_DP_KEY *Key)
{
    const uint8_t attr = M->Head.KeyAttr;
    if (attr == QN_KEY_ATTR_SPORT || attr == QN_KEY_ATTR_DPORT) {
        const uint16_t port = attr == QN_KEY_ATTR_SPORT ? Key->FlowKey.SrcPort : Key->FlowKey.DstPort;
        const uint16_t *lo = static_cast<const uint16_t *>(M->Lower), *hi = static_cast<const uint16_t *>(M->Upper);
        // Bounds are inclusive: 1000 to 2000 takes port 2000 and not 2001, and equal bounds make a
        // single port.
        for (uint16_t i = 0; i < M->Num; i++)
            if (lo[i] <= port && port <= hi[i])
                return 1;
        return 0;
    }
    QN_IP_TYPE_ADDR a;
    // The two address attributes are 0 and 1, so this one comparison on an unsigned value keeps
    // out every other attribute.
    if (attr > QN_KEY_ATTR_DIP || !KeyAddr(Key, attr, &a))
        return 0;
    const QN_IP_TYPE_ADDR *lo = static_cast<const QN_IP_TYPE_ADDR *>(M->Lower);
    const QN_IP_TYPE_ADDR *hi = static_cast<const QN_IP_TYPE_ADDR *>(M->Upper);
    for (uint16_t i = 0; i < M->Num; i++)
        if (RangeEntryHolds(lo[i], hi[i], a))
            return 1;
    return 0;
}

// Bit 130 is bit 2 of word 2. A missing map reads as not set. The map's length is not checked
// here: the caller must keep ids beyond it away, as MatchSet does.
bool BitTest(const uint64_t *Map, uint32_t Bit)
{
    return Map != nullptr && (Map[Bit / 64] >> (Bit % 64)) & 1U;
}

// The shifted one has to be 64 bits wide, since the position within a word goes up to 63.
void BitSet(uint64_t *Map, uint32_t Bit)
{
    if (Map != nullptr)
        Map[Bit / 64] |= uint64_t{1} << (Bit % 64);
}

// The family comes from the key and not from A, so A must be the address KeyAddr drew from this
// same key. A return of 0 means the address is in the set.
int QuerySet(const QN_DP_KEY *Key, const QN_IP_TYPE_ADDR &A, uint32_t SetId, const QN_CONF_IPSET_QUERY_OPTION *Opt,
             QN_IPSET_QUERY_RESULT *Res)
{
    const int32_t id = static_cast<int32_t>(SetId);
    if (QN_DpKeyIsIpv4(Key))
        return QN_IPSetQueryIpById(id, A.Addr.Ip, Opt, Res);
    return QN_IPSetQueryIp6ById(id, &A.Addr.In6, Opt, Res);
}

// Takes one of three ways: an access name by its domain, a source address, or a destination
// address. The source side needs a plain yes or no, while the destination side also carries ids
// from the query into the result.
int MatchSet(uint8_t DnsMode, const QN_CLS_MATCH_SET *M, QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result)
{
    // A DNS query matches an access name through its domains alone: the query's destination is
    // the resolver, not the site. Not cached: the answer belongs to the name.
    if (DnsMode == 1 && M->AcsNameId != 0) {
        const QN_DP_KEY_DOMAIN_INFO *d = Key->DomainInfo;
        // Without a usable domain the field fails here; it does not fall back to the address query
        // below.
        if (d == nullptr || (d->Flags & QN_DP_KEY_DOMAIN_PRESENT) == 0)
            return 0;
        uint32_t domainSet = 0, app = 0;
        // strnlen stops at the array's end, so a name that fills the whole field without a closing
        // zero is still measured within it.
        if (QN_AcsNameSearchDomain(M->AcsNameId, d->Domain, strnlen(d->Domain, sizeof(d->Domain)), &domainSet, &app) !=
            0)
            return 0;
        if (Result != nullptr) {
            Result->AcsNameId = M->AcsNameId;
            Result->OrchDomainSetId = domainSet;
            Result->OrchAppId = app;
        }
        return 1;
    }
    QN_IP_TYPE_ADDR a;
    const uint8_t attr = M->Head.KeyAttr;
    if ((attr != QN_KEY_ATTR_SIP && attr != QN_KEY_ATTR_DIP) || !KeyAddr(Key, attr, &a))
        return 0;
    // The set-match record caches one answer per set id and side; an id beyond its bitmaps is
    // asked every time.
    QN_DP_KEY_IPSET_MATCHED *cache = Key->IpsetMatched;
    // Ids count from 0, so the id equal to the array size is already out. Dropping the local
    // pointer turns off both the bitmap reads and the writes further down.
    if (cache != nullptr && M->SetId >= QN_IPSetArrSizeGet())
        cache = nullptr;
    if (attr == QN_KEY_ATTR_SIP) {
        if (cache != nullptr && BitTest(cache->SrcIn, M->SetId))
            return 1;
        if (cache != nullptr && BitTest(cache->SrcNotIn, M->SetId))
            return 0;
        int hit = QuerySet(Key, a, M->SetId, nullptr, nullptr) == 0 ? 1 : 0;
        if (hit && Result != nullptr)
            Result->AuthSetId = M->SetId;
        // A probe key counts as a member even on a miss. This comes after the AuthSetId step, so a
        // forced hit names no set, and before the bitmap write, so the same set gives the same
        // answer later.
        if (!hit && (Key->MatchFlags & QN_DP_KEY_MF_PROBE) != 0)
            hit = 1;
        if (cache != nullptr)
            BitSet(hit ? cache->SrcIn : cache->SrcNotIn, M->SetId);
        return hit;
    }
    if (cache != nullptr && BitTest(cache->DstIn, M->SetId)) {
        if (Result != nullptr) {
            Result->OrchDomainSetId = Key->DstSetResult[0];
            Result->OrchIpsetId = Key->DstSetResult[1];
            Result->OrchAppId = Key->DstSetResult[2];
        }
        return 1;
    }
    if (cache != nullptr && BitTest(cache->DstNotIn, M->SetId))
        return 0;
    QN_CONF_IPSET_QUERY_OPTION opt = {};
    // Timeouts are ignored only when the key is being revalidated and this is the very set
    // recorded in it; both conditions are needed.
    opt.IgnoreTimeOut = (Key->RuleFlags & QN_DP_KEY_RF_REVALIDATE) != 0 && Key->SetId == M->SetId;
    QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
    // Without a result buffer the field counts as not matched. Nothing goes into the bitmaps, so
    // the next test of this set asks again.
    if (res == nullptr) {
        QN_RULE_CLS_LOG(QN_LOG_LEVEL_ERROR, "QN_IPSetQueryResultAlloc failed.");
        return 0;
    }
    const int hit = QuerySet(Key, a, M->SetId, &opt, res) == 0 ? 1 : 0;
    if (hit && Result != nullptr) {
        Result->DstIpsetId = M->SetId;
        Result->OrchDomainSetId = res->OrchDomainSetId;
        Result->OrchIpsetId = res->OrchIpSetId;
        Result->OrchAppId = res->OrchAppId;
        if (res->TtlExpired)
            Result->Flags |= QN_RULE_MATCH_F_DNS_TTL_EXPIRED;
    }
    // Recorded even when the caller passed no result. The ids are copied out of res, so this has
    // to come before res is freed.
    if (cache != nullptr) {
        BitSet(hit ? cache->DstIn : cache->DstNotIn, M->SetId);
        if (hit) {
            Key->DstSetResult[0] = res->OrchDomainSetId;
            Key->DstSetResult[1] = res->OrchIpSetId;
            Key->DstSetResult[2] = res->OrchAppId;
        }
    }
    QN_IPSetQueryResultFree(res);
    return hit;
}

// Holds when the interface lookup finds the destination address under the key's inbound VPN id.
// The attributes it fills are dropped; only its return code counts.
int MatchApi(const QN_CLS_MATCH_API *M, const QN_DP_KEY *Key)
{
    QN_IP_TYPE_ADDR a;
    if (M->Head.KeyAttr != QN_KEY_ATTR_DIP || M->ApiType != QN_CONF_RULE_MATCH_API_TYPE_INTERFACE_IP ||
        !KeyAddr(Key, QN_KEY_ATTR_DIP, &a))
        return 0;
    QN_IF_ATTR attr;
    return QN_IfGetAttrbyVpnIdAndAddr(&a, Key->InVpnId, &attr) == 0 ? 1 : 0;
}

// RCU hands back the address of the embedded head, so its offset is subtracted to reach the start
// of the classifier.
void _QN_RuleClsFreeCallback(QN_RCU_HEAD *Head)
{
    QN_RuleClsFree(reinterpret_cast<QN_RULE_CLS *>(reinterpret_cast<uint8_t *>(Head) - offsetof(QN_RULE_CLS, Rcu)));
}

} // namespace

// Size is both the number of bytes cleared and the step to the next field, so it must cover the
// whole struct of the mode. Call this before filling anything in, or the clearing wipes it.
QN_CLS_MATCH *QN_ClsMatchInit(QN_CLS_MATCH *Match, uint8_t Mode, uint8_t KeyAttr, uint32_t Size)
{
    memset(Match, 0, Size);
    Match->KeyAttr = KeyAttr;
    Match->Mode = Mode;
    Match->Size = Size;
    return Match;
}

// Each mode's struct begins with this head, which is what makes the casts valid; Mode must
// therefore tell the struct's real type.
int QN_ClsMatch(uint8_t DnsMode, QN_CLS_MATCH *Match, QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result)
{
    int hit = 0;
    switch (Match->Mode) {
    case QN_CLS_MODE_EXACT:
        hit = MatchExact(reinterpret_cast<QN_CLS_MATCH_EXACT *>(Match), Key);
        break;
    case QN_CLS_MODE_MASK:
        hit = MatchMask(reinterpret_cast<QN_CLS_MATCH_MASK *>(Match), Key);
        break;
    case QN_CLS_MODE_RANGE:
        hit = MatchRange(reinterpret_cast<QN_CLS_MATCH_RANGE *>(Match), Key);
        break;
    case QN_CLS_MODE_SET:
        hit = MatchSet(DnsMode, reinterpret_cast<QN_CLS_MATCH_SET *>(Match), Key, Result);
        break;
    case QN_CLS_MODE_API:
        hit = MatchApi(reinterpret_cast<QN_CLS_MATCH_API *>(Match), Key);
        break;
    // Returns ahead of the probe rule below, so an unknown mode gives 0 even for a policy-probe
    // key.
    default:
        return 0;
    }
    // The matcher has run even for a probe key, so a set field has still filled Result and the
    // bitmaps; only the answer is overridden.
    return (Key->MatchFlags & QN_DP_KEY_MF_POLICY_PROBE) != 0 ? 1 : hit;
}

// Compares configured ports with each other, not with a packet. An id of 0 is therefore an
// ordinary value here and equals only 0, unlike in PortMatches.
int QN_ClsMatchInPort(const QN_CLS_MATCH *Match, const QN_CONF_RULE_MATCH_KEY_IFPORT *Port)
{
    if (Match->Mode != QN_CLS_MODE_EXACT || Match->KeyAttr != QN_KEY_ATTR_INPORT)
        return 0;
    const QN_CLS_MATCH_EXACT *m = reinterpret_cast<const QN_CLS_MATCH_EXACT *>(Match);
    const QN_CONF_RULE_MATCH_KEY_IFPORT *v = static_cast<const QN_CONF_RULE_MATCH_KEY_IFPORT *>(m->Values);
    for (uint16_t i = 0; i < m->Num; i++)
        if (v[i].Type == Port->Type && v[i].Id == Port->Id)
            return 1;
    return 0;
}

int QN_ClsGetIpIndexAndOffset(const QN_CLS_MATCH *Match, const QN_IP_TYPE_ADDR *Addr, uint16_t *Index,
                              QN_INET_ADDR *Offset)
{
    const QN_IP_TYPE_ADDR *base = nullptr;
    // Declared outside the loop because base may point at it after the loop has ended.
    QN_IP_TYPE_ADDR net;
    if (Match->Mode == QN_CLS_MODE_MASK) {
        const QN_CLS_MATCH_MASK *m = reinterpret_cast<const QN_CLS_MATCH_MASK *>(Match);
        for (uint16_t i = 0; i < m->Num && base == nullptr; i++) {
            if (!MaskEntryHolds(m->Addrs[i], m->Prefix[i], *Addr))
                continue;
            net = m->Addrs[i];
            if (Addr->AddrType == QN_IN_ADDR_TYPE_IPV4)
                QN_Ipv4AddrPrefix(&net.Addr.Ip, m->Addrs[i].Addr.Ip, m->Prefix[i]);
            else
                QN_Ipv6AddrPrefix(&net.Addr.In6, &m->Addrs[i].Addr.In6, m->Prefix[i]);
            base = &net;
            *Index = i;
        }
    } else if (Match->Mode == QN_CLS_MODE_RANGE && Match->KeyAttr <= QN_KEY_ATTR_DIP) {
        const QN_CLS_MATCH_RANGE *m = reinterpret_cast<const QN_CLS_MATCH_RANGE *>(Match);
        const QN_IP_TYPE_ADDR *lo = static_cast<const QN_IP_TYPE_ADDR *>(m->Lower);
        const QN_IP_TYPE_ADDR *hi = static_cast<const QN_IP_TYPE_ADDR *>(m->Upper);
        for (uint16_t i = 0; i < m->Num && base == nullptr; i++)
            if (RangeEntryHolds(lo[i], hi[i], *Addr)) {
                base = &lo[i];
                *Index = i;
            }
    } else {
        return -EINVAL;
    }
    if (base == nullptr)
        return -ENOENT;
    memset(Offset, 0, sizeof(*Offset));
    // Subtraction needs host order; the difference goes back to network order like any other
    // address.
    if (Addr->AddrType == QN_IN_ADDR_TYPE_IPV4)
        Offset->Ip = htonl(ntohl(Addr->Addr.Ip) - ntohl(base->Addr.Ip));
    else
        QN_Ipv6AddrSubtract(&Offset->In6, &Addr->Addr.In6, &base->Addr.In6);
    return 0;
}

// Frees at once, so no reader may still hold the classifier; a published one goes through
// QN_RuleClsFree_RCU.
void QN_RuleClsFree(QN_RULE_CLS *Cls)
{
    if (Cls == nullptr)
        return;
    // The value arrays live in the classifier's own block.
    memset(Cls->Match, 0, Cls->Len);
    // Cleared only now, because the wipe above takes its length from it.
    Cls->Len = 0;
    QN_RuleMemFree(Cls);
}

// The caller must have unpublished the pointer first: the grace period covers only readers that
// fetched it before. A null classifier queues nothing.
void QN_RuleClsFree_RCU(QN_RULE_CLS *Cls)
{
    if (Cls != nullptr)
        QN_CallRcu(&Cls->Rcu, _QN_RuleClsFreeCallback);
}
