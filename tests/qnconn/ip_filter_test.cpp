// The IP filter's kernel sets, driven through the front as the datapath does, inside a network
// namespace of the test's own: the sets and every ipset command stay there and go with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

// Runs Body on a thread of a fresh network namespace (commands it starts inherit it); the
// namespace ends with the thread.
void InNetns(const std::function<void()> &Body)
{
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare: " << strerror(errno);
            return;
        }
        Body();
    });
    t.join();
}

std::string Ipset(const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {"ipset"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    EXPECT_EQ(QN_RunArgvOutput(argv, &out), 0) << argv[1];
    return out;
}

// A list record: the head and its entries.
std::vector<uint8_t> List(const std::vector<QN_CONF_IP_MASK> &Entries)
{
    std::vector<uint8_t> rec(sizeof(QN_CONF_IP_FILTER) + Entries.size() * sizeof(QN_CONF_IP_MASK));
    const uint32_t n = static_cast<uint32_t>(Entries.size());
    memcpy(rec.data(), &n, sizeof(n));
    if (!Entries.empty())
        memcpy(rec.data() + sizeof(QN_CONF_IP_FILTER), Entries.data(), Entries.size() * sizeof(QN_CONF_IP_MASK));
    return rec;
}

const QN_CONF_IP_FILTER *Rec(const std::vector<uint8_t> &R)
{
    return reinterpret_cast<const QN_CONF_IP_FILTER *>(R.data());
}

struct Addr {
    const char *Text;
    bool V6;

    QN_CONF_IP_MASK Entry(uint8_t Mask) const
    {
        QN_CONF_IP_MASK e = {};
        e.IpType = V6 ? 1 : 0;
        e.Mask = Mask;
        if (V6) {
            inet_pton(AF_INET6, Text, &e.Ip6);
        } else {
            in_addr a{};
            inet_pton(AF_INET, Text, &a);
            e.Ip = ntohl(a.s_addr);
        }
        return e;
    }
    QN_INET_ADDR Inet() const
    {
        QN_INET_ADDR a = {};
        inet_pton(V6 ? AF_INET6 : AF_INET, Text, &a);
        return a;
    }
};

class IpFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
    }
};

// A reloaded inclusive list that no longer names a link peer's exact host leaves the peer's
// entry alone: the entry carries counters that a delete and re-add would reset.
TEST_F(IpFilter, ReloadWithoutAPeersHostKeepsItsEntry)
{
    struct Case {
        const char *Set;
        Addr Peer, Other;
        uint8_t HostLen;
    } cases[] = {
        {"qn_whitelist", {"10.1.2.3", false}, {"10.7.0.0", false}, 32},
        {"qn_whitelistv6", {"2001:db8::5", true}, {"2001:db8:7::", true}, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Set);
        InNetns([&] {
            Ipset({"create", "qn_whitelist", "hash:net", "family", "inet", "counters"});
            Ipset({"create", "qn_whitelistv6", "hash:net", "family", "inet6", "counters"});
            ASSERT_GE(QN_NetIoIpFilterInit(), 0);
            const QN_INET_ADDR peer = c.Peer.Inet();
            EXPECT_EQ(QN_NetIoIpFilterLinkPeerIpAdd(&peer, c.Peer.V6 ? 1 : 0), 0);
            const auto both = List({c.Peer.Entry(c.HostLen), c.Other.Entry(16)});
            EXPECT_EQ(QN_NetIoIpFilterConfig(0, Rec(both)), 0);
            Ipset({"add", "-exist", c.Set, c.Peer.Text, "packets", "7", "bytes", "700"});

            const auto other = List({c.Other.Entry(16)});
            EXPECT_EQ(QN_NetIoIpFilterConfig(0, Rec(other)), 0);
            const std::string listing = Ipset({"list", c.Set});
            EXPECT_NE(listing.find(std::string(c.Peer.Text) + " packets 7 bytes 700"), std::string::npos) << listing;

            // Once the peer goes, the list no longer holds its host either.
            EXPECT_EQ(QN_NetIoIpFilterLinkPeerIpDel(&peer, c.Peer.V6 ? 1 : 0), 0);
            EXPECT_EQ(Ipset({"list", c.Set}).find(std::string(c.Peer.Text) + " "), std::string::npos);
            QN_NetIoIpFilterRelease();
        });
    }
}

// Whether the set's listing has a member line that is exactly Member.
bool Lists(const std::string &Set, const std::string &Member)
{
    const std::string listing = "\n" + Ipset({"list", Set});
    return listing.find("\n" + Member + "\n") != std::string::npos;
}

// A link peer inside a listed network still gets an entry of its own: a reload that drops the
// network leaves it steered, and its removal, covered or not, answers success.
TEST_F(IpFilter, APeerInsideAListedNetworkHasAnEntryOfItsOwn)
{
    struct Case {
        const char *Set;
        Addr Net, Peer, Other;
        uint8_t NetLen, OtherLen;
        const char *NetText;
    } cases[] = {
        {"qn_whitelist", {"10.0.0.0", false}, {"10.1.2.3", false}, {"192.0.2.0", false}, 8, 24, "10.0.0.0/8"},
        {"qn_whitelistv6", {"2001:db8::", true}, {"2001:db8::5", true}, {"2001:db9::", true}, 32, 48, "2001:db8::/32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Set);
        InNetns([&] {
            Ipset({"create", "qn_whitelist", "hash:net", "family", "inet"});
            ASSERT_GE(QN_NetIoIpFilterInit(), 0);
            const uint16_t v6 = c.Peer.V6 ? 1 : 0;
            const QN_INET_ADDR peer = c.Peer.Inet();
            const auto withNet = List({c.Net.Entry(c.NetLen)}), withoutNet = List({c.Other.Entry(c.OtherLen)});
            auto steered = [&] { return QN_RunArgvOutput({"ipset", "test", c.Set, c.Peer.Text}, nullptr) == 0; };

            EXPECT_EQ(QN_NetIoIpFilterConfig(0, Rec(withNet)), 0);
            EXPECT_EQ(QN_NetIoIpFilterLinkPeerIpAdd(&peer, v6), 0);
            EXPECT_TRUE(Lists(c.Set, c.Peer.Text)) << "the covered peer has no entry of its own";
            // Removed while the network still covers it: success, and the network stays.
            EXPECT_EQ(QN_NetIoIpFilterLinkPeerIpDel(&peer, v6), 0);
            EXPECT_FALSE(Lists(c.Set, c.Peer.Text));
            EXPECT_TRUE(Lists(c.Set, c.NetText));

            // Added again, then the network is dropped: the peer keeps its entry.
            EXPECT_EQ(QN_NetIoIpFilterLinkPeerIpAdd(&peer, v6), 0);
            EXPECT_EQ(QN_NetIoIpFilterConfig(0, Rec(withoutNet)), 0);
            EXPECT_FALSE(Lists(c.Set, c.NetText));
            EXPECT_TRUE(Lists(c.Set, c.Peer.Text));
            EXPECT_TRUE(steered());
            EXPECT_EQ(QN_NetIoIpFilterLinkPeerIpDel(&peer, v6), 0);
            EXPECT_FALSE(steered());
            // A peer that was never added is absent: the test's status, as before.
            EXPECT_GT(QN_NetIoIpFilterLinkPeerIpDel(&peer, v6), 0);
            QN_NetIoIpFilterRelease();
        });
    }
}

// The query shows the sets that exist and says which do not, instead of failing whole.
TEST_F(IpFilter, QueryShowsTheSetsThatExistAndNamesTheMissing)
{
    InNetns([] {
        Ipset({"create", "qn_whitelist", "hash:net", "family", "inet"});
        ASSERT_GE(QN_NetIoIpFilterInit(), 0);
        Ipset({"add", "qn_whitelist", "10.9.9.0/24"});
        struct {
            int Type;
            std::vector<std::string> Shown;
        } cases[] = {
            {0, {"Name: qn_whitelist\n", "10.9.9.0/24", "Name: qn_whitelistv6\nThe set does not exist.\n"}},
            {1, {"Name: qn_blacklist\nThe set does not exist.\n", "Name: qn_blacklistv6\nThe set does not exist.\n"}},
        };
        for (const auto &c : cases) {
            std::vector<char> buf(204800, '\0');
            const int n = QN_NetIoIpFilterGet(c.Type, buf.data(), static_cast<uint32_t>(buf.size() - 1));
            ASSERT_GT(n, 0) << "type " << c.Type;
            const std::string text(buf.data(), static_cast<size_t>(n));
            for (const std::string &s : c.Shown)
                EXPECT_NE(text.find(s), std::string::npos) << "type " << c.Type << ": " << s << "\n" << text;
        }
        QN_NetIoIpFilterRelease();
    });
}

} // namespace
