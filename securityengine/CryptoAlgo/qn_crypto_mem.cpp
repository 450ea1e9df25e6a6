#include "securityengine/CryptoAlgo/qn_crypto_mem.h"

#include <errno.h>
#include <stdio.h>

#include "tessel/common/qn_mem.h"

int32_t s_CryptoMidMemModId = -1;

QN_ERR_T QN_CryptoMemModuleRegister(void)
{
    if (s_CryptoMidMemModId >= 0) {
        return 0;
    }
    int id = QN_MemModRegister(QN_CRYPTO_MEM_MOD_NAME, sizeof(QN_CRYPTO_MEM_MOD_NAME) - 1);
    if (id < 0) {
        return -EINVAL;
    }
    s_CryptoMidMemModId = id;
    return 0;
}

void QN_CryptoMemModuleUnregister(void)
{
    if (s_CryptoMidMemModId >= 0) {
        QN_MemModUnRegister(s_CryptoMidMemModId);
        s_CryptoMidMemModId = -1;
    }
}

void *QN_CryptoMemAlloc(size_t Size)
{
    return QN_MemAlloc_NoTrace(s_CryptoMidMemModId, Size, 0);
}

void *QN_CryptoMemZeroAlloc(size_t Size)
{
    return QN_MemZeroAlloc_NoTrace(s_CryptoMidMemModId, Size, 0);
}

void *QN_CryptoMemRealloc(void *Ptr, size_t Size)
{
    return QN_MemRealloc(s_CryptoMidMemModId, Ptr, Size, 0);
}

void QN_CryptoMemFree(void *Ptr)
{
    QN_MemFree_NoTrace(s_CryptoMidMemModId, Ptr);
}

QN_ERR_T QN_CryptoMemGetUsage(char *Usage, uint32_t UsageSize)
{
    QN_USEAGE_INFO info = {};
    QN_MemGetUsage(s_CryptoMidMemModId, &info);
    int n = snprintf(Usage, UsageSize, "[MEMINFO]%s:Counter=%d,Size=%d\n", info.Name, (int)info.MemCounter,
                     (int)info.MemUsage);
    if (n < 0 || (uint32_t)n >= UsageSize) {
        return -EOVERFLOW;
    }
    return 0;
}
