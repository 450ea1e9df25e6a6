#include "tessel/linux-uspace/qn_trusted_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool OwnedByUs(const struct stat &St)
{
    return St.st_uid == 0 || St.st_uid == geteuid();
}

// 0 when the open file may be read, else the refusal and its reason.
int Check(const struct stat &St, size_t MaxSize, QN_FILE_TRUST Trust, const char **Why)
{
    if (S_ISDIR(St.st_mode)) {
        *Why = "is a folder, not a regular file";
        return -EISDIR;
    }
    if (!S_ISREG(St.st_mode)) {
        *Why = S_ISFIFO(St.st_mode)  ? "is a FIFO, not a regular file"
               : S_ISCHR(St.st_mode) ? "is a device, not a regular file"
                                     : "is not a regular file";
        return -EINVAL;
    }
    if (St.st_size < 0 || static_cast<unsigned long long>(St.st_size) > MaxSize) {
        *Why = "is larger than its limit";
        return -EFBIG;
    }
    if (Trust == QN_FILE_TRUST_ANY)
        return 0;
    if (!OwnedByUs(St)) {
        *Why = "is not owned by root";
        return -EPERM;
    }
    if ((St.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *Why = "is writable by group or others";
        return -EPERM;
    }
    // Another name of the same file may lie where its owner did not mean it to be read from.
    if (St.st_nlink != 1) {
        *Why = "has more than one link";
        return -EPERM;
    }
    if (Trust == QN_FILE_TRUST_SECRET && (St.st_mode & 07777) != 0600) {
        *Why = "is not mode 0600";
        return -EPERM;
    }
    return 0;
}

} // namespace

int QN_TrustedFileOpen(const char *Path, size_t MaxSize, QN_FILE_TRUST Trust, int *Fd, struct stat *St,
                       const char **Why)
{
    const char *unused = nullptr;
    if (Why == nullptr)
        Why = &unused;
    *Fd = -1;
    if (Path == nullptr || Path[0] == '\0') {
        *Why = "has no name";
        return -EINVAL;
    }
    int fd = open(Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        *Why = err == ELOOP ? "is a symbolic link" : err == ENOENT ? "does not exist" : "cannot be opened";
        return -err;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        *Why = "cannot be examined";
        return -err;
    }
    int rc = Check(st, MaxSize, Trust, Why);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    // A regular file is read in blocking mode, as any other.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    *Fd = fd;
    if (St != nullptr)
        *St = st;
    return 0;
}

int QN_TrustedFileRead(const char *Path, size_t MaxSize, QN_FILE_TRUST Trust, std::string *Out, const char **Why)
{
    const char *unused = nullptr;
    if (Why == nullptr)
        Why = &unused;
    if (Out == nullptr) {
        *Why = "has nowhere to go";
        return -EINVAL;
    }
    Out->clear();
    int fd = -1;
    struct stat st;
    int rc = QN_TrustedFileOpen(Path, MaxSize, Trust, &fd, &st, Why);
    if (rc != 0)
        return rc;
    // The size checked above may grow while we read: never take more than the cap.
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = -errno;
            *Why = "cannot be read";
            break;
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<size_t>(n) > MaxSize) {
            rc = -EFBIG;
            *Why = "is larger than its limit";
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (rc != 0) {
        // A secret read in part is wiped before the memory goes back.
        if (!text.empty())
            memset(&text[0], 0, text.size());
        return rc;
    }
    Out->swap(text);
    return 0;
}

int QN_TrustedDirCheck(const char *Dir, const char **Why)
{
    const char *unused = nullptr;
    if (Why == nullptr)
        Why = &unused;
    if (Dir == nullptr || Dir[0] == '\0') {
        *Why = "has no name";
        return -EINVAL;
    }
    int fd = open(Dir, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        *Why = err == ELOOP ? "is a symbolic link" : err == ENOENT ? "does not exist" : "cannot be opened";
        return -err;
    }
    struct stat st;
    int rc = fstat(fd, &st) == 0 ? 0 : -errno;
    close(fd);
    if (rc != 0) {
        *Why = "cannot be examined";
        return rc;
    }
    if (!S_ISDIR(st.st_mode)) {
        *Why = "is not a folder";
        return -ENOTDIR;
    }
    if (!OwnedByUs(st)) {
        *Why = "is not owned by root";
        return -EPERM;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *Why = "is writable by group or others";
        return -EPERM;
    }
    return 0;
}
