// Old code in the benchmarks only: the byte-table SM4 the security engine ran before it took
// Crypto++'s, kept as the baseline of bench_securityengine. Nothing in the product links it.
#ifndef QN_SM4_TABLE_BASELINE_H
#define QN_SM4_TABLE_BASELINE_H

#include <stdint.h>

#include "securityengine/CryptoAlgo/qn_sm4.h"

namespace sm4_table_baseline {

int crypto_sm4_expand_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len);
int crypto_sm4_set_key(crypto_sm4_ctx *ctx, const uint8_t *in_key, uint32_t key_len);
void sm4_do_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in);
void sm4_encrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len);
void sm4_decrypt_ecb(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len);
void sm4_encrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv);
void sm4_decrypt_cbc(const uint8_t *in_key, uint32_t key_len, uint8_t *out, const uint8_t *in, uint32_t in_len,
                     const uint8_t *iv);

} // namespace sm4_table_baseline

#endif
