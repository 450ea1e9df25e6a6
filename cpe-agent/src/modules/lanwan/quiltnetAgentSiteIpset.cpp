#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_safe_str.h"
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
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IpsetName %.*s is overflow\n", QN_Utf8PrintLen(IpsetName, len), IpsetName);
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

namespace {

const uint32_t kSiteIpsetSize = 1024;
const uint32_t kSuperSiteIpsetSize = 64;
const size_t kUuidMax = 32;
const uint16_t kSiteIpsetRequestType = 475;
// The rebuild's temporary set is "<name>_tmp": the name may hold at most 63 - 4 characters.
const size_t kSiteIpsetNameMaxForRebuild = QN_IPSET_NAME_LEN - 1 - 4;

QN_ERR_T Errno(int Ret)
{
    return Ret < 0 ? -Ret : Ret;
}

// Records a set in the store under Type when the store has no table of that name yet.
QN_ERR_T StoreTable(const char *Name, QN_IPSET_TABLE_TYPE Type, uint64_t Version, bool *Failed)
{
    *Failed = false;
    if (QN_RtcIpsetTableIsExistByName(Name))
        return 0;
    QN_ERR_T ret = QN_RtcIpsetTableCreate(Name);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create db ipset %s table failed\n", Name);
        *Failed = true;
        return ret;
    }
    QN_IPSET_PERSIST_CONF conf;
    memset(&conf, 0, sizeof(conf));
    snprintf(conf.IpsetName, sizeof(conf.IpsetName), "%s", Name);
    conf.Type = Type;
    conf.Content.Version = Version;
    ret = QN_RtcIpsetAddPersistentConf(&conf);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ipset %s to ipsetinfo table failed\n", Name);
        *Failed = true;
    }
    return ret;
}

QN_ERR_T StoreRow(const char *Row, const char *Table, bool Add)
{
    char buf[QN_IPSET_NAME_LEN] = {};
    snprintf(buf, sizeof(buf), "%s", Row);
    QN_IPSET_CONTENT_CONF content = {};
    content.Num = 1;
    content.EachSize = sizeof(buf);
    content.Content = buf;
    return Add ? QN_RtcIpsetTableAddContent(&content, Table) : QN_RtcIpsetTableDelContent(&content, Table);
}

QN_ERR_T _QN_AgentAddSiteIpsetAndGetRequestIpsets(const char *const *Ids, size_t N, const char *Super,
                                                  const char **Request, size_t *Count)
{
    if (Ids == nullptr || Super == nullptr || Request == nullptr || Count == nullptr || *Count < N) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null pointer.\n");
        return -EINVAL;
    }
    *Count = 0;
    for (size_t i = 0; i < N; i++) {
        if (Ids[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null pointer loop = %zu.\n", i);
            continue;
        }
        char name[QN_IPSET_NAME_LEN];
        QN_ERR_T ret = QN_SiteIpsetNameGet(Ids[i], name, sizeof(name));
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get IpsetName failed (%d:%s)\n", Errno(ret), strerror(Errno(ret)));
            return ret;
        }
        ret = QN_RTCIpsetHashNetCreate(name, kSiteIpsetSize);
        if (ret < 0 && ret != -EEXIST) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create ipset %s failed (%d:%s)\n", name, Errno(ret),
                         strerror(Errno(ret)));
            return ret;
        }
        bool failed = false;
        ret = StoreTable(name, QN_SUB_SITE_IPSET, 0, &failed);
        if (failed)
            return ret;
        if (QN_RTCIpsetTestStrictEntry(Super, name) == 0)
            continue;
        Request[(*Count)++] = Ids[i];
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Adding %s into %s ...\n", name, Super);
        ret = QN_RTCIpsetAddEntry(Super, name);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Adding %s into %s failed!\n", name, Super);
            return ret;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Adding db %s into %s ...\n", name, Super);
        ret = StoreRow(name, Super, true);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add entry '%s' to ipset '%s' failed(%d:%s)\n", name, Super, Errno(ret),
                         strerror(Errno(ret)));
            return ret;
        }
    }
    return 0;
}

QN_ERR_T AddOne(const char *Target, const char *StoreName, const char *Entry, bool *StoreFailed)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Adding %s into %s ...\n", Entry, Target);
    QN_ERR_T ret = QN_RTCIpsetAddEntry(Target, Entry);
    if (ret >= 0 || ret == -EEXIST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Adding db %s into %s ...\n", Entry, StoreName);
        ret = StoreRow(Entry, StoreName, true);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add entry '%s' to ipset '%s' failed(%d:%s)\n", Entry, StoreName,
                         Errno(ret), strerror(Errno(ret)));
            *StoreFailed = true;
            return ret;
        }
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add entry to ipset %s failed (%d:%s)\n", Target, Errno(ret),
                 strerror(Errno(ret)));
    return 0;
}

QN_ERR_T _QN_AgentAddEntryIntoSiteIpsetAndSetVersion(const char *Target, const char *StoreName,
                                                     const SiteIpsetItem *Item, uint64_t Version)
{
    if (Target == nullptr || StoreName == nullptr || Target[0] == '\0' || StoreName[0] == '\0')
        return -EINVAL;
    bool storeFailed = false;
    for (size_t i = 0; Item != nullptr && i < Item->n_iplist; i++) {
        const Cidr *c = Item->iplist[i];
        if (c == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Null iplist, ignore it.\n");
            continue;
        }
        char e[50];
        int n = snprintf(e, sizeof(e), "%u.%u.%u.%u/%u", c->ip >> 24, (c->ip >> 16) & 0xff, (c->ip >> 8) & 0xff,
                         c->ip & 0xff, c->mask);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(e)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipv4 string is overflow!\n");
            continue;
        }
        QN_ERR_T ret = AddOne(Target, StoreName, e, &storeFailed);
        if (storeFailed)
            return ret;
    }
    for (size_t i = 0; Item != nullptr && i < Item->n_ip6list; i++) {
        const Ipv6Cidr *c = Item->ip6list[i];
        if (c == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Null ip6list, ignore it.\n");
            continue;
        }
        QN_IN6_ADDR addr;
        uint8_t mask = 0;
        QN_ERR_T ret = QN_GetIpv6AddrAndMaskFromIpv6CidrPb(c, &addr, &mask);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 from proto failed(%d:%s)!\n", Errno(ret), strerror(Errno(ret)));
            continue;
        }
        char e[50];
        ret = QN_Ipv6AddrToStringWithMask(&addr, mask, e, sizeof(e));
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "parse ipv6 to string failed(%d:%s)!\n", Errno(ret), strerror(Errno(ret)));
            continue;
        }
        ret = AddOne(Target, StoreName, e, &storeFailed);
        if (storeFailed)
            return ret;
    }
    QN_ERR_T ret = QN_RTCIpsetSetVersion(Target, Version);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set version to %s failed (%d:%s)\n", Target, Errno(ret),
                     strerror(Errno(ret)));
        return ret;
    }
    ret = QN_RtcIpsetSetVersionByName(StoreName, Version);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set version to %s in db failed (%d:%s)\n", StoreName, Errno(ret),
                     strerror(Errno(ret)));
    return ret;
}

} // namespace

QN_ERR_T QN_AgentSendSiteIpsetRequest(const char *const *IpsetsUuid, size_t IpsetsUuidNum)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null pointer.\n");
        return -EINVAL;
    }
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        QN_FreeMsg(msg);
        return -ENOENT;
    }
    QN_ERR_T ret = 0;
    SiteIpsetRequestC2O *req = QnArenaNew<SiteIpsetRequestC2O>(msg, site_ipset_request__c2_o__init);
    SiteIpset **arr = IpsetsUuidNum == 0 ? nullptr : QnArenaArray<SiteIpset *>(msg, IpsetsUuidNum);
    if (req == nullptr || (IpsetsUuidNum != 0 && arr == nullptr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        ret = -EOVERFLOW;
    } else {
        base->siteipsetrequest = req;
        req->ipsets = arr;
        for (size_t i = 0; i < IpsetsUuidNum; i++) {
            const char *id = IpsetsUuid[i];
            if (id == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null pointer loop = %zu.\n", i);
                continue;
            }
            size_t len = strnlen(id, kUuidMax + 1);
            if (len > kUuidMax) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "uuid %.*s is too long.\n", QN_Utf8PrintLen(id, kUuidMax + 1), id);
                ret = -EOVERFLOW;
                break;
            }
            SiteIpset *one = QnArenaNew<SiteIpset>(msg, site_ipset__init);
            char *copy = one != nullptr ? QnArenaStrDup(msg, id, len) : nullptr;
            if (copy == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
                ret = -EOVERFLOW;
                break;
            }
            one->id = copy;
            arr[req->n_ipsets++] = one;
        }
    }
    if (ret == 0) {
        ret = QN_SendMsg(msg, base, kSiteIpsetRequestType, 0, nullptr);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send site ipset request msg failed(ret:%d).\n", ret);
            ret = ret < 0 ? ret : -EIO;
        }
    }
    if (ret != 0)
        QN_FreeMsg(msg);
    return ret;
}

QN_ERR_T QN_AgentFlushSiteIpsetAmongSuperAndRequest(const char *const *IpsetsUuid, size_t IpsetsUuidNum,
                                                    const char *SuperIpset)
{
    if (IpsetsUuid == nullptr || SuperIpset == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null pointer.\n");
        return -EINVAL;
    }
    QN_ERR_T ret = QN_RTCIpsetCreateSuper(SuperIpset, kSuperSiteIpsetSize);
    if (ret < 0 && ret != -EEXIST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create super ipset %s failed\n", SuperIpset);
        return ret;
    }
    if (!QN_RtcIpsetTableIsExistByName(SuperIpset)) {
        ret = QN_RtcIpsetTableCreate(SuperIpset);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create super ipset %s table failed\n", SuperIpset);
            return ret;
        }
        QN_IPSET_PERSIST_CONF conf;
        memset(&conf, 0, sizeof(conf));
        snprintf(conf.IpsetName, sizeof(conf.IpsetName), "%s", SuperIpset);
        conf.Type = QN_SUPER_SITE_IPSET;
        ret = QN_RtcIpsetAddPersistentConf(&conf);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ipset %s to ipsetinfo table failed\n", SuperIpset);
            return ret;
        }
    }
    std::vector<const char *> request(IpsetsUuidNum == 0 ? 1 : IpsetsUuidNum);
    size_t count = IpsetsUuidNum;
    ret = _QN_AgentAddSiteIpsetAndGetRequestIpsets(IpsetsUuid, IpsetsUuidNum, SuperIpset, request.data(), &count);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ipset failed!(%d:%s)\n", Errno(ret), strerror(Errno(ret)));
        return ret;
    }
    if (count != 0) {
        ret = QN_AgentSendSiteIpsetRequest(request.data(), count);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send ipset request failed!(%d:%s)\n", Errno(ret), strerror(Errno(ret)));
            return ret;
        }
    }
    QN_LIST_HEAD members;
    QN_InitListHead(&members);
    ret = QN_AgentGetSubnetIpsetBySuperIpset(SuperIpset, &members);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_Agent site ipsets from SuperIpset failed! ret %d\n", ret);
        return ret;
    }
    QN_SubIpsetNameEntry *m;
    QN_ListForEachEntry(m, &members, List)
    {
        bool keep = false;
        for (size_t i = 0; i < IpsetsUuidNum && !keep; i++)
            keep = IpsetsUuid[i] != nullptr && strstr(m->Name, IpsetsUuid[i]) != nullptr;
        if (keep)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Removing %s from %s\n", m->Name, SuperIpset);
        int r = QN_RTCIpsetDelEntry(SuperIpset, m->Name);
        if (r < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del %s from %s failed! ret %d\n", m->Name, SuperIpset, r);
            continue;
        }
        r = StoreRow(m->Name, SuperIpset, false);
        if (r < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del %s from %s failed! ret %d\n", m->Name, SuperIpset, r);
    }
    QN_AgentSubIpsetNameEntryListRelease(&members);
    return 0;
}

int32_t QN_ConfigSiteIpSet(SiteIpset *Item)
{
    if (Item == nullptr || Item->id == nullptr || Item->ipsetitem == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NULL input ptr.\n");
        return -EINVAL;
    }
    char name[QN_IPSET_NAME_LEN];
    QN_ERR_T ret = QN_SiteIpsetNameGet(Item->id, name, sizeof(name));
    if (ret == 0 && strlen(name) > kSiteIpsetNameMaxForRebuild)
        ret = -EOVERFLOW; // its "<name>_tmp" would be cut and could name the set itself
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get IpsetName failed (%d:%s)\n", Errno(ret), strerror(Errno(ret)));
        return ret;
    }
    // The datapath holds the set and its version (the store keeps no record of it): a set that
    // exists is rebuilt through a temporary set, so that it ends up holding exactly the task's
    // networks, and only by a newer version. A set that a policy created but no task filled yet
    // has version 0 and takes any task.
    uint64_t local = 0;
    ret = QN_AgentGetIpsetVersionByName(name, &local);
    if (ret < 0 && ret != -ENOENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get version of ipset %s failed (%d:%s)\n", name, Errno(ret),
                     strerror(Errno(ret)));
        return ret;
    }
    const bool recorded = ret == 0;
    char tmp[QN_IPSET_NAME_LEN];
    const char *target = name;
    if (recorded) {
        if (local != 0 && Item->version <= local) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Local version{%lu} --> Pb version{%lu}, ignore it\n",
                         static_cast<unsigned long>(local), static_cast<unsigned long>(Item->version));
            return 0;
        }
        snprintf(tmp, sizeof(tmp), "%s_tmp", name);
        target = tmp;
        // What an interrupted rebuild left behind must not reach the set.
        QN_RTCIpsetDestroy(tmp);
    }
    ret = QN_RTCIpsetHashNetCreate(target, kSiteIpsetSize);
    if (ret < 0 && ret != -EEXIST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create ipset %s failed (%d:%s)\n", name, Errno(ret), strerror(Errno(ret)));
        return ret;
    }
    do {
        ret = QN_RtcIpsetTableDestory(name);
        if (ret < 0 && ret != -ENOENT) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete ipset %s failed (%d:%s)\n", name, Errno(ret),
                         strerror(Errno(ret)));
            break;
        }
        bool failed = false;
        ret = StoreTable(name, QN_SUB_SITE_IPSET, Item->version, &failed);
        if (failed)
            break;
        ret = _QN_AgentAddEntryIntoSiteIpsetAndSetVersion(target, name, Item->ipsetitem, Item->version);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add entry into %s failed! ret %d\n", target, ret);
            break;
        }
        if (recorded) {
            ret = QN_RTCIpsetMove(tmp, name);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "move %s to %s failed! ret %d\n", tmp, name, ret);
                break;
            }
            ret = QN_RTCIpsetSetVersion(name, Item->version);
            if (ret < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set version to %s failed (%d:%s)\n", name, Errno(ret),
                             strerror(Errno(ret)));
        }
    } while (false);
    if (recorded)
        QN_RTCIpsetDestroy(tmp);
    return ret;
}
