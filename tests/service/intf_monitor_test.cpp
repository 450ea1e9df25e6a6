#include "service/intf_monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/netns_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes *B, const void *P, size_t N)
{
    const uint8_t *p = static_cast<const uint8_t *>(P);
    B->insert(B->end(), p, p + N);
    while (B->size() % 4 != 0)
        B->push_back(0);
}

void Attr(Bytes *B, uint16_t Type, const void *P, size_t N)
{
    struct rtattr a;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(N));
    a.rta_type = Type;
    Bytes tmp;
    tmp.insert(tmp.end(), reinterpret_cast<uint8_t *>(&a), reinterpret_cast<uint8_t *>(&a) + sizeof(a));
    tmp.insert(tmp.end(), static_cast<const uint8_t *>(P), static_cast<const uint8_t *>(P) + N);
    Put(B, tmp.data(), tmp.size());
}

// One netlink message around a payload.
void Msg(Bytes *Out, uint16_t Type, const Bytes &Payload, uint16_t Flags = NLM_F_MULTI)
{
    struct nlmsghdr h;
    memset(&h, 0, sizeof(h));
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(Payload.size()));
    h.nlmsg_type = Type;
    h.nlmsg_flags = Flags;
    Put(Out, &h, sizeof(h));
    Put(Out, Payload.data(), Payload.size());
}

void Link(Bytes *Out, int Index, const char *Name, unsigned Flags)
{
    Bytes p;
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof(ifi));
    ifi.ifi_index = Index;
    ifi.ifi_flags = Flags;
    Put(&p, &ifi, sizeof(ifi));
    if (Name != nullptr)
        Attr(&p, IFLA_IFNAME, Name, strlen(Name) + 1);
    Msg(Out, RTM_NEWLINK, p);
}

void Addr(Bytes *Out, int Family, int Index, const char *Text)
{
    Bytes p;
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof(ifa));
    ifa.ifa_family = static_cast<uint8_t>(Family);
    ifa.ifa_index = static_cast<uint32_t>(Index);
    Put(&p, &ifa, sizeof(ifa));
    uint8_t a[16];
    inet_pton(Family, Text, a);
    Attr(&p, Family == AF_INET ? IFA_LOCAL : IFA_ADDRESS, a, Family == AF_INET ? 4 : 16);
    Msg(Out, RTM_NEWADDR, p);
}

std::string Names(const QNENV_INTF_SET &S)
{
    std::string out;
    for (uint32_t i = 0; i < S.Count; i++) {
        const QNENV_INTF &r = S.Intf[i];
        out += std::string(r.Name) + (r.HasIpv4 ? "/4" : "") + (r.HasIpv6 ? "/6" : "") +
               ((r.Flags & QNENV_INTF_FLAG_RMNET) != 0 ? "/m" : "") + " ";
    }
    return out;
}

QNENV_INTF_SET Build(const Bytes &L, const Bytes &A4, const Bytes &A6)
{
    QNENV_INTF_SET s;
    _QNEnv_IntfGetIfInfo(L.data(), L.size(), A4.data(), A4.size(), A6.data(), A6.size(), &s);
    return s;
}

TEST(IntfMonitor, BuildsTheServedSetFromTheDumps)
{
    Bytes l, a4, a6;
    Link(&l, 1, "lo", IFF_UP | IFF_LOOPBACK);
    Link(&l, 2, "eth0", IFF_UP);
    Link(&l, 3, "eth1", 0);                  // down
    Link(&l, 4, "wlan0", IFF_UP);            // link-local IPv6 only
    Link(&l, 5, "rmnet_data0", IFF_UP);      // IPv6 only, mobile
    Link(&l, 6, "veth-long-name-x", IFF_UP); // cut to 15 characters
    Link(&l, 7, nullptr, IFF_UP);            // no name: nothing added
    Addr(&a4, AF_INET, 1, "127.0.0.1");
    Addr(&a4, AF_INET, 2, "10.1.0.1");
    Addr(&a4, AF_INET, 3, "10.3.0.1");
    Addr(&a4, AF_INET, 6, "10.6.0.1");
    Addr(&a4, AF_INET, 7, "10.7.0.1");
    Addr(&a6, AF_INET6, 2, "fd00::1");
    Addr(&a6, AF_INET6, 4, "fe80::1");
    Addr(&a6, AF_INET6, 4, "febf::1"); // still fe80::/10
    Addr(&a6, AF_INET6, 5, "2001:db8::5");
    Msg(&l, NLMSG_DONE, Bytes(4, 0), NLM_F_MULTI);
    EXPECT_EQ("eth0/4/6 rmnet_data0/6/m veth-long-name-/4 ", Names(Build(l, a4, a6)));
}

TEST(IntfMonitor, AtMostEightInterfaces)
{
    Bytes l, a4;
    for (int i = 1; i <= 9; i++) {
        std::string name = "eth" + std::to_string(i);
        Link(&l, i, name.c_str(), IFF_UP);
        Addr(&a4, AF_INET, i, ("10.0.0." + std::to_string(i)).c_str());
    }
    QNENV_INTF_SET s = Build(l, a4, Bytes());
    EXPECT_EQ(8U, s.Count);
    EXPECT_STREQ("eth8", s.Intf[7].Name);
}

TEST(IntfMonitor, CutAndMalformedMessagesAreNotReadPastTheirEnd)
{
    Bytes l, a4;
    Link(&l, 2, "eth0", IFF_UP);
    Addr(&a4, AF_INET, 2, "10.1.0.1");
    const Bytes whole = l;
    // Every cut of the dump: the message is whole or it is not used.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
        QNENV_INTF_SET s = Build(part, a4, Bytes());
        EXPECT_EQ(cut >= _QNEnv_NLWholeBytes(whole.data(), whole.size()) ? 1U : 0U, s.Count) << cut;
    }
    // A message length below the header, an attribute longer than its message.
    Bytes bad = whole;
    uint32_t tiny = 8;
    memcpy(bad.data(), &tiny, 4);
    EXPECT_EQ(0U, Build(bad, a4, Bytes()).Count);
    bad = whole;
    uint16_t huge = 0xfff0;
    memcpy(bad.data() + NLMSG_LENGTH(sizeof(struct ifinfomsg)), &huge, 2);
    EXPECT_EQ(0U, Build(bad, a4, Bytes()).Count);
    EXPECT_EQ(0U, _QNEnv_NLWholeBytes(nullptr, 10));
}

TEST(IntfMonitor, ChangeMessages)
{
    struct Case {
        uint16_t Type;
        BOOL Changed;
    };
    const Case cases[] = {
        {RTM_NEWLINK, TRUE}, {RTM_DELLINK, TRUE},   {RTM_NEWADDR, TRUE},
        {RTM_DELADDR, TRUE}, {RTM_NEWROUTE, FALSE}, {NLMSG_DONE, FALSE},
    };
    for (const Case &c : cases) {
        Bytes b;
        Msg(&b, c.Type, Bytes(16, 0), 0);
        EXPECT_EQ(c.Changed, _QNEnv_NLHasIntfChange(b.data(), b.size())) << c.Type;
        EXPECT_FALSE(_QNEnv_NLHasIntfChange(b.data(), b.size() - 1)) << c.Type; // incomplete
    }
}

TEST(IntfMonitor, QueryAndWatchInNamespace)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        QNENV_INTF_SET s;
        ASSERT_EQ(0, QNEnv_IntfQuery(&s));
        EXPECT_EQ(0U, s.Count) << "only the loopback exists";

        QNENV_INTF_NOTIFY *n = nullptr;
        ASSERT_EQ(0, QNEnv_IntfNotifyCreate(&n));
        int fdFlags = fcntl(QNEnv_IntfNotifyFd(n), F_GETFD);
        EXPECT_NE(0, fdFlags & FD_CLOEXEC);

        ASSERT_EQ(0, qntest::Cmd({"ip", "link", "add", "qa0", "type", "veth", "peer", "name", "qa1"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "addr", "add", "10.9.0.1/24", "dev", "qa0"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "-6", "addr", "add", "fd09::1/64", "dev", "qa1", "nodad"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "link", "set", "qa0", "up"}));
        ASSERT_EQ(0, qntest::Cmd({"ip", "link", "set", "qa1", "up"}));

        bool changed = qntest::WaitFor(
            [&] {
                struct pollfd p = {QNEnv_IntfNotifyFd(n), POLLIN, 0};
                return poll(&p, 1, 0) == 1 && QNEnv_IntfNotifyIsChanged(n) == 1;
            },
            5000);
        EXPECT_TRUE(changed);
        EXPECT_TRUE(qntest::WaitFor(
            [&] {
                QNEnv_IntfQuery(&s);
                return s.Count == 2;
            },
            5000));
        std::string names = Names(s);
        EXPECT_TRUE(names == "qa0/4 qa1/6 " || names == "qa1/6 qa0/4 ") << names;
        QNEnv_IntfNotifyDestroy(n);
        QNEnv_IntfNotifyDestroy(nullptr);
    });
}

} // namespace
