// The shaper statistics that packet input and transmit count.
#ifndef QN_SHAPER_STATS_H
#define QN_SHAPER_STATS_H

#include <stdint.h>

typedef struct _QN_STATS_NETIO {
    uint64_t PktsInCnt;
    uint64_t PktsOutCnt;
    uint64_t BytesInCnt;
    uint64_t BytesOutCnt;
} QN_STATS_NETIO;

static_assert(sizeof(QN_STATS_NETIO) == 32, "QN_STATS_NETIO layout");

#define QN_ERR_SHAPER_NOT_FOUND 14501

int QN_IsShaperExist(uint8_t ShaperId);
void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes);
void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes);
// 0 or -14501.
int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);
int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats);

#endif
