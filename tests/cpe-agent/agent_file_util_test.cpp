// File, command and process helpers: modes of the files they create, links refused in place of
// a file, exact reads, copies that report a failed read, commands without a shell, and the
// pid-file lock across processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/core/agent_process.h"
#include "tessel/linux-uspace/qn_fork.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WriteFile;

// Permission bits with set-id and sticky bits, without the file type. A failed stat gives 0, which
// no caller here expects, so a missing file fails the comparison.
mode_t ModeOf(const std::string &Path)
{
    struct stat st;
    return stat(Path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileUtil, WritesCreateWithTheirModeKeepExistingModesAndRefuseLinks)
{
    TempDir d;
    // A fixed mask keeps the expected modes independent of the environment that starts the tests.
    // The old mask is put back at the end.
    const mode_t oldMask = umask(022);
    // The three writers share one signature and differ here in the mode they create with.
    struct Case {
        int (*Write)(const char *, const char *, size_t);
        mode_t Mode;
    } cases[] = {{QN_WriteWithFilePath, 0644}, {QN_WriteSyncWithFilePath, 0644}, {QN_WriteBinaryWithFilePath, 0600}};
    int i = 0;
    for (const Case &c : cases) {
        // The counter gives each writer a name that does not exist yet, so the first write tests
        // creation and the later ones rewriting.
        std::string f = d.file("new" + std::to_string(i++));
        ASSERT_EQ(c.Write(f.c_str(), "abc", 3), 0);
        EXPECT_EQ(ReadFile(f), "abc");
        EXPECT_EQ(ModeOf(f), c.Mode);
        // Rewritten in place: shorter content, same mode.
        chmod(f.c_str(), 0640);
        // 0640 is neither of the creation modes, so a writer that replaced the file or set its
        // mode again would be noticed.
        ASSERT_EQ(c.Write(f.c_str(), "x", 1), 0);
        EXPECT_EQ(ReadFile(f), "x");
        EXPECT_EQ(ModeOf(f), 0640U);
        // A null buffer is accepted with length 0 and empties the file.
        ASSERT_EQ(c.Write(f.c_str(), nullptr, 0), 0);
        EXPECT_EQ(ReadFile(f), "");
    }
    // A link planted where a file is written is refused and its target left alone.
    std::string target = d.file("target");
    WriteFile(target, "keep");
    std::string link = d.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(QN_WriteWithFilePath(link.c_str(), "x", 1), -ELOOP);
    // The link is the destination here; following it would copy the target onto itself.
    EXPECT_EQ(QN_FileCopy(target.c_str(), link.c_str()), -ELOOP);
    EXPECT_EQ(QN_AddLineToFile(link.c_str(), "x"), -ELOOP);
    EXPECT_EQ(ReadFile(target), "keep");
    // umask returns the mask it replaces, so one call both restores the old mask and shows that
    // 022 was still in force.
    EXPECT_EQ(umask(oldMask), 022) << "the helpers never change the process umask";
}

TEST(FileUtil, ReadsAndCopies)
{
    TempDir d;
    std::string four = d.file("four");
    WriteFile(four, "1234");
    char buf[32] = {};
    // Four bytes cannot satisfy a read of ten: a short file is an error, not a partial result. The
    // longer file below yields exactly its first ten bytes.
    EXPECT_EQ(QN_ReadBinaryWithFilePath(four.c_str(), buf, 10), -EIO);
    std::string twenty = d.file("twenty");
    WriteFile(twenty, "abcdefghijklmnopqrst");
    ASSERT_EQ(QN_ReadBinaryWithFilePath(twenty.c_str(), buf, 10), 0);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    // The length goes in as the buffer's capacity, 32, and comes back as the number of bytes read,
    // 4.
    size_t len = sizeof(buf);
    ASSERT_EQ(QN_ReadWithFilePath(four.c_str(), buf, &len), 0);
    EXPECT_EQ(len, 4U);

    // Null means the file could not be read, while an empty file gives an allocated empty string
    // that must be released like any other. QN_IsFileEmpty makes no such difference and counts a
    // missing file as empty.
    char *text = QN_GetFileContent(d.file("missing").c_str());
    EXPECT_EQ(text, nullptr);
    std::string empty = d.file("empty");
    WriteFile(empty, "");
    text = QN_GetFileContent(empty.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    QN_ReleaseFileContent(text);
    EXPECT_TRUE(QN_IsFileEmpty(empty.c_str()));
    EXPECT_TRUE(QN_IsFileEmpty(d.file("missing").c_str()));
    EXPECT_FALSE(QN_IsFileEmpty(four.c_str()));

    std::string big(10000, 'q');
    WriteFile(d.file("big"), big);
    ASSERT_EQ(QN_FileCopy(d.file("big").c_str(), d.file("copy").c_str()), 0);
    EXPECT_EQ(ReadFile(d.file("copy")), big);
    // The destination still holds 10000 bytes, so a copy that did not cut it first would leave old
    // text after "1234".
    ASSERT_EQ(QN_FileCopyWithoutSync(four.c_str(), d.file("copy").c_str()), 0);
    EXPECT_EQ(ReadFile(d.file("copy")), "1234");
    // A source that cannot be read is an error, not an empty copy.
    EXPECT_EQ(QN_FileCopy(d.path().c_str(), d.file("copy2").c_str()), -EISDIR);

    // The backup is restored over the file and opened.
    WriteFile(d.file("conf"), "broken");
    WriteFile(d.file("conf.bak"), "good\n");
    // The caller passes the name of the damaged file, not of the backup, and owns the returned
    // stream.
    FILE *fp = QN_FindBakFile(d.file("conf").c_str());
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(ReadFile(d.file("conf")), "good\n");
}

// What another user may leave in the work folder where the agent reads, copies or rewrites a
// file: nothing is waited on, read past its cap, or written through a second name.
TEST(FileUtil, EntriesPlantedInTheFolderAreRefused)
{
    TempDir d;
    std::string victim = d.file("victim");
    WriteFile(victim, "precious\n");
    std::string fifo = d.file("fifo");
    // A plain blocking open of a fifo for reading waits for a writer, and none ever comes here, so
    // a helper that did so would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::string slink = d.file("link");
    ASSERT_EQ(symlink(victim.c_str(), slink.c_str()), 0);
    std::string big = d.file("big");
    WriteFile(big, "");
    // Extending the file by truncate leaves a hole: it reports 50 GiB but takes almost no disk
    // space.
    ASSERT_EQ(truncate(big.c_str(), 50LL << 30), 0);
    // The pointers borrow from the strings above, which must outlive the table.
    const struct {
        const char *Src;
        int Want;
    } sources[] = {{fifo.c_str(), -EINVAL}, {slink.c_str(), -ELOOP}, {big.c_str(), -EFBIG}};
    for (const auto &c : sources) {
        SCOPED_TRACE(c.Src);
        std::string dst = d.file("copy");
        EXPECT_EQ(QN_FileCopy(c.Src, dst.c_str()), c.Want);
        // The source has to be refused before the destination is created. This also lets every
        // round use the same destination name.
        EXPECT_FALSE(qntest::FileExists(dst));
        EXPECT_EQ(QN_GetFileContent(c.Src), nullptr);
        int32_t pid = 0;
        EXPECT_NE(QN_GetPidByPidFile(c.Src, &pid), 0);
        char md5[128];
        if (c.Want != -EFBIG) {
            EXPECT_EQ(QN_GetMd5(c.Src, md5), c.Want);
        }
    }
    // A second name of a file of root's where a file is rewritten or a copy is made.
    std::string hard = d.file("zovorivu.conf.bak");
    // A hard link is a regular file to open and lstat, so refusing symbolic links does not catch
    // it; what gives it away is a link count above one.
    ASSERT_EQ(link(victim.c_str(), hard.c_str()), 0);
    EXPECT_EQ(QN_WriteWithFilePath(hard.c_str(), "x", 1), -EPERM);
    EXPECT_EQ(ReadFile(victim), "precious\n");
    std::string conf = d.file("zovorivu.conf");
    WriteFile(conf, "cpeid=1\n");
    // The unchanged victim below shows that the refusal comes before the destination is truncated,
    // not just before the data is written.
    EXPECT_EQ(QN_FileCopy(conf.c_str(), hard.c_str()), -EPERM);
    EXPECT_EQ(ReadFile(victim), "precious\n");
}

TEST(FileUtil, LinesAndDirectories)
{
    TempDir d;
    std::string f = d.file("lines");
    // No newline is added, so two calls give "abcabc"; a caller that wants separate lines must
    // pass the line end itself.
    ASSERT_EQ(QN_AddLineToFile(f.c_str(), "abc"), 0);
    ASSERT_EQ(QN_AddLineToFile(f.c_str(), "abc"), 0);
    EXPECT_EQ(ReadFile(f), "abcabc");
    WriteFile(f, "keep 1\ndrop me\nkeep 2\n");
    chmod(f.c_str(), 0604);
    // The line is found by part of its text: "drop" removes "drop me" together with its newline.
    ASSERT_EQ(QN_DelLineFromFile(f.c_str(), "drop"), 0);
    EXPECT_EQ(ReadFile(f), "keep 1\nkeep 2\n");
    EXPECT_EQ(ModeOf(f), 0604U) << "the rewritten file keeps its mode";
    // A link planted as the temporary does not redirect the rewrite.
    std::string victim = d.file("victim");
    WriteFile(victim, "victim");
    ASSERT_EQ(symlink(victim.c_str(), (f + ".tmp").c_str()), 0);
    ASSERT_EQ(QN_DelLineFromFile(f.c_str(), "keep 1"), 0);
    EXPECT_EQ(ReadFile(f), "keep 2\n");
    EXPECT_EQ(ReadFile(victim), "victim");
    // With ".tmp" added the name would reach 1024 characters; it is refused rather than cut, since
    // a cut name could denote another file.
    EXPECT_EQ(QN_DelLineFromFile(std::string(1020, 'a').c_str(), "x"), -E2BIG);

    std::string deep = d.file("a/b/c");
    // All three levels are missing and get created. Repeating the call on an existing directory
    // succeeds, but a regular file in the middle of the path is an error.
    ASSERT_EQ(QN_MkdirRecursive(deep.c_str()), 0);
    EXPECT_EQ(ModeOf(deep), 0700U);
    EXPECT_EQ(QN_MkdirRecursive(deep.c_str()), 0);
    EXPECT_EQ(QN_MkdirRecursive((f + "/x/y").c_str()), -ENOTDIR);

    // A tree holding a link: everything else goes, the link's folder stays (-39).
    WriteFile(d.file("a/b/c/file"), "x");
    ASSERT_EQ(symlink("/etc/hostname", d.file("a/b/link").c_str()), 0);
    // The removal goes on past the link: c and its file are deleted, while b still holds the link
    // and so neither b nor a can be removed.
    EXPECT_EQ(QN_RemoveDirRecursion(d.file("a").c_str()), -ENOTEMPTY);
    EXPECT_FALSE(qntest::FileExists(d.file("a/b/c")));
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report on the target.
    EXPECT_EQ(lstat(d.file("a/b/link").c_str(), &st), 0) << "the link itself is left";
    unlink(d.file("a/b/link").c_str());
    EXPECT_EQ(QN_RemoveDirRecursion(d.file("a").c_str()), 0);
}

TEST(FileUtil, CommandsRunWithoutAShell)
{
    TempDir d;
    // The output comes back as an allocated string. A command that succeeds silently gives "", and
    // one that exits with a failure gives null, so the two can be told apart.
    char *out = QN_ExecSysCmdAndGetEchoMsg("printf hello");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "hello");
    QN_RelaseCmdEchoMsg(out);
    out = QN_ExecSysCmdAndGetEchoMsg("true");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    QN_RelaseCmdEchoMsg(out);
    EXPECT_EQ(QN_ExecSysCmdAndGetEchoMsg("sh -c false"), nullptr);
    // Shell syntax is refused, never run.
    std::string marker = d.file("ran");
    // The marker file would exist if either command had reached a shell, which makes it a check on
    // side effects and not just on the null result.
    EXPECT_EQ(QN_ExecSysCmdAndGetEchoMsg(("echo hi; touch " + marker).c_str()), nullptr);
    EXPECT_EQ(QN_ExecSysCmdAndGetEchoMsg(("echo $(touch " + marker + ")").c_str()), nullptr);
    EXPECT_FALSE(qntest::FileExists(marker));

    WriteFile(d.file("md5"), "The quick brown fox jumps over the lazy dog");
    char md5[128] = {};
    ASSERT_EQ(QN_GetMd5(d.file("md5").c_str(), md5), 0);
    // This is the well-known digest of the sentence without a line end; a newline added by
    // WriteFile would change it.
    EXPECT_STREQ(md5, "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(QN_GetMd5(d.file("none").c_str(), md5), -ENOENT);
}

TEST(FileUtil, PidFilesAndProcesses)
{
    TempDir d;
    std::string pid = d.file("pid");
    int32_t p = -1;
    WriteFile(pid, "0");
    // Zero parses as a number but names no process, so it is refused like plain text. The output
    // is still written: p goes from -1 to 0.
    EXPECT_EQ(QN_GetPidByPidFile(pid.c_str(), &p), -EINVAL);
    EXPECT_EQ(p, 0);
    WriteFile(pid, "word");
    EXPECT_EQ(QN_GetPidByPidFile(pid.c_str(), &p), -EINVAL);
    // Blanks before the number and a newline after it are accepted.
    WriteFile(pid, " " + std::to_string(getpid()) + "\n");
    ASSERT_EQ(QN_GetPidByPidFile(pid.c_str(), &p), 0);
    EXPECT_EQ(p, getpid());
    // The number before the words is their count. They match because of the test program's own
    // name, so renaming that program breaks these checks.
    EXPECT_TRUE(QN_IsRunningProcessByPidFile(0, pid.c_str(), 1, "test_cpe-agent"));
    EXPECT_FALSE(QN_IsRunningProcessByPid(getpid(), 1, "no-such-word"));
    EXPECT_FALSE(QN_IsRunningProcessByPid(0, 1, "x"));
    EXPECT_TRUE(QN_IsPIDCorrectInPIDFile(getpid(), "test_cpe", "agent"));
    EXPECT_EQ(QN_AgentProtectSock(5), 0);
    // Without a hook the call returns 0. Negating the socket shows that the argument reaches the
    // hook and that its result is passed back: 5 becomes -5.
    QN_SetAgentSockProtectFn([](int32_t Sock) -> QN_ERR_T { return -Sock; });
    EXPECT_EQ(QN_AgentProtectSock(5), -5);
    // The hook is shared by the whole process, so it is removed before other tests run.
    QN_SetAgentSockProtectFn(nullptr);
}

TEST(AgentProcess, PidFileHoldsThePidAndOneNulAndLocksOutASecondHolder)
{
    TempDir d;
    std::string path = d.file("agent.pid");
    // The old text is longer than any pid, so a write that did not shorten the file would leave a
    // visible tail.
    WriteFile(path, "a much longer text than a pid");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock lasts as long as this descriptor stays open, so fd may be closed only after the
    // child has tried.
    ASSERT_EQ(QN_IsAlreadyRunning(fd), 0);
    ASSERT_EQ(QN_SetPid(fd), 0);
    // The NUL is appended as a counted string because a literal would end at it and the comparison
    // would miss it.
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + std::string(1, '\0'));
    pid_t child = QN_ForkProcess();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file anew, as a second agent would. Its exit status carries the
        // answer: 1 for already locked, 9 when the open failed. _exit keeps it from running the
        // test framework's own shutdown.
        int cfd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        _exit(cfd >= 0 ? QN_IsAlreadyRunning(cfd) : 9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    close(fd);

    EXPECT_GT(QN_GetCPUNum(), 0);
    // The health check is a process-wide function pointer, so it is saved here and put back below.
    // With none set the data plane counts as unhealthy.
    QN_DP_HEALTH_FN saved = QN_AgentGetDpHealthOps();
    QN_AgentSetDpHealthOps(QN_AgentIsDpProcessRunning);
    EXPECT_TRUE(QN_AgentIsDpHealth());
    QN_AgentSetDpHealthOps(nullptr);
    EXPECT_FALSE(QN_AgentIsDpHealth());
    QN_AgentSetDpHealthOps(saved);
    QN_SetAgentOomScoreAdj(0);
}

} // namespace
