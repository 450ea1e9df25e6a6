#include "service/netfilter_rules.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/service/netns_util.h"

using qntest::Contains;
using qntest::ContainsText;
using qntest::Out;
using qntest::SaveLines;

namespace {

// Listings as "iptables -t mangle -nv -L <chain> --line-number" prints them.
const char *const kOutputListing =
    "Chain OUTPUT (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     all  --  *      *       0.0.0.0/0            0.0.0.0/0           \n"
    "2        7   420 quiltnet_out  all  --  *      *       0.0.0.0/0            0.0.0.0/0            mark match ! "
    "0x3e7\n";

TEST(NetfilterRules, FindMarkRuleLine)
{
    struct Case {
        const char *Listing;
        uint32_t Mark;
        int Line;
    };
    const Case cases[] = {
        {kOutputListing, 999, 2},
        {kOutputListing, 1000, 0}, // 0x3e8
        {"1 0 0 quiltnet_in all -- * * 0.0.0.0/0 0.0.0.0/0 mark match ! 0x3e70\n", 999, 0},
        {"1 0 0 quiltnet_in all -- * * 0.0.0.0/0 0.0.0.0/0 mark match ! 0x3e7/0xffff\n", 999, 1},
        {"12 0 0 quiltnet_in all -- * * 0.0.0.0/0 0.0.0.0/0 mark match ! 0x3e8\n", 1000, 12},
        {"x 0 0 quiltnet_in all mark match ! 0x3e7\n", 999, 0},  // no rule number
        {"7x 0 0 quiltnet_in all mark match ! 0x3e7\n", 999, 0}, // not a number
        {"", 999, 0},
        {"3 0 0 quiltnet_in all mark match ! 0x3e7", 999, 3}, // last line without newline
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Line, QNEnv_IptFindMarkRuleLine(c.Listing, c.Mark)) << c.Listing;
    EXPECT_EQ(0, QNEnv_IptFindMarkRuleLine(nullptr, 999));
}

// The installed state with the bypass on, per table, as iptables-save prints it (the mark 999 is
// 0x3e7).
const std::vector<std::string> kMangleInstalled = {
    ":quiltnet_in",        ":quiltnet_out",
    "-A INPUT -j ACCEPT",  "-A INPUT -m mark ! --mark 0x3e7 -j quiltnet_in",
    "-A OUTPUT -j ACCEPT", "-A OUTPUT -m mark ! --mark 0x3e7 -j quiltnet_out",
};

std::vector<std::string> RulesOnly(const std::vector<std::string> &Lines)
{
    std::vector<std::string> out;
    for (const std::string &l : Lines)
        if (l.rfind("-A ", 0) == 0 || (l.rfind(":quiltnet", 0) == 0))
            out.push_back(l);
    return out;
}

void ExpectNothingLeft()
{
    for (const char *tool : {"iptables-save", "ip6tables-save"}) {
        for (const char *table : {"raw", "mangle", "filter"}) {
            std::vector<std::string> rules = RulesOnly(SaveLines(tool, table));
            EXPECT_TRUE(rules.empty()) << tool << " -t " << table << " still holds " << rules.front();
        }
    }
    EXPECT_EQ("", Out({"ipset", "list", "-n"}));
}

TEST(NetfilterRules, InstallAndRemoveExactly)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_TRUE(_QNEnv_IsIp6tablesWorks());
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        ASSERT_EQ(0, QNEnv_BypassDpIptSetup(TRUE));
        for (const char *tool : {"iptables-save", "ip6tables-save"}) {
            EXPECT_EQ(kMangleInstalled, RulesOnly(SaveLines(tool, "mangle"))) << tool;
            EXPECT_EQ(std::vector<std::string>{"-A PREROUTING -i tun99 -j MARK --set-xmark 0x3e7/0xffffffff"},
                      RulesOnly(SaveLines(tool, "raw")))
                << tool;
            EXPECT_EQ(
                (std::vector<std::string>{"-A INPUT -i tun99 -j ACCEPT", "-A FORWARD -m mark --mark 0x3e7 -j ACCEPT"}),
                RulesOnly(SaveLines(tool, "filter")))
                << tool;
        }
        // hash:net sets of both families, the IPv6 twins made since they were absent.
        std::string sets = Out({"ipset", "list", "-t"});
        for (const char *name : {"qn_whitelist", "qn_blacklist", "qn_whitelistv6", "qn_blacklistv6"})
            EXPECT_NE(std::string::npos, sets.find(std::string("Name: ") + name + "\n")) << name;
        EXPECT_NE(std::string::npos, sets.find("Header: family inet hashsize 4096 maxelem 262144"));
        EXPECT_NE(std::string::npos, sets.find("Header: family inet6 hashsize 4096 maxelem 262144"));

        // The rules of one interface follow the chains and are removed with them.
        ASSERT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "veth0", 0, 0, TRUE, TRUE));
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(FALSE));
        QN_ClearIpRule();
        ExpectNothingLeft();
    });
}

TEST(NetfilterRules, InterfaceRulesTargetTheIdQueuesAndFailOpen)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        // Interface id 3 with base 10: inbound queue 16, outbound queue 17; its UDP goes to the
        // split queues 26 and 27, ahead of the rule that takes the rest of its whitelisted traffic.
        ASSERT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 10, 3, TRUE, TRUE));
        ASSERT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV6, "eth7", 10, 3, TRUE, TRUE));
        const std::vector<std::string> v4 = {
            "-A quiltnet_in -i eth7 -p udp -m udp --sport 53 -j NFQUEUE --queue-num 26 --queue-bypass",
            "-A quiltnet_in -i eth7 -p tcp -m tcp --sport 53 -j NFQUEUE --queue-num 16 --queue-bypass",
            "-A quiltnet_in -i eth7 -p udp -m set --match-set qn_whitelist src -m set ! --match-set qn_blacklist src "
            "-j NFQUEUE --queue-num 26 --queue-bypass",
            "-A quiltnet_in -i eth7 -m set --match-set qn_whitelist src -m set ! --match-set qn_blacklist src -j "
            "NFQUEUE --queue-num 16 --queue-bypass",
            "-A quiltnet_out -o eth7 -p udp -m udp --dport 53 -j NFQUEUE --queue-num 27 --queue-bypass",
            "-A quiltnet_out -o eth7 -p tcp -m tcp --dport 53 -j NFQUEUE --queue-num 17 --queue-bypass",
            "-A quiltnet_out -o eth7 -p udp -m set --match-set qn_whitelist dst -m set ! --match-set qn_blacklist dst "
            "-j NFQUEUE --queue-num 27 --queue-bypass",
            "-A quiltnet_out -o eth7 -m set --match-set qn_whitelist dst -m set ! --match-set qn_blacklist dst -j "
            "NFQUEUE --queue-num 17 --queue-bypass",
        };
        std::vector<std::string> mangle = RulesOnly(SaveLines("iptables-save", "mangle"));
        for (const std::string &r : v4)
            EXPECT_TRUE(Contains(mangle, r)) << r;
        // The UDP rule sees the traffic first.
        auto at = [&mangle](const std::string &R) {
            return std::find(mangle.begin(), mangle.end(), R) - mangle.begin();
        };
        EXPECT_LT(at(v4[2]), at(v4[3]));
        EXPECT_LT(at(v4[6]), at(v4[7]));
        std::vector<std::string> mangle6 = RulesOnly(SaveLines("ip6tables-save", "mangle"));
        EXPECT_TRUE(ContainsText(mangle6, "--match-set qn_whitelistv6 src -m set ! --match-set qn_blacklistv6 src -j "
                                          "NFQUEUE --queue-num 16 --queue-bypass"));
        EXPECT_TRUE(ContainsText(mangle6, "--match-set qn_whitelistv6 dst -m set ! --match-set qn_blacklistv6 dst -j "
                                          "NFQUEUE --queue-num 17 --queue-bypass"));
        EXPECT_TRUE(ContainsText(mangle6, "-p udp -m set --match-set qn_whitelistv6 src -m set ! --match-set "
                                          "qn_blacklistv6 src -j NFQUEUE --queue-num 26 --queue-bypass"));
        EXPECT_TRUE(ContainsText(mangle6, "-p udp -m set --match-set qn_whitelistv6 dst -m set ! --match-set "
                                          "qn_blacklistv6 dst -j NFQUEUE --queue-num 27 --queue-bypass"));

        // Removal deletes exactly the eight rules; removing again reports the failure.
        EXPECT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 10, 3, FALSE, TRUE));
        EXPECT_FALSE(ContainsText(RulesOnly(SaveLines("iptables-save", "mangle")), "eth7"));
        EXPECT_NE(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 10, 3, FALSE, TRUE));
        // Without split queues every rule targets the interface's own two.
        ASSERT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 10, 3, TRUE, FALSE));
        mangle = RulesOnly(SaveLines("iptables-save", "mangle"));
        EXPECT_EQ(6, std::count_if(mangle.begin(), mangle.end(), [](const std::string &R) {
                      return R.find("-j NFQUEUE --queue-num 1") != std::string::npos;
                  }));
        EXPECT_FALSE(ContainsText(mangle, "--queue-num 26"));
        EXPECT_FALSE(ContainsText(mangle, "--queue-num 27"));
        EXPECT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 10, 3, FALSE, FALSE));
        EXPECT_FALSE(ContainsText(RulesOnly(SaveLines("iptables-save", "mangle")), "eth7"));
        // A name that a shell would read as syntax is passed on as one word, never run.
        EXPECT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "x;touch /tmp/qn", 0, 0, TRUE, TRUE));
        EXPECT_FALSE(qntest::FileExistsNoFollow("/tmp/qn"));
        EXPECT_EQ(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "x;touch /tmp/qn", 0, 0, FALSE, TRUE));
        // Queue numbers beyond 16 bits cannot be targeted, the split queues' neither.
        EXPECT_NE(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 65530, 7, TRUE, FALSE));
        EXPECT_NE(0, QNEnv_IptablesIntfRulesUpdate(QN_NF_FAMILY_IPV4, "eth7", 65520, 0, TRUE, TRUE));
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

TEST(NetfilterRules, BypassOnTwiceNeedsOneOffAndOffTakesEveryCopy)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(0, QNEnv_IptSetup("tun99", 999, TRUE));
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(TRUE));
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(TRUE));
        for (const char *tool : {"iptables-save", "ip6tables-save"}) {
            std::vector<std::string> m = SaveLines(tool, "mangle");
            EXPECT_EQ(1, std::count(m.begin(), m.end(), "-A INPUT -j ACCEPT")) << tool;
            EXPECT_EQ(1, std::count(m.begin(), m.end(), "-A OUTPUT -j ACCEPT")) << tool;
        }
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(FALSE));
        for (const char *tool : {"iptables-save", "ip6tables-save"}) {
            std::vector<std::string> m = SaveLines(tool, "mangle");
            EXPECT_FALSE(Contains(m, "-A INPUT -j ACCEPT")) << tool;
            EXPECT_FALSE(Contains(m, "-A OUTPUT -j ACCEPT")) << tool;
        }
        // Off while off has nothing to do; two pairs left (as by a killed datapath) both go.
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(FALSE));
        for (int i = 0; i < 2; i++)
            for (const char *chain : {"INPUT", "OUTPUT"})
                ASSERT_EQ(0, qntest::Cmd({"iptables", "-t", "mangle", "-I", chain, "-j", "ACCEPT"}));
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(FALSE));
        EXPECT_FALSE(Contains(SaveLines("iptables-save", "mangle"), "-A INPUT -j ACCEPT"));
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
    });
}

TEST(NetfilterRules, InstallOverForeignSetFailsAndUndoes)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(0, qntest::Cmd({"ipset", "create", "qn_whitelist", "hash:ip"}));
        EXPECT_NE(0, QNEnv_IptSetup("tun99", 999, TRUE));
        for (const char *table : {"raw", "mangle", "filter"})
            EXPECT_TRUE(RulesOnly(SaveLines("iptables-save", table)).empty()) << table;
    });
}

TEST(NetfilterRules, OtherMarkAndTunNameAreFoundOnRemoval)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        ASSERT_EQ(0, QNEnv_IptSetup("qtun0", 0x1234, TRUE));
        std::vector<std::string> m = RulesOnly(SaveLines("iptables-save", "mangle"));
        EXPECT_TRUE(Contains(m, "-A INPUT -m mark ! --mark 0x1234 -j quiltnet_in"));
        EXPECT_TRUE(Contains(RulesOnly(SaveLines("iptables-save", "raw")),
                             "-A PREROUTING -i qtun0 -j MARK --set-xmark 0x1234/0xffffffff"));
        // The filter accept rule names the configured interface too.
        std::vector<std::string> f = RulesOnly(SaveLines("iptables-save", "filter"));
        EXPECT_TRUE(Contains(f, "-A INPUT -i qtun0 -j ACCEPT"));
        EXPECT_FALSE(Contains(f, "-A INPUT -i tun99 -j ACCEPT"));
        // A second jump into the chain (left by an earlier run) goes too.
        ASSERT_EQ(0, qntest::Cmd({"iptables", "-t", "mangle", "-A", "INPUT", "-m", "mark", "!", "--mark", "0x1234",
                                  "-j", "quiltnet_in"}));
        EXPECT_EQ(0, QNEnv_IptSetup("qtun0", 0x1234, FALSE));
        ExpectNothingLeft();
    });
}

TEST(NetfilterRules, RemovalOfWhatIsMissingIsNoFailure)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        // Part of the state is there: the removal takes it away, and the missing rest is no error.
        ASSERT_EQ(0, qntest::Cmd({"iptables", "-t", "mangle", "-N", "quiltnet_out"}));
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
        EXPECT_EQ(0, QNEnv_IptSetup("tun99", 999, FALSE));
        EXPECT_EQ(0, QNEnv_BypassDpIptSetup(FALSE));
        EXPECT_EQ(0, QN_ClearIpRule());
        ExpectNothingLeft();
    });
}

} // namespace
