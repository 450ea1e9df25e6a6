/*
 * Opens, reads and creates files and folders so that the checks apply to the very object that is
 * used. Reading goes through the checked open, which judges the descriptor's stat by type, size,
 * owner, mode and links, and then counts the bytes again as they arrive. The folder walk holds one
 * descriptor at a time and resolves each component relative to it, putting the parts of an
 * accepted link's target back in front of the queue. The descriptor it yields can serve as the
 * DirFd in which a file is created afresh.
 */
#include "tessel/linux-uspace/qn_trusted_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

namespace {

// Compares with the effective user id, so under root both halves mean the same and only root's
// files pass.
bool OwnedByUs(const struct stat &St)
{
    return St.st_uid == 0 || St.st_uid == geteuid();
}

// 0 when the open file may be read, else the refusal and its reason.
int Check(const struct stat &St, size_t MaxSize, QN_FILE_TRUST Trust, const char **Why)
{
    // The order sets which reason is reported: type first, then size, then owner, mode and links.
    // A folder is told apart from other types because it has an error value of its own.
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
    // A file of exactly MaxSize bytes passes. The sign is tested before the cast, which would turn
    // a negative size into a huge one.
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
    // The mask takes in the set-id and sticky bits, so 04600 is refused, and so is the stricter
    // 0400: the match is exact.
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
    // Gives Why a valid target when the caller passes null, so the later assignments need no test
    // of their own.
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
        // Kept at once, because later calls may overwrite errno.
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
    // Cleared before the open, so each failure from here on leaves the caller with an empty string
    // and not with old content.
    Out->clear();
    int fd = -1;
    struct stat st;
    int rc = QN_TrustedFileOpen(Path, MaxSize, Trust, &fd, &st, Why);
    if (rc != 0)
        return rc;
    // The size checked above may grow while we read: never take more than the cap.
    std::string text;
    // The open has already refused a negative size or one above MaxSize, so this reservation stays
    // within the cap.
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
        // Tested before appending, so text never exceeds the cap. With MaxSize 10000, reads of
        // 8192 and 1808 bytes fit exactly; one more byte ends in -EFBIG.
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
    // Out is touched only after the end of the file was reached without error, so it never holds
    // part of a file.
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
    // Opened without O_DIRECTORY, so that something other than a folder gets as far as the type
    // test and its own reason; O_NONBLOCK keeps a FIFO from blocking the open.
    int fd = open(Dir, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        *Why = err == ELOOP ? "is a symbolic link" : err == ENOENT ? "does not exist" : "cannot be opened";
        return -err;
    }
    struct stat st;
    // The errno value is taken before close, which could change it.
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

namespace {

constexpr int kMaxLinks = 40; // as the kernel's own walk

// Cuts a path into components, dropping empty ones and ".": "/a//./b/" gives "a", "b". A ".." is
// kept and left to the kernel to resolve during the walk.
void Split(const std::string &Path, std::deque<std::string> *Out, bool Front)
{
    // Collected apart and inserted as one block, so the order holds at the front as well: "c/d"
    // put before "x" gives "c", "d", "x".
    std::deque<std::string> parts;
    size_t i = 0;
    while (i < Path.size()) {
        size_t j = Path.find('/', i);
        if (j == std::string::npos)
            j = Path.size();
        if (j > i && Path.compare(i, j - i, ".") != 0)
            parts.push_back(Path.substr(i, j - i));
        i = j + 1;
    }
    if (Front)
        Out->insert(Out->begin(), parts.begin(), parts.end());
    else
        Out->insert(Out->end(), parts.begin(), parts.end());
}

// A link that only root can have put in the folder At, and root's own.
bool LinkTrusted(int At, const struct stat &Link)
{
    struct stat dir;
    // Whoever can write the folder could swap the link, so the folder must pass as well as the
    // link. It is examined through the walk's open descriptor, not by path.
    return Link.st_uid == 0 && fstat(At, &dir) == 0 && dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

int QN_TrustedDirOpen(const char *Dir, bool Create, int *Fd)
{
    if (Dir == nullptr || Dir[0] == '\0' || Fd == nullptr)
        return -EINVAL;
    *Fd = -1;
    int cur = open(Dir[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0)
        return -errno;
    std::deque<std::string> parts;
    Split(Dir, &parts, false);
    int links = 0, rc = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        // Taken after the pop, so it is true for the final component even with a trailing slash,
        // which Split drops.
        const bool last = parts.empty();
        int fd = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && Create) {
            // EEXIST means the name appeared since the open above; the second open then judges it
            // under the same flags.
            if (mkdirat(cur, name.c_str(), 0700) != 0 && errno != EEXIST) {
                rc = -errno;
                break;
            }
            fd = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            rc = -errno;
            struct stat st;
            // Opening a link with these flags may fail with either error, so the entry itself is
            // examined to tell a link from an ordinary non-folder.
            if ((rc == -ELOOP || rc == -ENOTDIR) && fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                // Set in advance as the result for the refusals below; it returns to 0 only once
                // the target is queued.
                rc = -ELOOP;
                // Up to 40 links are followed and the 41st is refused, which ends a loop of links.
                if (last || ++links > kMaxLinks || !LinkTrusted(cur, st))
                    break;
                char target[4096];
                // One byte is held back because readlinkat does not terminate the string.
                ssize_t n = readlinkat(cur, name.c_str(), target, sizeof(target) - 1);
                if (n <= 0)
                    break;
                target[n] = '\0';
                // An absolute target restarts at the root. A relative one goes on from cur, the
                // folder that holds the link. For "/var/run/x" with "run" linking to "/run", the
                // queue becomes "run", "x", walked from "/".
                if (target[0] == '/') {
                    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (root < 0) {
                        rc = -errno;
                        break;
                    }
                    close(cur);
                    cur = root;
                }
                Split(target, &parts, true);
                rc = 0;
                continue;
            }
            break;
        }
        // The parent is closed only once the child is open, so cur is always valid and is the one
        // descriptor to close on failure.
        close(cur);
        cur = fd;
    }
    if (rc != 0) {
        close(cur);
        return rc;
    }
    *Fd = cur;
    return 0;
}

int QN_TrustedFileCreateAt(int DirFd, const char *Name, int *Fd)
{
    if (Name == nullptr || Name[0] == '\0' || strchr(Name, '/') != nullptr || Fd == nullptr)
        return -EINVAL;
    // A missing name is fine. Without AT_REMOVEDIR a folder is not removed, and the error is
    // returned.
    if (unlinkat(DirFd, Name, 0) != 0 && errno != ENOENT)
        return -errno;
    // If the name is taken again after the unlink, O_EXCL makes this fail instead of opening what
    // is there.
    int fd = openat(DirFd, Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    *Fd = fd;
    return 0;
}
