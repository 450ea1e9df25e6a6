// The tunnel packet calls (SM4-CBC + HMAC-SM3) beside OpenSSL's EVP SM4-CBC plus EVP_MAC
// HMAC-SM3 over the same bytes, in the same run: "ratio" is engine time / EVP time. The EVP side
// keeps its cipher and MAC fetched and its contexts allocated across packets, its best case.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "bench/bench_report.h"
#include "bench/sm4_table_baseline.h"
#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "securityengine/CryptoAlgo/qn_sm4.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct EvpSide {
    EVP_CIPHER *Cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_CIPHER_CTX *Ctx = EVP_CIPHER_CTX_new();
    EVP_MAC *Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *MacCtx = EVP_MAC_CTX_new(Mac);
    ~EvpSide()
    {
        EVP_MAC_CTX_free(MacCtx);
        EVP_MAC_free(Mac);
        EVP_CIPHER_CTX_free(Ctx);
        EVP_CIPHER_free(Cipher);
    }
    bool Run(int Enc, const uint8_t *Key, const uint8_t *Iv, uint8_t *Buf, uint32_t Offset, uint32_t PartLen,
             uint32_t MsgLen, uint8_t *Tag)
    {
        char digest[] = "SM3";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        int outl = 0, finl = 0;
        size_t tagLen = 0;
        // Encryption tags its output, decryption its input.
        if (!Enc && (EVP_MAC_init(MacCtx, Key + 16, 64, params) != 1 || EVP_MAC_update(MacCtx, Buf, MsgLen) != 1 ||
                     EVP_MAC_final(MacCtx, Tag, &tagLen, 32) != 1))
            return false;
        if (EVP_CipherInit_ex2(Ctx, Cipher, Key, Iv, Enc, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(Ctx, 0) != 1 ||
            EVP_CipherUpdate(Ctx, Buf + Offset, &outl, Buf + Offset, (int)PartLen) != 1 ||
            EVP_CipherFinal_ex(Ctx, Buf + Offset + outl, &finl) != 1)
            return false;
        if (Enc && (EVP_MAC_init(MacCtx, Key + 16, 64, params) != 1 || EVP_MAC_update(MacCtx, Buf, MsgLen) != 1 ||
                    EVP_MAC_final(MacCtx, Tag, &tagLen, 32) != 1))
            return false;
        return true;
    }
};

// A packet of the given size: an 8-byte clear head, the rest enciphered, then the MAC padding.
void BM_Sm4CbcHmacSyncVsEvp(benchmark::State &state)
{
    const bool encrypt = state.range(0) != 0;
    const uint32_t size = (uint32_t)state.range(1);
    const uint32_t head = 8, part = size - 16;
    std::vector<uint8_t> key(80, 0x11), iv(16, 0x22), pkt(size + 72, 0x33), evpPkt;
    uint32_t total = size, padded = size;
    QN_CryptoDataPadding(CRYPTO_PADDING_MECH_MACH, &total, pkt.data(), &padded, (uint32_t)pkt.size());
    evpPkt = pkt;
    uint8_t tag[32];
    EvpSide evp;
    double engine = 0, baseline = 0;
    for (auto _ : state) {
        uint32_t outLen = padded, tagLen = 32;
        auto t0 = Clock::now();
        QN_ERR_T ret = encrypt ? QN_CryptoEncryptSm4CbcHmacSync(0, key.data(), 80, pkt.data(), padded, head, part,
                                                                iv.data(), 16, pkt.data(), &outLen, tag, &tagLen)
                               : QN_CryptoDecryptSm4CbcHmacSync(0, key.data(), 80, pkt.data(), padded, head, part,
                                                                iv.data(), 16, pkt.data(), &outLen, tag, &tagLen);
        auto t1 = Clock::now();
        bool ok = evp.Run(encrypt, key.data(), iv.data(), evpPkt.data(), head, part, size, tag);
        auto t2 = Clock::now();
        if (ret != 0 || !ok) {
            state.SkipWithError("crypto call failed");
            break;
        }
        benchmark::DoNotOptimize(tag);
        engine += Seconds(t0, t1);
        baseline += Seconds(t1, t2);
    }
    const double n = (double)state.iterations();
    state.counters["engine_ns"] = engine / n * 1e9;
    state.counters["evp_ns"] = baseline / n * 1e9;
    state.counters["ratio"] = baseline > 0 ? engine / baseline : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}
BENCHMARK(BM_Sm4CbcHmacSyncVsEvp)->ArgNames({"enc", "bytes"})->ArgsProduct({{1, 0}, {64, 512, 1408}});

// SM4 alone over a packet's bytes, in place, in the same run: the engine's SM4 (Crypto++ on
// AES-NI, one prepared context per key), the byte-table rounds it ran before (kept in bench/
// only, keyed on each call as they were) and EVP SM4 keyed on each call. "ratio" is engine time
// / table time; "evp_ratio" engine time / EVP time. Mode 0 CBC decrypt, 1 CBC encrypt, 2 ECB
// encrypt.
void BM_Sm4VsTableAndEvp(benchmark::State &state)
{
    const int mode = (int)state.range(0);
    const int enc = mode != 0 ? 1 : 0;
    const uint32_t size = (uint32_t)state.range(1);
    std::vector<uint8_t> key(16, 0x11), iv(16, 0x22), buf(size, 0x33), oldBuf(size, 0x33), evpBuf(size, 0x33);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, mode == 2 ? "SM4-ECB" : "SM4-CBC", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    double engine = 0, table = 0, baseline = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (mode == 2)
            sm4_encrypt_ecb(key.data(), 16, buf.data(), buf.data(), size);
        else if (enc)
            sm4_encrypt_cbc(key.data(), 16, buf.data(), buf.data(), size, iv.data());
        else
            sm4_decrypt_cbc(key.data(), 16, buf.data(), buf.data(), size, iv.data());
        auto t1 = Clock::now();
        if (mode == 2)
            sm4_table_baseline::sm4_encrypt_ecb(key.data(), 16, oldBuf.data(), oldBuf.data(), size);
        else if (enc)
            sm4_table_baseline::sm4_encrypt_cbc(key.data(), 16, oldBuf.data(), oldBuf.data(), size, iv.data());
        else
            sm4_table_baseline::sm4_decrypt_cbc(key.data(), 16, oldBuf.data(), oldBuf.data(), size, iv.data());
        auto t2 = Clock::now();
        int outl = 0, finl = 0;
        bool ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), mode == 2 ? nullptr : iv.data(), enc, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, evpBuf.data(), &outl, evpBuf.data(), (int)size) == 1 &&
                  EVP_CipherFinal_ex(ctx, evpBuf.data() + outl, &finl) == 1;
        EVP_CIPHER_CTX_reset(ctx);
        auto t3 = Clock::now();
        if (!ok || buf != evpBuf || buf != oldBuf) {
            state.SkipWithError(ok ? "the three differ" : "EVP failed");
            break;
        }
        engine += Seconds(t0, t1);
        table += Seconds(t1, t2);
        baseline += Seconds(t2, t3);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    const double n = (double)state.iterations();
    state.counters["engine_ns"] = engine / n * 1e9;
    state.counters["table_ns"] = table / n * 1e9;
    state.counters["evp_ns"] = baseline / n * 1e9;
    state.counters["ratio"] = table > 0 ? engine / table : 0;
    state.counters["evp_ratio"] = baseline > 0 ? engine / baseline : 0;
    state.counters["aesni"] = sm4_hw_accelerated() ? 1 : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}
BENCHMARK(BM_Sm4VsTableAndEvp)->ArgNames({"mode", "bytes"})->ArgsProduct({{0, 1, 2}, {64, 512, 1408}});

// CBC encryption of a batch of packets under one key, in the same run: one by one
// (sm4_encrypt_cbc), side by side (sm4_encrypt_cbc_many) and EVP SM4-CBC on a context keyed once
// per packet. "ratio" is side-by-side time / one-by-one time, "evp_ratio" side by side / EVP.
void BM_Sm4CbcBatchEncrypt(benchmark::State &state)
{
    const uint32_t count = (uint32_t)state.range(0), size = (uint32_t)state.range(1);
    std::vector<uint8_t> key(16, 0x11), iv(16, 0x22);
    std::vector<std::vector<uint8_t>> one(count, std::vector<uint8_t>(size, 0x33)), many = one, evp = one;
    std::vector<sm4_cbc_buf> bufs(count);
    for (uint32_t i = 0; i < count; i++)
        bufs[i] = {many[i].data(), many[i].data(), size, iv.data()};
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    double tOne = 0, tMany = 0, tEvp = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (uint32_t i = 0; i < count; i++)
            sm4_encrypt_cbc(key.data(), 16, one[i].data(), one[i].data(), size, iv.data());
        auto t1 = Clock::now();
        sm4_encrypt_cbc_many(key.data(), 16, bufs.data(), count);
        auto t2 = Clock::now();
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; i++) {
            int outl = 0;
            ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), 1, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                 EVP_CipherUpdate(ctx, evp[i].data(), &outl, evp[i].data(), (int)size) == 1;
        }
        auto t3 = Clock::now();
        if (!ok || one != many || one != evp) {
            state.SkipWithError(ok ? "the three differ" : "EVP failed");
            break;
        }
        tOne += Seconds(t0, t1);
        tMany += Seconds(t1, t2);
        tEvp += Seconds(t2, t3);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    const double n = (double)state.iterations();
    state.counters["one_ns"] = tOne / n * 1e9;
    state.counters["many_ns"] = tMany / n * 1e9;
    state.counters["evp_ns"] = tEvp / n * 1e9;
    state.counters["ratio"] = tOne > 0 ? tMany / tOne : 0;
    state.counters["evp_ratio"] = tEvp > 0 ? tMany / tEvp : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * count * size);
}
BENCHMARK(BM_Sm4CbcBatchEncrypt)->ArgNames({"packets", "bytes"})->ArgsProduct({{1, 4, 8, 32}, {64, 1408}});

// SM2 signing and verification of a 32-byte digest in the engine's raw forms (key and DER
// conversions included) beside the same EVP calls on a ready EVP key: "ratio" is engine / EVP.
// `openssl speed sm2` on the same machine gives the library's own figure for comparison.
void BM_Sm2SignVerifyVsEvp(benchmark::State &state)
{
    const bool sign = state.range(0) != 0;
    SM2_KEY key;
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (QN_sm2_key_generate(&key) != 0 || pkey == nullptr) {
        state.SkipWithError("no SM2 key");
        EVP_PKEY_free(pkey);
        return;
    }
    uint8_t dgst[32] = {1, 2, 3}, sig[64], der[80];
    uint32_t siglen = 0;
    size_t derLen = sizeof(der);
    QN_sm2_sign(key.private_key, dgst, sig, &siglen);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, der, &derLen, dgst, sizeof(dgst));
    double engine = 0, baseline = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int32_t ret =
            sign ? QN_sm2_sign(key.private_key, dgst, sig, &siglen) : QN_sm2_verify(key.public_key.x, dgst, sig, 64);
        auto t1 = Clock::now();
        size_t len = sizeof(der);
        int ok = sign ? (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &len, dgst, sizeof(dgst)) == 1)
                      : (EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, derLen, dgst, sizeof(dgst)) == 1);
        auto t2 = Clock::now();
        if (ret != 0 || !ok) {
            state.SkipWithError("SM2 call failed");
            break;
        }
        engine += Seconds(t0, t1);
        baseline += Seconds(t1, t2);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    const double n = (double)state.iterations();
    state.counters["engine_us"] = engine / n * 1e6;
    state.counters["evp_us"] = baseline / n * 1e6;
    state.counters["ratio"] = baseline > 0 ? engine / baseline : 0;
}
BENCHMARK(BM_Sm2SignVerifyVsEvp)->ArgName("sign")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv);
}
