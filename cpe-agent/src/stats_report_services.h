// Stand-in for what the agent's statistics module offers the platform layer: the heads of the
// report buffer and the hook that installs the Linux collectors. Replaced when that module
// lands.
#ifndef QN_STATS_REPORT_SERVICES_H
#define QN_STATS_REPORT_SERVICES_H

#include <stdint.h>

#include "tessel/linux-uspace/qn_list.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_STATS_REPORT_HEAD {
    uint8_t Type;
    QN_LIST_HEAD Head;
} QN_STATS_REPORT_HEAD;

typedef struct _QN_STATS_REPORT_BUFFER {
    QN_STATS_REPORT_HEAD WanHead;
    QN_STATS_REPORT_HEAD ConnHead;
    QN_STATS_REPORT_HEAD TunnelHead;
    QN_STATS_REPORT_HEAD PolicyHead;
    QN_STATS_REPORT_HEAD WanPriHead;
    QN_STATS_REPORT_HEAD LanHead;
    QN_STATS_REPORT_HEAD LinkHead;
    QN_STATS_REPORT_HEAD CPopHead;
} QN_STATS_REPORT_BUFFER;

extern QN_STATS_REPORT_BUFFER g_StatsReportBuf;

void QN_AgentStatSetMobileCreateOps(void);
BOOL QN_AgentStatMobileCreateOpsInstalled(void);

#endif
