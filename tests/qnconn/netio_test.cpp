// Packet I/O: header checks (one broken field a row), the hand-over decision, the flow hash,
// the SYN MSS clamp on transmit, IPv4 reassembly against the original bytes, and the header
// helpers.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qnconn/base/dp_stats.h"
#include "qnconn/netio/dns_relay.h"
#include "qnconn/netio/ip_frag.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/qn_global_args.h"
#include "qnconn/uspace_datapath.h"
#include "tessel/common/checksum.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/toeplitz.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/service/loopback_port.h"
#include "tests/tessel/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One packet as the output function received it. Data is a copy, so a row can compare it after the
// datapath has gone on, and Arg is either QN_USPACE_OUT_ARG_NONE or the checksum flag with a
// segment size shifted in above it.
struct Sent {
    int Direction;
    Bytes Data;
    int Arg;
};
// Written by the processor thread, read by the test once WaitSent has seen them.
std::mutex s_SentLock;
// Shared by the whole suite: SetUp empties it before each test, and the table tests that read
// index 0 empty it again for every row, so that s_Sent[0] is that row's packet and not a leftover.
std::vector<Sent> s_Sent;

// Stands in for the TUN write. It must take s_SentLock itself, so a test that still holds that
// lock while it sends on its own thread would block here. Returning 0 reports the write as done.
int Capture(int Direction, const uint8_t *Data, uint32_t Length, int Arg)
{
    std::lock_guard<std::mutex> g(s_SentLock);
    s_Sent.push_back({Direction, Bytes(Data, Data + Length), Arg});
    return 0;
}

// Reads one datapath counter, or 0 while no statistics block is published. Counters run on through
// the whole suite, so tests take a value first and compare the difference, never the absolute
// number.
uint64_t StatGet(uint32_t Index)
{
    QN_STATS *s = __atomic_load_n(&g_QnStats, __ATOMIC_ACQUIRE);
    return s != nullptr ? __atomic_load_n(&QN_StatsCounters(s)[Index], __ATOMIC_RELAXED) : 0;
}

// Waits (with a deadline) until N packets were written; the number written.
size_t WaitSent(size_t N)
{
    // 500 rounds of 10 ms give about 5 seconds. The loop ends as soon as N or more are there, so a
    // caller that asks for 1 and compares with 1 also notices a second packet that has already
    // arrived. After the deadline the count so far is returned and the caller's assertion fails.
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> g(s_SentLock);
            if (s_Sent.size() >= N)
                return s_Sent.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(s_SentLock);
    return s_Sent.size();
}

// The datapath started as the datapath process starts it, with the test's output function.
class NetIo : public ::testing::Test {
protected:
    // Runs once for all the tests, so they share one running datapath, its counters, its
    // reassembly table and its configuration. A test that changes one of these has to put it back.
    // The timer module, the dispatch owner and the ports are set before the datapath starts.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, QN_TimerModuleInit(nullptr));
        QN_DispatchServerSetOwner(getuid());
        uint16_t d = 0, n = 0, i = 0;
        // Three separate draws can return the same port, so all are drawn again until none is 0
        // and no two are equal.
        while (d == 0 || n == 0 || i == 0 || d == n || d == i || n == i) {
            d = qntest::FreeLoopbackPort();
            n = qntest::FreeLoopbackPort();
            i = qntest::FreeLoopbackPort();
        }
        QN_DispatchSetServerPort(d, n);
        QN_ImcSetServerPort(i, 0);
        QN_USPACE_DATAPATH_CFG cfg = {};
        cfg.OutputFunc = Capture;
        ASSERT_EQ(0, QN_UspaceDatapathInit(&cfg));
    }
    static void TearDownTestSuite()
    {
        // The release is expected to return the number of reassembly buckets. The tests that call
        // QN_IpFragExit to drop held fragments call QN_IpFragInit straight after, so that the
        // table is up again when this runs.
        EXPECT_EQ(QN_IPFRAG_BUCKETS, QN_UspaceDatapathRelease());
        QN_DispatchServerSetOwner(QN_DISPATCH_NO_OWNER);
        QN_TimerModuleExit();
    }
    void SetUp() override { s_Sent.clear(); }
};

// Stores V in network byte order whatever the host's order: 0x1234 at offset 4 gives B[4] = 0x12
// and B[5] = 0x34. There is no bounds check, so B must already hold Off + 2 bytes.
void Put16(Bytes &B, size_t Off, uint16_t V)
{
    B[Off] = static_cast<uint8_t>(V >> 8);
    B[Off + 1] = static_cast<uint8_t>(V);
}

// The reverse of Put16, with the same need for Off + 2 bytes.
uint16_t Get16(const Bytes &B, size_t Off)
{
    return static_cast<uint16_t>(B[Off] << 8 | B[Off + 1]);
}

// IPv4 packet: 20-byte header, the given protocol and transport bytes.
Bytes Ip4(uint8_t Proto, const Bytes &L4, const char *Src = "10.0.0.1", const char *Dst = "10.0.0.2")
{
    // The vector starts zeroed, which leaves the fragment word at 0 (a whole datagram) and the
    // checksum field at 0, as the sum below needs. The default fields make a packet that the
    // header checks accept, so a test row has to break just one thing.
    Bytes b(20 + L4.size());
    b[0] = 0x45;
    // The field has 16 bits, so more than 65515 transport bytes wrap it. Such a datagram is of use
    // only as a source of bytes for Fragment, which builds new headers.
    Put16(b, 2, static_cast<uint16_t>(b.size()));
    Put16(b, 4, 0x1234);
    b[8] = 64;
    b[9] = Proto;
    inet_pton(AF_INET, Src, &b[12]);
    inet_pton(AF_INET, Dst, &b[16]);
    if (!L4.empty())
        memcpy(&b[20], L4.data(), L4.size());
    // Computed last, when the other header fields are in place. The result is already in the byte
    // order it has in memory, so it is copied with memcpy; Put16 would swap its bytes on a
    // little-endian host.
    uint16_t c = QN_CsumIpFast(b.data(), 20);
    memcpy(&b[10], &c, 2);
    return b;
}

// The IPv6 counterpart of Ip4. Next names whatever Rest begins with, a transport or an extension
// header. The length field counts Rest without the 40-byte header, and there is no header checksum
// to renew when a test edits a field.
Bytes Ip6(uint8_t Next, const Bytes &Rest, const char *Src = "2001:db8::1", const char *Dst = "2001:db8::2")
{
    Bytes b(40 + Rest.size());
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint16_t>(Rest.size()));
    b[6] = Next;
    b[7] = 64;
    inet_pton(AF_INET6, Src, &b[8]);
    inet_pton(AF_INET6, Dst, &b[24]);
    if (!Rest.empty())
        memcpy(&b[40], Rest.data(), Rest.size());
    return b;
}

// A UDP datagram with filler payload. The length field counts the 8-byte header too, so Udp(10)
// says 18. The checksum stays 0, which over IPv4 means that none was computed, so tests may change
// the payload freely.
Bytes Udp(size_t Payload, uint16_t Sport = 1000, uint16_t Dport = 9)
{
    Bytes u(8 + Payload, 0xab);
    Put16(u, 0, Sport);
    Put16(u, 2, Dport);
    Put16(u, 4, static_cast<uint16_t>(u.size()));
    Put16(u, 6, 0);
    return u;
}

// A 24-byte TCP header whose only option is the MSS, so the data offset is 6 words. The MSS value
// sits at byte 22 here and at byte 42 behind a 20-byte IPv4 header. With Syn false the flags are a
// plain ACK with the same option. The checksum is left 0 and is not valid as it stands.
Bytes TcpSyn(uint16_t Mss, bool Syn = true)
{
    Bytes t(24, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 80);
    t[12] = 6 << 4;
    t[13] = Syn ? 0x02 : 0x10;
    Put16(t, 14, 65535);
    t[20] = 2;
    t[21] = 4;
    Put16(t, 22, Mss);
    return t;
}

// Sums the segment with its checksum field included, then adds the pseudo header; a right checksum
// makes the result 0. The length comes from the buffer and not from the IP header, so P must end
// where the packet ends.
bool TcpV4ChecksumOk(const Bytes &P)
{
    uint32_t hl = (P[0] & 0xf) * 4U, len = static_cast<uint32_t>(P.size()) - hl;
    uint32_t s, d;
    memcpy(&s, &P[12], 4);
    memcpy(&d, &P[16], 4);
    return QN_CsumTcpV4Magic(static_cast<uint16_t>(len), s, d, QN_CsumPartial(&P[hl], static_cast<int>(len), 0)) == 0;
}

// Hands a packet in as the local host's, with no offload flag, so its checksum is taken as final.
// The result tells only whether the packet was taken; the write follows on the processor thread,
// which is why callers use WaitSent before they look at s_Sent.
int EnterLocal(const Bytes &P)
{
    return QN_UspaceNetIoPktProcess(0, 0, 255, P.data(), static_cast<uint32_t>(P.size()), 0);
}

// The same entry with the RX kind, which makes the packet count as input from the WAN.
int EnterWan(const Bytes &P)
{
    return QN_UspaceNetIoPktProcess(QN_NETIO_PKT_KIND_RX, 0, 255, P.data(), static_cast<uint32_t>(P.size()), 0);
}

// Each row builds a packet, enters it as local and checks three things: the return code, whether
// the IP header counter moved, and what was written. Rows that are taken must come out byte for
// byte as they went in.
TEST_F(NetIo, HeaderChecksOneBrokenFieldARow)
{
    struct Case {
        const char *Name;
        std::function<Bytes()> Make;
        int Expect; // 0: taken and sent on; negative: not taken, nothing sent
        // Taken, then refused further on with this counter raised (nothing sent); 0: none.
        uint32_t RefusedBy = 0;
        // A broken IP header of either family counts as one.
        bool IpHdrCounted = false;
    };
    const Case cases[] = {
        {"whole UDP", [] { return Ip4(17, Udp(10)); }, 0},
        {"19 bytes", [] { return Bytes(19, 0x45); }, QN_ERR_PKT_TOO_SHORT},
        {"version 5",
         [] {
             Bytes b = Ip4(17, Udp(10));
             // Version 5 belongs to neither family, so this row is not counted as a broken IP
             // header. The checksum is not renewed after the edit, here or in the rows below; the
             // expected code names the edited field all the same.
             b[0] = 0x55;
             return b;
         },
         QN_ERR_PKT_BAD_VERSION_NIBBLE},
        {"header length 16",
         [] {
             Bytes b = Ip4(17, Udp(10));
             // Four words make a 16-byte header, below the minimum of 20.
             b[0] = 0x44;
             return b;
         },
         QN_ERR_PKT_BAD_HDR_LEN, 0, true},
        {"total length 19",
         [] {
             Bytes b = Ip4(17, Udp(10));
             // One byte less than the smallest header.
             Put16(b, 2, 19);
             return b;
         },
         QN_ERR_PKT_BAD_TOTAL_LEN, 0, true},
        {"header above total length",
         [] {
             Bytes b = Ip4(17, Udp(40));
             // Fifteen words make a 60-byte header against a total length of 40. The buffer holds
             // 20 + 8 + 40 = 68 bytes, so the header does lie within the data and only its
             // conflict with the total length can refuse the packet.
             b[0] = 0x4f;
             Put16(b, 2, 40);
             return b;
         },
         QN_ERR_PKT_BAD_TOTAL_LEN, 0, true},
        {"total length beyond data",
         [] {
             Bytes b = Ip4(17, Udp(10));
             // The buffer holds 38 bytes.
             Put16(b, 2, 100);
             return b;
         },
         QN_ERR_PKT_TRUNCATED, 0, true},
        {"multicast", [] { return Ip4(17, Udp(10), "10.0.0.1", "224.0.0.251"); }, QN_ERR_PKT_LINK_SCOPE},
        {"broadcast", [] { return Ip4(17, Udp(10), "10.0.0.1", "255.255.255.255"); }, QN_ERR_PKT_LINK_SCOPE},
        {"SSDP multicast", [] { return Ip4(17, Udp(10), "10.0.0.1", "239.255.255.250"); }, QN_ERR_PKT_LINK_SCOPE},
        {"class C edge", [] { return Ip4(17, Udp(10), "10.0.0.1", "223.255.255.255"); }, 0},
        {"TCP without header", [] { return Ip4(6, {}); }, -EPERM},
        {"TCP data offset 4",
         [] {
             Bytes t = TcpSyn(1460);
             // Four words are 16 bytes, less than a TCP header's 20. This comes back as -ENOENT,
             // while a segment with no bytes at all gives -EPERM.
             t[12] = 4 << 4;
             return Ip4(6, t);
         },
         -ENOENT},
        {"UDP length one short",
         [] {
             Bytes u = Udp(10);
             // The datagram has 18 bytes. The IP total length still agrees with the buffer, so
             // only the UDP length is wrong.
             Put16(u, 4, 17);
             return Ip4(17, u);
         },
         -EINVAL},
        {"ICMP 7 bytes", [] { return Ip4(1, Bytes(7, 0)); }, -EPERM},
        // Taken by packet I/O; the engine on the way to the WAN refuses an IPv4 packet whose
        // total length disagrees with its buffer.
        {"longer buffer than total",
         [] {
             Bytes b = Ip4(17, Udp(10));
             // 47 bytes of buffer for a total length of 38.
             b.resize(b.size() + 9, 0);
             return b;
         },
         0, QN_STATS_IDX_EngInIpLenMismatch},
        {"IPv6 UDP", [] { return Ip6(17, Udp(10)); }, 0},
        {"IPv6 39 bytes",
         [] {
             Bytes b = Ip6(17, Udp(10));
             // One byte short of the fixed header. Unlike the 19-byte row, which has the same
             // error code, this one raises the IP header counter.
             b.resize(39);
             return b;
         },
         QN_ERR_PKT_TOO_SHORT, 0, true},
        {"IPv6 payload beyond data",
         [] {
             Bytes b = Ip6(17, Udp(10));
             // Claims 300 bytes where 18 follow the header.
             Put16(b, 4, 300);
             return b;
         },
         QN_ERR_PKT_TRUNCATED, 0, true},
        {"IPv6 multicast", [] { return Ip6(17, Udp(10), "2001:db8::1", "ff02::1"); }, QN_ERR_PKT_LINK_SCOPE},
        {"IPv6 link-local", [] { return Ip6(17, Udp(10), "fe80::1", "fe80::2"); }, QN_ERR_PKT_LINK_SCOPE},
        {"neighbour solicitation",
         [] {
             Bytes i(24, 0);
             // ICMPv6 type 135. The addresses are global ones, so here it is the message type that
             // makes the packet link scope.
             i[0] = 135;
             return Ip6(58, i);
         },
         QN_ERR_PKT_LINK_SCOPE},
        {"echo request v6",
         [] {
             Bytes i(16, 0);
             // ICMPv6 type 128. The contrast with the row above shows that ICMPv6 as such is not
             // refused.
             i[0] = 128;
             return Ip6(58, i);
         },
         0},
        {"next header none",
         [] {
             Bytes r(8, 0);
             // An 8-byte hop-by-hop header followed by next header 59, which says that nothing
             // comes after it: there is no transport header to find.
             r[0] = 59;
             return Ip6(0, r);
         },
         QN_ERR_PKT_BAD_EXT_HDR},
        {"fragment header",
         [] {
             Bytes r(16, 0);
             // The fragment header names UDP and has offset 0 and no more-fragments bit. The
             // packet is sent on unchanged, with its fragment header still in place.
             r[0] = 17;
             return Ip6(44, r);
         },
         0},
    };
    // Rows run one after the other on the shared datapath, so both counters are read again for
    // each row and compared with a difference of one or none.
    for (const Case &c : cases) {
        s_Sent.clear();
        Bytes p = c.Make();
        // 0 stands for "no counter" in RefusedBy, so a counter whose index is 0 could not be named
        // in a row.
        const uint64_t refusedBefore = c.RefusedBy ? StatGet(c.RefusedBy) : 0;
        const uint64_t hdrBefore = StatGet(QN_STATS_IDX_L3BypassIpHdrCheckFail);
        EXPECT_EQ(c.Expect, EnterLocal(p)) << c.Name;
        EXPECT_EQ(hdrBefore + (c.IpHdrCounted ? 1 : 0), StatGet(QN_STATS_IDX_L3BypassIpHdrCheckFail)) << c.Name;
        if (c.RefusedBy) {
            // The refusal happens after the entry has returned 0, so the counter is polled for up
            // to about 5 seconds. Reading it at once could still see the old value.
            for (int i = 0; i < 500 && StatGet(c.RefusedBy) == refusedBefore; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(refusedBefore + 1, StatGet(c.RefusedBy)) << c.Name;
            EXPECT_TRUE(s_Sent.empty()) << c.Name;
        } else if (c.Expect == 0) {
            ASSERT_EQ(1U, WaitSent(1)) << c.Name;
            EXPECT_EQ(p, s_Sent[0].Data) << c.Name << ": leaves unchanged";
        } else {
            EXPECT_TRUE(s_Sent.empty()) << c.Name << ": a packet not taken is not written";
        }
    }
}

TEST_F(NetIo, WhatCannotFitIsNotTaken)
{
    // One byte more than an IP total length can state. The same error answers a length of 0 on the
    // next line but one, even with a valid pointer.
    Bytes big(65536, 0);
    EXPECT_EQ(-EMSGSIZE, QN_UspaceNetIoPktProcess(0, 0, 255, big.data(), 65536, 0));
    EXPECT_EQ(-EMSGSIZE, QN_UspaceNetIoPktProcess(0, 0, 255, big.data(), 0, 0));
    // The largest IP packet still fits, with less head room.
    Bytes p = Ip4(17, Udp(65535 - 28));
    // 65507 bytes of payload, 8 of UDP and 20 of IPv4 make exactly 65535.
    EXPECT_EQ(0, EnterLocal(p));
    ASSERT_EQ(1U, WaitSent(1));
    EXPECT_EQ(p, s_Sent[0].Data);
}

TEST_F(NetIo, LocalPacketsLeaveTowardWanOne)
{
    EXPECT_EQ(0, EnterLocal(Ip4(17, Udp(10))));
    EXPECT_EQ(0, EnterWan(Ip4(17, Udp(10), "192.0.2.1", "10.0.0.2")));
    ASSERT_EQ(2U, WaitSent(2));
    // Only the packet entered first is looked at; of the one from the WAN the test asks no more
    // than that it was written too.
    EXPECT_EQ(1, s_Sent[0].Direction) << "local host's packet goes to WAN 1";
    EXPECT_EQ(QN_USPACE_OUT_ARG_NONE, s_Sent[0].Arg);
}

TEST_F(NetIo, WanInputCountsWhenTheWanIsMissing)
{
    uint64_t before = StatGet(QN_STATS_IDX_L3RxBypassNotFoundLanWan);
    // Without the default configuration there is no WAN to match, and both entries fail with
    // -ENOENT. Both raise the same counter, the local packet included, hence the + 2 below.
    QN_NetIoDefaultConfDel();
    EXPECT_EQ(-ENOENT, EnterWan(Ip4(17, Udp(10))));
    EXPECT_EQ(-ENOENT, EnterLocal(Ip4(17, Udp(10))));
    // Put back before the counters are compared, since the tests that follow need the WAN on this
    // same datapath.
    ASSERT_EQ(0, QN_NetIoDefaultConfAdd());
    EXPECT_EQ(before + 2, StatGet(QN_STATS_IDX_L3RxBypassNotFoundLanWan));
    EXPECT_TRUE(s_Sent.empty());
}

TEST_F(NetIo, SynMssIsClampedOnTransmitWithAGoodChecksum)
{
    struct Case {
        uint16_t Mss;
        bool Syn;
        uint16_t Expect;
    };
    // 1460 is the ceiling on this path: a SYN's 9000 is lowered to it, while 1460 and 1300 pass as
    // they are. The last row has no SYN bit, so its option is left at 9000.
    const Case cases[] = {{1460, true, 1460}, {1300, true, 1300}, {9000, true, 1460}, {9000, false, 9000}};
    for (const Case &c : cases) {
        s_Sent.clear();
        Bytes p = Ip4(6, TcpSyn(c.Mss, c.Syn));
        ASSERT_EQ(0, EnterLocal(p));
        ASSERT_EQ(1U, WaitSent(1));
        // Offset 42 is 20 bytes of IPv4, 20 of fixed TCP header and the option's kind and length
        // bytes.
        EXPECT_EQ(c.Expect, Get16(s_Sent[0].Data, 42)) << c.Mss;
        // The checksum is judged only where the clamp wrote a new one. TcpSyn leaves the field 0,
        // so a packet that passes unchanged still carries no valid sum.
        if (c.Expect != c.Mss) {
            EXPECT_TRUE(TcpV4ChecksumOk(s_Sent[0].Data));
        }
    }
}

// The host's SYN with its checksum left partial or complete: a clamped MSS is a new word under
// the sum, which the clamp computes in full (the output then asks the kernel to complete
// nothing); an MSS kept leaves the sum in the state it came in. Either way the receiver, behind
// the kernel's completion of what is left to it, sees a right checksum.
TEST_F(NetIo, SynMssClampLeavesTheChecksumRightWhetherItCamePartialOrComplete)
{
    struct Case {
        uint16_t Mss;
        uint16_t Expect;
    } cases[] = {{9000, 1460}, {1300, 1300}};
    for (const Case &c : cases) {
        for (bool partial : {false, true}) {
            SCOPED_TRACE(std::to_string(c.Mss) + (partial ? ", partial" : ", complete"));
            s_Sent.clear();
            Bytes p = Ip4(6, TcpSyn(c.Mss));
            uint32_t s, d;
            memcpy(&s, &p[12], 4);
            memcpy(&d, &p[16], 4);
            // A partial checksum is the folded sum of the pseudo header alone, not complemented.
            // The helper returns the complement, so the ~ takes it back. 24 is the TCP length.
            const uint16_t pseudo = static_cast<uint16_t>(~QN_CsumTcpV4Magic(24, s, d, 0));
            // Needs the checksum field to be 0 while it is summed, which TcpSyn ensures, so both
            // values are worked out before either is copied in.
            const uint16_t full = QN_CsumTcpV4Magic(24, s, d, QN_CsumPartial(&p[20], 24, 0));
            // The TCP checksum is at byte 16 of its header, so 20 + 16 = 36.
            memcpy(&p[36], partial ? &pseudo : &full, 2);
            ASSERT_EQ(0, QN_UspaceNetIoPktProcess(0, 0, 255, p.data(), static_cast<uint32_t>(p.size()),
                                                  partial ? QN_USPACE_PKT_F_CSUM_PARTIAL : 0));
            ASSERT_EQ(1U, WaitSent(1));
            Bytes out = s_Sent[0].Data;
            EXPECT_EQ(c.Expect, Get16(out, 42));
            // The "none" value is ruled out first, so that its bits are not read as flags.
            const bool left = s_Sent[0].Arg != QN_USPACE_OUT_ARG_NONE && (s_Sent[0].Arg & QN_USPACE_OUT_F_CSUM_PARTIAL);
            // Of the four combinations, only the 1300 SYN that came in partial should leave
            // partial. A clamped 9000 leaves complete even when it came in partial.
            EXPECT_EQ(partial && c.Expect == c.Mss, left);
            if (left) {
                // The field already holds the pseudo header's sum, so summing the segment with the
                // field included and folding gives the final checksum.
                const uint16_t done = QN_CsumFold(QN_CsumPartial(&out[20], 24, 0)); // the kernel's completion
                memcpy(&out[36], &done, 2);
            }
            EXPECT_TRUE(TcpV4ChecksumOk(out));
        }
    }
}

TEST_F(NetIo, LargeTcpLeavesWithAPartialChecksumForSegmentation)
{
    // An 8020-byte segment entered without any offload flag. It is written as one packet, so the
    // partial mark expected below was put on by the datapath and not by the caller.
    Bytes t(20 + 8000, 0x5a);
    t[12] = 5 << 4;
    t[13] = 0x10;
    Bytes p = Ip4(6, t);
    ASSERT_EQ(0, EnterLocal(p));
    ASSERT_EQ(1U, WaitSent(1));
    // Compared for equality: the argument has the flag and no segment size.
    EXPECT_EQ(QN_USPACE_OUT_F_CSUM_PARTIAL, s_Sent[0].Arg);
    uint32_t s, d;
    memcpy(&s, &p[12], 4);
    memcpy(&d, &p[16], 4);
    // The checksum field must hold the uncomplemented pseudo header sum over the 8020 TCP bytes,
    // the state from which whoever segments the packet can finish each piece.
    uint16_t want = static_cast<uint16_t>(~QN_CsumTcpV4Magic(8020, s, d, 0));
    uint16_t got;
    memcpy(&got, &s_Sent[0].Data[36], 2);
    EXPECT_EQ(want, got);
    // The entry's offload mark is carried to the output.
    s_Sent.clear();
    // A small UDP packet needs no segmentation, so here the flag in the output argument can come
    // only from the one given at entry.
    Bytes small = Ip4(17, Udp(10));
    ASSERT_EQ(0, QN_UspaceNetIoPktProcess(0, 0, 255, small.data(), static_cast<uint32_t>(small.size()),
                                          QN_USPACE_PKT_F_CSUM_PARTIAL));
    ASSERT_EQ(1U, WaitSent(1));
    EXPECT_EQ(QN_USPACE_OUT_F_CSUM_PARTIAL, s_Sent[0].Arg);
}

// The TCP flow's segment size reaches the TUN write with a partial checksum, the only case in
// which the kernel segments; a packet with a final checksum carries none.
TEST_F(NetIo, FlowSegmentSizeTravelsWithAPartialChecksum)
{
    struct Case {
        bool Partial;
        uint16_t SegSize;
        int Arg;
    } cases[] = {
        {true, 1360, QN_USPACE_OUT_F_CSUM_PARTIAL | 1360 << QN_USPACE_OUT_MSS_SHIFT},
        {true, 0xffff, QN_USPACE_OUT_F_CSUM_PARTIAL | 0xffff << QN_USPACE_OUT_MSS_SHIFT},
        {true, 0, QN_USPACE_OUT_F_CSUM_PARTIAL},
        {false, 1360, QN_USPACE_OUT_ARG_NONE},
    };
    // Builds the packet by hand and calls the output function directly, so that the flag and the
    // segment size are exactly those of the row, with no receive path to alter them.
    for (const Case &c : cases) {
        s_Sent.clear();
        Bytes t(20 + 100, 0x5a);
        t[12] = 5 << 4;
        t[13] = 0x10;
        Bytes p = Ip4(6, t);
        QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithRawBuf(2048, QN_OPAQUE_PACKET_SRC_DRV_RX);
        ASSERT_NE(nullptr, pkt);
        QN_ENV_PACKET *e = &pkt->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 128);
        memcpy(e->Tail, p.data(), p.size());
        e->Tail += p.size();
        // Tail and DataLen are advanced by hand and have to agree with each other.
        e->DataLen = static_cast<uint16_t>(p.size());
        // Offsets count from the start of the buffer: 128 bytes reserved, then 20 of IPv4 header,
        // so TCP starts at 148.
        e->L3Offset = 128;
        e->L4Offset = 148;
        e->L4Proto = 6;
        if (c.Partial)
            pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
        pkt->TcpSegSize = c.SegSize;
        // The packet is given away here; the test does not touch or free it afterwards.
        EXPECT_EQ(0, QN_UspaceOutPutFunc(pkt));
        ASSERT_EQ(1U, WaitSent(1));
        EXPECT_EQ(c.Arg, s_Sent[0].Arg) << c.SegSize;
        // The row with size 0xffff puts the most bits into the argument and so shows that the
        // shift leaves the sign bit alone.
        EXPECT_GE(s_Sent[0].Arg, QN_USPACE_OUT_ARG_NONE) << "a size never reads as a negative argument";
    }
}

// Checked twice: on the hash function with swapped arguments, and on two real packets, one for
// each direction of a flow. Both directions need the same hash so that they are handled as one
// flow.
TEST_F(NetIo, FlowHashIsSymmetric)
{
    uint32_t a = inet_addr("10.0.0.1"), b = inet_addr("10.0.0.2");
    EXPECT_EQ(QN_DoCalcToeplitzHashIPv4(a, b, htons(1000), htons(80)),
              QN_DoCalcToeplitzHashIPv4(b, a, htons(80), htons(1000)));
    QN_OPAQUE_PACKET *p1 = QN_OpaquePacketAllocWithBuf(256, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_OPAQUE_PACKET *p2 = QN_OpaquePacketAllocWithBuf(256, QN_OPAQUE_PACKET_SRC_OTHERS);
    Bytes f = Ip4(17, Udp(4, 1000, 80), "10.0.0.1", "10.0.0.2");
    Bytes r = Ip4(17, Udp(4, 80, 1000), "10.0.0.2", "10.0.0.1");
    // The forward and the reply packet go through the same steps. The header check comes first, as
    // it records in the packet what the hash step reads.
    for (auto [pkt, bytes] : {std::make_pair(p1, &f), std::make_pair(p2, &r)}) {
        QN_ENV_PACKET *e = &pkt->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 64);
        memcpy(QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(bytes->size())), bytes->data(), bytes->size());
        int taken = 0;
        ASSERT_EQ(0, _QN_PktInCheckAndSetPktInfo(pkt, &taken));
        ASSERT_EQ(0, QN_NetIoInitPktHash(pkt, htons(0x0800), QN_NETIO_TYPE_LOCAL, 1));
        // The flag shows that a hash was really stored; without this check two packets with no
        // hash could compare equal below.
        EXPECT_TRUE(QN_OpaquePacketHashIdxFlag(pkt));
    }
    EXPECT_EQ(QN_OpaquePacketHashIdx(p1), QN_OpaquePacketHashIdx(p2));
    QN_OpaquePacketDestory(p1);
    QN_OpaquePacketDestory(p2);
}

// Global argument 73, set as the agent sets it, decides whether a GTP-U packet's inner ports
// take part in its tuple: like every switch it is on when non-zero (its low byte is kept, the
// switch the key parser reads too), and an inner fragment never has them.
TEST_F(NetIo, GlobalArgumentSeventyThreeReachesTheTunnelTuple)
{
    Bytes tcp = TcpSyn(1400); // inner ports 40000 -> 80
    Bytes gtp = {0x30, 0xff, 0, 0, 0, 0, 0, 1};
    struct Inner {
        const char *Name;
        Bytes Packet;
        uint32_t L4At; // the inner transport header, from the inner IP header
    } inners[] = {
        {"inner IPv4", Ip4(6, tcp, "10.1.0.1", "10.1.0.2"), 20},
        {"inner IPv6", Ip6(6, tcp, "2001:db8:1::1", "2001:db8:1::2"), 40},
    };
    // Value is what the agent sets and Fragment marks the inner packet as a fragment. The ports
    // are the expected result, in host order: 0 for both means that they were left out of the
    // tuple.
    struct Case {
        uint32_t Value;
        bool Fragment;
        uint16_t Sport, Dport;
    } cases[] = {
        {0, false, 0, 0},         {1, false, 40000, 80},     {2, false, 40000, 80},
        {0xff, false, 40000, 80}, {0x1ff, false, 40000, 80}, // low byte 0xff
        {0x100, false, 0, 0},                                // low byte 0: off
        {1, true, 0, 0},          {0, false, 0, 0},
    };
    // The whole argument is zeroed first, so that fields not named here are not stack garbage.
    // Returns the setter's own result, 0 when it was accepted.
    auto setArg = [](uint32_t Value) {
        QN_GLOBAL_ARG a;
        memset(&a, 0, sizeof(a));
        a.Type = QN_CONF_GLOBAL_ARGS_BOOL_MATCH_INNER_5TUPLE;
        a.Lenth = 4;
        a.Value = Value;
        return QN_ConfGlobalArgs(&a);
    };
    for (const Inner &in : inners) {
        // The UDP payload is sized for the tunnel header plus the inner packet, and its filler is
        // then overwritten: the 8 tunnel bytes go to 20 + 8 = 28 and the inner packet to 36.
        Bytes outer = Ip4(17, Udp(gtp.size() + in.Packet.size(), 2152, 2152), "192.0.2.1", "192.0.2.2");
        memcpy(&outer[28], gtp.data(), gtp.size());
        memcpy(&outer[36], in.Packet.data(), in.Packet.size());
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(512, QN_OPAQUE_PACKET_SRC_OTHERS);
        ASSERT_NE(p, nullptr);
        QN_ENV_PACKET *e = &p->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 64);
        memcpy(QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(outer.size())), outer.data(), outer.size());
        // The tunnel offsets count from the start of the buffer and not from Data, so the distance
        // between the two is added to each. The inner IP header is at + 36 and the inner TCP
        // header 20 or 40 bytes further, by family.
        const uint16_t at = static_cast<uint16_t>(e->Data - e->Buf);
        QN_U_TUNNEL_INFO &t = p->UTunnelInfo;
        t.TunnelProto = 1;
        t.TunnelPayloadOffset = static_cast<uint16_t>(at + 36);
        t.InnerL3Offset = t.TunnelPayloadOffset;
        t.InnerL4Proto = 6;
        t.InnerL4Offset = static_cast<uint16_t>(t.TunnelPayloadOffset + in.L4At);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(in.Name) + ", value " + std::to_string(c.Value) +
                         (c.Fragment ? ", inner fragment" : ""));
            ASSERT_EQ(setArg(c.Value), 0);
            t.InnerFragInfo = c.Fragment ? QN_U_TUNNEL_INNER_IS_IP_FRAGMENT : 0;
            QN_5TUPLE tu;
            // Filled with 0x5a so that an expected port of 0 has to be written by the function. A
            // port it left alone would read 0x5a5a and fail the row.
            memset(&tu, 0x5a, sizeof(tu));
            QN_NetIoGet5TupleFromPktForTunnel(p, &tu);
            // The protocol is expected in every row, also where the ports are left out.
            EXPECT_EQ(tu.Proto, 6);
            EXPECT_EQ(tu.SrcPort, c.Sport);
            EXPECT_EQ(tu.DstPort, c.Dport);
        }
        QN_OpaquePacketDestory(p);
    }
    // The argument is global to the process, so it is switched off again for the tests that
    // follow.
    EXPECT_EQ(setArg(0), 0);
}

// A route lookup that finds nothing. Its error code is expected back from QN_NetIoInitPktHash
// unchanged, which shows that the failure came from this lookup.
int NoRoute4(uint32_t, QN_BE32, QN_BE32, uint8_t, uint32_t, uint8_t *, int32_t *)
{
    return -EEXIST;
}

int NoRoute6(uint32_t, const uint8_t *, const uint8_t *, uint8_t, uint32_t, uint8_t *, int32_t *)
{
    return -EEXIST;
}

// A WAN datagram whose output cannot be found is logged with its key in its own family's form.
TEST_F(NetIo, RouteLookupFailureNamesTheKeyInItsFamily)
{
    // These hooks are global. They are taken out again at the end, or later WAN packets in this
    // process would fail their lookup too.
    QN_NetIoRegGetIp4RouteInfoFunc(NoRoute4);
    QN_NetIoRegGetIp6RouteInfoFunc(NoRoute6);
    const struct {
        Bytes Packet;
        const char *Key;
    } cases[] = {
        {Ip4(17, Udp(4, 1000, 4500), "192.0.2.1", "198.51.100.7"),
         "Key: srcip=192.0.2.1 dstip=198.51.100.7 srcport=1000 dstport=4500 proto=17"},
        {Ip6(17, Udp(4, 1000, 4500), "2001:db8::1", "2001:db8:0:1::abcd"),
         "Key: srcip=2001:0db8:0000:0000:0000:0000:0000:0001 dstip=2001:0db8:0000:0001:0000:0000:0000:abcd "
         "srcport=1000 dstport=4500 proto=17"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Key);
        // A new capture for each packet, so the count of 1 below covers this packet's log alone.
        qntest::LogCapture log({QN_LOG_MOD_NETIO});
        QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET *e = &pkt->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 64);
        memcpy(QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(c.Packet.size())), c.Packet.data(), c.Packet.size());
        int taken = 0;
        ASSERT_EQ(0, _QN_PktInCheckAndSetPktInfo(pkt, &taken));
        // The EtherType has to match the packet's family; it is taken from the version nibble, as
        // the packets have no link header.
        const uint16_t l3 = htons((c.Packet[0] >> 4) == 6 ? 0x86DD : 0x0800);
        EXPECT_EQ(-EEXIST, QN_NetIoInitPktHash(pkt, l3, QN_NETIO_TYPE_WAN, 1));
        // Exactly one line with the key. The IPv6 addresses are expected in full, each group with
        // its leading zeros and no "::" shortening.
        EXPECT_EQ(1, log.Count(c.Key)) << ::testing::PrintToString(log.Lines());
        QN_OpaquePacketDestory(pkt);
    }
    QN_NetIoRegGetIp4RouteInfoFunc(nullptr);
    QN_NetIoRegGetIp6RouteInfoFunc(nullptr);
}

// Fragments of one datagram: offset in bytes, length of payload, more-fragments bit.
struct Frag {
    // Off should be a multiple of 8, since the header carries it in units of 8 bytes and the
    // division drops any remainder. Len is free, which lets tests send pieces of odd sizes.
    uint32_t Off, Len;
    bool More;
};

// Cuts one fragment out of a datagram that has a plain 20-byte header; Off + Len must stay within
// its payload. The protocol is taken from the datagram, but the addresses and the id 0x7777 are
// fixed, so that fragments made here belong together unless a test changes the id afterwards.
Bytes Fragment(const Bytes &Datagram, const Frag &F)
{
    Bytes payload(Datagram.begin() + 20 + F.Off, Datagram.begin() + 20 + F.Off + F.Len);
    Bytes b = Ip4(Datagram[9], payload, "10.0.0.1", "10.0.0.2");
    Put16(b, 4, 0x7777);
    // Example: {1480, 1480, true} gives the more-fragments bit with 1480 / 8 = 185.
    Put16(b, 6, static_cast<uint16_t>((F.More ? QN_IP4_FRAG_MF : 0) | (F.Off / 8)));
    // Ip4 has already stored a checksum for the old id and fragment word. It has to be zeroed
    // before the sum is taken again, or it would be summed in.
    b[10] = b[11] = 0;
    uint16_t c = QN_CsumIpFast(b.data(), 20);
    memcpy(&b[10], &c, 2);
    return b;
}

TEST_F(NetIo, ReassemblyGivesTheOriginalDatagram)
{
    // 8 bytes of UDP header and 2992 of payload: the fragments below cover offsets 0 to 3000.
    Bytes orig = Ip4(17, Udp(3000 - 8), "10.0.0.1", "10.0.0.2");
    // The same id as the fragments have, since the result is compared with this datagram header
    // and all.
    Put16(orig, 4, 0x7777);
    for (size_t i = 28; i < orig.size(); i++)
        orig[i] = static_cast<uint8_t>(i * 7);
    orig[10] = orig[11] = 0;
    uint16_t c = QN_CsumIpFast(orig.data(), 20);
    memcpy(&orig[10], &c, 2);

    struct Case {
        const char *Name;
        std::vector<Frag> Frags;
    };
    // In every row the pieces together cover 0 to 3000 and the last piece ends there, for example
    // 1600 + 1400. Where pieces overlap they carry the same bytes, so the result does not depend
    // on which copy is kept.
    const Case cases[] = {
        {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}},
        {"reverse", {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}}},
        {"inside duplicate", {{0, 1480, true}, {8, 800, true}, {1480, 1520, false}}},
        {"overlaps", {{0, 1000, true}, {800, 1600, true}, {1600, 1400, false}}},
        {"covers a later one", {{1000, 200, true}, {0, 2000, true}, {2000, 1000, false}}},
    };
    for (const Case &cs : cases) {
        s_Sent.clear();
        for (size_t i = 0; i < cs.Frags.size(); i++) {
            Bytes f = Fragment(orig, cs.Frags[i]);
            // Each fragment counts as taken, also a duplicate that adds nothing.
            EXPECT_EQ(0, EnterLocal(f)) << cs.Name << " fragment " << i;
        }
        ASSERT_EQ(1U, WaitSent(1)) << cs.Name;
        EXPECT_EQ(orig, s_Sent[0].Data) << cs.Name;
    }
    // Back at 0 after five datagrams, so pieces that were trimmed, swallowed or duplicated have
    // been given back as well.
    EXPECT_EQ(0U, QN_IpFragMemUsed());
}

// The header of an IPv4 packet with the given option bytes (a multiple of 4) after its first 20.
Bytes WithOptions(const Bytes &P, const Bytes &Opts)
{
    Bytes b(P.begin(), P.begin() + 20);
    b.insert(b.end(), Opts.begin(), Opts.end());
    b.insert(b.end(), P.begin() + 20, P.end());
    b[0] = static_cast<uint8_t>(0x40 | (20 + Opts.size()) / 4);
    return b;
}

// The datagram keeps the header of its first fragment, options included, however long the
// headers of the other fragments are and in whatever order they arrive.
TEST_F(NetIo, ReassemblyKeepsTheFirstFragmentsHeader)
{
    const Bytes rr = {7, 7, 4, 0}; // record route with no room: 4 bytes of options
    const Bytes ts = {1, 1, 1, 0, 68, 12, 5, 0, 0, 0, 0, 0};
    Bytes orig = Ip4(17, Udp(2000 - 8), "10.0.0.1", "10.0.0.2");
    Put16(orig, 4, 0x7777);
    for (size_t i = 28; i < orig.size(); i++)
        orig[i] = static_cast<uint8_t>(i * 11);

    // Takes the packet by value and returns it with options, total length and checksum in
    // agreement. The length is set before the sum, and the sum covers the real header length, not
    // a fixed 20 bytes.
    auto withHeader = [](Bytes B, const Bytes &Opts) {
        B = WithOptions(B, Opts);
        Put16(B, 2, static_cast<uint16_t>(B.size()));
        B[10] = B[11] = 0;
        uint16_t c = QN_CsumIpFast(B.data(), (B[0] & 0xf) * 4U);
        memcpy(&B[10], &c, 2);
        return B;
    };
    struct Case {
        const char *Name;
        Bytes HeadOpts, RestOpts;
        bool Reverse;
    };
    const Case cases[] = {
        {"options in the head only, in order", rr, {}, false},
        {"options in the head only, reverse", rr, {}, true},
        {"longer options in the head, in order", ts, rr, false},
        {"options only behind the head, in order", {}, ts, false},
        {"options only behind the head, reverse", {}, ts, true},
    };
    for (const Case &cs : cases) {
        s_Sent.clear();
        // 1200 + 800 bytes make up the 2000 of the datagram. The first of them carries HeadOpts
        // and the second RestOpts; the swap below changes their arrival, not their headers.
        std::vector<Bytes> frags = {withHeader(Fragment(orig, {0, 1200, true}), cs.HeadOpts),
                                    withHeader(Fragment(orig, {1200, 800, false}), cs.RestOpts)};
        if (cs.Reverse)
            std::swap(frags[0], frags[1]);
        for (const Bytes &f : frags)
            EXPECT_EQ(0, EnterLocal(f)) << cs.Name;
        ASSERT_EQ(1U, WaitSent(1)) << cs.Name;
        // The expected packet takes its options from the head alone. With the 4-byte option its
        // total length is 20 + 4 + 2000 = 2024, whatever the second fragment's header had.
        Bytes want = withHeader(orig, cs.HeadOpts);
        Put16(want, 6, 0);
        want[10] = want[11] = 0;
        uint16_t c = QN_CsumIpFast(want.data(), (want[0] & 0xf) * 4U);
        memcpy(&want[10], &c, 2);
        EXPECT_EQ(want, s_Sent[0].Data) << cs.Name;
    }
    EXPECT_EQ(0U, QN_IpFragMemUsed());
}

TEST_F(NetIo, ReassemblyRefusesOversizeAndDeepChains)
{
    // Fragments adding up to more than 65535 bytes: the datagram fails and nothing is left.
    Bytes big = Ip4(17, Bytes(65000, 1));
    uint64_t fails = StatGet(QN_STATS_IDX_L3RxDropDefragFail);
    Bytes f1 = Fragment(big, {0, 64000, true});
    Bytes p(20 + 1600, 2);
    p = Ip4(17, p);
    // The source datagram is longer than its own length field can say, but Fragment uses only its
    // protocol and bytes. This piece ends at 64000 + 1600 = 65600, past the largest datagram.
    Bytes last = Fragment(Ip4(17, Bytes(65600, 3)), {64000, 1600, false});
    EXPECT_EQ(0, EnterLocal(f1));
    // Returns 0: the fragment was taken, and the datagram it completes is then dropped. The
    // failure shows in the counter and not in the return code.
    EXPECT_EQ(0, EnterLocal(last));
    EXPECT_TRUE(s_Sent.empty());
    EXPECT_EQ(fails + 1, StatGet(QN_STATS_IDX_L3RxDropDefragFail));
    EXPECT_EQ(0U, QN_IpFragMemUsed());

    // More than 128 other queues in a bucket: the 130th first fragment is not taken. Every
    // datagram differs only in its id, so they spread; find ids that share a bucket.
    Bytes d = Ip4(17, Udp(100));
    std::vector<Bytes> firsts;
    // The low 16 bits of k become the id and the bits above go into the third byte of the source
    // address, so every candidate is a different datagram. About one in 1024 falls in the wanted
    // bucket, so 130 of them need some 133,000 tries, well inside the limit of 0x100000.
    for (uint32_t k = 1; firsts.size() < 130 && k < 0x100000; k++) {
        Bytes f = Fragment(d, {0, 64, true});
        Put16(f, 4, static_cast<uint16_t>(k));
        f[14] = static_cast<uint8_t>(k >> 16);
        uint16_t idBe;
        memcpy(&idBe, &f[4], 2);
        uint32_t sa, da;
        memcpy(&sa, &f[12], 4);
        memcpy(&da, &f[16], 4);
        // Repeats the reassembly table's own bucket choice: the id as it lies in memory in the
        // upper half, protocol 17 in the lower, then both addresses. If the table's key, seed or
        // size changes, this has to change with it; otherwise the datagrams spread over many
        // buckets and the refusal below is never reached.
        if ((QN_Jhash3Words(static_cast<uint32_t>(idBe) << 16 | 17, sa, da, QN_IPFRAG_SEED) & 1023) != 5)
            continue;
        f[10] = f[11] = 0;
        uint16_t c = QN_CsumIpFast(f.data(), 20);
        memcpy(&f[10], &c, 2);
        firsts.push_back(f);
    }
    // The steps below index up to 129, so a short list has to stop the test here.
    ASSERT_EQ(130U, firsts.size());
    // The 129th still passes because it finds 128 queues before it, which is not more than 128.
    // The next one finds 129.
    for (size_t i = 0; i < 129; i++)
        EXPECT_EQ(0, EnterLocal(firsts[i])) << i;
    EXPECT_EQ(-ENOMEM, EnterLocal(firsts[129])) << "129 queues passed: not taken";
    EXPECT_TRUE(s_Sent.empty());
    // The 129 unfinished datagrams are dropped by taking the table down and up again, so that they
    // neither hold memory nor fill this bucket for later tests.
    QN_IpFragExit();
    QN_IpFragInit();
    EXPECT_EQ(0U, QN_IpFragMemUsed());
}

// The bytes held for reassembly are capped. A fragment that would pass the cap is not taken: the
// caller gets it back unchanged (-ENOBUFS), nothing is written, and no queue is made for it, also
// when its datagram already has one. A fragment without payload makes no queue either.
TEST_F(NetIo, FragmentsBeyondTheCapAreNotTakenAndCostNoQueue)
{
    // 256 first fragments of 65512 payload bytes leave 6144 bytes under the cap.
    const uint32_t big = 65512, rest = QN_IPFRAG_MEM_LIMIT - 256U * big;
    // The sizes below are worked out for this cap. If the limit is changed, the test stops here
    // instead of failing in a less clear place.
    ASSERT_EQ(rest, 6144U);
    // Gives a fragment another id, which makes it part of another datagram, and renews the
    // checksum for it.
    auto withId = [](Bytes F, uint16_t Id) {
        Put16(F, 4, Id);
        F[10] = F[11] = 0;
        uint16_t c = QN_CsumIpFast(F.data(), 20);
        memcpy(&F[10], &c, 2);
        return F;
    };
    // The first Len bytes of a datagram that is 8 bytes longer, with the more-fragments bit set,
    // so the datagram stays incomplete and its bytes stay held. Len should be a multiple of 8;
    // 65512 and 6144 both are.
    auto first = [&](uint16_t Id, uint32_t Len) {
        return withId(Fragment(Ip4(17, Bytes(Len + 8, 5)), {0, Len, true}), Id);
    };
    for (uint16_t id = 1; id <= 256; id++)
        ASSERT_EQ(0, EnterLocal(first(id, big))) << id;
    // 256 times 65512 bytes exactly: the count is of payload, with nothing added for headers or
    // queues.
    ASSERT_EQ(QN_IpFragMemUsed(), QN_IPFRAG_MEM_LIMIT - rest);
    EXPECT_EQ(0, EnterLocal(first(300, rest))) << "exactly up to the cap is kept";
    ASSERT_EQ(QN_IpFragMemUsed(), QN_IPFRAG_MEM_LIMIT);

    QN_USEAGE_INFO before{}, after{};
    // Taken when the cap is reached, so the difference at the end covers just the four fragments
    // that must not leave a queue behind.
    QN_MemGetUsage(QN_NetIoMemModIdGet(), &before);
    uint64_t fails = StatGet(QN_STATS_IDX_L3RxDropDefragFail);
    // A fragment without payload is refused (taken and dropped) and leaves no queue either.
    EXPECT_EQ(0, EnterLocal(withId(Fragment(Ip4(17, Bytes(64, 5)), {16, 0, true}), 302)));
    // A fragment that is not the last is cut down to a multiple of 8 bytes, so 4 becomes 0 and it
    // is treated like the empty one above.
    EXPECT_EQ(0, EnterLocal(withId(Fragment(Ip4(17, Bytes(64, 5)), {16, 4, true}), 303))) << "4 bytes round to none";
    // Here the caller keeps the packet, so the code is -ENOBUFS and not the 0 of the two above.
    // The second row has the id 1 of the first loop, whose queue already exists.
    const struct {
        const char *Name;
        Bytes Packet;
    } cases[] = {
        {"a new datagram", first(301, 8)},
        {"the last fragment of a held datagram", withId(Fragment(Ip4(17, Bytes(big + 16, 5)), {big, 16, false}), 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(-ENOBUFS, EnterLocal(c.Packet)) << c.Name;
    QN_MemGetUsage(QN_NetIoMemModIdGet(), &after);
    EXPECT_EQ(after.MemCounter, before.MemCounter) << "no queue allocated";
    EXPECT_EQ(QN_IpFragMemUsed(), QN_IPFRAG_MEM_LIMIT);
    // All four count as reassembly failures: the two without usable payload and the two beyond the
    // cap.
    EXPECT_EQ(StatGet(QN_STATS_IDX_L3RxDropDefragFail), fails + 4);
    EXPECT_TRUE(s_Sent.empty());
    // The table is full to the cap at this point, so it has to be emptied before another test
    // sends fragments.
    QN_IpFragExit();
    QN_IpFragInit();
    EXPECT_EQ(0U, QN_IpFragMemUsed());
}

// What the DNS relay injects: the packets it built from answers.
std::mutex s_InjectLock;
// Guarded by s_InjectLock. It only grows during the relay test, which checks its size after every
// step against a running total.
std::vector<Bytes> s_Injected;

// Takes the place of the inject upcall, so that the relay's packets end here and do not enter the
// datapath.
int GrabInjected(const uint8_t *Data, uint32_t Length)
{
    std::lock_guard<std::mutex> g(s_InjectLock);
    s_Injected.emplace_back(Data, Data + Length);
    return 0;
}

// A DNS message with an id, Len bytes in all.
Bytes DnsMsg(uint16_t Id, size_t Len)
{
    // Everything behind the id is filler and not a valid DNS message. The test relies on the id
    // and the length alone.
    Bytes m(Len, 0x33);
    if (Len >= 2) {
        m[0] = static_cast<uint8_t>(Id >> 8);
        m[1] = static_cast<uint8_t>(Id);
    }
    return m;
}

// The relay through its real socket, to a stand-in server on 127.0.0.1:53 in a network namespace
// of this test's own thread. An answer becomes a packet from the address and port the client
// asked to the client; answers nobody asked for, a second answer to one query, and answers that
// are shorter than a DNS header or cut by the receive buffer are refused and counted.
TEST_F(NetIo, DnsRelayTurnsOnlyWholeAnswersToAskedQueriesIntoPackets)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    // Static, because the upcall table is installed by address. It starts as a copy of the
    // installed one, so every upcall but the inject function works as before.
    static QN_NETIO_UPCALLS grab;
    const QN_NETIO_UPCALLS *saved = QN_NetIoUpcalls();
    grab = *saved;
    grab.UspaceNetIoPktInject = GrabInjected;
    QN_NetIoUpcallsSet(&grab);
    s_Injected.clear();
    // The thread collects its failures as text and the test reads them after the join, so no lock
    // is needed. A gtest ASSERT inside the lambda would leave the lambda and not the test.
    std::string failure;
    // unshare moves only the calling thread to the new namespace, which is why this runs on a
    // thread of its own: the process's other sockets stay where they are. Port 53 is also sure to
    // be free in there.
    std::thread inNs([&] {
        // The relay's socket is made by this thread, so it lives in this thread's namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare";
            return;
        }
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP;
        if (ctl < 0 || ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) {
            failure = "lo up";
            return;
        }
        close(ctl);
        int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(server, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            failure = "bind";
            return;
        }
        // A query that never arrives makes recvfrom fail after 10 seconds, so the step is reported
        // and the test does not hang.
        timeval tv{10, 0};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // The relay must accept the server and then also say that it is not bypassed; only then
        // are queries sent through it.
        if (QN_DnsRelayUpdateByString("127.0.0.1", 0) != 0 || QN_DnsRelayIsByPass() != 0) {
            failure = "relay update";
            return;
        }
        // Filled in by ask from the query's sender and used by answer as its destination, so at
        // least one query has to come before the first answer.
        sockaddr_in relay{};
        socklen_t relayLen = sizeof(relay);
        // The client's query: from 10.0.0.1:Port to the address it asked, 10.0.0.53:53.
        auto ask = [&](uint16_t Id, uint16_t Port, const char *Client) {
            Bytes ip = Ip4(17, {}, Client, "10.0.0.53");
            Bytes udp = Udp(0, Port, 53);
            Bytes q = DnsMsg(Id, 30);
            // The relay is given the IP header, the UDP header and the DNS message as separate
            // pointers, with null for the family that is not used.
            int rc =
                QN_UspaceNetIoWanDnsOutput(ip.data(), nullptr, udp.data(), q.data(), static_cast<uint32_t>(q.size()));
            uint8_t got[64];
            ssize_t n = recvfrom(server, got, sizeof(got), 0, reinterpret_cast<sockaddr *>(&relay), &relayLen);
            // True only if the query was accepted and reached the server byte for byte, its id
            // included.
            return rc == 0 && n == static_cast<ssize_t>(q.size()) && Bytes(got, got + n) == q;
        };
        // The server answers; the relay reads one datagram (polled: the socket does not block).
        auto answer = [&](const Bytes &A) {
            sendto(server, A.data(), A.size(), 0, reinterpret_cast<sockaddr *>(&relay), relayLen);
            // Starts as "nothing yet" so that the loop runs at least once. 1000 tries of 5 ms wait
            // about 5 seconds, and any other result ends the wait and is returned.
            int rc = -EAGAIN;
            for (int i = 0; i < 1000 && rc == -EAGAIN; i++) {
                rc = QN_UspaceNetIoDnsRelayRecv(0);
                if (rc == -EAGAIN)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return rc;
        };
        uint64_t unasked = g_QnDnsRelayStats.Unasked, repeated = g_QnDnsRelayStats.Repeated,
                 truncated = g_QnDnsRelayStats.Truncated;
        // One step is an optional query, then an optional answer with its expected result.
        // Injected is a running total and not the step's own count.
        struct Step {
            const char *Name;
            uint16_t AskId; // 0: no query first
            uint16_t AskPort;
            const char *Client;
            // Empty: the step only asks and the server stays silent.
            Bytes Answer;
            int Rc;
            int Injected; // packets injected so far
        };
        // The order matters, as steps build on earlier ones. The 12-byte answer belongs to the
        // query of the step before it, which shows that the refused 11-byte answer did not use the
        // query up. The id 0x5555 is asked by two clients in turn before it is answered, and the
        // packet has to go to the later one.
        const Step steps[] = {
            {"an asked answer", 0x1111, 40000, "10.0.0.1", DnsMsg(0x1111, 40), 0, 1},
            {"the same answer again", 0, 0, nullptr, DnsMsg(0x1111, 40), -EINVAL, 1},
            {"an answer nobody asked for", 0, 0, nullptr, DnsMsg(0x2222, 40), -EINVAL, 1},
            {"an 11-byte answer", 0x3333, 40001, "10.0.0.1", DnsMsg(0x3333, 11), -EINVAL, 1},
            {"a 12-byte answer to the same query", 0, 0, nullptr, DnsMsg(0x3333, 12), 0, 2},
            {"an answer cut by the receive buffer", 0x4444, 40002, "10.0.0.1", DnsMsg(0x4444, 3100), -EINVAL, 2},
            {"the id asked again by another client", 0x5555, 40003, "10.0.0.1", {}, 0, 2},
            {"goes to the later client", 0x5555, 40004, "10.0.0.7", DnsMsg(0x5555, 20), 0, 3},
        };
        for (const Step &st : steps) {
            if (st.AskId != 0 && !ask(st.AskId, st.AskPort, st.Client)) {
                failure += std::string(st.Name) + ": the query did not reach the server\n";
                continue;
            }
            if (st.Answer.empty())
                continue;
            int rc = answer(st.Answer);
            std::lock_guard<std::mutex> g(s_InjectLock);
            if (rc != st.Rc || static_cast<int>(s_Injected.size()) != st.Injected)
                failure += std::string(st.Name) + ": rc " + std::to_string(rc) + ", injected " +
                           std::to_string(s_Injected.size()) + "\n";
        }
        // The steps give one unasked answer (0x2222), one repeated (0x1111 again) and two under
        // Truncated: the 11-byte one and the 3100-byte one that the receive buffer cuts.
        if (g_QnDnsRelayStats.Unasked != unasked + 1 || g_QnDnsRelayStats.Repeated != repeated + 1 ||
            g_QnDnsRelayStats.Truncated != truncated + 2)
            failure += "counters\n";
        // A query of a family without a server.
        Bytes ip6 = Ip6(17, {});
        Bytes udp = Udp(0, 40005, 53);
        Bytes q = DnsMsg(0x6666, 20);
        // Only an IPv4 server was set, so a query that comes with an IPv6 header has nowhere to go
        // and is refused.
        if (QN_UspaceNetIoWanDnsOutput(nullptr, ip6.data(), udp.data(), q.data(), 20) != -EINVAL)
            failure += "an IPv6 query without an IPv6 server was not refused\n";
        // Takes the server away again, which puts the relay back into bypass; the test checks that
        // after the join.
        QN_DnsRelayUpdate(nullptr, 0);
        close(server);
    });
    inNs.join();
    // Put back before the assertions, since a failed ASSERT leaves the test at once and the
    // grabbing function would stay installed.
    QN_NetIoUpcallsSet(saved);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(QN_DnsRelayIsByPass(), 1);
    ASSERT_EQ(s_Injected.size(), 3U);
    // Each packet: from the address and port the client asked, to the client, the answer whole.
    const struct {
        const char *Client;
        uint16_t Port;
        Bytes Answer;
    } want[] = {{"10.0.0.1", 40000, DnsMsg(0x1111, 40)},
                {"10.0.0.1", 40001, DnsMsg(0x3333, 12)},
                {"10.0.0.7", 40004, DnsMsg(0x5555, 20)}};
    for (size_t i = 0; i < 3; i++) {
        const Bytes &p = s_Injected[i];
        // 20 bytes of IPv4 header and 8 of UDP in front of the unchanged answer.
        ASSERT_EQ(p.size(), 28 + want[i].Answer.size()) << i;
        char src[16], dst[16];
        inet_ntop(AF_INET, &p[12], src, sizeof(src));
        inet_ntop(AF_INET, &p[16], dst, sizeof(dst));
        EXPECT_STREQ(src, "10.0.0.53") << i;
        EXPECT_STREQ(dst, want[i].Client) << i;
        EXPECT_EQ(Get16(p, 2), p.size()) << i;
        EXPECT_EQ(p[9], 17) << i;
        EXPECT_EQ(QN_CsumIpFast(p.data(), 20), 0) << i << ": a good header checksum";
        EXPECT_EQ(Get16(p, 20), 53) << i;
        EXPECT_EQ(Get16(p, 22), want[i].Port) << i;
        EXPECT_EQ(Get16(p, 24), 8 + want[i].Answer.size()) << i;
        EXPECT_EQ(Bytes(p.begin() + 28, p.end()), want[i].Answer) << i;
    }
}

TEST_F(NetIo, HeaderHelpers)
{
    // Puts the packet at offset 64 of a new buffer with no link header, so the IP header is at 64
    // and, behind 20 bytes of IPv4, TCP is at 84. The caller sets L4Offset where it is needed and
    // frees the packet.
    auto make = [](const Bytes &B) {
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(512, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET *e = &p->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 64);
        memcpy(QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(B.size())), B.data(), B.size());
        e->L2Offset = e->L3Offset = 64;
        p->L2Len = static_cast<uint16_t>(B.size());
        return p;
    };
    // NOP, NOP, MSS 1460 over IPv4: MTU 1400 lowers it to 1360, 1600 keeps it.
    Bytes t(28, 0);
    // Seven words: 20 bytes of header and 8 of options. The two NOPs move the MSS value to byte
    // 24, so it is found only by walking the options, not by a fixed place. The flags are SYN with
    // ACK.
    t[12] = 7 << 4;
    t[13] = 0x12;
    t[20] = 1;
    t[21] = 1;
    t[22] = 2;
    t[23] = 4;
    Put16(t, 24, 1460);
    QN_OPAQUE_PACKET *p = make(Ip4(6, t));
    p->EnvPacket.L4Offset = 84;
    uint16_t o = 0, n = 0;
    // 1400 less 20 bytes of IPv4 and 20 of TCP is 1360. The result 1 says that the option was
    // changed, with its old and new value in the two outputs.
    EXPECT_EQ(1, QN_NetIoTcpSynMssUpdate(p, 1400, 0, &o, &n));
    EXPECT_EQ(1460, o);
    EXPECT_EQ(1360, n);
    // 1600 would allow 1560, and the option, by now 1360, is never raised. The outputs may be
    // null.
    EXPECT_EQ(0, QN_NetIoTcpSynMssUpdate(p, 1600, 0, nullptr, nullptr));
    QN_OpaquePacketDestory(p);

    // An option whose length runs past the header is never read beyond it.
    Bytes bad(24, 0);
    bad[12] = 6 << 4;
    bad[13] = 0x02;
    bad[20] = 8;
    // Claims 200 bytes where the header has 4 bytes of options. The walk has to give up and report
    // no change.
    bad[21] = 200;
    p = make(Ip4(6, bad));
    p->EnvPacket.L4Offset = 84;
    EXPECT_EQ(0, QN_NetIoTcpSynMssUpdate(p, 1400, 0, nullptr, nullptr));
    QN_OpaquePacketDestory(p);

    // First is the next-header value of the IPv6 header and Rest what follows it. Next and Off are
    // the expected outputs and are compared only when Ret is 0.
    struct Walk {
        const char *Name;
        Bytes Rest;
        uint8_t First;
        int Ret;
        uint8_t Next;
        uint16_t Off;
    };
    // Two extension headers of 8 bytes each (a length byte of 0 means 8): hop-by-hop, then
    // destination options, then TCP. The walk should end 16 bytes behind the IPv6 header.
    Bytes hopDst(16, 0);
    hopDst[0] = 60;
    hopDst[8] = 6;
    // Nine headers of 8 bytes, all within the data, so it is the length of the chain that is
    // refused.
    Bytes nine(72, 0);
    for (int i = 0; i < 9; i++)
        nine[i * 8] = 0;
    const Walk walks[] = {
        {"hop, dest, TCP", hopDst, 0, 0, 6, 64 + 40 + 16},  {"nine hop-by-hop", nine, 0, -EINVAL, 0, 0},
        {"none", Bytes(8, 0), 59, -EPROTO, 0, 0},           {"fragment", Bytes(8, 17), 44, 0, 44, 64 + 40},
        {"beyond the data", Bytes{6, 9}, 0, -EINVAL, 0, 0},
    };
    for (const Walk &w : walks) {
        QN_OPAQUE_PACKET *q = make(Ip6(w.First, w.Rest));
        // Both are passed in as the starting point and updated by the walk. A fragment header ends
        // the walk with success and both values unchanged, while next header 59 is -EPROTO. In the
        // last row the length byte 9 claims (9 + 1) * 8 = 80 bytes where only 2 exist.
        uint8_t nh = w.First;
        uint16_t off = 64 + 40;
        EXPECT_EQ(w.Ret, QN_SkipIpv6ExtHdr(q, &nh, &off)) << w.Name;
        if (w.Ret == 0) {
            EXPECT_EQ(w.Next, nh) << w.Name;
            EXPECT_EQ(w.Off, off) << w.Name;
        }
        QN_OpaquePacketDestory(q);
    }

    // Encapsulation: 100 bytes of payload in IPv4 and UDP.
    p = QN_OpaquePacketAllocWithBuf(512, QN_OPAQUE_PACKET_SRC_OTHERS);
    // The two headers are written in front of the payload, so 28 bytes of head room are needed;
    // 192 are reserved.
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 192);
    memset(QN_PlatformOpaquePacketPut(&p->EnvPacket, 100), 7, 100);
    // Set on purpose: the packet becomes IPv4 on the outside, and the check below wants the flag
    // cleared.
    p->PacketFlags |= QN_PKT_FLAG_IPV6;
    ASSERT_NE(nullptr,
              QN_EncapUdpIpv4Hdr(p, inet_addr("10.0.0.1"), inet_addr("10.0.0.2"), 0, 64, 0, htons(1), htons(2), true));
    // Read after the encapsulation, which moves Data down to the new IPv4 header. 100 + 8 + 20 =
    // 128 is both the data length and the total length field.
    const uint8_t *h = p->EnvPacket.Data;
    EXPECT_EQ(128U, p->EnvPacket.DataLen);
    EXPECT_EQ(128, h[2] << 8 | h[3]);
    EXPECT_EQ(0, QN_CsumIpFast(h, 20) == 0 ? 0 : 1);
    EXPECT_EQ(0U, p->PacketFlags & QN_PKT_FLAG_IPV6);
    QN_OpaquePacketDestory(p);

    uint16_t type = 0;
    uint8_t pppoe[24] = {};
    // EtherType 0x8864 is a PPPoE session. Six bytes of PPPoE header and the two of the PPP
    // protocol make the 8 that are returned, and PPP protocol 0x0057 becomes EtherType 0x86dd.
    pppoe[12] = 0x88;
    pppoe[13] = 0x64;
    pppoe[20] = 0x00;
    pppoe[21] = 0x57;
    EXPECT_EQ(8, QN_LinuxBridgeMtuReduceForL3Packet(pppoe, 64, &type));
    EXPECT_EQ(htons(0x86dd), type);
    uint8_t vlan2[30] = {};
    // Two 802.1Q tags of 4 bytes each, again 8 in all. The inner EtherType is found behind the
    // second one, at byte 20.
    vlan2[12] = 0x81;
    vlan2[16] = 0x81;
    vlan2[20] = 0x08;
    EXPECT_EQ(8, QN_LinuxBridgeMtuReduceForL3Packet(vlan2, 64, &type));
    EXPECT_EQ(htons(0x0800), type);
}

// A packet too big for its way that may not be fragmented is answered to the host: "fragmentation
// needed" or "packet too big" with the MTU, the addresses swapped, the packet quoted, checksums
// right. Packets that must not be answered are freed silently.
TEST_F(NetIo, TooBigPacketsAreAnsweredWithTheMtu)
{
    // 1480 bytes behind a 20-byte header make a 1500-byte packet, more than the 1380 that will be
    // reported.
    Bytes ping(8 + 1472, 0x5a);
    ping[0] = 8; // echo request
    Bytes df = Ip4(QN_IPPROTO_ICMP, ping);
    Put16(df, 6, 0x4000);
    Bytes later = Ip4(17, Udp(1400));
    // Offset 185 * 8 = 1480, so the packet has no transport header at its start.
    Put16(later, 6, 0x2000 | 185); // a later fragment
    Bytes err(8 + 28, 0);
    // Type 3 is an error message. Answering errors with errors could go on without end, so these
    // get no reply; the ICMPv6 error below has type 1.
    err[0] = 3; // an ICMP error itself
    Bytes v6ping(8 + 1452, 0x5a);
    v6ping[0] = 128;
    Bytes v6err(8 + 48, 0);
    v6err[0] = 1;
    struct Case {
        const char *Name;
        Bytes In;
        bool Answered;
    } cases[] = {
        {"IPv4 ping with don't-fragment", df, true},
        {"IPv4 UDP", Ip4(17, Udp(1400)), true},
        {"IPv6 ping", Ip6(QN_IPPROTO_ICMPV6, v6ping), true},
        {"a later fragment", later, false},
        {"an ICMP error", Ip4(QN_IPPROTO_ICMP, err), false},
        {"a multicast source", Ip4(17, Udp(1400), "224.0.0.5"), false},
        {"an ICMPv6 error", Ip6(QN_IPPROTO_ICMPV6, v6err), false},
        {"an IPv6 multicast source", Ip6(17, Udp(1400), "ff02::1"), false},
    };
    // The send functions are called directly. They do not look at the don't-fragment bit
    // themselves: the UDP row without it is answered too, so that decision is the caller's.
    for (const Case &c : cases) {
        s_Sent.clear();
        const bool v6 = (c.In[0] >> 4) == 6;
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(2048, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET *e = &p->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 64);
        memcpy(QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(c.In.size())), c.In.data(), c.In.size());
        e->L2Offset = e->L3Offset = 64;
        if (v6)
            QN_NetIoIcmp6Send(p, 0, 2, 0, 1360);
        else
            QN_NetIoIcmpSend(p, 0, 3, 4, 1380);
        // Taken only after the send. The answer is written by this same thread inside the call, so
        // there is nothing to wait for, and Capture locks the same mutex, which would block for
        // ever if it were held any earlier.
        std::lock_guard<std::mutex> g(s_SentLock);
        ASSERT_EQ(s_Sent.size(), c.Answered ? 1U : 0U) << c.Name;
        if (!c.Answered)
            continue;
        const Bytes &r = s_Sent[0].Data;
        EXPECT_EQ(s_Sent[0].Direction, 0) << c.Name << ": toward the host";
        if (!v6) {
            // 20 bytes of IPv4 and 8 of ICMP leave 548 for the quote, so the 1500-byte packet is
            // quoted in part.
            ASSERT_EQ(r.size(), 576U) << c.Name;
            EXPECT_EQ(r[0], 0x45);
            EXPECT_EQ(Get16(r, 2), 576);
            EXPECT_EQ(r[9], QN_IPPROTO_ICMP);
            EXPECT_EQ(QN_CsumIpFast(r.data(), 20), 0) << c.Name;
            EXPECT_EQ(0, memcmp(&r[12], &c.In[16], 4)) << c.Name;
            EXPECT_EQ(0, memcmp(&r[16], &c.In[12], 4)) << c.Name;
            EXPECT_EQ(r[20], 3);
            EXPECT_EQ(r[21], 4);
            // The MTU is the second 16-bit half of the ICMP header's last word, at 20 + 6.
            EXPECT_EQ(Get16(r, 26), 1380) << c.Name << ": the MTU";
            EXPECT_EQ(QN_CsumFold(QN_CsumPartial(&r[20], static_cast<int>(r.size() - 20), 0)), 0) << c.Name;
            EXPECT_EQ(0, memcmp(&r[28], c.In.data(), r.size() - 28)) << c.Name << ": the quote";
        } else {
            // 40 bytes of IPv6 and 8 of ICMPv6 leave 1232 for the quote. The payload length field
            // says 1240, without the IPv6 header.
            ASSERT_EQ(r.size(), 1280U) << c.Name;
            EXPECT_EQ(r[6], QN_IPPROTO_ICMPV6);
            EXPECT_EQ(Get16(r, 4), 1240);
            EXPECT_EQ(0, memcmp(&r[8], &c.In[24], 16)) << c.Name;
            EXPECT_EQ(0, memcmp(&r[24], &c.In[8], 16)) << c.Name;
            EXPECT_EQ(r[40], 2);
            EXPECT_EQ(r[41], 0);
            // ICMPv6 carries the MTU in a full 32-bit word, at 40 + 4.
            EXPECT_EQ(static_cast<uint32_t>(r[44] << 24 | r[45] << 16 | r[46] << 8 | r[47]), 1360U);
            // Unlike ICMP, the ICMPv6 checksum covers a pseudo header with both addresses, so
            // these go into the sum; a right one gives 0.
            EXPECT_EQ(QN_CsumIpv6Magic(reinterpret_cast<const QN_IN6_ADDR *>(&r[8]),
                                       reinterpret_cast<const QN_IN6_ADDR *>(&r[24]), 1240, QN_IPPROTO_ICMPV6,
                                       QN_CsumPartial(&r[40], 1240, 0)),
                      0)
                << c.Name;
            EXPECT_EQ(0, memcmp(&r[48], c.In.data(), r.size() - 48)) << c.Name << ": the quote";
        }
    }

    // A flood is answered only up to the limit's burst.
    s_Sent.clear();
    // The 500 packets are sent without a pause. How many are answered depends on time and on what
    // the rows above have used of the limit, so the test asks only for at least one and fewer than
    // all.
    for (int i = 0; i < 500; i++) {
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(2048, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET *e = &p->EnvPacket;
        QN_PlatformOpaquePacketReserve(e, 64);
        memcpy(QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(df.size())), df.data(), df.size());
        e->L2Offset = e->L3Offset = 64;
        QN_NetIoIcmpSend(p, 0, 3, 4, 1380);
    }
    // No lock may be held during the loop, since each answer takes it in Capture on this thread.
    std::lock_guard<std::mutex> g(s_SentLock);
    EXPECT_GE(s_Sent.size(), 1U);
    EXPECT_LT(s_Sent.size(), 500U);
}

} // namespace
