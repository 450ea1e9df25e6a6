// The set operations of the datapath command client against the real set engine in this
// process (dispatch server and, as root, IMC server), and their readers on fixture replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigIpset.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/common/qn_test_common.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using rtctest::DispatchPeer;
using rtctest::LogText;

// Entry list as text lines "a.b.c.d/m t" (IPv4) or "v6 <addr>/m t".
std::vector<std::string> Lines(QN_LIST_HEAD *Head)
{
    std::vector<std::string> out;
    QN_RTCIPMaskStrNode *n;
    QN_ListForEachEntry(n, Head, List)
    {
        char addr[64];
        if (n->IpMask.IpType == 0) {
            // The IPv4 address is kept in host byte order and inet_ntop wants network order, hence
            // htonl. The IPv6 address is passed on as it is stored.
            uint32_t be = htonl(n->IpMask.Ip);
            inet_ntop(AF_INET, &be, addr, sizeof(addr));
        } else {
            inet_ntop(AF_INET6, &n->IpMask.Ip6, addr, sizeof(addr));
        }
        out.push_back(std::string(n->IpMask.IpType == 0 ? "" : "v6 ") + addr + "/" + std::to_string(n->IpMask.Mask) +
                      " " + std::to_string(n->Timeout));
    }
    return out;
}

// Owns the entries of one result list: the head sits in the object and the destructor releases the
// nodes, so a failed assertion does not leak them. It must not be copied, since the nodes link
// back to the address of the original head. Calling lines() takes nothing out of the list.
struct List {
    QN_LIST_HEAD Head;
    List() { QN_InitListHead(&Head); }
    ~List() { QN_RTCIpsetReleaseEntryList(&Head); }
    std::vector<std::string> lines() { return Lines(&Head); }
};

// The real set engine behind the dispatch server of this process.
class SetEngine : public ::testing::Test {
protected:
    // Message module, timers and work queue are brought up once for the whole suite, before the
    // first engine starts. The engine and the peer are made anew for each test, so sets left by
    // one test are not there in the next.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    // Shuts down in the reverse order of the set-up.
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override
    {
        // The engine is ready before the dispatch server can take a request for it; TearDown stops
        // the server first for the same reason.
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_TRUE(peer_.Start());
        // The process id goes into the names of sets whose names become file names, so that two
        // runs at the same time do not meet on one file.
        tag_ = std::to_string(getpid());
    }
    void TearDown() override
    {
        peer_.Stop();
        QN_IPSetExit();
    }
    // Reads a set through the public call and makes the result comparable. It expects 0 even for a
    // set that does not exist, because the call reports such a set as an empty list.
    std::vector<std::string> Entries(const std::string &Name, uint32_t *Count = nullptr)
    {
        List l;
        // 99 is none of the counts expected in these tests, so a call that stores nothing is
        // noticed.
        uint32_t n = 99;
        EXPECT_EQ(QN_RTCIpsetGetEntryList(Name.c_str(), Name.size(), &l.Head, &n), 0) << Name;
        if (Count != nullptr)
            *Count = n;
        // The engine lists in its own order and counts a time-out down: sorted, "timed".
        std::vector<std::string> out;
        for (std::string line : l.lines()) {
            if (line.compare(line.size() - 2, 2, " 0") != 0)
                line = line.substr(0, line.rfind(' ')) + " timed";
            out.push_back(line);
        }
        // The order is that of the text, not of the addresses, so expected lists put the "v6"
        // lines last.
        std::sort(out.begin(), out.end());
        return out;
    }
    DispatchPeer peer_;
    std::string tag_;
};

// The rows are one script on one engine: each step works on what the earlier ones left, such as
// the rename of lpm that needs lpm to exist. Moving, adding or removing a row can change the
// results after it.
TEST_F(SetEngine, EveryOperationAnswersAsTheEngineDoes)
{
    const std::string big = std::to_string(5000000000ULL);
    // The calls are wrapped in lambdas so that building the table runs nothing; the loop below
    // makes them one by one in table order. Want is the engine's own code, such as -ENOENT for an
    // address that is not in the set.
    struct Case {
        const char *What;
        std::function<int()> Call;
        int Want;
    } cases[] = {
        {"create hash:net", [] { return QN_RTCIpsetHashNetCreate("s1", 0); }, 0},
        {"create again: exists folds into 0", [] { return QN_RTCIpsetHashNetCreate("s1", 0); }, 0},
        {"the engine has no \"hash\" kind", [] { return QN_RTCIpsetHashCreate("h1", 0); }, -EINVAL},
        {"nor \"tries\"", [] { return QN_RTCIpsetTriesCreate("t1", 0); }, -EINVAL},
        {"add", [] { return QN_RTCIpsetAddEntry("s1", "10.1.0.0/16"); }, 0},
        {"add v6", [] { return QN_RTCIpsetAddEntry("s1", "2001:db8::/64"); }, 0},
        {"test member", [] { return QN_RTCIpsetTestEntry("s1", "10.1.2.3"); }, 0},
        {"test stranger", [] { return QN_RTCIpsetTestEntry("s1", "10.2.0.1"); }, -ENOENT},
        {"strict test of the subnet", [] { return QN_RTCIpsetTestStrictEntry("s1", "10.1.0.0/16"); }, 0},
        {"strict test of an address inside", [] { return QN_RTCIpsetTestStrictEntry("s1", "10.1.2.3/32"); }, -ENOENT},
        {"del", [] { return QN_RTCIpsetDelEntry("s1", "2001:db8::/64"); }, 0},
        {"longest-prefix set", [] { return QN_RTCIpsetLPMCreate("lpm", 0); }, 0},
        {"raw lines with policy ids",
         [] {
             const char *cmd = "add lpm 10.0.0.0/8 policyid=5\nadd lpm 10.8.0.0/16 policyid=6\n";
             return QN_RTCIpsetCmd(cmd, strlen(cmd));
         },
         0},
        {"raw: a failing middle line, a good last line",
         [] {
             const char *cmd = "add nosuch 1.1.1.1\nadd lpm 10.7.0.0/16 policyid=6";
             return QN_RTCIpsetCmdWithWarnLog(cmd, 0);
         },
         0},
        {"raw: a failing last line", [] { return QN_RTCIpsetCmd("add lpm 10.6.0.0/16\nadd nosuch 1.1.1.1", 3); },
         -ENOENT},
        {"delete by policy id", [] { return QN_RTCIpsetLPMDelEntryByPolicyId("lpm", 5); }, 0},
        {"no entry holds it any more", [] { return QN_RTCIpsetLPMDelEntryByPolicyId("lpm", 5); }, -ENOENT},
        {"add with a time-out", [] { return QN_RTCIpsetAddEntryWithTimeout("lpm", "10.9.0.0/16", 600); }, 0},
        {"version above 32 bits", [] { return QN_RTCIpsetSetVersion("s1", 5000000000ULL); }, 0},
        {"super set", [] { return QN_RTCIpsetCreateSuperIgnoreExist("sup", 0); }, 0},
        {"super set again", [] { return QN_RTCIpsetCreateSuperIgnoreExist("sup", 0); }, 0},
        {"member", [] { return QN_RTCIpsetAddSubIpset("sup", "s1"); }, 0},
        {"super set answers through its member", [] { return QN_RTCIpsetTestEntry("sup", "10.1.9.9"); }, 0},
        {"rename", [] { return QN_RTCIpsetRename("lpm", "lpm2"); }, 0},
        {"temporary set", [] { return QN_RTCIpsetHashNetCreate("s2_tmp", 0); }, 0},
        {"its entry", [] { return QN_RTCIpsetAddEntry("s2_tmp", "192.168.0.0/24"); }, 0},
        {"second set", [] { return QN_RTCIpsetHashNetCreate("s2", 0); }, 0},
        {"move into place", [] { return QN_RTCIpsetMove("s2_tmp", "s2"); }, 0},
        {"moved content", [] { return QN_RTCIpsetTestEntry("s2", "192.168.0.7"); }, 0},
        {"move with a missing name", [] { return QN_RTCIpsetMove(nullptr, "s2"); }, -EINVAL},
        {"member removed", [] { return QN_RTCIpsetDelSubIpset("sup", "s1"); }, 0},
        {"flush", [] { return QN_RTCIpsetFlush("s2"); }, 0},
        {"flushed", [] { return QN_RTCIpsetTestEntry("s2", "192.168.0.7"); }, -ENOENT},
        {"destroy", [] { return QN_RTCIpsetDestroy("s2"); }, 0},
        {"destroy the super set with its members", [] { return QN_RTCIpsetDestroySuperRecurse("sup"); }, 0},
        {"destroy of a missing set", [] { return QN_RTCIpsetDestroy("s2"); }, -ENOENT},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.Call(), c.Want) << c.What;
    // Comes from the last row, the second destroy of s2; -2 is -ENOENT.
    EXPECT_NE(LogText().find("QN_RTCIpsetDestroy failed(ret=-2 name=s2 mode=socket)"), std::string::npos);
    // The log repeats the whole command text with its line end inside, so the search string has to
    // contain the line break as well.
    EXPECT_NE(LogText().find("dispatch error code is -2 (cmd:add lpm 10.6.0.0/16\nadd nosuch 1.1.1.1)"),
              std::string::npos);
    EXPECT_EQ(Entries("lpm2"), (std::vector<std::string>{"10.7.0.0/16 0", "10.8.0.0/16 0", "10.9.0.0/16 timed"}))
        << "entries with their own time-outs; policy id 5's entry gone";
    // s1 outlives the recursive destroy of sup because it was taken out of sup a few rows before.
    // Its IPv6 entry was deleted by name.
    EXPECT_EQ(Entries("s1"), (std::vector<std::string>{"10.1.0.0/16 0"}));
}

TEST_F(SetEngine, ASecondCommandLineCannotRideInANameOrEntry)
{
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("keep", 0), 0);
    // The one entry serves as the witness: most rows try to flush or destroy this set, and finding
    // the entry at the end shows that none of those commands ran.
    ASSERT_EQ(QN_RTCIpsetAddEntry("keep", "10.0.0.0/8"), 0);
    struct Case {
        const char *What;
        std::function<int()> Call;
    } cases[] = {
        {"entry with a line end", [] { return QN_RTCIpsetAddEntry("keep", "10.1.0.0/16\ndestroy keep"); }},
        {"name with a line end", [] { return QN_RTCIpsetAddEntry("keep\nflush keep", "10.2.0.0/16"); }},
        {"name with a blank", [] { return QN_RTCIpsetDelEntry("keep 10.0.0.0/8", "x"); }},
        {"test entry with a line end", [] { return QN_RTCIpsetTestEntry("keep", "1.1.1.1\nflush keep"); }},
        {"create name", [] { return QN_RTCIpsetHashNetCreate("x\ndestroy keep", 0); }},
        {"destroy name", [] { return QN_RTCIpsetDestroy("keep\n"); }},
        {"flush name", [] { return QN_RTCIpsetFlush("a keep"); }},
        {"rename target", [] { return QN_RTCIpsetRename("keep", "k2\nflush keep"); }},
        {"member name", [] { return QN_RTCIpsetAddSubIpset("keep", "a\nflush keep"); }},
        {"version name", [] { return QN_RTCIpsetSetVersion("keep\nflush keep", 1); }},
        {"policy id name", [] { return QN_RTCIpsetLPMDelEntryByPolicyId("keep\nflush keep", 1); }},
        {"missing entry", [] { return QN_RTCIpsetAddEntry("keep", nullptr); }},
        {"raw command without text", [] { return QN_RTCIpsetCmd(nullptr, 0); }},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.Call(), -QN_RTC_ERROR_INVALID_PARAM) << c.What;
    // Checked outside the table because the move gives -EINVAL where the other calls give
    // -QN_RTC_ERROR_INVALID_PARAM.
    EXPECT_EQ(QN_RTCIpsetMove("keep\nflush keep", "x"), -EINVAL) << "the move's own code";
    uint32_t n = 0;
    EXPECT_EQ(Entries("keep", &n), (std::vector<std::string>{"10.0.0.0/8 0"})) << "the set is unchanged";
    EXPECT_EQ(n, 1U);
}

TEST_F(SetEngine, EntryListsOfEachKind)
{
    // Builds four sets of different kinds with one text. The 0 speaks for the last line, so the
    // lists read below are what shows that the lines before it worked.
    ASSERT_EQ(QN_RTCIpsetCmd("create n1 hash:net 0\ncreate i1 hash:ip 0\ncreate p1 bitmap:port 0\n"
                             "create sup1 super 0\nadd n1 10.1.0.0/16\nadd n1 2001:db8::/64\nadd n1 10.2.3.4\n"
                             "add i1 192.0.2.1\nadd p1 443\nadd sup1 n1\n",
                             0),
              0);
    uint32_t n = 99;
    // A single address in a hash:net set is listed with its full prefix, /32. The hash:ip set
    // below prints the address without one, and the reader then stores mask 0.
    EXPECT_EQ(Entries("n1", &n), (std::vector<std::string>{"10.1.0.0/16 0", "10.2.3.4/32 0", "v6 2001:db8::/64 0"}));
    EXPECT_EQ(n, 3U);
    EXPECT_EQ(Entries("i1"), (std::vector<std::string>{"192.0.2.1/0 0"})) << "an address with its refcnt";
    EXPECT_TRUE(Entries("p1").empty()) << "ports are no addresses";
    EXPECT_TRUE(Entries("sup1").empty()) << "members are set ids";
    // A missing set is no error: the result is 0 with an empty list, so a caller cannot tell it
    // from a set without entries.
    EXPECT_TRUE(Entries("nosuch", &n).empty());
    // The count is written for a missing set too, replacing the 3 from the first call.
    EXPECT_EQ(n, 0U);
    List l;
    // Name and head are required, the count is optional.
    EXPECT_EQ(QN_RTCIpsetGetEntryList(nullptr, 0, &l.Head, nullptr), -QN_RTC_ERROR_INVALID_PARAM);
    EXPECT_EQ(QN_RTCIpsetGetEntryList("n1", 2, nullptr, nullptr), -QN_RTC_ERROR_INVALID_PARAM);
    EXPECT_EQ(QN_RTCIpsetGetEntryList("n1", 2, &l.Head, nullptr), 0) << "no count wanted";
    EXPECT_EQ(l.lines().size(), 3U);
}

TEST_F(SetEngine, DifferencesReadTheFileOnceAndRemoveIt)
{
    const std::string a = "da" + tag_, b = "db" + tag_;
    // Built the same way as the client builds it: the folder, then "diff_", the first name, "_"
    // and the second name. The order of the names counts.
    const std::string path = _QN_RTCIpsetDiffDir() + "/diff_" + a + "_" + b;
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(a.c_str(), 0), 0);
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(b.c_str(), 0), 0);
    for (const char *e : {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/24"})
        ASSERT_EQ(QN_RTCIpsetAddEntry(a.c_str(), e), 0);
    for (const char *e : {"10.2.0.0/16", "10.4.0.0/24"})
        ASSERT_EQ(QN_RTCIpsetAddEntry(b.c_str(), e), 0);
    {
        List one, two;
        EXPECT_EQ(QN_RTCIpsetDiff(a.c_str(), b.c_str(), &one.Head, &two.Head), 0);
        EXPECT_EQ(one.lines(), (std::vector<std::string>{"10.1.0.0/16 0", "10.3.0.0/24 0"}));
        EXPECT_EQ(two.lines(), (std::vector<std::string>{"10.4.0.0/24 0"}));
        // The file has to go after reading, or a later difference of the same two sets would meet
        // the old one.
        EXPECT_FALSE(qntest::FileExists(path)) << "the file is gone";
    }
    // Refusals before any command: missing heads, names that lead out of /tmp.
    List one, two;
    // With these names "/diff_" + 130 + "_" + 130 is already 267 characters before the folder is
    // added, which is beyond the 256-byte buffer for the path.
    const std::string longA(130, 'a'), longB(130, 'b');
    // Each row breaks one precondition. The names become part of a file name, so "/" in either of
    // them is refused; the second head is a column of its own so that a row can leave it out.
    struct Case {
        const char *A;
        const char *B;
        QN_LIST_HEAD *H2;
        int Want;
    } cases[] = {
        {a.c_str(), b.c_str(), nullptr, -QN_RTC_ERROR_INVALID_PARAM},
        {nullptr, b.c_str(), &two.Head, -QN_RTC_ERROR_INVALID_PARAM},
        {"../etc", b.c_str(), &two.Head, -EINVAL},
        {a.c_str(), "x/y", &two.Head, -EINVAL},
        {longA.c_str(), longB.c_str(), &two.Head, -EOVERFLOW},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QN_RTCIpsetDiff(c.A, c.B, &one.Head, c.H2), c.Want) << (c.A ? c.A : "(null)");
    // The name that "../etc" would have led to under /tmp; nothing may have been made there.
    EXPECT_FALSE(qntest::FileExists("/tmp/diff_../etc_" + b));
}

// The file goes into a folder of root's alone: what another user puts at the name the files once
// had in /tmp neither refuses the difference nor is read or touched.
TEST_F(SetEngine, AFilePlantedInTmpChangesNothing)
{
    const std::string a = "pa" + tag_, b = "pb" + tag_;
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(a.c_str(), 0), 0);
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(b.c_str(), 0), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry(a.c_str(), "10.5.0.0/16"), 0);
    const std::string planted = "/tmp/diff_" + a + "_" + b;
    qntest::WriteFile(planted, a + "\n10.66.0.0/16\n");
    // Giving a file to another user needs root. Without root the file stays with the caller and
    // the other checks still apply.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    }
    List one, two;
    EXPECT_EQ(QN_RTCIpsetDiff(a.c_str(), b.c_str(), &one.Head, &two.Head), 0);
    EXPECT_EQ(one.lines(), (std::vector<std::string>{"10.5.0.0/16 0"}));
    EXPECT_TRUE(two.lines().empty());
    // The content must be the same as before: the file is neither overwritten nor emptied.
    EXPECT_EQ(qntest::ReadFile(planted), a + "\n10.66.0.0/16\n");
    unlink(planted.c_str());
    // The folder of the file is root's alone.
    const std::string dir = _QN_RTCIpsetDiffDir();
    struct stat st;
    // With lstat a symbolic link in the folder's place would be reported as a link and fail
    // S_ISDIR, where stat would follow it.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // Mode & 077 keeps the bits of group and others: 0700 gives 0 and passes, 0750 gives 050 and
    // fails.
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0) << std::oct << st.st_mode;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dir.rfind("/tmp/qn_rtc_diff.", 0), 0U) << dir;
    _QN_RTCIpsetDiffDirRelease();
}

TEST_F(SetEngine, APlantedLinkAtTheDiffNameIsNeverFollowed)
{
    const std::string a = "la" + tag_, b = "lb" + tag_;
    // Asking for the folder here also makes sure that it exists before the link is put into it.
    const std::string path = _QN_RTCIpsetDiffDir() + "/diff_" + a + "_" + b;
    qntest::TempDir dir;
    const std::string target = dir.file("target");
    // The target is a well-formed difference for these two sets, so following the link would show
    // as an entry in the first list and not as a parse failure.
    qntest::WriteFile(target, a + "\n10.66.0.0/16\n");
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(a.c_str(), 0), 0);
    ASSERT_EQ(QN_RTCIpsetHashNetCreate(b.c_str(), 0), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    List one, two;
    // The engine fails to open its output file, so the client's call ends with the engine's code
    // and the reader is not reached. That is why the link is still there two checks later.
    EXPECT_EQ(QN_RTCIpsetDiff(a.c_str(), b.c_str(), &one.Head, &two.Head), -EINVAL) << "the engine refuses it";
    EXPECT_NE(LogText().find("fopen failed"), std::string::npos);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "a refused command leaves the name";
    // The reader itself, handed the planted name: refused, the name removed, the target kept.
    EXPECT_EQ(_RTCIpsetDiffGet(a.c_str(), b.c_str(), &one.Head, &two.Head), -ELOOP);
    EXPECT_TRUE(one.lines().empty());
    // A refusal by the reader removes the name as well, and lstat checks the link itself, not its
    // target. The FIFO and the file that follow depend on this, since mkfifo fails on a name that
    // exists.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(qntest::ReadFile(target), a + "\n10.66.0.0/16\n");
    // A FIFO or a file another user may write is refused the same way.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(_RTCIpsetDiffGet(a.c_str(), b.c_str(), &one.Head, &two.Head), -EINVAL);
    // The text is a valid difference again, so it is the mode alone that makes the reader refuse
    // it.
    qntest::WriteFile(path, a + "\n10.66.0.0/16\n");
    // Set with chmod because the umask would normally take the write bits for group and others
    // away when the file is created.
    chmod(path.c_str(), 0666);
    EXPECT_EQ(_RTCIpsetDiffGet(a.c_str(), b.c_str(), &one.Head, &two.Head), -EPERM);
    EXPECT_TRUE(one.lines().empty());
    EXPECT_FALSE(qntest::FileExists(path));
}

TEST_F(SetEngine, EntriesByNameGoOverImc)
{
    // Collects what the callback saw. Calls is never reset, so the later check for 1 also covers
    // the refused request made in between.
    struct Seen {
        size_t Bytes = 0;
        int Calls = 0;
    } seen;
    auto cb = [](const void *, size_t Bytes, void *Arg) -> QN_ERR_T {
        auto *s = static_cast<Seen *>(Arg);
        s->Bytes = Bytes;
        s->Calls++;
        // A value that no other step of the call produces, so getting 7 back shows that the
        // callback's result is handed through unchanged.
        return 7;
    };
    // The name is checked before anything is sent, so these checks come before the skip and run
    // without root too.
    EXPECT_EQ(QN_RTCIpsetGetEntriesByName("", cb, &seen), -EINVAL);
    EXPECT_EQ(QN_RTCIpsetGetEntriesByName(nullptr, cb, &seen), -EINVAL);
    EXPECT_NE(LogText().find("Invalid param  failed(22:Invalid argument)"), std::string::npos);
    if (geteuid() != 0)
        GTEST_SKIP() << "the IMC server answers root only";
    ASSERT_TRUE(peer_.StartImc());
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("byname", 0), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("byname", "10.5.0.0/16"), 0);
    EXPECT_EQ(QN_RTCIpsetGetEntriesByName("byname", cb, &seen), 7) << "the callback's result";
    EXPECT_EQ(seen.Calls, 1);
    // Only the size is looked at, since the callback gets the reply as raw bytes and not as a list
    // of entries.
    EXPECT_GT(seen.Bytes, 0U);
    EXPECT_LT(QN_RTCIpsetGetEntriesByName("nosuch", cb, &seen), 0);
    EXPECT_EQ(seen.Calls, 1) << "no callback after a refusal";
    // The missing callback does no harm here, because a refused request does not reach it.
    EXPECT_EQ(QN_RTCIpsetGetEntriesByName(std::string(80, 'b').c_str(), nullptr, nullptr), -ENOENT)
        << "a long name is cut to 63 characters and then not found";
}

// Runs the reader alone on text held in memory, without engine or peer; just the library's memory
// is needed for the list nodes.
TEST(DiffText, EntriesGoToTheSetNamedLast)
{
    ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
    // A line that starts with one of the two names switches the section, and the entries after it
    // go to that list. "abc" starts with "ab" and so opens the first section. A prefix above 32
    // becomes 0, and a time-out in the text is not taken over.
    struct Case {
        const char *What;
        std::string Text;
        std::vector<std::string> One;
        std::vector<std::string> Two;
    } cases[] = {
        {"both sections",
         "ab\n10.1.0.0/16\n10.2.0.0/24\nb\n2001:db8::/64\n",
         {"10.1.0.0/16 0", "10.2.0.0/24 0"},
         {"v6 2001:db8::/64 0"}},
        {"entries before the first name line are passed over", "10.9.0.0/16\nb\n10.4.0.0/24\n", {}, {"10.4.0.0/24 0"}},
        {"names compared without regard to case",
         "AB\n10.1.0.0/16\nB\n10.4.0.0/24\n",
         {"10.1.0.0/16 0"},
         {"10.4.0.0/24 0"}},
        {"a line that starts with the first name counts for it", "abc\n10.1.0.0/16\n", {"10.1.0.0/16 0"}, {}},
        {"prefix out of range and time-outs are not read", "ab\n10.1.0.0/33 timeout=5\n", {"10.1.0.0/0 0"}, {}},
        {"an empty file", "", {}, {}},
    };
    for (auto &c : cases) {
        List one, two;
        // The size includes the string's terminating zero byte. That keeps it above 0 for the
        // empty-file row, as fmemopen may refuse a size of 0. The buffer parameter is not const,
        // which is why the loop variable is not either.
        FILE *fp = fmemopen(&c.Text[0], c.Text.size() + 1, "r");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(_QN_RTCIpsetDiffRead(fp, "ab", "b", &one.Head, &two.Head), 0) << c.What;
        // The reader leaves the stream open, so closing it is up to its caller.
        fclose(fp);
        EXPECT_EQ(one.lines(), c.One) << c.What;
        EXPECT_EQ(two.lines(), c.Two) << c.What;
    }
}

// The entry-list reader on fixture replies of module 6.
class EntryListText : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_TRUE(peer_.Start());
        // The peer takes the place of the set module, so the replies can hold lines the real
        // engine would not give on demand.
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    }
    void TearDown() override
    {
        peer_.Stop();
        QN_FlexMsgRelease();
    }
    DispatchPeer peer_;
};

TEST_F(EntryListText, LinesOfTheRequestedSetOnly)
{
    // The general part before the first set line. It must not yield entries or be taken for a set.
    const std::string head = "Ipset:\nversion v.1\nArraySize:1024\nUseNum:2\nMemoryUsage:10(10B)\n\n";
    // Entries count only between the line of the wanted set and the next set line.
    // "timeout=exceeded" gives 0 and "timeout=600" gives 600. Prefix /40 is too long for IPv4 and
    // becomes 0, while 0x10 is read as 16. Ports, hardware addresses and member ids are skipped.
    // An error text in the reply still ends in 0 with an empty list.
    struct Case {
        const char *What;
        std::string Reply;
        const char *Name;
        // Given apart from the name because it sets how much is compared: with length 2, "ab" also
        // matches the set "abc".
        size_t Len;
        std::vector<std::string> Want;
    } cases[] = {
        {"time-outs of each line",
         head + "id:3 name:lpm type:hash:net,extension version:0 entrynum:4 mem:1(1B)\n"
                "10.1.0.0/16 timeout=exceeded policyid=1\n"
                "10.2.0.0/16 timeout=exceeded holdexpire=5 policyid=2\n"
                "10.3.0.0/16 timeout=600 addtime=9 policyid=3,4\n"
                "10.4.0.0/16 policyid=3\n",
         "lpm",
         3,
         {"10.1.0.0/16 0", "10.2.0.0/16 0", "10.3.0.0/16 600", "10.4.0.0/16 0"}},
        {"prefixes: too long, v6, radix, none",
         head + "id:1 name:n type:hash:net version:0 entrynum:4 mem:1(1B)\n10.0.0.0/40\n2001:db8::/64\n"
                "10.8.0.0/0x10\n10.9.9.9\n",
         "n",
         1,
         {"10.0.0.0/0 0", "v6 2001:db8::/64 0", "10.8.0.0/16 0", "10.9.9.9/0 0"}},
        {"address kinds that carry more",
         head + "id:1 name:i type:hash:ip version:0 entrynum:2 mem:1(1B)\n192.0.2.1 refcnt=2\n192.0.2.2, 80\n"
                "02:00:00:00:00:01\n443\n443(r2)\n",
         "i",
         1,
         {"192.0.2.1/0 0", "192.0.2.2/0 0"}},
        {"a super set's member ids are no entries",
         head + "id:5 name:sup type:super version:0 entrynum:2 mem:1(1B)\n3\n4\n",
         "sup",
         3,
         {}},
        {"the next set line ends the entries",
         head + "id:1 name:a type:hash:net version:0 entrynum:1 mem:1(1B)\n10.1.0.0/16\n"
                "id:2 name:b type:hash:net version:0 entrynum:1 mem:1(1B)\n10.2.0.0/16\n",
         "a",
         1,
         {"10.1.0.0/16 0"}},
        {"text after the last newline is not read",
         head + "id:1 name:a type:hash:net version:0 entrynum:2 mem:1(1B)\n10.1.0.0/16\n10.2.0.0/16",
         "a",
         1,
         {"10.1.0.0/16 0"}},
        {"only IpsetLen characters compared",
         head + "id:1 name:abc type:hash:net version:0 entrynum:1 mem:1(1B)\n10.1.0.0/16\n",
         "ab",
         2,
         {"10.1.0.0/16 0"}},
        {"the engine's error line", "Error happened when constructing set dump list: name=x, err=-2.\n", "x", 1, {}},
        {"a name too long", "Invalid ipset name length: xxxx.\n", "x", 1, {}},
        {"an empty reply", "", "x", 1, {}},
    };
    for (const auto &c : cases) {
        peer_.SetReplyText(c.Reply);
        List l;
        uint32_t n = 99;
        EXPECT_EQ(QN_RTCConfigIpsetGetEntryList(c.Name, c.Len, &l.Head, &n), 0) << c.What;
        EXPECT_EQ(l.lines(), c.Want) << c.What;
        // The count must match the list, and 0 has to be stored when nothing was found, since n
        // starts at 99.
        EXPECT_EQ(n, c.Want.size()) << c.What;
        // Calling back() on an empty vector is undefined, so the test stops here if no request
        // arrived.
        ASSERT_FALSE(peer_.Requests().empty());
        EXPECT_EQ(peer_.Requests().back(), "10 " + std::string(c.Name)) << "type 10, the name alone";
    }
}

// The texts the dispatch back end sends, exactly, with the fixture's answer.
TEST_F(EntryListText, CommandTextsAreExact)
{
    peer_.SetReplyCode(0);
    const std::string longer(3000, 'x');
    struct Case {
        std::function<int()> Call;
        std::string Want;
    } cases[] = {
        {[] { return QN_RTCConfigIpsetHashNetCreate("s", 7); }, "1 create s hash:net 7"},
        {[] { return QN_RTCConfigIpsetLPMCreate("s", 0); }, "1 create s hash:net,extension 0"},
        {[] { return QN_RTCConfigIpsetCreateSuper("s", 4294967295U); }, "1 create s super 4294967295"},
        {[] { return QN_RTCConfigIpsetDestroy("s"); }, "2 destroy s "},
        {[] { return QN_RTCConfigIpsetDestroySuperRecurse("s"); }, "2 destroy s recurse"},
        {[] { return QN_RTCConfigIpsetAddEntry("s", "1.2.3.4/24"); }, "3 add s 1.2.3.4/24"},
        {[] { return QN_RTCConfigIpsetAddEntryWithTimeout("s", "1.2.3.4", 60); }, "3 add s 1.2.3.4 timeout=60"},
        {[] { return QN_RTCConfigIpsetAddSubIpset("sup", "m"); }, "3 add sup m"},
        {[] { return QN_RTCConfigIpsetCmd("add a 1.1.1.1\nadd b 2.2.2.2\n", 0, 2); },
         "3 add a 1.1.1.1\nadd b 2.2.2.2\n"},
        {[] { return QN_RTCConfigIpsetDelEntry("s", "1.2.3.4"); }, "4 del s 1.2.3.4"},
        {[] { return QN_RTCConfigIpsetDelSubIpset("sup", "m"); }, "4 del sup m"},
        {[] { return QN_RTCConfigIpsetLPMDelEntryByPolicyId("vpn1_LPMPolicy", 9); },
         "4 del vpn1_LPMPolicy 0.0.0.0/32 policyid=9"},
        {[] { return QN_RTCConfigIpsetTestEntry("QNCon_PortSet", "8080"); }, "5 test QNCon_PortSet 8080"},
        {[] { return QN_RTCConfigIpsetTestStrictEntry("s", "1.2.3.4"); }, "5 test strict s 1.2.3.4"},
        {[] { return QN_RTCConfigIpsetRename("a", "b"); }, "6 rename a b"},
        {[] { return RTCConfigIpsetDiffCmd("a", "b"); }, "7 diff a b " + _QN_RTCIpsetDiffDir() + "/diff_a_b"},
        {[] { return QN_RTCConfigIpsetMove("a_tmp", "a"); }, "8 move a_tmp a"},
        {[] { return QN_RTCConfigIpsetFlush("s"); }, "9 flush s"},
        {[] { return QN_RTCConfigIpsetSetVersion("s", 5000000000ULL); }, "11 set_version s 5000000000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.Call(), 0) << c.Want;
        EXPECT_EQ(peer_.Requests().back(), c.Want);
    }
    EXPECT_EQ(QN_RTCConfigIpsetCmd(longer.c_str(), 0, 2), 0) << "Len 0 still sends the whole text";
    EXPECT_EQ(peer_.Requests().back(), "3 " + longer);
    LogText(true);
    EXPECT_EQ(QN_RTCConfigIpsetTestEntry("QNCon_PortSet", "9"), 0);
    EXPECT_EQ(LogText().find("QNCon_PortSet"), std::string::npos) << "the plain test logs nothing";
    // Remembered so that the check at the end can show that the refused command added no request.
    const size_t before = peer_.Requests().size();
    // Chosen to pass the limit with the path: 23 characters of folder, 6 of "/diff_" and 123 + 1 +
    // 123 for the names make 276, and the buffer holds 256.
    const std::string a(123, 'a'), b(123, 'b');
    EXPECT_EQ(RTCConfigIpsetDiffCmd(a.c_str(), b.c_str()), -EOVERFLOW);
    EXPECT_NE(LogText().find("buffer is out of size(len = 276 size = 256)."), std::string::npos);
    EXPECT_EQ(peer_.Requests().size(), before) << "nothing sent";
    _QN_RTCIpsetDiffDirRelease();
}

// The datapath's code comes back unchanged from each call in the table; what differs is the
// logging. Create and destroy add the details of the operation, the raw command adds its text,
// flush logs the bare code, and the plain test and add say nothing.
TEST_F(EntryListText, DatapathCodesAndFailuresAreLogged)
{
    struct Case {
        std::function<int()> Call;
        int Code;
        const char *Logged; // null: no error line
    } cases[] = {
        {[] { return QN_RTCConfigIpsetHashNetCreate("s", 7); }, -22,
         "dispatch error code is -22 (op=create set=s type=hash:net init=7 cmd:create s hash:net 7)"},
        {[] { return QN_RTCConfigIpsetDestroy("s"); }, -2,
         "dispatch error code is -2 (op=destroy set=s recurse=0 cmd:destroy s )"},
        {[] { return QN_RTCConfigIpsetFlush("s"); }, -2, "dispatch error code is -2\n"},
        {[] { return QN_RTCConfigIpsetCmd("x\n", 2, 3); }, -22, "dispatch error code is -22 (cmd:x\n)"},
        {[] { return QN_RTCConfigIpsetTestEntry("s", "1.1.1.1"); }, -2, nullptr},
        {[] { return QN_RTCConfigIpsetAddEntry("s", "1.1.1.1"); }, -2, nullptr},
    };
    for (const auto &c : cases) {
        peer_.SetReplyCode(c.Code);
        // Clears the log first. Without this the rows that expect no error line would find those
        // of the rows before them.
        LogText(true);
        EXPECT_EQ(c.Call(), c.Code);
        if (c.Logged != nullptr)
            EXPECT_NE(LogText().find(c.Logged), std::string::npos) << c.Logged << "\n" << LogText();
        else
            EXPECT_EQ(LogText().find("dispatch error"), std::string::npos) << LogText();
    }
    // A datapath that is gone: the exchange's own codes.
    peer_.StopServer();
    // With no server there is no datapath code to pass on. Add and the entry list report the
    // failed exchange with the library's code, while the move reports -EIO.
    EXPECT_EQ(QN_RTCConfigIpsetAddEntry("s", "1.1.1.1"), -QN_RTC_ERROR_DISPATCH_FAILED);
    EXPECT_EQ(QN_RTCConfigIpsetMove("a", "b"), -EIO);
    List l;
    // This is the case where the entry list does fail: an error text inside a reply gives 0, but a
    // reply that never came does not.
    EXPECT_EQ(QN_RTCConfigIpsetGetEntryList("s", 1, &l.Head, nullptr), -QN_RTC_ERROR_DISPATCH_FAILED);
}

} // namespace
