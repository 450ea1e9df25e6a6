#include "qnconn/qn_global_args.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/pipeline/qn_dp_probe.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"

namespace {

std::atomic<uint32_t> g_HABackup{0};
bool s_DpIfImcConfInitOk = false;

// The record's 16-byte value as an address (the record's own alignment is not the address's).
const QN_IN6_ADDR *Ip6Of(const QN_GLOBAL_ARG *Arg)
{
    static thread_local QN_IN6_ADDR a;
    memcpy(&a, Arg->Ipv6, sizeof(a));
    return &a;
}

uint32_t Bool(const QN_GLOBAL_ARG *Arg)
{
    return Arg->Value != 0 ? 1 : 0;
}

// Stores Arg's Value into a tunable no wider than Max; a larger value changes nothing.
template <typename T>
int StoreBounded(std::atomic<T> &Tunable, const QN_GLOBAL_ARG *Arg, uint32_t Max)
{
    if (Arg->Value > Max)
        return -EINVAL;
    Tunable.store(static_cast<T>(Arg->Value), std::memory_order_relaxed);
    return 0;
}

} // namespace

uint32_t QN_IsHABackup(void)
{
    return g_HABackup.load(std::memory_order_relaxed);
}

void QN_SetHABackupState(uint32_t State)
{
    g_HABackup.store(State, std::memory_order_relaxed);
}

void QN_SetNatAuditFeature(uint32_t On)
{
    (void)On;
}

int QN_ConfGlobalArgs(const QN_GLOBAL_ARG *Arg)
{
    if (Arg == nullptr)
        return -EINVAL;
    uint32_t v = Arg->Value;
    switch (Arg->Type) {
    case QN_CONF_GLOBAL_ARGS_U8_NETID:
        if (v > 255)
            return -EINVAL;
        QN_ConnNetIdSet(static_cast<uint8_t>(v));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U16_LTTV1_PORT:
        return StoreBounded(g_TransConnPort, Arg, 65535);
    case QN_CONF_GLOBAL_ARGS_U8_KALIVE_INTERVAL:
        return StoreBounded(g_ConDefaultKeepaliveInterval, Arg, 255);
    case QN_CONF_GLOBAL_ARGS_U8_KALIVE_TIMEOUT:
        return StoreBounded(g_ConDefaultKeepaliveTimeout, Arg, 255);
    case QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_INTERVAL:
        if (v > 255)
            return -EINVAL;
        QN_ConnLinkKeepaliveIntervalSet(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_TIMEOUT:
        if (v > 255)
            return -EINVAL;
        QN_ConnLinkKeepaliveTimeoutSet(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_NAX_DELAY_BOTTOM:
        g_ConMaxDelayBottom.store(v, std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_DF_OFF_THRESHOLD:
        g_DFOffThreshold.store(v, std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_URL_AUDIT:
        QN_SetFlowUrlAuditFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_DP_REPORT_INTERVAL:
        QN_SetDpReportTimerInterval(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_FLOW_REPORT:
        QN_SetFlowReportFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_FLOW_REPORT_MIN_CYCLE:
        QN_SetFlowReportMinInterval(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_FLOW_REPORT_MAX_NUM:
        QN_SetFlowReportMaxNumEachInterval(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U16RANGE_SNAT_PORT:
        QN_SetSnatPortRange(Arg->ValueRange.Min, Arg->ValueRange.Max);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U8_SNAT_MAX_ATTEMPT_TIMES:
        if (v > 255)
            return -EINVAL;
        QN_SetSnatMaxAttemptTimes(static_cast<uint8_t>(v));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG:
        QN_SetDpNatAlgFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_SIP:
        QN_SetDpNatAlgSip(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_FTP:
        QN_SetDpNatAlgFtp(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_H323:
        QN_SetDpNatAlgH323(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_DNS_MATCH:
        QN_SetDpDnsMatchFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BE32_QNCONN_DEFAULT_DNS1:
        QN_SetQNConnDefaultDns1Ip(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BE32_QNCONN_DEFAULT_DNS2:
        QN_SetQNConnDefaultDns2Ip(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BE32_WAN_DEFAULT_DNS1:
        QN_SetWanDefaultDns1Ip(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BE32_WAN_DEFAULT_DNS2:
        QN_SetWanDefaultDns2Ip(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_SHRINK_PACKET:
        g_NetIoShrinkPkt.store(Bool(Arg), std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U64_LOAD_SHARE_THRESHOLD:
        QN_SetDpIfLoadShareThreshold(Arg->Value64);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U16_PMTU_WARNING_VALUE:
        return StoreBounded(g_ConnPmtuWarningValue, Arg, 65535);
    case QN_CONF_GLOBAL_ARGS_BOOL_DOMAIN_AUDIT:
        QN_SetDomainAuditFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_ORCH_CONNECTED:
        g_OrchConnected.store(static_cast<uint8_t>(Bool(Arg)), std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_HA_BACKUP:
        QN_SetHABackupState(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_CPE_ID:
        g_HostId.store(v, std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_NAT_AUDIT:
        QN_SetNatAuditFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_ARR16_QNCONN_DEFAULT_DNS1_IPV6:
        QN_SetQNConnDefaultDns1Ip6(Ip6Of(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_ARR16_QNCONN_DEFAULT_DNS2_IPV6:
        QN_SetQNConnDefaultDns2Ip6(Ip6Of(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_ARR16_WAN_DEFAULT_DNS1_IPV6:
        QN_SetWanDefaultDns1Ip6(Ip6Of(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_ARR16_WAN_DEFAULT_DNS2_IPV6:
        QN_SetWanDefaultDns2Ip6(Ip6Of(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_SHAPING_INTERVAL:
    case QN_CONF_GLOBAL_ARGS_U32_LOW_FLOW_NUMBER:
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_IPSET_TIMER_INTERVAL:
        QN_SetIPSetTimerInterval(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_DEVICE_AUTH:
        QN_SetDpDeviceAuthFeature(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_DEVICE_AUTH_TIMEOUT:
        QN_SetDpDeviceAuthTimeOut(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_NETIO_BYPASS:
        QN_NetIoBypassSet(Bool(Arg));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U16_NETIO_MTU_RESERVE_SPACE_OBSOLETE:
        QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO,
                     "obsolete parameter GLOBAL_ARGS_U16_NETIO_MTU_RESERVE_SPACE type=%d, ignore it\n", Arg->Type);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_CRYPTO_CARD:
        g_CryptCard.store(v, std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_MIN_SYS_MEM_GUARANTEE:
        g_MinSysMemGuaranteeKB.store(v, std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U8_PROBE_TIMEOUT:
        // Larger values are ignored, and still answered 0.
        if (v <= 120)
            g_ConDefaultProbeTimeout.store(static_cast<uint8_t>(v), std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_LAN_TRUST_VALIDATION:
        QN_LanTrustIpQuerySet(static_cast<int>(Bool(Arg)));
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_LTT_MAX_NUM:
        __atomic_store_n(&g_LttMaxNum, v, __ATOMIC_RELAXED);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_LTT_RECOVER_TIMEOUT:
        g_LttRecoverTimeoutJiffies.store(static_cast<uint64_t>(v) * 1000, std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_PACKET_DEBUG_LEVEL:
        QN_NetIoPktDebugLevelSet(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_MALF_PCAP:
        if (v != 0)
            QN_PcapStart(0);
        else
            QN_PcapStop(0);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_LSW_AGE_TIMEOUT:
        return QN_LswSetAgeTimeOutSec(v);
    case QN_CONF_GLOBAL_ARGS_U32_FLOW_TCP_SYN_RTT_THRESHOLD:
        QN_SetFlowTcpSynRttThreshold(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_DP_PROBE_TIMER_INTERVAL:
        QN_SetDpProbeTimerInterval(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U16_FLOW_AUDIT_MODE:
        if (v > 3)
            return -EINVAL;
        QN_SetFlowAuditType(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U32_FLOW_REVALIDATE_INTERVAL:
        QN_SetFlowRevalidateInterval(v);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_POLICY_STATS_REAL_SEND_COUNT_ON:
        QN_RuleSetPolicyStatsRealSendCountEnable(Bool(Arg) != 0);
        return 0;
    case QN_CONF_GLOBAL_ARGS_U16_GTP_U_PORT:
        g_GtpUPort.store(static_cast<uint16_t>(v & 0xffff), std::memory_order_relaxed);
        return 0;
    case QN_CONF_GLOBAL_ARGS_BOOL_MATCH_INNER_5TUPLE:
        // The switch keeps the value's low byte; like every other switch it is on when that is
        // non-zero, for the key parser and the tunnel tuple alike.
        __atomic_store_n(&g_IsMatchInner5Tuple, v & 0xff, __ATOMIC_RELAXED);
        return 0;
    default:
        // The audits this datapath does not make, the obsolete IKE and memory modes, and
        // anything beyond the table.
        QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Unknown global argument %u\n",
                     static_cast<uint32_t>(Arg->Type));
        return -EINVAL;
    }
}

int _QN_DpIfImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    if (hdr->OpType != QN_CONF_DP_IF_OP_TYPE_GET_STATUS) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid dp if operation from Imc: %u.\n",
                  static_cast<uint32_t>(hdr->OpType));
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    size_t have = Msg->Pos > QN_IMC_HDR_LEN ? Msg->Pos - QN_IMC_HDR_LEN : 0;
    size_t len = hdr->PayloadBytes < have ? static_cast<size_t>(hdr->PayloadBytes) : have;
    if (len < sizeof(QN_CONF_DP_IF_KEY)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "The length of payload is less than QN_CONF_DP_IF_KEY: %u, %u.\n", static_cast<uint32_t>(len),
                  static_cast<uint32_t>(sizeof(QN_CONF_DP_IF_KEY)));
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    QN_CONF_DP_IF_KEY key;
    memcpy(&key, reinterpret_cast<const uint8_t *>(Msg->FlexBuf) + QN_IMC_HDR_LEN, sizeof(key));
    uint8_t status = static_cast<uint8_t>(QN_GetDpIfStatus(key.VpnId, key.DpIfType, key.DpIfId));
    QN_ImcReplyInitHdr(Msg, 0);
    if (QN_ImcSafeSetReplyPayload(Msg, &status, sizeof(status)) != 0) {
        QN_ImcReplyInitHdr(Msg, -ENOMEM);
        return -ENOMEM;
    }
    return 0;
}

int QN_DpIfImcConfInit(void)
{
    int ret = QN_ImcConfRegister(QN_IMC_MOD_DP_IF, _QN_DpIfImcConfFunc);
    s_DpIfImcConfInitOk = ret == 0;
    return ret;
}

void QN_DpIfImcConfExit(void)
{
    if (s_DpIfImcConfInitOk)
        QN_ImcConfUnregister(QN_IMC_MOD_DP_IF);
    s_DpIfImcConfInitOk = false;
}
