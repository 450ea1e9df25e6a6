#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "tests/tessel/log_capture.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_mem.h"

namespace {

class OpaquePacketTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QN_OpaquePacketCacheInit(), 0); }
    void TearDown() override { QN_OpaquePacketCacheRelease(); }

    static QN_OPAQUE_PACKET_SRC_USAGE Usage(uint32_t Src)
    {
        QN_OPAQUE_PACKET_USAGE u;
        QN_GetOpaquePacketUsage(&u);
        return u.Src[Src];
    }
    static uint32_t BuffersHeld()
    {
        QN_USEAGE_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemGetUsage(g_PlatformPacketMemModId.load(), &info);
        return info.MemCounter;
    }
    // A packet of Len bytes 0, 1, 2, ... behind Head bytes of head room.
    static QN_OPAQUE_PACKET *Filled(uint16_t Size, uint16_t Head, uint16_t Len, uint32_t Src)
    {
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(Size, Src);
        if (p == nullptr)
            return nullptr;
        QN_PlatformOpaquePacketReserve(&p->EnvPacket, Head);
        uint8_t *d = QN_PlatformOpaquePacketPut(&p->EnvPacket, (int16_t)Len);
        for (uint16_t i = 0; i < Len; i++)
            d[i] = (uint8_t)i;
        return p;
    }
};

} // namespace

TEST_F(OpaquePacketTest, DriverPacketsAreCountedAsHeld)
{
    QN_OPAQUE_PACKET *p = _QN_OpaquePacketAlloc(QN_OPAQUE_PACKET_SRC_DRV_RX);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Src, QN_OPAQUE_PACKET_SRC_DRV_RX | QN_OPAQUE_PACKET_SRC_DP_USED);
    EXPECT_EQ(QN_OpaquePacketSrc(p), QN_OPAQUE_PACKET_SRC_DRV_RX);
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_DRV_RX).DpUsedCnt, 1u);
    QN_OpaquePacketDestory(p);
    auto u = Usage(QN_OPAQUE_PACKET_SRC_DRV_RX);
    EXPECT_STREQ(u.Desc, "Drv Rx");
    EXPECT_EQ(u.AllocCnt, 1u);
    EXPECT_EQ(u.FreeCnt, 1u);
    EXPECT_EQ(u.DpUsedCnt, 0u);

    QN_OpaquePacketDpUsedInc(QN_OPAQUE_PACKET_SRC_ENGINE);
    QN_OpaquePacketDpUsedInc(14); // not a source: ignored
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_ENGINE).DpUsedCnt, 1u);
    QN_OpaquePacketDpUsedDec(QN_OPAQUE_PACKET_SRC_ENGINE);
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_ENGINE).DpUsedCnt, 0u);
    QN_OpaquePacketDestory(nullptr);
}

TEST_F(OpaquePacketTest, ViewOperations)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(256, QN_OPAQUE_PACKET_SRC_LOCAL_TX);
    ASSERT_NE(p, nullptr);
    QN_ENV_PACKET *e = &p->EnvPacket;
    EXPECT_EQ(e->BufSize, 256);
    EXPECT_EQ(e->Data, e->Buf);
    EXPECT_EQ(e->Tail, e->Buf);
    EXPECT_EQ(e->DataLen, 0);

    QN_PlatformOpaquePacketReserve(e, 64);
    EXPECT_EQ(QN_PlatformOpaquePacketHeadRoom(e), 64u);
    uint8_t *payload = QN_PlatformOpaquePacketPut(e, 100);
    EXPECT_EQ(payload, e->Buf + 64);
    EXPECT_EQ(e->DataLen, 100);
    EXPECT_EQ(QN_PlatformOpaquePacketTailRoom(e), 92u);
    uint8_t *hdr = QN_PlatformOpaquePacketPush(e, 20);
    EXPECT_EQ(hdr, e->Buf + 44);
    EXPECT_EQ(e->DataLen, 120);
    EXPECT_TRUE(QN_PlatformOpaquePacketMayPull(e, 120));
    EXPECT_FALSE(QN_PlatformOpaquePacketMayPull(e, 121));
    EXPECT_EQ(QN_PlatformOpaquePacketPull(e, 20), e->Buf + 64);
    EXPECT_EQ(e->DataLen, 100);
    uint8_t *oldTail = QN_PlatformOpaquePacketTrim(e, 30);
    EXPECT_EQ(oldTail, e->Buf + 164);
    EXPECT_EQ(e->Tail, e->Buf + 94);
    EXPECT_EQ(e->DataLen, 30);
    QN_PlatformOpaquePacketPut(e, -10); // a negative amount takes bytes back
    EXPECT_EQ(e->DataLen, 20);
    EXPECT_EQ(QN_PlatformOpaquePacketCloneSharedCheck(e), 0);
    QN_OpaquePacketDestory(p);
    EXPECT_EQ(BuffersHeld(), 0u);
}

TEST_F(OpaquePacketTest, CopyOwnsItsBuffer)
{
    QN_OPAQUE_PACKET *p = Filled(300, 40, 200, QN_OPAQUE_PACKET_SRC_DRV_RX);
    ASSERT_NE(p, nullptr);
    p->EnvPacket.L3Offset = 54;
    p->FlowId = 77;
    QN_OpaquePacketSetHashIdx(p, 0xffffffff);
    QN_OPAQUE_PACKET *c = QN_OpaquePacketCopy(p, QN_OPAQUE_PACKET_SRC_DUP_COPY);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->EnvPacket.Buf, p->EnvPacket.Buf);
    EXPECT_EQ(c->EnvPacket.Data - c->EnvPacket.Buf, 40);
    EXPECT_EQ(c->EnvPacket.DataLen, 200);
    EXPECT_EQ(c->EnvPacket.L3Offset, 54);
    EXPECT_EQ(c->FlowId, 77u);
    EXPECT_EQ(QN_OpaquePacketHashIdx(c), 0x7fffffffu);
    EXPECT_TRUE(QN_OpaquePacketHashIdxFlag(c));
    EXPECT_EQ(c->Src, QN_OPAQUE_PACKET_SRC_DUP_COPY) << "the copy is counted under its own source";
    QN_OpaquePacketDestory(p);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(c->EnvPacket.Data[i], (uint8_t)i);
    QN_OpaquePacketDestory(c);
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_DUP_COPY).AllocCnt, 1u);
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_DUP_COPY).FreeCnt, 1u);
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_DRV_RX).DpUsedCnt, 0u);
    EXPECT_EQ(BuffersHeld(), 0u);
    EXPECT_EQ(QN_OpaquePacketCopy(nullptr, 0), nullptr);
}

TEST_F(OpaquePacketTest, MorphTakesOverAndFreesTheOldBuffer)
{
    QN_OPAQUE_PACKET *head = Filled(200, 10, 50, QN_OPAQUE_PACKET_SRC_REASS_COPY);
    QN_OPAQUE_PACKET *last = Filled(100, 10, 20, QN_OPAQUE_PACKET_SRC_DRV_RX);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(last, nullptr);
    head->IpFragOffset = 0;
    last->IpFragOffset = 1480;
    ASSERT_EQ(BuffersHeld(), 2u);
    EXPECT_EQ(QN_OpaquePacketMorph(last, head), last);
    EXPECT_EQ(last->IpFragOffset, 0u);
    EXPECT_EQ(last->EnvPacket.BufSize, 200);
    EXPECT_EQ(last->EnvPacket.DataLen, 50);
    EXPECT_NE(last->EnvPacket.Buf, head->EnvPacket.Buf);
    EXPECT_EQ(QN_OpaquePacketSrc(last), QN_OPAQUE_PACKET_SRC_DRV_RX) << "keeps what it is counted under";
    EXPECT_EQ(BuffersHeld(), 2u) << "the old buffer of the destination was freed";
    QN_OpaquePacketDestory(head);
    QN_OpaquePacketDestory(last);
    for (uint32_t src : {QN_OPAQUE_PACKET_SRC_REASS_COPY, QN_OPAQUE_PACKET_SRC_DRV_RX}) {
        auto u = Usage(src);
        EXPECT_EQ(u.AllocCnt, u.FreeCnt) << u.Desc;
        EXPECT_EQ(u.DpUsedCnt, 0u) << u.Desc;
    }
    EXPECT_EQ(BuffersHeld(), 0u);
}

TEST_F(OpaquePacketTest, TailRoomGrowth)
{
    QN_OPAQUE_PACKET *p = Filled(100, 30, 60, QN_OPAQUE_PACKET_SRC_LOCAL_TX);
    ASSERT_NE(p, nullptr);
    QN_ENV_PACKET *e = &p->EnvPacket;
    ASSERT_EQ(QN_PlatformOpaquePacketExpandTailRoom(e, 500), 0);
    EXPECT_EQ(e->BufSize, 600);
    EXPECT_EQ(QN_PlatformOpaquePacketHeadRoom(e), 30u);
    EXPECT_EQ(QN_PlatformOpaquePacketTailRoom(e), 510u);
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(e->Data[i], (uint8_t)i);

    // A buffer size that would not fit 16 bits is refused and nothing changes.
    uint8_t *buf = e->Buf;
    EXPECT_EQ(QN_PlatformOpaquePacketExpandTailRoom(e, 65000), -75);
    EXPECT_EQ(e->Buf, buf);
    EXPECT_EQ(e->BufSize, 600);
    EXPECT_EQ(QN_PlatformOpaquePacketExpandTailRoom(e, 64935), 0) << "exactly 65535 fits";
    EXPECT_EQ(e->BufSize, 65535);
    QN_OpaquePacketDestory(p);

    QN_ENV_PACKET none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(QN_PlatformOpaquePacketExpandTailRoom(&none, 10), -22);
    EXPECT_EQ(QN_PlatformOpaquePacketExpandTailRoom(nullptr, 10), -22);
}

// Received packets up to the pooled size take recycled buffers: what one thread frees serves
// another thread's next packets without a new allocation; a larger packet, or a buffer that
// growth replaced, goes back to the system.
TEST_F(OpaquePacketTest, RawBuffersAreRecycledAcrossThreads)
{
    constexpr int kPackets = 300;
    std::vector<QN_OPAQUE_PACKET *> pkts;
    for (int i = 0; i < kPackets; i++) {
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithRawBuf(64 + i, QN_OPAQUE_PACKET_SRC_DRV_RX);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->EnvPacket.BufSize, QN_PACKET_POOLED_BUF_SIZE);
        EXPECT_TRUE(p->EnvPacket.EnvFlags & QN_ENV_PACKET_FLAG_POOLED_BUF);
        memset(p->EnvPacket.Buf, 0xab, p->EnvPacket.BufSize); // the whole buffer is ours
        pkts.push_back(p);
    }
    uint32_t held = BuffersHeld();
    EXPECT_GE(held, (uint32_t)kPackets);
    std::thread([&] {
        for (QN_OPAQUE_PACKET *p : pkts)
            QN_OpaquePacketDestory(p);
    }).join();
    EXPECT_EQ(BuffersHeld(), held) << "kept for reuse";
    pkts.clear();
    for (int i = 0; i < kPackets; i++)
        pkts.push_back(QN_OpaquePacketAllocWithRawBuf(1500, QN_OPAQUE_PACKET_SRC_DRV_RX));
    EXPECT_EQ(BuffersHeld(), held) << "the other thread's buffers served these";

    // Growth replaces the buffer: the new one is the packet's own, freed to the system.
    QN_ENV_PACKET *e = &pkts[0]->EnvPacket;
    ASSERT_EQ(QN_PlatformOpaquePacketExpandTailRoom(e, 100), 0);
    EXPECT_FALSE(e->EnvFlags & QN_ENV_PACKET_FLAG_POOLED_BUF);
    EXPECT_EQ(e->BufSize, QN_PACKET_POOLED_BUF_SIZE + 100);
    for (QN_OPAQUE_PACKET *p : pkts)
        QN_OpaquePacketDestory(p);

    QN_OPAQUE_PACKET *big = QN_OpaquePacketAllocWithRawBuf(QN_PACKET_POOLED_BUF_SIZE + 1, QN_OPAQUE_PACKET_SRC_DRV_RX);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->EnvPacket.BufSize, QN_PACKET_POOLED_BUF_SIZE + 1);
    EXPECT_FALSE(big->EnvPacket.EnvFlags & QN_ENV_PACKET_FLAG_POOLED_BUF);
    QN_OpaquePacketDestory(big);
    EXPECT_EQ(Usage(QN_OPAQUE_PACKET_SRC_DRV_RX).DpUsedCnt, 0u);
}

TEST_F(OpaquePacketTest, HeadRoomGrowthMovesTheOffsets)
{
    QN_OPAQUE_PACKET *p = Filled(100, 10, 60, QN_OPAQUE_PACKET_SRC_LOCAL_TX);
    ASSERT_NE(p, nullptr);
    QN_ENV_PACKET *e = &p->EnvPacket;
    e->L2Offset = 10;
    e->L3Offset = 24;
    e->L4Offset = 44;
    EXPECT_EQ(QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, 10), 0);
    EXPECT_EQ(e->BufSize, 100) << "enough head room: nothing changes";
    ASSERT_EQ(QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, 40), 0);
    EXPECT_EQ(e->BufSize, 132);
    EXPECT_EQ(QN_PlatformOpaquePacketHeadRoom(e), 42u);
    EXPECT_EQ(e->L2Offset, 42);
    EXPECT_EQ(e->L3Offset, 56);
    EXPECT_EQ(e->L4Offset, 76);
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(e->Data[i], (uint8_t)i);
    EXPECT_EQ(e->Buf + e->L2Offset, e->Data);

    uint8_t *buf = e->Buf;
    EXPECT_EQ(QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, 65500), -75);
    EXPECT_EQ(e->Buf, buf);
    EXPECT_EQ(e->L2Offset, 42);
    QN_OpaquePacketDestory(p);
}

TEST_F(OpaquePacketTest, SizesBeyondSixteenBitsAreRefused)
{
    // A caller's length plus head room that passes 65535 must not wrap to a small buffer.
    uint32_t len = 65500;
    EXPECT_EQ(QN_OpaquePacketAllocWithBuf(len + 224, QN_OPAQUE_PACKET_SRC_DRV_RX), nullptr);
    QN_OPAQUE_PACKET *max = QN_OpaquePacketAllocWithBuf(65535, QN_OPAQUE_PACKET_SRC_DRV_RX);
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->EnvPacket.BufSize, 65535);
    QN_OpaquePacketDestory(max);
    auto u = Usage(QN_OPAQUE_PACKET_SRC_DRV_RX);
    EXPECT_EQ(u.AllocCnt, u.FreeCnt);
    EXPECT_EQ(u.DpUsedCnt, 0u);

    QN_ENV_PACKET e;
    memset(&e, 0, sizeof(e));
    EXPECT_EQ(QN_PlatformOpaquePacketBufAlloc(&e, 70000), -75);
    EXPECT_EQ(e.Buf, nullptr);
    ASSERT_EQ(QN_PlatformOpaquePacketBufAlloc(&e, 100), 0);
    EXPECT_EQ(QN_PlatformOpaquePacketExpandTailRoom(&e, 0x10000 + 10), -75);
    EXPECT_EQ(e.BufSize, 100);
    QN_PlatformOpaquePacketBufFree(e.Buf);
    EXPECT_EQ(BuffersHeld(), 0u);
}

TEST_F(OpaquePacketTest, FailedAllocationsLeaveNothingBehind)
{
    EXPECT_EQ(QN_OpaquePacketAllocWithBuf(0, QN_OPAQUE_PACKET_SRC_CONN_KA), nullptr);
    auto u = Usage(QN_OPAQUE_PACKET_SRC_CONN_KA);
    EXPECT_EQ(u.AllocCnt, u.FreeCnt);
    EXPECT_EQ(BuffersHeld(), 0u);
    EXPECT_EQ(QN_OpaquePacketCacheInit(), -24) << "a second start changes nothing";
}

TEST_F(OpaquePacketTest, BufToOpaquePacket)
{
    uint8_t buf[64];
    QN_OPAQUE_PACKET *p = QN_BufToOpaquePacket(buf, nullptr, QN_OPAQUE_PACKET_SRC_OTHERS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->EnvPacket.Buf, buf);
    EXPECT_EQ(p->EnvPacket.Data, buf);
    p->EnvPacket.Buf = nullptr; // not ours to free
    QN_OpaquePacketDestory(p);
}

TEST_F(OpaquePacketTest, IpIdentificationsAreDistinctAndInNetworkOrder)
{
    uint16_t a = QN_OpaquePacketIpSelectIdent();
    uint16_t b = QN_OpaquePacketIpSelectIdent();
    EXPECT_EQ((uint16_t)(ntohs(a) + 1), ntohs(b));
    std::vector<std::thread> threads;
    std::vector<std::vector<uint16_t>> got(4);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++)
                got[t].push_back(QN_OpaquePacketIpSelectIdent());
        });
    for (auto &th : threads)
        th.join();
    std::set<uint16_t> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 4000u);
}

// The packets this test leaks on purpose (one a run) stay reachable, so the leak checker does not
// count them (the list itself is never destroyed, not even at exit, when the checker runs).
std::vector<QN_OPAQUE_PACKET *> *const g_LeakedOnPurpose = new std::vector<QN_OPAQUE_PACKET *>();

TEST(OpaquePacketCache, ReleaseNamesLeakingSources)
{
    qntest::LogCapture log({QN_LOG_MOD_DEFAULT});
    ASSERT_EQ(QN_OpaquePacketCacheInit(), 0);
    QN_OPAQUE_PACKET *leaked = QN_OpaquePacketAllocWithBuf(64, QN_OPAQUE_PACKET_SRC_LOCAL_TX);
    ASSERT_NE(leaked, nullptr);
    QN_OPAQUE_PACKET *freed = _QN_OpaquePacketAlloc(QN_OPAQUE_PACKET_SRC_ENGINE);
    QN_OpaquePacketDestory(freed);
    g_LeakedOnPurpose->push_back(leaked);
    QN_OpaquePacketCacheRelease();
    EXPECT_EQ(log.Count("PktOwner(Local Tx) Alloc(1) NOT equal Free(0)! DP-Used(0)."), 1);
    EXPECT_EQ(log.Count("PktOwner("), 1) << "balanced sources are not named";

    // Without the buffer module a release cannot free the buffer: it says so.
    uint8_t stray[8];
    QN_PlatformOpaquePacketBufFree(stray);
    EXPECT_EQ(log.Count("Packet memory module id error. it may lead to memory leak."), 1);
    QN_PlatformOpaquePacketBufFree(nullptr);
    EXPECT_EQ(log.Count("Packet memory module id error."), 1);
}
