// Decoding of a rule record's match part into a classifier. Set names are resolved now, so a
// rule naming a set the datapath lacks is refused when it is configured. Every count is read
// as at most its array's bound, and each value is normalised: IPv4 addresses and ether types to
// network order, prefixes to their network address, reversed ranges put in order.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

// Builds a classifier in two passes over the key attributes. The first picks a mode and count for
// each attribute and does the name lookups; the second fills a single zeroed block sized from that
// plan. The block holds the header, then the field records, then the value arrays those records
// point into. FieldSize and ArraysSize measure what the second pass consumes, so a new mode or
// value width must be changed in both places. Whatever can fail comes before the filling starts,
// so no half-built block has to be undone.
#define QN_LOG_PREFIX_RULE_CLS "<%s:%s:rule_cls>%s[%s:%d] "
#define QN_RULE_CLS_LOG(Level, Format, ...)                                                                            \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_RULE_CLS, Format, ##__VA_ARGS__)

namespace {

// What the first pass decided for one key attribute. Mode NONE means the attribute gets no field
// in the classifier. The member order matters, since the VPN and policy plans are set by position.
struct Plan {
    uint8_t Mode = QN_CLS_MODE_NONE;
    uint16_t Num = 0;
    uint32_t SetId = 0;
    uint16_t AcsNameId = 0;
};

constexpr uint32_t Align8(uint32_t N)
{
    // Rounds up to a multiple of 8: 0 stays 0, 6 becomes 8, 16 stays 16 and 17 becomes 24.
    return (N + 7U) & ~7U;
}

// An excess count is not an error: the entries past the bound are ignored with a warning. With a
// bound of 16, for instance, a count of 20 gives 16. The fill functions index the record's arrays
// by this result, so the cap is what keeps their reads inside.
uint16_t Clamp(const char *List, uint32_t Given, uint32_t Bound)
{
    if (Given <= Bound)
        return static_cast<uint16_t>(Given);
    QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match decode warning (%s count %u is more than %u): using %u.", List,
                    Given, Bound, Bound);
    return static_cast<uint16_t>(Bound);
}

// A set name is its text up to the first NUL or the end of its 64 bytes.
size_t NameLen(const char *Name)
{
    const void *nul = memchr(Name, 0, QN_CONF_RULE_NAME_LEN);
    return nul == nullptr ? QN_CONF_RULE_NAME_LEN : static_cast<size_t>(static_cast<const char *>(nul) - Name);
}

// Size of one field record by mode, 0 for no field. It is summed for the allocation and also given
// to QN_ClsMatchInit as the record's size; the rounding keeps the record after it 8-byte aligned.
uint32_t FieldSize(uint8_t Mode)
{
    switch (Mode) {
    case QN_CLS_MODE_EXACT:
        return Align8(sizeof(QN_CLS_MATCH_EXACT));
    case QN_CLS_MODE_MASK:
        return Align8(sizeof(QN_CLS_MATCH_MASK));
    case QN_CLS_MODE_RANGE:
        return Align8(sizeof(QN_CLS_MATCH_RANGE));
    case QN_CLS_MODE_SET:
        return Align8(sizeof(QN_CLS_MATCH_SET));
    case QN_CLS_MODE_API:
        return Align8(sizeof(QN_CLS_MATCH_API));
    default:
        return 0;
    }
}

// Width of one value in an EXACT array. It must agree with the element type FillExact writes for
// the same attribute, or values would overlap or overrun their array. The default of 4 covers the
// register, VPN id and policy id.
uint32_t ExactValueSize(uint8_t Attr)
{
    switch (Attr) {
    case QN_KEY_ATTR_PROTO:
    case QN_KEY_ATTR_DSCP:
        return 1;
    case QN_KEY_ATTR_ETHTYPE:
    case QN_KEY_ATTR_TRANSID:
        return 2;
    case QN_KEY_ATTR_INPORT:
    case QN_KEY_ATTR_OUTPORT:
        return sizeof(QN_CONF_RULE_MATCH_KEY_IFPORT);
    default:
        return 4;
    }
}

// Bytes of value arrays a field of the plan needs.
uint32_t ArraysSize(uint8_t Attr, const Plan &P)
{
    // Each array is rounded by itself, just as take() hands it out later; rounding only the total
    // could come out too small. Three ether types need 6 bytes and get 8.
    switch (P.Mode) {
    case QN_CLS_MODE_EXACT:
        return Align8(P.Num * ExactValueSize(Attr));
    case QN_CLS_MODE_MASK:
        // Addresses and prefix lengths are two separate arrays, so three masks need three
        // addresses, rounded, plus 8 bytes for the 3 prefix bytes.
        return Align8(P.Num * sizeof(QN_IP_TYPE_ADDR)) + Align8(P.Num);
    case QN_CLS_MODE_RANGE:
        // Lower and upper bounds are two arrays of equal size: three port ranges take 2 x 8 = 16
        // bytes. The comparison relies on source and destination address being the lowest-numbered
        // range attributes; the others hold 16-bit ports.
        return 2 * Align8(P.Num * (Attr <= QN_KEY_ATTR_DIP ? sizeof(QN_IP_TYPE_ADDR) : sizeof(uint16_t)));
    default:
        return 0;
    }
}

void FillMask(QN_CLS_MATCH_MASK *M, const QN_CONF_IP_MASK *Src)
{
    for (uint16_t i = 0; i < M->Num; i++) {
        QN_IP_TYPE_ADDR &a = M->Addrs[i];
        const QN_CONF_IP_MASK &s = Src[i];
        // The mask length is checked against the address family, so an IPv4 entry with mask 40
        // goes to the invalid branch. The rule as a whole is still accepted.
        if (s.IpType == 0 && s.Mask <= 32) {
            a.AddrType = QN_IN_ADDR_TYPE_IPV4;
            QN_Ipv4AddrPrefix(&a.Addr.Ip, htonl(s.Ip), s.Mask);
        } else if (s.IpType == 1 && s.Mask <= 128) {
            a.AddrType = QN_IN_ADDR_TYPE_IPV6;
            QN_Ipv6AddrPrefix(&a.Addr.In6, &s.Ip6, s.Mask);
        } else {
            // Kept in place so positions still line up with the record; matches nothing.
            a.AddrType = QN_IN_ADDR_TYPE_INVALID;
            // Prefix[i] keeps the 0 of the zeroed block, the same value a mask of 0 would have;
            // only the INVALID type tells the two apart.
            continue;
        }
        M->Prefix[i] = s.Mask;
    }
}

// Puts each range in order without a warning, unlike the port ranges. Both ends get the same
// address type, taken from the one IpType of the record.
void FillAddrRange(QN_CLS_MATCH_RANGE *M, const QN_CONF_IP_RANGE *Src)
{
    QN_IP_TYPE_ADDR *lo = static_cast<QN_IP_TYPE_ADDR *>(M->Lower), *hi = static_cast<QN_IP_TYPE_ADDR *>(M->Upper);
    for (uint16_t i = 0; i < M->Num; i++) {
        const QN_CONF_IP_RANGE &s = Src[i];
        if (s.IpType == 0) {
            uint32_t l = s.LowerIp.Ip, u = s.UpperIp.Ip;
            if (u < l)
                std::swap(l, u);
            lo[i].AddrType = hi[i].AddrType = QN_IN_ADDR_TYPE_IPV4;
            lo[i].Addr.Ip = htonl(l);
            hi[i].Addr.Ip = htonl(u);
        } else if (s.IpType == 1) {
            // IPv6 addresses are not converted, so only the choice of which end goes where depends
            // on the comparison.
            const bool rev = QN_Ipv6AddrCmp(&s.UpperIp.In6, &s.LowerIp.In6) < 0;
            lo[i].AddrType = hi[i].AddrType = QN_IN_ADDR_TYPE_IPV6;
            lo[i].Addr = rev ? s.UpperIp : s.LowerIp;
            hi[i].Addr = rev ? s.LowerIp : s.UpperIp;
        } else {
            // An unknown type keeps its slot, as in FillMask, so the other ranges keep their
            // positions.
            lo[i].AddrType = hi[i].AddrType = QN_IN_ADDR_TYPE_INVALID;
        }
    }
}

void FillPortRange(QN_CLS_MATCH_RANGE *M, const QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *Src)
{
    uint16_t *lo = static_cast<uint16_t *>(M->Lower), *hi = static_cast<uint16_t *>(M->Upper);
    for (uint16_t i = 0; i < M->Num; i++) {
        uint16_t l = Src[i].LowerPort, u = Src[i].UpperPort;
        // A reversed range is repaired rather than refused: 9000 - 8000 is logged as given and
        // stored as 8000 - 9000. Equal ports are left alone and make a range of one port.
        if (u < l) {
            if (M->Head.KeyAttr == QN_KEY_ATTR_SPORT)
                QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match decode warning (invalid source port range): %u - %u.", l,
                                u);
            else
                QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN,
                                "Rule match decode warning (invalid destination port range): %u - %u.", l, u);
            std::swap(l, u);
        }
        // Ports stay in the byte order of the record, with no htons, unlike the ether types in
        // FillExact.
        lo[i] = l;
        hi[i] = u;
    }
}

// Copies the values of one attribute into its array. Num has already been capped by Clamp, or is 1
// for the VPN and policy ids, and the array was sized by ExactValueSize.
void FillExact(QN_CLS_MATCH_EXACT *M, const QN_CONF_RULE_MATCH *R)
{
    const uint16_t n = M->Num;
    switch (M->Head.KeyAttr) {
    case QN_KEY_ATTR_ETHTYPE: {
        uint16_t *v = static_cast<uint16_t *>(M->Values);
        // Ether types are the one list converted here; the other cases copy their values in the
        // byte order they came in.
        for (uint16_t i = 0; i < n; i++)
            v[i] = htons(R->EthType[i]);
        break;
    }
    case QN_KEY_ATTR_PROTO:
        memcpy(M->Values, R->Proto, n);
        break;
    case QN_KEY_ATTR_DSCP:
        memcpy(M->Values, R->Dscp, n);
        break;
    case QN_KEY_ATTR_TRANSID:
        memcpy(M->Values, R->TransId, n * sizeof(uint16_t));
        break;
    case QN_KEY_ATTR_INPORT:
        memcpy(M->Values, R->InPort, n * sizeof(QN_CONF_RULE_MATCH_KEY_IFPORT));
        break;
    case QN_KEY_ATTR_OUTPORT:
        memcpy(M->Values, R->OutPort, n * sizeof(QN_CONF_RULE_MATCH_KEY_IFPORT));
        break;
    case QN_KEY_ATTR_REG:
        memcpy(M->Values, R->Reg, n * sizeof(uint32_t));
        break;
    case QN_KEY_ATTR_INVPNID:
        *static_cast<uint32_t *>(M->Values) = R->InVpnId;
        break;
    case QN_KEY_ATTR_INPOLICYID:
        *static_cast<uint32_t *>(M->Values) = R->InPolicyId;
        break;
    default:
        break;
    }
}

// Writes *Id only on success. The name may fill its whole field without a closing NUL, so the
// length goes along to the lookup and to the log.
int ResolveSet(const char *Name, bool Src, uint32_t *Id)
{
    const size_t len = NameLen(Name);
    int32_t id = -1;
    const int rc = QN_IPSetGetIdByName(Name, len, &id);
    if (rc < 0 || id < 0) {
        // A lookup that reports success but leaves a negative id is turned into -ENOENT, so the
        // caller has a single test to make.
        const int err = rc < 0 ? rc : -ENOENT;
        if (Src)
            QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN,
                            "Rule match decode failed (invalid source ipset): err=%d, srcipsetname=%.*s.", err,
                            static_cast<int>(len), Name);
        else
            QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN,
                            "Rule match decode failed (invalid destination ipset): err=%d, dstipsetname=%.*s.", err,
                            static_cast<int>(len), Name);
        return err;
    }
    *Id = static_cast<uint32_t>(id);
    return 0;
}

} // namespace

// Returns 0 with the new classifier in *Cls, or a negative error with *Cls null. The block is
// charged to the rule memory module, so it has to be released against that same module id.
int QN_RuleMatchDecode(const QN_CONF_RULE_MATCH *Match, QN_RULE_CLS **Cls)
{
    *Cls = nullptr;
    // Indexed by key attribute and starting as all NONE, so attributes that nothing below touches
    // take no space.
    Plan plan[QN_KEY_ATTR_NUM];
    const uint8_t flags = Match->Flags;

    // Listed addresses win over a set: with SrcIpNum above 0 the IPSET flag is not looked at, so
    // the set name is neither resolved nor able to fail the rule.
    if (Match->SrcIpNum > 0) {
        plan[QN_KEY_ATTR_SIP].Mode = (flags & QN_CONF_RULE_MATCH_SRC_IP_RANGE) ? QN_CLS_MODE_RANGE : QN_CLS_MODE_MASK;
        plan[QN_KEY_ATTR_SIP].Num = Clamp("source address", Match->SrcIpNum, QN_CONF_RULE_LIST_MAX);
    } else if (flags & QN_CONF_RULE_MATCH_SRC_IPSET) {
        int rc = ResolveSet(Match->Src.IpSetName, true, &plan[QN_KEY_ATTR_SIP].SetId);
        if (rc < 0)
            return rc;
        plan[QN_KEY_ATTR_SIP].Mode = QN_CLS_MODE_SET;
    }

    // The destination has four forms, tried in a fixed order: address list, set, access name, API.
    // The first that applies is used and flags for the later ones are ignored.
    if (Match->DstIpNum > 0) {
        plan[QN_KEY_ATTR_DIP].Mode = (flags & QN_CONF_RULE_MATCH_DST_IP_RANGE) ? QN_CLS_MODE_RANGE : QN_CLS_MODE_MASK;
        plan[QN_KEY_ATTR_DIP].Num = Clamp("destination address", Match->DstIpNum, QN_CONF_RULE_LIST_MAX);
    } else if (flags & QN_CONF_RULE_MATCH_DST_IPSET) {
        int rc = ResolveSet(Match->Dst.IpSetName, false, &plan[QN_KEY_ATTR_DIP].SetId);
        if (rc < 0)
            return rc;
        plan[QN_KEY_ATTR_DIP].Mode = QN_CLS_MODE_SET;
    } else if (flags & QN_CONF_RULE_MATCH_ACS_NAME) {
        // The access name's set answers for addresses; its domains answer for DNS queries.
        const size_t len = NameLen(Match->AcsName);
        uint32_t acs = 0, set = 0;
        int rc = QN_AcsNameIdGet(Match->AcsName, len, &acs);
        if (rc < 0) {
            QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match decode failed (invalid access name): err=%d, acsname=%.*s.",
                            rc, static_cast<int>(len), Match->AcsName);
            return rc;
        }
        // Ids outside 1 to 256 are refused, which leaves 0 free to mean that no access name is
        // attached and lets the id fit the 16-bit plan member.
        if (acs == 0 || acs > 256) {
            QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN,
                            "Rule match decode failed (invalid access name id): acsnameid=%u, acsname=%.*s.", acs,
                            static_cast<int>(len), Match->AcsName);
            return -EINVAL;
        }
        rc = QN_AcsNameGetIpsetId(acs, &set);
        if (rc < 0) {
            QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN,
                            "Rule match decode failed (invalid ipset for access name): err=%d, acsnameid=%u, "
                            "acsname=%.*s.",
                            rc, acs, static_cast<int>(len), Match->AcsName);
            return rc;
        }
        // An access name becomes an ordinary set field that also carries the name's id; a
        // destination given as a plain set leaves AcsNameId at 0.
        plan[QN_KEY_ATTR_DIP].Mode = QN_CLS_MODE_SET;
        plan[QN_KEY_ATTR_DIP].SetId = set;
        plan[QN_KEY_ATTR_DIP].AcsNameId = static_cast<uint16_t>(acs);
    } else if (flags & QN_CONF_RULE_MATCH_DST_IP_API) {
        // No lookup is needed, so this form cannot fail; the API type itself is read from the
        // record in the second pass.
        plan[QN_KEY_ATTR_DIP].Mode = QN_CLS_MODE_API;
    }

    struct ListRow {
        uint8_t Attr;
        uint8_t Mode;
        const char *Name;
        uint32_t Given;
        uint32_t Bound;
    };
    // Lists that differ only in attribute, mode and bound share one loop. Every attribute appears
    // once, since a second row for it would overwrite the first.
    const ListRow rows[] = {
        {QN_KEY_ATTR_SPORT, QN_CLS_MODE_RANGE, "source port", Match->SrcPortNum, QN_CONF_RULE_PORT_MAX},
        {QN_KEY_ATTR_DPORT, QN_CLS_MODE_RANGE, "destination port", Match->DstPortNum, QN_CONF_RULE_PORT_MAX},
        {QN_KEY_ATTR_ETHTYPE, QN_CLS_MODE_EXACT, "ether type", Match->EthTypeNum, QN_CONF_RULE_LIST_MAX},
        {QN_KEY_ATTR_PROTO, QN_CLS_MODE_EXACT, "protocol", Match->ProtoNum, QN_CONF_RULE_LIST_MAX},
        {QN_KEY_ATTR_TRANSID, QN_CLS_MODE_EXACT, "transaction id", Match->TransIdNum, QN_CONF_RULE_LIST_MAX},
        {QN_KEY_ATTR_DSCP, QN_CLS_MODE_EXACT, "dscp", Match->DscpNum, QN_CONF_RULE_LIST_MAX},
        {QN_KEY_ATTR_INPORT, QN_CLS_MODE_EXACT, "in-port", Match->InPortNum, QN_CONF_RULE_LIST_MAX},
        {QN_KEY_ATTR_OUTPORT, QN_CLS_MODE_EXACT, "out-port", Match->OutPortNum, QN_CONF_RULE_LIST_MAX},
        {QN_KEY_ATTR_REG, QN_CLS_MODE_EXACT, "register", Match->RegNum, QN_CONF_RULE_LIST_MAX},
    };
    // An empty list leaves the mode at NONE, so the attribute is left out rather than given a
    // field with no values.
    for (const ListRow &r : rows)
        if (r.Given > 0) {
            plan[r.Attr].Mode = r.Mode;
            plan[r.Attr].Num = Clamp(r.Name, r.Given, r.Bound);
        }
    // Presence comes from the flag and not from the value, so a VPN id of 0 can be matched too.
    // The 1 is the value count.
    if (flags & QN_CONF_RULE_MATCH_IN_VPN)
        plan[QN_KEY_ATTR_INVPNID] = {QN_CLS_MODE_EXACT, 1, 0};
    if (flags & QN_CONF_RULE_MATCH_IN_POLICY)
        plan[QN_KEY_ATTR_INPOLICYID] = {QN_CLS_MODE_EXACT, 1, 0};

    uint32_t fieldsLen = 0, arraysLen = 0;
    for (uint8_t a = 0; a < QN_KEY_ATTR_NUM; a++) {
        // The same helpers drive the second pass, so these two sums are exactly what it will use
        // up.
        fieldsLen += FieldSize(plan[a].Mode);
        arraysLen += ArraysSize(a, plan[a]);
    }
    // The zeroing matters: FillMask leaves the prefix of an invalid entry untouched and counts on
    // it being 0.
    QN_RULE_CLS *cls = static_cast<QN_RULE_CLS *>(
        QN_MemZeroAlloc_NoTrace(QN_GetRuleMemModId(), sizeof(QN_RULE_CLS) + fieldsLen + arraysLen, 0));
    if (cls == nullptr) {
        QN_RULE_CLS_LOG(QN_LOG_LEVEL_WARN, "Rule match decode failed (no memory for rule classifier).");
        return -ENOMEM;
    }
    // Len covers the field records only. Code that walks the fields by Len stops before the value
    // arrays, which are reached through the pointers in the records.
    cls->Len = fieldsLen;
    uint8_t *field = cls->Match;
    // The arrays begin right behind the last field; fieldsLen is a sum of multiples of 8, so it
    // adds no misalignment.
    uint8_t *arrays = cls->Match + fieldsLen;
    // Hands out the next piece of the array area. There is no bounds check: each call must match a
    // term of ArraysSize for the same attribute and mode.
    auto take = [&arrays](uint32_t Bytes) {
        void *p = arrays;
        arrays += Align8(Bytes);
        return p;
    };
    // Fields are laid down in ascending attribute order, whatever order the first pass set them
    // in.
    for (uint8_t a = 0; a < QN_KEY_ATTR_NUM; a++) {
        const Plan &p = plan[a];
        if (p.Mode == QN_CLS_MODE_NONE)
            continue;
        QN_CLS_MATCH *m = QN_ClsMatchInit(reinterpret_cast<QN_CLS_MATCH *>(field), p.Mode, a, FieldSize(p.Mode));
        // Moves on by the size stored in the record, which is the FieldSize value already counted
        // in fieldsLen.
        field += m->Size;
        // For anything but the source address this refers to Dst, but only the mask and
        // address-range cases read it, and those modes on addresses occur just for source and
        // destination.
        const QN_CONF_RULE_MATCH_ADDR &addr = a == QN_KEY_ATTR_SIP ? Match->Src : Match->Dst;
        switch (p.Mode) {
        case QN_CLS_MODE_EXACT: {
            QN_CLS_MATCH_EXACT *e = reinterpret_cast<QN_CLS_MATCH_EXACT *>(m);
            e->Num = p.Num;
            // Space is taken before the fill, because FillExact writes through Values and picks
            // the element type from the attribute in the record's head.
            e->Values = take(p.Num * ExactValueSize(a));
            FillExact(e, Match);
            break;
        }
        case QN_CLS_MODE_MASK: {
            QN_CLS_MATCH_MASK *k = reinterpret_cast<QN_CLS_MATCH_MASK *>(m);
            k->Num = p.Num;
            k->Addrs = static_cast<QN_IP_TYPE_ADDR *>(take(p.Num * sizeof(QN_IP_TYPE_ADDR)));
            k->Prefix = static_cast<uint8_t *>(take(p.Num));
            FillMask(k, addr.Ip);
            break;
        }
        case QN_CLS_MODE_RANGE: {
            QN_CLS_MATCH_RANGE *r = reinterpret_cast<QN_CLS_MATCH_RANGE *>(m);
            r->Num = p.Num;
            // The same test as in ArraysSize; the two must change together.
            const uint32_t each = a <= QN_KEY_ATTR_DIP ? sizeof(QN_IP_TYPE_ADDR) : sizeof(uint16_t);
            r->Lower = take(p.Num * each);
            r->Upper = take(p.Num * each);
            if (a <= QN_KEY_ATTR_DIP)
                FillAddrRange(r, addr.IpRange);
            else
                FillPortRange(r, a == QN_KEY_ATTR_SPORT ? Match->SrcPort : Match->DstPort);
            break;
        }
        case QN_CLS_MODE_SET:
            reinterpret_cast<QN_CLS_MATCH_SET *>(m)->SetId = p.SetId;
            reinterpret_cast<QN_CLS_MATCH_SET *>(m)->AcsNameId = p.AcsNameId;
            break;
        case QN_CLS_MODE_API:
            // The type is read from Dst alone, since the first pass gives this mode only to the
            // destination.
            reinterpret_cast<QN_CLS_MATCH_API *>(m)->ApiType = Match->Dst.IpApiType;
            break;
        default:
            break;
        }
    }
    *Cls = cls;
    return 0;
}
