// The acceleration engine's parameters as the agent keeps them: one table of single values,
// one of multi-values and the capture IP filter; engine.conf fills them at start, the push
// sends every row that is set to the datapath (IMC module 8, one QN_CONF_ENGINE each), the
// controller path changes rows by their orchestrator type, and the difference operation
// compares the file in use with the installed default.
//
// The tables carry no lock: they are touched at start on the main thread, and the controller
// path is not dispatched. Results are 0 or a negative errno value unless stated.
#ifndef QUILTNET_AGENT_ENGINE_PARAM_H
#define QUILTNET_AGENT_ENGINE_PARAM_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

struct EngineParam;
struct EngineConf;

// The installed default, copied over engine.conf when that cannot be loaded.
#define QN_AGENT_DEFAULT_ENGINE_CONF_PATH "/etc/orvex/engine.conf"

#define QN_ENGINE_SINGLE_PARAM_NUM 77
#define QN_ENGINE_MULTI_PARAM_NUM 11
// tcpFlags without this bit is never taken.
#define QN_ENGINE_TCP_FLAGS_REQUIRED_BIT 0x2000U

// The controller's numbering of the parameters; its ranges route a controller item.
typedef enum _QN_ENGINE_PARAM_TYPE {
    QN_ENGINE_PARAM_UNUSED = 0,
    QN_ENGINE_PARAM_SINGLE_PARAM_START = 1,
    QN_ENGINE_PARAM_TCP_FLAGS = 1,
    QN_ENGINE_PARAM_MAX_REAS_L4_SIZE = 2,
    QN_ENGINE_PARAM_CONSERV_MODE = 3,
    QN_ENGINE_PARAM_DATA_COMP_ENABLE = 4,
    QN_ENGINE_PARAM_ENG_SYS_ENABLE = 5,
    QN_ENGINE_PARAM_MAX_TX_ENABLE = 6,
    QN_ENGINE_PARAM_PCAP_ENABLE = 7,
    QN_ENGINE_PARAM_SHAPER_ENABLE = 8,
    QN_ENGINE_PARAM_TCP_ACC_ENABLE = 9,
    QN_ENGINE_PARAM_TRACK_RANDOM_LOSS = 10,
    QN_ENGINE_PARAM_DISPLAY_LEVEL = 11,
    QN_ENGINE_PARAM_UDP_BURST = 12,
    QN_ENGINE_PARAM_RX_LOOP_CNT1 = 13,
    QN_ENGINE_PARAM_RX_LOOP_CNT2 = 14,
    QN_ENGINE_PARAM_PCAP_FILTER_PROTO = 15,
    QN_ENGINE_PARAM_PCAP_FILTER_SPLIT = 16,
    QN_ENGINE_PARAM_PCAP_FILE_SIZE = 17,
    QN_ENGINE_PARAM_PCAP_PKTLEN = 18,
    QN_ENGINE_PARAM_PCAP_FILE_NUM = 19,
    QN_ENGINE_PARAM_RESERVE_PAGE = 20,
    QN_ENGINE_PARAM_INITIAL_CWND_LAN = 21,
    QN_ENGINE_PARAM_INITIAL_CWND_WAN = 22,
    QN_ENGINE_PARAM_MAX_CWND_LAN = 23,
    QN_ENGINE_PARAM_MAX_CWND_WAN = 24,
    QN_ENGINE_PARAM_MAX_ADV_WIN_LAN = 25,
    QN_ENGINE_PARAM_MAX_ADV_WIN_WAN = 26,
    QN_ENGINE_PARAM_HALF_CWND_MIN_SRTT = 27,
    QN_ENGINE_PARAM_HALF_CWND_LOSS_RATE_SHIFT = 28,
    QN_ENGINE_PARAM_HALF_CWND_LOW_LIMIT = 29,
    QN_ENGINE_PARAM_SRTT_THRESH = 30,
    QN_ENGINE_PARAM_MAX_TX_MIN_SS_THRESH = 31,
    QN_ENGINE_PARAM_MAX_TX_MIN_ADV_WIN_WAN = 32,
    QN_ENGINE_PARAM_MAX_TX_EFFECTIVE_MS = 33,
    QN_ENGINE_PARAM_FLOW_SHORT_TIMEOUT = 34,
    QN_ENGINE_PARAM_MAX_ACC_FLOW_TX_KBPS = 35,
    QN_ENGINE_PARAM_RETRAN_DUP_ACK_CNT = 36,
    QN_ENGINE_PARAM_RETRAN_WAIT_LIST_MS = 37,
    QN_ENGINE_PARAM_RESEQ_PACKET_CNT = 38,
    QN_ENGINE_PARAM_RTO_SCALE = 39,
    QN_ENGINE_PARAM_BYPASS_OVER_FLOWS = 40,
    QN_ENGINE_PARAM_SM_BURST_MS = 41,
    QN_ENGINE_PARAM_SM_BURST_MIN = 42,
    QN_ENGINE_PARAM_SM_BURST_TOLERANCE = 43,
    QN_ENGINE_PARAM_SM_MIN_KBPS = 44,
    QN_ENGINE_PARAM_DBC_MIN_IN_FLIGHT = 45,
    QN_ENGINE_PARAM_LTT_PORT = 46,
    QN_ENGINE_PARAM_LTT_SIP_PORT = 47,
    QN_ENGINE_PARAM_LTT_SYN_RETRIES = 48,
    QN_ENGINE_PARAM_LTT_FAIL_WAIT_SEC = 49,
    QN_ENGINE_PARAM_LTT_IDLE_SEC = 50,
    QN_ENGINE_PARAM_SHORT_RTT_MS = 51,
    QN_ENGINE_PARAM_SYN_RETRAN_MS = 52,
    QN_ENGINE_PARAM_PMTU_BH_RETRANS = 53,
    QN_ENGINE_PARAM_ULTRA_BOOST_WIN = 54,
    QN_ENGINE_PARAM_SHRINK_PACKET = 55,
    QN_ENGINE_PARAM_RSC = 56,
    QN_ENGINE_PARAM_GSO = 57,
    QN_ENGINE_PARAM_MPOOL_MAX_CACHE = 58,
    QN_ENGINE_PARAM_LTT_SYN_RETRY_MS = 59,
    QN_ENGINE_PARAM_LTT_SYN_PENDING = 60,
    QN_ENGINE_PARAM_MAX_QUICK_ACKS = 61,
    QN_ENGINE_PARAM_RECOVERY_QUICK_ACKS = 62,
    QN_ENGINE_PARAM_DELAYED_ACK_MS = 63,
    QN_ENGINE_PARAM_DELAYED_ACK_WIN_DIV_SHIFT = 64,
    QN_ENGINE_PARAM_DELAYED_ACK_IDLE_MS = 65,
    QN_ENGINE_PARAM_PMTU_REGROW_MS = 66,
    QN_ENGINE_PARAM_LTT_PMTU_REGROW_MS = 67,
    QN_ENGINE_PARAM_SUBNET_ACC_ENABLE = 68,
    QN_ENGINE_PARAM_TCP_ONLY = 69,
    QN_ENGINE_PARAM_RTO_MIN = 70,
    QN_ENGINE_PARAM_LTT_MAX_FAIL_RETRIES = 71,
    QN_ENGINE_PARAM_LTT_RTO_MIN = 72,
    QN_ENGINE_PARAM_LTT_DELAYED_ACK_MS = 73,
    QN_ENGINE_PARAM_LTT_NOTIFY_PMTU_IGN_CNT = 74,
    QN_ENGINE_PARAM_LTT_NOTIFY_PMTU_IGN_MS = 75,
    QN_ENGINE_PARAM_MULTY_PARAMS_START = 200,
    QN_ENGINE_PARAM_MIN_SS_THRESH = 200,
    QN_ENGINE_PARAM_RTO_LIMIT = 201,
    QN_ENGINE_PARAM_L2W_Q_LIMIT = 202,
    QN_ENGINE_PARAM_W2L_Q_LIMIT = 203,
    QN_ENGINE_PARAM_DBC_RTT_THRESH_MS = 204,
    QN_ENGINE_PARAM_LTT_MAX_DELAY_MS = 205,
    QN_ENGINE_PARAM_LTT_L2W_TQ_LIMIT = 206,
    QN_ENGINE_PARAM_LTT_L2W_UQ_LIMIT = 207,
    QN_ENGINE_PARAM_LTT_W2L_TQ_LIMIT = 208,
    QN_ENGINE_PARAM_LTT_W2L_UQ_LIMIT = 209,
    QN_ENGINE_PARAM_TASK_SCHED_DELAY = 210,
    QN_ENGINE_PARAM_ENGINE = 300,
    QN_ENGINE_PARAM_SPECAIL_PARAM_START = 400,
    QN_ENGINE_PARAM_IP_FILTER = 400,
    QN_ENGINE_PARAM_GLOBAL_PARAM_START = 500,
    QN_ENGINE_PARAM_PMTU_TIMEOUT_MS = 500,
    QN_ENGINE_PARAM_PACKET_POOL_SIZE = 501,
    QN_ENGINE_PARAM_LTT_PACKET_POOL_SIZE = 502,
    QN_ENGINE_PARAM_LTT_MAX_NUM = 503,
    QN_ENGINE_PARAM_IPSET_MAX_NUM = 504,
    QN_ENGINE_PARAM_MAX = 505,
} QN_ENGINE_PARAM_TYPE;

typedef struct _QN_ENGINE_SINGLE_PARAM {
    const char *ParamName;
    BOOL IsSet;
    uint8_t Type; // the engine's setting number
    uint32_t Value;
    QN_ENGINE_PARAM_TYPE OrchType;
} QN_ENGINE_SINGLE_PARAM;

typedef struct _QN_ENGINE_MULTI_PARAM {
    const char *ParamName;
    BOOL IsSet;
    uint8_t Type;
    uint8_t Num;
    uint32_t Value[QN_CONF_ENGINE_MULTI_VALUE_MAX];
    QN_ENGINE_PARAM_TYPE OrchType;
} QN_ENGINE_MULTI_PARAM;

// Loads a file of the engine.conf format into the tables (a path holding "diff" marks what it
// sets as held locally): 0 after any parse, -2 for a missing or empty file, -22 when it cannot be
// read or is not a JSON object.
QN_ERR_T QN_LoadEngineConf(const char *EngineConfPath);
// Sends every set row, then the filter: 0, or the last failure (a failed row loses IsSet).
QN_ERR_T QN_SetEngineParam(void);
// Compares the file in use with the installed default and writes engine.conf.diff.
QN_ERR_T QN_CreateEngineConfDiff(void);
// The controller's engine-parameter task (category 38; not dispatched).
QN_ERR_T QN_AgentConfigEngineParam(const struct EngineParam *EngineParamPb);

BOOL _QN_SingleValIsOldDefaultParam(const char *ParamName, uint32_t Value);
BOOL _QN_MultiValIsOldDefaultParam(const char *ParamName, uint32_t Value, size_t Pos);
QN_ERR_T _QN_ModifyEngineConf(void);
QN_ERR_T _QN_GetSingleEngineParamNo(uint32_t *EngineNo, uint32_t OrchType);
QN_ERR_T _QN_GetMultiEngineParamNo(uint32_t *EngineNo, uint32_t OrchType);
QN_ERR_T _QN_GetEngineValueFormatStr(const uint32_t *Values, uint8_t Num, char *Content, size_t MaxContentLen);

// For the tests and the tools: the rows as they stand, and a return to the built-in state.
const QN_ENGINE_SINGLE_PARAM *QN_EngineSingleParamRow(size_t Row);
const QN_ENGINE_MULTI_PARAM *QN_EngineMultiParamRow(size_t Row);
const QN_CONF_ENGINE_PCAP_IP_FILTER *QN_EngineIpFilter(BOOL *IsSet);
BOOL QN_EngineParamHasDiffConf(size_t SingleRow);
void QN_EngineParamReset(void);

#endif
