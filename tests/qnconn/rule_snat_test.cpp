// Source translation of new flows over the real flow table, with the output's masquerade
// address stubbed: the address and port choices, the collision of the reply direction, and the
// SNAT table's rules (a port range, a drop output, DHCP relay traffic left alone).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_settings.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/file_log_watch.h"

namespace {

// Key sends its flows from LAN 3 to WAN 1, and the Masquerade stub answers for WAN 1 alone. The
// two helpers have to agree on this pair, or the masquerade cases would fail for want of an
// address.
constexpr uint8_t kWan = QN_CONF_DP_IF_TYPE_WAN, kLan = QN_CONF_DP_IF_TYPE_LAN;
// No rule in these tests uses this address, so a translated source equal to it can only have come
// from the stub.
const char kWanAddr[] = "192.0.2.1";

// Takes the place of the output address lookup once SetUp has installed it. Translate passes type
// and id 0 unless Masq is set, so id 0 alone is enough for -EINVAL here, and that is the error the
// case without an output address expects back.
int Masquerade(uint32_t, uint8_t Type, uint32_t Id, uint32_t Family, QN_INET_ADDR *Addr)
{
    if (Type != kWan || Id != 1 || Family != 0)
        return -EINVAL;
    // inet_pton with AF_INET writes four bytes, so the rest of the address is cleared first.
    memset(Addr, 0, sizeof(*Addr));
    inet_pton(AF_INET, kWanAddr, &Addr->Ip);
    return 0;
}

// Builds the key of a new flow from LAN 3 to WAN 1. Addresses and EthType are in network order,
// while the ports are stored in host order as given, so tests compare them directly with numbers
// such as 40000. A colon in Src alone selects IPv6, so Dst must be of the same family.
QN_DP_KEY Key(uint8_t Proto, const char *Src, const char *Dst, uint16_t SPort, uint16_t DPort)
{
    QN_DP_KEY k;
    // Fields not set below start at zero. The revalidation cases depend on that: they OR their
    // flags into RuleFlags and fill in the previous address and port themselves.
    memset(&k, 0, sizeof(k));
    k.FlowKey.Proto = Proto;
    if (strchr(Src, ':') != nullptr) {
        k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV6);
        inet_pton(AF_INET6, Src, k.FlowKey.Ip.V6.SrcAddr);
        inet_pton(AF_INET6, Dst, k.FlowKey.Ip.V6.DstAddr);
    } else {
        k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
        inet_pton(AF_INET, Src, &k.FlowKey.Ip.V4.SrcAddr);
        inet_pton(AF_INET, Dst, &k.FlowKey.Ip.V4.DstAddr);
    }
    k.FlowKey.SrcPort = SPort;
    k.FlowKey.DstPort = DPort;
    k.InPortType = kLan;
    k.InPortId = 3;
    k.OutPortType = kWan;
    k.OutPortId = 1;
    return k;
}

// Takes the address in network order, as keys hold it. Comparing text instead of integers makes a
// failed check print readable addresses.
std::string Ip(QN_BE32 A)
{
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &A, b, sizeof(b));
    return b;
}

// NAT actions with IPv4 addresses: "a.b.c.d" single, "a.b.c.d/n" prefix, "a.b.c.d-e.f.g.h" range;
// a single IPv6 address makes an IPv6 list.
struct Nat {
    QN_RULE_ACTIONS Actions;
    // Lo and Hi of 0 stand for a rule without a port range. An empty address list leaves NatAddrs
    // null, which is the form the masquerade cases need. The object owns the list, so it has to
    // outlive each use of a pointer to its Actions.
    Nat(uint8_t Mode, uint8_t IpMode, std::initializer_list<const char *> Addrs, uint16_t Lo = 0, uint16_t Hi = 0)
    {
        // The flag says SNAT even for the objects of the DNAT test, which borrows just the address
        // list and the mode from them.
        Actions.Flags = QN_CONF_RULE_ACTION_SNAT;
        Actions.NatMode = Mode;
        Actions.NatPortLow = Lo;
        Actions.NatPortHigh = Hi;
        Actions.NatAddrs = nullptr;
        if (Addrs.size() == 0)
            return;
        // The entries follow the header in the same block, hence the size: header plus one entry
        // per address. The zero fill also matters, as Num starts at 0 and entries without a slash
        // or dash keep a zero Prefix and Upper.
        auto *l = static_cast<QN_RULE_NAT_ADDRS *>(
            calloc(1, sizeof(QN_RULE_NAT_ADDRS) + Addrs.size() * sizeof(QN_RULE_NAT_ADDR)));
        l->NatIpMode = IpMode;
        l->Family = 0;
        for (const char *a : Addrs) {
            std::string s = a;
            // Num is the index of the new entry and, after the loop, the count of entries.
            QN_RULE_NAT_ADDR &e = l->Entry[l->Num++];
            const size_t slash = s.find('/'), dash = s.find('-');
            if (slash != std::string::npos) {
                e.Prefix = static_cast<uint8_t>(atoi(s.c_str() + slash + 1));
                s.resize(slash);
            } else if (dash != std::string::npos) {
                inet_pton(AF_INET, s.c_str() + dash + 1, &e.Upper.Ip);
                s.resize(dash);
            }
            if (s.find(':') != std::string::npos) {
                l->Family = 1;
                inet_pton(AF_INET6, s.c_str(), &e.Addr.In6);
            } else {
                inet_pton(AF_INET, s.c_str(), &e.Addr.Ip);
            }
        }
        Actions.NatAddrs = l;
    }
    // Matches the calloc of the constructor; for an empty list the pointer is null and free does
    // nothing.
    ~Nat() { free(Actions.NatAddrs); }
};

// A copy of what the tests look at, taken before Translate drops the dual flow, so no result
// points into a flow that may be gone.
struct Result {
    int Ret;
    // The translated source for IPv4. IPv6 keys get the fixed text "IPv6", so those cases can
    // judge by return value and ports but not by address.
    std::string Addr;
    uint16_t SPort, DPort;       // the key's ports after translation
    uint16_t RevSPort, RevDPort; // the reply direction's
    std::string RevDst;
    // True when the forward direction carries the SNAT flag and the reply direction the DNAT flag;
    // one of them alone would leave half of the connection untranslated.
    bool Marked;
};

// Shared services live for the whole suite, while statistics, IP sets, rules and the flow table
// are built anew for each test. Flows and rules therefore add up between the cases of one test but
// not between tests.
class RuleSnatTest : public ::testing::Test {
protected:
    // Registers the thread with RCU before anything else, then starts the services the tables run
    // on. TearDownTestSuite stops them in the opposite order.
    static void SetUpTestSuite()
    {
        QN_RcuEnsureThreadRegistered();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
        QN_OpaquePacketCacheInit();
    }
    static void TearDownTestSuite()
    {
        QN_OpaquePacketCacheRelease();
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    // The flow table comes last and TearDown removes it first, so the rules are still there while
    // the remaining flows are released.
    void SetUp() override
    {
        QN_RuleSnatMasqueradeFnSet(Masquerade);
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
        // Sets the port range for rules that bring none. The masquerade case checks its lower end,
        // 10000; the cases with a range of their own stay within that one.
        QN_SetSnatPortRange(10000, 65534);
    }
    void TearDown() override
    {
        QN_FlowExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_DpHooksInstall();
        // The table's exit releases the flows it keeps: a flow released once too often before
        // would be reported here (and read after its release).
        for (const std::string &l : log_.MemoryFaults())
            ADD_FAILURE() << l;
    }
    // As a fixture member it exists before SetUp runs and until after TearDown, so it can also
    // report faults logged while the tables shut down.
    qntest::FileLogWatch log_;
    // Translates K as a new flow; with Keep the dual flow goes into the table.
    static Result Translate(QN_DP_KEY K, const QN_RULE_ACTIONS *N, QN_RULE_ENTRY *E = nullptr, bool Keep = false,
                            bool Masq = false)
    {
        // This reference belongs to Translate and is dropped at its end, whether or not the flow
        // went into the table.
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        // The flow must mirror the untranslated key first, because the translation then changes
        // both. K is a by-value copy, so the caller's case data stays as it was and can be reused.
        QN_DualFlowInitFromKey(&K, d);
        Result r;
        // With Masq the output is WAN 1, the one pair the stub knows; without it 0 and 0 go in and
        // a masquerade has no address to use.
        r.Ret = _QN_UpdateDualFlowFromSnatInfo(&K, d, 0, 0, Masq ? kWan : 0, Masq ? 1 : 0, N, E);
        r.Addr = QN_DpKeyIsIpv4(&K) ? Ip(K.FlowKey.Ip.V4.SrcAddr) : std::string("IPv6");
        r.SPort = K.FlowKey.SrcPort;
        r.DPort = K.FlowKey.DstPort;
        r.RevSPort = d->Flow[1].Key.SrcPort;
        r.RevDPort = d->Flow[1].Key.DstPort;
        r.RevDst = Ip(d->Flow[1].Key.Ip.V4.DstAddr);
        r.Marked = (d->Flow[0].Acts[0].Flags & QN_FLOW_ACT_F_SNAT) && (d->Flow[1].Acts[0].Flags & QN_FLOW_ACT_F_DNAT);
        // Only a kept flow occupies its reply direction for later calls. A failed translation is
        // not inserted, so loops may call with Keep until enough ports are held.
        if (Keep && r.Ret == 0) {
            QN_FLOW *out = nullptr;
            const int in = QN_DualFlowInsert(&K, d, nullptr, &out, 0, 1);
            EXPECT_GE(in, 0);
            // Linked, the table holds a reference of its own and out none; merged into a flow
            // already there, out carries a reference to that flow.
            if (in == 1) {
                QN_FlowUnref(out);
            } else if (in == 0) {
                EXPECT_EQ(d->RefCnt.load(), 2) << "ours and the table's";
            }
        }
        // Without Keep this ends the flow, and the port it chose is free again. That is why
        // thousands of trial translations in a row do not use up a range of ten ports.
        QN_DualFlowUnref(d);
        return r;
    }
    // The command function takes a writable buffer, so it gets a copy of the line. A failed ASSERT
    // here leaves Cmd only; the calling test goes on, and tests that need the entry check it with
    // Entry.
    static void Cmd(const std::string &Line, uint32_t Kind)
    {
        std::string copy = Line;
        ASSERT_GE(QN_RuleCmdConfig(&copy[0], Kind), 0) << Line;
    }
    // Finds a rule inserted by Cmd; the 5 corresponds to customer=5 in the commands. The read
    // guard ends on return while the pointer is used further, so a test must not delete the rule
    // as long as it holds the entry.
    static QN_RULE_ENTRY *Entry(uint32_t Kind, uint8_t Zone, uint32_t Id)
    {
        QN_RULE_ENTRY *e = nullptr;
        QN_RcuReadGuard g;
        return QN_RuleFind(Kind, Zone, QN_RULE_VPN_ANY, 5, Id, 1, &e) > 0 ? e : nullptr;
    }
};

// No flow is kept here, so the cases cannot collide with each other and their order does not
// matter.
TEST_F(RuleSnatTest, AddressAndPortChoices)
{
    Nat masq(QN_CONF_RULE_NAT_MODE_NORMAL, 0, {});
    Nat one(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"});
    Nat ranged(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"}, 20000, 20009);
    // Port 50100 lies in 50000-52047, the block that PortCheckAndDhcpRelay shows to be refused. As
    // the range has no other port, the translation cannot move elsewhere and has to fail.
    Nat expPort(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"}, 50100, 50100);
    Nat lanMasq(QN_CONF_RULE_NAT_MODE_LAN_MASQUERADE, 0, {});
    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        const QN_RULE_ACTIONS *Nat;
        bool Masq;
        int Ret;
        const char *Addr; // null: unchanged
        // Inclusive bounds. Equal values demand one exact port: 40000 and 40000 mean that the
        // source port was kept, and 0 and 0 that GRE got none.
        uint16_t PortLo, PortHi;
    } cases[] = {
        {"masquerade behind the WAN never keeps a port kept for expected flows",
         Key(17, "10.1.1.5", "10.203.0.2", 50500, 7100), &masq.Actions, true, 0, kWanAddr, 10000, 49999},
        {"rule addresses without a range keep a free source port", Key(17, "10.1.1.5", "10.203.0.2", 40000, 7100),
         &one.Actions, false, 0, "10.99.0.1", 40000, 40000},
        {"a source port outside the rule's range is replaced inside it", Key(17, "10.1.1.5", "10.203.0.2", 40000, 7100),
         &ranged.Actions, false, 0, "10.99.0.1", 20000, 20009},
        {"ICMP echo: the identifier in both port fields", Key(1, "10.1.1.5", "10.203.0.2", 777, 777), &ranged.Actions,
         false, 0, "10.99.0.1", 20000, 20009},
        {"GRE: only the address", Key(47, "10.1.1.5", "10.203.0.2", 0, 0), &one.Actions, false, 0, "10.99.0.1", 0, 0},
        {"a one-port range inside the expected-flow ports is refused", Key(17, "10.1.1.5", "10.203.0.2", 4000, 7100),
         &expPort.Actions, false, -EINVAL, nullptr, 0, 0},
        {"without the output's address masquerade fails", Key(17, "10.1.1.5", "10.203.0.2", 4000, 7100), &masq.Actions,
         false, -EINVAL, nullptr, 0, 0},
        {"LAN masquerade without the LAN fails with the lookup's error", Key(17, "10.1.1.5", "10.203.0.2", 4000, 7100),
         &lanMasq.Actions, false, -1, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        const Result r = Translate(c.Key, c.Nat, nullptr, false, c.Masq);
        // -1 in the table is a marker for "some negative error", since the LAN lookup decides
        // which one. The other failing cases name their error and are compared exactly below.
        if (c.Ret == -1) {
            EXPECT_LT(r.Ret, 0) << c.Name;
            continue;
        }
        EXPECT_EQ(r.Ret, c.Ret) << c.Name;
        if (c.Ret != 0)
            continue;
        EXPECT_EQ(r.Addr, c.Addr) << c.Name;
        EXPECT_EQ(r.RevDst, c.Addr) << c.Name;
        EXPECT_TRUE(r.Marked) << c.Name;
        EXPECT_GE(r.SPort, c.PortLo) << c.Name;
        EXPECT_LE(r.SPort, c.PortHi) << c.Name;
        EXPECT_EQ(r.RevDPort, r.SPort) << c.Name;
        // An echo has one identifier for both port fields and both directions. If 777 becomes
        // 20003, all four port values must be 20003, or the reply would not match its flow.
        if (c.Key.FlowKey.Proto == 1) {
            EXPECT_EQ(r.DPort, r.SPort) << c.Name;
            EXPECT_EQ(r.RevSPort, r.SPort) << c.Name;
        }
    }
}

TEST_F(RuleSnatTest, TheReplyDirectionMustBeFree)
{
    Nat single(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"}, 10000, 10000);
    Nat one(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"});
    struct Case {
        const char *Name;
        const QN_RULE_ACTIONS *Nat;
        QN_DP_KEY First, Second;
        uint16_t Port; // the first flow's port
    } cases[] = {
        {"a 10000-10000 range: the second flow to the same peer collides", &single.Actions,
         Key(17, "10.1.1.5", "10.203.0.2", 4000, 7100), Key(17, "10.1.1.6", "10.203.0.2", 4000, 7100), 10000},
        {"GRE from two sources to one peer behind one address", &one.Actions, Key(47, "10.1.1.5", "10.203.0.2", 0, 0),
         Key(47, "10.1.1.6", "10.203.0.2", 0, 0), 0},
    };
    // The first case's flow stays in the table during the second one; they do not meet, as one is
    // UDP and the other GRE.
    for (const Case &c : cases) {
        const Result a = Translate(c.First, c.Nat, nullptr, true);
        EXPECT_EQ(a.Ret, 0) << c.Name;
        EXPECT_EQ(a.SPort, c.Port) << c.Name;
        EXPECT_EQ(Translate(c.Second, c.Nat).Ret, -EEXIST) << c.Name;
        // Another peer is free.
        QN_DP_KEY other = c.Second;
        // A different destination changes the source of the reply, so the same address and port
        // can be used again.
        inet_pton(AF_INET, "10.203.0.3", &other.FlowKey.Ip.V4.DstAddr);
        EXPECT_EQ(Translate(other, c.Nat).Ret, 0) << c.Name;
    }
}

TEST_F(RuleSnatTest, EveryCandidateCollidingFails)
{
    // Two ports and a flow on each: the hash search tries its attempts and gives up.
    Nat two(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"}, 20000, 20001);
    std::set<uint16_t> used;
    // Which port a source gets depends on the hash, so up to 39 sources are tried until both ports
    // are held. Sources that are refused on the way are skipped.
    for (int src = 1; src < 40 && used.size() < 2; src++) {
        const std::string s = "10.1.1." + std::to_string(src);
        const Result r = Translate(Key(17, s.c_str(), "10.203.0.2", 4000, 7100), &two.Actions, nullptr, true);
        if (r.Ret == 0)
            used.insert(r.SPort);
    }
    ASSERT_EQ(used, (std::set<uint16_t>{20000, 20001}));
    EXPECT_EQ(Translate(Key(17, "10.1.2.1", "10.203.0.2", 4000, 7100), &two.Actions).Ret, -EEXIST);
}

// A desktop's flows to one server port through a ten-port range while the flow of its previous
// connection still holds one of them: each new flow gets one of the other nine, also when the
// hash search of its key keeps landing on the held port. Every family and port protocol.
TEST_F(RuleSnatTest, AHeldPortLeavesTheOtherPortsOfTheRange)
{
    struct Case {
        const char *Name;
        uint8_t Proto;
        const char *Desktop, *Server, *Snat;
        uint16_t ServerPort; // 0: ICMP echo, the identifier in both port fields
    } cases[] = {
        {"TCP over IPv4", 6, "10.203.0.1", "10.203.0.2", "10.99.0.1", 5304},
        {"UDP over IPv4", 17, "10.203.0.1", "10.203.0.2", "10.99.0.1", 5304},
        {"ICMP echo", 1, "10.203.0.1", "10.203.0.2", "10.99.0.1", 0},
        {"TCP over IPv6", 6, "fd00:203::1", "fd00:203::2", "fd00:99::1", 5304},
        {"UDP over IPv6", 17, "fd00:203::1", "fd00:203::2", "fd00:99::1", 5304},
    };
    // Ten ports: one is held by the earlier connection and nine must remain usable.
    constexpr uint16_t kLo = 21000, kHi = 21009;
    for (const Case &c : cases) {
        Nat n(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {c.Snat}, kLo, kHi);
        const uint16_t sp = 40000, dp = c.ServerPort == 0 ? sp : c.ServerPort;
        // Source port 40000 is outside the 32768-35767 tried below, so no trial repeats the held
        // flow itself. Held flows of earlier cases do not interfere, as each case differs in
        // protocol or address family.
        const Result held = Translate(Key(c.Proto, c.Desktop, c.Server, sp, dp), &n.Actions, nullptr, true);
        ASSERT_EQ(held.Ret, 0) << c.Name;
        int refused = 0;
        std::string first;
        // With an evenly spread hash about one key in ten starts at the held port, some 300 of
        // these 3000. Those are the keys that show whether the search moves on to another port.
        for (uint16_t s = 32768; s < 32768 + 3000; s++) {
            const Result r =
                Translate(Key(c.Proto, c.Desktop, c.Server, s, c.ServerPort == 0 ? s : c.ServerPort), &n.Actions);
            // A good result needs all of this at once: success, a port from the range, not the
            // held one, and a reply direction that agrees with it.
            if (r.Ret == 0 && r.SPort >= kLo && r.SPort <= kHi && r.SPort != held.SPort && r.RevDPort == r.SPort)
                continue;
            // Failures are counted and the first is described, so a broken search gives one
            // message per case instead of thousands.
            if (refused++ == 0)
                first = "source port " + std::to_string(s) + ": " + std::to_string(r.Ret) + ", port " +
                        std::to_string(r.SPort);
        }
        EXPECT_EQ(refused, 0) << c.Name << " (port " << held.SPort << " held); the first: " << first;
    }
}

// The rightful failures stay: with every port of the range held, or a search limited to one
// attempt whose candidate is held, a new flow is refused with -EEXIST and the held flows stay.
TEST_F(RuleSnatTest, TheSearchStopsWhereNoPortIsLeft)
{
    constexpr uint16_t kLo = 21000, kHi = 21009;
    Nat n(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1"}, kLo, kHi);
    std::set<uint16_t> held;
    // A thousand source ports are allowed for filling ten ports, and the loop ends as soon as all
    // ten are held. The set ignores repeats, so its size is the number of distinct ports.
    for (uint16_t s = 40000; s < 41000 && held.size() < 10; s++) {
        const Result r = Translate(Key(6, "10.203.0.1", "10.203.0.2", s, 5304), &n.Actions, nullptr, true);
        if (r.Ret == 0)
            held.insert(r.SPort);
    }
    ASSERT_EQ(held.size(), 10U);
    for (uint16_t s = 32768; s < 32868; s++)
        EXPECT_EQ(Translate(Key(6, "10.203.0.1", "10.203.0.2", s, 5304), &n.Actions).Ret, -EEXIST) << s;
    // The held flows' reply directions are all still taken.
    for (uint16_t p : held) {
        // Rebuilds the reply as the server sends it: from port 5304 to the translated address and
        // the held port. A nonzero check result means that this direction is still occupied.
        QN_DP_KEY reply = Key(6, "10.203.0.2", "10.99.0.1", 5304, p);
        EXPECT_NE(QN_FlowCheckGenerate(&reply, 0, 0), 0) << p;
    }

    // One port of a fresh range held, one attempt allowed: a flow whose one candidate is the held
    // port is refused, which a longer search would have translated.
    Nat m(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.2"}, kLo, kHi);
    const Result one = Translate(Key(6, "10.203.0.1", "10.203.0.2", 45000, 5304), &m.Actions, nullptr, true);
    ASSERT_EQ(one.Ret, 0);
    // The attempt limit outlives this block, so it is saved and put back below. The checks in
    // between are EXPECTs, which do not leave the test, so a failed one still reaches the restore.
    const uint8_t attempts = QN_GetSnatMaxAttemptTimes();
    QN_SetSnatMaxAttemptTimes(1);
    int refused = 0, translated = 0;
    for (uint16_t s = 32768; s < 33768; s++) {
        const Result r = Translate(Key(6, "10.203.0.1", "10.203.0.2", s, 5304), &m.Actions);
        r.Ret == 0 ? translated++ : refused++;
        if (r.Ret != 0)
            EXPECT_EQ(r.Ret, -EEXIST) << s;
        else
            EXPECT_NE(r.SPort, one.SPort) << s;
    }
    QN_SetSnatMaxAttemptTimes(attempts);
    // Some refusals must occur, or the limit of one attempt had no effect. Since one port of ten
    // is held, roughly 100 of the 1000 keys should hit it, so the translated ones must outnumber
    // them clearly.
    EXPECT_GT(refused, 0);
    EXPECT_GT(translated, refused);
}

TEST_F(RuleSnatTest, AddressListsAndRevalidation)
{
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=11 timestamp=0 match=(srcip=10.1.1.0/24) actions=(snat)",
        QN_CONF_RULE_TBL_TYPE_SNAT);
    QN_RULE_ENTRY *e = Entry(QN_CONF_RULE_TBL_TYPE_SNAT, 0, 11);
    ASSERT_NE(e, nullptr);
    Nat staticMask(QN_CONF_RULE_NAT_MODE_STATIC, QN_CONF_RULE_NAT_IP_MODE_MASK, {"10.88.0.77/24"});
    Nat staticRange(QN_CONF_RULE_NAT_MODE_STATIC, QN_CONF_RULE_NAT_IP_MODE_RANGE, {"10.88.1.10-10.88.1.200"});
    Nat three(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"10.99.0.1", "10.99.0.2", "10.99.0.3"},
              20000, 20009);
    Nat block(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_MASK, {"10.77.0.0/28"});
    Nat span(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_RANGE, {"10.66.0.250-10.66.1.4"});

    // Static mapping: the sixth address of the source /24 becomes the sixth of the NAT block.
    EXPECT_EQ(Translate(Key(17, "10.1.1.6", "10.203.0.2", 4000, 7100), &staticMask.Actions, e).Addr, "10.88.0.6");
    EXPECT_EQ(Translate(Key(17, "10.1.1.6", "10.203.0.2", 4000, 7100), &staticRange.Actions, e).Addr, "10.88.1.16");
    // Static mapping without the rule translates nothing; a source outside the rule is an error.
    const Result none = Translate(Key(17, "10.1.1.6", "10.203.0.2", 4000, 7100), &staticMask.Actions);
    EXPECT_EQ(none.Ret, 0);
    EXPECT_EQ(none.Addr, "10.1.1.6");
    EXPECT_LT(Translate(Key(17, "10.2.2.2", "10.203.0.2", 4000, 7100), &staticMask.Actions, e).Ret, 0);

    // By source hash: the same source always gets the same address of the list or the block.
    struct Pick {
        const QN_RULE_ACTIONS *Nat;
        const char *Lo, *Hi; // where every choice must lie
    } picks[] = {
        {&three.Actions, "10.99.0.1", "10.99.0.3"},
        {&block.Actions, "10.77.0.0", "10.77.0.15"},
        {&span.Actions, "10.66.0.250", "10.66.1.4"},
    };
    for (const Pick &p : picks) {
        std::set<std::string> seen;
        for (int src = 1; src <= 30; src++) {
            const std::string s = "10.1.1." + std::to_string(src);
            const Result a = Translate(Key(17, s.c_str(), "10.203.0.2", 4000, 7100), p.Nat);
            // Peer and both ports differ from the first call and the source alone is the same, so
            // equal addresses show that the choice depends on the source.
            const Result b = Translate(Key(17, s.c_str(), "10.203.0.9", 4001, 7101), p.Nat);
            ASSERT_EQ(a.Ret, 0) << p.Lo;
            EXPECT_EQ(a.Addr, b.Addr) << p.Lo << " source " << s;
            QN_BE32 got, lo, hi;
            inet_pton(AF_INET, a.Addr.c_str(), &got);
            inet_pton(AF_INET, p.Lo, &lo);
            inet_pton(AF_INET, p.Hi, &hi);
            EXPECT_GE(ntohl(got), ntohl(lo)) << p.Lo;
            EXPECT_LE(ntohl(got), ntohl(hi)) << p.Lo;
            seen.insert(a.Addr);
        }
        EXPECT_GT(seen.size(), 1U) << p.Lo << ": the sources spread over the addresses";
    }

    // A revalidated flow keeps its address and port while the rule still allows them.
    struct Reval {
        const char *Name;
        const char *Prev;
        uint16_t PrevPort;
        const char *Addr;
        bool KeepsPort;
    } revals[] = {
        {"address in the list and port in range", "10.99.0.3", 20007, "10.99.0.3", true},
        {"port no longer in range", "10.99.0.3", 30000, "10.99.0.3", false},
        {"address no longer in the list", "10.99.0.9", 20007, nullptr, false},
    };
    for (const Reval &r : revals) {
        QN_DP_KEY k = Key(17, "10.1.1.6", "10.203.0.2", 4000, 7100);
        // Marks the key as a flow that already had a source translation; the two fields below
        // carry the address and port it used.
        k.RuleFlags |= QN_DP_KEY_RF_REVALIDATE | QN_DP_KEY_RF_HAD_SNAT;
        inet_pton(AF_INET, r.Prev, &k.PrevSnatAddr.Ip);
        k.PrevSnatPort = r.PrevPort;
        const Result got = Translate(k, &three.Actions);
        EXPECT_EQ(got.Ret, 0) << r.Name;
        if (r.Addr != nullptr) {
            EXPECT_EQ(got.Addr, r.Addr) << r.Name;
            // Compares two truth values: the port may equal the previous one exactly when the case
            // says so. 20007 lies in 20000-20009 and is kept, 30000 does not and must be replaced
            // while the address stays.
            EXPECT_EQ(got.SPort == r.PrevPort, r.KeepsPort) << r.Name;
        } else {
            // A new translation: any address of the list, any port of the range.
            EXPECT_NE(got.Addr, r.Prev) << r.Name;
        }
        EXPECT_GE(got.SPort, 20000) << r.Name;
        EXPECT_LE(got.SPort, 20009) << r.Name;
    }
}

// The rules sit in zones 0, 1 and 2 with different ports, so the drop and relay cases match only
// if the lookup goes on past zone 0. A return value of 1 means that a rule matched, even if
// nothing was rewritten; 0 means no match.
TEST_F(RuleSnatTest, SnatTableRules)
{
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=21 timestamp=0 match=(proto=17;dstport=7100) "
        "actions=(snat=10.99.0.1:20000-20009)",
        QN_CONF_RULE_TBL_TYPE_SNAT);
    Cmd("insert zone=1 vpn=any customer=5 preid=1 id=22 timestamp=0 match=(proto=17;dstport=7101) "
        "actions=(output=10)",
        QN_CONF_RULE_TBL_TYPE_SNAT);
    Cmd("insert zone=2 vpn=any customer=5 preid=1 id=23 timestamp=0 match=(proto=17;dstport=67) "
        "actions=(snat=10.99.0.1)",
        QN_CONF_RULE_TBL_TYPE_SNAT);
    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        int Ret;
        const char *Addr;
        bool Ranged;     // the port lies in 20000-20009
        uint8_t OutType; // the key's output afterwards
        uint32_t SnatId;
    } cases[] = {
        {"a SNAT-table rule translates into its range", Key(17, "10.1.1.5", "10.203.0.2", 4000, 7100), 1, "10.99.0.1",
         true, kWan, 21},
        {"a drop output drops both directions", Key(17, "10.1.1.5", "10.203.0.2", 4000, 7101), 1, "10.1.1.5", false,
         QN_CONF_DP_IF_TYPE_DROP, 0},
        {"DHCP relay traffic stays as it is", Key(17, "10.1.1.5", "10.203.0.2", 67, 67), 1, "10.1.1.5", false, kWan, 0},
        {"no rule", Key(17, "10.1.1.5", "10.203.0.2", 4000, 7200), 0, "10.1.1.5", false, kWan, 0},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = c.Key;
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        // Gives the forward direction a real output first, so that the drop case has something to
        // overwrite.
        d->Flow[0].Acts[0].OutputIdType = kWan;
        int ret;
        {
            // The guard covers the lookup alone; the checks afterwards read k and d, which belong
            // to this loop.
            QN_RcuReadGuard g;
            ret = _QN_SnatTableLookup(&k, d);
        }
        EXPECT_EQ(ret, c.Ret) << c.Name;
        EXPECT_EQ(Ip(k.FlowKey.Ip.V4.SrcAddr), c.Addr) << c.Name;
        if (c.Ranged) {
            EXPECT_GE(k.FlowKey.SrcPort, 20000) << c.Name;
            EXPECT_LE(k.FlowKey.SrcPort, 20009) << c.Name;
        } else {
            EXPECT_EQ(k.FlowKey.SrcPort, c.Key.FlowKey.SrcPort) << c.Name;
        }
        EXPECT_EQ(k.OutPortType, c.OutType) << c.Name;
        EXPECT_EQ(d->Flow[0].SnatId, c.SnatId) << c.Name;
        if (c.OutType == QN_CONF_DP_IF_TYPE_DROP) {
            // Looks at each action slot of both directions, as one slot left with another output
            // could still forward packets.
            for (const QN_FLOW &f : d->Flow) {
                for (const QN_FLOW_ACTIONS &a : f.Acts) {
                    EXPECT_EQ(a.OutputIdType, QN_CONF_DP_IF_TYPE_DROP) << c.Name;
                }
            }
        }
        QN_DualFlowUnref(d);
    }
    QN_RULE_ENTRY *e = Entry(QN_CONF_RULE_TBL_TYPE_SNAT, 0, 21);
    ASSERT_NE(e, nullptr);
    // Just the first case is translated by rule 21, so its entry counts one flow in each
    // direction. The second command's drop and the relay case must not add to it.
    EXPECT_EQ(e->Flows[0].load(), 1U);
    EXPECT_EQ(e->Flows[1].load(), 1U);
}

// The refused block runs from 50000 to 52047, which is 2048 ports. The cases take both ends, the
// neighbours 49999 and 52048, and one port inside. The relay check needs UDP and port 67 on both
// sides; changing any one of the three gives 0.
TEST_F(RuleSnatTest, PortCheckAndDhcpRelay)
{
    const uint16_t v4 = htons(QN_ETH_TYPE_IPV4);
    struct Case {
        uint16_t Port;
        int Want;
    } ports[] = {{49999, 0}, {50000, -EINVAL}, {51000, -EINVAL}, {52047, -EINVAL}, {52048, 0}, {10000, 0}};
    for (const Case &c : ports)
        EXPECT_EQ(_QN_SnatPortCheckGenerate(v4, 17, c.Port), c.Want) << c.Port;
    struct Relay {
        uint8_t Proto;
        uint16_t S, D;
        int Want;
    } relays[] = {{17, 67, 67, 1}, {17, 68, 67, 0}, {6, 67, 67, 0}, {17, 67, 68, 0}};
    for (const Relay &r : relays) {
        const QN_DP_KEY k = Key(r.Proto, "10.1.1.5", "10.203.0.2", r.S, r.D);
        EXPECT_EQ(_QN_IsDHCPRelay(&k), r.Want) << int(r.Proto) << " " << r.S << "->" << r.D;
    }
}

} // namespace

namespace {

// Destination translation by a DNAT-table rule whose addresses the cases swap in.
TEST_F(RuleSnatTest, DnatMappings)
{
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=41 timestamp=0 match=(proto=17;dstip=10.0.0.0/24) "
        "actions=(dnat=192.168.9.9:8080)",
        QN_CONF_RULE_TBL_TYPE_DNAT);
    QN_RULE_ENTRY *e = Entry(QN_CONF_RULE_TBL_TYPE_DNAT, 0, 41);
    ASSERT_NE(e, nullptr);
    QN_RULE_ACTIONS *a = e->Actions;
    // The cases replace the list and mode inside the live rule, so its own values are kept for the
    // restore at the end.
    QN_RULE_NAT_ADDRS *own = a->NatAddrs;
    const uint8_t ownMode = a->NatMode;
    Nat staticMask(QN_CONF_RULE_NAT_MODE_STATIC, QN_CONF_RULE_NAT_IP_MODE_MASK, {"192.168.1.0/24"});
    Nat staticRange(QN_CONF_RULE_NAT_MODE_STATIC, QN_CONF_RULE_NAT_IP_MODE_RANGE, {"192.168.1.100-192.168.1.250"});
    Nat zero(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_SINGLE, {"0.0.0.0"});
    Nat mask(QN_CONF_RULE_NAT_MODE_NORMAL, QN_CONF_RULE_NAT_IP_MODE_MASK, {"192.168.1.0/24"});
    struct Case {
        const char *Name;
        const Nat *With; // null: the rule's own single address
        int Ret;
        const char *Dst;
        uint16_t Port;
    } cases[] = {
        {"a single address and a port", nullptr, 0, "192.168.9.9", 8080},
        {"static /24 onto /24: the same offset", &staticMask, 0, "192.168.1.7", 8080},
        {"static onto a range: its start plus the offset", &staticRange, 0, "192.168.1.107", 8080},
        {"the address 0.0.0.0 is refused", &zero, -EINVAL, nullptr, 0},
        {"a prefix outside static mode rewrites nothing", &mask, 0, "10.0.0.7", 53},
    };
    for (const Case &c : cases) {
        // Only the addresses and the mode are swapped. The port 8080 still comes from the rule,
        // which is why the static cases expect it too.
        a->NatAddrs = c.With != nullptr ? c.With->Actions.NatAddrs : own;
        a->NatMode = c.With != nullptr ? c.With->Actions.NatMode : ownMode;
        QN_DP_KEY k = Key(17, "10.1.1.5", "10.0.0.7", 4000, 53);
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        int ret;
        {
            QN_RcuReadGuard g;
            ret = _QN_DnatTableLookup(&k, d);
        }
        // Ret 0 in the table stands for a lookup that succeeds, which returns 1 for the matched
        // rule; errors are compared as they are. The prefix case also counts as matched: it
        // records rule 41 but leaves address and port 53 alone.
        EXPECT_EQ(ret, c.Ret == 0 ? 1 : c.Ret) << c.Name;
        if (c.Ret == 0) {
            EXPECT_EQ(Ip(k.FlowKey.Ip.V4.DstAddr), c.Dst) << c.Name;
            EXPECT_EQ(k.FlowKey.DstPort, c.Port) << c.Name;
            EXPECT_EQ(Ip(d->Flow[1].Key.Ip.V4.SrcAddr), c.Dst) << c.Name << ": the reply comes from the target";
            EXPECT_EQ(d->Flow[1].Key.SrcPort, c.Port) << c.Name;
            EXPECT_EQ(d->Flow[0].DnatId, 41U) << c.Name;
        }
        QN_DualFlowUnref(d);
    }
    // Must happen before the Nat objects go out of scope and free their lists, and before TearDown
    // removes the rule. Otherwise the entry would keep a pointer to freed memory and its own list
    // would be lost.
    a->NatAddrs = own;
    a->NatMode = ownMode;
}

// The return value tells whether a rule matched, and the key's output tells what it did. The first
// two cases both return 1, but only output=10 turns the WAN output into a drop.
TEST_F(RuleSnatTest, AuthenticationRules)
{
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=51 timestamp=0 match=(proto=17;dstport=7001) "
        "actions=(output=10)",
        QN_CONF_RULE_TBL_TYPE_AUTH);
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=52 timestamp=0 match=(proto=17;dstport=7002) "
        "actions=(output=9;authed=1)",
        QN_CONF_RULE_TBL_TYPE_AUTH);
    struct Case {
        const char *Name;
        uint16_t Port;
        int Ret;
        uint8_t Out; // the key's output afterwards
    } cases[] = {
        {"output drop drops the flow", 7001, 1, QN_CONF_DP_IF_TYPE_DROP},
        {"continue without an authenticated set: not marked", 7002, 1, kWan},
        {"no rule", 7003, 0, kWan},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = Key(17, "10.1.1.5", "10.203.0.2", 4000, c.Port);
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        int ret;
        {
            QN_RcuReadGuard g;
            ret = _QN_AuthTableLookup(&k, d);
        }
        EXPECT_EQ(ret, c.Ret) << c.Name;
        EXPECT_EQ(k.OutPortType, c.Out) << c.Name;
        // Holds for all three cases, including the rule with authed=1: matching it is not enough
        // to set the flag when no authenticated set exists.
        EXPECT_FALSE(QN_FlagTest(&d->Flow[0].Flags3, QN_FLOW_F3_AUTH_SET)) << c.Name;
        QN_DualFlowUnref(d);
    }
}

} // namespace

namespace {

// DNS-proxy rules send the query to their DNS server; without one nothing is rewritten.
TEST_F(RuleSnatTest, DnsProxyRules)
{
    // One rule per destination port, so each case reaches exactly the rule it names, and port 5399
    // reaches none.
    struct Rule {
        uint32_t Id;
        uint16_t Port;
        const char *Actions;
    } rules[] = {
        {61, 5301, "dnat=10.53.0.1"},
        {62, 5302, "dnat=0.0.0.0"},
        {63, 5303, "output=10"},
        {64, 5304, "dnat"},
    };
    for (const Rule &r : rules)
        Cmd("insert zone=0 vpn=any customer=5 preid=1 id=" + std::to_string(r.Id) +
                " timestamp=0 match=(proto=17;dstport=" + std::to_string(r.Port) + ") actions=(" + r.Actions + ")",
            QN_CONF_RULE_TBL_TYPE_DNSPROXY);
    struct Case {
        const char *Name;
        uint16_t Port;
        int Ret;
        const char *Dst; // the key's destination afterwards
        uint8_t Out;
    } cases[] = {
        {"to the rule's DNS server", 5301, 1, "10.53.0.1", kWan},
        {"a server 0.0.0.0 is refused", 5302, -EINVAL, "10.203.0.2", kWan},
        {"output drop", 5303, 1, "10.203.0.2", QN_CONF_DP_IF_TYPE_DROP},
        {"the DNAT flag without a server: no redirection, no flow", 5304, -EINVAL, "10.203.0.2", kWan},
        {"no rule", 5399, 0, "10.203.0.2", kWan},
    };
    for (const Case &c : cases) {
        QN_DP_KEY k = Key(17, "10.1.1.5", "10.203.0.2", 4000, c.Port);
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        ASSERT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&k, d);
        int ret;
        {
            QN_RcuReadGuard g;
            ret = _QN_DnsProxyTableLookup(&k, d);
        }
        // Three outcomes have to stay distinct: 1 for a rule that was applied, 0 for no rule, and
        // -EINVAL for a rule whose server is missing or 0.0.0.0. The last must not pass as "no
        // rule", or the query would go on to its original server.
        EXPECT_EQ(ret, c.Ret) << c.Name;
        EXPECT_EQ(Ip(k.FlowKey.Ip.V4.DstAddr), c.Dst) << c.Name;
        EXPECT_EQ(Ip(d->Flow[1].Key.Ip.V4.SrcAddr), c.Dst) << c.Name;
        EXPECT_EQ(k.OutPortType, c.Out) << c.Name;
        QN_DualFlowUnref(d);
    }
}

} // namespace
