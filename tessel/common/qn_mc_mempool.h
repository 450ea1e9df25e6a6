// The multi-core pool: an alternative implementation of the named pools (qn_mempool.h) that
// keeps blocks for reuse instead of returning them to the system. Each pool has a local stack of
// free blocks for the fast path, a global ring of free blocks behind it, an overflow list for
// blocks the full ring cannot take, and a work item on the work queue (qn_workqueue.h) that
// refills or trims the ring between watermarks. The named pools hand their calls over to this
// module while QN_MCMemPoolIsInited() answers TRUE, that is after QN_MCMemPoolModuleInit; the
// system never calls it, so it is switched on as a unit or not at all. The refill and trim need
// the work queue to run.
//
// Locks: the table is changed under its lock and read under RCU; the stack has a lock of its
// own (several threads share it), taken before the ring lock; the fast paths only try the ring
// lock and wait for it when the stack is empty (allocation) or full (release).
#ifndef QN_MC_MEMPOOL_H
#define QN_MC_MEMPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_workqueue.h"

struct _MEMPOOL_INFO;

#define QN_MC_MEMPOOL_MAX 64
#define QN_MC_MEMPOOL_NAME_MAX 32

typedef struct _QN_OVERFLOW_NODE {
    QN_LIST_HEAD List;
    void *Block;
} QN_OVERFLOW_NODE;

// The ring of free blocks behind the stack, with the overflow list; all under Lock.
typedef struct _QN_GLOBAL_MEMPOOL {
    void **Blocks; // Capacity block pointers
    uint32_t Head; // next block to take
    uint32_t Tail; // next free slot
    uint32_t Capacity;
    uint32_t Count;    // blocks in the ring
    uint32_t TotalCnt; // blocks the pool owns: ring, overflow list, stack and handed out
    QN_LIST_HEAD OverflowList;
    uint32_t OverflowListNodeNum;
    QN_MUTEX_T Lock; // a mutex: it is held while blocks are allocated, released and logged
} QN_GLOBAL_MEMPOOL;

// The stack of free blocks that allocation and release use first.
typedef struct _QN_LOCAL_MEMPOOL {
    void **Blocks;
    uint32_t Top;
    uint32_t Capacity;
    QN_MUTEX_T Lock;
} QN_LOCAL_MEMPOOL;

typedef struct _QN_MC_MEMPOOL {
    char Name[32];
    uint32_t BlockNum; // the requested count
    size_t BlockSize;
    QN_GFP_T GfpMask;          // QN_GFP_ZERO: blocks of the plain allocation are zeroed too
    QN_WORKSTRUCT MemPoolWork; // refills or trims the ring
    QN_GLOBAL_MEMPOOL GlobalPool;
    QN_LOCAL_MEMPOOL *LocalPool;
} QN_MC_MEMPOOL;

// 0, or the failed id of the memory module registration.
int QN_MCMemPoolModuleInit(void);
// Destroys every pool and unregisters the memory module.
void QN_MCMemPoolModuleExit(void);
BOOL QN_MCMemPoolIsInited(void);

// Pool id 0-63 (the id of an existing pool of that name); -13 when the module is not started;
// -22 for a name of 0 or more than 32 characters, a block size or count of 0, or a block size
// that cannot be framed; -12 without memory; -75 when the table is full.
int QN_MCMemPoolCreate(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum, QN_GFP_T GfpMask);
void QN_MCMemPoolDestroy(int Id);
void *QN_MCMemPoolAlloc(int Id);
void *QN_MCMemPoolZeroAlloc(int Id);
void QN_MCMemPoolFree(int Id, void *Ptr);
// BlockSize, Name, Capacity, BlockNum (blocks in the ring), TotalBlockNum, OverflowListNodeNum,
// and the stack's Top and Capacity in LocalPoolInfo[0] when LocalPoolNum is not 0.
void QN_MCMemPoolUsageById(int Id, struct _MEMPOOL_INFO *Info);

#endif
