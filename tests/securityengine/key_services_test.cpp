// The engine's key services as their callers see them: operations by key, HMAC and signatures,
// the hash service, the key life cycle, the secure manager and the slow path. Whatever stores a
// key runs in a private mount namespace (SE_IN_PRIVATE_MOUNTS); the command line is the
// independent reference.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "securityengine/CryptoAlgo/qn_crypto_hmac_sign.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoHash.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"
#include "securityengine/CryptoAlgo/qn_crypto_ops.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "securityengine/CryptoCard/qn_crypto_slow_path.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"
#include "securityengine/CryptoCard/quiltnetSecureManager.h"
#include "tests/common/qn_test_common.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"
#include "tests/tessel/test_util.h"

namespace {

// Put in front of a raw 64-byte SM2 public key, these bytes make the DER key that openssl reads
// with -pubin -keyform DER. The signature test copies the constant before it appends the key.
const Bytes kSpkiPrefix = SeUnhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004");

// The lowest free key id, taken and given back: 1 when no key is loaded.
uint32_t FirstFreeKeyId()
{
    const uint8_t key[16] = {1};
    // The table hands out the lowest free id, so saving a throwaway key and freeing it at once
    // shows where the first gap is. Tests compare the result with 1 after their operations: a key
    // left loaded at id 1 would turn it into 2.
    uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16);
    QN_KeyTableFreeKey(id);
    return id;
}

// The lines logged since From, joined, and how many of them hold Text.
std::string LinesSince(qntest::LogCapture &Log, size_t From)
{
    // From is the number of lines logged at an earlier moment, taken as Lines().size(), and so the
    // index of the first line after that moment.
    std::vector<std::string> lines = Log.Lines();
    std::string out;
    for (size_t i = From; i < lines.size(); i++)
        out += lines[i] + "\n";
    return out;
}

// Counts lines and not occurrences: a line that holds Text twice adds 1. It is meant for texts
// that several cases log, where a total over the whole log would not tell the cases apart.
int CountSince(qntest::LogCapture &Log, size_t From, const std::string &Text)
{
    std::vector<std::string> lines = Log.Lines();
    int n = 0;
    for (size_t i = From; i < lines.size(); i++)
        n += lines[i].find(Text) != std::string::npos;
    return n;
}

// The reference digest, made in one call by libcrypto. Empty input is accepted and gives the
// digest of the empty message, which the hash test needs.
Bytes EvpSm3(const Bytes &In)
{
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(In.data(), In.size(), out.data(), &len, EVP_sm3(), nullptr), 1);
    return out;
}

// The engine started as the tunnel layer starts it, with no session file.
class KeyServices : public ::testing::Test {
protected:
    // Called by the tests and not from SetUp, because the argument test needs the engine down and
    // the others must first enter their private mounts. An assertion that fails here ends this
    // helper alone; the test that called it goes on.
    void StartEngine()
    {
        QN_SESecureManagerSetSessionFile("", 1);
        ASSERT_EQ(QN_SECipherAdapterInit(1, 0), 0);
        // The device's serial is recorded with its first information request; the key files'
        // key is derived from it.
        HSM_DEVICE_INFO info;
        ASSERT_EQ(QN_GetDeviceInfo(QN_CryptoCardGetHsmHandle(), &info), 0);
    }
    void TearDown() override
    {
        // Runs after every test, also after the one that never starts the engine, so both exits
        // have to put up with that. The manager goes first because it sits on top of the adapter.
        // The session file is reset since a CPE start sets a path of its own, which would carry
        // over to the next test.
        QN_SESecureManagerExit();
        QN_SECipherAdapterExit();
        QN_SESecureManagerSetSessionFile("", 1);
    }
    // A fresh SM2 pair stored (both halves) at Index; its public key.
    Bytes StorePair(uint32_t Index)
    {
        Bytes pub(64);
        uint16_t len = 64;
        EXPECT_EQ(QN_CryptoGenerateAsymmKeyWithBothStore(Index, pub.data(), &len), 0);
        return pub;
    }
    // A known key stored at Index through the device, as a key arriving by other means would be.
    void StoreKnown(QN_KEY_MANAGER_KEY_TYPE Type, const Bytes &Key, uint32_t Index)
    {
        // The key passes through the table on its way to the store: save, store under Index, free
        // the id. Without the last step the later checks for a free id 1 would fail. The session
        // comes from the card, so the engine must be running.
        uint32_t id = QN_KeyTableSaveKey(Type, Key.data(), (uint32_t)Key.size());
        ASSERT_NE(id, 0u);
        EXPECT_EQ(QN_StoreUserKey(QN_CryptoCardGetHsmSession(), id, Index), 0);
        QN_KeyTableFreeKey(id);
    }
    qntest::TempDir tmp_;
};

// Every family refuses missing or short arguments with -22 and its own line before it looks for
// the engine; with good arguments and no engine, -6 and the missing handle or session.
TEST_F(KeyServices, ArgumentChecksThenNoEngine)
{
    // StartEngine is left out on purpose: the second half of a case needs the engine to be down.
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    uint8_t buf[512] = {1};
    uint32_t len = 0, big = sizeof(buf);
    uint16_t len16 = 64;
    // Which of the two lines appears shows what the operation asks the card for. Work with a key
    // handed in, random numbers and hashing ask for the handle; work with a stored, wrapped or
    // loaded key asks for the session.
    const std::string kHandle = "Could not get hsm handle for device",
                      kSession = "Could not get hsm session for device";
    // Bad has to fail on its arguments and Good, whose arguments pass the checks, on the absent
    // engine. A nullptr for Good leaves the second half out. The lambdas hold references and set
    // the shared lengths themselves where a case needs a certain capacity.
    struct Case {
        const char *Name;
        std::function<QN_ERR_T()> Bad;
        const char *BadLine; // "" when the refusal is not logged
        std::function<QN_ERR_T()> Good;
        std::string NoEngineLine;
    } cases[] = {
        {"random",
         [&] {
             len = 0;
             return QN_CryptoGenerateRandom(buf, &len);
         },
         "Invalid Random/RandomLen",
         [&] {
             len = 16;
             return QN_CryptoGenerateRandomWithQueueId(3, buf, &len);
         },
         kHandle},
        {"encrypt by public key", [&] { return QN_CryptoEncryptByPubKey(buf, 63, buf, 1, buf, &big); },
         "Invalid PubKeyLen/PlainData/EncryptData",
         [&] { return QN_CryptoEncryptByPubKey(buf, 64, buf, 1, buf, &big); }, kHandle},
        {"decrypt by private key", [&] { return QN_CryptoDecryptByPriKey(0, buf, 100, buf, &big); },
         "Invalid PriIndex/CryptData/PlainData", [&] { return QN_CryptoDecryptByPriKey(1, buf, 100, buf, &big); },
         kSession},
        {"SM4 encrypt, key handed in", [&] { return QN_CryptoEncryptBySymmKeyECB(buf, 15, buf, 16, buf, &big); },
         "Invalid SymmKey/PlainData/EncryptDataLen",
         [&] { return QN_CryptoEncryptBySymmKeyCBC(buf, 16, buf, 16, buf, 16, buf, &big); }, kHandle},
        {"SM4 encrypt of 15 bytes", [&] { return QN_CryptoEncryptBySymmKeyCBC(buf, 16, buf, 16, buf, 15, buf, &big); },
         "Invalid PlainDataLen 15", nullptr, ""},
        {"SM4 decrypt, key handed in",
         [&] { return QN_CryptoDecryptBySymmKeyCBC(buf, 16, buf, 16, buf, 0, buf, &big); },
         "Invalid SymmKey/EncryptData/PlainDataLen",
         [&] { return QN_CryptoDecryptBySymmKeyECB(buf, 16, buf, 15, buf, &big); }, kHandle},
        {"SM4 encrypt, stored key", [&] { return QN_CryptoEncryptBySymmKeyIndexECB(0, buf, 16, buf, &big); },
         "Invalid SymmKeyIndex/PlainData/EncryptDataLen",
         [&] { return QN_CryptoEncryptBySymmKeyIndexECB(5, buf, 16, buf, &big); }, kSession},
        {"SM4 decrypt, stored key", [&] { return QN_CryptoDecryptBySymmKeyIndexECB(5, buf, 16, buf, nullptr); },
         "Invalid SymmKeyIndex/EncryptData/EncryptDataLen",
         [&] { return QN_CryptoDecryptBySymmKeyIndexECB(5, buf, 16, buf, &big); }, kSession},
        {"SM4 encrypt, wrapped key", [&] { return QN_CryptoEncryptByWarppedSymmKey(buf, 112, 0, buf, 16, buf, &big); },
         "Invalid WarppedSymmKey/WarpPriIndex/PlainData/EncryptData",
         [&] { return QN_CryptoEncryptByWarppedSymmKey(buf, 112, 1, buf, 16, buf, &big); }, kSession},
        {"SM4 decrypt, wrapped key",
         [&] { return QN_CryptoDecryptByWarppedSymmKeyWithQueueId(1, buf, 15, 1, buf, 16, buf, &big); },
         "Invalid WarppedSymmKey/WarpPriIndex/EncryptData/PlainData",
         [&] { return QN_CryptoDecryptByWarppedSymmKeyWithQueueId(1, buf, 112, 1, buf, 16, buf, &big); }, kSession},
        {"SM4 encrypt, key id", [&] { return QN_CryptoEncryptByWarppedSymmKeyId(3, buf, 17, buf, &big); },
         "Invalid PlainDataLen 17",
         [&] { return QN_CryptoEncryptByWarppedSymmKeyIdWithQueueId(9, 3, buf, 16, buf, &big); }, kSession},
        {"public key by index", [&] { return QN_CryptoGetPubKeyByIndexWithQueueId(0, 1, buf, nullptr); },
         "Invalid PubKey", [&] { return QN_CryptoGetPubKeyByIndexWithQueueId(0, 1, buf, &big); }, kSession},
        {"HMAC init", [&] { return QN_CryptoHmacInit(buf, 0, nullptr); }, "Invalid args", nullptr, ""},
        {"HMAC for data",
         [&] {
             len = 31;
             return QN_CryptoHmacForData(1, buf, 1, buf, &len);
         },
         "",
         [&] {
             len = 32;
             return QN_CryptoHmacForData(1, buf, 1, buf, &len);
         },
         kSession},
        {"sign",
         [&] {
             len = 63;
             return QN_CryptoSign(1, buf, 32, buf, &len);
         },
         "",
         [&] {
             len = 64;
             return QN_CryptoSign(1, buf, 32, buf, &len);
         },
         kSession},
        {"verify", [&] { return QN_CryptoVerifySign(buf, 0, buf, 32, buf, 64); }, "",
         [&] { return QN_CryptoVerifySign(buf, 64, buf, 32, buf, 64); }, kHandle},
        {"sign for data",
         [&] {
             len = 64;
             return QN_CryptoSignForData(0, buf, 5, buf, &len);
         },
         "", nullptr, ""},
        {"hash init with identity",
         [&] {
             // A public key calls for an identity: null with a length of 16 is refused. With key
             // and identity both null and of length 0, as in the second lambda, a plain hash is
             // meant and the call gets as far as the card.
             QN_CRYPTO_HASH_CTX *ctx = nullptr;
             return QN_CryptoHashInit(buf, 64, nullptr, 16, &ctx);
         },
         "Invalid args",
         [&] {
             QN_CRYPTO_HASH_CTX *ctx = nullptr;
             return QN_CryptoHashInit(nullptr, 0, nullptr, 0, &ctx);
         },
         kHandle},
        {"hash for data",
         [&] {
             len = 31;
             return QN_CryptoHashForData(buf, 3, buf, &len);
         },
         "",
         [&] {
             len = 32;
             return QN_CryptoHashForData(buf, 3, buf, &len);
         },
         kHandle},
        {"generate and store",
         [&] {
             len16 = 63;
             return QN_CryptoGenerateAsymmKeyWithStore(1, buf, &len16);
         },
         "",
         [&] {
             len16 = 64;
             return QN_CryptoGenerateAsymmKeyWithStore(1, buf, &len16);
         },
         kSession},
        {"delete symm key", [&] { return QN_CryptoDelSymmKey(0); }, "Delete symm key index 0 failed",
         [&] { return QN_CryptoDelSymmKey(2); }, kSession},
        {"export symm key",
         [&] {
             // 15 bytes could not hold even a bare SM4 key; 112 is the size of a wrapped one, 16 +
             // 96.
             len16 = 15;
             return QN_CryptoExportSymmKey(2, buf, buf, &len16);
         },
         "",
         [&] {
             len16 = 112;
             return QN_CryptoExportSymmKey(2, buf, buf, &len16);
         },
         kSession},
        {"import private key", [&] { return QN_CryptoImportPriKeyWithStore(buf, 31, 2, 3); },
         "Import private key and store for index 3 failed",
         [&] { return QN_CryptoImportPriKeyWithStore(buf, 32, 2, 3); }, kSession},
        {"import symm key, session handed in",
         [&] {
             uint32_t id = 0;
             return QN_CryptoImportSymmKey(nullptr, buf, 112, 1, &id);
         },
         "", nullptr, ""},
        {"oversized wrapped symm key",
         [&] {
             uint32_t id = 0;
             HSM_SESSION s = {};
             return QN_CryptoImportSymmKey(&s, buf, QN_CRYPTO_WRAPPED_SYMM_KEY_MAX + 1, 1, &id);
         },
         "", nullptr, ""},
        {"key injection", [&] { return QN_CryptoInjectKeys(buf, 16, buf, 31, 2, 3); },
         "Invliad args for key injection, KekLen 16 TikLen 31 KekIndex 2 TikIndex 3", nullptr, ""},
    };
    for (const Case &c : cases) {
        // The log grows through the whole table and several cases log the same text, such as the
        // one about the session, so a call is judged by the lines after this mark.
        size_t mark = log.Lines().size();
        EXPECT_EQ(c.Bad(), -EINVAL) << c.Name;
        if (*c.BadLine != 0) {
            EXPECT_EQ(CountSince(log, mark, c.BadLine), 1) << c.Name << "\n" << LinesSince(log, mark);
        }
        if (c.Good) {
            mark = log.Lines().size();
            // -ENXIO is -6. It has to come after the argument checks: the same operation with bad
            // arguments gave -EINVAL just above, with the engine equally down.
            EXPECT_EQ(c.Good(), -ENXIO) << c.Name;
            EXPECT_EQ(CountSince(log, mark, c.NoEngineLine), 1) << c.Name << "\n" << LinesSince(log, mark);
        }
    }
    EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM4, 1), FALSE);
    EXPECT_EQ(QN_CryptoDestroyKeyById(1), -ENXIO);
}

// SM4 with a key handed in against the command line, the device's own refusals, and SM2
// encryption under a stored pair with its 255-byte limit.
TEST_F(KeyServices, Sm4ByKeyAndSm2ByStoredPair)
{
    // Has to come before StartEngine, so that the files the engine writes land in the private
    // mounts.
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    Bytes key = SeRandom(16, 1), iv = SeRandom(16, 2), plain = SeRandom(64, 3), ivCopy = iv;
    Bytes out(64);
    uint32_t outLen = 64;
    ASSERT_EQ(QN_CryptoEncryptBySymmKeyCBC(key.data(), 16, iv.data(), 16, plain.data(), 64, out.data(), &outLen), 0);
    EXPECT_EQ(outLen, 64u);
    EXPECT_EQ(iv, ivCopy) << "the IV is read, not updated";
    // 64 bytes are four SM4 blocks and the engine adds no padding, so openssl needs -nopad to give
    // the same 64 bytes.
    EXPECT_EQ(out, SeOpenssl({"enc", "-sm4-cbc", "-nopad", "-K", SeHex(key), "-iv", SeHex(iv)}, plain));
    Bytes back(64);
    uint32_t backLen = 64;
    ASSERT_EQ(QN_CryptoDecryptBySymmKeyCBCWithQueueId(4, key.data(), 16, iv.data(), 16, out.data(), 64, back.data(),
                                                      &backLen),
              0);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(QN_CryptoEncryptBySymmKeyECB(key.data(), 16, plain.data(), 64, out.data(), &outLen), 0);
    EXPECT_EQ(out, SeOpenssl({"enc", "-sm4-ecb", "-nopad", "-K", SeHex(key)}, plain));
    // The device's refusals: a 17-byte key, 15 bytes to decrypt.
    Bytes key17 = SeRandom(17, 4);
    // This length passes the engine's own check and is stopped one layer down: a 15-byte key is
    // refused as an argument, a 17-byte one gets as far as QN_CEncrypt. The log gives the device's
    // code without its sign, 22 for a returned -22.
    EXPECT_EQ(QN_CryptoEncryptBySymmKeyECB(key17.data(), 17, plain.data(), 64, out.data(), &outLen), -EINVAL);
    EXPECT_EQ(log.Count("QN_CEncrypt failed 22"), 1);
    // Encrypting 15 bytes is refused as an argument, while decrypting 15 reaches the device. Both
    // return -EINVAL, so it is the log line that tells the two paths apart.
    EXPECT_EQ(QN_CryptoDecryptBySymmKeyECB(key.data(), 16, out.data(), 15, back.data(), &backLen), -EINVAL);
    EXPECT_EQ(log.Count("QN_CDecrypt failed 22"), 1);

    Bytes pub = StorePair(7);
    // 255 is the most that SM2 encryption takes here, and it gives 255 + 96 = 351 bytes. 256 fails
    // with the device's own -1 and not with -EINVAL, although the output buffer has the right
    // size.
    struct {
        uint32_t Len;
        QN_ERR_T Ret;
    } sizes[] = {{1, 0}, {255, 0}, {256, -1}};
    for (const auto &s : sizes) {
        Bytes msg = SeRandom(s.Len, s.Len);
        Bytes ct(s.Len + 96);
        uint32_t ctLen = (uint32_t)ct.size();
        EXPECT_EQ(QN_CryptoEncryptByPubKey(pub.data(), 64, msg.data(), s.Len, ct.data(), &ctLen), s.Ret) << s.Len;
        if (s.Ret != 0)
            continue;
        EXPECT_EQ(ctLen, s.Len + 96);
        Bytes dec(s.Len);
        uint32_t decLen = s.Len;
        EXPECT_EQ(QN_CryptoDecryptByPriKey(7, ct.data(), ctLen, dec.data(), &decLen), 0) << s.Len;
        EXPECT_EQ(dec, msg);
    }
    EXPECT_EQ(log.Count("QN_CEccEncrypt failed 1"), 1);
    // No private key stored at 8: the load fails and nothing stays loaded.
    Bytes dec(16);
    uint32_t decLen = 16;
    EXPECT_EQ(QN_CryptoDecryptByPriKey(8, out.data(), 112, dec.data(), &decLen), -EINVAL);
    EXPECT_EQ(log.Count("Enable user key failed for index 8 22"), 1);
    // Covers the successful decryptions too: had one of them left the private key of index 7
    // loaded at id 1, the result would be 2.
    EXPECT_EQ(FirstFreeKeyId(), 1u);
    Bytes rnd(300, 0);
    uint32_t rndLen = 300;
    EXPECT_EQ(QN_CryptoGenerateRandom(rnd.data(), &rndLen), 0);
    EXPECT_EQ(rndLen, 300u);
    EXPECT_NE(rnd, Bytes(300, 0));
}

// A known SM4 key wrapped under a stored pair: by index, wrapped and by key id it enciphers as
// the key handed in does; every operation unloads what it loaded, except the key id given out.
TEST_F(KeyServices, StoredWrappedAndLoadedKeysAgreeWithTheKeyHandedIn)
{
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    Bytes pub = StorePair(1);
    Bytes key = SeRandom(16, 9), plain = SeRandom(32, 10);
    Bytes wrapped(112);
    uint32_t wrappedLen = 112;
    // Encrypting the 16 key bytes under the public key is the same as wrapping the key, so the
    // result can be fed to the import calls. This gives a wrapped key whose clear value the test
    // knows.
    ASSERT_EQ(QN_CryptoEncryptByPubKey(pub.data(), 64, key.data(), 16, wrapped.data(), &wrappedLen), 0);
    // Index 1 names the private key that unwraps, index 6 the place where the SM4 key is stored.
    // Swapped, the call would look for a private key at 6.
    ASSERT_EQ(QN_CryptoImportSymmKeyWitchStore(wrapped.data(), 112, 1, 6), 0);
    Bytes want(32), got(32), back(32);
    uint32_t len = 32;
    // The reference for the rest of the test: the same data under the key handed in. ECB has no
    // IV, so equal keys give equal bytes.
    ASSERT_EQ(QN_CryptoEncryptBySymmKeyECB(key.data(), 16, plain.data(), 32, want.data(), &len), 0);
    EXPECT_EQ(QN_CryptoEncryptBySymmKeyIndexECBWithQueueId(2, 6, plain.data(), 32, got.data(), &len), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(QN_CryptoDecryptBySymmKeyIndexECB(6, got.data(), 32, back.data(), &len), 0);
    EXPECT_EQ(back, plain);
    // Cleared because got already equals want from the step before, and a call that wrote nothing
    // would pass.
    got.assign(32, 0);
    EXPECT_EQ(QN_CryptoEncryptByWarppedSymmKey(wrapped.data(), 112, 1, plain.data(), 32, got.data(), &len), 0);
    EXPECT_EQ(got, want);
    back.assign(32, 0);
    EXPECT_EQ(QN_CryptoDecryptByWarppedSymmKeyWithQueueId(1, wrapped.data(), 112, 1, got.data(), 32, back.data(), &len),
              0);
    EXPECT_EQ(back, plain);
    // By now the index forms and the wrapped forms have loaded keys of their own, among them the
    // private key at 1 for the unwrapping. All of them must be gone again.
    EXPECT_EQ(FirstFreeKeyId(), 1u);
    uint32_t keyId = 0;
    // Leaves the key loaded on purpose: the caller owns the id and has to destroy it. The two
    // rounds below show that using the id does not unload the key.
    ASSERT_EQ(QN_CryptoEnableWarppedSymmKey(wrapped.data(), 112, 1, &keyId), 0);
    for (int round = 0; round < 2; round++) {
        got.assign(32, 0);
        EXPECT_EQ(QN_CryptoEncryptByWarppedSymmKeyId(keyId, plain.data(), 32, got.data(), &len), 0) << round;
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(QN_CryptoDestroyKeyById(keyId), 0);
    EXPECT_EQ(FirstFreeKeyId(), 1u);
    // The stored public key by index, and a capacity of 0.
    Bytes pk(64);
    uint32_t pkLen = 64;
    EXPECT_EQ(QN_CryptoGetPubKeyByIndexWithQueueId(0, 1, pk.data(), &pkLen), 0);
    EXPECT_EQ(pkLen, 64u);
    EXPECT_EQ(pk, pub);
    pkLen = 0;
    EXPECT_EQ(QN_CryptoGetPubKeyByIndexWithQueueId(0, 1, pk.data(), &pkLen), -EINVAL);
    // A capacity beyond 16 bits holds the key as well as any other.
    for (uint32_t cap : {65536u, 65536u + 63, 1u << 20}) {
        // Cut to 16 bits, 65536 and 1 << 20 would read as 0 and 65536 + 63 as 63, and all three
        // would look too small for 64 bytes. The capacity therefore has to be compared in its full
        // 32 bits.
        pkLen = cap;
        EXPECT_EQ(QN_CryptoGetPubKeyByIndexWithQueueId(0, 1, pk.data(), &pkLen), 0) << cap;
        EXPECT_EQ(pkLen, 64u) << cap;
    }
    EXPECT_EQ(FirstFreeKeyId(), 1u);
}

// HMAC-SM3 in pieces and in one call equals the command line's, for keys of 10, 32, 64 and 65
// bytes (the last hashed first) and messages of 0 to 200 bytes.
TEST_F(KeyServices, HmacAgreesWithTheCommandLine)
{
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    Bytes key64 = SeRandom(64, 11);
    StoreKnown(QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, key64, 4);
    std::vector<std::string> args = {"dgst", "-sm3", "-mac", "HMAC", "-macopt", "hexkey:" + SeHex(key64), "-r"};
    std::vector<Bytes> msgs;
    for (size_t n = 0; n <= 200; n++) {
        msgs.push_back(SeRandom(n, (unsigned)(100 + n)));
        std::string path = tmp_.path() + "/m" + std::to_string(n);
        std::ofstream(path, std::ios::binary).write((const char *)msgs[n].data(), (std::streamsize)n);
        args.push_back(path);
    }
    Bytes text = SeOpenssl(args, {});
    std::string all(text.begin(), text.end());
    for (size_t n = 0; n <= 200; n++) {
        // With -r a line is 64 hex digits, a space, a star and the path, so the digest starts 66
        // characters before the path. The newline in the search text keeps m1 from matching m10 or
        // m100.
        std::string want = all.substr(all.find(tmp_.path() + "/m" + std::to_string(n) + "\n") - 66, 64);
        Bytes mac(32);
        uint32_t macLen = 32;
        // The one-call form is tried from 1 byte on. The empty message goes through the context
        // alone, which then gets no update at all.
        if (n != 0) {
            ASSERT_EQ(QN_CryptoHmacForData(4, msgs[n].data(), (uint32_t)n, mac.data(), &macLen), 0) << n;
            EXPECT_EQ(SeHex(mac), want) << n;
        }
        QN_CRYPTO_HMAC_CTX *ctx = nullptr;
        ASSERT_EQ(QN_CryptoHmacInit(key64.data(), 64, &ctx), 0);
        // 7 does not divide 64, so pieces straddle the block boundaries, and the last piece takes
        // what is left. For 20 bytes the pieces are 7, 7 and 6.
        for (size_t at = 0; at < n; at += 7) {
            ASSERT_EQ(QN_CryptoHmacUpdate(ctx, msgs[n].data() + at, (uint32_t)std::min<size_t>(7, n - at)), 0);
        }
        macLen = 32;
        ASSERT_EQ(QN_CryptoHmacFinal(ctx, mac.data(), &macLen), 0) << n;
        EXPECT_EQ(SeHex(mac), want) << "streamed " << n;
        QN_CryptoHmacRelease(ctx);
    }
    EXPECT_EQ(FirstFreeKeyId(), 1u);

    // Pieces of 1, 63, 64 and 65 bytes, and keys of other lengths.
    Bytes msg = SeRandom(1000, 12);
    for (size_t keyLen : {10u, 32u, 64u, 65u}) {
        Bytes key = SeRandom(keyLen, (unsigned)keyLen);
        Bytes want = SeOpenssl({"dgst", "-sm3", "-mac", "HMAC", "-macopt", "hexkey:" + SeHex(key), "-binary"}, msg);
        // 63, 64 and 65 lie around the 64-byte block: the first leaves a byte to fill, the second
        // fills it exactly, the third spills a byte over.
        for (size_t piece : {1u, 63u, 64u, 65u, 1000u}) {
            QN_CRYPTO_HMAC_CTX *ctx = nullptr;
            ASSERT_EQ(QN_CryptoHmacInit(key.data(), (uint16_t)keyLen, &ctx), 0);
            for (size_t at = 0; at < msg.size(); at += piece) {
                ASSERT_EQ(QN_CryptoHmacUpdate(ctx, msg.data() + at, (uint32_t)std::min(piece, msg.size() - at)), 0);
            }
            Bytes mac(32);
            uint32_t macLen = 31;
            // A refused final must leave the context as it was: the next call, with room for 32
            // bytes, still has to give the right MAC.
            EXPECT_EQ(QN_CryptoHmacFinal(ctx, mac.data(), &macLen), -EINVAL) << "31 bytes of room";
            macLen = 32;
            ASSERT_EQ(QN_CryptoHmacFinal(ctx, mac.data(), &macLen), 0);
            EXPECT_EQ(mac, want) << keyLen << " " << piece;
            QN_CryptoHmacRelease(ctx);
        }
    }
    // A released context that never reached its final step, and a null one.
    QN_CRYPTO_HMAC_CTX *ctx = nullptr;
    ASSERT_EQ(QN_CryptoHmacInit(key64.data(), 64, &ctx), 0);
    ASSERT_EQ(QN_CryptoHmacUpdate(ctx, msg.data(), 100), 0);
    // An empty piece is an error and not a no-op, so callers that stream must skip pieces of
    // length 0.
    EXPECT_EQ(QN_CryptoHmacUpdate(ctx, msg.data(), 0), -EINVAL);
    QN_CryptoHmacRelease(ctx);
    QN_CryptoHmacRelease(nullptr);
}

// Signatures over data verify on the command line over SM3 of the data; a changed byte fails;
// a short signature buffer loads nothing.
TEST_F(KeyServices, SignaturesOverDataAndDigests)
{
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    Bytes pub = StorePair(3);
    Bytes data = SeRandom(1024, 13);
    Bytes sig(64);
    uint32_t sigLen = 64;
    ASSERT_EQ(QN_CryptoSignForData(3, data.data(), 1024, sig.data(), &sigLen), 0);
    EXPECT_EQ(sigLen, 64u);
    Bytes spki = kSpkiPrefix;
    spki.insert(spki.end(), pub.begin(), pub.end());
    std::string pubPath = tmp_.path() + "/pub.der", sigPath = tmp_.path() + "/sig.der";
    std::ofstream(pubPath, std::ios::binary).write((const char *)spki.data(), (std::streamsize)spki.size());
    Bytes der = DerSignature(sig.data());
    std::ofstream(sigPath, std::ios::binary).write((const char *)der.data(), (std::streamsize)der.size());
    // The signed value is SM3 of the data alone: the command line verifies it over that digest.
    Bytes dgst = EvpSm3(data);
    std::string dgstPath = tmp_.path() + "/dgst.bin", out;
    std::ofstream(dgstPath, std::ios::binary).write((const char *)dgst.data(), 32);
    // pkeyutl takes the 32 bytes as a finished digest. Had the engine put an identity hash in
    // front of the data, this check would fail, while the engine's own QN_CryptoVerifySignForData
    // could still pass.
    EXPECT_EQ(QnTestRun({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pubPath,
                         "-in", dgstPath, "-sigfile", sigPath},
                        "", &out),
              0)
        << out;
    EXPECT_EQ(QN_CryptoVerifySign(pub.data(), 64, dgst.data(), 32, sig.data(), 64), 0);
    EXPECT_EQ(QN_CryptoVerifySignForData(pub.data(), 64, data.data(), 1024, sig.data(), 64), 0);
    data[500] ^= 1;
    EXPECT_LT(QN_CryptoVerifySignForData(pub.data(), 64, data.data(), 1024, sig.data(), 64), 0);
    EXPECT_EQ(log.Count("Verify sign for data failed 1"), 1);
    // Signing a digest, with the queue id form.
    sigLen = 64;
    // The first argument is the queue id and the second the key index, 3 as before. sig is
    // overwritten, so the check that follows is on the new signature.
    ASSERT_EQ(QN_CryptoSignWithQueueId(5, 3, dgst.data(), 32, sig.data(), &sigLen), 0);
    EXPECT_EQ(QN_CryptoVerifySignWithQueueId(5, pub.data(), 64, dgst.data(), 32, sig.data(), 64), 0);
    // A short digest is refused rather than read past.
    EXPECT_EQ(QN_CryptoVerifySign(pub.data(), 64, dgst.data(), 31, sig.data(), 64), -EINVAL);
    sigLen = 64;
    EXPECT_EQ(QN_CryptoSign(3, dgst.data(), 31, sig.data(), &sigLen), -EINVAL);
    // One byte short of a signature. The refusal must not leave the private key loaded, which the
    // check for a free id 1 would show.
    sigLen = 63;
    EXPECT_EQ(QN_CryptoSignForData(3, data.data(), 10, sig.data(), &sigLen), -EINVAL);
    EXPECT_EQ(FirstFreeKeyId(), 1u);
}

// The hash service: the standard's example, the empty message, pieces, and Z in front: a
// signature the command line makes with an identity verifies over e = SM3(Z || M).
TEST_F(KeyServices, HashServiceWithAndWithoutIdentity)
{
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    uint8_t abc[] = {'a', 'b', 'c'};
    Bytes h(32);
    uint32_t hLen = 32;
    ASSERT_EQ(QN_CryptoHashForData(abc, 3, h.data(), &hLen), 0);
    EXPECT_EQ(SeHex(h), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    QN_CRYPTO_HASH_CTX *ctx = nullptr;
    // Null key and identity with zero lengths ask for a plain hash. With no update before the
    // final, the context gives the digest of the empty message.
    ASSERT_EQ(QN_CryptoHashInit(nullptr, 0, nullptr, 0, &ctx), 0);
    ASSERT_EQ(QN_CryptoHashFinal(ctx, h.data(), &hLen), 0);
    EXPECT_EQ(h, EvpSm3({}));
    // The final before did not close the context: three more bytes continue from the empty
    // message, and the result is the digest of abc.
    ASSERT_EQ(QN_CryptoHashUpdate(ctx, abc, 3), 0);
    ASSERT_EQ(QN_CryptoHashFinal(ctx, h.data(), &hLen), 0);
    EXPECT_EQ(SeHex(h), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    QN_CryptoHashRelease(ctx);
    QN_CryptoHashRelease(nullptr);

    // 63 bytes stay in the context; one more makes one whole block.
    Bytes msg = SeRandom(1110, 14);
    ASSERT_EQ(QN_CryptoHashInit(nullptr, 0, nullptr, 0, &ctx), 0);
    ASSERT_EQ(QN_CryptoHashUpdate(ctx, msg.data(), 63), 0);
    // BuffPos is the number of bytes waiting for a full block. 63 stay in the buffer; the 64th
    // completes the block and the count returns to 0, while TotalLen goes on to 64.
    EXPECT_EQ(ctx->BuffPos, 63u);
    ASSERT_EQ(QN_CryptoHashUpdate(ctx, msg.data() + 63, 1), 0);
    EXPECT_EQ(ctx->BuffPos, 0u);
    EXPECT_EQ(ctx->TotalLen, 64u);
    EXPECT_EQ(QN_CryptoHashUpdate(ctx, msg.data(), 0), -EINVAL);
    QN_CryptoHashRelease(ctx);
    for (size_t piece : {1u, 10u, 63u, 64u, 65u, 100u, 1000u}) {
        ASSERT_EQ(QN_CryptoHashInitWithQueueId(2, nullptr, 0, nullptr, 0, &ctx), 0);
        for (size_t at = 0; at < msg.size(); at += piece) {
            ASSERT_EQ(QN_CryptoHashUpdate(ctx, msg.data() + at, (uint32_t)std::min(piece, msg.size() - at)), 0);
            // True for pieces of 1 when at is 62 and for pieces of 63 when at is 0; the other
            // sizes never end on byte 63.
            if (at + piece == 63) {
                EXPECT_EQ(ctx->BuffPos, 63u);
            }
        }
        ASSERT_EQ(QN_CryptoHashFinal(ctx, h.data(), &hLen), 0);
        EXPECT_EQ(h, EvpSm3(msg)) << piece;
        Bytes again(32);
        // Final must not disturb the running state. If it did, the padding of the first call would
        // be hashed as data by the second and the digests would differ.
        ASSERT_EQ(QN_CryptoHashFinal(ctx, again.data(), &hLen), 0);
        EXPECT_EQ(again, h) << "a second final";
        QN_CryptoHashRelease(ctx);
    }

    // Z in front: identities of 16 and 4096 bytes against an independent Z.
    SM2_KEY pair;
    ASSERT_EQ(QN_sm2_key_generate(&pair), 0);
    // 64 bytes are read from x on, here and below, so y has to follow x directly in the struct.
    uint8_t *pub = pair.public_key.x;
    const Bytes params = SeUnhex("fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc"
                                 "28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93"
                                 "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7"
                                 "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0");
    for (size_t idLen : {16u, 4096u}) {
        Bytes id = SeRandom(idLen, (unsigned)idLen);
        // Z starts with the identity's length in bits, high byte first: 16 bytes are 128 bits,
        // 0x00 0x80, and 4096 bytes are 32768 bits, 0x80 0x00. Then come the identity, the curve
        // constants in params and the public key, in this order.
        Bytes zin = {(uint8_t)((idLen * 8) >> 8), (uint8_t)(idLen * 8)};
        zin.insert(zin.end(), id.begin(), id.end());
        zin.insert(zin.end(), params.begin(), params.end());
        zin.insert(zin.end(), pub, pub + 64);
        Bytes z = EvpSm3(zin);
        // The expected hash covers the 32 bytes of Z and then the message, so the engine has to
        // feed Z into the context ahead of the first update.
        Bytes zm = z;
        zm.insert(zm.end(), msg.begin(), msg.end());
        ASSERT_EQ(QN_CryptoHashInit(pub, 64, id.data(), (uint32_t)idLen, &ctx), 0) << idLen;
        ASSERT_EQ(QN_CryptoHashUpdate(ctx, msg.data(), (uint32_t)msg.size()), 0);
        ASSERT_EQ(QN_CryptoHashFinal(ctx, h.data(), &hLen), 0);
        EXPECT_EQ(h, EvpSm3(zm)) << idLen;
        QN_CryptoHashRelease(ctx);
    }
    Bytes id4097(4097, 'i');
    // 4096 is the engine's own limit, since two length bytes could express identities of up to
    // 8191 bytes.
    EXPECT_EQ(QN_CryptoHashInit(pub, 64, id4097.data(), 4097, &ctx), -EINVAL);
    EXPECT_EQ(QN_CryptoHashInit(pub, 63, id4097.data(), 16, &ctx), -EINVAL);

    // The command line signs with an identity; the engine's e = SM3(Z || M) verifies it.
    std::string keyPath = tmp_.path() + "/k.pem", sigPath = tmp_.path() + "/s.der", msgPath = tmp_.path() + "/m";
    SeOpenssl({"genpkey", "-algorithm", "SM2", "-out", keyPath}, {});
    Bytes spki = SeOpenssl({"pkey", "-in", keyPath, "-pubout", "-outform", "DER"}, {});
    // With fewer than 64 bytes the iterator below would point before the start. The DER key ends
    // with the two coordinates, so its last 64 bytes are the public key.
    ASSERT_GE(spki.size(), 64u);
    Bytes cliPub(spki.end() - 64, spki.end());
    std::ofstream(msgPath, std::ios::binary).write((const char *)msg.data(), (std::streamsize)msg.size());
    // openssl computes Z itself from the identity in distid and the key's public half, so
    // identity, key and message must match what the context below is given, byte for byte.
    SeOpenssl({"dgst", "-sm3", "-sign", keyPath, "-sigopt", "distid:alice@zovorivu", "-out", sigPath, msgPath}, {});
    std::ifstream sf(sigPath, std::ios::binary);
    Bytes der((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
    ASSERT_GT(der.size(), 8u);
    // r || s from the DER signature.
    Bytes rs;
    // Skips the sequence tag and its length. That length is one byte, because two integers of at
    // most 33 bytes with 2 bytes of header each make 70, below the 128 where DER needs a longer
    // form.
    size_t at = 2;
    for (int part = 0; part < 2; part++) {
        ASSERT_EQ(der[at], 0x02);
        size_t l = der[at + 1];
        Bytes v(der.begin() + (long)(at + 2), der.begin() + (long)(at + 2 + l));
        // DER integers vary in length while the engine wants 32 bytes for each half. A value with
        // its top bit set comes with a leading zero, 33 bytes in all, and loses it here; a 31-byte
        // value gets one zero in front below.
        while (v.size() > 32)
            v.erase(v.begin());
        rs.insert(rs.end(), 32 - v.size(), 0);
        rs.insert(rs.end(), v.begin(), v.end());
        at += 2 + l;
    }
    std::string ident = "alice@zovorivu";
    ASSERT_EQ(QN_CryptoHashInit(cliPub.data(), 64, (uint8_t *)ident.data(), (uint32_t)ident.size(), &ctx), 0);
    ASSERT_EQ(QN_CryptoHashUpdate(ctx, msg.data(), (uint32_t)msg.size()), 0);
    ASSERT_EQ(QN_CryptoHashFinal(ctx, h.data(), &hLen), 0);
    QN_CryptoHashRelease(ctx);
    EXPECT_EQ(QN_CryptoVerifySign(cliPub.data(), 64, h.data(), 32, rs.data(), 64), 0);
}

// The key life cycle's cases as one table, each against a fresh store.
TEST_F(KeyServices, KeyLifeCycle)
{
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    // The store, the engine and the captured log are set up once and shared by the cases, so the
    // cases that store keys keep to indexes of their own, from 9 to 22, and the log lines they
    // count carry the index. A new case needs an unused index: one that took 9 again would find a
    // private key there.
    struct Case {
        const char *Name;
        std::function<void()> Run;
    } cases[] = {
        {"index 0 is refused where checked; the import passes its store index on",
         [&] {
             uint8_t pub[64];
             uint16_t len = 64;
             EXPECT_EQ(QN_CryptoGenerateAsymmKeyWithStore(0, pub, &len), -EINVAL);
             EXPECT_EQ(QN_CryptoGenerateSymmKeyWithStore(0), -EINVAL);
             EXPECT_EQ(QN_CryptoGenerateHMacKeyWithStore(0), -EINVAL);
             EXPECT_EQ(QN_CryptoDelAsymmKey(0), -EINVAL);
             EXPECT_EQ(log.Count("Generate symmetric key and store for index 0 failed"), 1);
         }},
        {"a public-key capacity of 63 is refused; 64 stores the private key only",
         [&] {
             uint8_t pub[64];
             uint16_t len = 63;
             EXPECT_EQ(QN_CryptoGenerateAsymmKeyWithStore(9, pub, &len), -EINVAL);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PRI, 9), FALSE);
             len = 64;
             EXPECT_EQ(QN_CryptoGenerateAsymmKeyWithStore(9, pub, &len), 0);
             EXPECT_EQ(len, 64);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PRI, 9), TRUE);
             // The public half goes back to the caller alone;
             // QN_CryptoGenerateAsymmKeyWithBothStore is the form that stores it too.
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PUB, 9), FALSE);
             EXPECT_EQ(log.Count("Generate asymmetric key and store for index 9 successed"), 1);
         }},
        {"both stored, then the private key deleted: the public key stays",
         [&] {
             StorePair(10);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PRI, 10), TRUE);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PUB, 10), TRUE);
             // Removes the private key alone, so a caller that wants the whole pair gone is not
             // done after this call.
             EXPECT_EQ(QN_CryptoDelAsymmKey(10), 0);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PRI, 10), FALSE);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PUB, 10), TRUE);
             EXPECT_EQ(log.Count("Delete private key index 10 successed"), 1);
         }},
        {"two wrapped keys need 224 bytes; 32 passes the first check and fails on the first key",
         [&] {
             Bytes pub = StorePair(11);
             Bytes buf(224);
             uint16_t len = 0;
             EXPECT_EQ(QN_CryptoGenerateSymmKeyWithExport(2, pub.data(), buf.data(), 32, &len), -EINVAL);
             EXPECT_EQ(QN_CryptoGenerateSymmKeyWithExport(2, pub.data(), buf.data(), 224, &len), 0);
             // Two keys of 112 bytes fill the 224, but len comes back as the size of one wrapped
             // key and not as the total. The key numbered k starts at 112 * k.
             EXPECT_EQ(len, 112);
             for (int k = 0; k < 2; k++) {
                 uint32_t id = 0;
                 EXPECT_EQ(QN_CryptoImportSymmKey(QN_CryptoCardGetHsmSession(), buf.data() + 112 * k, 112, 11, &id), 0);
                 EXPECT_EQ(QN_CryptoDestroyKeyById(id), 0);
             }
         }},
        {"three pairs wrapped under a stored SM4 key",
         [&] {
             EXPECT_EQ(QN_CryptoGenerateSymmKeyWithStore(12), 0);
             // Three private keys of 32 bytes and three public keys of 64. The lengths that come
             // back are again those of one key.
             Bytes pri(96), pub(192);
             uint16_t priLen = 0, pubLen = 0;
             EXPECT_EQ(QN_CryptoGenerateAsymmKeyWithExport(3, 12, pri.data(), 96, &priLen, pub.data(), 192, &pubLen),
                       0);
             EXPECT_EQ(priLen, 32);
             EXPECT_EQ(pubLen, 64);
             // Each wrapped private key imports and stores under the same SM4 key.
             EXPECT_EQ(QN_CryptoImportPriKeyWithStore(pri.data() + 64, 32, 12, 13), 0);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM2_PRI, 13), TRUE);
             Bytes enc(32);
             uint16_t encLen = 32;
             // Export under the same SM4 key must give the very bytes that were imported, since
             // ECB is deterministic: same key, same 32 bytes, same result.
             EXPECT_EQ(QN_CryptoExportAsymmPriKey(13, 12, enc.data(), &encLen), 0);
             EXPECT_EQ(Bytes(pri.begin() + 64, pri.end()), enc);
         }},
        {"an import with an empty private-key slot fails at the enable step and leaves nothing",
         [&] {
             Bytes wrapped(112, 7);
             EXPECT_EQ(QN_CryptoImportSymmKeyWitchStore(wrapped.data(), 112, 20, 21), -EINVAL);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM4, 21), FALSE);
             EXPECT_EQ(log.Count("Could not enable pri key for index 20"), 1);
         }},
        {"deleting an empty slot succeeds",
         [&] {
             EXPECT_EQ(QN_CryptoDelSymmKey(22), 0);
             EXPECT_EQ(log.Count("Delete symm key index 22 successed"), 1);
         }},
        {"a symmetric key re-wrapped from a stored private key to a public key",
         [&] {
             Bytes pubA = StorePair(14), pubB = StorePair(15);
             Bytes key = SeRandom(16, 15), wrapped(112), out(112);
             uint32_t wl = 112;
             ASSERT_EQ(QN_CryptoEncryptByPubKey(pubA.data(), 64, key.data(), 16, wrapped.data(), &wl), 0);
             int32_t outLen = 112;
             // The key is unwrapped with the private key at 14 and wrapped anew under pubB, so
             // what comes out opens with the private key at 15. The length is an int32_t here,
             // unlike in the neighbouring calls.
             EXPECT_EQ(QN_CryptoDispatchSymmKey(wrapped.data(), 112, 14, pubB.data(), 64, out.data(), &outLen), 0);
             EXPECT_EQ(outLen, 112);
             Bytes plain(16);
             uint32_t pl = 16;
             EXPECT_EQ(QN_CryptoDecryptByPriKey(15, out.data(), 112, plain.data(), &pl), 0);
             EXPECT_EQ(plain, key);
             // A plain public key stored by import reads back by index.
             EXPECT_EQ(QN_CryptoImportPubKeyWithStore(pubB.data(), 64, 16), 0);
             Bytes back(64);
             uint32_t bl = 64;
             EXPECT_EQ(QN_CryptoGetPubKeyByIndexWithQueueId(0, 16, back.data(), &bl), 0);
             EXPECT_EQ(back, pubB);
         }},
        {"a stored SM4 key exported under a public key needs 112 bytes",
         [&] {
             Bytes pub = StorePair(17);
             EXPECT_EQ(QN_CryptoGenerateSymmKeyWithStore(18), 0);
             Bytes out(112);
             uint16_t len = 111;
             EXPECT_EQ(QN_CryptoExportSymmKey(18, pub.data(), out.data(), &len), -EINVAL);
             len = 112;
             EXPECT_EQ(QN_CryptoExportSymmKey(18, pub.data(), out.data(), &len), 0);
             EXPECT_EQ(QN_CryptoImportSymmKeyWitchStore(out.data(), len, 17, 19), 0);
             EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM4, 19), TRUE);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Run();
        // Checked after each case, so a key left loaded is reported under the name of the case
        // that left it and not at the end of the test.
        EXPECT_EQ(FirstFreeKeyId(), 1u) << "a key id outlived its operation";
    }
}

// The secure manager: only CPE starts with the software device; a refused module start leaves
// an engine that the tunnel layer started running; key injection of a KEK wrapped under the LMK
// and a TIK wrapped under that KEK.
TEST_F(KeyServices, SecureManagerAndKeyInjection)
{
    SE_IN_PRIVATE_MOUNTS();
    // The adapter installs the process log and drops the engine's log module when it stops: the
    // lines are read from the process log, with the module held between the steps.
    qntest::ProcessLog plog;
    // Has to run again after the refused CMN start has stopped its adapter, because that stop
    // drops the module and later engine lines would not reach the process log.
    auto hold = [] {
        QN_LogModuleInit();
        QN_LogModuleRegister(QN_LOG_MOD_SECURITY_ENGINE, "SecurityEngine", QN_LOG_LEVEL_INFO, 0, 0);
    };
    // Counts over the whole log since the start of the test, so the expected numbers add up: the
    // line about the unsupported card is 1 after the first refusal and 2 after the next.
    auto count = [&plog](const std::string &Text) {
        int n = 0;
        for (const std::string &l : plog.Lines())
            n += l.find(Text) != std::string::npos;
        return n;
    };
    hold();
    for (int32_t module : {4, -1}) {
        EXPECT_EQ(QN_SESecureManagerInit(module, 1, 0), -EINVAL);
        EXPECT_EQ(count("Invalid Module: " + std::to_string(module)), 1);
    }
    // CMN first: refused, the adapter it started is stopped again.
    uint8_t lmk[64], kek[112], dik[64];
    uint16_t lmkLen = 64, kekLen = 112, dikLen = 64;
    EXPECT_EQ(QN_SESecureManagerInitCMN(1, 0, lmk, &lmkLen, kek, &kekLen, dik, &dikLen), -EINVAL);
    EXPECT_EQ(count("SE Cipher Adapter not support card"), 1);
    EXPECT_EQ(QN_SESecureManagerInited(), FALSE);
    EXPECT_EQ(QN_SECipherAdapterInited(), FALSE);
    hold();
    // A short buffer is refused before the adapter is tried: the count for the unsupported card
    // moves from 1 to 2 only with the CSDP start whose arguments are right.
    uint16_t kek15 = 15;
    EXPECT_EQ(QN_SESecureManagerInitCMN(1, 0, lmk, &lmkLen, kek, &kek15, dik, &dikLen), -EINVAL);
    EXPECT_EQ(count("Secure manager CMN init failed"), 1);
    uint16_t lmk63 = 63;
    EXPECT_EQ(QN_SESecureManagerInitCSDP(1, 0, lmk, &lmk63), -EINVAL);
    EXPECT_EQ(count("Secure manager CSDP init failed"), 1);
    EXPECT_EQ(QN_SESecureManagerInitCSDP(1, 0, lmk, &lmkLen), -EINVAL);
    EXPECT_EQ(count("SE Cipher Adapter not support card"), 2);

    // The tunnel layer's engine survives a refused CMN start and the manager's exit.
    StartEngine();
    // Here the adapter was already up, so the failed start may not stop it. The first CMN start
    // above had brought the adapter up itself and had to take it down again.
    EXPECT_EQ(QN_SESecureManagerInit(QN_SE_MANAGER_MODULE_CMN, 1, 0), -EINVAL);
    EXPECT_NE(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT), 0u);
    EXPECT_EQ(QN_SECipherAdapterInited(), TRUE);
    EXPECT_EQ(QN_SESecureManagerInit(QN_SE_MANAGER_MODULE_CPE, 1, 0), 0);
    // The same rule for a start that worked: the manager found the adapter running and leaves it
    // running on exit. Whoever started it has to stop it, as the test does below.
    QN_SESecureManagerExit();
    EXPECT_EQ(count("QN_SESecureManagerExit called"), 1);
    EXPECT_EQ(QN_SECipherAdapterInited(), TRUE);
    QN_SECipherAdapterExit();

    // CPE brings the engine up with its session file; a later CMN init answers 0 at once.
    ASSERT_EQ(QN_SESecureManagerInit(QN_SE_MANAGER_MODULE_CPE, 1, 0), 0);
    EXPECT_STREQ(QN_SESecureManagerGetSessionFile(), "/var/run/CPE_card_session.dat");
    struct stat st;
    EXPECT_EQ(stat("/var/run/CPE_card_session.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Once the manager is up, a second init returns 0 even for CMN, which was refused before. The
    // unchanged session file shows that the CPE setup stays in force.
    EXPECT_EQ(QN_SESecureManagerInit(QN_SE_MANAGER_MODULE_CMN, 1, 0), 0);
    EXPECT_STREQ(QN_SESecureManagerGetSessionFile(), "/var/run/CPE_card_session.dat");

    // Injection: LMK at 1, a known KEK wrapped under its public key, a TIK wrapped under the KEK.
    Bytes lmkPub = StorePair(1);
    Bytes kekKey = SeRandom(16, 21), wrappedKek(112);
    uint32_t wl = 112;
    ASSERT_EQ(QN_CryptoEncryptByPubKey(lmkPub.data(), 64, kekKey.data(), 16, wrappedKek.data(), &wl), 0);
    SM2_KEY tik;
    ASSERT_EQ(QN_sm2_key_generate(&tik), 0);
    Bytes wrappedTik(32);
    uint32_t tl = 32;
    ASSERT_EQ(QN_CryptoEncryptBySymmKeyECB(kekKey.data(), 16, tik.private_key, 32, wrappedTik.data(), &tl), 0);
    // The order counts: the one successful case comes last, because it fills slot 2, which the
    // failing ones check to be empty. An index of 0 is refused, but 7 and 9 do not decide where
    // the keys go: the KEK is then looked for at 2 and the TIK is used from 3.
    struct {
        const char *Name;
        uint16_t KekLen, TikLen;
        uint32_t KekIndex, TikIndex;
        bool BadTik;
        QN_ERR_T Ret;
    } cases[] = {
        {"KekLen 15", 15, 32, 2, 3, false, -EINVAL},
        {"TikLen 31", 112, 31, 2, 3, false, -EINVAL},
        {"KekIndex 0", 112, 32, 0, 3, false, -EINVAL},
        {"TIK that will not import", 112, 40, 2, 3, true, -EINVAL},
        {"indexes 7 and 9 as any other", 112, 32, 7, 9, false, 0},
    };
    for (const auto &c : cases) {
        // 40 bytes are no whole number of SM4 blocks, so this TIK fails to import. Slot 2 must
        // still be empty afterwards: an injection that fails at the TIK leaves no KEK behind.
        Bytes tikIn = c.BadTik ? Bytes(40, 1) : wrappedTik;
        EXPECT_EQ(
            QN_CryptoInjectKeysSlowPath(wrappedKek.data(), c.KekLen, tikIn.data(), c.TikLen, c.KekIndex, c.TikIndex),
            c.Ret)
            << c.Name;
        EXPECT_EQ(QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM4, 2), c.Ret == 0 ? TRUE : FALSE) << c.Name;
    }
    EXPECT_EQ(count("Could not import TIK SK 22"), 1);
    EXPECT_EQ(count("Secure manager inject KEK and DIK successed ret 0"), 1);
    // The TIK at 3 signs what its public key verifies.
    Bytes dgst = SeRandom(32, 22), sig(64);
    uint32_t sigLen = 64;
    ASSERT_EQ(QN_CryptoSign(3, dgst.data(), 32, sig.data(), &sigLen), 0);
    EXPECT_EQ(QN_CryptoVerifySign(tik.public_key.x, 64, dgst.data(), 32, sig.data(), 64), 0);
    EXPECT_EQ(FirstFreeKeyId(), 1u);
    std::string all = plog.Text();
    EXPECT_EQ(all.find(SeHex(kekKey)), std::string::npos) << "key bytes in a line";
    EXPECT_EQ(all.find(SeHex(tik.private_key, 32)), std::string::npos) << "key bytes in a line";
}

// Every slow-path entry point answers as the operation it names, failures included.
TEST_F(KeyServices, SlowPathPassesThrough)
{
    SE_IN_PRIVATE_MOUNTS();
    StartEngine();
    Bytes pub = StorePair(1);
    ASSERT_EQ(QN_CryptoGenerateSymmKeyWithStore(2), 0);
    ASSERT_EQ(QN_CryptoGenerateHMacKeyWithStore(4), 0);
    Bytes data = SeRandom(64, 30), a(512), b(512);
    uint32_t la = 512, lb = 512;
    uint16_t l16 = 64;
    Bytes wrapped(112);
    uint32_t wl = 112;
    Bytes key = SeRandom(16, 31);
    ASSERT_EQ(QN_CryptoEncryptByPubKey(pub.data(), 64, key.data(), 16, wrapped.data(), &wl), 0);
    // Slow and Direct reach the same operation through two entry points, with output in a and b.
    // SameBytes is false where output differs by nature, as with signatures, which contain fresh
    // randomness, or where the row fails or has no output to compare; then the return codes alone
    // count. The form &(la = 32) sets the capacity and passes its address in one expression.
    struct Case {
        const char *Name;
        std::function<QN_ERR_T()> Slow, Direct;
        bool SameBytes;
    } cases[] = {
        {"random", [&] { return QN_CryptoGenerateRandomWithQueueIdSlowPath(1, a.data(), &(la = 0)); },
         [&] { return QN_CryptoGenerateRandomWithQueueId(1, b.data(), &(lb = 0)); }, false},
        {"encrypt by index",
         [&] { return QN_CryptoEncryptBySymmKeyIndexECBSlowPath(2, data.data(), 64, a.data(), &la); },
         [&] { return QN_CryptoEncryptBySymmKeyIndexECB(2, data.data(), 64, b.data(), &lb); }, true},
        {"decrypt by index",
         [&] { return QN_CryptoDecryptBySymmKeyIndexECBSlowPath(2, data.data(), 64, a.data(), &la); },
         [&] { return QN_CryptoDecryptBySymmKeyIndexECB(2, data.data(), 64, b.data(), &lb); }, true},
        {"decrypt by private key",
         [&] { return QN_CryptoDecryptByPriKeyWithQueueIdSlowPath(0, 1, wrapped.data(), 112, a.data(), &(la = 16)); },
         [&] { return QN_CryptoDecryptByPriKeyWithQueueId(0, 1, wrapped.data(), 112, b.data(), &(lb = 16)); }, true},
        {"public key by index",
         [&] { return QN_CryptoGetPubKeyByIndexWithQueueIdSlowPath(0, 1, a.data(), &(la = 64)); },
         [&] { return QN_CryptoGetPubKeyByIndexWithQueueId(0, 1, b.data(), &(lb = 64)); }, true},
        {"HMAC", [&] { return QN_CryptoHmacForDataSlowPath(4, data.data(), 64, a.data(), &(la = 32)); },
         [&] { return QN_CryptoHmacForData(4, data.data(), 64, b.data(), &(lb = 32)); }, true},
        {"HMAC without key", [&] { return QN_CryptoHmacForDataSlowPath(5, data.data(), 64, a.data(), &(la = 32)); },
         [&] { return QN_CryptoHmacForData(5, data.data(), 64, b.data(), &(lb = 32)); }, false},
        {"sign", [&] { return QN_CryptoSignWithQueueIdSlowPath(0, 1, data.data(), 32, a.data(), &(la = 64)); },
         [&] { return QN_CryptoSignWithQueueId(0, 1, data.data(), 32, b.data(), &(lb = 64)); }, false},
        {"sign for data, short buffer",
         [&] { return QN_CryptoSignForDataSlowPath(1, data.data(), 64, a.data(), &(la = 10)); },
         [&] { return QN_CryptoSignForData(1, data.data(), 64, b.data(), &(lb = 10)); }, false},
        {"both stored", [&] { return QN_CryptoGenerateAsymmKeyWithBothStoreSlowPath(0, a.data(), &(l16 = 64)); },
         [&] { return QN_CryptoGenerateAsymmKeyWithBothStore(0, b.data(), &(l16 = 64)); }, false},
        {"HMAC key", [&] { return QN_CryptoGenerateHMacKeyWithStoreSlowPath(0); },
         [&] { return QN_CryptoGenerateHMacKeyWithStore(0); }, false},
        {"import symm (Witch)", [&] { return QN_CryptoImportSymmKeyWitchStoreSlowPath(wrapped.data(), 112, 1, 6); },
         [&] { return QN_CryptoImportSymmKeyWitchStore(wrapped.data(), 112, 1, 6); }, false},
        {"import symm (With)", [&] { return QN_CryptoImportSymmKeyWithStoreSlowPath(wrapped.data(), 112, 1, 6); },
         [&] { return QN_CryptoImportSymmKeyWitchStoreSlowPath(wrapped.data(), 112, 1, 6); }, false},
        {"import symm, empty slot", [&] { return QN_CryptoImportSymmKeyWithStoreSlowPath(wrapped.data(), 112, 9, 6); },
         [&] { return QN_CryptoImportSymmKeyWitchStore(wrapped.data(), 112, 9, 6); }, false},
        {"import private", [&] { return QN_CryptoImportPriKeyWithStoreSlowPath(data.data(), 32, 2, 8); },
         [&] { return QN_CryptoImportPriKeyWithStore(data.data(), 32, 2, 8); }, false},
        {"inject", [&] { return QN_CryptoInjectKeysSlowPath(data.data(), 15, data.data(), 32, 2, 3); },
         [&] { return QN_CryptoInjectKeys(data.data(), 15, data.data(), 32, 2, 3); }, false},
        {"delete symm", [&] { return QN_CryptoDelSymmKeySlowPath(30); }, [&] { return QN_CryptoDelSymmKey(30); },
         false},
        {"exists", [&] { return (QN_ERR_T)QN_CryptoIsKeyIndexExistSlowPath(HSM_KEY_TYPE_SM4, 6); },
         [&] { return (QN_ERR_T)QN_CryptoIsKeyIndexExist(HSM_KEY_TYPE_SM4, 6); }, false},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so output from the case before cannot hide a call that wrote
        // nothing. The comparison covers all 512 bytes, so a stray write by one of the two shows
        // up as well.
        a.assign(512, 0);
        b.assign(512, 0);
        // Slow runs first and Direct meets the state it left. The rows have to allow for that:
        // storing to index 6 again and deleting the empty index 30 again must give the same code
        // as the first time.
        QN_ERR_T slow = c.Slow(), direct = c.Direct();
        EXPECT_EQ(slow, direct) << c.Name;
        if (c.SameBytes) {
            EXPECT_EQ(la, lb) << c.Name;
            EXPECT_EQ(a, b) << c.Name;
        }
    }
    EXPECT_EQ(FirstFreeKeyId(), 1u);
}

} // namespace
