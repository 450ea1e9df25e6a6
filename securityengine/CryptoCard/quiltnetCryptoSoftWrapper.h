// The software crypto device: the one device behind the crypto device interface
// (qn_crypto_device.h forwards each QN_* operation to the QN_Soft* one of the same name).
#ifndef QUILTNET_CRYPTO_SOFT_WRAPPER_H
#define QUILTNET_CRYPTO_SOFT_WRAPPER_H

#include <stdint.h>

#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tessel/include/qn_types.h"

// The device handle is a placeholder (every bit set); sessions hold only their handle. The
// role and the access code are not checked.
QN_ERR_T QN_SoftOpenDevice(uint32_t CardIndex, void **HsmHandle);
void QN_SoftCloseDevice(void *HsmHandle);
QN_ERR_T QN_SoftOpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                            HSM_SESSION *Session);
void QN_SoftCloseSession(HSM_SESSION *Session);

QN_ERR_T QN_SoftGetDeviceInfo(void *HsmHandle, HSM_DEVICE_INFO *DevInfo);
// Writes the 16-byte serial to "/etc/zovorivu/crypto/cardSN" (0600) unless that file exists.
QN_ERR_T QN_CryptoCardSNSave(const uint8_t *CardSN);
// Fills all *RandLen bytes from OpenSSL's generator: 0, or -22 for missing arguments or a
// generator failure (then *RandLen is 0).
QN_ERR_T QN_SoftGenRandom(void *HsmHandle, uint32_t *RandLen, uint8_t *RandBuf);

// SM4-ECB (65) or SM4-CBC (66, IV of 16 bytes at pucParm) with a 16-byte key handed in, over
// whole blocks.
QN_ERR_T QN_SoftCEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                         uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen);
QN_ERR_T QN_SoftCDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                         uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
// SM3: block mode (a 32-byte chaining value at pucParm, whole blocks, no padding) or full mode.
QN_ERR_T QN_SoftCHash(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *DataIn, uint32_t DataInLen, uint8_t *DataOut,
                      uint32_t *DataOutLen);
// HMAC-SM3 over pre-padded data; the context is freed (and wiped) by a successful final.
QN_ERR_T QN_SoftCHmacInit(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, void **PhCtx);
QN_ERR_T QN_SoftCHmacUpdate(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen);
QN_ERR_T QN_SoftCHmacFinal(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen, uint8_t *HmacOut,
                           uint32_t *OutLen);

// SM4 with a loaded key (key table id of an SM4 key).
QN_ERR_T QN_SoftEncrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *PlainData,
                        uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen);
QN_ERR_T QN_SoftDecrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                        uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
// HMAC-SM3 with a loaded 64-byte HMAC key.
QN_ERR_T QN_SoftHmac(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *DataIn, uint32_t DataInLen,
                     uint8_t *Hmac, uint32_t *HmacLen);

// SM2 (43 encrypt, 44 decrypt) with keys handed in or loaded; signatures over 32-byte digests.
QN_ERR_T QN_SoftCEccEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                            uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen);
QN_ERR_T QN_SoftCEccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                            uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_SoftEccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                           uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_SoftEccSign(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *Data, uint32_t DataLen,
                        uint8_t *Sign, uint32_t *SignLen);
QN_ERR_T QN_SoftCEccVerify(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *Data,
                           uint32_t DataLen, uint8_t *Sign, uint32_t SignLen);

// SM4 (CBC with the IV at pucParm when given, else ECB) over the region of DataIn, and
// HMAC-SM3 over the whole buffer (the output on encryption, the input on decryption). The key
// buffer holds the SM4 key and the 64-byte HMAC key. A region that is not whole blocks inside
// DataInLen, or outputs too small, are refused with -22.
QN_ERR_T QN_SoftCEncryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *DataIn,
                                 uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen, uint8_t *DataOut,
                                 uint32_t *DataOutLen, uint8_t *HmacOut, uint32_t *HmacOutLen);
QN_ERR_T QN_SoftCDecryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *DataIn,
                                 uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen, uint8_t *DataOut,
                                 uint32_t *DataOutLen, uint8_t *HmacOut, uint32_t *HmacOutLen);
// No asynchronous mode: -38, and CbFunc is never called.
QN_ERR_T QN_SoftCEncryptHmacAsyn(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen,
                                 uint8_t *PlainData, uint32_t DataLen, uint32_t OffSet, uint32_t PlainLen,
                                 QN_CIPHER_CRYPTO_CB_FN CbFunc, QN_CRYPTO_CB_PARAM_HYBRD *CbParam);
QN_ERR_T QN_SoftCDecryptHmacAsnc(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen,
                                 uint8_t *CipherData, uint32_t DataLen, uint32_t OffSet, uint32_t CipherLen,
                                 QN_CIPHER_CRYPTO_CB_FN CbFunc, QN_CRYPTO_CB_PARAM_HYBRD *CbParam);

// SM3 message padding of the tail of a message: *DataLen is the whole message length, *PadLen
// the n tail bytes held in Data (on return n plus 9 to 72 bytes, a multiple of 64). The bit
// count is that of *DataLen bytes under the hash rule (48), of 64 more bytes (the HMAC key
// block) under any other. A null Data computes the length only. Data must hold the padded length.
QN_ERR_T QN_SoftDataPadding(uint16_t MechType, uint32_t *DataLen, uint8_t *Data, uint32_t *PadLen);

// Key life cycle. Keys come whole from OpenSSL's generator; every stack copy of a key is wiped.
// KeyType codes are the HSM_KEY_TYPE_* ones where an operation reads them.
QN_ERR_T QN_SoftGenKeyPair(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *PubKeyId, uint32_t *PriKeyId);
QN_ERR_T QN_SoftGenKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *KeyId);
QN_ERR_T QN_SoftDestroyKey(HSM_SESSION *HsmSession, uint32_t KeyId);
QN_ERR_T QN_SoftImportPubKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint8_t *PubKey, uint16_t PubKeyLen,
                             uint32_t *KeyId);
// -22 unless *PubKeyLen holds the whole 64-byte key.
QN_ERR_T QN_SoftExportPubKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint8_t *PubKey, uint16_t *PubKeyLen);
// An SM4-ECB-wrapped private key (whole blocks, 32 to 126 bytes) under a loaded SM4 key.
QN_ERR_T QN_SoftImportPriKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                             uint8_t *PriKey, uint16_t PriKeyLen, uint32_t *KeyId);
QN_ERR_T QN_SoftExportPriKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *HsmMech, uint32_t WarpKeyId,
                             uint8_t *PriKey, uint16_t *PriKeyLen);
// An SM2-wrapped SM4 key under a loaded private key; a plaintext over 126 bytes is refused (-22).
QN_ERR_T QN_SoftImportKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                          uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t *KeyId);
// A loaded SM4 key SM2-encrypted under a loaded public key (112 bytes).
QN_ERR_T QN_SoftExportKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                          uint8_t *Key, uint16_t *KeyLen);
QN_ERR_T QN_SoftStoreUserKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint32_t KeyIndex);
QN_ERR_T QN_SoftEnableUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex, uint32_t *KeyId);
// The HMAC key code is refused here although it can be enabled; the removal's result is not returned.
QN_ERR_T QN_SoftDelUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex);
// The SM3 digest as lower-case hex, NUL-terminated, truncated to DataOutSize.
QN_ERR_T QN_SoftCHashOutStr(uint8_t *DataIn, uint32_t DataInLen, char *DataOutStr, size_t DataOutSize);
#endif
