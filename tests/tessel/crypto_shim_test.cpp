/*
 * Runs the crypto shim's cipher and HMAC records against published vectors and against OpenSSL
 * called directly. A cipher record goes through alloc, set key and then encrypt or decrypt, and
 * each CBC call rewrites the caller's IV buffer, so the tests decode or copy a new IV wherever
 * they start a new chain. An HMAC record is created with its key, used for digests and cleared by
 * its free call. Refused calls are checked for their negative result and, in places, for what they
 * leave in the output buffer or the record. The later tests stress state shared between calls: two
 * records used by several threads, and more records in turn than one thread keeps contexts for.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/common/crypto_shim.h"
#include "tests/tessel/log_capture.h"

namespace {

// Turns two hex digits into one byte, so "0b1f" gives 0x0b, 0x1f. The bound is written as i + 1 <
// size() because size() - 1 would wrap to a huge value for an empty string; as it stands, an empty
// string gives an empty vector and a trailing odd digit is dropped.
std::vector<uint8_t> Hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

// The terminating NUL is not part of the result, so Bytes("Jefe") has 4 bytes and its size can be
// passed on as the key or data length.
std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Four lines of 32 digits make 64 bytes, which is four cipher blocks; the CBC test relies on that
// size when it passes 64 and when it splits the data at 32.
const std::string kNistPlain = "6bc1bee22e409f96e93d7e117393172a"
                               "ae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52ef"
                               "f69f2445df4f9b17ad2b417be66c3710";
// Kept as text and decoded again for each chain, because a CBC call overwrites the IV buffer it is
// given.
const std::string kNistIv = "000102030405060708090a0b0c0d0e0f";

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which does not
// compile in a function that returns one; after a failure the caller therefore still gets the
// record. The key buffer ends with this function, so every test that encrypts with the returned
// record also depends on the record not pointing back into it.
QN_CRYPTO_CIPHER MakeCipher(uint32_t algo, const std::string &keyHex)
{
    QN_CRYPTO_CIPHER c;
    EXPECT_EQ(QN_CryptoCipherAlloc(&c, algo, QN_CRYPTO_METHOD_CBC), 0);
    auto key = Hex(keyHex);
    EXPECT_EQ(QN_CryptoCipherSetKey(&c, key.data(), (uint32_t)key.size()), 0);
    return c;
}

} // namespace

TEST(CryptoShim, AesCbcNistVectors)
{
    // SP 800-38A F.2.1/F.2.2 (AES-128) and F.2.5/F.2.6 (AES-256).
    struct Case {
        const char *name;
        std::string key;
        std::string cipher;
    } cases[] = {
        {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QN_CRYPTO_CIPHER tfm = MakeCipher(QN_CRYPTO_ALG_TYPE_AES, c.key);
        auto plain = Hex(kNistPlain), expect = Hex(c.cipher), iv = Hex(kNistIv);
        std::vector<uint8_t> out(64);
        // The destination comes before the source, and the IV buffer is both input and output:
        // after the call it holds the last ciphertext block.
        ASSERT_EQ(
            QN_CryptoCipherEncryptCBC(&tfm, iv.data(), 16, out.data(), plain.data(), 64, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(out, expect);
        EXPECT_EQ(iv, std::vector<uint8_t>(expect.end() - 16, expect.end())) << "IV chains to the last block";

        // Decrypt in place, in two calls: the IV carries the chain from the first to the second.
        iv = Hex(kNistIv);
        // The buffer starts as ciphertext and is source and destination at once. In CBC the last
        // ciphertext block is the next IV, so the shim has to keep it before the plaintext
        // overwrites it.
        std::vector<uint8_t> buf = expect;
        ASSERT_EQ(QN_CryptoCipherDecryptCBC(&tfm, iv.data(), 16, buf.data(), buf.data(), 32, nullptr, nullptr, nullptr),
                  0);
        // Continues at block 3 with the IV the first call left, which must be ciphertext bytes 16
        // to 31. If the first call had saved those bytes after decrypting in place, it would have
        // kept plaintext and block 3 would come out wrong.
        ASSERT_EQ(QN_CryptoCipherDecryptCBC(&tfm, iv.data(), 16, buf.data() + 32, buf.data() + 32, 32, nullptr, nullptr,
                                            nullptr),
                  0);
        EXPECT_EQ(buf, plain);
        // Decryption chains on ciphertext too, so the final IV is the same as after encryption,
        // not the last plaintext block.
        EXPECT_EQ(iv, std::vector<uint8_t>(expect.end() - 16, expect.end()));
    }
}

TEST(CryptoShim, OneBlockAes)
{
    // SP 800-38A F.1.1: AES-128 ECB, first block.
    QN_CRYPTO_CIPHER tfm = MakeCipher(QN_CRYPTO_ALG_TYPE_AES, "2b7e151628aed2a6abf7158809cf4f3c");
    auto plain = Hex("6bc1bee22e409f96e93d7e117393172a");
    uint8_t out[16], back[16];
    ASSERT_EQ(QN_CryptoCipherEncryptOneBlock(&tfm, out, plain.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex("3ad77bb40d7a3660a89ecaf32466ef97"));
    // The same record serves the other direction without being keyed again.
    ASSERT_EQ(QN_CryptoCipherDecryptOneBlock(&tfm, back, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);
    EXPECT_EQ(QN_CryptoCipherGetBlockSize(&tfm), 16u);
}

TEST(CryptoShim, Sm4IsServedBySm4)
{
    // The example of the SM4 standard: key and plaintext 0123456789abcdeffedcba9876543210.
    QN_CRYPTO_CIPHER tfm = MakeCipher(QN_CRYPTO_ALG_TYPE_SM4, "0123456789abcdeffedcba9876543210");
    auto block = Hex("0123456789abcdeffedcba9876543210");
    uint8_t out[16];
    ASSERT_EQ(QN_CryptoCipherEncryptOneBlock(&tfm, out, block.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex("681edf34d206965e86b3e94f536e4246"));

    // CBC equals single blocks chained by hand.
    std::vector<uint8_t> plain(48);
    // The largest value is 47 * 5 = 235, so nothing wraps and all 48 bytes differ; swapped or
    // repeated blocks cannot go unnoticed.
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (uint8_t)(i * 5);
    auto iv = Hex(kNistIv);
    std::vector<uint8_t> cbc(48), chained(48);
    // A copy, because the untouched IV is still needed for the CBC call after the loop.
    std::vector<uint8_t> prev = iv;
    for (int b = 0; b < 3; b++) {
        // One CBC step by hand: the plaintext block is XORed with the previous ciphertext block,
        // or with the IV when b is 0, and the result is encrypted as a single block.
        uint8_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = plain[b * 16 + i] ^ prev[i];
        ASSERT_EQ(QN_CryptoCipherEncryptOneBlock(&tfm, &chained[b * 16], x), 0);
        // This block's ciphertext becomes the chaining value of the next one.
        prev.assign(chained.begin() + b * 16, chained.begin() + b * 16 + 16);
    }
    ASSERT_EQ(QN_CryptoCipherEncryptCBC(&tfm, iv.data(), 16, cbc.data(), plain.data(), 48, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(cbc, chained);

    // An AES record with the same key produces something else.
    QN_CRYPTO_CIPHER aes = MakeCipher(QN_CRYPTO_ALG_TYPE_AES, "0123456789abcdeffedcba9876543210");
    uint8_t aesOut[16];
    ASSERT_EQ(QN_CryptoCipherEncryptOneBlock(&aes, aesOut, block.data()), 0);
    EXPECT_NE(memcmp(aesOut, out, 16), 0);
}

TEST(CryptoShim, RefusesWhatItCannotServe)
{
    QN_CRYPTO_CIPHER tfm;
    // An algorithm number outside the range is refused at allocation already, while the known but
    // unserved algorithms further down are refused only when their key is set.
    EXPECT_EQ(QN_CryptoCipherAlloc(&tfm, QN_CRYPTO_ALG_TYPE_MAX, 0), -22);
    ASSERT_EQ(QN_CryptoCipherAlloc(&tfm, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_METHOD_CBC), 0);
    // Sized for the longest key passed below, so the calls with 16, 20, 24 and 32 bytes all stay
    // inside the array.
    uint8_t key[32] = {1, 2, 3};
    // AES keys have 16, 24 or 32 bytes, so 20 is refused. Neither this call nor the one with a
    // null key may leave the record usable, which the encryption below confirms.
    EXPECT_LT(QN_CryptoCipherSetKey(&tfm, key, 20), 0);
    EXPECT_LT(QN_CryptoCipherSetKey(&tfm, nullptr, 16), 0);
    uint8_t iv[16] = {}, in[32] = {}, out[32];
    EXPECT_LT(QN_CryptoCipherEncryptCBC(&tfm, iv, 16, out, in, 16, nullptr, nullptr, nullptr), 0) << "no key was set";

    ASSERT_EQ(QN_CryptoCipherSetKey(&tfm, key, 16), 0);
    // A known fill makes a write by a refused call visible in the first byte.
    memset(out, 0x5c, sizeof(out));
    // 20 is one block plus 4 bytes. The shim neither pads nor encrypts just the whole block; it
    // refuses the call, as it does the single byte below.
    EXPECT_EQ(QN_CryptoCipherEncryptCBC(&tfm, iv, 16, out, in, 20, nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(QN_CryptoCipherDecryptCBC(&tfm, iv, 16, out, in, 1, nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(out[0], 0x5c) << "a refused length writes nothing";
    // Zero is a whole number of blocks, so an empty request succeeds.
    EXPECT_EQ(QN_CryptoCipherEncryptCBC(&tfm, iv, 16, out, in, 0, nullptr, nullptr, nullptr), 0);

    // The key has 24 bytes on purpose: that is a valid AES-192 length, so a record that fell back
    // to AES could not be caught by its key size. The refusal has to come from the algorithm.
    for (uint32_t algo : {QN_CRYPTO_ALG_TYPE_DES, QN_CRYPTO_ALG_TYPE_3DES, QN_CRYPTO_ALG_TYPE_NONE}) {
        ASSERT_EQ(QN_CryptoCipherAlloc(&tfm, algo, QN_CRYPTO_METHOD_ECB), 0);
        EXPECT_EQ(QN_CryptoCipherSetKey(&tfm, key, 24), -22) << "algorithm " << algo << " is never served as AES";
    }
    ASSERT_EQ(QN_CryptoCipherAlloc(&tfm, QN_CRYPTO_ALG_TYPE_SM4, QN_CRYPTO_METHOD_CBC), 0);
    // SM4 has only 128-bit keys. 32 bytes would suit AES-256, so this shows that the length is
    // judged by the record's own algorithm.
    EXPECT_EQ(QN_CryptoCipherSetKey(&tfm, key, 32), -22);

    ASSERT_EQ(QN_CryptoCipherAlloc(&tfm, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_METHOD_CBC), 0);
    ASSERT_EQ(QN_CryptoCipherSetKey(&tfm, key, 32), 0);
    QN_CryptoCipherFree(&tfm);
    // Freeing resets the key length, and a later call on the record is refused instead of running
    // with the old key.
    EXPECT_EQ(tfm.KeyLen, 0);
    EXPECT_LT(QN_CryptoCipherEncryptOneBlock(&tfm, out, in), 0);
}

TEST(CryptoShim, HmacReferenceVectors)
{
    // The type names end in _128 and _96, but the expected values are whole digests of 32 and 20
    // bytes: the output length is the caller's choice. The keys of 131 and 80 bytes are longer
    // than the 64-byte hash block, so HMAC hashes them first.
    struct Case {
        const char *name;
        uint32_t type;
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        std::string mac;
    } cases[] = {
        {"RFC 4231 case 1", QN_CRYPTO_HMAC_TYPE_SHA256_128, std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 6", QN_CRYPTO_HMAC_TYPE_SHA256_128, std::vector<uint8_t>(131, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 2202 case 1", QN_CRYPTO_HMAC_TYPE_SHA1_96, std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 case 2", QN_CRYPTO_HMAC_TYPE_SHA1_96, Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2202 case 6", QN_CRYPTO_HMAC_TYPE_SHA1_96, std::vector<uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QN_CRYPTO_HMAC h;
        QN_CryptoInit(&h);
        // The key length is a single byte in this interface; the longest key in the table, 131
        // bytes, fits.
        ASSERT_EQ(QN_CryptoHmacCreate(&h, c.type, c.key.data(), (uint8_t)c.key.size()), 0);
        auto expect = Hex(c.mac);
        // The requested length follows from the expected text: 64 digits ask for 32 bytes, 40
        // digits for 20.
        std::vector<uint8_t> out(expect.size());
        ASSERT_EQ(QN_CryptoHmacDigest(&h, out.data(), (uint8_t)out.size(), c.data.data(), (uint16_t)c.data.size()), 0);
        EXPECT_EQ(out, expect);
        QN_CryptoHmacFree(&h);
    }
}

TEST(CryptoShim, DigestStopsAtTheCallersLength)
{
    QN_CRYPTO_HMAC h;
    std::vector<uint8_t> key(20, 0x0b);
    ASSERT_EQ(QN_CryptoHmacCreate(&h, QN_CRYPTO_HMAC_TYPE_SHA256_128, key.data(), 20), 0);
    uint8_t out[32];
    memset(out, 0xee, sizeof(out));
    const char *data = "Hi There";
    // Asks for 16 bytes of a 32-byte digest. The result is the first half of the full value, and
    // the 0xee fill behind it must survive.
    ASSERT_EQ(QN_CryptoHmacDigest(&h, out, 16, (const uint8_t *)data, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex("b0344c61d8db38535ca8afceaf0bf12b"));
    for (int i = 16; i < 32; i++)
        ASSERT_EQ(out[i], 0xee) << "byte " << i << " is past the caller's length";

    // A larger destination gets the whole digest and nothing more.
    uint8_t big[40];
    memset(big, 0xee, sizeof(big));
    ASSERT_EQ(QN_CryptoHmacDigest(&h, big, sizeof(big), (const uint8_t *)data, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(big, big + 32),
              Hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    EXPECT_EQ(big[32], 0xee);
}

TEST(CryptoShim, HmacRecordChecks)
{
    QN_CRYPTO_HMAC h;
    // Filled with a pattern so that the comparison with zero below shows Create clearing the
    // record itself, and not memory that happened to be zero.
    memset(&h, 0x77, sizeof(h));
    uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(QN_CryptoHmacCreate(&h, QN_CRYPTO_HMAC_TYPE_MD5, key, 4), -QN_ERR_CRYPTO_ALLOC_HMAC_FAILED);
    QN_CRYPTO_HMAC zero;
    // memset rather than an initializer, because memcmp also compares any padding bytes and they
    // have to be zero too.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&h, &zero, sizeof(h)), 0) << "a refused type leaves the record cleared";
    EXPECT_EQ(QN_CryptoHmacCreate(&h, QN_CRYPTO_HMAC_TYPE_SM3, key, 4), -QN_ERR_CRYPTO_ALLOC_HMAC_FAILED);

    uint8_t out[32];
    // After the two refusals the record has no digest type, which gives an invalid-argument
    // result, as does a null record.
    EXPECT_EQ(QN_CryptoHmacDigest(&h, out, 32, key, 4), -22) << "no digest selected";
    EXPECT_EQ(QN_CryptoHmacDigest(nullptr, out, 32, key, 4), -22);

    // The longest key a u8 length can carry fits the record.
    std::vector<uint8_t> longKey(255, 0x42);
    ASSERT_EQ(QN_CryptoHmacCreate(&h, QN_CRYPTO_HMAC_TYPE_SHA1_96, longKey.data(), 255), 0);
    EXPECT_EQ(h.HmacKeyLen, 255);
    // An empty message is valid input, so a null data pointer is accepted when the length is 0.
    EXPECT_EQ(QN_CryptoHmacDigest(&h, out, 20, nullptr, 0), 0);
    QN_CryptoHmacFree(&h);
    // Free wipes the whole record, key bytes included, not only its length.
    EXPECT_EQ(memcmp(&h, &zero, sizeof(h)), 0);
}

TEST(CryptoShim, RecordsAreSharedByThreads)
{
    // Two connections with different keys used from several threads at once: each thread must
    // get its record's digest, never one keyed by the other record.
    QN_CRYPTO_HMAC a, b;
    std::vector<uint8_t> ka(20, 0x0b), kb = Bytes("Jefe");
    ASSERT_EQ(QN_CryptoHmacCreate(&a, QN_CRYPTO_HMAC_TYPE_SHA1_96, ka.data(), 20), 0);
    ASSERT_EQ(QN_CryptoHmacCreate(&b, QN_CRYPTO_HMAC_TYPE_SHA1_96, kb.data(), 4), 0);
    auto da = Bytes("Hi There"), db = Bytes("what do ya want for nothing?");
    auto ea = Hex("b617318655057264e28bc0b6fb378c8ef146be00"), eb = Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed: each thread writes only its own element, and
    // the main thread reads them after the joins.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                uint8_t out[20];
                // Each thread switches records on every pass, and neighbouring threads start on
                // opposite ones: thread 0 begins with a, thread 1 with b. A context kept from the
                // previous call is therefore keyed for the wrong record each time.
                bool useA = (i + t) % 2 == 0;
                QN_CryptoHmacDigest(useA ? &a : &b, out, 20, useA ? da.data() : db.data(),
                                    (uint16_t)(useA ? da.size() : db.size()));
                // Mismatches are counted and reported after the joins, so a broken run gives one
                // line per thread instead of up to 500.
                if (std::vector<uint8_t>(out, out + 20) != (useA ? ea : eb))
                    bad[t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(CryptoShim, Suites)
{
    qntest::LogCapture log({QN_LOG_MOD_DEFAULT});
    EXPECT_TRUE(QN_CryptoSuiteIsSupported(QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_AES256));
    EXPECT_TRUE(QN_CryptoSuiteIsSupported(QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_SHA256));
    EXPECT_TRUE(QN_CryptoSuiteIsSupported(QN_DATAPATH_FEATURE_QNCONN_CRYPTO_ALG_SM4));
    EXPECT_TRUE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_OLD_CAPSULATE));
    EXPECT_TRUE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_IPSEC_PSK_SM4_HMAC_SM3));
    EXPECT_FALSE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_IPSEC_PSK_AES128_HMAC_SHA1_96));
    EXPECT_FALSE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_IPSEC_PSK_AES256_HMAC_SHA256_128));
    EXPECT_FALSE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_IPSEC_IKE_SM2_SM4_HMAC_SM3));
    EXPECT_FALSE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_IPSEC_IKE_RSA_AES128_HMAC_SHA1_96));
    // Has to come before the two unknown values below, since those do write to the log.
    EXPECT_TRUE(log.Lines().empty()) << "known suites are answered without a log line";
    EXPECT_FALSE(QN_CryptoSuiteIsSupported(QN_DP_FEA_CRYPTO_IPSEC_IKEV2_PQC_MLKEM_AES256_SHA256_128));
    // A number cast straight to the enum; like the feature above, which is logged as 112, it is
    // answered with false and one log line.
    EXPECT_FALSE(QN_CryptoSuiteIsSupported((QN_DATAPATH_FEATURE)105));
    // The spelling is part of the shim's log text and has to match it exactly.
    EXPECT_EQ(log.Count("Unkown crypto suite feature Type 112"), 1);
    EXPECT_EQ(log.Count("Unkown crypto suite feature Type 105"), 1);
    EXPECT_TRUE(QN_CryptoAlgCheck(1, 2, 3));
}

namespace {

// The expected results, from OpenSSL directly with a fresh context for each call.
std::vector<uint8_t> EvpOnce(const char *Name, const std::vector<uint8_t> &Key, const uint8_t *Iv, bool Enc,
                             const std::vector<uint8_t> &In)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // One spare block, because EVP_CipherUpdate may write up to a block more than it is given; the
    // excess is cut off at the end.
    std::vector<uint8_t> out(In.size() + 16);
    int n = 0, f = 0;
    EVP_CipherInit_ex2(ctx, EVP_get_cipherbyname(Name), Key.data(), Iv, Enc ? 1 : 0, nullptr);
    // Without this, OpenSSL would add a padding block: 64 bytes would encrypt to 80 and never
    // equal the shim's output. The inputs must therefore be whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, In.data(), (int)In.size());
    EVP_CipherFinal_ex(ctx, out.data() + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    // n is what the update wrote and f what the final call added, so the result has exactly the
    // produced length.
    out.resize((size_t)(n + f));
    return out;
}

std::vector<uint8_t> HmacOnce(const char *Digest, const std::vector<uint8_t> &Key, const std::vector<uint8_t> &In)
{
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL reports the digest's own size in len, 20 for SHA1 and 32 for SHA256, and the result
    // is cut to it.
    HMAC(EVP_get_digestbyname(Digest), Key.data(), (int)Key.size(), In.data(), In.size(), md, &len);
    return std::vector<uint8_t>(md, md + len);
}

} // namespace

TEST(CryptoShim, KeptContextsFollowEachRecordsKey)
{
    // A thread keeps contexts keyed for the records it used last. More records than it keeps,
    // used in turns, a record keyed again in place, and a copy of a record: every call must give
    // what a context keyed afresh gives, in each mode and direction.
    struct Case {
        const char *name;
        uint32_t algo;
        size_t keyLen;
        const char *cbc;
        const char *ecb;
    } cases[] = {
        {"AES-128", QN_CRYPTO_ALG_TYPE_AES, 16, "AES-128-CBC", "AES-128-ECB"},
        {"AES-256", QN_CRYPTO_ALG_TYPE_AES, 32, "AES-256-CBC", "AES-256-ECB"},
        {"SM4", QN_CRYPTO_ALG_TYPE_SM4, 16, "SM4-CBC", "SM4-ECB"},
    };
    std::vector<uint8_t> plain(64);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (uint8_t)(i * 7 + 1);
    const uint8_t ivBytes[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int kRecords = 12;
        std::vector<QN_CRYPTO_CIPHER> recs(kRecords);
        std::vector<std::vector<uint8_t>> keys(kRecords);
        for (int r = 0; r < kRecords; r++) {
            // Each record's key is one byte value repeated, 0x10 to 0x1b, so an output made with a
            // neighbour's key cannot match.
            keys[r].assign(c.keyLen, (uint8_t)(0x10 + r));
            ASSERT_EQ(QN_CryptoCipherAlloc(&recs[r], c.algo, QN_CRYPTO_METHOD_CBC), 0);
            ASSERT_EQ(QN_CryptoCipherSetKey(&recs[r], keys[r].data(), (uint32_t)c.keyLen), 0);
        }
        // The first pass uses the original keys. The second and third run over the records that
        // were keyed again or copied at the end of the pass before, when contexts for their old
        // keys may still be kept.
        for (int round = 0; round < 3; round++) {
            for (int r = 0; r < kRecords; r++) {
                SCOPED_TRACE(r);
                std::vector<uint8_t> out(plain.size()), back(plain.size()), ecb(plain.size());
                uint8_t iv[16];
                memcpy(iv, ivBytes, 16);
                ASSERT_EQ(QN_CryptoCipherEncryptCBC(&recs[r], iv, 16, out.data(), plain.data(), (uint16_t)plain.size(),
                                                    nullptr, nullptr, nullptr),
                          0);
                // Compares with ivBytes and not iv, which the call has already advanced; the same
                // advance is why iv is refilled before the decryption.
                EXPECT_EQ(out, EvpOnce(c.cbc, keys[r], ivBytes, true, plain));
                memcpy(iv, ivBytes, 16);
                ASSERT_EQ(QN_CryptoCipherDecryptCBC(&recs[r], iv, 16, back.data(), out.data(), (uint16_t)out.size(),
                                                    nullptr, nullptr, nullptr),
                          0);
                EXPECT_EQ(back, plain);
                // ECB on a record that was allocated for CBC, directly after both CBC directions,
                // so a context kept for one mode must not answer for the other.
                ASSERT_EQ(QN_CryptoCipherEncryptECB(&recs[r], ecb.data(), plain.data(), (uint32_t)plain.size()), 0);
                EXPECT_EQ(ecb, EvpOnce(c.ecb, keys[r], nullptr, true, plain));
            }
            // Keyed again in place (a key change at the same address), and copied.
            keys[round].assign(c.keyLen, (uint8_t)(0xA0 + round));
            ASSERT_EQ(QN_CryptoCipherSetKey(&recs[round], keys[round].data(), (uint32_t)c.keyLen), 0);
            // After the first pass record 0 has a new key of 0xa0 bytes and record 11 becomes a
            // copy of it, replacing its own 0x1b key; after the second pass it is records 1 and
            // 10. The address of the copy stays the same while its key changes, so contexts cannot
            // be matched by address alone.
            recs[kRecords - 1 - round] = recs[round];
            // The expected key has to move along with the record, or the next pass would compare
            // with the replaced one.
            keys[kRecords - 1 - round] = keys[round];
        }
    }

    // The same for HMAC records, both digests.
    const int kMacs = 12;
    std::vector<QN_CRYPTO_HMAC> macs(kMacs);
    std::vector<std::vector<uint8_t>> mkeys(kMacs);
    for (int round = 0; round < 2; round++) {
        for (int r = 0; r < kMacs; r++) {
            // The second round creates only records 0, 3, 6 and 9 again; the others must still
            // work with their first key.
            if (round == 0 || r % 3 == 0) {
                // Length and fill both vary with r. Record 3 gets the byte 0x34 in the second
                // round, as record 4 did in the first, but with 23 bytes instead of 24, so no two
                // keys are equal.
                mkeys[r].assign((size_t)(20 + r), (uint8_t)(0x30 + r + round));
                ASSERT_EQ(QN_CryptoHmacCreate(&macs[r],
                                              r % 2 ? QN_CRYPTO_HMAC_TYPE_SHA256_128 : QN_CRYPTO_HMAC_TYPE_SHA1_96,
                                              mkeys[r].data(), (uint8_t)mkeys[r].size()),
                          0);
            }
        }
        for (int r = 0; r < kMacs; r++) {
            SCOPED_TRACE(r);
            uint8_t out[32];
            // Odd records use SHA-256 and even ones SHA-1, matching the choice made at creation;
            // the whole digest is requested.
            const size_t len = r % 2 ? 32 : 20;
            ASSERT_EQ(QN_CryptoHmacDigest(&macs[r], out, (uint8_t)len, plain.data(), (uint16_t)plain.size()), 0);
            EXPECT_EQ(std::vector<uint8_t>(out, out + len), HmacOnce(r % 2 ? "SHA256" : "SHA1", mkeys[r], plain));
        }
    }
}
