#include "cpe-agent/src/core/agent_configure.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

const char *const s_CategoryStr[QN_CATEGORY_MAX] = {
    "",                        // 0
    "interface",               // 1
    "lan",                     // 2
    "wan",                     // 3
    "link_ip_table",           // 4
    "link_table",              // 5
    "rtt",                     // 6
    "dupConnection",           // 7
    "pathChange",              // 8
    "shaper",                  // 9
    "cluster_manager",         // 10
    "snat",                    // 11
    "dnat",                    // 12
    "policy",                  // 13
    "rate_limit",              // 14
    "accessname",              // 15
    "dns_proxy",               // 16
    "ssh_proxy",               // 17
    "access_audit switch",     // 18
    "probe",                   // 19
    "",                        // 20
    "wifi",                    // 21
    "dhcp",                    // 22
    "ha",                      // 23
    "heartbeat_info",          // 24
    "arp_bind",                // 25
    "ha_config",               // 26
    "probeServer",             // 27
    "cpe_dnsmasq_config",      // 28
    "pop_dnsmasq_config",      // 29
    "flow_report_config",      // 30
    "bgp_configure",           // 31
    "ospf_configure",          // 32
    "unreachableinfo",         // 33
    "published_aulist",        // 34
    "acce_stats_conf",         // 35
    "term_report_conf",        // 36
    "dev_global_conf",         // 37
    "engine_param",            // 38
    "vpn_config",              // 39
    "distribute_ratelimit",    // 40
    "ratelimit_report_config", // 41
    "nat_alg",                 // 42
    "dns_policy",              // 43
    "conn_global_conf",        // 44
    "mobile_traffic",          // 45
    "enable_tunnel",           // 46
    "dcpe_info",               // 47
    "dcpe_support",            // 48
    "outgoing_intf_cfg",       // 49
    "",                        // 50
    "domain_audit_switch",     // 51
    "ipsec_config",            // 52
    "ipsec_connection_config", // 53
    "virtual switch",          // 54
    "lan template",            // 55
    "radius config",           // 56
    "ldap config",             // 57
    "mac_filter",              // 58
    "nat_audit_switch",        // 59
    "wan_gateway_pool",        // 60
    "",                        // 61
    "",                        // 62
    "",                        // 63
    "route_sync_interval",     // 64
    "ospf6_configure",         // 65
    "",                        // 66
    "",                        // 67
    "",                        // 68
    "",                        // 69
    "log_file_conf",           // 70
    "interface",               // 71
    "dhcp",                    // 72
    "nginx_conf",              // 73
    "validated_ip",            // 74
    "vswitch_vlan",            // 75
    "bgp_neighbor",            // 76
    "wan_subinterface",        // 77
    "datapath_param",          // 78
    "ip_mac_filter",           // 79
    "embedded_intranet_mode",  // 80
    "loopback_interval",       // 81
    "loopback",                // 82
    "security_instance",       // 83
    "flow_audit",              // 84
    "atk",                     // 85
    "atk_except_ipset",        // 86
    "blocklist",               // 87
    "ips",                     // 88
    "ips_signature_upgrade",   // 89
    "",                        // 90
    "",                        // 91
    "",                        // 92
    "system_conf",             // 93
    "policy_probe",            // 94
    "domain_conf",             // 95
    "hardware_bypass_conf",    // 96
    "wan_static_route_conf",   // 97
    "site_ipset",              // 98
    "",                        // 99
    "dcpe_proxy",              // 100
    "key_info",                // 101
    "ipsec_v2_conf",           // 102
    "audit_config",            // 103
    "time_sync_conf",          // 104
    "proxy_nginx_conf",        // 105
    "dcpe_uniq_id",            // 106
};

QnRecvStats s_CategoryStats[QN_CATEGORY_MAX];
std::atomic<bool> s_AgentConfigureBypass[QN_CATEGORY_MAX];

uint64_t NowUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

} // namespace

const char *_QN_GetCategoryStr(uint32_t Id)
{
    if (Id >= QN_CATEGORY_MAX || s_CategoryStr[Id][0] == '\0')
        return "unknow";
    return s_CategoryStr[Id];
}

void QN_SetAgentConfigureBypass(uint32_t Category)
{
    if (Category < QN_CATEGORY_MAX)
        s_AgentConfigureBypass[Category].store(true);
}

void QN_UnsetAgentConfigureBypass(uint32_t Category)
{
    if (Category < QN_CATEGORY_MAX)
        s_AgentConfigureBypass[Category].store(false);
}

void QN_ClearAgentConfigureBypass(void)
{
    for (std::atomic<bool> &b : s_AgentConfigureBypass)
        b.store(false);
}

BOOL QN_IsAgentConfigureBypassed(uint32_t Category)
{
    return Category < QN_CATEGORY_MAX && s_AgentConfigureBypass[Category].load() ? TRUE : FALSE;
}

void _QN_ConfigureStatsAccount(uint32_t Category, uint32_t UseTimeUs, BOOL Failed)
{
    if (Category < QN_CATEGORY_MAX)
        s_CategoryStats[Category].Account(UseTimeUs, Failed != FALSE);
}

BOOL QN_GetConfigureStats(uint32_t Category, QN_AGENT_CONFIGURE_STATS *Out)
{
    if (Category >= QN_CATEGORY_MAX || Out == nullptr)
        return FALSE;
    *Out = s_CategoryStats[Category].Get();
    return TRUE;
}

int32_t _QN_DispatchConfigureMsg(BaseConfigureO2C *Task, char *ErrorMsg, size_t *ErrMsgLen)
{
    const uint32_t m = Task->method;
    switch (Task->category) {
    case QN_CATEGORY_DNS_PROXY:
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Use dnsmasq to do dns proxy, not use dns_proxy_talbe anymore\n");
        return 0;
    case QN_CATEGORY_HEARTBEAT_INFO:
    case QN_CATEGORY_ACCE_STATS_CONF:
    case QN_CATEGORY_TERM_REPORT_CONF:
    case QN_CATEGORY_DHCP_SERVICE_V2:
        return 0;
    default:
        break;
    }
    // Every other category belongs to the service or module that registered it.
    QN_AGENT_CONFIGURE_FN fn = QN_AgentConfigureHandler(Task->category);
    if (fn != nullptr)
        return fn(Task, ErrorMsg, ErrMsgLen);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Currently unsupport task category = %d, method = %d :\n",
                 static_cast<int>(Task->category), static_cast<int>(m));
    return 0;
}

int QN_ProcConfigure(ConfigureO2C *ConfigMsg, ConfigureReplyC2O *ConfigureReply, QN_MSG *PMsg, char *ErrorMsg,
                     size_t *ErrMsgLen)
{
    if (ConfigMsg == nullptr || ConfigureReply == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received configure msg is NULL\n");
        return -EINVAL;
    }
    if (ConfigMsg->n_tasks > 0 && ConfigMsg->tasks == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid configure msg: n_tasks = %zd,  tasks = %p\n", ConfigMsg->n_tasks,
                     static_cast<void *>(ConfigMsg->tasks));
        return -EINVAL;
    }
    if (ConfigMsg->n_tasks == 0)
        return 0;
    uint32_t *results = nullptr;
    if (PMsg != nullptr && ConfigMsg->n_tasks <= SIZE_MAX / sizeof(uint32_t))
        results = static_cast<uint32_t *>(QN_GetMsgFieldBuffer(PMsg, ConfigMsg->n_tasks * sizeof(uint32_t)));
    if (results == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed.\n");
        return -EOVERFLOW;
    }
    ConfigureReply->n_results = ConfigMsg->n_tasks;
    ConfigureReply->results = results;
    const uint32_t tid = PMsg->TransactionId;
    for (size_t i = 0; i < ConfigMsg->n_tasks; i++) {
        BaseConfigureO2C *task = ConfigMsg->tasks[i];
        if (task == nullptr) {
            results[i] = EINVAL;
            continue;
        }
        const uint32_t cat = task->category;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Process tasks %zu: category = %u(%s), method = %u transactionId = %u \n",
                     i + 1, cat, _QN_GetCategoryStr(cat), task->method, tid);
        QN_FlexLogSetFormatData("Process tasks %zu: category = %u(%s), method = %u transactionId = %u \n", i + 1, cat,
                                _QN_GetCategoryStr(cat), task->method, tid);
        if (cat < QN_CATEGORY_MAX && s_AgentConfigureBypass[cat].load()) {
            results[i] = 0;
            s_CategoryStats[cat].BypassNum.fetch_add(1, std::memory_order_relaxed);
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Ignore category %u transactionId = %u.\n", cat, tid);
            QN_FlexLogSetFormatData("Ignore category %u transactionId = %u.\n", cat, tid);
            continue;
        }
        const uint64_t start = NowUs();
        const int32_t ret = _QN_DispatchConfigureMsg(task, ErrorMsg, ErrMsgLen);
        const uint64_t end = NowUs();
        const uint32_t used = end > start ? static_cast<uint32_t>(end - start) : 0;
        _QN_ConfigureStatsAccount(cat, used, ret != 0 ? TRUE : FALSE);
        if (ret == 0) {
            results[i] = 0;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "Process task %zu, category = %u(%s) transactionId = %u useTime = %u(us) successfully.\n\n",
                         i + 1, cat, _QN_GetCategoryStr(cat), tid, used);
            QN_FlexLogSetFormatData(
                "Process task %zu, category = %u(%s) transactionId = %u useTime = %u(us) successfully.\n\n", i + 1, cat,
                _QN_GetCategoryStr(cat), tid, used);
        } else {
            results[i] = static_cast<uint32_t>(-static_cast<int64_t>(ret));
            // The error line also dumps the thread's flexible log and resets it.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "Process task %zu, category = %u(%s) transactionId = %u useTime = %u(us) failed.\n\n", i + 1,
                         cat, _QN_GetCategoryStr(cat), tid, used);
        }
    }
    return 0;
}

void QN_ConfigureStatsCmdPrint(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!\n");
        return;
    }
    QnRecvStatsReply(Msg->Fd, "Category", s_CategoryStats, s_AgentConfigureBypass, QN_CATEGORY_MAX,
                     [](size_t Category, char *Buf, size_t Size) {
                         snprintf(Buf, Size, "%s", _QN_GetCategoryStr(static_cast<uint32_t>(Category)));
                     });
}

void QN_ConfigureStatsCmdReset(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!\n");
        return;
    }
    for (QnRecvStats &s : s_CategoryStats)
        s.Reset();
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s rest category stats\n", "zovorivu");
    QN_CmdLineReply(Msg->Fd, 0, "%s rest category stats\n", "zovorivu");
}

char *QN_AllocAndGetConf(const char *ConfPath)
{
    if (ConfPath == nullptr)
        return nullptr;
    std::string text;
    const char *why = nullptr;
    if (QN_TrustedFileRead(ConfPath, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &text, &why) != 0 || text.empty()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s file: %s\n", ConfPath, why != nullptr ? why : "is empty");
        return nullptr;
    }
    auto *buf = static_cast<char *>(QN_AgentMemZeroAlloc(text.size() + 1));
    if (buf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't alloc memory for %s\n", ConfPath);
        return nullptr;
    }
    memcpy(buf, text.data(), text.size());
    return buf;
}

void QN_FreeConf(char *Conf)
{
    if (Conf != nullptr)
        QN_AgentMemFree(Conf);
}
