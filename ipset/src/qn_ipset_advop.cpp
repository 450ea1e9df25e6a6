// Whole-set operations beyond create and destroy: rename, move (one set's content replaces
// another's), the difference of two sets written to a file, and dumps into a dump list or a
// flexible message.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// The trailing slash is part of the prefix on purpose: DiffOpen takes the length as sizeof minus
// one, here 5, and a path such as "/tmpx/a" fails the comparison at that fifth character.
#define QN_IPSET_DIFF_DIR "/tmp/"

// Checks a name and logs the refusal, so an entry point only has to turn false into -EINVAL. Text
// is printed directly before the name and must bring its own separator. A null name is logged as
// "(null)".
bool NameOk(const char *Name, size_t Len, const char *Text)
{
    if (_QN_IPSetNameValid(Name, Len))
        return true;
    QN_IPSET_WARN("%s%s.", Text, Name != nullptr ? Name : "(null)");
    return false;
}

bool IdOk(int32_t Id, const char *Text)
{
    if (_QN_IPSetIdValid(Id))
        return true;
    QN_IPSET_WARN("%s%d.", Text, Id);
    return false;
}

// Changes the name in the set first, then moves the index entry, then queues the hook work. The
// caller must hold a reference on the set and have checked NewName, because its length is not
// compared with the buffer here.
int Rename(QN_IPSET_GENERIC *Set, const char *NewName, size_t NewLen)
{
    char oldName[QN_IPSET_NAME_LEN];
    char newName[QN_IPSET_NAME_LEN];
    size_t n = strnlen(NewName, NewLen);
    memcpy(newName, NewName, n);
    newName[n] = '\0';
    {
        // Name is written only under the write lock, since the dump functions copy it under the
        // read lock and must not see half of each name. The old name is saved in the same critical
        // section because the index and the hooks need it afterwards.
        QN_WriteGuard g(&Set->Lock);
        memcpy(oldName, Set->Name, sizeof(oldName));
        memcpy(Set->Name, newName, sizeof(newName));
    }
    uint32_t indexed = 0;
    // The old entry is deleted only while it still points at this set. If another set has been
    // indexed under that name in the meantime, its id differs and its entry stays.
    if (QN_IpsetIndexEntryQuery(oldName, &indexed) == 0 && indexed == Set->Id)
        QN_IpsetIndexEntryDel(oldName);
    QN_IpsetIndexEntryAdd(newName, Set->Id);
    // A rename is reported as a destroy of the old name followed by a create of the new one. Both
    // hooks must be registered, otherwise a listener would learn only half of the change.
    if (_QN_IPSetHookRegistered(QN_IPSET_WORK_CREATE) && _QN_IPSetHookRegistered(QN_IPSET_WORK_DESTROY)) {
        QN_IPSetWorkInsert(oldName, QN_IPSET_WORK_DESTROY);
        QN_IPSetWorkInsert(newName, QN_IPSET_WORK_CREATE);
    }
    return 0;
}

// Shared by both rename entry points; Find decides how Key is read. The new name is looked up
// before the set itself, so a taken name gives -EEXIST even when the set to rename does not exist,
// and renaming a set to its current name gives -EEXIST too.
int RenameChecked(QN_IPSET_GENERIC *(*Find)(const void *, size_t), const void *Key, size_t KeyLen, const char *NewName,
                  size_t NewLen)
{
    QN_IPSET_GENERIC *set;
    {
        QN_RcuReadGuard rcu;
        if (_QN_IPSetGetByName_RCU(NewName, NewLen) != nullptr)
            return -EEXIST;
        set = Find(Key, KeyLen);
        if (set == nullptr)
            return -ENOENT;
        // The reference is taken while the RCU section still protects the pointer. Rename runs
        // after that section has ended, so from there on only this reference keeps the set alive,
        // and the guard below takes it over.
        _QN_IPSetRef(set);
    }
    QN_IPSetRefGuard ref(set);
    return Rename(set, NewName, NewLen);
}

// Adapts the id lookup to the Find signature. Key must point at an int32_t; the length is ignored,
// which is why the caller can pass 0.
QN_IPSET_GENERIC *FindById_RCU(const void *Key, size_t)
{
    return _QN_IPSetGetById_RCU(*static_cast<const int32_t *>(Key));
}

QN_IPSET_GENERIC *FindByName_RCU(const void *Key, size_t Len)
{
    return _QN_IPSetGetByName_RCU(static_cast<const char *>(Key), Len);
}

// Gives Dst the content of Src and retires Src, including its name. Both sets must be referenced
// by the caller and be of the same type, because the content is handled through the operations of
// that type. A set cannot be moved onto itself.
int Move(QN_IPSET_GENERIC *Src, QN_IPSET_GENERIC *Dst)
{
    if (Src == Dst)
        return -EINVAL;
    if (Src->Type != Dst->Type) {
        QN_IPSET_ERR("Different ipset types for move: %u %u.", Src->Type, Dst->Type);
        return -EINVAL;
    }
    char name[QN_IPSET_NAME_LEN];
    {
        // The name is copied before the source is unpublished, since the index cleanup and the
        // destroy hook below still need it.
        QN_ReadGuard g(&Src->Lock);
        memcpy(name, Src->Name, sizeof(name));
    }
    // Unpublishes the source and swaps the contents under the slot lock; a destroy or move that
    // got there first leaves nothing to do.
    if (!_QN_IPSetUnpublish(Src, nullptr, TRUE, Dst))
        return -ENOENT;
    uint32_t indexed = 0;
    // Once the source is unpublished its name is free for a new set. Comparing the id keeps the
    // index entry of such a newcomer from being deleted here.
    if (QN_IpsetIndexEntryQuery(name, &indexed) == 0 && indexed == Src->Id)
        QN_IpsetIndexEntryDel(name);
    if (_QN_IPSetHookRegistered(QN_IPSET_WORK_DESTROY))
        QN_IPSetWorkInsert(name, QN_IPSET_WORK_DESTROY);
    _QN_IPSetFreeCheckSuper(Src);
    _QN_IPSetFree_RCU(Src);
    return 0;
}

// Appends one info record and then the elements of the set. A failure may come after the info
// record was added, so the caller has to release the list on error as well as on success.
int _QN_IPSetDump2List(QN_IPSET_GENERIC *Set, QN_LIST_HEAD *List)
{
    if (List == nullptr)
        return -EINVAL;
    uint32_t num = 0;
    // A failed count is not fatal: the info record then shows 0 entries and the dump goes on.
    if (_QN_IPSetGetEntryNum(Set, &num) != 0)
        num = 0;
    size_t mem;
    {
        QN_RcuReadGuard rcu;
        void *obj = QN_RcuDereference(Set->SetData);
        mem = obj != nullptr ? Set->Ops->MemUsage(Set->Id, obj) : 0;
    }
    int ret;
    {
        // The read lock covers the copy of the name into the record, so that a concurrent Rename
        // cannot change it halfway through.
        QN_ReadGuard g(&Set->Lock);
        ret = QN_DumpSetInfo2List(Set->Name, strnlen(Set->Name, QN_IPSET_NAME_LEN), Set->Id, Set->Type,
                                  __atomic_load_n(&Set->Version, __ATOMIC_SEQ_CST), mem, num, List);
    }
    if (ret != 0)
        return ret;
    // The data pointer is fetched again because the earlier RCU section has ended and its pointer
    // may no longer be used. The element dump must stay inside this new section.
    QN_RcuReadGuard rcu;
    void *obj = QN_RcuDereference(Set->SetData);
    if (obj == nullptr || Set->Ops->Dump == nullptr)
        return -EINVAL;
    return Set->Ops->Dump(Set->Id, obj, List);
}

// Whether Dir is a folder of our own user that no one else may write (never a link to one).
bool PrivateDir(const char *Dir)
{
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder fails S_ISDIR. The mask 022 covers
    // write permission for group and others: mode 0755 passes, while 0775 leaves 020 and is
    // refused.
    return lstat(Dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Opens the diff file. Only a file in /tmp, or in a folder of our own directly in /tmp that no
// one else may write, is accepted; a stale file there is removed only when it is a regular file
// of our own user; the new one is created exclusively, never through a link, and readable by
// nobody else.
int DiffOpen(const char *Path, uint32_t PathLen, int *Fd)
{
    char path[QN_IPSET_FILE_PATH_LEN];
    size_t n = strnlen(Path, PathLen);
    // The length must leave room for the terminator. An overlong path is refused, never shortened,
    // as a shortened one would name a different file.
    if (n == 0 || n >= sizeof(path))
        return -EINVAL;
    memcpy(path, Path, n);
    path[n] = '\0';
    const size_t dirLen = sizeof(QN_IPSET_DIFF_DIR) - 1;
    const char *rest = path + dirLen;
    // The search for a slash runs only when the path is longer than the prefix; for a shorter one,
    // rest would point behind the terminator. For "/tmp/a/b" rest is "a/b", the folder becomes
    // "/tmp/a" and base is "b".
    const char *slash = n > dirLen ? strchr(rest, '/') : nullptr;
    const char *base = slash != nullptr ? slash + 1 : rest;
    // The tests run left to right, so rest and base are read only once the length is known to be
    // enough. "/tmp/a/b/c" fails because base still holds a slash, and a name such as "x..y" fails
    // too because ".." is refused anywhere.
    bool ok = n > dirLen && strncmp(path, QN_IPSET_DIFF_DIR, dirLen) == 0 && strstr(rest, "..") == nullptr &&
              strchr(base, '/') == nullptr && base[0] != '\0' && strcmp(base, ".") != 0;
    if (ok && slash != nullptr) {
        const std::string dir(path, static_cast<size_t>(slash - path));
        // Requiring slash to lie behind rest rejects an empty folder name, as in "/tmp//b".
        ok = slash > rest && PrivateDir(dir.c_str());
    }
    if (!ok) {
        QN_IPSET_ERR("Refused diff file path: %s", path);
        return -EINVAL;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        // Answered as a bad path, never as "exists": the handlers take -17 for success, and the
        // peer would then read whatever stands at this name as the difference.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            QN_IPSET_ERR("Refused diff file %s: not a regular file of this user", path);
            return -EINVAL;
        }
        // ENOENT is accepted because the file may have vanished since lstat, which leaves the
        // wanted state. The error code is saved before logging, since the log call could change
        // errno.
        if (unlink(path) != 0 && errno != ENOENT) {
            int err = -errno;
            QN_IPSET_ERR("can't open file %s", path);
            return err;
        }
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Something planted at the name since the check above is refused the same way.
        int err = errno == EEXIST ? -EINVAL : -errno;
        QN_IPSET_ERR("can't open file %s", path);
        return err;
    }
    *Fd = fd;
    return 0;
}

// The buffer fits the longest name: QN_IPSET_NAME_LEN - 1 characters, the newline and the
// terminator. The lock is released before the write, so file I/O never holds up a rename.
int WriteName(int Fd, QN_IPSET_GENERIC *Set)
{
    char line[QN_IPSET_NAME_LEN + 1];
    {
        QN_ReadGuard g(&Set->Lock);
        QN_SNPrintf(line, sizeof(line), "%s\n", Set->Name);
    }
    return QN_IPSetDumpWriteBufToFile(Fd, line, strlen(line));
}

// Writes one line per record and stops at the first failed write. Only address and network records
// produce output; other kinds are passed over without an error, so a new kind needs its own branch
// to appear in the file.
int WriteElements(int Fd, QN_LIST_HEAD *List)
{
    QN_IPSET_DUMP_HEAD *rec;
    QN_ListForEachEntry(rec, List, List)
    {
        char addr[48];
        char line[50];
        if (rec->Kind == QN_IPSET_DUMP_TYPE_IP) {
            auto *ip = reinterpret_cast<QN_IPSET_DUMP_IP *>(rec);
            QN_SafeStrFormatIpAddr(addr, sizeof(addr), static_cast<QN_IN_ADDR_TYPE>(ip->IpType), ip->Addr);
            QN_SNPrintf(line, sizeof(line), "%s\n", addr);
        } else if (rec->Kind == QN_IPSET_DUMP_TYPE_NET) {
            auto *net = reinterpret_cast<QN_IPSET_DUMP_NET *>(rec);
            QN_SafeStrFormatIpAddr(addr, sizeof(addr), static_cast<QN_IN_ADDR_TYPE>(net->IpType), net->Addr);
            QN_SNPrintf(line, sizeof(line), "%s/%u\n", addr, net->Mask);
        } else {
            continue;
        }
        int ret = QN_IPSetDumpWriteBufToFile(Fd, line, strlen(line));
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Runs the type's Diff twice with the roles swapped, once into each list. One RCU section spans
// both passes, so they compare the same two data objects. When the second pass fails, ListA may
// already hold records.
int _QN_IPSetDiff(QN_IPSET_GENERIC *A, QN_IPSET_GENERIC *B, QN_LIST_HEAD *ListA, QN_LIST_HEAD *ListB)
{
    if (A->Type != B->Type) {
        QN_IPSET_ERR("Different ipset types for diff: %u %u.", A->Type, B->Type);
        return -EINVAL;
    }
    if (A->Type != QN_IPSET_TYPE_HASH_IP && A->Type != QN_IPSET_TYPE_HASH_NET &&
        A->Type != QN_IPSET_TYPE_HASH_NET_EXT) {
        QN_IPSET_ERR("Invalid ipset types for diff: %u.", A->Type);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    void *oa = QN_RcuDereference(A->SetData);
    void *ob = QN_RcuDereference(B->SetData);
    if (oa == nullptr || ob == nullptr || A->Ops->Diff == nullptr || B->Ops->Diff == nullptr)
        return -EINVAL;
    int ret = A->Ops->Diff(A->Id, B->Id, oa, ob, ListA);
    if (ret == 0)
        ret = B->Ops->Diff(B->Id, A->Id, ob, oa, ListB);
    return ret;
}

// Writes the name of A, its list, the name of B and its list, in that order; each step runs only
// if the one before it succeeded. Both lists are freed on every path after the comparison,
// whatever it returned.
int Diff(QN_IPSET_GENERIC *A, QN_IPSET_GENERIC *B, int Fd)
{
    if (A == nullptr || B == nullptr)
        return -ENOENT;
    if (A == B)
        return -EINVAL;
    QN_LIST_HEAD listA, listB;
    QN_InitListHead(&listA);
    QN_InitListHead(&listB);
    int ret = _QN_IPSetDiff(A, B, &listA, &listB);
    if (ret == 0)
        ret = WriteName(Fd, A);
    if (ret == 0)
        ret = WriteElements(Fd, &listA);
    if (ret == 0)
        ret = WriteName(Fd, B);
    if (ret == 0)
        ret = WriteElements(Fd, &listB);
    QN_DumpListFreeRecords(&listA);
    QN_DumpListFreeRecords(&listB);
    return ret;
}

} // namespace

int QN_IPSetRenameById(int32_t Id, const char *NewName, size_t NewLen)
{
    if (!IdOk(Id, "Invalid ipset id: ") || !NameOk(NewName, NewLen, "Invalid ipset new name: "))
        return -EINVAL;
    return RenameChecked(FindById_RCU, &Id, 0, NewName, NewLen);
}

int QN_IPSetRenameByName(const char *Name, size_t Len, const char *NewName, size_t NewLen)
{
    if (!NameOk(Name, Len, "Invalid ipset name: ") || !NameOk(NewName, NewLen, "Invalid ipset new name: "))
        return -EINVAL;
    return RenameChecked(FindByName_RCU, Name, Len, NewName, NewLen);
}

// Both references are held until Move returns. When only one set exists, its guard gives the
// reference back on the -ENOENT return.
int QN_IPSetMoveById(int32_t SrcId, int32_t DstId)
{
    if (!IdOk(SrcId, "Invalid source ipset id: ") || !IdOk(DstId, "Invalid destination ipset id: "))
        return -EINVAL;
    QN_IPSetRefGuard src(_QN_IPSetFindRefById(SrcId));
    QN_IPSetRefGuard dst(_QN_IPSetFindRefById(DstId));
    if (src.get() == nullptr || dst.get() == nullptr)
        return -ENOENT;
    return Move(src.get(), dst.get());
}

int QN_IPSetMoveByName(const char *Src, size_t SrcLen, const char *Dst, size_t DstLen)
{
    if (!NameOk(Src, SrcLen, "Invalid source ipset name: ") || !NameOk(Dst, DstLen, "Invalid destination ipset name: "))
        return -EINVAL;
    QN_IPSetRefGuard src(_QN_IPSetFindRefByName(Src, SrcLen));
    QN_IPSetRefGuard dst(_QN_IPSetFindRefByName(Dst, DstLen));
    if (src.get() == nullptr || dst.get() == nullptr)
        return -ENOENT;
    return Move(src.get(), dst.get());
}

// A first check of the pointer and of the length range 1 to 255. Where the file may lie is decided
// later by DiffOpen.
static bool PathOk(const char *Path, uint32_t PathLen)
{
    if (Path != nullptr && PathLen >= 1 && PathLen <= 255 && Path[0] != '\0')
        return true;
    QN_IPSET_WARN("Invalid ouput file path: %s.", Path != nullptr ? Path : "(null)");
    return false;
}

int QN_IPSetDiffById(int32_t Id1, int32_t Id2, const char *FilePath, uint32_t PathLen)
{
    if (!IdOk(Id1, "Invalid source ipset id: ") || !IdOk(Id2, "Invalid destination ipset id: ") ||
        !PathOk(FilePath, PathLen))
        return -EINVAL;
    QN_IPSetRefGuard a(_QN_IPSetFindRefById(Id1));
    QN_IPSetRefGuard b(_QN_IPSetFindRefById(Id2));
    if (a.get() == nullptr || b.get() == nullptr)
        return -ENOENT;
    int fd = -1;
    // The file is opened only once both sets are known to exist, so an unknown id leaves an
    // earlier file alone. From here on, Diff owns neither the descriptor nor the sets; the
    // descriptor is closed here whatever it returns.
    int ret = DiffOpen(FilePath, PathLen, &fd);
    if (ret != 0)
        return ret;
    ret = Diff(a.get(), b.get(), fd);
    close(fd);
    return ret;
}

int QN_IPSetDiffByName(const char *Name1, uint32_t Len1, const char *Name2, uint32_t Len2, const char *FilePath,
                       uint32_t PathLen)
{
    if (!NameOk(Name1, Len1, "Invalid ipset 1 name: ") || !NameOk(Name2, Len2, "Invalid ipset 2 name: ") ||
        !PathOk(FilePath, PathLen))
        return -EINVAL;
    QN_IPSetRefGuard a(_QN_IPSetFindRefByName(Name1, Len1));
    QN_IPSetRefGuard b(_QN_IPSetFindRefByName(Name2, Len2));
    if (a.get() == nullptr || b.get() == nullptr)
        return -ENOENT;
    int fd = -1;
    int ret = DiffOpen(FilePath, PathLen, &fd);
    if (ret != 0)
        return ret;
    ret = Diff(a.get(), b.get(), fd);
    close(fd);
    return ret;
}

int QN_IPSetDump2ListById(int32_t Id, QN_LIST_HEAD *List)
{
    if (!IdOk(Id, "Invalid ipset id: ") || List == nullptr)
        return -EINVAL;
    QN_IPSetRefGuard ref(_QN_IPSetFindRefById(Id));
    return ref.get() == nullptr ? -ENOENT : _QN_IPSetDump2List(ref.get(), List);
}

int QN_IPSetDump2ListByName(const char *Name, size_t Len, QN_LIST_HEAD *List)
{
    if (!NameOk(Name, Len, "Invalid ipset name: ") || List == nullptr)
        return -EINVAL;
    QN_IPSetRefGuard ref(_QN_IPSetFindRefByName(Name, Len));
    return ref.get() == nullptr ? -ENOENT : _QN_IPSetDump2List(ref.get(), List);
}

// Adds one info record per live set and no elements. A single RCU section covers the whole walk,
// so the sets need no references. If a record cannot be added the walk stops, and the records
// added so far stay in the list for the caller to release.
int QN_IPSetDumpAllInfo2List(QN_LIST_HEAD *List)
{
    if (List == nullptr)
        return -EINVAL;
    QN_RcuReadGuard rcu;
    for (uint32_t i = 1; i < s_IpsetArrSize; i++) {
        QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(static_cast<int32_t>(i));
        if (set == nullptr)
            continue;
        uint32_t num = 0;
        void *obj = QN_RcuDereference(set->SetData);
        if (obj == nullptr || set->Ops->GetEntryNum == nullptr || set->Ops->GetEntryNum(obj, &num) != 0)
            num = 0;
        size_t mem = obj != nullptr ? set->Ops->MemUsage(set->Id, obj) : 0;
        int ret;
        {
            QN_ReadGuard g(&set->Lock);
            ret = QN_DumpSetInfo2List(set->Name, strnlen(set->Name, QN_IPSET_NAME_LEN), set->Id, set->Type,
                                      __atomic_load_n(&set->Version, __ATOMIC_SEQ_CST), mem, num, List);
        }
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Appends a head with the set's id, name and type, then the entries through the type's
// Dump2FlexMsg. An error from the last steps can leave the head in the message already, so the
// caller must not use the message after a failure.
int _QN_IPSetDump2FlexBuff(QN_IPSET_GENERIC *Set, QN_FLEXIBLE_MSG *Msg)
{
    if (Set->Ops->GetEntrySize == nullptr) {
        QN_IPSET_WARN("ipset does not implement this api");
        QN_IPSET_WARN("_QN_IPSetGetEntrisSize failed");
        return -EINVAL;
    }
    uint32_t size = Set->Ops->GetEntrySize();
    uint32_t num = 0;
    int ret = _QN_IPSetGetEntryNum(Set, &num);
    if (ret != 0) {
        QN_IPSET_WARN("IPSet Get Entry Num  failed");
        return ret;
    }
    // Room for the head and all counted entries is requested at once. The cast makes the product
    // 64 bits wide where size_t is: 300000000 entries of 16 bytes are 4800000000, which would wrap
    // in 32 bits.
    if (!QN_FlexMsgDataMaybePull(Msg, static_cast<size_t>(num) * size + sizeof(QN_IPSET_DATA_HEAD)))
        return -ENOMEM;
    QN_IPSET_DATA_HEAD head{};
    head.IpSetId = static_cast<int32_t>(Set->Id);
    {
        QN_ReadGuard g(&Set->Lock);
        QN_SafeStrCopy(head.IpSetName, sizeof(head.IpSetName), Set->Name);
    }
    head.IpSetType = Set->Type;
    // Remembers where the head will land, because the type's dump receives a pointer to the head
    // inside the message, not to the local copy. It must be taken after the room was requested and
    // before the head is appended.
    char *at = Msg->FlexBuf + Msg->Pos;
    QN_FlexMsgUnsafeSetData(Msg, &head, sizeof(head));
    QN_RcuReadGuard rcu;
    void *obj = QN_RcuDereference(Set->SetData);
    if (obj == nullptr || Set->Ops->Dump2FlexMsg == nullptr)
        return -EINVAL;
    return Set->Ops->Dump2FlexMsg(Set->Id, obj, Msg, reinterpret_cast<QN_IPSET_DATA_HEAD *>(at));
}

int _QN_IpsetGetEntry(const QN_CONF_IPSET *Conf, QN_FLEXIBLE_MSG *Msg)
{
    QN_IPSetRefGuard ref(_QN_IPSetFindRefByName(Conf->Name, QN_IPSET_NAME_LEN));
    if (ref.get() == nullptr)
        return -ENOENT;
    return _QN_IPSetDump2FlexBuff(ref.get(), Msg);
}
