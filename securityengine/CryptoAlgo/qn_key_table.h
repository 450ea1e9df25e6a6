// The software device's key table: keys loaded for the moment, each under a key id (1 to 1023;
// slot 0 is never used). The table is created when the crypto card starts and released with it.
#ifndef QN_KEY_TABLE_H
#define QN_KEY_TABLE_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_KEY_ITEM_KEY_MAX 126
#define QN_KEY_TABLE_SLOTS 1024
#define QN_KEY_TABLE_USABLE (QN_KEY_TABLE_SLOTS - 1)

typedef enum _QN_KEY_MANAGER_KEY_TYPE {
    QN_KEY_MANAGER_KEY_TYPE_NONE = 0, // free slot
    QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY = 1,
    QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY = 2,
    QN_KEY_MANAGER_KEY_TYPE_SM4_KEY = 3,
    QN_KEY_MANAGER_KEY_TYPE_SM3_KEY = 4, // HMAC-SM3 key
    QN_KEY_MANAGER_KEY_TYPE_SM4_COMM_KEY = 5,
    QN_KEY_MANAGER_KEY_TYPE_MAX = 6,
} QN_KEY_MANAGER_KEY_TYPE;

typedef struct _QN_KEY_ITEM {
    uint32_t KeyType; // QN_KEY_MANAGER_KEY_TYPE
    uint32_t KeyLen;  // 1 to 126 when in use
    uint8_t Key[QN_KEY_ITEM_KEY_MAX];
} QN_KEY_ITEM;

void QN_KeyManagerLockInit(void);
// Frees the table; its key bytes are wiped first.
void QN_KeyManagerLockRelease(void);
void QN_KeyManagerLockInitSlowPath(void);
void QN_KeyManagerLockReleaseSlowPath(void);

// The lowest free key id, or 0 (bad key, no table, table full).
uint32_t QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE KeyType, const uint8_t *Key, uint32_t KeyLen);
void QN_KeyTableFreeKey(uint32_t KeyId);
// 0 with the slot copied; -22 for a bad id or record, -2 for a free slot. The caller wipes its
// copy when done.
QN_ERR_T QN_KeyTableGetKey(uint32_t KeyId, QN_KEY_ITEM *KeyItem);

#endif
