// Shaper 0 alone, with its counters, until shapers are configured by the QoS module.
#include "qnconn/shaper_stats.h"

#include <errno.h>
#include <string.h>

namespace {

constexpr int kPriorities = 8;

struct Counters {
    uint64_t PktsIn, PktsOut, BytesIn, BytesOut;
};

Counters s_Total;
Counters s_Pri[kPriorities];

void Add(uint64_t *Word, uint64_t N)
{
    __atomic_fetch_add(Word, N, __ATOMIC_RELAXED);
}

uint64_t Load(const uint64_t *Word)
{
    return __atomic_load_n(Word, __ATOMIC_RELAXED);
}

void Copy(const Counters &C, QN_STATS_NETIO *Out)
{
    Out->PktsInCnt = Load(&C.PktsIn);
    Out->PktsOutCnt = Load(&C.PktsOut);
    Out->BytesInCnt = Load(&C.BytesIn);
    Out->BytesOutCnt = Load(&C.BytesOut);
}

} // namespace

int QN_IsShaperExist(uint8_t ShaperId)
{
    return ShaperId == 0;
}

void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes)
{
    if (ShaperId != 0)
        return;
    Add(&s_Total.PktsIn, 1);
    Add(&s_Total.BytesIn, Bytes);
}

void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes)
{
    if (ShaperId != 0)
        return;
    Add(&s_Total.PktsOut, 1);
    Add(&s_Total.BytesOut, Bytes);
}

void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    if (ShaperId != 0 || Priority >= kPriorities)
        return;
    Add(&s_Pri[Priority].PktsOut, 1);
    Add(&s_Pri[Priority].BytesOut, Bytes);
}

int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (ShaperId != 0 || Stats == nullptr)
        return -QN_ERR_SHAPER_NOT_FOUND;
    Copy(s_Total, Stats);
    return 0;
}

int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (ShaperId != 0 || Stats == nullptr)
        return -QN_ERR_SHAPER_NOT_FOUND;
    for (int i = 0; i < kPriorities; i++)
        Copy(s_Pri[i], &Stats[i]);
    return 0;
}
