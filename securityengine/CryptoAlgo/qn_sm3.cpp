/*
 * Computes SM3 digests and HMAC-SM3 tags. Streaming goes through init, update and a final step,
 * with state, byte count and a partly filled block kept in sm3_state; the compression itself comes
 * from Crypto++, while the one-shot digest uses OpenSSL. There are two final steps: one adds the
 * SM3 padding, the other merely writes out the state. The HMAC functions use the second for the
 * inner hash, so their data must be whole 64-byte blocks that already end in the padding.
 */
#include "securityengine/CryptoAlgo/qn_sm3.h"

#include <string.h>

#include <cryptopp/sm3.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

// The casts of the state array to Crypto++ words below rely on this.
static_assert(sizeof(CryptoPP::word32) == sizeof(uint32_t), "SM3 state words are 32 bits");

static void Sm3PutBe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void sm3_init(sm3_state *sctx)
{
    CryptoPP::SM3::InitState(reinterpret_cast<CryptoPP::word32 *>(sctx->state));
    sctx->count = 0;
}

// W is the caller's scratch and still holds the message block on return, so whoever owns it has to
// wipe it.
void sm3_transform(sm3_state *sctx, const uint8_t *data, uint32_t W[16])
{
    // The compression reads the block as words; the scratch gives it an aligned copy.
    memcpy(W, data, SM3_BLOCK_SIZE);
    CryptoPP::SM3::Transform(reinterpret_cast<CryptoPP::word32 *>(sctx->state),
                             reinterpret_cast<const CryptoPP::word32 *>(W));
}

void sm3_block(sm3_state *sctx, const uint8_t *data, int32_t blocks, uint32_t W[16])
{
    for (int32_t i = 0; i < blocks; i++) {
        // The offset is formed in size_t, as 33,554,432 blocks already make 2^31 bytes.
        sm3_transform(sctx, data + (size_t)i * SM3_BLOCK_SIZE, W);
    }
}

void _sm3_update(sm3_state *sctx, const uint8_t *data, uint32_t len)
{
    // Returning here means data may be null when len is 0.
    if (len == 0) {
        return;
    }
    uint32_t partial = (uint32_t)(sctx->count % SM3_BLOCK_SIZE);
    sctx->count += len;
    if (partial + len >= SM3_BLOCK_SIZE) {
        uint32_t W[16];
        // First completes the block begun earlier. With 70 bytes counted, 6 are waiting; adding
        // 130 takes 58 to fill the block, hashes one more block of 64 directly from data, and
        // keeps the last 8.
        if (partial > 0) {
            uint32_t fill = SM3_BLOCK_SIZE - partial;
            memcpy(sctx->buffer + partial, data, fill);
            data += fill;
            len -= fill;
            sm3_transform(sctx, sctx->buffer, W);
        }
        uint32_t blocks = len / SM3_BLOCK_SIZE;
        sm3_block(sctx, data, (int32_t)blocks, W);
        data += (size_t)blocks * SM3_BLOCK_SIZE;
        len %= SM3_BLOCK_SIZE;
        OPENSSL_cleanse(W, sizeof(W));
        partial = 0;
    }
    if (len > 0) {
        memcpy(sctx->buffer + partial, data, len);
    }
}

void sm3_final_padding(sm3_state *sctx, uint8_t *out)
{
    uint32_t W[16];
    uint32_t partial = (uint32_t)(sctx->count % SM3_BLOCK_SIZE);
    uint64_t bits = sctx->count * 8;
    sctx->buffer[partial] = 0x80;
    partial++;
    // The length field needs the last 8 bytes of a block. A 55-byte tail plus 0x80 makes 56 and
    // just fits; a 60-byte tail makes 61, so that block is closed with zeros and the length goes
    // into a second one.
    if (partial > 56) {
        memset(sctx->buffer + partial, 0, SM3_BLOCK_SIZE - partial);
        sm3_transform(sctx, sctx->buffer, W);
        partial = 0;
    }
    memset(sctx->buffer + partial, 0, 56 - partial);
    Sm3PutBe32(sctx->buffer + 56, (uint32_t)(bits >> 32));
    Sm3PutBe32(sctx->buffer + 60, (uint32_t)bits);
    sm3_transform(sctx, sctx->buffer, W);
    OPENSSL_cleanse(W, sizeof(W));
    _sm3_final(sctx, out);
}

// Writes the state as 32 big-endian bytes without padding. Bytes still waiting in the buffer are
// not part of the result.
void _sm3_final(sm3_state *sctx, uint8_t *out)
{
    for (int i = 0; i < 8; i++) {
        Sm3PutBe32(out + 4 * i, sctx->state[i]);
    }
}

void sm3(const uint8_t *in, uint32_t ilen, uint8_t *out)
{
    unsigned int outLen = 0;
    // Gives EVP_Digest a real address when the input is null and empty.
    static const uint8_t empty = 0;
    // The default provider serves SM3; a failure here would mean a broken OpenSSL install.
    if (EVP_Digest(in != NULL ? in : &empty, ilen, out, &outLen, EVP_sm3(), NULL) != 1) {
        sm3_state ctx;
        sm3_init(&ctx);
        _sm3_update(&ctx, in, ilen);
        sm3_final_padding(&ctx, out);
        OPENSSL_cleanse(&ctx, sizeof(ctx));
    }
}

void sm3_hmac_init(sm3_state *sctx, const uint8_t *key, uint32_t keylen)
{
    uint8_t digest[SM3_DIGEST_SIZE];
    // A key longer than one block is replaced by its digest; a shorter one counts as extended with
    // zeros, since the remaining pad bytes stay 0x36 and 0x5C.
    if (keylen > SM3_BLOCK_SIZE) {
        sm3(key, keylen, digest);
        key = digest;
        keylen = SM3_DIGEST_SIZE;
    }
    memset(sctx->ipad, 0x36, SM3_BLOCK_SIZE);
    memset(sctx->opad, 0x5C, SM3_BLOCK_SIZE);
    for (uint32_t i = 0; i < keylen; i++) {
        sctx->ipad[i] ^= key[i];
        sctx->opad[i] ^= key[i];
    }
    // key may point into digest, so the wipe has to follow the loop.
    OPENSSL_cleanse(digest, sizeof(digest));
    sm3_init(sctx);
    _sm3_update(sctx, sctx->ipad, SM3_BLOCK_SIZE);
}

void sm3_hmac_update(sm3_state *sctx, const uint8_t *data, uint32_t len)
{
    _sm3_update(sctx, data, len);
}

// The data must bring its own padding, with a bit count that includes the 64-byte ipad block: a
// 100-byte message is padded to 128 bytes and carries (64 + 100) * 8 = 1312. The outer hash is
// padded here as usual.
void sm3_hamc_final(sm3_state *sctx, uint8_t *out)
{
    uint8_t inner[SM3_DIGEST_SIZE];
    _sm3_final(sctx, inner);
    // Resets only state and count, so opad is still there for the next line.
    sm3_init(sctx);
    _sm3_update(sctx, sctx->opad, SM3_BLOCK_SIZE);
    _sm3_update(sctx, inner, SM3_DIGEST_SIZE);
    sm3_final_padding(sctx, out);
    OPENSSL_cleanse(inner, sizeof(inner));
}

void sm3_hmac(const uint8_t *key, uint32_t keylen, const uint8_t *data, uint32_t len, uint8_t *out)
{
    sm3_state ctx;
    memset(&ctx, 0, sizeof(ctx));
    sm3_hmac_init(&ctx, key, keylen);
    sm3_hmac_update(&ctx, data, len);
    sm3_hamc_final(&ctx, out);
    OPENSSL_cleanse(&ctx, sizeof(ctx));
}

// Hashes the two pad blocks once and keeps the resulting states, which saves two compressions for
// each message. The result can make tags in place of the key, so it must be kept and wiped like
// one.
void sm3_hmac_prepare(sm3_hmac_key *hk, const uint8_t *key, uint32_t keylen)
{
    sm3_state ctx;
    memset(&ctx, 0, sizeof(ctx));
    sm3_hmac_init(&ctx, key, keylen);
    memcpy(hk->inner, ctx.state, sizeof(hk->inner));
    // Points into ctx, which is therefore wiped only after the outer state has taken it in.
    const uint8_t *opad = ctx.opad;
    sm3_state outer;
    memset(&outer, 0, sizeof(outer));
    sm3_init(&outer);
    _sm3_update(&outer, opad, SM3_BLOCK_SIZE);
    memcpy(hk->outer, outer.state, sizeof(hk->outer));
    OPENSSL_cleanse(&ctx, sizeof(ctx));
    OPENSSL_cleanse(&outer, sizeof(outer));
}

// Gives the same tag as sm3_hmac and has the same rule for its data. It leaves hk unchanged, so
// one prepared key serves many messages.
void sm3_hmac_prepared(const sm3_hmac_key *hk, const uint8_t *data, uint32_t len, uint8_t *out)
{
    sm3_state ctx;
    memcpy(ctx.state, hk->inner, sizeof(hk->inner));
    ctx.count = SM3_BLOCK_SIZE;
    _sm3_update(&ctx, data, len);
    uint8_t inner[SM3_DIGEST_SIZE];
    _sm3_final(&ctx, inner);
    memcpy(ctx.state, hk->outer, sizeof(hk->outer));
    // The pad block counts as already hashed: the final padding then sees 64 + 32 = 96 bytes and
    // writes 768 bits.
    ctx.count = SM3_BLOCK_SIZE;
    _sm3_update(&ctx, inner, SM3_DIGEST_SIZE);
    sm3_final_padding(&ctx, out);
    OPENSSL_cleanse(inner, sizeof(inner));
    OPENSSL_cleanse(&ctx, sizeof(ctx));
}
