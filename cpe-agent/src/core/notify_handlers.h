// What the notification callback hands to modules not built yet (statistics reporters, policy
// states): their stand-ins live in notify_handlers_standin.cpp,
// each replaced when its module lands. Each takes the notice's payload record.
#ifndef QN_NOTIFY_HANDLERS_H
#define QN_NOTIFY_HANDLERS_H

#include <stdint.h>

int QN_UrlFlowStatsReportEntry(const void *UrlFlowNotify);
int QN_DataPathStatsReportEntry(const void *DpNotify);
// The count of rate-limit records the notice carries (0: nothing to report).
uint32_t QN_RatelimitNotifyCount(const void *RatelimitNotify);
int QN_RatelimitStatsReportEntry(const void *RatelimitNotify);
void QN_PolicyStateNotifyRecord(const void *PolicyStateNotify);

// The access audit: its list is made when the "StatReport" thread starts, flushed to the
// controller by that thread's 60 s timer (event-callback form), and released at the agent's exit.
int QN_DataPathAuditReportInit(void);
void QN_AgentAccessAuditReport(int Fd, short Event, void *Arg);
void QN_ReleaseAccessAuditList(void);

#endif
