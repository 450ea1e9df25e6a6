// The slow-path entry points: one stable function per key-management and single crypto
// operation, each passing its arguments unchanged to the operation it names and returning that
// operation's result unchanged (no lock, check, line or conversion of its own).
#ifndef QN_CRYPTO_SLOW_PATH_H
#define QN_CRYPTO_SLOW_PATH_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

// Names with WithQueueId take the queue number first and hand it on; the others leave it out.
QN_ERR_T QN_CryptoGenerateRandomWithQueueIdSlowPath(uint8_t QueueId, uint8_t *Random, uint32_t *RandomLen);
QN_ERR_T QN_CryptoEncryptBySymmKeyIndexECBSlowPath(uint32_t SymmKeyIndex, uint8_t *PlainData, uint32_t PlainDataLen,
                                                   uint8_t *EncryptData, uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyIndexECBSlowPath(uint32_t SymmKeyIndex, uint8_t *EncryptData, uint32_t EncryptDataLen,
                                                   uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_CryptoDecryptByPriKeyWithQueueIdSlowPath(uint8_t QueueId, uint32_t PriIndex, uint8_t *CryptData,
                                                     uint32_t CryptDataLen, uint8_t *PlainData,
                                                     uint32_t *PlainDataDataLen);
QN_ERR_T QN_CryptoGetPubKeyByIndexWithQueueIdSlowPath(uint8_t QueueId, uint32_t PubKeyIndex, uint8_t *PubKey,
                                                      uint32_t *PubKeyLen);
QN_ERR_T QN_CryptoHmacForDataSlowPath(uint32_t KeyIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Hmac,
                                      uint32_t *HmacLen);
// Differs from the signing form below by the queue number alone; the remaining parameters are the
// same and in the same order.
QN_ERR_T QN_CryptoSignWithQueueIdSlowPath(uint8_t QueueId, uint32_t PriIndex, uint8_t *Data, uint32_t DataLen,
                                          uint8_t *Sign, uint32_t *SignLen);
QN_ERR_T QN_CryptoSignForDataSlowPath(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                                      uint32_t *SignLen);
// PubKeyLen points to 16 bits here but to 32 bits in the public key query above, so one length
// variable cannot serve both calls.
QN_ERR_T QN_CryptoGenerateAsymmKeyWithBothStoreSlowPath(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen);
QN_ERR_T QN_CryptoGenerateHMacKeyWithStoreSlowPath(uint32_t KeyIndex);
// WarpPriIndex names the stored SM2 private key that opens the wrapped key, and StoreIndex the
// place where the opened key goes. Both are plain uint32_t, so the compiler will not notice a
// swap.
QN_ERR_T QN_CryptoImportSymmKeyWitchStoreSlowPath(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                                                  uint32_t WarpPriIndex, uint32_t StoreIndex);
// The same operation as the one above, under its other name.
QN_ERR_T QN_CryptoImportSymmKeyWithStoreSlowPath(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                                                 uint32_t WarpPriIndex, uint32_t StoreIndex);
// Needs at least 32 wrapped bytes and nonzero indexes, else -EINVAL.
QN_ERR_T QN_CryptoImportPriKeyWithStoreSlowPath(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen,
                                                uint32_t WarpSymmIndex, uint32_t StoreIndex);
// Each of the two keys has its own length and index; the lengths sit beside their buffers, while
// both indexes come last.
QN_ERR_T QN_CryptoInjectKeysSlowPath(uint8_t *Kek, uint16_t KekLen, uint8_t *Tik, uint16_t TikLen, uint32_t KekIndex,
                                     uint32_t TikIndex);
QN_ERR_T QN_CryptoDelSymmKeySlowPath(uint32_t SymmKeyIndex);
// Returns a truth value, not a QN_ERR_T: here 0 means no, where for the functions above it means
// success.
BOOL QN_CryptoIsKeyIndexExistSlowPath(uint32_t KeyType, uint32_t KeyIndex);

#endif
