// The version 1 tunnels' NAT map (mapped ports counted up from the peer's port, then down from
// below it, entries aging on the 300-bin calendar, peers sharing a port space) and the IPv6
// address-pair map with the next-header rewrite of an extension chain.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "engine/private/orvexEngineTcpTunnelNat.h"

namespace {

// Drives the version 1 port map, the IPv6 address-pair map and the next-header rewrite directly,
// without engines or packets on a wire. The LttNat tests take a fresh map from their fixture and
// reach forward mapping through Fwd, which fixes the context id at 7, so reverse look-ups must use
// 7 to find the same entries. Time passes only through ORV_ELttOnTimer, so lifetimes are counted
// in calls. Entries stay in the map from one row to the next, which makes the order of the port
// rows part of the test.
const uint32_t kThis = 0x0a000001, kPeer = 0xc0000207;

// ORV_ECfg is shared by the whole process. The two settings these tests change are saved first and
// put back in TearDown, which runs even when an ASSERT ends a test early; otherwise later tests
// would run with them.
class LttNat : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Map = ORV_ELttNatMapCreate();
        ASSERT_NE(m_Map, nullptr);
        m_Flags = ORV_ECfg.TcpFlags;
        m_Timeout = ORV_ECfg.LttNatTimeoutCnt;
    }
    void TearDown() override
    {
        ORV_ELttNatMapDestroy(m_Map);
        ORV_ECfg.TcpFlags = m_Flags;
        ORV_ECfg.LttNatTimeoutCnt = m_Timeout;
    }
    // Returns the mapped port, or 0 when none is given.
    uint16_t Fwd(uint16_t ThisT, uint16_t PeerT, uint16_t PeerU, uint32_t ThisIp = kThis, uint32_t PeerIp = kPeer)
    {
        const ORV_LTT_NATD d = {ThisT, PeerT, PeerU};
        return ORV_ELttNatForward(m_Map, 7, ThisIp, PeerIp, &d);
    }
    ORV_LTT_NAT_MAP *m_Map = nullptr;
    uint32_t m_Flags = 0;
    uint16_t m_Timeout = 0;
};

TEST_F(LttNat, MappedPortsAndTheirReverse)
{
    struct Row {
        const char *Name;
        uint16_t ThisT, PeerT, PeerU;
        uint16_t Want;
    } rows[] = {
        {"first use keeps the peer port", 18000, 18000, 5060, 5060},
        {"same key again: same port", 18000, 18000, 5060, 5060},
        {"other tunnel pair, same peer port: next above", 18001, 18001, 5060, 5061},
        {"third: next free above", 18002, 18002, 5060, 5062},
        {"top port free", 18000, 18000, 65535, 65535},
        {"top port taken: counts down from 65534", 18001, 18001, 65535, 65534},
        {"and on down", 18002, 18002, 65535, 65533},
        {"peer port 0 gets none", 18000, 18000, 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(Fwd(r.ThisT, r.PeerT, r.PeerU), r.Want) << r.Name;
    // Eight rows make six entries: the repeated key reuses its entry and peer port 0 makes none.
    EXPECT_EQ(m_Map->NatCnt, 6u);

    const ORV_LTT_NATD d = ORV_ELttNatReverse(m_Map, 7, kThis, kPeer, 5061);
    EXPECT_EQ(d.ThisTPort, 18001);
    EXPECT_EQ(d.PeerTPort, 18001);
    EXPECT_EQ(d.PeerUPort, 5060);
    // Context 8 has no entries, so all three ports come back 0; or-ing them checks that at once.
    const ORV_LTT_NATD none = ORV_ELttNatReverse(m_Map, 8, kThis, kPeer, 5061);
    EXPECT_EQ(none.ThisTPort | none.PeerTPort | none.PeerUPort, 0);
    // Another pair of hosts has a port space of its own.
    EXPECT_EQ(Fwd(18001, 18001, 5060, kThis, kPeer + 1), 5060);
}

TEST_F(LttNat, LowPortsDoNotCountDown)
{
    ORV_ECfg.LttNatTimeoutCnt = 0;
    EXPECT_EQ(Fwd(1, 1, 1024), 1024);
    // With 1024..65535 taken for this peer pair nothing is left: fill them through other tunnels.
    for (uint32_t p = 1025; p <= 65535; p++)
        ASSERT_EQ(Fwd(2, 2, uint16_t(p)), p);
    EXPECT_EQ(Fwd(3, 3, 1024), 0) << "wraps to 0, and 1024 may not count down";
    EXPECT_EQ(Fwd(3, 3, 1000), 1000) << "below 1024 is still counted upward";
    // From 2000 the search goes up to 65535, then down from 1999 to 1024, and finds all of them
    // taken.
    EXPECT_EQ(Fwd(3, 3, 2000), 0) << "the downward count ends at 1024";
}

TEST_F(LttNat, CalendarAgesEntriesOut)
{
    // A count of 0 and one beyond the calendar, such as 600, both live the full 300 ticks.
    struct Row {
        uint16_t Count;
        uint32_t LivesTicks;
    } rows[] = {{0, 300}, {5, 5}, {299, 299}, {600, 300}};
    for (const Row &r : rows) {
        ORV_ECfg.LttNatTimeoutCnt = r.Count;
        ASSERT_EQ(Fwd(18000, 18000, 4000), 4000);
        // The entry must still be there after LivesTicks - 1 ticks and gone after one more. It
        // leaves the map empty, so the next row can use port 4000 again.
        for (uint32_t t = 1; t < r.LivesTicks; t++)
            ORV_ELttOnTimer(m_Map);
        EXPECT_EQ(m_Map->NatCnt, 1u) << r.Count;
        ORV_ELttOnTimer(m_Map);
        EXPECT_EQ(m_Map->NatCnt, 0u) << r.Count;
        const ORV_LTT_NATD d = ORV_ELttNatReverse(m_Map, 7, kThis, kPeer, 4000);
        EXPECT_EQ(d.PeerUPort, 0) << r.Count;
    }
    // Use refreshes: an entry used every 4 ticks with a count of 5 never leaves.
    ORV_ECfg.LttNatTimeoutCnt = 5;
    ASSERT_EQ(Fwd(18000, 18000, 4000), 4000);
    // 80 ticks in all, far beyond the count of 5. The reverse look-up alone renews the entry, each
    // time with one tick left.
    for (int i = 0; i < 20; i++) {
        for (int t = 0; t < 4; t++)
            ORV_ELttOnTimer(m_Map);
        ASSERT_EQ(ORV_ELttNatReverse(m_Map, 7, kThis, kPeer, 4000).PeerUPort, 4000);
    }
}

TEST_F(LttNat, HashByPeerSharesOnePortSpace)
{
    struct Row {
        uint32_t Flags;
        uint16_t Second;
    } rows[] = {{0, 6000}, {ORV_ETCP_FLAG_LTT_HASH_PEER, 6001}};
    for (const Row &r : rows) {
        // A new map for each row, or port 6000 would still be taken from the row before. It
        // replaces the member, so TearDown frees the last one.
        ORV_ELttNatMapDestroy(m_Map);
        m_Map = ORV_ELttNatMapCreate();
        ORV_ECfg.TcpFlags = r.Flags;
        EXPECT_EQ(Fwd(18000, 18000, 6000, 0x0a000001), 6000);
        // The same peer but another local address: without the flag that is a separate port space,
        // with it 6000 is already taken.
        EXPECT_EQ(Fwd(18000, 18001, 6000, 0x0a000002), r.Second);
    }
}

TEST(LttIp6Map, FindsTunnelsByTheirAddressPair)
{
    auto *map = new ORV_LTT_IP6;
    ORV_ELttIp6Init(map);
    // The map finds these very nodes again by address, so the vector must not be resized while
    // they are in it.
    std::vector<ORV_LTT_IP6_NODE> nodes(40);
    for (size_t i = 0; i < nodes.size(); i++) {
        memset(&nodes[i], 0, sizeof(nodes[i]));
        nodes[i].Viid = uint32_t(i % 3);
        nodes[i].SrcIp[0] = 0x20;
        // This byte alone makes the 40 keys distinct; the contexts and destination addresses
        // repeat.
        nodes[i].SrcIp[15] = uint8_t(i);
        nodes[i].DstIp[0] = 0x20;
        nodes[i].DstIp[14] = uint8_t(i / 4);
        ORV_ELttIp6Insert(map, &nodes[i]);
    }
    EXPECT_EQ(map->Map6Cnt, 40u);
    for (auto &n : nodes)
        EXPECT_EQ(_ORV_ELttIp6Find(map, n.Viid, n.SrcIp, n.DstIp), &n);
    EXPECT_EQ(_ORV_ELttIp6Find(map, 9, nodes[0].SrcIp, nodes[0].DstIp), nullptr);
    ORV_ELttIp6Remove(map, &nodes[5]);
    // Removing a node that is already out must change nothing: the count stays at 39, not 38.
    ORV_ELttIp6Remove(map, &nodes[5]);
    EXPECT_EQ(map->Map6Cnt, 39u);
    EXPECT_EQ(_ORV_ELttIp6Find(map, nodes[5].Viid, nodes[5].SrcIp, nodes[5].DstIp), nullptr);
    EXPECT_EQ(_ORV_ELttIp6Find(map, nodes[6].Viid, nodes[6].SrcIp, nodes[6].DstIp), &nodes[6]);
    // The bucket folds the word sum's bytes: a key of all zero but Viid 0x01020304 lands on 0x20A.
    const uint8_t zero[16] = {};
    EXPECT_EQ(_ORV_ELttIp6Bucket(0x01020304, zero, zero), (0x01020304u + 0x010203u + 0x0102u + 0x01u) & 0xFFF);
    delete map;
}

TEST(LttIp6Map, SetProtocolWalksTheExtensionChain)
{
    // The field to write is in the last header before the payload. A routing header of length 1
    // takes (1 + 1) * 8 = 16 bytes, from 40 to 55, so the fragment header's field is at 56. An
    // authentication header counts in 4-byte words: (1 + 2) * 4 = 12 bytes.
    struct Row {
        const char *Name;
        std::vector<uint8_t> Chain; // after the fixed header
        uint8_t First;              // the fixed header's next header
        uint32_t Avail;             // 0: whole
        int WantAt;                 // offset of the field written, -1: refused
    } rows[] = {
        {"no extension", {}, 17, 0, 6},
        {"hop by hop", {17, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 40},
        {"routing then fragment",
         {44, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0},
         43,
         0,
         56},
        {"authentication header", {17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 51, 0, 40},
        {"chain past the buffer", {60, 0, 0, 0, 0, 0, 0, 0}, 0, 0, -1},
        {"ext header cut short", {17, 0, 0, 0}, 60, 0, -1},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> p(40, 0);
        p[0] = 0x60;
        p[6] = r.First;
        p.insert(p.end(), r.Chain.begin(), r.Chain.end());
        // The copy shows that exactly one byte changes on success and none when the chain is
        // refused.
        std::vector<uint8_t> before = p;
        const BOOL ok = ORV_Ip6SetProtocol(p.data(), r.Avail ? r.Avail : uint32_t(p.size()), 6);
        EXPECT_EQ(ok != 0, r.WantAt >= 0) << r.Name;
        if (r.WantAt >= 0) {
            EXPECT_EQ(p[r.WantAt], 6) << r.Name;
            before[r.WantAt] = 6;
        }
        EXPECT_EQ(p, before) << r.Name;
    }
}

} // namespace
