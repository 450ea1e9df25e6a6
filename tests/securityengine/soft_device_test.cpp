/*
 * Tests the software device behind the card interface: random data, SM3, HMAC, SM4, SM2, the
 * device serial and the combined cipher and HMAC call. Fixtures register the memory module around
 * each test, and the tests that use stored keys also set up the key manager's lock. Operations
 * exist in two forms, one taking the key bytes and one taking the id of a key saved in the table,
 * and the tests compare the two or check them against the bare algorithm functions. Most calls
 * here pass a null device handle, which the device accepts.
 */
#include <string.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_file.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"

namespace {

// Registers the memory module before each test and unregisters it afterwards, so no test depends
// on what an earlier one left. A failed registration is fatal and keeps the test body from
// running.
class SoftDevice : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QN_CryptoMemModuleRegister(), 0); }
    void TearDown() override { QN_CryptoMemModuleUnregister(); }
};

TEST_F(SoftDevice, PlaceholderCallsAndRandomFillsTheBuffer)
{
    // Closing a null handle must simply return.
    QN_CloseDevice(nullptr);
    void *handle = nullptr;
    EXPECT_EQ(QN_OpenDevice(0, nullptr), -22);
    ASSERT_EQ(QN_OpenDevice(0, &handle), 0);
    // The self test reports success without writing its result, so the value put in beforehand has
    // to survive. A caller should go by the return code.
    uint32_t result = 0xABCD;
    EXPECT_EQ(QN_SelfTest(handle, &result), 0);
    EXPECT_EQ(result, 0xABCDu);
    EXPECT_EQ(QN_GetDeviceInfo(handle, nullptr), -22);
    // The whole buffer is filled, also past what one read of the device would give.
    for (uint32_t len : {1u, 32u, 4096u, 100000u}) {
        // The buffer starts as zeros, so bytes that were not filled can be counted below.
        Bytes buf(len, 0);
        uint32_t got = len;
        ASSERT_EQ(QN_GenRandom(handle, &got, buf.data()), 0);
        EXPECT_EQ(got, len);
        size_t zeros = 0;
        for (uint8_t b : buf)
            zeros += b == 0;
        // Random bytes are zero about once in 256. For 100000 bytes that is some 390 against a
        // limit of 6253, while a buffer left half empty would exceed it by far. The 3 added lets a
        // single zero byte pass when the length is 1.
        EXPECT_LT(zeros, len / 16 + 3) << len;
    }
    uint32_t len = 8;
    EXPECT_EQ(QN_GenRandom(handle, &len, nullptr), -22);
}

// The mechanism's parameter selects the mode: without one the call computes a complete SM3 hash,
// with one it continues from that chaining value over whole blocks only.
TEST_F(SoftDevice, HashBlockAndFullModes)
{
    Bytes data = SeRandom(150, 1);
    HSM_MECHANISM mech = {};
    mech.wMechType = HSM_MECH_SM3;
    uint8_t out[32];
    uint32_t outLen = 32;
    ASSERT_EQ(QN_CHash(nullptr, &mech, data.data(), 150, out, &outLen), 0);
    uint8_t want[32];
    sm3(data.data(), 150, want);
    EXPECT_EQ(SeHex(out, 32), SeHex(want, 32));
    // Block mode from the initial value over 128 bytes (the tail of 22 is ignored) equals the
    // bare chaining value of those two blocks; it may write over its own parameter.
    Bytes iv = SeUnhex("7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e");
    // The parameter points straight at iv, which is also the output of the next call. From then on
    // the mechanism carries the new chaining value without being set again.
    mech.pucParm = iv.data();
    mech.wParmLen = 32;
    ASSERT_EQ(QN_CHash(nullptr, &mech, data.data(), 150, iv.data(), &outLen), 0);
    sm3_state ctx;
    sm3_init(&ctx);
    // 128 bytes are two whole blocks, so nothing is left over and the result is the plain state
    // after them.
    _sm3_update(&ctx, data.data(), 128);
    _sm3_final(&ctx, want);
    EXPECT_EQ(SeHex(iv), SeHex(want, 32));
    // Fewer than 64 bytes give the chaining value back.
    Bytes before = iv;
    // 63 bytes hold no whole block, so the value written by the previous call comes back
    // unchanged.
    ASSERT_EQ(QN_CHash(nullptr, &mech, data.data(), 63, out, &outLen), 0);
    EXPECT_EQ(SeHex(out, 32), SeHex(before));
    // One byte short of a digest is refused, and the capacity is then put back so that the next
    // refusal is due to the zero length alone.
    outLen = 31;
    EXPECT_EQ(QN_CHash(nullptr, &mech, data.data(), 64, out, &outLen), -22);
    outLen = 32;
    EXPECT_EQ(QN_CHash(nullptr, &mech, data.data(), 0, out, &outLen), -22);
    // A chaining value shorter than 32 bytes is refused, not read past its end.
    for (uint16_t parmLen : {1, 16, 31}) {
        // The data is one whole block, which is accepted with a full parameter, so only the
        // parameter's length can cause the refusal.
        Bytes shortIv(parmLen, 0x11);
        mech.pucParm = shortIv.data();
        mech.wParmLen = parmLen;
        EXPECT_EQ(QN_CHash(nullptr, &mech, data.data(), 64, out, &outLen), -22) << parmLen;
    }
}

// Feeds 64 bytes through the update call and 128 through the final one, and expects the MAC of all
// 192 in one go.
TEST_F(SoftDevice, HmacContextCallsEqualTheOneShotMac)
{
    Bytes key = SeRandom(40, 2), data = SeRandom(192, 3);
    void *ctx = nullptr;
    ASSERT_EQ(QN_CHmacInit(nullptr, nullptr, key.data(), 40, &ctx), 0);
    ASSERT_EQ(QN_CHmacUpdate(nullptr, ctx, data.data(), 64), 0);
    uint8_t mac[32], want[32];
    uint32_t outLen = 31;
    // The refusal must come before any data is taken in. Had the 128 bytes been hashed here, the
    // repeated call would count them twice and the MAC would differ.
    EXPECT_EQ(QN_CHmacFinal(nullptr, ctx, data.data() + 64, 128, mac, &outLen), -22); // context stays
    outLen = 32;
    ASSERT_EQ(QN_CHmacFinal(nullptr, ctx, data.data() + 64, 128, mac, &outLen), 0);
    sm3_hmac(key.data(), 40, data.data(), 192, want);
    EXPECT_EQ(SeHex(mac, 32), SeHex(want, 32));
    // An empty key is refused, as is an update without a context.
    EXPECT_EQ(QN_CHmacInit(nullptr, nullptr, key.data(), 0, &ctx), -22);
    EXPECT_EQ(QN_CHmacUpdate(nullptr, nullptr, data.data(), 1), -22);
}

// Runs each row as encryption and as decryption with the same answers expected. No padding is
// added or removed, so any whole number of blocks, random ones included, can be decrypted.
TEST_F(SoftDevice, Sm4WithAKeyHandedIn)
{
    Bytes key = SeRandom(16, 4), iv = SeRandom(16, 5), plain = SeRandom(64, 6);
    struct Case {
        const char *Name;
        uint16_t Mech, KeyLen, IvLen;
        uint32_t Len, Cap;
        QN_ERR_T Want;
        const char *Line;
    };
    // In the cbc row the capacity of 80 exceeds the 64 bytes of data and must come back as 64. The
    // last row carries a hash code, which is refused as an unknown mechanism with -38 and not as a
    // bad parameter.
    const Case cases[] = {
        {"ecb", HSM_MECH_SM4_ECB, 16, 0, 64, 64, 0, nullptr},
        {"cbc", HSM_MECH_SM4_CBC, 16, 16, 64, 80, 0, nullptr},
        {"key 15", HSM_MECH_SM4_ECB, 15, 0, 64, 64, -22, "Invalid NULL parameter Mech/Key/KeyLen/"},
        {"length 60", HSM_MECH_SM4_ECB, 16, 0, 60, 64, -22, "Invalid CipherDataLen "},
        {"room short", HSM_MECH_SM4_ECB, 16, 0, 64, 48, -22, "Invalid CipherDataLen "},
        {"cbc iv 8", HSM_MECH_SM4_CBC, 16, 8, 64, 64, -22, "Invalid iv parameter"},
        {"sm3 code", HSM_MECH_SM3, 16, 0, 64, 64, -38, "Invalid wMechType 48"},
    };
    for (const Case &c : cases) {
        for (bool enc : {true, false}) {
            qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
            HSM_MECHANISM mech = {};
            mech.wMechType = c.Mech;
            // A row with IV length 0 passes no parameter at all, as ECB needs none.
            mech.pucParm = c.IvLen ? iv.data() : nullptr;
            mech.wParmLen = c.IvLen;
            // As large as the greatest capacity in the table.
            Bytes out(80, 0);
            uint32_t outLen = c.Cap;
            QN_ERR_T ret =
                enc ? QN_CEncrypt(nullptr, &mech, key.data(), c.KeyLen, plain.data(), c.Len, out.data(), &outLen)
                    : QN_CDecrypt(nullptr, &mech, key.data(), c.KeyLen, plain.data(), c.Len, out.data(), &outLen);
            EXPECT_EQ(ret, c.Want) << c.Name;
            if (c.Line != nullptr) {
                EXPECT_EQ(log.Count(c.Line), 1) << c.Name;
            }
            if (ret == 0 && enc) {
                EXPECT_EQ(outLen, 64u);
                Bytes back(64);
                uint32_t backLen = 64;
                // Uses the same mechanism again, and so the same IV bytes. If encryption had
                // advanced the IV in place, the first block would not come back.
                ASSERT_EQ(QN_CDecrypt(nullptr, &mech, key.data(), 16, out.data(), 64, back.data(), &backLen), 0);
                EXPECT_EQ(back, plain) << c.Name;
            }
        }
    }
}

// The serial is saved 0600 under /etc/zovorivu/crypto the first time and kept afterwards; a
// saved serial is what the device reports.
TEST_F(SoftDevice, DeviceInfoSavesTheSerialOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // The body runs in a private /etc, so the machine's real serial file is left alone. It names
    // the step that failed in the string it returns, and an empty string means success.
    std::string result = SeRunInPrivateEtc([]() -> std::string {
        HSM_DEVICE_INFO info;
        memset(&info, 0, sizeof(info));
        if (QN_GetDeviceInfo(nullptr, &info) != 0)
            return "first info";
        struct stat st;
        // The low nine bits of the mode are the permissions, compared exactly. The size of 16
        // rules out a terminating zero or a newline behind the serial.
        if (stat(QN_CRYPTO_CARD_SN_FILE, &st) != 0 || (st.st_mode & 0777) != 0600 || st.st_size != 16)
            return "serial file";
        // A made serial: year to minute, milliseconds, then S.
        std::string made(reinterpret_cast<const char *>(info.ucSN), 16);
        // The first character that is no digit must be at index 15: twelve digits from year to
        // minute, three for the milliseconds, then the S.
        if (made.find_first_not_of("0123456789") != 15 || made[15] != 'S')
            return "made serial " + made;
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the device reads it.
        std::ofstream(QN_CRYPTO_CARD_SN_FILE, std::ios::binary) << "SERIAL0123456789";
        HSM_DEVICE_INFO again;
        if (QN_GetDeviceInfo(nullptr, &again) != 0 || memcmp(again.ucSN, "SERIAL0123456789", 16) != 0)
            return "saved serial not reported";
        std::ifstream in(QN_CRYPTO_CARD_SN_FILE);
        // Reads to the end of the file, so that appended bytes would show as well as changed ones.
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return kept == "SERIAL0123456789" ? "" : "serial file rewritten";
    });
    EXPECT_EQ(result, "");
}

} // namespace

namespace {

// Adds the key manager's lock for tests that save keys. It is set up after the memory module and
// released before it, so it exists only while the module is registered.
class SoftDeviceKeys : public SoftDevice {
protected:
    void SetUp() override
    {
        SoftDevice::SetUp();
        QN_KeyManagerLockInit();
    }
    void TearDown() override
    {
        QN_KeyManagerLockRelease();
        SoftDevice::TearDown();
    }
};

// Saves one key of each kind and uses it by its id, then tries ids of the wrong kind.
TEST_F(SoftDeviceKeys, LoadedKeysServeSm4HmacAndSm2)
{
    Bytes sm4 = SeRandom(16, 11), mac = SeRandom(64, 12), data = SeRandom(128, 13), iv = SeRandom(16, 14);
    SM2_KEY pair;
    ASSERT_EQ(QN_sm2_key_generate(&pair), 0);
    uint32_t sm4Id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, sm4.data(), 16);
    uint32_t macId = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, mac.data(), 64);
    uint32_t priId = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, pair.private_key, 32);
    // An id of 0 means that the key was not saved, so the test stops before using one.
    ASSERT_TRUE(sm4Id && macId && priId);
    HSM_MECHANISM cbc = {};
    cbc.wMechType = HSM_MECH_SM4_CBC;
    cbc.pucParm = iv.data();
    cbc.wParmLen = 16;
    // A loaded SM4 key encrypts as the same key handed in.
    Bytes a(128), b(128);
    uint32_t aLen = 128, bLen = 128;
    ASSERT_EQ(QN_Encrypt(nullptr, &cbc, sm4Id, data.data(), 128, a.data(), &aLen), 0);
    ASSERT_EQ(QN_CEncrypt(nullptr, &cbc, sm4.data(), 16, data.data(), 128, b.data(), &bLen), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(QN_Decrypt(nullptr, &cbc, sm4Id, a.data(), 128, b.data(), &bLen), 0);
    EXPECT_EQ(b, data);
    // The wrong kind of key, an unknown code, a missing IV.
    EXPECT_EQ(QN_Encrypt(nullptr, &cbc, macId, data.data(), 128, a.data(), &aLen), -2);
    HSM_MECHANISM other = {};
    other.wMechType = HSM_MECH_SM3;
    // The key is right this time, so -38 comes from the mechanism code.
    EXPECT_EQ(QN_Encrypt(nullptr, &other, sm4Id, data.data(), 128, a.data(), &aLen), -38);
    HSM_MECHANISM noIv = {};
    noIv.wMechType = HSM_MECH_SM4_CBC;
    EXPECT_EQ(QN_Decrypt(nullptr, &noIv, sm4Id, data.data(), 128, a.data(), &aLen), -22);
    // HMAC with a loaded 64-byte key.
    uint8_t tag[32], want[32];
    // The length goes in as 1 and the call still succeeds and sets it to 32. It is not treated as
    // a capacity here, unlike in QN_CHash, so the caller must provide 32 bytes in any case.
    uint32_t tagLen = 1;
    ASSERT_EQ(QN_Hmac(nullptr, nullptr, macId, data.data(), 128, tag, &tagLen), 0);
    EXPECT_EQ(tagLen, 32u);
    sm3_hmac(mac.data(), 64, data.data(), 128, want);
    EXPECT_EQ(SeHex(tag, 32), SeHex(want, 32));
    EXPECT_EQ(QN_Hmac(nullptr, nullptr, sm4Id, data.data(), 128, tag, &tagLen), -22);
    // SM2: a loaded private key signs and decrypts; the public key handed in verifies and encrypts.
    uint8_t sig[64];
    // Only an output too: it starts at 0 and then holds the length that verification needs.
    uint32_t sigLen = 0;
    ASSERT_EQ(QN_EccSign(nullptr, nullptr, priId, data.data(), 32, sig, &sigLen), 0);
    // The public key is 64 bytes read from the start of x, so the two 32-byte coordinates must lie
    // next to each other in the structure.
    EXPECT_EQ(QN_CEccVerify(nullptr, nullptr, pair.public_key.x, 64, data.data(), 32, sig, sigLen), 0);
    // One changed bit must turn the answer into -1, which is distinct from the codes for bad
    // arguments.
    sig[0] ^= 1;
    EXPECT_EQ(QN_CEccVerify(nullptr, nullptr, pair.public_key.x, 64, data.data(), 32, sig, sigLen), -1);
    HSM_MECHANISM enc = {}, dec = {};
    enc.wMechType = HSM_MECH_SM2_ENC;
    dec.wMechType = HSM_MECH_SM2_DEC;
    // SM2 adds 96 bytes to the plaintext, a 64-byte point and a 32-byte hash, so 16 bytes become
    // 112.
    Bytes cipher(16 + 96), plain(16);
    uint32_t cipherLen = (uint32_t)cipher.size(), plainLen = 16;
    ASSERT_EQ(QN_CEccEncrypt(nullptr, &enc, pair.public_key.x, 64, data.data(), 16, cipher.data(), &cipherLen), 0);
    ASSERT_EQ(QN_EccDecrypt(nullptr, &dec, priId, cipher.data(), cipherLen, plain.data(), &plainLen), 0);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), plain);
    plainLen = 16;
    ASSERT_EQ(QN_CEccDecrypt(nullptr, &dec, pair.private_key, 32, cipher.data(), cipherLen, plain.data(), &plainLen),
              0);
    // 111 bytes of room, one too few for the ciphertext.
    cipherLen = 16 + 95;
    EXPECT_EQ(QN_CEccEncrypt(nullptr, &enc, pair.public_key.x, 64, data.data(), 16, cipher.data(), &cipherLen), -22);
    // The full room is restored so that the next refusal can only come from the decryption code
    // given to an encryption call.
    cipherLen = 16 + 96;
    EXPECT_EQ(QN_CEccEncrypt(nullptr, &dec, pair.public_key.x, 64, data.data(), 16, cipher.data(), &cipherLen), -38);
    // The length is written out because the refused calls before it were given cipherLen by
    // address.
    EXPECT_EQ(QN_EccDecrypt(nullptr, &dec, sm4Id, cipher.data(), 16 + 96, plain.data(), &plainLen), -2);
}

} // namespace

namespace {

// The device's combined call gives what the tunnel call gives for the same buffer; the
// asynchronous forms are not served.
TEST_F(SoftDevice, CombinedSm4HmacMatchesTheTunnelCall)
{
    // The device takes the IV from the mechanism and the tunnel call takes it as an argument, so
    // both are fed from the same array. Bytes 16 to 111 are enciphered, with 16 bytes left clear
    // on either side.
    Bytes key = SeRandom(80, 21), iv = SeRandom(16, 22), in = SeRandom(128, 23);
    HSM_MECHANISM mech = {};
    mech.wMechType = HSM_MECH_SM4_CBC;
    mech.pucParm = iv.data();
    mech.wParmLen = 16;
    Bytes devOut(128), tunOut(128);
    uint32_t devLen = 128, tunLen = 128, devTagLen = 32, tunTagLen = 32;
    uint8_t devTag[32], tunTag[32], decTag[32];
    ASSERT_EQ(QN_CEncryptHmacSync(nullptr, &mech, key.data(), 80, in.data(), 128, 16, 96, devOut.data(), &devLen,
                                  devTag, &devTagLen),
              0);
    ASSERT_EQ(QN_CryptoEncryptSm4CbcHmacSync(0, key.data(), 80, in.data(), 128, 16, 96, iv.data(), 16, tunOut.data(),
                                             &tunLen, tunTag, &tunTagLen),
              0);
    EXPECT_EQ(devOut, tunOut);
    EXPECT_EQ(SeHex(devTag, 32), SeHex(tunTag, 32));
    Bytes back(128);
    uint32_t backLen = 128;
    ASSERT_EQ(QN_CDecryptHmacSync(nullptr, &mech, key.data(), 80, devOut.data(), 128, 16, 96, back.data(), &backLen,
                                  decTag, &devTagLen),
              0);
    EXPECT_EQ(back, in);
    // Decryption tags the bytes it received, which are the ones encryption tagged, so the two tags
    // agree.
    EXPECT_EQ(SeHex(decTag, 32), SeHex(devTag, 32));
    // In order: a key one byte short, a range ending at 40 + 96 = 136 of 128, a part that is not
    // whole blocks, and an offset where 0xFFFFFFF0 + 32 wraps to 16 and would pass a 32-bit sum.
    const struct {
        uint16_t KeyLen;
        uint32_t Offset, Len;
    } refused[] = {{79, 16, 96}, {80, 40, 96}, {80, 16, 90}, {80, 0xFFFFFFF0u, 32}};
    for (const auto &c : refused) {
        // Sets the capacity anew for each row, so that a value left by the previous call cannot be
        // the cause of the refusal.
        devLen = 128;
        EXPECT_EQ(QN_CEncryptHmacSync(nullptr, &mech, key.data(), c.KeyLen, in.data(), 128, c.Offset, c.Len,
                                      devOut.data(), &devLen, devTag, &devTagLen),
                  -22)
            << c.KeyLen << " " << c.Offset << " " << c.Len;
    }
    static bool called = false;
    QN_CIPHER_CRYPTO_CB_FN cb = [](QN_ERR_T, QN_CRYPTO_CB_PARAM_HYBRD *) { called = true; };
    QN_CRYPTO_CB_PARAM_HYBRD param = {nullptr, 128, devOut.data(), 32, devTag};
    EXPECT_EQ(QN_CEncryptHmacAsyn(nullptr, &mech, key.data(), 80, in.data(), 128, 0, 64, cb, &param), -38);
    // Even null arguments answer -38, so nothing is checked first. The tunnel's asynchronous calls
    // differ in this: they refuse bad arguments with -22 before answering -95.
    EXPECT_EQ(QN_CDecryptHmacAsnc(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, cb, nullptr), -38);
    EXPECT_FALSE(called);
}

} // namespace
