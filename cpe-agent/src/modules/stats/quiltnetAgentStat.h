// The statistics module's thread and report cycle: the "StatReport" thread runs, one after
// another, the datapath keepalive, the report cycle, the health tick, the access audit and the
// probe-result reporters. Every 10 s the cycle checks that the controller is still heard from
// and builds one statistics report, sent in fragments through the collector table.
#ifndef QN_AGENT_STAT_H
#define QN_AGENT_STAT_H

#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"

void *QN_StatsReportEntry(void *Arg);
void _QN_AgentKeepaliveEventHandler(int Fd, short Event, void *Arg);
void _QN_AgentHeathMonitorCleanTimeCount(int Fd, short Event, void *Arg);
void _QN_AgentStatReport(int Fd, short Event, void *Arg);

// Stores the eleven collectors in slot order, empty ones included.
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
    IpsetStats *(*CreateIpsetStat)(QN_MSG *));
// The same from a whole table (tests, benchmarks).
void _QN_AgentStatSetCreateOpsTable(const QN_AGENT_CREATE_REPORT_STAT *Ops);
const QN_AGENT_CREATE_REPORT_STAT *_QN_AgentStatGetCreateOps(void);
QN_ERR_T _QN_AgentCreateStatReport(QN_MSG **Msg, uint32_t *FragSeq);
// Step 6 of the builder: one element per VPN node (continued in further messages as needed),
// each node removed and freed once complete. Exposed for the tests.
QN_ERR_T _QN_AgentFillVpnStatReport(QN_MSG **Msg, uint32_t *FragSeq, QN_AGENT_MULTI_VPN_LIST_HEAD *List,
                                    uint64_t Timestamp);

// The datapath report entry (monitor type 6): audit kinds go to the audit reports, flow statistics
// become one flow report (Type 609). 0 or a negative errno value (-74 without records, -22 for a
// kind not reported or records beyond the notice's length).
int QN_DataPathStatsReportEntry(const void *DatapathNotify);
// One flow-report entry per record, in record order, into FlowStatsMsg; *Num counts those
// completed (arena exhaustion stops the building).
void _QN_CreateFlowStatsReportMsg(QN_MSG *PMsg, FlowStats **FlowStatsMsg, size_t *Num,
                                  const QN_DP_NOTIFY_INFO *DatapathNotify);
// The log type of a security-log report kind (scan 1, flood 2, intrusion prevention 3, antivirus
// 4, by the kind's low 8 bits; 0 for every other kind). These kinds are not reported here.
uint32_t _QN_SwitchReportType(QN_DP_REPORT_TYPE DataType);
// The rate-limit states (monitor type 7): one report (Type 611) stamped in microseconds. 0 or a
// negative errno value (-22 for a count above 512).
int QN_RatelimitStatsReportEntry(const void *RatelimitNotify);

// Timer periods of the thread in milliseconds (10 s and 60 s); tests shorten them before the
// thread starts.
void _QN_StatsSetPeriods(uint32_t ReportMs, uint32_t AuditMs);
// Whether the thread has its event loop running (for tests).
BOOL _QN_StatsReportLoopRunning(void);

#endif
