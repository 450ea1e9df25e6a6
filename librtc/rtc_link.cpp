#include "librtc/rtc_link.h"

#include <errno.h>
#include <string.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_ack.h"
#include "librtc/rtc_persistent.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

const size_t kIp6TextLen = 50;

// The add and delete operations of a link address by its table; 0 for another type.
uint16_t LinkIpOp(const QN_CONF_LINK_IP_ENTRY *LinkIp, BOOL IsAdd)
{
    switch (LinkIp->Type) {
    case QN_CONF_LINK_IP_TYPE_CPE:
        return IsAdd ? QN_IMC_TYPE_CONN_ADD_CPEIP : QN_IMC_TYPE_CONN_DEL_CPEIP;
    case QN_CONF_LINK_IP_TYPE_POP:
        return IsAdd ? QN_IMC_TYPE_CONN_ADD_POPIP : QN_IMC_TYPE_CONN_DEL_POPIP;
    default:
        return 0;
    }
}

const char *TrueFalse(uint8_t Flags, uint8_t Bit)
{
    return (Flags & Bit) != 0 ? "true" : "false";
}

} // namespace

int _QN_RtcConfLinkText(const QN_CONF_LINK *LinkConf, QN_FLEXIBLE_MSG *Msg)
{
    if (LinkConf == nullptr || Msg == nullptr)
        return -EINVAL;
    static const char *const kTypes[] = {"linkType=P2P(0) ", "linkType=C2P(1) ", "linkType=C2C(2) "};
    static const char *const kModes[] = {"linkMode=UDP(0) ", "linkMode=RAW(1) "};
    const uint8_t type = QN_ConfLinkType(LinkConf);
    if (type >= QN_ARRAY_SIZE(kTypes) || LinkConf->Mode >= QN_ARRAY_SIZE(kModes))
        return -EINVAL;
    int rc = QN_FlexMsgSetFormatData(
        Msg, "linkid=%u ProtoVersion=%u %s%sPersistentFlag=%s Ipv6Flag=%s Leased=%s %sNetId=%u Simu=%u Thresh=%u ",
        QN_ConfLinkId(LinkConf), LinkConf->ProtoVersion,
        (LinkConf->Flags & QN_CONF_LINK_ROLE) != 0 ? "Role=Responder " : "Role=Initiator ", kTypes[type],
        TrueFalse(LinkConf->Flags, QN_CONF_LINK_PERSISTENT), TrueFalse(LinkConf->Flags, QN_CONF_LINK_IPV6),
        TrueFalse(LinkConf->Flags, QN_CONF_LINK_LEASED), kModes[LinkConf->Mode], QN_ConfLinkNetId(LinkConf),
        (LinkConf->Flags & QN_CONF_LINK_SIMU) != 0 ? 1U : 0U, LinkConf->Thresh);
    if (rc == 0 && LinkConf->WanId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "WanId=%u ", LinkConf->WanId);
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "LocalVpnId=%u ", LinkConf->LocalVpnId);
    if (rc == 0 && LinkConf->LocalSitePort != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "LocalSitePort=%u ", LinkConf->LocalSitePort);
    if (rc == 0 && LinkConf->PeerSiteId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "PeerSiteId=%u ", LinkConf->PeerSiteId);
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "PeerVpnId=%u PeerCustomerId=%u ", LinkConf->PeerVpnId,
                                     LinkConf->PeerCustomerId);
    const struct {
        const char *Format;
        uint32_t Value;
    } optional[] = {{"PeerSiteIpId=%u ", LinkConf->PeerSiteIpId},
                    {"PeerSitePort=%u ", LinkConf->PeerSitePort},
                    {"KeepaliveInterval=%u ", LinkConf->KeepaliveInterval},
                    {"KeepaliveTimeout=%u ", LinkConf->KeepaliveTimeout}};
    for (const auto &o : optional)
        if (rc == 0 && o.Value != 0)
            rc = QN_FlexMsgSetFormatData(Msg, o.Format, o.Value);
    return rc;
}

int _QN_RtcConfLinkIpText(const QN_CONF_LINK_IP_ENTRY *LinkIp, QN_FLEXIBLE_MSG *Msg)
{
    if (LinkIp == nullptr || Msg == nullptr)
        return -EINVAL;
    const char *table = LinkIp->Type == QN_CONF_LINK_IP_TYPE_CPE   ? "Cpe Table "
                        : LinkIp->Type == QN_CONF_LINK_IP_TYPE_POP ? "Pop Table "
                                                                   : nullptr;
    if (table == nullptr)
        return -EINVAL;
    int rc = QN_FlexMsgSetFormatData(Msg, "%sVpnId=%u SiteIpId=%u PersistentFlag=%u CustomerId=%u SiteId=%u ", table,
                                     LinkIp->VpnId, LinkIp->SiteIpId,
                                     (LinkIp->Flags & QN_CONF_LINK_IP_PERSISTENT) != 0 ? 1U : 0U, LinkIp->CustomerId,
                                     LinkIp->SiteId);
    if (rc == 0 && (LinkIp->Flags & QN_CONF_LINK_IP_HAS_IPV4) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "Ip4Addr=%u ", LinkIp->Ip4Addr);
    if (rc == 0 && (LinkIp->Flags & QN_CONF_LINK_IP_HAS_IPV6) != 0) {
        char text[kIp6TextLen];
        if (QN_SafeStrFormatIp6Addr(text, sizeof(text), &LinkIp->Ip6Addr) >= sizeof(text))
            return -EOVERFLOW;
        rc = QN_FlexMsgSetFormatData(Msg, "Ip6Addr=%s ", text);
    }
    return rc;
}

int _QN_RtcConfDumpLink(const QN_CONF_LINK *LinkConf)
{
    if (LinkConf == nullptr)
        return -EINVAL;
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return -ENOMEM;
    int rc = _QN_RtcConfLinkText(LinkConf, msg);
    if (rc == 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Link Add:%s\n", msg->FlexBuf);
    QN_FlexMsgFree(msg);
    return rc;
}

int _QN_RtcConfDumpLinkIp(const QN_CONF_LINK_IP_ENTRY *LinkIp, uint8_t isAdd)
{
    if (LinkIp == nullptr)
        return -EINVAL;
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return -ENOMEM;
    int rc = _QN_RtcConfLinkIpText(LinkIp, msg);
    if (rc == 0) {
        if (isAdd)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Link Ip Add:%s\n", msg->FlexBuf);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Link Ip Del:%s\n", msg->FlexBuf);
    }
    QN_FlexMsgFree(msg);
    return rc;
}

int _QN_RtcConnLinkConfAddAndPersist(const QN_CONF_LINK *Link)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int rc = QN_ImcConfGet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_ADD_LINK, Link, sizeof(*Link), &ack, sizeof(ack));
    if (rc < 0)
        return rc;
    return QN_RtcAckApply(
        &ack, rc, [Link] { return QN_RtcConnLinkAddPersistentConf(Link); },
        [Link] { return QN_RtcConnLinkUpdatePersistentConf(Link); },
        [Link] { return QN_RtcConnLinkDelPersistentconf(QN_ConfLinkNetId(Link), QN_ConfLinkId(Link)); });
}

int QN_RtcConnLinkAdd(const QN_CONF_LINK *Link, BOOL IsHistoryPersistent)
{
    if (Link == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpLink(Link);
    if (IsHistoryPersistent)
        return _QN_RtcConnLinkConfAddAndPersist(Link);
    return QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_ADD_LINK, Link, sizeof(*Link));
}

int QN_RtcConnLinkDel(uint8_t NetId, uint32_t LinkId)
{
    if (LinkId == 0 || LinkId > QN_CONF_LINK_ID_MAX)
        return -EINVAL;
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    QN_ConfLinkSetIds(&link, NetId, LinkId);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Link Delete: LinkId:%u NetId:%u\n", LinkId, NetId);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int rc = QN_ImcConfGet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_DEL_LINK, &link, sizeof(link), &ack, sizeof(ack));
    if (rc == 0 && (ack.Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0) {
        rc = QN_RtcConnLinkDelPersistentconf(NetId, LinkId);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcConnLinkDelPersistentconf(linkid:%d, netid:%d) failed(%d):%s\n",
                         static_cast<int>(LinkId), NetId, -rc, strerror(-rc));
    }
    return rc;
}

int _QN_RtcConnLinkIpConfAddAndPersist(const QN_CONF_LINK_IP_ENTRY *LinkIp)
{
    const uint16_t op = LinkIpOp(LinkIp, TRUE);
    if (op == 0)
        return 0;
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int rc = QN_ImcConfGet(QN_IMC_MOD_QNCONN, op, LinkIp, sizeof(*LinkIp), &ack, sizeof(ack));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfSetAndGet failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }
    return QN_RtcAckApply(
        &ack, rc, [LinkIp] { return QN_RtcConnLinkIpAddPersistentConf(LinkIp); },
        [LinkIp] { return QN_RtcConnLinkIpUpdatePersistentConf(LinkIp); },
        [LinkIp] { return QN_RtcConnLinkIpDelPersistentconf(LinkIp); });
}

int QN_RtcConnLinkIpAdd(const QN_CONF_LINK_IP_ENTRY *LinkIp, BOOL isHistoryPersistent)
{
    if (LinkIp == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpLinkIp(LinkIp, TRUE);
    if (isHistoryPersistent)
        return _QN_RtcConnLinkIpConfAddAndPersist(LinkIp);
    const uint16_t op = LinkIpOp(LinkIp, TRUE);
    if (op == 0)
        return 0;
    return QN_ImcConfSet(QN_IMC_MOD_QNCONN, op, LinkIp, sizeof(*LinkIp));
}

int QN_RtcConnLinkIpDel(const QN_CONF_LINK_IP_ENTRY *LinkIp)
{
    if (LinkIp == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpLinkIp(LinkIp, FALSE);
    const uint16_t op = LinkIpOp(LinkIp, FALSE);
    if (op == 0)
        return 0;
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int rc = QN_ImcConfGet(QN_IMC_MOD_QNCONN, op, LinkIp, sizeof(*LinkIp), &ack, sizeof(ack));
    if (rc == 0 && (ack.Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0) {
        rc = QN_RtcConnLinkIpDelPersistentconf(LinkIp);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcConnLinkIpDelPersistentconffailed(%d):%s\n", -rc, strerror(-rc));
    }
    return rc;
}
