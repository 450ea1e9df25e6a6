// SM3 (GB/T 32905) and an HMAC over it, in the calling forms the rest of the engine uses.
// The full digest comes from OpenSSL; the bare chaining value after whole 64-byte blocks (which
// the HMAC final step and the device's block hash need, and which no EVP call gives) comes from
// Crypto++'s SM3 compression.
//
// The HMAC takes its inner value without padding: over data that already carries the SM3
// padding of a 64 + |M| byte message (QN_CryptoDataPadding under the HMAC rule) it equals the
// RFC 2104 HMAC-SM3 of M; bytes behind the last whole 64-byte block do not enter it.
#ifndef QN_SM3_H
#define QN_SM3_H

#include <stdint.h>

#define SM3_BLOCK_SIZE 64
#define SM3_DIGEST_SIZE 32

typedef struct sm3_state {
    uint32_t state[8]; // chaining value V
    uint64_t count;    // bytes absorbed since sm3_init
    uint8_t buffer[SM3_BLOCK_SIZE];
    uint8_t ipad[SM3_BLOCK_SIZE];
    uint8_t opad[SM3_BLOCK_SIZE];
} sm3_state;

void sm3_init(sm3_state *sctx);
// One compression of the 64 bytes at data; W is 16 words of scratch.
void sm3_transform(sm3_state *sctx, const uint8_t *data, uint32_t W[16]);
void sm3_block(sm3_state *sctx, const uint8_t *data, int32_t blocks, uint32_t W[16]);
void _sm3_update(sm3_state *sctx, const uint8_t *data, uint32_t len);
void sm3_final_padding(sm3_state *sctx, uint8_t *out);
// V as it stands, big-endian: no padding, pending bytes ignored.
void _sm3_final(sm3_state *sctx, uint8_t *out);
void sm3(const uint8_t *in, uint32_t ilen, uint8_t *out);

void sm3_hmac_init(sm3_state *sctx, const uint8_t *key, uint32_t keylen);
void sm3_hmac_update(sm3_state *sctx, const uint8_t *data, uint32_t len);
void sm3_hamc_final(sm3_state *sctx, uint8_t *out);
void sm3_hmac(const uint8_t *key, uint32_t keylen, const uint8_t *data, uint32_t len, uint8_t *out);

// An HMAC key prepared once for many messages: the chaining values after the key's inner and
// outer pad blocks, which every message under the key would otherwise compress again.
typedef struct sm3_hmac_key {
    uint32_t inner[8];
    uint32_t outer[8];
} sm3_hmac_key;
void sm3_hmac_prepare(sm3_hmac_key *hk, const uint8_t *key, uint32_t keylen);
// The same tag as sm3_hmac with the key hk was prepared from.
void sm3_hmac_prepared(const sm3_hmac_key *hk, const uint8_t *data, uint32_t len, uint8_t *out);

#endif
