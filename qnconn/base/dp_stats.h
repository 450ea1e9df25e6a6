// The datapath's 330 counters (tessel/include/qn_stats.h names them): start and release,
// snapshots with increments since the previous one, IMC module 13 (the binary snapshot) and
// dispatch module 12 (the snapshot as text). Any thread counts with QN_StatsInc.
#ifndef QN_DP_STATS_H
#define QN_DP_STATS_H

#include <stdint.h>

#include "tessel/include/qn_stats.h"

#define QN_DP_STATISTICS_NUM 124
// Counters of that block that the pipeline raises: a drop of the LAN-side and of the WAN-side
// decision of a flow.
#define QN_DP_STATISTICS_LAN_ACTION_DROP 49
#define QN_DP_STATISTICS_WAN_ACTION_DROP 50
#define QN_STATS_TEXT_SIZE 8192

extern QN_STATS *g_QnStats;
// The tunnel connection layer's own block of counters.
extern uint64_t *g_DpStatistics;
extern int g_StatsModId;

static inline void QN_StatsInc(uint32_t Index)
{
    QN_STATS *stats = __atomic_load_n(&g_QnStats, __ATOMIC_ACQUIRE);
    if (stats != nullptr)
        __atomic_fetch_add(&QN_StatsCounters(stats)[Index], 1, __ATOMIC_RELAXED);
}

static inline void QN_DpStatisticsInc(uint32_t Index)
{
    uint64_t *block = __atomic_load_n(&g_DpStatistics, __ATOMIC_ACQUIRE);
    if (block != nullptr && Index < QN_DP_STATISTICS_NUM)
        __atomic_fetch_add(&block[Index], 1, __ATOMIC_RELAXED);
}

int QN_StatsInit(void);
void QN_StatsRelease(void);
// 330 with Show filled; 0 for a missing record. Moves the baseline of the increments.
long QN_StatsSummary(QN_STATS_SHOW *Show);
// A snapshot as text: 0, -ENOMEM, or -EOVERFLOW when it does not fit.
int QN_StatsGet(char *Buf, uint32_t Size);

#endif
