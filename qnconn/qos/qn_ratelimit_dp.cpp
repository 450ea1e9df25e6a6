// The rate limiter's running side: the table of instances with their memory indexes and
// references, the two-counter token buckets, the per-packet check with its per-address
// sub-limits, the flow-data helpers and throttle queries, the periodic report, the reclaim of
// idle sub-limits, the text printouts and the module's start and stop.
#include "qnconn/qos/qn_ratelimit_dp.h"

#include <atomic>

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/processor/qn_processor.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_time.h"

// Keeps rate-limit instances in a table reached by a memory index (mid) or by customer and limit
// id, and decides whether a packet passes, is throttled or is dropped. The table holds one
// reference to an instance until its deletion; a counted look-up adds one that the caller must put
// back. A packet check tries CheckKnownFlow first and falls back to CheckResolving; both refill
// the buckets, decide, then charge. Locks nest table before instance and parent before sub-limit.
// QN_RateLimitInit sets the table up before it starts the timers, and QN_RateLimitExit stops them
// before the table is freed.
QN_RATE_LIMIT_TBL g_RateLimitTable;
// Handle passed with the allocations and frees made here; -1 while the module is not started.
int g_RateLimitModId = -1;

namespace {

// Filled by the report loop and sent from here, under s_ReportLock, so two reports cannot mix
// their records.
QN_RATE_LIMIT_STATE_NOTIFY g_RateLimitNotify;
// A replacement clock when set; null selects the coarse system clock. The 32-bit stamps and the
// 64-bit report time both come through it, so they stay comparable.
std::atomic<QN_RL_CLOCK_FUNC> s_Clock{nullptr};
// Read by the report tick of another module, which may run before this module starts.
std::atomic<bool> s_Inited{false};
// Lets the interval setters store a value without touching a timer that is not initialised yet or
// is already deleted.
bool s_TimersInited = false;

constexpr uint8_t kDispatchModRateLimit = 9;

void *RlAlloc(size_t Size)
{
    return QN_MemZeroAlloc_NoTrace(g_RateLimitModId, Size, 0);
}

void RlFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(g_RateLimitModId, Ptr);
}

// Sub-limits differ from configured limits in the list they are on, the space their ids come from
// and the way the table's reference is dropped, so this test steers creation, release and report.
bool IsSubLimit(uint8_t Type)
{
    return Type == QN_RATELIMIT_TYPE_PERIP_SUB_SRC || Type == QN_RATELIMIT_TYPE_PERIP_SUB_DST;
}

// A range test: it relies on the per-address types being numbered in sequence, from the source
// type to the combined one.
bool IsPerIpType(uint8_t Type)
{
    return Type >= QN_RATELIMIT_TYPE_SRCIP_HASH && Type <= QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH;
}

QN_RATE_LIMIT *SlotLoad(uint32_t Mid)
{
    // The upper bits of the mid pick the block and the low ten the slot, so mid 2050 is slot 2 of
    // block 2; the shift and the mask must describe the same block size. The caller must be in a
    // read section and must have checked the range of Mid, because the block array is indexed
    // without a test.
    QN_RATE_LIMIT_BLOCK *blk = QN_RcuDereference(g_RateLimitTable.Block[Mid >> 10]);
    return blk == nullptr ? nullptr : QN_RcuDereference(blk->Slot[Mid & (QN_RL_BLOCK_SIZE - 1)]);
}

uint32_t MidEnd()
{
    // One past the highest mid that the present blocks can hold. The acquire pairs with the
    // release in _QN_RateLimitCreate: whoever sees the new count also sees the block pointer
    // stored before it.
    return static_cast<uint32_t>(__atomic_load_n(&g_RateLimitTable.BlockNum, __ATOMIC_ACQUIRE)) * QN_RL_BLOCK_SIZE;
}

void LocalIdFree(uint32_t Id)
{
    // Without the flag the id is a bit position: 70 is bit 6 of word 1. An id beyond the map is
    // ignored.
    uint32_t bit = Id & ~QN_RL_LOCAL_ID_FLAG;
    if (bit < QN_RL_LOCAL_ID_BITS)
        g_RateLimitTable.LocalId[bit / 64].fetch_and(~(1ULL << (bit % 64)), std::memory_order_acq_rel);
}

// The first free local id, taken with one atomic or: a release from another thread never
// interleaves with it.
int LocalIdAlloc(uint32_t *Id)
{
    for (uint32_t w = 0; w < QN_RL_LOCAL_ID_BITS / 64; w++) {
        // The lowest zero bit is the candidate. With 0x7 in word 0 that is bit 3; if the old value
        // returned by the or already had bit 3, another thread won it, and the search goes on from
        // that newer value. Bit 6 of word 1 gives id 70 with the local flag.
        uint64_t cur = g_RateLimitTable.LocalId[w].load(std::memory_order_acquire);
        while (cur != ~0ULL) {
            uint32_t b = static_cast<uint32_t>(__builtin_ctzll(~cur));
            uint64_t prev = g_RateLimitTable.LocalId[w].fetch_or(1ULL << b, std::memory_order_acq_rel);
            if ((prev & (1ULL << b)) == 0) {
                *Id = (w * 64 + b) | QN_RL_LOCAL_ID_FLAG;
                return 0;
            }
            cur = prev | (1ULL << b);
        }
    }
    return -ENOSPC;
}

// Runs after a grace period, so a reader that found the instance in a slot or list before it was
// unlinked can still read its memory.
void FreeRcu(QN_RCU_HEAD *Head)
{
    RlFree(QN_CONTAINER_OF(Head, QN_RATE_LIMIT, Rcu));
}

uint32_t ChainOf(const uint8_t *Addr, int IsIpv4)
{
    // Sixteen bytes are read for IPv4 as well, and the sub-limit look-up compares all sixteen. An
    // IPv4 caller must therefore pass a 16-byte buffer whose last twelve bytes are the same for
    // the same address, or one address would get several sub-limits.
    uint32_t w[4];
    memcpy(w, Addr, sizeof(w));
    uint32_t h = IsIpv4 ? w[0] : w[0] + w[1] + w[2] + w[3];
    return QN_Hash32(h, QN_RL_PERIP_HASH_BITS);
}

QN_RATE_LIMIT *SubOfChainNode(QN_LIST_HEAD *Node)
{
    return QN_CONTAINER_OF(Node, QN_RATE_LIMIT, ChainNode);
}

// Takes a sub-limit out of its parent's chain and drops the table's reference it held, once:
// whoever clears InChain under the parent's lock drops it.
void SubLimitUnchainAndPut(QN_RATE_LIMIT *Sub)
{
    uint32_t parentMid, parentId;
    const QN_RATE_LIMIT *parentPtr;
    int row;
    {
        // The parent's identity is copied out and the sub-limit's lock released before the parent
        // is locked. Taking the parent's lock inside it would reverse the order used by
        // _QN_PerIpSubRateLimitGet, and the two could deadlock. The caller must hold a reference
        // of its own on Sub.
        QN_SpinGuard g(&Sub->Lock);
        parentMid = Sub->parentMid;
        parentId = Sub->ParentRateLimitId;
        parentPtr = Sub->Parent;
        row = Sub->Type == QN_RATELIMIT_TYPE_PERIP_SUB_SRC ? 0 : 1;
    }
    QN_RATE_LIMIT *parent = _QN_RateLimitGetByMID(parentMid);
    if (parent == nullptr)
        return; // the parent is going: its table release puts the sub-limit
    bool drop = false;
    {
        QN_SpinGuard g(&parent->Lock);
        QN_RATE_LIMIT_PERIP_TBL *tbl = parent->PerIpTbl[row];
        // A mid can be reused, so the instance found must also have the remembered address and id
        // before its table is touched. InChain then lets one of several racing callers through:
        // the first clears it, and the next sees 0 and drops nothing.
        if (parent == parentPtr && parent->RateLimitId == parentId && tbl != nullptr && Sub->InChain != 0) {
            QN_ListDel(&Sub->ChainNode);
            QN_InitListHead(&Sub->ChainNode);
            Sub->InChain = 0;
            tbl->EntryNum--;
            drop = true;
        }
    }
    _QN_RateLimitPut(parent);
    if (drop) {
        {
            QN_SpinGuard g(&Sub->Lock);
            Sub->Deleted = 1;
        }
        _QN_RateLimitPut(Sub);
    }
}

// Every sub-limit of a table handed over by its dead parent leaves the chain and loses the
// table's reference; then the table goes.
void PerIpTblRelease(QN_RATE_LIMIT_PERIP_TBL *Tbl)
{
    // The caller has already detached the table from a parent whose count is zero.
    // _QN_RateLimitGetByMID refuses such a parent, so SubLimitUnchainAndPut cannot reach this
    // table and the chains can be emptied without the parent's lock.
    if (Tbl == nullptr)
        return;
    for (uint32_t c = 0; c < QN_RL_PERIP_CHAINS; c++) {
        QN_LIST_HEAD *head = &Tbl->Chain[c];
        while (!QN_ListEmpty(head)) {
            QN_RATE_LIMIT *sub = SubOfChainNode(head->next);
            {
                QN_SpinGuard g(&sub->Lock);
                QN_ListDel(&sub->ChainNode);
                QN_InitListHead(&sub->ChainNode);
                sub->InChain = 0;
                sub->Deleted = 1;
            }
            // Called after the guard's scope has ended, because the put locks the sub-limit
            // itself. A packet check that still holds the sub-limit keeps it alive past this
            // point.
            _QN_RateLimitPut(sub);
        }
    }
    RlFree(Tbl);
}

// A bounded append that stops at the buffer's end.
void Append(char *Buf, uint32_t Size, uint32_t *Pos, const char *Format, ...) __attribute__((format(printf, 4, 5)));
void Append(char *Buf, uint32_t Size, uint32_t *Pos, const char *Format, ...)
{
    // Pos stays at or below Size - 1, where the terminator lies. With Size 16 and Pos 10, a text
    // of 9 characters would reach 19, so Pos becomes 15; later appends then stop here and the
    // truncated text stays terminated.
    if (*Pos + 1 >= Size)
        return;
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(Buf + *Pos, Size - *Pos, Format, ap);
    va_end(ap);
    if (n < 0)
        return;
    *Pos = *Pos + static_cast<uint32_t>(n) >= Size ? Size - 1 : *Pos + static_cast<uint32_t>(n);
}

// Gives up the table's reference once, however many deletions race: Deleted does this for
// configured limits and InChain for sub-limits. The caller must hold a reference of its own, since
// the put here may otherwise free Rl under it.
void DropTableRef(QN_RATE_LIMIT *Rl)
{
    if (IsSubLimit(Rl->Type)) {
        SubLimitUnchainAndPut(Rl);
        return;
    }
    bool drop = false;
    {
        QN_SpinGuard g(&Rl->Lock);
        if (Rl->Deleted == 0) {
            Rl->Deleted = 1;
            drop = true;
        }
    }
    if (drop)
        _QN_RateLimitPut(Rl);
}

// An interval of 0 hands reporting to QN_RateLimitReport, which another module's tick calls. The
// timer may still fire then, and this test keeps it from reporting as well.
void ReportTimerFn(QN_TIMER_S *)
{
    QN_RcuEnsureThreadRegistered();
    if (__atomic_load_n(&g_RateLimitTable.ReportInterval, __ATOMIC_ACQUIRE) != 0)
        _QN_RateLimitReport();
}

void ReclaimTimerFn(QN_TIMER_S *)
{
    QN_RcuEnsureThreadRegistered();
    QN_RL_DEBUG("[RLTimer]Ratelimit Reclaim Timer trigger(interval=%d)\n",
                __atomic_load_n(&g_RateLimitTable.ReclaimInterval, __ATOMIC_ACQUIRE));
    _QN_PerIpRateLimitRecalim();
}

int QN_RLStatusReport(const void *Buf, uint32_t Len)
{
    return QN_DpNotify(kDispatchModRateLimit, QN_DISPATCH_TYPE_RATELIMIT_NOTIFY_REPORT_STATS, Buf, Len);
}

} // namespace

void QN_RateLimitTimerFn(QN_TIMER_S *Timer)
{
    ReportTimerFn(Timer);
}

void QN_RateLimitPerIpReclaimTimerFn(QN_TIMER_S *Timer)
{
    ReclaimTimerFn(Timer);
}

void QN_RateLimitClockSet(QN_RL_CLOCK_FUNC Func)
{
    s_Clock.store(Func, std::memory_order_release);
}

// Buckets refill at most every 100 ms, so the coarse clock (a tick's resolution, read without
// the time counter) serves every stamp of the limiter; all of them come from here.
static uint64_t CoarseMs()
{
    struct timespec ts;
    // If the coarse clock cannot be read, the ordinary millisecond clock stands in, so that a
    // stamp is still produced.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return QN_GetCurrentMsecs();
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

static uint64_t NowMs64()
{
    QN_RL_CLOCK_FUNC f = s_Clock.load(std::memory_order_acquire);
    return f != nullptr ? f() : CoarseMs();
}

// The cut to 32 bits wraps after about 49.7 days. Stamps must therefore be compared by their
// difference and not by size, as the refill and the reclaim do.
uint32_t QN_RateLimitNowMs(void)
{
    return static_cast<uint32_t>(NowMs64());
}

// ---- lookups and references ----

// The first limit of the table; null while the module has never started, when the list head is
// still all zero (a rule may name a limit before the limiter is up).
static QN_LIST_HEAD *NormalFirst(void)
{
    return QN_RcuDereference(g_RateLimitTable.NormalList.next);
}

// Finds a configured limit by its two ids and returns it with a reference that the caller must put
// back. Only NormalList is walked, so the local id of a sub-limit is not found here.
QN_RATE_LIMIT *_QN_RateLimitGet(uint32_t CustomerId, uint32_t RateLimitId)
{
    QN_RcuEnsureThreadRegistered();
    QN_RcuReadGuard rcu;
    for (QN_LIST_HEAD *p = NormalFirst(); p != nullptr && p != &g_RateLimitTable.NormalList;
         p = QN_RcuDereference(p->next)) {
        QN_RATE_LIMIT *rl = QN_CONTAINER_OF(p, QN_RATE_LIMIT, List);
        if (rl->CustomerId != CustomerId || rl->RateLimitId != RateLimitId)
            continue;
        // A deleted limit that a packet check still holds is no longer configured: its ids name
        // the one added after it, if any. Found, it took the new configuration in its place
        // (reported as applied, then gone with the last holder) and new flows bound to it.
        QN_SpinGuard g(&rl->Lock);
        if (rl->ref == 0 || rl->Deleted != 0)
            continue;
        rl->ref++;
        return rl;
    }
    return nullptr;
}

// Returns the instance with a reference, or null. Mid 0 stands for no limit. The read section
// keeps the memory valid until the lock is taken; a count of 0 then means that the last holder is
// already removing it, and it must not be revived.
QN_RATE_LIMIT *_QN_RateLimitGetByMID(uint32_t Mid)
{
    if (Mid == 0 || Mid >= QN_RATELIMIT_MID_MAX)
        return nullptr;
    QN_RcuReadGuard rcu;
    QN_RATE_LIMIT *rl = SlotLoad(Mid);
    if (rl == nullptr)
        return nullptr;
    QN_SpinGuard g(&rl->Lock);
    if (rl->ref == 0)
        return nullptr;
    rl->ref++;
    return rl;
}

// No reference is taken and the read section ends on return. The result is good for a null test;
// to read through the pointer, the caller needs a read section of its own around the call.
QN_RATE_LIMIT *_QN_IsRateLimitValidUnref(uint32_t Mid)
{
    if (Mid == 0 || Mid >= QN_RATELIMIT_MID_MAX)
        return nullptr;
    QN_RcuReadGuard rcu;
    return SlotLoad(Mid);
}

// Must be called with neither the instance's lock nor the table's lock held, as both may be taken
// here.
void _QN_RateLimitPut(QN_RATE_LIMIT *Rl)
{
    // A holder that is not the last one only needs the instance's lock; the last one takes the
    // table's lock first, and the count is looked at again under both.
    {
        QN_SpinGuard g(&Rl->Lock);
        if (Rl->ref > 1) {
            Rl->ref--;
            return;
        }
    }
    QN_RATE_LIMIT_TBL &t = g_RateLimitTable;
    QN_RATE_LIMIT_PERIP_TBL *tbls[2] = {nullptr, nullptr};
    bool gone = false;
    QN_SpinLock(&t.Lock);
    QN_SpinLock(&Rl->Lock);
    // Between the two visits a look-up may have added a reference. The count then stays above zero
    // and nothing is removed.
    if (--Rl->ref == 0) {
        gone = true;
        if (IsSubLimit(Rl->Type)) {
            // The local id goes back to the map together with the instance, so an id is not handed
            // out again while its sub-limit still exists.
            LocalIdFree(Rl->RateLimitId);
            t.PerIpNum--;
        } else {
            // The address tables are taken off here but released after both locks are dropped:
            // releasing them puts sub-limits, and such a put may need the table's lock again.
            tbls[0] = Rl->PerIpTbl[0];
            tbls[1] = Rl->PerIpTbl[1];
            Rl->PerIpTbl[0] = Rl->PerIpTbl[1] = nullptr;
            t.NormalNum--;
        }
        // The list entry and the slot are cleared under the table's lock, so no new reader can
        // find the instance once its memory is queued for release.
        QN_ListDel_RCU(&Rl->List);
        QN_RcuAssignPointer(t.Block[Rl->mid >> 10]->Slot[Rl->mid & (QN_RL_BLOCK_SIZE - 1)],
                            static_cast<QN_RATE_LIMIT *>(nullptr));
        // Keeps NextRlMemId at the lowest free mid: with 9 next and mid 4 released it becomes 4,
        // and the next creation fills that hole.
        if (t.NextRlMemId == 0 || t.NextRlMemId > Rl->mid)
            t.NextRlMemId = Rl->mid;
    }
    QN_SpinUnlock(&Rl->Lock);
    QN_SpinUnlock(&t.Lock);
    if (!gone)
        return;
    QN_RL_DEBUG("delete ratelimit=%p id=%d\n", static_cast<void *>(Rl), Rl->RateLimitId);
    // The tables go before the instance's memory, so that no new instance can take its address
    // while a sub-limit still names it as its parent.
    PerIpTblRelease(tbls[0]);
    PerIpTblRelease(tbls[1]);
    QN_CallRcu(&Rl->Rcu, FreeRcu);
}

// Puts back one reference; the instance disappears only if it was the last.
void _QN_RateLimitDelete(QN_RATE_LIMIT *Rl)
{
    _QN_RateLimitPut(Rl);
}

// The reference is given back before returning, so the index is a hint: the limit may be deleted
// and its mid given to another. CheckResolving compares the ids again for that reason.
int QN_RateLimitMemIndexGet(uint32_t CustomerId, uint32_t RateLimitId, uint32_t *Mid)
{
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(CustomerId, RateLimitId);
    if (rl == nullptr) {
        *Mid = 0;
        return -1;
    }
    *Mid = rl->mid;
    _QN_RateLimitPut(rl);
    return 0;
}

// The outputs are written on success alone; for an unknown mid they keep their old contents.
int QN_RateLimitEntryIdGet(uint32_t Mid, uint32_t *CustomerId, uint32_t *RateLimitId)
{
    QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(Mid);
    if (rl == nullptr)
        return -1;
    *CustomerId = rl->CustomerId;
    *RateLimitId = rl->RateLimitId;
    _QN_RateLimitPut(rl);
    return 0;
}

uint16_t QN_RateLimitBlockNumGet(void)
{
    QN_SpinGuard g(&g_RateLimitTable.Lock);
    return g_RateLimitTable.BlockNum;
}

uint32_t QN_RateLimitNumGet(void)
{
    QN_SpinGuard g(&g_RateLimitTable.Lock);
    return g_RateLimitTable.NormalNum;
}

// ---- creation and removal ----

QN_RATE_LIMIT *_QN_RateLimitCreate(uint8_t Type)
{
    QN_RATE_LIMIT_TBL &t = g_RateLimitTable;
    // A first look without the lock spares an allocation when the table is full. It decides
    // nothing for good, and the same test is repeated under the lock.
    if (__atomic_load_n(&t.NextRlMemId, __ATOMIC_ACQUIRE) >= __atomic_load_n(&t.MaxRlMemId, __ATOMIC_ACQUIRE)) {
        QN_StatsInc(QN_STATS_IDX_RLMemIdFull);
        QN_RL_ERR("Error: RateLimit table full. \n");
        return nullptr;
    }
    auto *rl = static_cast<QN_RATE_LIMIT *>(RlAlloc(sizeof(QN_RATE_LIMIT)));
    if (rl == nullptr) {
        QN_StatsInc(QN_STATS_IDX_RLNoMemFailed);
        return nullptr;
    }
    QN_SpinlockInit(&rl->Lock);
    QN_InitListHead(&rl->ChainNode);
    QN_InitListHead(&rl->List);
    // This one reference belongs to the table and not to the caller. It is dropped through
    // DropTableRef when the limit is deleted or cannot be completed.
    rl->ref = 1;
    rl->Type = Type;
    rl->TimestampMs = QN_RateLimitNowMs();
    QN_SpinGuard g(&t.Lock);
    if (t.NextRlMemId >= t.MaxRlMemId) {
        QN_StatsInc(QN_STATS_IDX_RLMemIdFull);
        QN_RL_ERR("Error: RateLimit table full. \n");
        QN_SpinlockDestroy(&rl->Lock);
        RlFree(rl);
        return nullptr;
    }
    // The lowest free mid lies past the present blocks: with one block of 1024 slots, mid 1024
    // needs a second. Blocks are added one at a time and stay until the module stops.
    if (t.NextRlMemId >= static_cast<uint32_t>(t.BlockNum) * QN_RL_BLOCK_SIZE) {
        auto *blk = static_cast<QN_RATE_LIMIT_BLOCK *>(RlAlloc(sizeof(QN_RATE_LIMIT_BLOCK)));
        if (blk == nullptr) {
            QN_StatsInc(QN_STATS_IDX_RLNoMemFailed);
            QN_SpinlockDestroy(&rl->Lock);
            RlFree(rl);
            return nullptr;
        }
        // The pointer is stored before the count is raised. In the other order a walker could take
        // a mid from MidEnd whose block is not there yet.
        QN_RcuAssignPointer(t.Block[t.BlockNum], blk);
        __atomic_store_n(&t.BlockNum, static_cast<uint16_t>(t.BlockNum + 1), __ATOMIC_RELEASE);
    }
    uint32_t mid = t.NextRlMemId;
    rl->mid = mid;
    // From here the instance can be found by its mid, although the caller has yet to fill in its
    // ids and bucket. Code that reads those fields does so under the instance's lock.
    QN_RcuAssignPointer(t.Block[mid >> 10]->Slot[mid & (QN_RL_BLOCK_SIZE - 1)], rl);
    if (IsSubLimit(Type)) {
        QN_ListAddTail_RCU(&rl->List, &t.PerIpList);
        t.PerIpNum++;
    } else {
        QN_ListAddTail_RCU(&rl->List, &t.NormalList);
        t.NormalNum++;
    }
    // Searches upward for the next free mid, starting at the one just used. Lower mids are all
    // taken, because mid was the lowest free one. If the blocks are full the search ends at end,
    // and the next creation adds a block; at the limit it stores MaxRlMemId, which refuses further
    // creations.
    const uint32_t end = static_cast<uint32_t>(t.BlockNum) * QN_RL_BLOCK_SIZE;
    for (uint32_t i = mid; i <= end; i++) {
        if (i >= t.MaxRlMemId) {
            t.NextRlMemId = t.MaxRlMemId;
            break;
        }
        if (i >= end || t.Block[i >> 10] == nullptr || t.Block[i >> 10]->Slot[i & (QN_RL_BLOCK_SIZE - 1)] == nullptr) {
            __atomic_store_n(&t.NextRlMemId, i, __ATOMIC_RELEASE);
            break;
        }
    }
    return rl;
}

// The reference from the look-up keeps the instance valid while the table's own is dropped. If a
// packet check still holds it, the memory stays until that check lets go.
int QN_RateLimitDelete(uint32_t CustomerId, uint32_t RateLimitId)
{
    QN_RL_DEBUG("ratelimit Del %u:%u\n", CustomerId, RateLimitId);
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(CustomerId, RateLimitId);
    if (rl == nullptr)
        return -1;
    DropTableRef(rl);
    _QN_RateLimitPut(rl);
    return 0;
}

int QN_RateLimitDeleteByMID(uint32_t Mid)
{
    // Works for sub-limits too: DropTableRef takes them out of their parent's chain.
    QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(Mid);
    if (rl != nullptr) {
        DropTableRef(rl);
        _QN_RateLimitPut(rl);
    }
    return -1;
}

void QN_RateLimitFlush(void)
{
    QN_RcuEnsureThreadRegistered();
    // A flush is an ordinary request of the configuration, not a failure.
    QN_RL_INFO("ratelimit Flush\n");
    const uint32_t end = MidEnd();
    // Starts at 1 because mid 0 is not handed out. Deleting a limit also releases its sub-limits,
    // so later mids may already be empty when the walk gets there. The end is fixed beforehand,
    // and limits added meanwhile may survive.
    for (uint32_t mid = 1; mid < end; mid++)
        QN_RateLimitDeleteByMID(mid);
}

// ---- buckets ----

void _QN_BucketInit_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint32_t Rate, uint64_t Cbs)
{
    // A new bucket starts full, with CBS bytes in each of its two counters. Tc pays for TCP and Tu
    // for other traffic.
    memset(Bucket, 0, sizeof(*Bucket));
    Bucket->CBS = Cbs < QN_RL_CBS_MAX ? Cbs : QN_RL_CBS_MAX;
    Bucket->BucketRate = Rate;
    Bucket->Tc = static_cast<int64_t>(Bucket->CBS);
    Bucket->Tu = static_cast<int64_t>(Bucket->CBS);
    Bucket->Mark = QN_RL_MARK_GREEN;
    // A fifth of a second's bytes: at 1,000,000 bytes per second the threshold is 200,000. The
    // product is formed in 64 bits, as a rate above about 21 million would overflow 32.
    Bucket->GreenThresh = static_cast<uint32_t>(static_cast<uint64_t>(Rate) * 200 / 1000);
    Bucket->LastTokenTs = QN_RateLimitNowMs();
}

void _QN_AddToken_NL(uint32_t CustomerId, uint32_t RateLimitId, QN_RATE_LIMIT_BUCKET *Bucket, int64_t Increment,
                     int64_t Cap)
{
    QN_RATE_LIMIT_BUCKET &b = *Bucket;
    // Rate 0 means unlimited. Such a bucket gets no tokens and is not charged either, so its
    // counters stay as they were set.
    if (b.BucketRate == 0)
        return;
    const int64_t cbs = static_cast<int64_t>(b.CBS);
    QN_RL_DEBUG("[RateLimitId=%d.%d] -1- tc=%ld, tu=%ld, CBS=%ld, tinc=%ld\n", CustomerId, RateLimitId, (long)b.Tc,
                (long)b.Tu, (long)cbs, (long)Increment);
    // Counters stop at a quarter of the 64-bit range, so that repeated bonuses never wrap them
    // and their sum and differences stay exact.
    constexpr int64_t kTokenMax = INT64_MAX / 4;
    // Each counter gets half of the increment, so 200,000 bytes add 100,000 to Tc and as much to
    // Tu. The clamp comes before the additions to keep the sums within range.
    const int64_t half = (Increment < kTokenMax ? Increment : kTokenMax) >> 1;
    b.Tc = b.Tc + half < kTokenMax ? b.Tc + half : kTokenMax;
    b.Tu = b.Tu + half < kTokenMax ? b.Tu + half : kTokenMax;
    // Tokens above CBS on one side first fill the gap on the other, and what remains is shared.
    // With CBS 1000, Tu 1600 and Tc 300, the excess of 600 is smaller than the gap of 700 and
    // moves whole: Tc 900, Tu 1000. With Tc 900 the gap is 100, so 100 + 250 move and both end at
    // 1250.
    if (b.Tu >= cbs && b.Tc < cbs) {
        uint64_t excess = static_cast<uint64_t>(b.Tu - cbs), deficit = static_cast<uint64_t>(cbs - b.Tc);
        uint64_t move = deficit < excess ? deficit + ((excess - deficit) >> 1) : excess;
        b.Tc += static_cast<int64_t>(move);
        b.Tu -= static_cast<int64_t>(move);
    } else if (b.Tc >= cbs && b.Tu < cbs) {
        uint64_t excess = static_cast<uint64_t>(b.Tc - cbs), deficit = static_cast<uint64_t>(cbs - b.Tu);
        uint64_t move = deficit < excess ? deficit + ((excess - deficit) >> 1) : excess;
        b.Tu += static_cast<int64_t>(move);
        b.Tc -= static_cast<int64_t>(move);
    } else if (b.Tc > cbs && b.Tu > cbs) {
        // With both counters above CBS, the average makes them equal, so idle tokens do not pile
        // up for one kind of traffic.
        b.Tc = b.Tu = (b.Tc + b.Tu) >> 1;
    }
    // A cap of 0 means none: a configured limit may gather a surplus, which the next report reads
    // and then trims.
    if (Cap != 0 && b.Tc > Cap)
        b.Tc = b.Tu = Cap;
    // A refill turns the mark green above GreenThresh and not just above zero, so an exhausted
    // bucket must first regain some reserve. With a threshold of 200,000, a Tc of 150,000 is
    // yellow. Red means that TCP has overdrawn the bucket by a whole CBS.
    if (b.Tc > static_cast<int64_t>(b.GreenThresh))
        b.Mark = QN_RL_MARK_GREEN;
    else if (b.Tc > -cbs)
        b.Mark = QN_RL_MARK_YELLOW;
    else
        b.Mark = QN_RL_MARK_RED;
    QN_RL_DEBUG("[RateLimitId=%d.%d] -2- tc=%ld, tu=%ld, CBS=%ld, GreenThreash=%u, RedThresh=%ld, mark=%d\n",
                CustomerId, RateLimitId, (long)b.Tc, (long)b.Tu, (long)cbs, b.GreenThresh, (long)-cbs, b.Mark);
}

void _QN_RateLimitAddToken_NL(QN_RATE_LIMIT *Rl, int64_t Increment)
{
    // Sub-limits may save up at most twice their burst. They are not trimmed by the report as
    // configured limits are, so without this cap an idle address would gather tokens without end.
    int64_t cap = IsSubLimit(Rl->Type) ? static_cast<int64_t>(2 * Rl->Bucket.CBS) : 0;
    _QN_AddToken_NL(Rl->CustomerId, Rl->RateLimitId, &Rl->Bucket, Increment, cap);
}

static void UpdateTokenAt_NL(QN_RATE_LIMIT *Rl, uint32_t now);

void _QN_UpdateToken_NL(QN_RATE_LIMIT *Rl)
{
    UpdateTokenAt_NL(Rl, QN_RateLimitNowMs());
}

static void UpdateTokenAt_NL(QN_RATE_LIMIT *Rl, uint32_t now)
{
    QN_RATE_LIMIT_BUCKET &b = Rl->Bucket;
    // Unsigned subtraction stays right across the wrap of the clock: from 4294967200 to 100 it
    // gives 196.
    const uint32_t elapsed = now - b.LastTokenTs;
    // The stamp is left alone here, so short gaps add up until they are long enough and no time is
    // lost.
    if (elapsed <= QN_RL_REFILL_MIN_MS)
        return;
    b.LastTokenTs = now;
    b.UpdateCnt++;
    // Formed in 64 bits: a high rate over a long idle time must not wrap.
    const int64_t inc = static_cast<int64_t>(static_cast<uint64_t>(elapsed) * b.BucketRate / 1000);
    QN_RL_DEBUG("[update token]RateLimitId=%u.%u, lastTokenTs=%u, currTms=%u, elapsedMS=%u, tokensInc=%ld\n",
                Rl->CustomerId, Rl->RateLimitId, b.LastTokenTs, now, elapsed, (long)inc);
    _QN_RateLimitAddToken_NL(Rl, inc);
}

// Changes neither the mark nor Tc, so other traffic does not by itself bring TCP flows to be
// throttled, except through the balancing at a refill.
void _QN_SubNonTcpToken_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint32_t Bytes)
{
    Bucket->Tu -= Bytes;
    Bucket->PassedBytes += Bytes;
}

void _QN_SubTcpToken_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint32_t Bytes)
{
    QN_RATE_LIMIT_BUCKET &b = *Bucket;
    b.Tc -= Bytes;
    b.PassedBytes += Bytes;
    const int64_t cbs = static_cast<int64_t>(b.CBS);
    // The mark follows each TCP charge at once, while a refill may be more than 100 ms away. Tc
    // may go below zero, and the debt is worked off by later refills.
    if (b.Tc > 0) {
        b.Mark = QN_RL_MARK_GREEN;
    } else if (b.Tc >= -cbs) {
        // Counts the step from green to yellow as the start of a new shortage. Flows compare their
        // own copy of this counter in _QN_BucketTcpAction_NL; further charges while yellow must
        // not count again.
        if (b.Mark == QN_RL_MARK_GREEN)
            b.throttleCnt++;
        b.Mark = QN_RL_MARK_YELLOW;
    } else {
        b.Mark = QN_RL_MARK_RED;
    }
}

void _QN_SubToken_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint32_t Bytes, int PktType)
{
    // The same test as in the refill: a bucket without a rate must not be charged, since nothing
    // would ever pay the debt back.
    if (Bucket->BucketRate == 0)
        return;
    switch (PktType) {
    case QN_RL_PKT_NON_TCP:
        _QN_SubNonTcpToken_NL(Bucket, Bytes);
        break;
    case QN_RL_PKT_TCP_DATA:
    case QN_RL_PKT_TCP_CTRL:
    case QN_RL_PKT_TCP_SYN:
        _QN_SubTcpToken_NL(Bucket, Bytes);
        break;
    // An unknown type is counted and logged but not charged, in keeping with _QN_BucketAction_NL,
    // which lets it pass.
    default:
        QN_StatsInc(QN_STATS_IDX_RLUnknowPktType);
        QN_RL_ERR("RateLimit unknow pkt-type (%d)", PktType);
        break;
    }
}

// The test is made before the charge, so a packet passes while Tu is zero or more, even if it is
// larger than what is left. The debt then drops the following packets until refills lift Tu to
// zero. There is no throttle step for this traffic.
int _QN_BucketNonTcpAction_NL(const QN_RATE_LIMIT_BUCKET *Bucket)
{
    return Bucket->Tu < 0 ? QN_RL_ACTION_DROP : QN_RL_ACTION_PASS;
}

int _QN_BucketTcpAction_NL(QN_RATE_LIMIT_BUCKET *Bucket, int Dir, int PktType, int8_t CurAction,
                           uint8_t *FlowThrottleCnt)
{
    const QN_RATE_LIMIT_BUCKET &b = *Bucket;
    if (b.BucketRate == 0)
        return QN_RL_ACTION_PASS;
    int cand;
    // Green passes and yellow throttles. At red a packet may be dropped, but control packets, and
    // in direction 0 everything except a SYN, are still throttled instead.
    if (b.Mark == QN_RL_MARK_GREEN)
        cand = QN_RL_ACTION_PASS;
    else if (b.Mark == QN_RL_MARK_YELLOW)
        cand = QN_RL_ACTION_THROTTLE;
    else if ((Dir == 0 && PktType != QN_RL_PKT_TCP_SYN) || PktType == QN_RL_PKT_TCP_CTRL)
        cand = QN_RL_ACTION_THROTTLE;
    else
        cand = QN_RL_ACTION_DROP;
    if (cand == QN_RL_ACTION_PASS)
        return cand;
    // The flow was not limited until now, so it notes the current shortage number and takes the
    // verdict.
    if (CurAction == QN_RL_ACTION_PASS) {
        *FlowThrottleCnt = b.throttleCnt;
        return cand;
    }
    // Same number, same shortage: the verdict stands. For example a flow limited at number 4 finds
    // 5 after the bucket has recovered and run short again; it stores 5 and this packet passes,
    // and later packets are judged by the number 5.
    if (*FlowThrottleCnt == b.throttleCnt)
        return cand;
    // A new episode since the flow was last limited: this one packet passes.
    *FlowThrottleCnt = b.throttleCnt;
    return QN_RL_ACTION_PASS;
}

int _QN_BucketAction_NL(QN_RATE_LIMIT_BUCKET *Bucket, int Dir, int PktType, int8_t CurAction, uint8_t *FlowThrottleCnt)
{
    switch (PktType) {
    case QN_RL_PKT_NON_TCP:
        return _QN_BucketNonTcpAction_NL(Bucket);
    case QN_RL_PKT_TCP_DATA:
    case QN_RL_PKT_TCP_CTRL:
    case QN_RL_PKT_TCP_SYN:
        return _QN_BucketTcpAction_NL(Bucket, Dir, PktType, CurAction, FlowThrottleCnt);
    default:
        QN_StatsInc(QN_STATS_IDX_RLUnknowPktType);
        QN_RL_ERR("RateLimit unknow pkt-type (%d),accept it", PktType);
        return QN_RL_ACTION_PASS;
    }
}

void _QN_BucketUpdateSmoothRate_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint64_t Last, uint64_t Now)
{
    // A span of zero would divide by zero. The byte counts are kept for the next call.
    if (Now == Last)
        return;
    const uint64_t span = Now - Last;
    // Bytes over milliseconds, as bytes per second: 500,000 bytes in 10,000 ms give 50,000. The
    // counts restart at zero, so the caller must pass the time of the previous report as Last.
    Bucket->CurRate = Bucket->PassedBytes * 1000 / span;
    Bucket->MatchedRate = Bucket->MatchedBytes * 1000 / span;
    Bucket->PassedBytes = 0;
    Bucket->MatchedBytes = 0;
}

void _QN_UpdateReportInfo_NL(uint32_t CustomerId, uint32_t RateLimitId, QN_RATE_LIMIT_BUCKET *Bucket, uint64_t Now,
                             QN_RATE_LIMIT_REPORT_STATE *Record)
{
    QN_RATE_LIMIT_BUCKET &b = *Bucket;
    Record->RateLimitId = RateLimitId;
    Record->CustomerId = CustomerId;
    const int64_t cbs = static_cast<int64_t>(b.CBS);
    // The surplus is measured before the counters are trimmed. With CBS 1000 and both counters at
    // 1500 it is 1000, and both go back to 1000. A negative result is reported as a shortage and
    // the counters keep their debt.
    const int64_t surplus = b.Tc + b.Tu - 2 * cbs;
    if (surplus > 0)
        b.Tc = b.Tu = cbs;
    Record->BucketSurplus = surplus;
    // Must run before the two rates are copied below, since it computes them.
    _QN_BucketUpdateSmoothRate_NL(&b, g_RateLimitTable.LastReportMs, Now);
    Record->SmoothedRate = b.CurRate;
    Record->MatchedRate = b.MatchedRate;
}

// ---- configuration operations ----

int QN_RateLimitAdd(const QN_CONF_RATELIMIT *Conf)
{
    QN_RL_INFO("ratelimit add %u.%u\n", Conf->CustomerId, Conf->RateLimitId);
    // An existing limit is refused and left unchanged. One that is deleted but still held by a
    // packet check is passed over by the look-up, so its ids can be used again at once.
    QN_RATE_LIMIT *old = _QN_RateLimitGet(Conf->CustomerId, Conf->RateLimitId);
    if (old != nullptr) {
        _QN_RateLimitPut(old);
        return -QN_ERR_RATELIMIT_EXIST;
    }
    // Sub-limit types carry a local id and a parent: only the packet path makes them.
    if (Conf->Type > QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH)
        return -EINVAL;
    QN_RATE_LIMIT *rl = _QN_RateLimitCreate(Conf->Type);
    if (rl == nullptr)
        return -ENOMEM;
    QN_RATE_LIMIT_PERIP_TBL *tbl[2] = {nullptr, nullptr};
    if (Conf->Type == QN_RATELIMIT_TYPE_SRCIP_HASH || Conf->Type == QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH) {
        tbl[0] = static_cast<QN_RATE_LIMIT_PERIP_TBL *>(RlAlloc(sizeof(QN_RATE_LIMIT_PERIP_TBL)));
        if (tbl[0] == nullptr) {
            QN_StatsInc(QN_STATS_IDX_RLNoMemFailed);
            // The instance is already in the table, so it must be taken out by dropping the
            // table's reference and not freed directly. Its type was set at creation, which this
            // path needs.
            DropTableRef(rl);
            return -ENOMEM;
        }
    }
    if (Conf->Type == QN_RATELIMIT_TYPE_DSTIP_HASH || Conf->Type == QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH) {
        tbl[1] = static_cast<QN_RATE_LIMIT_PERIP_TBL *>(RlAlloc(sizeof(QN_RATE_LIMIT_PERIP_TBL)));
        if (tbl[1] == nullptr) {
            QN_StatsInc(QN_STATS_IDX_RLNoMemFailed);
            // The source table is not attached to the instance yet, so the release of the instance
            // would not free it.
            RlFree(tbl[0]);
            DropTableRef(rl);
            return -ENOMEM;
        }
    }
    // Row 0 is for source addresses and row 1 for destinations, the same numbering as in
    // PerIpRateLimit. The chains are set up before the tables are attached, because a packet may
    // walk them as soon as the lock below is released.
    for (int r = 0; r < 2; r++) {
        if (tbl[r] == nullptr)
            continue;
        for (uint32_t c = 0; c < QN_RL_PERIP_CHAINS; c++)
            QN_InitListHead(&tbl[r]->Chain[c]);
        tbl[r]->PerIpBucketRate = Conf->PerIpRateLimit[r].PerIpBucketRate;
        tbl[r]->PerIpCBS = Conf->PerIpRateLimit[r].PerIpCBS;
    }
    {
        // Ids, bucket and tables appear together under the lock, so a check that takes the lock
        // afterwards sees a complete limit.
        QN_SpinGuard g(&rl->Lock);
        rl->Type = Conf->Type;
        rl->RateLimitId = Conf->RateLimitId;
        rl->CustomerId = Conf->CustomerId;
        rl->RateLimitObjId = Conf->RateLimitObjId;
        rl->TimestampMs = QN_RateLimitNowMs();
        rl->flags = (Conf->Flags & QN_RATELIMIT_PERSISTENT) != 0 ? QN_RL_FLAG_PERSISTENT : 0;
        _QN_BucketInit_NL(&rl->Bucket, Conf->BucketRate, Conf->CBS);
        rl->PerIpTbl[0] = tbl[0];
        rl->PerIpTbl[1] = tbl[1];
    }
    // While a full configuration is running, the limit is taken off the table that
    // QN_RateLimitGenerateFullConfigTable filled with the limits present. The update does the
    // same.
    if (QN_DpFullConfigOps()->IsRunning())
        QN_RateLimitFullConfigTableDel(Conf->CustomerId, Conf->RateLimitId);
    return 0;
}

int QN_RateLimitUpdate(const QN_CONF_RATELIMIT *Conf)
{
    QN_RL_DEBUG("ratelimit update %u.%u\n", Conf->CustomerId, Conf->RateLimitId);
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(Conf->CustomerId, Conf->RateLimitId);
    if (rl == nullptr)
        return -QN_ERR_RATELIMIT_NOT_EXIST;
    // Another type needs other address tables, so the limit is replaced instead of changed. The
    // new one is built from Conf alone, flagged or not, so Conf must then carry the complete
    // configuration. Token counts and sub-limits start afresh.
    if ((Conf->Flags & QN_RATELIMIT_UPDATE_TYPE) != 0 && Conf->Type != rl->Type) {
        if (Conf->Type > QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH) {
            _QN_RateLimitPut(rl);
            return -EINVAL;
        }
        // The old limit must be marked deleted before the add, or the add would find it and answer
        // that it exists.
        DropTableRef(rl);
        _QN_RateLimitPut(rl);
        return QN_RateLimitAdd(Conf);
    }
    {
        // Only fields whose flag is set are changed. Tc and Tu keep their values, and the next
        // refill balances them against the new CBS.
        QN_SpinGuard g(&rl->Lock);
        QN_RATE_LIMIT_BUCKET &b = rl->Bucket;
        // Capped as at the add: the bucket's sums (twice the burst, its negative) stay in range.
        if ((Conf->Flags & QN_RATELIMIT_UPDATE_CBS) != 0)
            b.CBS = Conf->CBS < QN_RL_CBS_MAX ? Conf->CBS : QN_RL_CBS_MAX;
        if ((Conf->Flags & QN_RATELIMIT_UPDATE_BUCKET_RATE) != 0) {
            b.BucketRate = Conf->BucketRate;
            // Follows from the rate and must change with it, or the refill would mark the bucket
            // by the old rate's reserve.
            b.GreenThresh = static_cast<uint32_t>(static_cast<uint64_t>(b.BucketRate) * 200 / 1000);
        }
        // Only the table's values change here. A sub-limit that already exists takes a changed
        // rate over at its next look-up, in _QN_PerIpSubRateLimitGet.
        if (IsPerIpType(rl->Type)) {
            static const uint16_t kRate[2] = {QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE,
                                              QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE};
            static const uint16_t kCbs[2] = {QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS, QN_RATELIMIT_UPDATE_PER_DST_IP_CBS};
            for (int r = 0; r < 2; r++) {
                QN_RATE_LIMIT_PERIP_TBL *t = rl->PerIpTbl[r];
                if (t == nullptr)
                    continue;
                if ((Conf->Flags & kRate[r]) != 0)
                    t->PerIpBucketRate = Conf->PerIpRateLimit[r].PerIpBucketRate;
                if ((Conf->Flags & kCbs[r]) != 0)
                    t->PerIpCBS = Conf->PerIpRateLimit[r].PerIpCBS;
            }
        }
    }
    if (QN_DpFullConfigOps()->IsRunning())
        QN_RateLimitFullConfigTableDel(Conf->CustomerId, Conf->RateLimitId);
    _QN_RateLimitPut(rl);
    return 0;
}

int QN_RateLimitBonusTokensAdd(const QN_RL_BONUS_TOKENS *Bonus)
{
    QN_RL_DEBUG("ratelimit(%u.%u) bonus tokens %ld\n", Bonus->CustomerId, Bonus->RateLimitId, (long)Bonus->TokenBonus);
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(Bonus->CustomerId, Bonus->RateLimitId);
    if (rl == nullptr) {
        QN_StatsInc(QN_STATS_IDX_RLBonusNoRLO);
        return -QN_ERR_RATELIMIT_NOT_EXIST;
    }
    {
        QN_SpinGuard g(&rl->Lock);
        QN_RATE_LIMIT_BUCKET &b = rl->Bucket;
        const int64_t tu = b.Tu, tc = b.Tc;
        // The bonus is unsigned and could exceed the signed range. It is bounded before the cast
        // so that it cannot turn negative.
        const uint64_t bonus = Bonus->TokenBonus < static_cast<uint64_t>(INT64_MAX / 4)
                                   ? Bonus->TokenBonus
                                   : static_cast<uint64_t>(INT64_MAX / 4);
        // Takes the same path as a refill: each counter gets half, the two are balanced and the
        // mark is set anew, so a throttled limit can turn green at once. A limit with rate 0
        // ignores the bonus.
        _QN_RateLimitAddToken_NL(rl, static_cast<int64_t>(bonus));
        QN_RL_DEBUG("[Bonus]RateLimitId={%u.%u}, CBS=%lu,currTu=%ld currTc=%ld,updateTu=%ld updateTc=%ld,tokens=%lu\n",
                    rl->CustomerId, rl->RateLimitId, (unsigned long)b.CBS, (long)tu, (long)tc, (long)b.Tu, (long)b.Tc,
                    (unsigned long)bonus);
    }
    _QN_RateLimitPut(rl);
    return 0;
}

int QN_RateLimitPersistentFlagGet(uint32_t CustomerId, uint32_t RateLimitId, uint8_t *Flag)
{
    *Flag = 0;
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(CustomerId, RateLimitId);
    if (rl == nullptr)
        return -QN_ERR_RATELIMIT_NOT_EXIST;
    *Flag = (rl->flags & QN_RL_FLAG_PERSISTENT) != 0 ? 1 : 0;
    _QN_RateLimitPut(rl);
    return 0;
}

void QN_RateLimitMaxInstanceSet(uint32_t Num)
{
    // The bound is on mids, not on live instances: 100 allows mids 1 to 99, shared by configured
    // limits and sub-limits. Lowering it removes nothing and just stops creation once the lowest
    // free mid reaches the bound.
    uint32_t v = Num < QN_RATELIMIT_MID_MAX ? Num : QN_RATELIMIT_MID_MAX;
    {
        QN_SpinGuard g(&g_RateLimitTable.Lock);
        __atomic_store_n(&g_RateLimitTable.MaxRlMemId, v, __ATOMIC_RELEASE);
    }
    QN_RL_INFO("RateLimit set MaxRlMemId=%u\n", v);
}

// ---- the packet path ----

static void SlotRead(const uint8_t *FlowData, int Slot, QN_RL_STATUS_ENTRY *E)
{
    // A slot takes eight bytes of flow data: the mid in bytes 0 to 3, the flow's shortage number
    // in byte 4 and its last action in byte 5. Item 2 of the array is in slot 4 and so starts at
    // byte 32. The copy avoids any demand on alignment.
    const uint8_t *s = FlowData + Slot * 8;
    memcpy(&E->Counter, s, 4);
    E->Val1 = s[4];
    E->Val0 = s[5];
}

static void SlotWrite(uint8_t *FlowData, int Slot, const QN_RL_STATUS_ENTRY *E)
{
    uint8_t *s = FlowData + Slot * 8;
    memcpy(s, &E->Counter, 4);
    s[4] = E->Val1;
    s[5] = E->Val0;
}

// Item i of the status array lives in this slot of the flow data.
static int SlotOfItem(int Item)
{
    // The rule's own limit goes to slot 0, the two per-address items 7 and 8 to slots 1 and 2, and
    // the tunnel items 1 to 6 to slots 3 to 8. Reader and writer both use this mapping and must
    // keep doing so.
    return Item == 0 ? 0 : Item >= 7 ? Item - 6 : Item + 2;
}

void QN_FlowDataThrottleCntToRLStatus(const uint8_t *FlowData, QN_RL_STATUS *Status)
{
    // Items without a limit id keep what the caller put there, so the ids must be filled in before
    // this call.
    for (int i = 0; i < QN_RL_STATUS_NUM; i++)
        if (Status->Entry[i].RateLimitId != 0)
            SlotRead(FlowData, SlotOfItem(i), &Status->Entry[i]);
}

void QN_RLStatusToFlowData(const QN_RL_STATUS *Status, uint8_t *FlowData)
{
    // Clearing first leaves a skipped slot with mid 0, which readers take as empty; what an
    // earlier flow state left there does not survive.
    memset(FlowData, 0, QN_FLOW_RL_DATA_LEN);
    for (int i = 0; i < QN_RL_STATUS_NUM; i++) {
        const QN_RL_STATUS_ENTRY &e = Status->Entry[i];
        // A tunnel item that was not resolved has nothing to keep. Items 0, 7 and 8 are written
        // even when empty.
        if (i >= 1 && i <= 6 && e.Counter == 0)
            continue;
        SlotWrite(FlowData, SlotOfItem(i), &e);
    }
}

uint32_t QN_RLFlowDataGetFirstThrottleRLMid(const uint8_t *FlowData)
{
    // Goes by slots, so a per-address limit is found before a tunnel limit.
    // QN_RLStatusGetFirstThrottleRLMid goes by items and finds the tunnel limit first. If items 1
    // and 7 are both limited, the two functions give different mids.
    for (int s = 0; s < QN_RL_STATUS_NUM; s++) {
        uint32_t mid;
        memcpy(&mid, FlowData + s * 8, 4);
        if (mid != 0 && static_cast<int8_t>(FlowData[s * 8 + 5]) != QN_RL_ACTION_PASS)
            return mid;
    }
    return 0;
}

uint32_t QN_RLStatusGetFirstThrottleRLMid(const QN_RL_STATUS *Status)
{
    for (int i = 0; i < QN_RL_STATUS_NUM; i++) {
        const QN_RL_STATUS_ENTRY &e = Status->Entry[i];
        // Needs the id as well as the mid, and the item must have been limited at its last check.
        // The result is a mid, not a configured limit id.
        if (e.RateLimitId != 0 && e.Counter != 0 && static_cast<int8_t>(e.Val0) != QN_RL_ACTION_PASS)
            return e.Counter;
    }
    return 0;
}

int QN_RateLimitPktType(const QN_OPAQUE_PACKET *Packet, int IsIpv4)
{
    // Whatever cannot be read as a complete TCP header is treated as non-TCP, and is then charged
    // to Tu and never throttled, just passed or dropped.
    const QN_ENV_PACKET &e = Packet->EnvPacket;
    if (e.Buf == nullptr || e.Data == nullptr)
        return QN_RL_PKT_NON_TCP;
    // Headers are read only between the IP header's start and the packet's end.
    const uint32_t end = static_cast<uint32_t>(e.Data - e.Buf) + e.DataLen;
    const uint32_t l3 = e.L3Offset;
    if (l3 >= end)
        return QN_RL_PKT_NON_TCP;
    const uint8_t *ip = e.Buf + l3;
    const uint32_t avail = end - l3;
    uint32_t total, tcpOff;
    if (IsIpv4) {
        if (avail < 20)
            return QN_RL_PKT_NON_TCP;
        // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Less
        // than 20 is malformed and would put the TCP header inside the IP header.
        const uint32_t ihl = (ip[0] & 0x0fU) * 4U;
        if (ihl < 20 || ip[9] != IPPROTO_TCP)
            return QN_RL_PKT_NON_TCP;
        total = (static_cast<uint32_t>(ip[2]) << 8) | ip[3];
        tcpOff = ihl;
    } else {
        if (avail < 40)
            return QN_RL_PKT_NON_TCP;
        // In 32 bits: a merged frame's payload length of up to 65535 makes a total above 64 KiB,
        // which must not wrap into a length shorter than its headers.
        total = ((static_cast<uint32_t>(ip[4]) << 8) | ip[5]) + 40U;
        uint8_t nh = ip[6];
        uint16_t off = static_cast<uint16_t>(l3 + 40);
        // The extension headers are skipped to find the real protocol. Without this a TCP packet
        // behind such a header would be charged as other traffic.
        if (QN_Ipv6IsExtHdr(nh) && QN_SkipIpv6ExtHdr(Packet, &nh, &off) != 0)
            return QN_RL_PKT_NON_TCP;
        if (nh != IPPROTO_TCP)
            return QN_RL_PKT_NON_TCP;
        tcpOff = off - l3;
    }
    // The fixed TCP header must fit both in the buffer and in the length the IP header states. The
    // first keeps the reads below in bounds.
    if (tcpOff + 20 > avail || tcpOff + 20 > total)
        return QN_RL_PKT_NON_TCP;
    const uint8_t *tcp = ip + tcpOff;
    const uint32_t doff = (tcp[12] >> 4) * 4U;
    const uint8_t flags = tcp[13];
    // SYN is tested before the other flags, so a SYN with ACK is classed as SYN too and can be
    // dropped in either direction when the bucket is red.
    if ((flags & 0x02U) != 0)
        return QN_RL_PKT_TCP_SYN;
    const bool finRst = (flags & 0x05U) != 0;
    const bool ack = (flags & 0x10U) != 0;
    // Uses the IP length and not the frame's, so padding after a short packet is not taken for
    // payload: 40 - 20 - 20 = 0 makes a bare ACK a control packet. It is signed because an
    // oversized TCP header length would otherwise wrap.
    const int64_t payload = static_cast<int64_t>(total) - tcpOff - doff;
    if (finRst || (ack && payload == 0))
        return QN_RL_PKT_TCP_CTRL;
    return QN_RL_PKT_TCP_DATA;
}

int QN_RateLimitCheck(QN_OPAQUE_PACKET *Packet, int IsIpv4, const void *Src, const void *Dst, int Direction,
                      QN_RL_STATUS *Status)
{
    // A flow without limits leaves here, before the headers are read and before the packet counts
    // as processed by the limiter.
    bool any = false;
    for (int i = 0; i < QN_RL_STATUS_NUM; i++)
        any = any || Status->Entry[i].RateLimitId != 0;
    if (!any)
        return 1;
    const int type = QN_RateLimitPktType(Packet, IsIpv4);
    return _QN_RateLimitCheck(IsIpv4, Src, Dst, Direction, type, Packet->EnvPacket.DataLen, Status);
}

// Held[0] must be the parent, held by a reference. The sub-limit found for the address ends up in
// Held[7 + Row], where the caller decides, charges and releases it like the other items.
static void PerIpRateLimitLookUp(QN_RATE_LIMIT **Held, int Row, int IsIpv4, const uint8_t *Addr, QN_RL_STATUS *Status)
{
    QN_RATE_LIMIT *sub = _QN_PerIpSubRateLimitGet(Held[0], Row, IsIpv4, Addr);
    if (sub == nullptr)
        return;
    QN_RL_STATUS_ENTRY &e = Status->Entry[7 + Row];
    e.CustomerId = sub->CustomerId;
    e.RateLimitId = sub->RateLimitId;
    // The status already named this sub-limit and the caller holds it, so the look-up's second
    // reference goes back at once. The flow's last action and shortage number stay valid.
    if (e.Counter == sub->mid && Held[7 + Row] == sub) {
        _QN_RateLimitPut(sub);
        return;
    }
    e.Counter = sub->mid;
    // A different sub-limit than before, so the flow starts as not limited. The old action and
    // number belonged to another bucket.
    e.Val0 = static_cast<uint8_t>(QN_RL_ACTION_PASS);
    e.Val1 = 0;
    if (Held[7 + Row] != nullptr)
        _QN_RateLimitPut(Held[7 + Row]);
    Held[7 + Row] = sub;
}

// The instance at Mid with a new reference and its lock held, or null.
static QN_RATE_LIMIT *GetByMidLocked(uint32_t Mid)
{
    // Look-up, reference and lock in one visit, which saves the packet path a second locking. The
    // caller must release the lock first and put the reference afterwards.
    if (Mid == 0 || Mid >= QN_RATELIMIT_MID_MAX)
        return nullptr;
    QN_RcuReadGuard rcu;
    QN_RATE_LIMIT *rl = SlotLoad(Mid);
    if (rl == nullptr)
        return nullptr;
    QN_SpinLock(&rl->Lock);
    if (rl->ref == 0) {
        QN_SpinUnlock(&rl->Lock);
        return nullptr;
    }
    rl->ref++;
    return rl;
}

// Refill and decide one held item under its lock; false when the packet is to be dropped.
static bool Decide_NL(QN_RATE_LIMIT *Rl, QN_RL_STATUS_ENTRY *E, int Direction, int PktType, uint32_t Now, int *Overall)
{
    int action = QN_RL_ACTION_PASS;
    if (Rl->Bucket.BucketRate != 0) {
        // The refill comes before the decision, so a limit that was idle is judged by its present
        // tokens and not by the mark of its last packet.
        UpdateTokenAt_NL(Rl, Now);
        action = _QN_BucketAction_NL(&Rl->Bucket, Direction, PktType, static_cast<int8_t>(E->Val0), &E->Val1);
    }
    E->Val0 = static_cast<uint8_t>(static_cast<int8_t>(action));
    // One drop settles the packet, and false tells the caller to decide no further items.
    if (action == QN_RL_ACTION_DROP) {
        *Overall = QN_RL_ACTION_DROP;
        return false;
    }
    // A throttle stays in Overall even if later items pass, while a later drop replaces it. The
    // packet itself still passes.
    if (action == QN_RL_ACTION_THROTTLE)
        *Overall = QN_RL_ACTION_THROTTLE;
    return true;
}

// Every other packet: items are resolved (by ids where a mid is unknown or stale), held by a
// reference, and per-address sub-limits found or made.
static int CheckResolving(int IsIpv4, const void *Src, const void *Dst, int Direction, int PktType, uint32_t Length,
                          uint32_t now, QN_RL_STATUS *Status, int *Overall)
{
    int result = 1, &overall = *Overall;
    // A non-null entry holds one reference, which the last loop gives back. Both the pass and the
    // drop reach that loop, since nothing returns before it.
    QN_RATE_LIMIT *held[QN_RL_STATUS_NUM] = {};
    // Items are resolved in order and, up to the first drop, decided in the same visit; the
    // per-address items 7 and 8 are decided after their look-up below.
    for (int i = 0; i < QN_RL_STATUS_NUM; i++) {
        QN_RL_STATUS_ENTRY &e = Status->Entry[i];
        // Mid 0 means not resolved yet; the ids then give the mid. A limit not configured at this
        // time is skipped and looked up again at the next packet.
        if (e.Counter == 0) {
            if (e.RateLimitId == 0 || QN_RateLimitMemIndexGet(e.CustomerId, e.RateLimitId, &e.Counter) != 0)
                continue;
        }
        // The first try uses the mid at hand, the second the one found by ids if the first
        // belonged to another limit.
        for (int tries = 0; tries < 2; tries++) {
            QN_RATE_LIMIT *rl = GetByMidLocked(e.Counter);
            if (rl != nullptr &&
                (e.RateLimitId == 0 || (rl->CustomerId == e.CustomerId && rl->RateLimitId == e.RateLimitId))) {
                held[i] = rl;
                // After a drop the later items are still looked up and held, so that their matched
                // bytes are counted below; they are just not decided.
                if (i < 7 && result == 1 && !Decide_NL(rl, &e, Direction, PktType, now, &overall))
                    result = 0;
                QN_SpinUnlock(&rl->Lock);
                break;
            }
            if (rl != nullptr) {
                QN_SpinUnlock(&rl->Lock);
                _QN_RateLimitPut(rl);
            }
            // Gone, or the mid now belongs to another rate limit: resolve by ids once more.
            if (rl == nullptr || tries == 1 || QN_RateLimitMemIndexGet(e.CustomerId, e.RateLimitId, &e.Counter) != 0) {
                // Without a mid the next check of this status goes back to the ids, and the old
                // action cannot carry over to another instance.
                e.Counter = 0;
                e.Val1 = 0;
                e.Val0 = static_cast<uint8_t>(QN_RL_ACTION_PASS);
                break;
            }
        }
    }
    if (held[0] != nullptr && IsPerIpType(held[0]->Type)) {
        const uint8_t t = held[0]->Type;
        if (t == QN_RATELIMIT_TYPE_SRCIP_HASH || t == QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH)
            PerIpRateLimitLookUp(held, 0, IsIpv4, static_cast<const uint8_t *>(Src), Status);
        if (t == QN_RATELIMIT_TYPE_DSTIP_HASH || t == QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH)
            PerIpRateLimitLookUp(held, 1, IsIpv4, static_cast<const uint8_t *>(Dst), Status);
    }
    for (int i = 7; i < QN_RL_STATUS_NUM && result == 1; i++) {
        QN_RATE_LIMIT *rl = held[i];
        if (rl == nullptr)
            continue;
        QN_SpinGuard g(&rl->Lock);
        if (!Decide_NL(rl, &Status->Entry[i], Direction, PktType, now, &overall))
            result = 0;
    }
    // Charge, stamp and release in one visit: an instance held by this check keeps ref above 1
    // unless it was deleted meanwhile, and only then does the release go the long way.
    for (int i = 0; i < QN_RL_STATUS_NUM; i++) {
        QN_RATE_LIMIT *rl = held[i];
        if (rl == nullptr)
            continue;
        bool last;
        {
            QN_SpinGuard g(&rl->Lock);
            // A dropped packet costs no limit any tokens, even those that had passed it. A
            // throttled one is charged in full, because it is sent.
            if (result == 1)
                _QN_SubToken_NL(&rl->Bucket, Length, PktType);
            // Counts dropped packets as well, unlike PassedBytes. For a limit with a rate, the two
            // reported rates therefore show how much it held back.
            rl->Bucket.MatchedBytes += Length;
            // Marks the instance as in use; the reclaim takes a sub-limit whose stamp has grown
            // old.
            rl->TimestampMs = now;
            last = rl->ref <= 1;
            if (!last)
                rl->ref--;
        }
        if (last)
            _QN_RateLimitPut(rl);
    }
    return result;
}

// The usual packet of a known flow: its items 0-6 name live plain limits by their mids and it
// has no per-address items. The read section keeps the instances' memory, so no reference is
// taken, and each instance is locked once for its decision and its charge. The locks are only
// tried: a busy one, a repeated instance or anything that needs resolving goes the long way, with
// nothing changed yet. Returns 1 pass, 0 drop, -1 for the long way.
static int CheckKnownFlow(int Direction, int PktType, uint32_t Length, uint32_t Now, QN_RL_STATUS *Status, int *Overall)
{
    const QN_RL_STATUS_ENTRY &p0 = Status->Entry[7], &p1 = Status->Entry[8];
    // Per-address items depend on the packet's addresses and on the parent's table, which is work
    // for the long way.
    if ((p0.Counter | p0.RateLimitId | p1.Counter | p1.RateLimitId) != 0)
        return -1;
    // Item numbers are kept beside the pointers because empty items are skipped: with items 0 and
    // 3 in use, rl holds two entries and item is {0, 3}.
    QN_RATE_LIMIT *rl[7];
    int item[7], n = 0;
    QN_RcuReadGuard rcu;
    for (int i = 0; i < 7; i++) {
        const QN_RL_STATUS_ENTRY &e = Status->Entry[i];
        if (e.Counter == 0) {
            if (e.RateLimitId == 0)
                continue;
            return -1;
        }
        if (e.Counter >= QN_RATELIMIT_MID_MAX)
            return -1;
        QN_RATE_LIMIT *r = SlotLoad(e.Counter);
        if (r == nullptr)
            return -1;
        rl[n] = r;
        item[n++] = i;
    }
    int locked = 0;
    bool ok = true;
    for (; locked < n && ok; locked++) {
        QN_RATE_LIMIT *r = rl[locked];
        // Several instance locks are held at once here, in item order, which may differ between
        // flows. Waiting could deadlock two flows, or one flow that names the same instance twice;
        // trying cannot.
        if (!QN_SpinTrylock(&r->Lock)) {
            ok = false;
            break;
        }
        // Identity, liveness and type are read under the instance's lock: a sub-limit's fields are
        // filled after it is published.
        const QN_RL_STATUS_ENTRY &e = Status->Entry[item[locked]];
        // When this test fails, the lock is already taken and the loop's step still counts it, so
        // the unlocking below covers it. A failed try leaves the loop before the step and is not
        // counted. A per-address type at item 0 goes the long way because its sub-limits must be
        // found.
        ok = r->ref != 0 && !IsSubLimit(r->Type) && !(item[locked] == 0 && IsPerIpType(r->Type)) &&
             (e.RateLimitId == 0 || (r->CustomerId == e.CustomerId && r->RateLimitId == e.RateLimitId));
    }
    if (!ok) {
        for (int k = 0; k < locked; k++)
            QN_SpinUnlock(&rl[k]->Lock);
        return -1;
    }
    int result = 1;
    // From here the status and the buckets change, so there is no return to the long way, which
    // would decide the packet a second time.
    for (int k = 0; k < n && result == 1; k++) {
        if (!Decide_NL(rl[k], &Status->Entry[item[k]], Direction, PktType, Now, Overall))
            result = 0;
    }
    // The locks have been held since before the decision, so no other packet could spend the same
    // tokens between decision and charge.
    for (int k = 0; k < n; k++) {
        QN_RATE_LIMIT_BUCKET &b = rl[k]->Bucket;
        if (result == 1)
            _QN_SubToken_NL(&b, Length, PktType);
        b.MatchedBytes += Length;
        rl[k]->TimestampMs = Now;
        QN_SpinUnlock(&rl[k]->Lock);
    }
    return result;
}

int _QN_RateLimitCheck(int IsIpv4, const void *Src, const void *Dst, int Direction, int PktType, uint32_t Length,
                       QN_RL_STATUS *Status)
{
    QN_StatsInc(QN_STATS_IDX_RLProcessPkts);
    // One time serves the whole packet, so all its items are refilled and stamped alike.
    const uint32_t now = QN_RateLimitNowMs();
    int overall = QN_RL_ACTION_PASS;
    int result = CheckKnownFlow(Direction, PktType, Length, now, Status, &overall);
    if (result < 0) {
        overall = QN_RL_ACTION_PASS;
        result = CheckResolving(IsIpv4, Src, Dst, Direction, PktType, Length, now, Status, &overall);
    }
    // A packet counts once, by its strictest outcome, however many limits it met.
    QN_StatsInc(overall == QN_RL_ACTION_DROP       ? QN_STATS_IDX_RLPktsActionDrop
                : overall == QN_RL_ACTION_THROTTLE ? QN_STATS_IDX_RLPktsActionAcceptAndThrottle
                                                   : QN_STATS_IDX_RLPktsActionAccept);
    return result;
}

// Finds the sub-limit of one address under Parent, or makes it, and returns it with a reference
// for the caller, or null. Parent must be held by a reference and must not be locked.
QN_RATE_LIMIT *_QN_PerIpSubRateLimitGet(QN_RATE_LIMIT *Parent, int Row, int IsIpv4, const uint8_t *Addr)
{
    const uint32_t chain = ChainOf(Addr, IsIpv4);
    QN_RATE_LIMIT *found = nullptr;
    uint32_t rate = 0;
    uint64_t cbs = 0;
    bool noTable = false;
    {
        QN_SpinGuard g(&Parent->Lock);
        QN_RATE_LIMIT_PERIP_TBL *tbl = Parent->PerIpTbl[Row];
        noTable = tbl == nullptr;
        QN_LIST_HEAD *p;
        if (!noTable) {
            // Copied under the lock for use after its release: a found sub-limit is compared with
            // these values and a new one is set up from them.
            rate = tbl->PerIpBucketRate;
            cbs = tbl->PerIpCBS;
            QN_ListForEach(p, &tbl->Chain[chain])
            {
                QN_RATE_LIMIT *s = SubOfChainNode(p);
                if (memcmp(s->Addr, Addr, 16) != 0)
                    continue;
                // Parent first, then sub-limit. While the sub-limit is on the chain the table's
                // reference keeps it alive, and the caller's is added before the parent's lock
                // goes, so a concurrent reclaim cannot free it in between.
                QN_SpinGuard sg(&s->Lock);
                if (s->ref != 0) {
                    s->ref++;
                    found = s;
                }
                break;
            }
        }
    }
    // Logged once the parent's spin lock is released.
    if (noTable) {
        QN_RL_ERR("ratelimitid=%d PerIpHash is NULL\n", Parent->RateLimitId);
        return nullptr;
    }
    if (found != nullptr) {
        QN_SpinGuard g(&found->Lock);
        // A changed per-address rate reaches an existing sub-limit here, with the burst that goes
        // with it. The tokens gathered so far stay.
        if (found->Bucket.BucketRate != rate) {
            found->Bucket.BucketRate = rate;
            found->Bucket.CBS = cbs;
            found->Bucket.GreenThresh = static_cast<uint32_t>(static_cast<uint64_t>(rate) * 200 / 1000);
        }
        return found;
    }
    uint32_t id;
    // The parent's lock is not held while the id and the instance are made: creation takes the
    // table's lock, which comes before instance locks.
    if (LocalIdAlloc(&id) != 0) {
        QN_StatsInc(QN_STATS_IDX_RLLocalIdFull);
        QN_RL_DEBUG("local ratelimit ID full\n");
        QN_RL_DEBUG("alloc local ratelimit ID failed\n");
        return nullptr;
    }
    QN_RL_DEBUG("alloc local ratelimit ID %x\n", id);
    const uint8_t type = Row == 0 ? QN_RATELIMIT_TYPE_PERIP_SUB_SRC : QN_RATELIMIT_TYPE_PERIP_SUB_DST;
    QN_RATE_LIMIT *sub = _QN_RateLimitCreate(type);
    if (sub == nullptr) {
        QN_RL_DEBUG("alloc ratelimit failed\n");
        // No instance carries the id yet, so it must be returned by hand. Once it is stored in the
        // sub-limit, the last put returns it.
        LocalIdFree(id);
        return nullptr;
    }
    {
        QN_SpinGuard g(&sub->Lock);
        memcpy(sub->Addr, Addr, 16);
        sub->TimestampMs = QN_RateLimitNowMs();
        sub->CustomerId = Parent->CustomerId;
        sub->ParentRateLimitId = Parent->RateLimitId;
        // Later used by SubLimitUnchainAndPut to find the way back to the chain. The sub-limit
        // holds no reference on its parent, so the parent can be deleted while this one is still
        // in use.
        sub->parentMid = Parent->mid;
        // The parent's identity beside its mid: a mid reused while the sub-limit lives names
        // another instance.
        sub->Parent = Parent;
        _QN_BucketInit_NL(&sub->Bucket, rate, cbs);
        // One reference for the parent's table and one for the caller.
        sub->ref = 2;
        sub->RateLimitId = id;
        sub->flags = IsIpv4 ? QN_RL_FLAG_IPV4 : 0;
    }
    bool chained = false;
    {
        QN_SpinGuard g(&Parent->Lock);
        // The table is read again, because the parent may have lost it while no lock was held.
        QN_RATE_LIMIT_PERIP_TBL *tbl = Parent->PerIpTbl[Row];
        if (tbl != nullptr) {
            QN_SpinGuard sg(&sub->Lock);
            QN_ListAdd(&sub->ChainNode, &tbl->Chain[chain]);
            sub->InChain = 1;
            tbl->EntryNum++;
            chained = true;
        }
    }
    if (!chained) {
        // The parent's table went while the sub-limit was made: no table holds it, so the
        // table's reference goes now and the caller's with it; the id and memory return.
        {
            QN_SpinGuard g(&sub->Lock);
            sub->Deleted = 1;
            sub->ref = 1;
        }
        _QN_RateLimitPut(sub);
        return nullptr;
    }
    return sub;
}

// Answers 1 for yellow and for red, and 0 for green or an unknown mid. It refills first, so a
// limit without recent packets is not called exhausted because of an old mark. No tokens are
// charged.
int QN_RateLimitIsThrottle(uint32_t Mid)
{
    QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(Mid);
    if (rl == nullptr)
        return 0;
    int ret;
    int64_t tc;
    {
        QN_SpinGuard g(&rl->Lock);
        _QN_UpdateToken_NL(rl);
        ret = rl->Bucket.Mark != QN_RL_MARK_GREEN ? 1 : 0;
        tc = rl->Bucket.Tc;
    }
    QN_RL_DEBUG("[%s] RateLimitMId=%u, ret=%d, tc=%ld\n", __func__, Mid, ret, (long)tc);
    _QN_RateLimitPut(rl);
    return ret;
}

uint32_t QN_RateLimitFlowThrottle(QN_RL_STATUS *Status)
{
    uint32_t first = 0;
    // Goes on after the first exhausted limit so that the rest are refilled too, but the answer
    // stays the first one in item order.
    for (int i = 0; i < QN_RL_STATUS_NUM; i++) {
        const QN_RL_STATUS_ENTRY &e = Status->Entry[i];
        if (i < 7 && e.RateLimitId == 0)
            continue;
        QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(e.Counter);
        if (rl == nullptr)
            continue;
        // For items 0 to 6 the mid may have passed to another limit, so the ids must agree. Items
        // 7 and 8 are taken by their mid alone.
        if (i < 7 && (rl->CustomerId != e.CustomerId || rl->RateLimitId != e.RateLimitId)) {
            _QN_RateLimitPut(rl);
            continue;
        }
        bool green;
        {
            QN_SpinGuard g(&rl->Lock);
            _QN_UpdateToken_NL(rl);
            green = rl->Bucket.Mark == QN_RL_MARK_GREEN;
        }
        if (!green && first == 0)
            first = e.Counter;
        _QN_RateLimitPut(rl);
    }
    QN_RL_DEBUG("[%s]firstThrottleRLMid=%u\n", __func__, first);
    return first;
}

// ---- report and reclaim ----

static void NotifyReset()
{
    memset(&g_RateLimitNotify, 0, sizeof(g_RateLimitNotify));
    g_RateLimitNotify.Head.Type = 0;
    // Rounds grows once per finished report, so the messages of one report share a number.
    g_RateLimitNotify.Head.Rounds = g_RateLimitTable.Rounds;
}

static void NotifySend(uint32_t Num)
{
    // Only the head and the filled records are sent, not the whole array; with Num 0 it is the
    // head alone.
    g_RateLimitNotify.Head.NotifyMsgRateLimitNum = static_cast<uint16_t>(Num);
    QN_RLStatusReport(&g_RateLimitNotify, static_cast<uint32_t>(offsetof(QN_RATE_LIMIT_STATE_NOTIFY, Info) +
                                                                Num * sizeof(QN_RATE_LIMIT_REPORT_STATE)));
}

// Held for a complete report, since the message buffer, Rounds and LastReportMs are all shared
// between reports.
static QN_MUTEX_T s_ReportLock;

void _QN_RateLimitReport(void)
{
    QN_RcuEnsureThreadRegistered();
    QN_MutexGuard guard(&s_ReportLock); // the two timers may both own reporting for a moment
    QN_RATE_LIMIT_TBL &t = g_RateLimitTable;
    const uint64_t now = NowMs64();
    // Two reports in the same millisecond would have a span of zero to compute rates over.
    if (now == t.LastReportMs) {
        QN_RL_ERR("[%s]:report trigered twice\n", __func__);
        return;
    }
    NotifyReset();
    uint32_t k = 0;
    uint32_t remaining;
    {
        QN_SpinGuard g(&t.Lock);
        // Lets the walk stop once as many instances were seen as existed at the start, instead of
        // running through the empty slots up to end. It is a snapshot, so an instance made during
        // the walk may wait for the next report.
        remaining = t.NormalNum + t.PerIpNum;
    }
    const uint32_t end = MidEnd();
    for (uint32_t mid = 1; remaining != 0 && mid < end; mid++) {
        QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(mid);
        if (rl == nullptr)
            continue;
        remaining--;
        {
            QN_SpinGuard g(&rl->Lock);
            _QN_UpdateToken_NL(rl);
            // Sub-limits get their rates refreshed for the printout but are not put in the
            // message. Their surplus is not trimmed here.
            if (IsSubLimit(rl->Type)) {
                _QN_BucketUpdateSmoothRate_NL(&rl->Bucket, t.LastReportMs, now);
            } else {
                QN_RATE_LIMIT_REPORT_STATE *r = &g_RateLimitNotify.Info[k];
                _QN_UpdateReportInfo_NL(rl->CustomerId, rl->RateLimitId, &rl->Bucket, now, r);
                QN_RL_DEBUG("[Report]RateLimitId=%u.%u, MatchedRate=%lu, SmoothedRate=%lu, BucketSurplus=%ld\n",
                            rl->CustomerId, rl->RateLimitId, (unsigned long)r->MatchedRate,
                            (unsigned long)r->SmoothedRate, (long)r->BucketSurplus);
                k++;
            }
        }
        _QN_RateLimitPut(rl);
        // The buffer is full: it is sent and started again. The instance's lock and reference are
        // already released, so the sending holds up no packets of this limit.
        if (k == QN_RATE_LIMIT_NOTIFY_MAX_NUM) {
            NotifySend(k);
            NotifyReset();
            k = 0;
        }
    }
    // Sent even when k is 0, so a report produces a message when there are no limits or when the
    // last full buffer took the final record.
    NotifySend(k);
    t.Rounds++;
    // Set after the walk, because the rates of all instances are computed from the previous value.
    t.LastReportMs = now;
}

// The tick of another module takes part only while the interval is 0; otherwise the timer reports.
// Before the module has started this does nothing.
void QN_RateLimitReport(void)
{
    if (!s_Inited)
        return;
    if (__atomic_load_n(&g_RateLimitTable.ReportInterval, __ATOMIC_ACQUIRE) == 0)
        _QN_RateLimitReport();
}

void _QN_PerIpRateLimitRecalim(void)
{
    QN_RcuEnsureThreadRegistered();
    const uint32_t now = QN_RateLimitNowMs();
    // The interval is in seconds and the stamps are in milliseconds.
    const uint32_t span =
        static_cast<uint32_t>(__atomic_load_n(&g_RateLimitTable.ReclaimInterval, __ATOMIC_ACQUIRE)) * 1000U;
    const uint32_t end = MidEnd();
    for (uint32_t mid = 1; mid < end; mid++) {
        QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(mid);
        if (rl == nullptr)
            continue;
        bool idle;
        {
            QN_SpinGuard g(&rl->Lock);
            // The signed difference stays right when the clock wraps. With a stamp of 1000 and a
            // span of 600,000, time 601,000 gives 0 and the sub-limit stays; 601,001 gives -1 and
            // it goes. Configured limits do not expire.
            idle = IsSubLimit(rl->Type) && static_cast<int32_t>(rl->TimestampMs + span - now) < 0;
        }
        // Called without the sub-limit's lock, which it takes itself. The reference from the
        // look-up keeps rl valid until the put below.
        if (idle)
            SubLimitUnchainAndPut(rl);
        _QN_RateLimitPut(rl);
    }
}

void QN_RateLimitReportIntervalSet(uint32_t Seconds)
{
    // The interval is kept in 16 bits, and just the low 16 bits of the argument count.
    const uint16_t v = static_cast<uint16_t>(Seconds & 0xffffU);
    __atomic_store_n(&g_RateLimitTable.ReportInterval, v, __ATOMIC_RELEASE);
    QN_RL_DEBUG("Timer Interval=%d\n", v);
    // For 0 the timer is left as it is: ReportTimerFn sees the stored 0 and does nothing, and
    // QN_RateLimitReport takes over.
    if (v != 0 && s_TimersInited && QN_TimerMod(&g_RateLimitTable.ReportTimer, v, 0) != 0) {
        QN_StatsInc(QN_STATS_IDX_RLTimerModFailed);
        QN_RL_ERR("[RLTimer]Ratelimit Timer Mod Failed,new report interval=%u\n", v);
    }
}

void QN_RateLimitReclaimIntervalSet(uint32_t Seconds)
{
    const uint16_t v = static_cast<uint16_t>(Seconds & 0xffffU);
    __atomic_store_n(&g_RateLimitTable.ReclaimInterval, v, __ATOMIC_RELEASE);
    QN_RL_DEBUG("Timer Interval=%d\n", v);
    // Before the timers exist only the value is stored.
    if (v != 0 && s_TimersInited && QN_TimerMod(&g_RateLimitTable.ReclaimTimer, v, 0) != 0) {
        QN_StatsInc(QN_STATS_IDX_RLTimerModFailed);
        QN_RL_ERR("[RLTimer]Ratelimit reclaim Timer Mod Failed,new report interval=%u\n", v);
    }
}

uint16_t QN_RateLimitReportIntervalGet(void)
{
    return __atomic_load_n(&g_RateLimitTable.ReportInterval, __ATOMIC_ACQUIRE);
}

uint16_t QN_RateLimitReclaimIntervalGet(void)
{
    return __atomic_load_n(&g_RateLimitTable.ReclaimInterval, __ATOMIC_ACQUIRE);
}

// ---- text ----

int QN_RateLimitTblInfoPrintf(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    QN_RATE_LIMIT_TBL &t = g_RateLimitTable;
    // Copied under the lock so the figures agree with one another; the text is formatted after the
    // lock is released.
    uint32_t maxId, blocks, normal, perIp, next;
    {
        QN_SpinGuard g(&t.Lock);
        maxId = t.MaxRlMemId;
        blocks = t.BlockNum;
        normal = t.NormalNum;
        perIp = t.PerIpNum;
        next = t.NextRlMemId;
    }
    uint32_t pos = 0;
    Buf[0] = '\0';
    Append(Buf, Size, &pos,
           "RateLimitInstance Max: %u\tRateLimitBlock Number: %u\nRateLimit Number(normal/perip): %u/%u\n"
           "ReportInterval: %u\tReclaimInterval: %u\t Next MemId:%u\n"
           "---------------------------------------------------",
           maxId, blocks, normal, perIp, QN_RateLimitReportIntervalGet(), QN_RateLimitReclaimIntervalGet(), next);
    // The length written, without the terminator. A text too long for the buffer is cut and gives
    // Size - 1.
    return static_cast<int>(pos);
}

int QN_RateLimitPrintf(uint32_t Mid, char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    if (Mid == 0)
        return 0;
    Buf[0] = '\0';
    QN_RcuEnsureThreadRegistered();
    QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(Mid);
    if (rl == nullptr)
        return -QN_ERR_RATELIMIT_NOT_EXIST;
    uint32_t pos = 0;
    {
        QN_SpinGuard g(&rl->Lock);
        const QN_RATE_LIMIT_BUCKET &b = rl->Bucket;
        const bool sub = IsSubLimit(rl->Type);
        // The count printed leaves out the reference this function holds itself, so an unused
        // limit shows 1, the table's. A sub-limit's id is shown in hexadecimal without the local
        // flag.
        if (sub)
            Append(Buf, Size, &pos, "Id=%u.%x(ref=%d) ", rl->CustomerId, rl->RateLimitId & ~QN_RL_LOCAL_ID_FLAG,
                   rl->ref - 1);
        else
            Append(Buf, Size, &pos, "Id=%u.%u(ref=%d %s) ", rl->CustomerId, rl->RateLimitId, rl->ref - 1,
                   (rl->flags & QN_RL_FLAG_PERSISTENT) != 0 ? "Persistent" : "");
        Append(Buf, Size, &pos, "Mid=%u Type=%d BucketRate=%u(Bps) CBS=%lu(B) ", rl->mid, rl->Type, b.BucketRate,
               (unsigned long)b.CBS);
        if (sub) {
            // Addr holds the address in network order: four bytes for IPv4, sixteen for IPv6. The
            // flag set at creation tells which.
            char ip[64];
            if ((rl->flags & QN_RL_FLAG_IPV4) != 0) {
                snprintf(ip, sizeof(ip), "%u.%u.%u.%u", rl->Addr[0], rl->Addr[1], rl->Addr[2], rl->Addr[3]);
            } else {
                QN_IN6_ADDR a;
                memcpy(&a, rl->Addr, sizeof(a));
                QN_SafeStrFormatIp6Addr(ip, sizeof(ip), &a);
            }
            Append(Buf, Size, &pos, "parentMid=%u ip=%s ", rl->parentMid, ip);
        } else {
            const QN_RATE_LIMIT_PERIP_TBL *s = rl->PerIpTbl[0], *d = rl->PerIpTbl[1];
            if (s != nullptr)
                Append(Buf, Size, &pos, "PerSrcIpEntry=%d PerSrcIpBucketRate=%u(Bps) PerSrcIpCBS=%lu(B) ", s->EntryNum,
                       s->PerIpBucketRate, (unsigned long)s->PerIpCBS);
            if (d != nullptr)
                Append(Buf, Size, &pos, "PerDstIpEntry=%d PerDstIpBucketRate=%u(Bps) PerDstIpCBS=%lu(B) ", d->EntryNum,
                       d->PerIpBucketRate, (unsigned long)d->PerIpCBS);
        }
        Append(Buf, Size, &pos,
               "TimestampMs=%u UpdateCnt=%u Mark=%u Tu=%ld Tc=%ld throttleCnt=%u CurRate=%lu(Bps) "
               "MatchedRate=%lu(Bps)\n",
               rl->TimestampMs, b.UpdateCnt, b.Mark, (long)b.Tu, (long)b.Tc, b.throttleCnt, (unsigned long)b.CurRate,
               (unsigned long)b.MatchedRate);
    }
    _QN_RateLimitPut(rl);
    return 0;
}

int QN_RateLimitGenerateFullConfigTable(void)
{
    QN_RcuEnsureThreadRegistered();
    // The read section keeps the list entries valid for the walk, so no references are taken.
    // Sub-limits are on the other list and do not enter the table.
    QN_RcuReadGuard rcu;
    for (QN_LIST_HEAD *p = NormalFirst(); p != nullptr && p != &g_RateLimitTable.NormalList;
         p = QN_RcuDereference(p->next)) {
        const QN_RATE_LIMIT *rl = QN_CONTAINER_OF(p, QN_RATE_LIMIT, List);
        QN_RateLimitFullConfigTableAdd_NL(rl->CustomerId, rl->RateLimitId);
    }
    return 0;
}

// ---- start and stop ----

static void TableRelease()
{
    QN_RATE_LIMIT_TBL &t = g_RateLimitTable;
    // The lists and blocks are moved into local variables under the lock, so a look-up that starts
    // afterwards finds an empty table while the old contents are being freed.
    QN_LIST_HEAD normal, perIp;
    QN_InitListHead(&normal);
    QN_InitListHead(&perIp);
    QN_RATE_LIMIT_BLOCK *blocks[QN_RL_BLOCK_MAX] = {};
    {
        QN_SpinGuard g(&t.Lock);
        if (!QN_ListEmpty(&t.NormalList))
            QN_ListSplice(&t.NormalList, &normal);
        if (!QN_ListEmpty(&t.PerIpList))
            QN_ListSplice(&t.PerIpList, &perIp);
        QN_InitListHead(&t.NormalList);
        QN_InitListHead(&t.PerIpList);
        for (uint32_t i = 0; i < QN_RL_BLOCK_MAX; i++) {
            if (t.Block[i] == nullptr)
                continue;
            QN_RL_DEBUG("ratelimit block=%p\n", static_cast<void *>(t.Block[i]));
            blocks[i] = t.Block[i];
            QN_RcuAssignPointer(t.Block[i], static_cast<QN_RATE_LIMIT_BLOCK *>(nullptr));
        }
        t.BlockNum = 0;
        t.NormalNum = t.PerIpNum = 0;
    }
    // First waits for readers that may still use a block or an instance, then for the releases
    // already queued by _QN_RateLimitPut. Those use the module's memory handle, so they must
    // finish before it is unregistered.
    QN_SynchronizeRcu();
    QN_RcuBarrier();
    for (QN_RATE_LIMIT_BLOCK *b : blocks)
        RlFree(b);
    // Instances are freed directly, without regard to their counts, so packets and timers must
    // have stopped before. Their sub-limits are on the second list and are freed from there, which
    // is why the chains need no unlinking.
    for (QN_LIST_HEAD *head : {&normal, &perIp}) {
        while (!QN_ListEmpty(head)) {
            QN_RATE_LIMIT *rl = QN_CONTAINER_OF(head->next, QN_RATE_LIMIT, List);
            QN_ListDel(&rl->List);
            QN_RL_DEBUG("ratelimit=%p ratelimitid=%u.%u\n", static_cast<void *>(rl), rl->CustomerId, rl->RateLimitId);
            // At this point the table's reference should be the last one. Another count shows a
            // holder that did not put its reference back; it is logged and the memory goes all the
            // same.
            if (rl->ref != 1)
                QN_RL_ERR("!!!!ratelimit=%p ratelimitid=%u.%u mid=%d type=%d ref=%d\n", static_cast<void *>(rl),
                          rl->CustomerId, rl->RateLimitId, rl->mid, rl->Type, rl->ref);
            if (!IsSubLimit(rl->Type)) {
                RlFree(rl->PerIpTbl[0]);
                RlFree(rl->PerIpTbl[1]);
            }
            QN_SpinlockDestroy(&rl->Lock);
            RlFree(rl);
        }
    }
    for (auto &w : t.LocalId)
        w.store(0, std::memory_order_relaxed);
}

int QN_RateLimitInit(uint32_t LowMem)
{
    // A repeated start changes nothing and reports success.
    if (s_Inited)
        return 0;
    int ret = QN_LogModuleRegister(QN_LOG_MOD_RATELIMIT, "RATELIMIT", QN_DefaultLogLevel(), 5, 30);
    if (ret != 0)
        return ret;
    g_RateLimitModId = QN_MemModRegister("RateLimit", sizeof("RateLimit") - 1);
    if (g_RateLimitModId < 0) {
        QN_LogModuleUnregister(QN_LOG_MOD_RATELIMIT);
        return -ENOMEM;
    }
    QN_RcuEnsureThreadRegistered();
    QN_MutexInit(&s_ReportLock);
    QN_CtlRLInit();
    QN_RATE_LIMIT_TBL &t = g_RateLimitTable;
    QN_SpinlockInit(&t.Lock);
    QN_InitListHead_RCU(&t.NormalList);
    QN_InitListHead_RCU(&t.PerIpList);
    for (auto &b : t.Block)
        b = nullptr;
    for (auto &w : t.LocalId)
        w.store(0, std::memory_order_relaxed);
    t.NormalNum = t.PerIpNum = 0;
    // The first block is made at the start, so a table without memory fails here and not at the
    // first limit.
    auto *blk = static_cast<QN_RATE_LIMIT_BLOCK *>(RlAlloc(sizeof(QN_RATE_LIMIT_BLOCK)));
    if (blk == nullptr) {
        QN_RL_ERR("RateLimit Table initialization error!\n");
        ret = -ENOMEM;
        goto fail;
    }
    {
        QN_SpinGuard g(&t.Lock);
        t.Block[0] = blk;
        // Bit 0 of LowMem bounds the mids at 65536 to limit how many blocks can be allocated.
        t.MaxRlMemId = (LowMem & 1U) != 0 ? 0x10000U : QN_RATELIMIT_MID_MAX;
        t.BlockNum = 1;
        // Mid 0 is skipped for good, because status entries and flow data use 0 for "no limit".
        t.NextRlMemId = 1;
    }
    // Both intervals are in seconds: a report after 10, a look for idle sub-limits after 600.
    t.ReportInterval = 10;
    t.ReclaimInterval = 600;
    t.Rounds = 0;
    // The first report computes its rates from here; without it the span would reach back to the
    // clock's zero.
    t.LastReportMs = NowMs64();
    if (QN_TimerInit(&t.ReclaimTimer, QN_RateLimitPerIpReclaimTimerFn, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_RL_ERR("[RLTimer]Ratelimit reclaim Timer Init Failed\n");
        ret = -EIO;
        goto fail;
    }
    if (QN_TimerInit(&t.ReportTimer, QN_RateLimitTimerFn, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_RL_ERR("[RLTimer]Ratelimit Timer Init Failed\n");
        // The reclaim timer was initialised just before and must go before the table it works on
        // is taken down.
        QN_TimerDelSync(&t.ReclaimTimer);
        ret = -EIO;
        goto fail;
    }
    QN_RL_DEBUG("[RLTimer]Ratelimit Timer init success(interval=%d)\n", t.ReportInterval);
    // A timer that cannot be started is logged and the start goes on: limits still work, but the
    // reports or the reclaim then depend on a later interval change.
    if (QN_TimerMod(&t.ReportTimer, t.ReportInterval, 0) != 0)
        QN_RL_ERR("[RLTimer]Ratelimit Timer Mod Failed\n");
    if (QN_TimerMod(&t.ReclaimTimer, t.ReclaimInterval, 0) != 0)
        QN_RL_ERR("[RLTimer]Ratelimit Reclaim Timer Mod Failed\n");
    s_TimersInited = true;
    QN_RatelimitFullConfigTableInit();
    QN_RL_INFO("RateLimit inited!(%zuB for ratelimit table)\n", sizeof(QN_RATE_LIMIT_TBL));
    QN_RL_INFO("[QNDB-Data Struct]sizeof(QN_RATE_LIMIT_TBL)=%zu, sizeof(QN_RATE_LIMIT_BLOCK)=%zu, "
               "sizeof(QN_RATE_LIMIT)=%zu\n",
               sizeof(QN_RATE_LIMIT_TBL), sizeof(QN_RATE_LIMIT_BLOCK), sizeof(QN_RATE_LIMIT));
    QN_RL_INFO("[QNDB-Data Struct]sizeof(QN_RATELIMIT_STATUS_ARR)=%zu, sizeof(QN_RATELIMIT_STATUS)=%zu, "
               "sizeof(QN_RL_FLOW_DATA)=%zu\n",
               sizeof(QN_RL_STATUS), sizeof(QN_RL_STATUS_ENTRY), static_cast<size_t>(QN_FLOW_RL_DATA_LEN));
    // Set last, so that QN_RateLimitReport, called from another module's tick, finds the table,
    // the lock and the timers ready.
    s_Inited = true;
    return 0;

fail:
    // Reached before a limit or a running timer exists, so the one block can be freed at once
    // without waiting for readers. The memory handle is given up after the last free that uses it.
    QN_CtlRLExit();
    RlFree(t.Block[0]);
    t.Block[0] = nullptr;
    t.BlockNum = 0;
    QN_MutexDestroy(&s_ReportLock);
    QN_MemModUnRegister(g_RateLimitModId);
    g_RateLimitModId = -1;
    QN_LogModuleUnregister(QN_LOG_MOD_RATELIMIT);
    return ret;
}

void QN_RateLimitExit(void)
{
    if (!s_Inited)
        return;
    QN_RL_DEBUG("[%s]BlockNum=%u, \n", __func__, g_RateLimitTable.BlockNum);
    QN_RateLimitFullConfigTableExit();
    if (s_TimersInited) {
        // Waits for a callback in progress, so neither the report nor the reclaim can touch the
        // table while it is released below.
        QN_TimerDelSync(&g_RateLimitTable.ReportTimer);
        QN_TimerDelSync(&g_RateLimitTable.ReclaimTimer);
        s_TimersInited = false;
    }
    // Must come before the memory module is unregistered, because freeing the instances needs
    // g_RateLimitModId.
    TableRelease();
    QN_CtlRLExit();
    QN_MutexDestroy(&s_ReportLock);
    QN_MemModUnRegister(g_RateLimitModId);
    g_RateLimitModId = -1;
    QN_LogModuleUnregister(QN_LOG_MOD_RATELIMIT);
    s_Inited = false;
}
