// The engine's single cryptographic jobs by key: random bytes, SM2 encryption with a public key
// handed in and decryption with a stored private key, SM4 with a key handed in (ECB, CBC) and
// SM4-ECB with a stored, an SM2-wrapped or an already loaded key, and the stored public key by
// index. Each checks its arguments (-22), takes the card's handle or session (-6 before the
// engine is started), runs one or two device calls and unloads every key it loaded. The forms
// without a queue id use queue 0. Output lengths carry the capacity in and the length out.
#ifndef QN_CRYPTO_OPS_H
#define QN_CRYPTO_OPS_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

QN_ERR_T QN_CryptoGenerateRandomWithQueueId(uint8_t QueueId, uint8_t *Random, uint32_t *RandomLen);
QN_ERR_T QN_CryptoGenerateRandom(uint8_t *Random, uint32_t *RandomLen);

// 1 to 255 bytes under a 64-byte public key: ciphertext C1 || C2 || C3, 96 bytes longer.
QN_ERR_T QN_CryptoEncryptByPubKeyWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *PlainData,
                                             uint32_t PlainDataLen, uint8_t *EncryptData, uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptByPubKey(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *PlainData, uint32_t PlainDataLen,
                                  uint8_t *EncryptData, uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoDecryptByPriKeyWithQueueId(uint8_t QueueId, uint32_t PriIndex, uint8_t *CryptData,
                                             uint32_t CryptDataLen, uint8_t *PlainData, uint32_t *PlainDataDataLen);
QN_ERR_T QN_CryptoDecryptByPriKey(uint32_t PriIndex, uint8_t *CryptData, uint32_t CryptDataLen, uint8_t *PlainData,
                                  uint32_t *PlainDataDataLen);

// SM4 with a 16-byte key handed in over whole blocks; the CBC IV (16 bytes) is read, not updated.
QN_ERR_T QN_CryptoEncryptBySymmKeyECBWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen,
                                                 uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                                 uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptBySymmKeyECB(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *PlainData, uint32_t PlainDataLen,
                                      uint8_t *EncryptData, uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptBySymmKeyCBCWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv,
                                                 uint16_t IvLen, uint8_t *PlainData, uint32_t PlainDataLen,
                                                 uint8_t *EncryptData, uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptBySymmKeyCBC(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv, uint16_t IvLen,
                                      uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                      uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyECBWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen,
                                                 uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                                 uint32_t *PlainDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyECB(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *EncryptData,
                                      uint32_t EncryptDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyCBCWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv,
                                                 uint16_t IvLen, uint8_t *EncryptData, uint32_t EncryptDataLen,
                                                 uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyCBC(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv, uint16_t IvLen,
                                      uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                      uint32_t *PlainDataLen);

// SM4-ECB with the key stored at SymmKeyIndex.
QN_ERR_T QN_CryptoEncryptBySymmKeyIndexECBWithQueueId(uint8_t QueueId, uint32_t SymmKeyIndex, uint8_t *PlainData,
                                                      uint32_t PlainDataLen, uint8_t *EncryptData,
                                                      uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptBySymmKeyIndexECB(uint32_t SymmKeyIndex, uint8_t *PlainData, uint32_t PlainDataLen,
                                           uint8_t *EncryptData, uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyIndexECBWithQueueId(uint8_t QueueId, uint32_t SymmKeyIndex, uint8_t *EncryptData,
                                                      uint32_t EncryptDataLen, uint8_t *PlainData,
                                                      uint32_t *PlainDataLen);
QN_ERR_T QN_CryptoDecryptBySymmKeyIndexECB(uint32_t SymmKeyIndex, uint8_t *EncryptData, uint32_t EncryptDataLen,
                                           uint8_t *PlainData, uint32_t *PlainDataLen);

// SM4-ECB with an SM4 key SM2-wrapped for the private key stored at WarpPriIndex.
QN_ERR_T QN_CryptoEncryptByWarppedSymmKeyWithQueueId(uint8_t QueueId, uint8_t *WarppedSymmKey,
                                                     uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                                     uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                                     uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptByWarppedSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                          uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                          uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoDecryptByWarppedSymmKeyWithQueueId(uint8_t QueueId, uint8_t *WarppedSymmKey,
                                                     uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                                     uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                                     uint32_t *PlainDataLen);
QN_ERR_T QN_CryptoDecryptByWarppedSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                          uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                          uint32_t *PlainDataLen);
// SM4-ECB with a key id the caller loaded; the id stays loaded.
QN_ERR_T QN_CryptoEncryptByWarppedSymmKeyIdWithQueueId(uint8_t QueueId, uint32_t SymmKeyId, uint8_t *PlainData,
                                                       uint32_t PlainDataLen, uint8_t *EncryptData,
                                                       uint32_t *EncryptDataLen);
QN_ERR_T QN_CryptoEncryptByWarppedSymmKeyId(uint32_t SymmKeyId, uint8_t *PlainData, uint32_t PlainDataLen,
                                            uint8_t *EncryptData, uint32_t *EncryptDataLen);

// The 64-byte public key stored at PubKeyIndex.
QN_ERR_T QN_CryptoGetPubKeyByIndexWithQueueId(uint8_t QueueId, uint32_t PubKeyIndex, uint8_t *PubKey,
                                              uint32_t *PubKeyLen);

#endif
