/*
 * Produces SM3 digests by doing the buffering and padding on the host and leaving the compression
 * to a crypto device. One-shot calls copy the data, pad it and send it in one device call, while a
 * context carries the chaining value and the unfinished block from one call to the next. Both
 * routes start from kSm3Iv and reach the device through HashBlocks, which accepts a starting value
 * and so lets a message be hashed in pieces. A context is made by Init, fed by Update, read by
 * Final and freed by Release; it has no lock, so its calls must not overlap. The public functions
 * without a queue argument use queue 0.
 */
#include "securityengine/CryptoAlgo/quiltnetCryptoHash.h"

#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"

namespace {

// Starting chaining value of a fresh message, held as bytes in the same form as the context's CV,
// so it can be copied there or handed straight to HashBlocks.
const uint8_t kSm3Iv[32] = {0x73, 0x80, 0x16, 0x6f, 0x49, 0x14, 0xb2, 0xb9, 0x17, 0x24, 0x42,
                            0xd7, 0xda, 0x8a, 0x06, 0x00, 0xa9, 0x6f, 0x30, 0xbc, 0x16, 0x31,
                            0x38, 0xaa, 0xe3, 0x8d, 0xee, 0x4d, 0xb0, 0xfb, 0x0e, 0x4e};

// a, b, xG and yG of the recommended SM2 curve.
const uint8_t kSm2CurveParams[128] = {
    0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc, 0x28, 0xe9, 0xfa, 0x9e, 0x9d, 0x9f,
    0x5e, 0x34, 0x4d, 0x5a, 0x9e, 0x4b, 0xcf, 0x65, 0x09, 0xa7, 0xf3, 0x97, 0x89, 0xf5, 0x15, 0xab, 0x8f, 0x92, 0xdd,
    0xbc, 0xbd, 0x41, 0x4d, 0x94, 0x0e, 0x93, 0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04, 0x46,
    0x6a, 0x39, 0xc9, 0x94, 0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66, 0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74,
    0xc7, 0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce, 0xe3, 0x6b, 0x69, 0x21, 0x53, 0xd0, 0xa9,
    0x87, 0x7c, 0xc6, 0x2a, 0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};

// Format must be a string literal, because the newline is joined to it at compile time.
#define QN_HASH_ERR(Format, ...) QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, Format "\n", ##__VA_ARGS__)

// One block call of the device from the chaining value Cv over whole blocks.
QN_ERR_T HashBlocks(void *HsmHandle, const uint8_t *Cv, uint8_t *Data, uint32_t Len, uint8_t *Out, uint32_t *OutLen,
                    uint32_t Reserved)
{
    // The mechanism is cleared first so that fields not set below reach the device as zero. Len
    // has to be a multiple of 64, since no padding is added here: callers either pad beforehand or
    // cut the data at a block boundary. OutLen holds the room in Out on entry, and 32 is passed
    // throughout.
    HSM_MECHANISM mech;
    memset(&mech, 0, sizeof(mech));
    mech.wMechType = HSM_MECH_SM3;
    mech.pucParm = const_cast<uint8_t *>(Cv);
    mech.wParmLen = 32;
    mech.uiReserved = Reserved;
    return QN_CHash(HsmHandle, &mech, Data, Len, Out, OutLen);
}

// Computes Z, the SM3 digest of the identity's bit length, the identity, the curve parameters and
// the public key, in that order. A signer and a verifier must feed identical bytes here or their
// message digests will differ.
QN_ERR_T _QN_CryptoHashSm2Pre(void *HsmHandle, uint8_t *PubKey, uint32_t PubKeyLen, uint8_t *IdentityId,
                              uint32_t IdentityIdLen, uint8_t *OutData, uint32_t OutDataLen)
{
    // The identity limit also keeps its bit length within the two-byte field written below: 4096
    // bytes give 32768 bits, which still fits. A longer public key is accepted, but only its first
    // 64 bytes are used.
    if (HsmHandle == NULL || PubKey == NULL || IdentityId == NULL || OutData == NULL || PubKeyLen < 64 ||
        IdentityIdLen == 0 || IdentityIdLen > QN_CRYPTO_HASH_ID_MAX || OutDataLen < 32) {
        QN_HASH_ERR("Invalid args");
        return -EINVAL;
    }
    // 194 is the fixed part: 2 bytes of bit length, 128 of curve parameters and 64 of public key.
    // A 16-byte identity gives 210 bytes, which SM3 padding brings to 256.
    uint32_t len = IdentityIdLen + 194;
    // SM3 padding adds at most 72 bytes (the 0x80 byte, up to 63 zeros and an 8-byte length), and
    // the last 32 bytes receive the digest, so one allocation serves both.
    size_t size = (size_t)len + 72 + 32;
    uint8_t *work = (uint8_t *)QN_CryptoMemZeroAlloc(size);
    if (work == NULL) {
        QN_HASH_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    // The length goes in as bits, high byte first: a 16-byte identity is 128 bits, stored as 00
    // 80.
    uint32_t bits = IdentityIdLen * 8;
    work[0] = (uint8_t)(bits >> 8);
    work[1] = (uint8_t)bits;
    memcpy(work + 2, IdentityId, IdentityIdLen);
    memcpy(work + 2 + IdentityIdLen, kSm2CurveParams, sizeof(kSm2CurveParams));
    memcpy(work + 2 + IdentityIdLen + sizeof(kSm2CurveParams), PubKey, 64);
    uint8_t *digest = work + len + 72;
    uint32_t total = len, padded = len;
    QN_ERR_T ret = QN_DataPadding(HSM_MECH_SM3, &total, work, &padded, len + 72);
    if (ret != 0) {
        QN_HASH_ERR("QN_DataPadding failed %d", -ret);
    } else {
        // OutData is written only after the device reports success and a full 32 bytes. Either
        // kind of failure is returned as -EINVAL, with the device's own code going only to the
        // log.
        uint32_t outLen = 32;
        ret = HashBlocks(HsmHandle, kSm3Iv, work, padded, digest, &outLen, 1);
        if (ret != 0 || outLen != 32) {
            QN_HASH_ERR("QN_CHash failed %d", -ret);
            ret = -EINVAL;
        } else {
            memcpy(OutData, digest, 32);
        }
    }
    QN_CryptoMemFree(work);
    return ret;
}

// On success the caller owns the new context and must give it to QN_CryptoHashRelease. On failure
// *HashCtx is left as it was.
QN_ERR_T _QN_CryptoHashInitWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint32_t PubKeyLen, uint8_t *IdentityId,
                                       uint32_t IdentityIdLen, QN_CRYPTO_HASH_CTX **HashCtx)
{
    // The key and identity pointers matter only when an identity is given; the key's length is
    // checked later, in _QN_CryptoHashSm2Pre.
    if (HashCtx == NULL || (IdentityIdLen != 0 && (PubKey == NULL || IdentityId == NULL))) {
        QN_HASH_ERR("Invalid args");
        return -EINVAL;
    }
    void *handle = QN_CryptoCardGetHsmHandleWithQueueId(QueueId);
    if (handle == NULL) {
        QN_HASH_ERR("Could not get hsm handle for device");
        return -ENXIO;
    }
    // The allocation is zeroed, so a plain context starts with BuffPos and TotalLen at 0.
    QN_CRYPTO_HASH_CTX *ctx = (QN_CRYPTO_HASH_CTX *)QN_CryptoMemZeroAlloc(sizeof(QN_CRYPTO_HASH_CTX));
    if (ctx == NULL) {
        QN_HASH_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    memcpy(ctx->CV, kSm3Iv, sizeof(kSm3Iv));
    ctx->HsmHandle = handle;
    if (IdentityIdLen != 0) {
        QN_ERR_T ret = _QN_CryptoHashSm2Pre(handle, PubKey, PubKeyLen, IdentityId, IdentityIdLen, ctx->DataBuff, 32);
        if (ret != 0) {
            QN_HASH_ERR("_QN_CryptoMidHashSm2Pre failed %d", -ret);
            QN_CryptoMemFree(ctx);
            return ret;
        }
        // Z becomes the first 32 bytes of the message. It waits in the buffer as half a block and
        // counts towards the total, because the padding's length field must cover it.
        ctx->BuffPos = 32;
        ctx->TotalLen = 32;
    }
    *HashCtx = ctx;
    return 0;
}

QN_ERR_T _QN_CryptoHashForDataWithQueueId(uint8_t QueueId, uint8_t *Data, uint32_t DataLen, uint8_t *Hash,
                                          uint32_t *HashLen)
{
    if (Data == NULL || DataLen == 0 || Hash == NULL || HashLen == NULL || *HashLen < 32) {
        return -EINVAL;
    }
    void *handle = QN_CryptoCardGetHsmHandleWithQueueId(QueueId);
    if (handle == NULL) {
        QN_HASH_ERR("Could not get hsm handle for device");
        return -ENXIO;
    }
    uint8_t *work = (uint8_t *)QN_CryptoMemZeroAlloc((size_t)DataLen + 160);
    if (work == NULL) {
        QN_HASH_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    // The digest sits behind the data and its 128 bytes of padding room, which is why the buffer
    // is DataLen + 160 bytes long.
    uint8_t *digest = work + (size_t)DataLen + 128;
    memcpy(work, Data, DataLen);
    uint32_t total = DataLen, padded = DataLen;
    QN_ERR_T ret = QN_DataPadding(HSM_MECH_SM3, &total, work, &padded, DataLen + 128);
    if (ret != 0) {
        QN_HASH_ERR("QN_HsmDataPadding failed %d", -ret);
    } else {
        // As in _QN_CryptoHashSm2Pre, a short result counts as a failure, and the caller's Hash
        // and HashLen change only on success.
        uint32_t outLen = 32;
        ret = HashBlocks(handle, kSm3Iv, work, padded, digest, &outLen, 0);
        if (ret != 0 || outLen != 32) {
            QN_HASH_ERR("QN_HsmCHash failed %d", -ret);
            ret = -EINVAL;
        } else {
            memcpy(Hash, digest, 32);
            *HashLen = 32;
        }
    }
    // The data may be a secret (a key being digested): wiped with the buffer.
    OPENSSL_cleanse(work, (size_t)DataLen + 160);
    QN_CryptoMemFree(work);
    return ret;
}

} // namespace

QN_ERR_T QN_CryptoHashInit(uint8_t *PubKey, uint32_t PubKeyLen, uint8_t *IdentityId, uint32_t IdentityIdLen,
                           QN_CRYPTO_HASH_CTX **HashCtx)
{
    return QN_CryptoHashInitWithQueueId(0, PubKey, PubKeyLen, IdentityId, IdentityIdLen, HashCtx);
}

QN_ERR_T QN_CryptoHashInitWithQueueId(uint8_t QueueId, uint8_t *PubKey, uint32_t PubKeyLen, uint8_t *IdentityId,
                                      uint32_t IdentityIdLen, QN_CRYPTO_HASH_CTX **HashCtx)
{
    return _QN_CryptoHashInitWithQueueId(QueueId, PubKey, PubKeyLen, IdentityId, IdentityIdLen, HashCtx);
}

QN_ERR_T QN_CryptoHashUpdate(QN_CRYPTO_HASH_CTX *HashCtx, uint8_t *Data, uint32_t DataLen)
{
    if (HashCtx == NULL || Data == NULL || DataLen == 0) {
        QN_HASH_ERR("Invalid parameter");
        return -EINVAL;
    }
    // Less than a full block is only stored, without a device call. The sum is taken in 64 bits so
    // that a large DataLen cannot wrap around and look small.
    if ((uint64_t)HashCtx->BuffPos + DataLen < 64) {
        memcpy(HashCtx->DataBuff + HashCtx->BuffPos, Data, DataLen);
        HashCtx->BuffPos += DataLen;
        HashCtx->TotalLen += DataLen;
        return 0;
    }
    // The stored tail and the new data are treated as one run and cut at the last block boundary.
    // After an identity, with 32 bytes stored, 100 new bytes give all = 132, rem = 4, whole = 128
    // and take = 96; the last 4 bytes of Data become the new tail. If the sum is exactly 64, rem
    // is 0 and the buffer ends up empty.
    uint64_t all = (uint64_t)HashCtx->BuffPos + DataLen;
    uint32_t rem = (uint32_t)(all % 64);
    uint64_t whole = all - rem;
    uint64_t take = whole - HashCtx->BuffPos;
    size_t size = (size_t)DataLen + 128;
    uint8_t *work = (uint8_t *)QN_CryptoMemZeroAlloc(size);
    if (work == NULL) {
        QN_HASH_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    memcpy(work, HashCtx->DataBuff, HashCtx->BuffPos);
    memcpy(work + HashCtx->BuffPos, Data, (size_t)take);
    HashCtx->BuffPos = 0;
    uint32_t outLen = 32;
    // CV is both the starting value and the destination, so the next call carries on from where
    // this one stopped.
    QN_ERR_T ret = HashBlocks(HashCtx->HsmHandle, HashCtx->CV, work, (uint32_t)whole, HashCtx->CV, &outLen, 0);
    if (ret != 0) {
        QN_HASH_ERR("QN_HsmCHash failed %d", -ret);
        QN_HASH_ERR("hashBuff %p hashLen %u", (void *)work, 0u);
    } else {
        memcpy(HashCtx->DataBuff, Data + (DataLen - rem), rem);
        HashCtx->BuffPos = rem;
        HashCtx->TotalLen += DataLen;
    }
    // The copy holds message bytes, which may be secret, so it is wiped on success and failure
    // alike.
    OPENSSL_cleanse(work, size);
    QN_CryptoMemFree(work);
    return ret;
}

QN_ERR_T QN_CryptoHashFinal(QN_CRYPTO_HASH_CTX *HashCtx, uint8_t *Hash, uint32_t *HashLen)
{
    if (HashCtx == NULL || Hash == NULL || HashLen == NULL || *HashLen < 32) {
        return -EINVAL;
    }
    uint8_t *out = (uint8_t *)QN_CryptoMemZeroAlloc(32);
    if (out == NULL) {
        QN_HASH_ERR("Alloc memory failed");
        return -ENOMEM;
    }
    // The two lengths differ on purpose: total is the whole message, needed for the length field,
    // while padded begins as the tail alone, since earlier blocks are already in CV. For a
    // 132-byte message they start at 132 and 4.
    uint32_t total = HashCtx->TotalLen, padded = HashCtx->BuffPos;
    // Padding is written behind the tail inside DataBuff, whose 128 bytes suffice because a tail
    // of up to 63 bytes pads to one or two blocks. BuffPos and TotalLen are passed as local copies
    // and stay unchanged, so a later Update simply overwrites the padding.
    QN_ERR_T ret = QN_DataPadding(HSM_MECH_SM3, &total, HashCtx->DataBuff, &padded, sizeof(HashCtx->DataBuff));
    if (ret != 0) {
        QN_HASH_ERR("QN_HsmDataPadding failed %d", -ret);
    } else {
        uint32_t outLen = 32;
        // The result goes to a separate buffer rather than to CV, which keeps the context usable
        // for more data.
        ret = HashBlocks(HashCtx->HsmHandle, HashCtx->CV, HashCtx->DataBuff, padded, out, &outLen, 0);
        if (ret != 0) {
            QN_HASH_ERR("QN_HsmCHash failed %d", -ret);
        } else {
            memcpy(Hash, out, 32);
            *HashLen = 32;
        }
    }
    QN_CryptoMemFree(out);
    return ret;
}

void QN_CryptoHashRelease(QN_CRYPTO_HASH_CTX *HashCtx)
{
    if (HashCtx == NULL) {
        return;
    }
    // The chaining value and the tail both depend on the message, so they are wiped before the
    // memory is returned. The device handle is not closed here.
    OPENSSL_cleanse(HashCtx, sizeof(*HashCtx));
    QN_CryptoMemFree(HashCtx);
}

QN_ERR_T QN_CryptoHashForData(uint8_t *Data, uint32_t DataLen, uint8_t *Hash, uint32_t *HashLen)
{
    return QN_CryptoHashForDataWithQueueId(0, Data, DataLen, Hash, HashLen);
}

QN_ERR_T QN_CryptoHashForDataWithQueueId(uint8_t QueueId, uint8_t *Data, uint32_t DataLen, uint8_t *Hash,
                                         uint32_t *HashLen)
{
    return _QN_CryptoHashForDataWithQueueId(QueueId, Data, DataLen, Hash, HashLen);
}
