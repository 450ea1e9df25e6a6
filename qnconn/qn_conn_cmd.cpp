// The global-argument text command and the global configuration text. Each keyword is one row of
// a table tried in order; its function reads the value and stores it in the setting's global or
// hands it to the setter of the module that owns it.
#include "qnconn/qn_conn_cmd.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_dp_probe.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_global_args.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

#define CMD_ERR(Format, ...) QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

// A signed 32-bit number (radix 0, blanks skipped); false when none can be read or it does not
// fit 32 bits, so no value is ever cut to fit.
bool ReadN(const char *V, int32_t *N)
{
    int64_t v = 0;
    *N = 0;
    if (QN_SafeStrGetI64(V, 0, &v) == nullptr || v < INT32_MIN || v > INT32_MAX)
        return false;
    *N = static_cast<int32_t>(v);
    return true;
}

// An unsigned number that starts with a digit (no sign), read wide.
const char *ReadU64(const char *V, uint64_t *Out)
{
    *Out = 0;
    while (*V == ' ' || *V == '\t')
        V++;
    if (!isdigit(static_cast<unsigned char>(*V)))
        return nullptr;
    return QN_SafeStrGetU64(V, 0, Out);
}

uint32_t Switch(int32_t N)
{
    return N > 0 ? 1U : 0U;
}

typedef int (*APPLY_FN)(const char *Value);

struct Keyword {
    const char *Name;
    APPLY_FN Apply;
};

// Rows that take N >= 0 and ignore anything else with result 0.
#define NONNEG(Key, Body)                                                                                              \
    {                                                                                                                  \
        Key, [](const char *V) -> int {                                                                                \
            int32_t N = 0;                                                                                             \
            if (!ReadN(V, &N) || N < 0)                                                                                \
                return 0;                                                                                              \
            Body;                                                                                                      \
            return 0;                                                                                                  \
        }                                                                                                              \
    }

// An 8-bit tunable: a value beyond its field is ignored rather than cut.
#define U8_TUNABLE(Key, Global) NONNEG(Key, if (N <= 255) Global.store(static_cast<uint8_t>(N)))

// Rows whose unreadable, negative or out-of-range value is refused with Msg and -22; Call answers
// whether the setter took the value.
#define BOUNDED(Key, Lo, Hi, Msg, Call)                                                                                \
    {                                                                                                                  \
        Key, [](const char *V) -> int {                                                                                \
            int32_t N = 0;                                                                                             \
            if (!ReadN(V, &N) || N < (Lo) || N > (Hi)) {                                                               \
                CMD_ERR(Msg);                                                                                          \
                return -EINVAL;                                                                                        \
            }                                                                                                          \
            if ((Call) == 0) {                                                                                         \
                CMD_ERR(Msg);                                                                                          \
                return -EINVAL;                                                                                        \
            }                                                                                                          \
            return 0;                                                                                                  \
        }                                                                                                              \
    }

template <void (*Set)(QN_BE32)>
int Dns4(const char *V, const char *Msg)
{
    uint32_t a = 0;
    if (QN_SafeStrGetIp4Addr(V, static_cast<uint32_t>(strlen(V)), &a) == nullptr) {
        CMD_ERR("Invalid %s IP: %s.\n", Msg, V);
        return -EINVAL;
    }
    Set(htonl(a));
    return 0;
}

template <void (*Set)(const QN_IN6_ADDR *)>
int Dns6(const char *V, const char *Msg)
{
    QN_IN6_ADDR a;
    if (QN_SafeStrGetIp6Addr(V, static_cast<uint32_t>(strlen(V)), &a) == nullptr) {
        CMD_ERR("Invalid %s IPv6: %s.\n", Msg, V);
        return -EINVAL;
    }
    Set(&a);
    return 0;
}

int SnatPortRange(const char *V)
{
    uint64_t lo = 0;
    uint64_t hi = 0;
    const char *p = ReadU64(V, &lo);
    if (p == nullptr || *p != '-' || ReadU64(p + 1, &hi) == nullptr) {
        CMD_ERR("Invalid SNAT port range string: %s\n", V);
        return -EINVAL;
    }
    if (lo > 65535 || hi > 65535 || lo > hi) {
        CMD_ERR("Invalid SNAT port range: %u-%u\n", static_cast<unsigned>(lo > UINT32_MAX ? UINT32_MAX : lo),
                static_cast<unsigned>(hi > UINT32_MAX ? UINT32_MAX : hi));
        return -EINVAL;
    }
    QN_SetSnatPortRange(static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
    return 0;
}

int LoadShareThreshold(const char *V)
{
    uint64_t v = 0;
    if (ReadU64(V, &v) == nullptr) {
        CMD_ERR("Invalid load sharing threshold: %s.\n", V);
        return -EINVAL;
    }
    QN_SetDpIfLoadShareThreshold(v);
    return 0;
}

int NetIoBypass(const char *V)
{
    int32_t N = 0;
    if (!ReadN(V, &N) || N < 0 || N > 2)
        return 0;
    QN_NetIoBypassSet(N == 1 ? 1 : 0);
    QN_NetIoDpBypassSet(N == 2 ? 1 : 0);
    return 0;
}

int CryptoCard(const char *V)
{
    int32_t N = 0;
    if (!ReadN(V, &N) || N < 0)
        return 0;
    if (N >= 2) {
        CMD_ERR("crypt card type exceed (set=%d, max=%x)\n", N, 2);
        return 0;
    }
    g_CryptCard.store(static_cast<uint32_t>(N));
    return 0;
}

int LttRecoverTimeout(const char *V)
{
    int32_t N = 0;
    if (!ReadN(V, &N))
        return 0;
    if (N < 0 || N > 3600) {
        CMD_ERR("ltt recover time type error (set=%d, range[0, %d])\n", N, 3600);
        return 0;
    }
    g_LttRecoverTimeoutJiffies.store(static_cast<uint64_t>(N) * 1000);
    return 0;
}

int LswAgeTimeout(const char *V)
{
    int32_t N = 0;
    if (!ReadN(V, &N) || N < 0)
        return 0;
    return QN_LswSetAgeTimeOutSec(static_cast<uint32_t>(N));
}

// The rows, in matching order. Keys without a colon skip one more character (normally ":").
const Keyword kKeywords[] = {
    U8_TUNABLE("keepalive_interval:", g_ConDefaultKeepaliveInterval),
    U8_TUNABLE("keepalive_timeout:", g_ConDefaultKeepaliveTimeout),
    // The link's pair has a bound of its own: a value outside it is moved into it, with a line.
    NONNEG("link_keepalive_interval:", QN_ConnLinkKeepaliveIntervalSet(static_cast<uint32_t>(N))),
    NONNEG("link_keepalive_timeout:", QN_ConnLinkKeepaliveTimeoutSet(static_cast<uint32_t>(N))),
    NONNEG("pmtu_warning_value:", g_ConnPmtuWarningValue.store(static_cast<uint16_t>(N & 0xFFFF))),
    NONNEG("max_delay_bottom:", g_ConMaxDelayBottom.store(static_cast<uint32_t>(N))),
    NONNEG("df_off_threshold:", g_DFOffThreshold.store(static_cast<uint32_t>(N))),
    NONNEG("orch_connected:", g_OrchConnected.store(static_cast<uint8_t>(Switch(N)))),
    NONNEG("HA_Backup:", QN_SetHABackupState(Switch(N))),
    NONNEG("datapath_report_interval:", QN_SetDpReportTimerInterval(static_cast<uint32_t>(N))),
    NONNEG("datapath_probe_timer_interval:", QN_SetDpProbeTimerInterval(static_cast<uint32_t>(N))),
    NONNEG("datapath_dns_cache_timeout:", QN_SetDpDnsCacheTimeout(static_cast<uint32_t>(N))),
    NONNEG("flow_report_on:", QN_SetFlowReportFeature(Switch(N))),
    NONNEG("flow_report_min_cycle:", QN_SetFlowReportMinInterval(static_cast<uint32_t>(N))),
    NONNEG("flow_report_max_num:", QN_SetFlowReportMaxNumEachInterval(static_cast<uint32_t>(N))),
    {"snat_port_range:", SnatPortRange},
    NONNEG("snat_max_attempt_times:", if (N >= 1 && N <= 255) QN_SetSnatMaxAttemptTimes(static_cast<uint8_t>(N))),
    NONNEG("ipset_timer_interval:", QN_SetIPSetTimerInterval(static_cast<uint32_t>(N))),
    NONNEG("device_auth_on:", QN_SetDpDeviceAuthFeature(Switch(N))),
    NONNEG("device_auth_timeout:", QN_SetDpDeviceAuthTimeOut(static_cast<uint32_t>(N))),
    {"netio_bypass:", NetIoBypass},
    NONNEG("url_audit_on:", QN_SetFlowUrlAuditFeature(Switch(N))),
    NONNEG("domain_audit_on:", QN_SetDomainAuditFeature(Switch(N))),
    NONNEG("nat_audit_on:", QN_SetNatAuditFeature(Switch(N))),
    NONNEG("flow_audit_type:", if (N <= 2) QN_SetFlowAuditType(static_cast<uint32_t>(N))),
    NONNEG("shrink_packet_on:", g_NetIoShrinkPkt.store(static_cast<uint32_t>(N))),
    {"load_share_threshold:", LoadShareThreshold},
    NONNEG("flow_tcp_syn_rtt_threshold:", QN_SetFlowTcpSynRttThreshold(static_cast<uint32_t>(N))),
    NONNEG("nat_alg_on:", QN_SetDpNatAlgFeature(Switch(N))),
    NONNEG("nat_alg_sip_on:", QN_SetDpNatAlgSip(Switch(N))),
    NONNEG("nat_alg_ftp_on:", QN_SetDpNatAlgFtp(Switch(N))),
    NONNEG("nat_alg_h323_on:", QN_SetDpNatAlgH323(Switch(N))),
    NONNEG("dns_match_on:", QN_SetDpDnsMatchFeature(Switch(N))),
    {"qnconn_default_dns1_ip:",
     [](const char *V) { return Dns4<QN_SetQNConnDefaultDns1Ip>(V, "QNConn Default DNS1"); }},
    {"qnconn_default_dns1_ip6:",
     [](const char *V) { return Dns6<QN_SetQNConnDefaultDns1Ip6>(V, "QNConn Default DNS1"); }},
    {"qnconn_default_dns2_ip:",
     [](const char *V) { return Dns4<QN_SetQNConnDefaultDns2Ip>(V, "QNConn Default DNS2"); }},
    {"qnconn_default_dns2_ip6:",
     [](const char *V) { return Dns6<QN_SetQNConnDefaultDns2Ip6>(V, "QNConn Default DNS2"); }},
    {"wan_default_dns1_ip:", [](const char *V) { return Dns4<QN_SetWanDefaultDns1Ip>(V, "WAN Default DNS1"); }},
    {"wan_default_dns1_ip6:", [](const char *V) { return Dns6<QN_SetWanDefaultDns1Ip6>(V, "WAN Default DNS1"); }},
    {"wan_default_dns2_ip:", [](const char *V) { return Dns4<QN_SetWanDefaultDns2Ip>(V, "WAN Default DNS2"); }},
    {"wan_default_dns2_ip6:", [](const char *V) { return Dns6<QN_SetWanDefaultDns2Ip6>(V, "WAN Default DNS2"); }},
    NONNEG("lttv1_port:", g_TransConnPort.store(static_cast<uint16_t>(N & 0xFFFF))),
    NONNEG("cpe_id:", g_HostId.store(static_cast<uint32_t>(N) % 65536U)),
    {"crypto_card:", CryptoCard},
    NONNEG("min_sys_mem:", g_MinSysMemGuaranteeKB.store(static_cast<uint32_t>(N))),
    NONNEG("probe_timeout:", if (N <= 120) g_ConDefaultProbeTimeout.store(static_cast<uint8_t>(N))),
    {"ltt_recover_timeout:", LttRecoverTimeout},
    NONNEG("malf_pcap_enable:", if (N > 0) QN_PcapStart(0); else QN_PcapStop(0)),
    NONNEG("packet_debug_level:", QN_NetIoPktDebugLevelSet(static_cast<uint32_t>(N))),
    NONNEG("debug_filter_proto:", QN_NetIoDebugFilterProtoSet(static_cast<uint32_t>(N))),
    NONNEG("lan_trust_ip:", QN_LanTrustIpQuerySet(static_cast<int>(Switch(N)))),
    {"lsw_entry_age_timeout", LswAgeTimeout},
    NONNEG("timer_duration_threshold", QN_TimerLongDurationThreshSet(static_cast<uint32_t>(N))),
    BOUNDED("WorkQueueSchedDelayMS", 0, 1000, "WorkQueueSchedDelayMS should be [1-1000]\n",
            (QN_WorkQueueSchedDelaySet(static_cast<uint16_t>(N)), 1)),
    BOUNDED("dp_loop_limit", 1, 2048, "dp_loop_limit should be [1-2048]\n",
            QN_WorkerDpLoopLimitSet(static_cast<uint16_t>(N))),
    BOUNDED("engine_loop_limit", 1, 2048, "engine_loop_limit should be [1-2048]\n",
            QN_WorkerEngineLoopLimitSet(static_cast<uint16_t>(N))),
    BOUNDED("txq_loop_limit", 1, 2048, "txq_loop_limit should be [1-2048]\n",
            QN_WorkerTxqLoopLimitSet(static_cast<uint16_t>(N))),
    BOUNDED("total_loop_limit", 1, 4096, "total_loop_limit should be [1-4096]\n",
            QN_ProcessorTotalLoopLimitSet(static_cast<uint16_t>(N))),
    BOUNDED("processor_sched_delayus", 0, 65534, "processor_sched_delayus should be [1-65535]\n",
            (QN_ProcessorSchedDelayUSSet(static_cast<uint16_t>(N)), 1)),
    // 0 passes here and the setter keeps the old value.
    BOUNDED("cool_down_trig_ms", 0, 999, "cool_down_trig_ms should be [1-1000]\n",
            (QN_ProcessorCoolDownTrigMSSet(static_cast<uint16_t>(N)), 1)),
    NONNEG("flow_revalidate_interval", QN_SetFlowRevalidateInterval(static_cast<uint32_t>(N))),
    NONNEG("drop_dns_packet_type4a_on:", QN_SetDropDnsPacketType4A(Switch(N))),
    NONNEG("policy_stats_real_send_count_on:", QN_RuleSetPolicyStatsRealSendCountEnable(Switch(N) != 0)),
    NONNEG("ipset_domain_max_num:", QN_IPSetEntryExtDomainMaxNumSet(N)),
    NONNEG("ipset_hold_hard_timeout:", QN_SetIPSetHoldHardTimeout(static_cast<uint32_t>(N))),
};

} // namespace

int QN_ConnCmdCmdUpd(const char *CmdStr)
{
    if (CmdStr == nullptr) {
        CMD_ERR("Unknown arguments\n");
        return -EINVAL;
    }
    for (const Keyword &k : kKeywords) {
        const size_t n = strlen(k.Name);
        if (strncmp(CmdStr, k.Name, n) != 0)
            continue;
        const char *v = CmdStr + n;
        // The keys written without a colon skip the separator, whatever it is.
        if (k.Name[n - 1] != ':' && *v != '\0')
            v++;
        return k.Apply(v);
    }
    CMD_ERR("Unknown arguments\n");
    return -EINVAL;
}

int QN_DpGlobalConfToStr_NL(char *Buf, int32_t Size)
{
    if (Buf == nullptr || Size <= 0)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    QN_TEXT_END end = QN_TextEnd(Buf, static_cast<size_t>(Size));
    char *p = Buf;
    *p = '\0';
    uint16_t snatLo = 0;
    uint16_t snatHi = 0;
    QN_GetSnatPortRange(&snatLo, &snatHi);
    p = QN_SEPrintf(p, end, "LoadTime: %lu\n", static_cast<unsigned long>(g_LoadTs.load()));
    p = QN_SEPrintf(p, end, "version: %s\n", "3.1.0-1");
    p = QN_SEPrintf(p, end, "netid: %d\n", QN_ConnNetIdGet());
    p = QN_SEPrintf(p, end, "orch_connected: %d\n", g_OrchConnected.load());
    p = QN_SEPrintf(p, end, "HA_Backup: %d\n", static_cast<int>(QN_IsHABackup()));
    p = QN_SEPrintf(p, end, "LowMemMode(RO): %d\n", static_cast<int>(__atomic_load_n(&g_LowMemMode, __ATOMIC_RELAXED)));
    p = QN_SEPrintf(p, end, "LttMaxNumPerEngine(RO): %u\n", __atomic_load_n(&g_LttMaxNum, __ATOMIC_RELAXED));
    p = QN_SEPrintf(p, end, "probe_timeout(default): %d\n", g_ConDefaultProbeTimeout.load());
    p = QN_SEPrintf(p, end, "keepalive_interval(default): %d\n", g_ConDefaultKeepaliveInterval.load());
    p = QN_SEPrintf(p, end, "keepalive_timeout(default): %d\n", g_ConDefaultKeepaliveTimeout.load());
    p = QN_SEPrintf(p, end, "link_keepalive_interval: %d\n", g_ConLinkKeepaliveInterval.load());
    p = QN_SEPrintf(p, end, "link_keepalive_timeout: %d\n", g_ConLinkKeepaliveTimeout.load());
    p = QN_SEPrintf(p, end, "max_delay_bottom: %d\n", static_cast<int>(g_ConMaxDelayBottom.load()));
    p = QN_SEPrintf(p, end, "df_off_threshold: %d\n", static_cast<int>(g_DFOffThreshold.load()));
    p = QN_SEPrintf(p, end, "pmtu_warning_value: %u\n", g_ConnPmtuWarningValue.load());
    p = QN_SEPrintf(p, end, "cpe_id/pop_id: %u\n", g_HostId.load());
    p = QN_SEPrintf(p, end, "lttv1_port: %u\n", g_TransConnPort.load());
    p = QN_SEPrintf(p, end, "netio_bypass: %u\n", QN_NetIoIsBypass() ? 1U : (QN_NetIoIsDpBypass() ? 2U : 0U));
    p = QN_SEPrintf(p, end, "url_audit_on: %d\n", static_cast<int>(QN_GetFlowUrlAuditFeature()));
    p = QN_SEPrintf(p, end, "domain_audit_on: %u\n", QN_GetDomainAuditFeature());
    p = QN_SEPrintf(p, end, "nat_audit_on: %u\n", QN_GetNatAuditFeature());
    p = QN_SEPrintf(p, end, "flow_audit_type: %u\n", QN_GetFlowAuditType());
    p = QN_SEPrintf(p, end, "shrink_packet_on: %d\n", static_cast<int>(g_NetIoShrinkPkt.load()));
    p = QN_SEPrintf(p, end, "load_share_threshold: %lu\n", static_cast<unsigned long>(QN_GetDpIfLoadShareThreshold()));
    p = QN_SEPrintf(p, end, "datapath_report_interval: %u\n", QN_GetDpReportTimerInterval());
    p = QN_SEPrintf(p, end, "datapath_probe_timer_interval: %u\n", QN_GetDpProbeTimerInterval());
    p = QN_SEPrintf(p, end, "datapath_dns_cache_timeout: %u\n", QN_GetDpDnsCacheTimeout());
    p = QN_SEPrintf(p, end, "flow_report_on: %u\n", QN_GetFlowReportFeature());
    p = QN_SEPrintf(p, end, "flow_report_min_cycle: %u\n", QN_GetFlowReportMinInterval());
    p = QN_SEPrintf(p, end, "flow_report_max_num: %u\n", QN_GetFlowReportMaxNumEachInterval());
    p = QN_SEPrintf(p, end, "flow_tcp_syn_rtt_threshold: %u\n", QN_GetFlowTcpSynRttThreshold());
    p = QN_SEPrintf(p, end, "snat_port_range: %u-%u\n", snatLo, snatHi);
    p = QN_SEPrintf(p, end, "snat_max_attempt_times: %u\n", QN_GetSnatMaxAttemptTimes() & 0xFFU);
    p = QN_SEPrintf(p, end, "ipset_timer_interval: %u\n", QN_GetIPSetTimerInterval());
    p = QN_SEPrintf(p, end, "ipset_domain_max_num: %u\n", QN_IPSetEntryExtDomainMaxNumGet() & 0xFFU);
    p = QN_SEPrintf(p, end, "ipset_hold_hard_timeout: %u\n", QN_GetIPSetHoldHardTimeout());
    p = QN_SEPrintf(p, end, "device_auth_on: %u\n", QN_GetDpDeviceAuthFeature());
    p = QN_SEPrintf(p, end, "device_auth_timeout: %u\n", QN_GetDpDeviceAuthTimeOut());
    p = QN_SEPrintf(p, end, "nat_alg_on: %d\n", static_cast<int>(QN_GetDpNatAlgFeature()));
    p = QN_SEPrintf(p, end, "nat_alg_sip_on: %d\n", static_cast<int>(QN_GetDpNatAlgSip()));
    p = QN_SEPrintf(p, end, "nat_alg_ftp_on: %d\n", static_cast<int>(QN_GetDpNatAlgFtp()));
    p = QN_SEPrintf(p, end, "nat_alg_h323_on: %d\n", static_cast<int>(QN_GetDpNatAlgH323()));
    p = QN_SEPrintf(p, end, "dns_match_on: %d\n", static_cast<int>(QN_GetDpDnsMatchFeature()));
    const struct {
        const char *Fmt;
        QN_BE32 Ip;
    } v4[] = {
        {"qnconn_default_dns1_ip: %u.%u.%u.%u\n", QN_GetQNConnDefaultDns1Ip()},
        {"qnconn_default_dns2_ip: %u.%u.%u.%u\n", QN_GetQNConnDefaultDns2Ip()},
        {"wan_default_dns1_ip: %u.%u.%u.%u\n", QN_GetWanDefaultDns1Ip()},
        {"wan_default_dns2_ip: %u.%u.%u.%u\n", QN_GetWanDefaultDns2Ip()},
    };
    for (const auto &d : v4) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&d.Ip);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        p = QN_SEPrintf(p, end, d.Fmt, b[0], b[1], b[2], b[3]);
#pragma GCC diagnostic pop
    }
    void (*const get6[])(QN_IN6_ADDR *) = {QN_GetQNConnDefaultDns1Ip6, QN_GetQNConnDefaultDns2Ip6,
                                           QN_GetWanDefaultDns1Ip6, QN_GetWanDefaultDns2Ip6};
    const char *const names6[] = {"qnconn_default_dns1_ip6", "qnconn_default_dns2_ip6", "wan_default_dns1_ip6",
                                  "wan_default_dns2_ip6"};
    for (int i = 0; i < 4; i++) {
        QN_IN6_ADDR a;
        memset(&a, 0, sizeof(a));
        get6[i](&a);
        char text[QN_IP6_ADDR_STR_LEN];
        QN_SafeStrFormatIp6Addr(text, sizeof(text), &a);
        p = QN_SEPrintf(p, end, "%s: %s\n", names6[i], text);
    }
    p = QN_SEPrintf(p, end, "crypto_card: %u\n", g_CryptCard.load());
    p = QN_SEPrintf(p, end, "min_sys_mem: %u (KB)\n", g_MinSysMemGuaranteeKB.load());
    p = QN_SEPrintf(p, end, "ltt_recover_timeout: %u (s)\n",
                    static_cast<unsigned>(g_LttRecoverTimeoutJiffies.load() / 1000U));
    p = QN_SEPrintf(p, end, "packet_debug_level: %u\n", QN_NetIoPktDebugLevelGet());
    p = QN_SEPrintf(p, end, "debug_filter_proto: %u\n", QN_NetIoDebugFilterProtoGet());
    p = QN_SEPrintf(p, end, "malf_pcap_enable: %u\n", static_cast<unsigned>(QN_IsMalformedPcapEnable()));
    p = QN_SEPrintf(p, end, "lan_trust_ip: %d\n", static_cast<int>(QN_LanTrustIpQueryIsEnabled()));
    p = QN_SEPrintf(p, end, "lsw_entry_age_timeout: %u (s)\n", QN_LswGetAgeTimeOutSec());
    p = QN_SEPrintf(p, end, "timer_duration_threshold: %u (s)\n", QN_TimerLongDurationThreshGet());
    p = QN_SEPrintf(p, end, "WorkQueueSchedDelayMS: %u (s)\n", QN_WorkQueueSchedDelayGet());
    p = QN_SEPrintf(p, end, "dp_loop_limit: %u \n", QN_WorkerDpLoopLimitGet());
    p = QN_SEPrintf(p, end, "engine_loop_limit: %u \n", QN_WorkerEngineLoopLimitGet());
    p = QN_SEPrintf(p, end, "txq_loop_limit: %u \n", QN_WorkerTxqLoopLimitGet());
    p = QN_SEPrintf(p, end, "total_loop_limit: %u \n", QN_ProcessorTotalLoopLimitGet());
    p = QN_SEPrintf(p, end, "processor_sched_delayus: %u \n", QN_ProcessorSchedDelayUSGet());
    p = QN_SEPrintf(p, end, "cool_down_time_ms(ro): %u \n", QN_ProcessorCoolDownTimeMSGet());
    p = QN_SEPrintf(p, end, "cool_down_trig_ms: %u \n", QN_ProcessorCoolDownTrigMSGet());
    p = QN_SEPrintf(p, end, "flow_revalidate_interval: %u (s)\n", QN_GetFlowRevalidateInterval());
    if (QN_NetIoPlatformIsPop())
        p = QN_SEPrintf(p, end, "drop_dns_packet_type4a_on: %u\n", QN_GetDropDnsPacketType4A());
    p = QN_SEPrintf(p, end, "Per100MsTimerCpuConsumeMsPer10S: %u (cpu%d)\n",
                    static_cast<unsigned>(g_Per100MsTimerCpuConsumeMsPer10S.load()),
                    static_cast<int>(g_Per100MsTimerCpuId.load()));
    p = QN_SEPrintf(p, end, "policy_stats_real_send_count_on: %u\n",
                    QN_RuleGetPolicyStatsRealSendCountEnable() ? 1U : 0U);
    p = QN_SEPrintf(p, end, "NetIoEnableVpn: %u\n", __atomic_load_n(&g_NetIoEnableVpnFlag, __ATOMIC_RELAXED));
    p = QN_SEPrintf(p, end, "GtpUPort: %u\n", g_GtpUPort.load());
    p = QN_SEPrintf(p, end, "IsMatchInner5Tuple: %u\n", __atomic_load_n(&g_IsMatchInner5Tuple, __ATOMIC_RELAXED));
    p = QN_SEPrintf(p, end, "  \n");
    return end.Cut ? QN_ERR_QNCONN_CONVERT_TO_STR_FAILED : 0;
}
