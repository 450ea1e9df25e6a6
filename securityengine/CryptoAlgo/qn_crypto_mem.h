// The security engine's memory module (every allocation of the engine is counted under
// "SecurityEngine") and its log statement: log module 9 with the prefix "<%s%s>%s[%s:%d] ".
#ifndef QN_CRYPTO_MEM_H
#define QN_CRYPTO_MEM_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_log.h"
#include "tessel/include/qn_types.h"

#define QN_CRYPTO_MEM_MOD_NAME "SecurityEngine"
#define QN_CRYPTO_LOG_MOD_NAME "SecurityEngine"
#define QN_CRYPTO_LOG_LEVEL QN_LOG_LEVEL_INFO
#define QN_CRYPTO_LOG_INTERVAL 5
#define QN_CRYPTO_LOG_BURST 150

// One line of the engine at Level (QN_LOG_LEVEL_*), rate-limited.
#define QN_CRYPTO_LOG(Level, Format, ...) QN_LOG_NC(QN_LOG_MOD_SECURITY_ENGINE, Level, Format, ##__VA_ARGS__)

// -1 while the module is not registered.
extern int32_t s_CryptoMidMemModId;

// 0 when registered (also when it was already), -22 when the registry refuses it.
QN_ERR_T QN_CryptoMemModuleRegister(void);
void QN_CryptoMemModuleUnregister(void);
void *QN_CryptoMemAlloc(size_t Size);
void *QN_CryptoMemZeroAlloc(size_t Size);
void *QN_CryptoMemRealloc(void *Ptr, size_t Size);
void QN_CryptoMemFree(void *Ptr);
// "[MEMINFO]%s:Counter=%d,Size=%d\n" into Usage; -75 when the text needs UsageSize characters
// or more, else 0.
QN_ERR_T QN_CryptoMemGetUsage(char *Usage, uint32_t UsageSize);

#endif
