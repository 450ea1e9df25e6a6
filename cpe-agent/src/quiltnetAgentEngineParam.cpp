#include "cpe-agent/src/quiltnetAgentEngineParam.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <json-c/json.h>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/quiltnetEngineParamConfAndStrTrans.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/json_safe_get.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Built-in rows; the working tables start as copies of these.
const QN_ENGINE_SINGLE_PARAM kSingleDefaults[QN_ENGINE_SINGLE_PARAM_NUM] = {
    {"conservMode", FALSE, 19, 0, QN_ENGINE_PARAM_CONSERV_MODE},
    {"dataCompEnable", FALSE, 4, 0, QN_ENGINE_PARAM_DATA_COMP_ENABLE},
    {"engSysEnable", FALSE, 20, 1, QN_ENGINE_PARAM_ENG_SYS_ENABLE},
    {"hostFairEnable", FALSE, 11, 0, QN_ENGINE_PARAM_UNUSED},
    {"hostFairTcpAccSessNum", FALSE, 9, 2000, QN_ENGINE_PARAM_UNUSED},
    {"hostFairTcpActSessNum", FALSE, 16, 5000, QN_ENGINE_PARAM_UNUSED},
    {"hostFairUdpSessNum", FALSE, 14, 5000, QN_ENGINE_PARAM_UNUSED},
    {"maxTxEnable", FALSE, 18, 0, QN_ENGINE_PARAM_MAX_TX_ENABLE},
    {"pcapEnable", FALSE, 10, 0, QN_ENGINE_PARAM_PCAP_ENABLE},
    {"shaperEnable", FALSE, 6, 1, QN_ENGINE_PARAM_SHAPER_ENABLE},
    {"tcpAccEnable", FALSE, 3, 1, QN_ENGINE_PARAM_TCP_ACC_ENABLE},
    {"trackRandomLoss", FALSE, 17, 1, QN_ENGINE_PARAM_TRACK_RANDOM_LOSS},
    {"displayLevel", FALSE, 25, 10, QN_ENGINE_PARAM_DISPLAY_LEVEL},
    {"udpBurst", FALSE, 32, 16000, QN_ENGINE_PARAM_UDP_BURST},
    {"pcapFilterProto", FALSE, 36, 0, QN_ENGINE_PARAM_PCAP_FILTER_PROTO},
    {"pcapFilterSplit", FALSE, 37, 0, QN_ENGINE_PARAM_PCAP_FILTER_SPLIT},
    {"pcapFileSize", FALSE, 38, 104857600, QN_ENGINE_PARAM_PCAP_FILE_SIZE},
    {"pcapPktLen", FALSE, 39, 256, QN_ENGINE_PARAM_PCAP_PKTLEN},
    {"pcapFileNum", FALSE, 40, 2, QN_ENGINE_PARAM_PCAP_FILE_NUM},
    {"reservePage", FALSE, 41, 0, QN_ENGINE_PARAM_RESERVE_PAGE},
    {"initialCwndLan", FALSE, 42, 16384, QN_ENGINE_PARAM_INITIAL_CWND_LAN},
    {"initialCwndWan", FALSE, 43, 44, QN_ENGINE_PARAM_INITIAL_CWND_WAN},
    {"maxCwndLan", FALSE, 44, 65536, QN_ENGINE_PARAM_MAX_CWND_LAN},
    {"maxCwndWan", FALSE, 45, 83388608, QN_ENGINE_PARAM_MAX_CWND_WAN},
    {"maxAdvWinLan", FALSE, 46, 60, QN_ENGINE_PARAM_MAX_ADV_WIN_LAN},
    {"maxAdvWinWan", FALSE, 47, 0, QN_ENGINE_PARAM_MAX_ADV_WIN_WAN},
    {"halfCwndMinSRtt", FALSE, 48, 500, QN_ENGINE_PARAM_HALF_CWND_MIN_SRTT},
    {"halfCwndLossRateShift", FALSE, 49, 3, QN_ENGINE_PARAM_HALF_CWND_LOSS_RATE_SHIFT},
    {"halfCwndLowLimit", FALSE, 50, 0, QN_ENGINE_PARAM_HALF_CWND_LOW_LIMIT},
    {"srttThresh", FALSE, 51, 0, QN_ENGINE_PARAM_SRTT_THRESH},
    {"maxTxMinSsThresh", FALSE, 52, 1048576, QN_ENGINE_PARAM_MAX_TX_MIN_SS_THRESH},
    {"maxTxMinAdvWinWan", FALSE, 53, 1048576, QN_ENGINE_PARAM_MAX_TX_MIN_ADV_WIN_WAN},
    {"maxTxEffectiveMS", FALSE, 54, 0, QN_ENGINE_PARAM_MAX_TX_EFFECTIVE_MS},
    {"flowShortTimeout", FALSE, 56, 30000, QN_ENGINE_PARAM_FLOW_SHORT_TIMEOUT},
    {"maxAccFlowTxKbps", FALSE, 60, 0, QN_ENGINE_PARAM_MAX_ACC_FLOW_TX_KBPS},
    {"MaxReasL4Size", FALSE, 61, 3940, QN_ENGINE_PARAM_MAX_REAS_L4_SIZE},
    {"retranDupAckCnt", FALSE, 62, 0, QN_ENGINE_PARAM_RETRAN_DUP_ACK_CNT},
    {"retranWaitListMS", FALSE, 63, 32, QN_ENGINE_PARAM_RETRAN_WAIT_LIST_MS},
    {"reseqPacketCnt", FALSE, 64, 3, QN_ENGINE_PARAM_RESEQ_PACKET_CNT},
    {"rtoScale", FALSE, 65, 1, QN_ENGINE_PARAM_RTO_SCALE},
    {"tcpFlags", FALSE, 73, 0x182000, QN_ENGINE_PARAM_TCP_FLAGS},
    {"bypassOverFlows", FALSE, 74, 1, QN_ENGINE_PARAM_BYPASS_OVER_FLOWS},
    {"smBurstMS", FALSE, 75, 16, QN_ENGINE_PARAM_SM_BURST_MS},
    {"smBurstMin", FALSE, 76, 16000, QN_ENGINE_PARAM_SM_BURST_MIN},
    {"smBurstTolerance", FALSE, 77, 32768, QN_ENGINE_PARAM_SM_BURST_TOLERANCE},
    {"smMinKbps", FALSE, 78, 512, QN_ENGINE_PARAM_SM_MIN_KBPS},
    {"dbcMinInFlight", FALSE, 79, 0, QN_ENGINE_PARAM_DBC_MIN_IN_FLIGHT},
    {"lttPort", FALSE, 81, 18000, QN_ENGINE_PARAM_LTT_PORT},
    {"lttSipPort", FALSE, 82, 0, QN_ENGINE_PARAM_LTT_SIP_PORT},
    {"lttSynRetries", FALSE, 83, 30, QN_ENGINE_PARAM_LTT_SYN_RETRIES},
    {"lttFailWaitSec", FALSE, 84, 3, QN_ENGINE_PARAM_LTT_FAIL_WAIT_SEC},
    {"lttIdleSec", FALSE, 91, 1200, QN_ENGINE_PARAM_LTT_IDLE_SEC},
    {"shortRttMS", FALSE, 93, 0, QN_ENGINE_PARAM_SHORT_RTT_MS},
    {"synRetranMS", FALSE, 104, 0, QN_ENGINE_PARAM_SYN_RETRAN_MS},
    {"pmtuBhRetrans", FALSE, 94, 255, QN_ENGINE_PARAM_PMTU_BH_RETRANS},
    {"ultraBoostWin", FALSE, 97, 0, QN_ENGINE_PARAM_ULTRA_BOOST_WIN},
    {"shrinkPacket", FALSE, 99, 0, QN_ENGINE_PARAM_SHRINK_PACKET},
    {"rsc", FALSE, 101, 0, QN_ENGINE_PARAM_RSC},
    {"gso", FALSE, 102, 0, QN_ENGINE_PARAM_GSO},
    {"mpoolMaxCache", FALSE, 103, 10485760, QN_ENGINE_PARAM_MPOOL_MAX_CACHE},
    {"lttSynRetryMS", FALSE, 105, 1000, QN_ENGINE_PARAM_LTT_SYN_RETRY_MS},
    {"lttSynPending", FALSE, 106, 16, QN_ENGINE_PARAM_LTT_SYN_PENDING},
    {"MaxQuickAcks", FALSE, 111, 128, QN_ENGINE_PARAM_MAX_QUICK_ACKS},
    {"RecoveryQuickAcks", FALSE, 112, 16, QN_ENGINE_PARAM_RECOVERY_QUICK_ACKS},
    {"DelayedAckMS", FALSE, 113, 0, QN_ENGINE_PARAM_DELAYED_ACK_MS},
    {"LttDelayedAckMS", FALSE, 116, 1, QN_ENGINE_PARAM_LTT_DELAYED_ACK_MS},
    {"DelayedAckWinDivShift", FALSE, 114, 3, QN_ENGINE_PARAM_DELAYED_ACK_WIN_DIV_SHIFT},
    {"DelayedAckIdleMS", FALSE, 115, 5000, QN_ENGINE_PARAM_DELAYED_ACK_IDLE_MS},
    {"PmtuRegrowMS", FALSE, 95, 600000, QN_ENGINE_PARAM_PMTU_REGROW_MS},
    {"LttPmtuRegrowMS", FALSE, 96, 500000, QN_ENGINE_PARAM_LTT_PMTU_REGROW_MS},
    {"subnetAccEnable", FALSE, 5, 0, QN_ENGINE_PARAM_SUBNET_ACC_ENABLE},
    {"tcpOnly", FALSE, 92, 0, QN_ENGINE_PARAM_TCP_ONLY},
    {"rtoMin", FALSE, 67, 300, QN_ENGINE_PARAM_RTO_MIN},
    {"lttMaxFailRetries", FALSE, 108, 100, QN_ENGINE_PARAM_LTT_MAX_FAIL_RETRIES},
    {"lttRtoMin", FALSE, 90, 1000, QN_ENGINE_PARAM_LTT_RTO_MIN},
    {"LttNotifyPmtuIgnMS", FALSE, 117, 3000, QN_ENGINE_PARAM_LTT_NOTIFY_PMTU_IGN_MS},
    {"LttNotifyPmtuIgnCnt", FALSE, 118, 10, QN_ENGINE_PARAM_LTT_NOTIFY_PMTU_IGN_CNT},
};

const QN_ENGINE_MULTI_PARAM kMultiDefaults[QN_ENGINE_MULTI_PARAM_NUM] = {
    {"engine", FALSE, 33, 3, {1000000, 500000, 0}, QN_ENGINE_PARAM_ENGINE},
    {"minSsThresh", FALSE, 55, 2, {8, 24}, QN_ENGINE_PARAM_MIN_SS_THRESH},
    {"rtoLimit", FALSE, 66, 2, {5, 0}, QN_ENGINE_PARAM_RTO_LIMIT},
    {"l2wQLimit", FALSE, 71, 2, {256, 2048}, QN_ENGINE_PARAM_L2W_Q_LIMIT},
    {"w2lQLimit", FALSE, 72, 2, {256, 2048}, QN_ENGINE_PARAM_W2L_Q_LIMIT},
    {"dbcRttThreshMS", FALSE, 80, 2, {400, 1000}, QN_ENGINE_PARAM_DBC_RTT_THRESH_MS},
    {"lttMaxDelayMS", FALSE, 85, 2, {0, 500}, QN_ENGINE_PARAM_LTT_MAX_DELAY_MS},
    {"lttL2WTQLimit", FALSE, 86, 2, {512, 8192}, QN_ENGINE_PARAM_LTT_L2W_TQ_LIMIT},
    {"lttL2WUQLimit", FALSE, 87, 2, {512, 8192}, QN_ENGINE_PARAM_LTT_L2W_UQ_LIMIT},
    {"lttW2LTQLimit", FALSE, 88, 2, {512, 8192}, QN_ENGINE_PARAM_LTT_W2L_TQ_LIMIT},
    {"lttW2LUQLimit", FALSE, 89, 2, {512, 8192}, QN_ENGINE_PARAM_LTT_W2L_UQ_LIMIT},
};

QN_ENGINE_SINGLE_PARAM g_SingleEngineParam[QN_ENGINE_SINGLE_PARAM_NUM];
QN_ENGINE_MULTI_PARAM g_MultiEngineParam[QN_ENGINE_MULTI_PARAM_NUM];
QN_CONF_ENGINE_PCAP_IP_FILTER sg_EngineIpFilter;
BOOL sg_IsEngineIpFilterSet = FALSE;
BOOL sg_SingleParamHasDiffConf[QN_ENGINE_SINGLE_PARAM_NUM];
BOOL sg_MultiParamHasDiffConf[QN_ENGINE_MULTI_PARAM_NUM];
BOOL sg_IpFilterHasDiffConf = FALSE;

// The tables are static data that start from the built-in rows.
struct TablesInit {
    TablesInit() { QN_EngineParamReset(); }
} s_TablesInit;

const char kIpFilters[] = "ipFilters";
constexpr size_t kPathMax = 1024;

// The filter list: the writer's place first, then the older one. Anything but an array counts
// as no list.
json_object *FindIpFilterList(json_object *Root)
{
    static const char *const places[] = {"specialValue", "multiValue"};
    for (const char *place : places) {
        json_object *obj = nullptr, *list = nullptr;
        if (json_object_object_get_ex(Root, place, &obj) && json_object_is_type(obj, json_type_object) &&
            json_object_object_get_ex(obj, kIpFilters, &list))
            return json_object_is_type(list, json_type_array) ? list : nullptr;
    }
    return nullptr;
}

// "%s.bak" of Path in Out (kPathMax): -75 when it does not fit.
QN_ERR_T BackupPath(const char *Path, char *Out)
{
    return QN_SNPrintf(Out, kPathMax, "%s.bak", Path) >= kPathMax ? -EOVERFLOW : 0;
}

// Writes Text through Path.bak and a rename, so a reader never sees half a file.
QN_ERR_T ReplaceFile(const char *Path, const char *Text)
{
    char bak[kPathMax];
    if (BackupPath(Path, bak) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Engine backup file path is overflow\n");
        return -EOVERFLOW;
    }
    QN_ERR_T rc = QN_WriteWithFilePath(bak, Text, strlen(Text));
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write json string to %s failed(%d:%s)", bak, -rc, strerror(-rc));
        return rc;
    }
    if (rename(bak, Path) != 0) {
        const int e = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Rename file %s to %s failed(%d:%s)\n", bak, Path, e, strerror(e));
        return -e;
    }
    return 0;
}

QN_ERR_T _QN_GetSingleIpFilter(json_object *IpFilterItem)
{
    if (IpFilterItem == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null pointer.\n");
        return -EINVAL;
    }
    if (sg_EngineIpFilter.Num >= QN_CONF_ENGINE_PCAP_IP_FILTER_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "The container is full, sg_EngineIpFilter.Num = %u.\n", sg_EngineIpFilter.Num);
        return -EINVAL;
    }
    const uint8_t slot = sg_EngineIpFilter.Num;
    int32_t mask = 0;
    QN_ERR_T rc = QN_JsonSafeGetI32(IpFilterItem, "mask", &mask);
    if (rc != 0 || mask < 0 || mask > 32) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get prefix failed.\n");
        return rc != 0 ? rc : -EINVAL;
    }
    sg_EngineIpFilter.FilterIpMask[slot] = static_cast<uint8_t>(mask);
    char ip[64] = {0};
    rc = QN_JsonSafeGetStr(IpFilterItem, "ip", ip, sizeof(ip));
    if (rc == 0 && ip[0] == '\0')
        rc = -ENOEXEC;
    else if (rc == -EINVAL)
        rc = -ENOEXEC;
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip failed(%d:%s).\n", -rc, strerror(-rc));
        sg_EngineIpFilter.FilterIpMask[slot] = 0;
        return rc;
    }
    uint32_t addr = 0;
    const char *end = QN_SafeStrGetIp4Addr(ip, sizeof(ip), &addr);
    if (end == nullptr || *end != '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip addr from string:%s failed.\n", ip);
        sg_EngineIpFilter.FilterIpMask[slot] = 0;
        sg_EngineIpFilter.FilterIp[slot] = 0;
        return -EINVAL;
    }
    sg_EngineIpFilter.FilterIp[slot] = addr;
    sg_EngineIpFilter.Num++;
    return 0;
}

void LoadSingleValues(json_object *Root, BOOL IsDiff)
{
    json_object *single = nullptr;
    if (!json_object_object_get_ex(Root, "singleValue", &single) || !json_object_is_type(single, json_type_object)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Lack of singleValue field\n");
        return;
    }
    for (size_t i = 0; i < QN_ENGINE_SINGLE_PARAM_NUM; i++) {
        QN_ENGINE_SINGLE_PARAM &row = g_SingleEngineParam[i];
        int32_t value = 0;
        if (QN_JsonSafeGetI32(single, row.ParamName, &value) != 0)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s succeed\n", row.ParamName);
        row.IsSet = TRUE;
        uint32_t v = static_cast<uint32_t>(value);
        if (_QN_SingleValIsOldDefaultParam(row.ParamName, v)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "param %s has new default param %u, using it.(old value: %u)\n",
                         row.ParamName, row.Value, v);
            continue;
        }
        if (strcasecmp(row.ParamName, "tcpFlags") == 0 && (v & QN_ENGINE_TCP_FLAGS_REQUIRED_BIT) == 0) {
            v |= QN_ENGINE_TCP_FLAGS_REQUIRED_BIT;
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "Current tcpFlags is an unsuitable value, so we set a default value 0X%X instead.\n", v);
        }
        row.Value = v;
        if (IsDiff) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Param %s has diff conf!\n", row.ParamName);
            sg_SingleParamHasDiffConf[i] = TRUE;
        }
    }
}

void LoadMultiValues(json_object *Root, BOOL IsDiff)
{
    json_object *multi = nullptr;
    if (!json_object_object_get_ex(Root, "multiValue", &multi) || !json_object_is_type(multi, json_type_object)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Lack of multiValue field\n");
        return;
    }
    for (size_t i = 0; i < QN_ENGINE_MULTI_PARAM_NUM; i++) {
        QN_ENGINE_MULTI_PARAM &row = g_MultiEngineParam[i];
        json_object *arr = nullptr;
        if (!json_object_object_get_ex(multi, row.ParamName, &arr))
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s succeed\n", row.ParamName);
        if (!json_object_is_type(arr, json_type_array)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s is not json array\n", row.ParamName);
            continue;
        }
        const size_t count = json_object_array_length(arr);
        if (count == 0 || count > QN_CONF_ENGINE_MULTI_VALUE_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s (num = %u) is empty or overflow\n", row.ParamName,
                         static_cast<unsigned>(count));
            continue;
        }
        row.Num = static_cast<uint8_t>(count);
        for (size_t p = 0; p < count; p++) {
            json_object *e = json_object_array_get_idx(arr, p);
            if (e == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s array[%u] is empty\n", row.ParamName, static_cast<unsigned>(p));
                continue;
            }
            const uint32_t v = static_cast<uint32_t>(json_object_get_int(e));
            if (v == row.Value[p])
                continue;
            if (_QN_MultiValIsOldDefaultParam(row.ParamName, v, p)) {
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s No.%d param has new default param %u, using it.(old value: %u)\n",
                             row.ParamName, static_cast<int>(p), row.Value[p], v);
                continue;
            }
            row.Value[p] = v;
        }
        row.IsSet = TRUE;
        if (IsDiff) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Param %s has diff conf!\n", row.ParamName);
            sg_MultiParamHasDiffConf[i] = TRUE;
        }
    }
}

void LoadIpFilters(json_object *Root, BOOL IsDiff)
{
    json_object *list = FindIpFilterList(Root);
    if (list == nullptr) {
        sg_IsEngineIpFilterSet = FALSE;
        return;
    }
    const size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; i++) {
        json_object *item = json_object_array_get_idx(list, i);
        if (item == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get ipFilter item object failed.\n");
            continue;
        }
        if (_QN_GetSingleIpFilter(item) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get NO.%d single ipfilter failed!\n", static_cast<int>(i + 1));
            continue;
        }
        sg_IsEngineIpFilterSet = TRUE;
        if (IsDiff) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Param %s has diff conf!\n", kIpFilters);
            sg_IpFilterHasDiffConf = TRUE;
        }
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s successed\n", kIpFilters);
}

// Adds a member, or releases the value: FALSE when the value or the member could not be had.
bool AddMember(json_object *Obj, const char *Key, json_object *Value)
{
    if (Value == nullptr)
        return false;
    if (json_object_object_add(Obj, Key, Value) != 0) {
        json_object_put(Value);
        return false;
    }
    return true;
}

bool AppendItem(json_object *Arr, json_object *Value)
{
    if (Value == nullptr)
        return false;
    if (json_object_array_add(Arr, Value) != 0) {
        json_object_put(Value);
        return false;
    }
    return true;
}

QN_ERR_T _QN_ConfToJsonEngineSingleParam(json_object *EngineConfJson)
{
    json_object *single = json_object_new_object();
    if (!AddMember(EngineConfJson, "singleValue", single)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for single value of engine param failed\n");
        return -ENOMEM;
    }
    for (const QN_ENGINE_SINGLE_PARAM &row : g_SingleEngineParam) {
        if (!row.IsSet)
            continue;
        if (!AddMember(single, row.ParamName, json_object_new_int(static_cast<int32_t>(row.Value)))) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for single engine param failed\n");
            return -ENOMEM;
        }
    }
    return 0;
}

QN_ERR_T _QN_ConfToJsonEngineMultiParam(json_object *EngineConfJson)
{
    json_object *multi = json_object_new_object();
    if (!AddMember(EngineConfJson, "multiValue", multi)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi value of engine param failed\n");
        return -ENOMEM;
    }
    for (const QN_ENGINE_MULTI_PARAM &row : g_MultiEngineParam) {
        if (!row.IsSet)
            continue;
        json_object *arr = json_object_new_array();
        if (!AddMember(multi, row.ParamName, arr)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi value array of engine param failed\n");
            return -ENOMEM;
        }
        for (uint8_t p = 0; p < row.Num && p < QN_CONF_ENGINE_MULTI_VALUE_MAX; p++) {
            if (!AppendItem(arr, json_object_new_int(static_cast<int32_t>(row.Value[p])))) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi engine param one value failed\n");
                return -ENOMEM;
            }
        }
    }
    return 0;
}

QN_ERR_T _QN_ConfToJsonEngineSpecialParam(json_object *EngineConfJson)
{
    if (!sg_IsEngineIpFilterSet)
        return 0;
    json_object *special = json_object_new_object();
    if (!AddMember(EngineConfJson, "specialValue", special)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi value of engine param failed\n");
        return -ENOMEM;
    }
    json_object *list = json_object_new_array();
    if (!AddMember(special, kIpFilters, list)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi value array of engine param failed\n");
        return -ENOMEM;
    }
    for (uint8_t i = 0; i < sg_EngineIpFilter.Num && i < QN_CONF_ENGINE_PCAP_IP_FILTER_MAX; i++) {
        json_object *item = json_object_new_object();
        if (!AppendItem(list, item)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for ipfilter of engine param failed\n");
            return -ENOMEM;
        }
        const uint32_t a = sg_EngineIpFilter.FilterIp[i];
        char ip[64];
        if (QN_SNPrintf(ip, sizeof(ip), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF) >=
            sizeof(ip)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too long string\n");
            return -ENOMEM;
        }
        if (!AddMember(item, "ip", json_object_new_string(ip)) ||
            !AddMember(item, "mask", json_object_new_int(sg_EngineIpFilter.FilterIpMask[i]))) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi engine param one value failed\n");
            return -ENOMEM;
        }
    }
    return 0;
}

// One module-8 SET request of the whole record.
QN_ERR_T SendEngineConf(const QN_CONF_ENGINE &Conf)
{
    return QN_ImcConfSet(QN_IMC_MOD_ENGINE, QN_IMC_ENGINE_OPTYPE_SET, &Conf, sizeof(Conf));
}

// ---- the difference file ----

QN_ERR_T _QN_CreateSingleParamDiff(json_object *DiffSingleJson, json_object *InusingFileJson,
                                   json_object *DefaultFileJson, BOOL *HasDiffParam)
{
    json_object *inuse = nullptr, *def = nullptr;
    if (!json_object_object_get_ex(InusingFileJson, "singleValue", &inuse) ||
        !json_object_is_type(inuse, json_type_object)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Inusing file json lack of singleValue field\n");
        return -EINVAL;
    }
    if (!json_object_object_get_ex(DefaultFileJson, "singleValue", &def) ||
        !json_object_is_type(def, json_type_object)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Default file json lack of singleValue field\n");
        return -EINVAL;
    }
    for (QN_ENGINE_SINGLE_PARAM &row : g_SingleEngineParam) {
        int32_t value = 0;
        if (QN_JsonSafeGetI32(inuse, row.ParamName, &value) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s in inusing conf failed\n", row.ParamName);
            continue;
        }
        row.IsSet = TRUE;
        uint32_t v = static_cast<uint32_t>(value);
        if (_QN_SingleValIsOldDefaultParam(row.ParamName, v)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s has new default value %u, using it.\n", row.ParamName, row.Value);
            continue;
        }
        if (strcasecmp(row.ParamName, "tcpFlags") == 0 && (v & QN_ENGINE_TCP_FLAGS_REQUIRED_BIT) == 0) {
            v |= QN_ENGINE_TCP_FLAGS_REQUIRED_BIT;
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "Current tcpFlags is an unsuitable value, so we set a default value 0X%X instead.\n", v);
        }
        int32_t defValue = 0;
        bool differs;
        if (QN_JsonSafeGetI32(def, row.ParamName, &defValue) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s in default conf failed\n", row.ParamName);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "param %s only exist in inusing conf\n", row.ParamName);
            differs = true;
        } else {
            differs = static_cast<uint32_t>(defValue) != v;
        }
        if (!differs)
            continue;
        if (!AddMember(DiffSingleJson, row.ParamName, json_object_new_int(static_cast<int32_t>(v)))) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for single engine param failed\n");
            return -ENOMEM;
        }
        *HasDiffParam = TRUE;
    }
    return 0;
}

// The Num values of a multi-value array into Out; -22 for anything but an array of Num.
QN_ERR_T ReadMultiArray(json_object *Arr, const QN_ENGINE_MULTI_PARAM &Row, uint32_t *Out)
{
    if (!json_object_is_type(Arr, json_type_array)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not array object!\n");
        return -EINVAL;
    }
    if (json_object_array_length(Arr) != Row.Num) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Array length dismatch!\n");
        return -EINVAL;
    }
    for (size_t p = 0; p < Row.Num; p++) {
        json_object *e = json_object_array_get_idx(Arr, p);
        if (e == nullptr) {
            // The position keeps what the working array held.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s array[%zu] is empty!\n", Row.ParamName, p);
            continue;
        }
        Out[p] = static_cast<uint32_t>(json_object_get_int(e));
    }
    return 0;
}

QN_ERR_T _QN_CreateMultiParamDiff(json_object *DiffMultiJson, json_object *InusingFileJson,
                                  json_object *DefaultFileJson, BOOL *HasDiffParam)
{
    json_object *inuse = nullptr, *def = nullptr;
    if (!json_object_object_get_ex(InusingFileJson, "multiValue", &inuse) ||
        !json_object_is_type(inuse, json_type_object) ||
        !json_object_object_get_ex(DefaultFileJson, "multiValue", &def) ||
        !json_object_is_type(def, json_type_object)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Inusing or default file json lack of multiValue field\n");
        return -EINVAL;
    }
    for (QN_ENGINE_MULTI_PARAM &row : g_MultiEngineParam) {
        json_object *arr = nullptr;
        if (!json_object_object_get_ex(inuse, row.ParamName, &arr)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s in inusing conf failed\n", row.ParamName);
            continue;
        }
        uint32_t inVals[QN_CONF_ENGINE_MULTI_VALUE_MAX] = {0};
        QN_ERR_T rc = ReadMultiArray(arr, row, inVals);
        if (rc != 0)
            return rc;
        row.IsSet = TRUE;
        bool same = true;
        for (size_t p = 0; p < row.Num; p++) {
            if (inVals[p] != row.Value[p] && !_QN_MultiValIsOldDefaultParam(row.ParamName, inVals[p], p))
                same = false;
        }
        if (same) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s has new default value, using it.\n", row.ParamName);
            continue;
        }
        json_object *defArr = nullptr;
        bool differs = false;
        if (!json_object_object_get_ex(def, row.ParamName, &defArr)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "get %s in default conf failed\n", row.ParamName);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "param %s only exist in inusing conf\n", row.ParamName);
            differs = true;
        } else {
            uint32_t defVals[QN_CONF_ENGINE_MULTI_VALUE_MAX] = {0};
            rc = ReadMultiArray(defArr, row, defVals);
            if (rc != 0)
                return rc;
            for (size_t p = 0; p < row.Num; p++)
                differs = differs || defVals[p] != inVals[p];
        }
        if (!differs)
            continue;
        json_object *out = json_object_new_array();
        if (!AddMember(DiffMultiJson, row.ParamName, out)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
            return -ENOMEM;
        }
        for (size_t p = 0; p < row.Num; p++) {
            if (!AppendItem(out, json_object_new_int(static_cast<int32_t>(inVals[p])))) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
                return -ENOMEM;
            }
        }
        *HasDiffParam = TRUE;
    }
    return 0;
}

QN_ERR_T _QN_CreateEngineConfDiffWithJson(json_object *FileJson)
{
    const char *text = QN_JsonSafeGetStrExt(FileJson, JSON_C_TO_STRING_PRETTY);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans json object to json string failed\n");
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "engine.conf.diff : %s\n", text);
    return ReplaceFile(QN_AgentPathEngineConfDiff(), text);
}

// Copies one row into the store through its engine converter, when one is installed.
QN_ERR_T StoreEngineRow(char *(*ToStr)(const QN_ENGINE_PARAM_CONF *), const char *Name, uint8_t Type, uint8_t Num,
                        const uint32_t *Values, bool *Stop)
{
    QN_ENGINE_PARAM_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (QN_SafeStrCopy(conf.ParamName, sizeof(conf.ParamName), Name) >= sizeof(conf.ParamName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too long string!\n");
        *Stop = true;
        return -ENOBUFS;
    }
    conf.Num = Num;
    conf.Type = Type;
    memcpy(conf.Value, Values, Num * sizeof(uint32_t));
    char *text = ToStr(&conf);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get value format str failed.\n");
        *Stop = true;
        return 0;
    }
    QN_ERR_T rc = QN_SqliteEngineConfOp(Type, text, QN_SQL_CONF_OP_ADD);
    QN_AgentEngineJsonStrFree(text);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SqliteEngineConfOp failed(%d:%s).\n", -rc, strerror(-rc));
        *Stop = true;
    }
    return rc;
}

QN_ERR_T _QN_ModifyEngineDbConf(void)
{
    QN_DATA_CONTENT_TRANS_OP *ops = QN_GetDbDataTransOp();
    if (ops == nullptr || ops->EngineConfToStr == nullptr)
        return 0;
    QN_ERR_T rc = 0;
    bool stop = false;
    for (const QN_ENGINE_SINGLE_PARAM &row : g_SingleEngineParam) {
        if (!row.IsSet)
            continue;
        QN_ERR_T r = StoreEngineRow(ops->EngineConfToStr, row.ParamName, row.Type, 1, &row.Value, &stop);
        if (stop)
            return r != 0 ? r : rc;
        rc = r;
    }
    for (const QN_ENGINE_MULTI_PARAM &row : g_MultiEngineParam) {
        if (!row.IsSet)
            continue;
        QN_ERR_T r = StoreEngineRow(ops->EngineConfToStr, row.ParamName, row.Type, row.Num, row.Value, &stop);
        if (stop)
            return r != 0 ? r : rc;
        rc = r;
    }
    return rc;
}

// ---- the controller path ----

QN_ERR_T _QN_AgentEngineParamCreateTaskResult(uint32_t Status, uint32_t ErrorId, const char *ErrMsg)
{
    if (Status > 2) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Status not exits! status:%u", Status);
        return 0;
    }
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    BaseType *base = QnArenaNew<BaseType>(msg, base_type__init);
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        QN_FreeMsg(msg);
        return -ENOENT;
    }
    TaskResultC2O *result = QnArenaNew<TaskResultC2O>(msg, task_result__c2_o__init);
    if (result == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    base->taskresult = result;
    result->moduleid = 2;
    result->status = Status;
    if (Status == 1 || Status == 2) {
        result->has_errorid = 1;
        result->errorid = ErrorId;
        if (ErrMsg != nullptr && (result->msg = QnArenaStrDup(msg, ErrMsg)) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            QN_FreeMsg(msg);
            return -EOVERFLOW;
        }
    }
    QN_ERR_T rc = QN_SendMsg(msg, base, 471, 0, nullptr);
    if (rc == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send engine param report msg succeed.\n");
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send engine param report msg failed.\n");
        QN_FreeMsg(msg); // a refused message stays the caller's
    }
    return rc;
}

BOOL _QN_AgentConfigIsEngineMultiParamsSame(uint32_t EngineParamNo, const uint32_t *Params, size_t ParamsNum)
{
    if (EngineParamNo >= QN_ENGINE_MULTI_PARAM_NUM || ParamsNum > QN_CONF_ENGINE_MULTI_VALUE_MAX)
        return FALSE;
    for (size_t i = 0; i < ParamsNum; i++) {
        if (g_MultiEngineParam[EngineParamNo].Value[i] != Params[i])
            return FALSE;
    }
    return TRUE;
}

BOOL _QN_AgentEngineIpFiltersAreSame(const EngineConf *EngineConfigure)
{
    if (EngineConfigure->n_value / 2 != sg_EngineIpFilter.Num)
        return FALSE;
    for (size_t i = 0; i < sg_EngineIpFilter.Num; i++) {
        if (EngineConfigure->value[2 * i] != sg_EngineIpFilter.FilterIp[i] ||
            EngineConfigure->value[2 * i + 1] != sg_EngineIpFilter.FilterIpMask[i])
            return FALSE;
    }
    return TRUE;
}

QN_ERR_T _QN_AgentHandleEngineIpFilter(const EngineConf *EngineConfigure, QN_CONF_ENGINE_PCAP_IP_FILTER *IpfilterFromPb)
{
    memset(IpfilterFromPb, 0, sizeof(*IpfilterFromPb));
    for (size_t i = 0; i + 1 < EngineConfigure->n_value && IpfilterFromPb->Num < QN_CONF_ENGINE_PCAP_IP_FILTER_MAX;
         i += 2) {
        const uint32_t mask = EngineConfigure->value[i + 1];
        IpfilterFromPb->FilterIp[IpfilterFromPb->Num] = EngineConfigure->value[i];
        if (mask > 32) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too big ipmask: %u.\n", mask);
            memset(IpfilterFromPb, 0, sizeof(*IpfilterFromPb));
            return -EINVAL;
        }
        IpfilterFromPb->FilterIpMask[IpfilterFromPb->Num] = static_cast<uint8_t>(mask);
        IpfilterFromPb->Num++;
    }
    return 0;
}

QN_ERR_T _QN_AgentModifyModConfig(uint32_t OrchType, uint32_t Value)
{
    uint32_t type;
    switch (OrchType) {
    case QN_ENGINE_PARAM_PMTU_TIMEOUT_MS:
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ignore pmtuTimeoutMS.\n");
        return 0;
    case QN_ENGINE_PARAM_PACKET_POOL_SIZE:
        type = QN_AGENT_MOD_CONFIG_PARAM_TYPE_PACKET_POOL_SIZE;
        break;
    case QN_ENGINE_PARAM_LTT_PACKET_POOL_SIZE:
        type = QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_PACKET_POOL_SIZE;
        break;
    case QN_ENGINE_PARAM_LTT_MAX_NUM:
        type = QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_MAX_NUM;
        break;
    case QN_ENGINE_PARAM_IPSET_MAX_NUM:
        type = QN_AGENT_MOD_CONFIG_PARAM_TYPE_IPSET_MAX_NUM;
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Orch type %u not support yet!\n", OrchType);
        return -EINVAL;
    }
    if (QN_IsModConfigParamSame(type, Value)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Same with local value, no need to set.\n");
        return 0;
    }
    QN_ERR_T rc = QN_AgentExternSetModConfigParam(type, Value);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Change ModConfig param failed! OrchType = %u, Value = %u.(%d:%s)\n", OrchType,
                     Value, -rc, strerror(-rc));
    return rc;
}

QN_ERR_T _QN_UpgradeOldGlobalEngineParam(QN_CONF_ENGINE EngineConf, size_t GlobalEngineParamPos)
{
    switch (EngineConf.ConfType) {
    case QN_CONF_ENGINE_TYPE_NONE:
        if (GlobalEngineParamPos >= QN_ENGINE_SINGLE_PARAM_NUM) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid GlobalEngineParamPos %zu, max size %zu", GlobalEngineParamPos,
                         static_cast<size_t>(QN_ENGINE_SINGLE_PARAM_NUM));
            return -EINVAL;
        }
        g_SingleEngineParam[GlobalEngineParamPos].IsSet = TRUE;
        g_SingleEngineParam[GlobalEngineParamPos].Value = EngineConf.Conf.Value;
        return 0;
    case QN_CONF_ENGINE_TYPE_MULTI: {
        if (GlobalEngineParamPos >= QN_ENGINE_MULTI_PARAM_NUM) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid GlobalEngineParamPos %zu, max size %zu", GlobalEngineParamPos,
                         static_cast<size_t>(QN_ENGINE_MULTI_PARAM_NUM));
            return -EINVAL;
        }
        QN_ENGINE_MULTI_PARAM &row = g_MultiEngineParam[GlobalEngineParamPos];
        row.IsSet = TRUE;
        memcpy(row.Value, EngineConf.MultiConf.Value, row.Num * sizeof(uint32_t));
        return 0;
    }
    case QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER:
        sg_EngineIpFilter = EngineConf.PcapIpFilterConf;
        sg_IsEngineIpFilterSet = TRUE;
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Conf Type %u not support yet.\n", EngineConf.ConfType);
        return -ENOSYS;
    }
}

bool DiffFileHolds(void)
{
    const char *path = QN_AgentPathEngineConfDiff();
    return path != nullptr && !QN_IsFileEmpty(path);
}

} // namespace

BOOL _QN_SingleValIsOldDefaultParam(const char *ParamName, uint32_t Value)
{
    static const struct {
        const char *Name;
        uint32_t Retired;
    } retired[] = {{"mpoolMaxCache", 0}, {"lttSynRetries", 9999}, {"pmtuBhRetrans", 6}};
    if (ParamName == nullptr)
        return FALSE;
    for (const auto &r : retired) {
        if (strcasecmp(ParamName, r.Name) == 0 && Value == r.Retired)
            return TRUE;
    }
    return FALSE;
}

BOOL _QN_MultiValIsOldDefaultParam(const char *, uint32_t, size_t)
{
    return FALSE;
}

QN_ERR_T QN_LoadEngineConf(const char *EngineConfPath)
{
    if (EngineConfPath == nullptr || QN_IsFileEmpty(EngineConfPath)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null engine conf.\n");
        return -ENOENT;
    }
    const BOOL isDiff = strstr(EngineConfPath, "diff") != nullptr ? TRUE : FALSE;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Is loading diff conf: %s.\n", isDiff ? "TRUE" : "FALSE");
    memset(&sg_EngineIpFilter, 0, sizeof(sg_EngineIpFilter));
    char *text = QN_AllocAndGetConf(EngineConfPath);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't get %s\n", EngineConfPath);
        return -EINVAL;
    }
    json_object *root = json_tokener_parse(text);
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid %s conf,not json\n", EngineConfPath);
        json_object_put(root);
        QN_FreeConf(text);
        return -EINVAL;
    }
    LoadSingleValues(root, isDiff);
    LoadMultiValues(root, isDiff);
    LoadIpFilters(root, isDiff);
    json_object_put(root);
    QN_FreeConf(text);
    return 0;
}

QN_ERR_T _QN_ModifyEngineConf(void)
{
    json_object *root = json_object_new_object();
    if (root == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine conf json object\n");
        return -ENOMEM;
    }
    QN_ERR_T rc = _QN_ConfToJsonEngineSingleParam(root);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans single engine param conf to json failed(%d:%s)\n", -rc, strerror(-rc));
    } else if ((rc = _QN_ConfToJsonEngineMultiParam(root)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans multi engine param conf to json failed(%d:%s)\n", -rc, strerror(-rc));
    } else if ((rc = _QN_ConfToJsonEngineSpecialParam(root)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans specail engine param conf to json failed(%d:%s)\n", -rc, strerror(-rc));
    } else {
        const char *text = QN_JsonSafeGetStrExt(root, JSON_C_TO_STRING_PRETTY);
        if (text == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans json object to json string failed\n");
            rc = -EINVAL;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "engine.conf : %s\n", text);
            rc = ReplaceFile(QN_AgentPathEngineConf(), text);
        }
    }
    json_object_put(root);
    return rc;
}

QN_ERR_T QN_SetEngineParam(void)
{
    QN_ERR_T last = 0;
    QN_CONF_ENGINE conf;
    for (QN_ENGINE_SINGLE_PARAM &row : g_SingleEngineParam) {
        if (!row.IsSet)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s trying setting\n", row.ParamName);
        memset(&conf, 0, sizeof(conf));
        conf.ConfType = QN_CONF_ENGINE_TYPE_NONE;
        conf.Conf.Type = row.Type;
        conf.Conf.Value = row.Value;
        QN_ERR_T rc = SendEngineConf(conf);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set engine single param %s failed, ret = %d\n", row.ParamName, rc);
            row.IsSet = FALSE;
            last = rc;
        }
    }
    for (QN_ENGINE_MULTI_PARAM &row : g_MultiEngineParam) {
        if (!row.IsSet)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s trying setting\n", row.ParamName);
        memset(&conf, 0, sizeof(conf));
        conf.ConfType = QN_CONF_ENGINE_TYPE_MULTI;
        conf.MultiConf.Type = row.Type;
        conf.MultiConf.Num = row.Num;
        memcpy(conf.MultiConf.Value, row.Value, row.Num * sizeof(uint32_t));
        QN_ERR_T rc = SendEngineConf(conf);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set engine multi param %s failed, ret = %d\n", row.ParamName, rc);
            row.IsSet = FALSE;
            last = rc;
        }
    }
    if (sg_IsEngineIpFilterSet) {
        memset(&conf, 0, sizeof(conf));
        conf.ConfType = QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER;
        conf.PcapIpFilterConf = sg_EngineIpFilter;
        QN_ERR_T rc = SendEngineConf(conf);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set ip filter failed, ret = %d\n", rc);
            sg_IsEngineIpFilterSet = FALSE;
            last = rc;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ip filter has been set\n");
        }
    }
    return last;
}

QN_ERR_T QN_CreateEngineConfDiff(void)
{
    const char *paths[3] = {QN_AgentPathEngineConf(), QN_AGENT_DEFAULT_ENGINE_CONF_PATH, QN_AgentPathEngineConfDiff()};
    if (paths[0] == nullptr || paths[2] == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Null path pointer!\n");
        return -EINVAL;
    }
    if (QN_IsFileEmpty(paths[0]) || QN_IsFileEmpty(paths[1])) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot open target file!\n");
        return -ENOENT;
    }
    char *texts[2] = {nullptr, nullptr};
    json_object *files[2] = {nullptr, nullptr};
    json_object *root = nullptr;
    QN_ERR_T rc = 0;
    for (size_t loop = 0; loop < 2 && rc == 0; loop++) {
        texts[loop] = QN_AllocAndGetConf(paths[loop]);
        if (texts[loop] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't get %s, loop = %zu\n", paths[loop], loop);
            rc = -EINVAL;
            break;
        }
        files[loop] = json_tokener_parse(texts[loop]);
        if (files[loop] == nullptr || !json_object_is_type(files[loop], json_type_object)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid %s conf,not json, loop = %zu\n", paths[loop], loop);
            rc = -EINVAL;
        }
    }
    json_object *single = nullptr, *multi = nullptr;
    BOOL hasDiff = FALSE;
    if (rc == 0 && (root = json_object_new_object()) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't new engine conf diff json object\n");
        rc = -ENOMEM;
    }
    if (rc == 0 && !AddMember(root, "singleValue", single = json_object_new_object())) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for single value of engine param failed\n");
        rc = -ENOMEM;
    }
    if (rc == 0 && !AddMember(root, "multiValue", multi = json_object_new_object())) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi value of engine param failed\n");
        rc = -ENOMEM;
    }
    if (rc == 0 && (rc = _QN_CreateSingleParamDiff(single, files[0], files[1], &hasDiff)) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create single value diff of engine param failed\n");
    if (rc == 0 && (rc = _QN_CreateMultiParamDiff(multi, files[0], files[1], &hasDiff)) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create multi value diff of engine param failed\n");
    if (rc == 0 && hasDiff && (rc = _QN_CreateEngineConfDiffWithJson(root)) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create diff file failed(%d:%s)\n", -rc, strerror(-rc));
    if (rc == 0 && (rc = QN_SqliteEngineCreateTable()) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create engine table failed! %d\n", -rc);
    if (rc == 0 && (rc = _QN_ModifyEngineDbConf()) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_ModifyEngineDbConf failed\n");
    for (size_t i = 0; i < 2; i++) {
        QN_FreeConf(texts[i]);
        json_object_put(files[i]);
    }
    json_object_put(root);
    return rc;
}

QN_ERR_T _QN_GetSingleEngineParamNo(uint32_t *EngineNo, uint32_t OrchType)
{
    for (uint32_t i = 0; i < QN_ENGINE_SINGLE_PARAM_NUM; i++) {
        if (g_SingleEngineParam[i].OrchType == OrchType) {
            *EngineNo = i;
            return 0;
        }
    }
    return -ENOENT;
}

QN_ERR_T _QN_GetMultiEngineParamNo(uint32_t *EngineNo, uint32_t OrchType)
{
    for (uint32_t i = 0; i < QN_ENGINE_MULTI_PARAM_NUM; i++) {
        if (g_MultiEngineParam[i].OrchType == OrchType) {
            *EngineNo = i;
            return 0;
        }
    }
    return -ENOENT;
}

QN_ERR_T _QN_GetEngineValueFormatStr(const uint32_t *Values, uint8_t Num, char *Content, size_t MaxContentLen)
{
    if (Values == nullptr || Content == nullptr)
        return -EINVAL;
    for (uint8_t i = 0; i < Num; i++) {
        const size_t used = strnlen(Content, MaxContentLen);
        const size_t room = MaxContentLen - used;
        const uint32_t n =
            QN_SNPrintf(Content + used, static_cast<uint32_t>(room), "%u%c", Values[i], i + 1 < Num ? ',' : ' ');
        if (room == 0 || n >= room) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too long format string!\n");
            return -ENOBUFS;
        }
    }
    return 0;
}

QN_ERR_T QN_AgentConfigEngineParam(const EngineParam *EngineParamPb)
{
    QN_ERR_T result = 0, pushFailure = 0;
    BOOL rewrite = FALSE;
    bool stopped = false;
    if (EngineParamPb == nullptr || EngineParamPb->n_engineconfs == 0 || EngineParamPb->engineconfs == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Engine param is empty, no need to handle it\n");
    } else {
        if (!DiffFileHolds()) {
            memset(sg_SingleParamHasDiffConf, 0, sizeof(sg_SingleParamHasDiffConf));
            memset(sg_MultiParamHasDiffConf, 0, sizeof(sg_MultiParamHasDiffConf));
            sg_IpFilterHasDiffConf = FALSE;
        }
        for (size_t n = 0; n < EngineParamPb->n_engineconfs && !stopped; n++) {
            const EngineConf *item = EngineParamPb->engineconfs[n];
            QN_CONF_ENGINE conf;
            memset(&conf, 0, sizeof(conf));
            bool send = false;
            uint32_t row = 0;
            if (item == nullptr) {
                result = -EINVAL;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Engine conf param is null\n");
                break;
            }
            const uint32_t type = item->type;
            const size_t count = item->value != nullptr ? item->n_value : 0;
            if (type >= 1 && type <= 199) {
                if (_QN_GetSingleEngineParamNo(&row, type) != 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Unsupported engine param, Type = %u\n", type);
                    continue;
                }
                QN_ENGINE_SINGLE_PARAM &p = g_SingleEngineParam[row];
                if (sg_SingleParamHasDiffConf[row]) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Param %s has diff conf, using it\n", p.ParamName);
                    continue;
                }
                if (count != 1) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "param %s: Null pointer or unmatched value number %zu\n",
                                 p.ParamName, count);
                    continue;
                }
                if (p.IsSet && p.Value == item->value[0]) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "param %s: %u has being set, ignore it\n", p.ParamName, p.Value);
                    continue;
                }
                conf.ConfType = QN_CONF_ENGINE_TYPE_NONE;
                conf.Conf.Type = p.Type;
                conf.Conf.Value = item->value[0];
                send = true;
            } else if (type >= 200 && type <= 399) {
                if (_QN_GetMultiEngineParamNo(&row, type) != 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Unsupported engine param, Type = %u\n", type);
                    continue;
                }
                QN_ENGINE_MULTI_PARAM &p = g_MultiEngineParam[row];
                if (sg_MultiParamHasDiffConf[row]) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Param %s has diff conf, using it\n", p.ParamName);
                    continue;
                }
                if (count != p.Num) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "param %s: Null pointer or unmatched value number %zu\n",
                                 p.ParamName, count);
                    continue;
                }
                if (p.IsSet && _QN_AgentConfigIsEngineMultiParamsSame(row, item->value, count)) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "param %s has being set, ignore it\n", p.ParamName);
                    continue;
                }
                conf.ConfType = QN_CONF_ENGINE_TYPE_MULTI;
                conf.MultiConf.Type = p.Type;
                conf.MultiConf.Num = p.Num;
                memcpy(conf.MultiConf.Value, item->value, count * sizeof(uint32_t));
                send = true;
            } else if (type >= 400 && type <= 499) {
                if (type != QN_ENGINE_PARAM_IP_FILTER) {
                    result = -EINVAL;
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid type: %d\n", static_cast<int>(type));
                    break;
                }
                if (count == 0 || count % 2 != 0 || count > 2 * QN_CONF_ENGINE_PCAP_IP_FILTER_MAX) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipfilter conf value, value num = %zu.\n", count);
                    continue;
                }
                if (sg_IpFilterHasDiffConf) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Param %s has diff conf, using it\n", kIpFilters);
                    continue;
                }
                QN_CONF_ENGINE_PCAP_IP_FILTER filter;
                memset(&filter, 0, sizeof(filter));
                if (sg_IsEngineIpFilterSet && _QN_AgentEngineIpFiltersAreSame(item)) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Same IpFilter has being set, ignore it.\n");
                    continue;
                }
                QN_ERR_T rc = _QN_AgentHandleEngineIpFilter(item, &filter);
                if (rc != 0) {
                    result = rc;
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Handle ipfilter failed, (%d:%s).\n", -rc, strerror(-rc));
                    break;
                }
                conf.ConfType = QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER;
                conf.PcapIpFilterConf = filter;
                send = true;
            } else if (type >= QN_ENGINE_PARAM_GLOBAL_PARAM_START && type < QN_ENGINE_PARAM_MAX) {
                if (count == 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid engine conf value, orch type = %u, value num = %zu.\n",
                                 type, count);
                    continue;
                }
                QN_ERR_T rc = _QN_AgentModifyModConfig(type, item->value[0]);
                if (rc < 0) {
                    result = rc;
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set global param with orch type = %d failed(%d:%s)\n",
                                 static_cast<int>(type), -rc, strerror(-rc));
                    break;
                }
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set global param with orch type = %d success\n",
                             static_cast<int>(type));
            } else {
                result = -EINVAL;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error msg type %d (%d:%s)\n", static_cast<int>(type), EINVAL,
                             strerror(EINVAL));
                break;
            }
            if (!send)
                continue;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Setting engine param, orch type = %u\n", type);
            QN_ERR_T rc = SendEngineConf(conf);
            if (rc < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set engine conf failed(%d:%s)\n", -rc, strerror(-rc));
                pushFailure = rc;
                result = 0;
                continue;
            }
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set engine conf with orch type = %d success\n", static_cast<int>(type));
            rc = _QN_UpgradeOldGlobalEngineParam(conf, row);
            if (rc < 0) {
                result = rc;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Upgrade engine conf failed(%d:%s)\n", -rc, strerror(-rc));
                stopped = true;
                break;
            }
            rewrite = TRUE;
        }
        if (result == 0 && !stopped && rewrite) {
            QN_ERR_T rc = _QN_ModifyEngineConf();
            if (rc < 0) {
                result = rc;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Modify engine db failed(%d:%s)\n", -rc, strerror(-rc));
            }
        }
    }
    QN_ERR_T sent;
    if (result != 0 || pushFailure != 0)
        sent = _QN_AgentEngineParamCreateTaskResult(1, 2, nullptr);
    else if (!DiffFileHolds())
        sent = _QN_AgentEngineParamCreateTaskResult(0, 0, nullptr);
    else
        sent = _QN_AgentEngineParamCreateTaskResult(2, 1, "Has diff conf");
    if (sent != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Send enfine param task result failed.(%d:%s)\n", -sent, strerror(-sent));
    return result;
}

const QN_ENGINE_SINGLE_PARAM *QN_EngineSingleParamRow(size_t Row)
{
    return Row < QN_ENGINE_SINGLE_PARAM_NUM ? &g_SingleEngineParam[Row] : nullptr;
}

const QN_ENGINE_MULTI_PARAM *QN_EngineMultiParamRow(size_t Row)
{
    return Row < QN_ENGINE_MULTI_PARAM_NUM ? &g_MultiEngineParam[Row] : nullptr;
}

const QN_CONF_ENGINE_PCAP_IP_FILTER *QN_EngineIpFilter(BOOL *IsSet)
{
    if (IsSet != nullptr)
        *IsSet = sg_IsEngineIpFilterSet;
    return &sg_EngineIpFilter;
}

BOOL QN_EngineParamHasDiffConf(size_t SingleRow)
{
    return SingleRow < QN_ENGINE_SINGLE_PARAM_NUM ? sg_SingleParamHasDiffConf[SingleRow] : FALSE;
}

void QN_EngineParamReset(void)
{
    memcpy(g_SingleEngineParam, kSingleDefaults, sizeof(g_SingleEngineParam));
    memcpy(g_MultiEngineParam, kMultiDefaults, sizeof(g_MultiEngineParam));
    memset(&sg_EngineIpFilter, 0, sizeof(sg_EngineIpFilter));
    sg_IsEngineIpFilterSet = FALSE;
    memset(sg_SingleParamHasDiffConf, 0, sizeof(sg_SingleParamHasDiffConf));
    memset(sg_MultiParamHasDiffConf, 0, sizeof(sg_MultiParamHasDiffConf));
    sg_IpFilterHasDiffConf = FALSE;
}
