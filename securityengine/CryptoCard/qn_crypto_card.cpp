#include "securityengine/CryptoCard/qn_crypto_card.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "securityengine/CryptoAlgo/qn_crypto_file.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"

#define QN_CRYPTO_CARD_SESSION_ROLE 2

static QN_CRYPTO_CARD_CTX *sg_CryptoCardCtx = NULL;
static int s_CryptCardInited = 0;

// The vendors' 16-bit device vendor identifiers. No card of these vendors is probed in this
// system; the values only keep the rows apart.
static const QN_CRYPTO_PRODUCT_MAP s_SalvikProducts[] = {
    {0x0134, QN_CRYPTO_EQUIP_TYPE_CARD_SALVIK_LOW_END},
    {0x0232, QN_CRYPTO_EQUIP_TYPE_CARD_SALVIK_MID_RANGE},
    {0x0332, QN_CRYPTO_EQUIP_TYPE_CARD_SALVIK_HIGH_END},
};
static const QN_CRYPTO_PRODUCT_MAP s_PemraProducts[] = {
    {0x7004, QN_CRYPTO_EQUIP_TYPE_CARD_PEMRA_LOW_END},
    {0x7001, QN_CRYPTO_EQUIP_TYPE_CARD_PEMRA_MID_END},
};
static const QN_CRYPTO_PRODUCT_MAP s_VtProducts[] = {
    {0x7004, QN_CRYPTO_EQUIP_TYPE_CARD_VT_LOW_END},
};
static const char *const s_SalvikDrivers[] = {"salvik_pci", "salvik_sdf"};
static const char *const s_PemraDrivers[] = {"pemra_pci", "pemra_sdf", "pemra_ukey", "pemra_mgmt"};
static const char *const s_VtDrivers[] = {"vt_pci", "vt_sdf"};

#define QN_ARRAY_LEN(a) ((uint32_t)(sizeof(a) / sizeof((a)[0])))

// No vendor carries a built-in PIN: a card that needs one gets it from its owner.
static const QN_CRYPTO_VENDOR_CARD_INFO gs_VendorInfo[QN_CRYPTO_ECARD_VENDOR_MAX] = {
    {0x5a01, s_SalvikProducts, QN_ARRAY_LEN(s_SalvikProducts), s_SalvikDrivers, QN_ARRAY_LEN(s_SalvikDrivers), NULL},
    {0x5a02, s_PemraProducts, QN_ARRAY_LEN(s_PemraProducts), s_PemraDrivers, QN_ARRAY_LEN(s_PemraDrivers), NULL},
    {0x5a03, s_VtProducts, QN_ARRAY_LEN(s_VtProducts), s_VtDrivers, QN_ARRAY_LEN(s_VtDrivers), NULL},
};

static struct {
    QN_CRYPTO_ECARD_VENDOR Vendor;
    uint16_t ProductId;
    QN_CRYPTO_EQUIP_TYPE EquipType;
} gs_CurrentCard = {QN_CRYPTO_ECARD_VENDOR_MAX, 0, QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC};

QN_ERR_T QN_CryptoCardInit(uint32_t CardIndex, uint8_t *PIN, uint16_t PINLen)
{
    const char *sessionFile = QN_SESecureManagerGetSessionFile();
    if (s_CryptCardInited) {
        return 0;
    }
    if (PIN == NULL || PINLen == 0) {
        return -EINVAL;
    }
    if (gs_CurrentCard.Vendor == QN_CRYPTO_ECARD_VENDOR_PEMRA || gs_CurrentCard.Vendor == QN_CRYPTO_ECARD_VENDOR_VT) {
        QN_SECipherAlgoTypeUnSet(QN_SE_ALGO_TYPE_CARD);
        QN_SECipherInitMethodSet(QN_SE_INIT_METHOD_SOFT);
    }
    QN_CRYPTO_CARD_CTX *ctx = (QN_CRYPTO_CARD_CTX *)QN_CryptoMemZeroAlloc(sizeof(QN_CRYPTO_CARD_CTX));
    if (ctx == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for car ctx failed %d\n", 0);
        return -ENOMEM;
    }
    QN_ERR_T ret = QN_OpenDevice(CardIndex, &ctx->HsmHandle);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QN_HsmOpenDevice failed %d\n", -ret);
        QN_CryptoMemFree(ctx);
        return ret;
    }
    if (sessionFile != NULL && !QN_CryptoIsFileEmpty(sessionFile)) {
        ctx->HsmSession.hHSM = ctx->HsmHandle;
        QN_ERR_T readRet = _QN_CryptoGetCardSessionFromFile(sessionFile, &ctx->HsmSession);
        if (readRet == 0) {
            QN_CloseSession(&ctx->HsmSession); // the one an earlier run left open
        } else {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_WARN, "_QN_CryptoGetCardSessionFromFile failed %d\n", -readRet);
        }
    }
    memset(&ctx->HsmSession, 0, sizeof(ctx->HsmSession));
    uint16_t leftTryCnt = 0;
    ret = QN_OpenSession(ctx->HsmHandle, QN_CRYPTO_CARD_SESSION_ROLE, PIN, PINLen, &leftTryCnt, &ctx->HsmSession);
    if (ret != 0) {
        QN_CloseDevice(ctx->HsmHandle);
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QN_HsmOpenSession failed %u leftTryCnt %d\n", (unsigned)-ret,
                      (int)leftTryCnt);
        QN_CryptoMemFree(ctx);
        return ret;
    }
    if (sessionFile != NULL) {
        // The card stays usable without the file: only a later restart's clean-up is lost.
        QN_ERR_T putRet = _QN_CryptoPutCardSessionIntoFile(sessionFile, ctx->HsmSession);
        if (putRet != 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_WARN, "_QN_CryptoPutCardSessionIntoFile failed %d\n", -putRet);
        }
    }
    if (QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_CARD) == 0) {
        QN_KeyManagerLockInitSlowPath();
    }
    sg_CryptoCardCtx = ctx;
    s_CryptCardInited = 1;
    return 0;
}

void QN_CryptoCardRelease(void)
{
    if (!s_CryptCardInited) {
        return;
    }
    if (QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_CARD) == 0) {
        QN_KeyManagerLockReleaseSlowPath();
    }
    if (sg_CryptoCardCtx != NULL) {
        QN_CloseSession(&sg_CryptoCardCtx->HsmSession);
        QN_CloseDevice(sg_CryptoCardCtx->HsmHandle);
        OPENSSL_cleanse(sg_CryptoCardCtx, sizeof(*sg_CryptoCardCtx));
        QN_CryptoMemFree(sg_CryptoCardCtx);
        sg_CryptoCardCtx = NULL;
    }
    const char *sessionFile = QN_SESecureManagerGetSessionFile();
    if (sessionFile != NULL) {
        unlink(sessionFile);
    }
    s_CryptCardInited = 0;
}

BOOL QN_CryptoCardInited(void)
{
    return s_CryptCardInited ? TRUE : FALSE;
}

void *QN_CryptoCardGetHsmHandle(void)
{
    return sg_CryptoCardCtx != NULL ? sg_CryptoCardCtx->HsmHandle : NULL;
}

HSM_SESSION *QN_CryptoCardGetHsmSession(void)
{
    return sg_CryptoCardCtx != NULL ? &sg_CryptoCardCtx->HsmSession : NULL;
}

void *QN_CryptoCardGetHsmHandleWithQueueId(uint8_t QueueId)
{
    (void)QueueId;
    return QN_CryptoCardGetHsmHandle();
}

HSM_SESSION *QN_CryptoCardGetHsmSessionWithQueueId(uint8_t QueueId, HSM_SESSION **PHsmSession)
{
    (void)QueueId;
    (void)PHsmSession;
    return QN_CryptoCardGetHsmSession();
}

QN_ERR_T _QN_CryptoGetCardSessionFromFile(const char *CardSessionFile, HSM_SESSION *OutCardSession)
{
    if (CardSessionFile == NULL || OutCardSession == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "NULL ptr\n");
        return -EINVAL;
    }
    uint32_t len = 0;
    uint8_t *content = QN_CryptoReadFileContent(CardSessionFile, &len);
    if (content == NULL || len != sizeof(QN_CRYPTO_CARD_SESSION_FILE_CONTENT)) {
        QN_CryptoFreeFileContent(content);
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid %s file\n", CardSessionFile);
        return -EINVAL;
    }
    QN_CRYPTO_CARD_SESSION_FILE_CONTENT rec;
    memcpy(&rec, content, sizeof(rec));
    OutCardSession->uiID = rec.UiID;
    memcpy(OutCardSession->ucToken, rec.UcToken, sizeof(OutCardSession->ucToken));
    OPENSSL_cleanse(&rec, sizeof(rec));
    OPENSSL_cleanse(content, len);
    QN_CryptoFreeFileContent(content);
    return 0;
}

QN_ERR_T _QN_CryptoPutCardSessionIntoFile(const char *CardSessionFile, HSM_SESSION CardSession)
{
    if (CardSessionFile == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "NULL ptr\n");
        return -EINVAL;
    }
    QN_CRYPTO_CARD_SESSION_FILE_CONTENT rec;
    rec.UiID = CardSession.uiID;
    memcpy(rec.UcToken, CardSession.ucToken, sizeof(rec.UcToken));
    QN_ERR_T ret = QN_WriteToFilePath(CardSessionFile, (const uint8_t *)&rec, sizeof(rec));
    OPENSSL_cleanse(&rec, sizeof(rec));
    if (ret < 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Write content to file %s failed\n", CardSessionFile);
        return ret;
    }
    return 0;
}

QN_CRYPTO_EQUIP_TYPE _QN_GetEquipTypeByProduct(QN_CRYPTO_ECARD_VENDOR Vendor, uint16_t ProductId)
{
    QN_CRYPTO_EQUIP_TYPE type = QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC;
    if (Vendor >= QN_CRYPTO_ECARD_VENDOR_MAX) {
        return type;
    }
    const QN_CRYPTO_VENDOR_CARD_INFO &row = gs_VendorInfo[Vendor];
    for (uint32_t i = 0; i < row.ProductCount; i++) {
        if (row.Products[i].ProductId == ProductId) {
            type = row.Products[i].EquipType;
        }
    }
    return type;
}

uint16_t QN_GetCardVendorID(QN_CRYPTO_ECARD_VENDOR Vendor)
{
    return Vendor < QN_CRYPTO_ECARD_VENDOR_MAX ? gs_VendorInfo[Vendor].VendorId : 0;
}

uint32_t QN_GetCardProductNumber(QN_CRYPTO_ECARD_VENDOR Vendor)
{
    return Vendor < QN_CRYPTO_ECARD_VENDOR_MAX ? gs_VendorInfo[Vendor].ProductCount : 0;
}

uint16_t QN_GetCardProductID(QN_CRYPTO_ECARD_VENDOR Vendor, int32_t Index)
{
    if (Vendor >= QN_CRYPTO_ECARD_VENDOR_MAX || Index < 0 || (uint32_t)Index >= gs_VendorInfo[Vendor].ProductCount) {
        return 0;
    }
    return gs_VendorInfo[Vendor].Products[Index].ProductId;
}

uint32_t QN_GetCardDriverNumber(QN_CRYPTO_ECARD_VENDOR Vendor)
{
    return Vendor < QN_CRYPTO_ECARD_VENDOR_MAX ? gs_VendorInfo[Vendor].DriverCount : 0;
}

const char *QN_GetCardDriverName(QN_CRYPTO_ECARD_VENDOR Vendor, int32_t Index)
{
    if (Vendor >= QN_CRYPTO_ECARD_VENDOR_MAX || Index < 0 || (uint32_t)Index >= gs_VendorInfo[Vendor].DriverCount) {
        return NULL;
    }
    return gs_VendorInfo[Vendor].DriverNames[Index];
}

void QN_SetCardProductID(QN_CRYPTO_ECARD_VENDOR Vendor, uint16_t ID)
{
    if (Vendor >= QN_CRYPTO_ECARD_VENDOR_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid vendor type: %d\n", (int)Vendor);
        return;
    }
    gs_CurrentCard.Vendor = Vendor;
    gs_CurrentCard.ProductId = ID;
    gs_CurrentCard.EquipType = _QN_GetEquipTypeByProduct(Vendor, ID);
    if (gs_CurrentCard.EquipType == QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Unknown product ID: vendor=0x%x, product=0x%x\n", (unsigned)Vendor,
                      (unsigned)ID);
    }
}

QN_CRYPTO_ECARD_VENDOR QN_GetCardVendor(void)
{
    return gs_CurrentCard.Vendor;
}

QN_CRYPTO_EQUIP_TYPE QN_GetCryptoCardEquipType(void)
{
    return gs_CurrentCard.EquipType;
}

const char *QN_GetCardPin(void)
{
    return gs_VendorInfo[QN_CRYPTO_ECARD_VENDOR_SALVIK].Pin;
}
