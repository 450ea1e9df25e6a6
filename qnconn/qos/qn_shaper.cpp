// The shaper table: entries published under RCU by id, replaced whole and freed after a grace
// period; counters are atomic additions, limits and usage sit under each entry's spin lock.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "engine/platform/quiltnetDpConfEngine.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

// Keeps bandwidth shapers by id, pushes their settings into the engines and measures their use.
// ShaperAdd builds a complete entry, binds and configures the engines with it and only then
// publishes the pointer; a replaced or deleted entry is freed after a grace period. The counting
// calls find an entry through WithEntry and add to atomic counters, from which
// QN_ShaperBandWidthUsedCalculate derives the smoothed kbps the getters return. s_WriterLock
// serialises adds and deletes, g_ShaperArrLock covers the pointer swap, and each entry's own locks
// cover usage and bypass tokens.
#define SHAPER_LOG(Level, ...) QN_LOG(QN_LOG_MOD_ENGINE, Level, __VA_ARGS__)

// Owned by qn_engine.cpp.
void QN_BaseEngineDestroyShaperSync(uint8_t EngineId, uint8_t ShaperId);

namespace {

constexpr uint32_t kFeatureEngineMultiShaper = 20;
constexpr uint32_t kFeatureEngineBandwidthGuarantees = 23;

// Bucket states of one engine's shaper, eight per direction. The engine gets their addresses, so
// the memory must outlive the binding.
struct BucketPair {
    ORV_BUCKET_STATE In[8];
    ORV_BUCKET_STATE Out[8];
};

// One shaper. Conf, Limit and the allocations are settled before the entry is published; a changed
// configuration means a new entry, not an edit of this one. Counters, usage and bypass tokens go
// on changing afterwards.
struct ShaperEntry {
    uint8_t ShaperId;
    QN_CONF_SHAPER Conf;
    uint8_t PersistentFlag;
    BucketPair *BucketState; // one pair per engine
    // One stamp for the shapers of all engines: each engine is given this address when its shaper
    // is created.
    uint32_t AgentTokenTS;
    ORV_SHAPER EngineShaper;
    uint32_t InBurstBytes[8], OutBurstBytes[8];
    QN_SPINLOCK_T BypassLock;
    // Indexed by priority, then direction. This code only subtracts from it, so the values run
    // from zero downwards.
    int32_t BypassTokens[8][2];
    QN_STATS_NETIO *Stats, *PriStats[8], *LeasedStats;
    uint32_t SchdMaxDelayMS;
    QN_SPINLOCK_T BwLock;
    // Counter values at the last Calculate run; the next run turns the differences into rates.
    QN_STATS_NETIO LastStats, LastPriStats[8], LastLeasedStats;
    uint32_t LastCalcMs;
    QN_SHAPER_BANDWIDTH Limit, Used;
    uint32_t LeasedUsedOutKbps, LeasedUsedInKbps;
};

// Readers dereference a slot inside an RCU read section. Writers hold s_WriterLock and swap the
// pointer under g_ShaperArrLock.
ShaperEntry *g_Shaper[QN_SHAPER_MAX];
// One bit per id in use, kept beside the table so that QN_ShaperCnt can count without walking the
// entries.
uint64_t g_ShaperFullMap[2];
QN_SPINLOCK_T g_ShaperArrLock;
// Serialises the writers that bind engines to entries and free them: the control API's adds and
// deletes, and the residual deletes of a full configuration, which do not take the control mutex.
// An add that has to bind the engines back to the entry in place needs that entry alive.
std::mutex s_WriterLock;
// Read when an entry is built, which then keeps its own copy; a new value reaches existing shapers
// only through a re-add.
std::atomic<int32_t> sg_SchdMaxDelayMS{10000};
bool gs_IsShaperInited = false;
// Nonzero makes ShaperAdd return this value before it does anything else.
std::atomic<int> s_TestFailAdd{0};
// Runs in QN_ShaperSetSchdMaxDelayMS between reading a shaper and re-adding it, the window in
// which a delete can slip in.
std::atomic<void (*)(uint8_t)> s_TestReAddHook{nullptr};
int s_MemModId = -1;

QN_SPINLOCK_T *ArrLock()
{
    // A function-local static is initialised once even with concurrent callers, so the lock is
    // ready for shapers added before QN_ShaperModInit has run.
    static bool once = [] {
        QN_SpinlockInit(&g_ShaperArrLock);
        return true;
    }();
    (void)once;
    return &g_ShaperArrLock;
}

int MemMod()
{
    // Registered on first use. A failure leaves the id negative, so the next call tries again, and
    // ZeroAlloc returns null meanwhile.
    if (s_MemModId < 0)
        s_MemModId = QN_MemModRegister("shaper", sizeof("shaper") - 1);
    return s_MemModId;
}

void *ZeroAlloc(size_t Size)
{
    const int m = MemMod();
    return m >= 0 ? QN_MemZeroAlloc_NoTrace(m, Size, 0) : nullptr;
}

void Free(void *P)
{
    if (P)
        QN_MemFree_NoTrace(MemMod(), P);
}

void MapSet(uint8_t Id, bool On)
{
    // The low six bits pick the bit and the rest the word: id 70 is bit 6 of word 1. The atomic
    // update leaves the other ids of the word alone.
    const uint64_t bit = 1ull << (Id & 63);
    if (On)
        __atomic_fetch_or(&g_ShaperFullMap[Id >> 6], bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&g_ShaperFullMap[Id >> 6], ~bit, __ATOMIC_RELAXED);
}

uint32_t NowMs()
{
    // Cut to 32 bits, which wraps after about 49.7 days; Calculate subtracts unsigned values, so
    // the wrap does no harm.
    return static_cast<uint32_t>(QN_GetCurrentMsecs());
}

void FreeEntry(ShaperEntry *E)
{
    // Also takes an entry whose allocations partly failed, since Free ignores null, but both spin
    // locks must have been initialised. The caller makes sure that no reader and no engine still
    // uses the entry.
    if (!E)
        return;
    Free(E->Stats);
    for (auto *p : E->PriStats)
        Free(p);
    Free(E->LeasedStats);
    Free(E->BucketState);
    QN_SpinlockDestroy(&E->BwLock);
    QN_SpinlockDestroy(&E->BypassLock);
    Free(E);
}

// Shared priorities take the sums of their own limit and every later entry's.
void AdjustBandLimit(QN_CONF_SHAPER *C)
{
    QN_CONF_ENGINE_BANDLIMIT &b = C->BandLimit;
    // A shared priority outside 2 to 7 falls back to 7.
    if (b.SharePriority > 7 || b.SharePriority < 2)
        b.SharePriority = 7;
    b.ShaperId = C->ShaperId;
    if (b.Num < 2)
        return;
    // The walk goes from the last entry to the first. With SharePriority 7 and limits of 100, 200
    // and 300 for priorities 2, 3 and 4, the results are 600, 500 and 300. Priorities below 2 or
    // above the shared one keep their own limit, but it still counts in the sums of the entries
    // before them.
    uint32_t in = 0, out = 0;
    for (int i = b.Num - 1; i >= 0; i--) {
        in += b.BandLimit[i].Inkbps;
        out += b.BandLimit[i].Outkbps;
        if (b.BandLimit[i].Priority >= 2 && b.BandLimit[i].Priority <= b.SharePriority) {
            b.BandLimit[i].Inkbps = in;
            b.BandLimit[i].Outkbps = out;
        }
    }
}

void AdjustGuarantees(QN_CONF_SHAPER *C)
{
    QN_CONF_ENGINE_BANDLIMIT &g = C->GuaranteeBandLimit;
    if (g.Num != 0) {
        uint8_t n = 0;
        // Packs the entries of priority 0 to 6 to the front. The write index never passes the read
        // index, so no entry is overwritten before it is read.
        for (uint8_t i = 0; i < g.Num; i++)
            if (g.BandLimit[i].Priority <= 6)
                g.BandLimit[n++] = g.BandLimit[i];
        for (uint8_t i = n; i < 8; i++)
            memset(&g.BandLimit[i], 0, sizeof(g.BandLimit[i]));
        g.Num = n;
        return;
    }
    // No guarantees were configured: they are derived from the percentages in BandDist.
    memset(g.BandLimit, 0, sizeof(g.BandLimit));
    g.SharePriority = C->BandLimit.SharePriority;
    g.ShaperId = C->ShaperId;
    uint8_t n = 0;
    for (uint8_t j = 0; j <= 6; j++) {
        const uint64_t d = C->BandDist[j];
        if (d == 0)
            continue;
        g.BandLimit[n].Priority = j;
        // A share of 30 with a WanInKbps of 50000 gives 15000. The product is taken in 64 bits, so
        // it cannot overflow before the division.
        g.BandLimit[n].Inkbps = static_cast<uint32_t>(d * C->WanInKbps / 100);
        g.BandLimit[n].Outkbps = static_cast<uint32_t>(d * C->WanKbps / 100);
        n++;
    }
    g.Num = n;
}

// Sends the entry's delay to one engine. Engine ids above 127 are refused before anything is sent,
// and any engine error is reported as the one configuration failure code.
int SchdMaxDelaySet(uint8_t EngineId, const ShaperEntry *E)
{
    if (EngineId > 127)
        return -QN_ERR_ENGINEID_EXCEED;
    QN_CONF_ENGINE_SINGLE c;
    memset(&c, 0, sizeof(c));
    c.Type = QN_ENGINE_DATA_SchdMaxDelayMS;
    c.ShaperId = E->ShaperId;
    c.Value = E->SchdMaxDelayMS;
    const int r = QN_BaseDpConfEngineSet(EngineId, &c);
    SHAPER_LOG(QN_LOG_LEVEL_DEBUG, "EngineId=%d, ShaperId=%d, SchdMaxDelayMS=%d, %s ret=%d\n", EngineId, E->ShaperId,
               (int)E->SchdMaxDelayMS, r == 0 ? "success" : "failed", r);
    return r == 0 ? 0 : -QN_ERR_ENGINE_CONF_FAILED;
}

// Applies the stored configuration to the engines one after the other and stops at the first
// failure, so earlier engines may already have the new settings. BucketState must have been
// allocated with one pair per engine.
int ConfToEngine(ShaperEntry *E)
{
    const QN_CONF_SHAPER &c = E->Conf;
    const uint8_t n = QN_EngineNum();
    for (uint8_t i = 0; i < n; i++) {
        // 1. totals per engine and the scale over all of them
        const uint32_t in = c.WanInKbps / n, out = c.WanKbps / n;
        // An engine gets an even part of the bandwidth, and the scale leads from that part to the
        // total over all sharers. With 4 engines, SharedNum 2 and a WanKbps of 100000, out is
        // 25000, the scale 8 and the fourth value sent 200000.
        const uint32_t s = static_cast<uint16_t>(c.SharedNum * n);
        int r;
        if (i > 127)
            r = -QN_ERR_ENGINEID_EXCEED;
        else if (s == 0 || 0xFFFFFFFFu / s < (in > out ? in : out))
            r = -QN_ERR_ENGINE_CONF_FAILED;
        else {
            QN_CONF_ENGINE_MULTI_VALUE m;
            memset(&m, 0, sizeof(m));
            m.Type = QN_ENGINE_DATA_wanBw;
            m.ShaperId = E->ShaperId;
            m.Num = 4;
            m.Value[0] = in;
            m.Value[1] = out;
            m.Value[2] = in * s;
            m.Value[3] = out * s;
            r = QN_BaseDpConfEngineMultiSet(i, &m) == 0 ? 0 : -QN_ERR_ENGINE_CONF_FAILED;
            SHAPER_LOG(QN_LOG_LEVEL_DEBUG, "EngineId=%d, ShaperId=%d, BandWidth(in=%u, out=%u) BWscale=%d,%s, ret=%d\n",
                       i, E->ShaperId, in, out, (int)s, r == 0 ? "success" : "failed", r);
        }
        if (r != 0) {
            SHAPER_LOG(QN_LOG_LEVEL_ERROR, "Shaper BandWidth Set failed(engineId: %u ret: %d)\n", i, r);
            return r;
        }
        // 2. bursts
        QN_CONF_ENGINE_MULTI_VALUE b;
        memset(&b, 0, sizeof(b));
        b.Type = QN_ENGINE_CMD_burstMS;
        b.ShaperId = E->ShaperId;
        b.Num = 2;
        b.Value[0] = c.InBurstMs;
        b.Value[1] = c.OutBurstMs;
        r = QN_BaseDpConfEngineMultiSet(i, &b) == 0 ? 0 : -QN_ERR_ENGINE_CONF_FAILED;
        if (r != 0) {
            SHAPER_LOG(QN_LOG_LEVEL_ERROR, "set BurstMs failed(engineId=%u shaperId=%d ret: %d)\n", i, E->ShaperId, r);
            return r;
        }
        // 3. limits (every engine the full ones); engine 0's shaper is kept. The engines have
        // priorities 0 to 7 and refuse a table naming another: an entry of priority 8 (which the
        // agent accepts) is left out here as the limit table leaves it out, not refused.
        QN_CONF_ENGINE_BANDLIMIT l;
        memset(&l, 0, sizeof(l));
        l.ShaperId = c.ShaperId;
        l.SharePriority = c.BandLimit.SharePriority;
        for (uint8_t k = 0; k < c.BandLimit.Num && k < 8; k++)
            if (c.BandLimit.BandLimit[k].Priority < 8)
                l.BandLimit[l.Num++] = c.BandLimit.BandLimit[k];
        r = QN_BaseDpConfEngineBandLimitSet(i, &l, i == 0, &E->EngineShaper);
        if (r != 0) {
            SHAPER_LOG(QN_LOG_LEVEL_ERROR, "%s: set EngineBandLimit failed(engineId: %u ret: %d)\n",
                       "_QN_ShaperConfToEngine", i, r);
            return r;
        }
        // 4. base burst bytes from engine 0, 5. bucket sizes for this engine
        if (i == 0) {
            // Engine 0 is the first in the loop, so its burst sizes are in place when the later
            // engines copy them into their buckets.
            for (int j = 0; j < 8; j++) {
                E->InBurstBytes[j] = E->EngineShaper.In[j].BurstBytes;
                E->OutBurstBytes[j] = E->EngineShaper.Out[j].BurstBytes;
            }
        }
        for (uint32_t j = 0; j < E->EngineShaper.BucketCnt && j < 8; j++) {
            E->BucketState[i].In[j].BucketSize = E->InBurstBytes[j];
            E->BucketState[i].Out[j].BucketSize = E->OutBurstBytes[j];
        }
        // 6. guarantees up to priority 6
        QN_CONF_ENGINE_BANDLIMIT g;
        memset(&g, 0, sizeof(g));
        g.ShaperId = c.ShaperId;
        g.SharePriority = c.GuaranteeBandLimit.SharePriority;
        for (uint8_t k = 0; k < c.GuaranteeBandLimit.Num && k < 8; k++)
            if (c.GuaranteeBandLimit.BandLimit[k].Priority <= 6)
                g.BandLimit[g.Num++] = c.GuaranteeBandLimit.BandLimit[k];
        r = QN_BaseDpConfEngineBandwidthGuaranteesSet(i, &g);
        if (r != 0) {
            SHAPER_LOG(QN_LOG_LEVEL_ERROR, "Shaper Guarantee BandWidth Set failed(engineId: %u ret: %d)\n", i, r);
            return r;
        }
    }
    return 0;
}

void HeadSet(QN_SHAPER_BANDWIDTH *Bw, uint8_t SharePriority, uint8_t Num)
{
    // Packs both values into the bytes of Head[2], SharePriority first. Calculate reads that first
    // byte back, and CarryOver compares the whole word, so a change of either value counts as a
    // difference.
    uint8_t b[4] = {SharePriority, Num, 0, 0};
    memcpy(&Bw->Head[2], b, sizeof(b));
}

// Builds the limit table from the adjusted configuration: Pri holds the configured priorities,
// PriSum a figure for all eight, and Other the bytes that fit into the maximum delay. It runs
// before the entry is published and therefore takes no lock.
void LimitInit(ShaperEntry *E)
{
    QN_SHAPER_BANDWIDTH &l = E->Limit;
    memset(&l, 0, sizeof(l));
    for (auto &p : l.Pri)
        p.Priority = QN_SHAPER_PRI_UNSET;
    l.Head[0] = E->Conf.WanKbps;
    l.Head[1] = E->Conf.WanInKbps;
    const QN_CONF_ENGINE_BANDLIMIT &b = E->Conf.BandLimit;
    HeadSet(&l, b.SharePriority, b.Num);
    for (uint8_t i = 0; i < b.Num && i < 8; i++) {
        const uint8_t p = b.BandLimit[i].Priority;
        if (p >= 8) {
            SHAPER_LOG(QN_LOG_LEVEL_WARN, "Invalid priority %u, ignore\n", p);
            continue;
        }
        l.Pri[p] = {p, b.BandLimit[i].Inkbps, b.BandLimit[i].Outkbps};
    }
    // Priority 0 always ends up set, with the full bandwidth unless configured. The filling below
    // and the accumulators in Calculate rely on that.
    if (l.Pri[0].Priority == QN_SHAPER_PRI_UNSET)
        l.Pri[0] = {0, l.Head[1], l.Head[0]};
    // Kilobits per second times milliseconds are bits, so an eighth of the delay gives bytes:
    // 10000 ms become 1250, and 1000 kbps then allow 1250000 bytes.
    const uint64_t delay = static_cast<uint32_t>(sg_SchdMaxDelayMS.load()) / 8;
    QN_SHAPER_PRI_BW cur = l.Pri[0];
    for (uint32_t p = 0; p < 8; p++) {
        // An unset priority inherits from the nearest lower one that is set: with 0 and 3
        // configured, 1 and 2 take the values of 0, and 4 to 7 those of 3.
        if (l.Pri[p].Priority != QN_SHAPER_PRI_UNSET)
            cur = l.Pri[p];
        l.PriSum[p] = {p, cur.Inkbps, cur.Outkbps};
        const uint64_t ti = l.PriSum[p].Inkbps * delay, to = l.PriSum[p].Outkbps * delay;
        // Capped at 0x3FFFFFFF, which a delay of 10000 ms reaches from 858994 kbps on.
        l.Other[p] = {p, ti > 0x3FFFFFFE ? 0x3FFFFFFFu : static_cast<uint32_t>(ti),
                      to > 0x3FFFFFFE ? 0x3FFFFFFFu : static_cast<uint32_t>(to)};
        SHAPER_LOG(QN_LOG_LEVEL_DEBUG, "priority %u Inkbps %u Outkbps %u, BWThreshold InBytes %u OutBytes %u\n", p,
                   l.PriSum[p].Inkbps, l.PriSum[p].Outkbps, l.Other[p].Inkbps, l.Other[p].Outkbps);
    }
}

void CopyStats(const QN_STATS_NETIO *From, QN_STATS_NETIO *To)
{
    // Each counter is read atomically, but the four are no common snapshot: a packet being counted
    // may show in one and not yet in another.
    To->PktsInCnt = __atomic_load_n(&From->PktsInCnt, __ATOMIC_RELAXED);
    To->PktsOutCnt = __atomic_load_n(&From->PktsOutCnt, __ATOMIC_RELAXED);
    To->BytesInCnt = __atomic_load_n(&From->BytesInCnt, __ATOMIC_RELAXED);
    To->BytesOutCnt = __atomic_load_n(&From->BytesOutCnt, __ATOMIC_RELAXED);
}

void StoreStats(const QN_STATS_NETIO *From, QN_STATS_NETIO *To)
{
    QN_STATS_NETIO v;
    CopyStats(From, &v);
    __atomic_store_n(&To->PktsInCnt, v.PktsInCnt, __ATOMIC_RELAXED);
    __atomic_store_n(&To->PktsOutCnt, v.PktsOutCnt, __ATOMIC_RELAXED);
    __atomic_store_n(&To->BytesInCnt, v.BytesInCnt, __ATOMIC_RELAXED);
    __atomic_store_n(&To->BytesOutCnt, v.BytesOutCnt, __ATOMIC_RELAXED);
}

// Moves the history of a replaced entry into its successor, so that totals do not fall back to
// zero on a configuration change. Called before the new entry is published.
void CarryOver(const ShaperEntry *Old, ShaperEntry *New)
{
    StoreStats(Old->Stats, New->Stats);
    for (int p = 0; p < 8; p++)
        StoreStats(Old->PriStats[p], New->PriStats[p]);
    StoreStats(Old->LeasedStats, New->LeasedStats);
    // The baselines have to move along with the counters. Against a zero baseline, the next
    // calculation would take the whole history for the traffic of one interval.
    New->LastStats = Old->LastStats;
    memcpy(New->LastPriStats, Old->LastPriStats, sizeof(New->LastPriStats));
    New->LastLeasedStats = Old->LastLeasedStats;
    New->LastCalcMs = Old->LastCalcMs;
    const QN_SHAPER_BANDWIDTH &a = Old->Limit, &b = New->Limit;
    // Smoothed usage is kept only while the totals, the shared priority, the entry count and the
    // compared priorities are unchanged. Otherwise it starts from the zeroes of the fresh
    // allocation.
    bool same = a.Head[0] == b.Head[0] && a.Head[1] == b.Head[1] && a.Head[2] == b.Head[2];
    const uint8_t num = static_cast<uint8_t>(New->Conf.BandLimit.Num);
    for (uint8_t p = 0; same && p < num && p < 8; p++)
        same = a.Pri[p].Priority == b.Pri[p].Priority;
    if (!same)
        return;
    New->Used.Head[0] = Old->Used.Head[0];
    New->Used.Head[1] = Old->Used.Head[1];
    for (int p = 0; p < 8; p++) {
        New->Used.Pri[p] = Old->Used.Pri[p];
        New->Used.PriSum[p].Inkbps = Old->Used.PriSum[p].Inkbps;
        New->Used.PriSum[p].Outkbps = Old->Used.PriSum[p].Outkbps;
    }
}

// Adds or replaces a shaper; with ReAdd it rebuilds the present one so that a new maximum delay
// takes effect. The new entry is prepared completely while the old one still serves readers, and a
// failure leaves the old one published.
int ShaperAdd(const QN_CONF_SHAPER *Conf, bool ReAdd)
{
    const int fail = s_TestFailAdd.load();
    if (fail != 0)
        return fail;
    // These checks protect later steps: both limit tables have eight places, and the id indexes
    // the shaper table.
    if (Conf->ShaperId >= QN_SHAPER_MAX || Conf->BandLimit.Num > 8 || Conf->GuaranteeBandLimit.Num > 8 ||
        Conf->WanKbps == 0 || Conf->WanInKbps == 0 || Conf->InBurstMs == 0 || Conf->OutBurstMs == 0) {
        SHAPER_LOG(QN_LOG_LEVEL_INFO, "Shaper %d create failed\n", Conf->ShaperId);
        return -QN_ERR_SHAPER_INVALID_ARG;
    }
    const uint8_t id = Conf->ShaperId;
    std::unique_lock<std::mutex> writer(s_WriterLock);
    // The answer stays true for the rest of the function, because adds and deletes need the lock
    // just taken.
    const bool existed = QN_IsShaperExist(id) != 0;
    // A re-add applies the entry in place as it is now: one that a full configuration's end
    // deleted after the caller read it stays deleted.
    if (ReAdd && !existed)
        return -QN_ERR_SHAPER_NOT_FOUND;
    auto *e = static_cast<ShaperEntry *>(ZeroAlloc(sizeof(ShaperEntry)));
    if (!e) {
        SHAPER_LOG(QN_LOG_LEVEL_INFO, "Shaper %d create failed\n", id);
        return -QN_ERR_SHAPER_NO_MEM;
    }
    e->Conf = *Conf;
    if (ReAdd) {
        // Writers are serialised here: the entry read is the one in place.
        e->Conf = g_Shaper[id]->Conf;
    }
    // A zero would make the bandwidth scale zero, which ConfToEngine refuses.
    if (e->Conf.SharedNum == 0)
        e->Conf.SharedNum = 1;
    // The stored configuration is already adjusted, and a second pass would sum the sums: 600, 500
    // and 300 would become 1400, 800 and 300.
    if (!ReAdd) {
        AdjustBandLimit(&e->Conf);
        AdjustGuarantees(&e->Conf);
    }
    e->PersistentFlag = e->Conf.PersistentFlag & 1;
    e->ShaperId = id;
    // Initialised before the first step that can fail, since FreeEntry destroys both locks.
    QN_SpinlockInit(&e->BwLock);
    QN_SpinlockInit(&e->BypassLock);
    e->SchdMaxDelayMS = static_cast<uint32_t>(sg_SchdMaxDelayMS.load());
    const uint8_t n = QN_EngineNum();
    int ret = 0;
    // With no engines, room for one pair is still requested, so that a null result can only mean a
    // failed allocation.
    e->BucketState = static_cast<BucketPair *>(ZeroAlloc(sizeof(BucketPair) * (n ? n : 1)));
    e->Stats = static_cast<QN_STATS_NETIO *>(ZeroAlloc(sizeof(QN_STATS_NETIO)));
    e->LeasedStats = static_cast<QN_STATS_NETIO *>(ZeroAlloc(sizeof(QN_STATS_NETIO)));
    bool ok = e->BucketState && e->Stats && e->LeasedStats;
    for (auto &p : e->PriStats) {
        p = static_cast<QN_STATS_NETIO *>(ZeroAlloc(sizeof(QN_STATS_NETIO)));
        ok = ok && p;
    }
    if (!ok)
        ret = -QN_ERR_SHAPER_NO_MEM;
    // Counts only completed bindings, because these are the ones the error path has to turn back
    // to the old entry.
    uint8_t bound = 0; // engines whose shaper now reads this entry's stamp and bucket states
    for (uint8_t i = 0; ret == 0 && i < n; i++) {
        ret = SchdMaxDelaySet(i, e);
        if (ret != 0)
            break;
        ret = QN_BaseEngineCreateShaper(i, id, &e->AgentTokenTS, e->BucketState[i].In, e->BucketState[i].Out);
        if (ret != 0)
            SHAPER_LOG(QN_LOG_LEVEL_ERROR, "Create engine.%d  shaper.%d failed, ret=%d\n", i, id, ret);
        else
            bound = static_cast<uint8_t>(i + 1);
    }
    // The engines' shapers exist only from here on, so the bandwidth settings follow their
    // creation.
    if (ret == 0) {
        ret = ConfToEngine(e);
        if (ret != 0)
            SHAPER_LOG(QN_LOG_LEVEL_ERROR, "QN_ShaperConfToEngine failed(ret: %d)\n", ret);
    }
    ShaperEntry *old = nullptr;
    if (ret == 0) {
        LimitInit(e);
        // Carrying over and swapping happen under one lock, so the entry whose history is copied
        // is the one being replaced.
        QN_SpinLock_BH(ArrLock());
        old = g_Shaper[id];
        if (old)
            CarryOver(old, e);
        else
            e->LastCalcMs = NowMs();
        QN_RcuAssignPointer(g_Shaper[id], e);
        QN_SpinUnlock_BH(ArrLock());
    }
    // Waits until readers that may have fetched the old pointer have left their read sections;
    // only then may the old entry be freed. The engines were bound to the new one further up.
    QN_SynchronizeRcu();
    if (ret == 0) {
        MapSet(id, true);
        SHAPER_LOG(QN_LOG_LEVEL_INFO, "Shaper %d create success\n", id);
        FreeEntry(old);
        writer.unlock();
        // Outside the writers' lock: a full configuration's end holds the map's lock while it
        // deletes. A re-add is no word from the controller: what the running full configuration
        // has not sent again is still deleted at its end.
        if (!ReAdd && QN_DpFullConfigOps()->IsRunning())
            QN_ShaperFullConfigMapDel(id);
        return 0;
    }
    // The engines run: a scheduler already made may be carrying packets, so it goes on each
    // engine's own thread, as the settings above did. Destroyed from here it was freed under the
    // engine's feet.
    bool keep = false;
    // No shaper had this id before, so whatever the engines created for it goes, also on those
    // where the binding was not reached.
    if (!existed) {
        for (uint8_t i = 0; i < n; i++)
            QN_BaseEngineDestroyShaper(i, id);
    } else {
        // The engines bound to this entry read its stamp and bucket states on every refill: they
        // go back to the entry that stays in place before this one is freed.
        ShaperEntry *cur = g_Shaper[id];
        for (uint8_t i = 0; i < bound; i++) {
            const int r = cur ? QN_BaseEngineCreateShaper(i, id, &cur->AgentTokenTS, cur->BucketState[i].In,
                                                          cur->BucketState[i].Out)
                              : -QN_ERR_SHAPER_NOT_FOUND;
            if (r != 0) {
                SHAPER_LOG(QN_LOG_LEVEL_ERROR, "Create engine.%d  shaper.%d failed, ret=%d\n", i, id, r);
                keep = true; // that engine may still read it: never freed
            }
        }
    }
    if (!keep)
        FreeEntry(e);
    SHAPER_LOG(QN_LOG_LEVEL_INFO, "Shaper %d create failed\n", id);
    return ret;
}

// The entry of an id inside the caller's read section, or null.
ShaperEntry *Lookup(uint8_t Id)
{
    // The id is checked before it is used as an index. The pointer is valid only until the
    // caller's read section ends.
    return Id < QN_SHAPER_MAX ? QN_RcuDereference(g_Shaper[Id]) : nullptr;
}

void Count(QN_STATS_NETIO *S, bool In, uint32_t Bytes)
{
    __atomic_fetch_add(In ? &S->PktsInCnt : &S->PktsOutCnt, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(In ? &S->BytesInCnt : &S->BytesOutCnt, Bytes, __ATOMIC_RELAXED);
}

// Runs F on the entry inside a read section, which holds off the grace period that adds and
// deletes wait for before freeing. F must neither keep the pointer nor block. An unknown id is
// skipped silently.
template <typename Fn>
void WithEntry(uint8_t Id, Fn F)
{
    QN_RcuReadGuard rcu;
    ShaperEntry *e = Lookup(Id);
    if (e)
        F(e);
}

// Like WithEntry, but tells the caller when the id is unknown; the output is then left untouched.
template <typename Fn>
int ReadEntry(uint8_t Id, Fn F)
{
    QN_RcuReadGuard rcu;
    ShaperEntry *e = Lookup(Id);
    if (!e)
        return -QN_ERR_SHAPER_NOT_FOUND;
    F(e);
    return 0;
}

uint32_t Kbps(uint64_t Cur, uint64_t Prev, uint32_t Secs)
{
    // A counter that has not grown, or no full second, gives 0, which also avoids a wrapped
    // difference and a division by zero. Growth of 2500000 bytes in 2 seconds gives 10000 kbps.
    if (Cur <= Prev || Secs == 0)
        return 0;
    return static_cast<uint32_t>(((Cur - Prev) * 8 / Secs) / 1000);
}

uint32_t Smooth(uint32_t Old, uint32_t Rate)
{
    // Moves an eighth of the way to the new rate: from 0, a steady 8000 gives 1000, then 1875.
    // Dividing each term by itself rounds down.
    return Old * 7 / 8 + Rate / 8;
}

// Turns counter growth since the last run into smoothed rates, then builds the usage sums in the
// same shape as the limit sums, so that QN_ShaperGetPriorityBandWidth can subtract one from the
// other.
void Calculate(ShaperEntry *E, uint32_t Now)
{
    QN_SpinLock_BH(&E->BwLock);
    // The unsigned difference survives a clock wrap: from 0xFFFFFC18 to 1000 are 2000 ms, hence 2
    // seconds.
    const uint32_t secs = (Now - E->LastCalcMs) / 1000;
    QN_STATS_NETIO cur, pri[8];
    CopyStats(E->Stats, &cur);
    for (int p = 0; p < 8; p++)
        CopyStats(E->PriStats[p], &pri[p]);
    QN_SHAPER_BANDWIDTH &u = E->Used;
    const QN_SHAPER_BANDWIDTH &l = E->Limit;
    if (secs >= 1) {
        u.Head[0] = Smooth(u.Head[0], Kbps(cur.BytesOutCnt, E->LastStats.BytesOutCnt, secs));
        u.Head[1] = Smooth(u.Head[1], Kbps(cur.BytesInCnt, E->LastStats.BytesInCnt, secs));
        uint64_t accIn = 0, accOut = 0;
        // Bytes of an unset priority count toward the nearest lower one that is set. With 0 and 2
        // set, traffic of priorities 3 to 7 joins that of 2, and 1 joins 0. Priority 0 is always
        // set, so nothing is left over at the end.
        for (int p = 7; p >= 0; p--) {
            // Signed, so that a counter below its baseline is ignored instead of adding a huge
            // value.
            const int64_t di = static_cast<int64_t>(pri[p].BytesInCnt - E->LastPriStats[p].BytesInCnt);
            const int64_t dout = static_cast<int64_t>(pri[p].BytesOutCnt - E->LastPriStats[p].BytesOutCnt);
            if (di > 0)
                accIn += static_cast<uint64_t>(di);
            if (dout > 0)
                accOut += static_cast<uint64_t>(dout);
            if (l.Pri[p].Priority != QN_SHAPER_PRI_UNSET) {
                u.Pri[p].Inkbps = Smooth(u.Pri[p].Inkbps, Kbps(accIn, 0, secs));
                u.Pri[p].Outkbps = Smooth(u.Pri[p].Outkbps, Kbps(accOut, 0, secs));
                accIn = accOut = 0;
            }
        }
    }
    uint8_t share = 0;
    memcpy(&share, &l.Head[2], 1);
    uint32_t sumIn = 0, sumOut = 0;
    // A shared priority is charged with its own use and that of the higher ones; one above the
    // shared priority only with its own. With share 5 and uses of 100, 200 and 50 at 7, 5 and 0,
    // the sums are 100, 300 and 350.
    for (int p = 7; p >= 0; p--) {
        if (l.Pri[p].Priority == QN_SHAPER_PRI_UNSET)
            continue;
        sumIn += u.Pri[p].Inkbps;
        sumOut += u.Pri[p].Outkbps;
        u.PriSum[p].Inkbps = p <= share ? sumIn : u.Pri[p].Inkbps;
        u.PriSum[p].Outkbps = p <= share ? sumOut : u.Pri[p].Outkbps;
    }
    // Unset priorities take the sum of the nearest lower set one, the same rule LimitInit uses for
    // the limits.
    uint32_t lastIn = 0, lastOut = 0;
    for (int p = 0; p < 8; p++) {
        if (l.Pri[p].Priority == QN_SHAPER_PRI_UNSET) {
            u.PriSum[p].Inkbps = lastIn;
            u.PriSum[p].Outkbps = lastOut;
        } else {
            lastIn = u.PriSum[p].Inkbps;
            lastOut = u.PriSum[p].Outkbps;
        }
    }
    E->LastStats = cur;
    memcpy(E->LastPriStats, pri, sizeof(pri));
    QN_STATS_NETIO leased;
    CopyStats(E->LeasedStats, &leased);
    if (secs >= 1) {
        E->LeasedUsedOutKbps =
            Smooth(E->LeasedUsedOutKbps, Kbps(leased.BytesOutCnt, E->LastLeasedStats.BytesOutCnt, secs));
        E->LeasedUsedInKbps = Smooth(E->LeasedUsedInKbps, Kbps(leased.BytesInCnt, E->LastLeasedStats.BytesInCnt, secs));
    }
    E->LastLeasedStats = leased;
    E->LastCalcMs = Now;
    QN_SpinUnlock_BH(&E->BwLock);
}

} // namespace

void QN_ShaperTestFailAdd(int Ret)
{
    s_TestFailAdd.store(Ret);
}

void QN_ShaperTestReAddHookSet(void (*Hook)(uint8_t ShaperId))
{
    s_TestReAddHook.store(Hook);
}

int QN_ShaperAdd(const QN_CONF_SHAPER *Conf)
{
    if (!Conf)
        return -QN_ERR_SHAPER_INVALID_ARG;
    return ShaperAdd(Conf, false);
}

void QN_ShaperDel(uint8_t ShaperId, int Sync)
{
    SHAPER_LOG(QN_LOG_LEVEL_INFO, "deleting shaper %d\n", ShaperId);
    if (ShaperId >= QN_SHAPER_MAX) {
        SHAPER_LOG(QN_LOG_LEVEL_INFO, "Shaper %d deleted.\n", ShaperId);
        return;
    }
    // Held until the entry is freed, so a failing add cannot bind engines back to an entry that is
    // going away.
    std::lock_guard<std::mutex> writer(s_WriterLock);
    MapSet(ShaperId, false);
    QN_SpinLock_BH(ArrLock());
    ShaperEntry *e = g_Shaper[ShaperId];
    // Unpublished first: lookups from now on find nothing, and the wait below covers those that
    // still hold the pointer.
    QN_RcuAssignPointer(g_Shaper[ShaperId], static_cast<ShaperEntry *>(nullptr));
    QN_SpinUnlock_BH(ArrLock());
    QN_SynchronizeRcu();
    if (e) {
        // The engines' shapers hold addresses inside the entry, so they are destroyed before it is
        // freed.
        for (uint8_t i = 0; i < QN_EngineNum(); i++) {
            if (Sync)
                QN_BaseEngineDestroyShaperSync(i, ShaperId);
            else
                QN_BaseEngineDestroyShaper(i, ShaperId);
        }
        FreeEntry(e);
    }
    SHAPER_LOG(QN_LOG_LEVEL_INFO, "Shaper %d deleted.\n", ShaperId);
}

int QN_ShaperConfGet(uint8_t ShaperId, QN_CONF_SHAPER *Out)
{
    return ReadEntry(ShaperId, [&](ShaperEntry *e) { *Out = e->Conf; });
}

int QN_ShaperPersisFlagGet(uint8_t ShaperId, uint8_t *Out)
{
    return ReadEntry(ShaperId, [&](ShaperEntry *e) { *Out = e->PersistentFlag; });
}

int QN_IsShaperExist(uint8_t ShaperId)
{
    QN_RcuReadGuard rcu;
    return Lookup(ShaperId) ? 1 : 0;
}

int QN_ShaperCnt(void)
{
    return __builtin_popcountll(__atomic_load_n(&g_ShaperFullMap[0], __ATOMIC_RELAXED)) +
           __builtin_popcountll(__atomic_load_n(&g_ShaperFullMap[1], __ATOMIC_RELAXED));
}

void QN_ShaperGenerateFullConfigMap(void)
{
    // One read section spans the whole walk, so no entry it meets can be freed during it.
    QN_RcuReadGuard rcu;
    for (uint32_t id = 0; id < QN_SHAPER_MAX; id++)
        if (Lookup(static_cast<uint8_t>(id)))
            QN_ShaperFullConfigMapAdd_NL(static_cast<uint8_t>(id));
}

void QN_ShaperGetSchdMaxDelayMS(int32_t *Out)
{
    if (Out)
        *Out = sg_SchdMaxDelayMS.load();
}

int QN_ShaperSetSchdMaxDelayMS(int32_t Ms)
{
    if (Ms <= 0)
        return -QN_ERR_SHAPER_INVALID_ARG;
    // Stored before the loop, because ShaperAdd takes the delay from here and not from an
    // argument. It stays stored when a re-add fails, and later adds use it.
    sg_SchdMaxDelayMS.store(Ms);
    int ret = 0;
    for (uint32_t id = 0; id < QN_SHAPER_MAX; id++) {
        QN_CONF_SHAPER c;
        if (QN_ShaperConfGet(static_cast<uint8_t>(id), &c) != 0)
            continue;
        void (*hook)(uint8_t) = s_TestReAddHook.load();
        if (hook != nullptr)
            hook(static_cast<uint8_t>(id));
        // Only the id of this copy and its validity checks matter: ShaperAdd reads the
        // configuration again under the writer lock, so a change made since the read above is not
        // undone.
        ret = ShaperAdd(&c, true);
        if (ret == -QN_ERR_SHAPER_NOT_FOUND) {
            ret = 0; // deleted meanwhile: nothing to apply the delay to
            continue;
        }
        if (ret != 0) {
            SHAPER_LOG(QN_LOG_LEVEL_WARN, "Shaper set shaper %u schdMaxDelayMs failed\n", id);
            break;
        }
    }
    return ret;
}

void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes)
{
    WithEntry(ShaperId, [&](ShaperEntry *e) { Count(e->Stats, true, Bytes); });
}

void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes)
{
    WithEntry(ShaperId, [&](ShaperEntry *e) { Count(e->Stats, false, Bytes); });
}

void QN_ShaperPriIncInStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    // A priority above 7 has no counters and is dropped.
    if (Priority < 8)
        WithEntry(ShaperId, [&](ShaperEntry *e) { Count(e->PriStats[Priority], true, Bytes); });
}

void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    if (Priority < 8)
        WithEntry(ShaperId, [&](ShaperEntry *e) { Count(e->PriStats[Priority], false, Bytes); });
}

void QN_ShaperIncLeasedInStats(uint8_t ShaperId, uint32_t Bytes)
{
    WithEntry(ShaperId, [&](ShaperEntry *e) { Count(e->LeasedStats, true, Bytes); });
}

void QN_ShaperIncLeasedOutStats(uint8_t ShaperId, uint32_t Bytes)
{
    WithEntry(ShaperId, [&](ShaperEntry *e) { Count(e->LeasedStats, false, Bytes); });
}

int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (!Stats)
        return -QN_ERR_SHAPER_NOT_FOUND;
    return ReadEntry(ShaperId, [&](ShaperEntry *e) { CopyStats(e->Stats, Stats); });
}

int QN_ShaperGetStatsPerCpu(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    // The counters are shared by all CPUs, so this gives the same totals as QN_ShaperGetStats.
    return QN_ShaperGetStats(ShaperId, Stats);
}

int QN_ShaperGetLeasedStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (!Stats)
        return -QN_ERR_SHAPER_NOT_FOUND;
    return ReadEntry(ShaperId, [&](ShaperEntry *e) { CopyStats(e->LeasedStats, Stats); });
}

// Stats must have room for eight elements, one per priority.
int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (!Stats)
        return -QN_ERR_SHAPER_NOT_FOUND;
    return ReadEntry(ShaperId, [&](ShaperEntry *e) {
        for (int p = 0; p < 8; p++)
            CopyStats(e->PriStats[p], &Stats[p]);
    });
}

int QN_ShaperGetBandWidthLimit(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw)
{
    if (!Bw)
        return -QN_ERR_SHAPER_NOT_FOUND;
    return ReadEntry(ShaperId, [&](ShaperEntry *e) {
        QN_SpinLock_BH(&e->BwLock);
        *Bw = e->Limit;
        QN_SpinUnlock_BH(&e->BwLock);
    });
}

int QN_ShaperGetBandWidthUsed(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw)
{
    if (!Bw)
        return -QN_ERR_SHAPER_NOT_FOUND;
    // Copied under BwLock, since Calculate rewrites the figures in several passes and a reader
    // could otherwise see half of them.
    return ReadEntry(ShaperId, [&](ShaperEntry *e) {
        QN_SpinLock_BH(&e->BwLock);
        *Bw = e->Used;
        QN_SpinUnlock_BH(&e->BwLock);
    });
}

int QN_ShaperGetLeasedBandWidthUsed(uint8_t ShaperId, uint32_t *InKbps, uint32_t *OutKbps)
{
    if (!InKbps || !OutKbps)
        return -QN_ERR_SHAPER_NOT_FOUND;
    return ReadEntry(ShaperId, [&](ShaperEntry *e) {
        QN_SpinLock_BH(&e->BwLock);
        *InKbps = e->LeasedUsedInKbps;
        *OutKbps = e->LeasedUsedOutKbps;
        QN_SpinUnlock_BH(&e->BwLock);
    });
}

int QN_ShaperGetPriorityBandWidth(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                  uint64_t *Remaining)
{
    // The mask keeps the index within the eight priorities; 8 is treated as 0.
    const uint8_t p = Priority & 7;
    return ReadEntry(ShaperId, [&](ShaperEntry *e) {
        QN_SpinLock_BH(&e->BwLock);
        const bool out = Direction == 1;
        // The summed figures are used, so a shared priority also feels what the higher ones
        // consume. Direction 1 is outbound, any other value inbound.
        const int32_t lim = static_cast<int32_t>(out ? e->Limit.PriSum[p].Outkbps : e->Limit.PriSum[p].Inkbps);
        const int32_t used = static_cast<int32_t>(out ? e->Used.PriSum[p].Outkbps : e->Used.PriSum[p].Inkbps);
        const int32_t total = static_cast<int32_t>(out ? e->Limit.Head[0] : e->Limit.Head[1]);
        const int32_t totalUsed = static_cast<int32_t>(out ? e->Used.Head[0] : e->Used.Head[1]);
        QN_SpinUnlock_BH(&e->BwLock);
        const int32_t a = lim - used, b = total - totalUsed;
        if (Limit)
            *Limit = static_cast<uint64_t>(static_cast<int64_t>(lim));
        // The smaller of the priority's and the shaper's headroom: with 5000 - 3000 and 10000 -
        // 9500 it is 500. Overuse gives a negative figure, sign-extended into the unsigned result.
        if (Remaining) // callers read it back as a signed 32-bit figure
            *Remaining = static_cast<uint64_t>(static_cast<int64_t>(a < b ? a : b));
    });
}

// Now must come from the same millisecond clock as NowMs, which stamps a new entry's LastCalcMs.
void _QN_ShaperBandWidthUsedCalculateAt(uint32_t Now)
{
    QN_RcuReadGuard rcu;
    for (uint32_t id = 0; id < QN_SHAPER_MAX; id++) {
        ShaperEntry *e = Lookup(static_cast<uint8_t>(id));
        if (e)
            Calculate(e, Now);
    }
}

void QN_ShaperBandWidthUsedCalculate(void)
{
    _QN_ShaperBandWidthUsedCalculateAt(NowMs());
}

void QN_ShaperBypassPacketToken(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint32_t Tokens)
{
    if (Priority > 7 || Direction > 1)
        return;
    // Charges tokens to the buckets that share the bandwidth. With a shared priority of 5, a
    // packet of priority 3 is charged to 3, 2, 1 and 0, and one of priority 7 to 7 and to 0
    // through 5, but not to 6.
    WithEntry(ShaperId, [&](ShaperEntry *e) {
        const uint8_t sp = e->Conf.BandLimit.SharePriority;
        const int32_t t = static_cast<int32_t>(Tokens);
        QN_SpinLock_BH(&e->BypassLock);
        if (Priority > sp) {
            e->BypassTokens[Priority][Direction] -= t;
            for (uint8_t q = 0; q <= sp && q < 8; q++)
                e->BypassTokens[q][Direction] -= t;
        } else {
            for (int q = Priority; q >= 0; q--)
                e->BypassTokens[q][Direction] -= t;
        }
        QN_SpinUnlock_BH(&e->BypassLock);
    });
}

int32_t QN_ShaperBypassTokens(uint8_t ShaperId, uint8_t Priority, uint8_t Direction)
{
    // An unknown id and an index out of range both read as 0, the same as a shaper without
    // bypassed traffic.
    int32_t v = 0;
    if (Priority < 8 && Direction < 2)
        WithEntry(ShaperId, [&](ShaperEntry *e) {
            QN_SpinLock_BH(&e->BypassLock);
            v = e->BypassTokens[Priority][Direction];
            QN_SpinUnlock_BH(&e->BypassLock);
        });
    return v;
}

void QN_ShaperModInit(void)
{
    QN_DatapathFeatureEnable(kFeatureEngineMultiShaper);
    QN_DatapathFeatureEnable(kFeatureEngineBandwidthGuarantees);
    ArrLock();
    QN_CtlShaperInit();
    // On failure the flag stays false, so the release skips the two exit calls but still deletes
    // the shapers.
    if (QN_ShaperImcConfInit() != 0) {
        SHAPER_LOG(QN_LOG_LEVEL_ERROR, "Init Shaper Imc Failed\n");
        return;
    }
    QN_ShaperFullConfigInit();
    gs_IsShaperInited = true;
}

void QN_ShaperModRelease(void)
{
    if (gs_IsShaperInited) {
        QN_ShaperFullConfigExit();
        QN_ShaperImcConfigExit();
    }
    // Shapers the WAN defaults added before the start go too.
    for (uint32_t id = 0; id < QN_SHAPER_MAX; id++)
        if (QN_IsShaperExist(static_cast<uint8_t>(id)))
            QN_ShaperDel(static_cast<uint8_t>(id), 1);
    gs_IsShaperInited = false;
}
