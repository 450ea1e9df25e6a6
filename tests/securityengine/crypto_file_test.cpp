#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "securityengine/CryptoAlgo/qn_crypto_file.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "tests/common/qn_test_common.h"
#include "tests/tessel/log_capture.h"

namespace {

class CryptoFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QN_CryptoMemModuleRegister(), 0); }
    void TearDown() override { QN_CryptoMemModuleUnregister(); }
    std::string Put(const std::string &Name, size_t Len, char Fill = 'k')
    {
        std::string path = dir_ + "/" + Name;
        std::ofstream(path, std::ios::binary) << std::string(Len, Fill);
        return path;
    }
    qntest::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

TEST_F(CryptoFile, ReadWholeSmallFilesOnly)
{
    const struct {
        const char *Name;
        long Len; // -1: no file
        bool Link;
        const char *Line;
    } cases[] = {
        {"one", 1, false, nullptr},
        {"max", 1023, false, nullptr},
        {"too_long", 1024, false, nullptr},
        {"empty", 0, false, "Read 0 content from "},
        {"missing", -1, false, "can't open "},
        {"link", 16, true, "can't open "},
    };
    for (const auto &c : cases) {
        qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
        std::string path = dir_ + "/" + c.Name;
        if (c.Link) {
            std::string target = Put(std::string(c.Name) + ".target", (size_t)c.Len);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else if (c.Len >= 0) {
            Put(c.Name, (size_t)c.Len);
        }
        uint32_t len = 0xFFFF;
        uint8_t *content = QN_CryptoReadFileContent(path.c_str(), &len);
        bool whole = c.Len > 0 && c.Len < 1024 && !c.Link;
        EXPECT_EQ(content != nullptr, whole) << c.Name;
        if (whole) {
            EXPECT_EQ(len, (uint32_t)c.Len);
            EXPECT_EQ(content[0], 'k');
        }
        QN_CryptoFreeFileContent(content);
        if (c.Line != nullptr) {
            ASSERT_EQ(log.Lines().size(), 1u) << c.Name;
            EXPECT_NE(log.Lines()[0].find(c.Line + path), std::string::npos) << log.Lines()[0];
        } else {
            EXPECT_TRUE(log.Lines().empty()) << c.Name;
        }
    }
    uint32_t len;
    EXPECT_EQ(QN_CryptoReadFileContent(nullptr, &len), nullptr);
    EXPECT_EQ(QN_CryptoReadFileContent("/x", nullptr), nullptr);
    QN_CryptoFreeFileContent(nullptr);
}

TEST_F(CryptoFile, EmptyTest)
{
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    EXPECT_EQ(QN_CryptoIsFileEmpty((dir_ + "/none").c_str()), TRUE);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("Cannot get file " + dir_ + "/none stat : "), std::string::npos);
    EXPECT_EQ(QN_CryptoIsFileEmpty(Put("empty", 0).c_str()), TRUE);
    EXPECT_EQ(QN_CryptoIsFileEmpty(Put("one", 1).c_str()), FALSE);
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(CryptoFile, MkdirEveryLevelPrivate)
{
    std::string deep = dir_ + "/etc/zovorivu/crypto/comm_key";
    EXPECT_EQ(QN_CryptoMkdirRecursive(deep.c_str()), 0);
    EXPECT_EQ(QN_CryptoMkdirRecursive(deep.c_str()), 0);
    for (std::string p = deep; p != dir_; p = p.substr(0, p.rfind('/'))) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // A plain file in the way: the error of that level.
    std::string blocked = Put("file", 1) + "/sub/dir";
    EXPECT_EQ(QN_CryptoMkdirRecursive(blocked.c_str()), -ENOTDIR);
    // No "/" and a missing parent cannot happen for a relative name; a bad name gives its error.
    EXPECT_EQ(QN_CryptoMkdirRecursive(""), -ENOENT);
}

TEST_F(CryptoFile, WriteIsPrivateWholeAndRefusesLinks)
{
    mode_t old = umask(0);
    std::string path = Put("key.dat", 100, 'o');
    chmod(path.c_str(), 0666);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(QN_WriteToFilePath(path.c_str(), bytes, sizeof(bytes)), 0);
    std::string fresh = dir_ + "/fresh.dat";
    EXPECT_EQ(QN_WriteToFilePath(fresh.c_str(), bytes, sizeof(bytes)), 0);
    umask(old);
    for (const std::string &p : {path, fresh}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
        EXPECT_EQ(st.st_size, 3);
    }
    // A link planted in a key file's place is not written through.
    std::string target = Put("victim", 5, 'v');
    std::string link = dir_ + "/planted.dat";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    qntest::LogCapture log({QN_LOG_MOD_SECURITY_ENGINE});
    EXPECT_EQ(QN_WriteToFilePath(link.c_str(), bytes, sizeof(bytes)), -ELOOP);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("can't open " + link + " for write ret = -40"), std::string::npos);
    std::ifstream in(target);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "vvvvv");
    uint32_t type = 0;
    EXPECT_EQ(QN_CryptoGetCryptoEquipType(&type), 0);
    EXPECT_EQ(type, 1024u);
    EXPECT_EQ(QN_CryptoGetCryptoEquipType(nullptr), -22);
}

} // namespace
