#include "service/firewall_monitor.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/netns_util.h"
#include "service/datapath_process.h"
#include "service/tun_device.h"
#include "service/vpn_service.h"

namespace {

// Feeds lines to a parser as the command reader does; the flag and the index of the line that
// stopped the reading (-1: none did).
std::pair<int, int> Feed(QN_FW_LINE_PARSER Parser, const std::vector<const char *> &Lines)
{
    int flag = 0;
    for (size_t i = 0; i < Lines.size(); i++)
        if (Parser(Lines[i], &flag) != 0)
            return {flag, static_cast<int>(i)};
    return {flag, -1};
}

TEST(FirewallMonitor, UfwFirstLineCountsAndChangesAreReportedOnce)
{
    QN_FirewallMonitorReset();
    EXPECT_EQ(std::make_pair(1, 0), Feed(_QN_ParseUFWOutput, {"Status: active\n", "To Action From\n"}));
    EXPECT_EQ(1, QN_FirewallMonitorUfwEnabled());
    EXPECT_EQ(std::make_pair(0, 0), Feed(_QN_ParseUFWOutput, {"Status: active\n"})) << "no change, no notice";
    EXPECT_EQ(std::make_pair(1, 0), Feed(_QN_ParseUFWOutput, {"Status: inactive\n"}));
    EXPECT_EQ(0, QN_FirewallMonitorUfwEnabled());
    EXPECT_EQ(std::make_pair(0, 0), Feed(_QN_ParseUFWOutput, {"ERROR: need to be root\n", "Status: active\n"}));
    int flag = 0;
    EXPECT_EQ(2, _QN_ParseUFWOutput(nullptr, &flag));
}

TEST(FirewallMonitor, FirewalldStateFollowsTheFirstChangingLine)
{
    QN_FirewallMonitorReset();
    const std::vector<const char *> running = {
        "* firewalld.service - firewalld - dynamic firewall daemon\n",
        "     Loaded: loaded (/lib/systemd/system/firewalld.service; enabled)\n",
        "     Active: active (running) since Mon 2026-12-14 06:00:00 UTC\n",
        "   Main PID: 812 (firewalld)\n",
    };
    const std::vector<const char *> dead = {
        "* firewalld.service - firewalld - dynamic firewall daemon\n",
        "     Active: inactive (dead)\n",
    };
    EXPECT_EQ(std::make_pair(1, 2), Feed(_QN_ParseFirewalldOutput, running));
    EXPECT_EQ(1, QN_FirewallMonitorFirewalldEnabled());
    EXPECT_EQ(std::make_pair(0, -1), Feed(_QN_ParseFirewalldOutput, running));
    EXPECT_EQ(std::make_pair(1, 1), Feed(_QN_ParseFirewalldOutput, dead));
    EXPECT_EQ(0, QN_FirewallMonitorFirewalldEnabled());
    EXPECT_EQ(std::make_pair(0, -1), Feed(_QN_ParseFirewalldOutput, {"Unit firewalld.service could not be found.\n"}));
    int flag = 0;
    EXPECT_EQ(-2, _QN_ParseFirewalldOutput(nullptr, &flag));
    QN_FirewallMonitorReset();
}

TEST(FirewallMonitor, IptablesInputChainReader)
{
    struct Case {
        const char *Name;
        std::vector<const char *> Lines;
        int Flag;
    };
    const char *header = "Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n";
    const char *columns = " pkts bytes target     prot opt in     out     source               destination\n";
    const char *rule = "    0     0 ACCEPT     0    --  tun99  *       0.0.0.0/0            0.0.0.0/0\n";
    const char *other = "    5   300 ACCEPT     0    --  lo     *       0.0.0.0/0            0.0.0.0/0\n";
    const Case cases[] = {
        {"rule present", {header, columns, rule, "\n", "Chain FORWARD (policy ACCEPT)\n"}, 0},
        {"rule after others", {header, columns, other, rule, "\n"}, 0},
        {"rule missing", {header, columns, other, "\n", "Chain FORWARD (policy ACCEPT)\n", columns, rule, "\n"}, 1},
        {"empty chain", {header, columns, "\n"}, 1},
        {"no INPUT chain", {"Chain FORWARD (policy ACCEPT)\n", columns, "\n"}, 0},
    };
    for (const Case &c : cases) {
        int flag = 0;
        std::string text;
        for (const char *l : c.Lines)
            text += l;
        ASSERT_EQ(0, _QN_ExecCommandAndParse({"printf", "%s", text}, _QN_ParseIptablesOutput, &flag)) << c.Name;
        EXPECT_EQ(c.Flag, flag) << c.Name;
    }
    int flag = 0;
    EXPECT_EQ(-2, _QN_ParseIptablesOutput(nullptr, &flag));
}

TEST(FirewallMonitor, MissingProgramShowsNoChange)
{
    int flag = 0;
    EXPECT_EQ(0, _QN_ExecCommandAndParse({"qn-no-such-firewall", "status"}, _QN_ParseUFWOutput, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(-EINVAL, _QN_ExecCommandAndParse({}, _QN_ParseUFWOutput, &flag));
}

TEST(FirewallMonitor, NftListingHoldsTheAcceptRule)
{
    struct Case {
        const char *Listing;
        bool Has;
    };
    const Case cases[] = {
        {"table inet firewalld {\n\tchain filter_INPUT {\n\t\tiifname \"tun99\" accept\n\t}\n}\n", true},
        {"\t\tiifname 'tun99' accept\n", true},
        {"\t\tiifname \"tun98\" accept\n", false},
        {"\t\tiifname \"tun99\" drop\n", false},
        {"\t\tiifname \"tun99\"\n accept\n", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Has, _QN_NftHasTunAccept(c.Listing)) << c.Listing;
}

// With -t, the reader and the nftables check look for that interface, as a whole word.
TEST(FirewallMonitor, ConfiguredTunNameIsLookedFor)
{
    QN_TunNameSet("tun5");
    const std::string header = "Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n";
    const std::string row = "    0     0 ACCEPT     0    --  %s  *       0.0.0.0/0            0.0.0.0/0\n";
    const std::pair<const char *, int> cases[] = {{"tun5", 0}, {"tun99", 1}, {"tun55", 1}};
    for (const auto &c : cases) {
        char line[160];
        snprintf(line, sizeof(line), row.c_str(), c.first);
        int flag = 0;
        ASSERT_EQ(0, _QN_ExecCommandAndParse({"printf", "%s", header + line + "\n"}, _QN_ParseIptablesOutput, &flag));
        EXPECT_EQ(c.second, flag) << c.first;
    }
    EXPECT_TRUE(_QN_NftHasTunAccept("\t\tiifname \"tun5\" accept\n"));
    EXPECT_FALSE(_QN_NftHasTunAccept("\t\tiifname \"tun99\" accept\n"));
    QN_TunNameSet("tun99");
}

// The 5 s check puts rp_filter back to 0 on the TUN device of -t, also on one whose name holds a
// dot (the dotted sysctl key takes that dot for a separator and names nothing).
TEST(RpFilterMonitor, TurnsItOffAgainWhateverTheDeviceIsNamed)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        for (const char *name : {"qnrp0", "qn.rp0"}) {
            const std::string peer = std::string(name) + "p";
            ASSERT_EQ(0, qntest::Cmd({"ip", "link", "add", name, "type", "veth", "peer", "name", peer})) << name;
            const std::string file = std::string("/proc/sys/net/ipv4/conf/") + name + "/rp_filter";
            FILE *f = fopen(file.c_str(), "w");
            ASSERT_NE(nullptr, f) << file;
            fputs("1\n", f);
            fclose(f);
            ASSERT_EQ("1\n", qntest::ReadText(file));
            QN_TunNameSet(name);
            _QN_RpFilterMonitorFunc(nullptr);
            EXPECT_EQ("0\n", qntest::ReadText(file)) << name;
        }
        QN_TunNameSet("tun99");
    });
}

// A GUI socket that records each connection's bytes.
class GuiSocket {
public:
    explicit GuiSocket(const std::string &Path) : path_(Path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", Path.c_str());
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        listen(fd_, 8);
    }
    ~GuiSocket()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    // The next message, or "" when none came within the time.
    std::string Next(int TimeoutMs)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, TimeoutMs) != 1)
            return "";
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string msg;
        char buf[256];
        ssize_t n;
        while ((n = read(c, buf, sizeof(buf))) > 0)
            msg.append(buf, static_cast<size_t>(n));
        close(c);
        return msg;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The datapath's accept rule for the TUN device is watched in both families' INPUT chains: a
// deleted one is put back and the GUI told.
TEST(FirewallMonitor, DeletedAcceptRuleIsPutBackAndTheGuiTold)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        char tmpl[] = "/tmp/qn_fw_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        ASSERT_EQ(0, QN_LinuxVpnServiceSockAddrSet(tmpl, nullptr));
        {
            GuiSocket gui(std::string(tmpl) + "/UI_SOCKET");
            QN_FirewallMonitorReset();
            // As the datapath leaves them: the rule in both families.
            for (const char *tool : {"iptables", "ip6tables"})
                ASSERT_EQ(0, qntest::Cmd({tool, "-I", "INPUT", "-i", "tun99", "-j", "ACCEPT"})) << tool;
            EXPECT_EQ(0, QN_FirewallMonitorFunc(nullptr));
            EXPECT_EQ("", gui.Next(200)) << "rules present, no front end: nothing to tell";

            const std::pair<const char *, const char *> families[] = {{"iptables", "iptables-save"},
                                                                      {"ip6tables", "ip6tables-save"}};
            for (const auto &f : families) {
                SCOPED_TRACE(f.first);
                ASSERT_EQ(0, qntest::Cmd({f.first, "-D", "INPUT", "-i", "tun99", "-j", "ACCEPT"}));
                std::thread check([] { QN_FirewallMonitorFunc(nullptr); });
                EXPECT_EQ("rule not found", gui.Next(5000));
                check.join();
                EXPECT_TRUE(qntest::Contains(qntest::SaveLines(f.second, "filter"), "-A INPUT -i tun99 -j ACCEPT"));
                // Any rule line of INPUT that names tun99 counts as the rule.
                ASSERT_EQ(0, qntest::Cmd({f.first, "-D", "INPUT", "-i", "tun99", "-j", "ACCEPT"}));
                ASSERT_EQ(0, qntest::Cmd({f.first, "-A", "INPUT", "-i", "tun99", "-p", "udp", "-j", "ACCEPT"}));
                EXPECT_EQ(0, QN_FirewallMonitorFunc(nullptr));
                EXPECT_EQ("", gui.Next(200));
            }
        }
        rmdir(tmpl);
    });
}

// The accept rule added to firewalld's input chain is removed again at the stop, and only that
// rule: one that was there before, or another of the chain, stays. The chain is the namespace's
// own, made here as firewalld would.
TEST(FirewallMonitor, TheStopRemovesTheFirewalldRuleItAdded)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        auto chain = [] { return qntest::Out({"nft", "list", "chain", "inet", "firewalld", "filter_INPUT"}); };
        auto accepts = [&chain] {
            int n = 0;
            for (const std::string &l : QN_RunCmdSplitLines(chain()))
                n += _QN_NftHasTunAccept(l) ? 1 : 0;
            return n;
        };
        ASSERT_EQ(0, qntest::Cmd({"nft", "add", "table", "inet", "firewalld"}));
        ASSERT_EQ(0, qntest::Cmd({"nft", "add", "chain", "inet", "firewalld", "filter_INPUT"}));
        ASSERT_EQ(0,
                  qntest::Cmd({"nft", "add", "rule", "inet", "firewalld", "filter_INPUT", "iifname", "lo", "accept"}));
        QN_FirewallMonitorReset();

        EXPECT_EQ(0, _QN_FirewalldRuleEnsure());
        EXPECT_EQ(0, _QN_FirewalldRuleEnsure());
        EXPECT_EQ(1, accepts()) << chain();
        EXPECT_EQ(0, QN_FirewallMonitorUndo());
        EXPECT_EQ(0, accepts()) << chain();
        EXPECT_NE(std::string::npos, chain().find("iifname \"lo\" accept")) << "the chain's own rule stays";
        EXPECT_EQ(0, QN_FirewallMonitorUndo()) << "nothing left to remove";

        // A rule the host had before is not this process's to remove.
        ASSERT_EQ(
            0, qntest::Cmd({"nft", "add", "rule", "inet", "firewalld", "filter_INPUT", "iifname", "tun99", "accept"}));
        EXPECT_EQ(0, _QN_FirewalldRuleEnsure());
        EXPECT_EQ(0, QN_FirewallMonitorUndo());
        EXPECT_EQ(1, accepts()) << chain();
        QN_FirewallMonitorReset();
    });
}

TEST(FirewallMonitor, NftRuleHandles)
{
    const std::pair<const char *, uint64_t> cases[] = {
        {"\t\tiifname \"tun99\" accept # handle 7", 7},
        {"\t\tiifname \"tun99\" accept # handle 18446744073709551615", 18446744073709551615ULL},
        {"\t\tiifname \"tun99\" accept # handle 18446744073709551616", 0},
        {"\t\tiifname \"tun99\" accept # handle x", 0},
        {"\t\tiifname \"tun99\" accept", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.second, _QN_NftRuleHandle(c.first)) << c.first;
}

} // namespace
