// Super sets, port sets, rename, move, diff and the flexible id array.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

// Exercises sets that hold other sets, port sets, rename and move, the diff file and the flexible
// id array against the real ipset code. Sets are created by name through Make and then driven by
// id, by name or by text commands through Cmd, which act on the same registry, so a test may
// change a set one way and check it another. SuperRefs looks past that interface at the reference
// count that ties a member to its super sets. The diff tests write under /tmp, put the process id
// into names and remove what they leave there.
class SetsTest : public IpsetTest {
protected:
    // Zeroing the entry first leaves no stray bytes beside the name. snprintf cuts a name longer
    // than the field and still terminates it.
    static QN_CONF_IPSET_ENTRY Sub(const char *Name)
    {
        QN_CONF_IPSET_ENTRY e{};
        e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_SUBSET;
        snprintf(e.SubSetEntry.Name, sizeof(e.SubSetEntry.Name), "%s", Name);
        return e;
    }
    // The set pointer is used only while the RCU guard is held, as a concurrent destroy could
    // otherwise free it. A missing id gives -1, which cannot be mistaken for a set with no holders
    // (0).
    static int32_t SuperRefs(int32_t Id)
    {
        QN_RcuReadGuard rcu;
        QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(Id);
        return set != nullptr ? set->SuperRefCnt : -1;
    }
    // A diff file name unique to this run.
    static std::string DiffPath(const char *A, const char *B) { return "/tmp/diff_" + std::string(A) + "_" + B; }
};

TEST_F(SetsTest, SuperSetMembership)
{
    int32_t sup = Make("sup", QN_IPSET_TYPE_SUPER);
    int32_t net = Make("m_net", QN_IPSET_TYPE_HASH_NET);
    int32_t ip = Make("m_ip", QN_IPSET_TYPE_HASH_IP);
    Make("m_mac", QN_IPSET_TYPE_HASH_MAC);
    Make("m_port", QN_IPSET_TYPE_BITMAP_PORT);
    Make("sup2", QN_IPSET_TYPE_SUPER);
    QN_IPSetAddNetById(net, Ip("10.0.0.0"), 8, 0, 0, 0);
    struct {
        const char *Name;
        int Want;
    } adds[] = {{"m_net", 0},        {"m_ip", 0},       {"m_ip", -EEXIST}, {"m_mac", -EINVAL},
                {"m_port", -EINVAL}, {"sup2", -EINVAL}, {"none", -ENOENT}};
    // The rows run in order on one super set: m_ip is accepted the first time and is a duplicate
    // the second. MAC sets, port sets and other super sets are refused as members, while an
    // unknown name gives -ENOENT.
    for (auto &a : adds) {
        QN_CONF_IPSET_ENTRY e = Sub(a.Name);
        EXPECT_EQ(QN_IPSetAddById(sup, &e), a.Want) << a.Name;
    }
    EXPECT_EQ(SuperRefs(net), 1);
    // m_mac exists as a set but was refused above, so asking for it as a member must give -ENOENT.
    QN_CONF_IPSET_ENTRY member = Sub("m_ip"), other = Sub("m_mac");
    EXPECT_EQ(QN_IPSetQueryById(sup, &member, nullptr, nullptr), 0);
    EXPECT_EQ(QN_IPSetQueryById(sup, &other, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetQueryIpById(sup, Ip("10.0.0.1"), nullptr, nullptr), 0);
    QN_CONF_IPSET_ENTRY e = Sub("m_net");
    EXPECT_EQ(QN_IPSetDelById(sup, &e), 0);
    EXPECT_EQ(QN_IPSetDelById(sup, &e), -ENOENT);
    // The failed second delete must not lower the count again, or it would stand at -1 here.
    EXPECT_EQ(SuperRefs(net), 0);
    EXPECT_EQ(QN_IPSetQueryIpById(sup, Ip("10.0.0.1"), nullptr, nullptr), -ENOENT);
    // A destroyed member leaves every super set that held it.
    QN_IPSetDestroyById(ip, 0);
    // The start value 9 shows that the call really writes the count, since a result left untouched
    // would not be 0.
    uint32_t n = 9;
    QN_IPSetGetEntryNumById(sup, &n);
    EXPECT_EQ(n, 0U);
}

TEST_F(SetsTest, RecursiveDestroySparesSharedMembers)
{
    int32_t a = Make("sa", QN_IPSET_TYPE_SUPER);
    Make("sb", QN_IPSET_TYPE_SUPER);
    int32_t only = Make("only", QN_IPSET_TYPE_HASH_NET);
    int32_t shared = Make("shared", QN_IPSET_TYPE_HASH_NET);
    ASSERT_EQ(Cmd("add sa only"), 0);
    ASSERT_EQ(Cmd("add sa shared"), 0);
    ASSERT_EQ(Cmd("add sb shared"), 0);
    // The count rises once per holding super set: sa and sb make 2.
    EXPECT_EQ(SuperRefs(shared), 2);
    // The recursive destroy takes along only members that no other super set holds. "only" drops
    // from 1 holder to 0 and goes; "shared" drops from 2 to 1 and stays.
    ASSERT_EQ(Cmd("destroy sa recurse"), 0);
    // An RCU barrier waits for callbacks that are already queued, so the second one covers
    // callbacks queued while the first set of them ran.
    QN_RcuBarrier();
    QN_RcuBarrier();
    EXPECT_EQ(QN_IPSetGetTypeById(a, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetGetTypeById(only, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetGetTypeById(shared, nullptr), 0);
    EXPECT_EQ(SuperRefs(shared), 1);
    // Flush keeps the members.
    ASSERT_EQ(Cmd("flush sb"), 0);
    // Emptying sb releases its reference (1 to 0), but unlike the recursive destroy it does not
    // remove the set that was referenced.
    EXPECT_EQ(SuperRefs(shared), 0);
    EXPECT_EQ(QN_IPSetGetTypeById(shared, nullptr), 0);
}

TEST_F(SetsTest, PortSets)
{
    int32_t bm = Make("bm", QN_IPSET_TYPE_BITMAP_PORT);
    // 0 and 65535 are the two ends of the port range, so an off-by-one in the bitmap's size or
    // index would show here.
    for (uint16_t p : {80, 8, 0, 65535})
        EXPECT_EQ(QN_IPSetAddPortById(bm, p, 0), 0) << p;
    // The refused duplicate does not count: four distinct ports give the 4 below.
    EXPECT_EQ(QN_IPSetAddPortById(bm, 80, 0), -EEXIST);
    EXPECT_EQ(QN_IPSetQueryPortById(bm, 16, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetQueryPortById(bm, 65535, nullptr, nullptr), 0);
    uint32_t n = 0;
    QN_IPSetGetEntryNumById(bm, &n);
    EXPECT_EQ(n, 4U);
    EXPECT_EQ(QN_IPSetAddIpById(bm, Ip("1.1.1.1"), 0), -EINVAL);

    // This type keeps a count per port, so a repeated add succeeds where the bitmap answers
    // -EEXIST. Three adds of 4500 are still one entry.
    int32_t cnt = Make("QNCon_PortSet", QN_IPSET_TYPE_CNTARRAY_PORT);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(QN_IPSetAddPortById(cnt, 4500, 0), 0);
    QN_IPSetGetEntryNumById(cnt, &n);
    EXPECT_EQ(n, 1U);
    // Each delete undoes one add: after two of three the port is still found, the third removes
    // it, and a fourth has nothing left to delete.
    EXPECT_EQ(QN_IPSetDelPortById(cnt, 4500), 0);
    EXPECT_EQ(QN_IPSetDelPortById(cnt, 4500), 0);
    EXPECT_EQ(QN_IPSetQueryPortById(cnt, 4500, nullptr, nullptr), 0);
    EXPECT_EQ(QN_IPSetDelPortById(cnt, 4500), 0);
    EXPECT_EQ(QN_IPSetQueryPortById(cnt, 4500, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetDelPortById(cnt, 4500), -ENOENT);
    // More adds than a 16-bit count can hold. The count must stop at 65535; if it wrapped, 70000 -
    // 65536 would leave only 4464 deletes.
    for (int i = 0; i < 70000; i++)
        QN_IPSetAddPortById(cnt, 1, 0);
    int dels = 0;
    while (QN_IPSetDelPortById(cnt, 1) == 0)
        dels++;
    EXPECT_EQ(dels, 65535);
}

TEST_F(SetsTest, RenameAndMove)
{
    int32_t a = Make("a", QN_IPSET_TYPE_HASH_NET);
    Make("b", QN_IPSET_TYPE_HASH_NET);
    int32_t ip = Make("ip", QN_IPSET_TYPE_HASH_IP);
    // A set's own name counts as taken too, so renaming to the same name is refused rather than
    // treated as a no-op.
    EXPECT_EQ(QN_IPSetRenameByName("a", 1, "a", 1), -EEXIST);
    EXPECT_EQ(QN_IPSetRenameByName("a", 1, "b", 1), -EEXIST);
    EXPECT_EQ(QN_IPSetRenameByName("a", 1, "c", 1), 0);
    int32_t id = 0;
    EXPECT_EQ(QN_IPSetGetIdByName("a", 1, &id), -ENOENT);
    EXPECT_EQ(QN_IPSetGetIdByName("c", 1, &id), 0);
    // The id survives the rename, so callers that hold an id need no new lookup.
    EXPECT_EQ(id, a);

    QN_IPSetAddNetById(a, Ip("10.0.0.0"), 8, 0, 0, 0);
    // The types differ (net against ip), which is -EINVAL; an unknown target is -ENOENT. Both
    // refusals must leave c intact, because the move further down still needs it.
    EXPECT_EQ(QN_IPSetMoveByName("c", 1, "ip", 2), -EINVAL);
    EXPECT_EQ(QN_IPSetMoveByName("c", 1, "zz", 2), -ENOENT);
    int32_t b = 0;
    QN_IPSetGetIdByName("b", 1, &b);
    ASSERT_EQ(Cmd("move c b"), 0);
    // The target keeps its name and its id, looked up before the move, and now answers with the
    // entries of the source.
    EXPECT_EQ(QN_IPSetQueryIpById(b, Ip("10.1.1.1"), nullptr, nullptr), 0);
    EXPECT_EQ(QN_IPSetGetIdByName("c", 1, &id), -ENOENT);
    // Three sets were made and the move used one up, leaving b and ip.
    EXPECT_EQ(QN_IPSetUseNumGet(), 2U);
    // A move and a destroy of the same set act once.
    EXPECT_EQ(QN_IPSetDestroyById(a, 0), -ENOENT);
    (void)ip;
}

TEST_F(SetsTest, DiffWritesFourSectionsIntoTmp)
{
    // The names become part of the path in /tmp, so the process id keeps parallel runs from
    // writing the same file.
    std::string n1 = "d1_" + std::to_string(getpid()), n2 = "d2_" + std::to_string(getpid());
    Make(n1, QN_IPSET_TYPE_HASH_NET);
    Make(n2, QN_IPSET_TYPE_HASH_NET);
    ASSERT_EQ(Cmd("add " + n1 + " 10.0.0.0/8"), 0);
    ASSERT_EQ(Cmd("add " + n1 + " 192.0.2.0/24"), 0);
    ASSERT_EQ(Cmd("add " + n2 + " 192.0.2.0/24"), 0);
    ASSERT_EQ(Cmd("add " + n2 + " 2001:db8::/32"), 0);
    std::string path = DiffPath(n1.c_str(), n2.c_str());
    unlink(path.c_str());
    ASSERT_EQ(Cmd("diff " + n1 + " " + n2 + " " + path), 0);
    // Each set's name heads the entries that only this set has, in the order in which the command
    // names the sets.
    EXPECT_EQ(qntest::ReadFile(path), n1 + "\n10.0.0.0/8\n" + n2 + "\n2001:db8::/32\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // A stale file of our own is replaced.
    ASSERT_EQ(Cmd("diff " + n2 + " " + n2 + "x " + path), -ENOENT);
    ASSERT_EQ(Cmd("diff " + n1 + " " + n1 + " " + path), -EINVAL);
    // The file from the first diff is still there. Swapping the sets must swap the sections and
    // leave no remains of the old text.
    ASSERT_EQ(Cmd("diff " + n2 + " " + n1 + " " + path), 0);
    EXPECT_EQ(qntest::ReadFile(path), n2 + "\n2001:db8::/32\n" + n1 + "\n10.0.0.0/8\n");
    unlink(path.c_str());
}

TEST_F(SetsTest, DiffRefusesPathsItWasNotMeantToWrite)
{
    std::string n1 = "s1_" + std::to_string(getpid()), n2 = "s2_" + std::to_string(getpid());
    Make(n1, QN_IPSET_TYPE_HASH_IP);
    Make(n2, QN_IPSET_TYPE_HASH_IP);
    qntest::TempDir dir;
    std::string target = dir.file("target");
    qntest::WriteFile(target, "keep\n");
    std::string link = DiffPath(n1.c_str(), n2.c_str());
    unlink(link.c_str());
    // The link sits at an otherwise acceptable path in /tmp. Following it would overwrite the
    // target, so both the refusal and the unchanged "keep" are checked.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(Cmd("diff " + n1 + " " + n2 + " " + link), -EINVAL);
    EXPECT_EQ(qntest::ReadFile(target), "keep\n");
    unlink(link.c_str());
    // A folder that another user may write is no place for the file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // Besides the open folder, the list holds a climb out of /tmp through "..", a folder further
    // down, a path ending in ".." and a relative path.
    for (const std::string &bad : {dir.file("x"), std::string("/tmp/../etc/x"), std::string("/tmp/a/b"),
                                   std::string("/tmp/.."), std::string("relative")})
        EXPECT_EQ(QN_IPSetDiffByName(n1.c_str(), n1.size(), n2.c_str(), n2.size(), bad.c_str(), bad.size()), -EINVAL)
            << bad;
    EXPECT_FALSE(qntest::FileExists(dir.file("x")));
    std::string longPath(256, 'p');
    EXPECT_EQ(QN_IPSetDiffByName(n1.c_str(), n1.size(), n2.c_str(), n2.size(), longPath.c_str(), 256), -EINVAL);
    // MAC sets are refused for a diff even though both have the same type and the path lies
    // directly in /tmp.
    Make("mac1", QN_IPSET_TYPE_HASH_MAC);
    Make("mac2", QN_IPSET_TYPE_HASH_MAC);
    std::string p = DiffPath("mac1", std::to_string(getpid()).c_str());
    EXPECT_EQ(QN_IPSetDiffByName("mac1", 4, "mac2", 4, p.c_str(), p.size()), -EINVAL);
    unlink(p.c_str());
}

// The file may also go into a folder directly in /tmp that is ours alone; any other folder, or a
// link to ours, is refused and nothing is written there.
TEST_F(SetsTest, DiffWritesIntoAFolderOfItsOwnOnly)
{
    std::string n1 = "f1_" + std::to_string(getpid()), n2 = "f2_" + std::to_string(getpid());
    Make(n1, QN_IPSET_TYPE_HASH_NET);
    Make(n2, QN_IPSET_TYPE_HASH_NET);
    ASSERT_EQ(Cmd("add " + n1 + " 10.0.0.0/8"), 0);
    qntest::TempDir own, open, foreign;
    // The link is placed beside the folder, not in it, so it needs its own unlink at the end.
    const std::string deeper = own.file("sub"), link = own.path() + ".link";
    ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(deeper.c_str(), 0700), 0);
    ASSERT_EQ(symlink(own.path().c_str(), link.c_str()), 0);
    // Only root can give a folder to another user. Without root the "foreign" folder stays ours,
    // and its row then expects success.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.path().c_str(), 65534, 65534), 0);
    }
    const struct {
        const char *Name;
        std::string Folder;
        int Want;
    } cases[] = {
        {"own folder", own.path(), 0},
        {"folder others may write", open.path(), -EINVAL},
        {"folder of another user", foreign.path(), root ? -EINVAL : 0},
        {"link to our folder", link, -EINVAL},
        {"two levels down", deeper, -EINVAL},
    };
    for (const auto &c : cases) {
        const std::string path = c.Folder + "/diff_" + n1 + "_" + n2;
        EXPECT_EQ(Cmd("diff " + n1 + " " + n2 + " " + path), c.Want) << c.Name;
        EXPECT_EQ(qntest::FileExists(path), c.Want == 0) << c.Name;
        if (c.Want == 0) {
            EXPECT_EQ(qntest::ReadFile(path), n1 + "\n10.0.0.0/8\n" + n2 + "\n") << c.Name;
        }
        // The link row resolves to the same folder as the first row, so a file left from there
        // would look like one written through the link.
        unlink(path.c_str());
    }
    unlink(link.c_str());
}

TEST_F(SetsTest, FlexArray)
{
    // Data starts as null; the first add has to allocate it.
    QN_IPSET_FLEX_ARRAY a{};
    QN_SpinlockInit(&a.Lock);
    for (uint32_t id = 1; id <= 5; id++)
        EXPECT_EQ(QN_IPSetFlexArrayAdd(&a, id), 0);
    // Size is the capacity, not the number of ids: five ids sit in room for eight.
    EXPECT_EQ(a.Data->Size, 8U);
    EXPECT_EQ(QN_IPSetFlexArrayAdd(&a, 3), -EEXIST);
    EXPECT_EQ(QN_IPSetFlexArrayDel(&a, 1), 0);
    EXPECT_EQ(QN_IPSetFlexArrayDel(&a, 2), 0);
    // After the first delete 4 + 4 < 8 is false and the block stays; after the second it holds and
    // the block shrinks to 4.
    EXPECT_EQ(a.Data->Size, 4U); // 3 ids: 3 + 4 < 8
    // Order is not kept, as the last id fills the gap: deleting 1 gives 5,2,3,4, and deleting 2
    // then gives 5,4,3.
    EXPECT_EQ(a.Data->Ids[0], 5U);
    EXPECT_EQ(QN_IPSetFlexArrayDel(&a, 9), -ENOENT);
    for (uint32_t id : {3, 4, 5})
        QN_IPSetFlexArrayDel(&a, id);
    // Deleting the last id gives up the block, so the array is back in its starting state and a
    // further delete finds nothing.
    EXPECT_EQ(a.Data, nullptr);
    EXPECT_EQ(QN_IPSetFlexArrayDel(&a, 3), -ENOENT);
    EXPECT_EQ(QN_IPSetFlexArrayAdd(nullptr, 1), -EINVAL);
    QN_RcuBarrier();
    QN_SpinlockDestroy(&a.Lock);
}
