#include "cpe-agent/src/services/configure_handlers.h"

#include <errno.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "librtc/agent_log.h"

// The categories whose handlers are in configure_handlers.h: each task's method chooses the
// handler, as the dispatcher did before the categories were registered.
namespace {

int32_t ConfLan(BaseConfigureO2C *Task, char *ErrorMsg, size_t *ErrMsgLen)
{
    const uint32_t m = Task->method;
    if (m == QN_METHOD_ADD || m == QN_METHOD_EDIT)
        return QN_ConfigAddLan(Task->lan, ErrorMsg, ErrMsgLen);
    if (m == QN_METHOD_DELETE)
        return QN_ConfigDelLan(Task->lan, ErrorMsg, ErrMsgLen);
    return 0;
}

int32_t ConfWan(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigWanV2(Task->method, Task->wan, Task->n_wan);
}

int32_t ConfSnat(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigSnat(Task->snat, Task->method);
}

int32_t ConfDnat(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigDnat(Task->dnat, Task->method);
}

int32_t ConfPolicy(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigPolicy(Task->policy, Task->method);
}

int32_t ConfAccessName(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigAccessUnit(Task->n_accessname, Task->accessname, Task->method);
}

int32_t ConfProbe(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ProbeTaskSchedule(Task);
}

int32_t ConfCpeUnreachable(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_PeerSiteUnreachableInfoConfASync(Task->cpeunreachableinfo);
}

int32_t ConfNatSwitch(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigNatAlg(Task->natswitch);
}

int32_t ConfDnsPolicy(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigDnsPolicy(Task->dnspolicy, Task->method);
}

int32_t ConfRouteSyncInterval(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_RouteSyncIntervalConf(Task->routesyncinterval);
}

int32_t Validated(BaseConfigureO2C *Task)
{
    ValidatedIpItem *item = Task->validatedipitem;
    // Every step reads the item: a task without it is refused rather than guessed.
    if (item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Validated ip item is null\n");
        return -EINVAL;
    }
    int32_t ret = 0;
    if (Task->method == QN_METHOD_ADD || Task->method == QN_METHOD_EDIT)
        ret = QN_AddValidatedIpset(item);
    else if (Task->method == QN_METHOD_DELETE)
        ret = QN_DelValidatedIpset(item);
    if (item->configtype == QN_ENABLE_VALIDATED_IP)
        ret = QN_SetLanTrustValidationEnabled(TRUE);
    else if (item->configtype == QN_DISABLE_VALIDATED_IP)
        ret = QN_SetLanTrustValidationEnabled(FALSE);
    return ret;
}

int32_t ConfValidatedIp(BaseConfigureO2C *Task, char *, size_t *)
{
    return Validated(Task);
}

int32_t ConfPolicyProbe(BaseConfigureO2C *Task, char *, size_t *)
{
    return QNCtrl_PolicyProbeConfig(Task->policyprobeconf);
}

int32_t ConfSiteIpset(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigSiteIpSet(Task->siteipset);
}

int32_t ConfKmKeyInfo(BaseConfigureO2C *Task, char *, size_t *)
{
    return QNCtrl_KMKeyInfoConfig(Task->keyinfo);
}

int32_t ConfAuditConfig(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_AgentAuditReportConfig(Task->auditreportconfig);
}

} // namespace

void QN_ConfigureHandlersRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_LAN, ConfLan);
    QN_AgentConfigureRegister(QN_CATEGORY_WAN, ConfWan);
    QN_AgentConfigureRegister(QN_CATEGORY_SNAT, ConfSnat);
    QN_AgentConfigureRegister(QN_CATEGORY_DNAT, ConfDnat);
    QN_AgentConfigureRegister(QN_CATEGORY_POLICY, ConfPolicy);
    QN_AgentConfigureRegister(QN_CATEGORY_ACCESSNAME, ConfAccessName);
    QN_AgentConfigureRegister(QN_CATEGORY_PROBE, ConfProbe);
    QN_AgentConfigureRegister(QN_CATEGORY_CPEUNREACHABLE_INFO, ConfCpeUnreachable);
    QN_AgentConfigureRegister(QN_CATEGORY_NAT_SWITCH, ConfNatSwitch);
    QN_AgentConfigureRegister(QN_CATEGORY_DNS_POLICY, ConfDnsPolicy);
    QN_AgentConfigureRegister(QN_CATEGORY_ROUTE_SYNC_INTERVAL, ConfRouteSyncInterval);
    QN_AgentConfigureRegister(QN_CATEGORY_VALIDATED_IP_CONF, ConfValidatedIp);
    QN_AgentConfigureRegister(QN_CATEGORY_POLICY_PROBE, ConfPolicyProbe);
    QN_AgentConfigureRegister(QN_CATEGORY_SITE_IPSET, ConfSiteIpset);
    QN_AgentConfigureRegister(QN_CATEGORY_KM_KEY_INFO, ConfKmKeyInfo);
    QN_AgentConfigureRegister(QN_CATEGORY_AUDIT_CONFIG, ConfAuditConfig);
}
