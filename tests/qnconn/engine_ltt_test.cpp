// The engine tunnels of a connection: numbering of both halves (ports, back ports, tunnel ids
// with their index byte), the engine of each tunnel, the IPv6 ends made from IPv4 ones, the
// refusal of a half that a tunnel id cannot name, and the state tests.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "qnconn/qn_engineltt.h"

namespace {

struct SetDeleter {
    void operator()(QN_ENG_LTT_CFG *S) const { free(S); }
};
using SetPtr = std::unique_ptr<QN_ENG_LTT_CFG, SetDeleter>;

SetPtr NewSet(uint32_t Entries)
{
    return SetPtr(static_cast<QN_ENG_LTT_CFG *>(calloc(1, QN_EngLttCfgSize(Entries))));
}

TEST(EngineLtt, NumberingOfBothHalves)
{
    const uint32_t conn = 0x05A00123;
    SetPtr set = NewSet(4);
    ASSERT_EQ(QN_EngLttInitCfg(conn, set.get(), 0, 0x0100000a, 0x0200000a, nullptr, nullptr, 0x4500, 0x4500, 2, 2), 0);
    struct Row {
        uint16_t Src, Dst, Back;
        uint32_t Tid;
        bool Master;
    } rows[] = {
        {0x4500, 0x4500, 0x4520, 0xA0012300, true},
        {0x4501, 0x4501, 0x4521, 0xA0012301, false},
        {0x4540, 0x4540, 0x4560, 0xA0012340, true},
        {0x4541, 0x4541, 0x4561, 0xA0012341, false},
    };
    for (int i = 0; i < 4; i++) {
        const QN_LTT_TUN_INFO &e = set->Entry[i];
        EXPECT_EQ(e.SrcPort, rows[i].Src) << i;
        EXPECT_EQ(e.DstPort, rows[i].Dst) << i;
        EXPECT_EQ(e.BackPort, rows[i].Back) << i;
        EXPECT_EQ(e.LttTid, rows[i].Tid) << i;
        EXPECT_EQ((e.Flags & QN_LTT_TUN_FLAG_MASTER) != 0, rows[i].Master) << i;
        EXPECT_EQ(QN_EngLttState(&e), QN_ENG_LTT_STATE_IDLE) << i;
        // The connection id comes back from the tunnel id and the current net id.
        EXPECT_EQ((0x05u << 24) + (e.LttTid >> 8), conn) << i;
    }
}

TEST(EngineLtt, EnginePlacement)
{
    const uint32_t conn = 0x05A00123; // label 0x123, vni 5
    struct Row {
        uint32_t Index, HalfCount, Engines;
        uint8_t Want;
    } rows[] = {
        {0, 1, 3, (0x123 + 5) % 3},
        {0, 4, 3, 0},
        {1, 4, 3, 1},
        {2, 4, 3, 2},
        {3, 4, 3, 0},
        {0, 1, 1, 0},
        {5, 8, 1, 0},
        {0, 1, 0, 0},
        {3, 4, 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(_QN_EngLttEngineOf(conn, r.Index, r.HalfCount, r.Engines), r.Want)
            << r.Index << "/" << r.HalfCount << " on " << r.Engines;
}

TEST(EngineLtt, Ipv6EndsFromIpv4)
{
    SetPtr set = NewSet(2);
    uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8};
    peer6[15] = 9;
    const uint8_t local4[4] = {10, 1, 2, 3};
    uint32_t l4;
    memcpy(&l4, local4, 4);
    const uint8_t zero[16] = {};
    ASSERT_EQ(QN_EngLttInitCfg(1, set.get(), 1, l4, 0, zero, peer6, 0x4000, 0x4000, 1, 1), 0);
    const uint8_t want[16] = {0xfe, 0xc0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xfe, 0x0a, 0x01, 0x02, 0x03};
    EXPECT_EQ(memcmp(set->LocalIp6, want, 16), 0);
    EXPECT_EQ(memcmp(set->PeerIp6, peer6, 16), 0);
    EXPECT_TRUE(set->Flags & QN_ENG_LTT_CFG_FLAG_IPV6);
}

TEST(EngineLtt, HalvesBeyondWhatATunnelIdNamesAreRefused)
{
    struct Row {
        uint8_t Tcp, Udp;
        int Want;
    } rows[] = {{32, 32, 0}, {33, 1, -QN_ERR_ENGINE_LTT_CREATE_FAILED}, {1, 40, -QN_ERR_ENGINE_LTT_CREATE_FAILED}};
    for (const Row &r : rows) {
        SetPtr set = NewSet(r.Tcp + r.Udp);
        EXPECT_EQ(QN_EngLttInitCfg(7, set.get(), 0, 1, 2, nullptr, nullptr, 0x4000, 0x4000, r.Tcp, r.Udp), r.Want);
        if (r.Want != 0) {
            EXPECT_EQ(set->TcpTunNum + set->UdpTunNum, 0);
            continue;
        }
        // Every tunnel id of the set is distinct.
        std::vector<uint32_t> tids;
        for (uint32_t i = 0; i < uint32_t(r.Tcp + r.Udp); i++)
            tids.push_back(set->Entry[i].LttTid);
        std::sort(tids.begin(), tids.end());
        EXPECT_EQ(std::unique(tids.begin(), tids.end()), tids.end());
    }
}

TEST(EngineLtt, StateTestsAndNames)
{
    SetPtr set = NewSet(3);
    ASSERT_EQ(QN_EngLttInitCfg(9, set.get(), 0, 1, 2, nullptr, nullptr, 0x4000, 0x4000, 2, 1), 0);
    EXPECT_EQ(QN_EngLttIsAllUp(set.get()), 0);
    for (int i = 0; i < 3; i++)
        set->Entry[i].Flags = uint8_t((set->Entry[i].Flags & ~QN_ENG_LTT_STATE_MASK) | QN_ENG_LTT_STATE_CREATED);
    EXPECT_EQ(QN_EngLttIsAllUp(set.get()), 1);
    EXPECT_EQ(_QN_EngLttIsAllRto_NL(set.get()), 0);
    for (int i = 0; i < 3; i++)
        set->Entry[i].Flags |= QN_LTT_TUN_FLAG_RTO;
    EXPECT_EQ(_QN_EngLttIsAllRto_NL(set.get()), 1);
    // Reconfiguration returns entries to Idle and keeps their other flags.
    set->Entry[1].Flags |= QN_LTT_TUN_FLAG_LONG0WIN;
    QN_EngLttUpdateCfg_NL(9, set.get(), 0, 1, 2, nullptr, nullptr, 0x4000, 0x4000, 2, 1);
    EXPECT_EQ(QN_EngLttState(&set->Entry[1]), QN_ENG_LTT_STATE_IDLE);
    EXPECT_TRUE(set->Entry[1].Flags & QN_LTT_TUN_FLAG_LONG0WIN);
    EXPECT_TRUE(set->Entry[1].Flags & QN_LTT_TUN_FLAG_RTO);
    EXPECT_STREQ(QN_EngLttStateName(0), "Idle");
    EXPECT_STREQ(QN_EngLttStateName(1), "Creating");
    EXPECT_STREQ(QN_EngLttStateName(2), "Created");
    EXPECT_STREQ(QN_EngLttStateName(7), "Unknown");
}

} // namespace
