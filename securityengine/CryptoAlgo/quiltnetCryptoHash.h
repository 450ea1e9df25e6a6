// The hash service: SM3 digests through the crypto device's block hash. The context keeps the
// chaining value and the message tail; whole 64-byte blocks go to the device and the tail is
// padded here. A context made with a signer's public key and identity starts with the SM2 value
// Z, so that its digest is the e = SM3(Z || M) that SM2 signatures are computed over.
#ifndef QUILTNET_CRYPTO_HASH_H
#define QUILTNET_CRYPTO_HASH_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_CRYPTO_HASH_ID_MAX 4096

typedef struct _QN_CRYPTO_HASH_CTX {
    void *HsmHandle;
    uint8_t CV[32];        // chaining value, big-endian
    uint8_t DataBuff[128]; // message tail not yet compressed (below 64 bytes between calls)
    uint32_t BuffPos;
    uint32_t TotalLen; // message bytes so far, Z included
} QN_CRYPTO_HASH_CTX;

// With IdentityIdLen 0 a plain SM3 context; otherwise PubKey (x || y, at least 64 bytes) and an
// identity of 1 to 4096 bytes put Z in front.
QN_ERR_T QN_CryptoHashInit(uint8_t *PubKey, uint32_t PubKeyLen, uint8_t *IdentityId, uint32_t IdentityIdLen,
                           QN_CRYPTO_HASH_CTX **HashCtx);
QN_ERR_T QN_CryptoHashInitWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint32_t PubKeyLen, uint8_t *IdentityId,
                                      uint32_t IdentityIdLen, QN_CRYPTO_HASH_CTX **HashCtx);
QN_ERR_T QN_CryptoHashUpdate(QN_CRYPTO_HASH_CTX *HashCtx, uint8_t *Data, uint32_t DataLen);
// The digest of the message so far; the context is not consumed.
QN_ERR_T QN_CryptoHashFinal(QN_CRYPTO_HASH_CTX *HashCtx, uint8_t *Hash, uint32_t *HashLen);
void QN_CryptoHashRelease(QN_CRYPTO_HASH_CTX *HashCtx);
QN_ERR_T QN_CryptoHashForData(uint8_t *Data, uint32_t DataLen, uint8_t *Hash, uint32_t *HashLen);
QN_ERR_T QN_CryptoHashForDataWithQueueId(uint8_t QueueId, uint8_t *Data, uint32_t DataLen, uint8_t *Hash,
                                         uint32_t *HashLen);

#endif
