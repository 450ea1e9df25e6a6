// The datapath's report tick (every 10 s by default): the flow report, the domain and flow
// audits, then the rate limiter's report, the shapers' bandwidth and the rules' output check
// through the flow table's hooks. The flow report spreads a pass over the flow table across
// ticks: at most 1024 records a run, a full pass no faster than once a minute.
#ifndef QN_DP_REPORT_H
#define QN_DP_REPORT_H

#include <stdint.h>

#define QN_FLOW_REPORT_RATED_CYCLE 64
#define QN_FLOW_REPORT_BUF_RECORDS 400

// Started and stopped by the pipeline: the domain audit, the flow report, the timer.
int QN_DpReportInit(void);
void QN_DpReportExit(void);
// One tick, in the order the report timer runs it.
void _QN_DpReportTimerFunc(void);

uint32_t QN_GetDpReportTimerInterval(void);
// 0 and an unchanged value are ignored; a new value takes effect after the next tick.
void QN_SetDpReportTimerInterval(uint32_t Secs);
uint32_t QN_GetFlowReportFeature(void);
void QN_SetFlowReportFeature(uint32_t On);
uint32_t QN_GetFlowReportMaxNumEachInterval(void);
void QN_SetFlowReportMaxNumEachInterval(uint32_t Num);
uint32_t QN_GetFlowReportMinInterval(void);
// 0 is ignored.
void QN_SetFlowReportMinInterval(uint32_t Secs);
// Seconds until the next flow report run, and the next bucket it scans (for the tests and the
// connection layer's text).
uint32_t QN_GetFlowReportNextInterval(void);
uint32_t QN_GetFlowReportScanIdx(void);
// Large notification buffers the flow report needs on the dispatch notify channel.
uint32_t QN_GetFlowReportNotifyBufCnt(void);

int QN_FlowReportInit(void);
void QN_FlowReportExit(void);
// One report run: the number of records sent.
uint32_t QN_FlowReport(void);

// This datapath makes no NAT audit records.
uint32_t QN_GetNatAuditFeature(void);
int QN_NatAuditInit(void);
void QN_NatAuditExit(void);
void QN_SAClusterStatusCheckAndReport(uint32_t Arg);

#endif
