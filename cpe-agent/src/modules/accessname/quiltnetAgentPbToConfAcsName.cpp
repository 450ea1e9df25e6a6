/*
 * Turns one access unit message into the agent's record. QN_AgentAcsNamePbToConf allocates the
 * address and domain arrays from the counts the message declares, then hands the record to set and
 * list converters that append entries and advance IpNum or DomainNum. Those counters are shared
 * state: IPv4 and IPv6 entries go into one array under one counter, so the record must arrive
 * zeroed. The declared count travels along as the capacity and is checked before each entry is
 * written. An error climbs unchanged to the top, where both arrays are freed.
 */
#include "cpe-agent/src/modules/accessname/quiltnetAgentPbToConfAcsName.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

#define ACS_ERR(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Fmt, ##__VA_ARGS__)

// Appends at IpNum rather than at index 0, so several calls can fill one array in turn. With room
// for 3 entries, two addresses from a first call take slots 0 and 1, one from the next call takes
// slot 2, and a fourth address gives -EOVERFLOW.
int QN_AgentAcsNamePbToConfIpList(IpType **Iplist, size_t IplistNum, uint32_t OrchIpSetId, uint32_t OrchAppId,
                                  QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t IpEntriesNum)
{
    for (size_t i = 0; i < IplistNum; i++) {
        if (Iplist[i] == nullptr) {
            ACS_ERR("iplist item is null\n");
            return -EINVAL;
        }
        // The array has as many entries as the message declared, while the lists may be longer;
        // without this test the write below would run past the allocation.
        if (AcsNameConf->IpNum >= IpEntriesNum) {
            ACS_ERR("IpNum %u is overflow, alloc ip entries num %u\n", AcsNameConf->IpNum, IpEntriesNum);
            return -EOVERFLOW;
        }
        uint32_t ip = 0;
        uint8_t mask = 0;
        if (QN_IpTypes2Cidr(Iplist[i], &ip, &mask) != 0) {
            ACS_ERR("Trans ip type to ip with mask failed\n");
            return -EINVAL;
        }
        QN_AGENT_ACSNAME_IP_ENTRY &e = AcsNameConf->IpEntries[AcsNameConf->IpNum];
        e.IpWithMask.Ip = ip;
        e.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV4;
        e.IpWithMask.Mask = mask;
        e.OrchIpSetId = OrchIpSetId;
        e.OrchAppId = OrchAppId;
        AcsNameConf->IpNum++;
    }
    return 0;
}

// Shares the array and IpNum with the IPv4 converter, so IpEntriesNum is the room for both
// families together.
int QN_AgentAcsNamePbToConfIpListV6(Ipv6Type **Iplist, size_t IplistNum, uint32_t OrchIpSetId, uint32_t OrchAppId,
                                    QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t IpEntriesNum)
{
    for (size_t i = 0; i < IplistNum; i++) {
        if (Iplist[i] == nullptr) {
            ACS_ERR("ipv6list item is null\n");
            return -EINVAL;
        }
        if (AcsNameConf->IpNum >= IpEntriesNum) {
            ACS_ERR("IpNum %u is overflow, alloc ip entries num %u\n", AcsNameConf->IpNum, IpEntriesNum);
            return -EOVERFLOW;
        }
        QN_AGENT_ACSNAME_IP_ENTRY &e = AcsNameConf->IpEntries[AcsNameConf->IpNum];
        uint8_t mask = 0;
        // A prefix beyond 128 would be taken as a host: refused like the IPv4 one above 32.
        if (QN_GetIpv6WithMaskByIpv6Type(Iplist[i], &e.IpWithMask.Ip6, &mask) != 0 || mask > 128) {
            // The address is converted straight into the slot, so a failure may have left bytes
            // there. The slot is cleared and IpNum is not advanced, which keeps the unused part of
            // the array zeroed.
            memset(&e, 0, sizeof(e));
            ACS_ERR("Trans ipv6 type to ip with mask failed\n");
            return -EINVAL;
        }
        e.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV6;
        e.IpWithMask.Mask = mask;
        e.OrchIpSetId = OrchIpSetId;
        e.OrchAppId = OrchAppId;
        AcsNameConf->IpNum++;
    }
    return 0;
}

// Tags each entry with the id and appid of the set it came from. A set may carry both families,
// its IPv4 addresses being placed first; a set with neither adds nothing. The first failure ends
// the run and leaves later sets unread.
int QN_AgentAcsNamePbToConfIpSetItem(IpSetItem **IpSetItems, size_t IpSetItemNum, QN_AGENT_ACSNAME_CONF *AcsNameConf,
                                     uint32_t IpEntriesNum)
{
    for (size_t i = 0; i < IpSetItemNum; i++) {
        const IpSetItem *set = IpSetItems[i];
        if (set == nullptr) {
            ACS_ERR("ipset item [%zu] is null\n", i);
            return -EINVAL;
        }
        int ret = 0;
        if (set->n_iplist > 0) {
            ret = QN_AgentAcsNamePbToConfIpList(set->iplist, set->n_iplist, set->id, set->appid, AcsNameConf,
                                                IpEntriesNum);
            if (ret != 0) {
                ACS_ERR("Agent acsname ip list pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
        }
        if (set->n_ipv6list > 0) {
            ret = QN_AgentAcsNamePbToConfIpListV6(set->ipv6list, set->n_ipv6list, set->id, set->appid, AcsNameConf,
                                                  IpEntriesNum);
            if (ret != 0) {
                ACS_ERR("Agent acsname ipv6 list pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
        }
    }
    return 0;
}

// Works like the address converters, with DomainNum as the append position. A repeated name is
// stored again, as nothing here looks for duplicates.
int QN_AgentAcsNamePbToConfDomainList(char **DomainList, size_t DomainListNum, uint32_t OrchDomainSetId,
                                      uint32_t OrchAppId, QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t DomainEntriesNum)
{
    for (size_t i = 0; i < DomainListNum; i++) {
        if (DomainList[i] == nullptr) {
            ACS_ERR("domainlist item is null\n");
            return -EINVAL;
        }
        if (AcsNameConf->DomainNum >= DomainEntriesNum) {
            ACS_ERR("DomainNum %u is overflow, alloc domain entries num %u\n", AcsNameConf->DomainNum,
                    DomainEntriesNum);
            return -EOVERFLOW;
        }
        QN_AGENT_ACSNAME_DOMAIN_ENTRY &e = AcsNameConf->DomainEntries[AcsNameConf->DomainNum];
        // The terminating zero needs a byte too, so a name of exactly sizeof(e.Domain) characters
        // is already refused. It is refused and not cut because a cut name would be a different
        // domain.
        if (strlen(DomainList[i]) >= sizeof(e.Domain)) {
            ACS_ERR("domainlist item is overflow\n");
            return -EOVERFLOW;
        }
        QN_SafeStrCopy(e.Domain, sizeof(e.Domain), DomainList[i]);
        e.OrchDomainSetId = OrchDomainSetId;
        e.OrchAppId = OrchAppId;
        AcsNameConf->DomainNum++;
    }
    return 0;
}

int QN_AgentAcsNamePbToConfDomainSetItem(DomainSetItem **DomainSetItems, size_t DomainSetItemNum,
                                         QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t DomainEntriesNum)
{
    for (size_t i = 0; i < DomainSetItemNum; i++) {
        const DomainSetItem *set = DomainSetItems[i];
        if (set == nullptr) {
            ACS_ERR("domainset item [%zu] is null\n", i);
            return -EINVAL;
        }
        if (set->n_domainlist == 0)
            continue;
        int ret = QN_AgentAcsNamePbToConfDomainList(set->domainlist, set->n_domainlist, set->id, set->appid,
                                                    AcsNameConf, DomainEntriesNum);
        if (ret != 0) {
            ACS_ERR("Agent acsname domain list pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

// Only Target[0] is used, and the choice goes to an IPv4 address first, then IPv6, then a domain
// name. When the message holds none of them, TargetNum keeps the value it came with, and that
// alone is no error.
int QNCtrl_AcsProbePbToConf(const ProbeItem *ProbePb, QN_CONF_ACS_PROBE *ProbeConf)
{
    if (ProbePb == nullptr || ProbeConf == nullptr)
        return -EINVAL;
    if (ProbePb->netaddrtype == 1) {
        ProbeConf->IpType = QN_IN_ADDR_TYPE_IPV4;
    } else if (ProbePb->netaddrtype == 2) {
        ProbeConf->IpType = QN_IN_ADDR_TYPE_IPV6;
    } else {
        ACS_ERR("netaddrtype is invalid\n");
        return -EINVAL;
    }
    // Protocols are appended from ProtocolNum on, so the probe record has to start zeroed. Those
    // beyond the size of the array are dropped without an error.
    const size_t slots = sizeof(ProbeConf->Protocol) / sizeof(ProbeConf->Protocol[0]);
    for (size_t i = 0; i < ProbePb->n_probeprotocol && ProbeConf->ProtocolNum < slots; i++)
        ProbeConf->Protocol[ProbeConf->ProtocolNum++] = ProbePb->probeprotocol[i];

    int ret = 0;
    QN_CONF_ACS_PROBE_TARGET &t = ProbeConf->Target[0];
    if (ProbePb->n_dstipv4list > 0) {
        t.Type = QN_CONF_ACS_PROBE_TARGET_TYPE_IP;
        t.Ip.AddrType = QN_IN_ADDR_TYPE_IPV4;
        // The message carries the address as an integer in host order and the record wants network
        // order: 0xC0A80101 becomes the bytes C0 A8 01 01, that is 192.168.1.1. Further addresses
        // in the list are ignored.
        uint32_t be = htonl(ProbePb->dstipv4list[0]);
        memcpy(&t.Ip.Addr, &be, sizeof(be));
        ProbeConf->TargetNum = 1;
    } else {
        bool stored = false;
        for (size_t i = 0; i < ProbePb->n_dstipv6list; i++) {
            QN_IN6_ADDR a6;
            memset(&a6, 0, sizeof(a6));
            ret = QN_GetIpv6AddrFromIpv6Pb(&ProbePb->dstipv6list[i], &a6);
            if (ret != 0) {
                ACS_ERR("IPV6 Address Format Conversion Failed\n");
                ret = -EINVAL;
                continue;
            }
            t.Type = QN_CONF_ACS_PROBE_TARGET_TYPE_IP;
            t.Ip.AddrType = QN_IN_ADDR_TYPE_IPV6;
            memcpy(&t.Ip.Addr, &a6, sizeof(a6));
            ProbeConf->TargetNum = 1;
            stored = true;
            // An earlier address may have left -EINVAL in ret; a usable one clears it, so a list
            // with a bad first and a good second address succeeds.
            ret = 0;
            break;
        }
        if (!stored && ProbePb->n_dstdomain > 0 && ProbePb->dstdomain[0] != nullptr) {
            t.Type = QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN;
            // A longer name is cut to the field; the datapath only resolves it.
            snprintf(t.Domain, sizeof(t.Domain), "%s", ProbePb->dstdomain[0]);
            ProbeConf->TargetNum = 1;
        }
    }
    if (ProbePb->has_dstport) {
        // Cut to 16 bits, 70000 would probe port 4464: refused like a prefix beyond its family.
        if (ProbePb->dstport > UINT16_MAX) {
            ACS_ERR("probe dstport %u is over %u\n", ProbePb->dstport, UINT16_MAX);
            return -EOVERFLOW;
        }
        ProbeConf->DstPort = static_cast<uint16_t>(ProbePb->dstport);
    }
    return ret;
}

// Nulling the pointers after the free lets QN_ReleaseAcsNameConf run on a record whose conversion
// failed without freeing the arrays twice.
static void FreeEntries(QN_AGENT_ACSNAME_CONF *Conf)
{
    QN_AgentMemFree(Conf->IpEntries);
    QN_AgentMemFree(Conf->DomainEntries);
    Conf->IpEntries = nullptr;
    Conf->DomainEntries = nullptr;
}

// The name and url checks return directly because nothing has been allocated yet, while failures
// from the first allocation on have to leave through the fail label.
int QN_AgentAcsNamePbToConf(const AccessUnitItem *AcsNamePb, QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AcsNamePb == nullptr || AcsNameConf == nullptr)
        return -EINVAL;
    AcsNameConf->AcsId = AcsNamePb->id;
    // Unit id 7 gives the name "aces7". snprintf returns the length it needed, so a result equal
    // to the buffer size already means the name was cut.
    int n = snprintf(AcsNameConf->AcsName, sizeof(AcsNameConf->AcsName), QN_AGENT_ACSNAME_FMT, AcsNamePb->id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(AcsNameConf->AcsName)) {
        ACS_ERR("AcsName is overflow\n");
        return -EOVERFLOW;
    }
    AcsNameConf->Version = AcsNamePb->has_version ? AcsNamePb->version : 0;
    if (QN_IsOrchPersistentConfEnable())
        AcsNameConf->PersistentFlag = (AcsNamePb->has_persistentflag && AcsNamePb->persistentflag) ? TRUE : FALSE;

    uint32_t addrNum =
        (AcsNamePb->has_ipnum ? AcsNamePb->ipnum : 0) + (AcsNamePb->has_ipv6num ? AcsNamePb->ipv6num : 0);
    uint32_t domainNum = AcsNamePb->has_domainnum ? AcsNamePb->domainnum : 0;
    // Declared before the first goto, since C++ does not allow a jump to the label past an
    // initialised variable of the same scope.
    int ret = 0;

    if (AcsNamePb->url != nullptr && AcsNamePb->url[0] != '\0') {
        if (strlen(AcsNamePb->url) >= sizeof(AcsNameConf->Url)) {
            ACS_ERR("Url is overflow\n");
            return -EOVERFLOW;
        }
        QN_SafeStrCopy(AcsNameConf->Url, sizeof(AcsNameConf->Url), AcsNamePb->url);
        // With a url the record carries only the declared counts and no arrays are allocated, so a
        // non-zero IpNum or DomainNum does not mean here that there are entries to read.
        AcsNameConf->IpNum = addrNum;
        AcsNameConf->DomainNum = domainNum;
    } else {
        if (addrNum > 0) {
            AcsNameConf->IpEntries = static_cast<QN_AGENT_ACSNAME_IP_ENTRY *>(
                QN_AgentMemZeroAlloc(sizeof(QN_AGENT_ACSNAME_IP_ENTRY) * static_cast<size_t>(addrNum)));
            if (AcsNameConf->IpEntries == nullptr) {
                ACS_ERR("Alloc memory failed\n");
                ret = -ENOMEM;
                goto fail;
            }
            // Sets take precedence: once one is present the plain lists are ignored. Entries from
            // the plain lists get 0 for both the set id and the app id.
            if (AcsNamePb->n_ipset > 0) {
                ret = QN_AgentAcsNamePbToConfIpSetItem(AcsNamePb->ipset, AcsNamePb->n_ipset, AcsNameConf, addrNum);
                if (ret != 0) {
                    ACS_ERR("Agent acsname ip set pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                    goto fail;
                }
            } else {
                ret = QN_AgentAcsNamePbToConfIpList(AcsNamePb->iplist, AcsNamePb->n_iplist, 0, 0, AcsNameConf, addrNum);
                if (ret != 0) {
                    ACS_ERR("Agent acsname ip list pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                    goto fail;
                }
                ret = QN_AgentAcsNamePbToConfIpListV6(AcsNamePb->ipv6list, AcsNamePb->n_ipv6list, 0, 0, AcsNameConf,
                                                      addrNum);
                if (ret != 0) {
                    ACS_ERR("Agent acsname ipv6 list pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                    goto fail;
                }
            }
        }
        if (domainNum > 0) {
            AcsNameConf->DomainEntries = static_cast<QN_AGENT_ACSNAME_DOMAIN_ENTRY *>(
                QN_AgentMemZeroAlloc(sizeof(QN_AGENT_ACSNAME_DOMAIN_ENTRY) * static_cast<size_t>(domainNum)));
            if (AcsNameConf->DomainEntries == nullptr) {
                ACS_ERR("Alloc memory failed\n");
                ret = -ENOMEM;
                goto fail;
            }
            if (AcsNamePb->n_domainset > 0) {
                ret = QN_AgentAcsNamePbToConfDomainSetItem(AcsNamePb->domainset, AcsNamePb->n_domainset, AcsNameConf,
                                                           domainNum);
                if (ret != 0) {
                    ACS_ERR("Agent acsname domain set item pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                    goto fail;
                }
            } else {
                ret = QN_AgentAcsNamePbToConfDomainList(AcsNamePb->domainlist, AcsNamePb->n_domainlist, 0, 0,
                                                        AcsNameConf, domainNum);
                if (ret != 0) {
                    ACS_ERR("Agent acsname domain list pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
                    goto fail;
                }
            }
        }
    }
    // Converted after the entries, so a bad probe also discards arrays that were filled
    // successfully and the whole unit is refused.
    if (AcsNamePb->probeitem != nullptr) {
        ret = QNCtrl_AcsProbePbToConf(AcsNamePb->probeitem, &AcsNameConf->Probe);
        if (ret != 0) {
            ACS_ERR("Agent acsname probe pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
            goto fail;
        }
    }
    return 0;
fail:
    FreeEntries(AcsNameConf);
    return ret;
}

// The counters must go together with the arrays: the converters append at IpNum and DomainNum, so
// old values would make the next use of the record start in the middle of its new arrays.
void QN_ReleaseAcsNameConf(QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AcsNameConf == nullptr)
        return;
    FreeEntries(AcsNameConf);
    memset(AcsNameConf, 0, sizeof(*AcsNameConf));
}

void QN_ReleaseAcsNameStr(char *AcsNameStr)
{
    QN_AgentMemFree(AcsNameStr);
}
