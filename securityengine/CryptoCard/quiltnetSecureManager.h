// The secure manager: starts the security engine for one of the modules that work with a crypto
// card (each with a card-session file of its own under /var/run), provisions the fixed keys of
// the CMN and CSDP modules, and injects a KEK wrapped under the LMK public key and the TIK
// private key wrapped under that KEK. One manager serves the process; init and exit must not
// run at the same time.
#ifndef QUILTNET_SECURE_MANAGER_H
#define QUILTNET_SECURE_MANAGER_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

typedef enum _QN_SE_MANAGER_MODULE {
    QN_SE_MANAGER_MODULE_CMN = 0,
    QN_SE_MANAGER_MODULE_CSDP = 1,
    QN_SE_MANAGER_MODULE_CPE = 2,
    QN_SE_MANAGER_MODULE_OSM = 3,
    QN_SE_MANAGER_MODULE_MAX = 4,
} QN_SE_MANAGER_MODULE;

// SM2 key pairs at fixed indexes.
typedef enum _QN_CRYPTO_CARD_ECC_KEY_INDEX {
    QN_CRYPTO_CARD_ECC_KEY_INDEX_LMK = 1,
    QN_CRYPTO_CARD_ECC_KEY_INDEX_TIK = 3,
    QN_CRYPTO_CARD_ECC_KEY_INDEX_DIK = 4,
    QN_CRYPTO_CARD_ECC_KEY_INDEX_CMK = 7,
    QN_CRYPTO_CARD_ECC_KEY_INDEX_MAX = 8,
} QN_CRYPTO_CARD_ECC_KEY_INDEX;

// SM4 keys at fixed indexes.
typedef enum _QN_CRYPTO_CARD_SYMM_KEY_INDEX {
    QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEK = 2,
    QN_CRYPTO_CARD_SYMM_KEY_INDEX_KEKS = 5,
    QN_CRYPTO_CARD_SYMM_KEY_INDEX_KBK = 10,
    QN_CRYPTO_CARD_SYMM_KEY_INDEX_KBEK = 11,
    QN_CRYPTO_CARD_SYMM_KEY_INDEX_MAX = 12,
} QN_CRYPTO_CARD_SYMM_KEY_INDEX;

extern const char *const sg_SEManagerSessionFileList[QN_SE_MANAGER_MODULE_MAX];

// 0 at once when started; -22 for an unknown module; the session file's or the adapter's code;
// -22 when the module needs a card the engine does not have (only CPE starts with the software
// device). The adapter is stopped again only when this init started it.
QN_ERR_T QN_SESecureManagerInit(int32_t Module, uint8_t CardIndex, int32_t TimeoutMs);
// Stops the adapter when the manager's own init started it.
void QN_SESecureManagerExit(void);
BOOL QN_SESecureManagerInited(void);
QN_ERR_T QN_SESecureManagerInitCMN(uint8_t CardIndex, int32_t TimeoutMs, uint8_t *LmkPubKey, uint16_t *LmkPubKeyLen,
                                   uint8_t *KekKey, uint16_t *KekKeyLen, uint8_t *DikPubKey, uint16_t *DikPubKeyLen);
QN_ERR_T QN_SESecureManagerInitCSDP(uint8_t CardIndex, int32_t TimeoutMs, uint8_t *LmkPubKey, uint16_t *LmkPubKeyLen);
// KekIndex and TikIndex must be non-zero; the keys go to the fixed indexes KEK 2 and TIK 3.
QN_ERR_T QN_CryptoInjectKeys(uint8_t *Kek, uint16_t KekLen, uint8_t *Tik, uint16_t TikLen, uint32_t KekIndex,
                             uint32_t TikIndex);

#endif
