/*
 * Turns the controller's SNAT and DNAT items into datapath rule records and installs or deletes
 * them, and builds the agent's own NAT rules for HA and the default proxy. A controller item
 * passes from the method dispatch to an add function, which allocates a blank rule, converts base,
 * match and action in that order, and sends the result. The agent's own rules skip the conversion
 * and are filled in directly, with the zone left at 0. The converters OR flags into the record and
 * leave absent fields alone, so they depend on a zeroed rule. The NAT ALG switches take a separate
 * path, as datapath global arguments.
 */
#include "cpe-agent/src/modules/policy/quiltnetAgentNat.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPbToConfRule.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_rule.h"

namespace {

// Adds, edits and deletes for this rule id report success without reaching the datapath, for SNAT
// and DNAT alike.
constexpr uint32_t kControllerReservedId = 2;

// Owns one heap-allocated rule for the length of a call, so every early return frees it. Copying
// is deleted because two owners would delete the same pointer.
struct RuleBuf {
    // The parentheses value-initialise the record, which gives the converters the zeroes they rely
    // on. A failed allocation yields null instead of an exception, so each user tests Rule before
    // touching it.
    QN_CONF_RULE *Rule = new (std::nothrow) QN_CONF_RULE();
    ~RuleBuf() { delete Rule; }
    RuleBuf() = default;
    RuleBuf(const RuleBuf &) = delete;
    RuleBuf &operator=(const RuleBuf &) = delete;
};

// One direction's port list of a NAT match: an empty list is one port of the type with id 0.
// -22 for a list without data, -75 for more ids than the record holds; the caller logs.
QN_ERR_T PortIds(uint32_t Type, const uint32_t *Ids, size_t Num, QN_CONF_RULE_MATCH_KEY_IFPORT *Ports, uint8_t *PortNum)
{
    // Both refusals come before the first write, so a failed call leaves the ports and their count
    // as they were.
    if (Num > 0 && Ids == nullptr)
        return -EINVAL;
    if (Num > QN_CONF_RULE_LIST_MAX)
        return -EOVERFLOW;
    if (Num == 0) {
        Ports[0].Type = static_cast<uint8_t>(Type);
        Ports[0].Id = 0;
        *PortNum = 1;
        return 0;
    }
    // Type 1 with ids 3 and 7 becomes the entries (1,3) and (1,7) and a count of 2.
    for (size_t i = 0; i < Num; i++) {
        Ports[i].Type = static_cast<uint8_t>(Type);
        Ports[i].Id = Ids[i];
    }
    *PortNum = static_cast<uint8_t>(Num);
    return 0;
}

// Writes slot 0 and sets the count to 1. It cannot fail, which is why callers drop the result; a
// list converted later starts at slot 0 again and replaces this address.
QN_ERR_T NatSingle4(QN_CONF_RULE_ACTION_NAT *Nat, uint32_t Ip)
{
    Nat->Ip[0] = Ip;
    Nat->IpType = 0;
    Nat->IpNum = 1;
    return 0;
}

// Converts into a local first, so a malformed address leaves the NAT record unchanged. IpType 1
// marks the addresses as IPv6, 0 as IPv4.
QN_ERR_T NatSingle6(QN_CONF_RULE_ACTION_NAT *Nat, const ProtobufCBinaryData *B)
{
    QN_IN6_ADDR a;
    memset(&a, 0, sizeof(a));
    QN_ERR_T rc = QN_GetIpv6AddrFromIpv6Pb(B, &a);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }
    Nat->Ip6[0] = a;
    Nat->IpType = 1;
    Nat->IpNum = 1;
    return 0;
}

// A list that gives no address at all leaves the rule without one, which the datapath reads as
// "the leaving interface's address" (SNAT) or as no translation of the address (DNAT): such a list
// refuses the rule instead.
QN_ERR_T NoneTaken(uint8_t Taken)
{
    if (Taken != 0)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "no element of the nat address list fits its address mode\n");
    return -EINVAL;
}

// The version-2 address lists, read by the address mode in force. Lists longer than the record
// holds are refused before any entry is written.
QN_ERR_T NatListV2(QN_CONF_RULE_ACTION_NAT *Nat, IpType *const *V4, size_t N4, Ipv6Type *const *V6, size_t N6)
{
    // A non-empty IPv4 list wins and the IPv6 list is then not read, so the IPv6 length matters
    // only when N4 is 0: one IPv4 entry beside a huge IPv6 list passes.
    if (N4 > QN_CONF_RULE_LIST_MAX || (N4 == 0 && N6 > QN_CONF_RULE_LIST_MAX)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nat address num (%zu) is over dpconf its num(%d)\n", N4 != 0 ? N4 : N6,
                     QN_CONF_RULE_LIST_MAX);
        return -EOVERFLOW;
    }
    // Counts the entries written, not the entries read, so skipped elements leave no holes in the
    // record.
    uint8_t n = 0;
    if (N4 > 0) {
        for (size_t i = 0; i < N4; i++) {
            // An IPv4 element that is null or lacks the form the mode asks for is skipped, not
            // refused. In single mode, three elements of which the middle one has no ip give two
            // addresses, packed into slots 0 and 1.
            const IpType *e = V4[i];
            if (e == nullptr)
                continue;
            if (Nat->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
                if (e->cidr == nullptr)
                    continue;
                // Cut to the record's byte, a prefix of 280 would read as /24.
                if (e->cidr->mask > 32) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nat address mask %u is over 32\n", e->cidr->mask);
                    return -EINVAL;
                }
                Nat->IpMask[n].Ip = e->cidr->ip;
                Nat->IpMask[n].IpType = 0;
                Nat->IpMask[n].Mask = static_cast<uint8_t>(e->cidr->mask);
                n++;
            } else if (Nat->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_RANGE) {
                if (e->iprange == nullptr)
                    continue;
                uint32_t lo = 0, hi = 0;
                // A range that cannot be converted refuses the list at once; the type and count
                // below are then not updated for the entries already written.
                QN_ERR_T rc = QN_IpTypes2Range(e, &lo, &hi);
                if (rc != 0)
                    return rc;
                Nat->IpRange[n].IpType = 0;
                Nat->IpRange[n].LowerIp.Ip = lo;
                Nat->IpRange[n].UpperIp.Ip = hi;
                n++;
            } else {
                if (!e->has_ip)
                    continue;
                Nat->Ip[n++] = e->ip;
            }
        }
        Nat->IpType = 0;
        Nat->IpNum = n;
        return NoneTaken(n);
    }
    // Holds the first error met. The IPv6 loop does not stop at a bad element, so each further bad
    // one is logged too before the list is refused.
    QN_ERR_T ret = 0;
    for (size_t i = 0; i < N6; i++) {
        const Ipv6Type *e = V6[i];
        if (e == nullptr)
            continue;
        QN_ERR_T rc;
        if (Nat->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_MASK) {
            QN_IN6_ADDR a;
            memset(&a, 0, sizeof(a));
            uint8_t mask = 0;
            // Unlike in the IPv4 loop, an element without the form the mode asks for is an error
            // here; only a null element is passed over.
            rc = e->ipv6cidr != nullptr ? QN_GetIpv6AddrAndMaskFromIpv6CidrPb(e->ipv6cidr, &a, &mask) : -EINVAL;
            // The converter takes any prefix that fits a byte: one beyond 128 is as bad as one
            // that does not fit.
            if (rc == 0 && mask > 128)
                rc = -EINVAL;
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ipv6 mask from ipv6 protobuf failed(%d:%s)\n", -rc, strerror(-rc));
            } else {
                Nat->IpMask[n].Ip6 = a;
                Nat->IpMask[n].IpType = 1;
                Nat->IpMask[n].Mask = mask;
                n++;
            }
        } else if (Nat->NatIpMode == QN_CONF_RULE_NAT_IP_MODE_RANGE) {
            QN_IN6_ADDR lo, hi;
            memset(&lo, 0, sizeof(lo));
            memset(&hi, 0, sizeof(hi));
            rc = QN_GetIpv6RangeByIpv6Type(e, &lo, &hi);
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ipv6 range from ipv6 protobuf failed(%d:%s)\n", -rc,
                             strerror(-rc));
            } else {
                Nat->IpRange[n].IpType = 1;
                Nat->IpRange[n].LowerIp.In6 = lo;
                Nat->IpRange[n].UpperIp.In6 = hi;
                n++;
            }
        } else {
            QN_IN6_ADDR a;
            memset(&a, 0, sizeof(a));
            // A missing address is turned into -EINVAL so that it takes the same path as a
            // malformed one.
            rc = e->has_ipv6 ? QN_GetIpv6AddrFromIpv6Pb(&e->ipv6, &a) : -EINVAL;
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -rc, strerror(-rc));
            } else {
                Nat->Ip6[n++] = a;
            }
        }
        // A bad element refuses the list wherever it stands, not only as the last one.
        if (ret == 0)
            ret = rc;
    }
    Nat->IpType = 1;
    Nat->IpNum = n;
    // With nothing stored the answer is -EINVAL, whatever error the elements gave, and that covers
    // a list of nulls where ret is still 0. With some stored, the first element error decides: one
    // good and one bad address still refuse the rule.
    return n == 0 ? NoneTaken(n) : ret;
}

// Common last step for controller rules. The final FALSE sets them apart from the agent's own
// rules, which pass TRUE in the same place.
QN_ERR_T SendNatRule(QN_CONF_RULE *Rule, uint8_t Table, uint16_t Op)
{
    Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    Rule->Table = Table;
    // Zone 0 is where the agent's own rules go, so a controller rule without a zone is moved to 1.
    // The delete paths replace 0 with their REMOTE zone constant; the two defaults have to agree,
    // or a rule added without a zone cannot be deleted without one.
    if (Rule->Zone == 0)
        Rule->Zone = 1;
    QN_ERR_T ret = QN_RtcRuleConfAdd(Rule, Op, FALSE);
    if (ret != 0 && Table == QN_CONF_RULE_TBL_TYPE_SNAT)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add snat config failed, ret = %d", ret);
    else if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add dnat config failed, ret = %d", ret);
    return ret;
}

} // namespace

// Any value other than 1, including ones not known here, falls back to normal mode.
uint8_t _QN_PbToConfRuleNatMode(uint32_t NatModePb)
{
    return NatModePb == 1 ? QN_CONF_RULE_NAT_MODE_STATIC : QN_CONF_RULE_NAT_MODE_NORMAL;
}

// 1 selects address with prefix and 2 selects a range. Everything else, including an unknown
// value, is treated as single addresses, so this mapping never fails.
uint8_t _QN_PbToConfRuleNatIpMode(uint32_t NatIpModePb)
{
    if (NatIpModePb == 1)
        return QN_CONF_RULE_NAT_IP_MODE_MASK;
    if (NatIpModePb == 2)
        return QN_CONF_RULE_NAT_IP_MODE_RANGE;
    return QN_CONF_RULE_NAT_IP_MODE_SINGLE;
}

// Shared by SNAT and DNAT. Errors are handled in two ways: a bad list returns immediately, while
// an unsupported port type is remembered in result, so that the remaining fields are still
// examined and their problems logged before the match is refused.
int32_t QN_PbToConfRuleNatMatch(const NatMatch *NatPb, QN_CONF_RULE_MATCH *MatchConf)
{
    if (NatPb == nullptr || MatchConf == nullptr)
        return -EINVAL;
    QN_ERR_T rc;
    // Converted first because the interface-address check at the end depends on the destination
    // count this step may leave in the match. The five-tuple is optional.
    if (NatPb->fivetuple != nullptr) {
        rc = _QN_PbToConfRuleMatchFiveTuple(NatPb->fivetuple, MatchConf);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " convert 5-tuple failed in %s.\n", __func__);
            return rc;
        }
    }
    // The flag records presence, so a VPN id of 0 that was actually sent still becomes a match
    // condition. The policy id below works the same way.
    if (NatPb->has_srcvpnid) {
        MatchConf->Flags |= QN_CONF_RULE_MATCH_IN_VPN;
        MatchConf->InVpnId = NatPb->srcvpnid;
    }
    if (NatPb->has_inpolicyid) {
        MatchConf->Flags |= QN_CONF_RULE_MATCH_IN_POLICY;
        MatchConf->InPolicyId = NatPb->inpolicyid;
    }
    QN_ERR_T result = 0;
    // The type decides which id list is read. Ids sent in a list belonging to another type are
    // ignored without an error.
    if (NatPb->has_netiotype) {
        switch (NatPb->netiotype) {
        case QN_CONF_DP_IF_TYPE_LAN:
            rc = PortIds(1, NatPb->lanid, NatPb->n_lanid, MatchConf->OutPort, &MatchConf->OutPortNum);
            // The two failures of PortIds are told apart here only for the log text: -EINVAL means
            // a count without data, anything else too many ids. Either one ends the conversion.
            if (rc == -EINVAL)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "snat Type = lan , lan is null\n");
            else if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "lan id(%zu) is overflow \n", NatPb->n_lanid);
            if (rc != 0)
                return rc;
            break;
        case QN_CONF_DP_IF_TYPE_WAN:
            rc = PortIds(2, NatPb->wanid, NatPb->n_wanid, MatchConf->OutPort, &MatchConf->OutPortNum);
            if (rc == -EINVAL)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "snat Type = wan , wan is null\n");
            else if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "wan id(%zu) is overflow \n", NatPb->n_wanid);
            if (rc != 0)
                return rc;
            break;
        case QN_CONF_DP_IF_TYPE_QNCONN_C2C:
        case QN_CONF_DP_IF_TYPE_QNCONN_C2P: {
            const uint8_t type = static_cast<uint8_t>(NatPb->netiotype);
            if (NatPb->n_connectivity > 0 && NatPb->connectivity == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "snat Type = qnconn , qnconn is null\n");
                return -EINVAL;
            }
            if (NatPb->n_connectivity > QN_CONF_RULE_LIST_MAX) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connectivity id(%zu) is overflow \n", NatPb->n_connectivity);
                return -EOVERFLOW;
            }
            // Same convention as PortIds: no connections listed gives one entry of this type with
            // id 0, not an empty port list.
            if (NatPb->n_connectivity == 0) {
                MatchConf->OutPort[0].Type = type;
                MatchConf->OutPort[0].Id = 0;
                MatchConf->OutPortNum = 1;
                break;
            }
            for (size_t i = 0; i < NatPb->n_connectivity; i++) {
                const Connectivity *c = NatPb->connectivity[i];
                if (c == nullptr) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connectionvity[%d] = NULL\n", static_cast<int>(i));
                    if (type == QN_CONF_DP_IF_TYPE_QNCONN_C2P)
                        return -EINVAL;
                    continue;
                }
                MatchConf->OutPort[i].Type = type;
                MatchConf->OutPort[i].Id = QN_PbToConfRuleConnId(c);
            }
            MatchConf->OutPortNum = static_cast<uint8_t>(NatPb->n_connectivity);
            break;
        }
        default:
            // Does not return yet; the input port and interface-address parts below still run, and
            // the stored error is returned at the end.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport netiotype:%u\n", NatPb->netiotype);
            result = -EINVAL;
            break;
        }
    }
    if (NatPb->has_inporttype) {
        const uint32_t t = NatPb->inporttype;
        if (t < 1 || t > 4) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport inporttype:%u\n", t);
            result = -EINVAL;
        } else if ((t == 3 || t == 4) && NatPb->n_inconnectivity > 0) {
            if (NatPb->n_inconnectivity > QN_CONF_RULE_LIST_MAX) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "n_inconnectivity:%zu is overflow \n", NatPb->n_inconnectivity);
                return -EOVERFLOW;
            }
            for (size_t i = 0; i < NatPb->n_inconnectivity; i++) {
                MatchConf->InPort[i].Type = static_cast<uint8_t>(t);
                MatchConf->InPort[i].Id = QN_PbToConfRuleConnId(NatPb->inconnectivity[i]);
            }
            MatchConf->InPortNum = static_cast<uint8_t>(NatPb->n_inconnectivity);
        } else {
            // Reached by types 1 and 2 always, and by 3 and 4 when no connections came with them.
            rc = PortIds(t, NatPb->inportid, NatPb->n_inportid, MatchConf->InPort, &MatchConf->InPortNum);
            if (rc == -EINVAL && t >= 3)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "inportType = %u , inportid and connectivity is null\n", t);
            else if (rc == -EINVAL)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "inportType = %u , inportid is null\n", t);
            else if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "n_inportid:%zu is overflow \n", NatPb->n_inportid);
            if (rc != 0)
                return rc;
        }
    }
    if (NatPb->has_useinterfaceip && NatPb->useinterfaceip) {
        // The interface marker shares storage with the destination addresses, and the datapath
        // reads the addresses first: written over them, it would turn the first into another
        // address. A match that names both cannot be represented, so it is refused.
        const FiveTuple *f = NatPb->fivetuple;
        // The five-tuple's own lists are counted as well as the converted number, so addresses
        // that were sent but did not end up in DstIpNum still refuse the match.
        if (MatchConf->DstIpNum > 0 || (f != nullptr && f->n_dstips + f->n_dstipv6s > 0)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "snat match has destination addresses and useInterfaceIp\n");
            return -EINVAL;
        }
        MatchConf->Flags |= QN_CONF_RULE_MATCH_DST_IP_API;
        MatchConf->Dst.IpApiType = QN_CONF_RULE_MATCH_API_TYPE_INTERFACE_IP;
    }
    // Non-zero here when the output or input port type was unsupported, even though everything
    // else converted.
    return result;
}

// Turns a start and a length into an inclusive range: begin 8000 with len 10 gives 8000 to 8009. A
// missing or zero length means the single port begin.
QN_ERR_T _QN_PbToConfRuleActionPort(const Range *PortRangPb, QN_CONF_RULE_ACTION_NAT *NatConf)
{
    if (PortRangPb == nullptr || NatConf == nullptr)
        return -EINVAL;
    // Checked before the cast, since 65536 would otherwise be stored as port 0.
    if (PortRangPb->begin > UINT16_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "PortRangPb->begin num(%d) is over port(%d)\n",
                     static_cast<int>(PortRangPb->begin), static_cast<int>(PortRangPb->begin & 0xFFFFU));
        return -EOVERFLOW;
    }
    NatConf->PortRange.Min = static_cast<uint16_t>(PortRangPb->begin);
    if (!PortRangPb->has_len || PortRangPb->len == 0) {
        NatConf->PortRange.Max = NatConf->PortRange.Min;
        return 0;
    }
    // In 64 bits, so a huge length cannot wrap into a small range.
    const uint64_t max = static_cast<uint64_t>(PortRangPb->begin) + PortRangPb->len - 1U;
    // The last port may be 65535 itself: begin 65535 with len 1 passes, with len 2 it reaches
    // 65536 and is refused. Min has already been written by then.
    if (max > UINT16_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "maxPort num(%llu) is over NatConf->PortRange.Max(%d)\n",
                     static_cast<unsigned long long>(max), NatConf->PortRange.Max);
        return -EOVERFLOW;
    }
    NatConf->PortRange.Max = static_cast<uint16_t>(max);
    return 0;
}

// Addresses can come in three forms, tried in rising precedence: a single address, a plain list,
// then the version-2 list. A later form overwrites the slots, type and count of an earlier one, so
// the last one present decides.
QN_ERR_T _QN_PbToConfRuleSnatAction(const SnatAction *ActionPb, QN_CONF_RULE_ACTIONS *ActionConf)
{
    if (ActionPb == nullptr || ActionConf == nullptr)
        return -EINVAL;
    const SnatAction *a = ActionPb;
    QN_CONF_RULE_ACTION_NAT *nat = &ActionConf->NatInfo;
    ActionConf->Flags |= QN_CONF_RULE_ACTION_SNAT;
    // Masquerade leaves the rule with the SNAT flag and no address; any addresses, modes and ports
    // in the item are ignored.
    if (a->masquerade)
        return 0;
    // Checked ahead of the copies because the loops below index the record's arrays directly. The
    // IPv6 count matters only without IPv4 entries, since the IPv6 list is not read otherwise.
    if (a->n_snatips > QN_CONF_RULE_LIST_MAX || (a->n_snatips == 0 && a->n_snatipv6s > QN_CONF_RULE_LIST_MAX)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "snat address num is over dpconf its num(%d)\n", QN_CONF_RULE_LIST_MAX);
        return -EOVERFLOW;
    }
    QN_ERR_T rc = 0;
    // IPv4 is taken when both single addresses are present. rc is assigned inside the condition so
    // that a failed IPv6 conversion can be returned as it is.
    if (a->has_snatip)
        NatSingle4(nat, a->snatip);
    else if (a->has_snatipv6 && (rc = NatSingle6(nat, &a->snatipv6)) != 0)
        return rc;
    if (a->n_snatips > 0) {
        for (size_t i = 0; i < a->n_snatips; i++)
            nat->Ip[i] = a->snatips[i];
        nat->IpType = 0;
        nat->IpNum = static_cast<uint8_t>(a->n_snatips);
    } else if (a->n_snatipv6s > 0) {
        for (size_t i = 0; i < a->n_snatipv6s; i++) {
            QN_IN6_ADDR v;
            memset(&v, 0, sizeof(v));
            // One malformed address refuses the action; the type and count are set after the loop,
            // so they do not yet describe this list.
            rc = QN_GetIpv6AddrFromIpv6Pb(&a->snatipv6s[i], &v);
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -rc,
                             strerror(-rc));
                return rc;
            }
            nat->Ip6[i] = v;
        }
        nat->IpType = 1;
        nat->IpNum = static_cast<uint8_t>(a->n_snatipv6s);
    }
    // The modes must be in place before the version-2 list is converted: NatListV2 reads NatIpMode
    // to choose between prefix, range and single address, and would otherwise fill the wrong
    // arrays.
    if (a->has_natmode)
        nat->NatMode = _QN_PbToConfRuleNatMode(a->natmode);
    if (a->has_natipmode)
        nat->NatIpMode = _QN_PbToConfRuleNatIpMode(a->natipmode);
    if (a->n_snatipv2 > 0 || a->n_snatipv6v2 > 0) {
        // A refused list refuses the rule whether a port range follows or not, as for DNAT.
        rc = NatListV2(nat, a->snatipv2, a->n_snatipv2, a->snatipv6v2, a->n_snatipv6v2);
        if (rc != 0)
            return rc;
    }
    // The port range applies to whichever address form was used, and also to an action that
    // carries no address.
    if (a->snatports != nullptr)
        rc = _QN_PbToConfRuleActionPort(a->snatports, nat);
    return rc;
}

// Follows the SNAT action without its masquerade case and plain lists: a single target, then the
// version-2 list that replaces it, then an optional port and VPN.
QN_ERR_T _QN_PbToConfRuleDnatAction(const DnatAction *ActionPb, QN_CONF_RULE_ACTIONS *ActionConf)
{
    if (ActionPb == nullptr || ActionConf == nullptr)
        return -EINVAL;
    const DnatAction *a = ActionPb;
    QN_CONF_RULE_ACTION_NAT *nat = &ActionConf->NatInfo;
    ActionConf->Flags |= QN_CONF_RULE_ACTION_DNAT;
    QN_ERR_T rc = 0;
    // The IPv4 target has no presence flag to test, so 0 stands for absent and lets the IPv6
    // target be considered.
    if (a->targetdstip != 0)
        NatSingle4(nat, a->targetdstip);
    else if (a->has_targetdstipv6 && (rc = NatSingle6(nat, &a->targetdstipv6)) != 0)
        return rc;
    if (a->has_natmode)
        nat->NatMode = _QN_PbToConfRuleNatMode(a->natmode);
    if (a->has_natipmode)
        nat->NatIpMode = _QN_PbToConfRuleNatIpMode(a->natipmode);
    // As for SNAT, this has to follow the mode assignments above, and a refused list ends the
    // conversion before port and VPN are set.
    if (a->n_targetdstipv2 > 0 || a->n_targetdstipv6v2 > 0) {
        rc = NatListV2(nat, a->targetdstipv2, a->n_targetdstipv2, a->targetdstipv6v2, a->n_targetdstipv6v2);
        if (rc != 0)
            return rc;
    }
    // A target port above 65535 is refused instead of being cut to 16 bits. Nothing is logged
    // here; the calling rule conversion reports the failure.
    if (a->has_targetdstport) {
        if (a->targetdstport > UINT16_MAX)
            return -EOVERFLOW;
        nat->Port = static_cast<uint16_t>(a->targetdstport);
    }
    // The target VPN needs its own action flag beside the DNAT one, so a target VPN id of 0 is
    // still distinct from none.
    if (a->has_targetdstvpnid) {
        ActionConf->Flags |= QN_CONF_RULE_ACTION_SET_VPN;
        ActionConf->SetVpnId = a->targetdstvpnid;
    }
    return rc;
}

// Expects a zeroed RuleConf and stops at the first part that fails, leaving the parts before it
// filled. Missing arguments return -EINVAL without a log line, while a failed part is logged here.
QN_ERR_T QN_PbToConfSnatRule(const SnatItem *SnatPb, QN_CONF_RULE *RuleConf)
{
    if (SnatPb == nullptr || RuleConf == nullptr || SnatPb->forwardparams == nullptr || SnatPb->match == nullptr ||
        SnatPb->action == nullptr)
        return -EINVAL;
    QN_ERR_T rc = _QN_PbToConfRuleBase(SnatPb->forwardparams, RuleConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild base info in protobuf \n");
        return rc;
    }
    rc = QN_PbToConfRuleNatMatch(SnatPb->match, &RuleConf->Match);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild match info in protobuf: %s\n", strerror(-rc));
        return rc;
    }
    rc = _QN_PbToConfRuleSnatAction(SnatPb->action, &RuleConf->Actions);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild action info in protobuf: %s\n", strerror(-rc));
    return rc;
}

// Same sequence as for SNAT, with the same base and match converters; the action converter is what
// differs.
QN_ERR_T QN_PbToConfDnatRule(const DnatItem *DnatPb, QN_CONF_RULE *RuleConf)
{
    if (DnatPb == nullptr || RuleConf == nullptr || DnatPb->forwardparams == nullptr || DnatPb->match == nullptr ||
        DnatPb->action == nullptr)
        return -EINVAL;
    QN_ERR_T rc = _QN_PbToConfRuleBase(DnatPb->forwardparams, RuleConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild base info in protobuf \n");
        return rc;
    }
    rc = QN_PbToConfRuleNatMatch(DnatPb->match, &RuleConf->Match);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild match info in protobuf: %s\n", strerror(-rc));
        return rc;
    }
    rc = _QN_PbToConfRuleDnatAction(DnatPb->action, &RuleConf->Actions);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild action info in protobuf: %s\n", strerror(-rc));
    return rc;
}

// Item itself must not be null; QN_ConfigSnat checks that before calling. The log prints the three
// pointers so that the missing part can be identified.
QN_ERR_T _QN_ConfigAddSnat(const SnatItem *Item)
{
    if (Item->forwardparams == nullptr || Item->match == nullptr || Item->action == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Received snat msg incomplete: snat->forwardparams = %p, snat->action = %p, snat->match = %p",
                     static_cast<const void *>(Item->forwardparams), static_cast<const void *>(Item->action),
                     static_cast<const void *>(Item->match));
        return -EINVAL;
    }
    // Tested after the completeness check, so an incomplete item with the reserved id still
    // returns -EINVAL, while a complete one returns 0 before anything is allocated.
    if (Item->forwardparams->id == kControllerReservedId)
        return 0;
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = QN_PbToConfSnatRule(Item, buf.Rule);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add snat pd2conf failed, ret = %d", ret);
        return ret;
    }
    // The rule buffer is freed when this function returns, after the send has finished.
    return SendNatRule(buf.Rule, QN_CONF_RULE_TBL_TYPE_SNAT, QN_IMC_OP_TYPE_RULE_SNAT_INSERT);
}

// DNAT counterpart of the SNAT add, with the same precondition that Item is not null and the same
// order of checks.
QN_ERR_T _QN_ConfigAddDnat(const DnatItem *Item)
{
    if (Item->forwardparams == nullptr || Item->match == nullptr || Item->action == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Received dnat msg incomplete: dnat->forwardparams = %p, dnat->action = %p, dnat->match = %p",
                     static_cast<const void *>(Item->forwardparams), static_cast<const void *>(Item->action),
                     static_cast<const void *>(Item->match));
        return -EINVAL;
    }
    if (Item->forwardparams->id == kControllerReservedId)
        return 0;
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = QN_PbToConfDnatRule(Item, buf.Rule);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add dnat pd2conf failed, ret = %d", ret);
        return ret;
    }
    return SendNatRule(buf.Rule, QN_CONF_RULE_TBL_TYPE_DNAT, QN_IMC_OP_TYPE_RULE_DNAT_INSERT);
}

// Entry point for controller SNAT changes. An edit takes the same path as an add and is sent as an
// insert, so it has to carry the complete rule: base parameters, match and action.
QN_ERR_T QN_ConfigSnat(SnatItem *Item, uint32_t Method)
{
    const uint32_t customer = QN_PlatformGetCustomerId();
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received snat msg is NULL\n");
        return -EINVAL;
    }
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        return _QN_ConfigAddSnat(Item);
    // A delete needs only the forwarding parameters, since zone and id identify the rule; match
    // and action may be missing.
    case QN_METHOD_DELETE: {
        if (Item->forwardparams == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received del snat msg incomplete, snat->forwardparams = NULL");
            return -EINVAL;
        }
        if (Item->forwardparams->id == kControllerReservedId)
            return 0;
        uint8_t zone = static_cast<uint8_t>(Item->forwardparams->zone & 0xFFU);
        // A delete without a zone means the zone for controller rules, mirroring the default that
        // SendNatRule applies on insertion.
        if (zone == 0)
            zone = QN_CONF_SNAT_ZONE_REMOTE;
        // Controller rules are deleted under the platform's customer id, while the agent's own
        // rules pass 0 in this position.
        return QN_RtcRuleConfDel(zone, Item->forwardparams->id, customer, QN_IMC_OP_TYPE_RULE_SNAT_DELETE, FALSE);
    }
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure SnatItem:%u", Method);
        return -EINVAL;
    }
}

// Entry point for controller DNAT changes, with the same dispatch as SNAT: add and edit both
// insert a complete rule, delete works from zone and id, and other methods are refused.
QN_ERR_T QN_ConfigDnat(DnatItem *Item, uint32_t Method)
{
    const uint32_t customer = QN_PlatformGetCustomerId();
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received dnat msg is NULL\n");
        return -EINVAL;
    }
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        return _QN_ConfigAddDnat(Item);
    case QN_METHOD_DELETE: {
        if (Item->forwardparams == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received del dnat msg incomplete, dnat->forwardparams = NULL");
            return -EINVAL;
        }
        if (Item->forwardparams->id == kControllerReservedId)
            return 0;
        // Checked before the cast: a zone of 256 would become 0, then the remote default, and the
        // delete would address a rule in a different zone.
        if (Item->forwardparams->zone > UINT8_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%u method failed forwardparams->zone %u is over u8", Method,
                         Item->forwardparams->zone);
            return -EOVERFLOW;
        }
        uint8_t zone = static_cast<uint8_t>(Item->forwardparams->zone);
        if (zone == 0)
            zone = QN_CONF_DNAT_ZONE_REMOTE;
        return QN_RtcRuleConfDel(zone, Item->forwardparams->id, customer, QN_IMC_OP_TYPE_RULE_DNAT_DELETE, FALSE);
    }
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure DnatItem:%u", Method);
        return -EINVAL;
    }
}

// The range is half open: the START id belongs to HA, the MAX id does not.
BOOL _QN_IsHASnatId(uint32_t Id)
{
    return Id >= QN_SNAT_TBL_ZONE0_RULE_ID_HA_START && Id < QN_SNAT_TBL_ZONE0_RULE_ID_HA_MAX ? TRUE : FALSE;
}

namespace {

// Fills what the agent's own NAT rules have in common: one IPv4 address in single mode. The zone
// is not set and stays 0 from the fresh buffer, and the flags are assigned, not ORed. The caller
// still has to add the match.
void OwnNatRule(QN_CONF_RULE *R, uint8_t Table, uint32_t Id, uint8_t Flag, uint32_t NatIp)
{
    R->Table = Table;
    R->Id = Id;
    R->Actions.Flags = Flag;
    R->Actions.NatInfo.NatMode = QN_CONF_RULE_NAT_MODE_NORMAL;
    R->Actions.NatInfo.NatIpMode = QN_CONF_RULE_NAT_IP_MODE_SINGLE;
    R->Actions.NatInfo.IpType = 0;
    R->Actions.NatInfo.IpNum = 1;
    R->Actions.NatInfo.Ip[0] = NatIp;
}

// A /32 entry matches exactly the one IPv4 address given.
void Prefix32(QN_CONF_IP_MASK *E, uint32_t Ip)
{
    E->Ip = Ip;
    E->IpType = 0;
    E->Mask = 32;
}

} // namespace

// Installs a rule that rewrites the source SrcIp to SnatIp. There is no port in the match, so it
// is not tied to one outgoing interface.
QN_ERR_T QN_AddHASnat(uint32_t SnatId, uint32_t SrcIp, uint32_t SnatIp)
{
    // Keeps this call from writing a rule under an id outside the HA range; the delete has the
    // same guard.
    if (!_QN_IsHASnatId(SnatId)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Snat id (%u) is not for HA", SnatId);
        return -EINVAL;
    }
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    OwnNatRule(buf.Rule, QN_CONF_RULE_TBL_TYPE_SNAT, SnatId, QN_CONF_RULE_ACTION_SNAT, SnatIp);
    buf.Rule->Match.SrcIpNum = 1;
    Prefix32(&buf.Rule->Match.Src.Ip[0], SrcIp);
    QN_ERR_T ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_SNAT_INSERT, TRUE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add snat policy config failed, ret = %d", ret);
    return ret;
}

// The LOCAL zone and customer 0 must describe the same place the add wrote to, which left the zone
// at 0 and set no customer.
QN_ERR_T QN_DelHASnat(uint32_t SnatId)
{
    if (!_QN_IsHASnatId(SnatId)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Snat id (%u) is not for HA", SnatId);
        return -EINVAL;
    }
    QN_ERR_T ret = QN_RtcRuleConfDel(QN_CONF_SNAT_ZONE_LOCAL, SnatId, 0, QN_IMC_OP_TYPE_RULE_SNAT_DELETE, TRUE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete snat policy config failed, ret = %d", ret);
    return ret;
}

// Traffic from SrcIP that leaves through the WAN WanID gets SnatIP as its source. The rule id is
// fixed, so there is one slot for this rule and the id cannot tell two WANs apart.
QN_ERR_T QN_AddDefaultProxySnatRule(uint32_t SrcIP, uint32_t SnatIP, uint32_t WanID)
{
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    OwnNatRule(buf.Rule, QN_CONF_RULE_TBL_TYPE_SNAT, QN_SNAT_TBL_ZONE0_RULE_ID_PROXY, QN_CONF_RULE_ACTION_SNAT, SnatIP);
    buf.Rule->Match.SrcIpNum = 1;
    Prefix32(&buf.Rule->Match.Src.Ip[0], SrcIP);
    // Limits the translation to one WAN; without this port the source address alone would select
    // the traffic.
    buf.Rule->Match.OutPortNum = 1;
    buf.Rule->Match.OutPort[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    buf.Rule->Match.OutPort[0].Id = WanID;
    QN_ERR_T ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_SNAT_INSERT, TRUE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add snat policy config failed, ret = %d", ret);
    return ret;
}

// Needs no arguments because the add uses a fixed id. Zone, id and table operation have to stay in
// step with the add.
QN_ERR_T QN_DelDefaultProxySnatRule(void)
{
    return QN_RtcRuleConfDel(QN_CONF_SNAT_ZONE_LOCAL, QN_SNAT_TBL_ZONE0_RULE_ID_PROXY, 0,
                             QN_IMC_OP_TYPE_RULE_SNAT_DELETE, TRUE);
}

// The incoming side of the proxy: traffic to DstIP on port 20022 arriving by the WAN WanID is
// redirected to DnatIP. The action sets no target port and the match names no protocol.
QN_ERR_T QN_AddDefaultProxyDnatRule(uint32_t DstIP, uint32_t DnatIP, uint32_t WanID)
{
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    OwnNatRule(buf.Rule, QN_CONF_RULE_TBL_TYPE_DNAT, QN_DNAT_TBL_ZONE0_RULE_ID_PROXY, QN_CONF_RULE_ACTION_DNAT, DnatIP);
    buf.Rule->Match.DstIpNum = 1;
    Prefix32(&buf.Rule->Match.Dst.Ip[0], DstIP);
    buf.Rule->Match.DstPortNum = 1;
    // Lower and upper bound are equal, so the range covers this single port.
    buf.Rule->Match.DstPort[0] = {20022, 20022};
    buf.Rule->Match.InPortNum = 1;
    buf.Rule->Match.InPort[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    buf.Rule->Match.InPort[0].Id = WanID;
    QN_ERR_T ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_DNAT_INSERT, TRUE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add dnat config failed, ret = %d", ret);
    return ret;
}

// Deletes by the same fixed id the add uses, under the LOCAL DNAT zone and customer 0.
QN_ERR_T QN_DelDefaultProxyDnatRule(void)
{
    return QN_RtcRuleConfDel(QN_CONF_DNAT_ZONE_LOCAL, QN_DNAT_TBL_ZONE0_RULE_ID_PROXY, 0,
                             QN_IMC_OP_TYPE_RULE_DNAT_DELETE, TRUE);
}

// Maps a NAT helper type to the number of its datapath global argument. Arg is written only once
// the type is known, so an unknown type leaves it as it was.
QN_ERR_T QN_PbToConfNatAlg(uint32_t Type, uint32_t Enable, QN_GLOBAL_ARG *Arg)
{
    if (Arg == nullptr)
        return -EINVAL;
    uint16_t global;
    switch (Type) {
    case QN_CONF_NAT_SIP:
        global = QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_SIP;
        break;
    case QN_CONF_NAT_FTP:
        global = QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_FTP;
        break;
    case QN_CONF_NAT_H323:
        global = QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_H323;
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unkown nat alg type (%d)", static_cast<int>(Type));
        return -EINVAL;
    }
    Arg->Type = global;
    Arg->Lenth = 4;
    Arg->Value = Enable;
    return 0;
}

QN_ERR_T QN_NatAlgConfSet(const QN_GLOBAL_ARG *Arg)
{
    QN_ERR_T ret = QN_ConfigDpGlobalArg(Arg);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set global arg failed(%d:%s).", -ret, strerror(-ret));
    return ret;
}

// Applies the switches the item carries, one datapath call for each, and stops at the first
// failure. There is no rollback: if sip succeeds and ftp fails, sip keeps its new setting and H323
// is not attempted.
QN_ERR_T QN_ConfigNatAlg(NatSwitchItem *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nat switch param is invalid");
        return -EINVAL;
    }
    struct Switch {
        bool Has;
        bool On;
        uint32_t Kind;
        const char *Name;
    };
    // The order of this table is the order in which the switches are sent. The comparisons with 0
    // turn protobuf booleans into plain ones.
    const Switch switches[] = {{Item->has_sipenable != 0, Item->sipenable != 0, QN_CONF_NAT_SIP, "sip"},
                               {Item->has_ftpenable != 0, Item->ftpenable != 0, QN_CONF_NAT_FTP, "ftp"},
                               {Item->has_h323enable != 0, Item->h323enable != 0, QN_CONF_NAT_H323, "H323"}};
    for (const Switch &s : switches) {
        // An absent switch is skipped, not sent as off, so the datapath keeps its current setting
        // for that helper.
        if (!s.Has)
            continue;
        // Declared inside the loop and cleared each time, so no value carries over from the
        // previous switch.
        QN_GLOBAL_ARG arg;
        memset(&arg, 0, sizeof(arg));
        QN_ERR_T ret = QN_PbToConfNatAlg(s.Kind, s.On ? 1U : 0U, &arg);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Protobuf to conf %s nat failed(%d:%s)", s.Name, -ret, strerror(-ret));
            return ret;
        }
        ret = QN_NatAlgConfSet(&arg);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set %s nat switch failed(%d:%s)", s.Name, -ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}
