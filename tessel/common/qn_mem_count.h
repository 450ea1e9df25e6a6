// Block and byte counters of the memory modules. An allocation or a release adds to cells of
// its own thread, without a lock or an atomic read-modify-write, so tagged allocation stays
// close to the system allocator's cost; a snapshot sums the cells of every thread. Cells of a
// thread that ends are folded into a common base, so nothing counted is lost.
#ifndef QN_MEM_COUNT_H
#define QN_MEM_COUNT_H

#include <stdint.h>

#include <atomic>

#define QN_MEM_COUNT_MODS 256

typedef enum {
    QN_MEM_COUNT_MEM = 0, // ordinary blocks
    QN_MEM_COUNT_VMEM,    // large blocks
} QN_MEM_COUNT_FAMILY;

typedef struct {
    int64_t MemCounter;
    int64_t MemUsage;
    int64_t VmemCounter;
    int64_t VmemUsage;
} QN_MEM_COUNT_SUM;

// One thread's cells: blocks and bytes per family and module. Only the owner writes them.
typedef struct _QN_MEM_COUNT_CELLS {
    std::atomic<int64_t> V[QN_MEM_COUNT_MODS][4];
    struct _QN_MEM_COUNT_CELLS *Prev;
    struct _QN_MEM_COUNT_CELLS *Next;
} QN_MEM_COUNT_CELLS;

extern thread_local QN_MEM_COUNT_CELLS *t_QnMemCountCells;

// The first count of a thread, and counts made after its cells were folded at its end.
void QN_MemCountAddSlow(int ModId, QN_MEM_COUNT_FAMILY Family, int Sign, uint32_t Bytes);

// Counts one block of Bytes in (Sign +1) or out (Sign -1). ModId is 0-255.
static inline void QN_MemCountAdd(int ModId, QN_MEM_COUNT_FAMILY Family, int Sign, uint32_t Bytes)
{
    QN_MEM_COUNT_CELLS *cells = t_QnMemCountCells;
    if (__builtin_expect(cells == nullptr, 0)) {
        QN_MemCountAddSlow(ModId, Family, Sign, Bytes);
        return;
    }
    std::atomic<int64_t> *pair = &cells->V[ModId][Family * 2];
    // A plain add: the owner is the only writer, a snapshot only reads.
    pair[0].store(pair[0].load(std::memory_order_relaxed) + Sign, std::memory_order_relaxed);
    pair[1].store(pair[1].load(std::memory_order_relaxed) + Sign * static_cast<int64_t>(Bytes),
                  std::memory_order_relaxed);
}
// The module's totals over every thread.
QN_MEM_COUNT_SUM QN_MemCountSum(int ModId);
// Sets the module's totals to 0 (a slot registered afresh, or unregistered).
void QN_MemCountReset(int ModId);

#endif
