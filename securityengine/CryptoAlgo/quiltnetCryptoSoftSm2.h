// SM2 (GB/T 32918) in the engine's raw byte forms, computed by OpenSSL's SM2 keys and EC calls:
// public key x || y (64 bytes), private key d (32 bytes), signature r || s (64 bytes, over the
// 32-byte digest as given: no identity value is hashed in), ciphertext C1 x || y (64) || C2 ||
// C3 (32). Every refusal returns -1.
#ifndef QUILTNET_CRYPTO_SOFT_SM2_H
#define QUILTNET_CRYPTO_SOFT_SM2_H

#include <stddef.h>
#include <stdint.h>

#define SM2_PUB_KEY_LEN 64
#define SM2_PRI_KEY_LEN 32
#define SM2_SIGNATURE_LEN 64
#define SM2_DIGEST_LEN 32
#define SM2_CIPHER_EXTRA 96 // C1 and C3 around the masked message
#define SM2_PLAIN_MAX 255

typedef struct SM2_POINT {
    uint8_t x[32];
    uint8_t y[32];
} SM2_POINT;

typedef struct SM2_KEY {
    SM2_POINT public_key;
    uint8_t private_key[32];
} SM2_KEY;

typedef struct SM2_SIGNATURE {
    uint8_t r[32];
    uint8_t s[32];
} SM2_SIGNATURE;

int32_t QN_sm2_key_generate(SM2_KEY *key);
int32_t QN_sm2_sign(const uint8_t *key, const uint8_t *dgst, uint8_t *sig, uint32_t *siglen);
int32_t QN_sm2_verify(const uint8_t *key, const uint8_t *dgst, const uint8_t *sig, uint32_t siglen);
int32_t QN_sm2_encrypt(const uint8_t *key, const uint8_t *in, size_t inlen, uint8_t *out, uint32_t *outlen);
int32_t QN_sm2_decrypt(const uint8_t *key, const uint8_t *in, size_t inlen, uint8_t *out, uint32_t *outlen);

#endif
