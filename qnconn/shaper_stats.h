// The shapers as packet I/O and the WAN table use them: existence, add and delete, counters,
// bandwidth records and token charging.
#ifndef QN_SHAPER_STATS_H
#define QN_SHAPER_STATS_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

typedef struct _QN_STATS_NETIO {
    uint64_t PktsInCnt;
    uint64_t PktsOutCnt;
    uint64_t BytesInCnt;
    uint64_t BytesOutCnt;
} QN_STATS_NETIO;

static_assert(sizeof(QN_STATS_NETIO) == 32, "QN_STATS_NETIO layout");

#define QN_ERR_SHAPER_NOT_FOUND 14501
#define QN_SHAPER_PRIORITY_NUM 8

// One priority's rates in kbit/s.
typedef struct _QN_SHAPER_PRI_BW {
    uint32_t Priority;
    uint32_t Inkbps;
    uint32_t Outkbps;
} QN_SHAPER_PRI_BW;

// The bandwidth-limit or used-bandwidth record of a shaper: totals out and in, then per
// priority, summed per priority, and a third array the tables do not read.
typedef struct _QN_SHAPER_BANDWIDTH {
    uint32_t Head[4]; // [0] out kbit/s, [1] in kbit/s
    QN_SHAPER_PRI_BW Pri[QN_SHAPER_PRIORITY_NUM];
    QN_SHAPER_PRI_BW PriSum[QN_SHAPER_PRIORITY_NUM];
    QN_SHAPER_PRI_BW Other[QN_SHAPER_PRIORITY_NUM];
} QN_SHAPER_BANDWIDTH;

// The shaper module's start and stop, run by the engine module: the IMC module 15 handler.
void QN_ShaperModInit(void);
void QN_ShaperModRelease(void);
QN_ERR_T _QN_Shaper_ImcConf(QN_FLEXIBLE_MSG *Msg);

// Adds or replaces a shaper; Ack (may be null) says whether it existed and its persistence.
int QN_CtlShaperAdd(const QN_CONF_SHAPER *Conf, QN_CONF_ACK *Ack);
int QN_CtlShaperDel(uint8_t ShaperId, QN_CONF_ACK *Ack);
int QN_IsShaperExist(uint8_t ShaperId);
void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperPriIncInStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes);
void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes);
// 0 or -14501.
int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
int QN_ShaperGetLeasedStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
int QN_ShaperGetStatsPerCpu(uint8_t ShaperId, QN_STATS_NETIO *Stats);
// Stats: 8 records, priorities 0 to 7.
int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
int QN_ShaperGetBandWidthLimit(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw);
int QN_ShaperGetBandWidthUsed(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw);
int QN_ShaperGetLeasedBandWidthUsed(uint8_t ShaperId, uint32_t *InKbps, uint32_t *OutKbps);
void QN_ShaperBypassPacketToken(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint32_t Tokens);

#endif
