// The /proc back ends of the set and LTT families on fixture files: run by
// tests/stubs/proc_fixture.py (ctest librtc_proc_fixture), which puts a folder of this test's
// own in place of its /proc/net; skipped elsewhere. A FIFO captures what each call writes, a
// link to /dev/full refuses every write, a missing file fails the open.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "librtc/linuxRtcConfigIpset.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/linuxRtcLttTunnel.h"
#include "librtc/linuxRtcProcIpset.h"
#include "librtc/linuxRtcProcLttTunnel.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/common/qn_test_common.h"

namespace {

// Drives the ipset and LTT tunnel calls of the /proc back end and compares the bytes they write,
// the results they parse and the codes they return. SetUp makes the folders first; a test then
// puts at a control path what its case needs: a Capture for writes, plain text for reads, nothing
// or a symlink for failures. The tests share these paths, so a test replaces what it finds and has
// to remove what a later one must not meet.
const char *kDir = "/proc/net/qn-conf";
const char *kSet = "/proc/net/qn-conf/ipset";
const char *kTunnels = "/proc/net/qn-conf/ltt/tunnels";
const char *kCmd = "/proc/net/qn-conf/ltt/cmd";

// A FIFO at Path whose every write this test reads back.
class Capture {
public:
    // The unlink comes first because mkfifo fails with EEXIST on anything already at the path,
    // such as a listing or link from another test. The checks are EXPECT ones, since an ASSERT
    // returns from its function and does not compile in a constructor.
    explicit Capture(const char *Path) : path_(Path)
    {
        unlink(Path);
        EXPECT_EQ(mkfifo(Path, 0600), 0) << Path;
        // Held open for reading and writing: writers never wait, and the pipe never ends.
        fd_ = open(Path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Capture()
    {
        if (fd_ >= 0)
            close(fd_);
        // A FIFO left behind would have no reader, and a later blocking open for writing on this
        // path would hang.
        unlink(path_.c_str());
    }
    // What was written since the last call.
    std::string Take()
    {
        std::string out;
        char buf[4096];
        // With O_NONBLOCK an empty pipe makes read return -1 with EAGAIN, which ends the loop. End
        // of file can't end it, because fd_ is itself an open writer; without the flag the last
        // read would hang.
        for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class ProcBackEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tested before anything else, because the steps below and the tests create and unlink
        // paths under /proc/net.
        if (getenv("QN_PROC_FIXTURE") == nullptr)
            GTEST_SKIP() << "runs under tests/stubs/proc_fixture.py";
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
        // Parent before children. The results go unchecked because an earlier test in the same run
        // may have made the folders, and mkdir then fails with EEXIST.
        mkdir(kDir, 0755);
        mkdir("/proc/net/qn-conf/ltt", 0755);
        mkdir("/proc/net/qn-conf/ipset-RDOnly", 0755);
    }
    // Google Test calls this after a skipped SetUp too, so the release can run with no init before
    // it.
    void TearDown() override { QN_FlexMsgRelease(); }
};

TEST_F(ProcBackEnd, SetCommandLines)
{
    Capture cap(kSet);
    // Lengths on both sides of the limits. "add s " plus 250 characters makes 256 before the
    // newline and is refused, while "test s " plus the same 250 makes 257 and passes; with 505 it
    // makes 512 and is refused as well.
    const std::string name31(31, 'n'), name32(32, 'n'), long250(250, 'e'), long505(505, 'e');
    // A case holds a deferred call, the code it must return and the exact bytes it must write; an
    // empty Line demands that nothing reached the file. Some lambdas hold the long strings by
    // reference, so those must outlive the loop.
    struct Case {
        const char *What;
        std::function<int()> Call;
        int Want;
        std::string Line;
    } cases[] = {
        {"hash", [] { return QN_RTCProcIpsetHashCreate("s", 5); }, 0, "create s hash 5\n"},
        {"hash:net", [] { return QN_RTCProcIpsetHashNetCreate("s", 0); }, 0, "create s hash:net 0\n"},
        {"longest prefix", [] { return QN_RTCProcIpsetLPMCreate("s", 0); }, 0, "create s hash:net,extension 0\n"},
        {"tries", [] { return QN_RTCProcIpsetTriesCreate("s", 1); }, 0, "create s tries 1\n"},
        {"super", [] { return QN_RTCProcIpsetCreateSuper("s", 2); }, 0, "create s super 2\n"},
        {"31 characters", [&] { return QN_RTCProcIpsetHashNetCreate(name31.c_str(), 0); }, 0,
         "create " + name31 + " hash:net 0\n"},
        {"32 characters", [&] { return QN_RTCProcIpsetHashNetCreate(name32.c_str(), 0); }, -3, ""},
        {"destroy", [] { return QN_RTCProcIpsetDestroy("s"); }, 0, "destroy s\n"},
        {"destroy recurse", [] { return QN_RTCProcIpsetDestroySuperRecurse("s"); }, 0, "destroy s recurse\n"},
        {"flush", [] { return QN_RTCProcIpsetFlush("s"); }, 0, "flush s\n"},
        {"add", [] { return QN_RTCProcIpsetAddEntry("s", "10.0.0.0/8"); }, 0, "add s 10.0.0.0/8\n"},
        {"add with time-out", [] { return QN_RTCProcIpsetAddEntryWithTimeout("s", "1.1.1.1", 30); }, 0,
         "add s 1.1.1.1 timeout=30\n"},
        {"member", [] { return QN_RTCProcIpsetAddSubIpset("sup", "m"); }, 0, "add sup m\n"},
        {"del", [] { return QN_RTCProcIpsetDelEntry("s", "1.1.1.1"); }, 0, "del s 1.1.1.1\n"},
        {"del member", [] { return QN_RTCProcIpsetDelSubIpset("sup", "m"); }, 0, "del sup m\n"},
        {"del by policy", [] { return QN_RTCProcIpsetLPMDelEntryByPolicyId("l", 4); }, 0,
         "del l 0.0.0.0/32 policyid=4\n"},
        {"diff: into the process's own folder", [] { return RTCProcIpsetDiffCmd("a", "b"); }, 0,
         "diff a b " + _QN_RTCIpsetDiffDir() + "/diff_a_b\n"},
        {"rename", [] { return QN_RTCProcIpsetRename("a", "b"); }, 0, "rename a b\n"},
        {"move: no newline", [] { return QN_RTCProcIpsetMove("a", "b"); }, 0, "move a b"},
        {"move without a name", [] { return QN_RTCProcIpsetMove(nullptr, "b"); }, -EINVAL, ""},
        {"test", [] { return QN_RTCProcIpsetTestEntry("s", "1.1.1.1"); }, 0, "test s 1.1.1.1\n"},
        {"strict test: two blanks", [] { return QN_RTCProcIpsetTestStrictEntry("s", "1.1.1.1"); }, 0,
         "test strict  s 1.1.1.1\n"},
        {"version: two blanks", [] { return QN_RTCProcIpsetSetVersion("s", 5000000000ULL); }, 0,
         "set_version  s 5000000000\n"},
        {"an add line of 256 characters", [&] { return QN_RTCProcIpsetAddEntry("s", long250.c_str()); }, -3, ""},
        {"a test line of the same length fits", [&] { return QN_RTCProcIpsetTestEntry("s", long250.c_str()); }, 0,
         "test s " + long250 + "\n"},
        {"a test line of 512", [&] { return QN_RTCProcIpsetTestEntry("s", long505.c_str()); }, -3, ""},
        {"a null name", [] { return QN_RTCProcIpsetFlush(nullptr); }, -1, ""},
        {"a name with a line end", [] { return QN_RTCProcIpsetFlush("a\nflush b"); }, -1, ""},
        {"raw lines, one write each", [] { return QN_RTCProcIpsetCmd("add a 1.1.1.1\nadd b 2.2.2.2\n", 0, 2); }, 1,
         "add a 1.1.1.1\nadd b 2.2.2.2\n"},
        {"raw: the part after the last newline is not sent",
         [] { return QN_RTCProcIpsetCmd("add a 1.1.1.1\nadd b", 0, 3); }, 1, "add a 1.1.1.1\n"},
        {"raw: no complete line", [] { return QN_RTCProcIpsetCmd("add a 1.1.1.1", 0, 2); }, 0, ""},
    };
    for (const auto &c : cases) {
        // The raw command call has its own scale: 1 when complete lines were sent, 0 when the text
        // held none. The other calls return 0 for success.
        EXPECT_EQ(c.Call(), c.Want) << c.What;
        // Read straight after the call, even if its code was wrong, so that the next case starts
        // with an empty FIFO and a stray write is blamed on the call that made it.
        EXPECT_EQ(cap.Take(), c.Line) << c.What;
    }
    // Left until after the loop, because the diff case needs the folder and its expected line
    // contains the path.
    _QN_RTCIpsetDiffDirRelease();
}

TEST_F(ProcBackEnd, RefusedAndMissingControlFiles)
{
    unlink(kSet);
    EXPECT_EQ(QN_RTCProcIpsetFlush("s"), -ENOENT) << "the module is not loaded";
    // The raw call does not pass errno on as the one-line calls do: a failed open is -6 here, a
    // refused write -8 below.
    EXPECT_EQ(QN_RTCProcIpsetCmd("flush s\n", 0, 2), -6);
    ASSERT_EQ(symlink("/dev/full", kSet), 0);
    // /dev/full fails a write with ENOSPC, yet -EIO is expected: the errno of the open is handed
    // on, that of the write is not.
    EXPECT_EQ(QN_RTCProcIpsetFlush("s"), -EIO) << "a refused line";
    EXPECT_EQ(QN_RTCProcIpsetCmd("flush s\nflush t\n", 0, 2), -8);
    unlink(kSet);
    unlink(kTunnels);
    QN_RTC_LTT_TUNNEL_INFO t = {};
    EXPECT_EQ(QN_RTCProcLttTunnelDel(&t), -ENOENT);
    // Starts at 3 so that the reset to 0 on failure can be seen.
    int32_t count = 3;
    EXPECT_EQ(QN_RTCProcGetLttTunnelInfo(&count), nullptr);
    EXPECT_EQ(count, 0);
    QN_CONN_CONF_PARAM p = {};
    // Depends on kCmd being absent although it is not unlinked here; the test that creates that
    // file removes it at its end.
    EXPECT_EQ(QN_RTCProcGetConnParam(&p), -6);
}

TEST_F(ProcBackEnd, EntryListsFromTheListings)
{
    // Set a lists four entries under a header that says entrynum:3, and four are expected back, so
    // the count comes from the lines. The address without a prefix and the one with /40, which is
    // above 32, both come back with mask 0.
    const std::string listing = "Ipset:\nversion v.1\n\n"
                                "id:1 name:a type:hash:net,extension version:0 entrynum:3 mem:1(1B)\n"
                                "10.1.0.0/24 timeout=300 policyid=1\n10.2.0.0/16\n10.3.0.1\n10.4.0.0/40\n"
                                "id:2 name:b type:hash:net version:0 entrynum:1 mem:1(1B)\n10.9.0.0/16\n";
    unlink(kSet);
    qntest::WriteFile(kSet, listing);
    // Set d is found through its single listing, a and b through the combined one. Set c is in
    // neither and e has a listing without an id line; both give an empty list and still return 0.
    struct Case {
        const char *Name;
        const char *Single; // the single-set listing, or none
        std::vector<uint32_t> Masks;
        std::vector<uint32_t> Timeouts;
    } cases[] = {
        {"a", nullptr, {24, 16, 0, 0}, {300, 0, 0, 0}},
        {"b", nullptr, {16}, {0}},
        {"c", nullptr, {}, {}},
        {"d", "id:4 name:d type:hash:net version:0 entrynum:1 mem:1(1B)\n10.7.0.0/8\n", {8}, {0}},
        {"e", "10.7.0.0/8\n", {}, {}},
    };
    for (const auto &c : cases) {
        const std::string single = std::string("/proc/net/qn-conf/ipset-RDOnly/") + c.Name;
        if (c.Single != nullptr)
            qntest::WriteFile(single, c.Single);
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        // Set to 99 so that a count of 0 must have been written by the call.
        uint32_t n = 99;
        EXPECT_EQ(QN_RTCProcIpsetGetEntryList(c.Name, strlen(c.Name), &head, &n), 0) << c.Name;
        std::vector<uint32_t> masks, timeouts;
        QN_RTCIPMaskStrNode *node;
        QN_ListForEachEntry(node, &head, List)
        {
            masks.push_back(node->IpMask.Mask);
            timeouts.push_back(node->Timeout);
        }
        EXPECT_EQ(masks, c.Masks) << c.Name;
        EXPECT_EQ(timeouts, c.Timeouts) << c.Name;
        EXPECT_EQ(n, c.Masks.size()) << c.Name;
        QN_RTCIpsetReleaseEntryList(&head);
        unlink(single.c_str());
    }
    QN_LIST_HEAD head;
    QN_InitListHead(&head);
    EXPECT_EQ(QN_RTCProcIpsetGetEntryList(nullptr, 0, &head, nullptr), -1);
    // Joined to the ipset-RDOnly folder, "../other" would resolve to this very file, whose header
    // even carries that name. The lookup would succeed if the name were not refused, so -1 proves
    // the check.
    qntest::WriteFile("/proc/net/qn-conf/other", "id:1 name:../other type:hash:net\n10.1.0.0/16\n");
    EXPECT_EQ(QN_RTCProcIpsetGetEntryList("../other", 8, &head, nullptr), -1) << "a name never leads elsewhere";
    EXPECT_TRUE(QN_ListEmpty(&head));
    unlink(kSet);
    EXPECT_EQ(QN_RTCProcIpsetGetEntryList("a", 1, &head, nullptr), -6) << "neither listing";
}

TEST_F(ProcBackEnd, LttLinesTableAndLoadTime)
{
    {
        // The inner scope removes the FIFO before a plain table file is written at the same path
        // further down.
        Capture cap(kTunnels);
        QN_RTC_LTT_TUNNEL_INFO t = {};
        t.NetId = 1;
        t.Label = 2;
        t.VNI = 3;
        // Addresses are numbers with the first octet in the top byte: 0x0A000001 is printed as
        // 10.0.0.1.
        t.LocalIp = 0x0A000001;
        t.PeerIp = 0x0A000002;
        t.Link[0] = 5;
        t.TcpTun = 2;
        EXPECT_EQ(QN_RTCProcLttTunnelClientAdd(&t), 0);
        EXPECT_EQ(cap.Take(), "+vni=3 netid=1 label=2 localip=10.0.0.1 peerip=10.0.0.2 link=5,0,0,0,0,0 tcptun=2 "
                              "sla=0,0,0,0,0,0,0,0\n");
        EXPECT_EQ(QN_RTCProcLttTunnelServerAdd(&t), 0);
        // The server call marks the caller's own struct as passive, and its line carries passive=1
        // where the client line has the link list.
        EXPECT_EQ(t.Passive, 1);
        EXPECT_EQ(cap.Take(),
                  "+vni=3 netid=1 label=2 localip=10.0.0.1 peerip=10.0.0.2 passive=1 tcptun=2 sla=0,0,0,0,0,0,0,0\n");
        // Set only now because the add lines do not contain it; the delete line names the tunnel
        // by vni, netid and label and adds this value.
        t.Timestamp = 123;
        EXPECT_EQ(QN_RTCProcLttTunnelDel(&t), 0);
        EXPECT_EQ(cap.Take(), "-vni=3 netid=1 label=2 timestamp=123\n");
        EXPECT_EQ(QN_RTCProcLttTunnelServerAdd(nullptr), -1);
    }
    {
        Capture cap(kCmd);
        // Only the first member shows up in the written line.
        QN_CONN_CONF_PARAM p = {100, 0};
        EXPECT_EQ(QN_RTCProcSetConnParam(&p), 0);
        EXPECT_EQ(cap.Take(), "max_delay_bottom: 100\n");
    }
    // The first line is a heading and must not be counted, so one data row gives a count of 1.
    qntest::WriteFile(kTunnels,
                      "NetId:Label:VNI passive ...\n"
                      "1:2:3 0 1 2 4,5,6,7,8,9 100 10.0.0.1 10.0.0.2 a b c 3,9 2/1 Up 0 1 5 10/12 3/4 0/0/1/1 "
                      "8/9 1/1 0/0/0/0 123 77 1000/2000/10/20 1500/2500/15/25\n");
    int32_t count = 0;
    QN_LIST_HEAD *head = QN_RTCProcGetLttTunnelInfo(&count);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(count, 1);
    QN_RTCLttTunnelRelease(head);
    qntest::WriteFile(kCmd, "max_delay_bottom: 100\nLoadTime: 123\n");
    QN_CONN_CONF_PARAM p = {};
    EXPECT_EQ(QN_RTCProcGetConnParam(&p), 0);
    EXPECT_EQ(p.LoadTimestamp, 123U);
    unlink(kTunnels);
    unlink(kCmd);
}

} // namespace
