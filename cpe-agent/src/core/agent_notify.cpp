#include "cpe-agent/src/core/agent_notify.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/conn_report.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_init.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_con_state_notify.h"

namespace {

int32_t ConnCryptoSAUpdate(const QN_CON_CRYPTO_SA_NOTIFY *Notify)
{
    return g_AgentCoreHooks.ConnCryptoSAUpdate != nullptr ? g_AgentCoreHooks.ConnCryptoSAUpdate(Notify) : 0;
}

// The statistics module's entry of a datapath report, or 0 when none is installed.
int ReportEntry(int (*Entry)(const void *), const void *Notify)
{
    return Entry != nullptr ? Entry(Notify) : 0;
}

// The count of rate-limit states the notice carries.
uint32_t RatelimitNotifyCount(const void *Notify)
{
    QN_RATE_LIMIT_STATE_NOTIFY_HEADER h;
    memcpy(&h, Notify, sizeof(h));
    return h.NotifyMsgRateLimitNum;
}

} // namespace

static_assert(sizeof(QN_CON_STATE_NOTIFY) <= sizeof(QN_RTC_MONITOR_NOTIFY::Payload), "notice payload");

int QN_NetioNotifyHandle(const void *NetioNotify)
{
    if (NetioNotify == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NetioNotify is NULL.\n");
        return -EINVAL;
    }
    return 0;
}

int _QN_SendFileSystemFaultReport(void)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc for pMsg failed\n");
        return -ENOMEM;
    }
    auto *report = QnArenaNew(msg, fault_report__c2_o__init);
    if (report == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    report->reporttype = QN_CLIENT_FILE_SYSTEM_NOT_WORKING;
    BaseType *base = msg->Payload->msgbase;
    base->faultreport = report;
    int rc = QN_SendMsg(msg, base, QN_MSG_TYPE_FAULT_REPORT, 0, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send fault report msg failed(%d:%s)\n", -rc, strerror(-rc));
        QN_FreeMsg(msg);
    }
    return rc;
}

int QN_NotifyCallBack(uint32_t, QN_RTC_MONITOR_NOTIFY *NotifyInfo, void *)
{
    if (NotifyInfo == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NotifyInfo is null!\n");
        return -EINVAL;
    }
    if (QN_GetAgentStatus() == QN_AGENT_STATUS_BACKUP && NotifyInfo->Type != MONITOR_NETIO)
        return 0;
    const void *payload = NotifyInfo->Payload;
    int rc = 0;
    switch (NotifyInfo->Type) {
    case MONITOR_CONN: {
        QN_CON_STATE_NOTIFY conn;
        memcpy(&conn, payload, sizeof(conn));
        return _QN_ConnReport(&conn);
    }
    case MONITOR_URL_FLOW:
        rc = ReportEntry(g_AgentCoreHooks.UrlFlowStatsReportEntry, payload);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_UrlFlowStatsReportEntry failed, ret = %d\n", rc);
        return rc;
    case MONITOR_NETIO:
        return QN_NetioNotifyHandle(payload);
    case MONITOR_DATAPATH:
        rc = ReportEntry(g_AgentCoreHooks.DataPathStatsReportEntry, payload);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "datapath stats report failed, ret = %d\n", rc);
        return rc;
    case MONITOR_RATELIMIT:
        if (RatelimitNotifyCount(payload) == 0)
            return 0;
        rc = ReportEntry(g_AgentCoreHooks.RatelimitStatsReportEntry, payload);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ratelimit stats report failed, ret = %d\n", rc);
        return rc;
    case MONITOR_FILE_SYSTEM:
        return _QN_SendFileSystemFaultReport();
    case MONITOR_CRYPTO_SA: {
        QN_CON_CRYPTO_SA_NOTIFY sa;
        memcpy(&sa, payload, sizeof(sa));
        return ConnCryptoSAUpdate(&sa);
    }
    case QN_MONITOR_POLICY_STATE: {
        // Whatever the policy module makes of it, the notice is taken.
        QN_NOTIFY_POLICY_STATE st;
        memcpy(&st, payload, sizeof(st));
        if (g_AgentCoreHooks.PolicyStateNotify != nullptr)
            g_AgentCoreHooks.PolicyStateNotify(st.VpnId, st.CustomerId, st.PolicyId, st.ZoneId, st.State);
        return 0;
    }
    default:
        return 0;
    }
}

int QN_CWThreadConnNetlink(void)
{
    int rc = QN_RTCMonitorRegCallback(QN_NotifyCallBack, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "reg rtc monitor callback error ret = %d\n", rc);
        return -1;
    }
    return 0;
}
