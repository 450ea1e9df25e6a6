// The comm-server connection's source context, its reachability test and the dialling of a
// comm server given by name, on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

struct HookLog {
    int Added = 0, Deleted = 0, SourceChanged = 0;
    QN_ERR_T AddResult = 0;
    QN_CLIENT_IP_ADDR RuleSrc = {}, RuleDst = {};
} g_Hooks;

QN_ERR_T AddRule(const QN_CLIENT_IP_ADDR *Src, const QN_CLIENT_IP_ADDR *Dst)
{
    g_Hooks.Added++;
    g_Hooks.RuleSrc = *Src;
    g_Hooks.RuleDst = *Dst;
    return g_Hooks.AddResult;
}

QN_ERR_T DelRule(void)
{
    g_Hooks.Deleted++;
    return 0;
}

void SourceChanged(void)
{
    g_Hooks.SourceChanged++;
}

class CommConn : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = *QN_CommClientHooks();
        QN_COMM_CLIENT_HOOKS h = saved_;
        h.AddTestServerRule = AddRule;
        h.DelTestServerRule = DelRule;
        h.SourceChanged = SourceChanged;
        QN_CommClientSetHooks(&h);
        g_Hooks = HookLog();
    }
    void TearDown() override
    {
        QN_CommClientSetSrcCtx(0, nullptr, 0);
        QN_CommClientSetHooks(&saved_);
    }
    QN_COMM_CLIENT_HOOKS saved_ = {};
};

// A loopback listener on a free port.
struct Listener {
    int Fd = -1;
    uint16_t Port = 0;
    Listener()
    {
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(Fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(Fd, 8) == 0 &&
            getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            Port = ntohs(a.sin_port);
    }
    ~Listener() { close(Fd); }
    // The address of the next peer that connected.
    std::string Peer()
    {
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        int c = accept(Fd, reinterpret_cast<sockaddr *>(&a), &len);
        if (c < 0)
            return "";
        close(c);
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    }
};

TEST_F(CommConn, ReachabilityTestBindsTheSourceAndHoldsItsRuleOnlyMeanwhile)
{
    Listener l;
    ASSERT_NE(l.Port, 0);
    QN_CLIENT_IP_ADDR src = {0x7f000002, {}, 0}, dst = {0x7f000001, {}, l.Port};
    EXPECT_TRUE(QN_IsConnectCommuServerSuccess(&src, &dst));
    EXPECT_EQ(l.Peer(), "127.0.0.2");
    EXPECT_EQ(g_Hooks.Added, 1);
    EXPECT_EQ(g_Hooks.Deleted, 1);
    EXPECT_EQ(g_Hooks.RuleSrc.Ipv4, src.Ipv4);
    EXPECT_EQ(g_Hooks.RuleDst.Port, l.Port);

    // Nothing listens any more: three tries, all refused, and the rule is gone again.
    uint16_t closedPort = l.Port;
    close(l.Fd);
    l.Fd = -1;
    dst.Port = closedPort;
    EXPECT_FALSE(QN_IsConnectCommuServerSuccess(&src, &dst));
    EXPECT_EQ(g_Hooks.Added, 2);
    EXPECT_EQ(g_Hooks.Deleted, 2);

    // A rule that cannot be installed is not removed; the test still runs.
    Listener again;
    dst.Port = again.Port;
    g_Hooks.AddResult = -ENOMEM;
    EXPECT_TRUE(QN_IsConnectCommuServerSuccess(&src, &dst));
    EXPECT_EQ(g_Hooks.Deleted, 2);
    EXPECT_FALSE(QN_IsConnectCommuServerSuccess(nullptr, &dst));
}

TEST_F(CommConn, OnlyASourceContextThatChangesEndsTheConnection)
{
    struct Row {
        uint32_t Ipv4;
        uint16_t Port;
        bool Changed;
    } rows[] = {
        {0x0a000001, 0, true},                    // a new address of the family in use
        {0x0a000001, 0, false},                   // the same again
        {0x0a000001, 40000, true},                // the port alone
        {0x0a000001, 40000, false}, {0, 0, true}, // back to none
    };
    int expected = 0;
    for (const auto &r : rows) {
        QN_CommClientSetSrcCtx(r.Ipv4, nullptr, r.Port);
        expected += r.Changed ? 1 : 0;
        EXPECT_EQ(g_Hooks.SourceChanged, expected) << r.Ipv4 << ":" << r.Port;
    }
    // An IPv6 address alone does not change an IPv4 connection's source.
    QN_IN6_ADDR v6 = {};
    v6.In6.U6Addr8[15] = 1;
    QN_CommClientSetSrcCtx(0, &v6, 0);
    EXPECT_EQ(g_Hooks.SourceChanged, expected);
}

// Listeners on 127.0.0.1 and [::1] at one port, each telling whether a peer connected.
struct DualListener {
    int Fd4 = -1, Fd6 = -1;
    uint16_t Port = 0;
    DualListener()
    {
        for (int tries = 0; tries < 20 && Port == 0; tries++) {
            Close();
            Fd6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(Fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            struct sockaddr_in6 a6 = {};
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = in6addr_loopback;
            socklen_t len = sizeof(a6);
            if (bind(Fd6, reinterpret_cast<sockaddr *>(&a6), len) != 0 || listen(Fd6, 8) != 0 ||
                getsockname(Fd6, reinterpret_cast<sockaddr *>(&a6), &len) != 0)
                return; // no IPv6 loopback here
            Fd4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a4 = {};
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a4.sin_port = a6.sin6_port;
            if (bind(Fd4, reinterpret_cast<sockaddr *>(&a4), sizeof(a4)) == 0 && listen(Fd4, 8) == 0)
                Port = ntohs(a6.sin6_port);
        }
    }
    ~DualListener() { Close(); }
    void Close()
    {
        if (Fd4 >= 0)
            close(Fd4);
        if (Fd6 >= 0)
            close(Fd6);
        Fd4 = Fd6 = -1;
    }
    // "127.0.0.1" or "::1" for the listener a peer reached (the dial is over when this is
    // asked), "" for none, "both" when each was reached.
    std::string Reached()
    {
        std::string seen;
        for (int fd : {Fd4, Fd6}) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                continue;
            struct sockaddr_storage a = {};
            socklen_t len = sizeof(a);
            int c = accept(fd, reinterpret_cast<sockaddr *>(&a), &len);
            if (c < 0)
                continue;
            close(c);
            seen = seen.empty() ? (fd == Fd4 ? "127.0.0.1" : "::1") : "both";
        }
        return seen;
    }
};

// The comm server named, and the hosts file its name is looked up in (a lookup that goes on to
// the name servers is cut short by a 300 ms time-out).
struct NamedServer {
    qnagenttest::TempDir Dir;
    std::string Name;
    uint16_t Port = 0;
};
NamedServer *g_Server = nullptr;

void GetNamedServer(QN_BASE_CONF_CSVR *Csvr)
{
    memset(Csvr, 0, sizeof(*Csvr));
    snprintf(Csvr->CsvrAddr, sizeof(Csvr->CsvrAddr), "%s", g_Server->Name.c_str());
    Csvr->CsvrPort = g_Server->Port;
}

// A comm server given by a name is dialled at the name's IPv4 address first and, when the name
// has none, at its IPv6 address; the legacy transport then takes the connection (its key file
// must be root's, so without root only the dial is seen).
TEST_F(CommConn, ANameIsDialledAtItsIpv6AddressWhenItHasNoIpv4One)
{
    DualListener l;
    if (l.Port == 0)
        GTEST_SKIP() << "no IPv6 loopback";
    NamedServer server;
    server.Port = l.Port;
    qnagenttest::WriteFile(server.Dir.file("hosts"), "::1 v6only.csvr.test\n"
                                                     "127.0.0.1 dual.csvr.test\n"
                                                     "::1 dual.csvr.test\n");
    // The settings changed here are put back however the test ends.
    struct Settings {
        const char *OldHosts = getenv("CARES_HOSTS");
        std::string SavedHosts = OldHosts != nullptr ? OldHosts : "";
        std::string SavedRoot = QN_AgentPathConfRoot();
        uint32_t SavedMode = g_AgentBaseConf.Mode;
        ~Settings()
        {
            g_AgentBaseConf.Mode = SavedMode;
            g_Server = nullptr;
            QN_CommClientSetDnsResolveTimeoutMs(QN_COMM_DNS_TIMEOUT_MS);
            if (OldHosts != nullptr)
                setenv("CARES_HOSTS", SavedHosts.c_str(), 1);
            else
                unsetenv("CARES_HOSTS");
            if (!SavedRoot.empty())
                QN_LinuxAgentFilePathInit(SavedRoot.c_str(), nullptr);
            else
                QN_AgentFilePathRelease();
        }
    } settings;
    const bool root = geteuid() == 0;
    if (root) {
        qnagenttest::WriteFile(server.Dir.file("legacy.key"), "key=abcdefghijklm\niv=nopqrstu\n");
        chmod(server.Dir.file("legacy.key").c_str(), 0600);
        ASSERT_EQ(QN_LinuxAgentFilePathInit(server.Dir.path().c_str(), nullptr), 0);
    }
    // The lookups read this hosts file.
    setenv("CARES_HOSTS", server.Dir.file("hosts").c_str(), 1);
    QN_CommClientSetDnsResolveTimeoutMs(300);
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    g_Server = &server;
    // Only the hooks the dial needs: none that reaches the agent's comm-server rule or list.
    QN_COMM_CLIENT_HOOKS h = {};
    h.GetServer = GetNamedServer;
    h.SourceChanged = SourceChanged;
    QN_CommClientSetHooks(&h);
    ASSERT_EQ(0, QN_CommClientMemModuleRegister());

    // The last case leaves IPv4 the family in use, as it was.
    struct Case {
        const char *Name, *Reached;
    } cases[] = {
        {"v6only.csvr.test", "::1"},
        {"dual.csvr.test", "127.0.0.1"},
    };
    for (const auto &c : cases) {
        server.Name = c.Name;
        QN_CLIENT_TEP *tep = nullptr;
        QN_ERR_T rc = QN_ClientTepInit(&tep);
        EXPECT_EQ(l.Reached(), c.Reached) << c.Name;
        if (root) {
            EXPECT_EQ(rc, 0) << c.Name;
            EXPECT_NE(tep, nullptr) << c.Name;
            EXPECT_EQ(QN_GetClientCommServerFailCount(), 0) << c.Name;
        }
        QN_ClientTepDestory(tep);
        // The family dialled is the one in use: only then does a new IPv6 source end the
        // connection.
        QN_IN6_ADDR v6 = {};
        v6.In6.U6Addr8[15] = 1;
        int before = g_Hooks.SourceChanged;
        QN_CommClientSetSrcCtx(0, &v6, 0);
        EXPECT_EQ(g_Hooks.SourceChanged - before, strcmp(c.Reached, "::1") == 0 ? 1 : 0) << c.Name;
        QN_CommClientSetSrcCtx(0, nullptr, 0);
    }
}

} // namespace
