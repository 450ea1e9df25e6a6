#include "cpe-agent/src/modules/stats/stats_report_services.h"

#include <atomic>

QN_STATS_REPORT_BUFFER g_StatsReportBuf = {
    {0, QN_LIST_HEAD_INIT(g_StatsReportBuf.WanHead.Head)},    {1, QN_LIST_HEAD_INIT(g_StatsReportBuf.ConnHead.Head)},
    {2, QN_LIST_HEAD_INIT(g_StatsReportBuf.TunnelHead.Head)}, {3, QN_LIST_HEAD_INIT(g_StatsReportBuf.PolicyHead.Head)},
    {4, QN_LIST_HEAD_INIT(g_StatsReportBuf.WanPriHead.Head)}, {5, QN_LIST_HEAD_INIT(g_StatsReportBuf.LanHead.Head)},
    {6, QN_LIST_HEAD_INIT(g_StatsReportBuf.LinkHead.Head)},   {8, QN_LIST_HEAD_INIT(g_StatsReportBuf.CPopHead.Head)},
};

namespace {

std::atomic<BOOL> s_MobileCreateOps{FALSE};

} // namespace

void QN_AgentStatSetMobileCreateOps(void)
{
    s_MobileCreateOps.store(TRUE);
}

BOOL QN_AgentStatMobileCreateOpsInstalled(void)
{
    return s_MobileCreateOps.load();
}

// ---- The statistics thread (stand-in): no report is built; it keeps the controller-silence
// check that the connection states rely on. ----
#include <condition_variable>
#include <mutex>

#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

std::atomic<BOOL> s_PrintStats{FALSE};
std::mutex s_StatMu;
std::condition_variable s_StatCv;
bool s_StatStop = false;
bool s_StatRunning = false;
pthread_t s_StatTid{};

void *StatReportBody(void *)
{
    std::unique_lock<std::mutex> lk(s_StatMu);
    while (!s_StatStop) {
        if (s_StatCv.wait_for(lk, std::chrono::seconds(10), [] { return s_StatStop; }))
            break;
        lk.unlock();
        _QN_AgentStatReport();
        lk.lock();
    }
    return nullptr;
}

} // namespace

void _QN_AgentStatReport(void)
{
    int status = QN_GetAgentStatus();
    if (status == QN_AGENT_STATUS_BACKUP)
        return;
    if (QN_CheckCommuPeerValid())
        return;
    if (status == QN_AGENT_STATUS_RUNNING || status == QN_AGENT_STATUS_LOGIN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't connect Orch, move status to reconnecting.\n");
        QN_AgentCsvrSetSwitchReason(QN_CSVR_SWITCH_ERRNO_ORCH_UNREACHABLE);
        if (QN_AgentCsvrSwitch() == 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Update CommServer Ip success\n");
        QN_SetAgentStatus(QN_AGENT_STATUS_RECONNECTING);
    }
    QN_ClearAgentTimeOuts();
}

int QN_StatsReportInit(void)
{
    std::lock_guard<std::mutex> lk(s_StatMu);
    if (s_StatRunning)
        return 0;
    int32_t cpus = QN_GetCPUNum();
    g_CpuNum = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
    s_StatStop = false;
    QN_THREAD_T t = {};
    int rc = QN_ThreadRun(&t, nullptr, StatReportBody, nullptr, "StatReport");
    if (rc != 0)
        return rc;
    s_StatTid = t.Tid;
    s_StatRunning = true;
    return 0;
}

void QN_StatsReportRelease(void)
{
    pthread_t tid;
    {
        std::lock_guard<std::mutex> lk(s_StatMu);
        if (!s_StatRunning)
            return;
        s_StatStop = true;
        s_StatRunning = false;
        tid = s_StatTid;
    }
    s_StatCv.notify_all();
    pthread_join(tid, nullptr);
}

void QN_ReleaseAccessAuditList(void) {}

void QN_EnablePrintStats(void)
{
    s_PrintStats.store(TRUE);
}

void QN_DisablePrintStats(void)
{
    s_PrintStats.store(FALSE);
}

BOOL QN_IsPrintStats(void)
{
    return s_PrintStats.load();
}

void QN_StatsReportServicesRegister(void)
{
    g_AgentCoreHooks.IsPrintStats = QN_IsPrintStats;
}
