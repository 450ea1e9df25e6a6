// The probe client's wire work and figures: ICMP echo build and parse, DNS query build, names and
// answers read out of replies (which are outside input), the admission rules of probe objects,
// and the ping and DNS arithmetic.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDnsResolve.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "tests/common/qn_test_common.h"
#include "tests/cpe-agent/bind_count.h"
#include "tests/common/run_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a text of hex digit pairs into bytes, with spaces between pairs optional: "0a 1c" gives
// 0x0A, 0x1C. Digits must come in whole pairs, since the cursor moves two characters for each
// byte, and stoul throws on a pair that does not start with a digit, which ends the test.
Bytes Hex(const char *Text)
{
    Bytes out;
    for (const char *p = Text; *p != '\0';) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

TEST(ProbeIcmpPkt, ChecksumAndBuilders)
{
    // An odd last byte counts as the high half of a 16-bit word padded with zero: 0x0102 + 0x0300
    // = 0x0402, and its complement is 0xFBFD.
    EXPECT_EQ(QN_IcmpCheckSum(Hex("01 02 03").data(), 3), 0xFBFD);

    // Identifier 1, sequence 1, zero time stamp: F7 FD.
    Bytes req = Hex("08 00 00 00 00 01 00 01 00 00 00 00 00 00 00 00");
    EXPECT_EQ(QN_IcmpCheckSum(req.data(), req.size()), 0xF7FD);

    QN_ICMP_PKT pkt;
    // The packet starts out as garbage, so a field the builder forgets to set shows up. A checksum
    // field that was not zeroed before summing would also spoil the sum-to-zero check below.
    memset(&pkt, 0xAA, sizeof(pkt));
    ASSERT_EQ(QN_CreateRawSockIcmpEchoRequstPkt(&pkt, 0x0102, 0x0304), 0);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&pkt);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(b[1], 0);
    // Bytes 4 and 5 of an echo message are the identifier and bytes 6 and 7 the sequence. The
    // first number passed (0x0102) therefore lands in the sequence and the second (0x0304) in the
    // identifier; callers must keep that order.
    EXPECT_EQ(Bytes(b + 4, b + 8), Hex("03 04 01 02"));
    EXPECT_NE(pkt.Timestamp, 0u);
    EXPECT_EQ(QN_IcmpCheckSum(b, sizeof(pkt)), 0) << "a valid checksum sums to zero";

    struct icmphdr v2;
    QN_CreateRawSockIcmpEchoRequstPktV2(&v2, 1, 1);
    // This builder fills the bare 8-byte header. The sum is 0x0800 + 0x0001 + 0x0001 = 0x0802,
    // complement 0xF7FD, the same as for the 16-byte request above, because zero words add
    // nothing.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&v2), reinterpret_cast<uint8_t *>(&v2) + 8),
              Hex("08 00 f7 fd 00 01 00 01"));

    struct icmp6_hdr v6;
    QN_CreateRawSockIcmpv6EchoRequstPkt(&v6, 0x0506, 0x0708);
    const uint8_t *b6 = reinterpret_cast<const uint8_t *>(&v6);
    // Type 128 is the ICMPv6 echo request. Bytes 2 and 3 are left out of both comparisons: the
    // ICMPv6 checksum covers a pseudo header with the addresses, and the kernel fills it in on a
    // raw ICMPv6 socket.
    EXPECT_EQ(Bytes(b6, b6 + 2), Hex("80 00"));
    EXPECT_EQ(Bytes(b6 + 4, b6 + 8), Hex("07 08 05 06"));
}

TEST(ProbeIcmpPkt, Ipv4ReplyParse)
{
    const uint32_t dst = 0x0A000002; // 10.0.0.2
    struct Case {
        const char *Name;
        Bytes Pkt;
        uint32_t From;
        QN_ERR_T Want;
        uint16_t Id, Seq;
    };
    Bytes ip20 = Hex("45 00 00 1c 00 00 00 00 40 01 00 00 0a 00 00 02 0a 00 00 01");
    Bytes ip60 = ip20;
    // The low half of the first byte is the header length in 32-bit words: 0x4F means 15 words, 60
    // bytes, the longest IPv4 header. The parser has to find the ICMP part by this field and not
    // at a fixed offset of 20.
    ip60[0] = 0x4F;
    ip60.resize(60, 0);
    auto cat = [](Bytes A, const Bytes &B) {
        A.insert(A.end(), B.begin(), B.end());
        return A;
    };
    Bytes reply = Hex("00 00 00 00 12 34 00 07");
    Bytes replyCode = Hex("00 05 00 00 12 34 00 08");
    Bytes unreach = Hex("03 01 00 00 00 00 00 00");
    // 60 bytes of header and 8 of ICMP make 68. Without the last one the ICMP part has 7 bytes,
    // one short of its header, so the length check must count from the real header length.
    Bytes cut67 = cat(ip60, reply);
    cut67.pop_back();
    const Case cases[] = {
        {"echo reply", cat(ip20, reply), dst, 0, 0x1234, 7},
        {"non-zero code accepted", cat(ip20, replyCode), dst, 0, 0x1234, 8},
        {"60-byte header", cat(ip60, reply), dst, 0, 0x1234, 7},
        {"60-byte header cut to 67", cut67, dst, -EINVAL, 0, 0},
        {"another sender", cat(ip20, reply), dst + 1, -ENOENT, 0, 0},
        {"unreachable from the target", cat(ip20, unreach), dst, -EINVAL, 0, 0},
        {"shorter than an IP header", Hex("45 00 00"), dst, -EINVAL, 0, 0},
        {"header length past the data", cat(Hex("4f"), Bytes(30, 0)), dst, -EINVAL, 0, 0},
        {"ICMP under 8 bytes", cat(ip20, Hex("00 00 00 00 12")), dst, -EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        // The sender goes in as the socket layer gives it, in network order, while the expected
        // address is passed in host order. The parser has to convert one of them before comparing.
        from.sin_addr.s_addr = htonl(c.From);
        uint16_t id = 0, seq = 0;
        EXPECT_EQ(QN_GetRawSockIcmpEchoReplyInfo(c.Pkt.data(), c.Pkt.size(), &from, dst, &id, &seq), c.Want) << c.Name;
        if (c.Want == 0) {
            EXPECT_EQ(id, c.Id) << c.Name;
            EXPECT_EQ(seq, c.Seq) << c.Name;
        }
    }
}

TEST(ProbeIcmpPkt, Ipv6AndDgramReplyParse)
{
    QN_IN6_ADDR dst = {};
    dst.In6.U6Addr8[0] = 0xfd;
    dst.In6.U6Addr8[15] = 2;
    struct sockaddr_in6 from = {};
    from.sin6_family = AF_INET6;
    memcpy(&from.sin6_addr, &dst, 16);
    struct sockaddr_in6 other = from;
    other.sin6_addr.s6_addr[15] = 3;
    struct Case {
        const char *Name;
        Bytes Pkt;
        const struct sockaddr_in6 *From;
        QN_ERR_T Want;
    };
    // These packets begin at the ICMPv6 type byte, since a raw IPv6 socket hands over no IP
    // header. 0x81 is the echo reply; 0x80, the request, must be refused even from the right
    // sender, as a host pinging itself can see its own requests.
    const Case cases[] = {
        {"echo reply", Hex("81 00 00 00 ab cd 00 09"), &from, 0},
        {"another sender", Hex("81 00 00 00 ab cd 00 09"), &other, -ENOENT},
        {"echo request", Hex("80 00 00 00 ab cd 00 09"), &from, -EINVAL},
        {"7 bytes", Hex("81 00 00 00 ab cd 00"), &from, -EINVAL},
    };
    for (const auto &c : cases) {
        uint16_t id = 0, seq = 0;
        EXPECT_EQ(QN_GetRawSockIcmpv6EchoReplyInfo(c.Pkt.data(), c.Pkt.size(), c.From, dst, &id, &seq), c.Want)
            << c.Name;
        if (c.Want == 0) {
            EXPECT_EQ(id, 0xabcd);
            EXPECT_EQ(seq, 9);
        }
    }
    uint16_t seq = 0;
    Bytes d = Hex("00 00 00 00 00 00 01 02");
    // The datagram variant gives back the sequence alone. On a Linux ping socket the kernel sets
    // the identifier itself and delivers just the replies that match it, so there is none for the
    // caller to compare.
    EXPECT_EQ(QN_GetDgramSockIcmpEchoReplyInfo(d.data(), d.size(), &seq), 0);
    EXPECT_EQ(seq, 0x0102);
    EXPECT_EQ(QN_GetDgramSockIcmpEchoReplyInfo(d.data(), 7, &seq), -EINVAL);
    d[0] = 8;
    EXPECT_EQ(QN_GetDgramSockIcmpEchoReplyInfo(d.data(), d.size(), &seq), -EINVAL);
}

constexpr const char *kProbeNetnsEnv = "QN_TEST_PROBE_IN_NETNS";

// Runs one ip command and fails the test with its output if it does not exit with 0. The ASSERT
// returns from this helper alone: the caller goes on with its next command, with the failure
// recorded.
void RunIp(const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    int status = QnTestRun(argv, "", &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// The socket tests need root and send packets: they run again inside a network namespace of
// their own, which goes away with the process.
TEST(ProbeSocketsNetns, RunInOwnNamespace)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs root, unshare and ip";
    // Keeps the outer test from starting itself again: the child process runs the same binary with
    // this variable set. The filter below already leaves this test out, so the check matters when
    // the binary is run by hand with the variable set.
    if (getenv(kProbeNetnsEnv) != nullptr)
        GTEST_SKIP() << "already inside the namespace";
    char self[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back and the end is set by
    // hand from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    // unshare makes the new network namespace, env sets the variable that lets the fixture run,
    // and the filter picks the fixture's tests alone. The namespace has no other holder than the
    // child, so no link or address set up there needs removing.
    int status = QnTestRun({"/usr/bin/unshare", "--net", "--", "/usr/bin/env", std::string(kProbeNetnsEnv) + "=1", self,
                            "--gtest_filter=ProbeSocketsInNs.*", "--gtest_color=no"},
                           "", &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // An exit status of 0 alone would also come from a child that ended before its tests were
    // done; the summary line shows that the run got to its end.
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

// Inside the namespace: lo up, and a veth pair v0 (10.9.0.1/24) - v1 where nothing answers.
class ProbeSocketsInNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so in a plain run none of these
        // tests touches the host's own network.
        if (getenv(kProbeNetnsEnv) == nullptr)
            GTEST_SKIP() << "runs inside the namespace made by ProbeSocketsNetns";
        // The links outlive a single test, as all tests of the child share one process and one
        // namespace; a second "link add" would fail because v0 exists. The flag is set before the
        // commands, so a failed set-up is reported once and not tried again.
        static bool once = false;
        if (!once) {
            once = true;
            RunIp({"link", "set", "lo", "up"});
            RunIp({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
            RunIp({"addr", "add", "10.9.0.1/24", "dev", "v0"});
            RunIp({"link", "set", "v0", "up"});
            // A veth end has carrier just while its peer is up too, so v1 is raised although
            // nothing listens on it.
            RunIp({"link", "set", "v1", "up"});
        }
    }
};

TEST_F(ProbeSocketsInNs, IcmpSocketsTakeTimeoutAndSource)
{
    // -7 is a value no call hands out as a descriptor. It shows later whether a failing call left
    // the output alone.
    QN_SOCKET fd = -7;
    // The time-out is given in microseconds and has to be split for the socket option: 2500000
    // becomes 2 s and 500000 us. Storing it whole in tv_usec would be refused by the kernel, which
    // wants less than a million there.
    ASSERT_EQ(QN_CreateIcmpRawSocket(&fd, 0x7F000001, 2500000), 0);
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    close(fd);

    QN_IN6_ADDR zero = {};
    fd = -7;
    // A time-out of 0 leaves the option at zero, which for SO_RCVTIMEO means that a receive waits
    // without limit.
    ASSERT_EQ(QN_CreateIcmpv6RawSocket(&fd, 0, zero), 0);
    len = sizeof(tv);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    close(fd);

    // 192.0.2.1 is no address here: the bind fails and *Fd stays as it was.
    fd = -7;
    EXPECT_EQ(QN_CreateIcmpRawSocket(&fd, 0xC0000201, 0), -EADDRNOTAVAIL);
    EXPECT_EQ(fd, -7);
}

TEST_F(ProbeSocketsInNs, BlockingPing)
{
    // 12345 marks the round-trip time as unwritten. A success must replace it, and a time-out must
    // leave it as it was, so a caller cannot take an old value for a new measurement by the number
    // alone and has to look at the return code.
    uint32_t rtt = 12345;
    EXPECT_EQ(QN_AgentProbePingPkt(0x7F000001, 0, 77, &rtt, 0), 0) << "the kernel answers on lo";
    EXPECT_NE(rtt, 12345u);
    // A null pointer for the round-trip time is accepted when the caller wants just the verdict,
    // and a source address may be the same as the target.
    EXPECT_EQ(QN_AgentProbePingPkt(0x7F000001, 0x7F000001, 78, nullptr, 0), 0);
    rtt = 12345;
    EXPECT_EQ(QN_AgentProbePingPkt(0x0A090002, 0, 79, &rtt, 0), -ETIMEDOUT) << "nothing answers behind v0";
    EXPECT_EQ(rtt, 12345u);
}

// A blind third party forges echo replies from the pinged address (10.9.0.2, where nothing
// answers) to this host every 20 ms: with the sequence the caller gives and the identifiers a
// blocking ping could carry were it foreseeable (the number of the descriptor its socket gets,
// the lowest free one, and the few above it). None is taken: the ping times out. The same ping of
// an address that answers (lo) is answered.
TEST_F(ProbeSocketsInNs, ForgedEchoRepliesAnswerNoBlockingPing)
{
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    // Opening and closing a socket tells which descriptor number the next one gets, because the
    // kernel hands out the lowest free number. raw is opened first so that it does not take this
    // number itself.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    close(probe); // the pinger's socket gets this number, as the lowest free one
    std::atomic<bool> stop{false};
    std::thread forger([&] {
        while (!stop) {
            for (int id = probe; id < probe + 4; id++) {
                // 20 bytes of IP header, 8 of ICMP and 16 of payload. The total length and the
                // header checksum stay zero here, since the kernel fills both in on such a socket.
                uint8_t d[20 + 8 + 16] = {};
                d[0] = 0x45;
                d[8] = 64;
                d[9] = IPPROTO_ICMP;
                const uint32_t src = htonl(0x0A090002), dst = htonl(0x0A090001);
                memcpy(d + 12, &src, 4);
                memcpy(d + 16, &dst, 4);
                uint8_t *icmp = d + 20;
                icmp[0] = 0; // echo reply
                icmp[4] = static_cast<uint8_t>(id >> 8);
                icmp[5] = static_cast<uint8_t>(id);
                // The sequence is the same 79 that the ping below is given, so the sender, the
                // type and the sequence all fit and just the identifier is left to tell a real
                // reply from these.
                icmp[7] = 79;
                // Summed while bytes 2 and 3 are still zero, then stored high byte first. A wrong
                // checksum would make the kernel drop the datagram, and the test would pass
                // without having tested the identifier.
                const uint16_t sum = QN_IcmpCheckSum(icmp, 8 + 16);
                icmp[2] = static_cast<uint8_t>(sum >> 8);
                icmp[3] = static_cast<uint8_t>(sum);
                struct sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = dst;
                (void)sendto(raw, d, sizeof(d), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    uint32_t rtt = 12345;
    // An EXPECT and not an ASSERT: an early return here would destroy a thread that is still
    // joinable, which ends the whole process.
    EXPECT_EQ(QN_AgentProbePingPkt(0x0A090002, 0, 79, &rtt, 0), -ETIMEDOUT) << "no forged reply answers it";
    EXPECT_EQ(rtt, 12345u);
    stop = true;
    // The thread sends on raw, so it has to be finished before the descriptor is closed; otherwise
    // its next datagram could go to whatever gets that number next.
    forger.join();
    close(raw);
    // The control: with the same sequence, a ping of an address that does answer succeeds, so the
    // time-out above comes from passing over the replies and not from a ping that cannot work.
    EXPECT_EQ(QN_AgentProbePingPkt(0x7F000001, 0, 79, &rtt, 0), 0) << "the kernel answers on lo";
}

TEST_F(ProbeSocketsInNs, DnsSockets)
{
    // The lowest free port from 32768 is taken (no link ports without a datapath).
    int busy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(QN_DNS_SRC_PORT_MIN);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    QN_SOCKET fd = -7;
    ASSERT_EQ(QN_CreateIpv4DNSDgramSocket(&fd, 1000, 0x7F000001, 0x7F000002), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), QN_DNS_SRC_PORT_MIN + 1);
    struct sockaddr_in peer = {};
    len = sizeof(peer);
    ASSERT_EQ(getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len), 0);
    // Connecting a UDP socket sends nothing, so no server is needed at 127.0.0.2. Once connected,
    // the kernel drops datagrams from other addresses or ports.
    EXPECT_EQ(ntohs(peer.sin_port), 53);
    close(fd);
    close(busy);

    // Unbound and unconnected when both addresses are zero.
    QN_IN6_ADDR zero = {};
    fd = -7;
    ASSERT_EQ(QN_CreateIpv6DNSDgramSocket(&fd, 0, &zero, &zero), 0);
    struct sockaddr_in6 p6 = {};
    len = sizeof(p6);
    EXPECT_NE(getpeername(fd, reinterpret_cast<struct sockaddr *>(&p6), &len), 0);
    close(fd);
}

// A source address the host does not have fails the socket at its first bind, with the bind's code;
// before, each of the 28,232 ports was tried (and logged) and the result was "no port" (-11).
TEST_F(ProbeSocketsInNs, DnsSocketFromAGoneSourceStopsAtTheFirstBind)
{
    for (bool anyPort : {false, true}) {
        SCOPED_TRACE(anyPort ? "kernel's port" : "lowest port");
        // Made anew for each variant and before the socket call, so the count covers that one
        // call. The exact number matters: with a source the host lacks, a bind to another port
        // cannot turn out better.
        qnagenttest::BindCount binds;
        QN_SOCKET fd = -7;
        // 192.0.2.1 is no address of the namespace.
        QN_ERR_T ret = anyPort ? QN_CreateIpv4DNSDgramSocketAnyPort(&fd, 1000, 0xC0000201, 0x7F000002)
                               : QN_CreateIpv4DNSDgramSocket(&fd, 1000, 0xC0000201, 0x7F000002);
        EXPECT_EQ(ret, -EADDRNOTAVAIL);
        EXPECT_EQ(fd, -7);
        EXPECT_EQ(binds.Calls(), 1u);
    }
}

// The public resolvers stand on lo inside the namespace: each query is answered first by a
// datagram of another identifier (a forged answer) and then by the real answer.
class DnsResolverStandIn {
public:
    // Binds port 53 of the resolver address and starts answering. A failed bind is kept in Bound
    // because a constructor cannot use ASSERT; tests check it first. The thread is started in the
    // body and not in the initialiser list, as Lock and SourcePorts are declared after Thread and
    // must exist before Serve uses them.
    explicit DnsResolverStandIn(int Family, bool ForgedOnly = false) : ForgedOnly(ForgedOnly)
    {
        Fd = socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (Family == AF_INET) {
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(0x08080808);
            Bound = bind(Fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
        } else {
            struct sockaddr_in6 a = {};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(53);
            inet_pton(AF_INET6, "2001:4860:4860::8888", &a.sin6_addr);
            Bound = bind(Fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
        }
        Thread = std::thread([this] { Serve(); });
    }
    // The server thread sees Stop after its current poll, at most about 50 ms later when idle. The
    // socket is closed after the join because Serve still polls it until then.
    ~DnsResolverStandIn()
    {
        Stop = true;
        Thread.join();
        close(Fd);
    }
    std::vector<uint16_t> Ports() const
    {
        // Serve appends from its own thread, so the list is copied under the lock. Lock is mutable
        // because this method is const.
        std::lock_guard<std::mutex> g(Lock);
        return SourcePorts;
    }
    bool Bound = false;

private:
    void Serve()
    {
        while (!Stop) {
            struct pollfd p = {Fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t q[512];
            struct sockaddr_storage from = {};
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(Fd, q, sizeof(q), 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
            // 18 bytes is what a query has around its name: 12 of header, 2 for the first length
            // and the end byte, 4 for type and class. Anything shorter is no query, and this check
            // also keeps q[n - 3] below inside the received data.
            if (n < 18)
                continue;
            {
                std::lock_guard<std::mutex> g(Lock);
                // The port is at the same offset in the IPv4 and IPv6 socket addresses, so one
                // cast serves both. It is recorded before any answer goes out, so a caller that
                // has its answer finds its port in the list.
                SourcePorts.push_back(ntohs(reinterpret_cast<struct sockaddr_in *>(&from)->sin_port));
            }
            // A query ends with two bytes of type and two of class, e.g. 00 1c 00 01, so the low
            // byte of the type is the third from the end: 28 for AAAA, 1 for A.
            const bool v6 = q[n - 3] == 28;
            // Runs with forged = 1 and then 0, so the wrong answer arrives first; with ForgedOnly
            // the loop stops after the first. Both leave from the same socket, so the address and
            // port are right each time and just the identifier differs.
            for (int forged = 1; forged >= (ForgedOnly ? 1 : 0); forged--) {
                // The question as asked, then one answer whose owner points at it.
                Bytes r(q, q + n);
                // Adding 1 changes the low byte of the identifier even at 0xFF, where it wraps to
                // 0. With forged = 0 the identifier stays as asked.
                r[1] = static_cast<uint8_t>(r[1] + forged);
                r[2] = 0x81;
                r[3] = 0x80;
                r[7] = 1;
                // The owner name is a pointer (C0 0C) to offset 12, where the question starts;
                // then come type, class 1, a lifetime of 60 s and the data length, 16 for AAAA and
                // 4 for A.
                const uint8_t tail[] = {0xC0, 12, 0, static_cast<uint8_t>(v6 ? 28 : 1), 0, 1, 0, 0,
                                        0,    60, 0, static_cast<uint8_t>(v6 ? 16 : 4)};
                r.insert(r.end(), tail, tail + sizeof(tail));
                for (int i = 0; i < (v6 ? 16 : 4); i++)
                    r.push_back(static_cast<uint8_t>(forged != 0 ? 0x66 : 10 + i));
                sendto(Fd, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr *>(&from), fromLen);
            }
        }
    }
    const bool ForgedOnly;
    int Fd = -1;
    std::atomic<bool> Stop{false};
    std::thread Thread;
    mutable std::mutex Lock;
    std::vector<uint16_t> SourcePorts;
};

// The resolution of a probe destination takes the answer to its own query only, passing over a
// datagram of another identifier; with a source address the kernel chooses the source port
// (before, the forged answer was taken, and every query left from port 32768).
TEST_F(ProbeSocketsInNs, DnsResolutionTakesItsOwnAnswerFromAPortOfTheKernels)
{
    static bool once = false;
    if (!once) {
        once = true;
        RunIp({"addr", "add", "8.8.8.8/32", "dev", "lo"});
        RunIp({"-6", "addr", "add", "2001:4860:4860::8888/128", "dev", "lo"});
        RunIp({"-6", "addr", "add", "fd00:9::1/128", "dev", "lo"});
    }
    {
        DnsResolverStandIn resolver(AF_INET);
        ASSERT_TRUE(resolver.Bound);
        for (int i = 0; i < 3; i++) {
            uint32_t ip = 0;
            EXPECT_EQ(QNCtrl_ProbeCDnsResolveDomain("dst.test", AF_INET, &ip, sizeof(ip), 0x0A090001, nullptr, 2000),
                      0);
            EXPECT_EQ(ip, 0x0A0B0C0Du) << "the answer to the query, not the forged one";
        }
        const std::vector<uint16_t> ports = resolver.Ports();
        // Three resolutions, three queries: the wrong answer that comes first must not make the
        // resolver ask again.
        ASSERT_EQ(ports.size(), 3u);
        // More than one distinct port is enough. Asking for three would fail now and then, as the
        // kernel may pick the same port twice by chance.
        EXPECT_GT(std::set<uint16_t>(ports.begin(), ports.end()).size(), 1u) << "the kernel's ports, not the lowest";
        // A gone source: one bind, its code.
        qnagenttest::BindCount binds;
        uint32_t ip = 0;
        EXPECT_EQ(QNCtrl_ProbeCDnsResolveDomain("dst.test", AF_INET, &ip, sizeof(ip), 0xC0000201, nullptr, 2000),
                  -EADDRNOTAVAIL);
        EXPECT_EQ(binds.Calls(), 1u);
    }
    {
        DnsResolverStandIn resolver(AF_INET6);
        ASSERT_TRUE(resolver.Bound);
        QN_IN6_ADDR src = {};
        inet_pton(AF_INET6, "fd00:9::1", src.In6.U6Addr8);
        uint8_t ip6[16] = {};
        EXPECT_EQ(QNCtrl_ProbeCDnsResolveDomain("dst.test", AF_INET6, ip6, sizeof(ip6), 0, &src, 2000), 0);
        EXPECT_EQ(ip6[0], 10);
        // The last of the 16 bytes is 10 + 15 = 25, so the address was copied whole.
        EXPECT_EQ(ip6[15], 25);
    }
    // Nothing but forged answers: the time limit.
    {
        DnsResolverStandIn resolver(AF_INET, true);
        ASSERT_TRUE(resolver.Bound);
        uint32_t ip = 0;
        // A shorter limit, 300 ms, since this case has to wait it out. The wrong answer must
        // neither end the wait with an error nor be taken.
        EXPECT_EQ(QNCtrl_ProbeCDnsResolveDomain("dst.test", AF_INET, &ip, sizeof(ip), 0, nullptr, 300), -ETIMEDOUT);
        EXPECT_EQ(resolver.Ports().size(), 1u);
    }
}

TEST(ProbeDnsPkt, QueryBuild)
{
    struct Case {
        const char *Name;
        std::string Domain;
        uint16_t Type;
        // The size passed in for the buffer. A name of n characters without a closing dot takes n
        // + 18 bytes: 12 of header, n + 2 of name, 4 of type and class. "ab.cd" needs 5 + 18 = 23,
        // so 23 is accepted and 22 refused. With a closing dot the formula still holds (6 + 18 =
        // 24), the empty last label adding a second zero byte.
        size_t Room;
        QN_ERR_T Want;
        const char *WantHex; // null: only the length is checked
        size_t WantLen;
    };
    const std::string d254(254, 'a'), d255(255, 'a');
    const Case cases[] = {
        {"ab.cd A", "ab.cd", 1, 64, 0, "12 34 01 00 00 01 00 00 00 00 00 00 02 61 62 02 63 64 00 00 01 00 01", 23},
        {"AAAA", "ab.cd", 28, 64, 0, "12 34 01 00 00 01 00 00 00 00 00 00 02 61 62 02 63 64 00 00 1c 00 01", 23},
        {"trailing dot", "ab.cd.", 1, 64, 0, "12 34 01 00 00 01 00 00 00 00 00 00 02 61 62 02 63 64 00 00 00 01 00 01",
         24},
        {"room exactly n + 18", "ab.cd", 1, 23, 0, nullptr, 23},
        {"room n + 17", "ab.cd", 1, 22, -EINVAL, nullptr, 0},
        {"room under a header", "ab.cd", 1, 11, -EINVAL, nullptr, 0},
        {"254 characters", d254, 1, 512, 0, nullptr, 272},
        {"255 characters", d255, 1, 512, -EINVAL, nullptr, 0},
        {"empty", "", 1, 512, -EINVAL, nullptr, 0},
        {"type 16", "ab.cd", 16, 64, -EINVAL, nullptr, 0},
    };
    for (const auto &c : cases) {
        // Eight marked bytes lie behind the room the builder is told of. The first of them is
        // checked after each call, so a builder that counts one byte too few is caught.
        Bytes buf(c.Room + 8, 0xEE);
        // The length goes both ways: the room on entry, the bytes written on success. On failure
        // it must keep its value, so a caller cannot read it as a finished length.
        size_t len = c.Room;
        EXPECT_EQ(QN_InitDNSSendPkt(c.Domain.c_str(), c.Type, 0x1234, buf.data(), &len), c.Want) << c.Name;
        EXPECT_EQ(buf[c.Room], 0xEE) << c.Name << ": written past the room";
        if (c.Want != 0) {
            EXPECT_EQ(len, c.Room) << c.Name;
            continue;
        }
        EXPECT_EQ(len, c.WantLen) << c.Name;
        if (c.WantHex != nullptr) {
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), Hex(c.WantHex)) << c.Name;
        }
    }

    uint16_t seq = 0;
    Bytes r(16, 0);
    r[0] = 0xBE;
    r[1] = 0xEF;
    // 16 bytes is the least the function takes as a reply. With 15 it must refuse and leave the
    // output at 0; with 16 it reads the identifier from the first two bytes, high byte first.
    EXPECT_EQ(QN_GetDgramSockDNSReplyInfo(r.data(), 15, &seq), -EINVAL);
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(QN_GetDgramSockDNSReplyInfo(r.data(), 16, &seq), 0);
    EXPECT_EQ(seq, 0xBEEF);
}

// The name reader against the message it sits in: offset 12 holds "ab.cd".
TEST(ProbeDnsPkt, ReadNameStaysInTheMessage)
{
    struct Case {
        const char *Name;
        Bytes Tail; // placed at offset 23, after "ab.cd" at 12
        QN_ERR_T Want;
        // The bytes the name takes up where it stands, which is how far a reader has to move to
        // reach the next field. A pointer counts 2 wherever it leads, so "www" followed by a
        // pointer gives 4 + 2 = 6, although the text runs on with "ab.cd".
        int32_t Count;
        std::string Text;
    };
    // Five labels of 63 characters, each behind its length byte, and an end byte: 5 * 64 + 1 =
    // 321. That is the count expected in the last row, so the reader must step over the full name
    // even though the text is cut to fit the buffer.
    Bytes longLabels;
    for (int i = 0; i < 5; i++) {
        longLabels.push_back(63);
        longLabels.insert(longLabels.end(), 63, 'x');
    }
    longLabels.push_back(0);
    std::string longText;
    for (int i = 0; i < 5; i++)
        longText += std::string(63, 'x') + ".";
    // The 255 bytes kept are four length bytes and 251 characters.
    longText = longText.substr(0, 254);
    // Offset 23 is 0x17, so "c0 17" points at itself, and "c0 19 c0 17" jumps between 25 and 23;
    // both need a bound on the jumps to end at all. A label that claims 9 bytes with 3 left is
    // read as far as the data goes and still counts as success, while a missing end byte is an
    // error.
    const Case cases[] = {
        {"pointer only", Hex("c0 0c"), 0, 2, "ab.cd"},
        {"plain", Hex("03 77 77 77 00"), 0, 5, "www"},
        {"label then pointer", Hex("03 77 77 77 c0 0c"), 0, 6, "www.ab.cd"},
        {"pointer to itself", Hex("c0 17"), -EINVAL, 2, ""},
        {"two pointers to each other", Hex("c0 19 c0 17"), -EINVAL, 2, ""},
        {"pointer past the end", Hex("c0 ff"), -EINVAL, 1, ""},
        {"pointer cut in half", Hex("c0"), -EINVAL, 1, ""},
        {"no end byte", Hex("03 77 77 77"), -EINVAL, 5, "www"},
        {"label longer than the rest", Hex("09 77 77 00"), 0, 4, "ww"},
        {"name over 255 characters", longLabels, 0, 321, longText},
    };
    for (const auto &c : cases) {
        Bytes msg = Hex("00 00 81 80 00 01 00 01 00 00 00 00 02 61 62 02 63 64 00 00 01 00 01");
        msg.insert(msg.end(), c.Tail.begin(), c.Tail.end());
        // The name buffer is exactly 256 bytes; ASan sees any write past it.
        auto name = std::make_unique<char[]>(QN_DNS_NAME_LEN);
        int32_t count = 0;
        // A heap block of the exact message size lets ASan see a read even one byte past the end,
        // which the spare capacity of a vector could hide.
        auto data = std::make_unique<uint8_t[]>(msg.size());
        memcpy(data.get(), msg.data(), msg.size());
        EXPECT_EQ(QN_ReadName(data.get() + 23, data.get(), msg.size(), &count, name.get()), c.Want) << c.Name;
        EXPECT_EQ(count, c.Count) << c.Name;
        // Refused names are compared too when the row gives a text: with no end byte, "www" has
        // been read by the time the error is found.
        if (c.Want == 0 || !c.Text.empty()) {
            EXPECT_EQ(std::string(name.get()), c.Text) << c.Name;
        }
    }
}

// A reply to the 23-byte query for ab.cd, with the answers behind the question.
Bytes Reply(uint8_t Rcode, uint16_t AnCount, const Bytes &Answers)
{
    Bytes r = Hex("12 34 81 80 00 01 00 00 00 00 00 00 02 61 62 02 63 64 00 00 01 00 01");
    // 0x80 says that recursion is available; the result code sits in the low four bits.
    r[3] = static_cast<uint8_t>(0x80 | Rcode);
    // The count is taken as given and not worked out from Answers, so that a test can announce
    // more records than it appends.
    r[6] = static_cast<uint8_t>(AnCount >> 8);
    r[7] = static_cast<uint8_t>(AnCount);
    r.insert(r.end(), Answers.begin(), Answers.end());
    return r;
}

// One A record of 16 bytes: a pointer to the question's name, type 1, class 1, 60 s, length 4,
// then the address. The address is given in host order and written high byte first: 0x0A000001
// becomes 0a 00 00 01.
Bytes ARecord(uint32_t Ip)
{
    Bytes a = Hex("c0 0c 00 01 00 01 00 00 00 3c 00 04");
    for (int s = 24; s >= 0; s -= 8)
        a.push_back(static_cast<uint8_t>(Ip >> s));
    return a;
}

TEST(ProbeDnsResult, AnswerWalk)
{
    // The CNAME's data is itself a name, "www" and a pointer, 6 bytes long. The walk must step
    // over it by its length and go on to the addresses behind it.
    Bytes cname = Hex("c0 0c 00 05 00 01 00 00 00 3c 00 06 03 77 77 77 c0 0c");
    Bytes aaaa = Hex("c0 0c 00 1c 00 01 00 00 00 3c 00 10 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09");
    Bytes two = ARecord(0x0A000001);
    Bytes a2 = ARecord(0x0A000002);
    two.insert(two.end(), a2.begin(), a2.end());
    Bytes cnameTwo = cname;
    cnameTwo.insert(cnameTwo.end(), two.begin(), two.end());
    Bytes thirty;
    for (uint32_t i = 0; i < 30; i++) {
        Bytes a = ARecord(0x0B000000 + i);
        thirty.insert(thirty.end(), a.begin(), a.end());
    }
    Bytes cut = two;
    // Two records take 32 bytes; at 30 the second one still promises 4 address bytes but has 2, so
    // just the first address may be stored.
    cut.resize(cut.size() - 2);
    Bytes shortRd = Hex("c0 0c 00 01 00 01 00 00 00 3c 00 02 0a 00");
    Bytes loop = Hex("c0 17 00 01");

    struct Case {
        const char *Name;
        Bytes Pkt;
        uint32_t Rcode, Ips;
        std::vector<uint32_t> V4;
    };
    // Of 30 answers the first 20 are kept, so the last one is 0x0B000000 + 19 = 0x0B000013. In the
    // malformed rows the walk stops where the data no longer fits and keeps what it has: 9 records
    // announced with 2 present give 2 addresses.
    const Case cases[] = {
        {"CNAME then two A", Reply(0, 3, cnameTwo), 0, 2, {0x0A000001, 0x0A000002}},
        {"NXDOMAIN", Reply(3, 0, {}), 3, 0, {}},
        {"AAAA", Reply(0, 1, aaaa), 0, 1, {}},
        {"30 answers keep 20", Reply(0, 30, thirty), 0, 20, {0x0B000000, 0x0B000013}},
        {"count larger than the answers", Reply(0, 9, two), 0, 2, {0x0A000001, 0x0A000002}},
        {"cut inside the last address", Reply(0, 2, cut), 0, 1, {0x0A000001}},
        {"address shorter than its type", Reply(0, 1, shortRd), 0, 0, {}},
        {"owner name loops", Reply(0, 1, loop), 0, 0, {}},
        {"reply shorter than the query", Hex("12 34 81 80 00 01 00 05 00 00 00 00 02 61"), 0, 0, {}},
    };
    for (const auto &c : cases) {
        auto res = std::make_unique<QN_AGENT_PROBE_DNS_RESULT>();
        memset(res.get(), 0, sizeof(*res));
        auto data = std::make_unique<uint8_t[]>(c.Pkt.size());
        memcpy(data.get(), c.Pkt.data(), c.Pkt.size());
        // 23 is the length of the query, and so the offset where the answers start behind the
        // repeated question. The 14-byte reply is shorter than that, so its announced 5 answers
        // must not be looked for.
        EXPECT_EQ(QN_UpdateCurrentDNSResult(res.get(), 100, data.get(), c.Pkt.size(), 23), 0) << c.Name;
        const QN_AGENT_PROBE_DNS_PKT &p = res->DnsPkt[0];
        // Success means that a reply came, not that the name was resolved: NXDOMAIN and the
        // malformed rows have it set as well. The result code and the address count tell the rest.
        EXPECT_EQ(p.Success, 1u) << c.Name;
        EXPECT_EQ(p.ErrorCode, c.Rcode) << c.Name;
        EXPECT_EQ(p.RecvIpCount, c.Ips) << c.Name;
        if (!c.V4.empty()) {
            EXPECT_EQ(p.ResIpv4[0], c.V4.front()) << c.Name;
            EXPECT_EQ(p.ResIpv4[c.Ips - 1], c.V4.back()) << c.Name;
        }
        EXPECT_EQ(res->PktRecvCnt, 1u) << c.Name;
    }
}

TEST(ProbeDnsResult, RepliesPastTheTableAreCountedNotStored)
{
    auto res = std::make_unique<QN_AGENT_PROBE_DNS_RESULT>();
    memset(res.get(), 0, sizeof(*res));
    Bytes r = Reply(0, 1, ARecord(0x0A000001));
    // Five more replies than the table has entries. The receive count must go on past the table's
    // end, since the loss is worked out from it: with n sent and n received it has to be 0, though
    // five replies were not stored.
    const uint32_t n = QN_PROBE_DNS_PKT_MAX + 5;
    res->PktSendCnt = n;
    for (uint32_t i = 0; i < n; i++)
        QN_UpdateCurrentDNSResult(res.get(), 100, r.data(), r.size(), 23);
    EXPECT_EQ(res->PktRecvCnt, n);
    EXPECT_EQ(res->DnsPkt[QN_PROBE_DNS_PKT_MAX - 1].RecvIpCount, 1u);
    EXPECT_EQ(res->TaskStartTimeStamp, 0u) << "the field behind the table stays untouched";
    QN_DNSProbeCalculateResult(res.get());
    EXPECT_EQ(res->PktLoss, 0u);
}

TEST(ProbeFigures, PingAndDnsArithmetic)
{
    struct Case {
        const char *Name;
        std::vector<uint32_t> Latencies;
        uint32_t Sent;
        uint32_t Avg, Jitter, Min, Max, Diff, Loss;
    };
    // Jitter is the sum of the steps between neighbouring samples divided by the number of
    // samples, not of steps: 20/60/20/60 ms gives 3 * 40000 / 4 = 30000. Loss is in thousandths of
    // the packets sent: 4 of 5 received is 200, 1 of 4 is 750. With nothing received the latencies
    // are 0, and with nothing sent the loss is 0 too, not a division by zero.
    const Case cases[] = {
        {"1000 3000 2000", {1000, 3000, 2000}, 3, 2000, 1000, 1000, 3000, 2000, 0},
        {"100 300 200", {100, 300, 200}, 3, 200, 100, 100, 300, 200, 0},
        {"4 of 5", {10, 10, 10, 10}, 5, 10, 0, 10, 10, 0, 200},
        {"1 of 4", {500}, 4, 500, 0, 500, 500, 0, 750},
        {"none", {}, 5, 0, 0, 0, 0, 0, 1000},
        {"nothing sent", {}, 0, 0, 0, 0, 0, 0, 0},
        {"alternating 20/60 ms", {20000, 60000, 20000, 60000}, 4, 40000, 30000, 20000, 60000, 40000, 0},
    };
    for (const auto &c : cases) {
        QN_AGENT_PROBE_PING_RESULT ping = {};
        ping.PktSendCnt = c.Sent;
        for (uint32_t l : c.Latencies)
            QN_UpdateCurrentPingResult(&ping, l);
        QN_PingProbeCalculateResult(&ping);
        auto dns = std::make_unique<QN_AGENT_PROBE_DNS_RESULT>();
        memset(dns.get(), 0, sizeof(*dns));
        dns->PktSendCnt = c.Sent;
        // A reply with no addresses still counts as received, so the DNS figures are fed the same
        // samples as the ping and must come out the same.
        Bytes r = Reply(0, 0, {});
        for (uint32_t l : c.Latencies)
            QN_UpdateCurrentDNSResult(dns.get(), l, r.data(), r.size(), 23);
        QN_DNSProbeCalculateResult(dns.get());
        EXPECT_EQ(ping.LatencyAvg, c.Avg) << c.Name;
        EXPECT_EQ(ping.JitterAvg, c.Jitter) << c.Name;
        EXPECT_EQ(ping.MinLatency, c.Min) << c.Name;
        EXPECT_EQ(ping.MaxLatency, c.Max) << c.Name;
        EXPECT_EQ(ping.MaxLatencyDiff, c.Diff) << c.Name;
        EXPECT_EQ(ping.PktLoss, c.Loss) << c.Name;
        EXPECT_EQ(dns->LatencyAvg, c.Avg) << c.Name;
        EXPECT_EQ(dns->JitterAvg, c.Jitter) << c.Name;
        EXPECT_EQ(dns->MaxLatencyDiff, c.Diff) << c.Name;
        EXPECT_EQ(dns->PktLoss, c.Loss) << c.Name;
    }
}

// Builds ProbeTask messages for the admission table.
struct TaskSpec {
    // The test rows fill these fields by position, so a field added, moved or taken out here
    // shifts the values in each row behind it, often without an error from the compiler.
    uint32_t Proto;
    uint32_t Frequency;
    int DstIps;     // entries with ip set
    bool DstIpCidr; // the single entry carries a prefix instead of ip
    int DstIpv6s;
    int DstPorts;
    bool NullSrcPort;
    const char *Domain;
    // configure: -1 absent, else the value
    int64_t TxInterval, RxInterval, TxTotal, TxLen, Duration, Ttl, PerPkt, TxBw, RxBw, RxLen;
    // Leaves the task without its match part altogether, which the check must refuse before it
    // looks at any target.
    bool NoMatch;
};

// Builds a ProbeTask out of its own members and keeps them alive as long as it lives. Task points
// into this very object (Match, Conf, Prefix and the pointer lists), so it must stay where it was
// built: a moved one would still point at the old place.
struct TaskMsg {
    explicit TaskMsg(const TaskSpec &S)
    {
        probe_task__init(&Task);
        five_tuple__init(&Match);
        probe_config_item__init(&Conf);
        Task.probeprotocol = S.Proto;
        Task.frequency = S.Frequency;
        Task.match = S.NoMatch ? nullptr : &Match;
        Task.configure = &Conf;
        for (int i = 0; i < S.DstIps; i++) {
            // Each entry is allocated by itself, so the raw pointers in IpPtrs stay good while the
            // vector Ips grows and moves its contents.
            Ips.emplace_back(new IpType);
            ip_type__init(Ips.back().get());
            if (S.DstIpCidr) {
                // The entry then has a prefix and has_ip stays 0, as the init call left it. All
                // entries would share the one Prefix.
                Ips.back()->cidr = &Prefix;
                cidr__init(&Prefix);
            } else {
                Ips.back()->has_ip = 1;
                Ips.back()->ip = 0x0A000002;
            }
            IpPtrs.push_back(Ips.back().get());
        }
        // The count and the array are taken once the list is full, because a push_back may move
        // the array and leave an earlier pointer dangling. The same goes for the lists below.
        Match.n_dstips = IpPtrs.size();
        Match.dstips = IpPtrs.data();
        for (int i = 0; i < S.DstIpv6s; i++) {
            Ip6s.emplace_back(new Ipv6Type);
            ipv6_type__init(Ip6s.back().get());
            Ip6Ptrs.push_back(Ip6s.back().get());
        }
        Match.n_dstipv6s = Ip6Ptrs.size();
        Match.dstipv6s = Ip6Ptrs.data();
        for (int i = 0; i < S.DstPorts; i++) {
            Ports.emplace_back(new Range);
            range__init(Ports.back().get());
            PortPtrs.push_back(Ports.back().get());
        }
        Match.n_dstports = PortPtrs.size();
        Match.dstports = PortPtrs.data();
        if (S.NullSrcPort) {
            // A list that announces one entry whose pointer is null: the check has to look at the
            // elements and not just at the count.
            SrcPortPtrs.push_back(nullptr);
            Match.n_srcports = 1;
            Match.srcports = SrcPortPtrs.data();
        }
        Conf.dstdomain = const_cast<char *>(S.Domain);
        Set(S.TxInterval, Conf.has_txpktinterval, Conf.txpktinterval);
        Set(S.RxInterval, Conf.has_rxpktinterval, Conf.rxpktinterval);
        Set(S.TxTotal, Conf.has_txtotalpkt, Conf.txtotalpkt);
        Set(S.TxLen, Conf.has_txpktlength, Conf.txpktlength);
        Set(S.Duration, Conf.has_durationtime, Conf.durationtime);
        Set(S.Ttl, Conf.has_tracettl, Conf.tracettl);
        Set(S.PerPkt, Conf.has_perpkttimeout, Conf.perpkttimeout);
        Set(S.TxBw, Conf.has_txbandwidth, Conf.txbandwidth);
        Set(S.RxBw, Conf.has_rxbandwidth, Conf.rxbandwidth);
        Set(S.RxLen, Conf.has_rxpktlength, Conf.rxpktlength);
    }
    // Keeps "absent" apart from "present with 0": -1 clears the flag, 0 sets it. The rules depend
    // on it: a one-time UDP task with duration 0 is admitted, the same task without a duration is
    // refused.
    static void Set(int64_t V, protobuf_c_boolean &Has, uint32_t &Field)
    {
        Has = V >= 0;
        Field = V >= 0 ? static_cast<uint32_t>(V) : 0;
    }
    ProbeTask Task;
    FiveTuple Match;
    ProbeConfigItem Conf;
    Cidr Prefix;
    std::vector<std::unique_ptr<IpType>> Ips;
    std::vector<IpType *> IpPtrs;
    std::vector<std::unique_ptr<Ipv6Type>> Ip6s;
    std::vector<Ipv6Type *> Ip6Ptrs;
    std::vector<std::unique_ptr<Range>> Ports;
    std::vector<Range *> PortPtrs;
    std::vector<Range *> SrcPortPtrs;
};

TEST(ProbeAdmission, TaskRules)
{
    // Refused rows tend to differ from an admitted one in a single field, so a failure points at
    // one rule; a change should keep such pairs together. Some rules differ by protocol: an IPv6
    // target alone is enough for HTTP and DNS but not for traceroute, and a ping with two
    // addresses is refused even if a domain is given as well.
    struct Case {
        const char *Name;
        TaskSpec Spec;
        QN_ERR_T Want;
    };
    // Proto Freq Ips Cidr Ip6s Ports NullSrc Domain | TxInt RxInt TxTot TxLen Dur Ttl PerPkt TxBw RxBw RxLen NoMatch
    const Case cases[] = {
        {"ping to an address",
         {101, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, 64, 3000, -1, 500, -1, -1, -1, false},
         0},
        {"ping to a domain",
         {101, 0, 0, false, 0, 0, false, "a.b", 1000, -1, 5, 64, 3000, -1, 500, -1, -1, -1, false},
         0},
        {"ping with two addresses and a domain",
         {101, 0, 2, false, 0, 0, false, "a.b", 1000, -1, 5, 64, 3000, -1, 500, -1, -1, -1, false},
         -EINVAL},
        {"ping without target",
         {101, 0, 0, false, 0, 0, false, nullptr, 1000, -1, 5, 64, 3000, -1, 500, -1, -1, -1, false},
         -EINVAL},
        {"ping with length 0",
         {101, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, 0, 3000, -1, 500, -1, -1, -1, false},
         -EINVAL},
        {"ping without per-packet time-out",
         {101, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, 64, 3000, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"DNS with server and name",
         {103, 0, 1, false, 0, 0, false, "a.b", 1000, -1, 5, -1, 3000, -1, 500, -1, -1, -1, false},
         0},
        {"DNS over IPv6", {103, 0, 0, false, 1, 0, false, "a.b", 1000, -1, 5, -1, 3000, -1, 500, -1, -1, -1, false}, 0},
        {"DNS without name",
         {103, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, -1, 3000, -1, 500, -1, -1, -1, false},
         -EINVAL},
        {"DNS without server",
         {103, 0, 0, false, 0, 0, false, "a.b", 1000, -1, 5, -1, 3000, -1, 500, -1, -1, -1, false},
         -EINVAL},
        {"TCP ping with one port",
         {102, 0, 1, false, 0, 1, false, nullptr, 1000, -1, 5, -1, 3000, -1, 500, -1, -1, -1, false},
         0},
        {"TCP ping without port",
         {102, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, -1, 3000, -1, 500, -1, -1, -1, false},
         -EINVAL},
        {"HTTP with IPv6 only",
         {2, 0, 0, false, 1, 0, false, nullptr, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, false},
         0},
        {"HTTPS with nothing",
         {6, 0, 0, false, 0, 0, false, nullptr, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"traceroute with IPv6 only",
         {5, 0, 0, false, 1, 0, false, nullptr, -1, -1, 3, -1, -1, 30, -1, -1, -1, -1, false},
         -EINVAL},
        {"traceroute to a domain",
         {5, 0, 0, false, 0, 0, false, "a.b", -1, -1, 3, -1, -1, 30, -1, -1, -1, -1, false},
         0},
        {"TCP always refused",
         {1, 0, 1, false, 0, 1, false, nullptr, 1000, 1000, 5, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"one-time UDP, duration 0",
         {0, 1, 1, false, 0, 1, false, nullptr, 1000, 1000, -1, -1, 0, -1, -1, -1, -1, -1, false},
         0},
        {"one-time UDP without duration",
         {0, 1, 1, false, 0, 1, false, nullptr, 1000, 1000, -1, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"UDP without receive interval",
         {0, 0, 1, false, 0, 1, false, nullptr, 1000, -1, -1, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"audio with zero bandwidths",
         {11, 0, 1, false, 0, 1, false, nullptr, -1, -1, -1, 0, -1, -1, -1, 0, 0, 0, false},
         0},
        {"video without receive length",
         {21, 0, 1, false, 0, 1, false, nullptr, -1, -1, -1, 0, -1, -1, -1, 0, 0, -1, false},
         -EINVAL},
        {"emulation to a prefix",
         {3, 0, 1, true, 0, 1, false, nullptr, 1000, -1, 5, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"SIP with a missing source port",
         {4, 0, 1, false, 0, 1, true, nullptr, 1000, -1, 5, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"SIP", {4, 0, 1, false, 0, 1, false, nullptr, 1000, -1, 5, -1, -1, -1, -1, -1, -1, -1, false}, 0},
        {"unknown value",
         {77, 0, 1, false, 0, 1, false, nullptr, 1000, 1000, 5, -1, -1, -1, -1, -1, -1, -1, false},
         -EINVAL},
        {"no match",
         {101, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, 64, 3000, -1, 500, -1, -1, -1, true},
         -EINVAL},
    };
    for (const auto &c : cases) {
        TaskMsg m(c.Spec);
        EXPECT_EQ(_QN_CheckProbeTaskParam(&m.Task), c.Want) << c.Name;
    }
}

TEST(ProbeAdmission, ObjectRules)
{
    // The same values as the rows "ping to an address" and "TCP always refused" of TaskRules. If
    // the rules for those change, this test changes with them.
    TaskMsg ok({101, 0, 1, false, 0, 0, false, nullptr, 1000, -1, 5, 64, 3000, -1, 500, -1, -1, -1, false});
    TaskMsg bad({1, 0, 1, false, 0, 1, false, nullptr, 1000, 1000, 5, -1, -1, -1, -1, -1, -1, -1, false});
    struct Case {
        const char *Name;
        std::vector<ProbeTask *> Tasks;
        QN_ERR_T Want;
    };
    const Case cases[] = {
        {"no tasks", {}, -EINVAL},
        {"all admitted", {&ok.Task, &ok.Task}, 0},
        {"second of three missing", {&ok.Task, nullptr, &ok.Task}, -EINVAL},
        {"one refused task refuses the object", {&ok.Task, &bad.Task}, -EINVAL},
    };
    for (const auto &c : cases) {
        ProbeObject obj;
        probe_object__init(&obj);
        // A copy, because the message field wants a pointer to non-const elements and the table is
        // const. It must live until the check has returned.
        std::vector<ProbeTask *> tasks = c.Tasks;
        obj.n_probetasks = tasks.size();
        obj.probetasks = tasks.empty() ? nullptr : tasks.data();
        EXPECT_EQ(_QN_CheckProbeObjectParam(&obj), c.Want) << c.Name;
    }
}

} // namespace

namespace {

std::atomic<bool> s_SlowRelease{false};
std::atomic<int> s_SlowDone{0};

int FakeLookup(const char *Domain, int Family, void *IpNum, size_t IpNumLen)
{
    std::string d = Domain;
    if (d == "slow.test") {
        while (!s_SlowRelease.load())
            usleep(10000);
        // Counted after the wait, so a value of 1 tells the test that the blocked lookup has been
        // let go.
        s_SlowDone++;
    }
    if (d == "zero.test" || d == "none.test")
        return d == "zero.test" ? (memset(IpNum, 0, IpNumLen), 0) : -EINVAL;
    if (Family == AF_INET) {
        uint32_t ip = 0x0A000009;
        memcpy(IpNum, &ip, std::min<size_t>(IpNumLen, 4));
    } else {
        uint8_t ip6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
        memcpy(IpNum, ip6, std::min<size_t>(IpNumLen, 16));
    }
    return 0;
}

TEST(ProbeDomain, ResolutionWithTimeout)
{
    // From the start in every run of the test, repeated runs included.
    s_SlowRelease = false;
    s_SlowDone = 0;
    QN_ProbeSetDomainLookup(FakeLookup);
    // Has to outlive the table, which keeps just the pointer to its characters.
    const std::string d256(256, 'a');
    struct Case {
        const char *Name;
        const char *Domain;
        int32_t Family;
        size_t Len;
        QN_ERR_T Want;
        uint8_t WantLast; // last byte of the address on success
    };
    const Case cases[] = {
        {"IPv4", "fast.test", AF_INET, 4, 0, 9},
        {"IPv6", "fast.test", AF_INET6, 16, 0, 9},
        {"0.0.0.0 is no address", "zero.test", AF_INET, 4, -EINVAL, 0},
        {"lookup fails", "none.test", AF_INET, 4, -EINVAL, 0},
        {"family 17", "fast.test", 17, 4, -EINVAL, 0},
        {"output of 2 bytes", "fast.test", AF_INET, 2, -EINVAL, 0},
        {"256 characters", d256.c_str(), AF_INET, 4, -EINVAL, 0},
        {"no domain", nullptr, AF_INET, 4, -EINVAL, 0},
        {"no room", "fast.test", AF_INET, 0, -EINVAL, 0},
        {"lookup past 2 s", "slow.test", AF_INET, 4, -ETIMEDOUT, 0},
    };
    for (const auto &c : cases) {
        uint8_t out[16] = {};
        EXPECT_EQ(QN_ProbeGetIpNumByDomainWithTimeout(c.Domain, c.Family, out, c.Len), c.Want) << c.Name;
        if (c.Want == 0) {
            // The IPv4 address is a number in host order, so on a little-endian host its last
            // part, 9, is the first byte in memory. The IPv6 address is kept in network order and
            // ends at byte 15.
            EXPECT_EQ(c.Family == AF_INET ? out[0] : out[15], c.WantLast) << c.Name;
        }
    }
    // The late thread still owns the record and frees it once its lookup returns (ASan checks).
    s_SlowRelease = true;
    // Waiting here keeps the late lookup from running on into the code below, or into a repeated
    // run, where it would raise the counter after that run had set it to 0.
    EXPECT_TRUE(qntest::WaitUntil([] { return s_SlowDone.load() == 1; }));
    // Null puts the default lookup back. The "localhost" query that follows depends on it, as the
    // fake would have answered 10.0.0.9.
    QN_ProbeSetDomainLookup(nullptr);

    uint32_t ip = 0;
    ASSERT_EQ(QN_ProbeGetIpNumByDomainWithTimeout("localhost", AF_INET, &ip, sizeof(ip)), 0);
    EXPECT_EQ(ip, 0x7F000001u);
}

} // namespace

namespace {

// Holds what the fill function needs: a message whose arena the records are taken from, a zeroed
// task with its two addresses, and a result wired to its DNS part. result points at the member
// dns, so an object of this type must not be moved.
struct DnsFill {
    DnsFill()
    {
        msg = std::make_unique<QN_MSG>();
        task = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
        memset(task.get(), 0, sizeof(*task));
        probe_task_result__init(&result);
        dnsresult__init(&dns);
        result.dnsresult = &dns;
        task->DstIp = 0x0A000035;
        task->SrcIp = 0x0A000001;
    }
    std::unique_ptr<QN_MSG> msg;
    std::unique_ptr<QN_PROBE_PROTOCOL_LIST_NODE> task;
    ProbeTaskResult result;
    DNSResult dns;
};

TEST(ProbeDnsResult, FillRecords)
{
    DnsFill f;
    // Five queries sent but just three table entries set below: the report must have one record
    // for each query, so the last two appear as unanswered.
    f.task->TxTotalPktNum = 5;
    QN_AGENT_PROBE_DNS_PKT *p = f.task->DNSResult.DnsPkt;
    p[0].Success = 1;
    p[0].RecvIpCount = 2;
    p[0].ResIpv4[0] = 0x0B000001;
    p[0].ResIpv4[1] = 0x0B000002;
    p[1].Success = 1;
    p[1].ErrorCode = 3;
    p[2].Success = 1;
    f.task->TaskFrequencyTime.tv_sec = 10;
    // Both end flags together with a repeat time of 10 s describe a periodic task whose cycle has
    // just finished. Filling the result must clear the receive flag, or the next pass would report
    // the same cycle again.
    f.task->IsRxTaskEnd = f.task->IsTxTaskEnd = TRUE;
    ASSERT_EQ(_QN_FillTaskDNSResult_NL(f.msg.get(), f.task.get(), &f.result), 0);
    ASSERT_NE(f.dns.srcaddr, nullptr);
    EXPECT_EQ(f.dns.srcaddr->addrtype, 1u);
    EXPECT_EQ(f.dns.srcaddr->ipv4, 0x0A000001u);
    ASSERT_EQ(f.dns.n_resrecords, 5u);
    struct Want {
        uint32_t Success;
        bool HasError;
        uint32_t Error;
        size_t Addrs;
    };
    // The error code is present for each answered query, also when it is 0, and absent for an
    // unanswered one. A reader can thus tell "answered without error" from "no answer", which both
    // carry the number 0.
    const Want want[] = {{1, true, 0, 2}, {1, true, 3, 0}, {1, true, 0, 0}, {0, false, 0, 0}, {0, false, 0, 0}};
    for (size_t i = 0; i < 5; i++) {
        const ResRecord *r = f.dns.resrecords[i];
        EXPECT_EQ(r->success, want[i].Success) << i;
        EXPECT_EQ(r->has_errorcode != 0, want[i].HasError) << i;
        EXPECT_EQ(r->errorcode, want[i].Error) << i;
        EXPECT_EQ(r->n_dstaddr, want[i].Addrs) << i;
    }
    EXPECT_EQ(f.dns.resrecords[0]->dstaddr[1]->ipv4, 0x0B000002u);
    EXPECT_FALSE(f.task->IsRxTaskEnd) << "a periodic cycle is not reported twice";
}

TEST(ProbeDnsResult, FillBounds)
{
    {
        // More queries than kept entries: the rest are reported unanswered, nothing read past.
        DnsFill f;
        // Two queries more than the table has entries. The records for them must come from the
        // count alone, since the memory behind the table belongs to other fields.
        f.task->TxTotalPktNum = QN_PROBE_DNS_PKT_MAX + 2;
        f.task->DNSResult.DnsPkt[QN_PROBE_DNS_PKT_MAX - 1].Success = 1;
        f.task->DNSResult.DnsPkt[QN_PROBE_DNS_PKT_MAX - 1].RecvIpCount = 500; // never more than 20
        ASSERT_EQ(_QN_FillTaskDNSResult_NL(f.msg.get(), f.task.get(), &f.result), 0);
        ASSERT_EQ(f.dns.n_resrecords, QN_PROBE_DNS_PKT_MAX + 2u);
        EXPECT_EQ(f.dns.resrecords[QN_PROBE_DNS_PKT_MAX - 1]->n_dstaddr, size_t(QN_PROBE_DNS_IP_MAX));
        EXPECT_EQ(f.dns.resrecords[QN_PROBE_DNS_PKT_MAX]->success, 0u);
    }
    {
        // A full arena: the source address is refused, not written through a null part.
        DnsFill f;
        f.task->TxTotalPktNum = 1;
        // Pos is the arena's fill level, so at the full size not one more byte can be handed out
        // and the very first allocation, the source address, fails.
        f.msg->Pos = QN_MSG_FIELD_ARENA_SIZE;
        EXPECT_EQ(_QN_FillTaskDNSResult_NL(f.msg.get(), f.task.get(), &f.result), -ENOMEM);
        EXPECT_EQ(f.dns.srcaddr, nullptr);
    }
    {
        // Room for the source address and the record array only.
        DnsFill f;
        f.task->TxTotalPktNum = 1;
        // Rounds a size up to the arena's alignment, as the arena does for each part. With an
        // alignment of 8, for instance, 20 bytes take (20 + 7) / 8 * 8 = 24.
        auto up = [](size_t n) { return (n + QN_MSG_FIELD_ALIGN - 1) / QN_MSG_FIELD_ALIGN * QN_MSG_FIELD_ALIGN; };
        // Leaves exactly the room for the address and an array of one pointer, so the failure
        // falls on the record itself. If the fill function takes its parts in another order or
        // adds one, this sum has to follow.
        f.msg->Pos = static_cast<uint32_t>(QN_MSG_FIELD_ARENA_SIZE - up(sizeof(NetAddr)) - up(sizeof(ResRecord *)));
        QN_ERR_T ret = _QN_FillTaskDNSResult_NL(f.msg.get(), f.task.get(), &f.result);
        EXPECT_EQ(ret, -EOVERFLOW);
        // The array exists by now but its entry was not filled, so the count must stay 0;
        // otherwise packing the message would follow an unset pointer.
        EXPECT_EQ(f.dns.n_resrecords, 0u);
    }
}

} // namespace
