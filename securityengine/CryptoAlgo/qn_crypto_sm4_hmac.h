// SM4-CBC with an HMAC-SM3 tag for the tunnel packets of the pre-shared-key SM4 suite (encrypt,
// then MAC). The packet buffer is a clear head of DataOffset bytes, the enciphered part, and a
// clear tail up to DataInLen (the MAC padding of QN_CryptoDataPadding); the tag covers all
// DataInLen bytes, which must be whole 64-byte blocks. The key buffer holds the SM4 key in
// bytes 0-15 and the HMAC key, used as 64 bytes, in bytes 16-79.
#ifndef QN_CRYPTO_SM4_HMAC_H
#define QN_CRYPTO_SM4_HMAC_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_CRYPTO_SM4_HMAC_KEY_LEN 80
#define QN_CRYPTO_HMAC_SM3_LEN 32

typedef struct _CRYPTO_CB_PARAM_HYBRD {
    void *UsrData;
    uint32_t DataOutLen; // capacity of DataOut
    uint8_t *DataOut;
    uint32_t HmacOutLen; // capacity of HmacOut
    uint8_t *HmacOut;
} QN_CRYPTO_CB_PARAM_HYBRD;

typedef void (*QN_CIPHER_CRYPTO_CB_FN)(QN_ERR_T Result, QN_CRYPTO_CB_PARAM_HYBRD *CbParam);

// A fixed width: a caller may pass any value, and every value other than HASH means HMAC.
typedef enum _CRYPTO_PADDING_MECH : uint32_t {
    CRYPTO_PADDING_MECH_HASH = 0,
    CRYPTO_PADDING_MECH_MACH = 1,
} CRYPTO_PADDING_MECH;

// 0, or -22 for a bad argument (logged). DataOut may be DataIn; *DataOutLen and *HmacOutLen are
// capacities on entry and DataInLen and 32 on return.
QN_ERR_T QN_CryptoEncryptSm4CbcHmacSync(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen, const uint8_t *Iv,
                                        uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen, uint8_t *HmacOut,
                                        uint32_t *HmacOutLen);
// The tag is taken over the bytes as received; comparing it is the caller's step.
QN_ERR_T QN_CryptoDecryptSm4CbcHmacSync(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen, const uint8_t *Iv,
                                        uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen, uint8_t *HmacOut,
                                        uint32_t *HmacOutLen);
// One packet of a batch: the synchronous encryption's arguments, in place (the enciphered part
// and the tag are written into Data and HmacOut), with the call's result.
typedef struct _QN_CRYPTO_SM4_HMAC_JOB {
    const uint8_t *Key; // QN_CRYPTO_SM4_HMAC_KEY_LEN bytes, as for the single call
    uint8_t *Data;
    uint32_t DataLen; // the tag covers all of it: whole 64-byte blocks
    uint32_t DataOffset;
    uint32_t PlainLen;
    const uint8_t *Iv; // one block, or null for zero bytes
    uint8_t *HmacOut;  // QN_CRYPTO_HMAC_SM3_LEN bytes
    QN_ERR_T Result;   // set by the call: 0, or -22 as the single call would answer
} QN_CRYPTO_SM4_HMAC_JOB;

// Encrypts and tags Count packets, each exactly as QN_CryptoEncryptSm4CbcHmacSync would. The
// packets' CBC chains are independent, so consecutive packets under one key are enciphered side
// by side and tagged with the HMAC key prepared once.
void QN_CryptoEncryptSm4CbcHmacBatch(QN_CRYPTO_SM4_HMAC_JOB *Jobs, uint32_t Count);

// No asynchronous device in this system: after the checks, -95; CbFunc is never called.
QN_ERR_T QN_CryptoEncryptSm4CbcHmacAsyn(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen, const uint8_t *Iv,
                                        uint16_t IvLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                                        QN_CRYPTO_CB_PARAM_HYBRD *CbParam);
QN_ERR_T QN_CryptoDecryptSm4CbcHmacAsyn(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen, const uint8_t *Iv,
                                        uint16_t IvLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                                        QN_CRYPTO_CB_PARAM_HYBRD *CbParam);

// The software cores behind the checked calls; they check nothing.
QN_ERR_T _QN_CryptoSoftEncryptSm4CbcHmacSync(const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                             uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen,
                                             const uint8_t *Iv, uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen,
                                             uint8_t *HmacOut, uint32_t *HmacOutLen);
QN_ERR_T _QN_CryptoSoftDecryptSm4CbcHmacSync(const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                             uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen,
                                             const uint8_t *Iv, uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen,
                                             uint8_t *HmacOut, uint32_t *HmacOutLen);

// SM3 padding of the held tail (*PadLen bytes of Data; *DataLen the whole message length) by
// the hash rule or the HMAC rule. 0; -22 for a null or zero length; -75 when the padded length
// would pass MaxDataLen (nothing is written then). A null Data computes the length only.
QN_ERR_T QN_CryptoDataPadding(CRYPTO_PADDING_MECH MechType, uint32_t *DataLen, uint8_t *Data, uint32_t *PadLen,
                              uint32_t MaxDataLen);
QN_ERR_T QN_CryptoGetDataPadLen(CRYPTO_PADDING_MECH MechType, uint32_t *DataLen, uint32_t *PadLen);

#endif
