// Stand-in for the multi-core pool until it is built: it is never active, so the named pools
// keep their own behaviour, and its operations refuse. Replace this file with the real module.
#include "qn_mc_mempool.h"

__attribute__((weak)) BOOL QN_MCMemPoolIsInited(void)
{
    return FALSE;
}

__attribute__((weak)) int QN_MCMemPoolCreate(const char *, uint32_t, size_t, uint32_t, QN_GFP_T)
{
    return -13;
}

__attribute__((weak)) void QN_MCMemPoolDestroy(int) {}

__attribute__((weak)) void *QN_MCMemPoolAlloc(int)
{
    return nullptr;
}

__attribute__((weak)) void *QN_MCMemPoolZeroAlloc(int)
{
    return nullptr;
}

__attribute__((weak)) void QN_MCMemPoolFree(int, void *) {}

__attribute__((weak)) void QN_MCMemPoolUsageById(int, struct _MEMPOOL_INFO *) {}
