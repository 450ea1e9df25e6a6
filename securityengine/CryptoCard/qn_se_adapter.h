// The security engine's front door in the datapath: brings the engine up once (log module,
// memory module, the crypto card), keeps the mask of supported algorithm groups the tunnel layer
// reads, the init and work methods, the card session file path and the version text.
#ifndef QN_SE_ADAPTER_H
#define QN_SE_ADAPTER_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

// Bits of the supported-algorithm mask.
#define QN_SE_ALGO_TYPE_CARD 0x1U // a hardware crypto card (never set here)
#define QN_SE_ALGO_TYPE_SOFT 0x2U // this engine's software SM4/SM3
#define QN_SE_ALGO_TYPE_EXT 0x4U  // tested by the tunnel layer, never set

#define QN_SE_VERSION "6.1.0.1436"
#define QN_SE_SESSION_FILE_MAX 128

// Where the device access code is read from, when present (root-owned, mode 0600, not a link);
// otherwise the build option QN_SE_ACCESS_CODE, otherwise 8 random bytes drawn at start.
#define QN_SE_ACCESS_CODE_FILE "/etc/zovorivu/crypto/se_access_code"
#define QN_SE_ACCESS_CODE_MAX 64

typedef enum _QN_SE_INIT_METHOD : uint32_t {
    QN_SE_INIT_METHOD_CARD = 0,
    QN_SE_INIT_METHOD_SOFT = 1,
    QN_SE_INIT_METHOD_UNUSED_MAX = 2,
} QN_SE_INIT_METHOD;

typedef enum _QN_SE_WORK_METHOD : uint32_t {
    QN_SE_WORK_METHOD_SYNC = 0,
    QN_SE_WORK_METHOD_ASYN = 1,
    QN_SE_WORK_METHOD_UNUSED_MAX = 2,
} QN_SE_WORK_METHOD;

// 0 when the engine is up; -22 (memory module), the card's code, or -14 (empty mask).
int32_t QN_SECipherAdapterInit(uint32_t QueueNum, int32_t TimeoutMs);
void QN_SECipherAdapterExit(void);
// TRUE between a successful init and the exit.
BOOL QN_SECipherAdapterInited(void);
uint32_t QN_SECipherAlgoTypeSupport(uint32_t Type);
void QN_SECipherAlgoTypeUnSet(uint32_t Type);
void QN_SECipherInitMethodSet(QN_SE_INIT_METHOD Type);
void QN_SECipherWorkMethodSet(QN_SE_WORK_METHOD Type);
QN_SE_WORK_METHOD QN_SECipherWorkMethodGet(void);
// 0; -5 for a null path or a size above 128; -105 (path cleared) for 128 characters or more.
QN_ERR_T QN_SESecureManagerSetSessionFile(const char *SessionFile, size_t SessionFileLen);
// The stored path, or null when none is stored.
const char *QN_SESecureManagerGetSessionFile(void);
const char *QN_SEVersion(void);

// The access code the card session is opened with (length in *Len), read or drawn anew.
const uint8_t *QN_SEAccessCode(uint16_t *Len);

#endif
