// The /proc back end of the policy family on fixture files: run by tests/stubs/proc_fixture.py
// (ctest librtc_policy_proc_fixture), which puts a folder of this test's own in place of its
// /proc/net; skipped elsewhere. A FIFO captures what each call writes; tables are plain files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "librtc/linuxRtcPolicy.h"
#include "librtc/linuxRtcProcPolicy.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/qn_flex_msg.h"

namespace {

// Stands in for one table file so that a test can read back what a library call wrote there. It
// has to exist before the call that opens its path, and it removes the path when it goes out of
// scope, which MissingFilesAnswerTheOpensCode relies on.
class Fifo {
public:
    explicit Fifo(const char *Path) : path_(Path)
    {
        // A path left by an earlier run would make mkfifo fail with EEXIST. When there is no such
        // path the unlink fails without harm.
        unlink(Path);
        EXPECT_EQ(mkfifo(Path, 0600), 0) << Path;
        // On Linux O_RDWR makes this object reader and writer at once, so another open for writing
        // finds a reader, and the bytes stay in the pipe after that writer closes. O_NONBLOCK lets
        // Take stop on an empty pipe instead of hanging.
        fd_ = open(Path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    std::string Take()
    {
        std::string out;
        char buf[8192];
        // The object's own descriptor counts as a writer, so an empty pipe gives -1 with EAGAIN
        // rather than end of file, and that ends the loop. Reading drains the pipe, so the next
        // check starts from nothing.
        for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

void WriteText(const char *Path, const std::string &Text)
{
    // Mode "w" truncates, so a second call for the same path replaces the table instead of adding
    // to it.
    FILE *f = fopen(Path, "w");
    // A fatal assertion leaves this helper but not the test that called it, and it needs a
    // function returning void.
    ASSERT_NE(f, nullptr) << Path;
    fputs(Text.c_str(), f);
    fclose(f);
}

class ProcPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stands before the first step that touches /proc/net. The skip returns from SetUp, and
        // gtest then leaves out the test body.
        if (getenv("QN_PROC_FIXTURE") == nullptr)
            GTEST_SKIP() << "runs under tests/stubs/proc_fixture.py";
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
        // mkdir makes one level at a time, so the parent goes first. The results are not checked:
        // a folder that an earlier test made gives EEXIST, which is fine here.
        mkdir("/proc/net/qn-conf", 0755);
        mkdir("/proc/net/qn-conf/ltt", 0755);
    }
    void TearDown() override { QN_FlexMsgRelease(); }
};

QN_RTCPolicyConfig Example()
{
    QN_RTCPolicyConfig p;
    // The zeros matter: groups whose Num stays 0 and parameters left unset add nothing to the rule
    // text.
    memset(&p, 0, sizeof(p));
    p.Zone = 2;
    p.Id = 100;
    p.DualFlag = 1;
    p.Match.SrcIp.Num = 2;
    p.Match.SrcIp.Ip[0] = 0x0A010000;
    p.Match.SrcIp.Mask[0] = 16;
    p.Match.SrcIp.Ip[1] = 0x0A020304;
    p.Match.DstPort.Num = 1;
    p.Match.DstPort.LowerPort[0] = 443;
    p.Match.ProtoGroup.Num = 1;
    p.Match.ProtoGroup.Proto[0] = 6;
    p.Action.OutputNum = 2;
    p.Action.OutputId[0] = 7;
    p.Action.OutputId[1] = 9;
    p.Action.OutputType = 1;
    p.Action.WanParam = {1, 3, 1};
    return p;
}

TEST_F(ProcPolicy, RuleLinesIntoTheTables)
{
    Fifo policy(QN_RTC_PROC_POLICY_TABLE), snat(QN_RTC_PROC_SNAT_TABLE);
    QN_RTCPolicyConfig p = Example();
    p.Match.EthTypeGroup.Num = 1;
    p.Match.EthTypeGroup.EthType[0] = 2048;
    EXPECT_EQ(QN_RTCProcPolicyConfigAdd(&p), 0);
    EXPECT_EQ(policy.Take(), "insert zone=2 preid=0 id=100 revalflag=0 dualflag=1 excluflag=0 "
                             "match=(srcip=10.1.0.0/16,10.2.3.4/32;dstport=443;ethtype=2048;proto=6;) "
                             "actions=(outputid=7,9;outputidtype=1;outputstrategy=0;priority=3;acce=1;)\n");
    // The record still holds two outputs, yet the SNAT line leaves them out and keeps the WAN's
    // priority and acce. With the address at 0 the action is the bare word "snat;".
    p.Action.Snat.IsSet = 1;
    EXPECT_EQ(QN_RTCProcSnatConfigAdd(&p), 0);
    EXPECT_EQ(snat.Take(), "insert zone=2 preid=0 id=100 revalflag=0 dualflag=1 excluflag=0 "
                           "match=(srcip=10.1.0.0/16,10.2.3.4/32;dstport=443;ethtype=2048;proto=6;) "
                           "actions=(priority=3;acce=1;snat;)\n");
    // 64 addresses of 19 characters each need more than the first 1024 bytes: one write still.
    QN_RTCPolicyConfig big = Example();
    big.Match.SrcIp.Num = 64;
    for (int i = 0; i < 64; i++)
        big.Match.SrcIp.Ip[i] = 0xFFFFFFFF;
    EXPECT_EQ(QN_RTCProcPolicyConfigAdd(&big), 0);
    const std::string text = policy.Take();
    EXPECT_GT(text.size(), 1024u);
    EXPECT_EQ(text.back(), '\n');
    // The last address runs straight into ";dstport", so the list is whole and has no trailing
    // comma. Entry 0 keeps the /16 of Example, the others have /32.
    EXPECT_NE(text.find("255.255.255.255/32;dstport"), std::string::npos);
    // The largest 32-bit value shows that zone and id are printed unsigned; a signed format would
    // give -1.
    EXPECT_EQ(QN_RTCProcPolicyConfigDel(4294967295U, 4294967295U), 0);
    EXPECT_EQ(policy.Take(), "delete zone=4294967295 id=4294967295\n");
    EXPECT_EQ(QN_RTCProcPolicyConfigAddByStr("insert zone=1 abc", 8), 0);
    EXPECT_EQ(policy.Take(), "insert z") << "exactly the size given, no line end";
    EXPECT_EQ(QN_RTCProcPolicyConfigAdd(nullptr), -1);
    // An output count outside 1 to 8 writes nothing on the DNS table.
    QN_RTCPolicyConfig none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(QN_RTCProcDnsPolicyConfigAdd(&none), -1);
}

TEST_F(ProcPolicy, DoublingAppendStep)
{
    uint32_t size = 4, len = 0;
    char *buf = static_cast<char *>(QN_LibrtcMemAlloc(size));
    ASSERT_NE(buf, nullptr);
    memset(buf, 0, size);
    EXPECT_EQ(_QN_RTCPolicyReallocSprintf(&buf, &size, &len, "%s", "abc"), 0);
    EXPECT_EQ(size, 4u) << "three characters fit the four bytes' free room with their zero";
    // 3 + 9 characters and the closing zero need 13 bytes, so the size doubles from 4 over 8 to
    // 16. The buffer may move, which is why its address is passed.
    EXPECT_EQ(_QN_RTCPolicyReallocSprintf(&buf, &size, &len, "%s", "defghijkl"), 0);
    EXPECT_EQ(size, 16u);
    EXPECT_STREQ(buf, "abcdefghijkl");
    EXPECT_EQ(len, 12u);
    const std::string huge(1024, 'x');
    // 12 + 1024 characters and the zero would need 1037 bytes. The refused append leaves the
    // earlier text in place and the buffer still with the caller.
    EXPECT_EQ(_QN_RTCPolicyReallocSprintf(&buf, &size, &len, "%s", huge.c_str()), -2);
    EXPECT_STREQ(buf, "abcdefghijkl");
    QN_LibrtcMemFree(buf);
}

TEST_F(ProcPolicy, RateLimitRevalidationAndNatSwitchLines)
{
    Fifo rl(QN_RTC_PROC_RATELIMIT_TABLE), flow(QN_RTC_PROC_FLOW_TABLE), cmd(QN_RTC_PROC_LTT_CMD);
    QN_RTCRatelimitConfig all = {7, 1000, 20000, 500, 10};
    QN_RTCRatelimitConfig zeros = {7, 0, 0, 0, 10};
    // Where points at one of the Fifos above, which outlive the table. Lines are compared whole,
    // so their ends count: the update line stops after a space, the others with a newline. A
    // switch value of 5 is written as 1.
    struct Case {
        const char *What;
        std::function<int32_t()> Call;
        int32_t Want;
        Fifo *Where;
        std::string Line;
    } cases[] = {
        {"update", [&] { return QN_RTCProcRatelimitUpdate(&all); }, 0, &rl,
         "update id=7 BucketRate=1000 CBS=20000 TokenBonus=500 "},
        {"update with zeros", [&] { return QN_RTCProcRatelimitUpdate(&zeros); }, 0, &rl, "update id=7 "},
        {"add", [&] { return QN_RTCProcRatelimitAdd(&zeros); }, 0, &rl, "add id=7 BucketRate=0 CBS=0\n"},
        {"config", [&] { return QN_RTCProcRatelimitConfig(&all); }, 0, &rl, "config report_interval=10\n"},
        {"delete", [] { return QN_RTCProcRatelimitDelById(4294967295U); }, 0, &rl, "delete id=4294967295\n"},
        {"null record", [] { return QN_RTCProcRatelimitAdd(nullptr); }, -1, &rl, ""},
        {"revalidate", [] { return QN_RTCProcFlowRevalidate(); }, 0, &flow, "revalidate\n"},
        {"H.323 on with 5", [] { return QN_RTCProcNATEnalbe(QN_RTC_NAT_H323, 5); }, 0, &cmd, "nat_alg_h323_on: 1\n"},
        {"H.323 off", [] { return QN_RTCProcNATEnalbe(QN_RTC_NAT_H323, 0); }, 0, &cmd, "nat_alg_h323_on: 0\n"},
        {"SIP", [] { return QN_RTCProcNATEnalbe(QN_RTC_NAT_SIP, 1); }, 0, &cmd, "nat_alg_sip_on: 1\n"},
        {"FTP", [] { return QN_RTCProcNATEnalbe(QN_RTC_NAT_FTP, 1); }, 0, &cmd, "nat_alg_ftp_on: 1\n"},
        {"type 3", [] { return QN_RTCProcNATEnalbe(3, 1); }, -1, &cmd, ""},
    };
    // Take empties the Fifo after its call, so one case's line can't leak into the next. An empty
    // Line means that the refused call wrote nothing.
    for (const Case &c : cases) {
        EXPECT_EQ(c.Call(), c.Want) << c.What;
        EXPECT_EQ(c.Where->Take(), c.Line) << c.What;
    }
}

TEST_F(ProcPolicy, MissingFilesAnswerTheOpensCode)
{
    QN_RTCRatelimitConfig r = {7, 1, 2, 3, 4};
    // No Fifo exists here, so the open fails with ENOENT, which is -2. TablesReadPositionally
    // leaves plain files behind, so this test has to run before it.
    EXPECT_EQ(QN_RTCProcRatelimitDelById(1), -2);
    EXPECT_EQ(QN_RTCProcRatelimitUpdate(&r), -2);
    EXPECT_EQ(QN_RTCProcFlowRevalidate(), -2);
    EXPECT_EQ(QN_RTCProcNATEnalbe(0, 1), -2);
    EXPECT_EQ(QN_RTCProcDnatConfigDel(1, 2), -2);
    QN_LIST_HEAD *head = nullptr;
    int32_t count = 0;
    // The two listing calls answer a missing table with -6, not with the -2 of the writing calls.
    EXPECT_EQ(QN_RTCProcPolicyStatGet(&head, &count), -6);
    EXPECT_EQ(QN_RTCProcPolicySnatGet(&head), -6);
}

TEST_F(ProcPolicy, TablesReadPositionally)
{
    // The tokens a, b, c, x and y are fillers that hold places: this reader goes by the position
    // of a token, so removing one would shift the counters after it.
    const std::string l1 = "zone=1 id=5 a b c stats=(active_flows:3 x y n_packets:10 n_revpackets:20 n_bytes:700 "
                           "n_revbytes:900)\n";
    const std::string l2 = "zone=2 id=6 a b c stats=(active_flows:4 x y n_packets:1 n_revpackets:2 n_bytes: "
                           "n_revbytes:9)\n";
    WriteText(QN_RTC_PROC_POLICY_TABLE, "Policy Table\n" + l1 + l2);
    QN_LIST_HEAD *head = nullptr;
    int32_t count = 0;
    ASSERT_EQ(QN_RTCProcPolicyStatGet(&head, &count), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(count, 2);
    std::vector<std::vector<uint64_t>> got;
    // The head is a bare link without a record, so the walk starts behind it and stops on coming
    // back to it. The cast needs the link to be the record's first member.
    for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
        const QN_RTCPolicyStatInfo *s = reinterpret_cast<QN_RTCPolicyStatInfo *>(p);
        got.push_back({s->ZoneId, s->Id, s->ActiveFlows, s->TxPackets, s->RxPackets, s->TxBytes, s->RxBytes, s->VpnId,
                       s->ExcluFlag});
    }
    // Reverse file order; "n_bytes:" without digits reads 0.
    EXPECT_EQ(got,
              (std::vector<std::vector<uint64_t>>{{2, 6, 4, 1, 2, 0, 9, 0, 0}, {1, 5, 3, 10, 20, 700, 900, 0, 0}}));
    QN_RTCPolicyStatRelease(head);

    WriteText(QN_RTC_PROC_POLICY_TABLE, "Policy Table\n");
    // A non-null marker, so that the nullptr check below proves the failing call cleared it.
    head = reinterpret_cast<QN_LIST_HEAD *>(1);
    EXPECT_EQ(QN_RTCProcPolicyStatGet(&head, &count), -2);
    EXPECT_EQ(head, nullptr);
    // The third line has too few tokens. The whole call fails and hands out no list, though two
    // good lines came before.
    WriteText(QN_RTC_PROC_POLICY_TABLE, l1 + l2 + "zone=3 id=7 short\n");
    EXPECT_EQ(QN_RTCProcPolicyStatGet(&head, &count), -11);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(head, nullptr);

    // The id ends at the parenthesis, so "7(remote:7)" reads as 7, and a line of just two tokens
    // is enough.
    WriteText(QN_RTC_PROC_SNAT_TABLE, "SNAT\nzone=2 id=7(remote:7) more\nzone=3 id=8\n");
    ASSERT_EQ(QN_RTCProcPolicySnatGet(&head), 0);
    std::vector<std::pair<uint32_t, uint32_t>> nat;
    for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
        const QN_RTCPolicyNatInfo *n = reinterpret_cast<QN_RTCPolicyNatInfo *>(p);
        nat.emplace_back(n->ZoneId, n->Id);
    }
    EXPECT_EQ(nat, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 8}, {2, 7}}));
    QN_RTCPolicyInfoRelease(head);
    WriteText(QN_RTC_PROC_DNAT_TABLE, "zone=2\n");
    EXPECT_EQ(QN_RTCProcPolicyDnatGet(&head), -11) << "a single token fails on /proc";
    WriteText(QN_RTC_PROC_DNAT_TABLE, "DNAT\n");
    EXPECT_EQ(QN_RTCProcPolicyDnatGet(&head), -2);
}

} // namespace
