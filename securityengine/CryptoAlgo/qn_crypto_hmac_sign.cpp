#include "securityengine/CryptoAlgo/qn_crypto_hmac_sign.h"

#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoHash.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"

#define QN_HMAC_ERR(Format, ...) QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, Format "\n", ##__VA_ARGS__)
#define QN_HMAC_KEY_BLOCK 64

namespace {

HSM_MECHANISM SignMech(uint16_t Type)
{
    HSM_MECHANISM mech;
    memset(&mech, 0, sizeof(mech));
    mech.wMechType = Type;
    return mech;
}

HSM_SESSION *SignSession(uint8_t QueueId)
{
    HSM_SESSION scratch;
    HSM_SESSION *scratchPtr = &scratch;
    HSM_SESSION *session = QN_CryptoCardGetHsmSessionWithQueueId(QueueId, &scratchPtr);
    if (session == NULL) {
        QN_HMAC_ERR("Could not get hsm session for device");
    }
    return session;
}

void *SignHandle(uint8_t QueueId)
{
    void *handle = QN_CryptoCardGetHsmHandleWithQueueId(QueueId);
    if (handle == NULL) {
        QN_HMAC_ERR("Could not get hsm handle for device");
    }
    return handle;
}

bool SignArgs(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign, uint32_t *SignLen)
{
    return PriIndex != 0 && Data != NULL && DataLen != 0 && Sign != NULL && SignLen != NULL && *SignLen >= 64;
}

bool VerifyArgs(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data, uint32_t DataLen, uint8_t *Sign, uint32_t SignLen)
{
    return PubKey != NULL && PubKeyLen != 0 && Data != NULL && DataLen != 0 && Sign != NULL && SignLen != 0;
}

} // namespace

QN_ERR_T QN_CryptoHmacInitWithQueueId(uint8_t QueueId, uint8_t *Key, uint16_t KeyLen, QN_CRYPTO_HMAC_CTX **HmacCtx)
{
    if (Key == NULL || KeyLen == 0 || HmacCtx == NULL) {
        QN_HMAC_ERR("Invalid args");
        return -EINVAL;
    }
    void *handle = SignHandle(QueueId);
    if (handle == NULL) {
        return -ENXIO;
    }
    QN_CRYPTO_HMAC_CTX *ctx = (QN_CRYPTO_HMAC_CTX *)QN_CryptoMemZeroAlloc(sizeof(QN_CRYPTO_HMAC_CTX));
    if (ctx == NULL) {
        QN_HMAC_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    uint8_t block[QN_HMAC_KEY_BLOCK] = {0};
    QN_ERR_T ret = 0;
    if (KeyLen > QN_HMAC_KEY_BLOCK) {
        // As RFC 2104 does: a key longer than the block is replaced by its digest.
        uint32_t len = SM3_DIGEST_SIZE;
        ret = QN_CryptoHashForDataWithQueueId(QueueId, Key, KeyLen, block, &len);
    } else {
        memcpy(block, Key, KeyLen);
    }
    if (ret == 0) {
        HSM_MECHANISM mech = SignMech(HSM_MECH_SM3_HMAC);
        ret = QN_CHmacInit(handle, &mech, block, QN_HMAC_KEY_BLOCK, &ctx->PhCtx);
    }
    OPENSSL_cleanse(block, sizeof(block));
    if (ret != 0) {
        QN_HMAC_ERR("QN_CHmacInit failed %d", -ret);
        QN_CryptoMemFree(ctx);
        return ret;
    }
    ctx->HsmHandle = handle;
    *HmacCtx = ctx;
    return 0;
}

QN_ERR_T QN_CryptoHmacInit(uint8_t *Key, uint16_t KeyLen, QN_CRYPTO_HMAC_CTX **HmacCtx)
{
    return QN_CryptoHmacInitWithQueueId(0, Key, KeyLen, HmacCtx);
}

QN_ERR_T QN_CryptoHmacUpdate(QN_CRYPTO_HMAC_CTX *HmacCtx, uint8_t *Data, uint32_t DataLen)
{
    if (HmacCtx == NULL || Data == NULL || DataLen == 0) {
        return -EINVAL;
    }
    if ((uint64_t)HmacCtx->BuffPos + DataLen < 64) {
        memcpy(HmacCtx->DataBuff + HmacCtx->BuffPos, Data, DataLen);
        HmacCtx->BuffPos += DataLen;
        HmacCtx->TotalLen += DataLen;
        return 0;
    }
    uint64_t all = (uint64_t)HmacCtx->BuffPos + DataLen;
    uint32_t rem = (uint32_t)(all % 64);
    uint64_t whole = all - rem;
    size_t size = (size_t)DataLen + 128;
    uint8_t *work = (uint8_t *)QN_CryptoMemZeroAlloc(size);
    if (work == NULL) {
        QN_HMAC_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    memcpy(work, HmacCtx->DataBuff, HmacCtx->BuffPos);
    memcpy(work + HmacCtx->BuffPos, Data, (size_t)(whole - HmacCtx->BuffPos));
    HmacCtx->BuffPos = 0;
    QN_ERR_T ret = QN_CHmacUpdate(HmacCtx->HsmHandle, HmacCtx->PhCtx, work, (uint32_t)whole);
    if (ret != 0) {
        QN_HMAC_ERR("QN_CHmacUpdate failed %d", -ret);
    } else {
        memcpy(HmacCtx->DataBuff, Data + (DataLen - rem), rem);
        HmacCtx->BuffPos = rem;
        HmacCtx->TotalLen += DataLen;
    }
    QN_CryptoMemFree(work);
    return ret;
}

QN_ERR_T QN_CryptoHmacFinal(QN_CRYPTO_HMAC_CTX *HmacCtx, uint8_t *HmacOut, uint32_t *OutLen)
{
    if (HmacCtx == NULL || HmacOut == NULL || OutLen == NULL || *OutLen < SM3_DIGEST_SIZE) {
        return -EINVAL;
    }
    uint8_t *out = (uint8_t *)QN_CryptoMemZeroAlloc(SM3_DIGEST_SIZE);
    if (out == NULL) {
        QN_HMAC_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    uint32_t total = HmacCtx->TotalLen, padded = HmacCtx->BuffPos;
    QN_ERR_T ret = QN_DataPadding(HSM_MECH_SM3_HMAC, &total, HmacCtx->DataBuff, &padded, sizeof(HmacCtx->DataBuff));
    if (ret != 0) {
        QN_HMAC_ERR("QN_HsmDataPadding failed %d", -ret);
    } else {
        ret = QN_CHmacUpdate(HmacCtx->HsmHandle, HmacCtx->PhCtx, HmacCtx->DataBuff, padded);
        if (ret != 0) {
            QN_HMAC_ERR("QN_HsmHmacUpdate failed %d", -ret);
        } else {
            HmacCtx->BuffPos = 0;
            uint32_t len = SM3_DIGEST_SIZE;
            ret = QN_CHmacFinal(HmacCtx->HsmHandle, HmacCtx->PhCtx, NULL, 0, out, &len);
            if (ret != 0 || len != SM3_DIGEST_SIZE) {
                QN_HMAC_ERR("QN_HsmCHmacFinal failed %d", EINVAL);
                ret = -EINVAL;
            } else {
                HmacCtx->PhCtx = NULL; // the device released its state
                memcpy(HmacOut, out, SM3_DIGEST_SIZE);
                *OutLen = SM3_DIGEST_SIZE;
            }
        }
    }
    OPENSSL_cleanse(out, SM3_DIGEST_SIZE);
    QN_CryptoMemFree(out);
    return ret;
}

void QN_CryptoHmacRelease(QN_CRYPTO_HMAC_CTX *HmacCtx)
{
    if (HmacCtx == NULL) {
        return;
    }
    if (HmacCtx->PhCtx != NULL) {
        // The device's state holds the key pads.
        OPENSSL_cleanse(HmacCtx->PhCtx, sizeof(sm3_state));
        QN_CryptoMemFree(HmacCtx->PhCtx);
    }
    OPENSSL_cleanse(HmacCtx, sizeof(*HmacCtx));
    QN_CryptoMemFree(HmacCtx);
}

QN_ERR_T QN_CryptoHmacForData(uint32_t KeyIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Hmac, uint32_t *HmacLen)
{
    if (Data == NULL || DataLen == 0 || Hmac == NULL || HmacLen == NULL || *HmacLen < SM3_DIGEST_SIZE) {
        return -EINVAL;
    }
    HSM_SESSION *session = SignSession(0);
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM3, KeyIndex, &keyId);
    if (ret != 0) {
        QN_HMAC_ERR("Could not enable sm3 key for index %u", KeyIndex);
        return ret;
    }
    size_t size = (size_t)DataLen + 160;
    uint8_t *work = (uint8_t *)QN_CryptoMemZeroAlloc(size);
    if (work == NULL) {
        QN_HMAC_ERR("Alloc memory failed");
        ret = -ENOMEM;
    } else {
        memcpy(work, Data, DataLen);
        uint8_t *out = work + (size_t)DataLen + 128;
        uint32_t total = DataLen, padded = DataLen;
        ret = QN_DataPadding(HSM_MECH_SM3_HMAC, &total, work, &padded, DataLen + 160);
        if (ret != 0) {
            QN_HMAC_ERR("QN_HsmDataPadding failed %d", -ret);
        } else {
            HSM_MECHANISM mech = SignMech(HSM_MECH_SM3_HMAC);
            uint32_t len = SM3_DIGEST_SIZE;
            ret = QN_Hmac(session, &mech, keyId, work, padded, out, &len);
            if (ret != 0 || len != SM3_DIGEST_SIZE) {
                QN_HMAC_ERR("QN_HsmCHash failed %d", EINVAL);
                ret = -EINVAL;
            } else {
                memcpy(Hmac, out, SM3_DIGEST_SIZE);
                *HmacLen = SM3_DIGEST_SIZE;
            }
        }
        OPENSSL_cleanse(work, size);
        QN_CryptoMemFree(work);
    }
    (void)QN_DestroyKey(session, keyId);
    return ret;
}

QN_ERR_T QN_CryptoSignWithQueueId(uint8_t QueueId, uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                                  uint32_t *SignLen)
{
    if (!SignArgs(PriIndex, Data, DataLen, Sign, SignLen)) {
        return -EINVAL;
    }
    HSM_SESSION *session = SignSession(QueueId);
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM2_PRI, PriIndex, &keyId);
    if (ret != 0) {
        QN_HMAC_ERR("Could not enable private key for index %u", PriIndex);
        return ret;
    }
    HSM_MECHANISM mech = SignMech(HSM_MECH_SM2_SIGN);
    ret = QN_EccSign(session, &mech, keyId, Data, DataLen, Sign, SignLen);
    if (ret != 0) {
        QN_HMAC_ERR("QN_HsmEccSign failed %d", -ret);
    }
    (void)QN_DestroyKey(session, keyId);
    return ret;
}

QN_ERR_T QN_CryptoSign(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign, uint32_t *SignLen)
{
    return QN_CryptoSignWithQueueId(0, PriIndex, Data, DataLen, Sign, SignLen);
}

QN_ERR_T QN_CryptoVerifySignWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data,
                                        uint32_t DataLen, uint8_t *Sign, uint32_t SignLen)
{
    if (!VerifyArgs(PubKey, PubKeyLen, Data, DataLen, Sign, SignLen)) {
        return -EINVAL;
    }
    void *handle = SignHandle(QueueId);
    if (handle == NULL) {
        return -ENXIO;
    }
    HSM_MECHANISM mech = SignMech(HSM_MECH_SM2_VERIFY);
    QN_ERR_T ret = QN_CEccVerify(handle, &mech, PubKey, PubKeyLen, Data, DataLen, Sign, SignLen);
    if (ret != 0) {
        QN_HMAC_ERR("QN_HsmCEccVerify failed %d", -ret);
    }
    return ret;
}

QN_ERR_T QN_CryptoVerifySign(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                             uint32_t SignLen)
{
    return QN_CryptoVerifySignWithQueueId(0, PubKey, PubKeyLen, Data, DataLen, Sign, SignLen);
}

QN_ERR_T QN_CryptoSignForDataWithQueueId(uint8_t QueueId, uint32_t PriIndex, uint8_t *Data, uint32_t DataLen,
                                         uint8_t *Sign, uint32_t *SignLen)
{
    if (!SignArgs(PriIndex, Data, DataLen, Sign, SignLen)) {
        return -EINVAL;
    }
    uint8_t digest[SM3_DIGEST_SIZE];
    uint32_t digestLen = sizeof(digest);
    QN_ERR_T ret = QN_CryptoHashForDataWithQueueId(QueueId, Data, DataLen, digest, &digestLen);
    if (ret != 0 || digestLen < SM3_DIGEST_SIZE) {
        QN_HMAC_ERR("Hash for data failed %d", EINVAL);
        return -EINVAL;
    }
    uint8_t sign[64];
    uint32_t signLen = sizeof(sign);
    ret = QN_CryptoSignWithQueueId(QueueId, PriIndex, digest, digestLen, sign, &signLen);
    if (ret != 0 || signLen != sizeof(sign)) {
        QN_HMAC_ERR("Sign for data failed %d", EINVAL);
        return -EINVAL;
    }
    memcpy(Sign, sign, sizeof(sign));
    *SignLen = sizeof(sign);
    return 0;
}

QN_ERR_T QN_CryptoSignForData(uint32_t PriIndex, uint8_t *Data, uint32_t DataLen, uint8_t *Sign, uint32_t *SignLen)
{
    return QN_CryptoSignForDataWithQueueId(0, PriIndex, Data, DataLen, Sign, SignLen);
}

QN_ERR_T QN_CryptoVerifySignForDataWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data,
                                               uint32_t DataLen, uint8_t *Sign, uint32_t SignLen)
{
    if (!VerifyArgs(PubKey, PubKeyLen, Data, DataLen, Sign, SignLen)) {
        return -EINVAL;
    }
    uint8_t digest[SM3_DIGEST_SIZE];
    uint32_t digestLen = sizeof(digest);
    QN_ERR_T ret = QN_CryptoHashForDataWithQueueId(QueueId, Data, DataLen, digest, &digestLen);
    if (ret != 0 || digestLen < SM3_DIGEST_SIZE) {
        QN_HMAC_ERR("Hash for data failed %d", EINVAL);
        return -EINVAL;
    }
    ret = QN_CryptoVerifySignWithQueueId(QueueId, PubKey, PubKeyLen, digest, digestLen, Sign, SignLen);
    if (ret != 0) {
        QN_HMAC_ERR("Verify sign for data failed %d", -ret);
    }
    return ret;
}

QN_ERR_T QN_CryptoVerifySignForData(uint8_t *PubKey, uint16_t PubKeyLen, uint8_t *Data, uint32_t DataLen, uint8_t *Sign,
                                    uint32_t SignLen)
{
    return QN_CryptoVerifySignForDataWithQueueId(0, PubKey, PubKeyLen, Data, DataLen, Sign, SignLen);
}
