#include <string.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoAlgo/qn_sm4.h"
#include "tests/securityengine/se_test_util.h"

namespace {

const size_t kRandomLengths[] = {0, 1, 55, 56, 63, 64, 65, 1408};

Bytes Sm3Of(const Bytes &m)
{
    Bytes d(SM3_DIGEST_SIZE);
    sm3(m.data(), (uint32_t)m.size(), d.data());
    return d;
}

// The HMAC padding of a message of n bytes: what makes 64 + n + padding a whole number of
// blocks, with the bit count of 64 + n bytes.
Bytes HmacPadded(const Bytes &m)
{
    Bytes d = m;
    d.push_back(0x80);
    while ((d.size() + 8) % 64 != 0) {
        d.push_back(0);
    }
    uint64_t bits = (uint64_t)(64 + m.size()) * 8;
    for (int i = 7; i >= 0; i--) {
        d.push_back((uint8_t)(bits >> (8 * i)));
    }
    return d;
}

TEST(Sm3, StandardExamples)
{
    std::string abcd16;
    for (int i = 0; i < 16; i++) {
        abcd16 += "abcd";
    }
    const struct {
        std::string Message;
        const char *Digest;
    } cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const auto &c : cases) {
        Bytes m(c.Message.begin(), c.Message.end());
        EXPECT_EQ(SeHex(Sm3Of(m)), c.Digest) << c.Message;
        // The same through the context calls.
        sm3_state ctx;
        sm3_init(&ctx);
        _sm3_update(&ctx, m.data(), (uint32_t)m.size());
        uint8_t out[SM3_DIGEST_SIZE];
        sm3_final_padding(&ctx, out);
        EXPECT_EQ(SeHex(out, sizeof(out)), c.Digest);
    }
}

TEST(Sm3, DigestsMatchOpensslAndPiecewiseUpdates)
{
    const size_t pieces[] = {1, 7, 63, 64, 65, 200};
    for (size_t len : kRandomLengths) {
        Bytes m = SeRandom(len, (unsigned)len + 1);
        Bytes want = SeOpenssl({"dgst", "-sm3", "-binary"}, m);
        EXPECT_EQ(SeHex(Sm3Of(m)), SeHex(want)) << len;
        for (size_t piece : pieces) {
            sm3_state ctx;
            sm3_init(&ctx);
            for (size_t off = 0; off < len; off += piece) {
                _sm3_update(&ctx, m.data() + off, (uint32_t)std::min(piece, len - off));
            }
            uint8_t out[SM3_DIGEST_SIZE];
            sm3_final_padding(&ctx, out);
            EXPECT_EQ(SeHex(out, sizeof(out)), SeHex(want)) << len << " in pieces of " << piece;
        }
    }
}

TEST(Sm3, PaddedBlockCountAndBareChainingValue)
{
    // 55 bytes fit one padded block, 56 need two: the chaining value after the message alone
    // (no padding) compressed with the right number of padding blocks reproduces the digest.
    struct {
        size_t Len;
        int Blocks;
    } cases[] = {{0, 1}, {55, 1}, {56, 2}, {64, 2}, {119, 2}, {120, 3}};
    for (const auto &c : cases) {
        Bytes m = SeRandom(c.Len, 9);
        Bytes padded = m;
        padded.push_back(0x80);
        while (padded.size() % 64 != 56) {
            padded.push_back(0);
        }
        uint64_t bits = (uint64_t)c.Len * 8;
        for (int i = 7; i >= 0; i--) {
            padded.push_back((uint8_t)(bits >> (8 * i)));
        }
        EXPECT_EQ((int)(padded.size() / 64), c.Blocks) << c.Len;
        sm3_state ctx;
        sm3_init(&ctx);
        uint32_t W[16];
        sm3_block(&ctx, padded.data(), c.Blocks, W);
        uint8_t out[SM3_DIGEST_SIZE];
        _sm3_final(&ctx, out);
        EXPECT_EQ(SeHex(out, sizeof(out)), SeHex(Sm3Of(m))) << c.Len;
    }
    // Right after sm3_init, the bare value is the initial value IV.
    sm3_state ctx;
    sm3_init(&ctx);
    uint8_t iv[SM3_DIGEST_SIZE];
    _sm3_final(&ctx, iv);
    EXPECT_EQ(SeHex(iv, sizeof(iv)), "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e");
    // Pending bytes do not enter the bare value.
    uint8_t block[64] = {1};
    _sm3_update(&ctx, block, 64);
    uint8_t afterBlock[SM3_DIGEST_SIZE];
    _sm3_final(&ctx, afterBlock);
    _sm3_update(&ctx, block, 10);
    uint8_t afterTail[SM3_DIGEST_SIZE];
    _sm3_final(&ctx, afterTail);
    EXPECT_EQ(SeHex(afterBlock, 32), SeHex(afterTail, 32));
}

TEST(Sm3Hmac, PrePaddedMessageGivesRfc2104Hmac)
{
    const size_t keyLens[] = {0, 10, 32, 64, 65};
    const size_t msgLens[] = {0, 1, 55, 56, 63, 64, 65, 1408};
    for (size_t keyLen : keyLens) {
        Bytes key = SeRandom(keyLen, (unsigned)(100 + keyLen));
        for (size_t msgLen : msgLens) {
            Bytes m = SeRandom(msgLen, (unsigned)(200 + msgLen));
            Bytes d = HmacPadded(m);
            uint8_t out[SM3_DIGEST_SIZE];
            sm3_hmac(key.data(), (uint32_t)key.size(), d.data(), (uint32_t)d.size(), out);
            // The command line takes no empty hex key; RFC 2104 pads any key with zeros to
            // 64 bytes, so a 64-byte zero key stands for the empty one.
            Bytes cliKey = keyLen == 0 ? Bytes(64, 0) : key;
            Bytes want =
                SeOpenssl({"dgst", "-sm3", "-mac", "HMAC", "-macopt", "hexkey:" + SeHex(cliKey), "-binary"}, m);
            EXPECT_EQ(SeHex(out, sizeof(out)), SeHex(want)) << "key " << keyLen << " message " << msgLen;
        }
    }
}

// A key prepared once gives every message the tag of the one-call HMAC: short, block-long and
// long keys, messages of every length around the block.
TEST(Sm3Hmac, PreparedKeyGivesTheSameTags)
{
    for (uint32_t keyLen : {20u, 64u, 80u}) {
        Bytes key = SeRandom(keyLen, keyLen);
        sm3_hmac_key hk;
        sm3_hmac_prepare(&hk, key.data(), keyLen);
        for (size_t len : kRandomLengths) {
            Bytes m = SeRandom(len + 1, (unsigned)(len + 7));
            uint8_t want[SM3_DIGEST_SIZE], got[SM3_DIGEST_SIZE];
            sm3_hmac(key.data(), keyLen, m.data(), (uint32_t)len, want);
            sm3_hmac_prepared(&hk, m.data(), (uint32_t)len, got);
            EXPECT_EQ(SeHex(got, SM3_DIGEST_SIZE), SeHex(want, SM3_DIGEST_SIZE)) << keyLen << " " << len;
        }
    }
}

TEST(Sm3Hmac, LongKeyIsItsDigestAndTailBytesDoNotCount)
{
    Bytes longKey = SeRandom(65, 5);
    Bytes digestKey = Sm3Of(longKey);
    Bytes data = SeRandom(128 + 20, 6);
    uint8_t a[SM3_DIGEST_SIZE], b[SM3_DIGEST_SIZE], c[SM3_DIGEST_SIZE];
    sm3_hmac(longKey.data(), 65, data.data(), 128, a);
    sm3_hmac(digestKey.data(), 32, data.data(), 128, b);
    EXPECT_EQ(SeHex(a, 32), SeHex(b, 32));
    sm3_hmac(longKey.data(), 65, data.data(), (uint32_t)data.size(), c);
    EXPECT_EQ(SeHex(a, 32), SeHex(c, 32));
    // The context calls give the same value as the one-shot call, and a 64-byte key is used as
    // it stands (not hashed).
    Bytes key64 = SeRandom(64, 7);
    sm3_state ctx = {};
    sm3_hmac_init(&ctx, key64.data(), 64);
    sm3_hmac_update(&ctx, data.data(), 64);
    sm3_hmac_update(&ctx, data.data() + 64, 64);
    sm3_hamc_final(&ctx, a);
    sm3_hmac(key64.data(), 64, data.data(), 128, b);
    EXPECT_EQ(SeHex(a, 32), SeHex(b, 32));
    Bytes hashed = Sm3Of(key64);
    sm3_hmac(hashed.data(), 32, data.data(), 128, c);
    EXPECT_NE(SeHex(a, 32), SeHex(c, 32));
}

const char kSm4Key[] = "0123456789abcdeffedcba9876543210";

TEST(Sm4, StandardExampleThroughEveryForm)
{
    Bytes key = SeUnhex(kSm4Key);
    Bytes plain = SeUnhex(kSm4Key);
    const char *cipherHex = "681edf34d206965e86b3e94f536e4246";
    crypto_sm4_ctx ctx;
    ASSERT_EQ(crypto_sm4_expand_key(&ctx, key.data(), 16), 0);
    EXPECT_EQ(ctx.rkey_enc[0], 0xf12186f9u);
    EXPECT_EQ(ctx.rkey_enc[31], 0x9124a012u);
    for (int i = 0; i < SM4_ROUNDS; i++) {
        EXPECT_EQ(ctx.rkey_dec[i], ctx.rkey_enc[31 - i]);
    }
    uint8_t out[16];
    sm4_do_crypt(ctx.rkey_enc, out, plain.data());
    EXPECT_EQ(SeHex(out, 16), cipherHex);
    sm4_do_crypt(ctx.rkey_dec, out, out); // in place
    EXPECT_EQ(SeHex(out, 16), kSm4Key);
    sm4_encrypt_ecb(key.data(), 16, out, plain.data(), 16);
    EXPECT_EQ(SeHex(out, 16), cipherHex);
    sm4_decrypt_ecb(key.data(), 16, out, out, 16);
    EXPECT_EQ(SeHex(out, 16), kSm4Key);
    crypto_sm4_ctx other;
    ASSERT_EQ(crypto_sm4_set_key(&other, key.data(), 16), 0);
    EXPECT_EQ(memcmp(&ctx, &other, sizeof(ctx)), 0);
}

Bytes EvpSm4(const char *Mode, int Enc, const Bytes &Key, const Bytes &Iv, const Bytes &In)
{
    Bytes out(In.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_get_cipherbyname(Mode), nullptr, Key.data(), Iv.empty() ? nullptr : Iv.data(),
                                Enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, In.data(), (int)In.size()) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &f) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

// Each thread keeps the keys it used last prepared: more keys than it keeps, taken in turn and
// again, each mode in turn, must each give what a fresh EVP context gives for that key.
TEST(Sm4, PreparedKeysNeverMix)
{
    const int kKeys = 11;
    for (int round = 0; round < 3; round++) {
        for (int k = 0; k < kKeys; k++) {
            SCOPED_TRACE("key " + std::to_string(k) + " round " + std::to_string(round));
            Bytes key = SeRandom(16, 100 + k), iv = SeRandom(16, 200 + k),
                  plain = SeRandom(16 * (k + 1) + 1392, 300 + k);
            Bytes out(plain.size()), back(plain.size());
            sm4_encrypt_cbc(key.data(), 16, out.data(), plain.data(), (uint32_t)plain.size(), iv.data());
            EXPECT_EQ(out, EvpSm4("SM4-CBC", 1, key, iv, plain));
            sm4_decrypt_cbc(key.data(), 16, back.data(), out.data(), (uint32_t)out.size(), iv.data());
            EXPECT_EQ(back, plain);
            sm4_encrypt_ecb(key.data(), 16, out.data(), plain.data(), (uint32_t)plain.size());
            EXPECT_EQ(out, EvpSm4("SM4-ECB", 1, key, {}, plain));
            sm4_decrypt_ecb(key.data(), 16, out.data(), out.data(), (uint32_t)out.size());
            EXPECT_EQ(out, plain);
        }
    }
}

// The cipher is to run on the AES unit wherever the processor has one (no table indexed by
// secret bytes).
TEST(Sm4, RunsOnAesNiWhereTheProcessorHasIt)
{
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    bool aes = false;
    while (!aes && std::getline(cpu, line))
        aes = line.rfind("flags", 0) == 0 && (line.find(" aes ") != std::string::npos);
    if (!aes)
        GTEST_SKIP() << "no AES-NI on this processor";
    EXPECT_TRUE(sm4_hw_accelerated());
}

TEST(Sm4, ExpandKeyRefusesOtherLengths)
{
    Bytes key = SeRandom(32, 1);
    for (uint32_t len : {0u, 15u, 17u, 32u}) {
        crypto_sm4_ctx ctx;
        memset(&ctx, 0xAB, sizeof(ctx));
        EXPECT_EQ(crypto_sm4_expand_key(&ctx, key.data(), len), -22) << len;
        EXPECT_EQ(ctx.rkey_enc[0], 0xABABABABu);
    }
}

TEST(Sm4, CbcMatchesOpensslAndWorksInPlace)
{
    Bytes key = SeRandom(16, 11);
    Bytes iv = SeRandom(16, 12);
    for (size_t len : {16u, 64u, 512u, 1408u}) {
        Bytes plain = SeRandom(len, (unsigned)len);
        Bytes want = SeOpenssl({"enc", "-sm4-cbc", "-nopad", "-K", SeHex(key), "-iv", SeHex(iv)}, plain);
        Bytes out(len);
        sm4_encrypt_cbc(key.data(), 16, out.data(), plain.data(), (uint32_t)len, iv.data());
        EXPECT_EQ(SeHex(out), SeHex(want)) << len;
        Bytes inPlace = plain;
        sm4_encrypt_cbc(key.data(), 16, inPlace.data(), inPlace.data(), (uint32_t)len, iv.data());
        EXPECT_EQ(inPlace, out);
        Bytes back(len);
        sm4_decrypt_cbc(key.data(), 16, back.data(), out.data(), (uint32_t)len, iv.data());
        EXPECT_EQ(back, plain);
        sm4_decrypt_cbc(key.data(), 16, inPlace.data(), inPlace.data(), (uint32_t)len, iv.data());
        EXPECT_EQ(inPlace, plain);
        Bytes ecbWant = SeOpenssl({"enc", "-sm4-ecb", "-nopad", "-K", SeHex(key)}, plain);
        sm4_encrypt_ecb(key.data(), 16, out.data(), plain.data(), (uint32_t)len);
        EXPECT_EQ(SeHex(out), SeHex(ecbWant)) << len;
    }
}

TEST(Sm4, CbcChainingAndNullIv)
{
    Bytes key = SeRandom(16, 21);
    Bytes iv = SeRandom(16, 22);
    Bytes plain = SeRandom(64, 23);
    Bytes whole(64), halves(64), chained(64), nullIv(64), zeroIv(64);
    Bytes ivCopy = iv;
    sm4_encrypt_cbc(key.data(), 16, whole.data(), plain.data(), 64, iv.data());
    EXPECT_EQ(iv, ivCopy); // the IV is only read
    sm4_encrypt_cbc(key.data(), 16, halves.data(), plain.data(), 32, iv.data());
    sm4_encrypt_cbc(key.data(), 16, halves.data() + 32, plain.data() + 32, 32, iv.data());
    EXPECT_NE(halves, whole);
    sm4_encrypt_cbc(key.data(), 16, chained.data(), plain.data(), 32, iv.data());
    sm4_encrypt_cbc(key.data(), 16, chained.data() + 32, plain.data() + 32, 32, chained.data() + 16);
    EXPECT_EQ(chained, whole);
    Bytes zeros(16, 0);
    sm4_encrypt_cbc(key.data(), 16, nullIv.data(), plain.data(), 64, nullptr);
    sm4_encrypt_cbc(key.data(), 16, zeroIv.data(), plain.data(), 64, zeros.data());
    EXPECT_EQ(nullIv, zeroIv);
    // A zero length writes nothing.
    Bytes untouched(16, 0x5A);
    sm4_encrypt_cbc(key.data(), 16, untouched.data(), plain.data(), 0, iv.data());
    sm4_decrypt_ecb(key.data(), 16, untouched.data(), plain.data(), 0);
    EXPECT_EQ(untouched, Bytes(16, 0x5A));
}

// Buffers of mixed lengths (more than the lanes that run side by side, so lanes are refilled as
// short buffers end), some in place, some with a null IV, and some refused for their length:
// each comes out as its own single-buffer encryption, and the refused ones untouched.
TEST(Sm4, ManyBuffersMatchOneByOne)
{
    Bytes key = SeRandom(16, 31);
    const uint32_t lens[] = {1408, 16, 64,   0,  1392, 17,   32,  512, 48, 1408,
                             16,   96, 1200, 80, 16,   1408, 160, 64,  30, 1024};
    const size_t n = sizeof(lens) / sizeof(lens[0]);
    std::vector<Bytes> plain, out, want, ivs;
    for (size_t i = 0; i < n; i++) {
        plain.push_back(SeRandom(lens[i] + 1, (unsigned)(100 + i)));
        plain.back().resize(lens[i]);
        ivs.push_back(SeRandom(16, (unsigned)(200 + i)));
        out.push_back(i % 3 == 0 ? plain.back() : Bytes(lens[i], 0xA5));
        Bytes w = i % 3 == 0 ? plain.back() : Bytes(lens[i], 0xA5);
        sm4_encrypt_cbc(key.data(), 16, w.data(), plain.back().data(), lens[i],
                        i % 4 == 1 ? nullptr : ivs.back().data());
        want.push_back(w);
    }
    std::vector<sm4_cbc_buf> bufs(n);
    for (size_t i = 0; i < n; i++) {
        // Every third buffer in place: out and in are one.
        bufs[i].out = out[i].data();
        bufs[i].in = i % 3 == 0 ? out[i].data() : plain[i].data();
        bufs[i].len = lens[i];
        bufs[i].iv = i % 4 == 1 ? nullptr : ivs[i].data();
    }
    sm4_encrypt_cbc_many(key.data(), 16, bufs.data(), (uint32_t)n);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(SeHex(out[i]), SeHex(want[i])) << "buffer " << i << " of " << lens[i] << " bytes";
    // A wrong key length writes nothing.
    Bytes keep = out[0];
    bufs[0].in = plain[0].data();
    sm4_encrypt_cbc_many(key.data(), 15, bufs.data(), 1);
    EXPECT_EQ(out[0], keep);
}

} // namespace
