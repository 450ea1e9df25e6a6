#include "tessel/common/qn_mem_quarantine.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

struct Ring {
    void *Block[QN_MEM_QUARANTINE_SLOTS];
    size_t Bytes[QN_MEM_QUARANTINE_SLOTS];
    unsigned Head; // oldest entry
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

void FreeOldest(Ring &r)
{
    free(r.Block[r.Head]);
    r.Total -= r.Bytes[r.Head];
    r.Block[r.Head] = nullptr;
    r.Head = (r.Head + 1) % QN_MEM_QUARANTINE_SLOTS;
    r.Count--;
}

} // namespace

void QN_MemQuarantinePut(void *Raw, size_t Bytes)
{
    Ring &r = t_Ring;
    if (Bytes > QN_MEM_QUARANTINE_MAX_BLOCK || !Arm(r)) {
        free(Raw);
        return;
    }
    while (r.Count == QN_MEM_QUARANTINE_SLOTS || (r.Count > 0 && r.Total + Bytes > QN_MEM_QUARANTINE_BYTES))
        FreeOldest(r);
    unsigned tail = (r.Head + r.Count) % QN_MEM_QUARANTINE_SLOTS;
    r.Block[tail] = Raw;
    r.Bytes[tail] = Bytes;
    r.Total += Bytes;
    r.Count++;
}

void QN_MemQuarantineDrain(void)
{
    Ring &r = t_Ring;
    while (r.Count > 0)
        FreeOldest(r);
}
