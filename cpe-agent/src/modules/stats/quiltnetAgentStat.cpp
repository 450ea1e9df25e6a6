#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/core/notify_handlers.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

const QN_AGENT_CREATE_REPORT_STAT kDefaultCreateOps = {
    _QN_CreateDevInfo,    _QN_CreateWanStat, _QN_CreateLanStat,     _QN_CreateConnStat,   _QN_CreateLinkStat,
    _QN_CreatePolicyStat, nullptr,           _QN_CreateOnlineIpNum, _QN_CreateEngineStat, _QN_CreateCPopStat,
    _QN_CreateIpsetStat,
};

// Linux reports no device figures and no CPOP.
const QN_AGENT_CREATE_REPORT_STAT kMobileCreateOps = {
    nullptr,
    _QN_CreateWanStat,
    _QN_CreateLanStat,
    _QN_CreateConnStat,
    _QN_CreateLinkStat,
    _QN_CreatePolicyStat,
    nullptr,
    _QN_CreateOnlineIpNum,
    _QN_CreateEngineStat,
    nullptr,
    _QN_CreateIpsetStat,
};

QN_AGENT_CREATE_REPORT_STAT s_AgentCreateReportStat = kDefaultCreateOps;

// Start and stop come from the agent's start, its exit and its "stop" command; the print switch
// is read by the message trace on any thread.
std::atomic<BOOL> s_StatsReportInitialized{FALSE};
std::atomic<BOOL> s_EnablePrintStats{FALSE};
QN_THREAD_T s_StatsReportThreadId{};
QN_EVENT_T s_StatsReportBase;
// Guards the loop's creation and release against a stop request from another thread.
std::mutex s_StatsLoopMu;
std::atomic<BOOL> s_StatsLoopRunning{FALSE};

std::atomic<QN_STATS_TIMER_FUNC> s_ProbeResultReport{nullptr};
std::atomic<QN_STATS_TIMER_FUNC> s_PrbCMngrResultReport{nullptr};

uint32_t s_ReportPeriodMs = 10000;
uint32_t s_AuditPeriodMs = 60000;

constexpr uint32_t kHealthDeadTime = 300;

void ProbeResultReportJob(evutil_socket_t Fd, short Event, void *Arg)
{
    QN_STATS_TIMER_FUNC fn = s_ProbeResultReport.load();
    if (fn != nullptr)
        fn(Fd, Event, Arg);
}

void PrbCMngrResultReportJob(evutil_socket_t Fd, short Event, void *Arg)
{
    QN_STATS_TIMER_FUNC fn = s_PrbCMngrResultReport.load();
    if (fn != nullptr)
        fn(Fd, Event, Arg);
}

void AccessAuditJob(evutil_socket_t Fd, short Event, void *Arg)
{
    QN_AgentAccessAuditReport(Fd, Event, Arg);
    QN_FlexLogDataReset();
}

void KeepaliveJob(evutil_socket_t Fd, short Event, void *Arg)
{
    _QN_AgentKeepaliveEventHandler(Fd, Event, Arg);
}

void HealthJob(evutil_socket_t Fd, short Event, void *Arg)
{
    _QN_AgentHeathMonitorCleanTimeCount(Fd, Event, Arg);
}

void ReportJob(evutil_socket_t Fd, short Event, void *Arg)
{
    _QN_AgentStatReport(Fd, Event, Arg);
}

struct timeval Period(uint32_t Ms)
{
    struct timeval tv;
    tv.tv_sec = Ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((Ms % 1000) * 1000);
    return tv;
}

uint64_t ReportTimestamp(const struct timeval &Tv)
{
    return static_cast<uint64_t>(Tv.tv_sec) * 1000000u + static_cast<uint64_t>(Tv.tv_usec);
}

// A new element of Msg's statsReportV2 list, or none when the arena is full.
StatsReportV2C2O *NewElement(QN_MSG *Msg, uint64_t Timestamp)
{
    StatsReportV2C2O *e = QnArenaNew(Msg, stats_report_v2__c2_o__init);
    if (e == nullptr)
        return nullptr;
    BaseType *base = Msg->Payload->msgbase;
    base->statsreportv2[base->n_statsreportv2++] = e;
    e->timestamp = Timestamp;
    return e;
}

} // namespace

// ---- collector table ----

void _QN_AgentStatSetPlatformCreateOps(
    SystemStats *(*CreateDevInfo)(QN_MSG *),
    QN_ERR_T (*CreateWanStat)(QN_MSG *, StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *),
    QN_ERR_T (*CreateLanStat)(QN_MSG *, StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *),
    QN_ERR_T (*CreateConnStat)(QN_MSG *, StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *),
    QN_ERR_T (*CreateLinkStat)(QN_MSG **, uint32_t *),
    QN_ERR_T (*CreatePolicyStat)(QN_MSG *, StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *),
    NicStats **(*CreateNicStat)(QN_MSG *, size_t *),
    QN_ERR_T (*CreateOnlineIpNum)(StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *),
    EngineStat **(*CreateEngineStat)(QN_MSG *, size_t *), CPopStats *(*CreateCPopStat)(QN_MSG *),
    IpsetStats *(*CreateIpsetStat)(QN_MSG *))
{
    s_AgentCreateReportStat = {CreateDevInfo,    CreateWanStat,    CreateLanStat,  CreateConnStat,
                               CreateLinkStat,   CreatePolicyStat, CreateNicStat,  CreateOnlineIpNum,
                               CreateEngineStat, CreateCPopStat,   CreateIpsetStat};
}

void _QN_AgentStatSetCreateOpsTable(const QN_AGENT_CREATE_REPORT_STAT *Ops)
{
    const QN_AGENT_CREATE_REPORT_STAT &o = *Ops;
    _QN_AgentStatSetPlatformCreateOps(o.CreateDevInfo, o.CreateWanStat, o.CreateLanStat, o.CreateConnStat,
                                      o.CreateLinkStat, o.CreatePolicyStat, o.CreateNicStat, o.CreateOnlineIpNum,
                                      o.CreateEngineStat, o.CreateCPopStat, o.CreateIpsetStat);
}

const QN_AGENT_CREATE_REPORT_STAT *_QN_AgentStatGetCreateOps(void)
{
    return &s_AgentCreateReportStat;
}

void QN_AgentStatSetMobileCreateOps(void)
{
    _QN_AgentStatSetCreateOpsTable(&kMobileCreateOps);
}

void QN_AgentStatSetDefaultCreateOps(void)
{
    _QN_AgentStatSetCreateOpsTable(&kDefaultCreateOps);
}

BOOL QN_AgentStatMobileCreateOpsInstalled(void)
{
    return memcmp(&s_AgentCreateReportStat, &kMobileCreateOps, sizeof(kMobileCreateOps)) == 0 ? TRUE : FALSE;
}

// ---- report builder and cycle ----

QN_ERR_T _QN_AgentFillVpnStatReport(QN_MSG **Msg, uint32_t *FragSeq, QN_AGENT_MULTI_VPN_LIST_HEAD *List,
                                    uint64_t Timestamp)
{
    const QN_AGENT_CREATE_REPORT_STAT &ops = s_AgentCreateReportStat;
    struct Step {
        QN_ERR_T (*Fn)(QN_MSG *, StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *);
        const char *Fail;
    };
    const Step steps[] = {
        {ops.CreateWanStat, "Create wan stats failed\n"},
        {ops.CreateLanStat, "Create lan stats failed\n"},
        {ops.CreateConnStat, "Create connection stats failed\n"},
        {ops.CreatePolicyStat, "Create policy stats failed\n"},
    };
    while (!QN_ListEmpty(&List->Head)) {
        QN_AGENT_MULTI_VPN_LIST_NODE *node;
        QN_AGENT_MULTI_VPN_LIST_NODE *n;
        QN_ListForEachEntrySafe(node, n, &List->Head, List)
        {
            if ((*Msg)->Payload->msgbase->n_statsreportv2 >= QN_STATS_MSG_SLOT_NUM)
                break;
            StatsReportV2C2O *e = NewElement(*Msg, Timestamp);
            if (e == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
                return -EOVERFLOW;
            }
            e->has_vpnid = TRUE;
            e->vpnid = node->VpnId;
            bool full = false;
            for (const Step &s : steps) {
                if (s.Fn == nullptr)
                    continue;
                QN_ERR_T rc = s.Fn(*Msg, e, node);
                if (rc == -ENOSPC) {
                    full = true;
                    break;
                }
                if (rc < 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", s.Fail);
                    return rc;
                }
            }
            if (full)
                break;
            e->has_totalactiveflows = TRUE;
            e->totalactiveflows = node->ActiveFlowNum;
            QN_ListDel(&node->List);
            QN_AgentMemFree(node);
            List->VpnNum--;
        }
        if (QN_ListEmpty(&List->Head))
            break;
        QN_MSG *next = _QN_SendMsgAndRecreateStatsMsg(*Msg, FragSeq);
        *Msg = next;
        if (next == nullptr)
            return -ENOMEM;
    }
    return 0;
}

QN_ERR_T _QN_AgentCreateStatReport(QN_MSG **Msg, uint32_t *FragSeq)
{
    struct timeval tv;
    int rc = QN_GetTimeOfDay(&tv);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_GetTimeOfDay failed.\n");
        return rc;
    }
    const uint64_t timestamp = ReportTimestamp(tv);
    StatsReportV2C2O *e0 = NewElement(*Msg, timestamp);
    if (e0 == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    const QN_AGENT_CREATE_REPORT_STAT &ops = s_AgentCreateReportStat;
    if (ops.CreateDevInfo != nullptr)
        e0->systemstats = ops.CreateDevInfo(*Msg);
    if (ops.CreateIpsetStat != nullptr)
        e0->ipsetstats = ops.CreateIpsetStat(*Msg);
    if (ops.CreateEngineStat != nullptr)
        e0->enginestat = ops.CreateEngineStat(*Msg, &e0->n_enginestat);
    if (ops.CreateNicStat != nullptr)
        e0->nicstats = ops.CreateNicStat(*Msg, &e0->n_nicstats);
    if (ops.CreateLinkStat != nullptr) {
        rc = ops.CreateLinkStat(Msg, FragSeq);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create link stats failed\n");
            return rc;
        }
    }
    QN_AGENT_MULTI_VPN_LIST_HEAD list;
    rc = _QN_InitMultiVpnStatsList(TRUE, &list);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init multi vpn stats list failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }
    rc = _QN_AgentFillVpnStatReport(Msg, FragSeq, &list, timestamp);
    _QN_ReleaseMultiVpnStatsList(&list);
    return rc;
}

void _QN_AgentStatReport(int, short, void *)
{
    const int status = QN_GetAgentStatus();
    if (status == QN_AGENT_STATUS_BACKUP)
        return;
    if (QN_CheckCommuPeerValid()) {
        QN_MSG *msg = _QN_CreateStatsMsg(0);
        if (msg == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            QN_FlexLogDataReset();
            return;
        }
        uint32_t fragSeq = 0;
        int rc = _QN_AgentCreateStatReport(&msg, &fragSeq);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Agent create stats report msg failed(%d:%s)\n", -rc, strerror(-rc));
            // The controller still gets an end mark: the message in hand, emptied.
            int rrc = _QN_ResetStatsMsg(&msg, fragSeq);
            if (rrc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Agent reset stats msg failed(%d:%s)\n", -rrc, strerror(-rrc));
                QN_FreeMsg(msg);
                QN_FlexLogDataReset();
                return;
            }
        }
        msg->Payload->fraginfo->endflag = TRUE;
        rc = QN_SendMsg(msg, msg->Payload->msgbase, QN_STATS_MSG_TYPE, 0, nullptr);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send stats report msg failed, ret = %d!\n\n", rc);
            // Not taken by the message layer: still ours, freed once.
            QN_FreeMsg(msg);
        }
    } else {
        if (status == QN_AGENT_STATUS_RUNNING || status == QN_AGENT_STATUS_LOGIN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't connect Orch, move status to reconnecting.\n");
            QN_AgentCsvrSetSwitchReason(QN_CSVR_SWITCH_ERRNO_ORCH_UNREACHABLE);
            if (QN_AgentCsvrSwitch() == 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Update CommServer Ip success\n");
            QN_SetAgentStatus(QN_AGENT_STATUS_RECONNECTING);
        }
        QN_ClearAgentTimeOuts();
    }
    QN_FlexLogDataReset();
}

// ---- thread ----

void _QN_AgentKeepaliveEventHandler(int, short, void *)
{
    if (QN_ImcConfGet(QN_IMC_MOD_DATAPATH, QN_IMC_DATAPATH_OPTYPE_KEEPALIVE, nullptr, 0, nullptr, 0) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Agent failed to send heartbeat\n");
    QN_FlexLogDataReset();
}

void _QN_AgentHeathMonitorCleanTimeCount(int, short, void *)
{
    QN_AgentHeathMonitorCleanTimeCount();
}

void _QN_StatsSetPeriods(uint32_t ReportMs, uint32_t AuditMs)
{
    s_ReportPeriodMs = ReportMs;
    s_AuditPeriodMs = AuditMs;
}

BOOL _QN_StatsReportLoopRunning(void)
{
    return s_StatsLoopRunning.load();
}

void *QN_StatsReportEntry(void *)
{
    QN_FlexLogInit();
    if (QN_AgentHeathMonitorRegister("StatReport", kHealthDeadTime) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Register ststs report thread for health monitor failed\n");
    bool loop = false;
    do {
        if (_QN_StatsReportBufferInit() < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Stats report buffer init failed.\n");
            break;
        }
        if (QN_DataPathAuditReportInit() < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Data path audit report init failed.\n");
            break;
        }
        {
            std::lock_guard<std::mutex> g(s_StatsLoopMu);
            if (QN_EventInit(&s_StatsReportBase) < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "New event s_StatsReportBase failed!\n");
                break;
            }
        }
        int32_t cpus = QN_GetCPUNum();
        g_CpuNum = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
        if (g_CpuNum == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get cpu num error\n");
            break;
        }
        auto *block =
            static_cast<uint64_t *>(QN_AgentMemZeroAlloc(static_cast<size_t>(g_CpuNum) * 4 * sizeof(uint64_t)));
        if (block == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "alloc memory for cpu usage fail\n");
            break;
        }
        g_CpuIdlesPre = block;
        g_CpuTotalsPre = block + g_CpuNum;
        g_CpuIdlesAfter = block + 2 * g_CpuNum;
        g_CpuTotalsAfter = block + 3 * g_CpuNum;
        _QN_EngineStatReset();
        const struct timeval report = Period(s_ReportPeriodMs);
        const struct timeval audit = Period(s_AuditPeriodMs);
        QN_EventPersistAdd(&s_StatsReportBase, -1, KeepaliveJob, &report);
        QN_EventPersistAdd(&s_StatsReportBase, -1, ReportJob, &report);
        QN_EventPersistAdd(&s_StatsReportBase, -1, HealthJob, &report);
        QN_EventPersistAdd(&s_StatsReportBase, -1, AccessAuditJob, &audit);
        QN_EventPersistAdd(&s_StatsReportBase, -1, ProbeResultReportJob, &report);
        QN_EventPersistAdd(&s_StatsReportBase, -1, PrbCMngrResultReportJob, &report);
        _QN_CalculateStatsPbMsgSize();
        loop = true;
    } while (false);
    // A stop asked for while the thread was still preparing finds its mark here; one asked for
    // later reaches the loop itself, which leaves even when asked before it ran.
    if (loop && !QN_ThreadShouldStop(s_StatsReportThreadId)) {
        s_StatsLoopRunning.store(TRUE);
        QN_EventRun(&s_StatsReportBase);
        s_StatsLoopRunning.store(FALSE);
    }
    if (g_CpuIdlesPre != nullptr) {
        QN_AgentMemFree(g_CpuIdlesPre);
        g_CpuIdlesPre = g_CpuTotalsPre = g_CpuIdlesAfter = g_CpuTotalsAfter = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(s_StatsLoopMu);
        QN_EventExit(&s_StatsReportBase);
    }
    QN_AgentHeathMonitorUnRegister();
    _QN_StatsReportBufferRelease();
    return nullptr;
}

QN_ERR_T QN_StatsReportInit(void)
{
    if (s_StatsReportInitialized.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "StatReport thread has been initialized.\n");
        return 0;
    }
    s_StatsReportThreadId = QN_THREAD_T{};
    int rc = QN_ThreadRun(&s_StatsReportThreadId, nullptr, QN_StatsReportEntry, nullptr, "StatReport");
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create StatReport thread failed(QN_ThreadRun ret: %d).\n", rc);
        return rc;
    }
    s_StatsReportInitialized.store(TRUE);
    return rc;
}

void QN_StatsReportRelease(void)
{
    if (!s_StatsReportInitialized.load())
        return;
    if (s_StatsReportThreadId.Tid != 0) {
        {
            std::lock_guard<std::mutex> g(s_StatsLoopMu);
            QN_ThreadSetStop(&s_StatsReportThreadId);
            if (QN_EventStop(&s_StatsReportBase) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "stop event base:s_StatsReportBase failed\n");
        }
        pthread_join(s_StatsReportThreadId.Tid, nullptr);
        s_StatsReportThreadId.Tid = 0;
        QN_ThreadSetStop(&s_StatsReportThreadId);
    }
    s_StatsReportInitialized.store(FALSE);
}

void QN_EnablePrintStats(void)
{
    s_EnablePrintStats.store(TRUE);
}

void QN_DisablePrintStats(void)
{
    s_EnablePrintStats.store(FALSE);
}

BOOL QN_IsPrintStats(void)
{
    return s_EnablePrintStats.load();
}

void QN_StatsReportSetProbeReporters(QN_STATS_TIMER_FUNC ProbeResultReport, QN_STATS_TIMER_FUNC PrbCMngrResultReport)
{
    s_ProbeResultReport.store(ProbeResultReport);
    s_PrbCMngrResultReport.store(PrbCMngrResultReport);
}

void QN_StatsReportServicesRegister(void)
{
    g_AgentCoreHooks.IsPrintStats = QN_IsPrintStats;
}
