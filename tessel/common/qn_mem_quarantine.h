// Released blocks are held back for a while before they go back to the system allocator, so a
// second release of the same block still finds its guards (with the freed flag set) and is
// reported instead of corrupting the heap. Each thread holds its own last releases, up to a
// count and a byte budget; larger blocks go back at once.
#ifndef QN_MEM_QUARANTINE_H
#define QN_MEM_QUARANTINE_H

#include <stddef.h>

#define QN_MEM_QUARANTINE_SLOTS 64
#define QN_MEM_QUARANTINE_BYTES (2U * 1024U * 1024U)
#define QN_MEM_QUARANTINE_MAX_BLOCK (1U * 1024U * 1024U)

// Takes ownership of Raw (a block from malloc) and frees it later.
void QN_MemQuarantinePut(void *Raw, size_t Bytes);
// Frees everything the calling thread holds back.
void QN_MemQuarantineDrain(void);

#endif
