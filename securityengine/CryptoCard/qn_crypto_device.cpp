#include "securityengine/CryptoCard/qn_crypto_device.h"

#include "securityengine/CryptoCard/quiltnetCryptoSoftWrapper.h"

QN_ERR_T QN_DataPadding(uint16_t MechType, uint32_t *TotalLen, uint8_t *Data, uint32_t *DataLen, uint32_t MaxDataLen)
{
    (void)MaxDataLen;
    return QN_SoftDataPadding(MechType, TotalLen, Data, DataLen);
}
