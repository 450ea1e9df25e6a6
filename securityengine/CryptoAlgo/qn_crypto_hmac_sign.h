// HMAC-SM3 (RFC 2104 over SM3) as a streaming context under a key handed in and as one call over
// a buffer under a stored 64-byte key, and SM2 signatures (r || s, 64 bytes) over a 32-byte
// digest or over data whose SM3 digest is signed (no signer identity hashed in). The engine
// pads the message itself and hands the device whole 64-byte blocks.
#ifndef QN_CRYPTO_HMAC_SIGN_H
#define QN_CRYPTO_HMAC_SIGN_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

typedef struct _QN_CRYPTO_HMAC_CTX {
    void *HsmHandle;
    void *PhCtx;           // the device's HMAC state; null once the final step consumed it
    uint8_t DataBuff[128]; // message bytes not yet handed to the device (at most 63)
    uint32_t BuffPos;
    uint32_t TotalLen;
} QN_CRYPTO_HMAC_CTX;

// A key of up to 64 bytes is used as it stands; a longer one is hashed first.
QN_ERR_T QN_CryptoHmacInitWithQueueId(uint8_t QueueId, uint8_t *Key, uint16_t KeyLen, QN_CRYPTO_HMAC_CTX **HmacCtx);
QN_ERR_T QN_CryptoHmacInit(uint8_t *Key, uint16_t KeyLen, QN_CRYPTO_HMAC_CTX **HmacCtx);
QN_ERR_T QN_CryptoHmacUpdate(QN_CRYPTO_HMAC_CTX *HmacCtx, uint8_t *Data, uint32_t DataLen);
QN_ERR_T QN_CryptoHmacFinal(QN_CRYPTO_HMAC_CTX *HmacCtx, uint8_t *HmacOut, uint32_t *OutLen);
// Always safe, also on null and after a failure; frees the device state still held.
void QN_CryptoHmacRelease(QN_CRYPTO_HMAC_CTX *HmacCtx);
QN_ERR_T QN_CryptoHmacForData(uint32_t KeyIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Hmac, uint32_t *HmacLen);

QN_ERR_T QN_CryptoSignWithQueueId(uint8_t QueueId, uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                                  uint32_t *SignLen);
QN_ERR_T QN_CryptoSign(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign, uint32_t *SignLen);
// 0 for a valid signature, the device's negative code otherwise.
QN_ERR_T QN_CryptoVerifySignWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data,
                                        uint32_t DataLen, uint8_t *Sign, uint32_t SignLen);
QN_ERR_T QN_CryptoVerifySign(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                             uint32_t SignLen);
QN_ERR_T QN_CryptoSignForDataWithQueueId(uint8_t QueueId, uint32_t PriIndex, uint8_t *Data, uint32_t DataLen,
                                         uint8_t *Sign, uint32_t *SignLen);
QN_ERR_T QN_CryptoSignForData(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign, uint32_t *SignLen);
QN_ERR_T QN_CryptoVerifySignForDataWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data,
                                               uint32_t DataLen, uint8_t *Sign, uint32_t SignLen);
QN_ERR_T QN_CryptoVerifySignForData(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                                    uint32_t SignLen);

#endif
