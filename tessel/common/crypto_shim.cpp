#include "tessel/common/crypto_shim.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "tessel/common/qn_log.h"

namespace {

// Ciphers and MACs are fetched once per process; contexts are kept per thread and re-keyed on
// every call, so one record can be used by many threads at once without locks.
struct Algorithms {
    EVP_CIPHER *AesCbc[3] = {}; // 128, 192, 256-bit keys
    EVP_CIPHER *AesEcb[3] = {};
    EVP_CIPHER *Sm4Cbc = nullptr;
    EVP_CIPHER *Sm4Ecb = nullptr;
    EVP_MAC *Hmac = nullptr;
};

const Algorithms &Algs()
{
    static const Algorithms algs = [] {
        Algorithms a;
        const char *cbc[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
        const char *ecb[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
        for (int i = 0; i < 3; i++) {
            a.AesCbc[i] = EVP_CIPHER_fetch(nullptr, cbc[i], nullptr);
            a.AesEcb[i] = EVP_CIPHER_fetch(nullptr, ecb[i], nullptr);
        }
        a.Sm4Cbc = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
        a.Sm4Ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
        a.Hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        return a;
    }();
    return algs;
}

std::atomic<uint64_t> s_KeySerial{0};

uint64_t NextKeySerial()
{
    return s_KeySerial.fetch_add(1, std::memory_order_relaxed) + 1;
}

EVP_MAC_CTX *NewHmac(const char *Digest)
{
    if (Algs().Hmac == nullptr)
        return nullptr;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(Algs().Hmac);
    if (ctx == nullptr)
        return nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(Digest), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Contexts keyed for one key serial: the four cipher uses (ECB, CBC; each direction) made as
// they are first needed, or the HMAC.
struct KeyedSlot {
    uint64_t Serial = 0;
    EVP_CIPHER_CTX *Cipher[4] = {};
    EVP_MAC_CTX *Mac = nullptr;
};

// How many keys a thread keeps keyed: the connections it serves at once, each with a key in use
// and one being changed to.
constexpr int kKeyedSlots = 8;

struct ThreadCtx {
    EVP_CIPHER_CTX *Cipher = EVP_CIPHER_CTX_new(); // keyed on every call
    EVP_MAC_CTX *HmacSha1 = NewHmac("SHA1");
    EVP_MAC_CTX *HmacSha256 = NewHmac("SHA256");
    KeyedSlot Ciphers[kKeyedSlots];
    KeyedSlot Macs[kKeyedSlots];
    unsigned NextCipher = 0;
    unsigned NextMac = 0;

    ThreadCtx() = default;
    ~ThreadCtx()
    {
        EVP_CIPHER_CTX_free(Cipher);
        EVP_MAC_CTX_free(HmacSha1);
        EVP_MAC_CTX_free(HmacSha256);
        for (KeyedSlot &k : Ciphers)
            for (EVP_CIPHER_CTX *c : k.Cipher)
                EVP_CIPHER_CTX_free(c);
        for (KeyedSlot &k : Macs)
            EVP_MAC_CTX_free(k.Mac);
    }
    ThreadCtx(const ThreadCtx &) = delete;
    ThreadCtx &operator=(const ThreadCtx &) = delete;

    // The slot of Serial, or the next one to reuse (its contexts emptied of their key).
    static KeyedSlot &Slot(KeyedSlot *Slots, unsigned *Next, uint64_t Serial)
    {
        for (int i = 0; i < kKeyedSlots; i++)
            if (Slots[i].Serial == Serial)
                return Slots[i];
        KeyedSlot &s = Slots[*Next % kKeyedSlots];
        *Next += 1;
        s.Serial = 0;
        for (EVP_CIPHER_CTX *&c : s.Cipher)
            if (c != nullptr)
                EVP_CIPHER_CTX_reset(c);
        return s;
    }
};

ThreadCtx &Ctx()
{
    thread_local ThreadCtx ctx;
    return ctx;
}

const EVP_CIPHER *CipherFor(const QN_CRYPTO_CIPHER *Tfm, bool Cbc)
{
    if (Tfm == nullptr || Tfm->KeyLen == 0)
        return nullptr;
    const Algorithms &a = Algs();
    switch (Tfm->Algo) {
    case QN_CRYPTO_ALG_TYPE_AES: {
        int idx = Tfm->KeyLen == 16 ? 0 : Tfm->KeyLen == 24 ? 1 : Tfm->KeyLen == 32 ? 2 : -1;
        if (idx < 0)
            return nullptr;
        return Cbc ? a.AesCbc[idx] : a.AesEcb[idx];
    }
    case QN_CRYPTO_ALG_TYPE_SM4:
        return Tfm->KeyLen == 16 ? (Cbc ? a.Sm4Cbc : a.Sm4Ecb) : nullptr;
    default:
        return nullptr;
    }
}

// This thread's context for the record's key, mode and direction, keyed and without padding;
// null when it cannot be made. A record without a serial gets the context keyed on every call.
EVP_CIPHER_CTX *KeyedCipher(const QN_CRYPTO_CIPHER *Tfm, const EVP_CIPHER *Cipher, bool Cbc, bool Encrypt)
{
    ThreadCtx &t = Ctx();
    if (Tfm->KeySerial == 0) {
        if (t.Cipher == nullptr ||
            EVP_CipherInit_ex2(t.Cipher, Cipher, Tfm->Key, nullptr, Encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(t.Cipher, 0) != 1)
            return nullptr;
        return t.Cipher;
    }
    KeyedSlot &s = ThreadCtx::Slot(t.Ciphers, &t.NextCipher, Tfm->KeySerial);
    EVP_CIPHER_CTX *&ctx = s.Cipher[(Cbc ? 2 : 0) + (Encrypt ? 1 : 0)];
    if (s.Serial == Tfm->KeySerial && ctx != nullptr && EVP_CIPHER_CTX_get0_cipher(ctx) == Cipher)
        return ctx;
    if (ctx == nullptr)
        ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_CipherInit_ex2(ctx, Cipher, Tfm->Key, nullptr, Encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        if (ctx != nullptr)
            EVP_CIPHER_CTX_reset(ctx);
        return nullptr;
    }
    s.Serial = Tfm->KeySerial;
    return ctx;
}

// One pass of the cipher over Len bytes (a multiple of the block), without padding.
QN_ERR_T RunCipher(const QN_CRYPTO_CIPHER *Tfm, bool Cbc, bool Encrypt, const uint8_t *Iv, uint8_t *Dst,
                   const uint8_t *Src, int Len)
{
    const EVP_CIPHER *cipher = CipherFor(Tfm, Cbc);
    if (cipher == nullptr)
        return -EINVAL;
    EVP_CIPHER_CTX *ctx = KeyedCipher(Tfm, cipher, Cbc, Encrypt);
    if (ctx == nullptr)
        return -EIO;
    int outLen = 0, finalLen = 0;
    // Only the IV is new (none for ECB): the key stays as the context holds it.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, Cbc ? Iv : nullptr, -1, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, Dst, &outLen, Src, Len) != 1 || EVP_CipherFinal_ex(ctx, Dst + outLen, &finalLen) != 1 ||
        outLen + finalLen != Len)
        return -EIO;
    return 0;
}

QN_ERR_T RunCbc(const QN_CRYPTO_CIPHER *Tfm, bool Encrypt, uint8_t *Iv, uint8_t *Dst, const uint8_t *Src, uint16_t Len)
{
    if (Tfm == nullptr || Iv == nullptr || Len % QN_CRYPTO_BLOCK_SIZE != 0)
        return -EINVAL;
    if (Len == 0)
        return 0;
    if (Dst == nullptr || Src == nullptr)
        return -EINVAL;
    // The chaining value for a following call is the last cipher block: the input's when
    // decrypting, which an in-place call is about to overwrite.
    uint8_t nextIv[QN_CRYPTO_BLOCK_SIZE];
    if (!Encrypt)
        memcpy(nextIv, Src + Len - QN_CRYPTO_BLOCK_SIZE, QN_CRYPTO_BLOCK_SIZE);
    QN_ERR_T ret = RunCipher(Tfm, true, Encrypt, Iv, Dst, Src, Len);
    if (ret != 0)
        return ret;
    if (Encrypt)
        memcpy(nextIv, Dst + Len - QN_CRYPTO_BLOCK_SIZE, QN_CRYPTO_BLOCK_SIZE);
    memcpy(Iv, nextIv, QN_CRYPTO_BLOCK_SIZE);
    return 0;
}

} // namespace

BOOL QN_CryptoSuiteIsSupported(QN_DATAPATH_FEATURE DataPathFeature)
{
    switch (DataPathFeature) {
    case QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_AES256:
    case QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_SHA256:
    case QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_SM4:
    case QN_DP_FEA_CRYPTO_OLD_CAPSULATE:
    case QN_DP_FEA_CRYPTO_IPSEC_PSK_SM4_HMAC_SM3:
        return TRUE;
    case QN_DP_FEA_CRYPTO_IPSEC_PSK_AES128_HMAC_SHA1_96:
    case QN_DP_FEA_CRYPTO_IPSEC_PSK_AES256_HMAC_SHA256_128:
    case QN_DP_FEA_CRYPTO_IPSEC_IKE_SM2_SM4_HMAC_SM3:
    case QN_DP_FEA_CRYPTO_IPSEC_IKE_RSA_AES128_HMAC_SHA1_96:
        return FALSE;
    default:
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Unkown crypto suite feature Type %u",
               (uint32_t)DataPathFeature);
        return FALSE;
    }
}

BOOL QN_CryptoAlgCheck(uint32_t, uint32_t, uint32_t)
{
    return TRUE;
}

QN_ERR_T QN_CryptoCipherAlloc(QN_CRYPTO_CIPHER *CipherTfm, uint32_t Algo, uint32_t Method)
{
    if (CipherTfm == nullptr || Algo >= QN_CRYPTO_ALG_TYPE_MAX)
        return -EINVAL;
    OPENSSL_cleanse(CipherTfm, sizeof(*CipherTfm));
    CipherTfm->Algo = (uint8_t)Algo;
    CipherTfm->Method = (uint8_t)Method;
    return 0;
}

void QN_CryptoCipherFree(QN_CRYPTO_CIPHER *CipherTfm)
{
    if (CipherTfm == nullptr)
        return;
    OPENSSL_cleanse(CipherTfm->Key, sizeof(CipherTfm->Key));
    CipherTfm->KeyLen = 0;
    CipherTfm->KeySerial = 0;
}

QN_ERR_T QN_CryptoCipherSetKey(QN_CRYPTO_CIPHER *Tfm, const uint8_t *Key, uint32_t KeyLen)
{
    if (Tfm == nullptr || Key == nullptr)
        return -EINVAL;
    bool ok = false;
    switch (Tfm->Algo) {
    case QN_CRYPTO_ALG_TYPE_AES:
        ok = KeyLen == 16 || KeyLen == 24 || KeyLen == 32;
        break;
    case QN_CRYPTO_ALG_TYPE_SM4:
        // Served by the library's SM4 or refused, never by another cipher.
        ok = KeyLen == 16 && Algs().Sm4Cbc != nullptr && Algs().Sm4Ecb != nullptr;
        break;
    default:
        break;
    }
    if (!ok)
        return -EINVAL;
    OPENSSL_cleanse(Tfm->Key, sizeof(Tfm->Key));
    memcpy(Tfm->Key, Key, KeyLen);
    Tfm->KeyLen = (uint8_t)KeyLen;
    Tfm->KeySerial = NextKeySerial();
    return 0;
}

uint32_t QN_CryptoCipherGetBlockSize(const QN_CRYPTO_CIPHER *)
{
    return QN_CRYPTO_BLOCK_SIZE;
}

QN_ERR_T QN_CryptoCipherEncryptOneBlock(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src)
{
    if (Dst == nullptr || Src == nullptr)
        return -EINVAL;
    return RunCipher(Tfm, false, true, nullptr, Dst, Src, QN_CRYPTO_BLOCK_SIZE);
}

QN_ERR_T QN_CryptoCipherDecryptOneBlock(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src)
{
    if (Dst == nullptr || Src == nullptr)
        return -EINVAL;
    return RunCipher(Tfm, false, false, nullptr, Dst, Src, QN_CRYPTO_BLOCK_SIZE);
}

QN_ERR_T QN_CryptoCipherEncryptECB(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src, uint32_t Len)
{
    if (Dst == nullptr || Src == nullptr || Len % QN_CRYPTO_BLOCK_SIZE != 0 || Len > 0x7FFFFFFF)
        return -EINVAL;
    return Len == 0 ? 0 : RunCipher(Tfm, false, true, nullptr, Dst, Src, static_cast<int>(Len));
}

QN_ERR_T QN_CryptoCipherDecryptECB(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Dst, const uint8_t *Src, uint32_t Len)
{
    if (Dst == nullptr || Src == nullptr || Len % QN_CRYPTO_BLOCK_SIZE != 0 || Len > 0x7FFFFFFF)
        return -EINVAL;
    return Len == 0 ? 0 : RunCipher(Tfm, false, false, nullptr, Dst, Src, static_cast<int>(Len));
}

QN_ERR_T QN_CryptoCipherEncryptCBC(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Iv, uint8_t, uint8_t *Dst, const uint8_t *Src,
                                   uint16_t Len, QN_CRYPTO_CALLBACK_FN, void *, void *)
{
    return RunCbc(Tfm, true, Iv, Dst, Src, Len);
}

QN_ERR_T QN_CryptoCipherDecryptCBC(const QN_CRYPTO_CIPHER *Tfm, uint8_t *Iv, uint8_t, uint8_t *Dst, const uint8_t *Src,
                                   uint16_t Len, QN_CRYPTO_CALLBACK_FN, void *, void *)
{
    return RunCbc(Tfm, false, Iv, Dst, Src, Len);
}

void QN_CryptoInit(QN_CRYPTO_HMAC *) {}

QN_ERR_T QN_CryptoHmacCreate(QN_CRYPTO_HMAC *HmacTfm, uint32_t HmacAlgo, const uint8_t *Key, uint8_t KeyLen)
{
    if (HmacTfm == nullptr)
        return -EINVAL;
    OPENSSL_cleanse(HmacTfm, sizeof(*HmacTfm));
    uint8_t digest;
    switch (HmacAlgo) {
    case QN_CRYPTO_HMAC_TYPE_SHA1_96:
        digest = QN_CRYPTO_HMAC_DIGEST_SHA1;
        break;
    case QN_CRYPTO_HMAC_TYPE_SHA256_128:
        digest = QN_CRYPTO_HMAC_DIGEST_SHA256;
        break;
    default:
        return -QN_ERR_CRYPTO_ALLOC_HMAC_FAILED;
    }
    if (Key == nullptr && KeyLen != 0)
        return -EINVAL;
    if (KeyLen != 0)
        memcpy(HmacTfm->HmacKey, Key, KeyLen);
    HmacTfm->HmacKeyLen = KeyLen;
    HmacTfm->HmacAlgo = digest;
    HmacTfm->KeySerial = NextKeySerial();
    return 0;
}

void QN_CryptoHmacFree(QN_CRYPTO_HMAC *HmacTfm)
{
    if (HmacTfm != nullptr)
        OPENSSL_cleanse(HmacTfm, sizeof(*HmacTfm));
}

QN_ERR_T QN_CryptoHmacDigest(const QN_CRYPTO_HMAC *HmacTfm, uint8_t *Dst, uint8_t DstLen, const uint8_t *Src,
                             uint16_t SrcLen)
{
    if (HmacTfm == nullptr || Dst == nullptr || (Src == nullptr && SrcLen != 0))
        return -EINVAL;
    const char *name;
    switch (HmacTfm->HmacAlgo) {
    case QN_CRYPTO_HMAC_DIGEST_SHA1:
        name = "SHA1";
        break;
    case QN_CRYPTO_HMAC_DIGEST_SHA256:
        name = "SHA256";
        break;
    default:
        return -EINVAL;
    }
    ThreadCtx &t = Ctx();
    static const uint8_t empty = 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    size_t digestLen = 0;
    EVP_MAC_CTX *ctx;
    if (HmacTfm->KeySerial == 0) {
        // The key pointer is never null: a null key would make the context reuse the key of the
        // previous call on this thread, which may belong to another connection.
        ctx = HmacTfm->HmacAlgo == QN_CRYPTO_HMAC_DIGEST_SHA1 ? t.HmacSha1 : t.HmacSha256;
        if (ctx == nullptr || EVP_MAC_init(ctx, HmacTfm->HmacKey, HmacTfm->HmacKeyLen, nullptr) != 1)
            return -EIO;
    } else {
        // A context keyed for exactly this serial: re-initialised without a key, it starts
        // again from the key it holds.
        KeyedSlot &s = ThreadCtx::Slot(t.Macs, &t.NextMac, HmacTfm->KeySerial);
        if (s.Serial != HmacTfm->KeySerial) {
            EVP_MAC_CTX_free(s.Mac);
            s.Mac = NewHmac(name);
            if (s.Mac == nullptr || EVP_MAC_init(s.Mac, HmacTfm->HmacKey, HmacTfm->HmacKeyLen, nullptr) != 1) {
                EVP_MAC_CTX_free(s.Mac);
                s.Mac = nullptr;
                return -EIO;
            }
            s.Serial = HmacTfm->KeySerial;
        } else if (EVP_MAC_init(s.Mac, nullptr, 0, nullptr) != 1) {
            return -EIO;
        }
        ctx = s.Mac;
    }
    if (EVP_MAC_update(ctx, Src != nullptr ? Src : &empty, SrcLen) != 1 ||
        EVP_MAC_final(ctx, digest, &digestLen, sizeof(digest)) != 1)
        return -EIO;
    memcpy(Dst, digest, DstLen < digestLen ? DstLen : digestLen);
    OPENSSL_cleanse(digest, sizeof(digest));
    return 0;
}
