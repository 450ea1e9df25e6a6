// The shaper table: one shaper per WAN bandwidth (ids 0 to 127), pushed into every engine's
// scheduler, with per-shaper counters and smoothed usage that packet I/O, the tunnel layer and the
// rule engine's output choice read. IMC module 15, the control API and the full-configuration
// marks feed it. Packet I/O reaches it through its upcalls (qnconn/netio/netio_upcalls.h), which
// also hold the counter and bandwidth records.
#ifndef QN_SHAPER_STATS_H
#define QN_SHAPER_STATS_H

#include <stdint.h>

#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_SHAPER_MAX 128
#define QN_ERR_SHAPER_NO_MEM 14502
#define QN_ERR_SHAPER_INVALID_ARG 14504
#define QN_ERR_SHAPER_NOT_SUPPORT 14507
#define QN_ERR_SHAPER_TBL_UNAVAILABLE 14509
#define QN_ERR_ENGINEID_EXCEED 14001
#ifndef QN_ERR_ENGINE_CONF_FAILED
#define QN_ERR_ENGINE_CONF_FAILED 14002
#endif
#define QN_SHAPER_PRI_UNSET 255u
#define QN_SA_CLUSTER_INFO_LEN 540

#define QN_IMC_TYPE_SHAPER_UNSPEC 0
#define QN_IMC_TYPE_SHAPER_AGENT_CLUSTER_CONF 5
#define QN_IMC_TYPE_SHAPER_AGENT_CALQUEUE_CONF 6
#define QN_IMC_TYPE_SA_CLUSTER_INFO_GET 7
#define QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_GET 8
#define QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_SET 9
#define QN_IMC_TYPE_SHAPER_MAX 10

// Module start and stop, run by the engine module after the engines exist and before they go.
void QN_ShaperModInit(void);
void QN_ShaperModRelease(void);

// The table (callers hold the control mutex).
int QN_ShaperAdd(const QN_CONF_SHAPER *Conf);
void QN_ShaperDel(uint8_t ShaperId, int Sync);
int QN_ShaperConfGet(uint8_t ShaperId, QN_CONF_SHAPER *Out);
int QN_ShaperPersisFlagGet(uint8_t ShaperId, uint8_t *Out);
int QN_IsShaperExist(uint8_t ShaperId);
int QN_ShaperCnt(void);
void QN_ShaperGenerateFullConfigMap(void);
void QN_ShaperGetSchdMaxDelayMS(int32_t *Out);
int QN_ShaperSetSchdMaxDelayMS(int32_t Ms);

// Per-packet counters: nothing for an id without a shaper.
void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperPriIncInStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes);
void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes);
void QN_ShaperIncLeasedInStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperIncLeasedOutStats(uint8_t ShaperId, uint32_t Bytes);
// Readers: 0 or -14501.
int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
int QN_ShaperGetLeasedStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
int QN_ShaperGetStatsPerCpu(uint8_t ShaperId, QN_STATS_NETIO *Stats);
// Stats: 8 records, priorities 0 to 7.
int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
// Head[0] out kbit/s, Head[1] in kbit/s, Head[2] bytes 0 and 1: share priority and entry count;
// Pri: per priority (Priority 255: not configured), PriSum: after sharing, Other: thresholds in
// bytes.
int QN_ShaperGetBandWidthLimit(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw);
int QN_ShaperGetBandWidthUsed(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw);
int QN_ShaperGetLeasedBandWidthUsed(uint8_t ShaperId, uint32_t *InKbps, uint32_t *OutKbps);
// The usage of every shaper from its counters (report tick); NowMs is the monotonic clock.
void QN_ShaperBandWidthUsedCalculate(void);
void _QN_ShaperBandWidthUsedCalculateAt(uint32_t NowMs);
void QN_ShaperBypassPacketToken(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint32_t Tokens);
// The datapath's bypass-token figure of a priority and direction (reports and tests).
int32_t QN_ShaperBypassTokens(uint8_t ShaperId, uint8_t Priority, uint8_t Direction);

// Control API: serialised by one recursive mutex.
int QN_CtlShaperInit(void);
void QN_CtlShaperExit(void);
// Adds or replaces a shaper; Ack (may be null) says whether it existed and its persistence.
int QN_CtlShaperAdd(const QN_CONF_SHAPER *Conf, QN_CONF_ACK *Ack);
int QN_CtlShaperDel(uint8_t ShaperId, QN_CONF_ACK *Ack);
int QN_CtlShaperConfGet(uint8_t ShaperId, QN_CONF_SHAPER *Out);
// Size: ShaperCount * 224 + 4 bytes; null when memory is exhausted.
QN_CONF_SHAPER_ARR *QN_CtlShaperGetShaperArr(void);
void QN_CtlShaperReleaseShaperArr(QN_CONF_SHAPER_ARR *Arr);
void QN_CtlSchdMaxDelayMSGet(int32_t *Out);
int QN_CtlShaperSetSchdMaxDelayMS(int32_t Ms);
int QN_CtlSAClusterGet(uint8_t *Buf);
int QN_CtlSAClusterSet(void);
int QN_CtlSACalQueueUpdate(void);

// IMC module 15.
QN_ERR_T _QN_Shaper_ImcConf(QN_FLEXIBLE_MSG *Msg);
int QN_ShaperImcConfInit(void);
void QN_ShaperImcConfigExit(void);

// The shapers' share of a full-configuration transaction.
void QN_ShaperFullConfigInit(void);
void QN_ShaperFullConfigExit(void);
void QN_ShaperFullConfigStart(void);
void QN_ShaperFullConfigMapAdd_NL(uint8_t ShaperId);
void QN_ShaperFullConfigMapDel(uint8_t ShaperId);
void QN_ShaperFullConfigEnd(void);
void QN_ShaperFullConfigStop(void);

// Test hook: every later add answers Ret before it changes anything (0: normal again).
void QN_ShaperTestFailAdd(int Ret);
// Test hook: called by a change of the scheduler delay between reading a shaper and re-adding it
// (nullptr: none).
void QN_ShaperTestReAddHookSet(void (*Hook)(uint8_t ShaperId));

#endif
