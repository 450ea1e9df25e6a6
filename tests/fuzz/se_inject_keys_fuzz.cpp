// Key injection over arbitrary wrapped KEKs and TIKs and their lengths.
// Input: byte 0 splits the rest into the wrapped KEK and the wrapped TIK (at byte 0 times 2),
// byte 1 gives the two indexes (low and high nibble); the rest is the two wrapped keys.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "securityengine/CryptoCard/quiltnetSecureManager.h"
#include "tests/fuzz/se_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (!QN_FuzzSeEngine() || Size < 2 || Size > 4096)
        return 0;
    size_t rest = Size - 2;
    size_t split = (size_t)Data[0] * 2;
    if (split > rest)
        split = rest;
    std::vector<uint8_t> kek(Data + 2, Data + 2 + split), tik(Data + 2 + split, Data + Size);
    QN_ERR_T ret = QN_CryptoInjectKeys(kek.data(), (uint16_t)kek.size(), tik.data(), (uint16_t)tik.size(), Data[1] & 15,
                                       Data[1] >> 4);
    // A TIK that did not import takes its KEK with it.
    if (ret != 0 && QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM4, 2))
        abort();
    QN_FuzzSeNoKeyLoaded();
    (void)QN_CryptoDelSymmKey(2);
    return 0;
}
