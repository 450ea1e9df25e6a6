// The software device's key life cycle: generated, imported, exported, stored and loaded keys.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_file.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "securityengine/CryptoCard/quiltnetCryptoSoftWrapper.h"
#include "tests/common/qn_test_common.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"

namespace {

// Registers the crypto memory module and then sets up the key manager's lock before each test, and
// undoes both in reverse order afterwards. Tests start with an empty key table whose ids run from
// 1 upwards, which the test that fills the table counts on. The mechanisms are shared: enc_ and
// dec_ wrap and unwrap under an SM2 pair, ecb_ under an SM4 key.
class KeyLife : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_CryptoMemModuleRegister(), 0);
        QN_KeyManagerLockInit();
        enc_.wMechType = HSM_MECH_SM2_ENC;
        dec_.wMechType = HSM_MECH_SM2_DEC;
        ecb_.wMechType = HSM_MECH_SM4_ECB;
    }
    void TearDown() override
    {
        QN_KeyManagerLockRelease();
        QN_CryptoMemModuleUnregister();
    }
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file, so a command given the returned path reads all the bytes. Writing the same name again
    // replaces the content.
    std::string Write(const std::string &Name, const Bytes &B)
    {
        std::string path = dir_ + "/" + Name;
        std::ofstream(path, std::ios::binary).write((const char *)B.data(), (std::streamsize)B.size());
        return path;
    }
    // Copies a key out of the table by id. An unknown id gives an empty vector and not a failure,
    // so the first test checks the sizes before it compares keys by content.
    Bytes Loaded(uint32_t Id)
    {
        QN_KEY_ITEM item;
        if (QN_KeyTableGetKey(Id, &item) != 0)
            return {};
        return Bytes(item.Key, item.Key + item.KeyLen);
    }
    qntest::TempDir tmp_;
    // dir_ is built from tmp_, and members are initialised in the order of their declaration, so
    // tmp_ has to stay above it.
    std::string dir_ = tmp_.path();
    HSM_MECHANISM enc_ = {}, dec_ = {}, ecb_ = {};
};

// A generated pair: the exported public key verifies, on the command line, what the private
// key signs; the pair wraps and unwraps an SM4 key; a private key wrapped under an SM4 key comes
// back as the same key.
TEST_F(KeyLife, GeneratedKeysWrapAndSignAcrossExportAndImport)
{
    uint32_t pubId = 0, priId = 0, sm4Id = 0, macId = 0;
    ASSERT_EQ(QN_GenKeyPair(nullptr, HSM_KEY_TYPE_SM2_PRI, &pubId, &priId), 0);
    ASSERT_EQ(QN_GenKey(nullptr, HSM_KEY_TYPE_SM4, &sm4Id), 0);
    ASSERT_EQ(QN_GenKey(nullptr, HSM_KEY_TYPE_SM3, &macId), 0);
    EXPECT_EQ(Loaded(sm4Id).size(), 16u);
    EXPECT_EQ(Loaded(macId).size(), 64u);
    EXPECT_EQ(Loaded(priId).size(), 32u);

    uint8_t pub[64];
    // Holds the room in pub on the way in and the length written on the way out. 64 is just
    // enough; the refusal test offers 63.
    uint16_t pubLen = 64;
    ASSERT_EQ(QN_ExportPubKey(nullptr, pubId, pub, &pubLen), 0);
    EXPECT_EQ(pubLen, 64);
    Bytes dgst = SeRandom(32, 5);
    uint8_t sig[64];
    // Unlike pubLen this goes in as 0 and the signing still has to succeed, so it carries no
    // capacity into the call.
    uint32_t sigLen = 0;
    ASSERT_EQ(QN_EccSign(nullptr, nullptr, priId, dgst.data(), 32, sig, &sigLen), 0);
    Bytes spki = SeUnhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004");
    spki.insert(spki.end(), pub, pub + 64);
    std::string out;
    // pkeyutl verifies its input as a finished digest and hashes nothing itself, which matches
    // QN_EccSign being given 32 digest bytes. DerSignature is needed because the device returns a
    // bare 64-byte signature while openssl reads DER.
    EXPECT_EQ(QnTestRun({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                         Write("pub.der", spki), "-in", Write("dgst.bin", dgst), "-sigfile",
                         Write("sig.der", DerSignature(sig))},
                        "", &out),
              0)
        << out;

    // SM4 key out under the public key, back in under the private key: the same key.
    uint8_t wrapped[112];
    // SM2 encryption adds 96 bytes, a 64-byte point and a 32-byte hash, so a 16-byte key wraps to
    // 16 + 96 = 112.
    uint16_t wrappedLen = 112;
    ASSERT_EQ(QN_ExportKey(nullptr, sm4Id, &enc_, pubId, wrapped, &wrappedLen), 0);
    EXPECT_EQ(wrappedLen, 112);
    uint32_t back = 0;
    ASSERT_EQ(QN_ImportKey(nullptr, 0, &dec_, priId, wrapped, wrappedLen, &back), 0);
    EXPECT_EQ(Loaded(back), Loaded(sm4Id));
    // An SM2 ciphertext made by the device's own encryption under the exported key imports too.
    Bytes longKey = SeRandom(126, 6);
    // 126 + 96 = 222 bytes, a size that has to import; the refusal test offers 223 and gets
    // -EINVAL. The comparison below also shows that an import with type 0 keeps all 126 bytes.
    Bytes cipher(126 + 96);
    uint32_t cipherLen = (uint32_t)cipher.size();
    ASSERT_EQ(QN_CEccEncrypt(nullptr, &enc_, pub, 64, longKey.data(), 126, cipher.data(), &cipherLen), 0);
    ASSERT_EQ(QN_ImportKey(nullptr, 0, &dec_, priId, cipher.data(), (uint16_t)cipherLen, &back), 0);
    EXPECT_EQ(Loaded(back), longKey);

    // Private key out under the SM4 key and back in: it signs for the same public key.
    uint8_t wrappedPri[32];
    // ECB without padding keeps the length: 32 bytes are two SM4 blocks, so the wrapped key takes
    // 32 bytes too.
    uint16_t wrappedPriLen = 32;
    ASSERT_EQ(QN_ExportPriKey(nullptr, priId, &ecb_, sm4Id, wrappedPri, &wrappedPriLen), 0);
    EXPECT_EQ(wrappedPriLen, 32);
    EXPECT_EQ(memmem(wrappedPri, 32, Loaded(priId).data(), 8), nullptr);
    uint32_t pri2 = 0;
    ASSERT_EQ(QN_ImportPriKey(nullptr, 0, &ecb_, sm4Id, wrappedPri, 32, &pri2), 0);
    EXPECT_EQ(Loaded(pri2), Loaded(priId));
    uint32_t pub2 = 0;
    ASSERT_EQ(QN_ImportPubKey(nullptr, 0, pub, 64, &pub2), 0);
    EXPECT_EQ(Loaded(pub2), Bytes(pub, pub + 64));

    // A destroyed key is gone.
    EXPECT_EQ(QN_DestroyKey(nullptr, pri2), 0);
    EXPECT_EQ(QN_EccSign(nullptr, nullptr, pri2, dgst.data(), 32, sig, &sigLen), -2);
}

// A key pair made by the command line enters the device (public key as it is, private key
// wrapped under an SM4 key); an SM4 key the command line encrypted to it imports as that key.
TEST_F(KeyLife, CommandLineKeyPairAndWrappedKeyImport)
{
    std::string keyPem = dir_ + "/key.pem", keyDer, out;
    ASSERT_EQ(QnTestRun({"/usr/bin/openssl", "genpkey", "-algorithm", "SM2", "-out", keyPem}, "", &out), 0);
    ASSERT_EQ(QnTestRun({"/usr/bin/openssl", "pkey", "-in", keyPem, "-outform", "DER"}, "", &keyDer), 0);
    Bytes der(keyDer.begin(), keyDer.end());
    // The hex text has two digits per byte, so the byte offset is at / 2. The five marker bytes
    // stand right before the private key: a match at digit 60 means byte 30, and the key is bytes
    // 35 to 66.
    size_t at = SeHex(der).find("0201010420");
    ASSERT_NE(at, std::string::npos);
    Bytes priv(der.begin() + (long)(at / 2 + 5), der.begin() + (long)(at / 2 + 37));
    Bytes pub(der.end() - 64, der.end());
    uint32_t pubId = 0, wrapId = 0, priId = 0;
    ASSERT_EQ(QN_ImportPubKey(nullptr, HSM_KEY_TYPE_SM2_PUB, pub.data(), 64, &pubId), 0);
    ASSERT_EQ(QN_GenKey(nullptr, HSM_KEY_TYPE_SM4, &wrapId), 0);
    // Read back from the table because the test enciphers the private key itself with QN_CEncrypt,
    // as an outside holder of the same SM4 key would.
    Bytes wrapKey = Loaded(wrapId), wrappedPri(32);
    uint32_t wrappedLen = 32;
    ASSERT_EQ(QN_CEncrypt(nullptr, &ecb_, wrapKey.data(), 16, priv.data(), 32, wrappedPri.data(), &wrappedLen), 0);
    ASSERT_EQ(QN_ImportPriKey(nullptr, HSM_KEY_TYPE_SM2_PRI, &ecb_, wrapId, wrappedPri.data(), 32, &priId), 0);
    EXPECT_EQ(Loaded(priId), priv);
    // An SM4 key the device wraps under the imported public key, and one the command line
    // encrypts to it, both unwrap with the imported private key.
    uint8_t wrapped[112];
    uint16_t len = 112;
    ASSERT_EQ(QN_ExportKey(nullptr, wrapId, &enc_, pubId, wrapped, &len), 0);
    Bytes symm = SeRandom(16, 31);
    std::string cipherDer;
    ASSERT_EQ(QnTestRun({"/usr/bin/openssl", "pkeyutl", "-encrypt", "-inkey", keyPem, "-in", Write("symm.bin", symm)},
                        "", &cipherDer),
              0);
    // openssl writes the SM2 ciphertext as DER while the device takes the bare fields. The size
    // check matters because the import reads 112 bytes from raw: 96 of overhead and 16 of key.
    Bytes raw = RawCiphertext(Bytes(cipherDer.begin(), cipherDer.end()));
    ASSERT_EQ(raw.size(), 112u);
    uint32_t symmId = 0;
    ASSERT_EQ(QN_ImportKey(nullptr, HSM_KEY_TYPE_SM4, &dec_, priId, raw.data(), 112, &symmId), 0);
    EXPECT_EQ(Loaded(symmId), symm);
    uint32_t back = 0;
    ASSERT_EQ(QN_ImportKey(nullptr, HSM_KEY_TYPE_SM4, &dec_, priId, wrapped, len, &back), 0);
    EXPECT_EQ(Loaded(back), wrapKey);
}

// Refusals: capacities, codes, key kinds and oversized wrapped keys; outputs stay untouched.
TEST_F(KeyLife, RefusalsLeaveOutputsUntouched)
{
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    uint32_t pubId = 0, priId = 0, sm4Id = 0, macId = 0;
    ASSERT_EQ(QN_GenKeyPair(nullptr, 0, &pubId, &priId), 0);
    ASSERT_EQ(QN_GenKey(nullptr, HSM_KEY_TYPE_SM4, &sm4Id), 0);
    ASSERT_EQ(QN_GenKey(nullptr, HSM_KEY_TYPE_SM3, &macId), 0);
    Bytes comm = SeRandom(16, 7);
    // This entry has the 16 bytes of an SM4 key but another table type, and the export below
    // refuses it for that type. The save function answers 0 on failure, so 0 is not an id.
    uint32_t commId = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_COMM_KEY, comm.data(), 16);
    ASSERT_NE(commId, 0u);
    HSM_MECHANISM cbc = {};
    cbc.wMechType = HSM_MECH_SM4_CBC;
    Bytes big(300, 0x5a);
    uint8_t buf[300];
    uint32_t id = 0;
    uint16_t len = 0;
    // The lambdas hold references, so those that take a capacity set len right before the call.
    // Like mistakes get different codes: a wrong mechanism is -EINVAL in QN_ExportKey but -ENOSYS
    // in QN_ImportKey, and a key of the wrong kind is -EINVAL in QN_ExportPubKey but -ENOENT in
    // QN_ExportKey.
    const struct {
        const char *What;
        std::function<QN_ERR_T()> Call;
        QN_ERR_T Want;
    } cases[] = {
        {"pub key into 63 bytes",
         [&] {
             len = 63;
             return QN_ExportPubKey(nullptr, pubId, buf, &len);
         },
         -EINVAL},
        {"pub key null length", [&] { return QN_ExportPubKey(nullptr, pubId, buf, nullptr); }, -EINVAL},
        {"pub key of a private id",
         [&] {
             len = 64;
             return QN_ExportPubKey(nullptr, priId, buf, &len);
         },
         -EINVAL},
        {"pub key of id 0",
         [&] {
             len = 64;
             return QN_ExportPubKey(nullptr, 0, buf, &len);
         },
         -EINVAL},
        {"wrapped key into 111",
         [&] {
             len = 111;
             return QN_ExportKey(nullptr, sm4Id, &enc_, pubId, buf, &len);
         },
         -EINVAL},
        {"wrap under decrypt code",
         [&] {
             len = 112;
             return QN_ExportKey(nullptr, sm4Id, &dec_, pubId, buf, &len);
         },
         -EINVAL},
        {"wrap a comm key",
         [&] {
             len = 112;
             return QN_ExportKey(nullptr, commId, &enc_, pubId, buf, &len);
         },
         -ENOENT},
        {"wrap under a private key",
         [&] {
             len = 112;
             return QN_ExportKey(nullptr, sm4Id, &enc_, priId, buf, &len);
         },
         -ENOENT},
        {"unwrap under encrypt code", [&] { return QN_ImportKey(nullptr, 0, &enc_, priId, big.data(), 112, &id); },
         -ENOSYS},
        {"unwrap 223 bytes", [&] { return QN_ImportKey(nullptr, 0, &dec_, priId, big.data(), 223, &id); }, -EINVAL},
        {"unwrap garbage", [&] { return QN_ImportKey(nullptr, 0, &dec_, priId, big.data(), 112, &id); }, -EINVAL},
        {"unwrap under an SM4 key", [&] { return QN_ImportKey(nullptr, 0, &dec_, sm4Id, big.data(), 112, &id); },
         -EINVAL},
        {"private key in CBC", [&] { return QN_ImportPriKey(nullptr, 0, &cbc, sm4Id, big.data(), 32, &id); }, -ENOSYS},
        {"private key 127 bytes", [&] { return QN_ImportPriKey(nullptr, 0, &ecb_, sm4Id, big.data(), 127, &id); },
         -EINVAL},
        {"private key 144 bytes", [&] { return QN_ImportPriKey(nullptr, 0, &ecb_, sm4Id, big.data(), 144, &id); },
         -EINVAL},
        {"private key 20 bytes", [&] { return QN_ImportPriKey(nullptr, 0, &ecb_, sm4Id, big.data(), 20, &id); },
         -EINVAL},
        {"private key under HMAC key", [&] { return QN_ImportPriKey(nullptr, 0, &ecb_, macId, big.data(), 32, &id); },
         -EINVAL},
        {"export private into 31",
         [&] {
             len = 31;
             return QN_ExportPriKey(nullptr, priId, &ecb_, sm4Id, buf, &len);
         },
         -EINVAL},
        {"export public as private",
         [&] {
             // The public key has 64 bytes and the room is 32, yet the answer is -ENOENT: the kind
             // of key decides here, not the room.
             len = 32;
             return QN_ExportPriKey(nullptr, pubId, &ecb_, sm4Id, buf, &len);
         },
         -ENOENT},
        {"gen SM2 code", [&] { return QN_GenKey(nullptr, HSM_KEY_TYPE_SM2_PRI, &id); }, -ENOSYS},
        {"gen null id", [&] { return QN_GenKey(nullptr, HSM_KEY_TYPE_SM4, nullptr); }, -EINVAL},
        {"pair null id", [&] { return QN_GenKeyPair(nullptr, 0, &id, nullptr); }, -EINVAL},
        {"import empty pub", [&] { return QN_ImportPubKey(nullptr, 0, big.data(), 0, &id); }, -EINVAL},
        {"import 127-byte pub", [&] { return QN_ImportPubKey(nullptr, 0, big.data(), 127, &id); }, -EINVAL},
        {"delete HMAC code", [&] { return QN_DelUserKey(nullptr, HSM_KEY_TYPE_SM3, 1); }, -ENOSYS},
        {"delete unknown code", [&] { return QN_DelUserKey(nullptr, 3, 1); }, -ENOSYS},
        {"enable unknown code", [&] { return QN_EnableUserKey(nullptr, 3, 1, &id); }, -ENOSYS},
    };
    for (const auto &c : cases) {
        // Marks that a refused call must leave in place: 0xee in the first byte and 777 in the id.
        // For the pair with a null private id this shows that the public id is not written either.
        memset(buf, 0xee, sizeof(buf));
        id = 777;
        EXPECT_EQ(c.Call(), c.Want) << c.What;
        EXPECT_EQ(buf[0], 0xee) << c.What;
        EXPECT_EQ(id, 777u) << c.What;
    }
    // Exactly the key's size is enough.
    len = 64;
    EXPECT_EQ(QN_ExportPubKey(nullptr, pubId, buf, &len), 0);
    // No key bytes in any line.
    for (uint32_t k : {priId, sm4Id, macId, commId}) {
        // Eight bytes give 16 hex digits, too many for a chance match, and a line that prints just
        // the start of a key is caught too.
        std::string hex = SeHex(Loaded(k).data(), 8);
        for (const auto &l : log.Lines())
            EXPECT_EQ(l.find(hex), std::string::npos) << l;
    }
}

// A full table: the pair's public-key slot is given back when its private key finds no room.
TEST_F(KeyLife, PairGenerationGivesBackItsSlotWhenTheTableFills)
{
    Bytes filler = SeRandom(16, 8);
    uint32_t last = 0;
    // Saves QN_KEY_TABLE_USABLE - 1 keys and so leaves one slot. With 4 usable slots, i would run
    // from 1 to 3, last would be 3 and slot 4 would stay free. The assertion below confirms that
    // ids run on without gaps.
    for (uint32_t i = 1; i < QN_KEY_TABLE_USABLE; i++)
        last = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, filler.data(), 16);
    ASSERT_EQ(last, (uint32_t)QN_KEY_TABLE_USABLE - 1);
    uint32_t pubId = 77, priId = 77;
    EXPECT_EQ(QN_GenKeyPair(nullptr, 0, &pubId, &priId), -ENOENT);
    EXPECT_EQ(pubId, 77u);
    EXPECT_EQ(priId, 77u);
    // Getting the last id is possible only if the failed pair freed it. This save also fills the
    // table, which the next refusal needs.
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, filler.data(), 16), (uint32_t)QN_KEY_TABLE_USABLE);
    uint32_t keyId = 77;
    EXPECT_EQ(QN_GenKey(nullptr, HSM_KEY_TYPE_SM4, &keyId), -ENOENT);
    EXPECT_EQ(keyId, 77u);
}

// The loader over a file at a path with a key-file key handed in: public keys as they are, the
// others deciphered and cut to their type's length; other shapes refused.
TEST_F(KeyLife, LoaderFromAPathDeciphersWithTheGivenKey)
{
    Bytes fileKey = SeRandom(16, 21), plain = SeRandom(64, 22), pub = SeRandom(64, 23);
    Bytes cipher(64);
    uint32_t cipherLen = 64;
    // ECB enciphers each 16-byte block on its own, so the first N bytes of cipher decipher to the
    // first N of plain when N is a multiple of 16. The rows below cut one ciphertext to several
    // sizes on this ground.
    ASSERT_EQ(QN_CEncrypt(nullptr, &ecb_, fileKey.data(), 16, plain.data(), 64, cipher.data(), &cipherLen), 0);
    auto cut = [](const Bytes &B, size_t N) { return Bytes(B.begin(), B.begin() + (long)N); };
    // An empty Key beside a Want of 0 marks the row whose expected key is built in the loop. A
    // 32-byte SM4 file deciphers to two blocks, and the first 16 bytes are the key. A file of 24
    // bytes is refused because it is not a whole number of blocks.
    const struct {
        uint32_t Type;
        Bytes File;
        QN_ERR_T Want;
        Bytes Key;
    } cases[] = {
        {QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, pub, 0, pub},
        {QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, cut(cipher, 32), 0, cut(plain, 32)},
        {QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, cut(cipher, 32), 0, cut(plain, 16)},
        {QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, cipher, 0, plain},
        {QN_KEY_MANAGER_KEY_TYPE_SM4_COMM_KEY, cut(cipher, 16), 0, cut(plain, 16)},
        {QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, cut(cipher, 48), 0, {}}, // short plaintext: zero-filled, 64 bytes
        {QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, cut(cipher, 24), -EINVAL, {}},
        {QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, {}, -EINVAL, {}},
        {QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, Bytes(128, 1), -EINVAL, {}},
        {QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, Bytes(127, 1), -EINVAL, {}},
        {QN_KEY_MANAGER_KEY_TYPE_NONE, pub, -EINVAL, {}},
        {QN_KEY_MANAGER_KEY_TYPE_MAX, pub, -EINVAL, {}},
    };
    for (const auto &c : cases) {
        std::string path = Write("key.dat", c.File);
        uint32_t id = 0;
        ASSERT_EQ(QN_KeyFileLoadKeyFromPath(path.c_str(), c.Type, fileKey.data(), 1, &id), c.Want)
            << c.Type << " " << c.File.size();
        if (c.Want == 0 && !c.Key.empty()) {
            EXPECT_EQ(Loaded(id), c.Key) << c.Type;
        }
        if (c.Want == 0 && c.Key.empty()) {
            // 48 deciphered bytes and 16 zeros: an SM3 key is loaded at its full 64 bytes even
            // when the file holds less.
            Bytes want = cut(plain, 48);
            want.resize(64, 0);
            EXPECT_EQ(Loaded(id), want);
        }
    }
    uint32_t id = 0;
    EXPECT_EQ(QN_KeyFileLoadKeyFromPath((dir_ + "/missing").c_str(), 3, fileKey.data(), 1, &id), -EINVAL);
}

TEST(KeyLifeHash, DigestTextMatchesTheCommandLine)
{
    // 55 bytes is the longest message whose padding still fits in one 64-byte block; 64 bytes fill
    // a block and push the padding into a second.
    for (size_t n : {1u, 55u, 64u, 1408u}) {
        Bytes data = SeRandom(n, (unsigned)n);
        Bytes cli = SeOpenssl({"dgst", "-sm3", "-r"}, data);
        std::string want(cli.begin(), cli.begin() + 64);
        // The size includes the terminating zero: 65 holds all 64 digits, 64 leaves room for 63,
        // and 1 for none. A short buffer shortens the text but is not an error.
        const struct {
            size_t Size;
            std::string Want;
        } sizes[] = {{100, want}, {65, want}, {64, want.substr(0, 63)}, {1, ""}};
        for (const auto &s : sizes) {
            // Four bytes more than the function is told about, all 'Z'. The one at index Size is
            // the first it must not touch, so a terminator written one too far shows up there.
            std::string buf(s.Size + 4, 'Z');
            ASSERT_EQ(QN_SoftCHashOutStr(data.data(), (uint32_t)n, &buf[0], s.Size), 0) << n;
            EXPECT_EQ(std::string(buf.c_str()), s.Want) << n << " " << s.Size;
            EXPECT_EQ(buf[s.Size], 'Z') << n << " " << s.Size;
        }
    }
    char text[65];
    EXPECT_EQ(QN_SoftCHashOutStr(nullptr, 4, text, sizeof(text)), -EINVAL);
    uint8_t one = 1;
    EXPECT_EQ(QN_SoftCHashOutStr(&one, 0, text, sizeof(text)), -EINVAL);
}

// Leaves the function with the failing line and condition as text, so it fits only functions whose
// return type can be built from a std::string. The early return skips the remaining steps,
// releases included. The do-while makes it one statement.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond;                                       \
    } while (0)

Bytes LoadedKey(uint32_t Id)
{
    QN_KEY_ITEM item;
    if (QN_KeyTableGetKey(Id, &item) != 0)
        return {};
    return Bytes(item.Key, item.Key + item.KeyLen);
}

// Generated keys stored under an index, unloaded, and enabled again by their device key-type code.
std::string StoredKeysScenario()
{
    CHECK(QN_CryptoMemModuleRegister() == 0);
    QN_KeyManagerLockInit();
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    CHECK(mkdir("/etc/zovorivu", 0700) == 0 || errno == EEXIST);
    CHECK(mkdir(QN_KEY_FILE_DIR, 0700) == 0 || errno == EEXIST);
    Bytes serial = SeRandom(16, 9);
    // The key that enciphers the key files is derived from the card's serial, so the serial has to
    // be on disk before the first QN_StoreUserKey and stay the same until the keys are enabled
    // again.
    std::ofstream(QN_CRYPTO_CARD_SN_FILE, std::ios::binary).write((const char *)serial.data(), 16);
    uint32_t pubId = 0, priId = 0, sm4Id = 0, macId = 0;
    CHECK(QN_GenKeyPair(nullptr, 0, &pubId, &priId) == 0);
    CHECK(QN_GenKey(nullptr, HSM_KEY_TYPE_SM4, &sm4Id) == 0);
    CHECK(QN_GenKey(nullptr, HSM_KEY_TYPE_SM3, &macId) == 0);
    // The four keys share index 5 without colliding, because the file name carries the kind of
    // key. Deletable is false for the HMAC key, since QN_DelUserKey answers -ENOSYS to that code.
    const struct {
        uint32_t Id, Code;
        const char *File;
        bool Deletable;
    } keys[] = {{pubId, HSM_KEY_TYPE_SM2_PUB, "pub_key_5.dat", true},
                {priId, HSM_KEY_TYPE_SM2_PRI, "pri_key_5.dat", true},
                {sm4Id, HSM_KEY_TYPE_SM4, "symm_key_5.dat", true},
                {macId, HSM_KEY_TYPE_SM3, "sm3_key_5.dat", false}};
    for (const auto &k : keys) {
        // Copied now, because after QN_DestroyKey the id no longer leads to the bytes that the
        // enabled key is compared with.
        Bytes key = LoadedKey(k.Id);
        CHECK(QN_StoreUserKey(nullptr, k.Id, 5) == 0);
        std::string path = std::string(QN_KEY_FILE_DIR "/") + k.File;
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link in the key's place would show its
        // own mode and fail the 0600 check.
        CHECK(lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
        CHECK(QN_DestroyKey(nullptr, k.Id) == 0);
        uint32_t id = 0;
        CHECK(QN_EnableUserKey(nullptr, k.Code, 5, &id) == 0);
        CHECK(LoadedKey(id) == key);
        if (k.Code != HSM_KEY_TYPE_SM2_PUB) {
            std::ifstream in(path, std::ios::binary);
            std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            CHECK(file.find(std::string(key.begin(), key.begin() + 8)) == std::string::npos);
        }
        if (k.Deletable) {
            CHECK(QN_DelUserKey(nullptr, k.Code, 5) == 0);
            CHECK(access(path.c_str(), F_OK) != 0);
            CHECK(QN_EnableUserKey(nullptr, k.Code, 5, &id) == -EINVAL);
        }
        for (const auto &l : log.Lines())
            CHECK(l.find(SeHex(key.data(), 8)) == std::string::npos);
    }
    // A free id does not store; a missing file deletes without error.
    CHECK(QN_StoreUserKey(nullptr, 1000, 6) != 0);
    CHECK(log.Count("Save key to index failed, KeyId 1000 KeyIndex 6") == 1);
    CHECK(QN_DelUserKey(nullptr, HSM_KEY_TYPE_SM4, 6) == 0);
    QN_KeyManagerLockRelease();
    QN_CryptoMemModuleUnregister();
    return "";
}

TEST(KeyLifeFiles, StoredKeysEnableAgainInAPrivateEtc)
{
    // Mounting a private /etc takes root, so for other users the test is skipped and does not
    // count as failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(SeRunInPrivateEtc(StoredKeysScenario), "");
}

} // namespace
