#include "cpe-agent/src/core/agent_status.h"

#include <string.h>

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/core/agent_login.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

std::atomic<uint32_t> g_AgentStatus{QN_AGENT_STATUS_LOGIN};
const char *const g_AgentStatusStr[QN_AGENT_STATUS_MAX] = {"login", "active", "reconnecting", "pending", "backup"};
QN_INTERFACE_STAT_ENTRY g_AgentInterfaceStatistics[QN_INTF_STATS_MAX];

namespace {

// Touched by the timer thread only.
uint64_t s_loginTimerTriggerCnt = 0;
uint64_t s_PendingTimerTriggerCnt = 0;

const char *StatusName(uint32_t Status)
{
    return Status < QN_AGENT_STATUS_MAX ? g_AgentStatusStr[Status] : "unknown";
}

void LogStatusLine(uint32_t Status)
{
    char line[256];
    QN_SNPrintf(line, sizeof(line), "Agent is in status %u(%s).\n", Status, StatusName(Status));
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s", line);
}

} // namespace

void QN_InitStatus(void)
{
    QN_SetAgentStatus(QN_AGENT_STATUS_PENDING);
    QN_LoginTimeLockInit();
    for (uint32_t i = 0; i < QN_INTF_STATS_MAX; i++) {
        memset(&g_AgentInterfaceStatistics[i], 0, sizeof(g_AgentInterfaceStatistics[i]));
        g_AgentInterfaceStatistics[i].wanid = i;
    }
}

int QN_GetAgentStatus(void)
{
    return static_cast<int>(g_AgentStatus.load());
}

void QN_SetAgentStatus(unsigned NewStatus)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "STATUS change %s to %s\n", StatusName(g_AgentStatus.load()),
                 StatusName(NewStatus));
    g_AgentStatus.store(NewStatus);
}

int QN_AgentSendStatus(void)
{
    uint32_t status = g_AgentStatus.load();
    int ret = 0;
    switch (status) {
    case QN_AGENT_STATUS_LOGIN:
        s_PendingTimerTriggerCnt = 0;
        if (s_loginTimerTriggerCnt == 0 || s_loginTimerTriggerCnt == 1 || s_loginTimerTriggerCnt == 6 ||
            s_loginTimerTriggerCnt == 12 || s_loginTimerTriggerCnt == 21) {
            LogStatusLine(status);
            if (s_loginTimerTriggerCnt == 21)
                s_loginTimerTriggerCnt = 12;
            ret = QN_SendLogin();
        }
        s_loginTimerTriggerCnt++;
        break;
    case QN_AGENT_STATUS_RUNNING:
        s_PendingTimerTriggerCnt = 0;
        s_loginTimerTriggerCnt = 0;
        LogStatusLine(status);
        break;
    case QN_AGENT_STATUS_RECONNECTING:
        s_PendingTimerTriggerCnt++;
        s_loginTimerTriggerCnt = 0;
        LogStatusLine(status);
        QN_CommClientReconnect();
        if (s_PendingTimerTriggerCnt % 3 == 0)
            QN_SetAgentStatus(QN_AGENT_STATUS_PENDING);
        break;
    case QN_AGENT_STATUS_PENDING:
        s_PendingTimerTriggerCnt++;
        s_loginTimerTriggerCnt = 0;
        LogStatusLine(status);
        break;
    default:
        s_loginTimerTriggerCnt = 0;
        LogStatusLine(status);
        break;
    }
    return ret;
}

QN_INTERFACE_STAT_ENTRY *QN_GetIntfStatsEntry(unsigned WanID)
{
    return WanID < QN_INTF_STATS_MAX ? &g_AgentInterfaceStatistics[WanID] : nullptr;
}

void QN_AgentStatusResetCounters(void)
{
    s_loginTimerTriggerCnt = 0;
    s_PendingTimerTriggerCnt = 0;
}
