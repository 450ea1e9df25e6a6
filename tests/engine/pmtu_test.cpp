// The path-MTU cache with a non-zero time-out: step tables, per-destination and interface-wide
// entries, a full family, expiry, and ICMP fragmentation-needed / packet-too-big messages.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEnginePmtu.h"

namespace {

void PutBe16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
void PutBe32(uint8_t *P, uint32_t V)
{
    PutBe16(P, V >> 16);
    PutBe16(P + 2, V);
}

constexpr uint32_t kTimeoutMS = 60000;

class Pmtu : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        savedTimeout = ORV_ECfg.PmtuTimeoutMS;
        savedFlags = ORV_ECfg.TcpFlags;
        ORV_ECfg.PmtuTimeoutMS = kTimeoutMS;
        engine.OpaqueEngine = &oe;
        engine.CurTime = 1000;
        // Two buckets per family: each family holds at most four entries.
        ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuCreate(1, &engine));
    }
    void TearDown() override
    {
        ORV_EPmtuDestroy(&engine);
        EXPECT_EQ(nullptr, engine.Pmtud);
        for (QN_OPAQUE_PACKET *p : made)
            QN_OpaquePacketDestory(p);
        ORV_ECfg.PmtuTimeoutMS = savedTimeout;
        ORV_ECfg.TcpFlags = savedFlags;
    }
    ORV_PMTUD *Cache() { return static_cast<ORV_PMTUD *>(engine.Pmtud); }
    QN_OPAQUE_PACKET *Packet(const std::vector<uint8_t> &L3, uint32_t L4At, uint16_t Flags)
    {
        QN_OPAQUE_PACKET *p =
            QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(L3.size()) + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
        made.push_back(p);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = 50;
        e.L3Offset = 64;
        e.L4Offset = static_cast<uint16_t>(64 + L4At);
        e.Data = e.Buf + 64;
        memcpy(e.Data, L3.data(), L3.size());
        e.Tail = e.Data + L3.size();
        e.DataLen = static_cast<uint16_t>(L3.size());
        p->Flags = Flags;
        p->CtxId = 3;
        return p;
    }
    ORV_OPAQUE_ENGINE oe{};
    ORV_ENGINE engine{};
    std::vector<QN_OPAQUE_PACKET *> made;
    uint32_t savedTimeout = 0, savedFlags = 0;
};

TEST(PmtuSteps, ShrinkAndGrow)
{
    struct Case {
        const char *Name;
        uint16_t (*Fn)(uint16_t);
        uint16_t In, Want;
    } cases[] = {
        {"shrink 1500", ORV_EPmtuShrinkV4, 1500, 1492},
        {"shrink 577", ORV_EPmtuShrinkV4, 577, 576},
        {"shrink 576", ORV_EPmtuShrinkV4, 576, 576},
        {"shrink 1400", ORV_EPmtuShrinkV4, 1400, 1200},
        {"shrink unknown", ORV_EPmtuShrinkV4, 0xffff, 1492},
        {"shrink 0", ORV_EPmtuShrinkV4, 0, 576},
        {"grow 576", ORV_EPmtuGrowV4, 576, 1006},
        {"grow 1006", ORV_EPmtuGrowV4, 1006, 1200},
        {"grow 1492", ORV_EPmtuGrowV4, 1492, 1500},
        {"grow 1500", ORV_EPmtuGrowV4, 1500, 1500},
        {"grow 0", ORV_EPmtuGrowV4, 0, 576},
        {"v6 shrink 1500", ORV_EPmtuShrinkV6, 1500, 1492},
        {"v6 shrink 1281", ORV_EPmtuShrinkV6, 1281, 1280},
        {"v6 shrink 1280", ORV_EPmtuShrinkV6, 1280, 1280},
        {"v6 grow 1300", ORV_EPmtuGrowV6, 1300, 1340},
        {"v6 grow 1280", ORV_EPmtuGrowV6, 1280, 1340},
        {"v6 grow 1492", ORV_EPmtuGrowV6, 1492, 1500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Want, c.Fn(c.In)) << c.Name;
}

// One step of a cache story: an add (Mtu non-zero) or a lookup, after the clock moved.
struct Row {
    const char *Name;
    uint32_t AdvanceMS;
    uint32_t Viid, Dst; // Dst 0: interface-wide
    uint16_t Mtu;       // 0: a lookup
    uint32_t Want;      // the add's status or the lookup's value
};

TEST_F(Pmtu, Ipv4CacheRows)
{
    const Row rows[] = {
        {"nothing known", 0, 1, 0x0a000001, 0, 0xffff},
        {"a destination", 0, 1, 0x0a000001, 1400, ORV_STATUS_OK},
        {"its value", 0, 1, 0x0a000001, 0, 1400},
        {"another interface knows nothing", 0, 2, 0x0a000001, 0, 0xffff},
        {"below 576 refused", 0, 1, 0x0a000001, 575, ORV_STATUS_INVALIDARG},
        {"1500 refused", 0, 1, 0x0a000001, 1500, ORV_STATUS_INVALIDARG},
        {"unchanged", 0, 1, 0x0a000001, 0, 1400},
        {"a destination takes a larger value", 0, 1, 0x0a000001, 1492, ORV_STATUS_OK},
        {"larger value", 0, 1, 0x0a000001, 0, 1492},
        {"interface-wide 1400", 1000, 1, 0, 1400, ORV_STATUS_OK},
        {"hides the destination", 0, 1, 0x0a000001, 0, 1400},
        {"and covers unknown ones", 0, 7, 0x0a000009, 0, 1400},
        {"a larger interface-wide report", 0, 1, 0, 1492, ORV_STATUS_OK},
        {"keeps the smaller value", 0, 1, 0x0a000002, 0, 1400},
        {"the destination expires first", kTimeoutMS - 1000, 1, 0x0a000001, 0, 1400},
        {"then the interface-wide entry", 1000, 1, 0x0a000001, 0, 0xffff},
    };
    for (const Row &r : rows) {
        engine.CurTime += static_cast<int32_t>(r.AdvanceMS);
        ORV_EPmtuOnTimer(&engine);
        if (r.Mtu)
            EXPECT_EQ(r.Want, ORV_EPmtuAddV4(&engine, r.Viid, r.Dst, r.Mtu)) << r.Name;
        else
            EXPECT_EQ(r.Want, ORV_EPmtuLookupV4(&engine, r.Viid, r.Dst)) << r.Name;
    }
    EXPECT_EQ(0u, Cache()->TotalCntV4);
}

TEST_F(Pmtu, AFullFamilyFallsBackToTheInterfaceWideEntry)
{
    const uint16_t mtus[] = {1492, 1400, 1200, 1006};
    for (uint32_t i = 0; i < 4; i++) {
        engine.CurTime += 10;
        ASSERT_EQ(ORV_STATUS_OK, ORV_EPmtuAddV4(&engine, 1, 0x0a000001 + i, mtus[i]));
    }
    EXPECT_EQ(4u, Cache()->TotalCntV4);
    // A fifth destination: the oldest goes, the interface-wide entry takes at most the lowest
    // step class in use (1006).
    EXPECT_EQ(ORV_STATUS_OK, ORV_EPmtuAddV4(&engine, 1, 0x0a000010, 1492));
    EXPECT_EQ(4u, Cache()->TotalCntV4);
    EXPECT_EQ(1006, Cache()->SubnetNodeV4.Pmtu);
    EXPECT_EQ(1006, ORV_EPmtuLookupV4(&engine, 1, 0x0a000001));
    const uint32_t wantSteps[ORV_PMTU_STEP_CNT_V4] = {0, 0, 1, 1, 2, 0};
    for (uint32_t i = 0; i < ORV_PMTU_STEP_CNT_V4; i++)
        EXPECT_EQ(wantSteps[i], Cache()->StepCntV4[i]) << i;
    // Still full: a sixth lowers the interface-wide value again without removing anyone.
    EXPECT_EQ(ORV_STATUS_OK, ORV_EPmtuAddV4(&engine, 1, 0x0a000011, 600));
    EXPECT_EQ(600, Cache()->SubnetNodeV4.Pmtu);
    EXPECT_EQ(4u, Cache()->TotalCntV4);
    // Everything expires; the entries were refreshed in order, the interface-wide one last.
    engine.CurTime += static_cast<int32_t>(kTimeoutMS);
    ORV_EPmtuOnTimer(&engine);
    EXPECT_EQ(0u, Cache()->TotalCntV4);
    EXPECT_EQ(0xffff, ORV_EPmtuLookupV4(&engine, 1, 0x0a000002));
}

TEST_F(Pmtu, Ipv6CacheRows)
{
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8}, b[16] = {0x20, 0x01, 0x0d, 0xb8};
    a[15] = 1;
    b[15] = 2;
    EXPECT_EQ(ORV_STATUS_INVALIDARG, ORV_EPmtuAddV6(&engine, 1, a, 1279));
    EXPECT_EQ(ORV_STATUS_INVALIDARG, ORV_EPmtuAddV6(&engine, 1, a, 1500));
    EXPECT_EQ(ORV_STATUS_OK, ORV_EPmtuAddV6(&engine, 1, a, 1400));
    EXPECT_EQ(1400, ORV_EPmtuLookupV6(&engine, 1, a));
    EXPECT_EQ(0xffff, ORV_EPmtuLookupV6(&engine, 1, b));
    EXPECT_EQ(0xffff, ORV_EPmtuLookupV6(&engine, 2, a));
    // The families are apart: IPv4 knows nothing.
    EXPECT_EQ(0xffff, ORV_EPmtuLookupV4(&engine, 1, 0x20010db8));
    EXPECT_EQ(ORV_STATUS_OK, ORV_EPmtuAddV6(&engine, 1, nullptr, 1340));
    EXPECT_EQ(1340, ORV_EPmtuLookupV6(&engine, 1, b));
    EXPECT_EQ(2u, Cache()->TotalCntV6);
    EXPECT_EQ(1u, Cache()->StepCntV6[2]);
    EXPECT_EQ(1u, Cache()->StepCntV6[3]);
}

// An ICMP fragmentation needed (type 3 code 4) quoting an IPv4 header toward Dst and 8 bytes.
std::vector<uint8_t> FragNeeded(uint16_t Mtu, uint32_t Dst, uint8_t Type = 3, uint8_t Code = 4)
{
    std::vector<uint8_t> p(20 + 8 + 28);
    p[0] = 0x45;
    PutBe16(&p[2], static_cast<uint32_t>(p.size()));
    p[9] = 1;
    uint8_t *icmp = &p[20];
    icmp[0] = Type;
    icmp[1] = Code;
    PutBe16(icmp + 6, Mtu);
    uint8_t *q = icmp + 8;
    q[0] = 0x45;
    PutBe16(q + 2, 1500);
    q[8] = 64;
    q[9] = 6;
    PutBe32(q + 12, 0x0a000002);
    PutBe32(q + 16, Dst);
    const uint16_t c = ORV_EAlignedNetOrderUINT16Checksum(q, 20);
    memcpy(q + 10, &c, 2);
    return p;
}

TEST_F(Pmtu, Ipv4FragmentationNeeded)
{
    struct Case {
        const char *Name;
        std::vector<uint8_t> L3;
        uint16_t Flags;
        bool WantQuoted; // else the processed marker or null (WantMtu 0)
        uint16_t WantMtu;
        uint32_t WantRecordedFor; // destination whose entry holds WantMtu; 0: interface-wide
        bool WantRecorded;
    };
    std::vector<uint8_t> badSum = FragNeeded(1400, 0x0a010009);
    badSum[20 + 8 + 10] ^= 1;
    std::vector<uint8_t> cut = FragNeeded(1400, 0x0a010009);
    cut.resize(20 + 8 + 19); // the quoted header is not all there
    const Case cases[] = {
        {"next-hop MTU 0 and nothing known", FragNeeded(0, 0x0a010001), ORV_TRANSIT_FLAG_W2L, true, 1492, 0x0a010001,
         true},
        {"next-hop MTU 0 below the known 1492", FragNeeded(0, 0x0a010001), ORV_TRANSIT_FLAG_W2L, true, 1400, 0x0a010001,
         true},
        {"a reported MTU", FragNeeded(1300, 0x0a010002), ORV_TRANSIT_FLAG_W2L, true, 1300, 0x0a010002, true},
        {"from the LAN side: reported, not recorded", FragNeeded(1300, 0x0a010003), ORV_TRANSIT_FLAG_L2W, true, 1300,
         0x0a010003, false},
        {"another ICMP type", FragNeeded(1300, 0x0a010004, 3, 3), ORV_TRANSIT_FLAG_W2L, false, 0, 0x0a010004, false},
        {"a quoted header with a bad checksum", badSum, ORV_TRANSIT_FLAG_W2L, false, 0, 0x0a010009, false},
        {"a quoted header cut short", cut, ORV_TRANSIT_FLAG_W2L, false, 0, 0x0a010009, false},
        {"a subnet report without a usable quote", badSum, ORV_TRANSIT_FLAG_W2L | ORV_TRANSIT_FLAG_SUBNET, false, 1400,
         0, true},
    };
    for (const Case &c : cases) {
        QN_OPAQUE_PACKET *p = Packet(c.L3, 20, c.Flags);
        uint16_t mtu = 0;
        const uint8_t *q = ORV_EPmtuProcessIcmpV4(&engine, p, &mtu);
        const uint8_t *want = c.WantQuoted ? p->EnvPacket.Buf + p->EnvPacket.L4Offset + 8
                              : c.WantMtu  ? ORV_EPMTU_PROCESSED_NO_HDR
                                           : nullptr;
        EXPECT_EQ(want, q) << c.Name;
        EXPECT_EQ(c.WantMtu, mtu) << c.Name;
        if (c.WantRecordedFor) {
            const uint16_t got = ORV_EPmtuLookupV4(&engine, 3, c.WantRecordedFor);
            EXPECT_EQ(c.WantRecorded ? c.WantMtu : 0xffff, got) << c.Name;
        } else {
            EXPECT_EQ(c.WantMtu, Cache()->SubnetNodeV4.Pmtu) << c.Name;
        }
    }
    // With per-destination reports forced, the subnet flag needs a usable quote too.
    ORV_ECfg.TcpFlags = ORV_ETCP_FLAG_NO_SUBNET_PMTU;
    EXPECT_EQ(nullptr, ORV_EPmtuProcessIcmpV4(&engine, Packet(badSum, 20, ORV_TRANSIT_FLAG_SUBNET), nullptr));
}

TEST_F(Pmtu, Ipv6PacketTooBig)
{
    auto tooBig = [](uint32_t Mtu, uint8_t Last) {
        std::vector<uint8_t> p(40 + 8 + 40 + 8);
        p[0] = 0x60;
        PutBe16(&p[4], static_cast<uint32_t>(p.size() - 40));
        p[6] = 58;
        uint8_t *icmp = &p[40];
        icmp[0] = 2;
        PutBe32(icmp + 4, Mtu);
        uint8_t *q = icmp + 8;
        q[0] = 0x60;
        PutBe16(q + 4, 1460);
        q[6] = 6;
        q[24] = 0x20;
        q[25] = 0x01;
        q[39] = Last;
        return p;
    };
    struct Case {
        const char *Name;
        uint32_t Mtu;
        uint16_t Flags;
        bool WantSeen, WantPerDst, WantSubnet;
    } cases[] = {
        {"1500 ignored", 1500, ORV_TRANSIT_FLAG_W2L, false, false, false},
        {"below 1280 ignored", 1279, ORV_TRANSIT_FLAG_W2L, false, false, false},
        {"1400 per destination", 1400, ORV_TRANSIT_FLAG_W2L, true, true, false},
        {"from the LAN side", 1400, ORV_TRANSIT_FLAG_L2W, true, false, false},
        {"a subnet report", 1340, ORV_TRANSIT_FLAG_W2L | ORV_TRANSIT_FLAG_SUBNET, true, false, true},
    };
    uint8_t last = 1;
    for (const Case &c : cases) {
        QN_OPAQUE_PACKET *p = Packet(tooBig(c.Mtu, last), 40, c.Flags);
        uint16_t mtu = 0;
        const uint8_t *q = ORV_EPmtuProcessIcmpV6(&engine, p, &mtu);
        EXPECT_EQ(c.WantSeen ? p->EnvPacket.Buf + p->EnvPacket.L4Offset + 8 : nullptr, q) << c.Name;
        EXPECT_EQ(c.WantSeen ? c.Mtu : 0u, mtu) << c.Name;
        uint8_t dst[16] = {0x20, 0x01};
        dst[15] = last;
        if (!c.WantSubnet) {
            EXPECT_EQ(c.WantPerDst ? c.Mtu : 0xffffu, ORV_EPmtuLookupV6(&engine, 3, dst)) << c.Name;
        }
        EXPECT_EQ(c.WantSubnet ? c.Mtu : 0u, Cache()->SubnetNodeV6.Pmtu) << c.Name;
        last++;
    }
}

} // namespace
