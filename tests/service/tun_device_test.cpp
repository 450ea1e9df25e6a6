#include "service/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qnconn/uspace_datapath.h"
#include "service/datapath_base.h"
#include "tests/service/netns_util.h"
#include "tests/service/tun_test_packet.h"

namespace {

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
        EXPECT_NE(0, fcntl(t->Fd, F_GETFD) & FD_CLOEXEC);
        // A layer-3 device without packet information, up (not persistent), and the two
        // per-interface settings. (/sys shows the host's links: the namespace is asked with ip.)
        std::string link = qntest::Out({"ip", "-d", "link", "show", "tun99"});
        EXPECT_NE(std::string::npos, link.find(",UP")) << link;
        EXPECT_NE(std::string::npos, link.find("tun type tun pi off vnet_hdr on persist off")) << link;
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

        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(4000);
        a.sin_addr.s_addr = htonl(0x0a4d0001);
        ASSERT_EQ(0, bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)));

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
        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(4000);
        a.sin_addr.s_addr = htonl(0x0a4d0001);
        ASSERT_EQ(0, bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)));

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

} // namespace
