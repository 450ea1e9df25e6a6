// The crypto card context: which card is present and its session with the device.
#ifndef QN_CRYPTO_CARD_H
#define QN_CRYPTO_CARD_H

#include <stdint.h>

typedef enum _QN_CRYPTO_EQUIP_TYPE {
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

#endif
