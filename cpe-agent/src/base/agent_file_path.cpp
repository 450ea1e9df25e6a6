#include "cpe-agent/src/base/agent_file_path.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

// Field, getter, dump key (nullptr: not printed), file name under the root (nullptr: unset;
// "" for the root itself).
#define QN_AGENT_PATH_FIELDS(X)                                                                                        \
    X(ConfRoot, QN_AgentPathConfRoot, "ConfRoot:%s ", "")                                                              \
    X(PidFile, QN_AgentPathPidFile, "PidFile:%s ", "agent.pid")                                                        \
    X(LogFile, QN_AgentPathLogFile, "LogFile:%s ", nullptr)                                                            \
    X(BaseConf, QN_AgentPathBaseConf, "BaseConf:%s ", "zovorivu.conf")                                                 \
    X(BaseConfBak, QN_AgentPathBaseConfbak, "BaseConfBak:%s ", "zovorivu.conf.bak")                                    \
    X(IntfConf, QN_AgentPathIntfConf, "IntfConf:%s ", nullptr)                                                         \
    X(IntfConfBak, QN_AgentPathIntfConfbak, "IntfConfBak:%s ", nullptr)                                                \
    X(WanConf, QN_AgentPathWanConf, "WanConf:%s ", nullptr)                                                            \
    X(WanConfBak, QN_AgentPathWanConfbak, "WanConfBak:%s ", nullptr)                                                   \
    X(DhcpConf, QN_AgentPathDhcpConf, "DhcpConf:%s ", nullptr)                                                         \
    X(DhcpConfBak, QN_AgentPathDhcpConfbak, "DhcpConfBak:%s ", nullptr)                                                \
    X(ProductVersion, QN_AgentPathVersionFile, "Version:%s ", nullptr)                                                 \
    X(IsoVersion, QN_AgentPathIsoVersionFile, "IsoVersion:%s ", nullptr)                                               \
    X(ThirdPatchVersion, QN_AgentPathThirdPatchVersionFile, "ThirdPatchVersion:%s ", nullptr)                          \
    X(DriverPatchVersion, QN_AgentPathDriverPatchVersionFile, "DriverPatchVersion:%s ", nullptr)                       \
    X(HAConf, QN_AgentPathHAConf, "HAConf:%s ", nullptr)                                                               \
    X(HAConfBak, QN_AgentPathHAConfbak, "HAConfBak:%s ", nullptr)                                                      \
    X(MgmtConf, QN_AgentPathMgmtConf, "MgmtConf:%s ", nullptr)                                                         \
    X(MgmtConfBak, QN_AgentPathMgmtConfbak, "MgmtConfBak:%s ", nullptr)                                                \
    X(SshProxyConf, QN_AgentPathSshProxyConf, "SshProxyConf:%s ", nullptr)                                             \
    X(SshProxyBin, QN_AgentPathSshProxyBin, "SshProxyBin:%s ", nullptr)                                                \
    X(EngineConf, QN_AgentPathEngineConf, "EngineConf:%s ", "engine.conf")                                             \
    X(EngineConfDiff, QN_AgentPathEngineConfDiff, "EngineConfDiff:%s ", "engine.conf.diff")                            \
    X(FilterConf, QN_AgentPathFilterConf, "FilterConf:%s ", "filterConfig.conf")                                       \
    X(PersistPolicyConf, QN_AgentPathPersistPolicyConf, "PersistPolicyConf:%s ", nullptr)                              \
    X(TerminalConf, QN_AgentPathTerminalConf, "TerminalConf:%s ", nullptr)                                             \
    X(ProductConf, QN_AgentPathProductConf, "ProductConf:%s ", nullptr)                                                \
    X(PersistentConfDb, QN_AgentPathPersistentDbConf, "PersistentConfDb:%s ", "PersistentConf.db")                     \
    X(BackUpPersistentConfDb, QN_AgentPathBackUpPersistentDbConf, "BackUpPersistentConfDb:%s ",                        \
      "BakPersistentConf.db")                                                                                          \
    X(PeerNetPersistentConfDb, QN_AgentPathPeerNetPersistentDbConf, "PeerNetDb:%s ", "PeerNetPersistentConf.db")       \
    X(BackUpPeerNetPersistentConfDb, QN_AgentPathBackUpPeerNetPersistentDbConf, "BackUpPeerNetDb:%s ",                 \
      "BakPeerNetPersistentConf.db")                                                                                   \
    X(DiagnoseLogRoot, QN_AgentPathDiagnoseLogRoot, "DiagnoseLogRoot:%s ", nullptr)                                    \
    X(ModConfig, QN_AgentPathModConfig, "ModConfig:%s ", nullptr)                                                      \
    X(VpnConf, QN_AgentPathVpnConf, "VpnConf:%s ", nullptr)                                                            \
    X(VpnConfBak, QN_AgentPathVpnConfbak, "VpnConfBak:%s ", nullptr)                                                   \
    X(CaFile, QN_AgentPathCaFile, "CaFile:%s ", "ca.crt")                                                              \
    X(Certification, QN_AgentPathCrtFile, "Certification:%s ", "client.crt")                                           \
    X(PrivateKey, QN_AgentPathPrivateKey, "PrivateKey:%s ", "client.key")                                              \
    X(TempManualConf, QN_AgentPathTempManualConfFile, nullptr, "TempManual.conf")                                      \
    X(SecureAuthStatus, QN_AgentPathSecureAuthStatusFile, nullptr, nullptr)                                            \
    X(TimesyncConf, QN_AgentPathTimesyncConf, "TimesyncConf:%s ", nullptr)                                             \
    X(TimesyncConfBak, QN_AgentPathTimesyncConfbak, "TimesyncConfBak:%s ", nullptr)

namespace {

struct AgentFilePath {
#define QN_PATH_FIELD(Field, Getter, Key, Name) char Field[QN_AGENT_FILE_PATH_LEN];
    QN_AGENT_PATH_FIELDS(QN_PATH_FIELD)
#undef QN_PATH_FIELD
};
static_assert(sizeof(AgentFilePath) == 42 * QN_AGENT_FILE_PATH_LEN, "42 paths");

AgentFilePath *s_AgentFilePath = nullptr;
int s_AgentPathModID = -1;

// Built-in path constants, printed after the table. Only a few of them name files that agent
// modules of this system use; the others name files of features that are not built.
const struct {
    const char *Name;
    const char *Value;
} kBuiltinPaths[] = {
    {"QN_IPSEC_SERVER_CONFIG_ROOT", "/etc/orvex/ipsec"},
    {"QN_PPP_SERVER_CONFIG_ROOT", "/etc/orvex/ppp"},
    {"QN_AGENT_ETC_ORVEX_PATH", "/etc/orvex"},
    {"QN_AGENT_NGINX_PATH", "/etc/orvex/nginx"},
    {"QN_AGENT_ZOVORIVU_PATH", "/etc/zovorivu"},
    {"QN_AGENT_POPAGENT_PATH", "/etc/orvex/popagent"},
    {"QN_AGENT_LOG_PATH", "/var/log"},
    {"QN_AGENT_RUN_PATH", "/var/run"},
    {"QN_AGENT_TMP_PATH", "/var/tmp"},
    {"QN_AGENT_ETC_PATH", "/etc"},
    {"QN_AGENT_BIN_ORVEX_PATH", "/usr/bin/orvex"},
    {"QN_AGENT_CREASH_FILE_PATH", "/var/log/agent_crash"},
    {"QN_IPSEC_CONFIG_ROOT", "/etc/orvex/ipsec"},
    {"QN_DATAPATH_CREASH_FILE_PATH", "/var/log/datapath_crash"},
    {"QN_AGENT_DEFAULT_ENGINE_CONF_PATH", "/etc/orvex/engine.conf"},
    {"QN_AGENT_DEFAULT_INTERFACE_CONF_FILE", "/etc/orvex/interface.conf"},
    {"QN_IPSEC_SECRETS_CONF_PATH", "/etc/orvex/ipsec/ipsec.secrets"},
    {"QN_PPP_SECRETS_CONF_PATH", "/etc/orvex/ppp/chap-secrets"},
    {"QN_IPSEC_EVENTS_FIFO_PATH", "/var/run/ipsec_events"},
    {"QN_PPP_EVENTS_FIFO_PATH", "/var/run/ppp_events"},
    {"QN_DCPE_CLIENT_RECORD_PATH", "/etc/orvex/dcpe_client"},
    {"QN_RPFILTER_ALL_BACKUP_PATH", "/etc/orvex/rp_filter_all"},
    {"QN_RPFILTER_DOCKER1_BACKUP_PATH", "/etc/orvex/rp_filter_docker1"},
    {"QN_IPSEC_SNAT_RECORD_FILE", "/etc/orvex/ipsec/snat_record"},
    {"QN_IPSEC_SNAT_PRIVATE_IP_FILE", "/etc/orvex/ipsec/snat_private_ip"},
    {"QN_DCPE_LOG_ROOT", "/var/log/dcpe"},
    {"QN_DCPE_UPGRADE_LOG_PATH", "/var/log/dcpe/upgrade.log"},
    {"QN_DCPE_VERSION_FILE", "/etc/orvex/dcpe_version"},
    {"QN_DCPE_ETH0_IP_PATH", "/etc/orvex/eth0_ip"},
    {"QN_DCPE_ETH1_IP_PATH", "/etc/orvex/eth1_ip"},
    {"QN_DCPE_CLIENT_IP_PATH", "/etc/orvex/client_ip"},
    {"QN_POLICY_CONF_PATH", "/etc/zovorivu/policy.conf"},
    {"QN_UPGRADE_TARGET_PACKAGE_PATH", "/var/tmp/upgrade"},
    {"QN_PROXY_NGINX_SERVER_CONFIG_PATH", "/etc/orvex/nginx/proxy.conf"},
    {"QN_PROXY_NGINX_SERVER_CONFIG_PATH_ORCH", "/etc/orvex/nginx/proxy_orch.conf"},
    {"QN_PROXY_NGINX_SSL_CERTIFICATE_PATH", "/etc/orvex/nginx/ssl"},
    {"QN_DHCP_SERVER_PID_FILE_FORMAT", "/var/run/dhcpd_%s.pid"},
    {"QN_DHCP_RELAY_PID_FILE_PATH", "/var/run/dhcrelay.pid"},
    {"QN_DHCP_RELAY_CONF_FILE_PATH", "/etc/orvex/dhcrelay.conf"},
    {"QN_KEEPALIVED_PID_FILE", "/var/run/keepalived.pid"},
    {"QN_KEEPALIVED_STATE_FILE", "/var/run/keepalived.state"},
    {"QN_TRACK_SCRIPT_PATH", "/etc/orvex/track.sh"},
    {"QN_TRACK_INTF_SCRIPT_PATH", "/etc/orvex/track_intf.sh"},
    {"QN_ADD_VIPS_SCRIPT_PATH", "/etc/orvex/add_vips.sh"},
    {"QN_DEL_VIPS_SCRIPT_PATH", "/etc/orvex/del_vips.sh"},
    {"QN_IPSEC_SERVICE_SYSTEMD_FILE", "/lib/systemd/system/ipsec.service"},
    {"QN_IPSEC_UPDOWN_SCRIPT", "/etc/orvex/ipsec/updown.sh"},
    {"QN_IPSEC_STRONGSWAN_CONF_FILE", "/etc/orvex/ipsec/ipsec.conf"},
    {"QN_IPSEC_CHARON_CONF_FILE", "/etc/orvex/ipsec/charon.conf"},
    {"QN_IPSEC_CHARON_CONF_ROOT", "/etc/orvex/ipsec/charon"},
    {"QN_IPSEC_LIBIPSEC_CONF_FILE", "/etc/orvex/ipsec/libipsec.conf"},
    {"QN_IPSEC_CONFIG_MAIN_FILE", "/etc/orvex/ipsec/main.conf"},
    {"QN_IPSEC_SECRET_MAIN_FILE", "/etc/orvex/ipsec/ipsec.secrets"},
    {"QN_IPSEC_CONFIG_DIR", "/etc/orvex/ipsec/conf.d"},
    {"QN_IPSEC_CONFIG_FILE_DEFAULT", "/etc/orvex/ipsec/conf.d/default.conf"},
    {"QN_IPSEC_CONFIG_FILE_FORMAT", "/etc/orvex/ipsec/conf.d/%s.conf"},
    {"QN_IPSEC_SECRET_FILE_FORMAT", "/etc/orvex/ipsec/conf.d/%s.secrets"},
    {"QN_IPSEC_SERVICE_PID_FILE", "/var/run/charon.pid"},
    {"QN_IPSEC_SYSTEM_DNS_FILE", "/etc/orvex/ipsec/resolv.conf"},
    {"QN_IP_FORWARD_PATH_FORMAT", "/proc/sys/net/ipv4/conf/%s/forwarding"},
    {"QN_ENGINE_PATH_ROOT", "/etc/orvex/engine"},
    {"QN_ENGINE_PCAP_DIR_ROOT", "/var/log/engine_pcap"},
    {"QN_ARP_TBL_PATH", "/proc/net/arp"},
    {"QN_AGENT_OOM_SCORE_ADJ_PATH_FORMAT", "/proc/%u/oom_score_adj"},
    {"QN_DIAGNOSE_NET_STAT_PATH", "/proc/net/stat"},
    {"QN_DIAGNOSE_ENGINE_VERSION", "/etc/orvex/engine/version"},
    {"QN_DIAGNOSE_AUTH_PATH", "/var/log/auth"},
    {"QN_DIAGNOSE_ENGINE_PATH", "/var/log/engine"},
    {"QN_DIAGNOSE_ENGINE_FLOW_PATH", "/var/log/engine/flow"},
    {"QN_DIAGNOSE_LOG_FILE_PATH_VERSION", "/var/log/version"},
    {"QN_DIAGNOSE_LOG_FILE_PATH_SHAPERTBL", "/var/log/shapertbl"},
    {"QN_DIAGNOSE_ETC_PATH", "/etc"},
    {"QN_DIAGNOSE_DNSMASQ_CONTENT_PATH", "/etc/%s"},
    {"QN_DIAGNOSE_LOG_FILE_PATH_ROOT", "/var/log"},
    {"QN_DIAGNOSE_HISTORY_CMD_LINE", "/root/.bash_history"},
    {"QN_STATS_PATH_ROOT", "/proc/net/orvex"},
    {"QN_UPGRADE_SCRIPT_DEFAULT_PATH", "/etc/orvex/upgrade.sh"},
    {"QN_NTP_CONFIG_FILE", "/etc/ntp.conf"},
    {"QN_NTP_CRONTAB_PATH", "/etc/cron.d/ntp"},
    {"QN_DNSMASQ_CONF_ROOT", "/etc/dnsmasq.d"},
    {"QN_DNSMASQ_HOST_PATH", "/etc/dnsmasq.d/hosts"},
    {"QN_DNSMASQ_MX_HOST_PATH", "/etc/dnsmasq.d/mx_hosts"},
    {"QN_DNSMASQ_RESOLV_PATH", "/etc/dnsmasq.d/resolv.conf"},
    {"QN_DNSMASQ_SERVER_MAP_PATH", "/etc/dnsmasq.d/server_map.conf"},
    {"QN_DNSMASQ_DNS_PROXY_PATH", "/etc/dnsmasq.d/dns_proxy.conf"},
    {"QN_PROC_PATH", "/proc"},
    {"QN_PROC_TCP_PATH", "/proc/net/tcp"},
    {"QN_PROC_PID_CMDLINE_PATH", "/proc/%d/cmdline"},
    {"QN_GATEWAY_AUTH_RADIUS_CONFIG_FILE", "/etc/orvex/radius.conf"},
    {"QN_GATEWAY_AUTH_RADIUS_CONFIG_FILE_BAK", "/etc/orvex/radius.conf.bak"},
    {"QN_LIGHTTPD_CONF_FILE", "/etc/lighttpd/lighttpd.conf"},
    {"QN_LIGHTTPD_CONF_FILE_BAK", "/etc/lighttpd/lighttpd.conf.bak"},
    {"QN_AUTH_PORTAL_PHP_SUITE_DOWNLOAD_PATH", "/var/tmp/portal"},
    {"QN_HOSTMODE_DEFAULT_LOG_PATH", "/var/log/hostmode"},
    {"QN_NFCONNTRACK_PROC_FILE_PATH", "/proc/net/nf_conntrack"},
    {"QN_AGENT_NIC_INFO_INTERFACE_PATH", "/sys/class/net"},
};
static_assert(sizeof(kBuiltinPaths) / sizeof(kBuiltinPaths[0]) == 96, "96 built-in paths");

constexpr bool Has(const char *Text)
{
    return Text != nullptr;
}

// Appends one "Key:value " item at *Pos; false once the buffer is full (the text is then cut
// there and stays NUL-terminated).
bool Append(char *&Pos, char *End, const char *Format, const char *Name, const char *Value)
{
    size_t room = static_cast<size_t>(End - Pos);
    int n = Name != nullptr ? snprintf(Pos, room, Format, Name, Value) : snprintf(Pos, room, Format, Value);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        End[-1] = '\0';
        Pos = End - 1;
        return false;
    }
    Pos += n;
    return true;
}

int CreateTable(void)
{
    if (s_AgentFilePath != nullptr && s_AgentPathModID >= 0 && QN_MemIsModRegistered(s_AgentPathModID))
        return 0;
    s_AgentPathModID = QN_MemModRegister("agentPath", sizeof("agentPath") - 1);
    if (s_AgentPathModID < 0) {
        s_AgentPathModID = -1;
        return -EINVAL;
    }
    s_AgentFilePath = static_cast<AgentFilePath *>(QN_MemZeroAlloc_NoTrace(s_AgentPathModID, sizeof(AgentFilePath), 0));
    if (s_AgentFilePath == nullptr) {
        QN_AgentFilePathRelease();
        return -ENOMEM;
    }
    return 0;
}

// Root, "/" and Name into Out: FALSE when it needs 1024 bytes or more.
bool JoinPath(char *Out, const char *Root, const char *Name)
{
    if (Name[0] == '\0')
        return QN_SNPrintf(Out, QN_AGENT_FILE_PATH_LEN, "%s", Root) < QN_AGENT_FILE_PATH_LEN &&
               strlen(Root) < QN_AGENT_FILE_PATH_LEN;
    return QN_SNPrintf(Out, QN_AGENT_FILE_PATH_LEN, "%s/%s", Root, Name) < QN_AGENT_FILE_PATH_LEN &&
           strlen(Root) + 1 + strlen(Name) < QN_AGENT_FILE_PATH_LEN;
}

} // namespace

int QN_LinuxAgentFilePathInit(const char *ConfRoot, const char *ProductConfRoot)
{
    (void)ProductConfRoot;
    if (ConfRoot == nullptr)
        return -EINVAL;
    int ret = CreateTable();
    if (ret != 0)
        return ret;
    AgentFilePath *t = s_AgentFilePath;
#define QN_PATH_FILL(Field, Getter, Key, Name)                                                                         \
    if (Has(Name) && !JoinPath(t->Field, ConfRoot, Name)) {                                                            \
        QN_AgentFilePathRelease();                                                                                     \
        return -EOVERFLOW;                                                                                             \
    }
    QN_AGENT_PATH_FIELDS(QN_PATH_FILL)
#undef QN_PATH_FILL
    return 0;
}

void QN_AgentFilePathRelease(void)
{
    if (s_AgentFilePath != nullptr) {
        QN_MemFree_NoTrace(s_AgentPathModID, s_AgentFilePath);
        s_AgentFilePath = nullptr;
    }
    if (s_AgentPathModID >= 0) {
        QN_MemModUnRegister(s_AgentPathModID);
        s_AgentPathModID = -1;
    }
}

#define QN_PATH_GETTER(Field, Getter, Key, Name)                                                                       \
    const char *Getter(void)                                                                                           \
    {                                                                                                                  \
        return s_AgentFilePath != nullptr ? s_AgentFilePath->Field : "";                                               \
    }
QN_AGENT_PATH_FIELDS(QN_PATH_GETTER)
#undef QN_PATH_GETTER

int QN_GetAgentRegFilePath(char *Buf, size_t Size)
{
    if (Buf == nullptr || Size == 0)
        return -EINVAL;
    char *pos = Buf;
    char *end = Buf + Size;
    bool fits = true;
    Buf[0] = '\0';
    const AgentFilePath *t = s_AgentFilePath;
#define QN_PATH_DUMP(Field, Getter, Key, Name)                                                                         \
    if (fits && t != nullptr && Has(Key) && t->Field[0] != '\0')                                                       \
        fits = Append(pos, end, Key, nullptr, t->Field);
    QN_AGENT_PATH_FIELDS(QN_PATH_DUMP)
#undef QN_PATH_DUMP
    for (const auto &p : kBuiltinPaths) {
        if (!fits)
            break;
        fits = Append(pos, end, "%s:%s ", p.Name, p.Value);
    }
    return fits ? 0 : -EOVERFLOW;
}
