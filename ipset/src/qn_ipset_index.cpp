// The name index (set name to id, read under RCU without locks, writers lock one bucket) and
// the periodic timer that queues the sets' garbage collection on the work-queue thread.
#include <string.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

// Maps set names to ids through a chained hash table and drives a loop timer that queues garbage
// collection. QN_IpsetIndexInit sizes the table and the entry pool from s_IpsetArrSize, so that
// size must be set first; the init flag then opens add, delete and query. A writer unlinks an
// entry under its bucket's lock and hands it to an RCU callback, which returns it to the pool
// after the readers are done. The timer half shares no state with the index: setters only store
// new values, and the timer callback applies a changed interval itself.
typedef struct _QN_IPSET_INDEX_ENTRY {
    QN_HLIST_NODE Node;
    QN_RCU_HEAD RcuHead;
    char Name[QN_IPSET_NAME_LEN];
    uint32_t Id;
} QN_IPSET_INDEX_ENTRY;

typedef struct _QN_IPSET_INDEX_BUCKET {
    QN_HLIST_HEAD Head;
    QN_SPINLOCK_T Lock;
} QN_IPSET_INDEX_BUCKET;

QN_IPSET_INDEX_BUCKET *s_IpsetIndexHashTable = nullptr;
uint32_t s_IpsetIndexHashTableSize = 0;
int s_IpsetIndexMemPoolId = -1;
bool s_IpsetIndexInitFlag = false;

QN_TIMER_S s_IpsetTimer;
uint32_t s_IpsetTimerInterval = 10;
// Set to 1 when the interval has changed but the running timer still uses the old one; the timer
// callback clears it.
uint32_t s_IpsetTimerModFlag = 0;
// A held entry always ends: without a configured bound it is the longest allowed, so the learned
// addresses of an access name cannot pile up as held entries for the life of the process.
uint32_t s_IpsetHoldHardTimeout = QN_IPSET_HOLD_HARD_TIMEOUT_MAX;
bool s_IpsetTimerStarted = false;

QN_IPSET_INDEX_BUCKET *BucketOf(const char *Name)
{
    // The length is bounded, so at most QN_IPSET_NAME_MAX bytes enter the checksum. The modulo
    // needs a size above zero, which QN_IpsetIndexInit ensures by refusing an empty table.
    uint32_t crc = QN_Crc32(0xFFFFFFFFU, Name, strnlen(Name, QN_IPSET_NAME_MAX));
    return &s_IpsetIndexHashTable[crc % s_IpsetIndexHashTableSize];
}

// Runs after the grace period. The RCU head is embedded in the entry, so retiring one needs no
// allocation, and the entry's address is worked back from the head.
void IndexEntryFreeCallback(QN_RCU_HEAD *Head)
{
    QN_IpsetIndexEntryFree(QN_CONTAINER_OF(Head, QN_IPSET_INDEX_ENTRY, RcuHead));
}

bool NameEqual(const char *A, const char *B)
{
    return strncmp(A, B, QN_IPSET_NAME_LEN) == 0;
}

void _QN_IPSetTimerFunc(QN_TIMER_S *)
{
    QN_IPSetWorkInsert(nullptr, QN_IPSET_WORK_GC);
    // The acquire load pairs with the release store in QN_SetIPSetTimerInterval: seeing the flag
    // set means the interval stored before it is visible too.
    if (__atomic_load_n(&s_IpsetTimerModFlag, __ATOMIC_ACQUIRE) != 0) {
        // The flag is cleared only if the timer took the new interval, so a failed change is tried
        // again on the next tick.
        if (QN_TimerMod(&s_IpsetTimer, __atomic_load_n(&s_IpsetTimerInterval, __ATOMIC_RELAXED), 0) == 0)
            __atomic_store_n(&s_IpsetTimerModFlag, 0U, __ATOMIC_RELEASE);
    }
}

} // namespace

void *QN_IpsetIndexEntryAlloc(void)
{
    return QN_MemPoolZeroAlloc(s_IpsetIndexMemPoolId);
}

void QN_IpsetIndexEntryFree(void *Entry)
{
    QN_MemPoolFree(s_IpsetIndexMemPoolId, Entry);
}

void QN_IpsetIndexEntryFree_RCU(void *Entry)
{
    QN_CallRcu(&static_cast<QN_IPSET_INDEX_ENTRY *>(Entry)->RcuHead, IndexEntryFreeCallback);
}

// Rounds up to a power of two, capped at 65536: 1000 gives 1024, 1024 stays 1024, 70000 gives
// 65536, and 0 stays 0 for the caller to refuse.
uint32_t QN_IpsetIndexSizeCalc(uint32_t Size)
{
    // Capping first also keeps the loop below finite: for a size above 2^31 the shift would wrap n
    // to 0 and never reach it.
    if (Size > 65536U)
        return 65536U;
    if (Size == 0)
        return 0;
    uint32_t n = 1;
    while (n < Size)
        n <<= 1;
    return n > 65536U ? 65536U : n;
}

void QN_IpsetIndexHashTableInit(void)
{
    for (uint32_t i = 0; i < s_IpsetIndexHashTableSize; i++) {
        QN_InitHlistHead(&s_IpsetIndexHashTable[i].Head);
        QN_SpinlockInit(&s_IpsetIndexHashTable[i].Lock);
    }
}

// Empties the buckets but leaves the table and its locks in place. The entries go back to the pool
// only when their RCU callbacks run, so the pool has to outlive this call.
void QN_IpsetIndexHashTableDestroy(void)
{
    for (uint32_t i = 0; i < s_IpsetIndexHashTableSize; i++) {
        QN_IPSET_INDEX_BUCKET *b = &s_IpsetIndexHashTable[i];
        QN_SpinGuard guard(&b->Lock);
        while (!QN_HlistEmpty(&b->Head)) {
            // Read afresh on each pass, because the deletion moves the head on to the next node.
            QN_HLIST_NODE *node = b->Head.next;
            QN_HlistDel_RCU(node);
            QN_IpsetIndexEntryFree_RCU(QN_HlistEntry(node, QN_IPSET_INDEX_ENTRY, Node));
        }
    }
}

int QN_IpsetIndexInit(void)
{
    s_IpsetIndexHashTableSize = QN_IpsetIndexSizeCalc(s_IpsetArrSize);
    QN_IPSET_INFO("Ipset index hash table size: %u", s_IpsetIndexHashTableSize);
    if (s_IpsetIndexHashTableSize == 0) {
        QN_IPSET_ERR("Ipset index hash table size is 0");
        return -EINVAL;
    }
    static const char kPool[] = "mempool_ipset_index";
    s_IpsetIndexMemPoolId = QN_MemPoolCreate(kPool, sizeof(kPool) - 1, sizeof(QN_IPSET_INDEX_ENTRY), s_IpsetArrSize, 0);
    if (s_IpsetIndexMemPoolId < 0) {
        QN_IPSET_ERR("Ipset index memory pool allocation error!");
        s_IpsetIndexMemPoolId = -1;
        return -ENOMEM;
    }
    s_IpsetIndexHashTable = static_cast<QN_IPSET_INDEX_BUCKET *>(
        QN_VmemZeroAlloc(g_SetModID, s_IpsetIndexHashTableSize * sizeof(QN_IPSET_INDEX_BUCKET)));
    if (s_IpsetIndexHashTable == nullptr) {
        QN_IPSET_ERR("Ipset index hash table allocation error!");
        // Undoes the pool creation, so a failed init leaves nothing for QN_IpsetIndexExit, which
        // skips its teardown while the init flag is false.
        QN_MemPoolDestroy(s_IpsetIndexMemPoolId);
        s_IpsetIndexMemPoolId = -1;
        return -ENOMEM;
    }
    QN_IpsetIndexHashTableInit();
    s_IpsetIndexInitFlag = true;
    QN_IPSET_INFO("Ipset index init success");
    return 0;
}

void QN_IpsetIndexExit(void)
{
    if (s_IpsetIndexInitFlag) {
        s_IpsetIndexInitFlag = false;
        QN_IpsetIndexHashTableDestroy();
        // Waits for the callbacks queued just above. They free into s_IpsetIndexMemPoolId, so
        // destroying the pool or resetting its id any earlier would leave them without a valid
        // pool.
        QN_RcuBarrier();
        for (uint32_t i = 0; i < s_IpsetIndexHashTableSize; i++)
            QN_SpinlockDestroy(&s_IpsetIndexHashTable[i].Lock);
        QN_VmemFree(g_SetModID, s_IpsetIndexHashTable);
        s_IpsetIndexHashTable = nullptr;
        QN_MemPoolDestroy(s_IpsetIndexMemPoolId);
        s_IpsetIndexMemPoolId = -1;
    }
    QN_IPSET_INFO("Ipset index exit");
}

// Adds a name or replaces its entry: adding the same name with id 3 and then with id 7 leaves one
// entry, with id 7. An existing entry is not edited in place; a new one takes over and the old one
// is retired.
int QN_IpsetIndexEntryAdd(const char *Name, uint32_t Id)
{
    if (!s_IpsetIndexInitFlag || Name == nullptr)
        return -EINVAL;
    auto *entry = static_cast<QN_IPSET_INDEX_ENTRY *>(QN_IpsetIndexEntryAlloc());
    if (entry == nullptr)
        return -ENOMEM;
    // The entry is filled in completely before it is linked, since readers can reach it without
    // the lock as soon as it is in the list.
    QN_SafeStrCopy(entry->Name, sizeof(entry->Name), Name);
    entry->Id = Id;
    QN_IPSET_INDEX_BUCKET *b = BucketOf(entry->Name);
    QN_IPSET_INDEX_ENTRY *old = nullptr;
    {
        QN_SpinGuard guard(&b->Lock);
        QN_HLIST_NODE *pos;
        QN_HlistForEach(pos, &b->Head)
        {
            QN_IPSET_INDEX_ENTRY *e = QN_HlistEntry(pos, QN_IPSET_INDEX_ENTRY, Node);
            if (NameEqual(e->Name, entry->Name)) {
                old = e;
                break;
            }
        }
        // Unlinking the old entry and linking the new one happen under one hold of the lock, so no
        // other writer finds the name twice or adds it in between.
        if (old != nullptr)
            QN_HlistDel_RCU(&old->Node);
        QN_HlistAddHead_RCU(&entry->Node, &b->Head);
    }
    if (old != nullptr)
        QN_IpsetIndexEntryFree_RCU(old);
    return 0;
}

int QN_IpsetIndexEntryDel(const char *Name)
{
    if (!s_IpsetIndexInitFlag || Name == nullptr)
        return -ENOENT;
    QN_IPSET_INDEX_BUCKET *b = BucketOf(Name);
    QN_IPSET_INDEX_ENTRY *found = nullptr;
    {
        QN_SpinGuard guard(&b->Lock);
        QN_HLIST_NODE *pos;
        QN_HlistForEach(pos, &b->Head)
        {
            QN_IPSET_INDEX_ENTRY *e = QN_HlistEntry(pos, QN_IPSET_INDEX_ENTRY, Node);
            if (NameEqual(e->Name, Name)) {
                found = e;
                break;
            }
        }
        if (found != nullptr)
            QN_HlistDel_RCU(&found->Node);
    }
    if (found == nullptr)
        return -ENOENT;
    // Unlinked does not mean unused: a reader that reached the entry earlier may still be
    // comparing its name, so the memory is released through RCU.
    QN_IpsetIndexEntryFree_RCU(found);
    return 0;
}

// Writes *Id only on a hit; on -ENOENT the caller's value is unchanged. The id is copied out
// inside the read section, so no pointer to the entry leaves it.
int QN_IpsetIndexEntryQuery(const char *Name, uint32_t *Id)
{
    if (!s_IpsetIndexInitFlag || Name == nullptr)
        return -ENOENT;
    QN_RcuReadGuard rcu;
    QN_IPSET_INDEX_BUCKET *b = BucketOf(Name);
    for (QN_HLIST_NODE *pos = QN_HlistFirst_RCU(&b->Head); pos != nullptr; pos = QN_RcuDereference(pos->next)) {
        QN_IPSET_INDEX_ENTRY *e = QN_HlistEntry(pos, QN_IPSET_INDEX_ENTRY, Node);
        if (NameEqual(e->Name, Name)) {
            *Id = e->Id;
            return 0;
        }
    }
    return -ENOENT;
}

int QN_IPSetTimeoutInit(void)
{
    if (QN_TimerInit(&s_IpsetTimer, _QN_IPSetTimerFunc, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_IPSET_ERR("IPSet Timer init error!");
        return -ENOMEM;
    }
    if (QN_TimerMod(&s_IpsetTimer, __atomic_load_n(&s_IpsetTimerInterval, __ATOMIC_RELAXED), 0) != 0) {
        // The timer was already initialised, so it is deleted again before failure is reported;
        // the started flag stays false and QN_IPSetTimeoutExit then does nothing.
        QN_TimerDelSync(&s_IpsetTimer);
        QN_IPSET_ERR("IPSet timer add error!");
        return -ENOMEM;
    }
    s_IpsetTimerStarted = true;
    return 0;
}

void QN_IPSetTimeoutExit(void)
{
    if (s_IpsetTimerStarted) {
        QN_TimerDelSync(&s_IpsetTimer);
        s_IpsetTimerStarted = false;
    }
}

uint32_t QN_GetIPSetTimerInterval(void)
{
    return __atomic_load_n(&s_IpsetTimerInterval, __ATOMIC_RELAXED);
}

// Takes effect at the next tick, not at once: going from 10 to 60 seconds still lets the current
// 10-second period finish. Zero and the current value are ignored.
void QN_SetIPSetTimerInterval(uint32_t Secs)
{
    if (Secs == 0 || Secs == QN_GetIPSetTimerInterval())
        return;
    // The interval must be stored before the flag; in the other order the callback could clear the
    // flag after re-arming with the old interval.
    __atomic_store_n(&s_IpsetTimerInterval, Secs, __ATOMIC_RELAXED);
    __atomic_store_n(&s_IpsetTimerModFlag, 1U, __ATOMIC_RELEASE);
}

uint32_t QN_GetIPSetHoldHardTimeout(void)
{
    return __atomic_load_n(&s_IpsetHoldHardTimeout, __ATOMIC_RELAXED);
}

// Zero and values above the maximum both end up as the maximum, and the replacement happens before
// the store, so readers don't see the raw value.
void QN_SetIPSetHoldHardTimeout(uint32_t Secs)
{
    if (Secs > QN_IPSET_HOLD_HARD_TIMEOUT_MAX) {
        QN_IPSET_WARN("IPSet HOLD hard timeout %u exceeds max %u, clamping.", Secs, QN_IPSET_HOLD_HARD_TIMEOUT_MAX);
        Secs = QN_IPSET_HOLD_HARD_TIMEOUT_MAX;
    }
    if (Secs == 0) {
        QN_IPSET_WARN("IPSet HOLD without end is not kept, using the max %u.", QN_IPSET_HOLD_HARD_TIMEOUT_MAX);
        Secs = QN_IPSET_HOLD_HARD_TIMEOUT_MAX;
    }
    __atomic_store_n(&s_IpsetHoldHardTimeout, Secs, __ATOMIC_RELAXED);
    QN_IPSET_INFO("IPSet HOLD entry hard timeout set to %u seconds.", Secs);
}
