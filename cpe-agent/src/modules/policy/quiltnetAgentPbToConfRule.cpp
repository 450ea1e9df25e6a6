#include "cpe-agent/src/modules/policy/quiltnetAgentPbToConfRule.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// A name is written only when it fits with its NUL; otherwise the field stays empty.
QN_ERR_T BoundedName(char *Name, size_t NameSize, const char *Format, ...)
{
    if (Name == nullptr || NameSize == 0)
        return -EOVERFLOW;
    char tmp[256];
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(tmp, sizeof(tmp), Format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= NameSize || static_cast<size_t>(n) >= sizeof(tmp)) {
        Name[0] = '\0';
        return -EOVERFLOW;
    }
    memcpy(Name, tmp, static_cast<size_t>(n) + 1);
    return 0;
}

// Keeps the two storage forms of one direction apart: prefixes and ranges share the area with
// different element sizes, so one list cannot hold both.
bool IsRangeEntry4(const IpType *E)
{
    return E != nullptr && !E->has_ip && E->cidr == nullptr && E->iprange != nullptr;
}
bool IsPrefixEntry4(const IpType *E)
{
    return E != nullptr && (E->has_ip || E->cidr != nullptr);
}
bool IsRangeEntry6(const Ipv6Type *E)
{
    return E != nullptr && !E->has_ipv6 && E->ipv6cidr == nullptr && E->ipv6range != nullptr;
}
bool IsPrefixEntry6(const Ipv6Type *E)
{
    return E != nullptr && (E->has_ipv6 || E->ipv6cidr != nullptr);
}

// The addresses of one direction into Addr (prefixes or ranges) with its count and range flag.
QN_ERR_T ConvertAddrs(const char *Dir, IpType *const *V4, size_t N4, Ipv6Type *const *V6, size_t N6,
                      QN_CONF_RULE_MATCH_ADDR *Addr, uint8_t *Num, uint8_t *Flags, uint8_t RangeFlag)
{
    if (N4 + N6 > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WARNING: the %sip num (%zd) is over dpconf its num(%zd)", Dir,
                     static_cast<ssize_t>(N4 + N6), static_cast<ssize_t>(QN_CONF_RULE_LIST_MAX));
        return -EOVERFLOW;
    }
    bool prefixes = false, ranges = false;
    for (size_t i = 0; i < N4; i++) {
        prefixes |= IsPrefixEntry4(V4[i]);
        ranges |= IsRangeEntry4(V4[i]);
    }
    for (size_t i = 0; i < N6; i++) {
        prefixes |= IsPrefixEntry6(V6[i]);
        ranges |= IsRangeEntry6(V6[i]);
    }
    if (prefixes && ranges) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the %s addresses mix prefixes and ranges\n", Dir);
        return -EINVAL;
    }
    uint8_t n = 0;
    for (size_t i = 0; i < N4; i++) {
        const IpType *e = V4[i];
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the protobuf configuration is bad. %sip is NULL\n", Dir);
            continue;
        }
        uint32_t ip = 0, upper = 0;
        uint8_t mask = 0;
        if (IsPrefixEntry4(e)) {
            // A prefix or address that does not convert fails the rule (so do the IPv6 forms
            // below): left out, it could leave the rule without addresses, open to every one.
            if (QN_IpTypes2Cidr(e, &ip, &mask) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the protobuf configuration is bad. %s ip prefix is invalid\n", Dir);
                return -EINVAL;
            }
            Addr->Ip[n].Ip = ip;
            Addr->Ip[n].IpType = 0;
            Addr->Ip[n].Mask = mask;
            n++;
        } else if (e->iprange != nullptr) {
            QN_ERR_T rc = QN_IpTypes2Range(e, &ip, &upper);
            if (rc != 0)
                return rc;
            Addr->IpRange[n].IpType = 0;
            Addr->IpRange[n].LowerIp.Ip = ip;
            Addr->IpRange[n].UpperIp.Ip = upper;
            *Flags |= RangeFlag;
            n++;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the protobuf configuration is bad. can't get %s ip or mask or range\n",
                         Dir);
        }
    }
    for (size_t i = 0; i < N6; i++) {
        const Ipv6Type *e = V6[i];
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the protobuf configuration is bad. %s ipv6 is NULL\n", Dir);
            continue;
        }
        if (e->has_ipv6 || e->ipv6cidr != nullptr) {
            QN_IN6_ADDR a;
            memset(&a, 0, sizeof(a));
            uint8_t mask = 0;
            // The converter takes any prefix that fits a byte: one beyond 128 is refused as the
            // IPv4 one beyond 32 is.
            if (QN_GetIpv6WithMaskByIpv6Type(e, &a, &mask) != 0 || mask > 128) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                             "the protobuf configuration is bad. can't get %s ipv6 or mask or range\n", Dir);
                return -EINVAL;
            }
            Addr->Ip[n].Ip6 = a;
            Addr->Ip[n].IpType = 1;
            Addr->Ip[n].Mask = mask;
            n++;
        } else if (e->ipv6range != nullptr) {
            QN_IN6_ADDR lo, hi;
            memset(&lo, 0, sizeof(lo));
            memset(&hi, 0, sizeof(hi));
            if (QN_GetIpv6RangeByIpv6Type(e, &lo, &hi) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                             "the protobuf configuration is bad. can't get %s ipv6 or mask or range\n", Dir);
                return -EINVAL;
            }
            Addr->IpRange[n].IpType = 1;
            Addr->IpRange[n].LowerIp.In6 = lo;
            Addr->IpRange[n].UpperIp.In6 = hi;
            *Flags |= RangeFlag;
            n++;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the protobuf configuration is bad. can't get %s ipv6 or mask or range\n",
                         Dir);
        }
    }
    // A list given but left empty would match every address: the rule is refused instead.
    if (N4 + N6 != 0 && n == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "none of the %zu %s addresses converts\n", N4 + N6, Dir);
        return -EINVAL;
    }
    *Num = n;
    return 0;
}

QN_ERR_T ConvertPorts(const char *Dir, Range *const *Ports, size_t Num, QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *Conf,
                      uint16_t *ConfNum)
{
    if (Num > QN_CONF_RULE_PORT_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WARNING: the %sport num (%zd) is over dpconf its num(%zd)", Dir,
                     static_cast<ssize_t>(Num), static_cast<ssize_t>(QN_CONF_RULE_PORT_MAX));
        return -EOVERFLOW;
    }
    *ConfNum = static_cast<uint16_t>(Num);
    QN_ERR_T ret = 0;
    for (size_t i = 0; i < Num; i++) {
        if (Ports[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the protobuf configuration is bad. %sports is NULL\n", Dir);
            continue;
        }
        QN_ERR_T rc = _QN_PbToConfRuleMatchPort(Ports[i], &Conf[i]);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "rule match %sprot convert failed.\n", Dir[0] == 'd' ? "dst " : "");
            // A port range that cannot be represented fails the rule rather than widening it.
            ret = rc;
        }
    }
    return ret;
}

// The retired port kind of an action, only quoted in failure messages.
int DeprecatedNetioType(const PolicyAction *A)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return A->has_netiotype ? static_cast<int>(A->netiotype) : 0;
#pragma GCC diagnostic pop
}

} // namespace

uint32_t QN_PbToConfRuleConnId(const Connectivity *Conn)
{
    if (Conn == nullptr)
        return 0;
    return (Conn->label & 0x1FFFFFU) | ((Conn->vni & 0x7U) << 21);
}

QN_ERR_T QN_PolicyLocalSiteSuperIpsetName(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *Name,
                                          size_t NameSize)
{
    return BoundedName(Name, NameSize, "vpn%u_trust_%u_%u", VpnId, CustomerId, ClientId);
}

QN_ERR_T QN_PolicyPeerSiteSuperIpsetName(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *Name,
                                         size_t NameSize)
{
    return BoundedName(Name, NameSize, "vpn%u_super_%u_%u", VpnId, CustomerId, ClientId);
}

QN_ERR_T QN_PolicyBgpNeighIpsetName(uint32_t VpnId, uint8_t IpType, uint32_t Ipv4, const QN_IN6_ADDR *Ipv6, char *Name,
                                    size_t NameSize)
{
    if (IpType == 0)
        return BoundedName(Name, NameSize, "vpn%u_dyn_%u.%u.%u.%u", VpnId, Ipv4 >> 24, (Ipv4 >> 16) & 0xFFU,
                           (Ipv4 >> 8) & 0xFFU, Ipv4 & 0xFFU);
    if (IpType != 1 || Ipv6 == nullptr)
        return -EINVAL;
    const uint8_t *b = Ipv6->In6.U6Addr8;
    return BoundedName(Name, NameSize,
                       "vpn%u_dyn_%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", VpnId, b[0],
                       b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

QN_ERR_T QN_PolicySuperSiteIpsetName(uint32_t VpnId, const char *Direction, uint32_t PolicyId, char *Name,
                                     size_t NameSize)
{
    if (Direction == nullptr)
        return -EINVAL;
    return BoundedName(Name, NameSize, "vpn%u_%s_super_siteIpset_%u", VpnId, Direction, PolicyId);
}

QN_ERR_T _QN_PbToConfRuleBase(const BaseForward *Base, QN_CONF_RULE *Rule)
{
    if (Base == nullptr || Rule == nullptr)
        return -EINVAL;
    if (Base->zone > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild Zone in protobuf \n");
        return -EINVAL;
    }
    Rule->Zone = static_cast<uint8_t>(Base->zone);
    Rule->Id = Base->id;
    Rule->PreId = Base->preid;
    if (Base->dualflag)
        Rule->Flags |= QN_CONF_RULE_DUAL;
    else
        Rule->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_DUAL);
    // Only an explicit true revalidates: the message's default is not applied.
    if (Base->has_revalflag && Base->revalflag)
        Rule->Flags |= QN_CONF_RULE_REVAL;
    else
        Rule->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_REVAL);
    if (Base->has_relatedflag) {
        if (Base->relatedflag)
            Rule->Flags |= QN_CONF_RULE_RELATED;
        else
            Rule->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_RELATED);
    }
    if (Base->has_vpnid)
        Rule->VpnId = Base->vpnid;
    if (Base->has_version)
        Rule->RuleVer = static_cast<int32_t>(Base->version);
    Rule->CustomerId = QN_PlatformGetCustomerId();
    struct timespec ts;
    Rule->TimeStamp = clock_gettime(CLOCK_REALTIME, &ts) == 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
    return 0;
}

QN_ERR_T _QN_PbToConfRuleMatchPort(const Range *PortRangePb, QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *PortRangeConf)
{
    if (PortRangePb == nullptr || PortRangeConf == nullptr)
        return -EINVAL;
    if (PortRangePb->begin > UINT16_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s %d: %u can't be assigned to %d\n", __func__, __LINE__, PortRangePb->begin,
                     PortRangeConf->LowerPort);
        return -EOVERFLOW;
    }
    PortRangeConf->LowerPort = static_cast<uint16_t>(PortRangePb->begin);
    // Computed in 64 bits: a length that would wrap past the top is refused, never turned into a
    // reversed or tiny range.
    uint64_t upper = PortRangePb->begin;
    if (PortRangePb->has_len && PortRangePb->len != 0)
        upper = static_cast<uint64_t>(PortRangePb->begin) + PortRangePb->len - 1U;
    if (upper > UINT16_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s %d: %llu can't be assigned to %d\n", __func__, __LINE__,
                     static_cast<unsigned long long>(upper), PortRangeConf->UpperPort);
        return -EOVERFLOW;
    }
    PortRangeConf->UpperPort = static_cast<uint16_t>(upper);
    return 0;
}

QN_ERR_T _QN_PbToConfRuleMatchFiveTuple(const FiveTuple *FiveTupleParam, QN_CONF_RULE_MATCH *MatchConf)
{
    if (FiveTupleParam == nullptr || MatchConf == nullptr)
        return -EINVAL;
    const FiveTuple *f = FiveTupleParam;
    QN_ERR_T rc = ConvertAddrs("dst", f->dstips, f->n_dstips, f->dstipv6s, f->n_dstipv6s, &MatchConf->Dst,
                               &MatchConf->DstIpNum, &MatchConf->Flags, QN_CONF_RULE_MATCH_DST_IP_RANGE);
    if (rc != 0)
        return rc;
    rc = ConvertAddrs("src", f->srcips, f->n_srcips, f->srcipv6s, f->n_srcipv6s, &MatchConf->Src, &MatchConf->SrcIpNum,
                      &MatchConf->Flags, QN_CONF_RULE_MATCH_SRC_IP_RANGE);
    if (rc != 0)
        return rc;
    rc = ConvertPorts("src", f->srcports, f->n_srcports, MatchConf->SrcPort, &MatchConf->SrcPortNum);
    if (rc != 0)
        return rc;
    rc = ConvertPorts("dst", f->dstports, f->n_dstports, MatchConf->DstPort, &MatchConf->DstPortNum);
    if (rc != 0)
        return rc;
    if (f->n_ethtype > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WARNING: the ethtype num (%zd) is over dpconf its num(%zd)",
                     static_cast<ssize_t>(f->n_ethtype), static_cast<ssize_t>(QN_CONF_RULE_LIST_MAX));
        return -EOVERFLOW;
    }
    MatchConf->EthTypeNum = static_cast<uint8_t>(f->n_ethtype);
    for (size_t i = 0; i < f->n_ethtype; i++) {
        if (f->ethtype[i] > UINT16_MAX)
            rc = -EOVERFLOW;
        else
            MatchConf->EthType[i] = static_cast<uint16_t>(f->ethtype[i]);
    }
    if (f->n_ipproto > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WARNING: the ipproto num (%zd) is over dpconf its num(%zd)",
                     static_cast<ssize_t>(f->n_ipproto), static_cast<ssize_t>(QN_CONF_RULE_LIST_MAX));
        return -EOVERFLOW;
    }
    MatchConf->ProtoNum = static_cast<uint8_t>(f->n_ipproto);
    for (size_t i = 0; i < f->n_ipproto; i++) {
        if (f->ipproto[i] > UINT8_MAX)
            rc = -EOVERFLOW;
        else
            MatchConf->Proto[i] = static_cast<uint8_t>(f->ipproto[i]);
    }
    return rc;
}

QN_ERR_T _QN_PbToConfRuleMatchInPort(const PolicyMatch *MatchPb, QN_CONF_RULE_MATCH *MatchConf)
{
    if (MatchPb == nullptr || MatchConf == nullptr)
        return -EINVAL;
    // Refused before anything is written: the record holds 64 in-ports.
    if (MatchPb->n_inport > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Policy match inport num (%zu) is over dpconf its num(%d)\n",
                     MatchPb->n_inport, QN_CONF_RULE_LIST_MAX);
        return -EOVERFLOW;
    }
    MatchConf->InPortNum = 0;
    for (size_t i = 0; i < MatchPb->n_inport; i++) {
        const PolicyMatchPort *p = MatchPb->inport[i];
        if (p == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Policy match inport %zu is null\n", i);
            return -EINVAL;
        }
        QN_CONF_RULE_MATCH_KEY_IFPORT *e = &MatchConf->InPort[MatchConf->InPortNum];
        e->Type = static_cast<uint8_t>(p->porttype);
        if ((p->porttype == QN_CONF_DP_IF_TYPE_QNCONN_C2C || p->porttype == QN_CONF_DP_IF_TYPE_QNCONN_C2P) &&
            p->conn != nullptr)
            e->Id = QN_PbToConfRuleConnId(p->conn);
        else
            e->Id = p->has_portid ? p->portid : 0;
        MatchConf->InPortNum++;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfRuleMatchSrcIpset(const PolicyMatch *MatchPb, QN_CONF_RULE_MATCH *MatchConf)
{
    if (MatchPb == nullptr || MatchConf == nullptr)
        return -EINVAL;
    if (MatchPb->n_srcportipsets > QN_CONF_RULE_LIST_MAX)
        return -EOVERFLOW;
    MatchConf->InPortNum = 0;
    for (size_t i = 0; i < MatchPb->n_srcportipsets; i++) {
        const PolicyMatchPort *p = MatchPb->srcportipsets[i];
        if (p == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Policy match srcport %zu is null\n", i);
            return -EINVAL;
        }
        if (p->porttype != QN_CONF_DP_IF_TYPE_LAN && p->porttype != QN_CONF_DP_IF_TYPE_WAN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "inport type (%d) is invalid\n", static_cast<int>(p->porttype));
            return -EINVAL;
        }
        MatchConf->InPort[MatchConf->InPortNum].Type = static_cast<uint8_t>(p->porttype);
        MatchConf->InPort[MatchConf->InPortNum].Id = p->has_portid ? p->portid : 0;
        MatchConf->InPortNum++;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfRuleMatchDstIpset(uint32_t VpnId, const PolicyMatch *MatchPb, QN_CONF_RULE_MATCH *MatchConf,
                                       BOOL *IsSuperDstIpset)
{
    if (MatchPb == nullptr || MatchConf == nullptr)
        return -EINVAL;
    QN_ERR_T rc;
    if (MatchPb->has_neighipv4 || MatchPb->neighipv6 != nullptr) {
        if (MatchPb->has_neighipv4) {
            rc = QN_PolicyBgpNeighIpsetName(VpnId, 0, MatchPb->neighipv4, nullptr, MatchConf->Dst.IpSetName,
                                            sizeof(MatchConf->Dst.IpSetName));
        } else {
            const ProtobufCBinaryData *b = &MatchPb->neighipv6->ipv6;
            if (b->len > sizeof(QN_IN6_ADDR)) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "neighipv6 invalid(ipv6 = %zu - %zu).\n", b->len, sizeof(QN_IN6_ADDR));
                return -EINVAL;
            }
            QN_IN6_ADDR a;
            memset(&a, 0, sizeof(a));
            rc = QN_GetIpv6AddrFromIpv6Pb(b, &a);
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -rc,
                             strerror(-rc));
                return rc;
            }
            rc =
                QN_PolicyBgpNeighIpsetName(VpnId, 1, 0, &a, MatchConf->Dst.IpSetName, sizeof(MatchConf->Dst.IpSetName));
        }
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_NeighIpsetNameGet failed(ret = %d)\n", rc);
            return rc;
        }
        MatchConf->Flags |= QN_CONF_RULE_MATCH_DST_IPSET;
        if (IsSuperDstIpset != nullptr)
            *IsSuperDstIpset = FALSE;
        return 0;
    }
    if (MatchPb->has_dstcustomerid && MatchPb->has_dstclientid) {
        if (MatchPb->dstcustomerid == QN_PlatformGetCustomerId() && MatchPb->dstclientid == QN_PlatformGetDeviceId())
            return 0;
        MatchConf->DstCustomerId = MatchPb->dstcustomerid;
        MatchConf->DstClientId = MatchPb->dstclientid;
        rc = QN_PolicyPeerSiteSuperIpsetName(VpnId, MatchPb->dstcustomerid, MatchPb->dstclientid,
                                             MatchConf->Dst.IpSetName, sizeof(MatchConf->Dst.IpSetName));
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "QN_PeerSiteSuperIpsetNameGet failed(dstcustomerid = %u dstclientid = %u ret = %d)\n",
                         MatchPb->dstcustomerid, MatchPb->dstclientid, rc);
            return rc;
        }
        MatchConf->Flags |= QN_CONF_RULE_MATCH_DST_IPSET;
        if (IsSuperDstIpset != nullptr)
            *IsSuperDstIpset = TRUE;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfRulePolicyMatch(uint32_t VpnId, uint32_t PolicyId, const PolicyMatch *MatchPb,
                                     QN_CONF_RULE_MATCH *MatchConf, BOOL *IsSuperDstIpset, BOOL *IsSuperSrcSiteIpset,
                                     BOOL *IsSuperDstSiteIpset)
{
    if (MatchPb == nullptr || MatchConf == nullptr)
        return -EINVAL;
    const PolicyMatch *m = MatchPb;
    if (m->has_dscp) {
        if (m->dscp > UINT8_MAX)
            return -EOVERFLOW;
        MatchConf->Dscp[0] = static_cast<uint8_t>(m->dscp);
        MatchConf->DscpNum = 1;
    }
    if (m->has_dstaccessunitid) {
        if (BoundedName(MatchConf->AcsName, sizeof(MatchConf->AcsName), "aces%u", m->dstaccessunitid) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ERROR: RtcPolicy->Match.DstAcsName is overflow. \n");
            return -EOVERFLOW;
        }
        MatchConf->Flags |= QN_CONF_RULE_MATCH_ACS_NAME;
    }
    QN_ERR_T rc;
    if (m->has_srcclientid && m->has_srccustomerid) {
        rc = QN_PolicyLocalSiteSuperIpsetName(VpnId, m->srccustomerid, m->srcclientid, MatchConf->Src.IpSetName,
                                              sizeof(MatchConf->Src.IpSetName));
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ERROR: srcIpsetName is too long. %u_%u \n", m->srccustomerid,
                         m->srcclientid);
            return rc;
        }
        MatchConf->Flags |= QN_CONF_RULE_MATCH_SRC_IPSET;
    }
    rc = _QN_PbToConfRuleMatchDstIpset(VpnId, m, MatchConf, IsSuperDstIpset);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PbToConfRuleMatchDstIpset failed(ret = %d).\n", rc);
        return rc;
    }
    if (m->fivetuple != nullptr) {
        rc = _QN_PbToConfRuleMatchFiveTuple(m->fivetuple, MatchConf);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " convert 5-tuple failed.\n");
            return rc;
        }
    }
    if (m->n_inport > 0) {
        rc = _QN_PbToConfRuleMatchInPort(m, MatchConf);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PbToConfRuleMatchInPort failed(ret = %d).\n", rc);
            return rc;
        }
    } else if (m->has_inporttype) {
        if (m->inporttype > UINT8_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " convert InPort[0].Type failed.\n");
            return -EOVERFLOW;
        }
        MatchConf->InPort[0].Type = static_cast<uint8_t>(m->inporttype);
        MatchConf->InPort[0].Id = m->has_inportid ? m->inportid : 0;
        MatchConf->InPortNum = 1;
    }
    if (m->has_outporttype) {
        if (m->outporttype > UINT8_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " convert OutPort[0].Type failed.\n");
            return -EOVERFLOW;
        }
        MatchConf->OutPort[0].Type = static_cast<uint8_t>(m->outporttype);
        MatchConf->OutPort[0].Id = m->has_outportid ? m->outportid : 0;
        MatchConf->OutPortNum = 1;
    }
    if (m->has_inpolicyid) {
        MatchConf->Flags |= QN_CONF_RULE_MATCH_IN_POLICY;
        MatchConf->InPolicyId = m->inpolicyid;
    }
    if (m->n_srcipsetids > 0) {
        if (MatchConf->Src.IpSetName[0] != '\0' || MatchConf->SrcIpNum > 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Multiple matching fields with conflicts!(ipsetname: %.64s)\n",
                         MatchConf->SrcIpNum > 0 ? "" : MatchConf->Src.IpSetName);
            return -EINVAL;
        }
        rc = QN_PolicySuperSiteIpsetName(VpnId, "src", PolicyId, MatchConf->Src.IpSetName,
                                         sizeof(MatchConf->Src.IpSetName));
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get SrcSiteIpsetName failed (%d:%s)\n", -rc, strerror(-rc));
            return rc;
        }
        if (IsSuperSrcSiteIpset != nullptr)
            *IsSuperSrcSiteIpset = TRUE;
    }
    if (m->n_dstipsetids > 0) {
        if (MatchConf->Dst.IpSetName[0] != '\0' || MatchConf->DstIpNum > 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Multiple matching fields with conflicts!(ipsetname: %.64s)\n",
                         MatchConf->DstIpNum > 0 ? "" : MatchConf->Dst.IpSetName);
            return -EINVAL;
        }
        rc = QN_PolicySuperSiteIpsetName(VpnId, "dst", PolicyId, MatchConf->Dst.IpSetName,
                                         sizeof(MatchConf->Dst.IpSetName));
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ERROR: get DstSiteIpsetName failed (%d:%s)\n", -rc, strerror(-rc));
            return rc;
        }
        if (IsSuperDstSiteIpset != nullptr)
            *IsSuperDstSiteIpset = TRUE;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfRuleActionOutputLan(PolicyLan *const *LansPb, size_t LansPbSize, QN_CONF_RULE_ACTIONS *ActionConf)
{
    if (LansPb == nullptr || LansPbSize == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "policy outgoing number = %zu is invalid\n", LansPbSize);
        return -EINVAL;
    }
    if (LansPbSize > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "policy outgoing number = %zu is invalid\n", LansPbSize);
        return -EOVERFLOW;
    }
    ActionConf->OutputNum = static_cast<uint8_t>(LansPbSize);
    for (size_t i = 0; i < LansPbSize; i++) {
        if (LansPb[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "LansPb[%u] is null\n", static_cast<unsigned>(i));
            return -EINVAL;
        }
        QN_CONF_RULE_ACTION_OUTPUT *o = &ActionConf->OutputArray[i];
        o->Type = QN_CONF_DP_IF_TYPE_LAN;
        o->Id = LansPb[i]->id;
        if (LansPb[i]->has_priority && LansPb[i]->priority != 0)
            o->Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfRuleActionOutputWan(PolicyWan *const *WansPb, size_t WansPbSize, QN_CONF_RULE_ACTIONS *ActionConf)
{
    if (WansPb == nullptr || WansPbSize == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "policy outgoing number is 0 or WansPb is null\n");
        return -EINVAL;
    }
    if (WansPbSize > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "policy outgoing number = %zu is invalid\n", WansPbSize);
        return -EOVERFLOW;
    }
    ActionConf->OutputNum = static_cast<uint8_t>(WansPbSize);
    for (size_t i = 0; i < WansPbSize; i++) {
        if (WansPb[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s wans(%u) is null\n", __func__, static_cast<unsigned>(i));
            return -EINVAL;
        }
        QN_CONF_RULE_ACTION_OUTPUT *o = &ActionConf->OutputArray[i];
        o->Type = QN_CONF_DP_IF_TYPE_WAN;
        o->Id = WansPb[i]->id;
        if (WansPb[i]->has_priority && WansPb[i]->priority != 0)
            o->Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
    }
    return 0;
}

QN_ERR_T _QN_PbToConfPolicyOutput(PolicyOutput *const *PolicyOutputPb, size_t PolicyOutputNum,
                                  QN_CONF_RULE_ACTIONS *ActionConf)
{
    if (PolicyOutputPb == nullptr || ActionConf == nullptr)
        return -EINVAL;
    // Refused before anything is written: the record holds 64 outputs.
    if (PolicyOutputNum > QN_CONF_RULE_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "policy output num (%zu) is over dp limit num (%d)\n", PolicyOutputNum,
                     QN_CONF_RULE_LIST_MAX);
        return -EOVERFLOW;
    }
    ActionConf->OutputNum = static_cast<uint8_t>(PolicyOutputNum);
    for (size_t i = 0; i < PolicyOutputNum; i++) {
        const PolicyOutput *p = PolicyOutputPb[i];
        if (p == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Policy output %zu is null\n", i);
            return -EINVAL;
        }
        QN_CONF_RULE_ACTION_OUTPUT *o = &ActionConf->OutputArray[i];
        if (p->has_outputvpnid) {
            ActionConf->Flags |= QN_CONF_RULE_ACTION_SET_VPN;
            ActionConf->SetVpnId = p->outputvpnid;
        }
        if (!p->has_probeflag || p->probeflag)
            o->Bits |= QN_CONF_RULE_OUTPUT_PROBE;
        else
            o->Bits &= static_cast<uint8_t>(~QN_CONF_RULE_OUTPUT_PROBE);
        if (p->outputtype > UINT8_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outputtype in protobuf format covert dp conf OutputType %d\n",
                         static_cast<int>(p->outputtype));
            return -EOVERFLOW;
        }
        o->Type = static_cast<uint8_t>(p->outputtype);
        switch (p->outputtype) {
        case QN_CONF_DP_IF_TYPE_LAN:
            if (p->lan == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ouput type is lan but lan param is null\n");
                return -EINVAL;
            }
            o->Id = p->lan->id;
            if (p->lan->has_priority && p->lan->priority != 0)
                o->Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
            break;
        case QN_CONF_DP_IF_TYPE_WAN:
            if (p->wan == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ouput type is wan but wan param is null\n");
                return -EINVAL;
            }
            o->Id = p->wan->id;
            if (p->wan->has_priority && p->wan->priority != 0)
                o->Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
            break;
        case QN_CONF_DP_IF_TYPE_QNCONN_C2C:
        case QN_CONF_DP_IF_TYPE_QNCONN_C2P:
            if (p->conn == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ouput type is connection but connection param is null\n");
                return -EINVAL;
            }
            o->Id = QN_PbToConfRuleConnId(p->conn);
            break;
        case QN_CONF_DP_IF_TYPE_TRANSCONN:
            if (p->transconn == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ouput type is transconn but transconn param is null\n");
                return -EINVAL;
            }
            o->Id = p->transconn->wanid;
            break;
        case QN_CONF_DP_IF_TYPE_LOCAL:
            o->Id = 0;
            o->Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
            break;
        case QN_CONF_DP_IF_TYPE_CONTINUE:
            o->Id = 0;
            break;
        default:
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "output type (%d) is invalid\n", static_cast<int>(p->outputtype));
            return -EINVAL;
        }
    }
    return 0;
}

QN_ERR_T _QN_PbToConfRuleAction(const PolicyAction *ActionPb, QN_CONF_RULE_ACTIONS *ActionConf)
{
    if (ActionPb == nullptr || ActionConf == nullptr)
        return -EINVAL;
    const PolicyAction *a = ActionPb;
    if (a->drop) {
        ActionConf->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_DROP;
        ActionConf->OutputNum = 1;
        return 0;
    }
    if (!a->has_strategy) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lack of strategy!\n");
        return -EINVAL;
    }
    if (a->strategy > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "OutputStrategy in protobuf format covert dp conf OutputStrategy %d\n",
                     static_cast<int>(a->strategy));
        return -EOVERFLOW;
    }
    ActionConf->OutputStrategy = static_cast<uint8_t>(a->strategy);
    if (a->has_accelerate) {
        if (a->accelerate)
            ActionConf->Flags |= QN_CONF_RULE_ACTION_ACCE;
        else
            ActionConf->Flags &= static_cast<uint8_t>(~QN_CONF_RULE_ACTION_ACCE);
    }
    if (a->has_dscpvalue) {
        ActionConf->Flags |= QN_CONF_RULE_ACTION_SET_DSCP;
        ActionConf->SetDscpValue = static_cast<uint8_t>(a->dscpvalue & 0xFFU);
    }
    if (a->has_revoutforce) {
        if (a->revoutforce)
            ActionConf->MoreFlags |= QN_CONF_RULE_ACTION_REV_OUT_FORCE;
        else
            ActionConf->MoreFlags &= static_cast<uint8_t>(~QN_CONF_RULE_ACTION_REV_OUT_FORCE);
    }
    if (a->has_resubmit) {
        if (a->resubmit)
            ActionConf->MoreFlags |= QN_CONF_RULE_ACTION_RESUBMIT;
        else
            ActionConf->MoreFlags &= static_cast<uint8_t>(~QN_CONF_RULE_ACTION_RESUBMIT);
    }
    if (a->has_outpolicyid) {
        ActionConf->Flags |= QN_CONF_RULE_ACTION_SET_POLICY;
        ActionConf->SetPolicyId = a->outpolicyid;
    }
    QN_ERR_T rc;
    if (a->n_policyoutput > 0) {
        rc = _QN_PbToConfPolicyOutput(a->policyoutput, a->n_policyoutput, ActionConf);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Protobuf to conf policy action output failed(%d:%s)\n", -rc,
                         strerror(-rc));
        return rc;
    }
    if (!a->has_outputtype)
        return 0;
    if (a->outputtype > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outputtype in protobuf format covert dp conf OutputType %d\n",
                     static_cast<int>(a->outputtype));
        return -EOVERFLOW;
    }
    const int netio = DeprecatedNetioType(a);
    switch (a->outputtype) {
    case QN_CONF_DP_IF_TYPE_LAN:
        rc = _QN_PbToConfRuleActionOutputLan(a->lans, a->n_lans, ActionConf);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Config outgoing lan failed\n");
        return rc;
    case QN_CONF_DP_IF_TYPE_WAN:
        rc = _QN_PbToConfRuleActionOutputWan(a->wans, a->n_wans, ActionConf);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Config outgoing wan failed\n");
        return rc;
    case QN_CONF_DP_IF_TYPE_QNCONN_C2C:
    case QN_CONF_DP_IF_TYPE_QNCONN_C2P:
        if (a->n_conns > QN_CONF_RULE_LIST_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "output num (%zu) is over dp limit num (%zu)\n", a->n_conns,
                         static_cast<size_t>(QN_CONF_RULE_LIST_MAX));
            return -ERANGE;
        }
        ActionConf->OutputNum = static_cast<uint8_t>(a->n_conns);
        for (size_t i = 0; i < a->n_conns; i++) {
            if (a->conns[i] == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "netiotype  (%u) connectivity(%u) is null\n",
                             static_cast<unsigned>(netio), static_cast<unsigned>(i));
                return -EINVAL;
            }
            ActionConf->OutputArray[i].Type = static_cast<uint8_t>(a->outputtype);
            ActionConf->OutputArray[i].Id = QN_PbToConfRuleConnId(a->conns[i]);
        }
        return 0;
    case QN_CONF_DP_IF_TYPE_TRANSCONN:
        if (a->transconn == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "netiotype  (%d) has no transconn\n", netio);
            return -EINVAL;
        }
        ActionConf->OutputNum = 1;
        ActionConf->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_TRANSCONN;
        ActionConf->OutputArray[0].Id = a->transconn->wanid;
        return 0;
    case QN_CONF_DP_IF_TYPE_LOCAL:
        ActionConf->OutputNum = 1;
        ActionConf->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
        ActionConf->OutputArray[0].Id = 0;
        ActionConf->OutputArray[0].Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
        return 0;
    case QN_CONF_DP_IF_TYPE_CONTINUE:
        ActionConf->OutputNum = 1;
        ActionConf->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_CONTINUE;
        ActionConf->OutputArray[0].Id = 0;
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "output type (%d) is invalid\n", static_cast<int>(a->outputtype));
        return -EINVAL;
    }
}

QN_ERR_T QN_PbToConfPolicyRule(const PolicyItem *RulePb, QN_CONF_RULE *RuleConf, BOOL *IsSuperDstIpset,
                               BOOL *IsSuperSrcSiteIpset, BOOL *IsSuperDstSiteIpset)
{
    if (RulePb == nullptr || RuleConf == nullptr || RulePb->forwardparams == nullptr || RulePb->match == nullptr ||
        RulePb->action == nullptr)
        return -EINVAL;
    QN_ERR_T rc = _QN_PbToConfRuleBase(RulePb->forwardparams, RuleConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild base info in protobuf \n");
        return rc;
    }
    if (RulePb->has_bypass) {
        if (RulePb->bypass)
            RuleConf->Flags |= QN_CONF_RULE_INVALID;
        else
            RuleConf->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_INVALID);
    }
    if (RulePb->has_exclusivemode) {
        if (RulePb->exclusivemode)
            RuleConf->Flags |= QN_CONF_RULE_EXCLU;
        else
            RuleConf->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_EXCLU);
    }
    if (RulePb->has_customerid)
        RuleConf->CustomerId = RulePb->customerid;
    if (RulePb->has_proxyprotocol)
        RuleConf->ProxyProtocol = static_cast<uint8_t>(RulePb->proxyprotocol & 0xFFU);
    if (RulePb->has_probeenable) {
        if (RulePb->probeenable)
            RuleConf->Flags |= QN_CONF_RULE_PROBE;
        else
            RuleConf->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_PROBE);
    }
    if (RulePb->has_transit) {
        if (RulePb->transit)
            RuleConf->Flags |= QN_CONF_RULE_TRANSIT;
        else
            RuleConf->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_TRANSIT);
    }
    rc = _QN_PbToConfRulePolicyMatch(RuleConf->VpnId, RulePb->forwardparams->id, RulePb->match, &RuleConf->Match,
                                     IsSuperDstIpset, IsSuperSrcSiteIpset, IsSuperDstSiteIpset);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild match info in protobuf: %s\n", strerror(-rc));
        return rc;
    }
    rc = _QN_PbToConfRuleAction(RulePb->action, &RuleConf->Actions);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild action info in protobuf: %s\n", strerror(-rc));
        return rc;
    }
    RuleConf->Actions.InboundRateLimitId = RulePb->has_inboundratelimitid ? RulePb->inboundratelimitid : 0;
    RuleConf->Actions.OutboundRateLimitId = RulePb->has_outboundratelimitid ? RulePb->outboundratelimitid : 0;
    return rc;
}

QN_ERR_T QN_PbToConfDnsPolicyRule(const DnsPolicyItem *DnsRulePb, QN_CONF_RULE *RuleConf)
{
    if (DnsRulePb == nullptr || RuleConf == nullptr || DnsRulePb->forwardparams == nullptr ||
        DnsRulePb->match == nullptr || DnsRulePb->action == nullptr)
        return -EINVAL;
    QN_ERR_T rc = _QN_PbToConfRuleBase(DnsRulePb->forwardparams, RuleConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild base info in protobuf \n");
        return rc;
    }
    if (DnsRulePb->has_bypass) {
        if (DnsRulePb->bypass)
            RuleConf->Flags |= QN_CONF_RULE_INVALID;
        else
            RuleConf->Flags &= static_cast<uint16_t>(~QN_CONF_RULE_INVALID);
    }
    rc = _QN_PbToConfRulePolicyMatch(RuleConf->VpnId, DnsRulePb->forwardparams->id, DnsRulePb->match, &RuleConf->Match,
                                     nullptr, nullptr, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild match info in protobuf: %s\n", strerror(-rc));
        return rc;
    }
    rc = _QN_PbToConfRuleAction(DnsRulePb->action, &RuleConf->Actions);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found vaild action info in protobuf: %s\n", strerror(-rc));
    return rc;
}

QN_ERR_T QN_PbToConfGetRuleKeyFromRulePb(const PolicyItem *RulePb, uint32_t *CustomerId, uint32_t *RuleId)
{
    if (RuleId != nullptr && RulePb != nullptr && RulePb->forwardparams != nullptr)
        *RuleId = RulePb->forwardparams->id;
    if (CustomerId != nullptr)
        *CustomerId = QN_PlatformGetCustomerId();
    return 0;
}

QN_ERR_T QN_PbToConfGetExtIdFromRulePb(const PolicyItem *RulePb, QN_SECURITY_FEATURE_TYPE ExtType, char *ExtId,
                                       uint32_t ExtIdIdSize)
{
    if (RulePb == nullptr || RulePb->action == nullptr)
        return 0;
    const PolicyAction *action = RulePb->action;
    for (size_t i = 0; i < action->n_securityfeature; i++) {
        const SecurityFeature *f = action->securityfeature[i];
        if (f == nullptr || f->id == nullptr || f->type != static_cast<uint32_t>(ExtType))
            continue;
        if (ExtId == nullptr || ExtIdIdSize == 0 || QN_SafeStrCopy(ExtId, ExtIdIdSize, f->id) >= ExtIdIdSize) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ExtId is overflow\n");
            return -EOVERFLOW;
        }
        return 0;
    }
    return -ENOENT;
}

QN_ERR_T QN_ConfigAddPolicyExt(const PolicyItem *, QN_CONF_RULE *)
{
    return 0;
}

QN_ERR_T QN_ConfigDelPolicyExt(const PolicyItem *)
{
    return 0;
}
