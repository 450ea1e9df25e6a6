// The key life cycle above the crypto device: keys generated and stored in numbered slots,
// wrapped keys imported and stored, stored keys exported wrapped for another party, keys
// re-wrapped, slots tested and deleted. A slot is named by key kind and index together (one
// index may hold a private and a public key at once); index 0 is no slot. Every operation runs
// on the engine's one device session, loads the keys it needs as key ids, and releases every id
// it obtained before it returns, except the one it hands to its caller.
//
// Results: 0, -22 for bad arguments, -6 without a device session, -75 for a short buffer in one
// key of a generate-with-export loop, or the failing device call's code unchanged. Operations
// with a closing line log it at info level with "successed" or "failed" on every path.
#ifndef QUILTNET_CRYPTO_KEY_H
#define QUILTNET_CRYPTO_KEY_H

#include <stdint.h>

#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tessel/include/qn_types.h"

// The longest SM2-wrapped key the device can unwrap into a key slot, and the longest
// SM4-wrapped private key: longer inputs are refused before any device call.
#define QN_CRYPTO_WRAPPED_SYMM_KEY_MAX 222
#define QN_CRYPTO_WRAPPED_PRI_KEY_MAX 126

QN_ERR_T QN_CryptoDelAsymmKey(uint32_t AsymmKeyIndex);
QN_ERR_T QN_CryptoDelSymmKey(uint32_t SymmKeyIndex);
// TRUE when a key of KeyType (a device key-type code) can be loaded from slot KeyIndex.
BOOL QN_CryptoIsKeyIndexExist(uint32_t KeyType, uint32_t KeyIndex);
// Unwraps an SM2-wrapped SM4 key with the private key stored at WarpPriIndex; the new key id
// is the caller's to release.
QN_ERR_T QN_CryptoImportSymmKey(HSM_SESSION *HsmSession, uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                                uint32_t WarpPriIndex, uint32_t *SymmKeyId);
QN_ERR_T QN_CryptoGenerateAsymmKeyWithStore(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen);
QN_ERR_T QN_CryptoGenerateAsymmKeyWithBothStore(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen);
QN_ERR_T QN_CryptoGenerateSymmKeyWithStore(uint32_t KeyIndex);
QN_ERR_T QN_CryptoGenerateHMacKeyWithStore(uint32_t KeyIndex);
// Num key pairs, nothing stored: private keys SM4-wrapped (32 bytes each) under the key stored
// at WarpSymmKeyIndex, public keys plain (64 bytes each); the lengths given back are those of
// the last key.
QN_ERR_T QN_CryptoGenerateAsymmKeyWithExport(uint32_t Num, uint32_t WarpSymmKeyIndex, uint8_t *PriKeyBuff,
                                             int32_t PriKeyBuffLen, uint16_t *PriKeyLen, uint8_t *PubKeyBuff,
                                             int32_t PubKeyBuffLen, uint16_t *PubKeyLen);
// Num SM4 keys, nothing stored, each SM2-wrapped (112 bytes) under WarpPubKey (64 bytes).
QN_ERR_T QN_CryptoGenerateSymmKeyWithExport(uint32_t Num, uint8_t *WarpPubKey, uint8_t *SymmKeyBuff,
                                            int32_t SymmKeyBuffLen, uint16_t *SymmKeyLen);
QN_ERR_T QN_CryptoDispatchAsymmPriKey(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen, uint32_t WarpSymmKeyIndex,
                                      uint8_t *WarppedSymmKey, uint16_t WarppedtSymmKeyLen, uint32_t WarpPriIndex,
                                      uint8_t *EncryptedPriKey, uint16_t *EncryptedPriKeyLen);
QN_ERR_T QN_CryptoDispatchSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                  uint8_t *EncryptPubKey, int32_t EncryptPubKeyLen, uint8_t *EncryptedSymmKey,
                                  int32_t *EncryptedSymmKeyLen);
QN_ERR_T QN_CryptoImportSymmKeyWitchStore(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                          uint32_t StoreIndex);
QN_ERR_T QN_CryptoImportPriKeyWithStore(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen, uint32_t WarpSymmIndex,
                                        uint32_t StoreIndex);
QN_ERR_T QN_CryptoImportPubKeyWithStore(uint8_t *PubKey, int32_t PubKeyLen, uint32_t StoreIndex);
// The device needs 112 bytes for the wrapped 16-byte key.
QN_ERR_T QN_CryptoExportSymmKey(uint32_t SymmKeyIndex, uint8_t *WarpPubKey, uint8_t *SymmKey, uint16_t *SymmKeyLen);
QN_ERR_T QN_CryptoExportAsymmPriKey(uint32_t PriKeyIndex, uint32_t SymmKeyIndex, uint8_t *EncryptedPriKey,
                                    uint16_t *EncryptedPriKeyLen);
// As QN_CryptoImportSymmKey on the engine's session; the key id stays loaded for the caller.
QN_ERR_T QN_CryptoEnableWarppedSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                       uint32_t *KeyId);
QN_ERR_T QN_CryptoDestroyKeyById(uint32_t KeyId);

#endif
