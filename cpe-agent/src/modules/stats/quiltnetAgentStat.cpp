#include "cpe-agent/src/modules/stats/quiltnetAgentStat.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentAudit.h"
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
        // Before the login (and while it is repeated) the message layer refuses the report: it
        // is not built, and no error is logged every cycle for the normal wait.
        if (!_QN_SendMsgStatusCheck(QN_STATS_MSG_TYPE)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Stats report waits for the login, status %d.\n", status);
            return;
        }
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
    g_AgentCoreHooks.UrlFlowStatsReportEntry = QN_UrlFlowStatsReportEntry;
    g_AgentCoreHooks.DataPathStatsReportEntry = QN_DataPathStatsReportEntry;
    g_AgentCoreHooks.RatelimitStatsReportEntry = QN_RatelimitStatsReportEntry;
}

// ---- datapath reports: flow statistics and rate limits ----

namespace {

struct AgentMemFree {
    void operator()(void *P) const { QN_AgentMemFree(P); }
};

void FillFlowStats(FlowStats *E, const QN_DP_REPORT_FLOW_STATS &R)
{
    E->srcport = R.SrcPort;
    E->dstport = R.DstPort;
    E->protocol = R.Protocol;
    E->policyid = R.PolicyId;
    E->rxpackets = R.RxPackets;
    E->txpackets = R.TxPackets;
    E->rxbytes = R.RxBytes;
    E->txbytes = R.TxBytes;
    E->has_vpnid = 1;
    E->vpnid = R.VpnId;
    if (R.CustomerId != 0) {
        E->has_customerid = 1;
        E->customerid = R.CustomerId;
    }
    E->has_outgoingtype = 1;
    E->outgoingtype = R.OutputType;
    E->has_outgoingid = 1;
    E->outgoingid = R.OutputId;
    E->has_createtime = 1;
    E->createtime = R.CreateTime;
    E->has_incomingtype = 1;
    E->incomingtype = R.InputType;
    E->has_incomingid = 1;
    E->incomingid = R.InputId;
    E->has_relatedflag = 1;
    E->relatedflag = (R.Flags & QN_DP_REPORT_RELATED) != 0;
    E->has_isfirstreport = 1;
    E->isfirstreport = R.IsFirstReport != 0;
    E->has_nextreportinterval = 1;
    E->nextreportinterval = R.NextReportInterval;
    // A flow matched by a domain set names that set; only without one does it name its IP set.
    if (R.OrchDomainSetId != 0) {
        E->has_domainsetid = 1;
        E->domainsetid = R.OrchDomainSetId;
    } else if (R.OrchIpSetId != 0) {
        E->has_ipsetid = 1;
        E->ipsetid = R.OrchIpSetId;
    }
    if (R.OrchAppId != 0) {
        E->has_appid = 1;
        E->appid = R.OrchAppId;
    }
}

} // namespace

void _QN_CreateFlowStatsReportMsg(QN_MSG *PMsg, FlowStats **FlowStatsMsg, size_t *Num,
                                  const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    *Num = 0;
    uint16_t count;
    memcpy(&count, reinterpret_cast<const uint8_t *>(DatapathNotify) + offsetof(QN_DP_NOTIFY_INFO, DataNum),
           sizeof(count));
    const uint8_t *records = reinterpret_cast<const uint8_t *>(DatapathNotify) + sizeof(QN_DP_NOTIFY_INFO);
    for (size_t n = 0; n < count; n++) {
        QN_DP_REPORT_FLOW_STATS r;
        memcpy(&r, records + n * sizeof(r), sizeof(r));
        FlowStats *e = QnArenaNew(PMsg, flow_stats__init);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        FlowStatsMsg[n] = e;
        if (r.IpType != 0) {
            e->srcip = 0;
            e->dstip = 0;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, r.Src.Ip6, &e->srcipv6) != 0)
                return;
            e->has_srcipv6 = 1;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, r.Dst.Ip6, &e->dstipv6) != 0)
                return;
            e->has_dstipv6 = 1;
        } else {
            e->srcip = r.Src.Ip;
            e->dstip = r.Dst.Ip;
        }
        FillFlowStats(e, r);
        (*Num)++;
    }
}

int QN_DataPathStatsReportEntry(const void *DatapathNotify)
{
    QN_DP_NOTIFY_INFO head;
    memcpy(&head, DatapathNotify, sizeof(head));
    switch (head.DataType) {
    case QN_DP_REPORT_TYPE_DOMAIN_AUDIT:
    case QN_DP_REPORT_TYPE_NAT_AUDIT:
    case QN_DP_REPORT_TYPE_FLOW_AUDIT:
    case QN_DP_REPORT_TYPE_FTP_AUDIT:
    case QN_DP_REPORT_TYPE_TELNET_AUDIT:
    case QN_DP_REPORT_TYPE_SMTP_AUDIT:
    case QN_DP_REPORT_TYPE_POP3_AUDIT:
    case QN_DP_REPORT_TYPE_NETBIOS_AUDIT:
    case QN_DP_REPORT_TYPE_HTTPS_AUDIT:
    case QN_DP_REPORT_TYPE_SSH_AUDIT:
    case QN_DP_REPORT_TYPE_SYSLOG_AUDIT:
    case QN_DP_REPORT_TYPE_IMAP_AUDIT:
        return QN_DataPathAuditReportEntry(DatapathNotify);
    default:
        break;
    }
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    // Every way out below frees the message, unless the message layer took it.
    std::unique_ptr<QN_MSG, void (*)(QN_MSG *)> owner(msg, QN_FreeMsg);
    if (msg->Payload == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg payload is null.\n");
        return -ENOENT;
    }
    BaseType *base = msg->Payload->msgbase;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        return -ENOENT;
    }
    if (head.DataNum == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid datapath notify dataNum which equals to 0\n");
        return -EBADMSG;
    }
    if (head.DataType != QN_DP_REPORT_TYPE_FLOW_STATS) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Datapath stats type (%d) is unknown.\n", head.DataType);
        return -EINVAL;
    }
    if (!_QN_DpNotifyRecordsFit(&head, sizeof(QN_DP_REPORT_FLOW_STATS)))
        return -EINVAL;
    auto *report = QnArenaNew(msg, flow_report__c2_o__init);
    if (report == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    base->flowreport = report;
    std::unique_ptr<FlowStats *[], AgentMemFree> temp(
        static_cast<FlowStats **>(QN_AgentMemZeroAlloc(head.DataNum * sizeof(FlowStats *))));
    if (temp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    // The pointer array is taken before the entries, so that an arena they exhaust still sends
    // those that fit.
    FlowStats **items = QnArenaArray<FlowStats *>(msg, head.DataNum);
    if (items == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    size_t n = 0;
    _QN_CreateFlowStatsReportMsg(msg, temp.get(), &n, static_cast<const QN_DP_NOTIFY_INFO *>(DatapathNotify));
    memcpy(static_cast<void *>(items), temp.get(), n * sizeof(FlowStats *));
    report->flowstats = items;
    report->n_flowstats = n;
    int rc = QN_SendMsg(msg, base, QN_MSG_TYPE_FLOW_REPORT, 0, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send flow stats report msg failed, ret = %d!\n\n", rc);
        return rc;
    }
    owner.release();
    return 0;
}

uint32_t _QN_SwitchReportType(QN_DP_REPORT_TYPE DataType)
{
    switch (static_cast<uint32_t>(DataType) & 0xffu) {
    case QN_DP_REPORT_TYPE_HALVERNLOG_ATKSCAN:
        return 1;
    case QN_DP_REPORT_TYPE_HALVERNLOG_ATKFLOOD:
        return 2;
    case QN_DP_REPORT_TYPE_HALVERNLOG_IPS:
        return 3;
    case QN_DP_REPORT_TYPE_HALVERNLOG_AV:
        return 4;
    default:
        return 0;
    }
}

int QN_RatelimitStatsReportEntry(const void *RatelimitNotify)
{
    QN_RATE_LIMIT_STATE_NOTIFY_HEADER head;
    memcpy(&head, RatelimitNotify, sizeof(head));
    const uint32_t count = head.NotifyMsgRateLimitNum;
    if (count > QN_RATE_LIMIT_NOTIFY_MAX_NUM) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Notify number is more than array size.\n");
        return -EINVAL;
    }
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    std::unique_ptr<QN_MSG, void (*)(QN_MSG *)> owner(msg, QN_FreeMsg);
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        return -ENOENT;
    }
    auto *report = QnArenaNew(msg, ratelimit_report__c2_o__init);
    RatelimitStats **items = report != nullptr && count > 0 ? QnArenaArray<RatelimitStats *>(msg, count) : nullptr;
    if (report == nullptr || (count > 0 && items == nullptr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    base->ratelimitreport = report;
    report->n_ratelimitstats = count;
    report->ratelimitstats = items;
    const uint8_t *states = static_cast<const uint8_t *>(RatelimitNotify) + offsetof(QN_RATE_LIMIT_STATE_NOTIFY, Info);
    for (uint32_t i = 0; i < count; i++) {
        QN_RATE_LIMIT_REPORT_STATE st;
        memcpy(&st, states + i * sizeof(st), sizeof(st));
        RatelimitStats *e = QnArenaNew(msg, ratelimit_stats__init);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
        e->ratelimitid = st.RateLimitId;
        e->bucketsurplus = st.BucketSurplus;
        e->smoothedrate = st.SmoothedRate;
        e->has_customerid = 1;
        e->customerid = st.CustomerId;
        e->has_matchedrate = 1;
        e->matchedrate = st.MatchedRate;
        items[i] = e;
    }
    struct timeval tv;
    report->has_timestamp = 1;
    if (QN_GetTimeOfDay(&tv) == 0) {
        report->timestamp = ReportTimestamp(tv);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_GetTimeOfDay failed.\n");
        report->timestamp = 0;
    }
    int rc = QN_SendMsg(msg, base, QN_MSG_TYPE_RATELIMIT_REPORT, 0, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send ratelimit stats report msg failed, ret = %d!\n\n", rc);
        return rc;
    }
    owner.release();
    return 0;
}
