#include "cpe-agent/src/services/link_conf.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/rtc_link.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_link_keepalive.h"

namespace {

constexpr uint32_t kThreshDefault = 20;

// A value into a u8 field: false (and the message) when it does not fit.
bool FitsU8(uint32_t Value)
{
    if (Value > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "The value (%u) more than uint8_t, it is truncated!\n", Value);
        return false;
    }
    return true;
}

void SetFlag(uint8_t *Flags, uint8_t Mask, bool On)
{
    *Flags = static_cast<uint8_t>(On ? (*Flags | Mask) : (*Flags & ~Mask));
}

} // namespace

QN_ERR_T _QN_PbToConfLinkSite(const LinkPeer *LocalPb, const LinkPeer *PeerPb, QN_CONF_LINK *LinkConf)
{
    if (LocalPb->wanid > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: if the value(%d) cast uint8_t, it is truncated!\n", __func__, __LINE__,
                     static_cast<int>(LocalPb->wanid));
        return -EOVERFLOW;
    }
    LinkConf->WanId = static_cast<uint8_t>(LocalPb->wanid);
    LinkConf->LocalVpnId = 0;
    if (LocalPb->has_port) {
        if (LocalPb->port > UINT16_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: if the value (%u) cast uint16_t, it is truncated!\n", __func__,
                         __LINE__, LocalPb->port);
            return -EOVERFLOW;
        }
        LinkConf->LocalSitePort = static_cast<uint16_t>(LocalPb->port);
    }
    if (PeerPb->wanid > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: if the value (%u) cast uint8_t, it is truncated!\n", __func__,
                     __LINE__, PeerPb->wanid);
        return -EOVERFLOW;
    }
    LinkConf->PeerSiteIpId = static_cast<uint8_t>(PeerPb->wanid);
    LinkConf->PeerVpnId = PeerPb->has_vpnid ? PeerPb->vpnid : 0;
    if (PeerPb->has_port) {
        if (PeerPb->port > UINT16_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: if the value (%u) cast uint16_t, it is truncated!\n", __func__,
                         __LINE__, PeerPb->port);
            return -EOVERFLOW;
        }
        LinkConf->PeerSitePort = static_cast<uint16_t>(PeerPb->port);
    }
    LinkConf->PeerSiteId = PeerPb->clientid;
    LinkConf->PeerCustomerId = PeerPb->customerid;
    return 0;
}

QN_ERR_T QN_PbToConfLink(const LinkItem *LinkPb, QN_CONF_LINK *LinkConf, BOOL *IsHistoryPersistentPtr)
{
    const LinkPeer *init = LinkPb->initiator, *resp = LinkPb->responder;
    if (init == nullptr || resp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid link param: initiator = %p, responder = %p\n",
                     static_cast<const void *>(init), static_cast<const void *>(resp));
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "link: linkid = %u, linktype = %u, initCustomerid = %u, initClientid = %u, initWanid = %u, "
                 "respCustomerid = %u, respClientid = %u, respWanid = %u\n",
                 LinkPb->linkid, LinkPb->linktype, init->customerid, init->clientid, init->wanid, resp->customerid,
                 resp->clientid, resp->wanid);
    if (!LinkPb->has_role) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Neither initiator(CustomerId = %d, ClientId = %d),nor responder(CustomerId = %d, ClientId = "
                     "%d) is this Client.\n",
                     static_cast<int>(init->customerid), static_cast<int>(init->clientid),
                     static_cast<int>(resp->customerid), static_cast<int>(resp->clientid));
        return -EINVAL;
    }
    if (LinkPb->role > 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "LinkPb->role is invalid\n");
        return -EINVAL;
    }
    bool responder = LinkPb->role == 1;
    SetFlag(&LinkConf->Flags, QN_CONF_LINK_ROLE, responder);
    QN_ERR_T rc = responder ? _QN_PbToConfLinkSite(resp, init, LinkConf) : _QN_PbToConfLinkSite(init, resp, LinkConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: _QN_PbToConfConnLinkSite Failed!\n", __func__, __LINE__);
        return rc;
    }
    QN_ERR_T result = 0;
    // An id out of range fails the call, but the record is still completed.
    if (LinkPb->linkid >= 1 && LinkPb->linkid <= QN_CONF_LINK_ID_MAX)
        QN_ConfLinkSetIds(LinkConf, 0, LinkPb->linkid);
    else
        result = -EOVERFLOW;
    SetFlag(&LinkConf->Flags, QN_CONF_LINK_SIMU, false);
    uint32_t thresh = LinkPb->has_thresh ? LinkPb->thresh : kThreshDefault;
    if (!FitsU8(thresh))
        return -EOVERFLOW;
    LinkConf->Thresh = static_cast<uint8_t>(thresh);
    if (LinkPb->has_kaitv) {
        if (!FitsU8(LinkPb->kaitv))
            return -EOVERFLOW;
        LinkConf->KeepaliveInterval = static_cast<uint8_t>(LinkPb->kaitv);
    }
    if (LinkPb->has_katimeout) {
        if (!FitsU8(LinkPb->katimeout))
            return -EOVERFLOW;
        LinkConf->KeepaliveTimeout = static_cast<uint8_t>(LinkPb->katimeout);
    }
    // A pair outside the link's bound is moved into it here, as the datapath would, so the record
    // stored and sent is the one the link runs with; 0 in either leaves both to the datapath's
    // defaults.
    if (LinkConf->KeepaliveInterval != 0 && LinkConf->KeepaliveTimeout != 0) {
        const uint8_t i = LinkConf->KeepaliveInterval, t = LinkConf->KeepaliveTimeout;
        if (QN_LinkKeepaliveClamp(&LinkConf->KeepaliveInterval, &LinkConf->KeepaliveTimeout))
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "link %u keepalive %u/%u outside interval 1-20 and timeout twice it to 128: %u/%u taken\n",
                         LinkPb->linkid, i, t, LinkConf->KeepaliveInterval, LinkConf->KeepaliveTimeout);
    }
    uint8_t type;
    switch (LinkPb->linktype) {
    case QN_LINK_C2C:
        type = QN_CONF_LINK_TYPE_C2C;
        break;
    case QN_LINK_C2P:
        type = QN_CONF_LINK_TYPE_C2P;
        break;
    case QN_LINK_P2P:
        type = QN_CONF_LINK_TYPE_P2P;
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "LinkPb->linktype(%u) is inval\n", LinkPb->linktype);
        return -EINVAL;
    }
    LinkConf->Flags = static_cast<uint8_t>((LinkConf->Flags & ~QN_CONF_LINK_TYPE_MASK) |
                                           ((type << QN_CONF_LINK_TYPE_SHIFT) & QN_CONF_LINK_TYPE_MASK));
    if (LinkPb->has_protoversion)
        LinkConf->ProtoVersion = static_cast<uint8_t>(LinkPb->protoversion & 0xFFu);
    if (QN_IsOrchPersistentConfEnable()) {
        if (LinkPb->has_persistentflag)
            SetFlag(&LinkConf->Flags, QN_CONF_LINK_PERSISTENT, LinkPb->persistentflag != 0);
        if (LinkPb->has_historypersistent)
            *IsHistoryPersistentPtr = LinkPb->historypersistent != 0 ? TRUE : FALSE;
    }
    if (LinkPb->has_linkmode)
        LinkConf->Mode = LinkPb->linkmode;
    // Kept as peers rely on it: any address type but 1 (absent aside) marks the link IPv6.
    SetFlag(&LinkConf->Flags, QN_CONF_LINK_IPV6, LinkPb->has_netaddrtype && LinkPb->netaddrtype != 1);
    if (QN_PlatformGetCustomerId() != 0 &&
        ((LinkPb->linktype == QN_LINK_C2P && responder) || LinkPb->linktype == QN_LINK_P2P))
        SetFlag(&LinkConf->Flags, QN_CONF_LINK_LEASED, true);
    return result;
}

QN_ERR_T QN_PbToConfLinkPath(const PathChange *PathPb, QN_CONF_LINK_PATH *PathConf)
{
    PathConf->IdWord = QN_ConfConnIdWord(PathPb->label, PathPb->vni, PathPb->netid);
    PathConf->SessionId = PathPb->sessionid;
    if (PathPb->n_path > QN_CONF_CONN_PATH_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection link path number(%zu) is more than %zu\n", PathPb->n_path,
                     static_cast<size_t>(QN_CONF_CONN_PATH_MAX));
        return -EOVERFLOW;
    }
    PathConf->LinkNum = static_cast<uint8_t>(PathPb->n_path);
    for (size_t i = 0; i < PathPb->n_path; i++)
        PathConf->Path[i] = static_cast<int32_t>(PathPb->path[i]);
    if (PathPb->has_initrtt) {
        if (PathPb->initrtt > UINT16_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection path change initrtt is overflow\n");
            return -EOVERFLOW;
        }
        PathConf->InitRtt = static_cast<uint16_t>(PathPb->initrtt);
    }
    PathConf->TimeStamp = PathPb->pathtimestamp;
    if (PathPb->has_protoversion) {
        if (PathPb->protoversion > UINT8_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connection path change protoversion is overflow\n");
            return -EOVERFLOW;
        }
        PathConf->ProtoVersion = static_cast<uint8_t>(PathPb->protoversion);
    }
    return 0;
}

QN_ERR_T _QN_LinkIpTableEntryFill(const LinkIpTableItem *Item, BOOL IsAdd, QN_CONF_LINK_IP_ENTRY *Entry,
                                  BOOL *IsHistoryPersistentPtr)
{
    // The WAN id names one of the site's 256 address entries: cut to its low bits, 256 would
    // replace (or delete) the address of WAN 0 of that site.
    if (Item->wanid > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: if the value (%u) cast uint8_t, it is truncated!\n", __func__,
                     __LINE__, Item->wanid);
        return -EOVERFLOW;
    }
    Entry->Type = Item->customerid != 0 ? QN_CONF_LINK_IP_TYPE_CPE : QN_CONF_LINK_IP_TYPE_POP;
    Entry->SiteIpId = static_cast<uint8_t>(Item->wanid);
    Entry->CustomerId = Item->customerid;
    Entry->SiteId = Item->clientid;
    if (IsAdd && Item->has_ip) {
        Entry->Ip4Addr = Item->ip;
        Entry->Flags |= QN_CONF_LINK_IP_HAS_IPV4;
    }
    if (IsAdd && Item->has_ipv6) {
        QN_ERR_T rc = QN_GetIpv6AddrFromIpv6Pb(&Item->ipv6, &Entry->Ip6Addr);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -rc, strerror(-rc));
            return rc;
        }
        Entry->Flags |= QN_CONF_LINK_IP_HAS_IPV6;
    }
    if (QN_IsOrchPersistentConfEnable()) {
        if (Item->has_persistentflag)
            SetFlag(&Entry->Flags, QN_CONF_LINK_IP_PERSISTENT, Item->persistentflag != 0);
        if (IsAdd && Item->has_historypersistent && IsHistoryPersistentPtr != nullptr)
            *IsHistoryPersistentPtr = Item->historypersistent != 0 ? TRUE : FALSE;
    }
    Entry->VpnId = Item->has_vpnid ? Item->vpnid : 0;
    return 0;
}

namespace {

QN_ERR_T _QN_LinkIpTableAdd(const LinkIpTableItem *Item)
{
    QN_CONF_LINK_IP_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    BOOL history = FALSE;
    QN_ERR_T rc = _QN_LinkIpTableEntryFill(Item, TRUE, &entry, &history);
    if (rc != 0)
        return rc;
    rc = QN_RtcConnLinkIpAdd(&entry, history);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ip into cpe or pop ip table failed\n");
    return rc;
}

QN_ERR_T _QN_LinkIpTableDel(const LinkIpTableItem *Item)
{
    QN_CONF_LINK_IP_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    QN_ERR_T rc = _QN_LinkIpTableEntryFill(Item, FALSE, &entry, nullptr);
    if (rc == 0 && (rc = QN_RtcConnLinkIpDel(&entry)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete ip into cpe or pop ip table failed\n");
    return rc;
}

// Runs Step on each item in order: a null item is logged and skipped, the first failure ends
// the loop (earlier items stay applied) and is the result. LinkIp chooses the texts of
// category 4, else those of category 5.
template <typename T, typename F>
QN_ERR_T EachItem(T **Items, size_t Num, bool LinkIp, F Step)
{
    if (Num == 0 || Items == nullptr) {
        if (LinkIp)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid Link param: LinkNum = %zu, Link = %p\n", Num,
                         static_cast<void *>(Items));
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid link param: LinkNum = %zu, link = %p\n", Num,
                         static_cast<void *>(Items));
        return -EINVAL;
    }
    QN_ERR_T rc = 0;
    for (size_t i = 0; i < Num; i++) {
        if (Items[i] == nullptr) {
            if (LinkIp)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Link[%zu] = NULL, continue\n", i);
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "link[%zu] = NULL, continue\n", i);
            continue;
        }
        if ((rc = Step(i, Items[i])) != 0)
            break;
    }
    return rc;
}

QN_ERR_T _QN_ConfigAddLinkIpTable(LinkIpTableItem **Link, size_t LinkNum)
{
    return EachItem(Link, LinkNum, true, [](size_t I, const LinkIpTableItem *Item) {
        QN_ERR_T rc = _QN_LinkIpTableAdd(Item);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Link[%zu] add failed : %s\n", I, strerror(-rc));
        return rc;
    });
}

QN_ERR_T _QN_ConfigDelLinkIpTable(LinkIpTableItem **Link, size_t LinkNum)
{
    return EachItem(Link, LinkNum, true, [](size_t, const LinkIpTableItem *Item) { return _QN_LinkIpTableDel(Item); });
}

QN_ERR_T _QN_ConfigAddLinkIntoTable(const LinkItem *Item)
{
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    BOOL history = FALSE;
    QN_ERR_T rc = QN_PbToConfLink(Item, &link, &history);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_PbToConfConnLink failed: %s\n", strerror(-rc));
        return rc;
    }
    rc = QN_RtcConnLinkAdd(&link, history);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add link failed\n");
    return rc;
}

QN_ERR_T _QN_ConfigAddLink(LinkItem **Link, size_t LinkNum)
{
    return EachItem(Link, LinkNum, false, [](size_t I, const LinkItem *Item) {
        if (_QN_ConfigAddLinkIntoTable(Item) == 0)
            return 0;
        // Whatever the item's own code, the task fails as an invalid item.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid link[%zu] param: initiator = %p, responder = %p\n", I,
                     static_cast<void *>(Item->initiator), static_cast<void *>(Item->responder));
        return -EINVAL;
    });
}

QN_ERR_T _QN_ConfigDelLink(LinkItem **Link, size_t LinkNum)
{
    return EachItem(Link, LinkNum, false, [](size_t, const LinkItem *Item) {
        QN_ERR_T rc = QN_RtcConnLinkDel(0, Item->linkid);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete link failed\n");
        return rc;
    });
}

} // namespace

QN_ERR_T QN_ConfigLinkIpTable(LinkIpTableItem **Link, size_t LinkNum, uint32_t Method)
{
    if (Link == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: the link is NULL\n", __func__, __LINE__);
        return -EINVAL;
    }
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        return _QN_ConfigAddLinkIpTable(Link, LinkNum);
    case QN_METHOD_DELETE:
        return _QN_ConfigDelLinkIpTable(Link, LinkNum);
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure Linkitem:%u\n", Method);
        return -EINVAL;
    }
}

QN_ERR_T QN_ConfigLink(LinkItem **Link, size_t LinkNum, uint32_t Method)
{
    if (Link == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: Link is invaild\n", __func__, __LINE__);
        return -EINVAL;
    }
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        return _QN_ConfigAddLink(Link, LinkNum);
    case QN_METHOD_DELETE:
        return _QN_ConfigDelLink(Link, LinkNum);
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure linkitem:%u\n", Method);
        return -EINVAL;
    }
}

BOOL QN_IsLinkPort(uint16_t Port)
{
    char text[8];
    QN_SNPrintf(text, sizeof(text), "%u", static_cast<unsigned>(Port));
    return QN_RTCIpsetTestEntry("QNCon_PortSet", text) == 0 ? TRUE : FALSE;
}

namespace {

int32_t ConfLinkIpTable(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigLinkIpTable(Task->linkiptable, Task->n_linkiptable, Task->method);
}

int32_t ConfLink(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigLink(Task->link, Task->n_link, Task->method);
}

} // namespace

void QN_LinkConfRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_LINK_IP_TABLE, ConfLinkIpTable);
    QN_AgentConfigureRegister(QN_CATEGORY_LINK_TABLE, ConfLink);
}
