// The multi-core pool that the named pools hand their calls to when it is active.
#ifndef QN_MC_MEMPOOL_H
#define QN_MC_MEMPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "qn_types.h"

struct _MEMPOOL_INFO;

BOOL QN_MCMemPoolIsInited(void);
int QN_MCMemPoolCreate(const char *Name, uint32_t NameSize, size_t BlockSize, uint32_t BlockNum, QN_GFP_T GfpMask);
void QN_MCMemPoolDestroy(int Id);
void *QN_MCMemPoolAlloc(int Id);
void *QN_MCMemPoolZeroAlloc(int Id);
void QN_MCMemPoolFree(int Id, void *Ptr);
void QN_MCMemPoolUsageById(int Id, struct _MEMPOOL_INFO *Info);

#endif
