// The one way root reads a file from a folder another user may write (the work folder is the
// desktop user's program folder).
//
// Safety model: the path's last component is never followed (O_NOFOLLOW), the open never waits
// for a writer (O_NONBLOCK: a FIFO is opened and then refused), every check runs on the open
// descriptor (fstat), so what is checked is what is read; only a regular file is read, and never
// more than the cap the caller gives for that kind of file, whatever size the file claims (a
// sparse or growing file stops at the cap). Files that steer root or hold trust (certificates,
// keys, the product's settings) must also be owned by root (or by the reading user) and be
// writable by no one else; secrets must be mode 0600 exactly. A refusal gives a short reason
// ("is a symbolic link", "is not a regular file", ...) for the caller's log line, which names
// the file and the reason and never the file's content.
#ifndef QN_TRUSTED_FILE_H
#define QN_TRUSTED_FILE_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// What a file has to be, beyond a regular file within the cap.
typedef enum {
    // Any owner: outside input whose every value is checked (zovorivu.conf, filterConfig.conf).
    QN_FILE_TRUST_ANY = 0,
    // Owned by root or by the reading user, writable by no one else, one link only: settings that
    // steer root and trust anchors (product.conf, ca.crt, client.crt, client.key).
    QN_FILE_TRUST_OWNER = 1,
    // As QN_FILE_TRUST_OWNER and mode 0600 exactly (legacy.key, the store's key).
    QN_FILE_TRUST_SECRET = 2,
} QN_FILE_TRUST;

// The cap of configuration files.
#define QN_CONF_FILE_MAX (1024U * 1024U)

// Reads the whole file at Path into *Out. 0; else a negative errno value with *Why set to a
// reason that holds nothing of the file: -ELOOP for a symbolic link, -EISDIR for a folder,
// -EINVAL for anything else but a regular file, -EFBIG over the cap, -EPERM for its owner, mode
// or links, the open's or read's error otherwise (-ENOENT when it is missing). *Out is empty on
// failure.
int QN_TrustedFileRead(const char *Path, size_t MaxSize, QN_FILE_TRUST Trust, std::string *Out, const char **Why);

// Opens Path for reading under the same rules and hands back the descriptor (close-on-exec) and
// its stat, for a reader that takes a descriptor (a stream parser). 0 or as above.
int QN_TrustedFileOpen(const char *Path, size_t MaxSize, QN_FILE_TRUST Trust, int *Fd, struct stat *St,
                       const char **Why);

// Whether Dir is a folder owned by root (or the calling user) that no one else may write: 0, or a
// negative errno value with *Why. Folders where root creates files named by a setting pass this.
int QN_TrustedDirCheck(const char *Dir, const char **Why);

// Opens the folder Dir for root to create files in, walking it one component at a time from "/"
// (or from the working folder) so that no one but root can steer the walk: every component is
// opened with O_NOFOLLOW; a symbolic link on the way is followed only when root owns it and the
// folder holding it (writable by no one else), and the last component is never a link. With
// Create, a missing component is made 0700. *Fd: the folder (O_DIRECTORY, close-on-exec). 0, or
// a negative errno value: -ELOOP for a link that is not followed, -ENOTDIR for a component that
// is no folder, the open's error otherwise (-ENOENT without Create).
int QN_TrustedDirOpen(const char *Dir, bool Create, int *Fd);

// Creates Name afresh in the folder DirFd for writing: whatever has the name (a file, a planted
// link) is unlinked first, then the file is made O_EXCL|O_NOFOLLOW, mode 0600, close-on-exec. Name
// is one component. 0 or a negative errno value.
int QN_TrustedFileCreateAt(int DirFd, const char *Name, int *Fd);

#endif
