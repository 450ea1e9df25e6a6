/*
 * Generates, imports, exports, re-wraps, stores and deletes SM4, SM3 HMAC and SM2 keys in the
 * crypto device. The usual path is to check the arguments, fetch the card session, turn stored
 * indexes or wrapped bytes into device key ids, act on those ids, and destroy them on the way out.
 * An index names a lasting stored key, whereas an id is a working reference that someone must
 * release. Many public functions are thin shells around a static worker and log its outcome once,
 * whichever way the worker returned. Bad arguments give -EINVAL and a missing session -ENXIO;
 * device codes are passed on.
 */
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"

#include <errno.h>
#include <string.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"

// Compares with 0 alone, so a positive code also reads as failed.
#define QN_CRYPTO_RESULT_TEXT(Ret) ((Ret) == 0 ? "successed" : "failed")
// Format must be a string literal, since the line break is joined to it at compile time. The ##
// drops the comma when no arguments follow.
#define QN_CRYPTO_KEY_ERR(Format, ...) QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, Format "\n", ##__VA_ARGS__)
#define QN_CRYPTO_KEY_DONE(Format, ...) QN_CRYPTO_LOG(QN_LOG_LEVEL_INFO, Format "\n", ##__VA_ARGS__)

namespace {

// Logs the missing session itself, so callers just return -ENXIO. The session belongs to the card
// code and is not closed here.
HSM_SESSION *KeySession(void)
{
    HSM_SESSION *session = QN_CryptoCardGetHsmSession();
    if (session == NULL) {
        QN_CRYPTO_KEY_ERR("Could not get hsm session for device");
    }
    return session;
}

// Treats id 0 as no key. Callers start their ids at 0 and can then release all of them on one exit
// path, however far they got. The result of the destroy is dropped so that it cannot replace the
// error being returned.
void KeyRelease(HSM_SESSION *Session, uint32_t KeyId)
{
    if (KeyId != 0) {
        (void)QN_DestroyKey(Session, KeyId);
    }
}

// Builds a mechanism without a parameter: pucParm is null and wParmLen 0, which suits the ECB and
// SM2 codes passed in here.
HSM_MECHANISM KeyMech(uint16_t Type)
{
    HSM_MECHANISM mech;
    memset(&mech, 0, sizeof(mech));
    mech.wMechType = Type;
    return mech;
}

// A capacity handed in as 32 bits, as the device's 16-bit length word.
uint16_t KeyCap16(int64_t Cap)
{
    // Clamps instead of casting: a buffer of 65536 bytes would become 0 by a plain cast, but is
    // passed as 65535. The argument is 64 bits wide and signed, so a negative int32_t stays
    // negative and yields 0.
    return Cap <= 0 ? 0 : (Cap > UINT16_MAX ? UINT16_MAX : (uint16_t)Cap);
}

// KeyType picks which entry under the index goes; other types under the same index are not
// addressed.
QN_ERR_T _QN_CryptoDelUserKey(uint32_t KeyIndex, uint32_t KeyType)
{
    if (KeyIndex == 0) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    QN_ERR_T ret = QN_DelUserKey(session, KeyType, KeyIndex);
    // Logs negative codes; the result goes back to the caller whatever its sign.
    if (ret < 0) {
        QN_CRYPTO_KEY_ERR("Could not delete user key for type %u index %u", KeyType, KeyIndex);
    }
    return ret;
}

// Opens a private key wrapped with SM4 under a stored key. On success *PriKeyId is a live device
// id that the caller must release.
QN_ERR_T _QN_CryptoImportPriKey(HSM_SESSION *HsmSession, uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen,
                                uint32_t WarpSymmKeyIndex, uint32_t *PriKeyId)
{
    // The upper bound on the wrapped length is checked here, so callers such as ImportPriStore
    // check just the lower one.
    if (HsmSession == NULL || WarppedPriKey == NULL || PriKeyId == NULL || WarppedPriKeyLen == 0 ||
        WarpSymmKeyIndex == 0 || WarppedPriKeyLen > QN_CRYPTO_WRAPPED_PRI_KEY_MAX) {
        return -EINVAL;
    }
    uint32_t symmId = 0;
    // The device unwraps by id, so the stored index has to be enabled first. That id is needed for
    // the one import and is released below whether or not it worked.
    QN_ERR_T ret = QN_EnableUserKey(HsmSession, HSM_KEY_TYPE_SM4, WarpSymmKeyIndex, &symmId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable symm key for index %u", WarpSymmKeyIndex);
        return ret;
    }
    HSM_MECHANISM mech = KeyMech(HSM_MECH_SM4_ECB);
    ret = QN_ImportPriKey(HsmSession, HSM_KEY_TYPE_SM2_PRI, &mech, symmId, WarppedPriKey, WarppedPriKeyLen, PriKeyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not import pri key");
    }
    KeyRelease(HsmSession, symmId);
    return ret;
}

// Makes one SM2 pair and writes the public half as plain bytes and the private half wrapped in
// SM4. Nothing is stored: after the release at the end the caller's buffers hold the only result.
QN_ERR_T _QN_CryptoGenerateSingleAsymmKeyWithExport(HSM_SESSION *HsmSession, uint32_t WarpSymmKeyId,
                                                    uint8_t *PriKeyBuff, int32_t PriKeyBuffLen, uint16_t *PriKeyLen,
                                                    uint8_t *PubKeyBuff, int32_t PubKeyBuffLen, uint16_t *PubKeyLen)
{
    if (HsmSession == NULL || WarpSymmKeyId == 0 || PriKeyBuff == NULL || PriKeyLen == NULL || PubKeyBuff == NULL ||
        PubKeyLen == NULL) {
        return -EINVAL;
    }
    // 64 and 32 are the raw sizes of an SM2 public and private key. Too little room is told apart
    // from a bad pointer by -EOVERFLOW.
    if (PubKeyBuffLen < 64 || PriKeyBuffLen < 32) {
        return -EOVERFLOW;
    }
    uint32_t pubId = 0, priId = 0;
    QN_ERR_T ret = QN_GenKeyPair(HsmSession, HSM_KEY_TYPE_SM2_PUB, &pubId, &priId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not generate asymm key");
        return ret;
    }
    // The device wants its capacity in 16 bits. In a batch the remaining room can be larger: 1024
    // public keys take 65536 bytes, which the clamp turns into 65535.
    uint16_t pubLen = KeyCap16(PubKeyBuffLen);
    ret = QN_ExportPubKey(HsmSession, pubId, PubKeyBuff, &pubLen);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not export pub key for Id %u", pubId);
    } else {
        *PubKeyLen = pubLen;
        HSM_MECHANISM mech = KeyMech(HSM_MECH_SM4_ECB);
        uint16_t priLen = KeyCap16(PriKeyBuffLen);
        // Runs after the public key was written, so on failure here PubKeyBuff and *PubKeyLen are
        // already filled. Callers must go by the return code.
        ret = QN_ExportPriKey(HsmSession, priId, &mech, WarpSymmKeyId, PriKeyBuff, &priLen);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not export pri key for Id %u, WarpSymmKeyId %u", priId, WarpSymmKeyId);
        } else {
            *PriKeyLen = priLen;
        }
    }
    // Reached after success and after either failed export, so neither half of the pair lingers in
    // the device.
    KeyRelease(HsmSession, priId);
    KeyRelease(HsmSession, pubId);
    return ret;
}

// Makes one SM4 key and writes it encrypted to the SM2 public key WarpPubKeyId. The wrapping id
// stays the caller's; the new key's id is released here.
QN_ERR_T _QN_CryptoGenerateSingleSymmKeyWithExport(HSM_SESSION *HsmSession, uint32_t WarpPubKeyId, uint8_t *SymmKeyBuff,
                                                   int32_t SymmKeyBuffLen, uint16_t *SymmKeyLen)
{
    if (HsmSession == NULL || WarpPubKeyId == 0 || SymmKeyBuff == NULL || SymmKeyLen == NULL) {
        return -EINVAL;
    }
    if (SymmKeyBuffLen < 16) {
        return -EOVERFLOW;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_GenKey(HsmSession, HSM_KEY_TYPE_SM4, &keyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not generate asymm key");
        return ret;
    }
    HSM_MECHANISM mech = KeyMech(HSM_MECH_SM2_ENC);
    // Carries the capacity in and the written length out. A local is used so that *SymmKeyLen
    // changes on success alone.
    uint16_t len = KeyCap16(SymmKeyBuffLen);
    ret = QN_ExportKey(HsmSession, keyId, &mech, WarpPubKeyId, SymmKeyBuff, &len);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not export symm key for Id %u, WarpSymmKeyId %u", keyId, WarpPubKeyId);
    } else {
        *SymmKeyLen = len;
    }
    KeyRelease(HsmSession, keyId);
    return ret;
}

// Generate a key (pair) and store it: the shape shared by the four generate-and-store forms.
QN_ERR_T GenerateAsymmStore(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen, bool StorePub)
{
    // *PubKeyLen is the capacity of PubKey on entry; the device writes the real length back to it.
    if (KeyIndex == 0 || PubKey == NULL || PubKeyLen == NULL || *PubKeyLen < 64) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t pubId = 0, priId = 0;
    QN_ERR_T ret = QN_GenKeyPair(session, HSM_KEY_TYPE_SM2_PUB, &pubId, &priId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not generate asymm key for index %u", KeyIndex);
        return ret;
    }
    // Export comes before any store, so when the public key cannot be handed out, nothing has been
    // put under KeyIndex.
    ret = QN_ExportPubKey(session, pubId, PubKey, PubKeyLen);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not export pub key for Id %u", pubId);
    } else {
        ret = QN_StoreUserKey(session, priId, KeyIndex);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not store private key for index %u", KeyIndex);
        } else if (StorePub) {
            // Goes under the same index as the private key and is kept apart by its type. If this
            // store fails, the error is returned and the private key stored just before stays in
            // place.
            ret = QN_StoreUserKey(session, pubId, KeyIndex);
            if (ret != 0) {
                QN_CRYPTO_KEY_ERR("Could not store public key for index %u", KeyIndex);
            }
        }
    }
    // Drops the working ids; the stored keys are reached later through KeyIndex.
    KeyRelease(session, priId);
    KeyRelease(session, pubId);
    return ret;
}

// Serves SM4 and SM3 HMAC keys alike. KeyType decides what is generated, and the two texts give
// the error lines their wording; each is followed by the index.
QN_ERR_T GenerateSymmStore(uint32_t KeyIndex, uint32_t KeyType, const char *GenText, const char *StoreText)
{
    if (KeyIndex == 0) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_GenKey(session, KeyType, &keyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("%s %u", GenText, KeyIndex);
        return ret;
    }
    ret = QN_StoreUserKey(session, keyId, KeyIndex);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("%s %u", StoreText, KeyIndex);
    }
    KeyRelease(session, keyId);
    return ret;
}

} // namespace

// Addresses the private entry of the index. A public key kept under the same number has type
// SM2_PUB and is a separate entry.
QN_ERR_T QN_CryptoDelAsymmKey(uint32_t AsymmKeyIndex)
{
    QN_ERR_T ret = AsymmKeyIndex == 0 ? -EINVAL : _QN_CryptoDelUserKey(AsymmKeyIndex, HSM_KEY_TYPE_SM2_PRI);
    QN_CRYPTO_KEY_DONE("Delete private key index %u %s", AsymmKeyIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

QN_ERR_T QN_CryptoDelSymmKey(uint32_t SymmKeyIndex)
{
    QN_ERR_T ret = SymmKeyIndex == 0 ? -EINVAL : _QN_CryptoDelUserKey(SymmKeyIndex, HSM_KEY_TYPE_SM4);
    QN_CRYPTO_KEY_DONE("Delete symm key index %u %s", SymmKeyIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// Tests by trying: it enables the key and drops the id again at once. Asking for an absent key
// therefore writes an error line, and a missing session also answers FALSE.
BOOL QN_CryptoIsKeyIndexExist(uint32_t KeyType, uint32_t KeyIndex)
{
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return FALSE;
    }
    uint32_t keyId = 0;
    if (QN_EnableUserKey(session, KeyType, KeyIndex, &keyId) != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable key for index %u", KeyIndex);
        // keyId is still 0 unless the device set it before failing, so this either does nothing or
        // clears up after it.
        KeyRelease(session, keyId);
        return FALSE;
    }
    KeyRelease(session, keyId);
    return TRUE;
}

// Opens an SM4 key that was encrypted to the SM2 public key whose private half is stored at
// WarpPriIndex. The new id in *SymmKeyId belongs to the caller, while the private key's id lives
// for this call alone.
QN_ERR_T QN_CryptoImportSymmKey(HSM_SESSION *HsmSession, uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen,
                                uint32_t WarpPriIndex, uint32_t *SymmKeyId)
{
    // Checks its arguments in full, null session included, because workers such as ImportSymmStore
    // pass theirs on unchecked.
    if (HsmSession == NULL || WarppedSymmKey == NULL || SymmKeyId == NULL || WarppedSymmKeyLen == 0 ||
        WarpPriIndex == 0 || WarppedSymmKeyLen > QN_CRYPTO_WRAPPED_SYMM_KEY_MAX) {
        return -EINVAL;
    }
    uint32_t priId = 0;
    QN_ERR_T ret = QN_EnableUserKey(HsmSession, HSM_KEY_TYPE_SM2_PRI, WarpPriIndex, &priId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable pri key for index %u", WarpPriIndex);
        return ret;
    }
    HSM_MECHANISM mech = KeyMech(HSM_MECH_SM2_DEC);
    ret = QN_ImportKey(HsmSession, HSM_KEY_TYPE_SM4, &mech, priId, WarppedSymmKey, WarppedSymmKeyLen, SymmKeyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not import symm key");
    }
    KeyRelease(HsmSession, priId);
    return ret;
}

// Stores the private half alone; the public key goes to the caller, who must keep it or store it
// separately.
QN_ERR_T QN_CryptoGenerateAsymmKeyWithStore(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen)
{
    QN_ERR_T ret = GenerateAsymmStore(KeyIndex, PubKey, PubKeyLen, false);
    QN_CRYPTO_KEY_DONE("Generate asymmetric key and store for index %u %s", KeyIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

QN_ERR_T QN_CryptoGenerateAsymmKeyWithBothStore(uint32_t KeyIndex, uint8_t *PubKey, uint16_t *PubKeyLen)
{
    QN_ERR_T ret = GenerateAsymmStore(KeyIndex, PubKey, PubKeyLen, true);
    QN_CRYPTO_KEY_DONE("Generate asymmetric key and store both for index %u %s", KeyIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

QN_ERR_T QN_CryptoGenerateSymmKeyWithStore(uint32_t KeyIndex)
{
    QN_ERR_T ret = GenerateSymmStore(KeyIndex, HSM_KEY_TYPE_SM4, "Could not generate symm key for index",
                                     "Could not store private key for index");
    QN_CRYPTO_KEY_DONE("Generate symmetric key and store for index %u %s", KeyIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// Differs from the symmetric form above by the type SM3, so an SM4 key and an HMAC key can be
// looked up separately under one index.
QN_ERR_T QN_CryptoGenerateHMacKeyWithStore(uint32_t KeyIndex)
{
    QN_ERR_T ret = GenerateSymmStore(KeyIndex, HSM_KEY_TYPE_SM3, "Could not generate sm3 key for index",
                                     "Could not store sm3 key for index");
    QN_CRYPTO_KEY_DONE("Generate Hmac key and store for index %u %s", KeyIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// Fills two packed arrays, one entry for each pair. The reported lengths are those of a single
// entry, and either length pointer may be null.
static QN_ERR_T GenerateAsymmExport(uint32_t Num, uint32_t WarpSymmKeyIndex, uint8_t *PriKeyBuff, int32_t PriKeyBuffLen,
                                    uint16_t *PriKeyLen, uint8_t *PubKeyBuff, int32_t PubKeyBuffLen,
                                    uint16_t *PubKeyLen)
{
    // Multiplies in 64 bits: Num = 0x08000000 times 32 is 2^32, which 32 bits would wrap to 0 and
    // let any buffer pass. A negative buffer length fails the same comparison.
    if (Num == 0 || WarpSymmKeyIndex == 0 || PriKeyBuff == NULL || PubKeyBuff == NULL ||
        (int64_t)PriKeyBuffLen < (int64_t)Num * 32 || (int64_t)PubKeyBuffLen < (int64_t)Num * 64) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t symmId = 0;
    // Enabled once and used for the whole batch, then released after the loop.
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM4, WarpSymmKeyIndex, &symmId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable symm key for index %u", WarpSymmKeyIndex);
        return ret;
    }
    int32_t priPos = 0, pubPos = 0;
    uint16_t priLen = 0, pubLen = 0;
    for (uint32_t i = 0; i < Num; i++) {
        // Each entry starts where the last one ended. With exports of 32 and 64 bytes, the third
        // pair (i = 2) goes to offsets 64 and 128, and the room passed on shrinks by as much.
        ret = _QN_CryptoGenerateSingleAsymmKeyWithExport(session, symmId, PriKeyBuff + priPos, PriKeyBuffLen - priPos,
                                                         &priLen, PubKeyBuff + pubPos, PubKeyBuffLen - pubPos, &pubLen);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not generate asymmKey %d", -ret);
            // The first failure ends the batch. Entries written before it stay in the buffers, but
            // the lengths are not reported, so the caller should discard them all.
            break;
        }
        priPos += priLen;
        pubPos += pubLen;
    }
    // priLen and pubLen hold the values of the last round, the size of one key and not the total.
    if (ret == 0) {
        if (PriKeyLen != NULL) {
            *PriKeyLen = priLen;
        }
        if (PubKeyLen != NULL) {
            *PubKeyLen = pubLen;
        }
    }
    KeyRelease(session, symmId);
    return ret;
}

QN_ERR_T QN_CryptoGenerateAsymmKeyWithExport(uint32_t Num, uint32_t WarpSymmKeyIndex, uint8_t *PriKeyBuff,
                                             int32_t PriKeyBuffLen, uint16_t *PriKeyLen, uint8_t *PubKeyBuff,
                                             int32_t PubKeyBuffLen, uint16_t *PubKeyLen)
{
    QN_ERR_T ret = GenerateAsymmExport(Num, WarpSymmKeyIndex, PriKeyBuff, PriKeyBuffLen, PriKeyLen, PubKeyBuff,
                                       PubKeyBuffLen, PubKeyLen);
    QN_CRYPTO_KEY_DONE("Generate asymmetric key and export num %u %s", Num, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// The symmetric counterpart: Num fresh SM4 keys, each encrypted to the same SM2 public key, which
// the caller supplies as bytes and not by index.
static QN_ERR_T GenerateSymmExport(uint32_t Num, uint8_t *WarpPubKey, uint8_t *SymmKeyBuff, int32_t SymmKeyBuffLen,
                                   uint16_t *SymmKeyLen)
{
    // Counts 16 bytes, a plain SM4 key, for each entry; the room actually left goes to the device
    // with each export.
    if (Num == 0 || WarpPubKey == NULL || SymmKeyBuff == NULL || (int64_t)SymmKeyBuffLen < (int64_t)Num * 16) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t pubId = 0;
    // The length is fixed, so WarpPubKey must point to 64 readable bytes; there is no length
    // parameter to say otherwise.
    QN_ERR_T ret = QN_ImportPubKey(session, HSM_KEY_TYPE_SM2_PUB, WarpPubKey, 64, &pubId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable warp pub key");
        return ret;
    }
    int32_t pos = 0;
    uint16_t len = 0;
    for (uint32_t i = 0; i < Num; i++) {
        ret = _QN_CryptoGenerateSingleSymmKeyWithExport(session, pubId, SymmKeyBuff + pos, SymmKeyBuffLen - pos, &len);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not generate symm key %d", -ret);
            break;
        }
        // Moves on by the length the device reported and not by 16, since an SM2-encrypted key is
        // longer than the key itself.
        pos += len;
    }
    if (ret == 0 && SymmKeyLen != NULL) {
        *SymmKeyLen = len;
    }
    KeyRelease(session, pubId);
    return ret;
}

QN_ERR_T QN_CryptoGenerateSymmKeyWithExport(uint32_t Num, uint8_t *WarpPubKey, uint8_t *SymmKeyBuff,
                                            int32_t SymmKeyBuffLen, uint16_t *SymmKeyLen)
{
    QN_ERR_T ret = GenerateSymmExport(Num, WarpPubKey, SymmKeyBuff, SymmKeyBuffLen, SymmKeyLen);
    QN_CRYPTO_KEY_DONE("Generate symmetric key and export num %u %s", Num, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// Re-wraps an SM2 private key. It arrives under the stored SM4 key WarpSymmKeyIndex and leaves
// under a second SM4 key, which itself arrives encrypted for the stored private key WarpPriIndex.
// The plain keys are referred to by id here and do not pass through this function's buffers.
QN_ERR_T QN_CryptoDispatchAsymmPriKey(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen, uint32_t WarpSymmKeyIndex,
                                      uint8_t *WarppedSymmKey, uint16_t WarppedtSymmKeyLen, uint32_t WarpPriIndex,
                                      uint8_t *EncryptedPriKey, uint16_t *EncryptedPriKeyLen)
{
    // *EncryptedPriKeyLen is the output capacity on entry, at least 32 for an SM2 private key, and
    // the device updates it.
    if (WarppedPriKey == NULL || WarppedPriKeyLen < 32 || WarpSymmKeyIndex == 0 || WarppedSymmKey == NULL ||
        WarppedtSymmKeyLen < 16 || WarpPriIndex == 0 || EncryptedPriKey == NULL || EncryptedPriKeyLen == NULL ||
        *EncryptedPriKeyLen < 32) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t priId = 0, symmId = 0;
    QN_ERR_T ret = _QN_CryptoImportPriKey(session, WarppedPriKey, WarppedPriKeyLen, WarpSymmKeyIndex, &priId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not import pri key by symm key index %u", WarpSymmKeyIndex);
    } else {
        // Comes second because it is pointless without the private key; if it fails, priId is
        // released below and symmId is still 0.
        ret = QN_CryptoImportSymmKey(session, WarppedSymmKey, WarppedtSymmKeyLen, WarpPriIndex, &symmId);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not import symm key by pri key index %u", WarpPriIndex);
        } else {
            HSM_MECHANISM mech = KeyMech(HSM_MECH_SM4_ECB);
            ret = QN_ExportPriKey(session, priId, &mech, symmId, EncryptedPriKey, EncryptedPriKeyLen);
            if (ret != 0) {
                QN_CRYPTO_KEY_ERR("Could not export pri key for Id %u, WarpSymmKeyId %u", priId, symmId);
            }
        }
    }
    KeyRelease(session, priId);
    KeyRelease(session, symmId);
    return ret;
}

// Re-wraps an SM4 key for another receiver: opened with the stored private key WarpPriIndex, then
// encrypted to EncryptPubKey.
QN_ERR_T QN_CryptoDispatchSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                  uint8_t *EncryptPubKey, int32_t EncryptPubKeyLen, uint8_t *EncryptedSymmKey,
                                  int32_t *EncryptedSymmKeyLen)
{
    if (WarppedSymmKey == NULL || WarppedSymmKeyLen < 16 || WarpPriIndex == 0 || EncryptPubKey == NULL ||
        EncryptPubKeyLen < 64 || EncryptedSymmKey == NULL || EncryptedSymmKeyLen == NULL || *EncryptedSymmKeyLen < 16) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t symmId = 0, pubId = 0;
    QN_ERR_T ret = QN_CryptoImportSymmKey(session, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, &symmId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable import symm key by pri key index %u", WarpPriIndex);
    } else {
        ret = QN_ImportPubKey(session, HSM_KEY_TYPE_SM2_PUB, EncryptPubKey, KeyCap16(EncryptPubKeyLen), &pubId);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not enable warp pub key");
        } else {
            HSM_MECHANISM mech = KeyMech(HSM_MECH_SM2_ENC);
            // The caller's length is 32 bits and the device's 16, so the value goes through a
            // local both ways. Passing the int32_t itself would let the device write just half of
            // it.
            uint16_t len = KeyCap16(*EncryptedSymmKeyLen);
            ret = QN_ExportKey(session, symmId, &mech, pubId, EncryptedSymmKey, &len);
            if (ret != 0) {
                QN_CRYPTO_KEY_ERR("Could not export symm key for Id %u, warpPubKeyId %u", symmId, pubId);
            } else {
                *EncryptedSymmKeyLen = len;
            }
        }
    }
    KeyRelease(session, pubId);
    KeyRelease(session, symmId);
    return ret;
}

// Fetches the session before any argument is looked at; QN_CryptoImportSymmKey does the checks. A
// bad wrapped key thus gives -ENXIO when no session exists and -EINVAL otherwise.
static QN_ERR_T ImportSymmStore(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                uint32_t StoreIndex)
{
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_CryptoImportSymmKey(session, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, &keyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable import symm key index %u by pri key index %u", StoreIndex, WarpPriIndex);
        // Nothing to release yet: the import has already dropped its wrapping key's id and gave
        // out no new one.
        return ret;
    }
    ret = QN_StoreUserKey(session, keyId, StoreIndex);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not store symm key for index %u", StoreIndex);
    }
    // Runs whether or not the store worked, because the working id is not needed beyond this
    // point.
    KeyRelease(session, keyId);
    return ret;
}

QN_ERR_T QN_CryptoImportSymmKeyWitchStore(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                          uint32_t StoreIndex)
{
    QN_ERR_T ret = ImportSymmStore(WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, StoreIndex);
    QN_CRYPTO_KEY_DONE("Import symmetric key and store for index %u %s", StoreIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

static QN_ERR_T ImportPriStore(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen, uint32_t WarpSymmIndex,
                               uint32_t StoreIndex)
{
    // 32 is the bare size of an SM2 private key, so anything shorter cannot be a wrapped one. The
    // upper limit is left to _QN_CryptoImportPriKey.
    if (WarppedPriKey == NULL || WarppedPriKeyLen < 32 || WarpSymmIndex == 0 || StoreIndex == 0) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = _QN_CryptoImportPriKey(session, WarppedPriKey, WarppedPriKeyLen, WarpSymmIndex, &keyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not import pri key index %u by symm key index %u", StoreIndex, WarpSymmIndex);
        return ret;
    }
    // Needs no type argument: the imported key was given type SM2_PRI when it came in.
    ret = QN_StoreUserKey(session, keyId, StoreIndex);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not store pri key for index %u", StoreIndex);
    }
    KeyRelease(session, keyId);
    return ret;
}

QN_ERR_T QN_CryptoImportPriKeyWithStore(uint8_t *WarppedPriKey, uint16_t WarppedPriKeyLen, uint32_t WarpSymmIndex,
                                        uint32_t StoreIndex)
{
    QN_ERR_T ret = ImportPriStore(WarppedPriKey, WarppedPriKeyLen, WarpSymmIndex, StoreIndex);
    QN_CRYPTO_KEY_DONE("Import private key and store for index %u %s", StoreIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// Works without a wrapping key, since a public key needs no secrecy. The length is a signed 32-bit
// value here, so a negative one fails the test against 64.
static QN_ERR_T ImportPubStore(uint8_t *PubKey, int32_t PubKeyLen, uint32_t StoreIndex)
{
    if (PubKey == NULL || PubKeyLen < 64 || StoreIndex == 0) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t keyId = 0;
    QN_ERR_T ret = QN_ImportPubKey(session, HSM_KEY_TYPE_SM2_PUB, PubKey, KeyCap16(PubKeyLen), &keyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not import pub key");
        return ret;
    }
    ret = QN_StoreUserKey(session, keyId, StoreIndex);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not store pub key to index %u", StoreIndex);
    }
    KeyRelease(session, keyId);
    return ret;
}

QN_ERR_T QN_CryptoImportPubKeyWithStore(uint8_t *PubKey, int32_t PubKeyLen, uint32_t StoreIndex)
{
    QN_ERR_T ret = ImportPubStore(PubKey, PubKeyLen, StoreIndex);
    QN_CRYPTO_KEY_DONE("Import public key and store for index %u %s", StoreIndex, QN_CRYPTO_RESULT_TEXT(ret));
    return ret;
}

// Hands out a stored SM4 key encrypted to the caller's 64-byte SM2 public key. The stored key
// stays where it is; just the working ids are dropped.
QN_ERR_T QN_CryptoExportSymmKey(uint32_t SymmKeyIndex, uint8_t *WarpPubKey, uint8_t *SymmKey, uint16_t *SymmKeyLen)
{
    if (SymmKeyIndex == 0 || WarpPubKey == NULL || SymmKey == NULL || SymmKeyLen == NULL || *SymmKeyLen < 16) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t symmId = 0, pubId = 0;
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM4, SymmKeyIndex, &symmId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable symm key for index %u", SymmKeyIndex);
        // The one return that skips the releases, as no id has been obtained yet. Past this point
        // every failure has to run on to the two releases at the end.
        return ret;
    }
    ret = QN_ImportPubKey(session, HSM_KEY_TYPE_SM2_PUB, WarpPubKey, 64, &pubId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable warp pub key");
    } else {
        HSM_MECHANISM mech = KeyMech(HSM_MECH_SM2_ENC);
        // *SymmKeyLen goes to the device directly: capacity on entry, written length on return.
        ret = QN_ExportKey(session, symmId, &mech, pubId, SymmKey, SymmKeyLen);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not export symm key for Id %u, warpPuKeyId %u", symmId, pubId);
        }
    }
    KeyRelease(session, pubId);
    KeyRelease(session, symmId);
    return ret;
}

// Hands out a stored private key wrapped with a stored SM4 key, both named by index. Unlike
// QN_CryptoExportSymmKey, it takes no key bytes from the caller.
QN_ERR_T QN_CryptoExportAsymmPriKey(uint32_t PriKeyIndex, uint32_t SymmKeyIndex, uint8_t *EncryptedPriKey,
                                    uint16_t *EncryptedPriKeyLen)
{
    if (EncryptedPriKey == NULL || EncryptedPriKeyLen == NULL || *EncryptedPriKeyLen < 16) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    uint32_t priId = 0, symmId = 0;
    QN_ERR_T ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM2_PRI, PriKeyIndex, &priId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable pri key for index %u", PriKeyIndex);
        return ret;
    }
    // Failure does not return at once, because priId is already live and has to reach the release
    // below.
    ret = QN_EnableUserKey(session, HSM_KEY_TYPE_SM4, SymmKeyIndex, &symmId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable symm key for index %u", SymmKeyIndex);
    } else {
        HSM_MECHANISM mech = KeyMech(HSM_MECH_SM4_ECB);
        ret = QN_ExportPriKey(session, priId, &mech, symmId, EncryptedPriKey, EncryptedPriKeyLen);
        if (ret != 0) {
            QN_CRYPTO_KEY_ERR("Could not export pri key for Id %u, WarpSymmKeyId %u", priId, symmId);
        }
    }
    KeyRelease(session, priId);
    KeyRelease(session, symmId);
    return ret;
}

// Opens a wrapped SM4 key and leaves it live for later use by id. Unlike the other imports by
// index it neither stores nor releases the key, so the caller must pass *KeyId to
// QN_CryptoDestroyKeyById when done.
QN_ERR_T QN_CryptoEnableWarppedSymmKey(uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t WarpPriIndex,
                                       uint32_t *KeyId)
{
    // Checked before the session is fetched; the remaining arguments are checked by
    // QN_CryptoImportSymmKey.
    if (KeyId == NULL) {
        return -EINVAL;
    }
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    QN_ERR_T ret = QN_CryptoImportSymmKey(session, WarppedSymmKey, WarppedSymmKeyLen, WarpPriIndex, KeyId);
    if (ret != 0) {
        QN_CRYPTO_KEY_ERR("Could not enable symm key by pri key index %u", WarpPriIndex);
    }
    return ret;
}

// The closing half of QN_CryptoEnableWarppedSymmKey. In contrast to KeyRelease it hands id 0 to
// the device as well and returns the device's result.
QN_ERR_T QN_CryptoDestroyKeyById(uint32_t KeyId)
{
    HSM_SESSION *session = KeySession();
    if (session == NULL) {
        return -ENXIO;
    }
    QN_ERR_T ret = QN_DestroyKey(session, KeyId);
    if (ret < 0) {
        QN_CRYPTO_KEY_ERR("Failed to destroy key Id %u", KeyId);
    }
    return ret;
}
