// The synchronous SM4-CBC + HMAC-SM3 decryption over arbitrary buffers and lengths.
// Input: [0..3] DataInLen, [4..7] DataOffset, [8..11] CipherLen (little-endian, each taken
// modulo a little more than the buffer so that out-of-range values occur), [12] flags: bit 0
// null IV, bit 1 in place, bit 2 short key; [13] IvLen; then the packet bytes (the first 80 are
// the key, the next 32 the IV).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "tests/fuzz/fuzz_quiet.h"

static uint32_t Le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = [] {
        QN_FuzzQuietStdout();
        return true;
    }();
    (void)quiet;
    if (Size < 14 + 80 + 32 || Size > 8192)
        return 0;
    const uint8_t flags = Data[12];
    const uint8_t *key = Data + 14;
    const uint8_t *iv = key + 80;
    std::vector<uint8_t> buf(Data + 14 + 112, Data + Size);
    const uint32_t held = (uint32_t)buf.size();
    const uint32_t bound = held + 33;
    uint32_t dataInLen = Le32(Data) % bound;
    uint32_t offset = Le32(Data + 4) % bound;
    uint32_t cipherLen = Le32(Data + 8) % bound;
    // The caller's contract: DataIn holds DataInLen bytes. Arbitrary lengths beyond the buffer
    // are the checks' business only when they also pass the capacity, so the buffer is held to it.
    if (dataInLen > held)
        dataInLen = held;
    std::vector<uint8_t> out(held + 1);
    uint32_t outLen = (uint32_t)out.size();
    uint8_t tag[32];
    uint32_t tagLen = sizeof(tag);
    uint8_t *dst = (flags & 2) ? buf.data() : out.data();
    if (flags & 2)
        outLen = held;
    QN_CryptoDecryptSm4CbcHmacSync(0, key, (flags & 4) ? 79 : 80, buf.empty() ? nullptr : buf.data(), dataInLen, offset,
                                   cipherLen, (flags & 1) ? nullptr : iv, Data[13], dst, &outLen, tag, &tagLen);
    return 0;
}
