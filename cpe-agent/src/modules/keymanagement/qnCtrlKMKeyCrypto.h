// The key-management area's own key table (ids 1 to 2047, at most 2047 keys held at once; a
// freed id is handed out again once the ids after it have had their turn) and its two ciphers:
// SM4-ECB decryption by key id and the SM3 digest as lower-case hexadecimal text. The table has
// one lock; the key bytes never leave it except into a caller's buffer.
#ifndef QN_CTRL_KM_KEY_CRYPTO_H
#define QN_CTRL_KM_KEY_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

#define KMCRYPTO_KEY_LEN_MAX 128
#define KMCRYPTO_KEY_TABLE_SIZE 2048
#define KMCRYPTO_SM4_KEY_LEN 16
#define KMCRYPTO_SM3_HEX_LEN 64

// The new id; 0 (nothing stored) without a key, for a length of 0 or above 128, or while 2047
// keys are held.
uint32_t QNCrypto_SaveKeyToKeyTable(const uint8_t *Key, uint32_t KeyLen);
// -22 without KeyLen; -2 for id 0, above 2047 or free; without KeyBuf only *KeyLen; -75 when the
// room in *KeyLen is below the key's length.
QN_ERR_T QNCrypto_GetKeyFromKeyTable(uint32_t KeyId, uint8_t *KeyBuf, uint32_t *KeyLen);
// Frees the entry and wipes its bytes; its id can be handed out again.
void QNCrypto_FreeKeyInKeyTable(uint32_t KeyId);
// -22 for missing buffers, a stored key other than 16 bytes or a length that is not whole
// blocks; -2 for an unknown id; -75 when *PlainDataLen is below CipherDataLen.
QN_ERR_T QNCrypto_DecryptSM4ECB_ByKeyId(uint32_t KeyId, const uint8_t *CipherData, uint32_t CipherDataLen,
                                        uint8_t *PlainData, uint32_t *PlainDataLen);
// 64 lower-case hexadecimal characters and a NUL: -22 without buffers, -75 for a size of 64 or
// less.
QN_ERR_T QNCrypto_HashOutStr(const uint8_t *DataIn, uint32_t DataInLen, char *DataOutStr, uint32_t DataOutSize);

// SM4-ECB of whole blocks under a 16-byte key, without padding: 0 or -22.
QN_ERR_T QNCrypto_SM4ECB(const uint8_t Key[KMCRYPTO_SM4_KEY_LEN], bool Encrypt, const uint8_t *In, uint32_t Len,
                         uint8_t *Out);
// The 32-byte SM3 digest: 0 or -22.
QN_ERR_T QNCrypto_SM3(const uint8_t *Data, size_t Len, uint8_t Digest[32]);

// For the tests: every entry free and wiped, ids from 1 again.
void QNCrypto_KeyTableReset(void);

#endif
