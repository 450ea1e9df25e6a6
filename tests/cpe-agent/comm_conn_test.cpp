// The comm-server connection's source context and its reachability test, on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/Client/comm_conn.h"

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

} // namespace
