// The rate limiter: bucket arithmetic, per-packet actions, the flow check with sub-limits, the
// report, reclaim, text commands and the full configuration, on a clock the test drives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/qos/qn_ratelimit_dp.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/flow_test_util.h"
#include "tests/qnconn/full_config_scope.h"
#include "tests/tessel/log_capture.h"

namespace {

// Atomic because the checker threads of ChecksAgainstConfigurationChanges read it through
// TestClock while the main thread advances it. The unit is milliseconds: 10000 added here counts
// as 10 s in the report test.
std::atomic<uint64_t> s_Now{1000000};

// Installed through QN_RateLimitClockSet, so time stands still between the steps of a test. Token
// counts can therefore be compared exactly, with no refill unless the test advances s_Now.
uint64_t TestClock()
{
    return s_Now.load();
}

// One captured notification. Bytes holds the raw message, zero bytes included, because the string
// is built with an explicit size and not from a terminated text.
struct Message {
    uint8_t Module;
    uint16_t Type;
    std::string Bytes;
};
// Filled by CaptureNotice and emptied in SetUp. A test that triggers more than one report clears
// it in between, since the captures add up.
std::vector<Message> s_Notices;

void CaptureNotice(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    // Copies the message so that a test can decode it after the sender has returned, whatever
    // becomes of the buffer behind Info.
    s_Notices.push_back({Module, Type, std::string(static_cast<const char *>(Info), Size)});
}

// Sets up the limiter afresh for each test on the driven clock. The helpers reach instances
// through the same look-ups by ids and by mid as the code under test, so each reference they take
// is put back; a leaked one would keep a deleted instance alive and upset the checks on ref.
class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The calling thread is registered with RCU before the modules start and leaves only after
        // they have stopped; threads a test starts itself have to do the same.
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        // The time is reset and the test clock installed before QN_RateLimitInit, so timestamps
        // start from the same value in each test and none comes from real time.
        s_Now = 1000000;
        QN_RateLimitClockSet(TestClock);
        ASSERT_EQ(QN_RateLimitInit(0), 0);
        s_Notices.clear();
        QN_DirectNotifyFuncSet(CaptureNotice);
    }
    // Undoes SetUp in reverse: notices stop first, then the limiter goes while the test clock and
    // the timer module it was started with are still there.
    void TearDown() override
    {
        QN_DirectNotifyFuncSet(nullptr);
        QN_RateLimitExit();
        QN_RateLimitClockSet(nullptr);
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    // Adds a limit with Flags 0 and no acknowledgement, giving both per-address rows the same rate
    // and burst. For ids that exist already, QN_CtlRLAdd turns this into an update, which
    // FullConfigurationDeletesWhatWasNotResent relies on.
    static int Add(uint32_t Customer, uint32_t Id, uint32_t Rate, uint64_t Cbs, uint8_t Type = 0,
                   uint32_t PerIpRate = 0, uint64_t PerIpCbs = 0)
    {
        QN_CONF_RATELIMIT c;
        memset(&c, 0, sizeof(c));
        c.CustomerId = Customer;
        c.RateLimitId = Id;
        c.BucketRate = Rate;
        c.CBS = Cbs;
        c.Type = Type;
        for (auto &p : c.PerIpRateLimit) {
            p.PerIpBucketRate = PerIpRate;
            p.PerIpCBS = PerIpCbs;
        }
        return QN_CtlRLAdd(&c, nullptr);
    }
    // Returns 0 for ids that name no limit, because mid starts at 0 and the result code is
    // dropped. The tests use 0 as "not configured", so a real limit must not have mid 0.
    static uint32_t Mid(uint32_t Customer, uint32_t Id)
    {
        uint32_t mid = 0;
        QN_RateLimitMemIndexGet(Customer, Id, &mid);
        return mid;
    }
    // A copy of the bucket of the instance at Mid.
    static QN_RATE_LIMIT_BUCKET Bucket(uint32_t Mid)
    {
        // The look-up takes a reference, which is returned once the bucket is copied. The copy is
        // a snapshot: later charges do not show in it, so the tests call this again after each
        // step.
        QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(Mid);
        EXPECT_NE(rl, nullptr);
        QN_RATE_LIMIT_BUCKET b;
        memset(&b, 0, sizeof(b));
        if (rl != nullptr) {
            b = rl->Bucket;
            _QN_RateLimitPut(rl);
        }
        return b;
    }
    // Writes the two token counts without touching the mark. The mark is recomputed by a charge or
    // a refill, so a test that needs a red bucket at once has to set Mark itself as well.
    static void SetTokens(uint32_t Mid, int64_t Tc, int64_t Tu)
    {
        QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(Mid);
        ASSERT_NE(rl, nullptr);
        rl->Bucket.Tc = Tc;
        rl->Bucket.Tu = Tu;
        _QN_RateLimitPut(rl);
    }
    // Builds a flow's rate-limit state with the ids in entries 0 upwards and Counter 0, meaning
    // the mid is not yet resolved. Entries 7 and 8 receive the per-address sub-limits, so at most
    // seven ids may be passed.
    static QN_RL_STATUS Status(std::vector<std::pair<uint32_t, uint32_t>> Ids)
    {
        QN_RL_STATUS s;
        memset(&s, 0, sizeof(s));
        for (size_t i = 0; i < Ids.size(); i++) {
            s.Entry[i].CustomerId = Ids[i].first;
            s.Entry[i].RateLimitId = Ids[i].second;
        }
        return s;
    }
};

// A bucket outside the table, for the functions that work on a bare bucket. The structure is not
// zeroed first, so _QN_BucketInit_NL has to set the fields the tests read; Tc and Tu are
// overwritten afterwards because it fills them too. The mark starts green and the episode count at
// 0.
QN_RATE_LIMIT_BUCKET MakeBucket(uint32_t Rate, uint64_t Cbs, int64_t Tc, int64_t Tu)
{
    QN_RATE_LIMIT_BUCKET b;
    _QN_BucketInit_NL(&b, Rate, Cbs);
    b.Tc = Tc;
    b.Tu = Tu;
    return b;
}

TEST_F(RateLimitTest, AddTokensRebalancesAroundTheBurstAndMarks)
{
    // Rate 10000 B/s: GreenThresh 2000.
    struct Case {
        // Inc is the number of bytes added, split evenly between Tc and Tu. Cap limits each of the
        // two, and 0 means no cap.
        int64_t Tc, Tu, Inc, Cap;
        int64_t WantTc, WantTu;
        uint8_t Mark;
    } cases[] = {
        {200, 1500, 0, 0, 700, 1000, QN_RL_MARK_YELLOW},      // 500 of Tu's surplus fill Tc
        {200, 2000, 0, 0, 1100, 1100, QN_RL_MARK_YELLOW},     // the deficit and half of the rest
        {1200, 1600, 0, 0, 1400, 1400, QN_RL_MARK_YELLOW},    // both above: the mean
        {1500, 200, 0, 0, 1000, 700, QN_RL_MARK_YELLOW},      // the same from Tc to Tu
        {0, 0, 1011, 0, 505, 505, QN_RL_MARK_YELLOW},         // an odd byte is lost
        {3000, 3000, 0, 2000, 2000, 2000, QN_RL_MARK_YELLOW}, // a sub-limit's cap of 2 x CBS
        {2000, 1000, 0, 0, 2000, 1000, QN_RL_MARK_YELLOW},    // Tc at GreenThresh is yellow
        {2001, 3001, 0, 0, 2501, 2501, QN_RL_MARK_GREEN},
        {-1000, -1000, 0, 0, -1000, -1000, QN_RL_MARK_RED}, // Tc at -CBS is red
        {-999, -999, 0, 0, -999, -999, QN_RL_MARK_YELLOW},
    };
    // With a burst of 1000, the row 200/2000 has a surplus of 1000 in Tu and a deficit of 800 in
    // Tc. Filling the deficit gives 1000/1200 and halving the remaining 200 gives 1100/1100. The
    // mark then follows from Tc alone: above 2000 is green, -1000 or less is red, yellow between.
    for (const Case &c : cases) {
        QN_RATE_LIMIT_BUCKET b = MakeBucket(10000, 1000, c.Tc, c.Tu);
        _QN_AddToken_NL(1, 1, &b, c.Inc, c.Cap);
        EXPECT_EQ(b.Tc, c.WantTc) << c.Tc << "/" << c.Tu;
        EXPECT_EQ(b.Tu, c.WantTu) << c.Tc << "/" << c.Tu;
        EXPECT_EQ(b.Mark, c.Mark) << c.Tc << "/" << c.Tu;
    }
    // Bonuses far beyond any burst saturate instead of wrapping.
    QN_RATE_LIMIT_BUCKET rich = MakeBucket(10000, 1000, 0, 0);
    // Half of each increment goes to either side, so a few rounds reach the ceiling of INT64_MAX /
    // 4. The other rounds would overflow a signed 64-bit sum if the ceiling did not hold.
    for (int i = 0; i < 64; i++)
        _QN_AddToken_NL(1, 1, &rich, INT64_MAX / 4, 0);
    EXPECT_EQ(rich.Tc, INT64_MAX / 4);
    EXPECT_EQ(rich.Tu, INT64_MAX / 4);
    EXPECT_EQ(rich.Mark, QN_RL_MARK_GREEN);

    // Rate 0 switches the bucket off: tokens are neither added nor rebalanced, and the mark stays
    // green although Tc is below the burst.
    QN_RATE_LIMIT_BUCKET off = MakeBucket(0, 1000, 5, 5);
    _QN_AddToken_NL(1, 1, &off, 5000, 0);
    EXPECT_EQ(off.Tc, 5);
    EXPECT_EQ(off.Mark, QN_RL_MARK_GREEN);
}

TEST_F(RateLimitTest, RefillAtMostEvery100msAndIn64Bits)
{
    ASSERT_EQ(Add(1, 1, 10000, 1000000), 0);
    const uint32_t mid = Mid(1, 1);
    SetTokens(mid, 0, 0);
    struct Step {
        uint64_t Advance;
        int64_t WantTc;
    } steps[] = {{100, 0}, {1, 505}, {50, 505}};
    // A refill needs more than 100 ms since the last one. At exactly 100 nothing is added; at 101
    // ms, 10000 B/s gives 1010 bytes, 505 to each side; 50 ms later the wait has begun anew.
    for (const Step &s : steps) {
        s_Now += s.Advance;
        QN_RateLimitIsThrottle(mid);
        EXPECT_EQ(Bucket(mid).Tc, s.WantTc) << s.Advance;
    }
    // 4e9 B/s for 2 s: the increment is 8e9, not a wrapped 32-bit product.
    ASSERT_EQ(Add(1, 2, 4000000000U, 100), 0);
    const uint32_t big = Mid(1, 2);
    SetTokens(big, 0, 0);
    // The intermediate product 4000000000 x 2000 is 8e12, far beyond 32 bits, and so is the
    // quotient of 8e9 bytes. The sum of both sides is compared because the split is not the point
    // here.
    s_Now += 2000;
    QN_RateLimitIsThrottle(big);
    QN_RATE_LIMIT_BUCKET b = Bucket(big);
    EXPECT_EQ(b.Tc + b.Tu, 8000000000LL);
    // The green threshold is a fifth of the rate, that is 200 ms worth of bytes, as with 2000 for
    // 10000 B/s in the test above.
    EXPECT_EQ(b.GreenThresh, 800000000u);
}

TEST_F(RateLimitTest, TcpChargeMarksAndCountsEpisodes)
{
    struct Case {
        int64_t Tc;
        uint32_t Bytes;
        // Episodes counts the changes from green to yellow. A charge that takes the bucket from
        // green straight to red does not count as one.
        uint8_t Mark, Episodes;
    } cases[] = {
        {100, 100, QN_RL_MARK_YELLOW, 1}, // exactly 0: yellow, one green-to-yellow
        {100, 50, QN_RL_MARK_GREEN, 0},
        {100, 1100, QN_RL_MARK_YELLOW, 1}, // -CBS is still yellow
        {100, 1101, QN_RL_MARK_RED, 0},
    };
    // The limits of a charge differ from those of a refill. A charge leaves the bucket green while
    // Tc stays above 0 and makes it red only below -CBS: 100 - 1100 = -1000 is yellow, 100 - 1101
    // = -1001 is red. A refill that ends at -1000 gives red.
    for (const Case &c : cases) {
        QN_RATE_LIMIT_BUCKET b = MakeBucket(10000, 1000, c.Tc, 1000);
        _QN_SubToken_NL(&b, c.Bytes, QN_RL_PKT_TCP_DATA);
        EXPECT_EQ(b.Mark, c.Mark) << c.Bytes;
        EXPECT_EQ(b.throttleCnt, c.Episodes) << c.Bytes;
        EXPECT_EQ(b.Tu, 1000);
    }
    // Non-TCP bytes are taken from Tu, which may go far below zero: 100 - 5000 = -4900. Tc and
    // with it the TCP mark are not involved.
    QN_RATE_LIMIT_BUCKET u = MakeBucket(10000, 1000, 100, 100);
    _QN_SubToken_NL(&u, 5000, QN_RL_PKT_NON_TCP);
    EXPECT_EQ(u.Tu, -4900);
    EXPECT_EQ(u.Mark, QN_RL_MARK_GREEN) << "a non-TCP charge never changes the mark";
}

TEST_F(RateLimitTest, BucketActionByMarkDirectionKindAndEpisode)
{
    struct Case {
        uint8_t Mark;
        // The bucket's own count of green-to-yellow changes, compared with the count the flow last
        // saw. A difference tells that a new episode began in the meantime.
        uint8_t BucketEpisode;
        int Dir, Kind;
        int8_t CurAction;
        uint8_t FlowEpisode;
        // -1 drops the packet, 1 passes it with the flow throttled, 2 passes it unthrottled.
        int Want;
        uint8_t WantFlowEpisode;
    } cases[] = {
        {QN_RL_MARK_RED, 0, 0, QN_RL_PKT_TCP_DATA, 2, 0, 1, 0},
        {QN_RL_MARK_RED, 0, 0, QN_RL_PKT_TCP_CTRL, 2, 0, 1, 0},
        {QN_RL_MARK_RED, 0, 0, QN_RL_PKT_TCP_SYN, 2, 0, -1, 0},
        {QN_RL_MARK_RED, 0, 1, QN_RL_PKT_TCP_DATA, 2, 0, -1, 0},
        {QN_RL_MARK_RED, 0, 1, QN_RL_PKT_TCP_SYN, 2, 0, -1, 0},
        {QN_RL_MARK_RED, 0, 1, QN_RL_PKT_TCP_CTRL, 2, 0, 1, 0},
        {QN_RL_MARK_GREEN, 4, 1, QN_RL_PKT_TCP_DATA, 1, 0, 2, 0},
        // A new episode since the flow was last limited: one packet passes, then throttled.
        {QN_RL_MARK_YELLOW, 5, 1, QN_RL_PKT_TCP_DATA, 1, 4, 2, 5},
        {QN_RL_MARK_YELLOW, 5, 1, QN_RL_PKT_TCP_DATA, 2, 5, 1, 5},
        // A new flow at a yellow bucket of episode 3; at episode 0 it is throttled at once.
        {QN_RL_MARK_YELLOW, 3, 1, QN_RL_PKT_TCP_DATA, 0, 0, 2, 3},
        {QN_RL_MARK_YELLOW, 0, 1, QN_RL_PKT_TCP_DATA, 0, 0, 1, 0},
    };
    // At a red bucket a SYN is dropped in both directions and a control packet passes throttled in
    // both. Data is dropped in direction 1 but only throttled in direction 0. The flow's episode
    // changes just in the yellow rows, where it takes over the bucket's; a green bucket leaves it
    // alone even when the two differ.
    for (const Case &c : cases) {
        QN_RATE_LIMIT_BUCKET b = MakeBucket(10000, 1000, 0, 0);
        b.Mark = c.Mark;
        b.throttleCnt = c.BucketEpisode;
        uint8_t ep = c.FlowEpisode;
        EXPECT_EQ(_QN_BucketAction_NL(&b, c.Dir, c.Kind, c.CurAction, &ep), c.Want)
            << int(c.Mark) << " dir " << c.Dir << " kind " << c.Kind << " cur " << int(c.CurAction);
        EXPECT_EQ(ep, c.WantFlowEpisode);
    }
    // Non-TCP traffic has no throttled state: it is dropped as soon as Tu is below zero, here at
    // -1, whatever the mark says.
    QN_RATE_LIMIT_BUCKET u = MakeBucket(10000, 1000, 0, -1);
    uint8_t ep = 0;
    EXPECT_EQ(_QN_BucketAction_NL(&u, 0, QN_RL_PKT_NON_TCP, 0, &ep), -1);
    // With rate 0 even a red mark is ignored and the packet passes unthrottled.
    QN_RATE_LIMIT_BUCKET off = MakeBucket(0, 1000, 0, 0);
    off.Mark = QN_RL_MARK_RED;
    EXPECT_EQ(_QN_BucketAction_NL(&off, 1, QN_RL_PKT_TCP_DATA, 2, &ep), 2);
}

// IPv4 and IPv6 packets in a stack buffer: a test packet needs no pool.
struct TestPacket {
    uint8_t Buf[256];
    QN_OPAQUE_PACKET Pkt;
    // Bytes may hold at most 256 bytes, as the copy is not bounded. Pkt points into Buf of the
    // same object, so a TestPacket must not be copied or moved: the pointers would still lead to
    // the old one.
    TestPacket(const std::vector<uint8_t> &Bytes)
    {
        memset(Buf, 0, sizeof(Buf));
        memcpy(Buf, Bytes.data(), Bytes.size());
        memset(&Pkt, 0, sizeof(Pkt));
        Pkt.EnvPacket.Buf = Buf;
        Pkt.EnvPacket.Data = Buf;
        Pkt.EnvPacket.L3Offset = 0;
        Pkt.EnvPacket.DataLen = static_cast<uint16_t>(Bytes.size());
        Pkt.EnvPacket.Tail = Buf + Bytes.size();
    }
};

// Builds a packet of IP header, 20-byte TCP header and zeroed payload, with the total length
// matching. Ihl counts 4-byte words: 6 makes room for options, and 4 gives an illegal 16-byte
// header. Addresses, ports and checksums stay zero.
std::vector<uint8_t> Ipv4Tcp(uint8_t Flags, uint16_t Payload, uint8_t Ihl = 5)
{
    const uint16_t total = static_cast<uint16_t>(Ihl * 4 + 20 + Payload);
    std::vector<uint8_t> p(total, 0);
    p[0] = static_cast<uint8_t>(0x40 | Ihl);
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total & 0xff);
    p[9] = IPPROTO_TCP;
    // The upper half of this byte is the TCP header length in 4-byte words, 5 for 20 bytes.
    // Without it the payload length could not be told from the headers.
    p[Ihl * 4 + 12] = 5 << 4;
    p[Ihl * 4 + 13] = Flags;
    return p;
}

std::vector<uint8_t> Ipv6Tcp(uint8_t Flags, uint16_t Payload, bool HopByHop)
{
    const uint16_t ext = HopByHop ? 8 : 0;
    // The IPv6 payload length leaves out the fixed 40-byte header but includes extension headers:
    // 10 bytes of data after a hop-by-hop header give 8 + 20 + 10 = 38.
    const uint16_t plen = static_cast<uint16_t>(ext + 20 + Payload);
    std::vector<uint8_t> p(40 + plen, 0);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(plen >> 8);
    p[5] = static_cast<uint8_t>(plen & 0xff);
    // Next header 0 means hop-by-hop options. The protocol then stands in the first byte of the
    // extension, and the TCP header starts at 48 instead of 40.
    p[6] = HopByHop ? 0 : IPPROTO_TCP;
    if (HopByHop)
        p[40] = IPPROTO_TCP; // next header; length byte 0: 8 bytes
    p[40 + ext + 12] = 5 << 4;
    p[40 + ext + 13] = Flags;
    return p;
}

// Shortens the packet but leaves its length fields as they were, so the headers promise more than
// the packet holds.
std::vector<uint8_t> Cut(std::vector<uint8_t> Bytes, size_t Len)
{
    Bytes.resize(Len);
    return Bytes;
}

TEST_F(RateLimitTest, PacketKindsAndHeadersReadOnlyInsideThePacket)
{
    const uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04, kPsh = 0x08;
    struct Case {
        const char *Name;
        std::vector<uint8_t> Bytes;
        int V4;
        // SYN outranks ACK, and FIN or RST make a control packet even with a payload. Without
        // those flags the payload length decides: none is a bare ACK and thus control, some is
        // data.
        int Want;
    } cases[] = {
        {"syn-ack", Ipv4Tcp(kSyn | kAck, 0), 1, QN_RL_PKT_TCP_SYN},
        {"bare ack", Ipv4Tcp(kAck, 0), 1, QN_RL_PKT_TCP_CTRL},
        {"fin with data", Ipv4Tcp(kFin | kAck, 10), 1, QN_RL_PKT_TCP_CTRL},
        {"rst", Ipv4Tcp(kRst, 0), 1, QN_RL_PKT_TCP_CTRL},
        {"data with ack", Ipv4Tcp(kAck | kPsh, 10), 1, QN_RL_PKT_TCP_DATA},
        {"ipv4 options", Ipv4Tcp(kAck | kPsh, 10, 6), 1, QN_RL_PKT_TCP_DATA},
        {"ipv6 data", Ipv6Tcp(kAck, 10, false), 0, QN_RL_PKT_TCP_DATA},
        {"ipv6 hop-by-hop ack", Ipv6Tcp(kAck, 0, true), 0, QN_RL_PKT_TCP_CTRL},
        {"ipv6 hop-by-hop syn", Ipv6Tcp(kSyn, 0, true), 0, QN_RL_PKT_TCP_SYN},
        // Broken headers are judged as non-TCP and never read past the packet.
        {"ipv4 header length 16", Ipv4Tcp(kSyn, 0, 4), 1, QN_RL_PKT_NON_TCP},
        {"ipv4 cut in the tcp header", Cut(Ipv4Tcp(kSyn, 0), 30), 1, QN_RL_PKT_NON_TCP},
        {"ipv4 cut in the ip header", Cut(Ipv4Tcp(kSyn, 0), 12), 1, QN_RL_PKT_NON_TCP},
        {"ipv6 cut in its extension", Cut(Ipv6Tcp(kSyn, 0, true), 44), 0, QN_RL_PKT_NON_TCP},
        {"ipv6 cut in the tcp header", Cut(Ipv6Tcp(kSyn, 0, false), 50), 0, QN_RL_PKT_NON_TCP},
    };
    for (const Case &c : cases) {
        TestPacket p(c.Bytes);
        EXPECT_EQ(QN_RateLimitPktType(&p.Pkt, c.V4), c.Want) << c.Name;
    }
}

// A merged (segmentation-offloaded) TCP frame as a descriptor holds it: the headers say how long
// the whole frame is, which in IPv6 (payload length plus the fixed header) may be 64 KiB and
// more, beyond what the descriptor holds. Such a frame is data in both families, never non-TCP
// or a bare ACK because its length wrapped.
TEST_F(RateLimitTest, MergedFramesOf64KiBAndMoreAreData)
{
    const uint8_t kAck = 0x10, kPsh = 0x08;
    struct Case {
        const char *Name;
        bool V4;
        // Only IPv6 exceeds 16 bits here, since its length field leaves out the fixed header:
        // 65535 + 40 = 65575. Kept in 16 bits that would wrap to 39, less than the headers
        // themselves, and 65536 would wrap to 0.
        uint32_t IpLen; // the whole frame's IP length, as its headers give it
        bool HopByHop;
    } cases[] = {
        {"IPv4, the largest frame its header holds", true, 65535, false},
        {"IPv6, a frame of 64 KiB less one", false, 65535, false},
        {"IPv6, a frame of 64 KiB", false, 65536, false},
        {"IPv6, the largest payload length", false, 65575, false},
        {"IPv6 with a hop-by-hop header, the largest payload length", false, 65575, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // DataLen is a 16-bit field, so the buffer ends at 65535 bytes even where the headers
        // announce more.
        std::vector<uint8_t> buf(std::min<uint32_t>(c.IpLen, 0xffffU), 0);
        size_t tcp;
        if (c.V4) {
            buf[0] = 0x45;
            buf[2] = static_cast<uint8_t>(c.IpLen >> 8);
            buf[3] = static_cast<uint8_t>(c.IpLen);
            buf[9] = IPPROTO_TCP;
            tcp = 20;
        } else {
            const uint32_t plen = c.IpLen - 40;
            buf[0] = 0x60;
            buf[4] = static_cast<uint8_t>(plen >> 8);
            buf[5] = static_cast<uint8_t>(plen);
            buf[6] = c.HopByHop ? 0 : IPPROTO_TCP;
            if (c.HopByHop)
                buf[40] = IPPROTO_TCP;
            tcp = c.HopByHop ? 48 : 40;
        }
        buf[tcp + 12] = 5 << 4;
        buf[tcp + 13] = kAck | kPsh;
        QN_OPAQUE_PACKET pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.EnvPacket.Buf = pkt.EnvPacket.Data = buf.data();
        pkt.EnvPacket.DataLen = static_cast<uint16_t>(buf.size());
        pkt.EnvPacket.Tail = buf.data() + buf.size();
        // The headers claim up to 40 bytes more than the descriptor holds. This is no broken
        // frame, so the kind must still be data and not the non-TCP result that cut headers get.
        EXPECT_EQ(QN_RateLimitPktType(&pkt, c.V4 ? 1 : 0), QN_RL_PKT_TCP_DATA);
        // Its ACK alone is still told apart: the same frame cut to its headers, saying so.
        const uint32_t bare = static_cast<uint32_t>(tcp) + 20;
        if (c.V4) {
            buf[2] = static_cast<uint8_t>(bare >> 8);
            buf[3] = static_cast<uint8_t>(bare);
        } else {
            buf[4] = static_cast<uint8_t>((bare - 40) >> 8);
            buf[5] = static_cast<uint8_t>(bare - 40);
        }
        buf[tcp + 13] = kAck;
        EXPECT_EQ(QN_RateLimitPktType(&pkt, c.V4 ? 1 : 0), QN_RL_PKT_TCP_CTRL);
    }
}

TEST_F(RateLimitTest, CheckResolvesIdsAndTheFirstDropChargesNothing)
{
    // With no limit named there is nothing to decide, so the packet passes.
    QN_RL_STATUS none = Status({});
    EXPECT_EQ(_QN_RateLimitCheck(1, "", "", 1, QN_RL_PKT_TCP_DATA, 100, &none), 1);

    ASSERT_EQ(Add(1, 10, 1000, 1000), 0);
    ASSERT_EQ(Add(1, 11, 1000, 1000), 0);
    const uint32_t a = Mid(1, 10), b = Mid(1, 11);
    // Entry 2 names a limit that does not exist. It neither stops the packet nor gets a mid, while
    // the two before it are still applied.
    QN_RL_STATUS s = Status({{1, 10}, {1, 11}, {1, 99}});
    uint8_t addr[16] = {10, 0, 0, 1};
    EXPECT_EQ(_QN_RateLimitCheck(1, addr, addr, 1, QN_RL_PKT_TCP_DATA, 100, &s), 1);
    EXPECT_EQ(s.Entry[0].Counter, a);
    EXPECT_EQ(s.Entry[1].Counter, b);
    EXPECT_EQ(s.Entry[2].Counter, 0u) << "unknown ids stay unresolved";
    // A new limit starts with Tc at its burst, so a charge of 100 leaves 1000 - 100 = 900.
    EXPECT_EQ(Bucket(a).Tc, 900);
    EXPECT_EQ(Bucket(b).Tc, 900);

    // Both red: the first gives -1, nothing is charged, both count the bytes as matched.
    SetTokens(a, -5000, 0);
    SetTokens(b, -5000, 0);
    // SetTokens leaves the mark green, and the clock stands still so no refill would recompute it.
    // Without setting it here the packet would be judged by a green bucket and pass.
    for (uint32_t m : {a, b}) {
        QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(m);
        rl->Bucket.Mark = QN_RL_MARK_RED;
        _QN_RateLimitPut(rl);
    }
    // Both decisions are preset to 2, so that an entry the check did not reach can be told from
    // one it decided. Val0 is read as a signed byte, hence the casts.
    s.Entry[0].Val0 = 2;
    s.Entry[1].Val0 = 2;
    EXPECT_EQ(_QN_RateLimitCheck(1, addr, addr, 1, QN_RL_PKT_TCP_DATA, 100, &s), 0);
    EXPECT_EQ(static_cast<int8_t>(s.Entry[0].Val0), -1);
    EXPECT_EQ(static_cast<int8_t>(s.Entry[1].Val0), 2) << "the second is not decided";
    EXPECT_EQ(Bucket(a).Tc, -5000);
    EXPECT_EQ(Bucket(b).Tc, -5000);
    // 100 bytes from the check that passed and 100 from the dropped one. Matched bytes count
    // traffic offered to the limit, not traffic let through.
    EXPECT_EQ(Bucket(a).MatchedBytes, 200u);
    EXPECT_EQ(Bucket(b).MatchedBytes, 200u);

    // The mid of a deleted rate limit reused by another: resolved again by ids, none left.
    ASSERT_EQ(QN_CtlRLDelete(1, 10, nullptr), 0);
    // The freed mid is handed out again to the next limit, so a mid kept in a flow proves nothing
    // by itself. The check has to compare the ids as well before it charges the instance.
    ASSERT_EQ(Add(2, 20, 1000, 1000), 0);
    EXPECT_EQ(Mid(2, 20), a);
    QN_RL_STATUS stale = Status({{1, 10}});
    // Simulates a flow that resolved limit 1/10 before it was deleted. Trusting this mid would
    // charge customer 2 for traffic of customer 1.
    stale.Entry[0].Counter = a;
    EXPECT_EQ(_QN_RateLimitCheck(1, addr, addr, 1, QN_RL_PKT_TCP_DATA, 100, &stale), 1);
    EXPECT_EQ(stale.Entry[0].Counter, 0u);
    EXPECT_EQ(static_cast<int8_t>(stale.Entry[0].Val0), 2);
    EXPECT_EQ(Bucket(a).Tc, 1000) << "the other rate limit is untouched";
}

// A flow whose mids are all known is checked without resolving; the outcomes are the same as
// when it is resolved, also for one instance named by two items and for a drop by a later item.
TEST_F(RateLimitTest, KnownFlowsDecideAndChargeAsResolvedOnes)
{
    ASSERT_EQ(Add(1, 10, 1000, 1000), 0);
    ASSERT_EQ(Add(1, 11, 1000, 1000), 0);
    const uint32_t a = Mid(1, 10), b = Mid(1, 11);
    uint8_t addr[16] = {10, 0, 0, 1};

    struct Case {
        const char *Name;
        std::vector<std::pair<uint32_t, uint32_t>> Items;
        // Turns b red before the second check. Such a row must come last: the mark stays red
        // afterwards, and the first check of a following row that names b would then drop its
        // packet.
        bool RedB;
        int Result;
        int64_t ChargeA, ChargeB; // by the second check, once the mids are known
        uint64_t MatchedA;
    } cases[] = {
        {"two limits", {{1, 10}, {1, 11}}, false, 1, 100, 100, 100},
        {"one limit named twice", {{1, 10}, {1, 10}}, false, 1, 200, 0, 200},
        {"a later item drops", {{1, 10}, {1, 11}}, true, 0, 0, 0, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The clock does not move in this test, so the tokens set here change through charges
        // alone and the differences below are exact.
        SetTokens(a, 1000, 1000);
        SetTokens(b, 1000, 1000);
        QN_RL_STATUS s = Status(c.Items);
        // The first check resolves the mids; the second finds them known.
        ASSERT_EQ(_QN_RateLimitCheck(1, addr, addr, 1, QN_RL_PKT_TCP_DATA, 100, &s), 1);
        ASSERT_EQ(s.Entry[0].Counter, a);
        // The first check charged the buckets, so both are refilled by hand; the comparisons then
        // cover the second check only.
        SetTokens(a, 1000, 1000);
        SetTokens(b, c.RedB ? -5000 : 1000, 1000);
        if (c.RedB) {
            QN_RATE_LIMIT *rl = _QN_RateLimitGetByMID(b);
            rl->Bucket.Mark = QN_RL_MARK_RED;
            _QN_RateLimitPut(rl);
        }
        const uint64_t matchedA = Bucket(a).MatchedBytes;
        EXPECT_EQ(_QN_RateLimitCheck(1, addr, addr, 1, QN_RL_PKT_TCP_DATA, 100, &s), c.Result);
        // A limit named by two items is charged once for each, 2 x 100 = 200. When a later item
        // drops the packet, the earlier one is not charged either, although its matched bytes have
        // gone up.
        EXPECT_EQ(Bucket(a).Tc, 1000 - c.ChargeA);
        EXPECT_EQ(Bucket(b).Tc, (c.RedB ? -5000 : 1000) - c.ChargeB);
        EXPECT_EQ(Bucket(a).MatchedBytes - matchedA, c.MatchedA);
        if (c.RedB) {
            EXPECT_EQ(static_cast<int8_t>(s.Entry[1].Val0), -1);
        }
        // The one reference left is the table's own. This look-up takes none, so there is nothing
        // to put back.
        EXPECT_EQ(_QN_IsRateLimitValidUnref(a)->ref, 1) << "no reference is left behind";
        EXPECT_EQ(_QN_IsRateLimitValidUnref(b)->ref, 1);
    }
}

TEST_F(RateLimitTest, TypeThreeMakesASubLimitPerAddressAndFollowsRateUpdates)
{
    // The parent's own limits are large enough not to interfere; 500 and 700 are the rate and
    // burst each sub-limit is created with.
    ASSERT_EQ(Add(3, 30, 100000, 100000, QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH, 500, 700), 0);
    const uint32_t parent = Mid(3, 30);
    uint8_t src[16] = {10, 0, 0, 1}, dst[16] = {10, 0, 0, 2};
    QN_RL_STATUS s = Status({{3, 30}});
    EXPECT_EQ(_QN_RateLimitCheck(1, src, dst, 1, QN_RL_PKT_NON_TCP, 100, &s), 1);
    // Row 0, kept in entry 7, belongs to the source address and row 1, in entry 8, to the
    // destination. The flag in their ids keeps the locally numbered sub-limits apart from
    // configured ones.
    for (int row = 0; row < 2; row++) {
        const QN_RL_STATUS_ENTRY &e = s.Entry[7 + row];
        EXPECT_NE(e.Counter, 0u) << row;
        EXPECT_NE(e.RateLimitId & QN_RL_LOCAL_ID_FLAG, 0u);
        QN_RATE_LIMIT *sub = _QN_RateLimitGetByMID(e.Counter);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->ref, 2) << "the table's and this look-up's";
        EXPECT_EQ(sub->Bucket.BucketRate, 500u);
        EXPECT_EQ(sub->Bucket.CBS, 700u);
        EXPECT_EQ(sub->parentMid, parent);
        EXPECT_EQ(memcmp(sub->Addr, row == 0 ? src : dst, 16), 0);
        _QN_RateLimitPut(sub);
    }
    QN_RATE_LIMIT *p = _QN_RateLimitGetByMID(parent);
    EXPECT_EQ(p->PerIpTbl[0]->EntryNum, 1u);
    EXPECT_EQ(p->PerIpTbl[1]->EntryNum, 1u);
    _QN_RateLimitPut(p);

    // The same packet again finds them; a new source rate reaches them at the next packet,
    // a new burst alone does not.
    const uint32_t srcMid = s.Entry[7].Counter;
    QN_CONF_RATELIMIT upd;
    memset(&upd, 0, sizeof(upd));
    upd.CustomerId = 3;
    upd.RateLimitId = 30;
    upd.PerIpRateLimit[0].PerIpBucketRate = 800;
    upd.PerIpRateLimit[0].PerIpCBS = 900;
    // Just the flagged fields are taken over. The zero BucketRate and CBS in upd thus leave the
    // parent's own bucket as it is.
    upd.Flags = QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE | QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS;
    upd.PerIpRateLimit[1].PerIpCBS = 1234;
    upd.Flags |= QN_RATELIMIT_UPDATE_PER_DST_IP_CBS;
    ASSERT_EQ(QN_CtlRLAdd(&upd, nullptr), 0);
    EXPECT_EQ(_QN_RateLimitCheck(1, src, dst, 1, QN_RL_PKT_NON_TCP, 100, &s), 1);
    EXPECT_EQ(s.Entry[7].Counter, srcMid);
    // A sub-limit follows its parent when the rate differs and then takes the burst along. The
    // destination row changed only its burst to 1234, so its sub-limit still has 700.
    EXPECT_EQ(Bucket(srcMid).BucketRate, 800u);
    EXPECT_EQ(Bucket(srcMid).CBS, 900u);
    EXPECT_EQ(Bucket(s.Entry[8].Counter).CBS, 700u);

    // Idle beyond the reclaim interval: both go; deleting the parent afterwards is clean.
    QN_RateLimitReclaimIntervalSet(60);
    // Counted from the last packet, 59 s of idling is below the 60 s interval and the sub-limits
    // stay; 2 s later, at 61 s, they go.
    s_Now += 59000;
    _QN_PerIpRateLimitRecalim();
    EXPECT_NE(_QN_IsRateLimitValidUnref(srcMid), nullptr);
    s_Now += 2000;
    _QN_PerIpRateLimitRecalim();
    EXPECT_EQ(_QN_IsRateLimitValidUnref(srcMid), nullptr);
    EXPECT_EQ(g_RateLimitTable.PerIpNum, 0u);
    ASSERT_EQ(QN_CtlRLDelete(3, 30, nullptr), 0);
    // Tearing down the parent must cope with tables whose chains are already empty, and the count
    // shows it was removed once.
    EXPECT_EQ(g_RateLimitTable.NormalNum, 0u);
}

TEST_F(RateLimitTest, FlushAndParentDeleteRemoveSubLimitsOnce)
{
    // Round 0 removes everything by a flush, round 1 by deleting the parent. The second round also
    // proves that a flushed table can be filled again.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(Add(4, 40, 100000, 100000, QN_RATELIMIT_TYPE_SRCIP_HASH, 500, 700), 0);
        // Twenty sources make twenty sub-limits. The type looks at the source alone, so the zero
        // destination creates none.
        for (uint8_t host = 1; host <= 20; host++) {
            uint8_t src[16] = {10, 0, 1, host}, dst[16] = {};
            QN_RL_STATUS s = Status({{4, 40}});
            EXPECT_EQ(_QN_RateLimitCheck(1, src, dst, 0, QN_RL_PKT_NON_TCP, 10, &s), 1);
        }
        EXPECT_EQ(g_RateLimitTable.PerIpNum, 20u);
        if (round == 0)
            EXPECT_EQ(QN_CtlRLFlush(), 0);
        else
            EXPECT_EQ(QN_CtlRLDelete(4, 40, nullptr), 0);
        EXPECT_EQ(g_RateLimitTable.PerIpNum, 0u) << round;
        EXPECT_EQ(g_RateLimitTable.NormalNum, 0u) << round;
        // With no instance left the next mid is back at 1, which shows that the mids of the
        // sub-limits were released too.
        EXPECT_EQ(g_RateLimitTable.NextRlMemId, 1u) << round;
    }
}

TEST_F(RateLimitTest, ReportSends512RecordsAMessageAndTrimsSurplus)
{
    for (uint32_t i = 1; i <= 1000; i++)
        ASSERT_EQ(Add(5, i, 10000, 1000), 0);
    ASSERT_EQ(Add(6, 1, 10000, 1000, QN_RATELIMIT_TYPE_SRCIP_HASH, 10, 10), 0);
    uint8_t src[16] = {10, 0, 0, 9}, dst[16] = {};
    QN_RL_STATUS s = Status({{6, 1}});
    // Creates a sub-limit that must not turn up in the report: the expected count covers the 1001
    // configured limits alone.
    _QN_RateLimitCheck(1, src, dst, 0, QN_RL_PKT_NON_TCP, 10, &s);
    s_Now += 10000;
    _QN_RateLimitReport();
    ASSERT_EQ(s_Notices.size(), 2u);
    // An 8-byte header is followed by records of 32 bytes. The first message is full with 512 of
    // them, 8 + 512 x 32 = 16392, and the second carries the other 1001 - 512 = 489.
    const size_t sizes[] = {16392, 8 + 32 * 489};
    for (size_t m = 0; m < 2; m++) {
        const Message &msg = s_Notices[m];
        EXPECT_EQ(msg.Module, 9);
        EXPECT_EQ(msg.Type, QN_DISPATCH_TYPE_RATELIMIT_NOTIFY_REPORT_STATS);
        ASSERT_EQ(msg.Bytes.size(), sizes[m]);
        QN_RATE_LIMIT_STATE_NOTIFY_HEADER h;
        memcpy(&h, msg.Bytes.data(), sizeof(h));
        EXPECT_EQ(h.Rounds, 0);
        EXPECT_EQ(h.NotifyMsgRateLimitNum, (sizes[m] - 8) / 32);
    }
    QN_RATE_LIMIT_REPORT_STATE r;
    memcpy(&r, s_Notices[0].Bytes.data() + 8, sizeof(r));
    EXPECT_EQ(r.CustomerId, 5u);
    EXPECT_EQ(r.RateLimitId, 1u);
    // The bucket was full when the 10 s began, so the whole refill of 100000 bytes lies above the
    // burst and is reported as surplus.
    EXPECT_EQ(r.BucketSurplus, 100000) << "10 s at 10000 B/s";
    EXPECT_EQ(Bucket(Mid(5, 1)).Tc, 1000) << "trimmed back to the burst";

    QN_CtlRLFlush();
    s_Notices.clear();
    // The clock has not moved since the last report. The refusal leaves the round number alone, as
    // the next accepted report is round 1.
    _QN_RateLimitReport();
    EXPECT_TRUE(s_Notices.empty()) << "a report in the same millisecond is refused";
    s_Now += 1;
    _QN_RateLimitReport();
    ASSERT_EQ(s_Notices.size(), 1u);
    // An empty table still sends a message, made of the header alone.
    EXPECT_EQ(s_Notices[0].Bytes.size(), 8u);
    EXPECT_EQ(static_cast<uint8_t>(s_Notices[0].Bytes[1]), 1) << "the next round";

    // Report interval 0 hands the report to the datapath's timer.
    s_Notices.clear();
    // One millisecond further, so that the silence below comes from the report interval and not
    // from the refusal within the same millisecond.
    s_Now += 1;
    QN_RateLimitReport();
    EXPECT_TRUE(s_Notices.empty());
    QN_RateLimitReportIntervalSet(0);
    // Sends although the clock equals that of the call before: with a non-zero interval that call
    // did nothing, not even note the time of a report.
    QN_RateLimitReport();
    EXPECT_EQ(s_Notices.size(), 1u);
}

TEST_F(RateLimitTest, ConfigurationOpsAndCodes)
{
    ASSERT_EQ(Add(7, 1, 1000, 500000000000ULL), 0);
    EXPECT_EQ(Bucket(Mid(7, 1)).CBS, 400000000000ULL) << "capped at add";
    {
        QN_CONF_RATELIMIT u;
        memset(&u, 0, sizeof(u));
        u.CustomerId = 7;
        u.RateLimitId = 1;
        // The largest value would turn negative in signed token arithmetic; the update path has to
        // cap it like the add path does.
        u.CBS = UINT64_MAX;
        u.Flags = QN_RATELIMIT_UPDATE_CBS;
        EXPECT_EQ(QN_RateLimitUpdate(&u), 0);
        EXPECT_EQ(Bucket(Mid(7, 1)).CBS, 400000000000ULL) << "and at update";
    }
    {
        QN_CONF_RATELIMIT again;
        memset(&again, 0, sizeof(again));
        again.CustomerId = 7;
        again.RateLimitId = 1;
        // The plain add refuses ids that exist. QN_CtlRLAdd, used by the other tests, updates them
        // instead.
        EXPECT_EQ(QN_RateLimitAdd(&again), -QN_ERR_RATELIMIT_EXIST);
    }
    // The sub-limit type is reserved for instances the check creates itself, so a configuration
    // may not ask for it.
    EXPECT_EQ(Add(7, 2, 1000, 1000, QN_RATELIMIT_TYPE_PERIP_SUB_SRC), -EINVAL);
    EXPECT_EQ(Add(7, 2, 1000, 1000, 9), -EINVAL);
    QN_RL_BONUS_TOKENS unknown = {99, 7, 10};
    EXPECT_EQ(QN_CtlRLBonusAdd(&unknown), -QN_ERR_RATELIMIT_NOT_EXIST);

    // A maximum of 0 stops new limits but leaves 7/1 in place. The second call asks for more than
    // the table can number and is cut down to QN_RATELIMIT_MID_MAX.
    QN_RateLimitMaxInstanceSet(0);
    EXPECT_EQ(Add(7, 3, 1000, 1000), -ENOMEM);
    QN_RateLimitMaxInstanceSet(0x200000);
    EXPECT_EQ(g_RateLimitTable.MaxRlMemId, QN_RATELIMIT_MID_MAX);
    ASSERT_EQ(Add(7, 3, 1000, 1000), 0);

    // Update with another type replaces the instance by a fresh one.
    QN_CONF_RATELIMIT c;
    memset(&c, 0, sizeof(c));
    c.CustomerId = 7;
    c.RateLimitId = 3;
    c.Type = QN_RATELIMIT_TYPE_DSTIP_HASH;
    c.BucketRate = 5;
    // Only the type is flagged, yet the rate of 5 takes effect below: a change of type builds a
    // new instance from the whole configuration, so a caller has to send all its values again.
    c.Flags = QN_RATELIMIT_UPDATE_TYPE;
    EXPECT_EQ(QN_CtlRLAdd(&c, nullptr), 0);
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(7, 3);
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->Type, QN_RATELIMIT_TYPE_DSTIP_HASH);
    EXPECT_EQ(rl->Bucket.BucketRate, 5u);
    // A destination type needs the per-address table of row 1, which the plain limit had no use
    // for; the tables come with the new instance.
    EXPECT_NE(rl->PerIpTbl[1], nullptr);
    _QN_RateLimitPut(rl);

    // A deleted instance stays reachable by its mid while a holder keeps it; its ids no longer
    // name it.
    rl = _QN_RateLimitGet(7, 3);
    const uint32_t held = rl->mid;
    EXPECT_EQ(QN_CtlRLDelete(7, 3, nullptr), 0);
    // Deleting what is already gone succeeds too, so a repeated request is harmless.
    EXPECT_EQ(QN_CtlRLDelete(7, 3, nullptr), 0);
    uint32_t mid = 0;
    EXPECT_EQ(QN_RateLimitMemIndexGet(7, 3, &mid), -1);
    QN_RATE_LIMIT *same = _QN_RateLimitGetByMID(held);
    EXPECT_EQ(same, rl);
    if (same != nullptr)
        _QN_RateLimitPut(same);
    // This puts the last reference. Only now is the instance gone and its mid invalid.
    _QN_RateLimitPut(rl);
    EXPECT_EQ(_QN_IsRateLimitValidUnref(held), nullptr);
}

// The agent configures a limit again while a packet check still holds the one it replaces or
// removed: the new configuration is a limit of its own that outlives the check.
TEST_F(RateLimitTest, ALimitConfiguredAgainWhileTheOldOneIsHeldTakesEffect)
{
    struct Row {
        const char *Name;
        bool Delete; // deleted first, then added; else replaced by an update of another type
    } rows[] = {{"deleted and added again", true}, {"updated to another type", false}};
    uint32_t id = 10;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        // Each row uses ids of its own, so the limit the first row leaves behind does not affect
        // the second.
        id++;
        ASSERT_EQ(Add(7, id, 1000, 1000), 0);
        QN_RATE_LIMIT *check = _QN_RateLimitGet(7, id); // a packet check in progress
        ASSERT_NE(check, nullptr);
        const uint32_t oldMid = check->mid;
        QN_CONF_RATELIMIT c;
        memset(&c, 0, sizeof(c));
        c.CustomerId = 7;
        c.RateLimitId = id;
        c.BucketRate = 5000;
        c.CBS = 2000;
        c.Type = QN_RATELIMIT_TYPE_SRCIP_HASH;
        if (r.Delete) {
            ASSERT_EQ(QN_CtlRLDelete(7, id, nullptr), 0);
        } else {
            // An update replaces the old instance within one call, which the acknowledgement
            // reports as an update. After a delete the same ids count as new.
            c.Flags = QN_RATELIMIT_UPDATE_TYPE | QN_RATELIMIT_UPDATE_BUCKET_RATE | QN_RATELIMIT_UPDATE_CBS;
        }
        QN_CONF_ACK ack;
        memset(&ack, 0, sizeof(ack));
        EXPECT_EQ(QN_CtlRLAdd(&c, &ack), 0);
        EXPECT_EQ((ack.Flags & QN_CONF_ACK_IS_UPDATE) != 0, !r.Delete) << "a new limit after a delete";
        _QN_RateLimitPut(check); // the check ends: the old instance goes
        // Looked up after the old instance has gone on purpose. Old and new share their ids, so
        // releasing the old one by ids alone would take the new one out of the table with it.
        const uint32_t mid = Mid(7, id);
        ASSERT_NE(mid, 0U) << "the limit is configured";
        // The old instance still occupied its mid when the new one was made, so the two must
        // differ.
        EXPECT_NE(mid, oldMid);
        EXPECT_EQ(Bucket(mid).BucketRate, 5000U);
        QN_RATE_LIMIT *now = _QN_RateLimitGet(7, id);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->Type, QN_RATELIMIT_TYPE_SRCIP_HASH);
        _QN_RateLimitPut(now);
    }
}

TEST_F(RateLimitTest, TextCommands)
{
    struct Case {
        const char *Text;
        int Want;
    } cases[] = {
        {"add id=7 customerid=3 BucketRate=500 CBS=900", 0},
        {"ADD I=7 C=3 bucketrate=0x10 cbs=010 trailing", 0}, // an update in place
        {"add id=8 customerid=3 Type=6", -EINVAL},
        {"add id=8 customerid=3 colour=1", -EINVAL},
        {"add id=8 customerid=3 BucketRate=", -EINVAL},
        {"delete id=99 customerid=3", 0},
        {"config report_interval=5 reclaim_interval=60", 0},
        {"config colour=5", -EINVAL},
        {"bogus id=1", -QN_ERR_RATELIMIT_UNKNOWN_CMD},
        {"", -EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_RateLimitCmdHandle(c.Text, static_cast<int>(strlen(c.Text))), c.Want) << c.Text;
    QN_RATE_LIMIT *rl = _QN_RateLimitGet(3, 7);
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->Type, 0);
    EXPECT_EQ(rl->Bucket.BucketRate, 16u);
    EXPECT_EQ(rl->Bucket.CBS, 8u);
    _QN_RateLimitPut(rl);
    // When a config command carries two settings the later one wins: the reclaim interval becomes
    // 60, while the report interval keeps its value of 10.
    EXPECT_EQ(QN_RateLimitReclaimIntervalGet(), 60);
    EXPECT_EQ(QN_RateLimitReportIntervalGet(), 10) << "one setting a command";
    // The length is passed explicitly and must match the text, here 24 characters.
    EXPECT_EQ(QN_RateLimitCmdHandle("config report_interval=0", 24), 0);
    EXPECT_EQ(QN_RateLimitReportIntervalGet(), 0);
    // 259 characters in all. The command is well formed, so it is its length that gets it refused.
    const std::string longCmd = "add id=1 " + std::string(250, ' ');
    EXPECT_EQ(QN_RateLimitCmdHandle(longCmd.c_str(), static_cast<int>(longCmd.size())), -EINVAL);
    EXPECT_EQ(QN_RateLimitCmdHandle("flush", 5), 0);
    EXPECT_EQ(g_RateLimitTable.NormalNum, 0u);
}

TEST_F(RateLimitTest, PrintsAndTableSummary)
{
    ASSERT_EQ(Add(8, 1, 1000, 2000), 0);
    char buf[512];
    // Mid 0 is accepted and returns 0, while an unused mid is an error that leaves an empty string
    // and not the text of an earlier call.
    EXPECT_EQ(QN_RateLimitPrintf(0, buf, sizeof(buf)), 0);
    EXPECT_EQ(QN_RateLimitPrintf(77, buf, sizeof(buf)), -QN_ERR_RATELIMIT_NOT_EXIST);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(QN_RateLimitPrintf(Mid(8, 1), buf, sizeof(buf)), 0);
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the timestamp and what follows open.
    EXPECT_EQ(std::string(buf).rfind("Id=8.1(ref=1 ) Mid=1 Type=0 BucketRate=1000(Bps) CBS=2000(B) TimestampMs=", 0),
              0u)
        << buf;
    char small[40];
    EXPECT_EQ(QN_RateLimitPrintf(Mid(8, 1), small, sizeof(small)), 0);
    // The text is cut to fit, with the last byte kept for the terminator: 40 - 1 = 39 characters.
    EXPECT_EQ(strlen(small), 39u);
    EXPECT_GT(QN_RateLimitTblInfoPrintf(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf),
              "RateLimitInstance Max: 1048576\tRateLimitBlock Number: 1\nRateLimit Number(normal/perip): "
              "1/0\nReportInterval: 10\tReclaimInterval: 600\t Next MemId:2\n" +
                  std::string(51, '-'));
}

TEST_F(RateLimitTest, FullConfigurationDeletesWhatWasNotResent)
{
    qntest::FullConfigScope transactions;
    // The first transaction starts from an empty table and sends both limits, so its end has
    // nothing to delete.
    ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
    ASSERT_EQ(Add(9, 1, 1000, 1000), 0);
    ASSERT_EQ(Add(9, 2, 1000, 1000), 0);
    QN_DpFullConfigOps()->End();
    for (bool end : {true, false}) {
        ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
        EXPECT_EQ(Add(9, 1, 1000, 1000), 0); // re-sent: an update
        if (end) {
            QN_DpFullConfigOps()->End();
        } else {
            // Stopping abandons the transaction: the End after it finds none open and deletes
            // nothing, so limit 9/2 survives although it was not sent again.
            QN_RateLimitFullConfigStop();
            QN_DpFullConfigOps()->End();
        }
        EXPECT_NE(Mid(9, 1), 0u);
        EXPECT_EQ(Mid(9, 2) != 0, !end) << end;
        if (end) {
            // Puts back the limit the first pass has deleted, since the second pass needs it to
            // show that it stays.
            ASSERT_EQ(Add(9, 2, 1000, 1000), 0);
        }
    }
}

// Packet checks on several threads against adds, deletes, flushes and reclaims: references and
// sub-limit chains stay consistent (run under ASan too).
TEST_F(RateLimitTest, ChecksAgainstConfigurationChanges)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; t++) {
        // The flag is shared by reference and must outlive the threads, which the joins below
        // ensure. The thread number is captured by value, because the loop goes on changing it.
        checkers.emplace_back([&stop, t] {
            // Look-ups run under RCU, so each thread registers before its first check and leaves
            // after its last.
            QN_RcuRegisterThread();
            uint32_t n = 0;
            while (!stop.load()) {
                // Fifty source addresses per thread, distinct between threads, keep sub-limits
                // being created while the main thread removes them.
                uint8_t src[16] = {10, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(n % 50)}, dst[16] = {10, 1};
                QN_RL_STATUS s;
                memset(&s, 0, sizeof(s));
                s.Entry[0] = {11, n % 4 + 1, 0, 0, 0};
                // Every packet names limit 5, so all threads compete for one instance, while the
                // first entry moves through limits 1 to 4.
                s.Entry[1] = {11, 5, 0, 0, 0};
                _QN_RateLimitCheck(1, src, dst, n & 1, static_cast<int>(n % 4), 100, &s);
                QN_RateLimitFlowThrottle(&s);
                n++;
            }
            QN_RcuUnregisterThread();
        });
    }
    // Interval 0 lets a sub-limit be reclaimed almost as soon as it is idle, which makes reclaims
    // collide with checks that are just using it.
    QN_RateLimitReclaimIntervalSet(0);
    for (int round = 0; round < 200; round++) {
        // The id modulo 4 gives types 0 to 3, so plain, source, destination and combined limits
        // are all present in each round.
        for (uint32_t id = 1; id <= 5; id++)
            Add(11, id, 100000, 5000, static_cast<uint8_t>(id % 4), 1000, 1000);
        _QN_PerIpRateLimitRecalim();
        if (round % 3 == 0)
            QN_CtlRLFlush();
        else
            for (uint32_t id = 1; id <= 5; id++)
                QN_CtlRLDelete(11, id, nullptr);
        s_Now += 7;
    }
    // The flag has to be set before the joins, or they would wait forever. The counts are read
    // after them, when no checker can still hold a reference.
    stop = true;
    for (auto &t : checkers)
        t.join();
    QN_CtlRLFlush();
    EXPECT_EQ(g_RateLimitTable.NormalNum, 0u);
    EXPECT_EQ(g_RateLimitTable.PerIpNum, 0u);
    // A set bit is a local id in use. One left here would be a sub-limit that was freed without
    // returning its id.
    for (uint32_t w = 0; w < 4; w++)
        EXPECT_EQ(g_RateLimitTable.LocalId[w].load(), 0u) << "every local id returned";
}

// A sub-limit made just as its parent's per-address table goes (here the clock the creation
// reads takes it away) joins no chain: it is not handed out, and its id and memory return at once.
QN_RATE_LIMIT *s_Vanishing = nullptr;
QN_RATE_LIMIT_PERIP_TBL *s_Taken = nullptr;

uint64_t TableTakingClock()
{
    // The second condition makes this happen once. Another reading would otherwise overwrite
    // s_Taken with null and lose the table.
    if (s_Vanishing != nullptr && s_Taken == nullptr) {
        s_Taken = s_Vanishing->PerIpTbl[0];
        s_Vanishing->PerIpTbl[0] = nullptr;
    }
    return s_Now.load();
}

TEST_F(RateLimitTest, ASubLimitWhoseTableWentMeanwhileIsNotKept)
{
    ASSERT_EQ(Add(3, 31, 100000, 100000, QN_RATELIMIT_TYPE_SRCIP_HASH, 500, 700), 0);
    QN_RATE_LIMIT *parent = _QN_RateLimitGetByMID(Mid(3, 31));
    ASSERT_NE(parent, nullptr);
    const uint8_t addr[16] = {10, 0, 0, 9};
    s_Vanishing = parent;
    s_Taken = nullptr;
    QN_RateLimitClockSet(TableTakingClock);
    QN_RATE_LIMIT *sub = _QN_PerIpSubRateLimitGet(parent, 0, 1, addr);
    // The ordinary clock returns before anything else is done, so that the table disappears within
    // the one creation under test.
    QN_RateLimitClockSet(TestClock);
    s_Vanishing = nullptr;
    ASSERT_NE(s_Taken, nullptr) << "the table went during the creation";
    EXPECT_EQ(sub, nullptr);
    if (sub != nullptr)
        _QN_RateLimitPut(sub);
    EXPECT_EQ(g_RateLimitTable.PerIpNum, 0u) << "no instance kept";
    EXPECT_EQ(g_RateLimitTable.LocalId[0].load(), 0u) << "its local id returned";
    {
        // The table goes back under the parent's lock, since it is the parent that frees it in the
        // end. The guard's scope closes before the next look-up.
        QN_SpinGuard g(&parent->Lock);
        parent->PerIpTbl[0] = s_Taken;
    }
    s_Taken = nullptr;
    // With its table back the address gets a chained sub-limit on local id 0.
    sub = _QN_PerIpSubRateLimitGet(parent, 0, 1, addr);
    ASSERT_NE(sub, nullptr);
    // The id is the flag combined with the local number. A bare flag therefore means local id 0,
    // the one the failed attempt had taken and returned.
    EXPECT_EQ(sub->RateLimitId, QN_RL_LOCAL_ID_FLAG);
    EXPECT_EQ(sub->InChain, 1);
    _QN_RateLimitPut(sub);
    _QN_RateLimitPut(parent);
}

// A flush is an ordinary request of the configuration: it empties the table and logs no error.
TEST_F(RateLimitTest, AFlushIsNoError)
{
    // Created before the flush so that its messages are caught.
    qntest::LogCapture log{QN_LOG_MOD_RATELIMIT};
    ASSERT_EQ(Add(3, 32, 1000, 1000), 0);
    QN_CtlRLFlush();
    EXPECT_EQ(g_RateLimitTable.NormalNum, 0u);
    EXPECT_EQ(log.CountAt(QN_LOG_LEVEL_ERROR, "ratelimit Flush"), 0);
}

} // namespace

// The pipeline's rate-limit step for a flow whose rule names a rate limit: outbound TCP data
// passes while the bucket is green, is passed and throttled (the flow's zero-window mark and
// the mid the engine is told) once it turns yellow, is dropped when red, and passes unthrottled
// again after a refill.
class RateLimitPipeline : public RateLimitTest {
protected:
    // The base fixture comes first because it registers the thread and starts the timer module.
    // The flow module is started last and stopped first, so the rules and sets are there for as
    // long as flows exist.
    void SetUp() override
    {
        RateLimitTest::SetUp();
        QN_OpaquePacketCacheInit();
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0); // the rule engine's sets
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_DpKeyInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
    }
    void TearDown() override
    {
        QN_FlowExit();
        QN_DpKeyExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_OpaquePacketCacheRelease();
        RateLimitTest::TearDown();
    }
};

TEST_F(RateLimitPipeline, RuleLimitThrottlesThenDropsOutboundData)
{
    ASSERT_EQ(Add(4, 9, 1000, 1000), 0);
    const uint32_t mid = Mid(4, 9);
    QN_RULE_ENTRY *rule = QN_GetRuleEntry(0, 0);
    ASSERT_NE(rule, nullptr);
    // A limit is found by customer and id together: the rule supplies customer 4, its actions
    // supply id 9.
    rule->CustomerId = 4;
    // The rule's decoded actions carry its limits: outbound limit 9 for this test.
    QN_RULE_ACTIONS *acts = QN_RcuDereference(rule->Actions);
    ASSERT_NE(acts, nullptr);
    const uint32_t savedOut = acts->OutboundRateLimitId;
    acts->OutboundRateLimitId = 9;
    // The actions belong to the rule and outlive this test body. The destructor restores the old
    // id even when a failed assertion leaves early.
    struct Restore {
        QN_RULE_ACTIONS *A;
        uint32_t Out;
        ~Restore() { A->OutboundRateLimitId = Out; }
    } restore{acts, savedOut};
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    ASSERT_NE(d, nullptr);
    QN_FLOW *f = &d->Flow[0];
    d->Flow[1].Flags1 |= QN_FLOW_F1_IS_REV;
    // Type 0 and index 0 lead the flow to the entry changed above. With other values the limit
    // would not be found and each packet would pass.
    f->RuleTblType = 0;
    f->RuleIdx = 0;
    f->Key.Ip.V4.SrcAddr = qnflow::Addr4("10.0.0.1");
    d->Flow[1].Key.Ip.V4.SrcAddr = qnflow::Addr4("10.0.0.2");
    QN_RL_INFO info;
    memset(&info, 0, sizeof(info));
    info.Side = 0;
    info.EthType = QN_ETH_TYPE_IPV4;
    info.InType = QN_CONF_DP_IF_TYPE_LAN;
    info.InId = 1;
    info.OutType = QN_CONF_DP_IF_TYPE_WAN;
    info.OutId = 1;
    // LAN in and WAN out make the packet outbound, so the outbound limit applies.
    ASSERT_EQ(_QN_RatelimitDirection(f, &info), 1);

    // 540-byte segments against a 1000-byte burst: green, green, yellow (throttle), yellow, red.
    struct Step {
        uint64_t Advance;
        int Pass;
        uint32_t ThrottleMid;
    } steps[] = {{0, 1, 0}, {0, 1, 0}, {0, 1, mid}, {0, 1, mid}, {0, 0, mid}, {3000, 1, 0}};
    // A packet is judged by the mark it finds and charged afterwards. From 1000 the four charges
    // of 540 leave 460, -80, -620 and -1160. The third packet is therefore the first to meet
    // yellow, and the fifth meets red, below -1000. It is dropped, and 3 s at 1000 B/s then lift
    // Tc above the green threshold of 200.
    int n = 0;
    for (const Step &s : steps) {
        s_Now += s.Advance;
        // 20 bytes of IP header, 20 of TCP and 500 of payload make the 540 that are charged. The
        // flags are PSH and ACK, so the packet counts as data.
        QN_OPAQUE_PACKET *p =
            qnflow::Packet(qnflow::Ip4(6, qnflow::Cat(qnflow::Tcp(40000, 443, 0x18), qnflow::Bytes(500, 0x5a))));
        ASSERT_NE(p, nullptr);
        // Preset to a value that is no expected mid, so that the zeros below show the function has
        // written both.
        uint32_t rl = 7, rev = 7;
        EXPECT_EQ(_QN_RatelimitProcess(p, f, &info, &rl, &rev) != 0, s.Pass != 0) << "packet " << n;
        EXPECT_EQ(rl, s.ThrottleMid) << "packet " << n;
        EXPECT_EQ(rev, 0u);
        EXPECT_EQ((p->PacketFlags & QN_PKT_FLAG_CURR_0WIN) != 0, s.ThrottleMid != 0) << "packet " << n;
        // The packet remains the caller's in either case, so a dropped one is released here as
        // well.
        QN_OpaquePacketDestory(p);
        n++;
    }
    // Gives the flow back before TearDown stops the flow module it came from.
    QN_DualFlowUnref(d);
    rule->RateLimitId[1] = 0;
    rule->CustomerId = 0;
}
