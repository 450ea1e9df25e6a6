#include "tessel/common/qn_mc_mempool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mem_guard.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

int gs_MCMemPoolEnable = 1;
int gs_MemPoolInited = 0;
const uint32_t gs_LocalMemPoolMaxBlockNum = 512;
const uint32_t gs_GlobalMemPoolAllocFreeBlockNum = 512;
int gs_MCMPModId = -1;
// Published with RCU: allocation, release and usage read a slot inside a read section.
QN_MC_MEMPOOL *gs_MemPools[QN_MC_MEMPOOL_MAX];
QN_MUTEX_T gs_MemPoolslLock = QN_MUTEX_INITIALIZER;

constexpr useconds_t kStepPauseUs = 1000;

#define MCMP_LOG(Level, Format, ...) QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, Level, Format, ##__VA_ARGS__)
#define MCMP_ERROR(Format, ...) MCMP_LOG(QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)
#define MCMP_WARN(Format, ...) MCMP_LOG(QN_LOG_LEVEL_WARN, Format, ##__VA_ARGS__)

bool ValidId(int Id)
{
    return Id >= 0 && Id < QN_MC_MEMPOOL_MAX;
}

int ModId()
{
    return __atomic_load_n(&gs_MCMPModId, __ATOMIC_ACQUIRE);
}

// The data of a block, rounded up to a multiple of 4, with the guards around it.
uint32_t RoundedSize(size_t BlockSize)
{
    return static_cast<uint32_t>((BlockSize + 3) & ~static_cast<size_t>(3));
}

uint32_t FrameSize(const QN_MC_MEMPOOL *Pool)
{
    return RoundedSize(Pool->BlockSize) + QN_MEM_GUARD_SIZE;
}

// Blocks moved, refilled to or trimmed to: half the capacity, and at least one block, so that a
// pool of a single block still hands it out.
uint32_t Half(uint32_t Capacity)
{
    return std::max<uint32_t>(Capacity / 2, 1);
}

bool RingNeedsRefill(const QN_GLOBAL_MEMPOOL *G)
{
    return G->Count <= G->Capacity / 8;
}

bool RingNeedsTrim(const QN_GLOBAL_MEMPOOL *G)
{
    return static_cast<uint64_t>(G->Capacity) * 7 / 8 < static_cast<uint64_t>(G->Count) + G->OverflowListNodeNum;
}

bool StackNeedsBlocks(const QN_LOCAL_MEMPOOL *L)
{
    return L->Top <= L->Capacity / 8;
}

bool StackNeedsEmptying(const QN_LOCAL_MEMPOOL *L)
{
    return static_cast<uint64_t>(L->Capacity) * 7 / 8 < L->Top;
}

void *NewBlock(const QN_MC_MEMPOOL *Pool)
{
    return QN_MemAlloc_NoTrace(ModId(), FrameSize(Pool), 0);
}

void FreeBlock(void *Block)
{
    QN_MemFree_NoTrace(ModId(), Block);
}

uint32_t *SuffixOwnerWord(void *Frame, uint32_t Size)
{
    // The frame starts 8-aligned and the data is a multiple of 4: the word is aligned.
    return reinterpret_cast<uint32_t *>(static_cast<char *>(Frame) + Size - sizeof(uint32_t));
}

// Both locks held: overflow list first, then the ring's head, up to half the capacity.
void MoveRingToStack_NL(QN_MC_MEMPOOL *Pool)
{
    QN_GLOBAL_MEMPOOL *g = &Pool->GlobalPool;
    QN_LOCAL_MEMPOOL *l = Pool->LocalPool;
    uint32_t half = Half(g->Capacity);
    uint32_t moved = 0;
    while (moved < half && l->Top < l->Capacity && !QN_ListEmpty(&g->OverflowList)) {
        QN_OVERFLOW_NODE *node = QN_ListFirstEntry(&g->OverflowList, QN_OVERFLOW_NODE, List);
        QN_ListDel(&node->List);
        g->OverflowListNodeNum--;
        l->Blocks[l->Top++] = node->Block;
        QN_MemFree_NoTrace(ModId(), node);
        moved++;
    }
    while (moved < half && l->Top < l->Capacity && g->Count > 0) {
        l->Blocks[l->Top++] = g->Blocks[g->Head];
        g->Blocks[g->Head] = nullptr;
        g->Head = (g->Head + 1) % g->Capacity;
        g->Count--;
        moved++;
    }
    if (RingNeedsRefill(g))
        QN_ScheduleWork(&Pool->MemPoolWork);
}

// Both locks held: up to half the capacity from the top of the stack to the ring's tail, or to
// the overflow list while the ring is full.
void MoveStackToRing_NL(QN_MC_MEMPOOL *Pool)
{
    QN_GLOBAL_MEMPOOL *g = &Pool->GlobalPool;
    QN_LOCAL_MEMPOOL *l = Pool->LocalPool;
    uint32_t half = Half(g->Capacity);
    for (uint32_t moved = 0; moved < half && l->Top > 0; moved++) {
        void *block = l->Blocks[l->Top - 1];
        if (g->Count < g->Capacity) {
            g->Blocks[g->Tail] = block;
            g->Tail = (g->Tail + 1) % g->Capacity;
            g->Count++;
        } else {
            auto *node = static_cast<QN_OVERFLOW_NODE *>(QN_MemAlloc_NoTrace(ModId(), sizeof(QN_OVERFLOW_NODE), 0));
            if (node == nullptr) {
                MCMP_ERROR("Failed to alloc memory for overflow node\n");
                break;
            }
            node->Block = block;
            QN_ListAddTail(&node->List, &g->OverflowList);
            g->OverflowListNodeNum++;
        }
        l->Blocks[--l->Top] = nullptr;
    }
    if (RingNeedsTrim(g))
        QN_ScheduleWork(&Pool->MemPoolWork);
}

bool TryLock(QN_MUTEX_T *Lock)
{
    return pthread_mutex_trylock(Lock) == 0;
}

void RingRefill(QN_MC_MEMPOOL *Pool)
{
    QN_GLOBAL_MEMPOOL *g = &Pool->GlobalPool;
    uint32_t half = Half(g->Capacity);
    for (;;) {
        uint32_t added = 0;
        {
            QN_MutexGuard guard(&g->Lock);
            if (g->Count >= half)
                return;
            uint32_t want = std::min(gs_GlobalMemPoolAllocFreeBlockNum, half - g->Count);
            for (; added < want; added++) {
                void *block = NewBlock(Pool);
                if (block == nullptr) {
                    MCMP_WARN("Failed to alloc memory for global pool, ret: %d\n", -12);
                    break;
                }
                g->Blocks[g->Tail] = block;
                g->Tail = (g->Tail + 1) % g->Capacity;
                g->Count++;
                g->TotalCnt++;
            }
            if (g->Count >= half)
                return;
        }
        // Without memory the next allocation that finds the ring low asks again.
        if (added == 0)
            return;
        usleep(kStepPauseUs);
    }
}

void RingTrim(QN_MC_MEMPOOL *Pool)
{
    QN_GLOBAL_MEMPOOL *g = &Pool->GlobalPool;
    uint32_t half = Half(g->Capacity);
    {
        QN_MutexGuard guard(&g->Lock);
        while (!QN_ListEmpty(&g->OverflowList)) {
            QN_OVERFLOW_NODE *node = QN_ListFirstEntry(&g->OverflowList, QN_OVERFLOW_NODE, List);
            QN_ListDel(&node->List);
            FreeBlock(node->Block);
            QN_MemFree_NoTrace(ModId(), node);
        }
        g->TotalCnt -= g->OverflowListNodeNum;
        g->OverflowListNodeNum = 0;
    }
    for (;;) {
        {
            QN_MutexGuard guard(&g->Lock);
            if (g->Count <= half)
                return;
            uint32_t n = std::min(gs_GlobalMemPoolAllocFreeBlockNum, g->Count - half);
            for (uint32_t i = 0; i < n; i++) {
                FreeBlock(g->Blocks[g->Head]);
                g->Blocks[g->Head] = nullptr;
                g->Head = (g->Head + 1) % g->Capacity;
                g->Count--;
                g->TotalCnt--;
            }
            if (g->Count <= half)
                return;
        }
        usleep(kStepPauseUs);
    }
}

// On the work-queue thread.
void MemPoolWorkFunc(QN_WORKSTRUCT *Work)
{
    QN_MC_MEMPOOL *pool = QN_CONTAINER_OF(Work, QN_MC_MEMPOOL, MemPoolWork);
    bool refill, trim;
    {
        QN_MutexGuard guard(&pool->GlobalPool.Lock);
        refill = RingNeedsRefill(&pool->GlobalPool);
        trim = RingNeedsTrim(&pool->GlobalPool);
    }
    if (refill)
        RingRefill(pool);
    if (trim)
        RingTrim(pool);
}

// Releases everything a pool holds, its record included. Nothing else uses it any more.
void ReleasePool(QN_MC_MEMPOOL *Pool)
{
    QN_LOCAL_MEMPOOL *l = Pool->LocalPool;
    if (l != nullptr) {
        if (l->Blocks != nullptr) {
            for (uint32_t i = 0; i < l->Top; i++)
                FreeBlock(l->Blocks[i]);
            QN_MemFree_NoTrace(ModId(), l->Blocks);
        }
        QN_MutexDestroy(&l->Lock);
        free(l);
    }
    QN_GLOBAL_MEMPOOL *g = &Pool->GlobalPool;
    while (!QN_ListEmpty(&g->OverflowList)) {
        QN_OVERFLOW_NODE *node = QN_ListFirstEntry(&g->OverflowList, QN_OVERFLOW_NODE, List);
        QN_ListDel(&node->List);
        FreeBlock(node->Block);
        QN_MemFree_NoTrace(ModId(), node);
    }
    if (g->Blocks != nullptr) {
        for (uint32_t i = 0, at = g->Head; i < g->Count; i++, at = (at + 1) % g->Capacity)
            FreeBlock(g->Blocks[at]);
        QN_MemFree_NoTrace(ModId(), g->Blocks);
    }
    QN_MutexDestroy(&g->Lock);
    QN_DestroyWork(&Pool->MemPoolWork);
    QN_MemFree_NoTrace(ModId(), Pool);
}

void *_QN_MCMemPoolAlloc(int Id, bool Zero)
{
    if (!ValidId(Id))
        return nullptr;
    QN_RcuReadGuard rcu;
    QN_MC_MEMPOOL *pool = QN_RcuDereference(gs_MemPools[Id]);
    if (pool == nullptr)
        return nullptr;
    QN_LOCAL_MEMPOOL *l = pool->LocalPool;
    QN_GLOBAL_MEMPOOL *g = &pool->GlobalPool;
    void *frame = nullptr;
    {
        QN_MutexGuard stack(&l->Lock);
        if (StackNeedsBlocks(l)) {
            if (TryLock(&g->Lock)) {
                MoveRingToStack_NL(pool);
                QN_MutexUnlock(&g->Lock);
            } else if (l->Top == 0) {
                QN_MutexGuard ring(&g->Lock);
                MoveRingToStack_NL(pool);
            }
        }
        if (l->Top > 0) {
            frame = l->Blocks[--l->Top];
            l->Blocks[l->Top] = nullptr;
        }
    }
    if (frame == nullptr)
        return nullptr;
    uint32_t size = FrameSize(pool);
    QN_MemGuardWrite(frame, size, static_cast<uint32_t>(Id));
    void *data = QN_MemGuardData(frame);
    if (Zero || (pool->GfpMask & QN_GFP_ZERO))
        memset(data, 0, size - QN_MEM_GUARD_SIZE);
    return data;
}

} // namespace

int QN_MCMemPoolModuleInit(void)
{
    int id = QN_MemModRegister("qn_multicore_mempool", sizeof("qn_multicore_mempool") - 1);
    if (id < 0) {
        MCMP_ERROR("Failed to register multicore mempool memory! ret: %d\n", id);
        return id;
    }
    __atomic_store_n(&gs_MCMPModId, id, __ATOMIC_RELEASE);
    __atomic_store_n(&gs_MemPoolInited, 1, __ATOMIC_RELEASE);
    return 0;
}

void QN_MCMemPoolModuleExit(void)
{
    __atomic_store_n(&gs_MemPoolInited, 0, __ATOMIC_RELEASE);
    for (int id = 0; id < QN_MC_MEMPOOL_MAX; id++) {
        bool used;
        {
            QN_MutexGuard guard(&gs_MemPoolslLock);
            used = gs_MemPools[id] != nullptr;
        }
        if (used)
            QN_MCMemPoolDestroy(id);
    }
    int mod = ModId();
    if (mod != -1) {
        QN_MemModUnRegister(mod);
        __atomic_store_n(&gs_MCMPModId, -1, __ATOMIC_RELEASE);
    }
}

BOOL QN_MCMemPoolIsInited(void)
{
    return gs_MCMemPoolEnable && __atomic_load_n(&gs_MemPoolInited, __ATOMIC_ACQUIRE);
}

int QN_MCMemPoolCreate(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum, QN_GFP_T GfpMask)
{
    if (!__atomic_load_n(&gs_MemPoolInited, __ATOMIC_ACQUIRE))
        return -EACCES;
    if (Name == nullptr || NameSize == 0 || NameSize > QN_MC_MEMPOOL_NAME_MAX) {
        MCMP_ERROR("Invalid memory pool\n");
        return -EINVAL;
    }
    // The rounded data and its guards must fit the 32-bit size of the frame and of the tagged
    // allocation that holds it.
    if (BlockSize == 0 || BlockNum == 0 || BlockSize > QN_MEM_MAX_DATA_SIZE - QN_MEM_GUARD_SIZE - 3) {
        MCMP_ERROR("Invalid block size(%zu) or block num(%u)\n", BlockSize, BlockNum);
        return -EINVAL;
    }

    auto *pool = static_cast<QN_MC_MEMPOOL *>(QN_MemZeroAlloc_NoTrace(ModId(), sizeof(QN_MC_MEMPOOL), 0));
    if (pool == nullptr)
        return -ENOMEM;
    size_t nameLen = std::min<size_t>(strnlen(Name, NameSize), sizeof(pool->Name) - 1);
    memcpy(pool->Name, Name, nameLen);
    pool->BlockNum = BlockNum;
    pool->BlockSize = BlockSize;
    pool->GfpMask = GfpMask;
    QN_PrepareWork(&pool->MemPoolWork, MemPoolWorkFunc);
    QN_GLOBAL_MEMPOOL *g = &pool->GlobalPool;
    QN_InitListHead(&g->OverflowList);
    QN_MutexInit(&g->Lock);

    uint32_t n = std::min(BlockNum, gs_LocalMemPoolMaxBlockNum);
    auto *l = static_cast<QN_LOCAL_MEMPOOL *>(calloc(1, sizeof(QN_LOCAL_MEMPOOL)));
    if (l != nullptr) {
        QN_MutexInit(&l->Lock);
        l->Capacity = n;
        l->Blocks = static_cast<void **>(QN_MemZeroAlloc_NoTrace(ModId(), n * sizeof(void *), 0));
    }
    pool->LocalPool = l;
    if (l == nullptr || l->Blocks == nullptr) {
        MCMP_ERROR("Failed to alloc memory for local pool\n");
        ReleasePool(pool);
        return -ENOMEM;
    }
    g->Capacity = n;
    g->Blocks = static_cast<void **>(QN_MemZeroAlloc_NoTrace(ModId(), n * sizeof(void *), 0));
    if (g->Blocks == nullptr) {
        ReleasePool(pool);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < n; i++) {
        void *block = NewBlock(pool);
        if (block == nullptr) {
            ReleasePool(pool);
            return -ENOMEM;
        }
        g->Blocks[i] = block;
        g->Count++;
        g->TotalCnt++;
    }

    int id = -1;
    int existing = -1;
    {
        QN_MutexGuard guard(&gs_MemPoolslLock);
        for (int i = 0; i < QN_MC_MEMPOOL_MAX; i++) {
            QN_MC_MEMPOOL *slot = gs_MemPools[i];
            if (slot == nullptr) {
                if (id < 0)
                    id = i;
                continue;
            }
            if (strlen(slot->Name) == nameLen && memcmp(slot->Name, pool->Name, nameLen) == 0) {
                existing = i;
                break;
            }
        }
        if (existing < 0 && id >= 0)
            QN_RcuAssignPointer(gs_MemPools[id], pool);
    }
    if (existing >= 0) {
        MCMP_WARN("Memory pool %s already exists with id %d\n", pool->Name, existing);
        ReleasePool(pool);
        return existing;
    }
    if (id < 0) {
        QN_FileLog("<QNLog:Error:[%s]Failed to alloc id for mempool, Name=%s\n", __func__, pool->Name);
        ReleasePool(pool);
        return -EOVERFLOW;
    }
    QN_SynchronizeRcu();
    return id;
}

void QN_MCMemPoolDestroy(int Id)
{
    if (!ValidId(Id)) {
        MCMP_WARN("Invalid memory pool id(%d)\n", Id);
        return;
    }
    QN_MC_MEMPOOL *pool;
    {
        QN_MutexGuard guard(&gs_MemPoolslLock);
        pool = gs_MemPools[Id];
        QN_RcuAssignPointer(gs_MemPools[Id], static_cast<QN_MC_MEMPOOL *>(nullptr));
    }
    if (pool == nullptr) {
        MCMP_ERROR("Invalid memory pool(%d)\n", Id);
        return;
    }
    // No allocation or release of it is under way after the grace period, so none schedules
    // the work item again; then the item is taken off the queue or waited for.
    QN_SynchronizeRcu();
    QN_CancelWorkSync(&pool->MemPoolWork);
    QN_GLOBAL_MEMPOOL *g = &pool->GlobalPool;
    // Blocks on the overflow list are free blocks of the pool, not held ones.
    uint32_t held = g->TotalCnt - g->Count - pool->LocalPool->Top - g->OverflowListNodeNum;
    if (held != 0)
        MCMP_ERROR("Mempool(%s) destroyed with memory leak (%u blocks hold).", pool->Name, held);
    ReleasePool(pool);
}

void *QN_MCMemPoolAlloc(int Id)
{
    return _QN_MCMemPoolAlloc(Id, false);
}

void *QN_MCMemPoolZeroAlloc(int Id)
{
    return _QN_MCMemPoolAlloc(Id, true);
}

void QN_MCMemPoolFree(int Id, void *Ptr)
{
    if (!ValidId(Id)) {
        MCMP_WARN("Invalid memory pool id(%d)\n", Id);
        return;
    }
    if (Ptr == nullptr) {
        MCMP_WARN("Invalid memory block(%p)\n", Ptr);
        return;
    }
    QN_RcuReadGuard rcu;
    QN_MC_MEMPOOL *pool = QN_RcuDereference(gs_MemPools[Id]);
    if (pool == nullptr) {
        MCMP_ERROR("Invalid memory pool(%d)\n", Id);
        return;
    }

    uint32_t size = FrameSize(pool);
    void *frame = QN_MemGuardPrefix(Ptr);
    QN_MEM_GUARD_CHECK check = QN_MemGuardCheck(frame, size);
    // A damaged prefix, another size or another owner: not a block of this pool (or one whose
    // frame cannot be trusted). Taking it in would hand out memory of the wrong size later, so
    // it is left alone.
    if (check.State == QN_MEM_GUARD_PREFIX_CORRUPT || check.Size != size) {
        MCMP_ERROR("Memory block(%p) of pool(%d) is corrupted\n", Ptr, Id);
        return;
    }
    if (check.State == QN_MEM_GUARD_SUFFIX_CORRUPT) {
        // An overrun: reported; the block is still the pool's and its guards are written anew
        // when it is handed out again.
        MCMP_ERROR("Memory block(%p) of pool(%d) is corrupted\n", Ptr, Id);
        QN_MemGuardWriteSuffix(frame, size, static_cast<uint32_t>(Id), true);
    } else {
        uint32_t *owner = SuffixOwnerWord(frame, size);
        uint32_t expect = __atomic_load_n(owner, __ATOMIC_RELAXED);
        if ((expect & QN_MEM_MOD_ID_MASK) != static_cast<uint32_t>(Id)) {
            MCMP_ERROR("Memory block(%p) of pool(%d) is corrupted\n", Ptr, Id);
            return;
        }
        // One release wins the freed flag, also when two race for the same block.
        if ((expect & QN_MEM_FREED_FLAG) || !__atomic_compare_exchange_n(owner, &expect, expect | QN_MEM_FREED_FLAG,
                                                                         false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            MCMP_ERROR("Memory block(%p) of pool(%d) is already freed\n", Ptr, Id);
            return;
        }
    }

    QN_LOCAL_MEMPOOL *l = pool->LocalPool;
    QN_GLOBAL_MEMPOOL *g = &pool->GlobalPool;
    {
        QN_MutexGuard stack(&l->Lock);
        if (StackNeedsEmptying(l)) {
            if (TryLock(&g->Lock)) {
                MoveStackToRing_NL(pool);
                QN_MutexUnlock(&g->Lock);
            } else if (l->Top == l->Capacity) {
                QN_MutexGuard ring(&g->Lock);
                MoveStackToRing_NL(pool);
            }
        }
        if (l->Top < l->Capacity) {
            l->Blocks[l->Top++] = frame;
            return;
        }
    }
    // Still full (no memory for overflow nodes): the block goes back to the system instead.
    MCMP_ERROR("Local memory pool is full\n");
    QN_MutexGuard ring(&g->Lock);
    g->TotalCnt--;
    FreeBlock(frame);
}

void QN_MCMemPoolUsageById(int Id, MEMPOOL_INFO *Info)
{
    if (!ValidId(Id)) {
        MCMP_WARN("Invalid memory pool id(%d)\n", Id);
        return;
    }
    if (Info == nullptr)
        return;
    QN_RcuReadGuard rcu;
    QN_MC_MEMPOOL *pool = QN_RcuDereference(gs_MemPools[Id]);
    if (pool == nullptr)
        return;
    Info->BlockSize = static_cast<uint32_t>(pool->BlockSize);
    memcpy(Info->Name, pool->Name, sizeof(Info->Name));
    {
        QN_MutexGuard guard(&pool->GlobalPool.Lock);
        Info->Capacity = pool->GlobalPool.Capacity;
        Info->BlockNum = pool->GlobalPool.Count;
        Info->TotalBlockNum = pool->GlobalPool.TotalCnt;
        Info->OverflowListNodeNum = pool->GlobalPool.OverflowListNodeNum;
    }
    if (Info->LocalPoolNum != 0 && Info->LocalPoolInfo != nullptr) {
        QN_MutexGuard guard(&pool->LocalPool->Lock);
        Info->LocalPoolInfo[0].BlockNum = pool->LocalPool->Top;
        Info->LocalPoolInfo[0].Capacity = pool->LocalPool->Capacity;
    }
}
