#include "tessel/common/qn_mempool.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mc_mempool.h"
#include "tessel/common/qn_mem_guard.h"
#include "tessel/common/qn_mem_quarantine.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

// Published with RCU: allocation, release and usage read a slot inside a read section.
QN_MEMPOOL *sg_Mempools[QN_MEMPOOL_MAX];
// Serialises creation and destruction. A mutex, not a spin lock: creation walks the table.
QN_MUTEX_T sg_MempoolsLock = QN_MUTEX_INITIALIZER;
std::atomic<bool> sg_MempoolsLockInited{false};

constexpr size_t kHeaderSize = sizeof(MEM_BLOCK_HEADER_S);

bool ValidId(int Id)
{
    return Id >= 0 && Id < QN_MEMPOOL_MAX;
}

// Reads a slot; the caller is inside a read section.
QN_MEMPOOL *PoolAt(int Id)
{
    return QN_RcuDereference(sg_Mempools[Id]);
}

int _QN_MemPoolCreateInternal(const char *Name, uint32_t NameSize, size_t BlockSize, QN_GFP_T GfpMask)
{
    if (!sg_MempoolsLockInited.exchange(true))
        QN_FileLog("<QNLog:Debug:[%s]\n", "_QN_MemPoolCreateInternal");
    if (Name == nullptr || NameSize > QN_MEMPOOL_NAME_MAX)
        return -EINVAL;
    // BlockSize is kept in 32 bits and framed with 16 more bytes.
    if (BlockSize > QN_MEM_MAX_DATA_SIZE)
        return -EINVAL;

    auto *pool = static_cast<QN_MEMPOOL *>(calloc(1, sizeof(QN_MEMPOOL)));
    if (pool == nullptr) {
        QN_FileLog("<QNLog:Error:malloc memPool failed, no enough memory.\n");
        return -ENOEXEC; // the out-of-memory answer the pool's callers know
    }
    size_t nameLen = strnlen(Name, NameSize);
    if (nameLen > sizeof(pool->Name) - 1)
        nameLen = sizeof(pool->Name) - 1;
    memcpy(pool->Name, Name, nameLen);
    QN_AtomicSet(&pool->BlockNum, 0);
    QN_InitListHead(&pool->PlatformPool.FreeList);
    pool->Pool = &pool->PlatformPool;
    pool->GfpMask = GfpMask;
    pool->BlockSize = static_cast<uint32_t>(BlockSize);

    int id = -1;
    bool existing = false;
    {
        QN_MutexGuard guard(&sg_MempoolsLock);
        int empty = -1;
        for (int i = 0; i < QN_MEMPOOL_MAX; i++) {
            QN_MEMPOOL *slot = sg_Mempools[i];
            if (slot == nullptr) {
                if (empty < 0)
                    empty = i;
                continue;
            }
            if (strlen(slot->Name) == nameLen && memcmp(slot->Name, pool->Name, nameLen) == 0) {
                id = i;
                existing = true;
                break;
            }
        }
        if (!existing && empty >= 0) {
            id = empty;
            QN_RcuAssignPointer(sg_Mempools[id], pool);
        }
    }
    char name[sizeof(pool->Name)];
    memcpy(name, pool->Name, sizeof(name));
    if (id < 0 || existing) {
        free(pool);
        if (id < 0)
            return -EINVAL;
    }
    QN_FileLog("<QNLog:Debug:mempool creat success,id=%d,name=%s\n", id, name);
    return id;
}

void *_QN_MemPoolAlloc(int Id, bool Zero)
{
    if (!ValidId(Id))
        return nullptr;
    QN_RcuReadGuard rcu;
    QN_MEMPOOL *pool = PoolAt(Id);
    if (pool == nullptr || pool->Pool == nullptr)
        return nullptr;
    uint32_t total = pool->BlockSize + QN_MEM_GUARD_SIZE;
    bool zero = Zero || (pool->GfpMask & QN_GFP_ZERO) != 0;
    // Whole capacity units: a released block is held back and may be handed out again as a
    // tagged block of the same capacity.
    size_t capacity = QN_MemQuarantineCapacity(static_cast<uint32_t>(kHeaderSize + total));
    void *raw = zero ? calloc(1, capacity) : malloc(capacity);
    if (raw == nullptr)
        return nullptr;
    auto *header = static_cast<MEM_BLOCK_HEADER_S *>(raw);
    QN_InitListHead(&header->Head);
    header->Origin = MEM_BLOCK_ORIGIN_OS;
    QN_AtomicInc(&pool->BlockNum);
    void *prefix = static_cast<char *>(raw) + kHeaderSize;
    QN_MemGuardWrite(prefix, total, static_cast<uint32_t>(Id));
    return QN_MemGuardData(prefix);
}

} // namespace

int QN_MemPoolCreate(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum, QN_GFP_T GfpMask)
{
    if (QN_MCMemPoolIsInited())
        return QN_MCMemPoolCreate(Name, NameSize, BlockSize, BlockNum, GfpMask);
    int ret = _QN_MemPoolCreateInternal(Name, NameSize, BlockSize, GfpMask);
    char name[QN_MEMPOOL_NAME_MAX + 1] = "";
    if (Name != nullptr) {
        size_t len = strnlen(Name, NameSize < QN_MEMPOOL_NAME_MAX ? NameSize : QN_MEMPOOL_NAME_MAX);
        memcpy(name, Name, len);
    }
    size_t total = BlockSize * BlockNum;
    if (ret >= 0)
        QN_FileLog("<QNLog:Info:[%s]Create mempool success, MempoolId=%d, Name=%s, BlockSize=%zu, BlockNum=%u, "
                   "Totalsize:%zu\n",
                   "QN_MemPoolCreate", ret, name, BlockSize, BlockNum, total);
    else
        QN_FileLog("<QNLog:Error:[%s]Create mempool failed, ret=%d, Name=%s, BlockSize=%zu, BlockNum=%u, "
                   "Totalsize:%zu\n",
                   "QN_MemPoolCreate", ret, name, BlockSize, BlockNum, total);
    return ret;
}

int QN_MemPoolCreateUserCopy(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum, QN_GFP_T GfpMask)
{
    if (QN_MCMemPoolIsInited())
        return QN_MCMemPoolCreate(Name, NameSize, BlockSize, BlockNum, GfpMask);
    return _QN_MemPoolCreateInternal(Name, NameSize, BlockSize, GfpMask);
}

void QN_MemPoolDestroy(int Id)
{
    if (QN_MCMemPoolIsInited()) {
        QN_MCMemPoolDestroy(Id);
        return;
    }
    if (!ValidId(Id))
        return;
    QN_MEMPOOL *pool;
    {
        QN_MutexGuard guard(&sg_MempoolsLock);
        pool = sg_Mempools[Id];
        QN_RcuAssignPointer(sg_Mempools[Id], static_cast<QN_MEMPOOL *>(nullptr));
    }
    if (pool == nullptr)
        return;
    // An allocation that read the old pointer finishes before the record goes.
    QN_SynchronizeRcu();
    int32_t held = QN_AtomicRead(&pool->BlockNum);
    if (held != 0)
        QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Mempool(%s) destroyed with memory leak (%u blocks hold).",
                     pool->Name, static_cast<unsigned>(held));
    free(pool);
}

void *QN_MemPoolZeroAlloc(int Id)
{
    if (QN_MCMemPoolIsInited())
        return QN_MCMemPoolZeroAlloc(Id);
    return _QN_MemPoolAlloc(Id, true);
}

void *QN_MemPoolAlloc(int Id)
{
    if (QN_MCMemPoolIsInited())
        return QN_MCMemPoolAlloc(Id);
    return _QN_MemPoolAlloc(Id, false);
}

void QN_MemPoolFree(int Id, void *Ptr)
{
    if (QN_MCMemPoolIsInited()) {
        QN_MCMemPoolFree(Id, Ptr);
        return;
    }
    if (!ValidId(Id) || Ptr == nullptr)
        return;
    QN_RcuReadGuard rcu;
    QN_MEMPOOL *pool = PoolAt(Id);
    const char *name = pool != nullptr ? pool->Name : "";
    void *prefix = QN_MemGuardPrefix(Ptr);
    // A live pool knows its block size; the block of a destroyed one is bounded by its room.
    uint64_t room = 0;
    if (pool != nullptr)
        room = pool->BlockSize + QN_MEM_GUARD_SIZE;
    else if (QN_MemGuardPrefixCanaryOk(prefix))
        room = malloc_usable_size(static_cast<char *>(prefix) - kHeaderSize) - kHeaderSize;
    QN_MEM_GUARD_CHECK check = QN_MemGuardCheck(prefix, room);
    if (pool != nullptr && check.State != QN_MEM_GUARD_PREFIX_CORRUPT && check.Size != room) {
        check.State = QN_MEM_GUARD_PREFIX_CORRUPT; // the canary is intact, the size is not
        check.Found = QN_MEM_PREFIX_CANARY;
    }
    switch (check.State) {
    case QN_MEM_GUARD_PREFIX_CORRUPT:
        // Possibly not a pool block at all: reported and left alone.
        QN_FileLog("<QNLog:Error:MODULE %s[%d] memory was overflowed, size=%u, Canary=0x%x\n", name, Id, check.Size,
                   check.Found);
        return;
    case QN_MEM_GUARD_SUFFIX_CORRUPT:
        QN_FileLog("<QNLog:Error:MODULE %s[%d] overflow other memory, size=%u\n", name, Id, check.Size);
        break;
    case QN_MEM_GUARD_ALREADY_FREED:
        QN_FileLog("<QNLog:Error:MODULE %s[%d] free mem %p, is already freed, size=%u\n", name, Id, Ptr, check.Size);
        return;
    case QN_MEM_GUARD_OK:
        break;
    }
    // Blocks of a destroyed pool stay where they are.
    if (pool == nullptr || pool->Pool == nullptr)
        return;
    QN_MemGuardWriteSuffix(prefix, check.Size, static_cast<uint32_t>(Id), true);
    QN_AtomicDec(&pool->BlockNum);
    QN_MemQuarantinePut(static_cast<char *>(prefix) - kHeaderSize, static_cast<uint32_t>(kHeaderSize + check.Size),
                        static_cast<uint32_t>(kHeaderSize));
}

void QN_MemPoolUsageById(int Id, MEMPOOL_INFO *Info)
{
    if (QN_MCMemPoolIsInited()) {
        QN_MCMemPoolUsageById(Id, Info);
        return;
    }
    if (!ValidId(Id) || Info == nullptr)
        return;
    QN_RcuReadGuard rcu;
    QN_MEMPOOL *pool = PoolAt(Id);
    if (pool == nullptr || pool->Name[0] == '\0')
        return;
    Info->BlockSize = pool->BlockSize;
    Info->BlockNum = static_cast<uint32_t>(QN_AtomicRead(&pool->BlockNum));
    memcpy(Info->Name, pool->Name, sizeof(Info->Name));
}
