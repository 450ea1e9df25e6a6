// The crypto device interface: the one set of operations through which the engine reaches a
// device. This build binds it to the software device; each operation passes its arguments to
// the QN_Soft* operation of the same name and returns its result unchanged.
#ifndef QN_CRYPTO_DEVICE_H
#define QN_CRYPTO_DEVICE_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

// Mechanism codes (wMechType of HSM_MECHANISM); 48 and 58 are also the padding rules.
#define HSM_MECH_SM2_ENC 43
#define HSM_MECH_SM2_DEC 44
#define HSM_MECH_SM2_SIGN 45
#define HSM_MECH_SM2_VERIFY 46
#define HSM_MECH_SM3 48
#define HSM_MECH_SM3_HMAC 58
#define HSM_MECH_SM4_ECB 65
#define HSM_MECH_SM4_CBC 66

// Key types of keys in the device's key store.
#define HSM_KEY_TYPE_SM4 0x08000000U
#define HSM_KEY_TYPE_SM3 0x10000000U
#define HSM_KEY_TYPE_SM2_PRI 0x20000000U
#define HSM_KEY_TYPE_SM2_PUB 0x40000000U

#pragma pack(push, 1)
typedef struct _HSM_MECHANISM {
    uint16_t wMechType;
    uint8_t *pucParm;
    uint16_t wParmLen;
    uint32_t uiReserved;
} HSM_MECHANISM;
#pragma pack(pop)

// The device session: the handle it belongs to, its id and token (28 bytes).
#pragma pack(push, 4)
typedef struct _HSM_SESSION {
    void *hHSM;
    uint32_t uiID;
    uint8_t ucToken[16];
} HSM_SESSION;
#pragma pack(pop)

QN_ERR_T QN_OpenDevice(uint32_t CardIndex, void **HsmHandle);
// Does nothing (the software device keeps no device state).
void QN_CloseDevice(void *HsmHandle);
QN_ERR_T QN_OpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                        HSM_SESSION *Session);
void QN_CloseSession(HSM_SESSION *Session);

// Pads the tail of a message in place by rule MechType (see QN_SoftDataPadding). MaxDataLen is
// not passed on: callers that hold a capacity check it themselves (QN_CryptoDataPadding does).
QN_ERR_T QN_DataPadding(uint16_t MechType, uint32_t *TotalLen, uint8_t *Data, uint32_t *DataLen, uint32_t MaxDataLen);

#endif
