/*
 * Gives other parts of the program a fixed set of names for key-management and single crypto
 * operations. Control goes straight through: each function calls one operation, hands it the
 * caller's own buffers and length pointers, and returns what it gets. Nothing is held between
 * calls, so argument checks, the device session and log lines are those of the operation behind
 * the name.
 */
#include "securityengine/CryptoCard/qn_crypto_slow_path.h"

#include "securityengine/CryptoAlgo/qn_crypto_hmac_sign.h"
#include "securityengine/CryptoAlgo/qn_crypto_ops.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"
#include "securityengine/CryptoCard/quiltnetSecureManager.h"

QN_ERR_T QN_CryptoGenerateRandomWithQueueIdSlowPath(uint8_t QueueId, uint8_t *Random, uint32_t *RandomLen)
{
    return QN_CryptoGenerateRandomWithQueueId(QueueId, Random, RandomLen);
}

// Length pointers pass through as they are, so whatever the operation expects in *EncryptDataLen
// on entry must be set by the caller of this function.
QN_ERR_T QN_CryptoEncryptBySymmKeyIndexECBSlowPath(uint32_t SymmKeyIndex, uint8_t *PlainData, uint32_t PlainDataLen,
                                                   uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    return QN_CryptoEncryptBySymmKeyIndexECB(SymmKeyIndex, PlainData, PlainDataLen, EncryptData, EncryptDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyIndexECBSlowPath(uint32_t SymmKeyIndex, uint8_t *EncryptData, uint32_t EncryptDataLen,
                                                   uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_CryptoDecryptBySymmKeyIndexECB(SymmKeyIndex, EncryptData, EncryptDataLen, PlainData, PlainDataLen);
}

QN_ERR_T QN_CryptoDecryptByPriKeyWithQueueIdSlowPath(uint8_t QueueId, uint32_t PriIndex, uint8_t *CryptData,
                                                     uint32_t CryptDataLen, uint8_t *PlainData,
                                                     uint32_t *PlainDataDataLen)
{
    return QN_CryptoDecryptByPriKeyWithQueueId(QueueId, PriIndex, CryptData, CryptDataLen, PlainData, PlainDataDataLen);
}

QN_ERR_T QN_CryptoGetPubKeyByIndexWithQueueIdSlowPath(uint8_t QueueId, uint32_t PubKeyIndex, uint8_t *PubKey,
                                                      uint32_t *PubKeyLen)
{
    return QN_CryptoGetPubKeyByIndexWithQueueId(QueueId, PubKeyIndex, PubKey, PubKeyLen);
}

QN_ERR_T QN_CryptoHmacForDataSlowPath(uint32_t KeyIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Hmac,
                                      uint32_t *HmacLen)
{
    return QN_CryptoHmacForData(KeyIndex, Data, DataLen, Hmac, HmacLen);
}

QN_ERR_T QN_CryptoSignWithQueueIdSlowPath(uint8_t QueueId, uint32_t PriIndex, uint8_t *Data, uint32_t DataLen,
                                          uint8_t *Sign, uint32_t *SignLen)
{
    return QN_CryptoSignWithQueueId(QueueId, PriIndex, Data, DataLen, Sign, SignLen);
}

QN_ERR_T QN_CryptoSignForDataSlowPath(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                                      uint32_t *SignLen)
{
    return QN_CryptoSignForData(PriIndex, Data, DataLen, Sign, SignLen);
}

// *PubKeyLen must hold the capacity on entry, at least 64, or the result is -EINVAL; both halves
// of the pair end up under KeyIndex.
QN_ERR_T QN_CryptoGenerateAsymmKeyWithBothStoreSlowPath(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen)
{
    return QN_CryptoGenerateAsymmKeyWithBothStore(KeyIndex, PubKey, PubKeyLen);
}

// The key is stored with type SM3, so a lookup for it must ask for HSM_KEY_TYPE_SM3 and not for
// the SM4 type.
QN_ERR_T QN_CryptoGenerateHMacKeyWithStoreSlowPath(uint32_t KeyIndex)
{
    return QN_CryptoGenerateHMacKeyWithStore(KeyIndex);
}

QN_ERR_T QN_CryptoImportSymmKeyWitchStoreSlowPath(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                                                  uint32_t WarpPriIndex, uint32_t StoreIndex)
{
    return QN_CryptoImportSymmKeyWitchStore(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, StoreIndex);
}

// Calls the Witch form, just as the function above does, so a change to that operation reaches
// both names.
QN_ERR_T QN_CryptoImportSymmKeyWithStoreSlowPath(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                                                 uint32_t WarpPriIndex, uint32_t StoreIndex)
{
    return QN_CryptoImportSymmKeyWitchStore(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, StoreIndex);
}

// The wrapping here is symmetric: WarpSymmIndex names a stored SM4 key, whereas the symmetric key
// imports above name an SM2 private key.
QN_ERR_T QN_CryptoImportPriKeyWithStoreSlowPath(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen,
                                                uint32_t WarpSymmIndex, uint32_t StoreIndex)
{
    return QN_CryptoImportPriKeyWithStore(WarppedPriKey, WarppedPriKeyLen, WarpSymmIndex, StoreIndex);
}

QN_ERR_T QN_CryptoInjectKeysSlowPath(uint8_t *Kek, uint16_t KekLen, uint8_t *Tik, uint16_t TikLen, uint32_t KekIndex,
                                     uint32_t TikIndex)
{
    return QN_CryptoInjectKeys(Kek, KekLen, Tik, TikLen, KekIndex, TikIndex);
}

// Index 0 is refused with -EINVAL before the device is reached, and the outcome is logged either
// way.
QN_ERR_T QN_CryptoDelSymmKeySlowPath(uint32_t SymmKeyIndex)
{
    return QN_CryptoDelSymmKey(SymmKeyIndex);
}

// FALSE can also mean that no device session was there, so it does not prove that the index is
// free.
BOOL QN_CryptoIsKeyIndexExistSlowPath(uint32_t KeyType, uint32_t KeyIndex)
{
    return QN_CryptoIsKeyIndexExist(KeyType, KeyIndex);
}
