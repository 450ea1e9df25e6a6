#include "qnconn/base/dp_stats.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/stats_text.h"
#include "tessel/include/dpconf/qn_conf_records.h"

QN_STATS *g_QnStats = nullptr;
uint64_t *g_DpStatistics = nullptr;
int g_StatsModId = -1;

namespace {

// The baseline of the increments. Every snapshot moves it, so snapshots taken at once by the
// dispatch and IMC threads are serialised: neither may read a half-moved baseline.
std::mutex s_SnapshotLock;
uint64_t g_QnStatsLast[QN_STATS_NUM];
QN_SYSTIME_T g_QnStatsLastShowTime;
bool s_IsConfInitOk = false;
bool s_IsImcConfInitOk = false;

void LocalTime(QN_SYSTIME_T *Out)
{
    if (QN_GetSystime(Out) != 0)
        memset(Out, 0, sizeof(*Out));
}

QN_DISPATCH_DESC *StatsConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (QN_DispatchHeader(Desc)->Type != 1) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    char *text = static_cast<char *>(QN_MemZeroAlloc_NoTrace(g_StatsModId, QN_STATS_TEXT_SIZE, 0));
    int ret = -ENOMEM;
    if (text == nullptr)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "failed to alloc memory!\n");
    else
        ret = QN_StatsGet(text, QN_STATS_TEXT_SIZE);
    if (ret == 0) {
        QN_DispatchPrintf(Desc, "%s", text);
    } else {
        if (text != nullptr)
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Get Stats Failed!\n");
        QN_DispatchPrintf(Desc, "Get stats Failed, ret = %d\n", ret);
    }
    QN_MemFree_NoTrace(g_StatsModId, text);
    return Desc;
}

int StatsImcConfFunc(QN_FLEXIBLE_MSG *FlexMsg)
{
    if (QN_ImcRequestHdr(FlexMsg)->OpType != QN_IMC_STATS_OPTYPE_GET) {
        QN_ImcReplyInitHdr(FlexMsg, -EINVAL);
        return -EINVAL;
    }
    QN_STATS_SHOW *show = static_cast<QN_STATS_SHOW *>(QN_MemZeroAlloc_NoTrace(g_StatsModId, sizeof(*show), 0));
    QN_ImcReplyInitHdr(FlexMsg, 0);
    int ret = show == nullptr ? -ENOMEM : 0;
    if (ret == 0) {
        QN_StatsSummary(show);
        ret = QN_ImcSafeSetReplyPayload(FlexMsg, show, sizeof(*show));
    }
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Msg Data pull failed!\n");
        QN_ImcReplyInitHdr(FlexMsg, -ENOMEM);
        ret = -ENOMEM;
    }
    QN_MemFree_NoTrace(g_StatsModId, show);
    return ret;
}

} // namespace

long QN_StatsSummary(QN_STATS_SHOW *Show)
{
    QN_STATS *stats = __atomic_load_n(&g_QnStats, __ATOMIC_ACQUIRE);
    if (Show == nullptr || stats == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(s_SnapshotLock);
    memset(Show, 0, sizeof(*Show));
    Show->LastTime = g_QnStatsLastShowTime;
    LocalTime(&Show->CurrentTime);
    g_QnStatsLastShowTime = Show->CurrentTime;
    const uint64_t *counters = QN_StatsCounters(stats);
    uint64_t *total = QN_StatsCounters(&Show->Total);
    uint64_t *inc = QN_StatsCounters(&Show->Inc);
    for (uint32_t i = 0; i < QN_STATS_NUM; i++)
        total[i] = __atomic_load_n(&counters[i], __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < QN_STATS_NUM; i++) {
        inc[i] = total[i] - g_QnStatsLast[i];
        g_QnStatsLast[i] = total[i];
    }
    return QN_STATS_NUM;
}

int QN_StatsGet(char *Buf, uint32_t Size)
{
    QN_STATS_SHOW *show = static_cast<QN_STATS_SHOW *>(QN_MemZeroAlloc_NoTrace(g_StatsModId, sizeof(*show), 0));
    if (show == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "failed to alloc memory!\n");
        return -ENOMEM;
    }
    QN_StatsSummary(show);
    int ret = QN_StatsToStr(show, Buf, Size);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "stats to str err! ret = %d\n", ret);
    QN_MemFree_NoTrace(g_StatsModId, show);
    return ret < 0 ? ret : 0;
}

int QN_StatsInit(void)
{
    static const char name[] = "qn_stats";
    g_StatsModId = QN_MemModRegister(name, sizeof(name) - 1);
    if (g_StatsModId < 0) {
        int ret = g_StatsModId;
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "failed to register stats memory! retcode=%d\n", ret);
        g_StatsModId = -1;
        return ret;
    }
    {
        std::lock_guard<std::mutex> guard(s_SnapshotLock);
        memset(g_QnStatsLast, 0, sizeof(g_QnStatsLast));
        memset(&g_QnStatsLastShowTime, 0, sizeof(g_QnStatsLastShowTime));
    }
    auto *stats = static_cast<QN_STATS *>(QN_MemZeroAlloc_NoTrace(g_StatsModId, sizeof(QN_STATS), 0));
    if (stats == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "failed to alloc stats memory!\n");
        QN_StatsRelease();
        return -ENOMEM;
    }
    __atomic_store_n(&g_QnStats, stats, __ATOMIC_RELEASE);
    g_DpStatistics =
        static_cast<uint64_t *>(QN_MemZeroAlloc_NoTrace(g_StatsModId, sizeof(uint64_t) * QN_DP_STATISTICS_NUM, 0));
    if (g_DpStatistics == nullptr) {
        QN_StatsRelease();
        return -ENOMEM;
    }
    int ret = QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_STATS, StatsConfigFunc);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "failed to init stats config\n");
        QN_StatsRelease();
        return ret;
    }
    s_IsConfInitOk = true;
    ret = QN_ImcConfRegister(QN_IMC_MOD_STATS, StatsImcConfFunc);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "failed to init stats imc config\n");
        QN_StatsRelease();
        return ret;
    }
    s_IsImcConfInitOk = true;
    return 0;
}

void QN_StatsRelease(void)
{
    if (s_IsImcConfInitOk)
        QN_ImcConfUnregister(QN_IMC_MOD_STATS);
    if (s_IsConfInitOk)
        QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_STATS, StatsConfigFunc);
    s_IsImcConfInitOk = s_IsConfInitOk = false;
    QN_STATS *stats = __atomic_exchange_n(&g_QnStats, static_cast<QN_STATS *>(nullptr), __ATOMIC_ACQ_REL);
    if (stats != nullptr)
        QN_MemFree_NoTrace(g_StatsModId, stats);
    if (g_DpStatistics != nullptr)
        QN_MemFree_NoTrace(g_StatsModId, g_DpStatistics);
    g_DpStatistics = nullptr;
    if (g_StatsModId != -1)
        QN_MemModUnRegister(g_StatsModId);
    g_StatsModId = -1;
}
