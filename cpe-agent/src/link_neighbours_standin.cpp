// Stand-ins for what the controller link uses of modules not built yet: configuration tasks
// are answered 0 each, notices are accepted, and nothing is applied.
#include "cpe-agent/src/link_neighbours.h"

#include <errno.h>

#include "cpe-agent/src/agent_dispatch_services.h"
#include "cpe-agent/src/msg_arena.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

int QN_ProcConfigure(ConfigureO2C *ConfigMsg, ConfigureReplyC2O *ConfigureReply, QN_MSG *PMsg, char *, size_t *)
{
    if (ConfigMsg == nullptr || ConfigureReply == nullptr || (ConfigMsg->n_tasks != 0 && ConfigMsg->tasks == nullptr))
        return -EINVAL;
    auto *results = QnArenaArray<uint32_t>(PMsg, ConfigMsg->n_tasks);
    if (results == nullptr && ConfigMsg->n_tasks != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed.\n");
        return -EOVERFLOW;
    }
    for (size_t i = 0; i < ConfigMsg->n_tasks; i++)
        results[i] = ConfigMsg->tasks[i] == nullptr ? EINVAL : 0;
    ConfigureReply->n_results = ConfigMsg->n_tasks;
    ConfigureReply->results = results;
    return 0;
}

void QN_SiteSubnetFullConfStartASync(void) {}
void QN_SiteSubnetFullConfEndASync(void) {}
void QN_ClearUnusedAcsName(void) {}
void QN_AgentNeedRestartAfterModConfigChange(void) {}
int QN_InsertPeerSubnetQueue_RT(RouteTable *, uint16_t)
{
    return 0;
}
BOOL QN_GetIpDetectColseStatus(void)
{
    return FALSE;
}
int QNCtrl_KMKeyInfoCommKeyNotify(QN_MSG *, CommKeyNotifyO2C *)
{
    return -ENOSYS;
}
int QN_ConfigRatelimitBonus(DistRatelimitBonusO2C *)
{
    return 0;
}
int QN_RequestDiagnoseResult(DiagnoseO2C *)
{
    return 0;
}
int QN_SiteSubnetSynVerReply(SynDynRouteVersionC2O *Ver)
{
    return Ver == nullptr ? -EINVAL : 0;
}
int QN_ConfigCsvrConf(CsvrChangeNotifyO2C *Notify)
{
    return Notify == nullptr ? -EINVAL : 0;
}
int QN_ProcConnReportReply(ConnReportC2O *Report)
{
    return Report == nullptr ? -EINVAL : 0;
}
int QN_ProcLinkReportReply(LinkReportC2O *Report)
{
    return Report == nullptr ? -EINVAL : 0;
}
int QN_AccessUnitResultReportReplyHandle(AUConfigResultC2O *Result)
{
    return Result == nullptr ? -EINVAL : 0;
}
void QN_PeerSiteClearDiffFlag(void) {}
BOOL QN_AgentGetRecoverPersistentConfFlag(void)
{
    return FALSE;
}
void QN_AgentDisableRecoverPersistentConfFlag(void) {}
int QN_GetCpuNum(int *)
{
    return -ENOENT;
}
int QN_GetTotalMem(uint32_t *)
{
    return -ENOENT;
}
void QNCtrl_KMKeyInfoGetActiveGroupId(uint64_t *) {}
int QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(char *, size_t)
{
    return -ENOENT;
}
