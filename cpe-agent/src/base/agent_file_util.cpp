#include "cpe-agent/src/base/agent_file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
// An existing file is examined before it is emptied: a second link to it may name a file of
// root's elsewhere (the folder may be another user's).
constexpr int kReplaceFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr uint32_t kCmdTimeoutMs = 30000;

std::atomic<QN_AGENT_NETWORK_PROTECT_FN> s_SockProtectFn{nullptr};

// Closes a descriptor when it goes out of scope.
struct FdGuard {
    int Fd;
    explicit FdGuard(int F) : Fd(F) {}
    ~FdGuard()
    {
        if (Fd >= 0)
            close(Fd);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
};

struct FileGuard {
    FILE *Fp;
    explicit FileGuard(FILE *F) : Fp(F) {}
    ~FileGuard()
    {
        if (Fp != nullptr)
            fclose(Fp);
    }
    FileGuard(const FileGuard &) = delete;
    FileGuard &operator=(const FileGuard &) = delete;
};

// Writes all bytes, retrying after a signal: 0 or the negative errno.
int WriteAll(int Fd, const char *Data, size_t Len, bool SyncEach)
{
    size_t done = 0;
    while (done < Len) {
        ssize_t n = write(Fd, Data + done, Len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
        if (SyncEach && fsync(Fd) != 0)
            return -errno;
    }
    return 0;
}

int WriteFile(const char *FilePath, const char *FileContent, size_t FileLen, int ExtraFlags, mode_t Mode)
{
    if (FilePath == nullptr || (FileContent == nullptr && FileLen != 0))
        return -EINVAL;
    int fd = open(FilePath, kReplaceFlags | ExtraFlags, Mode);
    if (fd < 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s for write ret = %d\n", FilePath, ret);
        return ret;
    }
    FdGuard g(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s refused for write: not a regular file of one link\n", FilePath);
        return -EPERM;
    }
    if (ftruncate(fd, 0) != 0 && st.st_size != 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't empty %s ret = %d\n", FilePath, ret);
        return ret;
    }
    int ret = WriteAll(fd, FileContent, FileLen, false);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write %zu bytes to %s error:%s\n", FileLen, FilePath, strerror(-ret));
        return ret;
    }
    g.Fd = -1;
    if (close(fd) != 0) {
        ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write %zu bytes to %s error:%s\n", FileLen, FilePath, strerror(-ret));
        return ret;
    }
    return 0;
}

// The descriptor of a regular file (never through a link, never waiting on a FIFO), or the
// negative errno after the refusal's line.
int OpenForRead(const char *FilePath, size_t MaxSize)
{
    int fd = -1;
    const char *why = nullptr;
    int ret = QN_TrustedFileOpen(FilePath, MaxSize, QN_FILE_TRUST_ANY, &fd, nullptr, &why);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s for read ret = %d: %s\n", FilePath, ret, why);
        return ret;
    }
    return fd;
}

// A copy of Text from the agent memory module, or nullptr.
char *AgentText(const std::string &Text)
{
    auto *out = static_cast<char *>(QN_AgentMemZeroAlloc(Text.size() + 1));
    if (out == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for file content failed\n");
        return nullptr;
    }
    if (!Text.empty())
        memcpy(out, Text.data(), Text.size());
    return out;
}

int CopyFile(const char *Src, const char *Dst, bool Sync)
{
    if (Src == nullptr || Dst == nullptr)
        return -EINVAL;
    // The source may be another user's name for a file of root's: only a regular file of its
    // own, within the configuration cap, is copied.
    int in = -1;
    const char *why = nullptr;
    int rc = QN_TrustedFileOpen(Src, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &in, nullptr, &why);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot open source file %s: ret = %d %s\n", Src, rc, why);
        return rc;
    }
    FdGuard gi(in);
    int out = open(Dst, kReplaceFlags, kFileMode);
    if (out < 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot open dst file %s: ret = %d %s\n", Dst, ret, strerror(-ret));
        return ret;
    }
    FdGuard go(out);
    struct stat st;
    if (fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot open dst file %s: not a regular file of one link\n", Dst);
        return -EPERM;
    }
    if (ftruncate(out, 0) != 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot empty dst file %s: %s\n", Dst, strerror(-ret));
        return ret;
    }
    char buf[2048];
    size_t copied = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int ret = -errno;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error reading source file %s: %s\n", Src, strerror(-ret));
            return ret;
        }
        if (n == 0)
            break;
        copied += static_cast<size_t>(n);
        if (copied > QN_CONF_FILE_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Source file %s grew beyond its limit\n", Src);
            return -EFBIG;
        }
        int ret = WriteAll(out, buf, static_cast<size_t>(n), Sync);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error writing to target file %s: %s\n", Dst, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

// Up to Max bytes of a /proc file with NUL bytes turned into blanks; false when it cannot be
// read or is empty.
bool ReadCmdline(int32_t Pid, size_t Max, std::string *Out, size_t *Raw)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", Pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    FdGuard g(fd);
    std::vector<char> buf(Max);
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0)
        return false;
    *Raw = static_cast<size_t>(n);
    Out->assign(buf.data(), static_cast<size_t>(n));
    for (char &c : *Out)
        if (c == '\0')
            c = ' ';
    return true;
}

} // namespace

int QN_WriteWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen)
{
    return WriteFile(FilePath, FileContent, FileLen, 0, kFileMode);
}

int QN_WriteBinaryWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen)
{
    return WriteFile(FilePath, FileContent, FileLen, 0, kSecretFileMode);
}

int QN_WriteSyncWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen)
{
    return WriteFile(FilePath, FileContent, FileLen, O_SYNC, kFileMode);
}

int QN_ReadBinaryWithFilePath(const char *FilePath, char *Content, size_t ContentLen)
{
    if (FilePath == nullptr || Content == nullptr)
        return -EINVAL;
    int fd = OpenForRead(FilePath, SIZE_MAX);
    if (fd < 0)
        return fd;
    FdGuard g(fd);
    size_t done = 0;
    while (done < ContentLen) {
        ssize_t n = read(fd, Content + done, ContentLen - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int QN_ReadWithFilePath(const char *FilePath, char *Content, size_t *ContentLen)
{
    if (FilePath == nullptr || Content == nullptr || ContentLen == nullptr)
        return -EINVAL;
    int fd = OpenForRead(FilePath, SIZE_MAX);
    if (fd < 0)
        return fd;
    FdGuard g(fd);
    ssize_t n;
    do {
        n = read(fd, Content, *ContentLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -errno;
    *ContentLen = static_cast<size_t>(n);
    return 0;
}

int QN_CreateFilePath(const char *FilePath)
{
    if (FilePath == nullptr)
        return -EINVAL;
    int fd = open(FilePath, kCreateFlags, kFileMode);
    if (fd < 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Open %s failed\n", FilePath);
        return ret;
    }
    close(fd);
    return 0;
}

char *QN_GetFileContent(const char *FilePath)
{
    if (FilePath == nullptr || access(FilePath, F_OK) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s is not exist\n", FilePath != nullptr ? FilePath : "");
        return nullptr;
    }
    std::string raw;
    const char *why = nullptr;
    if (QN_TrustedFileRead(FilePath, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &raw, &why) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can not open %s file:%s\n", FilePath, why);
        return nullptr;
    }
    // A NUL inside a line ends that line's piece, as the text form reads it.
    std::string text;
    for (size_t pos = 0; pos < raw.size();) {
        size_t nl = raw.find('\n', pos);
        size_t end = nl == std::string::npos ? raw.size() : nl + 1;
        size_t nul = raw.find('\0', pos);
        text.append(raw, pos, (nul != std::string::npos && nul < end ? nul : end) - pos);
        pos = end;
    }
    return AgentText(text);
}

void QN_ReleaseFileContent(char *Content)
{
    if (Content != nullptr)
        QN_AgentMemFree(Content);
}

BOOL QN_IsFileEmpty(const char *FileName)
{
    struct stat st;
    if (FileName == nullptr || stat(FileName, &st) != 0) {
        const char *why = FileName != nullptr ? strerror(errno) : "no file name";
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Cannot get file %s stat : %s.\n", FileName != nullptr ? FileName : "", why);
        return TRUE;
    }
    return st.st_size < 1 ? TRUE : FALSE;
}

FILE *QN_FindBakFile(const char *Conf)
{
    if (Conf == nullptr)
        return nullptr;
    char bak[512];
    if (QN_SNPrintf(bak, sizeof(bak), "%s.bak", Conf) >= sizeof(bak)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "backup conf is trunced.\n");
        return nullptr;
    }
    if (access(bak, R_OK | W_OK) != 0 || QN_IsFileEmpty(bak)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "backup conf(%s) is not exist.\n", bak);
        return nullptr;
    }
    int ret = QN_FileCopy(bak, Conf);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rename failed:%s.\n", strerror(-ret));
        return nullptr;
    }
    int fd = OpenForRead(Conf, QN_CONF_FILE_MAX);
    FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr && fd >= 0)
        close(fd);
    return fp;
}

int QN_WriteWithFd(int FD, const char *FileContent, size_t FileLen)
{
    if (FileContent == nullptr && FileLen != 0)
        return -1;
    int ret = WriteAll(FD, FileContent, FileLen, false);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write %zu bytes to fd %d error:%s\n", FileLen, FD, strerror(-ret));
        return -1;
    }
    return 0;
}

int QN_WriteSyncWithFd(int FD, const char *FileContent, size_t FileLen)
{
    if (QN_WriteWithFd(FD, FileContent, FileLen) != 0)
        return -1;
    if (fsync(FD) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "sync file fd %d failed:%s\n", FD, strerror(errno));
        return -1;
    }
    return 0;
}

void QN_SyncWithFp(FILE *Fp)
{
    if (Fp == nullptr)
        return;
    int fd = fileno(Fp);
    if (fd > 0)
        fsync(fd);
}

void QN_SyncWithFile(const char *FilePath)
{
    if (FilePath == nullptr)
        return;
    int fd = open(FilePath, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

int QN_FileCopy(const char *SrcFileName, const char *DstFileName)
{
    return CopyFile(SrcFileName, DstFileName, true);
}

int QN_FileCopyWithoutSync(const char *SrcFileName, const char *DstFileName)
{
    return CopyFile(SrcFileName, DstFileName, false);
}

int QN_MkdirRecursive(const char *DirPath)
{
    if (DirPath == nullptr)
        return -EINVAL;
    if (mkdir(DirPath, 0700) == 0 || errno == EEXIST)
        return 0;
    if (errno != ENOENT)
        return -errno;
    const char *first = strchr(DirPath, '/');
    if (DirPath[0] == '\0' || first == nullptr || first[1] == '\0')
        return -ENOENT;
    std::string copy(DirPath);
    for (size_t i = 1; i < copy.size(); i++) {
        if (copy[i] != '/')
            continue;
        copy[i] = '\0';
        if (mkdir(copy.c_str(), 0700) != 0 && errno != EEXIST)
            return -errno;
        copy[i] = '/';
    }
    if (mkdir(copy.c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    return 0;
}

int QN_RemoveDirRecursion(const char *Path)
{
    if (Path == nullptr)
        return -EINVAL;
    struct stat st;
    if (lstat(Path, &st) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "stat %s failed(%d:%s)\n", Path, err, strerror(err));
        return -err;
    }
    if (S_ISREG(st.st_mode)) {
        if (unlink(Path) != 0) {
            int err = errno;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "remove regular file %s failed(%d:%s)\n", Path, err, strerror(err));
            return -err;
        }
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "File type is not what we need\n");
        return -EINVAL;
    }
    DIR *dir = opendir(Path);
    if (dir == nullptr) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Open dir %s failed(%d:%s)\n", Path, err, strerror(err));
        return -err;
    }
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char child[1024];
        if (QN_SNPrintf(child, sizeof(child), "%s/%s", Path, e->d_name) >= sizeof(child)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "filename %s is overflow\n", e->d_name);
            continue;
        }
        int ret = QN_RemoveDirRecursion(child);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Clear %s failed(%d:%s)\n", child, -ret, strerror(-ret));
    }
    closedir(dir);
    if (rmdir(Path) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rm dir %s failed(%d:%s)\n", Path, err, strerror(err));
        return -err;
    }
    return 0;
}

int QN_AddLineToFile(const char *File, const char *Line)
{
    if (File == nullptr || Line == nullptr)
        return -EINVAL;
    int fd = open(File, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s for append ret = %d\n", File, ret);
        return ret;
    }
    FdGuard g(fd);
    int ret = WriteAll(fd, Line, strlen(Line), false);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write %zu bytes to %s error:%s\n", strlen(Line), File, strerror(-ret));
    return ret;
}

int QN_DelLineFromFile(const char *File, const char *Substring)
{
    if (File == nullptr || Substring == nullptr)
        return -EINVAL;
    if (strlen(File) >= 1020) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Filename '%s' too long\n", File);
        return -E2BIG;
    }
    int inFd = OpenForRead(File, QN_CONF_FILE_MAX);
    FILE *in = inFd >= 0 ? fdopen(inFd, "r") : nullptr;
    if (in == nullptr) {
        int ret = inFd >= 0 ? -errno : inFd;
        if (inFd >= 0)
            close(inFd);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to open file '%s' for reading\n", File);
        return ret;
    }
    FileGuard gi(in);
    struct stat st;
    if (fstat(fileno(in), &st) != 0)
        return -errno;
    std::string tmp = std::string(File) + ".tmp";
    // A stale temporary (or anything planted under its name) goes first; the new one must be
    // ours.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to open file '%s' for writing\n", tmp.c_str());
        return ret;
    }
    FdGuard go(fd);
    char piece[1024];
    while (fgets(piece, sizeof(piece), in) != nullptr) {
        if (strstr(piece, Substring) != nullptr)
            continue;
        if (WriteAll(fd, piece, strlen(piece), false) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to write line to file '%s'\n", tmp.c_str());
            return -EACCES;
        }
    }
    if (ferror(in))
        return -EIO;
    // The file keeps its mode and, where we may, its owner.
    if (fchmod(fd, st.st_mode & 07777) != 0 || (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM))
        return -errno;
    rename(tmp.c_str(), File);
    return 0;
}

char *QN_ExecSysCmdAndGetEchoMsg(const char *Cmd)
{
    if (Cmd == nullptr)
        return nullptr;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd: %s\n", Cmd);
    std::vector<std::string> words;
    if (!QN_RunCmdSplitWords(Cmd, &words)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cmd %s exec failed(%d:%s)\n", Cmd, EINVAL, "shell syntax refused");
        return nullptr;
    }
    QN_RUN_CMD_OPTS opts = {};
    opts.TimeoutMs = kCmdTimeoutMs;
    opts.Quiet = TRUE;
    QN_RUN_CMD_RESULT r;
    int st = QN_RunCmdVec(words, &opts, &r);
    if (r.SpawnErr != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cmd %s exec failed(%d:%s)\n", Cmd, r.SpawnErr, strerror(r.SpawnErr));
        return nullptr;
    }
    if (st != 0)
        return nullptr;
    return AgentText(r.Output);
}

void QN_RelaseCmdEchoMsg(char *Msg)
{
    if (Msg != nullptr)
        QN_AgentMemFree(Msg);
}

int QN_GetMd5(const char *File, char *Md5)
{
    if (File == nullptr || Md5 == nullptr)
        return -EINVAL;
    int fd = -1;
    const char *why = nullptr;
    int rc = QN_TrustedFileOpen(File, SIZE_MAX, QN_FILE_TRUST_ANY, &fd, nullptr, &why);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "md5sum error, %s errno=%d (%s)\n", File, -rc, why);
        return rc;
    }
    FdGuard g(fd);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return -ENOMEM;
    int ret = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 ? 0 : -EIO;
    char buf[4096];
    while (ret == 0) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ret = -errno;
            break;
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) != 1)
            ret = -EIO;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ret == 0 && EVP_DigestFinal_ex(ctx, digest, &len) != 1)
        ret = -EIO;
    EVP_MD_CTX_free(ctx);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get md5 value failed\n");
        return ret;
    }
    for (unsigned int i = 0; i < len; i++)
        snprintf(Md5 + 2 * i, 3, "%02x", digest[i]);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "md5Value:%s\n", Md5);
    return 0;
}

int QN_GetPidByPidFile(const char *PidFile, int32_t *Pid)
{
    if (PidFile == nullptr || Pid == nullptr)
        return -EINVAL;
    *Pid = 0;
    std::string text;
    int rc = QN_TrustedFileRead(PidFile, 1023, QN_FILE_TRUST_ANY, &text, nullptr);
    if (rc == -EFBIG)
        return -EOVERFLOW;
    if (rc != 0)
        return rc;
    const char *buf = text.c_str();
    long v = strtol(buf, nullptr, 10);
    if (v <= 0 || v > INT32_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "pid string invalid, string:%s\n", buf);
        return -EINVAL;
    }
    *Pid = static_cast<int32_t>(v);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "pid is %d\n", *Pid);
    return 0;
}

BOOL QN_IsRunningProcessByPid(int32_t Pid, uint32_t StrLen, const char *MatchStr)
{
    if (Pid == 0 || StrLen == 0 || MatchStr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Param invalid\n");
        return FALSE;
    }
    std::string text;
    size_t raw = 0;
    if (!ReadCmdline(Pid, 1024, &text, &raw) || raw >= 1024 || raw < StrLen)
        return FALSE;
    if (text.find(MatchStr) == std::string::npos)
        return FALSE;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Runing process cmdline:%s\n", text.c_str());
    return TRUE;
}

BOOL QN_IsRunningProcessByPidFile(uint32_t VpnId, const char *PidFile, uint32_t StrLen, const char *MatchStr)
{
    (void)VpnId;
    int32_t pid = 0;
    int ret = QN_GetPidByPidFile(PidFile, &pid);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get pid failed, ret %d\n", ret);
        return FALSE;
    }
    return QN_IsRunningProcessByPid(pid, StrLen, MatchStr);
}

BOOL QN_IsPIDCorrectInPIDFile(int32_t Pid, const char *Ifname, const char *ProcessName)
{
    if (Ifname == nullptr || ProcessName == nullptr)
        return FALSE;
    std::string text;
    size_t raw = 0;
    if (!ReadCmdline(Pid, 512, &text, &raw))
        return FALSE;
    return text.find(Ifname) != std::string::npos && text.find(ProcessName) != std::string::npos ? TRUE : FALSE;
}

void QN_SetAgentSockProtectFn(QN_AGENT_NETWORK_PROTECT_FN Func)
{
    s_SockProtectFn.store(Func);
}

QN_ERR_T QN_AgentProtectSock(int32_t Sock)
{
    QN_AGENT_NETWORK_PROTECT_FN fn = s_SockProtectFn.load();
    return fn != nullptr ? fn(Sock) : 0;
}

BOOL QN_IsVCPE(void)
{
    return access("/etc/VirtualCPE", F_OK) == 0 ? TRUE : FALSE;
}
