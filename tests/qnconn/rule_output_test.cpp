// Output choice of a rule: failover and available, round robin, remaining bandwidth, keeping a
// revalidated flow's output and the DNS system-route shortcut, with the output checks stubbed.
#include <gtest/gtest.h>

#include <errno.h>

#include <map>
#include <memory>
#include <vector>

#include "qnconn/dp_hooks.h"
#include "qnconn/rule/qn_rule_actions.h"

namespace {

constexpr uint8_t kWan = QN_CONF_DP_IF_TYPE_WAN;
// The VPN of the test key, and the one every interface belongs to unless a test moves it.
constexpr uint32_t kVpn = 5;

// An interface as the stubbed checks see it: by default up, in the key's VPN and not on backup.
// The bandwidth limits default to 0, which the bandwidth strategy skips, so tests of that strategy
// must fill them in.
struct If {
    int32_t Vpn = kVpn;
    bool Up = true;
    bool Backup = false;
    uint64_t InLimit = 0, InLeft = 0, OutLimit = 0, OutLeft = 0;
};

// Keyed by type and id. A missing key means that there is no such interface, which differs from
// one that is present but down.
std::map<std::pair<uint8_t, uint32_t>, If> g_Ifs;
// The answer of the stubbed IPv4 route lookup, whatever addresses it is asked about; the IPv6
// lookup fails.
uint8_t g_RouteType;
int32_t g_RouteId;

const If *Find(uint8_t Type, uint32_t Id)
{
    auto it = g_Ifs.find({Type, Id});
    return it == g_Ifs.end() ? nullptr : &it->second;
}

// The entries are matched to the members of QN_RULE_OUTPUT_OPS by position, so their order must
// not change. Mind the opposite senses of the first two: the status check returns 0 for a usable
// output, the second returns true when the output exists in that VPN, up or down.
const QN_RULE_OUTPUT_OPS kStub = {
    [](uint32_t Vpn, uint8_t T, uint32_t Id) {
        const If *i = Find(T, Id);
        return i != nullptr && i->Up && static_cast<uint32_t>(i->Vpn) == Vpn ? 0 : 1;
    },
    [](uint32_t Vpn, uint8_t T, uint32_t Id) {
        const If *i = Find(T, Id);
        return i != nullptr && static_cast<uint32_t>(i->Vpn) == Vpn;
    },
    [](uint8_t T, uint32_t Id) {
        const If *i = Find(T, Id);
        return i == nullptr ? -1 : i->Vpn;
    },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t T, uint32_t Id) {
        const If *i = Find(T, Id);
        return i != nullptr && i->Backup;
    },
    [](uint8_t T, uint32_t Id, uint8_t, uint8_t Dir, uint64_t *Limit, uint64_t *Left) {
        // Direction 0 gives the inbound figures, any other value the outbound ones. An unknown
        // interface returns an error and leaves both results unwritten.
        const If *i = Find(T, Id);
        if (i == nullptr)
            return -ENOENT;
        *Limit = Dir == 0 ? i->InLimit : i->OutLimit;
        *Left = Dir == 0 ? i->InLeft : i->OutLeft;
        return 0;
    },
    []() -> uint64_t { return 10240; },
    [](uint32_t, QN_BE32, QN_BE32, uint8_t, uint32_t, uint8_t *T, int32_t *Id) {
        *T = g_RouteType;
        *Id = g_RouteId;
        return 0;
    },
    [](uint32_t, const uint8_t *, const uint8_t *, uint8_t, uint32_t, uint8_t *, int32_t *) { return -EINVAL; },
};

struct Out {
    uint8_t Type;
    uint32_t Id;
};

// Builds an action list without going through the rule parser. Nothing checks that Outs fits the
// Output array; the longest list used here has four entries.
std::unique_ptr<QN_RULE_ACTIONS> Actions(uint8_t Strategy, const std::vector<Out> &Outs)
{
    std::unique_ptr<QN_RULE_ACTIONS> a(new QN_RULE_ACTIONS());
    a->Strategy = Strategy;
    a->OutputNum = static_cast<uint8_t>(Outs.size());
    for (size_t i = 0; i < Outs.size(); i++) {
        a->Output[i].Type = Outs[i].Type;
        a->Output[i].Id = Outs[i].Id;
    }
    return a;
}

QN_DP_KEY Key(void)
{
    QN_DP_KEY k{};
    k.FlowKey.VpnId = kVpn;
    // The key holds the ether type in network byte order, so on a little-endian machine 0x0800 is
    // stored as 0x0008.
    k.FlowKey.EthType = __builtin_bswap16(0x0800);
    return k;
}

// The interface table is global, so SetUp rebuilds it with WANs 1 to 3. Tests whose cases change
// interfaces may call SetUp again inside their loop to start each case from that state.
class RuleOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Ifs.clear();
        for (uint32_t id : {1U, 2U, 3U})
            g_Ifs[{kWan, id}] = If();
        QN_RuleOutputOpsSet(&kStub);
    }
    void TearDown() override { QN_DpHooksInstall(); }

    // The chosen output's id, or -2 / -22.
    static int64_t Choose(QN_RULE_ACTIONS *A, const QN_DP_KEY &K, uint32_t *Vpn = nullptr)
    {
        QN_RULE_OUTPUT c{};
        // Goes in as the key's VPN and comes back as the VPN the packet leaves in.
        uint32_t vpn = K.FlowKey.VpnId;
        const int rc = QN_RuleActionsGetOutput(&K, A, &vpn, &c);
        // Copied out before the result is checked, because one case also expects a VPN when no
        // output was found.
        if (Vpn != nullptr)
            *Vpn = vpn;
        // A failed choice must leave the output empty. The return type is 64 bits wide so that an
        // unsigned 32-bit id and a negative error code cannot be confused.
        if (rc != 0) {
            EXPECT_EQ(c.Id, 0U);
            EXPECT_EQ(c.Type, 0U);
            return rc;
        }
        return c.Id;
    }
};

constexpr uint8_t kFailover = QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_FAILOVER;
constexpr uint8_t kAvailable = QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_AVAILABLE;
constexpr uint8_t kBandwidth = QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING;
// Bit 4 on top of the load-sharing value selects round robin; the plain value selects by remaining
// bandwidth.
constexpr uint8_t kRoundRobin = QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING | (1 << 4);

TEST_F(RuleOutputTest, FirstUsableOutputInListOrder)
{
    // Id 0xFFFF is the wildcard: it is taken as it stands, without asking whether any real WAN is
    // up. WAN 9 is never in the table and stands for an absent output.
    struct Case {
        const char *Name;
        uint8_t Strategy;
        std::vector<Out> Outs;
        std::vector<uint32_t> Down;
        int64_t Want;
    } cases[] = {
        {"absent output skipped", kFailover, {{kWan, 9}, {kWan, 1}}, {}, 1},
        {"down output skipped", kFailover, {{kWan, 1}, {kWan, 2}}, {1}, 2},
        {"available chooses as failover", kAvailable, {{kWan, 9}, {kWan, 1}}, {}, 1},
        {"wildcard taken although every output is down", kFailover, {{kWan, 0xFFFF}, {kWan, 1}}, {1, 2, 3}, 0xFFFF},
        {"none usable", kFailover, {{kWan, 1}, {kWan, 9}}, {1}, -ENOENT},
        {"empty list, failover", kFailover, {}, {}, -ENOENT},
        {"empty list, round robin", kRoundRobin, {}, {}, -ENOENT},
        {"empty list, bandwidth", kBandwidth, {}, {}, -ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Brings back the WANs that the previous case took down.
        SetUp();
        for (uint32_t id : c.Down)
            g_Ifs[{kWan, id}].Up = false;
        auto a = Actions(c.Strategy, c.Outs);
        EXPECT_EQ(Choose(a.get(), Key()), c.Want);
    }
    QN_RULE_OUTPUT chosen{};
    uint32_t vpn = 0;
    EXPECT_EQ(QN_RuleActionsGetOutput(nullptr, nullptr, &vpn, &chosen), -EINVAL);
}

TEST_F(RuleOutputTest, OutVpnFollowsTheStrategy)
{
    // The key stays in VPN 5, so finding this output shows that it was tested in VPN 8.
    g_Ifs[{kWan, 1}].Vpn = 8; // an output of VPN 8 only
    struct Case {
        const char *Name;
        uint8_t Strategy;
        bool SetVpn;
        std::vector<Out> Outs;
        int64_t Want;
        uint32_t Vpn;
    } cases[] = {
        {"output tested in its own VPN", kFailover, false, {{kWan, 1}}, 1, 8},
        {"failover leaves in the rule's VPN", kFailover, true, {{kWan, 0xFFFF}}, 0xFFFF, 9},
        {"round robin leaves in the key's VPN", kRoundRobin, true, {{kWan, 0xFFFF}}, 0xFFFF, kVpn},
        {"bandwidth leaves in the key's VPN", kBandwidth, true, {{kWan, 0xFFFF}}, 0xFFFF, kVpn},
        {"no output: the VPN tested", kFailover, true, {{kWan, 7}}, -ENOENT, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto a = Actions(c.Strategy, c.Outs);
        if (c.SetVpn) {
            a->Flags = QN_CONF_RULE_ACTION_SET_VPN;
            // VPN 9 has no interface in the table, so a 9 in the result can only come from the
            // rule.
            a->SetVpnId = 9;
        }
        uint32_t vpn = 0;
        EXPECT_EQ(Choose(a.get(), Key(), &vpn), c.Want);
        EXPECT_EQ(vpn, c.Vpn);
    }
}

TEST_F(RuleOutputTest, RoundRobinTurnsOverUsableOutputs)
{
    auto a = Actions(kRoundRobin, {{kWan, 1}, {kWan, 2}, {kWan, 3}});
    std::vector<int64_t> got;
    for (int i = 0; i < 4; i++)
        got.push_back(Choose(a.get(), Key()));
    // The fourth choice was WAN 1, so WAN 2 would be next. Being down it is passed over for WAN 3,
    // and the turn then alternates: 3, 1, 3.
    g_Ifs[{kWan, 2}].Up = false;
    for (int i = 0; i < 3; i++)
        got.push_back(Choose(a.get(), Key()));
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 1, 3, 1, 3}));
    for (uint32_t id : {1U, 3U})
        g_Ifs[{kWan, id}].Up = false;
    EXPECT_EQ(Choose(a.get(), Key()), -ENOENT);
    // The last success took WAN 3 at the end of the list; after the failed search the position
    // stands at the head.
    EXPECT_EQ(a->RrPos.load(), 0);
}

TEST_F(RuleOutputTest, RemainingBandwidthPrefersOutputsAboveTheThreshold)
{
    // Limit and remaining bandwidth for each direction. The ratio of left to limit decides between
    // outputs above the threshold, and the hit count breaks a tie.
    struct Bw {
        uint64_t InLimit, InLeft, OutLimit, OutLeft;
        uint16_t Hits;
    };
    // The stub's threshold is 10240. In the first case WAN 1 has 8000 of 10000 left, a ratio of 80
    // %, but is below it; WAN 2 has 12000 of 100000, only 12 %, yet is above it and wins. In the
    // smaller-direction case WAN 1 counts with its outbound 11 %, not its inbound 90 %, and loses
    // to 50 %. Hit counts compare across the wrap: 65535 is one behind 0, so it counts as fewer.
    struct Case {
        const char *Name;
        std::vector<Bw> Figures; // for WAN 1, 2, 3 in list order
        bool Wildcard;           // a wildcard at the head of the list
        int64_t Want;
    } cases[] = {
        {"only one above the threshold wins over a higher ratio",
         {{10000, 8000, 10000, 8000, 0}, {100000, 12000, 100000, 12000, 0}},
         false,
         2},
        {"both above: higher ratio", {{100000, 20000, 100000, 20000, 0}, {100000, 50000, 100000, 50000, 0}}, false, 2},
        {"both below: more left", {{5000, 4000, 5000, 4000, 0}, {9000, 5000, 9000, 5000, 0}}, false, 2},
        {"the smaller direction counts",
         {{100000, 90000, 100000, 11000, 0}, {100000, 50000, 100000, 50000, 0}},
         false,
         2},
        {"equal ratios: fewer hits", {{100000, 50000, 100000, 50000, 3}, {100000, 50000, 100000, 50000, 2}}, false, 2},
        {"hit count wraps", {{100000, 50000, 100000, 50000, 0}, {100000, 50000, 100000, 50000, 65535}}, false, 2},
        {"limit 0 skipped", {{0, 0, 0, 0, 0}, {5000, 100, 5000, 100, 0}}, false, 2},
        {"more left than the limit skipped", {{5000, 6000, 5000, 100, 0}, {5000, 100, 5000, 100, 0}}, false, 2},
        {"wildcard loses to a measured output", {{5000, 100, 5000, 100, 0}}, true, 1},
        {"wildcard is the fallback", {{0, 0, 0, 0, 0}}, true, 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        std::vector<Out> outs;
        if (c.Wildcard)
            outs.push_back({kWan, 0xFFFF});
        for (size_t i = 0; i < c.Figures.size(); i++) {
            If &f = g_Ifs[{kWan, static_cast<uint32_t>(i + 1)}];
            f.InLimit = c.Figures[i].InLimit;
            f.InLeft = c.Figures[i].InLeft;
            f.OutLimit = c.Figures[i].OutLimit;
            f.OutLeft = c.Figures[i].OutLeft;
            outs.push_back({kWan, static_cast<uint32_t>(i + 1)});
        }
        auto a = Actions(kBandwidth, outs);
        // A wildcard takes slot 0 of the list and shifts the measured WANs by one, so figure 0
        // then belongs to Output[1].
        for (size_t i = 0; i < c.Figures.size(); i++)
            a->Output[i + (c.Wildcard ? 1 : 0)].HitCnt.store(c.Figures[i].Hits);
        EXPECT_EQ(Choose(a.get(), Key()), c.Want);
    }
}

TEST_F(RuleOutputTest, RevalidatedFlowKeepsItsOutput)
{
    // WAN 1 has 1000 left, below the threshold, and WAN 2 has 90000, so a fresh choice gives WAN
    // 2. A result of 1 can therefore only come from keeping the previous output.
    for (uint32_t id : {1U, 2U}) {
        If &f = g_Ifs[{kWan, id}];
        f.InLimit = f.OutLimit = 100000;
        f.InLeft = f.OutLeft = id == 1 ? 1000 : 90000;
    }
    struct Case {
        const char *Name;
        uint32_t Prev;
        bool PrevBackup;
        int64_t Want;
    } cases[] = {
        {"listed previous output kept though busier", 1, false, 1},
        {"previous output on backup is re-balanced", 1, true, 2},
        {"previous output no longer listed", 7, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Written in every case, since this loop does not rebuild the table and a backup mark
        // would carry over.
        g_Ifs[{kWan, 1}].Backup = c.PrevBackup;
        auto a = Actions(kBandwidth, {{kWan, 1}, {kWan, 2}});
        QN_DP_KEY k = Key();
        k.RuleFlags |= QN_DP_KEY_RF_REVALIDATE;
        k.PrevOutPortType = kWan;
        k.PrevOutPortId = c.Prev;
        EXPECT_EQ(Choose(a.get(), k), c.Want);
    }
}

TEST_F(RuleOutputTest, DeviceDnsQueryFollowsTheSystemRouteWhenListed)
{
    // The list order prefers WAN 1, so a result of 2 shows that the system route decided. When the
    // route's output is down or not in the list, the choice falls back to the normal failover
    // order.
    struct Case {
        const char *Name;
        uint32_t Route;
        bool RouteUp;
        int64_t Want;
    } cases[] = {
        {"route output listed and up", 2, true, 2},
        {"route output listed but down", 2, false, 1},
        {"route output not listed", 9, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        g_RouteType = kWan;
        g_RouteId = static_cast<int32_t>(c.Route);
        g_Ifs[{kWan, 2}].Up = c.RouteUp;
        auto a = Actions(kFailover, {{kWan, 1}, {kWan, 2}});
        a->Flags2 = QN_RULE_ACTIONS_F2_REV_OUT_FORCE;
        QN_DP_KEY k = Key();
        // Local input together with the DNS match flag makes this a query sent by the device
        // itself.
        k.InPortType = QN_CONF_DP_IF_TYPE_LOCAL;
        k.MatchFlags = QN_DP_KEY_MF_DNS;
        // Calls the function directly instead of through Choose, which returns only the id,
        // because the flags of the chosen output are checked too.
        QN_RULE_OUTPUT chosen{};
        uint32_t vpn = kVpn;
        ASSERT_EQ(QN_RuleActionsGetOutput(&k, a.get(), &vpn, &chosen), 0);
        EXPECT_EQ(chosen.Id, c.Want);
        EXPECT_EQ(chosen.Flags & QN_RULE_OUTPUT_F_REV_OUT_FORCE, QN_RULE_OUTPUT_F_REV_OUT_FORCE);
    }
}

TEST_F(RuleOutputTest, OutputQueries)
{
    // Drop is listed with id 0 but is also found when asked for with id 77: its id does not
    // matter. For interfaces both type and id must agree, so LAN 1 is not WAN 1.
    auto a = Actions(kFailover, {{kWan, 1}, {QN_CONF_DP_IF_TYPE_DROP, 0}});
    struct Case {
        uint8_t Type;
        uint32_t Id;
        int Want;
    } cases[] = {{kWan, 1, 1}, {kWan, 2, 0}, {QN_CONF_DP_IF_TYPE_DROP, 77, 1}, {QN_CONF_DP_IF_TYPE_LAN, 1, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(QN_RuleActionsTestOutput(a.get(), c.Type, c.Id), c.Want);
    EXPECT_EQ(QN_RuleActionsTestOutput(nullptr, kWan, 1), 0);
    EXPECT_EQ(QN_RuleActionsHasAvailableOutput(kVpn, a.get()), 1);
    // Only the drop entry is left, which the stub does not know and reports as unusable, so the
    // rule has no available output.
    g_Ifs[{kWan, 1}].Up = false;
    EXPECT_EQ(QN_RuleActionsHasAvailableOutput(kVpn, a.get()), 0);
    EXPECT_EQ(QN_RuleActionsHasAvailableOutput(kVpn, nullptr), 0);
}

TEST_F(RuleOutputTest, OutVpnOfAGivenOutputAndTheZoneDefault)
{
    g_Ifs[{kWan, 1}].Vpn = 8;
    // An output that has a VPN gives that VPN, even over the 9 set by the rule. WAN 9 is absent,
    // the stub answers -1 for it, and the rule's VPN is kept.
    struct Case {
        const char *Name;
        bool SetVpn;
        uint32_t Id;
        uint32_t Want;
    } cases[] = {
        {"output of the key's VPN", false, 2, kVpn},
        {"output of another VPN", false, 1, 8},
        {"output with no VPN keeps the rule's", true, 9, 9},
        {"output of the rule's VPN", true, 1, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The list is empty on purpose: the answer depends on the output passed in, not on the
        // rule's own list.
        auto a = Actions(kFailover, {});
        if (c.SetVpn) {
            a->Flags = QN_CONF_RULE_ACTION_SET_VPN;
            a->SetVpnId = 9;
        }
        // Id comes first here, then type and flags, the reverse of the type and id order in Out.
        QN_RULE_OUTPUT chosen{c.Id, kWan, 0};
        uint32_t vpn = 0;
        const QN_DP_KEY k = Key();
        ASSERT_EQ(QN_RuleActionsGetOutVpnIdFromOutput(&k, a.get(), &chosen, &vpn), 0);
        EXPECT_EQ(vpn, c.Want);
    }
    uint32_t vpn = 0, id = 0;
    uint8_t type = 0;
    const QN_DP_KEY k = Key();
    EXPECT_EQ(QN_RuleActionsGetOutVpnIdFromOutput(&k, nullptr, nullptr, &vpn), -EINVAL);
    // The zone default: the first output up in its own VPN, whatever the key.
    g_Ifs[{kWan, 2}].Up = false;
    // WAN 9 is absent and WAN 2 is down, so WAN 1 is taken ahead of WAN 3, and its VPN 8 is
    // reported.
    auto a = Actions(kFailover, {{kWan, 9}, {kWan, 2}, {kWan, 1}, {kWan, 3}});
    ASSERT_EQ(QN_RuleActionsGetOutputWithOutVpn_RCU(a.get(), &vpn, &type, &id), 0);
    EXPECT_EQ(id, 1U);
    EXPECT_EQ(vpn, 8U);
    EXPECT_EQ(type, kWan);
    g_Ifs.clear();
    EXPECT_EQ(QN_RuleActionsGetOutputWithOutVpn_RCU(a.get(), &vpn, &type, &id), -ENOENT);
    EXPECT_EQ(QN_RuleActionsGetOutputWithOutVpn_RCU(nullptr, &vpn, &type, &id), -EINVAL);
}

} // namespace

namespace {

TEST_F(RuleOutputTest, RawConnectionOutputNeedsARawConnection)
{
    // No connection of this datapath is a raw one yet: the answer is -2 with an empty output.
    constexpr uint8_t kC2c = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
    // The connection exists and is up, so the refusal below is due to its not being raw and not to
    // a missing output.
    g_Ifs[{kC2c, 0x01200001U}] = If();
    std::unique_ptr<QN_RULE_ACTIONS> a = Actions(kFailover, {{kWan, 1}, {kC2c, 0x01200001U}});
    QN_RULE_OUTPUT out;
    // Set to all ones so that the zero id and type checked below must have been written by the
    // call.
    memset(&out, 0xff, sizeof(out));
    EXPECT_EQ(QN_RuleActionsGetRawConnOutput(kVpn, a.get(), &out), -ENOENT);
    EXPECT_EQ(out.Id, 0U);
    EXPECT_EQ(out.Type, 0U);
    EXPECT_EQ(QN_RuleActionsGetRawConnOutput(kVpn, nullptr, &out), -EINVAL);
}

} // namespace
