#include "securityengine/CryptoAlgo/qn_crypto_ops.h"

#include <errno.h>
#include <string.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"

#define QN_OPS_ERR(Format, ...) QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, Format "\n", ##__VA_ARGS__)

namespace {

void *OpsHandle(uint8_t QueueId)
{
    void *handle = QN_CryptoCardGetHsmHandleWithQueueId(QueueId);
    if (handle == NULL) {
        QN_OPS_ERR("Could not get hsm handle for device");
    }
    return handle;
}

HSM_SESSION *OpsSession(uint8_t QueueId)
{
    HSM_SESSION scratch;
    HSM_SESSION *scratchPtr = &scratch;
    HSM_SESSION *session = QN_CryptoCardGetHsmSessionWithQueueId(QueueId, &scratchPtr);
    if (session == NULL) {
        QN_OPS_ERR("Could not get hsm session for device");
    }
    return session;
}

// The session for the forms that take it from the card directly.
HSM_SESSION *OpsCardSession(void)
{
    HSM_SESSION *session = QN_CryptoCardGetHsmSession();
    if (session == NULL) {
        QN_OPS_ERR("Could not get hsm session for device");
    }
    return session;
}

HSM_MECHANISM OpsMech(uint16_t Type, uint8_t *Parm, uint16_t ParmLen)
{
    HSM_MECHANISM mech;
    memset(&mech, 0, sizeof(mech));
    mech.wMechType = Type;
    mech.pucParm = Parm;
    mech.wParmLen = ParmLen;
    return mech;
}

void OpsUnload(HSM_SESSION *Session, uint32_t KeyId)
{
    if (KeyId != 0) {
        (void)QN_DestroyKey(Session, KeyId);
    }
}

QN_ERR_T SymmEncrypt(uint8_t QueueId, uint16_t Mode, uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv, uint16_t IvLen,
                     uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    if (SymmKey == NULL || SymmKeyLen < 16 || PlainData == NULL || PlainDataLen == 0 || EncryptDataLen == NULL ||
        *EncryptDataLen == 0) {
        QN_OPS_ERR("Invalid SymmKey/PlainData/EncryptDataLen");
        return -EINVAL;
    }
    if (PlainDataLen % 16 != 0) {
        QN_OPS_ERR("Invalid PlainDataLen %u", PlainDataLen);
        return -EINVAL;
    }
    void *handle = OpsHandle(QueueId);
    if (handle == NULL) {
        return -ENXIO;
    }
    HSM_MECHANISM mech = OpsMech(Mode, Iv, IvLen);
    QN_ERR_T ret =
        QN_CEncrypt(handle, &mech, SymmKey, SymmKeyLen, PlainData, PlainDataLen, EncryptData, EncryptDataLen);
    if (ret != 0) {
        QN_OPS_ERR("QN_CEncrypt failed %d", -ret);
    }
    return ret;
}

QN_ERR_T SymmDecrypt(uint8_t QueueId, uint16_t Mode, uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv, uint16_t IvLen,
                     uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    if (SymmKey == NULL || SymmKeyLen < 16 || EncryptData == NULL || EncryptDataLen == 0 || PlainDataLen == NULL) {
        QN_OPS_ERR("Invalid SymmKey/EncryptData/PlainDataLen");
        return -EINVAL;
    }
    void *handle = OpsHandle(QueueId);
    if (handle == NULL) {
        return -ENXIO;
    }
    HSM_MECHANISM mech = OpsMech(Mode, Iv, IvLen);
    QN_ERR_T ret =
        QN_CDecrypt(handle, &mech, SymmKey, SymmKeyLen, EncryptData, EncryptDataLen, PlainData, PlainDataLen);
    if (ret != 0) {
        QN_OPS_ERR("QN_CDecrypt failed %d", -ret);
    }
    return ret;
}

// SM4-ECB with a loaded key: encryption or decryption, with the failure text of the caller.
QN_ERR_T KeyedEcb(HSM_SESSION *Session, bool Enc, uint32_t KeyId, uint8_t *In, uint32_t InLen, uint8_t *Out,
                  uint32_t *OutLen, const char *FailText)
{
    HSM_MECHANISM mech = OpsMech(HSM_MECH_SM4_ECB, NULL, 0);
    QN_ERR_T ret = Enc ? QN_Encrypt(Session, &mech, KeyId, In, InLen, Out, OutLen)
                       : QN_Decrypt(Session, &mech, KeyId, In, InLen, Out, OutLen);
    if (ret != 0) {
        QN_OPS_ERR("%s %d", FailText, -ret);
    }
    return ret;
}

QN_ERR_T IndexEcb(HSM_SESSION *Session, bool Enc, uint32_t SymmKeyIndex, uint8_t *In, uint32_t InLen, uint8_t *Out,
                  uint32_t *OutLen)
{
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_EnableUserKey(Session, HSM_KEY_TYPE_SM4, SymmKeyIndex, &keyId);
    if (ret != 0) {
        QN_OPS_ERR("Enable user key failed for index %u %d", SymmKeyIndex, -ret);
    } else {
        ret = KeyedEcb(Session, Enc, keyId, In, InLen, Out, OutLen, Enc ? "QN_CEncrypt failed" : "QN_Decrypt failed");
    }
    OpsUnload(Session, keyId);
    return ret;
}

QN_ERR_T WrappedEcb(HSM_SESSION *Session, bool Enc, uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                    uint32_t WarpPriIndex, uint8_t *In, uint32_t InLen, uint8_t *Out, uint32_t *OutLen)
{
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_CryptoImportSymmKey(Session, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, &keyId);
    if (ret != 0) {
        QN_OPS_ERR("Could not enable import symm key by pri key index %u", WarpPriIndex);
    } else {
        ret = KeyedEcb(Session, Enc, keyId, In, InLen, Out, OutLen, Enc ? "QN_Encrypt failed" : "QN_Decrypt failed");
    }
    OpsUnload(Session, keyId);
    return ret;
}

bool WrappedEncryptArgs(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex, uint8_t *PlainData,
                        uint32_t PlainDataLen, uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    if (WarppedSymmKey == NULL || WarppedSymmKeyLen < 16 || WarpPriIndex == 0 || PlainData == NULL ||
        PlainDataLen == 0 || EncryptData == NULL || EncryptDataLen == NULL) {
        QN_OPS_ERR("Invalid WarppedSymmKey/WarpPriIndex/PlainData/EncryptData");
        return false;
    }
    if (PlainDataLen % 16 != 0) {
        QN_OPS_ERR("Invalid PlainDataLen %u", PlainDataLen);
        return false;
    }
    return true;
}

bool WrappedDecryptArgs(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                        uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    if (WarppedSymmKey == NULL || WarppedSymmKeyLen < 16 || WarpPriIndex == 0 || EncryptData == NULL ||
        EncryptDataLen == 0 || PlainData == NULL || PlainDataLen == NULL) {
        QN_OPS_ERR("Invalid WarppedSymmKey/WarpPriIndex/EncryptData/PlainData");
        return false;
    }
    return true;
}

bool KeyIdEncryptArgs(uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    if (PlainData == NULL || PlainDataLen == 0 || EncryptData == NULL || EncryptDataLen == NULL) {
        QN_OPS_ERR("Invalid PlainData/EncryptData");
        return false;
    }
    if (PlainDataLen % 16 != 0) {
        QN_OPS_ERR("Invalid PlainDataLen %u", PlainDataLen);
        return false;
    }
    return true;
}

} // namespace

QN_ERR_T QN_CryptoGenerateRandomWithQueueId(uint8_t QueueId, uint8_t *Random, uint32_t *RandomLen)
{
    if (Random == NULL || RandomLen == NULL || *RandomLen == 0) {
        QN_OPS_ERR("Invalid Random/RandomLen");
        return -EINVAL;
    }
    void *handle = OpsHandle(QueueId);
    if (handle == NULL) {
        return -ENXIO;
    }
    QN_ERR_T ret = QN_GenRandom(handle, RandomLen, Random);
    if (ret != 0) {
        QN_OPS_ERR("Could not generate random number %d", -ret);
    }
    return ret;
}

QN_ERR_T QN_CryptoGenerateRandom(uint8_t *Random, uint32_t *RandomLen)
{
    return QN_CryptoGenerateRandomWithQueueId(0, Random, RandomLen);
}

QN_ERR_T QN_CryptoEncryptByPubKeyWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *PlainData,
                                             uint32_t PlainDataLen, uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    if (PubKeyLen < 64 || PlainData == NULL || PlainDataLen == 0 || EncryptData == NULL || EncryptDataLen == NULL) {
        QN_OPS_ERR("Invalid PubKeyLen/PlainData/EncryptData");
        return -EINVAL;
    }
    void *handle = OpsHandle(QueueId);
    if (handle == NULL) {
        return -ENXIO;
    }
    HSM_MECHANISM mech = OpsMech(HSM_MECH_SM2_ENC, NULL, 0);
    QN_ERR_T ret =
        QN_CEccEncrypt(handle, &mech, PubKey, PubKeyLen, PlainData, PlainDataLen, EncryptData, EncryptDataLen);
    if (ret != 0) {
        QN_OPS_ERR("QN_CEccEncrypt failed %d", -ret);
    }
    return ret;
}

QN_ERR_T QN_CryptoEncryptByPubKey(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *PlainData, uint32_t PlainDataLen,
                                  uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    return QN_CryptoEncryptByPubKeyWithQueueId(0, PubKey, PubKeyLen, PlainData, PlainDataLen, EncryptData,
                                               EncryptDataLen);
}

QN_ERR_T QN_CryptoDecryptByPriKeyWithQueueId(uint8_t QueueId, uint32_t PriIndex, uint8_t *CryptData,
                                             uint32_t CryptDataLen, uint8_t *PlainData, uint32_t *PlainDataDataLen)
{
    if (PriIndex == 0 || CryptData == NULL || CryptDataLen == 0 || PlainData == NULL || PlainDataDataLen == NULL) {
        QN_OPS_ERR("Invalid PriIndex/CryptData/PlainData");
        return -EINVAL;
    }
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM2_PRI, PriIndex, &keyId);
    if (ret != 0) {
        QN_OPS_ERR("Enable user key failed for index %u %d", PriIndex, -ret);
    } else {
        HSM_MECHANISM mech = OpsMech(HSM_MECH_SM2_DEC, NULL, 0);
        ret = QN_EccDecrypt(session, &mech, keyId, CryptData, CryptDataLen, PlainData, PlainDataDataLen);
        if (ret != 0) {
            QN_OPS_ERR("QN_EccDecrypt failed %d", -ret);
        }
    }
    OpsUnload(session, keyId);
    return ret;
}

QN_ERR_T QN_CryptoDecryptByPriKey(uint32_t PriIndex, uint8_t *CryptData, uint32_t CryptDataLen, uint8_t *PlainData,
                                  uint32_t *PlainDataDataLen)
{
    return QN_CryptoDecryptByPriKeyWithQueueId(0, PriIndex, CryptData, CryptDataLen, PlainData, PlainDataDataLen);
}

QN_ERR_T QN_CryptoEncryptBySymmKeyECBWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen,
                                                 uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                                 uint32_t *EncryptDataLen)
{
    return SymmEncrypt(QueueId, HSM_MECH_SM4_ECB, SymmKey, SymmKeyLen, NULL, 0, PlainData, PlainDataLen, EncryptData,
                       EncryptDataLen);
}

QN_ERR_T QN_CryptoEncryptBySymmKeyECB(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *PlainData, uint32_t PlainDataLen,
                                      uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    return QN_CryptoEncryptBySymmKeyECBWithQueueId(0, SymmKey, SymmKeyLen, PlainData, PlainDataLen, EncryptData,
                                                   EncryptDataLen);
}

QN_ERR_T QN_CryptoEncryptBySymmKeyCBCWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv,
                                                 uint16_t IvLen, uint8_t *PlainData, uint32_t PlainDataLen,
                                                 uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    return SymmEncrypt(QueueId, HSM_MECH_SM4_CBC, SymmKey, SymmKeyLen, Iv, IvLen, PlainData, PlainDataLen, EncryptData,
                       EncryptDataLen);
}

QN_ERR_T QN_CryptoEncryptBySymmKeyCBC(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv, uint16_t IvLen,
                                      uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                      uint32_t *EncryptDataLen)
{
    return QN_CryptoEncryptBySymmKeyCBCWithQueueId(0, SymmKey, SymmKeyLen, Iv, IvLen, PlainData, PlainDataLen,
                                                   EncryptData, EncryptDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyECBWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen,
                                                 uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                                 uint32_t *PlainDataLen)
{
    return SymmDecrypt(QueueId, HSM_MECH_SM4_ECB, SymmKey, SymmKeyLen, NULL, 0, EncryptData, EncryptDataLen, PlainData,
                       PlainDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyECB(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *EncryptData,
                                      uint32_t EncryptDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_CryptoDecryptBySymmKeyECBWithQueueId(0, SymmKey, SymmKeyLen, EncryptData, EncryptDataLen, PlainData,
                                                   PlainDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyCBCWithQueueId(uint8_t QueueId, uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv,
                                                 uint16_t IvLen, uint8_t *EncryptData, uint32_t EncryptDataLen,
                                                 uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return SymmDecrypt(QueueId, HSM_MECH_SM4_CBC, SymmKey, SymmKeyLen, Iv, IvLen, EncryptData, EncryptDataLen,
                       PlainData, PlainDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyCBC(uint8_t *SymmKey, uint16_t SymmKeyLen, uint8_t *Iv, uint16_t IvLen,
                                      uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                      uint32_t *PlainDataLen)
{
    return QN_CryptoDecryptBySymmKeyCBCWithQueueId(0, SymmKey, SymmKeyLen, Iv, IvLen, EncryptData, EncryptDataLen,
                                                   PlainData, PlainDataLen);
}

QN_ERR_T QN_CryptoEncryptBySymmKeyIndexECBWithQueueId(uint8_t QueueId, uint32_t SymmKeyIndex, uint8_t *PlainData,
                                                      uint32_t PlainDataLen, uint8_t *EncryptData,
                                                      uint32_t *EncryptDataLen)
{
    if (SymmKeyIndex == 0 || PlainData == NULL || PlainDataLen == 0 || EncryptDataLen == NULL) {
        QN_OPS_ERR("Invalid SymmKeyIndex/PlainData/EncryptDataLen");
        return -EINVAL;
    }
    if (PlainDataLen % 16 != 0) {
        QN_OPS_ERR("Invalid PlainDataLen %u", PlainDataLen);
        return -EINVAL;
    }
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    return IndexEcb(session, true, SymmKeyIndex, PlainData, PlainDataLen, EncryptData, EncryptDataLen);
}

QN_ERR_T QN_CryptoEncryptBySymmKeyIndexECB(uint32_t SymmKeyIndex, uint8_t *PlainData, uint32_t PlainDataLen,
                                           uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    return QN_CryptoEncryptBySymmKeyIndexECBWithQueueId(0, SymmKeyIndex, PlainData, PlainDataLen, EncryptData,
                                                        EncryptDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyIndexECBWithQueueId(uint8_t QueueId, uint32_t SymmKeyIndex, uint8_t *EncryptData,
                                                      uint32_t EncryptDataLen, uint8_t *PlainData,
                                                      uint32_t *PlainDataLen)
{
    if (SymmKeyIndex == 0 || EncryptData == NULL || EncryptDataLen == 0 || PlainDataLen == NULL) {
        QN_OPS_ERR("Invalid SymmKeyIndex/EncryptData/EncryptDataLen");
        return -EINVAL;
    }
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    return IndexEcb(session, false, SymmKeyIndex, EncryptData, EncryptDataLen, PlainData, PlainDataLen);
}

QN_ERR_T QN_CryptoDecryptBySymmKeyIndexECB(uint32_t SymmKeyIndex, uint8_t *EncryptData, uint32_t EncryptDataLen,
                                           uint8_t *PlainData, uint32_t *PlainDataLen)
{
    return QN_CryptoDecryptBySymmKeyIndexECBWithQueueId(0, SymmKeyIndex, EncryptData, EncryptDataLen, PlainData,
                                                        PlainDataLen);
}

QN_ERR_T QN_CryptoEncryptByWarppedSymmKeyWithQueueId(uint8_t QueueId, uint8_t *WarppedSymmKey,
                                                     uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                                     uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                                     uint32_t *EncryptDataLen)
{
    if (!WrappedEncryptArgs(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, PlainData, PlainDataLen, EncryptData,
                            EncryptDataLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    return WrappedEcb(session, true, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, PlainData, PlainDataLen,
                      EncryptData, EncryptDataLen);
}

QN_ERR_T QN_CryptoEncryptByWarppedSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                          uint8_t *PlainData, uint32_t PlainDataLen, uint8_t *EncryptData,
                                          uint32_t *EncryptDataLen)
{
    if (!WrappedEncryptArgs(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, PlainData, PlainDataLen, EncryptData,
                            EncryptDataLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = OpsCardSession();
    if (session == NULL) {
        return -ENXIO;
    }
    return WrappedEcb(session, true, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, PlainData, PlainDataLen,
                      EncryptData, EncryptDataLen);
}

QN_ERR_T QN_CryptoDecryptByWarppedSymmKeyWithQueueId(uint8_t QueueId, uint8_t *WarppedSymmKey,
                                                     uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                                     uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                                     uint32_t *PlainDataLen)
{
    if (!WrappedDecryptArgs(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, EncryptData, EncryptDataLen, PlainData,
                            PlainDataLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    return WrappedEcb(session, false, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, EncryptData, EncryptDataLen,
                      PlainData, PlainDataLen);
}

QN_ERR_T QN_CryptoDecryptByWarppedSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                          uint8_t *EncryptData, uint32_t EncryptDataLen, uint8_t *PlainData,
                                          uint32_t *PlainDataLen)
{
    if (!WrappedDecryptArgs(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, EncryptData, EncryptDataLen, PlainData,
                            PlainDataLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = OpsCardSession();
    if (session == NULL) {
        return -ENXIO;
    }
    return WrappedEcb(session, false, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, EncryptData, EncryptDataLen,
                      PlainData, PlainDataLen);
}

QN_ERR_T QN_CryptoEncryptByWarppedSymmKeyIdWithQueueId(uint8_t QueueId, uint32_t SymmKeyId, uint8_t *PlainData,
                                                       uint32_t PlainDataLen, uint8_t *EncryptData,
                                                       uint32_t *EncryptDataLen)
{
    if (!KeyIdEncryptArgs(PlainData, PlainDataLen, EncryptData, EncryptDataLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    return KeyedEcb(session, true, SymmKeyId, PlainData, PlainDataLen, EncryptData, EncryptDataLen,
                    "QN_Encrypt failed");
}

QN_ERR_T QN_CryptoEncryptByWarppedSymmKeyId(uint32_t SymmKeyId, uint8_t *PlainData, uint32_t PlainDataLen,
                                            uint8_t *EncryptData, uint32_t *EncryptDataLen)
{
    if (!KeyIdEncryptArgs(PlainData, PlainDataLen, EncryptData, EncryptDataLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = OpsCardSession();
    if (session == NULL) {
        return -ENXIO;
    }
    return KeyedEcb(session, true, SymmKeyId, PlainData, PlainDataLen, EncryptData, EncryptDataLen,
                    "QN_CEncrypt failed");
}

QN_ERR_T QN_CryptoGetPubKeyByIndexWithQueueId(uint8_t QueueId, uint32_t PubKeyIndex, uint8_t *PubKey,
                                              uint32_t *PubKeyLen)
{
    // The capacity is read before anything else: a missing length word is refused first.
    if (PubKeyLen == NULL || PubKey == NULL || *PubKeyLen == 0) {
        QN_OPS_ERR("Invalid PubKey");
        return -EINVAL;
    }
    // The device's length word is 16 bits: a larger capacity is as good as the largest it holds.
    uint16_t len = *PubKeyLen > UINT16_MAX ? UINT16_MAX : (uint16_t)*PubKeyLen;
    HSM_SESSION *session = OpsSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM2_PUB, PubKeyIndex, &keyId);
    if (ret != 0) {
        QN_OPS_ERR("Enable user key failed for index %u %d", PubKeyIndex, -ret);
        return ret;
    }
    ret = QN_ExportPubKey(session, keyId, PubKey, &len);
    if (ret != 0) {
        QN_OPS_ERR("QN_ExportPubKey failed %d %u", -ret, PubKeyIndex);
    } else {
        *PubKeyLen = len;
    }
    OpsUnload(session, keyId);
    return ret;
}
