#include "tessel/common/crypto_shim.h"

#include <errno.h>
#include <string.h>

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

struct ThreadCtx {
    EVP_CIPHER_CTX *Cipher = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX *HmacSha1 = nullptr;
    EVP_MAC_CTX *HmacSha256 = nullptr;

    ThreadCtx()
    {
        HmacSha1 = NewHmac("SHA1");
        HmacSha256 = NewHmac("SHA256");
    }
    ~ThreadCtx()
    {
        EVP_CIPHER_CTX_free(Cipher);
        EVP_MAC_CTX_free(HmacSha1);
        EVP_MAC_CTX_free(HmacSha256);
    }
    ThreadCtx(const ThreadCtx &) = delete;
    ThreadCtx &operator=(const ThreadCtx &) = delete;

    static EVP_MAC_CTX *NewHmac(const char *digest)
    {
        if (Algs().Hmac == nullptr)
            return nullptr;
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(Algs().Hmac);
        if (ctx == nullptr)
            return nullptr;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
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

// One pass of the cipher over Len bytes (a multiple of the block), without padding.
QN_ERR_T RunCipher(const QN_CRYPTO_CIPHER *Tfm, bool Cbc, bool Encrypt, const uint8_t *Iv, uint8_t *Dst,
                   const uint8_t *Src, int Len)
{
    const EVP_CIPHER *cipher = CipherFor(Tfm, Cbc);
    EVP_CIPHER_CTX *ctx = Ctx().Cipher;
    if (cipher == nullptr || ctx == nullptr)
        return -EINVAL;
    int outLen = 0, finalLen = 0;
    if (EVP_CipherInit_ex2(ctx, cipher, Tfm->Key, Cbc ? Iv : nullptr, Encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_CipherUpdate(ctx, Dst, &outLen, Src, Len) != 1 ||
        EVP_CipherFinal_ex(ctx, Dst + outLen, &finalLen) != 1 || outLen + finalLen != Len)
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
    EVP_MAC_CTX *ctx;
    switch (HmacTfm->HmacAlgo) {
    case QN_CRYPTO_HMAC_DIGEST_SHA1:
        ctx = Ctx().HmacSha1;
        break;
    case QN_CRYPTO_HMAC_DIGEST_SHA256:
        ctx = Ctx().HmacSha256;
        break;
    default:
        return -EINVAL;
    }
    if (ctx == nullptr)
        return -EIO;
    // The key pointer is never null: a null key would make the context reuse the key of the
    // previous call on this thread, which may belong to another connection.
    uint8_t digest[EVP_MAX_MD_SIZE];
    size_t digestLen = 0;
    static const uint8_t empty = 0;
    if (EVP_MAC_init(ctx, HmacTfm->HmacKey, HmacTfm->HmacKeyLen, nullptr) != 1 ||
        EVP_MAC_update(ctx, Src != nullptr ? Src : &empty, SrcLen) != 1 ||
        EVP_MAC_final(ctx, digest, &digestLen, sizeof(digest)) != 1)
        return -EIO;
    memcpy(Dst, digest, DstLen < digestLen ? DstLen : digestLen);
    OPENSSL_cleanse(digest, sizeof(digest));
    return 0;
}
