// Released blocks are held back for a while before they go back to the system allocator, so a
// second release of the same block still finds its guards (with the freed flag set) and is
// reported instead of corrupting the heap. Each thread holds its own last releases, up to a
// count and a byte budget, oldest first out. A held block of the same capacity is handed out
// again once enough later releases followed it, which spares the system allocator on the
// common alloc/release cycle. Blocks of any size are held: a large one gives the pages
// between its guards back to the system at once and holds only the pages of its guards.
#ifndef QN_MEM_QUARANTINE_H
#define QN_MEM_QUARANTINE_H

#include <stddef.h>
#include <stdint.h>

#define QN_MEM_QUARANTINE_SLOTS 128U
// A held block is handed out again only after this many later releases on its thread.
#define QN_MEM_QUARANTINE_MIN_HELD 32U
#define QN_MEM_QUARANTINE_BYTES (2U * 1024U * 1024U)
// Blocks above this keep only their guard pages while held, and are never handed out again.
#define QN_MEM_QUARANTINE_TRIM_ABOVE (64U * 1024U)

// What the system allocator is asked for to frame a block of Size bytes (guards included):
// Size rounded up to 16, so that blocks of one capacity can stand in for each other.
static inline size_t QN_MemQuarantineCapacity(uint32_t Size)
{
    return (static_cast<size_t>(Size) + 15U) & ~static_cast<size_t>(15U);
}

// A held block of exactly Capacity bytes that has been held long enough, or none. Its frame must
// still say released: one that was written through a stale pointer while held is reported and
// given back to the system instead of being handed out.
void *QN_MemQuarantineTake(size_t Capacity);
// Takes ownership of Raw (a block of QN_MemQuarantineCapacity(Size) bytes from malloc, Size
// counted from Raw) whose released frame starts GuardAt bytes into it, and frees it later.
void QN_MemQuarantinePut(void *Raw, uint32_t Size, uint32_t GuardAt = 0);
// Frees everything the calling thread holds back.
void QN_MemQuarantineDrain(void);

#endif
