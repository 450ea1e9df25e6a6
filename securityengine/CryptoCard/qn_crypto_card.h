// The crypto card context: the engine's one open device and the session on it, shared by every
// queue and thread, and the table of card vendors the engine knows. A card session file (when
// the adapter names one) lets a restarted process close the session its predecessor left open.
#ifndef QN_CRYPTO_CARD_H
#define QN_CRYPTO_CARD_H

#include <stdint.h>

#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_CRYPTO_EQUIP_TYPE : uint32_t {
    QN_CRYPTO_EQUIP_TYPE_CARD_SALVIK_LOW_END = 0,
    QN_CRYPTO_EQUIP_TYPE_CARD_SALVIK_MID_RANGE = 1,
    QN_CRYPTO_EQUIP_TYPE_CARD_SALVIK_HIGH_END = 2,
    // 3: a further USB key that no vendor row produces
    QN_CRYPTO_EQUIP_TYPE_VT_QUANTUM_UKEY = 4,
    QN_CRYPTO_EQUIP_TYPE_CARD_PEMRA_LOW_END = 5,
    QN_CRYPTO_EQUIP_TYPE_CARD_PEMRA_MID_END = 6,
    QN_CRYPTO_EQUIP_TYPE_CARD_VT_LOW_END = 7,
    QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC = 1024, // no equipment known
} QN_CRYPTO_EQUIP_TYPE;

typedef enum _QN_CRYPTO_ECARD_VENDOR : uint32_t {
    QN_CRYPTO_ECARD_VENDOR_SALVIK = 0,
    QN_CRYPTO_ECARD_VENDOR_PEMRA = 1,
    QN_CRYPTO_ECARD_VENDOR_VT = 2,
    QN_CRYPTO_ECARD_VENDOR_MAX = 3, // no vendor
} QN_CRYPTO_ECARD_VENDOR;

typedef struct _QN_CRYPTO_CARD_CTX {
    void *HsmHandle;
    HSM_SESSION HsmSession;
} QN_CRYPTO_CARD_CTX;

// The card session file: exactly these 20 bytes, the id in host byte order.
#pragma pack(push, 1)
typedef struct _QN_CRYPTO_CARD_SESSION_FILE_CONTENT {
    uint32_t UiID;
    uint8_t UcToken[16];
} QN_CRYPTO_CARD_SESSION_FILE_CONTENT;
#pragma pack(pop)

typedef struct _QN_CRYPTO_PRODUCT_MAP {
    uint16_t ProductId;
    QN_CRYPTO_EQUIP_TYPE EquipType;
} QN_CRYPTO_PRODUCT_MAP;

typedef struct _QN_CRYPTO_VENDOR_CARD_INFO {
    uint16_t VendorId;
    const QN_CRYPTO_PRODUCT_MAP *Products;
    uint32_t ProductCount;
    const char *const *DriverNames;
    uint32_t DriverCount;
    const char *Pin; // no built-in PIN: null for every vendor
} QN_CRYPTO_VENDOR_CARD_INFO;

// 0 when the card is up (also when it was already); -22 for a missing PIN, -12, or the
// device's code. A session file that cannot be written costs only a warning.
QN_ERR_T QN_CryptoCardInit(uint32_t CardIndex, uint8_t *PIN, uint16_t PINLen);
void QN_CryptoCardRelease(void);
BOOL QN_CryptoCardInited(void);
void *QN_CryptoCardGetHsmHandle(void);
HSM_SESSION *QN_CryptoCardGetHsmSession(void);
void *QN_CryptoCardGetHsmHandleWithQueueId(uint8_t QueueId);
HSM_SESSION *QN_CryptoCardGetHsmSessionWithQueueId(uint8_t QueueId, HSM_SESSION **PHsmSession);

QN_ERR_T _QN_CryptoGetCardSessionFromFile(const char *CardSessionFile, HSM_SESSION *OutCardSession);
QN_ERR_T _QN_CryptoPutCardSessionIntoFile(const char *CardSessionFile, HSM_SESSION CardSession);

QN_CRYPTO_EQUIP_TYPE _QN_GetEquipTypeByProduct(QN_CRYPTO_ECARD_VENDOR Vendor, uint16_t ProductId);
uint16_t QN_GetCardVendorID(QN_CRYPTO_ECARD_VENDOR Vendor);
uint32_t QN_GetCardProductNumber(QN_CRYPTO_ECARD_VENDOR Vendor);
uint16_t QN_GetCardProductID(QN_CRYPTO_ECARD_VENDOR Vendor, int32_t Index);
uint32_t QN_GetCardDriverNumber(QN_CRYPTO_ECARD_VENDOR Vendor);
const char *QN_GetCardDriverName(QN_CRYPTO_ECARD_VENDOR Vendor, int32_t Index);
void QN_SetCardProductID(QN_CRYPTO_ECARD_VENDOR Vendor, uint16_t ID);
QN_CRYPTO_ECARD_VENDOR QN_GetCardVendor(void);
QN_CRYPTO_EQUIP_TYPE QN_GetCryptoCardEquipType(void);
const char *QN_GetCardPin(void);

#endif
