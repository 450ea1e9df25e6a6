/*
 * Moves keys between the key table and files on disk. Storing copies a table slot, enciphers it
 * under the key-file key unless it is a public key, and writes it to a path built from key type
 * and index; loading runs the same path backwards and hands the plain key to the table, which
 * answers with a new key id. The key-file key is derived afresh whenever it is needed, from the
 * serial file and the host secret, so a change of either makes earlier enciphered files
 * undecipherable. Plain keys, the secret and derived keys live in stack buffers that are wiped
 * after use.
 */
#include "securityengine/CryptoAlgo/qn_key_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "securityengine/CryptoAlgo/qn_crypto_file.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoAlgo/qn_sm4.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"

// Indexed by key type, in the order of QN_KEY_MANAGER_KEY_TYPE, as is sg_KeyLen below; a new type
// needs an entry in both. Type 5 lives in a subdirectory, which the load path creates as well.
static const char *const sg_KeyFileFmt[QN_KEY_MANAGER_KEY_TYPE_MAX] = {
    "%s/None_%u.dat",     "%s/pub_key_%u.dat", "%s/pri_key_%u.dat",
    "%s/symm_key_%u.dat", "%s/sm3_key_%u.dat", "%s/comm_key/sm4_%u.dat",
};
// Plain key length in bytes for each type. An enciphered file does not record the true length, so
// loading takes it from here; public keys use the length of their file instead.
static const uint32_t sg_KeyLen[QN_KEY_MANAGER_KEY_TYPE_MAX] = {0, 64, 32, 16, 64, 16};

// KeyType indexes the format table unchecked, so callers must have tested it against
// QN_KEY_MANAGER_KEY_TYPE_MAX.
static bool KeyFilePath(char *Path, uint32_t KeyType, uint32_t KeyIndex)
{
    int n = snprintf(Path, QN_KEY_FILE_PATH_MAX, sg_KeyFileFmt[KeyType], QN_KEY_FILE_DIR, KeyIndex);
    // snprintf returns the length the whole path would need, without the terminator, so a result
    // of 1024 already means a cut path.
    return n > 0 && n < QN_KEY_FILE_PATH_MAX;
}

// The host secret: read when present (a plain 0600 file of 32 bytes, not a link), else drawn
// and written once. A file of another shape is not used: keys are never derived from it.
static QN_ERR_T KeyFileSecret(uint8_t *Secret)
{
    // The second round serves the case where another process creates the file between the failed
    // open and the exclusive create; it then reads that file. Losing the race twice ends in
    // -EINVAL.
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(QN_KEY_FILE_SECRET_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            // The checks are made on the open descriptor, so they hold for the very file that is
            // read. The mask 077 refuses any group or other permission: 0640 leaves 040 and fails,
            // 0400 leaves 0 and passes.
            struct stat st;
            bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == geteuid() &&
                      read(fd, Secret, QN_KEY_FILE_SECRET_LEN) == QN_KEY_FILE_SECRET_LEN;
            close(fd);
            if (ok) {
                return 0;
            }
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key file secret %s unusable\n", QN_KEY_FILE_SECRET_FILE);
            return -EINVAL;
        }
        // Only a missing file leads to drawing a new secret. With O_NOFOLLOW a link fails with
        // ELOOP and ends here, as does a permission error; replacing the secret in such cases
        // would orphan the files enciphered under it.
        if (errno != ENOENT) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key file secret %s unusable\n", QN_KEY_FILE_SECRET_FILE);
            return -EINVAL;
        }
        QN_CryptoMkdirRecursive(QN_KEY_FILE_DIR);
        uint8_t fresh[QN_KEY_FILE_SECRET_LEN];
        if (RAND_bytes(fresh, sizeof(fresh)) != 1) {
            return -EINVAL;
        }
        // O_EXCL lets just one writer create the file, so a secret already in use is never
        // overwritten.
        fd = open(QN_KEY_FILE_SECRET_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            OPENSSL_cleanse(fresh, sizeof(fresh));
            if (errno == EEXIST) {
                continue; // another writer came first: use its secret
            }
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key file secret %s unusable\n", QN_KEY_FILE_SECRET_FILE);
            return -EINVAL;
        }
        // The secret is handed out only once it is fully written and synced, since keys stored
        // under a secret lost in a crash could not be read again.
        bool written = write(fd, fresh, sizeof(fresh)) == (ssize_t)sizeof(fresh) && fsync(fd) == 0;
        close(fd);
        if (!written) {
            // A short file left behind would fail the length check above on later calls and block
            // key storage, so it is removed and the next call can draw again.
            unlink(QN_KEY_FILE_SECRET_FILE);
            OPENSSL_cleanse(fresh, sizeof(fresh));
            return -EINVAL;
        }
        memcpy(Secret, fresh, sizeof(fresh));
        OPENSSL_cleanse(fresh, sizeof(fresh));
        return 0;
    }
    return -EINVAL;
}

QN_ERR_T QN_KeyFileKeyDerive(uint8_t *Key)
{
    uint32_t snLen = 0;
    uint8_t *sn = QN_CryptoReadFileContent(QN_CRYPTO_CARD_SN_FILE, &snLen);
    // The serial is read before the secret is touched, so a device without a 16-byte serial fails
    // without creating a secret file.
    if (sn == NULL || snLen != QN_CRYPTO_CARD_SN_LEN) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Read SN form %s failed, contentLen %u\n", QN_CRYPTO_CARD_SN_FILE,
                      sn != NULL ? snLen : 0);
        QN_CryptoFreeFileContent(sn);
        return -EINVAL;
    }
    uint8_t secret[QN_KEY_FILE_SECRET_LEN];
    QN_ERR_T ret = KeyFileSecret(secret);
    if (ret == 0) {
        char digest[] = "SM3";
        char info[] = "quiltnet key file";
        // Digest, salt and info are all part of the derivation: changing one gives another key,
        // and files already stored no longer decipher. The info goes in without its terminating
        // zero, 17 bytes in all.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof(secret)),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, sn, snLen),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1),
            OSSL_PARAM_END,
        };
        EVP_KDF *kdf = EVP_KDF_fetch(NULL, "HKDF", NULL);
        EVP_KDF_CTX *kctx = kdf != NULL ? EVP_KDF_CTX_new(kdf) : NULL;
        if (kctx == NULL || EVP_KDF_derive(kctx, Key, SM4_KEY_SIZE, params) != 1) {
            ret = -EINVAL;
        }
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
    }
    OPENSSL_cleanse(secret, sizeof(secret));
    QN_CryptoFreeFileContent(sn);
    return ret;
}

// Writes the key in slot KeyId to the file for its type and KeyIndex. The two numbers are
// unrelated: KeyId is a passing table id, KeyIndex names the file.
QN_ERR_T QN_KeyFileStoreKeyFromKeyTable(uint32_t KeyId, uint32_t KeyIndex)
{
    if (KeyId == 0 || KeyId >= QN_KEY_TABLE_SLOTS) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid key id %u\n", KeyId);
        return -EINVAL;
    }
    QN_KEY_ITEM item;
    QN_ERR_T ret = QN_KeyTableGetKey(KeyId, &item);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Could not get KeyItem from table for KeyId %u\n", KeyId);
        return ret;
    }
    char path[QN_KEY_FILE_PATH_MAX];
    if (item.KeyType >= QN_KEY_MANAGER_KEY_TYPE_MAX || !KeyFilePath(path, item.KeyType, KeyIndex)) {
        OPENSSL_cleanse(&item, sizeof(item));
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key file path overflowed %s for key index %u\n", path, KeyIndex);
        return -EOVERFLOW;
    }
    if (item.KeyType == QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY) {
        ret = QN_WriteToFilePath(path, item.Key, item.KeyLen);
    } else {
        uint8_t fileKey[SM4_KEY_SIZE];
        // ECB works on whole 16-byte blocks, so the length is rounded up: 20 bytes become 32,
        // while 16 and 64 stay. A key of 113 to 126 bytes rounds to 128, more than the 126-byte
        // buffers hold, and is refused below.
        uint32_t rounded = (item.KeyLen + 15) / 16 * 16;
        ret = QN_KeyFileKeyDerive(fileKey);
        if (ret == 0 && rounded > QN_KEY_ITEM_KEY_MAX) {
            ret = -EOVERFLOW;
        }
        if (ret != 0) {
            OPENSSL_cleanse(fileKey, sizeof(fileKey));
            OPENSSL_cleanse(&item, sizeof(item));
            return ret;
        }
        uint8_t cipher[QN_KEY_ITEM_KEY_MAX];
        // The bytes after the key are enciphered with its last block, so they are set to zero
        // first.
        memset(item.Key + item.KeyLen, 0, sizeof(item.Key) - item.KeyLen);
        sm4_encrypt_ecb(fileKey, SM4_KEY_SIZE, cipher, item.Key, rounded);
        ret = QN_WriteToFilePath(path, cipher, rounded);
        OPENSSL_cleanse(cipher, sizeof(cipher));
        OPENSSL_cleanse(fileKey, sizeof(fileKey));
    }
    OPENSSL_cleanse(&item, sizeof(item));
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Write key to file path %s failed, KeyIndex %u\n", path, KeyIndex);
    }
    return ret;
}

QN_ERR_T QN_KeyFileLoadKeyToKeyTable(uint32_t KeyType, uint32_t KeyIndex, uint32_t *KeyId)
{
    // KeyId is tested here although it is written only at the very end, after the key is in the
    // table.
    if (KeyType == QN_KEY_MANAGER_KEY_TYPE_NONE || KeyType >= QN_KEY_MANAGER_KEY_TYPE_MAX || KeyId == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid KeyType %u\n", KeyType);
        return -EINVAL;
    }
    QN_CryptoMkdirRecursive(QN_KEY_FILE_DIR);
    if (KeyType == QN_KEY_MANAGER_KEY_TYPE_SM4_COMM_KEY) {
        QN_CryptoMkdirRecursive(QN_KEY_FILE_DIR "/comm_key");
    }
    char path[QN_KEY_FILE_PATH_MAX];
    if (!KeyFilePath(path, KeyType, KeyIndex)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key file path overflowed %s for key index %u\n", path, KeyIndex);
        return -EOVERFLOW;
    }
    return QN_KeyFileLoadKeyFromPath(path, KeyType, NULL, KeyIndex, KeyId);
}

// Stores nothing in *KeyId unless the key reached the table. Each successful call takes a new
// slot, even for a file loaded before, and the caller has to free it.
QN_ERR_T QN_KeyFileLoadKeyFromPath(const char *Path, uint32_t KeyType, const uint8_t *FileKey, uint32_t KeyIndex,
                                   uint32_t *KeyId)
{
    if (Path == NULL || KeyType == QN_KEY_MANAGER_KEY_TYPE_NONE || KeyType >= QN_KEY_MANAGER_KEY_TYPE_MAX ||
        KeyId == NULL) {
        return -EINVAL;
    }
    const char *path = Path;
    uint32_t len = 0;
    uint8_t *content = QN_CryptoReadFileContent(path, &len);
    if (content == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Read key from file %s failed for key index %u\n", path, KeyIndex);
        return -EINVAL;
    }
    QN_ERR_T ret = 0;
    uint32_t id = 0;
    if (KeyType == QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY) {
        id = QN_KeyTableSaveKey((QN_KEY_MANAGER_KEY_TYPE)KeyType, content, len);
    } else if (len == 0 || len % 16 != 0 || len > QN_KEY_ITEM_KEY_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid key length %u, file %s for key index %u\n", len, path, KeyIndex);
        ret = -EINVAL;
    } else {
        uint8_t fileKey[SM4_KEY_SIZE];
        if (FileKey != NULL) {
            memcpy(fileKey, FileKey, SM4_KEY_SIZE);
        } else {
            ret = QN_KeyFileKeyDerive(fileKey);
        }
        if (ret == 0) {
            // A file shorter than the type's length leaves zeros at the end of the key. For an
            // HMAC key this changes nothing, because HMAC extends a short key with zeros to 64
            // bytes anyway.
            uint8_t plain[QN_KEY_ITEM_KEY_MAX] = {0};
            sm4_decrypt_ecb(fileKey, SM4_KEY_SIZE, plain, content, len);
            // The length from the table cuts off the rounding; a 32-byte file loaded as an SM4 key
            // gives its first 16 bytes.
            id = QN_KeyTableSaveKey((QN_KEY_MANAGER_KEY_TYPE)KeyType, plain, sg_KeyLen[KeyType]);
            OPENSSL_cleanse(plain, sizeof(plain));
        }
        OPENSSL_cleanse(fileKey, sizeof(fileKey));
    }
    OPENSSL_cleanse(content, len);
    QN_CryptoFreeFileContent(content);
    // Tested before the id, so that a bad length or a failed derivation keeps its own error and is
    // not logged as a table failure.
    if (ret != 0) {
        return ret;
    }
    if (id == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save key to table failed, file %s for key index %u\n", path, KeyIndex);
        return -EINVAL;
    }
    *KeyId = id;
    return 0;
}

// Removes the file only; a copy of the key already loaded stays in the table until its id is
// freed. A file that does not exist also gives 0.
QN_ERR_T QN_KeyFileDelKey(uint32_t KeyType, uint32_t KeyIndex)
{
    if (KeyType == QN_KEY_MANAGER_KEY_TYPE_NONE || KeyType >= QN_KEY_MANAGER_KEY_TYPE_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid KeyType %u\n", KeyType);
        return -EINVAL;
    }
    char path[QN_KEY_FILE_PATH_MAX];
    if (!KeyFilePath(path, KeyType, KeyIndex)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Key file path overflowed %s for key index %u\n", path, KeyIndex);
        return -EOVERFLOW;
    }
    unlink(path);
    return 0;
}

// Each failure of the decryption becomes -22; its own code appears in the log line alone.
QN_ERR_T QN_KeyWrappedRemove(const uint8_t *Key, const uint8_t *In, size_t InLen, uint8_t *Out, uint32_t *OutLen)
{
    int32_t ret = QN_sm2_decrypt(Key, In, InLen, Out, OutLen);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QN_KeyWrappedRemove failed, ret: %d\n", ret);
        return -EINVAL;
    }
    return 0;
}
