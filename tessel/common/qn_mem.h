// Tagged allocation. Heap memory that does not come from a pool is taken through a memory
// module: a named account (up to 256 per process) that counts its blocks and bytes, ordinary
// and large ("vmem") blocks apart. Every block is framed by guards (qn_mem_guard.h); releasing
// or resizing a block checks them and reports in the process log:
//   - a damaged prefix (an underrun or a pointer that is not a block of this family): the block
//     is left alone, never handed to the system allocator;
//   - a damaged suffix (an overrun): the block is still released;
//   - a second release: reported, and the block is not released again.
// Usage:
//   int mod = QN_MemModRegister("memmod_flow", sizeof("memmod_flow") - 1);
//   void *p = QN_MemZeroAlloc_NoTrace(mod, len, 0);  ...  QN_MemFree_NoTrace(mod, p);
#ifndef QN_MEM_H
#define QN_MEM_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_mem_guard.h"
#include "tessel/include/qn_types.h"

#define QN_MEM_MOD_MAX 256
#define QN_MEM_MOD_NAME_MAX 31

// Flags of QN_MemAlloc_NoTrace.
#define QN_MEM_FLAG_ZERO 0x1U

// Bits of a module slot's flags.
#define QN_MEM_USEAGE_REGISTERED 0x1U
#define QN_MEM_USEAGE_PRINTED_BIG_SIZE_LOG 0x2U

typedef struct _QN_USEAGE_INFO {
    char Name[32];
    uint32_t MemCounter;
    uint32_t MemUsage;
    uint32_t VmemCounter;
    uint32_t VmemUsage;
} QN_USEAGE_INFO;

// Module id 0-255 (the same name gives the same id), or -22 for a missing name, a length of 0 or
// above 31, or a full table.
int QN_MemModRegister(const char *ModName, uint32_t NameLen);
void QN_MemModUnRegister(int ModId);
BOOL QN_MemIsModRegistered(int ModId);

void *QN_MemAlloc_NoTrace(int ModId, size_t Size, uint32_t Flags);
void *QN_MemZeroAlloc_NoTrace(int ModId, size_t Size, uint32_t Flags);
// Size 0 releases Ptr; a failed resize leaves the old block valid and untouched.
void *QN_MemRealloc(int ModId, void *Ptr, size_t Size, uint32_t Flags);
void QN_MemFree_NoTrace(int ModId, void *Ptr);
char *QN_MemStrDup(const char *Str, int ModId, uint32_t Flags);
void QN_MemGetUsage(int ModId, QN_USEAGE_INFO *Info);

// Large blocks: the same guards, counted apart; a size of 0 gives a framed empty block.
void *QN_VmemAlloc(int ModId, size_t Size);
void *QN_VmemZeroAlloc(int ModId, size_t Size);
void *QN_VmemRealloc(int ModId, void *Ptr, size_t Size, size_t OldSize);
void QN_VmemFree(int ModId, void *Ptr);
void *QN_HugePageMemAlloc(int ModId, size_t Size);
void QN_HugePageMemFree(int ModId, void *Ptr);

// The system allocator, unframed.
void *QN_PlatformMemZeroAlloc(size_t Size, uint32_t Flags);
void *QN_PlatformMemRealloc(void *Ptr, size_t Size, uint32_t Flags);

#endif
