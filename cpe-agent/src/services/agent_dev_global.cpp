#include "cpe-agent/src/services/agent_dev_global.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "librtc/agent_log.h"

namespace {

// Written once by the platform start, before the agent's threads exist.
QN_AGENT_DEV_GLOBAL_CONF_OPERATIONS s_DevGlobalConfOps = {};
std::atomic<BOOL> s_DevGlobalConfOpsSet{FALSE};
// Nothing on this platform writes these after start.
const QN_AGENT_MOD_CONFIG_PARAM s_AgentModConfigParam = {};
const QN_AGENT_SHRINK_CONF s_AgentShrinkConf = {};
std::atomic<BOOL> s_NeedRestart{FALSE};

void SetOps(void)
{
    memset(&s_DevGlobalConfOps, 0, sizeof(s_DevGlobalConfOps));
    s_DevGlobalConfOpsSet.store(TRUE);
}

} // namespace

void QN_AgentSetLinuxDevGlobalConfOps(void)
{
    SetOps();
}
// The tables of the other platforms; nothing in this system installs them.
void QN_AgentSetCPEDevGlobalConfOps(void)
{
    SetOps();
}
void QN_AgentSetPOPDevGlobalConfOps(void)
{
    SetOps();
}
void QN_AgentSetDcpeDevGlobalConfOps(void)
{
    SetOps();
}
void QN_AgentSetApDevGlobalConfOps(void)
{
    SetOps();
}
void QN_AgentSetAdDevGlobalConfOps(void)
{
    SetOps();
}
void QN_AgentSetWinDevGlobalConfOps(void)
{
    SetOps();
}
void QN_AgentSetMacDevGlobalConfOps(void)
{
    SetOps();
}

BOOL QN_AgentLinuxDevGlobalConfOpsInstalled(void)
{
    return s_DevGlobalConfOpsSet.load();
}

int32_t QN_AgentSetLocalDeviceId(void)
{
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_U32_CPE_ID;
    arg.Lenth = 4;
    arg.Value = QN_PlatformGetDeviceId();
    return QN_ConfigDpGlobalArg(&arg);
}

int32_t QN_AgentConfigDevGlobalConf(const DeviceGlobalConf *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Device global config is null\n");
        return -EINVAL;
    }
    int32_t ret = 0;
    if (Item->has_shrinkpktconf && s_DevGlobalConfOps.SetShrinkPacket != nullptr) {
        ret = s_DevGlobalConfOps.SetShrinkPacket(Item->shrinkpktconf, nullptr);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set shrink packet failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    if (Item->has_l2onlytransit && s_DevGlobalConfOps.SetModConfigParam != nullptr) {
        ret = s_DevGlobalConfOps.SetModConfigParam(QN_AGENT_MOD_CONFIG_PARAM_TYPE_L2_ONLY_TRANSIT,
                                                   Item->l2onlytransit ? 1 : 0);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set L2OnlyTransit failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    if (Item->has_flowhashbits && s_DevGlobalConfOps.SetModConfigParam != nullptr) {
        ret = s_DevGlobalConfOps.SetModConfigParam(QN_AGENT_MOD_CONFIG_PARAM_TYPE_FLOW_HASH_BITS, Item->flowhashbits);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set flow hash bits failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    if (Item->has_pmtutimeoutms && s_DevGlobalConfOps.SetModConfigParam != nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ignore pmtu timeout ms\n");
    return ret;
}

int32_t QN_LoadModConfigParam(void)
{
    if (QN_AgentPathModConfig()[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ModConfig file path failed\n");
        return -ENOENT;
    }
    return -ENOENT;
}

BOOL QN_IsModConfigParamSame(uint32_t Type, uint32_t Value)
{
    const QN_AGENT_MOD_CONFIG_PARAM &p = s_AgentModConfigParam;
    switch (Type) {
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_MAX_NUM:
        return Value == p.MaxLttNum ? TRUE : FALSE;
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_L2_ONLY_TRANSIT:
        return Value == p.L2OnlyTransit ? TRUE : FALSE;
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_FLOW_HASH_BITS:
        return Value == p.FlowHashBits ? TRUE : FALSE;
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_PMTU_TIMEOUT_MS:
        return Value == p.PMtuTimeoutMs ? TRUE : FALSE;
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_PACKET_POOL_SIZE:
        return Value == p.PacketPoolSize ? TRUE : FALSE;
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_PACKET_POOL_SIZE:
        return Value == p.LttPacketPoolSize ? TRUE : FALSE;
    case QN_AGENT_MOD_CONFIG_PARAM_TYPE_IPSET_MAX_NUM:
        return Value == p.IpsetArrSize ? TRUE : FALSE;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unkown ModConfig Type %u\n", Type);
        return FALSE;
    }
}

int32_t QN_AgentExternSetModConfigParam(uint32_t Type, uint32_t Value)
{
    if (s_DevGlobalConfOps.SetModConfigParam == nullptr)
        return -ENOSYS;
    return s_DevGlobalConfOps.SetModConfigParam(Type, Value);
}

int32_t QN_AgentExternSetShrinkPacketOn(uint32_t ShrinkType, BOOL *ForceEnable)
{
    if (s_DevGlobalConfOps.SetShrinkPacket == nullptr)
        return 0;
    return s_DevGlobalConfOps.SetShrinkPacket(ShrinkType, ForceEnable);
}

void QN_AgentExternGetShrinkPacketOnStatus(QN_AGENT_SHRINK_CONF *ShrinkPktConf)
{
    if (ShrinkPktConf != nullptr)
        *ShrinkPktConf = s_AgentShrinkConf;
}

void QN_AgentNeedRestartAfterModConfigChange(void)
{
    s_NeedRestart.store(FALSE);
}

int32_t QN_PbToConfOutgoingIntf(const OutgoingInfCfg *Item, QN_GLOBAL_ARG *Arg)
{
    if (Item->loadsharingthreshold == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Load sharing threshold is not greater than zero\n");
        return -EINVAL;
    }
    Arg->Type = QN_CONF_GLOBAL_ARGS_U64_LOAD_SHARE_THRESHOLD;
    Arg->Lenth = 8;
    Arg->Value64 = Item->loadsharingthreshold;
    return 0;
}

int32_t QN_ConfigOutgoingIntf(const QN_GLOBAL_ARG *Arg)
{
    return QN_ConfigDpGlobalArg(Arg);
}

int32_t QN_OutgoingIntfConfig(const OutgoingInfCfg *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Outgoing interface config is null\n");
        return -EINVAL;
    }
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    int32_t ret = QN_PbToConfOutgoingIntf(Item, &arg);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans for outgoing interface failed\n");
        return ret;
    }
    ret = QN_ConfigOutgoingIntf(&arg);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Outgoing interface config failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    // The store keeps no global argument in this system; nothing to write.
    return 0;
}

void QN_PbToConfDomainAuditReport(const DomainAuditItem *Item, QN_GLOBAL_ARG *Arg)
{
    Arg->Type = QN_CONF_GLOBAL_ARGS_BOOL_DOMAIN_AUDIT;
    Arg->Lenth = 4;
    Arg->Value = Item->enable ? 1 : 0;
}

int32_t QN_ConfigDomainAuditReport(const QN_GLOBAL_ARG *Arg)
{
    return QN_ConfigDpGlobalArg(Arg);
}

int32_t QN_AgentDomainAuditReportConfig(const DomainAuditItem *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Domain audit config is null\n");
        return -EINVAL;
    }
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    QN_PbToConfDomainAuditReport(Item, &arg);
    int32_t ret = QN_ConfigDomainAuditReport(&arg);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Domain audit config failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

namespace {

int32_t ConfDevGlobal(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_AgentConfigDevGlobalConf(Task->devglobalconf);
}

int32_t ConfOutgoingIntf(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_OutgoingIntfConfig(Task->outgoinginfcfg);
}

int32_t ConfDomainAudit(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_AgentDomainAuditReportConfig(Task->domainauditcfg);
}

} // namespace

void QN_AgentDevGlobalRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_DEV_GLOBAL_CONF, ConfDevGlobal);
    QN_AgentConfigureRegister(QN_CATEGORY_OUTGOING_INTF_CFG, ConfOutgoingIntf);
    QN_AgentConfigureRegister(QN_CATEGORY_DOMAIN_AUDIT_SWITCH, ConfDomainAudit);
    g_AgentCoreHooks.FullConfEnd = QN_AgentNeedRestartAfterModConfigChange;
}
