#include "tessel/linux-uspace/qn_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

QN_LOG_HANDLE s_LogHandle[QN_LOG_HANDLE_MAX];
QN_MUTEX_T s_LogFileLock;
std::once_flag s_LogFileLockInitialized;
std::atomic<int> s_FileLogHandleId{-1};

// The table lock and every handle lock exist before the first use of any handle, so writers
// can always take a handle's lock to see whether the slot is in use.
void LogFileModuleInit()
{
    std::call_once(s_LogFileLockInitialized, [] {
        QN_MutexInit(&s_LogFileLock);
        for (auto &h : s_LogHandle)
            QN_MutexInit(&h.Lock);
    });
}

bool ValidId(int Id)
{
    return Id >= 0 && Id < QN_LOG_HANDLE_MAX;
}

void ResetHandle(QN_LOG_HANDLE *h, FILE *File)
{
    h->File = File;
    h->IsLogFile = FALSE;
    h->IsLogRotate = FALSE;
    h->CompressFunc = nullptr;
    h->CompressSuffix[0] = '\0';
    h->CurFileSize = 0;
    h->MaxFileSize = QN_LOG_DEFAULT_MAX_FILE_SIZE;
    h->FileTotalNum = QN_LOG_DEFAULT_FILE_NUM;
    h->Path[0] = '\0';
}

// Logs may hold what only root should read: group members may read them, others not.
constexpr mode_t kLogMode = 0640;

// Whether the open file is a log of ours: a regular file of this user with no other name, or a
// device of root's that a caller names to discard its log (/dev/null; no other user can make
// one).
bool OwnLog(int Fd)
{
    struct stat st;
    if (fstat(Fd, &st) != 0)
        return false;
    if (S_ISCHR(st.st_mode))
        return st.st_uid == 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return false;
    // A log made by an earlier version with a wider mode is narrowed.
    if ((st.st_mode & 07777 & ~kLogMode) != 0 && fchmod(Fd, st.st_mode & kLogMode) != 0)
        return false;
    return true;
}

// The log folder may be writable by another user: a link, a FIFO, another user's file or a
// second name of a file of root's planted at the log's name is never written, waited on or
// emptied. The descriptor or -5.
int OpenOwnLog(const char *Path)
{
    int fd = open(Path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, kLogMode);
    if (fd < 0)
        return -EIO;
    if (!OwnLog(fd)) {
        close(fd);
        return -EIO;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int _QN_LogFileOpen(QN_LOG_HANDLE *h, bool Truncate)
{
    int fd = OpenOwnLog(h->Path);
    if (fd < 0)
        return -EIO;
    if (Truncate && ftruncate(fd, 0) != 0) {
        close(fd);
        return -EIO;
    }
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr) {
        close(fd);
        return -EIO;
    }
    h->File = fp;
    h->IsLogFile = TRUE;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        h->CurFileSize = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    else
        h->CurFileSize = 0;
    return 0;
}

void CloseHandleFile(QN_LOG_HANDLE *h)
{
    // A handle without a path writes to the standard output stream, which is not ours to close.
    if (h->File != nullptr && h->File != stdout)
        fclose(h->File);
    h->File = nullptr;
    h->IsLogFile = FALSE;
}

// Copies Src into a fresh Dst. Dst is removed first and created exclusively, so a link planted
// at its name is never written through.
int _QN_LogFileCopy(const char *Src, const char *Dst)
{
    if (Src == nullptr || Dst == nullptr)
        return -EINVAL;
    int in = open(Src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0)
        return -EIO;
    if (!OwnLog(in)) {
        close(in);
        return -EIO;
    }
    unlink(Dst);
    int out = open(Dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLogMode);
    if (out < 0) {
        close(in);
        return -EIO;
    }
    constexpr size_t kBlock = 64 * 1024;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kBlock]);
    int ret = buf ? 0 : -ENOMEM;
    while (ret == 0) {
        ssize_t n = read(in, buf.get(), kBlock);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ret = -EIO;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ret = -EIO;
                break;
            }
            done += w;
        }
    }
    close(in);
    close(out);
    return ret;
}

// Name of rotated file n; false when it does not fit the buffer.
bool RotatedName(const QN_LOG_HANDLE *h, uint32_t n, char *Out)
{
    uint32_t len = h->CompressFunc != nullptr
                       ? QN_SNPrintf(Out, QN_LOG_PATH_MAX, "%s.%u.%s", h->Path, n, h->CompressSuffix)
                       : QN_SNPrintf(Out, QN_LOG_PATH_MAX, "%s.%u", h->Path, n);
    return len < QN_LOG_PATH_MAX;
}

// Handle lock held.
void _QN_LogFileRotate(QN_LOG_HANDLE *h)
{
    char newer[QN_LOG_PATH_MAX];
    char older[QN_LOG_PATH_MAX];
    // At least one rotated file is kept, whatever count was set.
    uint32_t n = h->FileTotalNum > 0 ? h->FileTotalNum - 1 : 0;
    if (!RotatedName(h, n, older))
        return;
    while (n > 0) {
        if (!RotatedName(h, n - 1, newer))
            return;
        unlink(older);
        rename(newer, older);
        memcpy(older, newer, sizeof(older));
        n--;
    }
    CloseHandleFile(h);
    unlink(older);
    if (h->CompressFunc != nullptr)
        h->CompressFunc(h->Path, older);
    else
        _QN_LogFileCopy(h->Path, older);
    // Reopening empties the live file; the path stays the same for readers that follow it.
    _QN_LogFileOpen(h, true);
}

void FormatStamp(char *Out, size_t Size)
{
    QN_SYSTIME_T t;
    if (QN_GetSystime(&t) != 0)
        memset(&t, 0, sizeof(t));
    snprintf(Out, Size, "[%04d/%02d/%02d_%02d:%02d:%02d.%03d]", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
             t.Milliseconds);
}

int WriteStream(FILE *fp, const char *Stamp, const char *Format, va_list Args)
{
    int a = fputs(Stamp, fp) >= 0 ? static_cast<int>(strlen(Stamp)) : 0;
    int b = vfprintf(fp, Format, Args);
    return a + (b > 0 ? b : 0);
}

int _QN_Log2File(int LogHandleId, const char *Format, va_list Args)
{
    // The time is read before any lock, so lines of different threads may show stamps slightly
    // out of order.
    char stamp[64];
    FormatStamp(stamp, sizeof(stamp));
    LogFileModuleInit();

    if (ValidId(LogHandleId)) {
        QN_LOG_HANDLE *h = &s_LogHandle[LogHandleId];
        QN_MutexGuard guard(&h->Lock);
        if (h->File != nullptr) {
            int n = WriteStream(h->File, stamp, Format, Args);
            if (h->IsLogFile) {
                uint64_t size = static_cast<uint64_t>(h->CurFileSize) + static_cast<uint64_t>(n);
                h->CurFileSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
                if (h->CurFileSize >= h->MaxFileSize && h->IsLogRotate) {
                    fflush(h->File);
                    _QN_LogFileRotate(h);
                } else {
                    fflush(h->File);
                }
            }
            return n;
        }
    }

    flockfile(stdout);
    int n = WriteStream(stdout, stamp, Format, Args);
    fflush(stdout);
    funlockfile(stdout);
    return n;
}

} // namespace

int QN_LogFileInit(const char *LogPath, uint32_t Size)
{
    LogFileModuleInit();
    // A path that does not fit is refused rather than cut: a cut path names another file.
    if (LogPath != nullptr && (Size >= QN_LOG_PATH_MAX || strnlen(LogPath, QN_LOG_PATH_MAX) >= QN_LOG_PATH_MAX))
        return -EINVAL;

    QN_MutexGuard tableGuard(&s_LogFileLock);
    QN_LOG_HANDLE *h = nullptr;
    int id = 0;
    for (; id < QN_LOG_HANDLE_MAX; id++) {
        QN_MutexGuard guard(&s_LogHandle[id].Lock);
        if (s_LogHandle[id].File == nullptr) {
            h = &s_LogHandle[id];
            break;
        }
    }
    if (h == nullptr)
        return -ENOENT;

    QN_MutexGuard guard(&h->Lock);
    ResetHandle(h, stdout);
    if (LogPath == nullptr) {
        // A handle that writes to the standard output stream.
        QN_Log2File(id, "log start...\n\n");
        return id;
    }
    QN_SafeStrCopy(h->Path, QN_LOG_PATH_MAX, LogPath);
    h->File = nullptr;
    int ret = _QN_LogFileOpen(h, false);
    if (ret != 0) {
        fprintf(stderr, "_QN_LogFileOpen(%s) faled(ret = %d).\n", h->Path, ret);
        ResetHandle(h, nullptr);
        return -EIO;
    }
    QN_Log2File(id, "log start...\n\n");
    return id;
}

void QN_LogFileRelease(int LogHandleId)
{
    if (!ValidId(LogHandleId))
        return;
    LogFileModuleInit();
    QN_MutexGuard tableGuard(&s_LogFileLock);
    QN_LOG_HANDLE *h = &s_LogHandle[LogHandleId];
    QN_MutexGuard guard(&h->Lock);
    if (h->File == nullptr)
        return;
    CloseHandleFile(h);
    ResetHandle(h, nullptr);
    // The process log that wrote here falls back to the standard output stream rather than to
    // whatever takes the slot next.
    int id = LogHandleId;
    s_FileLogHandleId.compare_exchange_strong(id, -1);
}

int QN_Log2FileWithVaList(int LogHandleId, const char *Format, va_list Args)
{
    return _QN_Log2File(LogHandleId, Format, Args);
}

int QN_Log2File(int LogHandleId, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    int n = _QN_Log2File(LogHandleId, Format, ap);
    va_end(ap);
    return n;
}

namespace {

// Runs Fn on an allocated handle under both locks; a free slot is left alone.
template <typename Fn>
int WithHandle(int LogHandleId, Fn &&Change)
{
    if (!ValidId(LogHandleId))
        return -EINVAL;
    LogFileModuleInit();
    QN_MutexGuard tableGuard(&s_LogFileLock);
    QN_LOG_HANDLE *h = &s_LogHandle[LogHandleId];
    QN_MutexGuard guard(&h->Lock);
    if (h->File != nullptr)
        return Change(h);
    return 0;
}

} // namespace

int QN_LogFileSetMaxFileSize(int LogHandleId, uint32_t MaxFileSize)
{
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        h->MaxFileSize = MaxFileSize;
        return 0;
    });
}

int QN_LogFileSetFileNum(int LogHandleId, uint32_t FileNum)
{
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        h->FileTotalNum = FileNum;
        return 0;
    });
}

int QN_LogFileSetFileRotate(int LogHandleId, BOOL IsRotate)
{
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        h->IsLogRotate = IsRotate ? TRUE : FALSE;
        return 0;
    });
}

int QN_LogFileGetMaxFileSize(int LogHandleId, uint32_t *MaxFileSize)
{
    if (MaxFileSize == nullptr)
        return -EINVAL;
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        *MaxFileSize = h->MaxFileSize;
        return 0;
    });
}

int QN_LogFileGetFileNum(int LogHandleId, uint32_t *FileNum)
{
    if (FileNum == nullptr)
        return -EINVAL;
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        *FileNum = h->FileTotalNum;
        return 0;
    });
}

int QN_LogFileGetFileRotate(int LogHandleId, BOOL *IsRotate)
{
    if (IsRotate == nullptr)
        return -EINVAL;
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        *IsRotate = h->IsLogRotate;
        return 0;
    });
}

int QN_LogFileSetFileCompress(int LogHandleId, QN_LogFileCompressFunc CompressFunc, const char *CompressSuffix,
                              uint32_t SuffixLen)
{
    if (SuffixLen > 15)
        return -EINVAL;
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        h->CompressFunc = CompressFunc;
        h->CompressSuffix[0] = '\0';
        if (CompressSuffix != nullptr) {
            uint32_t len = static_cast<uint32_t>(strnlen(CompressSuffix, SuffixLen));
            memcpy(h->CompressSuffix, CompressSuffix, len);
            h->CompressSuffix[len] = '\0';
        }
        return 0;
    });
}

int QN_LogFileReOpen(int LogHandleId)
{
    return WithHandle(LogHandleId, [&](QN_LOG_HANDLE *h) {
        if (!h->IsLogFile)
            return 0;
        CloseHandleFile(h);
        return _QN_LogFileOpen(h, false);
    });
}

int QN_FileLogInit(const char *LogPath, uint32_t Size, uint32_t MaxFileSize, uint32_t FileNum)
{
    int id = QN_LogFileInit(LogPath, Size);
    if (id < 0)
        return id;
    if (MaxFileSize != 0)
        QN_LogFileSetMaxFileSize(id, MaxFileSize);
    if (FileNum != 0)
        QN_LogFileSetFileNum(id, FileNum);
    QN_LogFileSetFileRotate(id, TRUE);
    s_FileLogHandleId.store(id);
    return 0;
}

int QN_FileLogUse(int LogHandleId)
{
    if (!ValidId(LogHandleId))
        return -EINVAL;
    LogFileModuleInit();
    int old;
    {
        QN_MutexGuard tableGuard(&s_LogFileLock);
        QN_MutexGuard guard(&s_LogHandle[LogHandleId].Lock);
        if (s_LogHandle[LogHandleId].File == nullptr || !s_LogHandle[LogHandleId].IsLogFile)
            return -EINVAL;
        old = s_FileLogHandleId.exchange(LogHandleId);
    }
    if (old >= 0 && old != LogHandleId)
        QN_LogFileRelease(old);
    // The handle let go may have written the same file: the count goes on from what the file
    // holds, so the rotation still comes at the limit.
    QN_LOG_HANDLE *h = &s_LogHandle[LogHandleId];
    QN_MutexGuard guard(&h->Lock);
    struct stat st;
    if (h->File != nullptr && h->IsLogFile && fstat(fileno(h->File), &st) == 0)
        h->CurFileSize = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    return 0;
}

void QN_FileLogRelease(void)
{
    int id = s_FileLogHandleId.exchange(-1);
    if (id >= 0)
        QN_LogFileRelease(id);
}

int QN_FileLogValist(const char *Format, va_list Args)
{
    int id = s_FileLogHandleId.load(std::memory_order_relaxed);
    return _QN_Log2File(id >= 0 ? id : QN_LOG_STDOUT_HANDLE_ID, Format, Args);
}

int QN_FileLog(const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    int n = QN_FileLogValist(Format, ap);
    va_end(ap);
    return n;
}
