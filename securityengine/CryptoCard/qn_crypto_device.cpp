#include "securityengine/CryptoCard/qn_crypto_device.h"

#include "securityengine/CryptoCard/quiltnetCryptoSoftWrapper.h"

QN_ERR_T QN_DataPadding(uint16_t MechType, uint32_t *TotalLen, uint8_t *Data, uint32_t *DataLen, uint32_t MaxDataLen)
{
    (void)MaxDataLen;
    return QN_SoftDataPadding(MechType, TotalLen, Data, DataLen);
}

QN_ERR_T QN_OpenDevice(uint32_t CardIndex, void **HsmHandle)
{
    return QN_SoftOpenDevice(CardIndex, HsmHandle);
}

void QN_CloseDevice(void *HsmHandle)
{
    (void)HsmHandle;
}

QN_ERR_T QN_OpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                        HSM_SESSION *Session)
{
    return QN_SoftOpenSession(HsmHandle, Role, PIN, PINLen, LeftTryCnt, Session);
}

void QN_CloseSession(HSM_SESSION *Session)
{
    QN_SoftCloseSession(Session);
}

QN_ERR_T QN_InitCo(void *HsmHandle, uint16_t AuthMode, uint8_t *PIN, uint16_t PINLen)
{
    (void)HsmHandle;
    (void)AuthMode;
    (void)PIN;
    (void)PINLen;
    return 0;
}

QN_ERR_T QN_InitUser(void *HsmHandle, uint16_t AuthMode, uint8_t *PIN, uint16_t PINLen)
{
    (void)HsmHandle;
    (void)AuthMode;
    (void)PIN;
    (void)PINLen;
    return 0;
}

QN_ERR_T QN_SelfTest(void *HsmHandle, uint32_t *TestResult)
{
    (void)HsmHandle;
    (void)TestResult;
    return 0;
}

QN_ERR_T QN_GetDeviceInfo(void *HsmHandle, HSM_DEVICE_INFO *DevInfo)
{
    QN_ERR_T ret = QN_SoftGetDeviceInfo(HsmHandle, DevInfo);
    if (ret != 0) {
        return ret;
    }
    return QN_CryptoCardSNSave(DevInfo->ucSN);
}

QN_ERR_T QN_GenRandom(void *HsmHandle, uint32_t *RandLen, uint8_t *RandBuf)
{
    return QN_SoftGenRandom(HsmHandle, RandLen, RandBuf);
}

QN_ERR_T QN_CEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                     uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen)
{
    return QN_SoftCEncrypt(HsmHandle, Mech, Key, KeyLen, PlainData, PlainDataLen, CipherData, CipherDataLen);
}

QN_ERR_T QN_CDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                     uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_SoftCDecrypt(HsmHandle, Mech, Key, KeyLen, CipherData, CipherDataLen, PlainData, PlainDataLen);
}

QN_ERR_T QN_CHash(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *DataIn, uint32_t DataInLen, uint8_t *DataOut,
                  uint32_t *DataOutLen)
{
    return QN_SoftCHash(HsmHandle, Mech, DataIn, DataInLen, DataOut, DataOutLen);
}

QN_ERR_T QN_CHmacInit(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, void **PhCtx)
{
    return QN_SoftCHmacInit(HsmHandle, Mech, Key, KeyLen, PhCtx);
}

QN_ERR_T QN_CHmacUpdate(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen)
{
    return QN_SoftCHmacUpdate(HsmHandle, PhCtx, Data, DataLen);
}

QN_ERR_T QN_CHmacFinal(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen, uint8_t *HmacOut,
                       uint32_t *OutLen)
{
    return QN_SoftCHmacFinal(HsmHandle, PhCtx, Data, DataLen, HmacOut, OutLen);
}

QN_ERR_T QN_Encrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *PlainData,
                    uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen)
{
    return QN_SoftEncrypt(HsmSession, Mech, KeyId, PlainData, PlainDataLen, CipherData, CipherDataLen);
}

QN_ERR_T QN_Decrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                    uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_SoftDecrypt(HsmSession, Mech, KeyId, CipherData, CipherDataLen, PlainData, PlainDataLen);
}

QN_ERR_T QN_Hmac(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *DataIn, uint32_t DataInLen,
                 uint8_t *Hmac, uint32_t *HmacLen)
{
    return QN_SoftHmac(HsmSession, Mech, KeyId, DataIn, DataInLen, Hmac, HmacLen);
}

QN_ERR_T QN_CEccEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                        uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen)
{
    return QN_SoftCEccEncrypt(HsmHandle, Mech, Key, KeyLen, PlainData, PlainDataLen, CipherData, CipherDataLen);
}

QN_ERR_T QN_CEccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                        uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_SoftCEccDecrypt(HsmHandle, Mech, Key, KeyLen, CipherData, CipherDataLen, PlainData, PlainDataLen);
}

QN_ERR_T QN_EccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                       uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_SoftEccDecrypt(HsmHandle, Mech, KeyId, CipherData, CipherDataLen, PlainData, PlainDataLen);
}

QN_ERR_T QN_EccSign(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *Data, uint32_t DataLen,
                    uint8_t *Sign, uint32_t *SignLen)
{
    return QN_SoftEccSign(HsmSession, Mech, KeyId, Data, DataLen, Sign, SignLen);
}

QN_ERR_T QN_CEccVerify(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *Data,
                       uint32_t DataLen, uint8_t *Sign, uint32_t SignLen)
{
    return QN_SoftCEccVerify(HsmHandle, Mech, Key, KeyLen, Data, DataLen, Sign, SignLen);
}

QN_ERR_T QN_CEncryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t PlainLen, uint8_t *CipherData,
                             uint32_t *CipherDataLen, uint8_t *OutHmac, uint32_t *OutHmacLen)
{
    return QN_SoftCEncryptHmacSync(HsmHandle, Mech, Key, KeyLen, PlainData, DataLen, OffSet, PlainLen, CipherData,
                                   CipherDataLen, OutHmac, OutHmacLen);
}

QN_ERR_T QN_CDecryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t CipherLen, uint8_t *PlainData,
                             uint32_t *PlainDataLen, uint8_t *OutHmac, uint32_t *OutHmacLen)
{
    return QN_SoftCDecryptHmacSync(HsmHandle, Mech, Key, KeyLen, CipherData, DataLen, OffSet, CipherLen, PlainData,
                                   PlainDataLen, OutHmac, OutHmacLen);
}

QN_ERR_T QN_CEncryptHmacAsyn(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t PlainLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                             QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    return QN_SoftCEncryptHmacAsyn(HsmHandle, Mech, Key, KeyLen, PlainData, DataLen, OffSet, PlainLen, CbFunc, CbParam);
}

QN_ERR_T QN_CDecryptHmacAsnc(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                             uint32_t DataLen, uint32_t OffSet, uint32_t CipherLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                             QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    return QN_SoftCDecryptHmacAsnc(HsmHandle, Mech, Key, KeyLen, CipherData, DataLen, OffSet, CipherLen, CbFunc,
                                   CbParam);
}

QN_ERR_T QN_GenKeyPair(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *PubKeyId, uint32_t *PriKeyId)
{
    return QN_SoftGenKeyPair(HsmSession, KeyType, PubKeyId, PriKeyId);
}

QN_ERR_T QN_GenKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *KeyId)
{
    return QN_SoftGenKey(HsmSession, KeyType, KeyId);
}

QN_ERR_T QN_ExportKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *Mech, uint32_t WarpKeyId, uint8_t *Key,
                      uint16_t *KeyLen)
{
    return QN_SoftExportKey(HsmSession, KeyId, Mech, WarpKeyId, Key, KeyLen);
}

QN_ERR_T QN_ImportKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                      uint8_t *SymmKey, uint16_t SymmKeyLen, uint32_t *KeyId)
{
    return QN_SoftImportKey(HsmSession, KeyType, Mech, WarpKeyId, SymmKey, SymmKeyLen, KeyId);
}

QN_ERR_T QN_ImportPriKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                         uint8_t *PriKey, uint16_t PriKeyLen, uint32_t *KeyId)
{
    return QN_SoftImportPriKey(HsmSession, KeyType, Mech, WarpKeyId, PriKey, PriKeyLen, KeyId);
}

QN_ERR_T QN_ImportPubKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint8_t *PubKey, uint16_t PubKeyLen,
                         uint32_t *KeyId)
{
    return QN_SoftImportPubKey(HsmSession, KeyType, PubKey, PubKeyLen, KeyId);
}

QN_ERR_T QN_ExportPubKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint8_t *PubKey, uint16_t *PubKeyLen)
{
    return QN_SoftExportPubKey(HsmSession, KeyId, PubKey, PubKeyLen);
}

QN_ERR_T QN_ExportPriKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *HsmMech, uint32_t WarpKeyId,
                         uint8_t *PriKey, uint16_t *PriKeyLen)
{
    return QN_SoftExportPriKey(HsmSession, KeyId, HsmMech, WarpKeyId, PriKey, PriKeyLen);
}

QN_ERR_T QN_StoreUserKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint32_t KeyIndex)
{
    return QN_SoftStoreUserKey(HsmSession, KeyId, KeyIndex);
}

QN_ERR_T QN_EnableUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex, uint32_t *KeyId)
{
    return QN_SoftEnableUserKey(HsmSession, KeyType, KeyIndex, KeyId);
}

QN_ERR_T QN_DelUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex)
{
    return QN_SoftDelUserKey(HsmSession, KeyType, KeyIndex);
}

QN_ERR_T QN_DestroyKey(HSM_SESSION *HsmSession, uint32_t KeyId)
{
    return QN_SoftDestroyKey(HsmSession, KeyId);
}
