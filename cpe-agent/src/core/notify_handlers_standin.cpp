// Stand-ins until the statistics reporters and the policy states
// land: every notice is accepted and nothing is reported.
#include "cpe-agent/src/core/notify_handlers.h"

int QN_UrlFlowStatsReportEntry(const void *)
{
    return 0;
}
int QN_DataPathStatsReportEntry(const void *)
{
    return 0;
}
uint32_t QN_RatelimitNotifyCount(const void *)
{
    return 0;
}
int QN_RatelimitStatsReportEntry(const void *)
{
    return 0;
}
void QN_PolicyStateNotifyRecord(const void *) {}

int QN_DataPathAuditReportInit(void)
{
    return 0;
}
void QN_AgentAccessAuditReport(int, short, void *) {}
void QN_ReleaseAccessAuditList(void) {}
