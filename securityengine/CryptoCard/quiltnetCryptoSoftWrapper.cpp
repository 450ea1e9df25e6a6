/*
 * Carries out the crypto device's calls in process, using software SM2, SM3 and SM4. Some calls
 * take raw key bytes from the caller; others take a key id, which generating, importing or
 * enabling a key obtains from a shared key table and QN_SoftDestroyKey gives back. Stored keys
 * live in key files by type and index, and have to be enabled into the table before an id-based
 * call can use them. Session and handle arguments carry no state that the operations read. Key
 * copies held in local variables are wiped before return, on failure paths too.
 */
#include "securityengine/CryptoCard/quiltnetCryptoSoftWrapper.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "securityengine/CryptoAlgo/qn_crypto_file.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_file.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoAlgo/qn_sm4.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_time.h"

// The handle is a marker with all bits set, so it is non-NULL but points at nothing and must never
// be dereferenced. CardIndex is not looked at, so any index opens.
QN_ERR_T QN_SoftOpenDevice(uint32_t CardIndex, void **HsmHandle)
{
    (void)CardIndex;
    if (HsmHandle == NULL) {
        return -EINVAL;
    }
    *HsmHandle = (void *)UINTPTR_MAX;
    return 0;
}

// Opening allocated nothing, so there is nothing to release, and closing twice or with NULL has no
// effect.
void QN_SoftCloseDevice(void *HsmHandle)
{
    (void)HsmHandle;
}

// The session just carries the handle it was opened with. LeftTryCnt is not written, so a caller
// must not read a retry count from it afterwards.
QN_ERR_T QN_SoftOpenSession(void *HsmHandle, uint16_t Role, uint8_t *PIN, uint16_t PINLen, uint16_t *LeftTryCnt,
                            HSM_SESSION *Session)
{
    (void)Role;
    (void)PIN;
    (void)PINLen;
    (void)LeftTryCnt;
    if (Session == NULL) {
        return -EINVAL;
    }
    Session->hHSM = HsmHandle;
    return 0;
}

// The session struct is left untouched and stays owned by the caller. Key ids obtained under it
// remain in the key table until they are destroyed.
void QN_SoftCloseSession(HSM_SESSION *Session)
{
    (void)Session;
}

// Pads the tail of a message as SM3 requires: 0x80, zeros, then the bit count in 8 big-endian
// bytes. PadLen gives the bytes already in Data and receives the padded total, while DataLen is
// the length of the whole message. Data needs room for up to 72 more bytes. With Data NULL only
// the total is computed, but PadLen is overwritten, so it must be set back to the held count
// before the call that writes.
QN_ERR_T QN_SoftDataPadding(uint16_t MechType, uint32_t *DataLen, uint8_t *Data, uint32_t *PadLen)
{
    uint32_t held = *PadLen;
    uint32_t pad = 64 - (held % 64);
    // The marker and the count need 9 bytes, so a gap of 8 or less takes one more block. With 55
    // bytes held the gap is 9 and the total 64; with 56 held the gap of 8 becomes 72 and the total
    // 128.
    if (pad <= 8) {
        pad += 64;
    }
    *PadLen = held + pad;
    if (Data != NULL) {
        // The whole 64-bit count: a message of 512 MiB or more would be counted wrong in 32.
        uint64_t bits = ((uint64_t)*DataLen + (MechType == HSM_MECH_SM3 ? 0 : 64)) * 8;
        // For a mechanism other than plain SM3 the count includes 64 more bytes, the key block
        // that HMAC hashes ahead of the message. A 3-byte message counts 24 bits under SM3 and (3
        // + 64) * 8 = 536 bits otherwise.
        uint8_t *tail = Data + held;
        memset(tail, 0, pad);
        tail[0] = 0x80;
        // Fills from the last byte backwards, lowest byte first, which gives big-endian order: 536
        // is 0x218, so the block ends in 02 18.
        for (uint32_t i = 0; i < 8; i++) {
            tail[pad - 1 - i] = (uint8_t)(bits >> (8 * i));
        }
    }
    return 0;
}

// The serial: the saved one when the file holds exactly 16 bytes, else one made from the local
// time (not saved here).
static QN_ERR_T _QN_SoftCryptoGetCardSN(uint8_t *Sn, int32_t *SnLen)
{
    // SnLen is the capacity on entry and is checked up front, because both sources of the serial
    // copy the full fixed length.
    if (Sn == NULL || SnLen == NULL || *SnLen < QN_CRYPTO_CARD_SN_LEN) {
        return -EINVAL;
    }
    uint32_t len = 0;
    uint8_t *content = NULL;
    struct stat st;
    // A missing file is the normal state before the first save, so it goes on to the generated
    // serial without logging an error.
    if (stat(QN_CRYPTO_CARD_SN_FILE, &st) == 0) {
        content = QN_CryptoReadFileContent(QN_CRYPTO_CARD_SN_FILE, &len);
        if (content != NULL && len == QN_CRYPTO_CARD_SN_LEN) {
            memcpy(Sn, content, QN_CRYPTO_CARD_SN_LEN);
            *SnLen = QN_CRYPTO_CARD_SN_LEN;
            QN_CryptoFreeFileContent(content);
            return 0;
        }
        // Reached when the file exists but could not be read or has the wrong length. This is
        // logged, not returned: the time-based serial below still serves the caller.
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Read SN form %s failed, contentLen %u\n", QN_CRYPTO_CARD_SN_FILE,
                      content != NULL ? len : 0);
        QN_CryptoFreeFileContent(content);
    }
    QN_SYSTIME_T now;
    int tret = QN_GetSystime(&now);
    if (tret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Failed to get systime %d %s\n", -tret, strerror(-tret));
        // The time call's code is negative, as the negation in the log line shows, so it can be
        // returned as it stands.
        return tret;
    }
    char text[128];
    // Minutes then milliseconds, and S for a serial the software device made.
    snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%03uS", (unsigned)now.Year, (unsigned)now.Month,
             (unsigned)now.Day, (unsigned)now.Hour, (unsigned)now.Minute, (unsigned)now.Milliseconds);
    // The fields fill the serial exactly: 4+2+2+2+2+3 digits and the letter make 16 characters.
    // The terminator is not copied, so the serial is a fixed-length byte array and not a C string.
    memcpy(Sn, text, QN_CRYPTO_CARD_SN_LEN);
    *SnLen = QN_CRYPTO_CARD_SN_LEN;
    return 0;
}

// Fills in ucSN alone; the other fields of DevInfo keep what the caller had in them. Until a
// serial has been saved to the file, calls made at different moments can return different serials,
// so one that must last has to be passed to QN_CryptoCardSNSave.
QN_ERR_T QN_SoftGetDeviceInfo(void *HsmHandle, HSM_DEVICE_INFO *DevInfo)
{
    (void)HsmHandle;
    if (DevInfo == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid DevInfo Null\n");
        return -EINVAL;
    }
    // The size of the struct's own field is passed as the capacity, so a field too small for a
    // serial gives -EINVAL and no overrun.
    int32_t snLen = sizeof(DevInfo->ucSN);
    QN_ERR_T ret = _QN_SoftCryptoGetCardSN(DevInfo->ucSN, &snLen);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Failed to get SN\n");
    }
    return ret;
}

// Writes the serial that later QN_SoftGetDeviceInfo calls read back. CardSN must hold the full
// serial length, since no length is passed in.
QN_ERR_T QN_CryptoCardSNSave(const uint8_t *CardSN)
{
    struct stat st;
    // The first save wins: when the file exists, 0 is returned without comparing its content with
    // CardSN. This keeps a device's serial from changing later.
    if (stat(QN_CRYPTO_CARD_SN_FILE, &st) == 0) {
        return 0;
    }
    QN_ERR_T ret = QN_CryptoMkdirRecursive(QN_KEY_FILE_DIR);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Failed to create path %s\n", QN_KEY_FILE_DIR);
        return ret;
    }
    ret = QN_WriteToFilePath(QN_CRYPTO_CARD_SN_FILE, CardSN, QN_CRYPTO_CARD_SN_LEN);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Failed to write SN to file %s %d %s\n", QN_CRYPTO_CARD_SN_FILE, -ret,
                      strerror(-ret));
    }
    return ret;
}

QN_ERR_T QN_SoftGenRandom(void *HsmHandle, uint32_t *RandLen, uint8_t *RandBuf)
{
    (void)HsmHandle;
    // A NULL buffer is accepted for a zero-length request, which then succeeds without drawing
    // anything. The upper bound is there because RAND_bytes takes an int, and a larger count would
    // turn negative in the cast.
    if (RandLen == NULL || (RandBuf == NULL && *RandLen != 0) || *RandLen > INT32_MAX) {
        return -EINVAL;
    }
    // Keys and nonces come from here: the whole buffer, or nothing.
    if (*RandLen != 0 && RAND_bytes(RandBuf, (int)*RandLen) != 1) {
        // The length is set to 0 along with the error, so the buffer must not be used as key
        // material after a failure.
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Read random number from /dev/urandom failed, ret %d\n", EIO);
        *RandLen = 0;
        return -EINVAL;
    }
    return 0;
}

// Steps 1 and 2 of the SM4 calls: the arguments and the block lengths.
static bool SoftSm4Mode(HSM_MECHANISM *Mech, bool *Cbc, QN_ERR_T *Ret)
{
    // ECB uses no IV, so any parameter in the mechanism is ignored. Ret is written on the failing
    // paths only; the caller starts it at 0.
    if (Mech->wMechType == HSM_MECH_SM4_ECB) {
        *Cbc = false;
        return true;
    }
    if (Mech->wMechType == HSM_MECH_SM4_CBC) {
        // CBC reads one whole block as its IV, so the length must be exactly 16 bytes; a longer
        // one is refused, not cut.
        if (Mech->pucParm == NULL || Mech->wParmLen != SM4_BLOCK_SIZE) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid iv parameter\n");
            *Ret = -EINVAL;
            return false;
        }
        *Cbc = true;
        return true;
    }
    // The code set below, -38, is -ENOSYS on Linux, the same answer other calls here give for a
    // mechanism they do not support.
    QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
    *Ret = -38;
    return false;
}

// SM4 encryption with the caller's raw key, without touching the key table. CipherDataLen is the
// buffer's capacity on entry and the output length on success; on an error it is left as it was.
QN_ERR_T QN_SoftCEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                         uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen)
{
    (void)HsmHandle;
    if (Mech == NULL || Key == NULL || KeyLen != SM4_KEY_SIZE || PlainData == NULL || PlainDataLen == 0 ||
        CipherData == NULL || CipherDataLen == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Mech/Key/KeyLen/PlainData\n");
        return -EINVAL;
    }
    // No padding is added, so the input must already be whole 16-byte blocks and the output has
    // the same length. An input of 20 bytes is refused, while 32 bytes need room for 32.
    if (PlainDataLen % SM4_BLOCK_SIZE != 0 || *CipherDataLen < PlainDataLen) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid CipherDataLen %u or PlainDataLen %u\n", *CipherDataLen,
                      PlainDataLen);
        return -EINVAL;
    }
    bool cbc = false;
    QN_ERR_T ret = 0;
    if (!SoftSm4Mode(Mech, &cbc, &ret)) {
        return ret;
    }
    if (cbc) {
        sm4_encrypt_cbc(Key, SM4_KEY_SIZE, CipherData, PlainData, PlainDataLen, Mech->pucParm);
    } else {
        sm4_encrypt_ecb(Key, SM4_KEY_SIZE, CipherData, PlainData, PlainDataLen);
    }
    *CipherDataLen = PlainDataLen;
    return 0;
}

// The reverse of QN_SoftCEncrypt, with the same length rules. Any padding the sender added is
// still in the output and is the caller's to remove. A wrong key is not noticed, because neither
// mode carries a check value.
QN_ERR_T QN_SoftCDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                         uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    (void)HsmHandle;
    if (Mech == NULL || Key == NULL || KeyLen != SM4_KEY_SIZE || CipherData == NULL || CipherDataLen == 0 ||
        PlainData == NULL || PlainDataLen == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Mech/Key/KeyLen/CipherData\n");
        return -EINVAL;
    }
    if (CipherDataLen % SM4_BLOCK_SIZE != 0 || *PlainDataLen < CipherDataLen) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid CipherDataLen %u or PlainDataLen %u\n", CipherDataLen,
                      *PlainDataLen);
        return -EINVAL;
    }
    bool cbc = false;
    QN_ERR_T ret = 0;
    if (!SoftSm4Mode(Mech, &cbc, &ret)) {
        return ret;
    }
    if (cbc) {
        sm4_decrypt_cbc(Key, SM4_KEY_SIZE, PlainData, CipherData, CipherDataLen, Mech->pucParm);
    } else {
        sm4_decrypt_ecb(Key, SM4_KEY_SIZE, PlainData, CipherData, CipherDataLen);
    }
    *PlainDataLen = CipherDataLen;
    return 0;
}

// Two modes, chosen by the mechanism's parameter: without one, DataIn is hashed as a complete
// message; with a 32-byte chaining value, the compression function is run over blocks the caller
// has prepared. Empty input is refused in both modes, so the digest of an empty message cannot be
// obtained here.
QN_ERR_T QN_SoftCHash(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *DataIn, uint32_t DataInLen, uint8_t *DataOut,
                      uint32_t *DataOutLen)
{
    (void)HsmHandle;
    // A chaining value shorter than the 32 bytes it is read as is refused, not read past.
    if (DataIn == NULL || DataInLen == 0 || DataOut == NULL || DataOutLen == NULL || *DataOutLen < SM3_DIGEST_SIZE ||
        Mech == NULL || (Mech->pucParm != NULL && Mech->wParmLen != 0 && Mech->wParmLen < SM3_DIGEST_SIZE)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter DataIn/DataOut\n");
        return -EINVAL;
    }
    // In this mode the result equals a finished digest only if the last blocks already carry SM3
    // padding, in the layout QN_SoftDataPadding builds. Otherwise it is an intermediate value that
    // can be passed in again as the next chaining value.
    if (Mech->pucParm != NULL && Mech->wParmLen != 0) {
        // Block mode: continue from the caller's chaining value over whole blocks, no padding.
        sm3_state ctx;
        for (int i = 0; i < 8; i++) {
            const uint8_t *p = Mech->pucParm + 4 * i;
            // The chaining value is stored big-endian, as a digest is, so bytes 01 02 03 04 become
            // the word 0x01020304 on any host.
            ctx.state[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        }
        ctx.count = 0;
        uint32_t W[16];
        // The block function counts blocks and not bytes: 128 bytes of input give 2.
        sm3_block(&ctx, DataIn, (int32_t)(DataInLen / SM3_BLOCK_SIZE), W);
        // W is the work area of the block function and can hold words derived from the message, so
        // it is wiped along with the state.
        OPENSSL_cleanse(W, sizeof(W));
        _sm3_final(&ctx, DataOut);
        OPENSSL_cleanse(&ctx, sizeof(ctx));
    } else {
        sm3(DataIn, DataInLen, DataOut);
    }
    *DataOutLen = SM3_DIGEST_SIZE;
    return 0;
}

// Starts a streamed HMAC: init, any number of updates, then final. The context returned through
// PhCtx belongs to the caller until QN_SoftCHmacFinal succeeds, which frees it; a context that
// never gets there stays allocated with key-derived state in it.
QN_ERR_T QN_SoftCHmacInit(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, void **PhCtx)
{
    (void)HsmHandle;
    (void)Mech;
    if (Key == NULL || KeyLen == 0 || PhCtx == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Key/KeyLen/PhCtx\n");
        return -EINVAL;
    }
    sm3_state *ctx = (sm3_state *)QN_CryptoMemZeroAlloc(sizeof(sm3_state));
    if (ctx == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc memory for hmac ctx\n");
        return -ENOMEM;
    }
    // The key is taken into the state here, so the later steps do not ask for it again. PhCtx is
    // written last, so a failed init leaves the caller's pointer unchanged.
    sm3_hmac_init(ctx, Key, KeyLen);
    *PhCtx = ctx;
    return 0;
}

// Adds the next piece of the message; pieces must come in order. An empty piece is an error here,
// so a caller with nothing to add should skip the call.
QN_ERR_T QN_SoftCHmacUpdate(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen)
{
    (void)HsmHandle;
    if (PhCtx == NULL || Data == NULL || DataLen == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter PhCtx/Data/DataLen\n");
        return -EINVAL;
    }
    sm3_hmac_update((sm3_state *)PhCtx, Data, DataLen);
    return 0;
}

// Ends the stream started by QN_SoftCHmacInit and releases its context. After success the caller's
// pointer is dangling and must not be used again. After -EINVAL the context is neither freed nor
// advanced, so the call can be repeated with corrected arguments.
QN_ERR_T QN_SoftCHmacFinal(void *HsmHandle, void *PhCtx, uint8_t *Data, uint32_t DataLen, uint8_t *HmacOut,
                           uint32_t *OutLen)
{
    (void)HsmHandle;
    if (PhCtx == NULL || OutLen == NULL || *OutLen < SM3_DIGEST_SIZE || HmacOut == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter PhCtx/OutLen/HmacOut\n");
        return -EINVAL;
    }
    sm3_state *ctx = (sm3_state *)PhCtx;
    // The last piece is optional: with Data NULL the HMAC covers what the updates supplied, and
    // DataLen is ignored.
    if (Data != NULL) {
        sm3_hmac_update(ctx, Data, DataLen);
    }
    sm3_hamc_final(ctx, HmacOut);
    *OutLen = SM3_DIGEST_SIZE;
    // The state holds the key blocks: wiped before it goes back to the allocator.
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    QN_CryptoMemFree(ctx);
    return 0;
}

// A loaded key of one of the wanted types and length; the caller wipes Item.
// Given as GetFailText: the line names the id that holds no key.
static const char kKeyByIdText[] = "Failed to get key by id";

// The common gate for calls that take a key id: it copies the entry into Item, then checks type
// and length, so a public key cannot be used where a private one is needed. Callers that accept
// one type pass it twice. MismatchCode lets each caller keep its own error code, while a lookup
// failure returns the table's code.
static QN_ERR_T SoftLoadedKey(uint32_t KeyId, uint32_t TypeA, uint32_t TypeB, uint32_t Len, QN_KEY_ITEM *Item,
                              const char *GetFailText, QN_ERR_T MismatchCode)
{
    QN_ERR_T ret = QN_KeyTableGetKey(KeyId, Item);
    if (ret != 0) {
        // This compares the pointer, not the words. A caller has to pass kKeyByIdText itself to
        // get the id into the log line; another string with the same text would be printed without
        // it. NULL means no log line.
        if (GetFailText == kKeyByIdText) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s %u\n", kKeyByIdText, KeyId);
        } else if (GetFailText != NULL) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s\n", GetFailText);
        }
        return ret;
    }
    // By this point Item already holds the key bytes. A mismatch therefore leaves key material in
    // the caller's variable, which is why callers wipe it on failure as well.
    if ((Item->KeyType != TypeA && Item->KeyType != TypeB) || Item->KeyLen != Len) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Dismatch key type or key length, %d %u\n", (int)Item->KeyType, Item->KeyLen);
        return MismatchCode;
    }
    return 0;
}

// Shared body of QN_SoftEncrypt and QN_SoftDecrypt. Arguments are checked before the key is
// fetched, so a bad call never brings key bytes onto the stack. Enc selects the direction and the
// wording of the log lines.
static QN_ERR_T SoftKeyedSm4(bool Enc, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *In, uint32_t InLen, uint8_t *Out,
                             uint32_t *OutLen)
{
    if (Mech == NULL || KeyId == 0 || In == NULL || InLen == 0 || Out == NULL || OutLen == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s\n",
                      Enc ? "Invalid NULL parameter Mech/KeyId/PlainData/CipherData"
                          : "Invalid NULL parameter Mech/KeyId/CipherData/PlainData");
        return -EINVAL;
    }
    if (InLen % SM4_BLOCK_SIZE != 0 || *OutLen < InLen) {
        if (Enc) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid CipherDataLen %u or PlainDataLen %u\n", *OutLen, InLen);
        } else {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid CipherDataLen %u or PlainDataLen %u\n", InLen, *OutLen);
        }
        return -EINVAL;
    }
    QN_KEY_ITEM item;
    // Both SM4 types may encrypt and decrypt data. The import and export calls below ask for the
    // plain SM4 type alone, so a key of the SM4_COMM type can be used here but neither exported
    // nor used to wrap another key.
    QN_ERR_T ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, QN_KEY_MANAGER_KEY_TYPE_SM4_COMM_KEY,
                                 SM4_KEY_SIZE, &item, kKeyByIdText, -ENOENT);
    if (ret != 0) {
        OPENSSL_cleanse(&item, sizeof(item));
        return ret;
    }
    if (Mech->wMechType == HSM_MECH_SM4_ECB) {
        Enc ? sm4_encrypt_ecb(item.Key, SM4_KEY_SIZE, Out, In, InLen)
            : sm4_decrypt_ecb(item.Key, SM4_KEY_SIZE, Out, In, InLen);
    } else if (Mech->wMechType == HSM_MECH_SM4_CBC) {
        // The IV is checked after the key was loaded, so this early return has to wipe the key
        // itself, as does the one for an unknown mechanism. A new exit added below the lookup
        // needs the same wipe.
        if (Mech->pucParm == NULL || Mech->wParmLen != SM4_BLOCK_SIZE) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s\n", Enc ? "Invalid iv for sm4 encrypt cbc" : "Invalid iv parameter");
            OPENSSL_cleanse(&item, sizeof(item));
            return -EINVAL;
        }
        Enc ? sm4_encrypt_cbc(item.Key, SM4_KEY_SIZE, Out, In, InLen, Mech->pucParm)
            : sm4_decrypt_cbc(item.Key, SM4_KEY_SIZE, Out, In, InLen, Mech->pucParm);
    } else {
        if (Enc) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Unsupported alg %u for sm encrypt\n", (unsigned)Mech->wMechType);
        } else {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
        }
        OPENSSL_cleanse(&item, sizeof(item));
        return -ENOSYS;
    }
    // Both cipher branches meet here. OutLen is set only after the work is done, so on an error it
    // still shows the caller's capacity.
    OPENSSL_cleanse(&item, sizeof(item));
    *OutLen = InLen;
    return 0;
}

QN_ERR_T QN_SoftEncrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *PlainData,
                        uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen)
{
    (void)HsmSession;
    return SoftKeyedSm4(true, Mech, KeyId, PlainData, PlainDataLen, CipherData, CipherDataLen);
}

QN_ERR_T QN_SoftDecrypt(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                        uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    (void)HsmSession;
    return SoftKeyedSm4(false, Mech, KeyId, CipherData, CipherDataLen, PlainData, PlainDataLen);
}

// One-shot HMAC with a key from the table. The mechanism is ignored, since SM3 is the one hash
// offered. Empty data is refused.
QN_ERR_T QN_SoftHmac(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *DataIn, uint32_t DataInLen,
                     uint8_t *Hmac, uint32_t *HmacLen)
{
    (void)HsmSession;
    (void)Mech;
    if (DataIn == NULL || DataInLen == 0 || Hmac == NULL || HmacLen == NULL || *HmacLen == 0) {
        return -EINVAL;
    }
    QN_KEY_ITEM item;
    // HMAC keys are exactly 64 bytes, one SM3 block, which is also the length QN_SoftGenKey makes
    // for the SM3 type. A table key of any other length is refused.
    QN_ERR_T ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, 64, &item,
                                 "Get key from key table failed", -EINVAL);
    if (ret == 0) {
        sm3_hmac(item.Key, item.KeyLen, DataIn, DataInLen, Hmac);
        *HmacLen = SM3_DIGEST_SIZE;
    }
    OPENSSL_cleanse(&item, sizeof(item));
    return ret;
}

// SM2 encryption to a raw 64-byte public key. The output is longer than the input by
// SM2_CIPHER_EXTRA, 96 bytes, so a 16-byte key becomes 112. The sum is taken in 64 bits because a
// length near 4 GiB would wrap in 32 and let a small buffer pass.
QN_ERR_T QN_SoftCEccEncrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *PlainData,
                            uint32_t PlainDataLen, uint8_t *CipherData, uint32_t *CipherDataLen)
{
    (void)HsmHandle;
    if (Mech == NULL || Key == NULL || KeyLen != SM2_PUB_KEY_LEN || PlainData == NULL || PlainDataLen == 0 ||
        CipherData == NULL || CipherDataLen == NULL || *CipherDataLen < (uint64_t)PlainDataLen + SM2_CIPHER_EXTRA) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Mech/Key/KeyLen/PlainData\n");
        return -EINVAL;
    }
    if (Mech->wMechType != HSM_MECH_SM2_ENC) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
        return -ENOSYS;
    }
    return QN_sm2_encrypt(Key, PlainData, PlainDataLen, CipherData, CipherDataLen);
}

// SM2 decryption with a raw 32-byte private key. The plaintext is 96 bytes shorter than the
// ciphertext, and the buffer must hold that much: 112 bytes in need 16 out. For a ciphertext of 50
// bytes the unsigned difference wraps to 4294967250, so an ordinary buffer size fails the test and
// the call is refused.
QN_ERR_T QN_SoftCEccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *CipherData,
                            uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    (void)HsmHandle;
    if (Mech == NULL || Key == NULL || KeyLen != SM2_PRI_KEY_LEN || CipherData == NULL || CipherDataLen == 0 ||
        PlainData == NULL || PlainDataLen == NULL || *PlainDataLen < (uint32_t)(CipherDataLen - SM2_CIPHER_EXTRA)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Mech/Key/KeyLen/CipherData\n");
        return -EINVAL;
    }
    if (Mech->wMechType != HSM_MECH_SM2_DEC) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
        return -ENOSYS;
    }
    return QN_sm2_decrypt(Key, CipherData, CipherDataLen, PlainData, PlainDataLen);
}

// As QN_SoftCEccDecrypt, but the private key comes from the key table and never passes through the
// caller's hands.
QN_ERR_T QN_SoftEccDecrypt(void *HsmHandle, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *CipherData,
                           uint32_t CipherDataLen, uint8_t *PlainData, uint32_t *PlainDataLen)
{
    (void)HsmHandle;
    if (Mech == NULL || KeyId == 0 || CipherData == NULL || CipherDataLen == 0 || PlainData == NULL ||
        PlainDataLen == NULL || *PlainDataLen < (uint32_t)(CipherDataLen - SM2_CIPHER_EXTRA)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Mech/Key/KeyLen/CipherData\n");
        return -EINVAL;
    }
    QN_KEY_ITEM item;
    QN_ERR_T ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY,
                                 SM2_PRI_KEY_LEN, &item, NULL, -ENOENT);
    // The mechanism is tested after the key lookup, so when both are wrong the caller sees the
    // key's error. The code -38 is -ENOSYS on Linux.
    if (ret == 0 && Mech->wMechType != HSM_MECH_SM2_DEC) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
        ret = -38;
    }
    if (ret == 0) {
        ret = QN_sm2_decrypt(item.Key, CipherData, CipherDataLen, PlainData, PlainDataLen);
    }
    OPENSSL_cleanse(&item, sizeof(item));
    return ret;
}

// Signs a digest the caller has already computed; nothing is hashed here. DataLen is checked but
// not passed on, so bytes after the 32nd do not affect the signature.
QN_ERR_T QN_SoftEccSign(HSM_SESSION *HsmSession, HSM_MECHANISM *Mech, uint32_t KeyId, uint8_t *Data, uint32_t DataLen,
                        uint8_t *Sign, uint32_t *SignLen)
{
    (void)HsmSession;
    (void)Mech;
    // The first 32 bytes are signed: a shorter digest is refused rather than read past.
    if (Data == NULL || DataLen < SM2_DIGEST_LEN || Sign == NULL || SignLen == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Data/DataLen/Sign\n");
        return -EINVAL;
    }
    QN_KEY_ITEM item;
    QN_ERR_T ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY,
                                 SM2_PRI_KEY_LEN, &item, "Get key from key table failed", -EINVAL);
    if (ret == 0) {
        ret = QN_sm2_sign(item.Key, Data, Sign, SignLen);
        if (ret != 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "SM2 Sign for data failed\n");
        }
    }
    OPENSSL_cleanse(&item, sizeof(item));
    return ret;
}

// Checks a signature against a raw public key, so the key table is not involved. As in
// QN_SoftEccSign, Data is a finished digest whose first 32 bytes count. The verify function's
// result is returned unchanged.
QN_ERR_T QN_SoftCEccVerify(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *Data,
                           uint32_t DataLen, uint8_t *Sign, uint32_t SignLen)
{
    (void)HsmHandle;
    (void)Mech;
    // A 64-byte key and a 32-byte digest are read whole: shorter ones are refused.
    if (Key == NULL || KeyLen < SM2_PUB_KEY_LEN || Data == NULL || DataLen < SM2_DIGEST_LEN || Sign == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter Key/KeyLen/Data/Sign\n");
        return -EINVAL;
    }
    QN_ERR_T ret = QN_sm2_verify(Key, Data, Sign, SignLen);
    if (ret < 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "SM2 verify for data failed\n");
    }
    return ret;
}

// Encrypts or decrypts one region of a buffer and computes an HMAC over the whole buffer, always
// over its encrypted form. Key holds the 16-byte SM4 key followed by the 64-byte HMAC key. Bytes
// outside the region are authenticated but not enciphered, as suits a packet header. DataIn and
// DataOut must be the same buffer or not overlap at all.
static QN_ERR_T SoftSm4HmacSync(bool Enc, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *DataIn,
                                uint32_t DataInLen, uint32_t DataOffset, uint32_t Len, uint8_t *DataOut,
                                uint32_t *DataOutLen, uint8_t *HmacOut, uint32_t *HmacOutLen)
{
    if (Key == NULL || KeyLen < QN_CRYPTO_SM4_HMAC_KEY_LEN) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid KeyLen %u\n", (unsigned)KeyLen);
        return -EINVAL;
    }
    // Whole blocks inside the buffer and outputs with room: nothing is read or written past them.
    if (Mech == NULL || DataIn == NULL || DataOut == NULL || DataOutLen == NULL || HmacOut == NULL ||
        HmacOutLen == NULL || *DataOutLen < DataInLen || *HmacOutLen < SM3_DIGEST_SIZE || DataOffset > DataInLen ||
        Len > DataInLen - DataOffset || Len % SM4_BLOCK_SIZE != 0) {
        // The offset is compared with DataInLen before it is subtracted from it, so the remaining
        // length cannot wrap. With 100 bytes and offset 20, Len may be at most 80, and 80 passes
        // as five whole blocks.
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid data region, DataInLen %u DataOffset %u Len %u\n", DataInLen,
                      DataOffset, Len);
        return -EINVAL;
    }
    // The mode follows from the parameter: with an IV the region is handled in CBC, without one in
    // ECB. The mechanism's type is not consulted here.
    const uint8_t *iv = (Mech->pucParm != NULL && Mech->wParmLen != 0) ? Mech->pucParm : NULL;
    // CBC reads 16 bytes of IV. A longer parameter is accepted and its first 16 bytes are used,
    // unlike the exact match the plain SM4 calls ask for.
    if (iv != NULL && Mech->wParmLen < SM4_BLOCK_SIZE) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid iv parameter\n");
        return -EINVAL;
    }
    // When decrypting, the HMAC has to be taken before the cipher runs: with DataIn and DataOut
    // the same buffer, decryption overwrites the ciphertext it covers.
    if (!Enc) {
        sm3_hmac(Key + SM4_KEY_SIZE, 64, DataIn, DataInLen, HmacOut);
    }
    // A zero-length region is valid: nothing is enciphered, but the buffer is still copied and its
    // HMAC computed.
    if (Len != 0) {
        uint8_t *out = DataOut + DataOffset;
        const uint8_t *in = DataIn + DataOffset;
        if (iv != NULL) {
            Enc ? sm4_encrypt_cbc(Key, SM4_KEY_SIZE, out, in, Len, iv)
                : sm4_decrypt_cbc(Key, SM4_KEY_SIZE, out, in, Len, iv);
        } else {
            Enc ? sm4_encrypt_ecb(Key, SM4_KEY_SIZE, out, in, Len) : sm4_decrypt_ecb(Key, SM4_KEY_SIZE, out, in, Len);
        }
    }
    // Carries over the parts around the region. With 100 bytes, offset 20 and Len 64, bytes 0 to
    // 19 and 84 to 99 are copied. In place they are already there, and memcpy must not be given
    // overlapping ranges.
    if (DataOut != DataIn) {
        memcpy(DataOut, DataIn, DataOffset);
        memcpy(DataOut + DataOffset + Len, DataIn + DataOffset + Len, DataInLen - DataOffset - Len);
    }
    // When encrypting, the HMAC comes last, because it covers the output as a whole: the
    // ciphertext and the copied parts on both sides. Moving it above the copy would hash stale
    // bytes when the buffers differ.
    if (Enc) {
        sm3_hmac(Key + SM4_KEY_SIZE, 64, DataOut, DataInLen, HmacOut);
    }
    *DataOutLen = DataInLen;
    *HmacOutLen = SM3_DIGEST_SIZE;
    return 0;
}

QN_ERR_T QN_SoftCEncryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *DataIn,
                                 uint32_t DataInLen, uint32_t DataOffset, uint32_t PlainLen, uint8_t *DataOut,
                                 uint32_t *DataOutLen, uint8_t *HmacOut, uint32_t *HmacOutLen)
{
    (void)HsmHandle;
    return SoftSm4HmacSync(true, Mech, Key, KeyLen, DataIn, DataInLen, DataOffset, PlainLen, DataOut, DataOutLen,
                           HmacOut, HmacOutLen);
}

// Returns the HMAC computed over the received data and does not compare it with anything. The
// plaintext is written either way, so the caller must compare the HMAC before using it.
QN_ERR_T QN_SoftCDecryptHmacSync(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen, uint8_t *DataIn,
                                 uint32_t DataInLen, uint32_t DataOffset, uint32_t CipherLen, uint8_t *DataOut,
                                 uint32_t *DataOutLen, uint8_t *HmacOut, uint32_t *HmacOutLen)
{
    (void)HsmHandle;
    return SoftSm4HmacSync(false, Mech, Key, KeyLen, DataIn, DataInLen, DataOffset, CipherLen, DataOut, DataOutLen,
                           HmacOut, HmacOutLen);
}

// There is no asynchronous path in software. CbFunc is not called and CbParam is not touched, so
// the caller keeps ownership of both and has to complete or retry the request itself, for example
// through QN_SoftCEncryptHmacSync.
QN_ERR_T QN_SoftCEncryptHmacAsyn(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen,
                                 uint8_t *PlainData, uint32_t DataLen, uint32_t OffSet, uint32_t PlainLen,
                                 QN_CIPHER_CRYPTO_CB_FN CbFunc, QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    (void)HsmHandle, (void)Mech, (void)Key, (void)KeyLen, (void)PlainData, (void)DataLen, (void)OffSet;
    (void)PlainLen, (void)CbFunc, (void)CbParam;
    return -ENOSYS;
}

// Answers as QN_SoftCEncryptHmacAsyn does: no callback will follow, and the synchronous call is
// the one that does the work.
QN_ERR_T QN_SoftCDecryptHmacAsnc(void *HsmHandle, HSM_MECHANISM *Mech, uint8_t *Key, uint16_t KeyLen,
                                 uint8_t *CipherData, uint32_t DataLen, uint32_t OffSet, uint32_t CipherLen,
                                 QN_CIPHER_CRYPTO_CB_FN CbFunc, QN_CRYPTO_CB_PARAM_HYBRD *CbParam)
{
    (void)HsmHandle, (void)Mech, (void)Key, (void)KeyLen, (void)CipherData, (void)DataLen, (void)OffSet;
    (void)CipherLen, (void)CbFunc, (void)CbParam;
    return -ENOSYS;
}

// Frees the key-table slots a failed key-pair generation already took.
static void SoftFreeIds(uint32_t PubId, uint32_t PriId)
{
    // Id 0 means no key was saved, so the caller can pass both ids without tracking which save
    // failed.
    if (PubId != 0) {
        QN_KeyTableFreeKey(PubId);
    }
    if (PriId != 0) {
        QN_KeyTableFreeKey(PriId);
    }
}

// Makes an SM2 pair and saves its halves as two separate table entries, each with its own id, so
// the caller has to destroy both. It is all or nothing: either both ids are returned or neither
// entry remains.
QN_ERR_T QN_SoftGenKeyPair(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *PubKeyId, uint32_t *PriKeyId)
{
    (void)HsmSession;
    (void)KeyType;
    if (PubKeyId == NULL || PriKeyId == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter PubKeyId/PriKeyId\n");
        return -EINVAL;
    }
    SM2_KEY key;
    QN_ERR_T ret = QN_sm2_key_generate(&key);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Generate sm2 key failed\n");
        OPENSSL_cleanse(&key, sizeof(key));
        return ret;
    }
    uint32_t pubId =
        QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, (const uint8_t *)&key.public_key, SM2_PUB_KEY_LEN);
    uint32_t priId = 0;
    if (pubId == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save pubKey to key table failed\n");
        ret = -ENOENT;
    } else {
        // The private half is saved only once the public half has a place, so a full table is met
        // before a second entry is attempted.
        priId = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, key.private_key, SM2_PRI_KEY_LEN);
        if (priId == 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save priKeyId to key table failed\n");
            ret = -ENOENT;
        }
    }
    OPENSSL_cleanse(&key, sizeof(key));
    // The local pair has been wiped by now, on success and on failure. If the second save failed,
    // the public key's entry is released here, as otherwise no one would know its id.
    if (ret != 0) {
        SoftFreeIds(pubId, priId);
        return ret;
    }
    *PubKeyId = pubId;
    *PriKeyId = priId;
    return 0;
}

// Makes a symmetric key from random bytes: 16 bytes for SM4, 64 for the SM3 HMAC type. The key
// itself is not returned, just an id that the caller must destroy.
QN_ERR_T QN_SoftGenKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t *KeyId)
{
    (void)HsmSession;
    if (KeyId == NULL) {
        return -EINVAL;
    }
    QN_KEY_MANAGER_KEY_TYPE type;
    uint32_t len;
    if (KeyType == HSM_KEY_TYPE_SM4) {
        type = QN_KEY_MANAGER_KEY_TYPE_SM4_KEY;
        len = SM4_KEY_SIZE;
    } else if (KeyType == HSM_KEY_TYPE_SM3) {
        type = QN_KEY_MANAGER_KEY_TYPE_SM3_KEY;
        len = 64;
    } else {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid KeyType %u\n", KeyType);
        return -ENOSYS;
    }
    uint8_t key[64];
    // The length goes in by pointer and is cleared when the generator fails, so it may be used for
    // the save only on the success branch.
    QN_ERR_T ret = QN_SoftGenRandom(NULL, &len, key);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Generate random for sm4 key failed\n");
    } else {
        uint32_t id = QN_KeyTableSaveKey(type, key, len);
        if (id == 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save sm4 key to key table failed\n");
            ret = -ENOENT;
        } else {
            *KeyId = id;
        }
    }
    OPENSSL_cleanse(key, sizeof(key));
    return ret;
}

// Gives the table entry back; a key stored under an index in a key file is not removed by this.
// The table's free reports nothing, so the result is 0 for any id.
QN_ERR_T QN_SoftDestroyKey(HSM_SESSION *HsmSession, uint32_t KeyId)
{
    (void)HsmSession;
    QN_KeyTableFreeKey(KeyId);
    return 0;
}

// Puts a plain public key into the table as an SM2 public key, whatever KeyType says. Public keys
// need no wrapping, so there is no mechanism or wrapping id.
QN_ERR_T QN_SoftImportPubKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint8_t *PubKey, uint16_t PubKeyLen,
                             uint32_t *KeyId)
{
    (void)HsmSession;
    (void)KeyType;
    if (KeyId == NULL) {
        return -EINVAL;
    }
    uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, PubKey, PubKeyLen);
    if (id == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save key to key table failed\n");
        return -EINVAL;
    }
    *KeyId = id;
    return 0;
}

// Reads a public key back out in plain form. The type check refuses the id of a private or
// symmetric key, so this call cannot be used to read one unwrapped.
QN_ERR_T QN_SoftExportPubKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint8_t *PubKey, uint16_t *PubKeyLen)
{
    (void)HsmSession;
    // The whole 64-byte key is written: a smaller buffer is refused before anything is read.
    if (PubKey == NULL || PubKeyLen == NULL || *PubKeyLen < SM2_PUB_KEY_LEN) {
        return -EINVAL;
    }
    QN_KEY_ITEM item;
    QN_ERR_T ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY,
                                 SM2_PUB_KEY_LEN, &item, "Get key from key table failed", -EINVAL);
    if (ret == 0) {
        memcpy(PubKey, item.Key, SM2_PUB_KEY_LEN);
        *PubKeyLen = SM2_PUB_KEY_LEN;
    }
    OPENSSL_cleanse(&item, sizeof(item));
    return ret;
}

// Unwraps an SM4-wrapped SM2 private key and saves it in the table. The plaintext exists just in a
// local buffer, and the caller receives an id.
QN_ERR_T QN_SoftImportPriKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                             uint8_t *PriKey, uint16_t PriKeyLen, uint32_t *KeyId)
{
    (void)HsmSession;
    (void)KeyType;
    if (Mech == NULL || KeyId == NULL) {
        return -EINVAL;
    }
    if (Mech->wMechType != HSM_MECH_SM4_ECB) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
        return -ENOSYS;
    }
    // Whole blocks that fit the key slot and hold at least the 32-byte key.
    if (PriKey == NULL || PriKeyLen < SM2_PRI_KEY_LEN || PriKeyLen > QN_KEY_ITEM_KEY_MAX ||
        PriKeyLen % SM4_BLOCK_SIZE != 0) {
        return -EINVAL;
    }
    QN_KEY_ITEM wrap;
    QN_ERR_T ret = SoftLoadedKey(WarpKeyId, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY,
                                 SM4_KEY_SIZE, &wrap, "Get key from key table failed", -EINVAL);
    if (ret == 0) {
        // The buffer is as large as the longest input accepted above. With a 126-byte limit and
        // whole blocks, that means inputs from 32 to 112 bytes.
        uint8_t plain[QN_KEY_ITEM_KEY_MAX] = {0};
        sm4_decrypt_ecb(wrap.Key, SM4_KEY_SIZE, plain, PriKey, PriKeyLen);
        // The first 32 plaintext bytes are the key, and anything after them is dropped: a 48-byte
        // input stores its first two blocks. ECB carries no check value, so a wrong wrapping key
        // goes unnoticed here and yields a different private key.
        uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, plain, SM2_PRI_KEY_LEN);
        OPENSSL_cleanse(plain, sizeof(plain));
        if (id == 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save key to key table failed\n");
            ret = -EINVAL;
        } else {
            *KeyId = id;
        }
    }
    OPENSSL_cleanse(&wrap, sizeof(wrap));
    return ret;
}

// The counterpart of QN_SoftImportPriKey: the private key leaves the table only encrypted under
// another table key. Its 32 bytes are exactly two SM4 blocks, so the wrapped form is 32 bytes too
// and needs no padding.
QN_ERR_T QN_SoftExportPriKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *HsmMech, uint32_t WarpKeyId,
                             uint8_t *PriKey, uint16_t *PriKeyLen)
{
    (void)HsmSession;
    if (KeyId == 0 || WarpKeyId == 0 || HsmMech == NULL || HsmMech->wMechType != HSM_MECH_SM4_ECB || PriKey == NULL ||
        PriKeyLen == NULL || *PriKeyLen < SM2_PRI_KEY_LEN) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter KeyId/WarpKeyId/HsmMech/PriKey\n");
        return -EINVAL;
    }
    QN_KEY_ITEM wrap;
    QN_KEY_ITEM pri;
    // The private key is not loaded when the wrapping key's lookup fails, yet both items are wiped
    // at the end. Clearing it first keeps its content defined on that path.
    memset(&pri, 0, sizeof(pri));
    QN_ERR_T ret = SoftLoadedKey(WarpKeyId, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY,
                                 SM4_KEY_SIZE, &wrap, kKeyByIdText, -ENOENT);
    if (ret == 0) {
        ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY,
                            SM2_PRI_KEY_LEN, &pri, kKeyByIdText, -ENOENT);
    }
    if (ret == 0) {
        sm4_encrypt_ecb(wrap.Key, SM4_KEY_SIZE, PriKey, pri.Key, SM2_PRI_KEY_LEN);
        *PriKeyLen = SM2_PRI_KEY_LEN;
    }
    OPENSSL_cleanse(&wrap, sizeof(wrap));
    OPENSSL_cleanse(&pri, sizeof(pri));
    return ret;
}

// Unwraps an SM2-wrapped symmetric key with a private key from the table. The result is saved
// under the plain SM4 type whatever KeyType says, so the id can be used by the SM4 calls and by
// QN_SoftExportKey.
QN_ERR_T QN_SoftImportKey(HSM_SESSION *HsmSession, uint32_t KeyType, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                          uint8_t *WarppedSymmKey, uint16_t WarppedSymmKeyLen, uint32_t *KeyId)
{
    (void)HsmSession;
    (void)KeyType;
    if (Mech == NULL || KeyId == NULL) {
        return -EINVAL;
    }
    if (Mech->wMechType != HSM_MECH_SM2_DEC) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid wMechType %u\n", (unsigned)Mech->wMechType);
        return -ENOSYS;
    }
    // The unwrapped key must fit a key slot: at most 126 bytes of plaintext.
    if (WarppedSymmKey == NULL || WarppedSymmKeyLen > QN_KEY_ITEM_KEY_MAX + SM2_CIPHER_EXTRA) {
        return -EINVAL;
    }
    QN_KEY_ITEM pri;
    QN_ERR_T ret = SoftLoadedKey(WarpKeyId, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY,
                                 SM2_PRI_KEY_LEN, &pri, "Get key from key table failed", -EINVAL);
    if (ret == 0) {
        uint8_t plain[QN_KEY_ITEM_KEY_MAX] = {0};
        // Starts at 0 and is filled in by the decryption. The room in plain is ensured by the
        // input limit above: 222 bytes of ciphertext less 96 leave 126.
        uint32_t plainLen = 0;
        if (QN_sm2_decrypt(pri.Key, WarppedSymmKey, WarppedSymmKeyLen, plain, &plainLen) != 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "SM2 decrypt failed for key import\n");
            ret = -EINVAL;
        } else {
            // The entry is saved with the length that came out of the ciphertext. The SM4 calls
            // ask SoftLoadedKey for exactly 16 bytes, so a key of another length would be refused
            // when it is used.
            uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, plain, plainLen);
            if (id == 0) {
                QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save key to key table failed\n");
                ret = -EINVAL;
            } else {
                *KeyId = id;
            }
        }
        OPENSSL_cleanse(plain, sizeof(plain));
    }
    OPENSSL_cleanse(&pri, sizeof(pri));
    return ret;
}

// The counterpart of QN_SoftImportKey: an SM4 key leaves the table encrypted under an SM2 public
// key that is itself in the table. The caller's buffer needs 16 + 96 = 112 bytes, which is checked
// before either key is loaded.
QN_ERR_T QN_SoftExportKey(HSM_SESSION *HsmSession, uint32_t KeyId, HSM_MECHANISM *Mech, uint32_t WarpKeyId,
                          uint8_t *Key, uint16_t *KeyLen)
{
    (void)HsmSession;
    if (KeyId == 0 || WarpKeyId == 0 || Mech == NULL || Mech->wMechType != HSM_MECH_SM2_ENC || Key == NULL ||
        KeyLen == NULL || *KeyLen < SM4_KEY_SIZE + SM2_CIPHER_EXTRA) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid NULL parameter KeyId/WarpKeyId/Mech/Key\n");
        return -EINVAL;
    }
    QN_KEY_ITEM symm;
    QN_KEY_ITEM pub;
    // Cleared for the same reason as in QN_SoftExportPriKey: the public key is not loaded if the
    // first lookup fails, but it is wiped regardless.
    memset(&pub, 0, sizeof(pub));
    QN_ERR_T ret = SoftLoadedKey(KeyId, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, SM4_KEY_SIZE,
                                 &symm, kKeyByIdText, -ENOENT);
    if (ret == 0) {
        ret = SoftLoadedKey(WarpKeyId, QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY,
                            SM2_PUB_KEY_LEN, &pub, kKeyByIdText, -ENOENT);
    }
    if (ret == 0) {
        // A separate 32-bit length is needed because the encryption reports its length through a
        // uint32_t pointer, while KeyLen points at 16 bits. The 112 bytes written fit either.
        uint32_t outLen = 0;
        ret = QN_sm2_encrypt(pub.Key, symm.Key, SM4_KEY_SIZE, Key, &outLen);
        if (ret != 0) {
            QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Encrypt SM4 key by SM2 key failed\n");
        } else {
            *KeyLen = (uint16_t)outLen;
        }
    }
    OPENSSL_cleanse(&symm, sizeof(symm));
    OPENSSL_cleanse(&pub, sizeof(pub));
    return ret;
}

// Copies a table key into the key file for KeyIndex. No key type is passed, unlike when enabling
// or deleting. The table entry is not released here, so the caller still has to destroy the id.
QN_ERR_T QN_SoftStoreUserKey(HSM_SESSION *HsmSession, uint32_t KeyId, uint32_t KeyIndex)
{
    (void)HsmSession;
    QN_ERR_T ret = QN_KeyFileStoreKeyFromKeyTable(KeyId, KeyIndex);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Save key to index failed, KeyId %u KeyIndex %u\n", KeyId, KeyIndex);
    }
    return ret;
}

// The key-table type of a device key-type code, or NONE.
static QN_KEY_MANAGER_KEY_TYPE SoftTableType(uint32_t KeyType)
{
    // The device's key-type codes and the table's types are separate enumerations, so a code has
    // to be mapped and never cast. A new device type needs a case here, or enabling and deleting
    // it will be refused.
    switch (KeyType) {
    case HSM_KEY_TYPE_SM4:
        return QN_KEY_MANAGER_KEY_TYPE_SM4_KEY;
    case HSM_KEY_TYPE_SM3:
        return QN_KEY_MANAGER_KEY_TYPE_SM3_KEY;
    case HSM_KEY_TYPE_SM2_PRI:
        return QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY;
    case HSM_KEY_TYPE_SM2_PUB:
        return QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY;
    default:
        return QN_KEY_MANAGER_KEY_TYPE_NONE;
    }
}

// Loads a stored key into the table and returns an id for it, which the caller has to destroy.
// Type and index together name the stored key, since one index may hold keys of different types.
QN_ERR_T QN_SoftEnableUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex, uint32_t *KeyId)
{
    (void)HsmSession;
    QN_KEY_MANAGER_KEY_TYPE type = SoftTableType(KeyType);
    if (type == QN_KEY_MANAGER_KEY_TYPE_NONE) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid KeyType %u\n", KeyType);
        return -ENOSYS;
    }
    return QN_KeyFileLoadKeyToKeyTable(type, KeyIndex, KeyId);
}

// Removes a stored key from its file. An id obtained earlier through QN_SoftEnableUserKey is not
// released by this call.
QN_ERR_T QN_SoftDelUserKey(HSM_SESSION *HsmSession, uint32_t KeyType, uint32_t KeyIndex)
{
    (void)HsmSession;
    QN_KEY_MANAGER_KEY_TYPE type = SoftTableType(KeyType);
    // HMAC keys can be generated, stored and enabled, but deleting one by index is refused here as
    // an unsupported type. The delete below has its result discarded, so 0 does not prove that a
    // key was stored at that index.
    if (type == QN_KEY_MANAGER_KEY_TYPE_NONE || type == QN_KEY_MANAGER_KEY_TYPE_SM3_KEY) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "Invalid KeyType %u\n", KeyType);
        return -ENOSYS;
    }
    (void)QN_KeyFileDelKey(type, KeyIndex);
    return 0;
}

// Hashes a complete message and writes the digest as lowercase hex text. The full string is 64
// characters and a terminator, so the caller should supply at least 65 bytes.
QN_ERR_T QN_SoftCHashOutStr(uint8_t *DataIn, uint32_t DataInLen, char *DataOutStr, size_t DataOutSize)
{
    if (DataOutStr == NULL || DataOutSize == 0) {
        return -EINVAL;
    }
    HSM_MECHANISM mech;
    // Zeroing the mechanism matters: with its parameter NULL, QN_SoftCHash hashes a whole message
    // with padding, while a stray pointer and length would switch it to block mode.
    memset(&mech, 0, sizeof(mech));
    mech.wMechType = HSM_MECH_SM3;
    uint8_t digest[SM3_DIGEST_SIZE];
    uint32_t digestLen = sizeof(digest);
    QN_ERR_T ret = QN_SoftCHash(NULL, &mech, DataIn, DataInLen, digest, &digestLen);
    if (ret != 0 || digestLen != SM3_DIGEST_SIZE) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "QN_CHash failed(ret = %d).\n", ret);
        return -EINVAL;
    }
    char hex[SM3_DIGEST_SIZE * 2 + 1];
    for (uint32_t i = 0; i < SM3_DIGEST_SIZE; i++) {
        // Each byte is printed as two digits and a terminator, hence the size 3. The next pair
        // overwrites the terminator, and the last one lands in the 65th byte of hex.
        QN_SNPrintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    // The print function takes a 32-bit size, so a larger one is capped, not cast: a size of
    // exactly 4 GiB would be cut to 0 by a plain cast.
    QN_SNPrintf(DataOutStr, DataOutSize > UINT32_MAX ? UINT32_MAX : (uint32_t)DataOutSize, "%s", hex);
    return 0;
}
