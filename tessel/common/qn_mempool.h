// Named memory pools: up to 64 per process, found again by name (creating an existing name
// returns its id). Blocks are taken from the system allocator on demand, framed by the guards of
// qn_mem_guard.h with the pool id in the suffix, and counted per pool. A release checks the
// guards like QN_MemFree_NoTrace does: a damaged prefix leaves the block alone, a second release
// is reported and does not release again.
// Usage:
//   int pool = QN_MemPoolCreate("mempool_rule_node", sizeof("mempool_rule_node") - 1,
//                               sizeof(RULE_NODE), 1024, 0);
//   RULE_NODE *n = (RULE_NODE *)QN_MemPoolZeroAlloc(pool);  ...  QN_MemPoolFree(pool, n);
#ifndef QN_MEMPOOL_H
#define QN_MEMPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/linux-uspace/qn_atomic.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/include/qn_types.h"

#define QN_MEMPOOL_MAX 64
#define QN_MEMPOOL_NAME_MAX 32
// Bit of GfpMask: blocks of the plain allocation are zeroed too.
#define QN_GFP_ZERO 0x1U

typedef enum _MEM_BLOCK_ORIGIN {
    MEM_BLOCK_ORIGIN_INIT = 0,
    MEM_BLOCK_ORIGIN_OS = 1,
} MEM_BLOCK_ORIGIN;

// In front of the guards of every pool block.
typedef struct _MEM_BLOCK_HEADER {
    QN_LIST_HEAD Head;
    MEM_BLOCK_ORIGIN Origin;
} MEM_BLOCK_HEADER_S;

typedef struct _QN_PLATFORM_MEMPOOL {
    QN_LIST_HEAD FreeList; // stays empty: blocks go back to the system
} QN_PLATFORM_MEMPOOL;

typedef struct _QN_MEMPOOL {
    char Name[32];
    QN_GFP_T GfpMask;
    uint32_t BlockSize;   // data bytes per block, guards not included
    QN_ATOMIC_T BlockNum; // blocks handed out
    void *Pool;           // the platform pool; null: unusable
    QN_PLATFORM_MEMPOOL PlatformPool;
} QN_MEMPOOL;

typedef struct _LOCAL_MEMPOOL_INFO {
    uint32_t BlockNum;
    uint32_t Capacity;
} LOCAL_MEMPOOL_INFO;

typedef struct _MEMPOOL_INFO {
    uint32_t BlockSize;
    uint32_t BlockNum; // blocks handed out
    char Name[32];
    uint32_t TotalBlockNum;
    uint32_t Capacity;
    uint32_t LocalPoolNum;
    uint32_t OverflowListNodeNum;
    LOCAL_MEMPOOL_INFO *LocalPoolInfo;
    uint32_t BlockInUsed;
} MEMPOOL_INFO;

// Pool id 0-63, or -22 (name too long, size that cannot be framed, table full) or -8 (no memory
// for the record). QN_MemPoolCreate also writes a result line to the process log.
int QN_MemPoolCreate(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum, QN_GFP_T GfpMask);
int QN_MemPoolCreateUserCopy(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum,
                             QN_GFP_T GfpMask);
// Removes the pool after a grace period; blocks still held stay allocated.
void QN_MemPoolDestroy(int Id);
void *QN_MemPoolZeroAlloc(int Id);
void *QN_MemPoolAlloc(int Id);
void QN_MemPoolFree(int Id, void *Ptr);
// Fills BlockSize, BlockNum and Name of a pool; leaves Info untouched for an empty slot.
void QN_MemPoolUsageById(int Id, MEMPOOL_INFO *Info);

#endif
