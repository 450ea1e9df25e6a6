#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"

namespace {

std::string MakeTempDir()
{
    char tmpl[] = "/tmp/qn_se_card_XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void RemoveTree(const std::string &Dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", Dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
}

std::string ReadAll(const std::string &Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class KeyTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_CryptoMemModuleRegister(), 0);
        QN_KeyManagerLockInitSlowPath();
    }
    void TearDown() override
    {
        QN_KeyManagerLockReleaseSlowPath();
        QN_CryptoMemModuleUnregister();
    }
};

TEST_F(KeyTable, LowestFreeIdLengthsAndFullTable)
{
    const uint8_t key[127] = {7};
    struct {
        uint32_t Len;
        bool Saved;
    } lens[] = {{0, false}, {1, true}, {126, true}, {127, false}};
    for (const auto &c : lens) {
        uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, c.Len);
        EXPECT_EQ(id != 0, c.Saved) << c.Len;
        QN_KeyTableFreeKey(id == 0 ? 1 : id);
    }
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, nullptr, 16), 0u);
    // Ids run 1 to 1023; a freed id is the next one handed out.
    for (uint32_t want = 1; want <= QN_KEY_TABLE_USABLE; want++) {
        ASSERT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, key, 64), want);
    }
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, key, 64), 0u);
    EXPECT_EQ(log.Count("Key slot full, unable to save key(type=4), used=1023, free=0"), 1);
    QN_KeyTableFreeKey(500);
    QN_KeyTableFreeKey(500); // a free slot: nothing
    QN_KeyTableFreeKey(7);
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16), 7u);
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16), 500u);
    for (uint32_t bad : {0u, 1024u}) {
        QN_KeyTableFreeKey(bad);
    }
    EXPECT_EQ(log.Count("Invalid key id to free"), 2);
    // Key bytes never reach the log.
    for (const auto &l : log.Lines()) {
        EXPECT_EQ(l.find("0707"), std::string::npos) << l;
    }
}

TEST_F(KeyTable, GetCopiesTheSlotAndFreeWipesIt)
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i + 1);
    uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY, key, 32);
    ASSERT_NE(id, 0u);
    QN_KEY_ITEM item;
    memset(&item, 0xEE, sizeof(item));
    ASSERT_EQ(QN_KeyTableGetKey(id, &item), 0);
    EXPECT_EQ(item.KeyType, (uint32_t)QN_KEY_MANAGER_KEY_TYPE_SM2_PRI_KEY);
    EXPECT_EQ(item.KeyLen, 32u);
    EXPECT_EQ(memcmp(item.Key, key, 32), 0);
    for (int i = 32; i < QN_KEY_ITEM_KEY_MAX; i++)
        ASSERT_EQ(item.Key[i], 0) << i;
    QN_KeyTableFreeKey(id);
    EXPECT_EQ(QN_KeyTableGetKey(id, &item), -2);
    const struct {
        uint32_t Id;
        bool NullItem;
        QN_ERR_T Want;
    } cases[] = {{0, false, -22}, {1024, false, -22}, {1, true, -22}, {1023, false, -2}};
    for (const auto &c : cases)
        EXPECT_EQ(QN_KeyTableGetKey(c.Id, c.NullItem ? nullptr : &item), c.Want) << c.Id;
    // Without a table nothing is saved.
    QN_KeyManagerLockRelease();
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16), 0u);
    EXPECT_EQ(QN_KeyTableGetKey(1, &item), -2);
}

TEST(CryptoCardVendors, TableLookups)
{
    EXPECT_EQ(_QN_GetEquipTypeByProduct(QN_CRYPTO_ECARD_VENDOR_PEMRA, 0x7004), QN_CRYPTO_EQUIP_TYPE_CARD_PEMRA_LOW_END);
    EXPECT_EQ(_QN_GetEquipTypeByProduct(QN_CRYPTO_ECARD_VENDOR_VT, 0x7004), QN_CRYPTO_EQUIP_TYPE_CARD_VT_LOW_END);
    EXPECT_EQ(_QN_GetEquipTypeByProduct(QN_CRYPTO_ECARD_VENDOR_SALVIK, 0x7004), QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC);
    EXPECT_EQ(_QN_GetEquipTypeByProduct(QN_CRYPTO_ECARD_VENDOR_MAX, 0x0134), QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC);
    const struct {
        QN_CRYPTO_ECARD_VENDOR Vendor;
        uint32_t Products, Drivers;
    } rows[] = {{QN_CRYPTO_ECARD_VENDOR_SALVIK, 3, 2},
                {QN_CRYPTO_ECARD_VENDOR_PEMRA, 2, 4},
                {QN_CRYPTO_ECARD_VENDOR_VT, 1, 2},
                {QN_CRYPTO_ECARD_VENDOR_MAX, 0, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(QN_GetCardProductNumber(r.Vendor), r.Products);
        EXPECT_EQ(QN_GetCardDriverNumber(r.Vendor), r.Drivers);
        EXPECT_EQ(QN_GetCardVendorID(r.Vendor) != 0, r.Vendor != QN_CRYPTO_ECARD_VENDOR_MAX);
        EXPECT_EQ(QN_GetCardProductID(r.Vendor, -1), 0);
        EXPECT_EQ(QN_GetCardProductID(r.Vendor, (int32_t)r.Products), 0);
        EXPECT_EQ(QN_GetCardDriverName(r.Vendor, (int32_t)r.Drivers), nullptr);
        EXPECT_EQ(QN_GetCardDriverName(r.Vendor, -1), nullptr);
    }
    EXPECT_EQ(QN_GetCardProductID(QN_CRYPTO_ECARD_VENDOR_SALVIK, 2), 0x0332);
    EXPECT_NE(QN_GetCardDriverName(QN_CRYPTO_ECARD_VENDOR_PEMRA, 3), nullptr);
    // No built-in PIN.
    EXPECT_EQ(QN_GetCardPin(), nullptr);
    // No card is named until somebody sets one; a bad vendor changes nothing.
    EXPECT_EQ(QN_GetCardVendor(), QN_CRYPTO_ECARD_VENDOR_MAX);
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    QN_SetCardProductID(QN_CRYPTO_ECARD_VENDOR_MAX, 0x0134);
    EXPECT_EQ(QN_GetCardVendor(), QN_CRYPTO_ECARD_VENDOR_MAX);
    EXPECT_EQ(QN_GetCryptoCardEquipType(), QN_CRYPTO_EQUIP_TYPE_MAX_UNSPEC);
    EXPECT_EQ(log.Count("Invalid vendor type: 3"), 1);
}

// The adapter, the card and the session file together, in one process-wide sequence.
class Adapter : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempDir(); }
    void TearDown() override
    {
        QN_SECipherAdapterExit();
        QN_SESecureManagerSetSessionFile("", 1);
        RemoveTree(dir_);
    }
    std::string dir_;
};

TEST_F(Adapter, InitSetsSoftSupportOnceAndExitReleasesTheCard)
{
    EXPECT_EQ(QN_SECipherWorkMethodGet(), QN_SE_WORK_METHOD_SYNC);
    ASSERT_EQ(QN_SECipherAdapterInit(1, 0), 0);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_CARD), 0u);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT), QN_SE_ALGO_TYPE_SOFT);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_EXT), 0u);
    EXPECT_TRUE(QN_CryptoCardInited());
    HSM_SESSION *s0 = QN_CryptoCardGetHsmSessionWithQueueId(0, nullptr);
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(QN_CryptoCardGetHsmSessionWithQueueId(7, &s0), s0);
    EXPECT_EQ(QN_CryptoCardGetHsmHandleWithQueueId(3), QN_CryptoCardGetHsmHandle());
    EXPECT_EQ(s0->hHSM, QN_CryptoCardGetHsmHandle());
    // The key table is up with the card.
    const uint8_t key[16] = {1};
    uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16);
    EXPECT_NE(id, 0u);
    int32_t memMod = s_CryptoMidMemModId;
    // A second init changes nothing.
    EXPECT_EQ(QN_SECipherAdapterInit(1, 0), 0);
    EXPECT_EQ(s_CryptoMidMemModId, memMod);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(0xFFFFFFFF), QN_SE_ALGO_TYPE_SOFT);
    EXPECT_EQ(QN_CryptoCardInit(1, nullptr, 0), 0); // up already: the PIN is not looked at
    QN_SECipherAdapterExit();
    EXPECT_FALSE(QN_CryptoCardInited());
    EXPECT_EQ(QN_CryptoCardGetHsmSession(), nullptr);
    EXPECT_EQ(s_CryptoMidMemModId, -1);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT), QN_SE_ALGO_TYPE_SOFT);
    EXPECT_EQ(QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16), 0u);
    QN_SECipherAdapterExit(); // down: nothing
    // A cleared mask makes a later init while up fail with -14.
    ASSERT_EQ(QN_SECipherAdapterInit(1, 0), 0);
    QN_SECipherAlgoTypeUnSet(QN_SE_ALGO_TYPE_SOFT);
    EXPECT_EQ(QN_SECipherAdapterInit(1, 0), -14);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT), 0u);
    QN_SECipherAdapterExit();
    ASSERT_EQ(QN_SECipherAdapterInit(1, 0), 0);
    EXPECT_EQ(QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT), QN_SE_ALGO_TYPE_SOFT);
    EXPECT_NE(std::string(QN_SEVersion()).find("6.1.0.1436"), std::string::npos);
    EXPECT_LT(strlen(QN_SEVersion()), 128u);
}

TEST_F(Adapter, SessionFilePathLimits)
{
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    std::string p127(127, 'a'), p128(128, 'b');
    EXPECT_EQ(QN_SESecureManagerSetSessionFile(p127.c_str(), 128), 0);
    EXPECT_EQ(QN_SESecureManagerGetSessionFile(), p127);
    EXPECT_EQ(QN_SESecureManagerSetSessionFile(p128.c_str(), 129), -5);
    EXPECT_EQ(QN_SESecureManagerGetSessionFile(), p127);
    EXPECT_EQ(QN_SESecureManagerSetSessionFile(nullptr, 10), -5);
    EXPECT_EQ(QN_SESecureManagerSetSessionFile(p128.c_str(), 128), -105);
    EXPECT_EQ(QN_SESecureManagerGetSessionFile(), nullptr);
    EXPECT_EQ(log.Count("Copy string " + p128 + " failed."), 1);
}

TEST_F(Adapter, SessionFileIsWrittenPrivateReplacedWhenBadAndRemovedAtRelease)
{
    const struct {
        const char *Name;
        long Len; // -1: no file before the start
    } cases[] = {{"none", -1}, {"short", 19}, {"long", 21}, {"stale", 20}};
    for (const auto &c : cases) {
        std::string path = dir_ + "/card_session_" + c.Name;
        if (c.Len >= 0)
            std::ofstream(path, std::ios::binary) << std::string((size_t)c.Len, 'x');
        ASSERT_EQ(QN_SESecureManagerSetSessionFile(path.c_str(), path.size() + 1), 0);
        ASSERT_EQ(QN_SECipherAdapterInit(1, 0), 0) << c.Name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.Name;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 20) << c.Name;
        HSM_SESSION *s = QN_CryptoCardGetHsmSession();
        ASSERT_NE(s, nullptr);
        std::string content = ReadAll(path);
        EXPECT_EQ(memcmp(content.data(), &s->uiID, 4), 0);
        EXPECT_EQ(memcmp(content.data() + 4, s->ucToken, 16), 0);
        // The reader takes back what the writer wrote.
        HSM_SESSION back = {};
        EXPECT_EQ(_QN_CryptoGetCardSessionFromFile(path.c_str(), &back), 0);
        EXPECT_EQ(back.uiID, s->uiID);
        QN_SECipherAdapterExit();
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.Name;
    }
    // A session file that cannot be written leaves the card up, with a warning.
    std::string blocked = dir_ + "/no_such_dir/session";
    ASSERT_EQ(QN_SESecureManagerSetSessionFile(blocked.c_str(), blocked.size() + 1), 0);
    EXPECT_EQ(QN_SECipherAdapterInit(1, 0), 0);
    EXPECT_TRUE(QN_CryptoCardInited());
    QN_SECipherAdapterExit();
    EXPECT_EQ(_QN_CryptoGetCardSessionFromFile(nullptr, nullptr), -22);
    HSM_SESSION any = {};
    EXPECT_EQ(_QN_CryptoPutCardSessionIntoFile(nullptr, any), -22);
}

} // namespace

namespace {

#define ACCESS_CHECK(cond)                                                                                             \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond;                                       \
    } while (0)

// The access code comes from a root-only file when one is there; a file others may read, or a
// link, is passed over for 8 fresh random bytes. Each case runs in a process of its own.
TEST(AdapterAccessCode, FromAPrivateFileOrDrawnFresh)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    const struct {
        const char *Name;
        mode_t Mode; // 0: no file
        bool Link;
        bool FromFile;
    } cases[] = {
        {"private file", 0600, false, true},
        {"readable by others", 0644, false, false},
        {"planted link", 0600, true, false},
        {"no file", 0, false, false},
    };
    for (const auto &c : cases) {
        std::string result = SeRunInPrivateEtc([&c]() -> std::string {
            ACCESS_CHECK(mkdir("/etc/zovorivu", 0700) == 0 && mkdir("/etc/zovorivu/crypto", 0700) == 0);
            const std::string code = "Xy7-secret-code";
            if (c.Mode != 0) {
                std::string target = c.Link ? "/etc/zovorivu/crypto/elsewhere" : QN_SE_ACCESS_CODE_FILE;
                std::ofstream(target) << code << "\n";
                ACCESS_CHECK(chmod(target.c_str(), c.Mode) == 0);
                if (c.Link)
                    ACCESS_CHECK(symlink(target.c_str(), QN_SE_ACCESS_CODE_FILE) == 0);
            }
            uint16_t len = 0;
            const uint8_t *got = QN_SEAccessCode(&len);
            std::string text((const char *)got, len);
            if (c.FromFile) {
                ACCESS_CHECK(text == code);
            } else {
                ACCESS_CHECK(len == 8 && text != code.substr(0, 8));
            }
            // The adapter starts with whichever code it has: the software device takes any.
            ACCESS_CHECK(QN_SECipherAdapterInit(1, 0) == 0);
            QN_SECipherAdapterExit();
            return "";
        });
        EXPECT_EQ(result, "") << c.Name;
    }
}

} // namespace
