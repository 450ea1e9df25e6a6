#include "cpe-agent/src/stats_report_services.h"

#include <atomic>

QN_STATS_REPORT_BUFFER g_StatsReportBuf = {
    {0, QN_LIST_HEAD_INIT(g_StatsReportBuf.WanHead.Head)},    {1, QN_LIST_HEAD_INIT(g_StatsReportBuf.ConnHead.Head)},
    {2, QN_LIST_HEAD_INIT(g_StatsReportBuf.TunnelHead.Head)}, {3, QN_LIST_HEAD_INIT(g_StatsReportBuf.PolicyHead.Head)},
    {4, QN_LIST_HEAD_INIT(g_StatsReportBuf.WanPriHead.Head)}, {5, QN_LIST_HEAD_INIT(g_StatsReportBuf.LanHead.Head)},
    {6, QN_LIST_HEAD_INIT(g_StatsReportBuf.LinkHead.Head)},   {8, QN_LIST_HEAD_INIT(g_StatsReportBuf.CPopHead.Head)},
};

namespace {

std::atomic<BOOL> s_MobileCreateOps{FALSE};

} // namespace

void QN_AgentStatSetMobileCreateOps(void)
{
    s_MobileCreateOps.store(TRUE);
}

BOOL QN_AgentStatMobileCreateOpsInstalled(void)
{
    return s_MobileCreateOps.load();
}
