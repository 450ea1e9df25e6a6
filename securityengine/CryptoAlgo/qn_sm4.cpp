#include "securityengine/CryptoAlgo/qn_sm4.h"

#include <errno.h>
#include <string.h>

#include <cryptopp/sm4.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Crypto++'s SM4 with its round keys reachable: the schedule is read out after SetKey, and a
// given schedule is put in place before a block is processed.
class Sm4RoundKeys : public CryptoPP::SM4::Encryption {
public:
    Sm4RoundKeys(const uint8_t *key) : CryptoPP::SM4::Encryption(key, SM4_KEY_SIZE) {}
    uint32_t *RoundKeys() { return reinterpret_cast<uint32_t *>(m_rkeys.data()); }
};

const uint8_t kAnyKey[SM4_KEY_SIZE] = {0};

// One EVP context per thread, kept across calls: the packet path takes no allocation per call.
EVP_CIPHER_CTX *Sm4ThreadCtx()
{
    thread_local struct Holder {
        EVP_CIPHER_CTX *Ctx = EVP_CIPHER_CTX_new();
        ~Holder() { EVP_CIPHER_CTX_free(Ctx); }
    } holder;
    return holder.Ctx;
}

const EVP_CIPHER *Sm4Cipher(bool cbc)
{
    static const EVP_CIPHER *ecb = EVP_CIPHER_fetch(NULL, "SM4-ECB", NULL);
    static const EVP_CIPHER *cbcCipher = EVP_CIPHER_fetch(NULL, "SM4-CBC", NULL);
    return cbc ? cbcCipher : ecb;
}

void Sm4Run(bool cbc, int enc, const uint8_t *key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
            const uint8_t *iv)
{
    static const uint8_t zeroIv[SM4_BLOCK_SIZE] = {0};
    if (key_len != SM4_KEY_SIZE || in_len % SM4_BLOCK_SIZE != 0 || in_len == 0 || in_len > INT32_MAX) {
        return;
    }
    EVP_CIPHER_CTX *ctx = Sm4ThreadCtx();
    const EVP_CIPHER *cipher = Sm4Cipher(cbc);
    if (ctx == NULL || cipher == NULL) {
        return;
    }
    int outl = 0;
    int finl = 0;
    if (EVP_CipherInit_ex2(ctx, cipher, key, cbc ? (iv != NULL ? iv : zeroIv) : NULL, enc, NULL) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_CipherUpdate(ctx, out, &outl, in, (int)in_len) != 1 ||
        EVP_CipherFinal_ex(ctx, out + outl, &finl) != 1) {
        EVP_CIPHER_CTX_reset(ctx);
        return;
    }
    // The context keeps the key schedule until the next call; a reset clears it now.
    EVP_CIPHER_CTX_reset(ctx);
}

} // namespace

int crypto_sm4_expand_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len)
{
    if (key_len != SM4_KEY_SIZE) {
        return -EINVAL;
    }
    Sm4RoundKeys schedule(in_key);
    const uint32_t *rk = schedule.RoundKeys();
    for (int i = 0; i < SM4_ROUNDS; i++) {
        ctx->rkey_enc[i] = rk[i];
        ctx->rkey_dec[SM4_ROUNDS - 1 - i] = rk[i];
    }
    return 0;
}

int crypto_sm4_set_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len)
{
    return crypto_sm4_expand_key(ctx, in_key, key_len);
}

void sm4_do_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in)
{
    Sm4RoundKeys cipher(kAnyKey);
    memcpy(cipher.RoundKeys(), rk, SM4_ROUNDS * sizeof(uint32_t));
    uint8_t block[SM4_BLOCK_SIZE];
    memcpy(block, in, SM4_BLOCK_SIZE);
    cipher.ProcessBlock(block, out);
    OPENSSL_cleanse(block, sizeof(block));
}

void sm4_encrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len)
{
    Sm4Run(false, 1, in_key, key_len, out, in, in_len, NULL);
}

void sm4_decrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len)
{
    Sm4Run(false, 0, in_key, key_len, out, in, in_len, NULL);
}

void sm4_encrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv)
{
    Sm4Run(true, 1, in_key, key_len, out, in, in_len, iv);
}

void sm4_decrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv)
{
    Sm4Run(true, 0, in_key, key_len, out, in, in_len, iv);
}
