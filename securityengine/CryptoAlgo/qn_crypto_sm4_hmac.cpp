/*
 * Enciphers or deciphers a range of a buffer with SM4-CBC in software and computes an HMAC-SM3 tag
 * over the whole buffer, in both directions over the ciphertext form. The synchronous calls check
 * their arguments and then run the unchecked _QN_CryptoSoft workers; the batch call applies the
 * same encryption checks to each packet and enciphers in groups. Both paths take the prepared HMAC
 * key from one per-thread cache. The asynchronous calls only check their arguments and then answer
 * -EOPNOTSUPP. The padding calls at the end stand apart and hand their work to QN_DataPadding.
 */
#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"

#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoAlgo/qn_sm4.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"

// One key buffer carries both keys: bytes 0 to 15 are the SM4 key and bytes 16 to 79 the HMAC key.
#define SM4_HMAC_KEY_OFFSET SM4_KEY_SIZE
#define SM4_HMAC_KEY_SIZE 64

namespace {

// The offset plus the enciphered length stays inside the buffer, without overflow.
bool RangeFits(uint32_t DataOffset, uint32_t Len, uint32_t DataInLen)
{
    // Subtracting avoids the wrap a sum would have: offset 16 and length 0xFFFFFFF0 add up to 0 in
    // 32 bits, but with DataInLen 64 the length is compared with 48 and refused. The first test
    // keeps the subtraction from going below zero.
    return DataOffset <= DataInLen && Len <= DataInLen - DataOffset;
}

// An IV length the call accepts. Decryption takes any whole number of blocks but never an
// empty IV (it would read 16 bytes that are not there).
bool IvFits(const uint8_t *Iv, uint16_t IvLen, bool ExactlyOneBlock)
{
    // A NULL IV passes whatever IvLen says and reaches the cipher call as NULL.
    if (Iv == NULL) {
        return true;
    }
    if (ExactlyOneBlock) {
        return IvLen == SM4_BLOCK_SIZE;
    }
    return IvLen != 0 && IvLen % SM4_BLOCK_SIZE == 0;
}

// Each thread's latest HMAC key, prepared: a tunnel's packets come under one key at a time, and
// the key's two pad blocks are then compressed once, not for every packet. A new key replaces
// it; the thread's end wipes it.
struct HmacKeyCache {
    uint8_t Key[SM4_HMAC_KEY_SIZE];
    // Key and Prepared hold no defined content until this is true.
    bool Set = false;
    sm3_hmac_key Prepared;
    ~HmacKeyCache()
    {
        // OPENSSL_cleanse, unlike a plain memset, is not dropped by the optimizer when the object
        // is about to die.
        OPENSSL_cleanse(Key, sizeof(Key));
        OPENSSL_cleanse(&Prepared, sizeof(Prepared));
    }
};
// One entry per thread, so no lock is needed and threads never see each other's keys.
thread_local HmacKeyCache t_Hmac;

// Returns a reference into the thread's cache. It holds the given key only until the same thread
// calls again with another key, so finish using it before that. Key must have 64 readable bytes.
const sm3_hmac_key &PreparedHmac(const uint8_t *Key)
{
    HmacKeyCache &c = t_Hmac;
    // Set is tested first because Key is uninitialised before the first use. CRYPTO_memcmp takes
    // the same time wherever the keys differ.
    if (!c.Set || CRYPTO_memcmp(c.Key, Key, SM4_HMAC_KEY_SIZE) != 0) {
        // The bytes are copied, not the pointer, so a caller reusing its key buffer for another
        // key is noticed on the next call.
        memcpy(c.Key, Key, SM4_HMAC_KEY_SIZE);
        sm3_hmac_prepare(&c.Prepared, Key, SM4_HMAC_KEY_SIZE);
        c.Set = true;
    }
    return c.Prepared;
}

} // namespace

// Encrypt-then-MAC, without any checks: the caller must already have verified pointers, lengths
// and range. DataOut must be DataIn itself or not overlap it at all, since the copies use memcpy.
QN_ERR_T _QN_CryptoSoftEncryptSm4CbcHmacSync(const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                             uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen,
                                             const uint8_t *Iv, uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen,
                                             uint8_t *HmacOut, uint32_t *HmacOutLen)
{
    (void)KeyLen;
    (void)IvLen;
    sm4_encrypt_cbc(Key, SM4_KEY_SIZE, DataOut + DataOffset, DataIn + DataOffset, PlainLen, Iv);
    // Out of place, the clear bytes around the range must be carried over before the tag is
    // computed, as it covers them too. With DataInLen 128, DataOffset 16 and PlainLen 96, the
    // first 16 bytes and the last 128 - 16 - 96 = 16 are copied.
    if (DataOut != DataIn) {
        memcpy(DataOut, DataIn, DataOffset);
        memcpy(DataOut + DataOffset + PlainLen, DataIn + DataOffset + PlainLen, DataInLen - DataOffset - PlainLen);
    }
    // Runs over DataOut, so the tag covers the clear head, the ciphertext and the clear tail.
    sm3_hmac_prepared(&PreparedHmac(Key + SM4_HMAC_KEY_OFFSET), DataOut, DataInLen, HmacOut);
    *DataOutLen = DataInLen;
    *HmacOutLen = QN_CRYPTO_HMAC_SM3_LEN;
    return 0;
}

// Computes the tag but does not compare it: 0 comes back whether or not it matches the sender's,
// and the plaintext is written either way. The caller must compare HmacOut before using DataOut.
// Arguments must already be checked, as for encryption.
QN_ERR_T _QN_CryptoSoftDecryptSm4CbcHmacSync(const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                             uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen,
                                             const uint8_t *Iv, uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen,
                                             uint8_t *HmacOut, uint32_t *HmacOutLen)
{
    (void)KeyLen;
    (void)IvLen;
    // The tag first: in place, the deciphering overwrites the bytes it covers.
    sm3_hmac_prepared(&PreparedHmac(Key + SM4_HMAC_KEY_OFFSET), DataIn, DataInLen, HmacOut);
    if (DataOut != DataIn) {
        memcpy(DataOut, DataIn, DataOffset);
        memcpy(DataOut + DataOffset + CipherLen, DataIn + DataOffset + CipherLen, DataInLen - DataOffset - CipherLen);
    }
    sm4_decrypt_cbc(Key, SM4_KEY_SIZE, DataOut + DataOffset, DataIn + DataOffset, CipherLen, Iv);
    *DataOutLen = DataInLen;
    *HmacOutLen = QN_CRYPTO_HMAC_SM3_LEN;
    return 0;
}

namespace {

// The checks of the synchronous encryption, each refusal logged.
bool Sm4HmacEncryptArgsFit(const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn, uint32_t DataInLen,
                           uint32_t DataOffset, uint32_t PlainLen, const uint8_t *Iv, uint16_t IvLen,
                           const uint8_t *DataOut, const uint32_t *DataOutLen, const uint8_t *HmacOut,
                           const uint32_t *HmacOutLen)
{
    // The order matters: each length pointer is tested for NULL before it is read. A KeyLen above
    // the minimum is accepted and the extra bytes are ignored. DataOut needs room for all of
    // DataInLen, not just the enciphered range.
    if (Key == NULL || KeyLen < QN_CRYPTO_SM4_HMAC_KEY_LEN || DataIn == NULL || DataInLen == 0 || PlainLen == 0 ||
        DataOut == NULL || DataOutLen == NULL || HmacOut == NULL || *DataOutLen < DataInLen || HmacOutLen == NULL ||
        *HmacOutLen < QN_CRYPTO_HMAC_SM3_LEN || !RangeFits(DataOffset, PlainLen, DataInLen)) {
        // A NULL length pointer may be the very reason for the refusal, so it is logged as 0
        // instead of being read.
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR,
                      "Invalid para, KeyLen %u DataInLen %u PlainLen %u DataOutLen %u HmacOutLen %u DataOffset %u\n",
                      (unsigned)KeyLen, DataInLen, PlainLen, DataOutLen != NULL ? *DataOutLen : 0,
                      HmacOutLen != NULL ? *HmacOutLen : 0, DataOffset);
        return false;
    }
    if (!IvFits(Iv, IvLen, true)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid Iv and IvLen\n");
        return false;
    }
    // No padding is added here, so the range must already be whole 16-byte blocks.
    if (PlainLen % SM4_BLOCK_SIZE != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid PlainLen %u\n", PlainLen);
        return false;
    }
    // The authenticated length must be whole 64-byte SM3 blocks: 128 passes, 100 is refused.
    if (DataInLen % SM3_BLOCK_SIZE != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid DataInLen %u\n", DataInLen);
        return false;
    }
    return true;
}

} // namespace

// QueueId has no effect, as the work runs in the calling thread. On -EINVAL neither the outputs
// nor their lengths are touched.
QN_ERR_T QN_CryptoEncryptSm4CbcHmacSync(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen, const uint8_t *Iv,
                                        uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen, uint8_t *HmacOut,
                                        uint32_t *HmacOutLen)
{
    (void)QueueId;
    if (!Sm4HmacEncryptArgsFit(Key, KeyLen, DataIn, DataInLen, DataOffset, PlainLen, Iv, IvLen, DataOut, DataOutLen,
                               HmacOut, HmacOutLen))
        return -EINVAL;
    return _QN_CryptoSoftEncryptSm4CbcHmacSync(Key, KeyLen, DataIn, DataInLen, DataOffset, PlainLen, Iv, IvLen, DataOut,
                                               DataOutLen, HmacOut, HmacOutLen);
}

// Works in place and reports per packet in Result, so one refused packet does not stop the others.
// A group is enciphered completely before its first tag is computed, so packets must not share
// data buffers. Grouping follows the order of Jobs: 35 packets under key A and then 5 under key B
// run as groups of 32, 3 and 5, while alternating keys give groups of one.
void QN_CryptoEncryptSm4CbcHmacBatch(QN_CRYPTO_SM4_HMAC_JOB *Jobs, uint32_t Count)
{
    if (Jobs == NULL)
        return;
    // Buffers of one key handed to the cipher at once.
    constexpr uint32_t kGroup = 32;
    sm4_cbc_buf bufs[kGroup];
    // Maps a group's slot back to its job, since refused packets leave gaps between the indexes.
    uint32_t idx[kGroup];
    for (uint32_t i = 0; i < Count;) {
        // The next group: consecutive packets under the first one's keys; a packet the
        // checks refuse keeps its answer and is skipped.
        uint32_t n = 0;
        const uint8_t *key = NULL;
        for (; i < Count && n < kGroup; i++) {
            QN_CRYPTO_SM4_HMAC_JOB &j = Jobs[i];
            // The job has no capacities of its own; these stand in for them and always satisfy the
            // capacity checks.
            uint32_t outLen = j.DataLen, macLen = QN_CRYPTO_HMAC_SM3_LEN;
            if (!Sm4HmacEncryptArgsFit(j.Key, QN_CRYPTO_SM4_HMAC_KEY_LEN, j.Data, j.DataLen, j.DataOffset, j.PlainLen,
                                       j.Iv, SM4_BLOCK_SIZE, j.Data, &outLen, j.HmacOut, &macLen)) {
                j.Result = -EINVAL;
                continue;
            }
            // Leaves i on this packet, so it is checked again and opens the next group. The first
            // accepted packet never breaks, as key is still NULL, so every round moves forward.
            if (key != NULL && memcmp(key, j.Key, QN_CRYPTO_SM4_HMAC_KEY_LEN) != 0)
                break;
            key = j.Key;
            bufs[n] = {j.Data + j.DataOffset, j.Data + j.DataOffset, j.PlainLen, j.Iv};
            idx[n++] = i;
        }
        // Reached only when all remaining packets were refused; i then equals Count and the outer
        // loop ends.
        if (n == 0)
            continue;
        sm4_encrypt_cbc_many(key, SM4_KEY_SIZE, bufs, n);
        // Looked up once per group. The reference stays valid through the loop because nothing in
        // it asks for another key.
        const sm3_hmac_key &hk = PreparedHmac(key + SM4_HMAC_KEY_OFFSET);
        for (uint32_t k = 0; k < n; k++) {
            QN_CRYPTO_SM4_HMAC_JOB &j = Jobs[idx[k]];
            sm3_hmac_prepared(&hk, j.Data, j.DataLen, j.HmacOut);
            j.Result = 0;
        }
    }
}

QN_ERR_T QN_CryptoDecryptSm4CbcHmacSync(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen, const uint8_t *Iv,
                                        uint16_t IvLen, uint8_t *DataOut, uint32_t *DataOutLen, uint8_t *HmacOut,
                                        uint32_t *HmacOutLen)
{
    (void)QueueId;
    // Same conditions as for encryption, with CipherLen as the range.
    if (Key == NULL || KeyLen < QN_CRYPTO_SM4_HMAC_KEY_LEN || DataIn == NULL || DataInLen == 0 || CipherLen == 0 ||
        DataOut == NULL || DataOutLen == NULL || HmacOut == NULL || *DataOutLen < DataInLen || HmacOutLen == NULL ||
        *HmacOutLen < QN_CRYPTO_HMAC_SM3_LEN || !RangeFits(DataOffset, CipherLen, DataInLen)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR,
                      "Invalid para, KeyLen %u DataInLen %u CipherLen %u DataOutLen %u HmacOutLen %u DataOffset %u\n",
                      (unsigned)KeyLen, DataInLen, CipherLen, DataOutLen != NULL ? *DataOutLen : 0,
                      HmacOutLen != NULL ? *HmacOutLen : 0, DataOffset);
        return -EINVAL;
    }
    // Unlike synchronous encryption, an IV longer than one block is accepted, such as 32 bytes; 20
    // is refused.
    if (!IvFits(Iv, IvLen, false)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid Iv and IvLen\n");
        return -EINVAL;
    }
    if (CipherLen % SM4_BLOCK_SIZE != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid CipherLen %u\n", CipherLen);
        return -EINVAL;
    }
    if (DataInLen % SM3_BLOCK_SIZE != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid DataInLen %u\n", DataInLen);
        return -EINVAL;
    }
    return _QN_CryptoSoftDecryptSm4CbcHmacSync(Key, KeyLen, DataIn, DataInLen, DataOffset, CipherLen, Iv, IvLen,
                                               DataOut, DataOutLen, HmacOut, HmacOutLen);
}

// Never returns 0: bad arguments give -EINVAL and good ones -EOPNOTSUPP. CbFunc is never called,
// so a caller must not wait for its callback.
static QN_ERR_T CryptoSm4CbcHmacAsynCheck(bool Encrypt, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                          uint32_t DataInLen, uint32_t DataOffset, uint32_t Len, const uint8_t *Iv,
                                          uint16_t IvLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                                          QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    if (Key == NULL || KeyLen < QN_CRYPTO_SM4_HMAC_KEY_LEN || DataIn == NULL || DataInLen == 0 || Len == 0 ||
        CbFunc == NULL || CbParam == NULL || CbParam->DataOut == NULL || CbParam->DataOutLen < Len ||
        CbParam->HmacOut == NULL || CbParam->HmacOutLen < QN_CRYPTO_HMAC_SM3_LEN ||
        !RangeFits(DataOffset, Len, DataInLen)) {
        // CbParam may be NULL here, so its capacities are read only when it exists.
        uint32_t outCap = CbParam != NULL ? CbParam->DataOutLen : 0;
        uint32_t hmacCap = CbParam != NULL ? CbParam->HmacOutLen : 0;
        if (Encrypt) {
            QN_CRYPTO_LOG(
                QN_LOG_LEVEL_ERROR,
                "Invalid para, KeyLen %u DataInLen %u PlainLen %u DataOutLen %u HmacOutLen %u DataOffset %u\n",
                (unsigned)KeyLen, DataInLen, Len, outCap, hmacCap, DataOffset);
        } else {
            QN_CRYPTO_LOG(
                QN_LOG_LEVEL_ERROR,
                "Invalid para, KeyLen %u DataInLen %u CipherLen %u DataOutLen %u HmacOutLen %u DataOffset %u\n",
                (unsigned)KeyLen, DataInLen, Len, outCap, hmacCap, DataOffset);
        }
        return -EINVAL;
    }
    if (!IvFits(Iv, IvLen, false)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid Iv and IvLen\n");
        return -EINVAL;
    }
    if (Len % SM4_BLOCK_SIZE != 0) {
        if (Encrypt) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid PlainLen %u\n", Len);
        } else {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid CipherLen %u\n", Len);
        }
        return -EINVAL;
    }
    return -EOPNOTSUPP;
}

QN_ERR_T QN_CryptoEncryptSm4CbcHmacAsyn(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen, const uint8_t *Iv,
                                        uint16_t IvLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                                        QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    (void)QueueId;
    return CryptoSm4CbcHmacAsynCheck(true, Key, KeyLen, DataIn, DataInLen, DataOffset, PlainLen, Iv, IvLen, CbFunc,
                                     CbParam);
}

QN_ERR_T QN_CryptoDecryptSm4CbcHmacAsyn(uint8_t QueueId, const uint8_t *Key, uint16_t KeyLen, const uint8_t *DataIn,
                                        uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen, const uint8_t *Iv,
                                        uint16_t IvLen, QN_CIPHER_CRYPTO_CB_FN CbFunc,
                                        QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    (void)QueueId;
    return CryptoSm4CbcHmacAsynCheck(false, Key, KeyLen, DataIn, DataInLen, DataOffset, CipherLen, Iv, IvLen, CbFunc,
                                     CbParam);
}

// On entry *PadLen is the number of bytes held in Data, on success the padded length. Data may be
// NULL to measure only. A zero *DataLen or *PadLen is refused.
QN_ERR_T QN_CryptoDataPadding(CRYPTO_PADDING_MECH MechType, uint32_t *DataLen, uint8_t *Data, uint32_t *PadLen,
                              uint32_t MaxDataLen)
{
    if (DataLen == NULL || PadLen == NULL || *DataLen == 0 || *PadLen == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid para, DataLen %u PadLen %u\n", DataLen != NULL ? *DataLen : 0,
                      PadLen != NULL ? *PadLen : 0);
        return -EINVAL;
    }
    // Every mechanism other than CRYPTO_PADDING_MECH_HASH gets the HMAC rule.
    uint16_t rule = MechType == CRYPTO_PADDING_MECH_HASH ? HSM_MECH_SM3 : HSM_MECH_SM3_HMAC;
    // The padding writes up to 72 bytes behind the held ones: measure before writing into a
    // buffer that may be too short.
    uint32_t padded = *PadLen;
    // The measuring pass works on copies, so a failure there leaves the caller's *DataLen and
    // *PadLen as they were.
    uint32_t total = *DataLen;
    QN_ERR_T ret = QN_DataPadding(rule, &total, NULL, &padded, MaxDataLen);
    if (ret != 0) {
        return ret;
    }
    // A result below the held length can only come from a wrapped sum. If 56 held bytes measure
    // 128 and MaxDataLen is 100, the call ends here with Data unwritten.
    if (padded < *PadLen || padded > MaxDataLen) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Padded length %u exceeds MaxDataLen %u\n", padded, MaxDataLen);
        return -EOVERFLOW;
    }
    return QN_DataPadding(rule, DataLen, Data, PadLen, MaxDataLen);
}

QN_ERR_T QN_CryptoGetDataPadLen(CRYPTO_PADDING_MECH MechType, uint32_t *DataLen, uint32_t *PadLen)
{
    // With NULL data both passes only measure, and UINT32_MAX leaves the wrap test as the only
    // length check that can refuse here.
    return QN_CryptoDataPadding(MechType, DataLen, NULL, PadLen, UINT32_MAX);
}
