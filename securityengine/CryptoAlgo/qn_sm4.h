// SM4 (GB/T 32907): key schedule, one block with given round keys, and ECB and CBC over whole
// 16-byte blocks without padding. The cipher is Crypto++'s, on its AES-NI path (the S-box
// through the AES unit, no secret-indexed table); decryption runs that same path with the round
// keys reversed. The mode functions keep each thread's recent keys prepared, so a packet under
// a key already seen pays no key schedule.
#ifndef QN_SM4_H
#define QN_SM4_H

#include <stdint.h>

#define SM4_BLOCK_SIZE 16
#define SM4_KEY_SIZE 16
#define SM4_ROUNDS 32

typedef struct crypto_sm4_ctx {
    uint32_t rkey_enc[SM4_ROUNDS]; // in the order encryption uses them
    uint32_t rkey_dec[SM4_ROUNDS]; // rkey_dec[i] == rkey_enc[31 - i]
} crypto_sm4_ctx;

// 0, or -22 when key_len is not 16 (ctx untouched).
int crypto_sm4_expand_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len);
int crypto_sm4_set_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len);
// One block through the 32 rounds with rk; out may be in. With rkey_dec it decrypts.
void sm4_do_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in);

// in_len is a multiple of 16; in_len / 16 blocks are processed and in_len bytes written. Every
// mode works in place. A key_len other than 16, or a length that is not a whole number of
// blocks, writes nothing. A null iv means sixteen zero bytes; iv is never written.
void sm4_encrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len);
void sm4_decrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len);
void sm4_encrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv);
void sm4_decrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv);

// One buffer of a several-buffer CBC encryption: len bytes from in to out (may be in), chained
// from iv (null: zero bytes).
typedef struct sm4_cbc_buf {
    uint8_t *out;
    const uint8_t *in;
    uint32_t len;
    const uint8_t *iv;
} sm4_cbc_buf;

// CBC-encrypts each of n buffers under one key, each as sm4_encrypt_cbc would. CBC chains the
// blocks of one buffer, but separate buffers are independent: their blocks go through the rounds
// side by side (the AES-NI path takes several blocks at once), which a single buffer cannot do.
// A buffer that is not a whole number of blocks (or empty) is left unwritten; buffers must not
// overlap one another.
void sm4_encrypt_cbc_many(const uint8_t *in_key, uint32_t key_len, const sm4_cbc_buf *bufs, uint32_t n);

// Whether the cipher runs on the AES-NI path on this machine (else Crypto++'s portable rounds).
bool sm4_hw_accelerated(void);

#endif
