// Stored keys: one file per key type and key index under "/etc/zovorivu/crypto", enciphered at
// rest with SM4-ECB under the key-file key, except public keys, which are kept as they are.
// The key-file key is HKDF-SM3 of a 32-byte host secret (a root-only 0600 file beside the key
// files, drawn on first use) and the device serial ("cardSN"); it is never stored.
#ifndef QN_KEY_FILE_H
#define QN_KEY_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_KEY_FILE_DIR "/etc/zovorivu/crypto"
#define QN_CRYPTO_CARD_SN_FILE "/etc/zovorivu/crypto/cardSN"
#define QN_KEY_FILE_SECRET_FILE "/etc/zovorivu/crypto/key_file_secret"
#define QN_KEY_FILE_SECRET_LEN 32
#define QN_CRYPTO_CARD_SN_LEN 16
#define QN_KEY_FILE_PATH_MAX 1024

QN_ERR_T QN_KeyFileStoreKeyFromKeyTable(uint32_t KeyId, uint32_t KeyIndex);
QN_ERR_T QN_KeyFileLoadKeyToKeyTable(uint32_t KeyType, uint32_t KeyIndex, uint32_t *KeyId);
// Loads the key file at Path as a key of KeyType (1 to 5): public keys as they are, the others
// deciphered with the 16-byte FileKey, or with the derived key-file key when FileKey is NULL.
// KeyIndex only names the key in log lines.
QN_ERR_T QN_KeyFileLoadKeyFromPath(const char *Path, uint32_t KeyType, const uint8_t *FileKey, uint32_t KeyIndex,
                                   uint32_t *KeyId);
QN_ERR_T QN_KeyFileDelKey(uint32_t KeyType, uint32_t KeyIndex);
// SM2-decrypts a wrapped key with the 32-byte private Key: 0, or -22.
QN_ERR_T QN_KeyWrappedRemove(const uint8_t *Key, const uint8_t *In, size_t InLen, uint8_t *Out, uint32_t *OutLen);

// The 16-byte key-file key; 0, or -22 without a 16-byte serial or a usable host secret.
QN_ERR_T QN_KeyFileKeyDerive(uint8_t *Key);

#endif
