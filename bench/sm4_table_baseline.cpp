// Old code in the benchmarks only: the byte-table SM4 the security engine ran before it took
// Crypto++'s, kept as the baseline of bench_securityengine. Nothing in the product links it.
#include "bench/sm4_table_baseline.h"

#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>

namespace sm4_table_baseline {
namespace {

// Encrypts and decrypts whole 16-byte blocks with SM4, in ECB and CBC mode, on raw byte buffers.
// An ECB or CBC call checks the lengths, expands the key into a Schedule on its stack, and runs
// blocks through Crypt or Crypt4, which take the encryption or the decryption round keys alike.
// The tables are built from this S-box by constexpr constructors, so it has to stand before them
// and stay constexpr. Nothing is kept between calls: the only shared data is constant.
constexpr uint8_t sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05, //
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, //
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62, //
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6, //
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8, //
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35, //
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87, //
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e, //
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1, //
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3, //
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f, //
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51, //
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8, //
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0, //
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84, //
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48, //
};

const uint32_t fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK_i: byte j of constant i is (4i + j) * 7 mod 256.
struct CkTable {
    // Each new byte pushes the earlier ones up, so j = 0 ends in the top byte. For i = 1 the bytes
    // are 28, 35, 42 and 49, which gives 0x1c232a31.
    uint32_t v[SM4_ROUNDS];
    constexpr CkTable() : v()
    {
        for (uint32_t i = 0; i < SM4_ROUNDS; i++) {
            uint32_t w = 0;
            for (uint32_t j = 0; j < 4; j++)
                w = (w << 8) | (((4 * i + j) * 7) & 0xff);
            v[i] = w;
        }
    }
};
constexpr CkTable ck;

// n has to be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t Rotl(uint32_t x, uint32_t n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr uint32_t sm4_enc_lin_sub(uint32_t x)
{
    return x ^ Rotl(x, 2) ^ Rotl(x, 10) ^ Rotl(x, 18) ^ Rotl(x, 24);
}

constexpr uint32_t sm4_key_lin_sub(uint32_t x)
{
    return x ^ Rotl(x, 13) ^ Rotl(x, 23);
}

// Puts each byte through the S-box in its own place. Only the key schedule comes this way; the
// data rounds use the tables below.
inline uint32_t sm4_t_non_lin_sub(uint32_t x)
{
    return static_cast<uint32_t>(sbox[x >> 24]) << 24 | static_cast<uint32_t>(sbox[(x >> 16) & 0xff]) << 16 |
           static_cast<uint32_t>(sbox[(x >> 8) & 0xff]) << 8 | sbox[x & 0xff];
}

// T (L after tau) of each byte position, precomputed from the S-box at build time: as tau works
// byte by byte and L is linear, T of a word is the XOR of its four bytes' entries. The round
// then costs four lookups instead of four substitutions and four rotations.
struct TTables {
    // The first index is the byte position, 0 for the top byte, so the shift runs 24, 16, 8, 0.
    // For example t[0][0] is L of 0xd6000000, that is 0x8ed55b5b.
    uint32_t t[4][256];
    constexpr TTables() : t()
    {
        for (uint32_t b = 0; b < 4; b++)
            for (uint32_t x = 0; x < 256; x++)
                t[b][x] = sm4_enc_lin_sub(static_cast<uint32_t>(sbox[x]) << (24 - 8 * b));
    }
};
constexpr TTables tt;

inline uint32_t sm4_enc_sub(uint32_t x)
{
    return tt.t[0][x >> 24] ^ tt.t[1][(x >> 16) & 0xff] ^ tt.t[2][(x >> 8) & 0xff] ^ tt.t[3][x & 0xff];
}

// The key schedule has its own linear step, with rotations by 13 and 23, so the tables in tt
// cannot serve it.
inline uint32_t sm4_key_sub(uint32_t x)
{
    return sm4_key_lin_sub(sm4_t_non_lin_sub(x));
}

// Returns the word that takes the place of x0. Callers overwrite x0 and shift the roles of the
// four words instead of moving them.
inline uint32_t sm4_round(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3, uint32_t rk)
{
    return x0 ^ sm4_enc_sub(x1 ^ x2 ^ x3 ^ rk);
}

// SM4 words are big-endian. Putting them together byte by byte gives the same result on every host
// and asks no alignment of p.
inline uint32_t Load32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

inline void Store32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void Crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in)
{
    // The whole block is read before anything is stored, so out may be the same buffer as in.
    uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
    // Four rounds replace each word once, after which the names fit their roles again; SM4_ROUNDS
    // must therefore be a multiple of 4.
    for (int i = 0; i < SM4_ROUNDS; i += 4) {
        x0 = sm4_round(x0, x1, x2, x3, rk[i]);
        x1 = sm4_round(x1, x2, x3, x0, rk[i + 1]);
        x2 = sm4_round(x2, x3, x0, x1, rk[i + 2]);
        x3 = sm4_round(x3, x0, x1, x2, rk[i + 3]);
    }
    // SM4 ends by reversing the word order. This makes decryption the same routine with the round
    // keys taken backwards.
    Store32(out, x3);
    Store32(out + 4, x2);
    Store32(out + 8, x1);
    Store32(out + 12, x0);
}

// Four independent blocks at once: their rounds interleave, so the lookups of one block fill
// the wait on another's (decryption in CBC mode and ECB have no chain between blocks).
inline void Crypt4(const uint32_t *rk, uint8_t *out, const uint8_t *in)
{
    // All 64 bytes are loaded before the first store, so this too can work in place.
    uint32_t x[4][4];
    for (int b = 0; b < 4; b++)
        for (int w = 0; w < 4; w++)
            x[b][w] = Load32(in + 16 * b + 4 * w);
    for (int i = 0; i < SM4_ROUNDS; i++) {
        // Word n is the oldest of its block and is replaced in this round. For i = 5 that is word
        // 1, mixed with words 2, 3 and 0.
        const int n = i & 3;
        for (int b = 0; b < 4; b++)
            x[b][n] = sm4_round(x[b][n], x[b][(n + 1) & 3], x[b][(n + 2) & 3], x[b][(n + 3) & 3], rk[i]);
    }
    for (int b = 0; b < 4; b++)
        for (int w = 0; w < 4; w++)
            Store32(out + 16 * b + 4 * w, x[b][3 - w]);
}

// Dst may be A or B: byte i of both is read before byte i of Dst is written.
inline void XorBlock(uint8_t *Dst, const uint8_t *A, const uint8_t *B)
{
    for (int i = 0; i < SM4_BLOCK_SIZE; i++)
        Dst[i] = static_cast<uint8_t>(A[i] ^ B[i]);
}

// A schedule on the stack, wiped when the call ends.
struct Schedule {
    crypto_sm4_ctx Ctx;
    bool Ok;
    // The qualified name turns off argument-dependent lookup, so a function of the same name
    // declared beside crypto_sm4_ctx is not considered.
    Schedule(const uint8_t *Key, uint32_t KeyLen)
        : Ctx(), Ok(sm4_table_baseline::crypto_sm4_expand_key(&Ctx, Key, KeyLen) == 0)
    {}
    ~Schedule() { OPENSSL_cleanse(&Ctx, sizeof(Ctx)); }
    // A copy would be a second set of round keys with its own lifetime, so copying is off.
    Schedule(const Schedule &) = delete;
    Schedule &operator=(const Schedule &) = delete;
};

// There is no padding here: 48 bytes pass, 20 or 0 do not. On a refusal the callers return at once
// and leave the output untouched.
bool LengthFits(uint32_t KeyLen, uint32_t InLen)
{
    return KeyLen == SM4_KEY_SIZE && InLen % SM4_BLOCK_SIZE == 0 && InLen != 0;
}

void Ecb(bool Enc, const uint8_t *Key, uint32_t KeyLen, uint8_t *Out, const uint8_t *In, uint32_t InLen)
{
    if (!LengthFits(KeyLen, InLen))
        return;
    Schedule s(Key, KeyLen);
    // The direction is decided here alone, by the order of the round keys.
    const uint32_t *rk = Enc ? s.Ctx.rkey_enc : s.Ctx.rkey_dec;
    uint32_t off = 0;
    // Groups of four go first, single blocks take the rest: 96 bytes are one Crypt4 and two Crypt
    // calls.
    for (; off + 4 * SM4_BLOCK_SIZE <= InLen; off += 4 * SM4_BLOCK_SIZE)
        Crypt4(rk, Out + off, In + off);
    for (; off < InLen; off += SM4_BLOCK_SIZE)
        Crypt(rk, Out + off, In + off);
}

} // namespace

// Fills both key orders in one pass. A wrong key length gives -EINVAL and leaves ctx as it was.
int crypto_sm4_expand_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len)
{
    if (key_len != SM4_KEY_SIZE)
        return -EINVAL;
    uint32_t k[4];
    for (int i = 0; i < 4; i++)
        k[i] = Load32(in_key + 4 * i) ^ fk[i];
    // k is a ring of the last four words. Each round key replaces the oldest one and feeds the
    // next rounds, so the order of the loop matters.
    for (int i = 0; i < SM4_ROUNDS; i++) {
        const uint32_t rk = k[i & 3] ^ sm4_key_sub(k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ ck.v[i]);
        k[i & 3] = rk;
        ctx->rkey_enc[i] = rk;
        // The same key from the other end: with 32 rounds, the key of round 0 goes to
        // rkey_dec[31].
        ctx->rkey_dec[SM4_ROUNDS - 1 - i] = rk;
    }
    // k now holds the last four round keys, from which the schedule can be run back to the key.
    // Unlike a plain memset, this wipe is not optimized away.
    OPENSSL_cleanse(k, sizeof(k));
    return 0;
}

int crypto_sm4_set_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len)
{
    return sm4_table_baseline::crypto_sm4_expand_key(ctx, in_key, key_len);
}

// Handles one block without any checks. The caller picks the direction by passing rkey_enc or
// rkey_dec.
void sm4_do_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in)
{
    Crypt(rk, out, in);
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
    Schedule s(in_key, key_len);
    // A null iv counts as sixteen zero bytes.
    uint8_t chain[SM4_BLOCK_SIZE] = {0};
    if (iv != nullptr)
        memcpy(chain, iv, SM4_BLOCK_SIZE);
    // Each block needs the cipher text of the one before, so Crypt4 cannot be used. The input is
    // mixed into chain before the output is written, which lets out equal in.
    for (uint32_t off = 0; off < in_len; off += SM4_BLOCK_SIZE) {
        XorBlock(chain, chain, in + off);
        Crypt(s.Ctx.rkey_enc, out + off, chain);
        memcpy(chain, out + off, SM4_BLOCK_SIZE);
    }
}

void sm4_decrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv)
{
    if (!LengthFits(key_len, in_len))
        return;
    Schedule s(in_key, key_len);
    uint8_t chain[SM4_BLOCK_SIZE] = {0};
    if (iv != nullptr)
        memcpy(chain, iv, SM4_BLOCK_SIZE);
    // Four blocks at a time: their cipher text is kept before an in-place call overwrites it.
    uint8_t kept[4 * SM4_BLOCK_SIZE];
    uint32_t off = 0;
    for (; off + sizeof(kept) <= in_len; off += sizeof(kept)) {
        memcpy(kept, in + off, sizeof(kept));
        Crypt4(s.Ctx.rkey_dec, out + off, kept);
        // The first block of a group takes the last cipher block of the group before, or the iv;
        // the other three take their predecessors from kept.
        XorBlock(out + off, out + off, chain);
        for (uint32_t b = 1; b < 4; b++)
            XorBlock(out + off + 16 * b, out + off + 16 * b, kept + 16 * (b - 1));
        // This must come from kept: with out equal to in, the input already holds plain text here.
        memcpy(chain, kept + 3 * SM4_BLOCK_SIZE, SM4_BLOCK_SIZE);
    }
    // Up to three blocks are left. With 80 bytes, the fifth block is XORed with the fourth cipher
    // block, left in chain by the loop above.
    for (; off < in_len; off += SM4_BLOCK_SIZE) {
        memcpy(kept, in + off, SM4_BLOCK_SIZE);
        Crypt(s.Ctx.rkey_dec, out + off, kept);
        XorBlock(out + off, out + off, chain);
        memcpy(chain, kept, SM4_BLOCK_SIZE);
    }
    OPENSSL_cleanse(kept, sizeof(kept));
}

} // namespace sm4_table_baseline
