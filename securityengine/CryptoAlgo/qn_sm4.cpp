#include "securityengine/CryptoAlgo/qn_sm4.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <cryptopp/config_ver.h>
#include <cryptopp/sm4.h>
#include <openssl/crypto.h>

// Decryption below reaches Crypto++'s round keys through the protected member of its SM4 (stable
// since 6.0); a later major version is checked before it is taken.
static_assert(CRYPTOPP_VERSION >= 600 && CRYPTOPP_VERSION < 900, "SM4 round-key access checked on Crypto++ 6 to 8");

namespace {

constexpr uint8_t kZeroKey[SM4_KEY_SIZE] = {};
constexpr uint8_t kZeroIv[SM4_BLOCK_SIZE] = {};
// Blocks deciphered per batch: the batch's cipher text is copied first, so in place is safe, and
// the AES-NI path takes four blocks at a time.
constexpr uint32_t kBatch = 16;
// Buffers enciphered side by side: whole groups of the four blocks the AES-NI path takes at once.
constexpr uint32_t kLanes = 8;

// Crypto++'s SM4 encryption, whose AES-NI path also serves decryption: SM4 deciphers with the
// encryption rounds run with the round keys in reverse order. Crypto++'s own decryption stays on
// byte tables, which is why it is not used.
class Rounds final : public CryptoPP::SM4::Encryption {
public:
    void Key(const uint8_t *K, bool Decrypt)
    {
        SetKey(K, SM4_KEY_SIZE);
        Check();
        if (Decrypt)
            std::reverse(m_rkeys.begin(), m_rkeys.end());
    }
    void Assign(const uint32_t *Rk)
    {
        SetKey(kZeroKey, SM4_KEY_SIZE);
        Check();
        memcpy(m_rkeys.data(), Rk, SM4_ROUNDS * sizeof(uint32_t));
    }
    const uint32_t *Keys() const { return m_rkeys.data(); }
    // Len bytes of whole blocks; Xor as Crypto++'s flags say (BT_XorInput: before the rounds).
    void Blocks(const uint8_t *In, const uint8_t *Xor, uint8_t *Out, size_t Len, CryptoPP::word32 Flags) const
    {
        static_cast<const CryptoPP::BlockTransformation &>(*this).AdvancedProcessBlocks(In, Xor, Out, Len, Flags);
    }

private:
    void Check() const
    {
        if (m_rkeys.size() != SM4_ROUNDS) {
            fprintf(stderr, "SM4: Crypto++ keeps %zu round keys, 32 expected\n", m_rkeys.size());
            abort();
        }
    }
};

// One key, prepared both ways.
struct Prepared {
    uint8_t Key[SM4_KEY_SIZE] = {};
    bool Set = false;
    Rounds Enc, Dec;
};

// Each thread's recently used keys (a tunnel's packets come under a few keys at a time). A key
// pushed out, or the thread's end, wipes its schedule (Crypto++ clears its blocks).
constexpr int kCacheKeys = 8;
struct KeyCache {
    Prepared Slot[kCacheKeys];
    int Last = 0; // the slot of the latest hit, tried first
    int Next = 0; // the slot a new key takes
    ~KeyCache()
    {
        for (Prepared &p : Slot)
            OPENSSL_cleanse(p.Key, sizeof(p.Key));
    }
};
thread_local KeyCache t_Keys;

Prepared &Prepare(const uint8_t *Key)
{
    KeyCache &c = t_Keys;
    for (int i = 0; i < kCacheKeys; i++) {
        int s = (c.Last + i) % kCacheKeys;
        if (c.Slot[s].Set && CRYPTO_memcmp(c.Slot[s].Key, Key, SM4_KEY_SIZE) == 0) {
            c.Last = s;
            return c.Slot[s];
        }
    }
    int s = c.Next;
    c.Next = (c.Next + 1) % kCacheKeys;
    Prepared &p = c.Slot[s];
    memcpy(p.Key, Key, SM4_KEY_SIZE);
    p.Enc.Key(Key, false);
    p.Dec.Key(Key, true);
    p.Set = true;
    c.Last = s;
    return p;
}

bool LengthFits(uint32_t KeyLen, uint32_t InLen)
{
    return KeyLen == SM4_KEY_SIZE && InLen % SM4_BLOCK_SIZE == 0 && InLen != 0;
}

void Ecb(bool Enc, const uint8_t *Key, uint32_t KeyLen, uint8_t *Out, const uint8_t *In, uint32_t InLen)
{
    if (!LengthFits(KeyLen, InLen))
        return;
    Prepared &p = Prepare(Key);
    (Enc ? p.Enc : p.Dec).Blocks(In, nullptr, Out, InLen, CryptoPP::BlockTransformation::BT_AllowParallel);
}

} // namespace

int crypto_sm4_expand_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len)
{
    if (key_len != SM4_KEY_SIZE)
        return -EINVAL;
    Rounds r;
    r.Key(in_key, false);
    for (int i = 0; i < SM4_ROUNDS; i++) {
        ctx->rkey_enc[i] = r.Keys()[i];
        ctx->rkey_dec[SM4_ROUNDS - 1 - i] = r.Keys()[i];
    }
    return 0;
}

int crypto_sm4_set_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len)
{
    return crypto_sm4_expand_key(ctx, in_key, key_len);
}

void sm4_do_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in)
{
    Rounds r;
    r.Assign(rk);
    r.Blocks(in, nullptr, out, SM4_BLOCK_SIZE, 0);
}

void sm4_encrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len)
{
    Ecb(true, in_key, key_len, out, in, in_len);
}

void sm4_decrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len)
{
    Ecb(false, in_key, key_len, out, in, in_len);
}

void sm4_encrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv)
{
    if (!LengthFits(key_len, in_len))
        return;
    const Rounds &r = Prepare(in_key).Enc;
    uint8_t first[SM4_BLOCK_SIZE] = {0};
    if (iv != nullptr)
        memcpy(first, iv, SM4_BLOCK_SIZE);
    // Each block is chained to the output just written: E(in XOR previous).
    const uint8_t *chain = first;
    for (uint32_t off = 0; off < in_len; off += SM4_BLOCK_SIZE) {
        r.Blocks(in + off, chain, out + off, SM4_BLOCK_SIZE, CryptoPP::BlockTransformation::BT_XorInput);
        chain = out + off;
    }
}

void sm4_decrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv)
{
    if (!LengthFits(key_len, in_len))
        return;
    const Rounds &r = Prepare(in_key).Dec;
    // kept: the previous cipher block, then the batch's cipher text, so that out[i] =
    // D(kept[i + 1]) XOR kept[i] reads nothing an in-place call has overwritten.
    uint8_t kept[(kBatch + 1) * SM4_BLOCK_SIZE];
    memset(kept, 0, SM4_BLOCK_SIZE);
    if (iv != nullptr)
        memcpy(kept, iv, SM4_BLOCK_SIZE);
    for (uint32_t off = 0; off < in_len;) {
        uint32_t n = std::min<uint32_t>(in_len - off, kBatch * SM4_BLOCK_SIZE);
        memcpy(kept + SM4_BLOCK_SIZE, in + off, n);
        r.Blocks(kept + SM4_BLOCK_SIZE, kept, out + off, n, CryptoPP::BlockTransformation::BT_AllowParallel);
        memcpy(kept, kept + n, SM4_BLOCK_SIZE);
        off += n;
    }
    OPENSSL_cleanse(kept, sizeof(kept));
}

void sm4_encrypt_cbc_many(const uint8_t *in_key, uint32_t key_len, const sm4_cbc_buf *bufs, uint32_t n)
{
    if (key_len != SM4_KEY_SIZE || bufs == nullptr || n == 0)
        return;
    const Rounds &r = Prepare(in_key).Enc;
    // A lane is one buffer under way: the offset of its next block and the block it chains to.
    struct Lane {
        const sm4_cbc_buf *B;
        uint32_t Off;
        const uint8_t *Chain;
    };
    Lane lane[kLanes];
    alignas(16) uint8_t blk[kLanes * SM4_BLOCK_SIZE];
    uint32_t active = 0, next = 0;
    for (;;) {
        // Every free lane takes the next buffer, so lanes stay full while buffers remain.
        while (active < kLanes && next < n) {
            const sm4_cbc_buf *b = &bufs[next++];
            if (b->len != 0 && b->len % SM4_BLOCK_SIZE == 0)
                lane[active++] = {b, 0, b->iv != nullptr ? b->iv : kZeroIv};
        }
        if (active == 0)
            break;
        for (uint32_t k = 0; k < active; k++) {
            const uint8_t *in = lane[k].B->in + lane[k].Off;
            for (uint32_t i = 0; i < SM4_BLOCK_SIZE; i++)
                blk[k * SM4_BLOCK_SIZE + i] = static_cast<uint8_t>(in[i] ^ lane[k].Chain[i]);
        }
        r.Blocks(blk, nullptr, blk, active * SM4_BLOCK_SIZE, CryptoPP::BlockTransformation::BT_AllowParallel);
        uint32_t kept = 0;
        for (uint32_t k = 0; k < active; k++) {
            uint8_t *out = lane[k].B->out + lane[k].Off;
            memcpy(out, blk + k * SM4_BLOCK_SIZE, SM4_BLOCK_SIZE);
            lane[k].Chain = out;
            lane[k].Off += SM4_BLOCK_SIZE;
            if (lane[k].Off < lane[k].B->len)
                lane[kept++] = lane[k];
        }
        active = kept;
    }
    OPENSSL_cleanse(blk, sizeof(blk));
}

bool sm4_hw_accelerated(void)
{
    Rounds r;
    return r.AlgorithmProvider() == "AESNI";
}
