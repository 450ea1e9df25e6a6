#include "cpe-agent/src/services/dp_global_arg.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

const char *const kTypeNames[QN_CONF_GLOBAL_ARGS_COUNT] = {
    "U8_NETID",
    "U16_LTTV1_PORT",
    "U8_KALIVE_INTERVAL",
    "U8_KALIVE_TIMEOUT",
    "U8_LINK_KALIVE_INTERVAL",
    "U8_LINK_KALIVE_TIMEOUT",
    "U32_NAX_DELAY_BOTTOM",
    "U32_DF_OFF_THRESHOLD",
    "BOOL_URL_AUDIT",
    "U32_DP_REPORT_INTERVAL",
    "BOOL_FLOW_REPORT",
    "U32_FLOW_REPORT_MIN_CYCLE",
    "U32_FLOW_REPORT_MAX_NUM",
    "U16RANGE_SNAT_PORT",
    "U8_SNAT_MAX_ATTEMPT_TIMES",
    "BOOL_NAT_ALG",
    "BOOL_NAT_ALG_SIP",
    "BOOL_NAT_ALG_FTP",
    "BOOL_NAT_ALG_H323",
    "BOOL_DNS_MATCH",
    "BE32_QNCONN_DEFAULT_DNS1",
    "BE32_QNCONN_DEFAULT_DNS2",
    "BE32_WAN_DEFAULT_DNS1",
    "BE32_WAN_DEFAULT_DNS2",
    "SHRINK_PACKET",
    "U64_LOAD_SHARE_THRESHOLD",
    "U16_PMTU_WARNING_VALUE",
    "BOOL_DOMAIN_AUDIT",
    "BOOL_FTP_AUDIT",
    "BOOL_TELNET_AUDIT",
    "BOOL_POP3_AUDIT",
    "BOOL_SMTP_AUDIT",
    "BOOL_ORCH_CONNECTED",
    "BOOL_HA_BACKUP",
    "BOOL_L2ONLY_TRANSIT",
    "U32_CPE_ID",
    "BOOL_NAT_AUDIT",
    "ARR16_QNCONN_DEFAULT_DNS1_IPV6",
    "ARR16_QNCONN_DEFAULT_DNS2_IPV6",
    "ARR16_WAN_DEFAULT_DNS1_IPV6",
    "ARR16_WAN_DEFAULT_DNS2_IPV6",
    "U32_SHAPING_INTERVAL",
    "U32_IPSET_TIMER_INTERVAL",
    "BOOL_DEVICE_AUTH",
    "U32_DEVICE_AUTH_TIMEOUT",
    "BOOL_NETIO_BYPASS",
    "U16_NETIO_MTU_RESERVE_SPACE_OBSOLETE",
    "U32_CRYPTO_CARD",
    "U8_IKE_RECLAIM_INTERVAL",
    "U8_IKE_TIMEOUT",
    "U16_IKE_WORK_KEY_RENEW",
    "U16_IKE_SESSION_KEY_RENEW",
    "U32_LOW_FLOW_NUMBER",
    "U32_MIN_SYS_MEM_GUARANTEE",
    "U8_PROBE_TIMEOUT",
    "BOOL_LAN_TRUST_VALIDATION",
    "S32_LOW_MEM_MODE",
    "S32_LTT_MAX_NUM",
    "U32_LTT_RECOVER_TIMEOUT",
    "U32_PACKET_DEBUG_LEVEL",
    "BOOL_MALF_PCAP",
    "U32_LSW_AGE_TIMEOUT",
    "U32_FLOW_TCP_SYN_RTT_THRESHOLD",
    "U32_DP_PROBE_TIMER_INTERVAL",
    "U16_FLOW_AUDIT_MODE",
    "U32_FLOW_REVALIDATE_INTERVAL",
    "BOOL_NETBIOS_AUDIT",
    "BOOL_IMAP_AUDIT",
    "BOOL_SYSLOG_AUDIT",
    "BOOL_SSH_AUDIT",
    "BOOL_HTTPS_AUDIT",
    "BOOL_POLICY_STATS_REAL_SEND_COUNT_ON",
    "U16_GTP_U_PORT",
    "BOOL_MATCH_INNER_5TUPLE",
};

// Controller type -> global type.
const struct {
    uint16_t Orch;
    uint8_t Global;
} kOrchTypes[] = {
    {4, 0},   {15, 1},  {7, 2},    {8, 3},    {9, 4},    {10, 5},   {11, 6},  {12, 7},  {17, 8},  {21, 9},
    {22, 10}, {23, 11}, {24, 12},  {400, 13}, {25, 14},  {29, 15},  {30, 16}, {31, 17}, {32, 18}, {33, 19},
    {34, 20}, {35, 21}, {36, 22},  {37, 23},  {20, 24},  {300, 25}, {13, 26}, {18, 27}, {5, 33},  {39, 34},
    {14, 35}, {19, 36}, {500, 37}, {501, 38}, {502, 39}, {503, 40}, {38, 41}, {26, 42}, {27, 43}, {28, 44},
    {16, 45}, {2, 47},  {40, 48},  {41, 49},  {42, 50},  {43, 51},  {3, 52},  {44, 53}, {6, 54},  {48, 55},
    {1, 56},  {45, 58}, {46, 59},  {47, 60},  {49, 61},  {50, 64},  {51, 65}, {52, 71}, {53, 72}, {54, 73},
};

// Types whose line reads "Lenth" (the others "Length").
bool LenthSpelling(uint16_t T)
{
    return T == 6 || T == 8 || T == 10 || (T >= 16 && T <= 18) || T == 24 || (T >= 27 && T <= 36) ||
           (T >= 42 && T <= 44) || (T >= 64 && T <= 73);
}

} // namespace

void _QN_ConfDumpDpGlobalArg(const QN_GLOBAL_ARG *Arg)
{
    const uint16_t t = Arg->Type;
    if (t == 62 || t == 63 || t >= QN_CONF_GLOBAL_ARGS_COUNT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Unknown Type %d\n", t);
        return;
    }
    const char *name = kTypeNames[t];
    if (t == QN_CONF_GLOBAL_ARGS_U16RANGE_SNAT_PORT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Type=QN_CONF_GLOBAL_ARGS_%s Length=%u Range=%u - %u\n", name, Arg->Lenth,
                     Arg->ValueRange.Min, Arg->ValueRange.Max);
    } else if (t == QN_CONF_GLOBAL_ARGS_U64_LOAD_SHARE_THRESHOLD) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Type=QN_CONF_GLOBAL_ARGS_%s Lenth=%u Value64=%" PRIu64 "\n", name, Arg->Lenth,
                     Arg->Value64);
    } else if (t >= QN_CONF_GLOBAL_ARGS_BE32_QNCONN_DEFAULT_DNS1 && t <= QN_CONF_GLOBAL_ARGS_BE32_WAN_DEFAULT_DNS2) {
        char text[QN_IP4_ADDR_STR_LEN];
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&Arg->Value);
        snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Type=QN_CONF_GLOBAL_ARGS_%s Ip addr = %s\n", name, text);
    } else if (t >= QN_CONF_GLOBAL_ARGS_ARR16_QNCONN_DEFAULT_DNS1_IPV6 &&
               t <= QN_CONF_GLOBAL_ARGS_ARR16_WAN_DEFAULT_DNS2_IPV6) {
        char text[QN_IP6_ADDR_STR_LEN];
        QN_IN6_ADDR a;
        memcpy(&a, Arg->Ipv6, sizeof(a));
        QN_SafeStrFormatIp6Addr(text, sizeof(text), &a);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Type=QN_CONF_GLOBAL_ARGS_%s Ipv6 addr = %s\n", name, text);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Type=QN_CONF_GLOBAL_ARGS_%s %s=%u Value=%u\n", name,
                     LenthSpelling(t) ? "Lenth" : "Length", Arg->Lenth, Arg->Value);
    }
}

int32_t QN_ConfigDpGlobalArg(const QN_GLOBAL_ARG *Arg)
{
    if (Arg == nullptr)
        return -EINVAL;
    _QN_ConfDumpDpGlobalArg(Arg);
    int32_t ret = QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_UDP_CMD, Arg, sizeof(*Arg));
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set global arg failed(%d:%s).\n", -ret, strerror(-ret));
    return ret;
}

int32_t QN_DpGlobalArgPersistentConfRecovery(void)
{
    // The store of this system keeps no global argument: nothing to send again.
    return 0;
}

int32_t _QN_GetGlobalConfTypeWithOrchType(uint32_t OrchType, uint16_t *GlobalType)
{
    if (OrchType == QN_DATAPATH_PARAM_UNUSED)
        return 0;
    for (const auto &m : kOrchTypes) {
        if (m.Orch == OrchType) {
            *GlobalType = m.Global;
            return 0;
        }
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid Orch type: %u", OrchType);
    return -ENOSYS;
}

int32_t QN_ConfigModifyDpConf(const DatapathParam *Param)
{
    if (Param == nullptr)
        return -EINVAL;
    int32_t ret = 0;
    unsigned entries = 0, applied = 0;
    for (size_t i = 0; i < Param->n_datapathconf && Param->datapathconf != nullptr; i++)
        entries += Param->datapathconf[i] != nullptr;
    for (size_t i = 0; i < Param->n_datapathconf && Param->datapathconf != nullptr; i++) {
        const DatapathConf *c = Param->datapathconf[i];
        if (c == nullptr)
            continue;
        QN_GLOBAL_ARG arg;
        memset(&arg, 0, sizeof(arg));
        uint16_t type = 0;
        if (_QN_GetGlobalConfTypeWithOrchType(c->type, &type) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get global conf type failed, orch type = %u.\n", c->type);
            ret = 0;
            continue;
        }
        arg.Type = type;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Handling global conf, globalArgConf.Type = %u, orch type = %u.\n", arg.Type,
                     c->type);
        if (c->type == QN_DATAPATH_PARAM_UNUSED) {
            ret = -EINVAL;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No such type %d (%d:%s).\n", c->type, -ret, strerror(-ret));
            break;
        } else if (c->type < QN_DATAPATH_PARAM_SINGLE_U64_TYPE_START) {
            if (!c->has_singleu32value) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No such u32 value(%d:%s).\n", -ret, strerror(-ret));
                continue;
            }
            arg.Lenth = 4;
            arg.Value = c->singleu32value;
        } else if (c->type < QN_DATAPATH_PARAM_MULTI_U32_TYPE_START) {
            if (!c->has_singleu64value) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No such u64 value(%d:%s).\n", -ret, strerror(-ret));
                continue;
            }
            arg.Lenth = 8;
            arg.Value64 = c->singleu64value;
        } else if (c->type < QN_DATAPATH_PARAM_IPV6_TYPE_START) {
            if (c->n_multiu32value == 0 || c->multiu32value == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No such multi s32 value(%d:%s).\n", -ret, strerror(-ret));
                continue;
            }
            if (c->n_multiu32value != 2 || c->multiu32value[0] > 65535 || c->multiu32value[1] > 65535) {
                ret = -EINVAL;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error value form:valuenum=%zu (%d:%s).\n", c->n_multiu32value, -ret,
                             strerror(-ret));
                if (c->n_multiu32value == 2)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid snat port range [%u , %u].\n", c->multiu32value[0],
                                 c->multiu32value[1]);
                continue;
            }
            arg.Lenth = 4;
            arg.ValueRange.Min = static_cast<uint16_t>(c->multiu32value[0]);
            arg.ValueRange.Max = static_cast<uint16_t>(c->multiu32value[1]);
        } else {
            if (!c->has_ipv6) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No such ipv6 value(%d:%s).\n", -ret, strerror(-ret));
                continue;
            }
            // Only a whole address is read; anything else is refused rather than over-read.
            if (c->ipv6.len != sizeof(arg.Ipv6) || c->ipv6.data == nullptr) {
                ret = -EINVAL;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipv6 value length %zu (%d:%s).\n", c->ipv6.len, -ret,
                             strerror(-ret));
                continue;
            }
            arg.Lenth = 16;
            memcpy(arg.Ipv6, c->ipv6.data, sizeof(arg.Ipv6));
        }
        ret = QN_ConfigDpGlobalArg(&arg);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set dp conf failed(%d:%s), type %u\n", -ret, strerror(-ret), arg.Type);
        else
            applied++;
    }
    // The result is the last entry's alone; the summary says whether every entry was applied.
    if (applied == entries)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set all dp conf success.\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set all dp conf failed(%u of %u not applied).\n", entries - applied, entries);
    return ret;
}

int32_t QN_ConfigAccessAuditSwitch(const AccessAuditItem *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid param , AccessAudit is null\n");
        return -EINVAL;
    }
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_BOOL_URL_AUDIT;
    arg.Lenth = 4;
    arg.Value = Item->enable ? 1 : 0;
    return QN_ConfigDpGlobalArg(&arg);
}

int32_t QN_ConfigConnGlobalConf(const ConnGlobalConfig *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ConnGlobalParam is null\n");
        return -EINVAL;
    }
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_U32_NAX_DELAY_BOTTOM;
    arg.Lenth = 4;
    arg.Value = Item->maxdelaybottom;
    return QN_ConfigDpGlobalArg(&arg);
}

int32_t QNCtrl_FlowAuditConfig(const FlowAuditConf *Item)
{
    // A task without its item is refused as the sibling handlers refuse theirs.
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "FlowAuditConf is null\n");
        return -EINVAL;
    }
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_U16_FLOW_AUDIT_MODE;
    arg.Lenth = 4;
    arg.Value = Item->enablenormal ? 2 : (Item->enablenecessary ? 1 : 0);
    return QN_ConfigDpGlobalArg(&arg);
}

namespace {

int32_t ConfAccessAudit(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigAccessAuditSwitch(Task->accessaudit);
}

int32_t ConfConnGlobal(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigConnGlobalConf(Task->connglobalconf);
}

int32_t ConfFlowAudit(BaseConfigureO2C *Task, char *, size_t *)
{
    return QNCtrl_FlowAuditConfig(Task->flowauditconf);
}

} // namespace

void QN_DpGlobalArgRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_ACCESS_AUDIT, ConfAccessAudit);
    QN_AgentConfigureRegister(QN_CATEGORY_CONN_GLOBAL_CONF, ConfConnGlobal);
    QN_AgentConfigureRegister(QN_CATEGORY_FLOW_AUDIT, ConfFlowAudit);
    g_AgentCoreHooks.DpGlobalArgRecovery = QN_DpGlobalArgPersistentConfRecovery;
}
