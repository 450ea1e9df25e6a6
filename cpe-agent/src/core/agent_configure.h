// The configuration task dispatcher: runs every task of the controller's Configure_O2C by
// category and method, one reply result per task, with per-category statistics and a
// per-category receive bypass switched from the command line. Runs on the comm-client receive
// thread, one message at a time; the statistics and bypass tables are atomics because the
// command-line thread reads, resets and switches them meanwhile.
#ifndef QN_AGENT_CONFIGURE_H
#define QN_AGENT_CONFIGURE_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/recv_stats.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_CATEGORY {
    QN_CATEGORY_INTERFACE = 1,
    QN_CATEGORY_LAN = 2,
    QN_CATEGORY_WAN = 3,
    QN_CATEGORY_LINK_IP_TABLE = 4,
    QN_CATEGORY_LINK_TABLE = 5,
    QN_CATEGORY_TUNNEL_RTT = 6,
    QN_CATEGORY_DUP_CONN = 7,
    QN_CATEGORY_PATH_CHANGE = 8,
    QN_CATEGORY_SHAPER = 9,
    QN_CATEGORY_CLUSTER_MANAGER = 10,
    QN_CATEGORY_SNAT = 11,
    QN_CATEGORY_DNAT = 12,
    QN_CATEGORY_POLICY = 13,
    QN_CATEGORY_RATE_LIMIT = 14,
    QN_CATEGORY_ACCESSNAME = 15,
    QN_CATEGORY_DNS_PROXY = 16,
    QN_CATEGORY_SSH_PROXY = 17,
    QN_CATEGORY_ACCESS_AUDIT = 18,
    QN_CATEGORY_PROBE = 19,
    QN_CATEGORY_ENGINE = 20,
    QN_CATEGORY_WIFI = 21,
    QN_CATEGORY_DHCP = 22,
    QN_CATEGORY_HA = 23,
    QN_CATEGORY_HEARTBEAT_INFO = 24,
    QN_CATEGORY_ARP_BIND = 25,
    QN_CATEGORY_HA_CONFIG = 26,
    QN_CATEGORY_PROBE_SERVER = 27,
    QN_CATEGORY_CPE_DNSMASQ_CONF = 28,
    QN_CATEGORY_POP_DNSMASQ_CONF = 29,
    QN_CATEGORY_FLOW_REPORT_CONF = 30,
    QN_CATEGORY_BGP_CONFIGURE = 31,
    QN_CATEGORY_OSPF_CONFIGURE = 32,
    QN_CATEGORY_CPEUNREACHABLE_INFO = 33,
    QN_CATEGORY_PUBLISHED_AULIST = 34,
    QN_CATEGORY_ACCE_STATS_CONF = 35,
    QN_CATEGORY_TERM_REPORT_CONF = 36,
    QN_CATEGORY_DEV_GLOBAL_CONF = 37,
    QN_CATEGORY_ENGINE_PARAM = 38,
    QN_CATEGORY_VPN_CONF = 39,
    QN_CATEGORY_DISTRIBUTE_RATELIMIT = 40,
    QN_CATEGORY_RATELIMIT_REPORT_CONF = 41,
    QN_CATEGORY_NAT_SWITCH = 42,
    QN_CATEGORY_DNS_POLICY = 43,
    QN_CATEGORY_CONN_GLOBAL_CONF = 44,
    QN_CATEGORY_MOBILE_TRAFFIC = 45,
    QN_CATEGORY_ENABLE_VPN = 46,
    QN_CATEGORY_DCPE_INFO = 47,
    QN_CATEGORY_DCPE_SUPPORT = 48,
    QN_CATEGORY_OUTGOING_INTF_CFG = 49,
    QN_CATEGORY_NTP_CONF = 50,
    QN_CATEGORY_DOMAIN_AUDIT_SWITCH = 51,
    QN_CATEGORY_IPSEC_CONFIG = 52,
    QN_CATEGORY_IPSEC_CONNECTION_CONFIG = 53,
    QN_CATEGORY_VIRTUAL_SWITCH = 54,
    QN_CATEGORY_LAN_TEMPLATE = 55,
    QN_CATEGORY_RADIUS_CONFIG = 56,
    QN_CATEGORY_LDAP_CONFIG = 57,
    QN_CATEGORY_MAC_FILTER = 58,
    QN_CATEGORY_NAT_AUDIT_SWITCH = 59,
    QN_CATEGORY_WAN_GW_POOL = 60,
    QN_CATEGORY_ROUTE_SYNC_INTERVAL = 64,
    QN_CATEGORY_OSPF6_CONFIGURE = 65,
    QN_CATEGORY_LOG_FILE_CONF = 70,
    QN_CATEGORY_INTF_CONF_V2 = 71,
    QN_CATEGORY_DHCP_SERVICE_V2 = 72,
    QN_CATEGORY_PROXY_NGINX_SERVICE = 73,
    QN_CATEGORY_VALIDATED_IP_CONF = 74,
    QN_CATEGORY_VIRTUAL_SWITCH_VLAN = 75,
    QN_CATEGORY_BGP_NEIGHBOR = 76,
    QN_CATEGORY_WAN_SUBIF = 77,
    QN_CATEGORY_DATAPATH_PARAM = 78,
    QN_CATEGORY_IP_MAC_FILTER = 79,
    QN_CATEGORY_EMBEDDED_DEVICE_INTRANET_MODE = 80,
    QN_CATEGORY_LOOPBACK_INTERVAL_CONFIG = 81,
    QN_CATEGORY_LOOPBACK_CONFIG = 82,
    QN_CATEGORY_SECURITY_INSTANCE = 83,
    QN_CATEGORY_FLOW_AUDIT = 84,
    QN_CATEGOGY_ATK_CONF = 85,
    QN_CATEGOGY_ATK_EXCEPT_IPSET = 86,
    QN_CATEGOGY_BLOCKLIST_CONF = 87,
    QN_CATEGOGY_IPS_CONF = 88,
    QN_CATEGOGY_IPS_SIGNATURE_UPGRADE_CONF = 89,
    QN_CATEGOGY_SIGNATURE_URL = 90,
    QN_CATEGOGY_AV_CONF = 91,
    QN_CATEGOGY_AV_SIGNATURE_UPGRADE_CONF = 92,
    QN_CATEGOGY_SYSTEM_CONF = 93,
    QN_CATEGORY_POLICY_PROBE = 94,
    QN_CATEGOGY_DOMAIN_CONF = 95,
    QN_CATEGOGY_HARDWARE_BYPASS_CONF = 96,
    QN_CATEGORY_WAN_STATIC_ROUTE_CONF = 97,
    QN_CATEGORY_SITE_IPSET = 98,
    QN_CATEGORY_CPOP_CONF = 99,
    QN_CATEGOGY_POP_DCPE_PROXY_CONF = 100,
    QN_CATEGORY_KM_KEY_INFO = 101,
    QN_CATEGORY_IPSEC_V2_CONF = 102,
    QN_CATEGORY_AUDIT_CONFIG = 103,
    QN_CATEGORY_TIME_SYNC_CONF = 104,
    QN_CATEGORY_PROXY_NGINX_CONF = 105,
    QN_CATEGORY_DCPE_UNIQ_ID = 106,
    QN_CATEGORY_MAX = 107,
} QN_CATEGORY;

typedef enum _QN_METHOD {
    QN_METHOD_ADD = 1,
    QN_METHOD_EDIT = 2,
    QN_METHOD_DELETE = 3,
    QN_METHOD_DELETE_ALL = 4,
} QN_METHOD;

typedef enum _QN_VALIDATED_CONFIG_TYPE {
    QN_INCREMENTAL = 1,
    QN_FULL_AMOUNT = 2,
    QN_ENABLE_VALIDATED_IP = 3,
    QN_DISABLE_VALIDATED_IP = 4,
} QN_VALIDATED_CONFIG_TYPE;

// A copy of one category's counters.
typedef QN_AGENT_RECV_STATS QN_AGENT_CONFIGURE_STATS;

// Runs every task in list order: 0 (whatever the tasks answered), -22 for a missing or
// malformed message, -75 when the result array cannot be had from the message's arena.
int QN_ProcConfigure(ConfigureO2C *ConfigMsg, ConfigureReplyC2O *ConfigureReply, QN_MSG *PMsg, char *ErrorMsg,
                     size_t *ErrMsgLen);
// One task: the handler's result (0 or a negative errno value).
int32_t _QN_DispatchConfigureMsg(BaseConfigureO2C *BaseConfigure, char *ErrorMsg, size_t *ErrMsgLen);
// The category's name, or "unknow".
const char *_QN_GetCategoryStr(uint32_t Id);

void QN_SetAgentConfigureBypass(uint32_t Category);
void QN_UnsetAgentConfigureBypass(uint32_t Category);
void QN_ClearAgentConfigureBypass(void);
BOOL QN_IsAgentConfigureBypassed(uint32_t Category);

// Counts one dispatched task of Category (ignored above 106) that took UseTimeUs.
void _QN_ConfigureStatsAccount(uint32_t Category, uint32_t UseTimeUs, BOOL Failed);
// FALSE for a category above 106.
BOOL QN_GetConfigureStats(uint32_t Category, QN_AGENT_CONFIGURE_STATS *Out);

struct _QN_CMD_LINE_MSG;
// Command-line commands 43 and 44: the statistics table, and its reset.
void QN_ConfigureStatsCmdPrint(struct _QN_CMD_LINE_MSG *Msg);
void QN_ConfigureStatsCmdReset(struct _QN_CMD_LINE_MSG *Msg);

// The whole file in a NUL-terminated block of the agent memory module; nullptr when it cannot be
// opened, is empty or cannot be read.
char *QN_AllocAndGetConf(const char *ConfPath);
void QN_FreeConf(char *Conf);

#endif
