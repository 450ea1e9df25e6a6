// SM2 decryption of arbitrary ciphertexts (C1 || C2 || C3) under a fixed private key.
// Input: the ciphertext bytes as received.
#include <stdint.h>
#include <string.h>

#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = [] {
        QN_FuzzQuietStdout();
        return true;
    }();
    (void)quiet;
    static const uint8_t key[SM2_PRI_KEY_LEN] = {0x39, 0x45, 0x20, 0x8f, 0x7b, 0x21, 0x44, 0xb1, 0x3f, 0x36, 0xe3,
                                                 0x8a, 0xc6, 0xd3, 0x9f, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                                 0xb5, 0x1a, 0x42, 0xfb, 0x81, 0xef, 0x4d, 0xf7, 0xc5, 0xb8};
    if (Size > 512)
        return 0;
    uint8_t out[SM2_PLAIN_MAX + SM2_CIPHER_EXTRA];
    uint32_t outLen = 0;
    QN_sm2_decrypt(key, Size != 0 ? Data : out, Size, out, &outLen);
    return 0;
}
