#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

const char *const sg_SiteIpsetFlowDirectionStr[] = {"src", "dst"};

// A zeroed record naming the set; -75 for a name the datapath cannot hold.
QN_ERR_T ConfByName(const char *IpsetName, QN_CONF_IPSET *Conf)
{
    memset(Conf, 0, sizeof(*Conf));
    if (IpsetName == nullptr)
        return -EINVAL;
    size_t len = strnlen(IpsetName, sizeof(Conf->Name));
    if (len >= sizeof(Conf->Name)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IpsetName %.*s is overflow\n", static_cast<int>(len), IpsetName);
        return -EOVERFLOW;
    }
    memcpy(Conf->Name, IpsetName, len);
    return 0;
}

} // namespace

QN_ERR_T QN_SiteIpsetNameGet(const char *IpSetUuid, char *SiteIpsetName, size_t SiteIpsetNameSize)
{
    if (IpSetUuid == nullptr || SiteIpsetName == nullptr || SiteIpsetNameSize == 0)
        return -EINVAL;
    int n = snprintf(SiteIpsetName, SiteIpsetNameSize, "siteIpset_%s", IpSetUuid);
    return n < 0 || static_cast<size_t>(n) >= SiteIpsetNameSize ? -EOVERFLOW : 0;
}

QN_ERR_T QN_SuperSiteIpsetNameGet(uint32_t VpnId, QN_SITE_IPSET_DIRECTION FlowDirection, uint32_t PolicyId,
                                  char *SuperSiteIpset, size_t SuperSiteIpsetSize)
{
    if (FlowDirection != QN_SITE_IPSET_DIRECTION_SRC && FlowDirection != QN_SITE_IPSET_DIRECTION_DST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid str pos %d.\n", static_cast<int>(FlowDirection));
        return -EINVAL;
    }
    if (SuperSiteIpset == nullptr || SuperSiteIpsetSize == 0)
        return -EINVAL;
    int n = snprintf(SuperSiteIpset, SuperSiteIpsetSize, "vpn%u_%s_super_siteIpset_%u", VpnId,
                     sg_SiteIpsetFlowDirectionStr[FlowDirection], PolicyId);
    return n < 0 || static_cast<size_t>(n) >= SuperSiteIpsetSize ? -EOVERFLOW : 0;
}

QN_ERR_T QN_AgentGetIpsetVersionByName(const char *IpsetName, uint64_t *Version)
{
    QN_CONF_IPSET conf;
    QN_ERR_T ret = ConfByName(IpsetName, &conf);
    if (ret < 0 || Version == nullptr)
        return ret < 0 ? ret : -EINVAL;
    uint64_t version = 0;
    ret = QN_ImcConfGet(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_GET_VERSION, &conf, sizeof(conf), &version,
                        sizeof(version));
    if (ret == -ENOENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ipset %s is not exist\n", conf.Name);
        return ret;
    }
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc get ipset version error. ipsetName: %s.(ret:%d)\n", conf.Name, ret);
        return ret;
    }
    *Version = version;
    return 0;
}

QN_ERR_T QN_AgentIpsetTestStrictEntry(const char *IpsetName, const QN_CONF_IP_MASK *TargetIpMask)
{
    QN_CONF_IPSET conf;
    QN_ERR_T ret = ConfByName(IpsetName, &conf);
    if (ret < 0 || TargetIpMask == nullptr)
        return ret < 0 ? ret : -EINVAL;
    conf.Entry.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET;
    conf.Entry.QueryOption.IsStrict = TRUE;
    if (TargetIpMask->IpType == 0)
        conf.Entry.NetEntry.Addr.Ip = TargetIpMask->Ip;
    else
        conf.Entry.NetEntry.Addr.Ip6 = TargetIpMask->Ip6;
    conf.Entry.NetEntry.IpType = TargetIpMask->IpType;
    conf.Entry.NetEntry.Mask = TargetIpMask->Mask;
    ret = QN_ImcConfGet(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_TEST_ENTRY, &conf, sizeof(conf), nullptr, 0);
    if (ret < 0 && ret != -ENOENT)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipset imc test strict remote error. ipsetName: %s.(ret:%d)\n", conf.Name,
                     ret);
    return ret;
}

QN_ERR_T QN_AgentGetIpsetNumberByName(const char *IpsetName, uint32_t *IpNumber)
{
    QN_CONF_IPSET conf;
    QN_ERR_T ret = ConfByName(IpsetName, &conf);
    if (ret < 0 || IpNumber == nullptr)
        return ret < 0 ? ret : -EINVAL;
    uint32_t num = 0;
    ret = QN_ImcConfGet(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_GET_ENTRY_NUM, &conf, sizeof(conf), &num, sizeof(num));
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc get ipset number error. ipsetName: %s.(ret:%d)\n", conf.Name, ret);
        return ret;
    }
    *IpNumber = num;
    return 0;
}

void QN_AgentSubIpsetNameEntryListRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_SubIpsetNameEntry *entry;
    QN_SubIpsetNameEntry *next;
    QN_ListForEachEntrySafe(entry, next, Head, List)
    {
        QN_ListDelInit(&entry->List);
        QN_AgentMemFree(entry);
    }
}

QN_ERR_T _QN_AgentGetIpsetNameBySuperIpset(const void *Reply, size_t ReplyBytes, void *Args)
{
    QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(Args);
    if (Reply == nullptr || head == nullptr)
        return -EINVAL;
    if (ReplyBytes <= sizeof(QN_IPSET_DATA_HEAD) - 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Reply Head error\n");
        return -EINVAL;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(Reply);
    uint32_t num = 0;
    memcpy(&num, bytes + offsetof(QN_IPSET_DATA_HEAD, EntryNum), sizeof(num));
    if ((ReplyBytes - sizeof(QN_IPSET_DATA_HEAD)) / QN_IPSET_NAME_LEN < num) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Replay ipsetEntry error\n");
        return -EINVAL;
    }
    for (uint32_t i = 0; i < num; i++) {
        QN_SubIpsetNameEntry *entry =
            static_cast<QN_SubIpsetNameEntry *>(QN_AgentMemZeroAlloc(sizeof(QN_SubIpsetNameEntry)));
        if (entry == nullptr) {
            QN_AgentSubIpsetNameEntryListRelease(head);
            return -ENOMEM;
        }
        memcpy(entry->Name, bytes + sizeof(QN_IPSET_DATA_HEAD) + static_cast<size_t>(i) * QN_IPSET_NAME_LEN,
               sizeof(entry->Name));
        // The datapath's name fills 64 bytes; keep the copy a terminated text.
        entry->Name[sizeof(entry->Name) - 1] = '\0';
        QN_ListAdd(&entry->List, head);
    }
    return 0;
}

QN_ERR_T QN_AgentGetSubnetIpsetBySuperIpset(const char *IpsetName, QN_LIST_HEAD *Head)
{
    QN_CONF_IPSET conf;
    QN_ERR_T ret = ConfByName(IpsetName, &conf);
    if (ret < 0 || Head == nullptr)
        return ret < 0 ? ret : -EINVAL;
    ret = QN_ImcConfGetByFunc(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_GET_ENTRIES, &conf, sizeof(conf),
                              _QN_AgentGetIpsetNameBySuperIpset, Head);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc get sub ipset error. ipsetName: %s.(ret:%d)\n", conf.Name, ret);
        QN_AgentSubIpsetNameEntryListRelease(Head);
    }
    return ret;
}
