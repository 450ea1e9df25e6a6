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
