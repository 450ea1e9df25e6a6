// SM2 decryption with a stored private key over arbitrary ciphertexts, lengths and capacities.
// Input: byte 0 picks the key index (0, the stored pair's 1, or an empty 2), bytes 1 and 2 are
// the output capacity (little-endian), the rest is the ciphertext.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "securityengine/CryptoAlgo/qn_crypto_ops.h"
#include "tests/fuzz/se_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (!QN_FuzzSeEngine() || Size < 3 || Size > 4096)
        return 0;
    uint32_t index = Data[0] % 3;
    uint32_t cap = (uint32_t)Data[1] | (uint32_t)Data[2] << 8;
    std::vector<uint8_t> in(Data + 3, Data + Size), out(cap);
    uint32_t len = cap;
    QN_ERR_T ret = QN_CryptoDecryptByPriKey(index, in.data(), (uint32_t)in.size(), out.data(), &len);
    if (ret == 0 && (in.size() < 97 || len != in.size() - 96 || len > cap))
        abort();
    QN_FuzzSeNoKeyLoaded();
    return 0;
}
