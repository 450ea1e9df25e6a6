/*
 * Gives out heap blocks framed by guards and charged to a registered module. An allocation finds
 * the module's slot, rounds the framed size up to a quarantine capacity, takes a block held back
 * by this thread or a fresh one from the system, then writes the guards and counts it. A release
 * checks the frame, marks the suffix as freed, counts the block out and hands it to the
 * quarantine; a resize is an allocation, a copy and a release. Registration changes the slot table
 * under g_MemMutex, while the allocation paths only read a slot's flags atomically, so a module
 * must be registered before its first allocation.
 */
#include "tessel/common/qn_mem.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem_count.h"
#include "tessel/common/qn_mem_quarantine.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// One slot per module id. The counters are kept per thread (qn_mem_count.h).
struct MemSlot {
    uint8_t Flags; // QN_MEM_USEAGE_*; read and written atomically
    // Zero-padded; a name has at most 31 characters, so a terminator always remains.
    char Name[32];
};

MemSlot g_TraceMem[QN_MEM_MOD_MAX];
// Serialises registration and unregistration; exists before the first registration.
QN_MUTEX_T g_MemMutex = QN_MUTEX_INITIALIZER;

// Returns the slot, or null for an id out of range or not registered. It takes no lock: the
// acquire load pairs with the release store in QN_MemModRegister, so a thread that sees the flag
// also sees the name written before it.
MemSlot *RegisteredSlot(int ModId)
{
    if (ModId < 0 || ModId >= QN_MEM_MOD_MAX)
        return nullptr;
    MemSlot *slot = &g_TraceMem[ModId];
    return (__atomic_load_n(&slot->Flags, __ATOMIC_ACQUIRE) & QN_MEM_USEAGE_REGISTERED) ? slot : nullptr;
}

// Size is the caller's data length. For 100 bytes the frame is 116, and 116 is what the prefix
// records and the byte counter gains. Size 0 gives a frame of 16 bytes with no data.
void *AllocFramed(int ModId, QN_MEM_COUNT_FAMILY f, size_t Size, bool Zero)
{
    // Keeps the sum below within 32 bits: the largest size accepted gives a total of exactly
    // UINT32_MAX.
    if (Size > QN_MEM_MAX_DATA_SIZE)
        return nullptr;
    uint32_t total = static_cast<uint32_t>(Size + QN_MEM_GUARD_SIZE);
    size_t capacity = QN_MemQuarantineCapacity(total);
    // Capacity, not total, is the key here: the quarantine hands a block out again only when its
    // capacity equals the one asked for.
    void *block = QN_MemQuarantineTake(capacity);
    if (block != nullptr) {
        // A reused block still holds its former contents, whereas calloc below returns zeroed
        // memory.
        if (Zero)
            memset(QN_MemGuardData(block), 0, Size);
    } else {
        block = Zero ? calloc(1, capacity) : malloc(capacity);
        if (block == nullptr)
            return nullptr;
    }
    // Needed for reused blocks too: it replaces the old size and clears the freed flag, without
    // which the next release would be reported as a second one.
    QN_MemGuardWrite(block, total, static_cast<uint32_t>(ModId));
    QN_MemCountAdd(ModId, f, 1, total);
    return QN_MemGuardData(block);
}

// Checks a block before it is released or resized and reports what is wrong with it. Returns
// the size of a block that may be given back, or 0 for one that must be left alone (a damaged
// prefix: the pointer may not be ours; a second release: it was given back already).
uint32_t CheckBlock(const MemSlot *slot, void *Ptr, const char *Op)
{
    // Every block comes from the system allocator (directly or held back and handed out again),
    // so the room it really has bounds the size its prefix may claim.
    void *prefix = QN_MemGuardPrefix(Ptr);
    // malloc_usable_size may only be asked about a block of the system allocator, so an intact
    // canary is required first.
    uint64_t room = QN_MemGuardPrefixCanaryOk(prefix) ? malloc_usable_size(prefix) : 0;
    QN_MEM_GUARD_CHECK check = QN_MemGuardCheck(prefix, room);
    switch (check.State) {
    case QN_MEM_GUARD_PREFIX_CORRUPT:
        // When only the size is out of bounds, both canaries print the same value and the size is
        // the clue.
        QN_FileLog("<QNLog:Error:MODULE[%s]%s mem %p, prefix is corrupt(0x%X -> 0x%X), size=%u\n", slot->Name, Op, Ptr,
                   QN_MEM_PREFIX_CANARY, check.Found, check.Size);
        return 0;
    case QN_MEM_GUARD_SUFFIX_CORRUPT:
        QN_FileLog("<QNLog:Error:MODULE[%s]%s mem %p, suffix is corrupt(0x%X -- > 0x%X), size=%u\n", slot->Name, Op,
                   Ptr, QN_MEM_SUFFIX_CANARY, check.Found, check.Size);
        // The prefix is intact and its size fits the room, so the block's extent is still known
        // and it can be released.
        return check.Size;
    case QN_MEM_GUARD_ALREADY_FREED:
        QN_FileLog("<QNLog:Error:MODULE[%s]%s mem %p, is already freed, size=%u\n", slot->Name, Op, Ptr, check.Size);
        return 0;
    case QN_MEM_GUARD_OK:
        break;
    }
    return check.Size;
}

// Gives a checked block back. The suffix is written afresh with the freed flag (a damaged one
// included), so a later release of the same pointer is recognised as a second release while the
// block is held back.
void ReleaseChecked(int ModId, QN_MEM_COUNT_FAMILY f, void *Ptr, uint32_t Size)
{
    void *prefix = QN_MemGuardPrefix(Ptr);
    // The mark must be written before the block is handed over, because QN_MemQuarantinePut may
    // free it at once.
    QN_MemGuardWriteSuffix(prefix, Size, static_cast<uint32_t>(ModId), true);
    // The counters charged are those of the module and family passed in, so a block has to be
    // released through the same module and family that allocated it.
    QN_MemCountAdd(ModId, f, -1, Size);
    QN_MemQuarantinePut(prefix, Size);
}

} // namespace

// Scans the table for the name and remembers the first free slot on the way. A known name returns
// its existing id with the counters kept; there is no reference count, so one unregistration ends
// the module for everyone who shares the name.
int QN_MemModRegister(const char *ModName, uint32_t NameLen)
{
    if (ModName == nullptr || NameLen == 0 || NameLen > QN_MEM_MOD_NAME_MAX)
        return -EINVAL;
    int result = -EINVAL;
    char name[32];
    {
        QN_MutexGuard guard(&g_MemMutex);
        int freeSlot = -1;
        for (int id = 0; id < QN_MEM_MOD_MAX; id++) {
            MemSlot *slot = &g_TraceMem[id];
            if (!(slot->Flags & QN_MEM_USEAGE_REGISTERED)) {
                if (freeSlot < 0)
                    freeSlot = id;
                continue;
            }
            // Comparing the length as well keeps a name from matching a longer one that starts
            // with it.
            if (strnlen(slot->Name, sizeof(slot->Name)) == NameLen && memcmp(slot->Name, ModName, NameLen) == 0) {
                result = id;
                break;
            }
        }
        // With no match and no free slot the result stays -EINVAL.
        if (result < 0 && freeSlot >= 0) {
            MemSlot *slot = &g_TraceMem[freeSlot];
            memset(slot->Name, 0, sizeof(slot->Name));
            memcpy(slot->Name, ModName, NameLen);
            QN_MemCountReset(freeSlot);
            // Stored last, since this makes the slot visible to threads that do not hold the
            // mutex.
            __atomic_store_n(&slot->Flags,
                             static_cast<uint8_t>(QN_MEM_USEAGE_REGISTERED | QN_MEM_USEAGE_PRINTED_BIG_SIZE_LOG),
                             __ATOMIC_RELEASE);
            result = freeSlot;
        }
        // Copied under the lock so that the message can be written after it is released.
        if (result >= 0)
            memcpy(name, g_TraceMem[result].Name, sizeof(name));
    }
    if (result >= 0)
        QN_FileLog("<QNLog:Info:register memory module %s success, index: %d\n", name, result);
    return result;
}

// Blocks should be released before this call: afterwards the release functions find no registered
// slot, log an error and leave the block allocated.
void QN_MemModUnRegister(int ModId)
{
    if (ModId < 0 || ModId >= QN_MEM_MOD_MAX)
        return;
    QN_MutexGuard guard(&g_MemMutex);
    MemSlot *slot = &g_TraceMem[ModId];
    if (!(slot->Flags & QN_MEM_USEAGE_REGISTERED))
        return;
    QN_FileLog("<QNLog:Info:unregister memory module %s success, index: %d\n", slot->Name, ModId);
    // Must be read before the reset, which brings the totals to 0.
    QN_MEM_COUNT_SUM sum = QN_MemCountSum(ModId);
    QN_MemCountReset(ModId);
    // Cut to 32 bits and printed as signed, so a total of -1 (one more release than allocations)
    // shows as -1.
    auto memCounter = static_cast<uint32_t>(sum.MemCounter), memUsage = static_cast<uint32_t>(sum.MemUsage);
    auto vmemCounter = static_cast<uint32_t>(sum.VmemCounter), vmemUsage = static_cast<uint32_t>(sum.VmemUsage);
    if (memCounter != 0 || vmemCounter != 0)
        QN_FileLog("<QNLog:Warn:MODULE[%s] unregister with memory leak(MemCounter %d, MemUsage %d, VmemCounter %d, "
                   "VmemUsage %d).\n",
                   slot->Name, static_cast<int>(memCounter), static_cast<int>(memUsage), static_cast<int>(vmemCounter),
                   static_cast<int>(vmemUsage));
    // The flag goes first, so that new lookups fail before the name is wiped.
    __atomic_store_n(&slot->Flags, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    memset(slot->Name, 0, sizeof(slot->Name));
}

BOOL QN_MemIsModRegistered(int ModId)
{
    return RegisteredSlot(ModId) != nullptr;
}

// Refuses size 0, unlike QN_VmemAlloc, which returns a framed empty block.
void *QN_MemAlloc_NoTrace(int ModId, size_t Size, uint32_t Flags)
{
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr || Size == 0)
        return nullptr;
    return AllocFramed(ModId, QN_MEM_COUNT_MEM, Size, (Flags & QN_MEM_FLAG_ZERO) != 0);
}

void *QN_MemZeroAlloc_NoTrace(int ModId, size_t Size, uint32_t Flags)
{
    (void)Flags;
    return QN_MemAlloc_NoTrace(ModId, Size, QN_MEM_FLAG_ZERO);
}

void QN_MemFree_NoTrace(int ModId, void *Ptr)
{
    MemSlot *slot = RegisteredSlot(ModId);
    // Tested before the null check, so releasing null through an unregistered module is logged
    // too.
    if (slot == nullptr) {
        QN_FileLog("<QNLog:Error:module %d free mem %p, module is not registered\n", ModId, Ptr);
        return;
    }
    if (Ptr == nullptr)
        return;
    uint32_t size = CheckBlock(slot, Ptr, "free");
    if (size != 0)
        ReleaseChecked(ModId, QN_MEM_COUNT_MEM, Ptr, size);
}

// Null is returned both for a failure and for size 0, where Ptr has been released, so the caller
// must tell the two apart by Size.
void *QN_MemRealloc(int ModId, void *Ptr, size_t Size, uint32_t Flags)
{
    (void)Flags;
    if (Size == 0) {
        QN_MemFree_NoTrace(ModId, Ptr);
        return nullptr;
    }
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr) {
        QN_FileLog("<QNLog:Error:MODULE %d realloc mem %p, module is not registered\n", ModId, Ptr);
        return nullptr;
    }
    uint32_t oldSize = 0;
    if (Ptr != nullptr) {
        oldSize = CheckBlock(slot, Ptr, "realloc");
        if (oldSize == 0)
            return nullptr; // not ours to resize, or already given back
    }
    // A new block and a copy rather than the system's resize: the old block then goes through
    // the normal release path and stays valid, unmarked, when the new one cannot be had.
    void *data = AllocFramed(ModId, QN_MEM_COUNT_MEM, Size, false);
    if (data == nullptr)
        return nullptr;
    if (Ptr != nullptr) {
        // The recorded size includes the guards. An old size of 116 means 100 data bytes: growing
        // to 200 copies 100 and leaves the rest unset, shrinking to 40 copies 40.
        size_t oldData = oldSize - QN_MEM_GUARD_SIZE;
        memcpy(data, Ptr, oldData < Size ? oldData : Size);
        ReleaseChecked(ModId, QN_MEM_COUNT_MEM, Ptr, oldSize);
    }
    return data;
}

// The copy is an ordinary block, to be released with QN_MemFree_NoTrace under the same module.
char *QN_MemStrDup(const char *Str, int ModId, uint32_t Flags)
{
    (void)Flags;
    if (Str == nullptr)
        return nullptr;
    size_t len = strlen(Str);
    // The extra zeroed byte is the terminator, so only len bytes need copying.
    auto *copy = static_cast<char *>(QN_MemZeroAlloc_NoTrace(ModId, len + 1, 0));
    if (copy != nullptr)
        memcpy(copy, Str, len);
    return copy;
}

// Leaves Info untouched when the module is not registered, so the caller should initialise it.
// Byte totals include the guards and are reduced to 32 bits.
void QN_MemGetUsage(int ModId, QN_USEAGE_INFO *Info)
{
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr || Info == nullptr)
        return;
    QN_MEM_COUNT_SUM sum = QN_MemCountSum(ModId);
    Info->MemCounter = static_cast<uint32_t>(sum.MemCounter);
    Info->MemUsage = static_cast<uint32_t>(sum.MemUsage);
    Info->VmemCounter = static_cast<uint32_t>(sum.VmemCounter);
    Info->VmemUsage = static_cast<uint32_t>(sum.VmemUsage);
    memcpy(Info->Name, slot->Name, sizeof(Info->Name));
    Info->Name[sizeof(Info->Name) - 1] = '\0';
}

void *QN_VmemAlloc(int ModId, size_t Size)
{
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr)
        return nullptr;
    return AllocFramed(ModId, QN_MEM_COUNT_VMEM, Size, false);
}

void *QN_VmemZeroAlloc(int ModId, size_t Size)
{
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr)
        return nullptr;
    return AllocFramed(ModId, QN_MEM_COUNT_VMEM, Size, true);
}

void QN_VmemFree(int ModId, void *Ptr)
{
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr) {
        QN_FileLog("<QNLog:Error:MODULE %d free mem %p, module is not registered\n", ModId, Ptr);
        return;
    }
    if (Ptr == nullptr)
        return;
    uint32_t size = CheckBlock(slot, Ptr, "free");
    if (size != 0)
        ReleaseChecked(ModId, QN_MEM_COUNT_VMEM, Ptr, size);
}

// Works like QN_MemRealloc but charges the large-block counters; an unregistered module gets null
// without a log line, unless Size is 0.
void *QN_VmemRealloc(int ModId, void *Ptr, size_t Size, size_t OldSize)
{
    (void)OldSize; // the block's own frame knows its size
    if (Size == 0) {
        QN_VmemFree(ModId, Ptr);
        return nullptr;
    }
    MemSlot *slot = RegisteredSlot(ModId);
    if (slot == nullptr)
        return nullptr;
    uint32_t oldSize = 0;
    if (Ptr != nullptr) {
        oldSize = CheckBlock(slot, Ptr, "realloc");
        if (oldSize == 0)
            return nullptr;
    }
    void *data = AllocFramed(ModId, QN_MEM_COUNT_VMEM, Size, false);
    if (data == nullptr)
        return nullptr;
    if (Ptr != nullptr) {
        size_t oldData = oldSize - QN_MEM_GUARD_SIZE;
        memcpy(data, Ptr, oldData < Size ? oldData : Size);
        ReleaseChecked(ModId, QN_MEM_COUNT_VMEM, Ptr, oldSize);
    }
    return data;
}

// An ordinary zeroed large block: no huge page is requested and the prefix flag for it is not set.
void *QN_HugePageMemAlloc(int ModId, size_t Size)
{
    return QN_VmemZeroAlloc(ModId, Size);
}

void QN_HugePageMemFree(int ModId, void *Ptr)
{
    QN_VmemFree(ModId, Ptr);
}

// The result has no guards and no module, so it must go back through free or realloc, not the
// tagged release functions.
void *QN_PlatformMemZeroAlloc(size_t Size, uint32_t Flags)
{
    (void)Flags;
    return calloc(1, Size);
}

void *QN_PlatformMemRealloc(void *Ptr, size_t Size, uint32_t Flags)
{
    (void)Flags;
    return realloc(Ptr, Size);
}
