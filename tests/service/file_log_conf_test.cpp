// product.conf and the version file: what each text gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "service/file_log_conf.h"
#include "tests/tessel/test_util.h"
#include "service/version_text.h"

namespace {

void WriteFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

struct ConfCase {
    const char *name;
    std::string text;
    bool valid;
    std::string path; // "<work>" stands for the work directory
    uint32_t num;
    uint32_t size;
};

TEST(ProductConf, Table)
{
    std::string longPath(256, 'p');
    const ConfCase cases[] = {
        {"all three", "LogPath=/var/log/qn\nLogNum=5\nLogSize=10\n", true, "/var/log/qn", 5, 10U * 1048576U},
        {"keys without regard to case", "logpath=/x\nLOGNUM=2\nlogSize=1\n", true, "/x", 2, 1048576},
        {"comments and lines without '='", "# c\nnoise\nLogPath=/x\n", true, "/x", 0, 0},
        {"value untrimmed", "LogPath= /x \n", true, " /x ", 0, 0},
        {"value after the first '='", "LogPath=/a=b\n", true, "/a=b", 0, 0},
        {"last line without newline ignored", "LogPath=/x\nLogNum=7", true, "/x", 0, 0},
        {"no LogPath", "LogNum=3\n", true, "", 3, 0},
        {"other keys ignored", "LogPath=/x\nColor=blue\n", true, "/x", 0, 0},
        {"LogNum 0 makes the file invalid", "LogPath=/x\nLogNum=0\n", false, "", 0, 0},
        {"negative LogNum", "LogPath=/x\nLogNum=-3\n", false, "", 0, 0},
        {"LogNum above the bound is held at it", "LogPath=/x\nLogNum=4294967295\n", true, "/x", 100, 0},
        {"LogSize 0", "LogPath=/x\nLogSize=0\n", false, "", 0, 0},
        {"LogSize that fits 32 bits", "LogPath=/x\nLogSize=4095\n", true, "/x", 0, 4095U * 1048576U},
        {"LogSize that would wrap", "LogPath=/x\nLogSize=4096\n", false, "", 0, 0},
        {"huge LogSize", "LogPath=/x\nLogSize=99999999999999999999\n", false, "", 0, 0},
        {"LogPath of 256 characters", "LogPath=" + longPath + "\n", false, "", 0, 0},
        {"LogPath of 255 characters", "LogPath=" + longPath.substr(1) + "\n", true, longPath.substr(1), 0, 0},
        {"overlong comment skipped whole", "#" + std::string(1500, 'c') + "LogNum=0\nLogPath=/x\n", true, "/x", 0, 0},
    };
    for (const ConfCase &c : cases) {
        qntest::TempDir work;
        WriteFile(work.file("product.conf"), c.text);
        QN_LINUX_FILE_LOG *conf = _QN_GetFileLogConf(work.path().c_str());
        EXPECT_EQ(conf != nullptr, c.valid) << c.name;
        if (conf != nullptr) {
            EXPECT_EQ(std::string(conf->LogPathRoot), c.path) << c.name;
            EXPECT_EQ(conf->LogNum, c.num) << c.name;
            EXPECT_EQ(conf->LogMaxSize, c.size) << c.name;
        }
        _QN_ReleaseFileLogConf(conf);
    }
}

TEST(ProductConf, MissingFileGivesTheDefaults)
{
    qntest::TempDir work;
    QN_LINUX_FILE_LOG *conf = _QN_GetFileLogConf(work.path().c_str());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(std::string(conf->LogPathRoot), work.path());
    EXPECT_EQ(conf->LogNum, 3U);
    EXPECT_EQ(conf->LogMaxSize, 20971520U);
    _QN_ReleaseFileLogConf(conf);
    EXPECT_EQ(_QN_GetFileLogConf(nullptr), nullptr);
}

TEST(ProductConf, OnlyARegularFileIsRead)
{
    qntest::TempDir work;
    ASSERT_EQ(mkfifo(work.file("product.conf").c_str(), 0600), 0);
    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_EQ(_QN_GetFileLogConf(work.path().c_str()), nullptr);
}

// Root's product.conf in Work naming Logs as LogPath.
bool RootConf(const std::string &Work, const std::string &Logs)
{
    WriteFile(Work + "/product.conf", "LogPath=" + Logs + "\nLogNum=2\n");
    return chmod((Work + "/product.conf").c_str(), 0644) == 0;
}

// The work folder is the desktop user's: product.conf decides where root writes its logs, so
// only root's own file is read, and only root's own folder takes the logs.
TEST(ProductConf, OnlyRootsFileAndFolderSteerTheLogs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files other owners";
    struct Case {
        const char *name;
        // Makes product.conf in work naming logs (a folder of its own) as LogPath; false when
        // it cannot.
        bool (*make)(const std::string &work, const std::string &logs);
        bool valid;
        const char *path; // "work", "logs" or "missing"
        const char *refusal;
    };
    const Case cases[] = {
        {"root's file and folder", RootConf, true, "logs", nullptr},
        {"another user's file",
         [](const std::string &w, const std::string &l) {
             return RootConf(w, l) && chown((w + "/product.conf").c_str(), 1, 1) == 0;
         },
         false, nullptr, "is not owned by root"},
        {"root's file others may write",
         [](const std::string &w, const std::string &l) {
             return RootConf(w, l) && chmod((w + "/product.conf").c_str(), 0666) == 0;
         },
         false, nullptr, "is writable by group or others"},
        {"a link to root's file",
         [](const std::string &w, const std::string &l) {
             return RootConf(l, l) && symlink((l + "/product.conf").c_str(), (w + "/product.conf").c_str()) == 0;
         },
         false, nullptr, "is a symbolic link"},
        {"a sparse file of 50 GB",
         [](const std::string &w, const std::string &l) {
             return RootConf(w, l) && truncate((w + "/product.conf").c_str(), 50LL << 30) == 0;
         },
         false, nullptr, "is larger than its limit"},
        {"a log folder of another user",
         [](const std::string &w, const std::string &l) { return RootConf(w, l) && chown(l.c_str(), 1, 1) == 0; }, true,
         "work", "is not owned by root"},
        {"a log folder everyone may write",
         [](const std::string &w, const std::string &l) { return RootConf(w, l) && chmod(l.c_str(), 01777) == 0; },
         true, "work", "is writable by group or others"},
        {"a log folder that does not exist yet",
         [](const std::string &w, const std::string &l) { return RootConf(w, l + "/missing"); }, true, "missing",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qntest::TempDir work;
        std::string logs = work.file("logs");
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        ASSERT_TRUE(c.make(work.path(), logs));
        QN_LINUX_FILE_LOG *got = _QN_GetFileLogConf(work.path().c_str());
        EXPECT_EQ(got != nullptr, c.valid);
        if (got != nullptr) {
            std::string name = c.path;
            std::string want = name == "work" ? work.path() : name == "logs" ? logs : logs + "/missing";
            EXPECT_EQ(std::string(got->LogPathRoot), want);
            EXPECT_EQ(got->LogNum, 2U);
        }
        const char *refusal = _QN_FileLogConfRefusal();
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, nullptr) << refusal;
        } else {
            ASSERT_NE(refusal, nullptr);
            EXPECT_NE(std::string(refusal).find(c.refusal), std::string::npos) << refusal;
        }
        _QN_ReleaseFileLogConf(got);
    }
}

TEST(ProductConf, InitFileLog)
{
    qntest::TempDir work;
    QN_LINUX_FILE_LOG conf = {};
    EXPECT_EQ(_QN_InitFileLog(nullptr, "x.log"), 0); // no settings, no log
    EXPECT_EQ(_QN_InitFileLog(&conf, "x.log"), -22); // empty root
    snprintf(conf.LogPathRoot, sizeof(conf.LogPathRoot), "%s", work.path().c_str());
    EXPECT_EQ(_QN_InitFileLog(&conf, nullptr), -22);
    EXPECT_EQ(_QN_InitFileLog(&conf, std::string(250, 'n').c_str()), -75);
    conf.LogNum = 2;
    conf.LogMaxSize = 4096;
    ASSERT_EQ(_QN_InitFileLog(&conf, "quiltnet_serviced.log"), 0);
    QN_FileLog("<Info>hello from the test\n");
    QN_FileLogRelease();
    std::vector<std::string> lines = qntest::LogLines(work.file("quiltnet_serviced.log"));
    EXPECT_TRUE(qntest::HasLine(lines, "<Info>hello from the test"))
        << qntest::ReadFile(work.file("quiltnet_serviced.log"));
}

TEST(VersionFile, Table)
{
    struct Case {
        const char *name;
        std::string text;
        uint32_t outSize;
        int ret;
        std::string out;
    };
    const Case cases[] = {
        {"first line", "6.1.0\n7\n", 64, 0, "6.1.0"},
        {"comments and empty lines skipped", "# x\n\n#y\n6.1.0\n", 64, 0, "6.1.0"},
        {"no final newline", "6.1.0", 64, 0, ""},
        {"longer than the buffer", "123456789\n", 8, 0, ""},
        {"only comments", "# a\n\n", 64, 0, ""},
        {"empty file", "", 64, 0, ""},
    };
    for (const Case &c : cases) {
        qntest::TempDir dir;
        WriteFile(dir.file("version"), c.text);
        char out[64] = "stale";
        testing::internal::CaptureStderr();
        EXPECT_EQ(_QN_GetVersion(dir.path().c_str(), out, c.outSize), c.ret) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(out), c.out) << c.name;
        if (std::string(c.name) == "no final newline") {
            EXPECT_NE(err.find("QN_GetVersion read " + dir.file("version") + " the buffer is too small."),
                      std::string::npos)
                << err;
        }
    }
    qntest::TempDir empty;
    char out[16];
    EXPECT_EQ(_QN_GetVersion(empty.path().c_str(), out, sizeof(out)), -2);
    EXPECT_EQ(_QN_GetVersion(std::string(1100, 'd').c_str(), out, sizeof(out)), -75);
}

TEST(VersionFile, UsageNamesTheProgram)
{
    testing::internal::CaptureStderr();
    _PrintUsage("/opt/x/bin/quiltnet");
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("\nCONTROL ENGINE:\n---------------\nquiltnet [<name>[=<value>]] ...\n"), std::string::npos);
    EXPECT_NE(text.find("\nquiltnet -e [options]\n"), std::string::npos);
    EXPECT_NE(text.find("\nquiltnet [options]\n    [-c]                  : cleanup iptables rules. need the same -b "
                        "-q -t above.\n"),
              std::string::npos);
    EXPECT_EQ(text.find("/opt/x/bin"), std::string::npos);
    // The caption is 54 bytes (the build day is padded to two places).
    size_t nl = text.find('\n');
    EXPECT_EQ(nl + 1, 54U) << text.substr(0, nl);
}

} // namespace
