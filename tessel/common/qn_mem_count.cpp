/*
 * Counts blocks and bytes per module in cells owned by each thread, so that counting needs no
 * lock. A thread's first count creates its cells and links them into a list; when the thread ends
 * they are folded into a shared base and unlinked. A module's total is the base plus the cells of
 * every listed thread, and g_Mutex keeps the list and the folding stable while it is summed.
 */
#include "tessel/common/qn_mem_count.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace {

// A cell's index is family * 2 + kind, so large-block bytes are cell 3; QN_MemCountSum relies on
// this order.
enum { BLOCKS = 0, BYTES = 1, CELLS_PER_FAMILY = 2, CELLS = 4 };

typedef QN_MEM_COUNT_CELLS ThreadCells;

std::mutex g_Mutex; // guards the list and the folding of a thread's cells into the base
ThreadCells *g_Head = nullptr;
std::atomic<int64_t> g_Base[QN_MEM_COUNT_MODS][CELLS];

thread_local bool t_Retired = false; // cells folded at thread end; later counts go to the base

pthread_key_t g_Key;
pthread_once_t g_KeyOnce = PTHREAD_ONCE_INIT;
bool g_KeyOk = false;

// Runs at thread end (a thread-specific key, so it also covers releases made by other keys'
// destructors before it).
void RetireCells(void *Arg)
{
    auto *cells = static_cast<ThreadCells *>(Arg);
    {
        // Folding and unlinking share one lock hold, so a snapshot counts these cells exactly
        // once.
        std::lock_guard<std::mutex> guard(g_Mutex);
        for (int m = 0; m < QN_MEM_COUNT_MODS; m++)
            for (int c = 0; c < CELLS; c++)
                g_Base[m][c].fetch_add(cells->V[m][c].load(std::memory_order_relaxed), std::memory_order_relaxed);
        if (cells->Prev != nullptr)
            cells->Prev->Next = cells->Next;
        else
            g_Head = cells->Next;
        if (cells->Next != nullptr)
            cells->Next->Prev = cells->Prev;
    }
    delete cells;
    // Sends later counts of this thread to the slow path, where t_Retired stops new cells from
    // being made.
    t_QnMemCountCells = nullptr;
    t_Retired = true;
}

void CreateKey()
{
    g_KeyOk = pthread_key_create(&g_Key, RetireCells) == 0;
}

// Returns null when the thread has ended its counting or cells cannot be set up; the caller then
// uses the base.
ThreadCells *MyCells()
{
    if (t_QnMemCountCells != nullptr || t_Retired)
        return t_QnMemCountCells;
    pthread_once(&g_KeyOnce, CreateKey);
    if (!g_KeyOk)
        return nullptr;
    auto *cells = new (std::nothrow) ThreadCells();
    if (cells == nullptr)
        return nullptr;
    // Set before the cells are listed, so listed cells always have a cleanup that will unlink
    // them.
    if (pthread_setspecific(g_Key, cells) != 0) {
        delete cells;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_Mutex);
    cells->Prev = nullptr;
    cells->Next = g_Head;
    if (g_Head != nullptr)
        g_Head->Prev = cells;
    g_Head = cells;
    t_QnMemCountCells = cells;
    return cells;
}

void AddCell(std::atomic<int64_t> &Cell, int64_t Delta)
{
    Cell.store(Cell.load(std::memory_order_relaxed) + Delta, std::memory_order_relaxed);
}

// The totals of one module; g_Mutex held.
void SumLocked(int ModId, int64_t Out[CELLS])
{
    for (int c = 0; c < CELLS; c++)
        Out[c] = g_Base[ModId][c].load(std::memory_order_relaxed);
    for (ThreadCells *t = g_Head; t != nullptr; t = t->Next)
        for (int c = 0; c < CELLS; c++)
            Out[c] += t->V[ModId][c].load(std::memory_order_relaxed);
}

} // namespace

thread_local QN_MEM_COUNT_CELLS *t_QnMemCountCells = nullptr;

void QN_MemCountAddSlow(int ModId, QN_MEM_COUNT_FAMILY Family, int Sign, uint32_t Bytes)
{
    const int first = Family * CELLS_PER_FAMILY;
    // Widened before the multiplication: with unsigned 32-bit arithmetic, -1 times 116 would
    // become 4294967180.
    const int64_t bytes = Sign * static_cast<int64_t>(Bytes);
    ThreadCells *cells = MyCells();
    if (cells != nullptr) {
        AddCell(cells->V[ModId][first + BLOCKS], Sign);
        AddCell(cells->V[ModId][first + BYTES], bytes);
        return;
    }
    // Several threads may write the base, hence a real atomic add.
    g_Base[ModId][first + BLOCKS].fetch_add(Sign, std::memory_order_relaxed);
    g_Base[ModId][first + BYTES].fetch_add(bytes, std::memory_order_relaxed);
}

QN_MEM_COUNT_SUM QN_MemCountSum(int ModId)
{
    int64_t sum[CELLS];
    {
        std::lock_guard<std::mutex> guard(g_Mutex);
        SumLocked(ModId, sum);
    }
    return QN_MEM_COUNT_SUM{sum[0], sum[1], sum[2], sum[3]};
}

// Subtracts the sum from the base, because only the owner may write a thread's cells. With 5 in
// the base and 3 in cells, the base becomes -3 and the total 0.
void QN_MemCountReset(int ModId)
{
    std::lock_guard<std::mutex> guard(g_Mutex);
    int64_t sum[CELLS];
    SumLocked(ModId, sum);
    for (int c = 0; c < CELLS; c++)
        g_Base[ModId][c].fetch_sub(sum[c], std::memory_order_relaxed);
}
