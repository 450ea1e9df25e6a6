#include "service/nfqueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnconn/uspace_datapath.h"
#include "service/netfilter_rules.h"
#include "tests/service/netns_util.h"

namespace {

// What packet I/O was handed, through the relay's output function.
struct Captured {
    int Direction;
    size_t Length;
};
std::vector<Captured> s_Captured;
int s_OutputResult = 0;

int CaptureOutput(int Direction, const uint8_t *Bytes, uint32_t Length, int Arg)
{
    (void)Bytes;
    (void)Arg;
    s_Captured.push_back({Direction, Length});
    return s_OutputResult;
}

void StartRelay()
{
    QN_USPACE_DATAPATH_CFG cfg = {};
    cfg.OutputFunc = CaptureOutput;
    ASSERT_EQ(0, QN_UspaceDatapathInit(&cfg));
    s_Captured.clear();
    s_OutputResult = 0;
}

// The queue numbers bound in this namespace.
std::set<int> BoundQueues()
{
    std::set<int> q;
    std::istringstream in(qntest::ReadText("/proc/net/netfilter/nfnetlink_queue"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int num = -1;
        if (f >> num)
            q.insert(num);
    }
    return q;
}

QNENV_INTF_SET Set(std::initializer_list<const char *> Names)
{
    QNENV_INTF_SET s = {};
    for (const char *n : Names) {
        QNENV_INTF &r = s.Intf[s.Count++];
        snprintf(r.Name, sizeof(r.Name), "%s", n);
        r.HasIpv4 = 1;
    }
    return s;
}

int Update(QNENV_NFQ *Nfq, const QNENV_INTF_SET &S)
{
    return QNEnv_NfqUpdate(Nfq, &S);
}

std::string EntryNames(const QNENV_NFQ *Nfq)
{
    QNENV_INTF_SET s;
    QNEnv_NfqGetIntfSet(Nfq, &s);
    std::string out;
    for (uint32_t i = 0; i < s.Count; i++)
        out += std::string(s.Intf[i].Name) + " ";
    return out;
}

TEST(Nfqueue, EachInterfaceBindsExactlyTheQueuesItsRulesTarget)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        QNENV_NFQ *nfq = nullptr;
        ASSERT_EQ(0, QNEnv_NfqCreate(4, 999, &nfq));
        EXPECT_NE(0, fcntl(QNEnv_NfqFd(nfq), F_GETFD) & FD_CLOEXEC);
        // The two split queues lie above the eight interfaces' and live as long as the handle.
        EXPECT_EQ(20U, QNEnv_NfqSplitQueueNum(4, TRUE));
        EXPECT_EQ(21U, QNEnv_NfqSplitQueueNum(4, FALSE));
        EXPECT_EQ((std::set<int>{20, 21}), BoundQueues());

        EXPECT_EQ(0, Update(nfq, Set({"ethA", "ethB"})));
        EXPECT_EQ((std::set<int>{4, 5, 6, 7, 20, 21}), BoundQueues());
        EXPECT_EQ("ethA ethB ", EntryNames(nfq));
        std::vector<std::string> mangle = qntest::SaveLines("iptables-save", "mangle");
        EXPECT_TRUE(qntest::ContainsText(mangle, "-i ethB -m set --match-set qn_whitelist src -m set ! --match-set "
                                                 "qn_blacklist src -j NFQUEUE --queue-num 6 --queue-bypass"));
        EXPECT_TRUE(qntest::ContainsText(mangle, "-o ethB -m set --match-set qn_whitelist dst -m set ! --match-set "
                                                 "qn_blacklist dst -j NFQUEUE --queue-num 7 --queue-bypass"));

        // ethA goes: its rules and queues go, its id is free again and taken lowest first.
        EXPECT_EQ(0, Update(nfq, Set({"ethB", "ethC"})));
        EXPECT_EQ("ethB ethC ", EntryNames(nfq));
        EXPECT_EQ((std::set<int>{4, 5, 6, 7, 20, 21}), BoundQueues());
        mangle = qntest::SaveLines("iptables-save", "mangle");
        EXPECT_FALSE(qntest::ContainsText(mangle, "ethA"));
        EXPECT_TRUE(qntest::ContainsText(mangle, "-i ethC -m set --match-set qn_whitelist src -m set ! --match-set "
                                                 "qn_blacklist src -j NFQUEUE --queue-num 4 --queue-bypass"));

        // At most eight interfaces; a ninth waits for a free id.
        QNENV_INTF_SET nine = Set({"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"});
        EXPECT_EQ(0, Update(nfq, nine));
        EXPECT_EQ(8, nfq->EntryNum);
        EXPECT_EQ(18U, BoundQueues().size());
        nine.Intf[7] = Set({"e9"}).Intf[0];
        EXPECT_EQ(0, Update(nfq, nine));
        EXPECT_EQ("e1 e2 e3 e4 e5 e6 e7 e9 ", EntryNames(nfq));

        // An empty set (as after a failed query) removes every entry.
        EXPECT_EQ(0, Update(nfq, Set({})));
        EXPECT_EQ(0, nfq->EntryNum);
        EXPECT_EQ((std::set<int>{20, 21}), BoundQueues());
        EXPECT_FALSE(qntest::ContainsText(qntest::SaveLines("iptables-save", "mangle"), "NFQUEUE"));

        EXPECT_EQ(0, Update(nfq, Set({"ethD"})));
        QNEnv_NfqDestroy(nfq);
        EXPECT_TRUE(BoundQueues().empty());
        EXPECT_FALSE(qntest::ContainsText(qntest::SaveLines("iptables-save", "mangle"), "NFQUEUE"));
        QNEnv_NfqDestroy(nullptr);
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

// An interface whose first address was of one family and whose second family's address came
// later (a dual-stack link where SLAAC and DHCP finish at different moments) is served for both:
// the family it gained gets its rules at the next update, not only after a restart.
TEST(Nfqueue, AFamilyAnInterfaceGainsLaterIsServedToo)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        if (!_QNEnv_IsIp6tablesWorks())
            GTEST_SKIP() << "ip6tables does not work here";
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        QNENV_NFQ *nfq = nullptr;
        ASSERT_EQ(0, QNEnv_NfqCreate(4, 999, &nfq));
        const std::string v4A = "-i ethA -m set --match-set qn_whitelist src -m set ! --match-set qn_blacklist src "
                                "-j NFQUEUE --queue-num 4";
        const std::string v6A = "-i ethA -m set --match-set qn_whitelistv6 src -m set ! --match-set "
                                "qn_blacklistv6 src -j NFQUEUE --queue-num 4";
        const std::string v4B = "-o ethB -m set --match-set qn_whitelist dst -m set ! --match-set qn_blacklist dst "
                                "-j NFQUEUE --queue-num 7";
        const std::string v6B = "-o ethB -m set --match-set qn_whitelistv6 dst -m set ! --match-set "
                                "qn_blacklistv6 dst -j NFQUEUE --queue-num 7";
        QNENV_INTF_SET s = Set({"ethA", "ethB"});
        s.Intf[0].HasIpv4 = 0;
        s.Intf[0].HasIpv6 = 1;
        EXPECT_EQ(0, Update(nfq, s));
        EXPECT_FALSE(qntest::ContainsText(qntest::SaveLines("iptables-save", "mangle"), v4A));
        EXPECT_TRUE(qntest::ContainsText(qntest::SaveLines("ip6tables-save", "mangle"), v6A));
        EXPECT_FALSE(qntest::ContainsText(qntest::SaveLines("ip6tables-save", "mangle"), v6B));

        s.Intf[0].HasIpv4 = 1;
        s.Intf[1].HasIpv6 = 1;
        EXPECT_EQ(0, Update(nfq, s));
        EXPECT_EQ("ethA ethB ", EntryNames(nfq));
        EXPECT_TRUE(qntest::ContainsText(qntest::SaveLines("iptables-save", "mangle"), v4A)) << "IPv4 came later";
        EXPECT_TRUE(qntest::ContainsText(qntest::SaveLines("iptables-save", "mangle"), v4B));
        EXPECT_TRUE(qntest::ContainsText(qntest::SaveLines("ip6tables-save", "mangle"), v6A));
        EXPECT_TRUE(qntest::ContainsText(qntest::SaveLines("ip6tables-save", "mangle"), v6B)) << "IPv6 came later";

        // Once more changes nothing: no rule twice.
        EXPECT_EQ(0, Update(nfq, s));
        size_t n = 0;
        for (const std::string &l : qntest::SaveLines("iptables-save", "mangle"))
            n += l.find(v4A) != std::string::npos ? 1 : 0;
        EXPECT_EQ(1U, n);

        QNEnv_NfqDestroy(nfq);
        EXPECT_FALSE(qntest::ContainsText(qntest::SaveLines("iptables-save", "mangle"), "NFQUEUE"));
        EXPECT_FALSE(qntest::ContainsText(qntest::SaveLines("ip6tables-save", "mangle"), "NFQUEUE"));
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

TEST(Nfqueue, QueueNumbersBeyondSixteenBitsAreNotServed)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        QNENV_NFQ *nfq = nullptr;
        ASSERT_EQ(0, QNEnv_NfqCreate(65534, 999, &nfq));
        EXPECT_EQ(0, Update(nfq, Set({"ethA", "ethB"})));
        EXPECT_EQ("ethA ", EntryNames(nfq)) << "id 1 would need queues 65536 and 65537";
        EXPECT_EQ((std::set<int>{65534, 65535}), BoundQueues()) << "no split queues beyond 16 bits either";
        QNEnv_NfqDestroy(nfq);
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

// A UDP socket pair over the loopback, which the datapath serves like any interface here.
struct LoopbackPair {
    int Rx = -1, Tx = -1;
    struct sockaddr_in To = {};
    LoopbackPair(uint16_t Port, uint32_t Mark = 0)
    {
        Rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        Tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        To.sin_family = AF_INET;
        To.sin_port = htons(Port);
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Rx, reinterpret_cast<struct sockaddr *>(&To), sizeof(To));
        if (Mark != 0)
            setsockopt(Tx, SOL_SOCKET, SO_MARK, &Mark, sizeof(Mark));
    }
    ~LoopbackPair()
    {
        close(Rx);
        close(Tx);
    }
    bool Send(size_t Len)
    {
        std::vector<char> b(Len, 'q');
        return sendto(Tx, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&To), sizeof(To)) ==
               static_cast<ssize_t>(Len);
    }
    // The size of the datagram received within the time, or -1.
    ssize_t Receive(int TimeoutMs)
    {
        struct pollfd p = {Rx, POLLIN, 0};
        if (poll(&p, 1, TimeoutMs) != 1)
            return -1;
        static char buf[70000];
        return recv(Rx, buf, sizeof(buf), 0);
    }
};

// Packets the bound queues of this namespace hold without a verdict.
int WaitingInKernel()
{
    int total = 0;
    std::istringstream in(qntest::ReadText("/proc/net/netfilter/nfnetlink_queue"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int num = 0, portid = 0, waiting = 0;
        if (f >> num >> portid >> waiting)
            total += waiting;
    }
    return total;
}

// Serves the queue socket until it has been quiet for 200 ms; the read results in order.
std::vector<int> ServeQueue(QNENV_NFQ *Nfq)
{
    std::vector<int> results;
    struct pollfd p = {QNEnv_NfqFd(Nfq), POLLIN, 0};
    while (poll(&p, 1, 200) == 1)
        results.push_back(QNEnv_NfqReadPackets(Nfq));
    return results;
}

TEST(Nfqueue, PacketsAreHandedOverOrAcceptedUnchanged)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        StartRelay();
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        ASSERT_EQ(0, qntest::Cmd({"ipset", "add", "qn_whitelist", "127.0.0.1"}));
        QNENV_NFQ *nfq = nullptr;
        ASSERT_EQ(0, QNEnv_NfqCreate(0, 999, &nfq));
        ASSERT_EQ(0, Update(nfq, Set({"lo"})));

        // Handed over: packet I/O has its copy, the kernel's is dropped.
        LoopbackPair pair(4100);
        ASSERT_TRUE(pair.Send(100));
        EXPECT_EQ(std::vector<int>{0}, ServeQueue(nfq));
        ASSERT_EQ(1U, s_Captured.size());
        EXPECT_EQ(1, s_Captured[0].Direction) << "the host's packet leaves toward WAN 1";
        EXPECT_EQ(128U, s_Captured[0].Length);
        EXPECT_EQ(-1, pair.Receive(100));

        // A failed write loses the packet: it was taken all the same.
        s_Captured.clear();
        s_OutputResult = EIO;
        ASSERT_TRUE(pair.Send(100));
        EXPECT_EQ(std::vector<int>{0}, ServeQueue(nfq));
        EXPECT_EQ(1U, s_Captured.size());
        EXPECT_EQ(-1, pair.Receive(100));

        // A packet that packet I/O does not take (its UDP length disagrees with the IP length)
        // goes on unchanged through both queues, and nothing is written.
        s_Captured.clear();
        s_OutputResult = 0;
        int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
        ASSERT_GE(raw, 0);
        uint8_t udp[18] = {0x10, 0x00, 0x10, 0x04, 0x00, 20};
        ASSERT_EQ(18, sendto(raw, udp, sizeof(udp), 0, reinterpret_cast<struct sockaddr *>(&pair.To), sizeof(pair.To)));
        close(raw);
        EXPECT_EQ((std::vector<int>{EBADMSG, EBADMSG}), ServeQueue(nfq));
        EXPECT_TRUE(s_Captured.empty());

        // The largest datagram fits one receive whole. It goes without DF: with it, the datapath
        // would rightly answer that it does not fit WAN 1's MTU.
        s_Captured.clear();
        s_OutputResult = 0;
        int pmtu = IP_PMTUDISC_DONT;
        ASSERT_EQ(0, setsockopt(pair.Tx, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)));
        ASSERT_TRUE(pair.Send(65000));
        EXPECT_EQ(std::vector<int>{0}, ServeQueue(nfq));
        ASSERT_EQ(1U, s_Captured.size());
        EXPECT_EQ(65028U, s_Captured[0].Length);

        // Large packets in one batch: their drop verdict is set early, once they fill the
        // early-verdict size, and for the rest at the end. Each is taken once, none goes on,
        // none is left waiting in the kernel.
        s_Captured.clear();
        int sndbuf = 1 << 20; // the queued datagrams count against the sender until their verdict
        ASSERT_EQ(0, setsockopt(pair.Tx, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)));
        for (int i = 0; i < 5; i++)
            ASSERT_TRUE(pair.Send(65000));
        EXPECT_EQ(std::vector<int>{0}, ServeQueue(nfq));
        EXPECT_EQ(5U, s_Captured.size());
        EXPECT_EQ(-1, pair.Receive(100));
        EXPECT_EQ(0, WaitingInKernel());

        QNEnv_NfqDestroy(nfq);
        QN_UspaceDatapathRelease();
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

TEST(Nfqueue, BypassMarkIsAcceptedWithoutHandOver)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        StartRelay();
        QNENV_NFQ *nfq = nullptr;
        ASSERT_EQ(0, QNEnv_NfqCreate(0, 999, &nfq));
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        ASSERT_EQ(0, Update(nfq, Set({"lo"})));
        // A rule that queues marked packets too, which the datapath's own rules never do.
        ASSERT_EQ(0, qntest::Cmd({"iptables", "-t", "mangle", "-I", "OUTPUT", "-o", "lo", "-p", "udp", "--dport",
                                  "4200", "-j", "NFQUEUE", "--queue-num", "1"}));
        LoopbackPair pair(4200, 999);
        ASSERT_TRUE(pair.Send(10));
        EXPECT_EQ(std::vector<int>{EBADMSG}, ServeQueue(nfq));
        EXPECT_TRUE(s_Captured.empty());
        EXPECT_EQ(10, pair.Receive(1000));
        QNEnv_NfqDestroy(nfq);
        QN_UspaceDatapathRelease();
    });
}

TEST(Nfqueue, LeftoverRulesFailOpen)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        // Rules of a datapath that was killed: no one listens on their queues.
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        ASSERT_EQ(0, qntest::Cmd({"ipset", "add", "qn_whitelist", "127.0.0.1"}));
        ASSERT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "lo", 0, 0, TRUE, TRUE));
        LoopbackPair pair(4300);
        ASSERT_TRUE(pair.Send(10));
        EXPECT_EQ(10, pair.Receive(1000));
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

} // namespace
