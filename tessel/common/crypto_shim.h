// The small cipher and message-authentication interface through which the tunnel layer's
// per-connection encryption reaches its crypto back end (OpenSSL 3 EVP here). Everything runs
// synchronously; the callback arguments exist for asynchronous back ends.
#ifndef QN_CRYPTO_SHIM_H
#define QN_CRYPTO_SHIM_H

#include <stdint.h>

#include "tessel/include/qn_datapath_feature.h"
#include "tessel/include/qn_types.h"

#define QN_ERR_CRYPTO_ALLOC_HMAC_FAILED 11309 // returned negated

typedef enum _QN_CRYPTO_ALG_TYPE {
    QN_CRYPTO_ALG_TYPE_NONE = 0,
    QN_CRYPTO_ALG_TYPE_AES = 1,
    QN_CRYPTO_ALG_TYPE_DES = 2,
    QN_CRYPTO_ALG_TYPE_3DES = 3,
    QN_CRYPTO_ALG_TYPE_SM4 = 4,
    QN_CRYPTO_ALG_TYPE_MAX = 5,
} QN_CRYPTO_ALG_TYPE;

typedef enum _QN_CRYPTO_METHOD {
    QN_CRYPTO_METHOD_ECB = 0,
    QN_CRYPTO_METHOD_CBC = 1,
} QN_CRYPTO_METHOD;

typedef enum _QN_CRYPTO_HMAC_TYPE {
    QN_CRYPTO_HMAC_TYPE_NONE = 0,
    QN_CRYPTO_HMAC_TYPE_MD5 = 1,
    QN_CRYPTO_HMAC_TYPE_SHA1_96 = 2,
    QN_CRYPTO_HMAC_TYPE_SHA256_128 = 3,
    QN_CRYPTO_HMAC_TYPE_SM3 = 4,
    QN_CRYPTO_HMAC_TYPE_MAX = 5,
} QN_CRYPTO_HMAC_TYPE;

#define QN_CRYPTO_BLOCK_SIZE 16
#define QN_CRYPTO_MAX_CIPHER_KEY_LEN 32
#define QN_CRYPTO_MAX_HMAC_KEY_LEN 255

// HmacAlgo of QN_CRYPTO_HMAC: the digest selected at creation.
#define QN_CRYPTO_HMAC_DIGEST_NONE 0
#define QN_CRYPTO_HMAC_DIGEST_SHA1 1
#define QN_CRYPTO_HMAC_DIGEST_SHA256 2

// A cipher of one connection: its algorithm (chosen at allocation) and key. The caller owns
// the record; it is read-only after the key is set, so any number of threads may use it.
// KeySerial names the key that was set, never reused within the process (0: none): each thread
// keeps library contexts already keyed for the serials it met last, so a packet only sets its IV.
typedef struct _QN_CRYPTO_CIPHER {
    uint8_t Algo;   // QN_CRYPTO_ALG_TYPE
    uint8_t Method; // QN_CRYPTO_METHOD
    uint8_t KeyLen; // bytes of Key; 0 until a key is set
    uint8_t Key[QN_CRYPTO_MAX_CIPHER_KEY_LEN];
    uint64_t KeySerial;
} QN_CRYPTO_CIPHER;

// An HMAC of one connection. Keys longer than the digest's block are hashed by HMAC itself,
// so the field holds every key length that KeyLen can express. KeySerial as for the cipher.
typedef struct _QN_CRYPTO_HMAC {
    uint8_t HmacKey[QN_CRYPTO_MAX_HMAC_KEY_LEN];
    uint8_t HmacKeyLen;
    uint8_t HmacAlgo; // QN_CRYPTO_HMAC_DIGEST_*
    uint64_t KeySerial;
} QN_CRYPTO_HMAC;

typedef void (*QN_CRYPTO_CALLBACK_FN)(void *Data, int Result);

BOOL QN_CryptoSuiteIsSupported(QN_DATAPATH_FEATURE DataPathFeature);
BOOL QN_CryptoAlgCheck(uint32_t CryptAlgo, uint32_t HmacAlgo, uint32_t CryptoMethod);

// 0 when Algo is a known type, else -22; allocates nothing.
QN_ERR_T QN_CryptoCipherAlloc(QN_CRYPTO_CIPHER *CipherTfm, uint32_t Algo, uint32_t Method);
// Clears the key.
void QN_CryptoCipherFree(QN_CRYPTO_CIPHER *CipherTfm);
// AES keys of 16, 24 or 32 bytes, SM4 keys of 16 bytes; -22 for anything else (DES and 3DES
// are not served).
QN_ERR_T QN_CryptoCipherSetKey(QN_CRYPTO_CIPHER *Tfm, const uint8_t *Key, uint32_t KeyLen);
uint32_t QN_CryptoCipherGetBlockSize(const QN_CRYPTO_CIPHER *Tfm);
QN_ERR_T QN_CryptoCipherEncryptOneBlock(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src);
QN_ERR_T QN_CryptoCipherDecryptOneBlock(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src);
// ECB over Len bytes (a multiple of 16, else -22) in one pass; Dst may equal Src.
QN_ERR_T QN_CryptoCipherEncryptECB(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src, uint32_t Len);
QN_ERR_T QN_CryptoCipherDecryptECB(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src, uint32_t Len);
// CBC over Len bytes (a multiple of 16, else -22); Dst may equal Src. The 16-byte Iv is
// updated to the last cipher block, ready for the next call. 0, or a negative code.
QN_ERR_T QN_CryptoCipherEncryptCBC(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Iv, uint8_t IvLen, uint8_t *Dst,
                                   const uint8_t *Src, uint16_t Len, QN_CRYPTO_CALLBACK_FN CallBackFn, void *Data,
                                   void *SkCipherReq);
QN_ERR_T QN_CryptoCipherDecryptCBC(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Iv, uint8_t IvLen, uint8_t *Dst,
                                   const uint8_t *Src, uint16_t Len, QN_CRYPTO_CALLBACK_FN CallBackFn, void *Data,
                                   void *SkCipherReq);

void QN_CryptoInit(QN_CRYPTO_HMAC *HmacTfm);
// SHA1_96 selects HMAC-SHA-1, SHA256_128 HMAC-SHA-256; other types give -11309.
QN_ERR_T QN_CryptoHmacCreate(QN_CRYPTO_HMAC *HmacTfm, uint32_t HmacAlgo, const uint8_t *Key, uint8_t KeyLen);
void QN_CryptoHmacFree(QN_CRYPTO_HMAC *HmacTfm);
// Writes the first DstLen bytes of the HMAC (at most the whole digest: 20 bytes for SHA-1,
// 32 for SHA-256). 0, -22 for a missing record or digest, or a negative code when the library
// fails.
QN_ERR_T QN_CryptoHmacDigest(const QN_CRYPTO_HMAC *HmacTfm, uint8_t *Dst, uint8_t DstLen, const uint8_t *Src,
                             uint16_t SrcLen);

#endif
