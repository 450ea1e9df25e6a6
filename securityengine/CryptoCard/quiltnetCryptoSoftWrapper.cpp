#include "securityengine/CryptoCard/quiltnetCryptoSoftWrapper.h"

#include <string.h>

#include "securityengine/CryptoCard/qn_crypto_device.h"

QN_ERR_T QN_SoftOpenDevice(uint32_t CardIndex, void **HsmHandle)
{
    (void)CardIndex;
    if (HsmHandle == NULL) {
        return -22;
    }
    *HsmHandle = (void *)UINTPTR_MAX;
    return 0;
}

void QN_SoftCloseDevice(void *HsmHandle)
{
    (void)HsmHandle;
}

QN_ERR_T QN_SoftOpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                            HSM_SESSION *Session)
{
    (void)Role;
    (void)PIN;
    (void)PINLen;
    (void)LeftTryCnt;
    if (Session == NULL) {
        return -22;
    }
    Session->hHSM = HsmHandle;
    return 0;
}

void QN_SoftCloseSession(HSM_SESSION *Session)
{
    (void)Session;
}

QN_ERR_T QN_SoftDataPadding(uint16_t MechType, uint32_t *DataLen, uint8_t *Data, uint32_t *PadLen)
{
    uint32_t held = *PadLen;
    uint32_t pad = 64 - (held % 64);
    if (pad <= 8) {
        pad += 64;
    }
    *PadLen = held + pad;
    if (Data != NULL) {
        // The count is taken in 32 bits: the upper half of the length field stays zero.
        uint32_t bits = MechType == HSM_MECH_SM3 ? *DataLen * 8 : (*DataLen + 64) * 8;
        uint8_t *tail = Data + held;
        memset(tail, 0, pad);
        tail[0] = 0x80;
        tail[pad - 4] = (uint8_t)(bits >> 24);
        tail[pad - 3] = (uint8_t)(bits >> 16);
        tail[pad - 2] = (uint8_t)(bits >> 8);
        tail[pad - 1] = (uint8_t)bits;
    }
    return 0;
}
