#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_file.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "tests/securityengine/se_test_util.h"
#include "tests/tessel/log_capture.h"

namespace {

std::string Slurp(const std::string &Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string &Path)
{
    struct stat st;
    return lstat(Path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond;                                       \
    } while (0)

const std::string kDir = QN_KEY_FILE_DIR;

// The key files' life, run where "/etc" is a private overlay: the host's folders are not touched.
std::string KeyFileScenario()
{
    CHECK(QN_CryptoMemModuleRegister() == 0);
    QN_KeyManagerLockInit();
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    Bytes sm4Key = SeRandom(20, 91), pubKey = SeRandom(64, 92);
    uint32_t sm4Id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, sm4Key.data(), 20);
    uint32_t pubId = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, pubKey.data(), 64);
    CHECK(sm4Id != 0 && pubId != 0);
    uint32_t id = 0;
    // A load makes the folders (0700); without a serial, enciphered keys neither store nor load.
    CHECK(QN_KeyFileLoadKeyToKeyTable(QN_KEY_MANAGER_KEY_TYPE_SM4_COMM_KEY, 1, &id) == -22);
    CHECK(ModeOf(kDir) == 0700 && ModeOf(kDir + "/comm_key") == 0700);
    CHECK(QN_KeyFileStoreKeyFromKeyTable(sm4Id, 7) == -22);
    CHECK(log.Count("Read SN form " QN_CRYPTO_CARD_SN_FILE " failed, contentLen 0") == 1);
    CHECK(QN_KeyFileStoreKeyFromKeyTable(pubId, 3) == 0);
    CHECK(Slurp(kDir + "/pub_key_3.dat") == std::string(pubKey.begin(), pubKey.end()));
    CHECK(QN_KeyFileLoadKeyToKeyTable(QN_KEY_MANAGER_KEY_TYPE_SM2_PUB_KEY, 3, &id) == 0);
    QN_KEY_ITEM item;
    CHECK(QN_KeyTableGetKey(id, &item) == 0 && item.KeyLen == 64 && memcmp(item.Key, pubKey.data(), 64) == 0);
    // With a serial: a 20-byte key is stored as 32 enciphered bytes and loads as its first 16.
    Bytes serial = SeRandom(16, 93);
    std::ofstream(QN_CRYPTO_CARD_SN_FILE, std::ios::binary).write((const char *)serial.data(), 16);
    CHECK(QN_KeyFileStoreKeyFromKeyTable(sm4Id, 7) == 0);
    std::string file = Slurp(kDir + "/symm_key_7.dat");
    CHECK(file.size() == 32);
    CHECK(file.find(std::string(sm4Key.begin(), sm4Key.begin() + 8)) == std::string::npos);
    CHECK(ModeOf(kDir + "/symm_key_7.dat") == 0600);
    CHECK(ModeOf(QN_KEY_FILE_SECRET_FILE) == 0600 && Slurp(QN_KEY_FILE_SECRET_FILE).size() == 32);
    CHECK(QN_KeyFileLoadKeyToKeyTable(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, 7, &id) == 0);
    CHECK(QN_KeyTableGetKey(id, &item) == 0 && item.KeyLen == 16 && memcmp(item.Key, sm4Key.data(), 16) == 0);
    // The key-file key is bound to this host's secret and serial: another serial reads garbage.
    Bytes other = SeRandom(16, 94);
    std::ofstream(QN_CRYPTO_CARD_SN_FILE, std::ios::binary).write((const char *)other.data(), 16);
    CHECK(QN_KeyFileLoadKeyToKeyTable(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, 7, &id) == 0);
    CHECK(QN_KeyTableGetKey(id, &item) == 0 && memcmp(item.Key, sm4Key.data(), 16) != 0);
    // A 24-byte enciphered file is refused.
    std::ofstream(kDir + "/sm3_key_2.dat", std::ios::binary) << std::string(24, 'z');
    CHECK(QN_KeyFileLoadKeyToKeyTable(QN_KEY_MANAGER_KEY_TYPE_SM3_KEY, 2, &id) == -22);
    CHECK(log.Count("Invalid key length 24, file " + kDir + "/sm3_key_2.dat for key index 2") == 1);
    // A planted link is neither written through nor read.
    std::string victim = kDir + "/victim";
    std::ofstream(victim) << "keep";
    CHECK(symlink(victim.c_str(), (kDir + "/symm_key_8.dat").c_str()) == 0);
    CHECK(QN_KeyFileStoreKeyFromKeyTable(sm4Id, 8) == -ELOOP);
    CHECK(Slurp(victim) == "keep");
    CHECK(QN_KeyFileLoadKeyToKeyTable(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, 8, &id) == -22);
    // Deleting removes the file; a missing one is no error; bad types are refused.
    CHECK(QN_KeyFileDelKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, 7) == 0 &&
          access((kDir + "/symm_key_7.dat").c_str(), F_OK) != 0);
    CHECK(QN_KeyFileDelKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, 7) == 0);
    CHECK(QN_KeyFileDelKey(0, 1) == -22 && QN_KeyFileDelKey(6, 1) == -22);
    CHECK(QN_KeyFileLoadKeyToKeyTable(0, 1, &id) == -22);
    CHECK(QN_KeyFileStoreKeyFromKeyTable(0, 1) == -22);
    // A secret file that others may read is not used.
    chmod(QN_KEY_FILE_SECRET_FILE, 0644);
    uint8_t fileKey[16];
    CHECK(QN_KeyFileKeyDerive(fileKey) == -22);
    // No key bytes in any line.
    for (const auto &l : log.Lines()) {
        CHECK(l.find(SeHex(sm4Key.data(), 8)) == std::string::npos);
    }
    QN_KeyManagerLockRelease();
    QN_CryptoMemModuleUnregister();
    return "";
}

TEST(KeyFile, StoreLoadDeleteInAPrivateEtc)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(SeRunInPrivateEtc(KeyFileScenario), "");
}

} // namespace
