#include "cpe-agent/src/core/conn_report.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_init.h"
#include "librtc/rtc_query.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

constexpr size_t kLinkTypeTextLen = 32;

bool AllZero(const uint8_t *Bytes, size_t Len)
{
    for (size_t i = 0; i < Len; i++) {
        if (Bytes[i] != 0)
            return false;
    }
    return true;
}

int SendDown(const QN_CON_STATE_NOTIFY &Notify)
{
    int rc = QN_RTCMonitorGenlSendLttNotify(&Notify);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Send to QNconn module : Type = %d id = %d value = %d ret = %d\n", Notify.Type,
                 static_cast<int>(Notify.Id), static_cast<int>(Notify.Value), rc);
    return rc;
}

} // namespace

int _QN_ConnNotifyType(const QN_CON_STATE_NOTIFY *ConnNotify, uint32_t *Out)
{
    struct Measured {
        uint8_t Type;
        uint32_t Alarm, Recover;
    };
    static const Measured kMeasured[] = {
        {QNC_NOTIFY_CONN_SRTT, QN_CON_NOTIFY_CONN_SRTT_DELAY, QN_CON_NOTIFY_CONN_SRTT_RECOVER},
        {QNC_NOTIFY_CONN_JITTER, QN_CON_NOTIFY_CONN_JITTER_ALARM, QN_CON_NOTIFY_CONN_JITTER_RECOVER},
        {QNC_NOTIFY_CONN_LOSSRATE, QN_CON_NOTIFY_CONN_LOSSRATE_ALARM, QN_CON_NOTIFY_CONN_LOSSRATE_RECOVER},
    };
    for (const Measured &m : kMeasured) {
        if (ConnNotify->Type != m.Type)
            continue;
        if (ConnNotify->SubType > 1)
            return -EINVAL;
        *Out = ConnNotify->SubType == 1 ? m.Alarm : m.Recover;
        return 0;
    }
    *Out =
        ConnNotify->Type == QNC_NOTIFY_CONN_RECREATED_RESULT ? QN_CON_NOTIFY_CONN_RECREATED_RESULT : ConnNotify->Type;
    return 0;
}

int _QN_ConnReportNormal(uint8_t Type)
{
    switch (Type) {
    case QNC_NOTIFY_CONN_UP:
    case QNC_NOTIFY_CONN_PATH_CHANGE_OK:
    case QNC_NOTIFY_LTT_ESTABLISHED:
    case 68: // tunnel recovered
    case 77: // SLA time-out cleared
    case 79: // SLA congestion cleared
    case 82: // out-queue congestion cleared
    case QNC_NOTIFY_SPEC_DUPCONN_UP:
        return 1;
    case QNC_NOTIFY_LTT_PMTU_IGNORED:
        return -1;
    default:
        return 0;
    }
}

void _QN_ConnReportFill(QN_CON_STATE_NOTIFY *ConnNotify, ConnReportC2O *ConnReport, QN_MSG *PMsg)
{
    uint32_t notifyType = 0;
    _QN_ConnNotifyType(ConnNotify, &notifyType);
    ConnReport->notifytype = notifyType;
    ConnReport->value = ConnNotify->Value;
    ConnReport->label = ConnNotify->Id & QN_CONF_CONN_LABEL_MASK;
    ConnReport->vni = (ConnNotify->Id >> QN_CONF_CONN_VNI_SHIFT) & QN_CONF_CONN_VNI_MASK;
    if (ConnNotify->Type != QNC_NOTIFY_LTT_PMTU_IGNORED) {
        ConnReport->has_sessionid = 1;
        ConnReport->sessionid = ConnNotify->SessionId;
        ConnReport->has_mode = 1;
        ConnReport->mode = ConnNotify->ConnMode;
    }
    if (ConnNotify->Flags & QN_CON_STATE_NOTIFY_IPV6_LTT) {
        if (!AllZero(ConnNotify->SrcIp.V6, 16)) {
            ConnReport->has_srcipv6 = 1;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, ConnNotify->SrcIp.V6, &ConnReport->srcipv6) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set ipv6 protobuf for conn report src ipv6 addr failed\n");
        }
        if (!AllZero(ConnNotify->DstIp.V6, 16)) {
            ConnReport->has_dstipv6 = 1;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, ConnNotify->DstIp.V6, &ConnReport->dstipv6) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set ipv6 protobuf for conn report dst ipv6 addr failed\n");
        }
    } else {
        ConnReport->has_srcip = ConnNotify->SrcIp.V4 != 0;
        ConnReport->srcip = ConnNotify->SrcIp.V4;
        ConnReport->has_dstip = ConnNotify->DstIp.V4 != 0;
        ConnReport->dstip = ConnNotify->DstIp.V4;
    }
    ConnReport->has_ipprotocol = ConnNotify->IpProtocol != 0;
    ConnReport->ipprotocol = ConnNotify->IpProtocol;
    ConnReport->has_srcport = ConnNotify->SrcPort != 0;
    ConnReport->srcport = ConnNotify->SrcPort;
    ConnReport->has_dstport = ConnNotify->DstPort != 0;
    ConnReport->dstport = ConnNotify->DstPort;
    ConnReport->has_policyid = ConnNotify->PolicyId != 0;
    ConnReport->policyid = ConnNotify->PolicyId;
    ConnReport->has_buddyid = ConnNotify->BuddyId != 0;
    ConnReport->buddyid = ConnNotify->BuddyId;
}

int _QN_LinkReportFill(QN_MSG *PMsg, QN_CON_STATE_NOTIFY *ConnNotify, LinkReportC2O *LinkReport)
{
    LinkReport->notifytype = ConnNotify->Type;
    LinkReport->linkid = ConnNotify->Id;
    LinkReport->value = ConnNotify->Value;
    QN_IMC_LINK_INFO info;
    memset(&info, 0, sizeof(info));
    int rc = QN_RtcQNConnLinkGetOne(&info, ConnNotify->Id);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "link %d not exist\n", static_cast<int>(ConnNotify->Id));
        return rc;
    }
    auto *text = static_cast<char *>(QN_GetMsgFieldBuffer(PMsg, kLinkTypeTextLen));
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    static const char *const kNames[] = {"P2P", "C2P", "C2C"};
    uint8_t type = QN_ConfLinkType(&info.LinkConf);
    if (type >= sizeof(kNames) / sizeof(kNames[0])) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Link type is wrong!\n");
        return -EINVAL;
    }
    QN_SafeStrCopy(text, kLinkTypeTextLen, kNames[type]);
    LinkReport->linktype = text;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send Link Report, type=%u linkid=%u value=%u linktype=%s\n",
                 LinkReport->notifytype, LinkReport->linkid, LinkReport->value, text);
    return 0;
}

int _QN_ConnReport(QN_CON_STATE_NOTIFY *ConnNotify)
{
    uint32_t notifyType = 0;
    bool isLink = ConnNotify->Type >= QNC_NOTIFY_LINK_UP && ConnNotify->Type <= 63;
    if (!isLink && _QN_ConnNotifyType(ConnNotify, &notifyType) != 0) {
        // Reported as it stood, this would read as a connection coming up.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown SubType %u of connNotify Type %u, no report sent\n",
                     ConnNotify->SubType, ConnNotify->Type);
        return -EINVAL;
    }
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "receive connNotify, Type = %d subtype = %d id = %d value = %d\n", ConnNotify->Type,
                 ConnNotify->SubType, static_cast<int>(ConnNotify->Id), static_cast<int>(ConnNotify->Value));
    BaseType *base = msg->Payload->msgbase;
    int rc;
    if (isLink) {
        QN_SetMsgNormalFlag(
            msg->Payload,
            ConnNotify->Type != QNC_NOTIFY_LINK_DOWN && ConnNotify->Type != QNC_NOTIFY_LINK_SRTT ? TRUE : FALSE);
        auto *report = QnArenaNew(msg, link_report__c2_o__init);
        if (report == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            rc = -EOVERFLOW;
        } else if ((rc = _QN_LinkReportFill(msg, ConnNotify, report)) == 0) {
            base->linkreport = report;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send Link Report, Type = %d linkid = %d value = %d linktype = %s\n",
                         ConnNotify->Type, static_cast<int>(report->linkid), static_cast<int>(report->value),
                         report->linktype);
            rc = QN_SendMsg(msg, base, QN_MSG_TYPE_LINK_REPORT, 0, nullptr);
            if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send link report msg failed.\n\n");
        }
    } else {
        int normal = _QN_ConnReportNormal(ConnNotify->Type);
        if (normal >= 0)
            QN_SetMsgNormalFlag(msg->Payload, normal == 1 ? TRUE : FALSE);
        auto *report = QnArenaNew(msg, conn_report__c2_o__init);
        if (report == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            rc = -EOVERFLOW;
        } else {
            _QN_ConnReportFill(ConnNotify, report, msg);
            base->connreport = report;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send Conn Report, Type = %d label = %d vni = %d value = %d\n",
                         ConnNotify->Type, static_cast<int>(report->label), static_cast<int>(report->vni),
                         static_cast<int>(report->value));
            rc = QN_SendMsg(msg, base, QN_MSG_TYPE_CONN_REPORT, 0, nullptr);
            if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send conn report msg failed.\n\n");
        }
    }
    // A successful send owns the message.
    if (rc != 0)
        QN_FreeMsg(msg);
    return rc;
}

int QN_ProcConnReportReply(ConnReportC2O *ConnReport)
{
    if (ConnReport == nullptr)
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recieve connReport reply : Type = %d label = %d vni = %d.\n",
                 static_cast<int>(ConnReport->notifytype), static_cast<int>(ConnReport->label),
                 static_cast<int>(ConnReport->vni));
    switch (ConnReport->notifytype) {
    case QNC_NOTIFY_CONN_UP:
    case QNC_NOTIFY_CONN_DOWN:
    case QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT:
    case QNC_NOTIFY_CONN_PROBE_REQ_TIMEOUT:
    case QNC_NOTIFY_LTT_DESTROYED:
        break;
    default:
        return 0;
    }
    // A label or vni beyond its bits names no connection and would reach into the id's next
    // field (the vni, the net id), naming another one.
    if (ConnReport->label > QN_CONF_CONN_LABEL_MASK || ConnReport->vni > QN_CONF_CONN_VNI_MASK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Conn report reply names no connection: label %u vni %u\n", ConnReport->label,
                     ConnReport->vni);
        return -EINVAL;
    }
    QN_CON_STATE_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = static_cast<uint8_t>(ConnReport->notifytype);
    n.Id = (ConnReport->vni << QN_CONF_CONN_VNI_SHIFT) | ConnReport->label;
    n.Value = ConnReport->value;
    if (ConnReport->has_sessionid)
        n.SessionId = ConnReport->sessionid;
    if (ConnReport->has_srcipv6 || ConnReport->has_dstipv6) {
        if (ConnReport->has_srcipv6 &&
            QN_GetIpv6AddrFromIpv6Pb(&ConnReport->srcipv6, reinterpret_cast<QN_IN6_ADDR *>(n.SrcIp.V6)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans ipv6 protobuf to ipv6 addr for conn reply src ipv6 addr failed\n");
            return -EINVAL;
        }
        if (ConnReport->has_dstipv6 &&
            QN_GetIpv6AddrFromIpv6Pb(&ConnReport->dstipv6, reinterpret_cast<QN_IN6_ADDR *>(n.DstIp.V6)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans ipv6 protobuf to ipv6 addr for conn reply dst ipv6 addr failed\n");
            return -EINVAL;
        }
        n.Flags |= QN_CON_STATE_NOTIFY_IPV6_LTT;
    } else {
        if (ConnReport->has_srcip)
            n.SrcIp.V4 = ConnReport->srcip;
        if (ConnReport->has_dstip)
            n.DstIp.V4 = ConnReport->dstip;
    }
    if (ConnReport->has_policyid)
        n.PolicyId = ConnReport->policyid;
    return SendDown(n);
}

int QN_ProcLinkReportReply(LinkReportC2O *LinkReport)
{
    if (LinkReport == nullptr)
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recieve linkReport reply : Type:%u linkId:%u linkType:%s value:%u\n",
                 LinkReport->notifytype, LinkReport->linkid,
                 LinkReport->linktype != nullptr ? LinkReport->linktype : "", LinkReport->value);
    if (LinkReport->notifytype != QNC_NOTIFY_LINK_UP && LinkReport->notifytype != QNC_NOTIFY_LINK_DOWN)
        return 0;
    QN_CON_STATE_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = static_cast<uint8_t>(LinkReport->notifytype);
    n.Id = LinkReport->linkid;
    n.Value = LinkReport->value;
    return SendDown(n);
}
