// The software crypto device: the one device behind the crypto device interface
// (qn_crypto_device.h forwards each QN_* operation to the QN_Soft* one of the same name).
#ifndef QUILTNET_CRYPTO_SOFT_WRAPPER_H
#define QUILTNET_CRYPTO_SOFT_WRAPPER_H

#include <stdint.h>

#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tessel/include/qn_types.h"

// The device handle is a placeholder (every bit set); sessions hold only their handle. The
// role and the access code are not checked.
QN_ERR_T QN_SoftOpenDevice(uint32_t CardIndex, void **HsmHandle);
void QN_SoftCloseDevice(void *HsmHandle);
QN_ERR_T QN_SoftOpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                            HSM_SESSION *Session);
void QN_SoftCloseSession(HSM_SESSION *Session);

// SM3 message padding of the tail of a message: *DataLen is the whole message length, *PadLen
// the n tail bytes held in Data (on return n plus 9 to 72 bytes, a multiple of 64). The bit
// count is that of *DataLen bytes under the hash rule (48), of 64 more bytes (the HMAC key
// block) under any other. A null Data computes the length only. Data must hold the padded length.
QN_ERR_T QN_SoftDataPadding(uint16_t MechType, uint32_t *DataLen, uint8_t *Data, uint32_t *PadLen);

#endif
