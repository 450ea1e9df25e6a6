/*
 * Checks the socket and file wrappers against the real system: they return 0 or a negative errno
 * instead of -1 with errno set, and some add behaviour of their own, such as close-on-exec or
 * making missing parent folders. The folder tests change the working folder of the whole process,
 * so they must go back to "/" before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tessel/linux-uspace/qn_socket.h"
#include "tests/tessel/test_util.h"

using qntest::TempDir;

namespace {

bool IsDir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TEST(SocketWrappers, RecvFromClosedPeerReturnsZero)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    char buf[4];
    // 0 is the end of the stream, not an error.
    EXPECT_EQ(QN_Recv(sv[0], buf, sizeof(buf), 0), 0);
    close(sv[0]);
}

TEST(SocketWrappers, SendToClosedPeerGivesEpipeNotSignal)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // A plain send here would raise SIGPIPE, which by default ends the process, so getting as far
    // as the comparison is part of the check.
    EXPECT_EQ(QN_Send(sv[0], "x", 1, 0), -EPIPE);
    close(sv[0]);
}

TEST(SocketWrappers, SocketIsCloseOnExecAndSetCloseExecKeepsFlags)
{
    QN_SOCKET s = QN_INVALID_SOCKET;
    ASSERT_EQ(QN_Socket(AF_INET, SOCK_STREAM, 0, &s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    QN_SocketClose(s);

    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Clears the flag first, so that the check below can only pass if the wrapper sets it.
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
    EXPECT_EQ(QN_SocketSetCloseExec(fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_TRUE(QN_SocketIsErr(-1));
    EXPECT_FALSE(QN_SocketIsErr(0));
}

TEST(FileWrappers, OpenMissingFileStoresMinusOne)
{
    // A nonzero start shows that the failed open really overwrites the handle with -1.
    QN_FILE f = 7;
    EXPECT_EQ(QN_Open(&f, "/nonexistent/qn_missing", O_RDONLY, 0), -ENOENT);
    EXPECT_EQ(f, -1);
}

TEST(FileWrappers, FileLenLeavesStreamAtStart)
{
    TempDir dir;
    std::string p = dir.path() + "/f";
    FILE *fp = fopen(p.c_str(), "w+");
    ASSERT_NE(fp, nullptr);
    fputs("hello", fp);
    // The five bytes may still sit in the stream's buffer, and the length has to include them.
    long len = 0;
    EXPECT_EQ(QN_GetFileLen(fp, &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(ftell(fp), 0);
    // Closing flushes the stream, so the lookup by path that follows sees the full size.
    fclose(fp);
    long size = 0;
    EXPECT_EQ(QN_GetFileSize(p.c_str(), &size), 0);
    EXPECT_EQ(size, 5);
    size = 99;
    EXPECT_EQ(QN_GetFileSize((p + "x").c_str(), &size), -ENOENT);
    EXPECT_EQ(size, 99);
}

TEST(FileWrappers, MkdirCreatesParentsInOrder)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    // Only "a" exists, so "b" has to be made before "c".
    EXPECT_EQ(QN_Mkdir("a/b/c", 0755), 0);
    EXPECT_TRUE(IsDir("a/b/c"));
    EXPECT_EQ(QN_Mkdir("a/b/c", 0755), 0); // already there
    EXPECT_EQ(QN_Mkdir("missing", 0755), 0);
    EXPECT_EQ(QN_Mkdir((dir.path() + "/x/y").c_str(), 0755), 0);
    EXPECT_TRUE(IsDir(dir.path() + "/x/y"));
    // Leaves the temporary folder before it is removed, so later tests do not run in a folder that
    // is gone.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(FileWrappers, MkdirRefusesPathWithoutUsableSlash)
{
    // A single name whose parent is missing cannot be created, and there is no parent to make.
    EXPECT_EQ(QN_Mkdir("", 0755), -22);
    EXPECT_EQ(QN_Mkdir(nullptr, 0755), -22);
}

TEST(FileWrappers, MkdirOfSingleNameInMissingFolderIsRefused)
{
    // The working folder itself is gone, so the name has a missing parent and no "/" to walk.
    std::string gone;
    {
        TempDir dir;
        gone = dir.path();
        // The end of this block destroys the TempDir and removes the folder while the process
        // still stands in it.
        ASSERT_EQ(chdir(gone.c_str()), 0);
    }
    EXPECT_EQ(QN_Mkdir("name", 0755), -22);
    ASSERT_EQ(chdir("/"), 0);
}
