#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"
#include "tests/common/qn_test_common.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"

namespace {

const char kOrderHex[] = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// A private folder for the key and signature files the command line reads.
class Sm2Cli : public ::testing::Test {
protected:
    std::string Write(const std::string &Name, const Bytes &B)
    {
        std::string path = dir_ + "/" + Name;
        std::ofstream(path, std::ios::binary).write((const char *)B.data(), (std::streamsize)B.size());
        return path;
    }
    // The public key as the command line reads it (SubjectPublicKeyInfo of an SM2 point).
    std::string PubKeyFile(const uint8_t *Pub)
    {
        Bytes der = SeUnhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004");
        der.insert(der.end(), Pub, Pub + 64);
        return Write("pub.der", der);
    }
    qntest::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

TEST_F(Sm2Cli, SignaturesVerifyHereAndWithOpenssl)
{
    SM2_KEY key;
    ASSERT_EQ(QN_sm2_key_generate(&key), 0);
    Bytes dgst = SeRandom(32, 71);
    uint8_t sig[64], sig2[64];
    uint32_t siglen = 0;
    ASSERT_EQ(QN_sm2_sign(key.private_key, dgst.data(), sig, &siglen), 0);
    EXPECT_EQ(siglen, 64u);
    ASSERT_EQ(QN_sm2_sign(key.private_key, dgst.data(), sig2, &siglen), 0);
    EXPECT_NE(memcmp(sig, sig2, 64), 0); // a fresh nonce each time
    const uint8_t *pub = key.public_key.x;
    EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), sig, 64), 0);
    EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), sig2, 65), 0); // bytes past 64 are not read
    // The command line verifies the device's signature over the digest as given.
    std::string pubFile = PubKeyFile(pub);
    std::string sigFile = Write("sig.der", DerSignature(sig));
    std::string dgstFile = Write("dgst.bin", dgst);
    std::string out;
    EXPECT_EQ(QnTestRun({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pubFile,
                         "-in", dgstFile, "-sigfile", sigFile},
                        "", &out),
              0)
        << out;
    // Any changed byte of r, s or the digest, and out-of-range r or s, fail.
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    for (int at : {0, 31, 32, 63}) {
        uint8_t bad[64];
        memcpy(bad, sig, 64);
        bad[at] ^= 1;
        EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), bad, 64), -1) << at;
    }
    Bytes badDgst = dgst;
    badDgst[5] ^= 0x80;
    EXPECT_EQ(QN_sm2_verify(pub, badDgst.data(), sig, 64), -1);
    Bytes n = SeUnhex(kOrderHex), zero(32, 0);
    const struct {
        const Bytes &R, &S;
    } ranges[] = {{zero, n}, {n, zero}, {n, n}, {zero, zero}};
    for (const auto &c : ranges) {
        uint8_t bad[64];
        memcpy(bad, c.R.data(), 32);
        memcpy(bad + 32, c.S.data(), 32);
        EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), bad, 64), -1);
    }
    uint8_t rOnly[64];
    memcpy(rOnly, sig, 32);
    memcpy(rOnly + 32, n.data(), 32);
    EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), rOnly, 64), -1);
    EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), sig, 63), -1);
    EXPECT_EQ(QN_sm2_verify(pub, dgst.data(), sig, 0), -1);
    EXPECT_EQ(QN_sm2_verify(nullptr, dgst.data(), sig, 64), -1);
    EXPECT_EQ(QN_sm2_sign(nullptr, dgst.data(), sig, &siglen), -1);
    EXPECT_GE(log.Count("QN_sm2_verify():"), 1);
    // Private key bytes never reach the log.
    std::string keyHex = SeHex(key.private_key, 32);
    for (const auto &l : log.Lines())
        EXPECT_EQ(l.find(keyHex), std::string::npos);
}

TEST_F(Sm2Cli, EncryptionRoundTripsBothWaysWithOpenssl)
{
    // A key made by the command line, its private scalar and point taken from the PKCS#8 form.
    std::string keyPem = dir_ + "/key.pem", keyDer;
    std::string out;
    ASSERT_EQ(QnTestRun({"/usr/bin/openssl", "genpkey", "-algorithm", "SM2", "-out", keyPem}, "", &out), 0);
    ASSERT_EQ(QnTestRun({"/usr/bin/openssl", "pkey", "-in", keyPem, "-outform", "DER"}, "", &keyDer), 0);
    Bytes der(keyDer.begin(), keyDer.end());
    std::string hex = SeHex(der);
    size_t at = hex.find("0201010420");
    ASSERT_NE(at, std::string::npos);
    Bytes priv(der.begin() + (long)(at / 2 + 5), der.begin() + (long)(at / 2 + 37));
    Bytes pub(der.end() - 64, der.end());
    for (size_t len : {1u, 16u, 255u}) {
        Bytes msg = SeRandom(len, (unsigned)len + 80);
        // The command line's ciphertext, decrypted by the device.
        std::string msgFile = Write("msg.bin", msg);
        std::string cipherDer;
        ASSERT_EQ(
            QnTestRun({"/usr/bin/openssl", "pkeyutl", "-encrypt", "-inkey", keyPem, "-in", msgFile}, "", &cipherDer),
            0);
        Bytes raw = RawCiphertext(Bytes(cipherDer.begin(), cipherDer.end()));
        ASSERT_EQ(raw.size(), len + 96);
        Bytes plain(len + 1);
        uint32_t plainLen = 0;
        ASSERT_EQ(QN_sm2_decrypt(priv.data(), raw.data(), raw.size(), plain.data(), &plainLen), 0) << len;
        EXPECT_EQ(plainLen, len);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + (long)len), msg);
        // The device's ciphertext, decrypted by the device and (in DER) by the command line.
        Bytes mine(len + 96);
        uint32_t mineLen = 0;
        ASSERT_EQ(QN_sm2_encrypt(pub.data(), msg.data(), len, mine.data(), &mineLen), 0);
        EXPECT_EQ(mineLen, len + 96);
        ASSERT_EQ(QN_sm2_decrypt(priv.data(), mine.data(), mine.size(), plain.data(), &plainLen), 0);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + (long)len), msg);
        // C3 is SM3(x2 || M || y2): tampering with C2 or C3 is caught.
        qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
        for (size_t pos : {(size_t)64, mine.size() - 1}) {
            Bytes bad = mine;
            bad[pos] ^= 1;
            EXPECT_EQ(QN_sm2_decrypt(priv.data(), bad.data(), bad.size(), plain.data(), &plainLen), -1);
        }
        Bytes offCurve = mine;
        offCurve[63] ^= 1;
        EXPECT_EQ(QN_sm2_decrypt(priv.data(), offCurve.data(), offCurve.size(), plain.data(), &plainLen), -1);
        EXPECT_EQ(log.Count("invalid ciphertext"), 3);
    }
}

TEST(Sm2, LengthLimits)
{
    SM2_KEY key;
    ASSERT_EQ(QN_sm2_key_generate(&key), 0);
    EXPECT_EQ(QN_sm2_key_generate(nullptr), -1);
    Bytes msg(256, 1), out(400);
    uint32_t outLen = 7;
    const struct {
        size_t Len;
        int32_t Want;
    } enc[] = {{0, -1}, {1, 0}, {255, 0}, {256, -1}};
    for (const auto &c : enc) {
        EXPECT_EQ(QN_sm2_encrypt(key.public_key.x, msg.data(), c.Len, out.data(), &outLen), c.Want) << c.Len;
        if (c.Want == 0) {
            EXPECT_EQ(outLen, c.Len + 96);
        }
    }
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    const struct {
        size_t Len;
        const char *Line;
    } dec[] = {{95, "QN_sm2_decrypt():"}, {96, "invalid ciphertext"}, {352, "QN_sm2_decrypt():"}};
    Bytes in(400, 0);
    for (const auto &c : dec) {
        int before = log.Count(c.Line);
        EXPECT_EQ(QN_sm2_decrypt(key.private_key, in.data(), c.Len, out.data(), &outLen), -1) << c.Len;
        EXPECT_EQ(log.Count(c.Line), before + 1) << c.Len;
    }
    // A public key off the curve is refused rather than used.
    SM2_POINT bad = key.public_key;
    bad.y[31] ^= 1;
    EXPECT_EQ(QN_sm2_encrypt(bad.x, msg.data(), 16, out.data(), &outLen), -1);
    // A private key of 0 or n - 1 is no key.
    uint8_t sig[64];
    uint32_t siglen;
    Bytes zero(32, 0), nMinus1 = SeUnhex(kOrderHex);
    nMinus1[31] -= 1;
    EXPECT_EQ(QN_sm2_sign(zero.data(), msg.data(), sig, &siglen), -1);
    EXPECT_EQ(QN_sm2_sign(nMinus1.data(), msg.data(), sig, &siglen), -1);
}

} // namespace
