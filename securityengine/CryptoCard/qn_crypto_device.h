// The crypto device interface: the one set of operations through which the engine reaches a
// device. This build binds it to the software device; each operation passes its arguments to
// the QN_Soft* operation of the same name and returns its result unchanged.
#ifndef QN_CRYPTO_DEVICE_H
#define QN_CRYPTO_DEVICE_H

#include <stdint.h>

#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "tessel/include/qn_types.h"

// Mechanism codes (wMechType of HSM_MECHANISM); 48 and 58 are also the padding rules.
#define HSM_MECH_SM2_ENC 43
// Opens what HSM_MECH_SM2_ENC closed: symmetric keys leave QN_ExportKey under ENC and come in
// through QN_ImportKey under DEC, so the two codes must stay a matching pair.
#define HSM_MECH_SM2_DEC 44
#define HSM_MECH_SM2_SIGN 45
#define HSM_MECH_SM2_VERIFY 46
#define HSM_MECH_SM3 48
#define HSM_MECH_SM3_HMAC 58
// ECB takes no IV, so a mechanism with a null pucParm is enough for it. The key management wraps
// and unwraps SM2 private keys with this code.
#define HSM_MECH_SM4_ECB 65
#define HSM_MECH_SM4_CBC 66

// Key types of keys in the device's key store.
#define HSM_KEY_TYPE_SM4 0x08000000U
#define HSM_KEY_TYPE_SM3 0x10000000U
// A stored key is found by type and index together. This lets GenerateAsymmStore put the private
// and the public half of one pair under the same index.
#define HSM_KEY_TYPE_SM2_PRI 0x20000000U
#define HSM_KEY_TYPE_SM2_PUB 0x40000000U

#pragma pack(push, 1)
// Byte packing is part of the layout: with 8-byte pointers the struct takes 2 + 8 + 2 + 4 = 16
// bytes, where natural alignment would give 24. pucParm then sits at offset 2, so go through the
// struct to reach it, not through a plain pointer to the field.
typedef struct _HSM_MECHANISM {
    uint16_t wMechType;
    // Stays null, with wParmLen 0, for a mechanism that needs no parameter; KeyMech in
    // quiltnetCryptoKey.cpp builds such ones.
    uint8_t *pucParm;
    uint16_t wParmLen;
    uint32_t uiReserved;
} HSM_MECHANISM;
#pragma pack(pop)

// The device session: the handle it belongs to, its id and token (28 bytes).
#pragma pack(push, 4)
typedef struct _HSM_SESSION {
    // With 8-byte pointers the members add up to 8 + 4 + 16 = 28. Packing to 4 keeps out the 4
    // tail bytes that the pointer's own alignment would add.
    void *hHSM;
    uint32_t uiID;
    uint8_t ucToken[16];
} HSM_SESSION;
#pragma pack(pop)

typedef struct _HSM_DEVICE_INFO {
    uint32_t uiFirmwareVer[2];
    uint32_t uiSoftwareVer;
    // Copy it by its size of 16; string functions would run on into uiBufferSize.
    uint8_t ucSN[16]; // not terminated
    uint32_t uiBufferSize;
    uint32_t uiSymmCoKeyCnt;
    uint32_t uiSymmUserKeyCnt;
    uint32_t uiECCCoKeyCnt;
    uint32_t uiECCUserKeyCnt;
    uint32_t uiMiscCoKeyCnt;
    uint32_t uiMiscUserKeyCnt;
    uint32_t uiUserSessionCnt;
    uint32_t uiSymmKeyCntPerSession;
    uint32_t uiECCKeyCntPerSession;
    uint32_t uiMiscKeyCntPerSession;
} HSM_DEVICE_INFO;

// The handle comes back through HsmHandle and is what the operations with a void *HsmHandle
// parameter take.
QN_ERR_T QN_OpenDevice(uint32_t CardIndex, void **HsmHandle);
// Does nothing (the software device keeps no device state).
void QN_CloseDevice(void *HsmHandle);
// Ties a session to an open device handle. Operations on stored keys mostly take this session
// instead of the handle, and the key ids they return are used with it.
QN_ERR_T QN_OpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                        HSM_SESSION *Session);
void QN_CloseSession(HSM_SESSION *Session);

QN_ERR_T QN_InitCo(void *HsmHandle, uint16_t AuthMode, uint8_t *PIN, uint16_t PINLen);
QN_ERR_T QN_InitUser(void *HsmHandle, uint16_t AuthMode, uint8_t *PIN, uint16_t PINLen);
QN_ERR_T QN_SelfTest(void *HsmHandle, uint32_t *TestResult);
// On success also saves the serial to "/etc/zovorivu/crypto/cardSN" unless that file exists.
QN_ERR_T QN_GetDeviceInfo(void *HsmHandle, HSM_DEVICE_INFO *DevInfo);
// The length goes by pointer and stands before the buffer, the reverse of the order used by the
// cipher and hash operations below.
QN_ERR_T QN_GenRandom(void *HsmHandle, uint32_t *RandLen, uint8_t *RandBuf);
// The QN_C* operations take the key as bytes (Key, KeyLen) together with the device handle, so
// they need no key id and no session.
QN_ERR_T QN_CEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                     uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen);
QN_ERR_T QN_CDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                     uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_CHash(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *DataIn, uint32_t DataInLen, uint8_t *DataOut,
                  uint32_t *DataOutLen);
// Starts a chained HMAC: the context handed back through PhCtx goes to QN_CHmacUpdate for each
// further piece and then to QN_CHmacFinal, which can take a last piece itself.
QN_ERR_T QN_CHmacInit(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, void **PhCtx);
QN_ERR_T QN_CHmacUpdate(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen);
QN_ERR_T QN_CHmacFinal(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen, uint8_t *HmacOut,
                       uint32_t *OutLen);

// From here keys are named by id: a nonzero number got from generating, importing or enabling a
// key.
QN_ERR_T QN_Encrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *PlainData,
                    uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen);
QN_ERR_T QN_Decrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                    uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_Hmac(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *DataIn, uint32_t DataInLen,
                 uint8_t *Hmac, uint32_t *HmacLen);
QN_ERR_T QN_CEccEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                        uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen);
QN_ERR_T QN_CEccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                        uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
// Takes the device handle although the key is named by id; the signing operation below takes the
// session.
QN_ERR_T QN_EccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                       uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen);
QN_ERR_T QN_EccSign(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *Data, uint32_t DataLen,
                    uint8_t *Sign, uint32_t *SignLen);
// SignLen goes by value here, since the signature is input; in QN_EccSign it is a pointer that
// brings the length back.
QN_ERR_T QN_CEccVerify(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *Data,
                       uint32_t DataLen, uint8_t *Sign, uint32_t SignLen);

QN_ERR_T QN_CEncryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t PlainLen, uint8_t *CipherData,
                             uint32_t *CipherDataLen, uint8_t *OutHmac, uint32_t *OutHmacLen);
QN_ERR_T QN_CDecryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t CipherLen, uint8_t *PlainData,
                             uint32_t *PlainDataLen, uint8_t *OutHmac, uint32_t *OutHmacLen);
// Has no output buffers or length pointers: the callback and its parameter block take their place.
QN_ERR_T QN_CEncryptHmacAsyn(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t PlainLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                             QN_CRYPTO_CB_PARAM_HYBRD *CbParam);
QN_ERR_T QN_CDecryptHmacAsnc(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t CipherLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                             QN_CRYPTO_CB_PARAM_HYBRD *CbParam);

// Pads the tail of a message in place by rule MechType (see QN_SoftDataPadding). MaxDataLen is
// not passed on: callers that hold a capacity check it themselves (QN_CryptoDataPadding does).
QN_ERR_T QN_DataPadding(uint16_t MechType, uint32_t *TotalLen, uint8_t *Data, uint32_t *DataLen, uint32_t MaxDataLen);

// Gives two ids, one for each half. Both are the caller's to release with QN_DestroyKey.
QN_ERR_T QN_GenKeyPair(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *PubKeyId, uint32_t *PriKeyId);
QN_ERR_T QN_GenKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *KeyId);
// Mech and WarpKeyId say how the key is wrapped on its way out. KeyLen holds the capacity on entry
// and the written length afterwards, so set it before each call.
QN_ERR_T QN_ExportKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *Mech, uint32_t WarpKeyId, uint8_t *Key,
                      uint16_t *KeyLen);
QN_ERR_T QN_ImportKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                      uint8_t *SymmKey, uint16_t SymmKeyLen, uint32_t *KeyId);
QN_ERR_T QN_ImportPriKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                         uint8_t *PriKey, uint16_t PriKeyLen, uint32_t *KeyId);
// A public key comes in unwrapped, hence no mechanism and no wrapping key id.
QN_ERR_T QN_ImportPubKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint8_t *PubKey, uint16_t PubKeyLen,
                         uint32_t *KeyId);
QN_ERR_T QN_ExportPubKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint8_t *PubKey, uint16_t *PubKeyLen);
QN_ERR_T QN_ExportPriKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *HsmMech, uint32_t WarpKeyId,
                         uint8_t *PriKey, uint16_t *PriKeyLen);
// Puts the key with this id under a lasting index. The id still has to be destroyed afterwards.
QN_ERR_T QN_StoreUserKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint32_t KeyIndex);
// The way back from index to id: yields a new id for a stored key, which the caller destroys when
// done.
QN_ERR_T QN_EnableUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex, uint32_t *KeyId);
QN_ERR_T QN_DelUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex);
// Ends an id, while QN_DelUserKey removes what is stored under an index.
QN_ERR_T QN_DestroyKey(HSM_SESSION *HsmSession, uint32_t KeyId);
#endif
