/*
 * Drives the log file functions on real files and judges them by what lies on disk afterwards. A
 * test takes a slot with QN_LogFileInit, sets size limit, file count and rotation on its id,
 * writes with QN_Log2File and reads the files back. A message is written first and the file
 * rotated after it, so a full live file becomes .0 and the older ones move up a number. Slots
 * belong to one table for the whole process, so tests release what they take. The QN_FileLog tests
 * cover the process log, which writes to standard output while it has no handle.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/tessel/test_util.h"

using qntest::FileExists;
using qntest::ReadFile;
using qntest::TempDir;

namespace {

// A handle on <dir>/q.log, released at the end of the scope.
class Handle {
public:
    explicit Handle(const std::string &path) : id_(QN_LogFileInit(path.c_str(), path.size())) {}
    ~Handle()
    {
        if (id_ >= 0)
            QN_LogFileRelease(id_);
    }
    int id() const { return id_; }

private:
    int id_;
};

} // namespace

TEST(LogFile, LinesCarryATimeStampAndNothingElse)
{
    TempDir dir;
    std::string path = dir.file("q.log");
    Handle h(path);
    ASSERT_GE(h.id(), 0);
    int n = QN_Log2File(h.id(), "hello %d\n", 42);
    // The stamp takes 23 characters and two brackets, and hello 42 with its newline takes 9. The
    // result counts this message alone, not the start text ahead of it.
    EXPECT_EQ(n, 25 + 9);
    std::string text = ReadFile(path);
    EXPECT_TRUE(qntest::Matches(text, ("\\[[0-9]{4}/[0-9]{2}/[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\]"
                                       "log start\\.\\.\\.\n\n"
                                       "\\[[0-9/_:.]{23}\\]hello 42\n")))
        << text;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0777 & ~0644 leaves 0133: execute for anyone, write for group and others. None of these bits
    // may be set.
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0U) << "log files are not group or world writable";
}

struct RotationCase {
    uint32_t fileNum;
    int rotations;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(LogFile, RotationShiftsOlderFilesUp)
{
    const RotationCase cases[] = {
        // Four rotations with four files: .0 newest ... .3 oldest.
        {4, 4, {".0", ".1", ".2", ".3"}, {".4"}},
        // Five rotations: the former .3 is removed, the others shift.
        {4, 5, {".0", ".1", ".2", ".3"}, {".4"}},
        // One file: every rotation replaces .0.
        {1, 3, {".0"}, {".1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileNum << " files, " << c.rotations << " rotations");
        TempDir dir;
        std::string path = dir.file("q.log");
        Handle h(path);
        ASSERT_GE(h.id(), 0);
        ASSERT_EQ(QN_LogFileSetFileNum(h.id(), c.fileNum), 0);
        ASSERT_EQ(QN_LogFileSetFileRotate(h.id(), TRUE), 0);
        // Each message is larger than the limit, so each rotates the file.
        ASSERT_EQ(QN_LogFileSetMaxFileSize(h.id(), 40), 0);
        // A message is 42 bytes plus 25 of stamp, 67 against a limit of 40. The live file is empty
        // after each rotation, so the next message is measured afresh.
        for (int i = 0; i < c.rotations; i++)
            QN_Log2File(h.id(), "message number %d padded to pass the limit\n", i);
        for (const auto &s : c.present)
            EXPECT_TRUE(FileExists(path + s)) << s;
        for (const auto &s : c.absent)
            EXPECT_FALSE(FileExists(path + s)) << s;
        // The newest rotated file holds the last message; the live file is empty.
        std::string last = "message number " + std::to_string(c.rotations - 1);
        EXPECT_NE(ReadFile(path + ".0").find(last), std::string::npos);
        EXPECT_EQ(ReadFile(path), "");
        if (c.fileNum == 4) {
            // Messages count from 0: after five rotations .0 holds number 4 and .3 holds number 5
            // - 4 = 1, while number 0 is gone.
            std::string oldest = "message number " + std::to_string(c.rotations - 4);
            EXPECT_NE(ReadFile(path + ".3").find(oldest), std::string::npos);
        }
    }
}

TEST(LogFile, SizeZeroRotatesAfterEveryMessage)
{
    TempDir dir;
    std::string path = dir.file("q.log");
    Handle h(path);
    ASSERT_GE(h.id(), 0);
    // Zero is a limit like any other here, passed by any message; it does not turn rotation off.
    QN_LogFileSetMaxFileSize(h.id(), 0);
    QN_LogFileSetFileRotate(h.id(), TRUE);
    QN_Log2File(h.id(), "a\n");
    QN_Log2File(h.id(), "b\n");
    EXPECT_NE(ReadFile(path + ".0").find("]b\n"), std::string::npos);
    EXPECT_NE(ReadFile(path + ".1").find("]a\n"), std::string::npos);
    EXPECT_EQ(ReadFile(path), "");
}

TEST(LogFile, ExistingLargeFileRotatesAfterFirstMessage)
{
    TempDir dir;
    std::string path = dir.file("q.log");
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(std::string(100, 'x').c_str(), f);
        fclose(f);
    }
    Handle h(path);
    ASSERT_GE(h.id(), 0);
    // The 100 bytes already present count toward the limit of 50, but the check comes after the
    // write: the message is appended to the old text and both move to .0.
    QN_LogFileSetMaxFileSize(h.id(), 50);
    QN_LogFileSetFileRotate(h.id(), TRUE);
    QN_Log2File(h.id(), "first\n");
    std::string rotated = ReadFile(path + ".0");
    EXPECT_EQ(rotated.rfind(std::string(100, 'x'), 0), 0U);
    EXPECT_NE(rotated.find("]first\n"), std::string::npos);
    EXPECT_EQ(ReadFile(path), "");
}

TEST(LogFile, RotationNeverWritesThroughPlantedLinks)
{
    TempDir dir;
    std::string path = dir.file("q.log");
    std::string victim = dir.file("victim");
    {
        FILE *f = fopen(victim.c_str(), "w");
        fputs("precious\n", f);
        fclose(f);
    }
    // Another user of a writable log folder plants links where rotated files will be written.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".0").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (path + ".1").c_str()), 0);
    Handle h(path);
    ASSERT_GE(h.id(), 0);
    // The stamp alone is over 10 bytes, so both lines rotate: the first lands on the name .0, and
    // the second pushes it on to .1.
    QN_LogFileSetMaxFileSize(h.id(), 10);
    QN_LogFileSetFileNum(h.id(), 2);
    QN_LogFileSetFileRotate(h.id(), TRUE);
    QN_Log2File(h.id(), "secret line one\n");
    QN_Log2File(h.id(), "secret line two\n");
    EXPECT_EQ(ReadFile(victim), "precious\n");
    struct stat st;
    // lstat looks at the name itself, where stat would follow a link and report a regular file
    // even if the link were still there.
    ASSERT_EQ(lstat((path + ".0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadFile(path + ".0").find("secret line two"), std::string::npos);
}

TEST(LogFile, LiveFileThatIsALinkIsNotOpened)
{
    TempDir dir;
    std::string victim = dir.file("victim");
    {
        FILE *f = fopen(victim.c_str(), "w");
        fputs("precious\n", f);
        fclose(f);
    }
    std::string path = dir.file("q.log");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(QN_LogFileInit(path.c_str(), path.size()), -5);
    EXPECT_EQ(ReadFile(victim), "precious\n");
}

TEST(LogFile, HandleTableLimitsAndArguments)
{
    TempDir dir;
    std::vector<int> ids;
    for (int i = 0; i < QN_LOG_HANDLE_MAX; i++) {
        std::string p = dir.file("f" + std::to_string(i));
        int id = QN_LogFileInit(p.c_str(), p.size());
        if (id < 0)
            break;
        ids.push_back(id);
    }
    // Slots taken by other users of the process count too; the table is full now.
    std::string extra = dir.file("extra");
    EXPECT_EQ(QN_LogFileInit(extra.c_str(), extra.size()), -2);
    // Frees the slots before the path checks, which might otherwise answer -2 for a full table.
    for (int id : ids)
        QN_LogFileRelease(id);

    std::string longPath(512, 'a');
    EXPECT_EQ(QN_LogFileInit(longPath.c_str(), longPath.size()), -22);
    std::string missing = dir.file("no/such/dir/q.log");
    EXPECT_EQ(QN_LogFileInit(missing.c_str(), missing.size()), -5);

    EXPECT_EQ(QN_LogFileSetMaxFileSize(64, 1), -22);
    EXPECT_EQ(QN_LogFileSetFileNum(-1, 1), -22);
    EXPECT_EQ(QN_LogFileSetFileCompress(0, nullptr, "1234567890123456", 16), -22);
    uint32_t v = 0;
    EXPECT_EQ(QN_LogFileGetMaxFileSize(0, nullptr), -22);
    EXPECT_EQ(QN_LogFileGetFileNum(64, &v), -22);
    EXPECT_EQ(QN_LogFileReOpen(64), -22);
}

TEST(LogFile, SettingsOfAFreeSlotChangeNothing)
{
    TempDir dir;
    std::string path = dir.file("q.log");
    // Outlives the handle, so that the calls after the inner block address a released slot.
    int id;
    {
        Handle h(path);
        id = h.id();
        ASSERT_GE(id, 0);
        uint32_t size = 0, num = 0;
        BOOL rotate = TRUE;
        EXPECT_EQ(QN_LogFileGetMaxFileSize(id, &size), 0);
        EXPECT_EQ(size, QN_LOG_DEFAULT_MAX_FILE_SIZE);
        EXPECT_EQ(QN_LogFileGetFileNum(id, &num), 0);
        EXPECT_EQ(num, QN_LOG_DEFAULT_FILE_NUM);
        EXPECT_EQ(QN_LogFileGetFileRotate(id, &rotate), 0);
        EXPECT_FALSE(rotate);
    }
    EXPECT_EQ(QN_LogFileSetMaxFileSize(id, 7), 0);
    // Stays 99 only if the getter leaves it alone; 7 would mean that the setting reached the free
    // slot.
    uint32_t size = 99;
    EXPECT_EQ(QN_LogFileGetMaxFileSize(id, &size), 0);
    EXPECT_EQ(size, 99U) << "a free slot answers 0 and reports nothing";
}

TEST(LogFile, CompressHookNamesRotatedFilesWithItsSuffix)
{
    TempDir dir;
    std::string path = dir.file("q.log");
    Handle h(path);
    ASSERT_GE(h.id(), 0);
    auto hook = [](const char *src, const char *dst) -> QN_ERR_T {
        FILE *out = fopen(dst, "w");
        if (out == nullptr)
            return -5;
        fprintf(out, "compressed %s\n", strrchr(src, '/') + 1);
        fclose(out);
        return 0;
    };
    // The suffix comes without its dot: gz turns .0 into .0.gz. The hook gets the live file itself
    // as source, hence q.log in the text it writes.
    ASSERT_EQ(QN_LogFileSetFileCompress(h.id(), hook, "gz", 2), 0);
    QN_LogFileSetMaxFileSize(h.id(), 1);
    QN_LogFileSetFileRotate(h.id(), TRUE);
    QN_Log2File(h.id(), "x\n");
    EXPECT_EQ(ReadFile(path + ".0.gz"), "compressed q.log\n");
    EXPECT_EQ(QN_LogFileReOpen(h.id()), 0);
    QN_Log2File(h.id(), "after reopen\n");
}

TEST(LogFile, ProcessLogBeforeInitGoesToStandardOutput)
{
    TempDir dir;
    std::string out = dir.file("stdout");
    // Buffered text goes out before each switch of the descriptor: here so that earlier output
    // stays out of the file, and later so that the captured line does not end up on the real
    // standard output.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    QN_FileLog("before init %s\n", "x");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text = ReadFile(out);
    EXPECT_TRUE(qntest::Matches(text, ("\\[[0-9/_:.]{23}\\]before init x\n"))) << text;
}

TEST(LogFile, ProcessLogKeepsDefaultsForZeroSettings)
{
    TempDir dir;
    std::string path = dir.file("p.log");
    ASSERT_EQ(QN_FileLogInit(path.c_str(), path.size(), 0, 0), 0);
    // With zero taken as a limit, as QN_LogFileSetMaxFileSize takes it, a rotating log would have
    // moved this line to .0; it is looked for in the live file.
    QN_FileLog("line %d\n", 1);
    QN_FileLogRelease();
    QN_FileLogRelease(); // a second release does nothing
    EXPECT_NE(ReadFile(path).find("]line 1\n"), std::string::npos);

    std::string bad = dir.file("missing/p.log");
    EXPECT_EQ(QN_FileLogInit(bad.c_str(), bad.size(), 10, 2), -5);
}

// A second handle on the process log's file takes over: the first is closed, the count goes on
// from the file's size (so the rotation still comes at the limit), and once released the process
// log writes to the standard output stream, not into the next owner of the slot.
TEST(LogFile, ProcessLogTakenOverByAnotherHandleOfItsFile)
{
    TempDir dir;
    const std::string path = dir.file("p.log");
    ASSERT_EQ(QN_FileLogInit(path.c_str(), path.size(), 0, 0), 0);
    const int second = QN_LogFileInit(path.c_str(), path.size());
    ASSERT_GE(second, 0);
    ASSERT_EQ(QN_LogFileSetMaxFileSize(second, 300), 0);
    ASSERT_EQ(QN_LogFileSetFileRotate(second, TRUE), 0);
    QN_FileLog("%s\n", std::string(100, 'a').c_str()); // through the first handle, unseen by the second
    ASSERT_EQ(QN_FileLogUse(second), 0);
    // Stamp and newline included, the three lines are 126, 86 and 86 bytes, and a start text is
    // 39. With one or two start texts the file stands at 251 or 290 after the b line, below 300,
    // and the c line passes the limit. Counted without the first handle's 126 bytes it would reach
    // 250 at most and not rotate.
    QN_FileLog("%s\n", std::string(60, 'b').c_str());
    EXPECT_FALSE(FileExists(path + ".0")) << "below the limit";
    QN_FileLog("%s\n", std::string(60, 'c').c_str());
    EXPECT_TRUE(FileExists(path + ".0")) << "the bytes of the first handle count";
    EXPECT_EQ(QN_FileLogUse(QN_LOG_HANDLE_MAX), -22);
    EXPECT_EQ(QN_FileLogUse(63), -22) << "a free slot";

    QN_LogFileRelease(second);
    // Handles of another file, up to the one that takes the released slot again.
    const std::string other = dir.file("other.log");
    std::vector<int> taken;
    // Init may hand out other free slots first, so it is called until the released id comes back;
    // a full table ends the test through the assertion.
    for (int id = -1; id != second;) {
        id = QN_LogFileInit(other.c_str(), other.size());
        ASSERT_GE(id, 0);
        taken.push_back(id);
    }
    // The slot now belongs to other.log, so a process log still bound to that number would write
    // there.
    QN_FileLog("after the release\n");
    for (int id : taken)
        QN_LogFileRelease(id);
    EXPECT_EQ(ReadFile(other).find("after the release"), std::string::npos);
}

TEST(LogFile, HandleWithoutAPathWritesToStandardOutputAndLeavesItOpen)
{
    TempDir dir;
    std::string out = dir.file("stdout");
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    int id = QN_LogFileInit(nullptr, 0);
    ASSERT_GE(id, 0);
    QN_Log2File(id, "to stdout\n");
    QN_LogFileRelease(id);
    // Releasing the handle does not close the standard output stream.
    EXPECT_GE(printf("still open\n"), 0);
    // Sends out the printf text while the descriptor still points at the file, as the pattern
    // expects it last.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_TRUE(qntest::Matches(ReadFile(out), "\\[[0-9/_:.]{23}\\]log start\\.\\.\\.\n\n"
                                               "\\[[0-9/_:.]{23}\\]to stdout\nstill open\n"))
        << ReadFile(out);
}

// What another user of a writable log folder may leave at the live log's name: nothing of it is
// written, emptied or waited on.
TEST(LogFile, PlantedEntriesAtTheLogNameAreRefused)
{
    // Make puts an entry at Path and may tie it to Victim, whose content must survive; false means
    // that it could not be made. Opening a FIFO for writing normally waits for a reader, so a
    // plain open would hang the test. A hard link is a regular file, which a check for symbolic
    // links does not notice.
    struct Case {
        const char *Name;
        bool (*Make)(const std::string &Path, const std::string &Victim);
        bool NeedsRoot;
    };
    const Case cases[] = {
        {"FIFO without a reader",
         [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0666) == 0; }, false},
        {"another user's file",
         [](const std::string &p, const std::string &) {
             FILE *f = fopen(p.c_str(), "w");
             if (f == nullptr)
                 return false;
             fclose(f);
             return chown(p.c_str(), 1, 1) == 0;
         },
         true},
        {"second name of a file of root's",
         [](const std::string &p, const std::string &v) { return link(v.c_str(), p.c_str()) == 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Giving a file to another user takes root rights; without them this case is skipped and
        // the others still run.
        if (c.NeedsRoot && geteuid() != 0)
            continue;
        TempDir dir;
        std::string victim = dir.file("victim");
        {
            FILE *f = fopen(victim.c_str(), "w");
            fputs("precious\n", f);
            fclose(f);
        }
        std::string path = dir.file("q.log");
        // If nothing were planted, Init could create a normal log and the refusal below would not
        // be put to the test.
        ASSERT_TRUE(c.Make(path, victim));
        EXPECT_EQ(QN_LogFileInit(path.c_str(), path.size()), -5);
        EXPECT_EQ(ReadFile(victim), "precious\n");
    }
}

TEST(LogFile, LogsAreReadableByRootsGroupAtMost)
{
    TempDir dir;
    std::string fresh = dir.file("fresh.log");
    std::string older = dir.file("older.log");
    // A log left by an earlier version that others could read.
    int fd = open(older.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // The mode given to open is cut by the umask; this sets the read bit for others whatever the
    // umask is.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);
    for (const std::string &path : {fresh, older}) {
        Handle h(path);
        ASSERT_GE(h.id(), 0);
        QN_LogFileSetMaxFileSize(h.id(), 10);
        QN_LogFileSetFileNum(h.id(), 2);
        QN_LogFileSetFileRotate(h.id(), TRUE);
        QN_Log2File(h.id(), "a line that rotates the log\n");
        for (const std::string &name : {path, path + ".0"}) {
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
            // 0777 & ~0640 leaves 0137, which includes read for others: older.log started with
            // that bit and must have lost it, in the live file and in .0.
            EXPECT_EQ(st.st_mode & 0777 & ~0640, 0U) << name;
        }
    }
}
