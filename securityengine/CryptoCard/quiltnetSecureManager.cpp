#include "securityengine/CryptoCard/quiltnetSecureManager.h"

#include <errno.h>
#include <string.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"

#define QN_SEM_ERR(Format, ...) QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, Format "\n", ##__VA_ARGS__)
#define QN_SEM_RESULT_TEXT(Ret) ((Ret) == 0 ? "successed" : "failed")

const char *const sg_SEManagerSessionFileList[QN_SE_MANAGER_MODULE_MAX] = {
    "/var/run/CMN_card_session.dat",
    "/var/run/CSDP_card_session.dat",
    "/var/run/CPE_card_session.dat",
    "/var/run/OSM_card_session.dat",
};

static volatile bool sg_SEManagerInited = false;
// Whether the manager's init brought the adapter up: the tunnel layer may have started it
// before, and a refused or ended manager must not take it away from the running tunnels.
static bool sg_SEManagerOwnsAdapter = false;

QN_ERR_T QN_SESecureManagerInit(int32_t Module, uint8_t CardIndex, int32_t TimeoutMs)
{
    if (sg_SEManagerInited) {
        return 0;
    }
    if (Module < QN_SE_MANAGER_MODULE_CMN || Module >= QN_SE_MANAGER_MODULE_MAX) {
        QN_SEM_ERR("Invalid Module: %d", Module);
        return -EINVAL;
    }
    const char *file = sg_SEManagerSessionFileList[Module];
    QN_ERR_T ret = QN_SESecureManagerSetSessionFile(file, strlen(file) + 1);
    if (ret != 0) {
        QN_SEM_ERR("SE Cipher Set Session File failed(Module: %d)", Module);
        return ret;
    }
    bool wasUp = QN_SECipherAdapterInited() == TRUE;
    ret = QN_SECipherAdapterInit(CardIndex, TimeoutMs);
    if (ret != 0) {
        QN_SEM_ERR("SE Cipher Adapter Init failed(ret: %d)", ret);
        return ret;
    }
    if (Module == QN_SE_MANAGER_MODULE_CPE || QN_SECipherAlgoTypeSupport(1) != 0) {
        sg_SEManagerOwnsAdapter = !wasUp;
        sg_SEManagerInited = true;
        return 0;
    }
    QN_SEM_ERR("SE Cipher Adapter not support card");
    if (!wasUp) {
        QN_SECipherAdapterExit();
    }
    return -EINVAL;
}

void QN_SESecureManagerExit(void)
{
    if (!sg_SEManagerInited) {
        return;
    }
    sg_SEManagerInited = false;
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "QN_SESecureManagerExit called");
    if (sg_SEManagerOwnsAdapter) {
        QN_SECipherAdapterExit();
    }
    sg_SEManagerOwnsAdapter = false;
}

BOOL QN_SESecureManagerInited(void)
{
    return sg_SEManagerInited ? TRUE : FALSE;
}

static QN_ERR_T InitCMN(uint8_t CardIndex, int32_t TimeoutMs, uint8_t *LmkPubKey, uint16_t *LmkPubKeyLen,
                        uint8_t *KekKey, uint16_t *KekKeyLen, uint8_t *DikPubKey, uint16_t *DikPubKeyLen)
{
    if (LmkPubKey == NULL || LmkPubKeyLen == NULL || *LmkPubKeyLen < 64 || KekKey == NULL || KekKeyLen == NULL ||
        *KekKeyLen < 16 || DikPubKey == NULL || DikPubKeyLen == NULL || *DikPubKeyLen < 64) {
        return -EINVAL;
    }
    QN_ERR_T ret = QN_SESecureManagerInit(QN_SE_MANAGER_MODULE_CMN, CardIndex, TimeoutMs);
    if (ret != 0) {
        return ret;
    }
    ret = QN_CryptoGenerateAsymmKeyWithStore(QN_CRYPTO_CARD_ECC_KEY_INDEX_LMK, LmkPubKey, LmkPubKeyLen);
    if (ret != 0) {
        QN_SEM_ERR("Failed to generate asymm key index %u ret %d", (unsigned)QN_CRYPTO_CARD_ECC_KEY_INDEX_LMK, ret);
        return ret;
    }
    ret = QN_CryptoGenerateSymmKeyWithStore(QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK);
    if (ret != 0) {
        QN_SEM_ERR("Failed to generate symm key index %u ret %d", (unsigned)QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK, ret);
        return ret;
    }
    ret = QN_CryptoExportSymmKey(QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK, LmkPubKey, KekKey, KekKeyLen);
    if (ret != 0) {
        QN_SEM_ERR("Failed to export symm key index %u ret %d", (unsigned)QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK, ret);
        return ret;
    }
    ret = QN_CryptoGenerateAsymmKeyWithStore(QN_CRYPTO_CARD_ECC_KEY_INDEX_DIK, DikPubKey, DikPubKeyLen);
    if (ret != 0) {
        QN_SEM_ERR("Failed to generate asymm key index %u ret %d", (unsigned)QN_CRYPTO_CARD_ECC_KEY_INDEX_DIK, ret);
    }
    return ret;
}

QN_ERR_T QN_SESecureManagerInitCMN(uint8_t CardIndex, int32_t TimeoutMs, uint8_t *LmkPubKey, uint16_t *LmkPubKeyLen,
                                   uint8_t *KekKey, uint16_t *KekKeyLen, uint8_t *DikPubKey, uint16_t *DikPubKeyLen)
{
    QN_ERR_T ret = InitCMN(CardIndex, TimeoutMs, LmkPubKey, LmkPubKeyLen, KekKey, KekKeyLen, DikPubKey, DikPubKeyLen);
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Secure manager CMN init %s\n", QN_SEM_RESULT_TEXT(ret));
    return ret;
}

static QN_ERR_T InitCSDP(uint8_t CardIndex, int32_t TimeoutMs, uint8_t *LmkPubKey, uint16_t *LmkPubKeyLen)
{
    if (LmkPubKey == NULL || LmkPubKeyLen == NULL || *LmkPubKeyLen < 64) {
        return -EINVAL;
    }
    QN_ERR_T ret = QN_SESecureManagerInit(QN_SE_MANAGER_MODULE_CSDP, CardIndex, TimeoutMs);
    if (ret != 0) {
        return ret;
    }
    ret = QN_CryptoGenerateAsymmKeyWithStore(QN_CRYPTO_CARD_ECC_KEY_INDEX_LMK, LmkPubKey, LmkPubKeyLen);
    if (ret != 0) {
        QN_SEM_ERR("Failed to generate asymm key index %u ret %d", (unsigned)QN_CRYPTO_CARD_ECC_KEY_INDEX_LMK, ret);
    }
    return ret;
}

QN_ERR_T QN_SESecureManagerInitCSDP(uint8_t CardIndex, int32_t TimeoutMs, uint8_t *LmkPubKey, uint16_t *LmkPubKeyLen)
{
    QN_ERR_T ret = InitCSDP(CardIndex, TimeoutMs, LmkPubKey, LmkPubKeyLen);
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Secure manager CSDP init %s\n", QN_SEM_RESULT_TEXT(ret));
    return ret;
}

static QN_ERR_T InjectKeys(uint8_t *Kek, uint16_t KekLen, uint8_t *Tik, uint16_t TikLen, uint32_t KekIndex,
                           uint32_t TikIndex)
{
    if (Kek == NULL || KekLen < 16 || Tik == NULL || TikLen < 32 || KekIndex == 0 || TikIndex == 0) {
        QN_SEM_ERR("Invliad args for key injection, KekLen %d TikLen %d KekIndex %u TikIndex %u", (int)KekLen,
                   (int)TikLen, KekIndex, TikIndex);
        return -EINVAL;
    }
    QN_ERR_T ret = QN_CryptoImportSymmKeyWitchStore(Kek, KekLen, QN_CRYPTO_CARD_ECC_KEY_INDEX_LMK,
                                                    QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK);
    if (ret != 0) {
        QN_SEM_ERR("Could not import KEK %d", -ret);
        return ret;
    }
    ret = QN_CryptoImportPriKeyWithStore(Tik, TikLen, QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK,
                                         QN_CRYPTO_CARD_ECC_KEY_INDEX_TIK);
    if (ret != 0) {
        QN_SEM_ERR("Could not import TIK SK %d", -ret);
        (void)QN_CryptoDelSymmKey(QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK);
    }
    return ret;
}

QN_ERR_T QN_CryptoInjectKeys(uint8_t *Kek, uint16_t KekLen, uint8_t *Tik, uint16_t TikLen, uint32_t KekIndex,
                             uint32_t TikIndex)
{
    QN_ERR_T ret = InjectKeys(Kek, KekLen, Tik, TikLen, KekIndex, TikIndex);
    QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, "Secure manager inject KEK and DIK %s ret %d\n", QN_SEM_RESULT_TEXT(ret), ret);
    return ret;
}
