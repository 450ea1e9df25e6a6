/*
 * Holds loaded keys in one heap array whose index is the key id. Saving scans for a free slot and
 * returns its index, getting copies the slot out, and freeing wipes it. One read-write lock guards
 * the array pointer, the slots and the used count; the functions test the pointer under that lock,
 * because a release can take the table away between calls. The table must be created before a key
 * can be saved. Log lines are written after the lock is dropped, from values copied while it was
 * held.
 */
#include "securityengine/CryptoAlgo/qn_key_table.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include <openssl/crypto.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "tessel/linux-uspace/qn_lock.h"

static QN_KEY_ITEM *s_KeyItems = NULL;
// Equals the number of slots whose type is not NONE; it changes only under the write lock,
// together with the slot.
static uint32_t sg_UsedCount = 0;
static QN_RWLOCK_T sg_KeyManagerLock;
static std::once_flag sg_KeyManagerLockOnce;

// The lock outlives every release of the table: it is made once, on first use.
static QN_RWLOCK_T *KeyLock(void)
{
    // Threads arriving together on first use wait here until the lock is ready. Each function
    // therefore locks through KeyLock() and may then unlock sg_KeyManagerLock directly.
    std::call_once(sg_KeyManagerLockOnce, [] { QN_RwlockInit(&sg_KeyManagerLock); });
    return &sg_KeyManagerLock;
}

void QN_KeyManagerLockInit(void)
{
    QN_WriteLock(KeyLock());
    // A repeated call keeps the existing table and its keys. Calls are not counted, so a single
    // release frees the table however often it was initialised.
    if (s_KeyItems == NULL) {
        s_KeyItems = (QN_KEY_ITEM *)QN_CryptoMemZeroAlloc(sizeof(QN_KEY_ITEM) * QN_KEY_TABLE_SLOTS);
        sg_UsedCount = 0;
    }
    // Noted under the lock, since the pointer may change as soon as it is dropped.
    bool failed = s_KeyItems == NULL;
    QN_WriteUnlock(&sg_KeyManagerLock);
    if (failed) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Failed to allocate key manager table\n");
    }
}

void QN_KeyManagerLockRelease(void)
{
    QN_WriteLock(KeyLock());
    if (s_KeyItems != NULL) {
        OPENSSL_cleanse(s_KeyItems, sizeof(QN_KEY_ITEM) * QN_KEY_TABLE_SLOTS);
        QN_CryptoMemFree(s_KeyItems);
        s_KeyItems = NULL;
    }
    sg_UsedCount = 0;
    QN_WriteUnlock(&sg_KeyManagerLock);
}

void QN_KeyManagerLockInitSlowPath(void)
{
    QN_KeyManagerLockInit();
}

void QN_KeyManagerLockReleaseSlowPath(void)
{
    QN_KeyManagerLockRelease();
}

// Copies the key, so the caller can wipe its own buffer afterwards. Equal keys are not recognised:
// saving one twice takes two slots and gives two ids.
uint32_t QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE KeyType, const uint8_t *Key, uint32_t KeyLen)
{
    // A slot of type NONE would look free while counted as used: no caller saves one.
    if (Key == NULL || KeyLen == 0 || KeyLen > QN_KEY_ITEM_KEY_MAX || KeyType == QN_KEY_MANAGER_KEY_TYPE_NONE ||
        KeyType >= QN_KEY_MANAGER_KEY_TYPE_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid key content or key length\n");
        return 0;
    }
    QN_WriteLock(KeyLock());
    if (s_KeyItems == NULL) {
        QN_WriteUnlock(&sg_KeyManagerLock);
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Soft key manager not initialized\n");
        return 0;
    }
    // With 1023 keys in use this spares the scan of the whole table.
    if (sg_UsedCount >= QN_KEY_TABLE_USABLE) {
        uint32_t used = sg_UsedCount;
        QN_WriteUnlock(&sg_KeyManagerLock);
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key slot full, unable to save key(type=%u), used=%u, free=%u\n",
                      (unsigned)KeyType, used, QN_KEY_TABLE_USABLE - used);
        return 0;
    }
    uint32_t id = 0;
    // Starts at 1 because 0 is the failure answer. The lowest free slot wins, so a freed id is
    // soon given out again: with ids 1 to 3 in use and 2 freed, the next key gets 2. A holder must
    // drop an id once it is freed.
    for (uint32_t i = 1; i < QN_KEY_TABLE_SLOTS; i++) {
        QN_KEY_ITEM *slot = &s_KeyItems[i];
        if (slot->KeyType == QN_KEY_MANAGER_KEY_TYPE_NONE) {
            slot->KeyType = KeyType;
            slot->KeyLen = KeyLen;
            memset(slot->Key, 0, sizeof(slot->Key));
            memcpy(slot->Key, Key, KeyLen);
            sg_UsedCount++;
            id = i;
            break;
        }
    }
    uint32_t used = sg_UsedCount;
    QN_WriteUnlock(&sg_KeyManagerLock);
    if (id == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key slot allocation failed, used=%u, free=%u\n", used,
                      QN_KEY_TABLE_USABLE - used);
        return 0;
    }
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Key slot allocated: id=%u, type=%u, used=%u, free=%u\n", id, (unsigned)KeyType,
                  used, QN_KEY_TABLE_USABLE - used);
    return id;
}

void QN_KeyTableFreeKey(uint32_t KeyId)
{
    if (KeyId == 0 || KeyId >= QN_KEY_TABLE_SLOTS) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid key id to free %u\n", KeyId);
        return;
    }
    uint32_t type = 0;
    uint32_t used = 0;
    QN_WriteLock(KeyLock());
    if (s_KeyItems != NULL && s_KeyItems[KeyId].KeyType != QN_KEY_MANAGER_KEY_TYPE_NONE) {
        type = s_KeyItems[KeyId].KeyType;
        // The wipe is also what frees the slot, as NONE is 0. Freeing the same id again finds NONE
        // and leaves the count alone, as long as no new key has taken the slot.
        OPENSSL_cleanse(&s_KeyItems[KeyId], sizeof(QN_KEY_ITEM));
        sg_UsedCount--;
    }
    used = sg_UsedCount;
    QN_WriteUnlock(&sg_KeyManagerLock);
    if (type != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Key slot freed: id=%u, type=%u, used=%u, free=%u\n", KeyId, type, used,
                      QN_KEY_TABLE_USABLE - used);
    }
}

QN_ERR_T QN_KeyTableGetKey(uint32_t KeyId, QN_KEY_ITEM *KeyItem)
{
    if (KeyId == 0 || KeyId >= QN_KEY_TABLE_SLOTS || KeyItem == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid key id %u or KeyItem\n", KeyId);
        return -EINVAL;
    }
    bool found = false;
    QN_ReadLock(KeyLock());
    if (s_KeyItems != NULL && s_KeyItems[KeyId].KeyType != QN_KEY_MANAGER_KEY_TYPE_NONE &&
        s_KeyItems[KeyId].KeyLen != 0) {
        // The caller gets a copy, so a later free or release does not change the key it is working
        // with. On failure KeyItem is left as it was.
        memcpy(KeyItem, &s_KeyItems[KeyId], sizeof(QN_KEY_ITEM));
        found = true;
    }
    QN_ReadUnlock(&sg_KeyManagerLock);
    if (!found) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid key content for Id %u\n", KeyId);
        return -ENOENT;
    }
    return 0;
}
