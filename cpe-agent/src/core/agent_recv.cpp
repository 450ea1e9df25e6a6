#include "cpe-agent/src/core/agent_recv.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/pb_tree_check.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_login.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/conn_report.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

void FullConfEnd(void)
{
    if (g_AgentCoreHooks.FullConfEnd != nullptr)
        g_AgentCoreHooks.FullConfEnd();
}

std::recursive_mutex s_QN_AgentProtobufMsgRecvLock;

bool NotBackup(void)
{
    return QN_GetAgentStatus() != QN_AGENT_STATUS_BACKUP;
}

int DynRoute(QN_MSG *PMsg, uint16_t Type, RouteO2C *Rt)
{
    int rc = 0;
    if (Rt != nullptr && Rt->routetable != nullptr)
        rc = QN_InsertPeerSubnetQueue_RT(Rt->routetable, Type);
    int sent = QN_SendMsg(PMsg, nullptr, static_cast<uint16_t>(Type + 1), -rc, nullptr);
    if (sent != 0 && NotBackup()) {
        const char *what = Type == 31   ? "PeerSubnetUpdate"
                           : Type == 37 ? "PeerSubnetAllReplyASync"
                                        : "PeerSubnetAllReplySResetASync";
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send %s reply failed(ret: %d).\n", what, sent);
    }
    return sent;
}

void AllConfStartPersistent(PayloadType *PayLoad)
{
    if (PayLoad->msgbase == nullptr || PayLoad->msgbase->allconfstart == nullptr ||
        !PayLoad->msgbase->allconfstart->has_persistentenable)
        return;
    BOOL before = QN_IsOrchPersistentConfEnable();
    BOOL now = PayLoad->msgbase->allconfstart->persistentenable ? TRUE : FALSE;
    QN_SetOrchPersistentConfEnable(now);
    if (before && !now)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Orch persistent: ON -> OFF, data will be cleared after AllConfEnd\n");
    else if (!before && now)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Orch persistent: OFF -> ON, configs will be persisted\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Orch persistent enable: %d (unchanged)\n", now);
}

} // namespace

int QN_AgentProtobufMsgHandleModuleInit(void)
{
    return 0;
}

int _QN_CheckMsg(const QN_MSG *PMsg)
{
    if (PMsg == nullptr || PMsg->U.HeaderV2 == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message head is NULL.\n");
        return -ENOENT;
    }
    uint32_t customer = QN_PlatformGetCustomerId();
    uint32_t device = QN_PlatformGetDeviceId();
    uint32_t hc, hd;
    bool v2 = QN_MsgHeaderIsV2(PMsg);
    if (v2) {
        QN_MSG_HEADER_V2 h;
        memcpy(&h, PMsg->Data, sizeof(h));
        hc = h.CustomerId;
        hd = h.ClientId;
    } else if (QN_MsgHeaderIsV3(PMsg)) {
        QN_MSG_HEADER_V3 h;
        memcpy(&h, PMsg->Data, sizeof(h));
        hc = h.CustomerId;
        hd = h.ClientId;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Proto version error\n");
        return -EINVAL;
    }
    if (hc != customer) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "CustomerId error.\n");
        return -EINVAL;
    }
    // The agent sends the low 16 bits of its device id: a peer that echoes them is this device
    // too, in either header.
    if (hd != device && hd != (device & 0xFFFF)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ClientId error.\n");
        return -EINVAL;
    }
    return 0;
}

int _QN_MsgHandlerConfigure(QN_MSG *PMsg, ConfigureO2C *Configure)
{
    static thread_local char errorMsg[10240];
    memset(errorMsg, 0, sizeof(errorMsg));
    size_t errLen = sizeof(errorMsg);
    auto *reply = QnArenaNew(PMsg, configure_reply__c2_o__init);
    if (reply == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    int rc = QN_ProcConfigure(Configure, reply, PMsg, errorMsg, &errLen);
    auto *base = QnArenaNew(PMsg, base_type__init);
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    base->configurereply = reply;
    errorMsg[sizeof(errorMsg) - 1] = '\0';
    int sent = QN_SendMsg(PMsg, base, 2, -rc, errorMsg);
    if (sent != 0 && NotBackup())
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send configure reply failed.\n");
    return sent;
}

int QN_MsgHandler(QN_MSG *PMsg, uint16_t Type, PayloadType *PayLoad)
{
    if (!((Type >= 101 && Type <= 112) || (Type >= 501 && Type <= 508))) {
        if (QN_MsgReset(PMsg, PayLoad->businesskey) != 0)
            return -EOVERFLOW;
    }
    BaseType *mb = PayLoad->msgbase;
    switch (Type) {
    case 1:
    case 9:
        if (mb == nullptr || mb->configure == nullptr)
            return -EINVAL;
        return _QN_MsgHandlerConfigure(PMsg, mb->configure);
    case 3:
        if (mb == nullptr || mb->ipdetect == nullptr)
            return -EINVAL;
        if (QN_GetIpDetectColseStatus()) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "IpDetect is close, ignore...\n");
        } else if (g_AgentCoreHooks.StartIpDetect != nullptr) {
            int rc = g_AgentCoreHooks.StartIpDetect(mb->ipdetect, PayLoad->businesskey);
            if (rc != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start ipdetect failed(%d:%s)\n", -rc, strerror(-rc));
        }
        QN_FreeMsg(PMsg);
        return 0;
    case 11: {
        AllConfStartPersistent(PayLoad);
        // A start the datapath did not take is the controller's to know: without it the end
        // removes nothing that was left out of the resend.
        int started = QN_FullConfigCtrlStart();
        QN_SiteSubnetFullConfStartASync();
        int rc = QN_SendMsg(PMsg, nullptr, 12, -started, nullptr);
        if (rc != 0 && NotBackup())
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send all configure start reply failed.\n");
        return rc;
    }
    case 13: {
        // Likewise an end that removed nothing because the datapath had no transaction open.
        int ended = QN_FullConfigCtrlEnd();
        QN_SiteSubnetFullConfEndASync();
        QN_ClearUnusedAcsName();
        int rc = QN_SendMsg(PMsg, nullptr, 14, -ended, nullptr);
        if (rc != 0 && NotBackup())
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send all configure end reply failed.\n");
        FullConfEnd();
        return rc;
    }
    case 31:
        if (mb == nullptr || mb->route == nullptr)
            return -EINVAL;
        return DynRoute(PMsg, Type, mb->route);
    case 37:
    case 39:
        if (mb == nullptr)
            return -EINVAL;
        return DynRoute(PMsg, Type, mb->route);
    case 151:
        if (mb == nullptr || mb->commkeynotify == nullptr)
            return -EINVAL;
        return QNCtrl_KMKeyInfoCommKeyNotify(PMsg, mb->commkeynotify);
    default:
        return -EINVAL;
    }
}

int _QN_MsgNoReplyHandler(uint16_t Type, PayloadType *PayLoad)
{
    BaseType *mb = PayLoad->msgbase;
    if (mb == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "msgbase field is NULL.\n");
        return -EINVAL;
    }
    switch (Type) {
    case 201:
    case 209:
        return 0;
    case 205:
        return mb->diagnose != nullptr ? QN_RequestDiagnoseResult(mb->diagnose) : -EINVAL;
    case 211:
        return mb->syndynrouteversion != nullptr ? QN_SiteSubnetSynVerReply(mb->syndynrouteversion) : -EINVAL;
    case 215:
        return mb->csvrchangenotify != nullptr ? QN_ConfigCsvrConf(mb->csvrchangenotify) : -EINVAL;
    default:
        break;
    }
    // Types that services and modules registered (the rate-limit bonus, 203, and others).
    QN_AGENT_RECV_FN fn = QN_AgentRecvHandler(Type);
    return fn != nullptr ? fn(Type, PayLoad) : -EINVAL;
}

int _QN_MsgReplyHandler(uint16_t Type, QN_MSG *, PayloadType *PayLoad)
{
    BaseType *mb = PayLoad->msgbase;
    int rc;
    switch (Type) {
    case 402:
        return QN_ProcLoginReply(PayLoad);
    case 406:
        return 0;
    case 414:
        if (mb == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "msgbase field is NULL.\n");
            return -EINVAL;
        }
        if (mb->interfacereport == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "InterfaceReport is NULL.\n");
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "InterfaceReportReplyHandler failed, ret = %d\n", -EINVAL);
            return -EINVAL;
        }
        return 0;
    case 416:
    case 418:
        if (mb == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "msgbase field is NULL.\n");
            return -EINVAL;
        }
        rc = Type == 416 ? QN_ProcConnReportReply(mb->connreport) : QN_ProcLinkReportReply(mb->linkreport);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s failed\n",
                         Type == 416 ? "QN_ProcConnReportReply" : "QN_ProcLinkReportReply");
        return rc;
    case 420:
        if (mb == nullptr || mb->auconfigresult == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "msgbase or auconfigresult field is NULL.\n");
            return -EINVAL;
        }
        rc = QN_AccessUnitResultReportReplyHandle(mb->auconfigresult);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AccessUnitResultReportReplyHandle failed, ret = %d\n", rc);
        return rc;
    case 440:
    case 464:
        if (mb == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "msgbase field is NULL.\n");
            return -EINVAL;
        }
        return 0;
    default:
        return -EINVAL;
    }
}

int QN_RecvMsg(QN_MSG *PMsg)
{
    bool freeMsg = true;
    {
        std::lock_guard<std::recursive_mutex> guard(s_QN_AgentProtobufMsgRecvLock);
        uint16_t type;
        uint32_t id;
        if (QN_IsRecvMsgBypassed()) {
            QN_MsgHeaderTypeAndId(PMsg, &type, &id);
            QN_AgentMsgStatsAddBypass(type);
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Bypass msg TransactionId = %u, Type = %u\n", id, type);
        } else if (_QN_CheckMsg(PMsg) == 0) {
            QN_ClearAgentTimeOuts();
            QN_MsgHeaderTypeAndId(PMsg, &type, &id);
            PMsg->TransactionId = id;
            PayloadType *env = QN_UnpackMsgPayload(PMsg);
            if (env != nullptr && !QnPbTreeIsSound(&env->base)) {
                QN_FreeUnpackMsgPayload(env);
                env = nullptr;
            }
            if (env == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "UnpackMsgPayload failed %d\n", 0);
            } else {
                QN_PrintMsg(&env->base, type, QN_MSG_RECV);
                if (QN_IsAgentMsgTypeBypassed(type)) {
                    QN_AgentMsgStatsAddBypass(type);
                    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Ignore msg type %u transactionId = %u.\n", type, id);
                } else {
                    uint64_t start = QN_GetCurrentUsecs();
                    int rc;
                    if (type % 2 == 0) {
                        rc = _QN_MsgReplyHandler(type, PMsg, env);
                    } else if (type >= 201 && type <= 399) {
                        rc = _QN_MsgNoReplyHandler(type, env);
                    } else {
                        rc = QN_MsgHandler(PMsg, type, env);
                        freeMsg = rc < 0;
                    }
                    uint64_t end = QN_GetCurrentUsecs();
                    uint64_t used = end > start ? end - start : 0;
                    QN_AgentMsgStatsAdd(type, used, rc);
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                                 "Process msg type = %u transactionId = %u useTime = %u(us) ret = %d.\n\n", type, id,
                                 static_cast<uint32_t>(used), rc);
                }
                QN_FreeUnpackMsgPayload(env);
            }
        }
    }
    if (freeMsg)
        QN_FreeMsg(PMsg);
    return 0;
}
