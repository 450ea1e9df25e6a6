#include "tessel/common/qn_mem_quarantine.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tessel/common/qn_mem_guard.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

struct Ring {
    void *Block[QN_MEM_QUARANTINE_SLOTS];
    size_t Capacity[QN_MEM_QUARANTINE_SLOTS];  // 0 for a trimmed block, never handed out again
    size_t Held[QN_MEM_QUARANTINE_SLOTS];      // resident bytes counted against the budget
    uint32_t GuardAt[QN_MEM_QUARANTINE_SLOTS]; // where the block's frame starts
    unsigned Head;                             // oldest entry
    unsigned Count;
    size_t Total;
    bool Armed; // the thread-end cleanup is set for this ring
};

thread_local Ring t_Ring;

// The cleanup is a thread-specific key rather than a C++ thread_local destructor: blocks are
// also released by other keys' destructors (a thread's flex log), which run after the C++
// destructors. A ring filled again then re-arms its key, and the thread library runs the
// cleanup once more.
pthread_key_t g_RingKey;
pthread_once_t g_RingKeyOnce = PTHREAD_ONCE_INIT;
bool g_RingKeyOk = false;

void RingKeyDestroy(void *)
{
    QN_MemQuarantineDrain();
    t_Ring.Armed = false;
}

void CreateRingKey()
{
    g_RingKeyOk = pthread_key_create(&g_RingKey, RingKeyDestroy) == 0;
}

bool Arm(Ring &r)
{
    if (r.Armed)
        return true;
    pthread_once(&g_RingKeyOnce, CreateRingKey);
    if (!g_RingKeyOk || pthread_setspecific(g_RingKey, &r) != 0)
        return false;
    r.Armed = true;
    return true;
}

void *PopOldest(Ring &r)
{
    void *block = r.Block[r.Head];
    r.Total -= r.Held[r.Head];
    r.Block[r.Head] = nullptr;
    r.Head = (r.Head + 1) % QN_MEM_QUARANTINE_SLOTS;
    r.Count--;
    return block;
}

// Gives the whole pages between a large block's guards back to the system; the block keeps
// its address range and its guards until it is freed. Returns the bytes still resident.
size_t TrimInterior(void *Raw, uint32_t Size, size_t Capacity)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(Raw);
    const uintptr_t first = (start + sizeof(QN_MEM_PREFIX) + page - 1) & ~(page - 1);
    const uintptr_t last = (start + Size - sizeof(QN_MEM_SUFFIX)) & ~(page - 1);
    if (last <= first || madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED) != 0)
        return Capacity;
    return Capacity - (last - first);
}

} // namespace

void *QN_MemQuarantineTake(size_t Capacity)
{
    Ring &r = t_Ring;
    if (r.Count <= QN_MEM_QUARANTINE_MIN_HELD || r.Capacity[r.Head] != Capacity)
        return nullptr;
    uint32_t at = r.GuardAt[r.Head];
    char *block = static_cast<char *>(PopOldest(r));
    QN_MEM_GUARD_CHECK check = QN_MemGuardCheck(block + at, Capacity - at);
    if (check.State != QN_MEM_GUARD_ALREADY_FREED || QN_MemQuarantineCapacity(at + check.Size) != Capacity) {
        QN_FileLog("<QNLog:Error:freed mem %p was written after its release, size=%u\n",
                   block + at + sizeof(QN_MEM_PREFIX), check.Size);
        free(block);
        return nullptr;
    }
    return block;
}

void QN_MemQuarantinePut(void *Raw, uint32_t Size, uint32_t GuardAt)
{
    Ring &r = t_Ring;
    size_t capacity = QN_MemQuarantineCapacity(Size);
    if (!Arm(r)) {
        free(Raw);
        return;
    }
    size_t held = capacity;
    if (capacity > QN_MEM_QUARANTINE_TRIM_ABOVE) {
        held = TrimInterior(Raw, Size, capacity);
        capacity = 0;
    }
    while (r.Count == QN_MEM_QUARANTINE_SLOTS || (r.Count > 0 && r.Total + held > QN_MEM_QUARANTINE_BYTES))
        free(PopOldest(r));
    unsigned tail = (r.Head + r.Count) % QN_MEM_QUARANTINE_SLOTS;
    r.Block[tail] = Raw;
    r.Capacity[tail] = capacity;
    r.Held[tail] = held;
    r.GuardAt[tail] = GuardAt;
    r.Total += held;
    r.Count++;
}

void QN_MemQuarantineDrain(void)
{
    Ring &r = t_Ring;
    while (r.Count > 0)
        free(PopOldest(r));
}
