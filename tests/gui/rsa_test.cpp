// Credential encryption, checked by decrypting with openssl: both paddings, the size limits,
// the time stamp, and keys that are no SubjectPublicKeyInfo.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include "QN-LinuxUI/util.h"
#include "tests/gui/gui_test_env.h"

namespace {

struct Key {
    // Path of the private key file, not its text; decrypt() hands it to openssl as -inkey.
    QString pem;
    std::string spki;  // Base64 of the DER SubjectPublicKeyInfo
    std::string pkcs1; // Base64 of the bare RSAPublicKey
};

const Key &testKey()
{
    // Generating a 2048-bit key is slow, so the static makes it once per process, on first use,
    // and the tests share it.
    static Key k = []() {
        Key key;
        key.pem = guitest::tmpDir() + "/rsa.pem";
        guitest::run("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key.pem});
        const QByteArray der = guitest::run("openssl", {"pkey", "-in", key.pem, "-pubout", "-outform", "DER"});
        key.spki = der.toBase64().toStdString();
        const QByteArray bare =
            guitest::run("openssl", {"rsa", "-in", key.pem, "-RSAPublicKey_out", "-outform", "DER"});
        key.pkcs1 = bare.toBase64().toStdString();
        return key;
    }();
    return k;
}

QByteArray decrypt(const std::string &result, bool oaep)
{
    // Base64 has no colon, so the first one ends the key prefix and the ciphertext starts right
    // after it. Without a colon, npos + 1 wraps to 0 and the whole string is decoded.
    const std::string b64 = result.substr(result.find(':') + 1);
    const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromStdString(b64));
    // Each call overwrites the same file, so calls must not overlap.
    const QString in = guitest::tmpDir() + "/cipher.bin";
    guitest::writeFile(in, cipher);
    QStringList args{"pkeyutl", "-decrypt", "-inkey", testKey().pem, "-in", in};
    if (oaep)
        args << "-pkeyopt"
             << "rsa_padding_mode:oaep"
             << "-pkeyopt"
             << "rsa_oaep_md:sha256"
             << "-pkeyopt"
             << "rsa_mgf1_md:sha256";
    else
        args << "-pkeyopt"
             << "rsa_padding_mode:pkcs1";
    return guitest::run("openssl", args);
}

} // namespace

TEST(RsaEncrypt, DecryptsWithOpensslInBothPaddings)
{
    const Key &k = testKey();
    ASSERT_FALSE(k.spki.empty());
    for (bool oaep : {true, false}) {
        // The two clock readings bracket the call, so the decrypted stamp must lie between them,
        // in milliseconds.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const std::string r = Util::QNRSAEncrypt("s3cr\xc3\xa9t", k.spki, oaep);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        ASSERT_EQ(r.compare(0, k.spki.size() + 1, k.spki + ":"), 0);
        // A 2048-bit key gives 256 bytes of ciphertext, and Base64 turns those into 4 * 86 = 344
        // characters, padding included.
        EXPECT_EQ(r.size() - k.spki.size() - 1, 344u);
        EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(r.substr(k.spki.size() + 1))).size(), 256);
        const QByteArray plain = decrypt(r, oaep);
        ASSERT_TRUE(plain.startsWith("s3cr\xc3\xa9t\n")) << plain.constData();
        const QByteArray stamp = plain.mid(plain.indexOf('\n') + 1);
        EXPECT_EQ(stamp.size(), 13);
        EXPECT_GE(stamp.toLongLong(), before);
        EXPECT_LE(stamp.toLongLong(), after);
        // Both paddings contain random bytes, so equal input gives a different result even within
        // one millisecond.
        EXPECT_NE(Util::QNRSAEncrypt("s3cr\xc3\xa9t", k.spki, oaep), r);
    }
    // An empty text still leaves the newline and the 13 digits: 14 bytes.
    EXPECT_EQ(decrypt(Util::QNRSAEncrypt("", k.spki, true), true).size(), 14);
}

TEST(RsaEncrypt, SizeLimitsAndBadKeys)
{
    const Key &k = testKey();
    // OAEP with SHA-256 holds 256 - 2 * 32 - 2 = 190 bytes. The newline and stamp take 14, which
    // leaves 176 for the text.
    EXPECT_FALSE(Util::QNRSAEncrypt(std::string(176, 'a'), k.spki, true).empty());
    EXPECT_TRUE(Util::QNRSAEncrypt(std::string(177, 'a'), k.spki, true).empty());
    // PKCS #1 v1.5 padding takes at least 11 bytes: 256 - 11 - 14 = 231.
    EXPECT_FALSE(Util::QNRSAEncrypt(std::string(231, 'a'), k.spki, false).empty());
    EXPECT_TRUE(Util::QNRSAEncrypt(std::string(232, 'a'), k.spki, false).empty());

    // The same key broken into 64-character lines, as in a PEM body, must still be accepted.
    std::string wrapped;
    for (size_t i = 0; i < k.spki.size(); i += 64)
        wrapped += k.spki.substr(i, 64) + "\n";
    const std::string r = Util::QNRSAEncrypt("x", wrapped, true);
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(decrypt(r, true).startsWith("x\n"));

    // Valid Base64 and a real key, but without the algorithm identifier around it. Failure shows
    // as an empty string.
    EXPECT_TRUE(Util::QNRSAEncrypt("x", k.pkcs1, true).empty());
    EXPECT_TRUE(Util::QNRSAEncrypt("x", "not a key", false).empty());
    EXPECT_TRUE(Util::QNRSAEncrypt("x", "", false).empty());
}
