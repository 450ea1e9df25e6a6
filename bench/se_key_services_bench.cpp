// The security engine's key services beside OpenSSL in the same run ("ratio" is engine time /
// baseline time, so below 1 is faster):
//   - SM2 signing and verification of 1 KiB of data (SM3 digest, then the signature) by stored
//     key index, beside `openssl speed sm2` run by this program (its sign/s and verify/s);
//   - streaming SM3 over 1 MiB in 1400-byte pieces beside EVP SM3 over the same bytes;
//   - one-shot HMAC-SM3 under a stored 64-byte key beside EVP_MAC HMAC-SM3 with the same key.
// Stored keys need the engine's key files: the program runs in a mount namespace of its own with
// /etc overlaid on a tmpfs (root only; without it those benchmarks end with an error). The
// engine's log module is set to errors only, as its per-operation info lines are not measured.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "securityengine/CryptoAlgo/qn_crypto_hmac_sign.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoHash.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"
#include "tessel/common/qn_log.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

bool g_KeysStored = false;
const uint32_t kPairIndex = 1, kHmacIndex = 4;
uint8_t g_Pub[64];
uint8_t g_HmacKey[64];

// The engine in a private /etc with a stored SM2 pair and a known stored HMAC key.
bool StartEngineWithKeys()
{
    char tmpl[] = "/tmp/qn_bench_se_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    std::string dir = tmpl, upper = dir + "/up", work = dir + "/work";
    std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    bool isolated = unshare(CLONE_NEWNS) == 0 && mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") == 0 && mkdir(upper.c_str(), 0700) == 0 &&
                    mkdir(work.c_str(), 0700) == 0 && mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
    if (!isolated)
        return false;
    HSM_DEVICE_INFO info;
    uint16_t len = sizeof(g_Pub);
    if (QN_SECipherAdapterInit(1, 0) != 0 || QN_GetDeviceInfo(QN_CryptoCardGetHsmHandle(), &info) != 0 ||
        QN_CryptoGenerateAsymmKeyWithBothStore(kPairIndex, g_Pub, &len) != 0)
        return false;
    for (size_t i = 0; i < sizeof(g_HmacKey); i++)
        g_HmacKey[i] = (uint8_t)(i * 7 + 1);
    uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, g_HmacKey, sizeof(g_HmacKey));
    bool stored = id != 0 && QN_StoreUserKey(QN_CryptoCardGetHsmSession(), id, kHmacIndex) == 0;
    QN_KeyTableFreeKey(id);
    // The key table's info lines (a slot taken and freed per operation) would be measured too.
    QN_LogModuleSetLevel(QN_LOG_MOD_SECURITY_ENGINE, QN_LOG_LEVEL_ERROR);
    return stored;
}

// `openssl speed sm2` in this run: seconds per signature and per verification.
struct SpeedFigures {
    double Sign = 0, Verify = 0;
};

const SpeedFigures &OpensslSpeed()
{
    static const SpeedFigures f = [] {
        SpeedFigures out;
        FILE *p = popen("/usr/bin/openssl speed -seconds 1 sm2 2>/dev/null", "r");
        if (p == nullptr)
            return out;
        char line[512];
        while (fgets(line, sizeof(line), p) != nullptr) {
            double s = 0, v = 0, sps = 0, vps = 0;
            if (strstr(line, "SM2") != nullptr &&
                sscanf(strstr(line, ")") + 1, "%lfs %lfs %lf %lf", &s, &v, &sps, &vps) == 4 && sps > 0 && vps > 0) {
                out.Sign = 1 / sps;
                out.Verify = 1 / vps;
            }
        }
        pclose(p);
        return out;
    }();
    return f;
}

void BM_Sm2SignForDataVsOpensslSpeed(benchmark::State &state)
{
    const bool sign = state.range(0) != 0;
    if (!g_KeysStored) {
        state.SkipWithError("no stored keys (needs root for a private /etc)");
        return;
    }
    const SpeedFigures &speed = OpensslSpeed();
    std::vector<uint8_t> data(1024, 0x5a);
    uint8_t sig[64];
    uint32_t sigLen = sizeof(sig);
    if (QN_CryptoSignForDataWithQueueId(0, kPairIndex, data.data(), 1024, sig, &sigLen) != 0) {
        state.SkipWithError("sign failed");
        return;
    }
    double engine = 0;
    for (auto _ : state) {
        sigLen = sizeof(sig);
        auto t0 = Clock::now();
        QN_ERR_T ret = sign ? QN_CryptoSignForDataWithQueueId(0, kPairIndex, data.data(), 1024, sig, &sigLen)
                            : QN_CryptoVerifySignForDataWithQueueId(0, g_Pub, 64, data.data(), 1024, sig, 64);
        engine += Seconds(t0, Clock::now());
        if (ret != 0) {
            state.SkipWithError("SM2 call failed");
            break;
        }
    }
    const double n = (double)state.iterations();
    const double base = sign ? speed.Sign : speed.Verify;
    state.counters["engine_us"] = engine / n * 1e6;
    state.counters["openssl_speed_us"] = base * 1e6;
    state.counters["ratio"] = base > 0 ? engine / n / base : 0;
}
BENCHMARK(BM_Sm2SignForDataVsOpensslSpeed)->ArgName("sign")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_HashUpdate1MiBVsEvp(benchmark::State &state)
{
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 31);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_MD *sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    double engine = 0, baseline = 0;
    uint8_t a[32], b[32];
    for (auto _ : state) {
        auto t0 = Clock::now();
        QN_CRYPTO_HASH_CTX *ctx = nullptr;
        bool ok = QN_CryptoHashInit(nullptr, 0, nullptr, 0, &ctx) == 0;
        for (size_t at = 0; ok && at < data.size(); at += 1400)
            ok = QN_CryptoHashUpdate(ctx, data.data() + at, (uint32_t)std::min<size_t>(1400, data.size() - at)) == 0;
        uint32_t len = 32;
        ok = ok && QN_CryptoHashFinal(ctx, a, &len) == 0;
        QN_CryptoHashRelease(ctx);
        auto t1 = Clock::now();
        unsigned int mdLen = 0;
        ok = ok && EVP_DigestInit_ex(md, sm3, nullptr) == 1;
        for (size_t at = 0; ok && at < data.size(); at += 1400)
            ok = EVP_DigestUpdate(md, data.data() + at, std::min<size_t>(1400, data.size() - at)) == 1;
        ok = ok && EVP_DigestFinal_ex(md, b, &mdLen) == 1;
        auto t2 = Clock::now();
        if (!ok || memcmp(a, b, 32) != 0) {
            state.SkipWithError("digests differ or a call failed");
            break;
        }
        engine += Seconds(t0, t1);
        baseline += Seconds(t1, t2);
    }
    EVP_MD_free(sm3);
    EVP_MD_CTX_free(md);
    const double n = (double)state.iterations();
    state.counters["engine_ms"] = engine / n * 1e3;
    state.counters["evp_ms"] = baseline / n * 1e3;
    state.counters["ratio"] = baseline > 0 ? engine / baseline : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_HashUpdate1MiBVsEvp)->Unit(benchmark::kMillisecond);

void BM_HmacForDataVsEvpMac(benchmark::State &state)
{
    if (!g_KeysStored) {
        state.SkipWithError("no stored keys (needs root for a private /etc)");
        return;
    }
    const size_t size = (size_t)state.range(0);
    std::vector<uint8_t> data(size, 0x33);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SM3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    double engine = 0, baseline = 0;
    uint8_t a[32], b[32];
    for (auto _ : state) {
        auto t0 = Clock::now();
        uint32_t len = 32;
        QN_ERR_T ret = QN_CryptoHmacForData(kHmacIndex, data.data(), (uint32_t)size, a, &len);
        auto t1 = Clock::now();
        size_t outLen = 0;
        bool ok = EVP_MAC_init(ctx, g_HmacKey, sizeof(g_HmacKey), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), size) == 1 && EVP_MAC_final(ctx, b, &outLen, 32) == 1;
        auto t2 = Clock::now();
        if (ret != 0 || !ok || memcmp(a, b, 32) != 0) {
            state.SkipWithError("HMACs differ or a call failed");
            break;
        }
        engine += Seconds(t0, t1);
        baseline += Seconds(t1, t2);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    const double n = (double)state.iterations();
    state.counters["engine_us"] = engine / n * 1e6;
    state.counters["evp_us"] = baseline / n * 1e6;
    state.counters["ratio"] = baseline > 0 ? engine / baseline : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}
BENCHMARK(BM_HmacForDataVsEvpMac)->ArgName("bytes")->Arg(64)->Arg(1400)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // Before any thread starts: the mount namespace is the whole process's.
    g_KeysStored = geteuid() == 0 && StartEngineWithKeys();
    return qnbench::Main(argc, argv);
}
