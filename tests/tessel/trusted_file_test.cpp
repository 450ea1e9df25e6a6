/*
 * Plants files, folders and links of many kinds and checks which of them the trusted-file
 * functions accept, and with which error and reason they refuse the rest. Three tables hold the
 * cases; each row carries a function that makes the entry, and one test per table runs its rows in
 * a fresh temporary folder. The file rows go through both the read and the open call, which must
 * agree. The two folder tests need root, as they give entries to other owners, while the file test
 * skips a row that an ordinary user cannot set up.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tessel/linux-uspace/qn_trusted_file.h"
#include "tests/common/qn_test_common.h"

namespace {

// Content of the file that the link rows point at. It must not come back through a symbolic link,
// which the test sees by the output being empty after a refusal.
constexpr const char kSecretText[] = "root:$6$planted-hash:19000:0:99999:7:::\n";
// Any uid other than 0 would serve, since the rows only need an owner that is not root.
constexpr uid_t kOtherUser = 1;

// What a local user may leave in the folder, and what each kind of file must give.
struct FileCase {
    const char *Name;
    // Makes the entry at Path (in a folder of its own, beside a target file Target); false when
    // this host cannot make it (the row is then skipped).
    std::function<bool(const std::string &Path, const std::string &Target)> Make;
    // How strict the call is. As the rows show, QN_FILE_TRUST_ANY takes any owner,
    // QN_FILE_TRUST_OWNER wants a root-owned file with one link and no write bit for group or
    // others, and QN_FILE_TRUST_SECRET wants root's file at mode 0600.
    QN_FILE_TRUST Trust;
    int Want;         // 0 or the negative errno value
    const char *Why;  // the reason, when refused
    // Null in an accepted row means that the content is not compared.
    const char *Text; // what is read, when accepted
};

// The mode is set by chmod after writing because the umask does not apply to chmod, so bits such
// as group write in 0664 really arrive.
bool Plain(const std::string &Path, mode_t Mode, const std::string &Text)
{
    qntest::WriteFile(Path, Text);
    return chmod(Path.c_str(), Mode) == 0;
}

// Giving a file away takes privilege, so for an ordinary user this returns false and the row is
// skipped.
bool OwnedBy(const std::string &Path, uid_t Uid, mode_t Mode)
{
    return Plain(Path, Mode, "k=v\n") && chown(Path.c_str(), Uid, Uid) == 0;
}

// Most rows differ from an accepted one in a single property, so that the reason is unambiguous:
// 0664 against 0644, or the limit plus one byte against the limit. The "missing" row makes nothing
// and still returns true, since an absent path is its case.
const FileCase kFiles[] = {
    {"good file", [](const std::string &p, const std::string &) { return Plain(p, 0644, "k=v\n"); }, QN_FILE_TRUST_ANY,
     0, nullptr, "k=v\n"},
    {"empty file", [](const std::string &p, const std::string &) { return Plain(p, 0644, ""); }, QN_FILE_TRUST_ANY, 0,
     nullptr, ""},
    {"symbolic link to a secret",
     [](const std::string &p, const std::string &t) { return symlink(t.c_str(), p.c_str()) == 0; }, QN_FILE_TRUST_ANY,
     -ELOOP, "is a symbolic link", nullptr},
    {"symbolic link to /dev/zero",
     [](const std::string &p, const std::string &) { return symlink("/dev/zero", p.c_str()) == 0; }, QN_FILE_TRUST_ANY,
     -ELOOP, "is a symbolic link", nullptr},
    {"FIFO without a writer", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0666) == 0; },
     QN_FILE_TRUST_ANY, -EINVAL, "is a FIFO, not a regular file", nullptr},
    {"folder", [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0755) == 0; }, QN_FILE_TRUST_ANY,
     -EISDIR, "is a folder, not a regular file", nullptr},
    {"device node of /dev/zero",
     [](const std::string &p, const std::string &) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; },
     QN_FILE_TRUST_ANY, -EINVAL, "is a device, not a regular file", nullptr},
    {"sparse 50 GB file",
     [](const std::string &p, const std::string &) {
         // Truncating upwards sets the length without writing data, so the file takes almost no
         // disk space. The LL suffix matters: 50 GiB is 53687091200, too large for a 32-bit int.
         return Plain(p, 0644, "") && truncate(p.c_str(), 50LL * 1024 * 1024 * 1024) == 0;
     },
     QN_FILE_TRUST_ANY, -EFBIG, "is larger than its limit", nullptr},
    {"exactly the limit",
     [](const std::string &p, const std::string &) { return Plain(p, 0644, std::string(QN_CONF_FILE_MAX, 'a')); },
     QN_FILE_TRUST_ANY, 0, nullptr, nullptr},
    {"one byte over the limit",
     [](const std::string &p, const std::string &) { return Plain(p, 0644, std::string(QN_CONF_FILE_MAX + 1, 'a')); },
     QN_FILE_TRUST_ANY, -EFBIG, "is larger than its limit", nullptr},
    {"missing", [](const std::string &, const std::string &) { return true; }, QN_FILE_TRUST_ANY, -ENOENT,
     "does not exist", nullptr},
    {"another user's file, any owner allowed",
     [](const std::string &p, const std::string &) { return OwnedBy(p, kOtherUser, 0644); }, QN_FILE_TRUST_ANY, 0,
     nullptr, "k=v\n"},
    {"another user's certificate",
     [](const std::string &p, const std::string &) { return OwnedBy(p, kOtherUser, 0644); }, QN_FILE_TRUST_OWNER,
     -EPERM, "is not owned by root", nullptr},
    {"root's certificate", [](const std::string &p, const std::string &) { return Plain(p, 0644, "k=v\n"); },
     QN_FILE_TRUST_OWNER, 0, nullptr, "k=v\n"},
    {"root's group-writable certificate",
     [](const std::string &p, const std::string &) { return Plain(p, 0664, "k=v\n"); }, QN_FILE_TRUST_OWNER, -EPERM,
     "is writable by group or others", nullptr},
    {"root's world-writable certificate",
     [](const std::string &p, const std::string &) { return Plain(p, 0646, "k=v\n"); }, QN_FILE_TRUST_OWNER, -EPERM,
     "is writable by group or others", nullptr},
    {"hard link to a root file",
     [](const std::string &p, const std::string &t) { return link(t.c_str(), p.c_str()) == 0; }, QN_FILE_TRUST_OWNER,
     -EPERM, "has more than one link", nullptr},
    {"symbolic link to a root certificate",
     [](const std::string &p, const std::string &t) { return symlink(t.c_str(), p.c_str()) == 0; }, QN_FILE_TRUST_OWNER,
     -ELOOP, "is a symbolic link", nullptr},
    {"root's 0600 key", [](const std::string &p, const std::string &) { return Plain(p, 0600, "key\n"); },
     QN_FILE_TRUST_SECRET, 0, nullptr, "key\n"},
    {"root's 0644 key", [](const std::string &p, const std::string &) { return Plain(p, 0644, "key\n"); },
     QN_FILE_TRUST_SECRET, -EPERM, "is not mode 0600", nullptr},
    {"another user's 0600 key", [](const std::string &p, const std::string &) { return OwnedBy(p, kOtherUser, 0600); },
     QN_FILE_TRUST_SECRET, -EPERM, "is not owned by root", nullptr},
};

TEST(TrustedFile, EachKindOfPlantedFileIsReadOrRefusedWithItsReason)
{
    for (const FileCase &c : kFiles) {
        SCOPED_TRACE(c.Name);
        // A new folder per row lets all rows use the same two names without meeting an entry left
        // by the one before.
        qntest::TempDir dir;
        std::string target = dir.file("shadow");
        ASSERT_TRUE(Plain(target, 0640, kSecretText));
        std::string path = dir.file("zovorivu.conf");
        // A failed setup is tolerated only without root; as root it ends the test, so a row cannot
        // drop out unnoticed there.
        if (!c.Make(path, target)) {
            // Changing owners and making devices needs root.
            ASSERT_NE(geteuid(), 0u) << "cannot make the file as root";
            continue;
        }
        // Starts non-empty so that the checks prove a write: a refusal has to clear it, and the
        // empty file has to replace it with nothing.
        std::string out = "stale";
        const char *why = nullptr;
        int rc = QN_TrustedFileRead(path.c_str(), QN_CONF_FILE_MAX, c.Trust, &out, &why);
        EXPECT_EQ(rc, c.Want);
        if (c.Want == 0) {
            if (c.Text != nullptr) {
                EXPECT_EQ(out, c.Text);
            }
        } else {
            EXPECT_TRUE(out.empty());
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, c.Why);
        }
        // The open form agrees and leaves no descriptor behind on a refusal.
        int fd = 12345;
        // The descriptor starts at 12345, so finding -1 after a refusal shows that the call itself
        // stored it. The last two arguments are null here, and the result must still be the same
        // as that of the read.
        rc = QN_TrustedFileOpen(path.c_str(), QN_CONF_FILE_MAX, c.Trust, &fd, nullptr, nullptr);
        EXPECT_EQ(rc, c.Want);
        if (rc == 0) {
            // Close-on-exec keeps the descriptor from leaking into programs started later.
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            // Opening a FIFO for reading blocks until a writer comes unless O_NONBLOCK is given.
            // Whatever the open used, the descriptor handed to the caller must have the flag
            // clear.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            // On success the descriptor belongs to the caller, who has to close it.
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
        }
    }
}

struct DirCase {
    const char *Name;
    // Real is an existing root-owned 0755 folder, acceptable in itself, so a link to it can only
    // be refused for being a link.
    std::function<bool(const std::string &Path, const std::string &Real)> Make;
    int Want;
    const char *Why;
};

// mkdir filters its mode through the umask, so chmod sets the exact bits afterwards, including the
// sticky bit of 01777. The owner is set even when it is root, and the group gets the same number.
bool Folder(const std::string &Path, mode_t Mode, uid_t Uid)
{
    return mkdir(Path.c_str(), 0700) == 0 && chmod(Path.c_str(), Mode) == 0 && chown(Path.c_str(), Uid, Uid) == 0;
}

// The sticky bit does not rescue a 01777 folder: it limits who may remove or rename entries, but
// anyone can still add one, so the folder counts as writable by others.
const DirCase kDirs[] = {
    {"root's 0755 folder", [](const std::string &p, const std::string &) { return Folder(p, 0755, 0); }, 0, nullptr},
    {"root's 0700 folder", [](const std::string &p, const std::string &) { return Folder(p, 0700, 0); }, 0, nullptr},
    {"another user's folder", [](const std::string &p, const std::string &) { return Folder(p, 0755, kOtherUser); },
     -EPERM, "is not owned by root"},
    {"root's shared folder like /tmp", [](const std::string &p, const std::string &) { return Folder(p, 01777, 0); },
     -EPERM, "is writable by group or others"},
    {"root's group-writable folder", [](const std::string &p, const std::string &) { return Folder(p, 0775, 0); },
     -EPERM, "is writable by group or others"},
    {"symbolic link to root's folder",
     [](const std::string &p, const std::string &r) { return symlink(r.c_str(), p.c_str()) == 0; }, -ELOOP,
     "is a symbolic link"},
    {"a file", [](const std::string &p, const std::string &) { return Plain(p, 0644, ""); }, -ENOTDIR,
     "is not a folder"},
    {"missing", [](const std::string &, const std::string &) { return true; }, -ENOENT, "does not exist"},
};

TEST(TrustedFile, OnlyRootsOwnFoldersTakeRootsFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders other owners";
    for (const DirCase &c : kDirs) {
        SCOPED_TRACE(c.Name);
        qntest::TempDir dir;
        std::string real = dir.file("real");
        ASSERT_TRUE(Folder(real, 0755, 0));
        std::string path = dir.file("logs");
        // Root is certain at this point, so a row that cannot be made is a failure and not a skip.
        ASSERT_TRUE(c.Make(path, real));
        const char *why = nullptr;
        EXPECT_EQ(QN_TrustedDirCheck(path.c_str(), &why), c.Want);
        if (c.Want != 0) {
            EXPECT_STREQ(why, c.Why);
        }
    }
}

// Where root opens (and makes) a capture folder "<top>/p/cap": what may stand at p, and whether the
// walk may pass it. "target" is a folder only root may write; a refused walk makes nothing there.
struct WalkCase {
    const char *Name;
    // Runs when Top already has its final owner and mode, and leaves p absent in the rows where
    // the walk has to make it or miss it.
    std::function<bool(const std::string &Top, const std::string &Target)> Make; // makes <top>/p
    uid_t TopOwner;
    mode_t TopMode;
    // With false, a missing folder gives -ENOENT; with true, the walk makes what is missing, p as
    // well as cap.
    bool Create;
    int Want;
    // Also checked for refused walks, where false means that target has gained no cap folder.
    bool LandsInTarget; // the folder found is target/cap
};

// lchown changes the owner of the link itself; chown would follow the link and change the folder
// behind it. The link text may be relative and is stored as given.
bool Link(const std::string &To, const std::string &At, uid_t Uid)
{
    return symlink(To.c_str(), At.c_str()) == 0 && lchown(At.c_str(), Uid, Uid) == 0;
}

// A link at p is followed only if root owns it and the folder holding it is root's with no write
// access for others. Each condition is broken alone: root's link in another user's folder, root's
// link in a 01777 folder, and another user's link in root's 0755 folder all give -ELOOP.
const WalkCase kWalks[] = {
    {"real folders, made", [](const std::string &, const std::string &) { return true; }, 0, 0755, true, 0, false},
    {"real folders, missing, not made", [](const std::string &, const std::string &) { return true; }, 0, 0755, false,
     -ENOENT, false},
    {"the owner's parent swapped for a link",
     [](const std::string &t, const std::string &r) { return Link(r, t + "/p", kOtherUser); }, kOtherUser, 0755, true,
     -ELOOP, false},
    {"root's link in the owner's folder",
     [](const std::string &t, const std::string &r) { return Link(r, t + "/p", 0); }, kOtherUser, 0755, true, -ELOOP,
     false},
    {"root's link in a shared folder like /tmp",
     [](const std::string &t, const std::string &r) { return Link(r, t + "/p", 0); }, 0, 01777, true, -ELOOP, false},
    {"the owner's link in root's folder",
     [](const std::string &t, const std::string &r) { return Link(r, t + "/p", kOtherUser); }, 0, 0755, true, -ELOOP,
     false},
    {"root's link in root's folder is followed",
     [](const std::string &t, const std::string &r) { return Link(r, t + "/p", 0); }, 0, 0755, true, 0, true},
    {"root's relative link in root's folder is followed",
     [](const std::string &t, const std::string &) { return Link("../target", t + "/p", 0); }, 0, 0755, true, 0, true},
    {"a file where a folder belongs",
     [](const std::string &t, const std::string &) { return Plain(t + "/p", 0644, ""); }, 0, 0755, true, -ENOTDIR,
     false},
};

TEST(TrustedFile, FolderWalkFollowsOnlyLinksRootAloneCouldHavePlaced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders and links other owners";
    for (const WalkCase &c : kWalks) {
        SCOPED_TRACE(c.Name);
        qntest::TempDir dir;
        // The two folders are siblings, which the relative row relies on: "../target" is resolved
        // from top, where the link lies, and so reaches target.
        std::string top = dir.file("top"), target = dir.file("target");
        ASSERT_TRUE(Folder(target, 0700, 0));
        ASSERT_TRUE(Folder(top, c.TopMode, c.TopOwner));
        ASSERT_TRUE(c.Make(top, target));
        int fd = -1;
        EXPECT_EQ(QN_TrustedDirOpen((top + "/p/cap").c_str(), c.Create, &fd), c.Want);
        EXPECT_EQ(qntest::FileExists(target + "/cap"), c.LandsInTarget);
        if (c.Want != 0) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        struct stat st, want;
        ASSERT_EQ(fstat(fd, &st), 0);
        // For a followed link the expected folder is looked up directly under target, not through
        // p, so the comparison does not depend on the link.
        ASSERT_EQ(stat((c.LandsInTarget ? target + "/cap" : top + "/p/cap").c_str(), &want), 0);
        // Equal inode numbers show that the descriptor refers to that very folder; both lie in the
        // same temporary folder.
        EXPECT_EQ(st.st_ino, want.st_ino);
        // A folder made by the walk is open to its owner alone, even below a 0755 top. The mask
        // drops the file type but keeps the set-id and sticky bits, so these must be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0700U);
        close(fd);
    }
    // The folder itself is never a link, root's own included.
    qntest::TempDir dir;
    // The same kind of root-owned link passes as the parent p in the table above. Here it stands
    // as the last part of the path, where the walk must refuse it even though creating is allowed.
    ASSERT_TRUE(Folder(dir.file("real"), 0700, 0));
    ASSERT_TRUE(Link(dir.file("real"), dir.file("cap"), 0));
    int fd = -1;
    EXPECT_EQ(QN_TrustedDirOpen(dir.file("cap").c_str(), true, &fd), -ELOOP);
}

} // namespace
