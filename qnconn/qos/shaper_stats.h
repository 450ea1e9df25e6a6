// The shapers as packet I/O and the WAN table use them: existence, add and delete, counters,
// bandwidth records and token charging. Packet I/O reaches them through its upcalls
// (qnconn/netio/netio_upcalls.h), which also hold the records.
#ifndef QN_SHAPER_STATS_H
#define QN_SHAPER_STATS_H

#include <stdint.h>

#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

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

// The shapers' bandwidth use, recomputed on each report tick.
void QN_ShaperBandWidthUsedCalculate(void);
#endif
