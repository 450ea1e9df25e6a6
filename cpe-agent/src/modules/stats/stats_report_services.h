// What the agent's statistics module offers the rest of the agent: the "StatReport" thread's
// start and stop, the print switch of statistics messages, the collector-set choice of the
// platform, and the report buffers (the previous sample of every reported object) whose heads
// the platform layer hands out by buffer type.
#ifndef QN_STATS_REPORT_SERVICES_H
#define QN_STATS_REPORT_SERVICES_H

#include <stdint.h>

#include "cpe-agent/src/base/device_info.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

typedef enum _QN_STATS_BUF_TYPE {
    QN_STATS_MIN = 0,
    QN_WAN_STATS = 0,
    QN_CONN_STATS = 1,
    QN_TUNNEL_STATS = 2,
    QN_POLICY_STATS = 3,
    QN_WAN_PRI_STATS = 4,
    QN_LAN_STATS = 5,
    QN_LINK_STATS = 6,
    QN_LINK_DIAG_STATS = 7,
    QN_CPOP_STATS = 8,
    QN_STATS_MAX = 9,
} QN_STATS_BUF_TYPE;

typedef enum _QN_STATS_REPORT_LIST_TYPE {
    QN_STATS_LIST_TYPE = 0,
    QN_STATS_HLIST_TYPE = 1,
    QN_STATS_UNKNOW_TYPE = 2,
} QN_STATS_REPORT_LIST_TYPE;

#define QN_STATS_REPORT_HASH_BITS 12
#define QN_STATS_REPORT_HASH_SIZE (1u << QN_STATS_REPORT_HASH_BITS)

// One head: a plain list, or a table of 4096 chains (none until initialised). A list head
// whose links are still null was never initialised.
typedef struct _QN_STATS_REPORT_HEAD {
    uint8_t Type; // QN_STATS_REPORT_LIST_TYPE
    QN_LIST_HEAD ListHead;
    QN_HLIST_HEAD *HashHead;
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

// The head of a buffer type in g_StatsReportBuf; none for QN_LINK_DIAG_STATS and others.
QN_STATS_REPORT_HEAD *_QN_StatsGetBufHead(uint32_t Type);

// g_CpuNum, the entries of the per-CPU figures, is kept with the device figures.

// The collector sets: the Linux set (no device information), installed by the platform's
// start, and the default set.
void QN_AgentStatSetMobileCreateOps(void);
void QN_AgentStatSetDefaultCreateOps(void);
BOOL QN_AgentStatMobileCreateOpsInstalled(void);

// The "StatReport" thread with its six timers (datapath keepalive, statistics report cycle,
// health tick, access audit, and the two probe-result reporters).
QN_ERR_T QN_StatsReportInit(void);
void QN_StatsReportRelease(void);
void QN_EnablePrintStats(void);
void QN_DisablePrintStats(void);
BOOL QN_IsPrintStats(void);

// The probe modules' result reporters, run every 10 s on the "StatReport" thread; the agent's
// wiring hands them over before the thread starts.
typedef void (*QN_STATS_TIMER_FUNC)(int Fd, short Event, void *Arg);
void QN_StatsReportSetProbeReporters(QN_STATS_TIMER_FUNC ProbeResultReport, QN_STATS_TIMER_FUNC PrbCMngrResultReport);

// Hands the core its statistics hook (whether statistics messages are traced).
void QN_StatsReportServicesRegister(void);

#endif
