// The shapers in their least form until the QoS module configures them: a shaper exists between
// its add and its delete and keeps its rates; its counters count, its bandwidth use stays zero
// and token charging takes nothing.
#include "qnconn/shaper_stats.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "qnconn/shaper_stats_standin.h"

namespace {

constexpr int kShapers = 256;

struct Counters {
    uint64_t PktsIn, PktsOut, BytesIn, BytesOut;
};

struct Shaper {
    uint8_t Exists; // atomic access
    uint8_t Persistent;
    uint32_t OutKbps, InKbps;
    Counters Total;
    Counters Pri[QN_SHAPER_PRIORITY_NUM];
};

Shaper s_Shapers[kShapers];
std::mutex s_CtlLock; // the shaper control mutex
int s_AddFailure = 0;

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

bool Exists(uint8_t ShaperId)
{
    return __atomic_load_n(&s_Shapers[ShaperId].Exists, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

void QN_ShaperStandinFailAdd(int Ret)
{
    std::lock_guard<std::mutex> guard(s_CtlLock);
    s_AddFailure = Ret;
}

int QN_CtlShaperAdd(const QN_CONF_SHAPER *Conf, QN_CONF_ACK *Ack)
{
    if (Conf == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_CtlLock);
    if (s_AddFailure != 0)
        return s_AddFailure;
    Shaper &s = s_Shapers[Conf->ShaperId];
    bool existed = Exists(Conf->ShaperId);
    if (Ack != nullptr) {
        uint8_t flags = 0;
        if (existed)
            flags |= QN_CONF_ACK_IS_UPDATE;
        if (existed && s.Persistent)
            flags |= QN_CONF_ACK_OLD_PERSISTENT;
        if (Conf->PersistentFlag & 1U)
            flags |= QN_CONF_ACK_NEW_PERSISTENT;
        Ack->Flags = flags;
    }
    s.Persistent = Conf->PersistentFlag & 1U;
    __atomic_store_n(&s.OutKbps, Conf->WanKbps, __ATOMIC_RELAXED);
    __atomic_store_n(&s.InKbps, Conf->WanInKbps, __ATOMIC_RELAXED);
    if (!existed) {
        for (Counters *c : {&s.Total}) {
            __atomic_store_n(&c->PktsIn, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&c->PktsOut, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&c->BytesIn, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&c->BytesOut, 0, __ATOMIC_RELAXED);
        }
    }
    __atomic_store_n(&s.Exists, 1, __ATOMIC_RELEASE);
    return 0;
}

int QN_CtlShaperDel(uint8_t ShaperId, QN_CONF_ACK *Ack)
{
    std::lock_guard<std::mutex> guard(s_CtlLock);
    Shaper &s = s_Shapers[ShaperId];
    if (!Exists(ShaperId))
        return 0;
    if (Ack != nullptr && s.Persistent)
        Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
    __atomic_store_n(&s.Exists, 0, __ATOMIC_RELEASE);
    return 0;
}

int QN_IsShaperExist(uint8_t ShaperId)
{
    return Exists(ShaperId) ? 1 : 0;
}

void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes)
{
    Add(&s_Shapers[ShaperId].Total.PktsIn, 1);
    Add(&s_Shapers[ShaperId].Total.BytesIn, Bytes);
}

void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes)
{
    Add(&s_Shapers[ShaperId].Total.PktsOut, 1);
    Add(&s_Shapers[ShaperId].Total.BytesOut, Bytes);
}

void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    if (Priority >= QN_SHAPER_PRIORITY_NUM)
        return;
    Add(&s_Shapers[ShaperId].Pri[Priority].PktsOut, 1);
    Add(&s_Shapers[ShaperId].Pri[Priority].BytesOut, Bytes);
}

void QN_ShaperPriIncInStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    if (Priority >= QN_SHAPER_PRIORITY_NUM)
        return;
    Add(&s_Shapers[ShaperId].Pri[Priority].PktsIn, 1);
    Add(&s_Shapers[ShaperId].Pri[Priority].BytesIn, Bytes);
}

int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (Stats == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    Copy(s_Shapers[ShaperId].Total, Stats);
    return 0;
}

int QN_ShaperGetStatsPerCpu(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    return QN_ShaperGetStats(ShaperId, Stats);
}

int QN_ShaperGetLeasedStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (Stats == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    memset(Stats, 0, sizeof(*Stats));
    return 0;
}

int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (Stats == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    for (int i = 0; i < QN_SHAPER_PRIORITY_NUM; i++)
        Copy(s_Shapers[ShaperId].Pri[i], &Stats[i]);
    return 0;
}

int QN_ShaperGetBandWidthLimit(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw)
{
    if (Bw == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    memset(Bw, 0, sizeof(*Bw));
    Bw->Head[0] = __atomic_load_n(&s_Shapers[ShaperId].OutKbps, __ATOMIC_RELAXED);
    Bw->Head[1] = __atomic_load_n(&s_Shapers[ShaperId].InKbps, __ATOMIC_RELAXED);
    for (uint32_t p = 0; p < QN_SHAPER_PRIORITY_NUM; p++)
        Bw->Pri[p].Priority = Bw->PriSum[p].Priority = p;
    return 0;
}

int QN_ShaperGetBandWidthUsed(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw)
{
    if (Bw == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    memset(Bw, 0, sizeof(*Bw));
    for (uint32_t p = 0; p < QN_SHAPER_PRIORITY_NUM; p++)
        Bw->Pri[p].Priority = Bw->PriSum[p].Priority = p;
    return 0;
}

int QN_ShaperGetLeasedBandWidthUsed(uint8_t ShaperId, uint32_t *InKbps, uint32_t *OutKbps)
{
    if (InKbps == nullptr || OutKbps == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    *InKbps = 0;
    *OutKbps = 0;
    return 0;
}

void QN_ShaperBypassPacketToken(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint32_t Tokens)
{
    (void)ShaperId;
    (void)Priority;
    (void)Direction;
    (void)Tokens;
}
