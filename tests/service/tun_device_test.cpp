#include "service/tun_device.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnconn/uspace_datapath.h"
#include "service/datapath_base.h"
#include "service/tun_coalesce.h"
#include "service/tun_writer.h"
#include "tests/service/netns_util.h"
#include "tests/service/tun_tcp_peer.h"
#include "tests/service/tun_test_packet.h"

namespace {

// A UDP socket on 10.77.0.1:4000, the host end of the tests' packets (a large receive buffer when
// Big: the writer may deliver faster than the test reads).
int HostReceiver(bool Big = false)
{
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Big) {
        int big = 64 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    a.sin_addr.s_addr = htonl(0x0a4d0001);
    if (bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        close(rx);
        return -1;
    }
    return rx;
}

// Binds a socket to the host's end of the device, 10.77.0.1 or fd00:77::1, and Port.
int BindHostEnd(int Fd, bool V6, uint16_t Port)
{
    struct sockaddr_storage ss = {};
    socklen_t sl;
    if (V6) {
        struct sockaddr_in6 *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(Port);
        inet_pton(AF_INET6, "fd00:77::1", &a->sin6_addr);
        sl = sizeof(*a);
    } else {
        struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(Port);
        a->sin_addr.s_addr = htonl(0x0a4d0001);
        sl = sizeof(*a);
    }
    return bind(Fd, reinterpret_cast<struct sockaddr *>(&ss), sl);
}

TEST(TunDevice, NameLengthIsCheckedFirst)
{
    QNENV_TUN *t = reinterpret_cast<QNENV_TUN *>(0x1);
    EXPECT_EQ(EINVAL, QNEnv_TunCreate("", &t));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(EINVAL, QNEnv_TunCreate(nullptr, &t));
    EXPECT_EQ(EINVAL, QNEnv_TunCreate("a234567890123456", &t)); // 16 characters
    EXPECT_EQ(EINVAL, QNEnv_TunCreate("tun99", nullptr));
    QNEnv_TunDestroy(nullptr);
}

TEST(TunDevice, LayerThreeDeviceWithItsSettings)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        EXPECT_STREQ("tun99", t->Name);
        // One queue per online processor up to the bound, each its own descriptor.
        const uint32_t queues = QNEnv_TunQueueTarget();
        EXPECT_EQ(queues, t->Queues);
        EXPECT_EQ(t->Fd, t->QueueFds[0]);
        for (uint32_t i = 0; i < t->Queues; i++)
            EXPECT_NE(0, fcntl(t->QueueFds[i], F_GETFD) & FD_CLOEXEC) << i;
        // A layer-3 device without packet information, up (not persistent), and the two
        // per-interface settings. (/sys shows the host's links: the namespace is asked with ip.)
        std::string link = qntest::Out({"ip", "-d", "link", "show", "tun99"});
        EXPECT_NE(std::string::npos, link.find(",UP")) << link;
        const std::string kind = queues > 1 ? "tun type tun pi off vnet_hdr on multi_queue numqueues " +
                                                  std::to_string(queues) + " numdisabled 0 persist off"
                                            : "tun type tun pi off vnet_hdr on persist off";
        EXPECT_NE(std::string::npos, link.find(kind)) << link;
        EXPECT_EQ("0\n", qntest::ReadText("/proc/sys/net/ipv4/conf/tun99/rp_filter"));
        EXPECT_EQ("1\n", qntest::ReadText("/proc/sys/net/ipv4/conf/tun99/accept_local"));
        QNEnv_TunDestroy(t);
        EXPECT_NE(0, qntest::Cmd({"ip", "link", "show", "tun99"})) << "the interface goes with its descriptor";

        // Fifteen characters are a valid name.
        ASSERT_EQ(0, QNEnv_TunCreate("a23456789012345", &t));
        EXPECT_EQ(0, qntest::Cmd({"ip", "link", "show", "a23456789012345"}));
        QNEnv_TunDestroy(t);
        // A name the kernel refuses fails at TUNSETIFF, before any path is built from it.
        EXPECT_EQ(EINVAL, QNEnv_TunCreate("../../x", &t));
        EXPECT_EQ(nullptr, t);
    });
}

// A packet written to the device is received by the host as if it had arrived on it.
TEST(TunDevice, SendDeliversToTheHost)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
        EXPECT_EQ(EBADF, QNEnv_TunSend(1, nullptr, 0, 0)) << "no descriptor published yet";
        QN_TunFdSet(t);

        int rx = HostReceiver();
        ASSERT_GE(rx, 0);

        std::vector<uint8_t> pkt = qntest::Ipv4Udp(0x0a4d0002, 0x0a4d0001, 5000, 4000, "through the tun");
        EXPECT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint16_t>(pkt.size()), 0));
        struct pollfd p = {rx, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 2000));
        char buf[64] = {};
        EXPECT_EQ(15, recv(rx, buf, sizeof(buf), 0));
        EXPECT_STREQ("through the tun", buf);
        close(rx);
        // A malformed packet is the kernel's to drop; the write itself succeeds whole.
        uint8_t junk[3] = {0x45, 0, 0};
        EXPECT_NE(EIO, QNEnv_TunSend(0, junk, sizeof(junk), 0));
        QN_TunFdSet(nullptr);
        QNEnv_TunDestroy(t);
    });
}

// A datagram whose transport checksum the kernel is to complete arrives whole, however short.
TEST(TunDevice, PartialChecksumOfAShortDatagramIsCompleted)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
        QN_TunFdSet(t);
        int rx = HostReceiver();
        ASSERT_GE(rx, 0);

        for (const std::string payload : {"hi", "a payload of some length"}) {
            std::vector<uint8_t> pkt = qntest::Ipv4Udp(0x0a4d0002, 0x0a4d0001, 5000, 4000, payload);
            // The checksum field holds the folded pseudo-header sum, as a sender offloading it leaves it.
            uint32_t sum = 0x0a4d + 0x0002 + 0x0a4d + 0x0001 + 17 + (8 + payload.size());
            while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
            pkt[26] = static_cast<uint8_t>(sum >> 8);
            pkt[27] = static_cast<uint8_t>(sum);
            EXPECT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint16_t>(pkt.size()), QN_USPACE_OUT_F_CSUM_PARTIAL));
            struct pollfd p = {rx, POLLIN, 0};
            ASSERT_EQ(1, poll(&p, 1, 2000)) << payload;
            char buf[64] = {};
            EXPECT_EQ(static_cast<ssize_t>(payload.size()), recv(rx, buf, sizeof(buf), 0));
            EXPECT_EQ(payload, buf);
        }
        close(rx);
        QN_TunFdSet(nullptr);
        QNEnv_TunDestroy(t);
    });
}

// An IPv6 packet fd00:77::2 to fd00:77::1 whose transport (Proto, its header and data L4) comes
// behind the extension headers Ext (type and length in bytes each; options padded with PadN), the
// transport's checksum field (SumAt into L4) holding the pseudo-header sum, as a sender that leaves
// the sum to its card sends it.
std::vector<uint8_t> Ipv6BehindExt(const std::vector<std::pair<uint8_t, uint32_t>> &Ext, uint8_t Proto,
                                   std::vector<uint8_t> L4, uint32_t SumAt)
{
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[7] = 64;
    p[8] = p[24] = 0xfd;
    p[11] = p[27] = 0x77;
    p[23] = 2;
    p[39] = 1;
    size_t next = 6; // where the next header's type is written
    for (const auto &e : Ext) {
        p[next] = e.first;
        const size_t at = p.size();
        p.resize(at + e.second, 0);
        p[at + 1] = static_cast<uint8_t>(e.first == 51 ? e.second / 4 - 2 : e.second / 8 - 1);
        if (e.first == 0 || e.first == 60) {
            p[at + 2] = 1; // PadN over the rest
            p[at + 3] = static_cast<uint8_t>(e.second - 4);
        }
        next = at;
    }
    p[next] = Proto;
    const size_t l4 = p.size();
    qntest::PutBe(L4, SumAt, 0, 2);
    p.insert(p.end(), L4.begin(), L4.end());
    qntest::PutBe(p, 4, static_cast<uint32_t>(p.size() - 40), 2);
    qntest::PutBe(p, l4 + SumAt, qntest::TcpPseudoSum(p.data(), static_cast<uint32_t>(L4.size()), Proto), 2);
    return p;
}

// A UDP datagram from port 5000 to 4000 with Payload, for Ipv6BehindExt.
std::vector<uint8_t> UdpOf(const std::string &Payload)
{
    std::vector<uint8_t> u(8, 0);
    qntest::PutBe(u, 0, 5000, 2);
    qntest::PutBe(u, 2, 4000, 2);
    qntest::PutBe(u, 4, static_cast<uint32_t>(8 + Payload.size()), 2);
    u.insert(u.end(), Payload.begin(), Payload.end());
    return u;
}

// A TCP segment from port 40000 to 5001 with the flags and Data bytes of payload, for
// Ipv6BehindExt.
std::vector<uint8_t> TcpOf(uint8_t Flags, size_t Data)
{
    std::vector<uint8_t> t(20 + Data, 'd');
    std::fill(t.begin(), t.begin() + 20, 0);
    qntest::PutBe(t, 0, 40000, 2);
    qntest::PutBe(t, 2, 5001, 2);
    qntest::PutBe(t, 4, 1000, 4);
    qntest::PutBe(t, 8, Flags & 0x10 ? 1 : 0, 4);
    t[12] = 5 << 4;
    t[13] = Flags;
    qntest::PutBe(t, 14, 65535, 2);
    return t;
}

// The offload header of a packet whose transport sum the kernel is to complete: the kernel sums
// from where the transport begins, behind any IPv6 extension headers (hop-by-hop, routing,
// destination options, authentication), and writes the field of the protocol the chain ends in.
// A chain that cannot be walked, or one ending in a fragment (whose sum cannot be completed), is
// given no offload, as a protocol that is neither TCP nor UDP is. A large TCP segment behind
// extension headers is cut with them in its headers' length.
TEST(TunDevice, OffloadHeaderFindsTheTransportBehindIpv6ExtensionHeaders)
{
    const uint8_t kHop = 0, kRouting = 43, kFragment = 44, kAuth = 51, kDest = 60;
    const int partial = QN_USPACE_OUT_F_CSUM_PARTIAL;
    // A segment size from the flow (1000) below the device's, so the cut does not hang on its MTU.
    const int withMss = partial | 1000 << QN_USPACE_OUT_MSS_SHIFT;
    struct Row {
        const char *Name;
        std::vector<uint8_t> Pkt;
        int Arg;
        uint8_t WantFlags;
        uint16_t WantStart, WantOffset;
        uint8_t WantGso;
        uint16_t WantHdrLen, WantGsoSize;
    };
    std::vector<uint8_t> truncated = Ipv6BehindExt({{kDest, 16}}, IPPROTO_UDP, UdpOf("cut short"), 6);
    truncated[41] = 9; // a destination-options header of 80 bytes in a packet of 73
    std::vector<uint8_t> v4 = qntest::Ipv4Udp(0x0a4d0002, 0x0a4d0001, 5000, 4000, "v4");
    const Row rows[] = {
        {"hop-by-hop, TCP", Ipv6BehindExt({{kHop, 8}}, IPPROTO_TCP, TcpOf(0x02, 0), 16), partial,
         QNENV_VNET_HDR_F_NEEDS_CSUM, 48, 16, 0, 0, 0},
        {"destination options, UDP", Ipv6BehindExt({{kDest, 16}}, IPPROTO_UDP, UdpOf("behind options"), 6), partial,
         QNENV_VNET_HDR_F_NEEDS_CSUM, 56, 6, 0, 0, 0},
        {"hop-by-hop, routing, destination options, TCP",
         Ipv6BehindExt({{kHop, 8}, {kRouting, 24}, {kDest, 8}}, IPPROTO_TCP, TcpOf(0x10, 100), 16), partial,
         QNENV_VNET_HDR_F_NEEDS_CSUM, 80, 16, 0, 0, 0},
        {"authentication, UDP", Ipv6BehindExt({{kAuth, 24}}, IPPROTO_UDP, UdpOf("authenticated"), 6), partial,
         QNENV_VNET_HDR_F_NEEDS_CSUM, 64, 6, 0, 0, 0},
        {"no extension header, UDP", Ipv6BehindExt({}, IPPROTO_UDP, UdpOf("plain"), 6), partial,
         QNENV_VNET_HDR_F_NEEDS_CSUM, 40, 6, 0, 0, 0},
        {"IPv4, UDP", v4, partial, QNENV_VNET_HDR_F_NEEDS_CSUM, 20, 6, 0, 0, 0},
        {"hop-by-hop, large TCP: cut behind its extension header",
         Ipv6BehindExt({{kHop, 8}}, IPPROTO_TCP, TcpOf(0x10, 4000), 16), withMss, QNENV_VNET_HDR_F_NEEDS_CSUM, 48, 16,
         QNENV_VNET_HDR_GSO_TCPV6, 68, 1000},
        {"a chain running past the packet", truncated, partial, 0, 0, 0, 0, 0, 0},
        {"a fragment", Ipv6BehindExt({{kFragment, 8}}, IPPROTO_UDP, UdpOf("first fragment"), 6), partial, 0, 0, 0, 0, 0,
         0},
        {"destination options, UDP, sum complete", Ipv6BehindExt({{kDest, 16}}, IPPROTO_UDP, UdpOf("whole"), 6),
         QN_USPACE_OUT_ARG_NONE, 0, 0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        QNENV_VNET_HDR h;
        memset(&h, 0xAA, sizeof(h));
        QNEnv_TunVnetHdr(r.Pkt.data(), static_cast<uint32_t>(r.Pkt.size()), r.Arg, &h);
        EXPECT_EQ(r.WantFlags, h.Flags);
        EXPECT_EQ(r.WantStart, h.CsumStart);
        EXPECT_EQ(r.WantOffset, h.CsumOffset);
        EXPECT_EQ(r.WantGso, h.GsoType);
        EXPECT_EQ(r.WantHdrLen, h.HdrLen);
        EXPECT_EQ(r.WantGsoSize, h.GsoSize);
    }
}

// The same through the kernel: a datagram behind hop-by-hop or destination options, its sum left
// partial, reaches the host's socket, and a SYN behind hop-by-hop draws the listener's SYN-ACK
// (seen leaving on the device): the kernel completed each sum where the transport begins.
TEST(TunDevice, PartialSumsBehindIpv6ExtensionHeadersAreCompleted)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        ASSERT_TRUE(qntest::AddAddr6("fd00:77::1/64", "tun99"));
        const int rx = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(rx, 0);
        ASSERT_EQ(0, BindHostEnd(rx, true, 4000));
        const int ls = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ls, 0);
        ASSERT_EQ(0, BindHostEnd(ls, true, 5001));
        ASSERT_EQ(0, listen(ls, 4));
        const int ps = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        ASSERT_GE(ps, 0);
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("tun99"));
        ASSERT_EQ(0, bind(ps, reinterpret_cast<struct sockaddr *>(&ll), sizeof(ll)));
        QN_TunFdSet(t);
        for (const uint8_t ext : {0, 60}) {
            SCOPED_TRACE(ext == 0 ? "hop-by-hop" : "destination options");
            const std::string payload = "behind an extension header";
            const std::vector<uint8_t> pkt = Ipv6BehindExt({{ext, 8}}, IPPROTO_UDP, UdpOf(payload), 6);
            ASSERT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), QN_USPACE_OUT_F_CSUM_PARTIAL));
            struct pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) {
                ADD_FAILURE() << "the datagram never reached the socket";
                continue;
            }
            char buf[64] = {};
            EXPECT_EQ(static_cast<ssize_t>(payload.size()), recv(rx, buf, sizeof(buf), 0));
            EXPECT_EQ(payload, buf);
        }
        const std::vector<uint8_t> syn = Ipv6BehindExt({{0, 8}}, IPPROTO_TCP, TcpOf(0x02, 0), 16);
        ASSERT_EQ(0, QNEnv_TunSend(1, syn.data(), static_cast<uint32_t>(syn.size()), QN_USPACE_OUT_F_CSUM_PARTIAL));
        bool answered = false;
        const uint64_t end = qntest::PeerNowMs() + 5000;
        std::vector<uint8_t> buf(2048);
        while (!answered && qntest::PeerNowMs() < end) {
            struct pollfd p = {ps, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            struct sockaddr_ll from = {};
            socklen_t fl = sizeof(from);
            const ssize_t n = recvfrom(ps, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
            // The host's IPv6 TCP SYN-ACK from port 5001 to 40000.
            answered = from.sll_pkttype == PACKET_OUTGOING && n >= 60 && (buf[0] >> 4) == 6 && buf[6] == IPPROTO_TCP &&
                       buf[40] == 5001 >> 8 && buf[41] == (5001 & 0xff) && buf[42] == 40000 >> 8 &&
                       buf[43] == (40000 & 0xff) && buf[53] == 0x12;
        }
        EXPECT_TRUE(answered) << "the SYN drew no SYN-ACK";
        QN_TunFdSet(nullptr);
        close(ps);
        close(ls);
        close(rx);
        QNEnv_TunDestroy(t);
    });
}

// Packets handed to the writer thread reach the host whole and in the order they were handed
// over, across the ring's wrap and while the producer waits for room (many 60 KB datagrams
// overfill the ring), and what is still queued when the device is withdrawn is written first.
TEST(TunDevice, WriterKeepsOrderThroughAFullRingAndDrainsOnWithdrawal)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
        int rx = HostReceiver(true);
        ASSERT_GE(rx, 0);
        QN_TunFdSet(t);
        EXPECT_EQ(EBUSY, QNEnv_TunWriterStart(&t->Fd, 1, 0)) << "one set of writers at a time";

        // Payload sizes in turn: the smallest, a segment, and datagrams that fill the ring fast.
        const size_t sizes[] = {8, 1400, 30000, 60000, 100};
        const uint32_t kPackets = 1000;
        std::atomic<uint32_t> got{0}, outOfOrder{0}, badLen{0};
        std::thread reader([&] {
            std::vector<char> buf(65536);
            uint32_t want = 0;
            while (got.load() < kPackets) {
                struct pollfd p = {rx, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1)
                    break;
                ssize_t n = recv(rx, buf.data(), buf.size(), 0);
                uint32_t seq = 0;
                if (n < 8) {
                    badLen++;
                    continue;
                }
                memcpy(&seq, buf.data(), sizeof(seq));
                if (seq != want)
                    outOfOrder++;
                if (static_cast<size_t>(n) != sizes[seq % 5])
                    badLen++;
                want = seq + 1;
                got++;
            }
        });
        const uint64_t failed0 = QNEnv_TunWriterFailed();
        for (uint32_t i = 0; i < kPackets; i++) {
            std::string payload(sizes[i % 5], static_cast<char>('a' + i % 26));
            memcpy(&payload[0], &i, sizeof(i));
            std::vector<uint8_t> pkt = qntest::Ipv4Udp(0x0a4d0002, 0x0a4d0001, 5000, 4000, payload);
            ASSERT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), 0)) << i;
        }
        // Withdrawn at once: the queue is written out before the writer stops.
        QN_TunFdSet(nullptr);
        reader.join();
        EXPECT_EQ(kPackets, got.load());
        EXPECT_EQ(0u, outOfOrder.load());
        EXPECT_EQ(0u, badLen.load());
        EXPECT_EQ(failed0, QNEnv_TunWriterFailed());
        // Without a writer (and with no descriptor) a packet is refused, not queued.
        uint8_t one[20] = {0x45};
        EXPECT_EQ(EBADF, QNEnv_TunWriterPut(0, one, 0, one, sizeof(one)));
        EXPECT_EQ(EBADF, QNEnv_TunSend(1, one, sizeof(one), 0));
        close(rx);
        QNEnv_TunDestroy(t);
    });
}

// Threads of this process whose name starts with Prefix.
uint32_t ThreadsNamed(const char *Prefix)
{
    uint32_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (qntest::ReadText(std::string("/proc/self/task/") + e->d_name + "/comm").rfind(Prefix, 0) == 0)
            n++;
    }
    closedir(d);
    return n;
}

// Flows handed over from several threads at once (as the packet threads do, each flow from one of
// them) leave through every queue of the device, each queue written by a thread of its own; every
// datagram arrives whole, and each flow's in the order it was handed over.
TEST(TunDevice, WritersOnEveryQueueKeepEachFlowInOrder)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
        int rx = HostReceiver(true);
        ASSERT_GE(rx, 0);
        QN_TunFdSet(t);
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        const uint32_t queues = static_cast<uint32_t>(std::max(1L, std::min<long>(cpus, QNENV_TUN_MAX_QUEUES)));
        EXPECT_EQ(queues, t->Queues);
        EXPECT_EQ(queues, QNEnv_TunWriterCount());
        EXPECT_EQ(queues, ThreadsNamed("QN_TunWriter")) << "one writer thread per queue";

        const size_t sizes[] = {8, 1400, 30000, 60000, 100};
        constexpr uint32_t kFlows = 8, kProducers = 4, kPerFlow = 250;
        std::atomic<uint32_t> got{0}, outOfOrder{0}, badLen{0};
        std::thread reader([&] {
            std::vector<char> buf(65536);
            uint32_t want[kFlows] = {};
            while (got.load() < kFlows * kPerFlow) {
                struct pollfd p = {rx, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1)
                    break;
                struct sockaddr_in from = {};
                socklen_t fl = sizeof(from);
                const ssize_t n =
                    recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
                const uint32_t flow = ntohs(from.sin_port) - 5000U;
                uint32_t seq = 0;
                if (n < 8 || flow >= kFlows) {
                    badLen++;
                    continue;
                }
                memcpy(&seq, buf.data(), sizeof(seq));
                if (seq != want[flow])
                    outOfOrder++;
                if (static_cast<size_t>(n) != sizes[seq % 5])
                    badLen++;
                want[flow] = seq + 1;
                got++;
            }
        });
        const uint64_t failed0 = QNEnv_TunWriterFailed();
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < kProducers; p++) {
            producers.emplace_back([&, p] {
                for (uint32_t i = 0; i < kPerFlow; i++) {
                    for (uint32_t f = p; f < kFlows; f += kProducers) {
                        std::string payload(sizes[i % 5], static_cast<char>('a' + f));
                        memcpy(&payload[0], &i, sizeof(i));
                        const std::vector<uint8_t> pkt =
                            qntest::Ipv4Udp(0x0a4d0002, 0x0a4d0001, static_cast<uint16_t>(5000 + f), 4000, payload);
                        EXPECT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), 0));
                    }
                }
            });
        }
        for (std::thread &p : producers)
            p.join();
        QN_TunFdSet(nullptr);
        reader.join();
        EXPECT_EQ(kFlows * kPerFlow, got.load());
        EXPECT_EQ(0u, outOfOrder.load());
        EXPECT_EQ(0u, badLen.load());
        EXPECT_EQ(failed0, QNEnv_TunWriterFailed());
        // A joined thread leaves /proc a moment after its joiner wakes: the kernel reaps it after
        // it has woken the joiner.
        EXPECT_TRUE(qntest::WaitFor([] { return ThreadsNamed("QN_TunWriter") == 0; }, 2000))
            << "every writer stops with the device";
        close(rx);
        QNEnv_TunDestroy(t);
    });
}

// A TCP stream written as merged frames reaches a socket of the host byte for byte and in order,
// over IPv4 and IPv6, from the coalescer written straight to the device and from the datapath's
// output through the writer thread (which merges what waits together in its ring).
// The datapath's own datagrams towards the network (a connection's tunnel packets) leave in merged
// frames where the device takes UDP segmentation offload, and the kernel gives back each datagram
// as it was handed over, in order, whatever their sizes; checksums left to the kernel or complete.
TEST(TunDevice, OutwardDatagramsLeaveMergedAndArriveEachAsItself)
{
    QN_REQUIRE_NETNS();
    for (const bool v6 : {false, true}) {
        qntest::RunInNetns([v6] {
            SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
            QNENV_TUN *t = nullptr;
            ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
            if (v6) {
                ASSERT_TRUE(qntest::AddAddr6("fd00:77::1/64", "tun99"));
            } else {
                ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
            }
            int rx = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int big = 64 << 20;
            setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
            ASSERT_EQ(0, BindHostEnd(rx, v6, 4790));
            QN_TunFdSet(t);
            const uint64_t merged0 = QNEnv_TunWriterMerged(), failed0 = QNEnv_TunWriterFailed();

            // Runs of equal sizes broken by shorter and longer ones; every other run's checksums
            // left to the kernel.
            const int kCount = 600;
            auto size = [](int i) { return i % 50 == 49 ? 300 : i % 97 == 0 ? 1400 : 1200; };
            for (int i = 0; i < kCount; i++) {
                qntest::TcpSeg s;
                s.V6 = v6;
                if (v6) {
                    s.Src = 2; // fd00:77::2 to fd00:77::1
                    s.Dst = 1;
                }
                s.Sport = 4790;
                s.Dport = 4790;
                s.Id = static_cast<uint16_t>(i);
                s.Payload = std::string(static_cast<size_t>(size(i)), static_cast<char>(i));
                memcpy(&s.Payload[0], &i, sizeof(i));
                std::vector<uint8_t> pkt = qntest::Udp(s);
                int arg = 0;
                if ((i / 100) % 2 == 1) {
                    const uint32_t l3 = v6 ? 40 : 20;
                    qntest::PutBe(pkt, l3 + 6,
                                  qntest::TcpPseudoSum(pkt.data(), static_cast<uint32_t>(pkt.size() - l3), 17), 2);
                    arg = QN_USPACE_OUT_F_CSUM_PARTIAL;
                }
                ASSERT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), arg)) << i;
            }
            std::vector<char> buf(65536);
            int got = 0;
            for (; got < kCount; got++) {
                struct pollfd p = {rx, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1)
                    break;
                const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
                ASSERT_EQ(size(got), n) << "datagram " << got;
                int idx = -1;
                memcpy(&idx, buf.data(), sizeof(idx));
                ASSERT_EQ(got, idx) << "in the order handed over";
                EXPECT_EQ(std::string(static_cast<size_t>(n) - sizeof(idx), static_cast<char>(got)),
                          std::string(buf.data() + sizeof(idx), static_cast<size_t>(n) - sizeof(idx)))
                    << "datagram " << got;
            }
            EXPECT_EQ(kCount, got) << "every datagram arrives";
            QN_TunFdSet(nullptr);
            EXPECT_EQ(failed0, QNEnv_TunWriterFailed()) << "the device refused no frame";
            if (t->UdpOffload) {
                EXPECT_GT(QNEnv_TunWriterMerged(), merged0) << "a burst leaves in merged frames";
            }
            close(rx);
            QNEnv_TunDestroy(t);
        });
    }
}

// A TCP packet beyond the device's MTU, its checksum left to the kernel (a sender's offloaded
// segment), leaves for segmentation as its sender meant it, ECN state included: one carrying CWR
// is marked so, as the sender's kernel marked it, and a card that cannot keep CWR on the first
// segment alone is spared it (the kernel cuts it in software). Seen by a packet socket on the
// device, which reads each packet's segmentation header as the kernel took it.
TEST(TunDevice, LargeSegmentsLeaveForSegmentationWithTheirEcnState)
{
    QN_REQUIRE_NETNS();
    for (const bool v6 : {false, true}) {
        qntest::RunInNetns([v6] {
            SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
            QNENV_TUN *t = nullptr;
            ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
            ASSERT_EQ(1, t->Offload) << "the device takes checksum and segmentation offload";
            if (v6) {
                ASSERT_TRUE(qntest::AddAddr6("fd00:77::1/64", "tun99"));
            } else {
                ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
            }
            const int ps = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            ASSERT_GE(ps, 0);
            int on = 1;
            ASSERT_EQ(0, setsockopt(ps, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof(on)));
            struct sockaddr_ll ll = {};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(ETH_P_ALL);
            ll.sll_ifindex = static_cast<int>(if_nametoindex("tun99"));
            ASSERT_EQ(0, bind(ps, reinterpret_cast<struct sockaddr *>(&ll), sizeof(ll)));
            QN_TunFdSet(t);
            const uint64_t failed0 = QNEnv_TunWriterFailed();
            const uint8_t gso = v6 ? QNENV_VNET_HDR_GSO_TCPV6 : QNENV_VNET_HDR_GSO_TCPV4;
            const struct {
                uint8_t Flags;
                uint8_t Gso;
            } cases[] = {{0x10, gso},
                         {0x90, static_cast<uint8_t>(gso | 0x80)},
                         {0x50, gso},
                         {0xd8, static_cast<uint8_t>(gso | 0x80)}};
            for (const auto &k : cases) {
                qntest::TcpSeg s;
                s.V6 = v6;
                if (v6) {
                    s.Src = 2;
                    s.Dst = 1;
                }
                s.Flags = k.Flags;
                s.Payload = std::string(4000, 'e');
                std::vector<uint8_t> pkt = qntest::Tcp(s);
                const uint32_t l3 = v6 ? 40 : 20;
                qntest::PutBe(pkt, l3 + 16, qntest::TcpPseudoSum(pkt.data(), static_cast<uint32_t>(pkt.size() - l3)),
                              2);
                ASSERT_EQ(
                    0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), QN_USPACE_OUT_F_CSUM_PARTIAL));
                // The next TCP packet the socket sees is this one (the host may answer meanwhile).
                std::vector<uint8_t> buf(70000);
                bool seen = false;
                while (!seen) {
                    struct pollfd p = {ps, POLLIN, 0};
                    ASSERT_EQ(1, poll(&p, 1, 5000)) << "flags " << int{k.Flags} << ": the packet never came in";
                    const ssize_t n = recv(ps, buf.data(), buf.size(), 0);
                    const uint8_t *ip = buf.data() + sizeof(QNENV_VNET_HDR);
                    if (n != static_cast<ssize_t>(sizeof(QNENV_VNET_HDR) + pkt.size()) ||
                        memcmp(ip, pkt.data(), l3) != 0)
                        continue;
                    seen = true;
                    QNENV_VNET_HDR vh;
                    memcpy(&vh, buf.data(), sizeof(vh));
                    EXPECT_EQ(int{k.Gso}, int{vh.GsoType}) << "flags " << int{k.Flags};
                    EXPECT_EQ(int{ip[l3 + 13]}, int{k.Flags}) << "the flags as sent";
                }
            }
            QN_TunFdSet(nullptr);
            EXPECT_EQ(failed0, QNEnv_TunWriterFailed()) << "the device refused no packet";
            close(ps);
            QNEnv_TunDestroy(t);
        });
    }
}

// The same through the kernel's routing: a large TCP packet routed out of an interface of MTU
// 1400 passes when it leaves for segments of its flow's size (1360), and is dropped with "need to
// fragment" when it leaves for segments of the device's size, as the desktop's uploads were.
TEST(TunDevice, LargeSegmentsOfTheFlowsSizePassANarrowerRoute)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_TUN *t = nullptr;
        ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "link", "add", "nar0", "mtu", "1400", "type", "veth", "peer", "name", "nar1"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "link", "set", "nar1", "up"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "link", "set", "nar0", "up"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.88.0.1/24", "dev", "nar0"}));
        ASSERT_EQ(0,
                  qntest::Cmd({"ip", "neigh", "replace", "10.88.0.2", "lladdr", "02:00:00:00:88:02", "dev", "nar0"}));
        ASSERT_EQ(0, qntest::Cmd({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
        // The kernel's answer may leave on any queue of the device.
        for (uint32_t i = 0; i < t->Queues; i++)
            fcntl(t->QueueFds[i], F_SETFL, fcntl(t->QueueFds[i], F_GETFL) | O_NONBLOCK);
        QN_TunFdSet(t);
        // Bytes out of the narrower interface: the packet's 8000, or nothing but the odd address
        // announcement.
        auto txBytes = [] {
            const std::string dev = qntest::ReadText("/proc/net/dev"); // this namespace's own
            const size_t at = dev.find("nar0:");
            if (at == std::string::npos)
                return uint64_t{0};
            std::istringstream line(dev.substr(at + 5));
            uint64_t v = 0;
            for (int i = 0; i < 9; i++) // the receive counters, then the bytes sent
                line >> v;
            return v;
        };
        for (const uint32_t mss : {0U, 1360U}) {
            SCOPED_TRACE("mss " + std::to_string(mss));
            const uint64_t before = txBytes();
            qntest::TcpSeg s;
            s.Dst = 0x0a580002; // 10.88.0.2, out of nar0
            s.Payload = std::string(8000, 'n');
            std::vector<uint8_t> pkt = qntest::Tcp(s);
            qntest::PutBe(pkt, 36, qntest::TcpPseudoSum(pkt.data(), static_cast<uint32_t>(pkt.size() - 20)), 2);
            const int arg = QN_USPACE_OUT_F_CSUM_PARTIAL | static_cast<int>(mss << QN_USPACE_OUT_MSS_SHIFT);
            ASSERT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), arg));
            if (mss != 0) {
                EXPECT_TRUE(qntest::WaitFor([&] { return txBytes() >= before + 8000; }, 5000))
                    << "the packet never left the narrower interface";
                continue;
            }
            // The kernel answers toward the sender (through the device) that the route needs 1400.
            bool needFrag = false;
            const uint64_t end = qntest::NowMs() + 5000;
            std::vector<uint8_t> buf(70000);
            while (!needFrag && qntest::NowMs() < end) {
                std::vector<struct pollfd> p;
                for (uint32_t i = 0; i < t->Queues; i++)
                    p.push_back({t->QueueFds[i], POLLIN, 0});
                if (poll(p.data(), p.size(), 100) <= 0)
                    continue;
                for (const struct pollfd &q : p) {
                    const ssize_t n = (q.revents & POLLIN) ? read(q.fd, buf.data(), buf.size()) : -1;
                    const size_t v = sizeof(QNENV_VNET_HDR);
                    if (n >= static_cast<ssize_t>(v + 28) && buf[v] == 0x45 && buf[v + 9] == 1 && buf[v + 20] == 3 &&
                        buf[v + 21] == 4)
                        needFrag = needFrag || (buf[v + 26] << 8 | buf[v + 27]) == 1400;
                }
            }
            EXPECT_TRUE(needFrag) << "segments of the device's size pass a route of MTU 1400";
            EXPECT_LT(txBytes(), before + 8000);
        }
        QN_TunFdSet(nullptr);
        QNEnv_TunDestroy(t);
    });
}

// A large TCP packet of a flow whose handshake set a smaller segment size than the device's
// (a route of a smaller MTU behind the sender, an MSS clamped on the way) leaves for segments of
// that size, its options counted within it, and so does one below the device's MTU but beyond
// one such segment: segments of the device's size would be dropped on that path. A flow of
// unknown size, or of a size the device cannot carry or no sender uses, keeps the device's.
TEST(TunDevice, LargeSegmentsLeaveAtTheirFlowsSegmentSize)
{
    QN_REQUIRE_NETNS();
    for (const bool v6 : {false, true}) {
        qntest::RunInNetns([v6] {
            SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
            QNENV_TUN *t = nullptr;
            ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
            ASSERT_EQ(1, t->Offload);
            if (v6) {
                ASSERT_TRUE(qntest::AddAddr6("fd00:77::1/64", "tun99"));
            } else {
                ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
            }
            const int ps = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            ASSERT_GE(ps, 0);
            int on = 1;
            ASSERT_EQ(0, setsockopt(ps, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof(on)));
            struct sockaddr_ll ll = {};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(ETH_P_ALL);
            ll.sll_ifindex = static_cast<int>(if_nametoindex("tun99"));
            ASSERT_EQ(0, bind(ps, reinterpret_cast<struct sockaddr *>(&ll), sizeof(ll)));
            QN_TunFdSet(t);
            const uint64_t failed0 = QNEnv_TunWriterFailed();
            const uint32_t dev = v6 ? 1440 : 1460; // MTU 1500 less 40 or 60 bytes of headers
            const uint32_t mss = v6 ? 1340 : 1360; // a route of MTU 1400 behind the sender
            const struct {
                uint32_t Mss;
                size_t Options;
                size_t Payload;
                uint32_t Gso; // 0: one segment, no segmentation
            } cases[] = {
                {mss, 0, 4000, mss},     {mss, 12, 4000, mss - 12},
                {mss, 0, mss + 40, mss}, {mss, 0, mss, 0},
                {0, 0, 4000, dev},       {0, 0, dev, 0},
                {9000, 0, 4000, dev},    {0xffff, 12, 4000, dev - 12},
                {40, 0, 4000, dev},      {400, 12, 4000, 388},
                {88, 12, 4000, 76},      {88, 40, 4000, 48},
            };
            for (const auto &k : cases) {
                SCOPED_TRACE("mss " + std::to_string(k.Mss) + " options " + std::to_string(k.Options) + " payload " +
                             std::to_string(k.Payload));
                qntest::TcpSeg s;
                s.V6 = v6;
                if (v6) {
                    s.Src = 2;
                    s.Dst = 1;
                }
                s.Options = std::string(k.Options, '\x01');
                s.Payload = std::string(k.Payload, 'm');
                std::vector<uint8_t> pkt = qntest::Tcp(s);
                const uint32_t l3 = v6 ? 40 : 20;
                qntest::PutBe(pkt, l3 + 16, qntest::TcpPseudoSum(pkt.data(), static_cast<uint32_t>(pkt.size() - l3)),
                              2);
                const int arg = QN_USPACE_OUT_F_CSUM_PARTIAL | static_cast<int>(k.Mss << QN_USPACE_OUT_MSS_SHIFT);
                ASSERT_EQ(0, QNEnv_TunSend(1, pkt.data(), static_cast<uint32_t>(pkt.size()), arg));
                std::vector<uint8_t> buf(70000);
                bool seen = false;
                while (!seen) {
                    struct pollfd p = {ps, POLLIN, 0};
                    ASSERT_EQ(1, poll(&p, 1, 5000)) << "the packet never came in";
                    const ssize_t n = recv(ps, buf.data(), buf.size(), 0);
                    const uint8_t *ip = buf.data() + sizeof(QNENV_VNET_HDR);
                    if (n != static_cast<ssize_t>(sizeof(QNENV_VNET_HDR) + pkt.size()) ||
                        memcmp(ip, pkt.data(), l3) != 0)
                        continue;
                    seen = true;
                    QNENV_VNET_HDR vh;
                    memcpy(&vh, buf.data(), sizeof(vh));
                    EXPECT_EQ(k.Gso, uint32_t{vh.GsoSize});
                    if (k.Gso != 0)
                        EXPECT_EQ(int{v6 ? QNENV_VNET_HDR_GSO_TCPV6 : QNENV_VNET_HDR_GSO_TCPV4}, int{vh.GsoType});
                    else
                        EXPECT_EQ(0, int{vh.GsoType});
                }
            }
            QN_TunFdSet(nullptr);
            EXPECT_EQ(failed0, QNEnv_TunWriterFailed()) << "the device refused no packet";
            close(ps);
            QNEnv_TunDestroy(t);
        });
    }
}

TEST(TunDevice, CoalescedSegmentsReachASocketWholeAndInOrder)
{
    QN_REQUIRE_NETNS();
    struct Case {
        const char *Name;
        bool V6;
        bool Direct;
    };
    const Case cases[] = {
        {"IPv4, coalescer", false, true},
        {"IPv6, coalescer", true, true},
        {"IPv4, writer", false, false},
        {"IPv6, writer", true, false},
    };
    for (const Case &k : cases) {
        qntest::RunInNetns([&k] {
            SCOPED_TRACE(k.Name);
            QNENV_TUN *t = nullptr;
            ASSERT_EQ(0, QNEnv_TunCreate("tun99", &t));
            ASSERT_EQ(1, t->Offload) << "the device takes checksum and segmentation offload";
            if (k.V6) {
                ASSERT_TRUE(qntest::AddAddr6("fd00:77::1/64", "tun99"));
            } else {
                ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.77.0.1/24", "dev", "tun99"}));
            }
            ASSERT_EQ(0, fcntl(t->Fd, F_SETFL, fcntl(t->Fd, F_GETFL) | O_NONBLOCK));
            const int family = k.V6 ? AF_INET6 : AF_INET;
            int ls = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(ls, 0);
            int on = 1;
            setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            ASSERT_EQ(0, BindHostEnd(ls, k.V6, 5001));
            ASSERT_EQ(0, listen(ls, 1));
            if (!k.Direct)
                QN_TunFdSet(t);
            const uint64_t failed0 = QNEnv_TunWriterFailed(), merged0 = QNEnv_TunWriterMerged();

            qntest::TunPeer peer(t->Fd, k.V6, k.Direct);
            peer.ReadQueues(t->QueueFds, t->Queues);
            ASSERT_TRUE(peer.Connect()) << "no SYN-ACK from the host";
            struct pollfd pa = {ls, POLLIN, 0};
            ASSERT_EQ(1, poll(&pa, 1, 5000));
            const int cs = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(cs, 0);

            const uint64_t kTotal = 3u << 20;
            std::atomic<uint64_t> got{0};
            std::atomic<int64_t> firstBad{-1};
            std::thread reader([&] {
                std::vector<uint8_t> buf(1 << 16);
                while (got.load() < kTotal) {
                    struct pollfd p = {cs, POLLIN, 0};
                    if (poll(&p, 1, 15000) != 1)
                        break;
                    const ssize_t n = recv(cs, buf.data(), buf.size(), 0);
                    if (n <= 0)
                        break;
                    const uint64_t at = got.load();
                    for (ssize_t i = 0; i < n && firstBad.load() < 0; i++)
                        if (buf[i] != qntest::TunPeer::StreamByte(at + i))
                            firstBad = static_cast<int64_t>(at + i);
                    got += static_cast<uint64_t>(n);
                }
            });
            EXPECT_TRUE(peer.Stream(kTotal)) << "the window stayed shut: bytes were lost";
            reader.join();
            EXPECT_EQ(kTotal, got.load());
            EXPECT_EQ(-1, firstBad.load()) << "the first byte out of place";
            EXPECT_EQ(0u, peer.WriteErrors());
            if (k.Direct) {
                EXPECT_GT(peer.Merged(), 0u) << "bursts of in-order segments leave as frames";
            } else {
                QN_TunFdSet(nullptr);
                EXPECT_EQ(failed0, QNEnv_TunWriterFailed()) << "the device refused no frame";
                printf("%s: %llu packets left in merged frames\n", k.Name,
                       static_cast<unsigned long long>(QNEnv_TunWriterMerged() - merged0));
            }
            close(cs);
            close(ls);
            QNEnv_TunDestroy(t);
        });
    }
}

} // namespace
