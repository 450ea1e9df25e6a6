// Stand-in for what the agent's statistics module offers the platform layer: the heads of the
// report buffer and the hook that installs the Linux collectors. Replaced when that module
// lands.
#ifndef QN_STATS_REPORT_SERVICES_H
#define QN_STATS_REPORT_SERVICES_H

#include <stdint.h>

#include "cpe-agent/src/base/device_info.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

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

// g_CpuNum, the entries of the per-CPU figures, is kept with the device figures.

void QN_AgentStatSetMobileCreateOps(void);
BOOL QN_AgentStatMobileCreateOpsInstalled(void);

// The "StatReport" thread: every 10 s it checks that the controller is still heard from.
int QN_StatsReportInit(void);
void QN_StatsReportRelease(void);
void QN_ReleaseAccessAuditList(void);
void QN_EnablePrintStats(void);
void QN_DisablePrintStats(void);
BOOL QN_IsPrintStats(void);
// One silence check, as the thread runs it every period.
void _QN_AgentStatReport(void);

// Hands the core its statistics hook (whether statistics messages are traced).
void QN_StatsReportServicesRegister(void);

#endif
